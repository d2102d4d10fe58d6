// The blend functions: the PDF blend modes in the premultiplied, additive
// 16-bit form of the compositor, and the three internal modes.
//
// Arithmetic is done in 64-bit integers: the products and sums stay exact, and
// shifts of negative values are arithmetic as the formulas need.
#include <algorithm>
#include <cstring>

#include "transparency.h"

// Indexed by mode number, in the same order as the first 16 entries of transBlendModeTable. The
// internal modes 16 to 18 have no name here, so an index must be below 16.
const char* const transBlendModeNames[16] = {"Normal",    "Multiply",   "Screen",    "Difference", "Darken",  "Lighten",
                                             "ColorDodge", "ColorBurn", "Exclusion", "HardLight",  "Overlay", "SoftLight",
                                             "Luminosity", "Hue",       "Saturation", "Color"};

namespace {

using I64 = int64_t;

// Colour words are premultiplied on a scale where white is twice the alpha: alpha 0x4000 has white
// 0x8000. Full alpha would give 0x10000, which is held to 0xfffe so that 0xffff stays free to mean
// unpainted.
inline I64 whiteOf(I64 alpha) { return std::min<I64>(2 * alpha, 0xfffe); }
inline I64 clampW(I64 x) { return x > 0xfffe ? 0xfffe : x; }
// Brings a colour word to the alpha scale. Full white maps to exactly 0x8000 instead of 0x7fff, so
// multiplying by white loses nothing.
inline I64 half(I64 c) { return c == 0xfffe ? 0x8000 : c >> 1; }
inline uint32_t clampAlpha(uint32_t a) { return a > 0x8000 ? 0x8000 : a; }

// What one pixel's words are computed from.
struct Pixel {
    I64 ab, as, fs;  // backdrop alpha, source alpha, source shape
    I64 a;           // the source factor (opacity under knockout)
    I64 wb, ws;      // white values of the backdrop and source alphas
    I64 mix;         // fs >> 1, for the knockout mix
    bool knockout;
};

// The backdrop word as the formulas read it: unpainted gives white, words
// above the white value of their alpha are held to it (they lie outside the
// model and would index past the soft-light table).
inline I64 backdropWord(uint16_t cb, const Pixel& p) { return cb == 0xffff || cb > p.wb ? p.wb : cb; }
// Unlike backdropWord this lets 0xffff through, because NormalOp treats an unpainted source apart
// from a white one.
inline I64 sourceWord(uint16_t cs, const Pixel& p) { return cs != 0xffff && cs > p.ws ? p.ws : cs; }

// Moves the word already in the result towards x by the source shape. Shape 0x8000 gives mix
// 0x4000 and yields x exactly, shape 0x4000 goes half way, and shape 0 keeps the old word. Under
// knockout the result buffer must therefore hold the earlier result on entry.
inline I64 knockoutMix(I64 x, uint16_t prev, const Pixel& p) { return prev + (((x - prev) * p.mix) >> 14); }

// The loop shared by every function: uniform inputs read from private
// copies, per-pixel or shared headers, the result header union, the uniform
// result, and the knockout mix. Op::pixel writes the colour words of one pixel.
template <class Op>
int runSpan(TransState* state, BlendSpan* span, bool tracksUniform, bool ownHeaders) {
    const int32_t C = span->componentCount;
    const int32_t n = span->pixelCount;
    // An empty span counts as success and leaves the outputs, resultUniform included, as they
    // were.
    if (C < 0 || C > kMaxColourWords || n <= 0) return 0;
    struct Copies {
        uint16_t b[kMaxColourWords];
        uint16_t s[kMaxColourWords];
    };
    Copies* copies = nullptr;
    Copies local;
    const uint16_t* bc = span->backdropColour;
    const uint16_t* sc = span->sourceColour;
    int32_t bStride = span->backdropColourStride, sStride = span->sourceColourStride;
    // A uniform input is read again for each pixel through a zero stride. The private copy keeps
    // it intact if the result is written over the input; a single pixel has no second read and
    // needs none.
    if (span->backdropUniform && n > 1 && C < kMaxColourWords) {
        copies = &local;
        std::memcpy(copies->b, bc, size_t(C) * 2);
        bc = copies->b;
        bStride = 0;
    }
    if (span->sourceUniform && n > 1 && C < kMaxColourWords) {
        copies = &local;
        std::memcpy(copies->s, sc, size_t(C) * 2);
        sc = copies->s;
        sStride = 0;
    }
    // One varying header is enough to give the result its own headers; the other input's zero
    // stride then repeats its shared header.
    const bool perPixel = span->backdropAlphaStride != 0 || span->sourceAlphaStride != 0;
    const uint16_t* bh = span->backdropAlpha;
    const uint16_t* sh = span->sourceAlpha;
    const int32_t step = perPixel ? C + 4 : C;
    uint16_t* out = span->resultPixels;
    if (tracksUniform) span->resultUniform = 1;
    Pixel p{};
    p.knockout = span->knockout != 0;
    auto prepare = [&](const uint16_t* b, const uint16_t* s) {
        p.ab = clampAlpha(b[0]);
        p.as = clampAlpha(s[0]);
        p.fs = clampAlpha(s[1]);
        p.a = p.as;
        // Under knockout the factor is opacity, alpha divided by shape: alpha 0x2000 with shape
        // 0x4000 gives 0x4000, one half. Zero shape would divide by zero and keeps the plain
        // alpha.
        if (p.knockout && p.fs != 0) p.a = std::min<I64>((p.as * 0x8000) / p.fs, 0x8000);
        p.wb = whiteOf(p.ab);
        p.ws = whiteOf(p.as);
        p.mix = p.fs >> 1;
    };
    // With shared headers these values hold for the whole span, so they are computed once.
    if (!perPixel) prepare(bh, sh);
    for (int32_t i = 0; i < n; ++i) {
        uint16_t* colour = perPixel ? out + 4 : out;
        if (perPixel) {
            prepare(bh, sh);
            // The header is built aside and stored after the colours, so that storing it cannot
            // alter input words this pixel still has to read if the buffers overlap.
            uint16_t header[4];
            if (ownHeaders) {
                Op::header(bh, sh, header);
            } else {
                for (int k = 0; k < 4; ++k) header[k] = uint16_t(transUnion(bh[k], sh[k]));
            }
            Op::pixel(state, span, p, bc, sc, colour);
            std::memcpy(out, header, sizeof header);
            bh += span->backdropAlphaStride;
            sh += span->sourceAlphaStride;
        } else {
            Op::pixel(state, span, p, bc, sc, colour);
        }
        if (tracksUniform) {
            // The first pixel is the reference for the rest, and one difference clears the flag
            // for good. Only colour words are compared, not headers.
            if (i == 0)
                std::memcpy(span->uniformColour, colour, size_t(C) * 2);
            else if (span->resultUniform && std::memcmp(span->uniformColour, colour, size_t(C) * 2) != 0)
                span->resultUniform = 0;
        }
        bc += bStride;
        sc += sStride;
        out += step;
    }
    return 0;
}

// Satisfies the Op::header call in runSpan, which must compile even for modes that never reach it.
// It fills nothing in, so an Op built on it must be run with ownHeaders false.
struct NoHeader {
    static void header(const uint16_t*, const uint16_t*, uint16_t*) {}
};

// --- Normal (modes 0 and 18) -------------------------------------------------------------------
struct NormalOp : NoHeader {
    static void pixel(TransState*, BlendSpan* span, const Pixel& p, const uint16_t* b, const uint16_t* s, uint16_t* r) {
        for (int32_t k = 0; k < span->componentCount; ++k) {
            const uint16_t cb = b[k], cs = s[k];
            I64 x;
            if (cs != 0xffff) {
                // Source over backdrop: a source word 0x4000 at alpha 0x4000 over opaque white
                // 0xfffe gives 0x4000 + 0x7fff = 0xbfff.
                x = sourceWord(cs, p) + ((backdropWord(cb, p) * (0x8000 - p.a)) >> 15);
            } else {
                // An unpainted source adds white only where the backdrop does not cover. Over an
                // opaque backdrop that share is zero, so the backdrop word passes through
                // unchanged, and 0xffff over 0xffff stays unpainted.
                I64 B;
                if (cb != 0xffff)
                    B = backdropWord(cb, p);
                else
                    B = p.ab == 0x8000 ? 0xffff : 2 * p.ab;
                x = ((p.a * (((0x8000 - p.ab) * 0xffff) >> 15)) >> 15) + B;
            }
            if (p.knockout) x = knockoutMix(x, r[k], p);
            // The ceiling is 0xffff here, not 0xfffe as in the other modes, so that the unpainted
            // mark can survive.
            r[k] = uint16_t(x < 0x10000 ? (x < 0 ? 0 : x) : 0xffff);
        }
    }
};

// --- Separable modes -------------------------------------------------------------------------
// Each gives the composite x of one word (cb already read as cb*) and says
// whether the knockout mix takes the clamped value.
template <class F, bool MixClamped, bool BurnClamp = false>
struct Separable : NoHeader {
    static void pixel(TransState*, BlendSpan* span, const Pixel& p, const uint16_t* b, const uint16_t* s, uint16_t* r) {
        for (int32_t k = 0; k < span->componentCount; ++k) {
            const I64 cb = backdropWord(b[k], p);
            const I64 cs = sourceWord(s[k], p);
            I64 x = F::word(span, p, k, cb, cs);
            // The burn composite can fall below zero through rounding down, and is held there
            // before the knockout mix rather than after it.
            if (BurnClamp) x = std::max<I64>(x, 0);
            if (p.knockout) {
                x = knockoutMix(MixClamped ? clampW(x) : x, r[k], p);
                if (BurnClamp) {
                    // Allows 0xffff, so a previous unpainted word is kept when the shape is zero.
                    // The common path below would turn it into 0xfffe.
                    r[k] = uint16_t(std::clamp<I64>(x, 0, 0xffff));
                    continue;
                }
            }
            r[k] = uint16_t(std::clamp<I64>(clampW(x), 0, 0xfffe));
        }
    }
};

// Plain compositing of a word, for colourants that a blend function leaves out.
inline I64 normalWord(const Pixel& p, I64 cb, I64 cs) { return ((cb * (0x8000 - p.a)) >> 15) + cs; }

struct MultiplyF {
    static I64 word(BlendSpan*, const Pixel& p, int32_t, I64 cb, I64 cs) {
        // The factor on the source is the backdrop colour where there is a backdrop and one where
        // there is none. With both opaque and both words 0x8000 it is 0x4000, and the result is
        // 0x4000, a quarter of white.
        return ((cb * (0x8000 - p.a)) >> 15) + ((cs * (half(cb) - p.ab + 0x8000)) >> 15);
    }
};
struct ScreenF {
    static I64 word(BlendSpan*, const Pixel&, int32_t, I64 cb, I64 cs) {
        if (cb == 0xfffe || cs == 0xfffe) return 0xfffe;
        // The alphas drop out because the words are premultiplied. Two words of 0x8000 give
        // 0x10000 - 0x4000 = 0xc000.
        return cb + cs - (cb * cs) / 0xfffe;
    }
};
struct DifferenceF {
    static I64 word(BlendSpan* span, const Pixel& p, int32_t k, I64 cb, I64 cs) {
        // Words past the process colours are composited as Normal, since this blend would not
        // leave a spot colour's backdrop alone under white.
        if (k >= span->processCount) return normalWord(p, cb, cs);
        // Shifting by 14 instead of 15 takes the smaller term twice. Opaque words 0xc000 and
        // 0x4000 give 0x10000 - 0x8000 = 0x8000, their distance.
        return cb + cs - (std::min(p.ab * cs, p.a * cb) >> 14);
    }
};
struct DarkenF {
    static I64 word(BlendSpan*, const Pixel& p, int32_t, I64 cb, I64 cs) {
        // Each word is weighted by the other side's alpha to make them comparable, and the larger
        // is taken out of the sum. Opaque words 0xc000 and 0x4000 leave 0x4000; LightenF takes out
        // the smaller and leaves 0xc000.
        return cb + cs - (std::max(p.ab * cs, p.a * cb) >> 15);
    }
};
struct LightenF {
    static I64 word(BlendSpan*, const Pixel& p, int32_t, I64 cb, I64 cs) {
        return cb + cs - (std::min(p.ab * cs, p.a * cb) >> 15);
    }
};
struct ColorDodgeF {
    static I64 word(BlendSpan*, const Pixel& p, int32_t, I64 cb, I64 cs) {
        // The blend applies where both sides overlap, so L is white scaled by the product of the
        // alphas. N is what the source lacks to white and Q is the backdrop, both on that scale.
        const I64 g = (p.ab * p.a) >> 15;
        const I64 L = g * 0xfffe;
        const I64 N = L - p.ab * cs;
        const I64 Q = p.a * cb;
        I64 T;
        // A backdrop at or near the remaining room saturates to white, and this also keeps a small
        // divisor from overshooting. A zero backdrop stays zero even under a white source.
        // Otherwise opaque words cb 0x4000 and cs 0x8000 give Q / (N >> 16) = 0x8002, a quarter
        // divided by a half.
        if (Q != 0 && Q > ((N >> 16) << 16))
            T = L;
        else
            T = (N >> 16) != 0 ? g * (Q / (N >> 16)) : 0;
        return cb + cs + ((T - p.ab * cs - Q) >> 15);
    }
};
struct ColorBurnF {
    static I64 word(BlendSpan*, const Pixel& p, int32_t, I64 cb, I64 cs) {
        const I64 g = (p.ab * p.a) >> 15;
        const I64 L = g * 0xfffe;
        // The mirror of the dodge: N is what the backdrop lacks to white and Q is the source.
        // Lacking more than the source offers gives black. Opaque words cb 0xc000 and cs 0x8000
        // give N / (Q >> 16) = 0x7ffc and K = 0x8002, one half.
        const I64 N = L - p.a * cb;
        const I64 Q = p.ab * cs;
        I64 T;
        if (N > Q) {
            T = 0;
        } else {
            // A backdrop word at the white value of its alpha lies a few units past white
            // on this scale; K is held to white so that such a word still gives white.
            const I64 K = (Q >> 16) != 0 ? 0xfffe - N / (Q >> 16) : 0xfffe;
            T = std::clamp<I64>(K, 0, 0xfffe) * g;
        }
        return cb + cs + ((T - Q - p.a * cb) >> 15);
    }
};
struct ExclusionF {
    static I64 word(BlendSpan* span, const Pixel& p, int32_t k, I64 cb, I64 cs) {
        if (k >= span->processCount) return normalWord(p, cb, cs);
        if (cb == 0xfffe) return 0xfffe - cs;
        if (cs == 0xfffe) return 0xfffe - cb;
        // Dividing by 0x7fff takes the product twice on the 0xfffe scale: two words of 0x8000 give
        // 0x10000 - 0x8001 = 0x7fff.
        return cb + cs - (cb * cs) / 0x7fff;
    }
};
struct HardLightF {
    static I64 word(BlendSpan*, const Pixel& p, int32_t, I64 cb, I64 cs) {
        // White for the source is twice p.a, so this asks whether its colour is below half. Below,
        // the result is a multiply: opaque cs 0x4000 on cb 0x8000 gives 0x4000. Otherwise it is a
        // screen: cs 0xc000 on the same backdrop gives 0xc000.
        if (cs < p.a) return (((0x8000 - p.ab) * cs) + ((cs - p.a + 0x8000) * cb)) >> 15;
        return cb + ((((cs - 2 * p.a) * p.ab) - ((cs - p.a) * cb)) >> 15) + cs;
    }
};
struct OverlayF {
    static I64 word(BlendSpan*, const Pixel& p, int32_t, I64 cb, I64 cs) {
        // HardLightF with the sides exchanged: the backdrop colour, tested against its own alpha,
        // picks multiply or screen.
        if (cb < p.ab) return ((cb * (0x8000 - p.a)) + (cs * (0x8000 - p.ab + cb))) >> 15;
        return cb + ((((cb - 2 * p.ab) * p.a) - ((cb - p.ab) * cs)) >> 15) + cs;
    }
};

// Modes whose knockout mix takes the composite before or after its clamp.
template <class F>
struct MixedByCase : NoHeader {
    // Declared without a general body, so each F used with it needs a specialization of its own.
    static void pixel(TransState* st, BlendSpan* span, const Pixel& p, const uint16_t* b, const uint16_t* s, uint16_t* r);
};

// HardLight and Overlay mix the clamped composite in their second case only.
template <>
void MixedByCase<HardLightF>::pixel(TransState*, BlendSpan* span, const Pixel& p, const uint16_t* b, const uint16_t* s,
                                    uint16_t* r) {
    for (int32_t k = 0; k < span->componentCount; ++k) {
        const I64 cb = backdropWord(b[k], p), cs = sourceWord(s[k], p);
        I64 x = HardLightF::word(span, p, k, cb, cs);
        // This condition repeats the case test inside HardLightF::word, and the two must stay in
        // step; the Overlay version below does the same with the backdrop.
        if (p.knockout) x = knockoutMix(cs < p.a ? x : clampW(x), r[k], p);
        r[k] = uint16_t(std::clamp<I64>(clampW(x), 0, 0xfffe));
    }
}
template <>
void MixedByCase<OverlayF>::pixel(TransState*, BlendSpan* span, const Pixel& p, const uint16_t* b, const uint16_t* s,
                                  uint16_t* r) {
    for (int32_t k = 0; k < span->componentCount; ++k) {
        const I64 cb = backdropWord(b[k], p), cs = sourceWord(s[k], p);
        I64 x = OverlayF::word(span, p, k, cb, cs);
        if (p.knockout) x = knockoutMix(cb < p.ab ? x : clampW(x), r[k], p);
        r[k] = uint16_t(std::clamp<I64>(clampW(x), 0, 0xfffe));
    }
}
// Exclusion mixes the clamped composite for process words only.
template <>
void MixedByCase<ExclusionF>::pixel(TransState*, BlendSpan* span, const Pixel& p, const uint16_t* b, const uint16_t* s,
                                    uint16_t* r) {
    for (int32_t k = 0; k < span->componentCount; ++k) {
        const I64 cb = backdropWord(b[k], p), cs = sourceWord(s[k], p);
        I64 x = ExclusionF::word(span, p, k, cb, cs);
        // Other words are mixed as they come from normalWord, and clamped after the mix.
        if (p.knockout) x = knockoutMix(k < span->processCount ? clampW(x) : x, r[k], p);
        r[k] = uint16_t(std::clamp<I64>(clampW(x), 0, 0xfffe));
    }
}

// --- SoftLight ----------------------------------------------------------------------------------
struct SoftLightOp : NoHeader {
    static void pixel(TransState* state, BlendSpan* span, const Pixel& p, const uint16_t* b, const uint16_t* s,
                      uint16_t* r) {
        const int32_t C = span->componentCount;
        // A source without alpha leaves the backdrop words as they are, 0xffff included, and
        // returning here also avoids the division by p.a below. The move allows result and
        // backdrop to be the same buffer.
        if (p.a == 0) {
            std::memmove(r, b, size_t(C) * 2);
            return;
        }
        const int32_t* ln = state->softLightTable;
        // Both tables share one array. Each is read at indices 0 to 256, the last one without
        // interpolation, so the second starts at 257.
        const int32_t* ex = ln + 257;
        const I64 g = (p.ab * p.a) >> 15;
        for (int32_t k = 0; k < C; ++k) {
            const I64 w = backdropWord(b[k], p);
            const I64 cs = sourceWord(s[k], p);
            const I64 D = (0x8000 - p.ab) * cs;
            const I64 Cc = (0x8000 - p.a) * w;
            I64 T = 0;
            // A zero backdrop word blends to zero, and zero alpha would divide by zero.
            if (w != 0 && p.ab != 0) {
                // Indices are held inside the tables: E <= 0x10000 for words within their white value.
                const I64 E = std::min<I64>((w * 0x8000) / p.ab, 0x10000);
                const I64 e8 = E >> 8;
                I64 F = ln[e8];
                // The low eight bits interpolate between neighbours: E = 0x8040 lies a quarter of
                // the way from entry 128 to 129. At E = 0x10000 they are zero, so the entry after
                // the last is not read.
                if (E & 0xff) F += ((ln[e8 + 1] - ln[e8]) * (E & 0xff)) >> 8;
                // G falls as the source gets lighter. A black source gives 0x7fff and about
                // doubles F, middle grey gives 0x3fff and about keeps it, and white gives about 0
                // and halves it.
                const I64 G = (0xffff - (cs * 0x8000) / p.a) >> 1;
                I64 H = G < 0x4000 ? (F * (G + 0x4000)) >> 15 : (F * G) / 0x4000;
                if (H < 0) H = 0;
                I64 V = 0;
                // Larger values lie past the end of the second table and count as zero.
                if (H < 65537) {
                    const I64 h8 = H / 256;
                    V = ex[h8];
                    if (H & 0xff) V += ((ex[h8 + 1] - ex[h8]) * (H & 0xff)) >> 8;
                }
                T = V * g;
            }
            // Sum of the blended part where both sides overlap, the source where there is no
            // backdrop, and the backdrop the source lets through.
            I64 x = (T + D + Cc) >> 15;
            if (p.knockout) x = knockoutMix(x, r[k], p);
            r[k] = uint16_t(std::clamp<I64>(clampW(x), 0, 0xfffe));
        }
    }
};

// --- Non-separable modes --------------------------------------------------------------------------
enum NonSep { NS_LUM, NS_HUE, NS_SAT, NS_COLOR };

// Stretches three components so that the smallest becomes 0, the largest s, and the middle one
// keeps its relative place: {0x2000, 0x6000, 0x4000} with s = 0x8000 gives {0, 0x8000, 0x4000}.
// Equal components have no hue to stretch and all become 0.
void setSat(const int32_t* c, int32_t s, int32_t* out) {
    int mx = 0, mn = 0;
    for (int i = 1; i < 3; ++i) {
        if (c[i] > c[mx]) mx = i;
        if (c[i] < c[mn]) mn = i;
    }
    if (c[mx] > c[mn]) {
        // The three indices add up to 3, so the remaining one is the middle.
        const int md = 3 - mx - mn;
        out[md] = int32_t((I64(c[md] - c[mn]) * s) / (c[mx] - c[mn]));
        out[mx] = s;
        out[mn] = 0;
    } else {
        out[0] = out[1] = out[2] = 0;
    }
}
inline int32_t satOf(const int32_t* c) {
    return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]});
}

template <NonSep M>
struct NonSeparableOp : NoHeader {
    static void pixel(TransState*, BlendSpan* span, const Pixel& p, const uint16_t* b, const uint16_t* s, uint16_t* r) {
        const int32_t C = span->componentCount;
        const int32_t P = span->processCount;
        // Three process colours are blended directly, and of four or more the first four are. With
        // any other count nothing is blended and every word takes the Normal path.
        const int32_t nb = P == 3 ? 3 : (P >= 4 ? 4 : 0);
        const bool subtractive = P >= 4;
        // Words outside the blend composite as Normal without the unpainted rule.
        for (int32_t k = nb; k < C; ++k) {
            I64 x = clampW(normalWord(p, backdropWord(b[k], p), sourceWord(s[k], p)));
            if (p.knockout) x = clampW(knockoutMix(x, r[k], p));
            r[k] = uint16_t(std::clamp<I64>(x, 0, 0xfffe));
        }
        if (nb == 0 || C < nb) return;
        // The blend needs colours free of alpha: word 0x4000 at alpha 0x4000 becomes 0x8000, half
        // of white. Cb and Cs hold those, cbw and csw the premultiplied words for the knockout
        // sum. Zero alpha has no colour to recover and reads as white.
        int32_t Cb[4], Cs[4], cbw[4], csw[4];
        for (int32_t k = 0; k < nb; ++k) {
            cbw[k] = int32_t(backdropWord(b[k], p));
            csw[k] = int32_t(sourceWord(s[k], p));
            if (b[k] == 0xffff || p.ab == 0)
                Cb[k] = 0xfffe;
            else
                Cb[k] = int32_t(std::clamp<I64>((I64(b[k] > p.wb ? p.wb : b[k]) * 0x8000) / p.ab, 0, 0xfffe));
            if (p.a == 0) {
                Cs[k] = 0xfffe;
            } else {
                // Held to white in every mode: a luminosity above white would make the
                // clip of set-luminosity scale by a negative factor and invert the colour.
                const I64 v = (I64(csw[k]) * 0x8000) / p.a;
                Cs[k] = int32_t(std::clamp<I64>(v, 0, 0xfffe));
            }
        }
        int32_t B[4], t[3];
        switch (M) {
        // Luminosity keeps the backdrop's hue and saturation and takes the source's luminosity;
        // Color swaps the two sides. Hue and Saturation first build a colour with setSat, then
        // give it the backdrop's luminosity.
        case NS_LUM: transBlendSetLum(Cb, Cs, B); break;
        case NS_COLOR: transBlendSetLum(Cs, Cb, B); break;
        case NS_HUE:
            setSat(Cs, satOf(Cb), t);
            transBlendSetLum(t, Cb, B);
            break;
        case NS_SAT:
            setSat(Cb, satOf(Cs), t);
            transBlendSetLum(t, Cb, B);
            break;
        }
        // The blend works on three components, so the fourth is taken whole from the source for
        // Luminosity and from the backdrop otherwise. From here on B is complemented, and the sums
        // below must complement their other inputs to match.
        if (subtractive) {
            for (int i = 0; i < 3; ++i) B[i] = int32_t(std::clamp<I64>(0xfffe - I64(B[i]), 0, 0xfffe));
            const int32_t fourth = M == NS_LUM ? Cs[3] : Cb[3];
            B[3] = int32_t(std::clamp<I64>(0xfffe - I64(fourth), 0, 0xfffe));
        }
        const I64 g = (p.ab * p.a) >> 15;
        if (p.knockout) {
            for (int32_t k = 0; k < nb; ++k) {
                if (!subtractive) {
                    I64 x = ((I64(csw[k]) * (0x8000 - p.ab)) >> 15) + ((I64(cbw[k]) * (0x8000 - p.a)) >> 15) +
                            ((g * B[k]) >> 15);
                    x = clampW(knockoutMix(clampW(x), r[k], p));
                    r[k] = uint16_t(std::clamp<I64>(x, 0, 0xfffe));
                } else {
                    // Blend value, inputs and previous result all complemented, mixed, and complemented back.
                    const I64 cbC = 0xfffe - I64(cbw[k]), csC = 0xfffe - std::min<I64>(csw[k], 0xfffe);
                    I64 x = ((csC * (0x8000 - p.ab)) >> 15) + ((cbC * (0x8000 - p.a)) >> 15) + ((g * B[k]) >> 15);
                    x = std::clamp<I64>(x, 0, 0xfffe);
                    const I64 prevC = 0xfffe - std::min<I64>(r[k], 0xfffe);
                    const I64 m = prevC + (((x - prevC) * p.mix) >> 14);
                    r[k] = uint16_t(std::clamp<I64>(0xfffe - m, 0, 0xfffe));
                }
            }
            return;
        }
        // The result is first computed as a colour free of alpha, which needs a division by the
        // united alpha. Where both alphas are zero, 1 stands in for it.
        I64 U = transUnion(uint32_t(p.ab), uint32_t(p.as));
        if (U == 0) U = 1;
        for (int32_t k = 0; k < nb; ++k) {
            I64 cb = Cb[k], cs = Cs[k];
            if (subtractive) {
                cb = 0xfffe - cb;
                cs = 0xfffe - std::clamp<I64>(cs, 0, 0xfffe);
            }
            I64 cr = (((p.ab * (((0x8000 - p.a) * cb) >> 15)) >> 15) + ((p.a * (((0x8000 - p.ab) * cs) >> 15)) >> 15) +
                      ((B[k] * g) >> 15))
                     << 15;
            cr /= U;
            cr = std::clamp<I64>(cr, 0, 0xfffe);
            // The complement is taken before the alpha is multiplied back in, since white is
            // 0xfffe only for a colour free of alpha.
            if (subtractive) cr = 0xfffe - cr;
            r[k] = uint16_t((cr * U) >> 15);
        }
    }
};

// --- Internal modes -------------------------------------------------------------------------
struct SourceOverOp {
    static void header(const uint16_t* b, const uint16_t* s, uint16_t* h) {
        // The backdrop is reduced by the source's shape, not its alpha: shape 0x8000 leaves the
        // source header alone, and shape 0 adds it to the full backdrop. All four words follow
        // this rule, so runSpan must not form the union.
        const I64 k = 0x8000 - I64(clampAlpha(s[1]));
        for (int i = 0; i < 4; ++i) h[i] = uint16_t(std::min<I64>(((I64(b[i]) * k) >> 15) + s[i], 0xffff));
    }
    static void pixel(TransState*, BlendSpan* span, const Pixel& p, const uint16_t* b, const uint16_t* s, uint16_t* r) {
        const I64 k = 0x8000 - p.fs;
        for (int32_t i = 0; i < span->componentCount; ++i) {
            const I64 cb = backdropWord(b[i], p);
            // The source word is added without a white limit of its own; the clamp on the sum also
            // turns 0xffff into 0xfffe.
            r[i] = uint16_t(clampW(((cb * k) >> 15) + s[i]));
        }
    }
};

}  // namespace

// Mode 17 needs the group's header words per pixel; it has its own loop.
int transBlendRemoveBackdrop(VmContext*, TransState*, BlendSpan* span) {
    const int32_t C = span->componentCount;
    const int32_t n = span->pixelCount;
    if (C < 0 || C > kMaxColourWords || n <= 0) return 0;
    const bool perPixel = span->backdropAlphaStride != 0 || span->sourceAlphaStride != 0;
    const uint16_t* bh = span->backdropAlpha;
    const uint16_t* sh = span->sourceAlpha;
    const uint16_t* bc = span->backdropColour;
    const uint16_t* sc = span->sourceColour;
    uint16_t bcopy[kMaxColourWords], scopy[kMaxColourWords];
    int32_t bStride = span->backdropColourStride, sStride = span->sourceColourStride;
    if (span->backdropUniform && n > 1 && C < kMaxColourWords) {
        std::memcpy(bcopy, bc, size_t(C) * 2);
        bc = bcopy;
        bStride = 0;
    }
    if (span->sourceUniform && n > 1 && C < kMaxColourWords) {
        std::memcpy(scopy, sc, size_t(C) * 2);
        sc = scopy;
        sStride = 0;
    }
    const bool tracks = !perPixel;
    if (tracks) span->resultUniform = 1;
    uint16_t* out = span->resultPixels;
    const int32_t step = perPixel ? C + 4 : C;
    for (int32_t i = 0; i < n; ++i) {
        // Here the backdrop input is the accumulated group result, with g its whole alpha and h
        // the group's own. The source input is the initial backdrop to be taken out again.
        const I64 g = clampAlpha(bh[0]), h = clampAlpha(bh[2]);
        const I64 sAlpha = clampAlpha(sh[0]);
        I64 m = 0, l = 0;
        if (g != 0) {
            // With g and the source alpha 0x8000 and h 0x4000, m is 0x8000 and l 0x4000. An
            // accumulated word 0xc000 over an initial 0x8000 then gives 0xc000 - 0x4000 = 0x8000,
            // white at the group's alpha. Zero g leaves both factors zero and so all words zero.
            m = (sAlpha * (0x8000 - h) + h * 0x8000) / g;
            l = 0x8000 - h;
        }
        const I64 cap = g == 0x8000 ? 0xfffe : 2 * g;
        uint16_t* colour = perPixel ? out + 4 : out;
        // The group's alpha and shape become the pixel's own as well. They are read before any
        // colour is written, in case the result lies over the input.
        uint16_t header[4] = {bh[2], bh[3], bh[2], bh[3]};
        for (int32_t k = 0; k < C; ++k) {
            I64 v = bc[k];
            if (v == 0xffff) v = g == 0x8000 ? 0xffff : 2 * g;
            // Rounding or inconsistent inputs can make the difference negative, and it is held to
            // zero before the conversion to 16 bits.
            const I64 x = std::max<I64>(m * v - l * I64(sc[k]), 0) >> 15;
            colour[k] = uint16_t(std::min(x, cap));
        }
        if (perPixel) {
            std::memcpy(out, header, sizeof header);
            bh += span->backdropAlphaStride;
            sh += span->sourceAlphaStride;
        }
        if (tracks) {
            if (i == 0)
                std::memcpy(span->uniformColour, colour, size_t(C) * 2);
            else if (span->resultUniform && std::memcmp(span->uniformColour, colour, size_t(C) * 2) != 0)
                span->resultUniform = 0;
        }
        bc += bStride;
        sc += sStride;
        out += step;
    }
    return 0;
}

// The first flag turns on uniform tracking, as here and for Screen, Luminosity and Saturation. The
// other modes leave resultUniform and uniformColour untouched, so the caller cannot read a verdict
// from them.
int transBlendNormal(VmContext*, TransState* st, BlendSpan* sp) { return runSpan<NormalOp>(st, sp, true, false); }
int transBlendMultiply(VmContext*, TransState* st, BlendSpan* sp) {
    return runSpan<Separable<MultiplyF, false>>(st, sp, false, false);
}
int transBlendScreen(VmContext*, TransState* st, BlendSpan* sp) {
    return runSpan<Separable<ScreenF, true>>(st, sp, true, false);
}
int transBlendDifference(VmContext*, TransState* st, BlendSpan* sp) {
    return runSpan<Separable<DifferenceF, false>>(st, sp, false, false);
}
int transBlendDarken(VmContext*, TransState* st, BlendSpan* sp) {
    return runSpan<Separable<DarkenF, false>>(st, sp, false, false);
}
int transBlendLighten(VmContext*, TransState* st, BlendSpan* sp) {
    return runSpan<Separable<LightenF, false>>(st, sp, false, false);
}
int transBlendColorDodge(VmContext*, TransState* st, BlendSpan* sp) {
    return runSpan<Separable<ColorDodgeF, true>>(st, sp, false, false);
}
int transBlendColorBurn(VmContext*, TransState* st, BlendSpan* sp) {
    return runSpan<Separable<ColorBurnF, true, true>>(st, sp, false, false);
}
int transBlendExclusion(VmContext*, TransState* st, BlendSpan* sp) {
    return runSpan<MixedByCase<ExclusionF>>(st, sp, false, false);
}
int transBlendHardLight(VmContext*, TransState* st, BlendSpan* sp) {
    return runSpan<MixedByCase<HardLightF>>(st, sp, false, false);
}
int transBlendOverlay(VmContext*, TransState* st, BlendSpan* sp) {
    return runSpan<MixedByCase<OverlayF>>(st, sp, false, false);
}
int transBlendSoftLight(VmContext*, TransState* st, BlendSpan* sp) {
    // SoftLightOp reads the table without checking it, so a missing one is refused before any
    // pixel is written.
    if (!st || !st->softLightTable) return E_VMerror;
    return runSpan<SoftLightOp>(st, sp, false, false);
}
int transBlendLuminosity(VmContext*, TransState* st, BlendSpan* sp) {
    return runSpan<NonSeparableOp<NS_LUM>>(st, sp, true, false);
}
int transBlendHue(VmContext*, TransState* st, BlendSpan* sp) { return runSpan<NonSeparableOp<NS_HUE>>(st, sp, false, false); }
int transBlendSaturation(VmContext*, TransState* st, BlendSpan* sp) {
    return runSpan<NonSeparableOp<NS_SAT>>(st, sp, true, false);
}
int transBlendColor(VmContext*, TransState* st, BlendSpan* sp) {
    return runSpan<NonSeparableOp<NS_COLOR>>(st, sp, false, false);
}
int transBlendSourceOver(VmContext*, TransState* st, BlendSpan* sp) {
    const int r = runSpan<SourceOverOp>(st, sp, false, true);
    // runSpan stores headers only per pixel. When both are shared, the result header is computed
    // once, after the colours, so that resultAlpha may be one of the inputs.
    if (sp->backdropAlphaStride == 0 && sp->sourceAlphaStride == 0 && sp->resultAlpha)
        SourceOverOp::header(sp->backdropAlpha, sp->sourceAlpha, sp->resultAlpha);
    return r;
}

// The position is the mode number, so entries must not be reordered. The last slot, mode 18, runs
// the Normal function again.
const BlendFunction transBlendModeTable[BM_COUNT] = {
    transBlendNormal,     transBlendMultiply,  transBlendScreen,     transBlendDifference, transBlendDarken,
    transBlendLighten,    transBlendColorDodge, transBlendColorBurn, transBlendExclusion,  transBlendHardLight,
    transBlendOverlay,    transBlendSoftLight, transBlendLuminosity, transBlendHue,        transBlendSaturation,
    transBlendColor,      transBlendSourceOver, transBlendRemoveBackdrop, transBlendNormal,
};
