// Insideness operators and the user-path cache parameters. The answers come
// from the same span shapes painting uses, converted without the graphics
// state's clip (only within the tested pixel or aperture), so a point or
// aperture counts wherever the fill or stroke would cover it.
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

// What an answer is tested against: the pixel under a point, or an
// aperture's path.
struct Probe {
    PathObj* aperture = nullptr;  // one reference
    int32_t x = 0, y = 0;
    bool beyond = false;  // a point past the coordinate limit lies in no shape
    int used = 0;         // operands the answer replaces
};

// The top operand decides the form: an array is an aperture user path, else a
// point (x below y). `at` is the depth of that operand.
int readProbe(VmContext* ctx, int at, Probe* pr) {
    if (!vmHas(ctx, at + 1)) return E_stackunderflow;
    const VmValue top = vmArg(ctx, at);
    if (vmIsType(top, VT_ARRAY)) {
        const VmValue r = userPathToPath(ctx, top, 0);
        if (vmIsCode(r)) return int(r);
        pr->aperture = pathOf(r);
        pr->used = at + 1;
        return 0;
    }
    if (!vmHas(ctx, at + 2)) return E_stackunderflow;
    const VmValue yv = top, xv = vmArg(ctx, at + 1);
    if (!vmIsNumber(xv) || !vmIsNumber(yv)) return E_typecheck;
    float d[2];
    if (!gsMatrixTransform(gsCurrent(ctx)->sp.dm, objToFloat(xv), objToFloat(yv), &d[0], &d[1])) return E_rangecheck;
    if (!std::isfinite(d[0]) || !std::isfinite(d[1])) return E_rangecheck;
    const double px = std::floor(double(d[0])), py = std::floor(double(d[1]));
    pr->beyond = !(std::fabs(px) < kCoordLimit && std::fabs(py) < kCoordLimit);
    if (!pr->beyond) {
        pr->x = int32_t(px);
        pr->y = int32_t(py);
    }
    pr->used = at + 2;
    return 0;
}

int32_t limited(double v) { return int32_t(std::max(-double(kCoordLimit), std::min(double(kCoordLimit), v))); }

// The area the answer depends on, as a clip for the conversions: a path
// converted whole can cover some 4e9 rows, and only the pixel or the
// aperture's box decides.
VmValue probeArea(VmContext* ctx, const Probe& pr) {
    if (!pr.aperture) return shapeRect(ctx, pr.x, pr.y, pr.x + 1, pr.y + 1);
    PathObj* a = pr.aperture;
    if (!(a->boundsState & PB_VALID)) pathComputeBBox(ctx, a);
    const float* b = a->bounds;
    if (!std::isfinite(b[0]) || !std::isfinite(b[1]) || !std::isfinite(b[2]) || !std::isfinite(b[3]))
        return shapeRect(ctx, limited(-kCoordLimit), limited(-kCoordLimit), limited(kCoordLimit), limited(kCoordLimit));
    return shapeRect(ctx, limited(std::floor(b[0]) - 2), limited(std::floor(b[2]) - 2), limited(std::ceil(b[1]) + 2),
                     limited(std::ceil(b[3]) + 2));
}

// Tests `p` under the rule at the probe's place; on success the probe and
// every operand above it are replaced by the answer. Paths that asked for the
// user-path cache are converted whole, as the cache keeps them.
int answerAt(VmContext* ctx, PathObj* p, int rule, Probe& pr) {
    bool inside = false;
    if (!pr.beyond) {
        const VmValue area = probeArea(ctx, pr);
        if (vmIsCode(area)) return int(area);
        ShapeObj* clip = shapeOf(area);
        const VmValue tv = shapeFromPath(ctx, p, rule, (p->h.attrs & PATH_UCACHE) ? kScanNoClip : clip);
        if (vmIsCode(tv)) {
            shapeReleaseRef(ctx, clip);
            return int(tv);
        }
        ShapeObj* tested = shapeOf(tv);
        int e = 0;
        if (pr.aperture) {
            const VmValue sv = shapeFromPath(ctx, pr.aperture, 0, clip);
            if (vmIsCode(sv)) {
                e = int(sv);
            } else {
                const VmValue iv = shapeIntersect(ctx, tested, shapeOf(sv), 1);
                if (vmIsCode(iv))
                    e = int(iv);
                else
                    inside = shapeOf(iv)->bandCount > 0;
                shapeReleaseRef(ctx, shapeOf(sv));
            }
        } else {
            inside = shapeHasPixel(tested, double(pr.x), double(pr.y));
        }
        shapeReleaseRef(ctx, tested);
        shapeReleaseRef(ctx, clip);
        if (e) return e;
    }
    vmPop(ctx, pr.used);
    return vmPush(ctx, vmBool(inside));
}

// Reads the probe at depth `at` and tests `p` there.
int testAt(VmContext* ctx, PathObj* p, int rule, int at) {
    Probe pr;
    int e = readProbe(ctx, at, &pr);
    if (!e) e = answerAt(ctx, p, rule, pr);
    pathRelease(ctx, pr.aperture);
    return e;
}

}  // namespace

int opInfill(VmContext* ctx, VmOperator* op) { return testAt(ctx, gsCurrent(ctx)->path, op->h.length, 0); }

int opInufill(VmContext* ctx, VmOperator* op) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue u = vmArg(ctx, 0);
    if (!vmIsType(u, VT_ARRAY)) return E_typecheck;
    const VmValue r = userPathToPath(ctx, u, 0);
    if (vmIsCode(r)) return int(r);
    PathObj* p = pathOf(r);
    // The user path stays on the stack until the answer replaces it and the form below.
    const int e = testAt(ctx, p, op->h.length, 1);
    pathRelease(ctx, p);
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
    // The probe is read in the caller's space, the stroke converted under the matrix.
    Probe pr;
    int e = readProbe(ctx, at + 1, &pr);
    if (!e) {
        float saved[6];
        if (withMatrix) {
            gsMatrixCopy(gs->um, saved);
            float c[6];
            gsMatrixMultiply(c, m, gs->um);
            gsSetUserMatrix(ctx, gs, c);
        }
        e = answerAt(ctx, p, 2, pr);
        if (withMatrix) gsSetUserMatrix(ctx, gs, saved);
    }
    pathRelease(ctx, pr.aperture);
    pathRelease(ctx, p);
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
