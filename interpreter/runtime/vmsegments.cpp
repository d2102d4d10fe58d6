// The segment layer: one reserved range of address space per context family,
// handed out in segments of whole 64 KB pages committed on demand; the name
// area and large blocks are carved from segments directly.
#include <cstring>

#include "kplplatform.h"
#include "vmprivate.h"

namespace {

constexpr uint32_t kSegFree = 0x42424242u;
constexpr size_t kNameSegBytes = 262144;
constexpr size_t kNameSegRoom = kNameSegBytes - kVmPageHeader;

inline size_t pagesFor(size_t bytes) { return (bytes + kVmPage - 1) / kVmPage; }
inline uint8_t* segEnd(VmPageHdr* s) { return reinterpret_cast<uint8_t*>(s) + vmPageBytes(s); }
void setSeg(VmPageHdr* s, size_t pages, int kind, uint32_t use) {
    s->word0 = uint32_t(pages << 8) | uint32_t((kind & 0x7F) << 1);
    s->owner = use;
    s->parent = s->right = s->left = nullptr;
}

// A free segment's length changes in place: its colour in the tree stays.
void setFreePages(VmPageHdr* s, size_t pages) { s->word0 = uint32_t(pages << 8) | (s->word0 & 1u); }

// Free segments are kept in trees by address (the page trees' red-black
// trees); a freed segment merges with the free neighbours it touches.
void freeInsert(VmPageHdr** tree, VmPageHdr* seg) {
    VmPageHdr* above = pageTreeNextAbove(*tree, uintptr_t(seg));
    if (above && segEnd(seg) == reinterpret_cast<uint8_t*>(above)) {
        pageTreeRemove(tree, above);
        seg->word0 = uint32_t((vmPageCount(seg) + vmPageCount(above)) << 8);
    }
    VmPageHdr* below = pageTreeBelow(*tree, uintptr_t(seg));
    if (below && segEnd(below) == reinterpret_cast<uint8_t*>(seg)) {
        setFreePages(below, vmPageCount(below) + vmPageCount(seg));
        return;
    }
    pageTreeInsert(tree, seg);
}

void makeFree(VmPageHdr* s, size_t pages) {
    setSeg(s, pages, 0, kSegFree);
    VM_POISON(reinterpret_cast<uint8_t*>(s) + kVmPageHeader, pages * kVmPage - kVmPageHeader);
}

// In address order from the hint (else from the lowest free segment), the
// first free segment that reaches size bytes beyond the hint.
VmPageHdr* takeFrom(VmSegReservation* r, VmPageHdr** tree, size_t pages, uintptr_t hint, bool fromTop) {
    const size_t bytes = pages * kVmPage;
    VmPageHdr* s = pageTreeMin(*tree);
    if (!fromTop && hint > 1) {
        s = pageTreeBelow(*tree, hint + 1);
        if (!s || uintptr_t(segEnd(s)) <= hint) s = pageTreeNextAbove(*tree, hint);
    }
    for (; s; s = pageTreeSuccessor(s)) {
        uint8_t* start = reinterpret_cast<uint8_t*>(s);
        uint8_t* end = segEnd(s);
        if (end < start + bytes) continue;
        if (!fromTop && hint > 1 && uintptr_t(end) < hint + bytes) continue;
        VmPageHdr* out;
        if ((!fromTop && hint > 1 && uintptr_t(start) < hint) || fromTop) {
            // The tail becomes the segment; the head stays free.
            const size_t left = (size_t(end - start) - bytes) / kVmPage;
            out = reinterpret_cast<VmPageHdr*>(end - bytes);
            if (left == 0)
                pageTreeRemove(tree, s);
            else
                setFreePages(s, left);
        } else if (size_t(end - start) == bytes) {
            out = s;
            pageTreeRemove(tree, s);
        } else {
            out = s;
            pageTreeRemove(tree, s);
            VmPageHdr* rest = reinterpret_cast<VmPageHdr*>(start + bytes);
            VM_UNPOISON(rest, kVmPageHeader);
            setSeg(rest, (size_t(end - start) - bytes) / kVmPage, 0, kSegFree);
            pageTreeInsert(tree, rest);
        }
        VM_UNPOISON(out, bytes);
        (void)r;
        return out;
    }
    return nullptr;
}

bool carveBottom(VmSegReservation* r, size_t pages) {
    // Only what the highest free segment lacks when it ends at the used area.
    VmPageHdr* last = pageTreeMax(r->freeList);
    size_t need = pages;
    if (last && segEnd(last) == r->bottom && vmPageCount(last) < pages) need = pages - vmPageCount(last);
    const size_t bytes = need * kVmPage;
    if (r->bottom + bytes > r->top) return false;
    if (!kplCommitMemory(r->bottom, bytes)) return false;
    VmPageHdr* s = reinterpret_cast<VmPageHdr*>(r->bottom);
    r->bottom += bytes;
    makeFree(s, need);
    freeInsert(&r->freeList, s);
    return true;
}

bool carveTop(VmSegReservation* r, size_t pages) {
    const size_t bytes = pages * kVmPage;
    if (r->top - bytes < r->bottom) return false;
    if (!kplCommitMemory(r->top - bytes, bytes)) return false;
    r->top -= bytes;
    VmPageHdr* s = reinterpret_cast<VmPageHdr*>(r->top);
    makeFree(s, pages);
    freeInsert(&r->freeTop, s);
    return true;
}

// The usable range starts on a 4 GB boundary, so the low 32 bits of every
// address in it are its offset from the start. Dictionaries place name keys by
// those bits (the key's value word is its record's address): where the system
// puts the reservation then no longer changes the slot order, and the same job
// writes its dictionaries in the same key order in every run. The aligned
// range is cut out of a larger reservation whose rest goes back; when that
// much address space cannot be had the range starts on the next page boundary.
constexpr size_t kAlignment = size_t(1) << 32;

VmSegReservation* reserveRange(size_t size) {
    size_t align = kAlignment;
    size_t raw = size + kVmPage + align;
    uint8_t* p = static_cast<uint8_t*>(kplReserveMemory(raw));
    if (!p) {
        align = kVmPage;
        raw = size + kVmPage;
        p = static_cast<uint8_t*>(kplReserveMemory(raw));
    }
    if (!p) return nullptr;
    uint8_t* base = reinterpret_cast<uint8_t*>((uintptr_t(p) + align) & ~uintptr_t(align - 1));
    if (align == kAlignment) {
        // The address space around the aligned range goes back at once.
        uint8_t* end = base + (size & ~size_t(kVmPage - 1));
        kplReleaseMemory(p, size_t(base - p));
        if (p + raw > end) kplReleaseMemory(end, size_t(p + raw - end));
        p = base;
        raw = size_t(end - base);
    }
    if (!kplCommitMemory(base, kVmPage)) {
        kplReleaseMemory(p, raw);
        return nullptr;
    }
    // The first page holds the reservation record itself.
    auto* r = reinterpret_cast<VmSegReservation*>(base);
    std::memset(r, 0, sizeof *r);
    r->refs = 1;
    r->rawBase = p;
    r->rawSize = raw;
    r->base = base;
    r->bottom = base + kVmPage;
    r->end = base + (size & ~size_t(kVmPage - 1));
    r->top = r->end;
    r->size = size_t(r->end - base);
    return r;
}

struct SegLock {
    VmContext* ctx;
    VmLockRecord* lock;
    explicit SegLock(VmContext* c) : ctx(c), lock(vmSegLockOf(c)) { if (lock) osLock(ctx, lock); }
    ~SegLock() { if (lock) osUnlock(ctx, lock); }
};

}  // namespace

VmSegReservation* segReserve(VmContext* ctx, int64_t requested, int isProcess) {
    const int64_t minimum = isProcess ? 67108864 : 536870912;
    int64_t size = requested;
    VmSegReservation* r = nullptr;
    if (isProcess) {
        if (size > 0) {
            if (size > 2147483648ll) size = 2147483648ll;
            size &= ~int64_t(kVmPage - 1);
            r = size > 0 ? reserveRange(size_t(size)) : nullptr;
        } else {
            size = 268435456;
            while (!r && size > minimum) {
                r = reserveRange(size_t(size));
                if (!r) size -= ((size - minimum) / 32) & ~int64_t(kVmPage - 1);
            }
        }
    } else if (ctx && ctx->g && ctx->g->config && ctx->g->config->memoryReserveHook) {
        int64_t want = 2147483648ll;
        void *a = nullptr, *b = nullptr, *c = nullptr;
        ctx->g->config->memoryReserveHook(&want, &a, &b, &c);
        want &= ~int64_t(kVmPage - 1);
        r = want > 0 ? reserveRange(size_t(want)) : nullptr;
        size = want;
    } else {
        size = size > 0 ? size : 2147483648ll;
        while (!r && size > minimum) {
            r = reserveRange(size_t(size));
            if (!r) size -= ((size - minimum) / 32) & ~int64_t(kVmPage - 1);
        }
    }
    if (!r) return nullptr;
    if (ctx && !isProcess) {
        int64_t budget = 0;
        osHostMemoryBudget(ctx, vmProcess().contextCount, &budget);
        if (vmProcess().params.memoryReport) osMessagef(ctx, "Mem reserved for Tuln = %ld MBytes\n", long(r->size >> 20));
    }
    return r;
}

void segReleaseAll(VmSegReservation* r) {
    if (!r) return;
    uint8_t* raw = r->rawBase;
    size_t rawSize = r->rawSize;
    VM_UNPOISON(r->base, size_t(r->bottom - r->base));
    VM_UNPOISON(r->top, size_t(r->end - r->top));
    kplReleaseMemory(raw, rawSize);
}

VmPageHdr* segAlloc(VmContext* ctx, size_t size, uintptr_t hint, int kind) {
    VmSegReservation* r = vmReservationOf(ctx);
    if (!r || size == 0) return nullptr;
    const size_t pages = pagesFor(size);
    if (pages >= (size_t(1) << 24)) return nullptr;
    SegLock lock(ctx);
    VmPageHdr* s = takeFrom(r, &r->freeList, pages, hint, false);
    while (!s) {
        if (!carveBottom(r, pages)) return nullptr;
        s = takeFrom(r, &r->freeList, pages, hint, false);
    }
    setSeg(s, pages, kind, 0);
    r->pagesInUse += int64_t(pages);
    ctx->pools.pagesOut += int64_t(pages);
    return s;
}

VmPageHdr* segAllocTop(VmContext* ctx, size_t size) {
    VmSegReservation* r = vmReservationOf(ctx);
    if (!r || size == 0) return nullptr;
    const size_t pages = pagesFor(size);
    if (pages >= (size_t(1) << 24)) return nullptr;
    SegLock lock(ctx);
    VmPageHdr* s = takeFrom(r, &r->freeTop, pages, 0, true);
    if (!s) {
        if (!carveTop(r, pages)) return nullptr;
        s = takeFrom(r, &r->freeTop, pages, 0, true);
        if (!s) return nullptr;
    }
    setSeg(s, pages, PK_LARGE, 0);
    r->pagesInUse += int64_t(pages);
    ctx->pools.pagesOut += int64_t(pages);
    return s;
}

int segFree(VmContext* ctx, VmPageHdr* seg, int) {
    VmSegReservation* r = vmReservationOf(ctx);
    if (!r || !seg) return 0;
    SegLock lock(ctx);
    const size_t pages = vmPageCount(seg);
    const bool top = vmPageKind(seg) == PK_LARGE;
    r->pagesInUse -= int64_t(pages);
    ctx->pools.pagesOut -= int64_t(pages);
    makeFree(seg, pages);
    freeInsert(top ? &r->freeTop : &r->freeList, seg);
    return 0;
}

void* largeAlloc(VmContext* ctx, size_t size) {
    if (!vmReservationOf(ctx)) return memAlloc(ctx, size);
    if (size > (size_t(1) << 40)) return nullptr;
    VmPageHdr* s = segAllocTop(ctx, size + kVmPageHeader);
    return s ? reinterpret_cast<uint8_t*>(s) + kVmPageHeader : nullptr;
}

void largeFree(VmContext* ctx, void* block) {
    if (!block) return;
    if (!vmReservationOf(ctx)) {
        memFree(ctx, block);
        return;
    }
    segFree(ctx, reinterpret_cast<VmPageHdr*>(static_cast<uint8_t*>(block) - kVmPageHeader), 1);
}

// --- The name area ------------------------------------------------------------------------

namespace {

// Each global VM keeps its names in a range of its own (address space only,
// on a 4 GB boundary like every range): a name's value word, which places it
// in dictionaries, is then its offset among the names of its own VM, however
// the other contexts of the family, at once or before, use the shared range.
constexpr size_t kNameRangeBytes = size_t(1) << 30;

bool inRange(const VmSegReservation* r, const VmPageHdr* s) {
    return r && reinterpret_cast<const uint8_t*>(s) >= r->base && reinterpret_cast<const uint8_t*>(s) < r->end;
}

VmPageHdr* nameSegAlloc(VmContext* ctx, VmGlobalVM* vm, size_t bytes, uintptr_t hint) {
    if (!vm->nameRange) vm->nameRange = reserveRange(kNameRangeBytes);
    VmSegReservation* r = vm->nameRange;
    if (!r) return segAlloc(ctx, bytes, hint, PK_NAMES);
    const size_t pages = pagesFor(bytes);
    VmPageHdr* s = takeFrom(r, &r->freeList, pages, hint, false);
    while (!s) {
        if (!carveBottom(r, pages)) return nullptr;
        s = takeFrom(r, &r->freeList, pages, hint, false);
    }
    setSeg(s, pages, PK_NAMES, 0);
    r->pagesInUse += int64_t(pages);
    ctx->pools.pagesOut += int64_t(pages);
    return s;
}

void nameSegFree(VmContext* ctx, VmGlobalVM* vm, VmPageHdr* s) {
    VmSegReservation* r = vm->nameRange;
    if (!inRange(r, s)) {
        segFree(ctx, s, 1);
        return;
    }
    const size_t pages = vmPageCount(s);
    r->pagesInUse -= int64_t(pages);
    ctx->pools.pagesOut -= int64_t(pages);
    makeFree(s, pages);
    freeInsert(&r->freeList, s);
}

uint8_t* nameAreaTake(VmContext* ctx, size_t bytes) {
    VmGlobalVM* vm = ctx->globalVM;
    if (!vm) return nullptr;
    if (vm->nameLeft < bytes || !vm->nameSegs) {
        size_t segBytes = bytes <= kNameSegRoom ? kNameSegBytes : ((bytes + kVmPageHeader + kNameSegBytes - 1) / kNameSegBytes) * kNameSegBytes;
        VmPageHdr* last = vm->nameSegs;
        while (last && last->parent) last = last->parent;
        VmPageHdr* s = nameSegAlloc(ctx, vm, segBytes, last ? uintptr_t(segEnd(last)) : 0);
        if (!s) return nullptr;
        s->parent = nullptr;
        if (last)
            last->parent = s;
        else
            vm->nameSegs = s;
        vm->nameBump = reinterpret_cast<uint8_t*>(s) + kVmPageHeader;
        vm->nameLeft = segBytes - kVmPageHeader;
    }
    uint8_t* p = vm->nameBump;
    vm->nameBump += bytes;
    vm->nameLeft -= bytes;
    return p;
}
}  // namespace

uint8_t* nameAreaAlloc(VmContext* ctx, size_t length) {
    const size_t rec = (length + 24) & ~size_t(7);
    if (rec > kNameSegRoom) return nullptr;
    return nameAreaTake(ctx, rec);
}

uint8_t* nameAreaAllocRecords(VmContext* ctx, size_t count, size_t recordSize) {
    if (count == 0 || recordSize == 0 || count > (size_t(1) << 32) / recordSize) return nullptr;
    return nameAreaTake(ctx, (count * recordSize + 7) & ~size_t(7));
}

void nameAreaTrim(VmContext* ctx, uint8_t* address) {
    VmGlobalVM* vm = ctx->globalVM;
    if (!vm || !address) return;
    for (VmPageHdr* s = vm->nameSegs; s; s = s->parent) {
        if (address >= reinterpret_cast<uint8_t*>(s) && address <= segEnd(s)) {
            VmPageHdr* rest = s->parent;
            s->parent = nullptr;
            while (rest) {
                VmPageHdr* n = rest->parent;
                nameSegFree(ctx, vm, rest);
                rest = n;
            }
            vm->nameBump = address;
            vm->nameLeft = size_t(segEnd(s) - address);
            return;
        }
    }
}

void nameAreaRelease(VmContext* ctx, VmGlobalVM* vm) {
    VmPageHdr* s = vm->nameSegs;
    while (s) {
        VmPageHdr* n = s->parent;
        nameSegFree(ctx, vm, s);
        s = n;
    }
    segReleaseAll(vm->nameRange);
    vm->nameRange = nullptr;
    vm->nameSegs = nullptr;
    vm->nameBump = nullptr;
    vm->nameLeft = 0;
}
