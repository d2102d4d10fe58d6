// End to end: the XPS and OpenXPS packages of tests/xps/make_xps.py through
// orvorender. A package whose core properties name the suite is accepted and
// its pages come out at 96 and 150 dpi in the pixel sizes mutool draw gives
// for every page and xpstopng for the first document's pages (it renders no
// other); one that does not is refused with exit code 1 and writes nothing.
// The markup and content packages' pages (paths, glyph runs, image brushes)
// are compared with both peers, pixel by pixel; the flavours, an obfuscated
// copy of the font and pages stored in pieces give the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imagedecode.h"
#include "jpxfixtures.h"
#include "toolenvironment.h"

namespace tooltest {
namespace {

namespace fx = KPL::test::jpx;

const std::string kPackages = ORVO_XPS_PACKAGES;
const char* const kFlavours[] = {"xps", "oxps"};
constexpr int kPages = 5;          // two documents of 2 and 3 pages
constexpr int kFirstDocument = 2;  // what xpstopng renders

std::pair<uint32_t, uint32_t> sizeOf(const std::string& png) {
    const CDecodedImage image = decodePNG(png);
    EXPECT_TRUE(image.ok) << png << ": " << image.error;
    return {image.width, image.height};
}

}  // namespace

TEST(EndToEndXps, AcceptedPackagesRenderInThePeersPageSizes) {
    for (const char* flavour : kFlavours)
        for (int dpi : {96, 150}) {
            SCOPED_TRACE(std::string(flavour) + " at " + std::to_string(dpi) + " dpi");
            fx::TempDir dir;
            const std::string package = kPackages + "/suite." + flavour;
            const std::string res = std::to_string(dpi);
            std::string log;
            ASSERT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + package + " " + dir.path() + "/ours-%u.png res=" + res,
                              &log),
                      0)
                << log;
            ASSERT_EQ(fx::run("mutool draw -q -r " + res + " -o " + dir.path() + "/mu-%d.png " + package, &log), 0)
                << log << " (mupdf-tools come with scripts/install-deps.sh)";
            ASSERT_EQ(fx::run("xpstopng -r " + res + " " + package + " " + dir.path() + "/gx", &log), 0)
                << log << " (libgxps-utils come with scripts/install-deps.sh)";
            for (int p = 1; p <= kPages; ++p) {
                const auto ours = sizeOf(dir.path() + "/ours-" + std::to_string(p) + ".png");
                EXPECT_EQ(ours, sizeOf(dir.path() + "/mu-" + std::to_string(p) + ".png")) << "page " << p;
                if (p <= kFirstDocument) {
                    EXPECT_EQ(ours, sizeOf(dir.path() + "/gx-" + std::to_string(p) + ".png")) << "page " << p;
                }
            }
        }
}

// Each page of markup.xps: what it draws and which peers draw it as the
// markup says.
struct MarkupPage {
    const char* what;
    bool xpstopng;
    const char* whyNot;
};
const MarkupPage kMarkupPages[] = {
    {"solid fills and strokes, both fill rules", true, ""},
    {"dashes, joins and caps", false, "xpstopng takes dash lengths as page units, not multiples of the thickness"},
    {"curves, arcs and transforms", false, "xpstopng draws no rotated elliptical arc"},
    {"canvas clip, opacity and matrix transforms", true, ""},
    {"sRGB and scRGB colours with alpha", false, "xpstopng paints scRGB values as if they were sRGB"},
    {"element geometry with every segment kind, a geometry transform and element clips", false,
     "xpstopng fills the geometry of a Path.Clip element instead of clipping with it"},
    {"page and canvas resources", true, ""},
};

// Each page of content.xps (glyph runs and image brushes), as above.
const MarkupPage kContentPages[] = {
    {"glyph runs: text, Indices advances and offsets, glyph indices, transforms, alpha", true, ""},
    {"right-to-left and sideways runs", true, ""},
    {"bold and italic simulations", true, ""},
    {"the first face of a collection, with and without fragment", false,
     "xpstopng takes the face fragment of a FontUri as part of the part name"},
    {"JPEG image brushes with viewbox, viewport and transform", true, ""},
    {"PNG and TIFF image brushes", true, ""},
};

// At 96 dpi (aafactor 4, as the suite is checked) each page is within 3 dB of
// the peers' agreement with each other (agreement above 40 dB counts as 40)
// and never under 25 dB, 4 x 4 box-averaged as peer-fidelity.py measures.
// With one peer left out the bound is 37 dB against the other.
void expectPagesAgreeWithThePeers(const std::string& name, const MarkupPage* pages, size_t count) {
    fx::TempDir dir;
    const std::string package = kPackages + "/" + name;
    std::string log;
    ASSERT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + package + " " + dir.path() + "/ours-%u.png res=96 aafactor=4",
                      &log),
              0)
        << log;
    ASSERT_EQ(fx::run("mutool draw -q -r 96 -o " + dir.path() + "/mu-%d.png " + package, &log), 0) << log;
    ASSERT_EQ(fx::run("xpstopng -r 96 " + package + " " + dir.path() + "/gx", &log), 0) << log;
    const bool keep = std::getenv("ORVO_E2E_PRINT") != nullptr;
    for (size_t p = 1; p <= count; ++p) {
        const MarkupPage& page = pages[p - 1];
        SCOPED_TRACE("page " + std::to_string(p) + ": " + page.what);
        const CDecodedImage ours = decodePNG(dir.path() + "/ours-" + std::to_string(p) + ".png");
        const CDecodedImage mu = decodePNG(dir.path() + "/mu-" + std::to_string(p) + ".png");
        const CDecodedImage gx = decodePNG(dir.path() + "/gx-" + std::to_string(p) + ".png");
        ASSERT_TRUE(ours.ok && mu.ok && gx.ok);
        const double fromMu = boxPSNR(ours, mu), fromGx = boxPSNR(ours, gx), peers = boxPSNR(mu, gx);
        const double bound = std::max(25.0, (page.xpstopng ? std::min(peers, 40.0) : 40.0) - 3.0);
        EXPECT_GE(fromMu, bound) << "from mutool; the peers " << peers << " dB apart";
        if (page.xpstopng) { EXPECT_GE(fromGx, bound) << "from xpstopng; the peers " << peers << " dB apart"; }
        if (keep)
            std::printf("%s page %zu: %.1f dB from mutool, %.1f dB from xpstopng%s, peers %.1f dB\n", name.c_str(), p,
                        fromMu, fromGx, page.xpstopng ? "" : " (left out)", peers);
    }
}

TEST(EndToEndXps, MarkupPagesAgreeWithThePeers) {
    expectPagesAgreeWithThePeers("markup.xps", kMarkupPages, std::size(kMarkupPages));
}

TEST(EndToEndXps, GlyphAndImagePagesAgreeWithThePeers) {
    expectPagesAgreeWithThePeers("content.xps", kContentPages, std::size(kContentPages));
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The pages of two packages are the same files.
void expectSamePages(const std::string& a, const std::string& b, size_t pages) {
    SCOPED_TRACE(a + " and " + b);
    fx::TempDir dir;
    std::string log;
    for (const std::string& name : {a, b})
        ASSERT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + kPackages + "/" + name + " " + dir.path() + "/" +
                              name + "-%u.png res=96",
                          &log),
                  0)
            << log;
    for (size_t p = 1; p <= pages; ++p) {
        const std::string first = fileBytes(dir.path() + "/" + a + "-" + std::to_string(p) + ".png");
        ASSERT_FALSE(first.empty()) << "page " << p;
        EXPECT_TRUE(first == fileBytes(dir.path() + "/" + b + "-" + std::to_string(p) + ".png")) << "page " << p;
    }
}

// The flavours differ only in namespaces and relationship types: the same files.
TEST(EndToEndXps, BothFlavoursGiveTheSamePages) {
    expectSamePages("markup.xps", "markup.oxps", std::size(kMarkupPages));
    expectSamePages("content.xps", "content.oxps", std::size(kContentPages));
}

// An obfuscated copy of the font draws as the plain one; pages stored in
// interleaved pieces as pages stored whole.
TEST(EndToEndXps, ObfuscatedFontsAndInterleavedPagesGiveTheSamePages) {
    for (const char* flavour : kFlavours) {
        const std::string content = std::string("content.") + flavour;
        expectSamePages(content, std::string("content-obfuscated.") + flavour, std::size(kContentPages));
        expectSamePages(content, std::string("content-pieces.") + flavour, std::size(kContentPages));
    }
}

// Canvases nested 300 deep (the renderer once stopped at 256, the input takes
// 1,000): the renderer draws the fill they hold. mutool's own stack gives
// out on them.
TEST(EndToEndXps, DeeplyNestedCanvasesRender) {
    for (const char* flavour : kFlavours) {
        SCOPED_TRACE(flavour);
        fx::TempDir dir;
        std::string log;
        ASSERT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + kPackages + "/nested." + flavour + " " + dir.path() +
                              "/ours-%u.png res=96",
                          &log),
                  0)
            << log;
        const CDecodedImage page = decodePNG(dir.path() + "/ours-1.png");
        ASSERT_TRUE(page.ok) << page.error << log;
        ASSERT_EQ(page.width, 192u);
        ASSERT_GE(page.channels, 3u);
        auto at = [&](uint32_t x, uint32_t y, uint32_t c) {
            return page.samples[(size_t(y) * page.width + x) * page.channels + c];
        };
        EXPECT_EQ(at(96, 96, 0), 0x30);
        EXPECT_EQ(at(96, 96, 1), 0x60);
        EXPECT_EQ(at(96, 96, 2), 0xC0);
        EXPECT_EQ(at(4, 4, 0), 0xFF);
    }
}

TEST(EndToEndXps, APackageThatDoesNotNameTheSuiteIsRefused) {
    for (const char* flavour : kFlavours) {
        SCOPED_TRACE(flavour);
        fx::TempDir dir;
        std::string log;
        EXPECT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + kPackages + "/other." + flavour + " " + dir.path() +
                              "/ours-%u.png",
                          &log),
                  1)
            << log;
        EXPECT_NE(log.find("does not appear to be a Olvand Working Group test file"), std::string::npos) << log;
        EXPECT_FALSE(decodePNG(dir.path() + "/ours-1.png").ok);
    }
}

}  // namespace tooltest
