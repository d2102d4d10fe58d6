// The device and file-name operators: deletefile, renamefile, status,
// filenameforall, the device-parameter operators, devforall and friends.
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "vmprivate.h"

namespace {

constexpr size_t kMaxFileName = 1024;

int nameOperand(VmContext* ctx, VmValue s, char* out) {
    if (!vmIsType(s, VT_STRING)) return E_typecheck;
    const int32_t n = vmObj(s)->length;
    if (size_t(n) > kMaxFileName) return E_undefinedfilename;
    std::memcpy(out, vmStr(s)->chars, size_t(n));
    out[n] = 0;
    if (fsHasParentRef(ctx, out)) return E_invalidfileaccess;
    return 0;
}

int opDeletefile(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    char name[kMaxFileName + 1];
    if (int e = nameOperand(ctx, vmArg(ctx, 0), name)) return e;
    if (int e = fsDeleteFile(ctx, name)) return e;
    vmPop(ctx, 1);
    return 0;
}

int opRenamefile(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    char from[kMaxFileName + 1], to[kMaxFileName + 1];
    if (!vmIsType(vmArg(ctx, 0), VT_STRING) || !vmIsType(vmArg(ctx, 1), VT_STRING)) return E_typecheck;
    if (int e = nameOperand(ctx, vmArg(ctx, 1), from)) return e;
    if (int e = nameOperand(ctx, vmArg(ctx, 0), to)) return e;
    if (int e = fsRenameFile(ctx, from, to)) return e;
    vmPop(ctx, 2);
    return 0;
}

int opStatus(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue v = vmArg(ctx, 0);
    if (vmIsType(v, VT_FILE)) {
        const bool open = vmFileOf(v)->stream && !(vmFileOf(v)->stream->flags & FS_CLOSED);
        vmPop(ctx, 1);
        return vmPush(ctx, vmBool(open));
    }
    char name[kMaxFileName + 1];
    if (int e = nameOperand(ctx, v, name)) return e;
    int64_t bytes = -1, pages = 0, referenced = 0, created = 0;
    int dir = 0;
    const int e = fsFileStatus(ctx, name, &bytes, &pages, &referenced, &created, &dir);
    if (e && e != E_undefinedfilename) return e;
    if (e || bytes < 0 || dir) {
        vmPop(ctx, 1);
        return vmPush(ctx, VM_FALSE);
    }
    if (ctx->top + 4 > ctx->limit && !vmGrowOperandStack(ctx, 4)) return ctx->growError;
    VmValue w[4];
    const int64_t vals[4] = {pages, bytes, referenced, created};
    for (int i = 0; i < 4; ++i) {
        if (int r = vmMakeInteger(ctx, vals[i], &w[i])) {
            for (int j = 0; j < i; ++j) objRelease(ctx, w[j]);
            return r;
        }
    }
    vmPop(ctx, 1);
    for (VmValue x : w) *++ctx->top = x;
    *++ctx->top = VM_TRUE;
    return 0;
}

// --- Device parameters ------------------------------------------------------------------------

int defaultParams(VmContext* ctx, VmDict* d) {
    int e = dictPutSysName(ctx, d, SN_Type, nameSystem(ctx, SN_FileSystem));
    if (!e) e = dictPutSysName(ctx, d, SN_Writeable, VM_TRUE);
    if (!e) e = dictPutSysName(ctx, d, SN_InitializeAction, vmInt(0));
    if (!e) e = dictPutSysName(ctx, d, SN_Searchable, VM_TRUE);
    if (!e) e = dictPutSysName(ctx, d, SN_HasNames, VM_TRUE);
    if (!e) e = dictPutSysName(ctx, d, SN_Mounted, VM_TRUE);
    if (!e) e = dictPutSysName(ctx, d, SN_Removable, VM_FALSE);
    if (!e) e = dictPutSysName(ctx, d, SN_SearchOrder, vmInt(50));
    if (!e) e = dictPutSysName(ctx, d, SN_BlockSize, vmInt(1024));
    if (!e) e = dictPutSysName(ctx, d, SN_Free, vmInt(1073741823));
    if (!e) e = dictPutSysName(ctx, d, SN_LogicalSize, vmInt(1073741823));
    if (!e) e = dictPutSysName(ctx, d, SN_PhysicalSize, vmInt(1073741823));
    return e;
}

// The parameters of the device (or standard-file entry) of that exact name.
int deviceParams(VmContext* ctx, VmValue s, VmDict** result) {
    if (!vmIsType(s, VT_STRING)) return E_typecheck;
    if (vmObj(s)->length == 0) return E_rangecheck;
    char name[kMaxFileName + 1];
    if (size_t(vmObj(s)->length) > kMaxFileName) return E_undefinedfilename;
    std::memcpy(name, vmStr(s)->chars, size_t(vmObj(s)->length));
    name[vmObj(s)->length] = 0;
    VmDict* d = nullptr;
    int e = 0;
    if (const VmStdFileParams* sp = fsFindStdFileParams(ctx, name)) {
        if (!(d = vmNewDict(ctx, 16, vmAllocGlobal(ctx)))) return E_VMerror;
        e = sp->getParams ? sp->getParams(ctx, d) : 0;
    } else {
        IODevice* dev = fsLookupDevice(ctx->g->devices, name, std::strlen(name));
        if (!dev) return E_undefinedfilename;
        if (!(d = vmNewDict(ctx, 16, vmAllocGlobal(ctx)))) return E_VMerror;
        e = dev->procs && dev->procs->getParams ? dev->procs->getParams(ctx, dev, d) : E_unimplemented;
        if (e == E_unimplemented) e = defaultParams(ctx, d);
    }
    if (e) {
        objRelease(ctx, vmVal(d));
        return e;
    }
    *result = d;
    return 0;
}

int opCurrentdevparams(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    VmDict* d;
    if (int e = deviceParams(ctx, vmArg(ctx, 0), &d)) return e;
    vmPop(ctx, 1);
    return vmPush(ctx, vmVal(d));
}

int setParams(VmContext* ctx, VmValue s, VmDict* d) {
    if (!vmIsType(s, VT_STRING)) return E_typecheck;
    if (vmObj(s)->length == 0) return E_rangecheck;
    if (vmRestrictedRefusesHostWrite(ctx)) return E_invalidaccess;
    if (int e = passwordCheckDict(ctx, d)) return e;
    char name[kMaxFileName + 1];
    if (size_t(vmObj(s)->length) > kMaxFileName) return E_undefinedfilename;
    std::memcpy(name, vmStr(s)->chars, size_t(vmObj(s)->length));
    name[vmObj(s)->length] = 0;
    if (const VmStdFileParams* sp = fsFindStdFileParams(ctx, name)) return sp->setParams ? sp->setParams(ctx, d) : 0;
    IODevice* dev = fsLookupDevice(ctx->g->devices, name, std::strlen(name));
    if (!dev) return E_undefinedfilename;
    int e = dev->procs && dev->procs->setParams ? dev->procs->setParams(ctx, dev, d) : 0;
    if (e == E_unimplemented) e = 0;
    if (e) return e;
    // The next relative name rebuilds the search list from the new parameters.
    memFree(ctx, ctx->g->searchOrder);
    ctx->g->searchOrder = nullptr;
    return 0;
}

int opSetdevparams(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    if (!vmIsType(vmArg(ctx, 0), VT_DICT)) return E_typecheck;
    if (int e = setParams(ctx, vmArg(ctx, 1), vmDictOf(vmArg(ctx, 0)))) return e;
    vmPop(ctx, 2);
    return 0;
}

int withParams(VmContext* ctx, VmValue name, std::initializer_list<std::pair<int, VmValue>> entries) {
    VmDict* d = vmNewDict(ctx, 4, vmAllocGlobal(ctx));
    if (!d) return E_VMerror;
    int e = 0;
    for (const auto& [k, v] : entries)
        if (!e) e = dictPutSysName(ctx, d, k, v);
    if (!e) e = setParams(ctx, name, d);
    objRelease(ctx, vmVal(d));
    return e;
}

int opDevmount(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    if (int e = withParams(ctx, vmArg(ctx, 0), {{SN_Mounted, VM_TRUE}})) return e;
    VmDict* d;
    if (int e = deviceParams(ctx, vmArg(ctx, 0), &d)) return e;
    const bool mounted = vmLiteral(dictGetSysName(ctx, d, SN_Mounted)) == VM_TRUE;
    objRelease(ctx, vmVal(d));
    vmPop(ctx, 1);
    return vmPush(ctx, vmBool(mounted));
}

int opDevdismount(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    if (int e = withParams(ctx, vmArg(ctx, 0), {{SN_Mounted, VM_FALSE}})) return e;
    vmPop(ctx, 1);
    return 0;
}

int opDevformat(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 3);
    const VmValue action = vmArg(ctx, 0), pages = vmArg(ctx, 1);
    if (!vmIsInt(action) || !vmIsNumber(pages)) return E_typecheck;
    if (int e = withParams(ctx, vmArg(ctx, 2), {{SN_LogicalSize, pages}, {SN_InitializeAction, vmInt(vmIntOf(action) + 1)}}))
        return e;
    vmPop(ctx, 3);
    return 0;
}

int opDevstatus(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    VmDict* d;
    const int e = deviceParams(ctx, vmArg(ctx, 0), &d);
    if (e == E_undefinedfilename) {
        vmPop(ctx, 1);
        return vmPush(ctx, VM_FALSE);
    }
    if (e) return e;
    if (ctx->top + 9 > ctx->limit && !vmGrowOperandStack(ctx, 9)) {
        objRelease(ctx, vmVal(d));
        return ctx->growError;
    }
    vmPop(ctx, 1);
    for (int k : {SN_Searchable, SN_Writeable, SN_HasNames, SN_Mounted, SN_Removable}) {
        const VmValue v = dictGetSysName(ctx, d, k);
        *++ctx->top = vmLiteral(v) == VM_TRUE ? VM_TRUE : VM_FALSE;
    }
    for (int k : {SN_SearchOrder, SN_Free, SN_LogicalSize}) {
        const VmValue v = dictGetSysName(ctx, d, k);
        if (vmIsInteger(v) || vmIsReal(v)) {
            objAddRef(v);
            *++ctx->top = v;
        } else {
            *++ctx->top = vmInt(0);
        }
    }
    *++ctx->top = VM_TRUE;
    objRelease(ctx, vmVal(d));
    return 0;
}

// --- Name walks: devforall and filenameforall -------------------------------------------------------

// Names gathered before the procedure runs, so that the procedure may use the devices freely.
struct NameList {
    std::vector<std::string> names;
    size_t next = 0;
};

struct WalkData {
    VmValue proc;
    VmValue scratch;
    NameList* list;
};

int walkControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<WalkData>(f);
    if (code == 0 || code == 1) {
        objRelease(f->ctx, d->proc);
        objRelease(f->ctx, d->scratch);
        d->proc = d->scratch = 0;
        delete d->list;
        d->list = nullptr;
    }
    return 1;
}

VmValue walkStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<WalkData>(f);
    if (!d->list || d->list->next >= d->list->names.size()) return 0;
    const std::string& n = d->list->names[d->list->next++];
    VmString* scratch = vmStr(d->scratch);
    if (int64_t(n.size()) > scratch->h.length) return VmValue(E_rangecheck);
    std::memcpy(scratch->chars, n.data(), n.size());
    VmString* sub = vmNewSubstring(ctx, int64_t(n.size()), scratch, 0);
    if (!sub) return VmValue(E_VMerror);
    if (int e = vmPush(ctx, vmVal(sub))) {
        objRelease(ctx, vmVal(sub));
        return VmValue(e);
    }
    return d->proc;
}

int pushWalk(VmContext* ctx, int frameName, NameList* list, int operands) {
    VmFrame* f = vmPushFrameNamed(ctx, walkStep, walkControl, FR_LOOP, frameName, sizeof(WalkData));
    if (vmFrameFailed(f)) {
        delete list;
        return vmFrameCode(f);
    }
    auto* d = vmFrameDataAs<WalkData>(f);
    d->scratch = vmArg(ctx, 0);
    d->proc = vmArg(ctx, 1);
    objAddRef(d->scratch);
    objAddRef(d->proc);
    d->list = list;
    vmPop(ctx, operands);
    return VM_PUSHED;
}

int checkWalkOperands(VmContext* ctx) {
    const VmValue scratch = vmArg(ctx, 0), proc = vmArg(ctx, 1);
    if (!vmIsType(scratch, VT_STRING)) return E_typecheck;
    if (!(vmObj(scratch)->attrs & A_WRITE)) return E_invalidaccess;
    if (!objIsProcedure(proc)) return E_typecheck;
    return 0;
}

int opDevforall(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    if (int e = checkWalkOperands(ctx)) return e;
    VmGlobals* g = ctx->g;
    if (!g->searchOrder)
        if (int e = fsSearchOrder(ctx)) return e;
    auto* list = new NameList;
    std::vector<IODevice*> searched;
    for (int i = 0; g->searchOrder && g->searchOrder[i]; ++i) {
        searched.push_back(g->searchOrder[i]);
        list->names.emplace_back(g->searchOrder[i]->name);
    }
    for (IODevice* d = g->devices; d && d->name; ++d) {
        bool seen = false;
        for (IODevice* s : searched) seen = seen || s == d;
        if (!seen) list->names.emplace_back(d->name);
    }
    const VmStdFileParams* t = g->config && g->config->stdFileParams ? g->config->stdFileParams : kVmStdFileParams;
    for (; t->name; ++t) list->names.emplace_back(t->name);
    return pushWalk(ctx, SN_at_devforall, list, 2);
}

int charClassOf(VmContext* ctx, IODevice* dev, const char* c) {
    if (dev && dev->procs && dev->procs->charClass)
        if (int k = dev->procs->charClass(ctx, dev, c)) return k;
    switch (*c) {
    case '*': return 4;
    case '?': return 3;
    case '\\': return 2;
    case '/': return 5;
    default: return 1;
    }
}

// Every name of one device root that matches the template, found level by level.
// `absolute`: the template's leading separator is its fixed directory's own.
void walkRoot(VmContext* ctx, IODevice* dev, int root, const std::string& tmpl, const std::string& prefix,
              const std::string& strip, NameList* out, bool absolute = false) {
    if (!dev->procs || !dev->procs->enumerate) return;
    // The fixed directory ends at the last separator before the first wildcard.
    size_t fixedEnd = std::string::npos;
    for (size_t i = 0; i < tmpl.size(); ++i) {
        const int k = charClassOf(ctx, dev, tmpl.c_str() + i);
        if (k == 2) {
            ++i;
            continue;
        }
        if (k == 3 || k == 4) break;
        if (k == 5) fixedEnd = i;
    }
    struct Item {
        std::string dir;
        char sep;
        std::string rest;
    };
    std::vector<Item> work;
    if (fixedEnd == std::string::npos)
        work.push_back({"", '/', tmpl});
    else
        work.push_back({tmpl.substr(0, absolute && fixedEnd == 0 ? 1 : fixedEnd), tmpl[fixedEnd], tmpl.substr(fixedEnd + 1)});
    size_t guard = 0;
    while (!work.empty() && ++guard < 100000 && out->names.size() < 100000) {
        Item it = std::move(work.back());
        work.pop_back();
        if (it.rest.empty()) {
            std::string n = it.dir;
            if (!strip.empty() && n.compare(0, strip.size(), strip) == 0) n = n.substr(strip.size());
            out->names.push_back(prefix + n);
            continue;
        }
        if (!it.dir.empty() && dev->procs->status) {
            int isDir = 0;
            if (dev->procs->status(ctx, dev, it.dir.c_str(), nullptr, nullptr, nullptr, nullptr, &isDir) || !isDir) continue;
        }
        size_t sep = 0;
        while (sep < it.rest.size() && charClassOf(ctx, dev, it.rest.c_str() + sep) != 5) ++sep;
        const std::string pattern = it.rest.substr(0, sep);
        const char nextSep = sep < it.rest.size() ? it.rest[sep] : it.sep;
        const std::string remaining = sep < it.rest.size() ? it.rest.substr(sep + 1) : "";
        dev->procs->enumerate(ctx, dev, -1, nullptr, nullptr, 0);
        std::vector<std::string> found;
        for (size_t n = 0; n < 100000; ++n) {
            const intptr_t r = dev->procs->enumerate(ctx, dev, root, it.dir.c_str(), pattern.c_str(), int(pattern.size()));
            if (r == 0 || vmIsCode(VmValue(uintptr_t(r)))) break;
            found.emplace_back(reinterpret_cast<const char*>(r));
        }
        dev->procs->enumerate(ctx, dev, -1, nullptr, nullptr, 0);
        // A directory that is the separator alone (an absolute root) takes no second one.
        const bool bare = it.dir.size() == 1 && it.dir[0] == it.sep;
        for (auto i = found.rbegin(); i != found.rend(); ++i)
            work.push_back({it.dir.empty() ? *i : bare ? it.dir + *i : it.dir + it.sep + *i, nextSep, remaining});
    }
}

int rootsOf(VmContext* ctx, IODevice* dev) {
    if (!dev->procs || !dev->procs->enumerate) return 0;
    const intptr_t r = dev->procs->enumerate(ctx, dev, -1, nullptr, nullptr, 0);
    return vmIsInt(VmValue(uintptr_t(r))) ? vmIntOf(VmValue(uintptr_t(r))) : 0;
}

int opFilenameforall(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 3);
    if (int e = checkWalkOperands(ctx)) return e;
    const VmValue tv = vmArg(ctx, 2);
    if (!vmIsType(tv, VT_STRING)) return E_typecheck;
    std::string tmpl(reinterpret_cast<const char*>(vmStr(tv)->chars), size_t(vmObj(tv)->length));
    auto* list = new NameList;
    VmGlobals* g = ctx->g;
    size_t percents = 0;
    for (char c : tmpl) percents += c == '%';
    const bool prefixed = tmpl.size() > 1 && tmpl[0] == '%' && tmpl.find('%', 1) != std::string::npos;
    if (percents > 0 && !(prefixed && percents == 2)) return pushWalk(ctx, SN_at_filenameforall, list, 3);
    if (prefixed) {
        const size_t end = tmpl.find('%', 1);
        const std::string devPattern = tmpl.substr(0, end + 1), rest = tmpl.substr(end + 1);
        for (IODevice* d = g->devices; d && d->name; ++d) {
            if (!fsMatchTemplate(ctx, nullptr, devPattern.data(), devPattern.data() + devPattern.size(), d->name,
                                 d->name + std::strlen(d->name)))
                continue;
            const int roots = rootsOf(ctx, d);
            for (int r = 0; r < roots; ++r) walkRoot(ctx, d, r, rest, d->name, "", list);
        }
        return pushWalk(ctx, SN_at_filenameforall, list, 3);
    }
    // A name %os% calls absolute is looked for there alone and reported as found.
    if (IODevice* os = fsFindDevice(ctx, "%os%")) {
        const bool absolute = !tmpl.empty() && (os->procs && os->procs->isAbsolute
                                                    ? os->procs->isAbsolute(ctx, os, tmpl.c_str()) != 0
                                                    : tmpl[0] == '/');
        if (absolute) {
            const int roots = rootsOf(ctx, os);
            for (int r = 0; r < roots; ++r) walkRoot(ctx, os, r, tmpl, "", "", list, true);
            return pushWalk(ctx, SN_at_filenameforall, list, 3);
        }
    }
    // Aliases of the first path component, then the search list; an alias
    // whose value names no device of the table ends the enumeration.
    const size_t slash = tmpl.find('/');
    const std::string first = tmpl.substr(0, slash);
    for (size_t i = 0; g->pathPrefixes && g->pathPrefixes[i]; ++i) {
        const char* key = g->pathPrefixes[i];
        if (!wildcardMatch(reinterpret_cast<const uint8_t*>(first.data()), first.size(),
                           reinterpret_cast<const uint8_t*>(key), std::strlen(key)))
            continue;
        const std::string value = g->pathReplacements[i];
        IODevice* dev = nullptr;
        for (IODevice* d = g->devices; d && d->name && !dev; ++d)
            if (value.compare(0, std::strlen(d->name), d->name) == 0) dev = d;
        if (!dev) return pushWalk(ctx, SN_at_filenameforall, list, 3);
        const std::string path = value.substr(std::strlen(dev->name));
        const std::string rewritten = path + (slash == std::string::npos ? "" : (path.empty() ? tmpl.substr(slash + 1) : tmpl.substr(slash)));
        const int roots = rootsOf(ctx, dev);
        const std::string strip = path.empty() ? "" : path + "/";
        for (int r = 0; r < roots; ++r) walkRoot(ctx, dev, r, rewritten, std::string(key) + "/", strip, list);
    }
    if (!g->searchOrder) fsSearchOrder(ctx);
    for (int i = 0; g->searchOrder && g->searchOrder[i]; ++i) {
        IODevice* d = g->searchOrder[i];
        const int roots = rootsOf(ctx, d);
        for (int r = 0; r < roots; ++r) walkRoot(ctx, d, r, tmpl, d->name, "", list);
    }
    return pushWalk(ctx, SN_at_filenameforall, list, 3);
}

int opIodeviceinstances(VmContext* ctx, VmOperator*) {
    static const char kText[] = "[{dup length string copy}bind 1024 string devforall]";
    VmString* s = vmNewStringFromC(ctx, kText);
    if (!s) return E_VMerror;
    s->h.attrs |= A_EXEC;
    if (int e = vmPush(ctx, vmVal(s))) {
        objRelease(ctx, vmVal(s));
        return e;
    }
    return opExec(ctx, nullptr);
}

}  // namespace

extern const VmOperatorDef kVmDeviceOperators[] = {
    {opDeletefile, SN_deletefile, 0},
    {opRenamefile, SN_renamefile, 0},
    {opStatus, SN_status, 0},
    {opFilenameforall, SN_filenameforall, 0},
    {opCurrentdevparams, SN_currentdevparams, 0},
    {opSetdevparams, SN_setdevparams, 0},
    {opDevforall, SN_devforall, 0},
    {opIodeviceinstances, SN_iodeviceinstances, 0},
    {opDevmount, SN_devmount, 0},
    {opDevdismount, SN_devdismount, 0},
    {opDevformat, SN_devformat, 0},
    {opDevstatus, SN_devstatus, 0},
    {nullptr, 0, 0},
};
