// The 1-bit halftoned format against references computed here pixel by pixel:
// threshold screens from the dictionary's own threshold bytes and the phase
// rule (column mod Width, row mod Height), coverage of mask and image rows from
// the solid and 8-bit paths, stochastic screens by density and by agreement of
// fills, images and glyphs of one level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "colour.h"
#include "devices.h"
#include "glyphruns.h"
#include "halftoned.h"
#include "rasterprivate.h"
#include "rastertest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

constexpr int32_t kW = 200, kH = 12;

class Ht1Test : public rastertest::PaintStateTest {
protected:
    BandBuffer* make(uint32_t bits = 1, uint8_t fill = 0xaa) {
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
    // Installs a threshold screen from its bytes (Width w, Height h) and keeps them for the reference.
    void thresholds(int type, int w, int h, const std::vector<uint8_t>& t) {
        std::string hex;
        char buf[4];
        for (uint8_t v : t) {
            std::snprintf(buf, sizeof buf, "%02x", v);
            hex += buf;
        }
        const std::string src = type == 3 ? "<" + hex + ">" : "<" + hex + "> _strfile";
        job->run("<< /HalftoneType " + std::to_string(type) + " /Width " + std::to_string(w) + " /Height " +
                 std::to_string(h) + " /Thresholds " + src + " >> sethalftone");
        ASSERT_EQ(job->lastError(), "");
        tw = w;
        th = h;
        tbytes = t;
    }
    int thresholdAt(int64_t x, int64_t y) const {
        const int64_t c = ((x % tw) + tw) % tw, r = ((y % th) + th) % th;
        const int v = tbytes[size_t(r * tw + c)];
        return v ? v : 1;
    }
    // The bit a level a (1..254) gives pixel (x, y) with the band's polarity.
    bool screened(int a, int64_t x, int64_t y, bool invert) const { return (a >= thresholdAt(x, y)) != invert; }
    static bool bitAt(const BandBuffer* b, int32_t x, int32_t y) {
        return (bandRow(b, y)[(x + b->originX) >> 3] >> ((x + b->originX) & 7)) & 1;
    }
    static bool untouched(const BandBuffer* b, int32_t x, int32_t y, uint8_t fill) {
        return bitAt(b, x, y) == (((fill >> ((x + b->originX) & 7)) & 1) != 0);
    }
    int fillRect(BandBuffer* b, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t cx0 = -1000,
                 int32_t cx1 = 1000) {
        const VmValue s = shapeRect(ctx(), x0, y0, x1, y1);
        const VmValue clip = shapeRect(ctx(), cx0, -1000, cx1, 1000);
        const int e = b->procs->fillShape(ctx(), b, shapeOf(clip), shapeOf(s));
        shapeReleaseRef(ctx(), shapeOf(s));
        shapeReleaseRef(ctx(), shapeOf(clip));
        return e;
    }
    // The sample each pixel of the row takes (-1: none), from the 8-bit
    // separation placement of the same row over two backgrounds.
    std::vector<int> samplesTaken(ShapeObj* clip, int32_t v, const float* m, int kind, const std::vector<uint8_t>& s,
                                  bool ends = true) {
        std::vector<int> taken(size_t(kW) * kH, -1);
        // Rows along device rows of samples narrower than pixels step
        // through their samples by a rounded advance per pixel.
        if (kind == 1 && std::fabs(double(m[0])) * 16384.0 < 16384.5) {
            taken = rastertest::kind1StepSamples(clip, v, m, int32_t(s.size()), ends, kW, kH);
            for (int& i : taken)
                if (i >= 0) i = s[size_t(i)];
            return taken;
        }
        BandBuffer* s1 = make(8, 0x11);
        BandBuffer* s2 = make(8, 0x22);
        for (BandBuffer* sb : {s1, s2})
            EXPECT_EQ(sb->procs->imageRow8(ctx(), sb, clip, &v, m, kind, s.data(), int32_t(s.size()), 1, nullptr), 0);
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                const uint8_t a = bandRow(s1, y)[x], c = bandRow(s2, y)[x];
                if (a != 0x11 || c != 0x22) taken[size_t(y) * kW + size_t(x)] = a != 0x11 ? a : c;
            }
        bandFree(ctx(), s1);
        bandFree(ctx(), s2);
        return taken;
    }
    // The same for rows of every kind: a general row (kind 0) by the halftoned
    // formats' walk of the screen's kind.
    std::vector<int> taken_(ShapeObj* clip, int32_t v, const float* m, int kind, const std::vector<uint8_t>& s,
                            rastertest::Kind0Walk walk) {
        if (kind != 0) return samplesTaken(clip, v, m, kind, s, walk == rastertest::Kind0Walk::Tail);
        return rastertest::kind0Values(ctx(), clip, v, m, s.data(), int32_t(s.size()), walk, kW, kH);
    }
    static rastertest::Kind0Walk walkOf(const HalftoneScreen* hs) {
        return (hs->flags & (HS_STOCHASTIC | HS_ACCURATE_CLASS)) ? rastertest::Kind0Walk::Floor
                                                                 : rastertest::Kind0Walk::Tail;
    }
    VmValue names[1];
    uint16_t levels[1];
    ColourantLevelTable table{};
    int tw = 1, th = 1;
    std::vector<uint8_t> tbytes;
};

std::vector<uint8_t> ramp(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (auto& x : v) x = uint8_t(rng() % 256);
    v[0] = 0;  // a zero byte counts as 1
    return v;
}

TEST_F(Ht1Test, FlatFillsAtEveryLevel) {
    gfxtest::defineStringFile(ctx());
    for (int type : {3, 6}) {
        for (const auto& dims : {std::pair{5, 3}, std::pair{8, 4}, std::pair{70, 2}}) {
            thresholds(type, dims.first, dims.second, ramp(dims.first * dims.second, uint32_t(type * 100 + dims.first)));
            for (bool invert : {false, true}) {
                for (int v = 0; v <= 0x10000; v += 0x0f80) {
                    const uint16_t lv = uint16_t(std::min(v, 0xffff));
                    BandBuffer* b = make();
                    ASSERT_FALSE(bandIsError(b));
                    if (invert) b->invertMask = ~uint64_t(0);
                    level(lv);
                    ASSERT_EQ(fillRect(b, 3, 1, 150, 11), 0);
                    const int a = lv >> 8;
                    for (int32_t y = 0; y < kH; ++y)
                        for (int32_t x = 0; x < kW; ++x) {
                            const bool inside = x >= 3 && x < 150 && y >= 1 && y < 11;
                            if (!inside || lv == 0xffff) {
                                ASSERT_TRUE(untouched(b, x, y, 0xaa)) << lv << " " << x << " " << y;
                                continue;
                            }
                            const bool want = a == 0 ? invert : a == 255 ? !invert : screened(a, x, y, invert);
                            ASSERT_EQ(bitAt(b, x, y), want) << type << " " << dims.first << " " << lv << " " << x << " " << y;
                        }
                    bandFree(ctx(), b);
                }
            }
        }
    }
}

TEST_F(Ht1Test, SolidLevelsNeverTouchTheScreen) {
    // No halftone at all: solid levels still paint, a screened level is VMerror.
    job->run("gsave");
    objRelease(ctx(), gs->halftone);
    gs->halftone = VM_NULL;
    BandBuffer* b = make();
    for (uint16_t lv : {uint16_t(0x00ff), uint16_t(0xff00), uint16_t(0xfffe)}) {
        level(lv);
        EXPECT_EQ(fillRect(b, 0, 0, 10, 2), 0);
        EXPECT_EQ(bitAt(b, 4, 1), lv >= 0xff00);
    }
    level(0x8000);
    EXPECT_EQ(fillRect(b, 0, 0, 10, 2), E_VMerror);
    uint64_t w, m;
    EXPECT_EQ(b->procs->selectPaint(ctx(), b, 0, nullptr, 0, &w, &m), -2);
    bandFree(ctx(), b);
    job->run("grestore");
}

TEST_F(Ht1Test, ThinLinesAreNotScreened) {
    thresholds(3, 4, 4, ramp(16, 3));
    for (uint16_t lv : {uint16_t(0x7fff), uint16_t(0x8000)}) {
        BandBuffer* b = make(1, 0x55);
        level(lv);
        const int64_t seg[4] = {int64_t(2) << 12 | 2048, int64_t(5) << 12 | 2048, int64_t(120) << 12 | 2048,
                                int64_t(5) << 12 | 2048};
        const VmValue clip = shapeRect(ctx(), 0, 0, kW, kH);
        ASSERT_EQ(b->procs->drawLines(ctx(), b, shapeOf(clip), seg, 1, nullptr), 0);
        shapeReleaseRef(ctx(), shapeOf(clip));
        for (int32_t x = 3; x < 119; ++x) EXPECT_EQ(bitAt(b, x, 5), lv == 0x8000) << x;
        EXPECT_TRUE(untouched(b, 150, 5, 0x55));
        EXPECT_TRUE(untouched(b, 10, 4, 0x55));
        bandFree(ctx(), b);
    }
}

TEST_F(Ht1Test, GlyphsClippedOnOneSide) {
    thresholds(3, 5, 3, ramp(15, 9));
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
    const GlyphPlacement p{30, 10, g};
    const VmValue clip = shapeRect(ctx(), 0, 0, 61, kH);
    const VmValue bounds = shapeRect(ctx(), 30, 1, 100, 10);
    ASSERT_EQ(b->procs->fillGlyphs(ctx(), b, shapeOf(clip), &p, 1, shapeOf(bounds)), 0);
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            const int i = x - 30, k = 10 - 1 - y;
            const bool set = i >= 0 && i < w && k >= 0 && k < h && x < 61 && ((bits[k * glyphRowBytes(g) + i / 8] >> (i % 8)) & 1);
            if (set)
                ASSERT_EQ(bitAt(b, x, y), screened(0x90, x, y, false)) << x << " " << y;
            else
                ASSERT_TRUE(untouched(b, x, y, 0xaa)) << x << " " << y;
        }
    shapeReleaseRef(ctx(), shapeOf(clip));
    shapeReleaseRef(ctx(), shapeOf(bounds));
    bandFree(ctx(), b);
}

TEST_F(Ht1Test, ImageMaskRowsOfEveryKind) {
    thresholds(3, 5, 3, ramp(15, 21));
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
    for (const auto& r : rows) {
        for (int32_t v : {0, 2}) {
            ImageRowRecord row{r.kind, {r.m[0], r.m[1], r.m[2], r.m[3], r.m[4], r.m[5]}, 32, v, samples};
            const VmValue clip = shapeRect(ctx(), 0, 0, kW, kH);
            // Coverage from the solid path, bits from the reference.
            BandBuffer* solid = make(1, 0x00);
            level(0xffff - 1);
            ASSERT_EQ(solid->procs->imageMaskRow(ctx(), solid, shapeOf(clip), &row), 0);
            BandBuffer* b = make();
            level(0x6000);
            ASSERT_EQ(b->procs->imageMaskRow(ctx(), b, shapeOf(clip), &row), 0);
            int covered = 0;
            for (int32_t y = 0; y < kH; ++y)
                for (int32_t x = 0; x < kW; ++x) {
                    if (bitAt(solid, x, y)) {
                        ++covered;
                        ASSERT_EQ(bitAt(b, x, y), screened(0x60, x, y, false)) << int(r.kind) << " " << x << " " << y;
                    } else {
                        ASSERT_TRUE(untouched(b, x, y, 0xaa)) << int(r.kind) << " " << x << " " << y;
                    }
                }
            EXPECT_GT(covered, 0) << int(r.kind);
            shapeReleaseRef(ctx(), shapeOf(clip));
            renderFreeScratch(ctx());
            bandFree(ctx(), solid);
            bandFree(ctx(), b);
        }
    }
}

TEST_F(Ht1Test, ImageRowsOfEveryKindThresholdTheirSamples) {
    thresholds(3, 7, 3, ramp(21, 33));
    std::vector<uint8_t> samples(40);
    std::mt19937 rng(8);
    for (auto& s : samples) s = uint8_t(rng() % 256);
    const struct {
        int kind;
        float m[6];
    } rows[] = {
        {1, {3.5f, 0, 0, 2.25f, 4.2f, 1.3f}},        // upsampled
        {1, {0.4f, 0, 0, 1.5f, 10.0f, 2.0f}},        // downsampled
        {1, {-2.5f, 0, 0, -1.5f, 150.2f, 11.0f}},    // negative scales
        {2, {0, 0.3f, 4.0f, 0, 3.0f, 0.5f}},
        {2, {0, -0.25f, -3.0f, 0, 90.0f, 11.5f}},
        {0, {2.0f, 0.3f, -0.5f, 2.0f, 20.0f, 0.5f}},
        {0, {0.7f, -0.2f, 0.4f, 1.1f, 60.0f, 6.0f}},
    };
    for (const auto& r : rows) {
        for (int32_t v : {0, 1, 3}) {
            const VmValue clip = shapeRect(ctx(), 0, 0, kW, kH);
            const std::vector<int> taken = taken_(shapeOf(clip), v, r.m, r.kind, samples, rastertest::Kind0Walk::Tail);
            BandBuffer* b = make();
            ASSERT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(clip), &v, r.m, r.kind, samples.data(), 40, 1, nullptr), 0);
            int covered = 0;
            for (int32_t y = 0; y < kH; ++y)
                for (int32_t x = 0; x < kW; ++x) {
                    const int sample = taken[size_t(y) * kW + size_t(x)];
                    if (sample < 0) {
                        ASSERT_TRUE(untouched(b, x, y, 0xaa)) << r.kind << " " << x << " " << y;
                        continue;
                    }
                    ++covered;
                    ASSERT_EQ(bitAt(b, x, y), sample >= thresholdAt(x, y)) << r.kind << " " << x << " " << y;
                }
            EXPECT_GT(covered, 0);
            shapeReleaseRef(ctx(), shapeOf(clip));
            bandFree(ctx(), b);
        }
    }
}

TEST_F(Ht1Test, StochasticFillsImagesAndGlyphsAgree) {
    for (int dot : {1, 2}) {
        job->run("<< /HalftoneType 99 /DotSize " + std::to_string(dot) + " >> sethalftone");
        ASSERT_EQ(job->lastError(), "");
        for (int a : {16, 100, 200}) {
            BandBuffer* f = make(1, 0);
            level(uint16_t(a << 8 | 0x80));
            ASSERT_EQ(fillRect(f, 0, 0, kW, kH), 0);
            // Density over the whole band.
            int64_t ones = 0;
            for (int32_t y = 0; y < kH; ++y)
                for (int32_t x = 0; x < kW; ++x) ones += bitAt(f, x, y);
            EXPECT_NEAR(double(ones) / (kW * kH), a / 256.0, 0.05) << dot << " " << a;
            // An image of that level paints the same dots.
            BandBuffer* im = make(1, 0);
            std::vector<uint8_t> samples(kW, uint8_t(a));
            const float m[6] = {1, 0, 0, float(kH), 0, 0};
            const VmValue clip = shapeRect(ctx(), 0, 0, kW, kH);
            const int32_t row = 0;
            ASSERT_EQ(im->procs->imageRow8(ctx(), im, shapeOf(clip), const_cast<int32_t*>(&row), m, 1, samples.data(),
                                           kW, 1, nullptr),
                      0);
            ASSERT_EQ(std::memcmp(im->buffer, f->buffer, size_t(f->size)), 0) << dot << " " << a;
            // A glyph of that level too, where it has pixels.
            std::vector<uint8_t> bytes(sizeof(CachedGlyph) + 8 * 6 + 8, 0);
            auto* g = reinterpret_cast<CachedGlyph*>(bytes.data());
            g->dataOffset = int32_t(sizeof(CachedGlyph));
            g->width = 40;
            g->height = 6;
            for (int i = 0; i < 6 * 8; ++i) bytes[sizeof(CachedGlyph) + size_t(i)] = uint8_t(0x5a + i);
            BandBuffer* gl = make(1, 0);
            const GlyphPlacement p{50, 9, g};
            const VmValue bounds = shapeRect(ctx(), 50, 3, 90, 9);
            ASSERT_EQ(gl->procs->fillGlyphs(ctx(), gl, shapeOf(clip), &p, 1, shapeOf(bounds)), 0);
            for (int32_t y = 0; y < kH; ++y)
                for (int32_t x = 0; x < kW; ++x)
                    if (bitAt(gl, x, y)) { ASSERT_TRUE(bitAt(f, x, y)) << x << " " << y; }
            shapeReleaseRef(ctx(), shapeOf(bounds));
            shapeReleaseRef(ctx(), shapeOf(clip));
            for (BandBuffer* b : {f, im, gl}) bandFree(ctx(), b);
        }
    }
}

// An angled spot screen (600 dpi, 60 lines, 45 degrees: a 14-pixel period):
// fills and images of one level give the same dots, and over a whole cell the
// share of light pixels is within 2 % of the level.
TEST_F(Ht1Test, AngledSpotScreenDensityAndAgreement) {
    PageDeviceRecord pd{};
    pd.xres = pd.yres = 600;
    PageDeviceRecord* saved = gs->pd;
    gs->pd = &pd;
    job->run("60 45 {dup mul exch dup mul add 1 exch sub} setscreen");
    ASSERT_EQ(job->lastError(), "");
    const HalftoneScreen* s = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Gray));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->cellWidth, 14);
    ASSERT_EQ(s->height, 14);
    for (int a : {20, 128, 230}) {
        BandBuffer* f = make(1, 0);
        level(uint16_t(a << 8 | 0x80));
        ASSERT_EQ(fillRect(f, 0, 0, 196, 12), 0);
        // Every pixel is the level's bit at its phase.
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < 196; ++x) {
                int64_t px = x, py = y;
                htTilePhase(&px, &py, s);
                ASSERT_EQ(bitAt(f, x, y), s->data[(py + 1) * s->rowStride + px] <= a) << a << " " << x << " " << y;
            }
        BandBuffer* im = make(1, 0);
        std::vector<uint8_t> samples(kW, uint8_t(a));
        const float m[6] = {1, 0, 0, float(kH), 0, 0};
        const VmValue clip = shapeRect(ctx(), 0, 0, 196, kH);
        const int32_t row = 0;
        ASSERT_EQ(im->procs->imageRow8(ctx(), im, shapeOf(clip), const_cast<int32_t*>(&row), m, 1, samples.data(), 196,
                                       1, nullptr),
                  0);
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < 196; ++x) ASSERT_EQ(bitAt(im, x, y), bitAt(f, x, y)) << a << " " << x << " " << y;
        shapeReleaseRef(ctx(), shapeOf(clip));
        bandFree(ctx(), f);
        bandFree(ctx(), im);
    }
    // The share over whole cells from the stored tile: within 2 % at every level.
    for (int a = 1; a < 255; ++a) {
        int light = 0;
        for (int y = 0; y < 14; ++y)
            for (int x = 0; x < 14; ++x) light += s->data[(y + 1) * s->rowStride + x] <= a;
        ASSERT_NEAR(light / 196.0, a / 255.0, 0.02) << a;
    }
    job->run("initgraphics");
    gs->pd = saved;
}

// A 2 x 2 supercell of the same screen (cells of 98 pixels, below the page device's level
// threshold and MaxSuperScreen): fills paint the supercell's tile at its phases, images and
// glyphs of the same level the same dots,
// and with four times the levels every level's density is within 1 % over whole supercells.
TEST_F(Ht1Test, SupercellScreensPaintTheirTile) {
    PageDeviceRecord pd{};
    pd.xres = pd.yres = 600;
    pd.htThreshold = 256;
    PageDeviceRecord* saved = gs->pd;
    gs->pd = &pd;
    job->run("<< /MaxSuperScreen 1000 >> setuserparams 60 45 {dup mul exch dup mul add 1 exch sub} setscreen");
    ASSERT_EQ(job->lastError(), "");
    const HalftoneScreen* s = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Gray));
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->flags & HS_SUPERCELL);
    ASSERT_EQ(s->cellWidth, 28);
    ASSERT_EQ(s->height, 28);
    for (int a : {3, 20, 128, 230, 253}) {
        BandBuffer* f = make(1, 0);
        level(uint16_t(a << 8 | 0x80));
        ASSERT_EQ(fillRect(f, 0, 0, 196, 12), 0);
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < 196; ++x) {
                int64_t px = x, py = y;
                htTilePhase(&px, &py, s);
                ASSERT_EQ(bitAt(f, x, y), s->data[(py + 1) * s->rowStride + px] <= a) << a << " " << x << " " << y;
            }
        BandBuffer* im = make(1, 0);
        std::vector<uint8_t> samples(kW, uint8_t(a));
        const float m[6] = {1, 0, 0, float(kH), 0, 0};
        const VmValue clip = shapeRect(ctx(), 0, 0, 196, kH);
        const int32_t row = 0;
        ASSERT_EQ(im->procs->imageRow8(ctx(), im, shapeOf(clip), const_cast<int32_t*>(&row), m, 1, samples.data(), 196,
                                       1, nullptr),
                  0);
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < 196; ++x) ASSERT_EQ(bitAt(im, x, y), bitAt(f, x, y)) << a << " " << x << " " << y;
        // A solid glyph of that level paints the fill's dots over its box and nothing else.
        std::vector<uint8_t> bytes(sizeof(CachedGlyph) + 8 * 6 + 8, 0);
        auto* g = reinterpret_cast<CachedGlyph*>(bytes.data());
        g->dataOffset = int32_t(sizeof(CachedGlyph));
        g->width = 40;
        g->height = 6;
        std::memset(bytes.data() + sizeof(CachedGlyph), 0xff, 8 * 6);
        BandBuffer* gl = make(1, 0);
        const GlyphPlacement p{50, 9, g};
        const VmValue bounds = shapeRect(ctx(), 50, 3, 90, 9);
        ASSERT_EQ(gl->procs->fillGlyphs(ctx(), gl, shapeOf(clip), &p, 1, shapeOf(bounds)), 0);
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < 196; ++x) {
                const bool inside = x >= 50 && x < 90 && y >= 3 && y < 9;
                ASSERT_EQ(bitAt(gl, x, y), inside && bitAt(f, x, y)) << a << " " << x << " " << y;
            }
        shapeReleaseRef(ctx(), shapeOf(bounds));
        shapeReleaseRef(ctx(), shapeOf(clip));
        bandFree(ctx(), f);
        bandFree(ctx(), im);
        bandFree(ctx(), gl);
    }
    // The phase domain (28 x 28) is two whole supercells.
    for (int a = 1; a < 255; ++a) {
        int light = 0;
        for (int y = 0; y < 28; ++y)
            for (int x = 0; x < 28; ++x) light += s->data[(y + 1) * s->rowStride + x] <= a;
        ASSERT_NEAR(light / 784.0, a / 255.0, 0.01) << a;
    }
    job->run("<< /MaxSuperScreen 0 >> setuserparams initgraphics");
    gs->pd = saved;
}

TEST_F(Ht1Test, ReleaseCachesAndRepaint) {
    thresholds(3, 8, 2, ramp(16, 77));
    BandBuffer* b = make();
    level(0x8000);
    ASSERT_EQ(fillRect(b, 0, 0, 64, 2), 0);
    std::vector<uint8_t> first(b->buffer, b->buffer + b->size);
    ASSERT_EQ(b->procs->releaseCaches(ctx(), b), 0);
    std::memset(b->buffer, 0xaa, size_t(b->size));
    ASSERT_EQ(fillRect(b, 0, 0, 64, 2), 0);
    EXPECT_EQ(std::vector<uint8_t>(b->buffer, b->buffer + b->size), first);
    // An eight-pixel screen repeats every byte.
    EXPECT_EQ(bandRow(b, 1)[0], bandRow(b, 1)[3]);
    bandFree(ctx(), b);
}

TEST_F(Ht1Test, PeriodicTilesServeRepeatedFills) {
    gfxtest::defineStringFile(ctx());
    struct Case {
        const char* dict;
        int bytes;
        int32_t tileBits;  // 64: one word; else the band's row
        bool inexact = false;  // the screen taken as not repeating exactly: a window tile
    };
    const Case cases[] = {
        {"/HalftoneType 3 /Width 8 /Height 3", 24, 64},
        {"/HalftoneType 3 /Width 5 /Height 2", 10, 256},
        {"/HalftoneType 6 /Width 24 /Height 4", 96, 256},
        {"/HalftoneType 10 /Xsquare 3 /Ysquare 2", 13, 256},
        {"/HalftoneType 16 /Width 4 /Height 3 /Width2 2 /Height2 2", 32, 64},  // period 16, brick-shifted
        // Period 206 shifted by 172 a tile height of 12 rows: its lattice repeats every 206 rows.
        {"/HalftoneType 16 /Width 37 /Height 5 /Width2 3 /Height2 7", 412, 256},
        // The same screen not marked as repeating exactly: a window tile of 12 rows.
        {"/HalftoneType 16 /Width 37 /Height 5 /Width2 3 /Height2 7", 412, 256, true},
    };
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        std::string hex;
        char buf[4];
        for (int i = 0; i < c.bytes; ++i) {
            std::snprintf(buf, sizeof buf, "%02x", unsigned(rng() % 256));
            hex += buf;
        }
        const bool file = std::strstr(c.dict, "Type 3 ") == nullptr;
        job->run(std::string("<< ") + c.dict + " /Thresholds <" + hex + ">" + (file ? " _strfile" : "") +
                 " >> sethalftone");
        ASSERT_EQ(job->lastError(), "") << c.dict;
        const HalftoneScreen* s = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Gray));
        ASSERT_NE(s, nullptr);
        if (c.inexact) const_cast<HalftoneScreen*>(s)->flags &= ~uint32_t(HS_FITS);
        const bool periodic = (s->flags & HS_FITS) != 0;
        // A band 40 rows tall over negative and positive scanlines, not starting at column 0.
        const VmValue area = shapeRect(ctx(), -7, -13, 193, 27);
        BandRequest req{bandKey(1, BR_ONE) | 2 | BR_ALLOCATE, 0, nullptr, 0, 0};
        BandBuffer* b = bandCreate(ctx(), &req, shapeOf(area));
        shapeReleaseRef(ctx(), shapeOf(area));
        ASSERT_FALSE(bandIsError(b));
        for (int a : {1, 77, 200, 254}) {
            std::memset(b->buffer, 0x3c, size_t(b->size));
            level(uint16_t(a << 8 | 0x40));
            ASSERT_EQ(fillRect(b, -5, -12, 190, 26), 0);
            auto* p = static_cast<Ht1Private*>(b->priv);
            ASSERT_NE(p->tile, nullptr) << c.dict;
            EXPECT_EQ(p->tile->widthBits, c.tileBits) << c.dict;
            // The screen's own vertical repeat when it repeats exactly, else a window of its height.
            EXPECT_EQ(p->tile->rows, periodic ? s->brickHeight : s->height) << c.dict;
            EXPECT_EQ(bool(p->tile->periodic), periodic) << c.dict;
            const HalftoneTile* first = p->tile;
            for (int32_t y = -13; y < 27; ++y)
                for (int32_t x = -7; x < 193; ++x) {
                    const bool inside = x >= -5 && x < 190 && y >= -12 && y < 26;
                    if (!inside) {
                        ASSERT_TRUE(untouched(b, x, y, 0x3c));
                        continue;
                    }
                    int64_t px = x + b->originX, py = y;
                    htTilePhase(&px, &py, s);
                    ASSERT_EQ(bitAt(b, x, y), s->data[(py + 1) * s->rowStride + px] <= a)
                        << c.dict << " " << a << " " << x << " " << y;
                }
            // Image masks of kind 1 and 2 fill many rectangles from one paint, up and down the window.
            for (uint8_t kind : {uint8_t(1), uint8_t(2)}) {
                const uint8_t samples[4] = {0xb5, 0x3c, 0xff, 0x81};
                const float m1[6] = {5.5f, 0, 0, 36.0f, -4.2f, -12.5f}, m2[6] = {0, 1.1f, 20.5f, 0, -6.0f, -12.5f};
                const float* m = kind == 1 ? m1 : m2;
                ImageRowRecord row{kind, {m[0], m[1], m[2], m[3], m[4], m[5]}, 32, 0, samples};
                const VmValue clip = shapeRect(ctx(), -7, -13, 193, 27);
                std::memset(b->buffer, 0x00, size_t(b->size));
                level(0xfffe);
                ASSERT_EQ(b->procs->imageMaskRow(ctx(), b, shapeOf(clip), &row), 0);
                std::vector<uint8_t> cover(b->buffer, b->buffer + b->size);
                std::memset(b->buffer, 0x3c, size_t(b->size));
                level(uint16_t(a << 8 | 0x40));
                ASSERT_EQ(b->procs->imageMaskRow(ctx(), b, shapeOf(clip), &row), 0);
                shapeReleaseRef(ctx(), shapeOf(clip));
                renderFreeScratch(ctx());
                int covered = 0;
                for (int32_t y = -13; y < 27; ++y)
                    for (int32_t x = -7; x < 193; ++x) {
                        const int64_t c0 = x + b->originX;
                        const size_t at = size_t(int64_t(bandRow(b, y) - b->buffer) + (c0 >> 3));
                        if (!((cover[at] >> (c0 & 7)) & 1)) {
                            ASSERT_TRUE(untouched(b, x, y, 0x3c));
                            continue;
                        }
                        ++covered;
                        int64_t px = c0, py = y;
                        htTilePhase(&px, &py, s);
                        ASSERT_EQ(bitAt(b, x, y), s->data[(py + 1) * s->rowStride + px] <= a)
                            << c.dict << " mask " << int(kind) << " " << x << " " << y;
                    }
                EXPECT_GT(covered, 300) << int(kind);
            }
            // The same level again takes the same tile; releaseCaches drops it.
            ASSERT_EQ(fillRect(b, 0, 0, 10, 10), 0);
            EXPECT_EQ(p->tile, first);
            ASSERT_EQ(b->procs->releaseCaches(ctx(), b), 0);
            EXPECT_EQ(p->tile, nullptr);
        }
        bandFree(ctx(), b);
    }
    job->run("initgraphics");
}

TEST_F(Ht1Test, TallUnshiftedScreensNarrowerThanTheBandFillFromTheirTile) {
    // 100 x 300 thresholds on a band 1300 wide: a periodic tile of 300 band rows.
    job->run("<< /HalftoneType 3 /Width 100 /Height 300 /Thresholds 30000 string dup 0 1 29999 { dup 7 mul 251 mod "
             "1 add put dup } for pop >> sethalftone");
    ASSERT_EQ(job->lastError(), "");
    const HalftoneScreen* s = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Gray));
    ASSERT_NE(s, nullptr);
    const VmValue area = shapeRect(ctx(), -3, -13, 1297, 27);
    BandRequest req{bandKey(1, BR_ONE) | 2 | BR_ALLOCATE, 0, nullptr, 0, 0};
    BandBuffer* b = bandCreate(ctx(), &req, shapeOf(area));
    shapeReleaseRef(ctx(), shapeOf(area));
    ASSERT_FALSE(bandIsError(b));
    auto* p = static_cast<Ht1Private*>(b->priv);
    for (int a : {1, 90, 254}) {
        std::memset(b->buffer, 0x3c, size_t(b->size));
        level(uint16_t(a << 8 | 0x40));
        ASSERT_EQ(fillRect(b, -1, -12, 1290, 26, -1000, 2000), 0);
        EXPECT_EQ(p->paintCase, 1) << a;
        ASSERT_NE(p->tile, nullptr) << a;
        EXPECT_TRUE(p->tile->periodic);
        EXPECT_EQ(p->tile->rows, 300);
        EXPECT_GT(p->tile->widthBits / 64 * p->tile->rows, 4096);
        const HalftoneTile* first = p->tile;
        for (int32_t y = -13; y < 27; ++y)
            for (int32_t x = -3; x < 1297; ++x) {
                if (x < -1 || x >= 1290 || y < -12 || y >= 26) {
                    ASSERT_TRUE(untouched(b, x, y, 0x3c)) << x << " " << y;
                    continue;
                }
                int64_t px = x + b->originX, py = y;
                htTilePhase(&px, &py, s);
                ASSERT_EQ(bitAt(b, x, y), s->data[(py + 1) * s->rowStride + px] <= a) << a << " " << x << " " << y;
            }
        // The same level again takes the tile as it is.
        ASSERT_EQ(fillRect(b, 0, 0, 10, 10), 0);
        EXPECT_EQ(p->tile, first);
    }
    bandFree(ctx(), b);
    job->run("initgraphics");
}

// Stochastic row painters: each 32-bit band word takes the pattern word of
// row t at its random offset, the offset plus 8 when word column and tile row
// differ in their lowest bit, wrapped inside the 64-byte row; bits outside
// the runs keep their value.
TEST(Ht1StochasticRows, EachWordTakesItsRandomOffsetInsideItsRow) {
    HalftoneScreen s{};
    std::vector<uint8_t> offsets(4096);
    std::mt19937 rng(17);
    for (auto& o : offsets) o = uint8_t((rng() % 8) * 8);
    // Word column 0 of tile row 1 (entry 13, the extra 8): byte 64, wrapped to the row's first word.
    offsets[13] = 56;
    s.randomTable = offsets.data();
    constexpr int kRows = 4;
    std::vector<uint32_t> pattern(size_t(kRows) * 16), second(size_t(kRows) * 16);
    for (auto& w : pattern) w = uint32_t(rng());
    for (auto& w : second) w = uint32_t(rng());
    struct Case {
        int32_t firstBit;
        int64_t column, t, u;
        int32_t counts[3];  // the run list, 0 ending it
        bool pair;
    };
    const Case cases[] = {
        {0, 0, 1, 1, {32, 0, 0}, false},      // one whole word: the next untouched; offset 56 + 8 wraps
        {0, 0, 2, 1, {32, 0, 0}, true},
        {13, 5, 3, 2, {1, 0, 0}, false},      // one pixel in the middle of a word
        {7, 9, 0, 7, {0, 40, 0}, false},      // a list whose first count is 0 paints nothing
        {29, 4094, 3, 5, {70, 61, 0}, true},  // two runs over word columns wrapping the table
        {31, 100, 1, -3, {2, 33, 0}, false},
    };
    for (const Case& c : cases) {
        uint32_t out[2][8];
        for (auto& r : out)
            for (auto& w : r) w = uint32_t(rng());
        uint32_t before[2][8];
        std::memcpy(before, out, sizeof out);
        HtRun runs[3];
        const uint32_t* sources[2] = {pattern.data(), second.data()};
        int n = 0;
        for (; n < 3 && c.counts[n] > 0; ++n)
            runs[n] = {reinterpret_cast<const uint64_t*>(sources[n & 1]), c.counts[n]};
        runs[n] = {nullptr, 0};
        if (c.pair)
            renderHt1StochasticRowPair(out[0], int64_t(sizeof out[0]), c.firstBit, c.column, c.t, c.u, runs, &s);
        else
            renderHt1StochasticRow(out[0], c.firstBit, c.column, c.t, c.u, runs, &s);
        for (int r = 0; r < 2; ++r)
            for (int i = 0; i < 8 * 32; ++i) {
                const bool was = (before[r][i / 32] >> (i % 32)) & 1, is = (out[r][i / 32] >> (i % 32)) & 1;
                int run = 0;
                int64_t at = i - c.firstBit;
                while (run < n && at >= c.counts[run]) at -= c.counts[run++];
                if (r == 1 && !c.pair) run = n;
                if (i < c.firstBit || run >= n) {
                    ASSERT_EQ(is, was) << i << " row " << r;
                    continue;
                }
                const int64_t b = c.column + i / 32;
                const uint32_t e = ((b ^ c.u) & 1) ? 8 : 0;
                const int64_t word = ((e + offsets[size_t(uint64_t(b ^ (c.u * 13)) & 0xfff)]) & 63) >> 2;
                const uint32_t* src = (run & 1) ? second.data() : pattern.data();
                const uint32_t v = src[size_t((c.t - r) * 16 + word)];
                ASSERT_EQ(is, ((v >> (i % 32)) & 1) != 0) << i << " row " << r << " column " << b;
            }
    }
}

TEST_F(Ht1Test, GlyphsOfAScreenPaintedFromItsPatternNeverTakeAnEarlierTile) {
    // A fill under a small screen leaves its one-word tile; glyphs under a
    // screen wider than the band and too tall for a tile take their own bits.
    thresholds(3, 8, 3, ramp(24, 33));
    const VmValue area = shapeRect(ctx(), 0, 0, 1300, 40);
    BandRequest req{bandKey(1, BR_ONE) | 2 | BR_ALLOCATE, 0, nullptr, 0, 0};
    BandBuffer* b = bandCreate(ctx(), &req, shapeOf(area));
    shapeReleaseRef(ctx(), shapeOf(area));
    ASSERT_FALSE(bandIsError(b));
    level(0x9640);
    ASSERT_EQ(fillRect(b, 0, 0, 64, 8, 0, 2000), 0);
    auto* p = static_cast<Ht1Private*>(b->priv);
    ASSERT_NE(p->tile, nullptr);
    job->run("<< /HalftoneType 3 /Width 1400 /Height 200 /Thresholds 280000 string dup 0 1 279999 { dup 13 mul 251 "
             "mod 1 add put dup } for pop >> sethalftone");
    ASSERT_EQ(job->lastError(), "");
    const HalftoneScreen* s = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Gray));
    ASSERT_NE(s, nullptr);
    const uint16_t w = 90, h = 20;
    std::vector<uint8_t> bytes(sizeof(CachedGlyph) + 12 * h + 8);
    auto* g = reinterpret_cast<CachedGlyph*>(bytes.data());
    g->kind = 0;
    g->dataOffset = int32_t(sizeof(CachedGlyph));
    g->width = w;
    g->height = h;
    uint8_t* bits = bytes.data() + sizeof(CachedGlyph);
    std::mt19937 rng(8);
    for (int k = 0; k < h; ++k)
        for (int i = 0; i < w; ++i)
            if (rng() % 3) bits[k * glyphRowBytes(g) + i / 8] |= uint8_t(1 << (i % 8));
    std::memset(b->buffer, 0x5a, size_t(b->size));
    const GlyphPlacement placed{700, 30, g};
    const VmValue bounds = shapeRect(ctx(), 700, 10, 790, 30);
    for (const int32_t clipRight : {2000, 760}) {  // inside the clip, and cut by it
        const VmValue clip = shapeRect(ctx(), 0, 0, clipRight, 40);
        ASSERT_EQ(b->procs->fillGlyphs(ctx(), b, shapeOf(clip), &placed, 1, shapeOf(bounds)), 0);
        shapeReleaseRef(ctx(), shapeOf(clip));
        for (int32_t y = 0; y < 40; ++y)
            for (int32_t x = 600; x < 900; ++x) {
                const int i = x - 700, k = 30 - 1 - y;
                const bool set = i >= 0 && i < w && k >= 0 && k < h && x < clipRight &&
                                 ((bits[k * glyphRowBytes(g) + i / 8] >> (i % 8)) & 1);
                if (!set) {
                    if (clipRight == 2000) ASSERT_TRUE(untouched(b, x, y, 0x5a)) << x << " " << y;
                    continue;
                }
                int64_t px = x + b->originX, py = y;
                htTilePhase(&px, &py, s);
                ASSERT_EQ(bitAt(b, x, y), s->data[(py + 1) * s->rowStride + px] <= 0x96)
                    << clipRight << " " << x << " " << y;
            }
    }
    shapeReleaseRef(ctx(), shapeOf(bounds));
    bandFree(ctx(), b);
    job->run("initgraphics");
}

// Image rows of hostile matrices under threshold and stochastic screens:
// every kind paints only pixels of the clip, and rows taken again start over.
TEST_F(Ht1Test, HostileImageRowsStayInsideTheClip) {
    const float matrices[][6] = {
        {1e9f, 0, 0, 1e9f, -5e8f, -5e8f}, {1e-9f, 0, 0, 1e-9f, 3, 3}, {0, 1e9f, 1e9f, 0, -4e8f, -4e8f},
        {1e9f, 1, 1, 1e9f, -5e9f, 0},     {3e38f, 0, 0, 1, -1e38f, 2}, {1, 0, 0, 1, 1e30f, 1e30f},
        {0, 0, 0, 0, 0, 0},               {NAN, 0, 0, 1, 0, 0},        {-2.5e9f, 0, 0, 3, 2.4e9f, 1},
        {0, -3e9f, 2, 0, 1, 3e9f},        {-1e-5f, 0, 0, 2, 150, 0},    {0, 1e-5f, -3, 0, 40, 5},
    };
    rastertest::Shape clip({{2, {3, 30}}, {5, {5, 9, 12, 140}}, {8, {}}, {9, {0, 150}}}, kH);
    const std::vector<uint8_t> samples = ramp(7, 3);
    for (const char* screen : {"", "<< /HalftoneType 99 /DotSize 1 >> sethalftone"}) {
        if (*screen) job->run(screen);
        else thresholds(3, 5, 3, ramp(15, 6));
        ASSERT_EQ(job->lastError(), "");
        BandBuffer* b = make(1, 0xaa);
        ASSERT_FALSE(bandIsError(b));
        level(0x8000);
        for (const auto& m : matrices)
            for (int kind = 0; kind < 4; ++kind)
                for (int32_t r : {1, 0, 2}) {
                    ASSERT_EQ(b->procs->imageRow8(ctx(), b, clip.get(), &r, m, kind, samples.data(),
                                                  int32_t(samples.size()), 1, nullptr),
                              0);
                    for (int32_t y = 0; y < kH; ++y)
                        for (int32_t x = 0; x < kW; ++x)
                            if (!clip.contains(x, y)) ASSERT_TRUE(untouched(b, x, y, 0xaa)) << kind << " " << x << "," << y;
                }
        bandFree(ctx(), b);
    }
    job->run("initgraphics");
}

TEST_F(Ht1Test, TilesFollowTheBandsWidth) {
    // A band that widens between two paints of one level (no band step between) gets rows for its new width.
    thresholds(3, 5, 3, ramp(15, 91));
    BandBuffer* b = make(1, 0);
    ASSERT_FALSE(bandIsError(b));
    const int32_t wide = b->x1;
    b->x1 = 60;
    level(0x7340);
    ASSERT_EQ(fillRect(b, 0, 0, 60, kH), 0);
    b->x1 = wide;
    ASSERT_EQ(fillRect(b, 0, 0, wide, kH), 0);
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < wide; ++x) ASSERT_EQ(bitAt(b, x, y), screened(0x73, x, y, false)) << x << " " << y;
    bandFree(ctx(), b);
}

}  // namespace

namespace {

using rastertest::PdRestore;

// An accurate screen installed at a resolution, its record kept.
struct AccurateCase {
    float dpi, frequency, angle;
    uint32_t kind;
};
const AccurateCase kAccurate[] = {
    {600, 60, 0, 1}, {600, 60, 45, 2}, {600, 60, 30, 3}, {600, 45, 107, 3}, {150, 30, 15, 3}, {600, 10, 30, 3},
};

}  // namespace

// Accurate screens: flat fills at every level paint the threshold of each pixel
// (two rows a call, with both polarities), and an image row, an image mask and
// a glyph clipped on one side of the same level give the same dots; the
// density over whole cells is within 2 % of the level.
TEST_F(Ht1Test, AccurateScreensPaintOneDotPatternEverywhere) {
    PageDeviceRecord pd{};
    const PdRestore restore(job);
    for (const AccurateCase& c : kAccurate) {
        SCOPED_TRACE(std::to_string(c.dpi) + " " + std::to_string(c.frequency) + " " + std::to_string(c.angle));
        pd.xres = pd.yres = c.dpi;
        gs->pd = &pd;
        job->run("<< /HalftoneType 1 /Frequency " + std::to_string(c.frequency) + " /Angle " +
                 std::to_string(c.angle) +
                 " /AccurateScreens true /SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone");
        ASSERT_EQ(job->lastError(), "");
        const HalftoneScreen* s = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Gray));
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->flags & HS_ACCURATE_CLASS, c.kind);
        for (int a = 1; a < 255; a += 1) {
            const bool wide = a % 37 == 1;  // every painter path at some levels, the fill at all of them
            level(uint16_t(a << 8 | 0x80));
            BandBuffer* f = make(1, 0xaa);
            ASSERT_EQ(fillRect(f, 3, 0, 187, kH), 0);
            for (int32_t y = 0; y < kH; ++y)
                for (int32_t x = 0; x < kW; ++x) {
                    if (x < 3 || x >= 187) {
                        ASSERT_TRUE(untouched(f, x, y, 0xaa)) << x << " " << y;
                        continue;
                    }
                    ASSERT_EQ(bitAt(f, x, y), htThresholdAt(s, x + f->originX, y) <= a) << a << " " << x << " " << y;
                }
            if (!wide) {
                bandFree(ctx(), f);
                continue;
            }
            const VmValue clip = shapeRect(ctx(), 3, 0, 187, kH);
            // An image row of the level.
            BandBuffer* im = make(1, 0xaa);
            std::vector<uint8_t> samples(kW, uint8_t(a));
            const float m[6] = {1, 0, 0, float(kH), 0, 0};
            const int32_t row = 0;
            ASSERT_EQ(im->procs->imageRow8(ctx(), im, shapeOf(clip), const_cast<int32_t*>(&row), m, 1,
                                           samples.data(), kW, 1, nullptr),
                      0);
            // An image mask of set samples over the same area.
            BandBuffer* mk = make(1, 0xaa);
            const uint8_t ones[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
            ImageRowRecord mrow{1, {float(kW) / 256, 0, 0, float(kH), 0, 0}, 256, 0, ones};
            ASSERT_EQ(mk->procs->imageMaskRow(ctx(), mk, shapeOf(clip), &mrow), 0);
            renderFreeScratch(ctx());
            for (int32_t y = 0; y < kH; ++y)
                for (int32_t x = 3; x < 187; ++x) {
                    ASSERT_EQ(bitAt(im, x, y), bitAt(f, x, y)) << "image " << a << " " << x << " " << y;
                    ASSERT_EQ(bitAt(mk, x, y), bitAt(f, x, y)) << "mask " << a << " " << x << " " << y;
                }
            // A glyph clipped on its right: its pixels are the fill's, the others untouched.
            std::vector<uint8_t> bytes(sizeof(CachedGlyph) + 12 * 9 + 8, 0);
            auto* g = reinterpret_cast<CachedGlyph*>(bytes.data());
            g->dataOffset = int32_t(sizeof(CachedGlyph));
            g->width = 90;
            g->height = 9;
            uint8_t* gb = bytes.data() + sizeof(CachedGlyph);
            std::mt19937 rng{uint32_t(a)};
            for (int k = 0; k < 9; ++k)
                for (int i = 0; i < 90; ++i)
                    if (rng() % 3) gb[k * glyphRowBytes(g) + i / 8] |= uint8_t(1 << (i % 8));
            BandBuffer* gl = make(1, 0xaa);
            const GlyphPlacement p{40, 10, g};
            const VmValue gclip = shapeRect(ctx(), 0, 0, 101, kH);
            const VmValue bounds = shapeRect(ctx(), 40, 1, 130, 10);
            ASSERT_EQ(gl->procs->fillGlyphs(ctx(), gl, shapeOf(gclip), &p, 1, shapeOf(bounds)), 0);
            for (int32_t y = 0; y < kH; ++y)
                for (int32_t x = 0; x < kW; ++x) {
                    const int i = x - 40, k = 10 - 1 - y;
                    const bool set = i >= 0 && i < 90 && k >= 0 && k < 9 && x < 101 &&
                                     ((gb[k * glyphRowBytes(g) + i / 8] >> (i % 8)) & 1);
                    if (set)
                        ASSERT_EQ(bitAt(gl, x, y), bitAt(f, x, y)) << "glyph " << x << " " << y;
                    else
                        ASSERT_TRUE(untouched(gl, x, y, 0xaa)) << "glyph " << x << " " << y;
                }
            shapeReleaseRef(ctx(), shapeOf(gclip));
            shapeReleaseRef(ctx(), shapeOf(bounds));
            shapeReleaseRef(ctx(), shapeOf(clip));
            for (BandBuffer* b : {f, im, mk, gl}) bandFree(ctx(), b);
        }
        // Density over many whole cells (an area of 40 x 40 cells).
        const int64_t side = int64_t(40 * c.dpi / c.frequency);
        for (int a : {1, 13, 64, 128, 190, 240, 254}) {
            int64_t on = 0;
            for (int64_t y = 0; y < side; ++y)
                for (int64_t x = 0; x < side; ++x) on += htThresholdAt(s, x, y) <= a;
            EXPECT_NEAR(double(on) / double(side * side), a / 255.0, 0.02) << a;
        }
        job->run("initgraphics");
    }
}

// renderHt1AngledTileRows paints a block of rows byte for byte as the span
// painter paints them one row at a time: into band rows (as accurate fills
// do) and into the rows of a block of another stride, from any column, for
// odd and even counts, leaving everything outside the block as it was.
// Image rows are painted a run of pixels at a time: under tile screens
// (narrow, wider than a band word) and accurate ones, both polarities, a
// rectangular clip and one of two spans, every placement kind, each pixel's
// bit is still its sample against its own threshold, and pixels outside the
// footprint keep their bits.
TEST_F(Ht1Test, ImageRowsPaintedByRunsThresholdEachPixel) {
    gfxtest::defineStringFile(ctx());
    PageDeviceRecord pd{};
    pd.xres = pd.yres = 600;
    const PdRestore restore(job);
    gs->pd = &pd;
    const char* const screens[] = {
        nullptr,  // thresholds 7 x 3
        nullptr,  // thresholds 70 x 2
        "<< /HalftoneType 1 /Frequency 60 /Angle 30 /AccurateScreens true "
        "/SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone",
        "<< /HalftoneType 1 /Frequency 45 /Angle 45 /SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone",
        "<< /HalftoneType 99 /DotSize 1 >> sethalftone",
        "<< /HalftoneType 99 /DotSize 2 >> sethalftone",
    };
    std::vector<uint8_t> samples(40);
    std::mt19937 rng(17);
    for (auto& v : samples) v = uint8_t(rng() % 256);
    const struct {
        int kind;
        float m[6];
    } rows[] = {
        {1, {3.5f, 0, 0, 2.25f, 4.2f, 1.3f}},      {1, {0.4f, 0, 0, 1.5f, 10.0f, 2.0f}},
        {1, {-2.5f, 0, 0, -1.5f, 150.2f, 11.0f}},  {1, {1.0f, 0, 0, 1.0f, 130.0f, 4.0f}},
        {2, {0, 0.3f, 4.0f, 0, 3.0f, 0.5f}},        {2, {0, -0.25f, -3.0f, 0, 90.0f, 11.5f}},
        {0, {2.0f, 0.3f, -0.5f, 2.0f, 20.0f, 0.5f}}, {0, {0.7f, -0.2f, 0.4f, 1.1f, 60.0f, 6.0f}},
        // General rows turned through several angles, samples wider and narrower than pixels.
        {0, {2.462f, 0.4341f, -0.6512f, 3.693f, 30.0f, -3.0f}},  {0, {1.5155f, 0.875f, -1.3125f, 2.2733f, 60.0f, -2.0f}},
        {0, {2.1213f, 2.1213f, -3.182f, 3.182f, 100.0f, -6.0f}},  {0, {-1.125f, 1.9486f, -2.9228f, -1.6875f, 150.0f, -1.0f}},
        {0, {-0.5638f, -0.2052f, 0.3078f, -0.8457f, 180.0f, 9.0f}},  {0, {0.225f, -0.3897f, 0.5846f, 0.3375f, 120.0f, 10.0f}},
        {0, {1.1647f, 4.3467f, -6.52f, 1.747f, 90.0f, -40.0f}},
        // A general row of kind 3 (placed as kind 0), and a thin one placed
        // from far away whose samples are longer than the band.
        {3, {1.9f, -0.8f, 0.8f, 1.9f, 40.0f, 3.0f}},
        {0, {86602.5f, 50000.0f, -0.75f, 1.3f, -1775250.875f, -1024994.65f}},
    };
    for (int screen = 0; screen < 6; ++screen) {
        if (screen == 0) thresholds(3, 7, 3, ramp(21, 33));
        if (screen == 1) thresholds(6, 70, 2, ramp(140, 71));
        if (screens[screen]) {
            job->run(screens[screen]);
            ASSERT_EQ(job->lastError(), "");
        }
        const HalftoneScreen* hs = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Gray));
        ASSERT_NE(hs, nullptr);
        for (bool twoSpans : {false, true}) {
            VmValue clip = shapeRect(ctx(), 0, 0, kW, kH);
            if (twoSpans) {
                shapeReleaseRef(ctx(), shapeOf(clip));
                const VmValue a = shapeRect(ctx(), 5, 0, 61, 9), b = shapeRect(ctx(), 75, 3, 190, kH);
                clip = shapeUnion(ctx(), shapeOf(a), shapeOf(b), 0);
                shapeReleaseRef(ctx(), shapeOf(a));
                shapeReleaseRef(ctx(), shapeOf(b));
                ASSERT_FALSE(vmIsCode(clip));
            }
            for (bool invert : {false, true})
                for (const auto& r : rows)
                    for (int32_t v : {0, 2}) {
                        SCOPED_TRACE(std::to_string(screen) + " " + std::to_string(twoSpans) + " " +
                                     std::to_string(invert) + " kind " + std::to_string(r.kind) + " at " +
                                     std::to_string(r.m[4]) + " row " + std::to_string(v));
                        const std::vector<int> taken =
                            taken_(shapeOf(clip), v, r.m, r.kind == 3 ? 0 : r.kind, samples, walkOf(hs));
                        BandBuffer* b = make();
                        if (invert) b->invertMask = ~uint64_t(0);
                        ASSERT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(clip), &v, r.m, r.kind, samples.data(), 40, 1,
                                                      nullptr),
                                  0);
                        int covered = 0;
                        for (int32_t y = 0; y < kH; ++y)
                            for (int32_t x = 0; x < kW; ++x) {
                                const int sample = taken[size_t(y) * kW + size_t(x)];
                                if (sample < 0) {
                                    ASSERT_TRUE(untouched(b, x, y, 0xaa)) << x << " " << y;
                                    continue;
                                }
                                ++covered;
                                // Stochastic screens: the bit of the sample's level pattern there.
                                const Ht1Source stochastic{4, 0, hs, nullptr, 8};
                                const bool want = (hs->flags & HS_STOCHASTIC)
                                                      ? stochastic.bit(x + b->originX, y, uint8_t(sample), 0)
                                                      : (sample >= htThresholdAt(hs, x + b->originX, y)) != invert;
                                ASSERT_EQ(bitAt(b, x, y), want) << x << " " << y;
                            }
                        EXPECT_GT(covered, 0);
                        bandFree(ctx(), b);
                    }
            shapeReleaseRef(ctx(), shapeOf(clip));
        }
    }
    // The union's working store lives with the context until its owner lets it go.
    shapeSetScratchRelease(ctx());
}

// The rows of one image along device rows or columns reuse where its samples
// fall, each row with samples of its own: under every screen kind, rows that
// hit the kept runs give each pixel its sample against its own threshold, and
// a screen changed between rows, a rectangular clip that moves, a second
// clip of two spans and a row taken again all give the new pixels too.
TEST_F(Ht1Test, ImageRowsReuseTheirRunsFromRowToRow) {
    gfxtest::defineStringFile(ctx());
    PageDeviceRecord pd{};
    pd.xres = pd.yres = 600;
    const PdRestore restore(job);
    gs->pd = &pd;
    const char* const accurate =
        "<< /HalftoneType 1 /Frequency 60 /Angle 30 /AccurateScreens true "
        "/SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone";
    const char* const spot45 =
        "<< /HalftoneType 1 /Frequency 53 /Angle 15 /SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone";
    auto install = [&](int screen) {
        if (screen == 0)
            thresholds(3, 7, 3, ramp(21, 33));
        else
            job->run(screen == 1 ? accurate : spot45);
        ASSERT_EQ(job->lastError(), "");
    };
    install(2);
    const HalftoneScreen* brick = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Gray));
    ASSERT_NE(brick, nullptr);
    EXPECT_NE(brick->brickShift, 0) << brick->cellWidth << " " << brick->height;  // a column's walk moves along the row
    const struct {
        int kind;
        float m[6];
        bool reused;  // the second row only takes its level patterns
    } images[] = {
        {1, {2.5f, 0, 0, 1.5f, 3.3f, 0.2f}, true},       {1, {0.45f, 0, 0, 1.25f, 7.0f, 0}, false},
        {1, {-3.0f, 0, 0, -1.5f, 160.4f, 11.9f}, true},  {2, {0, 1.5f, 2.5f, 0, 0.4f, 0.2f}, true},
        {2, {0, 0.3f, 3.0f, 0, 2.0f, 0.5f}, false},      {2, {0, -1.25f, -2.5f, 0, 190.0f, 11.7f}, true},
        {1, {-0.45f, 0, 0, 1.25f, 150.0f, 0}, false},
        // Far ends: the rows are placed in floating point.
        {1, {5.3e7f, 0, 0, 1.25f, -2.1e9f, 0}, false},   {2, {0, 5.3e7f, 2.5f, 0, 0.4f, -2.1e9f}, false},
    };
    std::mt19937 rng(29);
    const VmValue wide = shapeRect(ctx(), 0, 0, kW, kH), narrow = shapeRect(ctx(), 20, 0, 150, kH);
    const VmValue a = shapeRect(ctx(), 5, 0, 61, 9), b2 = shapeRect(ctx(), 75, 3, 190, kH);
    const VmValue two = shapeUnion(ctx(), shapeOf(a), shapeOf(b2), 0);
    ASSERT_FALSE(vmIsCode(two));
    // Row, screen and clip of each call, in order.
    const struct {
        int32_t v;
        int screen;
        VmValue clip;
    } calls[] = {{0, 0, wide}, {1, 0, wide}, {2, 0, wide}, {3, 1, wide}, {4, 1, wide},
                 {5, 2, narrow}, {6, 2, narrow}, {2, 0, two}, {3, 0, two}};
    for (const auto& im : images)
        for (bool invert : {false, true}) {
            BandBuffer* b = make();
            if (invert) b->invertMask = ~uint64_t(0);
            std::vector<int> want(size_t(kW) * kH, -1);  // -1: untouched
            for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
                const auto& c = calls[i];
                SCOPED_TRACE("kind " + std::to_string(im.kind) + " m " + std::to_string(im.m[0] + im.m[1]) + " call " +
                             std::to_string(i) + " invert " + std::to_string(invert));
                install(c.screen);
                const HalftoneScreen* hs = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Gray));
                ASSERT_NE(hs, nullptr);
                std::vector<uint8_t> samples(40);
                for (auto& v : samples) v = uint8_t(rng() % 256);
                const std::vector<int> taken = samplesTaken(shapeOf(c.clip), c.v, im.m, im.kind, samples,
                                                            !(hs->flags & (HS_STOCHASTIC | HS_ACCURATE_CLASS)));
                int32_t v = c.v;
                ASSERT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(c.clip), &v, im.m, im.kind, samples.data(), 40, 1,
                                              nullptr),
                          0);
                const auto* priv = static_cast<const Ht1Private*>(b->priv);
                if (i == 1 && im.reused) {
                    EXPECT_EQ(priv->imgRunsWidth, 40);
                    EXPECT_EQ(priv->imgRunsClipped, 0);
                }
                for (int32_t y = 0; y < kH; ++y)
                    for (int32_t x = 0; x < kW; ++x) {
                        const int t = taken[size_t(y) * kW + size_t(x)];
                        if (t >= 0) want[size_t(y) * kW + size_t(x)] = (t >= htThresholdAt(hs, x + b->originX, y)) != invert;
                    }
                for (int32_t y = 0; y < kH; ++y)
                    for (int32_t x = 0; x < kW; ++x) {
                        const int w = want[size_t(y) * kW + size_t(x)];
                        if (w < 0) {
                            ASSERT_TRUE(untouched(b, x, y, 0xaa)) << x << " " << y;
                        } else {
                            ASSERT_EQ(bitAt(b, x, y), w != 0) << x << " " << y;
                        }
                    }
            }
            bandFree(ctx(), b);
        }
    for (VmValue s : {wide, narrow, a, b2, two}) shapeReleaseRef(ctx(), shapeOf(s));
    shapeSetScratchRelease(ctx());
}

TEST_F(Ht1Test, AngledTileRowsPaintTheSpanPaintersRows) {
    PageDeviceRecord pd{};
    const PdRestore restore(job);
    const struct {
        float dpi, frequency, angle;
    } screens[] = {{150, 30, 0}, {150, 30, 45}, {150, 30, 20}, {600, 8, 0}, {600, 10, 30}, {600, 12, 45}};
    std::mt19937 rng(23);
    for (const auto& sc : screens) {
        SCOPED_TRACE(std::to_string(sc.dpi) + " " + std::to_string(sc.angle));
        pd.xres = pd.yres = sc.dpi;
        gs->pd = &pd;
        job->run("<< /HalftoneType 1 /Frequency " + std::to_string(sc.frequency) + " /Angle " +
                 std::to_string(sc.angle) +
                 " /AccurateScreens true /SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone");
        ASSERT_EQ(job->lastError(), "");
        HalftoneScreen* s = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Gray));
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(htLevelsAll(ctx(), 0, s), 1);
        for (int trial = 0; trial < 40; ++trial) {
            Ht1Source src;
            src.kind = 2;
            src.screen = s;
            src.pattern = s->levels[rng() % 256];
            src.words = s->rowStride / 64;
            const int32_t x0 = int32_t(rng() % kW), x1 = x0 + 1 + int32_t(rng() % uint32_t(kW - x0));
            const int32_t low = int32_t(rng() % kH), count = 1 + int32_t(rng() % uint32_t(kH - low));
            const int32_t topRow = low + count;
            BandBuffer* a = make(1, 0x5c);
            BandBuffer* r = make(1, 0x5c);
            ASSERT_FALSE(bandIsError(a));
            ASSERT_FALSE(bandIsError(r));
            ASSERT_EQ(a->stride % 8, 0);
            for (int32_t y = low; y < topRow; ++y) renderHt1SpanRow(r, src, y, x0, x1);
            renderHt1AngledTileRows(s, src.pattern, int64_t(x0) + a->originX, int64_t(x1) + a->originX,
                                    bandRow(a, topRow - 1), a->stride, topRow, count);
            for (int32_t y = 0; y < kH; ++y)
                ASSERT_EQ(std::memcmp(bandRow(a, y), bandRow(r, y), size_t(a->stride)), 0)
                    << "band row " << y << " of " << low << ".." << topRow << " columns " << x0 << ".." << x1;
            // A block whose rows are three words wider than the band's.
            const int64_t words = a->stride / 8 + 3;
            std::vector<uint64_t> block(size_t(words * count), 0x5c5c5c5c5c5c5c5cull);
            renderHt1AngledTileRows(s, src.pattern, int64_t(x0) + a->originX, int64_t(x1) + a->originX,
                                    reinterpret_cast<uint8_t*>(block.data()), words * 8, topRow, count);
            for (int32_t k = 0; k < count; ++k) {
                const uint8_t* row = reinterpret_cast<const uint8_t*>(block.data() + k * words);
                ASSERT_EQ(std::memcmp(row, bandRow(r, topRow - 1 - k), size_t(a->stride)), 0) << "block row " << k;
                for (int64_t w = a->stride / 8; w < words; ++w)
                    ASSERT_EQ(block[size_t(k * words + w)], 0x5c5c5c5c5c5c5c5cull) << "block row " << k;
            }
            bandFree(ctx(), a);
            bandFree(ctx(), r);
        }
        job->run("initgraphics");
    }
}

// Each of the ten row painters, on the screens it serves, gives every pixel of
// its runs the bit of the run's level at that pixel, from any first bit, over
// lists of several runs, and leaves the bits around the runs as they were.
TEST_F(Ht1Test, AngledRowPaintersGiveEachPixelItsThreshold) {
    PageDeviceRecord pd{};
    const PdRestore restore(job);
    struct Painter {
        const char* name;
        HtAngledRow fn;
        bool pair, threeWords;
        uint32_t kind;  // 0: any
    };
    const Painter painters[] = {
        {"Row64", renderHt1AngledRow64, false, true, 1},
        {"RowPair64", renderHt1AngledRowPair64, true, true, 1},
        {"Row64K2", renderHt1AngledRow64K2, false, true, 2},
        {"RowPair64K2", renderHt1AngledRowPair64K2, true, true, 2},
        {"Row64K3", renderHt1AngledRow64K3, false, true, 3},
        {"RowPair64K3", renderHt1AngledRowPair64K3, true, true, 3},
        {"RowK1", renderHt1AngledRowK1, false, false, 1},
        {"RowPairK1", renderHt1AngledRowPairK1, true, false, 1},
        {"Row", renderHt1AngledRow, false, false, 0},
        {"RowPair", renderHt1AngledRowPair, true, false, 0},
    };
    const struct {
        float dpi, frequency, angle;
    } screens[] = {{150, 30, 0}, {150, 30, 45}, {150, 30, 20}, {600, 8, 0}, {600, 10, 30}, {600, 12, 45}};
    int served[10] = {};
    std::mt19937 rng(11);
    for (const auto& sc : screens) {
        pd.xres = pd.yres = sc.dpi;
        gs->pd = &pd;
        job->run("<< /HalftoneType 1 /Frequency " + std::to_string(sc.frequency) + " /Angle " +
                 std::to_string(sc.angle) +
                 " /AccurateScreens true /SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone");
        ASSERT_EQ(job->lastError(), "");
        HalftoneScreen* s = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Gray));
        ASSERT_NE(s, nullptr);
        const uint32_t kind = s->flags & HS_ACCURATE_CLASS;
        ASSERT_EQ(htLevelsAll(ctx(), 0, s), 1);
        // The painters the screen is given are among those it serves.
        HtAngledRow one = nullptr, two = nullptr;
        renderHt1AngledPainters(s, &one, &two);
        // The screen's own pair: by kind for three-word rows, else the kind-1 or the general one.
        const int chosen = s->rowStride == 192 ? (kind == 3 ? 4 : kind == 2 ? 2 : 0) : kind == 1 ? 6 : 8;
        EXPECT_TRUE(one == painters[chosen].fn && two == painters[chosen + 1].fn) << sc.angle << " " << s->rowStride;
        for (int i = 0; i < 10; ++i) {
            const Painter& p = painters[i];
            if (p.threeWords != (s->rowStride == 192) || (p.kind && p.kind != kind)) continue;
            ++served[i];
            SCOPED_TRACE(std::string(p.name) + " " + std::to_string(sc.angle));
            for (int trial = 0; trial < 40; ++trial) {
                constexpr int kWords = 12;
                uint64_t rows[2][kWords];
                for (auto& r : rows)
                    for (auto& w : r) w = (uint64_t(rng()) << 32) | rng();
                uint64_t before[2][kWords];
                std::memcpy(before, rows, sizeof rows);
                const int64_t x0 = int64_t(rng() % 5000) * 64, y = int64_t(rng() % 3000) - 1000;
                const int32_t first = int32_t(rng() % 64);
                const int nruns = 1 + int(rng() % 3);
                HtRun runs[4];
                int levels[3];
                int32_t total = 0;
                for (int r = 0; r < nruns; ++r) {
                    levels[r] = int(rng() % 256);
                    runs[r] = {s->levels[levels[r]], int32_t(rng() % 200) + (r == 0 && trial % 5 == 0 ? 64 - first : 0)};
                    if (total + runs[r].count > kWords * 64 - 64 - first) runs[r].count = 0;
                    total += runs[r].count;
                    if (!runs[r].count) {
                        levels[r] = -1;
                        break;
                    }
                }
                runs[nruns] = {nullptr, 0};
                int32_t u, v;
                htAccuratePhase(s, x0, y, &u, &v);
                p.fn(rows[0], int64_t(sizeof rows[0]), first, u, v, runs, s);
                for (int rr = 0; rr < (p.pair ? 2 : 1); ++rr) {
                    int run = 0, inRun = 0;
                    for (int i = 0; i < kWords * 64; ++i) {
                        const bool was = (before[rr][i / 64] >> (i % 64)) & 1, is = (rows[rr][i / 64] >> (i % 64)) & 1;
                        bool painted = false;
                        int lv = 0;
                        if (i >= first && runs[0].count > 0) {
                            while (run < 3 && runs[run].count > 0 && inRun >= runs[run].count) ++run, inRun = 0;
                            if (run < 3 && runs[run].count > 0) {
                                painted = true;
                                lv = levels[run];
                                ++inRun;
                            }
                        }
                        if (!painted) {
                            ASSERT_EQ(is, was) << "row " << rr << " bit " << i;
                        } else {
                            ASSERT_EQ(is, htThresholdAt(s, x0 + i, y + rr) <= lv) << "row " << rr << " bit " << i;
                        }
                    }
                }
            }
        }
        job->run("initgraphics");
    }
    for (int i = 0; i < 10; ++i) EXPECT_GT(served[i], 0) << painters[i].name;
}

// The bits of an accurate screen come from its lattice: each pixel's cell
// phase placed in the tile. A walk that keeps the pattern row of the run's
// first pixel along the whole device row and wraps its column by the first
// vector's width holds the dots only when that vector is horizontal; on
// rotated cells it drifts off the lattice, while the word walk the painters
// use stays on it.
TEST_F(Ht1Test, AFixedPatternRowWithAHorizontalWrapLosesTheDotsOfRotatedCells) {
    PageDeviceRecord pd{};
    const PdRestore restore(job);
    const struct {
        float dpi, frequency, angle;
        uint32_t kind;
    } screens[] = {{600, 8, 0, 1}, {600, 12, 45, 2}, {600, 10, 30, 3}, {600, 30, 15, 3}, {150, 30, 20, 3}};
    for (const auto& sc : screens) {
        pd.xres = pd.yres = sc.dpi;
        gs->pd = &pd;
        job->run("<< /HalftoneType 1 /Frequency " + std::to_string(sc.frequency) + " /Angle " +
                 std::to_string(sc.angle) +
                 " /AccurateScreens true /SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone");
        ASSERT_EQ(job->lastError(), "");
        HalftoneScreen* s = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Gray));
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->flags & HS_ACCURATE_CLASS, sc.kind) << sc.angle;
        const HtAccurateLattice& L = s->accurate;
        const int64_t wrap = (L.vec[0] < 0 ? -L.vec[0] : L.vec[0]) << 20;  // one cell along u, 32 fraction bits
        ASSERT_GT(wrap, 0);
        constexpr int64_t kPixels = 2048, kRows = 64;
        int64_t fixedOff = 0, wordOff = 0;
        for (const int level : {64, 128, 192}) {
            for (int64_t y = 0; y < kRows; ++y) {
                const int64_t x0 = 64 * (37 + 3 * y);
                int32_t u, v;
                htAccuratePhase(s, x0, y, &u, &v);
                int64_t row0, col0;
                htAccuratePlace(s, u, v, &row0, &col0);
                const int64_t quarterRow = row0 & ~int64_t(3);
                int64_t pos = int64_t(u) * L.vec[0] + int64_t(v) * L.vec[2] - L.corner[0];
                for (int64_t i = 0; i < kPixels; ++i, pos += int64_t(1) << 32) {
                    while ((pos >> 32) >= s->width) pos -= wrap;
                    const int64_t col = std::clamp<int64_t>(pos >> 32, 0, s->width - 1);
                    const uint8_t fixed = s->data[(quarterRow + ((pos >> 30) & 3)) * s->rowStride + col];
                    int32_t pu, pv;
                    htAccuratePhase(s, x0 + i, y, &pu, &pv);
                    int64_t prow, pcol;
                    htAccuratePlace(s, pu, pv, &prow, &pcol);
                    const bool exact = s->data[prow * s->rowStride + pcol] <= level;
                    fixedOff += (fixed <= level) != exact;
                    wordOff += (htThresholdAt(s, x0 + i, y) <= level) != exact;
                }
            }
        }
        const double total = 3.0 * kPixels * kRows;
        std::printf("screen %g dpi %g lpi %g deg kind %u: fixed row %.2f%%, word walk %.2f%% of bits off the lattice\n",
                    double(sc.dpi), double(sc.frequency), double(sc.angle), sc.kind, 100.0 * fixedOff / total,
                    100.0 * wordOff / total);
        if (sc.kind == 1) {
            EXPECT_LE(fixedOff, wordOff) << sc.angle;
        } else {
            EXPECT_GT(fixedOff, 10 * wordOff) << sc.angle;
            EXPECT_GT(double(fixedOff), 0.1 * total) << sc.angle;
        }
        job->run("initgraphics");
    }
}

namespace {

// The run and column entries' run lists: a kind-1 row of one sample is one run
// over the pixels between the row's ends; a kind-2 row with b > 0 has its last
// sample at the top, with b < 0 its first, and the counts take every row.
TEST_F(Ht1Test, TheRunAndColumnEntriesBuildTheirRunLists) {
    PageDeviceRecord pd{};
    pd.xres = pd.yres = 600;
    const PdRestore restore(job);
    gs->pd = &pd;
    thresholds(3, 4, 2, ramp(8, 30));
    const HalftoneScreen* hs = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Gray));
    ASSERT_NE(hs, nullptr);
    ASSERT_EQ(htLevelsAll(ctx(), 0, const_cast<HalftoneScreen*>(hs)), 1);
    ASSERT_EQ(htRowTablesIfNeeded(ctx(), const_cast<HalftoneScreen*>(hs)), 1);
    BandBuffer* b = make();
    auto* p = static_cast<Ht1Private*>(b->priv);
    const float one[6] = {7.5f, 0, 0, 1, 3.3f, 0};
    const uint8_t s1[1] = {128};
    ASSERT_EQ(renderHt1ImageRun(ctx(), b, 0, kW, 0, 2, one, s1, 1, hs, 1), 0);
    // Pixels 3 to 10: the centres from 3.3 to 10.8.
    EXPECT_EQ(p->imgRuns[0].count, 8);
    EXPECT_EQ(p->imgRuns[0].pattern, hs->levels[128]);
    EXPECT_EQ(p->imgRuns[1].count, 0);
    const uint8_t s4[4] = {10, 60, 120, 250};
    for (float bb : {2.0f, -2.0f}) {
        SCOPED_TRACE(bb);
        const float m[6] = {0, bb, 3, 0, 10, bb > 0 ? 0.2f : 8.2f};
        p->imgRunsWidth = -1;
        ASSERT_EQ(renderHt1ImageColumn(ctx(), b, 10, 13, 0, kH, m, s4, 4, hs, 1), 0);
        EXPECT_EQ(p->imgRuns[0].pattern, hs->levels[bb > 0 ? 250 : 10]);
        int32_t rows = 0;
        for (const HtRun* r = p->imgRuns; r < p->imgRunsEnd; ++r) rows += r->count;
        EXPECT_EQ(rows, 8);  // rows 0 to 7: the row's 8 device rows
        EXPECT_EQ(p->imgRunsEnd - p->imgRuns, 4);
    }
    bandFree(ctx(), b);
}

// A kind value other than the general ones (0 and 3) and rows along device
// rows (1) places the row along a device column: the bits of kind 2, by its
// placement, which keeps the image's run list.
TEST_F(Ht1Test, OtherKindsTakeTheColumnPlacement) {
    PageDeviceRecord pd{};
    pd.xres = pd.yres = 600;
    const PdRestore restore(job);
    gs->pd = &pd;
    thresholds(3, 7, 3, ramp(21, 33));
    std::vector<uint8_t> samples(12);
    std::mt19937 rng(5);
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
        EXPECT_EQ(static_cast<const Ht1Private*>(b->priv)->imgRunsWidth, 12);
        int painted = 0;
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                ASSERT_EQ(bitAt(b, x, y), bitAt(two, x, y)) << x << " " << y;
                painted += !untouched(b, x, y, 0xaa);
            }
        EXPECT_GT(painted, 0);
        bandFree(ctx(), b);
    }
    bandFree(ctx(), two);
    shapeReleaseRef(ctx(), shapeOf(clip));
}

}  // namespace

// The paint cases' painters straight from the level pattern: a threshold
// screen along its row and column runs (one-word rows two a pass, the phase
// carried from a group of one span to the next, forgotten across a group
// without spans), an angled screen by its row painters and a stochastic one
// by its rows. Every painted pixel is the one its screen gives (thresholds
// read here; the stochastic pattern word by word), every other pixel keeps its
// bit, and the format's fill slot (tile or not) paints the same bits.
TEST_F(Ht1Test, CasePaintersPaintEachPixelItsScreensBit) {
    gfxtest::defineStringFile(ctx());
    PageDeviceRecord pd{};
    const PdRestore restore(job);
    pd.xres = pd.yres = 150;
    gs->pd = &pd;
    struct Case {
        const char* program;
        int expected;  // the paint case of a glyph paint (threshold screens: their tile)
        int bytes;     // of the thresholds
    };
    const Case cases[] = {
        {"<< /HalftoneType 3 /Width 8 /Height 3 /Thresholds <%> >> sethalftone", 1, 24},
        {"<< /HalftoneType 6 /Width 24 /Height 4 /Thresholds <%> _strfile >> sethalftone", 1, 96},
        {"<< /HalftoneType 16 /Width 37 /Height 5 /Width2 3 /Height2 7 /Thresholds <%> _strfile >> sethalftone", 1,
         412},
        {"20 15 {dup mul exch dup mul add 1 exch sub} setscreen", 1, 0},
        {"<< /HalftoneType 1 /Frequency 60 /Angle 30 /AccurateScreens true "
         "/SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone",
         3, 0},
        {"<< /HalftoneType 99 /DotSize 1 >> sethalftone", 4, 0},
    };
    std::mt19937 rng(11);
    // Groups of one span that move left and right, a group without spans, a
    // group of two spans, one of a single pixel, rows odd and even in number.
    rastertest::Shape shape({{-12, {-5, 60}},
                             {-9, {3, 150}},
                             {-6, {1, 149}},
                             {-4, {}},
                             {-1, {10, 40, 70, 190}},
                             {5, {-7, 193}},
                             {6, {120, 121}},
                             {9, {30, 170}},
                             {12, {64, 128}}},
                            26);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        std::string program = c.program;
        if (const size_t at = program.find('%'); at != std::string::npos) {
            std::string hex;
            char buf[4];
            for (int i = 0; i < c.bytes; ++i) {
                std::snprintf(buf, sizeof buf, "%02x", unsigned(rng() % 256));
                hex += buf;
            }
            program.replace(at, 1, hex);
        }
        job->run(program);
        ASSERT_EQ(job->lastError(), "");
        const HalftoneScreen* s = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Gray));
        ASSERT_NE(s, nullptr);
        for (int a : {1, 77, 200, 254}) {
            level(uint16_t(a << 8 | 0x40));
            const VmValue area = shapeRect(ctx(), -7, -13, 193, 27);
            BandRequest req{bandKey(1, BR_ONE) | 2 | BR_ALLOCATE, 0, nullptr, 0, 0};
            BandBuffer* b = bandCreate(ctx(), &req, shapeOf(area));
            BandBuffer* slot = bandCreate(ctx(), &req, shapeOf(area));
            BandBuffer* words = bandCreate(ctx(), &req, shapeOf(area));
            ASSERT_FALSE(bandIsError(b) || bandIsError(slot) || bandIsError(words));
            for (BandBuffer* x : {b, slot, words}) std::memset(x->buffer, 0x3c, size_t(x->size));
            uint64_t word = 0, mask = 0;
            const int got = b->procs->selectPaint(ctx(), b, 0, shapeOf(area), 2, &word, &mask);
            ASSERT_EQ(got, c.expected);
            auto* p = static_cast<Ht1Private*>(b->priv);
            EXPECT_EQ(p->walk.active, 1);
            EXPECT_EQ(p->walk.level, a);
            EXPECT_EQ(p->walk.screen, s);
            const int32_t lv = a;
            const int e = got <= 2   ? renderHt1FillThresholdRows(ctx(), b, shape.get())
                          : got == 3 ? renderHt1FillAngled(ctx(), b, shape.get())
                                     : renderHt1FillStochastic(ctx(), b, shape.get(), &lv);
            ASSERT_EQ(e, 0);
            ASSERT_EQ(renderHt1FillScreened(words, p->paint, shape.get()), 0);
            ASSERT_EQ(slot->procs->fillShape(ctx(), slot, shapeOf(area), shape.get()), 0);
            shapeReleaseRef(ctx(), shapeOf(area));
            int painted = 0;
            for (int32_t y = -13; y < 27; ++y)
                for (int32_t x = -7; x < 193; ++x) {
                    ASSERT_EQ(bitAt(slot, x, y), bitAt(b, x, y)) << a << " slot " << x << " " << y;
                    if (!shape.contains(x, y)) {
                        ASSERT_TRUE(untouched(b, x, y, 0x3c)) << a << " " << x << " " << y;
                        continue;
                    }
                    ++painted;
                    if (s->flags & HS_STOCHASTIC)
                        ASSERT_EQ(bitAt(b, x, y), bitAt(words, x, y)) << a << " " << x << " " << y;
                    else
                        ASSERT_EQ(bitAt(b, x, y), htThresholdAt(s, x + b->originX, y) <= a)
                            << a << " " << x << " " << y;
                }
            EXPECT_GT(painted, 3000);
            for (BandBuffer* x : {b, slot, words}) bandFree(ctx(), x);
        }
        job->run("initgraphics");
    }
}

// Glyph runs through the format's slot under every paint case: solid levels
// (set and cleared bits), one-word and band-wide periodic tiles, a window tile
// of a brick-shifted screen that must be moved down to glyphs far below the
// run's top, angled and stochastic screens from their scratch rows, and
// run-length glyphs under a stochastic screen painted from their runs. Glyphs
// lie inside the clip, across its left edge, across its bottom row and below
// the tile's first window; each glyph pixel takes the bit a fill of the same
// level gives it, every other pixel keeps its bit.
TEST_F(Ht1Test, GlyphPaintersGiveGlyphPixelsTheFillsBits) {
    gfxtest::defineStringFile(ctx());
    PageDeviceRecord pd{};
    const PdRestore restore(job);
    pd.xres = pd.yres = 150;
    gs->pd = &pd;
    struct Case {
        const char* program;
        int bytes;
        uint16_t level;
        int expected;  // the paint case
    };
    const Case cases[] = {
        {"<< /HalftoneType 3 /Width 8 /Height 3 /Thresholds <%> >> sethalftone", 24, 0x0010, 0},
        {"<< /HalftoneType 3 /Width 8 /Height 3 /Thresholds <%> >> sethalftone", 24, 0xff40, 0},
        {"<< /HalftoneType 3 /Width 8 /Height 3 /Thresholds <%> >> sethalftone", 24, 0x6040, 1},
        {"<< /HalftoneType 6 /Width 24 /Height 4 /Thresholds <%> _strfile >> sethalftone", 96, 0x9940, 1},
        {"<< /HalftoneType 16 /Width 37 /Height 5 /Width2 3 /Height2 7 /Thresholds <%> _strfile >> sethalftone",
         412, 0x7740, 1},
        {"<< /HalftoneType 1 /Frequency 60 /Angle 30 /AccurateScreens true "
         "/SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone",
         0, 0x5040, 3},
        {"<< /HalftoneType 99 /DotSize 1 >> sethalftone", 0, 0x8840, 4},
    };
    // A 90 x 9 glyph of random bits, plain and run-length coded: rows 0-1,
    // 2-7 and 8 alike, so that the coded glyph's row groups span several rows.
    std::vector<uint8_t> bytes(sizeof(CachedGlyph) + 12 * 9 + 8, 0);
    auto* g = reinterpret_cast<CachedGlyph*>(bytes.data());
    g->dataOffset = int32_t(sizeof(CachedGlyph));
    g->width = 90;
    g->height = 9;
    uint8_t* gb = bytes.data() + sizeof(CachedGlyph);
    std::mt19937 rng(17);
    for (int k = 0; k < 9; ++k)
        for (int i = 0; i < 90; ++i)
            if (k == 0 || k == 2 || k == 8 ? rng() % 3 != 0 : (gb[(k - 1) * glyphRowBytes(g) + i / 8] >> (i % 8)) & 1)
                gb[k * glyphRowBytes(g) + i / 8] |= uint8_t(1 << (i % 8));
    const int32_t box[4] = {0, 0, 90, 9};
    CachedGlyph* runs = glyphRunsFromBitmap(ctx(), box, g, 0);
    ASSERT_NE(runs, nullptr);
    ASSERT_EQ(runs->kind, GLYPH_RUNS);
    auto glyphBit = [&](const GlyphPlacement& p, int32_t x, int32_t y) {
        const int i = x - p.x, k = p.y - 1 - y;
        return i >= 0 && i < 90 && k >= 0 && k < 9 && ((gb[k * glyphRowBytes(g) + i / 8] >> (i % 8)) & 1);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " level " + std::to_string(c.level));
        std::string program = c.program;
        if (const size_t at = program.find('%'); at != std::string::npos) {
            std::string hex;
            char buf[4];
            for (int i = 0; i < c.bytes; ++i) {
                std::snprintf(buf, sizeof buf, "%02x", unsigned(rng() % 256));
                hex += buf;
            }
            program.replace(at, 1, hex);
        }
        job->run(program);
        ASSERT_EQ(job->lastError(), "");
        level(c.level);
        for (bool coded : {false, true}) {
            const VmValue area = shapeRect(ctx(), -7, -40, 193, 27);
            BandRequest req{bandKey(1, BR_ONE) | 2 | BR_ALLOCATE, 0, nullptr, 0, 0};
            BandBuffer* fill = bandCreate(ctx(), &req, shapeOf(area));
            BandBuffer* b = bandCreate(ctx(), &req, shapeOf(area));
            ASSERT_FALSE(bandIsError(fill) || bandIsError(b));
            std::memset(fill->buffer, 0x3c, size_t(fill->size));
            std::memset(b->buffer, 0x3c, size_t(b->size));
            ASSERT_EQ(fill->procs->fillShape(ctx(), fill, shapeOf(area), shapeOf(area)), 0);
            const CachedGlyph* used = coded ? runs : g;
            // Inside (a row group from a row whose stochastic phase row is 0),
            // across the clip's left edge (x 20), across its bottom row (-30)
            // and with a row group across row 0, far below the run's top.
            const GlyphPlacement placed[4] = {{40, 19, used}, {-10, 12, used}, {60, -25, used}, {90, 4, used}};
            const VmValue clip = shapeRect(ctx(), 20, -30, 193, 27);
            const VmValue bounds = shapeRect(ctx(), -10, -34, 180, 25);
            uint64_t w = 0, m = 0;
            ASSERT_EQ(b->procs->selectPaint(ctx(), b, 0, shapeOf(bounds), 2, &w, &m), c.expected);
            ASSERT_EQ(b->procs->fillGlyphs(ctx(), b, shapeOf(clip), placed, 4, shapeOf(bounds)), 0);
            renderFreeScratch(ctx());
            // A window tile's own painter, moving the window back and down for each glyph, gives the same bits.
            const HalftoneTile* tile = static_cast<Ht1Private*>(b->priv)->tile;
            if (c.expected == 1 && tile && !tile->periodic) {
                BandBuffer* moved = bandCreate(ctx(), &req, shapeOf(area));
                ASSERT_FALSE(bandIsError(moved));
                std::memset(moved->buffer, 0x3c, size_t(moved->size));
                ASSERT_EQ(renderHtFillGlyphs(ctx(), moved, shapeOf(clip), placed, 4, shapeOf(bounds),
                                             renderHt1GlyphBlock, renderHt1GlyphBlockClipped),
                          0);
                renderFreeScratch(ctx());
                EXPECT_EQ(std::memcmp(moved->buffer, b->buffer, size_t(b->size)), 0) << coded;
                bandFree(ctx(), moved);
            }
            int set = 0;
            for (int32_t y = -40; y < 27; ++y)
                for (int32_t x = -7; x < 193; ++x) {
                    bool on = false;
                    for (const GlyphPlacement& p : placed) on = on || glyphBit(p, x, y);
                    on = on && x >= 20 && y >= -30;
                    if (!on) {
                        ASSERT_TRUE(untouched(b, x, y, 0x3c)) << coded << " " << x << " " << y;
                        continue;
                    }
                    ++set;
                    ASSERT_EQ(bitAt(b, x, y), bitAt(fill, x, y)) << coded << " " << x << " " << y;
                }
            EXPECT_GT(set, 900);
            for (VmValue v : {area, clip, bounds}) shapeReleaseRef(ctx(), shapeOf(v));
            bandFree(ctx(), fill);
            bandFree(ctx(), b);
        }
        job->run("initgraphics");
    }
    memFree(ctx(), runs);
}

// Window-tile rows made from the walk: a row of a threshold screen is its
// pattern along the row runs for the smallest multiple of the period that
// needs two words, then copies of the bits one such multiple to the left
// (whole words for a period of 64, shifted words otherwise); a screen whose
// row walk moves on to other phase rows is made whole. Words outside the
// columns keep their value. selectPaint operation 3 with a flag makes a
// window's rows again where they are, and saves the walk.
TEST_F(Ht1Test, TileRowsFromTheWalkRepeatTheirPeriod) {
    gfxtest::defineStringFile(ctx());
    struct Case {
        const char* dict;
        int bytes;
    };
    const Case cases[] = {
        {"/HalftoneType 3 /Width 8 /Height 3", 24},     // period 8: 72 bits, shifted copies
        {"/HalftoneType 3 /Width 128 /Height 2", 256},  // 128 bits: whole-word copies
        {"/HalftoneType 3 /Width 100 /Height 3", 300},  // 100 bits: one word and a part
        {"/HalftoneType 6 /Width 24 /Height 4", 96},
        {"/HalftoneType 16 /Width 37 /Height 5 /Width2 3 /Height2 7", 412},  // rows walk across phase rows
    };
    std::mt19937 rng(23);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dict);
        std::string hex;
        char buf[4];
        for (int i = 0; i < c.bytes; ++i) {
            std::snprintf(buf, sizeof buf, "%02x", unsigned(rng() % 256));
            hex += buf;
        }
        const bool file = std::strstr(c.dict, "Type 3 ") == nullptr;
        job->run(std::string("<< ") + c.dict + " /Thresholds <" + hex + ">" + (file ? " _strfile" : "") +
                 " >> sethalftone");
        ASSERT_EQ(job->lastError(), "");
        HalftoneScreen* s = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Gray));
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(htRowTablesIfNeeded(ctx(), s), 1);
        for (int a : {1, 90, 254}) {
            ASSERT_EQ(htLevel(ctx(), 0, s, a), 1);
            for (int32_t y : {-7, 0, 13}) {
                std::vector<uint64_t> row(9, 0x5555aaaa5555aaaaull);
                int64_t px = 64, py = y;
                htTilePhase(&px, &py, s);
                const TileWalk w{1, y + 1, a, int32_t(px), int32_t(py), s, s->data + s->rowStride};
                renderHt1ThresholdTileRow(64, 7 * 64, reinterpret_cast<uint8_t*>(row.data()), &w);
                EXPECT_EQ(row[0], 0x5555aaaa5555aaaaull);
                EXPECT_EQ(row[7], 0x5555aaaa5555aaaaull);
                for (int64_t x = 64; x < 7 * 64; ++x)
                    ASSERT_EQ(((row[size_t(x >> 6)] >> (x & 63)) & 1) != 0, htThresholdAt(s, x, y) <= a)
                        << a << " " << x << " " << y;
            }
        }
        // A window tile's rows made again in place.
        const VmValue area = shapeRect(ctx(), -7, -13, 193, 27);
        BandRequest req{bandKey(1, BR_ONE) | 2 | BR_ALLOCATE, 0, nullptr, 0, 0};
        BandBuffer* b = bandCreate(ctx(), &req, shapeOf(area));
        ASSERT_FALSE(bandIsError(b));
        level(uint16_t(90 << 8 | 0x40));
        uint64_t word = 0, mask = 0;
        ASSERT_EQ(b->procs->selectPaint(ctx(), b, 0, shapeOf(area), 1, &word, &mask), 1);
        auto* p = static_cast<Ht1Private*>(b->priv);
        HalftoneTile* t = p->tile;
        ASSERT_NE(t, nullptr);
        if (t->periodic) {
            EXPECT_EQ(p->tileIsWindow, 0);
        } else {
            // Bounds reaching above the band put the window at their top row.
            const VmValue tall = shapeRect(ctx(), -7, -13, 193, 100);
            ASSERT_EQ(b->procs->selectPaint(ctx(), b, 0, shapeOf(tall), 1, &word, &mask), 1);
            shapeReleaseRef(ctx(), shapeOf(tall));
            EXPECT_EQ(t->windowBase, 99 - (99 % t->rows) + t->rows);
            EXPECT_EQ(p->walk.topRow, t->windowBase);
            ASSERT_EQ(b->procs->selectPaint(ctx(), b, 0, shapeOf(area), 1, &word, &mask), 1);
            EXPECT_EQ(p->walk.topRow, t->windowBase);
            ASSERT_EQ(b->procs->selectPaint(ctx(), b, 1, nullptr, 2, &word, &mask), 0);
            EXPECT_EQ(p->walk.topRow, t->windowBase);
            std::memset(t->rowData, 0x77, size_t(t->rowBytes) * size_t(t->rows));
            ASSERT_EQ(b->procs->selectPaint(ctx(), b, 3, nullptr, 1, &word, &mask), 0);
            EXPECT_EQ(p->savedWalk.topRow, t->windowBase);
            for (int32_t r = 0; r < t->rows; ++r)
                for (int64_t x = 0; x < t->endColumn; ++x)
                    ASSERT_EQ(((t->row(r)[x >> 6] >> (x & 63)) & 1) != 0,
                              htThresholdAt(s, x, t->windowBase - 1 - r) <= 90)
                        << r << " " << x;
        }
        shapeReleaseRef(ctx(), shapeOf(area));
        bandFree(ctx(), b);
    }
    job->run("initgraphics");
}

// Thin lines in a 1-bit band: the unclipped painter's word-wide horizontal
// runs and four-rows-a-step vertical runs set (fill word non-zero) or clear
// exactly the pixels the pixel-by-pixel walk of the clipped painter gives,
// for runs across words, odd lengths, band edges and a single point.
TEST_F(Ht1Test, ThinLineRunsPaintThePixelsOfTheWalk) {
    const VmValue area = shapeRect(ctx(), -7, -13, 193, 27);
    const int64_t F = 4096;  // 12 fraction bits
    const int64_t segments[][4] = {
        {-20 * F, 5 * F, 250 * F, 5 * F},                  // horizontal across the band and its edges
        {3 * F + 100, 0, 130 * F + 4000, 0},               // horizontal across two word boundaries
        {64 * F, -11 * F, 64 * F, 20 * F + 17},            // vertical, odd length
        {-7 * F, -30 * F, -7 * F, 40 * F},                 // vertical beyond the band's rows
        {192 * F, 2 * F, 192 * F, 9 * F},                  // the last column
        {10 * F, -3 * F, 90 * F, 21 * F},                  // shallow
        {150 * F, -12 * F, 140 * F, 25 * F},               // steep
        {77 * F + 9, 7 * F + 9, 77 * F + 9, 7 * F + 9},    // one point
    };
    for (uint64_t word : {~uint64_t(0), uint64_t(0)}) {
        for (const auto& seg : segments) {
            BandRequest req{bandKey(1, BR_ONE) | 2 | BR_ALLOCATE, 0, nullptr, 0, 0};
            BandBuffer* a = bandCreate(ctx(), &req, shapeOf(area));
            BandBuffer* c = bandCreate(ctx(), &req, shapeOf(area));
            ASSERT_FALSE(bandIsError(a) || bandIsError(c));
            // Every painted pixel changes: cleared bands for set lines, set bands for cleared ones.
            const uint8_t fill = word ? 0x00 : 0xff;
            std::memset(a->buffer, fill, size_t(a->size));
            std::memset(c->buffer, fill, size_t(c->size));
            ASSERT_EQ(kHt1Line(ctx(), a, seg, &word, nullptr), 0);
            ASSERT_EQ(kHt1LineClipped(ctx(), c, shapeOf(area), seg, &word, nullptr), 0);
            int changed = 0;
            for (int32_t y = -13; y < 27; ++y)
                for (int32_t x = -7; x < 193; ++x) {
                    ASSERT_EQ(bitAt(a, x, y), bitAt(c, x, y)) << seg[0] << " " << seg[1] << " " << x << " " << y;
                    changed += !untouched(a, x, y, fill);
                }
            EXPECT_GT(changed, 0) << seg[0] << " " << seg[1];
            EXPECT_EQ(std::memcmp(a->buffer, c->buffer, size_t(a->size)), 0);
            bandFree(ctx(), a);
            bandFree(ctx(), c);
        }
    }
    shapeReleaseRef(ctx(), shapeOf(area));
}

// Glyphs under angled and stochastic screens make their pattern rows in the
// band's tile: a band that widens between two glyph paints of one level gets
// scratch rows for its new width, and the glyph past the old width is painted.
TEST_F(Ht1Test, GlyphScratchRowsFollowTheBandsWidth) {
    PageDeviceRecord pd{};
    const PdRestore restore(job);
    pd.xres = pd.yres = 150;
    gs->pd = &pd;
    std::vector<uint8_t> bytes(sizeof(CachedGlyph) + 4 * 6 + 8, 0);
    auto* g = reinterpret_cast<CachedGlyph*>(bytes.data());
    g->dataOffset = int32_t(sizeof(CachedGlyph));
    g->width = 20;
    g->height = 6;
    std::memset(bytes.data() + sizeof(CachedGlyph), 0xff, 4 * 6);
    for (const char* screen : {"<< /HalftoneType 1 /Frequency 60 /Angle 30 /AccurateScreens true "
                               "/SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone",
                               "<< /HalftoneType 99 /DotSize 1 >> sethalftone"}) {
        SCOPED_TRACE(screen);
        job->run(screen);
        ASSERT_EQ(job->lastError(), "");
        level(0x8040);
        BandBuffer* b = make(1, 0);
        BandBuffer* f = make(1, 0);
        ASSERT_FALSE(bandIsError(b) || bandIsError(f));
        ASSERT_EQ(fillRect(f, 0, 0, kW, kH), 0);
        const int32_t wide = b->x1;
        const VmValue clip = shapeRect(ctx(), 0, 0, kW, kH);
        const VmValue bounds = shapeRect(ctx(), 0, 0, kW, kH);
        b->x1 = 60;
        const GlyphPlacement first{10, 8, g};
        ASSERT_EQ(b->procs->fillGlyphs(ctx(), b, shapeOf(clip), &first, 1, shapeOf(bounds)), 0);
        b->x1 = wide;
        const GlyphPlacement second{150, 8, g};
        ASSERT_EQ(b->procs->fillGlyphs(ctx(), b, shapeOf(clip), &second, 1, shapeOf(bounds)), 0);
        int ink = 0;
        for (int32_t y = 2; y < 8; ++y)
            for (int32_t x = 150; x < 170; ++x) {
                ASSERT_EQ(bitAt(b, x, y), bitAt(f, x, y)) << x << " " << y;
                ink += bitAt(f, x, y);
            }
        EXPECT_GT(ink, 10);
        for (VmValue v : {clip, bounds}) shapeReleaseRef(ctx(), shapeOf(v));
        bandFree(ctx(), b);
        bandFree(ctx(), f);
        job->run("initgraphics");
    }
}
