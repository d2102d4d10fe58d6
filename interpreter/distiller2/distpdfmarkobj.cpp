// Named-object pdfmarks: OBJ makes a named array, dictionary or stream;
// PUT, PUTINTERVAL and APPEND fill it, CLOSE ends a stream's data, and
// Metadata gives the catalog its metadata stream. Objects OBJ defined are
// written at the end of the job when nothing wrote them before.
#include <cstdio>
#include <cstring>

#include "distforms.h"
#include "distpaint.h"
#include "filters.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// Arrays a named object may grow to: a larger index is refused before anything is allocated.
constexpr int64_t kMaxNamedArray = int64_t(1) << 24;

bool nameIs(VmValue v, const char* text) {
    const VmValue n = vmLiteral(v);
    const size_t len = std::strlen(text);
    return vmIsName(n) && size_t(nameLength(n)) == len && std::memcmp(nameText(n), text, len) == 0;
}

// The scope argument of the lookups and registrations below: 1 while a scope is open, 0 otherwise.
// Catalog is looked up with 0 whatever is open.
int scopeOf(const DistContent* c) { return c->job->scope ? 1 : 0; }

// An object reference: an executable array whose first element is the object's name.
int refName(VmValue v, VmValue* name) {
    if (!vmIsType(v, VT_ARRAY) || !(vmObj(v)->attrs & A_EXEC)) return E_typecheck;
    VmArray* a = vmArr(v);
    // For {Foo} the name is Foo. Further elements are not looked at here, whereas Metadata and the
    // named image mark insist on exactly one.
    if (a->h.length < 1 || !vmIsName(objArrayGet(a, 0))) return E_typecheck;
    *name = vmLiteral(objArrayGet(a, 0));
    return 0;
}

// The named object of a reference; undefined when there is none (create 0) or it has no value.
int named(VmContext* ctx, DistContent* c, VmValue ref, int create, DistObject** out) {
    VmValue name = 0;
    if (int e = refName(ref, &name)) return e;
    // The lookup can succeed and still give no object: 1 asks it to make one, so a null then means
    // memory ran out, while -1 asks for an existing one, so a null means the name is unknown.
    if (int e = distLookupObject(ctx, c, scopeOf(c), name, create ? 1 : -1, out)) return e;
    if (!*out) return create ? E_VMerror : E_undefined;
    return 0;
}

// A stream is told by its data file and not by its value, since the value serves as the stream's
// dictionary.
bool isStream(const DistObject* o) { return vmIsType(o->dataFile, VT_FILE); }

// A new array of the given length holding the old elements (counted) and nulls.
int grow(VmContext* ctx, DistState* s, DistObject* o, int64_t length) {
    if (length > kMaxNamedArray) return E_VMerror;
    VmArray* old = vmArr(o->value);
    // The array only grows. A PUT at index 4 of an empty array asks for length 5, and elements 0
    // to 3 read as null until something is stored there.
    if (length <= old->h.length) return 0;
    VmArray* a = vmNewArray(ctx, length, 8);
    if (!a) return E_VMerror;
    for (int64_t i = 0; i < length; ++i) a->elems[i] = VM_NULL;
    for (int64_t i = 0; i < old->h.length; ++i) {
        const VmValue v = old->elems[i];
        if (vmIsHeap(v)) objAddRef(v);
        a->elems[i] = v;
    }
    // The replaced array is handed over here instead of being released, so this has to come before
    // o->value is overwritten. It keeps its elements, which is why the loop above adds a count for
    // the new array.
    distKeepReplacedValue(ctx, s, o, o->value);
    o->value = vmVal(a);
    return 0;
}

// The value goes in unconverted, as the job keeps it past the restores of its saves (a local value
// would be freed by the restore of a save it was made in), and through the array's storage
// versions, so that a restore of global VM takes the element back.
int store(VmContext* ctx, DistObject* o, int64_t index, VmValue v) {
    VmArray* a = vmArr(o->value);
    const VmValue kept = distKeptValue(ctx, v);
    if (!kept && v) return E_VMerror;
    // The storage version is saved before the element changes, so the saved one still has the old
    // element. index must lie inside the array; PUT, PUTINTERVAL and APPEND call grow first.
    if (int e = vmSaveArrayStorage(ctx, a)) {
        if (vmIsHeap(kept)) objRelease(ctx, kept);
        return e;
    }
    const VmValue old = a->elems[index];
    a->elems[index] = kept;
    if (vmIsHeap(old)) objRelease(ctx, old);
    return 0;
}

// Each entry of a dictionary into the object's dictionary, converted; integer keys as "i%d".
int putEntries(VmContext* ctx, DistContent* c, VmDict* to, VmDict* from) {
    const VmDictStorage* st = from->storage;
    for (uint32_t i = 0; i < st->capacity; ++i) {
        VmValue k = st->keys[i];
        if (k == VM_EMPTY || k == 0) continue;
        if (!distKeyUsable(k)) return E_typecheck;
        if (vmIsInt(k)) {
            char text[24];
            // PDF dictionary keys have to be names, so the integer 7 becomes /i7.
            std::snprintf(text, sizeof text, "i%d", vmIntOf(k));
            k = nameFromCString(ctx, text);
            if (vmIsCode(k)) return int(k);
        }
        const VmValue v = distResolveValue(ctx, c, st->values[i]);
        if (vmIsCode(v)) return int(v);
        if (int e = dictPut(ctx, to, vmLiteral(k), v)) {
            if (vmIsHeap(v)) objRelease(ctx, v);
            return e;
        }
    }
    return 0;
}

void defined(VmContext* ctx, DistState* s, DistObject* o) {
    if (o->flags & DIST_OBJ_DEFINED) return;
    // The flag follows the append, so it is set only for an object that is in the list, and a
    // repeated OBJ does not list it twice.
    if (distAppendRecordNode(ctx, &s->definedList, o, 0) == 0) o->flags |= DIST_OBJ_DEFINED;
}

}  // namespace

namespace {

void freeNamedImage(VmContext* ctx, DistNamedImage* n) {
    if (n->matte && vmIsHeap(n->matte)) objRelease(ctx, n->matte);
    memFree(ctx, n);
}

}  // namespace

int distMarkObjOperands(VmContext* ctx, DistContent* c, VmArray* ops) {
    // Two pairs and one further element. The pairs may come in either order, but no other key is
    // accepted.
    if (ops->h.length != 5) return E_rangecheck;
    VmValue ref = 0, type = 0;
    const VmValue* e = ops->elems;
    if (nameIs(e[0], "_objdef") && nameIs(e[2], "type")) {
        ref = e[1];
        type = e[3];
    } else if (nameIs(e[0], "type") && nameIs(e[2], "_objdef")) {
        ref = e[3];
        type = e[1];
    } else {
        return E_rangecheck;
    }
    DistObject* o = nullptr;
    if (int x = named(ctx, c, ref, 1, &o)) return x;
    DistState* s = c->job;
    defined(ctx, s, o);
    if (nameIs(type, "array")) {
        // A repeated OBJ of the same type keeps what the object holds; another type is refused. A
        // value of null or 0 counts as not yet given.
        if (o->value != VM_NULL && o->value != 0) return vmIsType(o->value, VT_ARRAY) ? 0 : E_typecheck;
        VmArray* a = vmNewArray(ctx, 0, 8);
        if (!a) return E_VMerror;
        o->value = vmVal(a);
        return 0;
    }
    if (nameIs(type, "dict")) {
        if (o->value != VM_NULL && o->value != 0) return vmIsType(o->value, VT_DICT) ? 0 : E_typecheck;
        return distObjectDict(ctx, o, 8) ? 0 : E_VMerror;
    }
    if (nameIs(type, "stream")) {
        if (o->value != VM_NULL && o->value != 0) return isStream(o) ? 0 : E_rangecheck;
        // distMarkMetadataOperands goes by this flag to tell streams whose data may already be
        // encoded.
        o->flags |= DIST_OBJ_MARK_STREAM;
        return distBeginStream(ctx, s, o);
    }
    return 0;
}

namespace {

// Starts (or goes on with) the copy the steps hold; the source and target are let go at its end.
int copyStep(VmContext* ctx, DistMarkSteps* steps) {
    // A wait or a pushed frame leaves source and target in the steps, and the next call goes on
    // from the file's buffer. On the end or an error both are released, so the steps are ready for
    // another copy.
    const int r = distCopyFileToStream(ctx, steps->source, steps->target);
    if (r == C_input_wait || r == VM_PUSHED) return r;
    distReleaseMarkSteps(ctx, steps);
    return r;
}

int beginCopy(VmContext* ctx, DistMarkSteps* steps, int32_t phase, VmValue source, VmValue target) {
    // The copy may outlast this call, so both files are held by references of the steps' own. The
    // phase is set before the first step, because that step may already return with a wait.
    objAddRef(source);
    objAddRef(target);
    steps->source = source;
    steps->target = target;
    steps->phase = phase;
    return copyStep(ctx, steps);
}

}  // namespace

// The values are zeroed after the release, so a second call does nothing.
void distReleaseMarkSteps(VmContext* ctx, DistMarkSteps* steps) {
    for (VmValue* v : {&steps->source, &steps->target}) {
        if (*v) objRelease(ctx, *v);
        *v = 0;
    }
}

// Fills the object by its kind: an array takes an index and a value, a dictionary takes the
// entries of another, and a stream takes bytes from a string or file, or entries for its
// dictionary.
int distMarkPutOperands(VmContext* ctx, DistContent* c, VmArray* ops, DistMarkSteps* steps) {
    // Phase 8: a file's copy into a stream, called again after a wait.
    if (steps->phase == 8) return copyStep(ctx, steps);
    const int64_t n = ops->h.length;
    if (n < 1) return E_rangecheck;
    // Element 0 is the object's reference (with no operands it is the mark's name: typecheck).
    DistObject* o = nullptr;
    if (int e = named(ctx, c, ops->elems[0], 0, &o)) return e;
    if (o->value == VM_NULL || o->value == 0) return E_undefined;
    if (vmIsType(o->value, VT_ARRAY)) {
        // Reference, index, value and one further element; the other kinds have no index and so
        // three.
        if (n != 4) return E_rangecheck;
        const VmValue index = ops->elems[1];
        if (!vmIsInteger(index)) return E_typecheck;
        const int64_t at = vmIntValue(index);
        if (at < 0) return E_rangecheck;
        if (int e = grow(ctx, c->job, o, at + 1)) return e;
        return store(ctx, o, at, ops->elems[2]);
    }
    if (n != 3) return E_rangecheck;
    const VmValue v = ops->elems[1];
    if (isStream(o)) {
        if (vmIsType(v, VT_STRING)) {
            const VmString* str = vmStr(v);
            return str->h.length ? fileWriteBytes(ctx, o->dataFile, str->chars, int32_t(str->h.length)) : 0;
        }
        if (vmIsType(v, VT_FILE)) return beginCopy(ctx, steps, 8, v, o->dataFile);
        // A dictionary put into a stream goes on to putEntries and adds to the stream's own
        // dictionary.
        if (!vmIsType(v, VT_DICT)) return E_typecheck;
    } else if (!vmIsType(v, VT_DICT)) {
        return E_typecheck;
    }
    VmDict* d = distObjectDict(ctx, o, 8);
    if (!d) return E_typecheck;
    return putEntries(ctx, c, d, vmDictOf(v));
}

int distMarkPutIntervalOperands(VmContext* ctx, DistContent* c, VmArray* ops) {
    if (ops->h.length != 4) return E_rangecheck;
    DistObject* o = nullptr;
    if (int e = named(ctx, c, ops->elems[0], 0, &o)) return e;
    const VmValue index = ops->elems[1], from = ops->elems[2];
    if (!vmIsType(o->value, VT_ARRAY) || !vmIsInteger(index) || !vmIsType(from, VT_ARRAY)) return E_typecheck;
    const int64_t at = vmIntValue(index), count = vmArr(from)->h.length;
    if (at < 0) return E_rangecheck;
    // Grown once for the whole interval. Three elements put at 2 into an array of length 1 make
    // length 5, with element 1 null.
    if (int e = grow(ctx, c->job, o, at + count)) return e;
    for (int64_t i = 0; i < count; ++i)
        if (int e = store(ctx, o, at + i, vmArr(from)->elems[i])) return e;
    return 0;
}

int distMarkAppendOperands(VmContext* ctx, DistContent* c, VmArray* ops) {
    if (ops->h.length != 3) return E_rangecheck;
    DistObject* o = nullptr;
    if (int e = named(ctx, c, ops->elems[0], 0, &o)) return e;
    if (!vmIsType(o->value, VT_ARRAY)) return E_typecheck;
    const int64_t at = vmArr(o->value)->h.length;
    // Converted before it is stored, unlike PUT's array elements. store keeps its own through
    // distKeptValue, so this reference is released below on success and on failure.
    const VmValue v = distResolveValue(ctx, c, ops->elems[1]);
    if (vmIsCode(v)) return int(v);
    int e = grow(ctx, c->job, o, at + 1);
    if (!e) e = store(ctx, o, at, v);
    if (vmIsHeap(v)) objRelease(ctx, v);
    return e;
}

int distMarkCloseOperands(VmContext* ctx, DistContent* c, VmArray* ops) {
    if (ops->h.length != 2) return E_rangecheck;
    DistObject* o = nullptr;
    if (int e = named(ctx, c, ops->elems[0], 0, &o)) return e;
    if (!isStream(o)) return E_typecheck;
    return distCloseStreamData(ctx, o);
}

namespace {

// A metadata stream is read as it stands: a stream OBJ made is written without compression or
// ASCII85, so the data its encoders already took is decoded back into a plain spill file.
int unfilterStream(VmContext* ctx, DistState* s, DistObject* o) {
    o->flags |= DIST_OBJ_NO_COMPRESS | DIST_OBJ_NO_ASCII85;
    VmDict* d = vmDictOf(o->value);
    const VmValue filter = dictGetSysName(ctx, d, SN_Filter);
    if (filter == VM_EMPTY) return 0;
    // The decoders in the order /Filter lists them; only what this writer's encoders make.
    int decoders[2];
    int count = 0;
    const VmValue* names = vmIsType(filter, VT_ARRAY) ? vmArr(filter)->elems : &filter;
    const int64_t listed = vmIsType(filter, VT_ARRAY) ? vmArr(filter)->h.length : 1;
    // Two is the size of decoders. A longer list, another filter or DecodeParms leaves the data
    // encoded and Filter in place, so the two still agree.
    if (listed > 2) return 0;
    for (int64_t i = 0; i < listed; ++i) {
        int sys = -1;
        for (int k : {int(SN_FlateDecode), int(SN_LZWDecode), int(SN_ASCII85Decode)})
            if (vmLiteral(names[i]) == nameSystem(ctx, k)) sys = k;
        if (sys < 0 || dictGetSysName(ctx, d, SN_DecodeParms) != VM_EMPTY) return 0;
        decoders[count++] = sys;
    }
    // Closing first makes the encoders hand their last bytes to the spill file, which is then read
    // from the start.
    if (int e = distCloseStreamData(ctx, o)) return e;
    VmFile* spill = vmFileOf(o->spillFile);
    if (int e = fileSeek(ctx, spill, 0)) return e;
    VmValue top = o->spillFile;
    // The loop releases top each time it is wrapped, so the object's own reference to the spill
    // file must not be the one used up.
    objAddRef(top);
    int e = 0;
    for (int i = 0; i < count && !e; ++i) {
        DistGlobalAlloc global(ctx);
        // Each decoder reads from the one before. For [/ASCII85Decode /FlateDecode] the spill file
        // is wrapped in ASCII85 first and Flate goes on top of it, so reading top gives the plain
        // bytes.
        const VmValue f = filterCreate(ctx, top, decoders[i], VM_NULL);
        objRelease(ctx, top);
        if (vmIsCode(f)) return int(f);
        top = f;
    }
    char base[24];
    std::snprintf(base, sizeof base, "cu%u", o->id);
    const VmValue plain = distCreateTempFile(ctx, s, base);
    if (vmIsCode(plain)) {
        objRelease(ctx, top);
        return int(plain);
    }
    e = distCopyFileToStream(ctx, top, plain);
    // Nothing holds the state to resume this copy, so a wait counts as an error.
    if (e == C_input_wait || e == VM_PUSHED) e = E_ioerror;
    objRelease(ctx, top);
    if (e) {
        // The object still has its old spill file and Filter, as both are replaced only after the
        // copy succeeded.
        fileClose(ctx, vmFileOf(plain), 0);
        objRelease(ctx, plain);
        return e;
    }
    fileClose(ctx, spill, 0);  // deleted on close
    objRelease(ctx, o->spillFile);
    o->spillFile = plain;
    dictUndef(ctx, d, nameSystem(ctx, SN_Filter));
    return 0;
}

}  // namespace

int distMarkMetadataOperands(VmContext* ctx, DistContent* c, VmArray* ops) {
    // Operands of another form are passed over without an error: the mark must be {Catalog} {name}
    // and one further element.
    if (ops->h.length != 3) return 0;
    VmValue first = 0, second = 0;
    for (int k = 0; k < 2; ++k) {
        const VmValue v = ops->elems[k];
        if (!vmIsType(v, VT_ARRAY) || !(vmObj(v)->attrs & A_EXEC) || vmArr(v)->h.length != 1) return 0;
        const VmValue n = objArrayGet(vmArr(v), 0);
        if (!vmIsName(n) || n == vmLiteral(n)) return 0;
        (k ? second : first) = vmLiteral(n);
    }
    if (!nameIs(first, "Catalog")) return 0;
    DistObject* stream = nullptr;
    if (distLookupObject(ctx, c, scopeOf(c), second, -1, &stream) || !stream || !stream->spillFile) return 0;
    if (stream->flags & DIST_OBJ_MARK_STREAM)
        if (int e = unfilterStream(ctx, c->job, stream)) return e;
    DistObject* catalog = nullptr;
    if (int e = distLookupObject(ctx, c, 0, nameFromCString(ctx, "Catalog"), 1, &catalog)) return e;
    VmDict* d = catalog ? distObjectDict(ctx, catalog, 12) : nullptr;
    if (!d) return E_VMerror;
    // The stream is written before the catalog gets its reference, so a failed write leaves the
    // catalog's Metadata as it was.
    if (int e = distWriteObject(ctx, c, stream)) return e;
    const VmValue ref = distObjectRefName(ctx, c->job, stream);
    if (vmIsCode(ref)) return int(ref);
    return dictPut(ctx, d, nameFromCString(ctx, "Metadata"), ref);
}

// Gives 0 at the end of the source, C_input_wait or VM_PUSHED when it has to be called again, and
// otherwise an error. The position is kept in the source's buffer, so a repeated call with the
// same files goes on where the last one stopped.
int distCopyFileToStream(VmContext* ctx, VmValue source, VmValue data) {
    if (!vmIsType(source, VT_FILE)) return E_typecheck;
    VmFile* file = vmFileOf(source);
    FileStream* s = file->stream;
    if (!s) return E_ioerror;
    for (;;) {
        if (s->flags & FS_ERROR) return E_ioerror;
        // What the buffer holds goes first, so that a wait loses nothing.
        while (s->avail > 0) {
            const int32_t n = s->avail;
            if (int e = fileWriteBytes(ctx, data, s->cur, n)) return e;
            s->cur += n;
            s->avail -= n;
        }
        // Tested after the buffer is emptied, as the last bytes may arrive together with the end
        // mark.
        if (s->flags & (FS_EOD | FS_CLOSED)) return 0;
        const VmFrame* before = ctx->topFrame;
        const int r = fileFillBuffer(ctx, file);
        if (r > 0) continue;
        // A zero from the fill means no bytes yet. A changed top frame shows that something was
        // pushed which has to run first; otherwise the input itself is waiting.
        if (r == 0) return ctx->topFrame != before ? VM_PUSHED : C_input_wait;
        if (r == -2) return E_ioerror;
        return 0;
    }
}

int distWriteDefinedObjects(VmContext* ctx, DistContent* c) {
    DistState* s = c->job;
    int e = 0;
    // Stops at the first error; the list is freed in either case.
    for (DistRecordNode* n = s->definedList.head; n && !e; n = n->next)
        if (!(n->record->flags & DIST_OBJ_WRITTEN)) e = distWriteObject(ctx, c, n->record);
    distFreeRecordNodes(ctx, &s->definedList);
    return e;
}

namespace {

// A string's bytes at once, or a file's copied to its end in the given phase (called again
// after a wait); then the newline follows in the next phase.
int streamData(VmContext* ctx, DistMarkSteps* steps, int32_t copyPhase, VmValue source, VmValue data) {
    // Sets the phase to copyPhase for a file and leaves it alone for a string, so the caller sets
    // the phase itself once this returns 0.
    if (vmIsType(source, VT_FILE)) return beginCopy(ctx, steps, copyPhase, source, data);
    if (!vmIsType(source, VT_STRING)) return E_typecheck;
    const VmString* str = vmStr(source);
    return str->h.length ? fileWriteBytes(ctx, data, str->chars, int32_t(str->h.length)) : 0;
}

}  // namespace

// Makes a PostScript XObject and calls it from the content. It may be entered several times for
// one mark: the phase tells where to go on, the objects made so far are kept in steps, and the
// operands are read anew at each entry.
int distMarkPostScriptOperands(VmContext* ctx, DistContent* c, DeviceNode* node, VmArray* ops, DistMarkSteps* steps) {
    DistState* s = c->job;
    VmValue source = VM_EMPTY, level1 = VM_EMPTY;
    for (int64_t i = 0; i + 1 < ops->h.length; i += 2) {
        if (nameIs(ops->elems[i], "DataSource")) source = ops->elems[i + 1];
        else if (nameIs(ops->elems[i], "Level1")) level1 = ops->elems[i + 1];
    }
    // Phases: 0 the checks and the Level1 stream, 3 its file's copy, 4 its newline; 6 the main
    // stream, 5 its file's copy, 1 its end and the use.
    if (steps->phase == 0) {
        if (!(s->switches & DIST_SW_ALLOW_PS_XOBJECTS)) {
            static const char kText[] = "%%[ /AllowPSXObjects is false in job option settings ]%%\n";
            osWriteMessage(ctx, kText, int32_t(sizeof kText - 1));
            return E_undefined;
        }
        if (source == VM_EMPTY) return E_rangecheck;
        if (!vmIsHeap(source)) return E_typecheck;
        if (int e = distBeginContentMarked(ctx, c)) return e;
        if (int e = distSyncContent(ctx, c, node, 1)) return e;
        steps->phase = 6;
        if (level1 != VM_EMPTY) {
            if (!vmIsType(level1, VT_STRING) && !vmIsType(level1, VT_FILE)) return E_typecheck;
            VmDict* fd = nullptr;
            VmValue fdata = 0;
            if (int e = distNewStreamObject(ctx, s, &steps->first, 4, &fd, &fdata)) return e;
            steps->phase = 4;
            // A wait is a nonzero result too: it returns from here with phase 3, and the next
            // entry finishes the copy in the branch below. A string, or a file copied in one go,
            // passes on to phase 4.
            if (int e = streamData(ctx, steps, 3, level1, fdata)) return e;
            steps->phase = 4;
        }
    }
    if (steps->phase == 3) {
        if (int e = copyStep(ctx, steps)) return e;
        steps->phase = 4;
    }
    if (steps->phase == 4) {
        if (int e = fileWriteString(ctx, steps->first->dataFile, "\n")) return e;
        steps->phase = 6;
    }
    if (steps->phase == 6) {
        if (!vmIsType(source, VT_STRING) && !vmIsType(source, VT_FILE)) return E_typecheck;
        VmValue data = 0;
        if (int e = distNewStreamObject(ctx, s, &steps->object, 6, &steps->dict, &data)) return e;
        // streamData turns this into 5 when the source is a file, so after a wait the copy is
        // resumed and the stream object is not made twice.
        steps->phase = 1;
        if (int e = streamData(ctx, steps, 5, source, data)) return e;
        steps->phase = 1;
    }
    if (steps->phase == 5) {
        if (int e = copyStep(ctx, steps)) return e;
        steps->phase = 1;
    }
    DistObject* first = steps->first;
    DistObject* o = steps->object;
    VmDict* d = steps->dict;
    if (int e = fileWriteString(ctx, o->dataFile, "\n")) return e;
    if (first) {
        const VmValue ref = distObjectRefName(ctx, s, first);
        if (vmIsCode(ref)) return int(ref);
        if (int e = dictPut(ctx, d, nameFromCString(ctx, "Level1"), ref)) return e;
        if (int e = distWriteObject(ctx, c, first)) return e;
    }
    if (int e = dictPut(ctx, d, nameFromCString(ctx, "Subtype"), nameFromCString(ctx, "PS"))) return e;
    if (int e = dictPut(ctx, d, nameFromCString(ctx, "Type"), nameFromCString(ctx, "XObject"))) return e;
    char text[24];
    // With the counter at 2 the name is PS3. This function does not change the counter again
    // before the Do is written, so the operator and the resource agree on the name.
    std::snprintf(text, sizeof text, "PS%d", ++s->psCounter);
    const VmValue name = nameFromCString(ctx, text);
    if (vmIsCode(name)) return int(name);
    if (int e = distRegisterObjectName(ctx, s, o, 0, name)) return e;
    if (!c->resources[DIST_RES_XOBJECT])
        if (int e = distResetResources(ctx, c)) return e;
    const VmValue ref = distObjectRefName(ctx, s, o);
    if (vmIsCode(ref)) return int(ref);
    if (int e = dictPut(ctx, c->resources[DIST_RES_XOBJECT], name, ref)) return e;
    // The content is brought up to date again: a wait may have come between.
    if (int e = distSyncContent(ctx, c, node, 1)) return e;
    std::snprintf(text, sizeof text, "/PS%d Do\n", s->psCounter);
    if (int e = distWriteContentString(ctx, c, text)) return e;
    return distWriteObject(ctx, c, o);
}

// Records the name and mask settings for an image that is still to come; distTakePendingImage
// hands them over.
int distMarkNamedImageOperands(VmContext* ctx, DistContent* c, VmArray* ops) {
    DistState* s = c->job;
    const int64_t n = ops->h.length;
    if (!(n & 1)) return E_rangecheck;
    if (n == 1) return E_undefined;
    VmValue ref = VM_EMPTY;
    for (int64_t i = 0; i + 1 < n; i += 2)
        if (nameIs(ops->elems[i], "_objdef")) ref = ops->elems[i + 1];
    if (ref == VM_EMPTY) return E_undefined;
    if (!vmIsType(ref, VT_ARRAY) || !(vmObj(ref)->attrs & A_EXEC) || vmArr(ref)->h.length != 1 ||
        !vmIsName(objArrayGet(vmArr(ref), 0)))
        return E_rangecheck;
    auto* entry = static_cast<DistNamedImage*>(memAllocZero(ctx, sizeof(DistNamedImage)));
    if (!entry) return E_VMerror;
    entry->name = vmLiteral(objArrayGet(vmArr(ref), 0));
    DistNamedImage** pending = distPendingImages(s);
    // The entry goes to the front of the list, so the latest mark is taken first. From here the
    // list owns it, and the error returns below need not free it.
    entry->next = *pending;
    *pending = entry;
    // The name stands for an object from here on (a later mark may refer to it before the image
    // comes); the image XObject takes the name when it is written.
    DistObject* named = nullptr;
    if (int e = distNewObjectWithDict(ctx, s, &named, 3, nullptr)) return e;
    if (int e = distRegisterObjectName(ctx, s, named, scopeOf(c), entry->name)) return e;
    if (int e = distApplyObjdef(ctx, c, ops, named)) return e;
    // Without the switch, or at a requested level of 13 or less, SMask, Matte and IsSoftMask are
    // refused; a mark without them still names its image.
    const bool allowed = (s->switches & DIST_SW_ALLOW_TRANSPARENCY) && distLevelRequested(s) > 13;
    for (int64_t i = 0; i + 1 < n; i += 2) {
        const VmValue k = ops->elems[i], v = ops->elems[i + 1];
        const bool mask = nameIs(k, "SMask"), matte = nameIs(k, "Matte"), soft = nameIs(k, "IsSoftMask");
        if (!mask && !matte && !soft) continue;
        if (!allowed) return E_undefined;
        if (mask) {
            if (!vmIsType(v, VT_ARRAY)) return E_typecheck;
            if (vmArr(v)->h.length != 1 || !vmIsName(objArrayGet(vmArr(v), 0))) return E_rangecheck;
            DistObject* o = nullptr;
            if (int e = distLookupObject(ctx, c, scopeOf(c), vmLiteral(objArrayGet(vmArr(v), 0)), -1, &o)) return e;
            if (!o) return E_undefined;
            entry->softMask = distObjectRefName(ctx, s, o);
            if (vmIsCode(entry->softMask)) return int(entry->softMask);
        } else if (matte) {
            if (!vmIsType(v, VT_ARRAY)) return E_typecheck;
            const VmValue m = distResolveValue(ctx, c, v);
            if (vmIsCode(m)) return int(m);
            if (entry->matte && vmIsHeap(entry->matte)) objRelease(ctx, entry->matte);
            entry->matte = m;
        } else {
            if (!vmIsBool(v)) return E_typecheck;
            // What is owed to the content goes out before a soft mask stops its writing.
            if (c->layerNode)
                if (int e = distPaintPending(ctx, c, c->layerNode)) return e;
            if (int e = distEndText(ctx, c)) return e;
            if (int e = distWritePendingSave(ctx, c)) return e;
            entry->isSoftMask = v == VM_TRUE;
        }
    }
    // A soft mask has no soft mask of its own; only a soft mask keeps a Matte.
    if (entry->isSoftMask && entry->softMask) return E_undefined;
    if (!entry->isSoftMask && entry->matte) {
        if (vmIsHeap(entry->matte)) objRelease(ctx, entry->matte);
        entry->matte = 0;
    }
    return 0;
}

// Applies the latest pending entry to an image's dictionary. The entry is off the list before
// anything can fail and is freed on success and on failure.
int distTakePendingImage(VmContext* ctx, DistContent* c, DistObject* image) {
    DistState* s = c->job;
    DistNamedImage** pending = distPendingImages(s);
    DistNamedImage* entry = *pending;
    if (!entry) return 0;
    *pending = entry->next;
    int e = distRegisterObjectName(ctx, s, image, scopeOf(c), entry->name);
    VmDict* d = e ? nullptr : distObjectDict(ctx, image, 12);
    if (!e && !d) e = E_VMerror;
    if (!e && entry->softMask) e = dictPut(ctx, d, nameFromCString(ctx, "SMask"), entry->softMask);
    if (!e && entry->matte) {
        e = dictPut(ctx, d, nameFromCString(ctx, "Matte"), entry->matte);
        // The dictionary owns the value now; zeroing it keeps freeNamedImage from releasing it as
        // well. After a failed put it is still set and is freed with the entry.
        if (!e) entry->matte = 0;
    }
    freeNamedImage(ctx, entry);
    return e;
}

// Uses up an entry without applying its SMask and Matte; with a null image the entry is just
// dropped.
int distTakePendingImageName(VmContext* ctx, DistContent* c, DistObject* image) {
    DistState* s = c->job;
    DistNamedImage** pending = distPendingImages(s);
    DistNamedImage* entry = *pending;
    if (!entry) return 0;
    *pending = entry->next;
    const int e = image ? distRegisterObjectName(ctx, s, image, scopeOf(c), entry->name) : 0;
    freeNamedImage(ctx, entry);
    return e;
}

namespace {

void dropTaken(VmContext* ctx, DistNamedImage** list) {
    // at points to the link that leads to the current entry, so the head and later entries are
    // unlinked alike, and after an unlink it already leads to the next one.
    for (DistNamedImage** at = list; *at;) {
        DistNamedImage* n = *at;
        // An entry whose name the restore took goes whole; a lost mask or matte is only cleared,
        // and the image can still get its name.
        if (distTakenByRestore(ctx, n->name)) {
            *at = n->next;
            freeNamedImage(ctx, n);
            continue;
        }
        if (distTakenByRestore(ctx, n->softMask)) n->softMask = 0;
        if (distTakenByRestore(ctx, n->matte)) {
            objRelease(ctx, n->matte);
            n->matte = 0;
        }
        at = &n->next;
    }
}

}  // namespace

// Pending images wait in the job's list and in the lists of the scopes, so the chain of outer
// scopes is followed as well.
void distDropNamedImagesTaken(VmContext* ctx, DistState* s) {
    dropTaken(ctx, &s->namedImages);
    for (DistScope* scope = s->scope; scope; scope = scope->outer) dropTaken(ctx, &scope->namedImages);
}

void distFreeNamedImageList(VmContext* ctx, DistNamedImage** list) {
    // The entry is unlinked before it is freed, and the list ends empty, so a second call finds
    // nothing to free.
    while (DistNamedImage* n = *list) {
        *list = n->next;
        freeNamedImage(ctx, n);
    }
}

void distFreeNamedImages(VmContext* ctx, DistState* s) {
    distFreeNamedImageList(ctx, &s->namedImages);
    for (DistScope* scope = s->scope; scope; scope = scope->outer) distFreeNamedImageList(ctx, &scope->namedImages);
}
