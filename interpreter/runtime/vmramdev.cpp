// The %ram% device (a tree of directories and files kept in 64 KB blocks)
// and the read-only devices over in-memory trees, among them the built-in
// ROM file systems and their inflating overlay.
#include <cstring>

#include "vmbufstream.h"
#include "vmdevicekinds.h"

namespace {

constexpr int64_t kBlock = 65536;
constexpr int kFreeBlocksKept = 16;

struct RamNode;

struct RamFile {
    int64_t size;
    uint8_t** blocks;
    int64_t blockCount;
    int32_t opens;   // open file objects
    RamNode* entry;  // null once deleted while open
};

struct RamNode {
    RamNode* parent;
    char* name;
    int32_t isDirectory;
    RamNode** kids;
    int64_t count;
    RamFile* file;
};

struct RamDevice {
    RamNode root;
    uint8_t* freeBlocks[kFreeBlocksKept];
    int freeCount;
};

struct RamOpen {
    const BufBacking* backing;  // first word: the buffered stream's backing
    RamFile* file;
    RamDevice* dev;
};

RamDevice* ramOf(IODevice* d) { return static_cast<RamDevice*>(d->state); }

uint8_t* takeBlock(VmContext* ctx, RamDevice* dev) {
    uint8_t* b = dev->freeCount > 0 ? dev->freeBlocks[--dev->freeCount] : static_cast<uint8_t*>(memAlloc(ctx, kBlock));
    if (b) std::memset(b, 0, kBlock);
    return b;
}

void giveBlock(VmContext* ctx, RamDevice* dev, uint8_t* b) {
    if (dev && dev->freeCount < kFreeBlocksKept)
        dev->freeBlocks[dev->freeCount++] = b;
    else
        memFree(ctx, b);
}

void freeFile(VmContext* ctx, RamDevice* dev, RamFile* f) {
    for (int64_t i = 0; i < f->blockCount; ++i) giveBlock(ctx, dev, f->blocks[i]);
    memFree(ctx, f->blocks);
    memFree(ctx, f);
}

// The entry goes; a file that is open lives on until its last close.
void freeNode(VmContext* ctx, RamDevice* dev, RamNode* n) {
    for (int64_t i = 0; i < n->count; ++i) freeNode(ctx, dev, n->kids[i]);
    memFree(ctx, n->kids);
    if (n->file) {
        n->file->entry = nullptr;
        if (n->file->opens == 0) freeFile(ctx, dev, n->file);
    }
    memFree(ctx, n->name);
    memFree(ctx, n);
}

int removeChild(RamNode* dir, RamNode* child) {
    for (int64_t i = 0; i < dir->count; ++i) {
        if (dir->kids[i] != child) continue;
        std::memmove(dir->kids + i, dir->kids + i + 1, size_t(dir->count - i - 1) * sizeof(RamNode*));
        dir->count--;
        return 0;
    }
    return E_undefinedfilename;
}

RamNode* findChild(RamNode* dir, const char* name, size_t len) {
    for (int64_t i = 0; i < dir->count; ++i) {
        RamNode* k = dir->kids[i];
        if (std::strlen(k->name) == len && std::memcmp(k->name, name, len) == 0) return k;
    }
    return nullptr;
}

RamNode* addChild(VmContext* ctx, RamNode* dir, const char* name, size_t len, bool directory) {
    auto* n = static_cast<RamNode*>(memAllocZero(ctx, sizeof(RamNode)));
    char* text = n ? static_cast<char*>(memAlloc(ctx, len + 1)) : nullptr;
    RamFile* f = text && !directory ? static_cast<RamFile*>(memAllocZero(ctx, sizeof(RamFile))) : nullptr;
    void* kids = dir->kids;
    if (!text || (!directory && !f) || !memReallocPtr(ctx, &kids, size_t(dir->count + 1) * sizeof(RamNode*))) {
        memFree(ctx, f);
        memFree(ctx, text);
        memFree(ctx, n);
        return nullptr;
    }
    std::memcpy(text, name, len);
    text[len] = 0;
    n->name = text;
    n->parent = dir;
    n->isDirectory = directory;
    n->file = f;
    if (f) f->entry = n;
    dir->kids = static_cast<RamNode**>(kids);
    dir->kids[dir->count++] = n;
    return n;
}

// Walks the path: inner components must be directories. *found is the entry
// or null; *dir the directory that holds (or would hold) the last component.
int lookup(RamNode* root, const char* path, RamNode** dir, RamNode** found, const char** last, size_t* lastLen) {
    RamNode* d = root;
    const char* p = path;
    for (;;) {
        const char* slash = std::strchr(p, '/');
        if (!slash) break;
        RamNode* k = findChild(d, p, size_t(slash - p));
        if (!k) {
            *dir = nullptr;
            *found = nullptr;
            return 0;
        }
        if (!k->isDirectory) return E_invalidfileaccess;
        d = k;
        p = slash + 1;
    }
    *dir = d;
    *last = p;
    *lastLen = std::strlen(p);
    *found = findChild(d, p, *lastLen);
    return 0;
}

int createPath(VmContext* ctx, RamNode* root, const char* path, RamNode** result) {
    RamNode* d = root;
    const char* p = path;
    for (;;) {
        const char* slash = std::strchr(p, '/');
        const size_t len = slash ? size_t(slash - p) : std::strlen(p);
        RamNode* k = findChild(d, p, len);
        if (!slash) {
            if (!k) k = addChild(ctx, d, p, len, false);
            if (!k) return E_VMerror;
            *result = k;
            return 0;
        }
        if (k && !k->isDirectory) return E_invalidfileaccess;
        if (!k && !(k = addChild(ctx, d, p, len, true))) return E_VMerror;
        d = k;
        p = slash + 1;
    }
}

// --- %ram% file store -----------------------------------------------------------------------

int64_t ramRead(VmContext*, VmFile* f, int64_t pos, uint8_t* buf, int64_t n) {
    RamFile* rf = static_cast<RamOpen*>(f->stream->priv)->file;
    if (pos >= rf->size) return 0;
    if (n > rf->size - pos) n = rf->size - pos;
    int64_t done = 0;
    while (done < n) {
        const int64_t b = (pos + done) / kBlock, off = (pos + done) % kBlock;
        int64_t k = kBlock - off;
        if (k > n - done) k = n - done;
        if (b < rf->blockCount)
            std::memcpy(buf + done, rf->blocks[b] + off, size_t(k));
        else
            std::memset(buf + done, 0, size_t(k));
        done += k;
    }
    return n;
}

int64_t ramWrite(VmContext* ctx, VmFile* f, int64_t pos, const uint8_t* data, int64_t n) {
    auto* ro = static_cast<RamOpen*>(f->stream->priv);
    RamFile* rf = ro->file;
    if (pos < 0 || n < 0 || pos > (int64_t(1) << 40)) return -2;
    const int64_t need = (pos + n + kBlock - 1) / kBlock;
    if (need > rf->blockCount) {
        void* p = rf->blocks;
        if (!memReallocPtr(ctx, &p, size_t(need) * sizeof(uint8_t*))) {
            vmSetErrorInfoText(ctx, nameFromCString(ctx, f->stream->name), "Out of memory");
            return -2;
        }
        rf->blocks = static_cast<uint8_t**>(p);
        while (rf->blockCount < need) {
            uint8_t* b = takeBlock(ctx, ro->dev);
            if (!b) {
                vmSetErrorInfoText(ctx, nameFromCString(ctx, f->stream->name), "Out of memory");
                return -2;
            }
            rf->blocks[rf->blockCount++] = b;
        }
    }
    int64_t done = 0;
    while (done < n) {
        const int64_t b = (pos + done) / kBlock, off = (pos + done) % kBlock;
        int64_t k = kBlock - off;
        if (k > n - done) k = n - done;
        std::memcpy(rf->blocks[b] + off, data + done, size_t(k));
        done += k;
    }
    if (pos + n > rf->size) rf->size = pos + n;
    return n;
}

int64_t ramLength(VmContext*, VmFile* f) { return static_cast<RamOpen*>(f->stream->priv)->file->size; }

const BufBacking kRamBacking = {ramRead, ramWrite, ramLength};

int ramClose(VmContext* ctx, VmFile* f, int) {
    FileStream* s = f->stream;
    auto* ro = static_cast<RamOpen*>(s->priv);
    if (!ro) return 1;
    const int w = bufWriteOut(ctx, f);
    RamFile* rf = ro->file;
    rf->opens--;
    s->priv = nullptr;
    const bool detached = !rf->entry;
    if (detached && rf->opens == 0) freeFile(ctx, ro->dev, rf);
    memFree(ctx, ro);
    if (!detached && (s->flags & FS_DELETE)) fsDeleteFile(ctx, s->name);
    return w < 0 ? -2 : 1;
}

int ramSetLength(VmContext* ctx, VmFile* f, int64_t length) {
    auto* ro = static_cast<RamOpen*>(f->stream->priv);
    if (!ro || length < 0) return -1;
    if (bufWriteOut(ctx, f) < 0) return -1;
    RamFile* rf = ro->file;
    if (length > rf->size) {
        const uint8_t zero = 0;
        return ramWrite(ctx, f, length - 1, &zero, 1) < 0 ? -1 : 0;
    }
    const int64_t keep = (length + kBlock - 1) / kBlock;
    while (rf->blockCount > keep) giveBlock(ctx, ro->dev, rf->blocks[--rf->blockCount]);
    if (length % kBlock && keep > 0) std::memset(rf->blocks[keep - 1] + length % kBlock, 0, size_t(kBlock - length % kBlock));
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
    d->root.isDirectory = 1;
    dev->state = d;
    ctx->g->ramEnumEntries = nullptr;
    ctx->g->ramEnumCount = ctx->g->ramEnumIndex = 0;
    return 0;
}

int ramTerm(VmContext* ctx, IODevice* dev) {
    RamDevice* d = ramOf(dev);
    if (!d) return 0;
    for (int64_t i = 0; i < d->root.count; ++i) freeNode(ctx, nullptr, d->root.kids[i]);
    memFree(ctx, d->root.kids);
    for (int i = 0; i < d->freeCount; ++i) memFree(ctx, d->freeBlocks[i]);
    memFree(ctx, d);
    dev->state = nullptr;
    return 0;
}

int deleteNode(VmContext* ctx, RamDevice* dev, RamNode* n) {
    RamNode* parent = n->parent ? n->parent : &dev->root;
    if (int e = removeChild(parent, n)) return e;
    freeNode(ctx, dev, n);
    return 0;
}

VmValue ramOpen(VmContext* ctx, IODevice* dev, const char* name, const char* display, int mode, int, int bufferSize) {
    RamDevice* d = ramOf(dev);
    if (!d) return VmValue(E_ioerror);
    const char* path = fsSkipDevicePrefix(name);
    RamNode *dir, *node;
    const char* last;
    size_t lastLen;
    if (int e = lookup(&d->root, path, &dir, &node, &last, &lastLen)) return VmValue(e);
    if (node && (mode & FM_TRUNCATE)) {
        if (int e = deleteNode(ctx, d, node)) return VmValue(e);
        node = nullptr;
    }
    if (!node) {
        if (!(mode & (FM_CREATE | FM_TRUNCATE))) return VmValue(E_undefinedfilename);
        if (!*path) return VmValue(E_undefinedfilename);
        if (int e = createPath(ctx, &d->root, path, &node)) return VmValue(e);
    }
    if (node->isDirectory) return VmValue(E_invalidfileaccess);
    auto* ro = static_cast<RamOpen*>(memAllocZero(ctx, sizeof(RamOpen)));
    if (!ro) return VmValue(E_VMerror);
    const VmValue fv = fileNew(ctx, display, -1, mode, bufferSize > 0 ? bufferSize : 16384);
    if (vmIsCode(fv)) {
        memFree(ctx, ro);
        return fv;
    }
    ro->backing = &kRamBacking;
    ro->file = node->file;
    ro->dev = d;
    node->file->opens++;
    FileStream* s = vmFileOf(fv)->stream;
    s->priv = ro;
    bufInstall(vmFileOf(fv), (mode & (FM_WRITE | FM_APPEND)) != 0);
    s->close = ramClose;
    s->setLength = ramSetLength;
    if (mode & FM_APPEND) s->basePos = node->file->size;
    return fv;
}

int ramStatus(VmContext*, IODevice* dev, const char* name, int64_t* bytes, int64_t* pages, int64_t* referenced,
              int64_t* created, int* isDirectory) {
    RamDevice* d = ramOf(dev);
    if (!d) return E_undefinedfilename;
    RamNode *dir, *node;
    const char* last;
    size_t lastLen;
    if (int e = lookup(&d->root, fsSkipDevicePrefix(name), &dir, &node, &last, &lastLen)) return e;
    if (!node) return E_undefinedfilename;
    const int64_t n = node->isDirectory ? node->count : node->file->size;
    if (bytes) *bytes = n;
    if (pages) *pages = (n + 511) / 512;
    if (referenced) *referenced = 0;
    if (created) *created = 0;
    if (isDirectory) *isDirectory = node->isDirectory;
    return 0;
}

int ramDelete(VmContext* ctx, IODevice* dev, const char* name) {
    RamDevice* d = ramOf(dev);
    if (!d) return E_undefinedfilename;
    RamNode *dir, *node;
    const char* last;
    size_t lastLen;
    if (int e = lookup(&d->root, fsSkipDevicePrefix(name), &dir, &node, &last, &lastLen)) return e;
    if (!node) return E_undefinedfilename;
    return deleteNode(ctx, d, node);
}

int ramRename(VmContext* ctx, IODevice* dev, const char* oldName, IODevice* newDev, const char* newName) {
    RamDevice* d = ramOf(dev);
    RamDevice* nd = newDev ? ramOf(newDev) : d;
    if (!d || !nd) return E_undefinedfilename;
    RamNode *dir, *node, *target;
    const char* last;
    size_t lastLen;
    if (int e = lookup(&d->root, fsSkipDevicePrefix(oldName), &dir, &node, &last, &lastLen)) return e;
    if (!node) return E_undefinedfilename;
    if (node->isDirectory) return E_invalidfileaccess;
    const char* newPath = fsSkipDevicePrefix(newName);
    if (int e = lookup(&nd->root, newPath, &dir, &target, &last, &lastLen)) return e;
    if (target == node) return VM_NOTHANDLED;
    if (target && target->isDirectory) return E_invalidfileaccess;
    if (target) {
        if (int e = deleteNode(ctx, nd, target)) return e;
    }
    RamNode* fresh;
    if (int e = createPath(ctx, &nd->root, newPath, &fresh)) return e;
    // The new entry takes over the old one's data.
    freeFile(ctx, nd, fresh->file);
    fresh->file = node->file;
    fresh->file->entry = fresh;
    node->file = nullptr;
    removeChild(node->parent ? node->parent : &d->root, node);
    freeNode(ctx, d, node);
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
        RamNode* dir = &d->root;
        if (*path) {
            RamNode *holder, *node;
            const char* last;
            size_t lastLen;
            char buf[1025];
            size_t n = std::strlen(path);
            if (n > 1024) return 0;
            std::memcpy(buf, path, n + 1);
            if (n && buf[n - 1] == '/') buf[--n] = 0;
            if (lookup(&d->root, buf, &holder, &node, &last, &lastLen) || !node || !node->isDirectory) return 0;
            dir = node;
        }
        g->ramEnumEntries = dir;
        g->ramEnumIndex = 0;
    }
    auto* dir = static_cast<RamNode*>(g->ramEnumEntries);
    while (g->ramEnumIndex < dir->count) {
        RamNode* k = dir->kids[g->ramEnumIndex++];
        if (fsMatchTemplate(ctx, dev, tmpl, tmpl + tmplLength, k->name, k->name + std::strlen(k->name)))
            return reinterpret_cast<intptr_t>(k->name);
    }
    g->ramEnumEntries = nullptr;
    g->ramEnumIndex = 0;
    return 0;
}

int ramReleaseMemory(VmContext* ctx, IODevice* dev) {
    RamDevice* d = ramOf(dev);
    if (!d) return 0;
    for (int i = 0; i < d->freeCount; ++i) memFree(ctx, d->freeBlocks[i]);
    d->freeCount = 0;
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
