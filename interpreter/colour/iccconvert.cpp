// The conversion side of the colour-management module: profile choice, device
// links, transforms from the shared cache, the row converters and the plain
// formulas used when no profile applies.
#include "iccmodule.h"

#include <lcms2.h>

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "colour.h"
#include "colourops.h"
#include "graphics.h"
#include "kpllcmscache.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

using KPL::CLCMSCachedProfile;
using KPL::CLCMSCachedTransform;
using KPL::CLCMSCacheManager;

namespace {

// Pixels per pass of convertChunk. Its stack buffers are sized from this and from kMaxOut, so
// out16 holds 1024 * 15 = 15360 samples; raising either constant grows the stack frame.
constexpr int kChunk = 1024;
constexpr int kMaxOut = 15;
// Joins the transform flags for black point mode 1, so that modes 0 and 1 ask for a transform with
// different flags.
constexpr uint32_t kBlackPointOffFlag = 0x8000000u;

// Packs four characters with the first in the top byte, as ICC signatures are stored: sig("GRAY")
// is 0x47524159. The [5] counts the terminating zero, so a literal of another length does not
// compile, and constexpr lets the result serve as a case label.
constexpr uint32_t sig(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

void setInfoNames(VmContext* ctx, const char* key, const char* value) {
    vmSetErrorInfo(ctx, nameFromCString(ctx, key), nameFromCString(ctx, value));
}

// The position in the names table is the code returned, so its order must stay that of the ICC
// intents 0 to 3. An intent that neither the argument nor the user parameter settles becomes
// relative colorimetric.
int intentCode(VmContext* ctx, VmValue intent) {
    if (const int code = colourIntentCode(ctx, intent); code >= 0) return code;
    // Otherwise the user parameter's intent (a system name index).
    const int names[4] = {SN_Perceptual, SN_RelativeColorimetric, SN_Saturation, SN_AbsoluteColorimetric};
    const int32_t fallback = ctx->up.ints[UPI_DefaultRenderingIntent];
    for (int i = 0; i < 4; ++i)
        if (fallback == names[i]) return i;
    return INTENT_RELATIVE_COLORIMETRIC;
}

cmsUInt32Number threeChannelFormat(uint32_t space) {
    switch (space) {
    case cmsSigLabData: return TYPE_Lab_16;
    case cmsSigCmyData: return TYPE_CMY_16;
    case cmsSigRgbData: return TYPE_RGB_16;
    case cmsSigXYZData: return TYPE_XYZ_16;
    // Any other three-component space is declared as PT_ANY, with the same layout of three 16-bit
    // samples but no named colour space.
    default: return COLORSPACE_SH(PT_ANY) | CHANNELS_SH(3) | BYTES_SH(2);
    }
}

// Takes 5 to 12 and does not check it; iccCreateTransform tests the range first. For n = 7 the
// index is 2, TYPE_CMYK7_16.
cmsUInt32Number manyChannelFormat(int n) {
    static const cmsUInt32Number formats[] = {TYPE_CMYK5_16, TYPE_CMYK6_16,  TYPE_CMYK7_16, TYPE_CMYK8_16,
                                              TYPE_CMYK9_16, TYPE_CMYK10_16, TYPE_CMYK11_16, TYPE_CMYK12_16};
    return formats[n - 5];
}

// --- The row converters ----------------------------------------------------------------------

struct RowJob {
    // May equal out; runRows then picks a direction that keeps unread input intact.
    const uint8_t* in;
    uint8_t* out;
    int inBits, outBits;
    int inCount;   // components per input pixel as stored
    int outCount;
    // One stored grey sample is fed to a CMYK profile as black ink, so inCount is 1 while
    // transformIn is 4.
    bool greyAsK;
    bool values;   // colour values, not image samples
    // Says whether colour values of that side are stored inverted and must be turned into ink
    // before the transform, or back after it. Image samples are not inverted.
    bool inSubtractive, outSubtractive;
    bool cmykToCmyk;
    cmsHTRANSFORM transform;
    int transformIn;  // components the transform takes
    int64_t count;
};

// Multiplying by 257 repeats the byte in both halves, so 255 becomes 65535 and 0 stays 0. The
// 16-bit case goes through memcpy because the sample buffer need not be aligned.
inline uint16_t readSample(const uint8_t* base, int bits, int64_t i) {
    if (bits == 8) return uint16_t(base[i] * 257u);
    uint16_t v;
    std::memcpy(&v, base + 2 * i, 2);
    return v;
}

// Keeping the high byte undoes the widening of readSample exactly: 128 * 257 = 32896, and 32896 >>
// 8 is 128 again.
inline void writeSample(uint8_t* base, int bits, int64_t i, uint16_t v) {
    if (bits == 8)
        base[i] = uint8_t(v >> 8);
    else
        std::memcpy(base + 2 * i, &v, 2);
}

// One chunk: input to 16 bits, the transform, output. The plain cases run
// as straight loops; the not-painted rule of CMYK colour values per pixel.
void convertChunk(const RowJob& j, int64_t first, int n, bool& notPainted) {
    // Four samples per pixel are enough because iccCreateTransform accepts 1, 3 or 4 input
    // components. The whole chunk is read into this buffer before anything is written, which is
    // what allows in and out to be the same memory.
    uint16_t in16[kChunk * 4] = {};
    uint16_t out16[kChunk * kMaxOut];
    const int ti = j.transformIn;
    const size_t samples = size_t(n) * size_t(ti);
    bool runNotPainted[kChunk];
    const bool trackNotPainted = j.cmykToCmyk && j.values;
    if (j.greyAsK) {
        for (int p = 0; p < n; ++p) {
            // Full grey (65535) gives no black ink and 0 gives full black. The result is already
            // ink, so the inversion further down leaves out greyAsK.
            const uint16_t g = readSample(j.in, j.inBits, first + p);
            in16[p * 4 + 0] = in16[p * 4 + 1] = in16[p * 4 + 2] = 0;
            in16[p * 4 + 3] = uint16_t(65535u - g);
        }
    } else if (j.inBits == 8) {
        const uint8_t* src = j.in + size_t(first) * size_t(j.inCount);
        for (size_t k = 0; k < samples; ++k) in16[k] = uint16_t(src[k] * 257u);
    } else {
        std::memcpy(in16, j.in + size_t(first) * size_t(j.inCount) * 2, samples * 2);
    }
    bool anyNotPainted = notPainted;
    // Must run before the inversion below, which would turn the marker 65535 into 0. The state is
    // sticky and passed by reference: if pixel 5 is the first with a 65535 component, pixels 0 to
    // 4 record false, while pixel 5, the later ones and the following chunks record true.
    if (trackNotPainted) {
        for (int p = 0; p < n; ++p) {
            for (int c = 0; c < ti; ++c)
                if (in16[p * ti + c] == 65535) notPainted = true;
            runNotPainted[p] = notPainted;
        }
        anyNotPainted = notPainted;
    }
    // Colour values of subtractive spaces arrive inverted, while the transform expects ink: a
    // stored 65535 becomes 0, no ink.
    if (j.values && j.inSubtractive && !j.greyAsK)
        for (size_t k = 0; k < samples; ++k) in16[k] = uint16_t(65535u - in16[k]);
    cmsDoTransform(j.transform, in16, out16, cmsUInt32Number(n));
    const size_t outSamples = size_t(n) * size_t(j.outCount);
    const bool invert = j.values && j.outSubtractive;
    if (j.outBits == 8) {
        // The high byte of min(v, 65534) is the high byte of v.
        uint8_t* dst = j.out + size_t(first) * size_t(j.outCount);
        if (!invert) {
            for (size_t k = 0; k < outSamples; ++k) dst[k] = uint8_t(out16[k] >> 8);
        } else if (!anyNotPainted) {
            // 255 minus the high byte equals the high byte of 65535 - v: for 0x1234 both give
            // 0xED.
            for (size_t k = 0; k < outSamples; ++k) dst[k] = uint8_t(255 - (out16[k] >> 8));
        } else {
            for (int p = 0; p < n; ++p)
                for (int c = 0; c < j.outCount; ++c) {
                    const uint16_t raw = out16[p * j.outCount + c];
                    dst[p * j.outCount + c] = runNotPainted[p] ? uint8_t(std::min(65535u - raw, 65534u) >> 8)
                                                               : uint8_t(255 - (raw >> 8));
                }
        }
        return;
    }
    uint16_t* dst = out16;  // converted in place, then copied out
    if (!invert) {
        // 16-bit output stops at 65534, in this branch and the next, because 65535 in a CMYK
        // colour value is read as not painted.
        for (size_t k = 0; k < outSamples; ++k) dst[k] = std::min<uint16_t>(dst[k], 65534);
    } else {
        for (int p = 0; p < n; ++p)
            for (int c = 0; c < j.outCount; ++c) {
                uint16_t& v = dst[p * j.outCount + c];
                // anyNotPainted has to be tested first, since runNotPainted is filled only when
                // tracking is on. A raw 100 becomes 65435 in a not-painted pixel and 65434
                // otherwise; raw 0 gives 65534 and raw 65535 gives 0 in both.
                v = anyNotPainted && runNotPainted[p] ? uint16_t(std::min(65535u - v, 65534u))
                                                      : uint16_t(65534u - std::min<uint16_t>(v, 65534));
            }
    }
    std::memcpy(j.out + size_t(first) * size_t(j.outCount) * 2, out16, outSamples * 2);
}

// Splits the job into chunks and carries the not-painted state from one to the next, so the order
// of chunks affects the result for CMYK colour values.
void runRows(const RowJob& j) {
    const size_t inPixel = size_t(j.greyAsK ? 1 : j.inCount) * size_t(j.inBits / 8);
    const size_t outPixel = size_t(j.outCount) * size_t(j.outBits / 8);
    bool notPainted = false;
    if (j.in == j.out && outPixel > inPixel) {
        // In place and growing: from the end, so no input is overwritten unread.
        // (The not-painted state then runs from the end too.)
        for (int64_t end = j.count; end > 0;) {
            // With 2500 pixels the chunks start at 1476, 452 and 0, the last one holding 452
            // pixels.
            const int n = int(std::min<int64_t>(kChunk, end));
            end -= n;
            convertChunk(j, end, n, notPainted);
        }
        return;
    }
    // Going forward suits separate buffers and in-place work whose pixels do not grow, as the
    // output then stays at or behind the input already read.
    for (int64_t first = 0; first < j.count; first += kChunk)
        convertChunk(j, first, int(std::min<int64_t>(kChunk, j.count - first)), notPainted);
}

// Copies samples of equal layout with a change of depth.
void copySamples(const void* in, int inBits, void* out, int outBits, int64_t samples) {
    const uint8_t* src = static_cast<const uint8_t*>(in);
    uint8_t* dst = static_cast<uint8_t*>(out);
    if (inBits == outBits) {
        // memmove rather than memcpy, so overlapping buffers of equal depth are handled too.
        if (src != dst) std::memmove(dst, src, size_t(samples) * size_t(inBits / 8));
        return;
    }
    if (inBits == 8) {  // growing: from the end, for in-place copies
        for (int64_t i = samples; i-- > 0;) writeSample(dst, 16, i, uint16_t(src[i] * 257u));
    } else {
        int64_t i = 0;
#if defined(__SSE2__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // Sixteen high bytes a step (both halves read before the store: in place too).
        for (; i + 16 <= samples; i += 16) {
            // The shift brings each lane to 0..255 before packing. _mm_packus_epi16 reads its
            // lanes as signed and saturates, so an unshifted 0x8000 would come out as 0.
            const __m128i a = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i)), 8);
            const __m128i b = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i + 16)), 8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(a, b));
        }
#endif
        // Takes what the 16-sample steps leave, or everything without SSE2: of 35 samples, the
        // last 3.
        for (; i < samples; ++i) dst[i] = uint8_t(readSample(src, 16, i) >> 8);
    }
}

// Conversions between one profile object (no transform): copies, and grey to
// CMYK as black.
int convertWithoutTransform(const RowJob& j, int inFamilyCount, uint32_t* flags) {
    // Reached when iccCreateTransform left the slot null because input and output are the same
    // profile object, for example with a change of depth or with grey sent through the CMYK
    // profile.
    const int in = j.greyAsK ? 1 : inFamilyCount;
    if (in == j.outCount && !j.greyAsK) {
        copySamples(j.in, j.inBits, j.out, j.outBits, j.count * in);
        *flags |= ICC_COPIED;
        return 0;
    }
    if (in == 1 && j.outCount == 4) {
        // Runs from the last pixel so that in-place growth from one to four samples does not
        // overwrite unread grey; g is read before its own pixel is written.
        for (int64_t i = j.count; i-- > 0;) {
            const uint16_t g = readSample(j.in, j.inBits, i);
            // No ink is 65535 in inverted colour values and 0 in image samples. For the same
            // reason black is g itself for values and 65535 - g for images: a white g of 65535
            // gives 65535 or 0, no black either way.
            const uint16_t none = j.values ? 65535 : 0;
            const uint16_t k = j.values ? g : uint16_t(65535u - g);
            for (int c = 0; c < 3; ++c) writeSample(j.out, j.outBits, i * 4 + c, none);
            writeSample(j.out, j.outBits, i * 4 + 3, k);
        }
        return 0;
    }
    if ((in == 3 && j.outCount == 1) || (in == 4 && (j.outCount == 1 || j.outCount == 3))) return 0;
    return E_rangecheck;
}

// --- Without profiles ----------------------------------------------------------------------

// Plain formulas at the smaller depth. Values are taken as lightness for gray
// and RGB; CMYK colour values are stored inverted, CMYK image samples as ink.
void convertByFormula(VmContext* ctx, const iccRequest* r, int inCount, int outCount, bool values) {
    const int bits = std::min(r->inBits, r->outBits);
    // 16-bit colour values have 65534 as full scale, which leaves 65535 free as the not-painted
    // marker; 16-bit image samples use the whole range.
    const double inOne = r->inBits == 8 ? 255.0 : (values ? 65534.0 : 65535.0);
    const double outOne = bits == 8 ? 255.0 : (values ? 65534.0 : 65535.0);
    const uint8_t* in = static_cast<const uint8_t*>(r->inSamples);
    uint8_t* out = static_cast<uint8_t*>(r->outSamples);
    // Compares bits per pixel. 8-bit grey to 8-bit CMYK is 32 against 8, so an in-place run must
    // start at the last pixel.
    const bool grow = outCount * r->outBits > inCount * r->inBits;
    GsState* gs = gsCurrent(ctx);
    // The marker 65535 may survive only from four-component input while the graphics state has
    // overprint set; gs can be null, which counts as off.
    const bool keepNotPainted = inCount == 4 && gs && (gs->sp.paintFlags & PF_OVERPRINT);
    auto one = [&](int64_t px) {
        double v[4] = {0, 0, 0, 0};
        // readSample has already widened 8-bit input to 0..65535, hence 65535 here. The min in
        // sample brings a 16-bit 65535 over 65534 back to 1.
        const double divisor = r->inBits == 8 ? 65535.0 : inOne;
        auto sample = [&](int c) { return std::min(1.0, readSample(in, r->inBits, px * inCount + c) / divisor); };
        for (int c = 0; c < inCount && c < 4; ++c) v[c] = sample(c);
        double ink[4] = {0, 0, 0, 0};  // CMYK as ink
        double light[3] = {0, 0, 0};
        double grey = 0;
        if (inCount <= 2) {
            grey = v[0];
            light[0] = light[1] = light[2] = grey;
            ink[3] = 1 - grey;
        } else if (inCount == 3) {
            light[0] = v[0], light[1] = v[1], light[2] = v[2];
            // The weights add up to 1, so equal red, green and blue give that same value as grey.
            grey = 0.3 * v[0] + 0.59 * v[1] + 0.11 * v[2];
            // The black component stays 0: no part common to the three inks is moved into it.
            ink[0] = 1 - v[0], ink[1] = 1 - v[1], ink[2] = 1 - v[2];
        } else {
            for (int c = 0; c < 4; ++c) ink[c] = values ? 1 - v[c] : v[c];
            // Black counts fully and the sum is clipped at 1. Ink (1, 0, 0, 0.5) gives grey 1 -
            // 0.8 = 0.2 and light (0, 0.5, 0.5).
            grey = 1 - std::min(1.0, 0.3 * ink[0] + 0.59 * ink[1] + 0.11 * ink[2] + ink[3]);
            for (int c = 0; c < 3; ++c) light[c] = 1 - std::min(1.0, ink[c] + ink[3]);
        }
        // Large enough for any outCount, which the caller has masked with FAM_COUNT.
        uint16_t o[FAM_COUNT + 1];
        const double scale = outOne;
        auto put = [&](double x) { return uint16_t(std::clamp(x, 0.0, 1.0) * scale + 0.5); };
        if (outCount == 1) {
            o[0] = put(grey);
        } else if (outCount == 3) {
            for (int c = 0; c < 3; ++c) o[c] = put(light[c]);
        } else if (outCount == 4) {
            for (int c = 0; c < 4; ++c) o[c] = put(values ? 1 - ink[c] : ink[c]);
        } else {
            // Other component counts are passed through one by one, and extra outputs get the
            // no-ink level. sample(c) is used instead of v[c] because v holds just four
            // components.
            for (int c = 0; c < outCount; ++c)
                o[c] = c < inCount ? put(sample(c)) : uint16_t(values ? (bits == 8 ? 255 : 65534) : 0);
        }
        for (int c = 0; c < outCount; ++c) {
            uint16_t x = o[c];
            if (bits == 8) x = uint16_t(x * 257u);
            if (r->outBits == 8) {
                out[px * outCount + c] = uint8_t(x >> 8);
            } else {
                // Here 65535 comes from 8-bit input, as 255 * 257; results computed at 16 bits
                // stop at 65534. It is lowered so that plain no-ink is not mistaken for not
                // painted.
                if (values && outCount == 4 && x == 65535 && !keepNotPainted) x = 65534;
                writeSample(out, 16, px * outCount + c, x);
            }
        }
    };
    if (in == out && grow) {
        for (int64_t px = r->count; px-- > 0;) one(px);
    } else {
        for (int64_t px = 0; px < r->count; ++px) one(px);
    }
}

void convertNoProfile(VmContext* ctx, iccRequest* r, bool values) {
    const int inCount = int(r->inFamily & FAM_COUNT);
    const int outCount = int(r->outFamily & FAM_COUNT);
    r->resultChannels = outCount;
    // Whole family values are compared, not just the counts, so two families of equal count that
    // differ in another bit go through the formulas.
    if (r->inFamily == r->outFamily) {
        copySamples(r->inSamples, r->inBits, r->outSamples, r->outBits, r->count * inCount);
        r->flags |= ICC_COPIED;
        return;
    }
    convertByFormula(ctx, r, inCount, outCount, values);
}

// c and e are numbers from 1, as is the result; -1 means no link, and the first match wins. When
// the input entry has a name, the link must carry exactly these two numbers. Otherwise spaces are
// compared, the pcs field of a device link being its output space.
int findLink(const iccProfileSet* set, int c, int e) {
    const iccProfileEntry& in = set->entries[c - 1];
    for (int32_t i = 0; i < set->entryCount; ++i) {
        const iccProfileEntry& l = set->entries[i];
        if (l.deviceClass != uint32_t(cmsSigLinkClass)) continue;
        if (in.name ? (l.linkInput == c && l.linkOutput == e)
                    : (l.colourSpace == in.colourSpace && l.pcs == set->entries[e - 1].colourSpace))
            return i + 1;
    }
    return -1;
}

// Profile numbers start at 1, so 0 and -1 both stand for no profile, and entries are reached with
// i - 1.
bool validIndex(const iccProfileSet* set, int i) { return i >= 1 && i <= set->entryCount; }

}  // namespace

int iccProfileChannels(uint32_t space) {
    switch (space) {
    case sig("GRAY"): return 1;
    case sig("CMYK"): case sig("4CLR"): case sig("MCH4"): return 4;
    case sig("5CLR"): case sig("MCH5"): return 5;
    case sig("6CLR"): case sig("MCH6"): return 6;
    case sig("7CLR"): case sig("MCH7"): return 7;
    case sig("8CLR"): case sig("MCH8"): return 8;
    case sig("9CLR"): case sig("MCH9"): return 9;
    case sig("ACLR"): case sig("MCHA"): return 10;
    case sig("BCLR"): case sig("MCHB"): return 11;
    case sig("CCLR"): case sig("MCHC"): return 12;
    case sig("DCLR"): case sig("MCHD"): return 13;
    case sig("ECLR"): case sig("MCHE"): return 14;
    case sig("FCLR"): case sig("MCHF"): return 15;
    // Covers "RGB ", "Lab ", "XYZ " and whatever else is not listed above.
    default: return 3;
    }
}

// Decides in iccConvert which colour values count as inverted. Besides CMY and CMYK it accepts the
// numbered spaces with a digit 3 to 9 or a letter A to F: "6CLR" has tail "CLR" and head '6',
// "MCH6" is matched by its last byte. The x in both patterns is masked away.
int iccIsSubtractiveSpace(uint32_t s) {
    if (s == sig("CMY ") || s == sig("CMYK")) return 1;
    const uint32_t tail = s & 0xFFFFFF;
    const uint32_t head = s >> 24;
    const bool digitOrAtoF = (head >= '3' && head <= '9') || (head >= 'A' && head <= 'F');
    if (tail == (sig("xCLR") & 0xFFFFFF) && digitOrAtoF) return 1;
    if ((s & 0xFFFFFF00u) == (sig("MCHx") & 0xFFFFFF00u)) {
        const uint32_t last = s & 0xFF;
        return (last >= '3' && last <= '9') || (last >= 'A' && last <= 'F');
    }
    return 0;
}

// Fills *slot unless it is already set. When both sides are the same profile object it returns 0
// and leaves the slot null, which iccConvert takes as the sign to work without a transform. A null
// out means that in is a device link, whose pcs then names the output space.
int iccCreateTransform(VmContext* ctx, const iccModule*, iccProfileSet* set, CLCMSCachedTransform** slot,
                       iccProfileEntry* in, int inChannels, iccProfileEntry* out, int outChannels, VmValue intent) {
    if (*slot || (out && out->profile == in->profile)) return 0;
    cmsUInt32Number inFormat, outFormat;
    uint32_t flags = 0;
    switch (inChannels) {
    case 1: inFormat = TYPE_GRAY_16; break;
    case 3:
        inFormat = threeChannelFormat(in->colourSpace);
        // Makes lcms evaluate XYZ input through the pipeline as it stands instead of an optimised
        // replacement.
        if (in->colourSpace == uint32_t(cmsSigXYZData)) flags |= cmsFLAGS_NOOPTIMIZE;
        break;
    case 4: inFormat = TYPE_CMYK_16; break;
    default: return E_configurationerror;
    }
    if (outChannels == 1) {
        outFormat = TYPE_GRAY_16;
    } else if (outChannels == 3) {
        const uint32_t space = out ? out->colourSpace : in->pcs;
        outFormat = (!out && space == uint32_t(cmsSigLabData)) ? COLORSPACE_SH(PT_ANY) | CHANNELS_SH(3) | BYTES_SH(2)
                    : space == uint32_t(cmsSigXYZData) ? COLORSPACE_SH(PT_ANY) | CHANNELS_SH(3) | BYTES_SH(2)
                                                      : threeChannelFormat(space);
    } else if (outChannels == 4) {
        outFormat = TYPE_CMYK_16;
    } else if (outChannels >= 5 && outChannels <= 12) {
        outFormat = manyChannelFormat(outChannels);
    } else {
        return E_configurationerror;
    }
    // Mode 0, also used without a set, adds neither flag.
    const int mode = set ? set->blackPointMode : 0;
    if (mode == 2) flags |= cmsFLAGS_BLACKPOINTCOMPENSATION;
    if (mode == 1) flags |= kBlackPointOffFlag;
    KPL::shared_ptr<CLCMSCachedProfile> inP(in->profile), outP(out ? out->profile : nullptr);
    KPL::shared_ptr<CLCMSCachedTransform> t = CLCMSCacheManager::createTransform(
        inP, inFormat, outP, outFormat, uint32_t(intentCode(ctx, intent)), flags);
    if (!t) {
        setInfoNames(ctx, "lcms", "cmsCreateTransform");
        return E_rangecheck;
    }
    *slot = t.detach();
    return 0;
}

// Picks the input and output profile, prefers a matching device link, finds or creates the
// transform and runs the rows; where no profile pair can be used it falls back to the formulas.
// resultChannels reports the count actually written, which can differ from outFamily: a
// three-component request with a CMYK final output profile writes four per pixel, so the output
// buffer needs that room.
int iccConvert(VmContext* ctx, const iccModule* module, iccProfileSet* set, iccRequest* r) {
    if (r->count < 0 || (r->inBits != 8 && r->inBits != 16) || (r->outBits != 8 && r->outBits != 16))
        return E_rangecheck;
    // Clears the flag a previous use of the same request may have left.
    r->flags &= ~uint32_t(ICC_COPIED);
    const int inCount = int(r->inFamily & FAM_COUNT);
    const int outFamilyCount = int(r->outFamily & FAM_COUNT);
    if (inCount < 1 || outFamilyCount < 1) return E_rangecheck;
    const bool values = (r->flags & ICC_IMAGE_SAMPLES) == 0;
    const bool cie = (r->inFamily & FAM_CIE) != 0;
    if (!set) {
        convertNoProfile(ctx, r, values);
        return 0;
    }
    const int requestedIn = r->inProfile, requestedOut = r->outProfile;
    // A number outside the set is treated like none given, and the defaults below apply.
    int c = validIndex(set, r->inProfile) ? r->inProfile : -1;
    bool greyAsK = false;
    if (c < 1) {
        // Order of the defaults: the XYZ profile for CIE input, then the image profile for image
        // samples, then the input profile for the component count.
        if (cie && set->xyz >= 1) c = set->xyz;
        if (c < 1 && !values) c = inCount == 1 ? set->imageGrey : inCount == 3 ? set->imageRGB
                                                              : inCount == 4 ? set->imageCMYK : -1;
        if (c < 1) {
            if (inCount == 1) {
                c = set->inputGrey;
                // Without a grey profile, grey is treated as the black component of the CMYK input
                // profile.
                if (c < 1 && (c = set->inputCMYK) >= 1) greyAsK = true;
            } else if (inCount == 3) {
                c = set->inputRGB;
            } else if (inCount == 4) {
                c = set->inputCMYK;
            }
        }
    }
    int e = validIndex(set, r->outProfile) ? r->outProfile : -1;
    if (e < 1) {
        // A final output profile wins over the requested family. Without one, grey output falls
        // back to the CMYK profile and then yields four components.
        if (set->finalOutput >= 1)
            e = set->finalOutput;
        else if (outFamilyCount == 1)
            e = set->outputGrey >= 1 ? set->outputGrey : set->outputCMYK;
        else if (outFamilyCount == 3)
            e = set->outputRGB;
        else if (outFamilyCount == 4)
            e = set->outputCMYK;
    }
    // Looked up once, on the first call that gets this far, and kept for later ones.
    static const int ignoreGreyToCmyk = upBoolIndex("IgnoreColourCorrectionForDeviceGrayToDeviceCMYK");
    if (upBool(ctx, ignoreGreyToCmyk) && requestedIn < 1 && requestedOut < 1 && inCount == 1 && !cie &&
        outFamilyCount == 4) {
        convertNoProfile(ctx, r, values);
        return 0;
    }
    // The set's own default numbers are checked as well; a bad one on either side makes c -1 and
    // so leads to the formulas.
    if (!validIndex(set, c) || (e >= 1 && !validIndex(set, e))) c = -1;
    int link = -1;
    if (set->linkCount != 0 && c >= 1 && e >= 1) link = findLink(set, c, e);
    if (c < 1 || (e < 1 && link < 1)) {
        convertNoProfile(ctx, r, values);
        return 0;
    }
    iccProfileEntry* inEntry = &set->entries[c - 1];
    // e is at least 1 here: a link is searched for only with an output profile, and the test above
    // has returned in the remaining case.
    iccProfileEntry* outEntry = &set->entries[e - 1];
    int outCount = outEntry->channels;
    int outIndex = e;
    if (link >= 1) {
        // The link takes the place of the input profile and already contains the output side. Its
        // transforms are kept in its own list under output index -1.
        inEntry = &set->entries[link - 1];
        outCount = validIndex(set, inEntry->linkOutput) ? set->entries[inEntry->linkOutput - 1].channels
                                                        : iccProfileChannels(inEntry->pcs);
        outEntry = nullptr;
        outIndex = -1;
    }
    // The samples must have as many components as the input profile.
    const int transformIn = greyAsK ? 4 : inCount;
    if (inEntry->channels != transformIn) return E_configurationerror;
    r->inProfile = c;
    r->outProfile = outIndex;
    // With different depths the same profile does not stop here; it reaches
    // convertWithoutTransform, which changes the depth.
    if (c == e && link < 1 && r->inBits == r->outBits && !greyAsK) {
        copySamples(r->inSamples, r->inBits, r->outSamples, r->outBits, r->count * inCount);
        r->flags |= ICC_COPIED;
        r->resultChannels = outCount;
        return 0;
    }
    if (outCount == 2 || outCount < 1 || outCount > kMaxOut) {
        convertNoProfile(ctx, r, values);
        return 0;
    }
    iccTransformEntry* t = nullptr;
    for (int32_t i = 0; i < inEntry->transformCount; ++i) {
        iccTransformEntry& x = inEntry->transforms[i];
        // Intent and black point mode are part of the key, so a change of either makes a new
        // transform and keeps the old one for reuse.
        if (x.outputIndex == outIndex && x.intent == r->intent && x.blackPointMode == set->blackPointMode) {
            t = &x;
            break;
        }
    }
    if (!t) {
        void* grown = memRealloc(ctx, inEntry->transforms, size_t(inEntry->transformCount + 1) * sizeof(iccTransformEntry));
        if (!grown) return E_VMerror;
        // Stored before anything else can fail, as the old pointer is no longer valid after the
        // realloc.
        inEntry->transforms = static_cast<iccTransformEntry*>(grown);
        t = &inEntry->transforms[inEntry->transformCount++];
        *t = iccTransformEntry{outIndex, set->blackPointMode, nullptr, r->intent};
        if (const int err = iccCreateTransform(ctx, module, set, &t->transform, inEntry, transformIn, outEntry,
                                               outCount, r->intent)) {
            // The entry must go again on failure. Left in the list with a null transform, it would
            // match the next request and be taken for a conversion within one profile.
            --inEntry->transformCount;
            return err;
        }
    }
    RowJob j{};
    j.in = static_cast<const uint8_t*>(r->inSamples);
    j.out = static_cast<uint8_t*>(r->outSamples);
    j.inBits = r->inBits;
    j.outBits = r->outBits;
    j.inCount = inCount;
    j.outCount = outCount;
    j.greyAsK = greyAsK;
    j.values = values;
    j.inSubtractive = !greyAsK && iccIsSubtractiveSpace(inEntry->colourSpace);
    // With a link there is no output entry, so the space comes from the link's pcs field.
    j.outSubtractive = iccIsSubtractiveSpace(outEntry ? outEntry->colourSpace : inEntry->pcs);
    j.cmykToCmyk = inCount == 4 && outCount == 4;
    j.transformIn = transformIn;
    j.count = r->count;
    r->resultChannels = outCount;
    if (!t->transform) return convertWithoutTransform(j, inCount, &r->flags);
    j.transform = static_cast<cmsHTRANSFORM>(t->transform->getHandle());
    runRows(j);
    return 0;
}

// Returns the number of an equal profile already in the set, or appends a new one. *index stays -1
// on errors and when there is no set, which counts as success.
int iccAddProfileFromMemory(VmContext* ctx, const iccModule*, iccProfileSet* set, const uint8_t* bytes, int32_t size,
                            int32_t channels, int32_t* index) {
    *index = -1;
    if (!set) return 0;
    if (!bytes || size <= 0) {
        setInfoNames(ctx, "lcms", "cmsOpenProfileFromMem");
        return E_rangecheck;
    }
    for (int32_t i = 0; i < set->entryCount; ++i) {
        const iccProfileEntry& e = set->entries[i];
        if (e.data && e.dataSize == size && std::memcmp(e.data, bytes, size_t(size)) == 0) {
            *index = i + 1;
            return 0;
        }
    }
    void* grown = memRealloc(ctx, set->entries, size_t(set->entryCount + 1) * sizeof(iccProfileEntry));
    if (!grown) return E_VMerror;
    // The larger array is kept even if a later step fails. entryCount goes up only at the end, so
    // a half-filled entry stays outside the list.
    set->entries = static_cast<iccProfileEntry*>(grown);
    iccProfileEntry& e = set->entries[set->entryCount];
    std::memset(&e, 0, sizeof e);
    // The profile is opened from the set's own copy, which the entry keeps for later byte
    // comparisons, so the entry does not depend on the caller's buffer.
    uint8_t* copy = static_cast<uint8_t*>(memDup(ctx, bytes, size_t(size)));
    if (!copy) return E_VMerror;
    KPL::shared_ptr<CLCMSCachedProfile> p = CLCMSCacheManager::openProfileFromMem(nullptr, copy, uint32_t(size));
    if (!p) {
        memFree(ctx, copy);
        setInfoNames(ctx, "lcms", "cmsOpenProfileFromMem");
        return E_rangecheck;
    }
    // Comparing profile objects finds an entry that the byte comparison could not match, such as
    // one without stored data. The copy is then not needed.
    for (int32_t i = 0; i < set->entryCount; ++i)
        if (set->entries[i].profile == p.get()) {
            memFree(ctx, copy);
            *index = i + 1;
            return 0;
        }
    cmsHPROFILE h = static_cast<cmsHPROFILE>(p->getHandle());
    // Taken from the caller, not from the profile header; iccConvert later checks the request's
    // component count against it.
    e.channels = channels;
    e.data = copy;
    e.dataSize = size;
    e.deviceClass = uint32_t(cmsGetDeviceClass(h));
    e.colourSpace = uint32_t(cmsGetColorSpace(h));
    e.pcs = uint32_t(cmsGetPCS(h));
    e.linkInput = e.linkOutput = -1;
    e.profile = p.detach();
    *index = ++set->entryCount;
    return 0;
}

// Null, 0 and Default give mode 0, ON gives 2 and OFF gives 1, the codes iccCreateTransform tests.
// The name is checked even without a set. Existing transforms need no clearing, because the mode
// is part of their lookup key.
int iccSetBlackPointMode(VmContext* ctx, const iccModule*, iccProfileSet* set, VmValue name) {
    int mode;
    if (name == 0 || name == VM_NULL || name == nameSystem(ctx, SN_Default))
        mode = 0;
    else if (name == nameSystem(ctx, SN_ON))
        mode = 2;
    else if (name == nameSystem(ctx, SN_OFF))
        mode = 1;
    else
        return E_rangecheck;
    if (set) set->blackPointMode = mode;
    return 0;
}

namespace {
int available(VmContext*, const iccModule*) { return 1; }

// Filled by position, so the order must follow the members of iccModule.
const iccModule kModule = {
    iccSetupProfiles,      iccSetImageProfiles,  iccFreeProfileSet,   iccConvert,         available,
    iccResetProfileSet,    iccAddProfileFromMemory, iccSetBlackPointMode, iccAddDeviceLink, iccGetDefaultProfiles,
    iccGetFinalProfile,    iccGetResultChannels, iccCopyProfileSet,   iccGetProfileData,
};
}  // namespace

const iccModule* iccLittleCMSModule() { return &kModule; }
