// The CIE converters. "@frontcie2xyz" compiles the decode stages of a
// CIE-based space (DEF or DEFG, ABC or A, LMN) into slots 3 to 5 of the
// graphics state's parameter block by running each procedure over the
// sampling grid, then hands the operation to "@cie2xyz", which converts
// image rows and blend colours to halved XYZ without running PostScript.
// "@frontcie2base" goes on through the colour rendering dictionary (slots 6
// to 9: TransformPQR, EncodeLMN, EncodeABC, the RenderTable's procedures)
// with the same compiler, and "@cie2base" converts to device colour.
#include <cmath>
#include <cstring>

#include "ciestages.h"
#include "colourops.h"
#include "convproto.h"
#include "graphics.h"
#include "vmcore.h"
#include "vmdigest.h"
#include "vmnames.h"

namespace {

constexpr int kFirstSlot = 3;       // DEF(G), ABC, LMN
constexpr int kLastXyzSlot = 5;
constexpr int kLastDeviceSlot = 9;  // PQR, rendering LMN and ABC, RenderTable procedures
constexpr float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

int lastSlot(bool device) { return device ? kLastDeviceSlot : kLastXyzSlot; }
uint32_t slotMask(bool device) { return ((1u << (lastSlot(device) + 1)) - 1) & ~((1u << kFirstSlot) - 1); }

bool stagesPrepared(GsState* gs, bool device) {
    return gs->params && (gs->params->mask & slotMask(device)) == slotMask(device);
}

// The bounding box of a box's corners mapped by a matrix.
void mapBox(const float* m, const CieRange* in, CieRange* out) {
    for (int j = 0; j < 3; ++j) out[j] = {INFINITY, -INFINITY};
    for (int corner = 0; corner < 8; ++corner) {
        const float v[3] = {(corner & 1) ? in[0].max : in[0].min, (corner & 2) ? in[1].max : in[1].min,
                            (corner & 4) ? in[2].max : in[2].min};
        float o[3];
        cieMatrixApply(o, m, v);
        for (int j = 0; j < 3; ++j) {
            out[j].min = std::fmin(out[j].min, o[j]);
            out[j].max = std::fmax(out[j].max, o[j]);
        }
    }
}

// The rendering dictionary of the graphics state, compiled: typecheck when it
// is not a dictionary, rangecheck for a RenderTable of other than 3 or 4 outputs.
CieCrd* renderingOf(VmContext* ctx, int* error) {
    const VmValue d = gsCurrent(ctx)->colourRendering;
    CieCrd* c = vmIsType(d, VT_DICT) ? cieCrdOf(d) : nullptr;
    *error = !c ? E_typecheck : c->hasTable && c->table.outputs != 3 && c->table.outputs != 4 ? E_rangecheck : 0;
    return *error ? nullptr : c;
}

int outputsOf(const CieCrd* c) { return c->hasTable ? c->table.outputs : 3; }

// TransformPQR is skipped when the space's white and black points are the rendering's.
bool pointsMatch(const CieSpace* s, const CieCrd* c) {
    return std::memcmp(s->white, c->white, sizeof s->white) == 0 && std::memcmp(s->black, c->black, sizeof s->black) == 0;
}

CieSpace* spaceOf(VmContext* ctx, const ColourRecord* c, int* error) {
    const VmValue dict = colourGetCIEDict(ctx, c->space, int32_t(c->family & 0xFF));
    if (vmIsCode(dict)) {
        *error = int(dict);
        return nullptr;
    }
    CieSpace* s = cieSpaceOf(dict);
    *error = s ? 0 : E_typecheck;
    return s;
}

// --- The front device ---------------------------------------------------------------------

struct Front {
    ConvPending p;
    CieSpace* space;  // counted
    CieCrd* crd;      // counted, for the device stages
    VmValue procs[4];
    CieRange ranges[4];
    const float* matrix;
    const float* second;
    int32_t order;
    int32_t stage, n, component, k, state;
    bool inRange, mayPass, own, device;
    bool plainGrid;  // the RenderTable's procedures: positions k / 255
    bool skipped;    // the current stage is none (TransformPQR between matching points, no RenderTable)
    bool pqrSkipped;
    VmValue key;  // the warp-cache key to store the result under (counted), or null
    VmValue pqrArrays[4];  // Ws Bs Wd Bd for TransformPQR (counted)
    CieRange xyzBox[3];    // where the XYZ values of the space lie
    int64_t depth;
    float samples[4 * kCieCurveSamples];
};

void frontFree(VmContext* ctx, Front* f) {
    objRelease(ctx, f->key);
    f->key = VM_NULL;
    for (VmValue& a : f->pqrArrays) {
        objRelease(ctx, a);
        a = VM_NULL;
    }
    if (f->space) objRelease(ctx, vmVal(f->space));
    f->space = nullptr;
    if (f->crd) objRelease(ctx, vmVal(f->crd));
    f->crd = nullptr;
    convPendingRelease(ctx, &f->p);
}

// Stages made for a colour that is not the graphics state's own do not stay.
void dropForeignStages(VmContext* ctx, Front* f) {
    if (f->own) return;
    ParamBlock* b = gsCurrent(ctx)->params;
    if (!b) return;
    for (int i = kFirstSlot; i <= lastSlot(f->device); ++i) {
        if (b->entries[i]) objRelease(ctx, vmVal(b->entries[i]));
        b->entries[i] = nullptr;
    }
    b->mask &= ~slotMask(f->device);
}

// Per component, the least and greatest sample of the stage just sampled.
void resultBox(const Front* f, CieRange* box) {
    for (int i = 0; i < 3; ++i) {
        box[i].min = box[i].max = f->samples[i * kCieCurveSamples];
        for (int k = 1; k < kCieCurveSamples; ++k) {
            const float v = f->samples[i * kCieCurveSamples + k];
            box[i].min = std::fmin(box[i].min, v);
            box[i].max = std::fmax(box[i].max, v);
        }
    }
}

// The rendering stages: 6 TransformPQR, 7 EncodeLMN, 8 EncodeABC, 9 the RenderTable's procedures.
void setupDeviceStage(Front* f) {
    const CieCrd* c = f->crd;
    f->order = CIE_MATRIX_FIRST;
    f->second = nullptr;
    f->inRange = true;
    f->mayPass = true;
    f->plainGrid = false;
    f->skipped = false;
    f->n = 3;
    CieRange box[3];
    if (f->stage == 6) {
        // The XYZ box: the LMN results mapped by the space's MatrixLMN, widened to hold 0.
        resultBox(f, box);
        cieMatrixRangeBox(f->xyzBox, f->space->matrixLMN, box, nullptr);
        f->pqrSkipped = f->skipped = pointsMatch(f->space, c);
        if (f->skipped) {
            f->n = 0;
            return;
        }
        // Within RangePQR, as the one-colour road clamps before TransformPQR.
        mapBox(c->matrixPQR, f->xyzBox, box);
        for (int i = 0; i < 3; ++i) {
            const CieRange& r = c->rangePQR[i];
            float a = std::fmax(box[i].min, r.min), b = std::fmin(box[i].max, r.max);
            if (!(a <= b)) a = b = box[i].min < r.min ? r.min : r.max;
            f->ranges[i] = {a, b};
            f->procs[i] = c->transformPQR[i];
        }
        f->matrix = c->matrixPQR;
        f->second = c->inversePQR;
        f->order = CIE_MATRIX_BOTH_SIDES;
        f->inRange = false;
        return;
    }
    if (f->stage == 7) {
        CieRange xyz[3];
        if (f->pqrSkipped) {
            std::memcpy(xyz, f->xyzBox, sizeof xyz);
        } else {
            resultBox(f, box);
            mapBox(c->inversePQR, box, xyz);
        }
        mapBox(c->matrixLMN, xyz, f->ranges);
        for (int i = 0; i < 3; ++i) f->procs[i] = c->encodeLMN[i];
        f->matrix = c->matrixLMN;
        return;
    }
    if (f->stage == 8) {
        resultBox(f, box);
        for (int i = 0; i < 3; ++i) {
            const CieRange& r = c->rangeLMN[i];
            box[i].min = std::fmin(std::fmax(box[i].min, r.min), r.max);
            box[i].max = std::fmin(std::fmax(box[i].max, r.min), r.max);
        }
        mapBox(c->matrixABC, box, f->ranges);
        for (int i = 0; i < 3; ++i) f->procs[i] = c->encodeABC[i];
        f->matrix = c->matrixABC;
        return;
    }
    f->skipped = !c->hasTable;
    if (f->skipped) {
        f->n = 0;
        return;
    }
    f->n = c->table.outputs;
    f->plainGrid = true;
    for (int j = 0; j < f->n; ++j) {
        f->ranges[j] = {0, 1};
        f->procs[j] = objArrayGet(vmArr(c->renderTable), c->table.firstProc + j);
    }
}

// The request of a stage: 3 DEF(G), 4 ABC (A as one curve), 5 LMN.
void cieSetupStage(Front* f) {
    const CieSpace* s = f->space;
    const bool def = s->family == FAM_CIEDEF || s->family == FAM_CIEDEFG;
    f->component = 0;
    f->k = 0;
    f->state = 0;
    if (f->stage > 5) {
        setupDeviceStage(f);
        return;
    }
    f->order = CIE_CURVES_FIRST;
    f->second = nullptr;
    if (f->stage == 3) {
        f->n = s->components;
        for (int i = 0; i < f->n; ++i) {
            f->procs[i] = s->decodeDEFG[i];
            f->ranges[i] = s->rangeDEFG[i];
        }
        f->matrix = kIdentity;
        f->inRange = false;
        f->mayPass = false;
    } else if (f->stage == 4) {
        f->n = 3;
        for (int i = 0; i < 3; ++i) {
            f->procs[i] = s->family == FAM_CIEA && i > 0 ? VM_NULL : s->decodeABC[i];
            f->ranges[i] = s->family == FAM_CIEA && i > 0 ? CieRange{0, 0} : s->rangeABC[i];
        }
        f->matrix = s->matrixABC;
        // Table outputs land within RangeABC; image samples may not.
        f->inRange = def;
        f->mayPass = def;
    } else {
        // The LMN inputs: the box of the ABC results mapped by MatrixABC, within RangeLMN.
        float lo[3], hi[3];
        for (int i = 0; i < 3; ++i) {
            lo[i] = hi[i] = f->samples[i * kCieCurveSamples];
            for (int k = 1; k < kCieCurveSamples; ++k) {
                const float v = f->samples[i * kCieCurveSamples + k];
                lo[i] = std::fmin(lo[i], v);
                hi[i] = std::fmax(hi[i], v);
            }
        }
        CieRange box[3];
        for (int j = 0; j < 3; ++j) box[j] = {INFINITY, -INFINITY};
        for (int corner = 0; corner < 8; ++corner) {
            const float v[3] = {(corner & 1) ? hi[0] : lo[0], (corner & 2) ? hi[1] : lo[1], (corner & 4) ? hi[2] : lo[2]};
            float o[3];
            cieMatrixApply(o, s->matrixABC, v);
            for (int j = 0; j < 3; ++j) {
                box[j].min = std::fmin(box[j].min, o[j]);
                box[j].max = std::fmax(box[j].max, o[j]);
            }
        }
        f->n = 3;
        f->inRange = true;
        for (int i = 0; i < 3; ++i) {
            const CieRange& r = s->rangeLMN[i];
            if (!(box[i].min >= r.min && box[i].max <= r.max)) f->inRange = false;
            // Each end clamped into RangeLMN: a box wholly above it samples its maximum.
            const float a = std::fmin(std::fmax(box[i].min, r.min), r.max);
            const float b = std::fmin(std::fmax(box[i].max, r.min), r.max);
            f->ranges[i] = {a, b};
            f->procs[i] = s->decodeLMN[i];
        }
        f->matrix = s->matrixLMN;
        f->mayPass = true;
    }
}

// A dropped stage is stored as a record of no components: an empty entry would
// not reach the saved states that share the space.
int storeSlot(VmContext* ctx, int slot, const uint8_t* block, int32_t size, bool own) {
    const int32_t none[2] = {0, 0};
    if (!block) {
        block = reinterpret_cast<const uint8_t*>(none);
        size = sizeof none;
    }
    if (!gsSetParamCache(ctx, slot, size, own)) return E_VMerror;
    std::memcpy(gsParamEntry(gsCurrent(ctx)->params, slot)->data, block, size_t(size));
    return 0;
}

// The RenderTable's procedures as bytes: 256 per output.
int storeTableProcs(VmContext* ctx, Front* f) {
    uint8_t bytes[4 * kCieCurveSamples];
    for (int j = 0; j < f->n; ++j)
        for (int k = 0; k < kCieCurveSamples; ++k) {
            const float v = f->samples[j * kCieCurveSamples + k] * 255.0f;
            bytes[j * kCieCurveSamples + k] = uint8_t(!(v > 0) ? 0 : v >= 255 ? 255 : int(std::floor(v + 0.5f)));
        }
    return storeSlot(ctx, 9, bytes, f->n * kCieCurveSamples, f->own);
}

int cieStoreStage(VmContext* ctx, Front* f) {
    if (f->skipped) return storeSlot(ctx, f->stage, nullptr, 0, f->own);
    if (f->stage == 9) return storeTableProcs(ctx, f);
    const CieStageSource src{f->n, f->samples, f->ranges, f->matrix, f->inRange, f->mayPass, f->order, f->second};
    uint8_t* block;
    int32_t size;
    if (int e = cieCompileCurves(ctx, &src, &block, &size)) return e;
    const int r = storeSlot(ctx, f->stage, block, size, f->own);
    memFree(ctx, block);
    return r;
}

// --- The warp cache: the last compiled space, across graphics states and pages ---------------

constexpr int kWarpLength = 10;
constexpr char kWarpName[] = "$CIEWarpCache";
// Element 0 is the key; element k holds slot k + 1 (slots 2 to 10, null for none).
constexpr int warpElement(int slot) { return slot - 1; }

// The cache array, made when absent; null when it cannot be used.
VmArray* warpArray(VmContext* ctx) {
    VmDict* sys = ctx->g->systemdict;
    const VmValue name = nameIntern(ctx, kWarpName, sizeof kWarpName - 1);
    if (!sys || vmIsCode(name)) return nullptr;
    const VmValue a = dictGet(ctx, sys, name);
    if (vmIsType(a, VT_ARRAY)) return vmArr(a);
    if (a != VM_EMPTY && a != VM_NULL) return nullptr;
    VmArray* made = vmNewArray(ctx, kWarpLength, 8);
    if (!made) return nullptr;
    for (int i = 0; i < kWarpLength; ++i) made->elems[i] = VM_NULL;
    // Jobs may not read or rewrite the compiled stages.
    made->h.attrs &= ~uint32_t(A_ACCESS);
    // The dictionary takes the array's reference.
    if (dictPutRaw(ctx, sys, name, vmVal(made))) {
        objRelease(ctx, vmVal(made));
        return nullptr;
    }
    return made;
}

// The key of a space for this converter family: the XYZ stages are not the
// device stages the other family keeps under the same space and rendering.
VmValue warpKey(VmContext* ctx, const ColourRecord* c, bool device) {
    DistMd5 md5;
    distMd5Init(&md5);
    distMd5Update(&md5, device ? "cie2base" : "cie2xyz", device ? 8 : 7);
    distMd5AddObject(ctx, &md5, c->space);
    const VmValue crd = gsCurrent(ctx)->colourRendering;
    if (vmIsType(crd, VT_DICT)) distMd5AddObject(ctx, &md5, crd);
    uint8_t digest[16];
    distMd5FinishDigest(&md5, digest);
    VmString* s = vmNewStringFrom(ctx, digest, 16, 8);
    return s ? vmVal(s) : VM_NULL;
}

bool sameBytes(VmValue a, VmValue b) {
    return vmIsType(a, VT_STRING) && vmIsType(b, VT_STRING) && vmStr(a)->h.length == vmStr(b)->h.length &&
           std::memcmp(vmStr(a)->chars, vmStr(b)->chars, size_t(vmStr(a)->h.length)) == 0;
}

// A stage that is none is a null element; the slots keep it as the empty record.
constexpr int32_t kNoStage[2] = {0, 0};

bool isNoStage(const ParamEntry* pe) {
    int32_t n = 1;
    if (pe && pe->size == int32_t(sizeof kNoStage)) std::memcpy(&n, pe->data, 4);
    return n == 0;
}

// The bytes of a slot's element: a null element is the empty record.
bool elementBytes(VmValue v, const uint8_t** bytes, int32_t* size) {
    if (v == VM_NULL) {
        *bytes = reinterpret_cast<const uint8_t*>(kNoStage);
        *size = int32_t(sizeof kNoStage);
        return true;
    }
    if (!vmIsType(v, VT_STRING)) return false;
    *bytes = vmStr(v)->chars;
    *size = vmStr(v)->h.length;
    return true;
}

// Elements 1 on of a hit become the stage slots: 0 stored, or an error.
int warpTake(VmContext* ctx, VmArray* a, const CieSpace* space, const CieCrd* crd, bool own) {
    if (a->h.length != kWarpLength) return E_typecheck;
    const int slots = (crd ? kLastDeviceSlot : kLastXyzSlot) - kFirstSlot + 1;
    const uint8_t* bytes[kLastDeviceSlot - kFirstSlot + 1];
    int32_t sizes[kLastDeviceSlot - kFirstSlot + 1];
    for (int i = 0; i < slots; ++i) {
        if (!elementBytes(a->elems[warpElement(kFirstSlot + i)], &bytes[i], &sizes[i])) return E_typecheck;
        if (kFirstSlot + i == 9) {
            // The RenderTable's procedures, or none without a table.
            const int32_t want = crd->hasTable ? outputsOf(crd) * kCieCurveSamples : 8;
            if (sizes[i] != want || (!crd->hasTable && (bytes[i][0] | bytes[i][1] | bytes[i][2] | bytes[i][3])))
                return E_typecheck;
            continue;
        }
        const int count = i == 0 && space->components > 3 ? 4 : 3;
        if (!cieStageBytesValid(bytes[i], sizes[i], count)) return E_typecheck;
    }
    const bool def = space->family == FAM_CIEDEF || space->family == FAM_CIEDEFG;
    int32_t n;
    std::memcpy(&n, bytes[0], 4);
    if (def != (n != 0)) return E_typecheck;
    if (crd) {
        std::memcpy(&n, bytes[6 - kFirstSlot], 4);
        // TransformPQR is none exactly when the points match.
        if (pointsMatch(space, crd) != (n == 0)) return E_typecheck;
    }
    for (int i = 0; i < slots; ++i)
        if (int e = storeSlot(ctx, kFirstSlot + i, bytes[i], sizes[i], own)) return e;
    return 0;
}

int warpStore(VmContext* ctx, Front* f) {
    VmArray* a = warpArray(ctx);
    if (!a) return 0;
    if (a->h.length != kWarpLength) return E_typecheck;
    if (a->elems[0] != VM_NULL && !vmIsType(a->elems[0], VT_STRING)) return E_typecheck;
    ParamBlock* b = gsCurrent(ctx)->params;
    const int slots = lastSlot(f->device) - kFirstSlot + 1;
    VmValue made[kLastDeviceSlot - kFirstSlot + 1];
    for (VmValue& v : made) v = VM_NULL;
    for (int i = 0; i < slots; ++i) {
        const VmObject* o = b ? b->entries[kFirstSlot + i] : nullptr;
        const ParamEntry* pe = reinterpret_cast<const ParamEntry*>(o);
        if (pe && isNoStage(pe)) continue;
        VmString* s = pe ? vmNewStringFrom(ctx, pe->data, size_t(pe->size), 8) : nullptr;
        if (!s) {
            for (VmValue v : made) objRelease(ctx, v);
            return 0;  // nothing cached this time
        }
        made[i] = vmVal(s);
    }
    for (int i = 0; i < kWarpLength; ++i) {
        objRelease(ctx, a->elems[i]);
        a->elems[i] = VM_NULL;
    }
    a->elems[0] = f->key;
    f->key = VM_NULL;
    for (int i = 0; i < slots; ++i) a->elems[warpElement(kFirstSlot + i)] = made[i];
    return 0;
}

int forwardPending(VmContext* ctx, ConvPending* p, bool device) {
    if (p->op == CONV_SPACE) return devForwardSetColourSpace(ctx, p->change, p->space, p->node);
    return convHandToPlain(ctx, p, device ? "@cie2base" : "@cie2xyz");
}

int frontForward(VmContext* ctx, Front* f) { return forwardPending(ctx, &f->p, f->device); }
int pqrOperands(VmContext* ctx, Front* f);

VmValue cieStageStep(VmFrame* frame) {
    VmContext* ctx = frame->ctx;
    Front* f = vmFrameDataAs<Front>(frame);
    for (;;) {
        switch (f->state) {
        case 0: {  // the next sample of the current component
            if (f->component >= f->n) {
                if (int e = cieStoreStage(ctx, f)) return VmValue(e);
                if (f->stage == lastSlot(f->device)) {
                    f->state = 3;
                    continue;
                }
                ++f->stage;
                cieSetupStage(f);
                continue;
            }
            if (f->k >= kCieCurveSamples) {
                ++f->component;
                f->k = 0;
                continue;
            }
            const CieRange& r = f->ranges[f->component];
            const float x = f->plainGrid ? float(f->k) / float(kCieCurveSamples - 1) : cieSamplePosition(r.min, r.max, f->k);
            const VmValue proc = f->procs[f->component];
            if (proc == VM_NULL) {
                f->samples[f->component * kCieCurveSamples + f->k++] = x;
                continue;
            }
            VmReal* real = vmNewReal(ctx, x);
            if (!real) return VmValue(E_VMerror);
            f->depth = vmStackCount(ctx);
            // TransformPQR takes the white and black points of space and rendering first.
            for (int i = 0; f->stage == 6 && i < 4; ++i)
                if (int e = vmPushRef(ctx, f->pqrArrays[i])) {
                    objRelease(ctx, vmVal(real));
                    return VmValue(e);
                }
            if (int e = vmPush(ctx, vmVal(real))) {
                objRelease(ctx, vmVal(real));
                return VmValue(e);
            }
            f->state = 1;
            return proc;
        }
        case 1: {  // its result
            // A result taken from below its argument is not its result.
            if (vmStackCount(ctx) <= f->depth) return VmValue(E_stackunderflow);
            float v;
            if (!vmIsNumber(vmArg(ctx, 0)) || !objGetFloat(vmArg(ctx, 0), &v)) return VmValue(E_typecheck);
            vmPop(ctx, 1);
            f->samples[f->component * kCieCurveSamples + f->k++] = v;
            f->state = 0;
            continue;
        }
        case 2: {  // the stages: the graphics state's own, the warp cache's, or sampled
            GsState* gs = gsCurrent(ctx);
            f->state = 3;
            if (f->own && stagesPrepared(gs, f->device)) continue;
            if (!gs->params) {
                gs->params = gsNewParamBlock(ctx, 0);
                if (!gs->params) return VmValue(E_VMerror);
                gs->sp.paramSerial = gs->params->serial;
            }
            if (!upBool(ctx, upBoolIndex("DisableCIEWarpCache"))) {
                VmArray* a = warpArray(ctx);
                VmValue key = a ? warpKey(ctx, f->p.colour, f->device) : VM_NULL;
                if (key != VM_NULL && sameBytes(a->elems[0], key)) {
                    objRelease(ctx, key);
                    if (int e = warpTake(ctx, a, f->space, f->crd, f->own)) {
                        f->state = 2;
                        return VmValue(e);
                    }
                    continue;
                }
                f->key = key;
            }
            f->state = 0;
            const bool def = f->stage == 3;
            int e = 0;
            // TransformPQR's operands are made before the stages, as its stage may run.
            if (f->device) e = pqrOperands(ctx, f);
            if (!def && !e) e = storeSlot(ctx, 3, nullptr, 0, f->own);
            if (e) return VmValue(e);
            cieSetupStage(f);
            continue;
        }
        case 3: {
            if (f->key != VM_NULL)
                if (int e = warpStore(ctx, f)) return VmValue(e);
            f->state = 4;
            const int r = frontForward(ctx, f);
            if (r == VM_PUSHED) return VM_PUSHED;
            f->state = 5;
            return r == VM_NOTHANDLED ? 0 : VmValue(r);
        }
        default: return 0;
        }
    }
}

int cieStageCleanup(VmFrame* frame, int code) {
    if (code == 2) return 1;
    Front* f = vmFrameDataAs<Front>(frame);
    if (f->stage != 0) {
        // Stages stored before a failure stay valid: each is whole, and the
        // next image samples the rest.
        dropForeignStages(frame->ctx, f);
        frontFree(frame->ctx, f);
        f->stage = 0;
    }
    return 1;
}

// Four six-element arrays of the white and black points, for TransformPQR.
int pqrOperands(VmContext* ctx, Front* f) {
    float w[4][6];
    crdPqrArrays(ctx, w[0], w[1], w[2], w[3], f->space, f->crd);
    for (int k = 0; k < 4; ++k) {
        VmArray* a = vmNewArray(ctx, 6, 0);
        if (!a) return E_VMerror;
        for (int i = 0; i < 6; ++i) a->elems[i] = VM_NULL;
        f->pqrArrays[k] = vmVal(a);
        for (int i = 0; i < 6; ++i) {
            VmReal* x = vmNewReal(ctx, w[k][i]);
            if (!x) return E_VMerror;
            a->elems[i] = vmVal(x);
        }
    }
    return 0;
}

// --- The CIEBasedA table: the whole conversion of A sampled into slot 2 ---------------------

constexpr int kASlot = 2;

int32_t aMaker(bool device) { return device ? CIE_A_DEVICE : CIE_A_XYZ; }

// The graphics state's table for this converter and output count, or none.
const ParamEntry* aTableEntry(GsState* gs, bool device, int outputs) {
    const ParamBlock* b = gs->params;
    if (!b || !(b->mask & (1u << kASlot)) || !b->entries[kASlot]) return nullptr;
    const auto* pe = reinterpret_cast<const ParamEntry*>(b->entries[kASlot]);
    return cieATableValid(paramEntryBytes(pe), pe->size, aMaker(device), outputs) ? pe : nullptr;
}

// A table made for a colour that is not the graphics state's own does not stay.
void dropForeignTable(VmContext* ctx, bool own) {
    ParamBlock* b = gsCurrent(ctx)->params;
    if (own || !b) return;
    if (b->entries[kASlot]) objRelease(ctx, vmVal(b->entries[kASlot]));
    b->entries[kASlot] = nullptr;
    b->mask &= ~(1u << kASlot);
}

struct FrontA {
    ConvPending p;
    CieSpace* space;  // counted: RangeA
    int32_t outputs, index, state;
    bool own, device, live;
    ColourRecord work;  // the colour of one entry, through the one-colour road
    CieATable head;
    // The entries, stored whole when the last is sampled: a failed sampling
    // leaves no part-filled table behind.
    float values[4][kCieATableCount];
};

void frontAFree(VmContext* ctx, FrontA* f) {
    if (!f->live) return;
    f->live = false;
    if (f->space) objRelease(ctx, vmVal(f->space));
    f->space = nullptr;
    convPendingRelease(ctx, &f->p);
}

// The block's colour tables are prepared for XYZ: its word says 3, the components.
void markXyzPrepared(VmContext* ctx, const FrontA* f) {
    if (ParamBlock* b = gsCurrent(ctx)->params; b && !f->device) b->keep = 3;
}

int storeATable(VmContext* ctx, FrontA* f) {
    GsState* gs = gsCurrent(ctx);
    if (!gs->params) {
        gs->params = gsNewParamBlock(ctx, 0);
        if (!gs->params) return E_VMerror;
        gs->sp.paramSerial = gs->params->serial;
    }
    if (!gsSetParamCache(ctx, kASlot, cieATableSize(f->outputs), f->own)) return E_VMerror;
    markXyzPrepared(ctx, f);
    uint8_t* out = paramEntryBytes(gsParamEntry(gs->params, kASlot));
    std::memcpy(out, &f->head, sizeof f->head);
    for (int k = 0; k < f->outputs; ++k)
        std::memcpy(out + f->head.columns[k], f->values[k], sizeof f->values[k]);
    return 0;
}

// Samples entry after entry through the one-colour road ("@ciemap"), then
// performs the pending operation. "@frontcie2base" keeps device colour (ink
// amounts for four outputs), "@frontcie2xyz" halved XYZ.
VmValue cieATableStep(VmFrame* frame) {
    VmContext* ctx = frame->ctx;
    FrontA* f = vmFrameDataAs<FrontA>(frame);
    for (;;) {
        switch (f->state) {
        case 4:  // the graphics state's own table serves when it is there
            f->state = f->own && aTableEntry(gsCurrent(ctx), f->device, f->outputs) ? 2 : 0;
            if (f->state == 2) markXyzPrepared(ctx, f);
            continue;
        case 0: {
            if (f->index >= kCieATableCount) {
                if (int e = storeATable(ctx, f)) return VmValue(e);
                f->state = 2;
                continue;
            }
            const float x = cieATablePosition(&f->head, f->space->rangeABC[0], f->index);
            std::memset(&f->work, 0, sizeof f->work);
            // No family: the record keeps the rendering's values; no graphics-state colour to tell of.
            f->work.family = FAM_NONOTIFY;
            f->work.profileIndex = -1;
            f->work.space = f->work.colorantName = f->work.pattern = f->work.attributes = VM_NULL;
            const uint32_t flags = gsCurrent(ctx)->sp.paintFlags;
            const int e = f->device ? cieSetColour(ctx, nullptr, &f->work, &x, 0, f->p.colour->space,
                                                   (flags & PF_OVERPRINT) ? 1 : 0, (flags & PF_OPMODE) ? 1 : 0)
                                    : cieSetColourXyz(ctx, &f->work, &x, f->p.colour->space);
            if (e != VM_PUSHED) return VmValue(e ? e : E_undefined);
            f->state = 1;
            return VM_PUSHED;
        }
        case 1: {
            const uint16_t* v = f->work.familyValues;
            for (int k = 0; k < f->outputs; ++k)
                f->values[k][f->index] = float((f->outputs == 4 ? 65534.0 - v[k] : double(v[k])) / 65534.0);
            ++f->index;
            f->state = 0;
            continue;
        }
        case 2: {
            f->state = 3;
            const int r = forwardPending(ctx, &f->p, f->device);
            dropForeignTable(ctx, f->own);
            if (r == VM_PUSHED) return VM_PUSHED;
            return r == VM_NOTHANDLED ? 0 : VmValue(r);
        }
        default: return 0;
        }
    }
}

int aTableControl(VmFrame* frame, int code) {
    if (code == 2) return 1;
    frontAFree(frame->ctx, vmFrameDataAs<FrontA>(frame));
    return 1;
}

int frontStartA(VmContext* ctx, ConvPending* p, bool device, CieSpace* s, const CieCrd* crd) {
    DeviceNode* node = p->node;
    const int outputs = device ? outputsOf(crd) : 3;
    const bool own = convOwnSpace(ctx, p->colour);
    VmFrame* frame = vmPushFrameNamed(ctx, cieATableStep, aTableControl, 0, SN_at_image, sizeof(FrontA));
    if (vmFrameFailed(frame)) {
        const int e = vmFrameCode(frame);
        convPendingRelease(ctx, p);
        devRemoveNode(ctx, node);
        return e;
    }
    FrontA* f = vmFrameDataAs<FrontA>(frame);
    std::memset(f, 0, sizeof *f);
    f->p = *p;
    f->space = s;
    objAddRef(vmVal(s));
    f->outputs = outputs;
    f->own = own;
    f->device = device;
    f->live = true;
    f->state = 4;
    cieATableInit(&f->head, s->rangeABC[0], outputs, aMaker(device));
    devRemoveNode(ctx, node);
    return VM_PUSHED;
}

int frontStart(VmContext* ctx, ConvPending* p, bool device) {
    DeviceNode* node = p->node;
    auto fail = [&](int e) {
        convPendingRelease(ctx, p);
        devRemoveNode(ctx, node);
        return e;
    };
    int e;
    CieSpace* s = spaceOf(ctx, p->colour, &e);
    if (!s) return fail(e);
    CieCrd* crd = nullptr;
    if (device && !(crd = renderingOf(ctx, &e))) return fail(e);
    if (s->family == FAM_CIEA) return frontStartA(ctx, p, device, s, crd);
    // The record the device's open made (zeroed), else one of its own.
    auto* f = static_cast<Front*>(node->priv);
    node->priv = nullptr;
    if (!f) f = static_cast<Front*>(memAllocZero(ctx, sizeof(Front)));
    if (!f) return fail(E_VMerror);
    f->key = VM_NULL;
    f->p = *p;
    f->space = s;
    objAddRef(vmVal(s));
    f->crd = crd;
    if (crd) objAddRef(vmVal(crd));
    for (VmValue& v : f->pqrArrays) v = VM_NULL;
    f->own = convOwnSpace(ctx, p->colour);
    f->device = device;
    f->stage = s->family == FAM_CIEDEF || s->family == FAM_CIEDEFG ? 3 : 4;
    f->state = 2;
    VmFrame* frame = vmPushFrameNamed(ctx, cieStageStep, cieStageCleanup, 0, SN_at_image, sizeof(Front));
    if (vmFrameFailed(frame)) {
        const int e = vmFrameCode(frame);
        frontFree(ctx, f);
        memFree(ctx, f);
        devRemoveNode(ctx, node);
        return e;
    }
    std::memcpy(vmFrameDataAs<Front>(frame), f, sizeof(Front));
    memFree(ctx, f);
    devRemoveNode(ctx, node);
    return VM_PUSHED;
}

int frontStartXyz(VmContext* ctx, ConvPending* p) { return frontStart(ctx, p, false); }
int frontStartDevice(VmContext* ctx, ConvPending* p) { return frontStart(ctx, p, true); }

// The front slots of "@frontcie2base".
constexpr auto cieFrontImageBegin = convFrontImageBegin<frontStartDevice>;
constexpr auto cieFrontLinearBlend = convFrontLinearBlend<frontStartDevice>;
constexpr auto cieFrontRadialBlend = convFrontRadialBlend<frontStartDevice>;
// Only a shading pattern brings a colour of its own to prepare.
constexpr auto cieFrontSetColourSpace = convFrontSetColourSpace<frontStartDevice, FAM_CIE>;

int cieDevOpen(VmContext* ctx, DeviceNode* node);
int cieEmptyProc(VmContext*, DeviceNode*) { return 0; }

template <ConvFrontStart Start>
DeviceDescriptor makeFront(const char* name) {
    DeviceDescriptor d{};
    d.name = name;
    d.flags = DEV_DEPTH_AWARE;
    d.state = DEVS_DEEP;
    d.imageBegin = convFrontImageBegin<Start>;
    // Only a shading pattern brings a colour of its own to prepare.
    d.setColourSpace = convFrontSetColourSpace<Start, FAM_CIE>;
    d.linearBlend = convFrontLinearBlend<Start>;
    d.radialBlend = convFrontRadialBlend<Start>;
    d.open = cieDevOpen;
    d.close = cieEmptyProc;
    return d;
}

// --- The plain device -----------------------------------------------------------------------

struct Plain {
    ColourRecord xyz;  // what the devices below see (XYZ, or device colour)
    ParamEntry* entries[kLastDeviceSlot - kFirstSlot + 1];  // counted; none for a dropped stage
    CieSpace* space;         // counted: its table and white point
    CieCrd* crd;             // counted: its RenderTable, for device colour
    CieXyzStages stages;
    CieDeviceStages deviceStages;
    int32_t outputs;
    CieColourCache* cache;
    int32_t inBits, outBits, components, width;
    const float* decode;
    DevRowSlices rows;      // converted rows, per image slot
    DevRowSlices expanded;  // samples below 8 bits, as bytes, per image slot
    uint8_t* blend;
    ConvSlotColours slotColours;
    bool busy;  // an operation is passing through
};

Plain* plainOf(DeviceNode* n) { return static_cast<Plain*>(n->priv); }

// The private record, made when the device is inserted: a front device's
// sampling takes it as its own, a plain device converts with it.
int cieDevOpen(VmContext* ctx, DeviceNode* node) {
    node->priv = memAllocZero(ctx, sizeof(Front) > sizeof(Plain) ? sizeof(Front) : sizeof(Plain));
    return node->priv ? 0 : E_VMerror;
}

void plainFree(VmContext* ctx, DeviceNode* node) {
    if (Plain* s = plainOf(node)) {
        for (ParamEntry* e : s->entries)
            if (e) objRelease(ctx, vmVal(e));
        if (s->space) objRelease(ctx, vmVal(s->space));
        if (s->crd) objRelease(ctx, vmVal(s->crd));
        cieCacheFree(ctx, s->cache);
        devSlicesFree(ctx, &s->rows);
        devSlicesFree(ctx, &s->expanded);
        memFree(ctx, s->blend);
        convSlotColoursFree(ctx, &s->slotColours);
        memFree(ctx, s);
    }
    node->priv = nullptr;
}

// The conversion state: undefined when the stages are not prepared.
int plainSetup(VmContext* ctx, DeviceNode* node, const ColourRecord* colour, bool device, Plain** out) {
    *out = nullptr;
    if (plainOf(node) && plainOf(node)->busy) return E_undefined;
    GsState* gs = gsCurrent(ctx);
    if (!(colour->family & FAM_CIE) || !gs->params) return E_undefined;
    int e;
    CieSpace* space = spaceOf(ctx, colour, &e);
    if (!space) return e;
    CieCrd* crd = nullptr;
    if (device && !(crd = renderingOf(ctx, &e))) return e;
    // CIEBasedA goes through its table alone.
    const bool tableA = space->family == FAM_CIEA;
    const ParamEntry* aEntry = tableA ? aTableEntry(gs, device, device ? outputsOf(crd) : 3) : nullptr;
    if (tableA ? !aEntry : !stagesPrepared(gs, device)) return E_undefined;
    const bool def = space->family == FAM_CIEDEF || space->family == FAM_CIEDEFG;
    ParamBlock* b = gs->params;
    const int slots = tableA ? 0 : lastSlot(device) - kFirstSlot + 1;
    const CieStage* stage[kLastDeviceSlot - kFirstSlot + 1] = {};
    for (int i = 0; i < slots; ++i) {
        VmObject* o = b->entries[kFirstSlot + i];
        if (!o) return E_undefined;
        const ParamEntry* pe = reinterpret_cast<const ParamEntry*>(o);
        if (pe->size >= int32_t(sizeof(CieStage)) && kFirstSlot + i != 9)
            stage[i] = reinterpret_cast<const CieStage*>(pe->data);
    }
    // A DEF stage is never dropped: slots without one are not this space's stages.
    if (def != (stage[0] != nullptr) || (stage[0] && stage[0]->components != space->components)) return E_undefined;
    const uint8_t* tableProcs = nullptr;
    if (device && !tableA) {
        // The sampled RenderTable procedures: one 256-byte table per output, or none without a table.
        const ParamEntry* pe = reinterpret_cast<const ParamEntry*>(b->entries[9]);
        if (pe->size != (crd->hasTable ? outputsOf(crd) * kCieCurveSamples : 8)) return E_undefined;
        if (crd->hasTable) tableProcs = pe->data;
        if (pointsMatch(space, crd) != (stage[6 - kFirstSlot] == nullptr)) return E_undefined;
    }
    auto* s = plainOf(node);
    if (!s) s = static_cast<Plain*>(memAllocZero(ctx, sizeof(Plain)));
    if (!s) return E_VMerror;
    node->priv = s;
    s->busy = true;
    s->space = space;
    objAddRef(vmVal(space));
    for (int i = 0; i < slots; ++i) {
        VmObject* o = b->entries[kFirstSlot + i];
        objAddRef(vmVal(o));
        s->entries[i] = reinterpret_cast<ParamEntry*>(o);
    }
    if (aEntry) {
        s->entries[0] = const_cast<ParamEntry*>(aEntry);
        objAddRef(vmVal(s->entries[0]));
        s->stages.tableA = reinterpret_cast<const CieATable*>(paramEntryBytes(aEntry));
        s->stages.rangeA = space->rangeABC[0];
    }
    s->outputs = 3;
    if (device) {
        s->crd = crd;
        objAddRef(vmVal(crd));
        CieDeviceStages& d = s->deviceStages;
        d.pqr = stage[6 - kFirstSlot];
        d.lmn = stage[7 - kFirstSlot];
        d.abc = stage[8 - kFirstSlot];
        d.table = crd->hasTable ? &crd->table : nullptr;
        d.tableProcs = tableProcs;
        d.outputs = s->outputs = outputsOf(crd);
        std::memcpy(d.rangeLMN, crd->rangeLMN, sizeof d.rangeLMN);
        std::memcpy(d.rangeABC, crd->rangeABC, sizeof d.rangeABC);
        s->stages.device = &d;
    }
    CieXyzStages& st = s->stages;
    st.def = stage[0];
    st.table = def && st.def ? &space->table : nullptr;
    st.firstCoordinateShort = device;
    st.abc = stage[1];
    st.lmn = stage[2];
    for (int i = 0; i < 4; ++i) st.rangeHIJK[i] = space->rangeHIJK[i];
    for (int i = 0; i < 3; ++i) st.rangeABC[i] = space->rangeABC[i];
    std::memcpy(st.white, space->white, sizeof st.white);
    st.absolute = colourRenderingIntent(ctx) == 3;
    const bool cmyk = s->outputs == 4;
    s->xyz.family = (cmyk ? FAM_CMYK : FAM_RGB) | (colour->family & 0x1FC0000u);
    s->xyz.conversionMarks = colour->conversionMarks;
    if (device) s->xyz.conversionMarks |= 0xFF;
    s->xyz.profileIndex = colour->profileIndex;
    s->xyz.space = nameSystem(ctx, cmyk ? SN_DeviceCMYK : SN_DeviceRGB);
    s->xyz.colorantName = VM_NULL;
    s->xyz.pattern = VM_NULL;
    s->xyz.attributes = VM_NULL;
    node->priv = s;
    *out = s;
    return 0;
}

void describe(Plain* s, ImageRecord* r) {
    r->colour = &s->xyz;
    r->bitsPerComponent = s->outBits;
    r->components = s->outputs;
    r->decode = nullptr;
    r->lookup = nullptr;
}

CieRowRequest request(Plain* s, const uint8_t* in, uint8_t* out, int32_t width, int inBits) {
    return CieRowRequest{in,
                         out,
                         reinterpret_cast<const CieRange*>(s->decode),
                         inBits,
                         s->outBits,
                         s->components,
                         width,
                         &s->stages,
                         s->cache};
}

// CIEBasedA through its table, the other families through their stages.
int convertRow(const CieRowRequest* r) {
    if (!r->stages->tableA) return cieConvertRow(r);
    return r->stages->device ? cieConvertSamplesA(r) : cieConvertRowA(r);
}

// The begin step of "@cie2xyz": forwards from the node below and gives the caller its record back.
VmValue cie2xyzImageStep(VmFrame* f) { return convImageStep(f); }

int plainImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node, bool device) {
    if (!image->colour) return E_undefined;
    const int32_t b = image->bitsPerComponent;
    if (b != 1 && b != 2 && b != 4 && b != 8 && b != 16) return E_rangecheck;
    Plain* s;
    if (int e = plainSetup(ctx, node, image->colour, device, &s)) return e;
    s->inBits = b;
    s->outBits = devAcceptsDeepSamples(ctx, node->next) ? 16 : 8;
    s->components = image->components;
    s->width = image->width[0] ? image->width[0] : image->width[1];
    s->decode = image->decode;
    if (s->components != 1 && s->components != 3 && s->components != 4) {
        plainFree(ctx, node);
        return E_rangecheck;
    }
    // A palette (from the Indexed converter): its colours once, into the cache.
    if (image->lookup && !s->stages.tableA && (image->kind != 2 || image->data)) {
        int32_t count;
        std::memcpy(&count, image->lookup, 4);
        if (count >= 2 && count <= 4096) {
            s->cache = cieCacheNew(ctx, count);
            if (s->cache) {
                const CieRowRequest r = request(s, image->lookup + 4, nullptr, count, 8);
                if (int e = cieConvertRow(&r)) {
                    plainFree(ctx, node);
                    return e;
                }
            }
        }
    }
    const int64_t outRow = convSize(s->width, s->outputs * (s->outBits / 8), INT32_MAX);
    const int64_t expandedRow = convSize(s->width, s->components, INT32_MAX);
    if (outRow < 0 || expandedRow < 0 || devSlicesReserve(ctx, &s->rows, outRow) ||
        (b < 8 && devSlicesReserve(ctx, &s->expanded, expandedRow)) || convSlotColoursReserve(ctx, &s->slotColours)) {
        plainFree(ctx, node);
        return E_VMerror;
    }
    if (!device) {
        // The image's colour is arranged for XYZ; overprint simulation learns
        // of it before the begin goes down (the record itself is not marked).
        image->colour->conversionMarks |= 0xFF;
        if (upBool(ctx, UPB_SimulateOverprint) && !(image->colour->family & FAM_OVERPRINT_CHANNELS)) {
            struct {
                ColourRecord colour;
                uint64_t zero;
            } notice{*image->colour, 0};
            // The copy borrows the colour's tables: the devices below must not free them.
            notice.colour.tableBorrowed = 1;
            const int r = devForwardControl(ctx, 0x10A0F, &notice, sizeof notice, node->next);
            if (r != 0 && r != VM_NOTHANDLED) {
                plainFree(ctx, node);
                return r;
            }
        }
    }
    const ImageRecord saved = *image;
    if (int r = convPushImageStep(ctx, image, &saved, node, device ? convImageStep : cie2xyzImageStep, convImageCleanup);
        r != VM_PUSHED) {
        plainFree(ctx, node);
        return r;
    }
    describe(s, image);
    return VM_PUSHED;
}

// Samples below 8 bits as bytes of the same value on the 8-bit scale.
const uint8_t* expandRow(Plain* s, const uint8_t* in, int64_t samples, uint8_t* expanded) {
    const int b = s->inBits;
    const uint32_t scale = 255u / ((1u << b) - 1);
    for (int64_t i = 0; i < samples; ++i) {
        const int64_t bit = i * b;
        const uint32_t v = (in[bit >> 3] >> (8 - b - (bit & 7))) & ((1u << b) - 1);
        expanded[i] = uint8_t(v * scale);
    }
    return expanded;
}

int cieBaseImageData(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    Plain* s = plainOf(node);
    if (!s) return E_undefined;
    ImageRecord converted = *image;
    describe(s, &converted);
    if (!image->data || image->rowBytes <= 0 || image->rowCount <= 0 || s->width <= 0) {
        converted.data = nullptr;
        return devForwardImageData(ctx, &converted, node->next);
    }
    const int64_t perSample = int64_t(s->components);
    const int64_t have = s->inBits >= 8 ? int64_t(image->rowBytes) / (s->inBits / 8) / perSample
                                        : int64_t(image->rowBytes) * 8 / s->inBits / perSample;
    const int32_t samples = int32_t(have < s->width ? have : s->width);
    const int64_t outRow = convSize(s->width, s->outputs * (s->outBits / 8), INT32_MAX);
    const int64_t total = outRow < 0 ? -1 : convSize(outRow, image->rowCount, INT32_MAX);
    if (total < 0) return E_VMerror;
    uint8_t* rows = devSliceFor(ctx, &s->rows, image, total);
    if (!rows) return E_VMerror;
    std::memset(rows, 0, size_t(total));
    uint8_t* expanded = nullptr;
    // The table's converters read 1-bit samples as they are.
    const bool expand = s->inBits < 8 && !(s->stages.tableA && s->inBits == 1);
    if (expand) {
        const int64_t need = int64_t(samples) * perSample;
        expanded = devSliceFor(ctx, &s->expanded, image, need ? need : 1);
        if (!expanded) return E_VMerror;
    }
    // Rows on the image slots convert beside each other: they read the
    // palette's cache without reordering it.
    const bool shared = devOnImageSlot(ctx, image);
    for (int32_t row = 0; row < image->rowCount; ++row) {
        const uint8_t* in = image->data + size_t(row) * size_t(image->rowBytes);
        if (expand) in = expandRow(s, in, int64_t(samples) * perSample, expanded);
        CieRowRequest r = request(s, in, rows + size_t(row) * size_t(outRow), samples, expand ? 8 : s->inBits);
        r.sharedCache = shared;
        if (int e = convertRow(&r)) return e;
    }
    converted.colour = convSlotColour(ctx, &s->slotColours, image, &s->xyz);
    converted.data = rows;
    converted.rowBytes = int32_t(outRow);
    return devForwardImageData(ctx, &converted, node->next);
}

int cieBaseImageEnd(VmContext* ctx, DeviceNode* node) {
    const int r = plainOf(node) ? devForwardImageEnd(ctx, node->next) : 0;
    devRemoveNode(ctx, node);
    return r;
}

int cieBaseClose(VmContext* ctx, DeviceNode* node) {
    plainFree(ctx, node);
    return 0;
}

int cieBaseBlend(VmContext* ctx, bool device, bool radial, const void* data, int count, int format,
               ColourRecord* colour, int pad, const void* geometry, int bits, int a, int b, int64_t c,
               DeviceNode* node) {
    Plain* s;
    int e = plainSetup(ctx, node, colour, device, &s);
    if (!e && !device) colour->conversionMarks |= 0xFF;
    // Overprint simulation learns of the colour before it arrives converted.
    if (!e && device) e = convAnnounceOverprint(ctx, colour, &s->xyz, node->next);
    if (!e) {
        s->components = colourCountComponents(ctx, colour);
        s->outBits = 8;
        const uint8_t* in;
        uint8_t* owned = nullptr;
        e = s->components == 1 || s->components == 3 || s->components == 4 ? 0 : E_rangecheck;
        if (!e) e = convBlendBytes(ctx, data, count, format, s->components, 255.0f, pad, &in, &owned);
        const int64_t bytes = e ? 0 : convSize(count, s->outputs, INT32_MAX);
        if (!e && bytes < 0) e = E_VMerror;
        if (!e) s->blend = static_cast<uint8_t*>(memAlloc(ctx, size_t(bytes ? bytes : 1)));
        if (!e && !s->blend) e = E_VMerror;
        if (!e && count > 0) {
            const CieRowRequest r = request(s, in, s->blend, count, 8);
            e = convertRow(&r);
        }
        if (!e)
            e = radial ? devForwardRadialBlend(ctx, s->blend, count, 8, &s->xyz, pad, geometry, a, b, c, node->next)
                       : devForwardLinearBlend(ctx, s->blend, count, 8, &s->xyz, pad, geometry, bits, node->next);
        memFree(ctx, owned);
    }
    devRemoveNode(ctx, node);
    return e;
}

template <bool Device>
int plainBeginOf(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    return plainImageBegin(ctx, image, node, Device);
}
constexpr auto cieBaseImageBegin = plainBeginOf<true>;

template <bool Device>
int plainLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                     const void* geometry, int bits, DeviceNode* node) {
    return cieBaseBlend(ctx, Device, false, data, count, format, colour, pad, geometry, bits, 0, 0, 0, node);
}

template <bool Device>
int plainRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                     const void* geometry, int a, int b, int64_t c, DeviceNode* node) {
    return cieBaseBlend(ctx, Device, true, data, count, format, colour, pad, geometry, 0, a, b, c, node);
}

// The slots of "@cie2xyz" and "@frontcie2xyz".
constexpr auto cie2xyzImageBegin = plainBeginOf<false>;
constexpr auto cie2xyzImageData = cieBaseImageData;
constexpr auto cie2xyzImageEnd = cieBaseImageEnd;
int cie2xyzConvertBlend(VmContext* ctx, bool radial, const void* data, int count, int format, ColourRecord* colour,
                        int pad, const void* geometry, int bits, int a, int b, int64_t c, DeviceNode* node) {
    return cieBaseBlend(ctx, false, radial, data, count, format, colour, pad, geometry, bits, a, b, c, node);
}
int cie2xyzLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                       const void* geometry, int bits, DeviceNode* node) {
    return cie2xyzConvertBlend(ctx, false, data, count, format, colour, pad, geometry, bits, 0, 0, 0, node);
}
int cie2xyzRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                       const void* geometry, int a, int b, int64_t c, DeviceNode* node) {
    return cie2xyzConvertBlend(ctx, true, data, count, format, colour, pad, geometry, 0, a, b, c, node);
}
constexpr auto frontCie2xyzImageBegin = convFrontImageBegin<frontStartXyz>;
constexpr auto frontCie2xyzLinearBlend = convFrontLinearBlend<frontStartXyz>;
constexpr auto frontCie2xyzRadialBlend = convFrontRadialBlend<frontStartXyz>;
// Only a shading pattern brings a colour of its own to prepare.
constexpr auto frontCie2xyzSetColourSpace = convFrontSetColourSpace<frontStartXyz, FAM_CIE>;

template <bool Device>
DeviceDescriptor makePlain(const char* name) {
    DeviceDescriptor d{};
    d.name = name;
    d.flags = DEV_DEPTH_AWARE;
    d.state = DEVS_DEEP;
    d.imageBegin = plainBeginOf<Device>;
    d.imageData = cieBaseImageData;
    d.imageEnd = cieBaseImageEnd;
    d.open = cieDevOpen;
    d.close = cieBaseClose;
    d.linearBlend = plainLinearBlend<Device>;
    d.radialBlend = plainRadialBlend<Device>;
    // No control slot of their own: every call, the conversion question
    // (0x10105) among them, goes down (a page list below writes the
    // parameter block it is asked for).
    return d;
}

}  // namespace

const DeviceDescriptor kDevFrontCie2Xyz = [] {
    DeviceDescriptor d = makeFront<frontStartXyz>("@frontcie2xyz");
    d.imageBegin = frontCie2xyzImageBegin;
    d.setColourSpace = frontCie2xyzSetColourSpace;
    d.linearBlend = frontCie2xyzLinearBlend;
    d.radialBlend = frontCie2xyzRadialBlend;
    return d;
}();
const DeviceDescriptor kDevCie2Xyz = [] {
    DeviceDescriptor d = makePlain<false>("@cie2xyz");
    d.imageBegin = cie2xyzImageBegin;
    d.imageData = cie2xyzImageData;
    d.imageEnd = cie2xyzImageEnd;
    d.linearBlend = cie2xyzLinearBlend;
    d.radialBlend = cie2xyzRadialBlend;
    return d;
}();
const DeviceDescriptor kDevFrontCie2Base = [] {
    DeviceDescriptor d = makeFront<frontStartDevice>("@frontcie2base");
    d.imageBegin = cieFrontImageBegin;
    d.setColourSpace = cieFrontSetColourSpace;
    d.linearBlend = cieFrontLinearBlend;
    d.radialBlend = cieFrontRadialBlend;
    return d;
}();
const DeviceDescriptor kDevCie2Base = [] {
    DeviceDescriptor d = makePlain<true>("@cie2base");
    d.imageBegin = cieBaseImageBegin;
    return d;
}();
