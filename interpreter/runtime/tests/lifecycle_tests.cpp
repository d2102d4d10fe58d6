// The life cycle: start-up file, input, end of input, states, reset, and the
// device walk that opens the start-up file.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.h"
#include "kplplatform.h"
#include "vmpar.h"
#include "vmprivate.h"

#include <thread>

using vmtest::Job;
using vmtest::JobOptions;

namespace {

const vmtest::MemoryFile kLibFiles[] = {
    {"init.ps", "/fromInit 42 def\n/greeting (hello) def\n"},
    {"bad.ps", "/x 1 def 1 (a) add\n"},
    {nullptr, nullptr},
};
const IODevice kDevices[] = {
    {"%lib%", nullptr, const_cast<vmtest::MemoryFile*>(kLibFiles), nullptr, 0, -1, &vmtest::kMemoryDeviceProcs},
    {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr},
};

TEST(Lifecycle, MissingStartupFileLeavesTheJobAlive) {
    Job job;
    job.run("1 2 add");
    EXPECT_TRUE(job.alive());
    EXPECT_EQ(job.stack(), "3");
    EXPECT_NE(job.messages.find("%%[ Error: undefinedfilename; OffendingCommand: run ]%%"), std::string::npos) << job.messages;
}

TEST(Lifecycle, StartupFileRunsBeforeTheInput) {
    JobOptions o;
    o.startFile = "%lib%init.ps";
    o.devices = kDevices;
    Job job(o);
    job.run("fromInit greeting");
    EXPECT_EQ(job.stack(), "42 (hello)");
    EXPECT_EQ(job.messages, "");
}

TEST(Lifecycle, AnErrorInTheStartupFileIsHandledInsideItsStoppedContext) {
    JobOptions o;
    o.startFile = "%lib%bad.ps";
    o.devices = kDevices;
    Job job(o);
    job.run("x");
    EXPECT_TRUE(job.alive());
    EXPECT_NE(job.messages.find("Error: typecheck"), std::string::npos);
    EXPECT_EQ(job.stack(), "1");  // what the start-up error left was cleared by the test job
}

// In single-context mode the first context's device list is kept for the
// process: a context started without a list gets that copy; a new list of the
// first context replaces it.
TEST(Lifecycle, AStartWithoutAListTakesTheProcessCopy) {
    JobOptions o;
    o.devices = kDevices;
    Job first(o);
    VmContext* other = vmCreateContext(nullptr, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(vmStart(other, nullptr), 0);
    EXPECT_NE(fsFindDevice(other, "%lib%"), nullptr);
    vmDestroyContext(&other, 0, 1, nullptr);
    first.destroy();
    Job plain;  // the first context again, with a list without %lib%
    other = vmCreateContext(nullptr, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(vmStart(other, nullptr), 0);
    EXPECT_EQ(fsFindDevice(other, "%lib%"), nullptr);
    vmDestroyContext(&other, 0, 1, nullptr);
}

// A context is an object of its own: when its last reference goes, its job
// ends and it is destroyed.
TEST(Lifecycle, TheLastReferenceToAContextEndsIt) {
    Job first;
    const int32_t before = vmProcess().contextCount;
    VmContext* other = vmCreateContext(nullptr, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(vmStart(other, nullptr), 0);
    EXPECT_EQ(vmProcess().contextCount, before + 1);
    objAddRef(vmVal(&other->h));
    objRelease(first.ctx, vmVal(&other->h));
    EXPECT_EQ(vmProcess().contextCount, before + 1);
    objRelease(first.ctx, vmVal(&other->h));
    EXPECT_EQ(vmProcess().contextCount, before);
}

// usertime counts the processor time of the runs only: the host's time
// between two runs (here a base far in the past) is not added.
TEST(Lifecycle, UsertimeLeavesOutTheTimeBetweenRuns) {
    Job job;
    job.run("1 pop");
    const int32_t before = job.ctx->g->cpuAccumulated;
    job.ctx->g->cpuBase -= 3600000;
    job.run("1 pop");
    EXPECT_LT(job.ctx->g->cpuAccumulated - before, 600000);
}

TEST(Lifecycle, StatesThroughStartInputEndAndRestart) {
    Job job;
    ASSERT_GE(job.states.size(), 2u);
    EXPECT_EQ(job.states[0], HS_STARTED);
    EXPECT_EQ(job.states[1], HS_RUNNING);
    job.run("1");
    EXPECT_TRUE(std::count(job.states.begin(), job.states.end(), int(HS_RUNNING)) >= 1);
    EXPECT_EQ(job.states.back(), HS_WAITING);
    job.end();
    EXPECT_FALSE(job.alive());
    EXPECT_EQ(job.states.back(), HS_ENDED);
    // Input after the end is ignored.
    job.run("2");
    EXPECT_FALSE(job.alive());
    job.reset();
    ASSERT_NE(job.ctx, nullptr);
    job.states.clear();
    job.run("5 6 mul");
    EXPECT_TRUE(job.alive());
    EXPECT_EQ(job.stack(), "30");
    job.end();
    EXPECT_EQ(job.states.back(), HS_ENDED);
}

// Host states: a repeat is dropped, 6 is kept but never reported, and once
// 5 is set only a change to 1 replaces it.
TEST(Lifecycle, HostStatesReportedByTheirRules) {
    Job job;
    job.run("1");
    const int before = job.ctx->g->hostState;
    job.states.clear();
    vmSetHostState(job.ctx, before);
    vmSetHostState(job.ctx, 6);
    EXPECT_EQ(job.ctx->g->hostState, 6);
    vmSetHostState(job.ctx, 5);
    vmSetHostState(job.ctx, HS_RUNNING);
    vmSetHostState(job.ctx, 5);
    EXPECT_EQ(job.ctx->g->hostState, 5);
    vmSetHostState(job.ctx, 1);
    EXPECT_EQ(job.states, (std::vector<int>{5, 1}));
    vmSetHostState(job.ctx, before);
}

TEST(Lifecycle, QuitStopsTheJob) {
    Job job;
    job.run("quit 1 2");
    EXPECT_FALSE(job.alive());
    EXPECT_EQ(job.states.back(), HS_STOPPED);
}

TEST(Lifecycle, StartOnARunningJobIsRefused) {
    Job job;
    static const IODevice none[] = {{nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
    EXPECT_EQ(vmStart(job.ctx, none), -1);
    EXPECT_EQ(vmStart(job.ctx, nullptr), -1);
    job.run("7");
    EXPECT_EQ(job.stack(), "7");
}

TEST(Lifecycle, InterruptIsRaisedInsideTheJob) {
    Job job;
    job.run("/count 0 def");
    vmSetInterrupt(job.ctx, E_interrupt);
    // Delivered when the loop's body is entered first, before it has run.
    job.run("{ { /count count 1 add def } loop } stopped count");
    EXPECT_EQ(job.errorEntry("errorname"), "/interrupt");
    EXPECT_EQ(job.stack(), "true 0");
    EXPECT_TRUE(job.alive());
    job.clearStack();
    job.run("1 1 add");
    EXPECT_EQ(job.stack(), "2");
}

TEST(Lifecycle, ErrorBeforeErrordictEndsTheJob) {
    Job job;
    job.run("errordict /undefined undef nosuchname");
    EXPECT_FALSE(job.alive());
    EXPECT_NE(job.messages.find("Error occurred before errordict set up.\nCheck your init files\n"), std::string::npos);
}

int ramSize() { return 12345678; }

TEST(Lifecycle, HostHooksAnswerOperators) {
    JobOptions o;
    o.ramSize = ramSize;
    Job job(o);
    job.run("ramsize");
    EXPECT_EQ(job.stack(), "12345678");
    Job plain;
    plain.run("ramsize");
    EXPECT_EQ(plain.errorEntry("errorname"), "/undefined");
}

int hostDouble(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1) || !vmIsInt(*ctx->top)) return E_typecheck;
    *ctx->top = vmInt(vmIntOf(*ctx->top) * 2);
    return 0;
}

TEST(Lifecycle, HostOperators) {
    Job job;
    EXPECT_EQ(vmDefineHostOperator(job.ctx, nullptr, hostDouble, 0), E_unregistered);
    ASSERT_EQ(vmDefineHostOperator(job.ctx, "hostdouble", hostDouble, 0), 0);
    ASSERT_EQ(vmDefineHostOperator(job.ctx, "hostdouble", hostDouble, 0), 0);
    job.run("21 hostdouble");
    EXPECT_EQ(job.stack(), "42");
    EXPECT_EQ(vmUndefineHostOperator(job.ctx, "hostdouble"), 0);
    EXPECT_EQ(vmUndefineHostOperator(job.ctx, "neverdefined"), 0);
    job.clearStack();
    job.run("1 hostdouble");
    EXPECT_EQ(job.errorEntry("errorname"), "/undefined");
}

namespace {

// Parameter procedures of fake devices: the order is the device's data text.
int searchableParams(VmContext* ctx, IODevice* dev, VmDict* d) {
    dictPut(ctx, d, nameFromCString(ctx, "Searchable"), VM_TRUE);
    return dictPut(ctx, d, nameFromCString(ctx, "SearchOrder"), vmInt(std::atoi(dev->data)));
}
int unsearchableParams(VmContext* ctx, IODevice*, VmDict* d) {
    return dictPut(ctx, d, nameFromCString(ctx, "Searchable"), VM_FALSE);
}
int unimplementedParams(VmContext*, IODevice*, VmDict*) { return E_unimplemented; }
int failingParams(VmContext*, IODevice*, VmDict*) { return E_ioerror; }

}  // namespace

// The searchable devices in ascending order, equal orders in list order; a
// device that cannot report its parameters is not searchable, one that fails
// stops the rebuild with its error.
TEST(Lifecycle, SearchOrderOfDevices) {
    Job job;
    VmGlobals* g = job.ctx->g;
    static const IODeviceProcs searchable{.getParams = searchableParams};
    static const IODeviceProcs unsearchable{.getParams = unsearchableParams};
    static const IODeviceProcs unimplemented{.getParams = unimplementedParams};
    static const IODeviceProcs failing{.getParams = failingParams};
    IODevice table[] = {
        {"%a%", "1", nullptr, nullptr, 0, 0, &searchable},  {"%b%", "0", nullptr, nullptr, 0, 0, &searchable},
        {"%c%", "0", nullptr, nullptr, 0, 0, &unimplemented}, {"%d%", "1", nullptr, nullptr, 0, 0, &searchable},
        {"%e%", "0", nullptr, nullptr, 0, 0, &unsearchable}, {"%f%", "0", nullptr, nullptr, 0, 0, nullptr},
        {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr},
    };
    IODevice* const devices = g->devices;
    IODevice** const order = g->searchOrder;
    g->devices = table;
    g->searchOrder = nullptr;
    EXPECT_EQ(fsSearchOrder(job.ctx), 0);
    std::string names;
    for (int i = 0; g->searchOrder[i]; ++i) names += g->searchOrder[i]->name;
    EXPECT_EQ(names, "%b%%a%%d%");
    table[3].procs = &failing;
    EXPECT_EQ(fsSearchOrder(job.ctx), E_ioerror);
    memFree(job.ctx, g->searchOrder);
    char buffer[32];
    const char* was = nullptr;
    EXPECT_EQ(fsSuffixDevicePath(table, buffer, sizeof buffer, "%d%", 7, &was), 3);
    EXPECT_STREQ(was, "1");
    EXPECT_STREQ(table[3].data, "1/7");
    EXPECT_EQ(fsSuffixDevicePath(table, buffer, sizeof buffer, "%z%", 7, &was), -1);
    EXPECT_STREQ(fsSkipDevicePrefix("%font%X"), "X");
    EXPECT_STREQ(fsSkipDevicePrefix("plain/x"), "plain/x");
    EXPECT_STREQ(fsSkipDevicePrefix("%font"), "");
    g->devices = devices;
    g->searchOrder = order;
}

// The defaults the configuration record gets before the host's set-up.
TEST(Lifecycle, DefaultConfigurationRecord) {
    VmConfig c{};
    c.flags = 0xFF;
    ASSERT_EQ(vmDefaultConfig(nullptr, &c, nullptr), &c);
    EXPECT_EQ(c.flags, 0xFCu);
    const struct {
        const char* field;
        const char* value;
        const char* expected;
    } texts[] = {
        {"product", c.productName, "Tuln"},
        {"resource paths", c.resourcePaths,
         "encodings=%resource%Encoding,fonts=%font%,charstrings=%resource%CharStrings,temp=%temp%"},
        {"stream disk path", c.reusableDiskPath, "%temp%PSStream/"},
        {"stream RAM path", c.reusableRamPath, "%ram%PSStream/"},
        {"DispListSpillFile", c.dispListSpillFile, "%temp%dlisttmp"},
        {"ImageMergeFilename", c.imageMergeFilename, "%temp%qimerge"},
        {"FontResourceDir", c.fontResourceDir, "%font%"},
        {"GenericResourceDir", c.genericResourceDir, "%resource%"},
        {"GenericResourcePathSep", c.genericResourcePathSep, "/"},
        {"standard-file table", c.stdFileParams ? c.stdFileParams[0].name : nullptr, "%stdio%"},
    };
    for (const auto& t : texts) {
        ASSERT_NE(t.value, nullptr) << t.field;
        EXPECT_STREQ(t.value, t.expected) << t.field;
    }
    EXPECT_EQ(c.stdFileParams[1].name, nullptr);
    const struct {
        const char* field;
        int64_t value, expected;
    } numbers[] = {
        {"revision", c.revision, 1},
        {"serial number", c.serialNumber, -1},
        {"stream size", c.streamSize, 131072},
        {"DispListSpillBytes", c.dispListSpillBytes, 0},
        {"MaxImageMergeItem", c.maxImageMergeItem, 0},
        {"MaxImageMergeCache", c.maxImageMergeCache, 0},
        {"ImageMergeDiskThreshold", c.imageMergeDiskThreshold, 32768},
        {"JobTimeout", c.jobTimeout, 0},
        {"MaxExecStack", c.maxExecStack, 1024},
        {"MinFontCompress", c.minFontCompress, 1250},
        {"MaxFontCache", c.maxFontCache, 1048576},
        {"MaxFontItem", c.maxFontItem, 262144},
        {"MaxFormCache", c.maxFormCache, 1048576},
        {"MaxFormItem", c.maxFormItem, 262144},
        {"MaxPatternCache", c.maxPatternCache, 1048576},
        {"MaxPatternItem", c.maxPatternItem, 262144},
        {"MaxScreenItem", c.maxScreenItem, 262144},
        {"MaxScreenStorage", c.maxScreenStorage, 1048576},
        {"MaxSuperScreen", c.maxSuperScreen, 0},
        {"MaxUPathCache", c.maxUPathCache, 262144},
        {"MaxUPathItem", c.maxUPathItem, 65536},
        {"WaitTimeout", c.waitTimeout, 0},
        {"rendering intent", c.defaultRenderingIntent, 1817},
    };
    for (const auto& n : numbers) EXPECT_EQ(n.value, n.expected) << n.field;
    EXPECT_EQ(c.imageMergeAdjacencyTolerance, 1.0f);
    EXPECT_EQ(c.stderrFileName, nullptr);
    EXPECT_EQ(c.printerName, nullptr);
    EXPECT_EQ(c.hostFileSystem, nullptr);
    EXPECT_NE(c.messageHook, nullptr);
    EXPECT_NE(c.outputHook, nullptr);
    EXPECT_NE(c.fatalHook, nullptr);
    EXPECT_NE(c.memoryBudgetHook, nullptr);
    EXPECT_EQ(c.streamRequestHook, nullptr);
}

// A set-up callback that answers another record has that record used.
TEST(Lifecycle, SetupCallbackMayAnswerAnotherRecord) {
    static VmConfig other;
    VmConfig c{};
    const auto replace = [](VmConfig*, void* user) -> VmConfig* {
        other = *static_cast<VmConfig*>(user);
        other.revision = 7;
        return &other;
    };
    VmConfig given{};
    EXPECT_EQ(vmDefaultConfig(replace, &c, &given), &other);
    EXPECT_EQ(other.revision, 7);
    EXPECT_EQ(c.revision, 1);
}

// The default memory budget: 0.6 of the share of each context, clamped.
TEST(Lifecycle, DefaultMemoryBudget) {
    VmConfig c{};
    vmDefaultConfig(nullptr, &c, nullptr);
    const struct {
        int64_t reserved;
        int32_t contexts;
        int64_t budget;
    } cases[] = {
        {10ll << 20, 1, 8388608},   {4ll << 30, 1, 536870912}, {100ll << 20, 2, 31457280},
        {100ll << 20, 0, 62914560}, {100ll << 20, 1, 62914560},
    };
    for (const auto& k : cases) {
        int64_t budget = 0;
        c.memoryBudgetHook(nullptr, k.reserved, k.contexts, &budget);
        EXPECT_EQ(budget, k.budget) << k.reserved << " " << k.contexts;
    }
}

// The render budget: the first context of single-context mode takes the
// process-wide record, which the budget hook sets from the reserved size and
// the number of contexts (again on a reset); outside thread mode a later
// context has none.
TEST(Lifecycle, TheFirstContextTakesTheProcessRenderBudget) {
    vmtest::JobOptions o;
    o.setup = [](VmConfig* c) {
        c->memoryBudgetHook = [](VmContext*, int64_t reserved, int32_t contexts, int64_t* budget) {
            *budget = reserved / 1000 + contexts;
        };
    };
    Job first(o);
    const int64_t* record = parBudgetRecord(first.ctx);
    ASSERT_NE(record, nullptr);
    const int64_t expect = int64_t(first.ctx->reservation->size / 1000) + vmProcess().contextCount;
    EXPECT_EQ(parRenderBudget(first.ctx), expect);
    EXPECT_EQ(first.ctx->pools.renderBudget, expect);
    {
        Job later(o);
        EXPECT_EQ(parBudgetRecord(later.ctx), nullptr);
        EXPECT_EQ(parRenderBudget(later.ctx), -1);
        EXPECT_EQ(later.ctx->pools.renderBudget, 0);
        first.reset();
        EXPECT_EQ(parBudgetRecord(first.ctx), record);
        EXPECT_EQ(parRenderBudget(first.ctx), expect + 1);
    }
}

// A reset starts the job's own state afresh: rand gives what it gives in a
// new context, and the PDF job flag and soft-mask numbers start at 0.
TEST(Lifecycle, AResetStartsTheJobsStateAfresh) {
    std::string fresh;
    {
        Job k;
        k.run("rand rand");
        fresh = k.stack();
    }
    Job j;
    j.run("rand rand 7 srand rand pop");
    j.clearStack();
    j.ctx->g->pdfJob = 1;
    j.ctx->g->lastSoftMask = 5;
    j.reset();
    j.run("rand rand");
    EXPECT_EQ(j.stack(), fresh);
    EXPECT_EQ(j.ctx->g->pdfJob, 0);
    EXPECT_EQ(j.ctx->g->lastSoftMask, 0);
}

// The runtime's own generator and the count of interrupts raised start afresh too.
TEST(Lifecycle, AResetStartsTheGeneratorAndTheInterruptCountAfresh) {
    std::vector<int32_t> fresh;
    {
        Job k;
        for (int i = 0; i < 40; ++i) fresh.push_back(vmRandomNext(k.ctx));
    }
    Job j;
    vmRandomSeed(j.ctx, 7);
    for (int i = 0; i < 5; ++i) vmRandomNext(j.ctx);
    j.ctx->g->interruptsRaised = 3;
    j.ctx->g->lastInterruptRaised = E_interrupt;
    j.reset();
    std::vector<int32_t> after;
    for (int i = 0; i < 40; ++i) after.push_back(vmRandomNext(j.ctx));
    EXPECT_EQ(after, fresh);
    int code = -1;
    EXPECT_EQ(vmInterruptsRaised(j.ctx, &code), 0u);
    EXPECT_EQ(code, 0);
}

// What else a job leaves in the context's globals is as in a new context after
// a reset; the host's settings stay.
TEST(Lifecycle, AResetLeavesTheJobsCountersAndModesAsANewContextHasThem) {
    struct Field {
        const char* name;
        int64_t (*get)(VmGlobals*);
        void (*set)(VmGlobals*);
    };
#define FIELD(f, v) {#f, [](VmGlobals* g) { return int64_t(g->f); }, [](VmGlobals* g) { g->f = v; }}
    const Field fields[] = {
        // (noQuit, restricted and waitMode would change how the job ends: their
        // frames' cleanups restore them, and the reset clears them as well.)
        FIELD(resumeCount, 9),       FIELD(jobFrameState, 2),
        FIELD(lineParen, 3),         FIELD(lineBrace, 4),       FIELD(lineAngle, 5),
        FIELD(restrictedDeadline, 77), FIELD(restrictedSteps, 8), FIELD(fontsDefined, 6),
        FIELD(componentDepth, 16),   FIELD(renderSwitches, 0x80), FIELD(dlStoreIdCounter, 41),
        FIELD(dlPageIdMask, 0x5),
    };
#undef FIELD
    std::vector<int64_t> fresh;
    {
        Job k;
        for (const Field& f : fields) fresh.push_back(f.get(k.ctx->g));
    }
    Job j;
    j.run("1 pop");
    for (const Field& f : fields) f.set(j.ctx->g);
    j.ctx->g->osTimeStart = 12345;  // the new job's start time is taken afresh
    osSetFixedClock(j.ctx, 1, 1234);
    int instance = 0;
    j.ctx->g->bridgeInstance = &instance;
    j.reset();
    for (size_t i = 0; i < std::size(fields); ++i) EXPECT_EQ(fields[i].get(j.ctx->g), fresh[i]) << fields[i].name;
    EXPECT_NE(j.ctx->g->osTimeStart, 12345);
    EXPECT_EQ(osElapsedMilliseconds(j.ctx, 0), 1234);
    EXPECT_EQ(j.ctx->g->bridgeInstance, &instance);
    j.ctx->g->bridgeInstance = nullptr;
    j.run("1 2 add");
    EXPECT_EQ(j.stack(), "3");
}

// With every hook null the interpreter still runs: messages and output are
// dropped, a stream request is refused with invalidaccess.
TEST(Lifecycle, AContextWithoutHooksStillRuns) {
    JobOptions options;
    options.setup = [](VmConfig* c) {
        c->messageHook = nullptr;
        c->outputHook = nullptr;
        c->fatalHook = nullptr;
        c->stateHook = nullptr;
        c->memoryBudgetHook = nullptr;
        c->startFileHook = nullptr;
    };
    Job job(options);
    job.clearStack();
    job.run("(out) print flush 1 2 add {nosuchname} stopped");
    EXPECT_EQ(job.stack(), "3 true");
    EXPECT_TRUE(job.messages.empty());
    EXPECT_TRUE(job.output.empty());
    EXPECT_TRUE(job.states.empty());
    EXPECT_EQ(osHostOpenRequest(job.ctx, nullptr), E_invalidaccess);
}

// The reservation the host asks for is rounded down to whole 64 KB pages.
TEST(Segments, ReserveHookSizeIsRoundedDownToPages) {
    JobOptions options;
    options.setup = [](VmConfig* c) {
        c->memoryReserveHook = [](int64_t* size, void*, void*, void*) {
            EXPECT_EQ(*size, 2147483648ll);
            *size = 100000000;
        };
    };
    Job job(options);
    EXPECT_EQ(job.ctx->reservation->size, size_t(99942400));
    job.clearStack();
    job.run("1 2 add");
    EXPECT_EQ(job.stack(), "3");
}

// The job server sends the whole start-job password as a hexadecimal string,
// however long, in pieces of at most 254 characters; without one, "\n0".
TEST(Lifecycle, JobServerPasswordLine) {
    EXPECT_EQ(vmJobServerPieces(nullptr, 0), std::vector<std::string>{"\n0"});
    const uint8_t ab[] = {'a', 0xB7};
    EXPECT_EQ(vmJobServerPieces(ab, 2), std::vector<std::string>{"\n<61b7>"});
    std::vector<uint8_t> long_(300, 0x5A);
    long_.push_back(0x01);
    const std::vector<std::string> pieces = vmJobServerPieces(long_.data(), int32_t(long_.size()));
    std::string line;
    for (const std::string& p : pieces) {
        EXPECT_LE(p.size(), 254u);
        line += p;
    }
    EXPECT_EQ(pieces.size(), 3u);
    std::string hex;
    for (int i = 0; i < 300; ++i) hex += "5a";
    EXPECT_EQ(line, "\n<" + hex + "01>");
}

TEST(Lifecycle, StandardFilesAndDevices) {
    Job job;
    VmContext* ctx = job.ctx;
    EXPECT_EQ(fsOpenFile(ctx, "%stdout%", FM_READ, 0), VmValue(E_invalidfileaccess));
    const VmValue out = fsOpenFile(ctx, "%stdout%", FM_WRITE, 0);
    ASSERT_FALSE(vmIsCode(out));
    ASSERT_EQ(fileWriteString(ctx, out, "to the host"), 0);
    ASSERT_EQ(fileFlushBuffer(ctx, vmFileOf(out)), 0);
    objRelease(ctx, out);
    EXPECT_NE(job.messages.find("to the host"), std::string::npos);
    EXPECT_EQ(fsOpenFile(ctx, "%nodevice%x", FM_READ, 0), VmValue(E_undefinedfilename));
    EXPECT_STREQ(fsMapPath(ctx, "fonts/Courier"), "%font%Courier");
    EXPECT_STREQ(fsMapPath(ctx, "encodings/Foo"), "%resource%Encoding/Foo");
    EXPECT_STREQ(fsMapPath(ctx, "/abs/path"), "/abs/path");
    EXPECT_STREQ(fsMapPath(ctx, "%font"), "%font%");
    EXPECT_STREQ(fsMapPath(ctx, "%font%X"), "%font%X");
    EXPECT_STREQ(fsMapPath(ctx, "other/x"), "other/x");
    EXPECT_STREQ(fsMapPath(ctx, "fonts"), "fonts");
    const char* t = "a*b?c";
    const char* n1 = "axxbzc";
    EXPECT_EQ(fsMatchTemplate(ctx, nullptr, t, t + 5, n1, n1 + 6), 1);
    const char* n2 = "axxbc";
    EXPECT_EQ(fsMatchTemplate(ctx, nullptr, t, t + 5, n2, n2 + 5), 0);
    const char* t2 = "x\\*";
    const char* n3 = "x*";
    EXPECT_EQ(fsMatchTemplate(ctx, nullptr, t2, t2 + 3, n3, n3 + 2), 1);
}

int orderProc(void* a, void* b) {
    auto* order = static_cast<std::vector<int>*>(a);
    order->push_back(int(reinterpret_cast<intptr_t>(b)));
    return 0;
}

TEST(Dispatcher, OrderedTasksRunBySequenceNumber) {
    vmtest::initialiseOnce();
    parSetNextSequence(0);
    std::vector<int> order;
    VmOrderedTask tasks[3];
    std::vector<std::thread> threads;
    for (int s : {2, 1, 0}) {
        tasks[s] =
            VmOrderedTask{s, orderProc, &order, reinterpret_cast<void*>(intptr_t(s)), -1, nullptr, nullptr, nullptr};
        threads.emplace_back([&tasks, s] { parRunOrderedTask(&tasks[s]); });
        kplSleep(20);
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    parSetNextSequence(0);
}

int failingOrderProc(void* a, void* b) {
    orderProc(a, b);
    return E_ioerror;
}

// A task that fails in its turn keeps the turn: the tasks behind it wait,
// and only a task of that number that succeeds lets them go. Each task that
// succeeds lowers the count of tasks still to run.
TEST(Dispatcher, AFailingTaskKeepsTheTurnAndStopsTheTasksBehindIt) {
    vmtest::initialiseOnce();
    parSetNextSequence(0);
    parSetTaskCount(4);
    std::vector<int> order;
    VmOrderedTask tasks[3];
    std::vector<std::thread> threads;
    for (int s : {2, 1, 0}) {
        tasks[s] = VmOrderedTask{s, s == 1 ? failingOrderProc : orderProc, &order, reinterpret_cast<void*>(intptr_t(s)),
                                 -1, nullptr, nullptr, nullptr};
        threads.emplace_back([&tasks, s] { parRunOrderedTask(&tasks[s]); });
        kplSleep(20);
    }
    // 0 and 1 are answered; 2 still waits for its turn.
    threads[2].join();
    threads[1].join();
    kplSleep(50);
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    EXPECT_EQ(tasks[0].result, 0);
    EXPECT_EQ(tasks[1].result, E_ioerror);
    EXPECT_EQ(parWaitingCount(), 1);
    EXPECT_EQ(parTasksLeft(), 3);
    // Task 1 again, now succeeding: it runs in the kept turn and 2 follows.
    VmOrderedTask again{1, orderProc, &order, reinterpret_cast<void*>(intptr_t(11)), -1, nullptr, nullptr, nullptr};
    EXPECT_EQ(parRunOrderedTask(&again), 0);
    threads[0].join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 11, 2}));
    EXPECT_EQ(tasks[2].result, 0);
    EXPECT_EQ(parWaitingCount(), 0);
    EXPECT_EQ(parTasksLeft(), 1);
    parSetTaskCount(0);
    parSetNextSequence(0);
}

// A task of an interrupted context that waits for its turn answers 18 and
// its procedure does not run; its turn still passes, so the task after it
// runs. The interrupt counts whether it came before the task was posted or
// while it waited.
TEST(Dispatcher, AWaitingTaskOfAnInterruptedContextAnswers18) {
    vmtest::initialiseOnce();
    vmtest::Job interrupted;
    for (bool beforePosting : {true, false}) {
        SCOPED_TRACE(beforePosting);
        parSetNextSequence(0);
        interrupted.ctx->interrupt = 0;
        std::vector<int> order;
        VmOrderedTask tasks[3];
        std::vector<std::thread> threads;
        for (int s : {2, 1, 0}) {
            tasks[s] = VmOrderedTask{s, orderProc, &order, reinterpret_cast<void*>(intptr_t(s)), -1, nullptr, nullptr,
                                     s == 1 ? interrupted.ctx : nullptr};
            if (s == 1 && beforePosting) vmSetInterrupt(interrupted.ctx, E_interrupt);
            if (s == 0 && !beforePosting) vmSetInterrupt(interrupted.ctx, E_interrupt);
            threads.emplace_back([&tasks, s] { parRunOrderedTask(&tasks[s]); });
            kplSleep(20);
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(order, (std::vector<int>{0, 2}));
        EXPECT_EQ(tasks[0].result, 0);
        EXPECT_EQ(tasks[1].result, 18);
        EXPECT_EQ(tasks[2].result, 0);
        EXPECT_EQ(parWaitingCount(), 0);
    }
    interrupted.ctx->interrupt = 0;
    // Without the interrupt the same context's task runs in its turn.
    parSetNextSequence(0);
    std::vector<int> order;
    VmOrderedTask again{0, orderProc, &order, nullptr, -1, nullptr, nullptr, interrupted.ctx};
    EXPECT_EQ(parRunOrderedTask(&again), 0);
    EXPECT_EQ(order, (std::vector<int>{0}));
    parSetNextSequence(0);
}

TEST(Dispatcher, ProcessorCountsAreClamped) {
    vmtest::initialiseOnce();
    const int saved = parWorkerCount();
    for (auto [given, want] : {std::pair{0, 8}, {17, 8}, {-3, 1}, {12, 12}}) {
        parSetWorkerCount(given, 8);
        EXPECT_EQ(parWorkerCount(), want) << given;
    }
    parSetWorkerCount(saved, 8);
}

// The band count setting: clamped as the pool's, refused in single-band mode, where the
// count is 1; single-band mode set twice is refused the second time.
TEST(Dispatcher, BandCountSettingAndSingleBandMode) {
    vmtest::initialiseOnce();
    const int savedBands = parBandCount(), savedSingle = parSingleBandMode(), workers = parWorkerCount();
    ASSERT_EQ(savedSingle, 0);
    for (auto [given, want] : {std::pair{0, 8}, {17, 8}, {-3, 8}, {12, 12}, {3, 3}}) {
        ASSERT_EQ(parSetBandCount(given), 0);
        ASSERT_EQ(parApplyProcessorCount(8), 0);
        EXPECT_EQ(parBandCount(), want) << given;
    }
    EXPECT_EQ(parSetSingleBandMode(1), 0);
    EXPECT_EQ(parBandCount(), 1);
    EXPECT_EQ(parSetSingleBandMode(1), E_unregistered);
    EXPECT_EQ(parSetBandCount(4), E_unregistered);
    EXPECT_EQ(parBandCount(), 1);
    EXPECT_EQ(parSetSingleBandMode(2), E_unregistered);
    EXPECT_EQ(parSetSingleBandMode(0), 0);
    EXPECT_EQ(parSetBandCount(4), 0);
    EXPECT_EQ(parBandCount(), 4);
    parSetBandCount(savedBands);
    parSetWorkerCount(workers, 8);
    EXPECT_EQ(parBandCount(), savedBands);
}

}  // namespace

namespace {

TEST(Lifecycle, SelfCallingCodeNeitherCrashesNorHangs) {
    Job job;
    // Names whose values are each other: a chain of native calls, bounded.
    job.run("/a /b cvx def /b /a cvx def { a } stopped");
    EXPECT_EQ(job.errorEntry("errorname"), "/execstackoverflow");
    EXPECT_EQ(job.stack(), "true");
    job.clearStack();
    // A one-element procedure calling itself: an endless tail call, stopped by an interrupt.
    vmSetInterrupt(job.ctx, E_interrupt);
    job.run("/r {r} def { r } stopped");
    EXPECT_EQ(job.errorEntry("errorname"), "/interrupt");
    EXPECT_EQ(job.stack(), "true");
}

TEST(Lifecycle, AnInterruptStopsLoopsWhoseBodyIsEmpty) {
    Job job;
    for (const char* loop : {"{ {} loop } stopped", "{ 1 1 1000000000 {} for } stopped", "{ 1000000000 {} repeat } stopped"}) {
        job.clearStack();
        vmSetInterrupt(job.ctx, E_interrupt);
        job.run(loop);
        EXPECT_EQ(job.errorEntry("errorname"), "/interrupt") << loop;
        EXPECT_EQ(job.stack().substr(job.stack().size() - 4), "true") << loop;
    }
}

// The host's poll hook raises interrupt once it has been called often enough.
int gPolls = 0;
void interruptAfterPolls(VmContext* ctx, VmConfig*) {
    if (++gPolls > 1000) vmSetInterrupt(ctx, E_interrupt);
}

TEST(Lifecycle, PollsReachLoopsWhoseBodyIsOneOperator) {
    JobOptions options;
    options.setup = [](VmConfig* cfg) { cfg->pollHook = interruptAfterPolls; };
    Job job(options);
    for (const char* loop :
         {"{ { clear } loop } stopped", "{ 2 0 1 { pop } for } stopped", "{ 1000000000 { clear } repeat } stopped"}) {
        job.clearStack();
        gPolls = 0;
        job.run(loop);
        EXPECT_EQ(job.errorEntry("errorname"), "/interrupt") << loop;
        EXPECT_EQ(job.stack().substr(job.stack().size() - 4), "true") << loop;
    }
}

// Loops over bound bodies (operator-only) run their iterations in the loop's
// step, one body frame re-armed for each: the results are those of the plain
// bodies, exit and stop unwind through the body frame, the execution stack
// shows the loop under the body, and the host's poll reaches them.
TEST(Lifecycle, LoopsOverOperatorOnlyBodies) {
    JobOptions options;
    options.setup = [](VmConfig* cfg) { cfg->pollHook = interruptAfterPolls; };
    Job job(options);
    const struct {
        const char* code;
        const char* stack;
    } cases[] = {
        {"0 1 1 5 { add } bind for", "15"},
        {"0 0 0.5 1.5 { add } bind for", "3.0"},
        {"1 5 { 2 mul } bind repeat", "32"},
        {"0 [1 2 3] { add } bind forall", "6"},
        {"0 (ab) { add } bind forall", "195"},
        {"0 << /a 1 /b 2 >> { exch pop add } bind forall", "3"},
        {"0 { 1 add dup 4 ge { exit } if } bind loop", "4"},
        {"0 1 1 10 { dup 3 eq { exit } if pop } bind for", "0 3"},
        {"{ 0 1 1 10 { dup 2 eq { stop } if pop } bind for } stopped", "0 2 true"},
        {"1 1 1 { pop 100 array execstack dup length 2 sub get } bind for", "/@for"},
        {"0 1 1 2 { pop 7 0 1 1 { pop } bind for } bind for", "0 7 7"},
        {"0 1 1 10 { exit } bind for", "0 1"},
    };
    for (const auto& c : cases) {
        job.clearStack();
        gPolls = 0;
        job.run(c.code);
        EXPECT_EQ(job.stack(), c.stack) << c.code << "\n" << job.messages;
    }
    for (const char* loop : {"{ { clear } bind loop } stopped", "{ 0 1 1000000000 { pop } bind for } stopped",
                             "{ 1000000000 { clear } bind repeat } stopped"}) {
        job.clearStack();
        gPolls = 0;
        job.run(loop);
        EXPECT_EQ(job.errorEntry("errorname"), "/interrupt") << loop;
        EXPECT_EQ(job.stack().substr(job.stack().size() - 4), "true") << loop;
    }
}

// A body that enters no procedure never polls by itself: the loop's step
// polls, or an abort would never reach `0 0 0 4 for`.
TEST(Lifecycle, PollsReachLoopsWhoseBodyEntersNoProcedure) {
    JobOptions options;
    options.setup = [](VmConfig* cfg) { cfg->pollHook = interruptAfterPolls; };
    Job job(options);
    for (const char* loop : {"{ 0 0 0 {} for } stopped", "{ 0 1 1000000000 (pop) cvx for } stopped",
                             "{ 1000000000 {} repeat } stopped", "{ 1000000000 4 repeat } stopped",
                             "{ 1000000 array {} forall } stopped", "{ {} loop } stopped"}) {
        job.clearStack();
        gPolls = 0;
        job.run(loop);
        EXPECT_EQ(job.errorEntry("errorname"), "/interrupt") << loop;
        EXPECT_EQ(job.stack().substr(job.stack().size() - 4), "true") << loop;
    }
}

// A host that stops a job for good asks for expired: no stopped context and
// no errordict procedure of the job catches it, and the job takes no more input.
void expireAfterPolls(VmContext* ctx, VmConfig*) {
    if (++gPolls > 1000) vmSetInterrupt(ctx, C_expired);
}

TEST(Lifecycle, AnExpiredRequestEndsAJobThatCatchesEveryInterrupt) {
    for (const char* code : {"{ { {} loop } stopped pop } loop", "errordict /interrupt {} put { 1 pop } loop",
                             "{ { 1 1 1000000000 { pop } for } stopped pop } loop"}) {
        JobOptions options;
        options.setup = [](VmConfig* cfg) { cfg->pollHook = expireAfterPolls; };
        Job job(options);
        gPolls = 0;
        job.run(code);
        EXPECT_FALSE(job.alive()) << code;
        EXPECT_EQ(job.ctx->g->loopState, LS_FATAL) << code;
        job.run("/after 1 def");
        EXPECT_EQ(job.ctx->g->loopState, LS_FATAL) << code;
    }
}

}  // namespace

namespace {

// Standard input's chunks: the first of an empty queue becomes current when
// it is queued (a pending carriage return drops its leading line feed, an end
// chunk sets the end flag), a refill with bytes unread joins the next chunk
// behind them in the stream's own buffer, and closing frees the current chunk.
TEST(StandardInput, ChunksBecomeCurrentJoinAndAreFreedOnClose) {
    vmtest::Job job;
    VmContext* ctx = job.ctx;
    ASSERT_TRUE(vmIsType(ctx->stdinFile, VT_FILE));
    VmFile* in = vmFileOf(ctx->stdinFile);
    FileStream* s = in->stream;
    ASSERT_TRUE(s->flags & FS_STDIN);
    ASSERT_LE(s->avail, 0);
    ASSERT_EQ(ctx->g->stdinChunks, nullptr);
    static const uint8_t abc[] = "abc", defg[] = "defg", lfx[] = "\nx";
    ASSERT_EQ(stdinQueueInput(ctx, abc, 3), 1);
    EXPECT_EQ(s->cur, abc);
    EXPECT_EQ(s->avail, 3);
    EXPECT_EQ(fileGetc(ctx, in), 'a');
    ASSERT_EQ(stdinQueueInput(ctx, defg, 4), 1);
    EXPECT_EQ(s->avail, 2);
    ASSERT_EQ(fileFillBuffer(ctx, in), 1);
    EXPECT_EQ(s->cur, s->base);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->cur), size_t(s->avail)), "bcdefg");
    EXPECT_EQ(ctx->g->stdinChunks, nullptr);
    // Nothing queued behind unread bytes: they wait in the own buffer.
    EXPECT_EQ(fileFillBuffer(ctx, in), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->cur), size_t(s->avail)), "bcdefg");
    s->cur += s->avail;
    s->avail = 0;
    s->flags |= FS_CRSEEN;
    ASSERT_EQ(stdinQueueInput(ctx, lfx, 2), 1);
    EXPECT_EQ(s->cur, lfx + 1);
    EXPECT_EQ(s->avail, 1);
    EXPECT_FALSE(s->flags & FS_CRSEEN);
    ASSERT_NE(ctx->g->stdinChunks, nullptr);
    EXPECT_EQ(fileClose(ctx, in, 0), 0);
    EXPECT_EQ(ctx->g->stdinChunks, nullptr);
    EXPECT_EQ(s->avail, 0);
}

TEST(StandardInput, AnEndChunkOfAnEmptyQueueEndsTheInputAtOnce) {
    vmtest::Job job;
    VmContext* ctx = job.ctx;
    FileStream* s = vmFileOf(ctx->stdinFile)->stream;
    ASSERT_FALSE(s->flags & FS_EOD);
    ASSERT_EQ(stdinQueueEnd(ctx), 1);
    EXPECT_TRUE(s->flags & FS_EOD);
}

}  // namespace

namespace {

// A binary token split over two pieces of standard input is read whole: the
// refill joins the next piece behind the bytes already there.
TEST(StandardInput, ABinaryTokenSplitOverTwoPiecesIsReadWhole) {
    const struct {
        std::string first, second;
        const char* stack;
    } cases[] = {
        {std::string("\x84\x00\x00", 3), std::string("\x01\x05 ", 3), "261"},
        {std::string("1 \x84", 3), std::string("\x00\x00\x00\x07 2", 6), "1 7 2"},
    };
    for (const auto& c : cases) {
        vmtest::Job job;
        job.clearStack();
        job.runRaw(c.first);
        job.runRaw(c.second);
        job.end();
        EXPECT_EQ(job.stack(), c.stack) << job.messages;
    }
}

}  // namespace
