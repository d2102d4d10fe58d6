// The 32-bit and 64-bit pixel formats: component order from the page
// device's colourant names, fill words, 16-bit scaling, write masks of one
// component, glyphs clipped to a span, thin lines and image-mask rows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "colour.h"
#include "devices.h"
#include "rasterprivate.h"
#include "rastertest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

using rastertest::Shape;

// The fixture works on the context's current graphics state, so the colour, paint flags and page
// device that SetUp saves must go back in TearDown. Bands made by create() are collected and freed
// there too. Tests therefore change gs freely and need no cleanup of their own for these.
class PixelTest : public gfxtest::SharedJobTest {
protected:
    void SetUp() override {
        gs = gsCurrent(ctx());
        saved = gs->colour;
        savedFlags = gs->sp.paintFlags;
        savedPd = gs->pd;
        // Tests edit a copy of the page device record, or an empty one if there is none, and leave
        // the job's own record alone. gs->pd then points into the fixture, which is why TearDown
        // has to put the old pointer back before the fixture dies.
        pd = savedPd ? *savedPd : PageDeviceRecord{};
        // With no separations list a band gets the default component order; a test that wants
        // another order sets the list itself.
        pd.separations = nullptr;
        gs->pd = &pd;
        // Overprint and combine change which components a paint writes, so each test starts
        // without them and sets the bit it is about.
        gs->sp.paintFlags &= ~uint32_t(PF_OVERPRINT | PF_COMBINE | PF_BLACKOP);
        ctx()->g->componentDepth = 8;
    }
    void TearDown() override {
        // create() records a band only after bandIsError() has passed it, so no error value can
        // reach bandFree() here.
        for (BandBuffer* b : bands) bandFree(ctx(), b);
        renderFreeScratch(ctx());  // the mask rows' edge table
        gs->colour = saved;
        gs->sp.paintFlags = savedFlags;
        // The level table and the vectors behind it are members of the fixture, so the graphics
        // state must not keep the pointer.
        gs->colourantLevelTable = nullptr;
        gs->pd = savedPd;
    }
    VmValue nm(int index) { return nameSystem(ctx(), index); }
    // Makes a band of w by h cells and fills it with the byte 0x5a, so that an untouched cell
    // reads as 0x5a5a5a5a and a stray write shows. A failure comes back as an error value in the
    // pointer: callers must test it with bandIsError() before they use any field.
    BandBuffer* create(uint32_t flags, int32_t w, int32_t h) {
        BandRequest r{flags | BR_ALLOCATE, 0, nullptr, 0, 0};
        const VmValue s = shapeRect(ctx(), 0, 0, w, h);
        BandBuffer* b = bandCreate(ctx(), &r, shapeOf(s));
        // The rectangle serves this one call, so its reference is dropped before the result is
        // looked at, on failure as well.
        shapeReleaseRef(ctx(), shapeOf(s));
        if (!bandIsError(b)) {
            bands.push_back(b);
            std::memset(b->buffer, 0x5a, size_t(b->size));
        }
        return b;
    }
    // The device colour of the level table's process colourants.
    void levels(std::vector<VmValue> names, std::vector<uint16_t> values) {
        // ColourantLevelTable holds bare pointers, so names and levels are moved into members that
        // live as long as the test. A second call replaces both and points the table at the new
        // data.
        tableNames = std::move(names);
        tableLevels = std::move(values);
        table = ColourantLevelTable{int32_t(tableNames.size()), tableNames.data(), tableLevels.data()};
        gs->colourantLevelTable = &table;
        // The family is FAM_CMYK even when the names are red, green and blue; the expected values
        // in the tests come from the table's levels.
        gs->colour = ColourRecord{};
        gs->colour.family = FAM_CMYK;
    }
    // A Separation of a process colourant under overprint: one component written.
    void separationOverprint(int name, uint16_t tint) {
        // Has to come first, because levels() resets the whole colour record. Its empty lists
        // leave a table of no entries, so the tint below is the colour's one source.
        levels({}, {});
        gs->colour.family = FAM_SEPARATION | FAM_CMYK;
        gs->colour.colorantName = nm(name);
        gs->colour.separationValue = tint;
        // The bit stays set after the call; a test that goes on to paint without overprint clears
        // it itself.
        gs->sp.paintFlags |= PF_OVERPRINT;
    }
    // Reads one cell straight from the band's memory, four bytes at a pixelShift of 5 and eight
    // otherwise. v starts at zero and the copy fills its first bytes, so on a little-endian
    // machine a 32-bit cell lands in the low half and the upper half stays clear.
    uint64_t cell(const BandBuffer* b, int32_t x, int32_t y) {
        uint64_t v = 0;
        const size_t bytes = b->pixelShift == 5 ? 4 : 8;
        std::memcpy(&v, bandRow(b, y) + (x + b->originX) * bytes, bytes);
        return v;
    }
    GsState* gs = nullptr;
    ColourRecord saved{};
    uint32_t savedFlags = 0;
    PageDeviceRecord* savedPd = nullptr;
    PageDeviceRecord pd{};
    std::vector<BandBuffer*> bands;
    std::vector<VmValue> tableNames;
    std::vector<uint16_t> tableLevels;
    ColourantLevelTable table{};
};

constexpr uint32_t kRgb32 = bandKey(32, BR_THREE) | 1, kRgb24 = bandKey(24, BR_THREE) | 1;
constexpr uint32_t kCmyk32 = bandKey(32, BR_FOUR) | 4, kCmyk64 = bandKey(64, BR_FOUR) | 4;
constexpr uint32_t kRgb48 = bandKey(48, BR_THREE) | 1;

// Creates a band per list of colourant names and checks both order tables or the refusal, then
// paints one colour to show that the order reaches the stored bytes.
TEST_F(PixelTest, ComponentOrderFromThePageDevicesNames) {
    const VmValue spot = nameFromCString(ctx(), "Spot");
    // A case with an error expects creation to fail and leaves its two tables unused. Each list of
    // names that is not empty ends with a 0.
    struct Case {
        const char* name;
        uint32_t flags;
        std::vector<VmValue> names;
        int error;
        // The two tables are inverses. With black first, index {7, 4, 5, 6} says that component 0
        // holds colourant 7, black, and componentOf {1, 2, 3, 0} says that cyan sits in component
        // 1 and black in component 0.
        uint8_t index[4], componentOf[4];
    };
    // Each refused list breaks one rule: a name that is no process colourant, names of the other
    // colour model, a repeated name, or an end before all four components are named.
    const Case cases[] = {
        {"rgb default", kRgb24, {}, 0, {0, 1, 2, 0}, {0, 1, 2, 3}},
        {"rgb 48 default", kRgb48, {}, 0, {0, 1, 2, 0}, {0, 1, 2, 3}},
        {"cmyk default", kCmyk32, {}, 0, {4, 5, 6, 7}, {0, 1, 2, 3}},
        {"black first", kCmyk32, {nm(SN_Black), nm(SN_Cyan), nm(SN_Magenta), nm(SN_Yellow), 0}, 0, {7, 4, 5, 6}, {1, 2, 3, 0}},
        {"blue first", kRgb32, {nm(SN_Blue), nm(SN_Green), nm(SN_Red), 0}, 0, {2, 1, 0, 0}, {2, 1, 0, 3}},
        {"spot refused", kCmyk64, {nm(SN_Cyan), spot, nm(SN_Yellow), nm(SN_Black), 0}, E_configurationerror, {}, {}},
        {"rgb names for cmyk", kCmyk32, {nm(SN_Red), nm(SN_Green), nm(SN_Blue), nm(SN_Black), 0}, E_configurationerror, {}, {}},
        {"a name twice", kCmyk32, {nm(SN_Cyan), nm(SN_Cyan), nm(SN_Yellow), nm(SN_Black), 0}, E_configurationerror, {}, {}},
        {"too few names", kCmyk32, {nm(SN_Cyan), nm(SN_Magenta), 0}, E_configurationerror, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The page device points at this copy while create() runs, so it must outlive that call.
        // An empty list becomes a null pointer, which asks for the default order.
        std::vector<VmValue> names = c.names;
        pd.separations = names.empty() ? nullptr : names.data();
        BandBuffer* b = create(c.flags, 4, 4);
        // A refused band is an error value and no record, so the loop moves on before any field is
        // read.
        if (c.error) {
            ASSERT_TRUE(bandIsError(b));
            EXPECT_EQ(bandError(b), c.error);
            continue;
        }
        ASSERT_FALSE(bandIsError(b));
        EXPECT_EQ(0, std::memcmp(b->colourantIndex, c.index, 4));
        EXPECT_EQ(0, std::memcmp(b->componentOf, c.componentOf, 4));
        EXPECT_EQ(b->colourantName, nm(SN_All));
        EXPECT_EQ(b->colourModel, c.flags & BR_MODEL_MASK);
    }
    // Black, Cyan, Magenta, Yellow: a black paint lands in byte 0.
    std::vector<VmValue> bcmy = {nm(SN_Black), nm(SN_Cyan), nm(SN_Magenta), nm(SN_Yellow), 0};
    pd.separations = bcmy.data();
    BandBuffer* b = create(kCmyk32, 4, 4);
    ASSERT_FALSE(bandIsError(b));
    // Levels run up to 0xfffe, which becomes the byte 0xff; 0x8000 becomes 0x80 and 0 stays 0.
    levels({nm(SN_Cyan), nm(SN_Magenta), nm(SN_Yellow), nm(SN_Black)}, {0xfffe, 0xfffe, 0x8000, 0});
    Shape all({{0, {0, 4}}}, 4);
    ASSERT_EQ(b->procs->fillShape(ctx(), b, nullptr, all.get()), 0);
    // From the low byte up the cell holds black 00, cyan ff, magenta ff and yellow 80, the order
    // of bcmy and not that of the level table.
    EXPECT_EQ(cell(b, 2, 1), 0x80ffff00u);
}

TEST_F(PixelTest, FillWordsAndSixteenBitScaling) {
    BandBuffer* b = create(kRgb32, 4, 4);
    ASSERT_FALSE(bandIsError(b));
    levels({nm(SN_Red), nm(SN_Green), nm(SN_Blue)}, {0x4000, 0x8000, 0xff00});
    uint64_t word = 0, mask = 0;
    ASSERT_EQ(b->procs->selectPaint(ctx(), b, 0, nullptr, 0, &word, &mask), 0);
    // Red 0x40 is in the low byte, then green 0x80, blue 0xff and an unused byte of 0. The 32-bit
    // cell is repeated, so that one 64-bit word covers two pixels.
    EXPECT_EQ(word, 0x00FF804000FF8040ull);
    EXPECT_EQ(mask, ~uint64_t(0));
    b->invertMask = ~uint64_t(0);
    ASSERT_EQ(b->procs->selectPaint(ctx(), b, 0, nullptr, 0, &word, &mask), 0);
    // Every bit is flipped, the unused byte included: 0x00FF8040 turns into 0xFF007FBF.
    EXPECT_EQ(word, 0xFF007FBFFF007FBFull);
    // The scaling stretches 0..65534 to the full 0..65535. Values up to 32768 come through as they
    // are, and the two at the top are one higher, so that full intensity sets all sixteen bits.
    const uint16_t in[6] = {0, 1, 32767, 32768, 65533, 65534}, out[6] = {0, 1, 32767, 32768, 65534, 65535};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(renderPix64Component(in[i]), out[i]) << in[i];
    // The 64-bit word of the same colour, two words stored.
    BandBuffer* d = create(bandKey(64, BR_THREE) | 1, 4, 4);
    ASSERT_FALSE(bandIsError(d));
    // Both entries start at 1, so a call that filled just the first word or mask would be caught
    // below.
    uint64_t pair[2] = {1, 1}, masks[2] = {1, 1};
    ASSERT_EQ(d->procs->selectPaint(ctx(), d, 0, nullptr, 0, pair, masks), 0);
    // Sixteen bits a component, red lowest; the top sixteen bits belong to no component and stay
    // 0.
    const uint64_t want = uint64_t(renderPix64Component(0x4000)) | uint64_t(renderPix64Component(0x8000)) << 16 |
                          uint64_t(renderPix64Component(0xff00)) << 32;
    EXPECT_EQ(pair[0], want);
    EXPECT_EQ(pair[1], want);
    EXPECT_EQ(masks[1], ~uint64_t(0));
    // A colour that paints nothing stores nothing.
    gs->colour.family = FAM_SEPARATION | FAM_CMYK;
    gs->colour.colorantName = nm(SN_None);
    // A marker: still 7 after the call means that nothing was stored. The return of -1 sets this
    // case apart from the 0 of a successful selection.
    word = 7;
    EXPECT_EQ(b->procs->selectPaint(ctx(), b, 0, nullptr, 0, &word, &mask), -1);
    EXPECT_EQ(word, 7u);
}

// Paints a magenta separation under overprint with a fill, a line and a glyph into cells of 0x5a
// bytes. Each painter must change the magenta lane and keep the other three components as they
// were.
TEST_F(PixelTest, OneComponentWriteMaskAndTheLaneMask) {
    for (uint32_t flags : {kCmyk32, kCmyk64}) {
        SCOPED_TRACE(flags >> 23);
        BandBuffer* b = create(flags, 40, 20);
        ASSERT_FALSE(bandIsError(b));
        const bool deep = b->pixelShift == 6;
        ctx()->g->componentDepth = deep ? 16 : 8;
        separationOverprint(SN_Magenta, 0x3000);
        Shape clip({{0, {0, 40}}}, 20);
        Shape square({{2, {3, 9}}}, 6);
        ASSERT_EQ(b->procs->fillShape(ctx(), b, clip.get(), square.get()), 0);
        // A line down column 20 and a glyph at column 30.
        const int64_t seg[4] = {20 * 4096 + 100, 2 * 4096 + 4000, 20 * 4096 + 100, 6 * 4096 + 1};
        Shape bounds({{0, {0, 40}}}, 20);
        // Segment ends are in 4096ths of a pixel. This one runs from y = 2.98 to just past 6 at x
        // = 20.02, so it touches rows 2 to 6 of column 20, five cells, though it barely enters the
        // first and the last.
        ASSERT_EQ(b->procs->drawLines(ctx(), b, clip.get(), seg, 1, bounds.get()), 0);
        // The bitmap follows the record in one block, found through dataOffset. A row takes four
        // bytes here although the glyph is two pixels wide.
        std::vector<uint8_t> glyph(sizeof(CachedGlyph) + 4 * 3);
        auto* g = reinterpret_cast<CachedGlyph*>(glyph.data());
        g->kind = GLYPH_PLAIN;
        g->dataOffset = sizeof(CachedGlyph);
        g->width = 2;
        g->height = 3;
        // The byte 0x03 has its two lowest bits set, and the low bit is the leftmost pixel, so
        // both pixels of each row are on.
        std::memset(glyph.data() + sizeof(CachedGlyph), 0x03, 12);
        // The placement's y is the row just below the bitmap: with y = 10 and a height of 3 the
        // glyph covers rows 7 to 9, which is also what the bounds shape gb states.
        GlyphPlacement place{30, 10, g};
        Shape gb({{7, {30, 32}}}, 10);
        ASSERT_EQ(b->procs->fillGlyphs(ctx(), b, clip.get(), &place, 1, gb.get()), 0);
        // Magenta is component 1 in the default order, hence bits 8 to 15 of a 32-bit cell and 16
        // to 31 of a 64-bit one.
        const uint64_t lane = deep ? 0xffffull << 16 : 0xffull << 8;
        const uint64_t value = deep ? uint64_t(renderPix64Component(0x3000)) << 16 : uint64_t(0x30) << 8;
        const uint64_t paper = deep ? 0x5a5a5a5a5a5a5a5aull : 0x5a5a5a5aull;
        int painted = 0;
        for (int32_t y = 0; y < 20; ++y)
            for (int32_t x = 0; x < 40; ++x) {
                const bool in = (y >= 2 && y < 6 && x >= 3 && x < 9) || (x == 20 && y >= 2 && y <= 6) ||
                                (x >= 30 && x < 32 && y >= 7 && y < 10);
                const uint64_t v = cell(b, x, y);
                ASSERT_EQ(v, in ? (paper & ~lane) | value : paper) << x << "," << y;
                painted += in;
            }
        // A square of 6 by 4, five cells of line and a glyph of 2 by 3. The sum holds only while
        // the three do not overlap and lie inside the band.
        EXPECT_EQ(painted, 24 + 5 + 6);
        // With the combine flag the lane mask is stored, in both halves for 32-bit cells.
        gs->sp.paintFlags = (gs->sp.paintFlags & ~uint32_t(PF_OVERPRINT)) | PF_COMBINE;
        levels({nm(SN_Cyan), nm(SN_Magenta), nm(SN_Yellow), nm(SN_Black)}, {0x1000, 0x2000, 0x3000, 0x4000});
        gs->colour.family |= 0x100000;  // the colour overprints cyan
        uint8_t px[4];
        uint32_t wm, lm;
        // Fetches the 32-bit lane mask directly, as the reference for the one that selectPaint()
        // leaves in the graphics state.
        ASSERT_EQ(renderColourPixel32(ctx(), b, px, &wm, &lm), 1);
        uint64_t word[2], mask[2];
        ASSERT_EQ(b->procs->selectPaint(ctx(), b, 0, nullptr, 0, word, mask), 0);
        // Multiplying by 0x100000001 puts the same 32 bits in both halves: 0x000000ff becomes
        // 0x000000ff000000ff.
        if (!deep) { EXPECT_EQ(gs->overprintLaneMask, uint64_t(lm) * 0x100000001ull); }
        EXPECT_NE(gs->overprintLaneMask, 0u);
        // separationOverprint() sets the overprint bit and clears nothing, so the combine bit
        // would carry over to the next format.
        gs->sp.paintFlags &= ~uint32_t(PF_COMBINE);
    }
}

// Drives the glyph and line painters directly on plain memory, so the band's procs and colour
// selection play no part.
TEST_F(PixelTest, GlyphClippedToASpanAndThinLines) {
    // Eight bytes a row hold the 40 pixels. The 0xff fill turns every pixel on but also covers the
    // record at the front, which is why the record is reset before its fields are set.
    std::vector<uint8_t> glyph(sizeof(CachedGlyph) + 8 * 3, 0xff);
    auto* g = reinterpret_cast<CachedGlyph*>(glyph.data());
    *g = CachedGlyph{};
    g->kind = GLYPH_PLAIN;
    g->dataOffset = sizeof(CachedGlyph);
    g->width = 40;
    g->height = 3;
    const GlyphPlacement place{5, 10, g};
    for (int shift : {5, 6}) {
        SCOPED_TRACE(shift);
        rastertest::RawBand raw(0, 0, 64, 16, uint32_t(shift));
        const uint64_t c = shift == 5 ? 0x11223344u : 0x1111222233334444ull, full = ~uint64_t(0);
        (shift == 5 ? kPix32GlyphBitsClipped : kPix64GlyphBitsClipped)(ctx(), &raw.band, &place, &c, &full, 0, 100, 10, 20);
        // The glyph would cover columns 5 to 44 of rows 7 to 9. The last four arguments limit it
        // to rows 0 to 99 and columns 10 to 19, so the cut is made on the left and on the right.
        for (int32_t y = 0; y < 16; ++y)
            for (int32_t x = 0; x < 64; ++x)
                ASSERT_EQ(raw.pixel(x, y), y >= 7 && y <= 9 && x >= 10 && x < 20 ? c : 0) << x << "," << y;
        // Lines: a vertical segment covers every row it touches; a horizontal one
        // from x = 3.5 to 7 covers columns 3 to 6, in both directions.
        const struct {
            int64_t seg[4];
            // The cells expected, as half-open ranges: the first line gives rows 2 up to but not
            // including 7. The last segment has no length and still paints the one cell it lies
            // in.
            int32_t x0, x1, y0, y1;
        } lines[] = {
            {{5 * 4096 + 100, 2 * 4096 + 4000, 5 * 4096 + 100, 6 * 4096 + 1}, 5, 6, 2, 7},
            {{3 * 4096 + 2048, 4 * 4096, 7 * 4096, 4 * 4096}, 3, 7, 4, 5},
            {{7 * 4096, 4 * 4096, 3 * 4096 + 2048, 4 * 4096}, 3, 7, 4, 5},
            {{0, 0, 0, 0}, 0, 1, 0, 1},
        };
        for (const auto& l : lines) {
            rastertest::RawBand band(0, 0, 16, 16, uint32_t(shift));
            const uint64_t second = shift == 5 ? 0 : full;  // the 32-bit painters take the mask's complement
            (shift == 5 ? kPix32Line : kPix64Line)(ctx(), &band.band, l.seg, &c, &second);
            for (int32_t y = 0; y < 16; ++y)
                for (int32_t x = 0; x < 16; ++x) {
                    const bool in = x >= l.x0 && x < l.x1 && y >= l.y0 && y < l.y1;
                    ASSERT_EQ(band.pixel(x, y), in ? c : 0) << x << "," << y;
                }
        }
    }
}

// The clipped line painters paint exactly the unclipped walk's cells that
// lie in the clip's spans: however a clip or a band boundary cuts a line,
// it keeps its cells (no seam where the walk would restart at a cut).
TEST_F(PixelTest, ClippedThinLinesPaintTheUnclippedCellsInsideTheSpans) {
    // The groups and end build the clip: a group is a first row and a flat list of span starts and
    // ends, it lasts until the next group's row, and end closes the last one. An empty list is a
    // gap in the clip.
    struct Case {
        const char* name;
        int64_t seg[4];
        std::vector<rastertest::Group> groups;
        int32_t end;
    };
    // Together with an end of 30 this covers the whole 40 by 20 raster, so cases that use it must
    // give the very cells of the unclipped walk.
    const std::vector<rastertest::Group> big = {{0, {0, 40}}};
    const Case cases[] = {
        // A steep error term an exact multiple of its step: a walk restarted
        // by the clip would switch column a row early.
        {"steep, error an exact multiple of the step", {10 * 4096, 2 * 4096 + 2048, 14 * 4096, 18 * 4096 + 2048}, big, 30},
        {"steep, cut below by the clip", {10 * 4096, 2 * 4096 + 2048, 14 * 4096, 18 * 4096 + 2048}, {{7, {0, 40}}}, 30},
        {"steep from below the clip", {2 * 4096 + 77, 0, 10 * 4096 + 3001, 16 * 4096 + 5}, {{4, {0, 40}}}, 12},
        // A shallow walk that drops its last column keeps it dropped.
        {"shallow, last column dropped", {8192, 8096, 17384, 12192}, big, 30},
        {"two spans a row", {0, 4 * 4096 + 2048, 15 * 4096, 4 * 4096 + 2048}, {{0, {2, 5, 8, 12}}}, 10},
        {"two spans a row, leftward", {15 * 4096, 4 * 4096 + 2048, 0, 4 * 4096 + 2048}, {{0, {2, 5, 8, 12}}}, 10},
        {"steep leftward through groups and a gap", {20 * 4096 + 100, 1 * 4096 + 300, 12 * 4096 + 3000, 15 * 4096 + 10},
         {{0, {0, 14, 16, 40}}, {5, {}}, {8, {10, 18}}, {12, {0, 40}}}, 14},
        {"shallow leftward through groups", {30 * 4096, 2 * 4096 + 100, 2 * 4096 + 77, 9 * 4096 + 3000},
         {{0, {0, 10, 20, 40}}, {4, {5, 25}}, {6, {}}}, 8},
        {"shallow rightward over three spans", {1 * 4096, 3 * 4096 + 5, 39 * 4096, 11 * 4096},
         {{0, {0, 6, 9, 11, 20, 33}}, {6, {4, 30}}}, 16},
        {"a point inside", {3 * 4096 + 5, 3 * 4096 + 5, 3 * 4096 + 5, 3 * 4096 + 5}, big, 30},
        {"a point in a gap", {3 * 4096 + 5, 3 * 4096 + 5, 3 * 4096 + 5, 3 * 4096 + 5}, {{0, {0, 2, 5, 9}}}, 30},
        {"wholly below the clip", {1 * 4096, 0, 30 * 4096, 3 * 4096}, {{4, {0, 40}}}, 12},
        {"wholly left of the clip", {1 * 4096, 4 * 4096, 4 * 4096, 9 * 4096}, {{0, {5, 40}}}, 12},
        {"hostile ends", {-(int64_t(1) << 60), 5 * 4096 + 9, int64_t(1) << 60, 5 * 4096 + 9}, {{0, {-100000, 100000}}},
         100000},
    };
    const uint64_t full = ~uint64_t(0);
    for (int shift : {5, 6}) {
        const uint64_t c = shift == 5 ? 0x11223344u : 0x1111222233334444ull;
        const uint64_t second = shift == 5 ? 0 : full;  // the 32-bit painters take the mask's complement
        const auto line = shift == 5 ? renderPix32Line : renderPix64Line;
        const auto inShape = shift == 5 ? renderPix32LineInShape : renderPix64LineInShape;
        for (const Case& t : cases) {
            SCOPED_TRACE(std::string(t.name) + (shift == 5 ? ", 32-bit" : ", 64-bit"));
            // whole takes the unclipped line and serves as the reference; cut takes the same line
            // through the clip.
            rastertest::RawBand whole(0, 0, 40, 20, uint32_t(shift)), cut(0, 0, 40, 20, uint32_t(shift));
            Shape clip(t.groups, t.end);
            ASSERT_EQ(line(ctx(), &whole.band, t.seg, &c, &second), 0);
            ASSERT_EQ(inShape(ctx(), &cut.band, clip.get(), t.seg, &c, &second), 0);
            int painted = 0;
            for (int32_t y = 0; y < 20; ++y)
                for (int32_t x = 0; x < 40; ++x) {
                    const bool in = whole.pixel(x, y) == c && clip.contains(x, y);
                    painted += in;
                    ASSERT_EQ(cut.pixel(x, y), in ? c : 0) << x << "," << y;
                }
            // Whether a case must paint nothing is read from its name: those that start with
            // "wholly" and "a point in a gap" must stay blank, and all others must paint
            // something. Renaming a case can therefore change what is expected of it.
            const bool none = std::string(t.name).rfind("wholly", 0) == 0 || std::string(t.name) == "a point in a gap";
            EXPECT_EQ(painted == 0, none);
            // The same clip cut into bands of three rows paints the same cells.
            rastertest::RawBand banded(0, 0, 40, 20, uint32_t(shift));
            // The bands start at rows 0, 3 and so on up to 18; the last one reaches one row past
            // the raster.
            for (int32_t y0 = 0; y0 < 20; y0 += 3) {
                std::vector<rastertest::Group> rows;
                for (int32_t y = y0; y < y0 + 3; ++y) {
                    rastertest::Group g{y, {}};
                    // Recovers the clip's spans on this row by asking contains(). Gaps outside
                    // columns -1 to 39 are crossed in one jump. With spans {2, 5, 8, 12}, x stops
                    // at 2 and e at 5, then at 8 and 12, and the rest is skipped. A span that
                    // still holds column 40 is ended at 100000.
                    for (int32_t x = -100000; x < 100000;) {
                        while (x < 100000 && !clip.contains(x, y)) x = x < -1 || x >= 40 ? (x < 0 ? -1 : 100000) : x + 1;
                        if (x >= 100000) break;
                        int32_t e = x;
                        while (e < 100000 && clip.contains(e, y)) e = e >= 40 ? 100000 : e + 1;
                        g.x.push_back(x);
                        g.x.push_back(e);
                        x = e;
                    }
                    // A row without spans is added as well; left out, the group above it would
                    // stretch down over the gap.
                    rows.push_back(g);
                }
                Shape part(rows, y0 + 3);
                ASSERT_EQ(inShape(ctx(), &banded.band, part.get(), t.seg, &c, &second), 0);
            }
            // Compares all of the memory, so a cell painted outside the clip counts as a
            // difference too.
            ASSERT_EQ(banded.memory, cut.memory);
        }
    }
    // Two spans a row, by hand: columns 2 to 4 and 8 to 11 of row 4.
    rastertest::RawBand band(0, 0, 40, 20, 6);
    // Entry 4 is the rightward "two spans a row" case, so this check depends on the order of the
    // table above.
    Shape two(cases[4].groups, cases[4].end);
    ASSERT_EQ(renderPix64LineInShape(ctx(), &band.band, two.get(), cases[4].seg, &full, &full), 0);
    for (int32_t x = 0; x < 16; ++x)
        EXPECT_EQ(band.pixel(x, 4), (x >= 2 && x < 5) || (x >= 8 && x < 12) ? full : 0u) << x;
}

// 64-bit cells: clear and all-ones colours go as byte fills, any other cell
// by cell, every span of every group and nothing beside them.
TEST_F(PixelTest, SixtyFourBitSpanFillsTouchOnlyTheirSpans) {
    // Rows 1 and 2 have two spans, row 3 has none, and rows 4 and 5 have one; rows 0, 6 and 7 lie
    // outside the shape.
    Shape area({{1, {2, 5, 9, 12}}, {3, {}}, {4, {0, 3}}}, 6);
    const uint64_t paper = 0x5a5a5a5a5a5a5a5aull;
    const struct {
        uint64_t fill, mask;
    } cases[] = {{0, ~uint64_t(0)},
                 {~uint64_t(0), ~uint64_t(0)},
                 {0x1111222233334444ull, ~uint64_t(0)},
                 {0x1111222233334444ull, 0x00000000ffff0000ull},
                 {~uint64_t(0), 0xffff00000000ffffull}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fill);
        SCOPED_TRACE(c.mask);
        rastertest::RawBand band(0, 0, 16, 8, 6);
        std::memset(band.memory.data(), 0x5a, band.memory.size());
        const uint64_t fill[2] = {c.fill, c.fill}, mask[2] = {c.mask, c.mask};
        // A full mask goes to the plain fill, any other to the masked one, so both functions are
        // run by the table.
        ASSERT_EQ(c.mask == ~uint64_t(0) ? renderPix64FillSpans(ctx(), &band.band, area.get(), fill)
                                         : renderPix64FillSpansMasked(ctx(), &band.band, area.get(), fill, mask),
                  0);
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 16; ++x) {
                const bool in = area.contains(x, y);
                // Bits under the mask come from the fill and the others from the paper: fill
                // 0x1111222233334444 with mask 0x00000000ffff0000 leaves 0x5a5a5a5a33335a5a.
                ASSERT_EQ(band.pixel(x, y), in ? (c.fill & c.mask) | (paper & ~c.mask) : paper) << x << "," << y;
            }
    }
    // A shape wholly outside the clip paints nothing.
    BandBuffer* b = create(kCmyk64, 16, 8);
    ASSERT_FALSE(bandIsError(b));
    ctx()->g->componentDepth = 16;
    levels({nm(SN_Cyan), nm(SN_Magenta), nm(SN_Yellow), nm(SN_Black)}, {0, 0, 0, 0});
    // The clip ends at column 4 and the shape starts at column 8. Having nothing to paint is a
    // success, so the call below returns 0.
    Shape clip({{0, {0, 4}}}, 8), shape({{0, {8, 12}}}, 8);
    ASSERT_EQ(b->procs->fillShape(ctx(), b, clip.get(), shape.get()), 0);
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 16; ++x) ASSERT_EQ(cell(b, x, y), paper) << x << "," << y;
}

// Sends one mask row through each kind of placement by way of the band's own procs and compares
// every cell with a list worked out by hand.
TEST_F(PixelTest, SixtyFourBitMaskRowsInEveryPlacement) {
    BandBuffer* b = create(bandKey(64, BR_THREE) | 1, 16, 16);
    ASSERT_FALSE(bandIsError(b));
    ctx()->g->componentDepth = 16;
    levels({nm(SN_Red), nm(SN_Green), nm(SN_Blue)}, {0x1000, 0x2000, 0x3000});
    uint64_t colour[2], mask[2];
    // The expected cell value comes from the band's own selection, so this test is about where the
    // cells go and not about the colour's value.
    ASSERT_EQ(b->procs->selectPaint(ctx(), b, 0, nullptr, 0, colour, mask), 0);
    const uint64_t paper = 0x5a5a5a5a5a5a5a5aull;
    const uint8_t bits[1] = {0x60};  // samples 1 and 2
    const uint8_t top[1] = {0x80};
    const uint8_t none[1] = {0};
    struct Case {
        const char* name;
        ImageRowRecord row;
        std::vector<std::pair<int32_t, int32_t>> cells;  // x, y
    };
    // With {1, 0, 0, 1, 0, 3} samples 1 and 2 land on columns 1 and 2 of row 3. Mirrored from x =
    // 8, sample 1 covers 6 to 7 and sample 2 covers 5 to 6, so columns 6 and 5. In kind 2 the
    // samples run down the page, and sample 0 falls on row 0 of column 4. The first general row is
    // two pixels high and so paints rows 9 and 10.
    const Case cases[] = {
        {"kind 1", {1, {1, 0, 0, 1, 0, 3}, 8, 0, bits}, {{1, 3}, {2, 3}}},
        {"kind 1 mirrored", {1, {-1, 0, 0, 1, 8, 3}, 8, 0, bits}, {{5, 3}, {6, 3}}},
        {"kind 2", {2, {0, 1, 1, 0, 4, 0}, 8, 0, top}, {{4, 0}}},
        {"general", {0, {1, 0, 0, 2, 0, 9}, 8, 0, bits}, {{1, 9}, {2, 9}, {1, 10}, {2, 10}}},
        {"general, no set bits", {0, {0.8f, 0.6f, -0.6f, 0.8f, 5, 2}, 8, 0, none}, {}},
    };
    Shape clip({{0, {0, 16}}}, 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(b->buffer, 0x5a, size_t(b->size));
        ASSERT_EQ(b->procs->imageMaskRow(ctx(), b, clip.get(), &c.row), 0);
        for (int32_t y = 0; y < 16; ++y)
            for (int32_t x = 0; x < 16; ++x) {
                bool in = false;
                for (auto [cx, cy] : c.cells) in = in || (cx == x && cy == y);
                ASSERT_EQ(cell(b, x, y), in ? colour[0] : paper) << x << "," << y;
            }
    }
    // A row partly outside a clip span paints only inside it.
    Shape narrow({{0, {2, 16}}}, 16);
    std::memset(b->buffer, 0x5a, size_t(b->size));
    ASSERT_EQ(b->procs->imageMaskRow(ctx(), b, narrow.get(), &cases[0].row), 0);
    EXPECT_EQ(cell(b, 1, 3), paper);
    EXPECT_EQ(cell(b, 2, 3), colour[0]);
}

// The 64-bit format's mask rows of kinds 1 and 2 report the edge table they
// cannot make and paint nothing; a row through its outline, with set bits or
// none, gives the graphics state back its path and current point.
TEST_F(PixelTest, SixtyFourBitMaskRowsWithoutMemoryAndThroughTheOutline) {
    BandBuffer* b = create(bandKey(64, BR_THREE) | 1, 16, 16);
    ASSERT_FALSE(bandIsError(b));
    ctx()->g->componentDepth = 16;
    levels({nm(SN_Red), nm(SN_Green), nm(SN_Blue)}, {0x1000, 0x2000, 0x3000});
    const uint64_t paper = 0x5a5a5a5a5a5a5a5aull;
    const uint8_t bits[1] = {0x60};
    Shape clip({{0, {0, 16}}}, 16);
    const ImageRowRecord rows[2] = {{1, {1, 0, 0, 1, 0, 3}, 8, 0, bits}, {2, {0, 1, 1, 0, 4, 0}, 8, 0, bits}};
    for (const ImageRowRecord& row : rows) {
        SCOPED_TRACE(int(row.kind));
        // An edge table left by an earlier row could be reused, and then no allocation would be
        // there to fail. Freeing it first forces the painter to ask for memory.
        renderFreeScratch(ctx());
        gRasterFailAfter = 0;
        const int e = b->procs->imageMaskRow(ctx(), b, clip.get(), &row);
        // Failing is switched off before anything is checked, because a failed ASSERT leaves the
        // function at once and would otherwise keep it on for later tests. That is why the result
        // waits in e.
        gRasterFailAfter = -1;
        EXPECT_EQ(e, E_VMerror);
        for (int32_t y = 0; y < 16; ++y)
            for (int32_t x = 0; x < 16; ++x) ASSERT_EQ(cell(b, x, y), paper) << x << "," << y;
    }
    const uint8_t none[1] = {0};
    for (const uint8_t* rowBits : {bits, none}) {
        SCOPED_TRACE(int(rowBits[0]));
        // The matrix is a rotation, so the row lies along neither axis and cannot go through the
        // painters of kinds 1 and 2.
        const ImageRowRecord row{0, {0.8f, 0.6f, -0.6f, 0.8f, 5, 2}, 8, 0, rowBits};
        // The path is compared by pointer and the point by exact value: the painter may use its
        // own path meanwhile but has to put back the very same state.
        PathObj* path = gs->path;
        const uint32_t point = gs->stateFlags & SF_CURPOINT;
        const float cp[2] = {gs->cp[0], gs->cp[1]};
        ASSERT_EQ(b->procs->imageMaskRow(ctx(), b, clip.get(), &row), 0);
        EXPECT_EQ(gs->path, path);
        EXPECT_EQ(gs->stateFlags & SF_CURPOINT, point);
        EXPECT_EQ(gs->cp[0], cp[0]);
        EXPECT_EQ(gs->cp[1], cp[1]);
    }
}

// The 64-bit format's own mask-row painters paint what the shared mask-row
// bodies paint over 64-bit cells: random rows of kinds 1 and 2, each scale
// sign, under a rectangle, a clip of one span a row group that is no
// rectangle, and one of several spans, with a full and a one-component
// write mask.
TEST_F(PixelTest, SixtyFourBitMaskPaintersMatchTheSharedBodies) {
    uint32_t seed = 12345;
    // A generator with a fixed start, so a failing trial number can be run again. The comma makes
    // the result 16 bits from the middle of the seed; the lowest bits of such a generator repeat
    // after very few steps.
    auto next = [&]() { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffff; };
    Shape rect({{0, {0, 48}}}, 48);
    Shape ragged({{0, {3, 40}}, {9, {10, 20}}, {14, {0, 47}}, {30, {6, 7}}, {31, {1, 44}}}, 45);
    // Shape's constructor does not set this flag, so it is set by hand. It holds because each
    // group above has exactly one span; a second span or an empty group added there would make it
    // untrue.
    ragged.get()->h.attrs |= SH_ONESPAN;
    Shape spans({{2, {0, 5, 9, 30, 33, 46}}, {20, {4, 12}}, {25, {}}, {28, {0, 48}}}, 44);
    const uint64_t fill[2] = {0x1111222233334444ull, 0x1111222233334444ull};
    const uint64_t full[2] = {~uint64_t(0), ~uint64_t(0)};
    const uint64_t part[2] = {0x00000000ffff0000ull, 0x00000000ffff0000ull};
    int painted = 0;
    for (int trial = 0; trial < 300; ++trial) {
        uint8_t bits[4];
        for (uint8_t& b : bits) b = uint8_t(next());
        const int32_t width = 1 + int32_t(next() % 32);
        // Kind, clip and mask follow the trial number modulo 2, 3 and 5. These share no factor, so
        // each combination comes up once in 30 trials and ten times in all.
        const int kind = 1 + trial % 2;
        const float scale = (0.3f + float(next() % 300) / 100.0f) * (next() & 1 ? -1.0f : 1.0f);
        const float across = (0.5f + float(next() % 300) / 100.0f) * (next() & 1 ? -1.0f : 1.0f);
        // Offsets run from -5 to just under 45 on a raster of 48, so some rows hang over an edge.
        const float o1 = float(next() % 5000) / 100.0f - 5, o2 = float(next() % 5000) / 100.0f - 5;
        ImageRowRecord row{uint8_t(kind), {}, width, int32_t(next() % 3), bits};
        // Kind 1 puts the sample scale in m[0], along x. Kind 2 puts it in m[1], so its samples
        // run down a column and across becomes the column's width.
        if (kind == 1) {
            const float m[6] = {scale, 0, 0, across, o1, o2};
            std::memcpy(row.matrix, m, sizeof m);
        } else {
            const float m[6] = {0, scale, across, 0, o1, o2};
            std::memcpy(row.matrix, m, sizeof m);
        }
        Shape* clips[3] = {&rect, &ragged, &spans};
        Shape& clip = *clips[trial % 3];
        const uint64_t* mask = trial % 5 == 0 ? part : full;
        SCOPED_TRACE(std::to_string(trial));
        rastertest::RawBand want(0, 0, 48, 48, 6), got(0, 0, 48, 48, 6);
        // Both start from the same pattern and not from zeros, so that bits the part mask protects
        // are compared as well.
        std::fill(want.memory.begin(), want.memory.end(), 0x5a);
        std::fill(got.memory.begin(), got.memory.end(), 0x5a);
        if (kind == 1) {
            ASSERT_EQ(renderMaskRowAxis(ctx(), &want.band, clip.get(), &row, fill, mask), 0);
            ASSERT_EQ(renderPix64MaskRowAxis(ctx(), &got.band, clip.get(), &row, fill, mask), 0);
        } else {
            ASSERT_EQ(renderMaskColumn(ctx(), &want.band, clip.get(), &row, fill, mask), 0);
            ASSERT_EQ(renderPix64MaskColumn(ctx(), &got.band, clip.get(), &row, fill, mask), 0);
        }
        ASSERT_EQ(want.memory, got.memory);
        painted += want.memory != std::vector<uint8_t>(want.memory.size(), 0x5a);
    }
    // Two blank bands are equal too. More than half of the trials must have painted for the
    // comparisons to mean something.
    EXPECT_GT(painted, 150);
}

}  // namespace
