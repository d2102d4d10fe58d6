// Which consecutive characters share a glyph run on the PCL5 DOM device:
// a character painted over its own white cell, or combined with what lies
// under it, starts a run of its own, so that it sees the characters before it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "orvodevice.h"
#include "orvopaint.h"
#include "pcl5input.h"
#include "pcl5interp.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";

class OrvoGlyphRunsTest : public RootTest {
protected:
    struct Page {
        int marks = 0;      // the page's own children
        int glyphNodes = 0;  // every glyphs node, inside groups too
    };
    Page run(const std::string& bytes) {
        jobs.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        CPcl5Interpreter interpreter(f(), p, Pcl5JobDefaults());
        interpreter.parsePages();
        Page result;
        auto page = interpreter.device().takeCompletedPage();
        if (!page) return result;
        std::function<void(const KPL::shared_ptr<KPL::IDOMNode>&, int)> walk =
            [&](const KPL::shared_ptr<KPL::IDOMNode>& first, int depth) {
                for (auto n = first; n; n = n->getNextSibling()) {
                    if (depth == 0) ++result.marks;
                    if (KPL::dynamicCast<KPL::IDOMGlyphs>(n)) ++result.glyphNodes;
                    if (auto g = KPL::dynamicCast<KPL::IDOMGroup>(n)) walk(g->getFirstChild(), depth + 1);
                }
            };
        walk(page->getFirstChild(), 0);
        return result;
    }
    std::vector<std::unique_ptr<std::string>> jobs;
};

TEST_F(OrvoGlyphRunsTest, OpaqueSourceAndDestinationOperationsKeepCharactersApart) {
    struct Case {
        const char* what;
        std::string setup;
        int marks;       // for the two characters "AB"
        int glyphNodes;  // a raster-operation group holds a black copy of its run as well
    };
    const Case cases[] = {
        {"transparent, 252", "", 1, 1},
        {"transparent, 240 (pattern only)", E + "*l240O", 1, 1},
        {"transparent, 204 (source only)", E + "*l204O", 1, 2},
        {"opaque, 252", E + "*v1N", 2, 2},
        {"opaque, 204 (the paint fills the box)", E + "*v1N" + E + "*l204O", 2, 2},
        {"transparent, 136 (source and destination)", E + "*l136O", 2, 4},
        {"transparent, 238 (source or destination)", E + "*l238O", 2, 4},
        {"transparent, 90 (pattern xor destination)", E + "*l90O", 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Page p = run(E + "E" + E + "&l0E" + E + "*p300x300Y" + c.setup + "AB" + E + "E");
        EXPECT_EQ(p.marks, c.marks);
        EXPECT_EQ(p.glyphNodes, c.glyphNodes);
    }
    // Back in the transparent mode the next characters join again.
    const Page p = run(E + "E" + E + "&l0E" + E + "*p300x300Y" + E + "*v1N" + "AB" + E + "*v0N" + "CD" + E + "E");
    EXPECT_EQ(p.marks, 3);
}

TEST_F(OrvoGlyphRunsTest, StandaloneNodeLeavesThePendingRunAlone) {
    using Matrix = KPL::CTransformMatrix<double>;
    COrvoDevice device(f());
    device.beginPage(612, 792);
    // The emulation's default: the source transparent.
    device.painter().setSourceTransparent(true);
    KPL::shared_ptr<CPcl5FontRegistry> registry = CPcl5FontRegistry::create(f(), nullptr);
    Pcl5FontCriteria criteria;
    criteria.symbolSet = 277;
    registry->selectByCharacteristics(criteria, 300);
    const KPL::shared_ptr<KPL::IDOMFont> font = registry->getFont(criteria.selectedFont)->getDOMFont();
    const Matrix axes(1, 0, 0, 1, 0, 0);
    const double k = 96.0 / 7200;
    device.showCharacter(font, 36, U'A', 1200, 3000, 3000, axes, false, 0, device.blackBrush());
    // The node a character at (3600, 3000) would start a run with: 12 points, placed at its origin.
    KPL::shared_ptr<KPL::IDOMGlyphs> node =
        device.makeGlyphsNode(font, 37, U'B', 1200, 3600, 3000, axes, false, 0, device.blackBrush());
    ASSERT_TRUE(node);
    EXPECT_EQ(std::string(node->getIndices().c_str()), "37");
    // Em 1: the 12 points are the matrix's axes, the place its origin through the matrix.
    EXPECT_DOUBLE_EQ(node->getFontRenderingEmSize(), 1);
    const Matrix placed = node->getTransform();
    EXPECT_NEAR(placed.xx, 1200 * k, 1e-9);
    EXPECT_NEAR(placed.yy, 1200 * k, 1e-9);
    const KPL::PointTmpl<double> at = placed.transform({node->getOriginX(), node->getOriginY()});
    EXPECT_NEAR(at.x, 3600 * k, 1e-9);
    EXPECT_NEAR(at.y, 3000 * k, 1e-9);
    EXPECT_EQ(node->getFill().get(), device.blackBrush().get());
    EXPECT_FALSE(device.makeGlyphsNode(font, 37, U'B', 1200, 0, 0, axes)->getFill());
    // The pending run did not see it: the next character still joins the first, and the node is on no page.
    device.showCharacter(font, 38, U'C', 1200, 3600, 3000, axes, false, 0, device.blackBrush());
    // Without paint, or on collapsed axes, a character is not drawn.
    device.showCharacter(font, 39, U'D', 1200, 4200, 3000, axes);
    device.showCharacter(font, 39, U'D', 1200, 4200, 3000, Matrix(0, 0, 0, 0, 0, 0), false, 0, device.blackBrush());
    device.flushPendingText();
    int runs = 0;
    std::string indices;
    for (auto n = device.currentPage()->getFirstChild(); n; n = n->getNextSibling())
        if (auto g = KPL::dynamicCast<KPL::IDOMGlyphs>(n)) ++runs, indices = g->getIndices().c_str();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(indices.substr(0, 3), "36,");
    EXPECT_EQ(indices.substr(indices.size() - 2), "38");
}

TEST_F(OrvoGlyphRunsTest, BrushesThatPaintAlikeShareARun) {
    COrvoDevice device(f());
    device.beginPage(612, 792);
    device.painter().setSourceTransparent(true);
    KPL::shared_ptr<CPcl5FontRegistry> registry = CPcl5FontRegistry::create(f(), nullptr);
    Pcl5FontCriteria criteria;
    criteria.symbolSet = 277;
    registry->selectByCharacteristics(criteria, 300);
    const KPL::shared_ptr<KPL::IDOMFont> font = registry->getFont(criteria.selectedFont)->getDOMFont();
    const KPL::CTransformMatrix<double> axes(1, 0, 0, 1, 0, 0);
    auto solid = [&](float r, float g, float b) -> KPL::shared_ptr<KPL::IDOMBrush> {
        const float v[3] = {r, g, b};
        return KPL::IDOMSolidColorBrush::create(f(), KPL::IDOMColorSpaceDeviceRGB::create(f()), 1.0f, v);
    };
    // Two brush objects of one red join; another colour starts a run.
    const KPL::shared_ptr<KPL::IDOMBrush> red = solid(1, 0, 0), alsoRed = solid(1, 0, 0), blue = solid(0, 0, 1);
    ASSERT_NE(red.get(), alsoRed.get());
    device.showCharacter(font, 36, U'A', 1200, 3000, 3000, axes, false, 0, red);
    device.showCharacter(font, 37, U'B', 1200, 3600, 3000, axes, false, 0, alsoRed);
    device.showCharacter(font, 38, U'C', 1200, 4200, 3000, axes, false, 0, blue);
    device.flushPendingText();
    std::vector<std::string> runs;
    for (auto n = device.currentPage()->getFirstChild(); n; n = n->getNextSibling())
        if (auto g = KPL::dynamicCast<KPL::IDOMGlyphs>(n)) runs.push_back(g->getIndices().c_str());
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].substr(0, 3), "36,");
    EXPECT_EQ(runs[1], "38");
}

TEST_F(OrvoGlyphRunsTest, PatternTextHasARunACharacter) {
    // Text in a shading: one run a character, each with the brush laid in its own space.
    const Page p = run(E + "E" + E + "&l0E" + E + "*p300x300Y" + E + "*c25G" + E + "*v2T" + "ABC" + E + "E");
    EXPECT_EQ(p.marks, 3);
    EXPECT_EQ(p.glyphNodes, 3);
}

}  // namespace
}  // namespace TulnOrvo::test
