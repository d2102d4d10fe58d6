// The paint of a mark: the graphics state's colour and the alpha state become
// the device's current paint node in the current group's channels, with the
// ink record of the colourants it paints and the implicit group an
// overprinting mark needs.
#include <cmath>
#include <cstring>
#include <vector>

#include "graphics.h"
#include "transparency.h"
#include "vmdigest.h"

namespace {

// Turns an opacity into a word where 0x8000 means 1.0, rounding to nearest and clamping: 0.5 gives
// 0x4000, 1.5 gives 0x8000 and -0.2 gives 0.
uint16_t opacityWord(float f) {
    const float v = f * 32768.0f;
    const int32_t w = int32_t(v >= 0 ? v + 0.5f : v - 0.5f);
    return uint16_t(w < 0 ? 0 : w > 0x8000 ? 0x8000 : w);
}

// Words 0 and 2 carry the opacity, words 1 and 3 the shape. For c = 0x4000 the shape words are
// 0x4000 when alpha counts as shape, and 0x8000 otherwise.
void setAlphas(const TransState* st, PaintNode* p, uint16_t c) {
    p->header[0] = p->header[2] = c;
    p->header[1] = p->header[3] = st->alpha.alphaIsShape ? c : 0x8000;
}

bool nameIs(VmContext* ctx, VmValue name, const char* text) { return name == nameFromCString(ctx, text); }

// Opens the implicit group of one mark; the group's record may replace the
// current paint node with a wider one, so the paint is carried over.
int openImplicitGroup(VmContext* ctx, TransState* st) {
    const PaintNode* p = st->currentPaint;
    // The size follows highestChannel, so the caller must have set that field before the group is
    // opened.
    std::vector<uint8_t> saved(reinterpret_cast<const uint8_t*>(p),
                               reinterpret_cast<const uint8_t*>(p) + transPaintNodeBytes(p->highestChannel + 1));
    const int e = transBeginGroup(ctx, st, -1, -1, 0);
    if (e) return e;
    // The old pointer is only compared here, not read, because the node may be gone. Callers must
    // likewise fetch st->currentPaint again.
    if (st->currentPaint != p) std::memcpy(st->currentPaint, saved.data(), saved.size());
    st->markFlags[8] = 1;
    return 0;
}

}  // namespace

void transInitInkRecord(InkRecord* ink, const ColourRecord* colour, uint32_t graphicsOverprint) {
    std::memset(ink, 0, sizeof *ink);
    // Bit 0x1 stays 0x1 and bit 0x100 becomes 0x2, so an input of 0x101 gives 3.
    ink->overprintFlags = ((graphicsOverprint & 0x1) ? 0x1u : 0u) | ((graphicsOverprint & 0x100) ? 0x2u : 0u);
    if (!colour) return;
    ink->family = colour->family;
    // The bits match the table in transNoteColorant: one component is Black, three are Red, Green
    // and Blue (0x40 + 0x80 + 0x100 = 0x1c0), four are the CMYK bits 0x1 to 0x8. Other families
    // start with no bits.
    switch (colour->family & 0x27ff) {
    case 1: ink->colorantBits = 0x1; break;
    case 3: ink->colorantBits = 0x1c0; break;
    case 4: ink->colorantBits = 0xf; break;
    default: break;
    }
}

// Process colourants become bits in the ink record; other names become small indexes into the
// state's digest table, so the same name gets the same index in different marks. All and None
// leave the record unchanged.
int transNoteColorant(VmContext* ctx, TransState* st, InkRecord* ink, VmValue name) {
    static const struct {
        const char* name;
        uint32_t bit;
    } kProcess[] = {{"LightCyan", 0x10}, {"LightMagenta", 0x20}, {"Black", 0x1}, {"Cyan", 0x2}, {"Magenta", 0x4},
                    {"Yellow", 0x8},     {"Red", 0x40},          {"Green", 0x80}, {"Blue", 0x100}};
    for (const auto& p : kProcess)
        if (nameIs(ctx, name, p.name)) {
            ink->colorantBits |= p.bit;
            return 0;
        }
    if (nameIs(ctx, name, "All") || nameIs(ctx, name, "None")) return 0;
    DistMd5 md5;
    distMd5Init(&md5);
    distMd5AddObject(ctx, &md5, name);
    uint8_t digest[16];
    distMd5Final(&md5, digest);
    int32_t index = 0;
    for (int32_t i = 0; i < st->digestCount; ++i)
        if (std::memcmp(st->digests[i], digest, 16) == 0) index = i + 1;
    // Indexes start at 1, and the table stops at 64 entries. A new name after that gets index 0
    // but is still counted.
    if (!index && st->digestCount < 64) {
        std::memcpy(st->digests[st->digestCount], digest, 16);
        index = ++st->digestCount;
    }
    // The record holds sixteen indexes; further colourants are counted only.
    if (ink->namedCount >= 0 && ink->namedCount < 16) ink->names[ink->namedCount] = uint8_t(index);
    // The count can pass the array's size: after a seventeenth name it is 17 while sixteen are
    // stored, so readers must limit their loops.
    if (ink->namedCount < 0x7fffffff) ink->namedCount++;
    return 0;
}

// Prepares the current paint's alphas, flags and blend mode but leaves its colour words alone.
int transSetObjectPaint(VmContext* ctx, TransState* st, float opacity, int opaque, int stroke) {
    PaintNode* p = st->currentPaint;
    if (!p) return E_VMerror;
    const uint16_t c = opacityWord(opacity);
    setAlphas(st, p, c);
    p->flags = (c == 0x8000 && opaque) ? uint32_t(PN_OPAQUE) : 0u;
    int32_t blend = int32_t(st->alpha.blendMode);
    if (st->graphicsOverprint & 0x1) {
        if (blend != BM_NORMAL) {
            // An overprinting mark with a blend mode composites in a group of its own.
            const int e = openImplicitGroup(ctx, st);
            if (e) return e;
            // Opening the group may have replaced the node, and the writes below must reach the
            // new one.
            p = st->currentPaint;
        }
        blend = BM_OVERPRINT;
        // Overprinting lets paint underneath show through, so even full opacity does not make the
        // mark opaque.
        p->flags &= ~PN_OPAQUE;
    }
    p->blendMode = blend;
    if (stroke) p->flags |= PN_STROKE;
    p->controlNested = st->controlNesting > 0 ? 1 : 0;
    return 0;
}

// Answers the channel of the current group that holds the colourant, or -1 when it has none.
// Process channels come first, spots after them.
int32_t transColorantChannel(VmContext* ctx, TransState* st, VmValue colorant) {
    const TransGroup* g = st->currentGroup;
    if (g && g->blendSpace && st->pageProcessCount > 0) {
        static const char* const kGray[] = {"Gray"};
        static const char* const kRgb[] = {"Red", "Green", "Blue"};
        static const char* const kCmyk[] = {"Cyan", "Magenta", "Yellow", "Black"};
        const int32_t model = blendSpaceWords(g->blendSpace);
        const char* const* names = model == 1 ? kGray : model == 3 ? kRgb : model == 4 ? kCmyk : nullptr;
        const int32_t n = model == 1 || model == 3 || model == 4 ? model : 0;
        for (int32_t i = 0; i < n; ++i)
            if (nameIs(ctx, colorant, names[i])) {
                // Every group down the stack must share the page's process model.
                const uint32_t pageFamily = st->defaultSpace ? (st->defaultSpace->model & 0xff) : uint32_t(model);
                int d = 0;
                // One group with a different model anywhere down the stack rules out the direct
                // channel, since the value would not keep its meaning on the way to the page.
                for (const TransGroup* q = g; q && d < 100000; q = q->parent, ++d)
                    if (q->blendSpace && (q->blendSpace->model & 0xff) != pageFamily) return -1;
                return i;
            }
    }
    const int32_t first = st->pageProcessCount, end = st->pageProcessCount + st->pageSpotCount;
    // Names are listed with the page's process colourants first, but the group may have a
    // different process count. With 4 on the page and 3 in the group, name 5 is channel 3 + (5 -
    // 4) = 4.
    for (int32_t c = first; c < end && c < st->colourantNameCount && c < 64; ++c)
        if (st->colourantNames[c] == colorant) return (g ? g->processCount : 0) + (c - first);
    return -1;
}

// Fills the current paint from the graphics state's colour, choosing between one direct colourant
// channel and conversion to the group's space, then settles the blend mode and whether the mark
// needs its own group.
int transSetMarkPaint(VmContext* ctx, TransState* st, float opacity, int opaque, int allowGroup, int stroke) {
    PaintNode* p = st->currentPaint;
    GsState* gs = gsCurrent(ctx);
    TransGroup* g = st->currentGroup;
    if (!p || !gs || !g) return E_VMerror;
    // Reset even when overprint is not simulated, so names from the previous mark do not linger.
    p->ink.namedCount = 0;
    // This changes the graphics state itself, so these bits stay cleared for later marks until the
    // colour is set again.
    if (st->alpha.softMaskId != 0) gs->colour.family &= ~0x01fc0000u;
    const ColourRecord& colour = gs->colour;
    const bool simulate = upBool(ctx, UPB_SimulateOverprint);
    if (simulate) {
        transInitInkRecord(&p->ink, &colour, st->graphicsOverprint);
        // The family word carries the component count and conversion bits beside the kind.
        const bool separation = (colour.family & (FAM_SEPARATION | FAM_DEVICEN)) == FAM_SEPARATION;
        const bool deviceN = (colour.family & FAM_DEVICEN) != 0;
        if ((st->graphicsOverprint & 0x1) && separation)
            transNoteColorant(ctx, st, &p->ink, colour.colorantName);
        for (uint16_t i = 0; (st->graphicsOverprint & 0x1) && deviceN && colour.names &&
                             i < colour.colorantCount;
             ++i)
            transNoteColorant(ctx, st, &p->ink, colour.names[i]);
        // Flag 0x4 marks an ink made of named colourants alone, with no process bits; the blend
        // choice below depends on it.
        if ((st->graphicsOverprint & 0x1) && !p->ink.colorantBits && p->ink.namedCount > 0) p->ink.overprintFlags |= 0x4;
    }
    uint16_t c = opacityWord(opacity);
    setAlphas(st, p, c);
    p->flags = (c == 0x8000 && opaque) ? uint32_t(PN_OPAQUE) : 0u;
    if (stroke) p->flags |= PN_STROKE;
    p->controlNested = st->controlNesting > 0 ? 1 : 0;
    p->kind = PK_FLAT;
    const int32_t channels = g->channelCount;
    // A group without channels still gives 0 here, so the size computed in openImplicitGroup
    // covers one channel.
    p->highestChannel = std::max(channels, 1) - 1;
    uint16_t* words = pnColour(p);
    for (int32_t k = 0; k < channels; ++k) words[k] = 0xfffe;

    // A separation or DeviceN colourant the group has a channel for is painted there.
    int32_t direct = -1;
    // All names every colourant rather than one, so it cannot be given a single channel.
    if ((colour.family & 0x1f00) == FAM_SEPARATION && !nameIs(ctx, colour.colorantName, "All"))
        direct = transColorantChannel(ctx, st, colour.colorantName);
    const bool overprint = (st->graphicsOverprint & 0x1) != 0;
    int32_t blend = int32_t(st->alpha.blendMode);
    uint16_t unpainted = 0xfffe;
    if (overprint && (g->spotCount > 0 || direct >= 0 || st->separated)) {
        blend = BM_OVERPRINT;
        // 0xffff marks a channel the mark leaves alone. Painted tints are capped at 0xfffe below
        // so that they cannot be taken for it.
        unpainted = 0xffff;
    }
    if (simulate && (p->ink.overprintFlags & 0x4) && blend == BM_NORMAL) {
        p->flags |= PN_MULTIPLY;
        blend = BM_OVERPRINT;
    }
    bool needGroup = blend == BM_OVERPRINT && st->alpha.blendMode != BM_OVERPRINT && direct >= 0 && allowGroup;
    if (direct >= 0 && direct < channels) {
        // Without overprint the other channels are scaled by the opacity: c = 0x8000 gives 0xfffe
        // and c = 0x4000 gives 0x7fff.
        const uint16_t u = overprint ? unpainted : uint16_t((uint32_t(c) * 0xfffe) >> 15);
        for (int32_t k = 0; k < channels; ++k) words[k] = u;
        const uint32_t tint = (uint32_t(colour.separationValue) * c) >> 15;
        words[direct] = uint16_t(tint > 0xfffe ? 0xfffe : tint);
        p->family = g->blendSpace ? g->blendSpace->model : uint32_t(g->processCount);
    } else if (g->processCount > 0) {
        BlendSpace* groupSpace = g->blendSpace ? g->blendSpace : st->defaultSpace;
        if (!groupSpace || !groupSpace->currentColour) return E_configurationerror;
        // The graphics state holds the colour in every device model: the
        // group's space takes its own words from there, scaled by the opacity.
        // A colour that leaves channels unpainted (overprint) composites
        // marking them, in a group of its own under another blend mode.
        if (groupSpace->currentColour(ctx, st, words, c) != 0) {
            // The mode is kept because the next line may overwrite it, and the group decision
            // depends on the original.
            const int32_t before = blend;
            if (!((colour.family & 0x80000u) && blend == BM_MULTIPLY)) blend = BM_OVERPRINT;
            if (!needGroup && before != BM_NORMAL && before != BM_OVERPRINT && allowGroup) {
                needGroup = true;
                if (c != 0x8000) {
                    // The first call scaled the words by c. They are fetched again at full opacity
                    // so that they agree with the header words set next; the shape words keep
                    // their values.
                    groupSpace->currentColour(ctx, st, words, 0x8000);
                    p->header[0] = p->header[2] = 0x8000;
                }
            }
        }
        p->family = (colour.family & 0x01fc0000u) | (groupSpace->model & ~kBlendSpaceProfile);
    }
    if (needGroup) {
        // Opened last, so that the finished colour and header are what gets carried into the
        // group's node.
        const int e = openImplicitGroup(ctx, st);
        if (e) return e;
    }
    // Written through the state because p may no longer be the current node.
    st->currentPaint->blendMode = blend;
    return 0;
}
