// Compositing layers: growth to per-pixel headers and alpha scaling.
#include "transtest.h"

using transtest::TransTest;

namespace {

struct Ctx {
    // Aggregates with empty braces start at zero, so whatever a test does not set is 0 or null,
    // the layer list among them; each test links its own layers in.
    CompositeContext cc{};
    TransGroup group{};
    Ctx(int32_t pixels, int32_t components) {
        cc.pixelCount = pixels;
        cc.componentCount = components;
        cc.processCount = components;
        cc.maxComponents = components;
        group.channelCount = components;
        group.processCount = components;
    }
};

}  // namespace

// Growth turns 3 words a pixel into 7: four header words, then the colours. Pixel i moves from
// word 3i to word 7i, so pixel 1 lands on words 7 to 13, where pixels 2 to 4 were. Spreading from
// the first pixel would destroy those before they were read.
TEST_F(TransTest, GrowingSpreadsPixelsFromTheLastSoNoneIsOverwrittenBeforeItIsRead) {
    Ctx c(50, 3);
    CompositeLayer* l = transLayerNew(ctx(), &c.cc, &c.group, 0, 0);
    ASSERT_NE(l, nullptr);
    c.cc.layers = l;
    // Distinct values show a misplaced pixel: pixel 49 holds 148, 149 and 150, expected at words
    // 347 to 349 after growth.
    for (int i = 0; i < 150; ++i) layerPixels(l)[i] = uint16_t(i + 1);
    l->node.header[0] = 0x1111;
    l->node.header[1] = 0x2222;
    l->sameColour = 1;
    CompositeLayer* g = transLayerGrow(ctx(), &c.cc, l, 3, 1, 1);
    ASSERT_NE(g, nullptr);
    // The grown layer may be another block, so the list head has to follow it and l must not be
    // used again.
    EXPECT_EQ(c.cc.layers, g);
    EXPECT_EQ(g->perPixelHeaders, 1);
    EXPECT_EQ(g->sameColour, 0);
    for (int i = 0; i < 50; ++i) {
        const uint16_t* p = layerPixels(g) + i * 7;
        EXPECT_EQ(p[0], 0x1111);
        EXPECT_EQ(p[1], 0x2222);
        for (int k = 0; k < 3; ++k) ASSERT_EQ(p[4 + k], uint16_t(i * 3 + k + 1)) << i;
    }
    // Without expand the pixels stay where they were.
    Ctx d(10, 2);
    CompositeLayer* m = transLayerNew(ctx(), &d.cc, &d.group, 0, 0);
    d.cc.layers = m;
    for (int i = 0; i < 20; ++i) layerPixels(m)[i] = uint16_t(100 + i);
    CompositeLayer* n = transLayerGrow(ctx(), &d.cc, m, 2, 1, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->perPixelHeaders, 0);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(layerPixels(n)[i], uint16_t(100 + i));
    // A uniform layer grows but stays uniform.
    CompositeLayer* u = transLayerNew(ctx(), &d.cc, &d.group, 1, 0);
    u->next = d.cc.layers;
    d.cc.layers = u;
    pnColour(&u->node)[0] = 0x4321;
    CompositeLayer* v = transLayerGrow(ctx(), &d.cc, u, 2, 1, 1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->uniform, 1);
    EXPECT_EQ(pnColour(&v->node)[0], 0x4321);
    EXPECT_EQ(d.cc.layers, v);
    transCompositeContextFree(ctx(), &c.cc);
    transCompositeContextFree(ctx(), &d.cc);
}

TEST_F(TransTest, LayerSizesThatOverflowAreRefused) {
    // With four header words, a pixel takes (4 + 4096) * 2 = 8200 bytes; times 0x7fffffff pixels
    // that is about 1.76e13 bytes, far beyond 32 bits.
    Ctx c(0x7fffffff, 4096);
    EXPECT_EQ(transLayerNew(ctx(), &c.cc, &c.group, 0, 1), nullptr);
    Ctx d(4, 2);
    CompositeLayer* l = transLayerNew(ctx(), &d.cc, &d.group, 0, 0);
    d.cc.layers = l;
    d.cc.pixelCount = 0x7fffffff;
    d.cc.maxComponents = 4096;
    EXPECT_EQ(transLayerGrow(ctx(), &d.cc, l, 4096, 1, 0), nullptr);
    EXPECT_EQ(d.cc.layers, l);
    // The counts go back to ones that fit, so the next refusal comes from the allocator and not
    // from the size check.
    d.cc.pixelCount = 4;
    d.cc.maxComponents = 2;
    gMemFailAfter = 0;
    EXPECT_EQ(transLayerGrow(ctx(), &d.cc, l, 2, 1, 1), nullptr);
    gMemFailAfter = -1;
    // A failed growth leaves the old layer linked and owned by the context, which still has to
    // free it.
    EXPECT_EQ(d.cc.layers, l);
    transCompositeContextFree(ctx(), &d.cc);
}

TEST_F(TransTest, ScalingAlphas) {
    Ctx c(2, 2);
    CompositeLayer* l = transLayerNew(ctx(), &c.cc, &c.group, 0, 1);
    c.cc.layers = l;
    uint16_t* p = layerPixels(l);
    // Two pixels of six words: headers at 0 to 3 and 6 to 9, colours at 4, 5 and 10, 11. 0x8000
    // stands for 1.0 and 0xffff for an unpainted colour.
    const uint16_t pixels[12] = {0x8000, 0x8000, 0x8000, 0x8000, 0xfffe, 0x4000, 0x4000, 0x6000, 0x4000, 0x2000, 0x8000, 0xffff};
    std::memcpy(p, pixels, sizeof pixels);
    transLayerScaleAlpha(&c.cc, l, 0x8000, 0x8000, 0x8000, 0x8000, 0);
    EXPECT_EQ(std::memcmp(p, pixels, sizeof pixels), 0);
    // a = 0x8000: colours unchanged, headers still scaled.
    transLayerScaleAlpha(&c.cc, l, 0x8000, 0x4000, 0x8000, 0x2000, 0);
    EXPECT_EQ(p[0], 0x8000);
    EXPECT_EQ(p[2], 0x4000);
    EXPECT_EQ(p[3], 0x2000);
    EXPECT_EQ(p[4], 0xfffe);
    // Half: alpha and colours halved, the unpainted marker kept.
    transLayerScaleAlpha(&c.cc, l, 0x4000, 0x8000, 0x8000, 0x8000, 0);
    EXPECT_EQ(p[0], 0x4000);
    EXPECT_EQ(p[4], 0x7fff);
    EXPECT_EQ(p[5], 0x2000);
    EXPECT_EQ(p[6], 0x2000);
    EXPECT_EQ(p[11], 0xffff);
    // The group's words copied to the own ones.
    transLayerScaleAlpha(&c.cc, l, 0x8000, 0x4000, 0x8000, 0x4000, 1);
    EXPECT_EQ(p[0], p[2]);
    EXPECT_EQ(p[1], p[3]);
    EXPECT_EQ(p[2], 0x2000);
    // Uniform layers scale the embedded node.
    CompositeLayer* u = transLayerNew(ctx(), &c.cc, &c.group, 1, 0);
    u->next = c.cc.layers;
    c.cc.layers = u;
    u->node.header[0] = 0x8000;
    pnColour(&u->node)[0] = 0x8000;
    transLayerScaleAlpha(&c.cc, u, 0x2000, 0x8000, 0x8000, 0x8000, 0);
    EXPECT_EQ(u->node.header[0], 0x2000);
    EXPECT_EQ(pnColour(&u->node)[0], 0x2000);
    transCompositeContextFree(ctx(), &c.cc);
}
