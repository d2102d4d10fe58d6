// Shading patterns: the painted area is optionally filled with the shading's
// Background, the box to be shaded is worked out, and the shading procedure of
// the shading's type renders it as an image sent down the chain.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "pagedevice.h"
#include "patternpaint.h"

// The index is the shading type itself, and the shading step reads entries 1 to 7, so a table put
// in its place needs at least eight. A null entry makes the step fail with E_rangecheck.
const ShadingProc* gPatShadingProcs = shadingProcTable;

namespace {

// The stages run in this order with two shortcuts: an empty clip goes from ST_BEGIN to ST_UNWIND,
// and a shading without a Background skips ST_BACKGROUND_FILL.
enum : int32_t {
    ST_BBOX = 1,
    ST_BEGIN,
    ST_SAVE,
    ST_BACKGROUND,
    ST_BACKGROUND_FILL,
    ST_TRANSFERS,
    ST_BOXES,
    ST_SHADE,
    ST_RESTORE,
    ST_END,
    ST_UNWIND,
    ST_DONE,
};

struct ShadeFrame {
    int32_t stage;
    PatPaint paint;   // pattern counted
    PathObj* bounds;  // counted, or none
    // The box to be shaded, from the bounds or else the clip. The next field is the part of it
    // inside the clip box.
    int32_t area[4];
    int32_t clip[4];
    int32_t depth;
    int32_t saved;    // the step's own gsave is outstanding
};

// Releases references only. Saves still outstanding after an error are left to paintCleanup, which
// unwinds past them to the save of the whole paint.
int shadeCleanup(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<ShadeFrame>(f);
    VmContext* ctx = f->ctx;
    if (d->bounds) pathRelease(ctx, d->bounds);
    d->bounds = nullptr;
    patReleasePattern(ctx, &d->paint.pattern);
    return 1;
}

// The colour of the graphics state leaves the pattern: [/Pattern base] becomes base.
void clearPatternColour(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    ColourRecord& c = gs->colour;
    if (c.family & FAM_PATTERN) {
        c.family &= ~uint32_t(FAM_PATTERN);
        if (vmIsType(c.space, VT_ARRAY) && vmArr(c.space)->h.length > 1) {
            const VmValue base = vmArr(c.space)->elems[1];
            // Counted before the array is released, because the array may hold the only reference
            // to its base.
            objAddRef(base);
            objRelease(ctx, c.space);
            c.space = base;
        }
    }
    objRelease(ctx, c.pattern);
    c.pattern = VM_NULL;
}

// The Background colour set as the current colour under a gsave of its own.
// The record holds the Background's components only: setting them works out
// the device values, and a tint transform or transfer procedure may run (2).
int setBackgroundColour(VmContext* ctx, ShadingRecord* s) {
    if (int e = gsSave(ctx); e && e != VM_NOTHANDLED) return e;
    int r = patOk(devSetColourSpace(ctx, s->backgroundColour.space, s->backgroundColour.family & ~0x1FC0000u));
    GsState* gs = gsCurrent(ctx);
    if (!r) r = colourCopy(ctx, &gs->colour, 1, &s->backgroundColour);
    if (r) return r;
    gs = gsCurrent(ctx);
    ColourRecord* c = &gs->colour;
    const int op = (gs->sp.paintFlags & PF_OVERPRINT) ? 1 : 0;
    const int mode = (gs->sp.paintFlags & PF_OPMODE) ? 1 : 0;
    const float* v = s->backgroundColour.components;
    c->family |= FAM_FORCE;
    // The order of the tests picks how the components are read: an index is rounded (2.6 becomes
    // 3), a Separation takes one tint, DeviceN a list, and the rest plain components.
    if (c->family & FAM_INDEXED) return colourSetIndex(ctx, c, int32_t(std::lround(v[0])), op, mode);
    if (c->family & FAM_SEPARATION) return colourSetTint(ctx, c, v[0], op, mode);
    if (c->family & FAM_DEVICEN) {
        // At most four tints are taken from the record's components. With six colorants, the last
        // two stay as colourCopy left them.
        for (int i = 0; c->tints && i < c->colorantCount && i < 4; ++i) c->tints[i] = v[i];
        return colourSetDeviceNTints(ctx, c, DN_RECORD_TINTS, op);
    }
    return colourStoreComponents(ctx, c, v, op, mode);
}

int fillBackground(VmContext* ctx, ShadeFrame* d) {
    int r = patOk(devForwardSetColour(ctx, 0, d->paint.target));
    if (!r) {
        GsState* gs = gsCurrent(ctx);
        // The clip is already the painted area, so filling the clip path with its own rule covers
        // exactly that area.
        r = patOk(devFillPath(ctx, gs->clip, (gs->stateFlags & SF_EOCLIP) ? 1 : 0, d->paint.target));
    }
    // Restored even after a failed fill, to take away the Background colour; the error of the fill
    // is the one reported.
    const int g = patOk(gsRestore(ctx));
    return r ? r : g;
}

// Each stage stores its successor before it calls out, so a pushed frame or a new entry continues
// with the next stage. The pattern is looked up again on each entry, and the frame's reference
// keeps it alive in between.
VmValue shadeStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<ShadeFrame>(f);
    PatternRecord* p = patternOf(d->paint.pattern);
    if (!p || !p->shading) return VmValue(E_VMerror);
    ShadingRecord* s = p->shading;
    for (;;) {
        switch (d->stage) {
        case ST_BBOX: {
            d->stage = ST_BEGIN;
            if (p->bboxPath) {
                int r = clipIntersectPath(ctx, p->bboxPath, 0);
                if (r == 0) r = devForwardClipPath(ctx, p->bboxPath, 0, d->paint.target);
                r = patOk(r);
                if (r == VM_PUSHED) return VmValue(r);
                if (r) return VmValue(r);
            }
            continue;
        }
        case ST_BEGIN: {
            const VmValue clip = clipCurrentShape(ctx);
            if (vmIsCode(clip)) return clip;
            // Nothing can show, so the step goes straight to the unwinding. PAT_BEGIN has not been
            // sent at this point and PAT_END is skipped with it, which keeps the two paired.
            if (shapeIsEmpty(shapeOf(clip))) {
                d->stage = ST_UNWIND;
                continue;
            }
            clearPatternColour(ctx);
            d->stage = ST_SAVE;
            const uint32_t bgFamily = s->backgroundColour.family & ~0x1FC0000u;
            // The first value is 3 only when there is a Background in RGB, and -1 in all other
            // cases.
            const int32_t k = s->background && bgFamily == FAM_RGB ? 3 : -1;
            int32_t block[3] = {k, -1, 2};
            const int r = patOk(devForwardControl(ctx, PAT_BEGIN, block, sizeof block, d->paint.target));
            if (r) return VmValue(r);
            continue;
        }
        case ST_SAVE: {
            d->stage = ST_BACKGROUND;
            if (int e = gsSave(ctx); e && e != VM_NOTHANDLED) return VmValue(e);
            // Tells ST_RESTORE that there is a save to give back.
            d->saved = 1;
            continue;
        }
        case ST_BACKGROUND: {
            // The default successor; it is replaced below when there is a Background to paint.
            d->stage = ST_TRANSFERS;
            if (s->background != 1) continue;
            d->stage = ST_BACKGROUND_FILL;
            const int r = patOk(setBackgroundColour(ctx, s));
            if (r == VM_PUSHED) return VmValue(r);
            if (r) return VmValue(r);
            continue;
        }
        case ST_BACKGROUND_FILL:
            d->stage = ST_TRANSFERS;
            if (int e = fillBackground(ctx, d)) return VmValue(e);
            continue;
        case ST_TRANSFERS: {
            // A device below that writes the samples through the state's
            // transfers itself (control 0x10A13) has the tables sampled under
            // the step's save; others paint the samples as they come.
            d->stage = ST_BOXES;
            // Stays 0 when no device answers, since patOk turns VM_NOTHANDLED into success, and
            // the tables are then not sampled.
            int32_t wanted = 0;
            const int r = patOk(devForwardControl(ctx, PAT_TRANSFER_TABLES, &wanted, sizeof wanted, d->paint.target));
            if (r) return VmValue(r);
            if (!wanted) continue;
            const int e = colourSampleTransfers(ctx, &s->colour);
            if (e == VM_PUSHED) return VmValue(e);
            if (e) return VmValue(e);
            continue;
        }
        case ST_BOXES: {
            d->stage = ST_SHADE;
            int32_t c[4];
            if (int e = patClipBox(ctx, c)) return VmValue(e);
            if (d->bounds) {
                PathObj* b = d->bounds;
                if (!(b->boundsState & PB_VALID)) pathComputeBBox(ctx, b);
                const float* v = b->bounds;  // x0, x1, y0, y1
                // Converting a float outside the int32 range is undefined, so the value is limited
                // to a thousand million either way first.
                auto clamp = [](double x) { return int32_t(std::max(-1.0e9, std::min(1.0e9, x))); };
                // Rounded outwards so that partly covered pixels are included: x 12.3 to 60.2 and
                // y 0.5 to 18.1 give 12, 0, 61, 19.
                d->area[0] = clamp(std::floor(v[0]));
                d->area[1] = clamp(std::floor(v[2]));
                d->area[2] = clamp(std::ceil(v[1]));
                d->area[3] = clamp(std::ceil(v[3]));
            } else {
                std::memcpy(d->area, c, sizeof c);
            }
            // Intersection of the two boxes: a clip box of 10, 5, 50, 20 and the area 12, 0, 61,
            // 19 give 12, 5, 50, 19. Boxes that do not meet leave a minimum above its maximum.
            d->clip[0] = std::max(c[0], d->area[0]);
            d->clip[1] = std::max(c[1], d->area[1]);
            d->clip[2] = std::min(c[2], d->area[2]);
            d->clip[3] = std::min(c[3], d->area[3]);
            // For types other than 2, the devices below may narrow both boxes, each through a call
            // of its own.
            if (s->type != 2) {
                int r = patOk(devForwardControl(ctx, PAT_CLIP_BOUNDS, d->area, sizeof d->area, d->paint.target));
                if (!r) r = patOk(devForwardControl(ctx, PAT_CLIP_BOUNDS, d->clip, sizeof d->clip, d->paint.target));
                if (r) return VmValue(r);
            }
            continue;
        }
        case ST_SHADE: {
            d->stage = ST_RESTORE;
            // An empty area or a type outside 1 to 7 paints nothing and is no error; the closing
            // stages still run.
            if (d->area[2] > d->area[0] && d->area[3] > d->area[1] && s->type >= 1 && s->type <= 7) {
                const ShadingProc proc = gPatShadingProcs[s->type];
                if (!proc) return VmValue(E_rangecheck);
                const int r = proc(ctx, p, d->area[0], d->area[1], d->area[2], d->area[3], d->clip, d->paint.target,
                                   d->depth);
                if (r) return VmValue(r);
            }
            continue;
        }
        case ST_RESTORE: {
            d->stage = ST_END;
            if (d->saved) {
                // Cleared first, so the save is given back once only.
                d->saved = 0;
                const int r = patOk(gsRestore(ctx));
                if (r == VM_PUSHED) return VmValue(r);
                if (r) return VmValue(r);
            }
            continue;
        }
        case ST_END: {
            d->stage = ST_UNWIND;
            const int r = patOk(devForwardControl(ctx, PAT_END, nullptr, 0, d->paint.target));
            if (r) return VmValue(r);
            continue;
        }
        case ST_UNWIND: {
            d->stage = ST_DONE;
            // Goes back to the save made by the paint step, which also removes the BBox clip and
            // the cleared pattern colour. Stage 6 of the paint step then finds its save gone and
            // leaves it at that.
            const int r = patOk(gsUnwindTo(ctx, d->paint.target, kPatternSaveKind));
            if (r && r != VM_PUSHED) return VmValue(r);
            continue;
        }
        default: return 0;
        }
    }
}

// The tint transform leaves output i at zero (an exponential function whose
// C0 and C1 for i are both near zero, or a stitching function of such).
bool leavesZero(VmContext* ctx, VmValue fn, int i, int depth) {
    // The depth limit ends the search in stitching functions that nest too deeply or contain
    // themselves. Whatever cannot be read counts as not leaving zero.
    if (depth > 8 || !vmIsType(fn, VT_DICT)) return false;
    const VmValue type = formsGet(ctx, fn, SN_FunctionType);
    if (!vmIsInt(type)) return false;
    if (vmIntOf(type) == 3) {
        const VmValue fs = formsGet(ctx, fn, SN_Functions);
        if (!vmIsType(fs, VT_ARRAY) || vmArr(fs)->h.length == 0) return false;
        // Each part covers a stretch of the input, so a single part that gives colour is enough to
        // say no.
        for (int64_t k = 0; k < int64_t(vmArr(fs)->h.length); ++k)
            if (!leavesZero(ctx, vmArr(fs)->elems[k], i, depth + 1)) return false;
        return true;
    }
    if (vmIntOf(type) != 2) return false;
    auto value = [&](int sys, float dflt) {
        const VmValue a = formsGet(ctx, fn, sys);
        // A missing C0 or C1 has one element by default, so the default applies to output 0 only.
        // An unreadable entry gives 1, which keeps the output from counting as zero.
        if (a == VM_EMPTY) return i == 0 ? dflt : 1.0f;
        float v = 1.0f;
        if (!vmIsType(a, VT_ARRAY) || int64_t(vmArr(a)->h.length) <= i || !objGetFloat(vmArr(a)->elems[i], &v)) return 1.0f;
        return v;
    };
    // Both ends must be near zero: 0.01 passes, 0.02 does not.
    return std::fabs(value(SN_C0, 0.0f)) < 0.015f && std::fabs(value(SN_C1, 1.0f)) < 0.015f;
}

VmValue spaceElement(VmValue space, int i) {
    if (!vmIsType(space, VT_ARRAY) || int64_t(vmArr(space)->h.length) <= i) return VM_EMPTY;
    return vmArr(space)->elems[i];
}

}  // namespace

// Only sets the step up; shadeStep does the work later. The frame counts the pattern and the
// bounds for itself, so the caller's references are untouched.
int patShadingPush(VmContext* ctx, const PatPaint* paint, PathObj* bounds, int depth) {
    VmFrame* f = vmPushFrameNamed(ctx, shadeStep, shadeCleanup, 0, SN_at_painttype2pattern, sizeof(ShadeFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<ShadeFrame>(f);
    d->stage = ST_BBOX;
    d->paint = *paint;
    if (vmIsHeap(d->paint.pattern)) objAddRef(d->paint.pattern);
    d->bounds = bounds;
    if (bounds) pathRetain(bounds);
    d->depth = depth;
    return VM_PUSHED;
}

uint32_t shadeBackgroundOverprintMask(VmContext* ctx, ColourRecord* c) {
    uint32_t mask = devOverprintChannelMask(ctx, c, 1);
    const bool devn = (c->family & FAM_DEVICEN) != 0;
    if ((c->family & FAM_SEPARATION) && !devn) {
        // Element 3 of a Separation or DeviceN space is the tint transform; element 1 holds the
        // names.
        if (leavesZero(ctx, spaceElement(c->space, 3), 0, 0)) {
            for (int i = 0; i < 5; ++i) c->deviceValues[i] = 0xFFFF;
            mask &= ~0x1080000u;
        }
        return mask;
    }
    if (!devn) return mask;
    const VmValue names = spaceElement(c->space, 1);
    const VmValue tint = spaceElement(c->space, 3);
    if (!vmIsType(names, VT_ARRAY)) return mask;
    struct Named {
        int sys;
        uint32_t bit;
    } const process[] = {{SN_Cyan, 0x100000}, {SN_Magenta, 0x200000}, {SN_Yellow, 0x400000}, {SN_Black, 0x800000}};
    const int ignored[] = {SN_Red, SN_Green, SN_Blue, SN_Gray, SN_All, SN_None};
    // Collects the bits of the colorants whose output is not left at zero. Names outside the four
    // process colours share 0x1000000, so two of them count as one mark below.
    uint32_t needed = 0;
    const int64_t n = std::min<int64_t>(int64_t(vmArr(names)->h.length), 32);
    for (int64_t i = 0; i < n; ++i) {
        const VmValue name = vmLiteral(vmArr(names)->elems[i]);
        if (!vmIsName(name)) continue;
        bool skip = false;
        for (int sys : ignored) skip = skip || name == nameSystem(ctx, sys);
        if (skip) continue;
        uint32_t bit = 0x1000000;
        for (const Named& p : process)
            if (name == nameSystem(ctx, p.sys)) bit = p.bit;
        if (leavesZero(ctx, tint, int(i), 0))
            mask &= ~(bit | 0x80000u);
        else
            needed |= bit;
    }
    int marks = 0;
    for (uint32_t b = 0x100000; b <= 0x1000000; b <<= 1) marks += (needed & b) ? 1 : 0;
    // With only Cyan needed, needed is 0x100000, and the result gets 0xE00000 and 0x80000. With
    // Cyan and Black there are two marks, and the four process bits are cleared instead. Both
    // returns leave 0x1000000 as the loop left it.
    if (marks == 1) return (mask & ~0xF80000u) | (~needed & 0xF00000u) | 0x80000u;
    return (mask & ~0xF80000u) | 0x80000u;
}
