// The region compositor's choices that come from outside the region: the
// resolution settings of the page device and the user parameters, the
// opaque raster already painted on a raster page, and the blend modes that
// overprint simulation rewrites.
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "graphics.h"
#include "halftone.h"
#include "transtest.h"

using transtest::TransTest;

namespace {

// What the render callback saw: the image's placement and the first pixel.
struct Seen {
    int calls = 0;
    int32_t width = 0, height = 0;
    float matrix[6]{};
    std::vector<uint16_t> first;  // the colour words of the middle pixel
};

int seeRender(VmContext*, TransState*, TransRegion*, PaintNode*, CompositeLayer* top, CompositeContext* cc,
              void* user) {
    auto* s = static_cast<Seen*>(user);
    s->calls++;
    s->width = cc->image.width;
    s->height = cc->image.height;
    std::memcpy(s->matrix, cc->image.matrix, sizeof s->matrix);
    // The pixel at the middle of the image (row-major, headers first when per pixel).
    const size_t step = size_t(cc->componentCount + (top->perPixelHeaders ? 4 : 0));
    const size_t middle = size_t(cc->image.height / 2) * size_t(cc->image.width) + size_t(cc->image.width / 2);
    const uint16_t* w = top->uniform ? pnColour(&top->node)
                                     : layerPixels(top) + middle * step + (top->perPixelHeaders ? 4 : 0);
    s->first.assign(w, w + cc->componentCount);
    return 0;
}

}  // namespace

class RegionStepsTest : public TransTest {
protected:
    void SetUp() override {
        TransTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(setUpRgbTile(64, 32));
        GsState* gs = gsCurrent(ctx());
        ASSERT_NE(gs, nullptr);
        // A page device of our own, at 600 dpi, for the time of the test.
        savedPd = gs->pd;
        pd.xres = pd.yres = 600;
        gs->pd = &pd;
        DeviceNode* n = devHead(ctx());
        while (n && n->next) n = n->next;
        ASSERT_NE(n, nullptr);
        output = n;
        savedOutputFlags = n->flags;
    }
    void TearDown() override {
        gsCurrent(ctx())->pd = savedPd;
        output->flags = savedOutputFlags;
        job->run("<</MaxTransparencyImageResolution 0 /UseFullResolutionForImageFlattening false "
                 "/SimulateOverprint false>> setuserparams");
        for (PaintNode* p : owned) std::free(p);
        TransTest::TearDown();
    }
    void beginPage(int32_t channels) {
        ASSERT_EQ(transBeginGroup(ctx(), st, channels == 4 ? 4 : -1, -1, GR_PAGE | GR_ISOLATED), 0);
        page = st->currentGroup;
        ASSERT_NE(page, nullptr);
        ASSERT_EQ(page->channelCount, channels);
    }
    PaintNode* node(int32_t kind, int32_t channels, std::vector<uint16_t> colour = {}, int32_t blend = BM_NORMAL) {
        auto* p = static_cast<PaintNode*>(std::calloc(1, transPaintNodeBytes(channels) + 64));
        owned.push_back(p);
        p->kind = kind;
        p->blendMode = blend;
        p->family = uint32_t(channels);
        p->highestChannel = channels - 1;
        for (uint16_t& h : p->header) h = 0x8000;
        for (size_t k = 0; k < colour.size(); ++k) pnColour(p)[k] = colour[k];
        if (blend == BM_NORMAL && kind != PK_GROUPMARK) p->flags = PN_OPAQUE;
        return p;
    }
    PaintNode* raster(RasterObject* r, int32_t channels, uint32_t flags, int32_t blend = BM_NORMAL) {
        PaintNode* p = node(PK_RASTER, channels, {}, blend);
        p->object = r;
        p->flags = flags;
        return p;
    }
    PaintNode* marker(uint32_t flags) {
        PaintNode* p = node(PK_GROUPMARK, 1);
        p->flags = flags;
        p->object = page;
        return p;
    }
    // A region over (0, 0)-(w, h) with copies of the nodes, top first.
    TransRegion* region(const std::vector<PaintNode*>& top, int32_t w = 16, int32_t h = 16) {
        auto* r = static_cast<TransRegion*>(memAllocZero(ctx(), sizeof(TransRegion)));
        transRegionSetShape(r, shapeOf(shapeRect(ctx(), 0, 0, w, h)));
        r->group = page;
        std::vector<PaintNode*> copies;
        for (PaintNode* n : top) copies.push_back(transPaintNodeCopy(ctx(), st, n));
        for (size_t i = 0; i < copies.size(); ++i) {
            copies[i]->above = i ? copies[i - 1] : nullptr;
            copies[i]->below = i + 1 < copies.size() ? copies[i + 1] : nullptr;
        }
        r->paint = copies.front();
        return r;
    }
    Seen composite(TransRegion* r) {
        Seen s;
        EXPECT_EQ(transCompositeRegion(ctx(), st, r, seeRender, nullptr, &s, 8), 0);
        return s;
    }
    PageDeviceRecord pd{};
    PageDeviceRecord* savedPd = nullptr;
    DeviceNode* output = nullptr;
    uint32_t savedOutputFlags = 0;
    TransGroup* page = nullptr;
    std::vector<PaintNode*> owned;
};

namespace {

// An 8-bit raster of one value in every sample, on device pixels at (0, 0).
struct Samples {
    std::vector<uint8_t> bytes;
    RasterObject r{};
    Samples(int32_t channels, uint8_t value, int32_t w = 16, int32_t h = 16, bool alpha = false)
        : bytes(size_t(w * h * (channels + (alpha ? 1 : 0))), value) {
        r.bits = 8;
        r.family = uint32_t(channels);
        r.hasAlpha = alpha ? 1 : 0;
        r.width = w;
        r.height = h;
        r.matrix[0] = r.matrix[3] = 1;
        r.channelIndex = -1;
        r.samples = bytes.data();
        r.rowBytes = w * (channels + (alpha ? 1 : 0));
        if (alpha)
            for (int32_t i = 0; i < w * h; ++i) bytes[size_t(i * (channels + 1))] = 0xff;
    }
};

}  // namespace

TEST_F(RegionStepsTest, TheResolutionSettingsComeFromThePageDeviceAndTheUserParameters) {
    CompositeResolution r = transCompositeResolution(ctx());
    EXPECT_FLOAT_EQ(r.xResolution, 600);
    EXPECT_FLOAT_EQ(r.yResolution, 600);
    EXPECT_FLOAT_EQ(r.screenRatio, 0) << "no screen frequency given: no cell";
    EXPECT_EQ(r.maxImageResolution, 0);
    EXPECT_EQ(r.fullResolutionFlattening, 0);
    pd.cellSize = 12;
    job->run("<</MaxTransparencyImageResolution 150 /UseFullResolutionForImageFlattening true>> setuserparams");
    r = transCompositeResolution(ctx());
    EXPECT_FLOAT_EQ(r.screenRatio, 12);
    EXPECT_EQ(r.maxImageResolution, 150);
    EXPECT_EQ(r.fullResolutionFlattening, 1);
    gsCurrent(ctx())->pd = nullptr;
    r = transCompositeResolution(ctx());
    EXPECT_FLOAT_EQ(r.screenRatio, 0) << "no page device, no screen";
    EXPECT_FLOAT_EQ(r.xResolution, 0);
    gsCurrent(ctx())->pd = &pd;
}

// A translucent device-pixel image: the composite takes the resolution the
// settings leave, and its pixels cover the region at that resolution.
TEST_F(RegionStepsTest, AnImageAboveTheMaximumResolutionIsCompositedAtTheReducedResolution) {
    ASSERT_NO_FATAL_FAILURE(beginPage(3));
    Samples image(3, 0x80, 16, 16, true);
    struct Case {
        const char* what;
        const char* params;
        float cellSize;
        int images;
        float scale;  // device pixels per composite pixel
    };
    const Case cases[] = {
        {"no limit: device pixels", "<</MaxTransparencyImageResolution 0>>", 0, 1, 1},
        {"150 at 600 dpi", "<</MaxTransparencyImageResolution 150>>", 0, 1, 4},
        {"a coarser screen wins", "<</MaxTransparencyImageResolution 150>>", 12, 1, 6},
        {"full resolution asked: only the limit",
         "<</MaxTransparencyImageResolution 150 /UseFullResolutionForImageFlattening true>>", 12, 1, 4},
        {"below the limit: device pixels", "<</MaxTransparencyImageResolution 1200>>", 0, 1, 1},
        {"two images follow the screen without a limit", "<</MaxTransparencyImageResolution 0>>", 12, 2, 6},
    };
    for (const Case& c : cases) {
        job->run(std::string(c.params) + " setuserparams");
        job->run("<</UseFullResolutionForImageFlattening " +
                 std::string(std::string(c.params).find("true") != std::string::npos ? "true" : "false") +
                 ">> setuserparams");
        pd.cellSize = c.cellSize;
        std::vector<PaintNode*> stack;
        for (int i = 0; i < c.images; ++i) stack.push_back(raster(&image.r, 3, 0));
        PaintNode* white = node(PK_FLAT, 3, {0xfffe, 0xfffe, 0xfffe});
        white->flags |= PN_RESOLVED;
        stack.push_back(white);
        TransRegion* r = region(stack);
        const Seen s = composite(r);
        transRegionRelease(ctx(), st, r);
        ASSERT_EQ(s.calls, 1) << c.what;
        EXPECT_FLOAT_EQ(s.matrix[0], c.scale) << c.what;
        EXPECT_FLOAT_EQ(s.matrix[3], c.scale) << c.what;
        // The 16-pixel region widened by half a pixel, on the composite's grid.
        const int32_t want = int32_t(std::ceil(16.5 / c.scale) - std::floor(-0.5 / c.scale));
        EXPECT_EQ(s.width, want) << c.what;
        EXPECT_EQ(s.height, want) << c.what;
        ASSERT_EQ(s.first.size(), 3u);
        // Half-grey samples over white at full coverage: the samples.
        EXPECT_NEAR(s.first[0], 0x80 * 0xfffe / 0xff, 0x200) << c.what;
    }
}

// An opaque image that went down as it came is on a raster page already:
// composited again it would only be painted twice. One that did not go
// down, or a separated page, or an output that is not a raster page,
// composites.
TEST_F(RegionStepsTest, AnOpaqueImageThatWentDownIsNotCompositedAgainOnARasterPage) {
    ASSERT_NO_FATAL_FAILURE(beginPage(3));
    Samples image(3, 0x40);
    struct Case {
        const char* what;
        bool down, rasterOutput, separated, groupAbove;
        int calls;
    };
    const Case cases[] = {
        {"went down, raster page", true, true, false, false, 0},
        {"went down inside group marks, raster page", true, true, false, true, 0},
        {"recorded only", false, true, false, false, 1},
        {"an output of another kind", true, false, false, false, 1},
        {"separations", true, true, true, false, 1},
    };
    for (const Case& c : cases) {
        output->flags = c.rasterOutput ? (savedOutputFlags | DEV_RASTER) : (savedOutputFlags & ~uint32_t(DEV_RASTER));
        pd.processModel = c.separated ? 16 | 4 : 4;
        // The full-resolution flag takes the region past the first exit.
        PaintNode* top = raster(&image.r, 3, PN_OPAQUE | PN_FULLRES | (c.down ? PN_DOWN : 0u));
        PaintNode* white = node(PK_FLAT, 3, {0xfffe, 0xfffe, 0xfffe});
        white->flags |= PN_RESOLVED;
        std::vector<PaintNode*> stack{top, white};
        if (c.groupAbove) stack = {marker(PN_GROUPEND), top, marker(PN_GROUPSTART), white};
        TransRegion* r = region(stack);
        const Seen s = composite(r);
        transRegionRelease(ctx(), st, r);
        EXPECT_EQ(s.calls, c.calls) << c.what;
    }
}

// A CMYK image overprinting in mode 1 over an image of named colourants:
// under overprint simulation it multiplies into it.
TEST_F(RegionStepsTest, OverprintSimulationMultipliesAModeOneImageIntoANamedColourantImage) {
    ASSERT_NO_FATAL_FAILURE(beginPage(4));
    // Engine words are inverted CMYK: 1.0 no ink.
    Samples below(4, 0x80), above(4, 0x40);
    const double a = 0x80 / 255.0, b = 0x40 / 255.0;
    struct Case {
        const char* what;
        bool simulate;
        int32_t named;
        uint32_t inkFlags;
        bool multiplied;
    };
    const Case cases[] = {
        {"simulated", true, 1, 0x3, true},
        {"not simulated", false, 1, 0x3, false},
        {"no named colourant below", true, 0, 0x3, false},
        {"overprint mode 0", true, 1, 0x1, false},
    };
    for (const Case& c : cases) {
        job->run(c.simulate ? "<</SimulateOverprint true>> setuserparams" : "<</SimulateOverprint false>> setuserparams");
        PaintNode* top = raster(&above.r, 4, 0, BM_OVERPRINT);
        top->ink.overprintFlags = c.inkFlags;
        PaintNode* under = raster(&below.r, 4, 0);
        under->ink.namedCount = c.named;
        PaintNode* white = node(PK_FLAT, 4, {0xfffe, 0xfffe, 0xfffe, 0xfffe});
        white->flags |= PN_RESOLVED;
        TransRegion* r = region({top, under, white});
        PaintNode* n = r->paint;
        const Seen s = composite(r);
        EXPECT_EQ(n->blendMode, c.multiplied ? BM_MULTIPLY : BM_OVERPRINT) << c.what;
        EXPECT_EQ(n->ink.overprintFlags, c.multiplied ? 0x1u : c.inkFlags) << c.what;
        transRegionRelease(ctx(), st, r);
        ASSERT_EQ(s.calls, 1) << c.what;
        ASSERT_EQ(s.first.size(), 4u);
        const double want = (c.multiplied ? a * b : b) * 0xfffe;
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(s.first[size_t(k)], want, 0x100) << c.what << " channel " << k;
    }
}

// A group that holds one overprinting paint of named colourants multiplies
// into its backdrop at its end.
TEST_F(RegionStepsTest, AGroupOfOneNamedColourantOverprintMultipliesAtItsEnd) {
    ASSERT_NO_FATAL_FAILURE(beginPage(3));
    const uint16_t half = 0x7fff, quarter = 0x3fff;
    struct Case {
        const char* what;
        int32_t named;
        int32_t blend;
        bool multiplied;
    };
    const Case cases[] = {
        {"named colourants in overprint", 1, BM_OVERPRINT, true},
        {"process colour in overprint", 0, BM_OVERPRINT, false},
        {"named colourants painted Normal", 1, BM_NORMAL, false},
    };
    for (const Case& c : cases) {
        PaintNode* inside = node(PK_FLAT, 3, {half, 0xfffe, quarter}, c.blend);
        inside->flags &= ~uint32_t(PN_OPAQUE);
        inside->ink.namedCount = c.named;
        PaintNode* back = node(PK_FLAT, 3, {half, half, half});
        back->flags |= PN_RESOLVED;
        TransRegion* r =
            region({marker(PN_GROUPEND), inside, marker(PN_GROUPSTART | PN_ISOLATEDSTART), back});
        PaintNode* end = r->paint;
        const Seen s = composite(r);
        EXPECT_EQ(end->blendMode, c.multiplied ? BM_MULTIPLY : BM_NORMAL) << c.what;
        transRegionRelease(ctx(), st, r);
        ASSERT_EQ(s.calls, 1) << c.what;
        ASSERT_EQ(s.first.size(), 3u);
        // Multiply: backdrop x source, each 0..1 of 0xfffe.
        const std::array<double, 3> src{0.5, 1.0, 0.25};
        for (int k = 0; k < 3; ++k) {
            const double want = (c.multiplied ? 0.5 * src[size_t(k)] : src[size_t(k)]) * 0xfffe;
            EXPECT_NEAR(s.first[size_t(k)], want, 8) << c.what << " channel " << k;
        }
    }
}

// The halftone going down gives the page device its screen frequency and
// cell (device pixels per cell): a halftoned page takes the halftone's own,
// a stochastic one without a frequency a quarter of the resolution and
// another half of it, one with no screens no cell; a contone page keeps its
// own, half the resolution when it has none. The cell sets the composite:
// two overlapping half-transparent images at 100 lines on 600 dpi are
// composited three device pixels a pixel.
TEST_F(RegionStepsTest, TheHalftoneGivesThePageDeviceItsScreenFrequencyAndCell) {
    const std::string spot = " {dup mul exch dup mul add 1 exch sub} setscreen";
    const struct {
        const char* what;
        bool halftoned;
        float before;  // the page device's frequency beforehand
        std::string program;
        float frequency, cell;
    } cases[] = {
        {"a spot screen", true, 0, "100 45" + spot, 100, 6},
        {"thresholds without a frequency", true, 100,
         "<< /HalftoneType 3 /Width 2 /Height 2 /Thresholds <40c08020> >> sethalftone", 300, 2},
        {"thresholds with one", true, 0,
         "<< /HalftoneType 3 /Width 2 /Height 2 /Thresholds <40c08020> /Frequency 50 >> sethalftone", 50, 12},
        {"stochastic without a frequency", true, 0, "<< /HalftoneType 99 /DotSize 1 >> sethalftone", 150, 4},
        {"a contone page without a frequency", false, 0, "75 45" + spot, 300, 2},
        {"a contone page keeps its own", false, 120, "60 45" + spot, 120, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pd.pageFlags = c.halftoned ? kPageHalftoned : 0;
        pd.screenFrequency = c.before;
        pd.cellSize = -1;
        job->run(c.program);
        ASSERT_EQ(job->lastError(), "");
        EXPECT_FLOAT_EQ(pd.screenFrequency, c.frequency);
        EXPECT_FLOAT_EQ(pd.cellSize, c.cell);
        EXPECT_FLOAT_EQ(transCompositeResolution(ctx()).screenRatio, c.cell);
    }
    // A halftone of no screens: no frequency, no cell, and no division.
    {
        pd.pageFlags = kPageHalftoned;
        GsState* gs = gsCurrent(ctx());
        HtRecord* none = htNewRecord(ctx(), 0);
        ASSERT_NE(none, nullptr);
        const VmValue saved = gs->halftone;
        gs->halftone = vmVal(none);
        EXPECT_EQ(devSetHalftone(ctx(), 1), 0);
        gs->halftone = saved;
        objRelease(ctx(), vmVal(none));
        EXPECT_FLOAT_EQ(pd.screenFrequency, 0);
        EXPECT_FLOAT_EQ(pd.cellSize, 0);
        EXPECT_FLOAT_EQ(transCompositeResolution(ctx()).screenRatio, 0);
    }
    // 100 lines at 600 dpi: two overlapping half-transparent images at w = 3.
    pd.pageFlags = kPageHalftoned;
    job->run("100 30" + spot);
    ASSERT_EQ(job->lastError(), "");
    ASSERT_FLOAT_EQ(pd.cellSize, 6);
    ASSERT_NO_FATAL_FAILURE(beginPage(3));
    Samples image(3, 0x80, 16, 16, true);
    for (int i = 0; i < 16 * 16; ++i) image.bytes[size_t(i * 4)] = 0x80;  // alpha 0.5
    PaintNode* white = node(PK_FLAT, 3, {0xfffe, 0xfffe, 0xfffe});
    white->flags |= PN_RESOLVED;
    TransRegion* r = region({raster(&image.r, 3, 0), raster(&image.r, 3, 0), white});
    const Seen s = composite(r);
    transRegionRelease(ctx(), st, r);
    ASSERT_EQ(s.calls, 1);
    EXPECT_FLOAT_EQ(s.matrix[0], 3);
    EXPECT_FLOAT_EQ(s.matrix[3], 3);
    EXPECT_EQ(s.width, int32_t(std::ceil(16.5 / 3) - std::floor(-0.5 / 3)));
}

// A composite accumulated into a group raster keeps to the largest image
// resolution as any other does: at 600 dpi with a limit of 150 it lies on a
// grid of four device pixels, without one on device pixels.
TEST_F(RegionStepsTest, AnAccumulatedCompositeKeepsToTheMaximumImageResolution) {
    ASSERT_NO_FATAL_FAILURE(beginPage(3));
    Samples image(3, 0x80, 16, 16, true);
    PaintNode* white = node(PK_FLAT, 3, {0xfffe, 0xfffe, 0xfffe});
    white->flags |= PN_RESOLVED;
    TransRegion* r = region({raster(&image.r, 3, 0), white});
    st->rasterMode = 1;
    for (const int limit : {150, 0}) {
        SCOPED_TRACE(limit);
        job->run("<</MaxTransparencyImageResolution " + std::to_string(limit) + ">> setuserparams");
        CompositePlacement place{};
        ASSERT_EQ(transCompositePlacement(st, r, transCompositeResolution(ctx()), &place), 0);
        EXPECT_EQ(place.forceFull, 1);
        const float w = limit ? 600.0f / float(limit) : 1.0f;
        EXPECT_FLOAT_EQ(place.matrix[0], w);
        EXPECT_FLOAT_EQ(place.matrix[3], w);
    }
    st->rasterMode = 0;
    transRegionRelease(ctx(), st, r);
}
