// End to end: pages of tiling patterns rendered by orvorender at 150 dpi
// (aafactor=4) on Mesa's CPU Vulkan device and by pdftoppm, at least 30 dB
// apart in box-4 PSNR (4 x 4 blocks averaged first): a cell whose content
// clips, shows TrueType, CID and Type 3 text and paints a form, an image, a
// shading, a pattern and a group, an uncoloured cell, and one that runs
// q, Q and gs;
// a form painting a tiling and a shading
// pattern at two places; tiling patterns inside transparency groups that
// scale and one that does not. The form's page also renders as the
// form's content painted directly at the same places does. The geometry
// lies on whole pixels at 150 dpi (0.48 pt): pattern steps that are not
// whole pixels drift differently in each renderer. Each file carries the
// suite's Title, so that the tool renders it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "imagedecode.h"
#include "jpxfixtures.h"
#include "testbytes.h"

namespace tooltest {
namespace {

namespace jpx = KPL::test::jpx;

constexpr double kMinimumPSNR = 30.0;
const char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::string stream(const std::string& entries, const std::string& data) {
    return KPL::test::pdfStream(entries, data);
}

// One file of the pages (216 x 144 pt each): their contents and the shared objects from 10 on.
std::string pdfOf(const std::vector<std::string>& contents, const std::string& resources,
                  const std::map<int, std::string>& shared) {
    std::map<int, std::string> objects = shared;
    std::string kids;
    for (size_t i = 0; i < contents.size(); ++i) {
        const int page = 100 + 2 * int(i);
        kids += std::to_string(page) + " 0 R ";
        objects[page] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 216 144] /Resources << " + resources +
                        " >> /Contents " + std::to_string(page + 1) + " 0 R >>";
        objects[page + 1] = stream("", contents[i]);
    }
    objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    objects[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) + " >>";
    objects[3] = "<< /Title (Olvand PDF Output Test Suite: tiling patterns) >>";
    return KPL::test::pdfWithTable(objects, "/Root 1 0 R /Info 3 0 R");
}

// A two-colour checker cell of the size given, in pattern space units.
std::string checker(int size, const std::string& matrix) {
    const std::string h = std::to_string(size / 2), s = std::to_string(size);
    return stream("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 " + s + " " + s + "] /XStep " +
                      s + " /YStep " + s + " /Matrix [" + matrix + "]",
                  "0.95 0.55 0.55 rg 0 0 " + h + " " + h + " re f 0.55 0.55 0.95 rg " + h + " " + h + " " + h + " " + h +
                      " re f");
}

// The cell of the first file: units of one pixel at 150 dpi.
std::string cellsFile() {
    const std::string dejaVu = jpx::readFile(kDejaVu);
    EXPECT_FALSE(dejaVu.empty()) << kDejaVu;
    const std::string cell =
        // A clip to the left half of a red rectangle.
        "q 0 0 50 130 re W n 0.9 0.2 0.2 rg 0 0 100 130 re f Q "
        // TrueType, CID and Type 3 text.
        "0 0 0 rg BT /TT 36 Tf 60 90 Td (A) Tj ET BT /CID 36 Tf 90 90 Td <0025> Tj ET "
        "0 0.4 0 rg BT /T3 20 Tf 130 96 Td (ab) Tj ET "
        // A form, an image, a shading under a clip, a pattern and a group.
        "q 1 0 0 1 60 50 cm /Fm Do Q q 30 0 0 30 100 50 cm /Im Do Q "
        "q 140 0 60 40 re W n 1 0 0 1 140 0 cm /Sh sh Q /Pattern cs /P2 scn 140 40 60 40 re f "
        "q 1 0 0 1 60 0 cm /Gr Do Q";
    const std::string resources =
        "/Font << /TT 11 0 R /T3 12 0 R /CID 13 0 R >> /XObject << /Fm 14 0 R /Im 15 0 R /Gr 16 0 R >> "
        "/Pattern << /P2 17 0 R >> /ExtGState << /GS1 << /ca 0.6 >> >> /Shading << /Sh << /ShadingType 2 "
        "/ColorSpace /DeviceRGB /Coords [0 0 60 0] /Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] "
        "/C1 [0 0 1] /N 1 >> >> >>";
    std::map<int, std::string> objects = {
        {10, stream("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 210 130] /XStep 220 "
                    "/YStep 144 /Matrix [0.48 0 0 0.48 4.8 4.8] /Resources << " + resources + " >>",
                    cell)},
        {11, "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FirstChar 32 /LastChar 126 /Encoding "
             "/WinAnsiEncoding /FontDescriptor 18 0 R >>"},
        {12, "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
             "/CharProcs << /a 19 0 R /b 20 0 R >> /Encoding << /Type /Encoding /Differences [97 /a /b] >> "
             "/FirstChar 97 /LastChar 98 /Widths [1000 1000] >>"},
        {13, "<< /Type /Font /Subtype /Type0 /BaseFont /DejaVuSans /Encoding /Identity-H /DescendantFonts [21 0 R] >>"},
        {14, stream("/Type /XObject /Subtype /Form /BBox [0 0 40 40]", "0 0.6 0 rg 0 0 30 30 re f")},
        {15, stream("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 8",
                    std::string("\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\x00", 12))},
        {16, stream("/Type /XObject /Subtype /Form /BBox [0 0 80 40] /Group << /S /Transparency >>",
                    "/GS1 gs 1 0.5 0 rg 0 0 70 40 re f")},
        {17, stream("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 30 20] /XStep 30 "
                    "/YStep 20",
                    "0.2 0.2 0.8 rg 0 0 20 10 re f")},
        {18, "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 /FontBBox [-1021 -463 1793 1232] /Ascent 928 "
             "/Descent -236 /CapHeight 700 /ItalicAngle 0 /StemV 80 /FontFile2 22 0 R >>"},
        {19, stream("", "1000 0 0 0 800 800 d1 100 0 600 700 re f")},
        {20, stream("", "1000 0 d0 1 0 0 rg 0 0 500 500 re f")},
        {21, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /DejaVuSans /CIDSystemInfo << /Registry (Adobe) "
             "/Ordering (Identity) /Supplement 0 >> /FontDescriptor 23 0 R /CIDToGIDMap /Identity /DW 600 >>"},
        {22, stream("", dejaVu)},
        {23, "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 4 /FontBBox [-1021 -463 1793 1232] /Ascent 928 "
             "/Descent -236 /CapHeight 700 /ItalicAngle 0 /StemV 80 /FontFile2 22 0 R >>"},
    };
    // An uncoloured cell (pdftoppm paints the colours such a cell sets: the cell here sets none).
    objects[24] = stream("/Type /Pattern /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 210 130] /XStep 220 "
                         "/YStep 144 /Matrix [0.48 0 0 0.48 4.8 4.8] /Resources << " + resources + " >>",
                         "0 0 100 60 re f BT /T3 40 Tf 110 20 Td (a) Tj ET 0 70 60 60 re f");
    // An uncoloured cell that saves, restores and changes the graphics state.
    objects[25] = stream("/Type /Pattern /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 100 100] /XStep 110 "
                         "/YStep 110 /Matrix [0.48 0 0 0.48 4.8 4.8] /Resources << /ExtGState << /GS0 << /Type "
                         "/ExtGState /LW 10 /OP true /TR /Identity >> >> >>",
                         "q /GS0 gs 10 10 40 40 re f Q q 1 0 0 1 50 50 cm 0 0 40 40 re f Q /GS0 gs 15 85 m 40 60 l S");
    // Three cells, and paper beside them.
    return pdfOf({"/Pattern cs /P1 scn 0 0 216 72 re f", "/PU cs 0.2 0.5 0.3 /P3 scn 0 0 216 72 re f",
                  "/PU cs 0.7 0.3 0.2 /P4 scn 0 0 216 96 re f"},
                 "/Pattern << /P1 10 0 R /P3 24 0 R /P4 25 0 R >> /ColorSpace << /PU [/Pattern /DeviceRGB] >>", objects);
}

// Pages in units of one pixel at 150 dpi: a form of a tiling and a shading
// pattern at two places, the same marks painted directly, and a group form
// of a tiling pattern under a matrix that scales and under one that does
// not, with a coloured and with an uncoloured pattern.
std::string capturesFile() {
    const std::string px = "0.48 0 0 0.48 0 0 cm ";
    const std::string shading = "/PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [80 0 160 0] "
                                "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 1 0] /C1 [0 0.5 1] /N 1 >> /Extend "
                                "[true true] >>";
    std::map<int, std::string> objects = {
        {10, stream("/Type /XObject /Subtype /Form /BBox [0 0 180 90] /Resources << /Pattern << /P 11 0 R /S 12 0 R "
                    ">> >>",
                    "/Pattern cs /P scn 0 0 80 80 re f /S scn 90 0 80 80 re f")},
        {11, checker(40, "1 0 0 1 4 4")},
        {12, "<< /Type /Pattern /Matrix [1 0 0 1 10 0] " + shading + " >>"},
        {13, stream("/Type /XObject /Subtype /Form /BBox [0 0 100 100] /Group << /S /Transparency >> /Resources << "
                    "/Pattern << /P 11 0 R >> >>",
                    "/Pattern cs /P scn 0 0 100 100 re f")},
        // An uncoloured tiling pattern in a group form.
        {14, stream("/Type /XObject /Subtype /Form /BBox [0 0 100 100] /Group << /S /Transparency >> /Resources << "
                    "/Pattern << /P 15 0 R >> /ColorSpace << /PU [/Pattern /DeviceRGB] >> >>",
                    "/PU cs 0.55 0.8 0.65 /P scn 0 0 100 100 re f")},
        {15, stream("/Type /Pattern /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 40 40] /XStep 40 /YStep 40 "
                    "/Matrix [1 0 0 1 4 4]",
                    "0 0 20 20 re f 20 20 20 20 re f")},
    };
    // The form's patterns for the direct painting: their matrices followed
    // by the use and the pixel scale (a page's patterns lie in its default space).
    struct M {
        double a, b, c, d, e, f;
        M then(const M& o) const {
            return {a * o.a + b * o.c, a * o.b + b * o.d, c * o.a + d * o.c, c * o.b + d * o.d, e * o.a + f * o.c + o.e,
                    e * o.b + f * o.d + o.f};
        }
        std::string text() const {
            char t[160];
            std::snprintf(t, sizeof t, "%.9g %.9g %.9g %.9g %.9g %.9g", a, b, c, d, e, f);
            return t;
        }
    };
    const M pixels{0.48, 0, 0, 0.48, 0, 0};
    const std::vector<M> uses = {{1, 0, 0, 1, 20, 20}, {1.5, 0, 0, 1.5, 20, 130}};
    std::string viaForm = px, direct = px, names;
    for (size_t i = 0; i < uses.size(); ++i) {
        const int tiling = 20 + 2 * int(i), shade = tiling + 1;
        const std::string use = uses[i].text();
        const std::string t = "T" + std::to_string(i), s = "S" + std::to_string(i);
        viaForm += "q " + use + " cm /Fm Do Q ";
        direct += "q " + use + " cm /Pattern cs /" + t + " scn 0 0 80 80 re f /" + s + " scn 90 0 80 80 re f Q ";
        objects[tiling] = checker(40, M{1, 0, 0, 1, 4, 4}.then(uses[i]).then(pixels).text());
        objects[shade] = "<< /Type /Pattern /Matrix [" + M{1, 0, 0, 1, 10, 0}.then(uses[i]).then(pixels).text() + "] " +
                         shading + " >>";
        names += "/" + t + " " + std::to_string(tiling) + " 0 R /" + s + " " + std::to_string(shade) + " 0 R ";
    }
    const std::string groups = px + "q 2 0 0 2 20 20 cm /Gr Do Q q 1 0 0 1 280 40 cm /Gr Do Q";
    const std::string uncoloured = px + "q 1.5 0 0 1.5 20 20 cm /Gu Do Q q 1 0 0 1 280 40 cm /Gu Do Q";
    return pdfOf({viaForm, direct, groups, uncoloured}, "/XObject << /Fm 10 0 R /Gr 13 0 R /Gu 14 0 R >> /Pattern << " + names + ">>",
                 objects);
}

// Renders the file with the tool and with pdftoppm; the pages of both.
struct Rendered {
    std::vector<CDecodedImage> ours, poppler;
};
Rendered render(const jpx::TempDir& dir, const std::string& name, const std::string& pdf, size_t pages) {
    // ORVO_E2E_KEEP names a folder that keeps the files and renders for a look.
    const char* keep = std::getenv("ORVO_E2E_KEEP");
    const std::string at = keep && *keep ? std::string(keep) : dir.path();
    const std::string file = at + "/" + name + ".pdf", ours = at + "/" + name + "-ours", poppler = at + "/" + name + "-poppler";
    jpx::writeFile(file, pdf);
    for (const std::string& d : {ours, poppler}) std::filesystem::create_directories(d);
    std::string environment = "ORVO_ALLOW_VULKAN_CPU_DEVICES=1 VK_ICD_FILENAMES=" ORVO_VULKAN_CPU_DRIVER " LP_NUM_THREADS=4 ";
#ifdef ORVO_E2E_CHILD_WITHOUT_LEAK_CHECK
    // As in the suite's end-to-end tests: the CPU driver's one-time
    // allocations are reported from a module already unloaded.
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment += "ASAN_OPTIONS='" + std::string(asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0' ";
#endif
    std::string log;
    Rendered r;
    EXPECT_EQ(jpx::run(environment + ORVO_TOOL_PATH + " " + file + " " + ours + "/p%u.png res=150 aafactor=4", &log), 0)
        << log;
    EXPECT_EQ(jpx::run("pdftoppm -r 150 -png " + file + " " + poppler + "/p", &log), 0) << log;
    for (size_t i = 1; i <= pages; ++i) {
        r.ours.push_back(decodePNG(ours + "/p" + std::to_string(i) + ".png"));
        // pdftoppm numbers its pages with as many digits as the last one needs.
        r.poppler.push_back(decodePNG(poppler + "/p-" + std::to_string(i) + ".png"));
        EXPECT_TRUE(r.ours.back().ok && r.poppler.back().ok) << r.ours.back().error << r.poppler.back().error;
    }
    return r;
}

void expectCloseToPoppler(const Rendered& r) {
    for (size_t i = 0; i < r.ours.size(); ++i) {
        if (!r.ours[i].ok || !r.poppler[i].ok) continue;
        const double db = boxPSNR(r.ours[i], r.poppler[i], 4);
        EXPECT_GE(db, kMinimumPSNR) << "page " << i + 1;
        if (std::getenv("ORVO_E2E_KEEP")) std::printf("page %zu: %.1f dB from pdftoppm\n", i + 1, db);
    }
}

TEST(EndToEndPatterns, ATilingCellRendersAsPopplerRendersIt) {
    jpx::TempDir dir;
    const Rendered r = render(dir, "tiling-cells", cellsFile(), 3);
    expectCloseToPoppler(r);
}

TEST(EndToEndPatterns, PatternsUnderFormsAndGroupsRenderAsPopplerRendersThem) {
    jpx::TempDir dir;
    const Rendered r = render(dir, "pattern-captures", capturesFile(), 4);
    expectCloseToPoppler(r);
    // The form's uses paint what its content painted directly there paints.
    ASSERT_TRUE(r.ours.size() == 4 && r.ours[0].ok && r.ours[1].ok);
    EXPECT_GE(boxPSNR(r.ours[0], r.ours[1], 1), 45.0);
}

}  // namespace
}  // namespace tooltest
