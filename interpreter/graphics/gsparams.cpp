// Line and rendering parameters: width, cap, join, miter limit, dash,
// flatness, smoothness, stroke adjustment, overprint, transfer, black
// generation and undercolour removal; the stroke padding, the comparison of
// stroke parameters and the overprint preparation of device values.
#include <cstring>

#include "gfxprivate.h"
#include "kplplatform.h"

// While a PDF document is open the PDF reader answers 1 (it relaxes setmiterlimit in page content).
int (*gsPdfDocumentOpen)(VmContext* ctx) = nullptr;

namespace {

// Reads the top operand without popping it. Setters pop after their last check, so a refused value
// is still on the stack when the error is raised.
int needNumber(VmContext* ctx, float* v) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    if (!objGetFloat(vmArg(ctx, 0), v)) return E_typecheck;
    return 0;
}

int needBool(VmContext* ctx, bool* b) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    // Compared in literal form, so an executable attribute on the value does not matter.
    const VmValue v = vmLiteral(vmArg(ctx, 0));
    if (v != VM_TRUE && v != VM_FALSE) return E_typecheck;
    *b = v == VM_TRUE;
    return 0;
}

int pushReal(VmContext* ctx, float f) {
    VmReal* r = vmNewReal(ctx, f);
    if (!r) return E_VMerror;
    // On success the stack owns the new number; when the push fails it is still ours and must be
    // released.
    const int e = vmPush(ctx, vmVal(r));
    if (e) objRelease(ctx, vmVal(r));
    return e;
}

// The array's reference belongs to the stack on success. The pointer in out is borrowed, for
// filling in elements while the array stays there.
int pushNewArray(VmContext* ctx, int n, VmArray** out) {
    VmArray* a = vmNewArray(ctx, n, vmAllocGlobal(ctx));
    if (!a) return E_VMerror;
    const int e = vmPush(ctx, vmVal(a));
    if (e) {
        objRelease(ctx, vmVal(a));
        return e;
    }
    *out = a;
    return 0;
}

}  // namespace

// --- Stroke padding and comparison ------------------------------------------------------------

void gsStrokePaddingOf(const GsState* s, float out[2]) {
    const int cap = gsCap(s), join = gsJoin(s);
    // A projecting cap reaches its corner at about 1.414 half widths from the end point, and 1.5
    // covers that.
    const float capF = cap == 2 ? 1.5f : 1.0f;
    // A mitered join may reach out as far as the miter limit times the half width. Other joins
    // stay within one half width.
    const float joinF = join == 0 ? s->sp.miterLimit : 1.0f;
    const float e = std::max(capF, joinF) * s->sp.halfWidth;
    const float* m = s->sp.dm;
    // The larger reach is carried through the matrix by absolute values, plus a margin of 2. With
    // coefficients 1 0 0 1, width 4, butt caps and miter limit 10, e is 20 and both paddings are
    // 22.
    out[0] = (std::fabs(m[0]) + std::fabs(m[2])) * e + 2;
    out[1] = (std::fabs(m[1]) + std::fabs(m[3])) * e + 2;
}

void gsStrokePadding(VmContext*, GsState* s) { gsStrokePaddingOf(s, s->padding); }

// M lists the parameters the caller asks about. A bit is cleared when both sides agree on it, so
// the result names the differences, and 0 means the two are equal for this purpose.
uint32_t gsDiffStrokeParams(const GsStrokeParams* A, const GsStrokeParams* B, uint32_t M) {
    const uint32_t pa = A->paintFlags, pb = B->paintFlags;
    if (!((pa ^ pb) & PF_OVERPRINT)) M &= ~0x0001u;
    if (!((pa ^ pb) & PF_OPMODE)) M &= ~0x4000u;
    if (A->flatness == B->flatness) M &= ~0x0010u;
    // Cleared without a comparison, so this bit is not reported as a difference.
    M &= ~0x0080u;
    if (A->smoothness == B->smoothness) M &= ~0x2000u;
    // Leaves early when just the cheap bits above were asked for or are still set, which saves the
    // matrix comparisons.
    if (!(M & ~uint32_t(0x0001 | 0x0010 | 0x0080 | 0x2000 | 0x4000))) return M;
    if (!((pa ^ pb) & PF_STROKEADJUST)) M &= ~0x0002u;
    if (!((pa ^ pb) & PF_CAPMASK)) M &= ~0x0004u;
    if (!((pa ^ pb) & PF_JOINMASK)) M &= ~0x0008u;
    if (A->miterLimit == B->miterLimit) M &= ~0x0020u;
    if (A->halfWidth == B->halfWidth) M &= ~0x0040u;
    if (A->dashSerial == B->dashSerial) M &= ~0x0100u;
    if (A->paramSerial == B->paramSerial) M &= ~0x0800u;
    if (A->fontInstance == B->fontInstance) M &= ~0x1000u;
    if (M & 0x0200) {
        float worst = 0;
        for (int i = 0; i < 4; ++i) {
            const float bv = B->dm[i], d = bv - A->dm[i];
            // The difference is taken relative to B, or as it stands where B has 0. Coefficients
            // 2.00 and 2.01 differ by about 0.005, which is under the limit of 0.01 and counts as
            // equal.
            const float rel = bv != 0 ? d / bv : d;
            worst = std::max(worst, std::fabs(rel));
        }
        if (worst < 0.01f) M &= ~0x0200u;
    }
    if (M & 0x0400) {
        const bool ca = pa & PF_CONFORMAL, cb = pb & PF_CONFORMAL;
        if (cb) {
            if (ca) {
                const float ia = std::fabs(A->invDet), ib = std::fabs(B->invDet);
                // For two conformal matrices just the size counts, so a mere rotation is no
                // difference. Determinants 4 and 4.003 differ by 0.003, less than 0.001 times 4,
                // and pass as equal.
                if (ia == ib || (ib != 0 && ia != 0 && std::fabs(1 / ib - 1 / ia) < 0.001f * (1 / ib))) M &= ~0x0400u;
            }
        } else if (!ca) {
            // Without conformality the four coefficients must match exactly. One conformal and one
            // other matrix count as different.
            if (A->dm[0] == B->dm[0] && A->dm[1] == B->dm[1] && A->dm[2] == B->dm[2] && A->dm[3] == B->dm[3])
                M &= ~0x0400u;
        }
    }
    return M;
}

// --- Overprint preparation ---------------------------------------------------------------------

int gsColourProfileIsDevice(VmContext* ctx, int32_t profile) {
    // A colour without a profile of its own counts as being in the device's space.
    if (profile <= 0) return 1;
    // Zeroed first, so a device that does not fill in the block answers 0, which cannot equal a
    // positive profile index.
    int64_t block[3] = {0, 0, 0};
    devControl(ctx, 68104, block, sizeof block);
    return block[2] == profile;
}

// Adjusts the device values of a colour to the overprint settings. kColourNotPainted marks a
// channel to be left alone, while kColourOne in a channel stands for no ink.
void gsOverprintPrepare(VmContext* ctx, ColourRecord* R, int op, int m) {
    GfxGlobals* g = gfxGlobals(ctx);
    GsState* gs = gsCurrent(ctx);
    const bool channels = g && (g->options & GO_OVERPRINT_CHANNELS);
    if (channels && !(g->options & GO_INSTANCE_4000)) return;
    // Overprint mode has an effect only where the state's overprintFlags allow it; otherwise m is
    // treated as off.
    if (!(gs->pd && (gs->pd->overprintFlags & 4))) m = 0;
    const uint32_t f = R->family & ~0x1FC0000u;
    uint16_t* dv = R->deviceValues;
    const uint16_t* fv = R->familyValues;
    // With this option a white object does not overprint: op is turned off below, so white knocks
    // out what lies under it.
    if (op && g && (g->options & GO_IGNORE_WHITE_OVERPRINT)) {
        const uint32_t base = f & 0xFF;
        bool white = false;
        if (!(f & (FAM_SEPARATION | FAM_DEVICEN)) && (base == FAM_CMYK || base == FAM_RGB || base == FAM_GRAY)) {
            // For RGB and CMYK the family code doubles as the number of components.
            const int n = base == FAM_GRAY ? 1 : base;
            white = true;
            for (int i = 0; i < n; ++i)
                if (fv[i] < kColourOne) white = false;
        } else if (f & FAM_SEPARATION) {
            // Tint 0 of a separation is no ink, unlike the component values above, where the full
            // value means white.
            white = R->tint == 0;
        } else if (f & FAM_DEVICEN) {
            white = true;
            // A colour without a tint array keeps white as true, because the loop does not run.
            for (int i = 0; i < R->colorantCount && R->tints16; ++i)
                if (R->tints16[i] < kColourOne) white = false;
        }
        if (white) op = 0;
    }
    // Components without ink become channels that are left alone, so what lies under them shows
    // through.
    auto zerosOverprint = [&]() {
        for (int i = 0; i < 4; ++i)
            if (fv[i] == kColourOne) dv[DV_CYAN + i] = kColourNotPainted;
    };
    // The opposite of zerosOverprint: components without ink are written as such, which replaces
    // any not-painted mark.
    auto knockout = [&]() {
        for (int i = 0; i < 4; ++i)
            if (fv[i] >= kColourOne) dv[DV_CYAN + i] = kColourOne;
    };
    if (f & FAM_DEVICEN) {
        bool allRendered = R->colorantCount > 0 && !R->someColorantMissing;
        if (allRendered) {
            // When the device has all the colorants, the process channels start as unpainted with
            // overprint, or as white after transfer without it. The loop below then sets the
            // channels that the colour names.
            for (int i = 0; i < 8; ++i)
                dv[i] = op ? kColourNotPainted : colourTransferWhite(ctx, nameSystem(ctx, kColourProcessNames[i]));
            for (int i = 0; i < R->colorantCount; ++i) {
                const int pi = colourProcessIndex(ctx, R->names[i]);
                // Colorants outside the process set have no channel in this array and are passed
                // over.
                if (pi < 0) continue;
                const uint16_t t = R->transferredTints ? R->transferredTints[i] : kColourOne;
                dv[pi] = t;
                // Black also sets the gray channel when the colour is based on gray or when it is
                // the only colorant.
                if (pi == DV_BLACK && ((f & 0x1F) == FAM_GRAY || R->colorantCount == 1)) dv[DV_GRAY] = t;
            }
            return;
        }
        if (!(f & 4)) return;
        // Shown through its alternate space, the colour lets empty channels through just when no
        // process colorant is named. If one is, the values stay as they are.
        if (m && op) {
            bool anyProcess = false;
            for (int i = 0; i < R->colorantCount; ++i)
                if (colourProcessIndex(ctx, R->names[i]) >= 0) anyProcess = true;
            if (!anyProcess) zerosOverprint();
            return;
        }
        if (op) return;
        knockout();
        return;
    }
    if (f & FAM_INDEXED) {
        if (!(f & 4)) return;
        if (m && op) {
            // The profile asked about is that of the current state's colour, not that of R, in
            // contrast to the test further down.
            if (gsColourProfileIsDevice(ctx, gs->colour.profileIndex)) zerosOverprint();
            return;
        }
        if (op) return;
        knockout();
        return;
    }
    int c;
    if ((f & ~uint32_t(FAM_STDTINT)) == FAM_CMYK) {
        // c is the channel the colour names itself, which must be painted even when empty; -1
        // means there is none.
        c = -1;
    } else if ((f & 0x1FF) == (FAM_SEPARATION | FAM_CMYK)) {
        c = colourProcessIndex(ctx, R->colorantName);
    } else if ((f & 0xFF) == FAM_GRAY && !(f & 0x700) && channels) {
        c = -1;
    } else {
        return;
    }
    // A separation with process index 4 to 6 that the device really has gets this treatment even
    // when overprint mode is off.
    const bool sepCmy = (f & FAM_SEPARATION) && c >= 4 && c <= 6 && colourDeviceHasColorant(ctx, R->colorantName, f);
    if ((m && gsColourProfileIsDevice(ctx, R->profileIndex)) || sepCmy) {
        if (op) {
            // Channels without ink are left alone, except the separation's own channel c: its zero
            // tint is meant to be painted.
            for (int i = DV_CYAN; i <= DV_BLACK; ++i)
                if (dv[i] == kColourOne && i != c) dv[i] = kColourNotPainted;
        } else if (!channels) {
            // Without overprint, the empty components are written again as no ink, so marks from
            // an earlier call with overprint on disappear.
            for (int i = 0; i < 4; ++i)
                if (fv[i] == kColourOne) dv[DV_CYAN + i] = kColourOne;
        }
        return;
    }
    // The mode does not apply, so not-painted marks left in the record by an earlier call are
    // turned back into no ink.
    for (int i = DV_CYAN; i <= DV_BLACK; ++i)
        if (dv[i] == kColourNotPainted) dv[i] = kColourOne;
}

// --- Numbers pushed by the queries ---------------------------------------------------------------

int gsPushNumber(VmContext* ctx, float v) {
    if (!std::isfinite(v)) return E_rangecheck;
    // Catches negative zero as well, so both zeros are pushed as the integer 0.
    if (v == 0) return vmPush(ctx, vmInt(0));
    const double r = v >= 0 ? std::floor(double(v) + 0.5) : -std::floor(-double(v) + 0.5);
    // A value within 0.0001 of a whole number is pushed as an integer if it fits 31 signed bits:
    // 71.99995 becomes 72. A small value such as 0.00005 rounds to 0 and stays real, so it is not
    // lost.
    if (r != 0 && std::fabs(r - v) <= 0.0001 && r >= -1073741824.0 && r <= 1073741823.0)
        return vmPush(ctx, vmInt(int32_t(r)));
    return pushReal(ctx, v);
}

int gsPushUserPoint(VmContext* ctx, float x, float y) {
    float ux, uy;
    // A matrix that cannot be inverted has no user point to offer, hence the rangecheck.
    if (!gsMatrixITransform(gsCurrent(ctx)->sp.dm, x, y, &ux, &uy)) return E_rangecheck;
    if (int e = gsPushNumber(ctx, ux)) return e;
    if (int e = gsPushNumber(ctx, uy)) {
        // Takes x off again, so the caller sees both numbers or neither.
        vmPop(ctx, 1);
        return e;
    }
    return 0;
}

// --- Dash ----------------------------------------------------------------------------------

void gsReleaseDash(VmContext* ctx, DashBlock* d) {
    // Blocks are counted because more than one state can hold the same dash. The last holder frees
    // it.
    if (d && kplAtomicDecrement(&d->refs) == 0) memFree(ctx, d);
}

int gsSetDash(VmContext* ctx, VmValue array, float offset, bool solidWhenRefused) {
    GsState* gs = gsCurrent(ctx);
    if (!vmIsType(array, VT_ARRAY)) return E_typecheck;
    auto noDash = [&]() {
        gsReleaseDash(ctx, gs->dash);
        gs->dash = nullptr;
        gs->sp.dashSerial = 0;
        return 0;
    };
    // In lenient mode a bad pattern gives a solid line and success; otherwise it is a rangecheck.
    // Both leave through here, so the choice is made in one place.
    auto refused = [&]() { return solidWhenRefused ? noDash() : E_rangecheck; };
    const int32_t n = vmObj(array)->length;
    // Types are checked before anything else happens, so a wrong element is a typecheck even in
    // lenient mode.
    for (int32_t i = 0; i < n; ++i) {
        float v;
        if (!objGetFloat(objArrayGet(vmArr(array), i), &v)) return E_typecheck;
    }
    if (!std::isfinite(offset)) return refused();
    if (n == 0) return noDash();
    auto* d = static_cast<DashBlock*>(memAlloc(ctx, sizeof(DashBlock) + size_t(n) * sizeof(float)));
    if (!d) return E_VMerror;
    double sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        float v = 0;
        objGetFloat(objArrayGet(vmArr(array), i), &v);
        // Written as a negated comparison so that NaN is refused together with negative lengths.
        if (!(v >= 0) || !std::isfinite(v)) {
            memFree(ctx, d);
            return refused();
        }
        d->lengths[i] = v;
        sum += v;
    }
    // A pattern made up of zeros would not advance along the path, so its total length must be
    // positive.
    if (!(sum > 0) || !std::isfinite(sum)) {
        memFree(ctx, d);
        return refused();
    }
    // With an odd count, dashes and gaps change places on the second pass, so the pattern repeats
    // after two: [3] has a period of 6.
    if (n & 1) sum *= 2;
    double x = offset;
    // Brings a negative offset to an equal one that is not negative. For [3] and -14, two periods
    // come off to leave -2, and adding 6 gives 4. Offsets from 0 up are kept as given.
    if (x < -sum) x -= std::trunc(x / sum) * sum;
    // The guard bounds the loop in case rounding keeps x below zero; the line after it then
    // settles on 0.
    for (int guard = 0; x < 0 && guard < 4; ++guard) x += sum;
    if (x < 0) x = 0;
    d->refs = 1;
    d->count = n;
    d->offset = float(x);
    // The old dash goes after the new one is complete, so a failure above leaves it in force. The
    // new serial lets gsDiffStrokeParams see the change without comparing lengths.
    gsReleaseDash(ctx, gs->dash);
    gs->dash = d;
    gs->sp.dashSerial = gsNextDashSerial();
    return 0;
}

// --- Operators -------------------------------------------------------------------------------

int opSetlinewidth(VmContext* ctx, VmOperator*) {
    float v;
    if (int e = needNumber(ctx, &v)) return e;
    GsState* gs = gsCurrent(ctx);
    // A negative width counts by its size, so -3 is stored as 1.5. opCurrentlinewidth doubles the
    // value again and reports 3.
    gs->sp.halfWidth = std::fabs(v) / 2;
    gsStrokePadding(ctx, gs);
    vmPop(ctx, 1);
    return 0;
}

int opCurrentlinewidth(VmContext* ctx, VmOperator*) { return pushReal(ctx, gsCurrent(ctx)->sp.halfWidth * 2); }

// Serves two operators told apart by h.length: 0 sets the cap, any other value the join. Both take
// 0 to 2 and both change the stroke padding.
int opSetlinecap(VmContext* ctx, VmOperator* op) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsInt(v)) return E_typecheck;
    const int32_t k = vmIntOf(v);
    if (k < 0 || k > 2) return E_rangecheck;
    GsState* gs = gsCurrent(ctx);
    if (op->h.length == 0)
        gs->sp.paintFlags = (gs->sp.paintFlags & ~PF_CAPMASK) | (uint32_t(k) << PF_CAPSHIFT);
    else
        gs->sp.paintFlags = (gs->sp.paintFlags & ~PF_JOINMASK) | (uint32_t(k) << PF_JOINSHIFT);
    gsStrokePadding(ctx, gs);
    vmPop(ctx, 1);
    return 0;
}

int opCurrentlinecap(VmContext* ctx, VmOperator*) { return vmPush(ctx, vmInt(gsCap(gsCurrent(ctx)))); }
int opCurrentlinejoin(VmContext* ctx, VmOperator*) { return vmPush(ctx, vmInt(gsJoin(gsCurrent(ctx)))); }

int opSetmiterlimit(VmContext* ctx, VmOperator*) {
    float v;
    if (int e = needNumber(ctx, &v)) return e;
    GsState* gs = gsCurrent(ctx);
    // While a PDF document is open, limits below 1 are accepted in its content. Infinity and NaN
    // are refused in either case.
    const bool pdf = (gs->stateFlags & SF_PDF) && gsPdfDocumentOpen && gsPdfDocumentOpen(ctx);
    if (!std::isfinite(v) || (v < 1 && !pdf)) return E_rangecheck;
    gs->sp.miterLimit = v;
    gsStrokePadding(ctx, gs);
    vmPop(ctx, 1);
    return 0;
}

int opCurrentmiterlimit(VmContext* ctx, VmOperator*) { return pushReal(ctx, gsCurrent(ctx)->sp.miterLimit); }

int opSetdash(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    float off;
    if (!vmIsType(vmArg(ctx, 1), VT_ARRAY) || !objGetFloat(vmArg(ctx, 0), &off)) return E_typecheck;
    const bool pdf = (gsCurrent(ctx)->stateFlags & SF_PDF) && gsPdfDocumentOpen && gsPdfDocumentOpen(ctx);
    // In PDF content a pattern that would be a rangecheck draws solid lines. The operands are
    // popped after success, so an error finds both in place.
    if (int e = gsSetDash(ctx, vmArg(ctx, 1), off, pdf)) return e;
    vmPop(ctx, 2);
    return 0;
}

int opCurrentdash(VmContext* ctx, VmOperator*) {
    GsState* gs = gsCurrent(ctx);
    const DashBlock* d = gs->dash;
    VmArray* a = nullptr;
    // The lengths are copied into a new array on each call, so a program that changes the array
    // does not change the dash in force.
    if (int e = pushNewArray(ctx, d ? d->count : 0, &a)) return e;
    if (d) {
        for (int i = 0; i < d->count; ++i) {
            VmReal* r = vmNewReal(ctx, d->lengths[i]);
            if (!r) {
                // Popping the half-filled array releases it and leaves the stack as the operator
                // found it.
                vmPop(ctx, 1);
                return E_VMerror;
            }
            a->elems[i] = vmVal(r);
        }
        if (int e = pushReal(ctx, d->offset)) {
            vmPop(ctx, 1);
            return e;
        }
        return 0;
    }
    // A solid line is reported as an empty array and the integer 0; with a dash the offset is a
    // real.
    if (int e = vmPush(ctx, vmInt(0))) {
        vmPop(ctx, 1);
        return e;
    }
    return 0;
}

int opSetflat(VmContext* ctx, VmOperator*) {
    float v;
    if (int e = needNumber(ctx, &v)) return e;
    // Out-of-range values are clamped, not refused: 0 becomes 0.2 and 500 becomes 100. NaN needs
    // its own test, because the comparisons in min and max would turn it into 100.
    gsCurrent(ctx)->sp.flatness = std::isnan(v) ? 0.2f : std::max(0.2f, std::min(100.0f, v));
    vmPop(ctx, 1);
    return 0;
}

int opCurrentflat(VmContext* ctx, VmOperator*) { return pushReal(ctx, gsCurrent(ctx)->sp.flatness); }

int opSetsmoothness(VmContext* ctx, VmOperator*) {
    float v;
    if (int e = needNumber(ctx, &v)) return e;
    // Clamped like flatness, here to 0.001 and 1. Without the test, NaN would come out as 1.
    gsCurrent(ctx)->sp.smoothness = std::isnan(v) ? 0.001f : std::max(0.001f, std::min(1.0f, v));
    vmPop(ctx, 1);
    return 0;
}

int opCurrentsmoothness(VmContext* ctx, VmOperator*) { return pushReal(ctx, gsCurrent(ctx)->sp.smoothness); }

int opSetstrokeadjust(VmContext* ctx, VmOperator*) {
    bool b;
    if (int e = needBool(ctx, &b)) return e;
    GsState* gs = gsCurrent(ctx);
    if (b)
        gs->sp.paintFlags |= PF_STROKEADJUST;
    else
        gs->sp.paintFlags &= ~PF_STROKEADJUST;
    vmPop(ctx, 1);
    return 0;
}

int opCurrentstrokeadjust(VmContext* ctx, VmOperator*) {
    return vmPush(ctx, vmBool(gsCurrent(ctx)->sp.paintFlags & PF_STROKEADJUST));
}

namespace {

// Kept in the frame between calls of overprintStep; 0 means the operand has not been read yet.
struct OverprintData {
    int32_t stage;
};

VmValue overprintStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<OverprintData>(f);
    // If the frame is entered again, the stage ends it at once, so the operand is read and popped
    // a single time.
    if (d->stage != 0) return 0;
    d->stage = 1;
    bool b;
    if (int e = needBool(ctx, &b)) return VmValue(e);
    vmPop(ctx, 1);
    GsState* gs = gsCurrent(ctx);
    // Setting the value already in force stops here, so neither the colour nor the device is
    // touched.
    if (b == bool(gs->sp.paintFlags & PF_OVERPRINT)) return 0;
    if (b)
        gs->sp.paintFlags |= PF_OVERPRINT;
    else
        gs->sp.paintFlags &= ~PF_OVERPRINT;
    // The device values of the current colour depend on the flag, so they are redone before the
    // device is told.
    gsOverprintPrepare(ctx, &gs->colour, b, (gs->sp.paintFlags & PF_OPMODE) != 0);
    if (gs->pageFlags & 1) gs->pageFlags |= 2;
    const int r = devSetOverprint(ctx);
    return VmValue(r == VM_NOTHANDLED ? 0 : r);
}

}  // namespace

// The work is done in a named frame, and the operand stays on the stack until overprintStep reads
// it. A missing or wrong operand is therefore reported by the step.
int opSetoverprint(VmContext* ctx, VmOperator*) {
    VmFrame* f = vmPushFrameNamed(ctx, overprintStep, nullptr, 0, SN_setoverprint, sizeof(OverprintData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    return VM_PUSHED;
}

int opCurrentoverprint(VmContext* ctx, VmOperator*) {
    return vmPush(ctx, vmBool(gsCurrent(ctx)->sp.paintFlags & PF_OVERPRINT));
}

int opSetoverprintmode(VmContext* ctx, VmOperator*) {
    bool b;
    if (int e = needBool(ctx, &b)) return e;
    vmPop(ctx, 1);
    GsState* gs = gsCurrent(ctx);
    // As with setoverprint, an unchanged value has no effect, although the operand has already
    // been popped.
    if (b == bool(gs->sp.paintFlags & PF_OPMODE)) return 0;
    if (b)
        gs->sp.paintFlags |= PF_OPMODE;
    else
        gs->sp.paintFlags &= ~PF_OPMODE;
    gsOverprintPrepare(ctx, &gs->colour, (gs->sp.paintFlags & PF_OVERPRINT) != 0, b);
    const int r = devSetOverprint(ctx);
    return r == VM_NOTHANDLED ? 0 : r;
}

int opCurrentoverprintmode(VmContext* ctx, VmOperator*) {
    return vmPush(ctx, vmBool(gsCurrent(ctx)->sp.paintFlags & PF_OPMODE));
}

// --- Transfer, black generation, undercolour removal --------------------------------------------

namespace {

// 1 a function, 0 no function, or typecheck.
int classifyProc(VmValue v) {
    // Null and an empty array both mean no function. An operator or a non-empty executable array
    // is one, while a non-empty literal array is a typecheck.
    if (vmLiteral(v) == VM_NULL) return 0;
    if (vmIsType(v, VT_OPERATOR)) return 1;
    if (vmIsType(v, VT_ARRAY)) {
        if (vmObj(v)->length == 0) return 0;
        return (vmObj(v)->attrs & (A_EXEC | A_XARRAY)) ? 1 : E_typecheck;
    }
    return E_typecheck;
}

// Stores the operands (deepest first) into the slots and finishes the setter.
int setFunctions(VmContext* ctx, VmValue** slots, int n, uint32_t mask, bool transfers) {
    GsState* gs = gsCurrent(ctx);
    if (gs->devFlags & DEV_UNCOLOURED) return E_undefined;
    if (!vmHas(ctx, n)) return E_stackunderflow;
    int kinds[4];
    // All operands are judged before the first slot changes, so a bad one leaves the state whole.
    // With n = 4, i = 0 reads argument 3, the deepest, which belongs to the first slot. kinds has
    // room for 4, the most a caller passes.
    for (int i = 0; i < n; ++i) {
        const int k = classifyProc(vmArg(ctx, n - 1 - i));
        if (k < 0 || k > 1) return E_typecheck;
        kinds[i] = k;
    }
    for (int i = 0; i < n; ++i) {
        const VmValue v = kinds[i] ? vmArg(ctx, n - 1 - i) : VM_NULL;
        // The new value is retained before the old one is released, as both may be the same
        // object.
        objAddRef(v);
        objRelease(ctx, *slots[i]);
        *slots[i] = v;
    }
    if (int e = gsUniqueParamBlock(ctx, gs, mask)) return e;
    if (transfers) gs->stateFlags |= SF_OPTRANSFER;
    // Run again although gsUniqueParamBlock has just done it, because SF_OPTRANSFER, set in
    // between, changes what gsTransferOf answers for colorants outside the process set.
    gsUpdateTransferFlag(ctx, gs);
    const int r = colourUpdateTransferWhites(ctx);
    // VM_PUSHED is success with work still to run, so the operands are popped and the code is
    // passed on.
    if (r != 0 && r != VM_PUSHED) return r;
    vmPop(ctx, n);
    return r;
}

int pushFunction(VmContext* ctx, VmValue v) {
    // No function is shown as an empty executable array. classifyProc reads that as no function
    // again, so a queried value can be handed straight back to its setter.
    if (v != VM_NULL) return vmPushRef(ctx, v);
    VmArray* a = vmNewArray(ctx, 0, vmAllocGlobal(ctx));
    if (!a) return E_VMerror;
    a->h.attrs |= A_EXEC;
    const int e = vmPush(ctx, vmVal(a));
    if (e) objRelease(ctx, vmVal(a));
    return e;
}

}  // namespace

int opSettransfer(VmContext* ctx, VmOperator*) {
    GsState* gs = gsCurrent(ctx);
    if (gs->devFlags & DEV_UNCOLOURED) return E_undefined;
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const int k = classifyProc(vmArg(ctx, 0));
    if (k < 0 || k > 1) return E_typecheck;
    const VmValue v = k ? vmArg(ctx, 0) : VM_NULL;
    // One function goes into all four slots, and each slot holds its own reference.
    for (VmValue& slot : gs->transfer) {
        objAddRef(v);
        objRelease(ctx, slot);
        slot = v;
    }
    if (int e = gsUniqueParamBlock(ctx, gs, 0x1FF000)) return e;
    gs->stateFlags |= SF_OPTRANSFER;
    gsUpdateTransferFlag(ctx, gs);
    const int r = colourUpdateTransferWhites(ctx);
    if (r != 0 && r != VM_PUSHED) return r;
    vmPop(ctx, 1);
    return r;
}

int opSetcolortransfer(VmContext* ctx, VmOperator*) {
    GsState* gs = gsCurrent(ctx);
    VmValue* slots[4] = {&gs->transfer[0], &gs->transfer[1], &gs->transfer[2], &gs->transfer[3]};
    return setFunctions(ctx, slots, 4, 0x1FF000, true);
}

int opSetblackgeneration(VmContext* ctx, VmOperator* op) {
    GsState* gs = gsCurrent(ctx);
    VmValue* slot = op->h.length == 0 ? &gs->blackGen : &gs->ucr;
    // h.length selects the slot together with the table to drop: 0x100000 is bit 20, the entry of
    // black generation, and 0x200000 is bit 21, that of undercolour removal.
    return setFunctions(ctx, &slot, 1, op->h.length == 0 ? 0x100000u : 0x200000u, false);
}

int opCurrenttransfer(VmContext* ctx, VmOperator* op) {
    GsState* gs = gsCurrent(ctx);
    // Three queries share this function. After setcolortransfer has stored four different
    // functions, the plain query reports the last of them.
    const VmValue v = op->h.length == 0 ? gs->transfer[3] : op->h.length == 1 ? gs->blackGen : gs->ucr;
    return pushFunction(ctx, v);
}

int opCurrentcolortransfer(VmContext* ctx, VmOperator*) {
    GsState* gs = gsCurrent(ctx);
    for (int i = 0; i < 4; ++i)
        if (int e = pushFunction(ctx, gs->transfer[i])) {
            // Takes off the i functions already pushed, so a failure leaves none of the four
            // behind.
            vmPop(ctx, i);
            return e;
        }
    return 0;
}
