// Zero-width lines into the contone bands: one pixel per row for steep
// segments, one per column for shallow ones, stepping a 24-bit fraction;
// axis-parallel segments become straight runs.
#include <algorithm>
#include <cstring>

#include "linewalk.h"
#include "rasterprivate.h"

namespace {

inline uint64_t loadWord(const uint8_t* p, const uint8_t* end) {
    uint64_t v = 0;
    std::memcpy(&v, p, end - p < 8 ? size_t(end - p) : 8);
    return v;
}
inline void storeWord(uint8_t* p, const uint8_t* end, uint64_t v) {
    std::memcpy(p, &v, end - p < 8 ? size_t(end - p) : 8);
}

// One format's pixel writes. Bytes: 1 (8-bit) or 2 (16-bit); Combines: false
// for the palette, whose indices are always stored.
template <int Bytes, bool Combines>
struct LineOut {
    VmContext* ctx;
    BandBuffer* b;
    uint64_t word;
    bool combine;
    int32_t bx0, bx1, by0, by1;

    LineOut(VmContext* c, BandBuffer* band, uint64_t w) : ctx(c), b(band), word(w) {
        combine = Combines && rasterCombining(c);
        // Through locals: the record's address kept to itself, its fields stay in registers.
        int32_t x0, x1, y0, y1;
        bandPaintLimits(band, &x0, &x1, &y0, &y1);
        bx0 = x0, bx1 = x1, by0 = y0, by1 = y1;
    }

    // Coordinates come from documents: nothing outside the band's rows and columns.
    void pixel(int64_t x, int64_t y) {
        if (x < bx0 || x >= bx1 || y < by0 || y >= by1) return;
        uint8_t* p = bandRow(b, int32_t(y)) + (x + b->originX) * Bytes;
        if (Bytes == 1) {
            if (combine) renderCombineBytes(ctx, p, uint8_t(word), 1);
            else *p = uint8_t(word);
        } else {
            const uint8_t v[2] = {uint8_t(word), uint8_t(word >> 8)};
            if (combine) renderCombineValues16(ctx, reinterpret_cast<uint16_t*>(p), v, 1);
            else std::memcpy(p, v, 2);
        }
    }

    void combineWord(uint8_t* p, const uint8_t* end, uint64_t mask) {
        uint64_t w = loadWord(p, end);
        if (mask == ~uint64_t(0)) {
            if (Bytes == 1) renderCombineLanes8(ctx, &w, word, 1);
            else renderCombineLanes16(ctx, &w, word, 1);
        } else {
            if (Bytes == 1) renderCombineLanes8Masked(ctx, &w, mask, word, 1);
            else renderCombineLanes16Masked(ctx, &w, mask, word, 1);
        }
        storeWord(p, end, w);
    }

    // Columns [first, end) of row y with the whole fill word: head and tail
    // words under their masks, the words between whole.
    void run(int64_t y, int64_t first, int64_t end) {
        if (y < by0 || y >= by1) return;
        first = std::max<int64_t>(first, bx0);
        end = std::min<int64_t>(end, bx1);
        if (first >= end) return;
        uint8_t* row = bandRow(b, int32_t(y));
        const uint8_t* rowEnd = row + b->stride;
        const int64_t s = (first + b->originX) * Bytes, e = (end + b->originX) * Bytes;
        const uint64_t head = ~uint64_t(0) << (8 * (s & 7));
        const uint64_t tail = ~uint64_t(0) >> ((64 - 8 * (e & 7)) & 63);
        int64_t w0 = s >> 3;
        const int64_t w1 = (e - 1) >> 3;  // the last word touched
        auto put = [&](int64_t wi, uint64_t mask) {
            uint8_t* p = row + wi * 8;
            if (combine) {
                combineWord(p, rowEnd, mask);
                return;
            }
            const uint64_t old = mask == ~uint64_t(0) ? 0 : loadWord(p, rowEnd);
            storeWord(p, rowEnd, (word & mask) | (old & ~mask));
        };
        if (w0 == w1) {
            put(w0, head & tail);
            return;
        }
        put(w0++, head);
        for (; w0 < w1; ++w0) put(w0, ~uint64_t(0));
        put(w1, tail);
    }
};

template <int Bytes, bool Combines>
void walkLine(VmContext* ctx, BandBuffer* b, const int64_t* seg, uint64_t word) {
    LineOut<Bytes, Combines> out(ctx, b, word);
    if (out.bx0 >= out.bx1 || out.by0 >= out.by1) return;
    walkSegment(
        seg, out.bx0, out.bx1, out.by0, out.by1, [&](int64_t x, int64_t y) { out.pixel(x, y); },
        [&](int64_t y, int64_t first, int64_t end) { out.run(y, first, end); });
}

}  // namespace

int renderSep8Line(VmContext* ctx, BandBuffer* band, const int64_t* segment, const uint64_t* word, const uint64_t*) {
    walkLine<1, true>(ctx, band, segment, *word);
    return 0;
}

int renderSep16Line(VmContext* ctx, BandBuffer* band, const int64_t* segment, const uint64_t* word, const uint64_t*) {
    walkLine<2, true>(ctx, band, segment, *word);
    return 0;
}

int renderPal16Line(VmContext* ctx, BandBuffer* band, const int64_t* segment, const uint64_t* word, const uint64_t*) {
    walkLine<2, false>(ctx, band, segment, *word);
    return 0;
}

LinePaint const kSep8Line = renderSep8Line;
LinePaint const kSep16Line = renderSep16Line;
LinePaint const kPal16Line = renderPal16Line;
