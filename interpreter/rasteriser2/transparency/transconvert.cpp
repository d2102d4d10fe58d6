// Conversions between blending spaces: one colour through the pair, pixel
// runs in chunks of 1024, a paint node's colour with fast paths between the
// device spaces, and whole layers into another group's colour format.
#include <algorithm>
#include <cstring>

#include "transparency.h"

namespace {

// Bounds the scratch buffers whatever the run length: 2500 pixels go through as 1024, 1024 and
// 452.
constexpr int32_t kChunk = 1024;

bool builtInSpace(const BlendSpace* s) { return s && !(s->model & kBlendSpaceProfile); }

// The toIntermediate of a space answers in the destination's own words when it goes through the chain.
bool chainTo(const TransState* st, const BlendSpace* s) {
    return s->toIntermediate == transChainToIntermediate || (st->roleIndex[5] > 0 && st->softMaskDepth == 0);
}

// The spaces of one conversion, with the words per pixel of source (sw), destination (dw) and
// intermediate values (mw).
struct Pair {
    BlendSpace* src;
    BlendSpace* dst;
    BlendSpace* mid;  // the space of the intermediate values
    int32_t sw, dw, mw;
};

// Works on the spaces currently selected in st, so transBlendSpaceSelectPair has to run first. It
// fails if either space or a function the conversion needs is missing.
bool pairOf(TransState* st, Pair* p) {
    p->src = st->sourceSpace;
    p->dst = st->destinationSpace;
    if (!p->src || !p->dst || !p->src->toIntermediate || !p->dst->fromIntermediate) return false;
    p->sw = blendSpaceWords(p->src);
    p->dw = blendSpaceWords(p->dst);
    if (chainTo(st, p->src)) {
        p->mid = p->dst;
        p->mw = p->dw;
    } else {
        // An intermediateCount other than 4 is taken as 3, and the built-in space of that many
        // words describes the values, or the source space if there is none.
        const int32_t m = st->intermediateCount == 4 ? 4 : 3;
        p->mid = st->builtIn[m] ? st->builtIn[m] : p->src;
        p->mw = m;
    }
    return true;
}

// Lays a premultiplied word over white, so that a pixel with its own alpha can be converted as
// opaque. With alpha 0x4000, 0x4000 becomes 0x4000 + 0x10000 - 0x8000 = 0xC000.
inline uint16_t overWhite(uint32_t w, uint32_t alpha) {
    if (alpha == 0x8000) return uint16_t(w);
    return uint16_t(std::min<int64_t>(int64_t(w) + 0x10000 - 2 * int64_t(alpha), 0xfffe));
}

inline uint16_t unpremultiply(uint32_t w, uint32_t f) {
    // f must not be 0; callers test it. A word of 0x3000 under f = 0x4000 gives 0x6000, and
    // results from 0xffff up become 0xfffe.
    const uint64_t v = (uint64_t(w) * 0x8000) / f;
    return uint16_t(v >= 0xffff ? 0xfffe : v);
}

}  // namespace

// Converts one colour through the selected pair. The source's step fills mid and the destination's
// step reads it, both with the same opacity.
int transConvertColour(VmContext* ctx, TransState* st, const uint16_t* source, uint16_t* destination, uint32_t opacity,
                       int blackGeneration) {
    Pair p;
    if (!pairOf(st, &p)) return E_configurationerror;
    int32_t mid[kMaxColourWords > 64 ? 64 : kMaxColourWords];
    if (p.mw > 64) return E_limitcheck;
    int e = p.src->toIntermediate(ctx, 1, st, p.src, source, p.dst, mid, opacity, blackGeneration);
    if (e) return e;
    return p.dst->fromIntermediate(ctx, 1, st, p.mid, mid, p.dst, destination, opacity);
}

// A pixel is four header words if headers is set, then the colour, then the group's spot words.
// With headers, 3 source words, 4 destination words and 2 spots, the steps are 9 and 10. No status
// is returned: without a usable pair or scratch memory the destination is left unwritten.
void transConvertRun(VmContext* ctx, TransState* st, const uint16_t* source, uint16_t* destination, int headers,
                     uint32_t opacity, int32_t pixelCount, TransGroup* group, TransGroup*) {
    Pair p;
    if (!pairOf(st, &p) || pixelCount <= 0 || p.mw > 64 || p.dw > 64 || p.sw > 64) return;
    const int32_t P = group ? group->processCount : p.dw;
    const int32_t x = group ? group->spotCount : 0;
    const int32_t k = group ? group->separationChannel : -1;
    const int bg = group && (group->flags & GR_PAGE) ? 1 : 0;
    const int32_t hw = headers ? 4 : 0;
    const int32_t sStep = hw + p.sw + x;
    // A group that holds a single separation stores just that one colour word per pixel.
    const int32_t dOwn = k >= 0 ? 1 : p.dw;
    const int32_t dStep = hw + dOwn + x;
    int32_t mid[64];
    uint16_t one[64];
    const uint16_t* s = source;
    uint16_t* d = destination;
    // For a single separation the whole colour goes into one and only channel k is kept, or 0xfffe
    // if the destination has no such channel. Spot words are not converted, just moved to follow
    // the colour.
    auto finishPixel = [&](const int32_t* m, uint32_t a, const uint16_t* sp, uint16_t* dp) {
        if (P > 0) {
            if (k >= 0) {
                p.dst->fromIntermediate(ctx, 1, st, p.mid, m, p.dst, one, a);
                dp[hw] = k < p.dw ? one[k] : 0xfffe;
            } else {
                p.dst->fromIntermediate(ctx, 1, st, p.mid, m, p.dst, dp + hw, a);
            }
        }
        std::memmove(dp + hw + dOwn, sp + hw + p.sw, size_t(x) * 2);
    };
    if (headers || k >= 0) {
        if (builtInSpace(p.src) && builtInSpace(p.dst)) {
            for (int32_t i = 0; i < pixelCount; ++i, s += sStep, d += dStep) {
                uint16_t h[4] = {0, 0, 0, 0};
                if (headers) std::memcpy(h, s, 8);
                const uint32_t a = headers ? h[0] : opacity;
                // The buffer one holds the source colour only until mid is filled; finishPixel may
                // then overwrite it with the converted colour.
                std::memcpy(one, s + hw, size_t(p.sw) * 2);
                p.src->toIntermediate(ctx, 1, st, p.src, one, p.dst, mid, a, bg);
                if (headers) std::memcpy(d, h, 8);
                finishPixel(mid, a, s, d);
            }
            return;
        }
        auto* gather = static_cast<uint16_t*>(memAlloc(ctx, size_t(kChunk) * size_t(p.sw) * 2));
        auto* mids = static_cast<int32_t*>(memAlloc(ctx, size_t(kChunk) * size_t(p.mw) * 4));
        if (gather && mids) {
            for (int32_t done = 0; done < pixelCount;) {
                const int32_t n = std::min(kChunk, pixelCount - done);
                const uint16_t* cs = s;
                // One call converts the chunk with a single opacity, but alpha differs by pixel
                // here. Each colour is therefore laid over white and converted as opaque. s stays
                // at the start of the chunk, because the second loop still needs the headers and
                // spots.
                for (int32_t i = 0; i < n; ++i, cs += sStep)
                    for (int32_t c = 0; c < p.sw; ++c)
                        gather[i * p.sw + c] = headers ? overWhite(cs[hw + c], cs[0]) : cs[hw + c];
                p.src->toIntermediate(ctx, n, st, p.src, gather, p.dst, mids, headers ? 0x8000 : opacity, bg);
                for (int32_t i = 0; i < n; ++i, s += sStep, d += dStep) {
                    int32_t* m = mids + size_t(i) * size_t(p.mw);
                    uint16_t h[4] = {0x8000, 0, 0, 0};
                    if (headers) std::memcpy(h, s, 8);
                    // Takes the white back out of the intermediate values: for alpha 0x4000,
                    // 0xC000 + 0x8000 - 0x10000 is 0x4000. Rounding in the conversion could go
                    // below 0, hence the floor.
                    if (headers && h[0] != 0x8000)
                        for (int32_t c = 0; c < p.mw; ++c) m[c] = std::max<int32_t>(m[c] + 2 * h[0] - 0x10000, 0);
                    if (headers) std::memcpy(d, h, 8);
                    finishPixel(m, headers ? 0x8000 : opacity, s, d);
                }
                done += n;
            }
        }
        memFree(ctx, gather);
        memFree(ctx, mids);
        return;
    }
    auto* gather = static_cast<uint16_t*>(memAlloc(ctx, size_t(kChunk) * size_t(p.sw) * 2));
    auto* mids = static_cast<int32_t*>(memAlloc(ctx, size_t(kChunk) * size_t(p.mw) * 4));
    auto* fs = static_cast<uint32_t*>(memAlloc(ctx, size_t(kChunk) * 4));
    if (gather && mids && fs) {
        // In this mode the last spot word of each pixel serves as its alpha.
        const bool alphaColourant = st->alphaChannelIndex >= 0 && x > 0;
        for (int32_t done = 0; done < pixelCount;) {
            const int32_t n = std::min(kChunk, pixelCount - done);
            if (x == 0) {
                // Contiguous pixels: both steps over the chunk.
                p.src->toIntermediate(ctx, n, st, p.src, s, p.dst, mids, opacity, bg);
                if (P > 0) p.dst->fromIntermediate(ctx, n, st, p.mid, mids, p.dst, d, opacity);
                s += size_t(n) * size_t(sStep);
                d += size_t(n) * size_t(dStep);
                done += n;
                continue;
            }
            const uint16_t* cs = s;
            for (int32_t i = 0; i < n; ++i, cs += sStep) {
                uint32_t f = 0x8000;
                // Rescales alpha from a full value of 0xffff to one of 0x8000.
                if (alphaColourant) f = uint32_t((uint64_t(cs[sStep - 1]) * 0x8000) / 0xffff);
                // Kept for the second loop, which multiplies the converted words by the same
                // factor.
                fs[i] = f;
                for (int32_t c = 0; c < p.sw; ++c) {
                    uint16_t w = cs[c];
                    if (alphaColourant) w = f ? unpremultiply(w, f) : 0;
                    gather[i * p.sw + c] = w;
                }
            }
            // The gathered words have had their alpha divided out, so they are converted as
            // opaque.
            const uint32_t a = alphaColourant ? 0x8000 : opacity;
            p.src->toIntermediate(ctx, n, st, p.src, gather, p.dst, mids, a, bg);
            for (int32_t i = 0; i < n; ++i, s += sStep, d += dStep) {
                finishPixel(mids + size_t(i) * size_t(p.mw), a, s, d);
                if (alphaColourant) {
                    // A pixel whose alpha colourant is 0 is transparent: its colour words are 0.
                    for (int32_t c = 0; c < dOwn; ++c)
                        d[c] = fs[i] ? uint16_t(std::min<uint64_t>((uint64_t(fs[i]) * d[c]) / 0x8000, 0xfffe)) : 0;
                }
            }
            done += n;
        }
    }
    memFree(ctx, gather);
    memFree(ctx, mids);
    memFree(ctx, fs);
}

// Only colour words are written: family, header and pending opacity stay as they are. from and to
// may be the same node, which sets the order of the copies below. Without a target blending space
// it returns 0 and changes nothing.
int transConvertColourRecord(VmContext* ctx, TransState* st, PaintNode* from, TransGroup* fromGroup, PaintNode* to,
                             TransGroup* toGroup) {
    if (!toGroup || !toGroup->blendSpace) return 0;
    uint16_t* w = pnColour(from);
    uint16_t* out = pnColour(to);
    const int32_t c = int32_t(from->family & 0x1f);
    const int32_t p = toGroup->processCount;
    const int32_t x = toGroup->spotCount;
    // Family bits outside the space tag and the low byte mean that the extras start after the
    // source group's process channels, not after c words.
    const int32_t extraAt = (from->family & 0xfe03ff00u) && fromGroup ? fromGroup->processCount : c;
    // The conversion is in place: the node must hold the extras where they are read and written.
    const int32_t room = from->highestChannel + 1;
    if (p < 0 || p > 64 || x < 0 || extraAt < 0 || extraAt + x > room || p + x > room || c > room) return E_rangecheck;
    uint16_t extras[kMaxColourWords];
    const int32_t xn = std::min<int32_t>(x, kMaxColourWords);
    std::memcpy(extras, w + extraAt, size_t(xn) * 2);
    // Going from 1 to 4 words, the extras can move up at once. Going from 4 to 1, their new place
    // still holds source words when both nodes are one, so that move waits until the end.
    if (c < p) std::memmove(out + p, extras, size_t(xn) * 2);
    const uint32_t alpha = from->header[0];
    const uint32_t P = uint32_t(from->pendingOpacity);
    const bool usesP = P != 0 && P != 0x8000;
    // Spaces with different converters go through the selected pair. Equal converters, a missing
    // source space or an active soft mask lead to the arithmetic on channel counts below.
    if (st->softMaskDepth == 0 && fromGroup && fromGroup->blendSpace && toGroup->blendSpace &&
        fromGroup->blendSpace->converterIndex != toGroup->blendSpace->converterIndex) {
        const int bg = (toGroup->flags & GR_PAGE) ? 1 : 0;
        uint16_t src[64], dst[64];
        std::memcpy(src, w, size_t(std::min(c, 64)) * 2);
        uint32_t opacity = alpha;
        const bool alphaColourant = st->alphaChannelIndex >= 0 && c > 0 && w[c - 1] != 0xfffe;
        uint32_t f = 0;
        if (!alphaColourant) {
            // Divides the pending opacity out of alpha for the conversion, as it is multiplied
            // into the result afterwards: alpha 0x2000 with P = 0x4000 converts at 0x4000.
            if (usesP) opacity = alpha * 0x8000 / P;
        } else {
            f = uint32_t((uint64_t(w[c - 1]) * 0x8000) / 0xffff);
            if (f)
                for (int32_t i = 0; i < c - 1; ++i) src[i] = unpremultiply(src[i], f);
            // 0x40000000 is 0x8000 squared, so this is the same division with full alpha.
            opacity = usesP ? 0x40000000u / P : 0x8000;
        }
        // The pair stays selected on return, whereas transConvertLayer puts the earlier spaces
        // back.
        transBlendSpaceSelectPair(ctx, st, fromGroup->blendSpace, toGroup->blendSpace);
        const int e = transConvertColour(ctx, st, src, dst, opacity, bg);
        if (e) return e;
        for (int32_t i = 0; i < p; ++i) {
            uint64_t v = dst[i];
            if (alphaColourant) {
                if (f) v = (uint64_t(f) * v) / 0x8000;
                if (usesP) v = (v * P) >> 15;
                v = std::min<uint64_t>(v, 0xfffe);
            } else if (usesP) {
                v = (v * P) >> 15;
            }
            out[i] = uint16_t(v);
        }
    } else {
        const uint32_t Pm = P;  // the fast paths multiply by the pending opacity, 0 included
        // A and H bring alpha and pending opacity to the scale of colour words: 0x8000 becomes
        // 0xfffe and 0x4000 becomes 0x7fff.
        const int64_t A = (int64_t(alpha) * 0xfffe) >> 15;
        const int64_t H = (int64_t(Pm) * 0xfffe) >> 15;
        const bool isolated = fromGroup && (fromGroup->flags & GR_ISOLATED);
        // Read out first, because out may be the same memory as w. Channels the source lacks count
        // as 0.
        const uint16_t w0 = w[0], w1 = c > 1 ? w[1] : 0, w2 = c > 2 ? w[2] : 0, w3 = c > 3 ? w[3] : 0;
        auto mulP = [&](int64_t v) { return uint16_t(std::clamp<int64_t>((v * Pm) >> 15, 0, 0xffff)); };
        if (p == 1 && c == 3) {
            // The weights add up to 256 and 128 rounds, so three equal words give that same value
            // before the pending opacity is applied.
            out[0] = mulP((77 * int64_t(w0) + 150 * int64_t(w1) + 29 * int64_t(w2) + 128) >> 8);
        } else if (p == 1 && c == 4) {
            out[0] = mulP(w3);
        } else if (p == 3 && c == 1) {
            out[0] = out[1] = out[2] = mulP(w0);
        } else if (p == 3 && c == 4) {
            const uint16_t in[3] = {w0, w1, w2};
            for (int i = 0; i < 3; ++i) {
                // Multiplies each of the three words by the fourth, with alpha divided out once
                // because both factors carry it. At full alpha, 0x8000 times 0x8000 gives 0x4000.
                // Zero alpha takes H and so avoids the division.
                const int64_t m = alpha == 0 ? H : std::min<int64_t>(((int64_t(in[i]) * w3) / alpha) >> 1, H);
                out[i] = uint16_t(std::clamp<int64_t>((int64_t(Pm) * m) >> 15, 0, 0xffff));
            }
        } else if (p == 4 && c == 1) {
            const int64_t top = isolated && usesP ? int64_t(alpha) * 0xfffe / Pm : A;
            out[0] = out[1] = out[2] = uint16_t(std::clamp<int64_t>(top, 0, 0xffff));
            const int64_t k = usesP ? int64_t(alpha) * w0 / Pm : (int64_t(alpha) * w0) >> 15;
            out[3] = uint16_t(std::clamp<int64_t>(k, 0, 0xffff));
        } else if (p == 4 && c == 3) {
            const uint16_t in[3] = {w0, w1, w2};
            if (toGroup->flags & GR_PAGE) {
                // Moves the part common to the three words into the fourth. At full alpha without
                // pending opacity, 0x4000, 0x6000 and 0x8000 give d = 0x7ffe, so they become
                // 0xbffe, 0xdffe and 0xfffe, and the fourth word is 0x8000.
                const int64_t d = A - std::max({int64_t(w0), int64_t(w1), int64_t(w2)});
                for (int i = 0; i < 3; ++i) out[i] = uint16_t(std::clamp<int64_t>(in[i] + d, 0, 0xffff));
                const int64_t top = isolated && usesP ? int64_t(alpha) * 0xfffe / Pm : A;
                out[3] = uint16_t(std::clamp<int64_t>(top - d, 0, 0xffff));
            } else if (!isolated) {
                for (int i = 0; i < 3; ++i) out[i] = uint16_t((int64_t(alpha) * in[i]) >> 15);
                out[3] = uint16_t(A);
            } else if (usesP) {
                for (int i = 0; i < 3; ++i) out[i] = uint16_t((int64_t(alpha) * in[i]) >> 15);
                out[3] = uint16_t(std::clamp<int64_t>(int64_t(alpha) * 0xfffe / Pm, 0, 0xffff));
            } else {
                for (int i = 0; i < 3; ++i) out[i] = in[i];
                out[3] = uint16_t(A);
            }
        }
    }
    if (c >= p) std::memmove(out + p, extras, size_t(xn) * 2);
    return 0;
}

// On success the old layer is freed and the caller must use the returned one; on null the old
// layer is still intact. A uniform layer asks for no pixels, as its colour is in the node.
CompositeLayer* transConvertLayer(VmContext* ctx, TransState* st, CompositeContext* cc, CompositeLayer* layer,
                                  TransGroup* g) {
    const int32_t N = layer->uniform ? 0 : cc->pixelCount;
    CompositeContext sized = *cc;
    sized.pixelCount = N;
    // The copy has an empty list, so cc->layers is not touched until the swap at the end.
    sized.layers = nullptr;
    // The new layer keeps the fixed part; its pixels take the new group's channels.
    CompositeLayer* nl = transLayerNew(ctx, &sized, g, layer->uniform, layer->perPixelHeaders);
    if (!nl) return nullptr;
    if (N > 0 && g && g->channelCount > cc->maxComponents) {
        CompositeLayer* grown = transLayerGrow(ctx, &sized, nl, g->channelCount, layer->perPixelHeaders, 0);
        if (!grown) {
            memFree(ctx, nl);
            return nullptr;
        }
        nl = grown;
    }
    // Size and pixel pointer belong to the new allocation, but the copy of the fixed part
    // overwrites them. Without putting them back, the new layer would use the pixels of the layer
    // freed below.
    const uint64_t size = nl->byteSize;
    uint8_t* base = nl->pixelBase;
    const size_t fixed = offsetof(CompositeLayer, node) + kPaintNodeHead + 2 * size_t(std::max(cc->maxComponents, 0));
    std::memcpy(nl, layer, std::min<size_t>(fixed, size_t(size)));
    nl->byteSize = size;
    nl->pixelBase = base;
    nl->group = g;
    TransGroup* old = layer->group;
    if (g && g->blendSpace) {
        BlendSpace* const savedSrc = st->sourceSpace;
        BlendSpace* const savedDst = st->destinationSpace;
        const int32_t savedCount = st->intermediateCount;
        // Looks a space up by converter index, or else takes the first listed one whose model
        // agrees in bit 16 and the low byte. If none does, s itself is used, which may be null.
        auto resolve = [&](BlendSpace* s, uint32_t model) -> BlendSpace* {
            if (s && s->converterIndex > 0) return transBlendSpaceFind(ctx, st, s->converterIndex);
            for (BlendSpace* t = st->spaces; t; t = t->next)
                if ((t->model & 0x100ff) == (model & 0x100ff)) return t;
            return s;
        };
        BlendSpace* src = resolve(old ? old->blendSpace : nullptr, layer->node.family);
        BlendSpace* dst = resolve(g->blendSpace, g->blendSpace->model);
        if (src && dst) {
            transBlendSpaceSelectPair(ctx, st, src, dst);
            // Set for pairOf, which reads it: the larger word count, held between 3 and 4. Words
            // of 1 and 1 give 3, and 1 and 4 give 4. The earlier value is restored below.
            st->intermediateCount = std::max(blendSpaceWords(st->sourceSpace), blendSpaceWords(st->destinationSpace));
            if (st->intermediateCount > 4) st->intermediateCount = 4;
            if (st->intermediateCount < 3) st->intermediateCount = 3;
            if (layer->uniform)
                transConvertRun(ctx, st, pnColour(&layer->node), pnColour(&nl->node), 0, layer->node.header[0], 1, g,
                                nullptr);
            else
                transConvertRun(ctx, st, layerPixels(layer), layerPixels(nl), layer->perPixelHeaders,
                                layer->node.header[0], N, g, nullptr);
            nl->node.family = (dst->model & 0x10000) | (dst->model & 0x1f);
        }
        st->sourceSpace = savedSrc;
        st->destinationSpace = savedDst;
        st->intermediateCount = savedCount;
    } else if (layer->perPixelHeaders && N > 0) {
        const int32_t os = (old ? old->channelCount : cc->componentCount) + 4;
        const int32_t ns = g->channelCount + 4;
        for (int32_t i = 0; i < N; ++i) std::memcpy(layerPixels(nl) + size_t(i) * ns, layerPixels(layer) + size_t(i) * os, 8);
    } else {
        nl->uniform = 1;
    }
    // The new layer takes the old one's place before the old one is freed, so the list never
    // points at freed memory. Its next pointer comes from the copy of the fixed part.
    for (CompositeLayer** l = &cc->layers; *l; l = &(*l)->next)
        if (*l == layer) {
            *l = nl;
            break;
        }
    memFree(ctx, layer);
    return nl;
}
