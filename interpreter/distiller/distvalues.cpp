// Values made fit for PDF objects, pdfmark key/value pairs, and small value
// operations. The conversion keeps its own stack: a job can nest arrays as
// deep as its memory allows.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <unicode/ustring.h>

#include "diststate.h"
#include "vmnames.h"

namespace {

// Steps that need no copy: a procedure of one name stands for that name made
// executable; an executable name that finds an object becomes its reference name.
// Answers the value with a reference for the caller, or an error code.
VmValue resolveName(VmContext* ctx, DistContent* content, VmValue v) {
    if (vmIsType(v, VT_ARRAY) && (vmObj(v)->attrs & A_EXEC) && vmArr(v)->h.length > 0) {
        const VmValue first = objArrayGet(vmArr(v), 0);
        if (vmIsName(first)) v = first | VM_EXECBIT;
    }
    if (vmIsName(v) && (v & VM_EXECBIT)) {
        // The lookup runs with create 0, which still makes page records, so a reference to a page
        // not yet written resolves. A name that finds nothing is no error and stays an executable
        // name. Names carry no reference, hence no objAddRef on these paths.
        DistObject* o = nullptr;
        const int e = distLookupObject(ctx, content, 1, v, 0, &o);
        if (e) return VmValue(e);
        if (o) return distObjectRefName(ctx, content->job, o);
        return v;
    }
    objAddRef(v);
    return v;
}

// One composite being filled: source is the job's value, target its copy. The field next is an
// element index for an array and a raw slot index, empty slots included, for a dictionary.
struct Frame {
    VmValue source;
    VmValue target;
    uint32_t next;
};

// Has no destructor, so distResolveValue frees the frames itself. Pushing may move them, which
// makes any Frame reference taken earlier invalid.
struct Stack {
    VmContext* ctx;
    Frame* frames = nullptr;
    uint32_t depth = 0;
    uint32_t capacity = 0;
    bool push(const Frame& f) {
        if (depth == capacity) {
            // Grows 32, 64, 128 and so on. If doubling wraps around, the comparison fails the
            // push; on this and on a failed allocation the old frames are still intact.
            const uint32_t cap = capacity ? capacity * 2 : 32;
            if (cap < capacity) return false;
            auto* p = static_cast<Frame*>(memAlloc(ctx, size_t(cap) * sizeof(Frame)));
            if (!p) return false;
            if (depth) std::memcpy(p, frames, size_t(depth) * sizeof(Frame));
            memFree(ctx, frames);
            frames = p;
            capacity = cap;
        }
        frames[depth++] = f;
        return true;
    }
};

// One value's result: either finished (shared, copied string, rebuilt global array)
// or a new empty composite whose frame the caller pushes.
int convertOne(VmContext* ctx, DistContent* content, VmValue v, VmValue* result, bool* open) {
    *open = false;
    const VmValue named = resolveName(ctx, content, v);
    if (vmIsCode(named)) return int(named);
    // A changed value is a finished name, and a value outside the heap needs no copy. What goes on
    // from here is a heap object that resolveName returned as it was.
    if (named != v || !vmIsHeap(v)) {
        *result = named;
        return 0;
    }
    objRelease(ctx, named);  // the reference resolveName took
    VmObject* o = vmObj(v);
    // Global objects are shared by reference, except arrays, whose elements may be names that need
    // resolving. Only that one level is rebuilt: an array inside a global array is shared as it
    // is.
    if (o->attrs & A_GLOBAL) {
        if (o->type != VT_ARRAY) {
            objAddRef(v);
            *result = v;
            return 0;
        }
        // Rebuilt in global VM, each element through the name steps only.
        const VmArray* a = vmArr(v);
        VmArray* b = vmNewArray(ctx, a->h.length, 8);
        if (!b) return E_VMerror;
        b->h.attrs = (b->h.attrs & ~uint32_t(A_EXEC)) | (a->h.attrs & A_EXEC);
        for (int32_t i = 0; i < a->h.length; ++i) {
            const VmValue e = resolveName(ctx, content, a->elems[i]);
            if (vmIsCode(e)) {
                // Releasing the new array also lets go of the elements already placed in it.
                objRelease(ctx, vmVal(b));
                return int(e);
            }
            b->elems[i] = e;
        }
        *result = vmVal(b);
        return 0;
    }
    switch (o->type) {
    case VT_STRING: {
        const VmString* s = vmStr(v);
        VmString* c = vmNewStringFrom(ctx, s->chars, size_t(s->h.length), 8);
        if (!c) return E_VMerror;
        *result = vmVal(c);
        return 0;
    }
    case VT_ARRAY: {
        VmArray* b = vmNewArray(ctx, vmArr(v)->h.length, 8);
        if (!b) return E_VMerror;
        b->h.attrs = (b->h.attrs & ~uint32_t(A_EXEC)) | (o->attrs & A_EXEC);
        *result = vmVal(b);
        *open = vmArr(v)->h.length > 0;
        return 0;
    }
    case VT_DICT: {
        // The storage pointer may be null for a dictionary, so it is tested here and in the walk.
        // An empty dictionary is made with capacity 1 and is not left open.
        const VmDictStorage* st = vmDictOf(v)->storage;
        VmDict* d = vmNewDict(ctx, st && st->count ? st->count : 1, 8);
        if (!d) return E_VMerror;
        *result = vmVal(d);
        *open = st && st->count > 0;
        return 0;
    }
    // Other heap types are not copied: the result shares the job's object and holds its own
    // reference.
    default:
        objAddRef(v);
        *result = v;
        return 0;
    }
}

// Whether the walk can meet a value twice: one held more than once, or an array whose
// elements other arrays share (getinterval).
bool heldTwice(VmValue v) {
    if (!vmIsHeap(v)) return false;
    if (vmObj(v)->refs > 1) return true;
    return vmIsType(v, VT_ARRAY) && vmArr(v)->storage && vmArr(v)->storage->refs > 1;
}

// The copy of distKeptValue: each local object once (a shared one, or one that holds itself,
// gets the one copy), at most kKeptDepth levels down. A failed copy lets go of what it made.
constexpr int kKeptDepth = 64;
// Returns a counted value, or 0 for failure. A source value can itself be 0, so callers take 0 as
// failure only when the source was not 0.
VmValue keptCopy(VmContext* ctx, VmValue v, int depth, std::unordered_map<const VmObject*, VmValue>* done) {
    if (!vmIsHeap(v)) return v;
    if (vmObj(v)->attrs & A_GLOBAL) {
        objAddRef(v);
        return v;
    }
    // Looked up before the depth test, so an object already copied is found at any depth. The map
    // holds no references of its own; each use adds one.
    if (const auto at = done->find(vmObj(v)); at != done->end()) {
        objAddRef(at->second);
        return at->second;
    }
    // The outermost value is at depth 0, so local objects at depth 64 are still copied, and those
    // at depth 65 become null instead of failing the copy.
    if (depth > kKeptDepth) return VM_NULL;
    if (vmIsType(v, VT_STRING)) {
        VmString* s = vmNewStringFrom(ctx, vmStr(v)->chars, size_t(std::max(vmStr(v)->h.length, 0)), 8);
        if (!s) return 0;
        s->h.attrs = (s->h.attrs & ~uint32_t(A_EXEC)) | (vmObj(v)->attrs & A_EXEC);
        done->emplace(vmObj(v), vmVal(s));
        return vmVal(s);
    }
    if (vmIsType(v, VT_ARRAY)) {
        VmArray* a = vmArr(v);
        const int32_t n = std::max(a->h.length, 0);
        VmArray* c = vmNewArray(ctx, n, 8);
        if (!c) return 0;
        c->h.attrs = (c->h.attrs & ~uint32_t(A_EXEC)) | (vmObj(v)->attrs & A_EXEC);
        // The array must hold valid values before the recursion, because a child that refers back
        // to it receives this unfinished copy, and a failure releases it half filled.
        for (int32_t i = 0; i < n; ++i) c->elems[i] = VM_NULL;
        // Noted before the children are copied: an array that contains itself then finds its own
        // copy instead of recursing.
        done->emplace(vmObj(v), vmVal(c));
        for (int32_t i = 0; i < n; ++i) {
            const VmValue e = keptCopy(ctx, a->elems[i], depth + 1, done);
            if (!e && a->elems[i]) {
                objRelease(ctx, vmVal(c));
                return 0;
            }
            c->elems[i] = e;
        }
        return vmVal(c);
    }
    if (vmIsType(v, VT_DICT)) {
        VmDictStorage* st = vmDictOf(v)->storage;
        VmDict* c = vmNewDict(ctx, st && st->count ? int64_t(st->count) : 1, 8);
        if (!c) return 0;
        done->emplace(vmObj(v), vmVal(c));
        for (uint32_t i = 0; st && i < st->capacity; ++i) {
            const VmValue k = st->keys[i];
            // Entries whose key is a heap object, strings included, are left out of the copy, so
            // the dictionary holds none of the job's objects as keys.
            if (k == VM_EMPTY || k == VM_NULL || vmIsHeap(k)) continue;
            const VmValue e = keptCopy(ctx, st->values[i], depth + 1, done);
            if (!e && st->values[i]) {
                objRelease(ctx, vmVal(c));
                return 0;
            }
            if (dictPut(ctx, c, k, e)) {
                objRelease(ctx, e);
                objRelease(ctx, vmVal(c));
                return 0;
            }
        }
        return vmVal(c);
    }
    return VM_NULL;
}

}  // namespace

// Unlike distResolveValue this resolves no names and accepts a value that holds itself. Failure is
// a plain 0, not an error code.
VmValue distKeptValue(VmContext* ctx, VmValue value) {
    std::unordered_map<const VmObject*, VmValue> done;
    return keptCopy(ctx, value, 0, &done);
}

// A string is the only heap object accepted as a key; names and other values outside the heap
// pass.
bool distKeyUsable(VmValue key) { return !vmIsHeap(key) || vmIsType(key, VT_STRING); }

bool distGlobalSaveOpen(VmContext* ctx) { return ctx->g->innermostGlobalSave != nullptr; }

// Covers heap objects and names, both judged by whether they existed before the global save. Other
// values are never taken.
bool distTakenByRestore(VmContext* ctx, VmValue v) {
    if (vmIsHeap(v)) return !vmPredatesGlobalSave(ctx, v);
    return vmIsName(v) && !vmNamePredatesGlobalSave(ctx, v);
}

// The caller owns the result and must test it with vmIsCode before use. On failure nothing of the
// copy is left, and the source value is only read.
VmValue distResolveValue(VmContext* ctx, DistContent* content, VmValue value) {
    VmValue root = 0;
    bool open = false;
    int e = convertOne(ctx, content, value, &root, &open);
    if (e) return VmValue(e);
    if (!open) return root;
    Stack stack{ctx};
    if (!stack.push(Frame{value, root, 0})) {
        objRelease(ctx, root);
        return VmValue(E_VMerror);
    }
    // A value that holds itself has no PDF form: it is refused when the walk meets it again
    // inside itself. One met twice elsewhere is copied once and shared, as the job shares it,
    // so that values built by doubling stay as small as they are. Only values that can be met
    // twice are noted.
    std::unordered_set<const VmObject*> inside{vmObj(value)};
    std::unordered_map<const VmObject*, VmValue> copied;
    // The top frame yields one child per round. For [[1 2] 3] the inner array is created empty,
    // placed at index 0 and pushed; its frame takes 1 and 2 and is popped, then the outer frame
    // goes on with 3.
    while (stack.depth > 0 && !e) {
        Frame& f = stack.frames[stack.depth - 1];
        VmValue child = VM_EMPTY;
        VmValue key = VM_EMPTY;
        if (vmIsType(f.source, VT_ARRAY)) {
            const VmArray* a = vmArr(f.source);
            if (f.next < uint32_t(a->h.length)) child = a->elems[f.next];
        } else {
            const VmDictStorage* st = vmDictOf(f.source)->storage;
            while (st && f.next < st->capacity && (st->keys[f.next] == VM_EMPTY || st->keys[f.next] == VM_NULL))
                ++f.next;
            if (st && f.next < st->capacity) {
                key = st->keys[f.next];
                child = st->values[f.next];
            }
        }
        // VM_EMPTY, set before the search, means the source has no more children.
        if (child == VM_EMPTY) {
            // A finished source moves from "inside" to "copied", so meeting it later is sharing
            // and no longer a loop. The map keeps the copy uncounted, which works because the tree
            // under root holds it.
            if (heldTwice(f.source)) {
                inside.erase(vmObj(f.source));
                copied.emplace(vmObj(f.source), f.target);
            }
            --stack.depth;
            continue;
        }
        // Advanced and copied out while f is valid: the push further down may move the frames.
        const uint32_t index = f.next++;
        const VmValue source = f.source, target = f.target;
        // A key a PDF dictionary cannot have (a composite object) is refused: kept, it would hold
        // the job's own object in the copy.
        if (!vmIsType(target, VT_ARRAY) && !distKeyUsable(key)) {
            e = E_typecheck;
            break;
        }
        VmValue result = 0;
        open = false;
        const bool shared = heldTwice(child);
        // An array whose element 0 is the array itself has two references, so it counts as shared,
        // is found here and ends the walk with E_typecheck.
        if (shared && inside.count(vmObj(child))) {
            e = E_typecheck;
            break;
        }
        // Only composites that had a frame are in this map. A string or an empty array met twice
        // is therefore converted again each time.
        if (const auto done = shared ? copied.find(vmObj(child)) : copied.end(); done != copied.end()) {
            result = done->second;
            objAddRef(result);
        } else {
            e = convertOne(ctx, content, child, &result, &open);
        }
        if (e) break;
        // The child goes into its place at once, so one release of the root frees all on failure.
        if (vmIsType(target, VT_ARRAY)) {
            vmArr(target)->elems[index] = result;
        } else {
            e = dictPut(ctx, vmDictOf(target), key, result);
            if (e) {
                objRelease(ctx, result);
                break;
            }
        }
        (void)source;
        // The child is already in its parent at this point and its frame fills it in place, so a
        // failed push needs no release of its own.
        if (open) {
            if (!stack.push(Frame{child, result, 0})) e = E_VMerror;
            else if (shared) inside.insert(vmObj(child));
        }
    }
    memFree(ctx, stack.frames);
    if (e) {
        objRelease(ctx, root);
        return VmValue(e);
    }
    return root;
}

// Expects key/value pairs followed by one extra element, hence an odd length: with 5 elements,
// pairs (0,1) and (2,3) are applied and element 4 is ignored. An error stops the work, but pairs
// applied before it stay in the dictionary.
int distApplyObjdef(VmContext* ctx, DistContent* content, VmArray* pairs, DistObject* object) {
    const int32_t n = pairs->h.length;
    if (n % 2 == 0) return E_unmatchedmark;
    if (n == 1) return 0;
    for (int32_t i = 0; i + 1 < n; i += 2) {
        const VmValue key = pairs->elems[i];
        const VmValue value = pairs->elems[i + 1];
        // Pairs with a null or empty key are skipped without an error, and their value is not
        // looked at.
        if (vmLiteral(key) == VM_NULL) continue;
        if (vmIsType(key, VT_STRING) && vmStr(key)->h.length == 0) continue;
        if (vmIsName(key) && nameLength(key) == 0) continue;
        if (vmIsName(key) && nameLength(key) == 7 && std::memcmp(nameText(key), "_objdef", 7) == 0) {
            if (!vmIsType(value, VT_ARRAY) || !(vmObj(value)->attrs & A_EXEC)) return E_typecheck;
            VmArray* proc = vmArr(value);
            if (proc->h.length < 1 || !vmIsName(objArrayGet(proc, 0))) return E_typecheck;
            // The name goes into the current scope, and only if the record has no global name. The
            // _objdef pair itself is not written to the dictionary.
            if (!object->name) {
                const int e = distRegisterObjectName(ctx, content->job, object, 1, objArrayGet(proc, 0));
                if (e) return e;
            }
            continue;
        }
        if (!distKeyUsable(key)) return E_typecheck;
        VmDict* d = distObjectDict(ctx, object, 8);
        // A null dictionary has two causes: the record already holds another type, which is
        // E_typecheck, or making the dictionary failed and the value is still null, which is
        // E_VMerror.
        if (!d) return vmIsType(object->value, VT_DICT) || object->value == VM_NULL ? E_VMerror : E_typecheck;
        const VmValue v = distResolveValue(ctx, content, value);
        if (vmIsCode(v)) return int(v);
        const int e = dictPut(ctx, d, key, v);
        if (e) {
            // The resolved value is owned here until the put succeeds.
            objRelease(ctx, v);
            return e;
        }
    }
    return 0;
}

// --- Small value operations -------------------------------------------------------------------

int distStringEqual(const VmString* a, const VmString* b) {
    // Compares raw bytes, with no regard to encoding. The length test keeps memcmp from being
    // called for two empty strings.
    return a->h.length == b->h.length && (a->h.length == 0 || std::memcmp(a->chars, b->chars, size_t(a->h.length)) == 0);
}

int distStringEqualSafe(VmValue a, VmValue b) {
    if (!vmIsType(a, VT_STRING) || !vmIsType(b, VT_STRING)) return 0;
    return distStringEqual(vmStr(a), vmStr(b));
}

// Returns a new array owned by the caller, or an error code as a value. If a number cannot be
// made, releasing the array frees those already stored.
VmValue distRealArray(VmContext* ctx, const float* values, int32_t count) {
    if (count < 0) return VmValue(E_rangecheck);
    VmArray* a = vmNewArray(ctx, count, 8);
    if (!a) return VmValue(E_VMerror);
    for (int32_t i = 0; i < count; ++i) {
        VmValue r = 0;
        if (vmMakeReal(ctx, values[i], &r) != 0) {
            objRelease(ctx, vmVal(a));
            return VmValue(E_VMerror);
        }
        a->elems[i] = r;
    }
    return vmVal(a);
}

int distPutRealArrayName(VmContext* ctx, VmDict* dict, VmValue key, const float* values, int32_t count,
                         const float* defaults) {
    if (defaults) {
        bool same = true;
        for (int32_t i = 0; i < count && same; ++i) same = values[i] == defaults[i];  // NaN never equal
        // Equal to the defaults means the entry may be left out: values {0, 1} against defaults
        // {0, 1} write nothing. An entry already under the key is not removed, and a count of 0
        // with defaults also writes nothing.
        if (same) return 0;
    }
    const VmValue a = distRealArray(ctx, values, count);
    if (vmIsCode(a)) return int(a);
    const int e = dictPut(ctx, dict, key, a);
    if (e) objRelease(ctx, a);
    return e;
}

int distPutRealArray(VmContext* ctx, VmDict* dict, int sysName, const float* values, int32_t count,
                     const float* defaults) {
    return distPutRealArrayName(ctx, dict, nameSystem(ctx, sysName), values, count, defaults);
}

int distPutIntArray(VmContext* ctx, VmDict* dict, VmValue key, const int32_t* values, int32_t count) {
    if (count < 0) return E_rangecheck;
    VmArray* a = vmNewArray(ctx, count, 8);
    if (!a) return E_VMerror;
    for (int32_t i = 0; i < count; ++i) {
        VmValue v = 0;
        if (vmMakeInteger(ctx, values[i], &v) != 0) {
            objRelease(ctx, vmVal(a));
            return E_VMerror;
        }
        a->elems[i] = v;
    }
    const int e = dictPut(ctx, dict, key, vmVal(a));
    if (e) objRelease(ctx, vmVal(a));
    return e;
}

int distPutIntArraySys(VmContext* ctx, VmDict* dict, int sysName, const int32_t* values, int32_t count) {
    return distPutIntArray(ctx, dict, nameSystem(ctx, sysName), values, count);
}

// Each block must begin with the pointer to the next one. It is read before the block is freed,
// and the head ends up null.
void distFreeBlockList(VmContext* ctx, void** head) {
    for (void* b = *head; b;) {
        void* next = *static_cast<void**>(b);
        memFree(ctx, b);
        b = next;
    }
    *head = nullptr;
}

// The result tells who owns *out: 0 means it is the caller's own text, a positive value a new
// buffer to be freed with memFree. A failed duplicate gives E_VMerror and a null *out.
int distSanitiseUtf8(VmContext* ctx, char** out, const char* text, int copy) {
    *out = const_cast<char*>(text);
    const size_t length = std::strlen(text);
    bool high = false;
    for (size_t i = 0; i < length && !high; ++i) high = uint8_t(text[i]) > 127;
    // Pure ASCII is valid UTF-8 already and skips the conversion. The length limit keeps sizes
    // within the 32-bit lengths ICU takes.
    if (high && length < size_t(INT32_MAX) / 2) {
        // Each invalid sequence becomes one space; the result is valid UTF-8 again.
        UErrorCode status = U_ZERO_ERROR;
        int32_t units = 0;
        // Called without a buffer just to learn the length. ICU reports that as a buffer overflow,
        // so status is reset before the real call, which would otherwise return at once.
        u_strFromUTF8WithSub(nullptr, 0, &units, text, int32_t(length), 0x20, nullptr, &status);
        status = U_ZERO_ERROR;
        auto* wide = static_cast<UChar*>(memAlloc(ctx, (size_t(units) + 1) * sizeof(UChar)));
        if (wide) u_strFromUTF8WithSub(wide, units + 1, &units, text, int32_t(length), 0x20, nullptr, &status);
        int32_t bytes = 0;
        if (wide && U_SUCCESS(status)) u_strToUTF8(nullptr, 0, &bytes, wide, units, &status);
        // The overflow status is the expected answer of the measuring call above, so it counts as
        // success. For the bytes C3 A9, units is 1 and bytes is 2, and the buffer gets 3 with the
        // terminator.
        if (wide && (U_SUCCESS(status) || status == U_BUFFER_OVERFLOW_ERROR)) {
            status = U_ZERO_ERROR;
            auto* utf8 = static_cast<char*>(memAlloc(ctx, size_t(bytes) + 1));
            if (utf8) u_strToUTF8(utf8, bytes + 1, &bytes, wide, units, &status);
            if (utf8 && U_SUCCESS(status)) {
                utf8[bytes] = 0;
                memFree(ctx, wide);
                *out = utf8;
                return 1;
            }
            memFree(ctx, utf8);
        }
        memFree(ctx, wide);
    }
    // Text that was not converted above is handed on byte for byte, either as the caller's pointer
    // or as a duplicate including its terminator.
    if (!copy) return 0;
    auto* dup = static_cast<char*>(memAlloc(ctx, length + 1));
    if (!dup) {
        *out = nullptr;
        return E_VMerror;
    }
    std::memcpy(dup, text, length + 1);
    *out = dup;
    return copy;
}
