// The life cycle: process initialisation, contexts, jobs with their start-up
// command and bottom job frame, running, input, destruction and reset; the
// default configuration and the seams' default procedures.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kplplatform.h"
#include "vmidiom.h"
#include "vmembed.h"
#include "vmpar.h"
#include "vmpdfscan.h"
#include "vmprivate.h"

void vmRegisterRuntimeOperators();

// --- Process-wide state and the seams' defaults --------------------------------------------------

VmProcess& vmProcess() {
    static VmProcess p{};
    return p;
}

namespace {

int devControlNone(VmContext*, int, void*, size_t) { return 0; }
void ctxNone(VmContext*) {}
int gsSaveNone(VmContext*) { return 0; }
int gsRestoreNone(VmContext*, void*) { return 0; }
void gsReleaseStateNone(VmContext*, void*, int) {}
void gsReleaseBodyNone(VmContext*, void*) {}
int gsInitRootNone(VmContext*, void** root) {
    *root = nullptr;
    return 0;
}
int gsReleaseRootNone(VmContext*, void*) { return 0; }
int gsCopyNone(VmContext*) { return E_typecheck; }
void* gsSavedNone(VmContext*) { return nullptr; }
bool gsCapturingNone(VmContext*) { return false; }
int fontRecordReleaseNone(VmContext*, VmObject*, int) { return 0; }
int fontCacheInitNone(VmContext*) { return 0; }
int fontGlobalDictsNone(VmContext*) { return 0; }
void fontCachePurgeNone(VmContext*, int) {}
void fontCacheForgetNone(VmContext*, void*) {}
// The painters' unpacked copy of a run-coded glyph names its record by address.
void fontCacheDeviceForgetScratch(VmContext* ctx, void* block) {
    auto* b = static_cast<VmGlyphBlock*>(block);
    if (ctx->g && b && ctx->g->glyphScratchSource == vmGlyphBlockData(b)) ctx->g->glyphScratchSource = nullptr;
}
void filterEndNone(VmContext*, VmFile*) {}
VmValue filterCopyNone(VmContext*, VmFile*, int) { return VmValue(E_limitcheck); }
void destroyPdfStream(VmContext* ctx, VmObject* o) {
    auto* st = reinterpret_cast<VmPdfStream*>(o);
    objRelease(ctx, st->dict);
    memFree(ctx, o);
}

int devPrepareNone(VmContext*) { return 0; }

VmSubsystemTable makeDefaults() {
    VmSubsystemTable t{};
    t.devControl = devControlNone;
    t.devPrepareWorkers = devPrepareNone;
    t.devReleaseChain = ctxNone;
    t.gsSave = gsSaveNone;
    t.gsRestoreToState = gsRestoreNone;
    t.gsReleaseState = gsReleaseStateNone;
    t.gsReleaseBody = gsReleaseBodyNone;
    t.gsInitRoot = gsInitRootNone;
    t.gsReleaseRoot = gsReleaseRootNone;
    t.gsReleaseObjectDevices = ctxNone;
    t.gsCacheRelease = ctxNone;
    t.gsCacheInit = ctxNone;
    t.gsCopyGState = gsCopyNone;
    t.gsSavedState = gsSavedNone;
    t.gsCapturing = gsCapturingNone;
    t.gsDefer = nullptr;
    t.fontRecordRelease = fontRecordReleaseNone;
    t.fontCacheRestore = ctxNone;
    t.fontReleaseCaches = ctxNone;
    t.fontCacheInit = fontCacheInitNone;
    t.fontCachePurge = fontCachePurgeNone;
    t.fontCacheForgetBlock = fontCacheForgetNone;
    t.fontCacheDeviceForget = fontCacheDeviceForgetScratch;
    t.fontPageRelease = ctxNone;
    t.fontGlobalDicts = fontGlobalDictsNone;
    t.filterEnd = filterEndNone;
    t.filterTablesRelease = ctxNone;
    t.filterCopyReusable = filterCopyNone;
    t.formPatternCacheInit = ctxNone;
    t.formPatternCacheRelease = ctxNone;
    t.dlEndContext = ctxNone;
    t.bandMemoryRelease = ctxNone;
    t.dlFinishTasks = ctxNone;
    t.idiomFreeLists = idiomFreeLists;
    t.pdfNewReference = pdfMakeReference;
    t.filterOpenSubFile = nullptr;
    t.destroy[VT_PDFSTREAM] = destroyPdfStream;
    return t;
}

}  // namespace

VmSubsystemTable& vmSubsystems() {
    static VmSubsystemTable t = makeDefaults();
    return t;
}

VmContext* vmProcessContext() { return vmProcess().processContext; }

VmSegReservation* vmReservationOf(VmContext* ctx) { return ctx ? ctx->reservation : nullptr; }

VmLockRecord* vmAllocLockOf(VmContext* ctx) {
    if (!ctx) return nullptr;
    if (ctx->isProcessContext) return vmProcess().allocLock;
    return parContextLock(ctx);
}

struct VmLockSet {
    int32_t refs;
    VmLockRecord* locks[4];
    int ready;
};

VmLockRecord* vmSegLockOf(VmContext* ctx) {
    if (ctx && ctx->isProcessContext) return vmProcess().allocLock;
    VmLockSet* s = ctx && ctx->g ? ctx->g->lockSet : nullptr;
    return s && s->ready ? s->locks[0] : nullptr;
}

namespace {

VmLockSet* newLockSet() {
    auto* s = new (std::nothrow) VmLockSet{};
    if (!s) return nullptr;
    s->refs = 1;
    s->ready = 1;
    for (auto& l : s->locks)
        if (osLockCreate(nullptr, &l) != 0) s->ready = 0;
    return s;
}

void releaseLockSet(VmLockSet* s) {
    if (!s || kplAtomicDecrement(&s->refs) > 0) return;
    for (auto& l : s->locks)
        if (l) osLockDestroy(nullptr, l);
    delete s;
}

// --- Default hooks ------------------------------------------------------------------------

void defaultMessageHook(VmContext* ctx, const char* text, int32_t length, VmConfig*) {
    if (!text || length <= 0) return;
    if (ctx && ctx->g && (ctx->g->flags & GF_BINARYPROTOCOL)) {
        for (int32_t i = 0; i < length; ++i) {
            const uint8_t c = uint8_t(text[i]);
            if (c == 1 || c == 3 || c == 4 || c == 5 || c == 17 || c == 19 || c == 20 || c == 28) {
                const char esc[2] = {1, char(c ^ 0x40)};
                osConsoleWrite(ctx, 1, esc, 2);
            } else {
                osConsoleWrite(ctx, 1, text + i, 1);
            }
        }
        return;
    }
    osConsoleWrite(ctx, 1, text, length);
}

void defaultOutputHook(VmContext* ctx, const char* data, int32_t length, VmConfig*) {
    if (data && length > 0) osConsoleWrite(ctx, 2, data, length);
}

void defaultMemoryBudget(VmContext*, int64_t reserved, int32_t contexts, int64_t* budget) {
    if (vmProcess().params.multiContext) {
        *budget = 156866048;
        return;
    }
    const int64_t per = reserved / (contexts <= 1 ? 1 : contexts);
    int64_t b = int64_t(0.6 * double(per));
    if (b < 8388608) b = 8388608;
    if (b > 536870912) b = 536870912;
    *budget = b;
}

// --- Default error handling (used until the start-up library defines its own) ------------------

int opDefaultErrorHandler(VmContext* ctx, VmOperator* op) {
    VmDict* e = ctx->dollarError;
    if (e) {
        VmValue culprit = VM_NULL;
        if (vmHas(ctx, 1)) culprit = *ctx->top--;
        dictPutSysName(ctx, e, SN_newerror, VM_TRUE);
        dictPutSysName(ctx, e, SN_errorname, vmLiteral(op->name));
        if (dictPutSysName(ctx, e, SN_command, culprit) != 0) objRelease(ctx, culprit);
        if (vmLiteral(dictGetSysName(ctx, e, SN_recordstacks)) == VM_TRUE) {
            const int64_t n = vmStackCount(ctx);
            if (VmArray* a = vmNewArray(ctx, n, vmAllocGlobal(ctx))) {
                for (int64_t i = 0; i < n; ++i) {
                    objAddRef(ctx->base[i]);
                    a->elems[i] = ctx->base[i];
                }
                if (dictPut(ctx, e, nameFromCString(ctx, "ostack"), vmVal(a))) objRelease(ctx, vmVal(a));
            }
            if (VmArray* a = vmNewArray(ctx, ctx->ddepth, vmAllocGlobal(ctx))) {
                for (uint32_t i = 0; i < ctx->ddepth; ++i) {
                    objAddRef(vmVal(ctx->dstack[i]));
                    a->elems[i] = vmVal(ctx->dstack[i]);
                }
                if (dictPut(ctx, e, nameFromCString(ctx, "dstack"), vmVal(a))) objRelease(ctx, vmVal(a));
            }
        }
    }
    return opStop(ctx, op);
}

int opDefaultHandleerror(VmContext* ctx, VmOperator*) {
    VmDict* e = ctx->dollarError;
    if (!e || vmLiteral(dictGetSysName(ctx, e, SN_newerror)) != VM_TRUE) return 0;
    dictPutSysName(ctx, e, SN_newerror, VM_FALSE);
    const VmValue name = dictGetSysName(ctx, e, SN_errorname);
    const VmValue cmd = dictGetSysName(ctx, e, SN_command);
    char cmdText[128] = "--nostringval--";
    // Only names and operators are shown: an operand may carry a password.
    if (vmIsName(cmd))
        std::snprintf(cmdText, sizeof cmdText, "%.*s", int(nameLength(cmd) > 100 ? 100 : nameLength(cmd)), nameText(cmd));
    else if (vmIsType(cmd, VT_OPERATOR) && vmIsName(vmOpOf(cmd)->name))
        std::snprintf(cmdText, sizeof cmdText, "%s", nameText(vmOpOf(cmd)->name));
    osMessagef(ctx, "%%%%[ Error: %s; OffendingCommand: %s ]%%%%\n", vmIsName(name) ? nameText(name) : "unknown",
               cmdText);
    dictPutSysName(ctx, e, SN_errorinfo, VM_NULL);
    return 0;
}

int installErrorHandlers(VmContext* ctx) {
    for (int code = E_undefined; code <= E_unregistered; code += 8) {
        const VmValue name = nameOfError(ctx, code);
        if (vmDefineOperator(ctx, name, opDefaultErrorHandler, code, ctx->errordict) != 0) return -1;
    }
    return vmDefineOperator(ctx, nameSystem(ctx, SN_handleerror), opDefaultHandleerror, 0, ctx->errordict) ? -1 : 0;
}

// --- The job frame and the executive --------------------------------------------------------

struct JobFrameData {
    VmValue kept;
    int32_t state;
};

struct ExecutiveData {
    int32_t state;
};

VmValue executiveStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<ExecutiveData>(f);
    if (d->state == 1) {
        d->state = 0;
        if (vmHas(ctx, 1) && vmIsBool(vmArg(ctx, 0))) {
            const bool stopped = vmLiteral(*ctx->top--) == VM_TRUE;
            if (stopped && ctx->errordict) {
                const VmValue h = dictGetSysName(ctx, ctx->errordict, SN_handleerror);
                if (h != VM_EMPTY) return h;
            }
        }
    }
    const VmValue in = stdOpenStdin(ctx, FM_READ);
    if (vmIsCode(in)) return 0;
    FileStream* s = vmFileOf(in)->stream;
    if ((s->flags & FS_CLOSED) || (s->avail <= 0 && (s->flags & (FS_EOD | FS_ERROR)))) {
        objRelease(ctx, in);
        return 0;
    }
    vmObj(in)->attrs |= A_EXEC;
    if (const int e = vmPush(ctx, in)) {
        objRelease(ctx, in);
        return VmValue(e);
    }
    const int r = opStopped(ctx, nullptr);
    if (r != VM_PUSHED) return VmValue(r);
    d->state = 1;
    return VM_PUSHED;
}

}  // namespace

int vmPushExecutive(VmContext* ctx) {
    VmFrame* e = vmPushFrame(ctx, executiveStep, nullptr, FR_NOEXIT, nameFromCString(ctx, "@executive"),
                             sizeof(ExecutiveData), nullptr);
    return vmFrameFailed(e) ? vmFrameCode(e) : VM_PUSHED;
}

namespace {

int jobFrameControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<JobFrameData>(f);
    if (code == 0 || code == 1) {
        objRelease(f->ctx, d->kept);
        d->kept = 0;
    }
    return 1;
}

VmValue jobFrameStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<JobFrameData>(f);
    switch (d->state) {
    case 0: {
        d->state = 1;
        if (!vmHas(ctx, 1)) return C_jobend;
        VmValue v = *ctx->top--;
        v = objSetAttributes(ctx, v, A_EXEC, 0);
        if (vmIsCode(v)) return v;
        d->kept = v;
        return v;
    }
    case 1: {
        // After the start-up command, standard input runs until it ends.
        d->state = 2;
        const int r = vmPushExecutive(ctx);
        return VmValue(r);
    }
    default: return C_jobend;
    }
}

// --- VM and job context -----------------------------------------------------------------------

int systemDictEntries(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    VmDict* sd = vmNewDict(ctx, 1024, 8);
    VmDict* gd = sd ? vmNewDict(ctx, 64, 8) : nullptr;
    VmDict* gfd = gd ? vmNewDict(ctx, 32, 8) : nullptr;
    VmDict* pdf = gfd ? vmNewDict(ctx, 96, 8) : nullptr;
    if (!pdf) return -1;
    g->systemdict = sd;
    g->globaldict = gd;
    g->globalFontDirectory = gfd;
    g->pdfDict = pdf;
    gfd->storage->attr &= ~A_WRITE;
    objAddRef(vmVal(sd));  // the store drops it: a dictionary holds no counted reference to itself
    int e = dictPutSysNameRaw(ctx, sd, SN_systemdict, vmVal(sd));
    e = e ? e : dictPutSysNameRaw(ctx, sd, SN_globaldict, vmVal(gd));
    e = e ? e : dictPutSysNameRaw(ctx, sd, SN_GlobalFontDirectory, vmVal(gfd));
    e = e ? e : dictPutSysNameRaw(ctx, sd, SN_PDFDict, vmVal(pdf));
    objAddRef(vmVal(gd));
    objAddRef(vmVal(gfd));
    objAddRef(vmVal(pdf));
    if (e) return -1;
    VmString* version = vmNewStringFromC(ctx, "4001");
    const char* product = g->config && g->config->productName ? g->config->productName : "Tuln";
    VmString* prod = version ? vmNewStringFromC(ctx, product) : nullptr;
    if (!prod) return -1;
    version->h.attrs &= ~A_WRITE;
    prod->h.attrs &= ~A_WRITE;
    e = dictPutSysNameRaw(ctx, sd, SN_languagelevel, vmInt(3));
    e = e ? e : dictPutSysNameRaw(ctx, sd, SN_version, vmVal(version));
    e = e ? e : dictPutSysNameRaw(ctx, sd, SN_product, vmVal(prod));
    e = e ? e : dictPutSysNameRaw(ctx, sd, SN_revision, vmInt(g->config ? g->config->revision : 1));
    e = e ? e : dictPutSysNameRaw(ctx, sd, SN_true, VM_TRUE);
    e = e ? e : dictPutSysNameRaw(ctx, sd, SN_false, VM_FALSE);
    e = e ? e : dictPutSysNameRaw(ctx, sd, SN_null, VM_NULL);
    return e ? -1 : 0;
}

}  // namespace

int vmInitGlobalVM(VmContext* ctx) {
    const uint32_t mode = ctx->allocMode;
    ctx->allocMode = 8;
    int r = nameTableCreate(ctx);
    if (r == 0) r = systemDictEntries(ctx);
    if (r == 0) r = vmDefineOperatorTables(ctx);
    if (r == 0) r = vmDefineRuntimeExtras(ctx);
    if (r == 0) r = vmSubsystems().fontGlobalDicts(ctx);
    ctx->allocMode = mode;
    if (r) return -1;
    ctx->globalVM->flags |= 1;
    return 0;
}

int vmRebindFontDirectory(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    if (!g->systemdict) return 0;
    VmDict* fd = ctx->allocMode ? g->globalFontDirectory : ctx->fontDirectory;
    if (!fd) return 0;
    objAddRef(vmVal(fd));
    const int e = dictPutSysNameRaw(ctx, g->systemdict, SN_FontDirectory, vmVal(fd));
    if (e) objRelease(ctx, vmVal(fd));
    return e;
}

void vmSetHostState(VmContext* ctx, int state) {
    VmGlobals* g = ctx->g;
    if (state == g->hostState) return;
    if (g->hostState == 5 && state != 1) return;
    g->hostState = state;
    if (state != 6) osHostNotifyState(ctx, state);
}

// The job context (outside the anonymous namespace: the embedding may call these).

void vmDestroyJobContext(VmContext* ctx);

VmContext* vmCreateJobContext(VmContext* ctx, const char* command) {
    VmGlobals* g = ctx->g;
    ctx->allocMode = 0;
    ctx->flags |= CF_BUILDING | CF_BUILDING2;
    // A job starts reading binary tokens (object format 2).
    g->flags = (g->flags & ~uint32_t(GF_OBJFORMAT)) | 2u;
    upInitDefaults(ctx);
    // Operand stack with the sentinel slot below its base.
    auto* ostack = static_cast<VmValue*>(memAlloc(ctx, 256 * sizeof(VmValue)));
    ctx->dstack = static_cast<VmDict**>(memAlloc(ctx, 40 * sizeof(VmDict*)));
    if (!ostack || !ctx->dstack) return nullptr;
    ostack[0] = VM_EMPTY;
    ctx->base = ostack + 1;
    ctx->top = ctx->base - 1;
    ctx->capacity = 255;
    ctx->limit = ctx->base + 254;
    ctx->dcapacity = 40;
    ctx->ddepth = 0;
    VmSubsystemTable& sub = vmSubsystems();
    if (sub.fontCacheInit(ctx) != 0) return nullptr;
    sub.formPatternCacheInit(ctx);
    sub.gsCacheInit(ctx);
    if (idiomRegisterBuiltins(ctx) != 0) return nullptr;
    if (fsInitDevices(ctx) != 0) return nullptr;
    if (!(ctx->globalVM->flags & 1) && vmInitGlobalVM(ctx) != 0) return nullptr;
    if (VmConfig* c = g->config) {
        if (VmString* s = vmNewStringFromC(ctx, c->dispListSpillFile ? c->dispListSpillFile : "")) ctx->up.objs[UPO_DispListSpillFile] = vmVal(s);
        if (VmString* s = vmNewStringFromC(ctx, c->imageMergeFilename ? c->imageMergeFilename : "")) ctx->up.objs[UPO_ImageMergeFilename] = vmVal(s);
    }
    ctx->userdict = vmNewDict(ctx, 128, 0);
    ctx->fontDirectory = vmNewDict(ctx, 8, 0);
    ctx->errordict = vmNewDict(ctx, 32, 0);
    ctx->statusdict = vmNewDict(ctx, 10, 0);
    ctx->dollarError = vmNewDict(ctx, 10, 0);
    if (!ctx->userdict || !ctx->fontDirectory || !ctx->errordict || !ctx->statusdict || !ctx->dollarError) return nullptr;
    ctx->fontDirectory->storage->attr &= ~A_WRITE;
    dictPutSysNameRaw(ctx, ctx->userdict, SN_hash_copies, vmInt(1));
    VmDict* e = ctx->dollarError;
    dictPutSysNameRaw(ctx, e, SN_recordstacks, VM_FALSE);
    dictPutSysNameRaw(ctx, e, SN_binary, VM_FALSE);
    dictPutSysNameRaw(ctx, e, SN_newerror, VM_FALSE);
    dictPutSysNameRaw(ctx, e, SN_errorinfo, VM_NULL);
    if (installErrorHandlers(ctx) != 0) return nullptr;
    if (sub.gsInitRoot(ctx, &g->rootGstate) != 0) return nullptr;
    for (VmDict* d : {g->systemdict, g->globaldict, ctx->userdict}) {
        objAddRef(vmVal(d));
        if (dictStackPush(ctx, d) != 0) return nullptr;
    }
    VmFrame* jf = vmPushFrameNamed(ctx, jobFrameStep, jobFrameControl, 0, SN_at_fork, sizeof(JobFrameData));
    if (vmFrameFailed(jf)) return nullptr;
    VmString* cmd = vmNewStringFromC(ctx, command);
    if (!cmd || vmPush(ctx, vmVal(cmd)) != 0) return nullptr;
    const VmValue err = stdOpenStderr(ctx, FM_WRITE);
    if (vmIsCode(err)) return nullptr;
    ctx->stdoutFile = err;
    objAddRef(err);
    ctx->stdinFile = err;
    ctx->g->cpuBase = osUserTime(ctx);
    osRealTime(ctx, -1);
    ctx->flags &= ~(CF_BUILDING | CF_BUILDING2);
    ctx->jobBuilt = 1;
    return ctx;
}

void vmEnterJob(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    ctx->gstate = g->rootGstate;
    ctx->allocMode = ctx->allocMode ? 8 : 0;
    scanSetCharClasses(ctx, upBool(ctx, UPB_IgnoreDOSChars), int(g->flags & GF_OBJFORMAT));
    dictStackMark(ctx, true);
    VmDict* sd = g->systemdict;
    const struct {
        int name;
        VmDict* d;
    } entries[] = {{SN_userdict, ctx->userdict}, {SN_errordict, ctx->errordict}, {SN_dollar_error, ctx->dollarError},
                   {SN_statusdict, ctx->statusdict}};
    for (const auto& en : entries) {
        if (dictGetSysName(ctx, sd, en.name) == vmVal(en.d)) continue;
        objAddRef(vmVal(en.d));
        if (dictPutSysNameRaw(ctx, sd, en.name, vmVal(en.d))) objRelease(ctx, vmVal(en.d));
    }
    vmRebindFontDirectory(ctx);
    if (g->config && g->config->jobStartHook) g->config->jobStartHook(ctx);
    // Only the time inside runs counts for usertime, not the host's time between them.
    g->cpuBase = osUserTime(ctx);
}

void vmDestroyJobContext(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    if (!ctx->jobBuilt && !ctx->base && !ctx->topFrame) return;
    // A device's close restores what it changed in systemdict: gstate objects
    // in VM (freed after systemdict is gone) must not be the last to hold one.
    vmSubsystems().gsReleaseObjectDevices(ctx);
    vmSubsystems().gsReleaseRoot(ctx, g->rootGstate);
    g->rootGstate = nullptr;
    ctx->gstate = nullptr;
    if (g->config && g->config->jobEndHook) g->config->jobEndHook(ctx);
    objRelease(ctx, g->resumeObject);
    g->resumeObject = 0;
    objRelease(ctx, ctx->errorCommand);
    ctx->errorCommand = 0;
    // Frames first: they hold objects that the stacks may share.
    vmReleaseExecStack(ctx);
    if (ctx->base) {
        vmPop(ctx, int(vmStackCount(ctx)));
        memFree(ctx, ctx->base - 1);
        ctx->base = ctx->top = ctx->limit = nullptr;
    }
    if (ctx->dollarError) {
        VmDictStorage* st = ctx->dollarError->storage;
        for (uint32_t i = 0; i < st->capacity; ++i) {
            const VmValue k = st->keys[i], v = st->values[i];
            if (k == VM_EMPTY || k == VM_NULL) continue;
            st->values[i] = VM_NULL;
            objRelease(ctx, v);
        }
    }
    upRelease(ctx, &ctx->up);
    // systemdict lives in global VM but names the job's local dictionaries:
    // those entries go before the local VM does.
    if (VmDict* sd = g->systemdict) {
        static const int kJobEntries[] = {SN_userdict, SN_errordict, SN_dollar_error, SN_statusdict, SN_FontDirectory};
        for (int n : kJobEntries) dictUndef(ctx, sd, nameSystem(ctx, n));
        // A save the job left open keeps older versions of the storage, which
        // hold references to the same dictionaries.
        for (VmDictStorage* st = sd->storage->older; st; st = st->older) {
            for (int n : kJobEntries) {
                const int slot = dictFindSlot(ctx, st, nameSystem(ctx, n));
                if (slot < 0) continue;
                const VmValue v = st->values[slot];
                st->values[slot] = VM_NULL;
                objRelease(ctx, v);
            }
        }
    }
    for (VmDict** d : {&ctx->userdict, &ctx->errordict, &ctx->statusdict, &ctx->fontDirectory, &ctx->dollarError}) {
        if (*d) objRelease(ctx, vmVal(*d));
        *d = nullptr;
    }
    if (ctx->dstack) {
        dictStackPopTo(ctx, 0);
        memFree(ctx, ctx->dstack);
        ctx->dstack = nullptr;
    }
    for (VmValue* f : {&ctx->stdinFile, &ctx->stdoutFile, &ctx->stderrFile}) {
        const VmValue v = *f;
        *f = 0;
        objRelease(ctx, v);
    }
    stdinFreeChunks(ctx);
    scanFreeBuffers(ctx);
    vmUserNamesRelease(ctx);
    vmFileOpsRelease(ctx);
    memFree(ctx, g->fontScratch);
    g->fontScratch = nullptr;
    g->fontScratchSize = 0;
    ctx->jobBuilt = 0;
}

namespace {

void releaseVM(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    if (!ctx->localVM) return;
    vmReleaseCaches(ctx);
    // systemdict and its companions hold themselves in global VM; the
    // teardown of the pools releases what they hold.
    g->systemdict = g->globaldict = g->globalFontDirectory = g->pdfDict = nullptr;
    g->innermostLocalSave = g->innermostGlobalSave = nullptr;
    vmFreeLocalVM(ctx, ctx->localVM);
    ctx->localVM = nullptr;
    ctx->globalVM = nullptr;
    g->nameBuckets = nullptr;
    g->systemNames = nullptr;
}

void runJob(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    if (g->hostState != HS_RUNNING && g->hostState != 5) vmSetHostState(ctx, HS_RUNNING);
    vmEnterJob(ctx);
    if (ctx->topFrame) ctx->topFrame->name = nameSystem(ctx, SN_at_fork);
    if (g->loopState == LS_INPUT || g->loopState == LS_PROCESS)
        g->flags |= GF_RESUMED;
    else
        g->flags &= ~GF_RESUMED;
    g->loopState = LS_RUNNING;
    const int r = vmExecLoop(ctx);
    switch (r) {
    case C_input_wait:
        g->loopState = LS_INPUT;
        vmSetHostState(ctx, HS_WAITING);
        break;
    case C_process_wait:
        g->loopState = LS_PROCESS;
        vmSetHostState(ctx, HS_WAITING);
        break;
    case C_terminated: g->loopState = LS_INPUT; break;
    case C_expired:
        g->loopState = LS_FATAL;
        if (g->hostState != 7 && g->hostState != 8) vmSetHostState(ctx, HS_STOPPED);
        break;
    default:
        g->loopState = LS_NOJOB;
        if (g->hostState != 7 && g->hostState != 8) vmSetHostState(ctx, HS_ENDED);
        break;
    }
    const int32_t now = osUserTime(ctx);
    g->cpuAccumulated += now - g->cpuBase;
    g->cpuBase = now;
    dictStackMark(ctx, false);
    osHostPoll(ctx);
}

bool neverRan(VmContext* ctx) { return ctx->g->hostState == HS_STARTED; }

int copyDevices(VmContext* ctx, const IODevice* devices) {
    VmGlobals* g = ctx->g;
    if (!devices) return -1;
    IODevice* copy = fsTableCopy(ctx, devices);
    if (!copy) return -1;
    g->devices = copy;
    if (!vmProcess().params.multiContext) {
        for (const char* name : {"%temp%", "%default%"}) {
            IODevice* d = fsFindDevice(ctx, name);
            if (!d || !d->data) continue;
            char buf[512];
            std::snprintf(buf, sizeof buf, "%s/%d", d->data, ctx->number);
            // The copy left room after the string for this suffix.
            std::memcpy(const_cast<char*>(d->data), buf, std::strlen(buf) + 1);
        }
    }
    return 0;
}

void freeContextMemory(VmContext* ctx) {
    vmSubsystems().bandMemoryRelease(ctx);
    sysParamsRelease(ctx, 1);
    memFree(ctx, ctx->startArgs);
    ctx->startArgs = nullptr;
    // Held by a save of global VM that was never restored.
    memFree(ctx, ctx->pools.reservePage);
    ctx->pools.reservePage = nullptr;
}

}  // namespace

std::vector<std::string> vmJobServerPieces(const uint8_t* password, int32_t length) {
    static const char kHex[] = "0123456789abcdef";
    std::string line;
    if (length > 0 && password) {
        line = "\n<";
        for (int32_t i = 0; i < length; ++i) {
            line += kHex[password[i] >> 4];
            line += kHex[password[i] & 15];
        }
        line += '>';
    } else {
        line = "\n0";
    }
    std::vector<std::string> pieces;
    for (size_t at = 0; at < line.size(); at += 254) pieces.push_back(line.substr(at, 254));
    return pieces;
}

namespace {

void endJob(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    if (vmJobRunning(ctx)) {
        if (neverRan(ctx)) runJob(ctx);
        if (vmJobRunning(ctx)) {
            stdinQueueInput(ctx, reinterpret_cast<const uint8_t*>(""), 0);
            runJob(ctx);
            stdinRetainInput(ctx);
        }
    }
    vmSetHostState(ctx, HS_ENDED);
    osLock(ctx, vmProcess().processLock);
    if (vmJobRunning(ctx)) {
        stdinQueueEnd(ctx);
        runJob(ctx);
        if (vmJobRunning(ctx)) {
            stdinQueueEnd(ctx);
            runJob(ctx);
        }
        if (vmJobRunning(ctx) && g->loopState != LS_FATAL) {
            // The job server: the start-job password line, then the job's end.
            for (const std::string& piece : vmJobServerPieces(g->startJobPassword, g->startJobPasswordLength)) {
                if (!vmJobRunning(ctx)) break;
                stdinQueueInput(ctx, reinterpret_cast<const uint8_t*>(piece.data()), int32_t(piece.size()));
                runJob(ctx);
                stdinRetainInput(ctx);
            }
            static const char kEnd[] = " true exch startjob quit ";
            stdinQueueInput(ctx, reinterpret_cast<const uint8_t*>(kEnd), int32_t(sizeof kEnd - 1));
            runJob(ctx);
            stdinRetainInput(ctx);
        }
    }
    osUnlock(ctx, vmProcess().processLock);
    vmDestroyJobContext(ctx);
    releaseVM(ctx);
    osLock(ctx, vmProcess().deviceListLock);
    fsTermDevices(ctx);
    fsFreeDeviceTable(ctx);
    osUnlock(ctx, vmProcess().deviceListLock);
}

VmContext* newContextRecord(VmContext* parent, const VmConfig& cfg) {
    const size_t bytes = sizeof(VmContext) + sizeof(VmGlobals) + sizeof(VmConfig);
    auto* block = static_cast<uint8_t*>(std::calloc(1, bytes));
    if (!block) return nullptr;
    auto* ctx = reinterpret_cast<VmContext*>(block);
    auto* g = reinterpret_cast<VmGlobals*>(block + sizeof(VmContext));
    auto* c = reinterpret_cast<VmConfig*>(block + sizeof(VmContext) + sizeof(VmGlobals));
    *c = cfg;
    ctx->h = VmObject{1, 0, VT_PROCESS, 0, 0, 0};
    ctx->g = g;
    ctx->gSize = sizeof(VmGlobals);
    ctx->parent = parent;
    ctx->options2 = CO2_NOTDEF_MATCHING | CO2_TRUETYPE_BYTES;
    g->config = c;
    g->loopState = LS_NOJOB;
    g->hostState = -1;
    g->waitMode = 1;
    memResetRecord(&ctx->pools);
    scanInitCharClasses(ctx);
    return ctx;
}

}  // namespace

// --- The embedding interface -------------------------------------------------------------------

VmConfig* vmDefaultConfig(VmSetupCallback setup, VmConfig* c, void* userData) {
    c->flags &= ~3u;
    c->revision = 1;
    c->serialNumber = -1;
    c->productName = "Tuln";
    c->stdFileParams = kVmStdFileParams;
    c->resourcePaths = "encodings=%resource%Encoding,fonts=%font%,charstrings=%resource%CharStrings,temp=%temp%";
    c->reusableDiskPath = "%temp%PSStream/";
    c->reusableRamPath = "%ram%PSStream/";
    c->streamSize = 131072;
    c->dispListSpillFile = "%temp%dlisttmp";
    c->imageMergeDiskThreshold = 32768;
    c->imageMergeAdjacencyTolerance = 1.0f;
    c->imageMergeFilename = "%temp%qimerge";
    c->maxExecStack = 1024;
    c->minFontCompress = 1250;
    c->maxFontCache = 1048576;
    c->maxFontItem = 262144;
    c->maxFormCache = 1048576;
    c->maxFormItem = 262144;
    c->maxPatternCache = 1048576;
    c->maxPatternItem = 262144;
    c->maxScreenItem = 262144;
    c->maxScreenStorage = 1048576;
    c->maxUPathCache = 262144;
    c->maxUPathItem = 65536;
    c->fontResourceDir = "%font%";
    c->genericResourceDir = "%resource%";
    c->genericResourcePathSep = "/";
    c->defaultRenderingIntent = SN_RelativeColorimetric;
    c->messageHook = defaultMessageHook;
    c->outputHook = defaultOutputHook;
    c->fatalHook = osPanic;
    c->memoryBudgetHook = defaultMemoryBudget;
    return setup ? setup(c, userData) : c;
}

int vmInitialise(const VmInitParams* params) {
    VmProcess& p = vmProcess();
    if (!params || p.initialised) return E_unregistered;
    for (int32_t v : {params->multiContext, params->memoryReport, params->interruptWake, params->switch2, params->switch3,
                      params->threadMode})
        if (v != 0 && v != 1) return E_unregistered;
    p.params = *params;
    // The second switch holds in multi-context mode whatever the host asked.
    if (p.params.multiContext) p.params.switch2 = 1;
    if (osLockCreate(nullptr, &p.processLock) || osLockCreate(nullptr, &p.contextListLock) ||
        osLockCreate(nullptr, &p.deviceListLock) || osLockCreate(nullptr, &p.allocLock))
        return E_VMerror;
    int processors = 1;
    osProcessorCount(&processors);
    parSetThreadMode(params->threadMode);
    parSetPoolThreadCount(params->threadModeWorkers);
    parSetWorkerCount(params->workerContexts, processors);
    parSetImageWorkerCount(params->imageWorkers, processors);
    vmRegisterRuntimeOperators();
    VmConfig cfg{};
    vmDefaultConfig(nullptr, &cfg, nullptr);
    VmContext* pc = newContextRecord(nullptr, cfg);
    if (!pc) return E_VMerror;
    pc->isProcessContext = 1;
    pc->number = -1;
    pc->reservation = segReserve(pc, params->processReservation, 1);
    if (!pc->reservation) {
        std::free(pc);
        return E_VMerror;
    }
    memPoolsInit(pc);
    p.processContext = pc;
    const int e = parInit(pc);
    if (e) return e;
    p.initialised = 1;
    return 0;
}

VmContext* vmCreateContext(VmContext* parent, VmSetupCallback setup, void* userData) {
    VmProcess& p = vmProcess();
    if (!p.initialised) return nullptr;
    VmConfig tmp{};
    VmConfig* cfg = vmDefaultConfig(setup, &tmp, userData);
    if (!cfg) return nullptr;
    VmContext* ctx = newContextRecord(parent, *cfg);
    if (!ctx) return nullptr;
    osLock(nullptr, p.contextListLock);
    ctx->number = p.contextCounter++;
    ctx->child = p.contextCount > 0 ? 1 : 0;
    p.contextCount++;
    if (!ctx->child && !p.params.multiContext) {
        p.master = ctx;
        p.masterSetup = setup;
        p.masterUserData = userData;
    }
    osUnlock(nullptr, p.contextListLock);
    VmGlobals* g = ctx->g;
    if (parent) {
        ctx->reservation = parent->reservation;
        kplAtomicIncrement(&ctx->reservation->refs);
        g->lockSet = parent->g->lockSet;
        if (g->lockSet) kplAtomicIncrement(&g->lockSet->refs);
    } else {
        g->lockSet = newLockSet();
        ctx->reservation = segReserve(ctx, 0, 0);
    }
    if (!ctx->reservation || parNewThreadRecord(ctx) != 0) {
        VmContext* doomed = ctx;
        vmDestroyContext(&doomed, 0, 1, nullptr);
        return nullptr;
    }
    // Without the slots the context delivers image rows on its own thread.
    if (const int slots = parImageWorkerCount(); slots > 1) osWorkersCreate(ctx, uint32_t(slots), 0);
    if (!g->lockSet) g->lockSet = newLockSet();
    memPoolsInit(ctx);
    parSetBudget(ctx, p.master == ctx);
    ctx->flags |= CF_RESERVATION;
    sysParamsInit(ctx);
    osLock(nullptr, p.contextListLock);
    ctx->nextContext = p.contexts;
    p.contexts = ctx;
    osUnlock(nullptr, p.contextListLock);
    return ctx;
}

VmContext* vmCreateWorkerContext(VmContext* master) {
    VmProcess& p = vmProcess();
    osLock(nullptr, p.contextListLock);
    const bool ofMaster = master && master == p.master;
    const VmSetupCallback setup = ofMaster ? p.masterSetup : nullptr;
    void* const userData = ofMaster ? p.masterUserData : nullptr;
    osUnlock(nullptr, p.contextListLock);
    return vmCreateContext(master, setup, userData);
}

int vmAttachThread(VmContext* ctx) {
    uint64_t id = 0;
    if (!ctx || osCurrentThreadId(ctx, &id)) return 0;
    parSetOwner(ctx, id);
    return 1;
}

int vmStart(VmContext* ctx, const IODevice* devices) {
    if (!ctx || ctx->g->loopState != LS_NOJOB || ctx->localVM) return -1;
    VmGlobals* g = ctx->g;
    VmProcess& p = vmProcess();
    osLock(ctx, p.deviceListLock);
    // In single-context mode the first context's list is kept for the process
    // (a new list replaces it); a start without a list takes that copy.
    if (devices && !p.params.multiContext && !ctx->child && p.processContext) {
        if (IODevice* kept = fsTableCopy(p.processContext, devices)) {
            memFree(p.processContext, p.deviceList);
            p.deviceList = kept;
        }
    }
    const IODevice* list = devices ? devices : p.deviceList;
    const int dc = list ? copyDevices(ctx, list) : -1;
    osUnlock(ctx, p.deviceListLock);
    if (dc) return -1;
    g->loopState = LS_RUNNING;
    g->hostState = -1;
    vmSetHostState(ctx, HS_STARTED);
    VmGlobalVM* gvm = vmNewGlobalVM(ctx);
    ctx->globalVM = gvm;
    VmLocalVM* lvm = gvm ? vmNewLocalVM(ctx, gvm) : nullptr;
    ctx->localVM = lvm;
    bool ok = lvm != nullptr;
    if (ok) {
        gvm->flags |= 2;
        const char* startFile = g->config->startFileHook ? g->config->startFileHook(ctx) : nullptr;
        const KPL::KPLSysString env = kplGetEnv("ZAZUVADE");
        if (!startFile) startFile = env.empty() ? "%lib%init.ps" : env.c_str();
        char command[1024];
        const int n = std::snprintf(command, sizeof command,
                                    "{(%s) run} stopped { errordict begin {handleerror} stopped {errorbackstop} if end } if",
                                    startFile);
        // A name too long for the command buffer cannot be run.
        ok = n > 0 && size_t(n) < sizeof command && vmCreateJobContext(ctx, command) != nullptr;
        if (ok && ctx->startArgs) {
            VmString* a = vmNewStringFromC(ctx, ctx->startArgs);
            ok = a && dictPutSysNameRaw(ctx, g->systemdict, SN_argv, vmVal(a)) == 0;
        }
    }
    if (!ok) {
        vmDestroyJobContext(ctx);
        if (ctx->localVM) {
            releaseVM(ctx);
        } else if (gvm) {
            vmFreeGlobalVM(ctx, gvm);
            ctx->globalVM = nullptr;
        }
        fsTermDevices(ctx);
        fsFreeDeviceTable(ctx);
        g->loopState = LS_NOJOB;
        vmSetHostState(ctx, HS_ENDED);
        return -1;
    }
    return 0;
}

int vmJobRunning(VmContext* ctx) {
    return ctx && ctx->g->loopState != LS_NOJOB && ctx->g->loopState != LS_FATAL;
}

void vmRunJob(VmContext* ctx) {
    if (vmJobRunning(ctx)) runJob(ctx);
}

void vmSendInput(VmContext* ctx, const char* text, int32_t length) {
    if (!vmJobRunning(ctx) || length < 0) return;
    if (neverRan(ctx)) {
        runJob(ctx);
        if (ctx->interrupt) vmDeliverInterrupt(ctx);
    }
    if (!vmJobRunning(ctx)) return;
    if (!stdinQueueInput(ctx, reinterpret_cast<const uint8_t*>(text), length)) return;
    runJob(ctx);
    if (ctx->interrupt) vmDeliverInterrupt(ctx);
    if (vmJobRunning(ctx)) stdinRetainInput(ctx);
    else stdinFreeChunks(ctx);
}

void vmEndInput(VmContext* ctx) {
    if (!vmJobRunning(ctx)) return;
    if (neverRan(ctx)) runJob(ctx);
    if (!vmJobRunning(ctx)) return;
    stdinQueueEnd(ctx);
    runJob(ctx);
}

// The workers' events are the completion events of their work items, which
// their waiters take as "done, the slot is free": setting them here would let
// a waiter free or reuse what a running item still writes. The loop sees the
// request at its next check; the workers' items end by themselves.
void vmSetInterrupt(VmContext* ctx, uint32_t code) {
    if (ctx) ctx->interrupt = code;
}

int vmDestroyContext(VmContext** pctx, int reset, int release, const IODevice* devices) {
    if (!pctx) return -1;
    VmContext* ctx = *pctx;
    if (!ctx) return 0;
    VmProcess& p = vmProcess();
    // A master's worker contexts go first, before its job ends.
    if (!reset) parStopWorkers(ctx);
    if (ctx->g->devices || ctx->localVM) endJob(ctx);
    if (reset) {
        VmGlobals* g = ctx->g;
        g->flags &= (GF_KEEP1 | GF_KEEP2);
        g->loopState = LS_NOJOB;
        g->hostState = HS_STARTED;
        g->resumeObject = 0;
        g->waitingFile = 0;
        // The job's own state starts as in a new context: rand's seed, the
        // processor time, the PDF job flag and the soft-mask numbers.
        g->randomSeed = 0;
        std::memset(g->randomWords, 0, sizeof g->randomWords);
        g->randomNext = 0;
        g->interruptsRaised = 0;
        g->lastInterruptRaised = 0;
        g->cpuBase = g->cpuAccumulated = 0;
        g->pdfJob = 0;
        g->lastSoftMask = 0;
        std::memset(g->keyCache, 0, sizeof g->keyCache);
        // Counters, cursors and modes a job leaves behind, as a new context has them.
        // The host's settings (the fixed clock, the bridge's instance) and the
        // records made with the context stay.
        g->waitMode = 1;
        g->resumeCount = 0;
        g->osTimeStart = 0;
        g->noQuit = 0;
        g->jobFrameState = 0;
        g->lineParen = g->lineBrace = g->lineAngle = 0;
        g->restricted = 0;
        g->restrictedDeadline = g->restrictedSteps = 0;
        g->fontsDefined = 0;
        g->componentDepth = 0;
        g->renderSwitches = 0;
        g->dlStoreIdCounter = 0;
        g->dlPageIdMask = 0;
        ctx->saveLevel = 0;
        ctx->allocMode = 0;
        ctx->interrupt = 0;
        parSetBudget(ctx, p.master == ctx);
        return vmStart(ctx, devices);
    }
    osLock(nullptr, p.contextListLock);
    for (VmContext** l = &p.contexts; *l; l = &(*l)->nextContext)
        if (*l == ctx) {
            *l = ctx->nextContext;
            break;
        }
    p.contextCount--;
    if (p.master == ctx) {
        p.master = nullptr;
        p.masterSetup = nullptr;
        p.masterUserData = nullptr;
    }
    osUnlock(nullptr, p.contextListLock);
    osWorkersDestroy(ctx);
    freeContextMemory(ctx);
    if (ctx->pools.ready) {
        // Everything the job held is gone now: a block still in use is a leak.
        p.leakedBlocks += ctx->pools.blocksHeld;
        memPoolsRelease(ctx);
    }
    parFreeThreadRecord(ctx);
    releaseLockSet(ctx->g->lockSet);
    ctx->g->lockSet = nullptr;
    if (ctx->reservation && kplAtomicDecrement(&ctx->reservation->refs) == 0 && release) segReleaseAll(ctx->reservation);
    (void)release;
    std::free(ctx);
    *pctx = nullptr;
    return 0;
}

int vmShutdown() {
    VmProcess& p = vmProcess();
    if (!p.initialised || p.contexts) return E_unregistered;
    parShutdown(p.processContext);
    VmContext* pc = p.processContext;
    memFree(pc, p.deviceList);
    p.deviceList = nullptr;
    memPoolsRelease(pc);
    segReleaseAll(pc->reservation);
    std::free(pc);
    p.processContext = nullptr;
    for (VmLockRecord** l : {&p.processLock, &p.contextListLock, &p.deviceListLock, &p.allocLock}) {
        osLockDestroy(nullptr, *l);
        *l = nullptr;
    }
    p.initialised = 0;
    return 0;
}

namespace {
std::atomic<uint32_t> gProcessSwitch{0};
}  // namespace

int vmSetSwitch(VmContext* ctx, uint32_t value) {
    if (!ctx || value > 1) return 1;
    gProcessSwitch.store(value);
    return 0;
}

uint32_t vmSwitch() { return gProcessSwitch.load(); }
