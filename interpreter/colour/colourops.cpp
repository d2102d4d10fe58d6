// The colour operators and the setcolor machinery. Work that needs PostScript
// procedures (Indexed lookups, tint transforms) runs as continuation frames
// ("setcolor", "@indexedmap", "@tinttransform", "@deviceNmap").
#include "colourops.h"

#include <cmath>
#include <cstring>

#include "graphics.h"
#include "pagedevice.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace {

// Full scale of the 16-bit colour values in this code, 65534. Inks are stored inverted as kOne
// minus the amount, so full ink is 0 and no ink is kOne.
constexpr uint16_t kOne = 0xfffe;

// Answers VM_EMPTY for a value that is not an array or is too short, so callers can chain lookups
// through nested spaces and test only the last result.
VmValue element(VmValue space, int i) {
    if (!vmIsType(space, VT_ARRAY) || vmObj(space)->length <= i) return VM_EMPTY;
    return objArrayGet(vmArr(space), i);
}

// Scales 0..1 to 0..65534 with rounding: 0.5 gives 32767. The negated test also catches NaN, which
// becomes 0 instead of reaching the integer cast.
uint16_t unit16(float x) {
    if (!(x >= 0)) x = 0;
    if (x > 1) x = 1;
    return uint16_t(std::floor(double(x) * 65534.0 + 0.5));
}

float clamp01(float x) { return !(x >= 0) ? 0 : x > 1 ? 1 : x; }

// Compares addresses, not contents: a record that merely equals the current colour is not the
// graphics state's own. The setters here use it to decide whether the devices hear of a change.
bool isGsColour(VmContext* ctx, const ColourRecord* r) {
    GsState* gs = gsCurrent(ctx);
    return gs && r == &gs->colour;
}

int overprintOf(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    return gs && (gs->sp.paintFlags & PF_OVERPRINT) ? 1 : 0;
}
int overprintModeOf(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    return gs && (gs->sp.paintFlags & PF_OPMODE) ? 1 : 0;
}

// The space under Pattern and Indexed wrappers (where components are read).
VmValue baseOf(VmValue space, uint32_t family, uint32_t strip) {
    // Pattern is the outer wrapper, so it comes off first. With both bits in strip, a Pattern over
    // Indexed gives the Indexed base; with FAM_PATTERN alone the Indexed array itself stays, for
    // reading its limit and lookup.
    if ((family & FAM_PATTERN) && (strip & FAM_PATTERN)) space = element(space, 1);
    if ((family & FAM_INDEXED) && (strip & FAM_INDEXED)) space = element(space, 1);
    return space;
}

// The Separation or DeviceN space of a record (through Pattern and Indexed).
VmValue colorantSpaceOf(const ColourRecord* r) { return baseOf(r->space, r->family, FAM_PATTERN | FAM_INDEXED); }

int pushReal(VmContext* ctx, float v) {
    VmReal* r = vmNewReal(ctx, v);
    if (!r) return E_VMerror;
    const int e = vmPush(ctx, vmVal(r));
    // A failed push has not taken the new real, so its reference is dropped here.
    if (e) objRelease(ctx, vmVal(r));
    return e;
}

// Pushes all n numbers or none: when number i fails, the i already pushed are popped again, so
// callers need no clean-up of a partial result.
int pushReals(VmContext* ctx, const float* v, int n) {
    for (int i = 0; i < n; ++i)
        if (int e = pushReal(ctx, v[i])) {
            vmPop(ctx, i);
            return e;
        }
    return 0;
}

// The frame shared by the four continuations.
struct SetcolorFrame {
    // The step to run next. It is moved on before a call that may push another frame, so that the
    // step does not repeat when control comes back.
    int32_t stage;
    int32_t overprint;
    int32_t overprintMode;
    int32_t spare;
    // Borrowed: the frame takes no reference, so the record has to stay in place until the frame
    // has finished.
    ColourRecord* record;
    // Stack count when the operands were last known to be on top; popArg removes operands only
    // while the count still matches.
    int64_t operandTop;
    VmValue held;  // a procedure being run (counted)
    float tint;
    int32_t index;
};

// Code 2 leaves the frame's data alone. The other codes drop the procedure reference, and held is
// reset so that the same reference is not released twice.
int frameControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<SetcolorFrame>(f);
    if (code == 2) return 1;
    objRelease(f->ctx, d->held);
    d->held = VM_NULL;
    return 1;
}

SetcolorFrame* pushFrame(VmContext* ctx, VmStepProc step, int sysName, ColourRecord* r, int op, int mode, int* error) {
    VmFrame* f = vmPushFrameNamed(ctx, step, frameControl, 0, sysName, sizeof(SetcolorFrame));
    if (vmFrameFailed(f)) {
        *error = vmFrameCode(f) == E_execstackoverflow ? E_execstackoverflow : E_VMerror;
        return nullptr;
    }
    auto* d = vmFrameDataAs<SetcolorFrame>(f);
    std::memset(d, 0, sizeof *d);
    d->record = r;
    d->overprint = op;
    d->overprintMode = mode;
    // The zeroed data already starts at stage 0, but held needs a real null value, since
    // frameControl releases it even if no procedure was ever run.
    d->held = VM_NULL;
    return d;
}

// The frame holds its own reference while the procedure runs, because the procedure may replace
// the colour space that owns it. The next stage releases it.
VmValue runProc(SetcolorFrame* d, VmValue proc) {
    objAddRef(proc);
    d->held = proc;
    return proc;
}

VmValue tintTransformOf(const ColourRecord* r) { return element(colorantSpaceOf(r), 3); }

// Pops the n operands only if the stack is still as high as when they were noted; otherwise they
// have been consumed or moved and nothing is touched.
int popArg(VmContext* ctx, int64_t operandTop, int n) {
    if (vmStackCount(ctx) == operandTop) vmPop(ctx, n);
    return 0;
}

// --- Continuations ---------------------------------------------------------------------------

VmValue tintTransformStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<SetcolorFrame>(f);
    switch (d->stage) {
    case 0:
        // The tint is the procedure's only operand. It leaves the alternate space's components on
        // the stack, which stage 1 reads.
        if (int e = pushReal(ctx, d->tint)) return VmValue(e);
        d->stage = 1;
        return runProc(d, tintTransformOf(d->record));
    case 1: {
        objRelease(ctx, d->held);
        d->held = VM_NULL;
        // Set before the components are stored, because that may push frames of its own; on return
        // from them this step then falls to the default case.
        d->stage = 2;
        const int r = colourSetFromStack(ctx, d->record, colourStackTop(ctx), d->overprint, d->overprintMode);
        return VmValue(r);
    }
    default: return 0;
    }
}

VmValue deviceNMapStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<SetcolorFrame>(f);
    switch (d->stage) {
    // Nothing is pushed here: colourSetDeviceNTints has already put the tints on the stack for the
    // procedure.
    case 0: d->stage = 1; return runProc(d, tintTransformOf(d->record));
    case 1: {
        objRelease(ctx, d->held);
        d->held = VM_NULL;
        d->stage = 2;
        return VmValue(colourSetFromStack(ctx, d->record, colourStackTop(ctx), d->overprint, d->overprintMode));
    }
    default: return 0;
    }
}

VmValue indexedMapStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<SetcolorFrame>(f);
    ColourRecord* r = d->record;
    // Only the Pattern wrapper is removed, since the limit and the lookup are elements 2 and 3 of
    // the Indexed array itself.
    const VmValue indexed = baseOf(r->space, r->family, FAM_PATTERN);
    const VmValue lookup = element(indexed, 3);
    switch (d->stage) {
    case 0:
        if (vmIsType(lookup, VT_STRING)) {
            // A DeviceN base with a string table: the bytes are the tints.
            const int n = r->colorantCount;
            VmString* s = vmStr(lookup);
            for (int i = 0; i < n; ++i) {
                // The table holds n bytes for each index: with 3 colorants, index 2 reads bytes 6
                // to 8. The product is 64-bit, and bytes past the end of the string count as tint
                // 0.
                const int64_t at = int64_t(r->index) * n + i;
                r->tints[i] = at < s->h.length ? s->chars[at] / 255.0f : 0;
            }
            d->stage = 2;
            // DN_RECORD_TINTS says the tints are already in the record, so no operands are read or
            // popped.
            return VmValue(colourSetDeviceNTints(ctx, r, DN_RECORD_TINTS, d->overprint));
        }
        if (int e = vmPush(ctx, vmInt(r->index))) return VmValue(e);
        d->stage = 1;
        return runProc(d, lookup);
    case 1:
        objRelease(ctx, d->held);
        d->held = VM_NULL;
        d->stage = 2;
        // The lookup procedure has left the base space's components; the record's family decides
        // whether they are read as tints, as one tint or as plain components.
        return VmValue(colourSetComponents(ctx, r, colourStackTop(ctx), d->overprint, d->overprintMode));
    default: return 0;
    }
}

VmValue setcolorStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<SetcolorFrame>(f);
    ColourRecord* r = d->record;
    // Stages that only choose the next one continue the loop; those that push work or finish leave
    // it with a result.
    for (;;) {
        switch (d->stage) {
        case 0:
            if (r->family & FAM_PATTERN) {
                // Taken before colourSetPattern pops the pattern, when the count can still be
                // compared with operandTop.
                const bool top = vmStackCount(ctx) == d->operandTop;
                const int e = colourSetPattern(ctx, r);
                if (e == VM_PUSHED) {
                    // The devices run steps of their own (a converter sampling a
                    // shading's colour): the rest follows when they are done.
                    d->stage = 1;
                    return VM_PUSHED;
                }
                // Not an error here: the pattern brings its own colour, so no components are read
                // for it.
                if (e == VM_NOTHANDLED) {
                    d->operandTop = colourStackTop(ctx);
                    d->stage = 2;
                    // A shading pattern's own colour gets its image colour caches.
                    const PatternInstanceHead* p = colourPatternInstanceOf(r->pattern);
                    if (p && p->patternType == 2 && p->colour)
                        return VmValue(colourPreparePaint(ctx, nullptr, 0, VM_NULL, p->colour));
                    continue;
                }
                if (e) return VmValue(e);
                // The pattern is gone, so the mark moves down with the stack. With three
                // components under a pattern, the count goes from 4 to 3; had operandTop stayed at
                // 4, popArg would leave the components behind.
                if (top) d->operandTop = colourStackTop(ctx);
            }
            d->stage = 3;
            continue;
        case 1: {
            // As colourSetPattern answers once the devices have the pattern.
            const PatternInstanceHead* p = colourPatternInstanceOf(r->pattern);
            if (p && p->patternType == 1 && p->paintType == 2) {
                d->stage = 3;
                continue;
            }
            d->operandTop = colourStackTop(ctx);
            d->stage = 2;
            if (p && p->patternType == 2 && p->colour)
                return VmValue(colourPreparePaint(ctx, nullptr, 0, VM_NULL, p->colour));
            continue;
        }
        case 2:
            // Coloured tiling and shading patterns read no components.
            d->stage = 4;
            return 0;
        case 3: {
            if (!(r->family & FAM_INDEXED)) {
                d->stage = 4;
                return VmValue(colourSetComponents(ctx, r, d->operandTop, d->overprint, d->overprintMode));
            }
            if (!vmHas(ctx, 1)) return VmValue(E_stackunderflow);
            const VmValue v = vmArg(ctx, 0);
            int32_t index;
            if (!vmIsNumber(v) || !objGetIntRounded(v, &index)) return VmValue(E_typecheck);
            // The stage moves on before colourSetIndex, which may push the lookup's frame; on an
            // error it is put back to 3 and the index operand stays on the stack.
            d->stage = 4;
            int e = 0;
            // An unchanged index costs nothing, unless the record is marked FAM_FORCE or the
            // graphics state's flag 4 asks for the colour to be set again.
            if (index != r->index || (r->family & FAM_FORCE) || (gsCurrent(ctx)->colourFlags & 4))
                e = colourSetIndex(ctx, r, index, d->overprint, d->overprintMode);
            if (e && e != VM_PUSHED) {
                d->stage = 3;
                return VmValue(e);
            }
            // A frame pushed by colourSetIndex runs only after this step returns, so the operand
            // is gone before the lookup procedure sees the stack.
            popArg(ctx, d->operandTop, 1);
            return VmValue(e);
        }
        default: return 0;
        }
    }
}

int storeIndexedString(VmContext* ctx, ColourRecord* r, VmValue base, VmString* s, int32_t index, int op, int mode) {
    const uint32_t bf = uint32_t(colourSpaceFamily(ctx, base));
    if (bf & FAM_SEPARATION) {
        // A Separation base takes one byte for each index: byte 51 is tint 0.2, and an index past
        // the string's end is tint 0.
        const float t = index < s->h.length ? s->chars[index] / 255.0f : 0;
        return colourSetTint(ctx, r, t, op, mode);
    }
    const int n = int(bf & FAM_COUNT);
    float v[4] = {0, 0, 0, 0};
    for (int i = 0; i < n && i < 4; ++i) {
        const int64_t at = int64_t(index) * n + i;
        v[i] = at < s->h.length ? s->chars[at] / 255.0f : 0;
    }
    // The values are passed from a local array, not from r->components, so the record's own
    // components are not overwritten with looked-up ones.
    return colourStoreComponents(ctx, r, v, op, mode);
}

// Family values of a process colorant painted straight from a Separation tint.
void processTint(VmContext* ctx, ColourRecord* r, float tint) {
    const int pi = colourProcessIndex(ctx, r->colorantName);
    // The inverted tint: 0.25 gives 65534 - 16384 = 49150, and a full tint gives 0.
    const uint16_t e = uint16_t(kOne - unit16(tint));
    uint16_t* fv = r->familyValues;
    const int alt = int(r->family & 0xFF);
    // All four values start at full scale, and the cases below lower only those the colorant
    // affects.
    for (int i = 0; i < 4; ++i) fv[i] = kOne;
    if (alt == FAM_RGB) {
        fv[3] = 0;
        switch (pi) {
        // In RGB a colorant lowers the light it absorbs: index 0 lowers the second and third
        // values and keeps the first, while index 4 lowers only the first. Indices 3 and 7 lower
        // all three.
        case 0: fv[1] = fv[2] = e; break;
        case 1: fv[0] = fv[2] = e; break;
        case 2: fv[0] = fv[1] = e; break;
        case 4: fv[0] = e; break;
        case 5: fv[1] = e; break;
        case 6: fv[2] = e; break;
        case 3:
        case 7: fv[0] = fv[1] = fv[2] = e; break;
        case -2: fv[0] = fv[1] = fv[2] = fv[3] = e; break;
        default: break;
        }
    } else if (alt == FAM_CMYK) {
        switch (pi) {
        case 4: fv[0] = e; break;
        case 5: fv[1] = e; break;
        case 6: fv[2] = e; break;
        case 7:
        case 3: fv[3] = e; break;
        case -2: fv[0] = fv[1] = fv[2] = fv[3] = e; break;
        default: break;
        }
    } else {
        // In gray the colorant darkens by its weight: index 1 at tint 0.5 takes away 0.2935 of
        // full scale, index 3 the whole tint. The table bounds the index to 0..7.
        static const float w[8] = {0.299f, 0.587f, 0.114f, 1, 0.299f, 0.587f, 0.114f, 1};
        if (pi >= 0) fv[0] = uint16_t(kOne - unit16(w[pi] * tint));
        else if (pi == -2) fv[0] = fv[1] = fv[2] = fv[3] = e;
    }
}

bool duotoneSpace(VmContext* ctx, const ColourRecord* r) {
    VmValue list = dictStackLookup(ctx, nameFromCString(ctx, "PSDuotoneList"));
    if (!vmIsType(list, VT_ARRAY)) list = dictStackLookup(ctx, nameFromCString(ctx, "PhotoshopDuotoneList"));
    // The lengths have to agree before the names are compared, which also keeps the reads of
    // r->names within the record's colorants.
    if (!vmIsType(list, VT_ARRAY) || vmArr(list)->h.length != r->colorantCount) return false;
    for (int i = 0; i < r->colorantCount; ++i) {
        VmValue n = objArrayGet(vmArr(list), i);
        // Names are compared by identity, so a list entry given as a string is interned first.
        if (vmIsType(n, VT_STRING)) n = nameIntern(ctx, vmStr(n)->chars, size_t(vmStr(n)->h.length));
        if (vmLiteral(n) != r->names[i]) return false;
    }
    const VmValue tt = tintTransformOf(r);
    const VmValue first = element(tt, 0);
    // The transform has to begin with the integer one above the colorant count, 3 for a two-ink
    // space: the tints plus the extra operand beneath them.
    return vmIsInt(first) && vmIntOf(first) == r->colorantCount + 1;
}

}  // namespace

int64_t colourStackTop(VmContext* ctx) { return vmStackCount(ctx); }

// Converts in place. Hue wraps round, while saturation and brightness are limited to 0..1; without
// saturation all three values become the brightness.
void colourHsbToRgb(float* v) {
    const float h = v[0], s = clamp01(v[1]), b = clamp01(v[2]);
    if (v[1] < 0 || s == 0) {
        v[0] = v[1] = v[2] = b;
        return;
    }
    const float h6 = (h - std::floor(h)) * 6;
    // A tiny negative hue can round up to exactly 1 after the wrap, which makes h6 equal 6; the
    // remainder brings that back to sector 0.
    const int i = int(h6) % 6;
    const float f = h6 - float(int(h6));
    const float p = (1 - s) * b, q = (1 - f * s) * b, t = (1 - (1 - f) * s) * b;
    // Each row picks red, green and blue from {b, p, q, t} for one sixth of the hue circle. Hue
    // 0.25 with full saturation and brightness gives sector 1 and f = 0.5, so the row {2, 0, 1}
    // yields 0.5, 1, 0.
    static const int order[6][3] = {{0, 3, 1}, {2, 0, 1}, {1, 0, 3}, {1, 2, 0}, {3, 1, 0}, {0, 1, 2}};
    const float vals[4] = {b, p, q, t};
    for (int k = 0; k < 3; ++k) v[k] = vals[order[i][k]];
}

// Nothing is set yet when this returns VM_PUSHED: operands are checked and the record changes as
// the pushed frame runs.
int colourPushSetcolor(VmContext* ctx, ColourRecord* r, int64_t operandTop, int op, int mode) {
    int e = 0;
    SetcolorFrame* d = pushFrame(ctx, setcolorStep, SN_setcolor, r, op, mode, &e);
    if (!d) return e;
    d->operandTop = operandTop;
    return VM_PUSHED;
}

int colourSetComponents(VmContext* ctx, ColourRecord* r, int64_t operandTop, int op, int mode) {
    if (r->family & FAM_DEVICEN) {
        GsState* gs = gsCurrent(ctx);
        const uint32_t saved = gs->sp.paintFlags;
        // colourSetDeviceNTints takes no overprint mode but reads it from the paint flags, so the
        // caller's mode is lent to the flag for the call. Only that bit is put back afterwards, so
        // other flag changes survive.
        gs->sp.paintFlags = mode ? (saved | PF_OPMODE) : (saved & ~PF_OPMODE);
        const int e = colourSetDeviceNTints(ctx, r, DN_FROM_STACK, op);
        gs->sp.paintFlags = (gs->sp.paintFlags & ~PF_OPMODE) | (saved & PF_OPMODE);
        return e;
    }
    if (r->family & FAM_SEPARATION) {
        if (!vmHas(ctx, 1)) return E_stackunderflow;
        float t;
        if (!objGetFloat(vmArg(ctx, 0), &t)) return E_typecheck;
        const int e = colourSetTint(ctx, r, t, op, mode);
        // The operand is dropped once the tint is accepted, including when a frame is pending, so
        // the tint transform does not find it; on an error it remains.
        if (e == 0 || e == VM_PUSHED) popArg(ctx, operandTop, 1);
        return e;
    }
    return colourSetFromStack(ctx, r, operandTop, op, mode);
}

int colourSetFromStack(VmContext* ctx, ColourRecord* r, int64_t operandTop, int op, int mode) {
    const int n = int(r->family & FAM_COUNT);
    if (!vmHas(ctx, n)) return E_stackunderflow;
    float scratch[4];
    // For Separation, Indexed and DeviceN records the numbers on the stack are alternate or base
    // values. They go to scratch, so that r->components is not overwritten by them.
    const bool own = !(r->family & (FAM_SEPARATION | FAM_INDEXED | FAM_DEVICEN | FAM_STDTINT));
    float* v = own ? r->components : scratch;
    float read[4];
    // The last component is on top, so the first lies n - 1 below it. Everything is read into a
    // local array first: a non-number at any place leaves the record unchanged.
    for (int i = 0; i < n; ++i)
        if (!objGetFloat(vmArg(ctx, n - 1 - i), &read[i])) return E_typecheck;
    std::memcpy(v, read, sizeof(float) * size_t(n));
    const int e = colourStoreComponents(ctx, r, v, op, mode);
    if (e == 0 || e == VM_PUSHED) popArg(ctx, operandTop, n);
    return e;
}

// Turns components into the record's 16-bit family values and updates the devices when something
// changed. CIE-based spaces, including a default space standing in for a device family, leave
// early through cieSetColour.
int colourStoreComponents(VmContext* ctx, ColourRecord* r, const float* values, int op, int mode) {
    GsState* gs = gsCurrent(ctx);
    float v[4];
    const int n = int(r->family & FAM_COUNT);
    for (int i = 0; i < 4; ++i) v[i] = i < n ? values[i] : 0;
    // Three components with the 0x8000 bit are hue, saturation and brightness. They become RGB
    // first, so the rest of the method sees plain RGB.
    if ((r->family & 0x80ff) == 0x8003) colourHsbToRgb(v);
    // A device colour reads back as it is painted: RGB of HSB numbers, each
    // value within 0 to 1 (but for setcmykoverprint, whose values out of range
    // leave a colorant unpainted).
    const uint32_t kind = r->family & ~uint32_t(FAM_ONESHOT | FAM_FORCE | FAM_TRANSIENT);
    // The address test separates a colour set directly from alternate or looked-up values, which
    // are not written back to the components.
    if (values == r->components && (kind == FAM_GRAY || kind == FAM_RGB || kind == FAM_CMYK) &&
        !(n == 4 && (r->family & FAM_ONESHOT))) {
        for (int i = 0; i < n; ++i) r->components[i] = v[i] = clamp01(v[i]);
    }
    uint32_t family = r->family;
    VmValue space = r->space;
    // Default colour spaces stand in for plain device families.
    if ((family & 0xFF) == uint32_t(n) && gs && gs->pd && (n == 1 || n == 3 || n == 4)) {
        const int slot = n == 1 ? 0 : n == 3 ? 1 : 2;
        const uint32_t df = gs->pd->defaultSpaceFamily[slot];
        if (gs->pd->defaultSpace[slot] && (df & FAM_CIE)) {
            // Only the low byte changes to the CIE kind; flag bits such as FAM_FORCE stay for
            // cieSetColour to see.
            family = (family & ~0xFFu) | (df & 0xFF);
            space = gs->pd->defaultSpace[slot];
        }
    }
    if (family & FAM_CIE) {
        if (space == r->space) space = colourCIEBaseSpace(ctx, r->space);
        return cieSetColour(ctx, nullptr, r, v, family, space, op, mode);
    }
    uint16_t fv[4];
    // Starts from the present values, so those beyond this family's n components are kept when the
    // array is copied back.
    std::memcpy(fv, r->familyValues, sizeof fv);
    if (n == 4) {
        const bool unpainted = (family & 0x8000) != 0;
        for (int i = 0; i < 4; ++i) {
            const float x = v[i];
            if (x > 1 || x < 0 || !(x == x)) {
                // With the 0x8000 bit a CMYK value outside 0..1, or NaN, marks its colorant as not
                // painted. Without the bit, values above 1 become full ink (0) and the rest no ink
                // (kOne).
                if (unpainted) fv[i] = kColourNotPainted;
                else fv[i] = x > 1 ? 0 : kOne;
            } else {
                fv[i] = uint16_t(kOne - uint16_t(std::floor(double(x) * 65534.0 + 0.5)));
            }
        }
    } else if (n == 3) {
        float lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
        // When the control answers with a nonzero second word for this profile, the components run
        // 0..100 and -128..127 instead of 0..1. A first component of 50 then scales to 32767.
        if (r->profileIndex >= 0) {
            int32_t block[2] = {r->profileIndex, 0};
            const int q = devControl(ctx, 0x36, block, sizeof block);
            if (q == 0 && block[1]) {
                lo[0] = 0;
                hi[0] = 100;
                lo[1] = lo[2] = -128;
                hi[1] = hi[2] = 127;
            }
        }
        for (int i = 0; i < 3; ++i) {
            double t = (double(v[i]) - lo[i]) / (hi[i] - lo[i]) * 65534.0;
            t = std::floor(t + 0.5);
            // Limits to 0..65534 before the cast; NaN fails the comparison and becomes 0.
            fv[i] = uint16_t(!(t > 0) ? 0 : t > kOne ? kOne : t);
        }
    } else {
        for (int i = 0; i < n; ++i) fv[i] = unit16(v[i]);
    }
    // Only the n values in use are compared, and a family with any of the 0xf00 bits does not
    // count as unchanged, so such a colour goes on to the device update.
    const bool same = std::memcmp(fv, r->familyValues, sizeof(uint16_t) * size_t(n)) == 0 && !(r->family & 0xf00);
    std::memcpy(r->familyValues, fv, sizeof fv);
    const bool force = (r->family & FAM_FORCE) != 0;
    // Both marks hold for a single colour. They are cleared before the early return too, or the
    // next colour would inherit them.
    r->family &= ~(0x8000u | FAM_FORCE);
    if (same && !force && !(gs && (gs->colourFlags & 4))) return 0;
    return colourUpdateDeviceValues(ctx, r, family & 0x7fff, op, mode);
}

int colourSetIndex(VmContext* ctx, ColourRecord* r, int32_t index, int op, int mode) {
    const VmValue indexed = baseOf(r->space, r->family, FAM_PATTERN);
    int32_t hival = 0;
    objGetIntRounded(element(indexed, 2), &hival);
    // An index out of range is not an error: it is limited to 0..hival, and the limited value is
    // what the record keeps.
    if (index < 0) index = 0;
    if (index > hival) index = hival;
    r->index = uint16_t(index);
    const VmValue base = element(indexed, 1);
    const VmValue lookup = element(indexed, 3);
    // A procedure has to run as PostScript, and a DeviceN base fills the record's tint table, so
    // both go through a frame that takes the index from r->index. Other string tables are looked
    // up at once.
    if (!vmIsType(lookup, VT_STRING) || (r->family & FAM_DEVICEN)) {
        int e = 0;
        if (!pushFrame(ctx, indexedMapStep, SN_at_indexedmap, r, op, mode, &e)) return e;
        return VM_PUSHED;
    }
    return storeIndexedString(ctx, r, base, vmStr(lookup), index, op, mode);
}

// Three ways to paint a tint: a standard transform is multiplied out here, a process colorant sets
// the family values directly, and the rest run the space's tint transform in a frame.
int colourSetTint(VmContext* ctx, ColourRecord* r, float tint, int op, int mode) {
    tint = clamp01(tint);
    r->tint = tint;
    r->invertedTint = uint16_t(kOne - unit16(tint));
    r->separationValue = r->invertedTint;
    if (r->family & FAM_STDTINT) {
        const VmValue tt = tintTransformOf(r);
        float cmyk[4];
        // The first four elements of a standard transform are the CMYK of the full ink: at tint
        // 0.5 a component of 0.8 gives 0.4. No PostScript has to run.
        for (int i = 0; i < 4; ++i) {
            float c;
            if (!objGetFloat(element(tt, i), &c)) return E_typecheck;
            cmyk[i] = tint * c;
        }
        return colourStoreComponents(ctx, r, cmyk, op, mode);
    }
    if (colourIsProcessColorant(ctx, r->colorantName, r->family)) {
        processTint(ctx, r, tint);
        const uint32_t family = r->family;
        // The same one-colour marks as in colourStoreComponents are cleared here, because this way
        // does not pass through it.
        r->family &= ~(0x8000u | FAM_FORCE);
        return colourUpdateDeviceValues(ctx, r, family & 0x7fff, op, mode);
    }
    int e = 0;
    SetcolorFrame* d = pushFrame(ctx, tintTransformStep, SN_at_tinttransform, r, op, mode, &e);
    if (!d) return e;
    d->tint = tint;
    return VM_PUSHED;
}

int colourSetDeviceNTints(VmContext* ctx, ColourRecord* r, int operands, int op) {
    const int n = r->colorantCount;
    if (!r->tints) return E_typecheck;
    if (operands == DN_FROM_STACK) {
        if (!vmHas(ctx, n)) return E_stackunderflow;
        float t[64];
        for (int i = 0; i < n; ++i) {
            float x;
            if (!objGetFloat(vmArg(ctx, n - 1 - i), &x)) return E_typecheck;
            // The first 64 tints are gathered before any of them is stored, so that a wrong
            // operand among them leaves their stored values as they were.
            if (i < 64) t[i] = x;
            else r->tints[i] = clamp01(x);
        }
        for (int i = 0; i < n && i < 64; ++i) r->tints[i] = clamp01(t[i]);
    }
    for (int i = 0; i < n; ++i) {
        r->tints16[i] = uint16_t(kOne - unit16(r->tints[i]));
        // Starts out equal to the untransferred tint, so the two agree where no transfer function
        // is applied.
        r->transferredTints[i] = r->tints16[i];
    }
    GsState* gs = gsCurrent(ctx);
    const int mode = overprintModeOf(ctx);
    if (!r->someColorantMissing) {
        if (operands == DN_FROM_STACK) vmPop(ctx, n);
        r->family &= ~FAM_TRANSIENT;
        // The tints are stored, but neither overprint preparation nor the devices follow for a
        // record with this mark.
        if (r->family & FAM_NONOTIFY) return 0;
        if (gs->stateFlags & SF_NOTRANSFER) {
            gsOverprintPrepare(ctx, r, op, mode);
            if (!isGsColour(ctx, r)) return 0;
            const int e = devSetColour(ctx, 0);
            // A device chain that does not handle the call is no failure: the tints stay in the
            // record.
            return e == VM_NOTHANDLED ? 0 : e;
        }
        return colourPushDeviceNTransfer(ctx, r, op, mode);
    }
    // Some colorant cannot be painted: the tint transform gives the alternate.
    int e = 0;
    // The frame is pushed while the operands are still on the stack, so a failure here leaves them
    // for the error handler. They are then popped and pushed again as limited tints for the
    // transform.
    SetcolorFrame* d = pushFrame(ctx, deviceNMapStep, SN_at_deviceNmap, r, op, mode, &e);
    if (!d) return e;
    if (operands == DN_FROM_STACK) vmPop(ctx, n);
    // Duotone prologs expect a true beneath the tints when their colorant list is this space's.
    if (duotoneSpace(ctx, r))
        if (int pe = vmPush(ctx, VM_TRUE)) return pe;
    if (int pe = pushReals(ctx, r->tints, n)) return pe;
    return VM_PUSHED;
}

PatternInstanceHead* colourPatternInstance(VmValue dict) {
    if (!vmIsType(dict, VT_DICT)) return nullptr;
    VmObject* att = vmDictOf(dict)->storage->attached;
    if (!att || att->type != VT_PATTERN) return nullptr;
    auto* p = reinterpret_cast<PatternInstanceHead*>(att);
    // The instance has to name this very dictionary value; otherwise the dictionary is not taken
    // for a pattern.
    return p->dict == dict ? p : nullptr;
}

const PatternInstanceHead* colourPatternInstanceOf(VmValue pattern) {
    return vmIsType(pattern, VT_PATTERN) ? reinterpret_cast<const PatternInstanceHead*>(vmObj(pattern)) : nullptr;
}

// Answers 0 when components follow (uncoloured tiling), VM_NOTHANDLED when the pattern has its own
// colour, and VM_PUSHED when device work has to finish first. setcolorStep chooses its next stage
// from this.
int colourSetPattern(VmContext* ctx, ColourRecord* r) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue dict = vmArg(ctx, 0);
    PatternInstanceHead* p = colourPatternInstance(dict);
    if (!p) return E_typecheck;
    // The new reference is taken before the old one is dropped, since both may be the same
    // instance when a pattern is set again.
    objAddRef(vmVal(p));
    objRelease(ctx, r->pattern);
    r->pattern = vmVal(p);
    // Read before the pop, which may free the dictionary (the record outlives it).
    const VmValue icc =
        p->patternType == 1 && p->paintType == 2 ? dictGetSysName(ctx, vmDictOf(dict), SN_ICCBased) : VM_EMPTY;
    vmPop(ctx, 1);
    const bool gsColour = isGsColour(ctx, r);
    if (p->patternType == 1) {
        // The components that follow an uncoloured pattern are then read with this profile.
        if (vmIsInt(icc)) r->profileIndex = vmIntOf(icc);
        if (gsColour) {
            const int e = devSetPattern(ctx, 0, vmVal(p));
            if (e && e != VM_NOTHANDLED) return e;
        }
        return p->paintType == 2 ? 0 : VM_NOTHANDLED;
    }
    if (gsColour) {
        GsState* gs = gsCurrent(ctx);
        if (gs->params) gs->params->mask &= ~0x400FFFu;  // the cached colour entries
        const int e = devSetPattern(ctx, 0, vmVal(p));
        if (e && e != VM_NOTHANDLED) return e;
    }
    return VM_NOTHANDLED;
}

int colourSetSpace(VmContext* ctx, VmValue space, int op, int mode) {
    const int32_t family = colourSpaceFamily(ctx, space);
    if (family < 0) return E_typecheck;
    if (int e = colourValidateSpace(ctx, space, family)) return e;
    GsState* gs = gsCurrent(ctx);
    if (int e = devSetColourSpace(ctx, space, uint32_t(family))) return e;
    ColourRecord* r = &gs->colour;
    if (family & FAM_SEPARATION) {
        if (int e = colourSetSeparationName(ctx, r)) return e;
    } else {
        r->colorantName = VM_NULL;
    }
    if (family & FAM_DEVICEN) {
        if (int e = colourSetupColorants(ctx, r)) return e == E_VMerror ? E_VMerror : e;
        if (int e = colourAskInkConversion(ctx, r)) return e;
    }
    gsUpdateTransferFlag(ctx, gs);
    // The standard-tint mark is taken from the record, since the family worked out from the space
    // at the top need not carry it.
    return colourSetInitial(ctx, r, uint32_t(family) | (r->family & FAM_STDTINT), op, mode);
}

// --- Operators -----------------------------------------------------------------------------------

int opSetcolorspace(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue space = vmArg(ctx, 0);
    const int32_t family = colourSpaceFamily(ctx, space);
    if (family < 0) return E_typecheck;
    if (int e = colourValidateSpace(ctx, space, family)) return e;
    // The pop may drop the last other reference, so one is held over the call. On an error it
    // passes back to the stack with the operand; otherwise it is released.
    objAddRef(space);
    vmPop(ctx, 1);
    const int e = colourSetSpace(ctx, space, overprintOf(ctx), overprintModeOf(ctx));
    if (e && e != VM_PUSHED) {
        vmPush(ctx, space);  // the operand stays on an error
        return e;
    }
    objRelease(ctx, space);
    return e;
}

int opSetdevicecolor(VmContext* ctx, VmOperator* op) {
    // One function serves several operators, told apart by the number in the operator's length
    // field: the low byte is both component count and device family, and 0x8000 marks HSB or
    // overprinting CMYK numbers.
    const uint32_t variant = uint32_t(op->h.length) & 0xFFFF;
    const uint32_t base = variant & 0xFF;
    const int n = int(base);
    if (!vmHas(ctx, n)) return E_stackunderflow;
    // All operands are checked before the space is changed, so a type error leaves the current
    // colour as it was.
    for (int i = 0; i < n; ++i)
        if (!vmIsNumber(vmArg(ctx, i))) return E_typecheck;
    GsState* gs = gsCurrent(ctx);
    ColourRecord* r = &gs->colour;
    if (r->family != base && (r->family & ~(0x8000u | FAM_FORCE)) != base) {
        const int sn = base == 1 ? SN_DeviceGray : base == 3 ? SN_DeviceRGB : SN_DeviceCMYK;
        if (int e = devSetColourSpace(ctx, nameSystem(ctx, sn), base)) return e;
        r->colorantName = VM_NULL;
        // Values left from the old space could equal the new colour's and make
        // colourStoreComponents skip the device update, so they are wiped.
        for (uint16_t& v : r->familyValues) v = kColourNotPainted;
    }
    r->family |= variant & 0x8000;
    return colourPushSetcolor(ctx, r, colourStackTop(ctx), overprintOf(ctx), overprintModeOf(ctx));
}

int opSetcolor(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    if (vmIsType(vmArg(ctx, 0), VT_ARRAY)) {
        // An array operand is accepted only when both names are found on the dictionary stack; the
        // found procedure then runs with the operand still in place. Otherwise it is a type error.
        const VmValue fh = dictStackLookup(ctx, nameFromCString(ctx, "FreeHandDict"));
        const VmValue proc = dictStackLookup(ctx, nameFromCString(ctx, "##_setcolor_##"));
        if (fh != VM_EMPTY && fh != 0 && proc != VM_EMPTY && proc != 0) return vmExecObject(ctx, proc);
        return E_typecheck;
    }
    GsState* gs = gsCurrent(ctx);
    return colourPushSetcolor(ctx, &gs->colour, colourStackTop(ctx), overprintOf(ctx), overprintModeOf(ctx));
}

namespace {

// The current colour reduced for reading: the family and the values (0..1, CMYK as ink).
uint32_t readableColour(VmContext* ctx, float* v, bool grayOp) {
    const ColourRecord& c = gsCurrent(ctx)->colour;
    uint32_t family = c.family & ~(FAM_TRANSIENT | 0x8000u | FAM_FORCE);
    // An indexed colour has no components of its own, so its values are recovered from the 16-bit
    // family values.
    bool fromValues = (family & FAM_INDEXED) != 0;
    family &= ~FAM_INDEXED;
    if (family & FAM_SEPARATION) {
        // When the device has the colorant, the family goes back with its Separation bit and v
        // untouched, so the caller's own default stands. The gray operator asks for the alternate
        // values in any case.
        if (grayOp || !colourDeviceHasColorant(ctx, c.colorantName, family)) fromValues = true;
        else return family;
        family &= ~(FAM_SEPARATION | FAM_STDTINT);
    } else if (family & FAM_DEVICEN) {
        if (!c.someColorantMissing) return family;
        fromValues = true;
        family &= ~FAM_DEVICEN;
    }
    const int n = int(family & FAM_COUNT);
    for (int i = 0; i < n && i < 4; ++i) {
        if (fromValues) {
            // A CMYK colorant left unpainted reads as no ink, and a value of another family as 0.
            // Stored CMYK is inverted: 16384 reads back as 0.75 ink.
            const float x = c.familyValues[i] == kColourNotPainted ? (n == 4 ? kOne : 0) : c.familyValues[i];
            v[i] = n == 4 ? 1 - x / 65534.0f : x / 65534.0f;
        } else {
            v[i] = c.components[i];
        }
    }
    return family;
}

}  // namespace

int opCurrentgray(VmContext* ctx, VmOperator*) {
    float v[4] = {0, 0, 0, 0};
    const uint32_t f = readableColour(ctx, v, true);
    float g = 0;
    switch (f & 0xFF) {
    case FAM_GRAY: g = v[0]; break;
    case FAM_RGB: g = 0.299f * v[0] + 0.587f * v[1] + 0.114f * v[2]; break;
    // The inks' weighted darkness and the black are taken from white: cyan 0.5 with black 0.25
    // gives 1 - 0.25 - 0.1495 = 0.6005.
    case FAM_CMYK: g = clamp01(1 - v[3] - (0.299f * v[0] + 0.587f * v[1] + 0.114f * v[2])); break;
    default: g = 0;
    }
    return pushReal(ctx, g);
}

int opCurrentrgbcolor(VmContext* ctx, VmOperator* op) {
    float v[4] = {0, 0, 0, 0};
    const uint32_t f = readableColour(ctx, v, false);
    float rgb[3] = {0, 0, 0};
    if (!(f & 0xF00)) {
        switch (f & 0xFF) {
        case FAM_GRAY: rgb[0] = rgb[1] = rgb[2] = v[0]; break;
        case FAM_RGB: std::memcpy(rgb, v, sizeof rgb); break;
        case FAM_CMYK:
            for (int i = 0; i < 3; ++i) rgb[i] = std::max(0.0f, 1 - v[i] - v[3]);
            break;
        default: break;
        }
    }
    // The same function answers for hue, saturation and brightness when the operator's length
    // field is 1.
    if (op && op->h.length == 1) {
        const float mx = std::max(rgb[0], std::max(rgb[1], rgb[2]));
        const float mn = std::min(rgb[0], std::min(rgb[1], rgb[2]));
        const float d = mx - mn;
        float h = 0, s = mx > 0 ? d / mx : 0;
        if (d == 0) {
            h = s = 0;
        } else {
            // The largest component picks the third of the circle. For 0.5, 1, 0 green is largest:
            // 2 + 0.5 - 1 = 1.5, and divided by 6 that is hue 0.25, the inverse of colourHsbToRgb.
            if (rgb[0] == mx) h = (mx - rgb[2]) / d - (mx - rgb[1]) / d;
            else if (rgb[1] == mx) h = 2 + (mx - rgb[0]) / d - (mx - rgb[2]) / d;
            else h = 4 + (mx - rgb[1]) / d - (mx - rgb[0]) / d;
            h /= 6;
            // Red largest with more blue than green gives a negative hue: 1, 0, 0.5 gives -0.083,
            // which wraps to 0.917.
            if (h < 0) h += 1;
        }
        const float hsb[3] = {h, s, mx};
        return pushReals(ctx, hsb, 3);
    }
    return pushReals(ctx, rgb, 3);
}

int opCurrentcmykcolor(VmContext* ctx, VmOperator*) {
    float v[4] = {0, 0, 0, 0};
    const uint32_t f = readableColour(ctx, v, false);
    // Black is the answer for families that the cases below do not reduce.
    float cmyk[4] = {0, 0, 0, 1};
    if (!(f & 0xF00)) {
        switch (f & 0xFF) {
        case FAM_GRAY: cmyk[3] = 1 - v[0]; break;
        case FAM_RGB: {
            GsState* gs = gsCurrent(ctx);
            // Black generation and undercolour removal are PostScript procedures, so with either
            // set the answer is left to colourPushCmykReport.
            if (gs->blackGen != VM_NULL || gs->ucr != VM_NULL) {
                const uint16_t rgb[3] = {unit16(v[0]), unit16(v[1]), unit16(v[2])};
                return colourPushCmykReport(ctx, rgb);
            }
            // Without them the whole common part goes to black: RGB 0.2, 0.5, 0.9 gives k = 0.1
            // and cyan 0.7, magenta 0.4, yellow 0.
            const float k = std::min(1 - v[0], std::min(1 - v[1], 1 - v[2]));
            cmyk[0] = 1 - v[0] - k;
            cmyk[1] = 1 - v[1] - k;
            cmyk[2] = 1 - v[2] - k;
            cmyk[3] = k;
            break;
        }
        case FAM_CMYK: std::memcpy(cmyk, v, sizeof cmyk); break;
        default: break;
        }
    }
    return pushReals(ctx, cmyk, 4);
}

int opCurrentcolor(VmContext* ctx, VmOperator*) {
    const ColourRecord& c = gsCurrent(ctx)->colour;
    const uint32_t f = c.family;
    int pushed = 0;
    int e = 0;
    PatternInstanceHead* p = vmIsHeap(c.pattern) ? reinterpret_cast<PatternInstanceHead*>(vmObj(c.pattern)) : nullptr;
    // Components are reported for a plain space, for an uncoloured tiling pattern, and for a
    // Pattern space with an underlying space but no pattern chosen yet. Coloured patterns report
    // the pattern alone.
    const bool components = !(f & FAM_PATTERN) || (p && p->patternType == 1 && p->paintType == 2) ||
                            (!p && (f & FAM_COUNT));
    if (components) {
        if (f & FAM_INDEXED) {
            e = vmPush(ctx, vmInt(c.index));
            pushed = e ? 0 : 1;
        } else if (f & FAM_SEPARATION) {
            e = pushReal(ctx, c.tint);
            pushed = e ? 0 : 1;
        } else if (f & FAM_DEVICEN) {
            e = pushReals(ctx, c.tints, c.colorantCount);
            pushed = e ? 0 : c.colorantCount;
        } else {
            const int n = int(f & FAM_COUNT);
            e = pushReals(ctx, c.components, n);
            pushed = e ? 0 : n;
        }
        if (e) return e;
    }
    if (f & FAM_PATTERN) {
        const VmValue d = p ? p->dict : VM_NULL;
        if (vmIsHeap(d)) objAddRef(d);
        e = vmPush(ctx, d);
        if (e) {
            // The pattern goes on top of its components. If it cannot be pushed, its reference and
            // the components already pushed are taken back.
            objRelease(ctx, d);
            vmPop(ctx, pushed);
        }
    }
    return e;
}

int opCurrentcolorspace(VmContext* ctx, VmOperator*) {
    const VmValue s = gsCurrent(ctx)->colour.space;
    // A space kept as a bare name is reported as a new one-element array, so the caller gets an
    // array for device spaces too.
    if (vmIsName(vmLiteral(s))) {
        VmArray* a = vmNewArray(ctx, 1, vmAllocGlobal(ctx));
        if (!a) return E_VMerror;
        a->elems[0] = vmLiteral(s);
        const int e = vmPush(ctx, vmVal(a));
        if (e) objRelease(ctx, vmVal(a));
        return e;
    }
    return vmPushRef(ctx, s);
}

int opStdtinttransform(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 5)) return E_stackunderflow;
    float v[5];
    for (int i = 0; i < 5; ++i)
        if (!objGetFloat(vmArg(ctx, 4 - i), &v[i])) return E_typecheck;
    float out[4];
    for (int i = 0; i < 4; ++i) out[i] = v[0] * v[i + 1];
    // All four results are created before the operands are popped, so running out of memory leaves
    // the stack unchanged. The four pushes then fit in the room of the five operands.
    VmReal* reals[4] = {};
    for (int i = 0; i < 4; ++i) {
        reals[i] = vmNewReal(ctx, out[i]);
        if (!reals[i]) {
            for (int k = 0; k < i; ++k) objRelease(ctx, vmVal(reals[k]));
            return E_VMerror;
        }
    }
    vmPop(ctx, 5);
    for (int i = 0; i < 4; ++i) vmPush(ctx, vmVal(reals[i]));
    return 0;
}

int opResetdefaultspaces(VmContext* ctx, VmOperator*) {
    GsState* gs = gsCurrent(ctx);
    PageDeviceRecord* pd = gs ? gs->pd : nullptr;
    if (!pd) return 0;
    static const int names[3] = {SN_DeviceGray, SN_DeviceRGB, SN_DeviceCMYK};
    static const uint32_t families[3] = {FAM_GRAY, FAM_RGB, FAM_CMYK};
    static const char* const defaults[3] = {"DefaultGray", "DefaultRGB", "DefaultCMYK"};
    // The ColorSpace category's global instances.
    VmDict* instances = nullptr;
    if (const VmValue cd = dictGetSysName(ctx, ctx->g->systemdict, SN_categorydict); vmIsType(cd, VT_DICT)) {
        const VmValue cat = dictGetSysName(ctx, vmDictOf(cd), SN_ColorSpace);
        const VmValue inst = vmIsType(cat, VT_DICT) ? dictGetSysName(ctx, vmDictOf(cat), SN_Instances) : VM_EMPTY;
        if (vmIsType(inst, VT_DICT)) instances = vmDictOf(inst);
    }
    for (int i = 0; i < 3; ++i) {
        if (vmIsHeap(pd->defaultSpace[i])) objRelease(ctx, pd->defaultSpace[i]);
        // Each slot first falls back to its device space, so every continue below leaves a usable
        // default and not the released one.
        pd->defaultSpace[i] = nameSystem(ctx, names[i]);
        pd->defaultSpaceFamily[i] = families[i];
        // UseCIEColor turns the default spaces on.
        if (!(pd->pageFlags & PDF_USE_CIE)) continue;
        const VmValue key = nameFromCString(ctx, defaults[i]);
        VmValue found = VM_EMPTY;
        // The Resources dictionary in userdict comes first, but only under local allocation; the
        // category's global instances are asked when it gives nothing.
        if (!vmAllocGlobal(ctx) && ctx->userdict) {
            const VmValue res = dictGet(ctx, ctx->userdict, nameFromCString(ctx, "Resources"));
            if (vmIsType(res, VT_DICT)) {
                const VmValue cs = dictGetSysName(ctx, vmDictOf(res), SN_ColorSpace);
                if (vmIsType(cs, VT_DICT)) found = dictGet(ctx, vmDictOf(cs), key);
            }
        }
        if ((found == VM_EMPTY || found == 0) && instances) found = dictGet(ctx, instances, key);
        if (found == VM_EMPTY || found == 0) continue;
        const int32_t f = colourSpaceFamily(ctx, found);
        // Only a CIE-based space with the device family's component count can stand in: a
        // four-component space found as DefaultRGB is ignored without an error.
        if (f < 0 || !(f & FAM_CIE) || (f & FAM_COUNT) != (families[i] & FAM_COUNT)) continue;
        if (colourValidateSpace(ctx, found, f)) continue;
        // The page device record keeps its own reference, which the next reset releases.
        objAddRef(found);
        pd->defaultSpace[i] = found;
        pd->defaultSpaceFamily[i] = uint32_t(f);
    }
    return 0;
}

// The code is the position in the table, 0 for Perceptual to 3 for AbsoluteColorimetric; a value
// that is no name, or another name, gives -1.
int colourIntentCode(VmContext* ctx, VmValue intent) {
    static const int kNames[4] = {SN_Perceptual, SN_RelativeColorimetric, SN_Saturation, SN_AbsoluteColorimetric};
    if (!vmIsName(intent)) return -1;
    const VmValue name = vmLiteral(intent);
    for (int i = 0; i < 4; ++i)
        if (name == vmLiteral(nameSystem(ctx, kNames[i]))) return i;
    return -1;
}

int colourRenderingIntent(VmContext* ctx) {
    const GsState* gs = gsCurrent(ctx);
    const int code = colourIntentCode(ctx, gs ? gs->intent : VM_NULL);
    // An unknown or unset intent is treated as RelativeColorimetric, code 1.
    return code >= 0 ? code : 1;
}
