// Devices whose files the embedding implements: the adapter from the device
// interface to the host's smaller file-system interface, with buffered
// streams over the host files, default parameters and error details.
#include <cstring>

#include "vmbufstream.h"
#include "vmdevicekinds.h"

namespace {

struct HostState {
    HostFs* fs;
    HostFsIterator* iterator;
};

struct HostOpen {
    const BufBacking* backing;
    HostFsFile* file;
    int64_t hostPos;  // where the host file's own position stands (-1 unknown)
};

inline HostFs* hostOf(IODevice* d) { return static_cast<HostFs*>(d->params); }
inline HostOpen* openOf(VmFile* f) { return static_cast<HostOpen*>(f->stream->priv); }

void recordError(VmContext* ctx, HostFs* fs, const char* name) {
    if (!ctx->jobBuilt || (ctx->flags & CF_BUILDING)) return;
    const char* text = fs && fs->procs && fs->procs->errorText ? fs->procs->errorText(ctx, fs, name) : nullptr;
    VmString* n = vmNewStringFromC(ctx, name ? name : "");
    if (!n) return;
    if (text) {
        VmString* t = vmNewStringFromC(ctx, text);
        if (t) {
            vmSetErrorInfo(ctx, vmVal(n), vmVal(t));
            objRelease(ctx, vmVal(t));
        }
    } else {
        vmSetErrorInfo(ctx, vmVal(n), VM_NULL);
    }
    objRelease(ctx, vmVal(n));
}

// Moves the host file to pos when it stands elsewhere.
bool hostMoveTo(VmContext* ctx, HostOpen* o, int64_t pos) {
    if (o->hostPos == pos) return true;
    if (!o->file->seek) return o->hostPos < 0 && pos == 0 ? (o->hostPos = 0, true) : false;
    const int64_t r = o->file->seek(ctx, o->file, pos, 0);
    if (r < 0) return false;
    o->hostPos = r;
    return r == pos;
}

int64_t hostRead(VmContext* ctx, VmFile* f, int64_t pos, uint8_t* buf, int64_t n) {
    HostOpen* o = openOf(f);
    if (!o->file->read) return -2;
    if (!hostMoveTo(ctx, o, pos)) return -2;
    int64_t got = 0;
    while (got < n) {
        const int32_t want = int32_t(n - got > 0x40000000 ? 0x40000000 : n - got);
        const int32_t r = o->file->read(ctx, o->file, buf + got, want);
        if (r == 0) {
            // No data yet: the context waits for this file.
            if (got > 0) break;
            ctx->g->waitingFile = vmVal(f);
            return -3;
        }
        if (r == -1) break;
        if (r < -1 || r > want) {
            o->hostPos = -1;
            recordError(ctx, o->file->fs, f->stream->name);
            return -2;
        }
        got += r;
        o->hostPos += r;
    }
    return got;
}

int64_t hostWrite(VmContext* ctx, VmFile* f, int64_t pos, const uint8_t* data, int64_t n) {
    HostOpen* o = openOf(f);
    if (!o->file->write || !hostMoveTo(ctx, o, pos)) return -2;
    int64_t done = 0;
    while (done < n) {
        const int32_t want = int32_t(n - done > 0x40000000 ? 0x40000000 : n - done);
        const int32_t r = o->file->write(ctx, o->file, data + done, want);
        if (r <= 0 || r > want) {
            o->hostPos = -1;
            recordError(ctx, o->file->fs, f->stream->name);
            return -2;
        }
        done += r;
        o->hostPos += r;
    }
    if (o->file->fs && (o->file->fs->flags & HFS_WRITETHROUGH) && o->file->flush && o->file->flush(ctx, o->file) < 0)
        return -2;
    return n;
}

int64_t hostLength(VmContext* ctx, VmFile* f) {
    HostOpen* o = openOf(f);
    if (o->file->available) {
        const int64_t a = o->file->available(ctx, o->file);
        // A host that cannot tell still leaves what the buffer holds to read.
        if (a < 0) return f->stream->avail > 0 ? 0 : -1;
        return o->hostPos >= 0 ? o->hostPos + a : -1;
    }
    if (!o->file->seek) return -1;
    const int64_t here = o->file->seek(ctx, o->file, 0, 1);
    const int64_t end = o->file->seek(ctx, o->file, 0, 2);
    if (here < 0 || end < 0 || o->file->seek(ctx, o->file, here, 0) < 0) {
        o->hostPos = -1;
        return -1;
    }
    o->hostPos = here;
    return end;
}

const BufBacking kHostBacking = {hostRead, hostWrite, hostLength};

int hostFileClose(VmContext* ctx, VmFile* f, int final) {
    FileStream* s = f->stream;
    HostOpen* o = openOf(f);
    if (!o) return 1;
    if (bufWriteOut(ctx, f) < 0) {
        recordError(ctx, o->file->fs, s->name);
        if (!final) return -2;
    }
    if (o->file->flush && (f->h.attrs & A_WRITE)) o->file->flush(ctx, o->file);
    HostFs* fs = o->file->fs;
    if (o->file->close) o->file->close(ctx, o->file);
    s->priv = nullptr;
    memFree(ctx, o);
    if ((s->flags & FS_DELETE) && !(fs && (fs->flags & HFS_HOSTDELETES))) fsDeleteFile(ctx, s->name);
    return 1;
}

int hostFileSetLength(VmContext* ctx, VmFile* f, int64_t length) {
    HostOpen* o = openOf(f);
    if (!o || !o->file->setLength || bufWriteOut(ctx, f) < 0) return -1;
    o->hostPos = -1;
    return o->file->setLength(ctx, o->file, length) < 0 ? -1 : 0;
}

// --- Parameters ------------------------------------------------------------------------------

void giveDefaults(HostFs* fs, uint32_t bits) {
    struct Def {
        uint32_t bit;
        bool value;
        bool fixed;
    };
    static const Def kDefs[] = {{HFP_MOUNTED, true, true}, {HFP_REMOVABLE, false, true}, {HFP_SEARCHABLE, true, false},
                                {HFP_WRITEABLE, true, true}};
    for (const Def& d : kDefs) {
        if (!(bits & d.bit) || (fs->paramKnown & d.bit)) continue;
        fs->paramKnown |= d.bit;
        if (d.value) fs->paramValues |= d.bit;
        else fs->paramValues &= ~d.bit;
        if (d.fixed) fs->paramFixed |= d.bit;
    }
    if ((bits & HFP_ORDER) && !(fs->paramKnown & HFP_ORDER)) {
        fs->paramKnown |= HFP_ORDER;
        fs->searchOrder = 50;
    }
    if ((bits & HFP_SIZES) && !(fs->paramKnown & HFP_SIZES)) {
        fs->paramKnown |= HFP_SIZES;
        fs->blockSize = 1024;
        fs->freeBlocks = fs->logicalSize = fs->physicalSize = 1073741823;
    }
}

int putIfMissing(VmContext* ctx, VmDict* d, int sysName, VmValue v) {
    if (dictGetSysName(ctx, d, sysName) != VM_EMPTY) return 0;
    return dictPutSysName(ctx, d, sysName, v);
}

int putNumberIfMissing(VmContext* ctx, VmDict* d, int sysName, int64_t n) {
    if (dictGetSysName(ctx, d, sysName) != VM_EMPTY) return 0;
    VmValue v;
    if (int e = vmMakeInteger(ctx, n, &v)) return e;
    const int e = dictPutSysName(ctx, d, sysName, v);
    if (e) objRelease(ctx, v);
    return e;
}

int hostDevGetParams(VmContext* ctx, IODevice* dev, VmDict* d) {
    HostFs* fs = hostOf(dev);
    if (!fs) return E_configurationerror;
    if (fs->procs->getParams) {
        const int r = fs->procs->getParams(ctx, fs, d);
        if (r == VM_NOTHANDLED) return 0;
        if (r && r != E_unimplemented) return r;
    }
    giveDefaults(fs, HFP_MOUNTED | HFP_REMOVABLE | HFP_SEARCHABLE | HFP_WRITEABLE | HFP_ORDER | HFP_SIZES);
    const uint32_t v = fs->paramValues;
    int e = putIfMissing(ctx, d, SN_Mounted, vmBool(v & HFP_MOUNTED));
    if (!e) e = putIfMissing(ctx, d, SN_HasNames, vmBool(v & HFP_MOUNTED));
    if (!e) e = putIfMissing(ctx, d, SN_Removable, vmBool(v & HFP_REMOVABLE));
    if (!e) e = putIfMissing(ctx, d, SN_Searchable, vmBool(v & HFP_SEARCHABLE));
    if (!e) e = putIfMissing(ctx, d, SN_Writeable, vmBool(v & HFP_WRITEABLE));
    if (!e) e = putNumberIfMissing(ctx, d, SN_SearchOrder, fs->searchOrder);
    if (!e) e = putNumberIfMissing(ctx, d, SN_BlockSize, fs->blockSize);
    if (!e) e = putNumberIfMissing(ctx, d, SN_Free, fs->freeBlocks);
    if (!e) e = putNumberIfMissing(ctx, d, SN_LogicalSize, fs->logicalSize);
    if (!e) e = putNumberIfMissing(ctx, d, SN_PhysicalSize, fs->physicalSize);
    if (!e) e = putIfMissing(ctx, d, SN_InitializeAction, vmInt(0));
    if (!e) e = putIfMissing(ctx, d, SN_Type, nameSystem(ctx, SN_FileSystem));
    return e;
}

int hostDevSetParams(VmContext* ctx, IODevice* dev, VmDict* d) {
    HostFs* fs = hostOf(dev);
    if (!fs) return E_configurationerror;
    giveDefaults(fs, HFP_MOUNTED | HFP_REMOVABLE | HFP_SEARCHABLE | HFP_WRITEABLE | HFP_ORDER | HFP_SIZES);
    static const struct {
        int name;
        uint32_t bit;
    } kBools[] = {{SN_Mounted, HFP_MOUNTED}, {SN_Removable, HFP_REMOVABLE}, {SN_Searchable, HFP_SEARCHABLE},
                  {SN_Writeable, HFP_WRITEABLE}};
    for (const auto& b : kBools) {
        const VmValue v = dictGetSysName(ctx, d, b.name);
        if (v == VM_EMPTY) continue;
        if (!vmIsBool(v)) return E_typecheck;
        if (fs->paramFixed & b.bit) continue;
        if (vmLiteral(v) == VM_TRUE) fs->paramValues |= b.bit;
        else fs->paramValues &= ~b.bit;
    }
    const VmValue o = dictGetSysName(ctx, d, SN_SearchOrder);
    if (o != VM_EMPTY) {
        if (!vmIsInt(o)) return E_typecheck;
        if (!(fs->paramFixed & HFP_ORDER)) fs->searchOrder = vmIntOf(o);
    }
    if (!fs->procs->setParams) return 0;
    const int r = fs->procs->setParams(ctx, fs, d);
    return r == E_unimplemented ? 0 : r;
}

// --- Device procedures ------------------------------------------------------------------------

int hostDevInit(VmContext* ctx, IODevice* dev) {
    HostFs* fs = hostOf(dev);
    if (!fs || !fs->procs || dev->state) return E_configurationerror;
    fs->device = dev;
    if (fs->procs->init)
        if (int e = fs->procs->init(ctx, fs)) return e;
    auto* st = static_cast<HostState*>(memAllocZero(ctx, sizeof(HostState)));
    if (!st) {
        if (fs->procs->term) fs->procs->term(ctx, fs);
        return E_VMerror;
    }
    st->fs = fs;
    dev->state = st;
    return 0;
}

int hostDevTerm(VmContext* ctx, IODevice* dev) {
    auto* st = static_cast<HostState*>(dev->state);
    if (!st) return 0;
    if (st->iterator && st->iterator->close) st->iterator->close(ctx, st->iterator);
    if (st->fs->procs->term) st->fs->procs->term(ctx, st->fs);
    memFree(ctx, st);
    dev->state = nullptr;
    return 0;
}

VmValue hostDevOpen(VmContext* ctx, IODevice* dev, const char* name, const char* display, int mode, int, int bufferSize) {
    HostFs* fs = hostOf(dev);
    if (!fs || !dev->state) return VmValue(E_ioerror);
    if (!fs->procs->open) {
        recordError(ctx, fs, display);
        return VmValue(E_unimplemented);
    }
    HostFsFile* file = nullptr;
    const int e = fs->procs->open(ctx, fs, fsSkipDevicePrefix(name), mode, &file);
    if (e || !file) {
        recordError(ctx, fs, display);
        return VmValue(e ? e : E_undefinedfilename);
    }
    file->fs = fs;
    auto* o = static_cast<HostOpen*>(memAllocZero(ctx, sizeof(HostOpen)));
    const VmValue fv = o ? fileNew(ctx, display, intptr_t(file), mode, bufferSize > 0 ? bufferSize : 16384) : VmValue(E_VMerror);
    if (vmIsCode(fv)) {
        memFree(ctx, o);
        if (file->close) file->close(ctx, file);
        return fv;
    }
    o->backing = &kHostBacking;
    o->file = file;
    o->hostPos = 0;
    VmFile* f = vmFileOf(fv);
    FileStream* s = f->stream;
    s->priv = o;
    bufInstall(f, (mode & (FM_WRITE | FM_APPEND)) != 0);
    if (!file->seek) s->seek = nullptr;
    if (!file->seek && !file->available) s->available = nullptr;
    s->close = hostFileClose;
    s->setLength = hostFileSetLength;
    if ((mode & FM_APPEND) && file->seek) {
        const int64_t end = file->seek(ctx, file, 0, 2);
        if (end < 0) {
            recordError(ctx, fs, display);
            objRelease(ctx, fv);
            return VmValue(E_invalidaccess);
        }
        o->hostPos = end;
        s->basePos = end;
    } else if (mode & FM_APPEND) {
        // Without a host seek the writes cannot go after the bytes the file
        // holds: only an empty (or new) file can be appended to.
        HostFsStatus st{};
        const bool empty =
            fs->procs->status && fs->procs->status(ctx, fs, fsSkipDevicePrefix(name), &st) == 0 && st.bytes == 0;
        if (!empty) {
            recordError(ctx, fs, display);
            objRelease(ctx, fv);
            return VmValue(E_invalidaccess);
        }
    }
    return fv;
}

int hostDevStatus(VmContext* ctx, IODevice* dev, const char* name, int64_t* bytes, int64_t* pages, int64_t* referenced,
                  int64_t* created, int* isDirectory) {
    HostFs* fs = hostOf(dev);
    if (!fs || !fs->procs->status) return E_undefinedfilename;
    HostFsStatus st{};
    const int e = fs->procs->status(ctx, fs, fsSkipDevicePrefix(name), &st);
    if (e == E_unimplemented || e == E_undefinedfilename) return E_undefinedfilename;
    if (e) {
        recordError(ctx, fs, name);
        return e;
    }
    if (bytes) *bytes = st.bytes;
    if (pages) *pages = st.pages;
    if (referenced) *referenced = st.referenced;
    if (created) *created = st.created;
    if (isDirectory) *isDirectory = st.isDirectory;
    return 0;
}

int hostDevDelete(VmContext* ctx, IODevice* dev, const char* name) {
    HostFs* fs = hostOf(dev);
    if (!fs) return E_undefinedfilename;
    const int e = fs->procs->deleteFile ? fs->procs->deleteFile(ctx, fs, fsSkipDevicePrefix(name)) : E_unimplemented;
    if (e) recordError(ctx, fs, name);
    return e == E_unimplemented ? E_undefinedfilename : e;
}

int hostDevRename(VmContext* ctx, IODevice* dev, const char* oldName, IODevice* newDev, const char* newName) {
    HostFs* fs = hostOf(dev);
    // The host renames within one record only: the names it gets carry no
    // device, so another device's record means a copy by the caller.
    if (newDev && newDev != dev && hostOf(newDev) != fs) return E_VMerror;
    if (!fs) return E_undefinedfilename;
    const int e = fs->procs->rename
                      ? fs->procs->rename(ctx, fs, fsSkipDevicePrefix(oldName), fsSkipDevicePrefix(newName))
                      : E_unimplemented;
    if (e == 0) return VM_NOTHANDLED;
    recordError(ctx, fs, oldName);
    return e == E_unimplemented ? E_undefinedfilename : e;
}

intptr_t hostDevEnumerate(VmContext* ctx, IODevice* dev, int root, const char* directory, const char* tmpl, int tmplLength) {
    auto* st = static_cast<HostState*>(dev->state);
    if (!st) return 0;
    HostFs* fs = st->fs;
    if (root < 0) {
        if (st->iterator && st->iterator->close) st->iterator->close(ctx, st->iterator);
        st->iterator = nullptr;
        return intptr_t(vmInt(1));
    }
    if (!st->iterator) {
        if (!fs->procs->enumerate) return 0;
        char local[256];
        char* t = tmplLength < int(sizeof local) ? local : static_cast<char*>(memAlloc(ctx, size_t(tmplLength) + 1));
        if (!t) return 0;
        std::memcpy(t, tmpl, size_t(tmplLength));
        t[tmplLength] = 0;
        HostFsIterator* it = nullptr;
        const int e = fs->procs->enumerate(ctx, fs, fsSkipDevicePrefix(directory ? directory : ""), t, &it);
        if (t != local) memFree(ctx, t);
        if (e == E_undefinedfilename || e == E_unimplemented || (!e && !it)) return 0;
        if (e) {
            recordError(ctx, fs, directory);
            return e;
        }
        st->iterator = it;
    }
    HostFsIterator* it = st->iterator;
    it->fs = fs;
    if (!it->next) {
        recordError(ctx, fs, directory);
        if (it->close) it->close(ctx, it);
        st->iterator = nullptr;
        return E_unimplemented;
    }
    const char* name = nullptr;
    const int e = it->next(ctx, it, &name);
    if (e || !name) {
        if (e) recordError(ctx, fs, directory);
        if (it->close) it->close(ctx, it);
        st->iterator = nullptr;
        return e ? e : 0;
    }
    return reinterpret_cast<intptr_t>(name);
}

int hostDevIsAbsolute(VmContext* ctx, IODevice* dev, const char* name) {
    HostFs* fs = hostOf(dev);
    if (fs && fs->procs->isAbsolute) {
        const int r = fs->procs->isAbsolute(ctx, fs, name);
        if (r != -1) return r;
    }
    return name[0] == '/';
}

int hostDevCharClass(VmContext* ctx, IODevice* dev, const char* c) {
    HostFs* fs = hostOf(dev);
    if (fs && fs->procs->charClass)
        if (const int k = fs->procs->charClass(ctx, fs, c)) return k;
    return hostDefaultCharClass(ctx, fs, c);
}

const char* hostDevNextChar(VmContext* ctx, IODevice* dev, const char* c) {
    HostFs* fs = hostOf(dev);
    if (fs && fs->procs->nextChar)
        if (const char* n = fs->procs->nextChar(ctx, fs, c)) return n;
    return hostDefaultNextChar(ctx, fs, c);
}

}  // namespace

int hostDefaultCharClass(VmContext*, HostFs*, const char* c) {
    switch (*c) {
    case '*': return 4;
    case '/': return 5;
    case '?': return 3;
    case '\\': return 2;
    default: return 1;
    }
}

const char* hostDefaultNextChar(VmContext*, HostFs*, const char* c) { return *c ? c + 1 : c; }

const IODeviceProcs hostFsDeviceProcs = {hostDevInit,      hostDevTerm,       hostDevOpen,     hostDevStatus,
                                         hostDevDelete,    hostDevRename,     hostDevEnumerate, hostDevGetParams,
                                         hostDevSetParams, hostDevIsAbsolute, hostDevCharClass, hostDevNextChar,
                                         nullptr,          nullptr};

bool fsDeviceIsHostBacked(const IODevice* dev) {
    return dev && (dev->procs == &hostFsDeviceProcs || (dev->name && std::strcmp(dev->name, "%os%") == 0));
}
