// Span fills against a brute-force pixel loop over the same shapes, and the
// contone formats' fills: fill words, level rounding, untouched colours, the
// 16-bit combine rule and the palette's selectPaint.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "colour.h"
#include "glyphruns.h"
#include "halftoned.h"
#include "rasterprivate.h"
#include "rastertest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

using rastertest::Group;
using rastertest::RawBand;
using rastertest::Shape;

// The tests change the shared graphics state in place: SetUp copies the paint flags and colour,
// and TearDown writes them back so that later tests in the job see the state they expect. A test
// that alters other state fields has to restore those itself.
class FillTest : public gfxtest::SharedJobTest {
protected:
    void SetUp() override {
        gs = gsCurrent(ctx());
        savedFlags = gs->sp.paintFlags;
        savedColour = gs->colour;
    }
    void TearDown() override {
        gs->sp.paintFlags = savedFlags;
        gs->colour = savedColour;
        // Tests aim this pointer at their own locals or at fixture members, which do not outlive
        // the test, so it must be null before the next one runs.
        gs->colourantLevelTable = nullptr;
        // The combine tests set 8 or 16 here; zero clears that choice.
        ctx()->g->componentDepth = 0;
    }
    // Builds from savedFlags, not from the current flags, so a flag added since SetUp, such as
    // PF_OPMODE, is lost on the next call. Callers therefore add extra flags after setMode. The
    // mode is shifted without masking and must fit its field.
    void setMode(bool combine, int mode) {
        gs->sp.paintFlags = (savedFlags & ~uint32_t(PF_COMBINE | PF_PAINTMODE_MASK)) |
                            (combine ? uint32_t(PF_COMBINE) : 0u) | uint32_t(mode) << PF_PAINTMODE_SHIFT;
    }
    GsState* gs = nullptr;
    uint32_t savedFlags = 0;
    ColourRecord savedColour{};
};

// Shapes across word edges, with empty groups between, beyond the band on every side.
std::vector<Shape> shapes() {
    // A group gives a y and a list of x edges taken in pairs, and it holds until the next group's
    // y. The number after the groups is the y where the last one stops.
    std::vector<Shape> v;
    v.emplace_back(std::vector<Group>{{0, {0, 64}}}, 1);
    // Spans 7 to 70 and 71 to 72 leave a gap of a single pixel, rows 4 and 7 start groups with no
    // spans, and the last span runs to x 300, far past the right edge.
    v.emplace_back(std::vector<Group>{{2, {3, 5, 7, 70, 71, 72}}, {4, {}}, {6, {-10, 1, 63, 65}}, {7, {}}, {9, {20, 300}}}, 12);
    // Begins above the band and overhangs it left and right, then narrows to a column one pixel
    // wide that continues below the bottom row.
    v.emplace_back(std::vector<Group>{{-5, {-100, 100}}, {1, {5, 6}}}, 40);
    // No groups at all: a fill must cope with it and leave the band as it was.
    v.emplace_back(std::vector<Group>{}, 0);
    // The seed is fixed and the values come from the raw generator with a remainder, not from a
    // library distribution, so the same shapes appear on each run and platform.
    std::mt19937 rng(57);
    for (int k = 0; k < 20; ++k) {
        std::vector<Group> groups;
        // The cast comes before the subtraction because the generator's result is unsigned; a
        // remainder of 0 has to give -3, not a huge number. The same holds for the starting x
        // below.
        int32_t y = int32_t(rng() % 12) - 3;
        for (int g = 0; g < 4; ++g) {
            Group gr{y, {}};
            int32_t x = int32_t(rng() % 40) - 8;
            const int spans = int(rng() % 4);
            for (int s = 0; s < spans; ++s) {
                // The width is 1 to 90, so no span is empty. The next x starts at b + 1, which
                // keeps the spans in rising order with at least one pixel between them.
                const int32_t a = x + int32_t(rng() % 30), b = a + 1 + int32_t(rng() % 90);
                gr.x.push_back(a);
                gr.x.push_back(b);
                x = b + 1;
            }
            groups.push_back(gr);
            // Steps of 1 to 4 keep the group rows strictly rising. The y left after the loop is
            // used as the end of the last group.
            y += 1 + int32_t(rng() % 4);
        }
        v.emplace_back(groups, y);
    }
    return v;
}

// Paints with the span fills, then works out each pixel within the paint limits separately from
// the background, the shape and the mask. Pixels outside the shape are compared too, so a span
// that runs over its end fails here.
TEST_F(FillTest, SolidAndMaskedSpansMatchAPixelLoop) {
    setMode(false, 0);
    // The shift is the base-2 logarithm of the pixel size: these are 1, 4, 8, 16 and 32 bits per
    // pixel.
    for (uint32_t shift : {0u, 2u, 3u, 4u, 5u}) {
        for (Shape& shape : shapes()) {
            for (uint64_t stride : {uint64_t(0), uint64_t(13)}) {
                if (stride && shift != 3) continue;  // odd strides: a caller's 8-bit band
                RawBand raw(-2, -1, 95, 10, shift, stride);
                // A varied background is needed: over plain zeros, a fill that wrongly cleared
                // neighbouring bits would go unnoticed.
                for (size_t i = 0; i < raw.memory.size(); ++i) raw.memory[i] = uint8_t(i * 37 + 11);
                RawBand ref = raw;
                // The copy has its own memory, but its band must be pointed at it; otherwise it
                // would go on using raw's bytes.
                ref.band.buffer = ref.memory.data();
                const unsigned bits = 1u << shift;
                // The low bits of one pixel, 0xff at shift 3. Sixty-four bits need a case of their
                // own because shifting a 64-bit value by 64 is undefined.
                const uint64_t cell = bits == 64 ? ~0ull : (1ull << bits) - 1;
                // Any colour, and the words that clear and set the spans' bits.
                for (const uint64_t colour : {0x9b3c5a7e1f2d4b69ull, 0ull, ~0ull}) {
                const uint64_t pix = colour & cell;
                uint64_t word = 0;
                // Repeats the pixel across the word, as the fills expect. At shift 3 the first
                // colour keeps 0x69 and the word becomes 0x6969696969696969.
                for (unsigned k = 0; k < 64; k += bits) word |= pix << k;
                // The mask works on bits, not whole pixels: at 8 bits per pixel the low four
                // pixels of a word may change only their high nibble and the upper four only their
                // low nibble. The two halves differ, so a mask applied at the wrong place in the
                // word shows up.
                const uint64_t mask = 0x0f0f0f0ff0f0f0f0ull;
                int32_t cx0, cx1, cy0, cy1;
                bandPaintLimits(&raw.band, &cx0, &cx1, &cy0, &cy1);
                for (int masked = 0; masked < 2; ++masked) {
                    // Both passes start from the untouched background, so the masked result does
                    // not build on the plain one.
                    RawBand got = raw;
                    got.band.buffer = got.memory.data();
                    if (masked)
                        renderFillSpansMasked(ctx(), &got.band, shape.get(), &word, &mask);
                    else
                        renderFillSpans(ctx(), &got.band, shape.get(), &word);
                    uint64_t cellMask = 0;
                    for (unsigned k = 0; k < 64; k += bits) cellMask |= ((mask >> k) & cell) << 0;
                    for (int32_t y = cy0; y < cy1; ++y)
                        for (int32_t x = cx0; x < cx1; ++x) {
                            uint64_t want = ref.pixel(x, y);
                            if (shape.contains(x, y)) {
                                // The pixel's bit position in its word, counted from the band's
                                // left edge at -2. At 8 bits per pixel x = 5 gives 7 * 8 = 56,
                                // where the mask holds 0x0f; x = -2 gives 0, where it holds 0xf0.
                                const uint64_t col = uint64_t(x + 2) * bits % 64;
                                const uint64_t m = masked ? (mask >> col) & cell : cell;
                                want = (want & ~m) | (pix & m);
                            }
                            ASSERT_EQ(got.pixel(x, y), want) << "shift " << shift << " x " << x << " y " << y
                                                             << " masked " << masked << " stride " << stride
                                                             << " colour " << colour;
                        }
                    // Nothing past the rows and columns the memory holds.
                    if (stride) {
                        for (int32_t y = cy0; y < cy1; ++y)
                            for (uint64_t o = uint64_t(cx1 - cx0); o < stride; ++o)
                                ASSERT_EQ(bandRow(&got.band, y)[o], bandRow(&ref.band, y)[o]);
                    }
                }
                }
            }
        }
    }
}

TEST_F(FillTest, CombinedSpansMatchAPixelLoop) {
    // Multiply mode: the lane kernels over first, middle and last words give
    // what a per-pixel multiply gives.
    for (int deep = 0; deep < 2; ++deep) {
        // Selects the lane width for the combine kernels; it has to agree with the pixel size
        // given by shift below.
        ctx()->g->componentDepth = deep ? 16 : 8;
        setMode(true, 1);
        const uint32_t shift = deep ? 4 : 3;
        const uint64_t full = deep ? 0xffff : 0xff;
        const uint64_t s = deep ? 0x8000 : 0x80;
        // The product copies s into each lane without carries, since s fits in one lane: 0x80
        // becomes 0x8080808080808080.
        const uint64_t word = deep ? s * 0x0001000100010001ull : s * 0x0101010101010101ull;
        for (Shape& shape : shapes()) {
            // A width of 230 does not fill whole words: at 8 bits it is 28 words and 6 bytes, so
            // spans that reach the right edge end in a partial word.
            RawBand raw(0, 0, 230, 9, shift);
            for (size_t i = 0; i < raw.memory.size(); ++i) raw.memory[i] = uint8_t(i * 53 + 7);
            RawBand got = raw;
            got.band.buffer = got.memory.data();
            renderFillSpans(ctx(), &got.band, shape.get(), &word);
            for (int32_t y = 0; y < 9; ++y)
                for (int32_t x = 0; x < 230; ++x) {
                    uint64_t want = raw.pixel(x, y);
                    // The multiply drops the low half of the product, with no rounding: at 8 bits
                    // a background of 200 gives 200 * 128 >> 8 = 100, and 255 gives 127.
                    if (shape.contains(x, y)) want = (want * s) >> (deep ? 16 : 8);
                    ASSERT_EQ(got.pixel(x, y), want & full) << deep << " " << x << " " << y;
                }
        }
    }
}

TEST_F(FillTest, CombinedMaskedSpansCombineOnlyTheMasksPixels) {
    // Multiply mode under a write mask of whole pixels: first, middle and
    // last words through the masked kernels, the pixels outside the mask kept.
    const uint64_t savedLanes = gs->overprintLaneMask;
    gs->overprintLaneMask = 0;
    for (int deep = 0; deep < 2; ++deep) {
        ctx()->g->componentDepth = deep ? 16 : 8;
        setMode(true, 1);
        const uint32_t shift = deep ? 4 : 3;
        const unsigned bits = 1u << shift;
        const uint64_t full = deep ? 0xffff : 0xff;
        const uint64_t s = deep ? 0x8000 : 0x80;
        const uint64_t word = deep ? s * 0x0001000100010001ull : s * 0x0101010101010101ull;
        // Whole pixels are open or closed. At 16 bits pixels 0 and 3 of each four can change; at 8
        // bits pixels 0, 3, 4 and 6 of each eight.
        const uint64_t mask = deep ? 0xffff00000000ffffull : 0x00ff00ffff0000ffull;
        for (Shape& shape : shapes()) {
            RawBand raw(0, 0, 230, 9, shift);
            for (size_t i = 0; i < raw.memory.size(); ++i) raw.memory[i] = uint8_t(i * 53 + 7);
            RawBand got = raw;
            got.band.buffer = got.memory.data();
            renderFillSpansMasked(ctx(), &got.band, shape.get(), &word, &mask);
            for (int32_t y = 0; y < 9; ++y)
                for (int32_t x = 0; x < 230; ++x) {
                    uint64_t want = raw.pixel(x, y);
                    // One bit is enough, because a pixel's mask bits are all equal here. At 8 bits
                    // x = 3 tests bit 24, which is set, and x = 5 tests bit 40, which is clear.
                    const bool writable = (mask >> (uint64_t(x) * bits % 64)) & 1;
                    if (shape.contains(x, y) && writable) want = (want * s) >> bits;
                    ASSERT_EQ(got.pixel(x, y), want & full) << deep << " " << x << " " << y;
                }
        }
    }
    gs->overprintLaneMask = savedLanes;
}

// Contone bands made by bandCreate, painted through their procedures.
class ContoneTest : public FillTest {
protected:
    // The flags carry the format key, and the request gives no buffer of its own, so BR_ALLOCATE
    // is added here. The caller owns the band and ends with bandFree.
    BandBuffer* make(uint32_t flags, int32_t w = 20, int32_t h = 4) {
        const VmValue r = shapeRect(ctx(), 0, 0, w, h);
        BandRequest req{flags | BR_ALLOCATE, 0, nullptr, 0, 0};
        BandBuffer* b = bandCreate(ctx(), &req, shapeOf(r));
        shapeReleaseRef(ctx(), shapeOf(r));
        // The marker byte lets a test tell painted pixels from untouched ones; a 16-bit pixel left
        // alone reads 0xaaaa.
        std::memset(b->buffer, 0xaa, size_t(b->size));
        return b;
    }
    // A DeviceGray colour whose Gray level the level table gives.
    void grayLevel(uint16_t level) {
        // The level table keeps pointers to these arrays, and the graphics state keeps a pointer
        // to the table, so they are fixture members and not locals of this method.
        names[0] = nameSystem(ctx(), SN_All);
        levels[0] = level;
        table = ColourantLevelTable{1, names, levels};
        gs->colourantLevelTable = &table;
        // Overwrites the family and clears the colorant name, which also undoes an earlier None
        // separation. Tests that need another family must set it after this call.
        gs->colour.family = FAM_GRAY;
        gs->colour.colorantName = VM_NULL;
    }
    int fill(BandBuffer* b, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        const VmValue s = shapeRect(ctx(), x0, y0, x1, y1);
        // The clip is far larger than the bands made here, so only the shape and the band's own
        // edges limit the fill.
        const VmValue clip = shapeRect(ctx(), 0, 0, 1000, 1000);
        const int e = b->procs->fillShape(ctx(), b, shapeOf(clip), shapeOf(s));
        shapeReleaseRef(ctx(), shapeOf(s));
        shapeReleaseRef(ctx(), shapeOf(clip));
        return e;
    }
    VmValue names[1];
    uint16_t levels[1];
    ColourantLevelTable table{};
};

// The procedure tables of the three formats, slot by slot, and the
// palette's private record as its open makes it.
TEST_F(ContoneTest, ProcedureTables) {
    // The values in want follow the order of BandProcs' fields. A null means that the format
    // leaves that slot empty, except where the palette branch below checks the slot in its own
    // way.
    const struct {
        const char* name;
        uint32_t key;
        BandProcs want;
    } formats[] = {
        {"8-bit separation", bandKey(8, BR_ONE) | 2,
         {renderSep8FillShape, renderSep8DrawLines, renderSep8FillGlyphs, nullptr, renderSep8ImageRow, nullptr,
          nullptr, renderSep8ImageMaskRow, nullptr, renderSep8SelectPaint, nullptr, nullptr, nullptr}},
        {"16-bit separation", bandKey(16, BR_ONE) | 2,
         {renderSep16FillShape, renderSep16DrawLines, renderSep16FillGlyphs, nullptr, renderSep16ImageRow8,
          renderSep16ImageRow16, nullptr, renderSep16ImageMaskRow, nullptr, renderSep16SelectPaint, nullptr, nullptr,
          nullptr}},
        {"16-bit palette RGB", bandKey(16, BR_THREE) | 8,
         {renderPal16FillShape, renderPal16DrawLines, renderPal16FillGlyphs, nullptr, nullptr, nullptr, nullptr,
          renderPal16ImageMaskRow, nullptr, nullptr, renderPal16ReleaseCaches, nullptr, nullptr}},
        {"16-bit palette CMYK", bandKey(16, BR_FOUR) | 16,
         {renderPal16FillShape, renderPal16DrawLines, renderPal16FillGlyphs, nullptr, nullptr, nullptr, nullptr,
          renderPal16ImageMaskRow, nullptr, nullptr, renderPal16ReleaseCaches, nullptr, nullptr}},
    };
    for (const auto& f : formats) {
        BandBuffer* b = make(f.key);
        ASSERT_FALSE(bandIsError(b)) << f.name;
        const BandProcs& p = *b->procs;
        EXPECT_EQ(p.fillShape, f.want.fillShape) << f.name;
        EXPECT_EQ(p.drawLines, f.want.drawLines) << f.name;
        EXPECT_EQ(p.fillGlyphs, f.want.fillGlyphs) << f.name;
        EXPECT_EQ(p.imageBegin, nullptr) << f.name;
        EXPECT_EQ(p.imageRow16, f.want.imageRow16) << f.name;
        EXPECT_EQ(p.imageEnd, nullptr) << f.name;
        EXPECT_EQ(p.imageMaskRow, f.want.imageMaskRow) << f.name;
        EXPECT_EQ(p.prePaint, nullptr) << f.name;
        EXPECT_EQ(p.releaseCaches, f.want.releaseCaches) << f.name;
        EXPECT_EQ(p.setMarkColour, nullptr) << f.name;
        // Both the palette and the 16-bit separation have 16 bits per pixel; the private record
        // tells them apart. In this branch want's nulls for imageRow8 and selectPaint are not
        // compared.
        if (b->bitsPerPixel == 16 && b->priv) {
            // The palette: its own image row, an empty selectPaint, a destroy freeing the record.
            EXPECT_NE(p.imageRow8, nullptr);
            EXPECT_NE(p.selectPaint, nullptr);
            EXPECT_EQ(p.destroy, renderHt1Destroy);
            const auto* priv = static_cast<const Pal16Private*>(b->priv);
            // A width of -1 with a null row is the state before any image row has been placed;
            // releaseCaches returns to it.
            EXPECT_EQ(priv->cachedWidth, -1);
            EXPECT_EQ(priv->indexRow, nullptr);
        } else {
            EXPECT_EQ(p.imageRow8, f.want.imageRow8) << f.name;
            EXPECT_EQ(p.selectPaint, f.want.selectPaint) << f.name;
            EXPECT_EQ(p.destroy, nullptr) << f.name;
        }
        bandFree(ctx(), b);
    }
    EXPECT_EQ(fullMask, ~uint64_t(0));
    // Bit k of the index opens 16-bit lane k: entry 5 has bits 0 and 2, giving 0x0000ffff0000ffff.
    for (int n = 0; n < 16; ++n) {
        uint64_t want = 0;
        for (int k = 0; k < 4; ++k)
            if (n & (1 << k)) want |= uint64_t(0xffff) << (16 * k);
        EXPECT_EQ(laneMasks[n], want) << n;
    }
}

// What each painting slot is handed: a square shape, one segment, one glyph,
// one image-mask row and one image row, all inside a 20 x 4 band.
struct SlotMarks {
    // A glyph header followed directly by its bitmap, two rows of four bytes.
    uint8_t glyphBytes[sizeof(CachedGlyph) + 8]{};
    GlyphPlacement glyph{};
    // Coordinates carry 12 fraction bits: the segment goes from (1, 1) to (15, 2), inside the line
    // bounds that callSlot passes.
    int64_t segment[4] = {1 << 12, 1 << 12, 15 << 12, 2 << 12};
    uint8_t maskBits[1] = {0xff};
    // Eight mask samples at scale 2 from x = 1 reach x = 17, within the 20-pixel band.
    ImageRowRecord maskRow{1, {2, 0, 0, 2, 1, 0}, 8, 0, maskBits};
    uint8_t samples[4] = {10, 80, 160, 240};
    uint16_t samples16[4] = {1000, 20000, 40000, 60000};
    float matrix[6] = {4, 0, 0, 3, 2, 0};
    int32_t row = 0;
    // The glyph placement points into this object's own glyphBytes, and maskRow points at its
    // maskBits. A copy keeps the pointers of the object it was made from, so that object must
    // outlive the copy.
    SlotMarks() {
        auto* g = reinterpret_cast<CachedGlyph*>(glyphBytes);
        g->dataOffset = int32_t(sizeof(CachedGlyph));
        g->width = 5;
        g->height = 2;
        glyphBytes[sizeof(CachedGlyph)] = 0x1b;
        glyphBytes[sizeof(CachedGlyph) + 4] = 0x0e;
        // Placed at y = 3 with a height of 2, the glyph covers rows 1 and 2, which matches the
        // glyph bounds in callSlot.
        glyph = GlyphPlacement{3, 3, g};
    }
};

enum class Slot { FillShape, DrawLines, FillGlyphs, ImageRow8, ImageRow16, ImageMaskRow, SelectPaint };

// Calls one slot through the band's table, so a replaced table is honoured. The slot must not be
// null: imageRow16, for one, is empty in the 8-bit separation and the palette, and the caller has
// to skip it there. The four shapes are released whatever the slot answers.
int callSlot(VmContext* ctx, BandBuffer* b, Slot slot, SlotMarks& m) {
    const VmValue clip = shapeRect(ctx, 0, 0, 20, 4);
    const VmValue area = shapeRect(ctx, 2, 0, 9, 3);
    const VmValue glyphBounds = shapeRect(ctx, 3, 1, 8, 3);
    const VmValue lineBounds = shapeRect(ctx, 1, 1, 16, 3);
    int e = 0;
    uint64_t word = 0, mask = 0;
    switch (slot) {
    case Slot::FillShape: e = b->procs->fillShape(ctx, b, shapeOf(clip), shapeOf(area)); break;
    case Slot::DrawLines: e = b->procs->drawLines(ctx, b, shapeOf(clip), m.segment, 1, shapeOf(lineBounds)); break;
    case Slot::FillGlyphs: e = b->procs->fillGlyphs(ctx, b, shapeOf(clip), &m.glyph, 1, shapeOf(glyphBounds)); break;
    case Slot::ImageRow8:
        e = b->procs->imageRow8(ctx, b, shapeOf(clip), &m.row, m.matrix, 1, m.samples, 4, 1, nullptr);
        break;
    case Slot::ImageRow16:
        e = b->procs->imageRow16(ctx, b, shapeOf(clip), &m.row, m.matrix, 1, m.samples16, 4, 1, nullptr);
        break;
    case Slot::ImageMaskRow:
        e = b->procs->imageMaskRow(ctx, b, shapeOf(clip), &m.maskRow);
        renderFreeScratch(ctx);  // as the image's end does
        break;
    case Slot::SelectPaint: e = b->procs->selectPaint(ctx, b, 0, nullptr, 0, &word, &mask); break;
    }
    for (VmValue v : {clip, area, glyphBounds, lineBounds}) shapeReleaseRef(ctx, shapeOf(v));
    return e;
}

// A colour that leaves the band's colourant untouched paints nothing from
// any slot that paints in the current colour, and each answers 0.
TEST_F(ContoneTest, UntouchedColourPaintsNothingFromEverySlot) {
    setMode(false, 0);
    SlotMarks marks;
    for (uint32_t key : {bandKey(8, BR_ONE) | 2, bandKey(16, BR_ONE) | 2, bandKey(16, BR_THREE) | 8})
        for (Slot slot : {Slot::FillShape, Slot::DrawLines, Slot::FillGlyphs, Slot::ImageMaskRow}) {
            BandBuffer* b = make(key);
            ASSERT_FALSE(bandIsError(b));
            gs->colour.family = FAM_SEPARATION | 1;
            // The name None matches no colourant of the band, which makes the colour one that
            // leaves it untouched.
            gs->colour.colorantName = nameSystem(ctx(), SN_None);
            EXPECT_EQ(callSlot(ctx(), b, slot, marks), 0) << std::hex << key << " slot " << int(slot);
            for (uint64_t i = 0; i < b->size; ++i) ASSERT_EQ(b->buffer[i], 0xaa) << std::hex << key << " slot " << int(slot);
            // The same slot in a colour that paints does paint (the marks reach the band).
            grayLevel(0x2000);
            // The palette's painting half is left to PaletteStoresIndicesUnderTheCombineFlag,
            // which sets up an RGB colour for it.
            if (key != (bandKey(16, BR_THREE) | 8)) {
                EXPECT_EQ(callSlot(ctx(), b, slot, marks), 0);
                bool painted = false;
                for (uint64_t i = 0; i < b->size; ++i) painted = painted || b->buffer[i] != 0xaa;
                EXPECT_TRUE(painted) << std::hex << key << " slot " << int(slot);
            }
            bandFree(ctx(), b);
        }
}

// The 16-bit separation's combine rule runs in the slots that paint in the
// current colour or place image rows, but not in imageMaskRow or selectPaint.
TEST_F(ContoneTest, SixteenBitCombineRuleBySlot) {
    SlotMarks marks;
    const struct {
        Slot slot;
        bool stays;
    } cases[] = {
        {Slot::FillShape, false}, {Slot::DrawLines, false},   {Slot::FillGlyphs, false},  {Slot::ImageRow8, false},
        {Slot::ImageRow16, false}, {Slot::ImageMaskRow, true}, {Slot::SelectPaint, true},
    };
    // A slot that applies the rule clears PF_COMBINE in the graphics state and leaves it cleared,
    // so the flags and colour are set up afresh for each case.
    for (const auto& c : cases) {
        BandBuffer* b = make(bandKey(16, BR_ONE) | 2);
        ASSERT_FALSE(bandIsError(b));
        grayLevel(0x4000);
        gs->colour.family = FAM_CMYK;
        gs->colour.deviceValues[DV_GRAY] = 0x1000;
        setMode(true, 1);
        // Must follow setMode, which rebuilds the flags from the saved ones.
        gs->sp.paintFlags |= PF_OPMODE;
        EXPECT_EQ(callSlot(ctx(), b, c.slot, marks), 0) << int(c.slot);
        EXPECT_EQ((gs->sp.paintFlags & PF_COMBINE) != 0, c.stays) << "slot " << int(c.slot);
        bandFree(ctx(), b);
    }
}

// A prePaint entry is honoured by every painting slot: its non-zero answer
// is returned and nothing is painted.
TEST_F(ContoneTest, PrePaintAnswerIsReturned) {
    setMode(false, 0);
    SlotMarks marks;
    // Static because the hook is a plain function pointer: its lambda cannot capture, but it can
    // reach a static variable.
    static int calls;
    for (uint32_t key : {bandKey(8, BR_ONE) | 2, bandKey(16, BR_ONE) | 2, bandKey(16, BR_THREE) | 8})
        for (Slot slot : {Slot::FillShape, Slot::DrawLines, Slot::FillGlyphs, Slot::ImageRow8, Slot::ImageRow16,
                          Slot::ImageMaskRow}) {
            BandBuffer* b = make(key);
            ASSERT_FALSE(bandIsError(b));
            if (slot == Slot::ImageRow16 && !b->procs->imageRow16) {
                bandFree(ctx(), b);
                continue;
            }
            // A colour that would paint, so that an unchanged band can only be put down to the
            // hook's answer.
            grayLevel(0x2000);
            // The hook goes into a copy of the table, leaving the format's own table as it is for
            // other bands. The copy lasts for one iteration, so the band gets its own table back
            // before bandFree.
            BandProcs hooked = *b->procs;
            hooked.prePaint = [](VmContext*, BandBuffer*, int, const void*) {
                ++calls;
                return int(E_limitcheck);
            };
            const BandProcs* own = b->procs;
            b->procs = &hooked;
            calls = 0;
            EXPECT_EQ(callSlot(ctx(), b, slot, marks), E_limitcheck) << std::hex << key << " slot " << int(slot);
            EXPECT_EQ(calls, 1);
            for (uint64_t i = 0; i < b->size; ++i) ASSERT_EQ(b->buffer[i], 0xaa);
            b->procs = own;
            bandFree(ctx(), b);
        }
}

// The palette never combines: under the combine flag its fills, lines,
// glyphs (plain and run-coded) and image-mask rows store the index as it
// is, and the flag is set again after each.
TEST_F(ContoneTest, PaletteStoresIndicesUnderTheCombineFlag) {
    SlotMarks marks;
    const int32_t box[4] = {0, 0, 5, 2};
    // The same 5 by 2 glyph in run-coded form, so that both glyph paths are tried. It is allocated
    // from the context and freed at the end of the test.
    CachedGlyph* coded = glyphRunsFromBitmap(ctx(), box, marks.glyph.glyph, 0);
    ASSERT_NE(coded, nullptr);
    for (Slot slot : {Slot::FillShape, Slot::DrawLines, Slot::FillGlyphs, Slot::ImageMaskRow})
        for (int runs = 0; runs < (slot == Slot::FillGlyphs ? 2 : 1); ++runs) {
            BandBuffer* b = make(bandKey(16, BR_THREE) | 8);
            ASSERT_FALSE(bandIsError(b));
            // A first colour takes index 0: the current one is index 1.
            ASSERT_EQ(renderPaletteIndex(ctx(), b, 1, 2, 3, 0), 0);
            const VmValue tn[3] = {nameSystem(ctx(), SN_Red), nameSystem(ctx(), SN_Green), nameSystem(ctx(), SN_Blue)};
            const uint16_t tl[3] = {0xff00, 0x8000, 0x0000};
            ColourantLevelTable rgb{3, tn, tl};
            gs->colourantLevelTable = &rgb;
            gs->colour.family = FAM_RGB;
            gs->colour.colorantName = VM_NULL;
            ASSERT_EQ(renderColourIndex16(ctx(), b), 1);
            // Index 1 tells the two outcomes apart: stored as it is it reads 1, while a multiply
            // gives 0xaaaa * 1 >> 16 = 0. Index 0 would read 0 either way.
            setMode(true, 1);  // multiply: 0xaaaa by index 1 would give 0
            SlotMarks m = marks;
            if (runs) m.glyph.glyph = coded;
            EXPECT_EQ(callSlot(ctx(), b, slot, m), 0);
            EXPECT_TRUE(gs->sp.paintFlags & PF_COMBINE);
            int ones = 0;
            for (uint64_t i = 0; i + 1 < b->size; i += 2) {
                const int v = b->buffer[i] | b->buffer[i + 1] << 8;
                ASSERT_TRUE(v == 0xaaaa || v == 1) << "slot " << int(slot) << " runs " << runs << ": " << v;
                ones += v == 1;
            }
            // The check on each pixel would also pass if nothing had been painted, so at least one
            // stored index is required.
            EXPECT_GT(ones, 0) << "slot " << int(slot) << " runs " << runs;
            setMode(false, 0);
            bandFree(ctx(), b);
        }
    renderFreeScratch(ctx());
    memFree(ctx(), coded);
}

// Image-row kinds: 0 the general placement, 3 the precise one, 1 along
// device rows, any other value along device columns.
TEST_F(ContoneTest, ImageRowKindsChooseThePlacement) {
    setMode(false, 0);
    const uint8_t samples[4] = {10, 80, 160, 240};
    const uint16_t samples16[4] = {1000, 20000, 40000, 60000};
    // Device x is 2 * source y + 5 and device y is 3 * source x + 1, so the four samples stack
    // down the band from y = 1 to 13. That is why the bands here are 16 rows high.
    const float columns[6] = {0, 3, 2, 0, 5, 1};  // source x along device y
    int32_t row = 0;
    for (uint32_t bits : {8u, 16u})
        for (int wide = 0; wide < (bits == 16 ? 2 : 1); ++wide) {
            // Paints into a new band and returns a copy of its bytes, so the results of different
            // kinds can be compared whole.
            auto paint = [&](int kind) {
                BandBuffer* b = make(bandKey(bits, BR_ONE) | 2, 20, 16);
                const VmValue clip = shapeRect(ctx(), 0, 0, 20, 16);
                if (wide)
                    b->procs->imageRow16(ctx(), b, shapeOf(clip), &row, columns, kind, samples16, 4, 1, nullptr);
                else
                    b->procs->imageRow8(ctx(), b, shapeOf(clip), &row, columns, kind, samples, 4, 1, nullptr);
                shapeReleaseRef(ctx(), shapeOf(clip));
                std::vector<uint8_t> out(b->buffer, b->buffer + b->size);
                bandFree(ctx(), b);
                return out;
            };
            const std::vector<uint8_t> general = paint(0), precise = paint(3), alongColumns = paint(2);
            EXPECT_EQ(paint(7), alongColumns) << bits << " " << wide;
            EXPECT_EQ(paint(-1), alongColumns) << bits << " " << wide;
            EXPECT_EQ(general, alongColumns) << bits << " " << wide;
            EXPECT_EQ(precise, alongColumns) << bits << " " << wide;
            // Taken along device rows the same row lands elsewhere.
            EXPECT_NE(paint(1), alongColumns) << bits << " " << wide;
        }
}

// The palette's releaseCaches drops the index row an image row made, once.
TEST_F(ContoneTest, PaletteReleaseCachesDropsTheIndexRow) {
    setMode(false, 0);
    BandBuffer* b = make(bandKey(16, BR_THREE) | 8);
    ASSERT_FALSE(bandIsError(b));
    const uint8_t px[12] = {200, 10, 30, 0, 5, 250, 90, 0, 1, 2, 3, 0};
    const float m[6] = {3, 0, 0, 2, 1, 0};
    int32_t row = 0;
    const VmValue clip = shapeRect(ctx(), 0, 0, 20, 4);
    ASSERT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(clip), &row, m, 1, px, 3, 4, nullptr), 0);
    shapeReleaseRef(ctx(), shapeOf(clip));
    auto* priv = static_cast<Pal16Private*>(b->priv);
    // The width kept is the number of source pixels, three here at four bytes apart, not the width
    // on the device.
    EXPECT_EQ(priv->cachedWidth, 3);
    EXPECT_NE(priv->indexRow, nullptr);
    EXPECT_EQ(b->procs->releaseCaches(ctx(), b), 0);
    EXPECT_EQ(priv->cachedWidth, -1);
    EXPECT_EQ(priv->indexRow, nullptr);
    // A second call finds nothing to drop and still answers 0.
    EXPECT_EQ(b->procs->releaseCaches(ctx(), b), 0);
    bandFree(ctx(), b);
}

// At 8 bits the level's high byte is taken without rounding: 0x00ff gives 0 and 0xfff0 gives 255.
// At 16 bits 65534 comes out as full 65535, while 1 and 32767 stay as they are. Inversion applies
// to the finished value, so 0x80 becomes 0x7f.
TEST_F(ContoneTest, FillWordsAndLevelRounding) {
    setMode(false, 0);
    const struct {
        uint32_t bits;
        uint16_t level;
        bool invert;
        uint32_t want;
    } cases[] = {
        {8, 0x8000, false, 0x80}, {8, 0x8000, true, 0x7f}, {8, 0xfff0, false, 255}, {8, 0x00ff, false, 0},
        {16, 65534, false, 65535}, {16, 1, false, 1}, {16, 32767, false, 32767}, {16, 0, true, 65535},
    };
    for (const auto& c : cases) {
        BandBuffer* b = make(bandKey(c.bits, BR_ONE) | 2);
        ASSERT_FALSE(bandIsError(b));
        if (c.invert) b->invertMask = ~uint64_t(0);
        grayLevel(c.level);
        ASSERT_EQ(fill(b, 3, 1, 17, 3), 0);
        const uint8_t* row = bandRow(b, 1);
        // Pixel 5 lies inside the filled 3 to 17; at 16 bits it is bytes 10 and 11, low byte
        // first.
        const uint32_t got = c.bits == 8 ? row[5] : uint32_t(row[10] | row[11] << 8);
        EXPECT_EQ(got, c.want) << c.bits << " " << c.level;
        EXPECT_EQ(row[0], 0xaa);  // outside the shape
        uint64_t word = 1, mask = 2;
        EXPECT_EQ(b->procs->selectPaint(ctx(), b, 0, nullptr, 0, &word, &mask), 0);
        EXPECT_EQ(mask, ~uint64_t(0));
        // The word repeats the pixel, so at 8 bits its low 16 bits hold two of them: 0x80 * 0x101
        // = 0x8080.
        EXPECT_EQ(word & 0xffff, c.bits == 8 ? c.want * 0x101 : c.want);
        bandFree(ctx(), b);
    }
}

TEST_F(ContoneTest, UntouchedColourPaintsNothing) {
    setMode(false, 0);
    for (uint32_t bits : {8u, 16u}) {
        BandBuffer* b = make(bandKey(bits, BR_ONE) | 2);
        ASSERT_FALSE(bandIsError(b));
        gs->colour.family = FAM_SEPARATION | 1;
        gs->colour.colorantName = nameSystem(ctx(), SN_None);
        EXPECT_EQ(fill(b, 0, 0, 20, 4), 0);
        for (uint64_t i = 0; i < b->size; ++i) ASSERT_EQ(b->buffer[i], 0xaa);
        uint64_t word = 1, mask = 2;
        // An untouched colour is reported by -1, and the word keeps the 1 it came in with.
        EXPECT_EQ(b->procs->selectPaint(ctx(), b, 0, nullptr, 0, &word, &mask), -1);
        EXPECT_EQ(word, 1u);
        bandFree(ctx(), b);
    }
}

TEST_F(ContoneTest, SixteenBitCombineRule) {
    // The flag is cleared only when three things hold together: the family is exactly FAM_CMYK,
    // the gray device value is not zero and PF_OPMODE is set. The later rows each break one of
    // them; FAM_STDTINT added to the family is enough to keep the flag.
    const struct {
        uint32_t family;
        uint16_t gray;
        bool opMode;
        bool stays;
    } cases[] = {
        {FAM_CMYK, 0x1000, true, false}, {FAM_CMYK, 0, true, true}, {FAM_GRAY, 0x1000, true, true},
        {FAM_CMYK, 0x1000, false, true}, {FAM_CMYK | FAM_STDTINT, 0x1000, true, true},
    };
    for (const auto& c : cases) {
        BandBuffer* b = make(bandKey(16, BR_ONE) | 2);
        ASSERT_FALSE(bandIsError(b));
        grayLevel(0x4000);
        gs->colour.family = c.family;
        gs->colour.deviceValues[DV_GRAY] = c.gray;
        setMode(true, 1);
        if (c.opMode) gs->sp.paintFlags |= PF_OPMODE;
        ASSERT_EQ(fill(b, 0, 0, 4, 1), 0);
        EXPECT_EQ((gs->sp.paintFlags & PF_COMBINE) != 0, c.stays) << std::hex << c.family << " " << c.gray;
        bandFree(ctx(), b);
    }
}

TEST_F(ContoneTest, PaletteFillAndSelectPaint) {
    setMode(false, 0);
    BandBuffer* b = make(bandKey(16, BR_THREE) | 8);
    ASSERT_FALSE(bandIsError(b));
    const VmValue tn[3] = {nameSystem(ctx(), SN_Red), nameSystem(ctx(), SN_Green), nameSystem(ctx(), SN_Blue)};
    const uint16_t tl[3] = {0xff00, 0x8000, 0x0000};
    ColourantLevelTable rgb{3, tn, tl};
    gs->colourantLevelTable = &rgb;
    gs->colour.family = FAM_RGB;
    gs->colour.colorantName = VM_NULL;
    ASSERT_EQ(fill(b, 2, 0, 6, 2), 0);
    const uint8_t* row = bandRow(b, 0);
    EXPECT_EQ(row[4] | row[5] << 8, 0);  // the first colour is index 0
    auto* t = reinterpret_cast<ColourIndexTable*>(b->shared);
    // Entries keep the high byte of each level, in the order red, green, blue: 0xff00 is stored as
    // 0xff.
    EXPECT_EQ(t->entries[0].colour[0], 0xff);
    EXPECT_EQ(t->entries[0].colour[1], 0x80);
    EXPECT_EQ(t->entries[0].colour[2], 0x00);
    EXPECT_EQ(row[0], 0xaa);
    // The palette's selectPaint answers 0 but writes neither output, so the odd starting values
    // must survive.
    uint64_t word = 7, mask = 9;
    EXPECT_EQ(b->procs->selectPaint(ctx(), b, 0, nullptr, 0, &word, &mask), 0);
    EXPECT_EQ(word, 7u);
    EXPECT_EQ(mask, 9u);
    EXPECT_EQ(b->procs->releaseCaches(ctx(), b), 0);  // no image row yet: nothing to drop
    bandFree(ctx(), b);
}

}  // namespace
