// Sampling rasters into layers and applying soft masks.
#include "transtest.h"

using transtest::TransTest;

namespace {

// These tests sample a source raster into a composite layer, mask a layer, and compare the
// resulting 16-bit words with values worked out by hand. A Scene holds what one call needs: a
// context of W by R pixels and C components, a group, a raster and a paint node that refers to it.
// A test fills s8 or s16, then points the raster at the data, creates the layer, samples, reads
// layerPixels and frees the context. Without per-pixel headers a pixel is C words; with them, four
// header words come first. The paint node lives in the Scene's own buffer and points to its own
// raster, so a copied Scene would still refer to the original's.
struct Scene {
    CompositeContext cc{};
    TransGroup group{};
    RasterObject raster{};
    uint8_t paintBuffer[256] = {};
    PaintNode* paint = reinterpret_cast<PaintNode*>(paintBuffer);
    std::vector<uint8_t> s8;
    std::vector<uint16_t> s16;
    Scene(int32_t W, int32_t R, int32_t C) {
        cc.image.width = W;
        cc.image.height = R;
        cc.pixelCount = W * R;
        cc.componentCount = C;
        cc.processCount = C;
        cc.maxComponents = C;
        const float id[6] = {1, 0, 0, 1, 0, 0};
        std::memcpy(cc.image.matrix, id, sizeof id);
        std::memcpy(raster.matrix, id, sizeof id);
        group.channelCount = group.processCount = C;
        raster.channelIndex = -1;
        raster.bits = 8;
        paint->kind = PK_RASTER;
        paint->object = &raster;
        paint->header[0] = paint->header[1] = paint->header[2] = paint->header[3] = 0x8000;
    }
    CompositeLayer* layer() { return cc.layers; }
};

}  // namespace

TEST_F(TransTest, CoverageSamples) {
    Scene s(2, 1, 3);
    s.raster.hasAlpha = 1;
    s.raster.family = 3;
    s.raster.width = 2;
    s.raster.height = 1;
    // Two pixels of four bytes, alpha first. The first has alpha 0 with non-zero colours, so the
    // zeros expected below show that its colours are dropped with its coverage.
    s.s8 = {0, 200, 100, 50, 255, 255, 0, 128};
    s.raster.samples = s.s8.data();
    s.cc.layers = transLayerNew(ctx(), &s.cc, &s.group, 0, 1);
    transSampleSource(ctx(), st, &s.cc, s.paint);
    // With four header words and three colours a pixel takes seven words: p[7] is the second
    // pixel's alpha and p[11] to p[13] are its colours.
    const uint16_t* p = layerPixels(s.layer());
    EXPECT_EQ(s.layer()->perPixelHeaders, 1);
    for (int k = 0; k < 7; ++k) EXPECT_EQ(p[k], 0) << k;
    EXPECT_EQ(p[7], 0x8000);
    EXPECT_EQ(p[11], 0xfffe);  // 255 at alpha 0x8000: the computed 0xffff lowered
    EXPECT_EQ(p[12], 0);
    // Multiplying by 257 widens a byte to 16 bits, and 0x8000 stands for 1.0, hence the shift by
    // 15: 128 gives 0x8080.
    EXPECT_EQ(p[13], (128 * 0x8000 * 257) >> 15);
    // Half alpha.
    s.paint->header[0] = 0x4000;
    // p is not fetched again, so the second sampling has to write into the same layer storage. 255
    // at alpha 0x4000 becomes 0x7fff, too low to need the lowering seen above.
    transSampleSource(ctx(), st, &s.cc, s.paint);
    EXPECT_EQ(p[7], 0x4000);
    EXPECT_EQ(p[11], (255 * 0x4000 * 257) >> 15);
    transCompositeContextFree(ctx(), &s.cc);
}

// A raster with one colourant supplies only the word at channelIndex. The other words get a fill
// that depends on the blend mode: 0xffff marks them unpainted under BM_OVERPRINT, while under
// BM_NORMAL they hold 0xfffe, the highest painted value.
TEST_F(TransTest, SingleColourantSourcesLeaveUnsuppliedWordsUnpaintedInMode18) {
    for (const int32_t mode : {BM_NORMAL, BM_OVERPRINT}) {
        Scene s(1, 1, 4);
        s.raster.family = 1;
        s.raster.channelIndex = 2;
        s.raster.width = s.raster.height = 1;
        s.s8 = {0x80};
        s.raster.samples = s.s8.data();
        s.paint->blendMode = mode;
        s.cc.layers = transLayerNew(ctx(), &s.cc, &s.group, 0, 0);
        transSampleSource(ctx(), st, &s.cc, s.paint);
        const uint16_t* p = layerPixels(s.layer());
        const uint16_t fill = mode == BM_OVERPRINT ? 0xffff : 0xfffe;
        EXPECT_EQ(p[0], fill);
        EXPECT_EQ(p[1], fill);
        EXPECT_EQ(p[2], 0x80 * 257);
        EXPECT_EQ(p[3], fill);
        EXPECT_EQ(s.layer()->sameColour, 1);
        transCompositeContextFree(ctx(), &s.cc);
    }
}

TEST_F(TransTest, SamplePositionsClampAtEveryEdge) {
    // A 4 x 3 raster placed at (2, 1) under a composite image of 8 x 5 pixels.
    Scene s(8, 5, 1);
    s.raster.family = 1;
    s.raster.width = 4;
    s.raster.height = 3;
    // The raster covers columns 2 to 5 and rows 1 to 3, which leaves pixels outside it on all four
    // sides.
    s.raster.matrix[4] = 2;
    s.raster.matrix[5] = 1;
    for (int i = 0; i < 12; ++i) s.s8.push_back(uint8_t(i * 10));
    s.raster.samples = s.s8.data();
    s.cc.layers = transLayerNew(ctx(), &s.cc, &s.group, 0, 0);
    transSampleSource(ctx(), st, &s.cc, s.paint);
    const uint16_t* p = layerPixels(s.layer());
    // One component and no headers make a row eight words, and dividing by 257 gives back the
    // sample byte. Pixel (3, 2) falls on column 1, row 1, which is sample 1 * 4 + 1 = 5, value 50.
    auto at = [&](int x, int y) { return p[y * 8 + x] / 257; };
    EXPECT_EQ(at(0, 0), 0);         // left of and above: first column and row
    EXPECT_EQ(at(7, 0), 30);        // right: last column of the first row
    EXPECT_EQ(at(0, 4), 80);        // below: first column of the last row
    EXPECT_EQ(at(7, 4), 110);       // beyond both: the last sample
    EXPECT_EQ(at(3, 2), 50);       // inside: column 1, row 1
    EXPECT_EQ(s.layer()->sameColour, 0);
    transCompositeContextFree(ctx(), &s.cc);
}

// The sample a pixel takes is the one its own position falls in, wherever
// its region begins: a raster scaled by 1.7 (no step of 16.16 is exact) in
// one region of 1000 pixels and in regions beginning further right gives
// the same pixels where they meet (stepped from each region's start, the
// rounding carried along a row took the next sample here and there, and a
// region cut into tile areas differed from the whole).
TEST_F(TransTest, SamplesTakenDoNotDependOnWhereTheRegionBegins) {
    for (const uint8_t interpolate : {0, 1}) {
        SCOPED_TRACE(int(interpolate));
        auto sampled = [&](int32_t from, int32_t width) {
            Scene s(width, 2, 1);
            // Moves the image right, so that pixel x of this region is the same device pixel as
            // from + x of the whole.
            s.cc.image.matrix[4] = float(from);
            s.raster.family = 1;
            // 1000 pixels at 1.7 reach only to about sample 588, so clamping at the right edge
            // cannot hide a difference.
            s.raster.width = 600;
            s.raster.height = 2;
            s.raster.interpolation = interpolate;
            s.raster.matrix[0] = 1.7f;
            s.raster.matrix[3] = 1.3f;
            // Neighbouring samples in a row always differ, because 37 is not a multiple of 251, so
            // taking the wrong column without interpolation changes the result.
            for (int i = 0; i < 1200; ++i) s.s8.push_back(uint8_t(i * 37 % 251));
            s.raster.samples = s.s8.data();
            s.cc.layers = transLayerNew(ctx(), &s.cc, &s.group, 0, 0);
            transSampleSource(ctx(), st, &s.cc, s.paint);
            const uint16_t* p = layerPixels(s.layer());
            // The words are copied out before the context that holds the layer is freed.
            std::vector<uint16_t> out(p, p + size_t(width) * 2);
            transCompositeContextFree(ctx(), &s.cc);
            return out;
        };
        const std::vector<uint16_t> whole = sampled(0, 1000);
        for (const int32_t from : {1, 255, 500, 873}) {
            const int32_t width = 1000 - from;
            const std::vector<uint16_t> part = sampled(from, width);
            int unlike = 0;
            for (int32_t y = 0; y < 2; ++y)
                for (int32_t x = 0; x < width; ++x)
                    unlike += part[size_t(y) * width + x] != whole[size_t(y) * 1000 + from + x];
            EXPECT_EQ(unlike, 0) << "region from " << from;
        }
    }
}

TEST_F(TransTest, InterpolationReadsNoSampleBeyondTheRow) {
    Scene s(4, 1, 1);
    s.raster.family = 1;
    s.raster.width = 2;
    s.raster.height = 1;
    s.raster.interpolation = 1;
    s.raster.matrix[0] = 2;  // each sample covers two pixels
    s.s16 = {0x1000, 0x3000};
    s.raster.bits = 16;
    s.raster.samples = s.s16.data();
    s.cc.layers = transLayerNew(ctx(), &s.cc, &s.group, 0, 0);
    transSampleSource(ctx(), st, &s.cc, s.paint);
    const uint16_t* p = layerPixels(s.layer());
    EXPECT_EQ(p[0], 0x1000);
    // Pixel 1 lies at raster position 0.5, a fraction of 128 in 256, so it takes 0x1000 plus half
    // of the 0x2000 step: 0x2000.
    EXPECT_EQ(p[1], 0x1000 + ((0x2000 * 128) >> 8));
    EXPECT_EQ(p[2], 0x3000);
    EXPECT_EQ(p[3], 0x3000);  // the last column is its own right neighbour
    transCompositeContextFree(ctx(), &s.cc);
}

TEST_F(TransTest, RowBandsOnWorkersEqualSerialSampling) {
    for (const uint8_t coverage : {0, 1}) {
        Scene serial(120, 10, 3), parallel(120, 10, 3);
        std::vector<uint8_t> samples;
        // Enough for 60 by 5 samples of four bytes; the pass without coverage reads three bytes a
        // sample and uses only the first 900.
        for (int i = 0; i < 60 * 5 * 4; ++i) samples.push_back(uint8_t(i * 13 + 7));
        for (Scene* s : {&serial, &parallel}) {
            s->raster.hasAlpha = coverage;
            s->raster.family = 3;
            s->raster.width = 60;
            s->raster.height = 5;
            s->raster.matrix[0] = 2;
            s->raster.matrix[3] = 2;
            s->raster.samples = samples.data();
            s->cc.layers = transLayerNew(ctx(), &s->cc, &s->group, 0, 1);
        }
        // The workers must be gone before the serial sampling and present for the parallel one.
        // This also removes those left by the previous pass of the loop.
        osWorkersDestroy(ctx());
        transSampleSource(ctx(), st, &serial.cc, serial.paint);
        ASSERT_EQ(osWorkersCreate(ctx(), 4, 0), 0);
        transSampleSource(ctx(), st, &parallel.cc, parallel.paint);
        // Seven words a pixel with coverage, three without: 8400 or 3600 words, doubled below
        // because memcmp counts bytes.
        const size_t words = size_t(120) * 10 * (coverage ? 7 : 3);
        EXPECT_EQ(std::memcmp(layerPixels(serial.layer()), layerPixels(parallel.layer()), words * 2), 0);
        EXPECT_EQ(serial.layer()->sameColour, parallel.layer()->sameColour);
        transCompositeContextFree(ctx(), &serial.cc);
        transCompositeContextFree(ctx(), &parallel.cc);
    }
    // A uniform raster gives a uniform layer in both ways.
    Scene flat(120, 10, 3);
    std::vector<uint8_t> same(3 * 4, 77);
    flat.raster.family = 3;
    flat.raster.width = 2;
    flat.raster.height = 2;
    flat.raster.samples = same.data();
    flat.cc.layers = transLayerNew(ctx(), &flat.cc, &flat.group, 0, 0);
    // The four workers of the last pass still exist here. The 2 by 2 raster is far smaller than
    // the image, so most pixels take clamped edge samples, which are 77 as well.
    transSampleSource(ctx(), st, &flat.cc, flat.paint);
    EXPECT_EQ(flat.layer()->sameColour, 1);
    EXPECT_EQ(flat.layer()->sameColourWords[1], 77 * 257);
    transCompositeContextFree(ctx(), &flat.cc);
}

// A raster of family 0 supplies no colour words, so all 3 * 2 * 2 words get the overprint fill.
// The dummy byte only gives samples a non-null address.
TEST_F(TransTest, ASourceWithoutSamplesIsFilled) {
    Scene s(3, 2, 2);
    s.raster.family = 0;
    s.raster.width = s.raster.height = 1;
    uint8_t dummy = 0;
    s.raster.samples = &dummy;
    s.paint->blendMode = BM_OVERPRINT;
    s.cc.layers = transLayerNew(ctx(), &s.cc, &s.group, 0, 0);
    transSampleSource(ctx(), st, &s.cc, s.paint);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(layerPixels(s.layer())[i], 0xffff);
    transCompositeContextFree(ctx(), &s.cc);
}

// Masks a uniform layer, whose single header and colour set sits in its node. Two pixels with
// different mask values can no longer share one set, so the layer must come out with its own words
// and headers for each pixel.
TEST_F(TransTest, SoftMasks) {
    Scene s(2, 1, 2);
    s.cc.layers = transLayerNew(ctx(), &s.cc, &s.group, 1, 0);
    CompositeLayer* l = s.layer();
    l->node.header[0] = l->node.header[1] = l->node.header[2] = l->node.header[3] = 0x8000;
    pnColour(&l->node)[0] = 0x6000;
    pnColour(&l->node)[1] = 0xffff;
    RasterObject mask{};
    const float id[6] = {1, 0, 0, 1, 0, 0};
    std::memcpy(mask.matrix, id, sizeof id);
    mask.width = 2;
    mask.height = 1;
    const uint16_t h[2] = {0x8000, 0};
    mask.samples = h;
    ASSERT_EQ(transApplySoftMask(ctx(), st, &s.cc, l, &mask, 0), 0);
    // Fetched again from the context, so the checks do not rely on the old pointer still being the
    // layer in the list.
    l = s.layer();
    EXPECT_EQ(l->uniform, 0);
    EXPECT_EQ(l->perPixelHeaders, 1);
    // A pixel is four headers and two colours, six words, so p[6] begins the second pixel, the one
    // with mask value 0.
    const uint16_t* p = layerPixels(l);
    // 0x8000 leaves colours and alphas unchanged.
    EXPECT_EQ(p[0], 0x8000);
    EXPECT_EQ(p[4], 0x6000);
    EXPECT_EQ(p[5], 0xffff);
    // 0: alpha and group alpha 0, colours 0 except the unpainted one; the shapes stay.
    EXPECT_EQ(p[6], 0);
    EXPECT_EQ(p[7], 0x8000);
    EXPECT_EQ(p[8], 0);
    EXPECT_EQ(p[10], 0);
    EXPECT_EQ(p[11], 0xffff);
    // With alpha-is-shape the shapes follow.
    ASSERT_EQ(transApplySoftMask(ctx(), st, &s.cc, l, &mask, 1), 0);
    // The first call left this shape at 0x8000, so a 0 here can only come from the second.
    EXPECT_EQ(layerPixels(s.layer())[7], 0);
    // 0 makes the next allocation fail and -1 turns that off. The setting is global, so it has to
    // be restored before anything else allocates.
    gMemFailAfter = 0;
    CompositeLayer* u = transLayerNew(ctx(), &s.cc, &s.group, 1, 0);
    EXPECT_EQ(u, nullptr);
    gMemFailAfter = -1;
    u = transLayerNew(ctx(), &s.cc, &s.group, 1, 0);
    // Linked at the head of the list, the new layer belongs to the context and is released with
    // it, even after the failed call.
    u->next = s.cc.layers;
    s.cc.layers = u;
    gMemFailAfter = 0;
    // The layer is uniform again, so masking it needs new pixel storage; that allocation fails and
    // the error is returned.
    EXPECT_EQ(transApplySoftMask(ctx(), st, &s.cc, u, &mask, 0), E_VMerror);
    gMemFailAfter = -1;
    transCompositeContextFree(ctx(), &s.cc);
}
