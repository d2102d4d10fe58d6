// The filter framework: the table of filters by name, the generic fill and
// close of every decoding filter, the source read in place, the parameter
// readers, filterCreate and the chains of PDF streams.
#include <cstring>

#include "filterimpl.h"
#include "vmsubsystems.h"

namespace {

// Creates decoding filters as read-only files, each stacked on a source file, and runs them
// whenever a reader empties their buffer. Creation goes from filterCreate or the chain functions
// through the kKinds table to a maker, which hands its record to filterMakeFile to be wired into a
// stream. Reading goes the other way: filterFill calls the record's decode, which pulls input from
// the file below with filterSourcePeek. References pass by strict ownership: a maker takes over
// the source reference it is given, on failure too. The record outlives a close and is freed by
// filterEnd.
constexpr int32_t kFilterBuffer = 4096;
// Filters over filters: reading and releasing a chain recurse through it.
constexpr int kMaxChainDepth = 256;
// Decode calls of one refill that make no output (white space, skipped
// bytes, ...): each consumes input, so this only bounds a pathological run.
constexpr int kMaxIdleSteps = 1 << 22;

// Each row gives an accepted name, the full name handed to the maker, and the maker. A short name
// thus behaves as its long form: AHx creates a filter under the name ASCIIHexDecode.
const FilterKind kKinds[] = {
    {SN_ASCIIHexDecode, SN_ASCIIHexDecode, filterMakeASCIIHex},
    {SN_AHx, SN_ASCIIHexDecode, filterMakeASCIIHex},
    {SN_ASCII85Decode, SN_ASCII85Decode, filterMakeASCII85},
    {SN_A85, SN_ASCII85Decode, filterMakeASCII85},
    {SN_LZWDecode, SN_LZWDecode, filterMakeLZW},
    {SN_LZW, SN_LZWDecode, filterMakeLZW},
    {SN_FlateDecode, SN_FlateDecode, filterMakeFlate},
    {SN_Fl, SN_FlateDecode, filterMakeFlate},
    {SN_RunLengthDecode, SN_RunLengthDecode, filterMakeRunLength},
    {SN_RL, SN_RunLengthDecode, filterMakeRunLength},
    {SN_DCTDecode, SN_DCTDecode, filterMakeDCT},
    {SN_DCT, SN_DCTDecode, filterMakeDCT},
    {SN_JBIG2Decode, SN_JBIG2Decode, filterMakeJBIG2},
    {SN_JPXDecode, SN_JPXDecode, filterMakeJPX},
    {SN_CCITTFaxDecode, SN_CCITTFaxDecode, filterMakeCCITT},
    {SN_CCF, SN_CCITTFaxDecode, filterMakeCCITT},
    {SN_SubFileDecode, SN_SubFileDecode, filterMakeSubFile},
    {SN_ReusableStreamDecode, SN_ReusableStreamDecode, filterMakeReusable},
    {SN_PFBDecode, SN_PFBDecode, filterMakePFB},
};

// Answers 1 when bytes were made, 0 when the source has none yet, -1 at the end and -2 on an
// error.
int filterFill(VmContext* ctx, VmFile* f, uint8_t* buffer, int32_t count) {
    FileStream* s = f->stream;
    if (buffer) return count > 0 ? -2 : 0;  // filters are read through their buffer
    FilterRec* r = filterRecOf(f);
    if (!r || (s->flags & FS_ERROR)) return -2;
    if (s->flags & (FS_CLOSED | FS_EOD)) return -1;
    // The position moves on by the size of the old buffer before that buffer is overwritten, so
    // basePos keeps counting the decoded bytes already passed.
    s->basePos += s->valid;
    s->cur = s->base;
    s->avail = s->valid = 0;
    int status = r->status;
    int32_t produced = 0;
    for (int idle = 0; status == FD_MORE && produced == 0; ++idle) {
        if (idle == kMaxIdleSteps) {
            status = FD_ERROR;
            break;
        }
        status = r->ops->decode(ctx, r, s->base, s->size, &produced);
    }
    // Only an end or an error is remembered; a wait is not, so the next refill calls decode again.
    if (status == FD_END || status == FD_ERROR) r->status = status;
    // Bytes made together with an end or error are delivered first. If decode answers 100 bytes
    // and FD_END, this call returns 1; the next one skips the loop because of the stored status
    // and reports the end.
    if (produced > 0) {
        s->avail = s->valid = produced;
        return 1;
    }
    if (status == FD_WAIT) return 0;
    if (status == FD_END) {
        s->flags |= FS_EOD;
        return -1;
    }
    s->flags |= FS_ERROR;
    return -2;
}

// Runs finish but keeps the record, which filterFreeRec later finishes once more. A finish
// function must therefore stand being called twice, clearing what it releases.
int filterClose(VmContext* ctx, VmFile* f, int) {
    if (FilterRec* r = filterRecOf(f))
        if (r->ops->finish) r->ops->finish(ctx, r);
    return 1;
}

void filterEnd(VmContext* ctx, VmFile* f) {
    FilterRec* r = filterRecOf(f);
    if (!r) return;
    f->stream->priv = nullptr;
    filterFreeRec(ctx, r);
}

bool isProcedure(VmValue v) { return vmIsType(v, VT_ARRAY) && (vmObj(v)->attrs & (A_EXEC | A_XARRAY)); }

}  // namespace

// The size is that of the filter's whole record, which must begin with its FilterRec. The zero
// fill matters: finish may run on a record whose setup stopped halfway, and must find null
// pointers there.
FilterRec* filterNewRec(VmContext* ctx, size_t size, const FilterOps* ops) {
    auto* r = static_cast<FilterRec*>(memAllocZero(ctx, size));
    if (!r) return nullptr;
    r->magic = kFilterMagic;
    r->ops = ops;
    return r;
}

void filterFreeRec(VmContext* ctx, FilterRec* r) {
    if (!r) return;
    if (r->ops->finish) r->ops->finish(ctx, r);
    r->magic = 0;
    memFree(ctx, r);
}

// Answers a file whose reference the caller owns, or an error code. A file gets an added
// reference; a string or procedure is wrapped in a new file.
VmValue filterSourceFile(VmContext* ctx, VmValue source) {
    // While allocation is global, a heap source that is not global is refused, since the filter
    // file would keep a reference to it.
    if (vmIsHeap(source) && vmAllocGlobal(ctx) && !(vmObj(source)->attrs & A_GLOBAL)) return VmValue(E_invalidaccess);
    if (vmIsType(source, VT_FILE)) {
        if (!vmFileOf(source)->stream) return VmValue(E_ioerror);
        if (!(vmObj(source)->attrs & A_READ)) return VmValue(E_invalidaccess);
        objAddRef(source);
        return source;
    }
    if (vmIsType(source, VT_STRING)) return fileOpenString(ctx, vmStr(source), 0);
    if (isProcedure(source)) return fileOpenProcedure(ctx, source);
    return VmValue(E_typecheck);
}

// On success allocation mode 0 stays in force, so that the caller can build the rest of its filter
// in it; the caller must then put back *savedMode. On failure the mode is already restored here.
VmValue filterPrivateSource(VmContext* ctx, VmValue source, uint32_t* savedMode) {
    *savedMode = ctx->allocMode;
    ctx->allocMode = 0;
    const VmValue src = filterSourceFile(ctx, source);
    if (vmIsCode(src)) ctx->allocMode = *savedMode;
    return src;
}

// Takes over both the source reference and the record whatever the outcome, so makers must not
// release either afterwards. A null record is accepted and becomes E_VMerror, which lets a maker
// pass on a failed allocation directly.
VmValue filterMakeFile(VmContext* ctx, VmValue sourceFile, int sysName, int closeSource, FilterRec* r,
                       int32_t bufferSize) {
    // Counts the open files from the source downwards: 256 of them are accepted, a 257th gives
    // E_limitcheck.
    int depth = 0;
    for (VmValue v = sourceFile; vmIsType(v, VT_FILE) && vmFileOf(v)->stream && depth <= kMaxChainDepth; ++depth)
        v = vmFileOf(v)->stream->linked;
    if (!r || depth > kMaxChainDepth) {
        if (r) filterFreeRec(ctx, r);
        objRelease(ctx, sourceFile);
        return VmValue(r ? E_limitcheck : E_VMerror);
    }
    const VmValue fv = fileNew(ctx, "", -1, FM_READ, bufferSize > 0 ? bufferSize : kFilterBuffer);
    if (vmIsCode(fv)) {
        filterFreeRec(ctx, r);
        objRelease(ctx, sourceFile);
        return fv;
    }
    VmFile* f = vmFileOf(fv);
    FileStream* s = f->stream;
    s->kind = SK_FILTER;
    s->filterName = sysName;
    s->linkKind = LK_SOURCE;
    s->linked = sourceFile;
    s->closeLinked = closeSource ? 1 : 0;
    s->fill = filterFill;
    s->close = filterClose;
    s->priv = r;
    r->file = f;
    return fv;
}

// Finds the stream in the chain that sits directly on the given file, or null if there is none
// within the depth limit.
FileStream* filterLinkTo(VmValue file, VmValue below) {
    for (int depth = 0; vmIsType(file, VT_FILE) && depth <= kMaxChainDepth; ++depth) {
        FileStream* s = vmFileOf(file)->stream;
        if (!s) return nullptr;
        if (s->linked == below) return s;
        file = s->linked;
    }
    return nullptr;
}

// Shows the source's unread bytes without consuming them; the decoder takes what it used with
// filterSourceTake. Answers their count, 0 to wait, -1 at the end or -2 on an error.
int32_t filterSourcePeek(VmContext* ctx, FilterRec* r, const uint8_t** p) {
    VmFile* src = filterSourceOf(r);
    FileStream* s = src->stream;
    for (int tries = 0; tries < 64; ++tries) {
        // Buffered bytes come before the flags are looked at, so data read ahead of an error or
        // close still reaches the decoder.
        if (s->avail > 0) {
            *p = s->cur;
            return s->avail;
        }
        if (s->flags & FS_ERROR) return -2;
        if (s->flags & FS_CLOSED) return -1;
        const int got = fileFillBuffer(ctx, src);
        if (got < 1) return got == 0 ? 0 : got == -1 ? -1 : -2;
    }
    return -2;
}

// --- Parameters ----------------------------------------------------------------------------

int filterParamDict(VmValue params, VmDict** d) {
    *d = nullptr;
    // Absent parameters are no error: the dictionary stays null and the readers below answer their
    // defaults.
    if (params == 0 || vmLiteral(params) == VM_NULL || params == VM_EMPTY) return 0;
    if (!vmIsType(params, VT_DICT)) return E_typecheck;
    if (!(vmAccessOf(params) & A_READ)) return E_invalidaccess;
    *d = vmDictOf(params);
    return 0;
}

// The default is not checked against the range, so a caller can pick one outside it to detect a
// missing key: DCTDecode passes -1 with the range 0 to 1 for ColorTransform.
int filterParamInt(VmContext* ctx, VmDict* d, int sysName, int64_t def, int64_t lo, int64_t hi, int64_t* out) {
    *out = def;
    if (!d) return 0;
    const VmValue v = dictGetSysName(ctx, d, sysName);
    if (v == VM_EMPTY) return 0;
    int64_t i;
    if (!objGetIntegral64(v, &i)) return E_typecheck;
    if (i < lo || i > hi) return E_rangecheck;
    *out = i;
    return 0;
}

int filterParamBool(VmContext* ctx, VmDict* d, int sysName, bool def, bool* out) {
    *out = def;
    if (!d) return 0;
    const VmValue v = dictGetSysName(ctx, d, sysName);
    if (v == VM_EMPTY) return 0;
    if (!vmIsBool(v)) return E_typecheck;
    *out = vmLiteral(v) == VM_TRUE;
    return 0;
}

// --- Creation ------------------------------------------------------------------------------

const FilterKind* filterKindOf(int sysName) {
    for (const FilterKind& k : kKinds)
        if (k.name == sysName) return &k;
    return nullptr;
}

// Parameters are checked before the source is opened, so the early returns have no reference to
// release. After that the maker owns src.
VmValue filterCreate(VmContext* ctx, VmValue source, int sysName, VmValue params) {
    const FilterKind* k = filterKindOf(sysName);
    if (!k) return VmValue(E_rangecheck);
    VmDict* d;
    if (const int e = filterParamDict(params, &d)) return VmValue(e);
    bool closeSource;
    if (const int e = filterParamBool(ctx, d, SN_CloseSource, false, &closeSource)) return VmValue(e);
    const VmValue src = filterSourceFile(ctx, source);
    if (vmIsCode(src)) return src;
    // Only a file of the caller's is closed with the filter; a string or
    // procedure file made here belongs to the filter anyway.
    return k->make(ctx, src, d, closeSource && vmIsType(source, VT_FILE), k->canonical);
}

// --- Chains ---------------------------------------------------------------------------------

namespace {

// Releases its value on every way out of the scope, which is why resolveInto must always store a
// reference of its own.
struct Resolved {
    VmContext* ctx;
    VmValue v = 0;
    ~Resolved() { objRelease(ctx, v); }
};

int resolveInto(VmContext* ctx, const FilterChainHooks* hooks, VmValue v, Resolved* out) {
    if (hooks && hooks->resolve) {
        const VmValue r = hooks->resolve(ctx, v, hooks->data);
        if (vmIsCode(r)) return int(r);
        out->v = r;
        return 0;
    }
    objAddRef(v);
    out->v = v;
    return 0;
}

// Applies one filter over *file (replacing it; the old reference goes).
int applyOne(VmContext* ctx, VmValue* file, VmValue name, VmValue params, bool inner, const FilterChainHooks* hooks) {
    Resolved n{ctx}, p{ctx};
    if (const int e = resolveInto(ctx, hooks, name, &n)) return e;
    if (const int e = resolveInto(ctx, hooks, params, &p)) return e;
    if (!vmIsName(n.v)) return E_typecheck;
    if (p.v != VM_EMPTY && vmLiteral(p.v) != VM_NULL && !vmIsType(p.v, VT_DICT)) return E_typecheck;
    if (hooks && hooks->special) {
        // The hook answers 1 when it has dealt with the filter itself, including any change to
        // *file, 0 to go on with the ordinary creation, and anything else as an error code.
        const int r = hooks->special(ctx, file, vmLiteral(n.v), p.v, hooks->data);
        if (r == 1) return 0;
        if (r != 0) return r;
    }
    const int idx = nameSystemIndex(ctx, vmLiteral(n.v));
    const VmValue next = filterCreate(ctx, *file, idx, p.v);
    if (vmIsCode(next)) return int(next);
    // Inside the chain every link closes the one below with it (a predictor
    // stage is a filter of its own: the link is the one under it).
    if (inner)
        if (FileStream* link = filterLinkTo(next, *file)) link->closeLinked = 1;
    // The new filter holds its own reference to the file below, so this one can go. On the error
    // returns above, *file still belongs to the caller.
    objRelease(ctx, *file);
    *file = next;
    return 0;
}

}  // namespace

VmValue filterApplyOne(VmContext* ctx, VmValue source, VmValue name, VmValue params, const FilterChainHooks* hooks) {
    VmValue file = filterSourceFile(ctx, source);
    if (vmIsCode(file)) return file;
    if (const int e = applyOne(ctx, &file, name, params, false, hooks)) {
        objRelease(ctx, file);
        return VmValue(e);
    }
    return file;
}

// The first name in the array sits on the source and the last is the file answered. With no
// filters the result is the source file itself, with a reference for the caller.
VmValue filterApplyChain(VmContext* ctx, VmValue source, VmValue filters, VmValue parms, const FilterChainHooks* hooks) {
    auto absent = [](VmValue v) { return v == 0 || v == VM_EMPTY || vmLiteral(v) == VM_NULL; };
    Resolved f{ctx}, p{ctx};
    if (!absent(filters))
        if (const int e = resolveInto(ctx, hooks, filters, &f)) return VmValue(e);
    if (!absent(parms))
        if (const int e = resolveInto(ctx, hooks, parms, &p)) return VmValue(e);
    const VmValue pv = absent(p.v) ? VM_NULL : p.v;
    VmValue file = filterSourceFile(ctx, source);
    if (vmIsCode(file)) return file;
    int e = 0;
    if (absent(f.v)) {
        // no filters: the source itself
    } else if (vmIsName(f.v)) {
        // A single filter name may come with its parameters in an array of one, which is unwrapped
        // here.
        const bool single = vmIsType(pv, VT_ARRAY) && vmObj(pv)->length == 1;
        e = applyOne(ctx, &file, f.v, single ? objArrayGet(vmArr(pv), 0) : pv, false, hooks);
    } else if (vmIsType(f.v, VT_ARRAY)) {
        if (pv != VM_NULL && !vmIsType(pv, VT_ARRAY)) e = E_typecheck;
        VmArray* names = vmArr(f.v);
        for (int32_t i = 0; !e && i < names->h.length; ++i) {
            // Filters past the end of a shorter parameter array take their
            // defaults: another filter's parameters could only mislead them.
            const VmValue one = vmIsType(pv, VT_ARRAY) && i < vmObj(pv)->length ? objArrayGet(vmArr(pv), i) : VM_NULL;
            // Only filters after the first are forced to close what they read. In a chain of
            // three, closing the last closes the other two, while the source follows the first
            // filter's own CloseSource.
            e = applyOne(ctx, &file, objArrayGet(names, i), one, i > 0, hooks);
        }
    } else {
        e = E_typecheck;
    }
    if (e) {
        // Dropping the topmost file also drops the references that the partly built chain holds
        // below it.
        objRelease(ctx, file);
        return VmValue(e);
    }
    return file;
}

// --- Installation ---------------------------------------------------------------------------

namespace {
VmValue subFileSlot(VmContext* ctx, VmValue source, const char* text, int32_t length, int32_t count) {
    return filterOpenSubFile(ctx, source, reinterpret_cast<const uint8_t*>(text), length, count, nullptr, 0, 0);
}
}  // namespace

void filterInstall() {
    // Later calls do nothing, so the slots are filled and the operator registered only once.
    static bool done = false;
    if (done) return;
    done = true;
    VmSubsystemTable& t = vmSubsystems();
    t.filterEnd = filterEnd;
    t.filterCopyReusable = filterCopyReusable;
    t.filterNewASCII85Decode = filterNewASCII85Strict;
    t.filterOpenSubFile = subFileSlot;
    vmRegisterOperator(SN_filter, opFilter);
}
