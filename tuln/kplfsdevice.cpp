// The interpreter device procedures of the stream-backed file system: each
// device of this kind makes its own file system at init (for the session in
// its parameter record) and serves its named files from it. Reads are
// buffered in the interpreter's file record; writes go straight to the file.
#include <cstring>
#include <new>

#include "kplerror.h"
#include "kplfs.h"
#include "vmcore.h"
#include "vmnames.h"

namespace KPL {

namespace {

struct DeviceState {
    CKPLFS* fs = nullptr;
    size_t enumerated = 0;  // names handed out by the enumeration in progress
    std::string current;
};

// The file record's companion: the file and where the file stands.
struct FileHandle {
    IKPLFSFile* file;
    CKPLFS* fs;
    int64_t hostPos;
};

DeviceState* stateOf(const IODevice* dev) { return dev ? static_cast<DeviceState*>(dev->state) : nullptr; }
FileHandle* handleOf(VmFile* f) { return static_cast<FileHandle*>(f->stream->priv); }

// Every call into SDK code from the interpreter ends here: nothing thrown crosses it.
template <class F>
int shielded(F&& f, int onError) noexcept {
    try {
        return f();
    } catch (...) {
        return onError;
    }
}

bool moveHost(FileHandle* h, int64_t pos) {
    if (h->hostPos == pos) return true;
    const int64_t r = h->file->seek(pos, 0);
    if (r < 0) return false;
    h->hostPos = r;
    return true;
}

int fileFill(VmContext*, VmFile* f, uint8_t* buffer, int32_t count) {
    FileStream* s = f->stream;
    FileHandle* h = handleOf(f);
    if (!h || (s->flags & FS_CLOSED)) return -1;
    return shielded(
        [&]() -> int {
            const int64_t pos = s->basePos + (s->cur - s->base);
            if (buffer) {
                // A direct read of exactly count bytes: what is buffered first, then large
                // runs straight into the caller's memory and small rests through the buffer.
                int32_t got = s->avail > 0 ? (s->avail < count ? s->avail : count) : 0;
                if (got > 0) {
                    std::memcpy(buffer, s->cur, size_t(got));
                    s->cur += got;
                    s->avail -= got;
                }
                while (got < count) {
                    const int64_t at = s->basePos + (s->cur - s->base);
                    if (!moveHost(h, at)) return -2;
                    const int32_t want = count - got;
                    if (!s->base || want >= s->size) {
                        const int32_t n = h->file->read(buffer + got, want);
                        if (n <= 0) break;
                        got += n;
                        h->hostPos += n;
                        s->basePos = at + n;
                        s->cur = s->base;
                        s->avail = s->valid = 0;
                        continue;
                    }
                    const int32_t n = h->file->read(s->base, s->size);
                    if (n <= 0) break;
                    h->hostPos += n;
                    s->basePos = at;
                    const int32_t k = n < want ? n : want;
                    std::memcpy(buffer + got, s->base, size_t(k));
                    s->cur = s->base + k;
                    s->avail = n - k;
                    s->valid = n;
                    got += k;
                }
                return got == count ? count : -2;
            }
            if (!s->base || s->size <= 0) return -2;
            if (!moveHost(h, pos)) {
                s->flags |= FS_ERROR;
                return -2;
            }
            const int32_t n = h->file->read(s->base, s->size);
            s->basePos = pos;
            s->cur = s->base;
            if (n < 0) {
                s->avail = s->valid = 0;
                s->flags |= FS_ERROR;
                return -2;
            }
            h->hostPos += n;
            s->avail = s->valid = n;
            if (n == 0) {
                s->flags |= FS_EOD;
                return -1;
            }
            return 1;
        },
        -2);
}

int fileFlush(VmContext*, VmFile* f, const uint8_t* data, int32_t count) {
    FileStream* s = f->stream;
    FileHandle* h = handleOf(f);
    if (!h || count < 0) return -2;
    if (!data || count == 0) return 1;
    return shielded(
        [&]() -> int {
            const int64_t pos = s->basePos + (s->cur - s->base);
            if (!moveHost(h, pos)) return -2;
            int32_t done = 0;
            while (done < count) {
                const int32_t n = h->file->write(data + done, count - done);
                if (n <= 0) return -2;
                done += n;
                h->hostPos += n;
            }
            // What was read ahead no longer stands for the file.
            s->basePos = pos + count;
            s->cur = s->base;
            s->avail = s->valid = 0;
            return 1;
        },
        -2);
}

int fileCloseProc(VmContext* ctx, VmFile* f, int) {
    FileHandle* h = handleOf(f);
    if (!h) return -1;
    f->stream->priv = nullptr;
    shielded(
        [&] {
            h->fs->close(h->file);
            return 0;
        },
        0);
    memFree(ctx, h);
    return 1;
}

int fileSeekProc(VmContext*, VmFile* f, int64_t position) {
    FileStream* s = f->stream;
    FileHandle* h = handleOf(f);
    if (!h || position < 0) return -1;
    return shielded(
        [&]() -> int {
            const int64_t r = h->file->seek(position, 0);
            if (r < 0) return -1;
            h->hostPos = r;
            s->basePos = position;
            s->cur = s->base;
            s->avail = s->valid = 0;
            s->flags &= ~(FS_EOD | FS_CRSEEN);
            return 0;
        },
        -1);
}

int64_t fileAvailable(VmContext*, VmFile* f) {
    FileStream* s = f->stream;
    FileHandle* h = handleOf(f);
    if (!h) return -1;
    return shielded(
        [&]() -> int {
            const int64_t end = h->file->seek(0, 2);
            if (end < 0) return -1;
            h->hostPos = end;
            const int64_t left = end - (s->basePos + (s->cur - s->base));
            return left < 0 ? 0 : (left > 0x7FFFFFFF ? 0x7FFFFFFF : int(left));
        },
        -1);
}

int fileSetLength(VmContext*, VmFile* f, int64_t length) {
    FileHandle* h = handleOf(f);
    if (!h) return -1;
    return shielded([&] { return h->file->truncate(length); }, -1);
}

// --- The device ----------------------------------------------------------------------------

int devInit(VmContext*, IODevice* dev) {
    auto* hooks = static_cast<const CKPLFSHooks*>(dev->params);
    if (!hooks || !hooks->session || dev->state) return E_configurationerror;
    return shielded(
        [&] {
            auto* st = new DeviceState;
            st->fs = new CKPLFS(shared_ptr<ISession>(hooks->session));
            dev->state = st;
            return 0;
        },
        E_VMerror);
}

int devTerm(VmContext*, IODevice* dev) {
    DeviceState* st = stateOf(dev);
    if (!st) return 0;
    dev->state = nullptr;
    shielded(
        [&] {
            delete st->fs;
            return 0;
        },
        0);
    delete st;
    return 0;
}

VmValue devOpen(VmContext* ctx, IODevice* dev, const char* name, const char* displayName, int mode, int, int bufferSize) {
    DeviceState* st = stateOf(dev);
    if (!st) return VmValue(E_ioerror);
    const char* rel = fsSkipDevicePrefix(name);
    auto* h = static_cast<FileHandle*>(memAlloc(ctx, sizeof(FileHandle)));
    if (!h) return VmValue(E_VMerror);
    IKPLFSFile* file = nullptr;
    shielded(
        [&] {
            file = st->fs->open(rel, mode);
            return 0;
        },
        0);
    if (!file) {
        memFree(ctx, h);
        return VmValue(E_undefinedfilename);
    }
    *h = FileHandle{file, st->fs, mode & FM_APPEND ? int64_t(-1) : 0};
    if (mode & FM_APPEND) {
        const int64_t end = file->seek(0, 1);
        h->hostPos = end;
    }
    const VmValue fv = fileNew(ctx, displayName ? displayName : name, -1, mode, bufferSize > 0 ? bufferSize : 16384);
    if (vmIsCode(fv)) {
        shielded(
            [&] {
                st->fs->close(file);
                return 0;
            },
            0);
        memFree(ctx, h);
        return fv;
    }
    FileStream* s = vmFileOf(fv)->stream;
    s->priv = h;
    s->basePos = h->hostPos > 0 ? h->hostPos : 0;
    s->fill = fileFill;
    s->flush = fileFlush;
    s->close = fileCloseProc;
    s->seek = fileSeekProc;
    s->available = fileAvailable;
    s->setLength = fileSetLength;
    return fv;
}

int devStatus(VmContext*, IODevice* dev, const char* name, int64_t* bytes, int64_t* pages, int64_t* referenced,
              int64_t* created, int* isDirectory) {
    DeviceState* st = stateOf(dev);
    if (!st) return E_ioerror;
    int64_t size = -1;
    const bool ok = shielded([&] { return st->fs->status(fsSkipDevicePrefix(name), size) ? 1 : 0; }, 0);
    if (!ok) return E_undefinedfilename;
    if (bytes) *bytes = size;
    if (pages) *pages = 1;
    if (referenced) *referenced = 1;
    if (created) *created = 1;
    if (isDirectory) *isDirectory = 0;
    return 0;
}

int devDelete(VmContext*, IODevice* dev, const char* name) {
    DeviceState* st = stateOf(dev);
    if (!st) return E_ioerror;
    return st->fs->deleteFile(fsSkipDevicePrefix(name)) ? 0 : E_undefinedfilename;
}

int devRename(VmContext*, IODevice* dev, const char* oldName, IODevice* newDev, const char* newName) {
    DeviceState* st = stateOf(dev);
    if (!st) return E_ioerror;
    // Another device has another file system: the caller copies.
    if (newDev && stateOf(newDev) != st) return E_VMerror;
    return shielded(
        [&] {
            return st->fs->renameFile(fsSkipDevicePrefix(oldName), fsSkipDevicePrefix(newName)) ? VM_NOTHANDLED
                                                                                                : E_undefinedfilename;
        },
        E_VMerror);
}

intptr_t devEnumerate(VmContext* ctx, IODevice* dev, int root, const char*, const char* tmpl, int tmplLength) {
    DeviceState* st = stateOf(dev);
    if (!st) return 0;
    if (root < 0) {
        st->enumerated = 0;
        st->current.clear();
        return intptr_t(vmInt(1));
    }
    const char* t = tmpl ? tmpl : "*";
    const char* te = tmpl ? tmpl + (tmplLength >= 0 ? tmplLength : int(std::strlen(tmpl))) : t + 1;
    // A template with its device prefix matches the names without it.
    const char* rel = fsSkipDevicePrefix(t);
    if (rel > te) rel = te;
    std::string name;
    while (st->fs->nameAt(st->enumerated, name)) {
        ++st->enumerated;
        if (fsMatchTemplate(ctx, dev, rel, te, name.data(), name.data() + name.size())) {
            st->current = name;
            return intptr_t(st->current.c_str());
        }
    }
    st->enumerated = 0;
    return 0;
}

int devGetParams(VmContext* ctx, IODevice*, VmDict* dict) {
    const struct {
        const char* key;
        VmValue value;
    } entries[] = {
        {"HasNames", VM_TRUE},           {"Mounted", VM_TRUE},
        {"Removable", VM_FALSE},         {"Writeable", VM_TRUE},
        {"Searchable", VM_TRUE},         {"SearchOrder", vmInt(50)},
        {"BlockSize", vmInt(1)},
        {"Free", vmInt(1073741823)},     {"PhysicalSize", vmInt(1073741823)},
        {"LogicalSize", vmInt(1073741823)}, {"InitializeAction", vmInt(0)},
    };
    for (const auto& e : entries)
        if (const int r = dictPut(ctx, dict, nameFromCString(ctx, e.key), e.value)) return r;
    return dictPut(ctx, dict, nameFromCString(ctx, "Type"), nameFromCString(ctx, "FileSystem"));
}

int devSetParams(VmContext*, IODevice*, VmDict*) { return 0; }

int devIsAbsolute(VmContext*, IODevice*, const char* name) { return name && name[0] == '/'; }

const IODeviceProcs kProcs = {devInit,      devTerm,      devOpen,       devStatus, devDelete,
                              devRename,    devEnumerate, devGetParams,  devSetParams,
                              devIsAbsolute, nullptr,     nullptr,       nullptr,   nullptr};

}  // namespace

const IODeviceProcs& kplfsDeviceProcs() { return kProcs; }

CKPLFS* kplfsOfDevice(const IODevice* device) {
    if (!device || device->procs != &kProcs) return nullptr;
    DeviceState* st = stateOf(device);
    return st ? st->fs : nullptr;
}

}  // namespace KPL
