// I/O devices: a context's copy of the device table, their initialisation,
// the device a file name selects (prefix, absolute name, search list,
// aliases), and opening, deleting, renaming and inspecting named files.
#include <cstdio>
#include <cstring>

#include "vmdevicekinds.h"
#include "vmpar.h"
#include "vmprivate.h"

namespace {

// A device whose data is not text (an in-memory read-only device's trees):
// the copy keeps pointing to it.
constexpr uint16_t kDataNotText = 0x100;

// The name need not end at len, so the length is compared first and then exactly that many bytes.
const IODevice* stdEntry(const char* name, size_t len) {
    for (const IODevice& d : kVmStdFileDevices)
        if (std::strlen(d.name) == len && std::memcmp(d.name, name, len) == 0) return &d;
    return nullptr;
}

// The size of the params block the copy gets: copyParams asked, or the host
// record of a device the embedding implements copied whole.
int paramsSize(VmContext* ctx, const IODevice& d) {
    if (!d.params || !d.procs) return 0;
    // Called without a destination, copyParams only answers the size. A negative answer is an
    // error that fsTableCopy passes on as null.
    if (d.procs->copyParams) return d.procs->copyParams(ctx, nullptr, nullptr);
    return d.procs == &hostFsDeviceProcs ? int(sizeof(HostFs)) : 0;
}

int copyParamsBlock(VmContext* ctx, const IODevice& d, void* to) {
    if (d.procs->copyParams) return d.procs->copyParams(ctx, to, d.params);
    std::memcpy(to, d.params, sizeof(HostFs));
    return int(sizeof(HostFs));
}

// The table ends at the entry with a null name; a null table counts as empty.
size_t tableCount(const IODevice* t) {
    size_t n = 0;
    while (t && t[n].name) ++n;
    return n;
}

}  // namespace

// The entries, their strings and their params go into one block, so a single memFree releases the
// copy. The first pass adds up the size and the later ones fill it in the same layout: any change
// to what is written must also be made in the sum.
IODevice* fsTableCopy(VmContext* ctx, const IODevice* table) {
    const size_t n = tableCount(table);
    size_t bytes = (n + 1) * sizeof(IODevice);
    for (size_t i = 0; i < n; ++i) {
        bytes += std::strlen(table[i].name) + 1;
        if (table[i].data && !(table[i].searchFlags & kDataNotText)) bytes += 512 + std::strlen(table[i].data) + 1;
        const int size = paramsSize(ctx, table[i]);
        if (size < 0) return nullptr;
        // Rounding up to 8 and adding 8 more leaves room to align the start wherever the text
        // before it ends. A block of 20 bytes reserves 24 + 8 = 32, one of 88 reserves 96.
        bytes += ((size_t(size) + 7) & ~size_t(7)) + 8;  // with its alignment
    }
    auto* copy = static_cast<IODevice*>(memAllocZero(ctx, bytes));
    if (!copy) return nullptr;
    char* text = reinterpret_cast<char*>(copy + n + 1);
    for (size_t i = 0; i < n; ++i) {
        copy[i] = table[i];
        // State belongs to the context that initialised the device, so the copy starts without
        // any.
        copy[i].state = nullptr;
        const size_t nl = std::strlen(table[i].name) + 1;
        std::memcpy(text, table[i].name, nl);
        copy[i].name = text;
        text += nl;
        if (table[i].data && !(table[i].searchFlags & kDataNotText)) {
            // Room for the per-context suffix that fsSuffixDevicePath may add.
            const size_t dl = std::strlen(table[i].data) + 1;
            std::memcpy(text, table[i].data, dl);
            copy[i].data = text;
            text += dl + 512;
        }
    }
    // The params come after all the strings, which end at arbitrary addresses, so each block is
    // first moved up to a multiple of 8.
    for (size_t i = 0; i < n; ++i) {
        const int size = paramsSize(ctx, table[i]);
        if (size > 0) {
            text = reinterpret_cast<char*>((uintptr_t(text) + 7) & ~uintptr_t(7));
            {
                if (copyParamsBlock(ctx, table[i], text) < 0) {
                    memFree(ctx, copy);
                    return nullptr;
                }
                copy[i].params = text;
                text += size;
            }
        }
    }
    copy[n].name = nullptr;
    return copy;
}

// Splits a list such as "Res=%lib%,Doc=/srv/doc" into two parallel arrays, prefixes and
// replacements. An item without '=' is dropped.
int fsParseAliases(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    const char* paths = g->config && g->config->resourcePaths ? g->config->resourcePaths : "";
    // One more than the number of commas is the most pairs there can be. The example above has one
    // comma, so 2 items and 3 slots in each array; the spare slot stays null and ends the walk in
    // fsMapPath.
    size_t items = 1;
    for (const char* p = paths; *p; ++p) items += *p == ',';
    const size_t len = std::strlen(paths);
    auto* keys = static_cast<char**>(memAllocZero(ctx, (items + 1) * sizeof(char*) * 2 + len + 1 + items));
    if (!keys) return E_VMerror;
    char** values = keys + items + 1;
    char* text = reinterpret_cast<char*>(values + items + 1);
    // The list is split in place, so it works on this copy and leaves the configuration's string
    // untouched.
    std::memcpy(text, paths, len + 1);
    size_t k = 0;
    for (char* item = text; item && *item;) {
        char* comma = std::strchr(item, ',');
        // The comma is cut before '=' is looked for; otherwise an item without one would find the
        // '=' of the next item.
        if (comma) *comma = 0;
        char* eq = std::strchr(item, '=');
        if (eq) {
            *eq = 0;
            keys[k] = item;
            values[k] = eq + 1;
            ++k;
        }
        item = comma ? comma + 1 : nullptr;
    }
    // The prefix array is the start of the block that also holds the replacements and the text, so
    // fsFreeAliases frees this pointer alone.
    g->pathPrefixes = keys;
    g->pathReplacements = values;
    return 0;
}

void fsFreeAliases(VmContext* ctx) {
    memFree(ctx, ctx->g->pathPrefixes);
    ctx->g->pathPrefixes = nullptr;
    ctx->g->pathReplacements = nullptr;
}

int fsInitDevices(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    // Aliases are parsed before the devices start, and every failure below has to free them again.
    int e = fsParseAliases(ctx);
    if (e) return e;
    const size_t n = tableCount(g->devices);
    for (size_t i = 0; i < n; ++i) {
        IODevice* d = &g->devices[i];
        if (!d->procs || !d->procs->init) continue;
        e = d->procs->init(ctx, d);
        if (e) {
            // Undoes the start in reverse order, from the device before the failed one. The failed
            // device itself gets no term call.
            for (size_t j = i; j-- > 0;)
                if (g->devices[j].procs && g->devices[j].procs->term) g->devices[j].procs->term(ctx, &g->devices[j]);
            fsFreeAliases(ctx);
            return e;
        }
    }
    // Drops a list built earlier, since the parameters it was sorted by may have changed during
    // init. The next name without a device rebuilds it.
    memFree(ctx, g->searchOrder);
    g->searchOrder = nullptr;
    g->devicesReady = 1;
    return 0;
}

void fsTermDevices(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    // Does nothing unless fsInitDevices succeeded, so a second call, or one after a failed start,
    // terminates no device twice.
    if (!g->devicesReady) return;
    memFree(ctx, g->searchOrder);
    g->searchOrder = nullptr;
    const size_t n = tableCount(g->devices);
    for (size_t i = 0; i < n; ++i)
        if (g->devices[i].procs && g->devices[i].procs->term) g->devices[i].procs->term(ctx, &g->devices[i]);
    fsFreeAliases(ctx);
    g->devicesReady = 0;
}

void fsFreeDeviceTable(VmContext* ctx) {
    // The search list points into this table, so fsTermDevices, which drops that list, has to run
    // first.
    memFree(ctx, ctx->g->devices);
    ctx->g->devices = nullptr;
}

IODevice* fsLookupDevice(IODevice* t, const char* name, size_t len) {
    for (size_t i = 0; t && t[i].name; ++i)
        if (std::strlen(t[i].name) == len && std::memcmp(t[i].name, name, len) == 0) return &t[i];
    return nullptr;
}

IODevice* fsFindDevice(VmContext* ctx, const char* name) {
    return name ? fsLookupDevice(ctx->g->devices, name, std::strlen(name)) : nullptr;
}

// A configured table replaces the built-in one entirely. The name may lack its closing percent
// sign: "%stdout" has length 7 and matches the 8 characters of "%stdout%". The name must not be
// null.
const VmStdFileParams* fsFindStdFileParams(VmContext* ctx, const char* name) {
    const VmStdFileParams* t = ctx->g->config && ctx->g->config->stdFileParams ? ctx->g->config->stdFileParams : kVmStdFileParams;
    const size_t len = std::strlen(name);
    for (; t->name; ++t) {
        const size_t el = std::strlen(t->name);
        if ((el == len && std::memcmp(t->name, name, len) == 0) ||
            (el == len + 1 && t->name[len] == '%' && std::memcmp(t->name, name, len) == 0))
            return t;
    }
    return nullptr;
}

// Asks each device for its parameters and lists the searchable ones by ascending SearchOrder. An
// existing array is refilled in place, and it has a slot for every device plus the null end.
int fsSearchOrder(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    const size_t n = tableCount(g->devices);
    if (!g->searchOrder) {
        g->searchOrder = static_cast<IODevice**>(memAllocZero(ctx, (n + 1) * sizeof(IODevice*)));
        if (!g->searchOrder) return E_VMerror;
    }
    auto* orders = static_cast<int32_t*>(memAlloc(ctx, (n + 1) * sizeof(int32_t)));
    VmDict* scratch = orders ? vmNewDict(ctx, 16, 8) : nullptr;
    if (!scratch) {
        memFree(ctx, orders);
        return E_VMerror;
    }
    const VmValue kSearchable = nameFromCString(ctx, "Searchable"), kOrder = nameFromCString(ctx, "SearchOrder");
    size_t count = 0;
    int e = 0;
    for (size_t i = 0; i < n && !e; ++i) {
        IODevice* d = &g->devices[i];
        if (!d->procs || !d->procs->getParams) continue;
        // The same dictionary serves every device, so the last answers are removed first; a device
        // that sets neither key would otherwise inherit its predecessor's.
        dictUndef(ctx, scratch, kSearchable);
        dictUndef(ctx, scratch, kOrder);
        const int r = d->procs->getParams(ctx, d, scratch);
        // A device that does not implement parameters is just left out of the search, while
        // another error stops the scan and is returned.
        if (r == E_unimplemented) continue;
        if (r) {
            e = r;
            break;
        }
        const VmValue s = dictGet(ctx, scratch, kSearchable), o = dictGet(ctx, scratch, kOrder);
        if (vmLiteral(s) == VM_TRUE && vmIsInt(o)) {
            size_t at = count;
            // Insertion sort on two arrays in step. The strict comparison keeps devices with equal
            // orders in table order: A=1, B=0, C=1 gives B, A, C.
            while (at > 0 && orders[at - 1] > vmIntOf(o)) {
                orders[at] = orders[at - 1];
                g->searchOrder[at] = g->searchOrder[at - 1];
                --at;
            }
            orders[at] = vmIntOf(o);
            g->searchOrder[at] = d;
            ++count;
        }
    }
    g->searchOrder[count] = nullptr;
    objRelease(ctx, vmVal(scratch));
    memFree(ctx, orders);
    return e;
}

// "%ram%dir/a" gives "dir/a". A prefix that is never closed, as in "%stdin", gives the empty end
// of the name.
const char* fsSkipDevicePrefix(const char* name) {
    if (!name || name[0] != '%') return name;
    const char* end = std::strchr(name + 1, '%');
    return end ? end + 1 : name + std::strlen(name);
}

int fsSuffixDevicePath(IODevice* t, char* buffer, size_t size, const char* deviceName, int number, const char** old) {
    for (int i = 0; t && t[i].name; ++i) {
        if (std::strcmp(t[i].name, deviceName) != 0) continue;
        if (old) *old = t[i].data;
        // The old path is read while the buffer is written, so the two must not overlap. With the
        // path "/var/job" and number 3 the device gets "/var/job/3".
        std::snprintf(buffer, size, "%s/%d", t[i].data ? t[i].data : "", number);
        // The device now points at the caller's buffer, which must live as long as the table uses
        // it. The pointer handed out through old lets the caller put the former path back.
        t[i].data = buffer;
        return i;
    }
    return -1;
}

// The result is either the name itself or the context's one pathBuffer, which the next call may
// overwrite. Callers therefore copy it before they map another name or call a device.
const char* fsMapPath(VmContext* ctx, const char* name) {
    VmGlobals* g = ctx->g;
    if (name[0] == '%') {
        if (std::strchr(name + 1, '%')) return name;
        // Closes a bare device name, so "%ram" becomes "%ram%" and can match a table entry.
        std::snprintf(g->pathBuffer, sizeof g->pathBuffer, "%s%%", name);
        return g->pathBuffer;
    }
    const char* slash = std::strchr(name, '/');
    if (!slash) return name;
    // Absolute names are never replaced by an alias. The %os% device decides what is absolute if
    // it can; otherwise a leading slash does.
    if (IODevice* os = fsFindDevice(ctx, "%os%")) {
        if (os->procs && os->procs->isAbsolute ? os->procs->isAbsolute(ctx, os, name) : name[0] == '/') return name;
    } else if (name[0] == '/') {
        return name;
    }
    // Only a whole first component can match a prefix: "Res" applies to "Res/a" but not to
    // "Res2/a".
    const size_t first = size_t(slash - name);
    for (size_t i = 0; g->pathPrefixes && g->pathPrefixes[i]; ++i) {
        if (std::strlen(g->pathPrefixes[i]) == first && std::memcmp(g->pathPrefixes[i], name, first) == 0) {
            const char* rep = g->pathReplacements[i];
            const size_t rl = std::strlen(rep);
            // After a replacement that ends in a device prefix the slash is dropped. "Res/a"
            // becomes "%lib%a" with "%lib%", but "/opt/res/a" with "/opt/res".
            const char* rest = rl && rep[rl - 1] == '%' ? slash + 1 : slash;
            std::snprintf(g->pathBuffer, sizeof g->pathBuffer, "%s%s", rep, rest);
            return g->pathBuffer;
        }
    }
    return name;
}

// Starts a walk when given a name and continues it when given null, with *index as its position.
// An index of -1 means there is no further device to try, either because the name selected one
// device or because the list has ended.
IODevice* fsDeviceForPath(VmContext* ctx, const char* name, int* index) {
    VmGlobals* g = ctx->g;
    if (!name) {
        if (*index < 0 || !g->searchOrder || !g->searchOrder[*index]) {
            *index = -1;
            return nullptr;
        }
        // Returning the last device leaves the index at its place; only the following call meets
        // the null end and sets -1.
        ++*index;
        IODevice* d = g->searchOrder[*index];
        if (!d) *index = -1;
        return d;
    }
    *index = -1;
    if (name[0] == '%') {
        const char* end = std::strchr(name + 1, '%');
        const size_t len = end ? size_t(end - name) + 1 : std::strlen(name) + 1;
        if (IODevice* d = fsLookupDevice(g->devices, name, len)) return d;
        // A name missing from the context's table may still be a standard file. That entry comes
        // from a shared constant table, so callers must not write to it.
        return const_cast<IODevice*>(stdEntry(name, len));
    }
    if (name[0]) {
        IODevice* os = fsFindDevice(ctx, "%os%");
        // An absolute name goes to %os% alone and is not tried on the search list.
        if (os && (os->procs && os->procs->isAbsolute ? os->procs->isAbsolute(ctx, os, name) : name[0] == '/'))
            return os;
    }
    // The list is built on first use, here after the names that need no search have been dealt
    // with.
    if (!g->searchOrder && fsSearchOrder(ctx) != 0) return nullptr;
    if (!g->searchOrder || !g->searchOrder[0]) return nullptr;
    *index = 0;
    return g->searchOrder[0];
}

// A name whose ".." components lead above the device's root.
bool fsNameClimbsOut(const char* name) {
    const char* p = fsSkipDevicePrefix(name);
    // Depth counts the components below the root, and falling under zero at any point is enough.
    // "a/../b" goes 1, 0, 1 and stays inside; "a/../../b" goes 1, 0, -1 and climbs out. Both
    // slashes separate, while empty parts and "." count for nothing.
    int depth = 0;
    while (*p) {
        const char* e = p;
        while (*e && *e != '/' && *e != '\\') ++e;
        const size_t n = size_t(e - p);
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            if (--depth < 0) return true;
        } else if (n > 0 && !(n == 1 && p[0] == '.')) {
            ++depth;
        }
        p = *e ? e + 1 : e;
    }
    return false;
}

namespace {
// Host-backed devices see no name that leaves their root.
inline bool refusedName(const IODevice* d, const char* name) { return fsDeviceIsHostBacked(d) && fsNameClimbsOut(name); }
}  // namespace

namespace {
// The walk of an open over the devices a name selects, each open timed into the job.
// Temporary files are the interpreter's own: restricted runs keep them.
VmValue openNamed(VmContext* ctx, const char* name, int mode, int permissions, int bufferSize, bool temporary) {
    if (!name) return VmValue(E_undefinedfilename);
    // Looks at the name as given, before an alias can replace its first component.
    if (fsHasParentRef(ctx, name)) return VmValue(E_invalidfileaccess);
    const char* mapped = fsMapPath(ctx, name);
    char local[1024];
    std::snprintf(local, sizeof local, "%s", mapped);
    int idx;
    // Tries the devices in turn until one gives something other than E_undefinedfilename. Only
    // that code means "look further"; a refusal or a device without an open procedure ends the
    // walk.
    for (IODevice* d = fsDeviceForPath(ctx, local, &idx); d; d = fsDeviceForPath(ctx, nullptr, &idx)) {
        if (!d->procs || !d->procs->open) return VmValue(E_undefinedfilename);
        if (refusedName(d, local)) return VmValue(E_invalidfileaccess);
        // The refusal depends on the mode bits, so plain reading from a host-backed device stays
        // possible in a restricted run.
        if (!temporary && (mode & (FM_WRITE | FM_APPEND | FM_CREATE | FM_TRUNCATE | FM_DELETE)) &&
            fsDeviceIsHostBacked(d) && vmRestrictedRefusesHostWrite(ctx))
            return VmValue(E_invalidfileaccess);
        // With I/O timing on, each open is added to the job's open time.
        int timing = 0;
        if (parIoTiming(&timing)) return VmValue(E_unregistered);
        // Adding zero first shows that the job's time can be recorded before a file is opened.
        // After the open a failure could no longer be returned without dropping the file, so that
        // result is ignored.
        if (timing && parAddOpenTime(ctx, 0)) return VmValue(E_unregistered);
        const uint32_t start = osTickCount();
        const VmValue r = d->procs->open(ctx, d, local, local, mode, permissions, bufferSize);
        // Subtracting in 32 bits stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
        // gives 0x20, or 32 ticks.
        if (timing) parAddOpenTime(ctx, int64_t(uint32_t(osTickCount() - start)));
        if (r != VmValue(E_undefinedfilename) || idx < 0) return r;
    }
    return VmValue(E_undefinedfilename);
}
}  // namespace

VmValue fsOpenFile(VmContext* ctx, const char* name, int mode, int permissions) {
    return openNamed(ctx, name, mode, permissions, 16384, false);
}

VmValue fsOpenTempFile(VmContext* ctx, const char* name, int bufferSize) {
    // Zero asks for the default size and -1 for a size of 0. The order matters: with the two lines
    // swapped, -1 would end up as 16384.
    if (bufferSize == 0) bufferSize = 16384;
    if (bufferSize == -1) bufferSize = 0;
    // The last argument lifts only the restricted-run refusal; names that climb out of a
    // host-backed root are still refused.
    return openNamed(ctx, name, 0x3B, 0666, bufferSize, true);
}

int fsDeleteFile(VmContext* ctx, const char* name) {
    char local[1024];
    std::snprintf(local, sizeof local, "%s", fsMapPath(ctx, name));
    int idx;
    // Deletes from the first device that knows the file. A device that cannot delete ends the
    // search with E_invalidfileaccess, so a file of the same name on a later device is not removed
    // in its place.
    for (IODevice* d = fsDeviceForPath(ctx, local, &idx); d; d = fsDeviceForPath(ctx, nullptr, &idx)) {
        if (!d->procs || !d->procs->deleteFile) return E_invalidfileaccess;
        if (refusedName(d, local) || (fsDeviceIsHostBacked(d) && vmRestrictedRefusesHostWrite(ctx))) return E_invalidfileaccess;
        const int r = d->procs->deleteFile(ctx, d, local);
        if (r != E_undefinedfilename || idx < 0) return r;
    }
    return E_undefinedfilename;
}

int fsFileStatus(VmContext* ctx, const char* name, int64_t* bytes, int64_t* pages, int64_t* referenced, int64_t* created,
                 int* isDirectory) {
    // Set before the search, so that a caller reading only the size does not see an old value when
    // no device fills it in.
    if (bytes) *bytes = -1;
    char local[1024];
    std::snprintf(local, sizeof local, "%s", fsMapPath(ctx, name));
    int idx;
    for (IODevice* d = fsDeviceForPath(ctx, local, &idx); d; d = fsDeviceForPath(ctx, nullptr, &idx)) {
        // Unlike open and delete, a status query passes over devices without the procedure and
        // goes on with the list.
        if (!d->procs || !d->procs->status) {
            if (idx < 0) break;
            continue;
        }
        if (refusedName(d, local)) return E_invalidfileaccess;
        const int r = d->procs->status(ctx, d, local, bytes, pages, referenced, created, isDirectory);
        if (r != E_undefinedfilename || idx < 0) return r;
    }
    return E_undefinedfilename;
}

int fsRenameFile(VmContext* ctx, const char* oldName, const char* newName) {
    char newLocal[1024], oldLocal[1024];
    // Both names may be mapped into the same pathBuffer, so the first is copied out before the
    // second is mapped.
    std::snprintf(newLocal, sizeof newLocal, "%s", fsMapPath(ctx, newName));
    std::snprintf(oldLocal, sizeof oldLocal, "%s", fsMapPath(ctx, oldName));
    int idx;
    IODevice* oldDev = nullptr;
    // First finds the device that holds the old file. The null pointers ask only whether it
    // exists.
    for (IODevice* d = fsDeviceForPath(ctx, oldLocal, &idx); d; d = fsDeviceForPath(ctx, nullptr, &idx)) {
        if (!d->procs || !d->procs->status) {
            if (idx < 0) break;
            continue;
        }
        const int r = d->procs->status(ctx, d, oldLocal, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (r == 0) {
            oldDev = d;
            break;
        }
        if (r != E_undefinedfilename || idx < 0) return r;
    }
    if (!oldDev) return E_undefinedfilename;
    // The new name is tested for climbing out whatever device it will land on, since the target is
    // not known yet.
    if (refusedName(oldDev, oldLocal) || fsNameClimbsOut(newLocal) ||
        (fsDeviceIsHostBacked(oldDev) && vmRestrictedRefusesHostWrite(ctx)))
        return E_invalidfileaccess;
    IODevice* target = nullptr;
    IODevice* os = fsFindDevice(ctx, "%os%");
    // A relative new name stays on the old file's device. Only a name with a device prefix, or one
    // that %os% calls absolute, selects a target of its own.
    const bool absolute = newLocal[0] == '%' ||
                          (os && (os->procs && os->procs->isAbsolute ? os->procs->isAbsolute(ctx, os, newLocal) : newLocal[0] == '/'));
    if (absolute) {
        // A device where the new name already exists is preferred; failing that, the first one
        // that reported the name as unknown is taken.
        IODevice* firstFree = nullptr;
        for (IODevice* d = fsDeviceForPath(ctx, newLocal, &idx); d; d = fsDeviceForPath(ctx, nullptr, &idx)) {
            if (d->procs && d->procs->status) {
                const int r = d->procs->status(ctx, d, newLocal, nullptr, nullptr, nullptr, nullptr, nullptr);
                if (r == 0) {
                    target = d;
                    break;
                }
                if (r == E_undefinedfilename && !firstFree) firstFree = d;
            }
            if (idx < 0) break;
        }
        if (!target) target = firstFree;
    }
    // A device can rename by itself only within its own kind, which is recognised by the same
    // procedure table. A null target stands for the old device.
    if (oldDev->procs->rename && (!target || target->procs == oldDev->procs)) {
        const int r = oldDev->procs->rename(ctx, oldDev, oldLocal, target, newLocal);
        if (r == VM_NOTHANDLED) return 0;
        // A refused name stays refused: the copy would open it truncating,
        // which wipes a directory of that name.
        if (r == E_invalidfileaccess) return r;
    }
    // From here the file is moved by copying: open both, copy, flush, and only then delete the old
    // one.
    IODevice* to = target ? target : oldDev;
    // The earlier check covered the old device only. A move from %ram% to a host-backed device is
    // caught here, before the output is created.
    if (fsDeviceIsHostBacked(to) && vmRestrictedRefusesHostWrite(ctx)) return E_invalidfileaccess;
    if (!oldDev->procs->open || !to->procs || !to->procs->open) return E_invalidfileaccess;
    const VmValue in = oldDev->procs->open(ctx, oldDev, oldLocal, oldLocal, FM_READ, 0, 16384);
    if (vmIsCode(in)) return int(in);
    const VmValue out = to->procs->open(ctx, to, newLocal, newName, 0x1A, 0666, 16384);
    if (vmIsCode(out)) {
        objRelease(ctx, in);
        return int(out);
    }
    int e = fileCopyToFile(ctx, vmFileOf(in), out);
    // Flushing explicitly brings a late write error to light while the old file still exists.
    // Releasing the stream would give no result to test.
    if (!e) e = fileFlushBuffer(ctx, vmFileOf(out));
    objRelease(ctx, in);
    objRelease(ctx, out);
    if (e) return e;
    // The outcome of the deletion is the outcome of the rename. If the old file cannot be deleted,
    // the caller gets an error although the new file has been written.
    return oldDev->procs->deleteFile ? oldDev->procs->deleteFile(ctx, oldDev, oldLocal) : E_invalidfileaccess;
}

int fsReleaseMemory(VmContext* ctx) {
    // A context without devices answers 1. Otherwise every device is asked even after one fails,
    // and the first nonzero result is kept.
    if (!ctx || !ctx->g || !ctx->g->devices) return 1;
    int result = 0;
    for (IODevice* d = ctx->g->devices; d->name; ++d)
        if (d->procs && d->procs->releaseMemory) {
            const int r = d->procs->releaseMemory(ctx, d);
            if (r && !result) result = r;
        }
    return result;
}

int fsHasRamDevice(VmContext* ctx) { return fsFindDevice(ctx, "%ram%") != nullptr; }

int fsHasParentRef(VmContext* ctx, const char* name) {
    // The test applies only while bit 2 of the configured flags is set; without a configuration no
    // name is refused here.
    return ctx->g->config && (ctx->g->config->flags & 2) && std::strstr(name, "../") != nullptr;
}

namespace {
// The classes are 1 for an ordinary character, 2 for the escape, 3 for one character, 4 for any
// run and 5 for a slash. A device may classify a character itself, and its 0 means the defaults
// apply. matchAt gives class 5 no special treatment, so a star also runs across slashes.
int charClass(VmContext* ctx, IODevice* dev, const char* c) {
    if (dev && dev->procs && dev->procs->charClass) {
        const int k = dev->procs->charClass(ctx, dev, c);
        if (k) return k;
    }
    switch (*c) {
    case '*': return 4;
    case '?': return 3;
    case '\\': return 2;
    case '/': return 5;
    default: return 1;
    }
}

const char* nextChar(VmContext* ctx, IODevice* dev, const char* c) {
    // A device can step over characters of several bytes. The default moves one byte and stays on
    // a terminating zero.
    if (dev && dev->procs && dev->procs->nextChar) {
        if (const char* n = dev->procs->nextChar(ctx, dev, c)) return n;
    }
    return *c ? c + 1 : c;
}

int matchAt(VmContext* ctx, IODevice* dev, const char* t, const char* te, const char* n, const char* ne, int depth) {
    // Each star that is not last adds a level of recursion, so a template nested deeper than 64
    // counts as no match.
    if (depth > 64) return 0;
    while (t < te) {
        const int k = charClass(ctx, dev, t);
        // The star is handled before the end of the name is tested, because it may stand for
        // nothing: "ab*" matches "ab".
        if (k == 4) {
            const char* tn = nextChar(ctx, dev, t);
            if (tn >= te) return 1;
            // Tries the rest of the template at every position, including the empty end. For "a*c"
            // and "abc" the rest "c" fails at "b" and matches at the last character. Leaving at ne
            // keeps the step from running past the name.
            for (const char* p = n; p <= ne; p = nextChar(ctx, dev, p)) {
                if (matchAt(ctx, dev, tn, te, p, ne, depth + 1)) return 1;
                if (p == ne) break;
            }
            return 0;
        }
        if (n >= ne) break;
        if (k == 3) {
            t = nextChar(ctx, dev, t);
            n = nextChar(ctx, dev, n);
            continue;
        }
        // The escape itself is skipped and the character after it is compared literally, so an
        // escaped star matches only a star. An escape that ends the template matches nothing.
        if (k == 2) t = nextChar(ctx, dev, t);
        if (t >= te) return 0;
        const char* tn = nextChar(ctx, dev, t);
        const char* nn = nextChar(ctx, dev, n);
        // Characters may differ in byte length, so the lengths are compared before the bytes; this
        // also keeps memcmp within the name's character.
        if (tn - t != nn - n || std::memcmp(t, n, size_t(tn - t)) != 0) return 0;
        t = tn;
        n = nn;
    }
    // The template is used up or the name has ended. Left-over name means no match, and so does a
    // left-over template character other than a star: "ab?" does not match "ab".
    if (n < ne) return 0;
    while (t < te) {
        if (charClass(ctx, dev, t) != 4) return 0;
        t = nextChar(ctx, dev, t);
    }
    return 1;
}
}  // namespace

// Answers 1 for a match of the whole name and 0 otherwise. Both end pointers are exclusive, and
// dev may be null, which leaves the default character rules.
int fsMatchTemplate(VmContext* ctx, IODevice* dev, const char* tmpl, const char* tmplEnd, const char* name,
                    const char* nameEnd) {
    return matchAt(ctx, dev, tmpl, tmplEnd, name, nameEnd, 0);
}

