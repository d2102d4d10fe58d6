// The document's function resources: every function object made is kept
// with what it was made from (kind, Domain, Range, the digest of its
// dictionary, its sample bytes) and the digests of the users it was made
// for, so that an equal request or a later question about a user gets the
// same object back.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "distforms.h"
#include "distpaint.h"
#include "vmdigest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

// One entry of the list headed by functionRecords in DistState. newRecord pushes at the head, so
// the list runs newest first, and dropNewer relies on that order to undo a failed request. An
// entry owns its bytes and its user table and holds a count on each of its two arrays.
struct DistFunctionRecord {
    DistFunctionRecord* next;
    VmValue ref;  // the reference name
    int32_t kind;
    VmValue domain;  // counted arrays, range 0 when absent
    VmValue range;
    // Samples per input as asked for in distMakeSampledFunction, or 0 for an entry made from a
    // function dictionary.
    int32_t samples;
    uint8_t hasDigest;
    uint8_t digest[16];
    uint8_t* bytes;  // owned
    // Length of bytes. A null bytes pointer marks an entry made from a dictionary; a sampled entry
    // has a block even when count is 0.
    int64_t count;
    int32_t userCount, userCapacity;
    // The first userCount rows are in use, each the digest of one user, with no row repeated
    // within an entry.
    uint8_t (*users)[16];
};

namespace {

// Stitching functions inside stitching functions: the interpreter's own bound.
constexpr int kMaxStitching = 32;
// Sample data read whole from a file.
constexpr int64_t kMaxSampleBytes = int64_t(256) << 20;

bool numberOf(VmValue v, float* out) {
    if (vmIsInt(v)) *out = float(vmIntOf(v));
    else if (vmIsReal(v)) *out = vmRealOf(v)->f;
    else return false;
    return true;
}

// Both absent, or equal lengths with every element within 2^-23 in single precision.
bool sameNumbers(VmValue a, VmValue b) {
    // A value that is 0 or not an array counts as absent, so an absent Range matches only another
    // absent one.
    const bool ha = a && vmIsType(a, VT_ARRAY), hb = b && vmIsType(b, VT_ARRAY);
    if (!ha || !hb) return ha == hb;
    const VmArray* x = vmArr(a);
    const VmArray* y = vmArr(b);
    if (x->h.length != y->h.length) return false;
    for (int64_t i = 0; i < x->h.length; ++i) {
        float p = 0, q = 0;
        if (!numberOf(x->elems[i], &p) || !numberOf(y->elems[i], &q)) return false;
        // The test is negated so that a NaN difference counts as unequal. 0.5 and 0.50000006 lie
        // about 0.00000006 apart, within the bound of about 0.00000012, and match; 0.5 and 0.501
        // do not.
        if (!(std::fabs(p - q) <= 1.0f / 8388608.0f)) return false;
    }
    return true;
}

void freeRecord(VmContext* ctx, DistFunctionRecord* r) {
    if (r->domain) objRelease(ctx, r->domain);
    if (r->range) objRelease(ctx, r->range);
    memFree(ctx, r->bytes);
    memFree(ctx, r->users);
    memFree(ctx, r);
}

// Takes away the records newer than the one given (a failure leaves none behind).
void dropNewer(VmContext* ctx, DistState* s, DistFunctionRecord* keep) {
    // Popping from the head until keep is reached removes exactly what was pushed since keep was
    // the head. With keep null the whole list goes.
    while (s->functionRecords && s->functionRecords != keep) {
        DistFunctionRecord* r = s->functionRecords;
        s->functionRecords = r->next;
        freeRecord(ctx, r);
    }
}

bool userDigest(VmContext* ctx, VmValue user, uint8_t out[16]) {
    if (!user || user == VM_NULL) return false;
    return distDigestValueInto(ctx, user, out) == 0;
}

int addUser(VmContext* ctx, DistFunctionRecord* r, const uint8_t digest[16]) {
    for (int32_t i = 0; i < r->userCount; ++i)
        if (std::memcmp(r->users[i], digest, 16) == 0) return 0;
    if (r->userCount == r->userCapacity) {
        // The table grows through 4, 8, 16 and so on up to 16777216 rows; one more doubling gives
        // limitcheck. The old table is freed only after the copy, so a failed allocation leaves
        // the entry as it was.
        const int32_t capacity = r->userCapacity ? r->userCapacity * 2 : 4;
        if (capacity > (1 << 24)) return E_limitcheck;
        auto* grown = static_cast<uint8_t(*)[16]>(memAlloc(ctx, size_t(capacity) * 16));
        if (!grown) return E_VMerror;
        if (r->userCount) std::memcpy(grown, r->users, size_t(r->userCount) * 16);
        memFree(ctx, r->users);
        r->users = grown;
        r->userCapacity = capacity;
    }
    std::memcpy(r->users[r->userCount++], digest, 16);
    return 0;
}

// A found record gains the user unless the user already finds it.
int noteUser(VmContext* ctx, DistState* s, DistFunctionRecord* r, VmValue user) {
    uint8_t d[16];
    if (!userDigest(ctx, user, d)) return 0;
    if (distFindFunction(ctx, s, user) == r->ref) return 0;
    return addUser(ctx, r, d);
}

// Takes over bytes in every outcome: they are stored in the entry, or freed on failure. Domain and
// range stay the caller's, and the entry adds its own count to each. Linking into the list is the
// last step, so a failure leaves the list untouched.
int newRecord(VmContext* ctx, DistState* s, VmValue ref, int32_t kind, VmValue domain, VmValue range, int32_t samples,
              const uint8_t* digest, uint8_t* bytes, int64_t count, VmValue user) {
    auto* r = static_cast<DistFunctionRecord*>(memAllocZero(ctx, sizeof(DistFunctionRecord)));
    if (!r) {
        memFree(ctx, bytes);
        return E_VMerror;
    }
    r->ref = ref;
    r->kind = kind;
    r->domain = domain;
    if (domain) objAddRef(domain);
    r->range = range;
    if (range) objAddRef(range);
    r->samples = samples;
    if (digest) {
        r->hasDigest = 1;
        std::memcpy(r->digest, digest, 16);
    }
    r->bytes = bytes;
    r->count = count;
    uint8_t d[16];
    if (userDigest(ctx, user, d))
        if (int e = addUser(ctx, r, d)) {
            freeRecord(ctx, r);
            return e;
        }
    r->next = s->functionRecords;
    s->functionRecords = r;
    return 0;
}

// The bytes of a sample source: a string's (borrowed), or a positionable file's read whole (owned).
int loadSampleData(VmContext* ctx, VmValue source, const uint8_t** bytes, int64_t* count, uint8_t** owned) {
    *owned = nullptr;
    // The borrowed pointer lasts only as long as the string does, so a caller that keeps the bytes
    // must copy them, as distMakeSampledFunction does.
    if (vmIsType(source, VT_STRING)) {
        *bytes = vmStr(source)->chars;
        *count = vmStr(source)->h.length;
        return 0;
    }
    if (!vmIsType(source, VT_FILE)) return E_typecheck;
    VmFile* f = vmFileOf(source);
    // Reading starts at the beginning whatever the file's current position. A file that cannot be
    // rewound gives invalidaccess.
    if (fileRewind(ctx, f) != 0) return E_invalidaccess;
    const int64_t n = fileBytesAvailable(ctx, f);
    if (n < 0) return E_ioerror;
    if (n > kMaxSampleBytes) return E_limitcheck;
    auto* b = static_cast<uint8_t*>(memAlloc(ctx, size_t(n > 0 ? n : 1)));
    if (!b) return E_VMerror;
    int64_t got = 0;
    while (got < n) {
        // Each read asks for at most 1 MiB, so 2.5 MiB takes at least three reads. A short read
        // just moves got on; zero or an error ends the loop early, and the check after it turns
        // that into ioerror.
        const int32_t chunk = int32_t(std::min<int64_t>(n - got, 1 << 20));
        const int r = fileReadBytes(ctx, source, b + got, chunk);
        if (r <= 0) break;
        got += r;
    }
    if (got != n) {
        memFree(ctx, b);
        return E_ioerror;
    }
    *bytes = b;
    *count = n;
    *owned = b;
    return 0;
}

int writeBytes(VmContext* ctx, VmValue file, const uint8_t* b, int64_t n) {
    for (int64_t at = 0; at < n;) {
        const int32_t chunk = int32_t(std::min<int64_t>(n - at, 1 << 20));
        if (int e = fileWriteBytes(ctx, file, b + at, chunk)) return e;
        at += chunk;
    }
    return 0;
}

int writeSampleData(VmContext* ctx, VmValue data, VmValue source) {
    const uint8_t* b = nullptr;
    int64_t n = 0;
    uint8_t* owned = nullptr;
    if (int e = loadSampleData(ctx, source, &b, &n, &owned)) return e;
    const int e = writeBytes(ctx, data, b, n);
    memFree(ctx, owned);
    return e;
}

// A counted copy of D's value under the key into O's dictionary; undefined when required and missing.
int copyKey(VmContext* ctx, VmDict* from, VmDict* to, int key, bool required) {
    const VmValue v = dictGetSysName(ctx, from, key);
    if (v == VM_EMPTY) return required ? E_undefined : 0;
    // The deep copy keeps the new object's dictionary apart from the one given. An error code
    // comes back inside the value itself, hence the vmIsCode test.
    const VmValue copy = vmIsHeap(v) ? objDeepCopy(ctx, v) : v;
    if (vmIsCode(copy)) return E_VMerror;
    const int e = dictPutSysName(ctx, to, key, copy);
    if (e && vmIsHeap(copy)) objRelease(ctx, copy);
    return e;
}

int putArray(VmContext* ctx, VmDict* d, int key, VmValue a) {
    if (!a) return 0;
    // The dictionary takes over one count on success, so one is added first and given back if the
    // put fails.
    objAddRef(a);
    const int e = dictPutSysName(ctx, d, key, a);
    if (e) objRelease(ctx, a);
    return e;
}

// The dictionaries open on the path from the outermost function to the current one. makeFunction
// pushes before writing a body and pops after it, so a sub-function used twice side by side is
// allowed, while one that contains itself is caught.
struct Walk {
    VmDict* open[kMaxStitching + 1];
    int depth;
};

int makeFunction(VmContext* ctx, DistContent* c, VmValue dict, VmValue user, VmValue* out, Walk* walk);

// Fills in the keys that depend on kind; Domain and Range are already in o. data is the object's
// stream for kinds 0 and 4, and 0 for kinds 2 and 3, which do not touch it.
int writeFunctionDict(VmContext* ctx, DistContent* c, VmDict* o, VmValue data, VmDict* d, int32_t kind, Walk* walk) {
    int e = 0;
    switch (kind) {
    case 0:
        e = dictPutSysName(ctx, o, SN_FunctionType, vmInt(0));
        if (!e) e = copyKey(ctx, d, o, SN_Order, false);
        if (!e) e = copyKey(ctx, d, o, SN_BitsPerSample, true);
        if (!e) e = copyKey(ctx, d, o, SN_Encode, false);
        if (!e) e = copyKey(ctx, d, o, SN_Decode, false);
        if (!e) e = copyKey(ctx, d, o, SN_Size, false);
        if (!e) {
            const VmValue src = dictGetSysName(ctx, d, SN_DataSource);
            e = src == VM_EMPTY ? E_undefined : writeSampleData(ctx, data, src);
        }
        return e;
    case 2:
        e = dictPutSysName(ctx, o, SN_FunctionType, vmInt(2));
        if (!e) e = copyKey(ctx, d, o, SN_C0, false);
        if (!e) e = copyKey(ctx, d, o, SN_C1, false);
        if (!e) e = copyKey(ctx, d, o, SN_N, true);
        return e;
    case 3: {
        e = dictPutSysName(ctx, o, SN_FunctionType, vmInt(3));
        if (!e) e = copyKey(ctx, d, o, SN_Encode, true);
        if (!e) e = copyKey(ctx, d, o, SN_Bounds, true);
        if (e) return e;
        const VmValue fns = dictGetSysName(ctx, d, SN_Functions);
        if (!vmIsType(fns, VT_ARRAY)) return E_undefined;
        const int64_t n = vmArr(fns)->h.length;
        VmArray* refs = vmNewArray(ctx, n, 8);
        if (!refs) return E_VMerror;
        for (int64_t i = 0; i < n && !e; ++i) {
            VmValue ref = VM_NULL;
            // Going through makeFunction lets an equal sub-function already recorded be reused,
            // with this dictionary noted as its user. The array receives reference names, not
            // dictionaries.
            e = makeFunction(ctx, c, vmArr(fns)->elems[i], vmVal(d), &ref, walk);
            if (!e) refs->elems[i] = ref;
        }
        if (!e) e = dictPutSysName(ctx, o, SN_Functions, vmVal(refs));
        if (e) objRelease(ctx, vmVal(refs));
        return e;
    }
    case 4: {
        e = dictPutSysName(ctx, o, SN_FunctionType, vmInt(4));
        const VmValue src = dictGetSysName(ctx, d, SN_DataSource);
        if (!e) e = src == VM_EMPTY ? E_undefined : writeSampleData(ctx, data, src);
        return e;
    }
    default: return E_rangecheck;
    }
}

int makeFunction(VmContext* ctx, DistContent* c, VmValue dict, VmValue user, VmValue* out, Walk* walk) {
    *out = VM_NULL;
    if (!vmIsType(dict, VT_DICT)) return E_typecheck;
    VmDict* d = vmDictOf(dict);
    // Two dictionary values can stand for the same storage, so comparing pointers alone would miss
    // some cycles. A stitching function listed among its own Functions is found open here and
    // gives limitcheck instead of endless recursion.
    for (int i = 0; i < walk->depth; ++i)
        if (walk->open[i] == d || walk->open[i]->storage == d->storage) return E_limitcheck;
    // The outermost function runs at depth 0, so depths 0 to 32 fit the 33 slots of open; depth 33
    // is refused before the push could overrun them.
    if (walk->depth > kMaxStitching) return E_limitcheck;
    DistState* s = c->job;
    const VmValue type = dictGetSysName(ctx, d, SN_FunctionType);
    if (!vmIsInt(type)) return E_typecheck;
    const int32_t kind = vmIntOf(type);
    if (kind != 0 && kind != 2 && kind != 3 && kind != 4) return E_typecheck;
    const VmValue domainGiven = dictGetSysName(ctx, d, SN_Domain);
    if (!vmIsType(domainGiven, VT_ARRAY)) return E_typecheck;
    const VmValue rangeGiven = dictGetSysName(ctx, d, SN_Range);
    // The new object and its record share this copy, so a later change to the caller's array
    // cannot alter what sameNumbers compares.
    VmValue domain = objDeepCopy(ctx, domainGiven);
    if (vmIsCode(domain)) return E_VMerror;
    VmValue range = 0;
    if (vmIsType(rangeGiven, VT_ARRAY)) {
        range = objDeepCopy(ctx, rangeGiven);
        if (vmIsCode(range)) {
            objRelease(ctx, domain);
            return E_VMerror;
        }
    }
    uint8_t digest[16];
    int e = distDigestValueInto(ctx, dict, digest) ? E_typecheck : 0;
    DistFunctionRecord* found = nullptr;
    for (DistFunctionRecord* r = s->functionRecords; !e && r && !found; r = r->next)
        if (r->kind == kind && r->samples == 0 && !r->bytes && r->hasDigest && std::memcmp(r->digest, digest, 16) == 0 &&
            sameNumbers(r->domain, domain) && sameNumbers(r->range, range))
            found = r;
    if (!e && found) {
        e = noteUser(ctx, s, found, user);
        if (!e) *out = found->ref;
    } else if (!e) {
        // The head is remembered before any sub-function is made. If a stitching function fails
        // after two new parts were recorded, dropNewer takes both entries away again.
        DistFunctionRecord* before = s->functionRecords;
        DistObject* o = nullptr;
        VmDict* od = nullptr;
        VmValue data = 0;
        e = (kind == 0 || kind == 4) ? distNewStreamObject(ctx, s, &o, 8, &od, &data)
                                     : distNewObjectWithDict(ctx, s, &o, 8, &od);
        const VmValue ref = e ? VM_NULL : distObjectRefName(ctx, s, o);
        if (!e && vmIsCode(ref)) e = int(ref);
        if (!e) e = putArray(ctx, od, SN_Domain, domain);
        if (!e) e = putArray(ctx, od, SN_Range, range);
        if (!e) {
            walk->open[walk->depth++] = d;
            e = writeFunctionDict(ctx, c, od, data, d, kind, walk);
            --walk->depth;
        }
        if (!e) e = distWriteObject(ctx, c, o);
        // The entry is made after the object is written, so a later match refers to an object that
        // has already gone out.
        if (!e) e = newRecord(ctx, s, ref, kind, domain, range, 0, digest, nullptr, 0, user);
        if (e) {
            dropNewer(ctx, s, before);
            if (o && !(o->flags & DIST_OBJ_WRITTEN)) distDeleteObject(ctx, s, o);
        } else {
            *out = ref;
        }
    }
    objRelease(ctx, domain);
    if (range) objRelease(ctx, range);
    return e;
}

}  // namespace

int distMakeFunction(VmContext* ctx, DistContent* c, VmValue dict, VmValue user, VmValue* out) {
    Walk walk{};
    return makeFunction(ctx, c, dict, user, out, &walk);
}

int distMakeSampledFunction(VmContext* ctx, DistContent* c, const DistSampledFunction* f, VmValue source, VmValue user,
                            VmValue* out) {
    *out = VM_NULL;
    if (f->kind != 0 && f->kind != 4) return E_rangecheck;
    if (!vmIsType(f->domain, VT_ARRAY) || !vmIsType(f->range, VT_ARRAY)) return E_typecheck;
    if (f->kind == 0 && (f->samples < 1 || vmArr(f->domain)->h.length < 2)) return E_rangecheck;
    DistState* s = c->job;
    const uint8_t* bytes = nullptr;
    int64_t count = 0;
    uint8_t* owned = nullptr;
    if (int e = loadSampleData(ctx, source, &bytes, &count, &owned)) return e;
    const bool hasDigest = f->digest && vmIsType(f->digest, VT_STRING) && vmStr(f->digest)->h.length == 16;
    const uint8_t* digest = hasDigest ? vmStr(f->digest)->chars : nullptr;
    DistFunctionRecord* found = nullptr;
    // A request without a digest matches only entries without one. The bytes are compared last,
    // once the counts are known to be equal, so memcmp stays within both blocks.
    for (DistFunctionRecord* r = s->functionRecords; r && !found; r = r->next)
        if (r->kind == f->kind && r->samples == f->samples && bool(r->hasDigest) == hasDigest &&
            (!hasDigest || std::memcmp(r->digest, digest, 16) == 0) && sameNumbers(r->domain, f->domain) &&
            sameNumbers(r->range, f->range) && r->bytes && r->count == count &&
            std::memcmp(r->bytes, bytes, size_t(count)) == 0)
            found = r;
    int e = 0;
    if (found) {
        memFree(ctx, owned);
        e = noteUser(ctx, s, found, user);
        if (!e) *out = found->ref;
        return e;
    }
    DistObject* o = nullptr;
    VmDict* d = nullptr;
    VmValue data = 0;
    e = distNewStreamObject(ctx, s, &o, 8, &d, &data);
    const VmValue ref = e ? VM_NULL : distObjectRefName(ctx, s, o);
    if (!e && vmIsCode(ref)) e = int(ref);
    if (!e) e = putArray(ctx, d, SN_Domain, f->domain);
    if (!e) e = putArray(ctx, d, SN_Range, f->range);
    if (!e) e = dictPutSysName(ctx, d, SN_FunctionType, vmInt(f->kind));
    if (!e && f->kind == 0) {
        // Domain holds a low and a high per input, and each input gets the same sample count. A
        // Domain of 6 numbers with 17 samples gives Size [17 17 17].
        const int64_t inputs = vmArr(f->domain)->h.length / 2;
        VmArray* size = vmNewArray(ctx, inputs, 8);
        if (!size) e = E_VMerror;
        for (int64_t i = 0; !e && i < inputs; ++i) size->elems[i] = vmInt(f->samples);
        if (!e) e = dictPutSysName(ctx, d, SN_Size, vmVal(size));
        if (e && size) objRelease(ctx, vmVal(size));
        if (!e) e = dictPutSysName(ctx, d, SN_BitsPerSample, vmInt(8));
    }
    if (!e) e = writeBytes(ctx, data, bytes, count);
    if (!e) e = distWriteObject(ctx, c, o);
    if (!e) {
        // The record keeps its own copy of borrowed bytes.
        uint8_t* kept = owned;
        if (!kept) {
            kept = static_cast<uint8_t*>(memAlloc(ctx, size_t(count > 0 ? count : 1)));
            if (!kept) e = E_VMerror;
            else if (count) std::memcpy(kept, bytes, size_t(count));
        }
        // newRecord frees kept itself on failure, so owned is cleared first to keep the memFree
        // below from freeing the same block again.
        owned = nullptr;
        if (!e) e = newRecord(ctx, s, ref, f->kind, f->domain, f->range, f->samples, digest, kept, count, user);
    }
    memFree(ctx, owned);
    if (e) {
        if (o && !(o->flags & DIST_OBJ_WRITTEN)) distDeleteObject(ctx, s, o);
        return e;
    }
    *out = ref;
    return 0;
}

// The walk goes newest first, so a user noted in several entries gets the one made last.
VmValue distFindFunction(VmContext* ctx, DistState* s, VmValue user) {
    uint8_t d[16];
    if (!s || !userDigest(ctx, user, d)) return VM_NULL;
    for (DistFunctionRecord* r = s->functionRecords; r; r = r->next)
        for (int32_t i = 0; i < r->userCount; ++i)
            if (std::memcmp(r->users[i], d, 16) == 0) return r->ref;
    return VM_NULL;
}

namespace {

// A null pair sets no condition. Otherwise each input or output must have the same two numbers
// exactly, with no tolerance: pair {0, 1} with pairs 3 matches [0 1 0 1 0 1], i & 1 picking the
// low or the high one.
bool pairsAre(VmValue a, const float* pair, int32_t pairs) {
    if (!pair) return true;
    if (!a || !vmIsType(a, VT_ARRAY) || vmArr(a)->h.length != int64_t(pairs) * 2) return false;
    for (int32_t i = 0; i < pairs * 2; ++i) {
        float v = 0;
        if (!numberOf(vmArr(a)->elems[i], &v) || v != pair[i & 1]) return false;
    }
    return true;
}

}  // namespace

// For a user noted in several entries, this picks the newest one that also fits the given pairs. A
// miss gives 0, where distFindFunction gives VM_NULL.
VmValue distFindFunctionInRanges(VmContext* ctx, DistState* s, VmValue user, const float* domainPair,
                                 int32_t domainPairs, const float* rangePair, int32_t rangePairs) {
    uint8_t d[16];
    if (!s || !userDigest(ctx, user, d)) return 0;
    for (DistFunctionRecord* r = s->functionRecords; r; r = r->next) {
        if (!pairsAre(r->domain, domainPair, domainPairs) || !pairsAre(r->range, rangePair, rangePairs)) continue;
        for (int32_t i = 0; i < r->userCount; ++i)
            if (std::memcmp(r->users[i], d, 16) == 0) return r->ref;
    }
    return 0;
}

void distFreeFunctions(VmContext* ctx, DistState* s) { dropNewer(ctx, s, nullptr); }

// The digest is 16 raw bytes and may contain zeros, so the string is made with an explicit length.
VmValue distDigestBytes(VmContext* ctx, const uint8_t* bytes, size_t count) {
    DistMd5 md5;
    distMd5Init(&md5);
    distMd5AddBytes(&md5, bytes, count);
    uint8_t out[16];
    distMd5FinishDigest(&md5, out);
    VmString* str = vmNewStringFrom(ctx, reinterpret_cast<const char*>(out), 16, 8);
    return str ? vmVal(str) : VmValue(E_VMerror);
}

int distDigestValueInto(VmContext* ctx, VmValue value, uint8_t out[16]) {
    DistMd5 md5;
    distMd5Init(&md5);
    distMd5AddObject(ctx, &md5, value);
    distMd5FinishDigest(&md5, out);
    return 0;
}

VmValue distDigestValue(VmContext* ctx, VmValue value) {
    uint8_t out[16];
    distDigestValueInto(ctx, value, out);
    VmString* str = vmNewStringFrom(ctx, reinterpret_cast<const char*>(out), 16, 8);
    return str ? vmVal(str) : VmValue(E_VMerror);
}

// These accessors let a caller step through the list, newest first, without knowing the record's
// layout. Null is accepted, so a loop can run until distNextFunctionRecord returns null.
int32_t distFunctionUserCount(const DistFunctionRecord* r) { return r ? r->userCount : 0; }
const DistFunctionRecord* distFunctionRecords(const DistState* s) { return s ? s->functionRecords : nullptr; }
const DistFunctionRecord* distNextFunctionRecord(const DistFunctionRecord* r) { return r ? r->next : nullptr; }
VmValue distFunctionRecordRef(const DistFunctionRecord* r) { return r ? r->ref : VM_NULL; }
