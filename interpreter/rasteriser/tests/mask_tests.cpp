// Image-mask rows against pixel references computed from the same rows: the
// sample edges for axis-aligned and quarter-turned rows, the inverse matrix
// for general ones; the edge table's reuse and its allocation failure.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "halftoned.h"
#include "rasterprivate.h"
#include "rastertest.h"

namespace {

using rastertest::Group;
using rastertest::RawBand;
using rastertest::Shape;

class MaskTest : public gfxtest::SharedJobTest {
protected:
    void SetUp() override {
        gs = gsCurrent(ctx());
        savedFlags = gs->sp.paintFlags;
        gs->sp.paintFlags &= ~uint32_t(PF_COMBINE);
    }
    void TearDown() override {
        gs->sp.paintFlags = savedFlags;
        renderFreeScratch(ctx());
        gRasterFailAfter = -1;
    }
    GsState* gs = nullptr;
    uint32_t savedFlags = 0;
};

bool sample(const std::vector<uint8_t>& bits, int32_t i) { return (bits[size_t(i) >> 3] >> (7 - (i & 7))) & 1; }

// The device edges of samples 0 .. width along one axis, as the rasteriser rounds them.
std::vector<int64_t> edges(float step, float origin, int32_t width) {
    std::vector<int64_t> e;
    double p = origin;
    for (int32_t i = 0; i <= width; ++i, p += step) e.push_back(mathRoundToInt64(float(p)));
    return e;
}

// A clip with a hole and two spans in its middle rows.
Shape holedClip() {
    return Shape({{-3, {-20, 200}}, {4, {-20, 13, 19, 200}}, {9, {5, 60}}, {12, {}}, {14, {-20, 200}}}, 30);
}

struct Row {
    std::vector<uint8_t> bits;
    int32_t width;
};
std::vector<Row> rows() {
    std::vector<Row> v = {{{0x00, 0x00}, 13}, {{0xff, 0xff}, 16}, {{0x81, 0x3c}, 14}, {{0xa5}, 8}};
    std::mt19937 rng(109);
    for (int k = 0; k < 6; ++k) {
        Row r{std::vector<uint8_t>(4), int32_t(9 + rng() % 23)};
        for (uint8_t& b : r.bits) b = uint8_t(rng());
        v.push_back(r);
    }
    return v;
}

// Kind 1 (a > 0, a < 0 read right to left) and kind 2 (both signs of b and c):
// a pixel is painted when it lies in the clip, on the row's device rows (kind 1)
// or columns (kind 2), and between the edges of a set sample.
TEST_F(MaskTest, AxisAlignedAndQuarterTurnedRowsMatchTheSampleEdges) {
    struct Geometry {
        uint8_t kind;
        float m[6];
        int32_t v;
    };
    const Geometry geometries[] = {
        {1, {2.5f, 0, 0, 3.0f, -4.3f, -2.2f}, 1},   {1, {-2.0f, 0, 0, 2.0f, 70.0f, 1.0f}, 3},
        {1, {1.5f, 0, 0, -1.7f, 3.0f, 20.0f}, 4},   {1, {3.0f, 0, 0, 0.2f, 0.0f, 5.0f}, 2},  // rows come out empty
        {2, {0, 1.5f, 2.5f, 0, 4.0f, -3.0f}, 2},    {2, {0, -2.0f, -3.0f, 0, 60.0f, 40.0f}, 5},
        {2, {0, 0.8f, 4.0f, 0, -7.0f, 2.0f}, 6},
    };
    const uint64_t word = 0x5a5a5a5a5a5a5a5aull;
    // A clip with a hole, one with a single span in every group (quarter-turned
    // rows walk their runs once against its groups), and a rectangle.
    for (int clipKind = 0; clipKind < 3; ++clipKind) {
    Shape clip = clipKind == 0 ? holedClip()
                 : clipKind == 1
                     ? Shape({{-3, {-20, 40}}, {2, {0, 70}}, {8, {10, 30}}, {9, {}}, {13, {-10, 85}}}, 26)
                     : Shape({{-2, {3, 61}}}, 21);
    if (clipKind == 1) clip.get()->h.attrs |= SH_ONESPAN;
    if (clipKind == 2) clip.get()->h.attrs |= SH_RECT | SH_ONESPAN;
    for (const Geometry& geo : geometries) {
        for (const Row& r : rows()) {
            for (bool masked : {false, true}) {
                SCOPED_TRACE(testing::Message() << "clip " << clipKind << " kind " << int(geo.kind) << " a " << geo.m[0] << " b " << geo.m[1]
                                                << " width " << r.width << " masked " << masked);
                RawBand raw(-6, -4, 90, 26, 3);
                for (size_t i = 0; i < raw.memory.size(); ++i) raw.memory[i] = uint8_t(i * 29 + 3);
                RawBand ref = raw;
                ref.band.buffer = ref.memory.data();
                ImageRowRecord row{};
                row.kind = geo.kind;
                std::copy(geo.m, geo.m + 6, row.matrix);
                row.width = r.width;
                row.row = geo.v;
                row.samples = r.bits.data();
                const uint64_t mask = masked ? 0x00ff0f00ff00f0ffull : ~uint64_t(0);
                ASSERT_EQ(renderMaskRow(ctx(), &raw.band, clip.get(), &row, &word, &mask), 0);
                const float* m = geo.m;
                const float v = float(geo.v);
                for (int32_t y = raw.band.y0; y < raw.band.y1; ++y)
                    for (int32_t x = raw.band.x0; x < raw.band.x1; ++x) {
                        if (!clip.contains(x, y)) continue;
                        bool paint = false;
                        // Across the row: the device rows (kind 1) or columns (kind 2) of row v.
                        const float across = geo.kind == 1 ? m[3] : m[2], at = geo.kind == 1 ? m[5] : m[4];
                        int32_t lo = int32_t(std::floor(v * across + at + 0.4995f));
                        int32_t hi = int32_t(std::floor((v + 1) * across + at + 0.4995f));
                        if (across <= 0) std::swap(lo, hi);
                        const int32_t a = geo.kind == 1 ? y : x, along = geo.kind == 1 ? x : y;
                        if (a >= lo && a < hi) {
                            const auto e = geo.kind == 1 ? edges(m[0], m[4], r.width) : edges(m[1], m[5], r.width);
                            for (int32_t i = 0; i < r.width && !paint; ++i)
                                paint = sample(r.bits, i) && along >= std::min(e[i], e[i + 1]) &&
                                        along < std::max(e[i], e[i + 1]);
                        }
                        if (paint) {
                            const unsigned lane = unsigned(x + raw.band.originX) & 7;
                            const uint8_t mb = uint8_t(mask >> (8 * lane));
                            const uint8_t old = uint8_t(ref.pixel(x, y));
                            ref.setPixel(x, y, (old & ~mb) | (uint8_t(word >> (8 * lane)) & mb));
                        }
                    }
                ASSERT_EQ(raw.memory, ref.memory);
            }
        }
    }
    }
}

// A row scaled by a = -2 paints the columns a forward scan of the mirrored row paints.
TEST_F(MaskTest, NegativeScaleIsTheMirroredRow) {
    Shape clip({{0, {-50, 50}}}, 4);
    const std::vector<uint8_t> bits = {0xc4, 0x80}, mirrored = {0x91, 0x80};  // 9 samples: 110001001 / 100100011
    const uint64_t word = ~uint64_t(0);
    RawBand a(-30, 0, 30, 4, 3), b(-30, 0, 30, 4, 3);
    ImageRowRecord row{1, {-2.0f, 0, 0, 2.0f, 18.0f, 0}, 9, 0, bits.data()};
    ASSERT_EQ(renderMaskRow(ctx(), &a.band, clip.get(), &row, &word, nullptr), 0);
    ImageRowRecord flip{1, {2.0f, 0, 0, 2.0f, 0.0f, 0}, 9, 0, mirrored.data()};
    ASSERT_EQ(renderMaskRow(ctx(), &b.band, clip.get(), &flip, &word, nullptr), 0);
    EXPECT_EQ(a.memory, b.memory);
    EXPECT_EQ(a.pixel(0, 0), 0xffu);   // mirrored sample 0 covers columns 0 and 1
    EXPECT_EQ(a.pixel(2, 1), 0u);
    EXPECT_EQ(a.pixel(17, 1), 0xffu);  // the first sample of the row: columns 16 and 17
}

// A rotated row: pixels whose centres lie well inside a set sample are painted,
// those well inside a clear sample or off the row are not, nothing outside the clip.
TEST_F(MaskTest, GeneralRowsPaintTheirOutline) {
    Shape clip = holedClip();
    const float angle = 0.5f, scale = 5.0f;
    const float m[6] = {scale * std::cos(angle), scale * std::sin(angle), -scale * std::sin(angle),
                        scale * std::cos(angle), 20.0f, -8.0f};
    const double det = double(m[0]) * m[3] - double(m[1]) * m[2];
    const uint64_t word = 0x7777777777777777ull;
    for (const Row& r : rows()) {
        for (int32_t v : {1, 3}) {
            SCOPED_TRACE(testing::Message() << "width " << r.width << " row " << v);
            RawBand raw(-6, -4, 90, 26, 3);
            ImageRowRecord row{0, {}, r.width, v, r.bits.data()};
            std::copy(m, m + 6, row.matrix);
            PathObj* before = gs->path;
            ASSERT_EQ(renderMaskRow(ctx(), &raw.band, clip.get(), &row, &word, nullptr), 0);
            EXPECT_EQ(gs->path, before);  // the caller's path comes back
            for (int32_t y = raw.band.y0; y < raw.band.y1; ++y)
                for (int32_t x = raw.band.x0; x < raw.band.x1; ++x) {
                    const bool painted = raw.pixel(x, y) != 0;
                    if (!clip.contains(x, y)) {
                        ASSERT_FALSE(painted) << x << "," << y;
                        continue;
                    }
                    // Source position of the pixel centre.
                    const double dx = x + 0.5 - m[4], dy = y + 0.5 - m[5];
                    const double u = (dx * m[3] - dy * m[2]) / det, w = (dy * m[0] - dx * m[1]) / det;
                    const double margin = 1.5 / scale;  // a pixel and a half in samples
                    if (w < v - margin || w > v + 1 + margin || u < -margin || u > r.width + margin) {
                        ASSERT_FALSE(painted) << x << "," << y;
                        continue;
                    }
                    if (w < v + margin || w > v + 1 - margin) continue;
                    const int32_t i = int32_t(std::floor(u));
                    if (u - i < margin || i + 1 - u < margin) continue;
                    if (i < 0 || i >= r.width) continue;
                    // Neighbours of the same value on both sides make the centre decisive.
                    ASSERT_EQ(painted, sample(r.bits, i)) << x << "," << y;
                }
        }
    }
}

// Rows with no set bits, and rows whose device rows or columns come out empty, paint nothing.
TEST_F(MaskTest, EmptyRowsPaintNothing) {
    Shape clip({{-10, {-50, 150}}}, 40);
    const std::vector<uint8_t> none = {0, 0}, all = {0xff, 0xff};
    const uint64_t word = ~uint64_t(0);
    const ImageRowRecord cases[] = {
        {1, {2, 0, 0, 2, 0, 0}, 16, 0, none.data()},  {2, {0, 2, 2, 0, 0, 0}, 16, 0, none.data()},
        {0, {2, 1, -1, 2, 5, 5}, 16, 0, none.data()}, {1, {2, 0, 0, 0.1f, 0, 0.2f}, 16, 0, all.data()},
        {2, {0, 2, 0.1f, 0, 0.2f, 0}, 16, 0, all.data()}, {2, {0, 0, 3, 0, 0, 0}, 16, 0, all.data()},
    };
    for (const ImageRowRecord& row : cases) {
        RawBand raw(-6, -4, 90, 26, 3);
        ASSERT_EQ(renderMaskRow(ctx(), &raw.band, clip.get(), &row, &word, nullptr), 0);
        EXPECT_EQ(raw.memory, std::vector<uint8_t>(raw.memory.size(), 0)) << int(row.kind);
    }
}

// Consecutive rows of one geometry share the edge table; a new key replaces it;
// an allocation failure leaves no table and answers VMerror.
TEST_F(MaskTest, EdgeTableIsReusedAndFailsCleanly) {
    ASSERT_EQ(renderMaskEdgeTable(ctx(), 2.5f, 1.0f, 10, 3, 4), 0);
    const int32_t* first = ctx()->g->maskEdges;
    EXPECT_EQ(first[0], (4 + 1) << 3);
    EXPECT_EQ(first[1], (4 + 4) << 3);  // 3.5 rounds away from zero
    gRasterFailAfter = 0;               // a second allocation would fail
    EXPECT_EQ(renderMaskEdgeTable(ctx(), 2.5f, 1.0f, 10, 3, 4), 0);
    EXPECT_EQ(ctx()->g->maskEdges, first);
    EXPECT_EQ(renderMaskEdgeTable(ctx(), 2.0f, 1.0f, 10, 3, 4), E_VMerror);
    EXPECT_EQ(ctx()->g->maskEdges, nullptr);
    EXPECT_EQ(ctx()->g->maskEdgeCount, 0);
    gRasterFailAfter = -1;
    // A row then fails with the table's error and paints nothing.
    Shape clip({{0, {0, 50}}}, 4);
    const std::vector<uint8_t> all = {0xff};
    const uint64_t word = ~uint64_t(0);
    ImageRowRecord row{1, {2, 0, 0, 2, 0, 0}, 8, 0, all.data()};
    RawBand raw(0, 0, 40, 4, 3);
    gRasterFailAfter = 0;
    EXPECT_EQ(renderMaskRow(ctx(), &raw.band, clip.get(), &row, &word, nullptr), E_VMerror);
    EXPECT_EQ(raw.memory, std::vector<uint8_t>(raw.memory.size(), 0));
}

// Kind 1 runs from a one-word tile: each painted pixel takes the bit of the
// tile row of its scanline, R - 1 - (y mod R), at its band column; the rest keep theirs.
TEST_F(MaskTest, RunsFromAOneWordTile) {
    HalftoneTile* t = htTileMake(ctx(), nullptr, 64, 3, true, false, 1, 64, 3);
    ASSERT_NE(t, nullptr);
    struct Free {
        VmContext* c;
        HalftoneTile* t;
        ~Free() { htTileFree(c, t); }
    } release{ctx(), t};
    const uint64_t words[3] = {0x0123456789abcdefull, 0xf0e1d2c3b4a59687ull, 0x5555aaaa3333ccccull};
    for (int r = 0; r < 3; ++r) *t->row(r) = words[r];
    const std::vector<uint8_t> bits = {0xb3, 0x5c};  // 14 samples: 10110011 010111
    ImageRowRecord row{1, {3.0f, 0, 0, 2.0f, -5.2f, 0}, 14, 0, bits.data()};
    {
        RawBand raw(-9, -4, 140, 9, 0);
        for (size_t i = 0; i < raw.memory.size(); ++i) raw.memory[i] = uint8_t(i * 53 + 7);
        RawBand ref = raw;
        ref.band.buffer = ref.memory.data();
        ASSERT_EQ(renderMaskEdgeTable(ctx(), 3.0f, -5.2f, 14, 0, raw.band.originX), 0);
        ASSERT_EQ(renderMaskRowRunsTile(ctx(), &raw.band, -4, 7, -1, 30, &row, t), 0);
        const auto e = edges(3.0f, -5.2f, 14);
        for (int32_t y = -4; y < 7; ++y)
            for (int32_t x = -1; x < 30; ++x) {
                bool in = false;
                for (int32_t i = 0; i < 14 && !in; ++i) in = sample(bits, i) && x >= e[i] && x < e[i + 1];
                if (!in) continue;
                const int64_t c = x + raw.band.originX;
                const uint64_t tileBit = (words[2 - (((y % 3) + 3) % 3)] >> (c & 63)) & 1;
                ref.setPixel(x, y, tileBit);
            }
        for (int32_t y = -4; y < 9; ++y)
            for (int32_t x = -9; x < 140; ++x) ASSERT_EQ(raw.pixel(x, y), ref.pixel(x, y)) << x << " " << y;
    }
}

// Rectangles of kind 1 runs are handed over in device columns from a table
// made without the band's offset, cut to the span; the first error ends the walk.
std::vector<std::vector<int32_t>> gRects;
std::vector<const ShapeObj*> gRectShapes;
int recordRect(VmContext*, BandBuffer*, const ShapeObj* s, const uint64_t*, const uint64_t*, const void*) {
    gRects.push_back({s->bands[0].x[0], s->bands[0].x[1], s->bands[0].y, s->bands[1].y});
    gRectShapes.push_back(s);
    return gRects.size() == 2 ? E_limitcheck : 0;
}
TEST_F(MaskTest, RunRectanglesInDeviceColumns) {
    const std::vector<uint8_t> bits = {0xcd};  // 11001101
    RawBand raw(-40, 0, 60, 8, 3);            // band columns are device columns + 40
    for (const float a : {2.0f, -2.0f}) {
        SCOPED_TRACE(a);
        ImageRowRecord row{1, {a, 0, 0, 2.0f, a > 0 ? 1.0f : 17.0f, 0}, 8, 0, bits.data()};
        ASSERT_EQ(renderMaskEdgeTable(ctx(), a, row.matrix[4], 8, int32_t(raw.band.pixelShift), 0), 0);
        gRects.clear();
        EXPECT_EQ(renderMaskRowRects(ctx(), &raw.band, 2, 5, 0, 14, &row, nullptr, nullptr, recordRect, nullptr),
                  E_limitcheck);
        // Left to right: samples 0-1 cover columns 1..5, 4-5 columns 9..13.
        const std::vector<std::vector<int32_t>> forward = {{1, 5, 2, 5}, {9, 13, 2, 5}};
        // Right to left: sample 7 at columns 1..3, 4-5 at 5..9.
        const std::vector<std::vector<int32_t>> backward = {{1, 3, 2, 5}, {5, 9, 2, 5}};
        EXPECT_EQ(gRects, a > 0 ? forward : backward);
    }
    // Every rectangle is the one record of the context, rewritten.
    ASSERT_FALSE(gRectShapes.empty());
    for (const ShapeObj* s : gRectShapes) EXPECT_EQ(s, reinterpret_cast<const ShapeObj*>(ctx()->g->maskRectShape));
    gRects.clear();
    gRectShapes.clear();
}

// The fill callback's first error ends the walk and comes back as it is; a
// row filled through its outline leaves the caller's path, current point and
// its flag as they were, whether the point was defined or not.
int gFillCalls = 0;
int failingFill(VmContext*, BandBuffer*, const ShapeObj*, const uint64_t*, const uint64_t*, const void*) {
    ++gFillCalls;
    return E_limitcheck;
}
TEST_F(MaskTest, FillCallbackErrorsComeBackWithTheCallersPathAndPoint) {
    Shape clip = holedClip();
    const std::vector<uint8_t> bits = {0xcd, 0xb0};  // 12 samples: 110011011011
    const uint64_t word = ~uint64_t(0);
    const struct {
        const char* name;
        uint8_t kind;
        float m[6];
    } cases[] = {
        {"quarter-turned", 2, {0, 1.5f, 2.5f, 0, 4.0f, -3.0f}},
        {"rotated", 0, {4.4f, 2.4f, -2.4f, 4.4f, 20.0f, -8.0f}},
    };
    const uint32_t flags = gs->stateFlags;
    const float cp[2] = {gs->cp[0], gs->cp[1]}, start[2] = {gs->start[0], gs->start[1]};
    for (const auto& c : cases)
        for (const bool defined : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << " point defined " << defined);
            RawBand raw(-6, -4, 90, 26, 3);
            ImageRowRecord row{c.kind, {}, 12, 2, bits.data()};
            std::copy(c.m, c.m + 6, row.matrix);
            gs->stateFlags = defined ? flags | SF_CURPOINT : flags & ~uint32_t(SF_CURPOINT);
            gs->cp[0] = 3.5f, gs->cp[1] = -7.25f, gs->start[0] = 11.0f, gs->start[1] = 0.125f;
            PathObj* path = gs->path;
            gFillCalls = 0;
            const int e = c.kind == 2 ? renderMaskColumnRects(ctx(), &raw.band, clip.get(), &row, &word, nullptr,
                                                               failingFill, nullptr)
                                      : renderMaskRowByPath(ctx(), &raw.band, clip.get(), &row, &word, nullptr,
                                                            failingFill, nullptr);
            EXPECT_EQ(e, E_limitcheck);
            EXPECT_EQ(gFillCalls, 1);
            EXPECT_EQ(gs->path, path);
            EXPECT_EQ((gs->stateFlags & SF_CURPOINT) != 0, defined);
            EXPECT_EQ(gs->cp[0], 3.5f);
            EXPECT_EQ(gs->cp[1], -7.25f);
            EXPECT_EQ(gs->start[0], 11.0f);
            EXPECT_EQ(gs->start[1], 0.125f);
            EXPECT_EQ(raw.memory, std::vector<uint8_t>(raw.memory.size(), 0));
        }
    gs->stateFlags = flags;
    gs->cp[0] = cp[0], gs->cp[1] = cp[1], gs->start[0] = start[0], gs->start[1] = start[1];
}

// A new key frees the old edge table and nothing else: the glyph scratch stays.
TEST_F(MaskTest, ANewEdgeTableKeepsTheGlyphScratch) {
    ASSERT_EQ(renderMaskEdgeTable(ctx(), 2.0f, 0.0f, 4, 0, 0), 0);
    void* scratch = rasterAlloc(ctx(), 64, true);
    ASSERT_NE(scratch, nullptr);
    memFree(ctx(), ctx()->g->glyphScratch);
    ctx()->g->glyphScratch = scratch;
    ctx()->g->glyphScratchSize = 64;
    ASSERT_EQ(renderMaskEdgeTable(ctx(), 3.0f, 0.0f, 4, 0, 0), 0);
    EXPECT_EQ(ctx()->g->maskEdges[1], 3);
    EXPECT_EQ(ctx()->g->glyphScratch, scratch);
    renderFreeScratch(ctx());
    EXPECT_EQ(ctx()->g->glyphScratch, nullptr);
    EXPECT_EQ(ctx()->g->maskEdges, nullptr);
}

// Huge and non-finite matrices stay inside the band.
TEST_F(MaskTest, HostileMatricesStayInsideTheBand) {
    Shape clip({{-20000, {-20000, 20000}}}, 20000);
    const std::vector<uint8_t> all = {0xff, 0xff};
    const uint64_t word = ~uint64_t(0);
    const float inf = INFINITY, nan = NAN;
    const ImageRowRecord cases[] = {
        {1, {1e30f, 0, 0, 1e30f, -1e30f, -1e30f}, 16, 0, all.data()}, {1, {inf, 0, 0, nan, 0, 0}, 16, 0, all.data()},
        {2, {0, 1e20f, -1e20f, 0, 0, 0}, 16, 3, all.data()},          {2, {0, nan, inf, 0, 0, 0}, 16, 0, all.data()},
        {0, {1e30f, 1e30f, -1e30f, 1e30f, 0, 0}, 16, 0, all.data()},  {0, {nan, 1, 1, nan, 0, 0}, 16, 0, all.data()},
    };
    for (const ImageRowRecord& row : cases) {
        RawBand raw(0, 0, 40, 8, 3);
        const int e = renderMaskRow(ctx(), &raw.band, clip.get(), &row, &word, nullptr);
        EXPECT_TRUE(e == 0 || e == E_rangecheck || e == E_limitcheck) << e;
    }
}

}  // namespace
