// The path construction operators and the PDF path operators that share
// their procedures, the path queries and the whole-path transformations.
#include <cstring>

#include "gfxprivate.h"

namespace {

GsState* gsOf(VmContext* ctx) { return gsCurrent(ctx); }
bool hasPoint(VmContext* ctx) { return gsOf(ctx)->stateFlags & SF_CURPOINT; }

// The deepest of the n operands goes to out[0]. Nothing is popped, so an operator that fails later
// still has its operands on the stack.
int readNumbers(VmContext* ctx, int n, float* out) { return objStackToFloats(ctx, ctx->top - (n - 1), out, n); }

// A path may exist only as a shape, with no segments. It must be turned into segments before a
// construction operator appends to it.
int prepareCurrent(VmContext* ctx) {
    GsState* gs = gsOf(ctx);
    if (gs->path->count == 0 && gs->path->shape) return pathRebuildFromShape(ctx);
    return 0;
}

void clearCacheMark(VmContext* ctx) { gsOf(ctx)->path->h.attrs &= ~PATH_UCACHE; }

// Operands are popped only on success. The PDF curve operators pass false for clearMark and leave
// the PATH_UCACHE bit alone.
int finishConstruction(VmContext* ctx, int e, int n, bool clearMark = true) {
    if (e) return e;
    if (clearMark) clearCacheMark(ctx);
    vmPop(ctx, n);
    return 0;
}

}  // namespace

int opNewpath(VmContext* ctx, VmOperator*) { return gsNewPath(ctx); }

int opMoveto(VmContext* ctx, VmOperator* op) {
    // The length field of the operator record selects the variant: 0 moveto, 1 rmoveto, 2 lineto,
    // and otherwise rlineto. Only variant 0 works without a current point.
    const int v = op->h.length;
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    if (v != 0 && !hasPoint(ctx)) return E_nocurrentpoint;
    float a[2];
    if (int e = readNumbers(ctx, 2, a)) return e;
    if (int e = prepareCurrent(ctx)) return e;
    int e = 0;
    switch (v) {
    case 0: e = pathMoveTo(ctx, a[0], a[1]); break;
    case 1: e = pathRMoveTo(ctx, a[0], a[1]); break;
    case 2: e = pathLineTo(ctx, a[0], a[1]); break;
    default: e = pathRLineTo(ctx, a[0], a[1]); break;
    }
    return finishConstruction(ctx, e, 2);
}

int opCurveto(VmContext* ctx, VmOperator* op) {
    if (!hasPoint(ctx)) return E_nocurrentpoint;
    if (!vmHas(ctx, 6)) return E_stackunderflow;
    float a[6];
    if (int e = readNumbers(ctx, 6, a)) return e;
    if (int e = prepareCurrent(ctx)) return e;
    const int e = op->h.length == 0 ? pathCurveTo(ctx, a[0], a[1], a[2], a[3], a[4], a[5])
                                     : pathRCurveTo(ctx, a[0], a[1], a[2], a[3], a[4], a[5]);
    return finishConstruction(ctx, e, 6);
}

// The current point serves as the first control point. It is already in device space, so the other
// two points are transformed here and the device form of curveto is used; a trip through user
// space could round the point.
int opPdfV(VmContext* ctx, VmOperator*) {
    if (!hasPoint(ctx)) return E_nocurrentpoint;
    if (!vmHas(ctx, 4)) return E_stackunderflow;
    float a[4];
    if (int e = readNumbers(ctx, 4, a)) return e;
    GsState* gs = gsOf(ctx);
    float p2[2], p3[2];
    if (!gsMatrixTransform(gs->sp.dm, a[0], a[1], &p2[0], &p2[1]) || !gsMatrixTransform(gs->sp.dm, a[2], a[3], &p3[0], &p3[1]))
        return E_rangecheck;
    if (int e = prepareCurrent(ctx)) return e;
    const int e = pathCurveToDevice(ctx, gs->cp[0], gs->cp[1], p2[0], p2[1], p3[0], p3[1]);
    return finishConstruction(ctx, e, 4, false);
}

int opPdfY(VmContext* ctx, VmOperator*) {
    if (!hasPoint(ctx)) return E_nocurrentpoint;
    if (!vmHas(ctx, 4)) return E_stackunderflow;
    float a[4];
    if (int e = readNumbers(ctx, 4, a)) return e;
    if (int e = prepareCurrent(ctx)) return e;
    // The end point is also the second control point.
    const int e = pathCurveTo(ctx, a[0], a[1], a[2], a[3], a[2], a[3]);
    return finishConstruction(ctx, e, 4, false);
}

// No current point is required, because the rectangle brings its own start. Any range error comes
// back before the operands are popped.
int opPdfRe(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 4)) return E_stackunderflow;
    float a[4];
    if (int e = readNumbers(ctx, 4, a)) return e;
    PathObj* p = pathCurrentForWrite(ctx);
    if (!p) return E_VMerror;
    if (int e = pathAppendUserRect(ctx, p, a[0], a[1], a[2], a[3])) return e;
    vmPop(ctx, 4);
    return 0;
}

// pathClosePath records the closing line from the old current point, so the point may move to the
// start of the subpath only after that call.
int opClosepath(VmContext* ctx, VmOperator*) {
    const int e = pathClosePath(ctx);
    GsState* gs = gsOf(ctx);
    clearCacheMark(ctx);
    gs->cp[0] = gs->start[0];
    gs->cp[1] = gs->start[1];
    return e;
}

int opArc(VmContext* ctx, VmOperator* op) {
    if (!vmHas(ctx, 5)) return E_stackunderflow;
    float a[5];
    if (int e = readNumbers(ctx, 5, a)) return e;
    if (int e = prepareCurrent(ctx)) return e;
    // The length field says which way to turn: zero is counterclockwise, anything else clockwise.
    // No current point is required, since pathArc then begins a subpath at the start of the arc.
    const int e = pathArc(ctx, a[0], a[1], a[2], a[3], a[4], op->h.length);
    return finishConstruction(ctx, e, 5);
}

int opArct(VmContext* ctx, VmOperator* op) {
    if (!hasPoint(ctx)) return E_nocurrentpoint;
    if (!vmHas(ctx, 5)) return E_stackunderflow;
    float a[5];
    if (int e = readNumbers(ctx, 5, a)) return e;
    if (int e = prepareCurrent(ctx)) return e;
    float t[4];
    if (int e = pathArcTo(ctx, a[0], a[1], a[2], a[3], a[4], t)) return e;
    clearCacheMark(ctx);
    if (op->h.length == 0) {
        // The four reals are created before the operands are popped. If one cannot be made, those
        // already made are released and the operand stack is as it was.
        VmReal* r[4];
        for (int i = 0; i < 4; ++i) {
            r[i] = vmNewReal(ctx, t[i]);
            if (!r[i]) {
                for (int j = 0; j < i; ++j) objRelease(ctx, vmVal(r[j]));
                return E_VMerror;
            }
        }
        vmPop(ctx, 5);
        // Five operands have just gone, so four results fit without a test of the stack limit.
        for (VmReal* x : r) *++ctx->top = vmVal(x);
        return 0;
    }
    vmPop(ctx, 5);
    return 0;
}

int opCurrentpoint(VmContext* ctx, VmOperator*) {
    GsState* gs = gsOf(ctx);
    if (!hasPoint(ctx)) return E_nocurrentpoint;
    // A matrix without an inverse cannot take the device point back to user space.
    if (gs->sp.invDet == 0) return E_undefinedresult;
    if (ctx->top + 2 > ctx->limit && !vmGrowOperandStack(ctx, 2)) return E_stackoverflow;
    return gsPushUserPoint(ctx, gs->cp[0], gs->cp[1]);
}

int opPathbbox(VmContext* ctx, VmOperator*) {
    GsState* gs = gsOf(ctx);
    if (gs->sp.invDet == 0) return E_undefinedresult;
    PathObj* p = gs->path;
    float b[4];
    // The sources are tried in order: the segments or a box fixed by setbbox, then the shape, then
    // the current point alone. Bounds that are not valid are computed first.
    if (p->count > 0 || (p->boundsState & PB_FIXED)) {
        if (!(p->boundsState & PB_VALID)) pathComputeBBox(ctx, p);
        std::memcpy(b, p->bounds, sizeof b);
    } else if (p->shape && p->shape->bandCount > 0) {
        b[0] = float(p->shape->xmin);
        b[1] = float(p->shape->xmax);
        b[2] = float(p->shape->ymin);
        b[3] = float(p->shape->ymax);
    } else if (hasPoint(ctx)) {
        b[0] = b[1] = gs->cp[0];
        b[2] = b[3] = gs->cp[1];
    } else {
        return E_nocurrentpoint;
    }
    // All four corners go back to user space, because under a rotation any of them can supply an
    // extreme. Transforming just two opposite corners of a box turned by 45 degrees would give too
    // small a result.
    const float cx[4] = {b[0], b[0], b[1], b[1]}, cy[4] = {b[2], b[3], b[2], b[3]};
    float ux[4], uy[4];
    for (int i = 0; i < 4; ++i)
        if (!gsMatrixITransform(gs->sp.dm, cx[i], cy[i], &ux[i], &uy[i])) return E_rangecheck;
    float llx = ux[0], lly = uy[0], urx = ux[0], ury = uy[0];
    for (int i = 1; i < 4; ++i) {
        llx = std::min(llx, ux[i]);
        urx = std::max(urx, ux[i]);
        lly = std::min(lly, uy[i]);
        ury = std::max(ury, uy[i]);
    }
    if (ctx->top + 4 > ctx->limit && !vmGrowOperandStack(ctx, 4)) return E_stackoverflow;
    const float vals[4] = {llx, lly, urx, ury};
    for (int i = 0; i < 4; ++i)
        if (int e = gsPushNumber(ctx, vals[i])) {
            // Takes back the i numbers already pushed, so a failure leaves the stack unchanged.
            vmPop(ctx, i);
            return e;
        }
    return 0;
}

// Reverses the slots, then sets the current point and the subpath start again, since both still
// describe the old direction.
int opReversepath(VmContext* ctx, VmOperator*) {
    PathObj* p = pathCurrentForWrite(ctx);
    if (!p) return E_VMerror;
    if (int e = pathReverse(ctx, p)) return e;
    GsState* gs = gsOf(ctx);
    int L = p->count - 1;
    while (L >= 0 && (p->kinds[L] == SEG_GLYPH || p->kinds[L] == SEG_END)) --L;
    // Nothing but glyphs and end markers: there is no segment to take a point from.
    if (L < 0) return 0;
    gs->cp[0] = p->slots[L].p[2];
    gs->cp[1] = p->slots[L].p[3];
    int j = L;
    while (j >= 0 && p->kinds[j] != SEG_CLOSE && p->kinds[j] != SEG_END) --j;
    // No break was found, so the last subpath begins with the first slot of the path.
    if (j < 0) {
        gs->start[0] = p->slots[0].p[0];
        gs->start[1] = p->slots[0].p[1];
    } else if (j == p->count - 1) {
        gs->start[0] = p->slots[j].p[0];
        gs->start[1] = p->slots[j].p[1];
    } else {
        gs->start[0] = p->slots[j + 1].p[0];
        gs->start[1] = p->slots[j + 1].p[1];
    }
    return 0;
}

// --- flattenpath -----------------------------------------------------------------------------

namespace {

// The walker must stay the first member: the callbacks receive its address and cast it back to
// FlatWalker to reach out.
struct FlatWalker {
    PathWalker w;
    PathObj* out;
};

bool lastIsBreak(PathObj* p) {
    return p->count == 0 || p->kinds[p->count - 1] == SEG_END || p->kinds[p->count - 1] == SEG_CLOSE;
}

// The callbacks answer nonzero to go on and 0 when a slot cannot be had, which opFlattenpath
// reports as E_VMerror. A marker is added only when segments of an earlier subpath are still open.
int flatBegin(PathWalker* w, int) {
    PathObj* p = reinterpret_cast<FlatWalker*>(w)->out;
    if (lastIsBreak(p)) return 1;
    return pathAppendSegment(w->ctx, p, SEG_END) != nullptr;
}

// Receives the path's own lines and also the pieces of flattened curves. s holds start and end as
// four floats, the layout of a line slot.
int flatLine(PathWalker* w, const float* s, const float*) {
    PathObj* p = reinterpret_cast<FlatWalker*>(w)->out;
    PathSlot* slot = pathAppendSegment(w->ctx, p, SEG_LINE);
    if (!slot) return 0;
    std::memcpy(slot->p, s, 4 * sizeof(float));
    return 1;
}

int flatClose(PathWalker* w, const float* s, const float*) {
    PathObj* p = reinterpret_cast<FlatWalker*>(w)->out;
    // Right after a break no segment has been written, so there is nothing to close.
    if (lastIsBreak(p)) return 1;
    PathSlot* slot = pathAppendSegment(w->ctx, p, SEG_CLOSE);
    if (!slot) return 0;
    std::memcpy(slot->p, s, 4 * sizeof(float));
    return 1;
}

int flatCurve(PathWalker* w, const float* a, const float* b) {
    // Joins the two slots of a curve into its four points in order: start, two control points,
    // end.
    const float c[8] = {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]};
    return pathFlattenCurve(w, c, 0);
}

}  // namespace

int opFlattenpath(VmContext* ctx, VmOperator*) {
    GsState* gs = gsOf(ctx);
    PathObj* old = gs->path;
    bool curves = false;
    // A path without curves is left as it is, and no new object is made.
    for (int i = 0; i < old->count && !curves; ++i) curves = old->kinds[i] == SEG_CURVE;
    if (!curves) return 0;
    PathObj* out = pathNew(ctx, 20);
    if (!out) return E_VMerror;
    FlatWalker fw{};
    fw.out = out;
    fw.w.ctx = ctx;
    fw.w.gs = gs;
    fw.w.begin = flatBegin;
    fw.w.line = flatLine;
    fw.w.piece = flatLine;
    fw.w.close = flatClose;
    fw.w.curve = flatCurve;
    fw.w.flatness = gs->sp.flatness;
    // The result is collected in a separate path. Until the walk has succeeded the current path is
    // untouched, so an error just discards the copy.
    if (!pathWalkStroke(&fw.w, old)) {
        pathRelease(ctx, out);
        return E_VMerror;
    }
    pathComputeBBox(ctx, out);
    // The new path has bounds computed from its own segments, and they must go on growing with
    // later segments instead of acting as a setbbox limit.
    out->boundsState &= ~PB_FIXED;
    gs->path = out;
    pathRelease(ctx, old);
    return 0;
}

int opStrokepath(VmContext* ctx, VmOperator*) {
    GsState* gs = gsOf(ctx);
    PathObj* p = gs->path;
    if (p->count == 0) return 0;
    // Preset, so that an outline that fails without storing a code of its own still reports an
    // error.
    int e = E_VMerror;
    PathObj* o = strokePathOutline(ctx, p, &e);
    if (!o) return e;
    gs->path = o;
    pathRelease(ctx, p);
    return 0;
}

int opSetbbox(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 4)) return E_stackunderflow;
    float a[4];
    if (int e = readNumbers(ctx, 4, a)) return e;
    if (int e = pathSetBBox(ctx, a[0], a[1], a[2], a[3])) return e;
    vmPop(ctx, 4);
    return 0;
}

int opUappend(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue u = vmArg(ctx, 0);
    if (!vmIsType(u, VT_ARRAY)) return E_typecheck;
    const VmValue r = userPathToPath(ctx, u, 1);
    if (vmIsCode(r)) return int(r);
    GsState* gs = gsOf(ctx);
    PathObj* p = gs->path;
    if (p->count > 0) {
        const int last = p->count - 1;
        // An end marker is read for its point at the front of the slot; other kinds have their end
        // point in the second half.
        const float* pt = p->kinds[last] == SEG_END ? &p->slots[last].p[0] : &p->slots[last].p[2];
        gs->cp[0] = pt[0];
        gs->cp[1] = pt[1];
        gs->stateFlags |= SF_CURPOINT;
        // The point of the last slot now lives in cp and waits there like one set by a moveto, so
        // the slot itself is removed.
        if (p->boundsState & PB_PENDING) --p->count;
    }
    vmPop(ctx, 1);
    return 0;
}

// Appends a rectangle with one corner at the current point. Width and height are transformed as
// distances, so under a rotated matrix the result is a turned quadrilateral.
int opRectPath(VmContext* ctx, VmOperator*) {
    if (!hasPoint(ctx)) return E_nocurrentpoint;
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    float a[2];
    if (int e = readNumbers(ctx, 2, a)) return e;
    GsState* gs = gsOf(ctx);
    float d1[2], d2[2], d3[2];
    if (!gsMatrixDTransform(gs->sp.dm, a[0], 0, &d1[0], &d1[1]) || !gsMatrixDTransform(gs->sp.dm, a[0], a[1], &d2[0], &d2[1]) ||
        !gsMatrixDTransform(gs->sp.dm, 0, a[1], &d3[0], &d3[1]))
        return E_rangecheck;
    const float P[2] = {gs->cp[0], gs->cp[1]};
    const float q[8] = {P[0], P[1], P[0] + d1[0], P[1] + d1[1], P[0] + d2[0], P[1] + d2[1], P[0] + d3[0], P[1] + d3[1]};
    // Checked before the path is requested for writing, so an overflow changes nothing.
    for (float v : q)
        if (!std::isfinite(v)) return E_rangecheck;
    PathObj* p = pathCurrentForWrite(ctx);
    if (!p) return E_VMerror;
    if (int e = pathAppendQuad(ctx, p, q)) return e;
    // The current point is put back to the corner where the rectangle began.
    gs->cp[0] = P[0];
    gs->cp[1] = P[1];
    vmPop(ctx, 2);
    return 0;
}

// "_rr_", which bind puts in place of the prologs' rectangle procedure.
VmValue gsRectPathOperator(VmContext* ctx) {
    VmOperator* op = vmNewOperatorRecord(ctx);
    if (!op) return VmValue(E_VMerror);
    op->proc = opRectPath;
    op->name = nameSystem(ctx, SN__rr_);
    return vmVal(op);
}
