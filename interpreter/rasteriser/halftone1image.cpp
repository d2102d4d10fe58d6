// Image rows along device rows (kind 1) and device columns (kind 2) into the
// 1-bit halftoned format. Every row of one image maps its samples to the same
// device columns (kind 1) or rows (kind 2), so where the samples fall is found
// once an image and band, kept in the format's private record (a run list,
// and a pixel-to-sample map where samples are narrower than pixels), and each
// further row only takes the level patterns of its own samples. Up-sampled
// runs are copied from the level patterns, several bits at a time.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "halftoned.h"
#include "rasterprivate.h"

namespace {

constexpr float kFar = 2049870720.0f;
bool nearOrigin(float v) { return v > -kFar && v < kFar; }
int64_t f14(float x) { return mathRoundToInt64(x * 16384.0f); }
int64_t roundAway(double v) { return int64_t(v < 0 ? v - 0.5 : v + 0.5); }
int32_t clamp32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN + 1, INT32_MAX)); }

inline uint64_t loadCut(const uint8_t* p, const uint8_t* end) {
    uint64_t v = 0;
    std::memcpy(&v, p, end - p < 8 ? size_t(end - p) : 8);
    return v;
}
inline void storeCut(uint8_t* p, const uint8_t* end, uint64_t v) { std::memcpy(p, &v, end - p < 8 ? size_t(end - p) : 8); }

bool sameMatrix(const float* a, const float* b) { return std::memcmp(a, b, 6 * sizeof(float)) == 0; }

// imgRuns with room for n entries and the end entry.
template <class P>
bool runsRoom(VmContext* ctx, P* p, int64_t n) {
    using Run = std::remove_pointer_t<decltype(p->imgRuns)>;
    if (p->imgRuns && p->imgRunsRoom > n) return true;
    if (n + 1 > INT32_MAX / int64_t(sizeof(Run))) return false;
    memFree(ctx, p->imgRuns);
    p->imgRuns = static_cast<Run*>(memAlloc(ctx, size_t(n + 1) * sizeof(Run)));
    p->imgRunsRoom = p->imgRuns ? int32_t(n + 1) : 0;
    p->imgRunsEnd = p->imgRuns;
    return p->imgRuns != nullptr;
}

// The walk of a threshold screen down a phase column.
struct PhaseWalk {
    const HalftoneScreen* s;
    int32_t px, py;
    const ScreenRowRun* row;
    const ScreenColumnRun* column;
    PhaseWalk(const HalftoneScreen* screen, int64_t c, int64_t y) : s(screen) {
        int64_t x = c, r = y;
        htTilePhase(&x, &r, s);
        px = int32_t(x), py = int32_t(r);
        row = &s->rowRuns[py];
        column = &s->columnRuns[px];
    }
    // From a phase column and row already found (htTilePhase).
    PhaseWalk(const HalftoneScreen* screen, int32_t phaseColumn, int32_t phaseRow, bool)
        : s(screen), px(phaseColumn), py(phaseRow) {
        row = &s->rowRuns[py];
        column = &s->columnRuns[px];
    }
    void down() {
        if (--py < 0) {
            px = column->column;
            py = column->row;
            row = column->rowRun;
            column = column->next;
        } else {
            row = &s->rowRuns[py];
        }
    }
};

// One device row from a run list (total pixels at most), from band column c
// on: each pixel takes the bit of its run's level pattern at its phase
// column, starting at w.px of phase row w.py and jumping with the row runs.
// Bits outside the runs keep their value. Two: also the row below (at
// row + stride), from the pattern row above (stored row 0, the row a walk
// down a column reaches after phase row 0, when w.py is 0), by the same walk.
template <bool Two>
void thresholdRows(uint8_t* row, int64_t stride, const uint8_t* rowEnd, int64_t c, const HtRun* runs, int64_t total,
                   const PhaseWalk& w) {
    const HalftoneScreen* s = w.s;
    const int64_t words = s->rowStride / 64, rowBits = s->rowStride;
    const int64_t rowOffset = int64_t(w.py + 1) * words;
    int64_t q = w.px, left = rowBits - w.px;
    const ScreenRowRun* rr = w.row;
    int64_t pos = c >> 6;
    int32_t bit = int32_t(c & 63), firstBit = bit;
    uint64_t out = 0, out2 = 0;
    auto store = [&](int32_t endBit) {
        uint64_t m = endBit >= 64 ? ~uint64_t(0) : (uint64_t(1) << endBit) - 1;
        m &= ~uint64_t(0) << firstBit;
        uint8_t* p = row + pos * 8;
        storeCut(p, rowEnd, (loadCut(p, rowEnd) & ~m) | (out & m));
        if constexpr (Two) {
            p += stride;
            storeCut(p, rowEnd + stride, (loadCut(p, rowEnd + stride) & ~m) | (out2 & m));
        }
    };
    for (const HtRun* r = runs; r->count > 0 && total > 0; ++r) {
        int64_t n = std::min<int64_t>(r->count, total);
        total -= n;
        const uint64_t* prow = r->pattern + rowOffset;
        while (n > 0) {
            const int64_t k = std::min<int64_t>({n, left, 64 - bit});
            const int64_t wi = q >> 6, sh = q & 63;
            const uint64_t keep = k < 64 ? (uint64_t(1) << k) - 1 : ~uint64_t(0);
            uint64_t bits = prow[wi] >> sh;
            if (sh && wi + 1 < words) bits |= prow[wi + 1] << (64 - sh);
            out |= (bits & keep) << bit;
            if constexpr (Two) {
                const uint64_t* above = prow - words;
                uint64_t bits2 = above[wi] >> sh;
                if (sh && wi + 1 < words) bits2 |= above[wi + 1] << (64 - sh);
                out2 |= (bits2 & keep) << bit;
            }
            bit += int32_t(k), q += k, left -= k, n -= k;
            if (left == 0) {
                q -= rr->length;
                left = rr->length;
                prow += rr->patternStep / 8;
                rr = rr->next;
            }
            if (bit == 64) {
                store(64);
                out = 0, out2 = 0, bit = 0, firstBit = 0, ++pos;
            }
        }
    }
    if (bit > firstBit) store(bit);
}

void thresholdRow(uint8_t* row, const uint8_t* rowEnd, int64_t c, const HtRun* runs, int64_t total,
                  const PhaseWalk& w) {
    thresholdRows<false>(row, 0, rowEnd, c, runs, total, w);
}

} // namespace

// Stochastic screens: each 32-bit band word takes the 32-bit word of its
// run's pattern row t at the random offset of its word column and tile row u.
void renderHt1StochasticRowPair(uint32_t* out, int64_t distance, int32_t firstBit, int64_t column, int64_t t,
                                int64_t u, const HtRun* runs, const HalftoneScreen* s) {
    uint32_t* second = distance ? reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + distance) : nullptr;
    int32_t bit = firstBit;
    uint32_t acc[2] = {0, 0}, keep = bit ? (1u << bit) - 1 : 0;
    auto offset = [&](int64_t b) {
        const uint32_t e = ((b ^ u) & 1) ? 8 : 0;
        return int64_t(((e + s->randomTable[uint64_t(b ^ (u * 13)) & 0xfff]) & 63) >> 2);
    };
    auto store = [&](uint32_t* word, uint32_t v, uint32_t mask) {
        uint32_t old;
        std::memcpy(&old, word, 4);
        old = (old & ~mask) | (v & mask);
        std::memcpy(word, &old, 4);
    };
    int64_t at = offset(column);
    for (const HtRun* r = runs; r->count > 0; ++r) {
        const uint32_t* row = reinterpret_cast<const uint32_t*>(r->pattern) + t * 16;
        for (int64_t n = r->count; n > 0;) {
            const int32_t k = int32_t(std::min<int64_t>(n, 32 - bit));
            const uint32_t m = (k == 32 ? ~0u : ((1u << k) - 1)) << bit;
            acc[0] |= row[at] & m;
            if (second) acc[1] |= row[at - 16] & m;
            bit += k, n -= k;
            if (bit == 32) {
                store(out, acc[0], ~keep);
                if (second) store(second++, acc[1], ~keep);
                ++out;
                acc[0] = acc[1] = 0, keep = 0, bit = 0;
                at = offset(++column);
            }
        }
    }
    if (bit > 0) {
        const uint32_t m = ((1u << bit) - 1) & ~keep;
        store(out, acc[0], m);
        if (second) store(second, acc[1], m);
    }
}

void renderHt1StochasticRow(uint32_t* out, int32_t firstBit, int64_t column, int64_t t, int64_t u, const HtRun* runs,
                            const HalftoneScreen* s) {
    renderHt1StochasticRowPair(out, 0, firstBit, column, t, u, runs, s);
}

namespace {

// The pattern row and tile row of device row y under a stochastic screen.
void stochasticPhase(const HalftoneScreen* s, int64_t y, int64_t* t, int64_t* u) {
    const int64_t h = s->height > 0 ? s->height : 1;
    *u = y / h, *t = y % h;
    if (*t < 0) *t += h, --*u;
}

// Kind 1 blocks of a stochastic screen: rows from topRow down, two at a time
// while both lie in one tile row.
void stochasticRunRows(BandBuffer* b, int64_t c, int32_t topRow, int32_t rows, const HalftoneScreen* s,
                       const HtRun* runs) {
    int64_t t, u;
    stochasticPhase(s, topRow, &t, &u);
    const int64_t h = s->height > 0 ? s->height : 1;
    for (int32_t k = 0; k < rows;) {
        auto* word = reinterpret_cast<uint32_t*>(bandRow(b, topRow - k) + (c >> 5) * 4);
        int step = 1;
        if (t > 0 && rows - k >= 2) {
            renderHt1StochasticRowPair(word, b->stride, int32_t(c & 31), c >> 5, t, u, runs, s);
            step = 2;
        } else {
            renderHt1StochasticRow(word, int32_t(c & 31), c >> 5, t, u, runs, s);
        }
        k += step, t -= step;
        if (t < 0) t += h, --u;
    }
}

int64_t floorDiv(int64_t a, int64_t d) { return a / d - ((a % d != 0) && ((a < 0) != (d < 0))); }
int64_t ceilDiv(int64_t a, int64_t d) { return -floorDiv(-a, d); }

// Where samples are narrower than pixels, the sample of each pixel, walked in
// device distance: t is the extent of the current sample beyond the pixel's
// centre, less one (offset for the first); a pixel moves on one sample and
// then past those that hold no pixel centre, the first pixel past those
// before its centre. fn(j, i) gets pixel j and sample i (from the first, in
// the stepping direction); the walk ends with the samples.
template <class Fn>
int64_t walkSamples(int64_t offset, int64_t X, int64_t pixels, int64_t count, Fn&& fn) {
    int64_t t = offset, i = 0, j = 0;
    while (t < 0 && i + 1 < count) ++i, t += X;
    for (; j < pixels && i < count; ++j) {
        fn(j, i);
        ++i;
        t += X - 16384;
        while (t < 0 && i < count) ++i, t += X;
    }
    return j;
}

// Kind 1 blocks of samples narrower than pixels under a threshold screen:
// each pixel's sample (index[j] for pixel j) against its threshold.
// Rows from row (band column 0) on, a stride apart, the phase from w.
void thresholdIndexedRows(uint8_t* top, int64_t stride, int64_t c, int32_t pixels, int32_t rows, PhaseWalk w,
                          const uint8_t* samples, const int32_t* index, uint64_t invertMask) {
    const HalftoneScreen* s = w.s;
    const uint64_t invert = (invertMask & 1) ? ~uint64_t(0) : 0;
    for (int32_t k = 0; k < rows; ++k, w.down()) {
        uint8_t* row = top + k * stride;
        const uint8_t* rowEnd = row + stride;
        const uint8_t* t = s->data + int64_t(w.py + 1) * s->rowStride + w.px;
        int64_t left = s->rowStride - w.px;
        const ScreenRowRun* rr = w.row;
        int64_t pos = c >> 6;
        int32_t bit = int32_t(c & 63), firstBit = bit;
        uint64_t out = 0;
        for (int32_t j = 0; j < pixels; ++j) {
            out |= uint64_t(samples[index[j]] >= *t) << bit;
            ++t;
            if (--left == 0) {
                t += rr->thresholdStep;
                left = rr->length;
                rr = rr->next;
            }
            if (++bit == 64) {
                uint8_t* p = row + pos * 8;
                const uint64_t m = ~uint64_t(0) << firstBit;
                storeCut(p, rowEnd, (loadCut(p, rowEnd) & ~m) | ((out ^ invert) & m));
                out = 0, bit = 0, firstBit = 0, ++pos;
            }
        }
        if (bit > firstBit) {
            uint8_t* p = row + pos * 8;
            const uint64_t m = ((uint64_t(1) << bit) - 1) & (~uint64_t(0) << firstBit);
            storeCut(p, rowEnd, (loadCut(p, rowEnd) & ~m) | ((out ^ invert) & m));
        }
    }
}

// Kind 1: one clip span [xs, xe) over device rows [yLo, yHi), painted by
// the format F.
template <class F>
int imageRun(VmContext* ctx, BandBuffer* b, int32_t xs, int32_t xe, int32_t yLo, int32_t yHi, const float* m,
             const uint8_t* samples, int32_t width, const HalftoneScreen* s, int rectClip) {
    using Run = typename F::Run;
    auto* p = static_cast<typename F::Private*>(b->priv);
    int fresh = 0;
    if (p->imgRunsWidth != width || !p->imgRuns) {
        p->imgRunsWidth = width;
        if (!runsRoom(ctx, p, width)) {
            p->imgRunsWidth = -1;
            return E_VMerror;
        }
        fresh = 1;
    }
    int64_t X = f14(m[0]);
    const float xStart = m[4], xEnd = float(width) * m[0] + m[4];
    int64_t dir, firstSample, count = width, first, end, offset, last;
    int clipped = 0;
    auto empty = [&]() {
        p->imgRunsWidth = -1;
        return 0;
    };
    if (nearOrigin(xStart) && nearOrigin(xEnd)) {
        int64_t S, E;
        if (X >= 1) {
            dir = 1, firstSample = 0, S = f14(xStart), E = f14(xEnd);
        } else {
            dir = -1, firstSample = width - 1, X = -X, S = f14(xEnd), E = f14(xStart);
        }
        if (X <= 0) return empty();  // a sample narrower than 1/16384 of a pixel
        first = (S + 8191) >> 14, end = (E + 8191) >> 14;
        if (first >= xe || end <= xs) return empty();
        if (first < xs) {
            const int64_t k = (int64_t(xs) * 16384 - S + 8192) / X;
            count -= k;
            if (count <= 0) return empty();
            S += k * X;
            firstSample += k * dir;
            first = xs;
            clipped = 1;
        }
        if (end > xe) {
            end = xe;
            const int64_t k = (int64_t(xe) * 16384 - S) / X;
            count = std::min<int64_t>(count, k + 1);
            last = int64_t(xe) * 16384 - k * X - S;
            clipped = 1;
        } else {
            last = X;
        }
        offset = (count == 1 ? last : X) + S - first * 16384 - 8193;
    } else {
        float a = m[0], start = xStart, stop = xEnd;
        if (X < 1) {
            dir = -1, firstSample = width - 1, a = -a, start = xEnd, stop = xStart, X = -X;
        } else {
            dir = 1, firstSample = 0;
        }
        if (X <= 0 || !(a > 0)) return empty();
        first = clamp32(roundAway(double(start))), end = clamp32(roundAway(double(stop)));
        if (first >= xe || end <= xs) return empty();
        if (first < xs) {
            const int64_t k = mathFloorToInt64((float(xs) - start) / a);
            count = width - k;
            if (count <= 0) return empty();
            firstSample += k * dir;
            start += float(k) * a;
            first = xs;
            clipped = 1;
        }
        if (end > xe) {
            end = xe;
            const int64_t k = mathFloorToInt64((float(xe) - start) / a);
            count = std::min<int64_t>(count, k + 1);
            last = f14(float(xe) - (float(k) * a + start));
            clipped = 1;
        } else {
            last = X;
        }
        offset = f14(start - float(first)) + (count == 1 ? last : X) - 8193;
    }
    if (count <= 0 || firstSample < 0 || firstSample >= width) return empty();
    // The samples the walk may take, from firstSample in the stepping direction.
    count = std::min<int64_t>(count, dir > 0 ? width - firstSample : firstSample + 1);
    const int64_t pixels = end - first;
    if (pixels <= 0) return empty();
    const int64_t c = first + b->originX;
    const bool angled = (s->flags & HS_ACCURATE_CLASS) != 0;
    if (rectClip) clipped = 0;
    if (X > 16384) {
        if (!fresh && sameMatrix(p->imgMatrix, m) && !clipped && !p->imgRunsClipped) {
            for (int64_t j = 0; j < count && p->imgRuns[j].count > 0; ++j)
                F::set(p->imgRuns[j], s, samples, firstSample + j * dir);
        } else {
            std::memcpy(p->imgMatrix, m, sizeof p->imgMatrix);
            int64_t acc = offset + 16384, total = 0;
            Run* r = p->imgRuns;
            for (int64_t j = 0; j < count && total < pixels; ++j) {
                if (j > 0) acc += (j == count - 1 ? last : X);
                const int64_t n = std::min(acc >> 14, pixels - total);
                acc &= 16383;
                // A sample that covers no pixel centre has no entry.
                if (n <= 0 && j == 0) continue;
                F::set(*r, s, samples, firstSample + j * dir);
                r++->count = int32_t(n);
                total += n;
            }
            // Short of the span's pixels (far ends placed in floating point),
            // the last sample reaches its end.
            if (r > p->imgRuns && total < pixels) r[-1].count += int32_t(pixels - total);
            *r = Run{};
            p->imgRunsEnd = r;
        }
        p->imgRunsClipped = clipped;
        F::block(b, s, p->imgRuns, c, yHi, yHi - yLo, pixels);
        return 0;
    }
    thread_local std::vector<int32_t> indexBuffer;
    if (indexBuffer.size() < size_t(pixels)) indexBuffer.resize(size_t(pixels));
    int32_t* index = indexBuffer.data();
    int64_t jLo = 0, jHi = pixels;
    if (F::stepWalk(s)) {
        // The source advance per pixel, rounded to 1/16384 of a sample, from
        // the first pixel's centre inside its sample. Threshold rows step
        // inline and end at the first pixel past the row's samples; the
        // pixel-to-sample map keeps to them. The position is walked in 64
        // bits: in 32 it wraps from 131,072 samples.
        const int64_t step = F::round(16384.0f / m[0]);
        const int64_t fraction = F::round((1.0f - float(offset) / float(X)) * 16384.0f);
        const int64_t f0 = step < 0 ? 16383 - fraction : fraction;
        const bool ends = F::kSteppedThresholdRows && !angled && !(s->flags & HS_STOCHASTIC);
        if (ends) {
            // The first pixel takes the sample its position lies in; its
            // place in that sample starts the walk.
            const int64_t from = firstSample + (f0 >> 14), at = f0 & 16383;
            if (from < 0 || from >= width) return 0;
            int64_t px = c, py = int64_t(yHi) - 1;
            htTilePhase(&px, &py, s);
            renderHt1ImageRunSampled(reinterpret_cast<uint64_t*>(bandRow(b, yHi - 1)) + (c >> 6), b->stride, c,
                                     int32_t(pixels), yHi - yLo, int32_t(px), int32_t(py), s, samples + from,
                                     step < 0 ? 16383 - at : at, step, b->invertMask,
                                     step < 0 ? from + 1 : width - from);
            return 0;
        }
        for (int64_t j = 0; j < pixels; ++j)
            index[j] = int32_t(std::clamp<int64_t>(firstSample + ((f0 + j * step) >> 14), 0, width - 1));
    } else {
        if constexpr (F::kWalkedThresholdRows) {
            if (!angled) {
                // The walk from the left: pixels from j0 on, sample q0, extent t0.
                // A flipped row starts where a walk from its right end would put
                // its pixels: A the right edge of sample `from`, the one at the
                // right clip edge or sample 0; pixel j (centre C) on sample
                // from + (A - 2 - C) / X, the pixels left of sample width - 1
                // unpainted.
                int64_t j0 = 0, q0 = firstSample, t0 = offset;
                if (dir < 0) {
                    int64_t A = f14(xStart), from = 0;
                    const int64_t u = (A + 8191) >> 14;
                    if (u > xe) {
                        from = (A - int64_t(xe) * 16384 + 8192) / X;
                        A -= from * X;
                    }
                    if (from < 0 || from >= width || std::min<int64_t>(u, xe) - first != pixels) return empty();
                    const int64_t C = first * 16384 + 8192;
                    const int64_t lowest = A - 1 - (width - from) * X;  // the leftmost centre painted
                    j0 = std::clamp<int64_t>(ceilDiv(lowest - C, 16384), 0, pixels - 1);
                    const int64_t Cj = C + j0 * 16384;
                    const int64_t i0 = std::clamp<int64_t>(floorDiv(A - 2 - Cj, X), 0, width - 1 - from);
                    q0 = from + i0, t0 = A - i0 * X - Cj - 2;
                }
                if (F::walked(b, s, c + j0, int32_t(pixels - j0), yHi, yHi - yLo, samples, width, q0, t0, X, dir))
                    return 0;
            }
        }
        // Which sample each pixel takes, the same for every row: walked in
        // device distance from the row's left end (a flipped row's from its
        // last sample), a pixel on the sample whose far edge lies beyond its
        // centre. Pixels the samples run short of (the row's end rounded apart
        // from the steps') hold the last sample rather than read past the row.
        const int64_t n = walkSamples(offset, X, pixels, count,
                                      [&](int64_t j, int64_t i) { index[j] = int32_t(firstSample + i * dir); });
        if (n == 0) return 0;
        for (int64_t j = n; j < pixels; ++j) index[j] = index[n - 1];
    }
    if (jLo >= jHi) return 0;
    const int64_t cs = c + jLo;
    bool build = clipped || fresh;
    if (p->imgMapCount != pixels || !p->imgMap) {
        memFree(ctx, p->imgMap);
        p->imgMapCount = int32_t(pixels);
        p->imgMap = static_cast<HtSampleMap*>(memAlloc(ctx, size_t(pixels + 1) * sizeof(HtSampleMap)));
        if (!p->imgMap) {
            p->imgMapCount = -1;
            return E_VMerror;
        }
        build = true;
    }
    if (build) {
        int64_t prev = -2;
        HtSampleMap* e = p->imgMap - 1;
        for (int64_t j = jLo; j < jHi; ++j) {
            const int64_t sample = index[j];
            const bool near8 = ((sample ^ prev) & ~int64_t(7)) == 0;
            if (sample == prev + 1 && near8)
                ++e->count;
            else
                *++e = HtSampleMap{near8 ? int32_t(sample & 7) : ~int32_t(sample), 1};
            prev = sample;
        }
        p->imgMapEnd = e + 1;
    }
    if (!runsRoom(ctx, p, pixels)) {
        p->imgRunsWidth = -1;
        return E_VMerror;
    }
    Run* r = p->imgRuns;
    int64_t base = 0;
    for (p->imgMapCursor = p->imgMap; p->imgMapCursor < p->imgMapEnd; ++p->imgMapCursor) {
        const HtSampleMap& e = *p->imgMapCursor;
        const int64_t from = e.code < 0 ? int64_t(~e.code) : base + e.code;
        for (int32_t j = 0; j < e.count; ++j)
        {
            F::set(*r, s, samples, std::clamp<int64_t>(from + j, 0, width - 1));
            r++->count = 1;
        }
        if (e.code < 0) base = int64_t(~e.code) & ~int64_t(7);
    }
    *r = Run{};
    p->imgRunsEnd = r;
    F::block(b, s, p->imgRuns, cs, yHi, yHi - yLo, jHi - jLo);
    return 0;
}

}  // namespace

// Kind 2: the entries of imgRuns, each its sample's pattern for its count of
// rows, from row yEnd - 1 down, columns [xs, xe).
void renderHt1ImageColumnThreshold(VmContext*, BandBuffer* b, int32_t xs, int32_t xe, int32_t yEnd,
                                   const HtRun* runsEnd, const HalftoneScreen* s) {
    const auto* p = static_cast<const Ht1Private*>(b->priv);
    const int64_t c = int64_t(xs) + b->originX, n = int64_t(xe) - xs;
    PhaseWalk w(s, c, yEnd - 1);
    int32_t y = yEnd - 1;
    if (s->brickShift == 0 && (c >> 6) == ((int64_t(xe) + b->originX) >> 6) && w.px + n <= 64) {
        // Columns inside one band word and one pattern word of a tile that
        // repeats without a shift: each row a masked word from its pattern row.
        const int64_t words = s->rowStride / 64;
        const int sh = int(c & 63);
        const uint64_t m = (n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1) << sh;
        for (const HtRun* r = p->imgRuns; r < runsEnd; ++r)
            for (int32_t k = 0; k < r->count; ++k, --y, w.down()) {
                uint8_t* row = bandRow(b, y);
                uint8_t* at = row + (c >> 6) * 8;
                const uint64_t bits = ((r->pattern[int64_t(w.py + 1) * words] >> w.px) << sh) & m;
                storeCut(at, row + b->stride, (loadCut(at, row + b->stride) & ~m) | bits);
            }
        return;
    }
    for (const HtRun* r = p->imgRuns; r < runsEnd; ++r) {
        const HtRun one[2] = {{r->pattern, xe - xs}, {nullptr, 0}};
        for (int32_t k = 0; k < r->count; ++k, --y, w.down()) {
            uint8_t* row = bandRow(b, y);
            thresholdRow(row, row + b->stride, c, one, xe - xs, w);
        }
    }
}

// The same under a stochastic screen: each entry a block of its rows.
void renderHt1ImageColumnStochastic(VmContext*, BandBuffer* b, int32_t xs, int32_t xe, int32_t yEnd,
                                    const HtRun* runsEnd, const HalftoneScreen* s) {
    const auto* p = static_cast<const Ht1Private*>(b->priv);
    const int64_t c = int64_t(xs) + b->originX;
    int32_t y = yEnd - 1;
    for (const HtRun* r = p->imgRuns; r < runsEnd; ++r) {
        const HtRun one[2] = {{r->pattern, xe - xs}, {nullptr, 0}};
        stochasticRunRows(b, c, y, r->count, s, one);
        y -= r->count;
    }
}

namespace {

// Kind 2: columns [xs, xe) over the rows [yLo, yHi) of one clip row group.
template <class F>
int imageColumn(VmContext* ctx, BandBuffer* b, int32_t xs, int32_t xe, int32_t yLo, int32_t yHi, const float* m,
                const uint8_t* samples, int32_t width, const HalftoneScreen* s, int rectClip) {
    using Run = typename F::Run;
    auto* p = static_cast<typename F::Private*>(b->priv);
    int64_t Y = f14(m[1]);
    const float yEndF = float(width) * m[1] + m[5];
    int64_t topSample, dir, count = width, first, end, top, bottom;
    int clipped = 0;
    if (nearOrigin(m[5]) && nearOrigin(yEndF)) {
        const int64_t T = f14(m[5] + 0.4995f);
        int64_t lo, hi;
        if (Y > 0) {
            lo = T, hi = T + width * Y, topSample = width - 1, dir = -1;
        } else {
            lo = T + width * Y, hi = T, topSample = 0, dir = 1, Y = -Y;
        }
        if (Y <= 0) return 0;
        first = lo >> 14, end = hi >> 14;
        if (first >= yHi || end <= yLo) return 0;
        if (first < yLo) {
            const int64_t k = (int64_t(yLo) * 16384 - lo) / Y;
            count = width - k;
            lo += k * Y;
            bottom = lo - int64_t(yLo) * 16384 + Y;
            first = yLo;
            clipped = 1;
        } else {
            bottom = Y;
        }
        if (end > yHi) {
            const int64_t k = (hi - int64_t(yHi) * 16384) / Y;
            count = (int64_t(yHi) * 16384 - lo) / Y + 1;
            hi -= k * Y;
            topSample = dir < 0 ? topSample - k : topSample + k;
            end = yHi;
            clipped = 1;
        }
        if (first >= end) return 0;
        top = end * 16384 - hi + Y;
        if (count == 1) top = std::min(top, (end - first) * 16384 - 1);
    } else {
        float bb = m[1], low, high;
        if (Y > 0) {
            low = m[5], high = yEndF, topSample = width - 1, dir = -1;
        } else {
            low = yEndF, high = m[5], bb = -bb, topSample = 0, dir = 1;
        }
        Y = Y < 0 ? -Y : Y;
        if (Y <= 0 || !(bb > 0)) return 0;
        first = clamp32(roundAway(double(low))), end = clamp32(roundAway(double(high)));
        if (first >= yHi || end <= yLo) return 0;
        if (first < yLo) {
            const int64_t k = mathFloorToInt64((float(yLo) - low) / bb);
            count = width - k;
            low += float(k) * bb;
            bottom = Y - f14(float(yLo) - low);
            first = yLo;
            clipped = 1;
        } else {
            bottom = Y;
        }
        if (end > yHi) {
            const int64_t k = mathFloorToInt64((high - float(yHi)) / bb);
            count = mathFloorToInt64((float(yHi) - low) / bb) + 1;
            high -= float(k) * bb;
            topSample = dir < 0 ? topSample - k : topSample + k;
            end = yHi;
            clipped = 1;
        }
        if (first >= end) return 0;
        top = Y - f14(high - float(end));
    }
    if (topSample < 0 || topSample >= width || count <= 0) return 0;
    count = std::min<int64_t>(count, dir > 0 ? width - topSample : topSample + 1);
    if (rectClip) clipped = 0;
    bool build = true;
    if (p->imgRunsWidth != width || !p->imgRuns) {
        p->imgRunsWidth = width;
        if (!runsRoom(ctx, p, width)) {
            p->imgRunsWidth = -1;
            return E_VMerror;
        }
        std::memcpy(p->imgMatrix, m, sizeof p->imgMatrix);
    } else if (!sameMatrix(p->imgMatrix, m)) {
        std::memcpy(p->imgMatrix, m, sizeof p->imgMatrix);
    } else if (!clipped && !p->imgRunsClipped && Y >= 16384) {
        build = false;
        int64_t j = 0;
        for (Run* r = p->imgRuns; r < p->imgRunsEnd; ++r, ++j) F::set(*r, s, samples, topSample + j * dir);
    }
    const int64_t rows = end - first;
    if (build) {
        // One entry a sample, top entry first, its count the rows it takes: a
        // row belongs to the first sample from the top whose lower edge lies
        // below the row's upper boundary; samples that take no row are passed over.
        Run* r = p->imgRuns;
        Run* const limit = p->imgRuns + (p->imgRunsRoom - 1);
        int64_t acc = top, left = count, sample = topSample, total = 0;
        *r = Run{};
        for (; total < rows; ++total, acc -= 16384) {
            int64_t next = sample;
            while (acc <= 0 && left > 1) {
                --left;
                next += dir;
                acc += left == 1 ? bottom : Y;
            }
            if (next != sample && r->count > 0) {
                if (r + 1 >= limit) break;
                *++r = Run{};
            }
            sample = next;
            F::set(*r, s, samples, sample);
            ++r->count;
        }
        if (total < rows) r->count += int32_t(rows - total);
        p->imgRunsEnd = r + 1;
    }
    p->imgRunsClipped = clipped;
    F::columns(b, s, xs, xe, int32_t(end), p->imgRuns, p->imgRunsEnd);
    return 0;
}

// The screen of a halftoned format's rows with its level patterns and walks:
// 0, 1 for a screen these placements do not take, or VMerror.
int prepareScreen(VmContext* ctx, const BandBuffer* b, const HalftoneScreen* screen, const HalftoneScreen** out) {
    auto* s = const_cast<HalftoneScreen*>(screen);
    if (!s || (s->flags & HS_STOCHASTIC) || b->stride % 8 != 0) return 1;
    if (!htLevelsAll(ctx, b->invertMask, s)) return E_VMerror;
    if (!(s->flags & HS_ACCURATE_CLASS) && !htRowTablesIfNeeded(ctx, s)) return E_VMerror;
    *out = s;
    return 0;
}

// The 1-bit and packed formats paint stochastic screens from their patterns too.
int prepareHt1Screen(VmContext* ctx, const BandBuffer* b, const HalftoneScreen* screen, const HalftoneScreen** out) {
    auto* s = const_cast<HalftoneScreen*>(screen);
    if (!s || !(s->flags & HS_STOCHASTIC)) return prepareScreen(ctx, b, screen, out);
    if (b->stride % 8 != 0) return 1;
    if (!htStochasticLevels(ctx, b->invertMask, s) || !s->randomTable) return E_VMerror;
    *out = s;
    return 0;
}

}  // namespace

// Kind 1 blocks, rows from the word's row (row yHi - 1, the word holding
// column c) down, forward in memory by stride; every row the runs in imgRuns.
void renderHt1ImageRunThreshold(BandBuffer* b, uint64_t* word, int64_t stride, int64_t c, int32_t rows,
                                int32_t phaseColumn, int32_t phaseRow, const HalftoneScreen* s) {
    const auto* p = static_cast<const Ht1Private*>(b->priv);
    uint8_t* row = reinterpret_cast<uint8_t*>(word) - (c >> 6) * 8;
    PhaseWalk w(s, phaseColumn, phaseRow, true);
    for (int32_t k = 0; k < rows;) {
        if (rows - k >= 2) {
            // Two rows a pass: the second a phase row up the pattern.
            thresholdRows<true>(row, stride, row + stride, c, p->imgRuns, INT64_MAX, w);
            w.down(), w.down(), k += 2, row += 2 * stride;
        } else {
            thresholdRow(row, row + stride, c, p->imgRuns, INT64_MAX, w);
            w.down(), ++k, row += stride;
        }
    }
}

void renderHt1ImageRunAngled(BandBuffer* b, uint64_t* word, int64_t stride, int64_t c, int32_t rows, int64_t x,
                             int32_t y, const HalftoneScreen* s) {
    const auto* p = static_cast<const Ht1Private*>(b->priv);
    (void)x;  // the phase is the word's column's
    renderHt1AngledRunRows(s, p->imgRuns, c, reinterpret_cast<uint8_t*>(word) - (c >> 6) * 8, stride, y + 1, rows);
}

void renderHt1ImageRunStochastic(BandBuffer* b, uint32_t* word, int64_t stride, int64_t c, int32_t yHi, int32_t rows,
                                 const HalftoneScreen* s) {
    const auto* p = static_cast<const Ht1Private*>(b->priv);
    (void)word, (void)stride;  // the band's own row of yHi - 1
    stochasticRunRows(b, c, yHi - 1, rows, s, p->imgRuns);
}

void renderHt1ThresholdTileRow(int64_t firstColumn, int64_t endColumn, uint8_t* rowData, const TileWalk* walk) {
    const HalftoneScreen* s = walk ? walk->screen : nullptr;
    if (!s || !s->rowRuns || !s->columnRuns || !rowData || firstColumn >= endColumn || s->rowStride <= 0) return;
    if (walk->phaseX < 0 || walk->phaseX >= s->rowStride || walk->phaseY < 0 || walk->phaseY >= s->height) return;
    const uint64_t* pattern = walk->level > 0 && walk->level < 256 && s->levels[walk->level]
                                  ? s->levels[walk->level]
                                  : s->currentLevel;
    if (!pattern) return;
    // A row whose run returns to itself repeats every run length along the
    // device row; a walk that moves on to other phase rows is made whole.
    const ScreenRowRun* rr = &s->rowRuns[walk->phaseY];
    const bool repeats = rr->next == rr && rr->length > 0;
    const int64_t period = repeats ? rr->length : 1;
    // The smallest multiple of the period that needs two words.
    int64_t P = period;
    while ((P + 63) / 64 < 2) P += period;
    const int64_t first = firstColumn >> 6, words = (endColumn - (first << 6) + 63) >> 6;
    const int64_t f = repeats ? std::min((P + 63) / 64, words) : words;
    const HtRun runs[2] = {{pattern, int32_t(f * 64)}, {nullptr, 0}};
    const PhaseWalk w(s, walk->phaseX, walk->phaseY, true);
    thresholdRow(rowData, rowData + (first + words) * 8, first << 6, runs, f * 64, w);
    // Every further word repeats the bits P to its left.
    auto* out = reinterpret_cast<uint64_t*>(rowData);
    const int64_t back = P >> 6, sh = P & 63;
    for (int64_t k = first + f; k < first + words; ++k) {
        if (!sh) {
            out[k] = out[k - back];
        } else {
            const int64_t q = k - back - 1;  // bit k * 64 - P lies in word q at 64 - sh
            out[k] = (out[q] >> (64 - sh)) | (out[q + 1] << sh);
        }
    }
}

void renderHt1StochasticTileRow(BandBuffer* b, int64_t firstColumn, int64_t endColumn, uint8_t* rowData,
                                const TileWalk* walk) {
    const HalftoneScreen* s = walk ? walk->screen : nullptr;
    if (!b || !s || !(s->flags & HS_STOCHASTIC) || !s->randomTable || !rowData || firstColumn >= endColumn) return;
    const uint64_t* pattern = walk->level >= 0 && walk->level < 256 ? s->levels[walk->level] : nullptr;
    if (!pattern || endColumn - firstColumn > INT32_MAX) return;
    int64_t t, u;
    stochasticPhase(s, int64_t(walk->topRow) - 1, &t, &u);
    const HtRun runs[2] = {{pattern, int32_t(endColumn - firstColumn)}, {nullptr, 0}};
    renderHt1StochasticRow(reinterpret_cast<uint32_t*>(rowData + (firstColumn >> 5) * 4), int32_t(firstColumn & 31),
                           firstColumn >> 5, t, u, runs, s);
}

void renderHt1ThresholdTileRows(const void* walkPtr, HalftoneTile* t) {
    auto* walk = const_cast<TileWalk*>(static_cast<const TileWalk*>(walkPtr));
    const HalftoneScreen* s = walk ? walk->screen : nullptr;
    if (!t || !s || !s->rowRuns) return;
    walk->topRow = t->windowBase;
    int64_t px = t->firstColumn, py = int64_t(t->windowBase) - 1;
    htTilePhase(&px, &py, s);
    PhaseWalk w(s, int32_t(px), int32_t(py), true);
    const int64_t W = s->cellWidth;
    const uint64_t invert = s->polarity;
    if (W > 0 && W < 64 && s->data && walk->level >= 0 && walk->level < 256) {
        // Rows that repeat every W < 64 pixels along the device row are made
        // straight from the thresholds: W bits, repeated across the row.
        bool loops = true;
        for (int32_t r = 0; r < s->height && loops; ++r) loops = s->rowRuns[r].next == &s->rowRuns[r];
        if (loops) {
            for (int32_t r = 0; r < t->rows; ++r) {
                const uint8_t* thr = s->data + int64_t(w.py + 1) * s->rowStride;
                uint64_t bits = 0;  // bit i: the pixel i columns right of the first column
                for (int64_t i = 0; i < W; ++i) bits |= uint64_t(walk->level >= thr[(w.px + i) % W]) << i;
                uint64_t* out = t->row(r);
                for (int64_t k = t->firstColumn >> 6; k < (int64_t(t->endColumn) + 63) >> 6; ++k) {
                    uint64_t v = 0;
                    for (int64_t j = 0; j < 64; ++j) {
                        const int64_t n = ((k * 64 + j - t->firstColumn) % W + W) % W;
                        v |= ((bits >> n) & 1) << j;
                    }
                    out[k] = v ^ invert;
                }
                w.down();
            }
            walk->phaseX = w.px;
            walk->phaseY = w.py;
            return;
        }
    }
    for (int32_t r = 0; r < t->rows; ++r) {
        walk->phaseX = w.px;
        walk->phaseY = w.py;
        renderHt1ThresholdTileRow(t->firstColumn, t->endColumn, reinterpret_cast<uint8_t*>(t->row(r)), walk);
        w.down();
    }
    walk->phaseX = w.px;
    walk->phaseY = w.py;
}

namespace {

// The row groups of a shape from the top, each cut to the band's rows and
// columns: fn(top, end, spans, x) for the group's rows [top, end).
template <class Fn>
void eachGroupFromTop(const BandBuffer* b, const ShapeObj* shape, Fn&& fn) {
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    for (int32_t g = shape->bandCount - 2; g >= 0; --g) {
        const ShapeBand& band = shape->bands[g];
        const int32_t top = std::max(band.y, by0), end = std::min(shape->bands[g + 1].y, by1);
        if (top >= end) continue;
        fn(top, end, band.count >= 2 && band.x ? band.count / 2 : 0, band.x, bx0, bx1);
    }
}

}  // namespace

int renderHt1FillThresholdRows(VmContext*, BandBuffer* b, const ShapeObj* shape) {
    const auto* p = static_cast<const Ht1Private*>(b->priv);
    const HalftoneScreen* s = p->walk.screen;
    if (!shape || b->stride % 8 != 0 || !s || !p->paint.pattern || !s->rowRuns || !s->columnRuns)
        return shape ? renderHt1FillScreened(b, p->paint, shape) : 0;
    const int64_t period = s->cellWidth > 0 ? s->cellWidth : 1;
    const bool oneWord = s->rowStride == 64;
    // The walk a group of one span leaves at the row below it, and its span's first column.
    bool carried = false;
    PhaseWalk next(s, int32_t(0), int32_t(0), true);
    int32_t carriedX0 = 0, carriedEnd = 0;
    eachGroupFromTop(b, shape, [&](int32_t top, int32_t end, int32_t spans, const int32_t* x, int32_t bx0,
                                   int32_t bx1) {
        if (spans == 0) {
            carried = false;
            return;
        }
        uint8_t* const topRow = bandRow(b, end - 1);
        const bool carry = carried && spans == 1 && carriedEnd == end;
        carried = false;
        for (int32_t i = 0; i < spans; ++i) {
            const int32_t x0 = std::max(x[2 * i], bx0), x1 = std::min(x[2 * i + 1], bx1);
            if (x0 >= x1) continue;
            const int64_t c = int64_t(x0) + b->originX;
            PhaseWalk w(s, int32_t(0), int32_t(0), true);
            if (carry) {
                // The phase moves along the row by the change of the span's start.
                int64_t px = (next.px + (int64_t(x0) - carriedX0)) % period;
                if (px < 0) px += period;
                w = PhaseWalk(s, int32_t(px), next.py, true);
            } else {
                w = PhaseWalk(s, c, int64_t(end) - 1);
            }
            const HtRun runs[2] = {{p->paint.pattern, x1 - x0}, {nullptr, 0}};
            uint8_t* row = topRow;
            for (int32_t left = end - top; left > 0;) {
                if (oneWord && left >= 2) {
                    thresholdRows<true>(row, b->stride, row + b->stride, c, runs, INT64_MAX, w);
                    w.down(), w.down(), left -= 2, row += 2 * b->stride;
                } else {
                    thresholdRow(row, row + b->stride, c, runs, INT64_MAX, w);
                    w.down(), --left, row += b->stride;
                }
            }
            if (spans == 1) {
                next = w;
                carried = true;
                carriedX0 = x0;
                carriedEnd = top;
            }
        }
    });
    return 0;
}

int renderHt1FillAngled(VmContext*, BandBuffer* b, const ShapeObj* shape) {
    const auto* p = static_cast<const Ht1Private*>(b->priv);
    const HalftoneScreen* s = p->walk.screen;
    if (!shape || b->stride % 8 != 0 || !s || !p->paint.pattern)
        return shape ? renderHt1FillScreened(b, p->paint, shape) : 0;
    eachGroupFromTop(b, shape, [&](int32_t top, int32_t end, int32_t spans, const int32_t* x, int32_t bx0,
                                   int32_t bx1) {
        for (int32_t i = 0; i < spans; ++i) {
            const int32_t x0 = std::max(x[2 * i], bx0), x1 = std::min(x[2 * i + 1], bx1);
            if (x0 >= x1) continue;
            renderHt1AngledTileRows(s, p->paint.pattern, int64_t(x0) + b->originX, int64_t(x1) + b->originX,
                                    bandRow(b, end - 1), b->stride, end, end - top);
        }
    });
    return 0;
}

int renderHt1FillStochastic(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, const int32_t* level) {
    auto* s = htScreenForColourant(ctx, gsCurrent(ctx)->halftone, b->colourantName);
    if (!s || !(s->flags & HS_STOCHASTIC) || !htStochasticLevels(ctx, b->invertMask, s) || !s->randomTable)
        return E_VMerror;
    if (!shape) return 0;
    const int32_t a = std::clamp<int32_t>(level ? *level : 0, 0, 255);
    if (b->stride % 8 != 0) {
        Ht1Source src;
        src.kind = 4, src.screen = s, src.pattern = s->levels[a], src.words = 8;
        return renderHt1FillScreened(b, src, shape);
    }
    eachGroupFromTop(b, shape, [&](int32_t top, int32_t end, int32_t spans, const int32_t* x, int32_t bx0,
                                   int32_t bx1) {
        for (int32_t i = 0; i < spans; ++i) {
            const int32_t x0 = std::max(x[2 * i], bx0), x1 = std::min(x[2 * i + 1], bx1);
            if (x0 >= x1) continue;
            const HtRun runs[2] = {{s->levels[a], x1 - x0}, {nullptr, 0}};
            stochasticRunRows(b, int64_t(x0) + b->originX, end - 1, end - top, s, runs);
        }
    });
    return 0;
}

void renderHt1ImageRunSampled(uint64_t* word, int64_t stride, int64_t c, int32_t pixels, int32_t rows,
                              int32_t phaseColumn, int32_t phaseRow, const HalftoneScreen* s, const uint8_t* first,
                              int64_t fraction, int64_t step, uint64_t invertMask, int64_t count) {
    // Every row of the block takes the same samples: walked once.
    thread_local std::vector<int32_t> indexBuffer;
    if (pixels <= 0 || rows <= 0) return;
    if (indexBuffer.size() < size_t(pixels)) indexBuffer.resize(size_t(pixels));
    int32_t* index = indexBuffer.data();
    int64_t n = 0, at = 0, acc = step < 0 ? 16383 - fraction : fraction;
    for (; n < pixels; ++n) {
        if (n > 0) {
            acc += step;
            at += acc >> 14;
            acc &= 16383;
            // The row ends at the first pixel past its samples.
            if (step > 0 ? at >= count : -at >= count) break;
        }
        index[n] = int32_t(at);
    }
    thresholdIndexedRows(reinterpret_cast<uint8_t*>(word) - (c >> 6) * 8, stride, c, int32_t(n), rows,
                         PhaseWalk(s, phaseColumn, phaseRow, true), first, index, invertMask);
}

namespace {

// The 1-bit format's painters.
struct Ht1Format {
    using Private = Ht1Private;
    using Run = HtRun;
    // Samples narrower than pixels: a rounded source step per pixel, under
    // every screen (threshold rows stepped inline).
    static bool stepWalk(const HalftoneScreen*) { return true; }
    static constexpr bool kSteppedThresholdRows = true;
    static constexpr bool kWalkedThresholdRows = false;
    static int64_t round(float v) { return mathRoundToInt64(v); }
    // The placements of kinds 1 and 2, one clip span at a time.
    static int run(VmContext* ctx, BandBuffer* b, int32_t xs, int32_t xe, int32_t yLo, int32_t yHi, const float* m,
                   const uint8_t* samples, int32_t width, const HalftoneScreen* s, int rectClip) {
        return renderHt1ImageRun(ctx, b, xs, xe, yLo, yHi, m, samples, width, s, rectClip);
    }
    static int column(VmContext* ctx, BandBuffer* b, int32_t xs, int32_t xe, int32_t yLo, int32_t yHi, const float* m,
                      const uint8_t* samples, int32_t width, const HalftoneScreen* s, int rectClip) {
        return renderHt1ImageColumn(ctx, b, xs, xe, yLo, yHi, m, samples, width, s, rectClip);
    }
    static int prepare(VmContext* ctx, BandBuffer* b, Private* p, const HalftoneScreen** out) {
        return prepareHt1Screen(ctx, b, p->image.screen, out);
    }
    static void set(HtRun& r, const HalftoneScreen* s, const uint8_t* samples, int64_t i) {
        r.pattern = s->levels[samples[i]];
    }
    // Rows topRow - 1 down (count rows) from band column c, every row the runs.
    static void block(BandBuffer* b, const HalftoneScreen* s, const HtRun* runs, int64_t c, int32_t topRow,
                      int32_t rows, int64_t pixels) {
        (void)runs, (void)pixels;  // the runs in imgRuns
        uint8_t* top = bandRow(b, topRow - 1);
        if (s->flags & HS_STOCHASTIC) {
            renderHt1ImageRunStochastic(b, reinterpret_cast<uint32_t*>(top) + (c >> 5), b->stride, c, topRow, rows, s);
        } else if (s->flags & HS_ACCURATE_CLASS) {
            renderHt1ImageRunAngled(b, reinterpret_cast<uint64_t*>(top) + (c >> 6), b->stride, c, rows, c, topRow - 1,
                                    s);
        } else {
            int64_t px = c, py = topRow - 1;
            htTilePhase(&px, &py, s);
            renderHt1ImageRunThreshold(b, reinterpret_cast<uint64_t*>(top) + (c >> 6), b->stride, c, rows, int32_t(px),
                                       int32_t(py), s);
        }
    }
    static void columns(BandBuffer* b, const HalftoneScreen* s, int32_t xs, int32_t xe, int32_t end,
                        const HtRun* runs, const HtRun* runsEnd) {
        if (s->flags & HS_STOCHASTIC) return renderHt1ImageColumnStochastic(nullptr, b, xs, xe, end, runsEnd, s);
        if (!(s->flags & HS_ACCURATE_CLASS))
            return renderHt1ImageColumnThreshold(nullptr, b, xs, xe, end, runsEnd, s);
        const int64_t c = int64_t(xs) + b->originX;
        int32_t y = end;
        for (const HtRun* r = runs; r < runsEnd; ++r) {
            const HtRun one[2] = {{r->pattern, xe - xs}, {nullptr, 0}};
            renderHt1AngledRunRows(s, one, c, bandRow(b, y - 1), b->stride, y, r->count);
            y -= r->count;
        }
    }
};


// The down-sampling step rule of a screen's kind-0 painter.
HtDownStep downStep(const HalftoneScreen* s) {
    return (s->flags & HS_STOCHASTIC)      ? HtDownStep::Floor64
           : (s->flags & HS_ACCURATE_CLASS) ? HtDownStep::Floor32
                                           : HtDownStep::Tail;
}

// Kind 0, a general matrix. The pixels of a span [xs, xe) of device row y
// take the samples the halftoned formats' walk gives them: one entry of the
// format's runs (room entries) for each run of pixels on one sample. Returns
// the entries made, the end entry after them.
template <class F>
int64_t generalSpanRuns(const HalftoneScreen* s, const float* inv, int32_t xs, int32_t xe, int32_t y,
                        const uint8_t* samples, int32_t width, typename F::Run* runs, int64_t room) {
    using Run = typename F::Run;
    Run* r = runs - 1;
    htGeneralSpanWalk(inv, xs, xe, y, width, downStep(s), [&](int64_t index, int64_t count) {
        if (r - runs + 2 >= room) {  // the walk is monotonic: never more entries than samples
            r->count += int32_t(count);
            return;
        }
        ++r;
        F::set(*r, s, samples, index);
        r->count = int32_t(count);
    });
    *++r = Run{};
    return r - runs;
}

}  // namespace

// Threshold screens: samples wider than pixels copy their runs from the level
// patterns along the phase row; narrower ones take each pixel's sample
// against its threshold.
void renderHt1ImageSpanThreshold(VmContext*, BandBuffer* b, int32_t y, int32_t xs, int32_t xe, const ImageRowTrapezoids& t,
                                 const uint8_t* samples, int32_t width, const HalftoneScreen* s) {
    const int64_t c = int64_t(xs) + b->originX, n = int64_t(xe) - xs;
    const float a = t.inverse[0];
    if (a >= 1 || a <= -1) {
        thread_local std::vector<int32_t> indexBuffer;
        if (indexBuffer.size() < size_t(n)) indexBuffer.resize(size_t(n));
        int32_t* index = indexBuffer.data();
        int64_t at = 0;
        if (!htGeneralSpanWalk(t.inverse, xs, xe, y, width, HtDownStep::Tail, [&](int64_t k, int64_t count) {
                for (const int64_t end = at + count; at < end; ++at) index[at] = int32_t(k);
            }))
            return;
        thresholdIndexedRows(bandRow(b, y), b->stride, c, int32_t(n), 1, PhaseWalk(s, c, y), samples, index, b->invertMask);
        return;
    }
    thread_local std::vector<HtRun> runBuffer;
    const int64_t room = std::min<int64_t>(n, width) + 2;
    if (runBuffer.size() < size_t(room)) runBuffer.resize(size_t(room));
    if (generalSpanRuns<Ht1Format>(s, t.inverse, xs, xe, y, samples, width, runBuffer.data(), room) <= 0) return;
    uint8_t* row = bandRow(b, y);
    thresholdRow(row, row + b->stride, c, runBuffer.data(), n, PhaseWalk(s, c, y));
}

// Stochastic screens: the span's runs through the screen's row painter.
void renderHt1ImageSpanStochastic(VmContext*, BandBuffer* b, int32_t y, int32_t xs, int32_t xe, const ImageRowTrapezoids& t,
                                  const uint8_t* samples, int32_t width, const HalftoneScreen* s) {
    auto* p = static_cast<Ht1Private*>(b->priv);
    if (generalSpanRuns<Ht1Format>(s, t.inverse, xs, xe, y, samples, width, p->imgRuns, p->imgRunsRoom) <= 0) return;
    const int64_t c = int64_t(xs) + b->originX;
    int64_t r, u;
    stochasticPhase(s, y, &r, &u);
    renderHt1StochasticRow(reinterpret_cast<uint32_t*>(bandRow(b, y) + (c >> 5) * 4), int32_t(c & 31), c >> 5, r, u,
                           p->imgRuns, s);
}

// Accurate screens: the span's runs through the screen's row painter.
void renderHt1ImageSpanAngled(VmContext*, BandBuffer* b, int32_t y, int32_t xs, int32_t xe, const ImageRowTrapezoids& t,
                              const uint8_t* samples, int32_t width, const HalftoneScreen* s) {
    auto* p = static_cast<Ht1Private*>(b->priv);
    if (generalSpanRuns<Ht1Format>(s, t.inverse, xs, xe, y, samples, width, p->imgRuns, p->imgRunsRoom) <= 0) return;
    HtAngledRow one, two;
    renderHt1AngledPainters(s, &one, &two);
    const int64_t c = int64_t(xs) + b->originX;
    int32_t u, v;
    htAccuratePhase(s, c & ~int64_t(63), y, &u, &v);
    one(reinterpret_cast<uint64_t*>(bandRow(b, y) + (c >> 6) * 8), 0, int32_t(c & 63), u, v, p->imgRuns, s);
}

namespace {

// The packed 4-bit format's painters: each run's pixels take the bits of the
// level pattern of the level table's level for its value, as the 1-bit
// format's runs do, and a set bit gives the upper of the value's two nibbles.
struct Ht4Format {
    using Private = Ht4Private;
    using Run = HtValueRun;
    // Samples narrower than pixels: accurate and stochastic rows take a
    // rounded source step per pixel (32-bit rounding) into the pixel-to-sample
    // map; threshold rows walk theirs in device distance (walked below).
    static bool stepWalk(const HalftoneScreen* s) { return (s->flags & (HS_ACCURATE_CLASS | HS_STOCHASTIC)) != 0; }
    static constexpr bool kSteppedThresholdRows = false;
    static constexpr bool kWalkedThresholdRows = true;
    static int64_t round(float v) { return mathRoundToInt(v); }
    // The placements of kinds 1 and 2, one clip span at a time.
    static int run(VmContext* ctx, BandBuffer* b, int32_t xs, int32_t xe, int32_t yLo, int32_t yHi, const float* m,
                   const uint8_t* samples, int32_t width, const HalftoneScreen* s, int rectClip) {
        return renderHt4ImageRun(ctx, b, xs, xe, yLo, yHi, m, samples, width, s, rectClip);
    }
    static int column(VmContext* ctx, BandBuffer* b, int32_t xs, int32_t xe, int32_t yLo, int32_t yHi, const float* m,
                      const uint8_t* samples, int32_t width, const HalftoneScreen* s, int rectClip) {
        return renderHt4ImageColumn(ctx, b, xs, xe, yLo, yHi, m, samples, width, s, rectClip);
    }
    static int prepare(VmContext* ctx, BandBuffer* b, Private* p, const HalftoneScreen** out) {
        return prepareHt1Screen(ctx, b, p->image.screen, out);
    }
    static void set(HtValueRun& r, const HalftoneScreen*, const uint8_t* samples, int64_t i) { r.level = samples[i]; }
    static const HtLevelTable* table(const BandBuffer* b) { return reinterpret_cast<const HtLevelTable*>(b->shared); }
    // Threshold screens walk the samples inline; the others go through the
    // pixel-to-sample map.
    static bool walked(BandBuffer* b, const HalftoneScreen* s, int64_t c, int32_t pixels, int32_t topRow,
                       int32_t rows, const uint8_t* samples, int32_t width, int64_t first, int64_t offset, int64_t X,
                       int64_t dir) {
        if (s->flags & (HS_STOCHASTIC | HS_ACCURATE_CLASS)) return false;
        uint32_t* word = reinterpret_cast<uint32_t*>(bandRow(b, topRow - 1)) + (c >> 3);
        int64_t px = c, py = topRow - 1;
        htTilePhase(&px, &py, s);
        renderHt4ImageRunSampled(word, b->stride, c, pixels, rows, int32_t(px), int32_t(py), s, samples, width,
                                 first, offset, X, int32_t(dir), table(b), b->invertMask);
        return true;
    }
    // The screen level of a value in the band's polarity (the inverted half
    // of the table under an inverted one).
    static int patternLevel(const HtLevelTable* t, int v, uint64_t invertMask) {
        return std::clamp(uint32_t(invertMask) ? t->screenInverted[v] : t->screen[v], 0, 255);
    }
    // The 1-bit runs of the values' patterns (of their levels in the band's
    // polarity, which the patterns carry), in a buffer of the thread's.
    static const HtRun* patternRuns(const HtLevelTable* t, const HalftoneScreen* s, const HtValueRun* runs,
                                    int64_t pixels, uint64_t invertMask) {
        thread_local std::vector<HtRun> out;
        out.clear();
        for (const HtValueRun* r = runs; r->count > 0 && pixels > 0; ++r) {
            const int32_t n = int32_t(std::min<int64_t>(r->count, pixels));
            out.push_back(HtRun{s->levels[patternLevel(t, r->level, invertMask)], n});
            pixels -= n;
        }
        out.push_back(HtRun{nullptr, 0});
        return out.data();
    }
    // The nibble words of pixels [c, c + pixels) that every row of a block
    // shares: word k (band word (c >> 3) + k) holds each pixel's lower value
    // of its expansion table in the band's polarity, and its byte of pixels
    // that may take the upper. A value on one of the sixteen is no exception:
    // its level is 0 (255 inverted), so it takes the upper only where a
    // threshold is 0, as a threshold test of it would.
    struct Bases {
        std::vector<uint32_t> base;
        std::vector<uint8_t> canUp;
    };
    static Bases& bases(const HtLevelTable* t, int64_t c, const HtValueRun* runs, int64_t pixels,
                        uint64_t invertMask) {
        thread_local Bases out;
        fillBases(out, t, c, runs, pixels, invertMask);
        return out;
    }
    static void fillBases(Bases& out, const HtLevelTable* t, int64_t c, const HtValueRun* runs, int64_t pixels,
                          uint64_t invertMask) {
        const bool inv = uint32_t(invertMask) != 0;
        const size_t words = size_t(((c & 7) + pixels + 7) >> 3);
        out.base.assign(words, 0);
        out.canUp.assign(words, 0);
        int64_t i = 0;
        for (const HtValueRun* r = runs; r->count > 0 && i < pixels; ++r) {
            const int32_t v = r->level;
            const uint32_t nib = uint32_t(std::clamp(t->lower[inv ? 255 - v : v], 0, 14));
            for (int64_t e = std::min<int64_t>(pixels, i + r->count); i < e; ++i) {
                const int64_t at = (c & 7) + i;
                out.base[size_t(at >> 3)] |= nib << (4 * (at & 7));
                out.canUp[size_t(at >> 3)] |= uint8_t(1u << (at & 7));
            }
        }
    }
    // Pixels [c, c + pixels) of a band row: each pixel's lower value plus its
    // pattern bit (the scratch row's bit first + i for pixel i), where it may
    // take the upper: eight pattern bits a table look-up. The patterns and
    // lower values are those of the band's polarity, so nothing is complemented.
    static void nibbles(BandBuffer* b, uint8_t* row, int64_t c, int64_t pixels, const uint64_t* bits, int32_t first,
                        const Bases& z) {
        nibbles(b->invertMask, row, row + b->stride, c, pixels, bits, first, z);
    }
    static void nibbles(uint64_t invertMask, uint8_t* row, const uint8_t* rowEnd, int64_t c, int64_t pixels,
                        const uint64_t* bits, int32_t first, const Bases& z) {
        (void)invertMask;
        const uint32_t* expand = htExpansionTables[0];
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(bits) + ((first - (c & 7)) >> 3);
        const int64_t w0 = c >> 3, w1 = (c + pixels - 1) >> 3;
        for (int64_t w = w0; w <= w1; ++w) {
            const size_t k = size_t(w - w0);
            const uint32_t up = uint32_t(bytes[k] & z.canUp[k]);
            const uint32_t word = z.base[k] + expand[up];
            uint8_t* p = row + w * 4;
            if (p + 4 > rowEnd) break;
            uint32_t m = ~0u;
            if (w == w0) m &= ~0u << (4 * (c & 7));
            if (w == w1) m &= ~0u >> (4 * (7 - ((c + pixels - 1) & 7)));
            if (m == ~0u) {
                std::memcpy(p, &word, 4);
            } else {
                uint32_t old;
                std::memcpy(&old, p, 4);
                old = (old & ~m) | (word & m);
                std::memcpy(p, &old, 4);
            }
        }
    }
    // The scratch row of pattern bits for band column c: one word beyond the pixels.
    static uint64_t* scratch(int64_t c, int64_t pixels) {
        thread_local std::vector<uint64_t> buffer;
        const size_t words = size_t(((c & 63) + pixels + 63) / 64 + 1);
        if (buffer.size() < words) buffer.resize(words);
        return buffer.data();
    }
    static void block(BandBuffer* b, const HalftoneScreen* s, const HtValueRun* runs, int64_t c, int32_t topRow,
                      int32_t rows, int64_t pixels) {
        // The word of column c in the block's top row; rows below it lie a stride on each.
        uint32_t* word = reinterpret_cast<uint32_t*>(bandRow(b, topRow - 1)) + (c >> 3);
        const HtLevelTable* lt = table(b);
        if (s->flags & HS_STOCHASTIC) {
            renderHt4ImageRunStochastic(b, word, b->stride, c, topRow, rows, s, lt, b->invertMask, runs, pixels);
        } else if (s->flags & HS_ACCURATE_CLASS) {
            renderHt4ImageRunAngled(b, word, b->stride, c, rows, c, topRow - 1, s, lt, b->invertMask, runs, pixels);
        } else {
            int64_t px = c, py = topRow - 1;
            htTilePhase(&px, &py, s);
            renderHt4ImageRunThreshold(b, word, b->stride, c, rows, int32_t(px), int32_t(py), s, lt, b->invertMask,
                                       runs, pixels);
        }
    }
    static void columns(BandBuffer* b, const HalftoneScreen* s, int32_t xs, int32_t xe, int32_t end,
                        const HtValueRun* runs, const HtValueRun* runsEnd) {
        const int64_t c = int64_t(xs) + b->originX;
        int32_t y = end;
        if (s->flags & (HS_ACCURATE_CLASS | HS_STOCHASTIC)) {
            for (const HtValueRun* r = runs; r < runsEnd; ++r) {
                const HtValueRun one[2] = {{r->level, xe - xs}, {0, 0}};
                block(b, s, one, c, y, r->count, xe - xs);
                y -= r->count;
            }
            return;
        }
        renderHt4ImageColumnThreshold(nullptr, b, xs, xe, end, runs, runsEnd, s);
    }
};


}  // namespace

// The packed format's row painters (one row a call): the runs' 1-bit pattern
// bits in a scratch row, then each pixel's lower value plus its bit.
namespace {

template <class Paint>
void ht4PatternRow(uint32_t* word, int64_t c, const HtValueRun* runs, const HalftoneScreen* s,
                   const HtLevelTable* shared, uint64_t invertMask, const uint8_t* rowEnd, Paint&& paint) {
    if (!runs || !s || !shared || c < 0) return;
    int64_t pixels = 0;
    for (const HtValueRun* r = runs; r->count > 0; ++r) pixels += r->count;
    if (pixels <= 0) return;
    const HtRun* bitRuns = Ht4Format::patternRuns(shared, s, runs, pixels, invertMask);
    const Ht4Format::Bases& z = Ht4Format::bases(shared, c, runs, pixels, invertMask);
    uint64_t* bits = Ht4Format::scratch(c, pixels);
    const int32_t first = int32_t(c & 63);
    paint(bits, first, bitRuns);
    uint8_t* row = reinterpret_cast<uint8_t*>(word - (c >> 3));
    Ht4Format::nibbles(invertMask, row, rowEnd, c, pixels, bits, first, z);
}

template <bool RowFixed>
void ht4AngledRow(uint32_t* word, int64_t c, int32_t u, int32_t v, const HtValueRun* runs, const HalftoneScreen* s,
                  const HtLevelTable* shared, uint64_t invertMask, const uint8_t* rowEnd) {
    ht4PatternRow(word, c, runs, s, shared, invertMask, rowEnd, [&](uint64_t* bits, int32_t first, const HtRun* r) {
        HtAngledRow one = renderHt1AngledRowK1, two;
        if (!RowFixed) renderHt1AngledPainters(s, &one, &two);
        one(bits, 0, first, u, v, r, s);
    });
}

}  // namespace

void renderHt4AngledRow(uint32_t* word, int64_t c, int32_t u, int32_t v, const HtValueRun* runs,
                        const HalftoneScreen* s, const HtLevelTable* shared, uint64_t invertMask,
                        const uint8_t* rowEnd) {
    ht4AngledRow<true>(word, c, u, v, runs, s, shared, invertMask, rowEnd);
}

void renderHt4AngledRowLattice(uint32_t* word, int64_t c, int32_t u, int32_t v, const HtValueRun* runs,
                               const HalftoneScreen* s, const HtLevelTable* shared, uint64_t invertMask,
                               const uint8_t* rowEnd) {
    ht4AngledRow<false>(word, c, u, v, runs, s, shared, invertMask, rowEnd);
}

Ht4AngledRow renderHt4AngledPainters(const HalftoneScreen* s) {
    HtAngledRow one = nullptr, two = nullptr;
    renderHt1AngledPainters(s, &one, &two);
    return one == renderHt1AngledRowK1 ? renderHt4AngledRow : renderHt4AngledRowLattice;
}

void renderHt4StochasticRow(uint32_t* word, int32_t firstPixel, int64_t column, int64_t t, int64_t u,
                            const HtValueRun* runs, const HalftoneScreen* s, const HtLevelTable* shared,
                            uint64_t invertMask, const uint8_t* rowEnd) {
    const int64_t c = column * 32 + (firstPixel & 31);
    ht4PatternRow(word, c, runs, s, shared, invertMask, rowEnd, [&](uint64_t* bits, int32_t first, const HtRun* r) {
        renderHt1StochasticRow(reinterpret_cast<uint32_t*>(bits) + (first >> 5), first & 31, column, t, u, r, s);
    });
}

void renderHt4ImageRunThreshold(BandBuffer*, uint32_t* word, int64_t stride, int64_t c, int32_t rows,
                                int32_t phaseColumn, int32_t phaseRow, const HalftoneScreen* s,
                                const HtLevelTable* lt, uint64_t invertMask, const HtValueRun* runs, int64_t pixels) {
    uint8_t* const top = reinterpret_cast<uint8_t*>(word - (c >> 3));
    const HtRun* bitRuns = Ht4Format::patternRuns(lt, s, runs, pixels, invertMask);
    const Ht4Format::Bases& z = Ht4Format::bases(lt, c, runs, pixels, invertMask);
    uint64_t* bits = Ht4Format::scratch(c, pixels);
    const int32_t first = int32_t(c & 63);
    uint8_t* const bitsEnd = reinterpret_cast<uint8_t*>(bits) + ((first + pixels + 63) / 64 + 1) * 8;
    PhaseWalk w(s, phaseColumn, phaseRow, true);
    for (int32_t k = 0; k < rows; ++k, w.down()) {
        thresholdRow(reinterpret_cast<uint8_t*>(bits), bitsEnd, first, bitRuns, pixels, w);
        uint8_t* row = top + int64_t(k) * stride;
        Ht4Format::nibbles(invertMask, row, row + stride, c, pixels, bits, first, z);
    }
}

// Kind 1 blocks of samples narrower than pixels under a threshold screen:
// each pixel's value by the pixel rule, its sample walked in device distance
// (t the extent of sample q beyond the pixel's centre, less one), its
// threshold along the phase row, eight nibbles a store.
void renderHt4ImageRunSampled(uint32_t* word, int64_t stride, int64_t c, int32_t pixels, int32_t rows,
                              int32_t phaseColumn, int32_t phaseRow, const HalftoneScreen* s, const uint8_t* samples,
                              int32_t width, int64_t first, int64_t offset, int64_t X, int32_t dir,
                              const HtLevelTable* lt, uint64_t invertMask) {
    if (!word || !s || !samples || !lt || pixels <= 0 || rows <= 0 || c < 0 || width <= 0 || X <= 0) return;
    if (first < 0 || first >= width || (dir != 1 && dir != -1)) return;
    const uint32_t flip = uint32_t(invertMask) ? ~0u : 0;
    const int64_t stop = dir > 0 ? width - 1 : 0;  // the walk holds at the row's end sample
    // A first sample that ends before the first pixel's centre holds no pixel.
    int64_t q0 = first, d0 = offset;
    if (d0 < 0) {
        const int64_t k = std::min((X - 1 - d0) / X, dir > 0 ? stop - first : first);
        q0 += k * dir, d0 += k * X;
    }
    uint8_t* const top = reinterpret_cast<uint8_t*>(word - (c >> 3));
    PhaseWalk w(s, phaseColumn, phaseRow, true);
    for (int32_t k = 0; k < rows; ++k, w.down()) {
        uint8_t* row = top + int64_t(k) * stride;
        const uint8_t* rowEnd = row + stride;
        const uint8_t* t = s->data + int64_t(w.py + 1) * s->rowStride + w.px;
        int64_t left = s->rowStride - w.px;
        const ScreenRowRun* rr = w.row;
        uint32_t acc = 0, mask = 0;
        int64_t col = c, q = q0, d = d0;
        for (int32_t j = 0; j < pixels; ++j, ++col) {
            const int v = samples[q];
            const uint32_t nib = uint32_t(std::clamp(lt->lower[v], 0, 14)) + (lt->screen[v] >= *t ? 1u : 0u);
            const int sh = int(col & 7) * 4;
            acc |= nib << sh;
            mask |= 15u << sh;
            if (q != stop) {
                q += dir, d += X - 16384;
                while (d < 0 && q != stop) q += dir, d += X;
            }
            ++t;
            if (--left == 0) {
                t += rr->thresholdStep;
                left = rr->length;
                rr = rr->next;
            }
            if ((col & 7) == 7 || j == pixels - 1) {
                uint8_t* p = row + (col >> 3) * 4;
                if (p + 4 <= rowEnd) {
                    uint32_t old;
                    std::memcpy(&old, p, 4);
                    old = (old & ~mask) | ((acc ^ flip) & mask);
                    std::memcpy(p, &old, 4);
                }
                acc = mask = 0;
            }
        }
    }
}

// Kind 1 blocks of an accurate screen: the runs' pattern runs and lower
// values are made once a block (a row painter would make them every row),
// each row then painted by the screen's 1-bit row painter and expanded.
void renderHt4ImageRunAngled(BandBuffer*, uint32_t* word, int64_t stride, int64_t c, int32_t rows, int64_t phaseColumn,
                             int32_t topRow, const HalftoneScreen* s, const HtLevelTable* lt, uint64_t invertMask,
                             const HtValueRun* runs, int64_t pixels) {
    uint8_t* const top = reinterpret_cast<uint8_t*>(word - (c >> 3));
    const HtRun* bitRuns = Ht4Format::patternRuns(lt, s, runs, pixels, invertMask);
    const Ht4Format::Bases& z = Ht4Format::bases(lt, c, runs, pixels, invertMask);
    uint64_t* bits = Ht4Format::scratch(c, pixels);
    const int32_t first = int32_t(c & 63);
    HtAngledRow one = renderHt1AngledRowK1, two;
    if (renderHt4AngledPainters(s) == renderHt4AngledRowLattice) renderHt1AngledPainters(s, &one, &two);
    // The phase is linear in the row: one row down is one row step back.
    int32_t u, v;
    htAccuratePhase(s, phaseColumn & ~int64_t(63), topRow, &u, &v);
    const int32_t rowStepU = int32_t(s->accurate.stepY[0] & 0xfffff);
    const int32_t rowStepV = int32_t(s->accurate.stepY[1] & 0xfffff);
    for (int32_t k = 0; k < rows; ++k, u = (u - rowStepU) & 0xfffff, v = (v - rowStepV) & 0xfffff) {
        one(bits, 0, first, u, v, bitRuns, s);
        uint8_t* row = top + int64_t(k) * stride;
        Ht4Format::nibbles(invertMask, row, row + stride, c, pixels, bits, first, z);
    }
}

// Kind 1 blocks of a stochastic screen, one row a pass, prepared once as above.
void renderHt4ImageRunStochastic(BandBuffer*, uint32_t* word, int64_t stride, int64_t c, int32_t yHi, int32_t rows,
                                 const HalftoneScreen* s, const HtLevelTable* lt, uint64_t invertMask,
                                 const HtValueRun* runs, int64_t pixels) {
    uint8_t* const top = reinterpret_cast<uint8_t*>(word - (c >> 3));
    const HtRun* bitRuns = Ht4Format::patternRuns(lt, s, runs, pixels, invertMask);
    const Ht4Format::Bases& z = Ht4Format::bases(lt, c, runs, pixels, invertMask);
    uint64_t* bits = Ht4Format::scratch(c, pixels);
    const int32_t first = int32_t(c & 63);
    int64_t t, u;
    stochasticPhase(s, int64_t(yHi) - 1, &t, &u);
    const int64_t h = s->height > 0 ? s->height : 1;
    uint32_t* out = reinterpret_cast<uint32_t*>(bits) + (first >> 5);
    for (int32_t k = 0; k < rows; ++k) {
        renderHt1StochasticRow(out, first & 31, c >> 5, t, u, bitRuns, s);
        uint8_t* row = top + int64_t(k) * stride;
        Ht4Format::nibbles(invertMask, row, row + stride, c, pixels, bits, first, z);
        if (--t < 0) t += h, --u;
    }
}

void renderHt4ImageColumnThreshold(VmContext*, BandBuffer* b, int32_t xs, int32_t xe, int32_t end, const HtValueRun* runs,
                                   const HtValueRun* runsEnd, const HalftoneScreen* s) {
    const int64_t c = int64_t(xs) + b->originX;
    int32_t y = end;
    // The phase walks on down the column from one entry to the next.
    uint64_t* bits = Ht4Format::scratch(c, xe - xs);
    const int32_t first = int32_t(c & 63);
    uint8_t* const bitsEnd = reinterpret_cast<uint8_t*>(bits) + ((first + (xe - xs) + 63) / 64 + 1) * 8;
    PhaseWalk w(s, c, end - 1);
    const HtLevelTable* t = Ht4Format::table(b);
    Ht4Format::Bases& z = Ht4Format::bases(t, c, runs, 0, b->invertMask);
    for (const HtValueRun* r = runs; r < runsEnd; ++r) {
        const HtValueRun one[2] = {{r->level, xe - xs}, {0, 0}};
        const HtRun bitRuns[2] = {{s->levels[Ht4Format::patternLevel(t, r->level, b->invertMask)], xe - xs},
                                  {nullptr, 0}};
        Ht4Format::fillBases(z, t, c, one, xe - xs, b->invertMask);
        for (int32_t k = 0; k < r->count; ++k, --y, w.down()) {
            thresholdRow(reinterpret_cast<uint8_t*>(bits), bitsEnd, first, bitRuns, xe - xs, w);
            Ht4Format::nibbles(b, bandRow(b, y - 1), c, xe - xs, bits, first, z);
        }
    }
}

namespace {

// The dithered palette's painters: every pixel of a run takes its sample's
// index by the thresholds of the Red, Green and Blue screens at its
// device column, threshold screens walked along their phase rows and down
// their phase columns.
struct Pal8Format {
    using Private = Pal8Private;
    using Run = HtColourRun;
    static bool stepWalk(const HalftoneScreen*) { return false; }
    static constexpr bool kSteppedThresholdRows = false;
    static constexpr bool kWalkedThresholdRows = false;
    static int64_t round(float v) { return mathRoundToInt64(v); }
    // The placements of kinds 1 and 2, one clip span at a time.
    static int run(VmContext* ctx, BandBuffer* b, int32_t xs, int32_t xe, int32_t yLo, int32_t yHi, const float* m,
                   const uint8_t* samples, int32_t width, const HalftoneScreen*, int) {
        renderPal8ImageRun(ctx, b, xs, xe, yLo, yHi, m, samples, width);
        return 0;
    }
    static int column(VmContext* ctx, BandBuffer* b, int32_t xs, int32_t xe, int32_t yLo, int32_t yHi, const float* m,
                      const uint8_t* samples, int32_t width, const HalftoneScreen*, int) {
        renderPal8ImageColumn(ctx, b, xs, xe, yLo, yHi, m, samples, width);
        return 0;
    }
    static int prepare(VmContext* ctx, BandBuffer*, Private* p, const HalftoneScreen** out) {
        for (const HalftoneScreen* s : p->image) {
            if (!s) return E_VMerror;
            if (s->flags & HS_STOCHASTIC) return E_limitcheck;
            if (!(s->flags & HS_ACCURATE_CLASS) && !htRowTablesIfNeeded(ctx, const_cast<HalftoneScreen*>(s)))
                return E_VMerror;
        }
        *out = p->image[0];
        return 0;
    }
    static void set(HtColourRun& r, const HalftoneScreen*, const uint8_t* samples, int64_t i) {
        std::memcpy(&r.sample, samples + 4 * i, 4);
    }
    // The three screens' thresholds of pixels [x, x + n) of device row y, each
    // threshold screen's walk then moved one row down.
    struct Walks {
        const Pal8Private* priv;
        const HalftoneScreen* screens[3];
        PhaseWalk* walk[3];
        alignas(PhaseWalk) unsigned char room[3][sizeof(PhaseWalk)];
        // The thread's threshold rows: one walk is read at a time.
        static std::vector<uint8_t>* keptRows() {
            thread_local std::vector<uint8_t> rows[3];
            return rows;
        }
        Walks(const Pal8Private* p, int64_t x, int32_t y) : priv(p) {
            for (int k = 0; k < 3; ++k) {
                screens[k] = p->image[k];
                walk[k] = (screens[k]->flags & HS_ACCURATE_CLASS) ? nullptr
                                                                  : new (room[k]) PhaseWalk(screens[k], x, y);
            }
        }
        void row(int64_t x, int32_t y, int64_t n, const uint8_t* T[3]) {
            std::vector<uint8_t>* kept = keptRows();
            for (int k = 0; k < 3; ++k) {
                std::vector<uint8_t>& out = kept[k];
                if (out.size() < size_t(n)) out.resize(size_t(n));
                if (!walk[k]) {
                    std::memcpy(out.data(), renderPal8ImageThresholds(priv, k, x, y, int32_t(n)), size_t(n));
                } else {
                    const PhaseWalk& w = *walk[k];
                    const HalftoneScreen* s = screens[k];
                    // This format reads phase row p at stored row p.
                    const uint8_t* t = s->data + int64_t(w.py) * s->rowStride + w.px;
                    int64_t left = s->rowStride - w.px;
                    const ScreenRowRun* rr = w.row;
                    for (int64_t i = 0; i < n;) {
                        const int64_t k2 = std::min(left, n - i);
                        std::memcpy(out.data() + i, t, size_t(k2));
                        i += k2, t += k2, left -= k2;
                        if (left == 0) {
                            t += rr->thresholdStep;
                            left = rr->length;
                            rr = rr->next;
                        }
                    }
                    walk[k]->down();
                }
                T[k] = out.data();
            }
        }
    };
    static void paintRow(BandBuffer* b, uint8_t* row, int64_t c, const HtColourRun* runs, int64_t pixels,
                         const uint8_t* T[3]) {
        int64_t i = 0;
        for (const HtColourRun* r = runs; r->count > 0 && i < pixels; ++r) {
            const int32_t n = int32_t(std::min<int64_t>(r->count, pixels - i));
            const uint8_t* const at[3] = {T[0] + i, T[1] + i, T[2] + i};
            renderPal8PaintRun(b, row + c + i, r->sample, n, at);
            i += n;
        }
    }
    static void block(BandBuffer* b, const HalftoneScreen*, const HtColourRun* runs, int64_t c, int32_t topRow,
                      int32_t rows, int64_t pixels) {
        const int64_t x = c - b->originX;
        Walks w(static_cast<const Pal8Private*>(b->priv), x, topRow - 1);
        const uint8_t* T[3];
        for (int32_t k = 0; k < rows; ++k) {
            const int32_t y = topRow - 1 - k;
            w.row(x, y, pixels, T);
            paintRow(b, bandRow(b, y), c, runs, pixels, T);
        }
    }
    static void columns(BandBuffer* b, const HalftoneScreen*, int32_t xs, int32_t xe, int32_t end,
                        const HtColourRun* runs, const HtColourRun* runsEnd) {
        const int64_t c = int64_t(xs) + b->originX;
        Walks w(static_cast<const Pal8Private*>(b->priv), xs, end - 1);
        const uint8_t* T[3];
        int32_t y = end - 1;
        for (const HtColourRun* r = runs; r < runsEnd; ++r) {
            const HtColourRun one[2] = {{r->sample, xe - xs}, {0, 0}};
            for (int32_t k = 0; k < r->count; ++k, --y) {
                w.row(xs, y, xe - xs, T);
                paintRow(b, bandRow(b, y), c, one, xe - xs, T);
            }
        }
    }
};

}  // namespace

int renderHt1ImageRun(VmContext* ctx, BandBuffer* b, int32_t xs, int32_t xe, int32_t yLo, int32_t yHi, const float* m,
                      const uint8_t* samples, int32_t width, const HalftoneScreen* screen, int rectClip) {
    return imageRun<Ht1Format>(ctx, b, xs, xe, yLo, yHi, m, samples, width, screen, rectClip);
}

int renderHt1ImageColumn(VmContext* ctx, BandBuffer* b, int32_t xs, int32_t xe, int32_t yLo, int32_t yHi,
                         const float* m, const uint8_t* samples, int32_t width, const HalftoneScreen* screen,
                         int rectClip) {
    return imageColumn<Ht1Format>(ctx, b, xs, xe, yLo, yHi, m, samples, width, screen, rectClip);
}

int renderHt4ImageRun(VmContext* ctx, BandBuffer* b, int32_t xs, int32_t xe, int32_t yLo, int32_t yHi, const float* m,
                      const uint8_t* samples, int32_t width, const HalftoneScreen* screen, int rectClip) {
    return imageRun<Ht4Format>(ctx, b, xs, xe, yLo, yHi, m, samples, width, screen, rectClip);
}

int renderHt4ImageColumn(VmContext* ctx, BandBuffer* b, int32_t xs, int32_t xe, int32_t yLo, int32_t yHi,
                         const float* m, const uint8_t* samples, int32_t width, const HalftoneScreen* screen,
                         int rectClip) {
    return imageColumn<Ht4Format>(ctx, b, xs, xe, yLo, yHi, m, samples, width, screen, rectClip);
}

namespace {

// Row ends of the palette's rows along an axis lie within these of the
// origin for their 14-bit positions to stay inside 64 bits; rows beyond are
// placed in floating point as the other formats place them.
constexpr float kPal8Far = 1e14f;
bool pal8Near(float v) { return v > -kPal8Far && v < kPal8Far; }

// The thresholds of n pixels of device row y from column x under the three
// screens of the image, each by its own kind.
void pal8Thresholds(const Pal8Private* p, int64_t x, int32_t y, int32_t n, const uint8_t* T[3]) {
    thread_local std::vector<uint8_t> kept;
    if (kept.size() < size_t(n) * 3) kept.resize(size_t(n) * 3);
    for (int k = 0; k < 3; ++k) {
        const uint8_t* th = renderPal8ImageThresholds(p, k, x, y, n);
        if (th) std::memcpy(kept.data() + size_t(k) * size_t(n), th, size_t(n));
        else std::memset(kept.data() + size_t(k) * size_t(n), 0, size_t(n));
        T[k] = kept.data() + size_t(k) * size_t(n);
    }
}

// Kind 0: n pixels of row y from column x (first: its byte), pixel j on the
// sample at (position + j step) >> 14, looked up again only when that
// changes. Indices past the row's ends take its end sample.
void pal8Span(BandBuffer* b, uint8_t* first, int32_t y, int32_t x, int32_t n, int64_t position, int64_t step,
              const uint8_t* samples, int32_t width) {
    if (!b || !first || !samples || n <= 0 || width <= 0) return;
    const auto* p = static_cast<const Pal8Private*>(b->priv);
    const uint8_t* T[3];
    pal8Thresholds(p, x, y, n, T);
    const int64_t last = int64_t(width) - 1, limit = (int64_t(width) + 1) * 16384;
    step = std::clamp(step, -limit, limit);
    int64_t pos = std::clamp<int64_t>(position, 0, int64_t(width) * 16384 - 1), from = 0, current = -1;
    auto paint = [&](int64_t to) {
        if (current < 0 || to <= from) return;
        uint32_t sample;
        std::memcpy(&sample, samples + 4 * current, 4);
        const uint8_t* const at[3] = {T[0] + from, T[1] + from, T[2] + from};
        renderPal8PaintRun(b, first + from, sample, int32_t(to - from), at);
        from = to;
    };
    for (int64_t j = 0; j < n; ++j, pos = std::clamp(pos + step, -limit, limit)) {
        const int64_t index = std::clamp<int64_t>(pos >> 14, 0, last);
        if (index == current) continue;
        paint(j);
        current = index;
    }
    paint(n);
}

// Kind 1: row y from column first to end (first byte: column first's), each
// sample the columns below its boundary >> 14, boundary stepping by w; the
// samples from `samples` by sampleStep bytes, count of them, the last holding.
void pal8RunRow(BandBuffer* b, uint8_t* firstByte, int32_t y, int64_t first, int64_t end, int64_t boundary, int64_t w,
                const uint8_t* samples, int64_t sampleStep, int64_t count) {
    if (!b || !firstByte || !samples || end <= first || w <= 0 || count <= 0) return;
    const auto* p = static_cast<const Pal8Private*>(b->priv);
    const int32_t n = int32_t(end - first);
    const uint8_t* T[3];
    Pal8Format::Walks(p, first, y).row(first, y, n, T);
    int64_t x = first;
    for (; x < end; boundary += w) {
        // The last sample holds to the end.
        const int64_t stop = count > 1 ? std::min(end, boundary >> 14) : end;
        if (stop > x) {
            uint32_t sample;
            std::memcpy(&sample, samples, 4);
            const int64_t i = x - first;
            const uint8_t* const at[3] = {T[0] + i, T[1] + i, T[2] + i};
            renderPal8PaintRun(b, firstByte + i, sample, int32_t(stop - x), at);
            x = stop;
        }
        if (count > 1) samples += sampleStep, --count;
    }
}

// Kind 2: columns [x, x + n) from row topRow (the row above it: topEnd) down to
// row low, each sample the rows from max(boundary >> 14, low) up to those
// already painted, boundary stepping down by o; the last sample reaches low.
void pal8ColumnRows(BandBuffer* b, uint8_t* firstByte, int64_t stride, int32_t topRow, int64_t x, int32_t n,
                    int64_t low, int64_t topEnd, int64_t boundary, int64_t o, const uint8_t* samples,
                    int64_t sampleStep, int64_t count) {
    if (!b || !firstByte || !samples || n <= 0 || o <= 0 || count <= 0 || topEnd <= low) return;
    const auto* p = static_cast<const Pal8Private*>(b->priv);
    Pal8Format::Walks walks(p, x, topRow);
    const uint8_t* T[3];
    int64_t next = topEnd;
    auto paint = [&](int64_t from, int64_t to, const uint8_t* at) {
        uint32_t sample;
        std::memcpy(&sample, at, 4);
        for (int64_t y = to - 1; y >= from; --y) {
            walks.row(x, int32_t(y), n, T);
            renderPal8PaintRun(b, firstByte + (topEnd - 1 - y) * stride, sample, n, T);
        }
    };
    for (; next > low && count > 0; boundary -= o, --count) {
        const int64_t from = std::max(boundary >> 14, low);
        if (from < next) {
            paint(from, next, samples);
            next = from;
        }
        if (count > 1) samples += sampleStep;
    }
    // Samples placed short of the low end (its position rounded apart from
    // the steps'): the last one reaches it rather than reading past the row.
    if (next > low) paint(low, next, samples);
}

}  // namespace

void renderPal8ImageSpanThreshold(BandBuffer* b, uint8_t* first, int32_t y, int32_t x, int32_t n, int64_t position,
                                  int64_t step, const uint8_t* samples, int32_t width) {
    pal8Span(b, first, y, x, n, position, step, samples, width);
}

void renderPal8ImageSpanAngled(BandBuffer* b, uint8_t* first, int32_t y, int32_t x, int32_t n, int64_t position,
                               int64_t step, const uint8_t* samples, int32_t width) {
    pal8Span(b, first, y, x, n, position, step, samples, width);
}

void renderPal8ImageRunThreshold(BandBuffer* b, uint8_t* firstByte, int32_t y, int64_t first, int64_t end,
                                 int64_t boundary, int64_t w, const uint8_t* samples, int64_t sampleStep,
                                 int64_t count) {
    pal8RunRow(b, firstByte, y, first, end, boundary, w, samples, sampleStep, count);
}

void renderPal8ImageRunAngled(BandBuffer* b, uint8_t* firstByte, int32_t y, int64_t first, int64_t end,
                              int64_t boundary, int64_t w, const uint8_t* samples, int64_t sampleStep, int64_t count) {
    pal8RunRow(b, firstByte, y, first, end, boundary, w, samples, sampleStep, count);
}

void renderPal8ImageColumnThreshold(BandBuffer* b, uint8_t* firstByte, int64_t stride, int32_t topRow, int64_t x,
                                    int32_t n, int64_t low, int64_t topEnd, int64_t boundary, int64_t o,
                                    const uint8_t* samples, int64_t sampleStep, int64_t count) {
    pal8ColumnRows(b, firstByte, stride, topRow, x, n, low, topEnd, boundary, o, samples, sampleStep, count);
}

void renderPal8ImageColumnAngled(BandBuffer* b, uint8_t* firstByte, int64_t stride, int32_t topRow, int64_t x,
                                 int32_t n, int64_t low, int64_t topEnd, int64_t boundary, int64_t o,
                                 const uint8_t* samples, int64_t sampleStep, int64_t count) {
    pal8ColumnRows(b, firstByte, stride, topRow, x, n, low, topEnd, boundary, o, samples, sampleStep, count);
}

void renderPal8ImageRun(VmContext* ctx, BandBuffer* b, int32_t x0, int32_t x1, int32_t yLo, int32_t yHi,
                        const float* m, const uint8_t* samples, int32_t width) {
    auto* p = static_cast<Pal8Private*>(b->priv);
    const float xEnd = float(width) * m[0] + m[4];
    if (!pal8Near(m[4]) || !pal8Near(xEnd)) {
        imageRun<Pal8Format>(ctx, b, x0, x1, yLo, yHi, m, samples, width, p->image[0], 0);
        return;
    }
    int64_t w = f14(m[0]), E0, E1, sample, sampleStep;
    if (w > 0) {
        sampleStep = 4, sample = 0, E0 = f14(m[4]), E1 = f14(xEnd);
    } else {
        w = -w, sampleStep = -4, sample = int64_t(width) - 1, E0 = f14(xEnd), E1 = f14(m[4]);
    }
    if (w <= 0) return;  // a sample narrower than 1/16384 of a pixel covers none
    int64_t first = (E0 + 0x1FFF) >> 14, end = (E1 + 0x1FFF) >> 14;
    if (first < x0) {
        const int64_t I = (int64_t(x0) * 16384 - E0 + 0x2000) / w;
        first = x0, sample += sampleStep > 0 ? I : -I, E0 += w * I;
    }
    end = std::min<int64_t>(end, x1);
    if (end <= first || sample < 0 || sample >= width) return;
    const int64_t count = sampleStep > 0 ? width - sample : sample + 1;
    const int64_t boundary = w + E0 + 0x1FFF;
    const bool angled = (p->image[0]->flags & HS_ACCURATE_CLASS) != 0;
    for (int32_t y = yHi - 1; y >= yLo; --y) {
        uint8_t* at = bandRow(b, y) + first + b->originX;
        if (angled)
            renderPal8ImageRunAngled(b, at, y, first, end, boundary, w, samples + 4 * sample, sampleStep, count);
        else
            renderPal8ImageRunThreshold(b, at, y, first, end, boundary, w, samples + 4 * sample, sampleStep, count);
    }
}

void renderPal8ImageColumn(VmContext* ctx, BandBuffer* b, int32_t x0, int32_t x1, int32_t yLo, int32_t yHi,
                           const float* m, const uint8_t* samples, int32_t width) {
    auto* p = static_cast<Pal8Private*>(b->priv);
    const float yEnd = float(width) * m[1] + m[5];
    if (!pal8Near(m[5]) || !pal8Near(yEnd)) {
        imageColumn<Pal8Format>(ctx, b, x0, x1, yLo, yHi, m, samples, width, p->image[0], 0);
        return;
    }
    int64_t o = f14(m[1]), B = f14(m[5]), A, sample, sampleStep;
    const int64_t H = f14(yEnd);
    if (o < 1) {
        o = -o, sample = 0, sampleStep = 4, A = H;
    } else {
        sample = int64_t(width) - 1, sampleStep = -4, A = B, B = H;
    }
    if (o <= 0) return;  // a sample shorter than 1/16384 of a row covers none
    int64_t top = (B + 0x1FFF) >> 14;
    if (yHi < top) {
        const int64_t D = (B - int64_t(yHi) * 16384) / o;
        top = yHi, sample += sampleStep > 0 ? D : -D, B -= o * D;
    }
    const int64_t low = std::max<int64_t>((A + 0x1FFF) >> 14, yLo);
    if (low >= top || sample < 0 || sample >= width) return;
    const int64_t count = sampleStep > 0 ? width - sample : sample + 1;
    uint8_t* at = bandRow(b, int32_t(top - 1)) + x0 + b->originX;
    const bool angled = (p->image[0]->flags & HS_ACCURATE_CLASS) != 0;
    (angled ? renderPal8ImageColumnAngled : renderPal8ImageColumnThreshold)(
        b, at, b->stride, int32_t(top - 1), x0, x1 - x0, low, top, B - o + 0x1FFF, o, samples + 4 * sample,
        sampleStep, count);
}

namespace {

template <class F>
int imageAxis(VmContext* ctx, BandBuffer* b, typename F::Private* p, ShapeObj* clip, int32_t row, const float* m,
              int kind, const uint8_t* samples, int32_t width) {
    if (kind != 1 && kind != 2) return 1;
    const HalftoneScreen* s = nullptr;
    if (int e = F::prepare(ctx, b, p, &s)) return e;
    if (!clip || !m || !samples || width <= 0 || clip->bandCount < 2) return 0;
    for (int i = 0; i < 6; ++i)
        if (!std::isfinite(m[i])) return 0;
    if (row <= p->imgLastRow) p->imgRunsWidth = -1;
    p->imgLastRow = row;
    const int rectClip = (clip->h.attrs & SH_RECT) ? 1 : 0;
    if (rectClip && p->imgRunsWidth > 0 && (clip->xmin != p->imgClipX0 || clip->xmax != p->imgClipX1))
        p->imgRunsWidth = -1;
    p->imgClipX0 = clip->xmin;
    p->imgClipX1 = clip->xmax;
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    const bool rows = kind == 1;
    const float scale = rows ? m[3] : m[2], offset = rows ? m[5] : m[4];
    const int32_t a0 = mathFloorToInt(float(row) * scale + offset + 0.4995f);
    const int32_t a1 = mathFloorToInt(float(int64_t(row) + 1) * scale + offset + 0.4995f);
    const int32_t lo = scale > 0 ? a0 : a1, hi = scale > 0 ? a1 : a0;
    if (lo >= hi) return 0;
    for (int32_t gi = clip->bandCount - 2; gi >= 0; --gi) {
        const ShapeBand& g = clip->bands[gi];
        const int32_t gy0 = std::max(g.y, by0), gy1 = std::min(clip->bands[gi + 1].y, by1);
        for (int32_t i = 0; i + 1 < g.count; i += 2) {
            const int32_t s0x = std::max(g.x[i], bx0), s1x = std::min(g.x[i + 1], bx1);
            if (s0x >= s1x) continue;
            int e = 0;
            if (rows) {
                const int32_t ys = std::max(gy0, lo), ye = std::min(gy1, hi);
                if (ys < ye) e = F::run(ctx, b, s0x, s1x, ys, ye, m, samples, width, s, rectClip);
            } else {
                const int32_t c0 = std::max(s0x, lo), c1 = std::min(s1x, hi);
                if (c0 < c1 && gy0 < gy1) e = F::column(ctx, b, c0, c1, gy0, gy1, m, samples, width, s, rectClip);
            }
            if (e) return e;
        }
    }
    return 0;
}

}  // namespace

int renderHt1ImageAxis(VmContext* ctx, BandBuffer* b, ShapeObj* clip, int32_t row, const float* m, int kind,
                       const uint8_t* samples, int32_t width) {
    auto* p = static_cast<Ht1Private*>(b->priv);
    return imageAxis<Ht1Format>(ctx, b, p, clip, row, m, kind, samples, width);
}

namespace {

// Rows of a general matrix: the row's trapezoids walked through the clip's
// row groups, paint(y, xs, xe, t) for each span; with runs, the private
// record's run list made room for (the spans' painters build theirs there).
template <class P, class Paint>
int imageGeneral(VmContext* ctx, BandBuffer* b, P* p, ShapeObj* clip, int32_t row, const float* m, int32_t width,
                 bool runs, Paint&& paint) {
    if (runs) {
        if (p->imgRunsWidth != width || !p->imgRuns) {
            p->imgRunsWidth = width;
            if (!runsRoom(ctx, p, width)) {
                p->imgRunsWidth = -1;
                return E_VMerror;
            }
        }
        // The runs now hold this row's: rows along device rows or columns make theirs again.
        p->imgRunsClipped = 1;
    }
    ImageRowTrapezoids t;
    renderImageRowTrapezoids(ctx, clip, row, m, width, &t);
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    renderGeneralRows(clip, t, bx0, bx1, by0, by1,
                      [&](int32_t y, int32_t xs, int32_t xe) { paint(y, xs, xe, t); });
    return 0;
}

// Spans of the packed format's general rows at least this wide whose samples
// are wider than pixels are painted from their runs; narrower ones (a rotated
// row crosses a device row in a few pixels) pixel by pixel, with nothing
// built per span.
constexpr int64_t kHt4RunSpan = 32;

// A span pixel by pixel: each pixel's sample against its threshold (under a
// stochastic screen, the bit of its level's pattern there), eight nibbles a
// store.
void renderHt4ImageSpanPixels(BandBuffer* b, int32_t y, int32_t xs, int32_t xe, const ImageRowTrapezoids& t,
                              const uint8_t* samples, int32_t width, const HalftoneScreen* s) {
    const int64_t c = int64_t(xs) + b->originX, n = int64_t(xe) - xs;
    const HtLevelTable* lt = Ht4Format::table(b);
    const bool inv = uint32_t(b->invertMask) != 0;
    const bool stochastic = (s->flags & HS_STOCHASTIC) != 0;
    const uint8_t* T = nullptr;
    int64_t pr = 0, tr = 0;
    if (stochastic)
        stochasticPhase(s, y, &pr, &tr);
    else if (!(T = renderHtSpanThresholds(s, c, y, int32_t(n))))
        return;
    int64_t word = -1, at = 0;
    auto bitAt = [&](int level, int64_t col) {
        if ((col >> 5) != word) {
            word = col >> 5;
            const uint32_t e = ((word ^ tr) & 1) ? 8 : 0;
            at = int64_t(((e + s->randomTable[uint64_t(word ^ (tr * 13)) & 0xfff]) & 63) >> 2);
        }
        const uint32_t* row = reinterpret_cast<const uint32_t*>(s->levels[level]) + pr * 16;
        return ((row[at] >> (col & 31)) & 1) != 0;
    };
    uint8_t* const row = bandRow(b, y);
    uint32_t acc = 0, mask = 0;
    auto store = [&](int64_t col) {
        uint8_t* q = row + (col >> 3) * 4;
        uint32_t old;
        std::memcpy(&old, q, 4);
        old = (old & ~mask) | ((acc ^ (inv ? mask : 0)) & mask);
        std::memcpy(q, &old, 4);
        acc = mask = 0;
    };
    int64_t i = 0;
    // Spans are short here: the run's pixels inline, not through a call a run.
    htGeneralSpanWalk(t.inverse, xs, xe, y, width, downStep(s), [&](int64_t k, int64_t count) __attribute__((always_inline)) {
        const int v = samples[k];
        for (const int64_t end = i + count; i < end; ++i) {
            const int64_t col = c + i;
            uint32_t nib;
            if (stochastic)  // the pattern and lower value of the band's polarity, stored complemented below
                nib = (uint32_t(lt->lower[inv ? 255 - v : v]) +
                       (bitAt(Ht4Format::patternLevel(lt, v, b->invertMask), col) ? 1 : 0)) ^
                      (inv ? 15u : 0u);
            else
                nib = uint32_t(lt->lower[v]) + (lt->screen[v] >= T[i] ? 1 : 0);
            const int sh = int(col & 7) * 4;
            acc |= (nib & 15) << sh;
            mask |= 15u << sh;
            if ((col & 7) == 7 || i == n - 1) store(col);
        }
    });
}

// A wide span of samples wider than pixels: its runs through the kind 1
// block painter, one row.
void renderHt4ImageSpanRuns(BandBuffer* b, int32_t y, int32_t xs, int32_t xe, const ImageRowTrapezoids& t,
                            const uint8_t* samples, int32_t width, const HalftoneScreen* s) {
    auto* p = static_cast<Ht4Private*>(b->priv);
    if (generalSpanRuns<Ht4Format>(s, t.inverse, xs, xe, y, samples, width, p->imgRuns, p->imgRunsRoom) <= 0) return;
    Ht4Format::block(b, s, p->imgRuns, int64_t(xs) + b->originX, y + 1, 1, int64_t(xe) - xs);
}

// Whether a span is painted from its runs: wide, and its samples wider than
// pixels. Samples narrower than pixels go pixel by pixel under every screen:
// under accurate and stochastic screens their runs of one pixel each through
// the row painter are slower for the same nibbles.
bool ht4SpanRuns(int32_t xs, int32_t xe, const ImageRowTrapezoids& t) {
    const float a = t.inverse[0];
    return int64_t(xe) - xs >= kHt4RunSpan && a < 1 && a > -1;
}

// Kind 0 under a threshold screen: samples narrower than pixels (and narrow
// spans) each pixel's sample against its threshold; wider ones copied from
// their values' level patterns along the phase row.
void ht4SpanThreshold(BandBuffer* b, int32_t y, int32_t xs, int32_t xe, const ImageRowTrapezoids& t,
                                 const uint8_t* samples, int32_t width, const HalftoneScreen* s) {
    if (!ht4SpanRuns(xs, xe, t)) return renderHt4ImageSpanPixels(b, y, xs, xe, t, samples, width, s);
    renderHt4ImageSpanRuns(b, y, xs, xe, t, samples, width, s);
}

// A wide span of samples wider than pixels gets its value runs in the band's
// run list (true: the caller's row painter takes them); any other span is
// painted pixel by pixel.
bool ht4SpanValueRuns(BandBuffer* b, int32_t y, int32_t xs, int32_t xe, const ImageRowTrapezoids& t,
                      const uint8_t* samples, int32_t width, const HalftoneScreen* s) {
    if (!ht4SpanRuns(xs, xe, t)) {
        renderHt4ImageSpanPixels(b, y, xs, xe, t, samples, width, s);
        return false;
    }
    auto* p = static_cast<Ht4Private*>(b->priv);
    return generalSpanRuns<Ht4Format>(s, t.inverse, xs, xe, y, samples, width, p->imgRuns, p->imgRunsRoom) > 0;
}

// Kind 0 under an accurate screen: the span's value runs through the screen's row painter.
void ht4SpanAngled(BandBuffer* b, int32_t y, int32_t xs, int32_t xe, const ImageRowTrapezoids& t,
                              const uint8_t* samples, int32_t width, const HalftoneScreen* s) {
    if (!ht4SpanValueRuns(b, y, xs, xe, t, samples, width, s)) return;
    auto* p = static_cast<Ht4Private*>(b->priv);
    const int64_t c = int64_t(xs) + b->originX;
    int32_t u, v;
    htAccuratePhase(s, c & ~int64_t(63), y, &u, &v);
    renderHt4AngledPainters(s)(reinterpret_cast<uint32_t*>(bandRow(b, y)) + (c >> 3), c, u, v, p->imgRuns, s,
                               Ht4Format::table(b), b->invertMask, bandRow(b, y) + b->stride);
}

// Kind 0 under a stochastic screen: the span's value runs through the screen's row painter.
void ht4SpanStochastic(BandBuffer* b, int32_t y, int32_t xs, int32_t xe, const ImageRowTrapezoids& t,
                                  const uint8_t* samples, int32_t width, const HalftoneScreen* s) {
    if (!ht4SpanValueRuns(b, y, xs, xe, t, samples, width, s)) return;
    auto* p = static_cast<Ht4Private*>(b->priv);
    const int64_t c = int64_t(xs) + b->originX;
    int64_t r, u;
    stochasticPhase(s, y, &r, &u);
    renderHt4StochasticRow(reinterpret_cast<uint32_t*>(bandRow(b, y)) + (c >> 3), int32_t(c & 31), c >> 5, r, u,
                           p->imgRuns, s, Ht4Format::table(b), b->invertMask, bandRow(b, y) + b->stride);
}

// A span of the palette's general rows: pixel j on the sample at position +
// j step, position the span's first pixel's source x in 1/16384 of a sample
// (kept to the row), step inverse.a's truncated toward zero; the painter by
// the first screen's kind.
void renderPal8ImageSpan(BandBuffer* b, int32_t y, int32_t xs, int32_t xe, const ImageRowTrapezoids& t,
                         const uint8_t* samples, int32_t width) {
    const auto* p = static_cast<const Pal8Private*>(b->priv);
    const int64_t n = int64_t(xe) - xs;
    if (n <= 0 || width <= 0) return;
    const float u = float(xs) * t.inverse[0] + float(y) * t.inverse[2] + t.inverse[4];
    const float a = t.inverse[0] * 16384.0f;
    if (!std::isfinite(u) || !std::isfinite(a)) return;
    const int64_t limit = (int64_t(width) + 1) * 16384;
    const int64_t step = int64_t(std::clamp(double(a), -double(limit), double(limit)));
    const int64_t position = std::clamp<int64_t>(mathRoundToInt64(u * 16384.0f), 0, int64_t(width) * 16384 - 1);
    uint8_t* const first = bandRow(b, y) + int64_t(xs) + b->originX;
    if (p->image[0]->flags & HS_ACCURATE_CLASS)
        renderPal8ImageSpanAngled(b, first, y, xs, int32_t(n), position, step, samples, width);
    else
        renderPal8ImageSpanThreshold(b, first, y, xs, int32_t(n), position, step, samples, width);
}

}  // namespace

// The packed format's kind 0 span painters: columns [xs, xe) of device row y.
void renderHt4ImageSpanThreshold(VmContext*, BandBuffer* b, int32_t y, int32_t xs, int32_t xe,
                                 const ImageRowTrapezoids& t, const uint8_t* samples, int32_t width,
                                 const HalftoneScreen* s) {
    ht4SpanThreshold(b, y, xs, xe, t, samples, width, s);
}

void renderHt4ImageSpanAngled(VmContext*, BandBuffer* b, int32_t y, int32_t xs, int32_t xe, const ImageRowTrapezoids& t,
                              const uint8_t* samples, int32_t width, const HalftoneScreen* s) {
    ht4SpanAngled(b, y, xs, xe, t, samples, width, s);
}

void renderHt4ImageSpanStochastic(VmContext*, BandBuffer* b, int32_t y, int32_t xs, int32_t xe,
                                  const ImageRowTrapezoids& t, const uint8_t* samples, int32_t width,
                                  const HalftoneScreen* s) {
    ht4SpanStochastic(b, y, xs, xe, t, samples, width, s);
}

int renderPal8ImageGeneral(VmContext* ctx, BandBuffer* b, ShapeObj* clip, int32_t row, const float* m,
                           const uint8_t* samples, int32_t width) {
    auto* p = static_cast<Pal8Private*>(b->priv);
    for (const HalftoneScreen* s : p->image) {
        if (!s) return E_VMerror;
        if (s->flags & HS_STOCHASTIC) return E_limitcheck;
    }
    if (!clip || !m || !samples || width <= 0 || clip->bandCount < 2) return 0;
    return imageGeneral(ctx, b, p, clip, row, m, width, false,
                        [&](int32_t y, int32_t xs, int32_t xe, const ImageRowTrapezoids& t) {
                            renderPal8ImageSpan(b, y, xs, xe, t, samples, width);
                        });
}

int renderHt1ImageGeneral(VmContext* ctx, BandBuffer* b, ShapeObj* clip, int32_t row, const float* m,
                          const uint8_t* samples, int32_t width) {
    auto* p = static_cast<Ht1Private*>(b->priv);
    const HalftoneScreen* s = nullptr;
    if (int e = prepareHt1Screen(ctx, b, p->image.screen, &s)) return e;
    if (!clip || !m || !samples || width <= 0 || clip->bandCount < 2) return 0;
    const bool angled = (s->flags & HS_ACCURATE_CLASS) != 0, stochastic = (s->flags & HS_STOCHASTIC) != 0;
    return imageGeneral(ctx, b, p, clip, row, m, width, angled || stochastic,
                        [&](int32_t y, int32_t xs, int32_t xe, const ImageRowTrapezoids& t) {
                            if (stochastic)
                                renderHt1ImageSpanStochastic(ctx, b, y, xs, xe, t, samples, width, s);
                            else if (angled)
                                renderHt1ImageSpanAngled(ctx, b, y, xs, xe, t, samples, width, s);
                            else
                                renderHt1ImageSpanThreshold(ctx, b, y, xs, xe, t, samples, width, s);
                        });
}

int renderHt4ImageGeneral(VmContext* ctx, BandBuffer* b, ShapeObj* clip, int32_t row, const float* m,
                          const uint8_t* samples, int32_t width) {
    auto* p = static_cast<Ht4Private*>(b->priv);
    if (!b->shared) return 1;
    const HalftoneScreen* s = nullptr;
    if (int e = prepareHt1Screen(ctx, b, p->image.screen, &s)) return e;
    if (!clip || !m || !samples || width <= 0 || clip->bandCount < 2) return 0;
    return imageGeneral(ctx, b, p, clip, row, m, width, true,
                        [&](int32_t y, int32_t xs, int32_t xe, const ImageRowTrapezoids& t) {
                            if (s->flags & HS_STOCHASTIC)
                                renderHt4ImageSpanStochastic(ctx, b, y, xs, xe, t, samples, width, s);
                            else if (s->flags & HS_ACCURATE_CLASS)
                                renderHt4ImageSpanAngled(ctx, b, y, xs, xe, t, samples, width, s);
                            else
                                renderHt4ImageSpanThreshold(ctx, b, y, xs, xe, t, samples, width, s);
                        });
}

int renderHt4ImageAxis(VmContext* ctx, BandBuffer* b, ShapeObj* clip, int32_t row, const float* m, int kind,
                       const uint8_t* samples, int32_t width) {
    auto* p = static_cast<Ht4Private*>(b->priv);
    if (!b->shared) return 1;
    if (row <= p->imgLastRow) p->imgMapCount = -1;
    return imageAxis<Ht4Format>(ctx, b, p, clip, row, m, kind, samples, width);
}

template <class P>
void imageRelease(VmContext* ctx, P* p) {
    memFree(ctx, p->imgRuns);
    memFree(ctx, p->imgMap);
    p->imgRuns = p->imgRunsEnd = nullptr;
    p->imgMap = p->imgMapCursor = p->imgMapEnd = nullptr;
    p->imgRunsWidth = 0;
    p->imgMapCount = 0;
    p->imgRunsRoom = 0;
}

void renderHt1ImageRelease(VmContext* ctx, Ht1Private* p) { imageRelease(ctx, p); }
void renderPal8ImageRelease(VmContext* ctx, Pal8Private* p) {
    imageRelease(ctx, p);
    memFree(ctx, p->stepTables);
    p->stepTables = nullptr;
    for (int k = 0; k < 3; ++k) {
        p->runStepU[k] = p->runStepV[k] = nullptr;
        p->stepScreenIds[k] = p->stepWidths[k] = 0;
    }
}

int renderPal8ImageAxis(VmContext* ctx, BandBuffer* b, ShapeObj* clip, int32_t row, const float* m, int kind,
                        const uint8_t* samples, int32_t width) {
    auto* p = static_cast<Pal8Private*>(b->priv);
    if (row <= p->imgLastRow) p->imgMapCount = -1;
    return imageAxis<Pal8Format>(ctx, b, p, clip, row, m, kind, samples, width);
}
void renderHt4ImageRelease(VmContext* ctx, Ht4Private* p) { imageRelease(ctx, p); }
