// Sample converters: runs of colour samples of a device family into CMYK,
// RGB or CMY pixels of a band layout, or into one named separation. Tables
// come from the graphics state's parameter block; an absent table is the
// identity. 16-bit samples go through the 8-bit rules byte by byte.
#include <algorithm>
#include <cstring>
#include <immintrin.h>

#include "blendpaint.h"
#include "colour.h"
#include "devices.h"
#include "rasterprivate.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

using Table = const uint8_t*;

// Kinds of sample data the converters tell apart. F_NONE covers a null record and component counts
// other than 1, 3 and 4, and the converters write no pixels for it.
enum Family { F_NONE, F_GRAY, F_RGB, F_CMYK, F_SEP, F_DEVN };

// The DeviceN and Separation flags are tested before the component count, so a flagged colour goes
// by its colourant names even when it has 1, 3 or 4 components.
Family familyOf(const ColourRecord* c) {
    if (!c) return F_NONE;
    if (c->family & FAM_DEVICEN) return F_DEVN;
    if (c->family & FAM_SEPARATION) return F_SEP;
    switch (c->family & FAM_COUNT) {
        case 1: return F_GRAY;
        case 3: return F_RGB;
        case 4: return F_CMYK;
        default: return F_NONE;
    }
}

// Entry i of the parameter block as a 256-byte table, or none.
Table tableAt(VmContext* ctx, int i) {
    // Without a graphics state or a parameter block the answer is no table, which the callers
    // treat as the identity.
    const GsState* gs = ctx->gstate ? gsCurrent(ctx) : nullptr;
    const ParamBlock* b = gs ? gs->params : nullptr;
    // The block has 23 fixed slots and then its extra ones; a negative extra count is taken as 0
    // so that it cannot cut off the fixed slots.
    if (!b || i < 0 || i >= 23 + std::max<int32_t>(b->extra, 0)) return nullptr;
    // An entry under 256 bytes counts as absent. A table that is returned can therefore be indexed
    // by any byte value without another check.
    const auto* e = reinterpret_cast<const ParamEntry*>(gsParamSlots(b)[i]);
    return e && e->size >= 256 ? e->data : nullptr;
}
// The transfer of the i-th extra colourant (identity beyond the block's extra entries).
Table extraTable(VmContext* ctx, int i) { return i >= 0 && i < 0x7fff ? tableAt(ctx, 23 + i) : nullptr; }

// A present table is indexed directly, so v must lie in 0 to 255: sums and differences go through
// clamp8 or max0 first. Without a table v comes back as it is, even out of range.
inline int T(Table t, int v) { return t ? t[v] : v; }
inline int clamp8(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
// Sets the lower bound only, for differences that start at 255 or less and so cannot exceed a
// byte.
inline int max0(int v) { return v < 0 ? 0 : v; }

// A context without a graphics state counts as not overprinting; that test comes first so that the
// flags are not read without one.
bool overprinting(VmContext* ctx) { return ctx->gstate && (rasterPaintFlags(ctx) & PF_OVERPRINT); }
bool combining(VmContext* ctx) { return ctx->gstate && rasterCombining(ctx); }

// Samples: pixel i, component k, as a whole value and as the byte of one pass
// (pass 0 the high byte, pass 1 the low byte; 8-bit samples have pass 0 only).
struct Samples {
    // The run is interleaved, n components a pixel, and 16-bit samples lie low byte first. Nothing
    // here checks i or k against the length of the run.
    const uint8_t* p;
    int n;
    bool deep;
    uint32_t whole(int64_t i, int k) const {
        const uint8_t* q = p + (i * n + k) * (deep ? 2 : 1);
        return deep ? uint32_t(q[0] | q[1] << 8) : q[0];
    }
    int byte(int64_t i, int k, int pass) const {
        const uint8_t* q = p + (i * n + k) * (deep ? 2 : 1);
        // The high byte is the second in memory, so pass 0 reads q[1] and pass 1 reads q[0].
        return deep ? (pass == 0 ? q[1] : q[0]) : q[0];
    }
};

// Pixels of four channels at the positions the channel order gives.
struct Pixels {
    // A pixel is four bytes, or eight for 16-bit channels, which are stored low byte first like
    // the samples. order[ch] is the position of channel ch within the pixel.
    uint8_t* d;
    bool deep;
    uint8_t order[4];
    void set(int64_t i, int ch, uint32_t v) const {
        if (deep) {
            uint8_t* q = d + i * 8 + 2 * order[ch];
            q[0] = uint8_t(v);
            q[1] = uint8_t(v >> 8);
        } else {
            d[i * 4 + order[ch]] = uint8_t(v);
        }
    }
};

// A null order means channels 0 to 3 in place. Entries are masked to two bits, so a write stays
// inside its pixel, but two channels may still name the same position; code that needs a
// permutation tests for one.
Pixels pixelsOf(void* dst, const int8_t* order, int bits) {
    Pixels px{static_cast<uint8_t*>(dst), bits == 16, {0, 1, 2, 3}};
    if (order)
        for (int k = 0; k < 4; ++k) px.order[k] = uint8_t(order[k] & 3);
    return px;
}

// Runs rule(pixel, pass, out[4]) over every pixel and pass; out holds the
// channel bytes of the pass, joined into 16-bit values for 16-bit samples.
template <typename Rule>
void perByte(const Pixels& px, int64_t count, int channels, Rule rule) {
    // For the identity and the complement, working byte by byte equals working on the whole value:
    // 0x80ff inverted gives 0x7f and 0x00, and 65535 - 0x80ff is 0x7f00. Sums, products and tables
    // do not split that way, so some callers have their own whole-value loops.
    for (int64_t i = 0; i < count; ++i) {
        // Both sets start at 0, so a channel the rule leaves alone comes out as 0. Results are cut
        // to their low byte below, so a rule must do its own clamping.
        int hi[4] = {0, 0, 0, 0}, lo[4] = {0, 0, 0, 0};
        rule(i, 0, hi);
        if (px.deep) rule(i, 1, lo);
        for (int ch = 0; ch < channels; ++ch)
            px.set(i, ch, px.deep ? uint32_t((hi[ch] & 0xff) << 8 | (lo[ch] & 0xff)) : uint32_t(hi[ch] & 0xff));
    }
}

// The component of the largest whole value among the first three.
int largestOf3(const Samples& s, int64_t i) {
    // The comparison is strict, so a tie keeps the lower component. Whole values are compared so
    // that both passes of a 16-bit pixel work from the same component; comparing byte by byte
    // could pick a different one for the low byte.
    int w = 0;
    for (int k = 1; k < 3; ++k)
        if (s.whole(i, k) > s.whole(i, w)) w = k;
    return w;
}

// Index map used throughout: 0 to 2 are the RGB channels, 3 gray, 4 to 7 the CMYK ones, and -2 a
// colourant that marks every channel. A null name gives -1, as for no process colourant.
int processIndex(VmContext* ctx, VmValue name) { return name ? devProcessColourantIndex(ctx, name) : -1; }

// An RGB or CMY converter's DeviceN step: reordered into an RGB run (1), left
// as it is (0), or VMerror.
int reorderForThree(VmContext* ctx, const uint8_t** samples, const ColourRecord* colour, int32_t count, int bits) {
    // Three colourants stay in their own order and are handled by name in the caller's rule.
    if (colour->colorantCount == 3) return 0;
    void* p = const_cast<uint8_t*>(*samples);
    // On 1 the run is a new buffer which the caller must free with memFree; on 0 the caller's own
    // pointer is unchanged. A pointer that comes back null is how the callee reports a failed
    // allocation.
    const int r = renderReorderDeviceNSamples(ctx, &p, colour, count, bits, 3);
    if (!p) return E_VMerror;
    *samples = static_cast<const uint8_t*>(p);
    return r;
}

}  // namespace

// Widens a DeviceN run of fewer than `components` colourants into a run with one slot for each
// process component. Answers 1 with *samples replaced by a buffer the caller owns, or 0 with the
// run as it was; 0 with *samples null means the allocation failed, so callers must look at the
// pointer too.
int renderReorderDeviceNSamples(VmContext* ctx, void** samples, const ColourRecord* colour, int32_t count, int bits,
                                int components) {
    const int n = colour ? colour->colorantCount : 0;
    const int m = components;
    if (!samples || !*samples || n >= m || count < 1 || !colour->names || (m != 1 && m != 3 && m != 4)) return 0;
    const size_t bytes = size_t(bits / 8);
    const size_t size = size_t(count) * bytes * size_t(m);
    auto* out = static_cast<uint8_t*>(rasterAlloc(ctx, size, false));
    if (!out) {
        *samples = nullptr;
        return 0;
    }
    // Components that no colourant names keep this fill: the top value under overprint, otherwise
    // 0.
    std::memset(out, overprinting(ctx) ? 0xff : 0, size);
    const auto* in = static_cast<const uint8_t*>(*samples);
    for (int i = 0; i < n; ++i) {
        // Each colourant must be a process colourant of the target model; its index gives the
        // slot. Two that share a slot are copied in turn, so the later one stays.
        const int p = processIndex(ctx, colour->names[i]);
        int at = -1;
        if (m == 1 && p == 3) at = 0;
        if (m == 3 && p >= 0 && p <= 2) at = p;
        if (m == 4 && p >= 4 && p <= 7) at = p - 4;
        // A single colourant without a slot gives up the whole reordering. *samples has not been
        // touched yet, so the caller goes on with the original run.
        if (at < 0) {
            memFree(ctx, out);
            return 0;
        }
        // Whole samples are copied, so the depth does not matter. With two colourants of indices 2
        // and 0 and three components, the pixel (10, 20) becomes (20, fill, 10).
        for (int64_t k = 0; k < count; ++k)
            std::memcpy(out + (size_t(k) * m + at) * bytes, in + (size_t(k) * n + i) * bytes, bytes);
    }
    *samples = out;
    return 1;
}

// Channels come out inverted, 255 being no ink. paintMask gets the bytes of a 4-byte pixel that
// are to be painted, repeated in both halves of the word; it is left unset when the arguments are
// refused.
int renderSamplesToCMYK(VmContext* ctx, const uint8_t* samples, const ColourRecord* colour, int32_t count, void* dst,
                        const int8_t* order, uint64_t* paintMask, int bits) {
    if (!samples || !dst || count < 1 || (bits != 8 && bits != 16)) return 0;
    const Pixels px = pixelsOf(dst, order, bits);
    const bool deep = bits == 16, op = overprinting(ctx), combine = combining(ctx);
    // Slots 16 to 19 are the transfers of the four inks, 20 black generation and 21 undercolour
    // removal.
    const Table t[4] = {tableAt(ctx, 16), tableAt(ctx, 17), tableAt(ctx, 18), tableAt(ctx, 19)};
    const Table bg = tableAt(ctx, 20), ucr = tableAt(ctx, 21);
    uint32_t mask = ~0u;
    auto paper = [&](int64_t i) {
        // The factor 257 repeats a byte in both halves of a 16-bit value: 255 x 257 = 65535.
        for (int ch = 0; ch < 4; ++ch) px.set(i, ch, uint32_t(T(t[ch], 255)) * (deep ? 257 : 1));
    };
    // The mask follows the channel order: a channel at position 2 gives 0x00ff0000.
    auto byteOf = [&](int ch) { return uint32_t(0xff) << (8 * px.order[ch]); };
    switch (familyOf(colour)) {
        case F_DEVN: {
            const int n = colour->colorantCount;
            // Under overprint without combining the mask starts empty and gains a byte for each
            // process colourant named; otherwise it is full already and the additions below change
            // nothing.
            if (op && !combine) mask = 0;
            // Paper goes in first, so that the channels no colourant names hold no ink; the loop
            // below then overwrites whole channels, one colourant at a time.
            for (int64_t i = 0; i < count; ++i) paper(i);
            const Samples s{samples, n, deep};
            for (int k = 0; k < n && colour->names; ++k) {
                const int p = processIndex(ctx, colour->names[k]);
                if (p < 4 || p > 7) continue;
                const int X = p - 4;
                mask |= byteOf(X);
                // The transfer goes by the colourant's place in the DeviceN list, not by its
                // process index.
                const Table e = extraTable(ctx, k);
                for (int64_t i = 0; i < count; ++i) {
                    const int h = T(e, 255 - s.byte(i, k, 0));
                    px.set(i, X, deep ? uint32_t(h << 8 | T(e, 255 - s.byte(i, k, 1))) : uint32_t(h));
                }
            }
            break;
        }
        case F_SEP: {
            const Samples s{samples, 1, deep};
            int p = processIndex(ctx, colour->colorantName);
            // Gray as a colourant is painted as black.
            if (p == 3) p = 7;
            // An unknown colourant yields paper in every channel and an empty mask; without
            // overprint the mask is made full again at the end of this case, so the paper is
            // painted.
            if (p == -1) mask = 0;
            if (p >= 4 && p <= 7) mask = byteOf(p - 4);
            // A tint of an RGB colourant is made of the other two channels' inks: index 0 marks
            // channels 1 and 2, index 1 marks 0 and 2, index 2 marks 0 and 1.
            if (!deep && p >= 0 && p <= 2) mask = byteOf(p == 0 ? 1 : 0) | byteOf(p == 2 ? 1 : 2);
            const Table own = p >= 4 ? tableAt(ctx, 12 + p) : nullptr;
            // Without tables a sample of 200 gives 55 in all four channels for index -2, (255, 55,
            // 55, 255) for index 0, and (55, 255, 255, 255) for index 4.
            perByte(px, count, 4, [&](int64_t i, int pass, int* o) {
                const int v = s.byte(i, 0, pass);
                for (int ch = 0; ch < 4; ++ch) o[ch] = T(t[ch], 255);
                if (p == -2) {
                    for (int ch = 0; ch < 4; ++ch) o[ch] = T(t[ch], 255 - v);
                } else if (p >= 0 && p <= 2) {
                    // The colour's own channel and black take no colourant.
                    for (int ch = 0; ch < 4; ++ch) o[ch] = 255 - T(t[ch], ch == p || ch == 3 ? 0 : v);
                } else if (p >= 4) {
                    o[p - 4] = T(own, 255 - v);
                }
            });
            // The partial mask counts only under overprint, and for 16-bit samples only when not
            // combining as well; otherwise every channel is painted, including those holding
            // paper.
            if (deep ? (!op || combine) : !op) mask = ~0u;
            break;
        }
        case F_GRAY: {
            const Samples s{samples, 1, deep};
            perByte(px, count, 4, [&](int64_t i, int pass, int* o) {
                // Gray prints with black alone, and needs no inversion: sample 255 is white and
                // 255 in the channel is no ink.
                o[0] = o[1] = o[2] = 255;
                o[3] = T(t[3], s.byte(i, 0, pass));
            });
            break;
        }
        case F_RGB: {
            const Samples s{samples, 3, deep};
            perByte(px, count, 4, [&](int64_t i, int pass, int* o) {
                // The largest component is the least ink, so 255 minus it is the gray part the
                // three inks share. Without tables (200, 100, 50) has k = 55 and gives 255, 155,
                // 105 and black 200: the inks 55, 155, 205 less 55 each, with 55 of black.
                const int w = largestOf3(s, i);
                const int k = 255 - s.byte(i, w, pass);
                // A removal table byte t stands for 2t - 256, so 128 removes nothing and smaller
                // bytes add ink. The sum with the sample can leave 0 to 255 either way, hence the
                // clamp before the transfer is looked up.
                const int u = ucr ? 2 * ucr[k] - 256 : k;
                for (int ch = 0; ch < 3; ++ch) o[ch] = T(t[ch], clamp8(s.byte(i, ch, pass) + u));
                o[3] = T(t[3], 255 - T(bg, k));
            });
            break;
        }
        case F_CMYK: {
            const Samples s{samples, 4, deep};
            perByte(px, count, 4, [&](int64_t i, int pass, int* o) {
                for (int ch = 0; ch < 4; ++ch) o[ch] = T(t[ch], 255 - s.byte(i, ch, pass));
            });
            break;
        }
        case F_NONE: break;
    }
    // A 64-bit word holds two 4-byte pixels, so the 32-bit mask is repeated in the upper half.
    if (paintMask) *paintMask = uint64_t(mask) * 0x100000001ull;
    return 0;
}

namespace {

// RGB bytes without tables into 4-byte cells (byte order[c] of a cell takes
// component c, order[3] the opaque alpha), four pixels a step; answers the
// pixels done. Sixteen bytes are read for twelve: the last pixels are left.
__attribute__((target("ssse3"))) int64_t rgbCellsSsse3(const uint8_t* in, uint8_t* out, int64_t count,
                                                      const uint8_t* order) {
    // pick is filled completely only when order is a permutation of 0 to 3; the caller must have
    // checked that.
    alignas(16) int8_t pick[16];
    alignas(16) uint8_t alpha[16] = {};
    for (int p = 0; p < 4; ++p) {
        for (int c = 0; c < 3; ++c) pick[4 * p + order[c]] = int8_t(3 * p + c);
        // A shuffle index with its top bit set yields 0, so the alpha byte is cleared here and
        // then set to 255 by the OR. For the order 0, 1, 2, 3 the first cell picks 0, 1, 2,
        // cleared.
        pick[4 * p + order[3]] = int8_t(0x80);
        alpha[4 * p + order[3]] = 255;
    }
    const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(pick));
    const __m128i opaque = _mm_load_si128(reinterpret_cast<const __m128i*>(alpha));
    int64_t i = 0;
    // At least six pixels must be left: 18 bytes cover the 16-byte load, while five would give
    // only 15. For a count of 10 the steps start at 0 and 4, and the answer is 8.
    for (; i + 6 <= count; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_or_si128(_mm_shuffle_epi8(v, shuffle), opaque));
    }
    return i;
}

}  // namespace

// True when 8-bit RGB samples reach the pixels with their values unchanged, only rearranged and
// given an alpha: plain RGB, a true permutation for the order, and no transfer in slots 12 to 14.
bool renderRgbCellsArePlain(VmContext* ctx, const ColourRecord* colour, const int8_t* order) {
    if (familyOf(colour) != F_RGB) return false;
    const Pixels px = pixelsOf(nullptr, order, 8);
    // Four different positions set all four bits; a repeated one leaves a gap, as 0, 1, 1, 3 gives
    // 0xb.
    const bool permutation =
        ((1u << px.order[0]) | (1u << px.order[1]) | (1u << px.order[2]) | (1u << px.order[3])) == 0xfu;
    return permutation && !tableAt(ctx, 12) && !tableAt(ctx, 13) && !tableAt(ctx, 14);
}

// Writes R, G, B and an opaque fourth channel, 255 being full light. 8-bit gray and RGB take a
// direct loop, 16-bit CMYK without tables a whole-value loop, and the rest the general rule.
int renderSamplesToRGB(VmContext* ctx, const uint8_t* samples, const ColourRecord* colour, int32_t count, void* dst,
                       const int8_t* order, uint64_t* paintMask, int bits) {
    // Set before the arguments are checked, so the caller has a mask even when nothing is
    // converted. All four channels are painted for every family.
    if (paintMask) *paintMask = 0xffffffffull;
    if (!samples || !dst || count < 1 || (bits != 8 && bits != 16)) return 0;
    const Pixels px = pixelsOf(dst, order, bits);
    const bool deep = bits == 16;
    const Table t[3] = {tableAt(ctx, 12), tableAt(ctx, 13), tableAt(ctx, 14)};
    Family family = familyOf(colour);
    const uint8_t* reordered = nullptr;
    if (family == F_DEVN) {
        const uint8_t* p = samples;
        const int r = reorderForThree(ctx, &p, colour, count, bits);
        if (r < 0 || r > 1) return r;
        // From here the reordered run is plain RGB. The pointer is kept apart from samples because
        // both exits below must free it; when nothing was reordered it stays null.
        if (r == 1) reordered = samples = p, family = F_RGB;
    }
    auto rule = [&](int64_t i, int pass, int* o) -> void {
        // White is the start value, so channels that a colourant does not touch, or all of them
        // for an unknown Separation, stay paper.
        for (int ch = 0; ch < 3; ++ch) o[ch] = T(t[ch], 255);
        o[3] = 255;
        switch (family) {
            case F_DEVN: {
                const Samples s{samples, colour->colorantCount, deep};
                for (int k = 0; k < colour->colorantCount && colour->names; ++k) {
                    const int p = processIndex(ctx, colour->names[k]);
                    if (p >= 0 && p <= 2) o[p] = T(extraTable(ctx, k), s.byte(i, k, pass));
                }
                break;
            }
            case F_SEP: {
                const int v = Samples{samples, 1, deep}.byte(i, 0, pass);
                const int p = processIndex(ctx, colour->colorantName);
                // These mark all three channels alike: index -2, gray and black.
                if (p == -2 || p == 3 || p == 7) {
                    for (int ch = 0; ch < 3; ++ch) o[ch] = T(t[ch], 255 - v);
                } else if (p >= 0 && p <= 2) {
                    // A tint of an RGB colourant darkens the other two channels: 200 of index 0
                    // gives (255, 55, 55) without tables.
                    for (int ch = 0; ch < 3; ++ch) o[ch] = T(t[ch], ch == p ? 255 : 255 - v);
                } else if (p >= 4 && p <= 6) {
                    // A cyan, magenta or yellow tint darkens just the channel it absorbs, through
                    // that channel's RGB transfer.
                    o[p - 4] = T(tableAt(ctx, 12 + p - 4), 255 - v);
                }
                break;
            }
            case F_GRAY: {
                const int v = Samples{samples, 1, deep}.byte(i, 0, pass);
                for (int ch = 0; ch < 3; ++ch) o[ch] = T(t[ch], v);
                break;
            }
            case F_RGB: {
                const Samples s{samples, 3, deep};
                for (int ch = 0; ch < 3; ++ch) o[ch] = T(t[ch], s.byte(i, ch, pass));
                break;
            }
            case F_CMYK: {
                const Samples s{samples, 4, deep};
                const int k = s.byte(i, 3, pass);
                // Ink and black are subtracted together: C = 100 with K = 50 gives 105, with K =
                // 200 the difference is negative and becomes 0, which also keeps the table index
                // valid.
                for (int ch = 0; ch < 3; ++ch) o[ch] = T(t[ch], max0(255 - s.byte(i, ch, pass) - k));
                break;
            }
            case F_NONE: break;
        }
    };
    // Leaves before any pixel is written. No buffer is lost, since a reordered run has the family
    // F_RGB.
    if (family == F_NONE) return 0;
    const bool permutation =
        ((1u << px.order[0]) | (1u << px.order[1]) | (1u << px.order[2]) | (1u << px.order[3])) == 0xfu;
    // The loop below ORs four shifted bytes into one word, so it needs a true permutation: two
    // channels at one position would mix their bits, where the general rule lets the later write
    // win.
    if (!deep && permutation && (family == F_RGB || family == F_GRAY)) {
        // Bytes of gray or RGB, the common case, as the rule gives them, a
        // pixel a step: the tables (the identity where absent) and opaque alpha.
        uint8_t identity[256];
        for (int v = 0; v < 256; ++v) identity[v] = uint8_t(v);
        const uint8_t* u[3] = {t[0] ? t[0] : identity, t[1] ? t[1] : identity, t[2] ? t[2] : identity};
        // Gray has step 0, so its single byte is read for all three channels by the same
        // expression as RGB.
        const int n = family == F_RGB ? 3 : 1, step = n == 3 ? 1 : 0;
        uint32_t shifts[4];
        for (int ch = 0; ch < 4; ++ch) shifts[ch] = 8u * px.order[ch];
        const uint32_t alpha = 255u << shifts[3];
        int64_t i = 0;
        // The processor is asked once and the answer kept for later calls.
        static const bool shuffles = __builtin_cpu_supports("ssse3");
        if (n == 3 && !t[0] && !t[1] && !t[2] && shuffles && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
            i = rgbCellsSsse3(samples, px.d, count, px.order);
        // Starts where the vector loop stopped, which leaves it two to five pixels, or at 0 when
        // that loop did not run.
        for (; i < count; ++i) {
            const uint8_t* in = samples + i * n;
            // With the order 2, 1, 0, 3 the sample (10, 20, 30) becomes 0xff0a141e, in memory the
            // bytes 30, 20, 10, 255.
            const uint32_t v = uint32_t(u[0][in[0]]) << shifts[0] | uint32_t(u[1][in[step]]) << shifts[1] |
                               uint32_t(u[2][in[2 * step]]) << shifts[2] | alpha;
            if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
                std::memcpy(px.d + i * 4, &v, 4);
            } else {
                // Lowest byte first by hand, so the memory layout is the same on a big-endian
                // machine.
                for (int b = 0; b < 4; ++b) px.d[i * 4 + b] = uint8_t(v >> (8 * b));
            }
        }
        if (reordered) memFree(ctx, const_cast<uint8_t*>(reordered));
        return 0;
    }
    // The byte passes cannot borrow from each other: C = 0x0180 and K = 0x0080 give 0xfdff on
    // whole values, but 0xfe00 byte by byte. Tables have byte entries, so with them the general
    // rule is used.
    if (family == F_CMYK && deep && !t[0] && !t[1] && !t[2]) {
        // Without tables the differences are taken on whole values.
        const Samples s{samples, 4, true};
        for (int64_t i = 0; i < count; ++i) {
            // Signed 64-bit on purpose: the subtraction below can go negative, and in unsigned
            // arithmetic it would wrap instead of being raised to 0.
            const int64_t k = s.whole(i, 3);
            for (int ch = 0; ch < 3; ++ch) px.set(i, ch, uint32_t(std::max<int64_t>(0, 65535 - s.whole(i, ch) - k)));
            px.set(i, 3, 0xffff);
        }
    } else {
        perByte(px, count, 4, rule);
    }
    if (reordered) memFree(ctx, const_cast<uint8_t*>(reordered));
    return 0;
}

// Writes inverted C, M, Y (255 no ink) and a fourth channel at the top value. The target has no
// black ink, so black is worked into the other three, by a sum for Separations and by a product
// for CMYK.
int renderSamplesToCMY(VmContext* ctx, const uint8_t* samples, const ColourRecord* colour, int32_t count, void* dst,
                       const int8_t* order, uint64_t* paintMask, int bits) {
    if (paintMask) *paintMask = 0xffffffffull;
    if (!samples || !dst || count < 1 || (bits != 8 && bits != 16)) return 0;
    const Pixels px = pixelsOf(dst, order, bits);
    const bool deep = bits == 16;
    const Table t[4] = {tableAt(ctx, 16), tableAt(ctx, 17), tableAt(ctx, 18), tableAt(ctx, 19)};
    const Table bg = tableAt(ctx, 20), ucr = tableAt(ctx, 21);
    Family family = familyOf(colour);
    const uint8_t* reordered = nullptr;
    if (family == F_DEVN) {
        const uint8_t* p = samples;
        const int r = reorderForThree(ctx, &p, colour, count, bits);
        if (r < 0 || r > 1) return r;
        if (r == 1) reordered = samples = p, family = F_RGB;
    }
    if (family == F_NONE) return 0;
    // Looked up once for the run, since the name is the same for each pixel.
    const int sepIndex = family == F_SEP ? processIndex(ctx, colour->colorantName) : -1;
    if (family == F_SEP && deep && (sepIndex == 3 || sepIndex == 7)) {
        // Black folded in on whole 16-bit values.
        const Samples s{samples, 1, true};
        for (int64_t i = 0; i < count; ++i) {
            const int g = T(t[3], 255 - s.byte(i, 0, 0)) << 8 | T(t[3], 255 - s.byte(i, 0, 1));
            // Without tables this is g itself in each channel. With them, what the channel's
            // transfer takes off paper is subtracted as well, and a negative sum becomes 0.
            for (int ch = 0; ch < 3; ++ch) px.set(i, ch, uint32_t(max0(T(t[ch], 255) * 257 - 65535 + g)));
            px.set(i, 3, 0xffff);
        }
    } else if (family == F_SEP && deep && sepIndex >= 4 && sepIndex <= 6) {
        const Samples s{samples, 1, true};
        // kk is what black's transfer makes of no black. Its distance from 255 darkens all three
        // channels; without a table it is 0, so the named ink gets the inverted sample and the
        // others 65535.
        const int kk = T(t[3], 255), q = sepIndex - 4;
        const Table own = tableAt(ctx, 12 + sepIndex);
        for (int64_t i = 0; i < count; ++i) {
            // A negative low part makes the whole value negative, so 0.
            const int v = (kk - 255 + T(own, 255 - s.byte(i, 0, 0))) * 256 | (kk - 255 + T(own, 255 - s.byte(i, 0, 1)));
            for (int ch = 0; ch < 3; ++ch)
                px.set(i, ch, ch == q ? uint32_t(max0(v)) : uint32_t(max0(T(t[ch], 255) - 255 + kk)) * 257);
            px.set(i, 3, 0xffff);
        }
    } else if (family == F_CMYK && deep) {
        const Samples s{samples, 4, true};
        perByte(px, count, 4, [&](int64_t i, int pass, int* o) {
            const int k = T(t[3], 255 - s.byte(i, 3, pass));
            for (int ch = 0; ch < 3; ++ch) o[ch] = (T(t[ch], 255 - s.byte(i, ch, pass)) * k + 128) >> 8;
            o[3] = 255;
        });
    } else {
        perByte(px, count, 4, [&](int64_t i, int pass, int* o) {
            for (int ch = 0; ch < 3; ++ch) o[ch] = T(t[ch], 255);
            o[3] = 255;
            switch (family) {
                case F_DEVN: {
                    const Samples s{samples, colour->colorantCount, deep};
                    for (int k = 0; k < colour->colorantCount && colour->names; ++k) {
                        const int p = processIndex(ctx, colour->names[k]);
                        if (p >= 0 && p <= 2) o[p] = 255 - s.byte(i, k, pass);
                    }
                    break;
                }
                case F_SEP: {
                    const int v = Samples{samples, 1, deep}.byte(i, 0, pass), p = sepIndex;
                    if (p == -2) {
                        for (int ch = 0; ch < 3; ++ch) o[ch] = T(t[ch], 255 - v);
                    } else if (p >= 0 && p <= 2) {
                        // A pure tint of an RGB colourant has its largest component at 255, so its
                        // shared gray part is 0 and the tables are read at entry 0.
                        const int kk = T(t[3], 255 - T(bg, 0));
                        // This is 255 plus the removal amount 2 x ucr[0] - 256. Without tables
                        // index 0 with a sample of 200 gives (255, 55, 55).
                        const int u = ucr ? 2 * ucr[0] - 1 : 255;
                        for (int ch = 0; ch < 3; ++ch)
                            o[ch] = max0(kk - 255 + T(t[ch], clamp8(ch == p ? u : u - v)));
                    } else if (p == 3 || p == 7) {
                        // Black is applied to each channel as a subtraction from the channel's own
                        // paper value.
                        const int g = T(t[3], 255 - v);
                        for (int ch = 0; ch < 3; ++ch) o[ch] = max0(T(t[ch], 255) - 255 + g);
                    } else if (p >= 4 && p <= 6) {
                        const int kk = T(t[3], 255);
                        for (int ch = 0; ch < 3; ++ch) o[ch] = max0(T(t[ch], 255) - 255 + kk);
                        o[p - 4] = max0(kk - 255 + T(tableAt(ctx, 12 + p), 255 - v));
                    }
                    break;
                }
                case F_GRAY: {
                    // Gray is taken as black, through black's transfer, and the result goes
                    // equally into all three inks.
                    const int v = T(t[3], Samples{samples, 1, deep}.byte(i, 0, pass));
                    o[0] = o[1] = o[2] = v;
                    break;
                }
                case F_RGB: {
                    const Samples s{samples, 3, deep};
                    for (int ch = 0; ch < 3; ++ch) o[ch] = s.byte(i, ch, pass);
                    break;
                }
                case F_CMYK: {
                    const Samples s{samples, 4, deep};
                    // Reached for 8-bit samples only, 16-bit CMYK having its own branch above. The
                    // added 1 makes the factor 256 when there is no black, so the ink value passes
                    // unchanged; a black value of 127 gives 128 and halves it, 200 to 100.
                    const int k1 = T(t[3], 255 - s.byte(i, 3, pass)) + 1;
                    for (int ch = 0; ch < 3; ++ch) o[ch] = (T(t[ch], 255 - s.byte(i, ch, pass)) * k1 + 128) >> 8;
                    break;
                }
                case F_NONE: break;
            }
        });
    }
    if (reordered) memFree(ctx, const_cast<uint8_t*>(reordered));
    return 0;
}

// Produces the one channel `wanted`, 255 being no ink. *status tells what became of dst: 0 for the
// normal case, 1 when the samples already are the wanted values, -1 when the separation is not to
// be painted. With 1 or -1 dst is not written, so the caller must test the status before using it.
int renderSamplesToSeparation(VmContext* ctx, int32_t* status, const uint8_t* samples, const ColourRecord* colour,
                              int32_t count, void* dst, VmValue wanted, int model, int bits) {
    int32_t ignored;
    // Callers that pass no status still share the code below, which stores through the pointer
    // freely.
    if (!status) status = &ignored;
    *status = 0;
    if (!samples || !dst || count < 1 || (bits != 8 && bits != 16)) return 0;
    const bool deep = bits == 16, op = overprinting(ctx);
    auto* out = static_cast<uint8_t*>(dst);
    const int64_t bytes = int64_t(count) * (deep ? 2 : 1);
    auto put = [&](int64_t i, uint32_t v) {
        if (deep) {
            out[2 * i] = uint8_t(v);
            out[2 * i + 1] = uint8_t(v >> 8);
        } else {
            out[i] = uint8_t(v);
        }
    };
    // Every byte v, or unpainted under overprint when v is paper.
    auto fill = [&](int v) {
        // Paper under overprint must leave what is already on the separation, so it is reported
        // and not written.
        if (v == 255 && op) {
            *status = -1;
            return;
        }
        std::memset(out, v, size_t(bytes));
    };
    // Every byte of a one-component run through rule(byte).
    auto eachByte = [&](auto rule) {
        // Runs over bytes, not pixels: a 16-bit sample has its two bytes mapped in place and keeps
        // its byte order. This holds only for one component a pixel.
        for (int64_t i = 0; i < bytes; ++i) out[i] = uint8_t(rule(samples[i]));
    };
    int P = processIndex(ctx, wanted);
    // Slots 12 to 19 line up with the process indices 0 to 7.
    Table tw = P >= 0 ? tableAt(ctx, 12 + P) : nullptr;
    const Table kt = tableAt(ctx, 19), bg = tableAt(ctx, 20), ucr = tableAt(ctx, 21);
    auto blank = [&]() { fill(T(tw, 255)); };
    const Family family = familyOf(colour);
    if (family == F_NONE) return 0;
    const uint32_t fam = colour->family;
    const bool isProcess = wanted && colourIsProcessColorant(ctx, wanted, fam);
    if (family == F_DEVN) {
        const int n = colour->colorantCount;
        for (int i = 0; i < n && colour->names; ++i) {
            // The first colourant with the wanted name decides, and the loop returns from there.
            if (colour->names[i] != wanted) continue;
            // A process colourant uses its process transfer, a spot colourant the extra table at
            // its place in the list.
            const Table e = isProcess ? (P >= 0 ? tableAt(ctx, 12 + P) : nullptr) : extraTable(ctx, i);
            const Samples s{samples, n, deep};
            for (int64_t k = 0; k < count; ++k) {
                const int h = T(e, 255 - s.byte(k, i, 0));
                put(k, deep ? uint32_t(h << 8 | T(e, 255 - s.byte(k, i, 1))) : uint32_t(h));
            }
            return 0;
        }
        // The colour does not name this separation, so it gets paper, or is left unpainted under
        // overprint.
        fill(255);
        return 0;
    }
    // RGB and CMYK colours take the process route whatever is wanted; gray and Separation leave it
    // only for a named colourant that is not a process one.
    const bool processRoute = !(family == F_GRAY || family == F_SEP) || !wanted || isProcess;
    if (!processRoute) {
        // A wanted spot colourant from a gray or Separation colour.
        const Table t22 = tableAt(ctx, 22);
        // The sample marks a spot separation only when it is a tint of that same colourant or of
        // All; otherwise the separation gets paper through table 22.
        const bool own = family == F_SEP && (colour->colorantName == wanted ||
                                             colour->colorantName == nameSystem(ctx, SN_All));
        if (own)
            eachByte([&](int s) { return T(t22, 255 - s); });
        else
            fill(T(t22, 255));
        return 0;
    }
    switch (family) {
        case F_SEP: {
            // A separation without a process index: a colour named Gray is passed on as it is,
            // others are worked out as for index 0 without a transfer.
            if (P < 0) {
                if (colour->colorantName == nameSystem(ctx, SN_Gray)) {
                    *status = 1;
                    return 0;
                }
                P = 0;
                tw = nullptr;
            }
            int e = processIndex(ctx, colour->colorantName);
            // Row 8 of the rules serves index -2, which puts its tint on every separation.
            if (e == -2) e = 8;
            if (e < 0) {
                blank();
                return 0;
            }
            // B leaves paper, TI inverts the sample as a tint, G weights it into gray, U applies
            // undercolour removal, K gives generated black and O uses the sample uninverted.
            enum { B, TI, G, U, K, O };
            // The row is the colour's own colourant and the column the wanted one. Row 0, column 1
            // is TI: a tint of index 0 darkens channel 1; row 0, column 0 is B, as it leaves its
            // own channel at full light.
            static const uint8_t rules[9][8] = {
                {B, TI, TI, G, B, U, U, K},   {TI, B, TI, G, U, B, U, K},    {TI, TI, B, G, U, U, B, K},
                {B, B, B, O, B, B, B, K},     {TI, B, B, G, TI, B, B, B},    {B, TI, B, G, B, TI, B, B},
                {B, B, TI, G, B, B, TI, B},   {TI, TI, TI, TI, B, B, B, TI}, {TI, TI, TI, TI, TI, TI, TI, TI},
            };
            // The share of gray each colourant takes away: for an RGB one, 1 minus its own weight
            // (1 - 0.299 = 0.701), for a CMY one the weight of the channel it absorbs. Rows 3, 7
            // and 8 have no G, so their factor is not used and row 8 needs no entry.
            static const float factors[8] = {0.701f, 0.413f, 0.886f, 0, 0.299f, 0.587f, 0.114f, 0};
            switch (rules[e][P & 7]) {
                case TI: eachByte([&](int s) { return T(tw, 255 - s); }); break;
                case G:
                    eachByte([&](int s) {
                        // For index 0 a sample of 200 gives 140.2, rounded to 140, and so 115
                        // before the transfer.
                        const int g = int(mathRoundToInt64(float(s) * factors[e]));
                        return T(tw, 255 - clamp8(g));
                    });
                    break;
                case U: {
                    // Entry 0 again, a pure tint having no shared gray part; without a table
                    // nothing is removed.
                    const int u = ucr ? 2 * ucr[0] - 256 : 0;
                    eachByte([&](int s) { return T(tw, clamp8(255 + u - s)); });
                    break;
                }
                // Only what black generation yields for a gray part of 0 goes onto the black
                // separation.
                case K: fill(bg ? 255 - bg[0] : 255); break;
                case O:
                    if (!tw)
                        *status = 1;
                    else
                        eachByte([&](int s) { return tw[s]; });
                    break;
                default: blank(); break;
            }
            return 0;
        }
        case F_GRAY:
            // Gray is carried by the gray, black or RGB channel, so the three coloured inks get
            // paper.
            if (P >= 4 && P <= 6)
                std::memset(out, tw && model != 4 ? tw[255] : 255, size_t(bytes));
            else if (!tw)
                *status = 1;
            else
                eachByte([&](int s) { return tw[s]; });
            return 0;
        case F_RGB:
        case F_CMYK: {
            if (P == -2) {
                *status = -1;
                return 0;
            }
            const bool rgb = family == F_RGB;
            const Samples s{samples, rgb ? 3 : 4, deep};
            // The 8-bit product further down would lose the low byte here, so both factors are
            // first joined to 16 bits.
            if (rgb && P >= 0 && P <= 2 && model == 8 && deep) {
                for (int64_t i = 0; i < count; ++i) {
                    const int w = largestOf3(s, i);
                    int c[2], k[2];
                    for (int pass = 0; pass < 2; ++pass) {
                        const int m = s.byte(i, w, pass);
                        const int u = ucr ? 2 * ucr[255 - m] - 256 : 255 - m;
                        c[pass] = T(tw, clamp8(s.byte(i, P, pass) + u));
                        k[pass] = T(kt, bg ? 255 - bg[255 - m] : m);
                    }
                    // 64-bit because the product can reach 65536 x 65535, beyond a 32-bit int. The
                    // added 1 again makes full k16 pass c16 through unchanged.
                    const int64_t c16 = c[0] << 8 | c[1], k16 = k[0] << 8 | k[1];
                    put(i, uint32_t(((k16 + 1) * c16 + 128) >> 16));
                }
                return 0;
            }
            // Under model 8 an RGB channel is made from the ink that absorbs it, so its transfer
            // comes from the ink's slot, 16 + P, and not from 12 + P.
            const Table cmyT = P >= 0 && P <= 2 ? tableAt(ctx, 16 + P) : nullptr;
            for (int64_t i = 0; i < count; ++i) {
                const int w = rgb ? largestOf3(s, i) : 0;
                int r[2] = {0, 0};
                for (int pass = 0; pass < (deep ? 2 : 1); ++pass) {
                    auto b = [&](int k) { return s.byte(i, k, pass); };
                    int v;
                    if (rgb) {
                        const int m = b(w);
                        if (P >= 0 && P <= 2 && model == 8) {
                            const int u = ucr ? 2 * ucr[255 - m] - 256 : 255 - m;
                            const int c = T(tw, clamp8(b(P) + u));
                            const int k = T(kt, bg ? 255 - bg[255 - m] : m);
                            // Black is folded in as a factor. For (200, 100, 50), P = 1 and no
                            // tables, c = 100 + 55 = 155 and k = 200, so v = (201 x 155 + 128) >>
                            // 8 = 122.
                            v = ((k + 1) * c + 128) >> 8;
                        } else if (P >= 0 && P <= 2) {
                            v = T(tw, b(P));
                        } else if (P >= 4 && P <= 6) {
                            const int u = ucr ? 2 * ucr[255 - m] - 256 : 255 - m;
                            // The ink at P - 4 comes from the RGB component it absorbs, with the
                            // shared gray part added back as undercolour removal.
                            v = T(tw, clamp8(b(P - 4) + u));
                        } else if (P == 7) {
                            v = T(tw, bg ? 255 - bg[255 - m] : m);
                        } else {
                            // The weights add up to 256, so white stays 255: (65280 + 128) >> 8.
                            v = T(tw, (77 * b(0) + 150 * b(1) + 29 * b(2) + 128) >> 8);
                        }
                    } else {
                        if (P >= 0 && P <= 2 && model == 8) {
                            const int c = T(cmyT, 255 - b(P)), k = T(kt, 255 - b(3));
                            v = ((k + 1) * c + 128) >> 8;
                        } else if (P >= 0 && P <= 2) {
                            v = T(tw, max0(255 - b(P) - b(3)));
                        } else if (P >= 4 && P <= 7) {
                            v = T(tw, 255 - b(P - 4));
                        } else {
                            // The gray of the three inks, inverted, is then scaled by the light
                            // black lets through: g = 200 stays 200 at K = 0 and becomes 100 at K
                            // = 128.
                            const int g = max0(255 - ((77 * b(0) + 150 * b(1) + 29 * b(2) + 128) >> 8));
                            v = T(tw, ((256 - b(3)) * g + 128) >> 8);
                        }
                    }
                    r[pass] = v & 0xff;
                }
                put(i, deep ? uint32_t(r[0] << 8 | r[1]) : uint32_t(r[0]));
            }
            return 0;
        }
        default: return 0;
    }
}

// The forms the second part of the rasteriser calls.
int renderSamplesToPacked4Bit(VmContext* ctx, const uint8_t* samples, const ColourRecord* colour, int32_t count,
                              void* out, const int8_t* order, uint64_t* flags, int bits) {
    // Whatever the name suggests, the result is the CMYK converter's: four channels of `bits` bits
    // a pixel.
    return renderSamplesToCMYK(ctx, samples, colour, count, out, order, flags, bits);
}
int renderSamplesToPacked8Bit(VmContext* ctx, const uint8_t* samples, const ColourRecord* colour, int32_t count,
                              void* out, const int8_t* order, uint64_t* flags, int bits) {
    // Likewise the RGB converter, with its opaque fourth channel.
    return renderSamplesToRGB(ctx, samples, colour, count, out, order, flags, bits);
}
int renderSamplesToPacked1Bit(VmContext* ctx, const uint16_t* samples, const ColourRecord* colour, int32_t count,
                              void* out, const int8_t* order, uint64_t* flags) {
    // The RGB converter for 16-bit samples. They are read as byte pairs, low byte first.
    return renderSamplesToRGB(ctx, reinterpret_cast<const uint8_t*>(samples), colour, count, out, order, flags, 16);
}

namespace {

// A converter's value as a device value: 8-bit v as v x 65534 / 255 rounded,
// 16-bit (low byte first) with 0xffff as 0xfffe.
uint16_t deviceValueOf(const uint8_t* p, int i, bool deep) {
    // The top is 65534, which leaves 0xffff free to mean unpainted. 255 gives 65534 and 128 gives
    // 32895.
    if (!deep) return uint16_t((uint32_t(p[i]) * 65534 + 127) / 255);
    const uint32_t v = uint32_t(p[2 * i]) | uint32_t(p[2 * i + 1]) << 8;
    return uint16_t(v == 0xffff ? 0xfffe : v);
}

// A one-colour blend's device values: the model's RGB, CMYK and gray, and a
// Separation's own colourant, as an image of the sample would paint them.
int flatBlendValues(VmContext* ctx, const ColourRecord* record, const uint8_t* sample, int bits, ColourRecord* out) {
    // Palette indices and CIE values are not device samples: the image path converts them.
    if (!record || !sample || !out || (record->family & (FAM_INDEXED | FAM_CIE | FAM_PATTERN))) return VM_NOTHANDLED;
    // The graphics state is needed below for the process model, so its absence is answered before
    // anything is read from it.
    if (familyOf(record) == F_NONE || !ctx->gstate) return VM_NOTHANDLED;
    if (bits != 8 && bits != 16) return E_rangecheck;
    // The model is tested as a set of bits. deviceValues uses the process indices as places: 0 to
    // 2 RGB, 3 gray, 4 to 7 CMYK; places of models not selected are left as they were.
    const int model = gsCurrent(ctx)->processModel;
    const bool deep = bits == 16;
    // Room for one pixel of four 16-bit channels. The null order below keeps the channels in
    // place, so they can be read back by index.
    uint8_t px[8] = {};
    if (model & (1 | 8)) {
        // An error stops here with the values stored so far left in out.
        if (int e = renderSamplesToRGB(ctx, sample, record, 1, px, nullptr, nullptr, bits)) return e;
        for (int k = 0; k < 3; ++k) out->deviceValues[k] = deviceValueOf(px, k, deep);
    }
    if (model & (4 | 16)) {
        if (int e = renderSamplesToCMYK(ctx, sample, record, 1, px, nullptr, nullptr, bits)) return e;
        // Both hold CMYK inverted (the top value no ink).
        for (int k = 0; k < 4; ++k) out->deviceValues[4 + k] = deviceValueOf(px, k, deep);
    }
    // One colourant: 1 when the sample is that separation itself, -1 when unpainted.
    auto separation = [&](VmValue colourant, uint16_t* to) {
        int32_t status = 0;
        uint8_t v[2] = {};
        const int e = renderSamplesToSeparation(ctx, &status, sample, record, 1, v, colourant, model, bits);
        // Status 1 wrote nothing to v, so the sample itself is taken; -1 becomes 0xffff, a value
        // that deviceValueOf does not produce.
        if (!e) *to = status == 0 ? deviceValueOf(v, 0, deep) : status == 1 ? deviceValueOf(sample, 0, deep) : 0xffff;
        return e;
    };
    if (model & 2)
        if (int e = separation(nameSystem(ctx, SN_Gray), &out->deviceValues[3])) return e;
    // The colourant must really be a name before it can be asked for as a separation.
    if ((record->family & FAM_SEPARATION) && vmIsName(vmLiteral(record->colorantName)))
        if (int e = separation(record->colorantName, &out->separationValue)) return e;
    return 0;
}

// The blend painters reach the converters through this hook (they sit below the rasteriser).
const bool kFlatBlendHook = (colourFlatBlendConverter = flatBlendValues, true);

}  // namespace
