// Screen cells of a display list: the built screens a halftone record names,
// kept in the store (arena or screen file) so that the list plays under them
// after the halftone cache let them go, and the halftone records rebuilt at
// playback over the cache.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "dlist.h"
#include "halftone.h"
#include "screen.h"
#include "vmtypes.h"

namespace {

// The 240-byte head of a cell; its threshold rows follow.
struct CellHead {
    int32_t screenId;
    // Holds kCellFlags bits and no others; cellSound refuses a head with any other bit set.
    uint32_t flags;
    // A name or VM_NULL; cellSound refuses any other value.
    VmValue colorant;
    // dataSize counts the row bytes without padding. The cell itself is longer, since its rows are
    // filled up to a multiple of four.
    int32_t width, height, brickHeight, brickWidth, rowStride, dataSize;
    int32_t lattice[4];
    int32_t rowProducts[2];
    float inverse[6];
    int32_t cellWidth, brickShift, dotSize;
    uint32_t checksum;  // of the cell with this field 0
    HtAccurateLattice accurate;
    float resolution[2];
    uint8_t links[24];  // run-time: written 0
};
static_assert(sizeof(CellHead) == 240, "a screen cell's head is 240 bytes");

// What a cell keeps of a screen's flags: its form, never its state in a cache.
constexpr uint32_t kCellFlags =
    HS_ACCURATE_CLASS | HS_ALIGNED45 | HS_STOCHASTIC | HS_FLUSHTILE | HS_FITS | HS_SUPERCELL | HS_LOCKED;
// 16777216. kMaxData is then 67108864 bytes, so a cell with its head and padding still fits the
// int32_t sizes of the store's index.
constexpr int64_t kMaxItem = int64_t(1) << 24;
constexpr int64_t kMaxData = kMaxItem * 4;

// Rounds up to a multiple of four: 5 gives 8, and 8 stays 8.
inline uint64_t pad4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

// FNV-1a over n bytes: each byte is xored in before the multiply, and the unsigned product wraps
// by design. Cells already written carry this sum, so a change here makes dlLoadScreen refuse
// them.
uint32_t checksum(const uint8_t* p, uint64_t n) {
    uint32_t h = 2166136261u;
    for (uint64_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// Clears the checksum field in the cell itself for the time of the sum and then puts it back, so
// the bytes must be writable and no other thread may read them meanwhile. Writing and loading both
// go through here, which keeps the two sums comparable.
uint32_t cellChecksum(uint8_t* cell, uint64_t n) {
    auto* head = reinterpret_cast<CellHead*>(cell);
    const uint32_t kept = head->checksum;
    head->checksum = 0;
    const uint32_t c = checksum(cell, n);
    head->checksum = kept;
    return c;
}

// Both ends are included, so exactly -limit and exactly limit pass.
bool within(int64_t v, int64_t limit) { return v >= -limit && v <= limit; }

// Whether the head describes a screen the painters can read inside its rows:
// the sizes construction gives, the rows the data holds, phases that stay
// within 64-bit arithmetic.
bool cellSound(const CellHead& h, uint64_t cellBytes) {
    // dlStoreAddScreenOf masks the flags with kCellFlags, so a cell written by it passes this
    // test.
    if (h.flags & ~kCellFlags) return false;
    if (!(vmIsName(h.colorant) || h.colorant == VM_NULL)) return false;
    // The sign is tested before the next line converts dataSize to unsigned, where a negative
    // value would become a huge one.
    if (h.dataSize < 0 || h.dataSize > kMaxData) return false;
    // The size must match exactly, not just suffice: dataSize 10 needs a cell of 240 + 12 = 252
    // bytes.
    if (cellBytes != sizeof(CellHead) + pad4(uint64_t(h.dataSize))) return false;
    // A stochastic screen carries no rows, so only its fixed shapes pass: dotSize 1 means 1 by 16
    // and dotSize 2 means 2 by 32. dotSize is checked first, which keeps the shift in range.
    if (h.flags & HS_STOCHASTIC) {
        if (h.flags & HS_ACCURATE_CLASS) return false;
        return (h.dotSize == 1 || h.dotSize == 2) && h.width == h.dotSize && h.height == (8 << h.dotSize) &&
               h.dataSize == 0;
    }
    if (h.width < 1 || h.width > kMaxItem || h.height < 1 || h.height > kMaxItem) return false;
    if (h.rowStride < 64 || h.rowStride % 64 || h.cellWidth < 1 || h.cellWidth > h.rowStride) return false;
    const bool accurate = (h.flags & HS_ACCURATE_CLASS) != 0;
    // An accurate screen stores four rows for each line of height, another screen one row more
    // than its height. With height 8 and stride 64 that is 2048 or 576 bytes. The product is taken
    // in 64 bits, since stride times rows can pass 32.
    const int64_t rows = accurate ? 4 * int64_t(h.height) : int64_t(h.height) + 1;
    if (rows * h.rowStride != h.dataSize) return false;
    // Each row keeps at least 64 bytes beyond the wider of width and cellWidth, and the brick
    // shift stays inside one cell width.
    if (!accurate)
        return std::max(h.width, h.cellWidth) + int64_t(64) <= h.rowStride && h.brickShift >= 0 &&
               h.brickShift < h.cellWidth;
    // The accurate form is bounded by width alone, with the same 64 spare bytes, and by the ranges
    // of its lattice numbers.
    const HtAccurateLattice& L = h.accurate;
    if (int64_t(h.width) + 64 > h.rowStride || L.oversample < 1 || L.oversample > 16 || L.quadrant < 0 ||
        L.quadrant > 3)
        return false;
    for (int i = 0; i < 2; ++i)
        if (!within(L.stepX[i], int64_t(1) << 31) || !within(L.stepY[i], int64_t(1) << 31) ||
            !within(L.origin[i], int64_t(1) << 31) || !within(L.corner[i], int64_t(1) << 58))
            return false;
    for (int64_t v : L.vec)
        if (!within(v, int64_t(1) << 38)) return false;
    return true;
}

// The geometry a cell carries, between a screen and a cell's head (the same fields both ways).
template <class To, class From>
void copyGeometry(To& to, const From& from) {
    // Only geometry is copied. The id, flags, colorant and row bytes differ between a screen and a
    // cell, so each caller sets them itself.
    to.width = from.width;
    to.height = from.height;
    to.brickHeight = from.brickHeight;
    to.brickWidth = from.brickWidth;
    to.rowStride = from.rowStride;
    to.dataSize = from.dataSize;
    // The array sizes are taken from the target, so both types must declare these arrays with the
    // same length.
    std::memcpy(to.lattice, from.lattice, sizeof to.lattice);
    std::memcpy(to.rowProducts, from.rowProducts, sizeof to.rowProducts);
    std::memcpy(to.inverse, from.inverse, sizeof to.inverse);
    to.cellWidth = from.cellWidth;
    to.brickShift = from.brickShift;
    to.dotSize = from.dotSize;
    to.accurate = from.accurate;
    std::memcpy(to.resolution, from.resolution, sizeof to.resolution);
}

// Searches the index in order and returns null for an unknown id. The pointer leads into the index
// itself, which dlStoreAddScreen replaces, so it must not be kept across an add.
const DlScreenEntry* indexEntry(const DlStore* store, int32_t id) {
    for (int32_t i = 0; i < store->screenCount; ++i)
        if (store->screenIndex[i].id == id) return &store->screenIndex[i];
    return nullptr;
}

}  // namespace

// Does nothing when the file is already open, so it can be called before each use. On failure the
// store is left without a screen file.
int dlStoreOpenScreenFile(VmContext* ctx, DlStore* store) {
    if (store->screenFile) return 0;
    const VmValue f = dlStoreOpenFile(ctx, store, DLS_SCREENS, 0, 0);
    if (vmIsCode(f)) return int(f);
    store->screenFile = f;
    return 0;
}

// Replaces the target's screens with the source's, packed one after another in the target's screen
// file whether the source holds them in its arena or in a file. On failure the target is left with
// no screens in its index.
int dlStoreCopyStreamState(VmContext* ctx, DlStore* source, DlStore* target) {
    // Dropping the target's screens would destroy the source's if both were one store.
    if (source == target) return 0;
    dlStoreDropScreens(ctx, target);
    // What the target's arena held of screens is dropped with its cells.
    if (target->screenTop) target->screenBottom = target->screenTop;
    if (!source->screenCount) return 0;
    // Must follow the drop above, which deletes the target's old screen file.
    if (dlStoreOpenScreenFile(ctx, target)) return E_VMerror;
    const size_t indexBytes = sizeof(DlScreenEntry) * size_t(source->screenCount);
    auto* index = static_cast<DlScreenEntry*>(memAlloc(ctx, indexBytes));
    if (!index) return E_VMerror;
    // Ids and sizes are taken over as they are; each offset is replaced in the loop, because the
    // source's may count from an arena.
    std::memcpy(index, source->screenIndex, indexBytes);
    int64_t at = 0;
    int e = 0;
    uint8_t* cell = nullptr;
    uint64_t capacity = 0;
    for (int32_t i = 0; i < source->screenCount && !e; ++i) {
        DlScreenEntry& en = index[i];
        if (en.size < 0 || en.size % 4) {
            e = E_ioerror;
            break;
        }
        // One buffer serves all cells and grows only when a larger one comes; its old bytes are
        // not needed, so it is freed before the new one is allocated.
        if (uint64_t(en.size) > capacity) {
            memFree(ctx, cell);
            capacity = uint64_t(en.size);
            cell = static_cast<uint8_t*>(memAlloc(ctx, size_t(capacity ? capacity : 4)));
            if (!cell) {
                e = E_VMerror;
                break;
            }
        }
        e = dlStoreReadScreen(ctx, source, en.id, cell, uint32_t(en.size));
        if (!e) e = fileSeek(ctx, vmFileOf(target->screenFile), at);
        if (!e && en.size) e = fileWriteBytes(ctx, target->screenFile, cell, en.size);
        // Offsets are the running sum of the sizes: cells of 304 and 1264 bytes land at 0 and 304,
        // and the next free byte is 1568.
        en.offset = int32_t(at);
        at += en.size;
    }
    memFree(ctx, cell);
    if (e) {
        memFree(ctx, index);
        return e;
    }
    // The new index is attached only after each cell is written, so an index never names cells
    // that are not in the file.
    target->screenIndex = index;
    target->screenCount = source->screenCount;
    target->screenBytes = uint64_t(at);
    return 0;
}

// Builds the cell in a temporary block and hands it to dlStoreAddScreen, which copies it to the
// arena or the file, so the block is freed on success and failure alike.
int dlStoreAddScreenOf(VmContext* ctx, DlStore* store, const HalftoneScreen* s) {
    // INT32_MIN is the mark for an entry without a screen, so it cannot serve as an id.
    if (!s || s->screenId == INT32_MIN) return E_rangecheck;
    // The first cell stored under an id stays; a second one is neither compared nor written.
    if (indexEntry(store, s->screenId)) return 0;
    const bool stochastic = (s->flags & HS_STOCHASTIC) != 0;
    const int64_t data = stochastic ? 0 : s->dataSize;
    if (data < 0 || data > kMaxData || (data && !s->data)) return E_rangecheck;
    const uint64_t bytes = sizeof(CellHead) + pad4(uint64_t(data));
    // Zeroed, so the links and the padding after the rows have fixed values and the checksum does
    // not depend on old heap bytes.
    auto* cell = static_cast<uint8_t*>(memAllocZero(ctx, size_t(bytes)));
    if (!cell) return E_VMerror;
    auto* h = reinterpret_cast<CellHead*>(cell);
    h->screenId = s->screenId;
    h->flags = s->flags & kCellFlags;
    h->colorant = s->colorant;
    copyGeometry(*h, *s);
    // Set after copyGeometry, which brought over the screen's own size; a stochastic cell must say
    // 0 here to pass cellSound.
    h->dataSize = int32_t(data);
    if (data) std::memcpy(cell + sizeof(CellHead), s->data, size_t(data));
    // Comes last because the sum covers the head and rows as they will be stored.
    h->checksum = cellChecksum(cell, bytes);
    const int e = dlStoreAddScreen(ctx, store, s->screenId, cell, uint32_t(bytes));
    memFree(ctx, cell);
    return e;
}

// Reads the cell named by the entry's screenId, checks it, and puts a new screen in the halftone
// cache. The caller must have set that id first. An id the store does not hold gives E_VMerror, a
// damaged cell E_ioerror.
int dlLoadScreen(VmContext* ctx, DlStore* store, HtRecord* record, int entry) {
    if (!record || entry < 0 || entry >= record->count) return E_rangecheck;
    const int32_t id = record->comps[entry].screenId;
    const DlScreenEntry* e = indexEntry(store, id);
    if (!e) return E_VMerror;
    // The size is bounded before anything is allocated by it: at least the 240-byte head, at most
    // kMaxData beyond it.
    if (e->size < int32_t(sizeof(CellHead)) || e->size % 4 || e->size - int64_t(sizeof(CellHead)) > kMaxData ||
        e->offset < 0)
        return E_ioerror;
    const uint64_t bytes = uint64_t(e->size);
    // Asked before the allocation, so that what the cache gives up can serve it.
    htCacheMakeRoom(ctx, int64_t(bytes));
    // Zeroed, so bytes that a short read does not fill are zeros that the checksum sees, not
    // leftovers of the heap.
    auto* cell = static_cast<uint8_t*>(memAllocZero(ctx, size_t(bytes)));
    if (!cell) return E_VMerror;
    int r;
    {
        // Players of one list in thread mode 1 take turns at the screen file.
        std::unique_lock<std::mutex> turn;
        // This is the mutex that window refills in dlstore.cpp take. It is held for the read
        // alone; checking and building go on outside it.
        if (vmThreadMode() == 1) turn = std::unique_lock<std::mutex>(dlStoreSharedReads());
        r = dlStoreReadScreen(ctx, store, id, cell, uint32_t(bytes));
    }
    const auto* h = reinterpret_cast<const CellHead*>(cell);
    // No field of the head is used for building before all three tests pass: the id asked for, the
    // checksum, then the geometry.
    if (!r && (h->screenId != id || h->checksum != cellChecksum(cell, bytes) || !cellSound(*h, bytes)))
        r = E_ioerror;
    HalftoneScreen* s = nullptr;
    if (!r) {
        s = static_cast<HalftoneScreen*>(memAllocZero(ctx, sizeof(HalftoneScreen)));
        // The screen and its rows are allocated together or not at all; a screen without its rows
        // is freed again here.
        if (s && h->dataSize) {
            s->data = static_cast<uint8_t*>(memAlloc(ctx, size_t(h->dataSize)));
            if (!s->data) {
                memFree(ctx, s);
                s = nullptr;
            }
        }
        if (!s) r = E_VMerror;
    }
    if (r) {
        memFree(ctx, cell);
        return r;
    }
    s->screenId = id;
    s->colorant = h->colorant;
    // Owned here: its data is freed with it, its level patterns made as painters ask.
    s->flags = (h->flags & kCellFlags) | HS_OWNED;
    copyGeometry(*s, *h);
    if (h->dataSize) std::memcpy(s->data, cell + sizeof(CellHead), size_t(h->dataSize));
    memFree(ctx, cell);
    // The entry being loaded counts as the first user.
    s->useCount = 1;
    // Inserted last, once the screen is complete, because the cache can hand it out from here on.
    htCacheInsert(ctx, s);
    return 0;
}

// Works in two passes: the first fills each component and takes its references, the second finds
// or loads the screens. A failure can then only come when the record is fully filled. out receives
// the record on success and otherwise stays VM_NULL.
int dlReadHalftone(VmContext* ctx, DlStore* store, const DlRec& rec, VmValue* out) {
    const auto& in = rec.halftone;
    *out = VM_NULL;
    // A list can record that there is no halftone: VM_NULL with success.
    if (!in.head.count) return 0;
    HtRecord* r = htNewRecord(ctx, in.head.count);
    if (!r) return E_VMerror;
    r->type = in.head.halftoneType;
    r->identity = in.head.identity;
    for (int i = 0; i < r->count; ++i) {
        HtComponent& c = r->comps[i];
        const DlHalftoneEntry& en = in.entries[i];
        // No screen is held until it is found or loaded below.
        c.screenId = INT32_MIN;
        c.kind = en.kind;
        c.accurate = en.accurate;
        c.supercell = en.supercell;
        c.quadrant = en.quadrant;
        c.colorant = vmIsName(en.colorant) ? en.colorant : VM_NULL;
        c.fits = en.fits;
        c.flush = en.flush;
        c.actualFrequency = en.actualFrequency;
        c.actualAngle = en.actualAngle;
        c.requestedFrequency = en.requestedFrequency;
        c.requestedAngle = en.requestedAngle;
        c.offset45 = en.offset45;
        c.width = en.width;
        c.height = en.height;
        c.width2 = en.width2;
        c.height2 = en.height2;
        // The store keeps both values alive; the record takes references of its own.
        c.transfer = en.transfer;
        c.spot = en.spot;
        objAddRef(c.transfer);
        objAddRef(c.spot);
    }
    int e = 0;
    for (int i = 0; i < r->count && !e; ++i) {
        const int32_t id = in.entries[i].screenId;
        if (id == INT32_MIN) continue;
        // Set before the load, since dlLoadScreen takes the id from the record.
        r->comps[i].screenId = id;
        if (HalftoneScreen* s = htCacheFindId(ctx, id)) {
            // The screens of a UniqueID (negative ids) are not counted by their users.
            if (id >= 0) ++s->useCount;
            continue;
        }
        e = dlLoadScreen(ctx, store, r, i);
        // Taken back, so that the record names only the screens it really holds when it is
        // released below.
        if (e) r->comps[i].screenId = INT32_MIN;
    }
    if (e) {
        objRelease(ctx, vmVal(r));
        return e;
    }
    *out = vmVal(r);
    return 0;
}
