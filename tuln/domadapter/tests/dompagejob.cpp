/*
 * Runs a page or a piece of PostScript on a recording job and turns what reaches the device into
 * text that tests can compare. The constructor connects the hooks, makes the adapter state and
 * loads the procedures; after that, runWith clears the logs, pushes the object and runs the code.
 * Painting comes back as the trace, while captureControl writes the device's control requests to a
 * second log. It finds its job through a global pointer, so jobs must not overlap in time. The
 * destructor detaches the job again, and linesWith picks the lines a test cares about from either
 * log.
 */
#include "dompagejob.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "devices.h"
#include "kplerror.h"
#include "vmcore.h"

using namespace KPL;

namespace domadaptertest {

namespace {

// Gives back the reference a host object's block holds. The pointer is cleared before the release,
// so a second call on the same block does nothing.
int releaseHost(VmContext*, void* block, VmConfig*, size_t) {
    auto* host = static_cast<OrvoHostObject*>(block);
    if (IRCObject* o = host->object) {
        host->object = nullptr;
        o->release();
    }
    return 0;
}

int collectWarning(void* user, const char* function, const char* message) {
    static_cast<PageJob*>(user)->warnings.push_back(std::string(function) + ": " + message);
    return 0;
}

// The control callback is given no pointer to the PageJob, so it looks here. The constructor sets
// it and the destructor clears it; while it is null, controls are answered with 0 and not logged.
PageJob* g_current = nullptr;

// Declared separately to carry the attribute, which lets the compiler check the arguments against
// the format string.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    // Longer results are cut at 255 characters; the callers format a few numbers at a time.
    char buffer[256];
    va_list args;
    va_start(args, f);
    std::vsnprintf(buffer, sizeof buffer, f, args);
    va_end(args);
    return buffer;
}

// Logs one line for a request: the code in hex, then fields decoded only if the block has the size
// expected for them. The answer comes from onControl if it handles the request, else from the
// answers map, else it is 0.
int captureControl(gfxtest::TraceJob*, int code, void* block, size_t size) {
    PageJob* job = g_current;
    if (!job) return 0;
    std::string line = fmt("0x%x", code);
    switch (code) {
    case 0x14001:
        if (size == sizeof(DomTransparencyState)) {
            DomTransparencyState t;
            std::memcpy(&t, block, sizeof t);
            line += fmt(" flags=%x blend=%d fill=%g stroke=%g shape=%d", t.flags, t.blendMode, t.fillAlpha,
                        t.strokeAlpha, t.alphaIsShape);
        }
        break;
    case 0x14003:
        // Twelve bytes are three 32-bit integers, so a block of 1, -1 and 10 is logged as "0x14003
        // 1,-1,10".
        if (size == 12) {
            int32_t g[3];
            std::memcpy(g, block, sizeof g);
            line += fmt(" %d,%d,%d", g[0], g[1], g[2]);
        }
        break;
    case 0x14004:
    case 0x20010:
    case 0x20011:
        // For these codes the pointer's own value is the argument, so it is converted to a number
        // and must not be dereferenced.
        line += fmt(" %d", int(reinterpret_cast<intptr_t>(block)));
        break;
    case 0x20015:
        if (size == 8) {
            float o[2];
            std::memcpy(o, block, sizeof o);
            line += fmt(" %g,%g", o[0], o[1]);
        }
        break;
    case 0x2000f:
        if (size == 16) line += fmt(" kind=%d", *static_cast<const int32_t*>(block));
        break;
    case 13:
    case 12: {
        // The default clip and named requests: not traced; a test may answer them.
        int answer = 0;
        // Returns directly in both cases, so these codes never reach the log or the answers map.
        if (job->onControl && job->onControl(code, block, size, &answer)) return answer;
        return 0;
    }
    default:
        break;
    }
    // Image identifiers: the block's 32-bit request and the answer given.
    if ((code == 0x20005 || code == 0x20006) && size == 4) line += fmt(" %d", *static_cast<const int32_t*>(block));
    if (job->onControl) {
        int answer = 0;
        if (job->onControl(code, block, size, &answer)) {
            if (code == 0x20005 && size == 4) line += fmt("->%d", *static_cast<const int32_t*>(block));
            job->controls += line + "\n";
            return answer;
        }
    }
    job->controls += line + "\n";
    // Looked up with find, because operator[] would add an entry for each code asked about.
    const auto it = job->answers.find(code);
    return it == job->answers.end() ? 0 : it->second;
}

DeviceDescriptor named(const char* name, uint32_t flags) {
    DeviceDescriptor d{};
    d.name = name;
    d.flags = flags;
    return d;
}
const DeviceDescriptor kTransparency = named("@transparency", 0x2000000);
const DeviceDescriptor kFront = named("@transparencyfront", 0x4000000);
const DeviceDescriptor kFront2 = named("@transparencyfront2", 0x8000000);

}  // namespace

void PageJob::registerTransparencyDevices() {
    for (const DeviceDescriptor* d : {&kTransparency, &kFront, &kFront2})
        EXPECT_EQ(devRegisterDescriptor(ctx(), d->name, d), 0);
}

void PageJob::captureForms() {
    static const DeviceDescriptor kPassing = named("@formdisplaylist", 0);
    EXPECT_EQ(devRegisterDescriptor(ctx(), kPassing.name, &kPassing), 0);
    onControl = [](int code, void* block, size_t size, int* answer) {
        // The addresses of these elements serve as distinct identifiers that are not null. They
        // are static, so the count runs on across jobs, and the 65th request gets the first
        // address again.
        static int ids[64];
        static int next = 0;
        if (code == 0x20017 && size == sizeof(void*)) {
            *static_cast<void**>(block) = &ids[next++ % 64];
            *answer = VM_NOTHANDLED;
            return true;
        }
        if (code == 0x20016) {
            *answer = VM_NOTHANDLED;
            return true;
        }
        return false;
    };
}

// Device names from the head of the chain onwards, separated by spaces, with "?" for a device
// without a name.
std::string PageJob::chain() const {
    std::string out;
    for (DeviceNode* n = devHead(ctx()); n; n = n->next) {
        if (!out.empty()) out += ' ';
        out += n->desc && n->desc->name ? n->desc->name : "?";
    }
    return out;
}

// A base class is constructed before the members of the derived class, so the options are filled
// in by the time PageJob passes them to its trace.
PageJobDevices::PageJobDevices(bool library) {
    if (!library) return;
    gfxtest::registerOnce();
    vmPdfJobDevices(devices, &host.record, nullptr);
    options.devices = devices;
}

PageJob::PageJob(uint32_t paintFlags, IKPLClassFactory* factory, float width, float height, bool library)
    // The recording device takes patterns whole, as the DOM device does.
    : PageJobDevices(library), trace(DEV_PATTERNS, 7, width, height, options) {
    record.classFactory = factory;
    // Set before the callback is installed, so that the first control request already finds the
    // job.
    g_current = this;
    trace.extraControl = captureControl;
    trace.ctx()->g->hostJob = &record;
    trace.ctx()->g->config->userTypeFreeHook1 = releaseHost;
    setWarningCallback(collectWarning, this);
    EXPECT_TRUE(domRegisterHostOperators(trace.ctx()));
    EXPECT_EQ(domMakeAdapterState(trace.ctx(), paintFlags), 0);
    // The procset as the interpreter's start-up runs it; the test job's
    // systemdict is read-only, so its procedures go to userdict.
    // The recording job has no page device of its own: these keep a size
    // and count the calls that change it.
    trace.run("/pagedevicecalls 0 def /pagedevice 1 dict def /showpages 0 def "
              "/currentpagedevice { userdict /pagedevice get } def "
              "/setpagedevice { /PageSize get 1 dict dup /PageSize 4 -1 roll put userdict /pagedevice 3 -1 roll put "
              "userdict /pagedevicecalls pagedevicecalls 1 add put } def "
              "/showpage { userdict /showpages showpages 1 add put } def");
    std::ifstream in(ORVO_KPLUTILS);
    EXPECT_TRUE(in) << ORVO_KPLUTILS;
    std::stringstream text;
    text << in.rdbuf();
    std::string procset = text.str();
    // Ten characters are "systemdict" alone, so "begin" stays. The search goes on from the same
    // place, where "userdict begin" no longer matches, and so the loop ends.
    for (size_t at = procset.find("systemdict begin"); at != std::string::npos;
         at = procset.find("systemdict begin", at))
        procset.replace(at, 10, "userdict");
    trace.run(procset);
    EXPECT_EQ(trace.lastError(), "");
#ifdef ORVO_GLYPHENCODING
    std::ifstream codes(ORVO_GLYPHENCODING);
    EXPECT_TRUE(codes) << ORVO_GLYPHENCODING;
    std::stringstream codesText;
    codesText << codes.rdbuf();
    std::string glyphCodes = codesText.str();
    // Replaces the first occurrence only, all 16 characters of it. The text has to contain it,
    // since replace throws std::out_of_range for npos.
    glyphCodes.replace(glyphCodes.find("systemdict begin"), 16, "userdict begin");
    trace.run(glyphCodes);
    EXPECT_EQ(trace.lastError(), "");
#endif
    trace.run("initgraphics");
}

// The stack and graphics state are cleared while the adapter state and the host record are still
// in place. Only then are these detached, along with the warning callback that holds a pointer to
// this job.
PageJob::~PageJob() {
    trace.job().clearStack();
    trace.run("clear initgraphics");
    domFreeAdapterState(trace.ctx());
    setWarningCallback(nullptr, nullptr);
    trace.ctx()->g->hostJob = nullptr;
    g_current = nullptr;
}

std::string PageJob::paint(const shared_ptr<IDOMFixedPage>& page) { return runWith(page, "domprocesspage"); }

// The code finds the object on top of the operand stack. Trace and controls cover this run alone,
// whereas warnings keep adding up over the job's life.
std::string PageJob::runWith(const shared_ptr<IRCObject>& object, const std::string& code) {
    trace.trace.clear();
    controls.clear();
    if (const int e = domPushHostObject(trace.ctx(), object.get())) {
        ADD_FAILURE() << "push " << e;
        return "";
    }
    return trace.run(code);
}

// Keeps the order of the trace. The break adds a line once even if several prefixes fit it, and a
// prefix such as "fill" also takes longer words that begin with it.
std::string linesWith(const std::string& trace, const std::vector<std::string>& prefixes) {
    std::string out;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);)
        for (const std::string& p : prefixes)
            if (line.compare(0, p.size(), p) == 0) {
                out += line + "\n";
                break;
            }
    return out;
}

}  // namespace domadaptertest
