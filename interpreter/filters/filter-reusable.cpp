// ReusableStreamDecode: the whole (decoded) source is read into a store of
// 64 KB blocks, which the file then reads, positions in, and reports the
// length of; a copy into another VM shares the store. /Filter and
// /DecodeParms name filters applied to the source before it is stored.
#include <cstring>

#include "filterimpl.h"

namespace {

constexpr size_t kBlock = 65536;

// Shared by the original file and its copies, one reference per record. Every block but the last
// is full, so byte i lies in block i / kBlock at offset i % kBlock. Once complete is set, load
// adds nothing more.
struct Store {
    int32_t refs;
    int32_t blocks, cap;
    int complete;
    int64_t length;
    uint8_t** block;
};

struct ReusableRec {
    FilterRec base;
    Store* store;
    int64_t pos;  // the next byte the fill serves
};

// Drops one reference and frees the blocks, their table and the store with the last one. A null
// store is accepted.
void storeRelease(VmContext* ctx, Store* s) {
    if (!s || --s->refs > 0) return;
    for (int32_t i = 0; i < s->blocks; ++i) memFree(ctx, s->block[i]);
    memFree(ctx, s->block);
    memFree(ctx, s);
}

// Appends bytes: false when memory runs out.
bool storeAppend(VmContext* ctx, Store* s, const uint8_t* p, int64_t n) {
    while (n > 0) {
        const size_t at = size_t(s->length % int64_t(kBlock));
        // A block is added only when the length stands on a block boundary and no block covers it:
        // at length 65536 with one block, at is 0 and 65536 / 65536 equals blocks.
        if (at == 0 && s->length / int64_t(kBlock) == s->blocks) {
            if (s->blocks == s->cap) {
                // The table of block pointers starts at 16 entries, enough for 1 MB, and doubles
                // when full; the blocks themselves never move.
                const int32_t cap = s->cap ? s->cap * 2 : 16;
                void* b = s->block;
                if (cap < s->cap || !memReallocPtr(ctx, &b, sizeof(uint8_t*) * size_t(cap))) return false;
                s->block = static_cast<uint8_t**>(b);
                s->cap = cap;
            }
            uint8_t* blk = static_cast<uint8_t*>(memAlloc(ctx, kBlock));
            if (!blk) return false;
            s->block[s->blocks++] = blk;
        }
        // Copies no further than the end of the block: at length 65530, 10 bytes go in as 6 and
        // then 4 in a new block.
        const size_t k = size_t(n) < kBlock - at ? size_t(n) : kBlock - at;
        std::memcpy(s->block[s->length / int64_t(kBlock)] + at, p, k);
        s->length += int64_t(k);
        p += k;
        n -= int64_t(k);
    }
    return true;
}

// The name is checked before the cast, since other filters' records have a different layout. Gives
// null for any other file.
ReusableRec* recOf(VmFile* f) {
    FilterRec* r = filterRecOf(f);
    return r && f->stream->filterName == SN_ReusableStreamDecode ? reinterpret_cast<ReusableRec*>(r) : nullptr;
}

// Reads the source into the store until it ends. Returns 1 when the store is complete, 0 when the
// source has nothing yet, otherwise an error code. After a 0 it may be called again and carries on
// from the bytes already stored.
int load(VmContext* ctx, ReusableRec* r) {
    Store* s = r->store;
    if (!vmIsType(r->base.file->stream->linked, VT_FILE)) s->complete = 1;  // a copy
    while (!s->complete) {
        const uint8_t* p;
        const int32_t got = filterSourcePeek(ctx, &r->base, &p);
        if (got == 0) return 0;
        if (got == -1) {
            s->complete = 1;
            break;
        }
        if (got < 0) return E_ioerror;
        if (!storeAppend(ctx, s, p, got)) return E_VMerror;
        // Taken only after the append, so bytes leave the source once they are in the store.
        filterSourceTake(&r->base, got);
    }
    return 1;
}

// Serves stored bytes first and turns to load only when pos has reached the stored length.
int reusableDecode(VmContext* ctx, FilterRec* fr, uint8_t* out, int32_t room, int32_t* produced) {
    auto* r = reinterpret_cast<ReusableRec*>(fr);
    Store* s = r->store;
    *produced = 0;
    if (r->pos >= s->length) {
        if (s->complete) return FD_END;
        const int e = load(ctx, r);
        if (e == 0) return FD_WAIT;
        if (e != 1) return FD_ERROR;
        if (r->pos >= s->length) return FD_END;
    }
    const size_t at = size_t(r->pos % int64_t(kBlock));
    int64_t k = int64_t(kBlock - at);
    // One call stays within one block, the stored length and the room: at pos 65530 of 70000 it
    // gives 6 bytes, and the next call starts in the second block.
    if (k > s->length - r->pos) k = s->length - r->pos;
    if (k > room) k = room;
    std::memcpy(out, s->block[r->pos / int64_t(kBlock)] + at, size_t(k));
    r->pos += k;
    *produced = int32_t(k);
    return FD_MORE;
}

void reusableFinish(VmContext* ctx, FilterRec* fr) {
    auto* r = reinterpret_cast<ReusableRec*>(fr);
    storeRelease(ctx, r->store);
    r->store = nullptr;
}

const FilterOps kReusableOps = {reusableDecode, reusableFinish};

// Returns 0, or -1 when the position is negative, past the end, or not yet reachable because the
// source must wait. The position equal to the length is allowed.
int reusableSeek(VmContext* ctx, VmFile* f, int64_t position) {
    ReusableRec* r = recOf(f);
    if (!r || !r->store || position < 0) return -1;
    while (!r->store->complete && position > r->store->length)
        if (load(ctx, r) != 1) return -1;
    if (position > r->store->length) return -1;
    FileStream* s = f->stream;
    r->pos = position;
    // An end met earlier is forgotten and the buffer emptied, so the next read refills from pos.
    // Without this, old buffered bytes or the old end would be seen after the move.
    r->base.status = FD_MORE;
    s->basePos = position;
    s->cur = s->base;
    s->avail = s->valid = 0;
    s->flags &= ~(FS_EOD | FS_CRSEEN);
    return 0;
}

int64_t reusableAvailable(VmContext*, VmFile* f) {
    ReusableRec* r = recOf(f);
    if (!r || !r->store || !r->store->complete) return -1;
    // Counts from fileTell and not from pos, which runs ahead by the bytes still in the buffer.
    return r->store->length - fileTell(f);
}

// Finishes a record made by filterNewRec into a ReusableStreamDecode file.
VmValue makeFile(VmContext* ctx, VmValue src, int closeSource, Store* store) {
    auto* r = reinterpret_cast<ReusableRec*>(filterNewRec(ctx, sizeof(ReusableRec), &kReusableOps));
    if (r) {
        r->store = store;
        // This reference belongs to the record and is returned by reusableFinish.
        store->refs++;
    }
    const VmValue f = filterMakeFile(ctx, src, SN_ReusableStreamDecode, closeSource, r ? &r->base : nullptr, 4096);
    if (vmIsCode(f)) return f;
    FileStream* s = vmFileOf(f)->stream;
    s->seek = reusableSeek;
    s->available = reusableAvailable;
    // Reading to the end does not close it: it is read again from a position.
    s->flags |= FS_NOIMPLICITCLOSE;
    return f;
}

VmValue makeReusable(VmContext* ctx, VmValue src, VmDict* params, int closeSource) {
    VmValue chain = src;
    if (params) {
        chain = filterApplyChain(ctx, src, dictGetSysName(ctx, params, SN_Filter),
                                 dictGetSysName(ctx, params, SN_DecodeParms), nullptr);
        // The reference passed in is given up whether or not the chain was made; chain carries its
        // own, even when it is src itself.
        objRelease(ctx, src);
        if (vmIsCode(chain)) return chain;
        // The chain made here closes with the file; the caller's source as asked.
        if (chain != src) {
            if (FileStream* link = filterLinkTo(chain, src)) link->closeLinked = closeSource;
            closeSource = 1;
        }
    }
    // Zeroed, so refs starts at 0 and makeFile brings it to 1.
    auto* store = static_cast<Store*>(memAllocZero(ctx, sizeof(Store)));
    if (!store) {
        objRelease(ctx, chain);
        return VmValue(E_VMerror);
    }
    const VmValue f = makeFile(ctx, chain, closeSource, store);
    if (vmIsCode(f)) memFree(ctx, store);
    return f;
}

}  // namespace

// Leaves the store unread: opFilter pushes a frame to load it.
VmValue filterMakeReusableDeferred(VmContext* ctx, VmValue src, VmDict* params, int closeSource) {
    return makeReusable(ctx, src, params, closeSource);
}

VmValue filterMakeReusable(VmContext* ctx, VmValue src, VmDict* params, int closeSource, int) {
    const VmValue f = makeReusable(ctx, src, params, closeSource);
    if (vmIsCode(f)) return f;
    const int e = filterReusableLoad(ctx, vmFileOf(f));
    // A 0 is not a failure: the file is returned with its store incomplete, and later reads or
    // seeks continue the load.
    if (e != 0 && e != 1) {
        objRelease(ctx, f);
        return VmValue(e);
    }
    return f;
}

int filterReusableLoad(VmContext* ctx, VmFile* file) {
    ReusableRec* r = recOf(file);
    if (!r || !r->store) return E_ioerror;
    return load(ctx, r);
}

bool filterIsReusableLoading(VmFile* file) {
    ReusableRec* r = recOf(file);
    return r && r->store && !r->store->complete;
}

// The copy gets its own record and position but adds a reference to the same store, so no data are
// duplicated.
VmValue filterCopyReusable(VmContext* ctx, VmFile* file, int global) {
    ReusableRec* r = recOf(file);
    if (!r || !r->store) return VmValue(E_limitcheck);
    const int e = load(ctx, r);
    // The store must be complete, as the copy has no source to read the rest from; a load that
    // would wait is therefore refused with E_limitcheck.
    if (e != 1) return VmValue(e ? e : E_limitcheck);
    const uint32_t saved = ctx->allocMode;
    // Set only around makeFile, and restored before its result is checked, so an error cannot
    // leave the mode changed.
    ctx->allocMode = global ? 8 : 0;
    const VmValue f = makeFile(ctx, VM_NULL, 0, r->store);
    ctx->allocMode = saved;
    if (vmIsCode(f)) return f;
    FileStream* s = vmFileOf(f)->stream;
    s->linkKind = LK_NONE;
    s->linked = VM_NULL;
    return f;
}
