// Row painters of accurate (angled) screens in the 1-bit format. A band word
// of an accurate screen takes 64 pixels of one level-pattern row: the row and
// column that the cell phase of the word's first pixel gives. Phases step
// exactly (modulo one cell) from word to word and from row to row, so that a
// painter gives every pixel the bit that htThresholdAt gives it, wherever the
// run starts: fills, glyphs and image masks paint the same dots.
#include <cstring>

#include "halftoned.h"

namespace {

constexpr uint32_t kPhaseMask = 0xfffff;

inline uint64_t load(const uint64_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store(uint64_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Words: the pattern's words a row when fixed (0: the screen's). RowFixed: the
// first vector is horizontal, so the quarter row of a device row is the same
// for every word of it (angle kind 1).
template <int Words, bool RowFixed>
struct Walk {
    const HalftoneScreen* s;
    int64_t words;
    int32_t u, v;
    int64_t quarterRow;  // RowFixed: the quarter row's first pattern row
    int64_t offset;      // 64-bit words into a pattern of the current word's row
    int32_t shift;

    Walk(const HalftoneScreen* sc, int32_t u0, int32_t v0) : s(sc), u(u0), v(v0) {
        words = Words ? Words : sc->rowStride / 64;
        if (RowFixed) {
            const HtAccurateLattice& L = sc->accurate;
            const int64_t py = int64_t(v) * L.vec[3] - L.corner[1];
            int64_t q = py >> 30;
            q = q < 0 ? 0 : q >= sc->height ? sc->height - 1 : q;
            quarterRow = 4 * q;
        }
        place();
    }
    void place() {
        int64_t row, col;
        if (RowFixed) {
            const HtAccurateLattice& L = s->accurate;
            const int64_t px = int64_t(u) * L.vec[0] + int64_t(v) * L.vec[2] - L.corner[0];
            col = px >> 32;
            col = col < 0 ? 0 : col >= s->width ? s->width - 1 : col;
            row = quarterRow + ((px >> 30) & 3);
        } else {
            htAccuratePlace(s, u, v, &row, &col);
        }
        offset = row * words + (col >> 6);
        shift = int32_t(col & 63);
    }
    uint64_t word(const uint64_t* pattern) const {
        const uint64_t* p = pattern + offset;
        return shift ? (p[0] >> shift) | (p[1] << (64 - shift)) : p[0];
    }
    void next() {
        const HtAccurateLattice& L = s->accurate;
        u = int32_t((u + 64 * L.stepX[0]) & kPhaseMask);
        if (!RowFixed) v = int32_t((v + 64 * L.stepX[1]) & kPhaseMask);
        place();
    }
};

// One row (Pair false) or the row and the row at distance bytes (device row
// y + 1, phase one row step on) through the run list.
template <bool Pair, int Words, bool RowFixed>
void angledRows(uint64_t* out, int64_t distance, int32_t firstBit, int32_t u, int32_t v, const HtRun* runs,
                const HalftoneScreen* s) {
    if (!runs || runs->count <= 0 || !s) return;
    const HtAccurateLattice& L = s->accurate;
    uint64_t* out2 = Pair ? reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(out) + distance) : nullptr;
    Walk<Words, RowFixed> a(s, u, v);
    Walk<Words, RowFixed> b(s, Pair ? int32_t((u + L.stepY[0]) & kPhaseMask) : u,
                            Pair ? int32_t((v + L.stepY[1]) & kPhaseMask) : v);
    int32_t bit = firstBit & 63;
    const uint64_t keep = bit ? ~uint64_t(0) >> (64 - bit) : 0;
    uint64_t acc = load(out) & keep, acc2 = Pair ? load(out2) & keep : 0;
    int64_t k = 0;
    for (const HtRun* r = runs; r->count > 0; ++r) {
        int64_t left = r->count;
        while (left > 0) {
            const int32_t n = int32_t(left < 64 - bit ? left : 64 - bit);
            const uint64_t m = (n == 64 ? ~uint64_t(0) : ((uint64_t(1) << n) - 1)) << bit;
            acc |= a.word(r->pattern) & m;
            if (Pair) acc2 |= b.word(r->pattern) & m;
            bit += n;
            left -= n;
            if (bit == 64) {
                store(out + k, acc);
                if (Pair) store(out2 + k, acc2);
                ++k;
                bit = 0;
                acc = acc2 = 0;
                a.next();
                if (Pair) b.next();
            }
        }
    }
    if (bit) {
        const uint64_t above = ~uint64_t(0) << bit;
        store(out + k, (load(out + k) & above) | acc);
        if (Pair) store(out2 + k, (load(out2 + k) & above) | acc2);
    }
}

}  // namespace

// Rows of three words: cells whose box is at most 64 pixels wide.
void renderHt1AngledRow64(uint64_t* o, int64_t d, int32_t f, int32_t u, int32_t v, const HtRun* r,
                          const HalftoneScreen* s) {
    angledRows<false, 3, false>(o, d, f, u, v, r, s);
}
void renderHt1AngledRowPair64(uint64_t* o, int64_t d, int32_t f, int32_t u, int32_t v, const HtRun* r,
                              const HalftoneScreen* s) {
    angledRows<true, 3, false>(o, d, f, u, v, r, s);
}
// Kinds 2 and 3 step as kind 0: the phases step exactly, with no error term to spread.
void renderHt1AngledRow64K2(uint64_t* o, int64_t d, int32_t f, int32_t u, int32_t v, const HtRun* r,
                            const HalftoneScreen* s) {
    angledRows<false, 3, false>(o, d, f, u, v, r, s);
}
void renderHt1AngledRowPair64K2(uint64_t* o, int64_t d, int32_t f, int32_t u, int32_t v, const HtRun* r,
                                const HalftoneScreen* s) {
    angledRows<true, 3, false>(o, d, f, u, v, r, s);
}
void renderHt1AngledRow64K3(uint64_t* o, int64_t d, int32_t f, int32_t u, int32_t v, const HtRun* r,
                            const HalftoneScreen* s) {
    angledRows<false, 3, false>(o, d, f, u, v, r, s);
}
void renderHt1AngledRowPair64K3(uint64_t* o, int64_t d, int32_t f, int32_t u, int32_t v, const HtRun* r,
                                const HalftoneScreen* s) {
    angledRows<true, 3, false>(o, d, f, u, v, r, s);
}
void renderHt1AngledRowK1(uint64_t* o, int64_t d, int32_t f, int32_t u, int32_t v, const HtRun* r,
                          const HalftoneScreen* s) {
    angledRows<false, 0, true>(o, d, f, u, v, r, s);
}
void renderHt1AngledRowPairK1(uint64_t* o, int64_t d, int32_t f, int32_t u, int32_t v, const HtRun* r,
                              const HalftoneScreen* s) {
    angledRows<true, 0, true>(o, d, f, u, v, r, s);
}
void renderHt1AngledRow(uint64_t* o, int64_t d, int32_t f, int32_t u, int32_t v, const HtRun* r,
                        const HalftoneScreen* s) {
    angledRows<false, 0, false>(o, d, f, u, v, r, s);
}
void renderHt1AngledRowPair(uint64_t* o, int64_t d, int32_t f, int32_t u, int32_t v, const HtRun* r,
                            const HalftoneScreen* s) {
    angledRows<true, 0, false>(o, d, f, u, v, r, s);
}

void renderHt1AngledPainters(const HalftoneScreen* s, HtAngledRow* single, HtAngledRow* pair) {
    const uint32_t kind = s->flags & HS_ACCURATE_CLASS;
    // Kind 1 keeps its quarter row along a device row only when the first vector is horizontal.
    const bool rowFixed = kind == 1 && s->accurate.vec[1] == 0 && s->accurate.stepX[1] == 0;
    if (s->rowStride == 192) {
        if (kind == 3) {
            *single = renderHt1AngledRow64K3;
            *pair = renderHt1AngledRowPair64K3;
        } else if (kind == 2) {
            *single = renderHt1AngledRow64K2;
            *pair = renderHt1AngledRowPair64K2;
        } else {
            *single = renderHt1AngledRow64;
            *pair = renderHt1AngledRowPair64;
        }
    } else if (rowFixed) {
        *single = renderHt1AngledRowK1;
        *pair = renderHt1AngledRowPairK1;
    } else {
        *single = renderHt1AngledRow;
        *pair = renderHt1AngledRowPair;
    }
}

void renderHt1AngledTileRows(const HalftoneScreen* s, const uint64_t* pattern, int64_t firstColumn,
                             int64_t endColumn, uint8_t* rowData, int64_t rowStep, int64_t topRow, int32_t count) {
    if (!pattern || firstColumn >= endColumn || endColumn - firstColumn > INT32_MAX) return;
    const HtRun runs[2] = {{pattern, int32_t(endColumn - firstColumn)}, {nullptr, 0}};
    renderHt1AngledRunRows(s, runs, firstColumn, rowData, rowStep, topRow, count);
}

void renderHt1AngledRunRows(const HalftoneScreen* s, const HtRun* runs, int64_t firstColumn, uint8_t* rowData,
                            int64_t rowStep, int64_t topRow, int32_t count) {
    if (!s || !runs || !rowData || count <= 0) return;
    HtAngledRow one, two;
    renderHt1AngledPainters(s, &one, &two);
    const int64_t word = firstColumn >> 6;
    const int32_t firstBit = int32_t(firstColumn & 63);
    int32_t u, v;
    int64_t y = topRow - 1;
    htAccuratePhase(s, word * 64, y, &u, &v);
    const int64_t su = s->accurate.stepY[0], sv = s->accurate.stepY[1];
    int32_t k = 0;
    for (; k + 1 < count; k += 2, y -= 2) {
        // The pair paints device rows y - 1 (row k + 1) and y (row k, one row up).
        const int32_t lu = int32_t((u - su) & kPhaseMask), lv = int32_t((v - sv) & kPhaseMask);
        uint8_t* low = rowData + int64_t(k + 1) * rowStep;
        two(reinterpret_cast<uint64_t*>(low + word * 8), -rowStep, firstBit, lu, lv, runs, s);
        u = int32_t((u - 2 * su) & kPhaseMask);
        v = int32_t((v - 2 * sv) & kPhaseMask);
    }
    if (k < count)
        one(reinterpret_cast<uint64_t*>(rowData + int64_t(k) * rowStep + word * 8), 0, firstBit, u, v, runs, s);
}
