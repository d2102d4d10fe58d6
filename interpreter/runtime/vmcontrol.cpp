// Control operators: exec, if, ifelse, for, forall, loop, repeat, exit, stop,
// stopped, execstack and countexecstack, each loop as a named frame whose
// step returns the body to the execution loop.
#include <cmath>

#include "vmprivate.h"

namespace {

// Immediate values carry their own executable bit. Heap objects carry it in their attributes, and
// an operator counts as executable whatever its attributes say.
bool isExecutable(VmValue v) {
    if (!vmIsHeap(v)) return vmIsTagged(v) && (v & VM_EXECBIT);
    return vmObj(v)->type == VT_OPERATOR || (vmObj(v)->attrs & (A_EXEC | A_XARRAY));
}

// Executes a popped object that the caller owns (one reference).
int execOwned(VmContext* ctx, VmValue v) {
    // Takes over the caller's reference in every outcome. On a wait code, C_input_wait or above,
    // the reference moves to errorCommand, but only if that slot is free; otherwise a nested
    // object already sits there to be resumed and v is released like after any other result.
    const int r = vmExecObject(ctx, v);
    if (r >= C_input_wait && !ctx->errorCommand) {
        ctx->errorCommand = v;  // the loop resumes it
        return r;
    }
    objRelease(ctx, v);
    return r;
}

// Takes the operand off the stack before running it, so the object sees only what lies beneath.
// The reference popped here then ends in one of three places: released, kept in errorCommand, or
// put back on the operand stack after an error.
int opExecImpl(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue v = vmArg(ctx, 0);
    // Depth of the stack without the operand itself. After an error, everything above this mark is
    // released: with 3 operands including v the mark is 2, and v goes back as the third. Operands
    // consumed from below the mark are not restored.
    const int64_t depth = vmStackCount(ctx) - 1;
    ctx->top--;
    const int r = vmExecObject(ctx, v);
    if (r == 0 || r == VM_PUSHED) {
        objRelease(ctx, v);
        return r;
    }
    if (r >= C_input_wait) {
        if (!ctx->errorCommand)
            ctx->errorCommand = v;
        else
            objRelease(ctx, v);
        return r;
    }
    while (vmStackCount(ctx) > depth) objRelease(ctx, *ctx->top--);
    // A failed operator is reported through errorCommand instead of returning to the stack. Other
    // objects go back into the slot freed by the pop, which is why no limit check is made.
    if (vmIsType(v, VT_OPERATOR)) {
        if (!ctx->errorCommand)
            ctx->errorCommand = v;
        else
            objRelease(ctx, v);
    } else {
        *++ctx->top = v;
    }
    return r;
}

int opIf(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    const VmValue b = vmLiteral(vmArg(ctx, 1)), proc = vmArg(ctx, 0);
    // The type test comes before the pop, so both operands are still in place when E_typecheck is
    // returned.
    if (b != VM_TRUE && b != VM_FALSE) return E_typecheck;
    ctx->top -= 2;
    if (b == VM_FALSE) {
        objRelease(ctx, proc);
        return 0;
    }
    return execOwned(ctx, proc);
}

int opIfelse(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 3);
    const VmValue b = vmLiteral(vmArg(ctx, 2)), p1 = vmArg(ctx, 1), p2 = vmArg(ctx, 0);
    if (b != VM_TRUE && b != VM_FALSE) return E_typecheck;
    ctx->top -= 3;
    const VmValue chosen = b == VM_TRUE ? p1 : p2;
    // Both procedures were popped with their references. The branch not taken is released before
    // the other runs, because execOwned accounts only for the chosen one.
    objRelease(ctx, b == VM_TRUE ? p2 : p1);
    return execOwned(ctx, chosen);
}

// A loop whose body never enters a procedure would never see an interrupt:
// loop steps deliver a pending one themselves.
bool interrupted(VmContext* ctx) {
    if (ctx->g->restricted > 0) vmRestrictedCheck(ctx);
    if (!ctx->interrupt) return false;
    // Delivering an interrupt need not push a frame. Comparing the top frame before and after
    // tells the step whether something must run first; only then does it return VM_PUSHED and
    // leave the iteration for later.
    VmFrame* before = ctx->topFrame;
    vmDeliverInterrupt(ctx);
    return ctx->topFrame != before;
}

// Such a body (an empty procedure, a number, a string) does not poll the
// host either, so `0 0 0 4 for` would never learn of an abort: the step
// polls for it. A procedure polls as it is entered.
bool interrupted(VmContext* ctx, VmValue body) {
    const VmObject* o = vmIsHeap(body) ? vmObj(body) : nullptr;
    if (!o || o->type != VT_ARRAY || !(o->attrs & (A_EXEC | A_XARRAY)) || o->length == 0) osHostPoll(ctx);
    return interrupted(ctx);
}

// Shared control routine of the frames in this file. It reads the frame data as an array of
// VmValue, so the owned objects must be the first members of each data struct. Codes 0 and 1
// release them, code 2 answers 0 as soon as one object fails vmPredatesSave, and other codes
// answer 1 without touching anything.
int controlReleaseBody(VmFrame* f, int code, int objects) {
    VmValue* d = vmFrameDataAs<VmValue>(f);
    if (code == 0 || code == 1) {
        for (int i = 0; i < objects; ++i) {
            objRelease(f->ctx, d[i]);
            // Cleared so that a second call cannot release the same reference again.
            d[i] = 0;
        }
        return 1;
    }
    if (code == 2) {
        for (int i = 0; i < objects; ++i)
            if (!vmPredatesSave(f->ctx, d[i])) return 0;
    }
    return 1;
}

// An operator-only body: the step runs the iterations itself over one body
// frame that it re-arms for each, polling the host between them, and returns
// to the execution loop only when the body answers something other than 0
// (frames pushed, an object to run, an error) or the loop is over. `next`
// readies an iteration: VM_TRUE to run the body, 0 when the loop is over, or
// an error code.
template <class Next>
VmValue runOperatorLoop(VmContext* ctx, VmValue body, Next&& next) {
    VmFrame* bodyFrame = vmPushOperatorBody(ctx);
    if (vmFrameFailed(bodyFrame)) return VmValue(vmFrameCode(bodyFrame));
    for (;;) {
        osHostPoll(ctx);
        // Checked before next(), so an interrupted iteration has neither pushed its control value
        // nor used up a count.
        if (interrupted(ctx)) return VM_PUSHED;
        const VmValue r = next();
        if (r == 0) {
            // The body frame sits above the loop frame and must go before the end of the loop is
            // reported. The other returns leave it in place.
            vmPopFrame(ctx);
            return 0;
        }
        if (r != VM_TRUE) return r;
        const VmValue out = vmRunOperatorBody(bodyFrame, body);
        if (out != 0) return out;
    }
}

// --- for ---------------------------------------------------------------------------------

struct ForData {
    VmValue body;
    int64_t cur;
    int64_t inc;
    int64_t limit;
    float fcur, finc, flimit;
    // Selects which set of counters is live: cur, inc and limit, or fcur, finc and flimit. The
    // other set stays unused.
    uint8_t intMode;
    uint8_t incPositive;
};

int forControl(VmFrame* f, int code) { return controlReleaseBody(f, code, 1); }

// Pushes the control value of the next iteration: VM_TRUE, 0 when the loop is over, or an error.
VmValue forNext(VmContext* ctx, ForData* d) {
    VmValue v;
    if (d->intMode) {
        // The limit is inclusive and tested before each iteration. `1 2 6` pushes 1, 3 and 5, then
        // stops at 7. A zero increment takes the descending test, so it ends at once if the start
        // is below the limit and otherwise repeats the same value.
        if (d->incPositive ? d->cur > d->limit : d->cur < d->limit) return 0;
        int e = vmMakeInteger(ctx, d->cur, &v);
        if (e) return VmValue(e);
        d->cur += d->inc;
    } else {
        if (d->incPositive ? d->fcur > d->flimit : d->fcur < d->flimit) return 0;
        int e = vmMakeReal(ctx, d->fcur, &v);
        if (e) return VmValue(e);
        // Repeated single-precision addition accumulates rounding, so a fractional increment may
        // reach the limit slightly early or late.
        d->fcur = d->fcur + d->finc;
    }
    const int e = vmPush(ctx, v);
    // The push failed, so the new number still belongs to this function and must be released.
    if (e) {
        objRelease(ctx, v);
        return VmValue(e);
    }
    return VM_TRUE;
}

VmValue forStep(VmFrame* f) {
    auto* d = vmFrameDataAs<ForData>(f);
    VmContext* ctx = f->ctx;
    if (vmIsOperatorBody(d->body)) return runOperatorLoop(ctx, d->body, [&] { return forNext(ctx, d); });
    if (interrupted(ctx, d->body)) return VM_PUSHED;
    const VmValue r = forNext(ctx, d);
    // VM_TRUE only signals that the control value is on the stack; the execution loop must receive
    // the body in its place. Zero and error codes pass through unchanged.
    return r == VM_TRUE ? d->body : r;
}

int opFor(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 4);
    const VmValue init = vmArg(ctx, 3), inc = vmArg(ctx, 2), lim = vmArg(ctx, 1), body = vmArg(ctx, 0);
    if (!vmIsNumber(init) || !vmIsNumber(inc) || !vmIsNumber(lim)) return E_typecheck;
    VmFrame* f = vmPushFrameNamed(ctx, forStep, forControl, FR_LOOP, SN_at_for, sizeof(ForData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<ForData>(f);
    d->body = body;
    // One real among the three numbers switches the whole loop to floats, so `0 1 3.0` pushes
    // reals.
    if (vmIsInteger(init) && vmIsInteger(inc) && vmIsInteger(lim)) {
        d->intMode = 1;
        d->cur = vmIntValue(init);
        d->inc = vmIntValue(inc);
        d->limit = vmIntValue(lim);
        d->incPositive = d->inc > 0;
    } else {
        d->intMode = 0;
        d->fcur = objToFloat(init);
        d->finc = objToFloat(inc);
        d->flimit = objToFloat(lim);
        d->incPositive = d->finc > 0;
    }
    // The numbers were copied into the frame, so their references are dropped. The body's
    // reference moves from the stack to the frame and must not be released here.
    objRelease(ctx, init);
    objRelease(ctx, inc);
    objRelease(ctx, lim);
    ctx->top -= 4;
    return VM_PUSHED;
}

// --- repeat and loop ------------------------------------------------------------------------

struct RepeatData {
    VmValue body;
    int64_t left;
};

VmValue repeatStep(VmFrame* f) {
    auto* d = vmFrameDataAs<RepeatData>(f);
    if (vmIsOperatorBody(d->body))
        return runOperatorLoop(f->ctx, d->body, [&]() -> VmValue {
            if (d->left <= 0) {
                d->left = -1;  // done
                return 0;
            }
            d->left--;
            return VM_TRUE;
        });
    // left counts iterations still to start. For a count of 3 the steps take it to 2, 1 and 0, and
    // the fourth step ends the loop.
    if (d->left == 0) return 0;
    if (interrupted(f->ctx, d->body)) return VM_PUSHED;
    d->left--;
    return d->body;
}

int opRepeat(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    const VmValue n = vmArg(ctx, 1), body = vmArg(ctx, 0);
    int64_t count;
    // A boxed integer is read at its full 64-bit width; other numbers must pass objGetIntegral,
    // which yields 32 bits.
    if (vmIsBoxedInt(n)) {
        count = vmRealOf(n)->i;
    } else {
        int32_t c;
        if (!vmIsNumber(n) || !objGetIntegral(n, &c)) return E_typecheck;
        count = c;
    }
    if (count < 0) return E_rangecheck;
    if (count == 0) {
        vmPop(ctx, 2);
        return 0;
    }
    VmFrame* f = vmPushFrameNamed(ctx, repeatStep, forControl, FR_LOOP | FR_COUNTED, SN_at_repeat, sizeof(RepeatData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<RepeatData>(f);
    d->body = body;
    d->left = count;
    objRelease(ctx, n);
    ctx->top -= 2;
    return VM_PUSHED;
}

// Has no end condition of its own: the loop runs until exit, stop or an error unwinds its frame.
// It polls the host on each step, whatever the body is.
VmValue loopStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    const VmValue body = vmFrameDataAs<VmValue>(f)[0];
    if (vmIsOperatorBody(body)) return runOperatorLoop(ctx, body, [] { return VM_TRUE; });
    osHostPoll(ctx);
    if (interrupted(ctx)) return VM_PUSHED;
    return body;
}

int opLoop(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue body = vmArg(ctx, 0);
    // Stricter than for, repeat and forall, which accept a body of another type: a number or a
    // literal array is refused here.
    if (!vmIsHeap(body) || !isExecutable(body)) return E_typecheck;
    VmFrame* f = vmPushFrameNamed(ctx, loopStep, forControl, FR_LOOP, SN_at_loop, sizeof(VmValue));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    vmFrameDataAs<VmValue>(f)[0] = body;
    ctx->top--;
    return VM_PUSHED;
}

// --- forall --------------------------------------------------------------------------------

struct ForallData {
    VmValue body;
    VmValue container;
    // For a dictionary, the slot visited last, starting at -1; for an array or string, the index
    // of the next element, starting at 0.
    int32_t pos;
};

int forallControl(VmFrame* f, int code) { return controlReleaseBody(f, code, 2); }

// Pushes the next element (or key and value): VM_TRUE, 0 at the end, or an error.
VmValue forallNext(VmContext* ctx, ForallData* d);

VmValue forallStep(VmFrame* f) {
    auto* d = vmFrameDataAs<ForallData>(f);
    VmContext* ctx = f->ctx;
    if (vmIsOperatorBody(d->body)) return runOperatorLoop(ctx, d->body, [&] { return forallNext(ctx, d); });
    if (interrupted(ctx, d->body)) return VM_PUSHED;
    const VmValue r = forallNext(ctx, d);
    return r == VM_TRUE ? d->body : r;
}

VmValue forallNext(VmContext* ctx, ForallData* d) {
    VmObject* o = vmObj(d->container);
    if (o->type == VT_DICT) {
        VmDictStorage* st = reinterpret_cast<VmDict*>(o)->storage;
        for (;;) {
            d->pos++;
            if (d->pos < 0 || uint32_t(d->pos) >= st->capacity) return 0;
            const VmValue k = st->keys[d->pos];
            // Slots without a usable key are passed over, so the scan runs over capacity and not
            // over the number of entries.
            if (k == VM_EMPTY || k == VM_NULL) continue;
            // Room for both key and value is secured before either gains a reference, so a failure
            // leaves nothing to undo.
            if (ctx->top + 2 > ctx->limit && !vmGrowOperandStack(ctx, 2)) return VmValue(ctx->growError);
            objAddRef(k);
            objAddRef(st->values[d->pos]);
            *++ctx->top = k;
            *++ctx->top = st->values[d->pos];
            return VM_TRUE;
        }
    }
    // Length is read afresh on each step. A string element is pushed as its character code, so (A)
    // gives 65. The position moves on only after the push succeeds.
    if (d->pos >= o->length) return 0;
    int e;
    if (o->type == VT_STRING)
        e = vmPush(ctx, vmInt(reinterpret_cast<VmString*>(o)->chars[d->pos]));
    else
        e = vmPushRef(ctx, objArrayGet(reinterpret_cast<VmArray*>(o), d->pos));
    if (e) return VmValue(e);
    d->pos++;
    return VM_TRUE;
}

int opForall(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    const VmValue c = vmArg(ctx, 1), body = vmArg(ctx, 0);
    if (!vmIsHeap(c)) return E_typecheck;
    VmObject* o = vmObj(c);
    if (o->type != VT_DICT && o->type != VT_ARRAY && o->type != VT_STRING) return E_typecheck;
    if (!(vmAccessOf(c) & A_READ)) return E_invalidaccess;
    const bool empty = o->type == VT_DICT ? reinterpret_cast<VmDict*>(o)->storage->count == 0 : o->length == 0;
    if (empty) {
        vmPop(ctx, 2);
        return 0;
    }
    VmFrame* f = vmPushFrameNamed(ctx, forallStep, forallControl, FR_LOOP, SN_at_forall, sizeof(ForallData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<ForallData>(f);
    d->body = body;
    // Both references move from the operand stack into the frame, which keeps the container alive
    // while the body runs, even if the body drops its own last use of it.
    d->container = c;
    d->pos = o->type == VT_DICT ? -1 : 0;
    ctx->top -= 2;
    return VM_PUSHED;
}

// --- stopped, stop, exit --------------------------------------------------------------------

struct StoppedData {
    VmValue object;
    int32_t state;
};

// Runs as a small state machine: state 0 hands out the object, state 1 is reached when it finished
// without a stop and yields false, and state 2 ends the frame. If stop unwinds the frame first,
// opStopImpl pushes true instead.
VmValue stoppedStep(VmFrame* f) {
    auto* d = vmFrameDataAs<StoppedData>(f);
    switch (d->state) {
    case 0:
        d->state = 1;
        return d->object;
    case 1: {
        const VmValue o = d->object;
        // The frame gives up the object before releasing it, so the control routine later finds
        // zero and does not release it twice.
        d->object = 0;
        d->state = 2;
        objRelease(f->ctx, o);
        return VM_FALSE;
    }
    default:
        return 0;
    }
}

int stoppedControl(VmFrame* f, int code) { return controlReleaseBody(f, code, 1); }

int opStoppedImpl(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    VmValue v = vmArg(ctx, 0);
    // Shortcut for a procedure with a single element. `{{1}} stopped` leaves {1} and false without
    // any frame, since running the outer procedure merely pushes the inner one.
    if (vmIsType(v, VT_ARRAY) && (vmObj(v)->attrs & A_XARRAY) && vmObj(v)->length == 1) {
        const VmValue inner = vmArr(v)->elems[0];
        if (vmIsType(inner, VT_ARRAY) && (vmObj(inner)->attrs & A_XARRAY)) {
            // Executing it would only push the inner procedure.
            objAddRef(inner);
            objRelease(ctx, v);
            vmArg(ctx, 0) = inner;
            return vmPush(ctx, VM_FALSE);
        }
        if (vmIsHeap(inner)) {
            // Another heap element is run directly in place of its wrapper. It gains a reference
            // before the wrapper is released, which could otherwise free it.
            objAddRef(inner);
            objRelease(ctx, v);
            v = inner;
        }
    }
    VmFrame* f = vmPushFrameNamed(ctx, stoppedStep, stoppedControl, FR_STOPPED | FR_NOEXIT, SN_at_stopped,
                                  sizeof(StoppedData));
    if (vmFrameFailed(f)) {
        // v may be the unwrapped element, whose wrapper is already released, so the stack slot
        // must be updated to the object still owned.
        vmArg(ctx, 0) = v;
        return vmFrameCode(f);
    }
    auto* d = vmFrameDataAs<StoppedData>(f);
    d->object = v;
    d->state = 0;
    ctx->top--;
    return VM_PUSHED;
}

int opStopImpl(VmContext* ctx, VmOperator*) {
    for (;;) {
        VmFrame* f = ctx->topFrame;
        if (!f || !f->parent) return C_expired;
        // Read before the pop, since the frame is gone afterwards. Frames are discarded up to and
        // including the nearest one marked FR_STOPPED; the bottom frame is never popped, and
        // arriving at it gives C_expired.
        const bool boundary = f->flags & FR_STOPPED;
        vmPopFrame(ctx);
        if (!ctx->topFrame || !ctx->topFrame->parent) return C_expired;
        if (boundary) break;
    }
    const int e = vmPush(ctx, VM_TRUE);
    if (e) return e;
    ctx->g->flags &= ~GF_INTERRUPTFRAME;
    ctx->lastError = 0;
    return VM_PUSHED;
}

int opExit(VmContext* ctx, VmOperator*) {
    for (;;) {
        VmFrame* f = ctx->topFrame;
        if (!f || !f->parent) return C_expired;
        // Tested before the loop flag and before the pop, so exit cannot leave a stopped context:
        // its frame carries FR_NOEXIT and stays in place.
        if (f->flags & FR_NOEXIT) return E_invalidexit;
        const bool loop = f->flags & FR_LOOP;
        f->flags &= ~FR_CLOSEFILE;
        vmPopFrame(ctx);
        if (!ctx->topFrame || !ctx->topFrame->parent) return C_expired;
        if (loop) return VM_PUSHED;
    }
}

// --- execstack, countexecstack -------------------------------------------------------------

VmValue frameEntry(VmContext* ctx, VmFrame* f) {
    if (f->flags & FR_FILE) {
        const VmValue file = vmFrameDataAs<VmValue>(f)[0];
        if ((f->flags & FR_STRING) && vmIsType(file, VT_FILE)) {
            FileStream* s = vmFileOf(file)->stream;
            // A string being executed is shown as a new string of its unread characters; a closed
            // or absent stream gives an empty one.
            const int32_t n = s && !(s->flags & FS_CLOSED) ? s->avail : 0;
            VmString* str = vmNewStringFrom(ctx, n > 0 ? s->cur : nullptr, size_t(n > 0 ? n : 0), vmAllocGlobal(ctx));
            return str ? vmVal(str) : 0;
        }
        objAddRef(file);
        return file ? file : VM_NULL;
    }
    if (f->flags & FR_ARRAY) {
        const VmValue a = vmFrameDataAs<VmValue>(f)[0];
        if (a) {
            objAddRef(a);
            return a;
        }
        return vmIsName(f->name) ? f->name : VM_NULL;
    }
    return vmIsName(f->name) ? f->name : VM_NULL;
}

int opExecstack(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue a = vmArg(ctx, 0);
    if (!vmIsType(a, VT_ARRAY)) return E_typecheck;
    VmArray* arr = vmArr(a);
    if (!(arr->h.attrs & A_WRITE)) return E_invalidaccess;
    int32_t n = 0;
    for (VmFrame* f = ctx->topFrame; f; f = f->parent) ++n;
    if (arr->h.length < n) return E_rangecheck;
    // Must come before the loop below, which overwrites elements directly.
    int e = vmSaveArrayStorage(ctx, arr);
    if (e) return e;
    VmArray* sub = vmNewSubarray(ctx, n, arr, 0);
    if (!sub) return E_VMerror;
    int32_t i = n;
    for (VmFrame* f = ctx->topFrame; f; f = f->parent) {
        const VmValue v = frameEntry(ctx, f);
        if (!v) {
            objRelease(ctx, vmVal(sub));
            return E_VMerror;
        }
        // The walk starts at the top frame, so the array fills from its end: with 3 frames the top
        // one lands at index 2 and the bottom one at 0.
        --i;
        objRelease(ctx, sub->elems[i]);
        sub->elems[i] = v;
    }
    objRelease(ctx, a);
    vmArg(ctx, 0) = vmVal(sub);
    return 0;
}

int opCountexecstack(VmContext* ctx, VmOperator*) { return vmPush(ctx, vmInt(ctx->execDepth)); }

}  // namespace

int opExec(VmContext* ctx, VmOperator* op) { return opExecImpl(ctx, op); }
int opStop(VmContext* ctx, VmOperator* op) { return opStopImpl(ctx, op); }
int opStopped(VmContext* ctx, VmOperator* op) { return opStoppedImpl(ctx, op); }

// The extern is needed because a const object at namespace scope otherwise has internal linkage.
// The entry with a null function marks the end of the table.
extern const VmOperatorDef kVmControlOperators[] = {
    {opExecImpl, SN_exec, 0},        {opExecstack, SN_execstack, 0}, {opExit, SN_exit, 0},
    {opFor, SN_for, 0},              {opForall, SN_forall, 0},       {opIf, SN_if, 0},
    {opIfelse, SN_ifelse, 0},        {opLoop, SN_loop, 0},           {opRepeat, SN_repeat, 0},
    {opStopImpl, SN_stop, 0},        {opStoppedImpl, SN_stopped, 0}, {opCountexecstack, SN_countexecstack, 0},
    {nullptr, 0, 0},
};
