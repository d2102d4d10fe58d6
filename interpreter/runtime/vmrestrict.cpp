// The restricted mode for PostScript that a document carries (embedded font
// programs, CMap streams): while it runs, host-backed devices take no writes,
// setsystemparams, setdevparams and quit are refused, and the run is stopped
// with timeout when its time bound has passed. Runs nest; the innermost
// deadline that is earliest applies.
#include "vmprivate.h"

namespace {

struct RestrictData {
    int32_t state;
    int32_t savedRestricted;
    uint32_t savedDeadline;
    int32_t savedNoQuit;
    uint32_t savedInterrupt;
    int32_t stackDepth;
    VmValue object;
};

void leave(VmContext* ctx, RestrictData* d) {
    VmGlobals* g = ctx->g;
    g->restricted = d->savedRestricted;
    g->restrictedDeadline = d->savedDeadline;
    g->noQuit = d->savedNoQuit;
    // A timeout raised for this run must not reach the code around it.
    if (ctx->interrupt == uint32_t(E_timeout) && !d->savedInterrupt) ctx->interrupt = 0;
}

int restrictControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<RestrictData>(f);
    if (code == 0 || code == 1) {
        if (d->state >= 0) leave(f->ctx, d);
        d->state = -1;
        objRelease(f->ctx, d->object);
        d->object = 0;
    }
    return 1;
}

VmValue restrictStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<RestrictData>(f);
    if (d->state == 0) {
        d->state = 1;
        const VmValue obj = d->object;
        d->object = 0;
        if (const int e = vmPush(ctx, obj)) {
            objRelease(ctx, obj);
            return VmValue(e);
        }
        return VmValue(opStopped(ctx, nullptr));
    }
    // The run is over: its stopped result stays on the stack for the caller.
    leave(ctx, d);
    d->state = -1;
    return 0;
}

}  // namespace

bool vmRestrictedRefusesHostWrite(VmContext* ctx) { return ctx && ctx->g && ctx->g->restricted > 0; }

void vmRestrictedCheck(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    if (g->restricted <= 0 || ctx->interrupt) return;
    if (int32_t(osTickCount() - g->restrictedDeadline) >= 0) ctx->interrupt = uint32_t(E_timeout);
}

constexpr uint32_t kRestrictedDefaultMs = 5000;

int vmExecRestricted(VmContext* ctx, VmValue object, uint32_t milliseconds) {
    VmGlobals* g = ctx->g;
    VmFrame* f = vmPushFrame(ctx, restrictStep, restrictControl, FR_NOEXIT, nameFromCString(ctx, "@restricted"),
                             sizeof(RestrictData), nullptr);
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<RestrictData>(f);
    d->savedRestricted = g->restricted;
    d->savedDeadline = g->restrictedDeadline;
    d->savedNoQuit = g->noQuit;
    d->savedInterrupt = ctx->interrupt;
    objAddRef(object);
    d->object = object;
    // 0 asks for no bound of its own: the default one, so that a document's
    // program is neither cut short by a busy machine nor left to run forever.
    const uint32_t deadline = osTickCount() + (milliseconds ? milliseconds : kRestrictedDefaultMs);
    if (g->restricted <= 0 || int32_t(deadline - g->restrictedDeadline) < 0) g->restrictedDeadline = deadline;
    g->restricted++;
    g->noQuit = 1;
    return VM_PUSHED;
}

namespace {

// any milliseconds .execrestricted bool: runs the object restricted, inside stopped.
int opExecrestricted(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    const VmValue ms = vmArg(ctx, 0);
    if (!vmIsInt(ms) || vmIntOf(ms) < 0) return E_typecheck;
    const VmValue obj = vmArg(ctx, 1);
    objAddRef(obj);
    const int r = vmExecRestricted(ctx, obj, uint32_t(vmIntOf(ms)));
    objRelease(ctx, obj);
    if (r != VM_PUSHED) return r;
    // The frame holds its own reference to the object.
    vmPop(ctx, 2);
    return VM_PUSHED;
}

}  // namespace

int vmDefineRestrictedOperator(VmContext* ctx) {
    return vmDefineSystemOperator(ctx, nameFromCString(ctx, ".execrestricted"), opExecrestricted, 0);
}
