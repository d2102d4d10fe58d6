// Run-coded glyph bitmaps: the encoders' codes for the cases that choose them,
// round trips through the decoder back to the bitmap's pixels, glyph bitmaps
// as span shapes, and damaged codes refused without a read past the record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "gfxtest.h"
#include "shapetest.h"

namespace {

using shapetest::Pixels;

class GlyphRunsTest : public gfxtest::SharedJobTest {
protected:
    void TearDown() override { shapeSetScratchRelease(ctx()); }
};

// A plain glyph record of the given rows (top row first, '#' ink).
struct Plain {
    std::vector<uint8_t> bytes;
    Plain(uint16_t w, const std::vector<std::string>& rows) {
        const size_t head = (sizeof(CachedGlyph) + 7) & ~size_t(7);
        const uint32_t rb = ((uint32_t(w) + 31) >> 3) & ~3u;
        bytes.assign(head + rb * rows.size(), 0);
        auto* g = reinterpret_cast<CachedGlyph*>(bytes.data());
        g->kind = GLYPH_PLAIN;
        g->dataOffset = int32_t(head);
        g->width = w;
        g->height = uint16_t(rows.size());
        g->dataSize = uint32_t(rb * rows.size());
        for (size_t r = 0; r < rows.size(); ++r)
            for (size_t i = 0; i < rows[r].size() && i < w; ++i)
                if (rows[r][i] == '#') bytes[head + r * rb + i / 8] |= uint8_t(1u << (i % 8));
    }
    const CachedGlyph* get() const { return reinterpret_cast<const CachedGlyph*>(bytes.data()); }
};

// The pixels of rows (top row first) placed with their lower left pixel at (x, y).
Pixels pixelsOf(const std::vector<std::string>& rows, int32_t x, int32_t y) {
    Pixels p;
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t i = 0; i < rows[r].size(); ++i)
            if (rows[r][i] == '#') p.insert({x + int32_t(i), y + int32_t(rows.size() - 1 - r)});
    return p;
}

std::vector<uint8_t> codes(const CachedGlyph* g) { return {glyphBits(g), glyphBits(g) + g->dataSize}; }

std::vector<std::string> repeat(const std::string& row, int n) { return std::vector<std::string>(size_t(n), row); }

// The codes the bitmap encoder chooses, case by case.
TEST_F(GlyphRunsTest, BitmapEncoderCodes) {
    const std::string at300 = std::string(300, '.') + "##";
    std::string runs33;
    for (int i = 0; i < 33; ++i) runs33 += "#.";
    std::string runs32 = runs33.substr(0, 64);
    struct Case {
        const char* name;
        uint16_t width;
        std::vector<std::string> rows;
        std::vector<uint8_t> expect;  // empty: refused
    };
    const Case cases[] = {
        {"blank", 8, {"........", "........"}, {'C', 2, 'A'}},
        {"one blank row", 8, {"........", "..##...."}, {'E', 2, 2, 2, 'A'}},
        {"two equal rows", 8, {".##.....", ".##....."}, {2, 1, 2, 'M', 'A'}},
        {"300 equal rows", 8, repeat("..###...", 300), {2, 2, 3, 'K', 255, 'K', 44, 'A'}},
        {"small moves", 8, {"..###...", "...###.."}, {2, 2, 3, 'G', 0x99, 'A'}},
        {"a run 300 in", 302, {at300}, {4, 255, 0, 45, 2, 'A'}},
        {"32 runs", 64, {runs32}, {}},  // filled below
        {"33 runs", 66, {runs33}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plain plain(c.width, c.rows);
        const int32_t box[4] = {0, 0, c.width, int32_t(c.rows.size())};
        CachedGlyph* runs = glyphRunsFromBitmap(ctx(), box, plain.get(), 0);
        if (std::string(c.name) == "33 runs") {
            EXPECT_EQ(runs, nullptr);
            continue;
        }
        ASSERT_NE(runs, nullptr);
        EXPECT_EQ(runs->kind, GLYPH_RUNS);
        if (!c.expect.empty()) { EXPECT_EQ(codes(runs), c.expect); }
        // Decoded back, the same pixels as the bitmap.
        const VmValue s = glyphBitmapToShape(ctx(), runs, 3, -2);
        ASSERT_FALSE(vmIsCode(s));
        EXPECT_EQ(shapetest::pixels(shapeOf(s)), pixelsOf(c.rows, 3, -2));
        EXPECT_TRUE(shapetest::canonical(shapeOf(s)));
        shapeReleaseRef(ctx(), shapeOf(s));
        memFree(ctx(), runs);
    }
}

// Random bitmaps: plain and run-coded forms give the same shape, which holds the bitmap's pixels.
TEST_F(GlyphRunsTest, RoundTripsOfRandomBitmaps) {
    std::mt19937 rng(115);
    for (int k = 0; k < 40; ++k) {
        const uint16_t w = uint16_t(1 + rng() % 70);
        std::vector<std::string> rows;
        std::string row(w, '.');
        const int h = 1 + int(rng() % 30);
        for (int r = 0; r < h; ++r) {
            if (rng() % 3) {  // change a few pixels, or keep the row
                for (int n = int(rng() % 4); n > 0; --n) {
                    char& c = row[rng() % w];
                    c = c == '#' ? '.' : '#';
                }
            }
            rows.push_back(rng() % 7 ? row : std::string(w, '.'));
        }
        SCOPED_TRACE(k);
        Plain plain(w, rows);
        const int32_t box[4] = {0, 0, w, h};
        CachedGlyph* runs = glyphRunsFromBitmap(ctx(), box, plain.get(), 0);
        ASSERT_NE(runs, nullptr);
        const VmValue a = glyphBitmapToShape(ctx(), plain.get(), -5, 7);
        const VmValue b = glyphBitmapToShape(ctx(), runs, -5, 7);
        ASSERT_FALSE(vmIsCode(a));
        ASSERT_FALSE(vmIsCode(b));
        EXPECT_EQ(shapetest::pixels(shapeOf(a)), pixelsOf(rows, -5, 7));
        EXPECT_TRUE(shapeEqual(shapeOf(a), shapeOf(b)));
        EXPECT_TRUE(shapetest::canonical(shapeOf(a)));
        // The shape encoder over the same box gives the same glyph again.
        CachedGlyph* again = glyphRunsFromShape(ctx(), shapeOf(a), -5, 7, w, h, 1 << 20);
        ASSERT_NE(again, nullptr);
        const VmValue c = glyphBitmapToShape(ctx(), again, -5, 7);
        ASSERT_FALSE(vmIsCode(c));
        EXPECT_TRUE(shapeEqual(shapeOf(a), shapeOf(c)));
        for (VmValue v : {a, b, c}) shapeReleaseRef(ctx(), shapeOf(v));
        memFree(ctx(), runs);
        memFree(ctx(), again);
    }
}

// Plain rows are read a 32-bit word at a time: runs that start, end or lie at
// a word's edges, cross several words, fill whole words or end at the width
// (its last word cut or not) give the bitmap's pixels, in canonical form.
TEST_F(GlyphRunsTest, PlainRowsAcrossWordEdges) {
    const auto row = [](uint16_t w, std::initializer_list<std::pair<int, int>> runs) {
        std::string r(w, '.');
        for (auto [a, b] : runs)
            for (int i = a; i < b; ++i) r[size_t(i)] = '#';
        return r;
    };
    struct Case {
        const char* name;
        uint16_t width;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"bits 31 and 32", 64, {row(64, {{31, 33}}), row(64, {{31, 32}}), row(64, {{32, 33}})}},
        {"a run to a cut last word", 33, {row(33, {{30, 33}}), row(33, {{32, 33}})}},
        {"a run to a whole last word", 64, {row(64, {{5, 64}}), row(64, {{0, 64}})}},
        {"whole words between runs", 160, {row(160, {{3, 150}}), row(160, {{0, 32}, {64, 96}, {128, 160}})}},
        {"one pixel per word", 97, {row(97, {{0, 1}, {31, 32}, {63, 64}, {96, 97}})}},
        {"width 1", 1, {"#", ".", "#"}},
        {"width 31 full", 31, {row(31, {{0, 31}})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plain plain(c.width, c.rows);
        const VmValue s = glyphBitmapToShape(ctx(), plain.get(), -40, 3);
        ASSERT_FALSE(vmIsCode(s));
        EXPECT_EQ(shapetest::pixels(shapeOf(s)), pixelsOf(c.rows, -40, 3));
        EXPECT_TRUE(shapetest::canonical(shapeOf(s)));
        shapeReleaseRef(ctx(), shapeOf(s));
    }
}

// The shape encoder: one-pixel moves as two-bit updates, bands of many rows as
// repeats, blank rows above, between and below, the byte limit and the 64-value limit.
TEST_F(GlyphRunsTest, ShapeEncoderCodesAndLimits) {
    // Device rows 0..9 of a bitmap box 0..11 (x from 10): band [5, 9) at rows 6..8,
    // band [6, 10) at rows 2..5 (below it), nothing on rows 0..1, 9..11.
    ShapeObj* s = shapetest::makeShape(ctx(), {{2, {16, 20}}, {6, {15, 19}}}, 9);
    CachedGlyph* g = glyphRunsFromShape(ctx(), s, 10, 0, 12, 12, 1000);
    ASSERT_NE(g, nullptr);
    // From the top: rows 11..9 blank, then [5, 9) for 3 rows, then +1 +1 for 4 rows (unused
    // fields of the two-bit update hold no change), 2 blank rows.
    EXPECT_EQ(codes(g), (std::vector<uint8_t>{'C', 3, 2, 5, 4, 'K', 2, 'I', 0xfa, 'K', 3, 'C', 2, 'A'}));
    const VmValue back = glyphBitmapToShape(ctx(), g, 10, 0);
    ASSERT_FALSE(vmIsCode(back));
    EXPECT_TRUE(shapeEqual(shapeOf(back), s));
    shapeReleaseRef(ctx(), shapeOf(back));
    memFree(ctx(), g);
    EXPECT_EQ(glyphRunsFromShape(ctx(), s, 10, 0, 12, 12, 8), nullptr);  // codes past the limit
    shapeReleaseRef(ctx(), s);
    std::vector<int32_t> many;
    for (int i = 0; i < 33; ++i) {
        many.push_back(2 * i);
        many.push_back(2 * i + 1);
    }
    ShapeObj* wide = shapetest::makeShape(ctx(), {{0, many}}, 1);
    EXPECT_EQ(glyphRunsFromShape(ctx(), wide, 0, 0, 70, 1, 1000), nullptr);
    shapeReleaseRef(ctx(), wide);
}

// Empty glyphs are the empty shape; a filled rectangle is flagged as one.
TEST_F(GlyphRunsTest, EmptyAndRectangularShapes) {
    Plain blank(9, {".........", "........."});
    Plain rect(9, {"..####...", "..####..."});
    const VmValue e = glyphBitmapToShape(ctx(), blank.get(), 0, 0);
    ASSERT_FALSE(vmIsCode(e));
    EXPECT_TRUE(shapeIsEmpty(shapeOf(e)));
    const VmValue r = glyphBitmapToShape(ctx(), rect.get(), 0, 0);
    ASSERT_FALSE(vmIsCode(r));
    EXPECT_TRUE(shapeOf(r)->h.attrs & SH_RECT);
    for (VmValue v : {e, r}) shapeReleaseRef(ctx(), shapeOf(v));
}

// Damaged codes answer rangecheck from the decoder; the record is sized exactly,
// so a read past it is a sanitizer fault.
TEST_F(GlyphRunsTest, DamagedCodesAreRefused) {
    const std::vector<std::vector<uint8_t>> damaged = {
        {0x42, 'A'},           // unknown code
        {3, 1, 2, 3, 'A'},     // odd boundary count
        {4, 1, 2},             // literal past the end
        {2, 1, 2, 'G'},        // update past the end
        {2, 1, 2, 'I'},        // likewise
        {'C'},                 // count past the end
        {2, 1, 2, 'K'},        // repeat count past the end
        {2, 1, 2},             // no end code before the rows run out
        {66, 1},               // more than 64 boundaries
        {},                    // nothing at all
    };
    for (const auto& c : damaged) {
        SCOPED_TRACE(testing::PrintToString(c));
        const size_t head = (sizeof(CachedGlyph) + 7) & ~size_t(7);
        auto* g = static_cast<CachedGlyph*>(std::malloc(head + c.size()));
        std::memset(g, 0, head);
        g->kind = GLYPH_RUNS;
        g->dataOffset = int32_t(head);
        g->width = 8;
        g->height = 4;
        g->dataSize = uint32_t(c.size());
        if (!c.empty()) std::memcpy(reinterpret_cast<uint8_t*>(g) + head, c.data(), c.size());
        EXPECT_EQ(glyphBitmapToShape(ctx(), g, 0, 0), VmValue(E_rangecheck));
        std::free(g);
    }
}

// The decoder's blocks: rows per step and absolute boundaries.
TEST_F(GlyphRunsTest, DecoderSteps) {
    const std::vector<uint8_t> c = {2, 3, 4, 'M', 'K', 2, 'G', 0x7a, 'E', 'C', 2, 'A'};
    const size_t head = (sizeof(CachedGlyph) + 7) & ~size_t(7);
    std::vector<uint8_t> rec(head + c.size());
    auto* g = reinterpret_cast<CachedGlyph*>(rec.data());
    g->kind = GLYPH_RUNS;
    g->dataOffset = int32_t(head);
    g->height = 12;
    g->dataSize = uint32_t(c.size());
    std::copy(c.begin(), c.end(), rec.begin() + long(head));
    GlyphRunReader r;
    glyphRunsStart(&r, g, 20, 100);
    struct Step {
        int32_t rows, count, x0, x1;
    };
    const Step steps[] = {{4, 2, 103, 107}, {1, 2, 102, 109}, {1, 0, 0, 0}, {2, 0, 0, 0}, {4, 0, 0, 0}};
    for (const Step& s : steps) {
        ASSERT_EQ(glyphRunDecodeNext(&r), 0);
        EXPECT_EQ(r.rows, s.rows);
        EXPECT_EQ(r.count, s.count);
        if (s.count) {
            EXPECT_EQ(r.x[0], s.x0);
            EXPECT_EQ(r.x[1], s.x1);
        }
        r.top -= r.rows;
    }
    EXPECT_EQ(r.top, r.bottom);
}

}  // namespace

namespace {

// A plain, writable bitmap of w x h pixels, every bit clear.
struct Target {
    std::vector<uint8_t> bytes;
    Target(uint16_t w, uint16_t h) {
        const size_t head = (sizeof(CachedGlyph) + 7) & ~size_t(7);
        const uint32_t rb = ((uint32_t(w) + 31) >> 3) & ~3u;
        bytes.assign(head + size_t(rb) * h, 0);
        auto* g = get();
        g->kind = GLYPH_PLAIN;
        g->dataOffset = int32_t(head);
        g->width = w;
        g->height = h;
        g->dataSize = rb * h;
    }
    CachedGlyph* get() { return reinterpret_cast<CachedGlyph*>(bytes.data()); }
    // Its set pixels placed with the lower left pixel at (x, y).
    Pixels set(int32_t x, int32_t y) {
        Pixels p;
        const CachedGlyph* g = get();
        for (int32_t r = 0; r < g->height; ++r)
            for (int32_t i = 0; i < g->width; ++i)
                if ((glyphBits(g)[size_t(r) * glyphRowBytes(g) + size_t(i / 8)] >> (i % 8)) & 1)
                    p.insert({x + i, y + g->height - 1 - r});
        return p;
    }
};

std::vector<std::string> randomRows(std::mt19937& rng, int w, int h) {
    std::vector<std::string> rows(size_t(h), std::string(size_t(w), '.'));
    for (auto& row : rows)
        for (auto& c : row)
            if (rng() % 3 == 0) c = '#';
    return rows;
}

}  // namespace

// A shape filled into a bitmap sets exactly its pixels inside the bitmap.
TEST_F(GlyphRunsTest, AShapeFillsTheBitmapsPixelsItCovers) {
    ShapeObj* s = shapetest::makeShape(ctx(), {{-3, {-5, 4, 10, 80}}, {2, {}}, {4, {30, 31, 33, 90}}, {9, {0, 2}}}, 40);
    Target t(70, 12);  // at (1, 0): columns 1 to 70, rows 0 to 11
    ASSERT_EQ(glyphBitmapFillShape(t.get(), 1, 0, s), 0);
    Pixels want;
    for (const auto& p : shapetest::pixels(s))
        if (p.first >= 1 && p.first < 71 && p.second >= 0 && p.second < 12) want.insert(p);
    EXPECT_EQ(t.set(1, 0), want);
    shapeReleaseRef(ctx(), s);
    Plain runs(8, {"##"});
    const int32_t box[4] = {0, 0, 8, 1};
    CachedGlyph* coded = glyphRunsFromBitmap(ctx(), box, runs.get(), 0);
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(glyphBitmapFillShape(coded, 0, 0, s), E_rangecheck) << "only plain bitmaps are filled";
    memFree(ctx(), coded);
}

// Plain and run-coded glyphs composited into a bitmap under a clip of two
// spans: the target gains each glyph pixel inside its box and the clip and
// keeps what it held.
TEST_F(GlyphRunsTest, GlyphsCompositeIntoABitmapWithinTheClip) {
    std::mt19937 rng(21);
    struct Glyph {
        std::vector<std::string> rows;
        int32_t x, y;  // lower left pixel
        bool coded;
    };
    std::vector<Glyph> glyphs = {{randomRows(rng, 40, 9), -6, 3, false}, {randomRows(rng, 70, 5), 20, -2, true},
                                 {randomRows(rng, 13, 13), 60, 8, false}, {randomRows(rng, 33, 4), 2, 14, true},
                                 {randomRows(rng, 5, 3), 300, 300, false}};
    // Repeated and blank rows: the repeat and blank codes.
    std::vector<std::string> blocks = repeat("..####....##..#", 6);
    for (const auto& r : repeat("...............", 3)) blocks.push_back(r);
    for (const auto& r : repeat("#.............#", 4)) blocks.push_back(r);
    glyphs.push_back({blocks, 30, 1, true});
    glyphs.push_back({blocks, 8, -1, false});
    std::vector<Plain> plains;
    std::vector<CachedGlyph*> coded;
    std::vector<GlyphPlacement> placed;
    Pixels inked;
    for (const Glyph& g : glyphs) {
        plains.emplace_back(uint16_t(g.rows[0].size()), g.rows);
        for (const auto& p : pixelsOf(g.rows, g.x, g.y)) inked.insert(p);
    }
    for (size_t i = 0; i < glyphs.size(); ++i) {
        const CachedGlyph* rec = plains[i].get();
        if (glyphs[i].coded) {
            const int32_t box[4] = {0, 0, rec->width, rec->height};
            CachedGlyph* c = glyphRunsFromBitmap(ctx(), box, rec, 0);
            ASSERT_NE(c, nullptr);
            coded.push_back(c);
            rec = c;
        }
        placed.push_back(GlyphPlacement{glyphs[i].x, glyphs[i].y + int32_t(rec->height), rec});
    }
    // The target at (0, 0), 64 x 16, holding one pixel already; the clip two rectangles.
    Target t(64, 16);
    const_cast<uint8_t*>(glyphBits(t.get()))[0] |= 0x80;  // (7, 15)
    const Pixels before = t.set(0, 0);
    ShapeObj* clip = shapetest::makeShape(ctx(), {{0, {5, 50}}, {6, {0, 12, 40, 70}}, {12, {}}}, 20);
    GsState* gs = gsCurrent(ctx());
    ASSERT_NE(gs->clip, nullptr);
    ShapeObj* saved = gs->clip->shape;
    gs->clip->shape = clip;
    const int e = glyphBitmapsComposite(ctx(), placed.data(), int32_t(placed.size()), t.get(), 0, 0);
    gs->clip->shape = saved;
    ASSERT_EQ(e, 0);
    Pixels want = before;
    const Pixels allowed = shapetest::pixels(clip);
    for (const auto& p : inked)
        if (p.first >= 0 && p.first < 64 && p.second >= 0 && p.second < 16 && allowed.count(p)) want.insert(p);
    EXPECT_EQ(t.set(0, 0), want);
    shapeReleaseRef(ctx(), clip);
    for (CachedGlyph* c : coded) memFree(ctx(), c);
}

// Damaged run codes are refused, and a target of too few bytes is not written.
TEST_F(GlyphRunsTest, BlitsRefuseDamagedRecords) {
    Plain glyph(8, {"####", "#..#"});
    const int32_t box[4] = {0, 0, 8, 2};
    CachedGlyph* coded = glyphRunsFromBitmap(ctx(), box, glyph.get(), 0);
    ASSERT_NE(coded, nullptr);
    const_cast<uint8_t*>(glyphBits(coded))[0] = 0x50;  // no such code
    Target t(16, 4);
    EXPECT_EQ(glyphRunsBlit(t.get(), 0, 0, coded, 0, 0, 0, 4, 0, 16), E_rangecheck);
    t.get()->dataSize = 4;  // fewer bytes than four rows
    EXPECT_EQ(glyphBitmapBlit(t.get(), 0, 0, glyph.get(), 0, 0, 0, 4, 0, 16), E_rangecheck);
    memFree(ctx(), coded);
}
