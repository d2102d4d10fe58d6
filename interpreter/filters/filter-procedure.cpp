// Files that read from a procedure. A refill with nothing left pushes a
// frame ("@filter", flagged FR_RECORDCMD) that runs the procedure and takes
// the string it leaves, and answers 0. The reader returns its wait code; the
// execution loop then records the waiting command in the frame instead of
// returning to the host, runs the frame, and the frame runs the command
// again once the string is in (a waiting frame step is simply stepped again
// after it).
#include <cstring>

#include "filterimpl.h"

namespace {

constexpr int32_t kPiece = 512;

struct ProcRec {
    FilterRec base;
    VmValue string;  // the string being served (counted), or 0
    int32_t pos;
    int running;     // a frame is running the procedure
    int ended;       // the procedure gave an empty string
    int constant;    // the procedure is one string: served again and again
};

struct ProcFrame {
    VmValue command;  // recorded by the execution loop (first, where the loop writes it)
    VmValue file;
    int32_t phase;
};

ProcRec* procRecOf(VmValue file) { return reinterpret_cast<ProcRec*>(filterRecOf(vmFileOf(file))); }

VmValue procStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<ProcFrame>(f);
    ProcRec* r = procRecOf(d->file);
    if (!r) return 0;
    switch (d->phase) {
    case 0:
        d->phase = 1;
        return vmFileOf(d->file)->stream->linked;  // run the procedure
    case 1: {
        d->phase = 2;
        r->running = 0;
        if (!vmHas(ctx, 1) || !vmIsType(vmArg(ctx, 0), VT_STRING)) return VmValue(E_typecheck);
        const VmValue s = vmArg(ctx, 0);
        if (!(vmObj(s)->attrs & A_READ)) return VmValue(E_invalidaccess);
        ctx->top--;  // the reference moves into the record
        objRelease(ctx, r->string);
        r->string = s;
        r->pos = 0;
        if (vmObj(s)->length == 0) r->ended = 1;
        return d->command ? d->command : 0;
    }
    default: return 0;
    }
}

int procControl(VmFrame* f, int code) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<ProcFrame>(f);
    if (code == 2) return vmPredatesSave(ctx, d->file);
    if (code == 0 || code == 1) {
        if (ProcRec* r = d->file ? procRecOf(d->file) : nullptr) r->running = 0;
        const VmValue cmd = d->command, file = d->file;
        d->command = d->file = 0;
        objRelease(ctx, cmd);
        objRelease(ctx, file);
    }
    return 1;
}

int procDecode(VmContext* ctx, FilterRec* fr, uint8_t* out, int32_t room, int32_t* produced) {
    auto* r = reinterpret_cast<ProcRec*>(fr);
    *produced = 0;
    for (;;) {
        if (r->ended) return FD_END;
        if (r->string) {
            const int32_t len = vmObj(r->string)->length;
            if (r->pos < len) {
                int32_t k = len - r->pos;
                if (k > room) k = room;
                std::memcpy(out, vmStr(r->string)->chars + r->pos, size_t(k));
                r->pos += k;
                *produced = k;
                return FD_MORE;
            }
            if (r->constant) {
                r->pos = 0;
                continue;
            }
        }
        if (r->running) return FD_WAIT;
        VmFrame* f = vmPushFrameNamed(ctx, procStep, procControl, FR_RECORDCMD, SN_at_filter, sizeof(ProcFrame));
        if (vmFrameFailed(f)) return FD_ERROR;
        auto* d = vmFrameDataAs<ProcFrame>(f);
        objAddRef(vmVal(fr->file));
        d->file = vmVal(fr->file);
        r->running = 1;
        return FD_WAIT;
    }
}

void procFinish(VmContext* ctx, FilterRec* fr) {
    auto* r = reinterpret_cast<ProcRec*>(fr);
    const VmValue s = r->string;
    r->string = 0;
    r->ended = 1;
    objRelease(ctx, s);
}

const FilterOps kProcOps = {procDecode, procFinish};

}  // namespace

VmValue fileOpenProcedure(VmContext* ctx, VmValue proc) {
    if (!vmIsType(proc, VT_ARRAY) || !(vmObj(proc)->attrs & (A_EXEC | A_XARRAY))) return VmValue(E_typecheck);
    if (!(vmAccessOf(proc) & (A_READ | A_XARRAY))) return VmValue(E_invalidaccess);
    auto* r = reinterpret_cast<ProcRec*>(filterNewRec(ctx, sizeof(ProcRec), &kProcOps));
    if (!r) return VmValue(E_VMerror);
    VmArray* a = vmArr(proc);
    if (a->h.length == 1 && vmIsType(objArrayGet(a, 0), VT_STRING)) {
        const VmValue s = objArrayGet(a, 0);
        objAddRef(s);
        r->string = s;
        r->constant = 1;
        if (vmObj(s)->length == 0) r->ended = 1;
    }
    objAddRef(proc);
    const VmValue f = filterMakeFile(ctx, proc, SN_at_filter, 0, &r->base, kPiece);
    if (!vmIsCode(f)) vmFileOf(f)->stream->linkKind = LK_PROCEDURE;
    return f;
}
