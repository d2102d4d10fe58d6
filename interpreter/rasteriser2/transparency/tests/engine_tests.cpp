// The region engine: fills cutting regions, groups merging into their
// backdrops, fragment maps, soft masks and the region compositor, checked
// against the compositing formulas pixel by pixel.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "glyphruns.h"
#include "graphics.h"
#include "transtest.h"

using transtest::TransTest;

namespace {

// A plain 4 x 4 glyph whose rows all hold the given bits (0x0f: solid).
struct Glyph4 {
    // The glyph header has to stay the first member. The data offset below is measured from the
    // start of this struct, so it only gives the distance from the header to the bits while the
    // two addresses coincide. Tests hand out the address of this member in glyph placements, so
    // the object must outlive the runs built from it.
    CachedGlyph g{};
    uint8_t bits[4 * 4]{};
    explicit Glyph4(uint8_t row) {
        g.kind = GLYPH_PLAIN;
        g.dataOffset = int32_t(offsetof(Glyph4, bits));
        g.width = g.height = 4;
        g.dataSize = sizeof bits;
        // Rows are four bytes apart and a row's pixels sit in its first byte, the other three
        // staying zero. With 0x0f four bits are set for a width of 4, so the glyph is solid; with
        // 0x03 only half of the pixels of a row are.
        for (int r = 0; r < 4; ++r) bits[r * 4] = row;
    }
};

using Rgb = std::array<int, 3>;
// The size of the tile the fixtures set up. Shapes are half open, so the last pixel of the tile is
// (63, 31), and a mark over 0, 0, W, H covers it whole.
constexpr int W = 64, H = 32;

// The result of shapeRect is taken as a shape without looking whether it is an error code, so this
// helper belongs where memory is not set to run out. The allocation-failure loops call shapeRect
// themselves and test it with vmIsCode. The reference returned belongs to the caller until it is
// handed to something that takes it over.
ShapeObj* rect(VmContext* ctx, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    return shapeOf(shapeRect(ctx, x0, y0, x1, y1));
}

// Tells whether a pixel lies in a shape, treating a null or an empty shape as holding nothing.
// Both bounds tests are half open: a rectangle from 10 to 20 holds x = 10 and x = 19 but not x =
// 20, which is why neighbouring regions never both claim a pixel.
bool contains(const ShapeObj* s, int32_t x, int32_t y) {
    if (!s || shapeIsEmpty(s)) return false;
    const ShapeBand* b = shapeFindRowGroup(s, y);
    if (!b) return false;
    // The band stores crossings in pairs, entry and exit. Stepping by two and asking for k + 1
    // below the count keeps the second read inside the band.
    for (int32_t k = 0; k + 1 < b->count; k += 2)
        if (x >= b->x[k] && x < b->x[k + 1]) return true;
    return false;
}

// Counts the regions on the group's list. Tests use it to see how a fill cut what was there, since
// a split adds a region and an opaque fill over several leaves one.
int32_t count(const TransGroup* g) {
    int32_t n = 0;
    for (const TransRegion* r = g->regionHead; r; r = r->next) ++n;
    return n;
}

// The composited colour of a region: its top paint when nothing needs
// compositing, else the uniform top layer the compositor renders.
struct Capture {
    // How often the compositor called back. Zero is a result in its own right: it means the region
    // needed no compositing and its top paint is already the colour.
    int calls = 0;
    std::vector<PaintNode*> clips;
    // The colour, alpha and flags are overwritten by each call, so after several passes they
    // describe the last one. The clip list next to them keeps an entry per call.
    Rgb colour{};
    uint16_t alpha = 0;
    bool uniform = false;
    bool singleLayer = false;
    bool bracketed = false;
    int colourComponents = -1;  // the output colour's, or -1 without one
    std::vector<PaintNode*> repaints;
};

// A render callback that paints nothing and notes what it was given. It reads the colour words of
// the layer's own node, which hold the result for a uniform layer. A test whose top layer varies
// from pixel to pixel has to read the layer's pixels instead, as readMiddle and canvasRender do.
int captureRender(VmContext*, TransState*, TransRegion*, PaintNode* clip, CompositeLayer* top, CompositeContext* cc,
                  void* user) {
    auto* c = static_cast<Capture*>(user);
    c->calls++;
    c->clips.push_back(clip);
    c->uniform = top->uniform != 0;
    c->singleLayer = top->next == nullptr;
    const uint16_t* w = pnColour(&top->node);
    c->colour = {w[0], w[1], w[2]};
    c->alpha = top->node.header[0];
    // A nonzero nesting on the top layer's node says that the composite goes down inside the
    // control bracket of the backdrop below it.
    c->bracketed = top->node.controlNested != 0;
    // The colour record may be absent, and -1 keeps that apart from a record of zero components.
    // The mask strips the family's flag bits and leaves the component count.
    c->colourComponents = cc && cc->image.colour ? int(cc->image.colour->family & FAM_COUNT) : -1;
    return 0;
}

// Keeps the address of a node the compositor asks to have painted again over its result. The order
// of the list is the order of painting, and the pointers hold only until the region is released.
int captureRepaint(VmContext*, TransState*, TransRegion*, PaintNode* node, void* user) {
    static_cast<Capture*>(user)->repaints.push_back(node);
    return 0;
}

}  // namespace

// The common fixture: a 64 x 32 RGB tile with an isolated page group already open on it. Tests
// build paints with paint(), add them with fill() and ask for the result with colourAt(), which
// composites a copy of the region under a pixel. Paint nodes made by the tests belong to the
// fixture and live until the end of the test.
class EngineTest : public TransTest {
protected:
    void SetUp() override {
        TransTest::SetUp();
        // A fatal assertion inside the helper only leaves the helper. Wrapping the call makes
        // SetUp stop as well, instead of opening a group on a tile that was not set up.
        ASSERT_NO_FATAL_FAILURE(setUpRgbTile(W, H));
        // The first -1 asks for the space already in force instead of naming a component count;
        // other tests pass 1, 3 or 4 there to get gray, RGB or CMYK.
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        page = st->currentGroup;
        ASSERT_NE(page, nullptr);
        ASSERT_EQ(page->channelCount, 3);
    }
    void TearDown() override {
        // The nodes came from calloc, so they go back with std::free and not through the engine's
        // allocator. Marker and reference nodes that tests make by hand are pushed on the same
        // list for this reason.
        for (PaintNode* p : paints) std::free(p);
        TransTest::TearDown();
    }

    // An RGB paint of unpremultiplied words at an opacity (0x8000 = 1.0).
    PaintNode* paint(Rgb rgb, uint16_t alpha = 0x8000, int32_t blend = BM_NORMAL) {
        // Zeroed memory matters here: the links above and below, the object pointer and the flags
        // all start at nothing, and only the fields that differ are set afterwards. The size is
        // that of a node with three colour words.
        auto* p = static_cast<PaintNode*>(std::calloc(1, transPaintNodeBytes(3)));
        paints.push_back(p);
        p->kind = PK_FLAT;
        p->blendMode = blend;
        p->family = 3;
        p->highestChannel = 2;
        // Four header words, 0x8000 standing for 1.0. Word 0 is the alpha, word 1 the shape and
        // word 2 the group alpha. The next line lowers the two alphas and leaves the shape at
        // full, as for a mark whose alpha is opacity.
        for (uint16_t& h : p->header) h = 0x8000;
        p->header[0] = p->header[2] = alpha;
        // Colour words are stored multiplied by the alpha. Full red at 0x4000 gives 0xfffe *
        // 0x4000 >> 15 = 0x7fff. The product is taken in 32 unsigned bits, where the largest case,
        // 0xfffe * 0x8000, still fits.
        for (int k = 0; k < 3; ++k) pnColour(p)[k] = uint16_t((uint32_t(rgb[k]) * alpha) >> 15);
        // Only a Normal paint at full alpha hides what is below it. A Multiply paint at full alpha
        // still depends on its backdrop, so it must not carry the flag, or the engine could drop
        // the paints under it.
        if (alpha == 0x8000 && blend == BM_NORMAL) p->flags = PN_OPAQUE;
        return p;
    }
    void fill(int x0, int y0, int x1, int y1, PaintNode* p) {
        // The shape goes to the engine with its reference and is not released here. The assertion
        // only ends this helper, so a caller goes on after a failure, which the test then reports.
        ASSERT_EQ(transAddFillShape(ctx(), st, rect(ctx(), x0, y0, x1, y1), p), 0);
    }
    // Walks the whole list instead of stopping at the first hit, so that each lookup also checks
    // the rule that regions of one group do not overlap. It returns null where nothing was
    // painted.
    TransRegion* regionAt(TransGroup* g, int x, int y) {
        TransRegion* found = nullptr;
        int hits = 0;
        for (TransRegion* r = g->regionHead; r; r = r->next)
            if (contains(r->shape, x, y)) {
                found = r;
                ++hits;
            }
        EXPECT_LE(hits, 1) << "regions overlap at " << x << "," << y;
        return found;
    }
    // The page's colour at a pixel, un-premultiplied words of 0..0xfffe.
    Rgb colourAt(int x, int y) {
        TransRegion* r = regionAt(page, x, y);
        // A pixel without a region is bare page, and the page is white.
        if (!r) return {0xfffe, 0xfffe, 0xfffe};
        // The compositor may change the stack it works on, for instance by putting a backdrop node
        // under it, so it gets a copy. The page's region stays as it was and the same pixel can be
        // asked for again.
        TransRegion* c = transRegionCopy(ctx(), st, r, nullptr);
        EXPECT_NE(c, nullptr);
        // With these flags on, the top paint would count as finished. Clearing them on the copy
        // makes the compositor look at the whole stack, which is what checks the paints below
        // against the expected colour.
        c->paint->flags &= ~(PN_OPAQUE | PN_RESOLVED);
        Capture cap;
        // Compositing works relative to the current group. A test may ask while a nested group is
        // open, so the page is made current for the call and the old group is put back after it.
        TransGroup* saved = st->currentGroup;
        st->currentGroup = page;
        EXPECT_EQ(transCompositeRegion(ctx(), st, c, captureRender, nullptr, &cap, 8), 0);
        st->currentGroup = saved;
        Rgb out{};
        const PaintNode* top = r->paint;
        // Without a callback the region needed no compositing and its top paint is the answer.
        // With one, the result must have come out opaque, because the page under everything is.
        if (cap.calls) {
            out = cap.colour;
            EXPECT_EQ(cap.alpha, 0x8000);
        } else {
            out = {pnColour(top)[0], pnColour(top)[1], pnColour(top)[2]};
        }
        transRegionRelease(ctx(), st, c);
        return out;
    }
    // A new page: the regions of every group go, then the groups.
    void newPage() { releaseRegions(); }
    // Points at the page group of the engine's current page. It dangles once newPage() has
    // released the groups, so a test that begins another page has to assign it again before it
    // uses fill counts or colourAt().
    TransGroup* page = nullptr;
    std::vector<PaintNode*> paints;
};

namespace {

// Normal compositing of an unpremultiplied source at alpha a over an opaque backdrop.
Rgb over(Rgb src, double a, Rgb back) {
    // The expected colour of a Normal mark: source times alpha plus backdrop times the rest, per
    // channel. Blue at 0.5 over red gives 0x7fff, 0, 0x7fff. Calls nest for stacked marks, the
    // lowest one innermost.
    Rgb r{};
    for (int k = 0; k < 3; ++k) r[k] = int(std::lround(src[k] * a + back[k] * (1 - a)));
    return r;
}

// Six steps of 65534 leave room for the rounding of a few fixed-point multiplications, and are far
// too few to hide a mark that was left out or composited twice.
void expectNear(Rgb got, Rgb want, const char* where) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 6) << where << " channel " << k;
}

// Full intensity is 0xfffe and not 0xffff, because 0xffff in a colour word marks a channel as
// unpainted. Test colours computed from loop counters clear their low bit for the same reason.
const Rgb kWhite{0xfffe, 0xfffe, 0xfffe}, kRed{0xfffe, 0, 0}, kBlue{0, 0, 0xfffe}, kGreen{0, 0xfffe, 0};

}  // namespace

// A mark at alpha 0 must not even leave a region behind. A region with an invisible paint would
// still cost a split and a compositing walk later.
TEST_F(EngineTest, AFillWithNoAlphaChangesNothing) {
    fill(0, 0, 10, 10, paint(kRed, 0));
    EXPECT_EQ(page->regionHead, nullptr);
}

// A CMYK group begun on the RGB page group: the page takes its space, with a
// backdrop of four white words (the old one had no K word, read as full
// black); or, when the page group was opened in the page's own space, the
// page keeps RGB and the group blends in CMYK, isolated only when asked.
TEST_F(EngineTest, ACmykGroupOnTheRgbPageGroup) {
    for (const uint8_t fixed : {uint8_t(1), uint8_t(0)}) {  // fixed first: the other changes the page
        SCOPED_TRACE(int(fixed));
        st->pageSpaceFixed = fixed;
        ASSERT_EQ(transBeginGroup(ctx(), st, 4, -1, 0), 0);
        // Asking for four components while the page has three forces the choice between converting
        // the page and blending apart from it; the flag set above decides which of the two
        // happens.
        TransGroup* g = st->currentGroup;
        ASSERT_NE(g, page);
        ASSERT_NE(g->blendSpace, nullptr);
        EXPECT_EQ(blendSpaceWords(g->blendSpace), 4);
        EXPECT_EQ(g->channelCount, 4);
        EXPECT_EQ(page->channelCount, fixed ? 3 : 4);
        // No isolation was asked for in the call. When the page changes its space the group comes
        // out isolated all the same; when the page keeps its space the group keeps the flags it
        // was given.
        EXPECT_EQ((g->flags & GR_ISOLATED) != 0, !fixed);
        ASSERT_NE(st->templatePaint, nullptr);
        const int32_t words = st->templatePaint->highestChannel + 1;
        EXPECT_EQ(words, fixed ? 3 : 4);
        // Each word must be the white value, the fourth as well. A fourth word left at zero would
        // turn every pixel nobody painted black after conversion.
        for (int32_t k = 0; k < words; ++k) EXPECT_EQ(pnColour(st->templatePaint)[k], 0xfffe) << k;
        ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
        EXPECT_EQ(st->currentGroup, page);
    }
}

// Red covers 0 to 20, blue 20 to 40, and the opaque green 10 to 30. What remains is red up to 10,
// one green region across the old border, and blue from 30. The parts of red and blue under the
// green are gone, since nothing of them can show.
TEST_F(EngineTest, AnOpaqueFillOverTwoRegionsCutsThemAndMakesOneRegion) {
    fill(0, 0, 20, 10, paint(kRed, 0x4000));
    fill(20, 0, 40, 10, paint(kBlue, 0x4000));
    ASSERT_EQ(count(page), 2);
    fill(10, 0, 30, 10, paint(kGreen));
    ASSERT_EQ(count(page), 3);
    TransRegion* g = regionAt(page, 15, 5);
    ASSERT_NE(g, nullptr);
    // Comparing the pointers at x = 15 and x = 25 shows that the fill was not cut along the border
    // at 20, which a region count of 3 alone would not tell.
    EXPECT_EQ(g, regionAt(page, 25, 5)) << "the opaque fill is one region";
    EXPECT_EQ(g->shape->xmin, 10);
    EXPECT_EQ(g->shape->xmax, 30);
    EXPECT_EQ(regionAt(page, 5, 5)->shape->xmax, 10);
    EXPECT_EQ(regionAt(page, 35, 5)->shape->xmin, 30);
    expectNear(colourAt(20, 5), kGreen, "green");
    expectNear(colourAt(5, 5), over(kRed, 0.5, kWhite), "left");
    expectNear(colourAt(35, 5), over(kBlue, 0.5, kWhite), "right");
}

// Red spans 0 to 20 and half-opaque blue 10 to 30. The overlap has to keep both paints, so red is
// split at 10, and the part of blue beyond 20 becomes a region of its own: three in all. The
// overlap comes out at 0x7fff, 0, 0x7fff.
TEST_F(EngineTest, AHalfFillSplitsARegionAndCompositesInTheOverlapOnly) {
    fill(0, 0, 20, 10, paint(kRed));
    fill(10, 0, 30, 10, paint(kBlue, 0x4000));
    ASSERT_EQ(count(page), 3);
    expectNear(colourAt(5, 5), kRed, "red");
    expectNear(colourAt(15, 5), over(kBlue, 0.5, kRed), "overlap");
    expectNear(colourAt(25, 5), over(kBlue, 0.5, kWhite), "white");
    EXPECT_EQ(regionAt(page, 40, 5), nullptr);
}

TEST_F(EngineTest, ANonIsolatedGroupCopiesThePageRegionAndMergesBack) {
    fill(0, 0, 20, 10, paint(kRed));
    TransRegion* pageRegion = page->regionHead;
    ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, 0), 0);
    TransGroup* g = st->currentGroup;
    fill(0, 0, 20, 10, paint(kBlue, 0x4000));
    ASSERT_EQ(count(g), 1);
    // The group's fill has the very shape of the page's region, so that region serves as the
    // backdrop itself and neither side is cut.
    EXPECT_EQ(g->regionHead->backdrop, pageRegion);
    // The copied paint already holds the page's red, and its plain alpha is therefore full. The
    // group alpha counts only what the group painted, here the blue's 0.5. Merging back depends on
    // this word, otherwise the red would be laid over itself.
    EXPECT_EQ(g->regionHead->paint->header[2], 0x4000) << "the copy starts with no group alpha";
    ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
    EXPECT_EQ(st->currentGroup, page);
    // Merging goes into the region the copy came from, so the page still has one region and not a
    // second one lying on the first.
    EXPECT_EQ(count(page), 1);
    expectNear(colourAt(10, 5), over(kBlue, 0.5, kRed), "merged");
}

TEST_F(EngineTest, GroupOpacityScalesItsPaints) {
    // (group fill alpha, mark alpha, isolated)
    struct Case {
        float groupAlpha;
        uint16_t mark;
        uint32_t flags;
    };
    // The two opacities multiply: 0.5 with an opaque mark gives 0.5, 0.5 with a mark at 0x4000
    // gives 0.25, and a group at 1.0 leaves the mark's own 0.5. Isolated and non-isolated groups
    // must agree here, because the marks are Normal.
    const Case cases[] = {{0.5f, 0x8000, GR_ISOLATED}, {0.5f, 0x8000, 0}, {0.5f, 0x4000, GR_ISOLATED}, {1.0f, 0x4000, 0}};
    for (const Case& c : cases) {
        newPage();
        st->alpha.fillAlpha = 1.0f;
        ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        page = st->currentGroup;
        fill(0, 0, 32, 16, paint(kRed));
        // The fill alpha in force when a group begins becomes the opacity of the group as a whole,
        // so it is set before the call and not for the marks inside.
        st->alpha.fillAlpha = c.groupAlpha;
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, c.flags), 0);
        EXPECT_EQ(st->alpha.fillAlpha, 1.0f) << "the group's marks start opaque";
        EXPECT_FLOAT_EQ(st->cumulativeFill, c.groupAlpha);
        fill(8, 0, 40, 16, paint(kBlue, c.mark));
        ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
        EXPECT_FLOAT_EQ(st->cumulativeFill, 1.0f);
        // For the third case this is 0.5 * 0x4000 / 32768 = 0.25. Red lies over 0 to 32 and blue
        // over 8 to 40, so the three pixels below see red alone, blue on red, and blue on the bare
        // page.
        const double a = c.groupAlpha * c.mark / 32768.0;
        expectNear(colourAt(4, 4), kRed, "outside");
        expectNear(colourAt(20, 4), over(kBlue, a, kRed), "over red");
        expectNear(colourAt(36, 4), over(kBlue, a, kWhite), "over white");
    }
}

TEST_F(EngineTest, BackdropsComeFromFurtherAncestorsOrAreMadeEmpty) {
    fill(0, 0, 10, 10, paint(kRed));
    ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, 0), 0);
    TransGroup* outer = st->currentGroup;
    ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, 0), 0);
    TransGroup* inner = st->currentGroup;
    fill(0, 0, 20, 10, paint(kBlue, 0x4000));
    // One fill from 0 to 20, yet two regions: the page has red up to 10 and nothing beyond it, so
    // the mark is cut at 10 and each piece gets a backdrop of its own.
    ASSERT_EQ(count(inner), 2);
    for (TransRegion* r = inner->regionHead; r; r = r->next) {
        ASSERT_NE(r->backdrop, nullptr);
        // The outer group holds nothing at this point. The search therefore goes on past it to the
        // page, and must not stop with a region of the outer group.
        EXPECT_EQ(r->backdrop->group, page) << "the backdrop is the page's, two groups up";
    }
    EXPECT_EQ(count(page), 2) << "where nobody painted, the page gets an empty backdrop region";
    ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
    // Ending the inner group moves its pieces into the outer one. They must still point at the
    // page's regions afterwards, because the outer group's own end needs those to merge.
    EXPECT_GE(count(outer), 2);
    for (TransRegion* r = outer->regionHead; r; r = r->next) EXPECT_EQ(r->backdrop->group, page);
    ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
    expectNear(colourAt(5, 5), over(kBlue, 0.5, kRed), "over red");
    expectNear(colourAt(15, 5), over(kBlue, 0.5, kWhite), "over white");
    expectNear(colourAt(25, 5), kWhite, "untouched");
}

TEST_F(EngineTest, AGroupOverNothingGetsAnEmptyResolvedBackdrop) {
    ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_ISOLATED), 0);
    TransGroup* g = st->currentGroup;
    fill(0, 0, 10, 10, paint(kGreen, 0x4000));
    // The region is taken off its group and passed to the backdrop search by hand, which lets the
    // test look at one step of what a group's end does.
    TransRegion* list = transGroupTakeRegions(g);
    TransRegion* r = transChainPop(&list);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(list, nullptr);
    // The answer 10 says that the region as passed found one backdrop for its whole shape and went
    // back on the group's list itself. The test below gets 0, where the region was cut into pieces
    // and the original is left to the caller.
    EXPECT_EQ(transFindBackdrop(ctx(), st, r, g, page, g), 10);
    EXPECT_EQ(g->regionHead, r);
    ASSERT_NE(r->backdrop, nullptr);
    EXPECT_EQ(r->backdrop->group, page);
    // Nothing was painted on the page here, so the backdrop made for the region is finished from
    // the start and needs no compositing of its own.
    EXPECT_TRUE(r->backdrop->paint->flags & PN_RESOLVED);
    EXPECT_TRUE(shapeEqual(r->backdrop->shape, r->shape));
}

TEST_F(EngineTest, AGroupRegionOverTwoParentRegionsIsSplitInTwo) {
    fill(0, 0, 10, 10, paint(kRed));
    fill(10, 0, 20, 10, paint(kBlue));
    ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_ISOLATED), 0);
    TransGroup* g = st->currentGroup;
    // Green from 5 to 15 lies across the border of red and blue at 10. The search must cut it into
    // 5 to 10 and 10 to 15, so that each piece has a single paint stack below it.
    fill(5, 0, 15, 10, paint(kGreen, 0x4000));
    TransRegion* list = transGroupTakeRegions(g);
    TransRegion* r = transChainPop(&list);
    ASSERT_EQ(list, nullptr);
    ASSERT_EQ(transFindBackdrop(ctx(), st, r, g, page, g), 0);
    // After an answer of 0 the pieces are on the group's list and the original is no longer
    // needed, so it is released here.
    transRegionRelease(ctx(), st, r);
    TransRegion* head = g->regionHead;
    ASSERT_NE(head, nullptr);
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(head->next->next, nullptr);
    for (TransRegion* q = head; q; q = q->next) {
        ASSERT_NE(q->backdrop, nullptr);
        EXPECT_TRUE(shapeEqual(q->backdrop->shape, q->shape)) << "each piece sits on one backdrop";
    }
    // The page had two regions: 0 to 10 and 10 to 20. They now split at 5 and 15, so that the
    // parts under the group match its pieces exactly while the outer parts stay untouched.
    EXPECT_EQ(count(page), 4) << "both parent regions were split where they stick out";
}

// Group ends one after another, apart, overlapping and nested, each building
// its ancestors' maps over its own box only: the page comes out as when no
// map is used (a stale pixel of an earlier box would match a wrong backdrop).
TEST_F(EngineTest, SuccessiveGroupEndsWithFragmentMapsOverTheirBoxesGiveTheSameRegions) {
    // Renders the whole scene under one setting of the map threshold. It starts from a new page so
    // that the two runs share nothing but the fixture, and -1 is the run without maps that the
    // other is held against.
    auto render = [&](int32_t threshold) {
        newPage();
        ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
        st->fragmapThreshold = threshold;
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        page = st->currentGroup;
        // Thirty-two opaque squares of 6 x 6 with gaps of two pixels, in a different colour each.
        // A group over them meets many small regions as well as bare page, and a wrong backdrop
        // shows as a wrong colour.
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 8; ++x)
                fill(x * 8, y * 8, x * 8 + 6, y * 8 + 6, paint({(x * 0x1fff) & 0xfffe, (y * 0x3fff) & 0xfffe, 0x8000}));
        const struct {
            int32_t x0, y0, x1, y1;
            bool nested;
        } groups[] = {{2, 2, 12, 9, false}, {40, 20, 62, 31, false}, {8, 4, 30, 14, true},
                      {0, 0, 64, 3, false}, {25, 10, 45, 26, true},  {5, 5, 9, 30, false}};
        int k = 0;
        for (const auto& g : groups) {
            ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, 0), 0);
            // The counter varies the scene: even groups are green and odd ones blue, and the first
            // and fourth blend with Multiply, the rest with Normal. The alpha of 0x5000 is 0.625,
            // so the backdrop stays visible in the result.
            fill(g.x0, g.y0, g.x1, g.y1, paint(k % 2 ? kBlue : kGreen, 0x5000, k % 3 ? BM_NORMAL : BM_MULTIPLY));
            if (g.nested) {
                ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, 0), 0);
                // The nested mark is moved two pixels right and one down, and reaches three pixels
                // past the outer one. Its box therefore differs from that of the group around it,
                // and some of its pixels have no outer mark below them.
                fill(g.x0 + 2, g.y0 + 1, g.x1 + 3, g.y1 - 1, paint(kRed, 0x3000));
                ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
            }
            ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
            fill(g.x1 - 3, g.y0, g.x1 + 1, g.y1, paint(kRed, 0x8000));  // the page's regions change between ends
            ++k;
        }
    };
    std::vector<Rgb> off, on;
    render(-1);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) off.push_back(colourAt(x, y));
    render(1);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) on.push_back(colourAt(x, y));
    ASSERT_EQ(off.size(), on.size());
    // The comparison is exact, unlike those with the model: both runs do the same arithmetic, and
    // the maps may only change how a backdrop is found. Stopping at the first difference avoids a
    // failure for each of the 2048 pixels.
    for (size_t i = 0; i < off.size(); ++i) ASSERT_EQ(off[i], on[i]) << "pixel " << i % W << "," << i / W;
}

TEST_F(EngineTest, FragmentMapsOnAndOffGiveTheSameRegions) {
    auto render = [&](int32_t threshold) {
        newPage();
        ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
        st->fragmapThreshold = threshold;
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        page = st->currentGroup;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 8; ++x)
                fill(x * 8, y * 8, x * 8 + 6, y * 8 + 6, paint({(x * 0x1fff) & 0xfffe, (y * 0x3fff) & 0xfffe, 0x8000}));
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, 0), 0);
        fill(3, 3, 61, 29, paint(kBlue, 0x6000, BM_MULTIPLY));
        fill(20, 0, 40, 32, paint(kGreen, 0x3000));
        ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
        // A threshold of 1 is within the number of squares on the page, so the page must have
        // built its map, while -1 switches the maps off. Without this check the comparison below
        // could pass with two runs that both worked without maps.
        EXPECT_EQ(threshold >= 0 && threshold <= 32, page->fragmentRows != nullptr) << "threshold " << threshold;
    };
    std::map<int, Rgb> off, on;
    render(-1);
    for (int y = 0; y < H; y += 1)
        for (int x = 0; x < W; x += 1) off[y * W + x] = colourAt(x, y);
    render(1);
    for (int y = 0; y < H; y += 1)
        for (int x = 0; x < W; x += 1) on[y * W + x] = colourAt(x, y);
    for (auto& [k, v] : off) ASSERT_EQ(v, on[k]) << "pixel " << k % W << "," << k / W;
    // The multiply result where a tile, the group's two marks and the page meet.
    const Rgb tile{0x1fff, 0x3fff, 0x8000};
    // Pixel (9, 9) lies in the square at column 1, row 1, whose colour is the one above to within
    // a step. Multiplying with blue leaves 0, 0, 0x8000. At 0.75 the red word becomes a quarter of
    // 0x1fff, about 0x800, and the blue word does not change.
    Rgb mul{};
    for (int k = 0; k < 3; ++k) mul[k] = int(tile[k] * double(kBlue[k]) / 0xfffe);
    const Rgb afterMultiply = over(mul, 0x6000 / 32768.0, tile);
    expectNear(colourAt(9, 9), afterMultiply, "multiply");
}

// In the overlap from 10 to 20 an ordinary group would show blue over the half-red white. In a
// knockout group the blue starts again from what was there before the group, so the pixel at 15
// equals the one at 25, which only ever had blue.
TEST_F(EngineTest, AKnockoutGroupCompositesEachMarkOnTheInitialBackdrop) {
    fill(0, 0, 64, 32, paint(kWhite));
    ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_KNOCKOUT), 0);
    fill(0, 0, 20, 10, paint(kRed, 0x4000));
    fill(10, 0, 30, 10, paint(kBlue, 0x4000));
    ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
    expectNear(colourAt(5, 5), over(kRed, 0.5, kWhite), "first");
    expectNear(colourAt(15, 5), over(kBlue, 0.5, kWhite), "the second knocks the first out");
    expectNear(colourAt(25, 5), over(kBlue, 0.5, kWhite), "second");
}

TEST_F(EngineTest, GroupsOverUnsettledBackdropsAreWrappedAndCompositedLater) {
    struct Case {
        uint32_t outer, inner;
        float innerAlpha;
        int32_t innerBlend;
    };
    const Case cases[] = {{GR_KNOCKOUT, GR_ISOLATED, 1.0f, BM_NORMAL},
                          {GR_KNOCKOUT, GR_ISOLATED, 0.5f, BM_NORMAL},
                          {GR_KNOCKOUT, 0, 0.5f, BM_MULTIPLY}};
    for (const Case& c : cases) {
        newPage();
        ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        page = st->currentGroup;
        fill(0, 0, 10, 10, paint(kGreen));
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, c.outer), 0);
        // Alpha and blend mode are set between the two begins: they belong to the inner group, and
        // the outer knockout group has already started with the defaults.
        st->alpha.fillAlpha = c.innerAlpha;
        st->alpha.blendMode = uint32_t(c.innerBlend);
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, c.inner), 0);
        fill(0, 0, 20, 10, paint(kRed, 0x4000));
        ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
        ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
        const double a = 0.5 * c.innerAlpha;
        Rgb overGreen = over(kRed, a, kGreen);
        // Red multiplied with green is black, since no channel is full in both. Over white the
        // product is red again, so the expectation for x = 15 is the same for both blend modes.
        if (c.innerBlend == BM_MULTIPLY) overGreen = over({0, 0, 0}, a, kGreen);
        expectNear(colourAt(5, 5), overGreen, "over green");
        expectNear(colourAt(15, 5), over(kRed, a, kWhite), "over white");
        TransRegion* r = regionAt(page, 15, 5);
        ASSERT_NE(r, nullptr);
        // An isolated group finds nothing painted in the knockout group: its
        // paints wait between markers until the page is composited.
        if (c.inner & GR_ISOLATED) {
            // A marker on top of the stack shows that the group's paints were kept apart between
            // markers. The colours checked above prove that they nevertheless composite correctly
            // later.
            EXPECT_EQ(r->paint->kind, PK_GROUPMARK);
        }
    }
}

namespace {

// Weighs the channels 0.3, 0.59 and 0.11 and halves the sum, because colours run to 0xfffe and
// mask alphas to 0x8000. Full green gives 65534 * 0.59 / 2, about 0x4b84.
uint16_t luminance(Rgb c) { return uint16_t((c[0] * 0.3 + c[1] * 0.59 + c[2] * 0.11) / 2); }

}  // namespace

TEST_F(EngineTest, SoftMasksFromLuminosityAndAlphaGroups) {
    struct Case {
        int32_t family;  // the mask group's blending space: 3 luminosity, 0 alpha
        uint16_t markAlpha;
        Rgb colour;
        uint16_t want;
    };
    // Half gray becomes half coverage and green its luminance. With no blending space the colour
    // does not matter: red at alpha 0x4000 gives exactly its alpha.
    const Case cases[] = {
        {3, 0x8000, {0x7fff, 0x7fff, 0x7fff}, 0x4000},
        {3, 0x8000, kGreen, luminance(kGreen)},
        {0, 0x4000, kRed, 0x4000},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(transBeginGroup(ctx(), st, c.family, -1, GR_SOFTMASK | GR_ISOLATED), 0);
        // The depth counts soft-mask groups now open. It must be back at zero after the end, or
        // later marks on the page would still be treated as mask content.
        EXPECT_EQ(st->softMaskDepth, 1u);
        fill(0, 0, 10, 10, paint(c.colour, c.markAlpha));
        fill(10, 0, 20, 10, paint(kWhite, 0x8000));
        // The third argument is 1 for the end of a soft-mask group and 0 for an ordinary one.
        // Ending this way makes a mask record of the group instead of merging it into the page.
        ASSERT_EQ(transEndGroup(ctx(), st, 1, nullptr), 0);
        EXPECT_EQ(st->softMaskDepth, 0u);
        // New records go to the head of the list, so the head is the mask of this round even
        // though those of the earlier rounds are still behind it.
        SoftMaskRecord* m = st->softMasks;
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->id, 0);
        ASSERT_NE(m->patches, nullptr);
        // The opaque patch comes first, then the varying one; the opaque path holds its shape.
        SoftMaskPatch* p = m->patches;
        ASSERT_TRUE(vmIsType(m->opaquePath, VT_PATH));
        EXPECT_EQ(reinterpret_cast<PathObj*>(vmObj(m->opaquePath))->shape, p->shape);
        if (c.family == 0) {
            // Without a blending space the mask is the marks' alpha: the white mark is opaque.
            EXPECT_EQ(p->alpha, 0x8000);
            EXPECT_EQ(p->shape->xmin, 10);
            p = p->next;
        } else {
            EXPECT_EQ(p->alpha, 0x8000);
            EXPECT_EQ(p->shape->xmin, 10);
            p = p->next;
        }
        ASSERT_NE(p, nullptr);
        // The tolerance is 327 of 32768, one percent, since the mask value comes through a
        // weighted sum of the colour channels.
        EXPECT_NEAR(p->alpha, c.want, 0x8000 / 100);
        EXPECT_EQ(p->shape->xmax, 10);
        EXPECT_EQ(p->next, nullptr);
    }
}

// A settled object paint of a mask group's region gives its value to the
// object's own pixels only, not to the whole region (the walk of a region
// whose top paint is resolved).
TEST_F(EngineTest, AnObjectPaintOfAMaskGroupGivesAPatchOfTheObjectsShape) {
    Glyph4 glyph(0x0f);
    // The placement gives the left edge and the bottom edge: a 4 x 4 glyph at (4, 6) covers
    // columns 4 to 7 and rows 2 to 5.
    const GlyphPlacement at{4, 6, &glyph.g};
    ASSERT_EQ(transBeginGroup(ctx(), st, 0, -1, GR_SOFTMASK | GR_ISOLATED), 0);
    GlyphRunObject* run = transGlyphRunNew(ctx(), st, &at, 1, nullptr);
    ASSERT_NE(run, nullptr);
    TransRegion region{};
    // The region is much wider than the glyph, 20 x 10 against 4 x 4. A patch with the region's
    // shape would therefore show clearly in the bounds checked below.
    transRegionSetShape(&region, rect(ctx(), 0, 0, 20, 10));
    PaintNode* glyphs = paint(kWhite);
    glyphs->kind = PK_GLYPHRUN;
    glyphs->object = run;
    // The record is not linked into the state, so neither it nor its patch goes with the engine's
    // reset; the test frees them itself at the end.
    auto* m = static_cast<SoftMaskRecord*>(memAllocZero(ctx(), sizeof(SoftMaskRecord)));
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(transMaskCollectFlat(ctx(), st, &region, glyphs, m), 0);
    ASSERT_NE(m->patches, nullptr);
    const SoftMaskPatch* p = m->patches;
    EXPECT_EQ(p->alpha, 0x8000);
    EXPECT_EQ(p->shape->xmin, 4);
    EXPECT_EQ(p->shape->xmax, 8);
    EXPECT_EQ(p->shape->ymin, 2);
    EXPECT_EQ(p->shape->ymax, 6);
    EXPECT_EQ(p->next, nullptr);
    shapeReleaseRef(ctx(), p->shape);
    memFree(ctx(), m->patches);
    memFree(ctx(), m);
    shapeReleaseRef(ctx(), region.shape);
    ASSERT_EQ(transEndGroup(ctx(), st, 1, nullptr), 0);
}

TEST_F(EngineTest, TransferTablesDecideWhetherAMaskIsRecorded) {
    // A table step is 128 of the 0x8000 alpha range: entry 128 answers 0x4000 and entry 256
    // answers 0x8000. One more entry follows, clipped to full, so that a value at the top end
    // still has a neighbour to read.
    std::vector<uint16_t> identity(258), zero(258, 0);
    for (int i = 0; i < 258; ++i) identity[i] = uint16_t(std::min(i * 128, 0x8000));
    EXPECT_EQ(transApplyTransfer(identity.data(), 0x4000), 0x4000u);
    EXPECT_EQ(transApplyTransfer(identity.data(), 0x8000), 0x8000u);
    // 0x40 is 64, half way between entry 0 with 0 and entry 1 with 128. Only interpolation gives
    // 64 back; taking the nearest entry would give 0 or 128.
    EXPECT_EQ(transApplyTransfer(identity.data(), 0x40), 0x40u);
    // A white mask over the whole tile changes nothing: no record.
    ASSERT_EQ(transBeginGroup(ctx(), st, 3, -1, GR_SOFTMASK | GR_ISOLATED), 0);
    // The table is duplicated with the engine's allocator and the group takes the copy over, so
    // the vectors of the test may go out of scope at will.
    st->currentGroup->transferTable = static_cast<uint16_t*>(memDup(ctx(), identity.data(), 258 * 2));
    fill(0, 0, W, H, paint(kWhite));
    ASSERT_EQ(transEndGroup(ctx(), st, 1, nullptr), 0);
    // No record at all is how the engine says that no mask applies, and marks can then take the
    // ordinary road without meeting a patch.
    EXPECT_EQ(st->softMasks, nullptr);
    // Inside an area of the tile, a white mask over the whole area changes nothing either.
    st->tiles.areaClip = rect(ctx(), 0, 0, 10, 10);
    ASSERT_EQ(transBeginGroup(ctx(), st, 3, -1, GR_SOFTMASK | GR_ISOLATED), 0);
    fill(0, 0, 10, 10, paint(kWhite));
    ASSERT_EQ(transEndGroup(ctx(), st, 1, nullptr), 0);
    shapeReleaseRef(ctx(), st->tiles.areaClip);
    st->tiles.areaClip = nullptr;
    EXPECT_EQ(st->softMasks, nullptr);
    // Everything mapped to zero: a record without patches.
    ASSERT_EQ(transBeginGroup(ctx(), st, 3, -1, GR_SOFTMASK | GR_ISOLATED), 0);
    st->currentGroup->transferTable = static_cast<uint16_t*>(memDup(ctx(), zero.data(), 258 * 2));
    fill(0, 0, W, H, paint(kWhite));
    fill(0, 0, 10, 10, paint(kGreen, 0x4000));
    ASSERT_EQ(transEndGroup(ctx(), st, 1, nullptr), 0);
    ASSERT_NE(st->softMasks, nullptr);
    // A record with no patches is the opposite of a missing record: a mask is in force and nothing
    // shows through it.
    EXPECT_EQ(st->softMasks->patches, nullptr);
}

TEST_F(EngineTest, AFillThroughPatchesAtHalfAndFullAlphaIsAddedTwice) {
    auto* m = static_cast<SoftMaskRecord*>(memAllocZero(ctx(), sizeof(SoftMaskRecord)));
    ASSERT_NE(m, nullptr);
    m->opaquePath = VM_NULL;
    auto* half = static_cast<SoftMaskPatch*>(memAllocZero(ctx(), sizeof(SoftMaskPatch)));
    auto* full = static_cast<SoftMaskPatch*>(memAllocZero(ctx(), sizeof(SoftMaskPatch)));
    // The two patches lie side by side, half coverage over 0 to 10 and full over 10 to 20. Beyond
    // 20 there is no patch, which counts as coverage zero.
    half->alpha = 0x4000;
    half->shape = rect(ctx(), 0, 0, 10, 10);
    full->alpha = 0x8000;
    full->shape = rect(ctx(), 10, 0, 20, 10);
    m->patches = half;
    half->next = full;
    m->id = 7;
    st->softMasks = m;
    st->currentSoftMask = m;
    st->markFlags[0] = 1;
    // (fill alpha, left opacity, right opacity)
    const std::array<float, 3> cases[] = {{1.0f, 0.5f, 1.0f}, {0.5f, 0.25f, 0.5f}};
    for (const auto& c : cases) {
        PaintNode* p = paint(kBlue);
        // The function called below takes its colour from the state's current paint and not as an
        // argument, so the bytes of a prepared three-channel node are copied over it.
        std::memcpy(st->currentPaint, p, transPaintNodeBytes(3));
        st->alpha.fillAlpha = c[0];
        // An opaque white fill of the whole tile replaces what the round before left, so both
        // rounds start from the same page.
        fill(0, 0, W, H, paint(kWhite));
        // The fill runs from 5 to 30. It meets the half patch over 5 to 10 and the full one over
        // 10 to 20, and the rest is masked away. In the second round the fill alpha of 0.5
        // multiplies in, giving 0.25 and 0.5.
        ASSERT_EQ(transPaintFillThroughMask(ctx(), st, rect(ctx(), 5, 0, 30, 10), 0), 0);
        expectNear(colourAt(7, 5), over(kBlue, c[1], kWhite), "half patch");
        expectNear(colourAt(15, 5), over(kBlue, c[2], kWhite), "full patch");
        expectNear(colourAt(25, 5), kWhite, "outside the mask");
        expectNear(colourAt(2, 5), kWhite, "outside the fill");
    }
    EXPECT_EQ(uint16_t(int32_t(float(0x8000) * 0.5f)), 0x4000) << "the opacity is exact";
}

TEST_F(EngineTest, AGroupUnderASoftMaskIsCutAlongItsPatches) {
    auto* m = static_cast<SoftMaskRecord*>(memAllocZero(ctx(), sizeof(SoftMaskRecord)));
    m->opaquePath = VM_NULL;
    auto* half = static_cast<SoftMaskPatch*>(memAllocZero(ctx(), sizeof(SoftMaskPatch)));
    half->alpha = 0x4000;
    half->shape = rect(ctx(), 0, 0, 10, 10);
    m->patches = half;
    m->id = 3;
    st->softMasks = m;
    fill(0, 0, W, H, paint(kWhite));
    // A changed copy of the alpha state is handed over instead of writing the id into the state,
    // because the call also looks the record up and makes it the current mask. The group begun
    // after it takes that mask along.
    AlphaState a = st->alpha;
    a.softMaskId = 3;
    transSetAlphaState(ctx(), st, &a);
    ASSERT_EQ(st->currentSoftMask, m);
    ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_ISOLATED), 0);
    fill(0, 0, 20, 10, paint(kRed));
    ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
    expectNear(colourAt(5, 5), over(kRed, 0.5, kWhite), "inside the patch");
    // No patch covers x = 15, so the red mark there has to vanish at the group's end although it
    // was added to the group in full.
    expectNear(colourAt(15, 5), kWhite, "outside every patch the group is gone");
}

// --- Groups composited through a soft mask, pixel by pixel -------------------------------------

namespace {

// The page as pixels: every region composited, the top layer (uniform or
// per pixel through the composite image's matrix) written over its shape,
// repaints after it.
struct Canvas {
    int width = 0, height = 0;
    // Counts render and repaint calls together. pagePixels() compares it before and after a region
    // to learn whether the compositor produced anything.
    int calls = 0;
    std::vector<Rgb> px;
    // Rows follow one another without padding. There is no bounds test here; the callers stay
    // inside because eachPixel runs over the canvas's own width and height.
    Rgb& at(int x, int y) { return px[size_t(y) * size_t(width) + size_t(x)]; }
};

// Visits the pixels of a shape that lie on the canvas, by asking for each canvas pixel whether the
// shape holds it. That is slow but simple, and parts of a shape outside the canvas are skipped
// without a special case.
template <typename Fn>
void eachPixel(const ShapeObj* s, int width, int height, Fn fn) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (contains(s, x, y)) fn(x, y);
}

int canvasRender(VmContext*, TransState*, TransRegion* region, PaintNode* clip, CompositeLayer* top,
                 CompositeContext* cc, void* user) {
    auto* c = static_cast<Canvas*>(user);
    c->calls++;
    EXPECT_EQ(clip, nullptr) << "no object passes in these scenes";
    const int32_t C = cc->componentCount;
    const float* m = cc->image.matrix;
    // The composite image's matrix takes image pixels to the device, and the loop needs the other
    // direction. The determinant is what the inverse divides by; it is used only for layers that
    // vary from pixel to pixel.
    const double det = double(m[0]) * m[3] - double(m[1]) * m[2];
    eachPixel(region->shape, c->width, c->height, [&](int x, int y) {
        const uint16_t* w = pnColour(&top->node);
        if (!top->uniform) {
            // The centre of the device pixel is taken back through the inverse. With a unit matrix
            // whose origin is -1, device pixel 0 has its centre 1.5 from the origin, which falls
            // in image column 1.
            const double dx = x + 0.5 - m[4], dy = y + 0.5 - m[5];
            const int u = int(std::floor((m[3] * dx - m[2] * dy) / det));
            const int v = int(std::floor((-m[1] * dx + m[0] * dy) / det));
            // The image has to cover each pixel of the region. A pixel outside it is reported, and
            // the function returns before it would read past the samples.
            if (u < 0 || v < 0 || u >= cc->image.width || v >= cc->image.height) {
                ADD_FAILURE() << "pixel " << x << "," << y << " outside the composite image";
                return;
            }
            // A layer with per-pixel headers stores four header words before the colour words of
            // each pixel, so the step is C + 4 and the colour starts four words in. Without them
            // the header is the node's and the step is C.
            const int32_t step = C + (top->perPixelHeaders ? 4 : 0);
            w = layerPixels(top) + (size_t(v) * size_t(cc->image.width) + size_t(u)) * size_t(step) +
                (top->perPixelHeaders ? 4 : 0);
        }
        c->at(x, y) = {w[0], w[1], w[2]};
    });
    return 0;
}

// A repaint covers the region's shape with the node's colour words as they are. It runs after the
// render call for the same region, so it hides the composite where an opaque mark lies on top.
int canvasRepaint(VmContext*, TransState*, TransRegion* region, PaintNode* node, void* user) {
    auto* c = static_cast<Canvas*>(user);
    c->calls++;
    const uint16_t* w = pnColour(node);
    eachPixel(region->shape, c->width, c->height, [&](int x, int y) { c->at(x, y) = {w[0], w[1], w[2]}; });
    return 0;
}

}  // namespace

class MaskedGroupTest : public EngineTest {
protected:
    // Paints the whole page as a device would, region by region in list order. The order does not
    // matter to the result, because the regions of one group do not overlap.
    Canvas pagePixels() {
        Canvas c;
        c.width = W;
        c.height = H;
        c.px.assign(size_t(W) * H, kWhite);
        TransGroup* saved = st->currentGroup;
        st->currentGroup = page;
        for (TransRegion* r = page->regionHead; r; r = r->next) {
            // The copy gets a reference of its own to the region's shape, which canvasRender needs
            // to know which pixels to write. Releasing the copy afterwards leaves the page's
            // region with its own.
            TransRegion* copy = transRegionCopy(ctx(), st, r, shapeOf(shapeRetain(ctx(), r->shape)));
            EXPECT_NE(copy, nullptr);
            if (!copy) continue;
            copy->paint->flags &= ~(PN_OPAQUE | PN_RESOLVED);
            // If the count has not moved after the call, the compositor judged that nothing needed
            // work, and the region is painted in the colour of its top paint.
            const int calls = c.calls;
            EXPECT_EQ(transCompositeRegion(ctx(), st, copy, canvasRender, canvasRepaint, &c, 8), 0);
            if (c.calls == calls) {
                // Nothing needed compositing: the region is its top paint.
                const uint16_t* w = pnColour(r->paint);
                eachPixel(r->shape, W, H, [&](int x, int y) { c.at(x, y) = {w[0], w[1], w[2]}; });
            }
            transRegionRelease(ctx(), st, copy);
        }
        st->currentGroup = saved;
        return c;
    }
};

// A group of two overlapping marks, at an alpha, under a luminosity soft mask
// (flat patches or one raster patch), over a coloured page: each pixel is the
// group's own colour composited with alpha x mask onto the page.
TEST_F(MaskedGroupTest, AGroupOfOverlappingMarksCompositesThroughTheMaskAsOne) {
    const Rgb back{0xfffe, 0xcccc, 0x3332};
    // The mask spans columns 8 to 24 and the marks columns 4 to 22. Pixels before, inside and
    // beyond the mask are therefore all tested, and beyond the mask the page must show unchanged.
    constexpr int kMask0 = 8, kMask1 = 24, kMaskRows = 8;
    struct Case {
        bool rasterMask;
        uint32_t flags;
        float groupAlpha;
        uint16_t markAlpha;
    };
    // Two kinds of mask, isolated or not, two group alphas and two mark alphas: sixteen cases,
    // each on a fresh page.
    std::vector<Case> cases;
    for (bool raster : {false, true})
        for (uint32_t flags : {0u, uint32_t(GR_ISOLATED)})
            for (float ga : {0.5f, 1.0f})
                for (uint16_t ma : {uint16_t(0x8000), uint16_t(0x4000)}) cases.push_back({raster, flags, ga, ma});
    // The mask's samples: a ramp across the raster, one value a column.
    std::vector<uint8_t> samples;
    // The bytes run from 8 in the first column to 15 * 16 + 8 = 248 in the last, the same in all
    // three components, so the luminosity equals the sample.
    for (int y = 0; y < kMaskRows; ++y)
        for (int x = 0; x < kMask1 - kMask0; ++x) samples.insert(samples.end(), 3, uint8_t(x * 16 + 8));
    // The mask value expected at a device column. Column 10 of the raster mask is its third
    // sample, 40 of 255, about 0.157; the flat mask has 0.5 there and 1.0 from column 16 on.
    auto maskAt = [&](const Case& c, int x) -> double {
        if (x < kMask0 || x >= kMask1) return 0.0;
        if (c.rasterMask) return ((x - kMask0) * 16 + 8) / 255.0;
        return x < 16 ? 0.5 : 1.0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rasterMask ? "raster" : "flat") + " mask, flags " + std::to_string(c.flags) +
                     ", group alpha " + std::to_string(c.groupAlpha) + ", mark alpha " + std::to_string(c.markAlpha));
        newPage();
        ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
        // The round before left a group alpha and a mask id in the state. They must be cleared
        // before the page group begins, or the page itself would be composited through the old
        // mask.
        transAlphaStateInit(&st->alpha);
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        page = st->currentGroup;
        fill(0, 0, W, H, paint(back));
        RasterObject raster{};
        raster.bits = 8;
        raster.family = 3;
        raster.width = kMask1 - kMask0;
        raster.height = kMaskRows;
        raster.matrix[0] = raster.matrix[3] = 1;
        // One sample per device pixel, moved right to where the mask begins. The shape below has
        // to match this placement, because it is what decides which regions are cut.
        raster.matrix[4] = kMask0;
        raster.channelIndex = -1;
        raster.samples = samples.data();
        raster.shape = rect(ctx(), kMask0, 0, kMask1, kMaskRows);
        ASSERT_EQ(transBeginGroup(ctx(), st, 3, -1, GR_SOFTMASK | GR_ISOLATED), 0);
        if (c.rasterMask) {
            ASSERT_EQ(transAddRasterObject(ctx(), st, &raster, paint(kWhite)), 0);
        } else {
            fill(kMask0, 0, 16, kMaskRows, paint({0x7fff, 0x7fff, 0x7fff}));
            fill(16, 0, kMask1, kMaskRows, paint(kWhite));
        }
        ASSERT_EQ(transEndGroup(ctx(), st, 1, nullptr), 0);
        ASSERT_NE(st->softMasks, nullptr);
        EXPECT_EQ(st->softMasks->patches && st->softMasks->patches->raster != nullptr, c.rasterMask);
        AlphaState a = st->alpha;
        a.fillAlpha = c.groupAlpha;
        // The mask just made still has no id. Naming an id that no record carries makes the newest
        // record the current mask, which the assertion after the call confirms.
        a.softMaskId = 5;
        transSetAlphaState(ctx(), st, &a);
        ASSERT_NE(st->currentSoftMask, nullptr);
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, c.flags), 0);
        fill(4, 2, 16, 6, paint(kRed, c.markAlpha));
        fill(12, 2, 22, 6, paint(kBlue, c.markAlpha));
        ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
        // The group's end restores the state it began with, mask included. Setting a fresh state
        // through the engine's own call also drops the current mask pointer, which a plain reset
        // of the fields would not.
        transAlphaStateInit(&st->alpha);
        transSetAlphaState(ctx(), st, &st->alpha);
        Canvas got = pagePixels();
        shapeReleaseRef(ctx(), raster.shape);
        int failures = 0;
        // Row 1 lies above the marks, which start at row 2, and must show the plain page. Row 3
        // crosses them.
        for (int y : {1, 3}) {
            for (int x = 0; x < 28 && failures < 6; ++x) {
                // The group alone: red, then blue over it, each at the mark alpha.
                double ca[3] = {0, 0, 0}, alpha = 0;
                const double o = c.markAlpha / 32768.0;
                for (const auto& [x0, x1, col] : {std::tuple{4, 16, kRed}, std::tuple{12, 22, kBlue}}) {
                    if (y < 2 || y >= 6 || x < x0 || x >= x1) continue;
                    // The group's colour is accumulated multiplied by its alpha. At x = 13 with
                    // marks at 0.5, red leaves 0.5, 0, 0 at alpha 0.5, and blue over it leaves
                    // 0.25, 0, 0.5 at alpha 0.75.
                    for (int k = 0; k < 3; ++k) ca[k] = col[k] / 65534.0 * o + ca[k] * (1 - o);  // premultiplied
                    alpha = o + alpha * (1 - o);
                }
                // The group counts as one object: its joint alpha is multiplied once by the group
                // alpha and the mask. Masking each mark by itself would give another result where
                // the two overlap.
                const double f = alpha * c.groupAlpha * maskAt(c, x);
                Rgb want{};
                for (int k = 0; k < 3; ++k) {
                    // Dividing by the alpha gives the group's colour back. Where the group painted
                    // nothing the alpha is zero, and so is the factor, so the colour chosen there
                    // has no effect.
                    const double cg = alpha > 0 ? ca[k] / alpha : 0;
                    want[k] = int(std::lround((back[k] / 65534.0 * (1 - f) + cg * f) * 65534));
                }
                const Rgb have = got.at(x, y);
                bool same = true;
                // 0x200 is two steps of an 8-bit sample. The raster mask holds 8-bit values, so
                // the result cannot be held to the closer limit of expectNear.
                for (int k = 0; k < 3; ++k) same = same && std::abs(have[k] - want[k]) <= 0x200;
                if (!same) {
                    ++failures;
                    ADD_FAILURE() << "pixel " << x << "," << y << ": got " << have[0] << "," << have[1] << ","
                                  << have[2] << " want " << want[0] << "," << want[1] << "," << want[2];
                }
            }
        }
    }
}

// --- The compositor ----------------------------------------------------------------------------

namespace {

// A stack built top first from nodes the test owns.
struct Stack {
    // Index 0 is the top of the stack. After region() the vector holds the nodes the region owns
    // and not the ones passed in, which lets a test compare them with what the compositor hands to
    // its callbacks.
    std::vector<PaintNode*> nodes;
    void link(TransRegion* r) {
        for (size_t i = 0; i < nodes.size(); ++i) {
            // The ends get null links. Walks from the top follow the lower links and stop at null,
            // and the region itself keeps only the pointer to the top.
            nodes[i]->above = i ? nodes[i - 1] : nullptr;
            nodes[i]->below = i + 1 < nodes.size() ? nodes[i + 1] : nullptr;
        }
        r->paint = nodes.empty() ? nullptr : nodes[0];
    }
};

}  // namespace

// Builds regions from hand-made stacks and calls the compositor on them directly, without going
// through fills and group ends. This gives a test full control of the markers, references and
// flags in a stack.
class CompositorTest : public EngineTest {
protected:
    TransRegion* region(Stack& s) {
        auto* r = static_cast<TransRegion*>(memAllocZero(ctx(), sizeof(TransRegion)));
        transRegionSetShape(r, rect(ctx(), 0, 0, 4, 4));
        r->group = page;
        std::vector<PaintNode*> owned;
        for (PaintNode* n : s.nodes) {
            // The nodes are copied with the engine's function, so releasing the region gives
            // engine memory back, while the originals stay with the fixture and can be put in
            // several stacks.
            PaintNode* c = transPaintNodeCopy(ctx(), st, n);
            owned.push_back(c);
        }
        s.nodes = owned;
        s.link(r);
        return r;
    }
    // A group marker carries the group in its object pointer and the group's opacity in its alpha
    // words; its colour is not set. With the end flag it is the upper marker of a pair, and the
    // start marker lies below the group's paints.
    PaintNode* marker(uint32_t flags, TransGroup* g, uint16_t alpha = 0x8000) {
        auto* p = static_cast<PaintNode*>(std::calloc(1, 128));
        paints.push_back(p);
        p->kind = PK_GROUPMARK;
        p->flags = flags;
        p->object = g;
        p->header[0] = p->header[2] = alpha;
        p->header[1] = p->header[3] = 0x8000;
        return p;
    }
    // Marks a paint as already composited with what is below it and returns it, so that it can be
    // written straight into a stack. It changes the node it is given, so the flag is copied along
    // into the region.
    PaintNode* resolved(PaintNode* p) {
        p->flags |= PN_RESOLVED;
        return p;
    }
    void release(TransRegion* r) { transRegionRelease(ctx(), st, r); }
};

// The top paint is opaque and Normal, and the stack under it is flat. The region's colour is
// therefore known without work, and neither callback may be called.
TEST_F(CompositorTest, OpaqueNormalMarksOverFlatColourNeedNoCompositing) {
    Stack s{{paint(kRed), paint(kBlue), resolved(paint(kWhite))}};
    TransRegion* r = region(s);
    Capture cap;
    EXPECT_EQ(transCompositeRegion(ctx(), st, r, captureRender, captureRepaint, &cap, 8), 0);
    EXPECT_EQ(cap.calls, 0);
    EXPECT_TRUE(cap.repaints.empty());
    release(r);
}

// Separated output paints no mark as it is added, so even opaque marks over
// flat colour are composited; the backdrop put under a region takes the
// state's control bracket, so the composite goes down inside it.
TEST_F(CompositorTest, SeparationsAndBracketsReachTheComposite) {
    // Composite output without a bracket, separations without and with one, and composite output
    // in a nesting of 2. The first half of the loop depends on the first number only, the second
    // half on the nesting.
    for (const auto& [separated, nesting] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{1, 1}, std::pair{0, 2}}) {
        SCOPED_TRACE(std::to_string(separated) + " " + std::to_string(nesting));
        st->separated = uint8_t(separated);
        st->controlNesting = nesting;
        Stack s{{paint(kRed), resolved(paint(kWhite))}};
        TransRegion* r = region(s);
        Capture cap;
        EXPECT_EQ(transCompositeRegion(ctx(), st, r, captureRender, captureRepaint, &cap, 8), 0);
        EXPECT_EQ(cap.calls, separated) << "composite output needs no composite of opaque marks";
        if (separated) {
            EXPECT_EQ(cap.colourComponents, page->processCount) << "the output colour goes with the image";
        }
        if (separated) expectNear(cap.colour, kRed, "the top mark");
        release(r);
        // A region with no flat bottom gets the backdrop node: its bracket marker.
        PaintNode* glyph = paint(kBlue, 0x4000);
        // A mask object at the bottom means that there is no flat paint to start from, and this is
        // what makes the compositor put a backdrop node under the stack. The marks are
        // translucent, so at least one render call must follow.
        glyph->kind = PK_MASK;
        Stack t{{paint(kBlue, 0x4000), glyph}};
        TransRegion* q = region(t);
        Capture c2;
        EXPECT_EQ(transCompositeRegion(ctx(), st, q, captureRender, captureRepaint, &c2, 8), 0);
        ASSERT_GE(c2.calls, 1);
        EXPECT_EQ(c2.bracketed, nesting > 0);
        release(q);
    }
    st->separated = 0;
    st->controlNesting = 0;
}

// The backdrop node put under a region comes from the free list of its size:
// a node a released region gave back becomes the next region's backdrop.
TEST_F(CompositorTest, TheBackdropNodeComesFromTheFreeListOfItsSize) {
    // The free lists are indexed by a node's number of colour channels. The backdrop node is as
    // wide as the larger of the page's channels and those of the template paint.
    const int32_t channels = std::max(page->channelCount, st->templatePaint->highestChannel + 1);
    ASSERT_GE(channels, 1);
    // The index is used on the list array below, so the test stops here instead of reading beyond
    // it.
    ASSERT_LT(channels, 18);
    for (int round = 0; round < 2; ++round) {
        PaintNode* mask = paint(kBlue, 0x4000);
        mask->kind = PK_MASK;
        Stack s{{paint(kBlue, 0x4000), mask}};
        TransRegion* r = region(s);
        Capture cap;
        // Read after region() has made its copies, which may take nodes from the same lists. What
        // is on top of the list now is the node the compositor would get next.
        const void* pooled = st->freeLists[channels];
        EXPECT_EQ(transCompositeRegion(ctx(), st, r, captureRender, captureRepaint, &cap, 8), 0);
        // The backdrop is added at the very bottom, so the lower links are followed to the end.
        // The stack had no flat bottom before, which makes the kind checked below proof that a
        // node was added.
        PaintNode* bottom = r->paint;
        while (bottom->below) bottom = bottom->below;
        ASSERT_EQ(bottom->kind, PK_FLAT) << "a backdrop under the mask";
        if (round == 1) {
            ASSERT_NE(pooled, nullptr) << "the first region gave its nodes back";
            EXPECT_EQ(static_cast<const void*>(bottom), pooled) << "taken from the list";
        }
        release(r);
    }
}

TEST_F(CompositorTest, WhatForcesTheWalk) {
    auto* patch = static_cast<SoftMaskPatch*>(memAllocZero(ctx(), sizeof(SoftMaskPatch)));
    patch->alpha = 0x4000;
    PaintNode* ref = static_cast<PaintNode*>(std::calloc(1, 128));
    paints.push_back(ref);
    ref->kind = PK_SOFTMASK;
    ref->object = patch;
    PaintNode* unpainted = paint(kGreen);
    // The green channel is left unpainted, so this paint does not hide the green of what lies
    // below even though it is flagged opaque.
    pnColour(unpainted)[1] = 0xffff;
    PaintNode* translucent = resolved(paint(kBlue, 0x4000));
    translucent->flags &= ~PN_OPAQUE;
    struct Case {
        const char* what;
        std::vector<PaintNode*> nodes;
        int calls;
    };
    // Each stack is given with the number of render calls it should cause. An unpainted channel
    // needs compositing only when the paint that shows through is itself translucent, and a
    // group's markers only when the upper one lowers the opacity.
    const Case cases[] = {
        {"a soft-mask reference over flat colour", {paint(kRed), ref, resolved(paint(kWhite))}, 1},
        {"an unpainted colourant is scanned through to what is below", {unpainted, translucent}, 1},
        {"an unpainted colourant over opaque colour", {unpainted, resolved(paint(kWhite))}, 0},
        {"a translucent mark", {paint(kRed, 0x4000), resolved(paint(kWhite))}, 1},
        {"group markers are passed over", {marker(PN_GROUPEND, page), paint(kRed), marker(PN_GROUPSTART, page)}, 0},
        {"a half-opaque group over an opaque mark",
         {marker(PN_GROUPEND, page, 0x4000), paint(kRed), marker(PN_GROUPSTART, page), resolved(paint(kWhite))},
         1},
    };
    for (const Case& c : cases) {
        Stack s{c.nodes};
        TransRegion* r = region(s);
        Capture cap;
        EXPECT_EQ(transCompositeRegion(ctx(), st, r, captureRender, nullptr, &cap, 8), 0) << c.what;
        EXPECT_EQ(cap.calls, c.calls) << c.what;
        release(r);
    }
    // The reference's constant opacity reached the mark above it.
    Stack s{{paint(kRed), ref, resolved(paint(kWhite))}};
    TransRegion* r = region(s);
    Capture cap;
    ASSERT_EQ(transCompositeRegion(ctx(), st, r, captureRender, nullptr, &cap, 8), 0);
    // The red mark was opaque and the reference's patch holds 0x4000, so half of the white below
    // must show.
    expectNear(cap.colour, over(kRed, 0.5, kWhite), "masked mark");
    release(r);
    // The reference nodes point at this patch without owning it, so it may go only after the last
    // region that holds such a node has been released.
    memFree(ctx(), patch);
}

// Opaque glyphs over an opaque mark need no compositing, unless the output
// keeps text (it answered 0x1401C): then the region is composited.
TEST_F(CompositorTest, GlyphsOverACoveringMarkAreCompositedForAnOutputThatKeepsText) {
    Glyph4 glyph(0x03);
    const GlyphPlacement at{0, 4, &glyph.g};
    // The run is made by the engine and belongs to it. The test puts it in two stacks, one per
    // round, and does not free it.
    GlyphRunObject* run = transGlyphRunNew(ctx(), st, &at, 1, nullptr);
    ASSERT_NE(run, nullptr);
    for (uint8_t keepsText : {0, 1}) {
        st->outputKeepsText = keepsText;
        PaintNode* glyphs = paint(kBlue);
        glyphs->kind = PK_GLYPHRUN;
        glyphs->object = run;
        Stack s{{glyphs, resolved(paint(kWhite))}};
        TransRegion* r = region(s);
        Capture cap;
        EXPECT_EQ(transCompositeRegion(ctx(), st, r, captureRender, nullptr, &cap, 8), 0);
        EXPECT_EQ(cap.calls > 0, keepsText != 0) << int(keepsText);
        release(r);
    }
    st->outputKeepsText = 0;
}

TEST_F(CompositorTest, AUniformNonIsolatedGroupLeavesOneUniformLayer) {
    ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, 0), 0);
    // The group is begun only to have a real group for the markers to point at. The page is made
    // current again for compositing, and the group is put back at the end so that the state is
    // left with the group stack it had.
    TransGroup* g = st->currentGroup;
    st->currentGroup = page;
    // From the top: the group's end at half opacity, an opaque blue inside the group, the group's
    // start, and the red page. The group must come out as blue at 0.5 over red.
    Stack s{{marker(PN_GROUPEND | PN_NONISOLATEDEND, g, 0x4000), paint(kBlue),
             marker(PN_GROUPSTART | PN_KNOCKOUTBACKDROP, g), resolved(paint(kRed))}};
    TransRegion* r = region(s);
    Capture cap;
    ASSERT_EQ(transCompositeRegion(ctx(), st, r, captureRender, nullptr, &cap, 8), 0);
    EXPECT_EQ(cap.calls, 1);
    EXPECT_TRUE(cap.uniform);
    // A group needs a layer of its own while it is open. A single layer at the render call shows
    // that it was merged down and released when its end marker was reached.
    EXPECT_TRUE(cap.singleLayer);
    expectNear(cap.colour, over(kBlue, 0.5, kRed), "group at half opacity");
    release(r);
    st->currentGroup = g;
}

TEST_F(CompositorTest, AnIsolatedGroupKnocksOutItsUnpaintedColourants) {
    ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_ISOLATED), 0);
    TransGroup* g = st->currentGroup;
    st->currentGroup = page;
    // Red is painted at full alpha with the overprint blend, the flag word cleared so that the
    // mark has to be composited, and the green channel left unpainted. Outside a group the page's
    // green of 0x8000 would show through in that channel.
    PaintNode* mark = paint(kRed, 0x8000, BM_OVERPRINT);
    mark->flags = 0;
    pnColour(mark)[1] = 0xffff;
    Stack s{{marker(PN_GROUPEND, g), mark, marker(PN_GROUPSTART | PN_ISOLATEDSTART, g), resolved(paint({0, 0x8000, 0}))}};
    TransRegion* r = region(s);
    Capture cap;
    ASSERT_EQ(transCompositeRegion(ctx(), st, r, captureRender, nullptr, &cap, 8), 0);
    ASSERT_EQ(cap.calls, 1);
    EXPECT_NE(cap.colour[1], 0xffff);
    // An isolated group does not see the page, so there is no page green for the channel to keep.
    // It takes the group's white, 0xfffe, and the marker 0xffff must not reach the output.
    EXPECT_NEAR(cap.colour[1], 0xfffe, 2) << "the unpainted green is knocked out to the group's white";
    release(r);
    st->currentGroup = g;
}

TEST_F(CompositorTest, GlyphRunsAreCompositedInAPassOfTheirOwn) {
    // The capture callback does not paint, so the object behind the node is needed only as an
    // address to tell it from other objects.
    int glyphObject = 0;
    PaintNode* glyphs = paint(kBlue, 0x4000);
    glyphs->kind = PK_GLYPHRUN;
    glyphs->object = &glyphObject;
    Stack s{{glyphs, paint(kRed, 0x4000), resolved(paint(kWhite))}};
    TransRegion* r = region(s);
    Capture cap;
    ASSERT_EQ(transCompositeRegion(ctx(), st, r, captureRender, nullptr, &cap, 8), 0);
    ASSERT_EQ(cap.calls, 2);
    EXPECT_EQ(cap.clips[0], nullptr) << "the first pass composites the flat paint only";
    // The clip argument names the node whose shape limits the pass. It has to be the region's own
    // copy of the glyph paint, hence the comparison with the stack's node after region() replaced
    // it.
    EXPECT_EQ(cap.clips[1], s.nodes[0]) << "the second is anchored at the glyph run";
    // The last call is the glyph pass, and its colour contains the flat pass: red at half over
    // white first, and then blue at half over that.
    expectNear(cap.colour, over(kBlue, 0.5, over(kRed, 0.5, kWhite)), "glyphs over the flat paint");
    release(r);
}

TEST_F(CompositorTest, OpaqueMarksAboveTheTopmostRasterAreRepaintedBottomToTop) {
    std::vector<uint8_t> samples(4 * 4 * 3, 0x80);
    RasterObject raster{};
    raster.bits = 8;
    raster.family = 3;
    raster.width = raster.height = 4;
    raster.matrix[0] = raster.matrix[3] = 1;
    raster.channelIndex = -1;
    raster.samples = samples.data();
    // A patch at full opacity has no effect on the colour but still puts a reference in the stack.
    // The blue mark just above it must not be taken for one to repaint.
    auto* patch = static_cast<SoftMaskPatch*>(memAllocZero(ctx(), sizeof(SoftMaskPatch)));
    patch->alpha = 0x8000;
    PaintNode* ref = static_cast<PaintNode*>(std::calloc(1, 128));
    paints.push_back(ref);
    ref->kind = PK_SOFTMASK;
    ref->object = patch;
    // A fresh half-opaque image node for each stack, all sharing the one raster. Its flags are
    // cleared, since nothing below a translucent image is hidden by it.
    auto image = [&] {
        PaintNode* img = paint(kWhite, 0x4000);
        img->kind = PK_RASTER;
        img->object = &raster;
        img->flags = 0;
        return img;
    };
    {
        Stack s{{paint(kRed), paint(kGreen), image(), paint(kBlue), ref, resolved(paint(kWhite))}};
        TransRegion* r = region(s);
        Capture cap;
        ASSERT_EQ(transCompositeRegion(ctx(), st, r, captureRender, captureRepaint, &cap, 8), 0);
        EXPECT_EQ(cap.calls, 1);
        ASSERT_EQ(cap.repaints.size(), 2u);
        // Repaints lie over the composite in the order of the calls, so the lower mark has to come
        // first. If red came first, the green under it would end on top.
        EXPECT_EQ(cap.repaints[0], s.nodes[1]) << "green first";
        EXPECT_EQ(cap.repaints[1], s.nodes[0]);
        EXPECT_FALSE(s.nodes[3]->flags & PN_REPAINT) << "nothing below the raster is repainted";
        release(r);
    }
    {
        // An opaque mark under a translucent one is composited, not repainted above it.
        Stack s{{paint(kRed, 0x4000), paint(kGreen), image(), resolved(paint(kWhite))}};
        TransRegion* r = region(s);
        Capture cap;
        ASSERT_EQ(transCompositeRegion(ctx(), st, r, captureRender, captureRepaint, &cap, 8), 0);
        EXPECT_EQ(cap.calls, 1);
        // Red at 0.5 shows the green below it, so its colour is part of the composite. Painting
        // the green again afterwards would cover the red, and the green may not be repainted even
        // though it is opaque itself.
        EXPECT_TRUE(cap.repaints.empty());
        release(r);
    }
    memFree(ctx(), patch);
}

namespace {

// The composited colour and alpha of the middle pixel of the top layer.
struct MiddlePixel {
    // Unlike Capture, this reads a layer that may vary from pixel to pixel, at the one place where
    // the test rasters are sure to cover the region.
    int calls = 0;
    Rgb colour{};
    uint16_t alpha = 0;
};
int readMiddle(VmContext*, TransState*, TransRegion*, PaintNode*, CompositeLayer* top, CompositeContext* cc, void* user) {
    auto* m = static_cast<MiddlePixel*>(user);
    m->calls++;
    const int32_t C = cc->componentCount;
    // The index of the pixel in the middle row and middle column, taken in 64 bits before the
    // multiplication by the step.
    const int64_t i = int64_t(cc->image.height / 2) * cc->image.width + cc->image.width / 2;
    const uint16_t* c = pnColour(&top->node);
    m->alpha = top->node.header[0];
    // Three layouts: a uniform layer keeps colour and alpha in its node, a varying layer with
    // per-pixel headers has four header words before the colour, and one without them has only
    // colours and shares the node's alpha.
    if (!top->uniform && top->perPixelHeaders) {
        const uint16_t* px = layerPixels(top) + i * (C + 4);
        m->alpha = px[0];
        c = px + 4;
    } else if (!top->uniform) {
        c = layerPixels(top) + i * C;
    }
    m->colour = {c[0], c[1], c[2]};
    return 0;
}

}  // namespace

// A mark takes one mask raster: the soft-mask raster pending from below it,
// else its reference's; then the reference's constant opacity. Half a mask
// each, red over white comes out at a half, not a quarter.
TEST_F(CompositorTest, AMarkTakesThePendingMaskRasterElseItsReferencesOne) {
    // Coverage in 16 bits on the alpha scale, so 0x4000 is a half and 0x2000 a quarter. Constant
    // samples make the result independent of how the raster is sampled.
    std::vector<uint16_t> half(16 * 16, 0x4000), quarter(16 * 16, 0x2000);
    // The samples are taken by reference and their address is stored in the raster object, so the
    // vectors must outlive the rasters. A copy taken by value would leave the raster pointing at
    // freed memory.
    const auto maskRaster = [](std::vector<uint16_t>& samples) {
        RasterObject r{};
        r.bits = 16;
        r.family = 1;
        r.hasAlpha = r.isSoftMask = 1;
        r.width = r.height = 16;
        r.channelIndex = -1;
        // The raster spans -6 to 10 in both directions. The region is 4 x 4 at the origin, and
        // even the composite box around it lies well inside the raster, so no edge of it can
        // influence the middle pixel.
        const float m[6] = {1, 0, 0, 1, -6, -6};
        std::memcpy(r.matrix, m, sizeof m);
        r.samples = samples.data();
        return r;
    };
    RasterObject pending = maskRaster(half), ofReference = maskRaster(half), weak = maskRaster(quarter);
    struct Case {
        const char* what;
        RasterObject* pendingRaster;    // a soft-mask raster object below the mark, or none
        RasterObject* referenceRaster;  // the reference's mask raster, or none
        uint16_t referenceOpacity;
        double coverage;
    };
    // In the first case both rasters hold 0.5: using them both would give 0.25 where 0.5 is
    // expected. The second makes the unused one weaker, so that taking the wrong one shows. The
    // last multiplies a raster's 0.5 with the constant 0.5.
    const Case cases[] = {
        {"both: the pending raster alone", &pending, &ofReference, 0x8000, 0.5},
        {"both, the reference's weaker: the pending raster alone", &pending, &weak, 0x8000, 0.5},
        {"the reference's raster", nullptr, &ofReference, 0x8000, 0.5},
        {"the pending raster and the reference's opacity", &pending, nullptr, 0x4000, 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* patch = static_cast<SoftMaskPatch*>(memAllocZero(ctx(), sizeof(SoftMaskPatch)));
        patch->alpha = c.referenceOpacity;
        patch->raster = c.referenceRaster;
        PaintNode* ref = static_cast<PaintNode*>(std::calloc(1, 128));
        paints.push_back(ref);
        ref->kind = PK_SOFTMASK;
        ref->object = patch;
        PaintNode* red = paint(kRed);
        red->flags &= ~PN_OPAQUE;  // composited, not repainted
        std::vector<PaintNode*> nodes{red};
        if (c.pendingRaster) {
            PaintNode* m = paint(kWhite);
            m->kind = PK_RASTER;
            m->flags = 0;
            m->object = c.pendingRaster;
            // The stack is built top first, so the pending mask raster lies directly under the
            // mark and above the reference.
            nodes.push_back(m);
        }
        nodes.push_back(ref);
        nodes.push_back(resolved(paint(kWhite)));
        Stack s{nodes};
        TransRegion* r = region(s);
        MiddlePixel got;
        ASSERT_EQ(transCompositeRegion(ctx(), st, r, readMiddle, nullptr, &got, 8), 0);
        EXPECT_EQ(got.calls, 1);
        expectNear(got.colour, over(kRed, c.coverage, kWhite), c.what);
        release(r);
        memFree(ctx(), patch);
    }
}

// A group's end takes the mask its start took over: the reference's mask
// raster when it has one, else its constant opacity. An isolated group of
// opaque red ends over white at the coverage the one that applies gives.
TEST_F(CompositorTest, AGroupEndTakesItsMaskRasterElseItsReferencesOpacity) {
    std::vector<uint16_t> half(16 * 16, 0x4000);
    RasterObject mask{};
    mask.bits = 16;
    mask.family = 1;
    mask.hasAlpha = mask.isSoftMask = 1;
    mask.width = mask.height = 16;
    mask.channelIndex = -1;
    const float m[6] = {1, 0, 0, 1, -6, -6};
    std::memcpy(mask.matrix, m, sizeof m);
    mask.samples = half.data();
    struct Case {
        const char* what;
        RasterObject* raster;
        uint16_t opacity;
        double coverage;
    };
    // The first two cases differ only in the constant opacity beside the raster and expect the
    // same coverage. If both were applied, the first would come out at 0.25.
    const Case cases[] = {
        {"a mask raster: its samples alone", &mask, 0x4000, 0.5},
        {"a mask raster at full opacity", &mask, 0x8000, 0.5},
        {"no mask raster: the constant opacity", nullptr, 0x4000, 0.5},
        {"no mask raster, a quarter", nullptr, 0x2000, 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* patch = static_cast<SoftMaskPatch*>(memAllocZero(ctx(), sizeof(SoftMaskPatch)));
        patch->alpha = c.opacity;
        patch->raster = c.raster;
        PaintNode* ref = static_cast<PaintNode*>(std::calloc(1, 128));
        paints.push_back(ref);
        ref->kind = PK_SOFTMASK;
        ref->object = patch;
        PaintNode* red = paint(kRed);
        red->flags &= ~PN_OPAQUE;  // composited, not repainted
        // The reference lies under the start marker, so it applies to the group as a whole and not
        // to the red mark inside. The red itself stays at full alpha within the group.
        Stack s{{marker(PN_GROUPEND, page), red, marker(PN_GROUPSTART | PN_ISOLATEDSTART, page), ref,
                 resolved(paint(kWhite))}};
        TransRegion* r = region(s);
        MiddlePixel got;
        ASSERT_EQ(transCompositeRegion(ctx(), st, r, readMiddle, nullptr, &got, 8), 0);
        EXPECT_EQ(got.calls, 1);
        expectNear(got.colour, over(kRed, c.coverage, kWhite), c.what);
        release(r);
        memFree(ctx(), patch);
    }
}

TEST_F(CompositorTest, TheCompositeMatrixChoice) {
    struct Raster {
        std::array<float, 6> m;
        bool alpha;
        int32_t w = 100, h = 100;
        int32_t split = 0;  // composite rows a raster row (one-row rasters)
    };
    struct Case {
        const char* what;
        std::vector<Raster> rasters;
        CompositeResolution res;
        int code;
        std::array<float, 4> want;  // a b c d
        int orientation;
    };
    // The device is at 600 dots per inch in both directions in each of these settings; they differ
    // in the limits. With a maximum of 150 a composite pixel is 600 / 150 = 4 device pixels wide.
    const CompositeResolution none{600, 600, 0, 0, 0, 0};
    const CompositeResolution max150{600, 600, 2, 150, 0, 0};
    const CompositeResolution max150Coarse{600, 600, 12, 150, 0, 0};
    const CompositeResolution old{600, 600, 2, 0, 0, 1};
    const CompositeResolution screen2{600, 600, 2, 0, 0, 0};
    // The one-row cases turn on scales of 2 across and 4 down. Undivided, 4 / sqrt(2 * 4) = 1.414
    // down, and 2 / sqrt(8) is below 1 and is held at 1. Divided by the row split of 4 the scales
    // are 2 and 1, which gives 2 / sqrt(2) = 1.414 across and 1 down. The direction of the larger
    // value thus tells whether the split was applied.
    const Case cases[] = {
        {"one raster at a quarter scale", {{{0.25f, 0, 0, 0.25f, 0, 0}, true}}, none, 0, {1, 0, 0, 1}, 1},
        {"150 at 600 dpi", {{{0.25f, 0, 0, 0.25f, 0, 0}, true}}, max150, 0, {4, 0, 0, 4}, 1},
        {"a coarser screen ratio wins", {{{0.25f, 0, 0, 0.25f, 0, 0}, true}}, max150Coarse, 0, {6, 0, 0, 6}, 1},
        {"a large raster keeps its scale", {{{8, 0, 0, 8, 0, 0}, true}}, none, 0, {8, 0, 0, 8}, 1},
        {"mixed scales give square pixels",
         {{{1, 0, 0, 8, 0, 0}, true}, {{1, 0, 0, 8, 0, 0}, false}},
         none,
         0,
         {0, 0, 0, 0},
         1},
        {"unless the old method is asked for",
         {{{1, 0, 0, 8, 0, 0}, true}, {{1, 0, 0, 8, 0, 0}, false}},
         old,
         0,
         {1, 0, 0, 8 / std::sqrt(8.0f)},
         1},
        {"a zero-determinant raster is ignored",
         {{{0, 0, 0, 0, 0, 0}, true}, {{2, 0, 0, 2, 0, 0}, true}},
         none,
         0,
         {0, 0, 0, 0},
         1},
        {"two singular rasters leave a singular matrix",
         {{{1, 1, 1, 1, 0, 0}, true}, {{2, 2, 2, 2, 0, 0}, true}},
         none,
         E_undefinedresult,
         {},
         0},
        {"a zero matrix is axis-aligned and takes the resolution", {{{0, 0, 0, 0, 0, 0}, true}}, none, 0, {1, 0, 0, 1}, 1},
        // A singular raster chose nothing: the one-row raster after it is the
        // first choice, taken undivided by its row split (divided, its scales
        // would swap: 1.414 across and 1 down).
        {"a row split divides only against a matrix already chosen",
         {{{0, 0, 0, 0, 0, 0}, true}, {{2, 0, 0, 4, 0, 0}, true, 100, 1, 4}},
         screen2,
         0,
         {1, 0, 0, std::sqrt(2.0f)},
         1},
        // Against a chosen matrix the candidate is divided, and being the
        // smaller now it is chosen.
        {"a row split against a chosen matrix divides the candidate",
         {{{2, 0, 0, 4, 0, 0}, true}, {{2, 0, 0, 4, 3, 0}, true, 100, 1, 4}},
         screen2,
         0,
         {std::sqrt(2.0f), 0, 0, 1},
         1},
    };
    for (const Case& c : cases) {
        // Sized before the loop, because the nodes keep pointers to the elements and a growing
        // vector would move them.
        std::vector<RasterObject> objs(c.rasters.size());
        std::vector<PaintNode*> nodes;
        for (size_t i = 0; i < c.rasters.size(); ++i) {
            RasterObject& o = objs[i];
            o.hasAlpha = c.rasters[i].alpha;
            o.width = c.rasters[i].w;
            o.height = c.rasters[i].h;
            o.interpolation = c.rasters[i].split;
            std::memcpy(o.matrix, c.rasters[i].m.data(), sizeof o.matrix);
            PaintNode* n = paint(kWhite, 0x4000);
            n->kind = PK_RASTER;
            n->object = &o;
            // Each raster goes in front of the ones before it, and the nodes are listed top first.
            // The first raster of a case is therefore the lowest, and the one the matrix choice
            // meets first, which the cases with a singular raster rely on.
            nodes.insert(nodes.begin(), n);
        }
        nodes.push_back(resolved(paint(kWhite)));
        Stack s{nodes};
        // This region lives on the stack and links the fixture's nodes without copying them. Only
        // its shape has a reference to give back, and it must not go through the engine's release
        // function.
        TransRegion r{};
        transRegionSetShape(&r, rect(ctx(), 0, 0, 16, 16));
        s.link(&r);
        CompositePlacement p{};
        EXPECT_EQ(transCompositePlacement(st, &r, c.res, &p), c.code) << c.what;
        shapeReleaseRef(ctx(), r.shape);
        // A failed choice leaves no placement to look at. The code itself has been compared by
        // then.
        if (c.code) continue;
        EXPECT_EQ(p.haveMatrix, 1) << c.what;
        EXPECT_EQ(p.orientation, c.orientation) << c.what;
        // For these two the size depends on the scales in a way the test does not pin down. It
        // asks only for square, unrotated pixels, and the zeros in the table are not compared.
        if (std::string(c.what) == "mixed scales give square pixels" ||
            std::string(c.what) == "a zero-determinant raster is ignored") {
            EXPECT_FLOAT_EQ(std::fabs(p.matrix[0]), std::fabs(p.matrix[3])) << c.what;
            EXPECT_FLOAT_EQ(p.matrix[1], 0) << c.what;
            continue;
        }
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(p.matrix[k], c.want[k], 1e-4) << c.what << " " << k;
        // The pixel box covers the region widened by half a pixel.
        EXPECT_GE(p.width * std::fabs(p.matrix[0]), 16.0f) << c.what;
    }
}

// Per-pixel alpha is the raster objects' own: an image with alpha or a
// soft-mask raster among them. A soft-mask reference's mask raster counts
// among the rasters but brings no per-pixel alpha of its own.
TEST_F(CompositorTest, PerPixelAlphaComesFromTheRasterObjectsAlone) {
    // The same resolution for all cases, and unit matrices throughout, so that the two numbers
    // checked depend on the kinds of rasters in the stack alone.
    const CompositeResolution res{600, 600, 2, 0, 0, 0};
    const float m[6] = {1, 0, 0, 1, 0, 0};
    RasterObject withAlpha{}, softMask{}, opaque{}, maskOfReference{};
    for (RasterObject* o : {&withAlpha, &softMask, &opaque, &maskOfReference}) {
        o->width = o->height = 16;
        std::memcpy(o->matrix, m, sizeof m);
    }
    withAlpha.hasAlpha = 1;
    softMask.hasAlpha = softMask.isSoftMask = 1;
    maskOfReference.hasAlpha = maskOfReference.isSoftMask = 1;
    SoftMaskPatch patch{};
    patch.alpha = 0x8000;
    patch.raster = &maskOfReference;
    // Makes a node of its own for each call. The same raster may thus appear in several stacks
    // without their links getting in each other's way.
    const auto rasterNode = [&](RasterObject* o) {
        PaintNode* n = paint(kWhite, 0x4000);
        n->kind = PK_RASTER;
        n->object = o;
        return n;
    };
    const auto reference = [&]() {
        PaintNode* n = paint(kWhite, 0x4000);
        n->kind = PK_SOFTMASK;
        n->object = &patch;
        return n;
    };
    struct Case {
        const char* what;
        std::vector<PaintNode*> nodes;  // top first
        int perPixel, rasterCount;
    };
    // The last two cases are the telling ones: the raster behind the reference has alpha of its
    // own, yet per-pixel alpha stays 0, while the raster count goes up by one.
    const Case cases[] = {
        {"an image with alpha", {rasterNode(&withAlpha), resolved(paint(kWhite))}, 1, 1},
        {"a soft-mask raster object", {paint(kRed, 0x4000), rasterNode(&softMask), resolved(paint(kWhite))}, 1, 1},
        {"an opaque image", {rasterNode(&opaque), resolved(paint(kWhite))}, 0, 1},
        {"an opaque image under a reference with a mask raster",
         {paint(kRed, 0x4000), reference(), rasterNode(&opaque), resolved(paint(kWhite))},
         0,
         2},
        {"a reference with a mask raster over flat colour",
         {paint(kRed, 0x4000), reference(), resolved(paint(kWhite))},
         0,
         1},
    };
    for (const Case& c : cases) {
        Stack s{c.nodes};
        TransRegion r{};
        transRegionSetShape(&r, rect(ctx(), 0, 0, 16, 16));
        s.link(&r);
        CompositePlacement p{};
        EXPECT_EQ(transCompositePlacement(st, &r, res, &p), 0) << c.what;
        shapeReleaseRef(ctx(), r.shape);
        EXPECT_EQ(p.haveMatrix, 1) << c.what;
        EXPECT_EQ(p.perPixel, c.perPixel) << c.what;
        EXPECT_EQ(p.rasterCount, c.rasterCount) << c.what;
    }
}

// A composite of device pixels (a raster below the device's resolution)
// lies on the device's grid, whatever the raster's origin: a clip that keeps
// other rows of the image moves that origin by whole rows of the image, not
// of the device, and the composite resampled the raster a fraction of a
// pixel off (the page in tile passes unlike the page painted whole).
TEST_F(CompositorTest, ACompositeOfDevicePixelsLiesOnTheDevicesGrid) {
    const CompositeResolution none{600, 600, 0, 0, 0, 0};
    // The third origin is the second moved down by three raster rows of 0.64 pixels, which is 1.92
    // and not a whole number of device pixels. The last one is negative and fractional.
    const std::array<float, 2> origins[] = {{0, 0}, {10.3f, 20.6f}, {10.3f, 20.6f + 3 * 0.64f}, {-7.5f, 3.49f}};
    std::array<float, 6> first{};
    for (size_t i = 0; i < std::size(origins); ++i) {
        RasterObject o{};
        o.hasAlpha = 1;
        o.width = o.height = 100;
        // The scale 0.64 is finer than the device, so the composite falls back to device pixels of
        // size 1. The negative vertical scale stands for an image whose rows run upwards.
        const float m[6] = {0.64f, 0, 0, -0.64f, origins[i][0], origins[i][1]};
        std::memcpy(o.matrix, m, sizeof o.matrix);
        PaintNode* n = paint(kWhite, 0x4000);
        n->kind = PK_RASTER;
        n->object = &o;
        Stack s{{n, resolved(paint(kWhite))}};
        TransRegion r{};
        transRegionSetShape(&r, rect(ctx(), 2, 3, 40, 30));
        s.link(&r);
        CompositePlacement p{};
        ASSERT_EQ(transCompositePlacement(st, &r, none, &p), 0);
        shapeReleaseRef(ctx(), r.shape);
        EXPECT_FLOAT_EQ(p.matrix[0], 1) << i;
        EXPECT_FLOAT_EQ(std::fabs(p.matrix[3]), 1) << i;
        EXPECT_FLOAT_EQ(p.matrix[4], std::round(p.matrix[4])) << "origin " << i;
        EXPECT_FLOAT_EQ(p.matrix[5], std::round(p.matrix[5])) << "origin " << i;
        std::array<float, 6> got;
        std::memcpy(got.data(), p.matrix, sizeof p.matrix);
        // The first origin sets the reference. The region is the same in each round, so the whole
        // matrix, origin included, has to be equal and not only whole numbers.
        if (i == 0) first = got;
        else EXPECT_EQ(got, first) << "the same region, the same composite, origin " << i;
    }
}

TEST_F(EngineTest, EveryAllocationFailureAnswersVMerrorAndLeaksNothing) {
    // Each round lets one more allocation succeed than the round before, so the failure moves
    // through the whole scene from the first allocation to the last. The loop ends with the first
    // round that completes.
    for (int fail = 0; fail < 400; ++fail) {
        transDeviceReset(ctx(), st, 0);
        ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
        PaintNode* red = paint(kRed);
        PaintNode* blue = paint(kBlue, 0x4000);
        PaintNode* screen = paint(kGreen, 0x4000, BM_SCREEN);
        auto add = [&](int x0, int x1, PaintNode* p) {
            const VmValue s = shapeRect(ctx(), x0, 0, x1, 10);
            // Here shapeRect can fail itself. Its code is returned as the step's result, and the
            // shape is not passed on, since it would not be one.
            return vmIsCode(s) ? int(s) : transAddFillShape(ctx(), st, shapeOf(s), p);
        };
        gMemFailAfter = fail;
        int e = transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED);
        // Each step runs only while the ones before it succeeded, so the first error is what is
        // reported, as it would be in a real run.
        if (!e) e = add(0, 20, red);
        if (!e) e = add(10, 30, blue);
        if (!e) e = transBeginGroup(ctx(), st, -1, -1, 0);
        if (!e) e = add(5, 40, screen);
        if (!e) e = transEndGroup(ctx(), st, 0, nullptr);
        if (!e) e = transBeginGroup(ctx(), st, 3, -1, GR_SOFTMASK | GR_ISOLATED);
        if (!e) e = add(0, 10, blue);
        if (!e) e = transEndGroup(ctx(), st, 1, nullptr);
        // The counter is read before it is switched off. Still at zero or above, it shows that the
        // allocation due to fail was not reached, and thus that the round ran with all the memory
        // it asked for.
        const bool done = gMemFailAfter >= 0;
        gMemFailAfter = -1;
        EXPECT_TRUE(e == 0 || e == E_VMerror) << "step " << fail << " answered " << e;
        // Regions left by a failed step are released with the groups.
        for (TransGroup* g = st->groupChain; g; g = g->allocLink) {
            TransRegion* r = transGroupTakeRegions(g);
            while (r) {
                // The next pointer is read before the release, which gives the region's memory
                // back.
                TransRegion* n = r->next;
                transRegionRelease(ctx(), st, r);
                r = n;
            }
        }
        if (done && e == 0) break;
    }
}

// --- Emitting ------------------------------------------------------------------------------------

namespace {

// A log of what reaches the device below the engine. Paint calls become short strings in their
// order, and image rows, fill colours and intents go to lists of their own so that tests can look
// at the numbers.
struct Received {
    std::vector<std::string> events;
    std::vector<std::vector<uint8_t>> rows;
    std::vector<Rgb> colours;
    int onePixelAnswer = 0;
    std::string outline;  // the bounds of the last image's outline, or "none"
    std::vector<VmValue> intents;  // the graphics state's intent at each fill
    VmValue named = VM_NULL;       // the name control 0x10604 is expected to carry
};
// Device procedures get no user pointer, so the log is reached through this global. The fixture
// points it at its own log for the length of a test, and a round that assigns a new log to that
// member keeps the pointer valid.
Received* g_received = nullptr;

// The colour is not an argument: the device reads it from the current graphics state. The engine
// therefore has to put its composited colour there first, and the restoring of the old colour is
// logged as a second entry.
int recvSetColour(VmContext* ctx, int, DeviceNode*) {
    const uint16_t* dv = gsCurrent(ctx)->colour.deviceValues;
    g_received->colours.push_back({dv[DV_RED], dv[DV_GREEN], dv[DV_BLUE]});
    return 0;
}
int recvSetShape(VmContext*, ShapeObj* s, DeviceNode*) {
    g_received->events.push_back("shape " + std::to_string(s->xmin) + "," + std::to_string(s->ymin) + "," +
                                 std::to_string(s->xmax) + "," + std::to_string(s->ymax));
    return 0;
}
int recvFill(VmContext* ctx, DeviceNode*) {
    g_received->intents.push_back(gsCurrent(ctx)->intent);
    g_received->events.push_back("fill");
    return 0;
}
int recvBegin(VmContext*, ImageRecord* image, DeviceNode*) {
    // The bounds are stored as both x limits and then both y limits. They are printed in the order
    // left, top, right, bottom to match the way shapes are logged.
    g_received->outline = image->outline ? std::to_string(image->outline->bounds[0]) + "," +
                                               std::to_string(image->outline->bounds[2]) + "," +
                                               std::to_string(image->outline->bounds[1]) + "," +
                                               std::to_string(image->outline->bounds[3])
                                         : std::string("none");
    g_received->events.push_back("image " + std::to_string(image->width[0]) + "x" + std::to_string(image->rows[0]) +
                                 " bits " + std::to_string(image->bitsPerComponent));
    return 0;
}
int recvData(VmContext*, ImageRecord* image, DeviceNode*) {
    // The row is copied, because the engine builds its rows in a buffer it uses again for the next
    // one.
    g_received->rows.emplace_back(image->data, image->data + image->rowBytes);
    return 0;
}
int recvEnd(VmContext*, DeviceNode*) {
    g_received->events.push_back("end");
    return 0;
}
int recvControl(VmContext*, int code, void* block, size_t size, DeviceNode*) {
    // The control's number goes in as decimal, so 0x10604 appears as 67076 and 0x1400f as 81935 in
    // the expectations.
    std::string event = "control " + std::to_string(code);
    if (code == 14 && block && size == sizeof(int32_t)) event += " " + std::to_string(*static_cast<int32_t*>(block));
    // A wrong name is logged as a word of its own and not dropped. A test can then count the calls
    // and see as well whether one carried the expected name.
    if (code == 0x10604 && block && size == sizeof(VmValue)) event += *static_cast<VmValue*>(block) == g_received->named ? " named" : " other";
    if (code == 0x1400f) {
        // The glyphs' text block: its size and bytes.
        event += " size " + std::to_string(size) + (size ? " " : "");
        for (size_t i = 0; block && i < size; ++i) event += char(static_cast<const char*>(block)[i]);
    }
    g_received->events.push_back(event);
    // Only the question about one-pixel regions gets an answer a test can choose. The other codes
    // are declined, as by a device that does not know them.
    return code == 0x14011 ? g_received->onePixelAnswer : VM_NOTHANDLED;
}

}  // namespace

// Puts a recording device under the engine, so that tests can follow a region from its paints down
// to the calls a real device would get. The device takes 16-bit colour, and what it received is in
// got.
class EmitTest : public CompositorTest {
protected:
    void SetUp() override {
        CompositorTest::SetUp();
        desc = DeviceDescriptor{};
        desc.name = "received";
        desc.flags = DEV_DEPTH_AWARE;
        desc.state = DEVS_DEEP;  // takes 16-bit colour
        desc.setColour = recvSetColour;
        desc.setShape = recvSetShape;
        desc.fill = recvFill;
        desc.imageBegin = recvBegin;
        desc.imageData = recvData;
        desc.imageEnd = recvEnd;
        desc.control = recvControl;
        below = DeviceNode{};
        // Two nodes form the chain: self is the engine's own node and is what the emitting
        // functions are given, and below is the one whose procedures record. Painting goes to the
        // next node, so nothing is logged for self.
        below.desc = &desc;
        self = DeviceNode{};
        self.next = &below;
        st->node = &self;
        g_received = &got;
    }
    void TearDown() override {
        g_received = nullptr;
        CompositorTest::TearDown();
    }
    DeviceDescriptor desc{};
    DeviceNode below{}, self{};
    Received got;
};

TEST_F(EmitTest, AUniformResultIsPaintedAsTheRegionInItsCompositedColour) {
    Stack s{{paint(kBlue, 0x4000), resolved(paint(kRed))}};
    TransRegion* r = region(s);
    ASSERT_EQ(transCompositeRegion(ctx(), st, r, transEmitRegion8, transRepaintNode, &self, 8), 0);
    // Exactly two events: a uniform result must take the cheap road of a shape and a fill, however
    // many paints were composited to get it.
    EXPECT_EQ(got.events, (std::vector<std::string>{"shape 0,0,4,4", "fill"}));
    // Putting the old colour back may add a second entry, so the test asks for at least one and
    // looks at the first.
    ASSERT_GE(got.colours.size(), 1u);
    expectNear(got.colours[0], over(kBlue, 0.5, kRed), "fill colour");
    EXPECT_TRUE(got.rows.empty()) << "never as an image";
    release(r);
}

TEST_F(EmitTest, ARasterRegionGoesDownAsImageRows) {
    // Two columns: red and blue samples; the raster at half opacity over white.
    std::vector<uint8_t> samples;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // Columns 0 and 1 are red, columns 2 and 3 blue. A shift by a single pixel in the
            // placement of the image would show at the border.
            const bool red = x < 2;
            samples.insert(samples.end(), {uint8_t(red ? 255 : 0), 0, uint8_t(red ? 0 : 255)});
        }
    RasterObject raster{};
    raster.bits = 8;
    raster.family = 3;
    raster.width = raster.height = 4;
    raster.matrix[0] = raster.matrix[3] = 1;
    raster.channelIndex = -1;
    raster.samples = samples.data();
    PaintNode* img = paint(kWhite, 0x4000);
    img->kind = PK_RASTER;
    img->object = &raster;
    img->flags = 0;
    for (int bits : {8, 16}) {
        got = Received{};
        Stack s{{img, resolved(paint(kWhite))}};
        TransRegion* r = region(s);
        ASSERT_EQ(transCompositeRegion(ctx(), st, r, bits == 8 ? transEmitRegion8 : transEmitRegion16, transRepaintNode,
                                       &self, bits),
                  0);
        ASSERT_EQ(got.events.size(), 2u);
        // The region is 4 x 4 and the composite box runs from -1 to 5. The outermost rows and
        // columns of the image lie outside the region, which is why the loops below look at 1 to 4
        // only.
        EXPECT_EQ(got.events[0], "image 6x6 bits " + std::to_string(bits)) << "the box widened by half a pixel";
        EXPECT_EQ(got.outline, "-1.000000,-1.000000,5.000000,5.000000") << "the image's rectangle goes down with it";
        EXPECT_EQ(got.events[1], "end");
        ASSERT_EQ(got.rows.size(), 6u);
        for (int y = 1; y <= 4; ++y) {
            ASSERT_EQ(got.rows[y].size(), size_t(6 * 3 * bits / 8));
            for (int x = 1; x <= 4; ++x) {
                const Rgb want = over(x <= 2 ? kRed : kBlue, 0.5, kWhite);
                for (int k = 0; k < 3; ++k) {
                    // The byte position of a component: three components a pixel, one or two bytes
                    // each. For pixel 2, channel 1 at 16 bits this is (2 * 3 + 1) * 2 = 14.
                    const size_t at = size_t((x * 3 + k) * (bits / 8));
                    // A 16-bit component is put together with the low byte first, the order in
                    // which the row holds it.
                    const int v = bits == 8 ? got.rows[y][at] : got.rows[y][at] | (got.rows[y][at + 1] << 8);
                    // The byte is the high half of the 16-bit word. Red at a half over white has
                    // green 0x7fff, so the byte expected is 127.
                    const int expect = bits == 8 ? want[k] >> 8 : want[k];
                    EXPECT_NEAR(v, expect, bits == 8 ? 2 : 0x300) << "row " << y << " pixel " << x << " channel " << k;
                }
            }
        }
        release(r);
    }
}

// The rows of a raster region are built in the state's scratch row: sized
// for the widest region (or the state's minimum width) at the depth asked,
// kept for narrower ones, and the rows sent are the same with any buffer.
TEST_F(EmitTest, RegionRowsAreBuiltInTheScratchRowSizedForTheWidest) {
    std::vector<uint8_t> samples;
    for (int i = 0; i < 16; ++i) samples.insert(samples.end(), {uint8_t(i * 16), 0, uint8_t(255 - i * 16)});
    RasterObject raster{};
    raster.bits = 8;
    raster.family = 3;
    raster.width = raster.height = 4;
    raster.matrix[0] = raster.matrix[3] = 1;
    raster.channelIndex = -1;
    raster.samples = samples.data();
    PaintNode* img = paint(kWhite, 0x4000);
    img->kind = PK_RASTER;
    img->object = &raster;
    img->flags = 0;
    struct Case {
        int32_t minimumWidth;
        int bits;
        size_t bytes;  // the scratch row after the call
        // Both sizes and identity are checked, because a buffer of the right size could still have
        // been allocated again for each region.
        bool replaced;
    } cases[] = {
        {0, 8, 6 * 3, true},     // the 6-pixel box, one byte a component, three components
        {0, 8, 6 * 3, false},    // the same region again: the same buffer
        {0, 16, 6 * 2 * 3, true},
        {0, 8, 6 * 2 * 3, false}, // a narrower need keeps the wider buffer
        {40, 8, 40 * 3, true},
    };
    // The rows of the first round at a depth become the reference for later rounds at that depth,
    // where the buffer is new, reused or wider.
    std::map<int, std::vector<std::vector<uint8_t>>> rowsByDepth;
    const uint16_t* last = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE("minimum width " + std::to_string(c.minimumWidth) + ", bits " + std::to_string(c.bits));
        got = Received{};
        st->minimumWidth = c.minimumWidth;
        Stack s{{img, resolved(paint(kWhite))}};
        TransRegion* r = region(s);
        ASSERT_EQ(transCompositeRegion(ctx(), st, r, c.bits == 8 ? transEmitRegion8 : transEmitRegion16,
                                       transRepaintNode, &self, c.bits),
                  0);
        release(r);
        EXPECT_EQ(st->scratchRowBytes, c.bytes);
        ASSERT_NE(st->scratchRow, nullptr);
        // Compared only where the buffer should have been kept. A replaced one may come back at
        // the same address, so a difference there would prove nothing.
        if (!c.replaced) { EXPECT_EQ(st->scratchRow, last); }
        last = st->scratchRow;
        ASSERT_EQ(got.rows.size(), 6u);
        auto& rows = rowsByDepth[c.bits];
        if (rows.empty()) rows = got.rows;
        EXPECT_EQ(got.rows, rows) << "the rows do not depend on the buffer";
    }
    // Without memory for a wider row the region answers VMerror and leaks nothing.
    st->minimumWidth = 400;
    bool done = false;
    // The region is built before the failure is armed, so that only the compositing and emitting
    // of it can run out of memory. A minimum width larger than any before forces a new scratch row
    // in the rounds that get so far.
    for (int fail = 0; fail < 40 && !done; ++fail) {
        got = Received{};
        Stack s{{img, resolved(paint(kWhite))}};
        TransRegion* r = region(s);
        gMemFailAfter = fail;
        const int e = transCompositeRegion(ctx(), st, r, transEmitRegion8, transRepaintNode, &self, 8);
        done = gMemFailAfter >= 0 && e == 0;
        gMemFailAfter = -1;
        release(r);
        EXPECT_TRUE(e == 0 || e == E_VMerror) << "step " << fail << " answered " << e;
    }
    EXPECT_TRUE(done);
    // 400 pixels of three one-byte components. The last, complete round has to leave the wider row
    // in place.
    EXPECT_EQ(st->scratchRowBytes, size_t(400 * 3));
}

// An opaque raster at the top of a region under a half-transparent group
// went nowhere yet: over a raster page device it is still composited and
// sent, at the group's opacity over the backdrop.
TEST_F(EmitTest, AnOpaqueRasterUnderAGroupIsSentOverARasterPageDevice) {
    desc.flags |= DEV_RASTER;
    std::vector<uint8_t> samples;
    for (int i = 0; i < 16; ++i) samples.insert(samples.end(), {255, 0, 0});
    RasterObject raster{};
    raster.bits = 8;
    raster.family = 3;
    raster.width = raster.height = 4;
    raster.matrix[0] = raster.matrix[3] = 1;
    raster.channelIndex = -1;
    raster.samples = samples.data();
    PaintNode* img = paint(kWhite);
    img->kind = PK_RASTER;
    img->object = &raster;
    // The image is opaque by its own flags. It is the end marker above it, at 0x4000, that makes
    // the region need compositing, and that is what the emitter must not overlook.
    ASSERT_NE(img->flags & PN_OPAQUE, 0u);
    ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, 0), 0);
    TransGroup* g = st->currentGroup;
    st->currentGroup = page;
    Stack s{{marker(PN_GROUPEND | PN_NONISOLATEDEND, g, 0x4000), img,
             marker(PN_GROUPSTART | PN_KNOCKOUTBACKDROP, g), resolved(paint(kWhite))}};
    TransRegion* r = region(s);
    ASSERT_EQ(transCompositeRegion(ctx(), st, r, transEmitRegion8, transRepaintNode, &self, 8), 0);
    release(r);
    st->currentGroup = g;
    ASSERT_EQ(got.rows.size(), 6u) << "the raster's region went down";
    const Rgb want = over(kRed, 0.5, kWhite);
    // Row 2, pixel 2 lies inside the region, away from the widened border. Red at a half over
    // white gives bytes near 255, 127 and 127.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got.rows[2][2 * 3 + k], want[k] >> 8, 2) << "channel " << k;
}

TEST_F(EmitTest, AOnePixelRegionAsksTheDeviceFirst) {
    std::vector<uint8_t> samples(3, 0x40);
    RasterObject raster{};
    raster.bits = 8;
    raster.family = 3;
    raster.width = raster.height = 1;
    raster.matrix[0] = raster.matrix[3] = 1;
    raster.channelIndex = -1;
    raster.samples = samples.data();
    PaintNode* img = paint(kWhite, 0x4000);
    img->kind = PK_RASTER;
    img->object = &raster;
    img->flags = 0;
    // The first answer is an error, which must end the region with that very code and no image.
    // With 0 the region goes on as usual and its rows are sent.
    for (int answer : {int(E_ioerror), 0}) {
        got = Received{};
        got.onePixelAnswer = answer;
        Stack s{{img, resolved(paint(kWhite))}};
        TransRegion* r = region(s);
        // The helper made a 4 x 4 region. Its shape reference is released before the one-pixel
        // shape is put in, since the region then takes over the new one.
        shapeReleaseRef(ctx(), r->shape);
        transRegionSetShape(r, rect(ctx(), 0, 0, 1, 1));
        EXPECT_EQ(transCompositeRegion(ctx(), st, r, transEmitRegion8, nullptr, &self, 8), answer);
        ASSERT_FALSE(got.events.empty());
        EXPECT_EQ(got.events[0], "control " + std::to_string(0x14011));
        EXPECT_EQ(got.rows.empty(), answer != 0);
        release(r);
    }
}

TEST_F(EmitTest, AnOpaqueFlatRepaintPaintsOnlyForSeparations) {
    Stack s{{paint(kGreen)}};
    TransRegion* r = region(s);
    // With composite output the opaque mark was painted when it was added, so painting it again is
    // needless. Separations get nothing at that time, and the repaint sends the shape and the
    // fill.
    for (int separated : {0, 1}) {
        got = Received{};
        st->separated = uint8_t(separated);
        ASSERT_EQ(transRepaintNode(ctx(), st, r, r->paint, &self), 0);
        EXPECT_EQ(got.events.size(), separated ? 2u : 0u);
    }
    st->separated = 0;
    release(r);
}

// --- Tiles -------------------------------------------------------------------------------------

class TileTest : public EmitTest {
protected:
    void SetUp() override {
        EmitTest::SetUp();
        // 4 columns by 80 rows of 16 x 16 tiles from (0, 0).
        ASSERT_EQ(transTileGridInit(ctx(), st, 0, 0, 4, 80, 4, 4), 0);
        // With this on, marks are counted into the tiles they touch. Without it they only leave
        // their flags, as the first test below checks.
        st->tiles.analysis = 1;
    }
    // Tiles are stored row by row. The arguments are column first and then row, the reverse of the
    // way the index is formed.
    TransTileRecord& tile(int c, int r) { return st->tiles.tiles[r * st->tiles.columns + c]; }
    int marked() {
        int n = 0;
        for (int i = 0; i < st->tiles.columns * st->tiles.rows; ++i) n += st->tiles.tiles[i].markFlags ? 1 : 0;
        return n;
    }
    // Notes a rectangle as a mark in the tile statistics without painting anything. The function
    // only reads the shape, so it is released here at once.
    void note(int x0, int y0, int x1, int y1, uint32_t flags = 1) {
        ShapeObj* s = rect(ctx(), x0, y0, x1, y1);
        ASSERT_EQ(transTileNoteShape(ctx(), st, s, flags, 0, 0, nullptr), 0);
        shapeReleaseRef(ctx(), s);
    }
    // A half-opaque mark over white composited (into the group raster in
    // raster mode) over the rectangle.
    void composite(Rgb colour, int x0, int y0, int x1, int y1) {
        // The region helper always makes 4 x 4 at the origin, so the shape is replaced by the
        // rectangle asked for, the old reference going first. Where the result goes depends on the
        // raster mode at the time of the call.
        Stack s{{paint(colour, 0x4000), resolved(paint(kWhite))}};
        TransRegion* r = region(s);
        shapeReleaseRef(ctx(), r->shape);
        transRegionSetShape(r, rect(ctx(), x0, y0, x1, y1));
        ASSERT_EQ(transCompositeRegion(ctx(), st, r, transEmitRegion8, transRepaintNode, &self, 8), 0);
        release(r);
    }
};

TEST_F(TileTest, MarksAreCountedInTheTilesTheyTouch) {
    note(-40, -40, -1, -1);
    // The grid is four tiles of 16 pixels wide, so x = 64 is the first column outside it and this
    // mark must touch nothing.
    note(64, 0, 100, 10);
    EXPECT_EQ(marked(), 0) << "marks outside the grid change no tile";
    // The mark from 8 to 24 crosses the border at 16, so it is counted in two tiles, with its
    // extent cut at the border: 8 to 16 in the first and from 16 on in the second. Half of its 16
    // x 4 pixels fall in each.
    note(8, 8, 24, 12, 0x10);
    EXPECT_EQ(marked(), 2);
    EXPECT_EQ(tile(0, 0).markWeight, 1);
    EXPECT_EQ(tile(1, 0).flaggedMarks, 1);
    EXPECT_EQ(tile(0, 0).minX, 8);
    EXPECT_EQ(tile(0, 0).maxX, 16);
    EXPECT_EQ(tile(1, 0).minX, 16);
    EXPECT_EQ(tile(1, 0).coveredArea, 8 * 4);
    EXPECT_EQ(tile(0, 0).untouched, 1) << "counted under the knockout condition";
    // Without the counting condition a mark only leaves its flags.
    st->tiles.analysis = 0;
    note(40, 40, 44, 44, 0x4);
    EXPECT_EQ(tile(2, 2).markFlags, 0x4u);
    // A weight of zero with flags set is a tile that is known to hold marks but has no statistics.
    // It still counts as marked when the tiles are painted.
    EXPECT_EQ(tile(2, 2).markWeight, 0);
    EXPECT_EQ(tile(2, 2).untouched, 0);
}

// The front device keeps a group stack of its own for its statistics: a
// knockout group it has open stops marks being counted (they only clear the
// untouched field), unless it is the stack's first group; its soft-mask
// depth follows its soft-mask groups; a group of another component count
// begun on its page group changes that group's space and is made isolated;
// its records stay until the stack is reset. The engine's own groups do not
// decide what the front counts.
TEST_F(TileTest, TheFrontsOwnGroupStackDecidesWhatIsCounted) {
    // Notes a small mark in tile row 2 and tells whether it was counted. The check asks for
    // exactly one mark, so each call has to use a tile column that no earlier call counted in; the
    // test uses 0, 16, 32 and 48 in turn.
    auto counted = [&](int x) {
        note(x, 40, x + 4, 44);
        return tile(x / 16, 2).markWeight == 1 && tile(x / 16, 2).untouched == 1;
    };
    ASSERT_EQ(transFrontBeginGroup(ctx(), st, -1, -1, GR_KNOCKOUT), 0);
    TransGroup* first = st->frontGroup;
    ASSERT_NE(first, nullptr);
    EXPECT_NE(st->currentGroup, first) << "the engine's stack is another";
    EXPECT_TRUE(first->flags & GR_FRONTFIRST);
    // The depth is kept beside the flags, so that the question whether a knockout group is open
    // does not need a walk over the stack for each mark.
    EXPECT_EQ(st->tiles.knockoutDepth, 1);
    EXPECT_FALSE(counted(0)) << "a knockout group of the front is open";
    EXPECT_EQ(tile(0, 2).untouched, 0);
    ASSERT_EQ(transFrontEndGroup(ctx(), st, 0), 0);
    EXPECT_EQ(st->frontGroup, nullptr);
    EXPECT_EQ(st->tiles.knockoutDepth, 0);
    // Ending the group only takes it off the stack of open ones. The record stays on the chain,
    // and the reset further down empties that.
    EXPECT_EQ(st->frontChain, first) << "the record stays until the stack is reset";
    EXPECT_TRUE(counted(16));
    // A plain first group, then a soft mask in it: counted; its end lowers the depth.
    ASSERT_EQ(transFrontBeginGroup(ctx(), st, -1, -1, 0), 0);
    ASSERT_EQ(transFrontBeginGroup(ctx(), st, 1, -1, GR_SOFTMASK), 0);
    EXPECT_FALSE(st->frontGroup->flags & GR_FRONTFIRST);
    EXPECT_EQ(st->frontSoftMaskDepth, 1u);
    EXPECT_EQ(st->softMaskDepth, 0u) << "the engine's depth is its own";
    // Family 1 selects the built-in gray space while the mask is open. Its end must bring the
    // default space back, which is checked after it.
    EXPECT_EQ(st->frontCurrentSpace, st->builtIn[1]);
    EXPECT_TRUE(counted(32));
    ASSERT_EQ(transFrontEndGroup(ctx(), st, 1), 0);
    EXPECT_EQ(st->frontSoftMaskDepth, 0u);
    EXPECT_EQ(st->frontCurrentSpace, st->defaultSpace);
    // The engine's current group knocking out does not stop the front counting.
    page->flags |= GR_KNOCKOUT;
    EXPECT_TRUE(counted(48));
    page->flags &= ~GR_KNOCKOUT;
    ASSERT_EQ(transFrontEndGroup(ctx(), st, 0), 0);
    // On a page group: another component count changes it and isolates the new group.
    transFrontReset(ctx(), st);
    EXPECT_EQ(st->frontChain, nullptr);
    ASSERT_EQ(transFrontBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
    TransGroup* frontPage = st->frontGroup;
    EXPECT_EQ(frontPage->processCount, 3);
    // A group with the page's own three components comes first, to show that it is the differing
    // count and not the naming of a space that isolates a group.
    ASSERT_EQ(transFrontBeginGroup(ctx(), st, 3, -1, 0), 0);
    EXPECT_FALSE(st->frontGroup->flags & GR_ISOLATED) << "the same count changes nothing";
    ASSERT_EQ(transFrontEndGroup(ctx(), st, 0), 0);
    ASSERT_EQ(transFrontBeginGroup(ctx(), st, 4, -1, 0), 0);
    EXPECT_TRUE(st->frontGroup->flags & GR_ISOLATED);
    EXPECT_EQ(frontPage->processCount, 4);
    EXPECT_EQ(frontPage->blendSpace, st->builtIn[4]);
    // The front's page group changed to four components. The engine keeps a page group of its own,
    // and it must still have three.
    EXPECT_EQ(page->processCount, 3) << "the engine's page group is left alone";
    transFrontReset(ctx(), st);
    EXPECT_EQ(st->frontGroup, nullptr);
    EXPECT_EQ(st->tiles.knockoutDepth, 0);
}

TEST_F(TileTest, APathOverSeventyTileRowsIsNotedInThreeStrips) {
    // The triangle is 60 wide at the top and narrows to a point at (2, 1120), the bottom of tile
    // row 69. Its left edge stays within column 0 all the way, so that column has to be marked in
    // each of the 70 rows.
    PathObj* p = gfxtest::parsePath(ctx(), "M 0 0 L 60 0 L 2 1120 Z");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(transTileNotePath(ctx(), st, p, 0, 1, 0, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(st->tiles.stripsNoted, 3);
    for (int r = 0; r < 70; ++r) EXPECT_TRUE(tile(0, r).markFlags) << "row " << r;
    for (int r = 70; r < 80; ++r) EXPECT_FALSE(tile(0, r).markFlags) << "row " << r;
    // Tile (3, 60) begins at x = 48, y = 960. There the right edge is at 60 - 58 * 960 / 1120,
    // about 10, so only a note made from the path's bounding box would mark it.
    EXPECT_FALSE(tile(3, 60).markFlags) << "the triangle is narrow there";
    objRelease(ctx(), vmVal(p));
}

TEST_F(TileTest, AreasGrowWithinTheComplexityBudget) {
    // A busy tile beside quiet ones: alone; quiet tiles: grouped.
    struct Case {
        int marksInAnchor;
        uint32_t limit;
        int wantTiles;
    };
    // The tile the area starts from holds 1 or 250 marks against a limit of 200. One busy tile is
    // still painted, on its own, as the limit can stop growth but not the first tile. A limit of 1
    // leaves no room for a second tile either.
    const Case cases[] = {{1, 200, 4}, {250, 200, 1}, {1, 1, 1}};
    for (const Case& c : cases) {
        ASSERT_EQ(transTileGridInit(ctx(), st, 0, 0, 2, 2, 4, 4), 0);
        st->tiles.analysis = 1;
        st->tiles.grouping = 1;
        st->tiles.complexityLimit = c.limit;
        // These marks lie in the lower left tile, from which the area grows. The other three tiles
        // get a single mark each, because a tile without marks would say nothing about the budget.
        for (int i = 0; i < c.marksInAnchor; ++i) note(2, 18, 6, 22);
        note(18, 18, 20, 20);
        note(2, 2, 4, 4);
        note(18, 2, 20, 4);
        st->tiles.column = 0;
        st->tiles.row = 1;
        // The area comes back through this pointer with a reference the test has to release. It is
        // set to null first, so that a call which gave none would be seen.
        ShapeObj* area = nullptr;
        ASSERT_EQ(transTileGrow(ctx(), &area, st), 0);
        ASSERT_NE(area, nullptr);
        int painted = 0;
        for (int i = 0; i < 4; ++i) painted += st->tiles.tiles[i].painted;
        EXPECT_EQ(painted, c.wantTiles) << c.marksInAnchor << " marks, limit " << c.limit;
        // A tile is 16 x 16 = 256 pixels. The box of the area and the number of tiles flagged as
        // painted must agree, or a tile would be painted twice or be left out.
        EXPECT_EQ(int64_t(area->xmax - area->xmin) * (area->ymax - area->ymin), 256 * c.wantTiles);
        shapeReleaseRef(ctx(), area);
    }
}

// Growth from the bottom-left tile of a band whose every tile holds a mark:
// a step once begun runs whole past the 50 examined tiles, and a column held
// at the right edge is examined again in every step, so narrow grids end
// their areas after fewer rows (2 columns: 9 rows of 30; skipping the held
// column and stopping mid-step took 25 rows and a half).
TEST_F(TileTest, GrowthStepsRunWholeAndReexamineAColumnHeldAtTheEdge) {
    struct Case {
        int columns, rows, wantTiles, wantRows;
    };
    const Case cases[] = {{2, 30, 18, 9}, {3, 10, 27, 9}, {4, 10, 32, 8}, {1, 10, 10, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + " x " + std::to_string(c.rows));
        ASSERT_EQ(transTileGridInit(ctx(), st, 0, 0, c.columns, c.rows, 4, 4), 0);
        st->tiles.analysis = 1;
        st->tiles.grouping = 1;
        st->tiles.complexityLimit = 200;
        // A mark in each tile, so that no tile is skipped as empty and the shape of the area
        // depends on the growth rule alone.
        for (int y = 0; y < c.rows; ++y)
            for (int x = 0; x < c.columns; ++x) note(x * 16 + 2, y * 16 + 2, x * 16 + 4, y * 16 + 4);
        st->tiles.column = 0;
        // Growth starts in the bottom row and goes upwards, so the number of rows reached is
        // counted from the bottom.
        st->tiles.row = c.rows - 1;
        ShapeObj* area = nullptr;
        ASSERT_EQ(transTileGrow(ctx(), &area, st), 0);
        ASSERT_NE(area, nullptr);
        int painted = 0, lowest = c.rows;
        for (int y = 0; y < c.rows; ++y)
            for (int x = 0; x < c.columns; ++x)
                if (tile(x, y).painted) {
                    ++painted;
                    // Rows count downwards, so the smallest row index is the highest one the area
                    // has reached.
                    lowest = std::min(lowest, y);
                }
        EXPECT_EQ(painted, c.wantTiles);
        EXPECT_EQ(c.rows - lowest, c.wantRows);
        EXPECT_EQ(int64_t(area->xmax - area->xmin) * (area->ymax - area->ymin), 256 * c.wantTiles)
            << "the area is the tiles that joined";
        shapeReleaseRef(ctx(), area);
    }
}

// With the budget of marks that need compositing alone (the page road's
// default), a tile of many opaque marks costs an area nothing, while the
// marks that composite (alpha fills, marks in a soft mask) still split it.
TEST_F(TileTest, AnAreaOfOpaqueMarksAloneGrowsOverEveryTile) {
    struct Case {
        int marksInAnchor;
        uint32_t flags;
        int wantTiles;
    };
    // Flags 0x20 and 0x8 stand for marks that cost nothing under this budget, even 250 of them,
    // while 0x1 costs the same with or without 0x20 beside it. Six marks of 0x10 end the area
    // although six is far below the limit of 200; a single one does not.
    const Case cases[] = {{250, 0x20, 4}, {250, 0x8, 4}, {250, 0x1, 1}, {250, 0x21, 1}, {6, 0x10, 1}, {1, 0x10, 4}};
    for (const Case& c : cases) {
        ASSERT_EQ(transTileGridInit(ctx(), st, 0, 0, 2, 2, 4, 4), 0);
        st->tiles.analysis = 1;
        st->tiles.grouping = 1;
        st->tiles.opaqueFree = 1;
        st->tiles.complexityLimit = 200;
        for (int i = 0; i < c.marksInAnchor; ++i) note(2, 18, 6, 22, c.flags);
        note(18, 18, 20, 20, 0x20);
        note(2, 2, 4, 4, 0x20);
        note(18, 2, 20, 4, 0x20);
        EXPECT_EQ(tile(0, 1).markWeight, c.marksInAnchor);
        // The mask 0x17 picks the flags that count as compositing. The plain weight above it still
        // counts each mark, whatever its flags.
        EXPECT_EQ(tile(0, 1).compositedWeight, c.flags & 0x17 ? c.marksInAnchor : 0);
        st->tiles.column = 0;
        st->tiles.row = 1;
        ShapeObj* area = nullptr;
        ASSERT_EQ(transTileGrow(ctx(), &area, st), 0);
        ASSERT_NE(area, nullptr);
        int painted = 0;
        for (int i = 0; i < 4; ++i) painted += st->tiles.tiles[i].painted;
        EXPECT_EQ(painted, c.wantTiles) << c.marksInAnchor << " marks of flags " << c.flags;
        shapeReleaseRef(ctx(), area);
    }
}

namespace {

int recvGlyphs(VmContext*, const void* glyphs, int count, DeviceNode*) {
    // The glyphs come as placements. The position of the first is enough to tell that a run
    // arrived where it should.
    const auto* g = static_cast<const GlyphPlacement*>(glyphs);
    g_received->events.push_back("glyphs " + std::to_string(count) + " at " + std::to_string(g[0].x) + "," +
                                 std::to_string(g[0].y));
    return 0;
}
// The glyphs with the bounds of the clip they are painted under.
int recvGlyphsClip(VmContext* ctx, const void*, int count, DeviceNode*) {
    // The clip in force is read from the graphics state at the moment of painting. By the time the
    // test looks, the engine has put the old clip back.
    const PathObj* clip = gsCurrent(ctx)->clip;
    const ShapeObj* s = clip ? clip->shape : nullptr;
    g_received->events.push_back("glyphs " + std::to_string(count) + " clipped to " +
                                 (s ? std::to_string(s->xmin) + "," + std::to_string(s->ymin) + "," +
                                          std::to_string(s->xmax) + "," + std::to_string(s->ymax)
                                    : std::string("none")));
    return 0;
}
int recvMaskBegin(VmContext*, ImageRecord* image, DeviceNode*) {
    // Defects of the record are added to the string as words, so that a single comparison of the
    // event checks the size, the orientation, and that outline and colour were filled in.
    g_received->events.push_back("mask " + std::to_string(image->width[0]) + "x" + std::to_string(image->rows[0]) +
                                 " orientation " + std::to_string(image->orientation) +
                                 (image->kind == 0 && image->outline && image->colour ? "" : " incomplete") +
                                 (image->colour && (image->colour->family & FAM_DEVICEN) ? " DeviceN" : ""));
    return 0;
}

// Counts clip calls, setting and putting back alike. A region painted under a clip of its own thus
// adds two.
int g_clips = 0;
int recvClip(VmContext*, int, DeviceNode*) {
    ++g_clips;
    return 0;
}

}  // namespace

TEST_F(TileTest, ThePassRendersTextLastAndFlatRegionsWithoutAClip) {
    // The fixture's device has no clip procedure. Setting one here makes each clip the engine
    // sends countable.
    desc.clip = recvClip;
    desc.glyphMasks = recvGlyphs;
    g_clips = 0;
    // A glyph-run region first in the list, a flat one after it and a layered one.
    Glyph4 glyph(0x0f);
    const GlyphPlacement at{2, 6, &glyph.g};
    GlyphRunObject* run = transGlyphRunNew(ctx(), st, &at, 1, nullptr);
    ASSERT_NE(run, nullptr);
    PaintNode* glyphs = paint(kBlue, 0x4000);
    glyphs->kind = PK_GLYPHRUN;
    glyphs->object = run;
    glyphs->flags = PN_RESOLVED;
    PaintNode* flat = paint(kRed, 0x4000);
    flat->flags = PN_RESOLVED;
    Stack text{{glyphs, resolved(paint(kWhite))}};
    TransRegion* t = region(text);
    shapeReleaseRef(ctx(), t->shape);
    transRegionSetShape(t, rect(ctx(), 0, 0, 8, 8));
    Stack one{{flat}};
    TransRegion* f = region(one);
    shapeReleaseRef(ctx(), f->shape);
    transRegionSetShape(f, rect(ctx(), 8, 0, 16, 8));
    // The text region is put on the list before the flat one on purpose. If the pass painted in
    // list order, the glyphs would come first, and the expected events would not match.
    transRegionAppend(t, page);
    transRegionAppend(f, page);
    st->separated = 1;  // opaque marks are painted again only for separations
    int more = -1;
    // Both regions belong to the page group by now and the pass releases them, so the test does
    // not. Without a marked tile there is no further area to prepare.
    ASSERT_EQ(transEndTilePass(ctx(), st, &more, &self), 0);
    st->separated = 0;
    EXPECT_EQ(more, 0) << "no marked tile: no further pass";
    std::vector<std::string> painted;
    for (const std::string& e : got.events)
        if (e.rfind("control", 0) != 0) painted.push_back(e);
    ASSERT_GE(got.events.size(), 2u);
    EXPECT_EQ(got.events.front(), "control " + std::to_string(0x14012)) << "the layer lists stand aside";
    EXPECT_EQ(got.events.back(), "control " + std::to_string(0x14013));
    ASSERT_GE(painted.size(), 3u);
    EXPECT_EQ(painted[0], "shape 8,0,16,8") << "the flat region first";
    EXPECT_EQ(painted[1], "fill");
    EXPECT_EQ(painted[2], "shape 0,0,8,8") << "the text region after it";
    // Shape and fill for the flat region, then shape and fill for the white under the text, then
    // the glyphs.
    ASSERT_EQ(painted.size(), 5u);
    EXPECT_EQ(painted[4], "glyphs 1 at 2,6") << "the glyphs over it";
    EXPECT_EQ(g_clips, 0) << "resolved glyphs with no shape of their own over a rectangle need no clip";
    // After the last pass no group is open; the next band begins a page group of its own.
    EXPECT_EQ(st->currentGroup, nullptr);
}

// The clip a region renders under: none for a single flat paint, the tile's
// area for resolved glyphs over their own area (or a rectangle their boxes
// match), a rectangle of the region for glyphs lying inside it, the shape
// for everything else.
TEST_F(TileTest, RegionClipsFollowTheirGlyphRuns) {
    ShapeObj* area = rect(ctx(), 0, 0, 16, 16);
    // The area of the tile is 16 x 16 and the regions in this test lie at 2 to 10 inside it, so
    // that a clip to the area, to the region and to a widened rectangle can be told apart.
    st->tiles.areaClip = area;
    st->tileX0 = st->tileY0 = 0;
    st->tileX1 = st->tileY1 = 16;
    Glyph4 glyph(0x0f);
    const GlyphPlacement at{2, 6, &glyph.g};
    // A glyph run whose area (or, with base set, base shape) is the given box.
    auto run = [&](int x0, int y0, int x1, int y1, bool base = false) {
        GlyphRunObject* g = transGlyphRunNew(ctx(), st, &at, 1, nullptr);
        EXPECT_NE(g, nullptr);
        // A run without a box, x1 not beyond x0, is left with neither shape. Otherwise the box
        // goes to one of the two fields, which the clip rule treats differently.
        if (g && x1 > x0) (base ? g->base : g->area) = rect(ctx(), x0, y0, x1, y1);
        return g;
    };
    auto glyphs = [&](GlyphRunObject* g, bool isResolved = true) {
        PaintNode* n = paint(kBlue, 0x4000);
        n->kind = PK_GLYPHRUN;
        n->object = g;
        if (isResolved) n->flags = PN_RESOLVED;
        return n;
    };
    auto mask = [&] {
        PaintNode* n = resolved(paint(kGreen));
        n->kind = PK_MASK;
        return n;
    };
    // An L-shaped region: two rectangles.
    auto lShape = [&] {
        // Two rectangles, 2 to 10 over 2 to 6 and 2 to 6 over 6 to 10, joined to one shape. Its
        // bounding box is the usual 2 to 10 square, so only the shape itself shows that it is no
        // rectangle.
        ShapeObj* a = rect(ctx(), 2, 2, 10, 6);
        ShapeObj* b = rect(ctx(), 2, 6, 6, 10);
        const VmValue u = shapeUnion(ctx(), a, b, 0);
        EXPECT_FALSE(vmIsCode(u));
        shapeReleaseRef(ctx(), a);
        shapeReleaseRef(ctx(), b);
        return shapeOf(u);
    };
    struct Case {
        const char* what;
        std::vector<PaintNode*> nodes;
        ShapeObj* shape;  // the region's (taken), or none for 2,2,10,10
        RegionClip kind;
        std::array<int32_t, 4> rect;
    };
    const std::array<int32_t, 4> none{0, 0, 0, 0};
    std::vector<Case> cases;
    cases.push_back({"one flat paint", {resolved(paint(kRed))}, nullptr, RegionClip::None, none});
    cases.push_back({"composited glyphs", {glyphs(run(2, 2, 10, 10), false), resolved(paint(kWhite))}, nullptr,
                     RegionClip::Shape, none});
    // Here the run's area equals the region, so the glyphs were already limited to it when they
    // were shown. The wider clip of the tile's area is then enough.
    cases.push_back({"glyphs over their own area", {glyphs(run(2, 2, 10, 10)), resolved(paint(kWhite))}, nullptr,
                     RegionClip::Area, none});
    cases.push_back({"their own area over a mask", {glyphs(run(2, 2, 10, 10)), mask()}, nullptr, RegionClip::Shape,
                     none});
    cases.push_back({"their own area over other glyphs", {glyphs(run(2, 2, 10, 10)), glyphs(run(3, 3, 9, 9))},
                     nullptr, RegionClip::Shape, none});
    cases.push_back({"inside the rectangle", {glyphs(run(3, 3, 8, 8)), resolved(paint(kWhite))}, nullptr,
                     RegionClip::Rect, {2, 2, 10, 10}});
    // The glyphs end exactly at the region's right edge of 10 but stay clear of the others. The
    // clip may therefore extend to the tile's edge at 16 on that side, and must stay at the region
    // on the rest.
    cases.push_back({"reaching its right edge", {glyphs(run(4, 3, 10, 8)), resolved(paint(kWhite))}, nullptr,
                     RegionClip::Rect, {2, 2, 16, 10}});
    // One run reaches right and bottom, the other only the bottom. An edge is opened only if both
    // runs end at it, so the bottom goes to 16 and the right stays at 10.
    cases.push_back({"reaching both far edges, under one that does not",
                     {glyphs(run(4, 3, 10, 10)), glyphs(run(3, 3, 8, 10)), resolved(paint(kWhite))}, nullptr,
                     RegionClip::Rect, {2, 2, 10, 16}});
    cases.push_back({"a base shape matching the rectangle", {glyphs(run(2, 2, 10, 10, true)), resolved(paint(kWhite))},
                     nullptr, RegionClip::Area, none});
    cases.push_back({"reaching outside it", {glyphs(run(1, 3, 8, 8)), resolved(paint(kWhite))}, nullptr,
                     RegionClip::Shape, none});
    cases.push_back({"inside it over a mask", {glyphs(run(3, 3, 8, 8)), mask()}, nullptr, RegionClip::Shape, none});
    cases.push_back({"no shapes of their own", {glyphs(run(0, 0, 0, 0)), resolved(paint(kWhite))}, nullptr,
                     RegionClip::None, none});
    cases.push_back({"a region that is no rectangle", {glyphs(run(3, 3, 5, 5)), resolved(paint(kWhite))}, lShape(),
                     RegionClip::Shape, none});
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stack s{c.nodes};
        TransRegion* r = region(s);
        shapeReleaseRef(ctx(), r->shape);
        // A shape given in the table passes to the region, which releases it, so each of them can
        // be used for one case only.
        transRegionSetShape(r, c.shape ? c.shape : rect(ctx(), 2, 2, 10, 10));
        int32_t box[4] = {0, 0, 0, 0};
        EXPECT_EQ(int(transRegionClipKind(st, r, box)), int(c.kind));
        if (c.kind == RegionClip::Rect) {
            // The box is filled in only for the rectangle kind. For the others it is not looked
            // at.
            EXPECT_EQ((std::array<int32_t, 4>{box[0], box[1], box[2], box[3]}), c.rect);
        }
        transRegionRelease(ctx(), st, r);
    }
    // Rendered: the glyphs are painted under the tile's area, then under
    // the rectangle, and each clip is sent and put back.
    desc.clip = recvClip;
    desc.glyphMasks = recvGlyphsClip;
    for (const auto& [box, want] : {std::pair{std::array<int32_t, 4>{2, 2, 10, 10}, "0,0,16,16"},
                                    std::pair{std::array<int32_t, 4>{4, 3, 10, 8}, "2,2,16,10"}}) {
        g_clips = 0;
        got.events.clear();
        Stack s{{glyphs(run(box[0], box[1], box[2], box[3])), resolved(paint(kWhite))}};
        TransRegion* r = region(s);
        shapeReleaseRef(ctx(), r->shape);
        transRegionSetShape(r, rect(ctx(), 2, 2, 10, 10));
        ASSERT_EQ(transRenderRegion(ctx(), st, r, &self), 0);
        ASSERT_EQ(got.events.size(), 2u);
        EXPECT_EQ(got.events[1], std::string("glyphs 1 clipped to ") + want);
        // One call puts the clip in force and one takes it back. A region that left its clip
        // behind would limit whatever is painted next.
        EXPECT_EQ(g_clips, 2);
        transRegionRelease(ctx(), st, r);
    }
}

// Regions a tile composited into the page group's raster (raster
// accumulation) reach the devices only through the pass end: the raster is
// copied into the immediate-mode raster over the area it stored and that
// copy is rendered as a region of its own. A pass end that left the group
// raster alone painted nothing of them.
// With other regions in the group, the accumulated raster's first region
// still becomes the whole stored area: it goes down first as one image over
// all the raster stored, and the regions after it paint over it.
TEST_F(TileTest, TheAccumulatedRasterGoesDownOverAllItStoredBeforeTheOtherRegions) {
    // With the raster mode on, composited regions are stored in the group's raster and do not go
    // to the device. Two neighbouring areas over 0 to 8 are stored this way.
    st->rasterMode = 1;
    composite(kRed, 0, 2, 4, 6);
    composite(kBlue, 4, 2, 8, 6);
    ASSERT_NE(page->groupRaster, nullptr);
    // A flat region the raster half covers, kept by the group.
    Stack s{{resolved(paint(kGreen))}};
    TransRegion* flat = region(s);
    shapeReleaseRef(ctx(), flat->shape);
    // The kept region runs from 6 to 10, half on the stored area and half beside it. An image
    // limited to what the flat region leaves free would be narrower than the eight stored columns.
    transRegionSetShape(flat, rect(ctx(), 6, 2, 10, 6));
    transRegionAppend(flat, page);
    int more = -1;
    ASSERT_EQ(transEndTilePass(ctx(), st, &more, &self), 0);
    std::vector<int> widths;
    // The width stands directly behind the word image in the event, so the number can be read from
    // position 6 up to the x.
    for (const std::string& e : got.events)
        if (e.rfind("image ", 0) == 0) widths.push_back(std::stoi(e.substr(6)));
    ASSERT_FALSE(widths.empty());
    EXPECT_GE(widths.front(), 9) << "the first image spans the 8 stored columns (widened)";
}

// A group keeps the graphics state's intent and the intent name the devices
// were last told when it begins. When a pass end renders it and it blends in
// a profile the colour manager registered (a converter index above 0), its
// regions go down under that intent, the devices are told that name first,
// and the intent in force comes back after; a built-in space or index 0
// tells nothing and changes nothing.
TEST_F(TileTest, AProfileGroupRendersUnderTheIntentItBeganWith) {
    const VmValue began = nameFromCString(ctx(), "Saturation");
    const VmValue told = nameFromCString(ctx(), "RelativeColorimetric");
    const VmValue later = nameFromCString(ctx(), "Perceptual");
    EXPECT_EQ(st->defaultSpaceName, nameFromCString(ctx(), "Default")) << "until the devices are told a name";
    // A negative index, zero and a positive one. Only the last belongs to a registered profile,
    // and it is the only case in which the group's intent and name may have any effect.
    for (const int32_t index : {-2, 0, 7}) {
        SCOPED_TRACE(index);
        got = Received{};
        got.named = told;
        // The name told and the intent are set before the group begins and changed again after it.
        // The pass end therefore has to use what the group stored, since the state by then holds
        // the later values.
        st->defaultSpaceName = told;
        gsCurrent(ctx())->intent = began;
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, 0), 0);
        TransGroup* g = st->currentGroup;
        ASSERT_NE(g, page);
        EXPECT_EQ(g->gstate, began);
        EXPECT_EQ(g->defaultSpaceName, told);
        // A copy of the built-in RGB space with another index. It is a local variable the group
        // points at, so it has to live until the pass end has finished with the group, and both
        // fall in this round of the loop.
        BlendSpace space = *st->builtIn[3];
        space.converterIndex = index;
        g->blendSpace = &space;
        // A resolved composite goes down as a fill (an opaque mark went down when it was added).
        Stack s{{resolved(paint(kGreen, 0x4000))}};
        TransRegion* flat = region(s);
        transRegionAppend(flat, g);
        gsCurrent(ctx())->intent = later;
        st->defaultSpaceName = later;
        int more = -1;
        ASSERT_EQ(transEndTilePass(ctx(), st, &more, &self), 0);
        const bool profile = index > 0;
        // The event says named only when the control carried the very name the group began with.
        // Another name would be logged as other and not be found here.
        const auto told10604 = std::find(got.events.begin(), got.events.end(), "control 67076 named");
        EXPECT_EQ(told10604 != got.events.end(), profile) << "the devices told the group's name";
        const auto fill = std::find(got.events.begin(), got.events.end(), "fill");
        std::string all;
        for (const std::string& e : got.events) all += e + "; ";
        ASSERT_NE(fill, got.events.end()) << all;
        if (profile) {
            EXPECT_LT(told10604 - got.events.begin(), fill - got.events.begin()) << "before its regions";
        }
        // Matches on the start of the event and so counts the control whatever name it carried.
        // Exactly one may be sent for a profile group, and none otherwise.
        EXPECT_EQ(std::count_if(got.events.begin(), got.events.end(),
                                [](const std::string& e) { return e.rfind("control 67076", 0) == 0; }),
                  profile ? 1 : 0);
        ASSERT_EQ(got.intents.size(), 1u);
        EXPECT_EQ(got.intents[0], profile ? began : later) << "the region renders under the group's intent";
        EXPECT_EQ(gsCurrent(ctx())->intent, later) << "the intent in force comes back";
        // The pass end reset the engine: a new page for the next case.
        if (!st->currentGroup) {
            ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        }
        page = st->currentGroup;
    }
}

// Immediate mode: a group's end turns what it accumulated in its group
// raster into a raster object of its own, full opacity and full resolution,
// wraps it into its parent and composites the parent's regions at once
// (limited to what the raster covered): down the chain, or into the
// parent's own group raster while the tile accumulates. Out of immediate
// mode nothing goes down and the parent keeps what it is given.
TEST_F(TileTest, InImmediateModeAGroupsEndRendersWhatItAccumulated) {
    struct Case {
        uint32_t immediate;
        uint8_t rasterAtEnd;
    };
    const Rgb pink = over(kRed, 0.5, kWhite);
    // Immediate mode off; on with the tile no longer accumulating at the group's end; and on with
    // it still accumulating. The last two differ in where the parent's regions go: to the device,
    // or to the parent's raster.
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{1, 1}}) {
        SCOPED_TRACE(std::to_string(c.immediate) + " " + std::to_string(c.rasterAtEnd));
        got = Received{};
        st->immediateMode = c.immediate;
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_ISOLATED), 0);
        TransGroup* parent = st->currentGroup;
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_ISOLATED), 0);
        TransGroup* g = st->currentGroup;
        st->rasterMode = 1;
        // The region is composited while the raster mode is on and the inner group is current, so
        // it lands in that group's raster and leaves no region on its list.
        composite(kRed, 0, 2, 4, 6);
        ASSERT_NE(g->groupRaster, nullptr);
        ASSERT_EQ(g->regionHead, nullptr);
        // The mode at the time of the group's end may differ from the one during its marks, and it
        // is the one at the end that decides.
        st->rasterMode = c.rasterAtEnd;
        ASSERT_EQ(transEndGroup(ctx(), st, 0, &self), 0);
        ASSERT_EQ(st->currentGroup, parent);
        if (c.immediate) {
            EXPECT_EQ(g->groupRaster, nullptr) << "the raster's shapes dropped and detached";
        }
        int images = 0;
        for (const std::string& e : got.events) images += e.rfind("image ", 0) == 0;
        if (!c.immediate) {
            EXPECT_EQ(images, 0);
            EXPECT_TRUE(got.rows.empty());
        } else if (!c.rasterAtEnd) {
            EXPECT_EQ(parent->regionHead, nullptr) << "the parent's regions were rendered";
            EXPECT_EQ(st->immediateRaster, nullptr) << "detached under a group that is not the page";
            ASSERT_EQ(images, 1);
            // The raster's pixels, pink, in the middle rows of the image.
            ASSERT_GE(got.rows.size(), 4u);
            const std::vector<uint8_t>& row = got.rows[got.rows.size() / 2];
            ASSERT_GE(row.size(), size_t(3 * 3));
            // The middle row of the image surely crosses the stored rectangle. Its second pixel is
            // the first inside the widened border, so its three bytes start at offset 3.
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(row[size_t(3 + k)], pink[size_t(k)] >> 8, 2) << "channel " << k;
        } else {
            EXPECT_EQ(images, 0) << "accumulated, not sent";
            EXPECT_EQ(parent->regionHead, nullptr);
            auto* pr = static_cast<GroupRaster*>(parent->groupRaster);
            ASSERT_NE(pr, nullptr) << "the parent accumulates what it was given";
            ASSERT_NE(pr->coverage, nullptr);
            EXPECT_TRUE(contains(pr->coverage, 2, 4));
            // The stored mark spans 0 to 4. A pixel at 6 must not be covered, or the parent would
            // later send pixels that nobody painted.
            EXPECT_FALSE(contains(pr->coverage, 6, 4)) << "limited to what the group's raster covered";
            // The raster is detached by hand, so that ending the parent finds nothing accumulated
            // and the next round starts clean.
            transGroupRasterDropShapes(ctx(), pr);
            parent->groupRaster = nullptr;
        }
        st->rasterMode = 0;
        ASSERT_EQ(transEndGroup(ctx(), st, 0, &self), 0);
        ASSERT_EQ(st->currentGroup, page);
        releaseRegions();
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        page = st->currentGroup;
    }
}

TEST_F(TileTest, APassEndRendersWhatThePageGroupRasterAccumulated) {
    st->rasterMode = 1;
    // The two colours expected in the image: red and blue, each at a half over white.
    const Rgb pink = over(kRed, 0.5, kWhite), sky = over(kBlue, 0.5, kWhite);
    for (const auto& [x0, colour] : {std::pair<int, Rgb>{0, kRed}, std::pair<int, Rgb>{4, kBlue}}) {
        Stack s{{paint(colour, 0x4000), resolved(paint(kWhite))}};
        TransRegion* r = region(s);
        shapeReleaseRef(ctx(), r->shape);
        transRegionSetShape(r, rect(ctx(), x0, 2, x0 + 4, 6));
        ASSERT_EQ(transCompositeRegion(ctx(), st, r, transEmitRegion8, transRepaintNode, &self, 8), 0);
        release(r);
    }
    ASSERT_NE(page->groupRaster, nullptr) << "the page group accumulates";
    EXPECT_TRUE(got.rows.empty() && got.colours.empty()) << "nothing went down while accumulating";
    int more = -1;
    // The pass end is the only way for the stored pixels to reach the device, as the assertion
    // above shows that nothing was sent while they were stored.
    ASSERT_EQ(transEndTilePass(ctx(), st, &more, &self), 0);
    EXPECT_EQ(st->rasterMode, 1) << "the tile's mode stays";
    EXPECT_EQ(st->groupRasters, nullptr);
    EXPECT_EQ(st->immediateRaster, nullptr) << "the reset detaches the immediate-mode raster";
    EXPECT_EQ(ctx()->g->shapeSetScratch, nullptr) << "the pass's scratch of the region cuts is freed";
    int images = 0;
    for (const std::string& e : got.events) images += e.rfind("image ", 0) == 0;
    ASSERT_EQ(images, 1) << "the stored area goes down as one image";
    // Image rows of the stored area: its left half pink, its right half sky.
    ASSERT_GE(got.rows.size(), 4u);
    const std::vector<uint8_t>& row = got.rows[got.rows.size() / 2];
    ASSERT_GE(row.size(), size_t(8 * 3));
    const size_t width = row.size() / 3;
    // The image is wider than the eight stored columns by the same border on both sides. Half of
    // the excess is therefore the offset of the first stored column.
    const size_t pad = (width - 8) / 2;
    for (size_t x = 0; x < 8; ++x) {
        // Four columns of each colour, compared over the whole width, so that a copy that misses
        // the border between the two regions would be caught.
        const Rgb want = x < 4 ? pink : sky;
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(row[(pad + x) * 3 + size_t(k)], want[k] >> 8, 2) << "pixel " << x << " channel " << k;
    }
}

TEST_F(TileTest, APassPicksTheNextMarkedTileAndAsksForTheRunAgain) {
    note(40, 1000, 44, 1004);
    int more = -1;
    ASSERT_EQ(transEndTilePass(ctx(), st, &more, &self), 0);
    EXPECT_EQ(more, 1);
    // The mark at (40, 1000) lies in column 40 / 16 = 2 and row 1000 / 16 = 62. The tile's box
    // starts at 32 and 992, which is what the tile origin below has to be.
    EXPECT_EQ(st->tiles.column, 2);
    EXPECT_EQ(st->tiles.row, 62);
    // The pass that finds a further tile has already opened the page group for it. The caller only
    // needs to run the content again.
    ASSERT_NE(st->currentGroup, nullptr);
    EXPECT_TRUE(st->currentGroup->flags & GR_PAGE);
    EXPECT_EQ(st->tileX0, 32);
    EXPECT_EQ(st->tileY0, 992);
    EXPECT_TRUE(tile(2, 62).painted);
    // The last pass clears the painted bytes for the next band.
    ASSERT_EQ(transEndTilePass(ctx(), st, &more, &self), 0);
    EXPECT_EQ(more, 0);
    EXPECT_FALSE(tile(2, 62).painted);
}

// Without a caller to take the answer (the banded road, where the page
// device plays the band again), the pass tells the device below with
// control 14: 1 while a marked tile is left to paint, then 0.
TEST_F(TileTest, WithoutACallerThePassAsksThePageDeviceWithControl14) {
    note(40, 1000, 44, 1004);
    // Joins the payloads of all control 14 calls and empties the log. A result of exactly 1 or 0
    // thus also shows that the question was asked once in the pass.
    auto asked = [&]() {
        std::string word;
        for (const std::string& e : got.events)
            if (e.rfind("control 14 ", 0) == 0) word += e.substr(11);
        got.events.clear();
        return word;
    };
    got.events.clear();
    // With no pointer for the answer, the pass has to tell the device. The return value stays a
    // plain error code and says nothing about further tiles.
    ASSERT_EQ(transEndTilePass(ctx(), st, nullptr, &self), 0);
    EXPECT_EQ(asked(), "1") << "a marked tile is left";
    EXPECT_TRUE(tile(2, 62).painted);
    ASSERT_EQ(transEndTilePass(ctx(), st, nullptr, &self), 0);
    EXPECT_EQ(asked(), "0") << "every marked tile painted";
    EXPECT_FALSE(tile(2, 62).painted);
}

// The band's last pass frees its template and current paint nodes; the next
// band's first group makes a current node of its width again.
TEST_F(TileTest, TheBandsLastPassFreesItsPaintNodes) {
    note(40, 1000, 44, 1004);
    int more = -1;
    ASSERT_EQ(transEndTilePass(ctx(), st, &more, &self), 0);
    ASSERT_EQ(more, 1);
    // Another area is still to be painted with the same content, so the current paint has to
    // survive to the next pass.
    EXPECT_NE(st->currentPaint, nullptr) << "an area is left: the nodes stay";
    ASSERT_EQ(transEndTilePass(ctx(), st, &more, &self), 0);
    ASSERT_EQ(more, 0);
    EXPECT_EQ(st->templatePaint, nullptr);
    EXPECT_EQ(st->currentPaint, nullptr);
    // Making the group directly, as the next band does, shows that it builds its own paint node
    // and does not rely on the one that was freed.
    TransGroup* next =
        transGroupNew(ctx(), st, st->defaultSpace, st->pageProcessCount, st->pageSpotCount, GR_PAGE | GR_ISOLATED);
    ASSERT_NE(next, nullptr);
    st->currentGroup = next;
    ASSERT_NE(st->currentPaint, nullptr);
    // Setting a paint writes through the current node, so this call would not work on a node that
    // is missing or too narrow.
    EXPECT_EQ(transSetObjectPaint(ctx(), st, 1.0f, 1, 0), 0);
}

TEST_F(TileTest, PendingTilesComeFromTheLastRowUpAndEachOnlyOnce) {
    note(20, 50, 22, 52);    // tile (1, 3)
    note(50, 50, 52, 52);    // tile (3, 3)
    note(2, 1122, 4, 1124);  // tile (0, 70)
    note(2, 1250, 4, 1252);  // tile (0, 78), painted already
    // Its mark is there but the painted flag is set as well, so the search must pass over this
    // tile even though it is the lowest of the four.
    tile(0, 78).painted = 1;
    struct Want {
        int column, row;
    };
    // The order expected: from the lowest row up, and from left to right within a row. Grouping is
    // not switched on here, so each area is one tile.
    for (const Want w : {Want{0, 70}, Want{1, 3}, Want{3, 3}}) {
        int found = -1;
        ASSERT_EQ(transNextPendingTile(ctx(), st, &found), 0);
        ASSERT_EQ(found, 1) << w.column << "," << w.row;
        EXPECT_EQ(st->tiles.column, w.column);
        EXPECT_EQ(st->tiles.row, w.row);
        EXPECT_TRUE(tile(w.column, w.row).painted);
        ASSERT_NE(st->tiles.areaClip, nullptr);
        // The clip and the state's tile box are checked against the same numbers: for tile (1, 3)
        // they are 16, 48, 32, 64. Marks are limited by both, so they have to agree.
        const int32_t box[4] = {16 * w.column, 16 * w.row, 16 * w.column + 16, 16 * w.row + 16};
        EXPECT_EQ(st->tiles.areaClip->xmin, box[0]);
        EXPECT_EQ(st->tiles.areaClip->ymin, box[1]);
        EXPECT_EQ(st->tiles.areaClip->xmax, box[2]);
        EXPECT_EQ(st->tiles.areaClip->ymax, box[3]);
        EXPECT_EQ(st->tileX0, box[0]);
        EXPECT_EQ(st->tileY0, box[1]);
        EXPECT_EQ(st->tileX1, box[2]);
        EXPECT_EQ(st->tileY1, box[3]);
    }
    int found = -1;
    ASSERT_EQ(transNextPendingTile(ctx(), st, &found), 0);
    EXPECT_EQ(found, 0);
    // Column and row go to -1, so that nothing takes the last tile for the current one.
    EXPECT_EQ(st->tiles.column, -1);
    EXPECT_EQ(st->tiles.row, -1);
    EXPECT_EQ(st->tiles.areaClip, nullptr) << "the last area is dropped";
    // Only the band's rows are walked.
    note(2, 82, 4, 84);  // tile (0, 5)
    // Row 5 lies below the band's last row of 4, so the pending tile is not found until the band
    // is extended again.
    st->tiles.bandLastRow = 4;
    ASSERT_EQ(transNextPendingTile(ctx(), st, &found), 0);
    EXPECT_EQ(found, 0);
    st->tiles.bandLastRow = 79;
    ASSERT_EQ(transNextPendingTile(ctx(), st, &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(st->tiles.row, 5);
}

namespace {

// What the device below sees of the graphics state while a pass paints, and
// what it does to it: a device may change the paint parameters for its own
// marks (the page device sets its paint-mode bits) and leave them so.
struct PassSeen {
    // One string per fill, describing the paint parameters as the device found them. Text is
    // compared more easily than a set of separate lists.
    std::vector<std::string> marks;
    int failFill = 0;
};
PassSeen* g_pass = nullptr;

int passFill(VmContext* ctx, DeviceNode*) {
    GsState* gs = gsCurrent(ctx);
    const bool ownSpots = gs->pd && (gs->pd->flags & PD_OWN_SPOTS);
    // The state is written down before it is changed below, so the string shows what the engine
    // set and not what this device makes of it.
    g_pass->marks.push_back("flags " + std::to_string(gs->sp.paintFlags) + " width " +
                            std::to_string(gs->sp.halfWidth) + " lanes " + std::to_string(gs->overprintLaneMask) +
                            (ownSpots ? " own spots" : ""));
    g_received->events.push_back("fill");
    // Leaves the parameters changed on purpose, as a real device may. The next area must
    // nevertheless start with them cleared, and the content must find its own values again.
    gs->sp.paintFlags |= PF_OVERPRINT | PF_OPMODE;
    gs->sp.halfWidth = 9;
    gs->overprintLaneMask = 0xff;
    // The failure comes after the mark has been logged, so a test can see that the pass got as far
    // as this fill and stopped there.
    return g_pass->failFill ? E_VMerror : 0;
}

}  // namespace

TEST_F(TileTest, EachAreaRendersWithoutTheContentsPaintParametersAndGetsThemBack) {
    desc.fill = passFill;
    PassSeen seen;
    g_pass = &seen;
    GsState* gs = gsCurrent(ctx());
    ASSERT_NE(gs, nullptr);
    // Used only when the graphics state has no page device of its own. The state's pointer has to
    // be put back before this local goes away, which the last lines of the test do.
    PageDeviceRecord localPage{};
    PageDeviceRecord* page0 = gs->pd;
    if (!gs->pd) gs->pd = &localPage;
    const uint32_t pageFlags = gs->pd->flags;
    gs->pd->flags |= PD_OWN_SPOTS;
    // The content left overprint, overprint mode, stroke adjustment and a wide line on.
    const GsStrokeParams content0 = gs->sp;
    const uint64_t lanes0 = gs->overprintLaneMask;
    gs->sp.paintFlags |= PF_OVERPRINT | PF_OPMODE | PF_STROKEADJUST;
    gs->sp.halfWidth = 2.5f;
    gs->sp.flatness = 0.25f;
    gs->overprintLaneMask = 0x30;
    // The content's values as a whole, against which the state is compared byte for byte after
    // each pass.
    const GsStrokeParams content = gs->sp;
    auto sameAsContent = [&](const char* when) {
        EXPECT_EQ(std::memcmp(&gs->sp, &content, sizeof content), 0) << when << ": the paint parameters are the content's";
        EXPECT_EQ(gs->overprintLaneMask, 0x30u) << when;
        EXPECT_TRUE(gs->pd->flags & PD_OWN_SPOTS) << when << ": the page device's mode bit is back";
    };
    // Two marked tiles far apart: two areas, one pass each.
    note(2, 1250, 4, 1252);  // tile (0, 78)
    note(2, 2, 4, 4);        // tile (0, 0)
    // Adds a resolved, half-opaque flat region, which the pass paints as a shape and a fill. The
    // group is a parameter because each pass opens a new page group.
    auto addFlat = [&](TransGroup* g, int x0) {
        PaintNode* flat = paint(kRed, 0x4000);
        flat->flags = PN_RESOLVED;
        Stack one{{flat}};
        TransRegion* r = region(one);
        r->group = g;
        shapeReleaseRef(ctx(), r->shape);
        transRegionSetShape(r, rect(ctx(), x0, 0, x0 + 4, 4));
        transRegionAppend(r, g);
    };
    st->separated = 1;  // opaque marks are painted again only for separations
    addFlat(page, 0);
    int more = -1;
    // The pass before the first area (the analysis) and the first area's pass.
    ASSERT_EQ(transEndTilePass(ctx(), st, &more, &self), 0);
    ASSERT_EQ(more, 1);
    sameAsContent("after the first pass");
    ASSERT_NE(st->currentGroup, nullptr);
    // The page group of the first pass is gone by now. The new region has to go to the group that
    // the pass opened for the next area.
    addFlat(st->currentGroup, 8);
    ASSERT_EQ(transEndTilePass(ctx(), st, &more, &self), 0);
    ASSERT_EQ(more, 1);
    sameAsContent("after the second pass");
    // The values both areas must see. The device set overprint, a width of 9 and lanes 0xff during
    // the first area, so the second string shows whether they were cleared again.
    const std::string zeroed = "flags 0 width 0.000000 lanes 0";
    EXPECT_EQ(seen.marks, (std::vector<std::string>{zeroed, zeroed}))
        << "each area paints with no overprint, stroke setting, overprint lanes or own-spots mode of the content, "
           "whatever the device below set in the area before";
    // The controls bracket each area's marks.
    std::vector<std::string> order;
    for (const std::string& e : got.events)
        if (e == "fill" || e == "control " + std::to_string(0x14012) || e == "control " + std::to_string(0x14013))
            order.push_back(e);
    const std::string off = "control " + std::to_string(0x14012), on = "control " + std::to_string(0x14013);
    // The layer lists stand aside and come back once per area. A single pair around both areas
    // would leave the content between the passes unrecorded.
    EXPECT_EQ(order, (std::vector<std::string>{off, "fill", on, off, "fill", on}));
    EXPECT_FALSE(st->flushing);

    // A failing mark: no 0x14013 after it, the error returned, the content's state still back.
    got = Received{};
    seen.marks.clear();
    seen.failFill = 1;
    // A third region for a pass in which the fill fails. The paint parameters must come back on
    // the error road just as on the ordinary one.
    addFlat(st->currentGroup, 12);
    EXPECT_EQ(transEndTilePass(ctx(), st, &more, &self), E_VMerror);
    sameAsContent("after a failed pass");
    order.clear();
    for (const std::string& e : got.events)
        if (e == "fill" || e == off || e == on) order.push_back(e);
    EXPECT_EQ(order, (std::vector<std::string>{off, "fill"})) << "the layer lists are not told to record again";
    EXPECT_FALSE(st->flushing);

    // The device and the graphics state are put back by hand, because the log structure and the
    // page device record used here end with this function.
    g_pass = nullptr;
    gs->sp = content0;
    gs->overprintLaneMask = lanes0;
    gs->pd->flags = pageFlags;
    gs->pd = page0;
}

// --- Raster objects ------------------------------------------------------------------------------

TEST_F(EmitTest, RastersCutRegionsOrCompositeOverThem) {
    // A 4 x 4 raster of grey 0x80 samples over (8, 0)-(12, 4).
    std::vector<uint8_t> samples(4 * 4 * 3, 0x80);
    RasterObject raster{};
    raster.bits = 8;
    raster.family = 3;
    raster.width = raster.height = 4;
    raster.matrix[0] = raster.matrix[3] = 1;
    raster.matrix[4] = 8;
    raster.channelIndex = -1;
    raster.samples = samples.data();
    raster.shape = rect(ctx(), 8, 0, 12, 4);
    // An image at alpha 0 is refused before any region is made, like the fill in the first test of
    // this file.
    PaintNode* none = paint(kWhite, 0);
    ASSERT_EQ(transAddRasterObject(ctx(), st, &raster, none), 0);
    EXPECT_EQ(page->regionHead, nullptr) << "a raster with no alpha adds nothing";

    fill(0, 0, 10, 4, paint(kRed, 0x4000));
    fill(10, 0, 20, 4, paint(kBlue, 0x4000));
    PaintNode* opaque = paint(kWhite);
    ASSERT_EQ(transAddRasterObject(ctx(), st, &raster, opaque), 0);
    // Red from 0 to 10 and blue from 10 to 20 become red up to 8, the raster from 8 to 12, and
    // blue from 12. The opaque image replaces both paints under it.
    EXPECT_EQ(count(page), 3) << "the opaque raster cut both and is one region";
    TransRegion* r = regionAt(page, 9, 2);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r, regionAt(page, 11, 2));
    ASSERT_EQ(r->paint->kind, PK_RASTER);
    EXPECT_EQ(r->paint->object, &raster);
    EXPECT_TRUE(r->flags & RG_RASTER);

    // At half opacity over red: the region under it is split and composited.
    newPage();
    ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
    ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
    page = st->currentGroup;
    fill(0, 0, 10, 4, paint(kRed));
    PaintNode* half = paint(kWhite, 0x4000);
    half->flags = 0;
    ASSERT_EQ(transAddRasterObject(ctx(), st, &raster, half), 0);
    // Red now ends at 10, so the half-opaque raster from 8 to 12 splits it: red alone up to 8, the
    // raster over red to 10, and the raster over the bare page to 12.
    EXPECT_EQ(count(page), 3);
    r = regionAt(page, 9, 2);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->paint->kind, PK_RASTER);
    ASSERT_NE(r->paint->below, nullptr);
    expectNear({pnColour(r->paint->below)[0], pnColour(r->paint->below)[1], pnColour(r->paint->below)[2]}, kRed,
               "under the raster");
    got = Received{};
    // The region is composited directly and not through a copy. The top paint's flags are cleared
    // so that the compositor does the work even if the image was settled as it was added.
    r->paint->flags &= ~(PN_OPAQUE | PN_RESOLVED);
    ASSERT_EQ(transCompositeRegion(ctx(), st, r, transEmitRegion8, transRepaintNode, &self, 8), 0);
    ASSERT_FALSE(got.rows.empty());
    // The region's pixel (9, 2) is column 2, row 3 of the composite box (widened by half a pixel).
    const std::vector<uint8_t>& row = got.rows[3];
    // An 8-bit sample of 0x80 becomes the word 0x8080, the byte repeated.
    const Rgb grey{0x8080, 0x8080, 0x8080};
    const Rgb want = over(grey, 0.5, kRed);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(row[2 * 3 + k], want[k] >> 8, 2) << "channel " << k;
    shapeReleaseRef(ctx(), raster.shape);
}

// --- Mark paint ----------------------------------------------------------------------------------

TEST_F(EngineTest, MarkPaintOpacityFlagsAndColour) {
    GsState* gs = gsCurrent(ctx());
    ASSERT_NE(gs, nullptr);
    // The test changes the colour of the graphics state, so the whole record is saved and put back
    // at the end.
    const ColourRecord saved = gs->colour;
    const uint16_t orange[3] = {0xfffe, 0x8000, 0};
    ASSERT_EQ(transRgbSetColour(ctx(), st, orange), 0);
    struct Case {
        float opacity;
        int opaque;
        uint8_t alphaIsShape;
        uint16_t alpha, shape;
        uint32_t flags;
    };
    // An alpha of 0.5 becomes 0x4000 and one of 0.25 becomes 0x2000. The opaque flag needs both an
    // opacity of 1 and a mark that is opaque itself, and the shape word follows the alpha only in
    // the last case.
    const Case cases[] = {{0.5f, 1, 0, 0x4000, 0x8000, 0},
                          {1.0f, 1, 0, 0x8000, 0x8000, PN_OPAQUE},
                          {1.0f, 0, 0, 0x8000, 0x8000, 0},
                          {0.25f, 1, 1, 0x2000, 0x2000, 0}};
    for (const Case& c : cases) {
        st->alpha.alphaIsShape = c.alphaIsShape;
        ASSERT_EQ(transSetMarkPaint(ctx(), st, c.opacity, c.opaque, 1, 0), 0);
        const PaintNode* p = st->currentPaint;
        EXPECT_EQ(p->header[0], c.alpha);
        EXPECT_EQ(p->header[2], c.alpha);
        EXPECT_EQ(p->header[1], c.shape) << "shape follows the alpha only when alpha is shape";
        EXPECT_EQ(p->flags, c.flags);
        EXPECT_EQ(p->blendMode, BM_NORMAL);
        // The colour is stored multiplied by the alpha: at 0.5 the first word is 0xfffe * 0x4000
        // >> 15 = 0x7fff.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(pnColour(p)[k], (uint32_t(orange[k]) * c.alpha) >> 15, 2) << k;
        ASSERT_EQ(transSetObjectPaint(ctx(), st, c.opacity, c.opaque, 1), 0);
        EXPECT_EQ(st->currentPaint->header[0], c.alpha);
        // The last argument marks the paint as a stroke. The other flags have to come out as for a
        // fill.
        EXPECT_EQ(st->currentPaint->flags, c.flags | PN_STROKE);
    }
    st->alpha.alphaIsShape = 0;
    gs->colour = saved;
}

TEST_F(EngineTest, AnOverprintingRasterWithABlendModeGetsAGroupOfItsOwn) {
    st->alpha.blendMode = BM_MULTIPLY;
    st->graphicsOverprint = 0x1;
    TransGroup* before = st->currentGroup;
    ASSERT_EQ(transSetObjectPaint(ctx(), st, 1.0f, 1, 0), 0);
    // The paint itself overprints and so cannot carry Multiply as well. The blend mode moves to a
    // group around the mark, and the state's own mode goes back to Normal so that it is not
    // applied a second time inside.
    EXPECT_EQ(st->currentPaint->blendMode, BM_OVERPRINT);
    // The flag notes that a group was opened on behalf of the mark and has to be ended after it.
    // The test ends the group itself and then clears the flag.
    EXPECT_EQ(st->markFlags[8], 1);
    ASSERT_NE(st->currentGroup, before);
    EXPECT_EQ(st->currentGroup->parent, before);
    EXPECT_EQ(st->currentGroup->alphaBegin.blendMode, uint32_t(BM_MULTIPLY)) << "the group carries the blend";
    EXPECT_EQ(st->alpha.blendMode, 0u);
    ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
    st->markFlags[8] = 0;
    // Normal overprint needs no group.
    st->alpha.blendMode = BM_NORMAL;
    ASSERT_EQ(transSetObjectPaint(ctx(), st, 1.0f, 1, 0), 0);
    EXPECT_EQ(st->currentPaint->blendMode, BM_OVERPRINT);
    EXPECT_EQ(st->markFlags[8], 0);
    st->graphicsOverprint = 0;
}

// A colour that leaves a channel unpainted (an overprinting process colour
// in mode 1) composites with blend 18, keeping the marker (its mark was
// dropped); under another blend mode it opens a group of its own and is
// written at full opacity, the group taking the alpha.
TEST_F(EngineTest, AColourLeavingChannelsUnpaintedCompositesWithBlend18) {
    GsState* gs = gsCurrent(ctx());
    ASSERT_NE(gs, nullptr);
    const ColourRecord saved = gs->colour;
    const uint16_t orange[3] = {0xfffe, 0x8000, 0};
    ASSERT_EQ(transRgbSetColour(ctx(), st, orange), 0);
    // Written straight into the device values: 0xffff is the marker for a channel the mark leaves
    // alone.
    gs->colour.deviceValues[DV_RED] = 0xffff;
    st->graphicsOverprint = 0x101;
    ASSERT_EQ(transSetMarkPaint(ctx(), st, 1.0f, 1, 1, 0), 0);
    EXPECT_EQ(st->currentPaint->blendMode, BM_OVERPRINT);
    // The marker must survive as it is. Scaled or rounded like a colour, it would turn into an
    // intensity and the red would be painted over.
    EXPECT_EQ(pnColour(st->currentPaint)[0], 0xffff);
    EXPECT_NEAR(pnColour(st->currentPaint)[1], 0x8000, 2);
    EXPECT_EQ(st->markFlags[8], 0) << "Normal needs no group";
    TransGroup* before = st->currentGroup;
    st->alpha.blendMode = BM_MULTIPLY;
    ASSERT_EQ(transSetMarkPaint(ctx(), st, 0.5f, 1, 1, 0), 0);
    EXPECT_EQ(st->currentPaint->blendMode, BM_OVERPRINT);
    EXPECT_EQ(st->markFlags[8], 1);
    EXPECT_NE(st->currentGroup, before);
    // The opacity of 0.5 belongs to the group now. If the paint kept it too, the mark would come
    // out at 0.25.
    EXPECT_EQ(st->currentPaint->header[0], 0x8000);
    EXPECT_NEAR(pnColour(st->currentPaint)[1], 0x8000, 2) << "written at full opacity";
    if (st->currentGroup != before) { ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0); }
    st->markFlags[8] = 0;
    st->alpha.blendMode = BM_NORMAL;
    st->graphicsOverprint = 0;
    gs->colour = saved;
}

TEST_F(EngineTest, InkRecordsNameSixteenColourantsAtMost) {
    // The guard bytes lie directly behind the record. An entry written beyond the record's name
    // array would change them.
    struct Guarded {
        InkRecord ink;
        uint8_t guard[16];
    } g{};
    std::memset(g.guard, 0xa5, sizeof g.guard);
    ColourRecord cmyk{};
    cmyk.family = 4;
    transInitInkRecord(&g.ink, &cmyk, 0x101);
    EXPECT_EQ(g.ink.overprintFlags, 0x3u);
    // The four process colourants of a CMYK colour take the low four bits.
    EXPECT_EQ(g.ink.colorantBits, 0xfu);
    // LightCyan has a bit of its own, 0x10, and is not counted among the named colourants.
    ASSERT_EQ(transNoteColorant(ctx(), st, &g.ink, nameFromCString(ctx(), "LightCyan")), 0);
    EXPECT_EQ(g.ink.colorantBits, 0x1fu);
    EXPECT_EQ(g.ink.namedCount, 0);
    // Twenty names for sixteen places: the count goes on to 20, while only the first sixteen
    // numbers are stored. The numbers are given out in the order in which names are first seen,
    // beginning at 1.
    for (int i = 0; i < 20; ++i) {
        const std::string name = "Spot" + std::to_string(i);
        ASSERT_EQ(transNoteColorant(ctx(), st, &g.ink, nameFromCString(ctx(), name.c_str())), 0);
    }
    EXPECT_EQ(g.ink.namedCount, 20);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(g.ink.names[i], i + 1);
    for (uint8_t b : g.guard) EXPECT_EQ(b, 0xa5) << "nothing is written past the record";
    // The same name again finds its digest.
    InkRecord again{};
    // Spot3 was the fourth name seen. A second record must find that number again and not get a
    // new one.
    ASSERT_EQ(transNoteColorant(ctx(), st, &again, nameFromCString(ctx(), "Spot3")), 0);
    EXPECT_EQ(again.names[0], 4);
}

TEST_F(EngineTest, ColourantChannels) {
    st->pageSpotCount = 1;
    st->colourantNames[0] = nameFromCString(ctx(), "Red");
    st->colourantNames[1] = nameFromCString(ctx(), "Green");
    st->colourantNames[2] = nameFromCString(ctx(), "Blue");
    st->colourantNames[3] = nameFromCString(ctx(), "Magenta");
    st->colourantNameCount = 4;
    page->blendSpace = st->builtIn[3];
    // Channels are numbered in the order of the page's names, so the process colourants come first
    // and the spots follow from 3 on.
    EXPECT_EQ(transColorantChannel(ctx(), st, nameFromCString(ctx(), "Green")), 1);
    EXPECT_EQ(transColorantChannel(ctx(), st, nameFromCString(ctx(), "Magenta")), 3) << "a spot of an RGB page";
    EXPECT_EQ(transColorantChannel(ctx(), st, nameFromCString(ctx(), "Orange")), -1);
    st->defaultSpace = st->builtIn[4];
    page->blendSpace = st->builtIn[4];
    // The same name, but now the space has magenta as its second process channel. The process
    // channel has to win over the spot of the same name in the list.
    EXPECT_EQ(transColorantChannel(ctx(), st, nameFromCString(ctx(), "Magenta")), 1) << "process in a CMYK group";
    st->defaultSpace = st->builtIn[3];
}

TEST_F(EngineTest, CoveredPixelRunsOfARegion) {
    CompositeContext cc{};
    // The image begins one pixel to the left of and above the region, as a composite box widened
    // by the border does. Device pixel (0, 0) is thus image pixel (1, 1).
    const float shifted[6] = {1, 0, 0, 1, -1, -1};
    std::memcpy(cc.image.matrix, shifted, sizeof shifted);
    TransRegion r{};
    // A rectangle needs no runs whatever the matrix.
    transRegionSetShape(&r, rect(ctx(), 0, 0, 4, 4));
    ASSERT_EQ(transImageOutlineSpans(ctx(), &cc, &r, 0, 0, 6, 6), 0);
    // With a rectangle the box of the image already says what is covered, so no list is made.
    EXPECT_EQ(cc.runList, nullptr);
    shapeReleaseRef(ctx(), r.shape);
    // An L: every pixel it touches grown by one, clipped to the box.
    ShapeObj* top = rect(ctx(), 0, 0, 4, 2);
    ShapeObj* foot = rect(ctx(), 0, 2, 2, 4);
    transRegionSetShape(&r, shapeOf(shapeUnion(ctx(), top, foot, 0)));
    shapeReleaseRef(ctx(), top);
    shapeReleaseRef(ctx(), foot);
    ASSERT_EQ(transImageOutlineSpans(ctx(), &cc, &r, 0, 0, 6, 6), 0);
    ASSERT_NE(cc.runList, nullptr);
    std::vector<int32_t> runs;
    // The list holds a start and an end for each run, counted over the whole image, and ends with
    // a negative number.
    for (const int32_t* p = cc.runList; *p >= 0; p += 2) runs.insert(runs.end(), {p[0], p[1]});
    // In the 6 x 6 image the upper bar grows to all six columns of rows 0 to 3, which are pixels 0
    // to 23. The foot grows to columns 0 to 3 of rows 2 to 5, which adds 24 to 27 in row 4 and 30
    // to 33 in row 5. Pixels 24 to 27 join the first run.
    EXPECT_EQ(runs, (std::vector<int32_t>{0, 28, 30, 34}));
    shapeReleaseRef(ctx(), r.shape);
    // A large image mostly covered drops its runs when there are workers to share it.
    ShapeObj* a = rect(ctx(), 0, 0, 100, 50);
    // Two columns narrower than the part above it. The union is therefore no rectangle, although
    // it covers nearly all of 100 x 100.
    ShapeObj* b = rect(ctx(), 0, 50, 98, 100);
    transRegionSetShape(&r, shapeOf(shapeUnion(ctx(), a, b, 0)));
    shapeReleaseRef(ctx(), a);
    shapeReleaseRef(ctx(), b);
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    std::memcpy(cc.image.matrix, identity, sizeof identity);
    ASSERT_EQ(transImageOutlineSpans(ctx(), &cc, &r, 0, 0, 100, 100), 0);
    EXPECT_NE(cc.runList, nullptr) << "10000 pixels stay within 12000";
    // 20000 pixels are beyond the limit of 12000, but as long as there are no workers to share the
    // image, the runs still save time.
    ASSERT_EQ(transImageOutlineSpans(ctx(), &cc, &r, 0, 0, 200, 100), 0);
    EXPECT_NE(cc.runList, nullptr) << "no workers";
    ASSERT_EQ(osWorkersCreate(ctx(), 8, 0), 0);
    ASSERT_EQ(transImageOutlineSpans(ctx(), &cc, &r, 0, 0, 200, 100), 0);
    EXPECT_EQ(cc.runList, nullptr) << "half the pixels covered, four workers' worth";
    osWorkersDestroy(ctx());
    shapeReleaseRef(ctx(), r.shape);
    // The list of the last shape belongs to the composite context, which here is a bare local, so
    // the test gives the memory back itself.
    memFree(ctx(), const_cast<int32_t*>(cc.runList));
}

// --- Object marks --------------------------------------------------------------------------------

TEST_F(TileTest, AGlyphRunIsCompositedInItsOwnPassClippedToItsShape) {
    desc.clip = recvClip;
    g_clips = 0;
    // A 4 x 4 glyph of solid rows at (4, 6): rows 2 to 5, columns 4 to 7.
    Glyph4 glyph(0x0f);
    const GlyphPlacement at{4, 6, &glyph.g};
    // The page is white under the whole run, so the glyphs have a flat backdrop to be cut out of.
    fill(0, 0, 20, 8, paint(kWhite));
    GlyphRunObject* run = transGlyphRunNew(ctx(), st, &at, 1, nullptr);
    ASSERT_NE(run, nullptr);
    ShapeObj* shape = nullptr;
    // The shape of a run comes back with a reference, which the test releases once the object
    // paint has been added with it.
    ASSERT_EQ(transGlyphRunShape(ctx(), st, run, &shape), 0);
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->xmin, 4);
    EXPECT_EQ(shape->xmax, 8);
    EXPECT_EQ(shape->ymin, 2);
    EXPECT_EQ(shape->ymax, 6);
    // Marks flagged 0x10 in the tile keep a translucent run from settling over the white.
    st->tiles.column = st->tiles.row = 0;
    tile(0, 0).flaggedMarks = 1;
    ASSERT_EQ(transAddShapeObject(ctx(), st, PK_GLYPHRUN, run, shape, paint(kBlue, 0x4000)), 0);
    EXPECT_FALSE(regionAt(page, 5, 3)->paint->flags & PN_RESOLVED);
    // The white region splits into the part under the glyphs and the rest around them. The rest is
    // one region, even though it has a hole.
    EXPECT_EQ(count(page), 2) << "the region is split around the glyphs";
    TransRegion* r = regionAt(page, 5, 3);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(shapeEqual(r->shape, shape));
    ASSERT_EQ(r->paint->kind, PK_GLYPHRUN);
    EXPECT_EQ(r->paint->object, run);
    EXPECT_TRUE(r->flags & RG_OBJECTS);
    shapeReleaseRef(ctx(), shape);
    // Taken off the page and rendered: the flat pass, then the glyphs through their clip.
    transRegionUnlink(r, page);
    // Unlinked from the page first, the region is the test's own and is released at the end of it.
    // The page's release would otherwise meet it as well.
    ASSERT_EQ(transRenderRegion(ctx(), st, r, &self), 0);
    EXPECT_EQ(got.events, (std::vector<std::string>{"shape 4,2,8,6", "fill", "shape 4,2,8,6", "fill"}));
    // Entries 0 and 2 are the colours painted with, 1 and 3 the restored ones.
    ASSERT_EQ(got.colours.size(), 4u) << "each paint sets its colour and puts the old one back";
    expectNear(got.colours[0], kWhite, "the flat pass");
    expectNear(got.colours[2], over(kBlue, 0.5, kWhite), "the glyphs' pass");
    EXPECT_GE(g_clips, 2) << "clipped to the region, then to the glyphs, and put back";
    transRegionRelease(ctx(), st, r);
}

// A resolved object paint goes down as the object itself: glyphs as glyph
// masks (or, to a chain that takes shapes for text, as the glyphs' shape), a
// mask as an image mask whose rows advance by whole bytes, or, skewed over
// the page device, as its span shape.
TEST_F(TileTest, AResolvedObjectPaintIsForwardedAsItsObject) {
    desc.clip = recvClip;
    desc.glyphMasks = recvGlyphs;
    desc.imageBegin = recvMaskBegin;
    Glyph4 glyph(0x0f);
    const GlyphPlacement at{4, 6, &glyph.g};
    GlyphRunObject* run = transGlyphRunNew(ctx(), st, &at, 1, nullptr);
    ASSERT_NE(run, nullptr);
    // A run with the text block the device received for it, which it owns.
    auto* block = static_cast<uint8_t*>(memAlloc(ctx(), 5));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "Hello", 5);
    // The run takes the text block over with this call, so the test does not free it.
    GlyphRunObject* spoken = transGlyphRunNew(ctx(), st, &at, 1, nullptr, block, 5);
    ASSERT_NE(spoken, nullptr);
    // Two rows of a 10-pixel mask: 2 bytes a row, told apart by their first byte.
    const uint8_t rows[4] = {0xf0, 0xc0, 0x0f, 0xc0};
    MaskObject mask{};
    mask.shape = rect(ctx(), 0, 0, 10, 2);
    mask.width = 10;
    mask.height = 2;
    mask.rows = rows;
    // The second matrix has a vertical shear of half a pixel per column, so the mask's rows no
    // longer follow the device's rows.
    const float upright[6] = {1, 0, 0, 1, 0, 0}, skewed[6] = {1, 0.5f, 0, 1, 0, 0};
    // The rows of the table differ in what the devices below accept: whether glyphs must go as
    // shapes, whether the device flags ask for masks as images, and whether the device below is
    // the page device, which is told by its name.
    struct Case {
        const char* what;
        int32_t kind;
        const float* matrix;
        uint8_t shapeOnly;
        uint32_t deviceFlags;
        const char* belowName;
        std::vector<std::string> want;
    } cases[] = {
        {"glyphs", PK_GLYPHRUN, nullptr, 0, 0, "received", {"control 81935 size 0", "glyphs 1 at 4,6"}},
        {"glyphs with their text", PK_GLYPHRUN, nullptr, 0, 0, "received",
         {"control 81935 size 5 Hello", "glyphs 1 at 4,6"}},
        {"glyphs as shapes", PK_GLYPHRUN, nullptr, 1, 0, "received", {"shape 4,2,8,6", "fill"}},
        {"upright mask", PK_MASK, upright, 0, 0, "@page", {"mask 10x2 orientation 1", "end"}},
        {"skewed mask on the page", PK_MASK, skewed, 0, 0, "@page", {"shape 0,0,10,2", "fill"}},
        {"skewed mask, masks as images", PK_MASK, skewed, 0, 0x8, "@page", {"mask 10x2 orientation 0", "end"}},
        {"skewed mask elsewhere", PK_MASK, skewed, 0, 0, "received", {"mask 10x2 orientation 0", "end"}},
    };
    for (const Case& c : cases) {
        got = Received{};
        desc.name = c.belowName;
        st->shapeOnlyGlyphs = c.shapeOnly;
        st->deviceFlags = c.deviceFlags;
        if (c.matrix) std::memcpy(mask.matrix, c.matrix, sizeof mask.matrix);
        PaintNode* object = resolved(paint(kBlue));
        // The paint is at full alpha, so the opaque flag would be set. It is cleared here, because
        // an opaque mark counts as painted already when it was added.
        object->flags &= ~PN_OPAQUE;
        object->kind = c.kind;
        object->object = c.kind == PK_MASK                          ? static_cast<void*>(&mask)
                         : std::string(c.what) == "glyphs with their text" ? static_cast<void*>(spoken)
                                                                           : static_cast<void*>(run);
        ASSERT_EQ(transPaintDirect(ctx(), st, nullptr, object, &below, 0), 0) << c.what;
        EXPECT_EQ(got.events, c.want) << c.what;
        // Only the cases that send an image have rows to look at. Those that go down as a shape
        // must have sent none, which their event lists already show.
        if (c.kind == PK_MASK && c.want[0].rfind("mask", 0) == 0) {
            ASSERT_EQ(got.rows.size(), 2u) << c.what;
            EXPECT_EQ(got.rows[0], (std::vector<uint8_t>{0xf0, 0xc0})) << c.what;
            EXPECT_EQ(got.rows[1], (std::vector<uint8_t>{0x0f, 0xc0})) << c.what;
        }
    }
    desc.name = "received";
    st->shapeOnlyGlyphs = 0;
    st->deviceFlags = 0;
    // A mask under a DeviceN colour painted through its alternate goes down
    // in the alternate's colour: the graphics state's colour loses its DeviceN
    // flag and names. One whose colourants all render keeps them.
    std::memcpy(mask.matrix, upright, sizeof mask.matrix);
    GsState* gs = gsCurrent(ctx());
    const ColourRecord saved = gs->colour;
    for (const uint8_t missing : {1, 0}) {
        SCOPED_TRACE(missing ? "a colourant missing" : "every colourant rendered");
        got = Received{};
        ColourRecord devn = saved;
        devn.family = FAM_DEVICEN | 4;
        devn.space = devn.pattern = VM_NULL;
        devn.colorantCount = 1;
        devn.someColorantMissing = missing;
        devn.tableBorrowed = 0;
        // One block of 16 bytes holds all the tables: the name in the first eight, the tint as a
        // float at 8, and two 16-bit tints at 12 and 14. The address of the names is therefore the
        // address of the whole block.
        auto* names = static_cast<uint8_t*>(memAllocZero(ctx(), 16));
        ASSERT_NE(names, nullptr);
        devn.names = reinterpret_cast<VmValue*>(names);
        devn.names[0] = nameFromCString(ctx(), "Gold");
        devn.tints = reinterpret_cast<float*>(names + 8);
        devn.tints16 = reinterpret_cast<uint16_t*>(names + 12);
        devn.transferredTints = devn.tints16 + 1;
        // The graphics state owns the block from here on. Where a colourant is missing the engine
        // drops the names, and the pointer must then be null.
        gs->colour = devn;
        PaintNode* object = resolved(paint(kBlue));
        object->flags &= ~PN_OPAQUE;
        object->kind = PK_MASK;
        object->object = &mask;
        ASSERT_EQ(transForwardObject(ctx(), st, nullptr, object, &below), 0);
        EXPECT_EQ(got.events, (std::vector<std::string>{missing ? "mask 10x2 orientation 1"
                                                                 : "mask 10x2 orientation 1 DeviceN",
                                                         "end"}));
        if (missing) {
            EXPECT_EQ(gs->colour.family & FAM_DEVICEN, 0u) << "in the graphics state itself";
            EXPECT_EQ(gs->colour.family & FAM_COUNT, 4u) << "the alternate's components stay";
            EXPECT_EQ(gs->colour.names, nullptr);
            EXPECT_EQ(gs->colour.colorantCount, 0);
        } else {
            EXPECT_NE(gs->colour.family & FAM_DEVICEN, 0u);
            ASSERT_NE(gs->colour.names, nullptr);
            // Here the names were kept, so the block is still there and the test frees it before
            // it puts the old colour back over the only pointer to it.
            if ((gs->colour.family & FAM_DEVICEN) && gs->colour.names && !gs->colour.tableBorrowed)
                memFree(ctx(), gs->colour.names);
        }
        gs->colour = saved;
    }
    // Cached glyphs keep no outlines: the outline of a run is none.
    PathObj* outline = reinterpret_cast<PathObj*>(1);
    PaintNode* glyphs = paint(kBlue);
    glyphs->kind = PK_GLYPHRUN;
    glyphs->object = run;
    ASSERT_EQ(transGlyphRunOutline(ctx(), st, glyphs, &outline), 0);
    // The pointer held a value other than null before the call, so finding null proves that the
    // function wrote its answer.
    EXPECT_EQ(outline, nullptr);
    shapeReleaseRef(ctx(), mask.shape);
}

TEST_F(TileTest, EveryAllocationFailureOfAPageAnswersVMerrorAndLeaksNothing) {
    std::vector<uint8_t> samples(4 * 4 * 3, 0x60);
    RasterObject raster{};
    raster.bits = 8;
    raster.family = 3;
    raster.width = raster.height = 4;
    raster.matrix[0] = raster.matrix[3] = 1;
    raster.matrix[4] = 8;
    raster.channelIndex = -1;
    raster.samples = samples.data();
    raster.shape = rect(ctx(), 8, 0, 12, 4);
    Glyph4 glyph(0x0f);
    const GlyphPlacement at{2, 6, &glyph.g};
    PaintNode* red = paint(kRed);
    PaintNode* blue = paint(kBlue, 0x4000);
    PaintNode* screen = paint(kGreen, 0x4000, BM_SCREEN);
    PaintNode* half = paint(kWhite, 0x4000);
    half->flags = 0;
    // Noted once, before the loop. The marks stay in the grid from round to round, so only the
    // painted flags have to be cleared below.
    note(0, 0, 40, 10);
    bool finished = false;
    for (int fail = 0; fail < 3000 && !finished; ++fail) {
        newPage();
        st->tiles.column = st->tiles.row = 0;
        // The pass of the round before set the flag of the tile it took. Left on, the tile would
        // be passed over and the round would allocate less than the first one did.
        for (int i = 0; i < 4 * 80; ++i) st->tiles.tiles[i].painted = 0;
        ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
        auto add = [&](int x0, int x1, PaintNode* p) {
            const VmValue s = shapeRect(ctx(), x0, 0, x1, 8);
            return vmIsCode(s) ? int(s) : transAddFillShape(ctx(), st, shapeOf(s), p);
        };
        gMemFailAfter = fail;
        int e = transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED);
        if (!e) e = add(0, 20, red);
        if (!e) e = add(10, 30, blue);
        if (!e) e = transAddRasterObject(ctx(), st, &raster, half);
        if (!e) e = transBeginGroup(ctx(), st, -1, -1, 0);
        if (!e) e = add(5, 40, screen);
        if (!e) {
            // The run and its shape are separate allocations and either can fail. The run belongs
            // to the engine once it is made, while the shape is released here whether or not
            // adding the object succeeded.
            GlyphRunObject* run = transGlyphRunNew(ctx(), st, &at, 1, nullptr);
            ShapeObj* gs = nullptr;
            e = run ? transGlyphRunShape(ctx(), st, run, &gs) : int(E_VMerror);
            if (!e) e = transAddShapeObject(ctx(), st, PK_GLYPHRUN, run, gs, blue);
            if (gs) shapeReleaseRef(ctx(), gs);
        }
        if (!e) e = transEndGroup(ctx(), st, 0, nullptr);
        int more = 0;
        if (!e) e = transEndTilePass(ctx(), st, &more, &self);
        // Both conditions are needed: a round may succeed because the failing allocation was one
        // the engine can do without, and then later ones still have to be tried.
        finished = gMemFailAfter >= 0 && e == 0;
        gMemFailAfter = -1;
        EXPECT_TRUE(e == 0 || e == E_VMerror) << "step " << fail << " answered " << e;
    }
    EXPECT_TRUE(finished) << "the page completes once no allocation fails";
    newPage();
    shapeReleaseRef(ctx(), raster.shape);
}

// The copy of an accumulated group raster at the pass end: every allocation
// it needs (the immediate-mode raster, its samples, the regions of the
// raster object) answers VMerror when it fails, and the pass still releases
// every region and raster.
TEST_F(TileTest, EveryAllocationFailureOfAGroupRasterCopyAnswersVMerror) {
    bool finished = false;
    for (int fail = 0; fail < 2000 && !finished; ++fail) {
        newPage();
        for (int i = 0; i < 4 * 80; ++i) st->tiles.tiles[i].painted = 0;
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        page = st->currentGroup;
        st->rasterMode = 1;
        // Two stored areas with a gap between them, so the copy has to deal with a coverage that
        // is not a single rectangle.
        for (int x0 : {0, 6}) {
            Stack s{{paint(kRed, 0x4000), resolved(paint(kWhite))}};
            TransRegion* r = region(s);
            shapeReleaseRef(ctx(), r->shape);
            transRegionSetShape(r, rect(ctx(), x0, 0, x0 + 4, 4));
            ASSERT_EQ(transCompositeRegion(ctx(), st, r, transEmitRegion8, transRepaintNode, &self, 8), 0);
            release(r);
        }
        ASSERT_NE(page->groupRaster, nullptr);
        int more = 0;
        // The failure is armed after the areas have been stored, so only allocations made by the
        // pass end are counted.
        gMemFailAfter = fail;
        const int e = transEndTilePass(ctx(), st, &more, &self);
        finished = gMemFailAfter >= 0 && e == 0;
        gMemFailAfter = -1;
        st->rasterMode = 0;
        EXPECT_TRUE(e == 0 || e == E_VMerror) << "step " << fail << " answered " << e;
        // Checked after failed rounds too: an error must not leave group rasters behind for the
        // next page.
        EXPECT_EQ(st->groupRasters, nullptr) << "step " << fail;
    }
    EXPECT_TRUE(finished) << "the pass completes once no allocation fails";
    newPage();
}

// An immediate-mode group end that cannot have memory answers VMerror at any
// step, renders nothing after the failure and leaves the engine to be reset.
TEST_F(TileTest, EveryAllocationFailureOfAnImmediateGroupEndAnswersVMerror) {
    bool finished = false;
    for (int fail = 0; fail < 2000 && !finished; ++fail) {
        newPage();
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        page = st->currentGroup;
        // Two nested groups on the page: the inner one accumulates, and its parent is the one
        // whose regions get rendered.
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_ISOLATED), 0);
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_ISOLATED), 0);
        st->rasterMode = 1;
        composite(kRed, 0, 2, 4, 6);
        st->rasterMode = 0;
        st->immediateMode = 1;
        got = Received{};
        gMemFailAfter = fail;
        // Only the inner group is ended. In a failed round the rest of the stack is left as it is,
        // and the release below has to cope with that.
        const int e = transEndGroup(ctx(), st, 0, &self);
        finished = gMemFailAfter >= 0 && e == 0;
        gMemFailAfter = -1;
        st->immediateMode = 0;
        EXPECT_TRUE(e == 0 || e == E_VMerror) << "step " << fail << " answered " << e;
        if (finished) {
            // Counted in the complete round only. In the others the failure may have come before
            // or after the image was begun.
            int images = 0;
            for (const std::string& ev : got.events) images += ev.rfind("image ", 0) == 0;
            EXPECT_EQ(images, 1) << "the end completes once no allocation fails";
        }
        releaseRegions();
        transGroupRastersFree(ctx(), st);
    }
    EXPECT_TRUE(finished);
    newPage();
}

TEST_F(EmitTest, AMaskThatVariesBecomesARasterPatchAndMasksTheFillsThroughIt) {
    // The mask: a raster black on the left half, white on the right.
    std::vector<uint8_t> samples;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) samples.insert(samples.end(), 3, uint8_t(x < 2 ? 0 : 255));
    // The raster lies over 8 to 12, so device columns 8 and 9 fall on black samples and 10 and 11
    // on white ones.
    RasterObject raster{};
    raster.bits = 8;
    raster.family = 3;
    raster.width = raster.height = 4;
    raster.matrix[0] = raster.matrix[3] = 1;
    raster.matrix[4] = 8;
    raster.channelIndex = -1;
    raster.samples = samples.data();
    raster.shape = rect(ctx(), 8, 0, 12, 4);
    fill(0, 0, W, H, paint(kWhite));
    ASSERT_EQ(transBeginGroup(ctx(), st, 3, -1, GR_SOFTMASK | GR_ISOLATED), 0);
    PaintNode* image = paint(kWhite);
    ASSERT_EQ(transAddRasterObject(ctx(), st, &raster, image), 0);
    ASSERT_EQ(transEndGroup(ctx(), st, 1, nullptr), 0);
    SoftMaskRecord* m = st->softMasks;
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->patches, nullptr);
    // A mask with one value per area is a list of flat patches. This one varies inside its only
    // area, so it has to be kept as samples.
    ASSERT_NE(m->patches->raster, nullptr) << "a varying mask keeps its samples";
    const auto* mr = static_cast<const RasterObject*>(m->patches->raster);
    EXPECT_TRUE(mr->isSoftMask);
    // Painted through: red where the mask is white, nothing where it is black.
    AlphaState a = st->alpha;
    a.softMaskId = 5;
    // The mask made above has no id yet; the id 5, which no record carries, picks it as the
    // newest.
    transSetAlphaState(ctx(), st, &a);
    ASSERT_EQ(st->currentSoftMask, m);
    std::memcpy(st->currentPaint, paint(kRed), transPaintNodeBytes(3));
    st->markFlags[0] = 1;
    // Red is asked for over 0 to 20, but the patch covers 8 to 12 only. At x = 5 the white page
    // must be left as a plain flat paint.
    ASSERT_EQ(transPaintFillThroughMask(ctx(), st, rect(ctx(), 0, 0, 20, 4), 0), 0);
    TransRegion* r = regionAt(page, 9, 2);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(regionAt(page, 5, 2)->paint->kind, PK_FLAT);
    expectNear(colourAt(5, 2), kWhite, "outside the mask's patch nothing is painted");
    got = Received{};
    r->paint->flags &= ~(PN_OPAQUE | PN_RESOLVED);
    ASSERT_EQ(transCompositeRegion(ctx(), st, r, transEmitRegion8, nullptr, &self, 8), 0);
    ASSERT_GE(got.rows.size(), 4u);
    // Box from x = 7: columns 2 and 3 are device x 9 and 10.
    const std::vector<uint8_t>& row = got.rows[3];
    // Where the mask is black the white page shows, and where it is white the red does. Device
    // columns 9 and 10 lie on either side of that border, so they are next to each other in the
    // row.
    const Rgb masked = kWhite, shown = kRed;
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(row[2 * 3 + k], masked[k] >> 8, 2) << "black mask, channel " << k;
        EXPECT_NEAR(row[3 * 3 + k], shown[k] >> 8, 2) << "white mask, channel " << k;
    }
    shapeReleaseRef(ctx(), raster.shape);
}

// --- Raster objects for images -------------------------------------------------------------------

TEST_F(EngineTest, ImagesKeepTheSamplesThatCanShow) {
    ColourRecord rgb{};
    rgb.family = 3;
    ImageRecord image{};
    image.kind = 1;
    image.bitsPerComponent = 8;
    image.width[0] = image.width[1] = 10;
    image.rows[0] = image.rows[1] = 10;
    const float twice[6] = {2, 0, 0, 2, 0, 0};  // 10 x 10 samples over (0, 0)-(20, 20)
    std::memcpy(image.matrix, twice, sizeof twice);
    image.colour = &rgb;
    // In sample space the clip of 4 to 8 is 2 to 4, since a sample is two device pixels wide.
    // Clipped exactly this keeps two samples from 2 on; with a margin of one on each side it keeps
    // four from 1 on.
    ShapeObj* clip = rect(ctx(), 4, 4, 8, 8);
    struct Case {
        const char* what;
        int clipToGState;
        int32_t x0, width;
    };
    const Case cases[] = {{"the clip's samples", 0, 2, 2}, {"with a sample of margin", 1, 1, 4}};
    for (const Case& c : cases) {
        ASSERT_EQ(transBuildRasterObject(ctx(), st, &image, clip, c.clipToGState), 0) << c.what;
        EXPECT_EQ(st->invisible, 0);
        RasterObject* r = st->currentRaster;
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(st->rasters, r);
        EXPECT_EQ(st->firstImageColumn, c.x0) << c.what;
        EXPECT_EQ(r->width, c.width) << c.what;
        EXPECT_EQ(r->height, c.width) << c.what;
        EXPECT_FLOAT_EQ(r->matrix[4], 2.0f * c.x0) << "the matrix starts at the first kept sample";
        // Three components of one byte each for the samples kept, not for the ten of the source
        // image.
        EXPECT_EQ(r->rowBytes, c.width * 3);
        EXPECT_EQ(r->bits, 8);
        // The sample memory starts at zero. Rows the image does not deliver would then be zero and
        // not whatever the memory held before.
        EXPECT_EQ(static_cast<const uint8_t*>(r->samples)[0], 0);
    }
    // Nothing shows: with no alpha, or outside the clip.
    st->alpha.fillAlpha = 0.00001f;
    // An alpha of 0.00001 is 0.33 on the scale of 0x8000 and so becomes 0. The image counts as
    // invisible without its clip being looked at.
    ASSERT_EQ(transBuildRasterObject(ctx(), st, &image, clip, 0), 0);
    EXPECT_EQ(st->invisible, 1);
    EXPECT_EQ(st->currentRaster, nullptr);
    st->alpha.fillAlpha = 1.0f;
    ShapeObj* away = rect(ctx(), 40, 40, 50, 50);
    ASSERT_EQ(transBuildRasterObject(ctx(), st, &image, away, 0), 0);
    // The clip lies wholly beyond the image's 20 x 20 pixels. This is answered with success and
    // the invisible flag, since an image that does not show is no error.
    EXPECT_EQ(st->invisible, 1);
    shapeReleaseRef(ctx(), away);
    // A one-row image that interpolates composites its width in rows.
    image.rows[0] = image.rows[1] = 1;
    image.interpolate[0] = 1;
    ShapeObj* strip = rect(ctx(), 0, 0, 20, 2);
    ASSERT_EQ(transBuildRasterObject(ctx(), st, &image, strip, 0), 0);
    ASSERT_NE(st->currentRaster, nullptr);
    // A single row that interpolates is stretched over many device rows. The field tells how many
    // rows the composite should make of it, here as many as the image has columns.
    EXPECT_EQ(st->currentRaster->interpolation, st->currentRaster->width);
    shapeReleaseRef(ctx(), strip);
    // A DeviceN colourant the output lacks has no channel.
    st->pageSpotCount = 1;
    st->colourantNames[3] = nameFromCString(ctx(), "Orange");
    st->colourantNameCount = 4;
    VmValue names[2] = {nameFromCString(ctx(), "Orange"), nameFromCString(ctx(), "Violet")};
    ColourRecord devn{};
    // DeviceN with two components: the flag 0x400 in the family and the count in its low bits.
    devn.family = 0x400 | 2;
    devn.colorantCount = 2;
    devn.names = names;
    image.colour = &devn;
    image.rows[0] = image.rows[1] = 10;
    ASSERT_EQ(transBuildRasterObject(ctx(), st, &image, clip, 0), 0);
    RasterObject* r = st->currentRaster;
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->mapLength, 2);
    // Orange is the page's fourth name, so it maps to channel 3. Violet is not among the names,
    // and -1 marks a component whose samples go nowhere.
    EXPECT_EQ(r->componentMap[0], 3);
    EXPECT_EQ(r->componentMap[1], -1);
    shapeReleaseRef(ctx(), clip);
}

// --- Group rasters --------------------------------------------------------------------------------

TEST_F(EngineTest, GroupRastersAreReusedClearedAndReadBackFromTheGroupsBelow) {
    // The page's raster holds a painted pixel at (2, 2).
    GroupRaster* pr = transGroupRasterAcquire(ctx(), st);
    ASSERT_NE(pr, nullptr);
    EXPECT_EQ(page->groupRaster, pr);
    EXPECT_EQ(pr->raster->width, W);
    // Four header words and three colour words for each pixel, which gives the factor 7 in the
    // addresses below.
    EXPECT_EQ(pr->wordsPerPixel, 4 + 3);
    // Pixel (2, 2) of the page's raster, written by hand as an opaque colour that can be
    // recognised when it is read back.
    uint16_t* px = static_cast<uint16_t*>(const_cast<void*>(pr->raster->samples)) + (2 * W + 2) * 7;
    const uint16_t painted[7] = {0x8000, 0x8000, 0x8000, 0x8000, 0x1111, 0x2222, 0x3333};
    std::memcpy(px, painted, sizeof painted);
    // The coverage says which pixels of the raster count. Without it the pixel written above would
    // be ignored when a group above looks for its backdrop.
    pr->coverage = rect(ctx(), 0, 0, 4, 4);
    pr->flags |= GRR_USED;
    struct Case {
        uint32_t flags;
        bool fromBelow;
    };
    for (const Case c : {Case{0, true}, Case{GR_ISOLATED, false}}) {
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, c.flags), 0);
        TransGroup* g = st->currentGroup;
        GroupRaster* gr = transGroupRasterAcquire(ctx(), st);
        ASSERT_NE(gr, nullptr);
        // The page still holds its raster. Handing it out again would let the group overwrite the
        // backdrop it has to read.
        EXPECT_NE(gr, pr) << "a raster a group below holds is not handed out";
        ShapeObj* s = rect(ctx(), 0, 0, 8, 8);
        int found = -1;
        // The second group argument says how far down to look: the page for a group that sees its
        // backdrop, the group itself for an isolated one, which makes the search end at once.
        ASSERT_EQ(transGatherBackdropSamples(ctx(), st, g, (c.flags & GR_ISOLATED) ? g : page, s, &found), 0);
        shapeReleaseRef(ctx(), s);
        EXPECT_EQ(found, c.fromBelow ? 1 : 0);
        const uint16_t* q = static_cast<const uint16_t*>(gr->raster->samples) + (2 * W + 2) * 7;
        EXPECT_EQ(q[4], c.fromBelow ? 0x1111 : 0);
        // The backdrop's alpha and colour are copied in, but not its group alpha. That counts only
        // what this group paints, and it has painted nothing yet.
        EXPECT_EQ(q[2], 0) << "the group words start at nothing";
        EXPECT_EQ(q[0], c.fromBelow ? 0x8000 : 0);
        // Dropping the shapes and clearing the group's pointer is what makes the raster free to be
        // handed out again.
        transGroupRasterDropShapes(ctx(), gr);
        g->groupRaster = nullptr;
        ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
        // The freed raster is handed out again, cleared, to the next group.
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, 0), 0);
        GroupRaster* again = transGroupRasterAcquire(ctx(), st);
        EXPECT_EQ(again, gr);
        const uint16_t* r = static_cast<const uint16_t*>(again->raster->samples) + (2 * W + 2) * 7;
        EXPECT_EQ(r[4], 0) << "a used raster is cleared before its new box";
        transGroupRasterDropShapes(ctx(), again);
        st->currentGroup->groupRaster = nullptr;
        ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
    }
}

TEST_F(EngineTest, DeeplyNestedGroupsEndInTheComposedPage) {
    // (depth, every how many groups one is isolated): an isolated group hides
    // the page from the non-isolated groups inside it.
    const std::array<int, 2> cases[] = {{3000, 3}, {3, 1000}, {4, 2}, {5, 1}};
    for (const auto& c : cases) {
        newPage();
        ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        page = st->currentGroup;
        fill(0, 0, 10, 10, paint(kRed));
        for (int i = 0; i < c[0]; ++i)
            ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, i % c[1] == 0 ? uint32_t(GR_ISOLATED) : 0u), 0);
        fill(0, 0, 20, 10, paint(kBlue, 0x4000));
        for (int i = 0; i < c[0]; ++i) ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
        EXPECT_EQ(st->currentGroup, page);
        expectNear(colourAt(5, 5), over(kBlue, 0.5, kRed), "over red");
        expectNear(colourAt(15, 5), over(kBlue, 0.5, kWhite), "over white");
    }
}

// --- Scenes against the compositing model --------------------------------------------------------

namespace {

// The compositing model of one pixel in double precision: a stack of groups
// with their colour, alpha, group alpha and initial backdrop.
struct ModelLevel {
    // The accumulated colour and alpha, the group alpha without the backdrop, and the initial
    // backdrop c0, a0 the level started from. Colours are not multiplied by alpha here, unlike the
    // engine's words, so the two calculations share no arithmetic.
    double c[3], a, ag, c0[3], a0;
    bool isolated, knockout, touched;
    double opacity;
    int blend;
};

// The separable blend functions for a backdrop b and a source s between 0 and 1. Any mode other
// than the two named is treated as Normal, which returns the source.
double blendOf(int mode, double b, double s) {
    switch (mode) {
    case BM_MULTIPLY: return b * s;
    case BM_SCREEN: return b + s - b * s;
    default: return s;
    }
}

void modelMark(ModelLevel& l, const double* cs, double as, int mode) {
    // In a knockout group each mark starts from the initial backdrop again and the group alpha
    // from zero. That is the whole difference between the two kinds of group in this model.
    const double* cb = l.knockout ? l.c0 : l.c;
    const double ab = l.knockout ? l.a0 : l.a, agb = l.knockout ? 0.0 : l.ag;
    // The union of the two alphas: 0.5 on 0.5 gives 0.75, and anything on an opaque backdrop gives
    // 1.
    const double ar = ab + as - ab * as;
    double cr[3];
    for (int k = 0; k < 3; ++k) {
        // The blend function counts only as far as the backdrop is there; over an empty backdrop
        // the source colour is used as it is. For blue at 0.5 over an opaque red the result is
        // half of each, as over() gives.
        const double mixed = (1 - ab) * cs[k] + ab * blendOf(mode, cb[k], cs[k]);
        cr[k] = ar > 0 ? (1 - as / ar) * cb[k] + (as / ar) * mixed : cb[k];
    }
    std::memcpy(l.c, cr, sizeof cr);
    l.a = ar;
    l.ag = agb + as - agb * as;
    // Lets a group's end tell a group that painted nothing at this pixel from one whose result
    // happens to look like its backdrop.
    l.touched = true;
}

struct Op {
    int kind;  // 0 fill, 1 begin group, 2 end group
    int x0, x1;
    Rgb colour;
    uint16_t alpha;
    int blend;
    uint32_t flags;
    float groupAlpha;
    // Set after the aggregate has been filled, for fills and group begins alike. Scenes without a
    // mask leave it off.
    bool masked = false;
};

}  // namespace

// Nested isolated and non-isolated groups with group opacity and blend modes
// over marks of every opacity and three blend modes, pixel by pixel.
TEST_F(EngineTest, RandomScenesMatchTheCompositingModel) {
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
        // A fixed congruential sequence, so that a scene number always means the same scene and a
        // failure can be repeated. The low bits of such a sequence have short periods, and the
        // shift drops eight of them.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    const int blends[3] = {BM_NORMAL, BM_MULTIPLY, BM_SCREEN};
    const uint32_t groupFlags[2] = {0, GR_ISOLATED};
    int failures = 0;
    for (int scene = 0; scene < 300 && failures < 5; ++scene) {
        std::vector<Op> ops;
        int depth = 0;
        const int n = 2 + int(next(9));
        for (int i = 0; i < n; ++i) {
            // Two in ten steps begin a group and one in ten ends one; the rest are fills. If the
            // depth does not allow a begin or an end, a step falls through to one of the later
            // kinds.
            const uint32_t what = next(10);
            if (what < 2 && depth < 4) {
                // Braced initialisers are evaluated from left to right, so the draws come in a
                // fixed order and the scenes do not depend on the compiler.
                Op o{1, 0, 0, {}, 0, blends[next(3)], groupFlags[next(2)], next(2) ? 1.0f : 0.5f};
                o.masked = next(3) == 0;
                ops.push_back(o);
                ++depth;
            } else if (what < 3 && depth > 0) {
                ops.push_back(Op{2, 0, 0, {}, 0, 0, 0, 1});
                --depth;
            } else {
                // x0 is at most 11 and the width at most 8, so no fill reaches beyond 19 and the
                // twenty columns compared below cover the scene.
                const int x0 = int(next(12)), x1 = x0 + 1 + int(next(8));
                // Five levels per channel: 0, 0x3ffe, 0x7ffe, 0xbffc and 0xfffc. The
                // multiplication binds before the mask, which clears the low bit and so keeps the
                // unpainted marker out.
                const Rgb c{int(next(5)) * 0x3fff & 0xfffe, int(next(5)) * 0x3fff & 0xfffe, int(next(5)) * 0x3fff & 0xfffe};
                // A third of the fills are opaque. The others have an alpha of 0.25, 0.5 or 0.75.
                const uint16_t a = next(3) == 0 ? 0x8000 : uint16_t(0x2000 * (1 + next(3)));
                Op o{0, x0, x1, c, a, blends[next(3)], 0, 1};
                o.masked = next(4) == 0;
                ops.push_back(o);
            }
        }
        while (depth-- > 0) ops.push_back(Op{2, 0, 0, {}, 0, 0, 0, 1});
        // The engine, every other scene with fragment maps from the first region.
        newPage();
        ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
        transAlphaStateInit(&st->alpha);
        // Odd scenes use the maps from the first region on, and even ones in practice not at all,
        // as 750 regions are far more than a scene makes.
        st->fragmapThreshold = scene % 2 ? 1 : 750;
        // A soft mask of two patches: half over 0..6, opaque over 6..12, nothing beyond.
        auto* mask = static_cast<SoftMaskRecord*>(memAllocZero(ctx(), sizeof(SoftMaskRecord)));
        ASSERT_NE(mask, nullptr);
        mask->opaquePath = VM_NULL;
        mask->id = 9;
        // The patches are put in front of each other, so counting down leaves the half patch first
        // on the list and the opaque one second.
        for (int k = 1; k >= 0; --k) {
            auto* patch = static_cast<SoftMaskPatch*>(memAllocZero(ctx(), sizeof(SoftMaskPatch)));
            patch->alpha = k ? 0x8000 : 0x4000;
            patch->shape = rect(ctx(), k * 6, 0, k * 6 + 6, 2);
            patch->next = mask->patches;
            mask->patches = patch;
        }
        mask->next = st->softMasks;
        st->softMasks = mask;
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        page = st->currentGroup;
        for (const Op& o : ops) {
            if (o.kind == 0 && o.masked) {
                // Through the mask: the paint at full opacity, the fill alpha folded in per patch.
                AlphaState a = st->alpha;
                a.fillAlpha = float(o.alpha) / 32768.0f;
                a.softMaskId = 9;
                transSetAlphaState(ctx(), st, &a);
                ASSERT_NE(st->currentSoftMask, nullptr);
                // A masked fill takes its colour and blend mode from the current paint at full
                // alpha, and its opacity from the state. Giving the alpha in both places would
                // apply it twice.
                std::memcpy(st->currentPaint, paint(o.colour, 0x8000, o.blend), transPaintNodeBytes(3));
                st->markFlags[0] = 1;
                ASSERT_EQ(transPaintFillThroughMask(ctx(), st, rect(ctx(), o.x0, 0, o.x1, 2), 0), 0);
                a.fillAlpha = 1.0f;
                a.softMaskId = 0;
                // The mask and the alpha are taken off again after the fill, so they do not reach
                // the next mark or group.
                transSetAlphaState(ctx(), st, &a);
            } else if (o.kind == 0) {
                fill(o.x0, 0, o.x1, 2, paint(o.colour, o.alpha, o.blend));
            } else if (o.kind == 1) {
                AlphaState a = st->alpha;
                a.fillAlpha = o.groupAlpha;
                a.blendMode = uint32_t(o.blend);
                a.softMaskId = o.masked ? 9 : 0;
                // Alpha, blend mode and mask are in force when the group begins, which makes them
                // the group's own. The begin resets them for the marks inside.
                transSetAlphaState(ctx(), st, &a);
                ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, o.flags), 0);
            } else {
                ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
            }
        }
        // The model, pixel by pixel.
        for (int x = 0; x < 20 && failures < 5; ++x) {
            std::vector<ModelLevel> stack(1);
            // This reference is used to fill in the page level only. Pushing a group may move the
            // vector's elements, so later code asks for the top of the stack again.
            ModelLevel& p = stack[0];
            // The page starts as opaque white with nothing painted on it.
            for (int k = 0; k < 3; ++k) p.c[k] = p.c0[k] = 1.0;
            p.a = p.a0 = 1;
            p.ag = 0;
            p.isolated = true;
            p.knockout = false;
            for (const Op& o : ops) {
                if (o.kind == 1) {
                    const ModelLevel& up = stack.back();
                    ModelLevel l{};
                    l.isolated = (o.flags & GR_ISOLATED) != 0;
                    l.knockout = (o.flags & GR_KNOCKOUT) != 0;
                    // Inside a knockout group a group starts on that group's initial backdrop.
                    for (int k = 0; k < 3; ++k) l.c[k] = l.c0[k] = l.isolated ? 0 : up.knockout ? up.c0[k] : up.c[k];
                    l.a = l.a0 = l.isolated ? 0 : up.knockout ? up.a0 : up.a;
                    // The mask as a function of the column: 0.5 up to 6, 1 up to 12 and nothing
                    // beyond, the same as the two patches built above.
                    l.opacity = o.groupAlpha * (!o.masked ? 1.0 : x < 6 ? 0.5 : x < 12 ? 1.0 : 0.0);
                    l.blend = o.blend;
                    stack.push_back(l);
                } else if (o.kind == 2) {
                    ModelLevel l = stack.back();
                    stack.pop_back();
                    // A group that painted nothing here, or that is masked away, must not reach
                    // its parent at all. Adding it at alpha 0 would still mark the parent as
                    // touched.
                    if (!l.touched || l.opacity == 0) continue;
                    double c[3];
                    // An isolated group has only its own paint in its alpha. In a non-isolated one
                    // the alpha includes the backdrop, so the group alpha is the right weight.
                    double a = l.isolated ? l.a : l.ag;
                    // Takes the backdrop's share out of a non-isolated group's colour, because the
                    // merge lays the group over that backdrop again. Blue at 0.5 on opaque red has
                    // the colour 0.5, 0, 0.5; the factor is 1 / 0.5 - 1 = 1, and adding the
                    // difference from red once gives 0, 0, 1, pure blue.
                    for (int k = 0; k < 3; ++k)
                        c[k] = (!l.isolated && l.ag > 0) ? l.c[k] + (l.c[k] - l.c0[k]) * (l.a0 / l.ag - l.a0) : l.c[k];
                    modelMark(stack.back(), c, a * l.opacity, l.blend);
                } else if (x >= o.x0 && x < o.x1) {
                    const double cs[3] = {o.colour[0] / 65534.0, o.colour[1] / 65534.0, o.colour[2] / 65534.0};
                    const double m = !o.masked ? 1.0 : x < 6 ? 0.5 : x < 12 ? 1.0 : 0.0;
                    if (m > 0) modelMark(stack.back(), cs, o.alpha / 32768.0 * m, o.blend);
                }
            }
            const Rgb want{int(std::lround(stack[0].c[0] * 65534)), int(std::lround(stack[0].c[1] * 65534)),
                           int(std::lround(stack[0].c[2] * 65534))};
            const Rgb got = colourAt(x, 1);
            bool same = true;
            // 200 of 65534 is about a third of a percent. Several nested groups each round their
            // words in the engine, so the closer limit of expectNear would be too narrow here.
            for (int k = 0; k < 3; ++k) same = same && std::abs(got[k] - want[k]) <= 200;
            if (!same) {
                ++failures;
                // The whole scene is written into the message, so that a failing one can be
                // rebuilt as a test of its own.
                std::string text;
                for (const Op& o : ops)
                    text += o.kind == 0 ? std::string(o.masked ? " masked" : "") + " fill " + std::to_string(o.x0) + ".." + std::to_string(o.x1) + " a" +
                                              std::to_string(o.alpha) + " b" + std::to_string(o.blend) + " c" +
                                              std::to_string(o.colour[0]) + "," + std::to_string(o.colour[1]) + "," +
                                              std::to_string(o.colour[2])
                            : o.kind == 1 ? " begin f" + std::to_string(o.flags) + " a" + std::to_string(o.groupAlpha) +
                                                " b" + std::to_string(o.blend) + (o.masked ? " masked" : "")
                                          : " end";
                ADD_FAILURE() << "scene " << scene << " pixel " << x << ": got " << got[0] << "," << got[1] << ","
                              << got[2] << " want " << want[0] << "," << want[1] << "," << want[2] << ";" << text;
            }
        }
    }
}

// Knockout groups, isolated or not, of marks of every opacity and blend mode.
TEST_F(EngineTest, RandomKnockoutScenesMatchTheCompositingModel) {
    // Another seed than the scenes above, with the same generator. Groups are limited to a depth
    // of 3 and soft masks are left out, so that differences found here point at the knockout rule.
    uint32_t seed = 777;
    auto next = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    const int blends[3] = {BM_NORMAL, BM_MULTIPLY, BM_SCREEN};
    // Each group in these scenes knocks out, isolated or not. The page itself does not.
    const uint32_t groupFlags[2] = {GR_KNOCKOUT, GR_KNOCKOUT | GR_ISOLATED};
    int failures = 0;
    for (int scene = 0; scene < 300 && failures < 5; ++scene) {
        std::vector<Op> ops;
        int depth = 0;
        const int n = 2 + int(next(9));
        for (int i = 0; i < n; ++i) {
            const uint32_t what = next(10);
            if (what < 2 && depth < 3) {
                Op o{1, 0, 0, {}, 0, blends[next(3)], groupFlags[next(2)], next(2) ? 1.0f : 0.5f};
                ops.push_back(o);
                ++depth;
            } else if (what < 3 && depth > 0) {
                ops.push_back(Op{2, 0, 0, {}, 0, 0, 0, 1});
                --depth;
            } else {
                const int x0 = int(next(12)), x1 = x0 + 1 + int(next(8));
                const Rgb c{int(next(5)) * 0x3fff & 0xfffe, int(next(5)) * 0x3fff & 0xfffe, int(next(5)) * 0x3fff & 0xfffe};
                const uint16_t a = next(3) == 0 ? 0x8000 : uint16_t(0x2000 * (1 + next(3)));
                ops.push_back(Op{0, x0, x1, c, a, blends[next(3)], 0, 1});
            }
        }
        while (depth-- > 0) ops.push_back(Op{2, 0, 0, {}, 0, 0, 0, 1});
        // The engine, every other scene with fragment maps from the first region.
        newPage();
        ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
        transAlphaStateInit(&st->alpha);
        st->fragmapThreshold = scene % 2 ? 1 : 750;
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        page = st->currentGroup;
        for (const Op& o : ops) {
            if (o.kind == 0) {
                fill(o.x0, 0, o.x1, 2, paint(o.colour, o.alpha, o.blend));
            } else if (o.kind == 1) {
                // Without a mask to look up, the two fields can be written into the state
                // directly.
                st->alpha.fillAlpha = o.groupAlpha;
                st->alpha.blendMode = uint32_t(o.blend);
                ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, o.flags), 0);
            } else {
                ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
            }
        }
        // The model, pixel by pixel.
        for (int x = 0; x < 20 && failures < 5; ++x) {
            std::vector<ModelLevel> stack(1);
            ModelLevel& p = stack[0];
            for (int k = 0; k < 3; ++k) p.c[k] = p.c0[k] = 1.0;
            p.a = p.a0 = 1;
            p.ag = 0;
            p.isolated = true;
            p.knockout = false;
            for (const Op& o : ops) {
                if (o.kind == 1) {
                    const ModelLevel& up = stack.back();
                    ModelLevel l{};
                    l.isolated = (o.flags & GR_ISOLATED) != 0;
                    l.knockout = (o.flags & GR_KNOCKOUT) != 0;
                    // Inside a knockout group a group starts on that group's initial backdrop.
                    for (int k = 0; k < 3; ++k) l.c[k] = l.c0[k] = l.isolated ? 0 : up.knockout ? up.c0[k] : up.c[k];
                    // When the group around it knocks out, the alpha too is that of the outer
                    // group's initial backdrop, to match the colours chosen in the line above.
                    l.a = l.a0 = l.isolated ? 0 : up.knockout ? up.a0 : up.a;
                    l.opacity = o.groupAlpha;
                    l.blend = o.blend;
                    stack.push_back(l);
                } else if (o.kind == 2) {
                    ModelLevel l = stack.back();
                    stack.pop_back();
                    // The opacity is 0.5 or 1 in these scenes, so only a group without paint at
                    // this pixel has to be skipped.
                    if (!l.touched) continue;
                    double c[3];
                    double a = l.isolated ? l.a : l.ag;
                    for (int k = 0; k < 3; ++k)
                        c[k] = (!l.isolated && l.ag > 0) ? l.c[k] + (l.c[k] - l.c0[k]) * (l.a0 / l.ag - l.a0) : l.c[k];
                    modelMark(stack.back(), c, a * l.opacity, l.blend);
                } else if (x >= o.x0 && x < o.x1) {
                    const double cs[3] = {o.colour[0] / 65534.0, o.colour[1] / 65534.0, o.colour[2] / 65534.0};
                    // Without a mask the fill's own alpha is used as it stands, at least 0.25, so
                    // a fill covering the pixel always counts.
                    modelMark(stack.back(), cs, o.alpha / 32768.0, o.blend);
                }
            }
            const Rgb want{int(std::lround(stack[0].c[0] * 65534)), int(std::lround(stack[0].c[1] * 65534)),
                           int(std::lround(stack[0].c[2] * 65534))};
            const Rgb got = colourAt(x, 1);
            bool same = true;
            for (int k = 0; k < 3; ++k) same = same && std::abs(got[k] - want[k]) <= 200;
            if (!same) {
                ++failures;
                std::string text;
                for (const Op& o : ops)
                    text += o.kind == 0 ? " fill " + std::to_string(o.x0) + ".." + std::to_string(o.x1) + " a" +
                                              std::to_string(o.alpha) + " b" + std::to_string(o.blend) + " c" +
                                              std::to_string(o.colour[0]) + "," + std::to_string(o.colour[1]) + "," +
                                              std::to_string(o.colour[2])
                            : o.kind == 1 ? " begin f" + std::to_string(o.flags) + " a" + std::to_string(o.groupAlpha) +
                                                " b" + std::to_string(o.blend)
                                          : " end";
                ADD_FAILURE() << "scene " << scene << " pixel " << x << ": got " << got[0] << "," << got[1] << ","
                              << got[2] << " want " << want[0] << "," << want[1] << "," << want[2] << ";" << text;
            }
        }
    }
}

TEST_F(EngineTest, AMaskOfGlyphsIsTheGlyphsShape) {
    Glyph4 glyph(0x0f);
    const GlyphPlacement at{4, 6, &glyph.g};
    ASSERT_EQ(transBeginGroup(ctx(), st, 3, -1, GR_SOFTMASK | GR_ISOLATED), 0);
    GlyphRunObject* run = transGlyphRunNew(ctx(), st, &at, 1, nullptr);
    ASSERT_NE(run, nullptr);
    ShapeObj* area = rect(ctx(), 0, 0, 20, 8);  // the clip the glyphs were shown under
    // The paint is opaque white, so its luminosity is 1 and the patch has to be opaque. The area
    // passed is the wide clip, and the mask must still be limited to the pixels of the glyphs.
    ASSERT_EQ(transAddShapeObject(ctx(), st, PK_GLYPHRUN, run, area, paint(kWhite)), 0);
    shapeReleaseRef(ctx(), area);
    ASSERT_EQ(transEndGroup(ctx(), st, 1, nullptr), 0);
    SoftMaskRecord* m = st->softMasks;
    ASSERT_NE(m, nullptr);
    // A single patch is expected to have the glyph's bounds: 4 to 8 across and 2 to 6 down, out of
    // a clip of 0 to 20 and 0 to 8.
    ASSERT_NE(m->patches, nullptr);
    const SoftMaskPatch* p = m->patches;
    EXPECT_EQ(p->alpha, 0x8000);
    EXPECT_EQ(p->shape->xmin, 4) << "white where the glyphs are, not over the whole clip";
    EXPECT_EQ(p->shape->xmax, 8);
    EXPECT_EQ(p->shape->ymin, 2);
    EXPECT_EQ(p->shape->ymax, 6);
}

TEST_F(EngineTest, TextKnockoutKeepsOnlyTheGlyphsOfItsRegions) {
    Glyph4 glyph(0x0f);
    const GlyphPlacement at{4, 6, &glyph.g};
    fill(0, 0, W, H, paint(kWhite));
    for (uint32_t outer : {uint32_t(GR_KNOCKOUT), 0u}) {
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, outer), 0);
        // Both flags together make the group the implicit one around text with knockout. Whether
        // its regions are cut down to the glyphs at its end depends on the group around it.
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_RESTOREALPHA | GR_KNOCKOUT), 0);
        TransGroup* text = st->currentGroup;
        GlyphRunObject* run = transGlyphRunNew(ctx(), st, &at, 1, nullptr);
        ShapeObj* area = rect(ctx(), 0, 0, 20, 8);  // shown under a wide clip
        ASSERT_EQ(transAddShapeObject(ctx(), st, PK_GLYPHRUN, run, area, paint(kBlue, 0x4000)), 0);
        shapeReleaseRef(ctx(), area);
        ASSERT_NE(text->regionHead, nullptr);
        ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
        TransGroup* g = st->currentGroup;
        // Starts with limits that any region replaces. If the group had no regions at all, x0
        // would stay at 1 << 30 and the comparisons below would fail.
        int32_t x0 = 1 << 30, x1 = -1;
        for (TransRegion* r = g->regionHead; r; r = r->next) {
            x0 = std::min(x0, r->shape->xmin);
            x1 = std::max(x1, r->shape->xmax);
        }
        if (outer & GR_KNOCKOUT) {
            // In a knockout group the regions that reach it knock out what lies under them.
            // Passing on the whole clip would clear pixels beside the glyphs as well.
            EXPECT_EQ(x0, 4) << "inside a knockout group only the glyphs' pixels go on";
            EXPECT_EQ(x1, 8);
        } else {
            EXPECT_EQ(x0, 0) << "elsewhere the region keeps its shape";
            EXPECT_EQ(x1, 20);
        }
        ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
    }
}

TEST_F(CompositorTest, AKnockoutMarkWithNoKnockoutBackdropCompositesIntoTheTop) {
    PaintNode* mark = paint(kBlue, 0x4000);
    // The flag asks for the group's initial backdrop, which exists only inside a group with a
    // knockout marker. There is none here, so the mark has to be laid over what is there: half
    // blue, half red.
    mark->flags |= PN_KNOCKOUT;
    Stack s{{mark, resolved(paint(kRed))}};
    TransRegion* r = region(s);
    Capture cap;
    ASSERT_EQ(transCompositeRegion(ctx(), st, r, captureRender, nullptr, &cap, 8), 0);
    ASSERT_EQ(cap.calls, 1);
    expectNear(cap.colour, over(kBlue, 0.5, kRed), "an ordinary mark over the top layer");
    release(r);
}

// --- Object intersections -------------------------------------------------------------------------

namespace {

// Walks the buckets of the cache. The table itself may not exist, before the first record and
// after a reset, and that counts as empty.
int32_t cachedIntersections(const TransState* st) {
    int32_t n = 0;
    for (int32_t b = 0; st->intersections && b < kIntersectionBuckets; ++b)
        for (const ObjectIntersection* r = st->intersections[b]; r; r = r->next) ++n;
    return n;
}

// Keeps each pass with the node it is clipped to, in order, while Capture would keep only the last
// colour. The first pass, for flat paint, has a null clip.
int renderAll(VmContext*, TransState*, TransRegion*, PaintNode* clip, CompositeLayer* top, CompositeContext*,
              void* user) {
    auto* c = static_cast<std::vector<std::pair<PaintNode*, Rgb>>*>(user);
    const uint16_t* w = pnColour(&top->node);
    c->push_back({clip, {w[0], w[1], w[2]}});
    return 0;
}

}  // namespace

TEST_F(EngineTest, OverlappingObjectsRecordTheirIntersectionOnceAndRenderItInAPassOfItsOwn) {
    // Two flat regions, then mask A over both and mask B over the right part of both.
    fill(0, 0, 15, 10, paint(kRed));
    fill(15, 0, 30, 10, paint(kWhite));
    MaskObject a{}, b{};
    // A covers 0 to 30 and B 10 to 40, so they share 10 to 30. The flat regions below meet at 15,
    // which cuts the shared part into two regions.
    a.shape = rect(ctx(), 0, 0, 30, 10);
    b.shape = rect(ctx(), 10, 0, 40, 10);
    ASSERT_EQ(transAddShapeObject(ctx(), st, PK_MASK, &a, a.shape, paint(kGreen, 0x4000)), 0);
    // An intersection needs two objects. The mask over the flat paints makes none.
    EXPECT_EQ(cachedIntersections(st), 0) << "one object meets nothing";
    ASSERT_EQ(transAddShapeObject(ctx(), st, PK_MASK, &b, b.shape, paint(kBlue, 0x4000)), 0);

    // Both regions under A and B hold an intersection paint of one record.
    ASSERT_EQ(cachedIntersections(st), 1);
    // The pixel at 12 lies over the red region and the one at 20 over the white, both under A and
    // B.
    TransRegion* left = regionAt(page, 12, 5);
    TransRegion* right = regionAt(page, 20, 5);
    ASSERT_NE(left, nullptr);
    ASSERT_NE(right, nullptr);
    ASSERT_NE(left, right);
    for (TransRegion* r : {left, right}) {
        ASSERT_EQ(r->paint->kind, PK_INTERSECTION);
        EXPECT_TRUE(r->flags & RG_OBJECTS);
        ASSERT_EQ(r->paint->below->kind, PK_MASK);
        EXPECT_EQ(r->paint->below->object, &b);
    }
    // Both regions point at the same record, because the overlap belongs to the pair of objects
    // and not to the region. Its shape is the whole shared part, across the border at 15.
    EXPECT_EQ(left->paint->object, right->paint->object);
    auto* rec = static_cast<ObjectIntersection*>(left->paint->object);
    EXPECT_EQ(rec->first, &a);
    EXPECT_EQ(rec->second, &b);
    ShapeObj* overlap = rect(ctx(), 10, 0, 30, 10);
    EXPECT_TRUE(shapeEqual(rec->shape, overlap));
    shapeReleaseRef(ctx(), overlap);
    // The intersection paint holds B composited over A's paint, which settled
    // over the red as it was added: opaque, half blue over a quarter green.
    EXPECT_TRUE(left->paint->below->below->flags & PN_RESOLVED);
    EXPECT_NEAR(left->paint->header[0], 0x8000, 2);
    // Green at 0.5 over red is 0.5, 0.5, 0. Blue at 0.5 over that is 0.25, 0.25, 0.5, which gives
    // the words 0x3fff, 0x3fff and 0x7fff.
    EXPECT_NEAR(pnColour(left->paint)[2], 0x7fff, 4);
    EXPECT_NEAR(pnColour(left->paint)[1], 0x3fff, 4);
    EXPECT_NEAR(pnColour(left->paint)[0], 0x3fff, 4);
    // Outside B (x < 10) and outside A (x >= 30) nothing overlaps.
    EXPECT_NE(regionAt(page, 5, 5)->paint->kind, PK_INTERSECTION);
    EXPECT_NE(regionAt(page, 35, 5)->paint->kind, PK_INTERSECTION);

    // Found again in the cache: the same record, no new bucket entry.
    int32_t bucket = 7;
    ObjectIntersection* again = nullptr;
    ASSERT_EQ(transIntersectObjects(ctx(), st, left->paint->below->below, PK_MASK, &b, &bucket, &again), 0);
    EXPECT_EQ(again, rec);
    // The variable was set to 7 before the call. It comes back as -1 for a record found in the
    // cache, where nothing new has to be entered in a bucket.
    EXPECT_EQ(bucket, -1);
    EXPECT_EQ(cachedIntersections(st), 1);
    // Objects that do not meet give no record.
    MaskObject far{};
    far.shape = rect(ctx(), 50, 0, 60, 10);
    ASSERT_EQ(transIntersectObjects(ctx(), st, left->paint->below->below, PK_MASK, &far, &bucket, &again), 0);
    EXPECT_EQ(again, nullptr);
    // A flat paint has no object shape.
    EXPECT_EQ(transIntersectObjects(ctx(), st, paint(kRed), PK_MASK, &b, &bucket, &again), E_limitcheck);

    // The region over red renders a pass per object and one for the overlap,
    // where both objects composite: B over A over red, clipped to the record.
    std::vector<std::pair<PaintNode*, Rgb>> passes;
    TransRegion* c = transRegionCopy(ctx(), st, left, nullptr);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(transCompositeRegion(ctx(), st, c, renderAll, nullptr, &passes, 8), 0);
    // At least a pass for the flat paint and A, one for B and one for their overlap. The overlap
    // has to come last, since it covers what the passes of the single objects left there.
    ASSERT_GE(passes.size(), 3u);
    EXPECT_EQ(passes.back().first, c->paint);
    EXPECT_EQ(passes.back().first->kind, PK_INTERSECTION);
    expectNear(passes.back().second, over(kBlue, 0.5, over(kGreen, 0.5, kRed)), "the overlap's pass");
    transRegionRelease(ctx(), st, c);

    // The reset empties the cache.
    newPage();
    EXPECT_EQ(cachedIntersections(st), 0);
    EXPECT_EQ(st->intersections, nullptr);
    // The mask objects are the test's own and the paints pointed at them, so their shapes are
    // released only after the page has gone.
    shapeReleaseRef(ctx(), a.shape);
    shapeReleaseRef(ctx(), b.shape);
    shapeReleaseRef(ctx(), far.shape);
}

TEST_F(EngineTest, AnOverlapAlreadyCoveredByAnotherIntersectionIsNotRecordedAgain) {
    // Two masks over the same square, then the first shown again.
    MaskObject a{}, b{};
    a.shape = rect(ctx(), 0, 0, 20, 10);
    b.shape = rect(ctx(), 0, 0, 20, 10);
    ASSERT_EQ(transAddShapeObject(ctx(), st, PK_MASK, &a, a.shape, paint(kGreen, 0x4000)), 0);
    ASSERT_EQ(transAddShapeObject(ctx(), st, PK_MASK, &b, b.shape, paint(kBlue, 0x4000)), 0);
    ASSERT_EQ(cachedIntersections(st), 1);
    TransRegion* r = regionAt(page, 5, 5);
    ASSERT_NE(r, nullptr);
    int kinds[8] = {};
    int depth = 0;
    // The walk is limited to 20 nodes, so a stack with a broken link would fail the counts instead
    // of running on. The kinds are clamped to the size of the table.
    for (PaintNode* p = r->paint; p && depth < 20; p = p->below, ++depth) kinds[std::min(p->kind, 7)]++;
    EXPECT_EQ(kinds[PK_INTERSECTION], 1);
    EXPECT_EQ(kinds[PK_MASK], 2);
    // Showing A again: it meets A (a pair of its own), B and their overlap.
    // The overlaps with A and with B lie wholly under the intersection paint
    // above them, so only the overlap with that intersection is pushed.
    ASSERT_EQ(transAddShapeObject(ctx(), st, PK_MASK, &a, a.shape, paint(kRed, 0x4000)), 0);
    int after = 0;
    depth = 0;
    for (PaintNode* p = r->paint; p && depth < 20; p = p->below, ++depth) after += p->kind == PK_INTERSECTION;
    // The new showing would overlap three things: A, B and the overlap of the two. The pair
    // already on the stack and one new overlap are what may remain.
    EXPECT_EQ(after, 2) << "one overlap of the new showing is pushed";
    // The records of overlaps that were not pushed have no paint that uses them, so they must not
    // stay in the cache.
    EXPECT_EQ(cachedIntersections(st), 2) << "records made for nothing leave the cache";
    shapeReleaseRef(ctx(), a.shape);
    shapeReleaseRef(ctx(), b.shape);
}

// --- Fill batches ---------------------------------------------------------------------------------

namespace {

// Notes the batch at the moment of each flush. The answer can be set to an error, to see what
// happens to a batch that cannot be painted.
struct Flushed {
    int calls = 0;
    std::vector<std::array<int32_t, 4>> boxes;  // the pending shape's box at each flush
    int answer = 0;
};
Flushed* g_flushed = nullptr;

int recordFlush(VmContext*, TransState* st) {
    g_flushed->calls++;
    // The pending shape is read while the batch is still there. An empty box stands for a flush
    // without one.
    const ShapeObj* p = st->fillBatch ? st->fillBatch->pending : nullptr;
    g_flushed->boxes.push_back(p ? std::array<int32_t, 4>{p->xmin, p->ymin, p->xmax, p->ymax}
                                 : std::array<int32_t, 4>{0, 0, 0, 0});
    return g_flushed->answer;
}

}  // namespace

TEST_F(EngineTest, FillsAreBatchedUnderTheirKeyAndFlushedWhenTheKeyOrAnOverlapEndsTheBatch) {
    struct Step {
        int32_t x0, x1, key;
        bool knockout;
        int flushes;                   // flushes so far
        std::array<int32_t, 4> batch;  // the pending shape's box after the step
        std::array<int32_t, 4> first;  // the box the batch began with
    };
    // The third fill, 5 to 25, overlaps the first two and fills the gap between them, giving 0 to
    // 30. The fourth begins at 25 and overlaps that by five pixels, now without text knockout, so
    // it ends the batch. The last overlaps nothing, and only its key differs.
    const Step steps[] = {
        {0, 10, 1, false, 0, {0, 0, 10, 4}, {0, 0, 10, 4}},     // a new batch
        {20, 30, 1, false, 0, {0, 0, 30, 4}, {0, 0, 10, 4}},    // disjoint: united
        {5, 25, 1, true, 0, {0, 0, 30, 4}, {0, 0, 10, 4}},      // overlapping under text knockout: united
        {25, 40, 1, false, 1, {25, 0, 40, 4}, {25, 0, 40, 4}},  // overlapping without it: flushed, a new batch
        {50, 60, 2, false, 2, {50, 0, 60, 4}, {50, 0, 60, 4}},  // another key: flushed
    };
    Flushed flushed;
    g_flushed = &flushed;
    st->flushFillBatch = recordFlush;
    for (const Step& s : steps) {
        // The knockout state is that of the moment a fill arrives. Overlapping translucent fills
        // can be united only when text knocks out, as the shared pixels would otherwise have to be
        // painted twice.
        st->alpha.textKnockout = s.knockout ? 1 : 0;
        ASSERT_EQ(transDeferFill(ctx(), st, rect(ctx(), s.x0, 0, s.x1, 4), s.key), 0);
        EXPECT_EQ(flushed.calls, s.flushes) << s.x0;
        ASSERT_NE(st->fillBatch, nullptr);
        EXPECT_EQ(st->markFlags[10], 1);
        EXPECT_EQ(st->fillBatch->key, s.key);
        const ShapeObj* p = st->fillBatch->pending;
        EXPECT_EQ((std::array<int32_t, 4>{p->xmin, p->ymin, p->xmax, p->ymax}), s.batch) << s.x0;
        const int32_t* b = st->fillBatch->box;
        // The box keeps the bounds of the first fill and does not grow with the batch, unlike the
        // pending shape.
        EXPECT_EQ((std::array<int32_t, 4>{b[0], b[1], b[2], b[3]}), s.first) << s.x0;
    }
    // Each flush saw the whole batch it ended.
    ASSERT_EQ(flushed.boxes.size(), 2u);
    EXPECT_EQ(flushed.boxes[0], (std::array<int32_t, 4>{0, 0, 30, 4}));
    EXPECT_EQ(flushed.boxes[1], (std::array<int32_t, 4>{25, 0, 40, 4}));

    // A failing flush is answered, and the batch it could not paint goes.
    flushed.answer = E_VMerror;
    EXPECT_EQ(transDeferFill(ctx(), st, rect(ctx(), 0, 0, 4, 4), 3), E_VMerror);
    // The batch is dropped after the error, and its flag with it, so the same paint is not tried
    // again with the next fill. The fill that caused the flush is gone as well.
    EXPECT_EQ(st->fillBatch, nullptr);
    EXPECT_EQ(st->markFlags[10], 0);
    // Without the device's procedure an open batch cannot be painted.
    ASSERT_EQ(transDeferFill(ctx(), st, rect(ctx(), 0, 0, 4, 4), 3), 0);
    st->flushFillBatch = nullptr;
    // The change of key calls for a flush and there is no procedure to do it. The error again
    // drops the old batch, which is why the next call, with the key 4, can open a new one.
    EXPECT_EQ(transDeferFill(ctx(), st, rect(ctx(), 0, 0, 4, 4), 4), E_configurationerror);
    // The reset drops what is pending.
    ASSERT_EQ(transDeferFill(ctx(), st, rect(ctx(), 0, 0, 4, 4), 4), 0);
    newPage();
    EXPECT_EQ(st->fillBatch, nullptr);
    EXPECT_EQ(st->markFlags[10], 0);
    g_flushed = nullptr;
}

TEST_F(EngineTest, EveryAllocationFailureOfIntersectionsAndBatchesAnswersVMerrorAndLeaksNothing) {
    MaskObject a{}, b{};
    a.shape = rect(ctx(), 0, 0, 30, 10);
    b.shape = rect(ctx(), 10, 0, 40, 10);
    Flushed flushed;
    g_flushed = &flushed;
    bool finished = false;
    for (int fail = 0; fail < 400 && !finished; ++fail) {
        newPage();
        ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        page = st->currentGroup;
        st->flushFillBatch = recordFlush;
        PaintNode* green = paint(kGreen, 0x4000);
        PaintNode* blue = paint(kBlue, 0x4000);
        gMemFailAfter = fail;
        int e = transAddShapeObject(ctx(), st, PK_MASK, &a, a.shape, green);
        if (!e) e = transAddShapeObject(ctx(), st, PK_MASK, &b, b.shape, blue);
        // Showing A a second time goes through the cache and through the dropping of records that
        // are not needed, so those roads are covered by the failures too.
        if (!e) e = transAddShapeObject(ctx(), st, PK_MASK, &a, a.shape, blue);
        // Fills over 0 to 10, 8 to 18 and 16 to 26 with the keys 0, 0 and 1. They overlap and the
        // key changes, so the loop passes through uniting or flushing as well as opening a batch.
        for (int k = 0; k < 3 && !e; ++k) {
            const VmValue s = shapeRect(ctx(), 8 * k, 0, 8 * k + 10, 4);
            e = vmIsCode(s) ? int(s) : transDeferFill(ctx(), st, shapeOf(s), k / 2);
        }
        finished = gMemFailAfter >= 0 && e == 0;
        gMemFailAfter = -1;
        EXPECT_TRUE(e == 0 || e == E_VMerror) << "step " << fail << " answered " << e;
    }
    EXPECT_TRUE(finished);
    newPage();
    g_flushed = nullptr;
    // Given back after the last page is gone, because the shapes were only lent to the engine.
    shapeReleaseRef(ctx(), a.shape);
    shapeReleaseRef(ctx(), b.shape);
}

// --- Object marks through a soft mask ---------------------------------------------------------------

TEST_F(EngineTest, ObjectMarksThroughPatchesAreAddedOncePerPatchLimitedToIt) {
    // A soft mask of a half and an opaque patch, made again for every page (the reset frees it).
    auto softMask = [&]() {
        auto* m = static_cast<SoftMaskRecord*>(memAllocZero(ctx(), sizeof(SoftMaskRecord)));
        ASSERT_NE(m, nullptr);
        m->opaquePath = VM_NULL;
        auto* half = static_cast<SoftMaskPatch*>(memAllocZero(ctx(), sizeof(SoftMaskPatch)));
        auto* full = static_cast<SoftMaskPatch*>(memAllocZero(ctx(), sizeof(SoftMaskPatch)));
        half->alpha = 0x4000;
        half->shape = rect(ctx(), 0, 0, 10, 10);
        full->alpha = 0x8000;
        full->shape = rect(ctx(), 10, 0, 20, 10);
        m->patches = half;
        half->next = full;
        m->id = 3;
        st->softMasks = m;
        // Set directly, without going through the alpha state: the functions under test take the
        // mask from this pointer.
        st->currentSoftMask = m;
    };
    st->markFlags[0] = 1;
    st->alpha.fillAlpha = 1.0f;

    // Every mark covers (5, 0)-(30, 10): over both patches and past the mask.
    MaskObject mask{};
    mask.shape = rect(ctx(), 5, 0, 30, 10);
    // A glyph as large as the other two marks, 25 x 10, with all its bits set, so that the three
    // kinds of object cover the same pixels and can share their expectations.
    struct {
        CachedGlyph g;
        uint8_t bits[25 * 10];
    } glyph{};
    glyph.g.kind = GLYPH_PLAIN;
    glyph.g.dataOffset = int32_t(offsetof(decltype(glyph), bits));
    glyph.g.width = 25;
    glyph.g.height = 10;
    glyph.g.dataSize = sizeof glyph.bits;
    std::memset(glyph.bits, 0xff, sizeof glyph.bits);
    // The bottom edge is at 10 and the glyph is 10 rows high, so it covers rows 0 to 9 from column
    // 5 on.
    const GlyphPlacement at{5, 10, &glyph.g};
    std::vector<uint8_t> samples(25 * 10 * 3, 0x80);
    RasterObject raster{};
    raster.bits = 8;
    raster.family = 3;
    raster.width = 25;
    raster.height = 10;
    raster.matrix[0] = raster.matrix[3] = 1;
    raster.matrix[4] = 5;
    raster.channelIndex = -1;
    raster.samples = samples.data();
    raster.shape = rect(ctx(), 5, 0, 30, 10);

    struct Case {
        const char* what;
        int32_t kind;
    } cases[] = {{"mask", PK_MASK}, {"glyphs", PK_GLYPHRUN}, {"raster", PK_RASTER}};
    for (const Case& c : cases) {
        newPage();
        ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        page = st->currentGroup;
        // The reset of the page freed the mask of the round before, so a new one has to be made
        // before anything is painted through it.
        softMask();
        fill(0, 0, W, H, paint(kWhite));
        std::memcpy(st->currentPaint, paint(kBlue), transPaintNodeBytes(3));
        void* object = nullptr;
        if (c.kind == PK_MASK) {
            object = &mask;
            ASSERT_EQ(transPaintMaskThroughMask(ctx(), st, &mask), 0);
        } else if (c.kind == PK_GLYPHRUN) {
            GlyphRunObject* run = transGlyphRunNew(ctx(), st, &at, 1, nullptr);
            ASSERT_NE(run, nullptr);
            object = run;
            ASSERT_EQ(transPaintGlyphsThroughMask(ctx(), st, run), 0);
        } else {
            object = &raster;
            // While the raster is added through a patch, its shape has to be limited to that
            // patch. The pointer is noted here to check that the image has its own shape back
            // afterwards.
            ShapeObj* whole = raster.shape;
            ASSERT_EQ(transPaintRasterThroughMask(ctx(), st, &raster), 0);
            EXPECT_EQ(raster.shape, whole) << "the image keeps its own shape";
        }
        // One object paint per patch, each region within its patch, at the patch's opacity.
        const struct {
            int x;
            uint16_t alpha;
            int32_t x0, x1;
        } inside[] = {{7, 0x4000, 5, 10}, {15, 0x8000, 10, 20}};
        for (const auto& in : inside) {
            TransRegion* r = regionAt(page, in.x, 5);
            ASSERT_NE(r, nullptr) << c.what;
            ASSERT_EQ(r->paint->kind, c.kind) << c.what << " at " << in.x;
            EXPECT_EQ(r->paint->object, object) << c.what;
            // A raster paint stays to be composited, so its alpha word is still that of the patch.
            // The others were settled over the white and have become opaque, and their opacity has
            // to be read from the colour.
            if (c.kind == PK_RASTER) {
                EXPECT_EQ(r->paint->header[0], in.alpha) << c.what << " at " << in.x;
            } else {
                // Settled over the white as it was added.
                expectNear(colourAt(in.x, 5), over(kBlue, in.alpha / 32768.0, kWhite), c.what);
            }
            // The mark runs from 5 to 30. Cut by the patches it gives 5 to 10 and 10 to 20, each
            // starting or ending where the patch does.
            EXPECT_EQ(r->shape->xmin, in.x0) << c.what;
            EXPECT_EQ(r->shape->xmax, in.x1) << c.what;
            int marks = 0, depth = 0;
            // A second paint of the same kind in the stack would mean that the mark was added over
            // the same patch twice, and it would then come out too dense.
            for (PaintNode* p = r->paint; p && depth < 20; p = p->below, ++depth) marks += p->kind == c.kind;
            EXPECT_EQ(marks, 1) << c.what << ": added once over each patch";
        }
        // Past the mask and outside the mark only the white fill.
        for (int x : {2, 25}) {
            // x = 2 is left of the mark, and x = 25 is inside it but beyond the mask. Both must
            // still show the white fill without an object on it.
            TransRegion* r = regionAt(page, x, 5);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->paint->kind, PK_FLAT) << c.what << " at " << x;
        }
    }
    // A mark that meets no patch adds nothing.
    newPage();
    ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
    ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
    page = st->currentGroup;
    softMask();
    std::memcpy(st->currentPaint, paint(kBlue), transPaintNodeBytes(3));
    MaskObject away{};
    away.shape = rect(ctx(), 40, 0, 50, 10);
    ASSERT_EQ(transPaintMaskThroughMask(ctx(), st, &away), 0);
    // The page has not even a fill here, so any region at all would have come from the mark.
    EXPECT_EQ(page->regionHead, nullptr);
    // A glyph-run object without glyphs is a fill of its plain shape.
    GlyphRunObject* plain = transGlyphRunNew(ctx(), st, nullptr, 0, away.shape);
    ASSERT_NE(plain, nullptr);
    // The run was given a shape at 40 to 50, away from the mask. Its area is replaced by one over
    // both patches, the old reference going first.
    shapeReleaseRef(ctx(), plain->area);
    plain->area = rect(ctx(), 0, 0, 20, 10);
    ASSERT_EQ(transPaintGlyphsThroughMask(ctx(), st, plain), 0);
    for (int x : {5, 15}) {
        TransRegion* r = regionAt(page, x, 5);
        ASSERT_NE(r, nullptr);
        // Without glyphs there is no object to keep, so the paint is a flat one and takes part in
        // the ordinary settling of fills.
        EXPECT_EQ(r->paint->kind, PK_FLAT);
    }
    expectNear(colourAt(5, 5), over(kBlue, 0.5, kWhite), "the plain shape over the half patch");
    expectNear(colourAt(15, 5), kBlue, "the plain shape over the opaque patch");
    shapeReleaseRef(ctx(), mask.shape);
    shapeReleaseRef(ctx(), away.shape);
    shapeReleaseRef(ctx(), raster.shape);
}

TEST_F(EngineTest, ShowingAnObjectAgainFindsItsPairInTheCacheAndKeepsIt) {
    MaskObject a{}, b{};
    a.shape = rect(ctx(), 0, 0, 20, 10);
    b.shape = rect(ctx(), 0, 0, 20, 10);
    ASSERT_EQ(transAddShapeObject(ctx(), st, PK_MASK, &a, a.shape, paint(kGreen, 0x4000)), 0);
    ASSERT_EQ(transAddShapeObject(ctx(), st, PK_MASK, &b, b.shape, paint(kBlue, 0x4000)), 0);
    TransRegion* r = regionAt(page, 5, 5);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->paint->kind, PK_INTERSECTION);
    auto* pair = static_cast<ObjectIntersection*>(r->paint->object);
    // B again: its pair with A is the cached record, already covered by the
    // intersection paint on the stack; it must stay in the cache for that paint.
    ASSERT_EQ(transAddShapeObject(ctx(), st, PK_MASK, &b, b.shape, paint(kRed, 0x4000)), 0);
    // Looks through the buckets for the very record and does not compare its contents, since a
    // record made anew for the same pair would leave the older paint pointing at freed memory.
    bool found = false;
    for (int32_t k = 0; k < kIntersectionBuckets && !found; ++k)
        for (const ObjectIntersection* q = st->intersections[k]; q; q = q->next) found = found || q == pair;
    EXPECT_TRUE(found) << "a record some paint uses stays cached";
    int intersections = 0, ofPair = 0, depth = 0;
    for (PaintNode* p = r->paint; p && depth < 20; p = p->below, ++depth) {
        intersections += p->kind == PK_INTERSECTION;
        ofPair += p->kind == PK_INTERSECTION && p->object == pair;
    }
    // Counted by the record's address. The pair must appear once, with the new showing above it
    // and not as a second paint of the same pair.
    EXPECT_EQ(ofPair, 1) << "the pair of A and B is on the stack once";
    EXPECT_EQ(intersections, 2) << "the first overlap, and the new showing over it";
    EXPECT_EQ(cachedIntersections(st), 2);
    shapeReleaseRef(ctx(), a.shape);
    shapeReleaseRef(ctx(), b.shape);
}

// --- Merging paints of every kind and the overlaps of wrapped groups ---------------------------

namespace {

// Counts the paints from a node down. The limit keeps a ring of links from hanging the test.
int32_t depthOf(const PaintNode* p) {
    int32_t n = 0;
    for (; p && n < 1000; p = p->below) ++n;
    return n;
}

int32_t countKind(const PaintNode* p, int32_t kind) {
    int32_t n = 0;
    for (int d = 0; p && d < 1000; p = p->below, ++d) n += p->kind == kind;
    return n;
}

}  // namespace

TEST_F(CompositorTest, CompositingAPaintIntoARegionByKind) {
    MaskObject a{}, b{};
    a.shape = rect(ctx(), 0, 0, 4, 4);
    b.shape = rect(ctx(), 0, 0, 4, 4);
    // A mask paint is not flagged opaque, even at full alpha, because it covers only the pixels of
    // its object and not the region.
    auto maskPaint = [&](MaskObject* m, Rgb c, uint16_t alpha) {
        PaintNode* p = paint(c, alpha);
        p->kind = PK_MASK;
        p->object = m;
        p->flags &= ~PN_OPAQUE;
        return p;
    };
    // The pair of A and B, made from a paint of A.
    int32_t bucket = -1;
    // The record comes straight from the engine, made from one paint of A and the object B. Its
    // order is thus fixed: A is the first member and B the second.
    ObjectIntersection* pair = nullptr;
    ASSERT_EQ(transIntersectObjects(ctx(), st, maskPaint(&a, kRed, 0x4000), PK_MASK, &b, &bucket, &pair), 0);
    ASSERT_NE(pair, nullptr);
    auto pairPaint = [&](Rgb c, uint16_t alpha) {
        PaintNode* p = maskPaint(&a, c, alpha);
        p->kind = PK_INTERSECTION;
        p->object = pair;
        return p;
    };
    // The possible outcomes: the paint takes the marker's place, nothing changes, the paint is
    // mixed into one of the same object, or it is pushed, either as its own kind or as an overlap
    // on one of its members.
    enum Want { kReplacesMarker, kUnchanged, kIntoSameObject, kPushedOwnKind, kPushedOnMember };
    struct Case {
        const char* what;
        std::vector<PaintNode*> stack;  // top first
        PaintNode* paint;
        Want want;
    };
    const Case cases[] = {
        {"a marker on top gives way", {marker(PN_GROUPEND, page), resolved(paint(kWhite))}, paint(kRed),
         kReplacesMarker},
        {"a marker adds nothing", {resolved(paint(kWhite))}, marker(PN_GROUPSTART, page), kUnchanged},
        {"a soft-mask reference adds nothing", {resolved(paint(kWhite))},
         [&] {
             PaintNode* p = marker(0, page);
             p->kind = PK_SOFTMASK;
             return p;
         }(),
         kUnchanged},
        {"a mask over its own paint", {maskPaint(&a, kBlue, 0x4000), resolved(paint(kWhite))},
         maskPaint(&a, kGreen, 0x4000), kIntoSameObject},
        {"a mask over another's", {maskPaint(&b, kBlue, 0x4000), resolved(paint(kWhite))},
         maskPaint(&a, kGreen, 0x4000), kPushedOwnKind},
        {"an overlap over its own paint", {pairPaint(kBlue, 0x4000), maskPaint(&a, kBlue, 0x4000), paint(kWhite)},
         pairPaint(kGreen, 0x4000), kIntoSameObject},
        {"an overlap over a member", {maskPaint(&a, kBlue, 0x4000), paint(kWhite)}, pairPaint(kGreen, 0x4000),
         kPushedOnMember},
    };
    for (const Case& c : cases) {
        Stack s{c.stack};
        TransRegion* r = region(s);
        // The top and the depth are noted before the call, since a paint that was merged and one
        // that was dropped both leave the depth as it was. The alpha tells these two apart.
        const PaintNode* oldTop = r->paint;
        const int32_t before = depthOf(r->paint);
        const uint16_t alphaBefore = r->paint->header[0];
        ASSERT_EQ(transCompositePaint(ctx(), st, page, page, r, c.paint, BM_NORMAL), 0) << c.what;
        switch (c.want) {
        case kReplacesMarker:
            // The depth does not change, as the marker goes and the paint comes. No marker may be
            // left in the stack.
            EXPECT_EQ(depthOf(r->paint), before) << c.what;
            EXPECT_EQ(r->paint->kind, PK_FLAT) << c.what;
            EXPECT_EQ(pnColour(r->paint)[0], 0xfffe) << c.what;
            EXPECT_EQ(countKind(r->paint, PK_GROUPMARK), 0) << c.what;
            break;
        case kUnchanged:
            EXPECT_EQ(r->paint, oldTop) << c.what;
            EXPECT_EQ(depthOf(r->paint), before) << c.what;
            break;
        case kIntoSameObject:
            // Green at 0.5 over blue at 0.5: alpha 0.75, no paint added.
            EXPECT_EQ(r->paint, oldTop) << c.what;
            EXPECT_EQ(depthOf(r->paint), before) << c.what;
            // Green and blue, each at 0.5, together have the alpha 0.5 + 0.5 * 0.5 = 0.75, which
            // is 0x6000.
            EXPECT_NEAR(r->paint->header[0], 0x6000, 2) << c.what;
            EXPECT_NE(r->paint->header[0], alphaBefore) << c.what;
            EXPECT_TRUE(r->paint->flags & PN_VISITED) << c.what;
            break;
        case kPushedOwnKind:
            ASSERT_GT(depthOf(r->paint), before) << c.what;
            // Both masks have to be in the stack afterwards. The depth may grow by more than one,
            // as their overlap can be added along with the new paint.
            EXPECT_EQ(countKind(r->paint, PK_MASK), 2) << c.what;
            EXPECT_TRUE(r->flags & RG_OBJECTS) << c.what;
            break;
        case kPushedOnMember:
            ASSERT_EQ(depthOf(r->paint), before + 1) << c.what;
            EXPECT_EQ(r->paint->kind, PK_INTERSECTION) << c.what;
            EXPECT_EQ(r->paint->object, pair) << c.what;
            EXPECT_TRUE(r->flags & RG_OBJECTS) << c.what;
            break;
        }
        release(r);
    }
    shapeReleaseRef(ctx(), a.shape);
    shapeReleaseRef(ctx(), b.shape);
}

// A group's settled flat paint over a settled backdrop merges straight into
// the backdrop's stack, except in immediate mode while the implicit
// text-knockout group is open and no soft-mask group is: then it is wrapped
// between group markers. The colour is the same either way.
TEST_F(EngineTest, ImmediateTextKnockoutWrapsWhatWouldMergeDirectly) {
    struct Case {
        uint32_t immediate;
        uint8_t textKnockout;
        uint32_t softMasks;
        bool wrapped;
    };
    // Each of the first two cases has one of the two conditions, the third has both, and the last
    // adds an open soft-mask group, which takes the wrapping away again.
    const Case cases[] = {{0, 1, 0, false}, {1, 0, 0, false}, {1, 1, 0, true}, {1, 1, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.immediate) + " " + std::to_string(c.textKnockout) + " " +
                     std::to_string(c.softMasks));
        newPage();
        ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        page = st->currentGroup;
        fill(0, 0, 20, 10, paint(kRed));
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, 0), 0);
        fill(0, 0, 20, 10, paint(kGreen, 0x4000));
        // Set between the last mark and the group's end, since the choice between merging and
        // wrapping is made there and the marks should be the same in all four cases.
        st->immediateMode = c.immediate;
        st->markFlags[11] = c.textKnockout;
        st->softMaskDepth = c.softMasks;
        ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
        // Put back before the colour is asked for, so that compositing runs under the same state
        // in each round.
        st->immediateMode = 0;
        st->markFlags[11] = 0;
        st->softMaskDepth = 0;
        TransRegion* r = regionAt(page, 5, 5);
        ASSERT_NE(r, nullptr);
        ASSERT_NE(r->paint, nullptr);
        // The top of the stack tells the two roads apart: a marker where the group was wrapped,
        // and a flat paint where it was merged into the red.
        EXPECT_EQ(r->paint->kind, c.wrapped ? PK_GROUPMARK : PK_FLAT);
        expectNear(colourAt(5, 5), over(kGreen, 0.5, kRed), "the group over the page");
    }
}

// A soft mask's content blends in the mask's own space: a gray mask begun on
// the RGB page group leaves the page group's space, channels and what the
// page already holds as they were (the page taking the mask's one channel
// would read its red as a gray).
TEST_F(EngineTest, AGrayMaskBegunOnTheRgbPageLeavesThePagesSpace) {
    ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
    fill(0, 0, 20, 10, paint(kRed));
    // The pointer is kept and compared, not only the component count, since another space with
    // three components would be wrong as well.
    BlendSpace* rgb = page->blendSpace;
    ASSERT_EQ(transBeginGroup(ctx(), st, 1, -1, GR_SOFTMASK | GR_ISOLATED), 0);
    EXPECT_EQ(st->currentGroup->processCount, 1) << "the mask blends in gray";
    EXPECT_EQ(page->blendSpace, rgb);
    EXPECT_EQ(page->processCount, 3);
    EXPECT_EQ(page->channelCount, 3);
    fill(0, 0, 20, 10, paint(kWhite));
    ASSERT_EQ(transEndGroup(ctx(), st, 1, nullptr), 0);
    // The mask was painted white over the same pixels. None of that may reach the page, whose red
    // has to come back unchanged.
    expectNear(colourAt(5, 5), kRed, "the page's red");
}

// A group's opacity reaches its merged paints once in every group-opacity
// mode: at once in the colour words (modes 1 and 2), or in mode 0 in the
// words when the group blends in its parent's space and as the pending
// opacity of the conversion when it does not; unpainted words stay so.
TEST_F(EngineTest, TheGroupOpacityModesScaleAMergedGroupOnce) {
    for (const uint8_t fixed : {uint8_t(0), uint8_t(1)})
        for (const uint32_t mode : {0u, 1u, 2u}) {
            // With the page's space fixed, a four-component group really blends in a space other
            // than its parent's, and its colours are converted when it is merged.
            const int32_t family = fixed ? 4 : -1;  // a CMYK group on the RGB page, or the page's own space
            SCOPED_TRACE(std::to_string(family) + " mode " + std::to_string(mode));
            newPage();
            st->pageSpaceFixed = fixed;
            st->groupOpacityMode = mode;
            ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
            ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
            page = st->currentGroup;
            fill(0, 0, 20, 10, paint(kRed));
            st->alpha.fillAlpha = 0.5f;
            ASSERT_EQ(transBeginGroup(ctx(), st, family, -1, GR_ISOLATED), 0);
            st->alpha.fillAlpha = 1.0f;
            if (fixed) {
                // Gray 0.5 as K (the blending words hold no ink high): RGB 0.5.
                PaintNode* k = static_cast<PaintNode*>(std::calloc(1, transPaintNodeBytes(4)));
                paints.push_back(k);
                k->kind = PK_FLAT;
                k->family = 4;
                k->highestChannel = 3;
                for (uint16_t& h : k->header) h = 0x8000;
                // High words mean no ink, so the first three are white and K at 0x7fff is half a
                // black. Converted to RGB this is the same gray the other case paints directly,
                // and both can share one expectation.
                for (int i = 0; i < 3; ++i) pnColour(k)[i] = 0xfffe;
                pnColour(k)[3] = 0x7fff;
                k->flags = PN_OPAQUE;
                ASSERT_EQ(transAddFillShape(ctx(), st, rect(ctx(), 0, 0, 20, 10), k), 0);
            } else {
                fill(0, 0, 20, 10, paint(Rgb{0x7fff, 0x7fff, 0x7fff}));
            }
            ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
            st->alpha.fillAlpha = 1.0f;
            // Gray 0.5 at 0.5 over red is 0.75, 0.25, 0.25. If the opacity were applied twice, the
            // red word would be 0.875, and if not at all, 0.5.
            expectNear(colourAt(5, 5), over(Rgb{0x7fff, 0x7fff, 0x7fff}, 0.5, kRed), "gray at half over red");
            st->groupOpacityMode = 0;
            st->pageSpaceFixed = 0;
        }
}

TEST_F(EngineTest, AGroupsSettledObjectPaintReachesThePageOnce) {
    // Red page; a group with green at 0.5 and a blue mask at 0.5 over its
    // left half, the mask's paint settled over the green. It holds the green
    // already: the page must not get the green twice in the mask.
    struct Case {
        uint32_t flags;
        float alpha;
    };
    const Case cases[] = {{GR_ISOLATED, 1.0f}, {0, 1.0f}, {GR_ISOLATED, 0.5f}, {0, 0.5f}};
    for (const Case& c : cases) {
        newPage();
        ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        page = st->currentGroup;
        fill(0, 0, 20, 10, paint(kRed));
        st->alpha.fillAlpha = c.alpha;
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, c.flags), 0);
        fill(0, 0, 20, 10, paint(kGreen, 0x4000));
        MaskObject m{};
        m.shape = rect(ctx(), 0, 0, 10, 10);
        ASSERT_EQ(transAddShapeObject(ctx(), st, PK_MASK, &m, m.shape, paint(kBlue, 0x4000)), 0);
        // Looked at before the group ends: the state the test is about, a mask settled over a flat
        // paint, has to be there first.
        TransRegion* inGroup = regionAt(st->currentGroup, 5, 5);
        ASSERT_NE(inGroup, nullptr);
        ASSERT_EQ(inGroup->paint->kind, PK_MASK);
        // Settled as it was added: the mark over the flat paint below.
        PaintNode* flat = inGroup->paint->below;
        ASSERT_NE(flat, nullptr);
        ASSERT_EQ(flat->kind, PK_FLAT);
        ASSERT_TRUE(flat->flags & PN_RESOLVED);
        ASSERT_TRUE(inGroup->paint->flags & PN_RESOLVED);
        ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
        TransRegion* r = regionAt(page, 5, 5);
        // The group's stack was kept apart between markers and not merged paint by paint, because
        // the settled mask already contains the flat paint under it.
        ASSERT_NE(r, nullptr);
        // Its stack waits between markers, the settled mark on top.
        EXPECT_EQ(r->paint->kind, PK_GROUPMARK) << c.flags;
        // The group's own colour in the mask: blue 0.5 over green 0.5.
        const double ga = 0.75 * c.alpha;
        Rgb inMask{};
        for (int k = 0; k < 3; ++k)
            inMask[k] = int(std::lround(kRed[k] * (1 - ga) + c.alpha * (kBlue[k] * 0.5 + kGreen[k] * 0.25)));
        expectNear(colourAt(5, 5), inMask, "in the mask");
        // Beside the mask the group is only green at 0.5, which has to come out as for an ordinary
        // group.
        expectNear(colourAt(15, 5), over(kGreen, 0.5 * c.alpha, kRed), "beside the mask");
        shapeReleaseRef(ctx(), m.shape);
    }
}

TEST_F(CompositorTest, AWrappedPaintMeetsTheBackdropsObjectsAndDropsTheOverlapsItCovers) {
    // Backdrop, top first: masks C and D, an unresolved overlap of E and D,
    // mask E, white. The group's mask X covers them all; Y meets nothing.
    MaskObject c{}, d{}, e{}, x{}, y{};
    for (MaskObject* m : {&c, &d, &e, &x}) m->shape = rect(ctx(), 0, 0, 4, 4);
    // Far away from the others, so that its shape meets none of theirs.
    y.shape = rect(ctx(), 40, 0, 50, 4);
    auto maskPaint = [&](MaskObject* m) {
        PaintNode* p = paint(kBlue, 0x4000);
        p->kind = PK_MASK;
        p->object = m;
        p->flags = 0;
        return p;
    };
    PaintNode* ofE = maskPaint(&e);
    int32_t bucket = -1;
    ObjectIntersection* ed = nullptr;
    ASSERT_EQ(transIntersectObjects(ctx(), st, ofE, PK_MASK, &d, &bucket, &ed), 0);
    ASSERT_NE(ed, nullptr);
    // A paint of the overlap of E and D with its flags cleared, so it counts as not yet
    // composited. It is this one that a later overlap above it makes superfluous.
    PaintNode* overlap = maskPaint(&e);
    overlap->kind = PK_INTERSECTION;
    overlap->object = ed;
    Stack bs{{maskPaint(&c), maskPaint(&d), overlap, ofE, resolved(paint(kWhite))}};
    TransRegion* b = region(bs);
    // The cache already holds the record of E and D, so the checks below count what each call adds
    // to it.
    const int32_t cachedBefore = cachedIntersections(st);

    Stack far{{maskPaint(&y)}};
    TransRegion* ry = region(far);
    // The object Y is tried first. The function looks for overlaps with each object of the
    // backdrop, finds none, and both stacks have to be left alone.
    ASSERT_EQ(transResolveObjectIntersections(ctx(), st, page, ry, b, ry->paint), 0);
    EXPECT_EQ(depthOf(ry->paint), 1) << "nothing overlaps";
    EXPECT_EQ(cachedIntersections(st), cachedBefore) << "records made for nothing leave the cache";
    EXPECT_EQ(depthOf(b->paint), 5);

    Stack rs{{maskPaint(&x)}};
    TransRegion* r = region(rs);
    ASSERT_EQ(transResolveObjectIntersections(ctx(), st, page, r, b, r->paint), 0);
    // One overlap each with E, the E-D overlap, D and C, pushed bottom up.
    ASSERT_EQ(depthOf(r->paint), 5);
    const void* firsts[4] = {};
    // The walk goes from the top down while the array is filled from its end, so that firsts[0] is
    // the overlap pushed first.
    int k = 3;
    for (PaintNode* p = r->paint; p && p->kind == PK_INTERSECTION && k >= 0; p = p->below, --k) {
        const auto* rec = static_cast<const ObjectIntersection*>(p->object);
        // The object of the group is the second member of each record, and what it meets in the
        // backdrop is the first. For the third of the backdrop's paints that is itself an overlap
        // record.
        EXPECT_EQ(rec->second, &x);
        firsts[k] = rec->first;
        // These paints wait between the group's markers and are composited only with the page, so
        // they must not be marked as finished.
        EXPECT_FALSE(p->flags & PN_RESOLVED);
    }
    EXPECT_EQ(firsts[0], &e);
    EXPECT_EQ(firsts[1], ed);
    EXPECT_EQ(firsts[2], &d);
    EXPECT_EQ(firsts[3], &c);
    EXPECT_TRUE(r->flags & RG_OBJECTS);
    // C's overlap covers the unresolved E-D overlap two below it: it leaves the backdrop.
    EXPECT_EQ(depthOf(b->paint), 4);
    EXPECT_EQ(countKind(b->paint, PK_INTERSECTION), 0);
    // X over E's paint in the overlap: blue 0.5 over blue 0.5.
    EXPECT_NEAR(r->paint->below->below->below->header[0], 0x6000, 2);
    // Four new records: with E, with the overlap of E and D, with D and with C. The one the
    // backdrop's dropped paint used was there before and is not counted.
    EXPECT_EQ(cachedIntersections(st), cachedBefore + 4);
    release(r);
    release(ry);
    release(b);
    for (MaskObject* m : {&c, &d, &e, &x, &y}) shapeReleaseRef(ctx(), m->shape);
}

TEST_F(EngineTest, AWrappedGroupsObjectsOverThePagesObjectsRenderTheirOverlap) {
    // A mask on the red page, then an isolated group whose mask over it waits
    // between markers: the overlap of the two is resolved as it is wrapped.
    // Many masks on the page keep the walks bounded and iterative.
    struct Case {
        int pageMasks;
    };
    for (const Case c : {Case{1}, Case{40}}) {
        newPage();
        ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        page = st->currentGroup;
        fill(0, 0, 20, 10, paint(kRed));
        // Sized at once and not grown later, since the engine keeps pointers to the mask objects
        // in its paints.
        std::vector<MaskObject> under(size_t(c.pageMasks));
        for (MaskObject& m : under) {
            m.shape = rect(ctx(), 0, 0, 20, 10);
            ASSERT_EQ(transAddShapeObject(ctx(), st, PK_MASK, &m, m.shape, paint(kGreen, 0x4000)), 0);
        }
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_ISOLATED), 0);
        MaskObject x{};
        x.shape = rect(ctx(), 0, 0, 10, 10);
        ASSERT_EQ(transAddShapeObject(ctx(), st, PK_MASK, &x, x.shape, paint(kBlue, 0x4000)), 0);
        TransRegion* inGroup = regionAt(st->currentGroup, 5, 5);
        ASSERT_NE(inGroup, nullptr);
        // The mask lies alone in an isolated group with nothing below it, so it cannot be settled
        // and has to wait. The test relies on this, and the assertion after the group's end
        // confirms it.
        const bool wrapped = !(inGroup->paint->flags & PN_RESOLVED);
        ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
        TransRegion* r = regionAt(page, 5, 5);
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(wrapped);
        {
            ASSERT_EQ(r->paint->kind, PK_GROUPMARK);
            // Inside the markers: the overlaps of X with the page's masks.
            int32_t ofX = 0;
            int d = 0;
            // From the paint under the end marker down to the start marker, with a limit on the
            // steps. Only overlaps whose second member is X belong to this group.
            for (PaintNode* p = r->paint->below; p && !(p->flags & PN_GROUPSTART) && d < 10000; p = p->below, ++d)
                if (p->kind == PK_INTERSECTION && static_cast<ObjectIntersection*>(p->object)->second == &x) ++ofX;
            EXPECT_GE(ofX, 1) << c.pageMasks;
            EXPECT_TRUE(r->flags & RG_OBJECTS);
        }
        // Each mask on the page covers half of what is under it with green, so the expected colour
        // is folded up one mask at a time, rounding at each step.
        Rgb back = kRed;
        for (int k = 0; k < c.pageMasks; ++k) back = over(kGreen, 0.5, back);
        expectNear(colourAt(5, 5), over(kBlue, 0.5, back), "X over the page's masks");
        expectNear(colourAt(15, 5), back, "beside X");
        // The regions go first, because their paints point at the mask objects; after that the
        // shapes can be released, and the vector may end.
        newPage();
        for (MaskObject& m : under) shapeReleaseRef(ctx(), m.shape);
        shapeReleaseRef(ctx(), x.shape);
    }
}

TEST_F(EngineTest, EveryAllocationFailureOfAWrappedGroupsOverlapsAnswersVMerrorAndLeaksNothing) {
    MaskObject a{}, x{};
    a.shape = rect(ctx(), 0, 0, 20, 10);
    x.shape = rect(ctx(), 0, 0, 10, 10);
    bool finished = false;
    for (int fail = 0; fail < 400 && !finished; ++fail) {
        newPage();
        ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        page = st->currentGroup;
        fill(0, 0, 20, 10, paint(kRed));
        ASSERT_EQ(transAddShapeObject(ctx(), st, PK_MASK, &a, a.shape, paint(kGreen, 0x4000)), 0);
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_ISOLATED), 0);
        ASSERT_EQ(transAddShapeObject(ctx(), st, PK_MASK, &x, x.shape, paint(kBlue, 0x4000)), 0);
        // Armed for the group's end alone. The page and the marks are built with memory to spare
        // in each round.
        gMemFailAfter = fail;
        const int e = transEndGroup(ctx(), st, 0, nullptr);
        finished = gMemFailAfter >= 0 && e == 0;
        gMemFailAfter = -1;
        EXPECT_TRUE(e == 0 || e == E_VMerror) << "step " << fail << " answered " << e;
        // Even a failed end has to take the group off the stack. If it stayed current, the next
        // end would be applied to a group that is half merged.
        EXPECT_EQ(st->currentGroup, page);
    }
    EXPECT_TRUE(finished);
    newPage();
    shapeReleaseRef(ctx(), a.shape);
    shapeReleaseRef(ctx(), x.shape);
}

// --- Tile lists ---------------------------------------------------------------------------------

TEST_F(EngineTest, TileListsKeepTheTilesThatCanShowAndTheirClip) {
    // The tile area is 0..64 x 0..32; a bitmap covers x .. x + w, y - h .. y.
    CachedGlyph g{};
    g.width = 4;
    g.height = 4;
    // The bitmap of inside covers 2 to 6 both ways. The one of edge covers columns 62 to 66 and
    // rows -2 to 2, so a corner of it shows. The one of right starts at 64, just beyond the tile,
    // and the one of above ends at row 0. The last has no bitmap.
    const GlyphPlacement inside{2, 6, &g}, edge{62, 2, &g}, right{64, 10, &g}, above{10, 0, &g}, none{5, 5, nullptr};
    int data = 0, extra = 0;
    struct Case {
        const char* what;
        std::vector<GlyphPlacement> tiles;
        void* data;
        std::array<int32_t, 4> shape;  // x0 y0 x1 y1, x0 > x1 for none
        int answer;
        std::vector<int32_t> keptX;
        std::array<int32_t, 4> box;  // of the record's shape; x0 > x1 for none
    };
    // An answer of 10 says that there was nothing to record. A list without tiles is still kept if
    // it comes with data, but a shape that lies outside the area rules the record out even then.
    const Case cases[] = {
        {"tiles in, at the edge, outside and null", {inside, right, edge, above, none}, nullptr, {1, 0, 0, 0}, 0,
         {2, 62}, {1, 0, 0, 0}},
        {"nothing shows, no data", {right, above, none}, nullptr, {1, 0, 0, 0}, 10, {}, {}},
        {"nothing shows, with data", {right}, &data, {1, 0, 0, 0}, 0, {}, {1, 0, 0, 0}},
        {"the shape clipped to the area", {inside}, nullptr, {-10, 20, 10, 50}, 0, {2}, {0, 20, 10, 32}},
        {"a shape outside the area", {inside}, &data, {70, 0, 80, 10}, 10, {}, {}},
    };
    for (const Case& c : cases) {
        // Set again for each case, since a record that is made takes the extra pointer over and
        // clears it in the state.
        st->pendingExtra = &extra;
        st->pendingExtraWord = 7;
        ShapeObj* s = c.shape[0] <= c.shape[2] ? rect(ctx(), c.shape[0], c.shape[1], c.shape[2], c.shape[3]) : nullptr;
        // The record that was newest before the call. A new one has to be in front of it and point
        // at it, and when nothing is recorded the head must not have moved.
        TileListRecord* before = st->tileLists;
        EXPECT_EQ(transPushTileList(ctx(), st, c.tiles.data(), int32_t(c.tiles.size()), c.data, s), c.answer)
            << c.what;
        // The shape is only lent to the call. A record that keeps it has a clipped shape or a
        // reference of its own.
        if (s) shapeReleaseRef(ctx(), s);
        if (c.answer == 10) {
            EXPECT_EQ(st->tileLists, before) << c.what;
            EXPECT_EQ(st->pendingExtra, &extra) << "the extra record stays with the state: " << c.what;
            continue;
        }
        TileListRecord* r = st->tileLists;
        ASSERT_NE(r, before) << c.what;
        EXPECT_EQ(r->next, before);
        EXPECT_EQ(r->data, c.data) << c.what;
        EXPECT_EQ(r->extra, &extra) << c.what;
        EXPECT_EQ(r->extraWord, 7);
        EXPECT_EQ(st->pendingExtra, nullptr);
        ASSERT_EQ(r->count, int32_t(c.keptX.size())) << c.what;
        for (int32_t k = 0; k < r->count; ++k) {
            EXPECT_EQ(r->entries[k].x, c.keptX[size_t(k)]) << c.what;
            EXPECT_EQ(r->entries[k].glyph, &g);
        }
        if (c.box[0] > c.box[2]) {
            EXPECT_EQ(r->shape, nullptr) << c.what;
        } else {
            ASSERT_NE(r->shape, nullptr) << c.what;
            const std::array<int32_t, 4> box{r->shape->xmin, r->shape->ymin, r->shape->xmax, r->shape->ymax};
            EXPECT_EQ(box, c.box) << c.what;
        }
    }
    // A negative count and a missing list with a positive count are both refused before the
    // entries are read.
    EXPECT_EQ(transPushTileList(ctx(), st, &inside, -1, nullptr, nullptr), E_rangecheck);
    EXPECT_EQ(transPushTileList(ctx(), st, nullptr, 3, nullptr, nullptr), E_rangecheck);
    // Every allocation failure leaves the list and the extra record as they were.
    bool finished = false;
    for (int fail = 0; fail < 20 && !finished; ++fail) {
        TileListRecord* before = st->tileLists;
        st->pendingExtra = &extra;
        ShapeObj* s = rect(ctx(), 0, 0, 8, 8);
        gMemFailAfter = fail;
        const int e = transPushTileList(ctx(), st, &inside, 1, nullptr, s);
        finished = gMemFailAfter >= 0 && e == 0;
        gMemFailAfter = -1;
        shapeReleaseRef(ctx(), s);
        EXPECT_TRUE(e == 0 || e == E_VMerror) << fail;
        if (e) {
            // A record is linked in only when it is complete. After an error the list must not
            // contain a half-made one, and the extra pointer must not be lost.
            EXPECT_EQ(st->tileLists, before);
            EXPECT_EQ(st->pendingExtra, &extra);
        }
    }
    EXPECT_TRUE(finished);
    // The reset frees them all.
    newPage();
    EXPECT_EQ(st->tileLists, nullptr);
}

// --- Storing layers into group rasters -----------------------------------------------------------

TEST_F(EngineTest, ALayerIsStoredIntoTheGroupRasterPixelByPixelOverItsShape) {
    // A 4 x 2 composite image whose pixel (c, r) has colour word 0x100 r + c.
    GroupRaster* gr = transGroupRasterAcquire(ctx(), st);
    ASSERT_NE(gr, nullptr);
    // Taken from the raster and not written as 7, so the addresses below stay right if the raster
    // has more channels.
    const int32_t wpp = gr->wordsPerPixel;
    auto at = [&](int32_t x, int32_t y) {
        return static_cast<const uint16_t*>(gr->raster->samples) + (size_t(y) * W + size_t(x)) * size_t(wpp);
    };
    struct Case {
        const char* what;
        std::array<float, 6> matrix;
        int form;                      // 0 shared header, 1 per-pixel headers, 2 uniform
        std::array<int32_t, 4> shape;  // device box stored over
        // Pixels that should be written and pixels just beside them, which must still be zero. The
        // second kind finds an image that is stored one pixel too far.
        std::vector<std::array<int32_t, 3>> want;  // x, y, colour word 0 (-1: untouched)
    };
    // In the quarter turn a device x is 30 minus the image row, and a device y is the image
    // column. Image pixel (0, 0) therefore lands at (29, 0), row 1 at x = 28, and column 3 at y =
    // 3. Mirrored in x, column 0 lands at 19 and column 3 at 16.
    const Case cases[] = {
        {"identity at (10, 4)", {1, 0, 0, 1, 10, 4}, 0, {0, 0, W, H},
         {{10, 4, 0x000}, {13, 4, 0x003}, {11, 5, 0x101}, {14, 4, -1}, {10, 6, -1}, {9, 4, -1}}},
        {"twice the size", {2, 0, 0, 2, 0, 0}, 1, {0, 0, W, H},
         {{0, 0, 0x000}, {1, 1, 0x000}, {2, 0, 0x001}, {7, 3, 0x103}, {8, 0, -1}, {0, 4, -1}}},
        {"mirrored in x", {-1, 0, 0, 1, 20, 0}, 0, {0, 0, W, H}, {{19, 0, 0x000}, {16, 1, 0x103}, {20, 0, -1}}},
        {"a quarter turn", {0, 1, -1, 0, 30, 0}, 0, {0, 0, W, H},
         {{29, 0, 0x000}, {28, 0, 0x100}, {29, 3, 0x003}, {28, 3, 0x103}, {27, 0, -1}}},
        {"only over the shape", {1, 0, 0, 1, 40, 0}, 0, {41, 0, 43, 1},
         {{40, 0, -1}, {41, 0, 0x001}, {42, 0, 0x002}, {43, 0, -1}, {41, 1, -1}}},
        {"a uniform layer", {1, 0, 0, 1, 50, 0}, 2, {0, 0, W, H}, {{50, 0, 0x777}, {53, 1, 0x777}, {54, 0, -1}}},
    };
    for (const Case& c : cases) {
        // The whole raster is cleared for each case, so that a pixel written by an earlier one
        // cannot pass for this one's.
        std::memset(const_cast<void*>(gr->raster->samples), 0, gr->capacity);
        CompositeContext cc{};
        cc.pixelCount = 8;
        cc.componentCount = cc.processCount = cc.maxComponents = 3;
        cc.image.width = 4;
        cc.image.height = 2;
        for (int k = 0; k < 6; ++k) cc.image.matrix[k] = c.matrix[size_t(k)];
        CompositeLayer* l = transLayerNew(ctx(), &cc, page, c.form == 2, c.form == 1);
        ASSERT_NE(l, nullptr) << c.what;
        cc.layers = l;
        // For a layer without per-pixel headers these are the alpha and shape of each pixel. The
        // store has to copy them into the header words of the raster.
        l->node.header[0] = l->node.header[1] = 0x8000;
        if (c.form == 2) {
            pnColour(&l->node)[0] = 0x777;
        } else {
            const int32_t stride = c.form == 1 ? 7 : 3;
            for (int32_t p = 0; p < 8; ++p) {
                uint16_t* px = layerPixels(l) + p * stride;
                if (c.form == 1) {
                    px[0] = px[1] = 0x8000;
                    px += 4;
                }
                // The word holds the row in its high byte and the column in its low byte, so a
                // wrong value read back shows at once which image pixel was taken instead.
                px[0] = uint16_t(0x100 * (p / 4) + p % 4);
            }
        }
        ShapeObj* s = rect(ctx(), c.shape[0], c.shape[1], c.shape[2], c.shape[3]);
        ASSERT_EQ(transRasterStoreLayer(ctx(), s, &cc.image, l, 3, gr), 0) << c.what;
        shapeReleaseRef(ctx(), s);
        for (const auto& w : c.want) {
            const uint16_t* p = at(w[0], w[1]);
            if (w[2] < 0) {
                EXPECT_EQ(p[0], 0) << c.what << " at " << w[0] << "," << w[1] << " is untouched";
            } else {
                EXPECT_EQ(p[0], 0x8000) << c.what << " at " << w[0] << "," << w[1];
                EXPECT_EQ(p[4], w[2]) << c.what << " at " << w[0] << "," << w[1];
            }
        }
        // The layer was linked into the context above, so this frees it along with the rest. The
        // raster is not part of the context and stays for the next case.
        transCompositeContextFree(ctx(), &cc);
    }
    // A singular matrix stores nothing.
    CompositeContext cc{};
    cc.pixelCount = 1;
    cc.componentCount = cc.processCount = cc.maxComponents = 3;
    cc.image.width = cc.image.height = 1;
    // Only the first entry is set, so the determinant is zero and there is no way back from the
    // device to the image. The store has to answer with an error and not divide by it.
    cc.image.matrix[0] = 1;
    CompositeLayer* l = transLayerNew(ctx(), &cc, page, 1, 0);
    ASSERT_NE(l, nullptr);
    cc.layers = l;
    ShapeObj* s = rect(ctx(), 0, 0, 4, 4);
    EXPECT_EQ(transRasterStoreLayer(ctx(), s, &cc.image, l, 3, gr), E_undefinedresult);
    shapeReleaseRef(ctx(), s);
    transCompositeContextFree(ctx(), &cc);
    // The raster goes back to the free ones and the page forgets it, so that the fixture's end
    // does not meet a raster nobody accumulated in.
    transGroupRasterDropShapes(ctx(), gr);
    page->groupRaster = nullptr;
}

TEST_F(EngineTest, MergingAGroupRegionPutsItsObjectPaintsAboveTheBackdropInTheirOrder) {
    // The group's region: mask M at 0.5 over green at 0.5; merged straight
    // onto the red page region under it.
    fill(0, 0, 20, 10, paint(kRed));
    TransRegion* b = regionAt(page, 5, 5);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_ISOLATED), 0);
    TransGroup* g = st->currentGroup;
    fill(0, 0, 20, 10, paint(kGreen, 0x4000));
    MaskObject m{}, n{};
    m.shape = rect(ctx(), 0, 0, 10, 10);
    n.shape = rect(ctx(), 0, 0, 10, 10);
    ASSERT_EQ(transAddShapeObject(ctx(), st, PK_MASK, &m, m.shape, paint(kBlue, 0x4000)), 0);
    ASSERT_EQ(transAddShapeObject(ctx(), st, PK_MASK, &n, n.shape, paint(kRed, 0x4000)), 0);
    TransRegion* r = regionAt(g, 5, 5);
    ASSERT_NE(r, nullptr);
    // Top first: the overlap of M and N, N, M, green.
    ASSERT_EQ(depthOf(r->paint), 4);
    // The two masks have the same shape, so the region holds both and, on top, their overlap. This
    // is the stack whose order has to survive the merge.
    ASSERT_EQ(r->paint->kind, PK_INTERSECTION);
    // The link is set by hand, because the test calls the merge itself and skips the backdrop
    // search that a group's end does first.
    r->backdrop = b;
    ASSERT_EQ(transMergeRegionIntoBackdrop(ctx(), st, g, r), 0);
    // The backdrop: the group's object paints over red with green merged in.
    std::vector<const void*> objects;
    const PaintNode* p = b->paint;
    // Collects the objects from the top down to the first flat paint, which is where the page's
    // own colour begins.
    for (int d = 0; p && p->kind != PK_FLAT && d < 20; p = p->below, ++d) objects.push_back(p->object);
    ASSERT_NE(p, nullptr);
    // The flat paint must be the last of the stack. A second one below it would be the old red,
    // with the green added as a paint of its own.
    EXPECT_EQ(depthOf(p), 1) << "the green went into the red, not on top of it";
    expectNear({pnColour(p)[0], pnColour(p)[1], pnColour(p)[2]}, over(kGreen, 0.5, kRed), "the merged flat");
    ASSERT_GE(objects.size(), 3u);
    // N's and M's paints keep their order, the overlap of the two above them.
    const auto at = [&](const void* o) { return std::find(objects.begin(), objects.end(), o) - objects.begin(); };
    EXPECT_LT(at(&n), at(&m));
    EXPECT_EQ(objects.back(), &m) << "M lies lowest, right over the flat";
    EXPECT_EQ(countKind(b->paint, PK_GROUPMARK), 0);
    // The merge marks paints it has already dealt with. A mark left behind would make the next
    // merge into this region skip that paint.
    for (const PaintNode* q = b->paint; q; q = q->below) EXPECT_FALSE(q->flags & PN_VISITED);
    // The group's regions go as usual.
    r->backdrop = nullptr;
    // The region is still on the group's list. The link to its backdrop was cleared first, so that
    // the end goes through its ordinary search instead of relying on the link set above.
    ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
    newPage();
    shapeReleaseRef(ctx(), m.shape);
    shapeReleaseRef(ctx(), n.shape);
}
