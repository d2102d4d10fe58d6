// Glyph lists into contone bands against a brute-force pixel loop: glyphs
// crossing clip spans and band edges, byte-lane writes, and the fillGlyphs
// slots choosing the clipped or unclipped path.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rasterprivate.h"
#include "rastertest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

using rastertest::Group;
using rastertest::RawBand;
using rastertest::Shape;

// A plain cached glyph with its bitmap after the record.
struct Glyph {
    Glyph(uint16_t w, uint16_t h, std::mt19937& rng) : bytes(sizeof(CachedGlyph) + 4 * ((w + 31) / 32) * h + 8) {
        auto* g = reinterpret_cast<CachedGlyph*>(bytes.data());
        g->kind = 0;
        g->dataOffset = int32_t(sizeof(CachedGlyph));
        g->width = w;
        g->height = h;
        uint8_t* bits = bytes.data() + sizeof(CachedGlyph);
        for (int k = 0; k < h; ++k)
            for (int i = 0; i < w; ++i)
                if (rng() % 3) bits[k * glyphRowBytes(g) + i / 8] |= uint8_t(1 << (i % 8));
    }
    const CachedGlyph* get() const { return reinterpret_cast<const CachedGlyph*>(bytes.data()); }
    bool bit(int i, int k) const {
        const uint8_t* bits = bytes.data() + sizeof(CachedGlyph);
        return (bits[k * glyphRowBytes(get()) + i / 8] >> (i % 8)) & 1;
    }
    std::vector<uint8_t> bytes;
};

class GlyphTest : public gfxtest::SharedJobTest {
protected:
    void TearDown() override { gsCurrent(ctx())->sp.paintFlags &= ~uint32_t(PF_COMBINE | PF_PAINTMODE_MASK); }
};

TEST_F(GlyphTest, ByteLaneWrites) {
    EXPECT_EQ(byteLaneMasks[0], 0u);
    EXPECT_EQ(byteLaneMasks[1], 0xffu);
    EXPECT_EQ(byteLaneMasks[3], 0xffffu);
    EXPECT_EQ(byteLaneMasks[0x81], 0xff000000000000ffull);
    EXPECT_EQ(byteLaneMasks[255], ~0ull);
    uint64_t w = 0x1122334455667788ull;
    renderWriteByteLanes(ctx(), reinterpret_cast<uint8_t*>(&w), 0, 0);
    EXPECT_EQ(w, 0x1122334455667788ull);
    renderWriteByteLanes(ctx(), reinterpret_cast<uint8_t*>(&w), 0x81, 0xaaaaaaaaaaaaaaaaull);
    EXPECT_EQ(w, 0xaa223344556677aaull);
    renderWriteByteLanes(ctx(), reinterpret_cast<uint8_t*>(&w), 255, 0x0102030405060708ull);
    EXPECT_EQ(w, 0x0102030405060708ull);
    // Combined (multiply): a zero source byte makes 0, a zero band byte takes the source.
    gsCurrent(ctx())->sp.paintFlags |= PF_COMBINE | 1u << PF_PAINTMODE_SHIFT;
    uint64_t c = 0x00000000000080ffull;
    renderWriteByteLanes(ctx(), reinterpret_cast<uint8_t*>(&c), 0x0f, 0x0000000040800080ull);
    EXPECT_EQ(c, 0x000000004080007full);
}

// With the combine flag set only the selected lanes change: mask 0 keeps the
// word whole, and unselected lanes keep what they held whatever the source.
TEST_F(GlyphTest, CombinedByteLanesTouchOnlyTheirLanes) {
    gsCurrent(ctx())->sp.paintFlags |= PF_COMBINE | 1u << PF_PAINTMODE_SHIFT;  // multiply
    struct Case {
        uint32_t mask;
        uint64_t band, source, want;
    };
    const Case cases[] = {
        {0x00, 0x1122334455667788ull, 0xffffffffffffffffull, 0x1122334455667788ull},
        {0x00, 0x1122334455667788ull, 0ull, 0x1122334455667788ull},
        // Lane 0: source 0 clears; lane 7: band 0 takes the source; lanes 1-6 kept.
        {0x81, 0x0022334455667788ull, 0xabcdefabcdefab00ull, 0xab22334455667700ull},
        // All lanes: a zero source lane becomes 0, a zero band lane takes the
        // source, the others multiply (0xff by 0x80 gives 0x7f).
        {0xff, 0x77005544003300ffull, 0x009a000000001280ull, 0x009a00000000127full},
    };
    for (const Case& k : cases) {
        uint64_t w = k.band;
        renderWriteByteLanes(ctx(), reinterpret_cast<uint8_t*>(&w), k.mask, k.source);
        EXPECT_EQ(w, k.want) << std::hex << "mask " << k.mask;
    }
}

// Every glyph pixel painted inside the clip and the band, nothing else.
TEST_F(GlyphTest, ListsMatchAPixelLoop) {
    std::mt19937 rng(5714);
    std::vector<Glyph> glyphs;
    std::vector<GlyphPlacement> places;
    for (int i = 0; i < 24; ++i) glyphs.emplace_back(uint16_t(1 + rng() % 40), uint16_t(1 + rng() % 12), rng);
    for (size_t i = 0; i < glyphs.size(); ++i)
        places.push_back(GlyphPlacement{int32_t(rng() % 120) - 20, int32_t(rng() % 40) - 5, glyphs[i].get()});
    places.push_back(GlyphPlacement{3, 3, nullptr});  // no bitmap: skipped, the list goes on
    Shape clip(std::vector<Group>{{-10, {-50, 30, 35, 61, 70, 200}}, {8, {}}, {12, {5, 6, 10, 90}}, {20, {-100, 300}}}, 50);
    Shape everything(std::vector<Group>{{-1000, {-1000, 1000}}}, 1000);
    for (int format = 0; format < 3; ++format) {
        for (int clipped = 0; clipped < 2; ++clipped) {
            const uint32_t shift = format == 0 ? 3 : 4;
            RawBand raw(-3, -2, 97, 31, shift, format == 0 ? 101 : 0);  // odd stride for the 8-bit band
            for (size_t i = 0; i < raw.memory.size(); ++i) raw.memory[i] = uint8_t(i * 29 + 3);
            RawBand got = raw;
            got.band.buffer = got.memory.data();
            const uint64_t value = format == 0 ? 0x5a : 0xbeef;
            const uint64_t word = format == 0 ? value * 0x0101010101010101ull : value * 0x0001000100010001ull;
            const uint64_t full = ~0ull;
            GlyphPaint paint = format == 0 ? kSep8GlyphBits : format == 1 ? kSep16GlyphBits : kPal16GlyphBits;
            GlyphPaintClipped paintClipped =
                format == 0 ? kSep8GlyphBitsClipped : format == 1 ? kSep16GlyphBitsClipped : kPal16GlyphBitsClipped;
            if (clipped)
                renderGlyphListClipped(ctx(), &got.band, places.data(), int32_t(places.size()), clip.get(), &word, &full,
                                       paint, paintClipped);
            else
                renderGlyphList(ctx(), &got.band, places.data(), int32_t(places.size()), &word, &full, paint);
            int32_t cx0, cx1, cy0, cy1;
            bandPaintLimits(&raw.band, &cx0, &cx1, &cy0, &cy1);
            RawBand want = raw;
            want.band.buffer = want.memory.data();
            const Shape& limit = clipped ? clip : everything;
            for (size_t g = 0; g < glyphs.size(); ++g) {
                const GlyphPlacement& p = places[g];
                for (int k = 0; k < p.glyph->height; ++k)
                    for (int i = 0; i < p.glyph->width; ++i) {
                        const int32_t x = p.x + i, y = p.y - 1 - k;
                        if (glyphs[g].bit(i, k) && limit.contains(x, y) && x >= cx0 && x < cx1 && y >= cy0 && y < cy1)
                            want.setPixel(x, y, value);
                    }
            }
            ASSERT_EQ(got.memory, want.memory) << "format " << format << " clipped " << clipped;
        }
    }
}

// The slot: bounds inside the clip take the unclipped path, otherwise clipped.
TEST_F(GlyphTest, FillGlyphsSlot) {
    std::mt19937 rng(7);
    Glyph g(10, 6, rng);
    const VmValue r = shapeRect(ctx(), 0, 0, 40, 20);
    BandRequest req{bandKey(8, BR_ONE) | 2 | BR_ALLOCATE, 0, nullptr, 0, 0};
    BandBuffer* b = bandCreate(ctx(), &req, shapeOf(r));
    shapeReleaseRef(ctx(), shapeOf(r));
    ASSERT_FALSE(bandIsError(b));
    std::memset(b->buffer, 0xff, size_t(b->size));
    const VmValue names[1] = {nameSystem(ctx(), SN_All)};
    const uint16_t levels[1] = {0x2000};
    ColourantLevelTable table{1, names, levels};
    GsState* gs = gsCurrent(ctx());
    const ColourRecord saved = gs->colour;
    gs->colour.family = 1;
    gs->colour.colorantName = VM_NULL;
    gs->colourantLevelTable = &table;
    const GlyphPlacement p{5, 10, g.get()};
    const VmValue bounds = shapeRect(ctx(), 5, 4, 15, 10);
    const VmValue clip = shapeRect(ctx(), 0, 0, 9, 20);  // cuts the glyph at column 9
    EXPECT_EQ(b->procs->fillGlyphs(ctx(), b, shapeOf(clip), &p, 1, shapeOf(bounds)), 0);
    for (int k = 0; k < 6; ++k)
        for (int i = 0; i < 10; ++i) {
            const uint8_t want = (g.bit(i, k) && 5 + i < 9) ? 0x20 : 0xff;
            EXPECT_EQ(bandRow(b, 10 - 1 - k)[5 + i], want) << i << " " << k;
        }
    gs->colour = saved;
    gs->colourantLevelTable = nullptr;
    shapeReleaseRef(ctx(), shapeOf(bounds));
    shapeReleaseRef(ctx(), shapeOf(clip));
    bandFree(ctx(), b);
}

// Run-coded glyphs paint the pixels of their bitmaps: from their runs, or
// unpacked into the scratch bitmap for the plain painters, clipped or not.
TEST_F(GlyphTest, RunCodedGlyphsPaintAsTheirBitmaps) {
    std::mt19937 rng(115);
    std::vector<Glyph> glyphs;
    std::vector<CachedGlyph*> coded;
    std::vector<GlyphPlacement> plain, packed;
    for (int i = 0; i < 16; ++i) glyphs.emplace_back(uint16_t(1 + rng() % 40), uint16_t(1 + rng() % 12), rng);
    for (const Glyph& g : glyphs) {
        const int32_t box[4] = {0, 0, g.get()->width, g.get()->height};
        coded.push_back(glyphRunsFromBitmap(ctx(), box, g.get(), 0));
        ASSERT_NE(coded.back(), nullptr);
        const int32_t x = int32_t(rng() % 120) - 20, y = int32_t(rng() % 40) - 5;
        plain.push_back(GlyphPlacement{x, y, g.get()});
        packed.push_back(GlyphPlacement{x, y, coded.back()});
    }
    Shape clip(std::vector<Group>{{-10, {-50, 30, 35, 61, 70, 200}}, {8, {}}, {12, {5, 6, 10, 90}}, {20, {-100, 300}}}, 50);
    const int32_t n = int32_t(plain.size());
    for (int format = 0; format < 3; ++format) {
        const uint32_t shift = format == 0 ? 3 : 4;
        const uint64_t word = format == 0 ? 0x5a5a5a5a5a5a5a5aull : 0xbeefbeefbeefbeefull, full = ~0ull;
        GlyphPaint paint = format == 0 ? kSep8GlyphBits : format == 1 ? kSep16GlyphBits : kPal16GlyphBits;
        GlyphPaintClipped paintClipped =
            format == 0 ? kSep8GlyphBitsClipped : format == 1 ? kSep16GlyphBitsClipped : kPal16GlyphBitsClipped;
        for (int clipped = 0; clipped < 2; ++clipped) {
            RawBand want(-3, -2, 97, 31, shift, format == 0 ? 101 : 0);
            for (size_t i = 0; i < want.memory.size(); ++i) want.memory[i] = uint8_t(i * 29 + 3);
            RawBand fromRuns = want, unpacked = want;
            fromRuns.band.buffer = fromRuns.memory.data();
            unpacked.band.buffer = unpacked.memory.data();
            if (clipped) {
                renderGlyphListClipped(ctx(), &want.band, plain.data(), n, clip.get(), &word, &full, paint, paintClipped);
                EXPECT_EQ(renderGlyphListClipped(ctx(), &fromRuns.band, packed.data(), n, clip.get(), &word, &full, paint,
                                                 paintClipped, renderPackedGlyphEntry, renderPackedGlyphClippedEntry),
                          0);
                EXPECT_EQ(renderGlyphListClipped(ctx(), &unpacked.band, packed.data(), n, clip.get(), &word, &full, paint,
                                                 paintClipped),
                          0);
            } else {
                renderGlyphList(ctx(), &want.band, plain.data(), n, &word, &full, paint);
                EXPECT_EQ(renderGlyphList(ctx(), &fromRuns.band, packed.data(), n, &word, &full, paint,
                                          renderPackedGlyphEntry),
                          0);
                EXPECT_EQ(renderGlyphList(ctx(), &unpacked.band, packed.data(), n, &word, &full, paint), 0);
            }
            EXPECT_EQ(fromRuns.memory, want.memory) << "format " << format << " clipped " << clipped;
            EXPECT_EQ(unpacked.memory, want.memory) << "format " << format << " clipped " << clipped;
        }
    }
    renderFreeScratch(ctx());
    for (CachedGlyph* g : coded) memFree(ctx(), g);
}

// A clipped run-coded glyph decodes no rows below the clip's first scanline:
// codes spoilt there are never read.
TEST_F(GlyphTest, RunCodedGlyphsStopAtTheClipsFirstScanline) {
    // Three rows: the top one covers columns 1 to 3, then a code no decoder knows.
    std::vector<uint8_t> bytes(sizeof(CachedGlyph) + 4);
    auto* g = reinterpret_cast<CachedGlyph*>(bytes.data());
    g->kind = GLYPH_RUNS;
    g->dataOffset = int32_t(sizeof(CachedGlyph));
    g->width = 8;
    g->height = 3;
    g->dataSize = 4;
    const uint8_t codes[4] = {2, 1, 3, 0xff};
    std::memcpy(bytes.data() + sizeof(CachedGlyph), codes, 4);
    const uint64_t word = ~0ull;
    struct Case {
        int32_t yLow;
        int result;
    };
    for (const Case c : {Case{5, 0}, Case{4, E_rangecheck}}) {
        RawBand raw(0, 0, 16, 8, 3);
        const GlyphPlacement p{2, 6, g};  // rows 3 to 5, the top one first
        EXPECT_EQ(renderPackedGlyphClipped(ctx(), &raw.band, &p, c.yLow, 8, 0, 16, &word), c.result) << c.yLow;
        for (int x = 0; x < 16; ++x) EXPECT_EQ(raw.pixel(x, 5), x >= 3 && x < 6 ? 0xffu : 0u) << x;
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 16; ++x) EXPECT_EQ(raw.pixel(x, y), 0u) << x << "," << y;
    }
}

// A run-coded glyph is unpacked once for a run of it; damaged codes answer
// rangecheck from every path and paint only inside the band.
TEST_F(GlyphTest, RunCodedGlyphsUnpackOnceAndRefuseDamage) {
    std::mt19937 rng(30);
    Glyph g(20, 9, rng);
    const int32_t box[4] = {0, 0, 20, 9};
    CachedGlyph* coded = glyphRunsFromBitmap(ctx(), box, g.get(), 0);
    ASSERT_NE(coded, nullptr);
    const uint64_t word = ~0ull, full = ~0ull;
    const GlyphPlacement twice[2] = {{2, 12, coded}, {30, 12, coded}};
    RawBand first(0, 0, 64, 16, 3), second = first;
    second.band.buffer = second.memory.data();
    ASSERT_EQ(renderGlyphList(ctx(), &first.band, twice, 2, &word, &full, kSep8GlyphBits), 0);
    // The codes spoilt after the unpacking: the scratch still serves the same glyph.
    uint8_t* codes = const_cast<uint8_t*>(glyphBits(coded));
    const std::vector<uint8_t> good(codes, codes + coded->dataSize);
    std::fill(codes, codes + coded->dataSize, uint8_t(0x42));
    ASSERT_EQ(renderGlyphList(ctx(), &second.band, twice, 2, &word, &full, kSep8GlyphBits), 0);
    EXPECT_EQ(first.memory, second.memory);
    renderFreeScratch(ctx());
    Shape clip(std::vector<Group>{{0, {0, 10, 12, 64}}}, 16);
    RawBand band(0, 0, 64, 16, 3);
    EXPECT_EQ(renderGlyphList(ctx(), &band.band, twice, 2, &word, &full, kSep8GlyphBits), E_rangecheck);
    EXPECT_EQ(renderGlyphList(ctx(), &band.band, twice, 2, &word, &full, kSep8GlyphBits, renderPackedGlyphEntry),
              E_rangecheck);
    EXPECT_EQ(renderGlyphListClipped(ctx(), &band.band, twice, 2, clip.get(), &word, &full, kSep8GlyphBits,
                                     kSep8GlyphBitsClipped, renderPackedGlyphEntry, renderPackedGlyphClippedEntry),
              E_rangecheck);
    // A truncated stream: painted up to the damage, then refused.
    std::copy(good.begin(), good.end(), codes);
    coded->dataSize = uint32_t(good.size() / 2);
    EXPECT_EQ(renderGlyphList(ctx(), &band.band, twice, 2, &word, &full, kSep8GlyphBits, renderPackedGlyphEntry),
              E_rangecheck);
    renderFreeScratch(ctx());
    memFree(ctx(), coded);
}

// A glyph of explicit rows: bit i of row k set where rows[k] has a '#' at i;
// junk sets every bit of the row bytes past the width as well.
struct DrawnGlyph {
    DrawnGlyph(const std::vector<std::string>& rows, bool junk = false) {
        const uint16_t w = uint16_t(rows.empty() ? 0 : rows[0].size()), h = uint16_t(rows.size());
        const size_t rowBytes = 4 * ((w + 31) / 32);
        bytes.assign(sizeof(CachedGlyph) + rowBytes * h + 8, 0);
        auto* g = reinterpret_cast<CachedGlyph*>(bytes.data());
        g->kind = 0;
        g->dataOffset = int32_t(sizeof(CachedGlyph));
        g->width = w;
        g->height = h;
        uint8_t* bits = bytes.data() + sizeof(CachedGlyph);
        for (int k = 0; k < h; ++k) {
            if (junk)
                for (size_t i = w; i < rowBytes * 8; ++i) bits[k * rowBytes + i / 8] |= uint8_t(1 << (i % 8));
            for (int i = 0; i < w; ++i)
                if (rows[k][i] == '#') bits[k * rowBytes + i / 8] |= uint8_t(1 << (i % 8));
        }
        pattern = rows;
    }
    const CachedGlyph* get() const { return reinterpret_cast<const CachedGlyph*>(bytes.data()); }
    std::vector<uint8_t> bytes;
    std::vector<std::string> pattern;
};

// The painters of each format against the glyph's set pixels inside the
// clip rectangle and the band, from worked placements: the first pixel in
// the last byte or lane of a word, rows above the clip skipped, a right end
// on the clip's edge, a clip starting at the glyph's width, no set bits and
// bits past the width.
TEST_F(GlyphTest, PaintersPlaceTheSetPixelsOfWorkedGlyphs) {
    const std::vector<std::string> one = {"#"}, two = {"##"}, empty = {"......", "......"};
    std::vector<std::string> tall, wide, spaced;
    for (int k = 0; k < 10; ++k) tall.push_back(k % 3 ? "#.##.#" : "######");
    for (int k = 0; k < 3; ++k) wide.push_back(std::string("##.#...###.#.####.##.#") .substr(k, 18));
    spaced = {"#...#", ".#.#.", "..#.."};
    enum Path { Plain, Clipped, Rows };
    const struct {
        const char* name;
        std::vector<std::string> rows;
        bool junk;
        int32_t x, y;
        Path path;
        int32_t yLow, yHigh, xLow, xHigh;
    } cases[] = {
        {"one pixel in the last byte or lane of its word", one, false, 7, 5, Plain, 0, 0, 0, 0},
        {"two pixels across a word edge", two, false, 3, 5, Plain, 0, 0, 0, 0},
        {"18 wide from the word's last pixel", wide, false, 7, 8, Plain, 0, 0, 0, 0},
        {"17 wide from the word's last pixel", {wide[0].substr(0, 17)}, false, 15, 9, Plain, 0, 0, 0, 0},
        {"rows above the clip skipped", tall, false, 4, 15, Clipped, 3, 10, -100, 100},
        {"right end on the clip's edge", tall, false, 6, 14, Clipped, 0, 100, 2, 12},
        {"clip from the glyph's width on", tall, false, 6, 14, Clipped, 0, 100, 12, 30},
        {"clip cutting both sides", wide, false, 9, 12, Clipped, 10, 11, 12, 21},
        {"rows of the row painter", tall, false, 21, 13, Rows, 6, 9, 0, 0},
        {"no set bits", empty, false, 5, 6, Plain, 0, 0, 0, 0},
        {"no set bits, clipped", empty, false, 5, 6, Clipped, 0, 100, 0, 100},
        {"bits past the width", spaced, true, 26, 7, Plain, 0, 0, 0, 0},
        {"bits past the width, clipped", spaced, true, 26, 7, Clipped, 0, 100, 0, 100},
        {"reaching past the band's right end", spaced, true, 38, 7, Plain, 0, 0, 0, 0},
        {"reaching past the band's left and top", tall, false, -3, 22, Plain, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const DrawnGlyph g(c.rows, c.junk);
        const GlyphPlacement p{c.x, c.y, g.get()};
        for (int format = 0; format < 3; ++format) {
            if (c.path == Rows && format == 0) continue;
            RawBand got(0, 0, 40, 20, format == 0 ? 3 : 4);
            for (size_t i = 0; i < got.memory.size(); ++i) got.memory[i] = uint8_t(i * 31 + 5);
            RawBand want = got;
            want.band.buffer = want.memory.data();
            const uint64_t value = format == 0 ? 0x5a : 0xbe3f;
            const uint64_t word = format == 0 ? value * 0x0101010101010101ull : value * 0x0001000100010001ull;
            int e = 0;
            if (c.path == Plain) {
                GlyphPaint paint = format == 0 ? renderSep8GlyphBits : format == 1 ? renderSep16GlyphBits
                                                                                  : renderPal16GlyphBits;
                e = paint(ctx(), &got.band, &p, &word, nullptr);
            } else if (c.path == Clipped) {
                GlyphPaintClipped paint = format == 0 ? renderSep8GlyphBitsClipped
                                          : format == 1 ? renderSep16GlyphBitsClipped
                                                        : renderPal16GlyphBitsClipped;
                e = paint(ctx(), &got.band, &p, &word, nullptr, c.yLow, c.yHigh, c.xLow, c.xHigh);
            } else if (format == 1) {
                e = renderSep16GlyphRows(ctx(), &got.band, &p, word, c.yLow, c.yHigh);
            } else {
                e = renderPal16GlyphRows(&got.band, &p, word, c.yLow, c.yHigh);
            }
            ASSERT_EQ(e, 0);
            for (size_t k = 0; k < c.rows.size(); ++k)
                for (size_t i = 0; i < c.rows[k].size(); ++i) {
                    const int32_t x = c.x + int32_t(i), y = c.y - 1 - int32_t(k);
                    const bool rowsIn = c.path == Plain || (y >= c.yLow && y < c.yHigh);
                    const bool colsIn = c.path != Clipped || (x >= c.xLow && x < c.xHigh);
                    if (c.rows[k][i] == '#' && rowsIn && colsIn && x >= 0 && x < 40 && y >= 0 && y < 20)
                        want.setPixel(x, y, value);
                }
            EXPECT_EQ(got.memory, want.memory) << c.name << ", format " << format;
        }
    }
}

// Under the combine flag an 8-bit glyph pixel is combined with the byte
// under it through the byte-lane write, a 16-bit separation pixel through
// the 16-bit lane kernel; a palette pixel is replaced.
TEST_F(GlyphTest, CombinedGlyphPixels) {
    GsState* gs = gsCurrent(ctx());
    const uint64_t lanes = gs->overprintLaneMask;
    gs->overprintLaneMask = 0;
    const DrawnGlyph g({"#.###.#.##", ".########.", "##......##"});
    for (int format = 0; format < 3; ++format)
        for (int clipped = 0; clipped < 2; ++clipped) {
            RawBand got(0, 0, 40, 20, format == 0 ? 3 : 4);
            for (size_t i = 0; i < got.memory.size(); ++i) got.memory[i] = uint8_t(i * 67 + 1);
            got.memory[size_t(bandRow(&got.band, 9) - got.memory.data()) + (format == 0 ? 6 : 12)] = 0;
            if (format) got.memory[size_t(bandRow(&got.band, 9) - got.memory.data()) + 13] = 0;
            RawBand want = got;
            want.band.buffer = want.memory.data();
            const uint64_t value = format == 0 ? 0x9c : 0x9c3d;
            const uint64_t word = format == 0 ? value * 0x0101010101010101ull : value * 0x0001000100010001ull;
            const GlyphPlacement p{5, 10, g.get()};
            gs->sp.paintFlags |= PF_COMBINE | 1u << PF_PAINTMODE_SHIFT;  // multiply
            int e;
            if (format == 0)
                e = clipped ? renderSep8GlyphBitsClipped(ctx(), &got.band, &p, &word, nullptr, 0, 20, 0, 40)
                            : renderSep8GlyphBits(ctx(), &got.band, &p, &word, nullptr);
            else if (format == 1)
                e = clipped ? renderSep16GlyphBitsClipped(ctx(), &got.band, &p, &word, nullptr, 0, 20, 0, 40)
                            : renderSep16GlyphBits(ctx(), &got.band, &p, &word, nullptr);
            else
                e = clipped ? renderPal16GlyphBitsClipped(ctx(), &got.band, &p, &word, nullptr, 0, 20, 0, 40)
                            : renderPal16GlyphBits(ctx(), &got.band, &p, &word, nullptr);
            gs->sp.paintFlags &= ~uint32_t(PF_COMBINE | PF_PAINTMODE_MASK);
            ASSERT_EQ(e, 0);
            for (size_t k = 0; k < g.pattern.size(); ++k)
                for (size_t i = 0; i < g.pattern[k].size(); ++i) {
                    if (g.pattern[k][i] != '#') continue;
                    const int32_t x = 5 + int32_t(i), y = 9 - int32_t(k);
                    const uint64_t d = want.pixel(x, y);
                    // A band byte of 0 takes the source as it is.
                    const uint64_t c = format == 2 ? value : format == 0 ? (d == 0 ? value : (d * value) >> 8)
                                                                         : (d * value) >> 16;
                    want.setPixel(x, y, c);
                }
            EXPECT_EQ(got.memory, want.memory) << "format " << format << " clipped " << clipped;
        }
    gs->overprintLaneMask = lanes;
}

// Which painter each placement goes to under a clip, in the list body's
// order (row groups, their spans, then the placements): a glyph inside a span
// to the plain painter, one across two spans clipped once to each, one across
// an empty group only where it meets spans; run-coded glyphs to the packed
// painters when given, else unpacked into the scratch bitmap. The first
// painter answer that is not 0 ends the list and comes back.
std::vector<std::string> gCalls;
size_t gFailAt = 0;  // the call that answers limitcheck, counted from 1; 0 none
int logged(VmContext* ctx, const char* kind, const GlyphPlacement* p, std::string more) {
    const bool scratch = p->glyph == ctx->g->glyphScratch;
    gCalls.push_back(std::string(kind) + (scratch ? " scratch " : " ") + std::to_string(p->x) + more);
    return gCalls.size() == gFailAt ? E_limitcheck : 0;
}
std::string rect(int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
    return " [" + std::to_string(y0) + "," + std::to_string(y1) + ")x[" + std::to_string(x0) + "," + std::to_string(x1) + ")";
}
int logPlain(VmContext* ctx, BandBuffer*, const GlyphPlacement* p, const uint64_t*, const uint64_t*) {
    return logged(ctx, "plain", p, "");
}
int logClipped(VmContext* ctx, BandBuffer*, const GlyphPlacement* p, const uint64_t*, const uint64_t*, int32_t y0,
               int32_t y1, int32_t x0, int32_t x1) {
    return logged(ctx, "clipped", p, rect(y0, y1, x0, x1));
}
int logPacked(VmContext* ctx, BandBuffer*, const GlyphPlacement* p, const uint64_t*, const uint64_t*) {
    return logged(ctx, "packed", p, "");
}
int logPackedClipped(VmContext* ctx, BandBuffer*, const GlyphPlacement* p, const uint64_t*, const uint64_t*,
                     int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
    return logged(ctx, "packedClipped", p, rect(y0, y1, x0, x1));
}
TEST_F(GlyphTest, ClippedListsHandEachPlacementToItsPainters) {
    std::mt19937 rng(108);
    Glyph wide(14, 3, rng), narrow(4, 3, rng);
    const int32_t box[4] = {0, 0, 14, 3};
    CachedGlyph* coded = glyphRunsFromBitmap(ctx(), box, wide.get(), 0);
    ASSERT_NE(coded, nullptr);
    Shape clip(std::vector<Group>{{0, {0, 10, 20, 40}}, {8, {}}, {12, {0, 40}}}, 20);
    const uint64_t word = ~0ull, full = ~0ull;
    const struct {
        const char* name;
        std::vector<GlyphPlacement> list;
        bool packedPainters;
        size_t failAt;
        int result;
        std::vector<std::string> calls;
    } cases[] = {
        {"plain glyphs",
         {{2, 5, narrow.get()}, {8, 5, wide.get()}, {3, 3, nullptr}, {1, 14, narrow.get()}},
         true, 0, 0,
         {"plain 2", "clipped 8 [0,8)x[0,10)", "clipped 8 [0,8)x[20,40)", "clipped 1 [12,20)x[0,40)"}},
        {"the second answer ends the list",
         {{2, 5, narrow.get()}, {8, 5, wide.get()}, {1, 14, narrow.get()}},
         true, 2, E_limitcheck,
         {"plain 2", "clipped 8 [0,8)x[0,10)"}},
        {"run-coded, packed painters", {{22, 5, coded}, {8, 5, coded}}, true, 0, 0,
         {"packedClipped 8 [0,8)x[0,10)", "packed 22", "packedClipped 8 [0,8)x[20,40)"}},
        {"run-coded, no packed painters", {{22, 5, coded}, {8, 5, coded}}, false, 0, 0,
         {"clipped scratch 8 [0,8)x[0,10)", "plain scratch 22", "clipped scratch 8 [0,8)x[20,40)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawBand band(0, 0, 64, 20, 3);
        gCalls.clear();
        gFailAt = c.failAt;
        const int e = renderGlyphListClipped(ctx(), &band.band, c.list.data(), int32_t(c.list.size()), clip.get(), &word,
                                             &full, logPlain, logClipped, c.packedPainters ? logPacked : nullptr,
                                             c.packedPainters ? logPackedClipped : nullptr);
        EXPECT_EQ(e, c.result);
        EXPECT_EQ(gCalls, c.calls);
    }
    gFailAt = 0;
    renderFreeScratch(ctx());
    memFree(ctx(), coded);
}

// The bounds of a run: glyphs without pixels do not count; none at all is no shape.
TEST_F(GlyphTest, RunBoundsShape) {
    std::mt19937 rng(1);
    Glyph a(10, 6, rng), b(3, 20, rng), empty(0, 4, rng);
    const GlyphPlacement run[4] = {{5, 10, a.get()}, {-7, 30, b.get()}, {100, 100, empty.get()}, {200, 200, nullptr}};
    ShapeObj* s = glyphRunBBoxShape(ctx(), run, 4);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->bandCount, 2);
    EXPECT_EQ(s->xmin, -7);
    EXPECT_EQ(s->xmax, 15);
    EXPECT_EQ(s->ymin, 4);
    EXPECT_EQ(s->ymax, 30);
    EXPECT_TRUE(s->h.attrs & SH_RECT);
    shapeReleaseRef(ctx(), s);  // a temporary: nothing to release
    EXPECT_EQ(glyphRunBBoxShape(ctx(), run + 2, 2), nullptr);
    EXPECT_EQ(glyphRunBBoxShape(ctx(), run, 0), nullptr);
}

}  // namespace
