// The compositing entry points: layers over layers for the region compositor,
// paint nodes over paint nodes for the region engine, and the lowering of
// image samples under a partial mask.
#include <algorithm>
#include <cstring>

#include "transparency.h"

namespace {

// These bits are stripped before a family is compared with a channel count, so 0x00040004 compares
// as 4. The overprint bits 19 to 23 lie inside the mask and drop out too.
constexpr uint32_t kSpaceTag = 0x01FC0000u;  // bits 18-24: the blending-space tag
constexpr uint32_t kNeverConverted = 0x100 | 0x400 | 0x2000;

// A built-in function must exist even where the host supplies its own, and modes from 16 up do not
// ask the host. With hostMissingFails off, a gap in the host's table just leaves host null.
// Outputs count only after a 0 result.
int functionsOf(const TransState* st, int32_t mode, BlendFunction* builtIn, BlendFunction* host, bool hostMissingFails) {
    if (mode < 0 || mode >= BM_COUNT) return E_limitcheck;
    *builtIn = transBlendModeTable[mode];
    *host = nullptr;
    if (mode < 16 && st->hostBlend) {
        *host = st->hostBlend->blend[mode];
        if (!*host && hostMissingFails) return E_limitcheck;
    }
    return *builtIn ? 0 : E_limitcheck;
}

// Multiplies a layer's colour words by its shared header alpha, its header kept.
void premultiplyByOwnAlpha(CompositeContext* cc, CompositeLayer* l) {
    // Alpha runs to 0x8000, which would leave the words unchanged, so the loop is skipped. With
    // 0x4000 a word of 0x8000 becomes 0x4000. A word of 0xffff is a marker and is not scaled.
    const uint32_t a = l->node.header[0];
    if (a == 0x8000) return;
    const int32_t C = cc->componentCount;
    uint16_t* px = layerPixels(l);
    for (int32_t i = 0; i < cc->pixelCount; ++i, px += C)
        for (int32_t k = 0; k < C; ++k)
            if (px[k] != 0xffff) px[k] = uint16_t((a * px[k]) >> 15);
}

// With processCount and blendCount both 4, family 0x10003 passes each test and is converted.
// Family 0x10004 differs from 4 at first because of bit 16, but its low five bits match
// blendCount, so it stays.
bool wantsConversion(uint32_t family, int32_t processCount, int32_t blendCount, bool perPixel) {
    const uint32_t untagged = family & ~kSpaceTag;
    if (untagged == uint32_t(processCount)) return false;
    if (family & kNeverConverted) return false;
    if (perPixel) return false;
    const uint32_t v = untagged & ~0x10000u;
    if (v < 2 || v > 255) return false;
    return (family & 0x1f) != (uint32_t(blendCount) & 0x1f);
}

// Copies the four header words and the colour only. Family, flags and controlNested of the target
// stay, and the callers deal with them.
void copyNode(PaintNode* to, const PaintNode* from, int32_t words) {
    std::memcpy(to->header, from->header, 8);
    std::memcpy(pnColour(to), pnColour(from), size_t(words) * 2);
}

void applyPendingOpacity(PaintNode* n, int32_t words) {
    // A pending opacity of 0 counts as none set, not as transparent, and 0x8000 is full, so
    // neither scales the words.
    const int32_t P = n->pendingOpacity;
    if (P <= 0 || P >= 0x8000) return;
    uint16_t* c = pnColour(n);
    for (int32_t k = 0; k < words; ++k)
        if (c[k] != 0xffff) c[k] = uint16_t((uint32_t(P) * c[k]) >> 15);
}

}  // namespace

// The three layers may be one and the same, so each replacement below also redirects the aliases.
// transConvertLayer frees the layer it replaces and puts the new one in its place in cc->layers,
// so pointers the caller passed in may be stale on return.
int transCompositeLayers(VmContext* ctx, TransState* st, CompositeContext* cc, CompositeLayer* dest, CompositeLayer* backdrop,
                         CompositeLayer* source, int32_t mode, int knockout, int groupEnd) {
    BlendFunction builtIn = nullptr, host = nullptr;
    int e = functionsOf(st, mode, &builtIn, &host, true);
    if (e) return e;
    const int32_t C = cc->componentCount;
    if (C < 0 || C > kMaxColourWords) return E_limitcheck;
    dest->node.controlNested |= source->node.controlNested | backdrop->node.controlNested;
    const bool needHeaders = backdrop->perPixelHeaders || source->perPixelHeaders || cc->pendingMaskImage;
    // dest needs pixels of its own when an input varies, and header room when an input has
    // per-pixel headers. A pending mask counts too, because it is applied only after dest has been
    // sized.
    if ((dest->uniform && !(backdrop->uniform && source->uniform)) || (!dest->perPixelHeaders && needHeaders)) {
        const bool inPlace = knockout || dest == backdrop || dest == source;
        // Noted before dest is reassigned: a later comparison would miss the alias and leave
        // backdrop or source on the old layer.
        const bool isBackdrop = dest == backdrop, isSource = dest == source;
        CompositeLayer* grown = transLayerGrow(ctx, cc, dest, C, needHeaders ? 1 : 0, inPlace ? 1 : 0);
        if (!grown) return E_VMerror;
        dest = grown;
        if (isBackdrop) backdrop = dest;
        if (isSource) source = dest;
        if (!inPlace) dest->uniform = 0;
    }
    bool maskApplied = false;
    int32_t blendCount = 0;
    if (!knockout && mode != BM_REMOVEBACKDROP) {
        blendCount = C - cc->extraCount;
        const uint32_t sf = source->node.family;
        // Uses the family the source had before conversion. The backdrop is considered for
        // conversion only if the source did not arrive in the process family.
        const bool sourcePassed = (sf & ~kSpaceTag) != uint32_t(cc->processCount) && st->singleSeparationIndex < 0 &&
                                  !(sf & kNeverConverted) && !source->perPixelHeaders;
        if (st->singleSeparationIndex < 0 && blendCount != 0 &&
            wantsConversion(sf, cc->processCount, blendCount, source->perPixelHeaders)) {
            // transConvertLayer frees the layer it is given, so any other name for that layer must
            // move to the new one.
            const bool isBackdrop = source == backdrop, isDest = source == dest;
            CompositeLayer* c = transConvertLayer(ctx, st, cc, source, dest->group);
            if (!c) return E_VMerror;
            source = c;
            if (isBackdrop) backdrop = c;
            if (isDest) dest = c;
        }
        if (sourcePassed && ((sf & ~kSpaceTag & ~0x10000u) != 0) && blendCount != 0 &&
            wantsConversion(backdrop->node.family, cc->processCount, blendCount, backdrop->perPixelHeaders)) {
            const bool isDest = backdrop == dest, isSource = backdrop == source;
            CompositeLayer* c = transConvertLayer(ctx, st, cc, backdrop, dest->group);
            if (!c) return E_VMerror;
            backdrop = c;
            if (isDest) dest = c;
            if (isSource) source = c;
        }
        // The factor is the one header that the pixels share, so per-pixel headers are left out,
        // as are uniform layers, whose colour is in the node.
        if (!source->uniform && !source->perPixelHeaders && !groupEnd &&
            (cc->extraCount == 0 || st->singleSeparationIndex < 0)) {
            premultiplyByOwnAlpha(cc, source);
            if (cc->pendingMaskImage) {
                const bool isDest = source == dest, isBackdrop = source == backdrop;
                e = transApplySoftMaskTo(ctx, st, cc, &source, cc->pendingMaskImage, source->alphaIsShape);
                if (e) return e;
                if (isDest) dest = source;
                if (isBackdrop) backdrop = source;
                if (cc->layers) cc->layers->sameColour = 0;
                maskApplied = true;
            }
        }
    }
    // Catches the cases passed over above, such as knockout, group end, uniform sources and
    // per-pixel headers. maskApplied keeps the mask from going on twice.
    if (cc->pendingMaskImage && !maskApplied) {
        const bool isDest = source == dest, isBackdrop = source == backdrop;
        e = transApplySoftMaskTo(ctx, st, cc, &source, cc->pendingMaskImage, source->alphaIsShape);
        if (e) return e;
        if (isDest) dest = source;
        if (isBackdrop) backdrop = source;
        if (cc->layers) cc->layers->sameColour = 0;
    }
    if (groupEnd) {
        const uint16_t* g = cc->groupEndHeaders;
        // Has to come before the opaque-source test below, which reads the source's header alpha.
        transLayerScaleAlpha(cc, source, g[0], g[0], g[1], g[1], 0);
    }
    // An opaque uniform source in normal mode hides the backdrop, so its node is the whole result
    // and no span is built.
    if (source->uniform && mode == BM_NORMAL && !knockout && source->node.header[0] == 0x8000 && !st->opaqueShortcutOff) {
        copyNode(&dest->node, &source->node, C);
        dest->node.family = source->node.family;
        dest->uniform = 1;
        dest->perPixelHeaders = 0;
        dest->sameColour = 0;
        return 0;
    }
    auto* span = static_cast<BlendSpan*>(memAlloc(ctx, sizeof(BlendSpan)));
    if (!span) return E_VMerror;
    // Everything from uniformColour on stays unset, so uniformColour may be read only once
    // resultUniform is set.
    std::memset(span, 0, offsetof(BlendSpan, uniformColour));
    // Strides are in words, and 0 reuses one value for each pixel. With C = 4, per-pixel headers
    // put colour at word 4 with both strides 8; a shared header gives header stride 0 and colour
    // stride 4; a uniform layer gives 0 for both.
    auto input = [&](CompositeLayer* l, const uint16_t** h, const uint16_t** c, int32_t* hs, int32_t* cs) {
        if (l->uniform) {
            *h = l->node.header;
            *c = pnColour(&l->node);
            *hs = *cs = 0;
        } else if (l->perPixelHeaders) {
            *h = layerPixels(l);
            *c = layerPixels(l) + 4;
            *hs = *cs = C + 4;
        } else {
            *h = l->node.header;
            *hs = 0;
            *c = layerPixels(l);
            *cs = C;
        }
    };
    input(backdrop, &span->backdropAlpha, &span->backdropColour, &span->backdropAlphaStride, &span->backdropColourStride);
    input(source, &span->sourceAlpha, &span->sourceColour, &span->sourceAlphaStride, &span->sourceColourStride);
    span->componentCount = C;
    span->processCount = cc->processCount;
    span->blendCount = blendCount;
    const bool bothUniform = backdrop->uniform && source->uniform;
    // Two uniform inputs give one result for the whole area, so a single pixel is blended, into
    // dest's node.
    span->pixelCount = bothUniform ? 1 : cc->pixelCount;
    span->knockout = knockout;
    span->backdropUniform = uint16_t(backdrop->sameColour ? 1 : 0);
    span->sourceUniform = uint16_t(source->sameColour ? 1 : 0);
    const bool perPixel = backdrop->perPixelHeaders || source->perPixelHeaders;
    dest->uniform = bothUniform ? 1 : 0;
    if (perPixel) dest->perPixelHeaders = 1;
    span->resultAlpha = dest->node.header;
    span->resultPixels = dest->uniform ? pnColour(&dest->node) : layerPixels(dest);
    if (cc->runList && !dest->uniform)
        e = transRunBlendRows(ctx, st, cc->runList, span, builtIn, host);
    else
        e = transRunBlend(ctx, st, span, builtIn, host);
    // The blender's finding of a single colour is recorded only outside soft masks. Otherwise the
    // mark is cleared, so an earlier one cannot linger.
    if (!dest->uniform && span->resultUniform && st->softMaskDepth == 0) {
        dest->sameColour = 1;
        std::memcpy(dest->sameColourWords, span->uniformColour, size_t(C) * 2);
    } else {
        dest->sameColour = 0;
    }
    memFree(ctx, span);
    return e;
}

namespace {

// Sends two nodes through the same blender as layers. The strides stay 0 from the memset, which
// suits a single pixel.
int compositeOnePixel(VmContext* ctx, TransState* st, PaintNode* result, PaintNode* backdrop, PaintNode* source,
                      int32_t processCount, int32_t components, int knockout, BlendFunction builtIn, BlendFunction host) {
    if (components < 0 || components > kMaxColourWords) return E_limitcheck;
    auto* span = static_cast<BlendSpan*>(memAlloc(ctx, sizeof(BlendSpan)));
    if (!span) return E_VMerror;
    std::memset(span, 0, offsetof(BlendSpan, uniformColour));
    span->backdropAlpha = backdrop->header;
    span->sourceAlpha = source->header;
    span->backdropColour = pnColour(backdrop);
    span->sourceColour = pnColour(source);
    span->resultAlpha = result->header;
    span->resultPixels = pnColour(result);
    span->blendCount = processCount;
    span->processCount = processCount;
    span->componentCount = components;
    span->pixelCount = 1;
    span->knockout = knockout;
    const int e = transRunBlend(ctx, st, span, builtIn, host);
    memFree(ctx, span);
    return e;
}

}  // namespace

// Source and backdrop are rewritten in place when they need conversion or carry a pending opacity,
// so the caller does not get its old colours back. The two internal modes skip this, the family
// and the shortcuts, and go straight to the blender.
int transCompositeColours(VmContext* ctx, TransState* st, PaintNode* result, PaintNode* backdrop, PaintNode* source,
                          TransGroup* sourceGroup, TransGroup* resultGroup, int32_t mode) {
    if (!resultGroup) return E_configurationerror;
    result->flags &= ~PN_OPAQUE;
    const int32_t P = resultGroup->processCount;
    const int32_t C = resultGroup->channelCount;
    const bool internal = mode == BM_SOURCEOVER || mode == BM_REMOVEBACKDROP;
    if (!internal) {
        const bool sameSpace = sourceGroup && sourceGroup->blendSpace == resultGroup->blendSpace;
        const bool needs = !(((source->family & ~kSpaceTag) == uint32_t(P) && sameSpace) ||
                             st->singleSeparationIndex >= 0 || P == 0);
        // The conversion takes the pending opacity into account itself, so only the other branch
        // scales the words by it.
        if (needs && !sameSpace) {
            const int e = transConvertColourRecord(ctx, st, source, sourceGroup, source, resultGroup);
            if (e) return e;
        } else {
            applyPendingOpacity(source, C);
        }
        const bool bNeeds = !((backdrop->family & ~kSpaceTag) == uint32_t(P) || st->singleSeparationIndex >= 0 || P == 0);
        if (bNeeds && int32_t(backdrop->family & 0x1f) != P) {
            // Passing resultGroup as both groups makes the converter indexes equal, which sends
            // transConvertColourRecord to its fast paths between channel counts.
            const int e = transConvertColourRecord(ctx, st, backdrop, resultGroup, backdrop, resultGroup);
            if (e) return e;
        } else {
            applyPendingOpacity(backdrop, C);
        }
        const uint32_t sourceFamily = source->family;
        uint32_t rf = uint32_t(P);
        if (upBool(ctx, UPB_SimulateOverprint)) {
            const uint16_t* sc = pnColour(source);
            const uint16_t* bc = pnColour(backdrop);
            // Bits 20 to 23 stand for the first four channels, so channel 2 is 0x400000. A bit
            // survives here only if the source family has it, the source word is 0xffff and the
            // backdrop word is 0xfffe or 0xffff.
            if (mode == BM_OVERPRINT) {
                for (int k = 0; k < 4 && k < C; ++k)
                    if (sc[k] == 0xffff && (bc[k] == 0xfffe || bc[k] == 0xffff) && (sourceFamily & (0x100000u << k)))
                        rf |= 0x100000u << k;
            } else if (mode == BM_NORMAL) {
                rf |= sourceFamily & 0xF00000u;
            }
            if (rf & 0xF00000u) rf |= 0x80000u;
            result->ink = source->ink;
        }
        result->family = rf;
        if ((source->flags & PN_OPAQUE) &&
            (backdrop->header[0] == 0 || (source->header[0] == 0x8000 && mode == BM_NORMAL))) {
            copyNode(result, source, C);
            result->controlNested = source->controlNested;
            result->flags |= PN_OPAQUE;
            return 0;
        }
        if (source->header[0] == 0) {
            const uint32_t nested = source->controlNested | backdrop->controlNested;
            // A source with zero alpha leaves the backdrop as result. Its opaque flag is dropped
            // only if the source group knocks out without restoring alpha and both families match.
            const bool keepOpaque = !(sourceGroup && (sourceGroup->flags & GR_KNOCKOUT)) ||
                                    (result->family & ~kSpaceTag) != (source->family & ~kSpaceTag) ||
                                    (sourceGroup && (sourceGroup->flags & GR_RESTOREALPHA));
            const uint32_t bOpaque = backdrop->flags & PN_OPAQUE;
            // result may be the backdrop itself, and memcpy does not allow overlapping ranges.
            if (result != backdrop) copyNode(result, backdrop, C);
            result->controlNested = nested;
            if (keepOpaque && bOpaque) result->flags |= PN_OPAQUE;
            return 0;
        }
    }
    result->controlNested = source->controlNested | backdrop->controlNested;
    BlendFunction builtIn = nullptr, host = nullptr;
    const int e = functionsOf(st, mode, &builtIn, &host, true);
    if (e) return e;
    return compositeOnePixel(ctx, st, result, backdrop, source, P, C, 0, builtIn, host);
}

// Both nodes must already be in the group's space: nothing is converted, pending opacity is not
// applied and result->family is left as found. The blender gets knockout 1, where
// transCompositeColours passes 0.
int transCompositeColoursSameSpace(VmContext* ctx, TransState* st, PaintNode* result, PaintNode* backdrop,
                                   PaintNode* source, TransGroup* group, int32_t mode) {
    if (!group) return E_configurationerror;
    const int32_t C = group->channelCount;
    result->flags &= ~PN_OPAQUE;
    result->controlNested = source->controlNested | backdrop->controlNested;
    if (mode != BM_SOURCEOVER && mode != BM_REMOVEBACKDROP) {
        if (backdrop->header[0] == 0 || (source->header[0] == 0x8000 && mode == BM_NORMAL)) {
            const uint32_t op = source->flags & PN_OPAQUE;
            copyNode(result, source, C);
            result->flags |= op;
            return 0;
        }
        if (source->header[0] == 0) {
            const uint32_t op = backdrop->flags & PN_OPAQUE;
            if (result != backdrop) copyNode(result, backdrop, C);
            result->flags |= op;
            return 0;
        }
    }
    BlendFunction builtIn = nullptr, host = nullptr;
    const int e = functionsOf(st, mode, &builtIn, &host, false);
    if (e) return e;
    return compositeOnePixel(ctx, st, result, backdrop, source, group->processCount, C, 1, builtIn, host);
}

// Takes colour out of one row of samples where the mask is below full. The row is maskCursorRow of
// the partner raster, or of the mask if there is no partner. Differing sizes or a row out of range
// change nothing.
void transEraseByMask(uint8_t* samples, int32_t components, int32_t pixelCount, int32_t bits, TransState* st) {
    if (st->profilesRegistered || !st->currentMaskRaster || !samples || components <= 0 || pixelCount <= 0) return;
    const RasterObject* mask = st->currentMaskRaster;
    const RasterObject* partner = st->maskPartner ? st->maskPartner : mask;
    if (mask->width <= 0 || partner->width != mask->width || partner->height != mask->height || !partner->samples) return;
    const int32_t row = st->maskCursorRow;
    if (row < 0 || row >= partner->height) return;
    const auto* m = static_cast<const uint16_t*>(partner->samples) + size_t(row) * size_t(partner->width);
    const int32_t n = std::min(pixelCount, partner->width);
    const int32_t amounts = std::min(components, std::min<int32_t>(st->eraseCount, kMaxColourWords));
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t mv = m[i];
        // A full mask takes nothing away, and skipping it keeps the unsigned 0x8000 - mv from
        // wrapping.
        if (mv >= 0x8000) continue;
        for (int32_t k = 0; k < amounts; ++k) {
            const uint32_t a = st->eraseAmounts[k];
            if (a == 0) continue;
            const size_t at = size_t(i) * size_t(components) + size_t(k);
            if (bits == 16) {
                uint16_t* s = reinterpret_cast<uint16_t*>(samples) + at;
                // An amount of 0x2000 under a mask of 0x4000 takes away 0x1000, so 0x5000 becomes
                // 0x4000. Adding 0x4000 before the shift rounds to nearest, and the cap of 0xfffe
                // keeps results off the marker 0xffff.
                const int32_t v = int32_t(*s) - int32_t((a * (0x8000 - mv) + 0x4000) >> 15);
                *s = uint16_t(std::clamp(v, 0, 0xfffe));
            } else if (a >= 256) {
                // Bytes use only the high byte of the amount, hence the floor of 256. An amount of
                // 0x2000 counts as 0x20, and under a mask of 0x4000 a byte of 80 becomes 64.
                uint8_t* s = samples + at;
                const int32_t v = int32_t(*s) - int32_t(((a / 256) * (0x8000 - mv) + 0x4000) >> 15);
                *s = uint8_t(std::clamp(v, 0, 255));
            }
        }
    }
}
