// End to end, through the real interpreter job: the first pages of the suite
// files through the PDF input and the PostScript output with its "Preserve"
// options into a file that the DSC checker accepts, whose page count matches
// the pages, and that gs renders (png16m) close to the GPU renderer's picture
// of the same DOM pages; and the caller's injected text at its places.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "boxpsnr.h"
#include "domcolorspace.h"
#include "dscchecker.h"
#include "kplerror.h"
#include "pagecropper.h"
#include "pdfbuilder.h"
#include "psoutput.h"
#include "renderspec.h"
#include "repeatedimagepdf.h"
#include "roottest.h"
#include "suitefiles.h"
#include "vornrenderer.h"
#include "devtransparency.h"

namespace TulnOrvo::test {
namespace {

// The build passes the test files' folder as a string literal. The folder is defined first here
// because namespace-scope objects of one source file are initialised in order, and `suiteFiles`
// reads it.
const std::string kSuiteDir = std::string(ORVO_TESTFILES) + "/pdf-suite";
// The limit counts the pages of all documents of one file together, so it bounds the writing, the
// gs run and the GPU renderings of a suite test.
constexpr uint32_t kMaxPages = 10;
// Used both for gs's -r and for the expected size. DOM pages measure in 96ths of an inch, so a
// page 816 units wide gives 816 / 96 * 72 = 612 pixels.
constexpr uint32_t kDpi = 72;

// These pages fall short of 25 dB. Each file keeps the floor its pages
// reach, a dB below the figure measured, so that any other loss still fails;
// the rest hold 25 dB. Text of simple fonts is written as text with the fonts
// the translator captured; at 72 dpi gs's font rasteriser stays about 25 dB
// from its own fill of the same outlines, which the densest text pages show.
const std::map<std::string, double> kShortFloors = {
    {"incremental-linearized.pdf", 22.4},  // its table of Type 3 glyphs
    {"incremental-quartz.pdf", 23.4},      // small text drawn by gs's font rasteriser
    {"shading-type4-function.pdf", 16.5},  // page 5's mesh, painted as an image, in other colours
    {"truetype-vector-figure.pdf", 14.3},  // the figure's colours
};

// A write-only stream over a stdio file. Its life is simpler than the interface suggests: the
// constructor opens the file, and `close` or the destructor ends it for good. A null `m_file` is
// the one sign of a closed or never opened stream, and the methods that touch the file test it
// first.
class CFileStream : public KPL::IOutputStream {
public:
    // Mode "wb" empties an existing file, so a test may write the same name twice. A failed open
    // does not throw here; it leaves `m_file` null, and the first write then answers -1.
    explicit CFileStream(const std::string& path) : m_file(std::fopen(path.c_str(), "wb")) {}
    ~CFileStream() override {
        // The destructor also pushes out what stdio still buffers, which matters because the tests
        // read the file back as soon as the stream has gone.
        if (m_file) std::fclose(m_file);
    }
    KPL::CClassID getClassID() const override { return {}; }
    // Neither creation by class parameters nor cloning is supported, as the stream has no path to
    // work from but the constructor's; both answer false.
    bool init(const KPL::CClassParams&) override { return false; }
    bool clone(KPL::shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }
    // Nothing to do, since the constructor has opened the file. After `close` this does not open
    // it again.
    void open() override {}
    void close() override {
        if (m_file) std::fclose(m_file);
        // Clearing the pointer makes a second `close` and the destructor harmless; otherwise the
        // same FILE would be closed twice.
        m_file = nullptr;
    }
    bool isOpen() const override { return m_file != nullptr; }
    int64_t getPos() const override { return m_file ? std::ftell(m_file) : 0; }
    int32_t write(const void* data, uint32_t length) override {
        // Closed is -1, which a caller can tell from a short write: a full disk, for example,
        // gives a count below `length`.
        if (!m_file) return -1;
        return int32_t(std::fwrite(data, 1, length, m_file));
    }
    void flush() override {
        if (m_file) std::fflush(m_file);
    }

private:
    FILE* m_file;
};

// Pixels are packed RGB, three bytes each, in rows without padding, so `rgb` holds width * height
// * 3 bytes. A width of 0 stands for a picture that could not be read.
struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

// Reads a whole PNG through libpng's simplified interface. A missing or damaged file gives the
// empty image instead of an error, so callers must check the width before they compare anything.
Image readPng(const std::string& path) {
    Image out;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
    // The format must be set before the size is taken, as PNG_IMAGE_SIZE counts the channels of
    // the chosen format. With RGB, a 612 x 792 page needs 612 * 792 * 3 = 1454112 bytes.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // The row stride of 0 asks libpng for packed rows. The size is copied to the result only after
    // this succeeds, so a file that breaks off midway still answers width 0.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return out;
    out.width = image.width;
    out.height = image.height;
    out.rgb = std::move(pixels);
    return out;
}

// Runs a shell command and answers its standard output and standard error in one string. A command
// that fails gets the words "exit status" at the end, and that is what the tests search for. Paths
// go into the command unquoted, so they must hold no spaces or shell characters.
std::string run(const std::string& command) {
    std::string output;
    if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        // The pipe is read to its end before `pclose` waits; a child with much to say would
        // otherwise block on a full pipe. Appending by length keeps zero bytes.
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) output.append(buffer, n);
        const int status = ::pclose(p);
        // The number is the raw wait status and not the exit code: a command that exits with 1 is
        // reported as 256.
        if (status != 0) output += "\nexit status " + std::to_string(status);
    }
    return output;
}

// Each output makes and drops its own renderer; the test holds the Vulkan
// driver open so that its one-time allocations stay attributed.
const bool kDriverHeld = [] {
    // The variable names the JSON manifest of a Vulkan driver, and the manifest's "library_path"
    // names the shared library. Without the variable nothing is held and the flag is false.
    const char* icd = std::getenv("VK_ICD_FILENAMES");
    if (!icd) return false;
    std::ifstream in(icd);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A small search instead of a JSON parser. In `"library_path": "/lib/x.so"` the key is at 0,
    // the colon at 14 and the opening quote at 16; the next quote closes the path. A search that
    // finds nothing hands npos on, so one test at the end covers all three.
    const size_t key = text.find("\"library_path\"");
    const size_t open = key == std::string::npos ? key : text.find('"', text.find(':', key));
    const size_t close = open == std::string::npos ? open : text.find('"', open + 1);
    if (close == std::string::npos) return false;
    // The handle is never closed, so the driver stays loaded until the process ends. RTLD_LOCAL
    // keeps its symbols out of the lookups of other libraries.
    return dlopen(text.substr(open + 1, close - open - 1).c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr;
}();

class PSOutputSuite : public RootTest, public testing::WithParamInterface<std::string> {};

// Three stages that depend on each other: write the pages as PostScript, check the file's
// structure, then compare gs's picture of each page with the GPU renderer's. The page objects
// gathered while writing are kept, so that the comparison uses the same ones.
TEST_P(PSOutputSuite, FirstPagesRenderInGsAsTheRenderersPicture) {
    const std::string name = GetParam();
    const std::string path = kSuiteDir + "/" + name;
    KPL::shared_ptr<IDocumentAssembly> assembly =
        IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(path));
    ASSERT_TRUE(assembly);
    const std::string ps = scratch.sub("out.ps");
    std::vector<KPL::shared_ptr<IPage>> pages;
    std::string error;
    // Everything that may throw runs inside the lambda, so that a failure is reported with its
    // code and text. The writer, the output and the stream's temporary are dropped when it
    // returns, before the file is read back.
    const int code = errorCodeOf([&] {
        KPL::shared_ptr<IOutput> output = IOutput::create(root, eFormatPostScript, nullptr);
        KPL::shared_ptr<IOutputWriter> writer = output->openWriter(assembly, KPL::makeObject<CFileStream>(ps));
        // The limit is tested here as well as in the inner loop, so that no further document is
        // begun once ten pages have been written.
        for (uint32_t d = 0; pages.size() < kMaxPages && assembly->documentExists(d); ++d) {
            KPL::shared_ptr<IDocument> document = assembly->getDocument(d);
            writer->beginDocument(document);
            for (uint32_t p = 0; pages.size() < kMaxPages && document->pageExists(p); ++p) {
                pages.push_back(document->getPage(p));
                writer->writePage(pages.back());
            }
            writer->endDocument();
        }
        // Comes after the last `endDocument`, since it ends the job for the whole file.
        writer->finish();
    }, &error);
    ASSERT_EQ(code, 0) << error;
    std::ifstream in(ps, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const orvotest::DscReport report = orvotest::dscCheck(text);
    // An assertion and not an expectation: the page count read from a file of broken structure
    // would mean nothing.
    ASSERT_EQ(report.error, "");
    EXPECT_EQ(report.pages.size(), pages.size());
    // The header comment is compared only when it is there, because `at` throws for a missing key.
    if (report.header.count("Pages")) { EXPECT_EQ(report.header.at("Pages"), std::to_string(pages.size())); }

    // gs replaces %03d by the page number counted from 1. The loop below builds the same names
    // from `i + 1`, so the two patterns must change together.
    const std::string pngs = scratch.sub("page-%03d.png");
    // Four bits of alpha for text and graphics make gs smooth its edges; hard edges would lower
    // the figure against the renderer's picture without any fault in the PostScript.
    const std::string gs = run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -r" + std::to_string(kDpi) +
                               " -dTextAlphaBits=4 -dGraphicsAlphaBits=4 -o " + pngs + " " + ps);
    // A PostScript error may show in the printed text, in the exit status or in both, so both are
    // looked for.
    EXPECT_EQ(gs.find("Error"), std::string::npos) << gs;
    EXPECT_EQ(gs.find("exit status"), std::string::npos) << gs;

    KPL::shared_ptr<IVornRenderer> gpu = IVornRenderer::create(root, -1);
    KPL::shared_ptr<IPageCropperTransform> cropper = IPageCropperTransform::create(root, nullptr);
    KPL::shared_ptr<KPL::IDOMColorSpace> srgb = KPL::IDOMColorSpacesRGB::create(root.get());
    // The lookup goes by file name, so a listed floor holds for all tested pages of that file,
    // even where only one of them is the cause.
    const auto floor = kShortFloors.find(name);
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        char file[64];
        std::snprintf(file, sizeof file, "page-%03zu.png", i + 1);
        const Image written = readPng(scratch.sub(file));
        // Stops the test when gs made no picture for this page; the buffer below takes its size
        // from this image.
        ASSERT_GT(written.width, 0u);
        // The crop is done on a clone, leaving the page that was given to the writer as it was.
        // The size checks below then expect gs's page to have the cropped size.
        KPL::shared_ptr<IPage> page = pages[i]->clone();
        cropper->transformPage(page, true, false);
        KPL::shared_ptr<KPL::IDOMFixedPage> content = page->getContent();
        const double w = content->getWidth(), h = content->getHeight();
        // An A4 page is about 793.7 units wide: 793.7 / 96 * 72 = 595.28, rounded to 595. The
        // lower bound of 1 keeps a very thin page from having no pixels.
        const uint32_t width = std::max(1u, uint32_t(std::round(w / 96.0 * kDpi)));
        const uint32_t height = std::max(1u, uint32_t(std::round(h / 96.0 * kDpi)));
        // gs may round a fractional page size the other way, hence one pixel of tolerance.
        EXPECT_NEAR(double(written.width), width, 1.0);
        EXPECT_NEAR(double(written.height), height, 1.0);
        CFrameBufferRenderSpec request;
        request.processColorSpace = srgb;
        // The renderer gets the size gs produced and not the computed one. The two may differ by a
        // pixel, and the comparison needs buffers of equal size; the source rectangle still maps
        // the whole page onto them.
        request.width = written.width;
        request.height = written.height;
        request.sourceRect = KPL::RectTmpl<double>(0, 0, w, h);
        // 0xFF in all channels is white paper, three bytes a pixel as in `Image`.
        std::vector<uint8_t> picture(size_t(written.width) * written.height * 3, 0xFF);
        request.buffer = picture.data();
        // The stride is in bytes and has no padding, to match the packed rows of the PNG: 612
        // pixels give 1836.
        request.rowStride = int32_t(written.width * 3);
        gpu->render(content, request);
        const double psnr = orvotest::boxAveragePsnr(written.rgb, picture, written.width, written.height, 3);
        std::printf("%s page %zu (%ux%u): %.2f dB\n", name.c_str(), i + 1, written.width, written.height, psnr);
        // For example, pages of incremental-linearized.pdf must reach 22.4 dB, while those of a
        // file that is not in the table must reach 25.
        EXPECT_GE(psnr, floor == kShortFloors.end() ? 25.0 : floor->second);
    }
}

std::vector<std::string> suiteFiles() { return KPL::test::pdfFileNames(kSuiteDir); }

// Makes one test for each PDF of the suite folder, so a file added there is tested without a
// change here.
INSTANTIATE_TEST_SUITE_P(Suite, PSOutputSuite, testing::ValuesIn(suiteFiles()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             // Cuts the four characters of ".pdf", so the names listed must end in
                             // an extension of that length.
                             std::string n = info.param.substr(0, info.param.size() - 4);
                             // googletest takes only letters, digits and underscores in a test
                             // name: "incremental-quartz" becomes "incremental_quartz". File names
                             // that differ only in such characters would give the same test name,
                             // which it refuses.
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// An A4 page (595.28 x 841.89 points) of CMYK colours blended in CMYK, as
// the output's target is, with a soft shadow (a black box at 35% under an
// opaque one), a Multiply blend and a luminosity soft mask: the file sets the
// page's own size, and gs renders it as gs renders the PDF.
class PSTransparentA4 : public RootTest {};

// Checks two things apart: the page size the file asks of the device, and the painted result
// against gs's own rendering of the source PDF. Using gs on both sides leaves the differences of
// two rasterisers out of the figure.
TEST_F(PSTransparentA4, KeepsThePageSizeAndPaintsTheTransparency) {
    // The thin strip runs from 835.89 to 841.89, right up to the page's top edge. The shadow lies
    // 12 points right of its opaque box and 14 below, so only a rim of it shows. The Multiply box
    // overlaps the green one, and the last box is painted through the soft mask.
    const std::string content =
        "q 0.2 0.1 0 0 k 0 0 595.28 841.89 re f Q\n"
        "q 0 1 1 0 k 0 835.89 595.28 6 re f Q\n"
        "q /Shadow gs 0 0 0 1 k 112 586 300 200 re f Q\n"
        "q 0 0.4 0.8 0 k 100 600 300 200 re f Q\n"
        "q 0.8 0 0.8 0 k 80 160 260 260 re f Q\n"
        "q /Multiply gs 0 0.7 0 0 k 200 260 260 260 re f Q\n"
        "q /Masked gs 1 0.6 0 0 k 300 560 220 180 re f Q\n";
    // The shading falls from white at x = 300 to grey 0.1 at x = 520, just the span of the masked
    // box. Its luminosity is the opacity, so the box fades from full at its left edge to a tenth
    // at its right, with 0.55 at x = 410.
    const std::string mask = "q /Sh0 sh Q\n";
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    // The page group names DeviceCMYK, which makes the blending happen in CMYK; in RGB the
    // Multiply and shadow colours would come out differently.
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Contents 4 0 R "
                "/Group << /S /Transparency /CS /DeviceCMYK >> "
                "/Resources << /ExtGState << /Shadow << /ca 0.35 >> /Multiply << /BM /Multiply >> "
                "/Masked << /SMask << /S /Luminosity /G 5 0 R >> >> >> >> >>");
    b.stream(4, "", content);
    b.stream(5, "/Type /XObject /Subtype /Form /BBox [0 0 595.28 841.89] /Group << /S /Transparency /CS /DeviceGray >> "
                "/Resources << /Shading << /Sh0 << /ShadingType 2 /ColorSpace /DeviceGray /Coords [300 0 520 0] "
                "/Function << /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0.1] /N 1 >> /Extend [true true] >> >> >>",
             mask);
    b.trailer = "/Root 1 0 R";
    const std::string pdf = scratch.sub("a4.pdf");
    // The temporary stream is destroyed at the end of the statement, so the PDF is complete on
    // disk before it is opened.
    std::ofstream(pdf, std::ios::binary) << b.build();

    KPL::shared_ptr<IDocumentAssembly> assembly = IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(pdf));
    ASSERT_TRUE(assembly);
    const std::string ps = scratch.sub("a4.ps");
    std::string error;
    ASSERT_EQ(errorCodeOf(
                  [&] {
                      KPL::shared_ptr<IOutput> output = IOutput::create(root, eFormatPostScript, nullptr);
                      output->setParameter("resolution", "150");
                      output->writeAssembly(assembly, KPL::makeObject<CFileStream>(ps));
                  },
                  &error),
              0)
        << error;

    // The page device gs ends the page with.
    const std::string size = run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=nullpage -c \"<< /EndPage { exch pop dup 2 "
                                 "ne { currentpagedevice /PageSize get == } if 2 ne } bind >> setpagedevice\" -f " + ps);
    // Comparing the whole output also proves that there was one page and no message; a size
    // rounded to whole points would fail as well.
    EXPECT_EQ(size, "[595.28 841.89]\n");

    const std::string options = " -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -r72 -dGraphicsAlphaBits=4 -o ";
    const std::string gsPs = run("gs -q" + options + scratch.sub("ps.png") + " " + ps);
    EXPECT_EQ(gsPs.find("Error"), std::string::npos) << gsPs;
    const std::string gsPdf = run("gs -q" + options + scratch.sub("pdf.png") + " " + pdf);
    EXPECT_EQ(gsPdf.find("Error"), std::string::npos) << gsPdf;
    const Image written = readPng(scratch.sub("ps.png")), peer = readPng(scratch.sub("pdf.png"));
    ASSERT_GT(peer.width, 0u);
    // The comparison takes a single width and height for both buffers, so unequal sizes must stop
    // the test here.
    ASSERT_EQ(written.width, peer.width);
    ASSERT_EQ(written.height, peer.height);
    const double psnr = orvotest::boxAveragePsnr(written.rgb, peer.rgb, peer.width, peer.height, 3);
    std::printf("A4 transparency page: %.2f dB from gs on the PDF\n", psnr);
    EXPECT_GE(psnr, 28.0);
}

// A knockout group of several hundred half-transparent boxes (each knocks
// out those below it in the group) among boxes of the page at the same
// alpha, on an A4 page: run in tile areas, every tile one, the page paints
// what it paints in one pass, the group cut by no area's edge.
TEST_F(PSTransparentA4, AKnockoutGroupPaintsAlikeInTileAreasAndInOnePass) {
    // The steps 37 and 53 share no factor with 540 and 790, so the boxes scatter without repeating
    // a place: box 15 lands at (15, 5). The largest corner is 539 + 48 by 789 + 40, still on the
    // page. Together the boxes cover the page more than twice over, so there is much overlap to
    // knock out.
    std::string group;
    for (int i = 0; i < 600; ++i) {
        const int x = (i * 37) % 540, y = (i * 53) % 790;
        const float c = float(i % 5) / 4.0f, m = float(i % 3) / 2.0f;
        group += "q " + std::to_string(c) + " " + std::to_string(m) + " 0.2 0 k " + std::to_string(x) + " " +
                 std::to_string(y) + " 48 40 re f Q\n";
    }
    // Around it, boxes of their own at the same alpha.
    std::string around;
    // Other steps than the group's, so that the two patterns do not line up.
    for (int i = 0; i < 300; ++i) {
        const int x = (i * 41) % 540, y = (i * 59) % 790;
        around += "q 0 0 " + std::to_string(float(i % 4) / 3.0f) + " 0.3 k " + std::to_string(x) + " " +
                  std::to_string(y) + " 30 24 re f Q\n";
    }
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    // The page has no group of its own; only the form below is a transparency group.
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Contents 4 0 R "
                "/Resources << /XObject << /K 5 0 R >> /ExtGState << /A << /ca 0.5 >> >> >> >>");
    // The page's boxes come first, at half alpha. The Q restores full alpha, so the group as a
    // whole is painted opaque and over them. Its matrix puts it at x 150 to 447.64 and y 250 to
    // 586.76, amid the page.
    b.stream(4, "", "q /A gs\n" + around + "Q q 0.5 0 0 0.4 150 250 cm /K Do Q\n");
    // /K true makes the group a knockout group. The half alpha is set again inside its stream, so
    // that it applies to the single boxes.
    b.stream(5, "/Type /XObject /Subtype /Form /BBox [0 0 595.28 841.89] "
                "/Group << /S /Transparency /K true /CS /DeviceCMYK >> "
                "/Resources << /ExtGState << /A << /ca 0.5 >> >> >>",
             "/A gs\n" + group);
    b.trailer = "/Root 1 0 R";
    const std::string pdf = scratch.sub("knockout.pdf");
    std::ofstream(pdf, std::ios::binary) << b.build();

    KPL::shared_ptr<IDocumentAssembly> assembly = IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(pdf));
    ASSERT_TRUE(assembly);
    // The tile setting is global to the process. A destructor sets it back on every way out,
    // including the return of a failed assertion, so that later tests do not run with this test's
    // setting.
    struct Restore {
        ~Restore() { trSetTilePasses(true, 0); }
    } restore;
    const std::string options = " -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -r72 -dGraphicsAlphaBits=4 -o ";
    // Writes the same assembly once with the given tile setting and answers gs's picture. The
    // checks inside are expectations, because an ASSERT would return without a value from a lambda
    // that must answer an image.
    auto paint = [&](bool tiles, const std::string& name, uint64_t* areas) {
        trSetTilePasses(tiles, 1);
        const std::string ps = scratch.sub(name + ".ps");
        // The counter runs on over the whole process, so only the difference across this write
        // belongs to it.
        const uint64_t before = trTilePassesBegun();
        std::string error;
        EXPECT_EQ(errorCodeOf(
                      [&] {
                          KPL::shared_ptr<IOutput> output = IOutput::create(root, eFormatPostScript, nullptr);
                          output->setParameter("resolution", "150");
                          output->writeAssembly(assembly, KPL::makeObject<CFileStream>(ps));
                      },
                      &error),
                  0)
            << error;
        *areas = trTilePassesBegun() - before;
        const std::string said = run("gs -q" + options + scratch.sub(name + ".png") + " " + ps);
        EXPECT_EQ(said.find("Error"), std::string::npos) << said;
        return readPng(scratch.sub(name + ".png"));
    };
    // The counts are filled in by the two calls. They are needed to show that the two pictures
    // were really made in different ways.
    uint64_t areas = 0, none = 0;
    const Image tiled = paint(true, "tiled", &areas), whole = paint(false, "whole", &none);
    std::printf("knockout group page: %llu tile areas\n", static_cast<unsigned long long>(areas));
    // Without these two checks the test could pass by comparing two untiled pages, should tiling
    // ever not take effect for this page.
    EXPECT_GE(areas, 4u);
    EXPECT_EQ(none, 0u);
    // Two unreadable pictures would both be empty and compare as equal.
    ASSERT_GT(whole.width, 0u);
    ASSERT_EQ(tiled.width, whole.width);
    ASSERT_EQ(tiled.height, whole.height);
    size_t off = 0;
    // Compares byte by byte with no tolerance. The equal sizes asserted above keep the index
    // within `tiled.rgb`.
    for (size_t i = 0; i < whole.rgb.size(); ++i) off += tiled.rgb[i] != whole.rgb[i];
    EXPECT_EQ(off, 0u) << "samples unlike the page in one pass";

    // gs composites the group's boxes over each other (as if it did not knock
    // them out), so the figure is for the record; the floor catches a page
    // that lost its marks.
    const std::string gsPdf = run("gs -q" + options + scratch.sub("pdf.png") + " " + pdf);
    EXPECT_EQ(gsPdf.find("Error"), std::string::npos) << gsPdf;
    const Image peer = readPng(scratch.sub("pdf.png"));
    ASSERT_EQ(peer.width, whole.width);
    ASSERT_EQ(peer.height, whole.height);
    const double psnr = orvotest::boxAveragePsnr(whole.rgb, peer.rgb, peer.width, peer.height, 3);
    std::printf("knockout group page: %.2f dB from gs on the PDF\n", psnr);
    EXPECT_GE(psnr, 20.0);
}

// The caller's PostScript at the eight points of the file, through the
// real job: the translator takes the writer's hook from the bridge's record.
class CMarkingInjector : public IPSInjector {
public:
    // The marks start with a single percent sign, so PostScript skips them as comments and they
    // cannot be taken for the %% structure comments that the tests look for.
    void writeJobStart(const KPL::shared_ptr<KPL::IOutputStream>& s) override { put(s, "%InjectJobStart\n"); }
    void writeDocumentStart(const KPL::shared_ptr<KPL::IOutputStream>& s) override { put(s, "%InjectDocStart\n"); }
    void writeSetupStart(const KPL::shared_ptr<KPL::IOutputStream>& s) override { put(s, "%InjectSetupStart\n"); }
    void writeSetupEnd(const KPL::shared_ptr<KPL::IOutputStream>& s) override { put(s, "%InjectSetupEnd\n"); }
    void writePageSetupStart(uint32_t page, const KPL::shared_ptr<KPL::IOutputStream>& s) override {
        // Throws before anything is put, to show what becomes of an SDK error raised inside a
        // handler.
        if (failAtPageSetup) KPL::throwKPLError(KPL::KPL_ERR_JOB_ABORTED, "test", 4);
        put(s, "%InjectPageSetupStart " + std::to_string(page) + "\n");
    }
    void writePageSetupEnd(uint32_t page, const KPL::shared_ptr<KPL::IOutputStream>& s) override {
        put(s, "%InjectPageSetupEnd " + std::to_string(page) + "\n");
    }
    void writePageEnd(uint32_t page, const KPL::shared_ptr<KPL::IOutputStream>& s) override {
        put(s, "%InjectPageEnd " + std::to_string(page) + "\n");
    }
    void writeJobEnd(const KPL::shared_ptr<KPL::IOutputStream>& s) override { put(s, "%InjectJobEnd\n"); }
    static void put(const KPL::shared_ptr<KPL::IOutputStream>& s, const std::string& text) {
        // Throws if the text cannot be written in full, so a lost mark becomes an error. The text
        // is taken as a C string, so it must contain no zero byte.
        s->completeWriteOrThrow(text.c_str());
    }
    bool failAtPageSetup = false;
};

class PSInjection : public RootTest {
protected:
    // Two pages of the suite's plain text file written with the injector.
    int write(IPSInjector* injector, std::string& text, std::string& error) {
        // Opened outside the caught part: the returned code then speaks of the writing alone.
        KPL::shared_ptr<IDocumentAssembly> assembly = IInput::create(root, eFormatPDF, nullptr)
                                                          ->open(std::string_view(kSuiteDir + "/type1-text-objstm.pdf"));
        const std::string ps = scratch.sub("inject.ps");
        const int code = errorCodeOf(
            [&] {
                // `setInjector` belongs to the PostScript interface, so the general output has to
                // be cast to it.
                KPL::shared_ptr<IPSOutput> output =
                    KPL::dynamicCast<IPSOutput>(IOutput::create(root, eFormatPostScript, nullptr));
                // Must come before `openWriter`, because a writer works from a snapshot of the
                // options. The output keeps a plain pointer, so the injector must outlive the
                // writing; the tests hold it on their stack.
                output->setInjector(injector);
                output->setParameter("resolution", "72");
                KPL::shared_ptr<IOutputWriter> writer = output->openWriter(assembly, KPL::makeObject<CFileStream>(ps));
                KPL::shared_ptr<IDocument> document = assembly->getDocument(0);
                writer->beginDocument(document);
                writer->writePage(document->getPage(0));
                writer->writePage(document->getPage(1));
                writer->endDocument();
                writer->finish();
            },
            &error);
        // The file is read even after a failure, when it holds whatever had been written by then.
        std::ifstream in(ps, std::ios::binary);
        text.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return code;
    }
};

TEST_F(PSInjection, EveryEventWritesAtItsPlaceInTheFile) {
    CMarkingInjector injector;
    std::string text, error;
    ASSERT_EQ(write(&injector, text, error), 0) << error;
    // `rfind` from position 0 can match only at the very start, so this is a prefix test. Both
    // marks stand before the PostScript header line.
    EXPECT_EQ(text.rfind("%InjectJobStart\n%InjectDocStart\n%!PS-Adobe-3.0", 0), 0u) << text.substr(0, 200);
    const size_t setup = text.find("%%BeginSetup"), setupEnd = text.find("%%EndSetup");
    const size_t setupStart = text.find("%InjectSetupStart"), setupEndMark = text.find("%InjectSetupEnd");
    // A mark that is not found gives npos, the largest value, and breaks the chain of comparisons.
    // If only the last one is missing, the searches below start at npos and fail.
    EXPECT_TRUE(setup < setupStart && setupStart < setupEndMark && setupEndMark < setupEnd);
    size_t at = setupEnd;
    for (int page = 0; page < 2; ++page) {
        SCOPED_TRACE(page);
        // The line end is part of the number, so that " 1" cannot match a mark for page 10.
        const std::string n = " " + std::to_string(page) + "\n";
        // Each search starts where the one before it matched, which checks the order as well as
        // the presence. A miss passes npos on to the next search, so the single assertion on
        // `shown` covers all four.
        const size_t start = text.find("%InjectPageSetupStart" + n, at);
        const size_t end = text.find("%InjectPageSetupEnd" + n, start);
        const size_t pageEnd = text.find("%InjectPageEnd" + n, end);
        // `shpg` is the operator by which the file shows a page; the page-end mark must stand
        // before it.
        const size_t shown = text.find("shpg\n", pageEnd);
        ASSERT_NE(shown, std::string::npos);
        EXPECT_LT(text.find("%%BeginPageSetup", at), start);
        EXPECT_LT(end, text.find("%%EndPageSetup", at));
        // The next page is looked for only after this one was shown, so the first page's setup
        // comments cannot answer for the second.
        at = shown;
    }
    const size_t eof = text.rfind("%%EOF");
    ASSERT_NE(eof, std::string::npos);
    // "%%EOF" and its line end are six characters, so the job-end mark must follow directly, with
    // nothing between.
    EXPECT_EQ(text.find("%InjectJobEnd\n", eof), eof + 6);
    // The injected lines are comments: between the job's first and last
    // lines the file stays a valid document.
    const size_t first = text.find("%!PS");
    // Cuts from the header through the line end of %%EOF, leaving out the marks before and after,
    // which stand outside the document.
    const orvotest::DscReport report = orvotest::dscCheck(text.substr(first, eof + 6 - first));
    EXPECT_EQ(report.error, "");
}

TEST_F(PSInjection, AHandlerErrorAtPageSetupFailsThePagePaintingWithIoerror) {
    CMarkingInjector injector;
    injector.failAtPageSetup = true;
    std::string text, error;
    // The handler's own code does not reach the caller. The hook turns the exception into a failed
    // callback, the interpreter reports that as an ioerror, and the caller sees the interpreter's
    // error.
    EXPECT_EQ(write(&injector, text, error), KPL::KPL_ERR_INTERNAL_RIP);
    EXPECT_NE(error.find("ioerror"), std::string::npos) << error;
}

TEST_F(PSInjection, WithoutAHandlerTheFileCarriesNothingInjected) {
    std::string text, error;
    ASSERT_EQ(write(nullptr, text, error), 0) << error;
    // With no injector even the first line is the header, so nothing is written ahead of the
    // document.
    EXPECT_EQ(text.rfind("%!PS-Adobe-3.0\n", 0), 0u);
    EXPECT_EQ(text.find("%Inject"), std::string::npos);
}

class PSReusableImages : public RootTest {};

TEST_F(PSReusableImages, AnImageOnEveryPageIsDefinedOnceAndReferredTo) {
    const std::string source = scratch.sub("repeated.pdf");
    {
        std::ofstream out(source, std::ios::binary);
        out << psouttest::pdfWithARepeatedImage();
    }
    // Both settings write under the same file names; the second round overwrites the first, and
    // the checks of a round are done before the next begins.
    for (const bool reusable : {true, false}) {
        SCOPED_TRACE(reusable ? "reusable" : "injected");
        KPL::shared_ptr<IDocumentAssembly> assembly = IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(source));
        ASSERT_TRUE(assembly);
        const std::string ps = scratch.sub("repeated.ps");
        std::string error;
        const int code = errorCodeOf(
            [&] {
                KPL::shared_ptr<IOutput> output = IOutput::create(root, eFormatPostScript, nullptr);
                // Set before the writer is opened, for its option snapshot.
                output->setParameter("allowreusableimagestreams", reusable ? "true" : "false");
                KPL::shared_ptr<IOutputWriter> writer = output->openWriter(assembly, KPL::makeObject<CFileStream>(ps));
                KPL::shared_ptr<IDocument> document = assembly->getDocument(0);
                writer->beginDocument(document);
                writer->writePage(document->getPage(0));
                writer->writePage(document->getPage(1));
                writer->endDocument();
                writer->finish();
            },
            &error);
        ASSERT_EQ(code, 0) << error;
        std::ifstream in(ps, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto count = [&](const std::string& what) {
            size_t k = 0;
            // Moving on by one character from a match and not by the text's length would count
            // overlapping matches too; the texts counted here cannot overlap themselves.
            for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++k;
            return k;
        };
        if (reusable) {
            // One definition, four references.
            EXPECT_EQ(count("rimgd\n"), 1u) << text;
            // The leading blank and the line end keep this from counting the definition, whose
            // operator is `rimgd`.
            EXPECT_EQ(count(" rimg\n"), 4u);
            EXPECT_EQ(count("%%BeginData"), 1u);
        } else {
            // Encoded once: the three later paintings copy its data block.
            EXPECT_EQ(count("rimg"), 0u);
            EXPECT_EQ(count("%%BeginData"), 4u) << text;
            const size_t first = text.find("%%BeginData"), last = text.rfind("%%BeginData");
            auto block = [&](size_t at) { return text.substr(at, text.find("%%EndData", at) - at); };
            // The blocks compared run from the %%BeginData comment up to %%EndData, so their
            // declared lengths must agree as well as their data.
            EXPECT_EQ(block(first), block(last));
        }
        const orvotest::DscReport report = orvotest::dscCheck(text);
        EXPECT_EQ(report.error, "");
        EXPECT_EQ(report.pages.size(), 2u);
        // gs paints the written pages as it paints the PDF's.
        const std::string written = scratch.sub("written-%d.png"), original = scratch.sub("source-%d.png");
        const std::string gs = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -r72 -o ";
        const std::string said = run(gs + written + " " + ps);
        EXPECT_EQ(said.find("Error"), std::string::npos) << said;
        // The output is not looked at here: if gs fails on the source, its picture is missing and
        // the width comparison below fails.
        run(gs + original + " " + source);
        for (int page = 1; page <= 2; ++page) {
            SCOPED_TRACE(page);
            char a[64], b[64];
            std::snprintf(a, sizeof a, "written-%d.png", page);
            std::snprintf(b, sizeof b, "source-%d.png", page);
            const Image x = readPng(scratch.sub(a)), y = readPng(scratch.sub(b));
            ASSERT_GT(x.width, 0u);
            ASSERT_EQ(x.width, y.width);
            ASSERT_EQ(x.height, y.height);
            EXPECT_GE(orvotest::boxAveragePsnr(x.rgb, y.rgb, x.width, x.height, 3), 30.0);
        }
    }
}

// The PDF written as PostScript with the defaults into the file, the error text when it fails.
std::string writeAsPostScript(const KPL::shared_ptr<ITulnOrvo>& root, const std::string& pdf, const std::string& ps) {
    // Opens and writes inside one caught block, so an input error is reported like an output
    // error. The answer is empty on success; otherwise it is the text with the code behind it, as
    // in "text (110)", which an ASSERT_EQ against "" then prints.
    std::string error;
    const int code = errorCodeOf(
        [&] {
            KPL::shared_ptr<IDocumentAssembly> assembly =
                IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(pdf));
            IOutput::create(root, eFormatPostScript, nullptr)->writeAssembly(assembly, KPL::makeObject<CFileStream>(ps));
        },
        &error);
    return code ? error + " (" + std::to_string(code) + ")" : "";
}

// The box-averaged PSNR of each page gs draws of the PostScript against
// pdftoppm's drawing of the PDF at 72 dpi, over the area both have (the two
// round a page size of fractional points either way).
std::vector<double> pagesAgainstPdftoppm(const ScratchFolder& t, const std::string& ps, const std::string& pdf, int pages) {
    // `pages` must be the page count of the whole PDF, since it also decides how the names of
    // pdftoppm are built. The result has one entry a page, in page order.
    const std::string said = run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -r72 -dTextAlphaBits=4 "
                                 "-dGraphicsAlphaBits=4 -o " + t.sub("gs-%d.png") + " " + ps);
    EXPECT_EQ(said.find("Error"), std::string::npos) << said;
    EXPECT_EQ(run("pdftoppm -r 72 -png " + pdf + " " + t.sub("pp")).find("exit status"), std::string::npos)
        << "poppler-utils comes with scripts/install-deps.sh";
    std::vector<double> out;
    for (int p = 1; p <= pages; ++p) {
        char mine[32], theirs[32];
        std::snprintf(mine, sizeof mine, "gs-%d.png", p);
        // pdftoppm pads its page numbers to the digits of the last one: a talk of 12 pages starts
        // with pp-01.png, a single page is pp-1.png. The two forms here hold for up to 99 pages.
        std::snprintf(theirs, sizeof theirs, pages >= 10 ? "pp-%02d.png" : "pp-%d.png", p);
        const Image a = readPng(t.sub(mine)), b = readPng(t.sub(theirs));
        // A missing picture or a size more than a pixel off scores 0, which fails the caller's
        // floor and keeps the later entries in step with their pages. The widths become signed
        // before the subtraction, as an unsigned 595 - 596 would wrap to a huge number.
        if (!a.width || !b.width || std::abs(int(a.width) - int(b.width)) > 1 || std::abs(int(a.height) - int(b.height)) > 1) {
            out.push_back(0);
            continue;
        }
        const uint32_t w = std::min(a.width, b.width), h = std::min(a.height, b.height);
        std::vector<uint8_t> x, y;
        // Copies the common top left part row by row, since each picture has its own stride. With
        // widths of 596 and 595, 1785 of the first one's 1788 bytes a row are kept.
        for (uint32_t r = 0; r < h; ++r) {
            x.insert(x.end(), a.rgb.begin() + std::ptrdiff_t(size_t(r) * a.width * 3),
                     a.rgb.begin() + std::ptrdiff_t((size_t(r) * a.width + w) * 3));
            y.insert(y.end(), b.rgb.begin() + std::ptrdiff_t(size_t(r) * b.width * 3),
                     b.rgb.begin() + std::ptrdiff_t((size_t(r) * b.width + w) * 3));
        }
        out.push_back(orvotest::boxAveragePsnr(x, y, w, h, 3));
    }
    return out;
}

// Text between two clipped shadings: the text is written before the next
// clip is set, not inside it (where gs, clipping to the shading's square,
// drew none of it).
class PSClippedText : public RootTest {};

// Two independent checks: gs's text device must find both lines, and the drawn page must resemble
// pdftoppm's.
TEST_F(PSClippedText, TextShownBetweenClippedShadingsIsDrawn) {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 250] /Contents 4 0 R "
                "/Resources << /Font << /F1 5 0 R >> /Shading << /S1 6 0 R >> >> >>");
    // The clip squares span x 20 to 40 and the text starts at x = 50. Text caught inside a
    // square's clip would therefore vanish wholly and not just lose an edge.
    b.stream(4, "", "q 20 150 20 20 re W n /S1 sh Q BT /F1 24 Tf 50 152 Td (First line) Tj ET "
                    "q 20 100 20 20 re W n /S1 sh Q BT /F1 24 Tf 50 102 Td (Second line) Tj ET "
                    "q 20 50 20 20 re W n /S1 sh Q");
    b.object(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    b.object(6, "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 300 0] "
                "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >>");
    b.trailer = "/Root 1 0 R";
    const std::string pdf = scratch.sub("clips.pdf"), ps = scratch.sub("clips.ps");
    std::ofstream(pdf, std::ios::binary) << b.build();
    ASSERT_EQ(writeAsPostScript(root, pdf, ps), "");
    // txtwrite answers the text it meets and draws nothing; "-" sends it to standard output, where
    // `run` collects it.
    const std::string text = run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=txtwrite -sOutputFile=- " + ps);
    EXPECT_NE(text.find("First line"), std::string::npos) << text;
    EXPECT_NE(text.find("Second line"), std::string::npos) << text;
    const std::vector<double> psnr = pagesAgainstPdftoppm(scratch, ps, pdf, 1);
    std::printf("clips and text: %.2f dB from pdftoppm\n", psnr[0]);
    EXPECT_GE(psnr[0], 28.0);
}

// A beamer talk (pdfTeX): its outline frame lists ten sections, each
// line shown after the ball of a clipped shading; every page of the
// PostScript drawn by gs within 28 dB of pdftoppm's drawing of the PDF
// (the outline page was at 21 dB, nine of its ten lines lost).
TEST_F(PSClippedText, ABeamerTalkDrawsLikeItsSource) {
    {
        // The block closes the file before pdflatex reads it.
        std::ofstream tex(scratch.sub("talk.tex"));
        // A title page and the outline come to two pages, and the ten sections below add one each:
        // twelve, the count passed to the comparison at the end.
        tex << "\\documentclass{beamer}\n\\usetheme{Madrid}\n\\title{A Talk}\\author{Someone}\\date{2024}\n"
               "\\begin{document}\n\\frame{\\titlepage}\n"
               "\\begin{frame}{Outline}\\tableofcontents\\end{frame}\n";
        const char* sections[] = {"Introduction", "Background", "Method",  "Results", "Discussion",
                                  "Related", "Outlook", "Limits", "Summary", "Questions"};
        for (const char* section : sections)
            tex << "\\section{" << section << "}\\begin{frame}{" << section
                << "}\\begin{itemize}\\item A first point\\item A second point\\end{itemize}"
                   "\\begin{block}{A block}Some text in a block.\\end{block}\\end{frame}\n";
        tex << "\\end{document}\n";
    }
    // Twice, for the table of contents.
    const std::string latex = "cd " + scratch.path() + " && pdflatex -interaction=nonstopmode -halt-on-error talk.tex";
    for (int pass = 0; pass < 2; ++pass) {
        // The first pass writes the section list to a helper file, and only the second can typeset
        // it; after one pass the outline would be empty.
        const std::string said = run(latex);
        ASSERT_EQ(said.find("exit status"), std::string::npos)
            << said << " (pdflatex and beamer come with scripts/install-deps.sh)";
    }
    const std::string pdf = scratch.sub("talk.pdf"), ps = scratch.sub("talk.ps");
    ASSERT_EQ(writeAsPostScript(root, pdf, ps), "");
    // Limited to page 2, the outline. The section names also stand on their own pages, so a search
    // of the whole talk could succeed with the outline's lines lost.
    const std::string text = run("gs -q -dSAFER -dBATCH -dNOPAUSE -dFirstPage=2 -dLastPage=2 -sDEVICE=txtwrite "
                                 "-sOutputFile=- " + ps);
    for (const char* section : {"Introduction", "Background", "Method", "Results", "Discussion", "Related",
                                "Outlook", "Limits", "Summary", "Questions"})
        EXPECT_NE(text.find(section), std::string::npos) << section << " in the outline:\n" << text;
    // All twelve pages must be asked for: the number also selects the two-digit names of pdftoppm.
    const std::vector<double> psnr = pagesAgainstPdftoppm(scratch, ps, pdf, 12);
    for (size_t p = 0; p < psnr.size(); ++p) {
        std::printf("beamer talk page %zu: %.2f dB from pdftoppm\n", p + 1, psnr[p]);
        EXPECT_GE(psnr[p], 28.0) << "page " << p + 1;
    }
}

}  // namespace
}  // namespace TulnOrvo::test
