// The %ram% device (a tree of directories and files kept in 64 KB blocks)
// and the read-only devices over in-memory trees, among them the built-in
// ROM file systems and their inflating overlay.
#include <cstring>
#include <new>

#include "vmprivate.h"
#include "vmdevicekinds.h"

namespace {

// File positions split into a block start and an offset: position 70000 lies in the block that
// starts at 65536, at offset 4464.
constexpr int64_t kBlock = 65536;
// A cap per device: at most 16 released blocks (1 MB of data) wait for reuse, and giveBlocks
// returns the rest to the allocator.
constexpr int kFreeBlocksKept = 16;

struct RamFile;

// Entries live in one array per directory, in insertion order; whoever keeps
// a pointer to one (children, the file record, the enumeration cursor) is
// fixed up when the array moves.
struct RamEntry {
    RamEntry* parent;  // null at the top level
    char* name;
    // While a writer is open, RamFile::size runs ahead of this field; ramClose copies it here, and
    // ramStatus reports this field.
    int64_t countOrSize;  // directory: children; file: its size as of the last close
    int64_t created;
    int64_t referenced;
    int32_t isDirectory;
    void* data;  // directory: RamEntry[countOrSize]; file: RamFile
};

struct RamBlock {
    RamBlock* next;
    uint8_t* data;  // kBlock bytes
};

// One record is shared by every file object open on the file. It can outlive its entry: freeEntry
// frees it when nothing is open, otherwise the last ramClose does.
struct RamFile {
    VmFile* opens;    // most recently opened file object, linked through RamOpen::older
    int64_t size;
    RamEntry* entry;  // null once deleted while open
    RamBlock* first;
};

struct RamDevice {
    int64_t count;
    RamEntry* entries;
    int64_t freeCount;
    RamBlock* freeBlocks;
};

// Lives in the buffer area of the file object (kOpenArea bytes) and is its priv.
struct RamOpen {
    RamFile* file;
    VmFile* older;  // next older file object of the same file
    RamBlock* first;
    // Null while this file object has not entered a block, as after opening an empty file; handle
    // means nothing until it is set.
    RamBlock* current;
    RamDevice* dev;     // whose free list takes released blocks; null once the device is gone
    // Also tells the two uses of the side buffer apart: set, it holds bytes read ahead across a
    // block boundary; null, it holds a writer's bytes that still have to go into the block.
    uint8_t* cont;      // where the current block goes on while the side buffer reads ahead
    int32_t sideOffset;  // offset in the current block where the side buffer's bytes belong
    uint8_t side[256];
};
// With 8-byte pointers: six pointers (48), the offset (4) and the side buffer (256) make 308,
// rounded up to 312 for alignment.
constexpr int kOpenArea = 312;
static_assert(sizeof(RamOpen) <= kOpenArea, "RamOpen must fit the file object's buffer area");

// Null once ramClose has run, which is why the stream procedures test it before use.
RamOpen* openOf(VmFile* f) { return static_cast<RamOpen*>(f->stream->priv); }

// Where an enumeration that lost its array goes on: nothing more.
RamEntry gEnumEnded[1];

RamDevice* ramOf(IODevice* d) { return static_cast<RamDevice*>(d->state); }
RamFile* fileOf(RamEntry* e) { return static_cast<RamFile*>(e->data); }
RamEntry* kidsOf(RamEntry* e) { return static_cast<RamEntry*>(e->data); }

// A directory: the device root (owner null) or a directory entry.
struct Dir {
    // These point into the device or into the owner entry itself, so that adding and removing can
    // swap the array in place. A Dir goes stale when the array that holds its owner moves.
    int64_t* count;
    RamEntry** entries;
    RamEntry* owner;
};
Dir rootDir(RamDevice* d) { return Dir{&d->count, &d->entries, nullptr}; }
// Only for directory entries: the same two fields hold the size and the RamFile of a file.
Dir dirOf(RamEntry* e) { return Dir{&e->countOrSize, reinterpret_cast<RamEntry**>(&e->data), e}; }

// Hands out a zeroed, unlinked block, from the device's free list if it has one. A null dev goes
// straight to the allocator; null comes back when memory runs out, with nothing left half
// allocated.
RamBlock* takeBlock(VmContext* ctx, RamDevice* dev) {
    RamBlock* b = dev ? dev->freeBlocks : nullptr;
    if (b) {
        dev->freeBlocks = b->next;
        dev->freeCount--;
    } else {
        b = static_cast<RamBlock*>(memAlloc(ctx, sizeof(RamBlock)));
        if (!b) return nullptr;
        b->data = static_cast<uint8_t*>(memAllocPages(ctx, kBlock));
        if (!b->data) {
            memFree(ctx, b);
            return nullptr;
        }
    }
    b->next = nullptr;
    // A reused block still carries another file's bytes. Gaps that a writer seeks over rely on the
    // zeros.
    std::memset(b->data, 0, kBlock);
    return b;
}

// Releases the whole chain from b to its end, so a caller that keeps the front part must cut the
// link itself, as ramSetLength does.
void giveBlocks(VmContext* ctx, RamDevice* dev, RamBlock* b) {
    while (b) {
        // Read first, because putting b on the free list overwrites its link.
        RamBlock* next = b->next;
        if (dev && dev->freeCount < kFreeBlocksKept) {
            b->next = dev->freeBlocks;
            dev->freeBlocks = b;
            dev->freeCount++;
        } else {
            memFree(ctx, b->data);
            memFree(ctx, b);
        }
        b = next;
    }
}

void freeFile(VmContext* ctx, RamDevice* dev, RamFile* f) {
    giveBlocks(ctx, dev, f->first);
    memFree(ctx, f);
}

// After an array moved (or was made): the entries' children point back to
// them, their files name them, and a running enumeration follows.
void fixUp(VmContext* ctx, RamEntry* old, RamEntry* entries, int64_t count) {
    // One level down is enough: the children's own arrays did not move, so only their parent
    // pointers are out of date.
    for (int64_t i = 0; i < count; ++i) {
        RamEntry* e = &entries[i];
        if (e->isDirectory) {
            for (int64_t k = 0; k < e->countOrSize; ++k) kidsOf(e)[k].parent = e;
        } else if (fileOf(e)) {
            // The record can be missing: ramRename takes the data away from an old name before it
            // removes it. Where it exists, ramClose needs this pointer to store the final size.
            fileOf(e)->entry = e;
        }
    }
    VmGlobals* g = ctx->g;
    // The old address is only compared, not read, since the array may already be gone. The test
    // for null keeps a directory's first array from matching a cursor that is at rest.
    if (old && g->ramEnumEntries == old) {
        // The end marker is used instead of null because null tells ramEnumerate to start again
        // from the beginning.
        g->ramEnumEntries = entries ? entries : gEnumEnded;
        g->ramEnumCount = entries ? count : 0;
    }
}

// Frees what an entry holds; a file that is open lives on until its last close.
void freeEntry(VmContext* ctx, RamDevice* dev, RamEntry* e) {
    // Called with a null dev when the whole device goes. The entry's slot in its array is left to
    // the caller.
    if (e->isDirectory) {
        RamEntry* kids = kidsOf(e);
        for (int64_t i = 0; i < e->countOrSize; ++i) freeEntry(ctx, dev, &kids[i]);
        // The cursor may stand in the array about to be freed; with the end marker and count 0 the
        // next enumeration call just finishes.
        if (kids && ctx->g->ramEnumEntries == kids) {
            ctx->g->ramEnumEntries = gEnumEnded;
            ctx->g->ramEnumCount = 0;
        }
        memFree(ctx, kids);
    } else if (RamFile* f = fileOf(e)) {
        // Marks the file as detached, so that the last ramClose frees the record instead of
        // storing a size in an entry that is gone.
        f->entry = nullptr;
        if (!f->opens) {
            freeFile(ctx, dev, f);
        } else if (!dev) {
            // The device goes (term): open files keep their blocks and free them themselves.
            for (VmFile* o = f->opens; o; o = openOf(o)->older) openOf(o)->dev = nullptr;
        }
    }
    memFree(ctx, e->name);
    e->data = nullptr;
    e->name = nullptr;
}

// The array is copied without the entry; on VMerror nothing has changed.
int removeEntry(VmContext* ctx, RamDevice* dev, Dir dir, RamEntry* e) {
    const int64_t n = *dir.count, at = e - *dir.entries;
    if (at < 0 || at >= n) return E_undefinedfilename;
    RamEntry* fresh = nullptr;
    // Removing the last entry leaves a null array and count 0, the same state as a new directory.
    // The allocation comes before freeEntry, so that a failure can still back out.
    if (n > 1) {
        fresh = static_cast<RamEntry*>(memAlloc(ctx, size_t(n - 1) * sizeof(RamEntry)));
        if (!fresh) return E_VMerror;
    }
    freeEntry(ctx, dev, e);
    RamEntry* old = *dir.entries;
    if (fresh) {
        std::memcpy(fresh, old, size_t(at) * sizeof(RamEntry));
        // With 4 entries and at = 1, one entry is copied before this and two here, the old index 2
        // landing at 1.
        std::memcpy(fresh + at, old + at + 1, size_t(n - at - 1) * sizeof(RamEntry));
    }
    *dir.entries = fresh;
    *dir.count = n - 1;
    fixUp(ctx, old, fresh, n - 1);
    // On success, pointers into the old array are dead from here on, the caller's e among them.
    memFree(ctx, old);
    return 0;
}

// Compares exact bytes, case included. The name is given by length because it is usually a
// component in the middle of a longer path.
RamEntry* findEntry(Dir dir, const char* name, size_t len) {
    for (int64_t i = 0; i < *dir.count; ++i) {
        RamEntry* k = &(*dir.entries)[i];
        if (std::strlen(k->name) == len && std::memcmp(k->name, name, len) == 0) return k;
    }
    return nullptr;
}

// Does not look for duplicates: createPath calls it only after findEntry found nothing. The
// returned pointer holds until the directory's array changes again.
RamEntry* addEntry(VmContext* ctx, Dir dir, const char* name, size_t len, bool directory) {
    char* text = static_cast<char*>(memAlloc(ctx, len + 1));
    RamFile* f = text && !directory ? static_cast<RamFile*>(memAllocZero(ctx, sizeof(RamFile))) : nullptr;
    RamEntry* old = *dir.entries;
    void* arr = old;
    // The array is resized last, after the name and the file record exist, so a shortage of either
    // leaves the directory untouched.
    if (!text || (!directory && !f) || !memReallocPtr(ctx, &arr, size_t(*dir.count + 1) * sizeof(RamEntry))) {
        memFree(ctx, f);
        memFree(ctx, text);
        return nullptr;
    }
    std::memcpy(text, name, len);
    text[len] = 0;
    auto* entries = static_cast<RamEntry*>(arr);
    // The count goes up only now that nothing can fail any more.
    RamEntry* e = &entries[(*dir.count)++];
    *e = RamEntry{dir.owner, text, 0, 0, 0, directory ? 1 : 0, f};
    *dir.entries = entries;
    fixUp(ctx, old, entries, *dir.count);
    return e;
}

// Walks the path: inner components must be directories. *found is the entry
// or null; *dir the directory that holds (or would hold) the last component.
int lookup(RamDevice* d, const char* path, Dir* dir, RamEntry** found) {
    Dir at = rootDir(d);
    const char* p = path;
    *found = nullptr;
    for (;;) {
        const char* slash = std::strchr(p, '/');
        if (!slash) break;
        RamEntry* k = findEntry(at, p, size_t(slash - p));
        // A missing inner directory is no error, but *dir stays unset then. Callers may use *dir
        // only when *found is not null.
        if (!k) return 0;
        if (!k->isDirectory) return E_invalidfileaccess;
        at = dirOf(k);
        p = slash + 1;
    }
    *dir = at;
    *found = findEntry(at, p, std::strlen(p));
    return 0;
}

// For "a/b/c" this makes the directories a and b where they are missing, then the file c.
// Directories already made stay if a later step runs out of memory.
int createPath(VmContext* ctx, RamDevice* d, const char* path, RamEntry** result) {
    Dir at = rootDir(d);
    const char* p = path;
    for (;;) {
        const char* slash = std::strchr(p, '/');
        const size_t len = slash ? size_t(slash - p) : std::strlen(p);
        RamEntry* k = findEntry(at, p, len);
        if (!slash) {
            // An existing last component is returned as it is, even a directory; ramOpen tests for
            // that afterwards.
            if (!k) k = addEntry(ctx, at, p, len, false);
            if (!k) return E_VMerror;
            *result = k;
            return 0;
        }
        if (k && !k->isDirectory) return E_invalidfileaccess;
        if (!k && !(k = addEntry(ctx, at, p, len, true))) return E_VMerror;
        // The Dir points into k, which stays put for the rest of the walk: later additions go into
        // k's own array or deeper, not into the array that holds k.
        at = dirOf(k);
        p = slash + 1;
    }
}

// --- %ram% file store -----------------------------------------------------------------------
//
// The stream buffer is the current block itself (size kBlock) or the side
// buffer (size 256); handle holds the file position of the current block.

bool onSide(FileStream* s, RamOpen* ro) { return s->base == ro->side; }
bool writable(VmFile* f) { return (f->h.attrs & A_WRITE) != 0; }
bool readable(VmFile* f) { return (f->h.attrs & A_READ) != 0; }
int64_t blockPos(FileStream* s) { return int64_t(s->handle); }
// Holds for both buffers, because basePos is the block's start on a block and the position of the
// first side byte on the side buffer.
int64_t position(FileStream* s) { return s->basePos + (s->cur - s->base); }

// Bytes of the file in the block at bpos.
int32_t windowOf(RamFile* rf, int64_t bpos) {
    // For a file of 70000 bytes: 65536 at block position 0, 4464 at 65536, and 0 at 131072.
    const int64_t n = rf->size - bpos;
    return int32_t(n < 0 ? 0 : n > kBlock ? kBlock : n);
}

// The flag marks the stream as failed and the text is recorded under the file's name; refill also
// uses it with another message.
void outOfMemory(VmContext* ctx, VmFile* f, const char* text) {
    f->stream->flags |= FS_ERROR;
    vmSetErrorInfoText(ctx, nameFromCString(ctx, f->stream->name), text);
}

// Makes b, which starts at file position bpos, the stream buffer. It leaves cont alone, so a
// caller that ends a read-ahead has to clear that itself.
void enterBlock(VmFile* f, RamBlock* b, int64_t bpos, int64_t offset) {
    FileStream* s = f->stream;
    RamOpen* ro = openOf(f);
    ro->current = b;
    s->handle = intptr_t(bpos);
    s->base = b->data;
    s->size = int32_t(kBlock);
    s->basePos = bpos;
    s->cur = s->base + offset;
    // A writer may stand beyond the file's end, or at offset 65536 just past the block; nothing is
    // readable there, so avail becomes 0 rather than negative.
    const int64_t left = windowOf(ro->file, bpos) - offset;
    s->avail = readable(f) && left > 0 ? int32_t(left) : 0;
}

// Leaves current and handle as they were: flushSide finds its way back to the block through them.
void enterSide(VmFile* f, int64_t pos) {
    FileStream* s = f->stream;
    RamOpen* ro = openOf(f);
    s->base = s->cur = ro->side;
    s->size = 256;
    s->basePos = pos;
    s->avail = 0;
}

// The next block of a writer, made when missing.
RamBlock* nextBlock(VmContext* ctx, RamOpen* ro) {
    // An existing successor is kept, so overwriting the middle of a file does not lose what
    // follows. Null means out of memory.
    if (!ro->current->next) ro->current->next = takeBlock(ctx, ro->dev);
    return ro->current->next;
}

// Makes the first block of a file that has none; the side buffer's bytes move into it.
int makeFirst(VmContext* ctx, VmFile* f) {
    FileStream* s = f->stream;
    RamOpen* ro = openOf(f);
    RamFile* rf = ro->file;
    // Another file object may have made the block in the meantime; then it is only adopted.
    if (!rf->first) {
        rf->first = takeBlock(ctx, ro->dev);
        if (!rf->first) {
            outOfMemory(ctx, f, "Out of memory");
            return -2;
        }
    }
    ro->first = rf->first;
    if (!ro->current) {
        // A writer without a block has written from position 0 on, since a writer's seek makes the
        // first block before it moves. The bytes therefore belong at the block's start.
        const int64_t n = s->cur - s->base;
        std::memcpy(rf->first->data, ro->side, size_t(n));
        enterBlock(f, rf->first, 0, n);
        ro->sideOffset = 0;
    }
    return 0;
}

int writeBytes(VmContext* ctx, VmFile* f, const uint8_t* data, int32_t count);

// Back from the side buffer to the block, the side buffer's writes put there.
int flushSide(VmContext* ctx, VmFile* f) {
    FileStream* s = f->stream;
    RamOpen* ro = openOf(f);
    // Without a current block there is nowhere to put the bytes yet; makeFirst handles that case.
    if (!onSide(s, ro) || !ro->current) return 0;
    const int32_t n = int32_t(s->cur - s->base);
    uint8_t pending[256];
    std::memcpy(pending, ro->side, size_t(n));
    // The block must be the stream buffer again before writeBytes runs, because writeBytes calls
    // this function whenever it finds the side buffer in place.
    enterBlock(f, ro->current, blockPos(s), ro->sideOffset);
    // With sideOffset 65400 and 256 pending bytes, 136 fill this block and the other 120 go into
    // the next one.
    return n > 0 ? writeBytes(ctx, f, pending, n) : 0;
}

// Only raises the size. The position alone counts: a writer that moved to 100 in a file of 40
// bytes and then closes leaves a file of 100 bytes.
void grow(VmFile* f) {
    RamFile* rf = openOf(f)->file;
    const int64_t at = position(f->stream);
    if (at > rf->size) rf->size = at;
}

int advance(VmContext* ctx, VmFile* f) {
    FileStream* s = f->stream;
    RamOpen* ro = openOf(f);
    const int64_t next = blockPos(s) + kBlock;
    // The block being left counts as full, and this has to be recorded here because the check is
    // made against the block's end, not the cursor.
    if (ro->file->size < next) ro->file->size = next;
    RamBlock* b = nextBlock(ctx, ro);
    if (!b) {
        outOfMemory(ctx, f, "Out of memory");
        return -2;
    }
    enterBlock(f, b, next, 0);
    return 0;
}

// Copies into the blocks from the current position, taking new blocks as needed. Returns count, or
// -2 when a block could not be had; bytes copied before that stay written.
int writeBytes(VmContext* ctx, VmFile* f, const uint8_t* data, int32_t count) {
    FileStream* s = f->stream;
    RamOpen* ro = openOf(f);
    if (!ro->current && makeFirst(ctx, f) < 0) return -2;
    if (onSide(s, ro) && flushSide(ctx, f) < 0) return -2;
    const int32_t total = count;
    while (count > 0) {
        int32_t room = int32_t(s->base + s->size - s->cur);
        // A new block is taken only when more bytes wait, so a write that ends exactly at a
        // block's end does not add an empty one.
        if (room <= 0) {
            if (advance(ctx, f) < 0) return -2;
            continue;
        }
        const int32_t n = count < room ? count : room;
        std::memcpy(s->cur, data, size_t(n));
        s->cur += n;
        data += n;
        count -= n;
    }
    // The cursor moved, so the readable rest is counted again. After writing 30 bytes at offset 90
    // of a 100-byte file, 100 - 120 is negative and avail becomes 0.
    const int64_t left = windowOf(ro->file, blockPos(s)) - (s->cur - s->base);
    s->avail = readable(f) && left > 0 ? int32_t(left) : 0;
    return total;
}

int flushBuffer(VmContext* ctx, VmFile* f);

int ramFlush(VmContext* ctx, VmFile* f, const uint8_t* data, int32_t count) {
    RamOpen* ro = openOf(f);
    if (!ro || count < 0) return -2;
    // The size does not follow here, except for blocks that advance fills; the next buffer flush,
    // seek, length change or close counts the rest from the position.
    if (data) return writeBytes(ctx, f, data, count) < 0 ? -2 : count;
    // Flushed bytes are the file's: its other file objects read them.
    const int r = flushBuffer(ctx, f);
    if (r > 0) grow(f);
    return r;
}

// Bytes in a block are already in the file's storage, so flushing only moves the window: out of
// the side buffer, on to the next block, or into the side buffer near a block's end.
int flushBuffer(VmContext* ctx, VmFile* f) {
    FileStream* s = f->stream;
    RamOpen* ro = openOf(f);
    if (onSide(s, ro)) {
        if (!ro->current) return makeFirst(ctx, f) < 0 ? -2 : 1;
        return flushSide(ctx, f) < 0 ? -2 : 1;
    }
    const int32_t room = int32_t(s->base + s->size - s->cur);
    if (room <= 0) return advance(ctx, f) < 0 ? -2 : 1;
    if (room > 255) return 1;
    // Fewer than 256 bytes of room: the caller gets the side buffer.
    ro->sideOffset = int32_t(s->cur - s->base);
    // With the cursor at offset 65436, 100 bytes of room are left. The side buffer stands for the
    // positions from there on, and flushSide later splits its bytes over the two blocks.
    enterSide(f, blockPos(s) + ro->sideOffset);
    return 1;
}

// Gives the stream more to read while keeping its unread bytes. Answers 1 with something to read,
// -1 at the end with FS_EOD set, and -2 on failure.
int refill(VmContext* ctx, VmFile* f) {
    FileStream* s = f->stream;
    RamOpen* ro = openOf(f);
    RamFile* rf = ro->file;
    if (writable(f) && onSide(s, ro) && ro->current && !ro->cont) {
        // A writer's side buffer goes back into its block first.
        if (flushSide(ctx, f) < 0) return -2;
    }
    // The unread count goes into copy lengths below, so it must not be negative.
    if (s->avail < 0) s->avail = 0;
    if (!ro->current) {
        s->flags |= FS_EOD;
        return -1;
    }
    const int64_t bpos = blockPos(s);
    if (onSide(s, ro)) {
        // While the side buffer bridges two blocks, current is already the second one. A position
        // before its start means that bytes of the first block are still unread.
        const int64_t at = position(s);
        if (at < bpos) {
            // The unread bytes still begin before the block: keep them, take more behind them.
            const int32_t unread = s->avail;
            // Source and target both lie in the side buffer and can overlap, hence memmove.
            std::memmove(ro->side, s->cur, size_t(unread));
            const int64_t contPos = bpos + (ro->cont - ro->current->data);
            // What is added is limited three ways: by the free part of the side buffer, by the
            // file's end and by the block's end.
            int64_t k = 256 - unread;
            if (k > rf->size - contPos) k = rf->size - contPos;
            if (k > ro->current->data + kBlock - ro->cont) k = ro->current->data + kBlock - ro->cont;
            if (k < 0) k = 0;
            std::memcpy(ro->side + unread, ro->cont, size_t(k));
            ro->cont += k;
            s->base = s->cur = ro->side;
            s->basePos = at;
            s->avail = unread + int32_t(k);
            if (s->avail == 0) {
                s->flags |= FS_EOD;
                return -1;
            }
            return 1;
        }
        // The cursor has crossed the boundary, so the read-ahead is over and reading goes on
        // directly in the block, at the offset it reached.
        ro->cont = nullptr;
        if (at - bpos > windowOf(rf, bpos)) {
            s->flags |= FS_EOD;
            return -1;
        }
        enterBlock(f, ro->current, bpos, at - bpos);
        // With nothing left in this block, control falls through to the step to the next one.
        if (s->avail > 0) return 1;
    }
    if (s->cur == s->base && s->avail == int32_t(kBlock)) return 1;
    const int32_t unread = s->avail;
    const int64_t nextPos = bpos + kBlock;
    RamBlock* next = ro->current->next;
    // No step to the next block if there is none, if it starts at or after the file's end, or if
    // the unread bytes stop short of this block's end. What is unread is then all there is.
    if (!next || nextPos >= rf->size || s->cur + unread != s->base + kBlock) {
        if (unread > 0) return 1;
        s->flags |= FS_EOD;
        return -1;
    }
    // The unread tail has to fit into the side buffer, so a caller must have used up the block to
    // its last 256 bytes before it asks for more.
    if (unread > 256) {
        outOfMemory(ctx, f, "Invalid copy!");
        return -2;
    }
    if (unread == 0) {
        enterBlock(f, next, nextPos, 0);
        return 1;
    }
    // The tail of this block and the head of the next one in the side buffer.
    const int64_t at = position(s);
    std::memcpy(ro->side, s->cur, size_t(unread));
    // With 56 unread bytes, the side buffer stands for positions from 65480 on and takes up to 200
    // bytes from the next block, fewer if the file ends earlier.
    int64_t k = 256 - unread;
    if (k > rf->size - nextPos) k = rf->size - nextPos;
    std::memcpy(ro->side + unread, next->data, size_t(k));
    // The block and its position move on while basePos stays before the boundary; the next call
    // recognises the bridge by exactly this difference.
    ro->current = next;
    ro->cont = next->data + k;
    s->handle = intptr_t(nextPos);
    s->base = s->cur = ro->side;
    s->size = 256;
    s->basePos = at;
    s->avail = unread + int32_t(k);
    return 1;
}

// Without a buffer it refills the stream; with one it copies count bytes through as many refills
// as needed. A short read has used up the bytes it got even though it answers -2.
int ramFill(VmContext* ctx, VmFile* f, uint8_t* buffer, int32_t count) {
    FileStream* s = f->stream;
    if (!openOf(f)) return -2;
    if (!buffer) return refill(ctx, f);
    int32_t got = 0;
    while (got < count) {
        if (s->avail > 0) {
            const int32_t n = count - got < s->avail ? count - got : s->avail;
            std::memcpy(buffer + got, s->cur, size_t(n));
            s->cur += n;
            s->avail -= n;
            got += n;
            continue;
        }
        // Reached only with no unread bytes, so refill steps from block to block here without
        // building a new bridge.
        const int r = refill(ctx, f);
        if (r == -1) break;
        if (r < 0) return -2;
    }
    // The callers take any other answer for the whole count.
    return got == count ? 1 : -2;
}

// Answers 0 or 1 on success and -1 on failure. Positions beyond 2^40 are refused.
int ramSeek(VmContext* ctx, VmFile* f, int64_t pos) {
    FileStream* s = f->stream;
    RamOpen* ro = openOf(f);
    if (!ro || pos < 0 || pos > (int64_t(1) << 40)) return -1;
    RamFile* rf = ro->file;
    s->flags &= ~(FS_EOD | FS_CRSEEN);
    // Pending side bytes and the size both depend on the old position, so they are settled before
    // the cursor moves.
    if (writable(f)) {
        if (!ro->current && makeFirst(ctx, f) < 0) return -1;
        if (onSide(s, ro) && !ro->cont && flushSide(ctx, f) < 0) return -1;
        grow(f);
    }
    // Cleared only now, because the test above needs it to tell read-ahead bytes from written
    // ones.
    ro->cont = nullptr;
    if (!ro->current) {
        enterSide(f, pos);
        return 1;
    }
    // Leaves the side buffer so that the code below sees a block; offset 0 is provisional and is
    // replaced by one of the following branches.
    if (onSide(s, ro)) enterBlock(f, ro->current, blockPos(s), 0);
    const int64_t bpos = blockPos(s);
    // The end of the window is included: position 65536 of a longer file, sought from the first
    // block, stays at offset 65536 there, and refill or advance takes the step to the next block.
    if (pos >= bpos && pos <= bpos + windowOf(rf, bpos)) {
        enterBlock(f, ro->current, bpos, pos - bpos);
        return 0;
    }
    const int64_t want = pos - pos % kBlock;
    if (!writable(f) && pos >= rf->size) {
        // Nothing there: the position reads back, reads find the end.
        enterSide(f, pos);
        s->flags |= FS_EOD;
        return 0;
    }
    RamBlock* b = rf->first;
    int64_t at = 0;
    // The chain links forwards only. The walk starts at the current block when the target is not
    // before it, otherwise at the first.
    if (bpos <= want) {
        b = ro->current;
        at = bpos;
    }
    while (at < want) {
        // A writer fills the gap up to the target with zeroed blocks; a reader does not add any.
        if (!b->next) {
            if (!writable(f) || !(b->next = takeBlock(ctx, ro->dev))) {
                if (writable(f)) {
                    outOfMemory(ctx, f, "Out of memory");
                    return -1;
                }
                break;
            }
        }
        b = b->next;
        at += kBlock;
    }
    enterBlock(f, b, at, pos - at);
    return 0;
}

// Counts from the position to the file's size, or to the end of the unread bytes if that is
// further. At position 65000 of 70000 bytes the answer is 5000.
int64_t ramAvailable(VmContext*, VmFile* f) {
    FileStream* s = f->stream;
    RamOpen* ro = openOf(f);
    if (!ro) return -1;
    const int64_t end = position(s) + (s->avail > 0 ? s->avail : 0);
    const int64_t total = ro->file->size > end ? ro->file->size : end;
    return total - position(s);
}

int ramClose(VmContext* ctx, VmFile* f, int) {
    FileStream* s = f->stream;
    RamOpen* ro = openOf(f);
    if (!ro) return 1;
    int result = 1;
    if (writable(f)) {
        // Pending bytes go in before grow reads the position. With no block yet, the next line
        // makes one only if something was written, so an unused new file takes up no block.
        if (onSide(s, ro) && !ro->cont && ro->current && flushSide(ctx, f) < 0) result = -2;
        if (!ro->current && s->cur > s->base && makeFirst(ctx, f) < 0) result = -2;
        grow(f);
    }
    RamFile* rf = ro->file;
    if (writable(f) && rf->entry) rf->entry->countOrSize = rf->size;
    VmFile** link = &rf->opens;
    while (*link && *link != f) link = &openOf(*link)->older;
    // Marks the stream as closed for the other procedures. The RamOpen itself is still used below;
    // it lies in the file object's buffer area, which is not released here.
    s->priv = nullptr;
    s->base = s->cur = nullptr;
    s->avail = 0;
    if (!*link) {
        s->flags |= FS_ERROR;
        return -2;
    }
    *link = ro->older;
    const bool detached = !rf->entry;
    // The last close of a deleted file frees its blocks, to the device's free list, or to the
    // allocator when dev was cleared because the device went.
    if (detached && !rf->opens) freeFile(ctx, ro->dev, rf);
    // The file object has left the opens list by now, so a deletion that reaches freeEntry does
    // not count it as open.
    if (!detached && (s->flags & FS_DELETE)) fsDeleteFile(ctx, s->name);
    return result;
}

int ramSetLength(VmContext* ctx, VmFile* f, int64_t length) {
    FileStream* s = f->stream;
    RamOpen* ro = openOf(f);
    if (!ro || length < 0 || length > (int64_t(1) << 40)) return -1;
    RamFile* rf = ro->file;
    // Pending side bytes are put into their block first, since the cut below works on blocks and
    // on the size.
    if (writable(f) && onSide(s, ro) && !ro->cont && ro->current && flushSide(ctx, f) < 0) return -1;
    if (writable(f)) grow(f);
    if (length > rf->size) {
        // Extended with zero-filled blocks, then back where it was.
        const int64_t here = position(s);
        if (ramSeek(ctx, f, length) < 0) return -1;
        rf->size = length;
        return ramSeek(ctx, f, here) < 0 ? -1 : 0;
    }
    // The end of the last block that stays: 131072 for length 70000, 65536 for length 65536.
    // Length 0 also gives 65536, because the first block is kept.
    const int64_t keepEnd = length == 0 ? kBlock : (length + kBlock - 1) / kBlock * kBlock;
    // Every file object of the file leaves the blocks that go.
    for (VmFile* o = rf->opens; o; o = openOf(o)->older) {
        FileStream* os = o->stream;
        RamOpen* oo = openOf(o);
        // These must move before the chain is cut, or their stream buffers would point into
        // released blocks.
        if (!oo->current || blockPos(os) < keepEnd) continue;
        const int64_t at = position(os) < length ? position(os) : length;
        oo->cont = nullptr;
        // The first block is the one that is certain to stay, so it serves as the starting point
        // for the seek.
        enterBlock(o, rf->first, 0, 0);
        if (ramSeek(ctx, o, at) < 0) return -1;
    }
    if (rf->first) {
        RamBlock* last = rf->first;
        for (int64_t at = kBlock; at < keepEnd && last->next; at += kBlock) last = last->next;
        giveBlocks(ctx, ro->dev, last->next);
        last->next = nullptr;
        const int64_t tail = length % kBlock;
        // Clears what lies behind the new end, so that a later extension reads zeros: from offset
        // 4464 on for length 70000, the whole first block for length 0, and nothing for other
        // whole multiples of the block size.
        if (tail || length == 0) std::memset(last->data + tail, 0, size_t(kBlock - tail));
    }
    // Set before the loop below, so that the seeks see the new end.
    rf->size = length;
    for (VmFile* o = rf->opens; o; o = openOf(o)->older)
        if (position(o->stream) > length && ramSeek(ctx, o, length) < 0) return -1;
    // A writer's seek counted its old position in the size again.
    rf->size = length;
    // Readers' windows end at the new size.
    for (VmFile* o = rf->opens; o; o = openOf(o)->older) {
        FileStream* os = o->stream;
        RamOpen* oo = openOf(o);
        if (oo->current && !onSide(os, oo)) {
            const int64_t left = windowOf(rf, blockPos(os)) - (os->cur - os->base);
            os->avail = readable(o) && left > 0 ? int32_t(left) : 0;
        } else if (onSide(os, oo) && os->basePos + (os->cur - os->base) + os->avail > length) {
            // A side buffer can hold bytes read ahead from beyond the new end; they are cut off by
            // the count.
            const int64_t left = length - position(os);
            os->avail = left > 0 ? int32_t(left) : 0;
        }
    }
    return 0;
}

// --- %ram% device procedures ------------------------------------------------------------------

int ramInit(VmContext* ctx, IODevice* dev) {
    auto* d = static_cast<RamDevice*>(memAllocZero(ctx, sizeof(RamDevice)));
    if (!d) return E_VMerror;
    dev->state = d;
    // A null cursor means that the next enumeration call starts afresh.
    ctx->g->ramEnumEntries = nullptr;
    ctx->g->ramEnumCount = ctx->g->ramEnumIndex = 0;
    return 0;
}

int ramTerm(VmContext* ctx, IODevice* dev) {
    RamDevice* d = ramOf(dev);
    if (!d) return 0;
    // The null device makes freeEntry clear the dev pointer of files still open, so that their
    // last close does not touch the freed RamDevice.
    for (int64_t i = 0; i < d->count; ++i) freeEntry(ctx, nullptr, &d->entries[i]);
    if (d->entries && ctx->g->ramEnumEntries == d->entries) ctx->g->ramEnumEntries = nullptr;
    memFree(ctx, d->entries);
    // giveBlocks is called without a device here, so the free list is emptied into the allocator
    // and not refilled.
    d->freeCount = kFreeBlocksKept;  // nothing more is kept
    giveBlocks(ctx, nullptr, d->freeBlocks);
    memFree(ctx, d);
    // The other device procedures test for this null state, and a second call returns at once.
    dev->state = nullptr;
    return 0;
}

VmValue ramOpen(VmContext* ctx, IODevice* dev, const char* name, const char* display, int mode, int, int) {
    RamDevice* d = ramOf(dev);
    if (!d) return VmValue(E_ioerror);
    const char* path = fsSkipDevicePrefix(name);
    Dir dir;
    RamEntry* entry;
    if (int e = lookup(d, path, &dir, &entry)) return VmValue(e);
    // Truncating drops the entry and makes a new one below instead of emptying the file. File
    // objects already open on it keep the old contents until their last close.
    if (entry && (mode & FM_TRUNCATE)) {
        if (int e = removeEntry(ctx, d, dir, entry)) return VmValue(e);
        entry = nullptr;
    }
    if (!entry) {
        if (!(mode & (FM_CREATE | FM_TRUNCATE))) return VmValue(E_undefinedfilename);
        if (!*path) return VmValue(E_undefinedfilename);
        if (int e = createPath(ctx, d, path, &entry)) return VmValue(e);
    }
    if (entry->isDirectory) return VmValue(E_invalidfileaccess);
    if (!(mode & (FM_READ | FM_WRITE | FM_APPEND))) return VmValue(E_invalidfileaccess);
    const VmValue fv = fileNew(ctx, display, -1, mode, kOpenArea);
    if (vmIsCode(fv)) return fv;
    VmFile* f = vmFileOf(fv);
    FileStream* s = f->stream;
    RamFile* rf = fileOf(entry);
    // The RamOpen is placed at the buffer's start while base still points there; enterBlock and
    // enterSide below move base elsewhere.
    auto* ro = new (s->base) RamOpen{};
    ro->file = rf;
    ro->first = rf->first;
    ro->dev = d;
    // The new file object goes to the head of the opens list, which ramSetLength walks to adjust
    // all of them and ramClose searches to unlink one.
    ro->older = rf->opens;
    rf->opens = f;
    s->priv = ro;
    s->fill = ramFill;
    if (mode & (FM_WRITE | FM_APPEND)) s->flush = ramFlush;
    s->close = ramClose;
    s->seek = ramSeek;
    s->available = ramAvailable;
    s->setLength = ramSetLength;
    if (rf->first)
        enterBlock(f, rf->first, 0, 0);
    else
        enterSide(f, 0);
    if ((mode & FM_APPEND) && rf->size > 0 && ramSeek(ctx, f, rf->size) < 0) {
        objRelease(ctx, fv);
        return VmValue(E_VMerror);
    }
    return fv;
}

int ramStatus(VmContext*, IODevice* dev, const char* name, int64_t* bytes, int64_t* pages, int64_t* referenced,
              int64_t* created, int* isDirectory) {
    RamDevice* d = ramOf(dev);
    if (!d) return E_undefinedfilename;
    Dir dir;
    RamEntry* entry;
    if (int e = lookup(d, fsSkipDevicePrefix(name), &dir, &entry)) return e;
    if (!entry) return E_undefinedfilename;
    // For a directory this is the number of its children, and the page count below is computed
    // from that. For a file, 1025 bytes give 3 pages of 512.
    const int64_t n = entry->countOrSize;
    if (bytes) *bytes = n;
    if (pages) *pages = (n + 511) / 512;
    if (referenced) *referenced = entry->referenced;
    if (created) *created = entry->created;
    if (isDirectory) *isDirectory = entry->isDirectory;
    return 0;
}

// A directory goes with everything beneath it, through freeEntry; files in it that are open lose
// their names but stay usable until closed.
int ramDelete(VmContext* ctx, IODevice* dev, const char* name) {
    RamDevice* d = ramOf(dev);
    if (!d) return E_undefinedfilename;
    Dir dir;
    RamEntry* entry;
    if (int e = lookup(d, fsSkipDevicePrefix(name), &dir, &entry)) return e;
    if (!entry) return E_undefinedfilename;
    return removeEntry(ctx, d, dir, entry);
}

// Moves a file's record to a new name without copying blocks. An existing target file is replaced,
// directories are refused, and success is answered with VM_NOTHANDLED, not 0.
int ramRename(VmContext* ctx, IODevice* dev, const char* oldName, IODevice* newDev, const char* newName) {
    RamDevice* d = ramOf(dev);
    RamDevice* nd = newDev ? ramOf(newDev) : d;
    if (!d || !nd) return E_undefinedfilename;
    Dir dir, newDir;
    RamEntry *entry, *target;
    const char* oldPath = fsSkipDevicePrefix(oldName);
    if (int e = lookup(d, oldPath, &dir, &entry)) return e;
    if (!entry) return E_undefinedfilename;
    if (entry->isDirectory) return E_invalidfileaccess;
    const char* newPath = fsSkipDevicePrefix(newName);
    if (int e = lookup(nd, newPath, &newDir, &target)) return e;
    // Renaming to the same name must stop here, or the step below would delete the file itself.
    if (target == entry) return VM_NOTHANDLED;
    if (target && target->isDirectory) return E_invalidfileaccess;
    if (target) {
        if (int e = removeEntry(ctx, nd, newDir, target)) return e;
    }
    RamEntry* fresh;
    // Makes the new name together with an empty file record, which is dropped below in favour of
    // the old one.
    if (int e = createPath(ctx, nd, newPath, &fresh)) return e;
    // The arrays may have moved: find the old entry again.
    if (int e = lookup(d, oldPath, &dir, &entry)) return e;
    if (!entry) return E_undefinedfilename;
    // The new entry takes over the old one's data.
    freeFile(ctx, nd, fileOf(fresh));
    fresh->data = entry->data;
    fresh->countOrSize = entry->countOrSize;
    // The record must name its new entry, or closing a writer would store the size under the old
    // one.
    fileOf(fresh)->entry = fresh;
    // With the data taken away, removeEntry frees only the old name and not the file that has just
    // moved.
    entry->data = nullptr;
    if (removeEntry(ctx, d, dir, entry)) {
        // No room to shrink the array: the old name stays, without data, until it can go.
        entry->data = memAllocZero(ctx, sizeof(RamFile));
        if (entry->data) fileOf(entry)->entry = entry;
        return E_VMerror;
    }
    return VM_NOTHANDLED;
}

// Enumeration over the children of one directory (one cursor per context).
intptr_t ramEnumerate(VmContext* ctx, IODevice* dev, int root, const char* directory, const char* tmpl, int tmplLength) {
    VmGlobals* g = ctx->g;
    // A negative root resets the cursor and answers the number of roots, which is 1 for this
    // device.
    if (root < 0) {
        g->ramEnumEntries = nullptr;
        g->ramEnumCount = g->ramEnumIndex = 0;
        return intptr_t(vmInt(1));
    }
    RamDevice* d = ramOf(dev);
    if (!d) return 0;
    // Only the first call of an enumeration resolves the directory; later calls go on from the
    // cursor and do not look at the argument again.
    if (!g->ramEnumEntries) {
        const char* path = fsSkipDevicePrefix(directory ? directory : "");
        Dir at = rootDir(d);
        if (*path) {
            Dir holder;
            RamEntry* entry;
            char buf[1025];
            size_t n = std::strlen(path);
            if (n > 1024) return 0;
            std::memcpy(buf, path, n + 1);
            // A trailing slash is dropped, because lookup would take the empty text behind it as
            // one more component.
            if (n && buf[n - 1] == '/') buf[--n] = 0;
            if (int e = lookup(d, buf, &holder, &entry)) return intptr_t(e);
            if (!entry || !entry->isDirectory) return 0;
            at = dirOf(entry);
        }
        // An empty directory has no array; the marker keeps the cursor apart from the null that
        // means a fresh start.
        g->ramEnumEntries = *at.entries ? *at.entries : gEnumEnded;
        g->ramEnumCount = *at.entries ? *at.count : 0;
        g->ramEnumIndex = 0;
    }
    auto* entries = static_cast<RamEntry*>(g->ramEnumEntries);
    while (g->ramEnumIndex < g->ramEnumCount) {
        RamEntry* k = &entries[g->ramEnumIndex++];
        // The result is the entry's own name, not a copy, so it lasts only as long as the entry.
        if (fsMatchTemplate(ctx, dev, tmpl, tmpl + tmplLength, k->name, k->name + std::strlen(k->name)))
            return reinterpret_cast<intptr_t>(k->name);
    }
    g->ramEnumEntries = nullptr;
    g->ramEnumCount = g->ramEnumIndex = 0;
    return 0;
}

// Gives back only the spare blocks on the free list; blocks that belong to files are not touched.
int ramReleaseMemory(VmContext* ctx, IODevice* dev) {
    RamDevice* d = ramOf(dev);
    if (!d) return 0;
    RamBlock* list = d->freeBlocks;
    d->freeBlocks = nullptr;
    d->freeCount = 0;
    while (list) {
        RamBlock* next = list->next;
        memFree(ctx, list->data);
        memFree(ctx, list);
        list = next;
    }
    return 0;
}

// --- Read-only trees --------------------------------------------------------------------------

// An overlay's roots are its image's; a plain ROM device's are its data.
const RomDir* const* rootsOf(IODevice* dev) {
    if (dev->searchFlags & kRomOverlayDevice)
        return dev->params ? static_cast<const VmRomImage*>(dev->params)->roots : nullptr;
    return reinterpret_cast<const RomDir* const*>(dev->data);
}

// Null with *error unchanged means not found; *error is set only when a file stands where the path
// needs a directory.
RomEntry* romFindIn(const RomDir* dir, const char* path, int* error) {
    const char* p = path;
    for (;;) {
        const char* slash = std::strchr(p, '/');
        const size_t len = slash ? size_t(slash - p) : std::strlen(p);
        RomEntry* hit = nullptr;
        for (int64_t i = 0; i < dir->count; ++i) {
            RomEntry* e = &dir->entries[i];
            if (std::strlen(e->name) == len && std::memcmp(e->name, p, len) == 0) {
                hit = e;
                break;
            }
        }
        if (!hit) return nullptr;
        if (!slash) return hit;
        if (!hit->isDirectory) {
            *error = E_invalidfileaccess;
            return nullptr;
        }
        dir = static_cast<const RomDir*>(hit->data);
        p = slash + 1;
    }
}

// The entry of the name in the first root that has it.
int romLookup(IODevice* dev, const char* name, RomEntry** found) {
    const char* path = fsSkipDevicePrefix(name);
    const RomDir* const* roots = rootsOf(dev);
    // The list of roots ends with a null pointer. An earlier root hides the same name in later
    // ones, and an error in one ends the search.
    for (int i = 0; roots && roots[i]; ++i) {
        int error = 0;
        RomEntry* e = romFindIn(roots[i], path, &error);
        if (error) return error;
        if (e) {
            *found = e;
            return 0;
        }
    }
    return E_undefinedfilename;
}

// The whole content is in the stream buffer from the start, so a request to refill can only mean
// the end of the data.
int memoryFill(VmContext*, VmFile* f, uint8_t* buffer, int32_t count) {
    FileStream* s = f->stream;
    if (!buffer) {
        s->flags |= FS_EOD;
        return -1;
    }
    const int32_t n = count < s->avail ? count : s->avail;
    std::memcpy(buffer, s->cur, size_t(n > 0 ? n : 0));
    s->cur += n;
    s->avail -= n;
    // A short read copies what is left and still answers -2.
    return n == count ? 1 : -2;
}

int memorySeek(VmContext*, VmFile* f, int64_t position) {
    FileStream* s = f->stream;
    if (position < 0) return -1;
    const int64_t size = s->valid;
    // A position past the end is clamped, not refused: 250 in a file of 100 bytes gives 100 with
    // nothing left to read.
    if (position > size) position = size;
    s->cur = s->base + position;
    s->avail = int32_t(size - position);
    s->flags &= ~(FS_EOD | FS_CRSEEN);
    return 0;
}

int64_t memoryAvailable(VmContext*, VmFile* f) { return f->stream->avail; }
// Nothing to free: the bytes belong to whoever opened the file.
int memoryClose(VmContext*, VmFile*, int) { return 1; }

// The bytes are used in place, so they must stay valid as long as the file object is in use. Sizes
// above 2^31 - 1 are refused because the stream's counts are 32-bit.
VmValue openMemoryFile(VmContext* ctx, const char* display, const uint8_t* bytes, int64_t size) {
    if (size > 0x7FFFFFFF) return VmValue(E_limitcheck);
    const VmValue fv = fileNew(ctx, display, -1, FM_READ, 0);
    if (vmIsCode(fv)) return fv;
    FileStream* s = vmFileOf(fv)->stream;
    s->base = s->cur = const_cast<uint8_t*>(bytes);
    s->avail = s->valid = s->size = int32_t(size);
    s->fill = memoryFill;
    s->seek = memorySeek;
    s->available = memoryAvailable;
    s->close = memoryClose;
    return fv;
}

int romInit(VmContext*, IODevice*) { return 0; }
int romTerm(VmContext*, IODevice*) { return 0; }

VmValue romOpen(VmContext* ctx, IODevice* dev, const char* name, const char* display, int mode, int, int) {
    // Any mode that reads without writing: the file object made reads only.
    if ((mode & 3) != FM_READ) return VmValue(E_invalidfileaccess);
    RomEntry* e = nullptr;
    if (int r = romLookup(dev, name, &e)) return VmValue(r);
    if (e->isDirectory) return VmValue(E_invalidfileaccess);
    // Passes on the stored bytes as they are, even for a deflated entry; inflating is left to
    // overlayOpen.
    return openMemoryFile(ctx, display, static_cast<const uint8_t*>(e->data), e->size);
}

int romStatus(VmContext*, IODevice* dev, const char* name, int64_t* bytes, int64_t* pages, int64_t* referenced,
              int64_t* created, int* isDirectory) {
    RomEntry* e = nullptr;
    if (int r = romLookup(dev, name, &e)) return r;
    // Must agree with what opening gives: the overlay reports the inflated size of a deflated
    // entry, the plain device the stored size.
    const int64_t n = e->isDirectory ? e->size : ((dev->searchFlags & kRomOverlayDevice) && e->deflated ? e->rawSize : e->size);
    if (bytes) *bytes = n;
    if (pages) *pages = (n + 511) / 512;
    if (referenced) *referenced = e->referenced;
    if (created) *created = e->created;
    if (isDirectory) *isDirectory = e->isDirectory;
    return 0;
}

int romRefuse(VmContext*, IODevice*, const char*) { return E_invalidfileaccess; }
int romNoRename(VmContext*, IODevice*, const char*, IODevice*, const char*) { return E_invalidfileaccess; }

// Enumeration walks every root: the cursor holds the root's directory and the index.
intptr_t romEnumerate(VmContext* ctx, IODevice* dev, int root, const char* directory, const char* tmpl, int tmplLength) {
    VmGlobals* g = ctx->g;
    const RomDir* const* roots = rootsOf(dev);
    if (root < 0) {
        g->ramEnumEntries = nullptr;
        g->ramEnumIndex = 0;
        int n = 0;
        while (roots && roots[n]) ++n;
        return intptr_t(vmInt(n));
    }
    if (!g->ramEnumEntries) {
        int count = 0;
        while (roots && roots[count]) ++count;
        if (root >= count) return 0;
        const RomDir* dir = roots[root];
        const char* path = fsSkipDevicePrefix(directory ? directory : "");
        if (*path) {
            char buf[1025];
            size_t n = std::strlen(path);
            if (n > 1024) return 0;
            std::memcpy(buf, path, n + 1);
            if (n && buf[n - 1] == '/') buf[--n] = 0;
            int error = 0;
            RomEntry* e = romFindIn(dir, buf, &error);
            // The directory may exist in another root only. The cursor stays null, so a call with
            // the next root number starts cleanly.
            if (!e || !e->isDirectory) return 0;
            dir = static_cast<const RomDir*>(e->data);
        }
        // The field is the one ramEnumerate uses, but it holds a RomDir here, not an entry array.
        // An enumeration has to run to its end, or be reset with a negative root, before one on
        // the other kind of device begins.
        g->ramEnumEntries = const_cast<RomDir*>(dir);
        g->ramEnumIndex = 0;
    }
    auto* dir = static_cast<const RomDir*>(g->ramEnumEntries);
    while (g->ramEnumIndex < dir->count) {
        const RomEntry& e = dir->entries[g->ramEnumIndex++];
        if (fsMatchTemplate(ctx, dev, tmpl, tmpl + tmplLength, e.name, e.name + std::strlen(e.name)))
            return reinterpret_cast<intptr_t>(e.name);
    }
    // Back to null, so that the next call resolves its root and directory anew.
    g->ramEnumEntries = nullptr;
    g->ramEnumIndex = 0;
    return 0;
}

VmValue overlayOpen(VmContext* ctx, IODevice* dev, const char* name, const char* display, int mode, int, int) {
    if ((mode & 3) != FM_READ) return VmValue(E_invalidfileaccess);
    if (!dev->params) return VmValue(E_ioerror);
    RomEntry* e = nullptr;
    if (int r = romLookup(dev, name, &e)) return VmValue(r);
    if (e->isDirectory) return VmValue(E_invalidfileaccess);
    if (!e->deflated) return openMemoryFile(ctx, display, static_cast<const uint8_t*>(e->data), e->size);
    // Null means that the data could not be inflated; it is reported as an I/O error with a text
    // under the file's display name.
    const uint8_t* bytes = vmRomInflate(e);
    if (!bytes) {
        vmSetErrorInfoText(ctx, nameFromCString(ctx, display), "damaged built-in file");
        return VmValue(E_ioerror);
    }
    // The size is that of the inflated bytes, and the file object reads them in place.
    return openMemoryFile(ctx, display, bytes, e->rawSize);
}

}  // namespace

// The slots are filled by position, so the order must match the declaration of IODeviceProcs. Of
// the three tables, only this one has a procedure for releasing memory.
const IODeviceProcs ramDeviceProcs = {ramInit,     ramTerm, ramOpen, ramStatus, ramDelete, ramRename, ramEnumerate,
                                      nullptr,     nullptr, nullptr, nullptr,   nullptr,   ramReleaseMemory, nullptr};

const IODeviceProcs romDeviceProcs = {romInit, romTerm, romOpen, romStatus, romRefuse, romNoRename, romEnumerate,
                                      nullptr, nullptr, nullptr, nullptr,   nullptr,   nullptr,     nullptr};

// Differs from the plain ROM table in the open procedure alone; the shared ones tell an overlay by
// its searchFlags.
const IODeviceProcs romOverlayProcs = {romInit, romTerm, overlayOpen, romStatus, romRefuse, romNoRename, romEnumerate,
                                       nullptr, nullptr, nullptr,     nullptr,   nullptr,   nullptr,     nullptr};

// Gives the code outside this namespace the same read-only file over memory, with the same rule
// that the caller keeps the bytes alive.
VmValue vmOpenMemoryFile(VmContext* ctx, const char* display, const uint8_t* bytes, int64_t size) {
    return openMemoryFile(ctx, display, bytes, size);
}
