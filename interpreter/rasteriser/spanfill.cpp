// Span fills: every span of a span shape becomes a run of bits inside the
// band's 64-bit words, stored plainly or combined through the paint modes.
#include <algorithm>
#include <cstring>

#include "halftoned.h"
#include "rasterprivate.h"

namespace {

// One span on one row: first word, m middle words, last word.
struct SpanWords {
    uint8_t* first;
    int64_t middle;  // -1: the span lies in one word
    uint64_t startMask, endMask;
    uint8_t* rowEnd;  // a row of an odd stride ends inside its last word
    uint8_t* row;     // the row's first byte
    int32_t y;        // the scanline
};

// The word at p, of which only the bytes before end exist.
// Whole words take one move; only a row's cut last word copies fewer bytes.
inline uint64_t load(const uint8_t* p, const uint8_t* end) {
    uint64_t v = 0;
    if (end - p >= 8) std::memcpy(&v, p, 8);
    else std::memcpy(&v, p, size_t(end - p));
    return v;
}
inline void store(uint8_t* p, const uint8_t* end, uint64_t v) {
    if (end - p >= 8) std::memcpy(p, &v, 8);
    else std::memcpy(p, &v, size_t(end - p));
}

// n whole words of the pattern c from p on. Long runs go through the
// library's block moves: a pattern of one repeated byte (every plain 8-bit
// colour) is a byte fill, any other doubles what is already written.
inline void fillWords(uint8_t* p, uint64_t c, int64_t n) {
    if (n < 8) {
        for (int64_t i = 0; i < n; ++i, p += 8) std::memcpy(p, &c, 8);
        return;
    }
    const size_t bytes = size_t(n) * 8;
    if (c == (c & 0xff) * 0x0101010101010101ull) {
        std::memset(p, int(c & 0xff), bytes);
        return;
    }
    std::memcpy(p, &c, 8);
    for (size_t done = 8; done < bytes;) {
        const size_t k = std::min(done, bytes - done);
        std::memcpy(p + done, p, k);
        done += k;
    }
}

// A kernel call on one word that may be cut by the row's end.
template <typename Kernel>
inline void combineOne(uint8_t* p, const uint8_t* end, Kernel kernel) {
    if (end - p >= 8) {
        kernel(reinterpret_cast<uint64_t*>(p));
        return;
    }
    uint64_t w = load(p, end);
    kernel(&w);
    store(p, end, w);
}

// Calls paint(span) for every span and row of the shape inside the band and its pixel memory.
template <typename Paint>
void walkSpans(const BandBuffer* b, const ShapeObj* shape, Paint paint) {
    int32_t rx0, rx1, ry0, ry1;
    bandPaintLimits(b, &rx0, &rx1, &ry0, &ry1);
    if (rx0 >= rx1 || ry0 >= ry1) return;
    const int shift = int(b->pixelShift);
    for (int32_t g = 0; g + 1 < shape->bandCount; ++g) {
        const ShapeBand& band = shape->bands[g];
        const int32_t top = band.y < ry0 ? ry0 : band.y;
        const int32_t end = shape->bands[g + 1].y > ry1 ? ry1 : shape->bands[g + 1].y;
        if (top >= end || band.count < 2 || !band.x) continue;
        for (int32_t y = top; y < end; ++y) {
            uint8_t* row = bandRow(b, y);
            uint8_t* const rowEnd = row + b->stride;
            for (int32_t i = 0; i + 1 < band.count; i += 2) {
                const int32_t xa = band.x[i] < rx0 ? rx0 : band.x[i];
                const int32_t xb = band.x[i + 1] > rx1 ? rx1 : band.x[i + 1];
                if (xa >= xb) continue;
                const int64_t bit = int64_t(xa + b->originX) << shift;
                const int64_t nbits = int64_t(xb - xa) << shift;
                SpanWords s;
                s.rowEnd = rowEnd;
                s.row = row;
                s.y = y;
                s.first = row + (bit >> 6) * 8;
                s.startMask = ~uint64_t(0) << (bit & 63);
                s.endMask = ~uint64_t(0) >> ((-(bit + nbits)) & 63);
                const int64_t v = nbits + (bit & 63) - 65;
                s.middle = v < 0 ? -1 : v >> 6;
                paint(s);
            }
        }
    }
}

}  // namespace

void bandPaintLimits(const BandBuffer* b, int32_t* x0, int32_t* x1, int32_t* y0, int32_t* y1) {
    // Columns and rows that lie both in the band and in its pixel memory (a
    // caller's stride or size may be smaller than the band).
    const uint64_t cells = b->pixelShift < 64 ? (b->stride * 8) >> b->pixelShift : 0;
    const int64_t xEnd = int64_t(b->x0) + int64_t(cells < uint64_t(INT32_MAX) ? cells : uint64_t(INT32_MAX));
    *x0 = b->x0;
    *x1 = int32_t(xEnd < b->x1 ? xEnd : b->x1);
    const uint64_t rows = b->stride ? b->size / b->stride : 0;
    const int64_t yStart = int64_t(b->y1) - int64_t(rows < uint64_t(INT32_MAX) ? rows : uint64_t(INT32_MAX));
    *y0 = int32_t(yStart > b->y0 ? yStart : b->y0);
    *y1 = b->y1;
    if (!b->buffer) *x1 = *x0;
}

int renderFillSpans(VmContext* ctx, BandBuffer* band, const ShapeObj* shape, const uint64_t* word) {
    const uint64_t c = *word;
    if (rasterCombining(ctx)) {
        const bool deep = rasterDeepLanes(ctx);
        auto masked = deep ? renderCombineLanes16Masked : renderCombineLanes8Masked;
        auto plain = deep ? renderCombineLanes16 : renderCombineLanes8;
        walkSpans(band, shape, [&](const SpanWords& s) {
            if (s.middle < 0) {
                combineOne(s.first, s.rowEnd, [&](uint64_t* w) { masked(ctx, w, s.startMask & s.endMask, c, 1); });
                return;
            }
            masked(ctx, reinterpret_cast<uint64_t*>(s.first), s.startMask, c, 1);
            plain(ctx, reinterpret_cast<uint64_t*>(s.first + 8), c, s.middle);
            combineOne(s.first + 8 + 8 * s.middle, s.rowEnd, [&](uint64_t* w) { masked(ctx, w, s.endMask, c, 1); });
        });
        return 0;
    }
    // A word the span covers whole is stored without reading it first: fresh
    // band memory is then written before it is ever read, and a read-mapped
    // page never has to be remapped for the write.
    const auto merge = [c](uint8_t* p, const uint8_t* e, uint64_t m) {
        store(p, e, m == ~uint64_t(0) ? c : (c & m) | (load(p, e) & ~m));
    };
    walkSpans(band, shape, [&](const SpanWords& s) {
        const uint8_t* e = s.rowEnd;
        if (s.middle < 0) {
            merge(s.first, e, s.startMask & s.endMask);
            return;
        }
        merge(s.first, e, s.startMask);
        // Middle words end before the last word starts, inside the row.
        uint8_t* p = s.first + 8;
        fillWords(p, c, s.middle);
        p += 8 * s.middle;
        merge(p, e, s.endMask);
    });
    return 0;
}

int renderFillSpansMasked(VmContext* ctx, BandBuffer* band, const ShapeObj* shape, const uint64_t* word,
                          const uint64_t* mask) {
    const uint64_t w = *mask, t = *word & w;
    if (rasterCombining(ctx)) {
        auto masked = rasterDeepLanes(ctx) ? renderCombineLanes16Masked : renderCombineLanes8Masked;
        walkSpans(band, shape, [&](const SpanWords& s) {
            if (s.middle < 0) {
                combineOne(s.first, s.rowEnd, [&](uint64_t* p) { masked(ctx, p, w & s.startMask & s.endMask, t, 1); });
                return;
            }
            masked(ctx, reinterpret_cast<uint64_t*>(s.first), w & s.startMask, t, 1);
            masked(ctx, reinterpret_cast<uint64_t*>(s.first + 8), w, t, s.middle);
            combineOne(s.first + 8 + 8 * s.middle, s.rowEnd, [&](uint64_t* p) { masked(ctx, p, w & s.endMask, t, 1); });
        });
        return 0;
    }
    walkSpans(band, shape, [&](const SpanWords& s) {
        const uint8_t* e = s.rowEnd;
        if (s.middle < 0) {
            const uint64_t m = w & s.startMask & s.endMask;
            store(s.first, e, (load(s.first, e) & ~m) | (t & m));
            return;
        }
        store(s.first, e, (load(s.first, e) & ~(w & s.startMask)) | (s.startMask & t));
        uint8_t* p = s.first + 8;
        for (int64_t i = 0; i < s.middle; ++i, p += 8) store(p, e, t | (load(p, e) & ~w));
        store(p, e, (load(p, e) & ~(w & s.endMask)) | (s.endMask & t));
    });
    return 0;
}

namespace {

// One span painted from a source of band words: src(k) is the word for band
// word k of the row; first and last words merged under their masks.
template <typename Source>
void paintSpanFrom(VmContext* ctx, const SpanWords& s, Source src, bool combine) {
    const uint8_t* e = s.rowEnd;
    const int64_t k = (s.first - s.row) / 8;
    if (combine) {
        const bool deep = rasterDeepLanes(ctx);
        auto masked = deep ? renderCombineLanes16Masked : renderCombineLanes8Masked;
        auto plain = deep ? renderCombineLanes16 : renderCombineLanes8;
        if (s.middle < 0) {
            combineOne(s.first, e, [&](uint64_t* w) { masked(ctx, w, s.startMask & s.endMask, src(k), 1); });
            return;
        }
        combineOne(s.first, e, [&](uint64_t* w) { masked(ctx, w, s.startMask, src(k), 1); });
        uint8_t* p = s.first + 8;
        for (int64_t i = 0; i < s.middle; ++i, p += 8)
            combineOne(p, e, [&](uint64_t* w) { plain(ctx, w, src(k + 1 + i), 1); });
        combineOne(p, e, [&](uint64_t* w) { masked(ctx, w, s.endMask, src(k + 1 + s.middle), 1); });
        return;
    }
    if (s.middle < 0) {
        const uint64_t m = s.startMask & s.endMask;
        store(s.first, e, (src(k) & m) | (load(s.first, e) & ~m));
        return;
    }
    store(s.first, e, (src(k) & s.startMask) | (load(s.first, e) & ~s.startMask));
    uint8_t* p = s.first + 8;
    for (int64_t i = 0; i < s.middle; ++i, p += 8) store(p, e, src(k + 1 + i));
    store(p, e, (src(k + 1 + s.middle) & s.endMask) | (load(p, e) & ~s.endMask));
}

// The tile word of band word k of a band-wide tile row (zero past the row).
inline uint64_t tileWord(const HalftoneTile* t, const uint64_t* row, int64_t k) {
    return k >= 0 && k < t->rowBytes / 8 ? row[k] : 0;
}

}  // namespace

int renderFillSpansTile64(VmContext* ctx, BandBuffer* band, const ShapeObj* shape, const uint64_t*, const uint64_t*,
                          const HalftoneTile* tile) {
    if (!tile || tile->rows <= 0) return 0;
    const bool combine = rasterCombining(ctx);
    walkSpans(band, shape, [&](const SpanWords& s) {
        const uint64_t p = *tile->row(tile->rowOf(s.y));
        paintSpanFrom(ctx, s, [p](int64_t) { return p; }, combine);
    });
    return 0;
}

int renderFillSpansTile256(VmContext* ctx, BandBuffer* band, const ShapeObj* shape, const uint64_t*, const uint64_t*,
                           const HalftoneTile* tile) {
    if (!tile || tile->rows <= 0 || tile->rowBytes < 32) return 0;
    const bool combine = rasterCombining(ctx);
    walkSpans(band, shape, [&](const SpanWords& s) {
        const uint64_t* q = tile->row(tile->rowOf(s.y));
        paintSpanFrom(ctx, s, [q](int64_t k) { return q[k & 3]; }, combine);
    });
    return 0;
}

namespace {

// A window tile's walk: rows from the top down, the tile advanced as they pass its lowest row.
int fillSpansWindow(VmContext* ctx, BandBuffer* band, const ShapeObj* shape, uint64_t* word, uint64_t* mask,
                    HalftoneTile* tile, bool combine) {
    int32_t rx0, rx1, ry0, ry1;
    bandPaintLimits(band, &rx0, &rx1, &ry0, &ry1);
    if (rx0 >= rx1 || ry0 >= ry1) return 0;
    const int shift = int(band->pixelShift);
    const int32_t R = tile->rows;
    for (int32_t g = shape->bandCount - 2; g >= 0; --g) {
        const ShapeBand& grp = shape->bands[g];
        if (grp.count < 2 || !grp.x) continue;
        const int32_t low = std::max(grp.y, ry0), top = std::min(shape->bands[g + 1].y, ry1);
        for (int32_t y = top - 1; y >= low; --y) {
            if (y >= tile->windowBase) {
                // Above the window (a later shape of one paint): back to the window selectPaint set up.
                const int c = band->procs->selectPaint(ctx, band, 2, nullptr, 0, word, mask);
                if (c < 0) return c == -2 ? E_VMerror : 0;
                if (y >= tile->windowBase) return 0;
            }
            if (int64_t(y) < int64_t(tile->windowBase) - R) {
                const int32_t before = tile->windowBase;
                const int64_t n = (int64_t(tile->windowBase) - y - 1) / R;
                const int c = band->procs->selectPaint(ctx, band, 1, nullptr, int(std::min<int64_t>(n, INT32_MAX)),
                                                       word, mask);
                if (c < 0) return c == -2 ? E_VMerror : 0;
                if (tile->windowBase >= before) return 0;  // a window that does not move ends the walk
            }
            const uint64_t* q = tile->row(tile->rowOf(y));
            uint8_t* row = bandRow(band, y);
            for (int32_t i = 0; i + 1 < grp.count; i += 2) {
                const int32_t xa = std::max(grp.x[i], rx0), xb = std::min(grp.x[i + 1], rx1);
                if (xa >= xb) continue;
                const int64_t bit = int64_t(xa + band->originX) << shift;
                const int64_t nbits = int64_t(xb - xa) << shift;
                SpanWords s;
                s.row = row;
                s.y = y;
                s.rowEnd = row + band->stride;
                s.first = row + (bit >> 6) * 8;
                s.startMask = ~uint64_t(0) << (bit & 63);
                s.endMask = ~uint64_t(0) >> ((-(bit + nbits)) & 63);
                const int64_t v = nbits + (bit & 63) - 65;
                s.middle = v < 0 ? -1 : v >> 6;
                paintSpanFrom(ctx, s, [&](int64_t k) { return tileWord(tile, q, k); }, combine);
            }
        }
    }
    return 0;
}

}  // namespace

int renderFillSpansTile(VmContext* ctx, BandBuffer* band, const ShapeObj* shape, uint64_t* word, uint64_t* mask,
                        HalftoneTile* tile) {
    if (!tile || tile->rows <= 0) return 0;
    const bool combine = rasterCombining(ctx);
    if (tile->periodic) {
        walkSpans(band, shape, [&](const SpanWords& s) {
            const uint64_t* q = tile->row(tile->rowOf(s.y));
            paintSpanFrom(ctx, s, [&](int64_t k) { return tileWord(tile, q, k); }, combine);
        });
        return 0;
    }
    return fillSpansWindow(ctx, band, shape, word, mask, tile, combine);
}

int renderFillSpansTileWrap(VmContext* ctx, BandBuffer* band, const ShapeObj* shape, uint64_t* word, uint64_t* mask,
                            HalftoneTile* tile) {
    if (!tile || tile->rows <= 0) return 0;
    if (tile->periodic) return renderFillSpansTile(ctx, band, shape, word, mask, tile);
    if (!shape || shape->bandCount < 2 || !shape->bands) return 0;
    const int64_t end = shape->bands[shape->bandCount - 1].y, R = tile->rows;
    if (int64_t(tile->windowBase) - R >= end) {
        // The window moves down to the block holding the shape's top row in one step, and stays remembered.
        const int32_t before = tile->windowBase;
        const int64_t n = (int64_t(tile->windowBase) - end) / R;
        int c = band->procs->selectPaint(ctx, band, 1, nullptr, int(std::min<int64_t>(n, INT32_MAX)), word, mask);
        if (c < 0) return c == -2 ? E_VMerror : 0;
        if (tile->windowBase >= before) return 0;
        c = band->procs->selectPaint(ctx, band, 3, nullptr, 0, word, mask);
        if (c < 0) return c == -2 ? E_VMerror : 0;
    }
    return fillSpansWindow(ctx, band, shape, word, mask, tile, rasterCombining(ctx));
}
