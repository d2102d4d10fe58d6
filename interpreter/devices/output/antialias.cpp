// Box and triangle reduction of supersampled rows.
#include "antialias.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "vmcore.h"

namespace {

constexpr int32_t kMaxFactor = 32;

inline uint32_t sampleAt(const AaFilter* f, const uint8_t* row, int32_t x, int32_t c) {
    const uint8_t* p = row + int64_t(x) * f->cell;
    return f->wide ? reinterpret_cast<const uint16_t*>(p)[c] : p[c];
}

inline void store(const AaFilter* f, uint8_t* out, int32_t i, int32_t c, uint32_t v) {
    uint8_t* p = out + int64_t(i) * f->cell;
    if (f->wide) reinterpret_cast<uint16_t*>(p)[c] = uint16_t(v);
    else p[c] = uint8_t(v);
}

// A 16-bit colour word times a 16-bit alpha word, rounded half away from zero.
inline uint32_t premultiplyWide(uint64_t colour, uint64_t alpha) {
    return uint32_t((2 * colour * alpha + 65535) / (2 * 65535));
}

#if defined(__SSE2__)
// Four-byte cells at factor 2 and 4, two output pixels a step: each byte
// widened to a 16-bit lane, the rows summed down, then the cells of a pixel
// summed across (16 samples of at most 255 stay below 65536) and shifted.
// Returns the pixels done; the caller does the rest one at a time.
template <int32_t N>
int32_t boxPairsSse2(const uint8_t* const* rows, uint8_t* out, int32_t outWidth) {
    const __m128i zero = _mm_setzero_si128();
    constexpr int shift = N == 2 ? 2 : 4;
    int32_t i = 0;
    for (; i + 2 <= outWidth; i += 2) {
        // N == 4: a pixel's four cells of a row are one 16-byte load;
        // N == 2: one load holds both pixels' two cells.
        __m128i a = zero, b = zero;
        for (int32_t r = 0; r < N; ++r) {
            const uint8_t* p = rows[r] + int64_t(i) * N * 4;
            if (N == 4) {
                const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
                a = _mm_add_epi16(a, _mm_add_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpackhi_epi8(va, zero)));
                b = _mm_add_epi16(b, _mm_add_epi16(_mm_unpacklo_epi8(vb, zero), _mm_unpackhi_epi8(vb, zero)));
            } else {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                a = _mm_add_epi16(a, _mm_unpacklo_epi8(v, zero));
                b = _mm_add_epi16(b, _mm_unpackhi_epi8(v, zero));
            }
        }
        // Lanes 0-3 and 4-7 of a and b hold two partial sums of each pixel's four bytes.
        const __m128i sums = _mm_add_epi16(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
        const __m128i bytes = _mm_packus_epi16(_mm_srli_epi16(sums, shift), zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + int64_t(i) * 4), bytes);
    }
    return i;
}

// The same four output pixels a step on 256-bit registers, where the
// processor has them: each 128-bit lane does what one step above does for
// two pixels (a lane holds pixels i, i + 2 for f 4, i, i + 1 and i + 2, i + 3 for f 2).
template <int32_t N>
__attribute__((target("avx2"))) int32_t boxQuadsAvx2(const uint8_t* const* rows, uint8_t* out, int32_t outWidth) {
    const __m256i zero = _mm256_setzero_si256();
    constexpr int shift = N == 2 ? 2 : 4;
    int32_t i = 0;
    for (; i + 4 <= outWidth; i += 4) {
        __m256i a = zero, b = zero;
        for (int32_t r = 0; r < N; ++r) {
            const uint8_t* p = rows[r] + int64_t(i) * N * 4;
            if (N == 4) {
                // Lanes: pixels i and i + 1 (first load), i + 2 and i + 3 (second).
                const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
                const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
                a = _mm256_add_epi16(a, _mm256_add_epi16(_mm256_unpacklo_epi8(va, zero), _mm256_unpackhi_epi8(va, zero)));
                b = _mm256_add_epi16(b, _mm256_add_epi16(_mm256_unpacklo_epi8(vb, zero), _mm256_unpackhi_epi8(vb, zero)));
            } else {
                // Lanes: pixels i, i + 1 and i + 2, i + 3, as unpacked halves.
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
                a = _mm256_add_epi16(a, _mm256_unpacklo_epi8(v, zero));
                b = _mm256_add_epi16(b, _mm256_unpackhi_epi8(v, zero));
            }
        }
        // Per lane, as in the two-pixel step: [first pixel | second pixel] of that lane.
        const __m256i sums = _mm256_add_epi16(_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b));
        const __m256i bytes = _mm256_packus_epi16(_mm256_srli_epi16(sums, shift), zero);
        // Lane 0 holds pixels (i, i + 1) for f 2 and (i, i + 2) for f 4; lane 1 the others.
        const __m128i lo = _mm256_castsi256_si128(bytes), hi = _mm256_extracti128_si256(bytes, 1);
        const __m128i four = N == 2 ? _mm_unpacklo_epi64(lo, hi) : _mm_unpacklo_epi32(lo, hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + int64_t(i) * 4), four);
    }
    return i;
}

bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

// Byte cells without alpha, the common case: sums in 32 bits, the division
// a shift when the area is a power of two.
template <int32_t Channels>
void boxRowBytes(const AaFilter* f, const uint8_t* const* rows, uint8_t* out, int32_t outWidth) {
    const int32_t n = f->factor, cell = f->cell;
    const uint32_t area = uint32_t(n) * uint32_t(n);
    int shift = -1;
    if ((area & (area - 1)) == 0)
        for (shift = 0; (1u << shift) != area; ++shift) {
        }
    int32_t first = 0;
#if defined(__SSE2__)
    if (Channels == 4 && cell == 4 && (n == 2 || n == 4)) {
        if (haveAvx2()) first = n == 2 ? boxQuadsAvx2<2>(rows, out, outWidth) : boxQuadsAvx2<4>(rows, out, outWidth);
        const uint8_t* rest[4];
        for (int32_t r = 0; r < n; ++r) rest[r] = rows[r] + int64_t(first) * n * 4;
        first += n == 2 ? boxPairsSse2<2>(rest, out + int64_t(first) * 4, outWidth - first)
                        : boxPairsSse2<4>(rest, out + int64_t(first) * 4, outWidth - first);
    }
#endif
    if (Channels == 4 && cell == 4 && n <= 16 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        // Two 16-bit lanes a word, the even bytes and the odd ones: n x n
        // samples of at most 255 stay below 65536.
        for (int32_t i = first; i < outWidth; ++i) {
            uint32_t even = 0, odd = 0;
            const int64_t at = int64_t(i) * n * 4;
            for (int32_t r = 0; r < n; ++r) {
                const uint8_t* p = rows[r] + at;
                for (int32_t k = 0; k < n; ++k, p += 4) {
                    uint32_t v;
                    std::memcpy(&v, p, 4);
                    even += v & 0x00ff00ffu;
                    odd += (v >> 8) & 0x00ff00ffu;
                }
            }
            const uint32_t sums[4] = {even & 0xffffu, odd & 0xffffu, even >> 16, odd >> 16};
            uint8_t* o = out + int64_t(i) * 4;
            for (int32_t c = 0; c < 4; ++c) o[c] = uint8_t(shift >= 0 ? sums[c] >> shift : sums[c] / area);
        }
        return;
    }
    for (int32_t i = 0; i < outWidth; ++i) {
        uint32_t sums[Channels] = {};
        const int64_t at = int64_t(i) * n * cell;
        for (int32_t r = 0; r < n; ++r) {
            const uint8_t* p = rows[r] + at;
            for (int32_t k = 0; k < n; ++k, p += cell)
                for (int32_t c = 0; c < Channels; ++c) sums[c] += p[c];
        }
        uint8_t* o = out + int64_t(i) * cell;
        for (int32_t c = 0; c < Channels; ++c) o[c] = uint8_t(shift >= 0 ? sums[c] >> shift : sums[c] / area);
    }
}

void boxRow(const AaFilter* f, const uint8_t* const* rows, uint8_t* out, int32_t outWidth) {
    if (!f->wide && !f->premultiply && f->channels == 4) return boxRowBytes<4>(f, rows, out, outWidth);
    if (!f->wide && !f->premultiply && f->channels == 1) return boxRowBytes<1>(f, rows, out, outWidth);
    const int32_t n = f->factor;
    const uint64_t area = uint64_t(n) * uint64_t(n);
    uint64_t sums[4];
    for (int32_t i = 0; i < outWidth; ++i) {
        for (int32_t c = 0; c < f->channels; ++c) {
            uint64_t s = 0;
            for (int32_t r = 0; r < n; ++r)
                for (int32_t k = 0; k < n; ++k) s += sampleAt(f, rows[r], i * n + k, c);
            sums[c] = s;
        }
        if (!f->premultiply) {
            for (int32_t c = 0; c < f->channels; ++c) store(f, out, i, c, uint32_t(sums[c] / area));
            continue;
        }
        const int32_t a = f->channels - 1;
        const uint64_t alpha = sums[a] / area;
        store(f, out, i, a, uint32_t(alpha));
        for (int32_t c = 0; c < a; ++c) {
            uint32_t v;
            if (f->wide) v = premultiplyWide(sums[c] / area, alpha);
            else if (n == 2) v = uint32_t((sums[c] / 4) * alpha / 255);
            else v = uint32_t(sums[c] * alpha / (area * 255));
            store(f, out, i, c, v);
        }
    }
}

void triangleRow(const AaFilter* f, const uint8_t* const* rows, int32_t sampleWidth, uint8_t* out, int32_t outWidth) {
    const int32_t n = f->factor, w = f->window, m = f->margin;
    const uint64_t bias = f->wide ? 32768 : 128;
    const int shift = f->wide ? 16 : 8;
    const int32_t last = sampleWidth - 1;
    uint64_t acc[4];
    for (int32_t i = 0; i < outWidth; ++i) {
        const int32_t x0 = i * n - m;
        for (int32_t c = 0; c < f->channels; ++c) acc[c] = bias;
        for (int32_t r = 0; r < n; ++r) {
            const uint8_t* top = rows[r];
            const uint8_t* bottom = rows[w - 1 - r];
            for (int32_t s = 0; s < n; ++s) {
                const int32_t left = std::clamp(x0 + s, 0, last), right = std::clamp(x0 + w - 1 - s, 0, last);
                const uint32_t* table = f->tables[r * n + s];
                for (int32_t c = 0; c < f->channels; ++c)
                    acc[c] += table[sampleAt(f, top, left, c) + sampleAt(f, top, right, c) +
                                    sampleAt(f, bottom, right, c) + sampleAt(f, bottom, left, c)];
            }
        }
        if (!f->premultiply) {
            for (int32_t c = 0; c < f->channels; ++c) store(f, out, i, c, uint32_t(acc[c] >> shift));
            continue;
        }
        const int32_t a = f->channels - 1;
        const uint64_t alpha = acc[a] >> shift;
        store(f, out, i, a, uint32_t(alpha));
        for (int32_t c = 0; c < a; ++c)
            store(f, out, i, c, f->wide ? premultiplyWide(acc[c] >> 16, alpha) : uint32_t((alpha * acc[c]) >> 16));
    }
}

}  // namespace

int aaFilterInit(VmContext* ctx, AaFilter* f, int32_t factor, int32_t kind, int32_t bits) {
    *f = AaFilter{};
    if (factor < 1 || factor > kMaxFactor || (kind != 0 && kind != 1)) return 1;
    switch (bits) {
    case 8: f->cell = 1; f->channels = 1; break;
    case 16: f->cell = 2; f->channels = 1; f->wide = true; break;
    case 24:
    case 32: f->cell = 4; f->channels = 4; break;
    case 48:
    case 64: f->cell = 8; f->channels = 4; f->wide = true; break;
    default: return 1;  // no reduction rule for this depth
    }
    f->factor = factor;
    f->kind = kind;
    f->bits = bits;
    f->window = kind ? 2 * factor : factor;
    f->margin = kind ? (factor + 1) / 2 : 0;
    if (!kind) return 0;
    if (f->wide && factor != 2 && factor != 4) return 1;
    // One table per cell on or below the diagonal; the weight of cell (i, j)
    // is (2i + 1)(2j + 1) / (4 f^4) of a unit, four samples summed per look-up.
    f->entries = f->wide ? 0x40000 : 1024;
    const int64_t tableCount = int64_t(factor) * (factor + 1) / 2;
    f->tables = static_cast<uint32_t**>(memAlloc(ctx, sizeof(uint32_t*) * size_t(factor) * size_t(factor)));
    f->storage = static_cast<uint32_t*>(memAlloc(ctx, sizeof(uint32_t) * size_t(tableCount) * size_t(f->entries)));
    if (!f->tables || !f->storage) {
        aaFilterFree(ctx, f);
        return 1;
    }
    const float unit = f->wide ? 65536.0f : 256.0f;
    const float f4 = 4.0f * float(factor) * float(factor) * float(factor) * float(factor);
    uint32_t* t = f->storage;
    for (int32_t i = 0; i < factor; ++i)
        for (int32_t j = 0; j <= i; ++j, t += f->entries) {
            const float weight = float((2 * i + 1) * (2 * j + 1)) / f4 * unit;
            for (int32_t k = 0; k < f->entries; ++k) t[k] = uint32_t(float(k) * weight + 0.5f);
            f->tables[i * factor + j] = t;
            f->tables[j * factor + i] = t;
        }
    return 0;
}

void aaFilterFree(VmContext* ctx, AaFilter* f) {
    memFree(ctx, f->tables);
    memFree(ctx, f->storage);
    f->tables = nullptr;
    f->storage = nullptr;
}

void aaReduceRow(const AaFilter* f, const uint8_t* const* rows, int32_t sampleWidth, uint8_t* out, int32_t outWidth) {
    if (sampleWidth <= 0 || outWidth <= 0) return;
    if (f->kind) triangleRow(f, rows, sampleWidth, out, outWidth);
    else boxRow(f, rows, out, std::min(outWidth, sampleWidth / f->factor));
}
