// The halftone tile of a screened band and the screen phases of device
// positions. Rows are laid out like band rows, so the tile bodies copy them
// word for word; rows that follow a brick-shifted screen down the page are
// advanced by shifting them inside the screen's horizontal period.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "halftoned.h"
#include "rasterprivate.h"

namespace {

constexpr int32_t kRepeatLimit = 1024;  // rows of a periodic tile at most
constexpr int64_t kTileWords = 4096;   // words of a tile a screened fill makes

int64_t gcd(int64_t a, int64_t b) {
    while (b) {
        const int64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

double nearest(double v) { return v >= 0 ? std::floor(v + 0.5) : -std::floor(-v + 0.5); }

// len (1..64) bits of a row from bit pos on, low bit first.
inline uint64_t readBits(const uint64_t* row, int64_t pos, int32_t len) {
    const int64_t w = pos >> 6;
    const int sh = int(pos & 63);
    uint64_t v = row[w] >> sh;
    if (sh && sh + len > 64) v |= row[w + 1] << (64 - sh);
    return len == 64 ? v : v & ((uint64_t(1) << len) - 1);
}

inline void writeBits(uint64_t* row, int64_t pos, int32_t len, uint64_t v) {
    for (int32_t done = 0; done < len;) {
        const int64_t p = pos + done;
        const int sh = int(p & 63);
        const int32_t n = std::min(len - done, 64 - sh);
        const uint64_t m = (n == 64 ? ~uint64_t(0) : ((uint64_t(1) << n) - 1)) << sh;
        row[p >> 6] = (row[p >> 6] & ~m) | (((v >> done) << sh) & m);
        done += n;
    }
}

}  // namespace

int32_t htScreenRepeatRows(const HalftoneScreen* s) {
    if (!s || (s->flags & HS_STOCHASTIC) || s->height <= 0 || s->cellWidth <= 0) return 0;
    const int64_t p = s->cellWidth, b = ((s->brickShift % p) + p) % p;
    const int64_t periods = b ? p / gcd(p, b) : 1;
    const int64_t v = int64_t(s->height) * periods;
    return v <= kRepeatLimit ? int32_t(v) : 0;
}

void htWalkStartPhase(const HalftoneScreen* s, int64_t x, int64_t topRow, int32_t* phaseX, int32_t* phaseY) {
    if (s->flags & HS_STOCHASTIC) {
        *phaseX = int32_t(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX));
        *phaseY = int32_t(std::clamp<int64_t>(topRow - 1, INT32_MIN, INT32_MAX));
    } else if (s->flags & HS_ACCURATE_CLASS) {
        htAccuratePhase(s, x, topRow - 1, phaseX, phaseY);
    } else {
        int64_t px = x, py = topRow - 1;
        htTilePhase(&px, &py, s);
        *phaseX = int32_t(px);
        *phaseY = int32_t(py);
    }
}

int32_t htTileRowsOf(const HalftoneScreen* s, bool* periodic) {
    // A screen that says it repeats exactly but gives no repeat is taken at its height.
    *periodic = (s->flags & HS_FITS) && s->brickHeight > 0;
    return *periodic ? s->brickHeight : std::max(s->height, 1);
}

namespace {

// Bits of a tile row: 64 for a one-word tile, else the band's row.
int64_t tileWidthBits(const BandBuffer* band, const HalftoneScreen* s, bool* wide) {
    const int shift = int(band->pixelShift);
    const int64_t p = int64_t(s->cellWidth) << shift;
    *wide = (s->flags & (HS_ACCURATE_CLASS | HS_STOCHASTIC)) || p <= 0 || (p & (p - 1)) || p > 64;
    const int64_t bandBits = ((int64_t(band->x1) + band->originX + 63) & ~int64_t(63)) << shift;
    return *wide ? std::max<int64_t>(bandBits, 64) : 64;
}

}  // namespace

HalftoneTile* htTileMake(VmContext* ctx, HalftoneTile* old, int64_t widthBits, int64_t rows, bool periodic, bool spare,
                         int32_t pixelBits, int32_t cellWidth, int32_t repeat) {
    if (old && old->widthBits == widthBits && old->rows == rows && old->periodic == uint32_t(periodic) &&
        old->spare == int32_t(spare) && old->pixelBits == pixelBits) {
        old->repeatRows = repeat;
        old->cellWidth = cellWidth;
        return old;
    }
    htTileFree(ctx, old);
    if (widthBits <= 0 || rows <= 0 || widthBits > (int64_t(1) << 34) / (rows + 1)) return nullptr;
    const int64_t bytes = widthBits * (rows + (spare ? 1 : 0)) / 8 + 8;
    auto* t = static_cast<HalftoneTile*>(rasterAlloc(ctx, sizeof(HalftoneTile) + size_t(bytes), false));
    if (!t) return nullptr;
    t->widthBits = int32_t(widthBits);
    t->rows = int32_t(rows);
    t->firstColumn = 0;
    t->endColumn = 0;
    t->rowBytes = int32_t(widthBits / 8);
    t->windowBase = 0;
    t->pixelBits = pixelBits;
    t->repeatRows = repeat;
    t->cellWidth = cellWidth;
    t->periodic = periodic ? 1u : 0u;
    t->grayLevel = 0;
    t->rowData = reinterpret_cast<uint64_t*>(t + 1);
    t->spare = spare ? 1 : 0;
    t->savedBase = 0;
    std::memset(t->rowData, 0, size_t(bytes));
    return t;
}

HalftoneTile* htTileObtain(VmContext* ctx, const BandBuffer* band, const HalftoneScreen* s, HalftoneTile* old) {
    if (!band || !s) {
        htTileFree(ctx, old);
        return nullptr;
    }
    const int shift = int(band->pixelShift);
    bool wide;
    const int64_t width = tileWidthBits(band, s, &wide);
    bool periodic;
    const int64_t rows = htTileRowsOf(s, &periodic);
    const bool spare = !periodic && !(s->flags & HS_STOCHASTIC);
    // The columns a tile's words are made for are the format's to set (selectPaint).
    return htTileMake(ctx, old, width, rows, periodic, spare, 1 << shift, s->cellWidth, s->brickHeight);
}

void htTileFree(VmContext* ctx, HalftoneTile* t) {
    if (t) memFree(ctx, t);
}

namespace {

// Bits [first, end) of a row of the tile, the shift in bits and the period in
// bits, when the row can be shifted (a whole period lies in the columns).
bool shiftRange(const HalftoneTile* t, int64_t* shift, int64_t* first, int64_t* end, int64_t* period) {
    const int64_t pb = t->pixelBits;
    *first = int64_t(t->firstColumn) * pb;
    *end = std::min<int64_t>(int64_t(t->endColumn) * pb, t->widthBits);
    *period = int64_t(t->cellWidth) * pb;
    if (*first >= *end || *period <= 0 || *period > *end - *first) return false;
    int64_t s = *shift * pb;
    if (s < 0 || s > *period) s = ((s % *period) + *period) % *period;
    *shift = s;
    return true;
}

// dst at x takes src at x + shift, or wrap at x + shift - period past the end,
// a word at a time from the left. dst may be src itself: every word is read
// before it is written and later words read only to the right of it.
void shiftRow(const uint64_t* src, const uint64_t* wrap, uint64_t* dst, int64_t shift, int64_t first, int64_t end,
              int64_t period) {
    for (int64_t x = first; x < end; x += 64) {
        const int32_t len = int32_t(std::min<int64_t>(64, end - x));
        uint64_t v = 0;
        for (int32_t done = 0; done < len;) {
            const int64_t q = x + shift + done;
            const bool wrapped = q >= end;
            const int64_t from = wrapped ? q - period : q;
            const int32_t n = int32_t(std::min<int64_t>(len - done, end - from));
            v |= readBits(wrapped ? wrap : src, from, n) << done;
            done += n;
        }
        writeBits(dst, x, len, v);
    }
}

}  // namespace

void htTileCopyRowShifted(HalftoneTile* t, int32_t a, int32_t b, int64_t shift) {
    const int32_t last = t ? t->rows - 1 + t->spare : -1;
    if (!t || a < 0 || b < 0 || a > last || b > last) return;
    int64_t first, end, period;
    if (!shiftRange(t, &shift, &first, &end, &period)) return;
    if (a == b) return;  // in place: a copy without shift changes nothing, others go through the spare row
    shiftRow(t->row(a), t->row(a), t->row(b), shift, first, end, period);
}

void htTileRotateRows(HalftoneTile* t, int64_t shift) {
    if (!t || !t->spare || t->rows <= 0) return;
    const int64_t cell = int64_t(t->cellWidth);
    if (cell <= 0 || ((shift % cell) + cell) % cell == 0) return;
    int64_t first, end, period;
    if (!shiftRange(t, &shift, &first, &end, &period)) return;
    // The last period of each row goes to the spare row; the row is then
    // shifted in place, its wrapped columns taken from that copy.
    uint64_t* spare = t->row(t->rows);
    const int64_t w0 = (end - period) >> 6, w1 = (end - 1) >> 6;
    for (int32_t r = 0; r < t->rows; ++r) {
        uint64_t* row = t->row(r);
        std::memcpy(spare + w0, row + w0, size_t(w1 - w0 + 1) * 8);
        shiftRow(row, spare, row, shift, first, end, period);
    }
}

void htCellReduce(int32_t* u, int32_t* v, const HalftoneScreen* s) {
    const double k1 = s->inverse[0], k2 = s->inverse[1], k3 = s->inverse[2], k4 = s->inverse[3];
    const double hx = s->lattice[0], hy = s->lattice[1], bx = s->lattice[2], vy = s->lattice[3];
    const double a = *u / 1048576.0, b = *v / 1048576.0;
    const double i = std::floor(a * k1 + b * k3), j = std::floor(a * k2 + b * k4);
    *u = int32_t(nearest((a - i * hx + j * bx) * 1048576.0));
    *v = int32_t(nearest((b - i * hy - j * vy) * 1048576.0));
}

void htDevicePhase(int64_t x, int64_t y, const HalftoneScreen* s, int32_t* u, int32_t* v) {
    const double k1 = s->inverse[0], k2 = s->inverse[1], k3 = s->inverse[2], k4 = s->inverse[3];
    const double hx = s->lattice[0], hy = s->lattice[1], bx = s->lattice[2], vy = s->lattice[3];
    // Angled cells count quarter rows; whole-pixel cells count rows.
    const uint32_t kind = s->flags & HS_ACCURATE_CLASS;
    const double e = double(x) + 0.5;
    const double d = (double(y) + 0.5) * (kind ? 4.0 : 1.0) - (kind == 2 ? 0.25 : 0.0);
    const double i = std::floor(d * k3 + e * k1), j = std::floor(d * k4 + e * k2);
    const double re = nearest((e - i * hx + j * bx) * 1048576.0), rd = nearest((d - i * hy - j * vy) * 1048576.0);
    const double cu = k1 * re + k3 * rd + double(s->inverse[4]) * 1048576.0;
    const double cv = k2 * re + k4 * rd + double(s->inverse[5]) * 1048576.0;
    *u = int32_t(int64_t(nearest(cu)) & 0xfffff);
    *v = int32_t(int64_t(nearest(cv)) & 0xfffff);
}


void htFillWindowRows(HalftoneTile* t, HtWordSource source, const void* paint) {
    const int64_t words = t->rowBytes / 8;
    for (int32_t r = 0; r < t->rows; ++r) {
        uint64_t* row = t->row(r);
        const int32_t y = int32_t(int64_t(t->windowBase) - 1 - r);
        for (int64_t k = 0; k < words; ++k) row[k] = source(paint, k, y);
    }
}

int renderHtPrepareTile(VmContext* ctx, BandBuffer* b, const HalftoneScreen* s, int level, HtWordSource source,
                        const void* paint, const HtTileState& st, const ShapeObj* bounds) {
    if (!s || (s->flags & (HS_STOCHASTIC | HS_ACCURATE_CLASS)) || s->height <= 0) return 2;
    const uint32_t id = uint32_t(s->screenId);
    HalftoneTile* t = *st.tile;
    bool wide;
    const int64_t width = tileWidthBits(b, s, &wide);
    // The same screen, level, polarity and band width take the rows as they are.
    if (t && *st.screenId == id && !*st.tileIsWindow && *st.tileLevel == level && *st.tileInvert == b->invertMask &&
        t->widthBits == width)
        return 1;
    bool periodic;
    const int64_t rows = htTileRowsOf(s, &periodic);
    // Rows a fill would seldom repay are painted straight from the pattern, as
    // are screens whose one-word rows would need a window.
    const int64_t period = s->cellWidth, bandWidth = int64_t(b->x1) - b->x0;
    const bool narrowUnshifted = st.tileNarrowScreens && periodic && period > 0 && period < bandWidth &&
                                 s->brickShift % period == 0;
    if ((!narrowUnshifted && width / 64 * rows > kTileWords) || (!periodic && !wide)) return 2;
    t = htTileObtain(ctx, b, s, t);
    *st.tile = t;
    if (!t) {
        *st.screenId = 0;
        return -2;
    }
    t->firstColumn = 0;
    t->endColumn = int32_t(int64_t(t->widthBits) / t->pixelBits);
    t->grayLevel = level;
    *st.screenId = id;
    *st.tileLevel = level;
    *st.tileInvert = b->invertMask;
    auto fill = [&] {
        if (st.rows) st.rows(st.rowsPaint, t);
        else htFillWindowRows(t, source, paint);
    };
    if (t->periodic) {
        t->windowBase = t->savedBase = t->rows;  // a scanline whose tile row is 0 lies below it
        fill();
        *st.tileIsWindow = 0;
        return 1;
    }
    // The window holds the rows of the tile height that contains the top row
    // of the paint's bounds (or of the band).
    int64_t top = b->y1;
    if (bounds && bounds->bandCount >= 1) top = bounds->bands[bounds->bandCount - 1].y;
    const int64_t h = t->rows;
    int64_t m = (top - 1) % h;
    if (m < 0) m += h;
    const int64_t base = top + h - m - 1;
    if (base > INT32_MAX || base < INT32_MIN + 2 * h) return 2;
    t->windowBase = t->savedBase = int32_t(base);
    fill();
    *st.tileIsWindow = 1;
    return 1;
}

int renderHtMoveWindow(const HalftoneScreen* s, int operation, int n, HtWordSource source, const void* paint,
                       HalftoneTile* t, HtRowsSource rows, const void* rowsPaint) {
    if (!t || t->periodic || t->rows <= 0) return 0;
    if (operation == 3) {
        t->savedBase = t->windowBase;
        return 0;
    }
    int64_t windows;  // windows moved down
    if (operation == 1) {
        windows = n < 1 ? 1 : n;
    } else if (operation == 2) {
        if (t->windowBase == t->savedBase) return 0;
        windows = (int64_t(t->windowBase) - t->savedBase) / t->rows;
    } else {
        return 0;
    }
    const int64_t base = int64_t(t->windowBase) - windows * t->rows;
    if (base > INT32_MAX || base < INT32_MIN + int64_t(2) * t->rows) return 0;
    t->windowBase = int32_t(base);
    const int64_t p = s ? s->cellWidth : 0;
    // One tile height down, the screen's rows move left by its brick shift.
    if (s && p > 0 && p <= int64_t(t->endColumn) - t->firstColumn && t->spare && t->rows == s->height) {
        const int64_t shift = ((windows % p) * (s->brickShift % p)) % p;
        htTileRotateRows(t, shift < 0 ? shift + p : shift);
        return 0;
    }
    if (rows) rows(rowsPaint, t);
    else htFillWindowRows(t, source, paint);
    return 0;
}
