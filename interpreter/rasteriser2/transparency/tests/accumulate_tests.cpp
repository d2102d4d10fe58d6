// The compositor accumulating into group rasters: the raster read back as the
// backdrop (from the enclosing groups where the group stored nothing yet),
// each pass stored over the region (within an object's shape) instead of
// rendered, and the composite placed on the raster's pixels.
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "graphics.h"
#include "transtest.h"

using transtest::TransTest;

namespace {

using Rgb = std::array<int, 3>;
constexpr int W = 32, H = 16;
// Full colour is 0xfffe whereas full alpha is 0x8000, so the two kinds of word need different
// scales when expected values are worked out.
const Rgb kWhite{0xfffe, 0xfffe, 0xfffe}, kRed{0xfffe, 0, 0}, kBlue{0, 0, 0xfffe}, kGreen{0, 0xfffe, 0};

// Tests release the mask shapes they make with this; a region's shape is handed to
// transRegionSetShape and not released by the test.
ShapeObj* rect(VmContext* ctx, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    return shapeOf(shapeRect(ctx, x0, y0, x1, y1));
}

// An unpremultiplied source at alpha a over a backdrop of alpha ab, premultiplied result.
struct Pm {
    // Alpha runs from 0 to 1 here, while the colours keep the 0 to 0xfffe scale and are already
    // multiplied by alpha.
    double a;
    std::array<double, 3> c;
};
// Red at 0.5 over opaque white gives alpha 0.5 + 1 * 0.5 = 1, red 32767 + 32767 = 65534, and green
// and blue 32767 each.
Pm over(Rgb src, double a, Pm back) {
    Pm r{a + back.a * (1 - a), {}};
    for (int k = 0; k < 3; ++k) r.c[size_t(k)] = src[size_t(k)] * a + back.c[size_t(k)] * (1 - a);
    return r;
}
const Pm kNothing{0, {0, 0, 0}};

// Both callbacks share one pair of ints through user: renders are counted at index 0, repaints at
// index 1. Whatever is passed as user must therefore hold two ints.
int countRender(VmContext*, TransState*, TransRegion*, PaintNode*, CompositeLayer*, CompositeContext*, void* user) {
    ++static_cast<int*>(user)[0];
    return 0;
}
int countRepaint(VmContext*, TransState*, TransRegion*, PaintNode*, void* user) {
    ++static_cast<int*>(user)[1];
    return 0;
}

}  // namespace

// Each test starts inside an isolated page group with raster mode on. Nodes from paint belong to
// the fixture, regions hold copies of them, and composite consumes the region it is given. Tests
// detach a group's raster when they are done with it.
class AccumulateTest : public TransTest {
protected:
    void SetUp() override {
        TransTest::SetUp();
        // The tile must exist before the page group is begun; the assertion ends the set-up if
        // making it failed.
        ASSERT_NO_FATAL_FAILURE(setUpRgbTile(W, H));
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        page = st->currentGroup;
        ASSERT_NE(page, nullptr);
        st->rasterMode = 1;
    }
    // Regions hold copies, so these originals can wait until the end of the test to be freed.
    void TearDown() override {
        for (PaintNode* p : paints) std::free(p);
        TransTest::TearDown();
    }
    // The node is allocated by transPaintNodeBytes for three colour words, which pnColour reaches,
    // rather than by the size of PaintNode. Tests that need a mask or a raster change kind and
    // object afterwards.
    PaintNode* paint(Rgb rgb, uint16_t alpha = 0x8000) {
        auto* p = static_cast<PaintNode*>(std::calloc(1, transPaintNodeBytes(3)));
        paints.push_back(p);
        p->kind = PK_FLAT;
        p->family = 3;
        p->highestChannel = 2;
        for (uint16_t& h : p->header) h = 0x8000;
        p->header[0] = p->header[2] = alpha;
        // The colour is stored premultiplied: 0xfffe at alpha 0x4000 becomes 0x7fff, and at 0x8000
        // it stays 0xfffe. The product is below 2^32, so the unsigned arithmetic does not
        // overflow.
        for (int k = 0; k < 3; ++k) pnColour(p)[k] = uint16_t((uint32_t(rgb[size_t(k)]) * alpha) >> 15);
        // Only full alpha earns the flag; a half-transparent mark must let the nodes below it and
        // the backdrop show through.
        if (alpha == 0x8000) p->flags = PN_OPAQUE;
        return p;
    }
    // A region of the current group over a box, its stack top first (copies).
    TransRegion* region(std::array<int32_t, 4> box, std::vector<PaintNode*> nodes) {
        auto* r = static_cast<TransRegion*>(memAllocZero(ctx(), sizeof(TransRegion)));
        transRegionSetShape(r, rect(ctx(), box[0], box[1], box[2], box[3]));
        r->group = st->currentGroup;
        PaintNode* above = nullptr;
        for (PaintNode* n : nodes) {
            // Copying lets one node serve in several regions, as img does in the placement test,
            // without its links being overwritten.
            PaintNode* c = transPaintNodeCopy(ctx(), st, n);
            // The list is linked both ways from the top. For {red, white}, r->paint is red, red's
            // below is white and white's above is red; the last node keeps a null below.
            c->above = above;
            c->below = nullptr;
            if (above)
                above->below = c;
            else
                r->paint = c;
            above = c;
        }
        return r;
    }
    // Composites the region and releases it: (renders, repaints).
    std::array<int, 2> composite(TransRegion* r) {
        // The check does not stop the function, so the region is released even when compositing
        // fails.
        std::array<int, 2> calls{0, 0};
        EXPECT_EQ(transCompositeRegion(ctx(), st, r, countRender, countRepaint, calls.data(), 8), 0);
        transRegionRelease(ctx(), st, r);
        return calls;
    }
    // Device coordinates are taken relative to the raster's origin, then rows of width pixels are
    // stepped over, each pixel being wordsPerPixel words. The group must already have a raster,
    // and (x, y) must lie within it.
    static const uint16_t* pixel(const TransGroup* g, int32_t x, int32_t y) {
        const auto* gr = static_cast<const GroupRaster*>(g->groupRaster);
        return static_cast<const uint16_t*>(gr->raster->samples) +
               (size_t(y - gr->y0) * size_t(gr->raster->width) + size_t(x - gr->x0)) * size_t(gr->wordsPerPixel);
    }
    static void expectPixel(const TransGroup* g, int32_t x, int32_t y, Pm want, const char* what) {
        const uint16_t* p = pixel(g, x, y);
        // The alpha is rescaled to 0x8000 and the colours start at word 4. The tolerance of 8
        // takes up the rounding of repeated integer blends; of the four leading words only the
        // first is compared.
        EXPECT_NEAR(p[0], want.a * 0x8000, 8) << what << " alpha at " << x << "," << y;
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(p[4 + k], want.c[size_t(k)], 8) << what << " channel " << k << " at " << x << "," << y;
    }
    // The shapes are dropped while the pointer is still at hand, and only then is the group's link
    // cleared. The raster itself is not freed here. A group that never took a raster is left as it
    // is.
    void detach(TransGroup* g) {
        auto* gr = static_cast<GroupRaster*>(g->groupRaster);
        if (!gr) return;
        transGroupRasterDropShapes(ctx(), gr);
        g->groupRaster = nullptr;
    }
    TransGroup* page = nullptr;
    std::vector<PaintNode*> paints;
};

TEST_F(AccumulateTest, RegionsAreStoredIntoThePageRasterOverTheirShapeAndReadBackUnderTheNext) {
    // A half red over white, then a half blue over its right half and beyond.
    std::array<int, 2> calls = composite(region({0, 0, 4, 4}, {paint(kRed, 0x4000), paint(kWhite)}));
    EXPECT_EQ(calls[0], 0) << "nothing is rendered";
    EXPECT_EQ(calls[1], 0) << "nothing is repainted";
    ASSERT_NE(page->groupRaster, nullptr) << "the page group took a raster";
    // Pink is alpha 1 with red 65534 and green and blue 32767.
    const Pm pink = over(kRed, 0.5, over(kWhite, 1, kNothing));
    expectPixel(page, 1, 1, pink, "the first region");
    expectPixel(page, 5, 1, kNothing, "outside it");
    auto* gr = static_cast<GroupRaster*>(page->groupRaster);
    EXPECT_TRUE(gr->flags & GRR_USED);
    ASSERT_NE(gr->coverage, nullptr);
    ASSERT_NE(gr->coverage2, nullptr);

    // This stack has no opaque bottom, so its result depends on the backdrop read back from the
    // raster.
    calls = composite(region({2, 0, 6, 4}, {paint(kBlue, 0x4000)}));
    EXPECT_EQ(calls[0], 0);
    expectPixel(page, 1, 1, pink, "left of the second region, kept");
    // Half blue over pink gives red 32767, green 16383.5 and blue 32767 + 16383.5 = 49150.5. A
    // lost backdrop would leave red and green at 0.
    expectPixel(page, 3, 1, over(kBlue, 0.5, pink), "the overlap, over what was read back");
    expectPixel(page, 5, 1, over(kBlue, 0.5, kNothing), "beyond the first, over nothing");
    expectPixel(page, 7, 1, kNothing, "beyond both");
    // The coverage is the union of both regions.
    for (ShapeObj* c : {gr->coverage, gr->coverage2}) {
        // The second region starts at x = 2, so a minimum of 0 shows that the first is still
        // covered. A maximum of at least 5 lies past the first region's edge at 4, so it must come
        // from the second.
        EXPECT_EQ(c->xmin, 0);
        EXPECT_GE(c->xmax, 5);
    }

    // An opaque mark is composited too: repainted it would lie under the raster.
    calls = composite(region({8, 0, 10, 2}, {paint(kGreen), paint(kWhite)}));
    EXPECT_EQ(calls[0], 0);
    EXPECT_EQ(calls[1], 0);
    // The green is opaque, so the white beneath it adds nothing and the expected value can be
    // taken over nothing.
    expectPixel(page, 9, 1, over(kGreen, 1, kNothing), "an opaque mark");
    detach(page);
}

TEST_F(AccumulateTest, AGroupReadsItsBackdropFromTheGroupsBelowWhereItStoredNothingYet) {
    ASSERT_EQ(composite(region({0, 0, 4, 4}, {paint(kRed, 0x4000), paint(kWhite)}))[0], 0);
    const Pm pink = over(kRed, 0.5, over(kWhite, 1, kNothing));
    struct Case {
        const char* what;
        uint32_t flags;
        Pm under;  // what the group starts on at (1, 1)
    };
    const Case cases[] = {
        {"a non-isolated group starts on the page", 0, pink},
        {"an isolated group starts on nothing", GR_ISOLATED, kNothing},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, c.flags), 0);
        TransGroup* g = st->currentGroup;
        // The region is 8 wide but the page holds content only up to x = 4, so (1, 1) tests the
        // inherited backdrop and (6, 1) an empty one.
        ASSERT_EQ(composite(region({0, 0, 8, 4}, {paint(kGreen, 0x4000)}))[0], 0) << c.what;
        ASSERT_NE(g->groupRaster, nullptr) << c.what;
        EXPECT_NE(g->groupRaster, page->groupRaster) << c.what;
        const Pm green = over(kGreen, 0.5, c.under);
        expectPixel(g, 1, 1, green, c.what);
        expectPixel(g, 6, 1, over(kGreen, 0.5, kNothing), c.what);
        // Where the group has stored, its own raster is the backdrop: the
        // page below is not read again.
        ASSERT_EQ(composite(region({0, 0, 2, 4}, {paint(kBlue, 0x4000)}))[0], 0) << c.what;
        // The backdrop is now the green result. Reading the page again would give the non-isolated
        // group blue over pink, without the green.
        expectPixel(g, 1, 1, over(kBlue, 0.5, green), c.what);
        // x = 3 lies outside the second, 2-wide region, so the first result has to remain.
        expectPixel(g, 3, 1, green, c.what);
        expectPixel(page, 1, 1, pink, "the page's raster is left alone");
        // The raster is detached before the group ends, and the page must still hold pink at (1,
        // 1) because the next case starts from it.
        detach(g);
        ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
    }
    detach(page);
}

TEST_F(AccumulateTest, AnObjectMarkIsStoredWithinItsShapeInTheSamePass) {
    ASSERT_EQ(composite(region({0, 0, 4, 4}, {paint(kWhite)}))[0], 0);
    MaskObject mask{};
    // The mask covers two pixels, (1, 1) and (2, 1), since the right and bottom edges are
    // exclusive.
    mask.shape = rect(ctx(), 1, 1, 3, 2);
    PaintNode* m = paint(kBlue, 0x4000);
    m->kind = PK_MASK;
    m->object = &mask;
    // The flag is set beforehand so that the check after compositing can see it cleared.
    m->flags |= PN_RESOLVED;
    TransRegion* r = region({0, 0, 4, 4}, {m, paint(kRed)});
    // The copy is inspected after compositing, so this test calls transCompositeRegion itself;
    // composite would already have released the region and its nodes.
    PaintNode* copy = r->paint;
    std::array<int, 2> calls{0, 0};
    ASSERT_EQ(transCompositeRegion(ctx(), st, r, countRender, countRepaint, calls.data(), 8), 0);
    EXPECT_EQ(calls[0], 0);
    EXPECT_FALSE(copy->flags & (PN_RESOLVED | PN_REPAINT)) << "the object mark was composited as a mark";
    transRegionRelease(ctx(), st, r);
    const Pm white = over(kWhite, 1, kNothing);
    // Half blue over opaque red gives alpha 1 with red and blue at 32767 each.
    expectPixel(page, 1, 1, over(kBlue, 0.5, over(kRed, 1, kNothing)), "inside the mask");
    expectPixel(page, 2, 1, over(kBlue, 0.5, over(kRed, 1, kNothing)), "inside the mask");
    // The region covers this pixel and its stack includes opaque red, yet the pixel stays white:
    // the mask's shape limits the whole pass, not just the blue.
    expectPixel(page, 0, 1, white, "outside the mask the raster keeps its content");
    expectPixel(page, 1, 2, white, "below the mask");
    shapeReleaseRef(ctx(), mask.shape);
    detach(page);
}

TEST_F(AccumulateTest, ASoftMaskGroupIsRenderedAsUsual) {
    ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_SOFTMASK | GR_ISOLATED), 0);
    TransGroup* g = st->currentGroup;
    const std::array<int, 2> calls = composite(region({0, 0, 4, 4}, {paint(kRed, 0x4000), paint(kWhite)}));
    // Raster mode is still on here, so it is the group's soft-mask flag that sends the region to
    // the render callback. Neither this group nor the page may take a raster for it.
    EXPECT_EQ(calls[0], 1);
    EXPECT_EQ(g->groupRaster, nullptr);
    EXPECT_EQ(page->groupRaster, nullptr);
    ASSERT_EQ(transEndGroup(ctx(), st, 0x1, nullptr), 0);
}

TEST_F(AccumulateTest, TheCompositeLiesOnTheGroupRastersPixels) {
    // A quarter-scale raster would choose a coarser composite outside raster mode.
    RasterObject quarter{};
    quarter.hasAlpha = 1;
    quarter.width = quarter.height = 100;
    quarter.matrix[0] = quarter.matrix[3] = 0.25f;
    PaintNode* img = paint(kWhite, 0x4000);
    img->kind = PK_RASTER;
    img->object = &quarter;
    img->flags = 0;
    // A coarse screen at 600 dpi, with and without "MaxTransparencyImageResolution" 150.
    struct Case {
        const char* what;
        bool raster;  // the group holds one (its box starts at the tile's origin, 3, 2)
        std::array<float, 2> translation;
        int32_t limit;
        float scale;  // device pixels per composite pixel
    };
    // The limit fixes the expected scale: 600 dpi over 150 gives 4 device pixels per composite
    // pixel, and no limit gives 1. The raster cases keep a zero translation, so an origin of (3,
    // 2) can only come from the raster.
    const Case cases[] = {
        {"on the group raster's pixels", true, {0, 0}, 0, 1},
        {"at the state's translation before the group has one", false, {0.5f, 0.25f}, 0, 1},
        {"the image resolution limit holds on the group raster", true, {0, 0}, 150, 4},
        {"and at the state's translation", false, {0.5f, 0.25f}, 150, 4},
    };
    for (const Case& c : cases) {
        const CompositeResolution coarse{600, 600, 12, c.limit, 0, 0};
        // The tile origin is set before the raster is acquired, because the raster's box starts
        // there.
        st->tileX0 = 3;
        st->tileY0 = 2;
        if (c.raster) {
            ASSERT_NE(transGroupRasterAcquire(ctx(), st), nullptr);
        }
        st->rasterTranslation[0] = c.translation[0];
        st->rasterTranslation[1] = c.translation[1];
        TransRegion* r = region({4, 4, 8, 8}, {img, paint(kWhite)});
        CompositePlacement p{};
        ASSERT_EQ(transCompositePlacement(st, r, coarse, &p), 0) << c.what;
        EXPECT_EQ(p.haveMatrix, 1);
        EXPECT_EQ(p.forceFull, 1);
        EXPECT_EQ(p.perPixel, 1);
        EXPECT_EQ(p.orientation, 1) << c.what;
        const std::array<float, 4> want{c.scale, 0, 0, c.scale};
        // The box is the region's widened by half a pixel, on the placement's grid.
        for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(p.matrix[k], want[size_t(k)]) << c.what << " " << k;
        const float tx = c.raster ? 3 : c.translation[0], ty = c.raster ? 2 : c.translation[1];
        const float w = c.scale;
        // With the raster and scale 1, x is 3 + floor(0.5) = 3 and y is 2 + floor(1.5) = 3. With
        // scale 4 they are 3 and 2. With translation 0.5 and scale 1, x is 0.5 + floor(3) = 3.5,
        // which keeps the fraction.
        EXPECT_FLOAT_EQ(p.matrix[4], tx + w * std::floor((4 - 0.5f - tx) / w)) << c.what;
        EXPECT_FLOAT_EQ(p.matrix[5], ty + w * std::floor((4 - 0.5f - ty) / w)) << c.what;
        // The far edge is rounded up and the near edge down, so the widened box is fully covered:
        // on the raster, 6 - 0 = 6 pixels at scale 1 and 2 - 0 = 2 at scale 4.
        EXPECT_EQ(p.width, int32_t(std::ceil((8 + 0.5f - tx) / w) - std::floor((4 - 0.5f - tx) / w))) << c.what;
        transRegionRelease(ctx(), st, r);
        // The next case may need a group without a raster, so the link must not outlive this one.
        detach(page);
        // Outside raster mode the composite under the limit is coarser (the
        // screen ratio: 6 device pixels); a lone raster without a limit lies
        // on device pixels.
        st->rasterMode = 0;
        r = region({4, 4, 8, 8}, {img, paint(kWhite)});
        ASSERT_EQ(transCompositePlacement(st, r, coarse, &p), 0);
        EXPECT_FLOAT_EQ(p.matrix[0], c.limit ? 6 : 1) << c.what;
        EXPECT_EQ(p.forceFull, 0);
        transRegionRelease(ctx(), st, r);
        // Raster mode is switched back on because the next case expects it from its first
        // placement.
        st->rasterMode = 1;
    }
}

// Each round allows one more allocation before the forced failure, until a composite finishes
// without reaching it. Every earlier round must answer E_VMerror, and the last must succeed.
TEST_F(AccumulateTest, EveryAllocationFailureAnswersVMerrorAndLeaksNothing) {
    MaskObject mask{};
    mask.shape = rect(ctx(), 3, 1, 6, 3);
    PaintNode* masked = paint(kBlue, 0x4000);
    masked->kind = PK_MASK;
    masked->object = &mask;
    struct Case {
        const char* what;
        uint32_t flags;
        bool withMask;  // a mask over the green, stored within its shape
    };
    const Case cases[] = {
        {"a non-isolated group", 0, false},
        {"an isolated group", GR_ISOLATED, false},
        {"a mask in a non-isolated group", 0, true},
    };
    for (const Case& c : cases) {
        int fail = 0;
        for (; fail < 400; ++fail) {
            // Each round starts on a page raster holding a stored region.
            ASSERT_EQ(composite(region({0, 0, 4, 4}, {paint(kRed, 0x4000), paint(kWhite)}))[0], 0);
            ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, c.flags), 0);
            TransGroup* g = st->currentGroup;
            // The region spans x 2 to 8, partly over the page's content and partly beyond it, so
            // both kinds of backdrop are on the failing path. The mask, x 3 to 6, lies within it.
            TransRegion* r = c.withMask ? region({2, 0, 8, 4}, {masked, paint(kGreen, 0x4000)})
                                        : region({2, 0, 8, 4}, {paint(kGreen, 0x4000)});
            // The countdown is armed only now, so the allocations that prepare the page, group and
            // region are neither counted nor made to fail.
            gMemFailAfter = fail;
            int calls[2] = {0, 0};
            const int e = transCompositeRegion(ctx(), st, r, countRender, countRepaint, calls, 8);
            // A negative counter means the failure was reached. It has to be read before the next
            // line resets it to -1, or every round would look failed and the loop would run to
            // 400.
            const bool failed = gMemFailAfter < 0;
            gMemFailAfter = -1;
            transRegionRelease(ctx(), st, r);
            // The failure may have come before the group took a raster; detach then does nothing.
            detach(g);
            ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
            detach(page);
            // The rasters are released so that the next round allocates its own rather than
            // starting with this round's.
            transGroupRastersFree(ctx(), st);
            if (!failed) {
                EXPECT_EQ(e, 0) << c.what;
                break;
            }
            EXPECT_EQ(e, E_VMerror) << c.what << ": failure at allocation " << fail;
        }
        // At least rounds 0 to 3 must have failed, which keeps the test from passing when
        // compositing hardly allocates. The upper bound shows that a round without a failure was
        // reached.
        EXPECT_GT(fail, 3) << c.what << ": the steps allocate";
        EXPECT_LT(fail, 400) << c.what;
    }
    // All cases share this shape, so the test's reference is given up only after the last of them.
    shapeReleaseRef(ctx(), mask.shape);
}
