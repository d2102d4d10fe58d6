// The thin-line walk every format's line painters share.
#pragma once

#include <algorithm>
#include <cstdint>

#include "band.h"

namespace linewalk {

constexpr int64_t kOne24 = 0x1000000;

// The accumulator after k steps of the walk (at most one carry per step):
// the carries taken and the accumulator left.
inline int64_t skipSteps(int64_t* d, int64_t step, int64_t k) {
    const __int128 total = __int128(*d) - __int128(k) * step;
    int64_t carries = 0;
    if (total < 0) carries = int64_t((-total + kOne24 - 1) / kOne24);
    *d = int64_t(total + __int128(carries) * kOne24);
    return carries;
}

// Walks the pixels of a segment inside the rectangle [bx0, bx1) x [by0, by1):
// pixel(col, row) for single pixels, run(row, first, end) for horizontal runs,
// column(col, first, end) for vertical runs (rows first to end - 1, inside the
// rectangle's rows). Steps outside the rectangle are skipped in closed form,
// so that a document's huge segment costs no more than the band it crosses.
template <typename Pixel, typename Run, typename Column>
void walkSegment(const int64_t* seg, int64_t bx0, int64_t bx1, int64_t by0, int64_t by1, Pixel pixel, Run run,
                 Column column) {
    constexpr int64_t kLimit = int64_t(1) << 56;  // far beyond any band, and no overflow below
    auto lim = [](int64_t v) { return v < -kLimit ? -kLimit : v > kLimit ? kLimit : v; };
    int64_t xl, yl, xh, yh;
    if (seg[1] < seg[3]) {
        xl = lim(seg[0]), yl = lim(seg[1]), xh = lim(seg[2]), yh = lim(seg[3]);
    } else {
        xl = lim(seg[2]), yl = lim(seg[3]), xh = lim(seg[0]), yh = lim(seg[1]);
    }
    const int64_t dx = xh - xl, ax = dx < 0 ? -dx : dx, dy = yh - yl;
    const int sx = dx >= 0 ? 1 : -1;
    if (dx == 0 && dy == 0) {
        pixel(xl >> 12, yl >> 12);
        return;
    }
    if (dy > ax) {
        const int64_t n = ((yh + 4095) >> 12) - (yl >> 12);
        if (n <= 0) return;
        const float q = float(ax) / float(dy);
        const int64_t step = mathRoundToInt64(q * 16777216.0f);
        int64_t col = xl >> 12, row = yl >> 12;
        const int64_t first = std::max<int64_t>(0, by0 - row), end = std::min<int64_t>(n, by1 - row);
        if (step == 0) {
            if (first < end) column(col, row + first, row + end);
            return;
        }
        const int64_t c = mathRoundToInt64(float((yl & 4095) - 2048) * q) + (sx < 0 ? (xl & 4095) : 4096 - (xl & 4095));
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
            if ((sx > 0 && col >= bx1) || (sx < 0 && col < bx0)) return;  // left the band for good
            pixel(col, row);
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
        if (sx > 0)
            run(row, xl >> 12, (xh + 4095) >> 12);
        else
            run(row, xh >> 12, (xl + 4095) >> 12);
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
    if (double(row) - double(a) / 4096.0 + double(float(n - 1) * q) > double(yh >> 12)) --n;
    int64_t d = a * 4096;
    if (n > 0 && d < 0) {
        ++row;
        d += kOne24;
    }
    const int64_t first = std::max<int64_t>(0, sx > 0 ? bx0 - col : col - (bx1 - 1));
    const int64_t end = std::min<int64_t>(n, sx > 0 ? bx1 - col : col - bx0 + 1);
    if (first > 0) {
        row += skipSteps(&d, step, first);
        col += sx * first;
    }
    for (int64_t i = first; i < end; ++i) {
        if (row >= by1) return;  // rows only grow
        d -= step;
        pixel(col, row);
        col += sx;
        if (d < 0) {
            ++row;
            d += kOne24;
        }
    }
}

template <typename Pixel, typename Run>
void walkSegment(const int64_t* seg, int64_t bx0, int64_t bx1, int64_t by0, int64_t by1, Pixel pixel, Run run) {
    walkSegment(seg, bx0, bx1, by0, by1, pixel, run, [&](int64_t col, int64_t first, int64_t end) {
        for (int64_t y = first; y < end; ++y) pixel(col, y);
    });
}

}  // namespace linewalk

using linewalk::walkSegment;
