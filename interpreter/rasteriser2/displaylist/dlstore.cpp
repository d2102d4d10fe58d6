/*
 * Keeps a display list's bytes in one arena or in temporary spill files, and moves them from the
 * first to the second as the arena fills. Records grow up from the arena's start while images or
 * screens grow down from its end. Appending widens the record window, spills what stands in its
 * way and at last sends the records to a stream. A stream is a row of equal-sized files addressed
 * as one run of bytes, with a single position that reads, writes and seeks move. Playback uses
 * that position, the arena directly, or a private window refilled under a mutex.
 */
#include "dlstore.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include "vmcontext.h"
#include "vmtypes.h"

namespace {

// The size of one stream file as a power of two: 30 gives 1073741824 bytes. Stream positions are
// split by this shift, so changing it while a stream is open would make them point elsewhere.
std::atomic<int> g_fileShift{30};
// The first context gets tag 1, because 0 in dlContextTag means that none was given yet.
std::atomic<uint32_t> g_contextTags{0};

inline uint64_t fileSize() { return uint64_t(1) << g_fileShift.load(std::memory_order_relaxed); }


// Drops the store's reference before it deletes the file by name. The name is built again from the
// store's id and base path, so both must be unchanged since the file was opened. An empty slot is
// left alone.
void releaseFile(VmContext* ctx, DlStore* store, int streamNumber, int index, VmValue* slot) {
    if (!*slot) return;
    objRelease(ctx, *slot);
    *slot = 0;
    char name[512];
    if (dlStoreFileName(ctx, store, streamNumber, index, name, sizeof name)) fsDeleteFile(ctx, name);
}

// Does not test the slot; the caller must know that the file is open.
inline VmFile* fileAt(DlSpillStream* s, int index) { return vmFileOf(s->files[index]); }

// The index is tested before it is used on the array, so a bad position ends as E_ioerror.
int seekTo(VmContext* ctx, DlSpillStream* s, int index, int64_t offset) {
    if (index < 0 || index >= DL_STREAM_FILES || !s->files[index]) return E_ioerror;
    return fileSeek(ctx, fileAt(s, index), offset);
}

// A file already at the position keeps what it has read ahead: playback seeks
// before every record and image row, and a real seek drops the file's buffer,
// so each small read would fetch a whole buffer again. Writes and truncation
// drop that buffer themselves, so what it holds is the file's; a file with
// unwritten bytes or at its end takes the real seek.
bool alreadyAt(DlSpillStream* s, DlStreamPos pos) {
    if (!s->files[pos.fileIndex]) return false;
    VmFile* f = fileAt(s, pos.fileIndex);
    return !(f->stream->flags & (FS_DIRTY | FS_EOD | FS_CRSEEN | FS_CLOSED)) && fileTell(f) == int64_t(pos.offset);
}

// One mutex for all stores. It makes a seek and the read after it one step, since a second thread
// could move the file between them.
std::mutex g_sharedReads;

// Stream position of the end of what was written to the record stream.
uint64_t recordEnd(const DlStore* s) {
    // Needs an open stream, which has at least one file. With shift 30, two files and endOffset
    // 100 the end is 1073741824 + 100 = 1073741924.
    const int shift = g_fileShift.load(std::memory_order_relaxed);
    return (uint64_t(s->records.fileCount - 1) << shift) + uint64_t(s->records.endOffset);
}

// Bytes at the reader's own position: from its window, refilled under the
// shared lock with one seek and one read. Nothing is read past the end.
int windowRead(VmContext* ctx, DlRecordReader* r, uint8_t* out, uint64_t n) {
    DlStore* s = r->store;
    const uint64_t end = recordEnd(s);
    // The position is compared first, so that the subtraction cannot wrap.
    if (r->position > end || n > end - r->position) return E_ioerror;
    while (n) {
        // The same order again: the difference is taken only when the position is not before the
        // window.
        if (r->position >= r->windowStart && r->position - r->windowStart < r->windowLength) {
            const uint64_t at = r->position - r->windowStart;
            // Takes what the window still has and loops for the rest. A read of 300 with 100 left
            // copies 100, refills, then copies 200.
            const uint64_t k = std::min(n, r->windowLength - at);
            std::memcpy(out, r->window + at, size_t(k));
            out += k;
            n -= k;
            r->position += k;
            continue;
        }
        // A read the window cannot hold goes straight into the caller's bytes.
        const bool direct = n >= r->windowCapacity;
        // The refill stops at the end of the records. The check above leaves at least one byte to
        // fetch, so each turn of the loop makes progress.
        const uint64_t want = direct ? n : std::min(r->windowCapacity, end - r->position);
        int e;
        {
            std::lock_guard<std::mutex> turn(g_sharedReads);
            // The reader's position is a plain byte count, turned into file and offset by
            // advancing from the start. The stream's own position moves here, so windowed readers
            // must not rely on it between refills.
            e = dlStreamSeek(ctx, &s->records, dlStreamAdvance(DlStreamPos{0, 0}, r->position));
            if (!e) e = dlStreamRead(ctx, &s->records, direct ? out : r->window, want);
        }
        if (e) {
            // A failed read may have overwritten part of the window, so nothing in it is used
            // again.
            r->windowLength = 0;
            return e;
        }
        if (direct) {
            r->position += n;
            return 0;
        }
        // The window gets its new place only after the read succeeded.
        r->windowStart = r->position;
        r->windowLength = want;
    }
    return 0;
}

}  // namespace

// Lent out so that screen reads in dlLoadScreen take turns with the window refills here.
std::mutex& dlStoreSharedReads() { return g_sharedReads; }

int dlStoreFileShift() { return g_fileShift.load(); }

// Kept between 10 and 30, files of 1024 to 1073741824 bytes. A larger shift would allow offsets
// that do not fit the int32_t of DlStreamPos.
void dlStoreSetFileShiftForTests(int shift) {
    if (shift < 10) shift = 10;
    if (shift > 30) shift = 30;
    g_fileShift.store(shift);
}

// Every store names its files by its context's tag, its id, the stream number
// and the file index, so that each stream may use its 20 files and no two
// live stores (of any owner, context or process) share a name.
bool dlStoreFileName(VmContext* ctx, const DlStore* store, int streamNumber, int fileIndex, char* out, size_t size) {
    // The tag is given on the first name a context asks for and then stays, so later names for
    // deletion match those used for opening.
    VmGlobals* g = ctx->g;
    if (!g->dlContextTag) g->dlContextTag = g_contextTags.fetch_add(1) + 1;
#if defined(_WIN32)
    const long pid = long(_getpid());
#else
    const long pid = long(getpid());
#endif
    const char* base = store->basePath ? store->basePath : "%temp%dlisttmp";
    // Base "/t/dl", process 812, tag 2, store 5, stream 1 and file 3 give "/t/dl812-2-5-1.3".
    const int n = std::snprintf(out, size, "%s%ld-%u-%d-%d.%d", base, pid, unsigned(g->dlContextTag), int(store->id),
                                streamNumber, fileIndex);
    // snprintf returns the length the full name needs, so a name cut short to fit the buffer is
    // reported as false and not used.
    return n > 0 && size_t(n) < size;
}

// Hands out odd ids and starts again at 3 after 9999: a counter of 0 gives 5, then 7, and 9999 is
// followed by 3. Ids come round again, so a store must not outlive a full cycle of its context.
int32_t dlStoreNextListId(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    int32_t next = g->dlStoreIdCounter < 3 ? 3 : g->dlStoreIdCounter;
    next += 1;
    if (!(next & 1)) next += 1;
    if (next > 9999) next = 3;
    g->dlStoreIdCounter = next;
    return next;
}

// Takes the lowest free bit of a 32-bit mask: with bits 0, 1 and 3 set it returns 2. It returns -1
// when all 32 are taken, and the caller must give the id back with dlStoreReleasePageId.
int32_t dlStoreClaimPageId(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    for (int32_t i = 0; i < 32; ++i) {
        if (!(g->dlPageIdMask & (1u << i))) {
            g->dlPageIdMask |= 1u << i;
            return i;
        }
    }
    return -1;
}

void dlStoreReleasePageId(VmContext* ctx, int32_t id) {
    // An id out of range, such as the -1 of a failed claim, is ignored, and the shift never
    // exceeds 31.
    if (id >= 0 && id < 32) ctx->g->dlPageIdMask &= ~(1u << id);
}

namespace {
// 0 sets no ceiling.
std::atomic<uint64_t> g_arenaCeiling{0};
}  // namespace

// Arenas above the ceiling then fail in dlStoreInit just as if memory had run out; a lent block is
// not measured against it.
void dlStoreSetArenaCeilingForTests(uint64_t bytes) { g_arenaCeiling.store(bytes, std::memory_order_relaxed); }

int dlStoreInit(VmContext* ctx, DlStore* store, int32_t id, const char* basePath, void* lent, uint64_t arenaBytes,
                bool screensInArena) {
    // Forgets whatever the store held without freeing it, so a store in use must go through
    // dlStoreDestroy first.
    std::memset(store, 0, sizeof *store);
    store->id = id;
    store->generation = dlStoreNewGeneration();
    const char* base = basePath ? basePath : "%temp%dlisttmp";
    const size_t n = std::strlen(base);
    // The store keeps its own copy of the base path, because file names are still built from it
    // when the store is destroyed.
    store->basePath = static_cast<char*>(memAlloc(ctx, n + 1));
    if (!store->basePath) return E_VMerror;
    std::memcpy(store->basePath, base, n + 1);
    store->records.number = DLS_RECORDS;
    store->images.number = DLS_IMAGES;
    store->masks.number = DLS_MASKS;
    store->tiles.number = DLS_TILES;
    store->tile.currentBand = -1;
    // A lent block stays the caller's: a nonzero lentSize is what keeps dlStoreDestroy from
    // freeing it.
    if (lent) {
        store->block = static_cast<uint8_t*>(lent);
        store->lentSize = arenaBytes;
    } else if (arenaBytes) {
        const uint64_t ceiling = g_arenaCeiling.load(std::memory_order_relaxed);
        if (!ceiling || arenaBytes <= ceiling) store->block = static_cast<uint8_t*>(memAlloc(ctx, size_t(arenaBytes)));
        if (!store->block) {
            // After a failure here the store holds no memory, and only its number fields are set.
            memFree(ctx, store->basePath);
            store->basePath = nullptr;
            return E_VMerror;
        }
    }
    // Without a block DLF_ARENARECORDS stays off, and the first append opens the record stream.
    if (store->block) {
        store->arenaSize = arenaBytes;
        store->flags |= DLF_ARENARECORDS;
        if (screensInArena) store->flags |= DLF_ARENASCREENS;
        store->recordBase = store->writePos = store->block;
        // The window starts as the whole arena. dlStoreAddScreen narrows it when a cell needs room
        // at the top.
        store->windowSize = arenaBytes;
        // Screens and images both grow down from the arena end: while screens
        // are held there, there is no image region.
        uint8_t* end = store->block + arenaBytes;
        store->screenTop = store->screenBottom = screensInArena ? end : nullptr;
        store->imageTop = store->imageBottom = screensInArena ? nullptr : end;
    }
    return 0;
}

// Closing a stream deletes its files by name, and names need the base path, so the path is freed
// last.
void dlStoreDestroy(VmContext* ctx, DlStore* store) {
    dlStreamClose(ctx, store, &store->records);
    dlStoreDropScreens(ctx, store);
    dlStoreCloseDataStreams(ctx, store);
    dlStoreDropTileBuffer(ctx, store);
    // The arena is freed only when the store allocated it.
    if (store->block && !store->lentSize) memFree(ctx, store->block);
    store->block = nullptr;
    dlReleaseKeepAlive(ctx, store);
    memFree(ctx, store->basePath);
    store->basePath = nullptr;
}

// --- Streams ------------------------------------------------------------------------------------

VmValue dlStoreOpenFile(VmContext* ctx, DlStore* store, int streamNumber, int fileIndex, int bufferSize) {
    char name[512];
    // Errors travel in the returned value itself, so callers test it with vmIsCode before they
    // keep it as a file.
    if (!dlStoreFileName(ctx, store, streamNumber, fileIndex, name, sizeof name)) return VmValue(E_limitcheck);
    // Opened read, write, create, replace and temporary (mode 59).
    return fsOpenTempFile(ctx, name, bufferSize);
}

// Only file 0 is opened; the later ones are created as writes reach them. The stream must be
// closed when this is called, since its slots and position are overwritten.
int dlStreamOpen(VmContext* ctx, DlStore* store, DlSpillStream* s, int streamNumber, int bufferSize) {
    const VmValue f = dlStoreOpenFile(ctx, store, streamNumber, 0, bufferSize);
    if (vmIsCode(f)) return int(f);
    s->number = uint8_t(streamNumber);
    s->open = 1;
    s->files[0] = f;
    s->fileCount = 1;
    s->fileIndex = s->offset = s->endOffset = 0;
    return 0;
}

// Moves a position on by n bytes and brings it into normal form. With shift 30, offset 1073741800
// plus 100 is 1073741900, which is offset 76 of the next file. With n 0 it only normalizes, so an
// offset equal to the file size becomes offset 0 of the file after.
DlStreamPos dlStreamAdvance(DlStreamPos pos, uint64_t n) {
    const int shift = g_fileShift.load(std::memory_order_relaxed);
    const uint64_t at = uint64_t(uint32_t(pos.offset)) + n;
    DlStreamPos out;
    const uint64_t index = uint64_t(pos.fileIndex) + (at >> shift);
    // Held at INT32_MAX, so an enormous n fails the callers' tests against DL_STREAM_FILES instead
    // of wrapping round to a valid file.
    out.fileIndex = index > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(index);
    out.offset = int32_t(at & (fileSize() - 1));
    return out;
}

DlStreamPos dlStreamTell(const DlSpillStream* s) { return DlStreamPos{s->fileIndex, s->offset}; }

// Writes at the current position and moves it. The current file is not sought first, so its own
// position must already agree with the stream's, as dlStreamSeek leaves it.
int dlStreamWrite(VmContext* ctx, DlStore* store, DlSpillStream* s, const void* bytes, uint64_t length) {
    if (!s->open) return E_ioerror;
    const auto* p = static_cast<const uint8_t*>(bytes);
    const uint64_t size = fileSize();
    const DlStreamPos next = dlStreamAdvance(dlStreamTell(s), length);
    if (s->fileIndex >= DL_STREAM_FILES) return E_VMerror;
    if (!s->files[s->fileIndex]) {
        // A position at the start of a file that does not exist.
        const VmValue f = dlStoreOpenFile(ctx, store, s->number, s->fileIndex, 0);
        if (vmIsCode(f)) return int(f);
        s->files[s->fileIndex] = f;
        // The new file is now the last one and empty, so the end of the stream is at its start.
        if (s->fileIndex + 1 > s->fileCount) {
            s->fileCount = s->fileIndex + 1;
            s->endOffset = 0;
        }
    }
    // Staying in one file means that length is below the file size, so the cast to int32_t loses
    // nothing.
    if (next.fileIndex == s->fileIndex) {
        const int e = fileWriteBytes(ctx, s->files[s->fileIndex], p, int32_t(length));
        if (e) return e;
        s->offset = next.offset;
        // Writing over earlier bytes must not pull the end back, so it only moves forward.
        if (s->fileIndex == s->fileCount - 1 && s->offset > s->endOffset) s->endOffset = s->offset;
        return 0;
    }
    // A stream ends before the end of its 20th file: nothing is written past it.
    if (next.fileIndex >= DL_STREAM_FILES) return E_VMerror;
    // What still fits in the current file. With files of 1024 bytes, offset 1000 and length 100,
    // 24 bytes go here and 76 into the next file.
    uint64_t first = size - uint64_t(s->offset);
    if (first) {
        const int e = fileWriteBytes(ctx, s->files[s->fileIndex], p, int32_t(first));
        if (e) return e;
    }
    p += first;
    uint64_t rest = length - first;
    int32_t index = s->fileIndex;
    uint64_t last = 0;
    // The second condition matters when a write ends exactly at a file's end: nothing is left to
    // write, but the next file is still created empty, so that the new position lies in a file
    // that exists.
    while (rest > 0 || index < next.fileIndex) {
        ++index;
        // A file that is already there is written over from its start.
        if (s->files[index]) {
            const int e = fileSeek(ctx, fileAt(s, index), 0);
            if (e) return e;
        } else {
            const VmValue f = dlStoreOpenFile(ctx, store, s->number, index, 0);
            if (vmIsCode(f)) return int(f);
            s->files[index] = f;
        }
        last = rest < size ? rest : size;
        if (last) {
            const int e = fileWriteBytes(ctx, s->files[index], p, int32_t(last));
            if (e) return e;
        }
        p += last;
        rest -= last;
        if (index == next.fileIndex) break;
    }
    (void)last;
    // Taken before fileCount changes. The end moves when the write finished in a later file than
    // the old last one, or further on in that same file.
    const int32_t oldLast = s->fileCount - 1;
    // The position moves only after all pieces are written; a failure on the way leaves it at the
    // start of the write.
    s->fileIndex = next.fileIndex;
    s->offset = next.offset;
    if (s->fileIndex + 1 > s->fileCount) s->fileCount = s->fileIndex + 1;
    if (next.fileIndex > oldLast) s->endOffset = next.offset;
    else if (next.fileIndex == oldLast && next.offset > s->endOffset) s->endOffset = next.offset;
    return 0;
}

// Like dlStreamWrite, relies on the current file already standing at the stream's position. It
// checks against the number of files, not against endOffset, so callers that must not read past
// the written bytes compare with the end themselves.
int dlStreamRead(VmContext* ctx, DlSpillStream* s, void* bytes, uint64_t length) {
    if (!s->open) return E_ioerror;
    auto* p = static_cast<uint8_t*>(bytes);
    const uint64_t size = fileSize();
    const DlStreamPos next = dlStreamAdvance(dlStreamTell(s), length);
    // A read may end exactly where the last file is full. With two files, file 2 at offset 0 is
    // accepted and file 2 at offset 1 is not.
    if (next.fileIndex >= DL_STREAM_FILES || next.fileIndex >= s->fileCount + (next.offset == 0 ? 1 : 0))
        return E_ioerror;
    const int32_t from = s->fileIndex;
    const int32_t at = s->offset;
    // The position moves before the bytes are read, so after a failed read it stands behind the
    // bytes asked for. A caller that goes on must seek.
    s->fileIndex = next.fileIndex;
    s->offset = next.offset;
    if (next.fileIndex == from) return fileReadBytes(ctx, s->files[from], p, int32_t(length));
    const uint64_t first = size - uint64_t(at);
    if (first) {
        const int e = fileReadBytes(ctx, s->files[from], p, int32_t(first));
        if (e) return e;
    }
    p += first;
    uint64_t rest = length - first;
    // Files after the first are read from their start. The bound on fileCount keeps the loop out
    // of the file that a read ending on a boundary points to.
    for (int32_t index = from + 1; index <= next.fileIndex && index < s->fileCount; ++index) {
        const int e = fileSeek(ctx, fileAt(s, index), 0);
        if (e) return e;
        const uint64_t n = rest < size ? rest : size;
        if (n) {
            const int r = fileReadBytes(ctx, s->files[index], p, int32_t(n));
            if (r) return r;
        }
        p += n;
        rest -= n;
    }
    return rest ? E_ioerror : 0;
}

int dlStreamReadAligned(VmContext* ctx, DlSpillStream* s, void* bytes, uint64_t length) {
    const int e = dlStreamRead(ctx, s, bytes, length);
    if (e) return e;
    // Bytes up to the next multiple of four, counted from the length and not from the position:
    // length 5 skips 3, length 8 skips none.
    const uint64_t pad = (4 - (length & 3)) & 3;
    if (pad) dlStreamSkip(ctx, s, pad);
    return 0;
}

int dlStreamSeek(VmContext* ctx, DlSpillStream* s, DlStreamPos pos) {
    if (!s->open) return E_ioerror;
    // Normalized first, so that the tests below see the file the position really lies in.
    pos = dlStreamAdvance(pos, 0);
    // A position at the very start of a file that does not exist is the end of the file before it.
    if (pos.fileIndex >= s->fileCount && pos.offset == 0 && pos.fileIndex > 0) {
        s->fileIndex = pos.fileIndex;
        s->offset = 0;
        // Only the place directly behind the last file is a valid end.
        return pos.fileIndex == s->fileCount ? 0 : E_ioerror;
    }
    if (pos.fileIndex >= s->fileCount) return E_ioerror;
    s->fileIndex = pos.fileIndex;
    s->offset = pos.offset;
    // Must come after the range tests, since alreadyAt indexes the file slots without testing the
    // index.
    if (alreadyAt(s, pos)) return 0;
    return seekTo(ctx, s, pos.fileIndex, pos.offset);
}

// Reads nothing, and fails like any seek when it leads past the stream's files.
int dlStreamSkip(VmContext* ctx, DlSpillStream* s, uint64_t count) {
    return dlStreamSeek(ctx, s, dlStreamAdvance(dlStreamTell(s), count));
}

int dlStreamRewind(VmContext* ctx, DlSpillStream* s) { return dlStreamSeek(ctx, s, DlStreamPos{0, 0}); }

// Makes the stream end exactly at end, whether that is shorter or longer than now. Growing creates
// the files in between, shrinking deletes those behind.
int dlStreamSetEnd(VmContext* ctx, DlStore* store, DlSpillStream* s, DlStreamPos end) {
    if (!s->open) return E_ioerror;
    // The position must be in normal form: an offset equal to the file size belongs to the next
    // file and is refused here.
    if (end.fileIndex < 0 || end.offset < 0 || uint64_t(end.offset) >= fileSize()) return E_VMerror;
    if (s->fileCount < end.fileIndex + 1) {
        if (end.fileIndex >= DL_STREAM_FILES) return E_VMerror;
        for (int32_t i = 0; i <= end.fileIndex; ++i) {
            if (!s->files[i]) {
                const VmValue f = dlStoreOpenFile(ctx, store, s->number, i, 0);
                if (vmIsCode(f)) return int(f);
                s->files[i] = f;
            }
            // Files before the new last one must be full, or later positions would not match their
            // bytes. Files before the old last one are full already, so lengthening begins with
            // that one.
            if (i < end.fileIndex && i >= s->fileCount - 1 && fileTruncate(ctx, fileAt(s, i), int64_t(fileSize())) < 0)
                return E_VMerror;
        }
    } else {
        // Runs over all slots and not just up to fileCount, so no file behind the new end is left.
        for (int32_t i = end.fileIndex + 1; i < DL_STREAM_FILES; ++i) releaseFile(ctx, store, s->number, i, &s->files[i]);
    }
    if (fileTruncate(ctx, fileAt(s, end.fileIndex), end.offset) < 0) return E_VMerror;
    s->fileCount = end.fileIndex + 1;
    s->endOffset = end.offset;
    // The position stays where it was when it still lies in the stream.
    if (s->fileIndex > end.fileIndex || (s->fileIndex == end.fileIndex && s->offset > end.offset)) {
        s->fileIndex = end.fileIndex;
        s->offset = end.offset;
    }
    // Uses the real seek and not dlStreamSeek, so that the file stands at the position again after
    // the truncation.
    return seekTo(ctx, s, s->fileIndex, s->offset);
}

// Deletes the files along with closing them, so the stream's bytes are gone. The stream number
// stays, and a closed stream is left alone.
void dlStreamClose(VmContext* ctx, DlStore* store, DlSpillStream* s) {
    if (!s->open) return;
    for (int i = 0; i < DL_STREAM_FILES; ++i) releaseFile(ctx, store, s->number, i, &s->files[i]);
    s->open = 0;
    s->fileIndex = s->offset = s->fileCount = s->endOffset = 0;
}

// --- Records ------------------------------------------------------------------------------------

int dlStoreAppend(VmContext* ctx, DlStore* store, const void* bytes, uint64_t n) {
    // Counts the records wherever they lie. dlStoreTruncate and readRecordsBack measure the list
    // by it.
    store->accountedSize += int64_t(n);
    if (store->flags & DLF_ARENARECORDS) {
        uint8_t* windowEnd = store->recordBase + store->windowSize;
        if (uint64_t(windowEnd - store->writePos) < n) {
            // The window size that would hold everything after this append.
            const uint64_t needed = uint64_t(store->writePos - store->recordBase) + n;
            // The window never reaches into the image or screen region.
            uint8_t* limit = store->imageBottom ? store->imageBottom
                             : store->screenBottom ? store->screenBottom
                                                   : store->block + store->arenaSize;
            // Screens leave first. The spill adds their whole region to the window, so it is not
            // computed here.
            if ((store->flags & DLF_ARENASCREENS) && store->screenCount && store->screenTop != store->screenBottom) {
                const int e = dlStoreSpillScreens(ctx, store);
                if (e) return e;
            } else if (store->imageBottom && n > uint64_t(store->imageBottom - store->writePos)) {
                // Only the shortfall is asked of the images. With a window of 1000, 900 used and
                // 300 to add, needed is 1200 and 200 bytes are spilled, or all images when they
                // hold less.
                const uint64_t want = needed - store->windowSize;
                const uint64_t budget = store->imageBytes < want ? store->imageBytes : want;
                if (budget) {
                    const int e = dlStoreSpillImages(ctx, store, budget);
                    if (e) return e;
                }
                // Read again, because the spill can have moved the bottom of the image region.
                const uint64_t room = uint64_t((store->imageBottom ? store->imageBottom : store->block + store->arenaSize) -
                                               store->recordBase);
                // Grows no further than needed, which leaves the rest to images.
                store->windowSize = needed < room ? needed : room;
            } else {
                const uint64_t room = uint64_t(limit - store->recordBase);
                store->windowSize = needed < room ? needed : room;
            }
            windowEnd = store->recordBase + store->windowSize;
        }
        // Tested again, since none of the three ways promises enough room. When it still fails,
        // the records go to the stream and this append follows them.
        if (uint64_t(windowEnd - store->writePos) >= n) {
            std::memcpy(store->writePos, bytes, size_t(n));
            store->writePos += n;
            return 0;
        }
        // The records leave the arena for good.
        if (const int e = dlStoreRecordsToStream(ctx, store)) return e;
    }
    // A store without an arena opens its stream here on the first append.
    if (!store->records.open) {
        const int e = dlStreamOpen(ctx, store, &store->records, DLS_RECORDS, store->bufferSize);
        if (e) return e;
    }
    return dlStreamWrite(ctx, store, &store->records, bytes, n);
}

// Writes the held records to the stream in one piece and in order, so a byte offset into the list
// means the same in the arena and in the stream. Does nothing when the records are already there.
int dlStoreRecordsToStream(VmContext* ctx, DlStore* store) {
    if (!(store->flags & DLF_ARENARECORDS)) return 0;
    // Images still in the arena name their records there, so they leave first.
    if (store->imageBytes) {
        const int e = dlStoreSpillImages(ctx, store, store->imageBytes);
        if (e) return e;
    }
    if (!store->records.open) {
        const int e = dlStreamOpen(ctx, store, &store->records, DLS_RECORDS, store->bufferSize);
        if (e) return e;
    }
    // From here on appends and readers go to the stream.
    store->flags &= ~DLF_ARENARECORDS;
    const uint64_t held = uint64_t(store->writePos - store->recordBase);
    if (held) {
        const int e = dlStreamWrite(ctx, store, &store->records, store->recordBase, held);
        if (e) return e;
    }
    // The arena part is empty now; its memory stays with the store, and readRecordsBack can fill
    // it again.
    store->writePos = store->recordBase;
    return 0;
}

namespace {

// A difference that stops at 0: 5 and 3 give 2, while 3 and 5 give 0 and not a huge unsigned
// number.
uint64_t less(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Where the record window may reach in the arena: up to the image or the
// screen region.
uint8_t* recordLimit(const DlStore* s) {
    return s->imageBottom ? s->imageBottom : s->screenBottom ? s->screenBottom : s->block + s->arenaSize;
}

// A list spilled to its record stream that the arena can hold (the arena's
// images moved out to make room) is read back into it; the stream's files go.
int readRecordsBack(VmContext* ctx, DlStore* s) {
    // Needs an arena, an open stream and records that are not in the arena already; otherwise
    // there is nothing to bring back, which counts as success.
    if ((s->flags & DLF_ARENARECORDS) || !s->block || !s->records.open || s->accountedSize < 0) return 0;
    const uint64_t bytes = uint64_t(s->accountedSize);
    // The stream must hold exactly the counted bytes, since the read below trusts that number for
    // its length.
    if (recordEnd(s) != bytes || bytes > s->arenaSize) return 0;
    if (bytes > uint64_t(recordLimit(s) - s->recordBase) && s->imageBytes) {
        // Spills just what is missing: 1000 bytes of records with 800 of room ask for 200.
        const int e = dlStoreSpillImages(ctx, s, bytes - uint64_t(recordLimit(s) - s->recordBase));
        if (e) return e;
    }
    // Not enough room even so is no error; the list simply goes on playing from its stream.
    if (bytes > uint64_t(recordLimit(s) - s->recordBase)) return 0;
    if (int e = dlStreamRewind(ctx, &s->records)) return e;
    if (bytes)
        if (int e = dlStreamRead(ctx, &s->records, s->recordBase, bytes)) return e;
    // Pointers and flag change only after the read succeeded, so a failure leaves the stream as
    // the holder of the records.
    s->writePos = s->recordBase + bytes;
    // The window is exactly full, so the next append has to widen it first.
    s->windowSize = bytes;
    s->flags |= DLF_ARENARECORDS;
    // Comes last, because closing deletes the only other copy.
    dlStreamClose(ctx, s, &s->records);
    return 0;
}

}  // namespace

// The flag tells whether the buffer lies in the arena, where it is only forgotten, or on the heap,
// where it is freed. The flag and pointer must therefore change together.
void dlStoreDropTileBuffer(VmContext* ctx, DlStore* s) {
    if (s->flags & DLF_ARENATILEBUFFER) s->flags &= ~DLF_ARENATILEBUFFER;
    else memFree(ctx, s->tile.playBuffer);
    s->tile.playBuffer = nullptr;
    s->tile.playBytes = 0;
    s->tile.playPlace = nullptr;
}

// Gives back only a buffer lent from the arena, so that recording can use those bytes again. One
// on the heap is kept for later.
void dlStoreEndBands(DlStore* s) {
    if (!(s->flags & DLF_ARENATILEBUFFER)) return;
    s->flags &= ~DLF_ARENATILEBUFFER;
    s->tile.playBuffer = nullptr;
    s->tile.playBytes = 0;
    s->tile.playPlace = nullptr;
}

// Divides the memory budget between the records, images and tiles of a list and the bands it is
// painted into, and reports the bands' share. Unless the list is shared it may also move images or
// records out to files, or records back into the arena, to improve that share.
int dlStoreSplitForBands(VmContext* ctx, DlStore* s, bool shared, uint64_t* bandMemory) {
    const uint64_t F = s->firstSize, S = s->secondSize, R = s->reserve;
    // Each tile takes 16384 bytes, so three need 49152. A negative count is taken as none.
    const uint64_t T = uint64_t(std::max(0, s->tileCount)) * 16384;
    const uint64_t L = uint64_t(std::max<int64_t>(0, s->accountedSize));
    *bandMemory = 0;
    // With F 1000, R 100, T 200, L 300 and 50 image bytes the sum 550 is below F and the bands get
    // 1000 - 650 = 350. With L 900 the sum 1150 is too much, and they get F - T = 800.
    if (shared) {
        // The list is every player's: nothing of it moves.
        const uint64_t I = s->imageBytes;
        *bandMemory = F == 0 ? S : L + T + I < F ? less(F, R + T + L + I) : less(F, T);
        return 0;
    }
    // With no first size, bands get the second size whole, the tile buffer comes from the heap,
    // and spilled records return to the arena if they fit.
    if (F == 0) {
        *bandMemory = S;
        if (T) {
            // The old buffer goes before the pointer is overwritten.
            dlStoreDropTileBuffer(ctx, s);
            s->tile.playBuffer = static_cast<uint8_t*>(memAlloc(ctx, size_t(T)));
            if (!s->tile.playBuffer) return E_VMerror;
            s->tile.playBytes = T;
        }
        return readRecordsBack(ctx, s);
    }
    uint64_t band = 0;
    if (s->flags & DLF_ARENARECORDS) {
        // Bytes left past the records, the images held, the tiles and the
        // reserve; none when they do not fit (never a wrapped difference).
        const bool held = s->imageBytes != 0;
        // With F 1000 and L 300, 120 bytes of images leave 580; with no images, T 200 and R 100
        // leave 400. held is settled before the spills below, so both calls use the same formula.
        auto split = [&] {
            if (held) return less(F, L + s->imageBytes);
            return F < L + T ? 0 : less(F, L + T + R);
        };
        if (s->imageBytes && F < s->imageBytes + L)
            if (int e = dlStoreSpillImages(ctx, s, s->imageBytes)) return e;
        band = split();
        // A band share that is positive but under the minimum is worth moving the images out for,
        // and the split is then computed again.
        if (band && band < s->minBandMemory && s->imageBytes) {
            if (int e = dlStoreSpillImages(ctx, s, s->imageBytes)) return e;
            band = split();
        }
    }
    if (band) {
        // The records stay in the arena; the tile buffer below the reserve
        // when nothing else lies there (nothing is recorded until the page's
        // bands are done, which gives it up).
        uint8_t* const at = T && s->arenaSize >= R + T ? s->block + (s->arenaSize - R - T) : nullptr;
        // The place must lie above the last record and end below the image or screen region, or
        // playback would write tiles over list data. If it does not fit, no arena buffer is set
        // here.
        if (at && at >= s->writePos && at + T <= recordLimit(s)) {
            dlStoreDropTileBuffer(ctx, s);
            s->tile.playBuffer = at;
            s->tile.playBytes = T;
            // Marks the buffer as part of the arena, so that it is never passed to memFree.
            s->flags |= DLF_ARENATILEBUFFER;
        }
        *bandMemory = band;
        return 0;
    }
    // Nothing fits beside the records: they are played from their stream.
    *bandMemory = less(F, T);
    if (s->imageBytes)
        if (int e = dlStoreSpillImages(ctx, s, s->imageBytes)) return e;
    if (int e = dlStoreRecordsToStream(ctx, s)) return e;
    // Writing leaves the stream at its end, while playback starts at the first record. A list with
    // no stream has nothing to rewind.
    return s->records.open ? dlStreamRewind(ctx, &s->records) : 0;
}

// Prepares a reader that allocates nothing. In the stream case it uses the stream's one position,
// so two such readers on one store would disturb each other.
int dlRecordReaderStart(VmContext* ctx, DlStore* store, DlRecordReader* r) {
    r->store = store;
    r->arenaOffset = 0;
    r->windowed = false;
    r->position = r->windowStart = r->windowLength = r->windowCapacity = 0;
    r->window = nullptr;
    // Decided once at the start, so the records must not move between arena and stream while the
    // reader is in use.
    r->fromStream = !(store->flags & DLF_ARENARECORDS);
    if (r->fromStream) {
        if (!store->records.open) return E_ioerror;
        return dlStreamRewind(ctx, &store->records);
    }
    return 0;
}

// Gives the reader a position and buffer of its own, so several can read one stream at the same
// time. A list in the arena needs neither and is read directly, with windowed left false.
int dlRecordReaderStartWindowed(VmContext* ctx, DlStore* store, DlRecordReader* r, uint64_t windowBytes) {
    r->store = store;
    r->arenaOffset = 0;
    r->windowed = false;
    r->position = r->windowStart = r->windowLength = r->windowCapacity = 0;
    r->window = nullptr;
    r->fromStream = !(store->flags & DLF_ARENARECORDS);
    if (!r->fromStream) return 0;
    // A window of 0 bytes is refused.
    if (!store->records.open || !windowBytes) return E_ioerror;
    r->window = static_cast<uint8_t*>(memAlloc(ctx, size_t(windowBytes)));
    if (!r->window) return E_VMerror;
    r->windowCapacity = windowBytes;
    r->windowed = true;
    return 0;
}

// Frees only the reader's window and leaves the store as it is. The pointer is cleared, so a
// second call does nothing.
void dlRecordReaderEnd(VmContext* ctx, DlRecordReader* r) {
    if (r->window) memFree(ctx, r->window);
    r->window = nullptr;
    r->windowCapacity = r->windowLength = 0;
    r->windowed = false;
}

// Copies the next n bytes and moves on by n, by one of three ways: private window, arena or
// stream. A request past the written end fails as a whole with E_ioerror and copies nothing.
int dlRecordRead(VmContext* ctx, DlRecordReader* r, void* bytes, uint64_t n) {
    DlStore* s = r->store;
    if (r->windowed) return windowRead(ctx, r, static_cast<uint8_t*>(bytes), n);
    if (!r->fromStream) {
        const uint64_t held = uint64_t(s->writePos - s->recordBase);
        if (n > held - r->arenaOffset || r->arenaOffset > held) return E_ioerror;
        std::memcpy(bytes, s->recordBase + r->arenaOffset, size_t(n));
        r->arenaOffset += n;
        return 0;
    }
    // Never past the end of what was written.
    const int shift = g_fileShift.load(std::memory_order_relaxed);
    const DlStreamPos at = dlStreamTell(&s->records);
    // File and offset become one byte number: with shift 30, file 1 at offset 8 is 1073741832. The
    // test below needs both places in this form.
    const uint64_t from = (uint64_t(at.fileIndex) << shift) + uint64_t(at.offset);
    const uint64_t end = (uint64_t(s->records.fileCount - 1) << shift) + uint64_t(s->records.endOffset);
    if (from > end || n > end - from) return E_ioerror;
    return dlStreamRead(ctx, &s->records, bytes, n);
}

// Lends a pointer into the arena instead of copying, and moves the reader on. Null means that the
// records are in a stream or fewer than n bytes are left; the reader has not moved then, and
// dlRecordRead can be used instead. The pointer holds only while the arena's records stay in
// place.
const uint8_t* dlRecordPeek(DlRecordReader* r, uint64_t n) {
    if (r->windowed || r->fromStream) return nullptr;
    const DlStore* s = r->store;
    const uint64_t held = uint64_t(s->writePos - s->recordBase);
    if (r->arenaOffset > held || n > held - r->arenaOffset) return nullptr;
    const uint8_t* at = s->recordBase + r->arenaOffset;
    r->arenaOffset += n;
    return at;
}

// Answers 0 when the reader stands at or behind the end, so a loop on it finishes and the
// subtraction never wraps.
uint64_t dlRecordLeft(const DlRecordReader* r) {
    const DlStore* s = r->store;
    if (r->windowed) {
        const uint64_t end = recordEnd(s);
        return r->position < end ? end - r->position : 0;
    }
    if (!r->fromStream) {
        const uint64_t held = uint64_t(s->writePos - s->recordBase);
        return r->arenaOffset < held ? held - r->arenaOffset : 0;
    }
    const int shift = g_fileShift.load(std::memory_order_relaxed);
    const uint64_t from = (uint64_t(s->records.fileIndex) << shift) + uint64_t(s->records.offset);
    const uint64_t end = (uint64_t(s->records.fileCount - 1) << shift) + uint64_t(s->records.endOffset);
    return from < end ? end - from : 0;
}

// Cuts the list back to its first bytes; it cannot lengthen it. The caller must choose a cut
// between two records, since this function does not look at them.
int dlStoreTruncate(VmContext* ctx, DlStore* store, int64_t bytes) {
    if (bytes < 0 || bytes > store->accountedSize) return E_rangecheck;
    store->accountedSize = bytes;
    if (store->flags & DLF_ARENARECORDS) {
        // In the arena, moving the write pointer is enough. The window keeps its size, and later
        // records overwrite the rest.
        store->writePos = store->recordBase + bytes;
        return 0;
    }
    if (!store->records.open) return 0;
    // A cut exactly on a file boundary gives offset 0 of the next file, which dlStreamSetEnd then
    // keeps or creates as an empty last file.
    const DlStreamPos end = dlStreamAdvance(DlStreamPos{0, 0}, uint64_t(bytes));
    if (end.fileIndex >= DL_STREAM_FILES) return E_VMerror;
    int e;
    e = dlStreamSetEnd(ctx, store, &store->records, end);
    if (e) return e;
    // dlStreamSetEnd leaves a position before the cut where it was, but the next append must write
    // at the end.
    return dlStreamSeek(ctx, &store->records, end);
}

// --- Kept objects -------------------------------------------------------------------------------

int dlKeepAlive(VmContext* ctx, DlStore* store, VmValue object) {
    // Values outside the heap have no reference count to hold.
    if (!vmIsHeap(object)) return 0;
    // An object is kept once however often the list uses it, so release need not count uses.
    for (int32_t i = 0; i < store->keptCount; ++i)
        if (store->kept[i] == object) return 0;
    if (store->keptCount == store->keptCapacity) {
        // Grows by five places at a time. The old array is freed only after the copy, so a failed
        // allocation leaves the kept objects as they were.
        const int32_t cap = store->keptCapacity + 5;
        auto* grown = static_cast<VmValue*>(memAlloc(ctx, sizeof(VmValue) * size_t(cap)));
        if (!grown) return E_VMerror;
        if (store->keptCount) std::memcpy(grown, store->kept, sizeof(VmValue) * size_t(store->keptCount));
        memFree(ctx, store->kept);
        store->kept = grown;
        store->keptCapacity = cap;
    }
    store->kept[store->keptCount++] = object;
    objAddRef(object);
    // A font record is held by two references. dlReleaseKeepAlive gives back the same two, so both
    // places must change together.
    if (vmObj(object)->type == VT_FONTREC) objAddRef(object);
    return 0;
}

void dlReleaseKeepAlive(VmContext* ctx, DlStore* store) {
    for (int32_t i = 0; i < store->keptCount; ++i) {
        const VmValue v = store->kept[i];
        // The type is read while the references are still held, and this first release leaves one,
        // so the object is still there for the second.
        if (vmObj(v)->type == VT_FONTREC) objRelease(ctx, v);
        objRelease(ctx, v);
    }
    memFree(ctx, store->kept);
    store->kept = nullptr;
    store->keptCount = store->keptCapacity = 0;
}

// --- Screens ------------------------------------------------------------------------------------

int dlStoreSpillScreens(VmContext* ctx, DlStore* store) {
    const bool had = store->screenFile != 0;
    if (!had) {
        const VmValue f = dlStoreOpenFile(ctx, store, DLS_SCREENS, 0, 0);
        if (vmIsCode(f)) return int(f);
        store->screenFile = f;
    }
    // Cells already in the file stay where they are.
    if (had || !store->screenTop) return 0;
    int64_t at = 0;
    for (int32_t i = 0; i < store->screenCount; ++i) {
        DlScreenEntry& e = store->screenIndex[i];
        // Arena offsets count downwards from the region's top. A first cell of 304 bytes starts at
        // top - 304, and a second one of 240 with offset 304 starts at top - 544.
        const uint8_t* from = store->screenTop - (e.offset + e.size);
        int r = fileSeek(ctx, vmFileOf(store->screenFile), at);
        if (!r) r = fileWriteBytes(ctx, store->screenFile, from, e.size);
        if (r) {
            releaseFile(ctx, store, DLS_SCREENS, 0, &store->screenFile);
            return r;
        }
        // Cells are written in the order they were added, so an offset is the same running sum in
        // the arena and in the file; only the point it counts from differs.
        e.offset = int32_t(at);
        at += e.size;
    }
    if (store->screenTop) {
        const uint64_t held = uint64_t(store->screenTop - store->screenBottom);
        // An empty image region takes the place of the screen region. Both share the arena's top,
        // and only one of them exists at a time.
        store->imageTop = store->imageBottom = store->screenTop;
        // The bytes the cells held are handed to the record window, which dlStoreAppend relies on
        // after calling this.
        store->windowSize += held;
        store->screenTop = store->screenBottom = nullptr;
    }
    store->screenBytes = uint64_t(at);
    return 0;
}

// Puts the cell below the others in the arena when it fits there, and otherwise into the screen
// file. An id already present is left as it is and counts as success.
int dlStoreAddScreen(VmContext* ctx, DlStore* store, int32_t id, const void* cell, uint32_t size) {
    for (int32_t i = 0; i < store->screenCount; ++i)
        if (store->screenIndex[i].id == id) return 0;
    // Rounded up to a multiple of four. A size close to the uint32_t limit wraps to a small
    // number, which the next line catches.
    const uint32_t padded = (size + 3u) & ~3u;
    // Offsets are stored as int32_t, so the sum of all cells must stay within that range.
    if (padded < size || store->screenBytes + padded > uint64_t(INT32_MAX)) return E_VMerror;
    // One entry more is allocated, but screenCount rises only once the cell is stored. A failure
    // later on leaves an extra entry that nobody looks at.
    auto* grown = static_cast<DlScreenEntry*>(memAlloc(ctx, sizeof(DlScreenEntry) * size_t(store->screenCount + 1)));
    if (!grown) return E_VMerror;
    if (store->screenCount) std::memcpy(grown, store->screenIndex, sizeof(DlScreenEntry) * size_t(store->screenCount));
    memFree(ctx, store->screenIndex);
    store->screenIndex = grown;
    DlScreenEntry& e = store->screenIndex[store->screenCount];
    e = DlScreenEntry{id, int32_t(store->screenBytes), int32_t(padded)};
    // Once a screen file exists, new cells must go there too, since dlStoreReadScreen looks in the
    // file alone when there is one.
    if ((store->flags & (DLF_ARENARECORDS | DLF_ARENASCREENS)) == (DLF_ARENARECORDS | DLF_ARENASCREENS) &&
        !store->screenFile && store->screenBottom && padded < store->windowSize &&
        padded <= uint64_t(store->screenBottom - store->recordBase)) {
        uint8_t* place = store->screenBottom - padded;
        uint8_t* windowEnd = store->recordBase + store->windowSize;
        if (place < windowEnd) {
            // The window is cut to a multiple of 16384 below the cell: a place 100000 bytes above
            // the base narrows it to 98304. It is left alone if that would cut into records
            // already written.
            uint64_t narrowed = uint64_t(place - store->recordBase) & ~uint64_t(16383);
            if (place >= store->recordBase && narrowed >= uint64_t(store->writePos - store->recordBase))
                store->windowSize = narrowed;
        }
        windowEnd = store->recordBase + store->windowSize;
        // Tested again, because the narrowing may have been refused. The cell is copied only if it
        // lies clear of the window and the records.
        if (place >= windowEnd && place >= store->writePos) {
            std::memcpy(place, cell, size);
            if (padded > size) std::memset(place + size, 0, padded - size);
            store->screenBottom = place;
            store->screenCount += 1;
            store->screenBytes += padded;
            return 0;
        }
    }
    if (!store->screenFile) {
        const int r = dlStoreSpillScreens(ctx, store);
        if (r) return r;
    }
    // Set again after the spill, which recomputed screenBytes. The new cell goes directly behind
    // the last one.
    e.offset = int32_t(store->screenBytes);
    static const uint8_t zeros[4] = {0, 0, 0, 0};
    // Reads move the file's position, so each write seeks first.
    int r = fileSeek(ctx, vmFileOf(store->screenFile), int64_t(store->screenBytes));
    if (!r) r = fileWriteBytes(ctx, store->screenFile, static_cast<const uint8_t*>(cell), int32_t(size));
    if (!r && padded > size) r = fileWriteBytes(ctx, store->screenFile, zeros, int32_t(padded - size));
    // Count and size are unchanged after a failure, so the next add writes over the partial cell.
    if (r) return r;
    store->screenCount += 1;
    store->screenBytes += padded;
    return 0;
}

// Copies the first size bytes of a cell to out. Fewer than the cell holds is allowed, more is
// E_ioerror, and so is an unknown id.
int dlStoreReadScreen(VmContext* ctx, DlStore* store, int32_t id, void* out, uint32_t size) {
    for (int32_t i = 0; i < store->screenCount; ++i) {
        const DlScreenEntry& e = store->screenIndex[i];
        if (e.id != id) continue;
        if (size > uint32_t(e.size)) return E_ioerror;
        if (store->screenFile) {
            // A file read short answers success: a screen file cut below the cell is ioerror here.
            VmFile* f = vmFileOf(store->screenFile);
            if (const int r = fileSeek(ctx, f, e.offset)) return r;
            const int64_t left = fileBytesAvailable(ctx, f);
            // Only an answer of 0 or more is compared; a negative one is not taken as a short
            // file.
            if (left >= 0 && left < int64_t(size)) return E_ioerror;
            return fileReadBytes(ctx, store->screenFile, static_cast<uint8_t*>(out), int32_t(size));
        }
        // In the arena: below the screen region top, never below its bottom.
        if (!store->screenTop || store->screenTop - (e.offset + e.size) < store->screenBottom) return E_ioerror;
        std::memcpy(out, store->screenTop - (e.offset + e.size), size);
        return 0;
    }
    return E_ioerror;
}

// Leaves the arena's screen region pointers alone, so a caller that goes on using the store has to
// reset them.
void dlStoreDropScreens(VmContext* ctx, DlStore* store) {
    releaseFile(ctx, store, DLS_SCREENS, 0, &store->screenFile);
    memFree(ctx, store->screenIndex);
    store->screenIndex = nullptr;
    store->screenCount = 0;
    store->screenBytes = 0;
}

// The record stream is not among them: dlStoreReset may keep its first file open for the next
// list.
void dlStoreCloseDataStreams(VmContext* ctx, DlStore* store) {
    dlStreamClose(ctx, store, &store->images);
    dlStreamClose(ctx, store, &store->masks);
    dlStreamClose(ctx, store, &store->tiles);
}

// --- Reset and resumption -----------------------------------------------------------------------

uint64_t dlStoreNewGeneration() {
    // Shared by all stores and threads. Counting starts at 1, so no store gets the 0 that a
    // cleared store holds.
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

int dlStoreFlush(VmContext* ctx, DlStore* store) {
    // Stops at the first file that fails, so the files after it may still hold unwritten bytes.
    for (DlSpillStream* s : {&store->records, &store->images, &store->masks, &store->tiles}) {
        if (!s->open) continue;
        for (int i = 0; i < DL_STREAM_FILES; ++i)
            if (s->files[i])
                if (int e = fileFlushBuffer(ctx, fileAt(s, i))) return e;
    }
    return store->screenFile ? fileFlushBuffer(ctx, vmFileOf(store->screenFile)) : 0;
}

// Empties the store for a new list but keeps its id, path and arena. closeRecordStream decides
// whether the record and screen files are deleted or kept open and cut to nothing for the next
// list.
int dlStoreReset(VmContext* ctx, DlStore* store, bool closeRecordStream) {
    // A store with no counted records returns at once and keeps its generation.
    if (store->accountedSize == 0) return 0;
    store->generation = dlStoreNewGeneration();
    if (closeRecordStream) {
        dlStreamClose(ctx, store, &store->records);
    } else if (store->records.open) {
        // Only file 0 is kept. The stream's numbers are then set by hand to those of a freshly
        // opened one.
        for (int i = 1; i < DL_STREAM_FILES; ++i) releaseFile(ctx, store, store->records.number, i, &store->records.files[i]);
        if (fileTruncate(ctx, fileAt(&store->records, 0), 0) < 0) return E_ioerror;
        store->records.fileIndex = store->records.offset = store->records.endOffset = 0;
        store->records.fileCount = 1;
    }
    uint8_t* end = store->block ? store->block + store->arenaSize : nullptr;
    if (store->screenFile) {
        if (closeRecordStream) {
            releaseFile(ctx, store, DLS_SCREENS, 0, &store->screenFile);
            // With the screen file gone, cells can go to the arena again. When the file is kept,
            // they continue to go there and the region is not set up anew.
            if (store->flags & DLF_ARENASCREENS) store->screenTop = store->screenBottom = end;
        } else if (fileTruncate(ctx, vmFileOf(store->screenFile), 0) < 0) {
            return E_ioerror;
        }
    } else if (store->screenTop) {
        store->screenTop = store->screenBottom = end;
    }
    memFree(ctx, store->screenIndex);
    store->screenIndex = nullptr;
    store->screenCount = 0;
    store->screenBytes = 0;
    // Records return to the arena even if the last list had spilled out of it.
    if (store->block) store->flags |= DLF_ARENARECORDS;
    store->recordBase = store->writePos = store->block;
    store->windowSize = store->arenaSize;
    store->accountedSize = 0;
    store->flags &= ~(0x2u | 0x4u | 0x8u | uint32_t(DLF_REPLAYED));
    store->recordCount = 0;
    // Must come before the memset, which would lose the pointer to a buffer on the heap.
    dlStoreDropTileBuffer(ctx, store);
    std::memset(&store->tile, 0, sizeof store->tile);
    store->tileCount = 0;
    store->tile.currentBand = -1;
    dlStoreCloseDataStreams(ctx, store);
    store->imageBytes = 0;
    store->pendingImages = 0;
    if (store->block) {
        // The arena's top belongs to screens or to images, never to both, and screenTop as settled
        // above decides it.
        const bool screenRegion = store->screenTop != nullptr;
        store->imageTop = store->imageBottom = screenRegion ? nullptr : end;
    }
    // The objects are let go only after the records that name them have been discarded.
    dlReleaseKeepAlive(ctx, store);
    return 0;
}

// Makes the store ready for recording after playback, either emptied or to be continued. The tile
// buffer goes first, since it may lie in the part of the arena that records will grow into.
int dlStoreResume(VmContext* ctx, DlStore* store, bool reset, bool closeRecordStream) {
    dlStoreDropTileBuffer(ctx, store);
    store->imageState = 0;
    int e = 0;
    if (reset) {
        e = dlStoreReset(ctx, store, closeRecordStream);
    } else if (!(store->flags & DLF_ARENARECORDS) && store->records.open) {
        // Playback has moved the stream's position, and appends write wherever it stands, so it
        // goes back to the end.
        e = dlStreamSeek(ctx, &store->records, DlStreamPos{store->records.fileCount - 1, store->records.endOffset});
    }
    // Cleared even when the step before failed; the error is still returned.
    store->flags &= ~DLF_PAGEOPEN;
    return e;
}

// Each target file is laid out under its own index, with the source's bytes.
int dlStoreCopyStreamState(VmContext* ctx, DlStore* source, DlSpillStream* from, DlStore* target, DlSpillStream* to) {
    // Deletes what the target stream held, so from and to must be different streams. A closed
    // source leaves the target closed.
    dlStreamClose(ctx, target, to);
    // Set before any file is opened, because the number is part of each file's name.
    to->number = from->number;
    if (!from->open) return 0;
    uint8_t chunk[4096];
    for (int32_t i = 0; i < from->fileCount; ++i) {
        const VmValue f = dlStoreOpenFile(ctx, target, to->number, i, 0);
        if (vmIsCode(f)) return E_VMerror;
        to->files[i] = f;
        to->open = 1;
        // Files before the last are always full, and the last one ends at endOffset.
        const int64_t length = i == from->fileCount - 1 ? from->endOffset : int64_t(fileSize());
        int e = fileSeek(ctx, fileAt(from, i), 0);
        for (int64_t done = 0; !e && done < length;) {
            // Copies at most 4096 bytes a turn: a file of 10000 bytes goes as 4096, 4096 and 1808.
            const int32_t n = int32_t(length - done < int64_t(sizeof chunk) ? length - done : int64_t(sizeof chunk));
            e = fileReadBytes(ctx, from->files[i], chunk, n);
            if (!e) e = fileWriteBytes(ctx, f, chunk, n);
            done += n;
        }
        if (e) return e;
    }
    (void)source;
    to->fileCount = from->fileCount;
    to->endOffset = from->endOffset;
    // The copy moved the files themselves but not the stream's own position, so this still is the
    // place from before. Both streams are then sought to it.
    const DlStreamPos at = dlStreamTell(from);
    // The source stays where it was.
    int e = dlStreamSeek(ctx, from, at);
    if (!e) e = dlStreamSeek(ctx, to, at);
    return e;
}
