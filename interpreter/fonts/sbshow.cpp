// "_sb_": the justified show with underline and strikeout that stands for a
// printer-driver prolog's text procedure. The string is measured, spread over
// the requested width and shown; the underline and strikeout are stroked at
// the width the prolog asked for. The prolog's state lives in its dictionaries
// (fBE, fUL, fSO, bR, ...), read through the dictionary stack.
#include <cmath>
#include <cstring>

#include "fontprivate.h"
#include "graphics.h"
#include "vmcore.h"
#include "vmnames.h"

namespace {


enum : int32_t { SB_COLOUR, SB_MEASURE, SB_SHOW, SB_DEFINE, SB_LINES, SB_STROKED };

struct SbData {
    ShowMeasured measured;  // first: the measuring show writes it
    VmValue text;  // counted
    float x, y, j, w;
    int32_t fBE, fUL, fSO;
    int32_t breakCode;
    float dxBreak;
    int32_t state;
    // The line width and dash of the state, held while the lines are stroked.
    float halfWidth;
    DashBlock* dash;
    int32_t dashSerial;
    int32_t holding;
};

bool boundTrue(VmContext* ctx, int sysName) { return dictStackLookupSysName(ctx, sysName) == VM_TRUE; }

// A built-in operator, executed from the frame's step; systemdict keeps it alive.
VmValue systemOperator(VmContext* ctx, int sysName) {
    const VmValue op = dictGetSysName(ctx, ctx->g->systemdict, sysName);
    return op ? op : VmValue(E_undefined);
}

void putLinesBack(VmContext* ctx, SbData* d) {
    if (!d->holding) return;
    d->holding = 0;
    GsState* gs = gsCurrent(ctx);
    if (!gs) {
        gsReleaseDash(ctx, d->dash);
        d->dash = nullptr;
        return;
    }
    gs->sp.halfWidth = d->halfWidth;
    if (gs->dash) gsReleaseDash(ctx, gs->dash);
    gs->dash = d->dash;
    gs->sp.dashSerial = d->dashSerial;
    d->dash = nullptr;
    gsStrokePadding(ctx, gs);
}

int sbControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<SbData>(f);
    VmContext* ctx = f->ctx;
    if (code == 2) return vmPredatesSave(ctx, d->text);
    putLinesBack(ctx, d);
    objRelease(ctx, d->text);
    d->text = VM_NULL;
    return 1;
}

int transformed(VmContext* ctx, float x, float y, float* out) {
    if (!gsMatrixDTransform(gsCurrent(ctx)->sp.dm, x, y, &out[0], &out[1])) return E_rangecheck;
    if (!std::isfinite(out[0]) || !std::isfinite(out[1])) return E_rangecheck;
    return 0;
}

// The per-glyph adjustment that spreads the measured width (wx, wy) over j.
int spread(VmContext* ctx, const SbData* d, float wx, float wy, ShowAdjust* adj) {
    const int64_t length = vmStr(d->text)->h.length;
    const int64_t g = length - (!d->fBE && length > 1 ? 1 : 0);
    float ex = 0, ey = 0;
    if (g > 0 && wy == 0) {
        ex = (d->j - std::fabs(wx)) / float(g);
    } else if (g > 0) {
        const float L = std::sqrt(wx * wx + wy * wy);
        ex = (d->j / L - 1) * wx / float(g);
        ey = (d->j / L - 1) * wy / float(g);
    }
    float t[2];
    if (int e = transformed(ctx, ex, ey, t)) return e;
    *adj = ShowAdjust{t[0], t[1], -1, 0, 0};
    if (d->breakCode >= 0) {
        if (int e = transformed(ctx, d->dxBreak, 0, t)) return e;
        adj->code = d->breakCode;
        adj->cx = t[0];
        adj->cy = t[1];
    }
    return 0;
}

VmValue sbStep(VmFrame* f) {
    auto* d = vmFrameDataAs<SbData>(f);
    VmContext* ctx = f->ctx;
    switch (d->state) {
    case SB_COLOUR:
        d->state = SB_MEASURE;
        if (!boundTrue(ctx, SN_scignore)) {
            for (int sysName : {SN_bR, SN_bG, SN_bB}) {
                const float v = std::fmin(1.0f, std::fmax(0.0f, dictStackLookupReal(ctx, sysName) / 255));
                if (int e = gsPushNumber(ctx, v)) return VmValue(e);
            }
            return systemOperator(ctx, SN_setrgbcolor);
        }
        [[fallthrough]];
    case SB_MEASURE:
        // Measured on the null device under a saved state: the width lands in this frame.
        d->state = SB_SHOW;
        if (const int r = showMeasureForSb(ctx, d->text)) return VmValue(r);
        [[fallthrough]];
    case SB_SHOW: {
        ShowAdjust adj;
        if (int e = spread(ctx, d, d->measured.wx, d->measured.wy, &adj)) return VmValue(e);
        d->state = SB_DEFINE;
        const int r = showString(ctx, d->text, &adj, SHOW_PAINT, 0, nullptr, nullptr);
        if (r) return VmValue(r);
        [[fallthrough]];
    }
    case SB_DEFINE:
        // The break adjustment holds for one show: the prolog sets fBE again for the next.
        d->state = SB_LINES;
        if (int e = vmPush(ctx, vmLiteral(nameSystem(ctx, SN_fBE)))) return VmValue(e);
        if (int e = vmPush(ctx, VM_FALSE)) return VmValue(e);
        return systemOperator(ctx, SN_def);
    case SB_LINES: {
        if (int e = gsNewPath(ctx)) return VmValue(e);
        if (!d->fUL && !d->fSO) return 0;
        float m[6];
        if (!objArrayToFloats(dictStackLookupSysName(ctx, SN_mxUE), m, 6)) return VmValue(E_typecheck);
        const float rx = d->w * m[0] + m[4], ry = d->w * m[1] + m[5];
        GsState* gs = gsCurrent(ctx);
        d->halfWidth = gs->sp.halfWidth;
        d->dash = gs->dash;
        d->dashSerial = gs->sp.dashSerial;
        d->holding = 1;
        gs->dash = nullptr;
        gs->sp.dashSerial = 0;
        gs->sp.halfWidth = std::fabs(dictStackLookupReal(ctx, SN_cyUL) * 0.5f) / 2;
        gsStrokePadding(ctx, gs);
        if (d->fUL) {
            if (int e = pathMoveTo(ctx, d->x + dictStackLookupReal(ctx, SN_dxUL), d->y + dictStackLookupReal(ctx, SN_dyUL)))
                return VmValue(e);
            if (int e = pathRLineTo(ctx, rx, ry)) return VmValue(e);
        }
        if (d->fSO) {
            if (int e = pathMoveTo(ctx, d->x + dictStackLookupReal(ctx, SN_dxSO), d->y + dictStackLookupReal(ctx, SN_dySO)))
                return VmValue(e);
            if (int e = pathRLineTo(ctx, rx, ry)) return VmValue(e);
        }
        d->state = SB_STROKED;
        return systemOperator(ctx, SN_stroke);
    }
    default:
        if (int e = gsNewPath(ctx)) return VmValue(e);
        putLinesBack(ctx, d);
        return 0;
    }
}

// x y w string, or x y j string w.
int opSb(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 4)) return E_stackunderflow;
    const bool five = !vmIsType(vmArg(ctx, 0), VT_STRING);
    const int n = five ? 5 : 4;
    if (five && !vmHas(ctx, 5)) return E_stackunderflow;
    const VmValue s = vmArg(ctx, five ? 1 : 0);
    float x, y, j, w;
    if (!vmIsType(s, VT_STRING)) return E_typecheck;
    if (!(vmAccessOf(s) & A_READ)) return E_invalidaccess;
    if (!objGetFloat(vmArg(ctx, n - 1), &x) || !objGetFloat(vmArg(ctx, n - 2), &y) ||
        !objGetFloat(vmArg(ctx, n - 3), &j) || (five && !objGetFloat(vmArg(ctx, 0), &w)))
        return E_typecheck;
    if (!five) w = j;
    if (int e = pathMoveTo(ctx, x, y)) return e;
    VmFrame* fr = vmPushFrameNamed(ctx, sbStep, sbControl, kShowMeasuredFrame, SN_at_sb, sizeof(SbData));
    if (vmFrameFailed(fr)) return vmFrameCode(fr);
    auto* d = vmFrameDataAs<SbData>(fr);
    std::memset(d, 0, sizeof *d);
    objAddRef(s);
    d->text = s;
    d->x = x, d->y = y, d->j = j, d->w = w;
    d->fBE = boundTrue(ctx, SN_fBE);
    d->fUL = boundTrue(ctx, SN_fUL);
    d->fSO = boundTrue(ctx, SN_fSO);
    d->breakCode = -1;
    if (d->fBE) {
        d->breakCode = dictStackLookupInt(ctx, SN_BCh);
        d->dxBreak = dictStackLookupReal(ctx, SN_dxBreak);
        d->w += dictStackLookupReal(ctx, SN_Break);
    }
    d->state = SB_COLOUR;
    vmPop(ctx, n);
    return VM_PUSHED;
}

}  // namespace

VmValue fontSbOperator(VmContext* ctx) {
    VmOperator* op = vmNewOperatorRecord(ctx);
    if (!op) return VmValue(E_VMerror);
    op->proc = opSb;
    op->name = nameSystem(ctx, SN__sb_);
    return vmVal(op);
}
