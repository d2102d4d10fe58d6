// The %ram% device (a tree of directories and files kept in 64 KB blocks)
// and the read-only devices over in-memory trees, among them the built-in
// ROM file systems and their inflating overlay.
#include <cstring>

#include "vmbufstream.h"
#include "vmdevicekinds.h"

namespace {

constexpr int64_t kBlock = 65536;
constexpr int kFreeBlocksKept = 16;

struct RamFile;

// Entries live in one array per directory, in insertion order; whoever keeps
// a pointer to one (children, the file record, the enumeration cursor) is
// fixed up when the array moves.
struct RamEntry {
    RamEntry* parent;  // null at the top level
    char* name;
    int64_t countOrSize;  // directory: children; the file's size lives in its RamFile
    int64_t created;
    int64_t referenced;
    int32_t isDirectory;
    void* data;  // directory: RamEntry[countOrSize]; file: RamFile
};

struct RamBlock {
    RamBlock* next;
    uint8_t* data;  // kBlock bytes
};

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

struct RamOpen {
    const BufBacking* backing;  // first word: the buffered stream's backing
    RamFile* file;
    VmFile* older;  // next older file object of the same file
    RamDevice* dev;
    RamBlock* current;  // block holding currentPos, to spare walking the chain
    int64_t currentPos;
};

// Where an enumeration that lost its array goes on: nothing more.
RamEntry gEnumEnded[1];

RamDevice* ramOf(IODevice* d) { return static_cast<RamDevice*>(d->state); }
RamFile* fileOf(RamEntry* e) { return static_cast<RamFile*>(e->data); }
RamEntry* kidsOf(RamEntry* e) { return static_cast<RamEntry*>(e->data); }
RamOpen* openOf(VmFile* f) { return static_cast<RamOpen*>(f->stream->priv); }

// A directory: the device root (owner null) or a directory entry.
struct Dir {
    int64_t* count;
    RamEntry** entries;
    RamEntry* owner;
};
Dir rootDir(RamDevice* d) { return Dir{&d->count, &d->entries, nullptr}; }
Dir dirOf(RamEntry* e) { return Dir{&e->countOrSize, reinterpret_cast<RamEntry**>(&e->data), e}; }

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
    std::memset(b->data, 0, kBlock);
    return b;
}

void giveBlocks(VmContext* ctx, RamDevice* dev, RamBlock* b) {
    while (b) {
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
    for (int64_t i = 0; i < count; ++i) {
        RamEntry* e = &entries[i];
        if (e->isDirectory) {
            for (int64_t k = 0; k < e->countOrSize; ++k) kidsOf(e)[k].parent = e;
        } else if (fileOf(e)) {
            fileOf(e)->entry = e;
        }
    }
    VmGlobals* g = ctx->g;
    if (old && g->ramEnumEntries == old) {
        g->ramEnumEntries = entries ? entries : gEnumEnded;
        g->ramEnumCount = entries ? count : 0;
    }
}

// Frees what an entry holds; a file that is open lives on until its last close.
void freeEntry(VmContext* ctx, RamDevice* dev, RamEntry* e) {
    if (e->isDirectory) {
        RamEntry* kids = kidsOf(e);
        for (int64_t i = 0; i < e->countOrSize; ++i) freeEntry(ctx, dev, &kids[i]);
        if (kids && ctx->g->ramEnumEntries == kids) {
            ctx->g->ramEnumEntries = gEnumEnded;
            ctx->g->ramEnumCount = 0;
        }
        memFree(ctx, kids);
    } else if (RamFile* f = fileOf(e)) {
        f->entry = nullptr;
        if (!f->opens) freeFile(ctx, dev, f);
        // The device goes (term): open files keep their blocks and free them themselves.
        if (!dev)
            for (VmFile* o = f->opens; o; o = openOf(o)->older) openOf(o)->dev = nullptr;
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
    if (n > 1) {
        fresh = static_cast<RamEntry*>(memAlloc(ctx, size_t(n - 1) * sizeof(RamEntry)));
        if (!fresh) return E_VMerror;
    }
    freeEntry(ctx, dev, e);
    RamEntry* old = *dir.entries;
    if (fresh) {
        std::memcpy(fresh, old, size_t(at) * sizeof(RamEntry));
        std::memcpy(fresh + at, old + at + 1, size_t(n - at - 1) * sizeof(RamEntry));
    }
    *dir.entries = fresh;
    *dir.count = n - 1;
    fixUp(ctx, old, fresh, n - 1);
    memFree(ctx, old);
    return 0;
}

RamEntry* findEntry(Dir dir, const char* name, size_t len) {
    for (int64_t i = 0; i < *dir.count; ++i) {
        RamEntry* k = &(*dir.entries)[i];
        if (std::strlen(k->name) == len && std::memcmp(k->name, name, len) == 0) return k;
    }
    return nullptr;
}

RamEntry* addEntry(VmContext* ctx, Dir dir, const char* name, size_t len, bool directory) {
    char* text = static_cast<char*>(memAlloc(ctx, len + 1));
    RamFile* f = text && !directory ? static_cast<RamFile*>(memAllocZero(ctx, sizeof(RamFile))) : nullptr;
    RamEntry* old = *dir.entries;
    void* arr = old;
    if (!text || (!directory && !f) || !memReallocPtr(ctx, &arr, size_t(*dir.count + 1) * sizeof(RamEntry))) {
        memFree(ctx, f);
        memFree(ctx, text);
        return nullptr;
    }
    std::memcpy(text, name, len);
    text[len] = 0;
    auto* entries = static_cast<RamEntry*>(arr);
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
        if (!k) return 0;
        if (!k->isDirectory) return E_invalidfileaccess;
        at = dirOf(k);
        p = slash + 1;
    }
    *dir = at;
    *found = findEntry(at, p, std::strlen(p));
    return 0;
}

int createPath(VmContext* ctx, RamDevice* d, const char* path, RamEntry** result) {
    Dir at = rootDir(d);
    const char* p = path;
    for (;;) {
        const char* slash = std::strchr(p, '/');
        const size_t len = slash ? size_t(slash - p) : std::strlen(p);
        RamEntry* k = findEntry(at, p, len);
        if (!slash) {
            if (!k) k = addEntry(ctx, at, p, len, false);
            if (!k) return E_VMerror;
            *result = k;
            return 0;
        }
        if (k && !k->isDirectory) return E_invalidfileaccess;
        if (!k && !(k = addEntry(ctx, at, p, len, true))) return E_VMerror;
        at = dirOf(k);
        p = slash + 1;
    }
}

// --- %ram% file store -----------------------------------------------------------------------

// The block that holds pos (pos rounded down to kBlock), made where missing
// when `make`; null past the chain otherwise or when no block can be had.
RamBlock* blockAt(VmContext* ctx, RamOpen* ro, int64_t pos, bool make) {
    RamFile* rf = ro->file;
    const int64_t want = pos - pos % kBlock;
    if (!rf->first) {
        if (!make || !(rf->first = takeBlock(ctx, ro->dev))) return nullptr;
        ro->current = nullptr;
    }
    RamBlock* b = rf->first;
    int64_t at = 0;
    if (ro->current && ro->currentPos <= want) {
        b = ro->current;
        at = ro->currentPos;
    }
    while (at < want) {
        if (!b->next) {
            if (!make || !(b->next = takeBlock(ctx, ro->dev))) return nullptr;
        }
        b = b->next;
        at += kBlock;
    }
    ro->current = b;
    ro->currentPos = at;
    return b;
}

int64_t ramRead(VmContext* ctx, VmFile* f, int64_t pos, uint8_t* buf, int64_t n) {
    RamOpen* ro = openOf(f);
    RamFile* rf = ro->file;
    if (pos < 0) return -2;
    if (pos >= rf->size) return 0;
    if (n > rf->size - pos) n = rf->size - pos;
    int64_t done = 0;
    while (done < n) {
        const int64_t off = (pos + done) % kBlock;
        int64_t k = kBlock - off;
        if (k > n - done) k = n - done;
        RamBlock* b = blockAt(ctx, ro, pos + done, false);
        if (b)
            std::memcpy(buf + done, b->data + off, size_t(k));
        else
            std::memset(buf + done, 0, size_t(k));
        done += k;
    }
    return n;
}

void outOfMemory(VmContext* ctx, VmFile* f) {
    f->stream->flags |= FS_ERROR;
    vmSetErrorInfoText(ctx, nameFromCString(ctx, f->stream->name), "Out of memory");
}

int64_t ramWrite(VmContext* ctx, VmFile* f, int64_t pos, const uint8_t* data, int64_t n) {
    RamOpen* ro = openOf(f);
    RamFile* rf = ro->file;
    if (pos < 0 || n < 0 || pos > (int64_t(1) << 40)) return -2;
    int64_t done = 0;
    while (done < n) {
        const int64_t off = (pos + done) % kBlock;
        int64_t k = kBlock - off;
        if (k > n - done) k = n - done;
        RamBlock* b = blockAt(ctx, ro, pos + done, true);
        if (!b) {
            outOfMemory(ctx, f);
            return -2;
        }
        std::memcpy(b->data + off, data + done, size_t(k));
        done += k;
    }
    if (pos + n > rf->size) rf->size = pos + n;
    return n;
}

int64_t ramLength(VmContext*, VmFile* f) { return openOf(f)->file->size; }

const BufBacking kRamBacking = {ramRead, ramWrite, ramLength};

int ramClose(VmContext* ctx, VmFile* f, int) {
    FileStream* s = f->stream;
    RamOpen* ro = openOf(f);
    if (!ro) return 1;
    const int w = bufWriteOut(ctx, f);
    RamFile* rf = ro->file;
    VmFile** link = &rf->opens;
    while (*link && *link != f) link = &openOf(*link)->older;
    s->priv = nullptr;
    if (!*link) {
        s->flags |= FS_ERROR;
        memFree(ctx, ro);
        return -2;
    }
    *link = ro->older;
    const bool detached = !rf->entry;
    if (detached && !rf->opens) freeFile(ctx, ro->dev, rf);
    memFree(ctx, ro);
    if (!detached && (s->flags & FS_DELETE)) fsDeleteFile(ctx, s->name);
    return w < 0 ? -2 : 1;
}

int ramSetLength(VmContext* ctx, VmFile* f, int64_t length) {
    RamOpen* ro = openOf(f);
    if (!ro || length < 0) return -1;
    if (bufWriteOut(ctx, f) < 0) return -1;
    RamFile* rf = ro->file;
    if (length > rf->size) {
        const uint8_t zero = 0;
        return ramWrite(ctx, f, length - 1, &zero, 1) < 0 ? -1 : 0;
    }
    // Blocks after the one holding the last byte go; every reader forgets its place in the chain.
    for (VmFile* o = rf->opens; o; o = openOf(o)->older) openOf(o)->current = nullptr;
    if (length == 0) {
        giveBlocks(ctx, ro->dev, rf->first);
        rf->first = nullptr;
    } else if (RamBlock* last = blockAt(ctx, ro, length - 1, false)) {
        giveBlocks(ctx, ro->dev, last->next);
        last->next = nullptr;
        if (length % kBlock) std::memset(last->data + length % kBlock, 0, size_t(kBlock - length % kBlock));
    }
    rf->size = length;
    FileStream* s = f->stream;
    s->basePos = length < bufPosition(f) ? length : bufPosition(f);
    s->cur = s->base;
    s->valid = s->avail = 0;
    return 0;
}

// --- %ram% device procedures ------------------------------------------------------------------

int ramInit(VmContext* ctx, IODevice* dev) {
    auto* d = static_cast<RamDevice*>(memAllocZero(ctx, sizeof(RamDevice)));
    if (!d) return E_VMerror;
    dev->state = d;
    ctx->g->ramEnumEntries = nullptr;
    ctx->g->ramEnumCount = ctx->g->ramEnumIndex = 0;
    return 0;
}

int ramTerm(VmContext* ctx, IODevice* dev) {
    RamDevice* d = ramOf(dev);
    if (!d) return 0;
    for (int64_t i = 0; i < d->count; ++i) freeEntry(ctx, nullptr, &d->entries[i]);
    if (d->entries && ctx->g->ramEnumEntries == d->entries) ctx->g->ramEnumEntries = nullptr;
    memFree(ctx, d->entries);
    d->freeCount = kFreeBlocksKept;  // nothing more is kept
    giveBlocks(ctx, nullptr, d->freeBlocks);
    memFree(ctx, d);
    dev->state = nullptr;
    return 0;
}

VmValue ramOpen(VmContext* ctx, IODevice* dev, const char* name, const char* display, int mode, int, int bufferSize) {
    RamDevice* d = ramOf(dev);
    if (!d) return VmValue(E_ioerror);
    const char* path = fsSkipDevicePrefix(name);
    Dir dir;
    RamEntry* entry;
    if (int e = lookup(d, path, &dir, &entry)) return VmValue(e);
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
    auto* ro = static_cast<RamOpen*>(memAllocZero(ctx, sizeof(RamOpen)));
    if (!ro) return VmValue(E_VMerror);
    const VmValue fv = fileNew(ctx, display, -1, mode, bufferSize > 0 ? bufferSize : 16384);
    if (vmIsCode(fv)) {
        memFree(ctx, ro);
        return fv;
    }
    RamFile* rf = fileOf(entry);
    ro->backing = &kRamBacking;
    ro->file = rf;
    ro->dev = d;
    ro->older = rf->opens;
    rf->opens = vmFileOf(fv);
    FileStream* s = vmFileOf(fv)->stream;
    s->priv = ro;
    bufInstall(vmFileOf(fv), (mode & (FM_WRITE | FM_APPEND)) != 0);
    s->close = ramClose;
    s->setLength = ramSetLength;
    if (mode & FM_APPEND) s->basePos = rf->size;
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
    const int64_t n = entry->isDirectory ? entry->countOrSize : fileOf(entry)->size;
    if (bytes) *bytes = n;
    if (pages) *pages = (n + 511) / 512;
    if (referenced) *referenced = entry->referenced;
    if (created) *created = entry->created;
    if (isDirectory) *isDirectory = entry->isDirectory;
    return 0;
}

int ramDelete(VmContext* ctx, IODevice* dev, const char* name) {
    RamDevice* d = ramOf(dev);
    if (!d) return E_undefinedfilename;
    Dir dir;
    RamEntry* entry;
    if (int e = lookup(d, fsSkipDevicePrefix(name), &dir, &entry)) return e;
    if (!entry) return E_undefinedfilename;
    return removeEntry(ctx, d, dir, entry);
}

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
    if (target == entry) return VM_NOTHANDLED;
    if (target && target->isDirectory) return E_invalidfileaccess;
    if (target) {
        if (int e = removeEntry(ctx, nd, newDir, target)) return e;
    }
    RamEntry* fresh;
    if (int e = createPath(ctx, nd, newPath, &fresh)) return e;
    // The arrays may have moved: find the old entry again.
    if (int e = lookup(d, oldPath, &dir, &entry)) return e;
    if (!entry) return E_undefinedfilename;
    // The new entry takes over the old one's data.
    freeFile(ctx, nd, fileOf(fresh));
    fresh->data = entry->data;
    fileOf(fresh)->entry = fresh;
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
    if (root < 0) {
        g->ramEnumEntries = nullptr;
        g->ramEnumCount = g->ramEnumIndex = 0;
        return intptr_t(vmInt(1));
    }
    RamDevice* d = ramOf(dev);
    if (!d) return 0;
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
            if (n && buf[n - 1] == '/') buf[--n] = 0;
            if (lookup(d, buf, &holder, &entry) || !entry || !entry->isDirectory) return 0;
            at = dirOf(entry);
        }
        g->ramEnumEntries = *at.entries ? *at.entries : gEnumEnded;
        g->ramEnumCount = *at.entries ? *at.count : 0;
        g->ramEnumIndex = 0;
    }
    auto* entries = static_cast<RamEntry*>(g->ramEnumEntries);
    while (g->ramEnumIndex < g->ramEnumCount) {
        RamEntry* k = &entries[g->ramEnumIndex++];
        if (fsMatchTemplate(ctx, dev, tmpl, tmpl + tmplLength, k->name, k->name + std::strlen(k->name)))
            return reinterpret_cast<intptr_t>(k->name);
    }
    g->ramEnumEntries = nullptr;
    g->ramEnumCount = g->ramEnumIndex = 0;
    return 0;
}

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

const RomDir* const* rootsOf(IODevice* dev) { return reinterpret_cast<const RomDir* const*>(dev->data); }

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
    const RomDir* const* roots = dev->params && dev->procs == &romOverlayProcs
                                     ? static_cast<const VmRomImage*>(dev->params)->roots
                                     : rootsOf(dev);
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
    return n == count ? 1 : -2;
}

int memorySeek(VmContext*, VmFile* f, int64_t position) {
    FileStream* s = f->stream;
    if (position < 0) return -1;
    const int64_t size = s->valid;
    if (position > size) position = size;
    s->cur = s->base + position;
    s->avail = int32_t(size - position);
    s->flags &= ~(FS_EOD | FS_CRSEEN);
    return 0;
}

int64_t memoryAvailable(VmContext*, VmFile* f) { return f->stream->avail; }
int memoryClose(VmContext*, VmFile*, int) { return 1; }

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
    return openMemoryFile(ctx, display, static_cast<const uint8_t*>(e->data), e->size);
}

int romStatus(VmContext*, IODevice* dev, const char* name, int64_t* bytes, int64_t* pages, int64_t* referenced,
              int64_t* created, int* isDirectory) {
    RomEntry* e = nullptr;
    if (int r = romLookup(dev, name, &e)) return r;
    const int64_t n = e->isDirectory ? e->size : (dev->procs == &romOverlayProcs && e->deflated ? e->rawSize : e->size);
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
    const RomDir* const* roots = dev->procs == &romOverlayProcs ? static_cast<const VmRomImage*>(dev->params)->roots
                                                                : rootsOf(dev);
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
            if (!e || !e->isDirectory) return 0;
            dir = static_cast<const RomDir*>(e->data);
        }
        g->ramEnumEntries = const_cast<RomDir*>(dir);
        g->ramEnumIndex = 0;
    }
    auto* dir = static_cast<const RomDir*>(g->ramEnumEntries);
    while (g->ramEnumIndex < dir->count) {
        const RomEntry& e = dir->entries[g->ramEnumIndex++];
        if (fsMatchTemplate(ctx, dev, tmpl, tmpl + tmplLength, e.name, e.name + std::strlen(e.name)))
            return reinterpret_cast<intptr_t>(e.name);
    }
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
    const uint8_t* bytes = vmRomInflate(e);
    if (!bytes) {
        vmSetErrorInfoText(ctx, nameFromCString(ctx, display), "damaged built-in file");
        return VmValue(E_ioerror);
    }
    return openMemoryFile(ctx, display, bytes, e->rawSize);
}

}  // namespace

const IODeviceProcs ramDeviceProcs = {ramInit,     ramTerm, ramOpen, ramStatus, ramDelete, ramRename, ramEnumerate,
                                      nullptr,     nullptr, nullptr, nullptr,   nullptr,   ramReleaseMemory, nullptr};

const IODeviceProcs romDeviceProcs = {romInit, romTerm, romOpen, romStatus, romRefuse, romNoRename, romEnumerate,
                                      nullptr, nullptr, nullptr, nullptr,   nullptr,   nullptr,     nullptr};

const IODeviceProcs romOverlayProcs = {romInit, romTerm, overlayOpen, romStatus, romRefuse, romNoRename, romEnumerate,
                                       nullptr, nullptr, nullptr,     nullptr,   nullptr,   nullptr,     nullptr};

VmValue vmOpenMemoryFile(VmContext* ctx, const char* display, const uint8_t* bytes, int64_t size) {
    return openMemoryFile(ctx, display, bytes, size);
}
