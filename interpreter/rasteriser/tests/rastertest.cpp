/*
 * Gives the rasteriser's tests shapes and bands to paint with, and a pixel-by-pixel model of which
 * image sample each pixel takes. Shape turns groups of rows into the band list that painters read,
 * and RawBand presents plain memory as a band. The sample functions return w times h entries, row
 * after row, with -1 where the image row paints nothing. For kind 0 and exactSamples() the covered
 * spans come from the rasteriser's own trapezoid code through footprint(), so they model sampling
 * and not coverage; the kind 1 walks derive rows and columns from the matrix and clip.
 */
#include "rastertest.h"

#include <cmath>

#include "rasterprivate.h"

namespace rastertest {

// The shape's bands point into m_bands, and these point into the x lists of m_groups, so neither
// may change after construction. The loops use m_groups because the parameter has been moved from.
// Groups must come in rising order of y.
Shape::Shape(std::vector<Group> groups, int32_t end) : m_groups(std::move(groups)) {
    for (Group& g : m_groups) m_bands.push_back(ShapeBand{g.y, int32_t(g.x.size()), g.x.empty() ? nullptr : g.x.data()});
    // A closing entry without spans marks where the last group ends. bandCount is thus one more
    // than the number of groups, and loops over bands stop one short of it.
    if (!m_groups.empty()) m_bands.push_back(ShapeBand{end, 0, nullptr});
    m_shape.bandCount = int32_t(m_bands.size());
    m_shape.bands = m_bands.empty() ? nullptr : m_bands.data();
    // Without any span these stay as they are, xmin above xmax, which marks an empty width.
    m_shape.xmin = INT32_MAX;
    m_shape.xmax = INT32_MIN;
    for (const Group& g : m_groups)
        for (size_t i = 0; i < g.x.size(); ++i) {
            m_shape.xmin = std::min(m_shape.xmin, g.x[i]);
            m_shape.xmax = std::max(m_shape.xmax, g.x[i]);
        }
    m_shape.ymin = m_groups.empty() ? 0 : m_groups.front().y;
    m_shape.ymax = m_groups.empty() ? 0 : end;
}

// Group g covers the rows from its own y up to the next entry's y, and spans leave out their end:
// with {2, 5}, columns 2, 3 and 4 are inside. A shape without groups contains nothing.
bool Shape::contains(int32_t x, int32_t y) const {
    for (size_t g = 0; g + 1 < m_bands.size(); ++g) {
        if (y < m_bands[g].y || y >= m_bands[g + 1].y) continue;
        const Group& gr = m_groups[g];
        for (size_t i = 0; i + 1 < gr.x.size(); i += 2)
            if (x >= gr.x[i] && x < gr.x[i + 1]) return true;
    }
    return false;
}

RawBand::RawBand(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t pixelShift, uint64_t stride) {
    const uint64_t bits = uint64_t(x1 - x0) << pixelShift;
    // A stride of 0 asks for rows rounded up to whole 64-bit words: three 32-bit pixels are 96
    // bits, so two words or 16 bytes.
    band.stride = stride ? stride : ((bits + 63) / 64) * 8;
    band.size = band.stride * uint64_t(y1 - y0);
    memory.assign(size_t(band.size), 0);
    // The band borrows this memory, so the vector must not be resized while the band is in use.
    band.buffer = memory.data();
    band.pixelShift = pixelShift;
    band.bitsPerPixel = uint8_t(1u << pixelShift);
    band.x0 = x0;
    band.x1 = x1;
    band.y0 = y0;
    band.y1 = y1;
    band.originX = -x0;
    // Makes y + originY zero for the last row, y1 - 1, and negative for the rows above it.
    band.originY = 1 - y1;
}

// Puts the value together bit by bit, lowest bit first, so the same code reads every cell size up
// to 64 bits and does not depend on the painters' word handling.
uint64_t RawBand::pixel(int32_t x, int32_t y) const {
    const uint8_t* row = bandRow(&band, y);
    const uint64_t bit = uint64_t(x + band.originX) << band.pixelShift;
    const unsigned w = 1u << band.pixelShift;
    uint64_t v = 0;
    for (unsigned k = 0; k < w; ++k) {
        const uint64_t b = bit + k;
        v |= uint64_t((row[b >> 3] >> (b & 7)) & 1) << k;
    }
    return v;
}

void RawBand::setPixel(int32_t x, int32_t y, uint64_t v) {
    uint8_t* row = const_cast<uint8_t*>(bandRow(&band, y));
    const uint64_t bit = uint64_t(x + band.originX) << band.pixelShift;
    const unsigned w = 1u << band.pixelShift;
    for (unsigned k = 0; k < w; ++k) {
        const uint64_t b = bit + k;
        // Clears the one bit and then sets it from v, so neighbouring pixels in the same byte
        // survive. Bits of v above the cell's width are ignored.
        row[b >> 3] = uint8_t((row[b >> 3] & ~(1u << (b & 7))) | (((v >> k) & 1) << (b & 7)));
    }
}

namespace {

// x * 16384 rounded halves away from zero, through a double.
int64_t f14(float x) { return int64_t(std::round(double(x * 16384.0f))); }

// The samples of one span [xs, xe) of device row y, pixel by pixel.
void spanSamples(const float* inv, int32_t xs, int32_t xe, int32_t y, int32_t width, Kind0Walk rule, int* out) {
    const int64_t n = int64_t(xe) - xs;
    const auto keep = [&](int64_t i) { return int(std::clamp<int64_t>(i, 0, width - 1)); };
    // Palette walks a single position in 16384ths of a sample. The start is rounded and clamped to
    // the row, but the step is cut towards zero. At half a sample a pixel the step is 8192, and a
    // start of 0 gives samples 0, 0, 1, 1.
    if (rule == Kind0Walk::Palette) {
        const int64_t step = int64_t(double(inv[0] * 16384.0f));
        int64_t position = f14(float(xs) * inv[0] + float(y) * inv[2] + inv[4]);
        position = std::clamp<int64_t>(position, 0, int64_t(width) * 16384 - 1);
        for (int64_t j = 0; j < n; ++j) out[j] = keep((position + j * step) >> 14);
        return;
    }
    float u0 = float(xs) * inv[0] + float(y) * inv[2] + inv[4];
    float u1 = n == 1 ? u0 : float(xe) * inv[0] + float(y) * inv[2] + inv[4];
    // Both ends are held just inside the row, so that an end on the far edge does not name sample
    // number width.
    u0 = u0 < 0 ? 0.001f : std::min(u0, float(width) - 0.001f);
    u1 = u1 < 0.001f ? 0.001f : std::min(u1, float(width) - 0.001f);
    if (inv[0] >= 1 || inv[0] <= -1) {
        const int64_t P = f14(u0);
        int64_t D, m = n;
        // Tail rounds the step, which can carry the end off the row, and so shortens the moving
        // part: pixels from m on repeat position m - 1. Otherwise the step is floored in size and
        // brought one unit nearer zero if the end is still outside.
        if (rule == Kind0Walk::Tail) {
            if (u1 >= u0) {
                D = f14((u1 - u0) / float(n));
                while (((P + m * D) >> 14) >= width) --m;
            } else {
                D = -f14((u0 - u1) / float(n));
                while (P + m * D < 0) --m;
            }
        } else if (u1 >= u0) {
            D = int64_t(std::floor(double((u1 - u0) / float(n) * 16384.0f)));
            if (((P + n * D) >> 14) >= width) D -= 1;
        } else {
            D = -int64_t(std::floor(double((u0 - u1) / float(n) * 16384.0f)));
            if (P + n * D < 0) D += 1;
        }
        for (int64_t i = 0; i < n; ++i) out[i] = keep((P + std::min(i, m - 1) * D) >> 14);
        return;
    }
    // Samples wider than pixels: runs of pixels per sample from the first
    // pixel's distance to the edge of its sample.
    int64_t p = int64_t(std::floor(u0));
    const float f = u0 - float(p);
    int64_t first, step = 0, dir = 1;
    const long r = std::lround(double(float(n) / (u1 - u0)));
    if (u0 == u1 || std::labs(r) >= (1 << 17)) {
        // The span hardly moves in the source, so the first run takes all n pixels. It has to,
        // since step stays 0 and the loop below would never advance.
        first = n * 16384;
    } else if (u1 > u0) {
        first = int64_t(std::round(double((1 - f) * 16384.0f * float(n) / (u1 - u0))));
        step = int64_t(std::round(double(float(n) * 16384.0f / (u1 - u0))));
    } else {
        first = int64_t(std::round(double(f * -16384.0f * float(n) / (u1 - u0))));
        step = int64_t(std::round(double(-float(n) * 16384.0f / (u1 - u0))));
        dir = -1;
    }
    // The extra 16384 makes the first run one pixel longer. For n = 8 from u0 = 0.5 to u1 = 2.5,
    // first is 2 pixels and step 4, so the runs are 3 pixels of sample 0, 4 of sample 1 and the
    // last of sample 2.
    int64_t acc = first + 16384, i = 0;
    for (int64_t k = std::min(n, acc >> 14); i < k; ++i) out[i] = keep(p);
    acc &= 16383;
    while (i < n) {
        p += dir;
        acc += step;
        for (int64_t k = std::min(n - i, acc >> 14); k > 0; --k) out[i++] = keep(p);
        // The fraction of a pixel left over goes into the next run, so rounding does not add up
        // along the span.
        acc &= 16383;
    }
}

// Calls fn for the row's spans within w by h, and hands it the trapezoids as well because their
// inverse matrix leads from a pixel back to its sample.
template <class Fn>
void footprint(VmContext* ctx, ShapeObj* clip, int32_t row, const float* m, int32_t width, int32_t w, int32_t h,
               Fn&& fn) {
    ImageRowTrapezoids t;
    renderImageRowTrapezoids(ctx, clip, row, m, width, &t);
    renderGeneralRows(clip, t, 0, w, 0, h, [&](int32_t y, int32_t xs, int32_t xe) { fn(t, y, xs, xe); });
}

}  // namespace

std::vector<int> kind0Samples(VmContext* ctx, ShapeObj* clip, int32_t row, const float* m, int32_t width,
                              Kind0Walk rule, int32_t w, int32_t h) {
    std::vector<int> taken(size_t(w) * size_t(h), -1);
    footprint(ctx, clip, row, m, width, w, h, [&](const ImageRowTrapezoids& t, int32_t y, int32_t xs, int32_t xe) {
        spanSamples(t.inverse, xs, xe, y, width, rule, taken.data() + size_t(y) * size_t(w) + size_t(xs));
    });
    return taken;
}

std::vector<int> kind0Values(VmContext* ctx, ShapeObj* clip, int32_t row, const float* m, const uint8_t* samples,
                             int32_t width, Kind0Walk rule, int32_t w, int32_t h) {
    std::vector<int> v = kind0Samples(ctx, clip, row, m, width, rule, w, h);
    // Unpainted pixels keep -1, so they stay distinct from a painted sample whose value is 0.
    for (int& i : v)
        if (i >= 0) i = samples[i];
    return v;
}

// Models kind 1 as a fixed step in samples per pixel. The step is rounded and can drift off the
// row at the end: with ends set the span stops there, otherwise the nearest sample is held.
std::vector<int> kind1StepSamples(const ShapeObj* clip, int32_t row, const float* m, int32_t width, bool ends,
                                  int32_t w, int32_t h) {
    std::vector<int> taken(size_t(w) * size_t(h), -1);
    // Each edge of the row goes to a whole device row, with .5 rounded down. With m[3] = 2, m[5] =
    // 9 and row 0 the edges are 9 and 11, so rows 9 and 10 are painted.
    const int32_t yA = int32_t(std::floor(float(row) * m[3] + m[5] + 0.4995f));
    const int32_t yB = int32_t(std::floor(float(row + 1) * m[3] + m[5] + 0.4995f));
    const int32_t lo = m[3] > 0 ? yA : yB, hi = m[3] > 0 ? yB : yA;
    for (int32_t g = 0; g + 1 < clip->bandCount; ++g) {
        const ShapeBand& band = clip->bands[g];
        const int32_t rLo = std::max({band.y, lo, 0}), rHi = std::min({clip->bands[g + 1].y, hi, h});
        if (rLo >= rHi) continue;
        for (int32_t k = 0; k + 1 < band.count; k += 2) {
            const int64_t xs = std::max(band.x[k], 0), xe = std::min(band.x[k + 1], w);
            int64_t X = f14(m[0]), dir = 1, firstSample = 0, S = f14(m[4]), E = f14(float(width) * m[0] + m[4]);
            // A mirrored row is walked from left to right too: its ends are swapped and its
            // samples counted down from the last.
            if (X < 1) dir = -1, firstSample = width - 1, X = -X, std::swap(S, E);
            int64_t first = (S + 8191) >> 14, end = (E + 8191) >> 14, count = width, last = X;
            if (xs >= xe || first >= xe || end <= xs) continue;
            if (first < xs) {
                // Skips the samples that end left of the clip and moves S to the start of the one
                // at its edge.
                const int64_t q = (xs * 16384 - S + 8192) / X;
                count -= q, S += q * X, firstSample += q * dir, first = xs;
            }
            if (end > xe) {
                end = xe;
                const int64_t q = (xe * 16384 - S) / X;
                count = q + 1, last = xe * 16384 - q * X - S;
            }
            if (count <= 0) continue;
            // What remains of the first sample to the right of the first pixel's centre. With m[0]
            // = 2 and m[4] = 0 it is 24575 of 32768, so the fraction is 4097, and steps of 8192
            // give samples 0, 0, 1, 1.
            const int64_t offset = (count == 1 ? last : X) + S - first * 16384 - 8193;
            const int64_t step = int64_t(std::round(double(16384.0f / m[0])));
            const int64_t fraction = int64_t(std::round(double((1.0f - float(offset) / float(X)) * 16384.0f)));
            int64_t f = (step < 0 ? 16383 - fraction : fraction) + firstSample * 16384;
            for (int64_t x = first; x < end; ++x, f += step) {
                int64_t i = f >> 14;
                if (i < 0 || i >= width) {
                    if (ends) break;
                    i = std::clamp<int64_t>(i, 0, width - 1);
                }
                for (int32_t y = rLo; y < rHi; ++y) taken[size_t(y) * size_t(w) + size_t(x)] = int(i);
            }
        }
    }
    return taken;
}

// Covers rows as kind1StepSamples() does but walks from one sample edge to the next, so no rounded
// reciprocal is involved.
std::vector<int> kind1BoundarySamples(const ShapeObj* clip, int32_t row, const float* m, int32_t width, int32_t w,
                                      int32_t h) {
    std::vector<int> taken(size_t(w) * size_t(h), -1);
    const int32_t yA = int32_t(std::floor(float(row) * m[3] + m[5] + 0.4995f));
    const int32_t yB = int32_t(std::floor(float(row + 1) * m[3] + m[5] + 0.4995f));
    const int32_t lo = m[3] > 0 ? yA : yB, hi = m[3] > 0 ? yB : yA;
    for (int32_t g = 0; g + 1 < clip->bandCount; ++g) {
        const ShapeBand& band = clip->bands[g];
        const int32_t rLo = std::max({band.y, lo, 0}), rHi = std::min({clip->bands[g + 1].y, hi, h});
        if (rLo >= rHi) continue;
        for (int32_t k = 0; k + 1 < band.count; k += 2) {
            const int64_t x0 = std::max(band.x[k], 0), x1 = std::min(band.x[k + 1], w);
            int64_t W = f14(m[0]), E0 = f14(m[4]), E1 = f14(float(width) * m[0] + m[4]), sample = 0, dir = 1;
            if (W <= 0) W = -W, dir = -1, sample = width - 1, std::swap(E0, E1);
            if (W == 0 || x0 >= x1) continue;
            int64_t first = (E0 + 0x1FFF) >> 14, end = (E1 + 0x1FFF) >> 14;
            if (first < x0) {
                const int64_t I = (x0 * 16384 - E0 + 0x2000) / W;
                first = x0, sample += I * dir, E0 += W * I;
            }
            end = std::min(end, x1);
            // The right edge of the current sample, biased so that a shift gives the first pixel
            // beyond it. With W = 40960, 2.5 pixels, it is 49151 and then 90111, so sample 0 takes
            // pixels 0 and 1 and sample 1 takes 2 to 4.
            int64_t boundary = W + E0 + 0x1FFF;
            for (int64_t x = first; x < end; boundary += W, sample += dir) {
                // Past the row's samples the last one holds.
                const int i = int(std::clamp<int64_t>(sample, 0, width - 1));
                for (const int64_t stop = std::min(end, boundary >> 14); x < stop; ++x)
                    for (int32_t y = rLo; y < rHi; ++y) taken[size_t(y) * size_t(w) + size_t(x)] = i;
            }
        }
    }
    return taken;
}

// Takes over which pixels are painted from taken and works out the sample anew from the pixel's
// centre. With m[0] = 2 and m[4] = 0, pixel 3 has u = 1.75 and so sample 1.
std::vector<int> kind1ExactSamples(const std::vector<int>& taken, const float* m, int32_t width, int32_t w,
                                   int32_t h) {
    std::vector<int> exact(taken.size(), -1);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const size_t at = size_t(y) * size_t(w) + size_t(x);
            if (taken[at] < 0) continue;
            const double u = (x + 0.5 - double(m[4])) / double(m[0]);
            exact[at] = int(std::clamp<double>(std::floor(u), 0, width - 1));
        }
    return exact;
}

// The ideal for a general matrix, which must have a determinant other than zero. If down is given,
// it marks the painted pixels where the source moves a whole sample or more per pixel.
std::vector<int> exactSamples(VmContext* ctx, ShapeObj* clip, int32_t row, const float* m, int32_t width, int32_t w,
                              int32_t h, std::vector<char>* down) {
    std::vector<int> taken(size_t(w) * size_t(h), -1);
    if (down) down->assign(taken.size(), 0);
    const double a = m[0], b = m[1], c = m[2], d = m[3], det = a * d - b * c;
    footprint(ctx, clip, row, m, width, w, h, [&](const ImageRowTrapezoids& t, int32_t y, int32_t xs, int32_t xe) {
        for (int32_t x = xs; x < xe; ++x) {
            // The source x of the pixel's centre.
            const double X = x + 0.5 - m[4], Y = y + 0.5 - m[5];
            // The inverse is worked out in doubles from the matrix itself, so rounding in the
            // float inverse the painters use does not enter the result.
            const double u = (d * X - c * Y) / det;
            const size_t at = size_t(y) * size_t(w) + size_t(x);
            taken[at] = int(std::clamp<double>(std::floor(u), 0, width - 1));
            if (down) (*down)[at] = t.inverse[0] >= 1 || t.inverse[0] <= -1;
        }
    });
    return taken;
}

}  // namespace rastertest
