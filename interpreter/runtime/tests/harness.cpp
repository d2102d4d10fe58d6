#include "harness.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "vmpar.h"

namespace vmtest {

namespace {
VmInitParams& initParams() {
    static VmInitParams p{};
    return p;
}
}  // namespace

void setInitParams(const VmInitParams& params) { initParams() = params; }

void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // An SDK instance of the same test may have set the process up first.
        const int e = vmInitialise(&initParams());
        if (e != 0 && e != E_unregistered) std::abort();
    });
}

namespace {

struct Hooks {
    Job* job;
    JobOptions options;
};

void onMessage(VmContext*, const char* text, int32_t length, VmConfig* cfg) {
    auto* h = static_cast<Hooks*>(cfg->userData);
    if (text && length > 0) {
        h->job->messages.append(text, size_t(length));
        h->job->messageList.emplace_back(text, size_t(length));
    }
}

void onOutput(VmContext*, const char* data, int32_t length, VmConfig* cfg) {
    auto* h = static_cast<Hooks*>(cfg->userData);
    if (data && length > 0) h->job->output.append(data, size_t(length));
}

void onState(VmContext*, int state, VmConfig* cfg) { static_cast<Hooks*>(cfg->userData)->job->states.push_back(state); }

const char* onStartFile(VmContext* ctx) { return static_cast<Hooks*>(ctx->g->config->userData)->options.startFile; }

int64_t onRamSize(VmContext* ctx, VmConfig*, void*, void*) {
    auto* h = static_cast<Hooks*>(ctx->g->config->userData);
    return h->options.ramSize ? h->options.ramSize() : 0;
}

VmConfig* setup(VmConfig* cfg, void* user) {
    cfg->userData = user;
    cfg->messageHook = onMessage;
    cfg->outputHook = onOutput;
    cfg->stateHook = onState;
    auto* h = static_cast<Hooks*>(user);
    if (h->options.startFile) cfg->startFileHook = onStartFile;
    if (h->options.setup) h->options.setup(cfg);
    if (h->options.ramSize) cfg->ramSizeHook = onRamSize;
    return cfg;
}

const IODevice kNoDevices[] = {{nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};

std::string escaped(const uint8_t* p, size_t n) {
    std::string s = "(";
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = p[i];
        if (c == '\\') {
            s += '\\';
            s += char(c);
        } else if (c < 32 || c >= 127) {
            char b[8];
            std::snprintf(b, sizeof b, "\\%03o", c);
            s += b;
        } else {
            s += char(c);
        }
    }
    return s + ")";
}

}  // namespace

Job::Job(const JobOptions& options) : m_options(options) {
    initialiseOnce();
    auto* h = new Hooks{this, options};
    ctx = vmCreateContext(nullptr, setup, h);
    if (!ctx) std::abort();
    vmAttachThread(ctx);
    if (vmStart(ctx, options.devices ? options.devices : kNoDevices) != 0) std::abort();
    // Runs the start-up command so that tests see the job waiting for input.
    vmSendInput(ctx, "", 0);
    clearStack();
}

Job::~Job() { destroy(); }

void Job::destroy() {
    if (!ctx) return;
    auto* h = static_cast<Hooks*>(ctx->g->config->userData);
    vmDestroyContext(&ctx, 0, 1, nullptr);
    delete h;
}

void Job::reset() {
    vmDestroyContext(&ctx, 1, 1, m_options.devices ? m_options.devices : kNoDevices);
    vmSendInput(ctx, "", 0);
    clearStack();
}

void Job::run(const std::string& text) { runRaw(text + "\n"); }

void Job::runRaw(const std::string& text) {
    // The job may keep a pointer into the text until it returns; it copies what it has not consumed.
    m_inputs.push_back(text);
    vmSendInput(ctx, m_inputs.back().data(), int32_t(m_inputs.back().size()));
}

void Job::end() { vmEndInput(ctx); }

std::string show(VmContext* ctx, VmValue v, int depth) {
    char b[64];
    if (vmIsInt(v)) {
        std::snprintf(b, sizeof b, "%d", vmIntOf(v));
        return b;
    }
    if (!vmIsHeap(v)) {
        const VmValue l = vmLiteral(v);
        const bool x = v & VM_EXECBIT;
        if (l == VM_TRUE) return "true";
        if (l == VM_FALSE) return "false";
        if (l == VM_NULL) return x ? "null(x)" : "null";
        if (l == VM_MARK) return x ? "-mark(x)-" : "-mark-";
        if (vmIsName(l)) return (x ? "" : "/") + std::string(nameText(l), nameLength(l));
        std::snprintf(b, sizeof b, "-code %d-", int(v));
        return b;
    }
    VmObject* o = vmObj(v);
    switch (o->type) {
    case VT_REAL: {
        if (o->attrs & A_INT64) {
            std::snprintf(b, sizeof b, "%lld#", static_cast<long long>(vmRealOf(v)->i));
            return b;
        }
        std::snprintf(b, sizeof b, "%.9g", double(vmRealOf(v)->f));
        std::string s = b;
        if (s.find_first_of(".enai") == std::string::npos) s += ".0";
        return s;
    }
    case VT_STRING: return escaped(vmStr(v)->chars, size_t(o->length));
    case VT_ARRAY: {
        if (depth > 4) return "[...]";
        const bool x = o->attrs & A_EXEC;
        std::string s = x ? "{" : "[";
        for (int32_t i = 0; i < o->length; ++i) {
            if (i) s += " ";
            s += show(ctx, objArrayGet(vmArr(v), i), depth + 1);
        }
        return s + (x ? "}" : "]");
    }
    case VT_DICT: return "-dict-";
    case VT_OPERATOR: return vmIsName(vmOpOf(v)->name) ? "--" + std::string(nameText(vmOpOf(v)->name)) + "--" : "--op--";
    case VT_FILE: return "-file-";
    case VT_SAVE: return "-save-";
    default: return "-obj-";
    }
}

std::string Job::stack() const {
    std::string s;
    for (VmValue* p = ctx->base; p <= ctx->top; ++p) {
        if (!s.empty()) s += " ";
        s += show(ctx, *p);
    }
    return s;
}

void Job::clearStack() { vmPop(ctx, int(vmStackCount(ctx))); }

std::string Job::errorEntry(const char* key) const {
    if (!ctx->dollarError) return "";
    const VmValue v = dictGet(ctx, ctx->dollarError, nameFromCString(ctx, key));
    return v == VM_EMPTY ? "" : show(ctx, v);
}

// --- The memory device -------------------------------------------------------------------

namespace {

const MemoryFile* findFile(IODevice* dev, const char* name) {
    const char* rel = fsSkipDevicePrefix(name);
    for (const auto* f = static_cast<const MemoryFile*>(dev->params); f && f->name; ++f)
        if (std::strcmp(f->name, rel) == 0) return f;
    return nullptr;
}

int memFill(VmContext*, VmFile* file, uint8_t* buffer, int32_t count) {
    FileStream* s = file->stream;
    auto* f = static_cast<const MemoryFile*>(s->priv);
    const int64_t len = int64_t(std::strlen(f->text));
    if (buffer) {
        const int64_t left = len - s->basePos;
        const int32_t n = int32_t(count < left ? count : left);
        std::memcpy(buffer, f->text + s->basePos, size_t(n > 0 ? n : 0));
        s->basePos += n;
        return n;
    }
    // Serves the text 7 bytes at a time so that tokens cross buffer refills.
    const int64_t pos = s->basePos + (s->cur - s->base);
    if (pos >= len) {
        s->flags |= FS_EOD;
        return -1;
    }
    const int32_t n = int32_t(len - pos < 7 ? len - pos : 7);
    std::memcpy(s->base, f->text + pos, size_t(n));
    s->basePos = pos;
    s->cur = s->base;
    s->avail = n;
    return 1;
}

int memClose(VmContext*, VmFile*, int) { return 1; }

VmValue memOpen(VmContext* ctx, IODevice* dev, const char* name, const char*, int mode, int, int) {
    const MemoryFile* f = findFile(dev, name);
    if (!f) return VmValue(E_undefinedfilename);
    if (mode & (FM_WRITE | FM_APPEND)) return VmValue(E_invalidfileaccess);
    const VmValue fv = fileNew(ctx, name, -1, FM_READ, 16);
    if (vmIsCode(fv)) return fv;
    FileStream* s = vmFileOf(fv)->stream;
    s->kind = SK_FILTER;  // read through its buffer
    s->priv = const_cast<MemoryFile*>(f);
    s->fill = memFill;
    s->close = memClose;
    return fv;
}

int memStatus(VmContext*, IODevice* dev, const char* name, int64_t* bytes, int64_t*, int64_t*, int64_t*, int*) {
    const MemoryFile* f = findFile(dev, name);
    if (!f) return E_undefinedfilename;
    if (bytes) *bytes = int64_t(std::strlen(f->text));
    return 0;
}

}  // namespace

const IODeviceProcs kMemoryDeviceProcs = {nullptr, nullptr, memOpen, memStatus, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace vmtest
