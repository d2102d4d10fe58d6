// The packed 4-bit halftoned format: one colourant at four bits per pixel. A
// level on one of the sixteen values is painted solid; any other is painted as
// its two neighbouring values, the screen choosing between them at each pixel
// (the same screens, level patterns and phases as the 1-bit format).
#include <algorithm>
#include <cstring>
#include <vector>

#include "halftoned.h"
#include "kplplatform.h"
#include "rasterprivate.h"

namespace {

// Sixteen nibbles of ones. The row writers shift it to cut the first and last word of a span, and
// its address is handed to shared painters as a mask that lets the whole word through.
const uint64_t kFullMask = ~uint64_t(0);

// Reads the eight bytes at p, or just those left before end, leaving the missing high bytes zero.
// A row whose stride is no multiple of eight ends inside a word, so a plain eight-byte read there
// would run into the next row. p must not lie beyond end, since the difference becomes an unsigned
// size.
inline uint64_t loadCut(const uint8_t* p, const uint8_t* end) {
    uint64_t v = 0;
    std::memcpy(&v, p, end - p < 8 ? size_t(end - p) : 8);
    return v;
}
// Writes back exactly the bytes loadCut reads, so a read, merge and write at the end of a row
// leaves the following row alone.
inline void storeCut(uint8_t* p, const uint8_t* end, uint64_t v) { std::memcpy(p, &v, end - p < 8 ? size_t(end - p) : 8); }

// Calls the band's hook ahead of a painter, where one is set. Any nonzero result makes the calling
// painter return it before it has drawn anything; a band with no hook counts as 0. The slot
// numbers used here are the painters' positions in kHt4Procs: 0, 1, 2, 4 and 7.
int prePaint(VmContext* ctx, BandBuffer* b, int slot, const void* args) {
    return b->procs->prePaint ? b->procs->prePaint(ctx, b, slot, args) : 0;
}

Ht4Private* privOf(BandBuffer* b) { return static_cast<Ht4Private*>(b->priv); }
const HtLevelTable* tableOf(const BandBuffer* b) { return reinterpret_cast<const HtLevelTable*>(b->shared); }
// Polarity is judged by the low 32 bits of the mask alone. It decides which half of the level
// table is used: screen with expand, or screenInverted with expandReversed.
bool inverted(const BandBuffer* b) { return uint32_t(b->invertMask) != 0; }

// The sixteen pixels of band word w (pixels 16w to 16w + 15) of device row y.
uint64_t pixels16(const Ht4Paint& p, int64_t w, int32_t y) {
    // A solid source has the same word at every position, with the band's polarity already worked
    // in by selectPaint.
    if (p.src.kind == 0) return p.src.solid;
    const int64_t first = w * 16;
    // The 1-bit source delivers 64 columns at a time from a multiple of 64, so the wanted sixteen
    // are shifted down. For w = 5, first is 80: the word of column 64 is fetched and shifted right
    // by 16, leaving columns 80 to 95.
    const uint64_t bits = (p.src.bits(first & ~int64_t(63), y) >> (first & 63)) & 0xffff;
    // Each byte of eight screen decisions indexes the expansion table and becomes eight nibbles.
    // The low byte fills the low half, since lower columns sit in lower bits.
    return uint64_t(p.expand[bits & 0xff]) | uint64_t(p.expand[bits >> 8]) << 32;
}

// Columns [x0, x1) of device row y, written under the nibble masks of the ends.
template <typename Source>
void spanRow(BandBuffer* b, int32_t y, int32_t x0, int32_t x1, Source source) {
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    if (y < by0 || y >= by1) return;
    // Cutting to the paint limits comes first because the word loop below writes wherever it is
    // told. A span with nothing left ends here.
    x0 = std::max(x0, bx0);
    x1 = std::min(x1, bx1);
    if (x0 >= x1) return;
    uint8_t* row = bandRow(b, y);
    uint8_t* const end = row + b->stride;
    // Device columns become band columns by adding originX, so a span's words are counted from the
    // start of the row storage and not from the span's own left edge.
    const int64_t c0 = int64_t(x0) + b->originX, c1 = int64_t(x1) + b->originX;
    for (int64_t w = c0 >> 4; w <= (c1 - 1) >> 4; ++w) {
        const int64_t first = w * 16;
        uint64_t m = kFullMask;
        // End words keep the nibbles outside the span. With c0 = 18 and c1 = 30, word 1 starts at
        // column 16: the left shift by 8 bits drops two nibbles, the right shift by 4 * (32 - 30)
        // = 8 drops two at the top, and columns 18 to 29 remain. Neither shift exceeds 60 bits,
        // because w runs just over words the span touches.
        if (first < c0) m &= kFullMask << (4 * (c0 - first));
        if (first + 16 > c1) m &= kFullMask >> (4 * (first + 16 - c1));
        uint8_t* p = row + w * 8;
        storeCut(p, end, (loadCut(p, end) & ~m) | (source(w, y) & m));
    }
}

// Gives the shared tile code this format's words through an untyped callback. k counts words of
// sixteen pixels, not 64 columns as in the 1-bit source.
uint64_t ht4TileWord(const void* paint, int64_t k, int32_t y) {
    return pixels16(*static_cast<const Ht4Paint*>(paint), k, y);
}

// Calls row(y, x0, x1) for every span row of the shape inside the band:
// groups from the last, rows of a group from its top down.
template <typename Row>
void walkSpanRows(const BandBuffer* b, const ShapeObj* shape, Row row) {
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    // A group's rows end where the next group begins, so the last entry serves as the end row
    // alone and the walk starts at bandCount - 2. Groups without an edge pair are passed over.
    for (int32_t g = shape->bandCount - 2; g >= 0; --g) {
        const ShapeBand& band = shape->bands[g];
        if (band.count < 2 || !band.x) continue;
        // Here top is the lowest y of the group and stop is one past the highest. If clipping
        // leaves no rows, stop is not above top and the row loop below does nothing.
        const int32_t top = std::max(band.y, by0), stop = std::min(shape->bands[g + 1].y, by1);
        // Edges are taken in pairs, left then right with the right one excluded. A single edge
        // left at the end of the list is ignored.
        for (int32_t i = 0; i + 1 < band.count; i += 2) {
            const int32_t x0 = std::max(band.x[i], bx0), x1 = std::min(band.x[i + 1], bx1);
            if (x0 >= x1) continue;
            for (int32_t y = stop - 1; y >= top; --y) row(y, x0, x1);
        }
    }
}

int ht4FillCase(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, int c, uint64_t* word, uint64_t* mask);

}  // namespace

// Fills a shape by running the accurate screen's row painter once for each row of each span. Each
// call finds its phase afresh from the device position, so separate spans and separate fills of
// one screen join without a seam.
int renderHt4FillAngled(VmContext*, BandBuffer* b, const ShapeObj* shape) {
    const Ht4Paint& paint = privOf(b)->paint;
    const HalftoneScreen* s = paint.src.screen;
    const HtLevelTable* t = tableOf(b);
    if (!s || !t || !shape) return E_VMerror;
    const Ht4AngledRow painter = renderHt4AngledPainters(s);
    walkSpanRows(b, shape, [&](int32_t y, int32_t x0, int32_t x1) {
        // The row painters take a list of level and length runs closed by a zero-length one. A
        // flat fill is a single run as long as the span.
        const HtValueRun list[2] = {{paint.level, x1 - x0}, {0, 0}};
        const int64_t c = int64_t(x0) + b->originX;
        int32_t u, v;
        // The phase belongs to the multiple of 64 at or below the span's first column, while the
        // painter also receives the real column c. For c = 100 the phase is that of column 64 and
        // the write starts in 32-bit word 12, each such word holding eight pixels.
        htAccuratePhase(s, c & ~int64_t(63), y, &u, &v);
        uint8_t* row = bandRow(b, y);
        painter(reinterpret_cast<uint32_t*>(row) + (c >> 3), c, u, v, list, s, t, b->invertMask, row + b->stride);
    });
    return 0;
}

// Fills with a threshold screen without needing a tile. A whole span rectangle goes to the image
// run painter in one call, starting at its highest row and moving on by the stride.
int renderHt4FillThresholdRows(VmContext*, BandBuffer* b, const ShapeObj* shape) {
    const Ht4Paint& paint = privOf(b)->paint;
    const HalftoneScreen* s = paint.src.screen;
    const HtLevelTable* t = tableOf(b);
    if (!s || !t || !shape) return E_VMerror;
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    for (int32_t g = shape->bandCount - 2; g >= 0; --g) {
        const ShapeBand& band = shape->bands[g];
        if (band.count < 2 || !band.x) continue;
        const int32_t top = std::max(band.y, by0), stop = std::min(shape->bands[g + 1].y, by1);
        // The row count stop - top is passed on as it is, so a group with no rows inside the band
        // has to be dropped before the call.
        if (top >= stop) continue;
        for (int32_t i = 0; i + 1 < band.count; i += 2) {
            const int32_t x0 = std::max(band.x[i], bx0), x1 = std::min(band.x[i + 1], bx1);
            if (x0 >= x1) continue;
            // Each span from its first pixel's phase in the group's top row, walked
            // down the phase column row by row.
            const int64_t c = int64_t(x0) + b->originX;
            // htTilePhase works in place: px and py go in as the band column and device row of the
            // span's first pixel and come out as the phase there.
            int64_t px = c, py = stop - 1;
            htTilePhase(&px, &py, s);
            const HtValueRun list[2] = {{paint.level, x1 - x0}, {0, 0}};
            uint32_t* word = reinterpret_cast<uint32_t*>(bandRow(b, stop - 1)) + (c >> 3);
            renderHt4ImageRunThreshold(b, word, b->stride, c, stop - top, int32_t(px), int32_t(py), s, t,
                                       b->invertMask, list, x1 - x0);
        }
    }
    return 0;
}

// Fills with a stochastic screen. The screen is looked up from the current graphics state and the
// band's colourant, not taken from the selected paint, and its levels must be ready in the band's
// polarity before a row is made.
int renderHt4FillStochastic(VmContext* ctx, BandBuffer* b, const ShapeObj* shape) {
    HalftoneScreen* s = htScreenForColourant(ctx, gsCurrent(ctx)->halftone, b->colourantName);
    const HtLevelTable* t = tableOf(b);
    if (!s || !t || !htStochasticLevels(ctx, b->invertMask, s)) return E_VMerror;
    if (!shape) return 0;
    const int32_t level = privOf(b)->paint.level;
    const int64_t h = s->height > 0 ? s->height : 1;
    walkSpanRows(b, shape, [&](int32_t y, int32_t x0, int32_t x1) {
        const HtValueRun list[2] = {{level, x1 - x0}, {0, 0}};
        const int64_t c = int64_t(x0) + b->originX;
        // Splits the row into a block number and a row within the block, rounding down also for
        // negative rows. With h = 64, row -1 divides to block 0 and remainder -1, which the next
        // line turns into block -1, row 63.
        int64_t block = y / h, r = y % h;
        if (r < 0) r += h, --block;
        uint8_t* row = bandRow(b, y);
        // The column travels in two parts, the 32-pixel group and the place inside it: column 100
        // is group 3, place 4. The write pointer counts 32-bit words of eight pixels, so it starts
        // at word 12.
        renderHt4StochasticRow(reinterpret_cast<uint32_t*>(row) + (c >> 3), int32_t(c & 31), c >> 5, r, block, list, s,
                               t, b->invertMask, row + b->stride);
    });
    return 0;
}

namespace {

// A shape in the screened paint selectPaint prepared: 1 its tile, 2 the
// pattern, 3 the angled row painter, 4 the stochastic one.
int ht4FillCase(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, int c, uint64_t* word, uint64_t* mask) {
    // Case 1 with no tile drops through to the last line, which computes each word straight from
    // the pattern. That path needs the paint alone, so it also serves as the fallback for a case
    // not named here.
    Ht4Private* p = privOf(b);
    if (c == 1 && p->tile) {
        if (p->tile->widthBits == 64) return renderFillSpansTile64(ctx, b, shape, word, mask, p->tile);
        return renderFillSpansTile(ctx, b, shape, word, mask, p->tile);
    }
    if (c == 2) return renderHt4FillThresholdRows(ctx, b, shape);
    if (c == 3) return renderHt4FillAngled(ctx, b, shape);
    if (c == 4) return renderHt4FillStochastic(ctx, b, shape);
    return renderHt4FillScreened(b, p->paint, shape);
}


}  // namespace

// Paints with no tile at all: every sixteen pixels are computed from the source where they land.
// It is the slow but general way, and it lines up with the other paths because the words depend on
// position and not on the span.
int renderHt4FillScreened(BandBuffer* b, const Ht4Paint& paint, const ShapeObj* shape) {
    walkSpanRows(b, shape, [&](int32_t y, int32_t x0, int32_t x1) {
        spanRow(b, y, x0, x1, [&](int64_t w, int32_t row) { return pixels16(paint, w, row); });
    });
    return 0;
}

// Makes one nibble row of a tile from a 1-bit row of the same screen. The 1-bit row goes to a
// thread's buffer first, then each of its bytes is widened to eight nibbles holding the lower or
// the upper value.
void renderHt4ThresholdTileRow(int64_t firstColumn, int64_t endColumn, uint8_t* rowData, const TileWalk* walk,
                               const HtLevelTable* shared, uint64_t invertMask) {
    const HalftoneScreen* s = walk ? walk->screen : nullptr;
    // firstColumn must be a multiple of 64; other input leaves the row untouched. Columns are
    // absolute in both the buffer and rowData, so rowData points at column 0 of the row and not at
    // firstColumn.
    if (!s || !shared || !rowData || firstColumn < 0 || (firstColumn & 63) || firstColumn >= endColumn) return;
    if (walk->level < 0 || walk->level > 255) return;
    const bool inv = uint32_t(invertMask) != 0;
    // Two levels are at work. The walk's level picks the pair of neighbouring values through
    // expand, while the table's screen level says which 1-bit pattern chooses between them. A
    // pattern not yet built ends the call.
    const int level = std::clamp(inv ? shared->screenInverted[walk->level] : shared->screen[walk->level], 0, 255);
    const uint32_t* expand = inv ? shared->expandReversed[walk->level] : shared->expand[walk->level];
    if (!expand || !s->levels[level]) return;
    // The 1-bit row of the pattern of the table's level (it carries the
    // polarity), each byte of it eight nibbles.
    thread_local std::vector<uint64_t> bits;
    const size_t words = size_t((endColumn + 63) >> 6);
    if (bits.size() < words) bits.resize(words);
    // The 1-bit generator has to see the pattern level, so it gets a changed copy; the caller's
    // walk keeps the paint level.
    TileWalk w = *walk;
    w.level = level;
    renderHt1ThresholdTileRow(firstColumn, endColumn, reinterpret_cast<uint8_t*>(bits.data()), &w);
    const auto* bytes = reinterpret_cast<const uint8_t*>(bits.data());
    for (int64_t k = firstColumn >> 4; k < (endColumn + 15) >> 4; ++k) {
        // Word k covers columns 16k to 16k + 15, which are bytes 2k and 2k + 1 of the 1-bit row;
        // for k = 1 that is bytes 2 and 3.
        const uint64_t v = uint64_t(expand[bytes[2 * k]]) | uint64_t(expand[bytes[2 * k + 1]]) << 32;
        uint64_t m = kFullMask;
        // Nibbles past endColumn keep their old value. With endColumn = 40, word 2 ends at column
        // 48, so the mask shifts down 32 bits and keeps eight nibbles. The whole word is still
        // read and written, so rowData needs room up to the next multiple of sixteen columns.
        if (k * 16 + 16 > endColumn) m >>= 4 * (k * 16 + 16 - endColumn);
        uint64_t old;
        std::memcpy(&old, rowData + k * 8, 8);
        old = (v & m) | (old & ~m);
        std::memcpy(rowData + k * 8, &old, 8);
    }
}

// Makes count consecutive tile rows from the walk's phase and leaves the walk at the row after
// them, so a further call carries on where this one stopped.
void renderHt4AngledTileRows(BandBuffer* b, int64_t firstColumn, int64_t endColumn, uint8_t* rowData,
                             int64_t rowStep, TileWalk* walk, int32_t count) {
    const HalftoneScreen* s = walk ? walk->screen : nullptr;
    const HtLevelTable* t = b ? tableOf(b) : nullptr;
    if (!s || !t || !rowData || firstColumn < 0 || firstColumn >= endColumn || count <= 0 || rowStep <= 0) return;
    if (endColumn - firstColumn > INT32_MAX || walk->level < 0 || walk->level > 255) return;
    const Ht4AngledRow painter = renderHt4AngledPainters(s);
    const HtValueRun list[2] = {{walk->level, int32_t(endColumn - firstColumn)}, {0, 0}};
    // Phases and steps are kept modulo 2^20. Each row down subtracts the step and masks the
    // result, so a negative difference wraps: 0x10 - 0x20 becomes 0xffff0.
    const int32_t stepU = int32_t(s->accurate.stepY[0] & 0xfffff), stepV = int32_t(s->accurate.stepY[1] & 0xfffff);
    int32_t u = walk->phaseX & 0xfffff, v = walk->phaseY & 0xfffff;
    for (int32_t k = 0; k < count; ++k, u = (u - stepU) & 0xfffff, v = (v - stepV) & 0xfffff) {
        uint8_t* row = rowData + int64_t(k) * rowStep;
        painter(reinterpret_cast<uint32_t*>(row) + (firstColumn >> 3), firstColumn, u, v, list, s, t, b->invertMask,
                row + rowStep);
    }
    // Moving topRow and both phases together keeps the walk consistent; changing one without the
    // other would shift the pattern against the rows it stands for.
    walk->topRow -= count;
    walk->phaseX = u;
    walk->phaseY = v;
}

// Makes a single row, the one just below the walk's topRow, which is itself excluded. The walk is
// not moved, so a caller making several rows must lower topRow for each.
void renderHt4StochasticTileRow(BandBuffer* b, int64_t firstColumn, int64_t endColumn, uint8_t* rowData,
                                const TileWalk* walk) {
    const HalftoneScreen* s = walk ? walk->screen : nullptr;
    const HtLevelTable* t = b ? tableOf(b) : nullptr;
    if (!s || !t || !(s->flags & HS_STOCHASTIC) || !rowData || firstColumn < 0 || firstColumn >= endColumn) return;
    if (endColumn - firstColumn > INT32_MAX || walk->level < 0 || walk->level > 255) return;
    const HtValueRun list[2] = {{walk->level, int32_t(endColumn - firstColumn)}, {0, 0}};
    const int64_t h = s->height > 0 ? s->height : 1, y = int64_t(walk->topRow) - 1;
    int64_t block = y / h, r = y % h;
    if (r < 0) r += h, --block;
    // The row's end is rounded up to whole eight-byte words: endColumn = 40 gives 24 bytes
    // although its pixels need 20.
    const int64_t rowEnd = ((endColumn + 15) >> 4) * 8;
    renderHt4StochasticRow(reinterpret_cast<uint32_t*>(rowData) + (firstColumn >> 3), int32_t(firstColumn & 31),
                           firstColumn >> 5, r, block, list, s, t, b->invertMask, rowData + rowEnd);
}

namespace {

// Every row of a threshold tile from the walk (the window's own phase at each
// row), the walk left at the window's top.
void ht4ThresholdTileRows(const void* band, HalftoneTile* t) {
    // The tile callback carries its context as a const pointer, but the walk inside the band's
    // private data has to be updated, hence the cast.
    auto* b = const_cast<BandBuffer*>(static_cast<const BandBuffer*>(band));
    Ht4Private* p = privOf(b);
    const HalftoneScreen* s = p->walk.screen;
    // The row generator depends on the screen's row runs, so a screen without them, or a window
    // without columns, leaves the tile as it is.
    if (!t || !s || !s->rowRuns || t->firstColumn >= t->endColumn) return;
    TileWalk w = p->walk;
    for (int32_t r = 0; r < t->rows; ++r) {
        // Tile row r stands for device row windowBase - 1 - r: with windowBase 128, tile row 3 is
        // device row 124. The phase is worked out anew for each row, so no error can build up from
        // one row to the next.
        int64_t px = t->firstColumn, py = int64_t(t->windowBase) - 1 - r;
        htTilePhase(&px, &py, s);
        w.phaseX = int32_t(px);
        w.phaseY = int32_t(py);
        renderHt4ThresholdTileRow(t->firstColumn, t->endColumn, reinterpret_cast<uint8_t*>(t->row(r)), &w, tableOf(b),
                                  b->invertMask);
    }
    int64_t px = t->firstColumn, py = int64_t(t->windowBase) - 1;
    htTilePhase(&px, &py, s);
    // The rows were made from a copy, so the band's own walk is set here just once, to the
    // window's first row.
    p->walk.topRow = t->windowBase;
    p->walk.phaseX = int32_t(px);
    p->walk.phaseY = int32_t(py);
}

// The window's rows made again where they are, by the screen's generator.
void ht4RemakeWindow(BandBuffer* b, Ht4Private* p) {
    // Refills the current window without moving it, picking the generator by the screen's flags.
    // The walk's level is what the generators read, so the rows follow whatever level the walk
    // holds at the time.
    HalftoneTile* t = p->tile;
    const HalftoneScreen* s = p->walk.screen;
    if (!t || !s || t->firstColumn >= t->endColumn) return;
    if (s->flags & HS_STOCHASTIC) {
        TileWalk w = p->walk;
        w.topRow = t->windowBase;
        // topRow goes down with r because the stochastic row maker reads it and does not advance
        // it.
        for (int32_t r = 0; r < t->rows; ++r, --w.topRow)
            renderHt4StochasticTileRow(b, t->firstColumn, t->endColumn, reinterpret_cast<uint8_t*>(t->row(r)), &w);
    } else if (s->flags & HS_ACCURATE_CLASS) {
        TileWalk w = p->walk;
        w.topRow = t->windowBase;
        // The copy's phase is recomputed for the window's first row, since the walk may have been
        // left at a different row. The generator moves the copy, not the band's walk.
        htAccuratePhase(s, t->firstColumn, int64_t(t->windowBase) - 1, &w.phaseX, &w.phaseY);
        renderHt4AngledTileRows(b, t->firstColumn, t->endColumn, reinterpret_cast<uint8_t*>(t->rowData), t->rowBytes,
                                &w, t->rows);
    } else {
        ht4ThresholdTileRows(b, t);
    }
    p->walk.topRow = t->windowBase;
}

// The window of the walk: the top of the bounds (or the band) rounded up to a
// whole tile height, the bounds' columns (or the band's) in whole words of 64.
void ht4SetUpWindow(BandBuffer* b, Ht4Private* p, const HalftoneScreen* s, int a, const ShapeObj* bounds) {
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    // Without bounds the window covers the band's paint limits. With them, the top is the end row
    // of the shape's last group, and the columns are cut to both shape and band.
    int64_t top = by1, left = bx0, right = bx1;
    if (bounds && bounds->bandCount >= 2) {
        top = bounds->bands[bounds->bandCount - 1].y;
        left = std::max<int64_t>(left, bounds->xmin);
        right = std::min<int64_t>(right, bounds->xmax);
    }
    HalftoneTile* t = p->tile;
    // The height used for rounding is the tile's when there is one, which is why callers obtain
    // the tile before they set up the window.
    const int64_t h = t ? std::max<int32_t>(t->rows, 1) : std::max<int32_t>(s->height, 1);
    // Rounds top up to a multiple of h. For h = 64, top = 100 gives m = 35 and topRow = 100 + 64 -
    // 35 - 1 = 128; top = 128 gives m = 63 and stays 128. The correction of a negative m makes
    // this hold below zero too: top = 0 stays 0.
    int64_t m = (top - 1) % h;
    if (m < 0) m += h;
    // The clamp to half the integer range leaves headroom for later additions and subtractions of
    // tile heights.
    const int64_t topRow = std::clamp<int64_t>(top + h - m - 1, INT32_MIN / 2, INT32_MAX / 2);
    TileWalk& w = p->walk;
    w.active = 1;
    w.level = a;
    w.screen = s;
    w.topRow = int32_t(topRow);
    // Skips the first stored row: phase row n lies at data + (n + 1) * rowStride, as the one-word
    // tile in renderHt4PrepareThreshold also reads it, so this points at phase row 0.
    w.thresholdRow = (s->flags & HS_STOCHASTIC) || !s->data ? nullptr : s->data + s->rowStride;
    const int64_t first = (left + b->originX) & ~int64_t(63);
    // Just stochastic and accurate tiles get their columns and base here; a threshold tile keeps
    // those it was prepared with. Columns 70 to 130 become 64 to 192, cut to what a tile row can
    // hold.
    if (t && t->pixelBits > 0 && (s->flags & (HS_STOCHASTIC | HS_ACCURATE_CLASS))) {
        const int64_t limit = int64_t(t->widthBits) / t->pixelBits;
        t->firstColumn = int32_t(std::clamp<int64_t>(first, 0, limit & ~int64_t(63)));
        t->endColumn = int32_t(std::clamp<int64_t>((right + b->originX + 63) & ~int64_t(63), t->firstColumn, limit));
        t->windowBase = t->savedBase = int32_t(topRow);
    }
    htWalkStartPhase(s, first, topRow, &w.phaseX, &w.phaseY);
    // The saved copy is the place operation 2 of selectPaint goes back to when a painter needs the
    // top of the window again.
    p->savedWalk = w;
}

// The band's tile for the row painters' glyph rows and window (accurate and
// stochastic screens): -2 without memory.
int ht4ObtainTile(VmContext* ctx, BandBuffer* b, Ht4Private* p, const HalftoneScreen* s) {
    // The old tile is passed in and the result replaces it, so a pointer to the earlier tile must
    // not be kept across this call. On failure the tile is null and the screen id is cleared with
    // it.
    p->tile = htTileObtain(ctx, b, s, p->tile);
    if (!p->tile) {
        p->screenId = 0;
        return -2;
    }
    p->screenId = uint32_t(s->screenId);
    return 0;
}

}  // namespace

// Moves a threshold window: operation 1 goes n tiles on, operation 2 goes back to the saved place.
// Periodic one-word tiles and the other paint cases have nothing to move and return 0.
int renderHt4StepThresholdTile(BandBuffer* b, int operation, int n) {
    Ht4Private* p = privOf(b);
    HalftoneTile* t = p->tile;
    if (!t || !p->tileIsWindow || !p->walk.active || p->paintCase != 1) return 0;
    // The walk has to be restored before the window moves, because the row callback reads the
    // screen and level from it.
    if (operation == 2 && p->savedWalk.topRow != p->walk.topRow) p->walk = p->savedWalk;
    const int e = renderHtMoveWindow(p->paint.src.screen, operation, n, ht4TileWord, &p->paint, t, ht4ThresholdTileRows, b);
    // The window mover decides the final base, so the walk takes it over from the tile and the two
    // stay in step.
    p->walk.topRow = t->windowBase;
    return e;
}

int renderHt4SelectPaint(VmContext* ctx, BandBuffer* b, int operation, ShapeObj* bounds, int kind, uint64_t* word,
                         uint64_t* mask) {
    // Operation 0 chooses the paint; 1 steps the window, with kind as the number of tiles; 2 goes
    // back to the saved place; 3 saves the present one. Operation 0 returns the paint case 0 to 4,
    // -1 when there is no colour to paint, or -2 on failure, which callers turn into E_VMerror.
    Ht4Private* p = privOf(b);
    if (operation != 0) {
        if (!p->tile || !p->walk.active || operation < 1 || operation > 3) return 0;
        // A stochastic window's rows are made only when asked (its tile is not
        // a window to step); every other window tile says so.
        const bool stochastic = p->walk.screen && (p->walk.screen->flags & HS_STOCHASTIC);
        if (!p->tileIsWindow && !(stochastic && operation == 3)) return 0;
        if (operation == 3) {
            // Walk and tile base are saved as a pair, since going back needs both to name the same
            // row.
            p->savedWalk = p->walk;
            p->tile->savedBase = p->tile->windowBase;
            // A flag asks for the window's rows to be made again where they are.
            if (kind != 0) ht4RemakeWindow(b, p);
            return 0;
        }
        return renderHt4StepThresholdTile(b, operation, kind);
    }
    if (mask) *mask = kFullMask;
    const uint16_t v = renderBandColourLevel(ctx, b);
    // 0xffff marks a colourant that paints nothing, so callers return without drawing and without
    // an error.
    if (v == 0xffff) return -1;
    const int a = v >> 8;
    p->paint.level = a;
    // A level with two equal hex digits is one of the sixteen values exactly: 0x33 is value 3 and
    // fills the word with 3s, then takes the band's polarity. 0x35 falls between values and needs
    // the screen. This returns before the level table is looked at, so solid paint works without
    // one.
    if ((a >> 4) == (a & 15)) {
        const uint64_t w = uint64_t(a) * 0x0101010101010101ull ^ b->invertMask;
        p->paint.src = Ht1Source{};
        p->paint.src.solid = w;
        if (word) *word = w;
        p->paintCase = 0;
        return 0;
    }
    const HtLevelTable* t = tableOf(b);
    if (!t) return -2;
    const bool inv = inverted(b);
    // The table turns the level into how far it lies between its two values, as a screen level in
    // the band's polarity, along with the matching expansion to nibbles.
    const int level = inv ? t->screenInverted[a] : t->screen[a];
    p->paint.expand = inv ? t->expandReversed[a] : t->expand[a];
    int c = renderHtSelectScreen(ctx, b, level, &p->paint.src);
    if (c < 0) return c;
    const HalftoneScreen* s = p->paint.src.screen;
    if (c == 4) {
        // Stochastic: fills need nothing more; glyphs their scratch row in the
        // tile; image masks the window too.
        p->paintCase = 4;
        // For operation 0, kind tells who asks: 0 a fill, 1 an image mask, 2 glyphs. A fill makes
        // its rows directly in the band and so needs no tile.
        if (kind == 0) return 4;
        if (ht4ObtainTile(ctx, b, p, s) < 0) return -2;
        if (kind == 2) return 4;
        // Marked as no window, so operations 1 and 2 do nothing for this tile, while operation 3
        // is still let through above.
        p->tileIsWindow = 0;
        p->tileLevel = a;
        p->tile->grayLevel = a;
        ht4SetUpWindow(b, p, s, a, bounds);
        return 4;
    }
    if (s->flags & HS_ACCURATE_CLASS) {
        // The tile must exist before the window is set up, because the window takes its height and
        // width limit from the tile.
        c = renderHt4PrepareAngled(ctx, b, a);
        if (c < 0) return c;
        ht4SetUpWindow(b, p, s, a, bounds);
        p->paintCase = c;
        return c;
    }
    // Screen and level are put in the walk before the tile is prepared: the row callback used
    // during preparation reads them from there and makes no rows without a screen. The rest of the
    // walk follows once the tile's height is known.
    p->walk.screen = s;
    p->walk.level = a;
    c = renderHt4PrepareThreshold(ctx, b, a, kind, bounds);
    if (c < 0) return c;
    ht4SetUpWindow(b, p, s, a, bounds);
    p->paintCase = c;
    return c;
}

int renderHt4PrepareAngled(VmContext* ctx, BandBuffer* b, int a) {
    Ht4Private* p = privOf(b);
    p->paint.level = a;
    // The row painters read the pattern of the table's level in the band's polarity.
    auto* s = const_cast<HalftoneScreen*>(p->paint.src.screen);
    const HtLevelTable* t = tableOf(b);
    const int level = std::clamp(uint32_t(b->invertMask) ? t->screenInverted[a] : t->screen[a], 0, 255);
    if (!s || !t || !htLevel(ctx, b->invertMask, s, level)) return -2;
    if (ht4ObtainTile(ctx, b, p, s) < 0) return -2;
    // Marks the tile as a window, which is what lets selectPaint's later operations act on it.
    p->tileIsWindow = 1;
    p->tileLevel = a;
    p->tile->grayLevel = a;
    return 3;
}

int renderHt4PrepareThreshold(VmContext* ctx, BandBuffer* b, int a, int, ShapeObj* bounds) {
    Ht4Private* p = privOf(b);
    // The threshold rows painter reads the pattern of the table's level in the
    // band's polarity and walks the screen's row runs.
    auto* s = const_cast<HalftoneScreen*>(p->paint.src.screen);
    const HtLevelTable* t = tableOf(b);
    if (!s || !t) return -2;
    const int patternLevel = std::clamp(uint32_t(b->invertMask) ? t->screenInverted[a] : t->screen[a], 0, 255);
    // Both the pattern and the row runs must be there before any rows are made. Either one failing
    // gives -2 and leaves the present tile untouched.
    if (!htLevel(ctx, b->invertMask, s, patternLevel) || !htRowTablesIfNeeded(ctx, s)) return -2;
    const uint32_t id = uint32_t(s->screenId);
    // A tile is reused only if everything its pixels depend on is the same: screen, level and
    // polarity, and the tile must be the periodic one-word kind. Dropping one of these tests would
    // paint with an earlier colour's pattern.
    if (p->tile && p->screenId == id && !p->tileIsWindow && p->tileLevel == a && p->tileInvert == b->invertMask &&
        p->tile->widthBits == 64 && p->tile->periodic)
        return 1;  // the one-word tile of this screen, level and polarity
    // A screen narrower than the band whose rows repeat every 16 pixels
    // without a brick shift: the one-word periodic tile straight from the
    // thresholds. Tile row j holds phase row rows - 1 - j; each of its 16
    // pixels compares the table's screen level with the threshold of column
    // n mod W, each byte of results XOR the polarity expanded to nibbles.
    const int64_t W = s->cellWidth;
    // One word can serve the whole row only if a whole number of cells fits in sixteen pixels, so
    // W must be 1, 2, 4, 8 or 16. The brick shift must be a multiple of W, or the next repeat down
    // would start at another column.
    if (W > 0 && 16 % W == 0 && W < int64_t(b->x1) - b->x0 && s->height > 0 && s->brickShift % W == 0 && s->data) {
        HalftoneTile* tile = htTileObtain(ctx, b, s, p->tile);
        p->tile = tile;
        if (!tile) {
            p->screenId = 0;
            return -2;
        }
        // The tile code may hand back another shape of tile. The quick path is taken only when one
        // word by the screen's height was really given; otherwise the general way below goes on
        // with it.
        if (tile->widthBits == 64 && tile->periodic && tile->rows == s->height) {
            const bool inv = inverted(b);
            const int level = inv ? t->screenInverted[a] : t->screen[a];
            const uint32_t* expand = inv ? t->expandReversed[a] : t->expand[a];
            const uint8_t flip = uint8_t(b->invertMask);
            for (int32_t j = 0; j < tile->rows; ++j) {
                const uint8_t* thr = s->data + int64_t(tile->rows - j) * s->rowStride;  // phase row rows - 1 - j
                // With W = 4, level 100 and thresholds 20, 120, 60, 200, pixels 0 and 2 of each
                // cell pass. Every four bits are then 0101, bits is 0x5555, and both bytes index
                // the expansion table at 0x55, or at 0xaa when the flip byte is 0xff.
                uint32_t bits = 0;
                for (int n = 0; n < 16; ++n)
                    if (level >= thr[n % W]) bits |= 1u << n;
                const uint64_t lo = expand[uint8_t(bits) ^ flip], hi = expand[uint8_t(bits >> 8) ^ flip];
                tile->row(j)[0] = lo | hi << 32;
            }
            tile->firstColumn = 0;
            tile->endColumn = 16;
            tile->grayLevel = a;
            // With the base equal to the height, tile row 0 stands for device row rows - 1, which
            // agrees with the order the rows were just stored in.
            tile->windowBase = tile->savedBase = tile->rows;
            p->screenId = id;
            p->tileLevel = a;
            p->tileInvert = b->invertMask;
            p->tileIsWindow = 0;
            return 1;
        }
    }
    // Other screens: a band-wide periodic tile or a window of rows from the paint's words.
    const HtTileState st{&p->tile, &p->screenId, &p->tileLevel, &p->tileIsWindow, &p->tileInvert, ht4ThresholdTileRows, b};
    return renderHtPrepareTile(ctx, b, p->paint.src.screen, a, ht4TileWord, &p->paint, st, bounds);
}

int renderHt4FillShape(VmContext* ctx, BandBuffer* b, ShapeObj* clip, ShapeObj* shape) {
    const void* args[2] = {clip, shape};
    // The hook runs first, before the clip is intersected or a colour selected, and its nonzero
    // result becomes the fill's result.
    if (int e = prePaint(ctx, b, 0, args)) return e;
    ShapeObj* r = shape;
    if (clip) {
        // The intersection yields either a shape or an error code in the same value, so it has to
        // be tested before it is used as a shape.
        const VmValue v = shapeIntersect(ctx, shape, clip, 1);
        if (vmIsCode(v)) return int(v);
        r = shapeOf(v);
    }
    if (!r || shapeIsEmpty(r)) return 0;
    uint64_t word, mask;
    // The clip, not the shape, is given as the bounds; a null clip means the band's own limits. A
    // result of -2 is an error, and -1 simply draws nothing.
    const int c = b->procs->selectPaint(ctx, b, 0, clip, 0, &word, &mask);
    if (c == -2) return E_VMerror;
    if (c < 0) return 0;
    if (c == 0) return renderFillSpans(ctx, b, r, &word);
    return ht4FillCase(ctx, b, r, c, &word, &mask);
}

// Thin lines are not screened: the nearest lower of the sixteen values.
int renderHt4DrawLines(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const int64_t* segments, int32_t count,
                 ShapeObj* bounds) {
    const void* args[4] = {clip, segments, &count, bounds};
    if (int e = prePaint(ctx, b, 1, args)) return e;
    const uint16_t v = renderBandColourLevel(ctx, b);
    if (v == 0xffff) return 0;
    // The top four bits give the value and the rest is dropped, so 0x7fff still draws as 7. The
    // multiplication repeats it in all sixteen nibbles and the XOR applies the polarity.
    const uint64_t word = uint64_t(v >> 12) * 0x1111111111111111ull ^ b->invertMask;
    return renderLineList(ctx, b, clip, segments, count, bounds, &word, &kFullMask, renderHt4Line, kHt4LineClipped);
}

const Ht4NibbleMasks kHt4NibbleMask;

namespace {

// Glyph rows merged into the band: (x + originX) mod 8 lines the glyph bytes
// up with the destination words through a 16-bit register; the low byte,
// cut to the columns [c0, c1), selects the nibbles that take the source word.
// source(k) gives the 32-bit source word of destination word k of row y.
template <typename Source>
void mergeGlyphRow(uint8_t* row, const uint8_t* rowEnd, const uint8_t* bits, int64_t bytes, int64_t c, int64_t c0,
                   int64_t c1, Source source) {
    // A glyph starting at column 19 has sh = 3 and w0 = 2. A full first byte gives reg = 0x7f8:
    // the low byte 0xf8 selects columns 19 to 23 of word 2, and the three bits above it move down
    // on the next turn to become the first columns of word 3.
    const int sh = int(c & 7);
    const int64_t w0 = c >> 3;
    int64_t n = c0 - w0 * 8, m = c1 - w0 * 8;  // pixels up to x0 and x1 from the word's first column
    uint32_t reg = 0;
    // Runs one turn more than there are bytes, to bring out the bits the shift pushed past the
    // last one. n and m fall by eight each turn, so they stay relative to the current word.
    for (int64_t i = 0; i <= bytes; ++i, n -= 8, m -= 8) {
        if (i < bytes) {
            reg = uint32_t(bits[i]) << sh | (reg >> 8);
        } else {
            reg >>= 8;  // the bits shifted out of the last byte
            if (!reg) break;
        }
        // Cutting works on a copy. The register itself must stay whole, because its upper bits
        // still belong to the next word.
        uint32_t cut = reg;
        // With c0 = 21 and w0 = 2, n is 5 and the five lowest columns are cleared. The tests for
        // 16 and above, and for 0 and below on the next line, also keep the shift counts within
        // range.
        if (n > 0) cut &= n >= 16 ? 0 : 0xffffu << n;
        if (m < 16) cut &= m <= 0 ? 0 : ~(0xffffu << m);
        const uint8_t sel = uint8_t(cut);
        if (!sel) continue;
        const int64_t k = w0 + i;
        // Words outside the row are passed over without stopping the loop, since later bytes may
        // still fall inside it.
        if (k < 0 || k >= (rowEnd - row) / 4) continue;
        uint8_t* p = row + k * 4;
        // The table widens the eight selecting bits to eight nibbles, so one masked merge writes
        // the glyph's pixels and keeps the background between them.
        const uint32_t e = kHt4NibbleMask.t[sel];
        uint32_t old;
        std::memcpy(&old, p, 4);
        old = (source(k) & e) | (old & ~e);
        std::memcpy(p, &old, 4);
    }
}

// The rows and columns of a glyph a painter paints: rows top - 1 down to
// low, glyph row y - 1 - v for device row v, columns [c0, c1) of the band.
struct GlyphBox {
    int64_t top, low, c, c0, c1, bytes;
    const uint8_t* bits;
    uint32_t rowBytes;
    // Glyph rows are stored from the top, and the placement's y is one above the top row, so
    // device row y - 1 is glyph row 0.
    const uint8_t* rowOf(int64_t y, int64_t v) const { return bits + size_t(y - 1 - v) * rowBytes; }
};

// Cuts a placed glyph to the caller's limits and the band's, and returns false when nothing is
// left or the glyph has no pixels. Sums are made in 64 bits, so a placement near the integer
// limits cannot wrap.
bool glyphBox(const BandBuffer* b, const GlyphPlacement* p, int64_t y0, int64_t y1, int64_t x0, int64_t x1,
              GlyphBox* out) {
    const CachedGlyph* g = p->glyph;
    if (!g || g->width == 0 || g->height == 0) return false;
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    out->top = std::min<int64_t>({y1, p->y, by1});
    out->low = std::max<int64_t>({y0, int64_t(p->y) - g->height, by0});
    const int64_t left = std::max<int64_t>({x0, p->x, bx0});
    const int64_t right = std::min<int64_t>({x1, int64_t(p->x) + g->width, bx1});
    if (out->top <= out->low || right <= left) return false;
    // c is the column of the glyph's first bit before cutting, possibly left of the band, and c0
    // and c1 are the cut columns. Both are needed: the bits are lined up by c, and what may be
    // written is limited by c0 and c1.
    out->c = int64_t(p->x) + b->originX;
    out->c0 = left + b->originX;
    out->c1 = right + b->originX;
    // bytes counts those that hold pixels, 2 for a width of 13; rowBytes is the distance from one
    // glyph row to the next.
    out->bytes = (int64_t(g->width) + 7) >> 3;
    out->bits = glyphBits(g);
    out->rowBytes = glyphRowBytes(g);
    return true;
}

template <typename Source>
void mergeGlyph(BandBuffer* b, const GlyphPlacement* p, const GlyphBox& box, Source source) {
    for (int64_t v = box.top - 1; v >= box.low; --v) {
        uint8_t* row = bandRow(b, int32_t(v));
        mergeGlyphRow(row, row + b->stride, box.rowOf(p->y, v), box.bytes, box.c, box.c0, box.c1,
                      [&](int64_t k) { return source(k, v); });
    }
}

// The scratch row the angled and stochastic glyph painters make the pattern
// of one glyph row in, laid out as a band row: the first row of the band's
// tile (selectPaint obtains it for these screens), or a row of the thread's
// when there is none as wide as the band.
uint8_t* scratchRow(const BandBuffer* b) {
    // What is returned is overwritten freely, so the tile's first row does not keep its pattern
    // once one of these painters has run. The thread's row grows as needed and is shared by later
    // calls on that thread.
    const HalftoneTile* t = static_cast<const Ht4Private*>(b->priv)->tile;
    if (t && t->rows >= 1 && t->rowData && int64_t(t->rowBytes) >= int64_t(b->stride)) return reinterpret_cast<uint8_t*>(t->row(0));
    thread_local std::vector<uint32_t> row;
    const size_t words = size_t(b->stride / 4 + 1);
    if (row.size() < words) row.resize(words);
    return reinterpret_cast<uint8_t*>(row.data());
}

}  // namespace

int renderHt4GlyphRows(BandBuffer* b, const GlyphPlacement* p, const uint64_t* word, int32_t y0, int32_t y1) {
    GlyphBox box;
    if (!glyphBox(b, p, y0, y1, INT32_MIN, INT32_MAX, &box)) return 0;
    // The solid word repeats the same nibble, so its low half is enough for the 32-bit words
    // glyphs are merged in.
    const uint32_t fill = uint32_t(*word);
    mergeGlyph(b, p, box, [fill](int64_t, int64_t) { return fill; });
    return 0;
}

int renderHt4GlyphBits(VmContext*, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word, const uint64_t*) {
    if (!p->glyph) return 0;
    return renderHt4GlyphRows(b, p, word, int32_t(std::max<int64_t>(INT32_MIN, int64_t(p->y) - p->glyph->height)),
                              p->y);
}

int renderHt4GlyphBitsClipped(VmContext*, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                              const uint64_t*, int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
    if (!p->glyph) return 0;
    // A glyph wholly inside the column limits needs no column cut from the caller. One whose right
    // edge equals x1 takes the other path, with the same pixels as the result.
    if (p->x >= x0 && int64_t(p->x) + p->glyph->width < x1) return renderHt4GlyphRows(b, p, word, y0, y1);
    GlyphBox box;
    if (!glyphBox(b, p, y0, y1, x0, x1, &box)) return 0;
    const uint32_t fill = uint32_t(*word);
    mergeGlyph(b, p, box, [fill](int64_t, int64_t) { return fill; });
    return 0;
}

int renderHt4GlyphBlock64Clipped(VmContext*, BandBuffer* b, const GlyphPlacement* p, const uint64_t*,
                                 const uint64_t*, int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
    const HalftoneTile* t = privOf(b)->tile;
    GlyphBox box;
    if (!t || t->widthBits != 64 || t->rows <= 0 || !glyphBox(b, p, y0, y1, x0, x1, &box)) return 0;
    // Sixteen pixels a tile row: destination word k takes the tile word of
    // its columns modulo 16, in register with the fills.
    mergeGlyph(b, p, box, [t](int64_t k, int64_t v) {
        // A 32-bit word holds eight pixels, so odd destination words take the upper half. Word 5
        // covers columns 40 to 47, which are pixels 8 to 15 of the sixteen.
        const uint64_t w = t->row(t->rowOf(v))[0];
        return uint32_t(k & 1 ? w >> 32 : w);
    });
    return 0;
}

int renderHt4GlyphPatternClipped(VmContext*, BandBuffer* b, const GlyphPlacement* p, const uint64_t*,
                                 const uint64_t*, int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
    Ht4Private* pr = privOf(b);
    GlyphBox box;
    if (!glyphBox(b, p, y0, y1, x0, x1, &box)) return 0;
    const Ht4Paint& paint = pr->paint;
    mergeGlyph(b, p, box, [&paint](int64_t k, int64_t v) {
        // k counts words of eight pixels and pixels16 words of sixteen: k = 5 is the upper half of
        // word 2.
        const uint64_t w = pixels16(paint, k >> 1, int32_t(v));
        return uint32_t(k & 1 ? w >> 32 : w);
    });
    return 0;
}

int renderHt4GlyphBlockClipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                               const uint64_t* mask, int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
    Ht4Private* pr = privOf(b);
    HalftoneTile* t = pr->tile;
    // No tile holds the rows: the pattern's own words.
    if (!t || t->rows <= 0) return renderHt4GlyphPatternClipped(ctx, b, p, word, mask, y0, y1, x0, x1);
    GlyphBox box;
    if (!glyphBox(b, p, y0, y1, x0, x1, &box)) return 0;
    uint64_t w = word ? *word : 0, m = mask ? *mask : kFullMask;
    // An earlier glyph may have moved the window down, so it is first put back at the saved place.
    // Rows are then painted downwards, and the window moves down with them.
    if (!t->periodic) {
        b->procs->selectPaint(ctx, b, 2, nullptr, 0, &w, &m);
        if (int64_t(t->windowBase) - t->rows >= box.top) {
            // Skips windows that lie wholly above the glyph. With base 256, 64 rows and box.top
            // 100, n is 156 / 64 = 2, so the base becomes 128 and the window holds rows 64 to 127,
            // with row 99 among them.
            const int64_t n = (int64_t(t->windowBase) - box.top) / t->rows;
            b->procs->selectPaint(ctx, b, 1, nullptr, int(std::min<int64_t>(n, INT32_MAX)), &w, &m);
        }
    }
    const int64_t tileWords = t->rowBytes / 4;
    for (int64_t v = box.top - 1; v >= box.low; --v) {
        const int32_t r = t->rowOf(v);
        // Reaching tile row 0 again means the rows have run past the bottom of the window, so it
        // moves one tile down. The first row is left out because the window has just been placed
        // for it; a periodic tile just wraps round.
        if (r == 0 && v != box.top - 1 && !t->periodic) b->procs->selectPaint(ctx, b, 1, nullptr, 1, &w, &m);
        const uint32_t* tr = reinterpret_cast<const uint32_t*>(t->row(r));
        uint8_t* row = bandRow(b, int32_t(v));
        // A destination word beyond the tile's width gets a zero source word, so no read goes past
        // the tile row.
        mergeGlyphRow(row, row + b->stride, box.rowOf(p->y, v), box.bytes, box.c, box.c0, box.c1,
                      [tr, tileWords](int64_t k) { return k >= 0 && k < tileWords ? tr[k] : 0u; });
    }
    return 0;
}

int renderHt4GlyphAngledClipped(VmContext*, BandBuffer* b, const GlyphPlacement* p, const uint64_t*,
                                const uint64_t*, int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
    Ht4Private* pr = privOf(b);
    // The screen and level selectPaint set the walk to.
    const HalftoneScreen* s = pr->walk.screen;
    GlyphBox box;
    // Painting needs a walk already set up by selectPaint for an accurate screen; anything else
    // draws nothing and is no error.
    if (!s || !(s->flags & HS_ACCURATE_CLASS) || !tableOf(b) || !glyphBox(b, p, y0, y1, x0, x1, &box)) return 0;
    const Ht4AngledRow painter = renderHt4AngledPainters(s);
    const HtValueRun list[2] = {{pr->walk.level, int32_t(box.c1 - box.c0)}, {0, 0}};
    uint8_t* scratch = scratchRow(b);
    const uint8_t* scratchEnd = scratch + b->stride;
    int32_t u, v;
    // The phase is taken at the cut left edge rounded down to 64 columns, for the highest row
    // painted. The loop then steps it down one row at a time, with the same 20-bit wrap as in the
    // tile rows.
    htAccuratePhase(s, box.c0 & ~int64_t(63), box.top - 1, &u, &v);
    const int32_t stepU = int32_t(s->accurate.stepY[0] & 0xfffff), stepV = int32_t(s->accurate.stepY[1] & 0xfffff);
    for (int64_t y = box.top - 1; y >= box.low; --y, u = (u - stepU) & 0xfffff, v = (v - stepV) & 0xfffff) {
        // The pattern for the whole width of the box goes to the scratch row at the band's own
        // column positions, so scratch word k lines up with destination word k in the merge below.
        painter(reinterpret_cast<uint32_t*>(scratch) + (box.c0 >> 3), box.c0, u, v, list, s, tableOf(b), b->invertMask,
                scratchEnd);
        const uint32_t* sw = reinterpret_cast<const uint32_t*>(scratch);
        uint8_t* row = bandRow(b, int32_t(y));
        mergeGlyphRow(row, row + b->stride, box.rowOf(p->y, y), box.bytes, box.c, box.c0, box.c1,
                      [sw](int64_t k) { return sw[k]; });
    }
    return 0;
}

int renderHt4GlyphStochasticClipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t*,
                                    const uint64_t*, int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
    // Screen and level are both looked up again from the current state, so this painter does not
    // depend on the walk, only on the tile as a possible scratch row.
    const HalftoneScreen* s = htScreenForColourant(ctx, gsCurrent(ctx)->halftone, b->colourantName);
    if (!s) return E_VMerror;
    GlyphBox box;
    if (!tableOf(b) || !glyphBox(b, p, y0, y1, x0, x1, &box)) return 0;
    const HtValueRun list[2] = {{renderBandColourLevel(ctx, b) >> 8, int32_t(box.c1 - box.c0)}, {0, 0}};
    uint8_t* scratch = scratchRow(b);
    const uint8_t* scratchEnd = scratch + b->stride;
    const int64_t h = s->height > 0 ? s->height : 1;
    // The same rounding down as in the stochastic fill, so glyphs and fills meet in one pattern.
    int64_t block = (box.top - 1) / h, r = (box.top - 1) % h;
    if (r < 0) r += h, --block;
    for (int64_t y = box.top - 1; y >= box.low; --y) {
        renderHt4StochasticRow(reinterpret_cast<uint32_t*>(scratch) + (box.c0 >> 3), int32_t(box.c0 & 31),
                               box.c0 >> 5, r, block, list, s, tableOf(b), b->invertMask, scratchEnd);
        const uint32_t* sw = reinterpret_cast<const uint32_t*>(scratch);
        uint8_t* row = bandRow(b, int32_t(y));
        mergeGlyphRow(row, row + b->stride, box.rowOf(p->y, y), box.bytes, box.c, box.c0, box.c1,
                      [sw](int64_t k) { return sw[k]; });
        // Going down past row 0 of a block continues at the last row of the block before it.
        if (--r < 0) r += h, --block;
    }
    return 0;
}

namespace {

// The whole-glyph painters: the clipped twin over the glyph's own box.
template <GlyphPaintClipped Clipped>
int wholeGlyph(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word, const uint64_t* mask) {
    // The painter is a template argument, so each whole-glyph function below has the plain
    // signature the glyph list code wants while its drawing lives in one place. The box edges are
    // held within the 32-bit range.
    const CachedGlyph* g = p->glyph;
    if (!g) return 0;
    const int64_t y0 = int64_t(p->y) - g->height, x1 = int64_t(p->x) + g->width;
    return Clipped(ctx, b, p, word, mask, int32_t(std::max<int64_t>(y0, INT32_MIN)), p->y, p->x,
                   int32_t(std::min<int64_t>(x1, INT32_MAX)));
}

}  // namespace

int renderHt4GlyphBlock64(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* w, const uint64_t* m) {
    return wholeGlyph<renderHt4GlyphBlock64Clipped>(ctx, b, p, w, m);
}
int renderHt4GlyphBlock(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* w, const uint64_t* m) {
    return wholeGlyph<renderHt4GlyphBlockClipped>(ctx, b, p, w, m);
}
int renderHt4GlyphPattern(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* w, const uint64_t* m) {
    return wholeGlyph<renderHt4GlyphPatternClipped>(ctx, b, p, w, m);
}
int renderHt4GlyphAngled(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* w, const uint64_t* m) {
    return wholeGlyph<renderHt4GlyphAngledClipped>(ctx, b, p, w, m);
}
int renderHt4GlyphStochastic(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* w,
                             const uint64_t* m) {
    return wholeGlyph<renderHt4GlyphStochasticClipped>(ctx, b, p, w, m);
}

int renderHt4FillGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
                        ShapeObj* bounds) {
    const void* args[4] = {clip, glyphs, &count, bounds};
    if (int e = prePaint(ctx, b, 2, args)) return e;
    // An empty list is settled after the hook, so the hook sees that call as well.
    if (!bounds || !glyphs || count <= 0) return 0;
    ShapeObj* r = bounds;
    if (clip) {
        const VmValue v = shapeIntersect(ctx, bounds, clip, 1);
        if (vmIsCode(v)) return int(v);
        r = shapeOf(v);
    }
    if (!r || shapeIsEmpty(r)) return 0;
    // If clipping changes nothing, the glyph list can be drawn without limits; otherwise each
    // glyph is given the clipped shape r to respect.
    const bool inside = shapeEqual(bounds, r);
    uint64_t word = 0, mask = kFullMask;
    // The window is set up for the unclipped bounds, so its top lies at or above every glyph row
    // they cover.
    const int c = b->procs->selectPaint(ctx, b, 0, bounds, 2, &word, &mask);
    if (c == -2) return E_VMerror;
    GlyphPaint paint;
    GlyphPaintClipped clipped;
    // Painters for packed glyphs exist for solid paint alone; in the screened cases they stay
    // null.
    GlyphPaint packed = nullptr;
    GlyphPaintClipped packedClipped = nullptr;
    // Read after selectPaint, which may have replaced the tile.
    const HalftoneTile* t = privOf(b)->tile;
    switch (c) {
        case 0:
            paint = renderHt4GlyphBits, clipped = renderHt4GlyphBitsClipped;
            packed = renderPackedGlyphEntry, packedClipped = renderPackedGlyphClippedEntry;
            break;
        case 1:
            if (t && t->widthBits == 64) {
                paint = renderHt4GlyphBlock64, clipped = renderHt4GlyphBlock64Clipped;
                break;
            }
            paint = renderHt4GlyphBlock, clipped = renderHt4GlyphBlockClipped;
            break;
        case 2:
            // No tile was made for this paint (any tile left is an earlier
            // paint's): the pattern's own nibbles.
            paint = renderHt4GlyphPattern, clipped = renderHt4GlyphPatternClipped;
            break;
        case 3: paint = renderHt4GlyphAngled, clipped = renderHt4GlyphAngledClipped; break;
        case 4: paint = renderHt4GlyphStochastic, clipped = renderHt4GlyphStochasticClipped; break;
        default: return 0;
    }
    if (inside) return renderGlyphList(ctx, b, glyphs, count, &word, &mask, paint, packed);
    return renderGlyphListClipped(ctx, b, glyphs, count, r, &word, &mask, paint, clipped, packed, packedClipped);
}

namespace {

// The fill of a mask row's rectangles by paint case: 0 the fill word, 1 the
// one-word tile (a wider tile's rows come from the pattern), 2 the threshold
// rows, 3 and 4 the row painters.
int ht4MaskCaseFill(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, const uint64_t* word, const uint64_t* mask,
                    const void*) {
    Ht4Private* p = privOf(b);
    // The case comes from the private data selectPaint filled in, since the callback's arguments
    // do not carry it. Another paint selected before the rectangles are drawn would change how
    // they are filled.
    switch (p->paintCase) {
        case 0: return renderFillSpans(ctx, b, shape, word);
        case 1:
            if (p->tile && p->tile->widthBits == 64) return renderFillSpansTile64(ctx, b, shape, word, mask, p->tile);
            return renderHt4FillThresholdRows(ctx, b, shape);
        case 2: return renderHt4FillThresholdRows(ctx, b, shape);
        case 3: return renderHt4FillAngled(ctx, b, shape);
        case 4: return renderHt4FillStochastic(ctx, b, shape);
        default: return 0;
    }
}

// Rounds to the nearest row with exact halves going down: 22.5 gives floor(22.9995) = 22, while
// 22.51 gives 23.
int32_t maskRowEdge(float v) { return mathFloorToInt(v + 0.4995f); }

}  // namespace

int renderHt4ImageMaskRowAxis(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, const ImageRowRecord* row, int c,
                              const uint64_t* word) {
    if (!shape || shape->bandCount < 2 || !shape->bands || row->width <= 0 || !row->samples) return 0;
    const float* m = row->matrix;
    // Edges in band columns for the bit-range runs of case 0; the rectangle
    // painters of the other cases take device columns (a table of offset 0).
    if (int e = renderMaskEdgeTable(ctx, m[0], m[4], row->width, int32_t(b->pixelShift), c == 0 ? b->originX : 0))
        return e;
    const float v = float(row->row);
    // The lower edge of one image row is the upper edge of the next, rounded alike, so rows meet
    // without gap or overlap. With m[3] = 2.5 and m[5] = 10, row 4 covers device rows 20 and 21
    // and row 5 covers 22 to 24. A negative scale gives the edges in reverse, hence the swap.
    int32_t y0 = maskRowEdge(v * m[3] + m[5]), y1 = maskRowEdge((v + 1) * m[3] + m[5]);
    if (m[3] <= 0) std::swap(y0, y1);
    y0 = std::max(y0, shape->bands[0].y);
    y1 = std::min(y1, shape->bands[shape->bandCount - 1].y);
    if (y0 >= y1) return 0;
    // Starts at the group holding y0 and stops before the closing entry, because each group needs
    // the next one's y as its end.
    for (const ShapeBand* g = shapeFindRowGroup(shape, y0); g && g->y < y1 && g + 1 < shape->bands + shape->bandCount;
         ++g) {
        const int32_t top = std::max(y0, g->y), end = std::min(y1, g[1].y);
        if (top >= end || !g->x) continue;
        for (int32_t k = 0; k + 1 < g->count; k += 2) {
            // Solid paint draws its runs directly from the mask bits. The screened cases turn them
            // into rectangles, which ht4MaskCaseFill fills by paint case.
            const int e = c == 0 ? renderMaskRowRunsFlat(ctx, b, top, end, g->x[k], g->x[k + 1], row, word)
                                 : renderMaskRowRects(ctx, b, top, end, g->x[k], g->x[k + 1], row, word, &kFullMask,
                                                      ht4MaskCaseFill, nullptr);
            if (e) return e;
        }
    }
    return 0;
}

int renderHt4ImageMaskRow(VmContext* ctx, BandBuffer* b, ShapeObj* shape, const ImageRowRecord* row) {
    const void* args[2] = {shape, row};
    if (int e = prePaint(ctx, b, 7, args)) return e;
    if (!row) return 0;
    uint64_t word = 0, mask = kFullMask;
    // The mask's shape serves as the window bounds, and kind 1 asks for a window also with a
    // stochastic screen.
    const int c = b->procs->selectPaint(ctx, b, 0, shape, 1, &word, &mask);
    if (c == -2) return E_VMerror;
    if (c < 0) return 0;
    // The record's kind picks the placement: 1 and 2 have painters of their own, and any other
    // value goes by way of a path, which handles solid and screened paint alike.
    if (row->kind == 1) return renderHt4ImageMaskRowAxis(ctx, b, shape, row, c, &word);
    if (row->kind == 2 && c == 0) return renderMaskColumn(ctx, b, shape, row, &word, &kFullMask);
    if (row->kind == 2) return renderMaskColumnRects(ctx, b, shape, row, &word, &kFullMask, ht4MaskCaseFill, nullptr);
    return renderMaskRowByPath(ctx, b, shape, row, &word, &kFullMask, ht4MaskCaseFill, nullptr);
}

namespace {

// An image pixel: the lower of the sample's two values, or the upper where the
// screen at the table's level says so; the band's polarity inverts the nibble.
void ht4ImagePixel(BandBuffer* b, int64_t column, int32_t y, uint8_t sample) {
    const HtLevelTable* t = tableOf(b);
    // Images have a source of their own, apart from the fill paint, because each pixel brings its
    // own level and the source holds just the screen.
    const Ht1Source& src = privOf(b)->image;
    const bool inv = inverted(b);
    // The bit comes back in the band's polarity, and comparing it with inv turns it back into a
    // plain yes or no. If the lower value is 5 and the answer is yes, the nibble is 6, stored as 6
    // ^ 15 = 9 in an inverted band.
    const bool up = src.bit(column, y, uint8_t(t->screen[sample]), inv ? ~uint64_t(0) : 0) != inv;
    uint32_t nibble = uint32_t(t->lower[sample]) + (up ? 1 : 0);
    if (inv) nibble ^= 15;
    // Two pixels share a byte, the even column in the low nibble: column 7 is the high nibble of
    // byte 3. The other nibble is kept.
    uint8_t* p = bandRow(b, y) + (column >> 1);
    const int sh = int(column & 1) * 4;
    *p = uint8_t((*p & ~(15 << sh)) | (nibble << sh));
}

// A run of image pixels: each nibble as ht4ImagePixel makes it, the
// thresholds of the run found together.
void ht4ImageSpan(BandBuffer* b, int64_t c0, int32_t y, const uint8_t* samples, int32_t n, int32_t step) {
    const Ht1Source& src = privOf(b)->image;
    // Only a source of kind 2 can give its thresholds as a run. For others, or when none are
    // returned, the pixels are made one by one.
    const uint8_t* thresholds = src.kind == 2 ? renderHtSpanThresholds(src.screen, c0, y, n) : nullptr;
    if (!thresholds) {
        for (int32_t i = 0; i < n; ++i) ht4ImagePixel(b, c0 + i, y, samples[int64_t(i) * step]);
        return;
    }
    const HtLevelTable* t = tableOf(b);
    const uint32_t flip = inverted(b) ? 15 : 0;
    uint8_t* row = bandRow(b, y);
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t sample = samples[int64_t(i) * step];
        // The comparison passes on equality, as in the one-word tile, so an image pixel and a fill
        // of the same level choose the same value.
        uint32_t nibble = uint32_t(t->lower[sample]) + (t->screen[sample] >= thresholds[i] ? 1 : 0);
        nibble ^= flip;
        const int64_t column = c0 + i;
        uint8_t* p = row + (column >> 1);
        const int sh = int(column & 1) * 4;
        *p = uint8_t((*p & ~(15 << sh)) | (nibble << sh));
    }
}

}  // namespace

int renderHt4ImageRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                      const uint8_t* samples, int32_t width, int32_t, void*) {
    const void* args[4] = {clip, row, matrix, samples};
    if (int e = prePaint(ctx, b, 4, args)) return e;
    if (!row || !tableOf(b)) return 0;
    Ht4Private* p = privOf(b);
    // Level -1 selects the screen without binding it to one level, as each sample supplies its own
    // later.
    if (renderHtSelectScreen(ctx, b, -1, &p->image) < 0) return E_VMerror;
    const int32_t v = *static_cast<const int32_t*>(row);
    // A kind other than these names no other placement: rows along device columns.
    if (kind != 0 && kind != 1 && kind != 3) kind = 2;
    // These painters answer 1 when they leave the row to someone else; every other result, errors
    // included, is final. Rows they leave are placed pixel by pixel or span by span below, where
    // kind 3 is treated as 0.
    const int e = kind == 0 || kind == 3 ? renderHt4ImageGeneral(ctx, b, clip, v, matrix, samples, width)
                                         : renderHt4ImageAxis(ctx, b, clip, v, matrix, kind, samples, width);
    if (e != 1) return e;
    renderHtImagePlace(ctx, b, clip, *static_cast<const int32_t*>(row), matrix, kind == 3 ? 0 : kind, samples, width,
                       ht4ImagePixel, ht4ImageSpan);
    return 0;
}

int renderHt4ReleaseCaches(VmContext* ctx, BandBuffer* b) {
    // Frees what can be made again and keeps the private block, so the band can go on painting.
    // Paint and image are cleared as they refer to screens, and with no tile the stepping
    // operations of selectPaint return at once.
    if (Ht4Private* p = privOf(b)) {
        htTileFree(ctx, p->tile);
        p->tile = nullptr;
        p->paintCase = 0;
        p->screenId = 0;
        p->paint = Ht4Paint{};
        p->image = Ht1Source{};
        renderHt4ImageRelease(ctx, p);
    }
    return 0;
}

int renderHt4Destroy(VmContext* ctx, BandBuffer* b) {
    // Caches go first, as freeing them needs the private block. If that fails, the error is
    // returned and the block stays in place.
    if (b->procs && b->procs->releaseCaches)
        if (int e = b->procs->releaseCaches(ctx, b)) return e;
    if (Ht4Private* p = privOf(b)) {
        // The count is shared between holders, so it is lowered atomically and freed by whichever
        // holder brings it to zero.
        if (p->sharedRef && kplAtomicDecrement(p->sharedRef) == 0) memFree(ctx, p->sharedRef);
        p->sharedRef = nullptr;
    }
    memFree(ctx, b->priv);
    b->priv = nullptr;
    return 0;
}

// The order is fixed by BandProcs, and the slot numbers given to prePaint must match it. A null
// entry is an operation this format supplies no function for.
const BandProcs kHt4Procs = {
    renderHt4FillShape, renderHt4DrawLines, renderHt4FillGlyphs, nullptr, renderHt4ImageRow, nullptr, nullptr, renderHt4ImageMaskRow,
    nullptr,      renderHt4SelectPaint, renderHt4ReleaseCaches, renderHt4Destroy, nullptr,
};
