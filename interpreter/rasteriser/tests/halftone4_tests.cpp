// The packed 4-bit halftoned format against references computed here: levels
// on one of the sixteen values are solid, others mix their two neighbouring
// values by the threshold screen at the level table's position; thin lines,
// odd columns, image rows, image masks and clipped glyphs over threshold screens,
// the mirror of a flipped image, and stochastic agreement of fills, images and glyphs.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "colour.h"
#include "halftoned.h"
#include "rasterprivate.h"
#include "rastertest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

constexpr int32_t kW = 150, kH = 10;

class Ht4Test : public rastertest::PaintStateTest {
protected:
    BandBuffer* make(uint32_t bits = 4, uint8_t fill = 0xa5) {
        const VmValue r = shapeRect(ctx(), 0, 0, kW, kH);
        BandRequest req{bandKey(bits, BR_ONE) | 2 | BR_ALLOCATE, 0, nullptr, 0, 0};
        BandBuffer* b = bandCreate(ctx(), &req, shapeOf(r));
        shapeReleaseRef(ctx(), shapeOf(r));
        if (!bandIsError(b)) std::memset(b->buffer, fill, size_t(b->size));
        return b;
    }
    void level(uint16_t v) {
        names[0] = nameSystem(ctx(), SN_All);
        levels[0] = v;
        table = ColourantLevelTable{1, names, levels};
        gs->colourantLevelTable = &table;
        gs->colour.family = FAM_GRAY;
        gs->colour.colorantName = VM_NULL;
    }
    void thresholds(int w, int h, uint32_t seed, bool file = false) {
        std::mt19937 rng(seed);
        tbytes.assign(size_t(w * h), 0);
        std::string hex;
        char buf[4];
        for (auto& v : tbytes) {
            v = uint8_t(1 + rng() % 255);
            std::snprintf(buf, sizeof buf, "%02x", v);
            hex += buf;
        }
        if (file) gfxtest::defineStringFile(ctx());
        job->run(std::string("<< /HalftoneType ") + (file ? "6" : "3") + " /Width " + std::to_string(w) +
                 " /Height " + std::to_string(h) + " /Thresholds <" + hex + ">" + (file ? " _strfile" : "") +
                 " >> sethalftone");
        ASSERT_EQ(job->lastError(), "");
        tw = w;
        th = h;
    }
    int thresholdAt(int64_t x, int64_t y) const { return tbytes[size_t((y % th) * tw + x % tw)]; }
    // The nibble a level byte a gives pixel (x, y): breakpoints 17k.
    int want(int a, int64_t x, int64_t y, bool invert) const {
        int n;
        if ((a >> 4) == (a & 15)) {
            n = a & 15;
        } else {
            const int lower = std::min(a / 17, 14);
            const int s = int(std::lround(double(a - 17 * lower) / 17.0 * 255.0));
            n = lower + (s >= thresholdAt(x, y) ? 1 : 0);
        }
        return invert ? n ^ 15 : n;
    }
    static int nibble(const BandBuffer* b, int32_t x, int32_t y) {
        const int64_t c = x + b->originX;
        return (bandRow(b, y)[c >> 1] >> (4 * (c & 1))) & 15;
    }
    static bool bitAt(const BandBuffer* b, int32_t x, int32_t y) {
        return (bandRow(b, y)[(x + b->originX) >> 3] >> ((x + b->originX) & 7)) & 1;
    }
    static int initial(const BandBuffer* b, int32_t x, uint8_t fill) { return (fill >> (4 * ((x + b->originX) & 1))) & 15; }
    int fillRect(BandBuffer* b, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        const VmValue s = shapeRect(ctx(), x0, y0, x1, y1);
        const VmValue clip = shapeRect(ctx(), -1000, -1000, 1000, 1000);
        const int e = b->procs->fillShape(ctx(), b, shapeOf(clip), shapeOf(s));
        shapeReleaseRef(ctx(), shapeOf(s));
        shapeReleaseRef(ctx(), shapeOf(clip));
        return e;
    }
    // A fill, an image row and a glyph of one level give the same nibbles, each
    // pixel one of the level's two neighbouring values.
    void fillsImagesAndGlyphsAgree(const std::string& setup) {
        job->run(setup);
        ASSERT_EQ(job->lastError(), "");
        for (bool invert : {false, true})
            for (int a : {0x12, 0x80, 0xe5}) {
                BandBuffer* f = make(4, 0);
                BandBuffer* im = make(4, 0);
                for (BandBuffer* b : {f, im})
                    if (invert) b->invertMask = ~uint64_t(0);
                level(uint16_t(a << 8 | 0x40));
                ASSERT_EQ(fillRect(f, 0, 0, kW, kH), 0);
                std::vector<uint8_t> samples(kW, uint8_t(a));
                const float m[6] = {1, 0, 0, float(kH), 0, 0};
                const VmValue clip = shapeRect(ctx(), 0, 0, kW, kH);
                const int32_t row = 0;
                ASSERT_EQ(im->procs->imageRow8(ctx(), im, shapeOf(clip), const_cast<int32_t*>(&row), m, 1, samples.data(),
                                               kW, 1, nullptr),
                          0);
                ASSERT_EQ(std::memcmp(im->buffer, f->buffer, size_t(f->size)), 0) << setup << " " << invert << " " << a;
                // Every pixel is one of the level's two neighbouring values.
                const int lower = a / 17;
                for (int32_t y = 0; y < kH; ++y)
                    for (int32_t x = 0; x < kW; ++x) {
                        const int n = nibble(f, x, y) ^ (invert ? 15 : 0);
                        ASSERT_TRUE(n == lower || n == lower + 1) << a << " " << n;
                    }
                std::vector<uint8_t> bytes(sizeof(CachedGlyph) + 8 * 6 + 8, 0);
                auto* g = reinterpret_cast<CachedGlyph*>(bytes.data());
                g->dataOffset = int32_t(sizeof(CachedGlyph));
                g->width = 40;
                g->height = 6;
                for (int i = 0; i < 6 * 8; ++i) bytes[sizeof(CachedGlyph) + size_t(i)] = uint8_t(0x33 + 7 * i);
                BandBuffer* gl = make(4, 0);
                if (invert) gl->invertMask = ~uint64_t(0);
                const GlyphPlacement p{51, 8, g};
                const VmValue bounds = shapeRect(ctx(), 51, 2, 91, 8);
                ASSERT_EQ(gl->procs->fillGlyphs(ctx(), gl, shapeOf(clip), &p, 1, shapeOf(bounds)), 0);
                int painted = 0;
                for (int32_t y = 2; y < 8; ++y)
                    for (int32_t x = 51; x < 91; ++x) {
                        const int i = x - 51, k = 7 - y;
                        if ((bytes[sizeof(CachedGlyph) + size_t(k * 8 + i / 8)] >> (i % 8)) & 1) {
                            ++painted;
                            ASSERT_EQ(nibble(gl, x, y), nibble(f, x, y)) << x << " " << y;
                        } else {
                            ASSERT_EQ(nibble(gl, x, y), 0);
                        }
                    }
                EXPECT_GT(painted, 0);
                shapeReleaseRef(ctx(), shapeOf(bounds));
                shapeReleaseRef(ctx(), shapeOf(clip));
                for (BandBuffer* b : {f, im, gl}) bandFree(ctx(), b);
            }
    }
    // Writes the samples a general row's walk gives each pixel into the two
    // contone bands that tell a reference which sample a pixel takes.
    void modelInto(BandBuffer* s1, BandBuffer* s2, ShapeObj* clip, int32_t v, const float* m,
                   const std::vector<uint8_t>& samples, rastertest::Kind0Walk walk) {
        const std::vector<int> got =
            rastertest::kind0Values(ctx(), clip, v, m, samples.data(), int32_t(samples.size()), walk, kW, kH);
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                const int s = got[size_t(y) * kW + size_t(x)];
                bandRow(s1, y)[x] = s < 0 ? 0x11 : uint8_t(s);
                bandRow(s2, y)[x] = s < 0 ? 0x22 : uint8_t(s);
            }
    }
    VmValue names[1];
    uint16_t levels[1];
    ColourantLevelTable table{};
    int tw = 1, th = 1;
    std::vector<uint8_t> tbytes;
};

TEST_F(Ht4Test, FlatFillsMixTheNeighbouringValues) {
    thresholds(7, 3, 5);
    // Every 0x0c40, and the ends of the solid ranges (below 256, from 0xff00).
    std::vector<uint16_t> all;
    for (int v = 0; v <= 0x10000; v += 0x0c40) all.push_back(uint16_t(std::min(v, 0xffff)));
    for (uint16_t v : {uint16_t(0x00ff), uint16_t(0xff00), uint16_t(0xfffe)}) all.push_back(v);
    for (bool invert : {false, true}) {
        for (const uint16_t lv : all) {
            BandBuffer* b = make();
            ASSERT_FALSE(bandIsError(b));
            if (invert) b->invertMask = ~uint64_t(0);
            level(lv);
            ASSERT_EQ(fillRect(b, 3, 1, 141, 9), 0);
            for (int32_t y = 0; y < kH; ++y)
                for (int32_t x = 0; x < kW; ++x) {
                    const bool inside = x >= 3 && x < 141 && y >= 1 && y < 9;
                    if (!inside || lv == 0xffff)
                        ASSERT_EQ(nibble(b, x, y), initial(b, x, 0xa5)) << lv << " " << x << " " << y;
                    else
                        ASSERT_EQ(nibble(b, x, y), want(lv >> 8, x, y, invert)) << invert << " " << lv << " " << x << " " << y;
                }
            bandFree(ctx(), b);
        }
    }
    // 0x1180 is solid 1; 0x1280 screens between 1 and 2 (here over thresholds 1, 17, 33, ...).
    job->run("<< /HalftoneType 3 /Width 16 /Height 1 /Thresholds <01112131415161718191a1b1c1d1e1f1> >> sethalftone");
    ASSERT_EQ(job->lastError(), "");
    BandBuffer* b = make();
    level(0x1180);
    ASSERT_EQ(fillRect(b, 0, 0, kW, kH), 0);
    for (int32_t x = 0; x < kW; ++x) ASSERT_EQ(nibble(b, x, 4), 1);
    level(0x1280);
    ASSERT_EQ(fillRect(b, 0, 0, kW, kH), 0);
    int ones = 0, twos = 0;
    for (int32_t x = 0; x < kW; ++x) {
        const int n = nibble(b, x, 4);
        ASSERT_TRUE(n == 1 || n == 2) << n;
        (n == 1 ? ones : twos)++;
    }
    EXPECT_GT(ones, 0);
    EXPECT_GT(twos, 0);
    bandFree(ctx(), b);
}

TEST_F(Ht4Test, ScreensThatRepeatLateMixThroughAWindow) {
    // Period 206 shifted by 172 a tile height: the lattice repeats every 206 rows, a periodic
    // tile; taken as not repeating exactly, a window tile of 12 rows moved down a band of 40.
    std::mt19937 rng(23);
    std::string hex;
    char buf[4];
    for (int i = 0; i < 412; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", unsigned(rng() % 256));
        hex += buf;
    }
    job->run("<< /HalftoneType 16 /Width 37 /Height 5 /Width2 3 /Height2 7 /Thresholds <" + hex + "> >> sethalftone");
    ASSERT_EQ(job->lastError(), "");
    const HalftoneScreen* s = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Gray));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(htScreenRepeatRows(s), 0);
    ASSERT_TRUE(s->flags & HS_FITS);
    ASSERT_EQ(s->brickHeight, 206);
    for (const bool exact : {true, false}) {
    SCOPED_TRACE(exact ? "repeating exactly" : "not repeating exactly");
    if (!exact) const_cast<HalftoneScreen*>(s)->flags &= ~uint32_t(HS_FITS);
    const VmValue area = shapeRect(ctx(), -3, -9, 147, 31);
    BandRequest req{bandKey(4, BR_ONE) | 2 | BR_ALLOCATE, 0, nullptr, 0, 0};
    BandBuffer* b = bandCreate(ctx(), &req, shapeOf(area));
    shapeReleaseRef(ctx(), shapeOf(area));
    ASSERT_FALSE(bandIsError(b));
    for (int a : {0x23, 0x80, 0xe9}) {
        std::memset(b->buffer, 0xa5, size_t(b->size));
        level(uint16_t(a << 8 | 0x40));
        ASSERT_EQ(fillRect(b, -2, -8, 140, 30), 0);
        auto* p = static_cast<Ht4Private*>(b->priv);
        ASSERT_NE(p->tile, nullptr);
        EXPECT_EQ(bool(p->tile->periodic), exact);
        EXPECT_EQ(p->tile->rows, exact ? 206 : 12);
        const int lower = std::min(a / 17, 14);
        const int sv = int(std::lround(double(a - 17 * lower) / 17.0 * 255.0));
        for (int32_t y = -9; y < 31; ++y)
            for (int32_t x = -3; x < 147; ++x) {
                if (!(x >= -2 && x < 140 && y >= -8 && y < 30)) {
                    ASSERT_EQ(nibble(b, x, y), initial(b, x, 0xa5));
                    continue;
                }
                int64_t px = x + b->originX, py = y;
                htTilePhase(&px, &py, s);
                const int want = lower + (sv >= s->data[(py + 1) * s->rowStride + px] ? 1 : 0);
                ASSERT_EQ(nibble(b, x, y), want) << a << " " << x << " " << y;
            }
    }
    bandFree(ctx(), b);
    }
}

TEST_F(Ht4Test, ThinLinesAndOddColumns) {
    thresholds(4, 4, 9);
    for (const auto& [lv, n] : {std::pair{uint16_t(0x7fff), 7}, std::pair{uint16_t(0x8000), 8}}) {
        BandBuffer* b = make();
        level(lv);
        const int64_t seg[4] = {int64_t(2) << 12 | 2048, int64_t(5) << 12 | 2048, int64_t(100) << 12 | 2048,
                                int64_t(5) << 12 | 2048};
        const VmValue clip = shapeRect(ctx(), 0, 0, kW, kH);
        ASSERT_EQ(b->procs->drawLines(ctx(), b, shapeOf(clip), seg, 1, nullptr), 0);
        for (int32_t x = 3; x < 99; ++x) EXPECT_EQ(nibble(b, x, 5), n) << x;
        EXPECT_EQ(nibble(b, 120, 5), initial(b, 120, 0xa5));
        // One point at an odd column: only the high nibble of its byte changes.
        const int64_t point[4] = {int64_t(7) << 12 | 2048, int64_t(2) << 12 | 2048, int64_t(7) << 12 | 2048,
                                  int64_t(2) << 12 | 2048};
        ASSERT_EQ(b->procs->drawLines(ctx(), b, shapeOf(clip), point, 1, nullptr), 0);
        EXPECT_EQ(bandRow(b, 2)[3], uint8_t(n << 4 | 0x5));
        EXPECT_EQ(bandRow(b, 2)[2], 0xa5);
        shapeReleaseRef(ctx(), shapeOf(clip));
        bandFree(ctx(), b);
    }
}

TEST_F(Ht4Test, ImageRowsMixTheirSamples) {
    thresholds(5, 3, 13);
    std::vector<uint8_t> samples(30);
    std::mt19937 rng(2);
    for (auto& s : samples) s = uint8_t(rng() % 256);
    samples[3] = 0x22;  // on a value: solid
    const struct {
        int kind;
        float m[6];
    } rows[] = {
        {1, {4.5f, 0, 0, 2.0f, 3.2f, 1.0f}},
        {1, {-0.6f, 0, 0, -1.5f, 140.0f, 9.0f}},
        {2, {0, 0.3f, 5.0f, 0, 20.0f, 0.5f}},
        {0, {3.0f, 0.2f, -0.4f, 2.5f, 10.0f, 0.5f}},
        // General rows turned through several angles, samples wider and narrower than pixels.
        {0, {2.462f, 0.4341f, -0.6512f, 3.693f, 30.0f, -3.0f}},
        {0, {1.5155f, 0.875f, -1.3125f, 2.2733f, 60.0f, -2.0f}},
        {0, {-1.125f, 1.9486f, -2.9228f, -1.6875f, 150.0f, -1.0f}},
        {0, {-0.5638f, -0.2052f, 0.3078f, -0.8457f, 130.0f, 9.0f}},
        {0, {0.225f, -0.3897f, 0.5846f, 0.3375f, 120.0f, 10.0f}},
        {3, {1.9f, -0.8f, 0.8f, 1.9f, 40.0f, 3.0f}},
        // A thin row placed from far away whose samples are longer than the band.
        {0, {86602.5f, 50000.0f, -0.75f, 1.3f, -1775250.875f, -1024994.65f}},
    };
    for (bool invert : {false, true})
        for (const auto& r : rows) {
            const int32_t v = 1;
            const VmValue clip = shapeRect(ctx(), 0, 0, kW, kH);
            BandBuffer* s1 = make(8, 0x11);
            BandBuffer* s2 = make(8, 0x22);
            for (BandBuffer* s : {s1, s2})  // kind 3 is placed as kind 0
                ASSERT_EQ(s->procs->imageRow8(ctx(), s, shapeOf(clip), const_cast<int32_t*>(&v), r.m,
                                              r.kind == 3 ? 0 : r.kind, samples.data(), 30, 1, nullptr),
                          0);
            // General rows take their samples by the halftoned formats' walk.
            if (r.kind == 0 || r.kind == 3) modelInto(s1, s2, shapeOf(clip), v, r.m, samples, rastertest::Kind0Walk::Tail);
            BandBuffer* b = make();
            if (invert) b->invertMask = ~uint64_t(0);
            ASSERT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(clip), const_cast<int32_t*>(&v), r.m, r.kind,
                                          samples.data(), 30, 1, nullptr),
                      0);
            int covered = 0;
            for (int32_t y = 0; y < kH; ++y)
                for (int32_t x = 0; x < kW; ++x) {
                    const uint8_t a = bandRow(s1, y)[x], c = bandRow(s2, y)[x];
                    if (a == 0x11 && c == 0x22) {
                        ASSERT_EQ(nibble(b, x, y), initial(b, x, 0xa5)) << r.kind << " " << x << " " << y;
                        continue;
                    }
                    ++covered;
                    ASSERT_EQ(nibble(b, x, y), want(a != 0x11 ? a : c, x, y, invert)) << r.kind << " " << x << " " << y;
                }
            EXPECT_GT(covered, 0) << r.kind << " at " << r.m[4];
            shapeReleaseRef(ctx(), shapeOf(clip));
            for (BandBuffer* s : {s1, s2, b}) bandFree(ctx(), s);
        }
}

TEST_F(Ht4Test, StochasticFillsImagesAndGlyphsAgree) { fillsImagesAndGlyphsAgree("<< /HalftoneType 99 /DotSize 2 >> sethalftone"); }

// Accurate screens of every angle kind (at 72 dots per inch, cells of 6 pixels).
TEST_F(Ht4Test, AccurateFillsImagesAndGlyphsAgree) {
    for (const char* angle : {"0", "45", "30"}) {
        fillsImagesAndGlyphsAgree(std::string("<< /HalftoneType 1 /Frequency 12 /Angle ") + angle +
                                  " /AccurateScreens true /SpotFunction {dup mul exch dup mul add 1 exch sub} >> "
                                  "sethalftone");
        const HalftoneScreen* sc = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Gray));
        ASSERT_NE(sc, nullptr);
        EXPECT_NE(sc->flags & HS_ACCURATE_CLASS, 0u) << angle;
    }
    job->run("initgraphics");
}

}  // namespace

namespace {

// Image masks of every kind and a glyph clipped on one side over threshold
// screens from strings and from files: each covered pixel takes the nibble the
// reference gives its level there, every other pixel keeps its byte.
TEST_F(Ht4Test, ImageMasksAndClippedGlyphsOverThresholdScreens) {
    const uint8_t samples[4] = {0xb5, 0x3c, 0xff, 0x81};
    const struct {
        uint8_t kind;
        float m[6];
    } rows[] = {
        {1, {3.5f, 0, 0, 2.25f, 4.2f, 1.3f}},
        {1, {-2.5f, 0, 0, -1.5f, 150.2f, 11.0f}},
        {2, {0, 0.4f, 6.0f, 0, 3.0f, 0.5f}},
        {0, {2.0f, 0.3f, -0.5f, 2.0f, 20.0f, 0.5f}},
    };
    for (bool file : {false, true}) {
        SCOPED_TRACE(file ? "HalftoneType 6" : "HalftoneType 3");
        thresholds(5, 3, 17, file);
        for (const auto& r : rows)
            for (int32_t v : {0, 2}) {
                ImageRowRecord row{r.kind, {r.m[0], r.m[1], r.m[2], r.m[3], r.m[4], r.m[5]}, 32, v, samples};
                const VmValue clip = shapeRect(ctx(), 0, 0, kW, kH);
                // Coverage from the 1-bit format's solid path.
                BandBuffer* solid = make(1, 0x00);
                level(0xfffe);
                ASSERT_EQ(solid->procs->imageMaskRow(ctx(), solid, shapeOf(clip), &row), 0);
                BandBuffer* b = make();
                level(0x6a00);
                ASSERT_EQ(b->procs->imageMaskRow(ctx(), b, shapeOf(clip), &row), 0);
                int covered = 0;
                for (int32_t y = 0; y < kH; ++y)
                    for (int32_t x = 0; x < kW; ++x) {
                        if (bitAt(solid, x, y)) {
                            ++covered;
                            ASSERT_EQ(nibble(b, x, y), want(0x6a, x, y, false)) << int(r.kind) << " " << x << " " << y;
                        } else {
                            ASSERT_EQ(nibble(b, x, y), initial(b, x, 0xa5)) << int(r.kind) << " " << x << " " << y;
                        }
                    }
                EXPECT_GT(covered, 0) << int(r.kind);
                shapeReleaseRef(ctx(), shapeOf(clip));
                renderFreeScratch(ctx());
                bandFree(ctx(), solid);
                bandFree(ctx(), b);
            }
        // A glyph clipped at column 61, its left edge at an odd column.
        std::mt19937 rng(4);
        const uint16_t w = 70, h = 9;
        std::vector<uint8_t> bytes(sizeof(CachedGlyph) + 12 * h + 8);
        auto* g = reinterpret_cast<CachedGlyph*>(bytes.data());
        g->kind = 0;
        g->dataOffset = int32_t(sizeof(CachedGlyph));
        g->width = w;
        g->height = h;
        uint8_t* bits = bytes.data() + sizeof(CachedGlyph);
        for (int k = 0; k < h; ++k)
            for (int i = 0; i < w; ++i)
                if (rng() % 3) bits[k * glyphRowBytes(g) + i / 8] |= uint8_t(1 << (i % 8));
        BandBuffer* b = make();
        level(0x9000);
        const GlyphPlacement p{31, 10, g};
        const VmValue clip = shapeRect(ctx(), 0, 0, 61, kH);
        const VmValue bounds = shapeRect(ctx(), 31, 1, 101, 10);
        ASSERT_EQ(b->procs->fillGlyphs(ctx(), b, shapeOf(clip), &p, 1, shapeOf(bounds)), 0);
        int painted = 0;
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                const int i = x - 31, k = 10 - 1 - y;
                const bool set = i >= 0 && i < w && k >= 0 && k < h && x < 61 &&
                                 ((bits[k * glyphRowBytes(g) + i / 8] >> (i % 8)) & 1);
                if (set) {
                    ++painted;
                    ASSERT_EQ(nibble(b, x, y), want(0x90, x, y, false)) << x << " " << y;
                } else {
                    ASSERT_EQ(nibble(b, x, y), initial(b, x, 0xa5)) << x << " " << y;
                }
            }
        EXPECT_GT(painted, 0);
        shapeReleaseRef(ctx(), shapeOf(clip));
        shapeReleaseRef(ctx(), shapeOf(bounds));
        bandFree(ctx(), b);
    }
}

// A kind value other than the general ones (0 and 3) and rows along device
// rows (1) places the row along a device column: the nibbles of kind 2, by
// its placement, which keeps the image's run list.
TEST_F(Ht4Test, OtherKindsTakeTheColumnPlacement) {
    thresholds(5, 3, 17);
    std::vector<uint8_t> samples(12);
    std::mt19937 rng(6);
    for (auto& v : samples) v = uint8_t(rng() % 256);
    const float m[6] = {0, 0.75f, 3.0f, 0, 20.0f, 1.3f};
    const VmValue clip = shapeRect(ctx(), 0, 0, kW, kH);
    BandBuffer* two = make();
    int32_t v = 4;
    ASSERT_EQ(two->procs->imageRow8(ctx(), two, shapeOf(clip), &v, m, 2, samples.data(), 12, 1, nullptr), 0);
    for (int kind : {5, -1, 255}) {
        SCOPED_TRACE(kind);
        BandBuffer* b = make();
        ASSERT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(clip), &v, m, kind, samples.data(), 12, 1, nullptr), 0);
        EXPECT_EQ(static_cast<const Ht4Private*>(b->priv)->imgRunsWidth, 12);
        int painted = 0;
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                ASSERT_EQ(nibble(b, x, y), nibble(two, x, y)) << x << " " << y;
                painted += nibble(b, x, y) != initial(b, x, 0xa5);
            }
        EXPECT_GT(painted, 0);
        bandFree(ctx(), b);
    }
    bandFree(ctx(), two);
    shapeReleaseRef(ctx(), shapeOf(clip));
}

// A flipped image row is the exact mirror of the unflipped one: the pixel at
// x takes the sample the unflipped row gives the pixel mirrored about the
// row's centre, screened at x.
TEST_F(Ht4Test, AFlippedImageIsTheMirrorOfTheUnflipped) {
    thresholds(5, 3, 23);
    std::vector<uint8_t> samples(40);
    std::mt19937 rng(9);
    for (auto& s : samples) s = uint8_t(rng() % 256);
    const int32_t v = 0;
    // Columns 10.05 to 101.95 (40 samples of 2.3 pixels): no pixel centre on a sample edge;
    // mirrored about 56, pixel x is pixel 111 - x.
    const float plain[6] = {2.3f, 0, 0, 7.0f, 10.05f, 1.5f}, flipped[6] = {-2.3f, 0, 0, 7.0f, 101.95f, 1.5f};
    for (bool invert : {false, true}) {
        const VmValue clip = shapeRect(ctx(), 0, 0, kW, kH);
        BandBuffer* s1 = make(8, 0x11);
        BandBuffer* s2 = make(8, 0x22);
        for (BandBuffer* s : {s1, s2})
            ASSERT_EQ(s->procs->imageRow8(ctx(), s, shapeOf(clip), const_cast<int32_t*>(&v), plain, 1, samples.data(),
                                          40, 1, nullptr),
                      0);
        BandBuffer* b = make();
        if (invert) b->invertMask = ~uint64_t(0);
        ASSERT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(clip), const_cast<int32_t*>(&v), flipped, 1, samples.data(), 40,
                                      1, nullptr),
                  0);
        int covered = 0;
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                const int32_t mx = 111 - x;
                const bool inside = mx >= 0 && mx < kW;
                const uint8_t a = inside ? bandRow(s1, y)[mx] : 0x11, c = inside ? bandRow(s2, y)[mx] : 0x22;
                if (a == 0x11 && c == 0x22) {
                    ASSERT_EQ(nibble(b, x, y), initial(b, x, 0xa5)) << x << " " << y;
                    continue;
                }
                ++covered;
                ASSERT_EQ(nibble(b, x, y), want(a != 0x11 ? a : c, x, y, invert)) << invert << " " << x << " " << y;
            }
        EXPECT_EQ(covered, 92 * 7);
        shapeReleaseRef(ctx(), shapeOf(clip));
        for (BandBuffer* s : {s1, s2, b}) bandFree(ctx(), s);
    }
}


// Rows of images along device rows and columns and of general matrices,
// several rows of one image into one band: under threshold, brick-shifted, accurate and stochastic
// screens, rows up-sampled, down-sampled and flipped, with the screen changed
// between rows, a rectangle that moves, two spans and a row taken again,
// every pixel is its sample's lower or upper value by the threshold at that
// pixel (under a stochastic screen, by the bit of its level's pattern there).
TEST_F(Ht4Test, ImageRowsAlongAnAxisKeepTheirRunsAndMixEachPixel) {
    PageDeviceRecord pd{};
    pd.xres = pd.yres = 600;
    GsState* g = gsCurrent(ctx());
    PageDeviceRecord* savedPd = g->pd;
    g->pd = &pd;
    const char* const screens[] = {
        nullptr,
        "<< /HalftoneType 1 /Frequency 53 /Angle 15 /SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone",
        "<< /HalftoneType 1 /Frequency 60 /Angle 30 /AccurateScreens true "
        "/SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone",
        "<< /HalftoneType 99 /DotSize 1 >> sethalftone",
        "<< /HalftoneType 99 /DotSize 2 >> sethalftone",
    };
    auto install = [&](int screen) {
        if (screens[screen])
            job->run(screens[screen]);
        else
            thresholds(5, 3, 13);
        ASSERT_EQ(job->lastError(), "");
    };
    const struct {
        int kind;
        float m[6];
    } images[] = {
        {1, {2.5f, 0, 0, 1.25f, 3.3f, 0.2f}},     {1, {0.45f, 0, 0, 1.25f, 7.0f, 0}},
        {1, {-3.0f, 0, 0, -1.25f, 140.4f, 9.9f}}, {1, {-0.45f, 0, 0, 1.25f, 140.0f, 0}},
        {2, {0, 1.5f, 2.5f, 0, 0.4f, 0.2f}},      {2, {0, 0.3f, 3.0f, 0, 2.0f, 0.5f}},
        {2, {0, -1.25f, -2.5f, 0, 140.0f, 9.7f}},
        // General rows: turned by 30 degrees (spans of a few pixels), a row
        // barely turned (spans of many pixels on one sample), flipped samples
        // narrower than pixels, and a row of kind 3.
        {0, {1.5155f, 0.875f, -1.3125f, 2.2733f, 60.0f, -2.0f}},  {0, {3.0f, 0.05f, -0.06f, 1.25f, 3.3f, 0.2f}},
        {0, {-0.5638f, -0.2052f, 0.3078f, -0.8457f, 130.0f, 9.0f}}, {3, {1.9f, -0.8f, 0.8f, 1.9f, 40.0f, 3.0f}},
        // A row barely turned whose samples are narrower than pixels: wide spans.
        {0, {0.45f, 0.02f, -0.02f, 1.25f, 7.0f, 0.2f}},
    };
    std::mt19937 rng(31);
    const VmValue wide = shapeRect(ctx(), 0, 0, kW, kH), narrow = shapeRect(ctx(), 20, 0, 120, kH);
    const VmValue a = shapeRect(ctx(), 5, 0, 61, 7), b2 = shapeRect(ctx(), 70, 3, 140, kH);
    const VmValue two = shapeUnion(ctx(), shapeOf(a), shapeOf(b2), 0);
    ASSERT_FALSE(vmIsCode(two));
    const struct {
        int32_t v;
        int screen;
        VmValue clip;
    } calls[] = {{0, 0, wide}, {1, 0, wide}, {2, 0, wide}, {3, 1, wide}, {4, 1, wide},
                 {5, 2, narrow}, {6, 2, narrow}, {2, 0, two}, {3, 0, two},
                 {4, 3, wide},   {5, 4, wide},   {6, 4, narrow}, {7, 3, two}, {1, 0, wide}};
    for (const auto& im : images)
        for (bool invert : {false, true}) {
            BandBuffer* b = make();
            if (invert) b->invertMask = ~uint64_t(0);
            const auto* t = reinterpret_cast<const HtLevelTable*>(b->shared);
            ASSERT_NE(t, nullptr);
            std::vector<int> want(size_t(kW) * kH, -1);  // -1: untouched
            for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
                const auto& c = calls[i];
                SCOPED_TRACE("kind " + std::to_string(im.kind) + " m " + std::to_string(im.m[0] + im.m[1]) + " call " +
                             std::to_string(i) + " invert " + std::to_string(invert));
                install(c.screen);
                const HalftoneScreen* hs = htScreenForColourant(ctx(), g->halftone, nameSystem(ctx(), SN_Gray));
                ASSERT_NE(hs, nullptr);
                std::vector<uint8_t> samples(40);
                for (auto& v : samples) v = uint8_t(rng() % 256);
                samples[7] = 0x33;  // on a value: solid
                int32_t v = c.v;
                BandBuffer* s1 = make(8, 0x11);
                BandBuffer* s2 = make(8, 0x22);
                for (BandBuffer* s : {s1, s2, b})  // the contone bands place kind 3 as kind 0
                    ASSERT_EQ(s->procs->imageRow8(ctx(), s, shapeOf(c.clip), &v, im.m,
                                                  s != b && im.kind == 3 ? 0 : im.kind, samples.data(), 40, 1, nullptr),
                              0);
                // General rows take their samples by the halftoned formats' walk of the screen's kind.
                if (im.kind == 0 || im.kind == 3)
                    modelInto(s1, s2, shapeOf(c.clip), c.v, im.m, samples,
                              (hs->flags & (HS_STOCHASTIC | HS_ACCURATE_CLASS)) ? rastertest::Kind0Walk::Floor
                                                                                : rastertest::Kind0Walk::Tail);
                // Packed kind 1 rows of flipped samples narrower than pixels under a
                // threshold screen walk from their left end: the rightmost pixel takes the
                // sample under its centre, where the contone row's walk from the right end
                // always gives it the sample at that end.
                const bool leftWalk = im.kind == 1 && im.m[0] < 0 && im.m[0] > -1 &&
                                      !(hs->flags & (HS_STOCHASTIC | HS_ACCURATE_CLASS));
                // Under accurate and stochastic screens they step through their
                // samples by the rounded source advance per pixel, as the 1-bit
                // format's rows do.
                // Upright ones under a threshold screen walk in device distance
                // from the left end, the first pixel on the sample under its
                // centre.
                std::vector<int> stepped;
                if (im.kind == 1 && std::fabs(double(im.m[0])) * 16384.0 < 16384.5) {
                    if (hs->flags & (HS_STOCHASTIC | HS_ACCURATE_CLASS))
                        stepped = rastertest::kind1StepSamples(shapeOf(c.clip), c.v, im.m, 40, false, kW, kH);
                    else if (im.m[0] > 0)
                        stepped = rastertest::kind1BoundarySamples(shapeOf(c.clip), c.v, im.m, 40, kW, kH);
                }
                for (int32_t y = 0; y < kH; ++y)
                    for (int32_t x = 0; x < kW; ++x) {
                        const uint8_t p = bandRow(s1, y)[x], q = bandRow(s2, y)[x];
                        int s = p != 0x11 ? p : q;
                        if (!stepped.empty()) {
                            const int i = stepped[size_t(y) * kW + size_t(x)];
                            if (i < 0) continue;
                            s = samples[size_t(i)];
                        } else if (p == 0x11 && q == 0x22) {
                            continue;
                        }
                        if (leftWalk && (x + 1 == kW || (bandRow(s1, y)[x + 1] == 0x11 && bandRow(s2, y)[x + 1] == 0x22))) {
                            const double under = std::floor((double(im.m[4]) - (x + 0.5)) / -double(im.m[0]));
                            s = samples[size_t(std::clamp(under, 0.0, 39.0))];
                        }
                        const Ht1Source stochastic{4, 0, hs, nullptr, 8};
                        const bool up = (hs->flags & HS_STOCHASTIC)
                                            ? stochastic.bit(x + b->originX, y, uint8_t(t->screen[s]), 0) != invert
                                            : t->screen[s] >= htThresholdAt(hs, x + b->originX, y);
                        int n = (s >> 4) == (s & 15) ? s & 15 : t->lower[s] + (up ? 1 : 0);
                        want[size_t(y) * kW + size_t(x)] = invert ? n ^ 15 : n;
                    }
                bandFree(ctx(), s1);
                bandFree(ctx(), s2);
                for (int32_t y = 0; y < kH; ++y)
                    for (int32_t x = 0; x < kW; ++x) {
                        const int w = want[size_t(y) * kW + size_t(x)];
                        ASSERT_EQ(nibble(b, x, y), w < 0 ? initial(b, x, 0xa5) : w) << x << " " << y;
                    }
            }
            bandFree(ctx(), b);
        }
    for (VmValue s : {wide, narrow, a, b2, two}) shapeReleaseRef(ctx(), shapeOf(s));
    shapeSetScratchRelease(ctx());
    g->pd = savedPd;
}

}  // namespace

namespace {

// The packed row painters of accurate and stochastic screens, straight onto
// a band row: each pixel of the runs its value's lower nibble plus the bit
// of its level's pattern there (accurate: the sample's level against the
// pixel's threshold), values on one of the sixteen solid; nibbles before the
// first column and from the end column on keep their value, also where a
// span starts or ends on a word boundary; the inverted polarity stores each
// pixel's value complemented.
TEST_F(Ht4Test, RowPaintersMixEachPixelAndKeepTheNibblesOutsideTheirRuns) {
    PageDeviceRecord pd{};
    pd.xres = pd.yres = 600;
    GsState* g = gsCurrent(ctx());
    PageDeviceRecord* savedPd = g->pd;
    g->pd = &pd;
    const char* const screens[] = {
        "<< /HalftoneType 1 /Frequency 60 /Angle 30 /AccurateScreens true "
        "/SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone",
        "<< /HalftoneType 99 /DotSize 1 >> sethalftone",
    };
    const int values[] = {0x12, 0x80, 0x33, 0xe5, 0x00, 0xff, 0x7f, 0x11};
    const struct {
        int32_t c0, c1;
    } spans[] = {{8, 16}, {3, 45}, {16, 64}, {5, 6}, {0, 149}, {64, 72}};
    for (const char* screen : screens) {
        job->run(screen);
        ASSERT_EQ(job->lastError(), "");
        const HalftoneScreen* hs = htScreenForColourant(ctx(), g->halftone, nameSystem(ctx(), SN_Gray));
        ASSERT_NE(hs, nullptr);
        const bool stochastic = (hs->flags & HS_STOCHASTIC) != 0;
        {
            // An image row readies the screen's level patterns.
            BandBuffer* warm = make();
            std::vector<uint8_t> samples(kW, 0x80);
            const float m[6] = {float(kW), 0, 0, float(kH), 0, 0};
            const VmValue clip = shapeRect(ctx(), 0, 0, kW, kH);
            int32_t row = 0;
            ASSERT_EQ(warm->procs->imageRow8(ctx(), warm, shapeOf(clip), &row, m, 1, samples.data(), kW, 1, nullptr), 0);
            shapeReleaseRef(ctx(), shapeOf(clip));
            bandFree(ctx(), warm);
        }
        for (bool invert : {false, true})
            for (const auto& sp : spans) {
                SCOPED_TRACE(std::string(screen).substr(0, 40) + " invert " + std::to_string(invert) + " span " +
                             std::to_string(sp.c0) + ".." + std::to_string(sp.c1));
                const uint8_t fill = 0xa5;
                BandBuffer* b = make(4, fill);
                ASSERT_FALSE(bandIsError(b));
                if (invert) b->invertMask = ~uint64_t(0);
                // The painters read patterns that carry the band's polarity.
                auto* screenOf = const_cast<HalftoneScreen*>(hs);
                ASSERT_TRUE(stochastic ? htStochasticLevels(ctx(), b->invertMask, screenOf)
                                       : htLevelsAll(ctx(), b->invertMask, screenOf));
                const auto* lt = reinterpret_cast<const HtLevelTable*>(b->shared);
                std::vector<HtValueRun> runs;
                std::vector<int> valueOf;
                for (int32_t x = sp.c0, k = 0; x < sp.c1; ++k) {
                    const int32_t n = std::min(sp.c1 - x, 1 + k % 7);
                    runs.push_back(HtValueRun{values[k % 8], n});
                    for (int32_t i = 0; i < n; ++i) valueOf.push_back(values[k % 8]);
                    x += n;
                }
                runs.push_back(HtValueRun{0, 0});
                const int32_t y = 4;
                const int64_t c = sp.c0 + b->originX;
                uint32_t* word = reinterpret_cast<uint32_t*>(bandRow(b, y)) + (c >> 3);
                const uint8_t* rowEnd = bandRow(b, y) + b->stride;
                int64_t t = 0, u = 0;
                if (stochastic) {
                    const int64_t h = hs->height > 0 ? hs->height : 1;
                    t = y % h, u = y / h;
                    renderHt4StochasticRow(word, int32_t(c & 31), c >> 5, t, u, runs.data(), hs, lt, b->invertMask,
                                           rowEnd);
                } else {
                    int32_t pu, pv;
                    htAccuratePhase(hs, c & ~int64_t(63), y, &pu, &pv);
                    renderHt4AngledPainters(hs)(word, c, pu, pv, runs.data(), hs, lt, b->invertMask, rowEnd);
                }
                const uint8_t* T = stochastic ? nullptr : renderHtSpanThresholds(hs, c, y, sp.c1 - sp.c0);
                std::vector<uint8_t> thresholds(T ? T : nullptr, T ? T + (sp.c1 - sp.c0) : nullptr);
                auto patternBit = [&](int level, int64_t col) {
                    const int64_t w = col >> 5;
                    const uint32_t e = ((w ^ u) & 1) ? 8 : 0;
                    const int64_t at = int64_t(((e + hs->randomTable[uint64_t(w ^ (u * 13)) & 0xfff]) & 63) >> 2);
                    const uint32_t* prow = reinterpret_cast<const uint32_t*>(hs->levels[level]) + t * 16;
                    return int((prow[at] >> (col & 31)) & 1);
                };
                for (int32_t x = 0; x < kW; ++x) {
                    const int got = nibble(b, x, y);
                    if (x < sp.c0 || x >= sp.c1) {
                        ASSERT_EQ(got, initial(b, x, fill)) << "outside the runs, column " << x;
                        continue;
                    }
                    const int v = valueOf[size_t(x - sp.c0)];
                    const int n = got ^ (invert ? 15 : 0);
                    if ((v >> 4) == (v & 15)) {
                        ASSERT_EQ(n, v & 15) << "solid, column " << x;
                        continue;
                    }
                    ASSERT_TRUE(n == lt->lower[v] || n == lt->lower[v] + 1) << "column " << x;
                    if (invert) continue;
                    const int up = stochastic ? patternBit(lt->screen[v], c + (x - sp.c0))
                                              : (lt->screen[v] >= thresholds[size_t(x - sp.c0)] ? 1 : 0);
                    ASSERT_EQ(n, lt->lower[v] + up) << "column " << x << " value " << v;
                }
                for (int32_t yy = 0; yy < kH; ++yy) {
                    if (yy == y) continue;
                    for (int32_t x = 0; x < kW; x += 7) ASSERT_EQ(nibble(b, x, yy), initial(b, x, fill));
                }
                bandFree(ctx(), b);
            }
    }
    g->pd = savedPd;
}

// The sampled block painter walks its samples in device distance from the
// first sample: each pixel takes the sample under its centre, samples that
// hold no centre are passed over, and the walk holds at the row's last sample
// (stepping up) or sample 0 (stepping down) for the pixels beyond. Values by
// the pixel rule against each pixel's threshold on every row of the block,
// complemented under the inverted polarity; nibbles outside the block keep
// theirs; arguments that name no sample write nothing.
TEST_F(Ht4Test, SampledBlocksWalkTheSamplesInDeviceDistance) {
    thresholds(5, 3, 41);
    GsState* g = gsCurrent(ctx());
    const HalftoneScreen* hs = htScreenForColourant(ctx(), g->halftone, nameSystem(ctx(), SN_Gray));
    ASSERT_NE(hs, nullptr);
    {
        // An image row readies the screen.
        BandBuffer* warm = make();
        std::vector<uint8_t> samples(kW, 0x80);
        const float m[6] = {float(kW), 0, 0, float(kH), 0, 0};
        const VmValue clip = shapeRect(ctx(), 0, 0, kW, kH);
        int32_t row = 0;
        ASSERT_EQ(warm->procs->imageRow8(ctx(), warm, shapeOf(clip), &row, m, 1, samples.data(), kW, 1, nullptr), 0);
        shapeReleaseRef(ctx(), shapeOf(clip));
        bandFree(ctx(), warm);
    }
    constexpr int32_t width = 40, top = 6, rows = 3;
    std::vector<uint8_t> samples(width);
    for (int32_t i = 0; i < width; ++i) samples[size_t(i)] = (i & 1) ? 0xe5 : uint8_t(0x12 + 5 * i);
    samples[9] = 0x44;  // on a value: solid
    const struct {
        int32_t c0, pixels, first, lead, X, dir;  // lead: the first sample's start before pixel 0's centre
        bool invert, writes;
    } cases[] = {
        {3, 30, 3, 1000, 5000, 1, false, true},     // runs to the last sample and holds there
        {8, 16, 0, 0, 16384, 1, true, true},        // one sample a pixel, from a word boundary
        {17, 60, 30, 4000, 9000, -1, false, true},  // reaches sample 0 and holds there
        {40, 24, 39, 8999, 9000, -1, true, true},   // the first centre at the first sample's end
        {5, 9, 12, 16000, 16383, 1, false, true},   // ends on a word boundary
        {60, 40, 0, 0, 8192, 1, false, true},       // every centre on a sample's start
        {100, 20, 39, 8191, 8192, -1, true, true},  // every centre just before a sample's end
        {20, 30, 2, 7000, 5000, 1, false, true},    // the first centre past the first sample's end
        {70, 30, 35, 5000, 5000, -1, false, true},  // the first centre on the first sample's end
        {10, 20, width, 0, 5000, 1, false, false},  // no such sample
        {10, 20, 3, 0, 0, 1, false, false},         // no sample width
        {10, 20, 3, 0, 5000, 0, false, false},      // no direction
    };
    for (const auto& k : cases) {
        SCOPED_TRACE("first " + std::to_string(k.first) + " X " + std::to_string(k.X) + " dir " + std::to_string(k.dir));
        BandBuffer* b = make();
        if (k.invert) b->invertMask = ~uint64_t(0);
        const auto* lt = reinterpret_cast<const HtLevelTable*>(b->shared);
        const int64_t c = k.c0 + b->originX;
        int64_t px = c, py = top;
        htTilePhase(&px, &py, hs);
        uint32_t* word = reinterpret_cast<uint32_t*>(bandRow(b, top)) + (c >> 3);
        renderHt4ImageRunSampled(word, b->stride, c, k.pixels, rows, int32_t(px), int32_t(py), hs, samples.data(),
                                 width, k.first, int64_t(k.X) - k.lead - 1, k.X, k.dir, lt, b->invertMask);
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                const bool inside = k.writes && y <= top && y > top - rows && x >= k.c0 && x < k.c0 + k.pixels;
                if (!inside) {
                    ASSERT_EQ(nibble(b, x, y), initial(b, x, 0xa5)) << x << " " << y;
                    continue;
                }
                const int64_t j = x - k.c0;
                const int64_t q = std::clamp<int64_t>(k.first + k.dir * ((16384 * j + k.lead) / k.X), 0, width - 1);
                const int v = samples[size_t(q)];
                const int n = (v >> 4) == (v & 15)
                                  ? v & 15
                                  : lt->lower[v] + (lt->screen[v] >= htThresholdAt(hs, x + b->originX, y) ? 1 : 0);
                ASSERT_EQ(nibble(b, x, y), k.invert ? n ^ 15 : n) << x << " " << y << " sample " << q;
            }
        bandFree(ctx(), b);
    }
}


// Eight glyph bits become the write mask of eight nibbles; the glyph's bytes
// line up with the band's words through the column mod 8, a start on a word
// boundary needing no word after its last byte; every other nibble keeps.
TEST_F(Ht4Test, GlyphBitsSelectNibblesThroughTheColumnShift) {
    EXPECT_EQ(kHt4NibbleMask.t[0x81], 0xf000000fu);
    EXPECT_EQ(kHt4NibbleMask.t[1], 0xfu);
    EXPECT_EQ(kHt4NibbleMask.t[2], 0xf0u);
    EXPECT_EQ(kHt4NibbleMask.t[3], 0xffu);
    EXPECT_EQ(kHt4NibbleMask.t[0xff], 0xffffffffu);
    EXPECT_EQ(kHt4NibbleMask.t[0], 0u);
    std::vector<uint8_t> bytes(sizeof(CachedGlyph) + 4 * 2, 0);
    auto* g = reinterpret_cast<CachedGlyph*>(bytes.data());
    g->dataOffset = int32_t(sizeof(CachedGlyph));
    g->width = 12;
    g->height = 2;
    uint8_t* bits = bytes.data() + sizeof(CachedGlyph);
    bits[0] = 0xff, bits[1] = 0x0f;  // row 0: columns 0 to 11
    bits[4] = 0x81, bits[5] = 0x08;  // row 1: columns 0, 7 and 11
    const uint64_t fill = 0x3333333333333333ull;
    struct Case {
        int32_t x, x0, x1;  // placement and clip columns
    } cases[] = {{16, -1000, 1000}, {19, -1000, 1000}, {21, 24, 30}, {40, 40, 52}, {5, 9, 14}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        SCOPED_TRACE(c.x0);
        BandBuffer* b = make();
        ASSERT_FALSE(bandIsError(b));
        const GlyphPlacement place{c.x, 6, g};
        ASSERT_EQ(c.x0 < -100 ? renderHt4GlyphBits(ctx(), b, &place, &fill, nullptr)
                              : renderHt4GlyphBitsClipped(ctx(), b, &place, &fill, nullptr, 0, kH, c.x0, c.x1),
                  0);
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                const int i = x - c.x, r = 5 - y;
                const bool set = i >= 0 && i < 12 && r >= 0 && r < 2 && x >= c.x0 && x < c.x1 &&
                                 ((bits[r * 4 + i / 8] >> (i % 8)) & 1);
                ASSERT_EQ(nibble(b, x, y), set ? 3 : initial(b, x, 0xa5)) << x << " " << y;
            }
        bandFree(ctx(), b);
    }
    // Placements far outside the band paint nothing.
    BandBuffer* b = make();
    ASSERT_FALSE(bandIsError(b));
    for (const GlyphPlacement& far : {GlyphPlacement{INT32_MAX - 3, 6, g}, GlyphPlacement{INT32_MIN + 2, 6, g},
                                      GlyphPlacement{20, INT32_MIN + 1, g}, GlyphPlacement{20, INT32_MAX, g}}) {
        ASSERT_EQ(renderHt4GlyphBits(ctx(), b, &far, &fill, nullptr), 0);
        ASSERT_EQ(renderHt4GlyphBitsClipped(ctx(), b, &far, &fill, nullptr, INT32_MIN, INT32_MAX, 0, 3), 0);
    }
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) ASSERT_EQ(nibble(b, x, y), initial(b, x, 0xa5)) << x << " " << y;
    bandFree(ctx(), b);
}

// A glyph takes at each of its pixels the nibble a fill of the same level
// puts there, under every paint case: the one-word tile, a band-wide
// periodic tile, a window tile stepped down a tall band, an accurate and a
// stochastic screen; whole and clipped at an odd column.
TEST_F(Ht4Test, GlyphsOfAScreenPaintedFromItsPatternNeverTakeAnEarlierTile) {
    // A fill under a small screen leaves its tile; glyphs under a screen wider
    // than the band and too tall for a tile take the nibbles a fill of that
    // screen paints, not the earlier tile's.
    auto bandOf = [&]() {
        const VmValue area = shapeRect(ctx(), 0, 0, 1300, 40);
        BandRequest req{bandKey(4, BR_ONE) | 2 | BR_ALLOCATE, 0, nullptr, 0, 0};
        BandBuffer* b = bandCreate(ctx(), &req, shapeOf(area));
        shapeReleaseRef(ctx(), shapeOf(area));
        if (!bandIsError(b)) std::memset(b->buffer, 0xa5, size_t(b->size));
        return b;
    };
    BandBuffer* gl = bandOf();
    BandBuffer* f = bandOf();
    ASSERT_FALSE(bandIsError(gl));
    ASSERT_FALSE(bandIsError(f));
    thresholds(3, 8, 3);
    level(0x9640);
    ASSERT_EQ(fillRect(gl, 0, 0, 64, 8), 0);
    ASSERT_NE(static_cast<Ht4Private*>(gl->priv)->tile, nullptr);
    job->run("<< /HalftoneType 3 /Width 1400 /Height 200 /Thresholds 280000 string dup 0 1 279999 { dup 13 mul 251 "
             "mod 1 add put dup } for pop >> sethalftone");
    ASSERT_EQ(job->lastError(), "");
    const VmValue all = shapeRect(ctx(), -1000, -1000, 2000, 1000);
    const VmValue everything = shapeRect(ctx(), 0, 0, 1300, 40);
    ASSERT_EQ(f->procs->fillShape(ctx(), f, shapeOf(all), shapeOf(everything)), 0);
    const uint16_t w = 90, h = 20;
    std::vector<uint8_t> bytes(sizeof(CachedGlyph) + 12 * h + 8, 0);
    auto* g = reinterpret_cast<CachedGlyph*>(bytes.data());
    g->dataOffset = int32_t(sizeof(CachedGlyph));
    g->width = w;
    g->height = h;
    uint8_t* bits = bytes.data() + sizeof(CachedGlyph);
    std::mt19937 rng(8);
    for (int k = 0; k < h; ++k)
        for (int i = 0; i < w; ++i)
            if (rng() % 3) bits[k * glyphRowBytes(g) + i / 8] |= uint8_t(1 << (i % 8));
    const GlyphPlacement placed{700, 30, g};
    const VmValue bounds = shapeRect(ctx(), 700, 10, 790, 30);
    for (const int32_t clipRight : {2000, 760}) {  // inside the clip, and cut by it
        SCOPED_TRACE(clipRight);
        std::memset(gl->buffer, 0xa5, size_t(gl->size));
        const VmValue clip = shapeRect(ctx(), 0, 0, clipRight, 40);
        ASSERT_EQ(gl->procs->fillGlyphs(ctx(), gl, shapeOf(clip), &placed, 1, shapeOf(bounds)), 0);
        shapeReleaseRef(ctx(), shapeOf(clip));
        int painted = 0;
        for (int32_t y = 0; y < 40; ++y)
            for (int32_t x = 600; x < 900; ++x) {
                const int i = x - 700, k = 30 - 1 - y;
                const bool set = i >= 0 && i < w && k >= 0 && k < h && x < clipRight &&
                                 ((bits[k * glyphRowBytes(g) + i / 8] >> (i % 8)) & 1);
                painted += set;
                ASSERT_EQ(nibble(gl, x, y), set ? nibble(f, x, y) : initial(gl, x, 0xa5)) << x << " " << y;
            }
        EXPECT_GT(painted, 300);
    }
    shapeReleaseRef(ctx(), shapeOf(bounds));
    shapeReleaseRef(ctx(), shapeOf(all));
    shapeReleaseRef(ctx(), shapeOf(everything));
    bandFree(ctx(), gl);
    bandFree(ctx(), f);
    job->run("initgraphics");
}

TEST_F(Ht4Test, GlyphsTakeTheFillsNibblesUnderEveryPaintCase) {
    std::mt19937 rng(31);
    std::string late;
    char buf[4];
    for (int i = 0; i < 412; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", unsigned(rng() % 256));
        late += buf;
    }
    const struct {
        const char* name;
        std::string setup;
        int paintCase;
        int tileWidth;  // 64: the one-word tile, -1 a window, 0 any other
        bool inexact = false;  // the screen taken as not repeating exactly
    } screens[] = {
        {"eight wide", "<< /HalftoneType 3 /Width 8 /Height 2 /Thresholds <10f02080a0304050c0d0e060709001b0> >> sethalftone",
         1, 64},
        {"seven wide", "<< /HalftoneType 3 /Width 7 /Height 3 /Thresholds <0102030405060708090a0b0c0d0e0f101112131415> >> sethalftone",
         1, 0},
        {"repeating late", "<< /HalftoneType 16 /Width 37 /Height 5 /Width2 3 /Height2 7 /Thresholds <" + late + "> >> sethalftone",
         1, 0},
        {"not repeating exactly", "<< /HalftoneType 16 /Width 37 /Height 5 /Width2 3 /Height2 7 /Thresholds <" + late + "> >> sethalftone",
         1, -1, true},
        {"accurate", "<< /HalftoneType 1 /Frequency 12 /Angle 30 /AccurateScreens true /SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone",
         3, 0},
        {"stochastic", "<< /HalftoneType 99 /DotSize 2 >> sethalftone", 4, 0},
    };
    const uint16_t w = 70, h = 40;
    std::vector<uint8_t> bytes(sizeof(CachedGlyph) + 12 * h + 8, 0);
    auto* g = reinterpret_cast<CachedGlyph*>(bytes.data());
    g->dataOffset = int32_t(sizeof(CachedGlyph));
    g->width = w;
    g->height = h;
    uint8_t* bits = bytes.data() + sizeof(CachedGlyph);
    for (int k = 0; k < h; ++k)
        for (int i = 0; i < w; ++i)
            if (rng() % 3) bits[k * glyphRowBytes(g) + i / 8] |= uint8_t(1 << (i % 8));
    auto bandOf = [&]() {
        const VmValue area = shapeRect(ctx(), -3, -9, 147, 31);
        BandRequest req{bandKey(4, BR_ONE) | 2 | BR_ALLOCATE, 0, nullptr, 0, 0};
        BandBuffer* b = bandCreate(ctx(), &req, shapeOf(area));
        shapeReleaseRef(ctx(), shapeOf(area));
        if (!bandIsError(b)) std::memset(b->buffer, 0xa5, size_t(b->size));
        return b;
    };
    for (const auto& sc : screens) {
        SCOPED_TRACE(sc.name);
        job->run(sc.setup);
        ASSERT_EQ(job->lastError(), "");
        if (sc.inexact) {
            const HalftoneScreen* s = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Gray));
            ASSERT_NE(s, nullptr);
            const_cast<HalftoneScreen*>(s)->flags &= ~uint32_t(HS_FITS);
        }
        for (int32_t clipRight : {1000, 61, -61}) {
            SCOPED_TRACE(clipRight);
            const bool invert = clipRight < 0;
            if (invert) clipRight = -clipRight;
            level(0x9a40);
            BandBuffer* f = bandOf();
            BandBuffer* gl = bandOf();
            ASSERT_FALSE(bandIsError(f));
            ASSERT_FALSE(bandIsError(gl));
            if (invert) f->invertMask = gl->invertMask = ~uint64_t(0);
            const VmValue all = shapeRect(ctx(), -1000, -1000, 1000, 1000);
            const VmValue everything = shapeRect(ctx(), -3, -9, 147, 31);
            ASSERT_EQ(f->procs->fillShape(ctx(), f, shapeOf(all), shapeOf(everything)), 0);
            const GlyphPlacement p{13, 31, g};
            const VmValue clip = shapeRect(ctx(), -1000, -1000, clipRight, 1000);
            const VmValue bounds = shapeRect(ctx(), 13, -9, 13 + w, 31);
            ASSERT_EQ(gl->procs->fillGlyphs(ctx(), gl, shapeOf(clip), &p, 1, shapeOf(bounds)), 0);
            EXPECT_EQ(static_cast<Ht4Private*>(gl->priv)->paintCase, sc.paintCase);
            if (sc.tileWidth) {
                const HalftoneTile* t = static_cast<Ht4Private*>(gl->priv)->tile;
                ASSERT_NE(t, nullptr);
                if (sc.tileWidth == 64) { EXPECT_EQ(t->widthBits, 64); }
                if (sc.tileWidth < 0) { EXPECT_FALSE(t->periodic); }
            }
            int painted = 0;
            for (int32_t y = -9; y < 31; ++y)
                for (int32_t x = -3; x < 147; ++x) {
                    const int i = x - 13, k = 31 - 1 - y;
                    const bool set = i >= 0 && i < w && k >= 0 && k < h && x < clipRight &&
                                     ((bits[k * glyphRowBytes(g) + i / 8] >> (i % 8)) & 1);
                    painted += set;
                    ASSERT_EQ(nibble(gl, x, y), set ? nibble(f, x, y) : initial(gl, x, 0xa5)) << x << " " << y;
                }
            EXPECT_GT(painted, 500);
            // Image-mask rows of every kind take the fill's nibbles where they cover.
            const uint8_t maskBits[4] = {0xb5, 0x3c, 0xff, 0x81};
            const struct {
                uint8_t kind;
                float m[6];
            } maskRows[] = {{1, {3.5f, 0, 0, 2.25f, 4.2f, 1.3f}}, {2, {0, 0.4f, 6.0f, 0, 3.0f, 0.5f}},
                            {0, {2.0f, 0.3f, -0.5f, 2.0f, 20.0f, 0.5f}}};
            for (const auto& mr : maskRows) {
                SCOPED_TRACE(int(mr.kind));
                const ImageRowRecord row{mr.kind, {mr.m[0], mr.m[1], mr.m[2], mr.m[3], mr.m[4], mr.m[5]}, 32, 2, maskBits};
                BandBuffer* cover = bandOf();
                BandBuffer* mk = bandOf();
                ASSERT_FALSE(bandIsError(cover));
                ASSERT_FALSE(bandIsError(mk));
                if (invert) mk->invertMask = ~uint64_t(0);
                level(0x0000);  // solid 0 marks the covered pixels
                ASSERT_EQ(cover->procs->imageMaskRow(ctx(), cover, shapeOf(clip), &row), 0);
                level(0x9a40);
                ASSERT_EQ(mk->procs->imageMaskRow(ctx(), mk, shapeOf(clip), &row), 0);
                int covered = 0;
                for (int32_t y = -9; y < 31; ++y)
                    for (int32_t x = -3; x < 147; ++x) {
                        const bool in = nibble(cover, x, y) == 0;
                        covered += in;
                        ASSERT_EQ(nibble(mk, x, y), in ? nibble(f, x, y) : initial(mk, x, 0xa5)) << x << " " << y;
                    }
                EXPECT_GT(covered, 10);
                renderFreeScratch(ctx());
                bandFree(ctx(), cover);
                bandFree(ctx(), mk);
            }
            for (VmValue v : {all, everything, clip, bounds}) shapeReleaseRef(ctx(), shapeOf(v));
            bandFree(ctx(), f);
            bandFree(ctx(), gl);
        }
    }
    job->run("initgraphics");
}


// A band too wide for a tile of the screen's repeat paints threshold screens
// straight from the pattern (case 2): each span from its phase, down the phase
// column; the nibbles are the reference's, glyphs take the fill's.
TEST_F(Ht4Test, WideBandsPaintThresholdRowsFromThePattern) {
    thresholds(7, 23, 41);
    const int32_t w = 4100, h = 6;
    const VmValue area = shapeRect(ctx(), 0, 0, w, h);
    BandRequest req{bandKey(4, BR_ONE) | 2 | BR_ALLOCATE, 0, nullptr, 0, 0};
    for (bool invert : {false, true}) {
        SCOPED_TRACE(invert);
        BandBuffer* f = bandCreate(ctx(), &req, shapeOf(area));
        BandBuffer* gl = bandCreate(ctx(), &req, shapeOf(area));
        ASSERT_FALSE(bandIsError(f));
        ASSERT_FALSE(bandIsError(gl));
        for (BandBuffer* b : {f, gl}) {
            std::memset(b->buffer, 0xa5, size_t(b->size));
            if (invert) b->invertMask = ~uint64_t(0);
        }
        level(0x5b40);
        // Two groups: one span, then two spans over the rows above.
        rastertest::Shape shape({{0, {3, 4090}}, {2, {1, 900, 1500, 4099}}}, 5);
        const VmValue clip = shapeRect(ctx(), -10, -10, w + 10, h + 10);
        ASSERT_EQ(f->procs->fillShape(ctx(), f, shapeOf(clip), shape.get()), 0);
        EXPECT_EQ(static_cast<Ht4Private*>(f->priv)->paintCase, 2);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                ASSERT_EQ(nibble(f, x, y), shape.contains(x, y) ? want(0x5b, x, y, invert) : initial(f, x, 0xa5))
                    << x << " " << y;
        std::vector<uint8_t> bytes(sizeof(CachedGlyph) + 8 * 5 + 8, 0);
        auto* g = reinterpret_cast<CachedGlyph*>(bytes.data());
        g->dataOffset = int32_t(sizeof(CachedGlyph));
        g->width = 50;
        g->height = 5;
        for (int i = 0; i < 40; ++i) bytes[sizeof(CachedGlyph) + size_t(i)] = uint8_t(0x5d * i + 0x17);
        const GlyphPlacement p{2001, 5, g};
        const VmValue bounds = shapeRect(ctx(), 2001, 0, 2051, 5);
        ASSERT_EQ(gl->procs->fillGlyphs(ctx(), gl, shapeOf(clip), &p, 1, shapeOf(bounds)), 0);
        EXPECT_EQ(static_cast<Ht4Private*>(gl->priv)->paintCase, 2);
        for (int32_t y = 0; y < 5; ++y)
            for (int32_t x = 2001; x < 2051; ++x) {
                const int i = x - 2001, k = 4 - y;
                const bool set = (bytes[sizeof(CachedGlyph) + size_t(k * 8 + i / 8)] >> (i % 8)) & 1;
                ASSERT_EQ(nibble(gl, x, y), set ? want(0x5b, x, y, invert) : initial(gl, x, 0xa5)) << x << " " << y;
            }
        shapeReleaseRef(ctx(), shapeOf(clip));
        shapeReleaseRef(ctx(), shapeOf(bounds));
        bandFree(ctx(), f);
        bandFree(ctx(), gl);
    }
    shapeReleaseRef(ctx(), shapeOf(area));
}


// Screens whose rows repeat every 16 pixels make the one-word periodic tile
// straight from their thresholds, in either polarity; a second fill of the
// same level reuses it, and after releaseCaches it is made again.
TEST_F(Ht4Test, NarrowScreensFillFromAOneWordTile) {
    for (const auto& [tw0, th0] : {std::pair{8, 3}, std::pair{16, 2}, std::pair{4, 5}, std::pair{1, 2}}) {
        SCOPED_TRACE(tw0);
        thresholds(tw0, th0, uint32_t(50 + tw0));
        for (bool invert : {false, true})
            for (int a : {0x17, 0x6b, 0xd9}) {
                SCOPED_TRACE(invert);
                SCOPED_TRACE(a);
                BandBuffer* b = make();
                ASSERT_FALSE(bandIsError(b));
                if (invert) b->invertMask = ~uint64_t(0);
                level(uint16_t(a << 8 | 0x11));
                ASSERT_EQ(fillRect(b, 2, 1, 139, 9), 0);
                auto* p = static_cast<Ht4Private*>(b->priv);
                ASSERT_NE(p->tile, nullptr);
                EXPECT_EQ(p->paintCase, 1);
                EXPECT_EQ(p->tile->widthBits, 64);
                EXPECT_EQ(p->tile->rows, th0);
                for (int32_t y = 0; y < kH; ++y)
                    for (int32_t x = 0; x < kW; ++x) {
                        const bool in = x >= 2 && x < 139 && y >= 1 && y < 9;
                        ASSERT_EQ(nibble(b, x, y), in ? want(a, x, y, invert) : initial(b, x, 0xa5)) << x << " " << y;
                    }
                // The same level again: the same rows, not made again.
                const HalftoneTile* t = p->tile;
                const uint64_t first = t->row(0)[0];
                p->tile->row(0)[0] = ~first;
                ASSERT_EQ(fillRect(b, 2, 1, 3, 2), 0);
                EXPECT_EQ(p->tile, t);
                EXPECT_EQ(p->tile->row(0)[0], ~first);
                // A band step drops the tile: the next fill makes it again.
                ASSERT_EQ(b->procs->releaseCaches(ctx(), b), 0);
                EXPECT_EQ(p->tile, nullptr);
                ASSERT_EQ(fillRect(b, 2, 1, 139, 9), 0);
                ASSERT_NE(p->tile, nullptr);
                EXPECT_EQ(p->tile->row(0)[0], first);
                bandFree(ctx(), b);
            }
    }
    // A threshold equal to the screen level takes the upper value (0x6b: level 75 between 6 and 7).
    job->run("<< /HalftoneType 3 /Width 4 /Height 1 /Thresholds <4a4b4c01> >> sethalftone");
    ASSERT_EQ(job->lastError(), "");
    BandBuffer* b = make();
    level(0x6b00);
    ASSERT_EQ(fillRect(b, 0, 0, kW, kH), 0);
    ASSERT_EQ(static_cast<Ht4Private*>(b->priv)->paintCase, 1);
    for (int32_t x = 0; x < 16; ++x) EXPECT_EQ(nibble(b, x, 3), (x & 3) == 2 ? 6 : 7) << x;
    bandFree(ctx(), b);
}

}  // namespace

namespace {

int tileNibble(const uint8_t* row, int64_t c) { return (row[c >> 1] >> (4 * (c & 1))) & 15; }

// Window rows of the packed format come from the walk: a threshold row is the
// level pattern's bits at the walk's phase expanded to nibbles, in either
// polarity, the nibbles outside its columns kept; selectPaint keeps the walk
// with a window tile, operations 1 and 2 move both, and operation 3 with a
// flag makes the rows again where they are.
TEST_F(Ht4Test, ThresholdWindowRowsComeFromTheWalk) {
    gfxtest::defineStringFile(ctx());
    struct Case {
        const char* dict;
        int bytes;
    };
    const Case cases[] = {
        {"/HalftoneType 3 /Width 8 /Height 3", 24},     // period 8: shifted copies of 72 pixels
        {"/HalftoneType 3 /Width 100 /Height 3", 300},  // one word and a part
        {"/HalftoneType 16 /Width 37 /Height 5 /Width2 3 /Height2 7", 412},  // rows walk across phase rows
    };
    std::mt19937 rng(41);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dict);
        std::string hex;
        char buf[4];
        for (int i = 0; i < c.bytes; ++i) {
            std::snprintf(buf, sizeof buf, "%02x", unsigned(1 + rng() % 255));
            hex += buf;
        }
        const bool file = std::strstr(c.dict, "Type 3 ") == nullptr;
        job->run(std::string("<< ") + c.dict + " /Thresholds <" + hex + ">" + (file ? " _strfile" : "") +
                 " >> sethalftone");
        ASSERT_EQ(job->lastError(), "");
        HalftoneScreen* s = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Gray));
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(htRowTablesIfNeeded(ctx(), s), 1);
        BandBuffer* tb = make();
        ASSERT_FALSE(bandIsError(tb));
        const auto* lt = reinterpret_cast<const HtLevelTable*>(tb->shared);
        for (const uint64_t invert : {uint64_t(0), ~uint64_t(0)})
            for (int a : {0x23, 0x80, 0xe9}) {
                const int L = invert ? lt->screenInverted[a] : lt->screen[a];
                ASSERT_EQ(htLevel(ctx(), invert, s, L), 1);
                for (const int64_t end : {int64_t(7 * 64), int64_t(64 + 37)})
                    for (int32_t y : {-7, 0, 13}) {
                        std::vector<uint64_t> row(32, 0x5555aaaa5555aaaaull);
                        int64_t px = 64, py = y;
                        htTilePhase(&px, &py, s);
                        const TileWalk w{1, y + 1, a, int32_t(px), int32_t(py), s, s->data + s->rowStride};
                        const auto* bytes = reinterpret_cast<const uint8_t*>(row.data());
                        renderHt4ThresholdTileRow(64, end, reinterpret_cast<uint8_t*>(row.data()), &w, lt, invert);
                        for (int64_t x = 0; x < 32 * 16; ++x) {
                            const int old = int((0x5555aaaa5555aaaaull >> (4 * (x & 15))) & 15);
                            const int got = tileNibble(bytes, x);
                            if (x < 64 || x >= end) {
                                ASSERT_EQ(got, old) << x;
                                continue;
                            }
                            const int n = lt->lower[a] + (lt->screen[a] >= htThresholdAt(s, x, y) ? 1 : 0);
                            ASSERT_EQ(got, invert ? n ^ 15 : n) << invert << " " << a << " " << x << " " << y;
                        }
                    }
            }
        bandFree(ctx(), tb);
        // The window tile of a band taller than its screen, its rows made from the walk.
        const VmValue area = shapeRect(ctx(), -7, -13, 193, 27);
        BandRequest req{bandKey(4, BR_ONE) | 2 | BR_ALLOCATE, 0, nullptr, 0, 0};
        BandBuffer* b = bandCreate(ctx(), &req, shapeOf(area));
        ASSERT_FALSE(bandIsError(b));
        level(uint16_t(0x80 << 8 | 0x40));
        const auto* bt = reinterpret_cast<const HtLevelTable*>(b->shared);
        uint64_t word = 0, mask = 0;
        ASSERT_EQ(b->procs->selectPaint(ctx(), b, 0, shapeOf(area), 1, &word, &mask), 1);
        auto* p = static_cast<Ht4Private*>(b->priv);
        HalftoneTile* t = p->tile;
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(p->walk.active, 1);
        EXPECT_EQ(p->walk.level, 0x80);
        EXPECT_EQ(p->walk.screen, s);
        auto rowsAreTheScreens = [&] {
            for (int32_t r = 0; r < t->rows; ++r)
                for (int64_t x = t->firstColumn; x < t->endColumn; ++x) {
                    const int64_t y = int64_t(t->windowBase) - 1 - r;
                    const int n = bt->lower[0x80] + (bt->screen[0x80] >= htThresholdAt(s, x, y) ? 1 : 0);
                    ASSERT_EQ(tileNibble(reinterpret_cast<const uint8_t*>(t->row(r)), x), n) << r << " " << x;
                }
        };
        if (t->periodic) {
            EXPECT_EQ(p->tileIsWindow, 0);
            rowsAreTheScreens();
        } else {
            EXPECT_EQ(p->tileIsWindow, 1);
            EXPECT_EQ(p->walk.topRow, t->windowBase);
            rowsAreTheScreens();
            ASSERT_EQ(b->procs->selectPaint(ctx(), b, 1, nullptr, 2, &word, &mask), 0);
            EXPECT_EQ(p->walk.topRow, t->windowBase);
            rowsAreTheScreens();
            std::memset(t->rowData, 0x77, size_t(t->rowBytes) * size_t(t->rows));
            ASSERT_EQ(b->procs->selectPaint(ctx(), b, 3, nullptr, 1, &word, &mask), 0);
            EXPECT_EQ(p->savedWalk.topRow, t->windowBase);
            rowsAreTheScreens();
            const int32_t saved = t->windowBase;
            ASSERT_EQ(b->procs->selectPaint(ctx(), b, 1, nullptr, 1, &word, &mask), 0);
            EXPECT_EQ(t->windowBase, saved - t->rows);
            ASSERT_EQ(b->procs->selectPaint(ctx(), b, 2, nullptr, 0, &word, &mask), 0);
            EXPECT_EQ(t->windowBase, saved);
            EXPECT_EQ(p->walk.topRow, saved);
            rowsAreTheScreens();
        }
        shapeReleaseRef(ctx(), shapeOf(area));
        bandFree(ctx(), b);
    }
    job->run("initgraphics");
}

// Accurate and stochastic paints keep a tile and a walk too: operation 3 with
// a flag makes the window's rows by the row painters, each the nibbles a fill
// of the same level gives that scanline.
TEST_F(Ht4Test, RowPainterWindowsAreTheFillsRows) {
    const struct {
        const char* setup;
        int paintCase, isWindow;
    } cases[] = {
        {"<< /HalftoneType 1 /Frequency 12 /Angle 30 /AccurateScreens true "
         "/SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone",
         3, 1},
        {"<< /HalftoneType 99 /DotSize 2 >> sethalftone", 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        job->run(c.setup);
        ASSERT_EQ(job->lastError(), "");
        for (bool invert : {false, true})
            for (int a : {0x23, 0x9c}) {
                SCOPED_TRACE(a);
                BandBuffer* b = make(4, 0);
                BandBuffer* f = make(4, 0);
                ASSERT_FALSE(bandIsError(b));
                if (invert) b->invertMask = f->invertMask = ~uint64_t(0);
                level(uint16_t(a << 8 | 0x40));
                ASSERT_EQ(fillRect(f, 0, 0, kW, kH), 0);
                const VmValue all = shapeRect(ctx(), 0, 0, kW, kH);
                uint64_t word = 0, mask = 0;
                ASSERT_EQ(b->procs->selectPaint(ctx(), b, 0, shapeOf(all), 1, &word, &mask), c.paintCase);
                shapeReleaseRef(ctx(), shapeOf(all));
                auto* p = static_cast<Ht4Private*>(b->priv);
                HalftoneTile* t = p->tile;
                ASSERT_NE(t, nullptr);
                EXPECT_EQ(p->tileIsWindow, c.isWindow);
                EXPECT_EQ(p->tileLevel, a);
                EXPECT_EQ(p->walk.active, 1);
                EXPECT_EQ(p->walk.level, a);
                std::memset(t->rowData, 0x77, size_t(t->rowBytes) * size_t(t->rows));
                ASSERT_EQ(b->procs->selectPaint(ctx(), b, 3, nullptr, 1, &word, &mask), 0);
                EXPECT_EQ(p->savedWalk.topRow, t->windowBase);
                int compared = 0;
                for (int32_t r = 0; r < t->rows; ++r) {
                    const int64_t y = int64_t(t->windowBase) - 1 - r;
                    if (y < 0 || y >= kH) continue;
                    for (int32_t x = 0; x < kW; ++x) {
                        const int64_t col = x + b->originX;
                        if (col < t->firstColumn || col >= t->endColumn) continue;
                        ASSERT_EQ(tileNibble(reinterpret_cast<const uint8_t*>(t->row(r)), col),
                                  nibble(f, x, int32_t(y)))
                            << invert << " " << r << " " << x;
                        ++compared;
                    }
                }
                EXPECT_GT(compared, 0);
                // Glyphs obtain the tile too: its first row is their scratch row.
                BandBuffer* g = make(4, 0);
                if (invert) g->invertMask = ~uint64_t(0);
                ASSERT_EQ(g->procs->selectPaint(ctx(), g, 0, nullptr, 2, &word, &mask), c.paintCase);
                EXPECT_NE(static_cast<Ht4Private*>(g->priv)->tile, nullptr);
                bandFree(ctx(), g);
                bandFree(ctx(), b);
                bandFree(ctx(), f);
            }
    }
    job->run("initgraphics");
}

}  // namespace

namespace {

// The pattern painters read a value's pattern and lower value from the level
// table's half of the band's polarity: under an inverted polarity the
// pattern of the inverted screen level and the lower value of 255 - v, stored
// as they are. Breakpoints off the sixteen even steps tell the halves apart.
TEST_F(Ht4Test, PatternPaintersReadTheTablesHalfOfThePolarity) {
    thresholds(8, 3, 77);
    const HalftoneScreen* s = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Gray));
    ASSERT_NE(s, nullptr);
    int32_t bp[16];
    for (int k = 0; k < 15; ++k) bp[k] = 16 * k;
    bp[15] = 255;
    for (const uint64_t invert : {uint64_t(0), ~uint64_t(0)}) {
        BandBuffer* b = make(4, 0x5a);
        ASSERT_FALSE(bandIsError(b));
        b->invertMask = invert;
        ASSERT_EQ(renderPaletteCreate4(ctx(), b, bp), 0);
        const auto* lt = reinterpret_cast<const HtLevelTable*>(b->shared);
        ASSERT_EQ(htLevelsAll(ctx(), invert, const_cast<HalftoneScreen*>(s)), 1);
        ASSERT_EQ(htRowTablesIfNeeded(ctx(), const_cast<HalftoneScreen*>(s)), 1);
        bool halvesDiffer = false;
        for (int v : {0x07, 0x4b, 0x80, 0xc9, 0xf3}) {
            halvesDiffer |= lt->screenInverted[v] != lt->screen[v] || lt->lower[255 - v] != 14 - lt->lower[v];
            const int32_t x0 = 5, n = 61, top = 7, rows = 3;
            const int64_t c = x0 + b->originX;
            int64_t px = c, py = top - 1;
            htTilePhase(&px, &py, s);
            const HtValueRun runs[2] = {{v, n}, {0, 0}};
            uint32_t* word = reinterpret_cast<uint32_t*>(bandRow(b, top - 1)) + (c >> 3);
            renderHt4ImageRunThreshold(b, word, b->stride, c, rows, int32_t(px), int32_t(py), s, lt, invert, runs, n);
            const int L = invert ? lt->screenInverted[v] : lt->screen[v];
            for (int32_t y = top - rows; y < top; ++y)
                for (int32_t x = 0; x < kW; ++x) {
                    if (x < x0 || x >= x0 + n) {
                        ASSERT_EQ(nibble(b, x, y), initial(b, x, 0x5a)) << x;
                        continue;
                    }
                    const bool bit = (L >= htThresholdAt(s, x + b->originX, y)) != (invert != 0);
                    const int want = lt->lower[invert ? 255 - v : v] + (bit ? 1 : 0);
                    ASSERT_EQ(nibble(b, x, y), want) << invert << " " << v << " " << x << " " << y;
                }
            std::memset(b->buffer, 0x5a, size_t(b->size));
        }
        EXPECT_TRUE(halvesDiffer);
        bandFree(ctx(), b);
    }
}

}  // namespace

namespace {

// A sample on one of the sixteen values follows the pixel rule like any
// other: its level is 0, so it takes the upper of its two values wherever a
// threshold is 0 (a screen made here holds some, which the interpreter's own
// screens never do) and its own value elsewhere, in every painter of every
// kind. Threshold tests store their value complemented under an inverted
// polarity; pattern painters read the inverted half of the level table.
TEST_F(Ht4Test, SamplesOnAValueTakeTheUpperWhereAThresholdIsZero) {
    const struct {
        const char* name;
        int kind;
        float m[6];
        int32_t width, clipEnd;
        bool patterns[2];  // the pixels come from level patterns: threshold screen, accurate screen
    } cases[] = {
        {"kind 1, samples wider than pixels", 1, {5, 0, 0, float(kH), 0, 0}, 30, kW, {true, true}},
        {"kind 1, samples narrower than pixels", 1, {0.5f, 0, 0, float(kH), 0, 0}, 300, kW, {false, true}},
        {"kind 2", 2, {0, 2, float(kW), 0, 0, 0}, 5, kW, {true, true}},
        {"kind 0, wide span of runs", 0, {5, 0, 0, float(kH), 0, 0}, 30, kW, {true, true}},
        {"kind 0, samples narrower than pixels", 0, {0.5f, 0, 0, float(kH), 0, 0}, 300, kW, {false, false}},
        {"kind 0, narrow span", 0, {5, 0, 0, float(kH), 0, 0}, 30, 20, {false, false}},
    };
    const char* const accurate =
        "<< /HalftoneType 1 /Frequency 12 /Angle 30 /AccurateScreens true "
        "/SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone";
    for (int screen : {0, 1}) {
        if (screen == 0) {
            thresholds(5, 3, 13);
        } else {
            job->run(accurate);
            ASSERT_EQ(job->lastError(), "");
        }
        auto* hs = const_cast<HalftoneScreen*>(htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Gray)));
        ASSERT_NE(hs, nullptr);
        ASSERT_EQ((hs->flags & HS_ACCURATE_CLASS) != 0, screen == 1);
        // The lowest thresholds become 0, every stored copy alike; the
        // screen gets its own back at the end, for the screens cached after.
        struct Restore {
            VmContext* ctx;
            HalftoneScreen* s;
            std::vector<uint8_t> kept;
            ~Restore() {
                std::memcpy(s->data, kept.data(), kept.size());
                htCacheDropLevels(ctx);
            }
        } restore{ctx(), hs, std::vector<uint8_t>(hs->data, hs->data + hs->dataSize)};
        int lowest = 255;
        for (int32_t i = 0; i < hs->dataSize; ++i) lowest = std::min<int>(lowest, hs->data[i]);
        for (int32_t i = 0; i < hs->dataSize; ++i)
            if (hs->data[i] <= lowest + 30) hs->data[i] = 0;
        htCacheDropLevels(ctx());
        for (const auto& k : cases)
            for (bool invert : {false, true})
                for (int v : {0x00, 0x11, 0x77, 0xee, 0xff, 0x12}) {
                    SCOPED_TRACE(std::string(k.name) + " screen " + std::to_string(screen) + " invert " +
                                 std::to_string(invert) + " value " + std::to_string(v));
                    BandBuffer* b = make();
                    if (invert) b->invertMask = ~uint64_t(0);
                    const auto* t = reinterpret_cast<const HtLevelTable*>(b->shared);
                    const std::vector<uint8_t> samples(size_t(k.width), uint8_t(v));
                    const VmValue clip = shapeRect(ctx(), 0, 0, k.clipEnd, kH);
                    int32_t row = 0;
                    ASSERT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(clip), &row, k.m, k.kind, samples.data(), k.width,
                                                  1, nullptr),
                              0);
                    int zeros = 0;
                    for (int32_t y = 0; y < kH; ++y)
                        for (int32_t x = 0; x < kW; ++x) {
                            if (x >= k.clipEnd) {
                                ASSERT_EQ(nibble(b, x, y), initial(b, x, 0xa5)) << x << " " << y;
                                continue;
                            }
                            const int th = htThresholdAt(hs, x + b->originX, y);
                            zeros += th == 0;
                            int n;
                            if (invert && k.patterns[screen])
                                n = t->lower[255 - v] + (t->screenInverted[v] >= th ? 0 : 1);
                            else
                                n = (t->lower[v] + (t->screen[v] >= th ? 1 : 0)) ^ (invert ? 15 : 0);
                            ASSERT_EQ(nibble(b, x, y), n) << x << " " << y << " threshold " << th;
                        }
                    EXPECT_GT(zeros, 0);
                    shapeReleaseRef(ctx(), shapeOf(clip));
                    bandFree(ctx(), b);
                }
    }
    job->run("initgraphics");
}

}  // namespace
