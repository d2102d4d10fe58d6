// Zero-width lines into the contone bands: one pixel per row for steep
// segments, one per column for shallow ones, stepping a 24-bit fraction;
// axis-parallel segments become straight runs.
#include <algorithm>
#include <cstring>

#include "rasterprivate.h"

namespace {

constexpr int64_t kOne24 = 0x1000000;

// Steps k of the walk at once (at most one carry each): the carries taken,
// the accumulator left. A document's segment far outside the band costs
// nothing for the pixels it never paints.
int64_t skipSteps(int64_t* d, int64_t step, int64_t k) {
    const __int128 total = __int128(*d) - __int128(k) * step;
    int64_t carries = 0;
    if (total < 0) carries = int64_t((-total + kOne24 - 1) / kOne24);
    *d = int64_t(total + __int128(carries) * kOne24);
    return carries;
}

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
    // Far beyond any band, and no overflow in the sums below.
    auto lim = [](int64_t v) { return std::clamp<int64_t>(v, -(int64_t(1) << 56), int64_t(1) << 56); };
    // The low end is the start: (x1, y1) when the two ys are equal.
    int64_t xl, yl, xh, yh;
    if (seg[1] < seg[3]) xl = lim(seg[0]), yl = lim(seg[1]), xh = lim(seg[2]), yh = lim(seg[3]);
    else xl = lim(seg[2]), yl = lim(seg[3]), xh = lim(seg[0]), yh = lim(seg[1]);
    const int64_t dx = xh - xl, ax = dx < 0 ? -dx : dx, dy = yh - yl;
    const int sx = dx >= 0 ? 1 : -1;
    if (dx == 0 && dy == 0) {
        out.pixel(xl >> 12, yl >> 12);
        return;
    }
    if (dy > ax) {
        const int64_t n = ((yh + 4095) >> 12) - (yl >> 12);
        if (n <= 0) return;
        const float q = float(ax) / float(dy);
        const int64_t step = mathRoundToInt64(q * 16777216.0f);
        int64_t col = xl >> 12, row = yl >> 12;
        const int64_t first = std::max<int64_t>(0, out.by0 - row), end = std::min<int64_t>(n, out.by1 - row);
        if (step == 0) {
            for (int64_t i = first; i < end; ++i) out.pixel(col, row + i);
            return;
        }
        const int64_t c =
            mathRoundToInt64(float((yl & 4095) - 2048) * q) + (sx < 0 ? (xl & 4095) : 4096 - (xl & 4095));
        int64_t d = c * 4096;
        if (d < 0) {
            col += sx;
            d += kOne24;
        }
        if (first > 0) {
            col += sx * skipSteps(&d, step, first);
            row += first;
        }
        for (int64_t i = first; i < end; ++i, ++row) {
            if ((sx > 0 && col >= out.bx1) || (sx < 0 && col < out.bx0)) return;  // left the band for good
            out.pixel(col, row);
            d -= step;
            if (d < 0) {
                col += sx;
                d += kOne24;
            }
        }
        return;
    }
    const float q = float(dy) / float(ax);
    const int64_t step = mathRoundToInt64(q * 16777216.0f);
    int64_t row = yl >> 12;
    if (step == 0) {
        if (sx > 0) out.run(row, xl >> 12, (xh + 4095) >> 12);
        else out.run(row, xh >> 12, (xl + 4095) >> 12);
        return;
    }
    const int64_t c0 = mathRoundToInt64(float(2048 - (xl & 4095)) * q);
    int64_t col, n, a;
    if (sx > 0) {
        col = xl >> 12;
        n = ((xh + 4095) >> 12) - col;
        a = 4096 - (yl & 4095) - c0;
    } else {
        col = (xl - 1) >> 12;
        n = col - (xh >> 12) + 1;
        a = c0 - (yl & 4095) + 4096;
    }
    // The last pixel is dropped when the walk would end above the high end's row.
    if (double(row) - double(a) * (1.0 / 4096.0) + double(float(n - 1) * q) > double(yh >> 12)) --n;
    int64_t d = a * 4096;
    if (n > 0 && d < 0) {
        ++row;
        d += kOne24;
    }
    const int64_t first = std::max<int64_t>(0, sx > 0 ? out.bx0 - col : col - (out.bx1 - 1));
    const int64_t end = std::min<int64_t>(n, sx > 0 ? out.bx1 - col : col - out.bx0 + 1);
    if (first > 0) {
        row += skipSteps(&d, step, first);
        col += sx * first;
    }
    for (int64_t i = first; i < end; ++i) {
        if (row >= out.by1) return;  // rows only grow
        d -= step;
        out.pixel(col, row);
        col += sx;
        if (d < 0) {
            ++row;
            d += kOne24;
        }
    }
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
