// Insideness operators and the user-path cache parameters. The answers come
// from the same span shapes painting uses, converted without any clip, so a
// point or aperture counts wherever the fill or stroke would cover it.
#include <cmath>

#include "gfxprivate.h"

namespace {

bool shapeHasPixel(const ShapeObj* s, double px, double py) {
    if (s->bandCount == 0) return false;
    if (py < s->ymin || py >= s->ymax || px < s->xmin || px >= s->xmax) return false;
    const auto x = int32_t(px), y = int32_t(py);
    for (int i = 0; i + 1 < s->bandCount; ++i) {
        const ShapeBand& b = s->bands[i];
        if (y < b.y || y >= s->bands[i + 1].y) continue;
        for (int k = 0; k + 1 < b.count; k += 2)
            if (x >= b.x[k] && x < b.x[k + 1]) return true;
        return false;
    }
    return false;
}

// The top operand decides the form: an array is an aperture user path, else a
// point (x below y). `at` is the depth of that operand; on success the form
// and every operand above it are replaced by the answer.
int answerAgainst(VmContext* ctx, ShapeObj* tested, int at) {
    if (!vmHas(ctx, at + 1)) return E_stackunderflow;
    const VmValue top = vmArg(ctx, at);
    bool inside = false;
    int used;
    if (vmIsType(top, VT_ARRAY)) {
        const VmValue r = userPathToPath(ctx, top, 0);
        if (vmIsCode(r)) return int(r);
        PathObj* ap = pathOf(r);
        const VmValue sv = shapeFromPath(ctx, ap, 0, kScanNoClip);
        if (vmIsCode(sv)) {
            pathRelease(ctx, ap);
            return int(sv);
        }
        ShapeObj* as = shapeOf(sv);
        const VmValue iv = shapeIntersect(ctx, tested, as, 1);
        const int e = vmIsCode(iv) ? int(iv) : 0;
        if (!e) inside = shapeOf(iv)->bandCount > 0;
        shapeReleaseRef(ctx, as);
        pathRelease(ctx, ap);
        if (e) return e;
        used = at + 1;
    } else {
        if (!vmHas(ctx, at + 2)) return E_stackunderflow;
        const VmValue yv = top, xv = vmArg(ctx, at + 1);
        if (!vmIsNumber(xv) || !vmIsNumber(yv)) return E_typecheck;
        float d[2];
        if (!gsMatrixTransform(gsCurrent(ctx)->sp.dm, objToFloat(xv), objToFloat(yv), &d[0], &d[1]))
            return E_rangecheck;
        if (!std::isfinite(d[0]) || !std::isfinite(d[1])) return E_rangecheck;
        inside = shapeHasPixel(tested, std::floor(double(d[0])), std::floor(double(d[1])));
        used = at + 2;
    }
    vmPop(ctx, used);
    return vmPush(ctx, vmBool(inside));
}

// The shape of `p` under the rule, whole (no clip); one reference.
int testedShape(VmContext* ctx, PathObj* p, int rule, ShapeObj** out) {
    const VmValue r = shapeFromPath(ctx, p, rule, kScanNoClip);
    if (vmIsCode(r)) return int(r);
    *out = shapeOf(r);
    return 0;
}

}  // namespace

int opInfill(VmContext* ctx, VmOperator* op) {
    ShapeObj* s = nullptr;
    if (int e = testedShape(ctx, gsCurrent(ctx)->path, op->h.length, &s)) return e;
    const int e = answerAgainst(ctx, s, 0);
    shapeReleaseRef(ctx, s);
    return e;
}

int opInufill(VmContext* ctx, VmOperator* op) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue u = vmArg(ctx, 0);
    if (!vmIsType(u, VT_ARRAY)) return E_typecheck;
    const VmValue r = userPathToPath(ctx, u, 0);
    if (vmIsCode(r)) return int(r);
    PathObj* p = pathOf(r);
    ShapeObj* s = nullptr;
    int e = testedShape(ctx, p, op->h.length, &s);
    pathRelease(ctx, p);
    if (e) return e;
    // The user path stays on the stack until the answer replaces it and the form below.
    e = answerAgainst(ctx, s, 1);
    shapeReleaseRef(ctx, s);
    return e;
}

int opInustroke(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    float m[6];
    int at = 0;
    const bool withMatrix = vmIsType(vmArg(ctx, 0), VT_ARRAY) && objArrayToFloats(vmArg(ctx, 0), m, 6);
    if (withMatrix) {
        at = 1;
        if (!vmHas(ctx, 2)) return E_stackunderflow;
    }
    const VmValue u = vmArg(ctx, at);
    if (!vmIsType(u, VT_ARRAY)) return E_typecheck;
    const VmValue r = userPathToPath(ctx, u, 0);
    if (vmIsCode(r)) return int(r);
    PathObj* p = pathOf(r);
    GsState* gs = gsCurrent(ctx);
    float saved[6];
    if (withMatrix) {
        gsMatrixCopy(gs->um, saved);
        float c[6];
        gsMatrixMultiply(c, m, gs->um);
        gsSetUserMatrix(ctx, gs, c);
    }
    ShapeObj* s = nullptr;
    int e = testedShape(ctx, p, 2, &s);
    if (withMatrix) gsSetUserMatrix(ctx, gs, saved);
    pathRelease(ctx, p);
    if (e) return e;
    e = answerAgainst(ctx, s, at + 1);
    shapeReleaseRef(ctx, s);
    return e;
}

int opSetucacheparams(VmContext* ctx, VmOperator*) {
    const int64_t n = vmStackCount(ctx);
    int depth = -1;
    for (int i = 0; i < n; ++i)
        if (vmLiteral(vmArg(ctx, i)) == VM_MARK) {
            depth = i;
            break;
        }
    if (depth < 0) return E_unmatchedmark;
    // Nothing above the mark: there is no limit to read.
    if (depth == 0) return E_typecheck;
    const VmValue v = vmArg(ctx, depth - 1);
    int64_t limit;
    if (vmIsInteger(v)) {
        if (!objGetInteger(ctx, v, &limit)) return E_typecheck;
    } else if (vmIsType(v, VT_REAL)) {
        const double f = objToFloat(v), rounded = std::nearbyint(f);
        if (!std::isfinite(f) || std::fabs(f - rounded) > 0.001) return E_typecheck;
        if (std::fabs(rounded) > 2147483647.0) return E_rangecheck;
        limit = int64_t(rounded);
    } else {
        return E_typecheck;
    }
    if (limit < 0 || limit > ctx->g->maxUPathCache) return E_rangecheck;
    ctx->up.ints[UPI_MaxUPathItem] = int32_t(limit);
    vmPop(ctx, depth + 1);
    return 0;
}

int opUcachestatus(VmContext* ctx, VmOperator*) {
    const int64_t figures[5] = {ctx->g->curUPathCache, ctx->g->maxUPathCache, ucacheCount(ctx), 0, ctx->up.ints[UPI_MaxUPathItem]};
    if (int e = vmPush(ctx, VM_MARK)) return e;
    for (int i = 0; i < 5; ++i) {
        VmValue v;
        int e = vmMakeInteger(ctx, figures[i], &v);
        if (!e) e = vmPush(ctx, v);
        if (e) {
            vmPop(ctx, i + 1);
            return e;
        }
    }
    return 0;
}
