// End to end: pages of JBIG2, JPEG 2000 and CCITT images rendered by orvorender at
// 150 dpi on Mesa's CPU Vulkan device, against Poppler (pdftoppm, which
// decodes JBIG2 with its own code) and Ghostscript (png16m): every page is
// to be at least 30 dB from each, box-4 PSNR (4 x 4 blocks averaged first,
// which forgives the sub-pixel placement of image edges), or, from a peer
// that departs from the other, as close as the peers are to each other.
// The files are made
// here: JBIG2 streams of the tests' writer with and without globals, as
// images and image masks, and JPX images with an in-data soft mask over a
// coloured background and without /ColorSpace, by the tests' PDF builder;
// JP2 files of opj_compress put into PDF by img2pdf; G4 TIFFs of tiffcp put
// into PDF by img2pdf; and a 300 dpi text page as CCITT images of the
// tests' PDF builder, their data the raw strips of tiffcp's G3 and G4 TIFFs,
// under several sets of /DecodeParms. Each carries the suite's Subject, so
// that the tool renders it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "faxfixtures.h"
#include "imagedecode.h"
#include "jbig2gen.h"
#include "jpxfixtures.h"
#include "testbytes.h"

namespace tooltest {
namespace {

namespace jb = KPL::test::jbig2;
namespace jpx = KPL::test::jpx;
namespace fax = KPL::test::fax;

const char kSubject[] = "Olvand PDF Output Test Suite: image filters";
constexpr int kResolution = 150;
constexpr double kMinimumPSNR = 30.0;

// A page, of 216 x 144 points (450 x 300 pixels at 150 dpi) unless its box
// says otherwise: the content and the one image XObject it paints as /Im.
struct Page {
    std::string name;
    std::string content;
    std::string image;               // the image's dictionary entries (without /Length)
    std::string data;                // its stream data
    std::string globals;             // a /JBIG2Globals stream's data, or empty
    std::string mediaBox = "0 0 216 144";
};

// One PDF of the pages (a page, its contents, its image and globals: four objects each).
std::string pdfOf(const std::vector<Page>& pages) {
    std::map<int, std::string> objects;
    std::string kids;
    for (size_t i = 0; i < pages.size(); ++i) {
        const int base = 10 + int(i) * 4;
        const Page& p = pages[i];
        kids += std::to_string(base) + " 0 R ";
        objects[base] = "<< /Type /Page /Parent 2 0 R /MediaBox [" + p.mediaBox + "] /Resources << /XObject << /Im " +
                        std::to_string(base + 2) + " 0 R >> >> /Contents " + std::to_string(base + 1) + " 0 R >>";
        objects[base + 1] = KPL::test::pdfStream("", p.content);
        std::string entries = "/Type /XObject /Subtype /Image " + p.image;
        if (!p.globals.empty()) {
            entries += " /DecodeParms << /JBIG2Globals " + std::to_string(base + 3) + " 0 R >>";
            objects[base + 3] = KPL::test::pdfStream("", p.globals);
        }
        objects[base + 2] = KPL::test::pdfStream(entries, p.data);
    }
    objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    objects[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
    objects[3] = std::string("<< /Title (Image filters) /Subject (") + kSubject + ") >>";
    return KPL::test::pdfWithTable(objects, "/Root 1 0 R /Info 3 0 R");
}

std::string size(const jb::Bitmap& b) {
    return "/Width " + std::to_string(b.width) + " /Height " + std::to_string(b.height);
}

std::vector<Page> jbig2Pages() {
    std::vector<Page> pages;
    const char* fill = "q 216 0 0 144 0 0 cm /Im Do Q";
    const char* background = "0.95 0.9 0.7 rg 0 0 216 144 re f 0.6 0 0.1 rg q 216 0 0 144 0 0 cm /Im Do Q";
    auto pageStream = [](const jb::Bitmap& b, const std::string& regions) {
        return jb::segment(1, jb::kPageInformation, {}, 1, jb::pageInformation(b.width, b.height)) + regions +
               jb::segment(99, jb::kEndOfPage, {}, 1, "");
    };
    // Generic regions: MMR and the arithmetic coder's templates.
    const jb::Bitmap text = jb::textLike(450, 300, 11);
    pages.push_back({"mmr image", fill, "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode " + size(text),
                     pageStream(text, jb::segment(2, jb::kImmediateGenericRegion, {}, 1, jb::genericRegionMMR(text, 0, 0))),
                     ""});
    pages.push_back({"template 1 mask", background, "/ImageMask true /Filter /JBIG2Decode " + size(text),
                     pageStream(text, jb::segment(2, jb::kImmediateGenericRegion, {}, 1,
                                                  jb::genericRegionArith(text, 0, 0, 1, true))),
                     ""});
    // A symbol dictionary in the globals, a text region on the page.
    std::vector<jb::Bitmap> symbols;
    for (uint32_t i = 0; i < 6; ++i) {
        jb::Bitmap s = jb::textLike(6 + i * 2, 9 + (i / 3) * 5, 30 + i);
        s.set(0, 0, 1);
        symbols.push_back(s);
    }
    jb::Bitmap placed(450, 300);
    std::vector<jb::Instance> instances;
    uint32_t k = 0;
    for (int32_t y = 6; y + 20 < 300; y += 22)
        for (int32_t x = 4; x + 18 < 450; x += 19, ++k) {
            instances.push_back({k % 6, x, y});
            placed.draw(symbols[k % 6], x, y);
        }
    const std::string globals = jb::segment(0, jb::kSymbolDictionary, {}, 0, jb::symbolDictionary(symbols, 0));
    const std::string textRegion =
        jb::segment(2, jb::kImmediateTextRegion, {0}, 1, jb::textRegion(450, 300, 0, 0, instances, symbols));
    pages.push_back({"symbols image", fill, "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode " + size(placed),
                     pageStream(placed, textRegion), globals});
    pages.push_back({"symbols mask", background, "/ImageMask true /Filter /JBIG2Decode " + size(placed),
                     pageStream(placed, textRegion), globals});
    return pages;
}

std::vector<Page> jpxPages(const jpx::TempDir& dir) {
    std::vector<Page> pages;
    jpx::Samples rgba = jpx::pattern(450, 300, 4, 8, 3);
    // An alpha that fades across the image, with a hole.
    for (int32_t y = 0; y < 300; ++y)
        for (int32_t x = 0; x < 450; ++x) {
            const bool hole = (x - 225) * (x - 225) + (y - 150) * (y - 150) < 3600;
            rgba.v[(size_t(y) * 450 + size_t(x)) * 4 + 3] = hole ? 0 : int32_t(55 + x * 200 / 449);
        }
    const std::string masked = jpx::compress(dir, "in.png", jpx::pngOf(rgba), "masked.jp2", "-n 3");
    const std::string plain = jpx::compress(dir, "in.ppm", jpx::pnmOf(jpx::pattern(450, 300, 3, 8, 4)), "plain.jp2", "-n 3");
    EXPECT_FALSE(masked.empty() || plain.empty());
    const char* fill = "q 216 0 0 144 0 0 cm /Im Do Q";
    pages.push_back({"jpx soft mask in data", "0.1 0.4 0.8 rg 0 0 216 144 re f 1 1 0 rg 20 20 60 100 re f " + std::string(fill),
                     "/Width 450 /Height 300 /Filter /JPXDecode /SMaskInData 1", masked, ""});
    pages.push_back({"jpx without a space", fill, "/Width 450 /Height 300 /Filter /JPXDecode", plain, ""});
    return pages;
}

// The PDF img2pdf makes of JP2 files of opj_compress (it keeps them JPX).
std::string img2pdfOf(const jpx::TempDir& dir) {
    const std::string rgb = jpx::compress(dir, "a.ppm", jpx::pnmOf(jpx::pattern(450, 300, 3, 8, 5)), "a.jp2", "-n 4");
    const std::string gray = jpx::compress(dir, "b.pgm", jpx::pnmOf(jpx::pattern(450, 300, 1, 8, 6)), "b.jp2", "-r 10 -n 4");
    EXPECT_FALSE(rgb.empty() || gray.empty());
    std::string log;
    const int rc = jpx::run("img2pdf --subject '" + std::string(kSubject) + "' --pagesize 216ptx144pt --imgsize 216ptx144pt " +
                                dir.file("a.jp2") + " " + dir.file("b.jp2") + " -o " + dir.file("img2pdf.pdf"),
                            &log);
    EXPECT_EQ(rc, 0) << log;
    return jpx::readFile(dir.file("img2pdf.pdf"));
}

// The PDF img2pdf makes of G4 TIFFs of tiffcp (it keeps their data CCITT):
// the text page and a fax-wide page of strokes.
std::string img2pdfOfG4(const jpx::TempDir& dir) {
    jpx::writeFile(dir.file("page.tif"), fax::libtiffFile(fax::textPage(), "g4"));
    jpx::writeFile(dir.file("strokes.tif"), fax::libtiffFile(jb::textLike(1728, 1100, 9), "g4"));
    std::string log;
    const int rc = jpx::run("img2pdf --subject '" + std::string(kSubject) + "' " + dir.file("page.tif") + " " +
                                dir.file("strokes.tif") + " -o " + dir.file("g4.pdf"),
                            &log);
    EXPECT_EQ(rc, 0) << log;
    return jpx::readFile(dir.file("g4.pdf"));
}

// The CCITT pages: tiffcp's compression scheme, the /DecodeParms entries
// that read its strip (beside /Columns when the width is not the default
// 1728), whether /Rows is given, and whether the image is the text page or
// a fax-wide page of strokes.
struct CcittPage {
    const char* scheme;
    const char* params;
    bool rows;
    bool strokes;
};
const CcittPage kCcittPages[] = {
    {"g4", "/K -1", true, false},
    // Without /Rows, the end-of-block code ends the data.
    {"g4", "/K -1 /BlackIs1 true", false, false},
    {"g3", "/K 0 /EndOfLine true", true, false},
    // No end of block in the data: /Rows ends it.
    {"g3", "/K 0 /EndOfLine true /EndOfBlock false", true, false},
    {"g3:2d", "/K 4 /EndOfLine true", true, false},
    {"g3:fill", "/K 0 /EndOfLine true /EncodedByteAlign true", true, false},
    {"g3:2d:fill", "/K 2 /EndOfLine true /EncodedByteAlign true /BlackIs1 true", true, false},
    // 1728 columns, the default: no /Columns.
    {"g4", "/K -1", true, true},
};

// The top of the text page (1,100 rows) as a 1-bit image filling a page of
// its size at 300 dpi (as scans do; at 150 dpi each pixel of the render is
// 2 x 2 of the image), and a page of strokes 1728 pixels wide, each in one
// strip of tiffcp's TIFF: one page a kCcittPages entry. With /BlackIs1 true
// the data's black decodes to 1, which /Decode [1 0] paints black again.
std::vector<Page> ccittPages() {
    const fax::Bitmap& full = fax::textPage();
    fax::Bitmap top(full.width, 1100);
    for (uint32_t y = 0; y < top.height; ++y)
        for (uint32_t x = 0; x < top.width; ++x) top.set(x, y, full.at(x, y));
    const fax::Bitmap strokes = jb::textLike(1728, 1100, 9);
    std::vector<Page> pages;
    for (const CcittPage& c : kCcittPages) {
        const fax::Bitmap& b = c.strokes ? strokes : top;
        const std::vector<fax::Strip> strips = fax::libtiffStrips(fax::libtiffFile(b, c.scheme, b.height));
        EXPECT_EQ(strips.size(), 1u) << c.scheme;
        if (strips.empty()) continue;
        const std::string w = std::to_string(b.width * 72.0 / 300), h = std::to_string(b.height * 72.0 / 300);
        std::string parms = c.params;
        if (b.width != 1728) parms += " /Columns " + std::to_string(b.width);
        if (c.rows) parms += " /Rows " + std::to_string(b.height);
        const bool black1 = parms.find("/BlackIs1 true") != std::string::npos;
        Page page;
        page.name = std::string(c.scheme) + " " + c.params;
        page.content = "q " + w + " 0 0 " + h + " 0 0 cm /Im Do Q";
        page.image = "/Width " + std::to_string(b.width) + " /Height " + std::to_string(b.height) +
                     " /ColorSpace /DeviceGray /BitsPerComponent 1" + (black1 ? " /Decode [1 0]" : "") +
                     " /Filter /CCITTFaxDecode /DecodeParms << " + parms + " >>";
        page.data = strips[0].data;
        page.mediaBox = "0 0 " + w + " " + h;
        pages.push_back(std::move(page));
    }
    return pages;
}

// Images whose data end early, over a coloured background: what decoded is
// painted and the rows that never came are left unpainted, as Ghostscript
// leaves them (Poppler paints them white, or, under a colour key, not at
// all). A JBIG2 image with a colour key, whose region segment is cut short;
// Flate images cut short, without and with a colour key; a CCITT image and
// a CCITT image mask whose data end early; and a JPEG cut short (whose
// decoder fills the rest, as Ghostscript's does). Last, JPX images with an
// inverting Decode, with /ColorSpace and without, and one whose Decode goes
// past the range.
std::vector<Page> brokenImagePages(const jpx::TempDir& dir) {
    std::vector<Page> pages;
    const char* fill = "0.1 0.4 0.8 rg 0 0 216 144 re f 1 0 0 rg q 216 0 0 144 0 0 cm /Im Do Q";
    const jb::Bitmap text = jb::textLike(1800, 1200, 17);
    const std::string region =
        jb::segment(2, jb::kImmediateGenericRegion, {}, 1, jb::genericRegionMMR(text, 0, 0));
    const std::string jbig2 = jb::segment(1, jb::kPageInformation, {}, 1, jb::pageInformation(text.width, text.height)) +
                              region.substr(0, region.size() * 2 / 5);
    pages.push_back({"jbig2 cut short, colour key", fill,
                     "/ColorSpace /DeviceGray /BitsPerComponent 1 /Mask [255 255] /Filter /JBIG2Decode " + size(text),
                     jbig2, ""});
    const jpx::Samples rgb = jpx::pattern(450, 300, 3, 8, 9);
    std::string gray;
    for (size_t i = 0; i < rgb.v.size(); i += 3) gray += char(rgb.v[i]);
    const std::string flate = KPL::test::zlibCompress(gray);
    pages.push_back({"flate cut short", fill,
                     "/Width 450 /Height 300 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
                     flate.substr(0, flate.size() * 2 / 5), ""});
    pages.push_back({"flate cut short, colour key", fill,
                     "/Width 450 /Height 300 /ColorSpace /DeviceGray /BitsPerComponent 8 /Mask [255 255] "
                     "/Filter /FlateDecode",
                     flate.substr(0, flate.size() * 2 / 5), ""});
    const jb::Bitmap fax = jb::textLike(900, 600, 19);
    const std::vector<fax::Strip> strips = fax::libtiffStrips(fax::libtiffFile(fax, "g4", fax.height));
    EXPECT_EQ(strips.size(), 1u);
    if (!strips.empty()) {
        const std::string g4 = strips[0].data.substr(0, strips[0].data.size() * 2 / 5);
        const std::string parms = " /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 900 /Rows 600 >>";
        pages.push_back({"ccitt cut short", fill, "/ColorSpace /DeviceGray /BitsPerComponent 1 " + size(fax) + parms,
                         g4, ""});
        pages.push_back({"ccitt mask cut short", fill, "/ImageMask true " + size(fax) + parms, g4, ""});
    }
    std::string ppm = jpx::pnmOf(rgb);
    jpx::writeFile(dir.file("cut.ppm"), ppm);
    std::string log;
    EXPECT_EQ(jpx::run("convert " + dir.file("cut.ppm") + " -quality 90 " + dir.file("cut.jpg"), &log), 0) << log;
    const std::string jpeg = jpx::readFile(dir.file("cut.jpg"));
    pages.push_back({"jpeg cut short", fill, "/Width 450 /Height 300 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
                     jpeg.substr(0, jpeg.size() * 2 / 5), ""});
    const std::string jp2 = jpx::compress(dir, "decode.ppm", ppm, "decode.jp2", "-n 3");
    EXPECT_FALSE(jp2.empty());
    pages.push_back({"jpx with an inverting decode", fill,
                     "/Width 450 /Height 300 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Decode [1 0 1 0 1 0] "
                     "/Filter /JPXDecode",
                     jp2, ""});
    pages.push_back({"jpx without a space, inverting decode", fill,
                     "/Width 450 /Height 300 /Decode [1 0 1 0 1 0] /Filter /JPXDecode", jp2, ""});
    // A Decode past the range: every sample but 0 is white.
    const std::string gray2 = jpx::compress(dir, "gray.pgm", jpx::pnmOf(jpx::pattern(450, 300, 1, 8, 10)), "gray.jp2", "-n 3");
    EXPECT_FALSE(gray2.empty());
    pages.push_back({"gray jpx with a decode past the range", fill,
                     "/Width 450 /Height 300 /ColorSpace /DeviceGray /BitsPerComponent 8 /Decode [0 255] "
                     "/Filter /JPXDecode",
                     gray2, ""});
    // Data of fewer components than the image's space: its rows are not counted by length.
    pages.push_back({"gray jpx under an rgb space", fill,
                     "/Width 450 /Height 300 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /JPXDecode", gray2, ""});
    return pages;
}

// Renders the file with the tool and both peers; each page's PSNR against each.
void checkAgainstPeers(const jpx::TempDir& dir, const std::string& name, const std::string& pdf, size_t pages) {
    SCOPED_TRACE(name);
    // ORVO_E2E_KEEP names a folder that keeps the files and renders for a look.
    const char* keep = std::getenv("ORVO_E2E_KEEP");
    const std::string at = keep && *keep ? std::string(keep) : dir.path();
    const std::string file = at + "/" + name + ".pdf";
    std::filesystem::create_directories(at);
    jpx::writeFile(file, pdf);
    const std::string ours = at + "/" + name + "-ours", poppler = at + "/" + name + "-poppler", gs = at + "/" + name + "-gs";
    for (const std::string& d : {ours, poppler, gs}) std::filesystem::create_directories(d);
    std::string log;
    const std::string res = std::to_string(kResolution);
    std::string environment = "ORVO_ALLOW_VULKAN_CPU_DEVICES=1 VK_ICD_FILENAMES=" ORVO_VULKAN_CPU_DRIVER " LP_NUM_THREADS=4 ";
#ifdef ORVO_E2E_CHILD_WITHOUT_LEAK_CHECK
    // As in the suite's end-to-end tests: the CPU driver's one-time
    // allocations are reported from a module already unloaded.
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment += "ASAN_OPTIONS='" + std::string(asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0' ";
#endif
    ASSERT_EQ(jpx::run(environment + ORVO_TOOL_PATH + " " + file + " " + ours + "/p%u.png res=" + res, &log), 0) << log;
    ASSERT_EQ(jpx::run("pdftoppm -r " + res + " -png " + file + " " + poppler + "/p", &log), 0) << log;
    ASSERT_EQ(jpx::run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -r" + res +
                           " -dTextAlphaBits=4 -dGraphicsAlphaBits=4 -o " + gs + "/p%d.png " + file,
                       &log),
              0)
        << log;
    for (size_t i = 1; i <= pages; ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        const CDecodedImage o = decodePNG(ours + "/p" + std::to_string(i) + ".png");
        // pdftoppm numbers its pages with as many digits as the last one needs.
        std::string number = std::to_string(i);
        number.insert(0, std::to_string(pages).size() - number.size(), '0');
        const CDecodedImage p = decodePNG(poppler + "/p-" + number + ".png");
        const CDecodedImage g = decodePNG(gs + "/p" + std::to_string(i) + ".png");
        if (!o.ok || !p.ok || !g.ok) {
            ADD_FAILURE() << o.error << p.error << g.error;
            continue;
        }
        const double fromPoppler = boxPSNR(o, p), fromGs = boxPSNR(o, g), peers = boxPSNR(p, g);
        // Where the peers themselves are under the mark (Poppler smooths 1-bit
        // and 1:1 images, and misreads JPX data with /SMaskInData), the page
        // must still be within the mark of the other peer and as close to
        // the departing one as the peers are to each other.
        auto close = [&](double mine, double other) {
            return mine >= kMinimumPSNR || (other >= kMinimumPSNR && peers < kMinimumPSNR && mine >= peers - 0.5);
        };
        EXPECT_TRUE(close(fromPoppler, fromGs)) << fromPoppler << " dB from pdftoppm, " << fromGs
                                                << " dB from Ghostscript, the peers " << peers << " dB apart";
        EXPECT_TRUE(close(fromGs, fromPoppler)) << fromGs << " dB from Ghostscript, " << fromPoppler
                                                << " dB from pdftoppm, the peers " << peers << " dB apart";
        if (keep) std::printf("%s page %zu: %.1f dB from pdftoppm, %.1f dB from Ghostscript, peers %.1f dB\n", name.c_str(), i,
                              fromPoppler, fromGs, peers);
    }
}

TEST(EndToEndImageFilters, Jbig2PagesAgreeWithThePeers) {
    jpx::TempDir dir;
    const std::vector<Page> pages = jbig2Pages();
    checkAgainstPeers(dir, "jbig2", pdfOf(pages), pages.size());
}

TEST(EndToEndImageFilters, JpxPagesAgreeWithThePeers) {
    jpx::TempDir dir;
    const std::vector<Page> pages = jpxPages(dir);
    checkAgainstPeers(dir, "jpx", pdfOf(pages), pages.size());
    checkAgainstPeers(dir, "img2pdf", img2pdfOf(dir), 2);
}

TEST(EndToEndImageFilters, CcittPagesAgreeWithThePeers) {
    jpx::TempDir dir;
    checkAgainstPeers(dir, "g4-img2pdf", img2pdfOfG4(dir), 2);
    const std::vector<Page> pages = ccittPages();
    EXPECT_EQ(pages.size(), sizeof kCcittPages / sizeof *kCcittPages);
    checkAgainstPeers(dir, "ccitt-tiffcp", pdfOf(pages), pages.size());
}

TEST(EndToEndImageFilters, BrokenImagesPaintWhatDecoded) {
    jpx::TempDir dir;
    const std::vector<Page> pages = brokenImagePages(dir);
    checkAgainstPeers(dir, "broken", pdfOf(pages), pages.size());
}

}  // namespace
}  // namespace tooltest
