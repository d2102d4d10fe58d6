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
bool runsRoom(VmContext* ctx, Ht1Private* p, int64_t n) {
    if (p->imgRuns && p->imgRunsRoom > n) return true;
    if (n + 1 > INT32_MAX / int64_t(sizeof(HtRun))) return false;
    memFree(ctx, p->imgRuns);
    p->imgRuns = static_cast<HtRun*>(memAlloc(ctx, size_t(n + 1) * sizeof(HtRun)));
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
// Bits outside the runs keep their value.
void thresholdRow(uint8_t* row, const uint8_t* rowEnd, int64_t c, const HtRun* runs, int64_t total,
                  const PhaseWalk& w) {
    const HalftoneScreen* s = w.s;
    const int64_t words = s->rowStride / 64, rowBits = s->rowStride;
    const int64_t rowOffset = int64_t(w.py + 1) * words;
    int64_t q = w.px, left = rowBits - w.px;
    const ScreenRowRun* rr = w.row;
    int64_t pos = c >> 6;
    int32_t bit = int32_t(c & 63), firstBit = bit;
    uint64_t out = 0;
    auto store = [&](int32_t endBit) {
        uint8_t* p = row + pos * 8;
        uint64_t m = endBit >= 64 ? ~uint64_t(0) : (uint64_t(1) << endBit) - 1;
        m &= ~uint64_t(0) << firstBit;
        storeCut(p, rowEnd, (loadCut(p, rowEnd) & ~m) | (out & m));
    };
    for (const HtRun* r = runs; r->count > 0 && total > 0; ++r) {
        int64_t n = std::min<int64_t>(r->count, total);
        total -= n;
        const uint64_t* prow = r->pattern + rowOffset;
        while (n > 0) {
            const int64_t k = std::min<int64_t>({n, left, 64 - bit});
            const int64_t wi = q >> 6, sh = q & 63;
            uint64_t bits = prow[wi] >> sh;
            if (sh && wi + 1 < words) bits |= prow[wi + 1] << (64 - sh);
            if (k < 64) bits &= (uint64_t(1) << k) - 1;
            out |= bits << bit;
            bit += int32_t(k), q += k, left -= k, n -= k;
            if (left == 0) {
                q -= rr->length;
                left = rr->length;
                prow += rr->patternStep / 8;
                rr = rr->next;
            }
            if (bit == 64) {
                store(64);
                out = 0, bit = 0, firstBit = 0, ++pos;
            }
        }
    }
    if (bit > firstBit) store(bit);
}

// Kind 1 blocks: count rows from the top row down, every row the same runs.
void renderHt1ImageRunThreshold(BandBuffer* b, int64_t c, int32_t topRow, int32_t rows, const HalftoneScreen* s,
                                const HtRun* runs, int64_t pixels) {
    PhaseWalk w(s, c, topRow);
    for (int32_t k = 0; k < rows; ++k, w.down()) {
        uint8_t* row = bandRow(b, topRow - k);
        thresholdRow(row, row + b->stride, c, runs, pixels, w);
    }
}

// Where samples are narrower than pixels, the sample of each pixel, walked in
// device distance: t is the extent of the current sample beyond the pixel's
// centre (offset for the first); a pixel moves on one sample and then past
// those that hold no pixel centre. fn(j, i) gets pixel j and sample i (from
// the first, in the stepping direction); the walk ends with the samples.
template <class Fn>
int64_t walkSamples(int64_t offset, int64_t X, int64_t pixels, int64_t count, Fn&& fn) {
    int64_t t = offset, i = 0, j = 0;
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
void renderHt1ImageRunSampled(BandBuffer* b, int64_t c, int32_t pixels, int32_t topRow, int32_t rows,
                              const HalftoneScreen* s, const uint8_t* samples, const int32_t* index,
                              uint64_t invertMask) {
    const uint64_t invert = (invertMask & 1) ? ~uint64_t(0) : 0;
    PhaseWalk w(s, c, topRow);
    for (int32_t k = 0; k < rows; ++k, w.down()) {
        uint8_t* row = bandRow(b, topRow - k);
        const uint8_t* rowEnd = row + b->stride;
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

// Kind 1: one clip span [xs, xe) over device rows [yLo, yHi).
int renderHt1ImageRun(VmContext* ctx, BandBuffer* b, int32_t xs, int32_t xe, int32_t yLo, int32_t yHi,
                      const float* m, const uint8_t* samples, int32_t width, const HalftoneScreen* s, int rectClip) {
    Ht1Private* p = static_cast<Ht1Private*>(b->priv);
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
                p->imgRuns[j].pattern = s->levels[samples[firstSample + j * dir]];
        } else {
            std::memcpy(p->imgMatrix, m, sizeof p->imgMatrix);
            int64_t acc = offset + 16384, total = 0;
            HtRun* r = p->imgRuns;
            for (int64_t j = 0; j < count && total < pixels; ++j) {
                if (j > 0) acc += (j == count - 1 ? last : X);
                const int64_t n = std::min(acc >> 14, pixels - total);
                acc &= 16383;
                // A sample that covers no pixel centre has no entry.
                if (n <= 0 && j == 0) continue;
                *r++ = HtRun{s->levels[samples[firstSample + j * dir]], int32_t(n)};
                total += n;
            }
            // Short of the span's pixels (far ends placed in floating point),
            // the last sample reaches its end.
            if (r > p->imgRuns && total < pixels) r[-1].count += int32_t(pixels - total);
            *r = HtRun{nullptr, 0};
            p->imgRunsEnd = r;
        }
        p->imgRunsClipped = clipped;
        if (angled)
            renderHt1AngledRunRows(s, p->imgRuns, c, bandRow(b, yHi - 1), b->stride, yHi, yHi - yLo);
        else
            renderHt1ImageRunThreshold(b, c, yHi - 1, yHi - yLo, s, p->imgRuns, pixels);
        return 0;
    }
    // Which sample each pixel takes, the same for every row: walked from the
    // end where the row's first sample lies (a flipped row from its right
    // end), pixels [jLo, jHi) of the span reached before the samples end.
    thread_local std::vector<int32_t> indexBuffer;
    if (indexBuffer.size() < size_t(pixels)) indexBuffer.resize(size_t(pixels));
    int32_t* index = indexBuffer.data();
    int64_t jLo = 0, jHi = pixels;
    if (dir > 0) {
        jHi = walkSamples(offset, X, pixels, count, [&](int64_t j, int64_t i) { index[j] = int32_t(firstSample + i); });
    } else {
        int64_t A = f14(xStart), from = 0;
        const int64_t u = (A + 8191) >> 14, right = std::min<int64_t>(u, xe);
        if (u > xe) {
            from = (A - int64_t(xe) * 16384 + 8192) / X;
            A -= from * X;
        }
        if (from < 0 || from >= width || right - first != pixels) return empty();
        const int64_t n = walkSamples(right * 16384 - A + X - 8191, X, pixels, width - from,
                                      [&](int64_t j, int64_t i) { index[pixels - 1 - j] = int32_t(from + i); });
        jLo = pixels - n;
    }
    if (jLo >= jHi) return 0;
    const int64_t cs = c + jLo;
    if (!angled) {
        renderHt1ImageRunSampled(b, cs, int32_t(jHi - jLo), yHi - 1, yHi - yLo, s, samples, index + jLo,
                                 b->invertMask);
        return 0;
    }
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
    HtRun* r = p->imgRuns;
    int64_t base = 0;
    for (p->imgMapCursor = p->imgMap; p->imgMapCursor < p->imgMapEnd; ++p->imgMapCursor) {
        const HtSampleMap& e = *p->imgMapCursor;
        const int64_t from = e.code < 0 ? int64_t(~e.code) : base + e.code;
        for (int32_t j = 0; j < e.count; ++j)
            *r++ = HtRun{s->levels[samples[std::clamp<int64_t>(from + j, 0, width - 1)]], 1};
        if (e.code < 0) base = int64_t(~e.code) & ~int64_t(7);
    }
    *r = HtRun{nullptr, 0};
    p->imgRunsEnd = r;
    renderHt1AngledRunRows(s, p->imgRuns, cs, bandRow(b, yHi - 1), b->stride, yHi, yHi - yLo);
    return 0;
}

// Kind 2: the entries of imgRuns, each its sample's pattern for its count of
// rows, from row yEnd - 1 down, columns [xs, xe).
void renderHt1ImageColumnThreshold(BandBuffer* b, int32_t xs, int32_t xe, int32_t yEnd, const HtRun* runsEnd,
                                   const HalftoneScreen* s) {
    const Ht1Private* p = static_cast<const Ht1Private*>(b->priv);
    const int64_t c = int64_t(xs) + b->originX;
    PhaseWalk w(s, c, yEnd - 1);
    int32_t y = yEnd - 1;
    for (const HtRun* r = p->imgRuns; r < runsEnd; ++r) {
        const HtRun one[2] = {{r->pattern, xe - xs}, {nullptr, 0}};
        for (int32_t k = 0; k < r->count; ++k, --y, w.down()) {
            uint8_t* row = bandRow(b, y);
            thresholdRow(row, row + b->stride, c, one, xe - xs, w);
        }
    }
}

int renderHt1ImageColumn(VmContext* ctx, BandBuffer* b, int32_t xs, int32_t xe, int32_t yLo, int32_t yHi,
                         const float* m, const uint8_t* samples, int32_t width, const HalftoneScreen* s,
                         int rectClip) {
    Ht1Private* p = static_cast<Ht1Private*>(b->priv);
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
        for (HtRun* r = p->imgRuns; r < p->imgRunsEnd; ++r, ++j)
            r->pattern = s->levels[samples[topSample + j * dir]];
    }
    const int64_t rows = end - first;
    if (build) {
        // One entry a sample, top entry first, its count the rows it takes: a
        // row belongs to the first sample from the top whose lower edge lies
        // below the row's upper boundary; samples that take no row are passed over.
        HtRun* r = p->imgRuns;
        HtRun* const limit = p->imgRuns + (p->imgRunsRoom - 1);
        int64_t acc = top, left = count, sample = topSample, total = 0;
        *r = HtRun{s->levels[samples[sample]], 0};
        for (; total < rows; ++total, acc -= 16384) {
            int64_t next = sample;
            while (acc <= 0 && left > 1) {
                --left;
                next += dir;
                acc += left == 1 ? bottom : Y;
            }
            if (next != sample && r->count > 0) {
                if (r + 1 >= limit) break;
                *++r = HtRun{nullptr, 0};
            }
            sample = next;
            r->pattern = s->levels[samples[sample]];
            ++r->count;
        }
        if (total < rows) r->count += int32_t(rows - total);
        p->imgRunsEnd = r + 1;
    }
    p->imgRunsClipped = clipped;
    const int64_t c = int64_t(xs) + b->originX;
    if (s->flags & HS_ACCURATE_CLASS) {
        int32_t y = int32_t(end);
        for (const HtRun* r = p->imgRuns; r < p->imgRunsEnd; ++r) {
            const HtRun one[2] = {{r->pattern, xe - xs}, {nullptr, 0}};
            renderHt1AngledRunRows(s, one, c, bandRow(b, y - 1), b->stride, y, r->count);
            y -= r->count;
        }
    } else {
        renderHt1ImageColumnThreshold(b, xs, xe, int32_t(end), p->imgRunsEnd, s);
    }
    return 0;
}

}  // namespace

int renderHt1ImageAxis(VmContext* ctx, BandBuffer* b, ShapeObj* clip, int32_t row, const float* m, int kind,
                       const uint8_t* samples, int32_t width) {
    Ht1Private* p = static_cast<Ht1Private*>(b->priv);
    const HalftoneScreen* s0 = p->image.screen;
    if (!s0 || (kind != 1 && kind != 2) || (s0->flags & HS_STOCHASTIC) || b->stride % 8 != 0) return 1;
    auto* s = const_cast<HalftoneScreen*>(s0);
    if (!htLevelsAll(ctx, b->invertMask, s)) return E_VMerror;
    if (!(s->flags & HS_ACCURATE_CLASS) && !htBuildScreenRuns(ctx, s)) return E_VMerror;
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
                if (ys < ye) e = renderHt1ImageRun(ctx, b, s0x, s1x, ys, ye, m, samples, width, s, rectClip);
            } else {
                const int32_t c0 = std::max(s0x, lo), c1 = std::min(s1x, hi);
                if (c0 < c1 && gy0 < gy1)
                    e = renderHt1ImageColumn(ctx, b, c0, c1, gy0, gy1, m, samples, width, s, rectClip);
            }
            if (e) return e;
        }
    }
    return 0;
}

void renderHt1ImageRelease(VmContext* ctx, Ht1Private* p) {
    memFree(ctx, p->imgRuns);
    memFree(ctx, p->imgMap);
    p->imgRuns = p->imgRunsEnd = nullptr;
    p->imgMap = p->imgMapCursor = p->imgMapEnd = nullptr;
    p->imgRunsWidth = 0;
    p->imgMapCount = 0;
    p->imgRunsRoom = 0;
}
