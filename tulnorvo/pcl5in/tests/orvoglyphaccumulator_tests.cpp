// The glyph accumulator on its own: which characters join a run, the place a
// run holds among its target's children, and its errors.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompath.h"
#include "kplerror.h"
#include "orvodevice.h"
#include "orvoglyphs.h"
#include "orvopaint.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

using Matrix = KPL::CTransformMatrix<double>;
const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvoglyphs";
const double kIdentity[6] = {1, 0, 0, 1, 0, 0};
constexpr double kEm = 16;

class OrvoGlyphAccumulatorTest : public RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        device = std::make_unique<COrvoDevice>(f());
        device->beginPage(612, 792);
        device->painter().setSourceTransparent(true);
        KPL::shared_ptr<CPcl5FontRegistry> registry = CPcl5FontRegistry::create(f(), nullptr);
        Pcl5FontCriteria criteria;
        criteria.symbolSet = 277;
        registry->selectByCharacteristics(criteria, 300);
        font = registry->getFont(criteria.selectedFont)->getDOMFont();
        // The page: a clip group of the device's would lay the run in a group of its own.
        target = device->currentPage();
        glyphs = CGlyphsAccumulator::create(f());
    }
    // The em square is y up; the page is y down.
    OrvoGlyphPaint paint() const { return {font, nullptr, Matrix(kEm, 0, 0, -kEm, 0, 0), device->blackBrush()}; }
    static KPL::CGlyphsCluster cluster(uint16_t glyph, char32_t unit) {
        KPL::CGlyphsCluster c;
        c.codePoints.push_back(unit);
        KPL::CIndicesGlyph g;
        g.hasIndex = true;
        g.index = glyph;
        c.glyphs.push_back(g);
        return c;
    }
    // A character at (x, y) in page space.
    void add(uint16_t glyph, double x, double y, uint8_t noBackground = 1) {
        double origin[2] = {x, y};
        glyphs->addGlyph(cluster(glyph, U'A' + glyph - 36), origin, false, noBackground, *device, paint(), kIdentity,
                         target);
    }
    std::vector<KPL::shared_ptr<KPL::IDOMNode>> children() const {
        std::vector<KPL::shared_ptr<KPL::IDOMNode>> out;
        for (auto n = target->getFirstChild(); n; n = n->getNextSibling()) out.push_back(n);
        return out;
    }
    static std::string indices(const KPL::shared_ptr<KPL::IDOMNode>& n) {
        auto g = KPL::dynamicCast<KPL::IDOMGlyphs>(n);
        return g ? std::string(g->getIndices().c_str()) : std::string("(not glyphs)");
    }

    std::unique_ptr<COrvoDevice> device;
    KPL::shared_ptr<KPL::IDOMFont> font;
    KPL::shared_ptr<KPL::IDOMNode> target;
    KPL::shared_ptr<IGlyphsAccumulator> glyphs;
};

TEST_F(OrvoGlyphAccumulatorTest, PlaceholderHoldsTheRunsPlaceUntilTheFlush) {
    add(36, 40, 40);
    // The open run is an empty group in the target, where the run will be.
    std::vector<KPL::shared_ptr<KPL::IDOMNode>> kids = children();
    ASSERT_EQ(kids.size(), 1u);
    auto placeholder = KPL::dynamicCast<KPL::IDOMGroup>(kids[0]);
    ASSERT_TRUE(placeholder);
    EXPECT_FALSE(placeholder->hasChildren());
    EXPECT_EQ(glyphs->openTarget().get(), static_cast<KPL::IDOMNode*>(target.get()));
    // A mark put in the target behind the accumulator's back stays above the run, and the next character,
    // though on the same line, starts a run after it.
    KPL::shared_ptr<KPL::IDOMGroup> mark = KPL::IDOMGroup::create(f(), Matrix(), nullptr);
    target->appendChild(mark);
    add(37, 40 + 0.6 * kEm, 40);
    glyphs->flush();
    EXPECT_FALSE(glyphs->openTarget());
    kids = children();
    ASSERT_EQ(kids.size(), 3u);
    EXPECT_EQ(indices(kids[0]), "36");
    EXPECT_EQ(kids[1].get(), static_cast<KPL::IDOMNode*>(mark.get()));
    EXPECT_EQ(indices(kids[2]), "37");
    // A flush with no run open does nothing.
    glyphs->flush();
    EXPECT_EQ(children().size(), 3u);
}

TEST_F(OrvoGlyphAccumulatorTest, CharactersJoinAheadAlongTheBaseline) {
    struct Case {
        const char* what;
        double dx, dy;  // ems from the first character
        size_t runs;
        const char* first;  // the first run's entries
    };
    const Case cases[] = {
        {"1.2 ems along", 1.2, 0, 1, "36,120;37"},
        {"1.6 ems along", 1.6, 0, 2, "36"},
        {"0.4 ems off the baseline", 0.6, 0.4, 1, "36,60;37,,0,-40"},
        {"0.6 ems off the baseline", 0.6, 0.6, 2, "36"},
        {"behind the first", -0.3, 0, 2, "36"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        while (target->getFirstChild()) target->extractChild(target->getFirstChild());
        add(36, 40, 40);
        add(37, 40 + c.dx * kEm, 40 + c.dy * kEm);
        glyphs->flush();
        const std::vector<KPL::shared_ptr<KPL::IDOMNode>> kids = children();
        ASSERT_EQ(kids.size(), c.runs);
        EXPECT_EQ(indices(kids[0]), c.first);
        auto run = KPL::dynamicCast<KPL::IDOMGlyphs>(kids[0]);
        ASSERT_TRUE(run);
        const KPL::KPLString text = run->getUnicodeString();
        ASSERT_EQ(text.size(), c.runs == 1 ? 2u : 1u);
        EXPECT_EQ(text[0], u'A');
    }
}

TEST_F(OrvoGlyphAccumulatorTest, OriginComesBackInTheTransformsSpace) {
    double origin[2] = {40, 24};
    glyphs->addGlyph(cluster(36, U'A'), origin, false, 1, *device, paint(), kIdentity, target);
    EXPECT_DOUBLE_EQ(origin[0], 40 / kEm);
    EXPECT_DOUBLE_EQ(origin[1], -24 / kEm);
    // The standalone node maps it alike and leaves the open run as it is.
    double other[2] = {80, 24};
    KPL::shared_ptr<KPL::IDOMGlyphs> node;
    glyphs->makeGlyphsNode(node, cluster(37, U'B'), other, false, *device, paint(), kIdentity);
    ASSERT_TRUE(node);
    EXPECT_DOUBLE_EQ(other[0], 80 / kEm);
    EXPECT_DOUBLE_EQ(other[1], -24 / kEm);
    EXPECT_EQ(indices(node), "37");
    EXPECT_EQ(children().size(), 1u);
    EXPECT_EQ(glyphs->openTarget().get(), static_cast<KPL::IDOMNode*>(target.get()));
}

TEST_F(OrvoGlyphAccumulatorTest, NodesAreLaidInTheEmSquareTurnedOver) {
    // A turned, scaled character under a target transform: the node's em is 1, its origin the em square's
    // position with y turned, and its transform turns y, then the character's axes, then the target's.
    const Matrix axes(0, -kEm, -kEm, 0, 0, 0);
    const double onTarget[6] = {2, 0, 0, 2, 10, 20};
    OrvoGlyphPaint turned = paint();
    turned.transform = axes;
    const Matrix expected(0, -2 * kEm, 2 * kEm, 0, 10, 20);
    double origin[2] = {40, 24};
    glyphs->addGlyph(cluster(36, U'A'), origin, false, 1, *device, turned, onTarget, target);
    // One em along the turned baseline (page up), then flush.
    double next[2] = {40, 24 - kEm};
    glyphs->addGlyph(cluster(37, U'B'), next, false, 1, *device, turned, onTarget, target);
    double single[2] = {40, 24};
    KPL::shared_ptr<KPL::IDOMGlyphs> alone;
    glyphs->makeGlyphsNode(alone, cluster(38, U'C'), single, false, *device, turned, onTarget);
    glyphs->flush();
    const std::vector<KPL::shared_ptr<KPL::IDOMNode>> kids = children();
    ASSERT_EQ(kids.size(), 1u);
    auto run = KPL::dynamicCast<KPL::IDOMGlyphs>(kids[0]);
    ASSERT_TRUE(run);
    ASSERT_TRUE(alone);
    for (const auto& node : {run, alone}) {
        EXPECT_DOUBLE_EQ(node->getFontRenderingEmSize(), 1);
        EXPECT_DOUBLE_EQ(node->getOriginX(), -24 / kEm);
        EXPECT_DOUBLE_EQ(node->getOriginY(), 40 / kEm);
        const Matrix m = node->getTransform();
        const double got[6] = {m.xx, m.xy, m.yx, m.yy, m.dx, m.dy};
        const double want[6] = {expected.xx, expected.xy, expected.yx, expected.yy, expected.dx, expected.dy};
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << i;
        // The origin lands where the character was put, through the target's transform.
        const KPL::PointTmpl<double> at = m.transform({node->getOriginX(), node->getOriginY()});
        EXPECT_NEAR(at.x, 2 * 40 + 10, 1e-9);
        EXPECT_NEAR(at.y, 2 * 24 + 20, 1e-9);
    }
    EXPECT_EQ(indices(run), "36,100;37");
}

TEST_F(OrvoGlyphAccumulatorTest, OpaqueRasterOperationWithoutInkGivesUpItsPlace) {
    // A blank glyph under raster operation 204 in the opaque source mode: no box to combine, nothing drawn.
    device->painter().setRop(204);
    device->painter().setSourceTransparent(false);
    KPL::shared_ptr<KPL::IDOMGlyphs> blank;
    double at[2] = {40, 40};
    glyphs->makeGlyphsNode(blank, cluster(1, U' '), at, false, *device, paint(), kIdentity);
    ASSERT_FALSE(blank->getBounds(true, false).width > 0);
    add(1, 40, 40, 0);
    ASSERT_EQ(children().size(), 1u);
    glyphs->flush();
    EXPECT_TRUE(children().empty());
    // With ink the run's place holds the raster-operation group.
    add(36, 40, 40, 0);
    glyphs->flush();
    const std::vector<KPL::shared_ptr<KPL::IDOMNode>> kids = children();
    ASSERT_EQ(kids.size(), 1u);
    KPL::PValue rop;
    ASSERT_TRUE(kids[0]->getProperty("RopGroup", rop));
}

TEST_F(OrvoGlyphAccumulatorTest, CellsArePaintedWhiteOnlyInTheOpaqueSourceWithABackground) {
    struct Case {
        const char* what;
        bool sourceTransparent;
        uint8_t noBackground;
        bool cells;  // a group of the white cells, then the run
    };
    const Case cases[] = {
        {"opaque source, background", false, 0, true},
        {"transparent source, background", true, 0, false},
        {"opaque source, no background", false, 1, false},
        {"transparent source, no background", true, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        while (target->getFirstChild()) target->extractChild(target->getFirstChild());
        device->painter().setSourceTransparent(c.sourceTransparent);
        add(36, 40, 40, c.noBackground);
        glyphs->flush();
        const std::vector<KPL::shared_ptr<KPL::IDOMNode>> kids = children();
        ASSERT_EQ(kids.size(), 1u);
        auto group = KPL::dynamicCast<KPL::IDOMGroup>(kids[0]);
        EXPECT_EQ(bool(group), c.cells);
        if (group) {
            ASSERT_TRUE(group->getFirstChild());
            EXPECT_TRUE(KPL::dynamicCast<KPL::IDOMPathNode>(group->getFirstChild()));
            EXPECT_EQ(indices(group->getLastChild()), "36");
        } else {
            EXPECT_EQ(indices(kids[0]), "36");
        }
    }
}

TEST_F(OrvoGlyphAccumulatorTest, ErrorsNameTheAccumulator) {
    struct Case {
        const char* what;
        std::function<void()> call;
        int code;
    };
    const Case cases[] = {
        {"no class factory", [] { CGlyphsAccumulator::create(nullptr); }, 16},
        {"a joining character of two glyph entries",
         [this] {
             add(36, 40, 40);
             KPL::CGlyphsCluster two = cluster(37, U'B');
             two.glyphs.push_back(two.glyphs[0]);
             double origin[2] = {40 + 0.6 * kEm, 40};
             glyphs->addGlyph(two, origin, false, 1, *device, paint(), kIdentity, target);
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const KPL::CKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), c.code);
            EXPECT_STREQ(e.getPlace(), kPlace);
        }
    }
}

}  // namespace
}  // namespace TulnOrvo::test
