#include "naivecolourconversions.h"

#include <algorithm>
#include <vector>

#include "kplbitsamples.h"
#include "kplerror.h"

namespace KPL {

namespace {
constexpr const char* kPlace = "common\\support\\naivecolourconversions";

[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }

enum Pair { GrayRGB, GrayCMYK, RGBGray, RGBCMYK, CMYKGray, CMYKRGB };

// The pair of component counts, after the kind checks.
Pair pairOf(const shared_ptr<IDOMColorSpace>& source, const shared_ptr<IDOMColorSpace>& target) {
    if (!source || !target) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    for (const auto* s : {source.get(), target.get()}) {
        const int32_t t = s->getColorSpaceType();
        if (t == eDOMColorSpaceIndexed || t == eDOMColorSpaceDeviceN || t == eDOMColorSpaceLab)
            fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    }
    const uint32_t a = source->getNumComponents(), b = target->getNumComponents();
    if (a == 1 && b == 3) return GrayRGB;
    if (a == 1 && b == 4) return GrayCMYK;
    if (a == 3 && b == 1) return RGBGray;
    if (a == 3 && b == 4) return RGBCMYK;
    if (a == 4 && b == 1) return CMYKGray;
    if (a == 4 && b == 3) return CMYKRGB;
    fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
}

uint32_t countIn(Pair p) { return p == GrayRGB || p == GrayCMYK ? 1 : (p == RGBGray || p == RGBCMYK ? 3 : 4); }
uint32_t countOut(Pair p) { return p == RGBGray || p == CMYKGray ? 1 : (p == GrayRGB || p == CMYKRGB ? 3 : 4); }

float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

void convertFloat(Pair p, const float* s, float* d) {
    switch (p) {
        case GrayRGB: d[0] = d[1] = d[2] = s[0]; break;
        case GrayCMYK: d[0] = d[1] = d[2] = 0.0f; d[3] = 1.0f - s[0]; break;
        case RGBGray: d[0] = (0.3f * s[0] + 0.59f * s[1]) + 0.11f * s[2]; break;
        case RGBCMYK: {
            const float k = std::min({1.0f - s[0], 1.0f - s[1], 1.0f - s[2]});
            d[0] = clamp01(1.0f - s[0] - k);
            d[1] = clamp01(1.0f - s[1] - k);
            d[2] = clamp01(1.0f - s[2] - k);
            d[3] = k;
            break;
        }
        case CMYKGray: d[0] = 1.0f - std::min(((0.3f * s[0] + 0.59f * s[1]) + 0.11f * s[2]) + s[3], 1.0f); break;
        case CMYKRGB:
            d[0] = 1.0f - std::min(s[0] + s[3], 1.0f);
            d[1] = 1.0f - std::min(s[1] + s[3], 1.0f);
            d[2] = 1.0f - std::min(s[2] + s[3], 1.0f);
            break;
    }
}

// The integer forms with full scale F (255 or 65535).
template <class T>
void convertInt(Pair p, const T* s, T* d, int32_t full) {
    const float F = float(full);
    auto clampF = [&](int32_t v) { return T(v < 0 ? 0 : (v > full ? full : v)); };
    switch (p) {
        case GrayRGB: d[0] = d[1] = d[2] = s[0]; break;
        case GrayCMYK: d[0] = d[1] = d[2] = 0; d[3] = T(full - s[0]); break;
        case RGBGray: d[0] = T(int32_t(std::min((0.3f * s[0] + 0.59f * s[1]) + 0.11f * s[2] + 0.5f, F))); break;
        case RGBCMYK: {
            const int32_t k = full - std::max({int32_t(s[0]), int32_t(s[1]), int32_t(s[2])});
            d[0] = clampF(full - s[0] - k);
            d[1] = clampF(full - s[1] - k);
            d[2] = clampF(full - s[2] - k);
            d[3] = T(k);
            break;
        }
        case CMYKGray:
            d[0] = T(full - int32_t(std::min(((0.3f * s[0] + 0.59f * s[1]) + 0.11f * s[2]) + float(s[3]), F) + 0.5f));
            break;
        case CMYKRGB:
            for (int c = 0; c < 3; ++c) {
                const int32_t sum = int32_t(s[c]) + int32_t(s[3]);
                d[c] = T(sum < full ? full - sum : 0);
            }
            break;
    }
}

}  // namespace

void naiveConvertColor(const shared_ptr<IDOMColor>& colour, const shared_ptr<IDOMColorSpace>& target) {
    if (!colour || !target) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<IDOMColorSpace> source = colour->getColorSpace();
    const Pair p = pairOf(source, target);
    float s[4], d[4];
    for (uint32_t i = 0; i < countIn(p); ++i) s[i] = colour->getComponent(uint8_t(i));
    convertFloat(p, s, d);
    colour->setColorSpace(target, false);
    for (uint32_t i = 0; i < countOut(p); ++i) colour->setComponent(uint8_t(i), d[i]);
}

void naiveConvertRowFloat(uint32_t pixels, uint32_t extraChannels, const shared_ptr<IDOMColorSpace>& source,
                          const shared_ptr<IDOMColorSpace>& target, const float* in, float* out) {
    if (!source || !target || !in || !out) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (pixels == 0) return;
    const Pair p = pairOf(source, target);
    const uint32_t si = countIn(p) + extraChannels, so = countOut(p) + extraChannels;
    for (uint32_t i = 0; i < pixels; ++i, in += si, out += so) {
        convertFloat(p, in, out);
        if (extraChannels) out[countOut(p)] = in[countIn(p)];
    }
}

void naiveConvertRow8(uint32_t pixels, uint32_t extraChannels, const shared_ptr<IDOMColorSpace>& source,
                      const shared_ptr<IDOMColorSpace>& target, const uint8_t* in, uint8_t* out) {
    if (!source || !target || !in || !out) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (pixels == 0) return;
    const Pair p = pairOf(source, target);
    const uint32_t si = countIn(p) + extraChannels, so = countOut(p) + extraChannels;
    for (uint32_t i = 0; i < pixels; ++i, in += si, out += so) {
        convertInt<uint8_t>(p, in, out, 255);
        if (extraChannels) out[countOut(p)] = in[countIn(p)];
    }
}

void naiveConvertRow(uint32_t pixels, uint32_t extraChannels, const shared_ptr<IDOMColorSpace>& source,
                     const shared_ptr<IDOMColorSpace>& target, const uint8_t* in, uint8_t* out, uint8_t inBits,
                     uint8_t outBits) {
    if (inBits == 8 && outBits == 8) return naiveConvertRow8(pixels, extraChannels, source, target, in, out);
    if (!source || !target || !in || !out) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (pixels == 0) return;
    const Pair p = pairOf(source, target);
    shared_ptr<IBitSampleReader> reader;
    shared_ptr<IBitSampleWriter> writer;
    shared_ptr<IBitScaler> up, down;
    if (!IBitSampleReader::create(inBits, reader) || !IBitSampleWriter::create(outBits, writer) ||
        (inBits != 16 && inBits != 8 && !IBitScaler::create(inBits, 16, up)) ||
        (outBits != 16 && outBits != 8 && !IBitScaler::create(16, outBits, down)))
        fail(KPL_ERR_UNDEFINED, __LINE__);
    const uint32_t si = countIn(p) + extraChannels, so = countOut(p) + extraChannels;
    const uint64_t inCount = uint64_t(si) * pixels, outCount = uint64_t(so) * pixels;
    if (inCount > 0xFFFFFFFFu || outCount > 0xFFFFFFFFu) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    std::vector<uint16_t> a, b;
    try {
        a.resize(size_t(inCount));
        b.resize(size_t(outCount));
    } catch (const std::bad_alloc&) {
        fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    }
    if (inBits == 8) {
        for (uint64_t i = 0; i < inCount; ++i) a[i] = uint16_t(in[i] * 257);
    } else {
        reader->setBuffer(in);
        reader->readSamples(a.data(), uint32_t(inCount));
        if (up) up->scale(a.data(), a.data(), uint32_t(inCount));
    }
    for (uint32_t i = 0; i < pixels; ++i) {
        convertInt<uint16_t>(p, &a[size_t(i) * si], &b[size_t(i) * so], 65535);
        if (extraChannels) b[size_t(i) * so + countOut(p)] = a[size_t(i) * si + countIn(p)];
    }
    if (outBits == 8) {
        for (uint64_t i = 0; i < outCount; ++i) out[i] = uint8_t(b[i] >> 8);
    } else {
        if (down) down->scale(b.data(), b.data(), uint32_t(outCount));
        writer->setBuffer(out);
        writer->writeSamples(b.data(), uint32_t(outCount));
        writer->flush();
    }
}

}  // namespace KPL
