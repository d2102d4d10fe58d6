// The interpreter instance, the process tracker and the host hooks.
#include "distorvo.h"
#include "tulninstanceimpl.h"

#include <cstdio>
#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>

#include "domadapter.h"
#include "domtext.h"
#include "domcolorspace.h"
#include "domresources.h"
#include "filters.h"
#include "kplerror.h"
#include "kplplatform.h"
#include "kplstream.h"
#include "kpltempstore.h"
#include "pdfread.h"
#include "vmdevicekinds.h"
#include "vmosdev.h"
#include "devices.h"
#include "graphics.h"
#include "iccmodule.h"
#include "vmcore.h"
#include "vmembed.h"
#include "xlattranslator.h"
#include "xlatimage.h"
#include "domimagedata.h"
#include "distdevice.h"
#include "base35fonts.h"
#include "pdfbase35.h"


namespace {

// The translator keeps the images the DOM image painter names in the
// adapter's image data entries (the SDK image registry).
int sdkImageRegister(VmContext* ctx, uint32_t id, const ImageRecord* description, VmValue file, uint64_t count) {
    // An entry holds either a description or a file: when a description is given, the file
    // argument is replaced by VM_NULL even if the caller passed one.
    return KPL::domRegisterImageDataEntry(ctx, id, description, nullptr, description ? VM_NULL : file, count);
}
int sdkImageFetchDescription(VmContext* ctx, uint32_t id, ImageRecord* out) {
    return KPL::domGetImageDataEntryArgs(ctx, id, out);
}
int sdkImageFetchData(VmContext* ctx, uint32_t id, VmValue* out) { return KPL::domGetImageDataEntryFile(ctx, id, out); }

const XlatImageRegistry kSdkImageRegistry{sdkImageRegister, sdkImageFetchDescription, sdkImageFetchData};

}  // namespace

namespace KPL {

// The interpreter parts of the PDF input job (tulnpdfjob.cpp).
void tulnRegisterPdfJob();
// The output devices and raster writers of the render jobs (tulnrender.cpp).
void tulnRegisterRenderDevices();

namespace {

const char* const kPlace = "tuln\\tulninstance";
// Must equal the code that errorCodeForName gives for "interrupt" (3), because checkForErrors
// compares m_errorCode with it to report an abort instead of an internal error.
constexpr uint32_t kInterruptCode = 3;
// The message log keeps the most recent text; errors come last.
constexpr size_t kMessageLogLimit = 65536;
// The devices the PDF jobs register for the DOM (and the converter this
// interpreter also puts in front of Indexed images).
const char* const kPdfJobDevices[] = {"@transparencyfront", "@transparencyfront2", "@transparency",
                                      "@frontcie2base",     "@cie2base",           "@csd2base",
                                      "@patterndisplaylist", "@oldpatterndisplaylist", "@formdisplaylist",
                                      "@oldformdisplaylist", "@pdf_optional_content", "@ind2base",
                                      "@type3capture",      "@frontind2base"};
// A context being destroyed carries this mark: its messages are ignored.
char g_destroyingMark;

[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }

// --- The process tracker --------------------------------------------------------------------

struct TulnProcessTracker {
    // Parent of every instance's context. The first init creates it under mapLock and the exit
    // handler destroys it; a null value means the interpreter still has to be initialised.
    VmContext* root = nullptr;
    // Lets the static hooks get from a context to its C++ object. The pointers are not owned: init
    // adds the entry and the destructor erases it before the object goes.
    std::map<VmContext*, CTulnInstance*> instances;
    std::mutex mapLock;
    // Serialises the creation of child contexts. It is separate from mapLock because the hooks
    // installed on a context take mapLock in findInstance, and that mutex cannot be locked twice
    // by one thread.
    std::mutex creationLock;
    bool exitRegistered = false;
};

// The tracker is allocated once and never deleted, so static destruction cannot take its locks and
// map away before the exit handler has used them.
TulnProcessTracker& tracker() {
    static TulnProcessTracker* t = new TulnProcessTracker;  // outlives every instance
    return *t;
}

// Returns nullptr, with a warning, for a context that is not registered, such as the root or a
// child that init has not entered yet, so each hook must test the result. The lock is released on
// return: the pointer stays good only while the instance itself is kept alive.
CTulnInstance* findInstance(VmContext* ctx) {
    TulnProcessTracker& t = tracker();
    std::lock_guard<std::mutex> l(t.mapLock);
    auto it = t.instances.find(ctx);
    if (it != t.instances.end()) return it->second;
    reportWarningMessage("KPL::TulnProcessTracker::findInstance", "Could not locate instance!");
    return nullptr;
}

// Runs at process exit. The root context is destroyed first and the interpreter shut down after
// it; a failure of either is reported as a warning, since there is no caller left to catch an
// exception. With no root there is nothing to shut down and only the map is emptied.
void shutdownRootTulnInstance() {
    TulnProcessTracker& t = tracker();
    std::lock_guard<std::mutex> l(t.mapLock);
    if (t.root) {
        vmAttachThread(t.root);
        if (vmDestroyContext(&t.root, 0, 1, nullptr) != 0)
            reportWarningMessage("KPL::TulnProcessTracker::shutdownRootTulnInstance", "Tuln shutdown failed!");
        t.root = nullptr;
        if (vmShutdown() != 0)
            reportWarningMessage("KPL::TulnProcessTracker::shutdownRootTulnInstance", "Tuln Halt Failed!");
    }
    t.instances.clear();
}

// Reads a size in MiB and returns bytes, or -1 when the variable is unset, unreadable, zero or
// negative. A value of 16 gives 16777216. The widening to 64 bits comes before the shift, so 2048
// and above do not overflow an int.
int64_t envMiB(const char* name) {
    int v = 0;
    if (!kplGetEnvInt(name, v) || v <= 0) return -1;
    return int64_t(v) << 20;
}

}  // namespace

// --- Hooks -----------------------------------------------------------------------------------

struct TulnHooks {
    // The destroying mark is tested before the lookup because the destructor has already erased
    // the context from the map: without that test, each message sent during teardown would add a
    // "could not locate instance" warning. The text is passed on with its length, not as a
    // terminated string.
    static void message(VmContext* ctx, const char* text, int32_t length, VmConfig*) {
        if (!ctx || !ctx->g || ctx->g->bridgeInstance == &g_destroyingMark) return;
        if (!text || length <= 0) return;
        if (CTulnInstance* instance = findInstance(ctx)) instance->onMessage(text, length);
    }

    // The interpreter calls this while it runs, which is how an abort reaches a running job. The
    // first poll that sees the abort raises the interrupt error and sets p->interrupted; later
    // polls no longer ask the abort object and can only stop a distill job that carried on.
    // Without a monitor abortQuery is null and the hook returns at once.
    static void poll(VmContext* ctx, VmConfig*) {
        OrvoPrivate* p = orvoPrivateOf(ctx);
        if (!p || !p->abortQuery) return;
        if (p->interrupted) {
            // A distilled job still running after its interrupt caught it
            // (stopped inside a loop would catch every one): it is the
            // caller's file, and it is stopped for good. The other jobs run
            // the bridge's own snippets, which catch it to report it.
            if (ctx->g->loopState != LS_RUNNING) return;
            CTulnInstance* instance = findInstance(ctx);
            if (instance && instance->m_jobState == CTulnInstance::eDistill) vmSetInterrupt(ctx, C_expired);
            return;
        }
        bool aborted = false;
        try {
            aborted = p->abortQuery->isAborted();
        } catch (...) {
            aborted = true;  // an abort object that fails stops the job
        }
        if (aborted) {
            // The interrupt can be caught by PostScript code, so the flag is kept as well.
            // checkForErrors reads it to report KPL_ERR_JOB_ABORTED whatever error the job finally
            // ends in, and the end of the job clears it.
            vmSetInterrupt(ctx, E_interrupt);
            p->interrupted = 1;
            // A distilled job is the caller's file: one that catches the
            // interrupt must not run on through the rest of its input (the
            // distill job reports the abort itself).
            CTulnInstance* instance = findInstance(ctx);
            if (instance && instance->m_jobState == CTulnInstance::eDistill) stdinDropInput(ctx);
        }
    }

    // The choice depends on m_jobState at the moment of the call. The distill job sets its state
    // before startTuln and so gets distinit.ps, while beginJob sets the state only after
    // startTuln, so a call made during that start sees eIdle and gets nullptr.
    static const char* startupFile(VmContext* ctx) {
        CTulnInstance* instance = findInstance(ctx);
        if (!instance) return nullptr;
        switch (instance->m_jobState) {
        case CTulnInstance::eDistill:
        case CTulnInstance::ePDFOutput: return "%lib%distinit.ps";
        case CTulnInstance::ePSOutput: return "%lib%xlatinit.ps";
        default: return nullptr;
        }
    }

    using HostObject = OrvoHostObject;

    // Gives back the reference that pushHostObject added. The pointer is cleared before the
    // release, so if releasing the object leads back to this block, the object is not released a
    // second time.
    static int releaseHostObject(VmContext*, void* block, VmConfig*, size_t) {
        auto* host = static_cast<HostObject*>(block);
        if (IRCObject* o = host->object) {
            host->object = nullptr;
            o->release();
        }
        return 0;
    }

    // Answers the interpreter's question about memory to reserve: the first result is filled from
    // reserveSize and the other three are set to zero. Null result pointers are skipped.
    static void reserve(int64_t* size, void* a, void* b, void* c) {
        if (size) *size = CTulnInstance::reserveSize();
        for (void* p : {a, b, c})
            if (p) *static_cast<int64_t*>(p) = 0;
    }

    // Applied to the root and to each child context, so both kinds run with the same hooks and
    // limits. The settings it changes are made before the context is used, and the same record is
    // returned.
    static VmConfig* configure(VmConfig* cfg, void*) {
        cfg->flags |= 2;  // "../" in a file name is refused
        cfg->productName = "Orvo";
        cfg->maxScreenItem = 25000;
        cfg->messageHook = message;
        cfg->pollHook = poll;
        cfg->startFileHook = startupFile;
        cfg->userTypeFreeHook1 = releaseHostObject;
        cfg->memoryReserveHook = reserve;
        // Unembedded standard fonts may be served by the fonts the input assigned.
        pdfBase35SubstituteHook = findBase35SubstituteName;
        // This hook, the one above it and iccModulePointer are globals and not fields of cfg:
        // creating a context sets them for the whole process, not for that context alone.
        pdfBase35EquivalentHook = isBase35Equivalent;
        pdfInstallSecurityHandler(cfg);
        // "@colourc" takes the colour-management module from here when it opens.
        iccModulePointer = iccLittleCMSModule();
        return cfg;
    }
};

// --- Tables ----------------------------------------------------------------------------------

int64_t CTulnInstance::rasterMemorySize(int64_t reservedBytes) {
    // Q_RASTERMEMSIZE_MB wins when it is positive, capped at 60 MiB. Otherwise four times the
    // reserved size picks a step, and the comparisons are strict: a reserve of 1 GiB gives 4 GiB
    // and so 20 MiB, while 2 GiB gives exactly 8 GiB, which is not above the top limit, and so 40
    // MiB.
    const int64_t mib = 1 << 20;
    const int64_t fromEnv = envMiB("Q_RASTERMEMSIZE_MB");
    if (fromEnv > 0) return fromEnv < 60 * mib ? fromEnv : 60 * mib;
    const int64_t r = reservedBytes * 4;
    if (r > (int64_t(8) << 30)) return 60 * mib;
    if (r > (int64_t(6) << 30)) return 40 * mib;
    if (r > (int64_t(3) << 30)) return 20 * mib;
    return 10 * mib;
}

// Q3_RESERVESIZE_MB, given in MiB, replaces the default when it is positive. The default,
// 0x300000000 bytes, is 12 GiB.
int64_t CTulnInstance::reserveSize() {
    const int64_t fromEnv = envMiB("Q3_RESERVESIZE_MB");
    return fromEnv > 0 ? fromEnv : int64_t(0x300000000);
}

// The codes are indexes into the text table of checkForErrors, so the two tables must change
// together. Code 0 is left for "no error", and a name that is not listed gives 1, the general
// failure. For example "rangecheck" gives 6, which is reported as "PS rangecheck error".
uint32_t CTulnInstance::errorCodeForName(std::string_view name) {
    static const struct {
        const char* name;
        uint32_t code;
    } kCodes[] = {{"undefined", 2},  {"interrupt", 3}, {"invalidfont", 4}, {"limitcheck", 5},
                  {"rangecheck", 6}, {"typecheck", 7}, {"VMerror", 8},     {"ioerror", 9},
                  {"undefinedfilename", 10},           {"undefinedresource", 11}};
    // The longest listed names, "undefinedfilename" and "undefinedresource", have 17 characters,
    // so a longer text cannot match. A longer name added to the table needs a higher limit.
    if (name.size() > 17) return 1;
    for (const auto& c : kCodes)
        if (name == c.name) return c.code;
    return 1;
}

// --- Life cycle ------------------------------------------------------------------------------

CTulnInstance::CTulnInstance() = default;

// Construction and init are separate so that init can throw with the object already owned by the
// smart pointer. The destructor then cleans up whatever was made, and does nothing if no context
// was created yet.
shared_ptr<CTulnInstance> CTulnInstance::create(const shared_ptr<ISession>& session) {
    shared_ptr<CTulnInstance> instance = makeObject<CTulnInstance>();
    instance->init(session);
    return instance;
}

// Usable once per object, as a second call finds m_context set and throws. The first instance in
// the process also starts the interpreter and its root context; each instance then gets a child
// context of its own, a map entry, its private record and an empty progress monitor, in that
// order.
void CTulnInstance::init(const shared_ptr<ISession>& session) {
    if (!session) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (m_context) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_session = session;
    m_classFactory = session->getClassFactory();
    if (!m_classFactory) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_pageCounter = 0;
    m_compressTemporaryRasters = true;
    m_colorManager = IColorManager::create(m_classFactory);
    if (!m_colorManager) fail(KPL_ERR_UNDEFINED, __LINE__);

    TulnProcessTracker& t = tracker();
    {
        // The lock is held over the whole start-up, so two threads making their first instances
        // cannot both initialise the interpreter. If a step fails, t.root stays null and the next
        // init tries again from the beginning.
        std::lock_guard<std::mutex> l(t.mapLock);
        if (!t.root) {
            const int processors = kplGetProcessorCount();
            VmInitParams params{};
            params.multiContext = 1;
            params.renderThreads = processors;
            params.workerContexts = processors;
            params.processReservation = 0xA00000;
            // The interpreter's subsystems enter their procedures before it is initialised.
            filterInstall();
            tulnRegisterPdfJob();
            tulnRegisterRenderDevices();
            xlatRegister();
            xlatSetImageRegistry(&kSdkImageRegistry);
            distDeviceRegister();
            if (vmInitialise(&params) != 0) fail(KPL_ERR_UNDEFINED, __LINE__);
            t.root = vmCreateContext(nullptr, &TulnHooks::configure, nullptr);
            if (!t.root) {
                reportWarningMessage("KPL::TulnProcessTracker::createNewProcess", "Could not create tuln process!");
                m_context = nullptr;
                fail(KPL_ERR_UNDEFINED, __LINE__);
            }
            // Checked apart from t.root, because a root may be made again after a shutdown and the
            // handler must still be registered only once.
            if (!t.exitRegistered) {
                t.exitRegistered = true;
                std::atexit(shutdownRootTulnInstance);
            }
        }
    }
    VmContext* ctx = nullptr;
    {
        std::lock_guard<std::mutex> l(t.creationLock);
        ctx = vmCreateContext(t.root, &TulnHooks::configure, nullptr);
    }
    if (!ctx) {
        reportWarningMessage("KPL::TulnProcessTracker::createNewProcess", "Could not create child process!");
        fail(KPL_ERR_UNDEFINED, __LINE__);
    }
    {
        std::lock_guard<std::mutex> l(t.mapLock);
        // From here on the hooks can find this object through the context. A message hook that ran
        // earlier, during creation, would only have produced the lookup's warning.
        t.instances[ctx] = this;
    }
    m_context = ctx;
    // Marks the context as the SDK's: its PDF groups name calibrated spaces to the devices.
    ctx->g->bridgeInstance = this;
    m_kplHooks = kplfsHookRecord(m_session.get());
    m_vdxFontHooks = kplfsHookRecord(m_session.get());
    // The private record must exist before setProgressMonitor, which throws when it cannot find
    // it. That call then stores null pointers, so the poll hook has nothing to ask until a job
    // brings a monitor.
    createOrvoPrivate();
    setProgressMonitor(nullptr);
}

// Teardown runs from the outside in: accessor handles, map entry, private record, then the context
// itself. The thread is attached first, because the object may be released on another thread than
// the one that last used the context. A failed destroy can only be a warning, since a destructor
// must not throw.
CTulnInstance::~CTulnInstance() {
    if (m_context) {
        vmAttachThread(m_context);
        // The accessor's handles are values of the context: they go before it.
        m_accessor = nullptr;
        m_catalog = m_trailer = nullptr;
        {
            TulnProcessTracker& t = tracker();
            std::lock_guard<std::mutex> l(t.mapLock);
            // Erased before anything else is freed, so a hook on this context can no longer be led
            // to an object that is being taken apart.
            t.instances.erase(m_context);
        }
        freeOrvoPrivate();
        m_context->g->bridgeInstance = &g_destroyingMark;
        if (vmDestroyContext(&m_context, 0, 1, nullptr) != 0)
            reportWarningMessage("KPL::CTulnInstance::~CTulnInstance", "Tuln shutdown failed!");
        m_context = nullptr;
    }
}

// The record is allocated from the context's own memory, so it has to be freed before the context
// is destroyed or rebooted and made again afterwards. It starts zeroed, which means no abort
// query, no page range and no interrupt. The session pointer in it is borrowed; m_session keeps
// the session alive.
void CTulnInstance::createOrvoPrivate() {
    if (!m_context) fail(KPL_ERR_UNDEFINED, __LINE__);
    auto* p = static_cast<OrvoPrivate*>(memAllocZero(m_context, sizeof(OrvoPrivate)));
    if (!p) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    p->session = m_session.get();
    p->classFactory = m_classFactory;
    m_context->g->hostJob = p;
}

// The record itself goes last, because freeDomPage finds its page through it. Does nothing when
// there is no record. hostJob is cleared at the end so that later lookups do not reach freed
// memory.
void CTulnInstance::freeOrvoPrivate() {
    OrvoPrivate* p = orvoPrivateOf(m_context);
    if (!p) return;
    // Job data come with the job kinds that make them.
    memFree(m_context, p->jobData);
    domFreeAdapterState(m_context);
    freeDomPage();
    memFree(m_context, p);
    m_context->g->hostJob = nullptr;
}

// Called from endJob and again from freeOrvoPrivate. Clearing domPage afterwards makes the second
// call return early instead of destroying the page twice.
void CTulnInstance::freeDomPage() {
    OrvoPrivate* p = orvoPrivateOf(m_context);
    if (!p || !p->domPage) return;
    // Made with placement new: its smart pointers let go here.
    static_cast<OrvoDomPage*>(p->domPage)->~OrvoDomPage();
    memFree(m_context, p->domPage);
    p->domPage = nullptr;
}

// Brings the interpreter to a clean state for one job: it clears the error state, builds the
// device table, starts or reboots the context, registers the operators and checks that the start
// raised no error. The folder arguments count only in the eDistill state, so that state must be
// set before the call.
void CTulnInstance::startTuln(const char* fontDevice, const char* resourceDevice) {
    if (!m_context) fail(KPL_ERR_UNDEFINED, __LINE__);
    // A job starts without the errors of the one before: they were reported with it.
    m_messageLog.clear();
    m_errorCode = 0;
    m_snippetError = false;
    m_expectErrorName = false;
    m_kplHooks = kplfsHookRecord(m_session.get());
    m_vdxFontHooks = kplfsHookRecord(m_session.get());
    // The runtime's ROM file systems (behind their overlays) and "%ram%"; the
    // stream-backed devices are the bridge's own.
    IODevice runtime[kVmPdfJobDeviceCount];
    // The six devices are used by position below: 0 to 3 are the ROM file systems, 4 is "%ram%"
    // and 5 is appended last for jobs other than distilling. With another count those positions
    // cannot be relied on, so the start fails; the ROM check only picks the warning text.
    if (vmPdfJobDevices(runtime, nullptr, nullptr) != 6) {
        const bool fourRoms = vmRomImage(ROM_LIB) && vmRomImage(ROM_FONT) && vmRomImage(ROM_RESOURCE) &&
                              vmRomImage(ROM_TTFONT);
        reportWarningMessage("KPL::CTulnInstance::startTuln",
                             fourRoms ? "Could not initialize tounicode device!" : "Could not initialize ROM device!");
        fail(KPL_ERR_UNDEFINED, __LINE__);
    }
    // Later lines address this table by index, so the order of the pushes matters: 1 is "%font%",
    // 2 is "%resource%" and 7 is "%vdxfont%". A device inserted before them would shift those
    // places.
    m_ioDevices.clear();
    for (int i = 0; i < 4; ++i) m_ioDevices.push_back(runtime[i]);  // %lib% %font% %resource% %ttfont%
    const IODeviceProcs* kpl = &hostFsDeviceProcs;
    // The stream-backed devices point at hook records that are members of this instance, so the
    // table is good only as long as the instance stays at its address.
    m_ioDevices.push_back(IODevice{"%temp%", "", &m_kplHooks, nullptr, 1, -1, kpl});
    m_ioDevices.push_back(runtime[4]);  // %ram%
    m_ioDevices.push_back(IODevice{"%kpl%", "", &m_kplHooks, nullptr, 1, -1, kpl});
    m_ioDevices.push_back(IODevice{"%vdxfont%", "", &m_vdxFontHooks, nullptr, 1, -1, kpl});
    // A distill job given host folders keeps its fonts and resources there,
    // in front of the built-in ones. Its "%os%" device grants no folder: a
    // document's PostScript reads and writes no host file by name.
    const bool folders = m_jobState == eDistill && ((fontDevice && *fontDevice) || (resourceDevice && *resourceDevice));
    VmConfig* config = m_context->g ? m_context->g->config : nullptr;
    if (m_jobState == eDistill) {
        if (fontDevice && *fontDevice) {
            // The argument is copied into a member because the caller's string may be a local one,
            // as in the distill job, while the device set up from this text serves the whole job.
            // The resource folders below are treated the same way.
            m_fontDirectories = fontDevice;
            if (!setupFontDevice(config, m_ioDevices[1], m_fontUnion, m_fontDirectories.c_str())) {
                reportWarningMessage("KPL::CTulnInstance::startTuln", "Could not initialize font device!");
                fail(KPL_ERR_UNDEFINED, __LINE__);
            }
        }
        if (resourceDevice && *resourceDevice) {
            m_resourceDirectories = resourceDevice;
            if (!setupFontDevice(config, m_ioDevices[2], m_resourceUnion, m_resourceDirectories.c_str())) {
                reportWarningMessage("KPL::CTulnInstance::startTuln", "Could not initialize resource device!");
                fail(KPL_ERR_UNDEFINED, __LINE__);
            }
        }
    }
    const IODevice os{"%os%", "", nullptr, nullptr, 1, -1, &osReadOnlyDeviceProcs};
    // With folders, "%os%" takes the place of "%vdxfont%" at index 7, and the empty device pushed
    // next is dropped again, which leaves eight entries. A distill job without folders keeps
    // "%vdxfont%" and gets "%os%" as the ninth; other jobs get runtime[5] there if it has a name.
    if (folders) m_ioDevices[7] = os;
    m_ioDevices.push_back(m_jobState != eDistill ? runtime[5] : folders ? IODevice{} : os);
    if (!m_ioDevices.back().name) m_ioDevices.pop_back();
    // Only the folders' emulation devices stand on the host table.
    if (!folders && config) config->hostFileSystem = nullptr;
    // The table is handed over as a bare pointer without a count, so an entry without a name marks
    // its end.
    m_ioDevices.push_back(IODevice{nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr});

    vmAttachThread(m_context);
    // A context that has run a job is rebooted instead of started. The private record lives in the
    // context's memory, so it is freed before and created anew after. Whatever a caller stored in
    // it before startTuln is lost with it, which is why the monitor and the page range are set
    // after this call.
    if (m_needsReboot) {
        freeOrvoPrivate();
        if (vmDestroyContext(&m_context, 1, 0, m_ioDevices.data()) != 0 || !m_context) {
            reportWarningMessage("KPL::CTulnInstance::startTuln", "Could not reboot tuln instance!");
            fail(KPL_ERR_UNDEFINED, __LINE__);
        }
        createOrvoPrivate();
    } else if (vmStart(m_context, m_ioDevices.data()) != 0) {
        reportWarningMessage("KPL::CTulnInstance::startTuln", "Could not start tuln!");
        fail(KPL_ERR_UNDEFINED, __LINE__);
    }
    // Cleared only once the context is up. The end of each job sets it again, so every later job
    // begins from a reboot and not from the state its predecessor left.
    m_needsReboot = false;
    // Operators are registered at every start, since a reboot gives the job a fresh interpreter
    // that does not have them.
    if (!domRegisterHostOperators(m_context) || !registerEmulateFontOperator(m_context)) {
        reportWarningMessage("KPL::CTulnInstance::startTuln", "Could not initialise KPL operators!");
        fail(KPL_ERR_UNDEFINED, __LINE__);
    }
    // Only the PDF output job loads Unicode CMaps into its adapter state.
    if (m_jobState == ePDFOutput && !registerUnicodeCIDMapsOperator(m_context)) {
        reportWarningMessage("KPL::CTulnInstance::startTuln", "Could not initialise Orvo operators!");
        fail(KPL_ERR_UNDEFINED, __LINE__);
    }
    m_pdfResourceLimit = 0;
    if (OrvoPrivate* p = orvoPrivateOf(m_context)) p->conformanceMessage = nullptr;
    m_snippetError = false;
    // Sends no text, but gives checkForErrors a point at which to report an error met during the
    // start, so that it is not blamed on the first snippet of the job.
    vmSendInput(m_context, "", 0);
    checkForErrors(false);
}

// The private record holds raw pointers, while the members own the monitor and its abort object.
// The old owners are moved into locals and let go only when the function returns, after the record
// has the new pointers, so the poll hook never sees a pointer to a released object. A null monitor
// switches abort polling off.
void CTulnInstance::setProgressMonitor(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor) {
    OrvoPrivate* p = orvoPrivateOf(m_context);
    if (!p) throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal error: Orvo private structure missing");
    shared_ptr<TulnOrvo::IProgressMonitor> previous = std::move(m_progressMonitor);
    shared_ptr<TulnOrvo::IAbort> previousAbort = std::move(m_abort);
    m_progressMonitor = monitor;
    m_abort = monitor ? monitor->getAbort() : shared_ptr<TulnOrvo::IAbort>();
    p->progressMonitor = monitor.get();
    p->abortQuery = m_abort.get();
}

// Common start of the jobs that take no folders. The monitor is set after startTuln because a
// reboot replaces the record that holds it. The state is set last, so a failure on the way leaves
// the instance idle and a new job can still be begun.
void CTulnInstance::beginJob(EJobState state, const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                             const char* function) {
    if (!m_context || m_jobState != eIdle) fail(KPL_ERR_UNDEFINED, __LINE__);
    startTuln(nullptr, nullptr);
    setProgressMonitor(monitor);
    if (!vmAttachThread(m_context)) {
        reportWarningMessage(function, "Could not change owning thread!");
        fail(KPL_ERR_UNDEFINED, __LINE__);
    }
    m_jobState = state;
}

// Guards calls that make sense only within one kind of job; without a context, or in another
// state, it throws before the interpreter is touched.
void CTulnInstance::requireJob(EJobState state) const {
    if (!m_context || m_jobState != state) fail(KPL_ERR_UNDEFINED, __LINE__);
}

// Runs one snippet and throws if that snippet reported an error. The snippet flag and the
// conformance message are cleared first, so an earlier error that was already thrown is not
// charged to this text. The length comes from strlen, so the text ends at its first zero byte, and
// it must fit the interpreter's 32-bit count.
void CTulnInstance::sendPostScript(const char* text) {
    if (!text) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_context) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (OrvoPrivate* p = orvoPrivateOf(m_context)) p->conformanceMessage = nullptr;
    m_snippetError = false;
    const size_t length = std::strlen(text);
    if (length > 0x7FFFFFFF) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    vmSendInput(m_context, text, int32_t(length));
    checkForErrors(false);
}

void CTulnInstance::setTrueTypeNotDef(bool flag) {
    // The longer of the two texts, the one with "false", has 42 characters, so it fits with its
    // terminator.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "<< /TrueTypeNotDef %s >> setuserparams\n", flag ? "true" : "false");
    sendPostScript(buffer);
}

// Turns what the hooks recorded into one exception, or returns if there is nothing to report. An
// interpreter that ended or stopped raises, except while m_endingInput is set. A waiting one
// raises for a conformance message or a failed snippet and, at the end of the job, for an error
// code still held. When nothing is raised the message log is kept, so it can explain a later
// error.
void CTulnInstance::checkForErrors(bool atEndOfJob) {
    if (!m_context) fail(KPL_ERR_UNDEFINED, __LINE__);
    OrvoPrivate* p = orvoPrivateOf(m_context);
    int status = m_context->g->hostState;
    // The end of input that endJob gives ends the job: that is its normal close.
    if (m_endingInput && (status == HS_ENDED || status == HS_STOPPED)) status = HS_WAITING;
    const bool conformance = p && p->conformanceMessage;
    bool raise = status == HS_ENDED || status == HS_STOPPED;
    // A stop that the job itself asked for through stopRequested is no error, so this state raises
    // only without that request.
    if (status == 5 && !(p && p->stopRequested)) raise = true;
    // The job goes on after an error it reported; the snippet that met it fails.
    if (status == HS_WAITING && (conformance || m_snippetError || (atEndOfJob && m_errorCode != 0))) raise = true;
    if (!raise) return;

    // Indexed by m_errorCode: 0 when no error name was seen, 1 for a name that is not listed, then
    // the codes of errorCodeForName in order. A code of 12 or more falls back to the general text.
    static const char* const kTexts[] = {"General failure",      "General failure",       "PS undefined error",
                                         "PS interrupt error",   "Font error",            "PS limitcheck error",
                                         "PS rangecheck error",  "PS typecheck error",    "Out of Memory",
                                         "PS IO error",          "PS file open error",    "PS undefined resource"};
    const uint32_t code = m_errorCode;
    std::string message = code < 12 ? kTexts[code] : "General failure";
    // An aborted job may end in another error than its interrupt (one it
    // caught ends stopped): the caller asked for the abort all the same.
    const int sdkCode = code == kInterruptCode || (p && p->interrupted) ? KPL_ERR_JOB_ABORTED : KPL_ERR_INTERNAL_RIP;
    m_snippetError = false;
    // The collected output is attached to the exception and then cleared, so the same text is not
    // reported again with the next error.
    if (!m_messageLog.empty()) {
        message += ":\n";
        message += m_messageLog;
        m_messageLog.clear();
    }
    // The text is copied before the field is cleared, so that it is reported once. A text that
    // begins with "PDF/A" or "PDF/X" gets its own error code, chosen by its fifth character, and
    // carries that text alone; other texts are appended to the general message.
    if (conformance) {
        const std::string text = p->conformanceMessage;
        p->conformanceMessage = nullptr;
        if (text.compare(0, 5, "PDF/A") == 0 || text.compare(0, 5, "PDF/X") == 0) {
            CKPLError e(text[4] == 'A' ? KPL_ERR_PDFA_INCOMPATIBLE : KPL_ERR_PDFX_INCOMPATIBLE, kPlace, __LINE__);
            e.setParameterUTF8(0, scrub(text));
            throw e;
        }
        message += "\n";
        message += text;
    }
    CKPLError e(sdkCode, kPlace, __LINE__);
    // The message may quote what the job was given, so it passes through scrub before it leaves in
    // the exception, as the conformance text does above.
    e.setParameterUTF8(0, scrub(std::move(message)));
    throw e;
}

// Collects the interpreter's output and picks the error name out of it. The name may come in the
// same message as the header or in the next one: "%%[ Error: " followed by "typecheck" sets
// m_errorCode to 7 and marks the snippet as failed, and checkForErrors throws once the interpreter
// has returned. Nothing is thrown from here, inside the hook.
void CTulnInstance::onMessage(const char* text, int32_t length) {
    const std::string_view t(text, size_t(length));
    m_messageLog.append(t);
    // Text is dropped from the front, so the newest 65536 bytes remain.
    if (m_messageLog.size() > kMessageLogLimit) m_messageLog.erase(0, m_messageLog.size() - kMessageLogLimit);
    static constexpr std::string_view kHeader = "%%[ Error: ";
    // The flag lasts for exactly one message: whatever follows a lone header is taken as the name,
    // and a text that is not a listed name gives code 1.
    if (m_expectErrorName) {
        m_expectErrorName = false;
        m_errorCode = errorCodeForName(t);
        m_snippetError = true;
    } else if (t == kHeader) {
        m_expectErrorName = true;
    } else if (t.size() > kHeader.size() && t.compare(0, kHeader.size(), kHeader) == 0) {
        // The header and the name in one message.
        std::string_view rest = t.substr(kHeader.size());
        // The name has to be cut out exactly, because errorCodeForName compares whole names. From
        // "typecheck; OffendingCommand: show" the search stops at index 9 and leaves "typecheck".
        // If no delimiter is found, the rest of the message is the name.
        const size_t end = rest.find_first_of("; ]\n");
        m_errorCode = errorCodeForName(rest.substr(0, end));
        m_snippetError = true;
    }
}

// Replaces the job's PDF password with "***" in text meant for an error message. Output may show a
// string in hexadecimal, so the password is also searched for in that form: "key" is replaced as
// 6b6579 and 6B6579 too. An empty password is returned early, since searching for an empty text
// would match everywhere.
std::string CTulnInstance::scrub(std::string text) const {
    if (m_pdfPassword.empty()) return text;
    static const char kHex[] = "0123456789abcdef";
    static const char kHexUpper[] = "0123456789ABCDEF";
    std::string lower, upper;
    for (unsigned char c : m_pdfPassword) {
        lower += kHex[c >> 4];
        lower += kHex[c & 15];
        upper += kHexUpper[c >> 4];
        upper += kHexUpper[c & 15];
    }
    // The hexadecimal forms are replaced before the plain one. The other way round, a password of
    // "6" would turn its own hexadecimal form 36 into "3***", which the later searches no longer
    // recognise.
    for (const std::string& secret : {lower, upper, m_pdfPassword}) {
        // The search goes on behind the three characters just written. Starting again at the same
        // place would never end for a password such as "*", which occurs in its own replacement.
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    }
    return text;
}

// The device is looked up on every call instead of being kept, because each job's start builds the
// device table anew. It throws when the device is absent, so callers can use the result without a
// test; endJob does its own lookup, because there an absent device is simply passed over.
CKPLFS* CTulnInstance::getKPLFS() {
    if (!m_context) fail(KPL_ERR_UNDEFINED, __LINE__);
    CKPLFS* fs = kplfsOfDevice(fsFindDevice(m_context, "%kpl%"));
    if (!fs) fail(KPL_ERR_UNDEFINED, __LINE__);
    return fs;
}

// Wraps a C++ object in an interpreter value and puts it on the operand stack for the next snippet
// to use. The reference added here belongs to the wrapper and is dropped by releaseHostObject when
// the wrapper is freed. A null object is allowed and gives an empty wrapper. Needs a running job.
void CTulnInstance::pushHostObject(const shared_ptr<IRCObject>& object) {
    if (!m_context || m_jobState == eIdle) fail(KPL_ERR_UNDEFINED, __LINE__);
    auto* host = static_cast<TulnHooks::HostObject*>(memAllocZero(m_context, sizeof(TulnHooks::HostObject)));
    if (!host) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    host->h = VmObject{1, 0, VT_HOST1, 0, 0, int32_t(sizeof(TulnHooks::HostObject))};
    if (object) object->addRef();
    host->object = object.get();
    if (vmPush(m_context, vmVal(host)) != 0) {
        // The value did not reach the stack, so nothing else would free the block: it is released
        // here before the error is thrown.
        objRelease(m_context, vmVal(host));
        fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    }
}

// Ends a job of whatever kind: it drops the accessor, closes the input, frees what that kind of
// job made, returns to idle and only then looks for errors. An exception from here therefore still
// leaves the instance ready for another job. Errors from before the call are cleared at the top,
// so the final check reports what closing the input brought up.
void CTulnInstance::endJob() {
    if (!m_context || m_jobState == eIdle) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_errorCode = 0;
    m_snippetError = false;
    // The PDF jobs' accessor, page record and device registrations come with those jobs.
    vmAttachThread(m_context);
    // These handles are values of the running context, so they are let go before its input is
    // ended and its data are freed.
    m_accessor = nullptr;
    m_catalog = m_trailer = nullptr;
    const int before = m_context->g->hostState;
    // Ending the input normally brings the interpreter to an ended state, which checkForErrors
    // must then accept. If it had already ended or stopped by itself, the flag stays false and the
    // final check reports that as a failure.
    m_endingInput = before != HS_ENDED && before != HS_STOPPED;
    vmEndInput(m_context);
    if (OrvoPrivate* p = orvoPrivateOf(m_context)) {
        // The SDK glue's maps and update registry hang off the adapter state.
        if (m_jobState == ePDFOutput) distSdkJobRelease(m_context);
        if (m_jobState == ePDFOutput || m_jobState == ePSOutput) domFreeAdapterState(m_context);
        if (m_jobState == ePSOutput) xlatForgetJobSetup(m_context);
        if (m_jobState == eRender) {
            // The render job's data are the adapter state.
            domFreeAdapterState(m_context);
            m_spotNames.clear();
            m_spotNamePointers.clear();
        }
        if (m_jobState == ePDFOutput) {
            m_documentObjects = nullptr;
            m_formTextOrdering.clear();
        }
        if (m_jobState == ePSOutput || m_jobState == ePDFOutput) {
            memFree(m_context, p->jobData);
            // Set to null because the record outlives the job: the next start frees it through
            // freeOrvoPrivate, which also frees jobData.
            p->jobData = nullptr;
        }
        // The page record exists for the two PDF reading jobs; their device registrations are
        // undone just below, outside the test for the private record.
        if (m_jobState == ePDFInput || m_jobState == ePDFToDOM) freeDomPage();
        p->interrupted = 0;
    }
    if (m_jobState == ePDFInput || m_jobState == ePDFToDOM)
        for (const char* name : kPdfJobDevices) devUnregister(m_context, name);
    // Unbinds the job's streams, so the file system does not hold them, or offer their names,
    // until the next job. The decompression job is not listed because each of its requests clears
    // its own bindings.
    if (m_jobState == ePSOutput || m_jobState == ePDFOutput || m_jobState == ePDFInput || m_jobState == eRender)
        if (CKPLFS* fs = kplfsOfDevice(fsFindDevice(m_context, "%kpl%"))) fs->clearStreams();
    // Both are set before the check that may throw, so the instance is idle and due for a reboot
    // in either case.
    m_jobState = eIdle;
    m_needsReboot = true;
    try {
        checkForErrors(true);
    } catch (...) {
        // The flag has to be reset on the throwing path too. Left set, it would make a later job's
        // interpreter that ended unexpectedly look like a normal close.
        m_endingInput = false;
        throw;
    }
    m_endingInput = false;
}

// --- The decompression job -------------------------------------------------------------------

void CTulnInstance::beginDecompressionJob(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor) {
    // Opens the job that addDecompressionStream, decompress and getJPXColorInfo require; several
    // requests can be made before endJob.
    beginJob(eDecompress, monitor, "KPL::CTulnInstance::beginDecompressionJob");
}

// Binds an extra stream and returns its name for use in the parameters of a filter: a counter of 5
// gives "%kpl%decompressionstream5.bin". The counter moves on with each call, so names are not
// reused within the job. The binding lasts until the next decompress or getJPXColorInfo ends,
// because both clear every stream, so add the streams right before the request that needs them.
KPLSysString CTulnInstance::addDecompressionStream(const shared_ptr<IInputStream>& stream) {
    if (!stream) fail(KPL_ERR_UNDEFINED, __LINE__);
    requireJob(eDecompress);
    if (!vmAttachThread(m_context)) fail(KPL_ERR_UNDEFINED, __LINE__);
    char name[128];
    std::snprintf(name, sizeof name, "decompressionstream%u.bin", m_decompressionStreamCounter);
    ++m_decompressionStreamCounter;
    if (!getKPLFS()->setStreamForFile(stream, name)) fail(KPL_ERR_UNDEFINED, __LINE__);
    return KPLSysString("%kpl%") + name;
}

namespace {

// Sends each filter of the chain over the file on top of the operand stack.
void sendFilterChain(CTulnInstance& instance, const CKPLVector<KPLSysString, 1>& names,
                     const CKPLVector<KPLSysString, 1>& parameters, uint32_t count) {
    // Each snippet takes the file on top of the stack and leaves the filtered one, so the first
    // name is the filter closest to the raw data. The name "/FlateDecode" with the parameter
    // "<</Predictor 12>>" is sent as "<</Predictor 12>> /FlateDecode filter". A parameter list
    // shorter than the names counts as empty for the rest.
    for (uint32_t i = 0; i < count; ++i) {
        if (names[i].empty()) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        const KPLSysString parameter = i < parameters.size() ? parameters[i] : KPLSysString();
        std::string text(parameter.data(), parameter.size());
        text += ' ';
        text.append(names[i].data(), names[i].size());
        text += " filter\n";
        instance.sendPostScript(text.c_str());
    }
}

}  // namespace

// Runs the input through the filter chain inside the interpreter and returns the decoded bytes in
// a temp store object. Fewer parameters than names are accepted, more are refused. The expected
// length does not limit the output; it only decides whether data that break off with an error are
// still good enough.
shared_ptr<IKPLTempStoreObject> CTulnInstance::decompress(const CKPLVector<KPLSysString, 1>& names,
                                                          const CKPLVector<KPLSysString, 1>& parameters,
                                                          const shared_ptr<IInputStream>& input,
                                                          int64_t expectedLength) {
    if (names.empty() || !input || expectedLength <= 0 || parameters.size() > names.size())
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    requireJob(eDecompress);
    m_messageLog.clear();
    shared_ptr<IKPLTempStore> store = m_session->getTempStore();
    if (!store) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!vmAttachThread(m_context)) fail(KPL_ERR_UNDEFINED, __LINE__);
    CKPLFS* fs = getKPLFS();
    // Whatever happens, the request's bindings go with it.
    struct Bindings {
        CKPLFS* fs;
        ~Bindings() { fs->clearStreams(); }
    } bindings{fs};
    if (!fs->setStreamForFile(input, "inputstream.bin")) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IKPLTempStoreObject> result = store->createTempObject();
    if (!result) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IRAOutputStream> output = result->createWriter();
    if (!output || !fs->setStreamForFile(output, "outputstream.bin")) fail(KPL_ERR_UNDEFINED, __LINE__);

    // The depth is taken before either file is opened. The snippets must add at least two values:
    // the output file on top, as argument 0, and the end of the filter chain below it, as argument
    // 1.
    const int64_t depth = vmStackCount(m_context);
    sendPostScript("(%kpl%inputstream.bin) (r) file\n");
    sendFilterChain(*this, names, parameters, uint32_t(names.size()));
    sendPostScript("(%kpl%outputstream.bin) (w) file\n");
    if (vmStackCount(m_context) < depth + 2 || !vmIsType(vmArg(m_context, 0), VT_FILE) ||
        !vmIsType(vmArg(m_context, 1), VT_FILE))
        fail(KPL_ERR_UNDEFINED, __LINE__);
    const VmValue out = vmArg(m_context, 0);
    VmFile* in = vmFileOf(vmArg(m_context, 1));
    int64_t written = 0;
    // Writes out what the input's buffer holds and marks it as consumed by moving cur and zeroing
    // avail. Without that the next round would write the same bytes again. The running total in
    // written is what the error case below compares.
    auto drain = [&] {
        FileStream* s = in->stream;
        if (s->avail > 0) {
            if (fileWriteBytes(m_context, out, s->cur, s->avail) != 0) fail(KPL_ERR_WRITE, __LINE__);
            written += s->avail;
            s->cur += s->avail;
            s->avail = 0;
        }
    };
    // Alternates between emptying the buffer and filling it. A fill result of -1 ends the loop,
    // and 0 ends it unless bytes are waiting in the buffer; a positive result goes round to be
    // drained. Other negative results are read errors.
    for (;;) {
        drain();
        const int r = fileFillBuffer(m_context, in);
        if (r == -1 || r == 0) {
            if (r == 0 && in->stream->avail > 0) continue;
            if (r == 0) break;
            break;
        }
        if (r < 0) {
            // A stream damaged past the image's end still gives the image.
            if (fileFlushBuffer(m_context, vmFileOf(out)) != 0) fail(KPL_ERR_WRITE, __LINE__);
            // With an expected length of 1000, an error after 1000 written bytes still returns the
            // result, while one after 999 fails the request.
            if (written >= expectedLength) break;
            fail(KPL_ERR_IO, __LINE__);
        }
    }
    // The output file buffers what fileWriteBytes was given, so it is flushed before the stream
    // beneath it is closed; otherwise the tail of the data could be absent from the result.
    if (fileFlushBuffer(m_context, vmFileOf(out)) != 0) fail(KPL_ERR_WRITE, __LINE__);
    // Removes the two files from the operand stack, so the next request of the same job starts at
    // the old depth.
    sendPostScript("pop pop\n");
    output->close();
    return result;
}

namespace {

// Like fail, but with a text in the error's first parameter, for cases where the code alone does
// not say what was wrong with the image.
[[noreturn]] void failWith(int code, int line, const char* text) {
    CKPLError e(code, kPlace, line);
    e.setParameterUTF8(0, text);
    throw e;
}

// The lengths are compared before the bytes, so a name that merely begins with the text does not
// match and memcmp stays within both. A value that is not a name gives false.
bool nameIs(VmValue v, const char* text) {
    return vmIsName(v) && nameLength(v) == std::strlen(text) && std::memcmp(nameText(v), text, nameLength(v)) == 0;
}

}  // namespace

// Finds an image's colour space and bit depth by running its data through the JPX filter and
// reading the values the filter leaves in its parameter dictionary. The soft mask is written only
// for mode 1 or 2 with an output given; other modes leave the output untouched. colorSpace is
// assigned before the later checks, so it can be set even when the call throws.
void CTulnInstance::getJPXColorInfo(const shared_ptr<IInputStream>& input, const CKPLVector<KPLSysString, 1>& names,
                                    const CKPLVector<KPLSysString, 1>& parameters, shared_ptr<IDOMColorSpace>& colorSpace,
                                    int32_t& bitsPerComponent, int32_t softMaskMode,
                                    const shared_ptr<IOutputStream>& softMaskOutput) {
    if (!input) fail(KPL_ERR_UNDEFINED, __LINE__);
    requireJob(eDecompress);
    m_messageLog.clear();
    if (!vmAttachThread(m_context)) fail(KPL_ERR_UNDEFINED, __LINE__);
    CKPLFS* fs = getKPLFS();
    // Whatever happens, the request's bindings go with it, and so does what
    // it left on the operand stack.
    struct Cleanup {
        CKPLFS* fs;
        VmContext* ctx;
        int64_t depth;
        ~Cleanup() {
            fs->clearStreams();
            // Only what lies above the depth measured at the start is popped, so values that were
            // on the stack before the request stay there. On the normal path the last snippet has
            // already removed the dictionary.
            const int64_t extra = vmStackCount(ctx) - depth;
            if (extra > 0) vmPop(ctx, int(extra));
        }
    } cleanup{fs, m_context, vmStackCount(m_context)};
    if (!fs->setStreamForFile(input, "inputstream.bin")) fail(KPL_ERR_UNDEFINED, __LINE__);
    sendPostScript("(%kpl%inputstream.bin) (r) file\n");
    sendFilterChain(*this, names, parameters, uint32_t(names.size()));
    const bool wantMask = softMaskOutput && (softMaskMode == 1 || softMaskMode == 2);
    char text[256];
    // The dictionary is duplicated because the filter consumes one reference and the results are
    // read from the other. The stack goes from file to file, dict, dict, then to dict, file, dict
    // for the filter call; its file is popped and the get leaves the JPXVals value alone on top.
    std::snprintf(text, sizeof text, "<< %s >> dup 3 -1 roll exch /JPXDecode filter pop /JPXVals get\n",
                  wantMask ? (softMaskMode == 1 ? "/SMaskInData 1" : "/SMaskInData 2") : "");
    sendPostScript(text);
    if (vmStackCount(m_context) <= cleanup.depth || !vmIsType(vmArg(m_context, 0), VT_DICT))
        fail(KPL_ERR_UNDEFINED, __LINE__);
    VmDict* vals = vmDictOf(vmArg(m_context, 0));

    const VmValue cs = dictGetSysName(m_context, vals, SN_ColorSpace);
    if (cs == VM_EMPTY) failWith(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Could not determine JPX image color space");
    shared_ptr<IDOMColorSpace> space;
    if (vmIsName(cs)) {
        if (nameIs(cs, "DeviceGray") || nameIs(cs, "Gray")) space = IDOMColorSpaceDeviceGray::create(m_classFactory);
        else if (nameIs(cs, "DeviceRGB")) space = IDOMColorSpaceDeviceRGB::create(m_classFactory);
        else if (nameIs(cs, "DeviceCMYK")) space = IDOMColorSpaceDeviceCMYK::create(m_classFactory);
        else fail(KPL_ERR_UNSUPPORTED, __LINE__);
    } else if (vmIsType(cs, VT_ARRAY) && vmObj(cs)->length >= 2 && nameIs(objArrayGet(vmArr(cs), 0), "ICCBased")) {
        // The second element has to be a dictionary whose P entry is a string with the profile's
        // bytes. A value of another type, an empty string, or one too long for the 32-bit length
        // of the memory stream is refused as a bad colour space.
        const VmValue d = objArrayGet(vmArr(cs), 1);
        const VmValue p = vmIsType(d, VT_DICT) ? dictGetSysName(m_context, vmDictOf(d), SN_P) : VM_EMPTY;
        if (!vmIsType(p, VT_STRING) || vmObj(p)->length <= 0 || vmObj(p)->length > INT32_MAX)
            failWith(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Invalid type of JPX color space");
        shared_ptr<IInputStream> bytes =
            IInputStream::createFromMemory(m_classFactory, vmStr(p)->chars, int32_t(vmObj(p)->length), true, false);
        shared_ptr<IDOMICCProfile> profile = IDOMICCProfile::create(m_classFactory, bytes, 0, KPLSysString("JPX"));
        space = IDOMColorSpaceICCBased::create(m_classFactory, profile, nullptr);
    } else if (vmIsType(cs, VT_ARRAY)) {
        // An array that did not match ICCBased above comes here whatever its first element is, and
        // gets a Lab space with these constant values.
        space = IDOMColorSpaceLAB::create(m_classFactory, 0.9505f, 1.0f, 1.089f, 0, 0, 0, -128, 127, -128, 127);
    } else {
        failWith(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Invalid JPX color space");
    }
    // The create calls above are checked together here: a null result from whichever branch ran
    // becomes one creation error, and the caller's colorSpace is not overwritten.
    if (!space) fail(KPL_ERR_DOM_CREATE, __LINE__);
    colorSpace = space;

    const VmValue bpc = dictGetSysName(m_context, vals, SN_BitsPerComponent);
    if (!vmIsInt(bpc) || vmIntOf(bpc) < 1) fail(KPL_ERR_UNDEFINED, __LINE__);
    bitsPerComponent = vmIntOf(bpc);
    if (wantMask) {
        // The mask comes from the same dictionary as the colour space. It is checked completely
        // before the output is opened, so an image without a usable mask fails with the output
        // still unopened.
        const VmValue mask = dictGetSysName(m_context, vals, SN_SMask);
        if (!vmIsType(mask, VT_DICT)) fail(KPL_ERR_UNDEFINED, __LINE__);
        const VmValue data = dictGetSysName(m_context, vmDictOf(mask), SN_DataSource);
        if (!vmIsType(data, VT_STRING)) fail(KPL_ERR_UNDEFINED, __LINE__);
        if (!softMaskOutput->tryOpen()) fail(KPL_ERR_IO, __LINE__);
        const uint8_t* p = vmStr(data)->chars;
        int64_t left = vmObj(data)->length;
        // The length is 64 bits wide but write takes and returns 32-bit counts, so the mask goes
        // out in steps of at most 1 MiB: 2.5 MiB takes three writes. A write that takes less than
        // its step is an error and is not retried.
        while (left > 0) {
            const int32_t step = int32_t(std::min<int64_t>(left, 1 << 20));
            if (softMaskOutput->write(p, step) != step) fail(KPL_ERR_IO, __LINE__);
            p += step;
            left -= step;
        }
        softMaskOutput->close();
    }
    // The dictionary is popped last, because vals and the mask's bytes belong to it and must stay
    // alive while they are read.
    sendPostScript("pop\n");
}

}  // namespace KPL
