// End to end: small files made here of constructs met in outside PDFs,
// written by the PDF output under its presets and read back by qpdf and
// poppler-utils (scripts/install-deps.sh installs them): page rotation, the
// streams the output copies from the source, what a failed write leaves,
// tiling patterns flattened under the presets without transparency.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "boxpsnr.h"
#include "colourconverter.h"
#include "constructfixtures.h"
#include "domcolorspace.h"
#include "jpxfixtures.h"
#include "kplerror.h"
#include "kplstream.h"
#include "kplstring.h"
#include "pdfbuilder.h"
#include "peerpage.h"
#include "tulnio.h"
#include "tulnorvo.h"
#include "tulnpdfin.h"

namespace TulnOrvo::e2e {
namespace {

namespace fx = KPL::test::jpx;

const char* const kPresets[] = {"Preserve", "PDF1.3",   "General",  "Print",    "Web",      "PDF/A-1b",
                                "PDF/A-2b", "PDF/A-3b", "PDF/A-2u", "PDF/UA",   "PDF/X-1a", "PDF/X-4"};

// An error as the tests report it: its text and first parameter.
std::string errorText(const KPL::IKPLError& e) {
    const KPL::KPLString text = e.getParameter(0);
    KPL::KPLSysString utf8;
    KPL::convertKPLStringToUTF8(std::u16string_view(text.data(), text.size()), utf8);
    return std::string("error: ") + e.what() + " " + std::string(utf8.data(), utf8.size());
}

// A PDF source opened (no assembly when it cannot be) and the PDF output made
// with the preset given (none: the defaults) and the options after it.
struct Opened {
    KPL::shared_ptr<ITulnOrvo> root;
    KPL::shared_ptr<IDocumentAssembly> assembly;
    KPL::shared_ptr<IOutput> output;
};
Opened openForOutput(const std::string& source, const std::string& preset,
                     const std::vector<std::pair<std::string, std::string>>& options) {
    Opened o;
    o.root = ITulnOrvo::create({}, {}, ITulnOrvo::TempStoreLimits{});
    o.assembly = IInput::create(o.root, eFormatPDF, nullptr)->open(std::string_view(source));
    if (!o.assembly) return o;
    o.output = IOutput::create(o.root, eFormatPDF, nullptr);
    if (!preset.empty()) o.output->setPreset(preset);
    for (const auto& [key, value] : options) o.output->setParameter(key, value);
    return o;
}

// Writes the file through the PDF output with the preset given (none: the
// defaults) and the options after it; the error text when it fails.
std::string writeOutside(const std::string& source, const std::string& out, const std::string& preset = "",
                         const std::vector<std::pair<std::string, std::string>>& options = {}) {
    try {
        const Opened opened = openForOutput(source, preset, options);
        if (!opened.assembly) return "no assembly";
        opened.output->writeAssemblyToFile(opened.assembly, std::string_view(out));
        if (const char* keep = std::getenv("ORVO_E2E_KEEP"); keep && *keep) {
            std::string name = "outside-" + preset + "-" + out.substr(out.rfind('/') + 1);
            for (char& ch : name)
                if (ch == '/') ch = '_';
            fx::writeFile(std::string(keep) + "/" + name, fx::readFile(out));
        }
        return "";
    } catch (const KPL::IKPLError& e) {
        return errorText(e);
    } catch (const std::exception& e) {
        return std::string("exception: ") + e.what();
    } catch (...) {
        return "exception";
    }
}

// A file of pages in order, each a page dictionary's extra entries and its content.
std::string pagesFile(const std::vector<std::pair<std::string, std::string>>& pages, const std::string& extraCatalog = "",
                      const std::vector<std::pair<int, std::string>>& objects = {}) {
    pdftest::PdfBuilder b;
    std::string kids;
    for (size_t i = 0; i < pages.size(); ++i) kids += std::to_string(10 + 2 * i) + " 0 R ";
    b.object(1, "<< /Type /Catalog /Pages 2 0 R " + extraCatalog + " >>");
    b.object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    for (size_t i = 0; i < pages.size(); ++i) {
        const int n = int(10 + 2 * i);
        b.object(n, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] /Contents " + std::to_string(n + 1) +
                        " 0 R /Resources << >> " + pages[i].first + " >>");
        b.stream(n + 1, "", pages[i].second);
    }
    for (const auto& [n, body] : objects) b.object(n, body);
    b.trailer = "/Root 1 0 R";
    return b.build();
}

// The "Page N rot:" values of pdfinfo for the pages 1 to last.
std::vector<int> rotations(const std::string& file, int last) {
    std::string log;
    fx::run("pdfinfo -f 1 -l " + std::to_string(last) + " " + file, &log);
    std::vector<int> out;
    const std::regex line("Page +\\d+ rot: +(-?\\d+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        out.push_back(std::stoi((*it)[1]));
    return out;
}

// A landscape slide's pages: rotated a quarter turn either way, and one not
// at all, keep their rotation under every preset.
TEST(EndToEndPdfOutputOutside, PageRotationIsKeptUnderEveryPreset) {
    fx::TempDir dir;
    const std::string source = dir.file("rotated.pdf");
    fx::writeFile(source, pagesFile({{"/Rotate 90", "0 0 1 rg 20 20 100 60 re f"},
                                     {"/Rotate 270", "1 0 0 rg 20 20 100 60 re f"},
                                     {"", "0 1 0 rg 20 20 100 60 re f"}}));
    ASSERT_EQ(rotations(source, 3), (std::vector<int>{90, 270, 0}));
    for (const char* preset : kPresets) {
        SCOPED_TRACE(preset);
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeOutside(source, out, preset), "");
        EXPECT_EQ(rotations(out, 3), (std::vector<int>{90, 270, 0}));
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
    }
}

// The page pdftoppm renders of a file at 72 dpi, as RGB samples; empty when it fails.
struct CPage {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
};
// The samples of a binary PPM of 8-bit RGB (comment lines in its header, as
// gs writes one); empty when it is not one.
CPage ppmPage(const std::string& bytes) {
    CPage p;
    std::istringstream in(bytes);
    std::string magic;
    int maxval = 0;
    const auto skipComments = [&] {
        while (in >> std::ws && in.peek() == '#') in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        return bool(in);
    };
    if (!(in >> magic) || !skipComments() || !(in >> p.width) || !skipComments() || !(in >> p.height) ||
        !skipComments() || !(in >> maxval) || magic != "P6" || maxval != 255)
        return CPage{};
    const size_t size = size_t(p.width) * p.height * 3, start = size_t(in.tellg()) + 1;
    if (bytes.size() < start + size) return CPage{};
    p.rgb.assign(bytes.begin() + std::ptrdiff_t(start), bytes.begin() + std::ptrdiff_t(start + size));
    return p;
}

CPage renderFirstPage(const std::string& pdf, const std::string& prefix) {
    if (fx::run("pdftoppm -r 72 -f 1 -l 1 -singlefile " + pdf + " " + prefix) != 0) return CPage{};
    return ppmPage(fx::readFile(prefix + ".ppm"));
}

double psnrAgainst(const CPage& a, const CPage& b) {
    if (a.width != b.width || a.height != b.height || a.rgb.empty()) return 0;
    return orvotest::boxAveragePsnr(a.rgb, b.rgb, a.width, a.height, 3);
}

// The matches of a pattern in a text.
size_t matches(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    return size_t(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// The file with every stream decoded once, as qpdf writes it.
std::string decodedOnce(const std::string& pdf, const std::string& out) {
    if (fx::run("qpdf --qdf --object-streams=disable --decode-level=generalized " + pdf + " " + out) != 0) return "";
    return fx::readFile(out);
}

// A one-button form: its normal and down appearances and its icon are Flate
// streams of the source.
std::string oneButtonForm() {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] >> >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 7 0 R /Resources << >> "
                "/Annots [4 0 R] >>");
    b.object(4, "<< /Type /Annot /Subtype /Widget /FT /Btn /Ff 65536 /T (b) /F 4 /Rect [100 100 180 140] "
                "/AP << /N 5 0 R /D 8 0 R >> /MK << /I 6 0 R >> /P 3 0 R >>");
    const std::string form = "/Type /XObject /Subtype /Form /Resources << >> /Filter /FlateDecode /BBox ";
    b.stream(5, form + "[0 0 80 40]", pdftest::deflate("0 0 1 rg 0 0 80 40 re f 1 1 0 rg 10 10 20 20 re f"));
    b.stream(6, form + "[0 0 10 10]", pdftest::deflate("1 0 0 rg 0 0 10 10 re f 0.5 g 2 2 6 6 re f"));
    b.stream(8, form + "[0 0 80 40]", pdftest::deflate("0 0 0.5 rg 0 0 80 40 re f 0 1 1 rg 12 12 16 16 re f"));
    b.stream(7, "", "0 1 0 rg 10 10 50 50 re f");
    b.trailer = "/Root 1 0 R";
    return b.build();
}

// The output holds the form's streams decoded once (the data under one
// /FlateDecode is the content itself), and under the presets that fold
// widgets into the page the button still draws.
TEST(EndToEndPdfOutputOutside, CopiedWidgetStreamsAreEncodedOnce) {
    fx::TempDir dir;
    const std::string source = dir.file("widget.pdf");
    fx::writeFile(source, oneButtonForm());
    const CPage original = renderFirstPage(source, dir.file("source"));
    ASSERT_FALSE(original.rgb.empty());
    for (const char* preset : {"", "Print", "PDF/A-2b"}) {
        SCOPED_TRACE(preset);
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeOutside(source, out, preset), "");
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        const std::string plain = decodedOnce(out, dir.file("plain.pdf"));
        ASSERT_FALSE(plain.empty());
        if (std::string(preset) != "PDF/A-2b") {
            // The icon is copied as it is; the down appearance is written again, its colours kept.
            EXPECT_NE(plain.find("1 0 0 rg 0 0 10 10 re f 0.5 g 2 2 6 6 re f"), std::string::npos);
            EXPECT_NE(plain.find("0 0 0.5 rg"), std::string::npos);
        }
        EXPECT_GT(psnrAgainst(renderFirstPage(out, dir.file("page")), original), 30.0);
    }
}

// A file of a page and, when tiny is set, a second page too small for PDF/A.
void writeTinySecondPage(const std::string& path, bool tiny) {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, tiny ? "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>" : "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 5 0 R /Resources << >> >>");
    if (tiny) b.object(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 2 2] /Contents 5 0 R /Resources << >> >>");
    b.stream(5, "", "0 1 0 rg 10 10 50 50 re f");
    b.trailer = "/Root 1 0 R";
    fx::writeFile(path, b.build());
}

bool fileExists(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file) std::fclose(file);
    return file != nullptr;
}

// A write that fails on the second page (too small for PDF/A) reports the
// failure and leaves no file behind: the first page alone would make a
// short document that passes for a whole one.
TEST(EndToEndPdfOutputOutside, AFailedWriteLeavesNoFile) {
    fx::TempDir dir;
    const std::string source = dir.file("tiny.pdf");
    writeTinySecondPage(source, true);
    const std::string out = dir.file("out.pdf");
    const std::string error = writeOutside(source, out, "PDF/A-2b");
    EXPECT_NE(error.find("2403"), std::string::npos) << error;
    EXPECT_FALSE(fileExists(out));
    // The first page alone writes.
    writeTinySecondPage(source, false);
    ASSERT_EQ(writeOutside(source, out, "PDF/A-2b"), "");
    std::string log;
    EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
}

// The writer to a file, page by page, keeps the file only once finish
// returns: a job that fails on the second page leaves no file, whether the
// page fails at finish, or fails when handed over and the job then stops
// (the writer released) or goes on to finish; an older file the job rewrote
// goes too. The first page alone makes a whole file.
TEST(EndToEndPdfOutputOutside, AFailedPageByPageWriteLeavesNoFile) {
    struct Case {
        const char* name;
        bool tiny;                // the second page fails
        const char* accumulated;  // "": the default
        bool finishAfterFailure;
        bool olderFile;
    };
    const Case cases[] = {{"fails at finish", true, "", true, false},
                          {"released after the failed page", true, "0", false, false},
                          {"finished after the failed page", true, "0", true, false},
                          {"released over an older file", true, "0", false, true},
                          {"the first page alone", false, "0", true, true}};
    fx::TempDir dir;
    const std::string source = dir.file("tiny.pdf"), out = dir.file("out.pdf");
    for (const Case& c : cases) {
        writeTinySecondPage(source, c.tiny);
        std::remove(out.c_str());
        if (c.olderFile) fx::writeFile(out, "older");
        std::vector<std::string> errors;
        auto attempt = [&](const auto& call) {
            try {
                call();
                return true;
            } catch (const KPL::IKPLError& e) {
                errors.push_back(errorText(e));
                return false;
            }
        };
        {
            KPL::shared_ptr<ITulnOrvo> root = ITulnOrvo::create({}, {}, ITulnOrvo::TempStoreLimits{});
            KPL::shared_ptr<IDocumentAssembly> assembly =
                IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(source));
            ASSERT_TRUE(assembly) << c.name;
            KPL::shared_ptr<IOutput> output = IOutput::create(root, eFormatPDF, nullptr);
            output->setPreset("PDF/A-2b");
            if (*c.accumulated) output->setParameter("maxaccumulatedpages", c.accumulated);
            KPL::shared_ptr<IOutputWriter> writer = output->openWriterToFile(assembly, std::string_view(out));
            KPL::shared_ptr<IDocument> document = assembly->getDocument(0);
            writer->beginDocument(document);
            bool pagesWritten = true;
            for (uint32_t i = 0; document->pageExists(i); ++i)
                pagesWritten = attempt([&] { writer->writePage(document->getPage(i)); }) && pagesWritten;
            if (pagesWritten || c.finishAfterFailure)
                attempt([&] {
                    writer->endDocument();
                    writer->finish();
                });
        }
        for (const std::string& error : errors)
            EXPECT_NE(error.find("2403"), std::string::npos) << c.name << ": " << error;
        if (c.tiny) {
            EXPECT_FALSE(errors.empty()) << c.name;
            EXPECT_FALSE(fileExists(out)) << c.name;
        } else {
            EXPECT_TRUE(errors.empty()) << c.name;
            std::string log;
            EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << c.name << ": " << log;
        }
    }
}

// The images pdfimages lists in a file.
int imageCount(const std::string& pdf) {
    std::string log;
    if (fx::run("pdfimages -list " + pdf, &log) != 0) return -1;
    int rows = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find(" image ") != std::string::npos || line.find(" smask ") != std::string::npos) ++rows;
    return rows;
}

// A page of 300 x 300 points drawing the image XObject 5 (its dictionary's
// entries after the subtype, and its data) by the content given; object 6
// a stream the image may name.
std::string oneImagePage(const std::string& content, const std::string& image, const std::string& data,
                         const std::string& sixEntries, const std::string& sixData) {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R "
                "/Resources << /XObject << /Im0 5 0 R >> >> >>");
    b.stream(4, "", content);
    b.stream(5, "/Type /XObject /Subtype /Image " + image, data);
    b.stream(6, sixEntries, sixData);
    b.trailer = "/Root 1 0 R";
    return b.build();
}

// Images that failed the job ("typecheck; OffendingCommand: OrvoDOMPage")
// under one preset: a two-entry 8-bit Indexed image under PDF/X-4, and a
// 4-bit Indexed image over ICC at 300 ppi that the Web preset downsamples.
// Both give an image that draws like the source.
TEST(EndToEndPdfOutputOutside, IndexedImagesWriteUnderThePresetsThatChangeThem) {
    const std::string icc = fx::readFile("/usr/share/color/icc/sRGB.icc");
    ASSERT_FALSE(icc.empty()) << "icc-profiles-free (scripts/install-deps.sh) gives the profile";
    std::string twoColours, sixteen;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) twoColours += char((x + y) % 2);
    for (int y = 0; y < 600; ++y)
        for (int x = 0; x < 600; x += 2)
            sixteen += char(((x / 40 + y / 40) % 16) << 4 | (((x + 1) / 40 + y / 40) % 16));
    std::string palette;
    for (int i = 0; i < 16; ++i) palette += {char(i * 17), char(255 - i * 17), char(i * 15)};
    std::string paletteHex;
    for (unsigned char ch : palette) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", ch);
        paletteHex += two;
    }
    struct Case {
        const char* name;
        const char* preset;
        std::string image, data, placement;
        double psnr;
    } cases[] = {
        {"indexed-pdfx4", "PDF/X-4",
         "/Width 16 /Height 16 /BitsPerComponent 8 /ColorSpace [/Indexed /DeviceRGB 1 <ff0000 0000ff>]", twoColours,
         "200 0 0 200 50 50 cm", 0},
        {"indexed4-web", "Web",
         "/Width 600 /Height 600 /BitsPerComponent 4 /Filter /FlateDecode /ColorSpace [/Indexed [/ICCBased 6 0 R] 15 <" +
             paletteHex + ">]",
         pdftest::deflate(sixteen), "144 0 0 144 50 50 cm", 28},
    };
    fx::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = dir.file(std::string(c.name) + ".pdf"), out = dir.file("out.pdf");
        fx::writeFile(source, oneImagePage("q " + c.placement + " /Im0 Do Q", c.image, c.data, "/N 3", icc));
        ASSERT_EQ(writeOutside(source, out, c.preset), "");
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        EXPECT_EQ(imageCount(out), 1);
        // PDF/X-4 moves the colours to its CMYK target; the other keeps them.
        if (c.psnr > 0) {
            EXPECT_GT(psnrAgainst(renderFirstPage(out, dir.file("page")), renderFirstPage(source, dir.file("source"))),
                      c.psnr);
        }
    }
}

// An image under a soft mask with a Matte, the mask of another size than the
// image (which the format forbids with a matte): the matte is ignored with a
// warning, and the page keeps its image, where the whole job failed (2602).
TEST(EndToEndPdfOutputOutside, AMattedMaskOfAnotherSizeKeepsItsImage) {
    std::string rgb, gray;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) rgb += {char(x * 4), char(y * 4), char(128)};
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) gray += char(x * 8);
    const std::string page = oneImagePage(
        "0 0 1 rg 0 0 150 300 re f q 200 0 0 200 50 50 cm /Im0 Do Q",
        "/Width 64 /Height 64 /BitsPerComponent 8 /ColorSpace /DeviceRGB /Filter /FlateDecode /SMask 6 0 R",
        pdftest::deflate(rgb),
        "/Type /XObject /Subtype /Image /Width 32 /Height 32 /BitsPerComponent 8 /ColorSpace /DeviceGray "
        "/Matte [1 1 1]",
        gray);
    fx::TempDir dir;
    const std::string source = dir.file("matte.pdf"), out = dir.file("out.pdf");
    fx::writeFile(source, page);
    for (const char* preset : {"", "PDF/A-2b", "PDF/X-4"}) {
        SCOPED_TRACE(preset);
        ASSERT_EQ(writeOutside(source, out, preset), "");
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        EXPECT_EQ(imageCount(out), 2) << "the image and its soft mask";
    }
}

// A DCT image under a matted soft mask (/Matte [1 1 1]) on a page whose
// /DefaultRGB is an ICC-based space: the job that failed with "typecheck;
// OffendingCommand: OrvoDOMPage" under the presets that keep transparency.
// Every preset writes it, and the page draws like its source.
TEST(EndToEndPdfOutputOutside, AMattedDctImageOverDefaultRgbWritesUnderEveryPreset) {
    const std::string icc = fx::readFile("/usr/share/color/icc/sRGB.icc");
    ASSERT_FALSE(icc.empty()) << "icc-profiles-free (scripts/install-deps.sh) gives the profile";
    fx::TempDir dir;
    std::string log;
    fx::writeFile(dir.file("photo.ppm"), fx::pnmOf(fx::pattern(96, 64, 3, 8, 5)));
    ASSERT_EQ(fx::run("convert " + dir.file("photo.ppm") + " -quality 90 " + dir.file("photo.jpg"), &log), 0) << log;
    const std::string jpeg = fx::readFile(dir.file("photo.jpg"));
    ASSERT_FALSE(jpeg.empty());
    // Colours pre-blended with white where the mask is thin, as a matte asks.
    std::string alpha;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 96; ++x) alpha += char(std::min(255, x * 3 + y));
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R "
                "/Resources << /XObject << /Im0 5 0 R >> /ColorSpace << /DefaultRGB [/ICCBased 7 0 R] >> >> >>");
    b.stream(4, "", "0 0 1 rg 0 0 150 300 re f q 240 0 0 160 30 70 cm /Im0 Do Q");
    b.stream(5, "/Type /XObject /Subtype /Image /Width 96 /Height 64 /BitsPerComponent 8 /ColorSpace /DeviceRGB "
                "/Filter /DCTDecode /SMask 6 0 R",
             jpeg);
    b.stream(6, "/Type /XObject /Subtype /Image /Width 96 /Height 64 /BitsPerComponent 8 /ColorSpace /DeviceGray "
                "/Matte [1 1 1] /Filter /FlateDecode",
             pdftest::deflate(alpha));
    b.stream(7, "/N 3", icc);
    b.trailer = "/Root 1 0 R";
    const std::string source = dir.file("matte-dct.pdf"), out = dir.file("out.pdf");
    fx::writeFile(source, b.build());
    const CPage original = renderFirstPage(source, dir.file("source"));
    ASSERT_FALSE(original.rgb.empty());
    for (const char* preset : kPresets) {
        SCOPED_TRACE(preset);
        ASSERT_EQ(writeOutside(source, out, preset), "");
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        // The PDF/X presets move the colours to their CMYK target.
        if (std::string(preset).rfind("PDF/X", 0) != 0) {
            EXPECT_GT(psnrAgainst(renderFirstPage(out, dir.file("page")), original), 30.0);
        }
    }
}

// A DCT image whose samples were blended with white by a ramp mask from 0 to
// 255 (/Matte [1 1 1]) over a blue page, under every preset: the matte is
// taken out over the mask and the image drawn as its source draws, within
// 3 levels a pixel of pdftoppm of the source. Samples written without their
// matte would show white where the mask is thin (60 levels off at half).
// The PDF/X presets move the colours to their CMYK target; they are held
// against a twin of the page whose image holds the unblended colours
// losslessly, written through the same preset. Where the preset keeps soft
// masks and the image's colours are not converted, its JPEG data are copied
// as they are and its mask keeps the /Matte: no second lossy generation.
// PDF/X-4 substitutes the image's space, and takes the matte out of the
// converted samples. The presets that flatten write the page's raster, a
// rendered image, losslessly: gs draws it within 3 levels of its drawing of
// the source (a JPEG raster drew 5 and 6 off). pdftoppm draws the source's
// 128 samples upscaled with its own interpolation and the 300 or 600 dpi
// raster downscaled, each up to 6 levels from the exact composite: they
// meet within 4, not 3, there.
TEST(EndToEndPdfOutputOutside, AMattedDctImageWithARampMaskDrawsLikeItsSourceUnderEveryPreset) {
    fx::TempDir dir;
    std::string log;
    constexpr uint32_t w = 128, h = 64;
    const auto alphaAt = [](uint32_t x) { return int(std::lround(x * 255.0 / (w - 1))); };
    std::string ppm = "P6\n128 64\n255\n", mask;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const int a = alphaAt(x), colour[3] = {int(x * 2), int(y * 4), 40};
            for (const int c : colour) ppm += char(int(std::lround((c * a + 255.0 * (255 - a)) / 255.0)));
            mask += char(a);
        }
    fx::writeFile(dir.file("blended.ppm"), ppm);
    ASSERT_EQ(fx::run("convert " + dir.file("blended.ppm") + " -quality 92 " + dir.file("blended.jpg") + " && convert " +
                          dir.file("blended.jpg") + " " + dir.file("decoded.ppm"),
                      &log),
              0)
        << log;
    const std::string jpeg = fx::readFile(dir.file("blended.jpg"));
    const CPage decoded = ppmPage(fx::readFile(dir.file("decoded.ppm")));
    ASSERT_FALSE(jpeg.empty());
    ASSERT_EQ(decoded.width, w);
    ASSERT_EQ(decoded.height, h);
    // The colours the matte hides, from the decoded samples (white where the mask is 0).
    std::string unblended;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k) {
                const int a = alphaAt(x), p = decoded.rgb[(size_t(y) * w + x) * 3 + size_t(k)];
                unblended += char(a == 0 ? 255 : std::clamp(int(std::lround((p * 255.0 - 255.0 * (255 - a)) / a)), 0, 255));
            }
    // The image's edges lie on the 600 dpi grid the flattening presets render
    // on: off it the raster ends up to a grid pixel past the image, and
    // pdftoppm, rounding an image's edges outwards, shows a row of it there.
    const auto page = [&](const std::string& image, const std::string& data, const std::string& matte) {
        return oneImagePage("0.2 0.5 0.9 rg 0 0 300 300 re f q 256 0 0 128 22 136 cm /Im0 Do Q",
                            "/Width 128 /Height 64 /BitsPerComponent 8 /ColorSpace /DeviceRGB " + image + " /SMask 6 0 R",
                            data,
                            "/Type /XObject /Subtype /Image /Width 128 /Height 64 /BitsPerComponent 8 "
                            "/ColorSpace /DeviceGray /Filter /FlateDecode" + matte,
                            pdftest::deflate(mask));
    };
    const std::string source = dir.file("matted.pdf"), twin = dir.file("twin.pdf"), out = dir.file("out.pdf");
    fx::writeFile(source, page("/Filter /DCTDecode", jpeg, " /Matte [1 1 1]"));
    fx::writeFile(twin, page("/Filter /FlateDecode", pdftest::deflate(unblended), ""));
    const CPage original = renderFirstPage(source, dir.file("source"));
    ASSERT_FALSE(original.rgb.empty());
    const auto farthest = [](const CPage& a, const CPage& b) {
        if (a.width != b.width || a.height != b.height || a.rgb.empty()) return 256;
        int most = 0;
        for (size_t i = 0; i < a.rgb.size(); ++i) most = std::max(most, std::abs(int(a.rgb[i]) - int(b.rgb[i])));
        return most;
    };
    EXPECT_LE(farthest(renderFirstPage(twin, dir.file("twin")), original), 3) << "the twin draws like the source";
    const std::map<std::string, int> flattened = {{"PDF1.3", 4}, {"PDF/A-1b", 4}};
    const CPage drawnByGs = ppmPage(orvotest::peerPage(source, 72, 0));
    ASSERT_FALSE(drawnByGs.rgb.empty()) << "gs (scripts/install-deps.sh) drew nothing";
    const std::set<std::string> copied = {"",         "Preserve", "General",  "Print", "Web",
                                          "PDF/A-2b", "PDF/A-3b", "PDF/A-2u", "PDF/UA"};
    for (const char* preset : {"", "Preserve", "PDF1.3", "General", "Print", "Web", "PDF/A-1b", "PDF/A-2b", "PDF/A-3b",
                               "PDF/A-2u", "PDF/UA", "PDF/X-1a", "PDF/X-4"}) {
        SCOPED_TRACE(preset);
        const bool cmyk = std::string(preset).rfind("PDF/X", 0) == 0;
        CPage reference = original;
        if (cmyk) {
            ASSERT_EQ(writeOutside(twin, out, preset), "");
            reference = renderFirstPage(out, dir.file("reference"));
        }
        ASSERT_EQ(writeOutside(source, out, preset), "");
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        const int most = farthest(renderFirstPage(out, dir.file("page")), reference);
        std::printf("%-9s farthest pixel %d levels\n", *preset ? preset : "default", most);
        const auto bound = flattened.find(preset);
        EXPECT_LE(most, bound == flattened.end() ? 3 : bound->second);
        if (!cmyk) {
            const int byGs = farthest(ppmPage(orvotest::peerPage(out, 72, 0)), drawnByGs);
            std::printf("%-9s farthest pixel in gs %d levels\n", *preset ? preset : "default", byGs);
            EXPECT_LE(byGs, 3) << "drawn by gs";
        }
        const bool passed = fx::readFile(out).find(jpeg) != std::string::npos;
        const size_t mattes = matches(decodedOnce(out, dir.file("plain.pdf")), "/Matte \\[");
        EXPECT_EQ(passed, copied.count(preset) == 1) << "the JPEG data copied as they are";
        EXPECT_EQ(mattes, passed ? 1u : 0u) << "the matte kept on the mask exactly where the samples keep it";
    }
}

// A JPX image that carries its mask in its data (SMaskInData 1: an alpha
// channel in the image) under the presets that flatten transparency: the
// renderer's page painted the image with its alpha no way (typecheck, and
// the job failed with 2 at the render items); it goes under a soft mask of
// its alpha, and the page draws like the source in gs (pdftoppm misreads
// the four components).
TEST(EndToEndPdfOutputOutside, JpxImagesWithTheirMaskInTheirDataFlatten) {
    fx::TempDir dir;
    fx::Samples rgba = fx::pattern(64, 64, 4, 8, 3);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) rgba.v[(size_t(y) * 64 + x) * 4 + 3] = int32_t(x * 4);
    std::string log;
    const std::string jp2 = fx::compress(dir, "rgba.png", fx::pngOf(rgba), "rgba.jp2", "", &log);
    ASSERT_FALSE(jp2.empty()) << log;
    const std::string source = dir.file("jpx.pdf");
    fx::writeFile(source, oneImagePage("0 0 1 rg 0 0 150 300 re f q 200 0 0 200 50 50 cm /Im0 Do Q",
                                       "/Width 64 /Height 64 /Filter /JPXDecode /SMaskInData 1", jp2, "", ""));
    const CPage original = ppmPage(orvotest::peerPage(source, 72, 0));
    ASSERT_FALSE(original.rgb.empty()) << "gs (scripts/install-deps.sh) drew nothing";
    // PDF/X-1a moves the colours to its CMYK target.
    for (const auto& [preset, psnr] : {std::pair{"PDF1.3", 28.0}, std::pair{"PDF/A-1b", 28.0}, std::pair{"PDF/X-1a", 0.0}}) {
        SCOPED_TRACE(preset);
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeOutside(source, out, preset), "");
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        EXPECT_EQ(matches(decodedOnce(out, dir.file("plain.pdf")), "/SMask \\d"), 0u);
        if (psnr > 0) {
            EXPECT_GT(psnrAgainst(ppmPage(orvotest::peerPage(out, 72, 0)), original), psnr);
        }
    }
}

// The page dictionary of the first page as qpdf shows it.
std::string firstPageObject(const std::string& pdf) {
    std::string pages;
    if (fx::run("qpdf --show-pages " + pdf, &pages) != 0) return "";
    std::smatch m;
    if (!std::regex_search(pages, m, std::regex("page 1: (\\d+) 0 R"))) return "";
    std::string object;
    fx::run("qpdf --show-object=" + m[1].str() + " " + pdf, &object);
    return object;
}

// The PDF/X boxes of a page: a trim box for every page, under PDF/X-4 as
// under PDF/X-1a; a page with both a trim and an art box keeps the trim box
// only, and one with an art box alone gets it as its trim box.
TEST(EndToEndPdfOutputOutside, PdfXPagesHaveTheirTrimBox) {
    struct Case {
        const char* boxes;
        const char* trim;
        bool art;
    } cases[] = {
        {"", "/TrimBox [ 0 0 400 200 ]", false},
        {"/TrimBox [10 10 390 190] /ArtBox [20 20 380 180]", "/TrimBox [ 10 10 390 190 ]", false},
        {"/ArtBox [20 20 380 180]", "/TrimBox [ 20 20 380 180 ]", false},
    };
    fx::TempDir dir;
    for (const char* preset : {"PDF/X-4", "PDF/X-1a"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(preset) + " " + c.boxes);
            const std::string source = dir.file("boxes.pdf"), out = dir.file("out.pdf");
            fx::writeFile(source, pagesFile({{c.boxes, "0 0 1 rg 20 20 100 60 re f"}}));
            ASSERT_EQ(writeOutside(source, out, preset), "");
            const std::string page = firstPageObject(out);
            EXPECT_NE(page.find(c.trim), std::string::npos) << page;
            EXPECT_EQ(page.find("/ArtBox") != std::string::npos, c.art) << page;
        }
}

// The first pages of a file written through the output's writer, with the preset given (none: the
// defaults) and the options after it; the error text when it fails.
std::string writeFirstPages(const std::string& source, const std::string& out, uint32_t pages,
                            const std::string& preset = "",
                            const std::vector<std::pair<std::string, std::string>>& options = {}) {
    try {
        const Opened opened = openForOutput(source, preset, options);
        if (!opened.assembly) return "no assembly";
        const KPL::shared_ptr<ITulnOrvo>& root = opened.root;
        const KPL::shared_ptr<IDocumentAssembly>& assembly = opened.assembly;
        const KPL::shared_ptr<IOutput>& output = opened.output;
        KPL::shared_ptr<KPL::IOutputStream> stream =
            KPL::IOutputStream::createToFile(root.get(), std::string_view(out), 0);
        KPL::shared_ptr<IOutputWriter> writer = output->openWriter(assembly, stream);
        KPL::shared_ptr<IDocument> document = assembly->getDocument(0);
        writer->beginDocument(document);
        for (uint32_t i = 0; i < pages; ++i) writer->writePage(document->getPage(i));
        writer->endDocument();
        writer->finish();
        return "";
    } catch (const KPL::IKPLError& e) {
        return std::string("error: ") + e.what();
    }
}

// A manual of five pages whose first page links to pages 2 and 5 and goes
// to page 4 by an action; of the first three pages written, the link to
// page 2 keeps its destination, the two into pages not written lose theirs
// (no [null /Fit] left, as the outline item into page 5 is left out), and
// the whole file keeps all three and the outline item.
TEST(EndToEndPdfOutputOutside, LinksIntoPagesNotWrittenLoseTheirDestination) {
    std::vector<std::pair<std::string, std::string>> pages(5, {"", "0 0 1 rg 10 10 100 100 re f"});
    pages[0].first = "/Annots [30 0 R 31 0 R 32 0 R]";
    // Pages are objects 10, 12, 14, 16 and 18.
    const std::string source = pagesFile(
        pages, "/Outlines 33 0 R",
        {{30, "<< /Type /Annot /Subtype /Link /Rect [10 10 50 50] /Border [0 0 0] /Dest [12 0 R /Fit] >>"},
         {31, "<< /Type /Annot /Subtype /Link /Rect [60 10 100 50] /Border [0 0 0] /Dest [18 0 R /Fit] >>"},
         {32, "<< /Type /Annot /Subtype /Link /Rect [110 10 150 50] /Border [0 0 0] "
              "/A << /S /GoTo /D [16 0 R /XYZ 0 200 0] >> >>"},
         {33, "<< /Type /Outlines /First 34 0 R /Last 34 0 R /Count 1 >>"},
         {34, "<< /Title (Five) /Parent 33 0 R /Dest [18 0 R /Fit] >>"}});
    fx::TempDir dir;
    const std::string in = dir.file("manual.pdf"), out = dir.file("out.pdf");
    fx::writeFile(in, source);
    struct Case {
        uint32_t pages;
        size_t destinations, actions;  // the outline item's destination besides the links'
    } cases[] = {{3, 1, 0}, {5, 3, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pages);
        ASSERT_EQ(writeFirstPages(in, out, c.pages), "");
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        const std::string plain = decodedOnce(out, dir.file("plain.pdf"));
        ASSERT_FALSE(plain.empty());
        EXPECT_EQ(matches(plain, "/Subtype /Link"), 3u);
        EXPECT_EQ(matches(plain, "/Dest \\[\\s+\\d+ 0 R"), c.destinations);
        EXPECT_EQ(matches(plain, "/S /GoTo"), c.actions);
        EXPECT_EQ(matches(plain, "\\bnull\\b"), 0u);
    }
}

// fontTools is the Debian package's (python3-fonttools), so the system interpreter runs the script.
const std::string kAccentScript = "/usr/bin/python3 " ORVO_SOURCE_DIR "/tests/accent_cff.py ";

// A Type 1C font whose é and à are endchar with accent operands: the
// subset written holds their base and accent glyphs, so the page draws as
// the source does (the accents were gaps when the components were left out);
// its fi ligature keeps the text the file's ToUnicode gives it.
TEST(EndToEndPdfOutputOutside, AccentedCffGlyphsKeepTheirComponents) {
    fx::TempDir dir;
    const std::string source = dir.file("accents.pdf");
    std::string log;
    ASSERT_EQ(fx::run(kAccentScript + "make " + source, &log), 0) << log;
    const CPage original = renderFirstPage(source, dir.file("source"));
    ASSERT_FALSE(original.rgb.empty());
    for (const char* preset : {"", "PDF/A-2b"}) {
        SCOPED_TRACE(preset);
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeOutside(source, out, preset), "");
        std::string names;
        ASSERT_EQ(fx::run(kAccentScript + "glyphs " + out, &names), 0) << names;
        EXPECT_EQ(names, ".notdef A a acute agrave e eacute fi grave\n");
        EXPECT_GT(psnrAgainst(renderFirstPage(out, dir.file("page")), original), 40.0);
        // The ligature's text is what the file's ToUnicode gives it, the two letters (not U+FB01,
        // which pdftotext would show as the letters too).
        const std::string plain = decodedOnce(out, dir.file("plain.pdf"));
        EXPECT_NE(plain.find("<00660069>"), std::string::npos);
        EXPECT_EQ(plain.find("<fb01>"), std::string::npos);
        EXPECT_EQ(plain.find("<FB01>"), std::string::npos);
    }
}

// TrueType fonts whose fi ligature glyph has its own ToUnicode entry (the letters f and i): a simple
// font with fi by Differences, a symbolic one by its (3,0) cmap, a CID font over Identity-H. Subset
// and re-encoded under each preset, the ligature keeps the file's text (not the glyph list's U+FB01),
// the words stay whole and the page draws as the source does.
TEST(EndToEndPdfOutputOutside, LigaturesKeepTheirOwnToUnicode) {
    fx::TempDir dir;
    for (const char* kind : {"simple", "symbolic", "cid"}) {
        const std::string source = dir.file(std::string(kind) + ".pdf"), out = dir.file("out.pdf");
        std::string log;
        ASSERT_EQ(fx::run("/usr/bin/python3 " ORVO_SOURCE_DIR "/tests/ligature_truetype.py make " + source + " " + kind,
                          &log),
                  0)
            << log;
        const CPage original = renderFirstPage(source, dir.file("source"));
        ASSERT_FALSE(original.rgb.empty());
        for (const char* preset : {"", "PDF/A-2b", "PDF/X-4", "PDF1.3"}) {
            SCOPED_TRACE(std::string(kind) + " " + preset);
            ASSERT_EQ(writeOutside(source, out, preset), "");
            EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
            std::string text;
            ASSERT_EQ(fx::run("pdftotext " + out + " -", &text), 0);
            EXPECT_EQ(text.substr(0, text.find_first_of("\n\f")), "fififi");
            const std::string plain = decodedOnce(out, dir.file("plain.pdf"));
            EXPECT_NE(plain.find("<00660069>"), std::string::npos);
            EXPECT_EQ(matches(plain, "<[fF][bB]01>"), 0u);
            EXPECT_GT(psnrAgainst(renderFirstPage(out, dir.file("page")), original), 40.0);
        }
    }
}

// The font descriptors of a file, one a line: name without the subset tag, FontBBox, Ascent, Descent,
// StemV, Flags; empty when qpdf cannot rewrite the file.
std::string descriptors(const std::string& pdf, const std::string& plain) {
    if (fx::run("qpdf --qdf --object-streams=disable " + pdf + " " + plain) != 0) return "";
    std::string rows;
    if (fx::run("python3 " ORVO_SOURCE_DIR "/tests/fontdescriptors.py " + plain, &rows) != 0) return "";
    return rows;
}

// Descriptors written from the document's own values, not zeros nor the program's guesses (the
// program's where the document's say nothing): a
// Type 1C font's and a TrueType font's FontBBox, Ascent, Descent and StemV as their FontDescriptor
// gives them, and its Flags (the TrueType fonts are sans serif and not bold: no Serif, no ForceBold
// added), where the program would give another box (30 0 470 720; the TrueType head box rounds to a
// unit off), other metrics (720 and 0 for the Type 1C font) and no stem.
TEST(EndToEndPdfOutputOutside, FontDescriptorsKeepTheFontsMetrics) {
    fx::TempDir dir;
    const std::string type1c = dir.file("accents.pdf"), out = dir.file("out.pdf");
    std::string log;
    ASSERT_EQ(fx::run(kAccentScript + "make " + type1c, &log), 0) << log;
    ASSERT_EQ(writeOutside(type1c, out), "");
    EXPECT_EQ(descriptors(out, dir.file("plain.pdf")), "AccentCFF [ 40 0 460 720 ] 800 -200 80 32\n");
    // A descriptor's box of zeros and StemV 0 say nothing: the program's box and StdVW serve.
    ASSERT_EQ(fx::run(kAccentScript + "make-blank " + type1c, &log), 0) << log;
    ASSERT_EQ(writeOutside(type1c, out), "");
    EXPECT_EQ(descriptors(out, dir.file("plain.pdf")), "AccentCFF [ 30 0 470 720 ] 800 -200 80 32\n");
    ASSERT_EQ(writeOutside(ORVO_TESTFILES_DIR "/pdf-suite/truetype-text-cairo.pdf", out), "");
    // The source: both with Flags 32, StemV 80, Ascent 927 and Descent -244.
    EXPECT_EQ(descriptors(out, dir.file("plain.pdf")),
              "Roboto-Bold [ -726 -270 1190 1056 ] 927 -244 80 32\n"
              "Roboto-Regular [ -736 -270 1148 1056 ] 927 -244 80 32\n");
}

// The words pdftotext finds on a file's first page with their boxes, one a line ("word xMin xMax"
// in points, to a tenth); empty when it fails. The boxes come from the fonts' Widths.
std::string wordBoxes(const std::string& pdf) {
    std::string xml;
    if (fx::run("pdftotext -bbox -f 1 -l 1 " + pdf + " -", &xml) != 0) return "";
    std::string out;
    const std::regex word("<word xMin=\"([-0-9.]+)\" yMin=\"[-0-9.]+\" xMax=\"([-0-9.]+)\"[^>]*>([^<]*)</word>");
    char line[160];
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), word); it != std::sregex_iterator(); ++it) {
        std::snprintf(line, sizeof line, "%s %.1f %.1f\n", (*it)[3].str().c_str(), std::stod((*it)[1]),
                      std::stod((*it)[2]));
        out += line;
    }
    return out;
}

// A source made by tests/type1_builtin.py with the command: its words with their boxes and
// its first page as drawn.
void makeType1Source(fx::TempDir& dir, const std::string& command, const std::string& source, std::string& words,
                     CPage& original) {
    std::string log;
    ASSERT_EQ(fx::run("python3 " ORVO_SOURCE_DIR "/tests/type1_builtin.py " + command + " " + source, &log), 0) << log;
    words = wordBoxes(source);
    original = renderFirstPage(source, dir.file("source"));
    ASSERT_FALSE(original.rgb.empty());
}

// The source written under the preset: the file passes qpdf --check and its words keep their boxes.
void writeKeepingWords(const std::string& source, const std::string& out, const char* preset,
                       const std::string& words) {
    ASSERT_EQ(writeOutside(source, out, preset), "");
    std::string log;
    EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
    EXPECT_EQ(wordBoxes(out), words);
}

// A Type 1 font embedded with its builtin encoding (a custom one, codes 1 to 8; no /Encoding in the
// font dictionary), as TeX subsets come, written as Type 1C under every preset: the Widths are the
// program's (the words keep their boxes and their break: "ACCANTHIS CA"), the descriptor the
// document's (FontBBox, Ascent -218, Descent, StemV 85 where the program's StdVW is 93), and the
// page draws as the source does.
TEST(EndToEndPdfOutputOutside, BuiltinEncodedType1FontsKeepTheirWidthsAndDescriptor) {
    fx::TempDir dir;
    const std::string source = dir.file("builtin.pdf"), out = dir.file("out.pdf");
    std::string words;
    CPage original;
    ASSERT_NO_FATAL_FAILURE(makeType1Source(dir, "make", source, words, original));
    ASSERT_EQ(words, "ACCANTHIS 20.0 158.7\nCA 165.3 198.7\n");
    for (const char* preset : kPresets) {
        SCOPED_TRACE(preset);
        ASSERT_NO_FATAL_FAILURE(writeKeepingWords(source, out, preset, words));
        EXPECT_EQ(descriptors(out, dir.file("plain.pdf")), "NimbusSans-Regular [ -210 -299 1032 1075 ] 729 -218 85 32\n");
        std::string fonts;
        ASSERT_EQ(fx::run("pdffonts " + out, &fonts), 0);
        EXPECT_NE(fonts.find("Type 1C"), std::string::npos) << fonts;
        EXPECT_GT(psnrAgainst(renderFirstPage(out, dir.file("page")), original), 40.0);
    }
}

// The words pdftotext finds on a file's pages.
size_t wordCount(const std::string& pdf) {
    std::string text;
    if (fx::run("pdftotext " + pdf + " -", &text) != 0) return 0;
    std::istringstream in(text);
    size_t n = 0;
    for (std::string w; in >> w;) ++n;
    return n;
}

// An office suite's Draw export: Type 1 subsets with their builtin encoding at codes 1 to 28 (no
// /Encoding in the font dictionary, FirstChar 0), the text in TJ with kerns. The output moves the
// glyphs to their standard codes; under every preset the Widths are the glyphs' own advances (no 1000
// or 0 for a used code), so every word keeps its box and pdftotext finds each whole, and the page
// draws as the source does.
TEST(EndToEndPdfOutputOutside, LowCodeBuiltinEncodedType1KeepsItsWidthsUnderEveryPreset) {
    fx::TempDir dir;
    const std::string source = dir.file("office.pdf"), out = dir.file("out.pdf");
    std::string words;
    CPage original;
    ASSERT_NO_FATAL_FAILURE(makeType1Source(dir, "make-office", source, words, original));
    ASSERT_EQ(wordCount(source), 256u);
    for (const char* preset : kPresets) {
        SCOPED_TRACE(preset);
        ASSERT_NO_FATAL_FAILURE(writeKeepingWords(source, out, preset, words));
        EXPECT_EQ(wordCount(out), 256u);
        const std::string plain = decodedOnce(out, dir.file("plain.pdf"));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(plain, m, std::regex("/Widths\\s*\\[([^\\]]*)\\]"))) << preset;
        EXPECT_EQ(m[1].str().find("1000"), std::string::npos) << m[1].str();
        EXPECT_GT(psnrAgainst(renderFirstPage(out, dir.file("page")), original), 35.0);
    }
}

// A symbolic TrueType subset whose one character map is (3,1), embedded without /Encoding: the
// loader's encoding is the font's own map from that character map, so every preset writes the
// glyphs the peers draw (more than .notdef, a cmap that maps them) and the page draws as its source.
TEST(EndToEndPdfOutputOutside, ASymbolicTrueTypeWithOnlyAUnicodeMapKeepsItsGlyphs) {
    fx::TempDir dir;
    const std::string source = dir.file("symbolic.pdf"), out = dir.file("out.pdf");
    std::string log;
    ASSERT_EQ(fx::run("/usr/bin/python3 " ORVO_SOURCE_DIR "/tests/symbolic_truetype.py make " + source, &log), 0)
        << log;
    const CPage original = renderFirstPage(source, dir.file("source"));
    ASSERT_FALSE(original.rgb.empty());
    for (const char* preset : kPresets) {
        SCOPED_TRACE(preset);
        ASSERT_EQ(writeOutside(source, out, preset), "");
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        const double psnr = psnrAgainst(renderFirstPage(out, dir.file("page")), original);
        EXPECT_GT(psnr, 28.0);
        std::string text;
        ASSERT_EQ(fx::run("pdftotext " + out + " -", &text), 0);
        EXPECT_EQ(text.substr(0, text.find_first_of("\n\f")), "Hello World");
    }
}

// The descriptors written for fonts the document describes itself and for a substitute, under
// PDF/A-2b: a CID TrueType font (SimSun), a CID CFF font (HaranoAjiGothic-Medium) and a simple
// TrueType font with more glyphs than a post table names (drawn through a CID font), each with the
// FontBBox, Ascent, Descent and StemV of its FontDescriptor, and the unembedded Times-Roman with
// the box of the program that stands for it (NimbusRoman-Regular's FontBBox and its StdVW, Ascent
// from the box); Flags follow the written form (CIDFonts symbolic, a serif Times).
TEST(EndToEndPdfOutputOutside, DescriptorsComeFromTheDocumentOrTheSubstituteProgram) {
    fx::TempDir dir;
    const std::string large = dir.file("large.pdf"), out = dir.file("out.pdf");
    std::string log;
    ASSERT_EQ(fx::run("/usr/bin/python3 " ORVO_SOURCE_DIR "/tests/large_truetype.py make " + large, &log), 0) << log;
    const struct {
        std::string source, font, row;
    } rows[] = {
        {ORVO_TESTFILES_DIR "/pdf-suite/cjk-chinese-cid-truetype.pdf", "SimSun", "SimSun [ -8 -141 1000 859 ] 859 -141 50 6"},
        {ORVO_TESTFILES_DIR "/pdf-suite/cjk-japanese-cid-cff-spot.pdf", "HaranoAjiGothic-Medium",
         "HaranoAjiGothic-Medium [ -1007 -1047 2927 1807 ] 880 -120 109 6"},
        {large, "LargeTT-Regular", "LargeTT-Regular [ -20 -271 700 1056 ] 1056 -271 96 4"},
        {ORVO_TESTFILES_DIR "/pdf-suite/std14-times-unembedded.pdf", "NimbusRoman-Regular",
         "NimbusRoman-Regular [ -168 -281 1000 1053 ] 1053 -281 83 34"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.font);
        ASSERT_EQ(writeOutside(r.source, out, "PDF/A-2b"), "");
        const std::string table = descriptors(out, dir.file("plain.pdf"));
        std::istringstream lines(table);
        std::string found;
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(r.font + " ", 0) == 0) found = line;
        EXPECT_EQ(found, r.row) << table;
    }
}

// The base-14 substitutes the output embeds for unembedded fonts carry their program's box: fontTools
// reads a FontBBox that encloses an area in every embedded program of the file, under the presets that
// embed every font.
TEST(EndToEndPdfOutputOutside, EmbeddedSubstitutesKeepTheirProgramsBox) {
    fx::TempDir dir;
    const std::string out = dir.file("out.pdf");
    for (const char* preset : {"PDF/A-1b", "PDF/A-2b", "PDF/A-3b", "PDF/X-1a", "PDF/X-4"}) {
        SCOPED_TRACE(preset);
        ASSERT_EQ(writeOutside(ORVO_TESTFILES_DIR "/pdf-suite/std14-times-unembedded.pdf", out, preset), "");
        std::string boxes;
        ASSERT_EQ(fx::run("/usr/bin/python3 " ORVO_SOURCE_DIR "/tests/fontboxes.py " + out, &boxes), 0) << boxes;
        EXPECT_NE(boxes.find("NimbusRoman-Regular [ -168 -281 1000 1053 ]"), std::string::npos) << boxes;
        std::istringstream lines(boxes);
        size_t count = 0;
        for (std::string line; std::getline(lines, line); ++count) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, std::regex(R"((\S+) \[ (-?[0-9.]+) (-?[0-9.]+) (-?[0-9.]+) (-?[0-9.]+) \])")))
                << line;
            EXPECT_LT(std::stod(m[2]), std::stod(m[4])) << line;
            EXPECT_LT(std::stod(m[3]), std::stod(m[5])) << line;
        }
        EXPECT_EQ(count, 8u) << boxes;
    }
}

// A page of an unembedded Helvetica whose Differences name a glyph no standard font has, after an
// assignment of an installed face to Helvetica (a built-in face, or one the font map knows): written
// as PDF and as XPS, the page is drawn in the assigned face, which is embedded (pdffonts names it; the
// XPS package holds its program); clearing the assignment gives the default face back.
std::string helveticaWithDifferences() {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R "
                "/Resources << /Font << /F1 5 0 R >> >> >>");
    b.stream(4, "", "BT /F1 24 Tf 20 40 Td (ABA) Tj ET");
    b.object(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
                "/Encoding << /BaseEncoding /WinAnsiEncoding /Differences [65 /Zzfoo00] >> >>");
    b.trailer = "/Root 1 0 R";
    return b.build();
}

// The embedded fonts' names pdffonts lists, subset tags removed, one a line.
std::string embeddedFontNames(const std::string& pdf) {
    std::string listing;
    if (fx::run("pdffonts " + pdf, &listing) != 0) return "";
    std::istringstream lines(listing);
    std::string out;
    int row = 0;
    for (std::string line; std::getline(lines, line); ++row) {
        if (row < 2 || line.empty()) continue;
        std::string name = line.substr(0, line.find(' '));
        if (name.size() > 7 && name[6] == '+') name = name.substr(7);
        out += name + "\n";
    }
    return out;
}

TEST(EndToEndPdfOutputOutside, ABase35AssignmentReachesThePage) {
    fx::TempDir dir;
    const std::string source = dir.file("helvetica.pdf"), pdfOut = dir.file("out.pdf"), xpsOut = dir.file("out.xps");
    fx::writeFile(source, helveticaWithDifferences());
    for (const char* face : {"NimbusSans-Bold", "C059-Roman", "DejaVuSans", ""}) {
        SCOPED_TRACE(*face ? face : "cleared");
        KPL::shared_ptr<ITulnOrvo> root = ITulnOrvo::create({}, {}, ITulnOrvo::TempStoreLimits{});
        KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
        auto* pdf = dynamic_cast<IPDFInput*>(input.get());
        ASSERT_NE(pdf, nullptr);
        pdf->addBase35FontReplacement("Helvetica", "DejaVuSans");
        pdf->addBase35FontReplacement("Helvetica", face);
        // Without an assignment the PDF refers to the standard font by its name; the XPS package holds
        // the default face that stands for it.
        const std::string expected = *face ? face : "NimbusSans-Regular";
        for (const std::string& out : {pdfOut, xpsOut}) {
            KPL::shared_ptr<IDocumentAssembly> assembly = input->open(std::string_view(source));
            ASSERT_TRUE(assembly);
            KPL::shared_ptr<IOutput> output = IOutput::create(root, out == pdfOut ? eFormatPDF : eFormatXPS, nullptr);
            output->writeAssemblyToFile(assembly, std::string_view(out));
        }
        EXPECT_EQ(embeddedFontNames(pdfOut), (*face ? expected : "Helvetica") + "\n");
        std::string listing;
        ASSERT_EQ(fx::run("pdffonts " + pdfOut, &listing), 0);
        EXPECT_EQ(listing.find(" no  no  no ") == std::string::npos, *face != 0) << listing;
        // The XPS package's font part, read by fontTools after its obfuscation is undone.
        std::string xpsFonts;
        ASSERT_EQ(fx::run("/usr/bin/python3 " ORVO_SOURCE_DIR "/tests/xpsfonts.py " + xpsOut, &xpsFonts), 0) << xpsFonts;
        EXPECT_EQ(xpsFonts, expected + "\n");
    }
}

// Linearised output that passes qpdf's hint checks: a one-page form, whose
// fields, widgets and appearances open with the document and are not the
// page's own objects, and a five-page manual with nested outlines.
TEST(EndToEndPdfOutputOutside, LinearisedFormsAndManualsPassTheHintChecks) {
    fx::TempDir dir;
    const std::string form = dir.file("form.pdf"), manual = dir.file("manual.pdf"), out = dir.file("out.pdf");
    fx::writeFile(form, oneButtonForm());
    std::vector<std::pair<std::string, std::string>> pages(5, {"", "0 0 1 rg 10 10 100 100 re f"});
    fx::writeFile(manual,
                  pagesFile(pages, "/Outlines 30 0 R",
                            {{30, "<< /Type /Outlines /First 31 0 R /Last 34 0 R /Count 4 >>"},
                             {31, "<< /Title (One) /Parent 30 0 R /Next 34 0 R /First 32 0 R /Last 33 0 R /Count 2 "
                                  "/Dest [10 0 R /Fit] >>"},
                             {32, "<< /Title (Two) /Parent 31 0 R /Next 33 0 R /Dest [12 0 R /Fit] >>"},
                             {33, "<< /Title (Five) /Parent 31 0 R /Prev 32 0 R /Dest [18 0 R /Fit] >>"},
                             {34, "<< /Title (Four) /Parent 30 0 R /Prev 31 0 R /A << /S /GoTo /D [16 0 R /Fit] >> >>"}}));
    for (const std::string& source : {form, manual}) {
        SCOPED_TRACE(source);
        ASSERT_EQ(writeOutside(source, out, "Web"), "");
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check-linearization " + out, &log), 0) << log;
        EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    }
}

// A five-page manual with outlines (one item closed, one without a destination) whose items, links
// and GoTo actions go by named destinations of the Names tree and of the catalog's Dests, and a one-
// widget form, linearised under several presets, whole and as subsets whose outline targets are not
// all written: qpdf's hint checks pass (the outline hint table counts what is written).
TEST(EndToEndPdfOutputOutside, LinearisedManualsWithNamedDestinationsPassTheHintChecks) {
    std::vector<std::pair<std::string, std::string>> pages(5, {"", "0 0 1 rg 10 10 100 100 re f"});
    pages[0].first = "/Annots [50 0 R 51 0 R 52 0 R 60 0 R]";
    // Pages are objects 10, 12, 14, 16 and 18.
    const std::string manual = pagesFile(
        pages, "/Outlines 30 0 R /Names << /Dests 40 0 R >> /Dests 41 0 R /AcroForm << /Fields [60 0 R] >>",
        {{30, "<< /Type /Outlines /First 31 0 R /Last 35 0 R /Count 4 >>"},
         {31, "<< /Title (One) /Parent 30 0 R /Next 34 0 R /First 32 0 R /Last 33 0 R /Count -2 /Dest (one) >>"},
         {32, "<< /Title (Two) /Parent 31 0 R /Next 33 0 R /Dest [12 0 R /Fit] >>"},
         {33, "<< /Title (Five) /Parent 31 0 R /Prev 32 0 R /Dest (five) >>"},
         {34, "<< /Title (Four) /Parent 30 0 R /Prev 31 0 R /Next 35 0 R /A << /S /GoTo /D (four) >> >>"},
         {35, "<< /Title (Three) /Parent 30 0 R /Prev 34 0 R /Dest /three /First 36 0 R /Last 36 0 R /Count 1 >>"},
         {36, "<< /Title (Nowhere) /Parent 35 0 R >>"},
         {40, "<< /Names [(five) [18 0 R /Fit] (four) [16 0 R /XYZ 0 200 0] (one) [10 0 R /Fit]] >>"},
         {41, "<< /three [14 0 R /FitH 100] >>"},
         {50, "<< /Type /Annot /Subtype /Link /Rect [10 10 50 50] /Border [0 0 0] /Dest (five) >>"},
         {51, "<< /Type /Annot /Subtype /Link /Rect [60 10 100 50] /Border [0 0 0] /Dest /three >>"},
         {52, "<< /Type /Annot /Subtype /Link /Rect [110 10 150 50] /Border [0 0 0] /A << /S /GoTo /D (four) >> >>"},
         {60, "<< /Type /Annot /Subtype /Widget /FT /Btn /Ff 65536 /T (b) /F 4 /Rect [200 100 260 140] "
              "/AP << /N 61 0 R >> /P 10 0 R >>"},
         {61, "<< /Type /XObject /Subtype /Form /BBox [0 0 60 40] /Resources << >> /Length 23 >>\nstream\n"
              "0 0 1 rg 0 0 60 40 re f\nendstream"}});
    fx::TempDir dir;
    const std::string source = dir.file("manual.pdf"), out = dir.file("out.pdf");
    fx::writeFile(source, manual);
    std::string log;
    ASSERT_EQ(fx::run("qpdf --check " + source, &log), 0) << log;
    struct Case {
        const char* preset;
        uint32_t pages;
    } cases[] = {{"Web", 5}, {"PDF/A-2b", 5}, {"PDF/X-4", 5}, {"Web", 3}, {"Web", 1}, {"PDF/A-2b", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.preset) + " " + std::to_string(c.pages));
        ASSERT_EQ(writeFirstPages(source, out, c.pages, c.preset, {{"linearize", "true"}}), "");
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        EXPECT_EQ(fx::run("qpdf --check-linearization " + out, &log), 0) << log;
        EXPECT_NE(log.find("no linearization errors"), std::string::npos) << log;
        EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    }
}

// A twelve-page manual opened on its outlines (/PageMode /UseOutlines),
// whose first page is a table of contents of 72 links and two images, and
// whose two-level outline of 72 items goes by named destinations into pages
// 6 to 12. Written as its first 5 pages with the Web preset, the outline
// stays whole (its names still resolve), and lies with the first page: the
// outline hint table counted the first page's objects numbered between its
// object streams ("incorrect object count in outline hint table").
std::string twelvePageManual() {
    pdftest::PdfBuilder b;
    std::string kids, annots, names, toc = "BT /F1 10 Tf 20 280 Td (Contents) Tj ET "
                                           "q 40 0 0 40 240 240 cm /Im1 Do Q q 40 0 0 40 240 180 cm /Im2 Do Q\n";
    for (int i = 0; i < 12; ++i) kids += std::to_string(10 + 2 * i) + " 0 R ";
    // Chapter c (items 101, 107, ...) and its five sections go to page 6 + (c - 1) * 7 / 12.
    struct Item {
        int number, page;
        std::string title, dest;
    };
    std::vector<std::vector<Item>> chapters;
    int n = 101;
    for (int c = 1; c <= 12; ++c) {
        const int page = 6 + (c - 1) * 7 / 12;
        std::vector<Item> items{{n++, page, "Chapter " + std::to_string(c), "chapter." + std::to_string(c)}};
        for (int k = 1; k <= 5; ++k)
            items.push_back({n++, page, "Section " + std::to_string(c) + "." + std::to_string(k),
                             "section." + std::to_string(c) + "." + std::to_string(k)});
        chapters.push_back(items);
    }
    int link = 400;
    double y = 270;
    std::vector<std::pair<std::string, int>> dests;
    for (const auto& items : chapters)
        for (const Item& item : items) {
            b.object(link, "<< /Type /Annot /Subtype /Link /Border [0 0 0] /Rect [20 " + std::to_string(y) + " 200 " +
                               std::to_string(y + 3) + "] /A << /S /GoTo /D (" + item.dest + ") >> >>");
            annots += std::to_string(link++) + " 0 R ";
            y -= 3.5;
            dests.push_back({item.dest, item.page});
        }
    std::sort(dests.begin(), dests.end());
    for (const auto& [dest, page] : dests)
        names += "(" + dest + ") [" + std::to_string(10 + 2 * (page - 1)) + " 0 R /XYZ 0 300 0] ";
    b.object(1, "<< /Type /Catalog /Pages 2 0 R /Outlines 100 0 R /PageMode /UseOutlines /Names << /Dests 90 0 R >> >>");
    b.object(2, "<< /Type /Pages /Kids [" + kids + "] /Count 12 >>");
    b.object(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    std::string rgb, gray;
    for (int i = 0; i < 192; ++i) rgb += char(i);
    for (int i = 0; i < 64; ++i) gray += char(i * 4);
    b.stream(5, "/Type /XObject /Subtype /Image /Width 8 /Height 8 /BitsPerComponent 8 /ColorSpace /DeviceRGB", rgb);
    b.stream(6, "/Type /XObject /Subtype /Image /Width 8 /Height 8 /BitsPerComponent 8 /ColorSpace /DeviceGray", gray);
    for (int i = 0; i < 12; ++i) {
        const int p = 10 + 2 * i;
        b.object(p, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents " + std::to_string(p + 1) +
                        " 0 R /Resources << /Font << /F1 3 0 R >>" +
                        (i == 0 ? " /XObject << /Im1 5 0 R /Im2 6 0 R >> >> /Annots [" + annots + "]" : " >>") + " >>");
        b.stream(p + 1, "", i == 0 ? toc : "BT /F1 24 Tf 50 150 Td (Page " + std::to_string(i + 1) + ") Tj ET");
    }
    b.object(90, "<< /Names [" + names + "] >>");
    b.object(100, "<< /Type /Outlines /First 101 0 R /Last " + std::to_string(chapters.back()[0].number) + " 0 R /Count 12 >>");
    for (size_t c = 0; c < chapters.size(); ++c) {
        const auto& items = chapters[c];
        std::string d = "<< /Title (" + items[0].title + ") /Parent 100 0 R /A << /S /GoTo /D (" + items[0].dest +
                        ") >> /First " + std::to_string(items[1].number) + " 0 R /Last " +
                        std::to_string(items.back().number) + " 0 R /Count -5";
        if (c > 0) d += " /Prev " + std::to_string(chapters[c - 1][0].number) + " 0 R";
        if (c + 1 < chapters.size()) d += " /Next " + std::to_string(chapters[c + 1][0].number) + " 0 R";
        b.object(items[0].number, d + " >>");
        for (size_t k = 1; k < items.size(); ++k) {
            std::string e = "<< /Title (" + items[k].title + ") /Parent " + std::to_string(items[0].number) +
                            " 0 R /A << /S /GoTo /D (" + items[k].dest + ") >>";
            if (k > 1) e += " /Prev " + std::to_string(items[k - 1].number) + " 0 R";
            if (k + 1 < items.size()) e += " /Next " + std::to_string(items[k + 1].number) + " 0 R";
            b.object(items[k].number, e + " >>");
        }
    }
    b.trailer = "/Root 1 0 R";
    return b.build();
}

// Five pages whose resources name optional-content groups that the
// catalog's /OCProperties lists too (as the suite's shading page's do):
// such a group is no page's own object, and the page offset hint table
// counted it as the page's ("object count mismatch for page 2: hint table
// = 6; computed = 5"). Then the manual above, and the suite's shading page
// itself, each written as 5 pages with the Web preset: qpdf finds no
// linearisation error nor warning.
TEST(EndToEndPdfOutputOutside, LinearisedOutlinesAndOptionalContentPassTheHintChecks) {
    pdftest::PdfBuilder b;
    std::string kids, ocgs;
    for (int i = 0; i < 5; ++i) {
        const int page = 10 + 2 * i;
        kids += std::to_string(page) + " 0 R ";
        std::string properties;
        for (int k = 0; k < 3; ++k) {
            const int n = 60 + 3 * i + k;
            b.object(n, "<< /Type /OCG /Name (step " + std::to_string(3 * i + k) + ") >>");
            properties += "/oc" + std::to_string(k) + " " + std::to_string(n) + " 0 R ";
            ocgs += std::to_string(n) + " 0 R ";
        }
        b.object(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] /Contents " + std::to_string(page + 1) +
                           " 0 R /Resources << /Properties << " + properties + ">> >> >>");
        b.stream(page + 1, "", "/OC /oc0 BDC 0 0 1 rg 10 10 100 100 re f EMC /OC /oc1 BDC 1 0 0 rg 50 50 100 100 re f EMC "
                               "/OC /oc2 BDC 0 1 0 rg 90 90 100 100 re f EMC");
    }
    b.object(1, "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [" + ocgs + "] /D << /Order [" + ocgs +
                    "] /ON [" + ocgs + "] >> >> >>");
    b.object(2, "<< /Type /Pages /Kids [" + kids + "] /Count 5 >>");
    b.trailer = "/Root 1 0 R";
    const std::string layered = b.build();
    fx::TempDir dir;
    const std::string source = dir.file("layered.pdf"), manual = dir.file("manual.pdf"), out = dir.file("out.pdf");
    fx::writeFile(source, layered);
    fx::writeFile(manual, twelvePageManual());
    std::string log;
    for (const std::string& file : {source, manual}) ASSERT_EQ(fx::run("qpdf --check " + file, &log), 0) << log;
    for (const std::string& file : {source, manual, std::string(ORVO_TESTFILES_DIR) + "/pdf-suite/shading-type4-function.pdf"}) {
        SCOPED_TRACE(file);
        ASSERT_EQ(writeFirstPages(file, out, 5, "Web"), "");
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        EXPECT_EQ(fx::run("qpdf --check-linearization " + out, &log), 0) << log;
        EXPECT_NE(log.find("no linearization errors"), std::string::npos) << log;
        EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    }
    // The outline is written whole: its names still resolve into the pages written.
    ASSERT_EQ(writeFirstPages(manual, out, 5, "Web"), "");
    ASSERT_EQ(fx::run("qpdf --json --json-key=outlines " + out, &log), 0) << log;
    EXPECT_EQ(matches(log, "\"title\": \"Section"), 60u);
}

// The mean HSV saturation (0 to 1) of the page gs draws of a PDF at 30 dpi; -1 when it cannot.
double meanSaturation(const std::string& pdf, const std::string& ppm) {
    if (fx::run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r30 -dFirstPage=1 -dLastPage=1 -o " + ppm + " " + pdf) != 0)
        return -1;
    const CPage page = ppmPage(fx::readFile(ppm));
    if (page.rgb.empty()) return -1;
    double sum = 0;
    for (size_t i = 0; i + 2 < page.rgb.size(); i += 3) {
        const int hi = std::max({page.rgb[i], page.rgb[i + 1], page.rgb[i + 2]});
        const int lo = std::min({page.rgb[i], page.rgb[i + 1], page.rgb[i + 2]});
        sum += hi ? double(hi - lo) / hi : 0.0;
    }
    return sum / double(page.rgb.size() / 3);
}

// A page made as XeTeX and pgf make one: an ICC-based RGB JPEG photograph
// of natural colours, a caption band across it and a shape at /ca 0.5, and
// a frame stroked at /CA 0. PDF/X-1a flattens what lies under the
// translucent marks into a CMYK raster over the photograph; the engine
// turned the photograph's rows into CMYK by the plain formulas while flat
// colours went through the profiles, and the page came out grey. Its
// saturation (gs at 30 dpi) is within 10% of the PDF/X-4 page's, which
// keeps the photograph in RGB, and the flattened photograph within a few
// levels of the one PDF/X-1a converts without flattening.
TEST(EndToEndPdfOutputOutside, AFlattenedPhotographKeepsItsColoursUnderPdfX1a) {
    const std::string icc = fx::readFile("/usr/share/color/icc/sRGB.icc");
    ASSERT_FALSE(icc.empty()) << "icc-profiles-free (scripts/install-deps.sh) gives the profile";
    fx::TempDir dir;
    std::string log;
    // Hue across, saturation 0.35 to 0.65 and value 0.9 to 0.45 down.
    const uint32_t w = 240, h = 160;
    std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const double hue = 6.0 * x / w, sat = 0.35 + 0.3 * y / h, val = 0.9 - 0.45 * y / h;
            const int i = int(hue) % 6;
            const double f = hue - std::floor(hue), p = val * (1 - sat), q = val * (1 - sat * f), t = val * (1 - sat * (1 - f));
            const double rgb[6][3] = {{val, t, p}, {q, val, p}, {p, val, t}, {p, q, val}, {t, p, val}, {val, p, q}};
            for (int k = 0; k < 3; ++k) ppm += char(int(rgb[i][k] * 255 + 0.5));
        }
    fx::writeFile(dir.file("photo.ppm"), ppm);
    ASSERT_EQ(fx::run("convert " + dir.file("photo.ppm") + " -quality 92 " + dir.file("photo.jpg"), &log), 0) << log;
    const std::string jpeg = fx::readFile(dir.file("photo.jpg"));
    ASSERT_FALSE(jpeg.empty());
    const auto page = [&](const std::string& marks) {
        pdftest::PdfBuilder b;
        b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents 4 0 R /Resources << "
                    "/XObject << /Im0 5 0 R >> /ExtGState << /G0 7 0 R /G1 8 0 R /G2 9 0 R >> >> >>");
        b.stream(4, "", "q 300 0 0 200 50 50 cm /Im0 Do Q " + marks);
        b.stream(5, "/Type /XObject /Subtype /Image /Width 240 /Height 160 /BitsPerComponent 8 "
                    "/ColorSpace [/ICCBased 6 0 R] /Filter /DCTDecode",
                 jpeg);
        b.stream(6, "/N 3", icc);
        b.object(7, "<< /Type /ExtGState /ca 0.5 >>");
        b.object(8, "<< /Type /ExtGState /CA 0 >>");
        b.object(9, "<< /Type /ExtGState /ca 0.01 >>");
        b.trailer = "/Root 1 0 R";
        return b.build();
    };
    const std::string source = dir.file("photo.pdf"), plain = dir.file("plain.pdf"), veiled = dir.file("veiled.pdf");
    fx::writeFile(source, page("q /G0 gs 1 1 0.9 rg 50 60 300 60 re f 0 0 1 rg 220 30 120 80 re f Q "
                               "q /G1 gs 4 w 1 0 0 RG 40 40 320 220 re S Q"));
    fx::writeFile(plain, page(""));
    // A white veil at 1% over the whole photograph: all of it flattened, nearly as it was.
    fx::writeFile(veiled, page("q /G2 gs 1 1 1 rg 50 50 300 200 re f Q"));
    std::map<std::string, double> saturation;
    for (const auto& [file, preset] : {std::pair{source, "PDF/X-1a"}, std::pair{source, "PDF/X-4"},
                                       std::pair{plain, "PDF/X-1a"}, std::pair{veiled, "PDF/X-1a"}}) {
        SCOPED_TRACE(file + " " + preset);
        const std::string out = file.substr(0, file.size() - 4) + (preset[6] == '1' ? "-x1a.pdf" : "-x4.pdf");
        ASSERT_EQ(writeOutside(file, out, preset), "");
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        saturation[out] = meanSaturation(out, dir.file("page.ppm"));
        ASSERT_GT(saturation[out], 0) << "gs (scripts/install-deps.sh) draws " << out;
    }
    const double x1a = saturation[dir.file("photo-x1a.pdf")], x4 = saturation[dir.file("photo-x4.pdf")];
    std::printf("mean saturation at 30 dpi: source %.3f, PDF/X-1a %.3f, PDF/X-4 %.3f\n",
                meanSaturation(source, dir.file("page.ppm")), x1a, x4);
    EXPECT_GT(x1a, 0.9 * x4);
    // The photograph flattened under the veil and the photograph converted alone agree.
    ASSERT_EQ(fx::run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r72 -o " + dir.file("a.ppm") + " " +
                          dir.file("veiled-x1a.pdf") + " && gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r72 -o " +
                          dir.file("b.ppm") + " " + dir.file("plain-x1a.pdf"),
                      &log),
              0)
        << log;
    const CPage flattened = ppmPage(fx::readFile(dir.file("a.ppm"))), alone = ppmPage(fx::readFile(dir.file("b.ppm")));
    ASSERT_EQ(flattened.width, alone.width);
    ASSERT_EQ(flattened.height, alone.height);
    // The photograph's inside (rows 60 to 240 from the top, columns 60 to 340).
    double difference = 0;
    size_t count = 0;
    for (uint32_t y = 60; y < 240; ++y)
        for (uint32_t x = 60; x < 340; ++x)
            for (int k = 0; k < 3; ++k, ++count) {
                const size_t at = (size_t(y) * flattened.width + x) * 3 + size_t(k);
                difference += std::abs(int(flattened.rgb[at]) - int(alone.rgb[at]));
            }
    std::printf("flattened against converted alone: %.2f levels on average\n", difference / double(count));
    EXPECT_LT(difference / double(count), 4.0);
}

// A form of a hidden button (F 2, which the PDF/A page preparation removes)
// and a printed one under PDF/A-2b and PDF/X-1a: the field tree keeps only
// the widgets a written page lists (under PDF/X-1a none, both lying on the
// trim box), never one written apart from every page.
TEST(EndToEndPdfOutputOutside, FormsKeepOnlyTheWidgetsOfWrittenPages) {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R 5 0 R] >> >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 6 0 R /Resources << >> "
                "/Annots [4 0 R 5 0 R] >>");
    b.object(4, "<< /Type /Annot /Subtype /Widget /FT /Btn /Ff 65536 /T (hidden) /F 2 /Rect [20 20 80 60] "
                "/AP << /N 7 0 R >> /P 3 0 R >>");
    b.object(5, "<< /Type /Annot /Subtype /Widget /FT /Btn /Ff 65536 /T (shown) /F 4 /Rect [120 20 180 60] "
                "/AP << /N 7 0 R >> /P 3 0 R >>");
    b.stream(6, "", "0 1 0 rg 10 100 50 50 re f");
    b.stream(7, "/Type /XObject /Subtype /Form /BBox [0 0 60 40] /Resources << >>", "0 0 1 rg 0 0 60 40 re f");
    b.trailer = "/Root 1 0 R";
    fx::TempDir dir;
    const std::string source = dir.file("form.pdf"), out = dir.file("out.pdf");
    fx::writeFile(source, b.build());
    for (const auto& [preset, widgets] : {std::pair{"PDF/A-2b", 1u}, std::pair{"PDF/X-1a", 0u}}) {
        SCOPED_TRACE(preset);
        ASSERT_EQ(writeOutside(source, out, preset), "");
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        const std::string plain = decodedOnce(out, dir.file("plain.pdf"));
        EXPECT_EQ(matches(plain, "/Subtype /Widget"), widgets) << plain;
        EXPECT_EQ(matches(plain, "/T \\(hidden\\)"), 0u);
        std::smatch fields;
        ASSERT_TRUE(std::regex_search(plain, fields, std::regex("/Fields \\[([^\\]]*)\\]")));
        EXPECT_EQ(size_t(std::count(fields[1].first, fields[1].second, 'R')), widgets);
    }
}

// The bodies of the objects of a file in QDF form whose text holds the pattern.
std::vector<std::string> objectsWith(const std::string& plain, const std::string& pattern) {
    std::vector<std::string> out;
    const std::regex want(pattern);
    for (size_t at = plain.find(" 0 obj\n"); at != std::string::npos; at = plain.find(" 0 obj\n", at)) {
        const size_t start = at + 7, end = plain.find("\nendobj", start);
        if (end == std::string::npos) break;
        const std::string body = plain.substr(start, end - start);
        if (std::regex_search(body, want)) out.push_back(body);
        at = end;
    }
    return out;
}

// A form of widgets lying off the trim box (so PDF/X keeps them): one not printed (F 0), a text field
// without an appearance, a printed button and a hidden one; its default resources hold an unembedded
// Helvetica and a Type 3 font. Under PDF/A-2b and PDF/A-1b every widget written is printed and has a
// normal appearance (the form's widgets escaped the page preparation), the hidden one goes; under
// PDF/A and PDF/X-1a the DR keeps only the font that carries its program, the defaults keep both.
TEST(EndToEndPdfOutputOutside, FormWidgetsArePrintedAndTheFormFontsEmbedded) {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R 5 0 R 6 0 R 11 0 R] "
                "/DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv 8 0 R /Glyphs 9 0 R >> >> >> >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /TrimBox [0 0 300 150] /Contents 10 0 R "
                "/Resources << >> /Annots [4 0 R 5 0 R 6 0 R 11 0 R] >>");
    b.object(4, "<< /Type /Annot /Subtype /Widget /FT /Btn /Ff 65536 /T (unprinted) /F 0 /Rect [20 200 80 240] "
                "/AP << /N 7 0 R >> /P 3 0 R >>");
    b.object(5, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (bare) /F 4 /Rect [100 200 160 240] "
                "/DA (/Helv 12 Tf 0 g) /V (x) /P 3 0 R >>");
    b.object(6, "<< /Type /Annot /Subtype /Widget /FT /Btn /Ff 65536 /T (printed) /F 4 /Rect [180 200 240 240] "
                "/AP << /N 7 0 R >> /P 3 0 R >>");
    b.object(11, "<< /Type /Annot /Subtype /Widget /FT /Btn /Ff 65536 /T (hidden) /F 6 /Rect [250 200 290 240] "
                 "/AP << /N 7 0 R >> /P 3 0 R >>");
    b.stream(7, "/Type /XObject /Subtype /Form /BBox [0 0 60 40] /Resources << >>", "0 0 1 rg 0 0 60 40 re f");
    b.object(8, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    b.object(9, "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1 1] /FontMatrix [1 0 0 1 0 0] /CharProcs << >> "
                "/Encoding << /Differences [] >> /FirstChar 0 /LastChar 0 /Widths [0] /Resources << >> >>");
    b.stream(10, "", "0 1 0 rg 10 10 50 50 re f");
    b.trailer = "/Root 1 0 R";
    fx::TempDir dir;
    const std::string source = dir.file("form.pdf"), out = dir.file("out.pdf");
    fx::writeFile(source, b.build());
    // PDF/X keeps widgets off the trim box as they are (hidden ones too): their number is not checked.
    struct Case {
        const char* preset;
        bool printed;  // every widget printed, with a normal appearance; the hidden one gone
    } cases[] = {{"PDF/A-2b", true}, {"PDF/A-1b", true}, {"PDF/X-1a", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset);
        ASSERT_EQ(writeOutside(source, out, c.preset), "");
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        const std::string plain = decodedOnce(out, dir.file("plain.pdf"));
        const std::vector<std::string> widgets = objectsWith(plain, "/Subtype /Widget");
        if (c.printed) {
            EXPECT_EQ(widgets.size(), 3u);
        }
        for (const std::string& widget : widgets) {
            if (!c.printed) continue;
            std::smatch flags;
            ASSERT_TRUE(std::regex_search(widget, flags, std::regex("/F (\\d+)"))) << widget;
            EXPECT_EQ(std::stoi(flags[1]) & 4, 4) << widget;
            EXPECT_TRUE(std::regex_search(widget, std::regex("/AP <<\\s*/N \\d+ 0 R"))) << widget;
        }
        EXPECT_EQ(plain.find("/BaseFont /Helvetica") == std::string::npos, *c.preset != 0) << plain;
        EXPECT_NE(plain.find("/Subtype /Type3"), std::string::npos);
    }
}

// A text/plain file attached by a FileAttachment annotation (and one in the
// EmbeddedFiles tree): PDF/A-2b, which keeps no embedded files, writes
// neither; PDF/A-3b, which keeps them, writes both.
TEST(EndToEndPdfOutputOutside, AttachmentsGoUnderPdfA2bAndStayUnderPdfA3b) {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles << /Names [(note.txt) 5 0 R] >> >> >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R /Resources << >> "
                "/Annots [7 0 R] >>");
    b.stream(4, "", "0 0 1 rg 10 10 100 100 re f");
    b.object(5, "<< /Type /Filespec /F (note.txt) /UF (note.txt) /EF << /F 6 0 R >> >>");
    b.stream(6, "/Type /EmbeddedFile /Subtype /text#2Fplain", "in the tree");
    b.object(7, "<< /Type /Annot /Subtype /FileAttachment /Rect [200 200 220 220] /FS 8 0 R /F 4 /Contents (a) >>");
    b.object(8, "<< /Type /Filespec /F (b.txt) /UF (b.txt) /EF << /F 9 0 R >> >>");
    b.stream(9, "/Type /EmbeddedFile /Subtype /text#2Fplain", "on the page");
    b.trailer = "/Root 1 0 R";
    fx::TempDir dir;
    const std::string source = dir.file("attach.pdf"), out = dir.file("out.pdf");
    fx::writeFile(source, b.build());
    for (const auto& [preset, kept] : {std::pair{"PDF/A-2b", false}, std::pair{"PDF/A-3b", true}}) {
        SCOPED_TRACE(preset);
        ASSERT_EQ(writeOutside(source, out, preset), "");
        const std::string plain = decodedOnce(out, dir.file("plain.pdf"));
        ASSERT_FALSE(plain.empty());
        EXPECT_EQ(plain.find("on the page") != std::string::npos, kept);
        EXPECT_EQ(plain.find("in the tree") != std::string::npos, kept);
    }
}

// A form whose default resources hold a translucent graphics state (CA and
// ca 0.5, a Multiply blend): PDF/A-1b and PDF/X-1a, which carry no
// transparency, write it opaque; the defaults keep it.
TEST(EndToEndPdfOutputOutside, FormResourcesLoseTheirTransparencyUnderPdfA1bAndPdfX1a) {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [] /DR << /ExtGState << /Half 5 0 R >> >> >> >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R /Resources << >> >>");
    b.stream(4, "", "0 0 1 rg 10 10 100 100 re f");
    b.object(5, "<< /Type /ExtGState /CA 0.5 /ca 0.5 /BM /Multiply >>");
    b.trailer = "/Root 1 0 R";
    fx::TempDir dir;
    const std::string source = dir.file("dr.pdf"), out = dir.file("out.pdf");
    fx::writeFile(source, b.build());
    for (const auto& [preset, opaque] : {std::pair{"PDF/A-1b", true}, std::pair{"PDF/X-1a", true}, std::pair{"", false}}) {
        SCOPED_TRACE(preset);
        ASSERT_EQ(writeOutside(source, out, preset), "");
        const std::string plain = decodedOnce(out, dir.file("plain.pdf"));
        ASSERT_NE(plain.find("/ExtGState"), std::string::npos);
        EXPECT_EQ(matches(plain, "/CA 0?\\.5"), opaque ? 0u : 1u);
        EXPECT_EQ(matches(plain, "/BM /Multiply"), opaque ? 0u : 1u);
    }
}

// A pdfTeX page of four squares with blurred drop shadows (TikZ
// shadows.blur: each shadow a luminosity soft mask of nested round-joined
// strokes of one rectangle, narrower and lighter in turn), flattened under
// PDF/X-1a and PDF/A-1b and read by pdftoppm at 100 dpi. Each square's
// inside is even within 2 levels; the shadow strips beside and below it
// are even along their length within 2 levels (no band or seam), and fade
// from the square outwards in many steps (each stroke once took the pen of
// the first: the display list repeats a mark's path, whose stroke shape was
// kept on it, and the shadow came out as one flat band); under PDF/A-1b the
// fade is the source's within 6 levels.
TEST(EndToEndPdfOutputOutside, BlurredShadowsFlattenEvenAndSmoothUnderPdfX1aAndPdfA1b) {
    fx::TempDir dir;
    fx::writeFile(dir.file("shadows.tex"),
                  "\\documentclass{article}\n"
                  "\\usepackage[paperwidth=6in,paperheight=6in,margin=0.2in]{geometry}\n"
                  "\\usepackage{tikz}\n\\usetikzlibrary{shadows.blur}\n\\pagestyle{empty}\n"
                  "\\begin{document}\n\\noindent\\begin{tikzpicture}\n"
                  "\\foreach \\x/\\y/\\c in {0/0/red!60, 7/0/green!60, 0/-7/blue!50, 7/-7/orange!70}\n"
                  "  \\node[draw, fill=\\c, minimum size=5.5cm, blur shadow={shadow blur steps=10, "
                  "shadow xshift=4mm, shadow yshift=-4mm, shadow blur radius=3mm}] at (\\x,\\y) {};\n"
                  "\\end{tikzpicture}\n\\end{document}\n");
    std::string log;
    ASSERT_EQ(fx::run("cd " + dir.path() + " && pdflatex -interaction=nonstopmode -halt-on-error shadows.tex", &log), 0)
        << log << " (pdflatex and TikZ come with scripts/install-deps.sh)";
    const auto render = [&](const std::string& pdf) {
        if (fx::run("pdftoppm -r 100 -singlefile " + pdf + " " + dir.file("page"), &log) != 0) return CPage{};
        return ppmPage(fx::readFile(dir.file("page.ppm")));
    };
    const std::string source = dir.file("shadows.pdf"), out = dir.file("out.pdf");
    const CPage original = render(source);
    ASSERT_FALSE(original.rgb.empty());
    const auto at = [](const CPage& p, uint32_t x, uint32_t y, int k) {
        return int(p.rgb[(size_t(y) * p.width + x) * 3 + size_t(k)]);
    };
    // The fade across a strip: the mean of each column (or row) over the
    // strip's middle, and how far the samples along it stray.
    struct Strip {
        std::vector<double> fade;
        int stray = 0;
    };
    const auto strip = [&](const CPage& p, uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1, bool across) {
        Strip s;
        for (uint32_t a = a0; a < a1; ++a) {
            double sum = 0;
            for (int k = 0; k < 3; ++k) {
                int lo = 255, hi = 0;
                for (uint32_t b = b0; b < b1; ++b) {
                    const int v = across ? at(p, a, b, k) : at(p, b, a, k);
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                    sum += v;
                }
                s.stray = std::max(s.stray, hi - lo);
            }
            s.fade.push_back(sum / (3.0 * (b1 - b0)));
        }
        return s;
    };
    for (const char* preset : {"PDF/X-1a", "PDF/A-1b"}) {
        SCOPED_TRACE(preset);
        ASSERT_EQ(writeOutside(source, out, preset), "");
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        const CPage page = render(out);
        ASSERT_EQ(page.width, original.width);
        ASSERT_EQ(page.height, original.height);
        for (const auto& colour : {std::array<int, 3>{255, 102, 102}, std::array<int, 3>{102, 255, 102},
                                   std::array<int, 3>{128, 128, 255}, std::array<int, 3>{255, 166, 76}}) {
            SCOPED_TRACE(std::to_string(colour[0]) + " " + std::to_string(colour[1]) + " " + std::to_string(colour[2]));
            // The square: the pixels of its colour in the source.
            uint32_t x0 = page.width, x1 = 0, y0 = page.height, y1 = 0;
            for (uint32_t y = 0; y < original.height; ++y)
                for (uint32_t x = 0; x < original.width; ++x)
                    if (at(original, x, y, 0) == colour[0] && at(original, x, y, 1) == colour[1] &&
                        at(original, x, y, 2) == colour[2]) {
                        x0 = std::min(x0, x);
                        x1 = std::max(x1, x);
                        y0 = std::min(y0, y);
                        y1 = std::max(y1, y);
                    }
            ASSERT_GT(x1, x0 + 100);
            ASSERT_GT(y1, y0 + 100);
            ASSERT_LT(x1 + 26, page.width);
            ASSERT_LT(y1 + 26, page.height);
            const Strip inside = strip(page, x0 + 3, x1 - 2, y0 + 3, y1 - 2, true);
            int flat = 0;
            for (const double v : inside.fade) flat = std::max(flat, int(std::lround(std::fabs(v - inside.fade[0]))));
            EXPECT_LE(inside.stray, 2) << "the square's inside";
            EXPECT_LE(flat, 2) << "the square's inside";
            const uint32_t ym0 = y0 + (y1 - y0) / 4, ym1 = y1 - (y1 - y0) / 4;
            const uint32_t xm0 = x0 + (x1 - x0) / 4, xm1 = x1 - (x1 - x0) / 4;
            const Strip right = strip(page, x1 + 3, x1 + 26, ym0, ym1, true);
            const Strip below = strip(page, y1 + 3, y1 + 26, xm0, xm1, false);
            const Strip sourceRight = strip(original, x1 + 3, x1 + 26, ym0, ym1, true);
            for (const auto& [name, s] : {std::pair{"beside", right}, std::pair{"below", below}}) {
                SCOPED_TRACE(name);
                EXPECT_LE(s.stray, 2) << "a band along the shadow";
                std::vector<int> steps;
                for (size_t i = 0; i < s.fade.size(); ++i) {
                    if (i) {
                        EXPECT_GE(s.fade[i], s.fade[i - 1] - 2) << "the shadow fades outwards, column " << i;
                    }
                    steps.push_back(int(std::lround(s.fade[i] / 4)));
                }
                steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
                EXPECT_GE(steps.size(), 12u) << "the shadow fades in steps, not as one band";
            }
            if (std::string(preset) == "PDF/A-1b") {
                // A step's edge may fall a column over.
                const std::vector<double>& f = sourceRight.fade;
                for (size_t i = 0; i < right.fade.size(); ++i) {
                    const size_t a = i ? i - 1 : i, b = std::min(i + 1, f.size() - 1);
                    EXPECT_GE(right.fade[i], std::min({f[a], f[i], f[b]}) - 6) << "column " << i << " of the fade";
                    EXPECT_LE(right.fade[i], std::max({f[a], f[i], f[b]}) + 6) << "column " << i << " of the fade";
                }
            }
        }
    }
}

// A LibreOffice Writer form: 17 text fields whose appearances draw one form
// XObject under a transparency group (/K true), that form listed in the
// AcroForm's /DR /XObject as well, and one field whose appearance draws
// under /ca 0.5 a soft-masked image. PDF/A-1 and PDF/X-1a allow no
// transparency group nor soft mask: none is left anywhere in the file (the
// widgets kept the group under PDF/A-1b, the /DR entry under PDF/X-1a),
// the fields' values still read, and PDF/A-2b keeps the group.
TEST(EndToEndPdfOutputOutside, FormAppearancesLoseTheirTransparencyUnderPdfA1bAndPdfX1a) {
    pdftest::PdfBuilder b;
    std::string fields;
    for (int i = 0; i < 18; ++i) fields += std::to_string(20 + i) + " 0 R ";
    b.object(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [" + fields +
                    "] /DR << /Font << /F1 4 0 R >> /XObject << /Frm0 5 0 R >> >> /DA (/F1 0 Tf 0 g) >> >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 6 0 R "
                "/Resources << /Font << /F1 4 0 R >> >> /Annots [" + fields + "] >>");
    b.object(4, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    b.stream(5, "/Type /XObject /Subtype /Form /BBox [0 0 200 20] /Group << /S /Transparency /CS /DeviceRGB /K true >> "
                "/Resources << >>",
             "0.9 0.9 0.9 rg 0 0 200 20 re f 0.5 G 0.5 0.5 199 19 re S");
    b.stream(6, "", "BT /F1 12 Tf 40 800 Td (A form) Tj ET");
    for (int i = 0; i < 18; ++i) {
        const int y = 760 - i * 40, ap = 40 + i;
        b.object(20 + i, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (field" + std::to_string(i) + ") /F 4 /Rect [100 " +
                             std::to_string(y) + " 300 " + std::to_string(y + 20) + "] /P 3 0 R /DA (/F1 10 Tf 0 g) /V (value " +
                             std::to_string(i) + ") /AP << /N " + std::to_string(ap) + " 0 R >> >>");
        const bool translucent = i == 17;
        b.stream(ap, "/Type /XObject /Subtype /Form /BBox [0 0 200 20] /Resources << /XObject << /Frm0 5 0 R /Im 70 0 R >> "
                     "/Font << /F1 4 0 R >> /ExtGState << /Half 71 0 R >> >>",
                 std::string("/Tx BMC q /Frm0 Do Q ") + (translucent ? "q /Half gs 20 0 0 20 170 0 cm /Im Do Q " : "") +
                     "BT /F1 10 Tf 0 g 4 6 Td (value " + std::to_string(i) + ") Tj ET EMC");
    }
    b.stream(70, "/Type /XObject /Subtype /Image /Width 2 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceRGB /SMask 72 0 R",
             std::string("\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\x00", 12));
    b.object(71, "<< /Type /ExtGState /ca 0.5 /CA 0.5 /BM /Multiply >>");
    b.stream(72, "/Type /XObject /Subtype /Image /Width 2 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceGray",
             std::string("\x00\x80\xc0\xff", 4));
    b.trailer = "/Root 1 0 R";
    fx::TempDir dir;
    const std::string source = dir.file("form.pdf"), out = dir.file("out.pdf");
    fx::writeFile(source, b.build());
    std::string log;
    ASSERT_EQ(fx::run("qpdf --check " + source, &log), 0) << log;
    for (const auto& [preset, opaque] : {std::pair{"PDF/A-1b", true}, std::pair{"PDF/X-1a", true}, std::pair{"PDF/A-2b", false}}) {
        SCOPED_TRACE(preset);
        ASSERT_EQ(writeOutside(source, out, preset), "");
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        const std::string plain = decodedOnce(out, dir.file("plain.pdf"));
        ASSERT_FALSE(plain.empty());
        EXPECT_EQ(matches(plain, "/Group"), opaque ? 0u : 1u) << preset;
        if (!opaque) continue;
        EXPECT_EQ(matches(plain, "/SMask \\d+ 0 R"), 0u);
        EXPECT_EQ(matches(plain, "/ca 0?\\.5"), 0u);
        EXPECT_EQ(matches(plain, "/BM /Multiply"), 0u);
        // PDF/X-1a takes the widgets off the page (they lie on the trim box); PDF/A-1b keeps them drawn.
        if (std::string(preset) == "PDF/A-1b") {
            ASSERT_EQ(fx::run("pdftotext " + out + " -", &log), 0) << log;
            EXPECT_NE(log.find("value 16"), std::string::npos) << log;
        }
    }
}

// A page of 55 tiling patterns of small cells, some at an alpha inside the
// cell, over and under bands at an alpha and under a veil at 0.5, flattened
// under PDF 1.3 and PDF/A-1b: no transparency left, qpdf clean, and drawn by
// pdftoppm like its source (the two peers draw the source 24.5 dB apart;
// the written pages reach 26 and 27.5). Its time is pdfoutput_bench's
// TilingPatterns.
TEST(EndToEndPdfOutputOutside, TilingPatternPagesFlattenLikeTheirSource) {
    fx::TempDir dir;
    const std::string source = dir.file("patterns.pdf");
    fx::writeFile(source, pdftest::tilingPatternsPage());
    const CPage original = renderFirstPage(source, dir.file("source"));
    ASSERT_FALSE(original.rgb.empty());
    for (const char* preset : {"PDF1.3", "PDF/A-1b"}) {
        SCOPED_TRACE(preset);
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeOutside(source, out, preset), "");
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        const std::string plain = decodedOnce(out, dir.file("plain.pdf"));
        ASSERT_FALSE(plain.empty());
        EXPECT_EQ(matches(plain, "/(CA|ca) 0?\\.\\d"), 0u) << "an alpha left";
        EXPECT_EQ(matches(plain, "/SMask"), 0u);
        EXPECT_GT(psnrAgainst(renderFirstPage(out, dir.file("page")), original), 25);
    }
}

// Pattern cells of one paint in a row go into the flattening as one shape:
// what comes between them keeps its place. A page of blue cells, an opaque
// red square over them, green cells over part of the square, blue cells
// again over the square's right half, and a veil at 0.5 over the page
// (which makes the flattening presets render it all), drawn by pdftoppm:
// each cell's centre and each gap shows what was painted last there.
TEST(EndToEndPdfOutputOutside, PatternCellsFlattenInTheOrderTheyArePainted) {
    // Cells of 10 pt with a 6 pt square at their lower left, of the colour
    // the fill gives (as TikZ's patterns are).
    const std::string content = "0 0 6 6 re f";
    const std::string cells =
        "<< /Type /Pattern /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10 "
        "/Resources << >> /Length " +
        std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << "
                "/Pattern << /Cells 5 0 R >> /ColorSpace << /Cs [/Pattern /DeviceRGB] >> "
                "/ExtGState << /Veil 7 0 R >> >> >>");
    b.stream(4, "", "/Cs cs 0 0 1 /Cells scn 0 0 200 200 re f 1 0 0 rg 40 40 120 120 re f "
                    "/Cs cs 0 0.6 0 /Cells scn 60 60 40 80 re f 0 0 1 /Cells scn 120 40 40 120 re f "
                    "q /Veil gs 1 1 1 rg 0 0 200 200 re f Q");
    b.object(5, cells);
    b.object(7, "<< /Type /ExtGState /ca 0.5 >>");
    b.trailer = "/Root 1 0 R";
    fx::TempDir dir;
    const std::string source = dir.file("cells.pdf"), out = dir.file("out.pdf");
    fx::writeFile(source, b.build());
    // What each place shows (user space, y up): which of blue, red, green or the page's white, under the veil.
    const struct {
        double x, y;
        char colour;
    } places[] = {
        {13, 13, 'b'},   {18, 18, 'w'},   {33, 183, 'b'},  {48, 48, 'r'},  {53, 53, 'r'},  {63, 63, 'g'},
        {68, 68, 'r'},   {93, 133, 'g'},  {108, 148, 'r'}, {123, 43, 'b'}, {128, 48, 'r'}, {153, 153, 'b'},
        {168, 163, 'w'}, {173, 173, 'b'}, {113, 113, 'r'}, {83, 93, 'g'},
    };
    const auto shows = [](const CPage& p, double x, double y) {
        const size_t at = (size_t(200 - y) * p.width + size_t(x)) * 3;
        const int r = p.rgb[at], g = p.rgb[at + 1], bl = p.rgb[at + 2];
        if (r > 200 && g > 200 && bl > 200) return 'w';
        if (r > g + 60 && r > bl + 60) return 'r';
        if (g > r + 40 && g > bl + 20) return 'g';
        if (bl > r + 60 && bl > g + 20) return 'b';
        return '?';
    };
    const CPage original = renderFirstPage(source, dir.file("source"));
    ASSERT_EQ(original.width, 200u);
    for (const auto& p : places) EXPECT_EQ(shows(original, p.x, p.y), p.colour) << "the source at " << p.x << " " << p.y;
    for (const char* preset : {"PDF1.3", "PDF/A-1b", "PDF/X-1a"}) {
        SCOPED_TRACE(preset);
        ASSERT_EQ(writeOutside(source, out, preset), "");
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        const CPage page = renderFirstPage(out, dir.file("page"));
        ASSERT_EQ(page.width, 200u);
        for (const auto& p : places) EXPECT_EQ(shows(page, p.x, p.y), p.colour) << "at " << p.x << " " << p.y;
    }
}


// An 8 x 4 RGB image, red in columns 2 to 5 and blue elsewhere, whose colour
// key /Mask [0 0 0 0 255 255] masks the blue out, written by the PDF output
// with and without "dilatemaskedimages". With it, the masked-out pixels
// beside painted ones (columns 1 and 6) take the painted red and those
// without a painted neighbour the fill, white; without it every pixel keeps
// its colour. The mask is the same both ways.
TEST(EndToEndPdfOutputOutside, MaskedImagesAreDilatedOnlyWithTheOption) {
    fx::TempDir dir;
    const std::string source = dir.file("masked.pdf");
    std::string row;
    for (int x = 0; x < 8; ++x) row += x >= 2 && x <= 5 ? "ff0000" : "0000ff";
    {
        pdftest::PdfBuilder b;
        b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 120] /Contents 4 0 R "
                    "/Resources << /XObject << /Im 5 0 R >> >> >>");
        b.stream(4, "", "q 160 0 0 80 20 20 cm /Im Do Q");
        b.stream(5, "/Type /XObject /Subtype /Image /Width 8 /Height 4 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                    "/Mask [0 0 0 0 255 255] /Filter /ASCIIHexDecode",
                 row + row + row + row + ">");
        b.trailer = "/Root 1 0 R";
        fx::writeFile(source, b.build());
    }
    using Pixel = std::array<int, 3>;
    const Pixel red{255, 0, 0}, blue{0, 0, 255}, white{255, 255, 255};
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "dilated" : "not dilated");
        const std::string out = dir.file(on ? "on.pdf" : "off.pdf");
        ASSERT_EQ(writeOutside(source, out, "", {{"dilatemaskedimages", on ? "true" : "false"}}), "");
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        // The written image's colour samples as pdfimages decodes them.
        const std::string prefix = dir.file(on ? "on" : "off");
        ASSERT_EQ(fx::run("pdfimages -f 1 -l 1 " + out + " " + prefix, &log), 0)
            << log << " (poppler-utils come with scripts/install-deps.sh)";
        const CPage image = ppmPage(fx::readFile(prefix + "-000.ppm"));
        ASSERT_EQ(image.width, 8u);
        ASSERT_EQ(image.height, 4u);
        for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < 8; ++x) {
                SCOPED_TRACE(testing::Message() << "(" << x << ", " << y << ")");
                const uint8_t* p = image.rgb.data() + (size_t(y) * 8 + x) * 3;
                const Pixel got{p[0], p[1], p[2]};
                const bool painted = x >= 2 && x <= 5, beside = x == 1 || x == 6;
                EXPECT_EQ(got, painted ? red : !on ? blue : beside ? red : white);
            }
    }
}


// A page of blend modes as cairo writes it (python3-cairo, from
// scripts/install-deps.sh) converted to DeviceCMYK by the colour converter and
// written by the PDF output: the colours painted are CMYK, the page keeps
// blending in RGB, qpdf finds the file sound and gs draws it as it draws the
// source. (The presets do not take this road: PDF/X-4 keeps ICC-based RGB and
// PDF/X-1a flattens.)
TEST(EndToEndPdfOutputOutside, CairoBlendModesConvertedToCmykDrawAsTheSource) {
    fx::TempDir dir;
    const std::string source = dir.file("cairo-blend-modes.pdf");
    std::string log;
    ASSERT_EQ(fx::run("/usr/bin/python3 " ORVO_SOURCE_DIR "/tests/cairo_blendmodes.py " + source, &log), 0) << log;
    const std::string out = dir.file("cmyk.pdf");
    try {
        const Opened o = openForOutput(source, "", {});
        ASSERT_TRUE(o.assembly);
        KPL::shared_ptr<IColorConverterTransform> converter = IColorConverterTransform::create(o.root, nullptr);
        converter->setTargetColorSpace(KPL::IDOMColorSpaceDeviceCMYK::create(o.root.get()));
        KPL::shared_ptr<IDocument> document = o.assembly->getDocument(0);
        ASSERT_EQ(document->getNumPages(), 1u);
        converter->transformPage(document->getPage(0), true, false);
        EXPECT_TRUE(document->getPage(0)->isEdited());
        o.output->writeAssemblyToFile(o.assembly, std::string_view(out));
    } catch (const KPL::IKPLError& e) {
        FAIL() << errorText(e);
    }
    EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
    const std::string text = decodedOnce(out, dir.file("cmyk-qdf.pdf"));
    EXPECT_EQ(matches(text, "/CS /DeviceRGB"), 1u);
    EXPECT_EQ(matches(text, " rg\n"), 0u);
    EXPECT_GT(matches(text, " k\n"), 0u);
    const CPage before = ppmPage(orvotest::peerPage(source, 72, 0, true));
    ASSERT_FALSE(before.rgb.empty()) << "gs (scripts/install-deps.sh) drew nothing";
    const double psnr = psnrAgainst(ppmPage(orvotest::peerPage(out, 72, 0, true)), before);
    EXPECT_GE(psnr, 30.0);
    std::printf("  gs: %.2f dB of the source\n", psnr);
}

// A tagged page keeps the key of its parent-tree entry and the tree that
// holds it; a stale key on a page of an untagged file is dropped. qpdf reads
// every file written.
TEST(EndToEndPdfOutputOutside, TaggedPagesKeepTheirParentTreeKey) {
    struct Case {
        const char* what;
        bool tagged;
    } cases[] = {{"tagged", true}, {"stale key, no structure", false}};
    fx::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string source = dir.file("tagged.pdf");
        const std::vector<std::pair<int, std::string>> tree = {
            {5, "<< /Type /StructTreeRoot /K [6 0 R] /ParentTree << /Nums [0 [6 0 R]] >> /ParentTreeNextKey 1 >>"},
            {6, "<< /Type /StructElem /S /P /P 5 0 R /Pg 10 0 R /K 0 >>"}};
        fx::writeFile(source, pagesFile({{c.tagged ? "/StructParents 0" : "/StructParents 5",
                                          "/P << /MCID 0 >> BDC 0 0 1 rg 20 20 100 60 re f EMC"}},
                                        c.tagged ? "/MarkInfo << /Marked true >> /StructTreeRoot 5 0 R" : "",
                                        c.tagged ? tree : std::vector<std::pair<int, std::string>>{}));
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeOutside(source, out), "");
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        const std::string text = decodedOnce(out, dir.file("qdf.pdf"));
        ASSERT_FALSE(text.empty());
        std::smatch page, nums;
        const bool keyed = std::regex_search(text, page, std::regex("/Type /Page\\b[^>]*?/StructParents (\\d+)|"
                                                                    "/StructParents (\\d+)[^>]*?/Type /Page\\b"));
        if (!c.tagged) {
            EXPECT_FALSE(keyed) << text;
            continue;
        }
        ASSERT_TRUE(keyed) << text;
        const std::string key = page[1].matched ? page[1].str() : page[2].str();
        ASSERT_TRUE(std::regex_search(text, nums, std::regex("/Nums \\[\\s*(\\d+)"))) << text;
        EXPECT_EQ(nums[1].str(), key);
    }
}

// The bookmarks of a manual are written under every standard; PDF/A and
// PDF/X drop the Launch action of one of them and keep the item.
TEST(EndToEndPdfOutputOutside, OutlinesAreKeptUnderTheStandards) {
    std::vector<std::pair<std::string, std::string>> pages(5, {"", "0 0 1 rg 10 10 100 100 re f"});
    // Pages are objects 10, 12, 14, 16 and 18.
    const std::string manual = pagesFile(
        pages, "/Outlines 30 0 R",
        {{30, "<< /Type /Outlines /First 31 0 R /Last 35 0 R /Count 5 >>"},
         {31, "<< /Title (One) /Parent 30 0 R /Next 34 0 R /First 32 0 R /Last 33 0 R /Count 2 /Dest [10 0 R /Fit] >>"},
         {32, "<< /Title (Two) /Parent 31 0 R /Next 33 0 R /Dest [12 0 R /Fit] >>"},
         {33, "<< /Title (Five) /Parent 31 0 R /Prev 32 0 R /Dest [18 0 R /Fit] >>"},
         {34, "<< /Title (Four) /Parent 30 0 R /Prev 31 0 R /Next 35 0 R /A << /S /GoTo /D [16 0 R /Fit] >> >>"},
         {35, "<< /Title (Run) /Parent 30 0 R /Prev 34 0 R /A << /S /Launch /F (run.sh) >> >>"}});
    fx::TempDir dir;
    const std::string source = dir.file("manual.pdf"), out = dir.file("out.pdf");
    fx::writeFile(source, manual);
    std::string log;
    ASSERT_EQ(fx::run("qpdf --check " + source, &log), 0) << log;
    for (const char* preset : {"", "PDF/A-1b", "PDF/A-2b", "PDF/X-1a", "PDF/X-4"}) {
        SCOPED_TRACE(preset);
        ASSERT_EQ(writeOutside(source, out, preset), "");
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        log.clear();
        ASSERT_EQ(fx::run("qpdf --json --json-key=outlines " + out, &log), 0) << log;
        for (const char* title : {"One", "Two", "Five", "Four", "Run"})
            EXPECT_EQ(matches(log, std::string("\"title\": \"") + title + "\""), 1u) << title << "\n" << log;
        if (*preset) EXPECT_EQ(decodedOnce(out, dir.file("qdf.pdf")).find("/Launch"), std::string::npos);
    }
}

}  // namespace
}  // namespace TulnOrvo::e2e
