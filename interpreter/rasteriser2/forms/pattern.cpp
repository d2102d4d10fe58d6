// makepattern: pattern instances and their records, the tiling pattern's
// PaintProc recorded once under "@patterndisplaylist", the pattern cache, and
// shading patterns made from shading records.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "formsprivate.h"

namespace {

// Makes a pattern instance from a pattern dictionary and a matrix. The operator moves its operands
// into a MakeFrame, and makeStep walks that frame through numbered stages, leaving whenever a
// device call or a procedure has to run first. For a shading pattern it briefly installs the
// shading's colour space before the instance is built, then runs any lookup procedure. A tiling
// pattern gets a second frame, whose steps run PaintProc into a capture device and store the
// resulting display list in the record. The instance dictionary owns its PatternRecord, while the
// per-context pattern cache merely points at records and counts their bytes.
struct MakeFrame {
    int32_t stage;
    int32_t saved;     // a gsave of the shading's colour space is outstanding
    VmValue dict;      // counted
    VmValue instance;  // counted, once made
    VmValue matrix;    // counted
    VmValue space;     // not counted (the dictionary holds it)
    ShadingLookupRun lookup;
};

struct TilingFrame {
    int32_t stage;
    int32_t stateSaved;
    // A depth of 0 is valid, so -1 stands for no mark.
    int64_t markDepth;      // the operand count below the PaintProc's mark, while it is there
    PatternRecord* record;  // counted
    VmValue* out;           // where the instance goes (in the makepattern frame)
};

void patternDestroy(VmContext* ctx, VmObject* o) {
    auto* p = reinterpret_cast<PatternRecord*>(o);
    // Cache entries hold uncounted pointers, so the record's entry must go before its memory does.
    patternCacheForget(ctx, p);
    if (p->tiling.list) objRelease(ctx, vmVal(p->tiling.list));
    if (p->shading) shadingFree(ctx, p->shading);
    pathRelease(ctx, p->bboxPath);
    memFree(ctx, p);
}

int readMatrix(VmValue v, float* m) {
    // An absent matrix means identity, so the pattern is placed by the current matrix alone.
    if (v == VM_EMPTY) {
        gsMatrixIdentity(m);
        return 0;
    }
    if (!formsNumbers(v, m, 6)) return E_typecheck;
    for (int i = 0; i < 6; ++i)
        if (!std::isfinite(m[i])) return E_rangecheck;
    for (int i = 0; i < 6; ++i)
        if (m[i] != 0) return 0;
    // Reached only when all six numbers are zero; one non-zero entry, even a translation, is
    // enough to pass.
    return E_undefinedresult;
}

// Reals are accepted here and rounded, so 2.0 selects a shading pattern; PaintType and TilingType
// go through checkSmallInt, which insists on integers.
int readPatternType(VmContext* ctx, VmValue dict, int32_t* type) {
    const VmValue v = formsGet(ctx, dict, SN_PatternType);
    if (!vmIsNumber(v) || !objGetIntRounded(v, type)) return E_typecheck;
    return 0;
}

// The instance: a copy of the pattern dictionary (without null or empty keys) carrying the record.
int makeInstance(VmContext* ctx, VmValue dict, PatternRecord* rec, VmValue* out) {
    VmDict* src = vmDictOf(dict);
    VmDictStorage* st = src->storage;
    // One slot more than the source holds, for the Implementation entry: a dictionary of 7 entries
    // asks for 8.
    VmDict* nd = vmNewDict(ctx, int64_t(st->count) + 1, (src->h.attrs & A_GLOBAL) ? 1 : 0);
    if (!nd) return E_VMerror;
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue k = st->keys[i];
        if (k == VM_EMPTY || k == VM_NULL) continue;
        const VmValue v = st->values[i];
        // The new dictionary takes over this reference when dictPut succeeds; on failure it is
        // given back here.
        objAddRef(v);
        if (int e = dictPut(ctx, nd, k, v)) {
            objRelease(ctx, v);
            objRelease(ctx, vmVal(nd));
            return e;
        }
    }
    if (int e = dictPutSysName(ctx, nd, SN_Implementation, VM_TRUE)) {
        objRelease(ctx, vmVal(nd));
        return e;
    }
    // Attached only after the last step that can fail. Releasing the half-built dictionary on an
    // earlier error therefore leaves the record alone, and the caller can destroy it once.
    nd->storage->attached = &rec->head.h;  // the dictionary owns the record
    rec->head.dict = vmVal(nd);
    // Made read-only after the entries are in, on both the object and its storage.
    nd->h.attrs &= ~uint32_t(A_WRITE);
    nd->storage->attr &= ~uint8_t(A_WRITE);
    *out = vmVal(nd);
    return 0;
}

PatternRecord* newRecord(VmContext* ctx, int32_t type) {
    FormsGlobals* g = formsGlobals(ctx);
    if (!g) return nullptr;
    auto* p = static_cast<PatternRecord*>(memAllocZero(ctx, sizeof(PatternRecord)));
    if (!p) return nullptr;
    // This first reference passes to the instance dictionary in makeInstance; until then the
    // caller must free the record on an error.
    p->head.h.refs = 1;
    p->head.h.type = VT_PATTERN;
    p->head.dict = VM_NULL;
    p->head.patternType = type;
    p->id = ++g->patternIds;
    return p;
}

// Gives the pattern matrix relative to pattern space: given times the current matrix times the
// inverse of the pattern-space matrix. With scales of 2, 3 and 3 the result is 2 * 3 / 3 = 2. If
// pattern space cannot be inverted, the plain product is used.
void patternMatrix(VmContext* ctx, const float* given, float* out) {
    float space[6], m[6];
    formsPatternSpace(ctx, space);
    gsMatrixMultiply(m, given, gsCurrent(ctx)->sp.dm);
    if (!gsMatrixPostConcatInverse(out, space, m)) std::memcpy(out, m, sizeof m);
}

// --- Pattern cache ------------------------------------------------------------------------------

void admitPattern(VmContext* ctx, PatternRecord* rec, uint64_t size) {
    FormsGlobals* g = formsGlobals(ctx);
    VmGlobals* vg = ctx->g;
    const int64_t s = int64_t(size);
    const int64_t item = ctx->up.ints[UPI_MaxPatternItem];
    const int64_t limit = vg->maxPatternCache;
    // A MaxPatternItem of 0 sets no limit per pattern. A pattern refused here still works, as its
    // record keeps the list.
    if ((item != 0 && item < s) || (limit > 0 && limit < s)) return;
    while (g->patternCache && limit - vg->curPatternCache > 0 && limit - vg->curPatternCache < s) {
        // New entries go in at the head, so the tail is the oldest. With a limit of 1048576 and
        // 1000000 in use, 48576 is left; a pattern of 60000 evicts the tail, and if that held
        // 20000 the 68576 now left ends the loop.
        PatternCacheEntry** p = &g->patternCache;
        while ((*p)->next) p = &(*p)->next;
        vg->curPatternCache -= int32_t((*p)->size);
        // Frees the bookkeeping entry alone; the evicted pattern's record and list live on with
        // their instance.
        memFree(ctx, *p);
        *p = nullptr;
    }
    auto* e = static_cast<PatternCacheEntry*>(memAlloc(ctx, sizeof(PatternCacheEntry)));
    // Running out of memory here only leaves the pattern uncounted and does not fail makepattern.
    if (!e) return;
    e->pattern = rec;
    e->size = size;
    e->next = g->patternCache;
    g->patternCache = e;
    vg->curPatternCache += int32_t(s);
}

// --- The tiling pattern's recording ---------------------------------------------------------------

int unwindCapture(VmContext* ctx) {
    FormsGlobals* g = formsGlobals(ctx);
    const int32_t permitted = g->spillPermitted;
    // Unwinding tears down the recording device, and no spill may start meanwhile. The previous
    // value is put back rather than 1, since a caller may already have forbidden spills.
    g->spillPermitted = 0;
    const int r = gsUnwindTo(ctx, nullptr, GSK_DEVICE);
    g->spillPermitted = permitted;
    return r == VM_NOTHANDLED ? 0 : r;
}

int tilingCleanup(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<TilingFrame>(f);
    VmContext* ctx = f->ctx;
    // Code 2 releases nothing; the answer depends on whether the instance dictionary predates the
    // save.
    if (code == 2) return d->record && vmPredatesSave(ctx, d->record->head.dict) ? 1 : 0;
    if (d->stateSaved) {
        d->stateSaved = 0;
        unwindCapture(ctx);
    }
    // A failed PaintProc leaves its mark: what is above the pattern goes too,
    // or the mark would stand for the caller's own.
    if (d->markDepth >= 0)
        while (vmStackCount(ctx) > d->markDepth) vmPop(ctx, 1);
    d->markDepth = -1;
    // A PaintProc that failed never reached stage 1, where this bit is normally cleared.
    if (FormsGlobals* g = formsGlobals(ctx)) g->paintProc &= ~1u;
    if (d->record) objRelease(ctx, vmVal(d->record));
    d->record = nullptr;
    return 1;
}

// Stage 0 starts PaintProc, stage 1 collects its recording, and stage 2 ends the frame. The stage
// is advanced before a return that lets other code run, so the next call continues after it.
VmValue tilingStep(VmFrame* f) {
    auto* d = vmFrameDataAs<TilingFrame>(f);
    VmContext* ctx = f->ctx;
    FormsGlobals* g = formsGlobals(ctx);
    PatternRecord* rec = d->record;
    switch (d->stage) {
    case 0: {
        d->stage = 1;
        if (int e = vmPush(ctx, VM_MARK)) return VmValue(e);
        // With 3 operands on the stack the push makes 4 and markDepth is 3, the count that
        // tilingCleanup pops back to.
        d->markDepth = vmStackCount(ctx) - 1;
        // PaintProc gets the instance dictionary as its operand, not the dictionary given to
        // makepattern.
        if (int e = vmPushRef(ctx, rec->head.dict)) return VmValue(e);
        g->paintProc |= 1u;
        const VmValue proc = formsGet(ctx, rec->head.dict, SN_PaintProc);
        return proc == VM_EMPTY ? VmValue(E_undefined) : proc;
    }
    case 1: {
        // cleartomark: whatever PaintProc left, and the mark.
        int64_t n = vmStackCount(ctx), depth = -1;
        // Index 0 is the top of the stack. With two leftovers above the mark it is found at 2, and
        // three values are popped.
        for (int64_t i = 0; i < n; ++i)
            if (vmArg(ctx, int(i)) == VM_MARK) {
                depth = i;
                break;
            }
        if (depth < 0) return VmValue(E_unmatchedmark);
        vmPop(ctx, int(depth + 1));
        d->markDepth = -1;
        g->paintProc &= ~1u;
        DlList* list = nullptr;
        if (DeviceNode* chain = dlRecCaptureChain(ctx)) {
            // The list must be fetched before unwindCapture, because the recording device leaves
            // the chain with the captured state.
            const int r = devForwardControl(ctx, 0x10004, &list, sizeof list, chain);
            if (r && r != VM_NOTHANDLED) return VmValue(r);
        }
        if (!list) return VmValue(E_limitcheck);
        // The record keeps this reference until patternDestroy releases it.
        rec->tiling.list = list;
        // The two inside flags come from the list's table and are trusted only for a list in the
        // recording state that has one; otherwise both stay 0.
        const bool table = list->state == DLS_RECORDING && (list->objFlags & DLO_TABLE);
        rec->tiling.allInside = table && (list->table->flags & DLT_INSIDE_REF) ? 1 : 0;
        rec->tiling.insideClip = table && (list->table->flags & DLT_INSIDE_CLIP) ? 1 : 0;
        // Cleared before the unwind, so that tilingCleanup does not unwind a second time if this
        // one fails.
        d->stateSaved = 0;
        d->stage = 2;
        admitPattern(ctx, rec, list->size);
        const int r = unwindCapture(ctx);
        if (r == VM_PUSHED) return VmValue(VM_PUSHED);
        return VmValue(r);
    }
    default: return 0;
    }
}

// Control 66: the devices learn the pattern's matrix as it is made (the
// record carries it in its device matrix).
int registerMatrix(VmContext* ctx, PatternRecord* rec) {
    const int r = devControl(ctx, 0x42, rec, sizeof *rec);
    return r == VM_NOTHANDLED ? 0 : r;
}

// The value is stored before the range test, so out is also written when E_rangecheck is returned.
int checkSmallInt(VmValue v, int lo, int hi, int32_t* out) {
    if (!vmIsInt(v)) return E_typecheck;
    *out = vmIntOf(v);
    return *out < lo || *out > hi ? E_rangecheck : 0;
}

// Checks the whole dictionary before allocating, then builds the record, wraps it in an instance
// and starts the capture. PaintProc itself runs later, from tilingStep.
int makeTiling(VmContext* ctx, VmValue dict, const float* given, VmValue* out) {
    int32_t paintType = 0, tilingType = 0;
    if (int e = checkSmallInt(formsGet(ctx, dict, SN_PaintType), 1, 2, &paintType)) return e;
    if (int e = checkSmallInt(formsGet(ctx, dict, SN_TilingType), 1, 3, &tilingType)) return e;
    float box[4], xs, ys;
    if (!formsNumbers(formsGet(ctx, dict, SN_BBox), box, 4)) return E_typecheck;
    if (!objGetFloat(formsGet(ctx, dict, SN_XStep), &xs) || !objGetFloat(formsGet(ctx, dict, SN_YStep), &ys))
        return E_typecheck;
    if (xs == 0 || ys == 0) return E_rangecheck;
    // The sign of a step is dropped: an XStep of -10 tiles like 10.
    xs = std::fabs(xs);
    ys = std::fabs(ys);
    for (float v : box)
        if (!std::isfinite(v)) return E_rangecheck;
    if (!std::isfinite(xs) || !std::isfinite(ys)) return E_rangecheck;
    const VmValue proc = formsGet(ctx, dict, SN_PaintProc);
    if (!objIsProcedure(proc) && !(vmIsHeap(proc) && (vmObj(proc)->attrs & A_EXEC))) return E_typecheck;

    GsState* gs = gsCurrent(ctx);
    float dm[6];
    gsMatrixMultiply(dm, given, gs->sp.dm);
    float unsnapped[6];
    // The exact matrix is kept for the record's deviceMatrix; the adjusted one drives the
    // recording and the box path.
    std::memcpy(unsnapped, dm, sizeof dm);
    if (tilingType != 2) {
        // One step is a whole number of device pixels.
        const float steps[4] = {xs, xs, ys, ys};
        // Entries 0 and 1 scale with XStep, 2 and 3 with YStep. For 1.03 and a step of 10,
        // floor(10.3 + 0.5) is 10 and the entry becomes 1.0. For 0.04 the result is 0, and the
        // entry is left as it is so that the axis does not collapse. TilingType 2 skips this and
        // keeps its exact spacing.
        for (int i = 0; i < 4; ++i) {
            const double snapped = std::floor(double(dm[i]) * steps[i] + 0.5);
            if (snapped != 0) dm[i] = float(snapped / steps[i]);
        }
        if (gs->devFlags & DEV_RASTER) {
            dm[4] = float(formsRoundHalfAway(dm[4]));
            dm[5] = float(formsRoundHalfAway(dm[5]));
        }
    }
    PatternRecord* rec = newRecord(ctx, 1);
    if (!rec) return E_VMerror;
    rec->head.paintType = paintType;
    formsNormaliseBox(box, rec->bbox);
    PatternTiling& t = rec->tiling;
    t.paintType = uint8_t(paintType);
    t.tilingType = uint8_t(tilingType);
    t.xstep = xs;
    t.ystep = ys;
    // True when cells abut exactly: a box of 0 0 10 10 with both steps 10. The box is normalised
    // and the steps are positive by now, so reversed corners or negative steps do not spoil the
    // test.
    t.stepIsBox = xs == rec->bbox[2] - rec->bbox[0] && ys == rec->bbox[3] - rec->bbox[1];
    t.params = dlRecParams(gs->sp);
    std::memcpy(t.params.dm, dm, sizeof dm);
    std::memcpy(t.given, given, sizeof t.given);
    std::memcpy(t.deviceMatrix, unsnapped, sizeof unsnapped);
    patternMatrix(ctx, given, rec->matrix);
    const VmValue box2 = pathNewTransformedRect(ctx, dm, rec->bbox[0], rec->bbox[1], rec->bbox[2], rec->bbox[3]);
    if (vmIsCode(box2)) {
        // The record holds no path, list or shading yet, so freeing its memory is enough.
        memFree(ctx, rec);
        return int(box2);
    }
    rec->bboxPath = pathOf(box2);
    if (int e = makeInstance(ctx, dict, rec, out)) {
        patternDestroy(ctx, &rec->head.h);
        return e;
    }
    // From here the instance dictionary owns the record.
    if (int e = registerMatrix(ctx, rec)) return e;
    // The frame goes in before the capture begins, so that tilingCleanup can undo a capture that
    // fails part way.
    VmFrame* f = vmPushFrameNamed(ctx, tilingStep, tilingCleanup, 0, SN_at_pattern, sizeof(TilingFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<TilingFrame>(f);
    d->record = rec;
    d->markDepth = -1;
    // The frame's own reference, dropped in tilingCleanup.
    objAddRef(vmVal(rec));
    FormsGlobals* g = formsGlobals(ctx);
    // One reference for the capture, besides the one patternDestroy releases.
    pathRetain(rec->bboxPath);
    const int32_t permitted = g->spillPermitted;
    g->spillPermitted = 0;
    int e = devBeginCapture(ctx, "@patterndisplaylist", rec->bboxPath, paintType == 2, dm);
    if (!e) {
        // Set only once the capture has begun, as it makes tilingCleanup unwind a state.
        d->stateSaved = 1;
        PatternRecord* r = rec;
        // Hands the record to the recording device, which is given the address of the pointer, not
        // the record.
        e = devControl(ctx, 0x10003, &r, sizeof r);
        if (e == VM_NOTHANDLED) e = 0;
    }
    // A coloured pattern's recording starts from the current colour.
    if (!e && paintType == 1 && !(gsCurrent(ctx)->colour.family & FAM_PATTERN)) {
        e = devSetColour(ctx, 0);
        if (e == VM_NOTHANDLED) e = 0;
    }
    g->spillPermitted = permitted;
    if (e && e != VM_PUSHED) return e;
    // The frame is waiting even when no device call pushed anything, so success is reported as
    // VM_PUSHED.
    return VM_PUSHED;
}

int makeShading(VmContext* ctx, VmValue dict, const float* given, VmValue* out) {
    const VmValue shading = formsGet(ctx, dict, SN_Shading);
    float dm[6];
    gsMatrixMultiply(dm, given, gsCurrent(ctx)->sp.dm);
    ShadingRecord* s = nullptr;
    if (int e = shadingRead(ctx, shading, dm, &s)) return e;
    PatternRecord* rec = newRecord(ctx, 2);
    if (!rec) {
        shadingFree(ctx, s);
        return E_VMerror;
    }
    // From here the record owns the shading, and patternDestroy frees both.
    rec->shading = s;
    // Points into the shading, so it is valid just as long as the record keeps it.
    rec->head.colour = &s->colour;
    patternMatrix(ctx, given, rec->matrix);
    float box[4];
    if (formsNumbers(formsGet(ctx, shading, SN_BBox), box, 4)) {
        formsNormaliseBox(box, rec->bbox);
        const VmValue p = pathNewTransformedRect(ctx, s->deviceMatrix, rec->bbox[0], rec->bbox[1], rec->bbox[2], rec->bbox[3]);
        if (vmIsCode(p)) {
            patternDestroy(ctx, &rec->head.h);
            return int(p);
        }
        rec->bboxPath = pathOf(p);
    } else {
        // A shading without a usable BBox gets an upper corner below the lower one, which a
        // normalised box can never have, and no box path.
        rec->bbox[0] = rec->bbox[1] = 0;
        rec->bbox[2] = rec->bbox[3] = -1;
    }
    if (int e = makeInstance(ctx, dict, rec, out)) {
        patternDestroy(ctx, &rec->head.h);
        return e;
    }
    return registerMatrix(ctx, rec);
}

int makeCleanup(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<MakeFrame>(f);
    VmContext* ctx = f->ctx;
    if (d->saved) {
        d->saved = 0;
        gsRestore(ctx);
    }
    objRelease(ctx, d->dict);
    objRelease(ctx, d->matrix);
    objRelease(ctx, d->instance);
    // Nulled so that a repeated cleanup would release nothing twice.
    d->dict = d->matrix = d->instance = VM_NULL;
    shadingLookupRunFree(ctx, &d->lookup);
    return 1;
}

// Shading patterns pass through stages 0, 1, 2, 21, 3, 31, 4; other types jump from 0 to 3. Each
// stage stores its successor before a call that may push a frame, so that the work is not repeated
// on return.
VmValue makeStep(VmFrame* f) {
    auto* d = vmFrameDataAs<MakeFrame>(f);
    VmContext* ctx = f->ctx;
    for (;;) {
        switch (d->stage) {
        case 0: {
            int32_t type = 0;
            if (int e = readPatternType(ctx, d->dict, &type)) return VmValue(e);
            if (type != 2) {
                d->stage = 3;
                continue;
            }
            const VmValue shading = formsGet(ctx, d->dict, SN_Shading);
            const VmValue space = formsGet(ctx, shading, SN_ColorSpace);
            if (!vmIsType(shading, VT_DICT) || space == VM_EMPTY) return VmValue(E_typecheck);
            d->space = space;
            d->stage = 1;
            const int e = gsSave(ctx);
            if (e && e != VM_NOTHANDLED) return VmValue(e);
            d->saved = 1;
            continue;
        }
        case 1: {
            d->stage = 2;
            // Devices below see the shading's space while the instance is made.
            if (vmIsType(d->space, VT_ARRAY)) {
                // Returning the operator makes the runtime execute it with the space just pushed.
                // A space given as a plain name skips this.
                const VmValue op = dictGetSysName(ctx, ctx->g->systemdict, SN_setcolorspace);
                if (op == VM_EMPTY) continue;
                if (int e = vmPushRef(ctx, d->space)) return VmValue(e);
                return op;
            }
            continue;
        }
        case 2: {
            d->stage = 21;
            // Sent while the shading's colour space is still current; the restore in stage 21
            // would take it away.
            const int r = devControl(ctx, 0x10306, nullptr, 0);
            if (r == VM_PUSHED) return VmValue(VM_PUSHED);
            if (r && r != VM_NOTHANDLED) return VmValue(r);
            continue;
        }
        case 21: {
            d->stage = 3;
            // Cleared first, so that makeCleanup does not restore again if this restore fails.
            d->saved = 0;
            const int r = gsRestore(ctx);
            if (r == VM_PUSHED) return VmValue(VM_PUSHED);
            if (r) return VmValue(r);
            continue;
        }
        case 3: {
            d->stage = 31;
            const int r = patternMakeInstance(ctx, d->dict, d->matrix, &d->instance);
            if (r == VM_PUSHED) return VmValue(VM_PUSHED);
            if (r) return VmValue(r);
            continue;
        }
        case 31: {
            // An Indexed mesh's lookup procedure runs over its entries.
            const PatternRecord* p = patternOf(d->instance);
            // The stage stays at 31 while a procedure is returned, so each result comes back to
            // this call until it answers 0. A tiling pattern passes a null shading.
            if (const VmValue r = shadingLookupStep(ctx, p ? p->shading : nullptr, &d->lookup)) return r;
            d->stage = 4;
            continue;
        }
        case 4: {
            const VmValue inst = d->instance;
            // Ownership moves to the operand stack. The field is cleared first so that makeCleanup
            // does not release the instance as well.
            d->instance = VM_NULL;
            if (int e = vmPush(ctx, inst)) {
                objRelease(ctx, inst);
                return VmValue(e);
            }
            d->stage = 5;
            return 0;
        }
        default: return 0;
        }
    }
}

}  // namespace

// Ties the record's object type to its destructor, which dropping the last reference relies on.
void formsRegisterPatterns() { vmSubsystems().destroy[VT_PATTERN] = patternDestroy; }

// Accepts the record itself or an instance dictionary and answers null for anything else. The
// casts rely on the head being the first member of PatternRecord.
PatternRecord* patternOf(VmValue v) {
    if (vmIsType(v, VT_PATTERN)) return reinterpret_cast<PatternRecord*>(vmObj(v));
    if (PatternInstanceHead* h = colourPatternInstance(v)) return reinterpret_cast<PatternRecord*>(h);
    return nullptr;
}

void formsPatternSpace(VmContext* ctx, float* out) {
    FormsGlobals* g = formsGlobals(ctx);
    if (g && g->hasPatternSpace > 0)
        std::memcpy(out, g->patternSpace, sizeof g->patternSpace);
    else
        gsDefaultMatrix(ctx, out);
}

// Drops the entries but not the patterns, and resets the byte count. It serves both start-up and
// release, and the globals must exist for it to do anything. Without a configuration the limit is
// 1048576 bytes.
void patternCacheInit(VmContext* ctx) {
    FormsGlobals* g = formsGlobals(ctx);
    if (!g) return;
    while (g->patternCache) {
        PatternCacheEntry* e = g->patternCache;
        g->patternCache = e->next;
        memFree(ctx, e);
    }
    ctx->g->curPatternCache = 0;
    VmConfig* c = ctx->g->config;
    ctx->g->maxPatternCache = int32_t(c ? c->maxPatternCache : 1048576);
}

void patternCacheForget(VmContext* ctx, PatternRecord* p) {
    FormsGlobals* g = formsGlobals(ctx);
    // A pattern may outlive the globals, which formsRelease clears; there is then no cache to
    // search.
    if (!g) return;
    for (PatternCacheEntry** e = &g->patternCache; *e; e = &(*e)->next)
        if ((*e)->pattern == p) {
            PatternCacheEntry* x = *e;
            *e = x->next;
            ctx->g->curPatternCache -= int32_t(x->size);
            memFree(ctx, x);
            // A record is admitted once, when its recording ends, so the first match is the only
            // one.
            return;
        }
}

int patternMakeInstance(VmContext* ctx, VmValue dict, VmValue matrix, VmValue* out) {
    if (!vmIsType(dict, VT_DICT)) return E_typecheck;
    float given[6];
    if (int e = readMatrix(matrix, given)) return e;
    int32_t type = 0;
    if (int e = readPatternType(ctx, dict, &type)) return e;
    if (type == 1) return makeTiling(ctx, dict, given, out);
    if (type == 2) {
        const int e = makeShading(ctx, dict, given, out);
        // VM_PUSHED is returned for a finished shading instance too, so makeStep leaves and
        // resumes at stage 31 for both types.
        return e ? e : VM_PUSHED;
    }
    return E_typecheck;
}

int opMakepattern(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    // Only the dictionary's type is checked here; the matrix is read in patternMakeInstance, after
    // the operands have been popped.
    const VmValue dict = vmArg(ctx, 1), matrix = vmArg(ctx, 0);
    if (!vmIsType(dict, VT_DICT)) return E_typecheck;
    VmFrame* f = vmPushFrameNamed(ctx, makeStep, makeCleanup, 0, SN__, sizeof(MakeFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<MakeFrame>(f);
    d->dict = dict;
    d->matrix = matrix;
    d->instance = VM_NULL;
    d->lookup = ShadingLookupRun{};
    objAddRef(dict);
    objAddRef(matrix);
    // Popped only after the frame has its own references, since the stack may hold the last ones.
    vmPop(ctx, 2);
    return VM_PUSHED;
}
