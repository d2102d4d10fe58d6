// The compositing entry points: their short cuts, conversions of inputs,
// overprint marking and the erasure of samples under a partial mask.
#include "transtest.h"

using transtest::TransTest;

namespace {

// SetUp puts this back to zero, so each test counts only its own calls.
int g_blendCalls = 0;
// Answers success without touching the span. Tests that use it can therefore prove whether a blend
// was asked for, but not what the pixels would have become.
int countingBlend(VmContext*, TransState*, BlendSpan*) {
    ++g_blendCalls;
    return 0;
}

// Lays a PaintNode over a zeroed buffer so that the colour words reached through pnColour have
// room behind the fixed fields. The pointer n refers to this object's own bytes, so a Node is used
// where it was built: a copy would still point into the first one.
struct Node {
    uint8_t bytes[256] = {};
    PaintNode* n = reinterpret_cast<PaintNode*>(bytes);
    Node(uint16_t alpha, std::vector<uint16_t> colour, uint32_t family) {
        // All header words get the same value, so a test that needs them to differ, such as the
        // half-covered source in ColourShortCuts, overwrites single words afterwards.
        for (uint16_t& h : n->header) h = alpha;
        for (size_t i = 0; i < colour.size(); ++i) pnColour(n)[i] = colour[i];
        n->family = family;
        // The index of the last channel, not a count: three colours give 2. The cast comes before
        // the subtraction so that an empty list gives -1 instead of a wrapped unsigned number.
        n->highestChannel = int32_t(colour.size()) - 1;
    }
};

}  // namespace

class CompositeTest : public TransTest {
protected:
    void SetUp() override {
        TransTest::SetUp();
        // The groups below borrow builtIn[3] and builtIn[4] as their RGB and CMYK blend spaces, so
        // these have to exist before a test body runs.
        ASSERT_EQ(transBlendSpaceInitBuiltins(ctx(), st), 0);
        // The table is only prepared here. A test that wants host blending points st->hostBlend at
        // it, and the others run the built-in blends.
        for (int i = 0; i < 16; ++i) host.blend[i] = countingBlend;
        host.release = nullptr;
        g_blendCalls = 0;
    }
    HostBlendTable host{};
};

// An opaque uniform source in normal mode hides the backdrop completely, so the result can be
// taken from the source without calling any blend function.
TEST_F(CompositeTest, UniformOpaqueNormalSourceIsCopiedWithoutABlend) {
    st->hostBlend = &host;
    CompositeContext cc{};
    cc.pixelCount = 16;
    cc.componentCount = cc.processCount = cc.maxComponents = 3;
    TransGroup g{};
    g.channelCount = g.processCount = 3;
    g.blendSpace = st->builtIn[3];
    CompositeLayer* src = transLayerNew(ctx(), &cc, &g, 1, 0);
    // The backdrop starts as a per-pixel layer, so finding it uniform afterwards shows that the
    // short cut replaced its representation as well as its colour.
    CompositeLayer* back = transLayerNew(ctx(), &cc, &g, 0, 0);
    // The layers form a list with the source in front of its backdrop, and cc.layers is the head
    // of that list.
    src->next = back;
    cc.layers = src;
    // 0x8000 is full alpha on the header scale; the short cut depends on this value.
    for (uint16_t& h : src->node.header) h = 0x8000;
    src->node.family = 3;
    pnColour(&src->node)[1] = 0x4444;
    back->node.family = 3;
    ASSERT_EQ(transCompositeLayers(ctx(), st, &cc, back, back, src, BM_NORMAL, 0, 0), 0);
    EXPECT_EQ(g_blendCalls, 0);
    EXPECT_EQ(back->uniform, 1);
    EXPECT_EQ(pnColour(&back->node)[1], 0x4444);
    // The tile flag turns the short cut off, and the host function does the work.
    back->uniform = 0;
    // Only this flag and the reset uniform field differ from the first call, so the single counted
    // call is owed to the flag.
    st->opaqueShortcutOff = 1;
    ASSERT_EQ(transCompositeLayers(ctx(), st, &cc, back, back, src, BM_NORMAL, 0, 0), 0);
    EXPECT_EQ(g_blendCalls, 1);
    // A host table without the mode is refused.
    host.blend[BM_MULTIPLY] = nullptr;
    // The missing entry gives an error; the compositor does not fall back to its built-in
    // multiply.
    EXPECT_EQ(transCompositeLayers(ctx(), st, &cc, back, back, src, BM_MULTIPLY, 0, 0), E_limitcheck);
    st->hostBlend = nullptr;
    transCompositeContextFree(ctx(), &cc);
}

// When both layers hold one colour for the whole area, the result does too, so 1000 pixels need
// the arithmetic of one and the backdrop stays uniform.
TEST_F(CompositeTest, TwoUniformLayersCompositeAsOnePixel) {
    CompositeContext cc{};
    cc.pixelCount = 1000;
    cc.componentCount = cc.processCount = cc.maxComponents = 1;
    TransGroup g{};
    g.channelCount = g.processCount = 1;
    CompositeLayer* src = transLayerNew(ctx(), &cc, &g, 1, 0);
    CompositeLayer* back = transLayerNew(ctx(), &cc, &g, 1, 0);
    src->next = back;
    cc.layers = src;
    // A half transparent source over an opaque backdrop. Its colour 0x2000 is premultiplied, so it
    // already contains the factor of one half.
    for (uint16_t& h : src->node.header) h = 0x4000;
    for (uint16_t& h : back->node.header) h = 0x8000;
    src->node.family = back->node.family = 1;
    pnColour(&src->node)[0] = 0x2000;
    pnColour(&back->node)[0] = 0xfffe;
    ASSERT_EQ(transCompositeLayers(ctx(), st, &cc, back, back, src, BM_MULTIPLY, 0, 0), 0);
    EXPECT_EQ(back->uniform, 1);
    // The backdrop is opaque already, and a source laid over it cannot raise its alpha further.
    EXPECT_EQ(back->node.header[0], 0x8000);
    // The backdrop keeps half of its white, 0xfffe * 0x4000 >> 15 = 0x7fff. Multiplying by white
    // leaves the source's 0x2000 as it is, so the sum is 0x9fff.
    EXPECT_EQ(pnColour(&back->node)[0], ((0xfffe * 0x4000) >> 15) + ((0x2000 * (0x8000 - 0x8000 + 0x8000)) >> 15));
    transCompositeContextFree(ctx(), &cc);
}

TEST_F(CompositeTest, ThreeWordLayersAreConvertedIntoFourWordRegionsDeviceNOnesAreNot) {
    // Both families have three colour words. Bit 0x400 is the sole difference, and it decides
    // whether the layer is converted to the backdrop's space or keeps its own.
    for (const uint32_t family : {3u, 0x400u | 3u}) {
        CompositeContext cc{};
        cc.pixelCount = 4;
        // The region is sized for the wider of the two groups, because the three-word source may
        // have to grow to four words in place of its old layer.
        cc.componentCount = cc.processCount = cc.maxComponents = 4;
        TransGroup rgb{}, cmyk{};
        rgb.channelCount = rgb.processCount = 3;
        rgb.blendSpace = st->builtIn[3];
        cmyk.channelCount = cmyk.processCount = 4;
        cmyk.blendSpace = st->builtIn[4];
        cmyk.separationChannel = -1;
        CompositeLayer* src = transLayerNew(ctx(), &cc, &rgb, 0, 0);
        CompositeLayer* back = transLayerNew(ctx(), &cc, &cmyk, 1, 0);
        src->next = back;
        cc.layers = src;
        for (uint16_t& h : src->node.header) h = 0x8000;
        for (uint16_t& h : back->node.header) h = 0x8000;
        src->node.family = family;
        back->node.family = 4;
        // Four pixels of three words each, all at 0xfffe, the largest painted value.
        for (int i = 0; i < 12; ++i) layerPixels(src)[i] = 0xfffe;
        for (int i = 0; i < 4; ++i) pnColour(&back->node)[i] = 0x1000;
        ASSERT_EQ(transCompositeLayers(ctx(), st, &cc, back, back, src, BM_NORMAL, 0, 0), 0);
        // Layers that grow or are converted move: they are found again through the list.
        CompositeLayer* first = cc.layers;
        // The pointers src and back may be stale after the call, so the destination is reached
        // from the head of the list.
        CompositeLayer* dest = first->next;
        // The destination began uniform, but a per-pixel source was composited into it, so it now
        // holds separate pixels.
        EXPECT_EQ(dest->uniform, 0);
        if (family == 3) {
            EXPECT_EQ(first->group, &cmyk);
            // The low five bits of the family carry the number of colour words; the mask strips
            // the flag bits above them.
            EXPECT_EQ(first->node.family & 0x1f, 4u);
            // White RGB is no ink in CMYK: every word 0xfffe.
            for (int k = 0; k < 4; ++k) EXPECT_EQ(layerPixels(dest)[k], 0xfffe) << k;
        } else {
            // The marked layer keeps both its group and its family word, flag included, so nothing
            // rewrote it on the way.
            EXPECT_EQ(first->group, &rgb);
            EXPECT_EQ(first->node.family, family);
        }
        transCompositeContextFree(ctx(), &cc);
    }
}

TEST_F(CompositeTest, ColourShortCuts) {
    TransGroup g{};
    g.channelCount = g.processCount = 3;
    g.blendSpace = st->builtIn[3];
    // The source has alpha 0 and so adds nothing: the result must be the backdrop, with its opaque
    // flag, whatever mode is named.
    Node back(0x8000, {0x1000, 0x2000, 0x3000}, 3), src(0, {0, 0, 0}, 3), res(0, {0, 0, 0}, 3);
    back.n->flags = PN_OPAQUE;
    ASSERT_EQ(transCompositeColours(ctx(), st, res.n, back.n, src.n, &g, &g, BM_MULTIPLY), 0);
    EXPECT_EQ(pnColour(res.n)[2], 0x3000);
    EXPECT_EQ(res.n->header[0], 0x8000);
    EXPECT_TRUE(res.n->flags & PN_OPAQUE);
    // The mirrored case: over an empty backdrop the source is the result, and controlNested and
    // the opaque flag travel with it.
    Node empty(0, {0, 0, 0}, 3), opaque(0x8000, {0x4000, 0x5000, 0x6000}, 3);
    opaque.n->flags = PN_OPAQUE;
    opaque.n->controlNested = 1;
    ASSERT_EQ(transCompositeColours(ctx(), st, res.n, empty.n, opaque.n, &g, &g, BM_SCREEN), 0);
    EXPECT_EQ(pnColour(res.n)[0], 0x4000);
    EXPECT_EQ(res.n->controlNested, 1u);
    EXPECT_TRUE(res.n->flags & PN_OPAQUE);
    // In the same space, knockout composites.
    Node half(0x4000, {0x2000, 0x2000, 0x2000}, 3);
    // Only the first and third header words stay at one half; the second and fourth are raised to
    // full.
    half.n->header[1] = half.n->header[3] = 0x8000;
    ASSERT_EQ(transCompositeColoursSameSpace(ctx(), st, res.n, back.n, half.n, &g, BM_NORMAL), 0);
    // Half of the backdrop still shows through: 0x2000 + (0x1000 >> 1) = 0x2800. A result that
    // simply replaced the backdrop would be 0x2000.
    EXPECT_EQ(pnColour(res.n)[0], 0x2000 + (0x1000 >> 1));
    ASSERT_EQ(transCompositeColoursSameSpace(ctx(), st, res.n, back.n, src.n, &g, BM_NORMAL), 0);
    EXPECT_EQ(pnColour(res.n)[1], 0x2000);
    // Both groups are required when spaces may differ, and a null one is answered with an error,
    // not treated as the same space.
    EXPECT_EQ(transCompositeColours(ctx(), st, res.n, back.n, half.n, &g, nullptr, BM_NORMAL), E_configurationerror);
}

TEST_F(CompositeTest, Mode18KeepsUnpaintedColourantsMarkedUnderOverprintSimulation) {
    TransGroup g{};
    g.channelCount = g.processCount = 4;
    g.blendSpace = st->builtIn[4];
    // The family bit that marks the first colourant, cyan here, as not painted by the source.
    const uint32_t unpaintedCyan = 0x100000;
    for (const bool simulate : {false, true}) {
        job->run(simulate ? "<</SimulateOverprint true>> setuserparams" : "<</SimulateOverprint false>> setuserparams");
        Node back(0x8000, {0xfffe, 0x2000, 0x3000, 0x4000}, 4);
        // 0xffff lies one above the largest colour value 0xfffe and stands for an unpainted word,
        // so it must not be blended as a colour.
        Node src(0x8000, {0xffff, 0x1000, 0x1000, 0x1000}, 4 | unpaintedCyan);
        Node res(0, {0, 0, 0, 0}, 0);
        ASSERT_EQ(transCompositeColours(ctx(), st, res.n, back.n, src.n, &g, &g, BM_OVERPRINT), 0);
        // The unpainted cyan lets the backdrop's 0xfffe through, while magenta, which the source
        // does paint, is replaced by 0x1000. The colours are the same with and without simulation;
        // only the marks in the family differ.
        EXPECT_EQ(pnColour(res.n)[0], 0xfffe);
        EXPECT_EQ(pnColour(res.n)[1], 0x1000);
        if (simulate) {
            EXPECT_TRUE(res.n->family & unpaintedCyan);
            EXPECT_TRUE(res.n->family & 0x80000);
        } else {
            // Without simulation the marks are dropped, leaving the bare count of four words.
            EXPECT_EQ(res.n->family, 4u);
        }
    }
    // The loop leaves the parameter on, so it is switched off again here.
    job->run("<</SimulateOverprint false>> setuserparams");
}

TEST_F(CompositeTest, ErasingByAMask) {
    RasterObject mask{};
    mask.width = 3;
    mask.height = 2;
    // One coverage word per pixel, row after row: the first row has none, full and half coverage,
    // the second none at all.
    const uint16_t m[6] = {0, 0x8000, 0x4000, 0, 0, 0};
    mask.samples = m;
    st->currentMaskRaster = &mask;
    // Selects the mask row that is applied. A call does not advance it: the 8-bit run below still
    // finds full coverage at its second pixel, which only row 0 has.
    st->maskCursorRow = 0;
    st->eraseCount = 2;
    // One amount per component of the interleaved samples, so even indices of s16 are lowered by
    // up to 0x8000 and odd ones by up to 200.
    st->eraseAmounts[0] = 0x8000;
    st->eraseAmounts[1] = 200;
    uint16_t s16[6] = {0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000};
    transEraseByMask(reinterpret_cast<uint8_t*>(s16), 2, 3, 16, st);
    EXPECT_EQ(s16[0], 0);  // no coverage: lowered by the whole amount
    // The added 0x4000 rounds to nearest. With no coverage the product gives back exactly 200.
    EXPECT_EQ(s16[1], 0x8000 - ((200 * 0x8000 + 0x4000) >> 15));
    EXPECT_EQ(s16[2], 0x8000);  // full coverage: unchanged
    EXPECT_EQ(s16[4], 0x4000);  // half coverage: by half of it
    // Half coverage halves the amount: 200 becomes 100.
    EXPECT_EQ(s16[5], 0x8000 - 100);
    // 8-bit samples ignore amounts below 256.
    uint8_t s8[6] = {200, 200, 200, 200, 200, 200};
    transEraseByMask(s8, 2, 3, 8, st);
    // For bytes the amount is scaled down by 256, so 0x8000 takes off 128 and leaves 72.
    EXPECT_EQ(s8[0], 200 - 128);
    // 200 divided by 256 is 0 in whole numbers, so this component does not change even without
    // coverage.
    EXPECT_EQ(s8[1], 200);
    EXPECT_EQ(s8[2], 200);
    // Clamped at 0; nothing with profiles registered or without a mask.
    st->eraseAmounts[0] = 0xffff;
    uint16_t low[2] = {0x100, 0x100};
    transEraseByMask(reinterpret_cast<uint8_t*>(low), 2, 1, 16, st);
    // 0xffff is far more than the sample's 0x100; the subtraction stops at zero and does not wrap
    // round.
    EXPECT_EQ(low[0], 0);
    st->profilesRegistered = 1;
    uint16_t kept[2] = {0x100, 0x100};
    transEraseByMask(reinterpret_cast<uint8_t*>(kept), 2, 1, 16, st);
    EXPECT_EQ(kept[0], 0x100);
    st->profilesRegistered = 0;
    st->maskCursorRow = 7;  // past the mask: nothing read
    transEraseByMask(reinterpret_cast<uint8_t*>(kept), 2, 1, 16, st);
    EXPECT_EQ(kept[0], 0x100);
    // The state holds the address of a local raster, so it is cleared before that raster goes out
    // of scope.
    st->currentMaskRaster = nullptr;
}

TEST_F(CompositeTest, GroupEndOpacityPendingMasksAndRowRuns) {
    CompositeContext cc{};
    cc.pixelCount = 4;
    cc.componentCount = cc.processCount = cc.maxComponents = 1;
    cc.image.width = 4;
    cc.image.height = 1;
    // The image and the mask share this identity matrix, so mask pixel i falls on layer pixel i.
    const float id[6] = {1, 0, 0, 1, 0, 0};
    std::memcpy(cc.image.matrix, id, sizeof id);
    TransGroup g{};
    g.channelCount = g.processCount = 1;
    // Builds a one-component layer with shared headers. A uniform layer keeps its colour in the
    // node, the other kind in each of its four pixels.
    auto make = [&](int uniform, uint16_t alpha, uint16_t colour) {
        CompositeLayer* l = transLayerNew(ctx(), &cc, &g, uniform, 0);
        for (uint16_t& h : l->node.header) h = alpha;
        l->node.family = 1;
        if (uniform)
            pnColour(&l->node)[0] = colour;
        else
            for (int i = 0; i < 4; ++i) layerPixels(l)[i] = colour;
        return l;
    };
    // A finished group of opaque 0x3000 ends with group opacity one half over white.
    CompositeLayer* src = make(1, 0x8000, 0x3000);
    CompositeLayer* back = make(1, 0x8000, 0xfffe);
    src->next = back;
    cc.layers = src;
    // These words scale the finished group as a whole. They take effect because the last argument
    // of the call below is 1, the group end.
    cc.groupEndHeaders[0] = cc.groupEndHeaders[1] = 0x4000;
    ASSERT_EQ(transCompositeLayers(ctx(), st, &cc, back, back, src, BM_NORMAL, 0, 1), 0);
    back = cc.layers->next;
    EXPECT_EQ(back->uniform, 1);
    // Half of 0x3000 is 0x1800 and half of white is 0x7fff, so the sum is 0x97ff.
    EXPECT_EQ(pnColour(&back->node)[0], 0x1800 + 0x7fff);
    transCompositeContextFree(ctx(), &cc);
    // A pending mask raster: the result takes per-pixel headers, masked pixels keep the backdrop.
    RasterObject mask{};
    std::memcpy(mask.matrix, id, sizeof id);
    mask.width = 4;
    mask.height = 1;
    const uint16_t m[4] = {0x8000, 0, 0x8000, 0};
    mask.samples = m;
    src = make(1, 0x8000, 0x1000);
    back = make(0, 0x8000, 0x9000);
    src->next = back;
    cc.layers = src;
    cc.pendingMaskImage = &mask;
    ASSERT_EQ(transCompositeLayers(ctx(), st, &cc, back, back, src, BM_NORMAL, 0, 0), 0);
    back = cc.layers->next;
    // A mask gives neighbouring pixels different alpha, which one shared header cannot express.
    // Each pixel now takes five words, four of header and one of colour, so the colour of pixel i
    // is at 5 * i + 4.
    ASSERT_EQ(back->perPixelHeaders, 1);
    const uint16_t* p = layerPixels(back);
    EXPECT_EQ(p[4], 0x1000);
    EXPECT_EQ(p[5 + 4], 0x9000);
    EXPECT_EQ(p[10 + 4], 0x1000);
    EXPECT_EQ(p[15 + 4], 0x9000);
    transCompositeContextFree(ctx(), &cc);
    // The mask has to go before the next composite, or it would also hide pixels 1 and 3 of the
    // row-run case.
    cc.pendingMaskImage = nullptr;
    // Row runs: only the listed pixels are composited.
    src = make(0, 0x8000, 0x2000);
    back = make(0, 0x8000, 0x7000);
    src->next = back;
    cc.layers = src;
    // Pairs of first pixel and end, the end not included, closed by -1: this list covers pixels 1
    // and 2.
    const int32_t runs[] = {1, 3, -1, 0};
    cc.runList = runs;
    ASSERT_EQ(transCompositeLayers(ctx(), st, &cc, back, back, src, BM_MULTIPLY, 0, 0), 0);
    back = cc.layers->next;
    // Colour words run to 0xfffe and alpha to 0x8000, so one factor is halved first: 0x7000
    // becomes 0x3800, and 0x2000 * 0x3800 >> 15 = 0x0e00.
    const uint16_t multiplied = uint16_t((0x2000 * ((0x7000 >> 1) - 0x8000 + 0x8000)) >> 15);
    EXPECT_EQ(layerPixels(back)[0], 0x7000);
    EXPECT_EQ(layerPixels(back)[1], multiplied);
    EXPECT_EQ(layerPixels(back)[2], multiplied);
    EXPECT_EQ(layerPixels(back)[3], 0x7000);
    cc.runList = nullptr;
    transCompositeContextFree(ctx(), &cc);
}
