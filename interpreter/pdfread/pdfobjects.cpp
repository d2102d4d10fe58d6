// Object loading: the object cache, in-use objects read from their offsets,
// compressed objects out of object streams through the object-stream cache,
// and the small resolving helpers.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filters.h"
#include "pdfprivate.h"

// --- The object cache ------------------------------------------------------------------------

VmValue pdfCacheGet(VmContext* ctx, PdfFile* pf, int32_t objNum) {
    // A negative number would give a negative remainder and index before the bucket array, so it
    // counts as a miss.
    if (objNum < 0) return VM_EMPTY;
    const VmValue bucket = pf->cache[objNum % kPdfCacheBuckets];
    // A bucket that is not a dictionary holds nothing yet, which is reported as a miss. The value
    // returned below carries no extra reference; pdfResolveEx adds one before handing it out.
    if (!vmIsType(bucket, VT_DICT)) return VM_EMPTY;
    return dictGet(ctx, vmDictOf(bucket), vmInt(objNum));
}

// Returns 0 both when the value was stored and when it was passed over, so a zero result does not
// prove that a later pdfCacheGet will hit.
int pdfCachePut(VmContext* ctx, PdfFile* pf, int32_t objNum, VmValue v) {
    if (objNum < 0) return 0;
    const VmValue bucket = pf->cache[objNum % kPdfCacheBuckets];
    if (!vmIsType(bucket, VT_DICT)) return 0;
    // A global bucket may not hold a value in local VM, so such a value stays uncached and the
    // caller carries on without an error.
    if ((vmObj(bucket)->attrs & A_GLOBAL) && !vmStorableInGlobal(v)) return 0;
    // The bucket needs a reference of its own. It is taken before the store and given back if
    // dictPut fails, so the caller's count is the same either way.
    objAddRef(v);
    const int e = dictPut(ctx, vmDictOf(bucket), vmInt(objNum), v);
    if (e) objRelease(ctx, v);
    return e;
}

// Returns the mode that was in force, as 0 or 1, so that the caller can pass it back to this
// function to restore it.
int pdfSetVMGlobal(VmContext* ctx, int global) {
    const int previous = ctx->allocMode ? 1 : 0;
    vmSetGlobalMode(ctx, global ? 1 : 0);
    return previous;
}

// --- The object-stream cache ---------------------------------------------------------------

int64_t pdfStreamCacheLimit() {
    const char* text = std::getenv("Q3_CSTREAMCACHE_B");
    if (text && *text) {
        char* end = nullptr;
        // strtoll reports overflow through errno but does not clear it on success, so a stale
        // value would reject a good number.
        errno = 0;
        const long long v = std::strtoll(text, &end, 10);
        // The whole text must be a decimal number from 1 to 0x7FFFFFFF. "1000" is accepted, while
        // "64M" stops at the M and falls back to the default.
        if (!errno && end && *end == 0 && v > 0 && v <= 0x7FFFFFFF) return v;
    }
    // The default is 50 * 1024 * 1024 bytes.
    return 52428800;
}

int pdfStreamCacheCreate(VmContext* ctx, PdfStreamCache** out) {
    // Zeroed memory is already a valid empty cache: both list ends are null and no bytes are held.
    auto* c = static_cast<PdfStreamCache*>(memAllocZero(ctx, sizeof(PdfStreamCache)));
    if (!c) return E_VMerror;
    c->limit = pdfStreamCacheLimit();
    *out = c;
    return 0;
}

// Detaches an entry without freeing it or changing c->held. A caller that discards the entry must
// do both; one that relinks it must do neither.
int pdfStreamCacheUnlink(PdfStreamCache* c, PdfStreamCacheEntry* e) {
    // An entry without a newer neighbour must be the head, and one without an older neighbour must
    // be the tail. Otherwise it is not linked in this list, and patching the ends would lose the
    // entries that are.
    if (!e->newer && c->newest != e) return E_undefined;
    if (!e->older && c->oldest != e) return E_undefined;
    if (e->newer) e->newer->older = e->older;
    else c->newest = e->older;
    if (e->older) e->older->newer = e->newer;
    else c->oldest = e->newer;
    e->newer = e->older = nullptr;
    return 0;
}

// The entry must be detached first, since its old links are overwritten. In an empty list it
// becomes both newest and oldest.
static void linkNewest(PdfStreamCache* c, PdfStreamCacheEntry* e) {
    e->older = c->newest;
    e->newer = nullptr;
    if (c->newest) c->newest->newer = e;
    c->newest = e;
    if (!c->oldest) c->oldest = e;
}

static int64_t entryBytes(PdfStreamCacheEntry* e) { return e->size; }

int pdfStreamCacheInsert(VmContext* ctx, PdfStreamCache* c, int32_t objNum, int64_t first, int64_t count, VmValue data,
                         PdfStreamCacheEntry** out) {
    const int64_t size = vmObj(data)->length;
    // Evicts from the oldest end until the new data fits. With a limit of 100, 90 held and 30 to
    // add, dropping an oldest entry of 20 leaves 70 + 30 = 100, which is allowed. Data larger than
    // the limit empties the list and is then stored anyway. Eviction frees entries, so a pointer
    // obtained earlier may not be used after an insert.
    while (c->oldest && c->limit < c->held + size) {
        PdfStreamCacheEntry* old = c->oldest;
        if (!old->bytes && old->size) return E_undefined;
        if (const int e = pdfStreamCacheUnlink(c, old)) return e;
        c->held -= entryBytes(old);
        memFree(ctx, old->bytes);
        memFree(ctx, old);
    }
    auto* e = static_cast<PdfStreamCacheEntry*>(memAllocZero(ctx, sizeof(PdfStreamCacheEntry)));
    if (!e) return E_VMerror;
    e->objNum = objNum;
    e->first = first;
    e->count = count;
    e->size = size;
    // At least one byte is requested, so a null result means failure even for empty data.
    e->bytes = static_cast<uint8_t*>(memAlloc(ctx, size_t(size ? size : 1)));
    if (!e->bytes) {
        memFree(ctx, e);
        return E_VMerror;
    }
    // The bytes are copied, so the entry does not depend on the string and the caller may release
    // it.
    if (size) std::memcpy(e->bytes, vmStr(data)->chars, size_t(size));
    // Linking and accounting come last, when nothing can fail any more; the error paths above have
    // no list to repair.
    linkNewest(c, e);
    c->held += size;
    *out = e;
    return 0;
}

void pdfStreamCacheFree(VmContext* ctx, PdfStreamCache* c) {
    if (!c) return;
    for (PdfStreamCacheEntry* e = c->newest; e;) {
        // The link is read before the entry that holds it is freed.
        PdfStreamCacheEntry* older = e->older;
        memFree(ctx, e->bytes);
        memFree(ctx, e);
        e = older;
    }
    memFree(ctx, c);
}

// --- Loading ----------------------------------------------------------------------------------

namespace {

// The cache entry of object stream s (its decoded data, /First and /N),
// from the cache or the file.
int objectStreamData(VmContext* ctx, PdfFile* pf, int32_t s, PdfStreamCacheEntry** out) {
    PdfStreamCache* c = pf->objStreams;
    if (!c) return E_undefined;
    for (PdfStreamCacheEntry* e = c->newest; e; e = e->older) {
        if (e->objNum != s) continue;
        if (!e->bytes) return E_undefined;
        // A hit moves to the newest end, which makes eviction least recently used. The byte total
        // is unchanged because the entry stays in the cache.
        if (const int k = pdfStreamCacheUnlink(c, e)) return k;
        linkNewest(c, e);
        *out = e;
        return 0;
    }
    const PdfXrefEntry* en = s >= 0 && s < pf->xref->count ? &pf->xref->entries[s] : nullptr;
    // A generation of -1 marks an entry that has yet to be loaded. If loading fails, the stream is
    // treated like a number outside the table.
    if (en && en->gen == -1 && pdfLoadXrefEntries(ctx, pf, s)) en = nullptr;
    // Kind 2, an object that itself lies in an object stream, is refused here, so one object
    // stream cannot be nested in another.
    if (!en || (en->kind != 1 && en->kind != -1)) return E_typecheck;
    // An object stream whose own entries lead back to it (its /Length kept
    // inside it) would be loaded without end.
    for (int i = 0; i < pf->loadingCount; ++i)
        if (pf->loading[i] == s) return E_ioerror;
    if (pf->loadingCount >= int(sizeof pf->loading / sizeof pf->loading[0])) return E_limitcheck;
    // From here until return, s is on the stack of streams being loaded. Decoding the data is
    // included, because resolving an indirect /Length can lead back into this function.
    pf->loading[pf->loadingCount++] = s;
    // The reference asks for generation 0, so a table entry with another generation makes
    // pdfLoadObject return VM_EMPTY, which ends below as a typecheck.
    VmPdfRef ref{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, s, 0};
    const VmValue st = pdfResolveEx(ctx, pf, vmVal(&ref), 0);
    struct Done {
        PdfFile* pf;
        // Runs on each return below and removes the number pushed above, which keeps pf->loading a
        // strict stack.
        ~Done() { --pf->loadingCount; }
    } done{pf};
    if (vmIsCode(st)) return int(st);
    if (!pdfIsStream(st)) {
        if (vmIsHeap(st)) objRelease(ctx, st);
        return E_typecheck;
    }
    VmDict* dict = vmDictOf(pdfStreamOf(st)->dict);
    int e = 0;
    int64_t first, n;
    if (!pdfIntValue(dictGetSysName(ctx, dict, SN_First), &first) || !pdfIntValue(dictGetSysName(ctx, dict, SN_N), &n))
        e = E_typecheck;
    // With a bad /First or /N the read is skipped, but control still reaches the single release of
    // the stream.
    const VmValue d = e ? 0 : pdfReadStreamString(ctx, pf, st, 0, vmAllocGlobal(ctx));
    objRelease(ctx, st);
    if (e) return e;
    if (vmIsCode(d)) return int(d);
    e = pdfStreamCacheInsert(ctx, c, s, first, n, d, out);
    objRelease(ctx, d);
    return e;
}

// Finds object number index of stream s through the pairs of object number and offset at the start
// of the data. For "11 0 12 5 " with /First 10 and /N 2, index 0 gives bytes 10 to 15, and index 1
// gives byte 15 to the end of the data. The object number in the pair is read but not compared
// with anything.
VmValue loadCompressed(VmContext* ctx, PdfFile* pf, int32_t s, int32_t index) {
    PdfStreamCacheEntry* entry;
    if (const int e = objectStreamData(ctx, pf, s, &entry)) return VmValue(e);
    const int64_t first = entry->first, n = entry->count;
    VmValue result = 0;
    if (index < 0 || index >= n || first < 0) {
        result = VmValue(E_ioerror);
    } else {
        const uint8_t* bytes = entry->bytes;
        const int64_t size = entry->size;
        int64_t at = 0;
        int64_t here = -1, next = -1;
        auto number = [&](int64_t* out) {
            while (at < size && (bytes[at] == 9 || pdfIsBlank(bytes[at]))) ++at;
            if (at >= first || at >= size || !pdfIsDigit(bytes[at])) return false;
            int64_t v = 0;
            while (at < size && pdfIsDigit(bytes[at])) {
                v = v * 10 + (bytes[at++] - '0');
                // Stopping at 2 to the 40th keeps the multiplication by ten far from overflowing
                // 64 bits.
                if (v > (int64_t(1) << 40)) return false;
            }
            *out = v;
            return true;
        };
        bool ok = true;
        // Every pair is read, so that a damaged offset table fails each of
        // its objects alike; the scan cannot pass /First, which bounds it.
        for (int64_t k = 0; ok && k < n; ++k) {
            int64_t num, off;
            ok = number(&num) && number(&off);
            if (!ok) break;
            if (k == index) here = off;
            // The following pair's offset marks where this object ends; for the last index it
            // stays -1 and the data's end is used.
            if (k == int64_t(index) + 1) next = off;
        }
        if (!ok) {
            result = VmValue(E_ioerror);
        } else {
            const int64_t begin = first + here;
            const int64_t end = next >= 0 ? first + next : size;
            // Offsets may be out of order or point beyond the data. An end before the begin would
            // turn into a huge size_t length below.
            if (begin < 0 || begin > size || end > size || end < begin) {
                result = VmValue(E_ioerror);
            } else {
                // The object's bytes are copied out before scanning, and the cache entry is not
                // touched after this, so an eviction during the scan does no harm.
                VmString* piece = vmNewStringFrom(ctx, bytes + begin, size_t(end - begin), vmAllocGlobal(ctx));
                if (!piece) {
                    result = VmValue(E_VMerror);
                } else {
                    const VmValue f = fileOpenString(ctx, piece, 0);
                    objRelease(ctx, vmVal(piece));
                    if (vmIsCode(f)) {
                        result = f;
                    } else {
                        // Whatever the scanner leaves on the operand stack beyond this depth is
                        // popped, so loading an object does not disturb the running program's
                        // operands.
                        const int64_t depth = vmStackCount(ctx);
                        result = scanObject(ctx, f, 0);
                        while (vmStackCount(ctx) > depth) vmPop(ctx, 1);
                        if (result == 0) result = VM_EMPTY;
                        objRelease(ctx, f);
                    }
                }
            }
        }
    }
    return result;
}

}  // namespace

VmValue pdfLoadObject(VmContext* ctx, PdfFile* pf, VmPdfRef* ref) {
    const int32_t n = ref->objNum;
    PdfXref* t = pf->xref;
    // A reference to an object outside the table means null, whereas VM_EMPTY below reports an
    // object that could not be read.
    if (n < 0 || n >= t->count) return VM_NULL;
    if (t->entries[n].gen == -1 && pdfLoadXrefEntries(ctx, pf, n)) return VM_EMPTY;
    const PdfXrefEntry& en = t->entries[n];
    if (en.kind > 2) return VM_NULL;
    if (en.kind == 2) {
        if (en.pos < 0 || en.pos > 0x7FFFFFFF) return VM_NULL;
        // For a compressed object the entry's fields change meaning: pos is the object stream's
        // number and gen is the index within it. The reference's generation is therefore not
        // compared.
        return loadCompressed(ctx, pf, int32_t(en.pos), en.gen);
    }
    // Tested before the free-entry case, so a wrong generation gives VM_EMPTY even where the entry
    // is free.
    if (ref->gen != en.gen) return VM_EMPTY;
    if (en.kind == 0) return VM_NULL;
    if (en.pos == 0) return VM_NULL;
    VmFile* f = pdfRawFile(pf);
    if (fileSeek(ctx, f, en.pos)) return VM_EMPTY;
    // The header: up to and including the "j" of "obj" (bounded: a header is short).
    for (int i = 0;; ++i) {
        const int c = fileGetc(ctx, f);
        // The "j" must be among the first 257 bytes. For "12 0 obj" it is found at i = 7, and the
        // scan then starts right after it.
        if (c < 0 || i > 256) return VM_EMPTY;
        if (c == 'j') break;
    }
    void* security = vmIsType(pf->sec.encrypt, VT_DICT) ? &pf->sec : nullptr;
    const VmValue v = pdfScanIndirectObject(ctx, pf->file, security, n, en.gen, 1, (pf->flags & PDFF_REPAIRED) ? 1 : 0);
    if (v == 0) return VM_EMPTY;
    return v;
}

// A direct value or a cache hit is returned with a reference added, so the caller releases the
// result whichever way it was found.
VmValue pdfResolveEx(VmContext* ctx, PdfFile* pf, VmValue v, int useCache) {
    if (!pdfIsRef(v)) {
        if (vmIsHeap(v)) objAddRef(v);
        return v;
    }
    VmPdfRef* ref = pdfRefOf(v);
    if (useCache) {
        const VmValue hit = pdfCacheGet(ctx, pf, ref->objNum);
        // VM_EMPTY alone means a miss; a cached null is a hit and is not loaded again.
        if (hit != VM_EMPTY) {
            if (vmIsHeap(hit)) objAddRef(hit);
            return hit;
        }
    }
    return pdfLoadObject(ctx, pf, ref);
}

VmValue pdfResolve(VmContext* ctx, PdfFile* pf, VmValue v) { return pdfResolveEx(ctx, pf, v, 1); }

VmValue pdfDictGetResolved(VmContext* ctx, PdfFile* pf, VmDict* dict, int sysName) {
    const VmValue v = dictGetSysName(ctx, dict, sysName);
    // An absent key and a reference that could not be read both come back as VM_EMPTY.
    if (v == VM_EMPTY) return VM_EMPTY;
    return pdfResolve(ctx, pf, v);
}

// Replaces a reference in the dictionary by the object it names, so later lookups find the object
// directly. The result is borrowed from the dictionary, unlike that of pdfDictGetResolved, and
// must not be released by the caller.
VmValue pdfDictGetResolvedStore(VmContext* ctx, PdfFile* pf, VmDict* dict, VmValue key) {
    const VmValue v = dictGet(ctx, dict, key);
    if (!pdfIsRef(v)) return v;
    // Resolved in the dictionary's own VM, so that it may hold the result.
    const int global = (dict->h.attrs & A_GLOBAL) ? 1 : 0;
    // The mode is raised to global when needed but not lowered: a local dictionary may hold global
    // values, while a global one may not hold local ones.
    const int was = pdfSetVMGlobal(ctx, global || ctx->allocMode);
    const VmValue r = pdfResolve(ctx, pf, v);
    pdfSetVMGlobal(ctx, was);
    if (vmIsCode(r) || r == VM_EMPTY) return r;
    // A cache hit may have been created earlier in local VM, whatever the mode is now, so the
    // result still has to be checked.
    if (global && !vmStorableInGlobal(r)) {
        objRelease(ctx, r);
        return VmValue(E_invalidaccess);
    }
    const int e = dictPut(ctx, dict, key, r);
    if (e) {
        objRelease(ctx, r);
        return VmValue(e);
    }
    return r;
}

// --- Deep resolution ------------------------------------------------------------------------

static VmValue deepResolve(VmContext* ctx, PdfFile* pf, VmValue v, std::vector<VmValue>& chain) {
    VmValue r = pdfResolve(ctx, pf, v);
    if (vmIsCode(r)) return r;
    VmValue src = r;
    if (pdfIsStream(r)) {
        // A stream is represented by its dictionary, so the copy contains no stream data.
        src = pdfStreamOf(r)->dict;
    }
    if (!vmIsType(src, VT_DICT) && !vmIsType(src, VT_ARRAY)) return r;
    // The chain holds the containers now being copied, not those already finished. A loop back to
    // an ancestor returns the original, which ends the recursion; an object shared by two siblings
    // is copied twice.
    for (VmValue seen : chain)
        if (seen == src) {
            if (src != r) {
                // The dictionary gets its own reference before the stream is released, since that
                // release could otherwise free it.
                objAddRef(src);
                objRelease(ctx, r);
            }
            return src;
        }
    if (chain.size() > 64) {
        objRelease(ctx, r);
        return VmValue(E_limitcheck);
    }
    chain.push_back(src);
    VmValue out;
    const int global = vmAllocGlobal(ctx);
    int e = 0;
    if (vmIsType(src, VT_DICT)) {
        VmDictStorage* st = vmDictOf(src)->storage;
        VmDict* d = vmNewDict(ctx, st->count ? st->count : 1, global);
        if (!d) e = E_VMerror;
        // The loop covers the table's slots rather than its count, because used keys may lie
        // anywhere among them; unused slots are skipped.
        for (uint32_t i = 0; d && !e && i < st->capacity; ++i) {
            const VmValue key = st->keys[i];
            if (!key || key == VM_EMPTY || key == VM_NULL) continue;
            const VmValue val = deepResolve(ctx, pf, st->values[i], chain);
            if (vmIsCode(val)) {
                e = int(val);
                break;
            }
            e = dictPut(ctx, d, key, val);
            if (e) objRelease(ctx, val);
        }
        out = d ? vmVal(d) : 0;
    } else {
        VmArray* a = vmArr(src);
        VmArray* b = vmNewArray(ctx, a->h.length, global);
        if (!b) e = E_VMerror;
        for (int32_t i = 0; b && !e && i < a->h.length; ++i) {
            const VmValue val = deepResolve(ctx, pf, objArrayGet(a, i), chain);
            if (vmIsCode(val)) {
                e = int(val);
                break;
            }
            b->elems[i] = val;
        }
        out = b ? vmVal(b) : 0;
    }
    chain.pop_back();
    // Held until now because src, also listed in the chain, belongs to r.
    objRelease(ctx, r);
    if (e) {
        if (out) objRelease(ctx, out);
        return VmValue(e);
    }
    return out;
}

VmValue pdfDeepResolve(VmContext* ctx, PdfFile* pf, VmValue v) {
    std::vector<VmValue> chain;
    return deepResolve(ctx, pf, v, chain);
}
