// Tiling brushes and visual brushes as tiling patterns: made once per brush
// and device transformation, uncoloured patterns over their colour's space,
// far origins brought near, one-cell visual patterns.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dombrush.h"
#include "domderivedimages.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompagejob.h"
#include "dompaint.h"
#include "dompath.h"
#include "domtesthelpers.h"
#include "forms.h"
#include "vmcore.h"

using namespace KPL;
using domadaptertest::linesWith;
using domadaptertest::PageJob;

namespace {

// Each test builds brushes with the helpers below, fills a rectangle with them on a one-off page
// and paints that page through a PageJob. Results come from two places: the returned trace,
// searched for marks such as fill, and the job's interpreter, asked afterwards through
// j.trace.eval for counters and for the pattern cache in userdict. A fresh PageJob per case keeps
// counters and cache entries from leaking into the next case.
class DomTilingTest : public ::testing::Test {
protected:
    // makepattern and the pattern colours come with the forms subsystem.
    static void SetUpTestSuite() { formsRegister(); }
    IKPLClassFactory* f() const { return factory.get(); }
    shared_ptr<IDOMBrush> solid(float r, float g, float b) const {
        const float v[3] = {r, g, b};
        return IDOMSolidColorBrush::create(f(), IDOMColorSpaceDeviceRGB::create(f()), 1, v);
    }
    // Rectangles are x, y, width, height, so the default area spans 10 to 40 across and 20 to 60
    // down. The matrix becomes the node's transform, which lets one brush be painted under several
    // device transformations.
    shared_ptr<IDOMPathNode> filled(const shared_ptr<IDOMBrush>& brush, RectTmpl<double> area = {10, 20, 30, 40},
                                    const CTransformMatrix<double>& m = {}) const {
        auto node = IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), area, true, {}), brush, {},
                                               nullptr, 1, kDOMBlendModeNormal, 0);
        node->setTransform(m);
        return node;
    }
    // A cell of one blue square.
    shared_ptr<IDOMNode> cell() const {
        auto g = IDOMGroup::create(f(), {}, nullptr);
        g->appendChild(filled(solid(0, 0, 1), {0, 0, 2, 2}));
        g->setCompletedRecursive();
        return g;
    }
    // The step serves both directions. With the defaults a 4 by 4 box repeats every 5 units,
    // leaving a gap of 1 between cells. Paint type 2 carries its own colour, red here; for other
    // types the colour stays null.
    shared_ptr<IDOMTilingPatternBrush> tiling(RectTmpl<double> box = {0, 0, 4, 4}, const CDOMBrushMatrix& m = {},
                                              uint8_t paintType = 1, float step = 5) const {
        shared_ptr<IDOMColor> colour;
        if (paintType == 2) {
            CKPLVector<float> v;
            v.push_back(1);
            v.push_back(0);
            v.push_back(0);
            colour = IDOMColor::createFromVector(f(), IDOMColorSpaceDeviceRGB::create(f()), 1, v);
        }
        return IDOMTilingPatternBrush::create(f(), cell(), box, paintType, colour, step, step, 1, m);
    }
    // Runs the PostScript hooks first, since they must be in place before the page paints. The
    // counting wrapper keeps the former procedure under origadd, leaves its operands untouched on
    // the stack and writes the counter into userdict by name, whatever dictionary is current at
    // that moment. A test's own hooks go in through before. The job's error lands in paintError,
    // so check that after the call.
    std::string paint(PageJob& j, const std::vector<shared_ptr<IDOMNode>>& nodes, const std::string& before = "") {
        // Patterns made for the cache are counted as they are stored.
        j.trace.run("/MadePatterns 0 def /origadd /addToDOMTilingBrushCache load def "
                    "/addToDOMTilingBrushCache { userdict /MadePatterns MadePatterns 1 add put origadd } def " +
                    before);
        auto page = IDOMFixedPage::create(f(), 96, 192);
        for (auto& n : nodes) page->appendChild(n);
        const std::string t = j.paint(page);
        paintError = j.error();
        return t;
    }
    // The error of the latest paint() call, empty on success; the next call overwrites it.
    std::string paintError;
    shared_ptr<IKPLClassFactory> factory = test::makeFactory();
};

// The first number counts stores into the cache and the second its entries. Reading both tells
// reuse from replacement: a pattern made twice under one key would give "2 1", not "1 1".
TEST_F(DomTilingTest, APatternIsMadeOncePerBrushAndDeviceTransformation) {
    const struct {
        const char* name;
        // A move of 40 units expects a second pattern although the scale is unchanged, so the
        // translation counts as part of the transformation.
        CTransformMatrix<double> second;  // the second node's transform
        const char* made;                 // patterns made, cache entries
    } cases[] = {
        {"the same transformation", {1, 0, 0, 1, 0, 0}, "1 1"},
        {"moved by whole units", {1, 0, 0, 1, 40, 0}, "2 2"},
        {"scaled", {2, 0, 0, 2, 0, 0}, "2 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob j(DOM_PAINT_RENDER, f());
        // Both nodes must share this one brush object, because the pattern is kept per brush.
        auto b = tiling();
        const std::string t = paint(j, {filled(b), filled(b, {10, 20, 30, 40}, c.second)});
        EXPECT_EQ(paintError, "") << j.trace.job().messages;
        EXPECT_EQ(j.trace.eval("MadePatterns userdict /DOMTilingBrushCache get length"), c.made);
        // Each fill paints through the pattern; its cell paints nothing by itself.
        EXPECT_EQ(linesWith(t, {"fill"}), "fill\nfill\n") << t;
    }
}

TEST_F(DomTilingTest, EmptyCellsAndEmptyViewportsPaintNothing) {
    // One brush has a cell box of no size, the other a viewport of width 0 but height 40, so a
    // single zero dimension is enough to make it empty.
    auto zeroCell = IDOMTilingPatternBrush::create(f(), cell(), RectTmpl<double>(0, 0, 0, 0), 1, nullptr, 5, 5, 1, {});
    auto flat = IDOMVisualBrush::create(f(), cell(), {0, 0, 4, 4}, {10, 20, 0, 40}, {}, 1, eDOMTileNone);
    for (const shared_ptr<IDOMBrush>& b : {shared_ptr<IDOMBrush>(zeroCell), shared_ptr<IDOMBrush>(flat)}) {
        PageJob j(DOM_PAINT_RENDER, f());
        const std::string t = paint(j, {filled(b)});
        EXPECT_EQ(paintError, "");
        EXPECT_EQ(linesWith(t, {"fill"}), "");
        // Besides a count of 0, the cache dictionary itself must be absent from userdict.
        EXPECT_EQ(j.trace.eval("MadePatterns userdict /DOMTilingBrushCache known"), "0 false");
    }
}

TEST_F(DomTilingTest, UncolouredPatternsAreSetOverTheirColoursSpace) {
    PageJob j(DOM_PAINT_RENDER, f());
    const std::string t = paint(j, {filled(tiling({0, 0, 4, 4}, {}, 2))});
    EXPECT_EQ(paintError, "") << j.trace.job().messages;
    EXPECT_EQ(linesWith(t, {"fill"}), "fill\n");
    // The forall pushes key and value of each entry; exch pop drops the key and leaves the
    // pattern, whose PaintType is read. "1 2" thus means one pattern made, one entry, of paint
    // type 2.
    EXPECT_EQ(j.trace.eval("MadePatterns userdict /DOMTilingBrushCache get { exch pop /PaintType get } forall"),
              "1 2");
    // The pattern's colour: red in RGB, set before the fill.
    const std::string before = t.substr(0, t.find("\nfill\n"));
    // The search covers just the text ahead of the first fill, so a colour set later cannot
    // satisfy it.
    EXPECT_NE(before.rfind("values=fffe,0000,0000"), std::string::npos) << t;
}

TEST_F(DomTilingTest, DistantOriginsMoveByWholeCells) {
    // Steps of 7: a translation of 1000002 is 3 plus 142857 whole cells.
    const struct {
        // The remainder keeps the sign of the translation: -1000002 is -3 less 142857 cells of 7,
        // and -3 is expected rather than 4.
        double tx;
        const char* pushed;  // the translation handed to the procset
    } cases[] = {
        {3, "3.0"},
        {1000002, "3.0"},
        {-1000002, "-3.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tx);
        PageJob j(DOM_PAINT_RENDER, f());
        // The hook copies the eleventh operand from the top (index counts from 0), rolls the copy
        // above userdict and the key, and stores it. The original operands stay as they were for
        // the real procedure.
        const std::string t =
            paint(j, {filled(tiling({0, 0, 4, 4}, {1, 0, 0, 1, c.tx, 0}, 1, 7))},
                  "/origcoloured /setDOMColoredTilingPatternBrush load def "
                  "/setDOMColoredTilingPatternBrush { 10 index userdict /PushedE 3 -1 roll put origcoloured } def");
        EXPECT_EQ(paintError, "") << j.trace.job().messages;
        EXPECT_EQ(j.trace.eval("PushedE"), c.pushed);
    }
}

TEST_F(DomTilingTest, VisualBrushesPaintTheirContentInOneCell) {
    struct Case {
        const char* name;
        int32_t tileMode;
    };
    for (const Case c : {Case{"untiled", eDOMTileNone}, Case{"tiled", 1}}) {
        SCOPED_TRACE(c.name);
        PageJob j(DOM_PAINT_RENDER, f());
        // The 4 by 4 content is scaled to an 8 by 8 viewport at the corner of the 30 by 40 area.
        // Tiled, it takes 4 columns and 5 rows to cover that area, yet one fill is expected in
        // both cases.
        auto visual = IDOMVisualBrush::create(f(), cell(), {0, 0, 4, 4}, {10, 20, 8, 8}, {}, 1, c.tileMode);
        const std::string t = paint(j, {filled(visual)});
        EXPECT_EQ(paintError, "") << j.trace.job().messages;
        EXPECT_EQ(linesWith(t, {"fill"}), "fill\n");
        // Only tiling brushes are kept.
        EXPECT_EQ(j.trace.eval("userdict /DOMTilingBrushCache known"), c.tileMode ? "true" : "false");
    }
}

TEST_F(DomTilingTest, TiledImagesReflectedGradientsAndImageStencilsPaintThroughPatterns) {
    const uint8_t px[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto picture = IDOMTrivialImage::create(f(), IDOMColorSpaceDeviceGray::create(f()), 4, 2, 4, 8, px, 8,
                                            eImageExtraChannelNone, eDITNone);
    // Tile mode 1 with a viewport of 8 by 4, twice the image's size and smaller than the filled
    // area, so the image has to repeat.
    auto tiled = IDOMImageBrush::create(f(), picture, {0, 0, 4, 2}, {0, 0, 8, 4}, {}, 1, 1, {}, nullptr, nullptr);
    // The gradient runs from x 0 to 10 while the filled area starts at x 10, so what shows there
    // comes from the reflecting spread.
    auto reflected = [&] {
        auto rgb = IDOMColorSpaceDeviceRGB::create(f());
        IDOMLinearGradientBrush::Data d;
        d.startPoint = PointTmpl<double>(0, 0);
        d.endPoint = PointTmpl<double>(10, 0);
        d.stops.push_back(IDOMGradientStop::create(f(), IDOMColor::createWith3Components(f(), rgb, 1, 1, 0, 0), 0));
        d.stops.push_back(IDOMGradientStop::create(f(), IDOMColor::createWith3Components(f(), rgb, 1, 0, 0, 1), 1));
        d.spreadMethod = eDOMSpreadReflect;
        auto brush = createInstance<IDOMLinearGradientBrush>(f());
        EXPECT_TRUE(brush && brush->init(d));
        return brush;
    };
    // A stencil whose content is an image placed apart from the mask.
    const uint8_t bits[2] = {0xa0, 0x50};
    auto mask = IDOMTrivialImage::create(f(), IDOMColorSpaceDeviceGray::create(f()), 4, 2, 1, 1, bits, 2,
                                         eImageExtraChannelNone, eDITNone);
    // Tile mode 0, and placed 2 units to the right of the stencil's rectangle: x 12 to 52 against
    // 10 to 50.
    auto offset = IDOMImageBrush::create(f(), picture, {0, 0, 4, 2}, {12, 20, 40, 20}, {}, 1, 0, {}, nullptr, nullptr);
    auto stencil = IDOMMaskedBrush::create(f(), mask, offset, {0, 0, 4, 2}, {10, 20, 40, 20}, {}, 1, {}, nullptr, nullptr);
    const struct {
        const char* name;
        shared_ptr<IDOMBrush> brush;
        const char* cached;  // tiling patterns kept
        const char* marks;
    } cases[] = {
        {"a tiled image", tiled, "1", "fill\n"},
        {"a reflected linear gradient", reflected(), "1", "fill\n"},
        {"a stencil filled with an image", stencil, "false", "imagebegin kind=0 bpc=1 size=4x2 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob j(DOM_PAINT_RENDER, f());
        const std::string t = paint(j, {filled(c.brush)});
        EXPECT_EQ(paintError, "") << j.trace.job().messages;
        // The known test guards the get, which would raise an error in the stencil case, where no
        // cache exists.
        EXPECT_EQ(j.trace.eval("userdict /DOMTilingBrushCache known { userdict /DOMTilingBrushCache get length } "
                               "{ false } ifelse"),
                  c.cached);
        const std::string marks = linesWith(t, {"fill", "imagebegin"});
        // Compares the leading part, as an imagebegin line carries further fields after its size.
        EXPECT_EQ(marks.substr(0, std::string(c.marks).size()), c.marks) << t;
    }
}

// A cell is painted once and shown at many places, so cropping its images to what the first place
// shows would cut the other copies. The crop flag must therefore be off while a tiling brush
// paints, stay on for a solid one, and be back afterwards.
TEST_F(DomTilingTest, ImagesInPatternCellsAreNotCroppedToTheFirstPlacement) {
    struct Case {
        const char* name;
        bool tiled;
        bool clearedWhilePainting;
    };
    for (const Case c : {Case{"a tiling brush", true, true}, Case{"a solid brush", false, false}}) {
        SCOPED_TRACE(c.name);
        PageJob j(DOM_PAINT_RENDER, f());
        j.state()->grossClipImages = 1;
        int32_t token = 0;
        // domPaintPath is called directly here, without a page around it, so the test supplies the
        // graphics save and later restores it with the same token.
        ASSERT_EQ(domGSave(j.ctx(), &token), 0);
        auto node = filled(c.tiled ? shared_ptr<IDOMBrush>(tiling()) : solid(1, 0, 0));
        // At this return the path step is still waiting to run, which is what makes the state in
        // between visible to the next check.
        ASSERT_EQ(domPaintPath(j.ctx(), node), 2);
        EXPECT_EQ(j.state()->grossClipImages, c.clearedWhilePainting ? 0 : 1);
        // The path step runs and its clean-up puts the crop back.
        j.trace.run("");
        EXPECT_EQ(j.error(), "") << j.trace.job().messages;
        EXPECT_EQ(j.state()->grossClipImages, 1);
        domGRestore(j.ctx(), token);
        domDropSaveTokens(j.ctx());
    }
}

}  // namespace

namespace {

// A global, because the operator below is a plain function that gets no pointer to the test.
int32_t seenPatternLimit = 0;
int opSeePatternLimit(VmContext* ctx, VmOperator*) {
    seenPatternLimit = ctx->patternDLLimit;
    return 0;
}

// A limit in the adapter's state replaces the interpreter's while the step runs; 0 leaves the
// interpreter's in force. Either way the old value must return, also when the step fails.
TEST_F(DomTilingTest, TheRenderRoadsPatternLimitHoldsWhileTheTilingStepRuns) {
    // The interpreter's own limit, high enough for the cell's list.
    constexpr int32_t kOld = 1 << 30;
    const struct {
        const char* name;
        int32_t stateLimit;
        // The failing case pushes a stray name on top of the operands, so the real procedure finds
        // a wrong operand and raises an error.
        const char* after;  // run after the limit is seen: a failure unwinds the step
        int32_t seen;
    } cases[] = {
        {"a limit of 10 MiB", 10485760, "", 10485760},
        {"no limit of its own", 0, "", kOld},
        {"a failing pattern", 10485760, " /nosuchname", 10485760},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob j(DOM_PAINT_RENDER, f());
        ASSERT_EQ(vmDefineHostOperator(j.ctx(), "seepatternlimit", opSeePatternLimit, VM_NULL), 0);
        j.state()->patternDLLimit = c.stateLimit;
        j.ctx()->patternDLLimit = kOld;
        // Reset per case, so a hook that did not run cannot pass on the value seen in the case
        // before.
        seenPatternLimit = 0;
        paint(j, {filled(tiling())},
              std::string("/origcoloured /setDOMColoredTilingPatternBrush load def "
                          "/setDOMColoredTilingPatternBrush { seepatternlimit") +
                  c.after + " origcoloured } def");
        // An error is expected exactly when the case adds something to run.
        EXPECT_EQ(paintError.empty(), !*c.after) << paintError << j.trace.job().messages;
        EXPECT_EQ(seenPatternLimit, c.seen);
        EXPECT_EQ(j.ctx()->patternDLLimit, kOld);
    }
}

// Text that is not wholly a number in range gives 0, which stands for no limit: "12k" is not read
// as 12, and 2147483648, one past the largest int32_t, does not wrap to a negative value.
TEST(DomPatternLimit, TheEnvironmentsValueIsAByteCountOrNothing) {
    const struct {
        const char* text;
        int32_t limit;
    } cases[] = {
        {nullptr, 0}, {"", 0}, {"10485760", 10485760}, {"2147483647", 2147483647},
        {"2147483648", 0}, {"-1", 0}, {"12k", 0}, {"99999999999999999999", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        EXPECT_EQ(domPatternDLLimit(c.text), c.limit);
    }
}

}  // namespace
