// The execution loop: steps of the top frame, the executors of objects and
// names, operand-stack growth, and the error path through errordict.
#include <cstring>

#include "vmprivate.h"

namespace {

struct ArrayExecData {
    VmValue array;
    VmValue kept;
    VmValue* next;
    VmValue* end;
};

int arrayExecControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<ArrayExecData>(f);
    VmContext* ctx = f->ctx;
    if (code == 0 || code == 1) {
        objRelease(ctx, d->array);
        objRelease(ctx, d->kept);
        d->array = d->kept = 0;
        return 1;
    }
    if (code == 2) return vmPredatesSave(ctx, d->array) && vmPredatesSave(ctx, d->kept);
    return 1;
}

// The frame no longer needs its array: the last element is kept instead.
void keepLast(VmContext* ctx, ArrayExecData* d, VmValue e) {
    objAddRef(e);
    objRelease(ctx, d->kept);
    d->kept = e;
    const VmValue a = d->array;
    d->array = 0;
    d->next = d->end = nullptr;
    objRelease(ctx, a);
}

VmValue arrayExecStep(VmFrame* f) {
    auto* d = vmFrameDataAs<ArrayExecData>(f);
    VmContext* ctx = f->ctx;
    while (d->next && d->next < d->end) {
        const VmValue e = *d->next++;
        const bool last = d->next == d->end;
        if (last) keepLast(ctx, d, e);
        if (vmIsType(e, VT_ARRAY)) {
            // Procedures inside procedures are data.
            const int r = vmPushRef(ctx, e);
            if (r) return VmValue(r);
            if (last) return 0;
            continue;
        }
        return e;
    }
    return 0;
}

// Operator-only procedures: each element's procedure is called directly. The
// flag is trusted only as far as each element bears it out: anything else
// (a store or copy that went around the boxing) runs as in any procedure.
// One element: true to go on, false to end the step with *out.
inline bool runElement(VmContext* ctx, ArrayExecData* d, VmValue* out) {
    const VmValue e = *d->next++;
    const bool last = d->next == d->end;
    if (last) keepLast(ctx, d, e);
    if (!vmIsType(e, VT_OPERATOR) || !(vmObj(e)->attrs & A_XOPER)) {
        if (vmIsType(e, VT_ARRAY)) {
            const int r = vmPushRef(ctx, e);
            *out = VmValue(r);
            return !r && !last;
        }
        *out = e;
        return false;
    }
    VmOperator* op = vmOpOf(e);
    const int r = op->proc(ctx, op);
    if (r == 0) return true;
    if (r != VM_PUSHED && !ctx->errorCommand) {
        objAddRef(e);
        ctx->errorCommand = e;
    }
    *out = VmValue(r);
    return false;
}

VmValue operatorLoopStep(VmFrame* f) {
    auto* d = vmFrameDataAs<ArrayExecData>(f);
    VmContext* ctx = f->ctx;
    VmValue out = 0;
    while (d->next && d->next < d->end)
        if (!runElement(ctx, d, &out)) return out;
    return 0;
}

// Short procedures: the same steps written out for one to eight elements left.
VmValue unrolledStep(VmFrame* f) {
    auto* d = vmFrameDataAs<ArrayExecData>(f);
    VmContext* ctx = f->ctx;
    VmValue out = 0;
    if (!d->next) return 0;
    switch (d->end - d->next) {
    case 8: if (!runElement(ctx, d, &out)) return out; [[fallthrough]];
    case 7: if (!runElement(ctx, d, &out)) return out; [[fallthrough]];
    case 6: if (!runElement(ctx, d, &out)) return out; [[fallthrough]];
    case 5: if (!runElement(ctx, d, &out)) return out; [[fallthrough]];
    case 4: if (!runElement(ctx, d, &out)) return out; [[fallthrough]];
    case 3: if (!runElement(ctx, d, &out)) return out; [[fallthrough]];
    case 2: if (!runElement(ctx, d, &out)) return out; [[fallthrough]];
    case 1: if (!runElement(ctx, d, &out)) return out; [[fallthrough]];
    case 0: return 0;
    default: return operatorLoopStep(f);
    }
}

// The stepper of an operator-only procedure of n elements.
VmStepProc operatorStepFor(uint32_t n) { return n < 9 ? unrolledStep : operatorLoopStep; }

}  // namespace

bool vmIsOperatorBody(VmValue v) {
    return vmIsType(v, VT_ARRAY) && (vmObj(v)->attrs & (A_BOUND | A_XARRAY)) == (A_BOUND | A_XARRAY);
}

VmFrame* vmPushOperatorBody(VmContext* ctx) {
    return vmPushFrameNamed(ctx, operatorLoopStep, arrayExecControl, FR_ARRAY, SN_at_arrayexec, sizeof(ArrayExecData));
}

VmValue vmRunOperatorBody(VmFrame* f, VmValue body) {
    auto* d = vmFrameDataAs<ArrayExecData>(f);
    VmContext* ctx = f->ctx;
    objAddRef(body);
    objRelease(ctx, d->array);
    d->array = body;
    VmArray* a = vmArr(body);
    d->next = a->elems;
    d->end = a->elems + a->h.length;
    f->step = operatorStepFor(a->h.length);
    return f->step(f);
}

namespace {

bool isArrayExecFrame(const VmFrame* f) {
    return f && (f->step == arrayExecStep || f->step == operatorLoopStep || f->step == unrolledStep) &&
           (f->flags & FR_ARRAY);
}

void setErrorCommand(VmContext* ctx, VmValue v) {
    if (ctx->errorCommand) return;
    objAddRef(v);
    ctx->errorCommand = v;
}

int pushArrayFrame(VmContext* ctx, VmArray* a) {
    const bool opOnly = (a->h.attrs & (A_BOUND | A_XARRAY)) == (A_BOUND | A_XARRAY);
    const VmStepProc step = opOnly ? operatorStepFor(a->h.length) : arrayExecStep;
    VmFrame* f = ctx->topFrame;
    ArrayExecData* d;
    if (isArrayExecFrame(f) && vmFrameDataAs<ArrayExecData>(f)->array == 0) {
        f->step = step;
        d = vmFrameDataAs<ArrayExecData>(f);
    } else {
        f = vmPushFrameNamed(ctx, step, arrayExecControl, FR_ARRAY, SN_at_arrayexec, sizeof(ArrayExecData));
        if (vmFrameFailed(f)) return vmFrameCode(f);
        d = vmFrameDataAs<ArrayExecData>(f);
    }
    objAddRef(vmVal(a));
    d->array = vmVal(a);
    d->next = a->elems;
    d->end = a->elems + a->h.length;
    osHostPoll(ctx);
    if (ctx->interrupt) vmDeliverInterrupt(ctx);
    return VM_PUSHED;
}

constexpr int32_t kMaxNest = 64;

struct NestGuard {
    VmContext* ctx;
    explicit NestGuard(VmContext* c) : ctx(c) { ctx->nestDepth++; }
    ~NestGuard() { ctx->nestDepth--; }
};

using FileExecData = VmFileExecData;

struct InterruptData {
    int32_t code;
};

VmValue interruptStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<InterruptData>(f);
    const int code = d->code;
    if (code == 0) return 0;
    d->code = 0;
    if (code != C_suspend) ctx->g->flags &= ~GF_RESUMED;
    if (code == E_interrupt || code == E_timeout) {
        ++ctx->g->interruptsRaised;
        ctx->g->lastInterruptRaised = code;
    }
    return VmValue(code);
}

}  // namespace

// --- The operand stack ------------------------------------------------------------------------

int vmGrowOperandStack(VmContext* ctx, uint32_t needed) {
    const int64_t count = vmStackCount(ctx);
    // Callers that ask without looking first: room there is room enough (each
    // such call grew the stack by 256 slots, until the bound refused one).
    if (uint64_t(count) + needed <= ctx->capacity) return 1;
    const int32_t maxOps = upStackLimit(ctx, UPI_MaxOpStack);
    uint64_t cap = uint64_t(ctx->capacity) + (needed > 256 ? needed : 256);
    if (cap > uint64_t(maxOps)) cap = uint64_t(maxOps);
    if (cap > 0x7FFFFFF) cap = 0x7FFFFFF;
    if (cap <= ctx->capacity || uint64_t(count) + needed > cap) {
        ctx->growError = E_stackoverflow;
        return 0;
    }
    void* block = ctx->base - 1;
    if (!memReallocPtr(ctx, &block, (cap + 1) * sizeof(VmValue))) {
        ctx->growError = E_VMerror;
        return 0;
    }
    VmValue* nb = static_cast<VmValue*>(block) + 1;
    ctx->top = nb + (count - 1);
    ctx->base = nb;
    ctx->capacity = uint32_t(cap);
    ctx->limit = nb + cap - 1;
    return 1;
}

int vmPush(VmContext* ctx, VmValue v) {
    if (ctx->top >= ctx->limit && !vmGrowOperandStack(ctx, 1)) return ctx->growError;
    *++ctx->top = v;
    return 0;
}

int vmPushRef(VmContext* ctx, VmValue v) {
    const int e = vmPush(ctx, v);
    if (!e) objAddRef(v);
    return e;
}

void vmPop(VmContext* ctx, int n) {
    while (n-- > 0 && ctx->top >= ctx->base) objRelease(ctx, *ctx->top--);
}

// --- Executors -------------------------------------------------------------------------------

int execHeapObject(VmContext* ctx, VmValue v) {
    VmObject* o = vmObj(v);
    if (o->type == VT_OPERATOR && (o->attrs & A_XOPER)) {
        VmOperator* op = reinterpret_cast<VmOperator*>(o);
        return op->proc(ctx, op);
    }
    if (o->type == VT_ARRAY && (o->attrs & (A_EXEC | A_XARRAY))) {
        VmArray* a = reinterpret_cast<VmArray*>(o);
        if (a->h.length == 0) return 0;
        // One-element procedures run without a frame; nested too deeply (a
        // procedure that only calls itself) they take frames like others. They
        // poll the host as a frame would, and take one when an interrupt is due,
        // so that a loop whose body is one operator can still be stopped.
        if (a->h.length == 1 && ctx->nestDepth < kMaxNest && (osHostPoll(ctx), !ctx->interrupt)) {
            const VmValue e = a->elems[0];
            NestGuard guard(ctx);
            if (!vmIsHeap(e)) {
                if (e != (nameSystem(ctx, SN_restore) | VM_EXECBIT)) {
                    const int r = execImmediate(ctx, e);
                    if (r && r != VM_PUSHED && r < C_input_wait) setErrorCommand(ctx, e);
                    return r;
                }
            } else if (vmObj(e)->type == VT_ARRAY) {
                return vmPushRef(ctx, e);
            } else if (vmObj(e)->type == VT_OPERATOR && (vmObj(e)->attrs & A_XOPER) &&
                       vmOpOf(e)->name != nameSystem(ctx, SN_restore)) {
                VmOperator* op = vmOpOf(e);
                const int r = op->proc(ctx, op);
                if (r && r != VM_PUSHED && r < C_input_wait) setErrorCommand(ctx, e);
                return r;
            }
        }
        return pushArrayFrame(ctx, a);
    }
    if (o->type == VT_STRING && (o->attrs & A_EXEC)) {
        if (o->length == 0) return 0;
        const VmValue file = fileOpenString(ctx, reinterpret_cast<VmString*>(o), 0);
        if (vmIsCode(file)) return int(file);
        const int r = vmExecFile(ctx, file, SN_at_stringexec, FR_STRING | FR_FILE);
        objRelease(ctx, file);
        return r;
    }
    if (o->type == VT_FILE && (o->attrs & A_EXEC)) {
        if (!(o->attrs & A_READ)) return E_invalidaccess;
        VmFile* f = reinterpret_cast<VmFile*>(o);
        const uint32_t flags = FR_FILE | (f->stream && f->stream->mode ? uint32_t(FR_CLOSEFILE) : 0u);
        return vmExecFile(ctx, v, SN_at_fileexec, flags);
    }
    const int r = vmPushRef(ctx, v);
    if (r) return r;
    if (o->type == VT_ARRAY && !(o->attrs & (A_READ | A_WRITE | A_EXEC))) return E_invalidaccess;
    return 0;
}

int execImmediate(VmContext* ctx, VmValue v) {
    if (vmIsName(v) && (v & VM_EXECBIT)) {
        // A name whose value is a name whose value ... is a chain of native calls.
        if (ctx->nestDepth >= kMaxNest * 4) return E_execstackoverflow;
        NestGuard guard(ctx);
        const VmValue name = vmLiteral(v);
        VmKeyCacheEntry* ce = dictCacheEntry(ctx, name);
        if (ce->key == name && ce->value) {
            const VmValue val = ce->value;
            return vmIsHeap(val) ? execHeapObject(ctx, val) : execImmediate(ctx, val);
        }
        return execNameLookup(ctx, name);
    }
    if (vmIsSpecial(v) && (v & VM_EXECBIT)) {
        if (v == VM_XNULL) return 0;
        return vmPush(ctx, vmLiteral(v));
    }
    return vmPush(ctx, v);
}

int execNameLookup(VmContext* ctx, VmValue name) {
    name = vmLiteral(name);
    for (uint32_t i = ctx->ddepth; i-- > 0;) {
        VmDict* d = ctx->dstack[i];
        const int slot = dictFindSlot(ctx, d->storage, name);
        if (slot >= 0) {
            const VmValue val = d->storage->values[slot];
            *dictCacheEntry(ctx, name) = VmKeyCacheEntry{name, d, val, slot};
            return vmIsHeap(val) ? execHeapObject(ctx, val) : execImmediate(ctx, val);
        }
    }
    VmValue arg = name;
    const int r = vmSubsystems().devControl(ctx, 12, &arg, sizeof arg);
    if (r == 0) {
        setErrorCommand(ctx, name | VM_EXECBIT);
        return E_undefined;
    }
    return r == VM_NOTHANDLED ? 0 : r;
}

int vmExecObject(VmContext* ctx, VmValue v) { return vmIsHeap(v) ? execHeapObject(ctx, v) : execImmediate(ctx, v); }

// --- File and string execution frames -------------------------------------------------------

namespace {
int fileExecControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<FileExecData>(f);
    VmContext* ctx = f->ctx;
    if (code == 0 || code == 1) {
        const VmValue file = d->file, kept = d->kept, literal = d->literal;
        d->file = 0;
        d->kept = 0;
        d->literal = 0;
        objRelease(ctx, kept);
        objRelease(ctx, literal);
        if (file) {
            if ((f->flags & FR_CLOSEFILE) && vmIsType(file, VT_FILE)) fileClose(ctx, vmFileOf(file), 0);
            objRelease(ctx, file);
        }
        return 1;
    }
    if (code == 2) return vmPredatesSave(ctx, d->file);
    return 1;
}
}  // namespace

int vmExecFile(VmContext* ctx, VmValue file, int sysName, uint32_t flags) {
    VmFrame* f = vmPushFrameNamed(ctx, scanExecStep, fileExecControl, flags, sysName, sizeof(FileExecData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<FileExecData>(f);
    objAddRef(file);
    d->file = file;
    d->procDepth = 0;
    d->resume = 0;
    d->kept = 0;
    d->literal = 0;
    return VM_PUSHED;
}

int scanExecControl(VmFrame* f, int code) { return fileExecControl(f, code); }

// --- Element operators ----------------------------------------------------------------------

int elemPushRef(VmContext* ctx, VmOperator* op) { return vmPushRef(ctx, op->name); }
int elemPush(VmContext* ctx, VmOperator* op) { return vmPush(ctx, op->name); }
int elemExecHeap(VmContext* ctx, VmOperator* op) { return execHeapObject(ctx, op->name); }
int elemExecImmediate(VmContext* ctx, VmOperator* op) { return execImmediate(ctx, op->name); }
int elemExecName(VmContext* ctx, VmOperator* op) {
    const VmValue name = vmLiteral(op->name);
    VmKeyCacheEntry* ce = dictCacheEntry(ctx, name);
    if (ce->key == name && ce->value) return vmExecObject(ctx, ce->value);
    return execNameLookup(ctx, name);
}
bool vmIsElementBox(const VmOperator* op) {
    return op->proc == elemPushRef || op->proc == elemPush || op->proc == elemExecHeap || op->proc == elemExecImmediate ||
           op->proc == elemExecName;
}

// --- $error ------------------------------------------------------------------------------

void vmSetErrorInfo(VmContext* ctx, VmValue key, VmValue value) {
    if (!ctx || !ctx->dollarError) return;
    VmArray* a = vmNewArray(ctx, 2, vmAllocGlobal(ctx));
    if (!a) return;
    objAddRef(key);
    a->elems[0] = key;
    if (value == VM_EMPTY) value = VM_NULL;
    objAddRef(value);
    a->elems[1] = value;
    if (dictPutSysName(ctx, ctx->dollarError, SN_errorinfo, vmVal(a)) != 0) objRelease(ctx, vmVal(a));
}

void vmSetErrorInfoName(VmContext* ctx, int sysName, const char* text) {
    VmString* s = vmNewStringFromC(ctx, text);
    if (!s) return;
    vmSetErrorInfo(ctx, nameSystem(ctx, sysName), vmVal(s));
    objRelease(ctx, vmVal(s));
}

void vmSetErrorInfoText(VmContext* ctx, VmValue value, const char* text) {
    VmString* s = vmNewStringFromC(ctx, text);
    if (!s) return;
    vmSetErrorInfo(ctx, value, vmVal(s));
    objRelease(ctx, vmVal(s));
}

// --- Interrupts -----------------------------------------------------------------------------

void vmDeliverInterrupt(VmContext* ctx) {
    const uint32_t code = ctx->interrupt;
    ctx->interrupt = 0;
    if (!code) return;
    int stoppedFrames = 0;
    for (VmFrame* f = ctx->topFrame; f; f = f->parent)
        if (f->flags & FR_STOPPED) ++stoppedFrames;
    // A code that ends the loop (terminated, expired) is no error a handler
    // could catch: it goes whatever the stopped frames and a pending
    // interrupt frame, which a job's own errordict might never clear.
    const bool ending = code >= uint32_t(C_terminated);
    if (!ending && (stoppedFrames < 2 || (ctx->g->flags & GF_INTERRUPTFRAME))) return;
    VmFrame* f = vmPushFrameNamed(ctx, interruptStep, nullptr, 0, code == E_interrupt ? SN_at_interrupt : SN_at_timeout,
                                  sizeof(InterruptData));
    if (vmFrameFailed(f)) return;
    if (!ending) ctx->g->flags |= GF_INTERRUPTFRAME;
    vmFrameDataAs<InterruptData>(f)->code = int32_t(code);
}

int vmPollInterrupt(VmContext* ctx) {
    osHostPoll(ctx);
    const uint32_t code = ctx->interrupt;
    if (code != uint32_t(E_interrupt) && code != uint32_t(E_timeout)) return 0;
    int stoppedFrames = 0;
    for (VmFrame* f = ctx->topFrame; f; f = f->parent)
        if (f->flags & FR_STOPPED) ++stoppedFrames;
    // Where the loop would drop it, it stays for the loop.
    if (stoppedFrames < 2 || (ctx->g->flags & GF_INTERRUPTFRAME)) return 0;
    ctx->interrupt = 0;
    ++ctx->g->interruptsRaised;
    ctx->g->lastInterruptRaised = int32_t(code);
    return int(code);
}

uint32_t vmInterruptsRaised(VmContext* ctx, int* code) {
    if (code) *code = ctx->g->lastInterruptRaised;
    return ctx->g->interruptsRaised;
}

int vmInRepeatIteration(VmContext* ctx, int64_t n) {
    for (VmFrame* f = ctx->topFrame; f; f = f->parent) {
        if (f->flags & FR_COUNTED) {
            const int64_t left = *reinterpret_cast<int64_t*>(vmFrameData(f) + 8);
            return left == n - 1;
        }
    }
    return 0;
}

// --- The loop --------------------------------------------------------------------------------

namespace {

// Returns 0 to go on with the handler in *next, or the code that ends the loop.
int errorPath(VmContext* ctx, int code, VmValue culprit, VmValue* next) {
    VmGlobals* g = ctx->g;
    *next = 0;
    if (!(code == E_undefined && vmHas(ctx, 1) && vmArg(ctx, 0) == culprit) && ctx->top >= ctx->limit &&
        !vmGrowOperandStack(ctx, 1))
        code = ctx->growError;
    if (code == E_stackoverflow) {
        const int64_t n = vmStackCount(ctx);
        VmArray* a = vmNewArray(ctx, n, vmAllocGlobal(ctx));
        if (a) {
            for (int64_t i = 0; i < n; ++i) a->elems[i] = ctx->base[i];
            ctx->top = ctx->base - 1;
            *++ctx->top = vmVal(a);
        } else {
            vmPop(ctx, int(n));
            *++ctx->top = VM_NULL;
        }
    } else if (code == E_dictstackoverflow) {
        VmArray* a = vmNewArray(ctx, ctx->ddepth, vmAllocGlobal(ctx));
        if (a) {
            for (uint32_t i = 0; i < ctx->ddepth; ++i) {
                objAddRef(vmVal(ctx->dstack[i]));
                a->elems[i] = vmVal(ctx->dstack[i]);
            }
        }
        vmPush(ctx, a ? vmVal(a) : VM_NULL);
        dictStackPopTo(ctx, 3);
        dictStackMark(ctx, true);
    } else if (code == E_execstackoverflow) {
        if (!(g->flags & GF_EXECRECOVERY)) {
            g->flags |= GF_EXECRECOVERY;
        } else {
            while (ctx->topFrame && ctx->topFrame->parent) vmPopFrame(ctx);
            g->flags &= ~GF_EXECRECOVERY;
        }
    }
    if (ctx->errorCommand) {
        VmValue cmd = ctx->errorCommand;
        ctx->errorCommand = 0;
        if (vmIsType(cmd, VT_OPERATOR) && !vmIsName(vmOpOf(cmd)->name)) {
            const VmValue alt = vmOpOf(cmd)->name;
            objAddRef(alt);
            objRelease(ctx, cmd);
            cmd = alt;
        }
        if (vmPush(ctx, cmd)) objRelease(ctx, cmd);
    } else if (culprit && !vmIsCode(culprit)) {
        vmPushRef(ctx, culprit);
    }
    ctx->lastError = code;
    const VmValue handler = ctx->errordict ? dictGet(ctx, ctx->errordict, nameOfError(ctx, code)) : VM_EMPTY;
    if (handler == VM_EMPTY) {
        static const char kMsg[] = "Error occurred before errordict set up.\nCheck your init files\n";
        osWriteMessage(ctx, kMsg, int32_t(sizeof kMsg - 1));
        return C_expired;
    }
    g->flags &= ~GF_RESUMED;
    *next = handler;
    return 0;
}

// A wait goes on inside the loop in wait mode 0, and whenever the top frame
// produces what is waited for (a procedure source being run for a file): such
// a frame records the command and runs it again once it is done.
bool waitGoesOn(VmContext* ctx, VmValue command) {
    VmFrame* top = ctx->topFrame;
    if (top && (top->flags & FR_RECORDCMD)) {
        if (command && top->dataSize >= sizeof(VmValue)) {
            VmValue& slot = vmFrameDataAs<VmValue>(top)[0];
            objAddRef(command);
            objRelease(ctx, slot);
            slot = command;
        }
        return true;
    }
    return ctx->g->waitMode == 0;
}

}  // namespace

int vmExecLoop(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    VmValue obj = 0;
    bool owned = false;
    if (g->resumeObject) {
        obj = g->resumeObject;
        g->resumeObject = 0;
        owned = true;
    }
    for (;;) {
        if (!obj) {
            VmFrame* f = ctx->topFrame;
            if (!f) return C_jobend;
            const VmValue r = f->step(f);
            if (r == 0) {
                vmPopFrame(ctx);
                continue;
            }
            if (!vmIsCode(r)) {
                obj = r;
                owned = false;
            } else {
                const int code = int(r);
                if (code == VM_PUSHED) continue;
                if ((code == C_input_wait || code == C_process_wait) && waitGoesOn(ctx, ctx->errorCommand)) continue;
                if (code == C_timeup) {
                    const VmValue cmd = ctx->errorCommand;
                    ctx->errorCommand = 0;
                    vmPopFrame(ctx);
                    if (!cmd) return C_terminated;
                    obj = cmd;
                    owned = true;
                    continue;
                }
                if (code >= C_input_wait) {
                    if (ctx->errorCommand) {
                        g->resumeObject = ctx->errorCommand;
                        ctx->errorCommand = 0;
                    }
                    ctx->lastError = code;
                    return code;
                }
                if (!ctx->errorCommand && code != E_syntaxerror) {
                    const VmValue culprit = vmSubsystems().frameCulprit ? vmSubsystems().frameCulprit(ctx, f) : 0;
                    if (culprit) objAddRef(culprit);
                    ctx->errorCommand = culprit ? culprit : f->name;
                }
                VmValue handler;
                const int stop = errorPath(ctx, code, 0, &handler);
                if (stop) return stop;
                obj = handler;
                owned = false;
                continue;
            }
        }
        const VmValue current = obj;
        obj = 0;
        const int r = vmExecObject(ctx, current);
        if (r == 0 || r == VM_PUSHED) {
            if (owned) objRelease(ctx, current);
            owned = false;
            continue;
        }
        if ((r == C_input_wait || r == C_process_wait) &&
            waitGoesOn(ctx, ctx->errorCommand ? ctx->errorCommand : current)) {
            if (owned) objRelease(ctx, current);
            owned = false;
            continue;
        }
        if (r >= C_suspend) {
            if (owned) objRelease(ctx, current);
            return r;
        }
        if (r >= C_input_wait) {
            if (ctx->errorCommand) {
                g->resumeObject = ctx->errorCommand;
                ctx->errorCommand = 0;
                if (owned) objRelease(ctx, current);
            } else {
                if (!owned) objAddRef(current);
                g->resumeObject = current;
            }
            ctx->lastError = r;
            return r;
        }
        VmValue handler;
        const int stop = errorPath(ctx, r, current, &handler);
        if (owned) objRelease(ctx, current);
        owned = false;
        if (stop) return stop;
        obj = handler;
    }
}
