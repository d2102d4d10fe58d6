// The hooks of the stream-backed file system: "%kpl%", "%temp%" and
// "%vdxfont%" are host-file devices of the runtime (which buffers their
// files) whose file operations come here. Each device's hook record carries
// the session; init makes the device's file system for it and keeps its
// address in a cell of interpreter memory, in the record's spare slot.
#include <cstring>
#include <new>

#include "kplerror.h"
#include "kplfs.h"
#include "vmcore.h"

namespace KPL {

namespace {

// Every call into SDK code from the interpreter ends here: nothing thrown crosses it.
template <class F>
int shielded(F&& f, int onError) noexcept {
    try {
        return f();
    } catch (...) {
        // What was thrown is dropped here, so the caller learns only onError. Each hook passes the
        // value that means failure in its own return convention: -2 for a read, -1 for a write or
        // truncate, an E_ code for init, delete and rename. Hooks that carry their result out
        // through a captured variable pass 0 and test that variable afterwards.
        return onError;
    }
}

// Null both for a missing record and for one whose init has not run, has failed or was undone by
// finish. The hooks that look names up turn this null into E_ioerror.
CKPLFS* fsOf(HostFs* record) {
    auto* cell = record ? static_cast<CKPLFS**>(record->spare) : nullptr;
    return cell ? *cell : nullptr;
}

// The runtime's file record with the file it stands for.
struct FileRecord {
    // Must stay the first member: the runtime holds only the address of procs, and recordOf casts
    // that address back to the whole record.
    HostFsFile procs;
    IKPLFSFile* file;
    CKPLFS* fs;
};

FileRecord* recordOf(HostFsFile* f) { return reinterpret_cast<FileRecord*>(f); }

void kplfsClose(VmContext* ctx, HostFsFile* f) {
    FileRecord* r = recordOf(f);
    // The file system owns the file and destroys it, so the record only asks for the close. The
    // record itself is interpreter memory and is freed last, since the close still reads its fs
    // and file.
    if (r->file) shielded(
            [&] {
                r->fs->close(r->file);
                return 0;
            },
            0);
    memFree(ctx, r);
}

// Translates between two conventions: IKPLFSFile answers 0 at the end of the data, the runtime's
// hook answers -1 there and keeps -2 for errors. So 512 bytes read give 512, 0 gives -1, and -1 or
// an exception gives -2.
int32_t kplfsRead(VmContext*, HostFsFile* f, uint8_t* buffer, int32_t count) {
    FileRecord* r = recordOf(f);
    if (!r->file) return -2;
    const int32_t n = shielded([&] { return int(r->file->read(buffer, count)); }, -2);
    return n > 0 ? n : n == 0 ? -1 : -2;
}

int32_t kplfsWrite(VmContext*, HostFsFile* f, const uint8_t* data, int32_t count) {
    FileRecord* r = recordOf(f);
    if (!r->file) return -1;
    return shielded([&] { return int(r->file->write(data, count)); }, -1);
}

// Nothing is held back at this level, because kplfsWrite hands its bytes straight to the file;
// there is nothing to push out.
int kplfsFlush(VmContext*, HostFsFile*) { return 0; }

int64_t kplfsSeek(VmContext*, HostFsFile* f, int64_t offset, int whence) {
    FileRecord* r = recordOf(f);
    if (!r->file) return -1;
    // An output stream's position is its end: the runtime's seek to the end
    // of a file opened for appending lands where the file already stands.
    auto* s = dynamic_cast<CKPLStreamFSFile*>(r->file);
    if (whence == 2 && offset == 0 && s && s->isOutputOnly()) whence = 1;
    // The position travels through this variable because shielded returns an int: an offset of
    // 5000000000 would not fit. It stays -1 when the seek throws.
    int64_t at = -1;
    shielded(
        [&] {
            at = r->file->seek(offset, whence);
            return 0;
        },
        0);
    return at;
}

int kplfsTruncate(VmContext*, HostFsFile* f, int64_t length) {
    FileRecord* r = recordOf(f);
    if (!r->file) return -1;
    return shielded([&] { return r->file->truncate(length); }, -1);
}

int kplfsInit(VmContext* ctx, HostFs* record) {
    auto* session = static_cast<ISession*>(record->hostData);
    if (!session) return E_configurationerror;
    // The cell is allocated before the file system, so a failure of either leaves only interpreter
    // memory to give back.
    auto* cell = static_cast<CKPLFS**>(memAlloc(ctx, sizeof(CKPLFS*)));
    if (!cell) return E_VMerror;
    const int e = shielded(
        [&] {
            *cell = new CKPLFS(shared_ptr<ISession>(session));
            return 0;
        },
        E_VMerror);
    if (e) {
        memFree(ctx, cell);
        return e;
    }
    // Set only after construction has succeeded, so that fsOf never finds a cell without a file
    // system in it.
    record->spare = cell;
    return 0;
}

void kplfsFinish(VmContext* ctx, HostFs* record) {
    auto* cell = static_cast<CKPLFS**>(record->spare);
    if (!cell) return;
    // Cleared before the deletion, so a lookup through the record from here on finds no file
    // system, and a second finish returns early.
    record->spare = nullptr;
    shielded(
        [&] {
            delete *cell;
            return 0;
        },
        0);
    memFree(ctx, cell);
}

int kplfsOpen(VmContext* ctx, HostFs* record, const char* name, int mode, HostFsFile** out) {
    CKPLFS* fs = fsOf(record);
    if (!fs) return E_ioerror;
    // Zeroed memory matters here: file stays null when the open throws, and the test below then
    // treats the exception like a name that has no file.
    auto* r = static_cast<FileRecord*>(memAllocZero(ctx, sizeof(FileRecord)));
    if (!r) return E_VMerror;
    shielded(
        [&] {
            r->file = fs->open(name, mode);
            return 0;
        },
        0);
    if (!r->file) {
        memFree(ctx, r);
        return E_undefinedfilename;
    }
    r->fs = fs;
    r->procs.close = kplfsClose;
    r->procs.read = kplfsRead;
    r->procs.write = kplfsWrite;
    r->procs.flush = kplfsFlush;
    r->procs.seek = kplfsSeek;
    r->procs.available = nullptr;
    r->procs.setLength = kplfsTruncate;
    *out = &r->procs;
    return 0;
}

int kplfsDelete(VmContext*, HostFs* record, const char* name) {
    CKPLFS* fs = fsOf(record);
    if (!fs) return E_ioerror;
    return shielded([&] { return fs->deleteFile(name) ? 0 : E_undefinedfilename; }, E_undefinedfilename);
}

int kplfsRename(VmContext*, HostFs* record, const char* oldName, const char* newName) {
    CKPLFS* fs = fsOf(record);
    if (!fs) return E_ioerror;
    return shielded([&] { return fs->renameFile(oldName, newName) ? 0 : E_undefinedfilename; }, E_VMerror);
}

// The size comes from CKPLFS::status, which opens the file to measure it. A name that cannot be
// opened, or an exception on the way, is reported as an undefined file name.
int kplfsStatus(VmContext*, HostFs* record, const char* name, HostFsStatus* status) {
    CKPLFS* fs = fsOf(record);
    if (!fs) return E_ioerror;
    int64_t size = -1;
    if (!shielded([&] { return fs->status(name, size) ? 1 : 0; }, 0)) return E_undefinedfilename;
    *status = HostFsStatus{size, 1, 1, 1, 0};
    return 0;
}

// An enumeration: the pattern, the name last handed out (in interpreter
// memory), how many names were walked past, and the file system.
struct Enumeration {
    // First for the same reason as in FileRecord: the iterator's address is cast back to the
    // Enumeration.
    HostFsIterator procs;
    char* pattern;
    char* current;
    size_t count;
    CKPLFS* fs;
    IODevice* device;
};

void kplfsEnumEnd(VmContext* ctx, HostFsIterator* it) {
    auto* e = reinterpret_cast<Enumeration*>(it);
    memFree(ctx, e->pattern);
    memFree(ctx, e->current);
    memFree(ctx, e);
}

int kplfsEnumNext(VmContext* ctx, HostFsIterator* it, const char** name) {
    auto* e = reinterpret_cast<Enumeration*>(it);
    *name = nullptr;
    // A pattern with its device prefix matches the names without it.
    const char* p = fsSkipDevicePrefix(e->pattern);
    const char* pe = e->pattern + std::strlen(e->pattern);
    if (p > pe) p = pe;
    std::string bound;
    // The position is an index into the bound names, which nameAt gives in byte order. With
    // "a.pdf", "b.ps", "c.pdf" and the pattern "*.pdf", the first call returns "a.pdf" at count 1,
    // the second walks past "b.ps" and returns "c.pdf" at count 3, the third ends with a null name
    // and the result 0.
    while (shielded([&] { return e->fs->nameAt(e->count, bound) ? 1 : 0; }, 0)) {
        ++e->count;
        auto* copy = static_cast<char*>(memAlloc(ctx, bound.size() + 1));
        if (!copy) return E_VMerror;
        std::memcpy(copy, bound.c_str(), bound.size() + 1);
        // The previous name is freed only once its replacement exists. A returned name therefore
        // stays valid until the next call that walks on, or until the enumeration ends.
        memFree(ctx, e->current);
        e->current = copy;
        if (fsMatchTemplate(ctx, e->device, p, pe, copy, copy + bound.size())) {
            *name = copy;
            return 0;
        }
    }
    return 0;
}

int kplfsEnumerate(VmContext* ctx, HostFs* record, const char*, const char* pattern, HostFsIterator** out) {
    CKPLFS* fs = fsOf(record);
    if (!fs) return E_ioerror;
    auto* e = static_cast<Enumeration*>(memAllocZero(ctx, sizeof(Enumeration)));
    const size_t n = std::strlen(pattern ? pattern : "*");
    char* copy = e ? static_cast<char*>(memAlloc(ctx, n + 1)) : nullptr;
    // One test covers both allocations, as copy is also null when e is.
    if (!copy) {
        memFree(ctx, e);
        return E_VMerror;
    }
    std::memcpy(copy, pattern ? pattern : "*", n + 1);
    e->pattern = copy;
    e->fs = fs;
    e->device = record->device;
    e->procs.close = kplfsEnumEnd;
    e->procs.next = kplfsEnumNext;
    *out = &e->procs;
    return 0;
}

const char* kplfsErrorText(VmContext*, HostFs*, const char*) { return "kplfs; failure"; }

int kplfsDeviceParams(VmContext* ctx, HostFs*, VmDict* dict) {
    const struct {
        const char* key;
        VmValue value;
    } entries[] = {
        {"HasNames", VM_TRUE},       {"Mounted", VM_TRUE},
        {"Removable", VM_FALSE},     {"Writeable", VM_TRUE},
        {"BlockSize", vmInt(1)},     {"Free", vmInt(1073741823)},
        {"PhysicalSize", vmInt(1073741823)}, {"LogicalSize", vmInt(1073741823)},
    };
    // Stops at the first entry the dictionary refuses and returns that error; entries put before
    // it remain.
    for (const auto& e : entries)
        if (const int r = dictPut(ctx, dict, nameFromCString(ctx, e.key), e.value)) return r;
    return 0;
}

int kplfsSetDeviceParams(VmContext*, HostFs*, VmDict*) { return 0; }

int kplfsIsAbsolute(VmContext*, HostFs*, const char* name) { return name && name[0] == '/'; }

// The initialisers are positional, so their order has to follow the members of HostFsProcs. The
// table's address also serves as identity: kplfsOfDevice recognises its records by it.
const HostFsProcs kHooks = {kplfsInit,      kplfsFinish,          kplfsOpen,       kplfsDelete,
                            kplfsRename,    kplfsStatus,          kplfsEnumerate,  kplfsErrorText,
                            kplfsDeviceParams, kplfsSetDeviceParams, kplfsIsAbsolute, hostDefaultCharClass,
                            hostDefaultNextChar};

}  // namespace

const HostFsProcs& kplfsHooks() { return kHooks; }

// The session is stored as a plain pointer, and a counted one is made only in kplfsInit, so the
// session has to live at least until then.
HostFs kplfsHookRecord(ISession* session) {
    HostFs record{};
    record.procs = &kHooks;
    record.hostData = session;
    return record;
}

// The order of the checks matters: params may be read as a HostFs only once procs shows a
// host-file device, and spare holds a CKPLFS cell only when the record uses this hook table.
CKPLFS* kplfsOfDevice(const IODevice* device) {
    if (!device || device->procs != &hostFsDeviceProcs || !device->state) return nullptr;
    auto* record = static_cast<HostFs*>(device->params);
    return record && record->procs == &kHooks ? fsOf(record) : nullptr;
}

}  // namespace KPL
