// CIE-based colour spaces and colour rendering dictionaries: compiled records
// cached in the dictionaries, setcolorrendering, compandadjust, and the
// "@ciemap" continuation that renders one colour through the CRD.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "ciestages.h"
#include "colourops.h"
#include "function.h"
#include "graphics.h"
#include "iccfromcie.h"
#include "iccmodule.h"
#include "vmcore.h"
#include "vmnames.h"

namespace {

constexpr uint16_t kOne = 0xfffe;
constexpr int kMaxTableDim = 255;

const float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

bool isIdentity(const float* m) { return std::memcmp(m, kIdentity, sizeof kIdentity) == 0; }

VmValue element(VmValue a, int i) {
    if (!vmIsType(a, VT_ARRAY) || vmObj(a)->length <= i) return VM_EMPTY;
    return objArrayGet(vmArr(a), i);
}

float clampRange(float v, const CieRange& r) { return !(v >= r.min) ? r.min : v > r.max ? r.max : v; }

bool isProc(VmValue v) { return objIsProcedure(v) || vmIsType(v, VT_OPERATOR); }

// Numbers of an entry: exactly n (absent keeps the defaults).
int readNumbers(VmContext* ctx, VmDict* d, int sn, float* out, int n, bool required) {
    const VmValue v = dictGetSysName(ctx, d, sn);
    if (v == VM_EMPTY) return required ? E_typecheck : 0;
    if (!vmIsType(v, VT_ARRAY)) return E_typecheck;
    if (vmArr(v)->h.length != n) return E_rangecheck;
    for (int i = 0; i < n; ++i)
        if (!objGetFloat(objArrayGet(vmArr(v), i), &out[i])) return E_typecheck;
    return 0;
}

int readRanges(VmContext* ctx, VmDict* d, int sn, CieRange* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = {0, 1};
    float v[8];
    const VmValue a = dictGetSysName(ctx, d, sn);
    if (a == VM_EMPTY) return 0;
    if (!vmIsType(a, VT_ARRAY)) return E_typecheck;
    if (vmArr(a)->h.length != 2 * n) return E_rangecheck;
    if (int e = readNumbers(ctx, d, sn, v, 2 * n, false)) return e;
    for (int i = 0; i < n; ++i) {
        if (!(v[2 * i] <= v[2 * i + 1])) return E_rangecheck;
        out[i] = {v[2 * i], v[2 * i + 1]};
    }
    return 0;
}

// Procedures (an empty one counts as none); the caller releases them on failure.
int readProcs(VmContext* ctx, VmDict* d, int sn, VmValue* out, int n, bool required) {
    for (int i = 0; i < n; ++i) out[i] = VM_NULL;
    const VmValue a = dictGetSysName(ctx, d, sn);
    if (a == VM_EMPTY) return required ? E_typecheck : 0;
    if (n == 1 && isProc(a)) {
        if (!(vmIsType(a, VT_ARRAY) && vmArr(a)->h.length == 0)) {
            objAddRef(a);
            out[0] = a;
        }
        return 0;
    }
    if (!vmIsType(a, VT_ARRAY)) return E_typecheck;
    if (vmArr(a)->h.length != n) return E_rangecheck;
    for (int i = 0; i < n; ++i) {
        const VmValue p = objArrayGet(vmArr(a), i);
        if (!isProc(p)) return E_typecheck;
        if (vmIsType(p, VT_ARRAY) && vmArr(p)->h.length == 0) continue;
        objAddRef(p);
        out[i] = p;
    }
    return 0;
}

void releaseProcs(VmContext* ctx, VmValue* p, int n) {
    for (int i = 0; i < n; ++i) {
        objRelease(ctx, p[i]);
        p[i] = VM_NULL;
    }
}

// A table [N1 .. Nk strings]: strings of the last dimensions' bytes.
int readTable(VmContext* ctx, VmValue a, int inputs, int outputs, CieTable* t, int dimLimitError) {
    if (!vmIsType(a, VT_ARRAY)) return E_typecheck;
    for (int i = 0; i < inputs; ++i) {
        int32_t d;
        if (!objGetIntegral(element(a, i), &d)) return E_typecheck;
        if (d < 1) return E_rangecheck;
        if (d > kMaxTableDim) return dimLimitError;
        t->dims[i] = d;
    }
    t->inputs = inputs;
    t->outputs = outputs;
    const VmValue strings = element(a, inputs);
    if (!vmIsType(strings, VT_ARRAY)) return E_typecheck;
    const int first = t->dims[0];
    const int count = inputs == 4 ? first * t->dims[1] : first;
    if (vmArr(strings)->h.length != first) return E_typecheck;
    const int64_t bytes =
        int64_t(inputs == 4 ? t->dims[2] * t->dims[3] : t->dims[1] * t->dims[2]) * outputs;
    t->strings = static_cast<const uint8_t**>(memAllocZero(ctx, sizeof(uint8_t*) * size_t(count)));
    t->stringRefs = static_cast<VmValue*>(memAllocZero(ctx, sizeof(VmValue) * size_t(count)));
    if (!t->strings || !t->stringRefs) return E_VMerror;
    t->stringCount = count;
    auto keep = [&](int at, VmValue str) {
        objAddRef(str);
        t->stringRefs[at] = str;
        t->strings[at] = vmStr(str)->chars;
    };
    for (int h = 0; h < first; ++h) {
        const VmValue e = objArrayGet(vmArr(strings), h);
        if (inputs == 4) {
            if (!vmIsType(e, VT_ARRAY) || vmArr(e)->h.length != t->dims[1]) return E_typecheck;
            for (int i = 0; i < t->dims[1]; ++i) {
                const VmValue s = objArrayGet(vmArr(e), i);
                if (!vmIsType(s, VT_STRING) || vmStr(s)->h.length != bytes) return E_typecheck;
                keep(h * t->dims[1] + i, s);
            }
        } else {
            if (!vmIsType(e, VT_STRING) || vmStr(e)->h.length != bytes) return E_typecheck;
            keep(h, e);
        }
    }
    return 0;
}

CieSpace* newSpace(VmContext* ctx) {
    auto* s = static_cast<CieSpace*>(memAllocZero(ctx, sizeof(CieSpace)));
    if (!s) return nullptr;
    s->h.refs = 1;
    s->h.attrs = A_READ;
    s->h.type = VT_CIESPACE;
    for (VmValue& v : s->decodeDEFG) v = VM_NULL;
    for (VmValue& v : s->decodeABC) v = VM_NULL;
    for (VmValue& v : s->decodeLMN) v = VM_NULL;
    s->tableArray = VM_NULL;
    return s;
}

void attach(VmContext* ctx, VmDict* d, VmObject* rec) {
    VmObject* old = d->storage->attached;
    d->storage->attached = rec;
    if (old && old != rec) objRelease(ctx, vmVal(old));
}

}  // namespace

void releaseTable(VmContext* ctx, CieTable* t) {
    for (int i = 0; i < t->stringCount && t->stringRefs; ++i) objRelease(ctx, t->stringRefs[i]);
    memFree(ctx, t->stringRefs);
    memFree(ctx, t->strings);
    t->stringRefs = nullptr;
    t->strings = nullptr;
}

void cieDestroy(VmContext* ctx, VmObject* o) {
    if (o->type == VT_CIESPACE) {
        auto* s = reinterpret_cast<CieSpace*>(o);
        releaseProcs(ctx, s->decodeDEFG, 4);
        releaseProcs(ctx, s->decodeABC, 3);
        releaseProcs(ctx, s->decodeLMN, 3);
        objRelease(ctx, s->tableArray);
        releaseTable(ctx, &s->table);
    } else {
        auto* c = reinterpret_cast<CieCrd*>(o);
        releaseProcs(ctx, c->encodeLMN, 3);
        releaseProcs(ctx, c->encodeABC, 3);
        releaseProcs(ctx, c->transformPQR, 3);
        objRelease(ctx, c->renderTable);
        releaseTable(ctx, &c->table);
    }
    memFree(ctx, o);
}

// --- Matrices ------------------------------------------------------------------------------------

void cieMatrixMultiply(float* out, const float* a, const float* b) {
    // out = b after a: applying out equals applying a, then b.
    float r[9];
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            r[row * 3 + col] = a[row * 3 + 0] * b[0 * 3 + col] + a[row * 3 + 1] * b[1 * 3 + col] + a[row * 3 + 2] * b[2 * 3 + col];
    std::memcpy(out, r, sizeof r);
}

void colourMatrixMultiply(const float* a, const float* b, float* out) { cieMatrixMultiply(out, b, a); }

int colourCaptureSetup(VmContext* ctx, ColourCaptureFrame* frame, char key, VmValue procedure, const float* range,
                       int32_t next) {
    const char text[2] = {key, 0};
    const VmValue name = nameFromCString(ctx, text);
    if (vmIsCode(name)) return int(name);
    const VmValue v = frame->samples ? dictGet(ctx, frame->samples, name) : VM_EMPTY;
    if (!vmIsType(v, VT_STRING)) return E_undefined;
    ColourCaptureSampling& s = frame->sampling;
    s = ColourCaptureSampling{};
    s.samples = vmStr(v);
    s.count = int32_t(s.samples->h.length / 8);
    s.min = range[0];
    s.max = range[1];
    // One sample, or a range of no width, steps by nothing.
    s.step = s.count > 1 ? (s.max - s.min) / float(s.count - 1) : 0.0f;
    s.inputAt = 0;
    s.outputAt = s.count * 4;
    s.index = 0;
    s.procedure = procedure;
    s.next = next;
    frame->state = 1;
    return 0;
}

int colourWriteIdentityLutTables(VmContext* ctx, VmValue file, int32_t channels, int sixteen) {
    static const uint8_t k16[4] = {0, 0, 0xFF, 0xFF};
    uint8_t k8[256];
    for (int i = 0; i < 256; ++i) k8[i] = uint8_t(i);
    for (int32_t c = 0; c < channels; ++c)
        if (int e = sixteen ? fileWriteBytes(ctx, file, k16, 4) : fileWriteBytes(ctx, file, k8, 256)) return e;
    return 0;
}

int cieMatrixInvert(float* out, const float* m) {
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
    const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    const double det = a * A + b * B + c * C;
    if (det == 0 || !std::isfinite(det)) return E_undefinedresult;
    const double k = 1 / det;
    const float r[9] = {float(A * k), float(-(b * i - c * h) * k), float((b * f - c * e) * k),
                        float(B * k), float((a * i - c * g) * k),  float(-(a * f - c * d) * k),
                        float(C * k), float(-(a * h - b * g) * k), float((a * e - b * d) * k)};
    std::memcpy(out, r, sizeof r);
    return 0;
}

void cieMatrixApply(float* out, const float* m, const float* v) {
    const float x = v[0], y = v[1], z = v[2];
    out[0] = m[0] * x + m[3] * y + m[6] * z;
    out[1] = m[1] * x + m[4] * y + m[7] * z;
    out[2] = m[2] * x + m[5] * y + m[8] * z;
}

void cieMatrixRangeBox(CieRange* out, const float* m, const CieRange* box, const CieRange* clip) {
    CieRange r[3] = {{0, 0}, {0, 0}, {0, 0}};
    for (int corner = 0; corner < 8; ++corner) {
        const float v[3] = {(corner & 1) ? box[0].max : box[0].min, (corner & 2) ? box[1].max : box[1].min,
                            (corner & 4) ? box[2].max : box[2].min};
        float o[3];
        cieMatrixApply(o, m, v);
        for (int i = 0; i < 3; ++i) {
            if (corner == 0 || o[i] < r[i].min) r[i].min = o[i];
            if (corner == 0 || o[i] > r[i].max) r[i].max = o[i];
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (clip) {
            if (r[i].min < clip[i].min) r[i].min = clip[i].min;
            if (r[i].max > clip[i].max) r[i].max = clip[i].max;
        }
        if (r[i].min > 0) r[i].min = 0;
        if (r[i].max < 0) r[i].max = 0;
        out[i] = r[i];
    }
}

// --- Compiling -----------------------------------------------------------------------------------

CieSpace* cieSpaceOf(VmValue dict) {
    if (!vmIsType(dict, VT_DICT)) return nullptr;
    VmObject* a = vmDictOf(dict)->storage->attached;
    return a && a->type == VT_CIESPACE ? reinterpret_cast<CieSpace*>(a) : nullptr;
}

CieCrd* cieCrdOf(VmValue dict) {
    if (!vmIsType(dict, VT_DICT)) return nullptr;
    VmObject* a = vmDictOf(dict)->storage->attached;
    return a && a->type == VT_CIECRD ? reinterpret_cast<CieCrd*>(a) : nullptr;
}

int cieRecompileSpace(VmContext* ctx, VmValue dictValue) {
    CieSpace* old = cieSpaceOf(dictValue);
    if (!old) return 0;
    const int32_t family = old->family;
    vmDictOf(dictValue)->storage->attached = nullptr;
    objRelease(ctx, vmVal(&old->h));
    return cieCompileSpace(ctx, dictValue, family);
}

int cieCompileSpace(VmContext* ctx, VmValue dictValue, int32_t family) {
    if (!vmIsType(dictValue, VT_DICT)) return E_typecheck;
    if (cieSpaceOf(dictValue)) return 0;
    VmDict* d = vmDictOf(dictValue);
    CieSpace* s = newSpace(ctx);
    if (!s) return E_VMerror;
    const int code = int(family & 0xFF);
    s->family = code;
    s->components = code & FAM_COUNT;
    std::memcpy(s->matrixABC, kIdentity, sizeof kIdentity);
    std::memcpy(s->matrixLMN, kIdentity, sizeof kIdentity);
    int e = 0;
    if (code == FAM_CIEA) {
        e = readRanges(ctx, d, SN_RangeA, s->rangeABC, 1);
        if (!e) e = readProcs(ctx, d, SN_DecodeA, s->decodeABC, 1, false);
        float ma[3] = {1, 1, 1};
        if (!e) e = readNumbers(ctx, d, SN_MatrixA, ma, 3, false);
        std::memset(s->matrixABC, 0, sizeof s->matrixABC);
        std::memcpy(s->matrixABC, ma, sizeof ma);
    } else {
        if (code == FAM_CIEDEF || code == FAM_CIEDEFG) {
            const int n = code == FAM_CIEDEF ? 3 : 4;
            e = readRanges(ctx, d, n == 3 ? SN_RangeDEF : SN_RangeDEFG, s->rangeDEFG, n);
            if (!e) e = readProcs(ctx, d, n == 3 ? SN_DecodeDEF : SN_DecodeDEFG, s->decodeDEFG, n, false);
            if (!e) e = readRanges(ctx, d, n == 3 ? SN_RangeHIJ : SN_RangeHIJK, s->rangeHIJK, n);
            const VmValue t = dictGetSysName(ctx, d, SN_Table);
            if (!e && (!vmIsType(t, VT_ARRAY) || vmArr(t)->h.length != n + 1)) e = vmIsType(t, VT_ARRAY) ? E_rangecheck : E_typecheck;
            if (!e) e = readTable(ctx, t, n, 3, &s->table, E_rangecheck);
            if (!e) {
                objAddRef(t);
                s->tableArray = t;
                s->flags |= CIE_HAS_TABLE;
                bool anyDecode = false;
                for (int i = 0; i < n; ++i) anyDecode = anyDecode || s->decodeDEFG[i] != VM_NULL;
                if (!anyDecode) s->flags |= CIE_NO_DECODE_DEFG;
            }
        }
        if (!e) e = readRanges(ctx, d, SN_RangeABC, s->rangeABC, 3);
        if (!e) e = readProcs(ctx, d, SN_DecodeABC, s->decodeABC, 3, false);
        if (!e) e = readNumbers(ctx, d, SN_MatrixABC, s->matrixABC, 9, false);
        if (!e && isIdentity(s->matrixABC)) s->flags |= CIE_ABC_IDENTITY;
    }
    if (!e) e = readRanges(ctx, d, SN_RangeLMN, s->rangeLMN, 3);
    if (!e) e = readProcs(ctx, d, SN_DecodeLMN, s->decodeLMN, 3, false);
    if (!e) e = readNumbers(ctx, d, SN_MatrixLMN, s->matrixLMN, 9, false);
    if (!e) e = readNumbers(ctx, d, SN_WhitePoint, s->white, 3, true);
    if (!e) e = readNumbers(ctx, d, SN_BlackPoint, s->black, 3, false);
    if (e) {
        cieDestroy(ctx, &s->h);
        return e;
    }
    if (isIdentity(s->matrixLMN)) s->flags |= CIE_LMN_IDENTITY;
    bool decodeABC = false, decodeLMN = false, lmnDefault = true;
    for (int i = 0; i < 3; ++i) {
        decodeABC = decodeABC || s->decodeABC[i] != VM_NULL;
        decodeLMN = decodeLMN || s->decodeLMN[i] != VM_NULL;
        lmnDefault = lmnDefault && s->rangeLMN[i].min == 0 && s->rangeLMN[i].max == 1;
    }
    // Fold what needs no procedure between the two matrices.
    if (!decodeLMN && lmnDefault && !((s->flags & CIE_ABC_IDENTITY) && (s->flags & CIE_LMN_IDENTITY))) {
        cieMatrixMultiply(s->matrixLMN, s->matrixABC, s->matrixLMN);
        std::memcpy(s->matrixABC, kIdentity, sizeof kIdentity);
        s->flags |= CIE_ABC_IDENTITY;
        s->flags &= ~CIE_LMN_IDENTITY;
        if (isIdentity(s->matrixLMN)) s->flags |= CIE_LMN_IDENTITY;
    } else if ((s->flags & CIE_ABC_IDENTITY) && !decodeABC && decodeLMN && code != FAM_CIEA) {
        for (int i = 0; i < 3; ++i) {
            s->decodeABC[i] = s->decodeLMN[i];
            s->decodeLMN[i] = VM_NULL;
        }
        decodeABC = true;
        decodeLMN = false;
    }
    if (!decodeABC) s->flags |= CIE_NO_DECODE_ABC;
    if (!decodeLMN) s->flags |= CIE_NO_DECODE_LMN;
    attach(ctx, d, &s->h);
    return 0;
}

VmValue colourCIEBaseSpace(VmContext* ctx, VmValue space) {
    VmValue s = space;
    for (int depth = 0; depth < 4; ++depth) {
        const int32_t f = colourSpaceFamily(ctx, s);
        if (f < 0 || !vmIsType(s, VT_ARRAY)) return VM_NULL;
        const int sn = nameSystemIndex(ctx, vmLiteral(element(s, 0)));
        if (sn == SN_Indexed || sn == SN_Pattern) s = element(s, 1);
        else if (sn == SN_Separation || sn == SN_DeviceN) s = element(s, 2);
        else return (f & FAM_CIE) ? s : VM_NULL;
    }
    return VM_NULL;
}

VmValue colourGetCIEDict(VmContext* ctx, VmValue space, int32_t family) {
    const VmValue base = colourCIEBaseSpace(ctx, space);
    if (base == VM_NULL) return 0;
    const VmValue d = element(base, 1);
    if (!vmIsType(d, VT_DICT)) return VmValue(E_typecheck);
    const int32_t f = colourSpaceFamily(ctx, base);
    (void)family;
    if (int e = cieCompileSpace(ctx, d, f)) return VmValue(e);
    return d;
}

int cieWhitePointsMatch(VmContext* ctx, VmValue space, int32_t family) {
    const VmValue d = colourGetCIEDict(ctx, space, family);
    if (!vmIsType(d, VT_DICT)) return 0;
    CieSpace* s = cieSpaceOf(d);
    CieCrd* c = cieCrdOf(gsCurrent(ctx)->colourRendering);
    if (!s || !c) return 0;
    return std::memcmp(s->white, c->white, sizeof s->white) == 0 && std::memcmp(s->black, c->black, sizeof s->black) == 0;
}

void crdPqrArrays(VmContext*, float* ws, float* bs, float* wd, float* bd, const CieSpace* s, const CieCrd* c) {
    const float* src[4] = {s->white, s->black, c->white, c->black};
    float* dst[4] = {ws, bs, wd, bd};
    for (int k = 0; k < 4; ++k) {
        std::memcpy(dst[k], src[k], sizeof(float) * 3);
        cieMatrixApply(dst[k] + 3, c->matrixPQR, src[k]);
    }
}

// --- Table look-up -------------------------------------------------------------------------------

namespace {

inline int byteAt(const CieTable* t, int a, int b, int c, int d, int o) {
    if (t->inputs == 4) {
        const uint8_t* s = t->strings[a * t->dims[1] + b];
        return s[(int64_t(c) * t->dims[3] + d) * t->outputs + o];
    }
    const uint8_t* s = t->strings[a];
    return s[(int64_t(b) * t->dims[2] + c) * t->outputs + o];
}

// One 3-D interpolation; fixed is the first index for four inputs (-1 otherwise).
void lookup3(const CieTable* t, int fixed, const int32_t* coords, double* out) {
    const int base = fixed >= 0 ? 1 : 0;
    int i0[3], i1[3];
    double f[3];
    for (int k = 0; k < 3; ++k) {
        const int dim = t->dims[base + k];
        int32_t c = coords[k];
        if (c < 0) c = 0;
        const int32_t top = int32_t(dim - 1) << 16;
        if (c > top) c = top;
        i0[k] = c >> 16;
        i1[k] = i0[k] + 1 < dim ? i0[k] + 1 : i0[k];
        f[k] = (c & 0xFFFF) / 65536.0;
    }
    for (int o = 0; o < t->outputs; ++o) {
        double acc = 0;
        for (int corner = 0; corner < 8; ++corner) {
            const int a = (corner & 1) ? i1[0] : i0[0];
            const int b = (corner & 2) ? i1[1] : i0[1];
            const int c = (corner & 4) ? i1[2] : i0[2];
            const double w = ((corner & 1) ? f[0] : 1 - f[0]) * ((corner & 2) ? f[1] : 1 - f[1]) *
                             ((corner & 4) ? f[2] : 1 - f[2]);
            if (w == 0) continue;
            const int v = fixed >= 0 ? byteAt(t, fixed, a, b, c, o) : byteAt(t, a, b, c, 0, o);
            acc += w * v;
        }
        out[o] = acc;
    }
}

}  // namespace

void crdRenderTableLookup3(const CieTable* t, const int32_t* coords, uint32_t* out) {
    double v[64];
    lookup3(t, -1, coords, v);
    for (int o = 0; o < t->outputs && o < 64; ++o) out[o] = uint32_t(std::floor(v[o] * 257 + 0.5));
}

void crdRenderTableLookup4(const CieTable* t, const int32_t* coords, uint32_t* out) {
    const int dim = t->dims[0];
    int32_t c = coords[0] < 0 ? 0 : coords[0];
    const int32_t top = int32_t(dim - 1) << 16;
    if (c > top) c = top;
    const int h0 = c >> 16, h1 = h0 + 1 < dim ? h0 + 1 : h0;
    const double f = (c & 0xFFFF) / 65536.0;
    double a[64], b[64];
    lookup3(t, h0, coords + 1, a);
    lookup3(t, h1, coords + 1, b);
    for (int o = 0; o < t->outputs && o < 64; ++o) out[o] = uint32_t(std::floor((a[o] + (b[o] - a[o]) * f) * 257 + 0.5));
}

// --- Operators -----------------------------------------------------------------------------------

int opSetcolorrendering(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue dv = vmArg(ctx, 0);
    if (!vmIsType(dv, VT_DICT)) return E_typecheck;
    VmDict* d = vmDictOf(dv);
    const VmValue type = dictGetSysName(ctx, d, SN_ColorRenderingType);
    if (!vmIsInt(type) || vmIntOf(type) != 1) return E_typecheck;
    auto* c = static_cast<CieCrd*>(memAllocZero(ctx, sizeof(CieCrd)));
    if (!c) return E_VMerror;
    c->h.refs = 1;
    c->h.attrs = A_READ;
    c->h.type = VT_CIECRD;
    for (VmValue* v : {c->encodeLMN, c->encodeABC, c->transformPQR})
        for (int i = 0; i < 3; ++i) v[i] = VM_NULL;
    c->renderTable = VM_NULL;
    std::memcpy(c->matrixLMN, kIdentity, sizeof kIdentity);
    std::memcpy(c->matrixABC, kIdentity, sizeof kIdentity);
    std::memcpy(c->matrixPQR, kIdentity, sizeof kIdentity);
    std::memcpy(c->inversePQR, kIdentity, sizeof kIdentity);
    int e = readNumbers(ctx, d, SN_MatrixLMN, c->matrixLMN, 9, false);
    if (!e) e = readProcs(ctx, d, SN_EncodeLMN, c->encodeLMN, 3, false);
    if (!e) e = readRanges(ctx, d, SN_RangeLMN, c->rangeLMN, 3);
    if (!e) e = readNumbers(ctx, d, SN_MatrixABC, c->matrixABC, 9, false);
    if (!e) e = readProcs(ctx, d, SN_EncodeABC, c->encodeABC, 3, false);
    if (!e) e = readRanges(ctx, d, SN_RangeABC, c->rangeABC, 3);
    if (!e) e = readNumbers(ctx, d, SN_WhitePoint, c->white, 3, true);
    if (!e) e = readNumbers(ctx, d, SN_BlackPoint, c->black, 3, false);
    if (!e) e = readNumbers(ctx, d, SN_MatrixPQR, c->matrixPQR, 9, false);
    if (!e && !isIdentity(c->matrixPQR)) e = cieMatrixInvert(c->inversePQR, c->matrixPQR) ? E_rangecheck : 0;
    if (!e) e = readProcs(ctx, d, SN_TransformPQR, c->transformPQR, 3, true);
    if (!e) e = readRanges(ctx, d, SN_RangePQR, c->rangePQR, 3);
    const VmValue rt = dictGetSysName(ctx, d, SN_RenderTable);
    if (!e && rt != VM_EMPTY) {
        int32_t m = 0;
        if (!vmIsType(rt, VT_ARRAY) || !objGetIntegral(element(rt, 4), &m) || m < 1 || vmArr(rt)->h.length != m + 5) {
            e = E_typecheck;
        } else {
            e = readTable(ctx, rt, 3, m, &c->table, E_limitcheck);
            for (int j = 0; j < m && !e; ++j)
                if (!isProc(element(rt, 5 + j))) e = E_typecheck;
            if (!e) {
                c->table.firstProc = 5;
                c->hasTable = 1;
                objAddRef(rt);
                c->renderTable = rt;
            }
        }
    }
    if (e) {
        cieDestroy(ctx, &c->h);
        return e;
    }
    if (isIdentity(c->matrixLMN)) c->flags |= CRD_LMN_IDENTITY;
    if (isIdentity(c->matrixABC)) c->flags |= CRD_ABC_IDENTITY;
    if (isIdentity(c->matrixPQR)) c->flags |= CRD_PQR_IDENTITY;
    bool lmn = false, abc = false;
    for (int i = 0; i < 3; ++i) {
        lmn = lmn || c->encodeLMN[i] != VM_NULL;
        abc = abc || c->encodeABC[i] != VM_NULL;
    }
    if (!lmn) c->flags |= CRD_NO_ENCODE_LMN;
    if (!abc) c->flags |= CRD_NO_ENCODE_ABC;
    cieMatrixMultiply(c->lmnInversePQR, c->inversePQR, c->matrixLMN);
    attach(ctx, d, &c->h);
    GsState* gs = gsCurrent(ctx);
    objAddRef(dv);
    objRelease(ctx, gs->colourRendering);
    gs->colourRendering = dv;
    if (gs->params) gs->params->mask &= ~0x400FFFu;
    vmPop(ctx, 1);
    return 0;
}

int opCurrentcolorrendering(VmContext* ctx, VmOperator*) {
    const VmValue d = gsCurrent(ctx)->colourRendering;
    return vmIsHeap(d) ? vmPushRef(ctx, d) : vmPush(ctx, VM_NULL);
}

namespace {

double compand(double t) { return t > 0.008856 ? 1.16 * std::cbrt(t) - 0.16 : 9.0329 * t; }

}  // namespace

int opCompandadjust(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 6)) return E_stackunderflow;
    float arrays[4][6];
    for (int k = 0; k < 4; ++k) {
        const VmValue a = vmArg(ctx, 5 - k);
        if (!vmIsType(a, VT_ARRAY) || vmArr(a)->h.length < 6) return E_typecheck;
        for (int i = 0; i < 6; ++i)
            if (!objGetFloat(objArrayGet(vmArr(a), i), &arrays[k][i])) return E_typecheck;
    }
    float v;
    int32_t i;
    if (!objGetFloat(vmArg(ctx, 1), &v) || !vmIsInt(vmArg(ctx, 0))) return E_typecheck;
    i = vmIntOf(vmArg(ctx, 0));
    if (i < 0 || i > 2) return E_rangecheck;
    const double w = arrays[0][i + 3], b = arrays[1][i + 3], e = arrays[2][i + 3], d = arrays[3][i + 3];
    if (w == b || e == d) return E_rangecheck;
    double result = v;
    if (!(b == d && w == e)) {
        const double h = (compand(v) - compand(b)) * (compand(e) - compand(d)) / (compand(w) - compand(b)) + compand(d);
        result = h > 0.080263 ? std::pow((h + 0.16) / 1.16, 3) : h / 9.0329;
    }
    VmReal* r = vmNewReal(ctx, float(result));
    if (!r) return E_VMerror;
    vmPop(ctx, 6);
    return vmPush(ctx, vmVal(r));
}

// --- Rendering one colour ("@ciemap") ---------------------------------------------------------------

namespace {

struct CieFrame {
    int32_t stage;
    int32_t overprint;
    int32_t overprintMode;
    int32_t index;  // the component whose procedure runs
    ColourRecord* extra;
    ColourRecord* record;
    CieSpace* space;
    CieCrd* crd;
    int32_t family;
    int32_t n;
    int32_t outputs;
    int32_t savedModel;
    float v[4];    // the working values of the stage
    float pqr[3];
    VmValue arrays[4];  // Ws Bs Wd Bd, counted
    VmValue held;       // the procedure being run, counted
    int64_t depth;      // the operand stack with the procedure's argument on it
    bool xyz;           // stop at XYZ (cieSetColourXyz)
    bool managed;       // familyValues already hold the colour-managed values
    VmValue base;       // the CIE-based space, counted
    IccCieRequest request;  // the profile asked of the colour-managing device
};

enum { ST_ENTRY = 1000, ST_DEFG = 0, ST_ABC = 20, ST_LMN = 2, ST_XYZ = 3, ST_PQR = 4, ST_ENCLMN = 6, ST_ENCABC = 8,
       ST_TABLEPROCS = 9, ST_END = 10, ST_FINISH = 11, ST_DONE = 12, ST_PROFILE = 1001 };

// Control calls of the colour-managing device.
constexpr int kControlHasModule = 0x10601;  // answers 1 while it holds a ready profile set
constexpr int kControlGenerate = 0x10A01;
constexpr int kControlConvert = 0x10A02;

bool colourManaged(VmContext* ctx) {
    int32_t answer = 0;
    return devControl(ctx, kControlHasModule, &answer, sizeof answer) == 0 && answer == 1;
}

bool pageWantsXyz(VmContext* ctx) {
    const GsState* gs = gsCurrent(ctx);
    return gs && gs->pd && (gs->pd->flags2 & 1u);
}

// The components over the compiled space's ranges as 16-bit profile inputs.
void profileInputs(const CieSpace* s, const float* v, uint16_t* out) {
    const CieRange* range = (s->flags & CIE_HAS_TABLE) ? s->rangeDEFG : s->rangeABC;
    for (int i = 0; i < s->components && i < 4; ++i) {
        const double w = double(range[i].max) - range[i].min;
        double t = w > 0 ? (double(v[i]) - range[i].min) / w : 0;
        t = !(t > 0) ? 0 : t > 1 ? 1 : t;
        out[i] = uint16_t(t * 65534.0);
    }
}

int cieConvertCleanup(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<CieFrame>(f);
    if (code == 2) return 1;
    for (VmValue& a : d->arrays) {
        objRelease(f->ctx, a);
        a = VM_NULL;
    }
    objRelease(f->ctx, d->held);
    d->held = VM_NULL;
    objRelease(f->ctx, d->base);
    d->base = VM_NULL;
    // The compiled records are held while the frame runs procedures that may change their dictionaries.
    if (d->space) objRelease(f->ctx, vmVal(d->space));
    if (d->crd) objRelease(f->ctx, vmVal(d->crd));
    d->space = nullptr;
    d->crd = nullptr;
    return 1;
}

VmValue runOn(CieFrame* d, VmContext* ctx, VmValue proc, float value) {
    VmReal* r = vmNewReal(ctx, value);
    if (!r) return VmValue(E_VMerror);
    if (int e = vmPush(ctx, vmVal(r))) {
        objRelease(ctx, vmVal(r));
        return VmValue(e);
    }
    objAddRef(proc);
    objRelease(ctx, d->held);
    d->held = proc;
    d->depth = vmStackCount(ctx);
    return proc;
}

int popResult(VmContext* ctx, CieFrame* d, float* out) {
    // A result taken from below its argument is not its result.
    if (!vmHas(ctx, 1) || vmStackCount(ctx) < d->depth) return E_stackunderflow;
    if (!objGetFloat(vmArg(ctx, 0), out)) return E_typecheck;
    vmPop(ctx, 1);
    objRelease(ctx, d->held);
    d->held = VM_NULL;
    return 0;
}

int32_t toTable(float v, const CieRange& r, int dim) {
    const double w = r.max - r.min;
    double t = w > 0 ? (double(v) - r.min) / w : 0;
    if (!(t > 0)) t = 0;
    if (t > 1) t = 1;
    return int32_t(std::floor(t * (dim - 1) * 65536.0 + 0.5));
}

// Runs the procedures of a stage one component at a time: the procedure to run,
// or 0 when every component is done.
VmValue nextProc(CieFrame* d, VmContext* ctx, const VmValue* procs, int n, const CieRange* clip) {
    while (d->index < n) {
        const int i = d->index;
        if (procs[i] != VM_NULL) return runOn(d, ctx, procs[i], d->v[i]);
        if (clip) d->v[i] = clampRange(d->v[i], clip[i]);
        ++d->index;
    }
    return 0;
}

VmValue cieConvertStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<CieFrame>(f);
    CieSpace* s = d->space;
    CieCrd* c = d->crd;
    ColourRecord* r = d->record;
    for (;;) {
        switch (d->stage) {
        case ST_ENTRY:
            d->index = 0;
            d->stage = (s->flags & CIE_HAS_TABLE) ? ST_DEFG : ST_ABC;
            // Under colour management the colour goes to a profile: its own
            // (an ICC space painted in a CIE-based alternate), else one the
            // colour-managing device makes of the space. A page that asks for
            // XYZ colours takes them from the PostScript stages below.
            if (d->xyz || pageWantsXyz(ctx) || !colourManaged(ctx)) continue;
            if (r->profileIndex >= 1) {
                uint16_t in[4];
                profileInputs(s, d->v, in);
                const int n = s->components;
                // Four components keep the CMYK convention of familyValues.
                for (int i = 0; i < n && i < 4; ++i) r->familyValues[i] = n == 4 ? uint16_t(kOne - in[i]) : in[i];
                d->managed = true;
                d->outputs = n;
                d->stage = ST_END;
                continue;
            }
            // A Separation, DeviceN or Indexed colour over the space is
            // converted by the colour-managing device through its alternate's
            // default profile: values already converted here would be
            // converted twice, so it is rendered the PostScript way.
            if (!(r->family & (FAM_SEPARATION | FAM_DEVICEN | FAM_INDEXED | FAM_PATTERN))) {
                d->request = IccCieRequest{};
                d->request.space = d->base;
                d->request.family = d->family;
                d->request.outputChannels = -1;
                d->request.outputIndex = -1;
                d->stage = ST_PROFILE;
                const int a = devControl(ctx, kControlGenerate, &d->request, sizeof d->request);
                if (a == VM_PUSHED) return VM_PUSHED;
                if (a == 0) {
                    // Not made: the colour is rendered the PostScript way.
                    d->stage = (s->flags & CIE_HAS_TABLE) ? ST_DEFG : ST_ABC;
                    continue;
                }
                if (a != VM_NOTHANDLED) return VmValue(uint32_t(a));
            }
            continue;
        case ST_PROFILE: {
            // The device filled the request in: convert through its profile.
            // A space it makes no profile of (CIEBasedDEF, CIEBasedDEFG) is
            // rendered the PostScript way rather than keeping the colour
            // before it.
            if (d->request.outputIndex < 1 || d->request.outputChannels < 1) {
                d->stage = (s->flags & CIE_HAS_TABLE) ? ST_DEFG : ST_ABC;
                continue;
            }
            d->managed = true;
            d->outputs = d->family;
            uint16_t in[4] = {0, 0, 0, 0}, out[16] = {};
            profileInputs(s, d->v, in);
            iccRequest q{};
            q.inFamily = uint32_t(s->components);
            q.inProfile = d->request.outputIndex;
            q.intent = VM_NULL;
            q.inSamples = in;
            q.inBits = 16;
            q.outFamily = 0;  // the device's output
            q.outSamples = out;
            q.outBits = 16;
            q.count = 1;
            const int a = devControl(ctx, kControlConvert, &q, sizeof q);
            if (a && a != VM_NOTHANDLED) return VmValue(uint32_t(a));
            if (a == 0 && q.resultChannels >= 1) {
                d->outputs = q.resultChannels == 2 ? 4 : std::min<int32_t>(q.resultChannels, 4);
                std::memcpy(r->familyValues, out, sizeof(uint16_t) * size_t(d->outputs));
            }
            d->stage = ST_END;
            continue;
        }
        case ST_DEFG: {
            const int n = s->components;
            if (d->index < n && d->held != VM_NULL) {
                float x;
                if (int e = popResult(ctx, d, &x)) return VmValue(e);
                d->v[d->index] = clampRange(x, s->rangeHIJK[d->index]);
                ++d->index;
            }
            // Without a procedure a component is clamped only on a DOM page.
            const bool dom = funcDomPainting && funcDomPainting(ctx);
            if (const VmValue p = nextProc(d, ctx, s->decodeDEFG, n, dom ? s->rangeHIJK : nullptr)) return p;
            int32_t coords[4];
            for (int i = 0; i < n; ++i) coords[i] = toTable(d->v[i], s->rangeHIJK[i], s->table.dims[i]);
            uint32_t o[4];
            if (n == 4) crdRenderTableLookup4(&s->table, coords, o);
            else crdRenderTableLookup3(&s->table, coords, o);
            for (int i = 0; i < 3; ++i)
                d->v[i] = s->rangeABC[i].min + float(o[i] / 65535.0) * (s->rangeABC[i].max - s->rangeABC[i].min);
            d->n = 3;
            d->index = 0;
            d->stage = ST_ABC;
            continue;
        }
        case ST_ABC: {
            const int n = s->family == FAM_CIEA ? 1 : 3;
            if (d->index == 0 && d->held == VM_NULL)
                for (int i = 0; i < n; ++i) d->v[i] = clampRange(d->v[i], s->rangeABC[i]);
            if (d->held != VM_NULL) {
                float x;
                if (int e = popResult(ctx, d, &x)) return VmValue(e);
                d->v[d->index++] = x;
            }
            if (const VmValue p = nextProc(d, ctx, s->decodeABC, n, nullptr)) return p;
            if (n == 1) d->v[1] = d->v[2] = 0;
            float lmn[3];
            cieMatrixApply(lmn, s->matrixABC, d->v);
            for (int i = 0; i < 3; ++i) d->v[i] = clampRange(lmn[i], s->rangeLMN[i]);
            d->index = 0;
            d->stage = ST_LMN;
            continue;
        }
        case ST_LMN: {
            if (d->held != VM_NULL) {
                float x;
                if (int e = popResult(ctx, d, &x)) return VmValue(e);
                d->v[d->index++] = x;
            }
            if (const VmValue p = nextProc(d, ctx, s->decodeLMN, 3, nullptr)) return p;
            float xyz[3];
            cieMatrixApply(xyz, s->matrixLMN, d->v);
            std::memcpy(d->v, xyz, sizeof xyz);
            d->stage = ST_XYZ;
            continue;
        }
        case ST_XYZ: {
            if (d->xyz || pageWantsXyz(ctx)) {
                // D50 XYZ, halved, for the XYZ profile. No paint context here
                // asks for AbsoluteColorimetric, so the white is always adapted.
                cieAdaptToD50(s->white, d->v);
                for (int i = 0; i < 3; ++i)
                    r->familyValues[i] = uint16_t(std::floor(double(std::max(0.0f, std::min(1.0f, d->v[i] * 0.5f))) * 65534.0 + 0.5));
                if (d->xyz) {
                    // The XYZ converter takes the values as they are.
                    d->stage = ST_DONE;
                    return 0;
                }
                d->managed = true;
                d->outputs = 3;
                d->stage = ST_END;
                continue;
            }
            const bool match = std::memcmp(s->white, c->white, sizeof s->white) == 0 &&
                               std::memcmp(s->black, c->black, sizeof s->black) == 0;
            if (match) {
                float lmn[3];
                cieMatrixApply(lmn, c->matrixLMN, d->v);
                std::memcpy(d->v, lmn, sizeof lmn);
                d->index = 0;
                d->stage = ST_ENCLMN;
                continue;
            }
            float pqr[3];
            cieMatrixApply(pqr, c->matrixPQR, d->v);
            std::memcpy(d->v, pqr, sizeof pqr);
            float w[4][6];
            crdPqrArrays(ctx, w[0], w[1], w[2], w[3], s, c);
            for (int k = 0; k < 4; ++k) {
                VmArray* a = vmArr(d->arrays[k]);
                for (int i = 0; i < 6; ++i) {
                    VmReal* x = vmNewReal(ctx, w[k][i]);
                    if (!x) return VmValue(E_VMerror);
                    objRelease(ctx, a->elems[i]);
                    a->elems[i] = vmVal(x);
                }
            }
            for (int i = 0; i < 3; ++i) d->v[i] = clampRange(d->v[i], c->rangePQR[i]);
            d->index = 0;
            d->stage = ST_PQR;
            continue;
        }
        case ST_PQR: {
            if (d->held != VM_NULL) {
                float x;
                if (int e = popResult(ctx, d, &x)) return VmValue(e);
                d->v[d->index++] = x;
            }
            while (d->index < 3 && c->transformPQR[d->index] == VM_NULL) ++d->index;
            if (d->index < 3) {
                for (int k = 0; k < 4; ++k)
                    if (int e = vmPushRef(ctx, d->arrays[k])) return VmValue(e);
                const VmValue p = runOn(d, ctx, c->transformPQR[d->index], d->v[d->index]);
                d->depth -= 4;  // TransformPQR takes the four arrays with its argument
                return p;
            }
            float lmn[3];
            cieMatrixApply(lmn, c->lmnInversePQR, d->v);
            std::memcpy(d->v, lmn, sizeof lmn);
            d->index = 0;
            d->stage = ST_ENCLMN;
            continue;
        }
        case ST_ENCLMN: {
            if (d->held != VM_NULL) {
                float x;
                if (int e = popResult(ctx, d, &x)) return VmValue(e);
                d->v[d->index] = clampRange(x, c->rangeLMN[d->index]);
                ++d->index;
            }
            if (const VmValue p = nextProc(d, ctx, c->encodeLMN, 3, c->rangeLMN)) return p;
            float abc[3];
            cieMatrixApply(abc, c->matrixABC, d->v);
            std::memcpy(d->v, abc, sizeof abc);
            d->index = 0;
            d->stage = ST_ENCABC;
            continue;
        }
        case ST_ENCABC: {
            if (d->held != VM_NULL) {
                float x;
                if (int e = popResult(ctx, d, &x)) return VmValue(e);
                d->v[d->index] = clampRange(x, c->rangeABC[d->index]);
                ++d->index;
            }
            if (const VmValue p = nextProc(d, ctx, c->encodeABC, 3, c->rangeABC)) return p;
            if (!c->hasTable) {
                d->outputs = 3;
                d->stage = ST_END;
                continue;
            }
            int32_t coords[3];
            for (int i = 0; i < 3; ++i) coords[i] = toTable(d->v[i], c->rangeABC[i], c->table.dims[i]);
            uint32_t o[4];
            crdRenderTableLookup3(&c->table, coords, o);
            d->outputs = c->table.outputs;
            for (int j = 0; j < d->outputs; ++j) d->v[j] = float(o[j] / 65535.0);
            d->index = 0;
            d->stage = ST_TABLEPROCS;
            continue;
        }
        case ST_TABLEPROCS: {
            if (d->held != VM_NULL) {
                float x;
                if (int e = popResult(ctx, d, &x)) return VmValue(e);
                d->v[d->index++] = x;
            }
            if (d->index < d->outputs) {
                const VmValue p = element(c->renderTable, c->table.firstProc + d->index);
                return runOn(d, ctx, p, d->v[d->index]);
            }
            d->stage = ST_END;
            continue;
        }
        case ST_END: {
            GsState* gs = gsCurrent(ctx);
            if (d->managed) {
                // familyValues are written; the output count is the family.
            } else if (d->outputs == 4) {
                for (int i = 0; i < 4; ++i) r->familyValues[i] = uint16_t(kOne - uint16_t(std::floor(
                                                                     double(std::max(0.0f, std::min(1.0f, d->v[i]))) * 65534.0 + 0.5)));
            } else {
                for (int i = 0; i < 3; ++i)
                    r->familyValues[i] = uint16_t(std::floor(double(std::max(0.0f, std::min(1.0f, d->v[i]))) * 65534.0 + 0.5));
            }
            const uint8_t saved = gs->processModel;
            gs->processModel = 7;
            d->stage = ST_FINISH;
            const uint32_t family = d->managed ? uint32_t(d->outputs) : d->outputs == 4 ? FAM_CMYK : FAM_RGB;
            const int e = colourUpdateDeviceValues(ctx, r, family, d->overprint, d->overprintMode);
            gs->processModel = saved;
            if (e == VM_PUSHED) return VM_PUSHED;
            if (e) return VmValue(e);
            continue;
        }
        case ST_FINISH: {
            const int n = d->family & FAM_COUNT;
            const uint16_t* dv = r->deviceValues;
            if (n == 1) r->familyValues[0] = dv[DV_GRAY];
            else if (n == 3) std::memcpy(r->familyValues, dv, sizeof(uint16_t) * 3);
            else if (n == 4) std::memcpy(r->familyValues, dv + DV_CYAN, sizeof(uint16_t) * 4);
            d->stage = ST_DONE;
            return 0;
        }
        default: return 0;
        }
    }
}

}  // namespace

namespace {

int pushCieFrame(VmContext* ctx, ColourRecord* extra, ColourRecord* r, const float* values, uint32_t family,
                 VmValue space, int op, int mode, CieCrd* c) {
    const VmValue dict = colourGetCIEDict(ctx, space, int32_t(family));
    if (vmIsCode(dict)) return int(dict);
    CieSpace* s = cieSpaceOf(dict);
    if (!s) return E_typecheck;
    VmValue arrays[4];
    for (int k = 0; k < 4; ++k) {
        VmArray* a = vmNewArray(ctx, 6, 0);
        if (!a) {
            for (int j = 0; j < k; ++j) objRelease(ctx, arrays[j]);
            return E_VMerror;
        }
        for (int i = 0; i < 6; ++i) a->elems[i] = vmInt(0);
        arrays[k] = vmVal(a);
    }
    VmFrame* f = vmPushFrameNamed(ctx, cieConvertStep, cieConvertCleanup, 0, SN_at_ciemap, sizeof(CieFrame));
    if (vmFrameFailed(f)) {
        for (VmValue a : arrays) objRelease(ctx, a);
        return E_VMerror;
    }
    auto* d = vmFrameDataAs<CieFrame>(f);
    std::memset(d, 0, sizeof *d);
    d->stage = ST_ENTRY;
    d->overprint = op;
    d->overprintMode = mode;
    d->extra = extra;
    d->record = r;
    d->space = s;
    d->crd = c;
    d->xyz = !c;
    objAddRef(vmVal(s));
    if (c) objAddRef(vmVal(c));
    d->family = int32_t(family & 0xFF);
    d->n = s->components;
    d->held = VM_NULL;
    d->base = space;
    objAddRef(space);
    std::memcpy(d->arrays, arrays, sizeof arrays);
    const bool table = (s->flags & CIE_HAS_TABLE) != 0;
    // A Separation, DeviceN or Indexed colour keeps the values of its CIE-based
    // alternate or base as well: the distiller writes them when it replaces
    // the space by that alternate.
    for (int i = 0; i < s->components && i < 4; ++i) {
        const float x = values ? values[i] : 0;
        d->v[i] = clampRange(x, table ? s->rangeDEFG[i] : s->rangeABC[i]);
        r->components[i] = d->v[i];
    }
    return VM_PUSHED;
}

}  // namespace

int cieSetColour(VmContext* ctx, ColourRecord* extra, ColourRecord* r, const float* values, uint32_t family,
                 VmValue space, int op, int mode) {
    GsState* gs = gsCurrent(ctx);
    CieCrd* c = gs ? cieCrdOf(gs->colourRendering) : nullptr;
    if (!c) return E_undefined;
    if (c->hasTable && c->table.outputs != 3 && c->table.outputs != 4) return E_rangecheck;
    return pushCieFrame(ctx, extra, r, values, family, space, op, mode, c);
}

int cieSetColourXyz(VmContext* ctx, ColourRecord* r, const float* values, VmValue space) {
    return pushCieFrame(ctx, nullptr, r, values, 0, space, 0, 0, nullptr);
}
