// The file-system emulation device.
#include "vmemufs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <set>

#include "vmcore.h"
#include "vmnames.h"
#include "vmpar.h"
#include "vmprivate.h"

namespace {

constexpr size_t kPathLimit = 1024;      // emulated names and host paths
const char* const kDirFile = "_edir_";

bool shortByte(unsigned char c) {
    return c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string lowered(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return r;
}

// Lowered; longer than 8 bytes: the vowels after the first byte go, then cut to 8.
std::string shortBase(std::string_view s) {
    std::string r = lowered(s);
    if (r.size() <= 8) return r;
    std::string k(1, r[0]);
    for (size_t i = 1; i < r.size(); ++i)
        if (!std::strchr("aeiou", r[i])) k += r[i];
    return k.substr(0, 8);
}

// A host name that would leave the directory, hide its directory file or not be a name at all.
bool unsafeHostName(std::string_view c, char separator) {
    return c.empty() || c == "." || c == ".." || c == kDirFile || c.find('\0') != std::string_view::npos ||
           c.find('/') != std::string_view::npos || c.find(separator) != std::string_view::npos;
}

int nextNumber(const std::vector<EmuName>& d) {
    std::set<int> used;
    for (const EmuName& e : d) {
        const std::string& h = e.host;
        if (h.size() != 12 || h[0] != 'q' || h.compare(8, 4, ".emu") != 0) continue;
        int n = 0;
        bool digits = true;
        for (int i = 1; i < 8 && digits; ++i) {
            digits = h[size_t(i)] >= '0' && h[size_t(i)] <= '9';
            n = n * 10 + (h[size_t(i)] - '0');
        }
        if (digits) used.insert(n);
    }
    for (int n = 0; n <= 9999999; ++n)
        if (!used.count(n)) return n;
    return -1;
}

bool regularByte(unsigned char c) {
    if (c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32) return false;
    if (std::strchr("()<>[]{}/%", c)) return false;
    return !(c == 4 || c == 26 || (c >= 128 && c <= 159));
}

void stringLiteral(std::string& out, std::string_view s) {
    out += '(';
    for (unsigned char c : s) {
        if (c < 32 || c > 126) {
            char oct[8];
            std::snprintf(oct, sizeof oct, "\\%03o", c);
            out += oct;
        } else {
            if (c == '(' || c == ')' || c == '\\') out += '\\';
            out += char(c);
        }
    }
    out += ')';
}

// The directory file's reader: comments and white space skipped, names and strings read.
struct Reader {
    const uint8_t* p;
    const uint8_t* end;
    void skip() {
        while (p < end) {
            const uint8_t c = *p;
            if (c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32) {
                ++p;
            } else if (c == '%') {
                while (p < end && *p != 10 && *p != 13) ++p;
            } else {
                return;
            }
        }
    }
    // 1 a token read, 0 none can be read.
    int name(std::string* out) {
        ++p;
        const uint8_t* start = p;
        while (p < end && regularByte(*p)) ++p;
        // Bytes a name token would hold but the writer never writes end it too.
        out->assign(reinterpret_cast<const char*>(start), size_t(p - start));
        return 1;
    }
    int string(std::string* out) {
        ++p;
        out->clear();
        int depth = 1;
        while (p < end) {
            uint8_t c = *p++;
            if (c == '(') {
                ++depth;
            } else if (c == ')') {
                if (--depth == 0) return 1;
            } else if (c == '\\') {
                if (p >= end) return 0;
                c = *p++;
                switch (c) {
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case 't': c = '\t'; break;
                case 'b': c = '\b'; break;
                case 'f': c = '\f'; break;
                case '\r':
                    if (p < end && *p == '\n') ++p;
                    continue;
                case '\n': continue;
                default:
                    if (c >= '0' && c <= '7') {
                        int v = c - '0';
                        for (int i = 0; i < 2 && p < end && *p >= '0' && *p <= '7'; ++i) v = v * 8 + (*p++ - '0');
                        c = uint8_t(v);
                    }
                }
            }
            *out += char(c);
        }
        return 0;
    }
};

// --- The shared tree ---------------------------------------------------------------------------

struct EmuDir;
struct EmuEntry {
    std::string name;
    std::string host;
    std::unique_ptr<EmuDir> child;  // loaded directory, or null
};
struct EmuDir {
    std::vector<EmuEntry> entries;
    bool dirty = false;
    std::vector<EmuName> names() const {
        std::vector<EmuName> n;
        n.reserve(entries.size());
        for (const EmuEntry& e : entries) n.push_back({e.name, e.host});
        return n;
    }
    int find(std::string_view name) const {
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].name == name) return int(i);
        return -1;
    }
};
struct EmuRoot {
    std::string path;
    IODevice host{};
    bool hostOpen = false;
    std::unique_ptr<EmuDir> top;
};
struct EmuShared {
    std::string key;  // the root text
    int users = 1;
    VmLockRecord* lock = nullptr;
    bool changed = false;
    int32_t searchOrder = 2;
    uint32_t searchFlags = 0;
    char separator = '/';
    bool escaped = false;
    const IODeviceProcs* hostProcs = nullptr;
    std::vector<std::unique_ptr<EmuRoot>> roots;
    // Every change of a tree counts here; an enumeration ends when it changed under it.
    uint64_t generation = 0;
    struct Cursor {
        EmuDir* dir = nullptr;
        size_t position = 0;
        uint64_t generation = 0;
    } cursor;
    std::string enumerated;  // the name last answered
};

// Holds a lock record until released or out of scope (a null record holds nothing).
class Held {
public:
    Held(VmContext* ctx, VmLockRecord* lock) : m_ctx(ctx), m_lock(lock) { osLock(m_ctx, m_lock); }
    ~Held() { unlock(); }
    void unlock() {
        if (m_lock) osUnlock(m_ctx, m_lock);
        m_lock = nullptr;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    VmContext* m_ctx;
    VmLockRecord* m_lock;
};

EmuShared* sharedOf(IODevice* dev) { return dev ? static_cast<EmuShared*>(dev->state) : nullptr; }

// The emulated path after the device prefix and one leading "/".
const char* pathOf(const char* name) {
    const char* p = fsSkipDevicePrefix(name ? name : "");
    return *p == '/' ? p + 1 : p;
}

VmValue hostOpen(VmContext* ctx, EmuShared* s, EmuRoot& r, const std::string& path, int mode, int permissions,
                 int buffer) {
    if (!s->hostProcs->open) return VmValue(E_invalidfileaccess);
    return s->hostProcs->open(ctx, &r.host, path.c_str(), path.c_str(), mode, permissions, buffer);
}

// A token of a directory file as bytes: 1 for a name or a string, 0 for
// anything else, the end of the file or a token that cannot be read.
int tokenBytes(VmContext* ctx, VmValue file, std::string* out) {
    const ptrdiff_t depth = ctx->top - ctx->base;
    const VmValue t = scanFileToken(ctx, file);
    // A syntax error leaves the unfinished text as an operand: not the caller's.
    if (ctx->top - ctx->base > depth) vmPop(ctx, int(ctx->top - ctx->base - depth));
    if (t == 0 || vmIsCode(t)) return 0;
    int r = 0;
    if (vmIsName(t)) {
        out->assign(nameText(t), nameLength(t));
        r = 1;
    } else if (vmIsType(t, VT_STRING)) {
        const uint8_t* p = nullptr;
        const int n = vmStringText(t, &p);
        out->assign(reinterpret_cast<const char*>(p), size_t(n > 0 ? n : 0));
        r = 2;
    }
    objRelease(ctx, t);
    return r;
}

// The directory file read with the interpreter's scanner, in pairs of a name
// or string and a host name string.
int loadDir(VmContext* ctx, EmuShared* s, EmuRoot& r, const std::string& dirPath, std::unique_ptr<EmuDir>* out) {
    auto dir = std::make_unique<EmuDir>();
    const VmValue f = hostOpen(ctx, s, r, dirPath + kDirFile, FM_READ, 0, 16384);
    if (f == VmValue(E_undefinedfilename)) {
        *out = std::move(dir);
        return 0;
    }
    if (vmIsCode(f)) return int(f);
    int e = 0;
    for (;;) {
        std::string name, host;
        if (!tokenBytes(ctx, f, &name)) break;
        // Host names come from a file on the host: one that would leave the directory is a damaged file.
        if (tokenBytes(ctx, f, &host) != 2 || unsafeHostName(host, s->separator) || host.size() >= kPathLimit) {
            e = E_ioerror;
            break;
        }
        dir->entries.push_back({std::move(name), std::move(host), nullptr});
    }
    fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
    if (e) return e;
    *out = std::move(dir);
    return 0;
}

int writeDirFile(VmContext* ctx, EmuShared* s, EmuRoot& r, const std::string& dirPath, EmuDir& d) {
    const std::string text = emuDirFileText(r.path, dirPath, s->separator, d.names());
    const VmValue f = hostOpen(ctx, s, r, dirPath + kDirFile, FM_WRITE | FM_CREATE | FM_TRUNCATE, 0666, 16384);
    if (vmIsCode(f)) return int(f);
    int e = fileWriteBytes(ctx, f, reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()));
    const int c = fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
    if (!e && c < 0) e = E_ioerror;
    if (!e) d.dirty = false;
    return e;
}

// Every dirty directory of the tree, top down.
int writeTree(VmContext* ctx, EmuShared* s, EmuRoot& r, const std::string& dirPath, EmuDir& d) {
    if (d.dirty)
        if (int e = writeDirFile(ctx, s, r, dirPath, d)) return e;
    for (EmuEntry& e : d.entries)
        if (e.child)
            if (int err = writeTree(ctx, s, r, dirPath + e.host + s->separator, *e.child)) return err;
    return 0;
}

int writeAll(VmContext* ctx, EmuShared* s) {
    for (auto& r : s->roots)
        if (r->top)
            if (int e = writeTree(ctx, s, *r, "", *r->top)) return e;
    return 0;
}

// In immediate mode (the process-wide flag, or the flag the context's
// creator set) the directory files follow every change at once; otherwise
// only the end of the device writes them.
int writeIfImmediate(VmContext* ctx, EmuShared* s) { return parImmediateWrite(ctx) == 1 ? writeAll(ctx, s) : 0; }

struct Resolved {
    int root = -1;
    EmuDir* dir = nullptr;
    int index = -1;
    std::string hostPath;
    std::string leaf;
};

// The child of a directory entry, loaded from its directory file when needed.
int enter(VmContext* ctx, EmuShared* s, EmuRoot& r, EmuEntry& e, const std::string& hostPath) {
    if (e.child) return 0;
    int isDirectory = 0;
    if (s->hostProcs->status) {
        int64_t bytes = 0, pages = 0, referenced = 0, created = 0;
        if (int err = s->hostProcs->status(ctx, &r.host, hostPath.c_str(), &bytes, &pages, &referenced, &created,
                                           &isDirectory))
            return err;
    }
    if (!isDirectory) return E_invalidfileaccess;
    return loadDir(ctx, s, r, hostPath + s->separator, &e.child);
}

int resolve(VmContext* ctx, EmuShared* s, const char* name, Resolved* out) {
    const std::string_view path(name);
    for (size_t ri = 0; ri < s->roots.size(); ++ri) {
        EmuRoot& r = *s->roots[ri];
        if (!r.top)
            if (int e = loadDir(ctx, s, r, "", &r.top)) return e;
        EmuDir* d = r.top.get();
        std::string host;
        size_t at = 0;
        bool missing = false;
        for (size_t slash; (slash = path.find('/', at)) != std::string_view::npos; at = slash + 1) {
            const int i = d->find(path.substr(at, slash - at));
            if (i < 0) {
                missing = true;
                break;
            }
            EmuEntry& e = d->entries[size_t(i)];
            host += e.host;
            if (host.size() >= kPathLimit) return E_undefinedfilename;
            if (int err = enter(ctx, s, r, e, host)) return err;
            host += s->separator;
            d = e.child.get();
        }
        if (missing) continue;
        out->root = int(ri);
        out->dir = d;
        out->leaf = std::string(path.substr(at));
        out->index = d->find(out->leaf);
        out->hostPath = host;
        if (out->index >= 0) {
            out->hostPath += d->entries[size_t(out->index)].host;
            if (out->hostPath.size() >= kPathLimit) return E_undefinedfilename;
            return 0;
        }
    }
    out->index = -1;
    return 0;
}

// A new entry for the name in the directory: its host name is appended to the path.
int addEntry(EmuShared* s, EmuDir& d, std::string_view name, std::string* hostPath) {
    std::string host;
    if (!emuHostName(name, d.names(), s->escaped, s->separator, &host)) return E_VMerror;
    if (hostPath->size() + host.size() >= kPathLimit) return E_undefinedfilename;
    d.entries.push_back({std::string(name), host, nullptr});
    d.dirty = true;
    s->changed = true;
    ++s->generation;
    *hostPath += host;
    return 0;
}

// --- The device procedures ---------------------------------------------------------------------

void freeShared(VmContext* ctx, EmuShared* s) {
    VmContext* const host = vmProcessContext() ? vmProcessContext() : ctx;
    for (auto& r : s->roots)
        if (r->hostOpen && s->hostProcs->term) s->hostProcs->term(host, &r->host);
    if (s->lock) osLockDestroy(ctx, s->lock);
    s->~EmuShared();
    memFree(host, s);
}

// Every live shared record, by its root text. Device records of the
// contexts' tables and those an embedding keeps inside a device of its own
// (a stacked device) find each other here; guarded by the device-list lock.
std::vector<EmuShared*> gShared;

EmuShared* findShared(const char* rootText) {
    for (EmuShared* s : gShared)
        if (s->key == rootText) return s;
    return nullptr;
}

int emuInit(VmContext* ctx, IODevice* dev) {
    if (!ctx || !dev || !dev->data) return E_unregistered;
    const IODeviceProcs* host = ctx->g && ctx->g->config ? ctx->g->config->hostFileSystem : nullptr;
    if (!host) return E_unregistered;
    VmContext* const mainCtx = vmProcessContext() ? vmProcessContext() : ctx;
    Held devices(ctx, vmProcess().deviceListLock);
    Held mainLock(ctx, parContextLock(mainCtx));
    if (EmuShared* found = findShared(dev->data)) {
        Held l(ctx, found->lock);
        ++found->users;
        dev->state = found;
        return 0;
    }
    // The record outlives the context that made it: the process context's memory holds it.
    void* block = memAlloc(mainCtx, sizeof(EmuShared));
    if (!block) return E_VMerror;
    auto* s = new (block) EmuShared;
    if (osLockCreate(ctx, &s->lock)) {
        s->lock = nullptr;
        freeShared(ctx, s);
        return E_unregistered;
    }
    s->key = dev->data;
    s->hostProcs = host;
    const char* params = static_cast<const char*>(dev->params);
    if (params && params[0]) {
        s->separator = params[0];
        s->escaped = params[1] != 0;
    }
    s->searchOrder = dev->searchOrder < 0 ? 2 : dev->searchOrder;
    s->searchFlags = (dev->searchFlags & 1) ? 2u : 0u;
    const std::string text = dev->data;
    for (size_t at = 0; at <= text.size();) {
        const size_t comma = std::min(text.find(',', at), text.size());
        auto r = std::make_unique<EmuRoot>();
        r->path = text.substr(at, comma - at);
        r->host = IODevice{dev->name, r->path.c_str(), nullptr, nullptr, 0, -1, host};
        s->roots.push_back(std::move(r));
        at = comma + 1;
    }
    for (auto& r : s->roots) {
        if (host->init)
            if (int e = host->init(mainCtx, &r->host)) {
                freeShared(ctx, s);
                return e;
            }
        r->hostOpen = true;
    }
    gShared.push_back(s);
    dev->state = s;
    return 0;
}

int emuTerm(VmContext* ctx, IODevice* dev) {
    EmuShared* s = sharedOf(dev);
    if (!s) return E_unregistered;
    // No other context finds the record while its last user ends it.
    Held devices(ctx, vmProcess().deviceListLock);
    {
        Held l(ctx, s->lock);
        if (--s->users > 0) {
            dev->state = nullptr;
            return 0;
        }
        if (s->changed)
            if (int e = writeAll(ctx, s)) {
                ++s->users;
                return e;
            }
    }
    for (size_t i = 0; i < gShared.size(); ++i)
        if (gShared[i] == s) gShared.erase(gShared.begin() + long(i));
    dev->state = nullptr;
    freeShared(ctx, s);
    return 0;
}

VmValue emuOpen(VmContext* ctx, IODevice* dev, const char* name, const char*, int mode, int permissions,
                int bufferSize) {
    EmuShared* s = sharedOf(dev);
    if (!s) return VmValue(E_unregistered);
    const char* path = pathOf(name);
    if (std::strlen(path) >= kPathLimit || !*path) return VmValue(E_undefinedfilename);
    Held l(ctx, s->lock);
    Resolved r;
    if (int e = resolve(ctx, s, path, &r)) return VmValue(e);
    if (r.index >= 0) {
        EmuRoot& root = *s->roots[size_t(r.root)];
        l.unlock();
        return hostOpen(ctx, s, root, r.hostPath, mode, permissions, bufferSize);
    }
    if (!(mode & FM_CREATE) || s->roots.empty()) return VmValue(E_undefinedfilename);
    // New names go into the first root, from its top directory.
    EmuRoot& root = *s->roots[0];
    if (!root.top)
        if (int e = loadDir(ctx, s, root, "", &root.top)) return VmValue(e);
    const std::string_view p(path);
    EmuDir* d = root.top.get();
    std::string host;
    size_t at = 0;
    for (size_t slash; (slash = p.find('/', at)) != std::string_view::npos; at = slash + 1) {
        const std::string_view component = p.substr(at, slash - at);
        const int i = d->find(component);
        if (i >= 0) {
            EmuEntry& e = d->entries[size_t(i)];
            host += e.host;
            if (int err = enter(ctx, s, root, e, host)) return VmValue(err);
            host += s->separator;
            d = e.child.get();
            continue;
        }
        if (int e = addEntry(s, *d, component, &host)) return VmValue(e);
        EmuEntry& e = d->entries.back();
        e.child = std::make_unique<EmuDir>();
        e.child->dirty = true;
        host += s->separator;
        // Its directory file makes the host directory.
        if (int err = writeDirFile(ctx, s, root, host, *e.child)) return VmValue(err);
        d = e.child.get();
        if (int err = writeIfImmediate(ctx, s)) return VmValue(err);
    }
    if (int e = addEntry(s, *d, p.substr(at), &host)) return VmValue(e);
    if (int e = writeIfImmediate(ctx, s)) return VmValue(e);
    l.unlock();
    return hostOpen(ctx, s, root, host, mode, permissions, bufferSize);
}

int emuStatus(VmContext* ctx, IODevice* dev, const char* name, int64_t* bytes, int64_t* pages, int64_t* referenced,
              int64_t* created, int* isDirectory) {
    EmuShared* s = sharedOf(dev);
    if (!s) return E_unregistered;
    const char* path = pathOf(name);
    if (std::strlen(path) >= kPathLimit) return E_undefinedfilename;
    Held l(ctx, s->lock);
    Resolved r;
    if (int e = resolve(ctx, s, path, &r)) return e;
    if (r.index < 0) return E_undefinedfilename;
    EmuRoot& root = *s->roots[size_t(r.root)];
    l.unlock();
    if (!s->hostProcs->status) return E_undefinedfilename;
    return s->hostProcs->status(ctx, &root.host, r.hostPath.c_str(), bytes, pages, referenced, created, isDirectory);
}

int emuDelete(VmContext* ctx, IODevice* dev, const char* name) {
    EmuShared* s = sharedOf(dev);
    if (!s) return E_unregistered;
    const char* path = pathOf(name);
    if (std::strlen(path) >= kPathLimit) return E_undefinedfilename;
    Held l(ctx, s->lock);
    Resolved r;
    if (int e = resolve(ctx, s, path, &r)) return e;
    if (r.index < 0) return E_undefinedfilename;
    r.dir->entries.erase(r.dir->entries.begin() + r.index);
    r.dir->dirty = true;
    s->changed = true;
    ++s->generation;
    EmuRoot& root = *s->roots[size_t(r.root)];
    if (int e = writeIfImmediate(ctx, s)) return e;
    l.unlock();
    return s->hostProcs->deleteFile ? s->hostProcs->deleteFile(ctx, &root.host, r.hostPath.c_str()) : 0;
}

int emuRename(VmContext* ctx, IODevice* dev, const char* oldName, IODevice* newDev, const char* newName) {
    EmuShared* s = sharedOf(dev);
    EmuShared* t = newDev ? sharedOf(newDev) : s;
    if (!s || !t || (newDev && newDev->procs != &kEmuFsProcs)) return E_unregistered;
    const char* oldPath = pathOf(oldName);
    const char* newPath = pathOf(newName);
    if (std::strlen(oldPath) >= kPathLimit || std::strlen(newPath) >= kPathLimit || !*newPath)
        return E_undefinedfilename;
    Held first(ctx, s->lock);
    Held second(ctx, t != s ? t->lock : nullptr);
    Resolved from, to;
    if (int e = resolve(ctx, s, oldPath, &from)) return e;
    if (from.index < 0) return E_undefinedfilename;
    if (int e = resolve(ctx, t, newPath, &to)) return e;
    // A directory moved into itself would own its own node.
    const size_t oldLength = std::strlen(oldPath);
    if (t == s && to.root == from.root && std::strncmp(newPath, oldPath, oldLength) == 0 &&
        newPath[oldLength] == '/')
        return E_invalidfileaccess;
    if (to.index >= 0) {
        EmuRoot& root = *t->roots[size_t(to.root)];
        int64_t bytes = 0, pages = 0, referenced = 0, created = 0;
        int isDirectory = 0;
        if (t->hostProcs->status && t->hostProcs->status(ctx, &root.host, to.hostPath.c_str(), &bytes, &pages,
                                                         &referenced, &created, &isDirectory) == 0)
            return E_invalidfileaccess;
        // A loaded directory may hold the old name itself: it stays.
        if (to.dir->entries[size_t(to.index)].child) return E_invalidfileaccess;
        // An entry whose host file is gone is dropped.
        to.hostPath.resize(to.hostPath.size() - to.dir->entries[size_t(to.index)].host.size());
        to.dir->entries.erase(to.dir->entries.begin() + to.index);
        if (to.dir == from.dir && to.index < from.index) --from.index;
        to.dir->dirty = true;
        ++t->generation;
    }
    // The new name's directory does not exist: the caller copies.
    if (to.root < 0 || !t->hostProcs->rename) return 0;
    std::unique_ptr<EmuDir> child = std::move(from.dir->entries[size_t(from.index)].child);
    std::string newHost = to.hostPath;
    if (int e = addEntry(t, *to.dir, to.leaf, &newHost)) {
        from.dir->entries[size_t(from.index)].child = std::move(child);
        return e;
    }
    to.dir->entries.back().child = std::move(child);
    EmuRoot& fromRoot = *s->roots[size_t(from.root)];
    EmuRoot& toRoot = *t->roots[size_t(to.root)];
    const int r = t->hostProcs->rename(ctx, &fromRoot.host, from.hostPath.c_str(), &toRoot.host, newHost.c_str());
    if (r == VM_NOTHANDLED) {
        from.dir->entries.erase(from.dir->entries.begin() + from.index);
        from.dir->dirty = true;
        s->changed = true;
        ++s->generation;
        if (int e = writeIfImmediate(ctx, s)) return e;
        if (t != s)
            if (int e = writeIfImmediate(ctx, t)) return e;
        return VM_NOTHANDLED;
    }
    from.dir->entries[size_t(from.index)].child = std::move(to.dir->entries.back().child);
    to.dir->entries.pop_back();
    ++t->generation;
    return r;
}

intptr_t emuEnumerate(VmContext* ctx, IODevice* dev, int root, const char* directory, const char* tmpl,
                      int tmplLength) {
    EmuShared* s = sharedOf(dev);
    if (!s) return intptr_t(VmValue(E_unregistered));
    Held l(ctx, s->lock);
    if (root < 0) {
        s->cursor = EmuShared::Cursor{};
        return intptr_t(vmInt(int32_t(s->roots.size())));
    }
    if (!s->cursor.dir) {
        if (size_t(root) >= s->roots.size()) return 0;
        EmuRoot& r = *s->roots[size_t(root)];
        if (!r.top)
            if (loadDir(ctx, s, r, "", &r.top)) return 0;
        std::string path = pathOf(directory);
        while (!path.empty() && path.back() == '/') path.pop_back();
        if (path.size() >= kPathLimit) return 0;
        EmuDir* d = r.top.get();
        std::string host;
        size_t at = 0;
        while (!path.empty() && at <= path.size()) {
            const size_t slash = std::min(path.find('/', at), path.size());
            const int i = d->find(std::string_view(path).substr(at, slash - at));
            if (i < 0) return 0;
            EmuEntry& e = d->entries[size_t(i)];
            host += e.host;
            // A file where a directory is due has no names.
            if (host.size() >= kPathLimit || enter(ctx, s, r, e, host)) return 0;
            host += s->separator;
            d = e.child.get();
            at = slash + 1;
        }
        s->cursor = EmuShared::Cursor{d, 0, s->generation};
    }
    if (s->cursor.generation != s->generation) {
        s->cursor = EmuShared::Cursor{};
        return 0;
    }
    EmuDir* d = s->cursor.dir;
    while (s->cursor.position < d->entries.size()) {
        const std::string& name = d->entries[s->cursor.position++].name;
        if (fsMatchTemplate(ctx, dev, tmpl, tmpl + tmplLength, name.c_str(), name.c_str() + name.size())) {
            s->enumerated = name;
            return reinterpret_cast<intptr_t>(s->enumerated.c_str());
        }
    }
    s->cursor = EmuShared::Cursor{};
    return 0;
}

int emuGetParams(VmContext* ctx, IODevice* dev, VmDict* dict) {
    EmuShared* s = sharedOf(dev);
    if (!s) return E_unregistered;
    int e = 0;
    {
        Held l(ctx, s->lock);
        if (!s->roots.empty() && s->hostProcs->getParams) e = s->hostProcs->getParams(ctx, &s->roots[0]->host, dict);
        if (!e) {
            const bool searchable = !(s->searchFlags & 1) || (s->searchFlags & 2);
            dictPut(ctx, dict, nameFromCString(ctx, "Searchable"), vmBool(searchable));
            dictPut(ctx, dict, nameFromCString(ctx, "SearchOrder"), vmInt(s->searchOrder));
        }
    }
    struct Default {
        const char* key;
        VmValue value;
    };
    const Default defaults[] = {{"Mounted", VM_TRUE},        {"HasNames", VM_TRUE},           {"Writeable", VM_TRUE},
                                {"Removable", VM_FALSE},     {"BlockSize", vmInt(1024)},      {"Free", vmInt(1073741823)},
                                {"LogicalSize", vmInt(1073741823)}, {"PhysicalSize", vmInt(1073741823)},
                                {"InitializeAction", vmInt(0)}};
    const VmValue type = nameFromCString(ctx, "Type");
    if (dictGet(ctx, dict, type) == VM_EMPTY) dictPut(ctx, dict, type, vmLiteral(nameFromCString(ctx, "FileSystem")));
    for (const Default& d : defaults) {
        const VmValue key = nameFromCString(ctx, d.key);
        if (dictGet(ctx, dict, key) == VM_EMPTY) dictPut(ctx, dict, key, d.value);
    }
    return e;
}

int emuSetParams(VmContext* ctx, IODevice* dev, VmDict* dict) {
    EmuShared* s = sharedOf(dev);
    if (!s) return E_unregistered;
    Held l(ctx, s->lock);
    const VmValue resync = nameFromCString(ctx, "Resync");
    if (dictGet(ctx, dict, resync) == VM_TRUE) {
        // What is not written yet is written before the trees go.
        if (s->changed)
            if (int e = writeAll(ctx, s)) return e;
        for (auto& r : s->roots) r->top.reset();
        ++s->generation;
    }
    const VmValue order = nameFromCString(ctx, "SearchOrder"), searchable = nameFromCString(ctx, "Searchable"),
                  action = nameFromCString(ctx, "InitializeAction");
    const VmValue o = dictGet(ctx, dict, order), b = dictGet(ctx, dict, searchable), a = dictGet(ctx, dict, action);
    if ((o != VM_EMPTY && !vmIsInt(o)) || (b != VM_EMPTY && !vmIsBool(b)) || (a != VM_EMPTY && !vmIsInt(a)))
        return E_typecheck;
    if (o != VM_EMPTY) s->searchOrder = vmIntOf(o);
    if (b != VM_EMPTY) s->searchFlags = 1u | (b == VM_TRUE ? 2u : 0u);
    for (VmValue k : {order, searchable, action}) dictUndef(ctx, dict, k);
    if (dictGet(ctx, dict, resync) != VM_EMPTY) dictUndef(ctx, dict, resync);
    if (dict->storage && dict->storage->count > 0 && !s->roots.empty() && s->hostProcs->setParams)
        return s->hostProcs->setParams(ctx, &s->roots[0]->host, dict);
    return 0;
}

}  // namespace

const IODeviceProcs kEmuFsProcs = {emuInit,      emuTerm,      emuOpen, emuStatus, emuDelete, emuRename, emuEnumerate,
                                   emuGetParams, emuSetParams, nullptr, nullptr,   nullptr,   nullptr, nullptr};

bool emuHostName(std::string_view name, const std::vector<EmuName>& directory, bool escaped, char separator,
                 std::string* out) {
    auto taken = [&](std::string_view c) {
        for (const EmuName& e : directory)
            if (e.host == c) return true;
        return false;
    };
    auto numbered = [&]() {
        const int n = nextNumber(directory);
        if (n < 0) return false;
        char text[16];
        std::snprintf(text, sizeof text, "q%07d.emu", n);
        *out = text;
        return true;
    };
    std::string candidate;
    bool generated = name == kDirFile;
    if (!generated && escaped) {
        candidate = lowered(name);
    } else if (!generated) {
        bool plain = true;
        size_t dots = 0;
        for (unsigned char c : name) {
            plain = plain && shortByte(c);
            dots += c == '.';
        }
        if (!plain || dots > 1 || (dots == 1 && name.back() == '.')) {
            generated = true;
        } else if (dots == 0) {
            candidate = shortBase(name);
        } else {
            const size_t dot = name.find('.');
            candidate = shortBase(name.substr(0, dot)) + "." + lowered(name.substr(dot + 1, 3));
        }
    }
    if (!generated && (unsafeHostName(candidate, separator) || taken(candidate))) generated = true;
    if (!generated) {
        *out = candidate;
        return true;
    }
    if (!escaped) return numbered();
    static const char kHex[] = "0123456789ABCDEF";
    candidate.clear();
    for (unsigned char c : name) {
        if (shortByte(c)) {
            candidate += char(c);
        } else {
            candidate += 'x';
            candidate += kHex[c >> 4];
            candidate += kHex[c & 15];
        }
    }
    if (candidate.size() > kPathLimit || unsafeHostName(candidate, separator) || taken(candidate)) return numbered();
    *out = candidate;
    return true;
}

std::string emuDirFileText(std::string_view root, std::string_view directory, char separator,
                           const std::vector<EmuName>& entries) {
    const char* eol = separator == ':' ? "\r" : "\r\n";
    std::string t;
    t += std::string("%!") + eol + "%%" + eol + "%% ";
    t += root;
    t += separator;
    t += directory;
    t += kDirFile;
    t += std::string(eol) + "%%" + eol + "%% This file was created by the Tuln file system emulation code." + eol +
         "%% Do not edit it by hand" + eol + "%%" + eol + eol;
    for (const EmuName& e : entries) {
        bool asName = e.name.size() <= kPathLimit;
        for (unsigned char c : e.name) asName = asName && regularByte(c);
        if (asName) {
            t += '/';
            t += e.name;
        } else {
            stringLiteral(t, e.name);
        }
        t += "\t\t";
        stringLiteral(t, e.host);
        t += eol;
    }
    return t;
}

int emuParseDirFile(const uint8_t* data, size_t size, std::vector<EmuName>* out) {
    out->clear();
    Reader r{data, data + size};
    for (;;) {
        r.skip();
        if (r.p >= r.end) return 0;
        EmuName n;
        if (*r.p == '/') {
            r.name(&n.name);
        } else if (*r.p == '(') {
            if (!r.string(&n.name)) return 0;
        } else {
            return 0;
        }
        r.skip();
        if (r.p >= r.end || *r.p != '(') return E_ioerror;
        if (!r.string(&n.host)) return E_ioerror;
        out->push_back(std::move(n));
    }
}
