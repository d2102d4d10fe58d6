// Glyph-cache records: a glyph's shape compacted into its entry's bitmap
// (run-coded or plain) keeps every pixel and the placement, and a bitmap cut
// to its inked box keeps its pixels where they were on the device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gfxtest.h"
#include "shapetest.h"

namespace {

using shapetest::Pixels;

constexpr size_t kHead = (sizeof(CachedGlyph) + 7) & ~size_t(7);
constexpr const char* kDefaults = "<</MaxFontItem 262144 /MinFontCompress 1250>> setuserparams ";

class GlyphCompactTest : public gfxtest::SharedJobTest {
protected:
    void TearDown() override {
        job->run(kDefaults);
        shapeSetScratchRelease(ctx());
    }
    // A header-only record of a w x h box at (x, y), marked as given.
    CachedGlyph* header(uint8_t kind, uint16_t w, uint16_t h, int32_t x, int32_t y) {
        auto* g = static_cast<CachedGlyph*>(memAllocZero(ctx(), kHead));
        g->kind = kind;
        g->dataOffset = int32_t(kHead);
        g->width = w;
        g->height = h;
        g->x = x;
        g->y = y;
        g->offsetX = -3;
        g->offsetY = 7;
        return g;
    }
    // A plain record of rows (top first, '#' ink) at (x, y), of memAlloc.
    CachedGlyph* plain(const std::vector<std::string>& rows, uint16_t w, int32_t x, int32_t y) {
        const uint32_t rb = ((uint32_t(w) + 31) >> 3) & ~3u;
        auto* g = static_cast<CachedGlyph*>(memAllocZero(ctx(), kHead + rb * rows.size()));
        g->kind = GLYPH_PLAIN;
        g->dataOffset = int32_t(kHead);
        g->width = w;
        g->height = uint16_t(rows.size());
        g->dataSize = uint32_t(rb * rows.size());
        g->x = x;
        g->y = y;
        g->offsetX = 2;
        g->offsetY = 5;
        auto* bits = reinterpret_cast<uint8_t*>(g) + kHead;
        for (size_t r = 0; r < rows.size(); ++r)
            for (size_t i = 0; i < rows[r].size() && i < w; ++i)
                if (rows[r][i] == '#') bits[r * rb + i / 8] |= uint8_t(1u << (i % 8));
        return g;
    }
    // The device pixels of a record at its own position.
    Pixels pixelsOf(const CachedGlyph* g) {
        const VmValue v = glyphBitmapToShape(ctx(), g, g->x, g->y);
        EXPECT_FALSE(vmIsCode(v));
        if (vmIsCode(v)) return {};
        Pixels p = shapetest::pixels(shapeOf(v));
        shapeReleaseRef(ctx(), shapeOf(v));
        return p;
    }
};

Pixels within(const Pixels& p, int32_t x, int32_t y, int32_t w, int32_t h) {
    Pixels out;
    for (const auto& q : p)
        if (q.first >= x && q.first < x + w && q.second >= y && q.second < y + h) out.insert(q);
    return out;
}

}  // namespace

// Every case keeps the shape's pixels inside the box and the record's
// placement; what changes is the form, and a bitmap past "MaxFontItem" is
// refused (its font reference released) rather than kept.
TEST_F(GlyphCompactTest, CompactionKeepsEveryPixelOfTheShapeAndThePlacement) {
    // A glyph-like shape: a box with a hole, rows that change a little.
    ShapeObj* glyph = shapetest::makeShape(ctx(), {{10, {100, 130}}, {14, {100, 108, 122, 130}}, {30, {101, 129}}}, 34);
    // 33 pairs in a row: more boundaries than a run-coded row holds.
    std::vector<int32_t> comb;
    for (int i = 0; i < 33; ++i) comb.insert(comb.end(), {100 + 2 * i, 101 + 2 * i});
    ShapeObj* combed = shapetest::makeShape(ctx(), {{10, comb}}, 12);
    struct Case {
        const char* what;
        ShapeObj* shape;
        uint8_t marked;
        int keepPlain;
        size_t room;  // block bytes beyond the header (0: the plain rows' size)
        const char* params;
        int code;
        uint8_t kind;
    };
    const Case cases[] = {
        {"marked run-coded", glyph, GLYPH_RUNS, 0, 0, nullptr, 0, GLYPH_RUNS},
        {"marked run-coded, plain asked for", glyph, GLYPH_RUNS, 1, 0, nullptr, 0, GLYPH_PLAIN},
        {"marked plain", glyph, GLYPH_PLAIN, 0, 0, nullptr, 0, GLYPH_PLAIN},
        {"codes past the block", glyph, GLYPH_RUNS, 0, 4, nullptr, 0, GLYPH_PLAIN},
        {"too many boundaries in a row", combed, GLYPH_RUNS, 0, 0, nullptr, 0, GLYPH_PLAIN},
        {"plain rows of MaxFontItem bytes", glyph, GLYPH_PLAIN, 0, 0, "<</MaxFontItem 480>>", kGlyphBitmapRefused, 0},
        {"one byte more allowed", glyph, GLYPH_PLAIN, 0, 0, "<</MaxFontItem 481>>", 0, GLYPH_PLAIN},
    };
    for (const Case& c : cases) {
        job->run(std::string(kDefaults) + (c.params ? c.params : "<<>>") + " setuserparams");
        // A 160 x 24 box at (99, 9): rows of 20 bytes, 480 bytes plain.
        GlyphCacheEntry entry{header(c.marked, 160, 24, 99, 9), 0, VM_NULL};
        entry.blockBytes = kHead + (c.room ? c.room : glyphRowBytes(entry.bitmap) * 24u);
        // A counted font reference, released when the bitmap is refused.
        VmValue font = vmVal(pathNew(ctx(), 0));
        objAddRef(font);
        entry.font = font;
        const int32_t refs = vmObj(font)->refs;
        const CachedGlyph* before = entry.bitmap;
        ASSERT_EQ(glyphCacheCompact(ctx(), c.shape, &entry, c.keepPlain), c.code) << c.what;
        if (c.code) {
            EXPECT_EQ(entry.font, VM_NULL) << c.what;
            EXPECT_EQ(vmObj(font)->refs, refs - 1) << c.what;
            EXPECT_EQ(entry.bitmap, before) << c.what << ": kept as it was";
        } else {
            EXPECT_EQ(entry.font, font) << c.what;
            const CachedGlyph* g = entry.bitmap;
            EXPECT_EQ(g->kind, c.kind) << c.what;
            EXPECT_EQ(g->width, 160) << c.what;
            EXPECT_EQ(g->height, 24) << c.what;
            EXPECT_EQ(g->x, 99) << c.what;
            EXPECT_EQ(g->y, 9) << c.what;
            EXPECT_EQ(g->offsetX, -3) << c.what;
            EXPECT_EQ(g->offsetY, 7) << c.what;
            EXPECT_LE(g->dataSize, 480u) << c.what;
            EXPECT_EQ(pixelsOf(g), within(shapetest::pixels(c.shape), 99, 9, 160, 24)) << c.what;
        }
        if (entry.font != VM_NULL) objRelease(ctx(), entry.font);
        objRelease(ctx(), font);
        memFree(ctx(), entry.bitmap);
    }
    // An empty shape changes nothing.
    GlyphCacheEntry entry{header(GLYPH_RUNS, 8, 8, 0, 0), kHead + 32, VM_NULL};
    const CachedGlyph* before = entry.bitmap;
    ShapeObj* empty = shapeOf(shapeEmpty(ctx()));
    EXPECT_EQ(glyphCacheCompact(ctx(), empty, &entry, 0), 0);
    EXPECT_EQ(entry.bitmap, before);
    shapeReleaseRef(ctx(), empty);
    memFree(ctx(), entry.bitmap);
    shapeReleaseRef(ctx(), glyph);
    shapeReleaseRef(ctx(), combed);
}

// A bitmap with blank borders cut to its inked box: the same device pixels,
// the box's size, the origin and offsets moved by what was cut.
TEST_F(GlyphCompactTest, CroppingRemovesBlankBordersAndKeepsThePosition) {
    const std::vector<std::string> rows = {
        "..........",  //
        "..........",  //
        "...##.#...",  //
        "...####...",  //
        "....#.....",  //
        "..........",  //
    };
    // Inked columns 3..6 (x1 7), rows 2..4 from the top (y1 5).
    struct Case {
        const char* what;
        bool runCoded;  // the bitmap to crop is run-coded
        uint8_t keep;
        const char* params;
        bool changed;
        uint8_t kind;
    };
    const Case cases[] = {
        {"small, kept", false, 1, nullptr, false, GLYPH_PLAIN},
        {"small, not kept", false, 0, nullptr, true, GLYPH_PLAIN},
        {"at MinFontCompress: run-coded", false, 1, "<</MinFontCompress 24>>", true, GLYPH_RUNS},
        {"run-coded: made plain", true, 0, nullptr, true, GLYPH_PLAIN},
    };
    for (const Case& c : cases) {
        job->run(std::string(kDefaults) + (c.params ? c.params : "<<>>") + " setuserparams");
        CachedGlyph* source = plain(rows, 10, 50, 20);
        const Pixels want = pixelsOf(source);
        ASSERT_EQ(want.size(), 8u);
        CachedGlyph* runs = nullptr;
        if (c.runCoded) {
            const int32_t box[4] = {0, 0, 10, 6};
            runs = glyphRunsFromBitmap(ctx(), box, source, 0);
            ASSERT_NE(runs, nullptr);
            runs->x = source->x;
            runs->y = source->y;
            runs->offsetX = source->offsetX;
            runs->offsetY = source->offsetY;
            memFree(ctx(), source);
            source = runs;
        }
        GlyphCacheEntry entry{source, size_t(source->dataOffset) + source->dataSize, VM_NULL};
        int16_t placement[4] = {2, 5, 12, 15};
        GlyphCropRecord crop{&entry, 3, 2, 7, 5, c.keep, placement, nullptr};
        ASSERT_EQ(glyphBitmapCrop(ctx(), &crop), 0) << c.what;
        const CachedGlyph* g = entry.bitmap;
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(pixelsOf(g), want) << c.what << ": the same device pixels";
        if (!c.changed) {
            EXPECT_EQ(g, source) << c.what;
            EXPECT_EQ(g->width, 10);
            EXPECT_EQ(placement[0], 2) << c.what;
        } else {
            EXPECT_EQ(g->kind, c.kind) << c.what;
            EXPECT_EQ(g->width, 4) << c.what;
            EXPECT_EQ(g->height, 3) << c.what;
            EXPECT_EQ(g->x, 53) << c.what;
            EXPECT_EQ(g->y, 21) << c.what << ": one blank row cut at the bottom";
            EXPECT_EQ(g->offsetX, 2 + 3) << c.what;
            EXPECT_EQ(g->offsetY, 5 - 2) << c.what << ": the top moved down two rows";
            const int16_t moved[4] = {5, 3, 15, 13};
            for (int k = 0; k < 4; ++k) EXPECT_EQ(placement[k], moved[k]) << c.what << " " << k;
        }
        EXPECT_EQ(crop.previous, c.runCoded ? runs : nullptr) << c.what << ": a run-coded bitmap is handed back";
        if (crop.previous) memFree(ctx(), crop.previous);
        memFree(ctx(), entry.bitmap);
    }
    // An empty box leaves a bitmap of no pixels.
    GlyphCacheEntry entry{plain(rows, 10, 50, 20), 0, VM_NULL};
    GlyphCropRecord crop{&entry, 4, 4, 4, 9, 0, nullptr, nullptr};
    ASSERT_EQ(glyphBitmapCrop(ctx(), &crop), 0);
    EXPECT_EQ(entry.bitmap->width, 0);
    EXPECT_EQ(entry.bitmap->height, 0);
    EXPECT_TRUE(pixelsOf(entry.bitmap).empty());
    memFree(ctx(), entry.bitmap);
    // A plain bitmap that cannot be had is refused and the entry cleared.
    job->run(std::string(kDefaults) + "<</MaxFontItem 4>> setuserparams");
    GlyphCacheEntry big{plain(rows, 10, 50, 20), 0, VM_NULL};
    GlyphCropRecord refused{&big, 0, 0, 10, 6, 0, nullptr, nullptr};
    EXPECT_EQ(glyphBitmapCrop(ctx(), &refused), kGlyphBitmapRefused);
    EXPECT_EQ(big.bitmap, nullptr);
}
