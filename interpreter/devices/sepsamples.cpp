// The Separation sample converters: each combination its own loop, so the
// per-sample work holds only the arithmetic of that combination.
#include "sepsamples.h"

#include <cmath>
#include <cstring>

namespace {

template <int In>
inline float tintOf(const SepRun* r, int32_t i) {
    if constexpr (In == 1) {
        return (r->source[i >> 3] >> (7 - (i & 7))) & 1 ? r->d1 : r->d0;
    } else if constexpr (In == 8) {
        return float(r->source[i]) * r->span / 255.0f + r->d0;
    } else {
        uint16_t w;
        std::memcpy(&w, r->source + 2 * size_t(i), 2);  // native order
        return float(w) * r->span / 65535.0f + r->d0;
    }
}

template <int Out>
inline void put(uint8_t*& out, uint32_t v) {
    if constexpr (Out == 8) {
        *out++ = uint8_t(v);
    } else {
        const uint16_t w = uint16_t(v);
        std::memcpy(out, &w, 2);
        out += 2;
    }
}

inline float lookup(const float* entries, float start, float step, int32_t count, float v) {
    const float a = (v - start) / step;
    float k = std::floor(a);
    if (!(k >= 0)) k = 0;  // NaN too
    if (k > float(count - 2)) k = float(count - 2);
    const int32_t j = int32_t(k);
    // The repeated end entries make the table flat outside it; f stays within
    // the pair so that no tint (however far out, or NaN) extrapolates.
    float f = a - k;
    f = !(f >= 0) ? 0 : f > 1 ? 1 : f;
    return entries[j] + (entries[j + 1] - entries[j]) * f;
}

template <int In, int Out>
void decodeOnly(VmContext*, SepRun* r) {
    constexpr float M = Out == 16 ? 65535.0f : 255.0f;
    uint8_t* out = r->destination;
    for (int32_t i = r->first; i < r->end; ++i) {
        const float x = tintOf<In>(r, i) * M;
        put<Out>(out, !(x >= 0) ? 0u : uint32_t((x < M ? x : M) + 0.5f));
    }
    r->destination = out;
}

// Component value x of the table, normalised over (low, span) to 0..M.
template <int Out>
inline uint32_t normalised(double x, double low, double span) {
    constexpr double M = Out == 16 ? 65535.0 : 255.0;
    // Multiplied before divided: 50 of a span of 100 is 127.5 exactly, which rounds up.
    const double y = std::floor((x - low) * M / span + 0.5);
    // The entries lie within the range: y is within 0..M but for rounding.
    return uint32_t(!(y >= 0) ? 0 : y > M ? M : y);
}

template <int Out>
inline void convert4Ranged(const SepRun* r, float v, uint8_t*& out) {
    const SepTintTable* t = r->table;
    for (int c = 0; c < 4; ++c)
        put<Out>(out, normalised<Out>(double(lookup(sepTableArray(t, c), t->start, t->step, t->count, v)),
                                      r->range[2 * c], r->range[2 * c + 1]));
}

template <int In, int Out, int C, bool Ranged>
void throughTable(VmContext*, SepRun* r) {
    const SepTintTable* t = r->table;
    if constexpr (C == 4 && Ranged) {
        // One sample at a time through the shared helper of the output depth.
        uint8_t* out = r->destination;
        for (int32_t i = r->first; i < r->end; ++i) {
            if constexpr (Out == 8) sepConvert4Ranged8(r, tintOf<In>(r, i), out);
            else sepConvert4Ranged16(r, tintOf<In>(r, i), out);
        }
        r->destination = out;
        return;
    }
    const float* entries[4] = {};
    for (int c = 0; c < C; ++c) entries[c] = sepTableArray(t, c);
    double low[4], span[4];
    for (int c = 0; c < C; ++c) {
        low[c] = Ranged ? r->range[2 * c] : 0.0;
        span[c] = Ranged ? r->range[2 * c + 1] : 1.0;
    }
    uint8_t* out = r->destination;
    for (int32_t i = r->first; i < r->end; ++i) {
        const float v = tintOf<In>(r, i);
        for (int c = 0; c < C; ++c)
            put<Out>(out, normalised<Out>(double(lookup(entries[c], t->start, t->step, t->count, v)), low[c], span[c]));
    }
    r->destination = out;
}

// Decode only: index = input class + 3 for 16-bit output.
constexpr SepConverter kDecodeOnly[6] = {decodeOnly<1, 8>,  decodeOnly<8, 8>,  decodeOnly<16, 8>,
                                         decodeOnly<1, 16>, decodeOnly<8, 16>, decodeOnly<16, 16>};

// Through the table: index = 2 (6 input class + 3 for 16-bit output + component class) + 1 without a range.
#define SEP_ROW(In, Out)                                                                                     \
    throughTable<In, Out, 1, true>, throughTable<In, Out, 1, false>, throughTable<In, Out, 3, true>,         \
        throughTable<In, Out, 3, false>, throughTable<In, Out, 4, true>, throughTable<In, Out, 4, false>
constexpr SepConverter kThroughTable[36] = {SEP_ROW(1, 8),  SEP_ROW(1, 16),  SEP_ROW(8, 8),
                                            SEP_ROW(8, 16), SEP_ROW(16, 8), SEP_ROW(16, 16)};
#undef SEP_ROW

}  // namespace

void sepConvert4Ranged8(const SepRun* r, float v, uint8_t*& out) { convert4Ranged<8>(r, v, out); }
void sepConvert4Ranged16(const SepRun* r, float v, uint8_t*& out) { convert4Ranged<16>(r, v, out); }

void sepRunConverter(VmContext* ctx, SepRun* r) {
    if (r && r->converter) r->converter(ctx, r);
}

float sepTableValue(const SepTintTable* t, int i, float v) {
    return lookup(sepTableArray(t, i), t->start, t->step, t->count, v);
}

SepConverter sepChooseConverter(int inBits, int outBits, int components, bool ranged) {
    if ((inBits != 1 && inBits != 8 && inBits != 16) || (outBits != 8 && outBits != 16)) return nullptr;
    const int in = inBits == 8 ? 1 : inBits == 16 ? 2 : 0;
    const int out16 = outBits == 16 ? 1 : 0;
    if (components == 0) return kDecodeOnly[in + 3 * out16];
    const int cc = components == 1 ? 0 : components == 3 ? 1 : components == 4 ? 2 : -1;
    if (cc < 0) return nullptr;
    return kThroughTable[2 * (6 * in + 3 * out16 + cc) + (ranged ? 0 : 1)];
}
