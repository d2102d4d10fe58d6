// The union of the emulation device and a built-in device.
#include "uniondevice.h"

#include <new>
#include <string>

#include "vmcore.h"
#include "vmemufs.h"
#include "vmosdev.h"

namespace KPL {

namespace {

// Puts the emulation device over host folders (upper) in front of a built-in device (lower) and
// presents both as one. setupFontDevice rewrites a device entry to the union procedures, unionInit
// then builds this state from the entry's params, and unionTerm frees it. Lookups ask the upper
// layer first and go on to the lower when the answer is E_undefinedfilename. Enumeration is the
// one operation that keeps progress between calls, so a device has one listing under way at a
// time.
struct UnionState {
    // upper.data points into this string, so it must stay unchanged as long as the upper layer is
    // in use.
    std::string directories;
    IODevice upper{}, lower{};
    bool upperOpen = false, lowerOpen = false;
    // The enumeration in progress: 0 the upper layer's roots, 1 the lower's, 2 done.
    int phase = 0, root = 0, roots = -1;
};

UnionState* stateOf(IODevice* dev) { return dev ? static_cast<UnionState*>(dev->state) : nullptr; }

// Root -1 asks a layer to start over and answer its number of roots. An answer that is no integer,
// an error included, counts as 0, so that layer is passed over in the listing.
int rootCount(VmContext* ctx, IODevice* d) {
    if (!d->procs->enumerate) return 0;
    const VmValue r = VmValue(uintptr_t(d->procs->enumerate(ctx, d, -1, nullptr, nullptr, 0)));
    return vmIsInt(r) ? vmIntOf(r) : 0;
}

// dev->state is set as the last step. After a failed init it is left as it was, and with a null
// state the operations answer E_ioerror.
int unionInit(VmContext* ctx, IODevice* dev) {
    auto* p = static_cast<const UnionDeviceParams*>(dev->params);
    if (!p || !p->directories || !p->lowerProcs) return E_ioerror;
    auto* s = new (std::nothrow) UnionState;
    if (!s) return E_VMerror;
    s->directories = p->directories;
    // Both layers carry the union's own device name, and the lower one gets back the data, params
    // and search flags its entry had before setupFontDevice.
    s->lower = IODevice{dev->name, p->lowerData, p->lowerParams, nullptr, p->lowerSearchFlags, dev->searchOrder,
                        p->lowerProcs};
    s->upper = IODevice{dev->name, s->directories.c_str(), const_cast<char*>("/"), nullptr, 0, -1, &kEmuFsProcs};
    int e = p->lowerProcs->init ? p->lowerProcs->init(ctx, &s->lower) : 0;
    if (!e) {
        s->lowerOpen = true;
        e = kEmuFsProcs.init(ctx, &s->upper);
        s->upperOpen = !e;
    }
    // When the upper layer fails, the lower is already open and has to be ended before the state
    // holding its entry is deleted.
    if (e) {
        if (s->lowerOpen && p->lowerProcs->term) p->lowerProcs->term(ctx, &s->lower);
        delete s;
        return e;
    }
    dev->state = s;
    return 0;
}

int unionTerm(VmContext* ctx, IODevice* dev) {
    UnionState* s = stateOf(dev);
    if (!s) return 0;
    int e = s->upperOpen ? kEmuFsProcs.term(ctx, &s->upper) : 0;
    // The lower layer is ended even when the upper reported an error; the first error is the one
    // returned.
    if (s->lowerOpen && s->lower.procs->term)
        if (int l = s->lower.procs->term(ctx, &s->lower); !e) e = l;
    delete s;
    dev->state = nullptr;
    return e;
}

VmValue unionOpen(VmContext* ctx, IODevice* dev, const char* name, const char* display, int mode, int permissions,
                  int bufferSize) {
    UnionState* s = stateOf(dev);
    if (!s) return VmValue(E_ioerror);
    const VmValue f = kEmuFsProcs.open(ctx, &s->upper, name, display, mode, permissions, bufferSize);
    // Any other upper error, such as refused access, is final and does not fall through to the
    // lower layer.
    if (f != VmValue(E_undefinedfilename) || !s->lower.procs->open) return f;
    return s->lower.procs->open(ctx, &s->lower, name, display, mode, permissions, bufferSize);
}

int unionStatus(VmContext* ctx, IODevice* dev, const char* name, int64_t* bytes, int64_t* pages,
                int64_t* referenced, int64_t* created, int* isDirectory) {
    UnionState* s = stateOf(dev);
    if (!s) return E_ioerror;
    const int e = kEmuFsProcs.status(ctx, &s->upper, name, bytes, pages, referenced, created, isDirectory);
    if (e != E_undefinedfilename || !s->lower.procs->status) return e;
    return s->lower.procs->status(ctx, &s->lower, name, bytes, pages, referenced, created, isDirectory);
}

int unionDelete(VmContext* ctx, IODevice* dev, const char* name) {
    UnionState* s = stateOf(dev);
    if (!s) return E_ioerror;
    // One layer is changed per call. Deleting a name that both layers hold removes the upper file,
    // and the lower one of that name is found from then on.
    const int e = kEmuFsProcs.deleteFile(ctx, &s->upper, name);
    if (e != E_undefinedfilename || !s->lower.procs->deleteFile) return e;
    return s->lower.procs->deleteFile(ctx, &s->lower, name);
}

int unionRename(VmContext* ctx, IODevice* dev, const char* oldName, IODevice* newDev, const char* newName) {
    UnionState* s = stateOf(dev);
    if (!s) return E_ioerror;
    // Within the device the upper layer moves its own files; another device is the caller's to copy to.
    if (newDev && newDev != dev) return E_undefinedfilename;
    // The layers get a null new device rather than dev, whose state is a UnionState and not their
    // own.
    const int e = kEmuFsProcs.rename(ctx, &s->upper, oldName, nullptr, newName);
    if (e != E_undefinedfilename || !s->lower.procs->rename) return e;
    return s->lower.procs->rename(ctx, &s->lower, oldName, nullptr, newName);
}

intptr_t unionEnumerate(VmContext* ctx, IODevice* dev, int root, const char* directory, const char* tmpl,
                        int tmplLength) {
    UnionState* s = stateOf(dev);
    if (!s) return intptr_t(VmValue(E_ioerror));
    // The start of a listing: both layers are reset, since an earlier listing may have stopped
    // halfway, and the position goes back to the first upper root.
    if (root < 0) {
        kEmuFsProcs.enumerate(ctx, &s->upper, -1, nullptr, nullptr, 0);
        if (s->lower.procs->enumerate) s->lower.procs->enumerate(ctx, &s->lower, -1, nullptr, nullptr, 0);
        s->phase = 0;
        s->root = 0;
        s->roots = -1;
        // The runtime walks as many roots as this answer gives, and each walk here
        // covers both layers: one root, or every name would be listed again per root.
        return intptr_t(vmInt(1));
    }
    const std::string dir = directory ? directory : "";
    // Each call returns one name and resumes where the last one stopped. With two upper roots and
    // one lower, the walk is upper 0, upper 1, lower 0, and then phase 2 answers 0 for the end.
    while (s->phase < 2) {
        IODevice* layer = s->phase == 0 ? &s->upper : &s->lower;
        if (s->roots < 0) s->roots = rootCount(ctx, layer);
        if (s->root >= s->roots) {
            ++s->phase;
            s->root = 0;
            s->roots = -1;
            continue;
        }
        const intptr_t r = layer->procs->enumerate(ctx, layer, s->root, directory, tmpl, tmplLength);
        // An error ends this root just as its last name does. The layer is reset before its next
        // root is walked.
        if (r == 0 || vmIsCode(VmValue(uintptr_t(r)))) {
            layer->procs->enumerate(ctx, layer, -1, nullptr, nullptr, 0);
            ++s->root;
            continue;
        }
        if (s->phase == 0) return r;
        // A lower name the upper layer holds too was listed already.
        const char* name = reinterpret_cast<const char*>(r);
        const std::string joined = dir.empty() ? std::string(name) : dir + "/" + name;
        if (joined.size() > 1024) return intptr_t(VmValue(E_ioerror));
        // Only the existence matters, hence the null results. For directory "sub" and name "a" the
        // upper layer is asked for "sub/a"; if it has it, the loop goes on to the next lower name.
        const int e = kEmuFsProcs.status(ctx, &s->upper, joined.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        if (e == E_undefinedfilename) return r;
        if (e) return intptr_t(VmValue(e));
    }
    return 0;
}

int unionGetParams(VmContext* ctx, IODevice* dev, VmDict* dict) {
    UnionState* s = stateOf(dev);
    if (!s) return E_ioerror;
    // Parameters are those of the upper layer; the lower layer's are neither read nor set through
    // the union.
    return kEmuFsProcs.getParams(ctx, &s->upper, dict);
}

int unionSetParams(VmContext* ctx, IODevice* dev, VmDict* dict) {
    UnionState* s = stateOf(dev);
    if (!s) return E_ioerror;
    return kEmuFsProcs.setParams(ctx, &s->upper, dict);
}

const IODeviceProcs kUnionProcs = {unionInit,      unionTerm,      unionOpen, unionStatus, unionDelete,
                                   unionRename,    unionEnumerate, unionGetParams, unionSetParams, nullptr,
                                   nullptr,        nullptr,        nullptr,   nullptr};

}  // namespace

const IODeviceProcs& unionDeviceProcs() { return kUnionProcs; }

bool setupFontDevice(VmConfig* config, IODevice& entry, UnionDeviceParams& params, const char* directories) {
    if (!config || !entry.procs || !directories || !*directories) return false;
    config->hostFileSystem = &osDeviceProcs;
    // The built-in entry is saved before the lines below overwrite it. In the other order
    // lowerProcs would be the union itself and every fall-through would call itself again. The
    // folder list is kept as a pointer here and copied in unionInit.
    params = UnionDeviceParams{directories, entry.procs, entry.data ? entry.data : "", entry.params,
                               entry.searchFlags};
    entry.procs = &kUnionProcs;
    entry.params = &params;
    entry.data = "";
    return true;
}

}  // namespace KPL
