// Colour preparation before painting: the device chain may see and rewrite
// the colour, and the byte tables of transfer, black generation and
// undercolour removal are sampled from the graphics state's procedures.
#include <cstring>

#include "gfxprivate.h"

namespace {

// Frame data of prepareStep. `state` runs 0 (ask the device), 1 (take over its answer and start
// sampling), 2 (done). `colour` and `values` are borrowed from the caller, so both must outlive
// the frame; `pattern` is counted and released by prepareControl.
struct PrepareData {
    int32_t state;
    int32_t probe;
    const float* values;
    VmValue pattern;
    ColourRecord* colour;
    ColourRecord working;
};

// Working data of sampleStep, allocated apart from its frame and freed by sampleControl. The
// states run 0, 5, 1, 4 for the probe, 2 and 3 in turn for each table, then 9 and 10; when no
// probe is run, 0 leads straight to 2.
struct SampleRecord {
    // Set before any call that may push a frame, because the step is entered afresh at this state
    // when that frame ends.
    int32_t state;
    int32_t fresh;
    // Table being filled, from 12 or 23 up to but not including `end`; `count` is the number of
    // its 256 bytes already stored.
    int32_t index;
    int32_t end;
    int32_t count;
    int32_t components;
    int32_t whiteCompare;
    int64_t probeDepth;  // the operand-stack depth before the probe's operands
    int32_t gsaveDepth;  // the graphics-state save depth before the probe
    VmValue proc;
    VmValue pattern;
    // Counted while a table is being filled, so its bytes stay valid even if the sampled procedure
    // makes the graphics state change its parameter block.
    ParamEntry* entry;
    float values[64];
    ColourRecord colour;
};

// The number of saved graphics states (clipsave entries not counted).
int32_t gsaveDepth(const GsState* gs) {
    int32_t n = 0;
    for (const void* e = gs->saved; e;) {
        if (gsIsClipEntry(e)) {
            e = static_cast<const GsClipEntry*>(e)->saved;
        } else {
            ++n;
            e = static_cast<const GsState*>(e)->saved;
        }
    }
    return n;
}

// Holds just the pointer; sampleControl clears it after freeing, so a second call finds nothing to
// release.
struct SampleFrame {
    SampleRecord* rec;
};

// Tells the device chain about the pattern. An absent pattern or a device that does not handle the
// call counts as success; other results, VM_PUSHED among them, go back to the step.
int announcePattern(VmContext* ctx, VmValue pattern) {
    if (!pattern || pattern == VM_NULL) return 0;
    const int r = devSetPattern(ctx, 0, pattern);
    return r == VM_NOTHANDLED ? 0 : r;
}

// Counts up to the terminating empty value; a null list has length 0.
int listLength(const VmValue* list) {
    int n = 0;
    while (list && list[n]) ++n;
    return n;
}

// The procedure that fills table index, or the null value.
VmValue tableProcedure(VmContext* ctx, SampleRecord* s, int index) {
    // Indices 12-19 are the transfer functions of channels 0-7, 20 is black generation, 21
    // undercolour removal, 22 the colorant of a Separation colour, and 23 onwards the named
    // colorants, so index 25 asks for name 2.
    GsState* gs = gsCurrent(ctx);
    const int model = gs->processModel;
    if (index >= 12 && index <= 21) {
        // Each group of tables is wanted under its own process model bits: 12-14 under 0x01, 15
        // under 0x02, and 16-21 under either bit of 0x0C.
        const int bit = index <= 14 ? 0x01 : index == 15 ? 0x02 : 0x0C;
        if (!(model & bit)) return VM_NULL;
        if (index <= 19) return gsTransferOf(ctx, gs, VM_NULL, index - 12);  // the channel's, through the halftone
        return index == 20 ? gs->blackGen : gs->ucr;
    }
    if (index == 22) {
        if (!(s->colour.family & FAM_SEPARATION)) return VM_NULL;
        return gsTransferOf(ctx, gs, s->colour.colorantName, colourProcessIndex(ctx, s->colour.colorantName));
    }
    const int k = index - 23;
    VmValue name = VM_NULL;
    const VmValue* seps = gs->pd ? gs->pd->separations : nullptr;
    if ((model & 0x10) && seps && k < listLength(seps))
        name = seps[k];
    else if ((s->colour.family & FAM_DEVICEN) && s->colour.names && k < s->colour.colorantCount)
        name = s->colour.names[k];
    if (name == VM_NULL) return VM_NULL;
    return gsTransferOf(ctx, gs, name, colourProcessIndex(ctx, name));
}

// Gives up the record with whatever it still holds, including a half-filled table's entry when
// sampling ended early. Code 2 leaves it untouched.
int sampleControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<SampleFrame>(f);
    if (code == 2) return 1;
    if (SampleRecord* s = d->rec) {
        objRelease(f->ctx, s->proc);
        objRelease(f->ctx, s->pattern);
        if (s->entry) objRelease(f->ctx, vmVal(s->entry));
        memFree(f->ctx, s);
    }
    d->rec = nullptr;
    return 1;
}

int prepareControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<PrepareData>(f);
    if (code == 2) return 1;
    objRelease(f->ctx, d->pattern);
    d->pattern = VM_NULL;
    return 1;
}

// A state machine that returns a procedure for the interpreter to run and picks up its result from
// the operand stack on the next entry. Returning 0 ends the frame.
VmValue sampleStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    SampleRecord* s = vmFrameDataAs<SampleFrame>(f)->rec;
    GfxGlobals* g = gfxGlobals(ctx);
    GsState* gs = gsCurrent(ctx);
    for (;;) {
        switch (s->state) {
        case 0:
            // The default way on: if no probe is owed or it cannot be run, the loop goes directly
            // to the tables.
            s->state = 2;
            // -2 means the probe is owed for the current procedure; -1 that it gave no usable
            // gray; 0-4 is its result.
            if (g->cmykProbe == -2) {
                if (!objIsProcedure(g->cmykProc) && !vmIsHeap(g->cmykProc)) {
                    g->cmykProbe = -1;
                    continue;
                }
                // The procedure runs under "stopped": one that fails selects no gray
                // and leaves neither the probe's gsave nor its operands behind.
                const VmValue stopped = dictGetSysName(ctx, ctx->dstack[0], SN_stopped);
                if (!vmIsType(stopped, VT_OPERATOR)) {
                    g->cmykProbe = -1;
                    continue;
                }
                // Taken before the gsave, so state 4 unwinds that gsave too.
                s->gsaveDepth = gsaveDepth(gs);
                s->state = 5;
                const int e = gsSave(ctx);
                if (e == VM_PUSHED) return VmValue(VM_PUSHED);
                if (e && e != VM_NOTHANDLED) return VmValue(e);
                continue;
            }
            continue;
        case 5: {
            // The probe's gsave is done: its operands and the procedure.
            const VmValue stopped = dictGetSysName(ctx, ctx->dstack[0], SN_stopped);
            // Must be read before the four operands go on, as state 1 clears the stack down to
            // this depth.
            s->probeDepth = vmStackCount(ctx);
            s->state = 1;
            for (float v : {0.2f, 0.4f, 0.6f, 0.8f}) {
                VmReal* r = vmNewReal(ctx, v);
                if (!r) return VmValue(E_VMerror);
                if (int e = vmPush(ctx, vmVal(r))) {
                    objRelease(ctx, vmVal(r));
                    return VmValue(e);
                }
            }
            if (int e = vmPushRef(ctx, g->cmykProc)) return VmValue(e);
            return stopped;
        }
        case 1: {
            const ColourRecord& c = gs->colour;
            // "stopped" leaves a boolean on top, false after a normal end. A stack at or below the
            // old depth means the procedure consumed too much, which also counts as failure.
            const bool failed = vmStackCount(ctx) <= s->probeDepth || vmArg(ctx, 0) != VM_FALSE;
            if (vmStackCount(ctx) > s->probeDepth) vmPop(ctx, int(vmStackCount(ctx) - s->probeDepth));
            // The colour has to be read here, before state 4 restores the earlier graphics state.
            int result = -1;
            if (!failed && (c.family & ~FAM_TRANSIENT) == FAM_GRAY) {
                const float gray = c.components[0];
                // The operands were 0.2, 0.4, 0.6 and 0.8, so the gray shows which one the
                // procedure used. One that sets 1 minus its last operand yields about 0.2 and
                // gives 3; one using the first yields 0.8 and gives 0. A gray of 0.9 or more
                // matches none and gives 4.
                result = gray < 0.3f ? 3 : gray < 0.5f ? 2 : gray < 0.7f ? 1 : gray < 0.9f ? 0 : 4;
            }
            g->cmykProbe = result;
            s->state = 4;
            continue;
        }
        case 4:
            // Back to the state before the probe, through any gsave it left.
            while (gsaveDepth(gs) > s->gsaveDepth) {
                const int e = gsRestore(ctx);
                if (e == VM_PUSHED) return VmValue(VM_PUSHED);
                if (e && e != VM_NOTHANDLED) return VmValue(e);
            }
            s->state = 2;
            continue;
        case 2: {
            ParamBlock* b = gs->params;
            while (s->index < s->end) {
                // A slot already filled is kept. The bound comes first, since slots exist only up
                // to 23 plus the block's extra ones.
                const bool has = b && s->index < 23 + b->extra && gsParamSlots(b)[s->index];
                const VmValue proc = has ? VM_NULL : tableProcedure(ctx, s, s->index);
                if (proc != VM_NULL && proc) {
                    if (!gsSetParamCache(ctx, s->index, 256, !s->fresh)) return VmValue(E_VMerror);
                    s->entry = gsParamEntry(gs->params, s->index);
                    objAddRef(vmVal(s->entry));
                    // The new procedure gains its reference before the old one is released, as
                    // both may be the same object.
                    objAddRef(proc);
                    objRelease(ctx, s->proc);
                    s->proc = proc;
                    s->count = 0;
                    s->state = 3;
                    // The first input is integer 0; state 3 supplies the remaining 255.
                    if (int e = vmPush(ctx, vmInt(0))) return VmValue(e);
                    return proc;
                }
                s->index++;
            }
            s->state = 9;
            continue;
        }
        case 3: {
            if (!vmHas(ctx, 1)) return VmValue(E_stackunderflow);
            float v;
            if (!objGetFloat(vmArg(ctx, 0), &v)) return VmValue(E_typecheck);
            vmPop(ctx, 1);
            // Undercolour removal ranges from -1 to 1 and is stored offset by 128: -1 becomes 0, 0
            // becomes 128, and 1 reaches 256 and is clamped to 255. The other tables map 0 to 1
            // onto 0 to 255, so 0.5 becomes 128.
            const double scaled = s->index == 21 ? double(v) * 127.5 : double(v) * 255.0;
            double r = scaled >= 0 ? std::floor(scaled + 0.5) : -std::floor(-scaled + 0.5);
            if (s->index == 21) r += 128;
            // Written as a negated test so that NaN becomes 0 as well as negative values.
            if (!(r >= 0)) r = 0;
            if (r > 255) r = 255;
            paramEntryBytes(s->entry)[s->count++] = uint8_t(r);
            if (s->count < 256) {
                // `count` has already advanced, so the inputs run from 1/255 to exactly 1.
                VmReal* x = vmNewReal(ctx, float(s->count) / 255.0f);
                if (!x) return VmValue(E_VMerror);
                if (int e = vmPush(ctx, vmVal(x))) {
                    objRelease(ctx, vmVal(x));
                    return VmValue(e);
                }
                return s->proc;
            }
            // The procedure may have changed the state's parameters, so the identity check is made
            // only if this entry still sits in its slot.
            if (gs->params && s->index < 23 + gs->params->extra && gsParamEntry(gs->params, s->index) == s->entry)
                gsParamCacheIsIdentity(ctx, gs, s->index, 0);
            objRelease(ctx, vmVal(s->entry));
            s->entry = nullptr;
            s->index++;
            s->state = 2;
            continue;
        }
        case 9:
            // Advanced first, so that a frame pushed by the device returns to state 10 and
            // sampling ends.
            s->state = 10;
            return VmValue(announcePattern(ctx, s->pattern));
        default: return 0;
        }
    }
}

// The state's parameter block, made when it has none (fresh then); false
// when memory runs out.
bool ensureParamBlock(VmContext* ctx, bool* fresh) {
    GsState* gs = gsCurrent(ctx);
    *fresh = false;
    if (gs->params) return true;
    gs->params = gsNewParamBlock(ctx, 0);
    if (!gs->params) return false;
    gs->sp.paramSerial = gs->params->serial;
    *fresh = true;
    return true;
}

// Pushes the frame that samples the state's tables for the colour (into a
// parameter block of the state's own), starting at the stage given: 0 runs
// the setcmykcolor probe first when it is owed, 2 samples the tables only.
int pushSampling(VmContext* ctx, const ColourRecord* c, const float* values, VmValue pattern, int32_t stage,
                 bool fresh) {
    // Callers run ensureParamBlock first: the block is dereferenced here without a test.
    GsState* gs = gsCurrent(ctx);
    ParamBlock* b = gs->params;
    int extra = 0;
    if (c->family & FAM_DEVICEN) extra += c->colorantCount;
    if ((gs->processModel & 0x10) && gs->pd) extra += listLength(gs->pd->separations);
    // A block shared with another holder must not be written to, and the named colorants need
    // extra slots, so either case takes a copy. A block held here alone is reused under a new
    // serial.
    if (b->refs != 1 || (c->family & FAM_DEVICEN) || extra) {
        ParamBlock* nb = gsCopyParamBlock(ctx, b, extra);
        if (!nb) return E_VMerror;
        gsReleaseParamBlock(ctx, b);
        gs->params = b = nb;
    } else {
        gsParamBlockNewSerial(ctx, b);
    }
    // Keeps the serial noted in the graphics state equal to that of its block, whichever branch
    // was taken.
    gs->sp.paramSerial = b->serial;
    auto* s = static_cast<SampleRecord*>(memAllocZero(ctx, sizeof(SampleRecord)));
    if (!s) return E_VMerror;
    VmFrame* sf = vmPushFrameNamed(ctx, sampleStep, sampleControl, 0, SN_at_imagetransfer, sizeof(SampleFrame));
    if (vmFrameFailed(sf)) {
        // Without a frame there is no sampleControl call to free the record.
        memFree(ctx, s);
        return vmFrameCode(sf);
    }
    vmFrameDataAs<SampleFrame>(sf)->rec = s;
    s->state = stage;
    s->fresh = fresh;
    // With model bit 0x10 the fixed tables 12-22 are passed over and just the named colorants are
    // sampled.
    s->index = (gs->processModel & 0x10) ? 23 : 12;
    s->end = 23 + extra;
    s->proc = VM_NULL;
    s->pattern = pattern;
    objAddRef(s->pattern);
    s->colour = *c;
    s->colour.family |= FAM_NONOTIFY;
    // As many Decode pairs as the samples have components (an Indexed sample has one).
    if (c->family & FAM_INDEXED)
        s->components = 1;
    else if (c->family & FAM_DEVICEN)
        s->components = c->colorantCount;
    else if (c->family & FAM_CIE)
        s->components = (c->family & 0xFF) == FAM_CIEA ? 1 : 3;
    else if (c->family & FAM_SEPARATION)
        s->components = 1;
    else
        s->components = int(c->family & FAM_COUNT);
    // Two values per component, cut off at the 64 the record can hold, that is 32 components.
    if (values)
        for (int i = 0; i < 2 * s->components && i < 64; ++i) s->values[i] = values[i];
    return VM_PUSHED;
}

// Lets the device rewrite the colour, then samples whatever tables are lacking. When the sampling
// frame ends, the step is entered in state 2 and returns 0.
VmValue prepareStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<PrepareData>(f);
    GsState* gs = gsCurrent(ctx);
    GfxGlobals* g = gfxGlobals(ctx);
    if (!g) return VmValue(E_VMerror);
    if (d->state == 0) {
        // The device works on a copy, so the caller's colour stays as it was if the device reports
        // an error.
        d->working = *d->colour;
        d->state = 1;
        const int r = devControl(ctx, 0x10801, &d->working, sizeof d->working);
        if (r && r != VM_NOTHANDLED) return VmValue(r);
    }
    if (d->state != 1) return 0;
    d->state = 2;
    *d->colour = d->working;
    if (d->probe) {
        const VmValue proc = dictStackLookupSysName(ctx, SN_setcmykcolor);
        const VmValue p = proc == VM_EMPTY ? VM_NULL : proc;
        // A probe result belongs to one setcmykcolor procedure; when lookup finds a different
        // object, the probe is owed again.
        if (p != g->cmykProc) {
            objAddRef(p);
            objRelease(ctx, g->cmykProc);
            g->cmykProc = p;
            g->cmykProbe = -2;
        }
    }
    bool fresh;
    if (!ensureParamBlock(ctx, &fresh)) return VmValue(E_VMerror);
    // Mask bits 12-21 stand for the ten fixed tables, so this holds once they are all present.
    const bool tablesThere = (gs->params->mask & 0x3FF000u) == 0x3FF000u;
    // Sampling is skipped only when the family is below 128 and no probe is owed; the pattern,
    // otherwise announced by sampleStep, is then announced here.
    if (((gs->stateFlags & SF_NOTRANSFER) || tablesThere) && (d->colour->family & 0xFFFF) < 128 && g->cmykProbe != -2)
        return VmValue(announcePattern(ctx, d->pattern));
    return VmValue(pushSampling(ctx, d->colour, d->values, d->pattern, 0, fresh));
}

}  // namespace

// Returns VM_PUSHED with nothing prepared yet: `colour` is rewritten when the frame runs, so the
// caller must not read the result before then.
int colourPreparePaint(VmContext* ctx, const float* values, int probe, VmValue pattern, ColourRecord* colour) {
    VmFrame* f = vmPushFrameNamed(ctx, prepareStep, prepareControl, 0, SN_at_image, sizeof(PrepareData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<PrepareData>(f);
    d->values = values;
    d->probe = probe;
    d->pattern = pattern ? pattern : VM_NULL;
    objAddRef(d->pattern);
    d->colour = colour;
    return VM_PUSHED;
}

// Samples tables without asking the device, probing setcmykcolor or announcing a pattern. Returns
// 0 when there is nothing to do, otherwise VM_PUSHED or an error.
int colourSampleTransfers(VmContext* ctx, const ColourRecord* colour) {
    const GsState* gs = gsCurrent(ctx);
    if (!gs || (gs->stateFlags & SF_NOTRANSFER)) return 0;
    if (gs->params && (gs->params->mask & 0x3FF000u) == 0x3FF000u && (colour->family & 0xFFFF) < 128) return 0;
    bool fresh;
    if (!ensureParamBlock(ctx, &fresh)) return E_VMerror;
    return pushSampling(ctx, colour, nullptr, VM_NULL, 2, fresh);
}

// Also gives -2, the value for a probe still owed, when the globals are unavailable.
int colourCmykProbeResult(VmContext* ctx) {
    GfxGlobals* g = gfxGlobals(ctx);
    return g ? g->cmykProbe : -2;
}
