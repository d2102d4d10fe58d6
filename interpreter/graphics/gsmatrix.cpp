// Matrices of six 32-bit floats, the user and device matrices of the graphics
// state with their derived values, and the matrix operators.
#include <cstring>

#include "gfxprivate.h"

namespace {

// Returns null when there is no pd or PD_NO_BASE_MATRIX is set. Callers take null to mean that the
// device matrix equals the user matrix.
const float* baseMatrix(GsState* gs) {
    if (gs->pd && !(gs->pd->flags & PD_NO_BASE_MATRIX)) return gs->pd->baseMatrix;
    return nullptr;
}

// D = U x B (or U), kept in the state.
void rebuildDevice(GsState* gs) {
    const float* b = baseMatrix(gs);
    if (b)
        gsMatrixMultiply(gs->sp.dm, gs->um, b);
    else
        gsMatrixCopy(gs->um, gs->sp.dm);
}

// Snaps D to whole numbers when every entry lies within 1/4096 of one.
void snapDevice(GsState* gs) {
    float* d = gs->sp.dm;
    int worst = 0;
    for (int i = 0; i < 6; ++i) {
        if (!(std::fabs(d[i]) >= 0.5f)) return;
        const double v = double(d[i]) * 4096.0;
        // Below 9e15 a double still holds every whole number exactly and the cast to int64_t
        // cannot overflow. The negated test also sends NaN out here.
        if (!(std::fabs(v) < 9e15)) return;
        const int64_t r = int64_t(v >= 0 ? std::floor(v + 0.5) : -std::floor(-v + 0.5));
        // Distance to the nearest whole number in steps of 1/4096. The added 4096 brings a
        // negative remainder into 0..4095. For 2.9998, v is about 12287.18, r is 12287, the
        // remainder is 4095 and the fold below gives m = 1.
        int m = int(((r % 4096) + 4096) % 4096);
        if (m > 2048) m = 4096 - m;
        worst = std::max(worst, m);
    }
    // One entry two or more steps off leaves all six as they are, so the matrix is never snapped
    // in part.
    if (worst >= 2) return;
    for (int i = 0; i < 6; ++i) d[i] = float(gsRoundHalfAway(d[i]));
}

bool readMatrix(VmValue v, float* m) { return objArrayToFloats(v, m, 6) != 0; }


}  // namespace

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. Results are clamped to plus or minus
// 2147483647, so INT_MIN is never returned and negating the result cannot overflow. NaN fails the
// first comparison and gives 2147483647.
int gsRoundHalfAway(double v) {
    if (!(v < 2147483647.0)) return 2147483647;
    if (!(v > -2147483647.0)) return -2147483647;
    return int(v >= 0 ? std::floor(v + 0.5) : -std::floor(-v + 0.5));
}

// d = a x b for row vectors: a point goes through a first, then b. d must not be a or b, because
// d[0] is written before a[0] and b[0] are read again for d[1]; callers that update a matrix in
// place go through a temporary.
void gsMatrixMultiply(float* d, const float* a, const float* b) {
    d[0] = a[0] * b[0] + a[1] * b[2];
    d[1] = a[0] * b[1] + a[1] * b[3];
    d[2] = a[2] * b[0] + a[3] * b[2];
    d[3] = a[2] * b[1] + a[3] * b[3];
    d[4] = a[4] * b[0] + a[5] * b[2] + b[4];
    d[5] = a[4] * b[1] + a[5] * b[3] + b[5];
}

// Same product without b's translation: a's offset is turned and scaled by b but not shifted. The
// rule against d overlapping a or b holds here too.
void gsMatrixMultiplyLinear(float* d, const float* a, const float* b) {
    d[0] = a[0] * b[0] + a[1] * b[2];
    d[1] = a[0] * b[1] + a[1] * b[3];
    d[2] = a[2] * b[0] + a[3] * b[2];
    d[3] = a[2] * b[1] + a[3] * b[3];
    d[4] = a[4] * b[0] + a[5] * b[2];
    d[5] = a[4] * b[1] + a[5] * b[3];
}

namespace {

// Inverts in double to keep precision for the float callers, and refuses a zero or non-finite
// determinant before r is written. For 2 0 0 4 10 20, det is 8 and the result is 0.5 0 0 0.25 -5
// -5, which takes 10, 20 back to 0, 0.
bool invertDouble(const float* m, double* r) {
    const double a = m[0], b = m[1], c = m[2], d = m[3], tx = m[4], ty = m[5];
    const double det = a * d - c * b;
    if (det == 0 || !std::isfinite(det)) return false;
    r[0] = d / det;
    r[1] = -b / det;
    r[2] = -c / det;
    r[3] = a / det;
    r[4] = (c * ty - d * tx) / det;
    r[5] = (b * tx - a * ty) / det;
    return true;
}

}  // namespace

// dst may be m itself, since the whole inverse sits in r before the first write. On failure dst is
// left unchanged.
int gsMatrixInvert(float* dst, const float* m) {
    double r[6];
    if (!invertDouble(m, r)) return 0;
    for (int i = 0; i < 6; ++i) dst[i] = float(r[i]);
    return 1;
}

// dst = inverse(m) x s, without rounding the inverse to float in between. dst may be m but not s,
// whose entries are still read after dst[0] is written. A singular m returns 0 with dst unchanged.
int gsMatrixPreConcatInverse(float* dst, const float* m, const float* s) {
    double r[6];
    if (!invertDouble(m, r)) return 0;
    const double* a = r;
    const float* b = s;
    dst[0] = float(a[0] * b[0] + a[1] * b[2]);
    dst[1] = float(a[0] * b[1] + a[1] * b[3]);
    dst[2] = float(a[2] * b[0] + a[3] * b[2]);
    dst[3] = float(a[2] * b[1] + a[3] * b[3]);
    dst[4] = float(a[4] * b[0] + a[5] * b[2] + b[4]);
    dst[5] = float(a[4] * b[1] + a[5] * b[3] + b[5]);
    return 1;
}

// dst = s x inverse(m), the reverse order of the function above. This solves D = U x B for U when
// m is B and s is D. Again dst may be m but not s.
int gsMatrixPostConcatInverse(float* dst, const float* m, const float* s) {
    double r[6];
    if (!invertDouble(m, r)) return 0;
    const float* a = s;
    const double* b = r;
    dst[0] = float(a[0] * b[0] + a[1] * b[2]);
    dst[1] = float(a[0] * b[1] + a[1] * b[3]);
    dst[2] = float(a[2] * b[0] + a[3] * b[2]);
    dst[3] = float(a[2] * b[1] + a[3] * b[3]);
    dst[4] = float(a[4] * b[0] + a[5] * b[2] + b[4]);
    dst[5] = float(a[4] * b[1] + a[5] * b[3] + b[5]);
    return 1;
}

// The results are written only when finite2 accepts both, so a caller's outputs survive a failure.
int gsMatrixTransform(const float* m, float x, float y, float* ox, float* oy) {
    const float rx = x * m[0] + y * m[2] + m[4], ry = x * m[1] + y * m[3] + m[5];
    if (!finite2(rx, ry)) return 0;
    *ox = rx;
    *oy = ry;
    return 1;
}

// Transforms a distance: the translation entries are left out, so the result does not depend on
// where the origin lies.
int gsMatrixDTransform(const float* m, float x, float y, float* ox, float* oy) {
    const float rx = x * m[0] + y * m[2], ry = x * m[1] + y * m[3];
    if (!finite2(rx, ry)) return 0;
    *ox = rx;
    *oy = ry;
    return 1;
}

// Solves for the source point directly instead of building the inverse. With 2 0 0 4 10 20 and the
// point 14, 28, dx is 4, dy is 8, det is 8 and the result is 2, 2. A singular matrix returns 0.
int gsMatrixITransform(const float* m, float x, float y, float* ox, float* oy) {
    const double det = double(m[0]) * m[3] - double(m[1]) * m[2];
    if (det == 0) return 0;
    const double dx = double(x) - m[4], dy = double(y) - m[5];
    const float rx = float((m[3] * dx - m[2] * dy) / det), ry = float((m[0] * dy - m[1] * dx) / det);
    if (!finite2(rx, ry)) return 0;
    *ox = rx;
    *oy = ry;
    return 1;
}

// Inverse for distances: as above, but the translation is not subtracted first.
int gsMatrixIDTransform(const float* m, float x, float y, float* ox, float* oy) {
    const double det = double(m[0]) * m[3] - double(m[1]) * m[2];
    if (det == 0) return 0;
    const float rx = float((m[3] * double(x) - m[2] * double(y)) / det),
                ry = float((m[0] * double(y) - m[1] * double(x)) / det);
    if (!finite2(rx, ry)) return 0;
    *ox = rx;
    *oy = ry;
    return 1;
}

// Maps all four corners, because under rotation or skew two opposite corners do not bound the
// result. A quarter turn 0 1 -1 0 0 0 takes the box 0, 0 to 2, 1 into -1, 0 to 0, 2. The box is
// rewritten only after every corner has succeeded, and comes out with x0 <= x1 and y0 <= y1.
int gsMatrixTransformBBox(const float* m, float* x0, float* y0, float* x1, float* y1) {
    const float xs[4] = {*x0, *x0, *x1, *x1}, ys[4] = {*y0, *y1, *y0, *y1};
    float ox[4], oy[4];
    for (int i = 0; i < 4; ++i)
        if (!gsMatrixTransform(m, xs[i], ys[i], &ox[i], &oy[i])) return 0;
    *x0 = std::min(std::min(ox[0], ox[1]), std::min(ox[2], ox[3]));
    *x1 = std::max(std::max(ox[0], ox[1]), std::max(ox[2], ox[3]));
    *y0 = std::min(std::min(oy[0], oy[1]), std::min(oy[2], oy[3]));
    *y1 = std::max(std::max(oy[0], oy[1]), std::max(oy[2], oy[3]));
    return 1;
}

void gsMatrixIdentity(float* d) { gsMatrixSet(d, 1, 0, 0, 1, 0, 0); }

// Exact comparison with no tolerance; a negative zero still counts as zero.
int gsMatrixIsIdentity(const float* m) {
    return m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1 && m[4] == 0 && m[5] == 0;
}

void gsMatrixSet(float* d, float a, float b, float c, float dd, float tx, float ty) {
    d[0] = a;
    d[1] = b;
    d[2] = c;
    d[3] = dd;
    d[4] = tx;
    d[5] = ty;
}

// --- The current transformation -------------------------------------------------------------

void gsParamsMatrixChanged(GsStrokeParams* p) {
    const float* d = p->dm;
    const float det = float(double(d[0]) * d[3] - double(d[1]) * d[2]);
    p->invDet = det == 0 ? 0.0f : 1.0f / det;
    // The reciprocal of a very small determinant can overflow to infinity. Storing 0 gives that
    // case the same value as a singular matrix.
    if (!std::isfinite(p->invDet)) p->invDet = 0;
    // True for a uniform scale with rotation, or the same with a reflection, so circles stay
    // circles. For example 2 0 0 -2 meets the second form. The comparisons are exact, so a
    // rounding difference in one entry clears the flag.
    const bool conformal = (d[3] == d[0] && d[2] == -d[1]) || (d[3] == -d[0] && d[2] == d[1]);
    if (conformal)
        p->paintFlags |= PF_CONFORMAL;
    else
        p->paintFlags &= ~PF_CONFORMAL;
}

// Common last step of the functions here that change the device matrix. The derived values are
// refreshed before gsStrokePadding is called.
void gsDeviceMatrixChanged(VmContext* ctx, GsState* s) {
    gsParamsMatrixChanged(&s->sp);
    gsStrokePadding(ctx, s);
}

namespace {

// The field is cleared before the release, so the state does not hold a value whose reference has
// been given up.
void dropFontInstance(VmContext* ctx, GsState* gs) {
    const VmValue fi = gs->sp.fontInstance;
    gs->sp.fontInstance = VM_NULL;
    objRelease(ctx, fi);
}

}  // namespace

// Installs m as the user matrix and derives the device matrix from it. Unlike gsUserMatrixChanged,
// it does not snap the result to whole numbers.
void gsSetUserMatrix(VmContext* ctx, GsState* s, const float* m) {
    dropFontInstance(ctx, s);
    gsMatrixCopy(m, s->um);
    rebuildDevice(s);
    gsDeviceMatrixChanged(ctx, s);
}

// Goes the other way from gsSetUserMatrix: the device matrix is given and the user matrix is
// worked out from it. m must not point at the state's um, which is written while m is still being
// read.
void gsSetDeviceMatrix(VmContext* ctx, const float* m) {
    GsState* gs = gsCurrent(ctx);
    gsMatrixCopy(m, gs->sp.dm);
    const float* b = baseMatrix(gs);
    // U = D x inverse(B). With no base matrix, or one that cannot be inverted, U becomes a copy of
    // D.
    if (!b || !gsMatrixPostConcatInverse(gs->um, b, m)) gsMatrixCopy(m, gs->um);
    gsDeviceMatrixChanged(ctx, gs);
}

// To be called after um has been edited in place. Only the device matrix is snapped; um keeps its
// exact values, so D may then differ slightly from U x B.
void gsUserMatrixChanged(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    dropFontInstance(ctx, gs);
    rebuildDevice(gs);
    snapDevice(gs);
    gsDeviceMatrixChanged(ctx, gs);
}

void gsTranslateDevice(VmContext* ctx, float dx, float dy) {
    GsState* gs = gsCurrent(ctx);
    gs->sp.dm[4] += dx;
    gs->sp.dm[5] += dy;
    const float* b = baseMatrix(gs);
    // The offset was added in device space, so U has to be solved again from the new D.
    if (!b || !gsMatrixPostConcatInverse(gs->um, b, gs->sp.dm)) gsMatrixCopy(gs->sp.dm, gs->um);
    gsDeviceMatrixChanged(ctx, gs);
    // The current point moves by the same offset, which keeps it in step with the shifted matrix.
    if (gs->stateFlags & SF_CURPOINT) {
        gs->cp[0] += dx;
        gs->cp[1] += dy;
    }
}

void gsScaleUser(VmContext* ctx, float sx, float sy) {
    GsState* gs = gsCurrent(ctx);
    // Multiplies the scale in front of U: sx scales the first row and sy the second. The
    // translation entries do not change, so the user origin stays in place.
    gs->um[0] *= sx;
    gs->um[1] *= sx;
    gs->um[2] *= sy;
    gs->um[3] *= sy;
    gsUserMatrixChanged(ctx);
}

void gsDefaultMatrix(VmContext* ctx, float* out) {
    GsState* gs = gsCurrent(ctx);
    if (gs->pd)
        gsMatrixCopy(gs->pd->defaultMatrix, out);
    else
        gsMatrixIdentity(out);
}

int gsMatrixPrepareArray(VmContext* ctx, VmArray* a) { return vmSaveArrayStorage(ctx, a); }

// Stores m as six new reals. All allocation and the prepare step come before the first write, so
// an error leaves the elements as they were. The caller must have checked that the array has six
// elements.
int gsMatrixStoreArray(VmContext* ctx, VmArray* a, const float* m) {
    VmReal* reals[6];
    for (int i = 0; i < 6; ++i) {
        reals[i] = vmNewReal(ctx, m[i]);
        if (!reals[i]) {
            for (int j = 0; j < i; ++j) objRelease(ctx, vmVal(reals[j]));
            return E_VMerror;
        }
    }
    // Has to precede the element writes, and can fail; the new reals still belong to this function
    // then and are released.
    if (int e = gsMatrixPrepareArray(ctx, a)) {
        for (VmReal* r : reals) objRelease(ctx, vmVal(r));
        return e;
    }
    for (int i = 0; i < 6; ++i) {
        // The slot takes over the new real's reference, and the old value is released once the
        // slot no longer holds it.
        const VmValue old = a->elems[i];
        a->elems[i] = vmVal(reals[i]);
        objRelease(ctx, old);
    }
    return 0;
}

namespace {

// Fills a six-element array with integer zeros and ones and reals elsewhere.
int storeMixed(VmContext* ctx, VmArray* a, const float* m) {
    VmValue vals[6];
    for (int i = 0; i < 6; ++i) {
        // Negative zero stays a real, because an integer 0 would lose its sign. It arises in a
        // rotation, where -s is -0 when s is 0.
        if ((m[i] == 0 || m[i] == 1) && !std::signbit(m[i])) {
            vals[i] = vmInt(int32_t(m[i]));
            continue;
        }
        VmReal* r = vmNewReal(ctx, m[i]);
        if (!r) {
            for (int j = 0; j < i; ++j) objRelease(ctx, vals[j]);
            return E_VMerror;
        }
        vals[i] = vmVal(r);
    }
    if (int e = gsMatrixPrepareArray(ctx, a)) {
        for (VmValue v : vals) objRelease(ctx, v);
        return e;
    }
    for (int i = 0; i < 6; ++i) {
        const VmValue old = a->elems[i];
        a->elems[i] = vals[i];
        objRelease(ctx, old);
    }
    return 0;
}

// An array of exactly six elements on top of the stack, the matrix form.
bool matrixOnTop(VmContext* ctx) {
    if (!vmHas(ctx, 1)) return false;
    const VmValue v = vmArg(ctx, 0);
    return vmIsType(v, VT_ARRAY) && vmObj(v)->length == 6;
}

}  // namespace

int opMatrix(VmContext* ctx, VmOperator*) {
    VmArray* a = vmNewArray(ctx, 6, vmAllocGlobal(ctx));
    if (!a) return E_VMerror;
    const int32_t id[6] = {1, 0, 0, 1, 0, 0};
    for (int i = 0; i < 6; ++i) a->elems[i] = vmInt(id[i]);
    const int e = vmPush(ctx, vmVal(a));
    // A failed push leaves the new array's reference here, so it is released.
    if (e) objRelease(ctx, vmVal(a));
    return e;
}

int opCurrentmatrix(VmContext* ctx, VmOperator* op) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsType(v, VT_ARRAY) || vmObj(v)->length != 6) return E_typecheck;
    if (!(vmAccessOf(v) & A_WRITE)) return E_invalidaccess;
    float m[6];
    // The operator object's length field selects the source: 0 the default matrix, 1 the identity,
    // anything else the current user matrix. The filled array stays on the stack as the result, so
    // nothing is popped.
    switch (op->h.length) {
    case 0: gsDefaultMatrix(ctx, m); break;
    case 1: gsMatrixIdentity(m); break;
    default: gsMatrixCopy(gsCurrent(ctx)->um, m); break;
    }
    return gsMatrixStoreArray(ctx, vmArr(v), m);
}

int opInitmatrix(VmContext* ctx, VmOperator*) {
    float m[6];
    gsDefaultMatrix(ctx, m);
    gsSetUserMatrix(ctx, gsCurrent(ctx), m);
    return 0;
}

int opSetmatrix(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    float m[6];
    if (!readMatrix(vmArg(ctx, 0), m)) return E_typecheck;
    gsSetUserMatrix(ctx, gsCurrent(ctx), m);
    // The operand is popped last, so a type error leaves it on the stack.
    vmPop(ctx, 1);
    return 0;
}

int opConcat(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    float m[6], r[6];
    if (!readMatrix(vmArg(ctx, 0), m)) return E_typecheck;
    GsState* gs = gsCurrent(ctx);
    // New U = M x U, so M acts on coordinates before the old matrix does. The product goes to r
    // because gsMatrixMultiply cannot write over its input.
    gsMatrixMultiply(r, m, gs->um);
    gsSetUserMatrix(ctx, gs, r);
    vmPop(ctx, 1);
    return 0;
}

int opConcatmatrix(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 3)) return E_stackunderflow;
    float a[6], b[6], r[6];
    // Both factors are copied to floats before anything is stored, so the third array may be the
    // same object as either of them.
    if (!readMatrix(vmArg(ctx, 2), a) || !readMatrix(vmArg(ctx, 1), b)) return E_typecheck;
    const VmValue m3 = vmArg(ctx, 0);
    if (!vmIsType(m3, VT_ARRAY)) return E_typecheck;
    if (!(vmAccessOf(m3) & A_WRITE)) return E_invalidaccess;
    if (vmObj(m3)->length != 6) return E_rangecheck;
    gsMatrixMultiply(r, a, b);
    if (int e = gsMatrixStoreArray(ctx, vmArr(m3), r)) return e;
    // The extra reference keeps the result alive while its stack slot is popped. The push after it
    // needs no room check, as three slots have just been freed.
    objAddRef(m3);
    vmPop(ctx, 3);
    *++ctx->top = m3;
    return 0;
}

int opInvertmatrix(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    float m[6];
    const VmValue m2 = vmArg(ctx, 0);
    if (!readMatrix(vmArg(ctx, 1), m) || !vmIsType(m2, VT_ARRAY)) return E_typecheck;
    if (vmObj(m2)->length != 6) return E_rangecheck;
    if (!(vmAccessOf(m2) & A_WRITE)) return E_invalidaccess;
    // Computed in float, unlike gsMatrixInvert. A zero, infinite or NaN determinant is reported
    // before the target array is touched.
    const float det = m[3] * m[0] - m[2] * m[1];
    if (det == 0 || !std::isfinite(det)) return E_undefinedresult;
    const float r[6] = {m[3] / det, -m[1] / det, -m[2] / det, m[0] / det, -(m[4] * m[3] - m[5] * m[2]) / det,
                        (m[4] * m[1] - m[5] * m[0]) / det};
    if (int e = gsMatrixStoreArray(ctx, vmArr(m2), r)) return e;
    objAddRef(m2);
    vmPop(ctx, 2);
    *++ctx->top = m2;
    return 0;
}

namespace {

// rotate 0, scale 1, translate 2.
int matrixOperator(VmContext* ctx, int which) {
    // A six-element array on top selects the form that fills that array and leaves the graphics
    // state alone; otherwise the user matrix is changed.
    const bool withMatrix = matrixOnTop(ctx);
    const int nums = which == 0 ? 1 : 2;
    const int off = withMatrix ? 1 : 0;
    if (!vmHas(ctx, nums + off)) return E_stackunderflow;
    float v[2] = {0, 0};
    // Reads the deepest operand first. For 2 3 and a matrix under scale, off is 1, so v[0] comes
    // from argument 2 and is 2, and v[1] comes from argument 1 and is 3.
    for (int i = 0; i < nums; ++i)
        if (!objGetFloat(vmArg(ctx, off + nums - 1 - i), &v[i])) return E_typecheck;
    float m[6];
    if (which == 0) {
        const float c = mathCosDeg(v[0]), s = mathSinDeg(v[0]);
        gsMatrixSet(m, c, s, -s, c, 0, 0);
    } else if (which == 1) {
        gsMatrixSet(m, v[0], 0, 0, v[1], 0, 0);
    } else {
        gsMatrixSet(m, 1, 0, 0, 1, v[0], v[1]);
    }
    if (withMatrix) {
        const VmValue a = vmArg(ctx, 0);
        if (!(vmAccessOf(a) & A_WRITE)) return E_invalidaccess;
        if (int e = storeMixed(ctx, vmArr(a), m)) return e;
        // Holds the array across the pop that removes it together with the numbers, so it can be
        // pushed back as the result.
        objAddRef(a);
        vmPop(ctx, nums + 1);
        *++ctx->top = a;
        return 0;
    }
    GsState* gs = gsCurrent(ctx);
    float* u = gs->um;
    // Each branch computes M x U. Rotation mixes the two rows and needs the full product, while
    // scale and translate can update the affected entries in place.
    if (which == 0) {
        float r[6];
        gsMatrixMultiply(r, m, u);
        gsMatrixCopy(r, u);
    } else if (which == 1) {
        u[0] *= v[0];
        u[1] *= v[0];
        u[2] *= v[1];
        u[3] *= v[1];
    } else {
        // The offset passes through U's linear part. With U = 2 0 0 3 5 5 and a translation of 10
        // 1, u[4] becomes 5 + 20 = 25 and u[5] becomes 5 + 3 = 8.
        u[4] += v[0] * u[0] + v[1] * u[2];
        u[5] += v[0] * u[1] + v[1] * u[3];
    }
    gsUserMatrixChanged(ctx);
    vmPop(ctx, nums);
    return 0;
}

}  // namespace

int opRotate(VmContext* ctx, VmOperator*) { return matrixOperator(ctx, 0); }
int opScale(VmContext* ctx, VmOperator*) { return matrixOperator(ctx, 1); }
int opTranslate(VmContext* ctx, VmOperator*) { return matrixOperator(ctx, 2); }

int opTransform(VmContext* ctx, VmOperator* op) {
    float m[6];
    bool withMatrix = false;
    // If the top operand does not read as six numbers it is taken as y, and m is then filled from
    // the user matrix, replacing whatever the failed read left there.
    if (vmHas(ctx, 1) && readMatrix(vmArg(ctx, 0), m)) withMatrix = true;
    const int off = withMatrix ? 1 : 0;
    if (!vmHas(ctx, 2 + off)) return E_stackunderflow;
    if (!withMatrix) gsMatrixCopy(gsCurrent(ctx)->um, m);
    float x, y;
    if (!objGetFloat(vmArg(ctx, off + 1), &x) || !objGetFloat(vmArg(ctx, off), &y)) return E_typecheck;
    float rx = 0, ry = 0;
    int ok = 0;
    // The operator object's length field picks the variant: 0 point, 1 distance, 2 inverse point,
    // otherwise inverse distance.
    switch (op->h.length) {
    case 0: ok = gsMatrixTransform(m, x, y, &rx, &ry); break;
    case 1: ok = gsMatrixDTransform(m, x, y, &rx, &ry); break;
    case 2: ok = gsMatrixITransform(m, x, y, &rx, &ry); break;
    default: ok = gsMatrixIDTransform(m, x, y, &rx, &ry); break;
    }
    // A singular matrix in the inverse forms and a result rejected by finite2 both end here, with
    // the operands untouched.
    if (!ok) return E_rangecheck;
    // New reals first, so that a failure leaves the operands as they were.
    VmValue* slots[2] = {&vmArg(ctx, off + 1), &vmArg(ctx, off)};
    const float vals[2] = {rx, ry};
    VmReal* fresh[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        // A real referenced solely by this stack slot can be overwritten, which saves an
        // allocation. A shared one must be replaced, or its other holders would see the value
        // change.
        if (vmIsReal(*slots[i]) && vmObj(*slots[i])->refs == 1) continue;
        fresh[i] = vmNewReal(ctx, vals[i]);
        if (!fresh[i]) {
            if (fresh[0]) objRelease(ctx, vmVal(fresh[0]));
            return E_VMerror;
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (fresh[i]) {
            objRelease(ctx, *slots[i]);
            *slots[i] = vmVal(fresh[i]);
        } else {
            vmRealOf(*slots[i])->f = vals[i];
        }
    }
    // The matrix lies above the two results, so removing it leaves x and y on top.
    if (withMatrix) vmPop(ctx, 1);
    return 0;
}

// While a PDF text object is open the PDF reader gives the matrix saved at BT.
float* (*gsPdfTextObjectMatrix)(VmContext* ctx) = nullptr;

int opPdfCm(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 6)) return E_stackunderflow;
    float m[6], r[6];
    // The six operands run upwards from top - 5, so m[0] is the one pushed first.
    if (int e = objStackToFloats(ctx, ctx->top - 5, m, 6)) return e;
    GsState* gs = gsCurrent(ctx);
    gsMatrixMultiply(r, m, gs->um);
    gsSetUserMatrix(ctx, gs, r);
    vmPop(ctx, 6);
    // The hook may be unset, and it may return null when no text object is open; in both cases
    // only the user matrix changes.
    if (gsPdfTextObjectMatrix) {
        if (float* saved = gsPdfTextObjectMatrix(ctx)) {
            float t[6];
            // The saved matrix gets the same M in front as the user matrix did, so the two stay
            // consistent. The product is built in t because saved is also an input.
            gsMatrixMultiply(t, m, saved);
            gsMatrixCopy(t, saved);
            return pathMoveTo(ctx, 0, 0);
        }
    }
    return 0;
}
