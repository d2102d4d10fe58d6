// The adapter's conventions: job-record queries, staged steps and their
// clean-ups, SDK-error conversion, value operations and blend modes.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domadapter.h"
#include "gfxtest.h"
#include "kplerror.h"
#include "orvojob.h"
#include "pdfobjects.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

using namespace KPL;

namespace {

// Warnings seen since the last clear, as "function: message". The callback is a plain function
// without a fixture pointer, hence the global.
std::vector<std::string> g_warnings;
int collectWarning(void*, const char* function, const char* message) {
    g_warnings.push_back(std::string(function) + ": " + message);
    return 0;
}

// A job with an SDK job record owned by the test.
class DomAdapterTest : public ::testing::Test {
protected:
    // Links the zeroed record to the job but makes no adapter state, so that a test can look at
    // the job before and after domMakeAdapterState. The warnings are cleared here because the list
    // outlives each fixture.
    void SetUp() override {
        std::memset(&record, 0, sizeof record);
        job.ctx()->g->hostJob = &record;
        g_warnings.clear();
        setWarningCallback(collectWarning, nullptr);
    }
    void TearDown() override {
        setWarningCallback(nullptr, nullptr);
        // The adapter state is freed while the job still points at the record; a state can't even
        // be made without one.
        domFreeAdapterState(job.ctx());
        // The record is declared after the job and so is destroyed before it. Unlinking it keeps
        // the job from pointing at a dead member during its own destruction.
        job.ctx()->g->hostJob = nullptr;
    }
    VmContext* ctx() { return job.ctx(); }
    gfxtest::TraceJob job;
    OrvoPrivate record;
};

// Asks the same questions in three situations, in an order that matters: first no record, then a
// record alone, then a record with a state.
TEST_F(DomAdapterTest, QueriesWithoutRecordWithoutStateAndWithState) {
    struct Answers {
        int flagsResult;
        uint32_t flags;
        int intent;
        uint8_t restricted, object, fontSet, clip;
    };
    // Each getter must give the same result code as the one for the paint flags, so a single code
    // in Answers stands for them all. The rendering intent has no result code and is always
    // answered.
    auto ask = [&]() {
        Answers a{};
        a.flagsResult = domJobGetPaintFlags(ctx(), &a.flags);
        a.intent = domJobGetRenderingIntent(ctx());
        EXPECT_EQ(domJobGetAllowRestrictedFonts(ctx(), &a.restricted), a.flagsResult);
        EXPECT_EQ(domJobGetObjectOption(ctx(), &a.object), a.flagsResult);
        EXPECT_EQ(domJobGetFontSetOption(ctx(), &a.fontSet), a.flagsResult);
        EXPECT_EQ(domJobGetClipOption(ctx(), &a.clip), a.flagsResult);
        return a;
    };
    // No job record: every getter fails with undefined; the intent is relative.
    ctx()->g->hostJob = nullptr;
    Answers none = ask();
    EXPECT_EQ(none.flagsResult, E_undefined);
    EXPECT_EQ(none.intent, 1);
    // Activity depends on the adapter state, not the record, as the same check after linking the
    // record shows.
    EXPECT_FALSE(domAdapterActive(ctx()));
    EXPECT_EQ(domJobSetMessage(ctx(), "x"), E_undefined);
    EXPECT_EQ(domMakeAdapterState(ctx(), DOM_PAINT_RENDER), E_configurationerror);

    // Job record without adapter state: the fallbacks.
    ctx()->g->hostJob = &record;
    Answers bare = ask();
    EXPECT_EQ(bare.flagsResult, 0);
    EXPECT_EQ(bare.flags, 0u);
    EXPECT_EQ(bare.intent, 1);
    EXPECT_EQ(bare.restricted, 1);
    EXPECT_EQ(bare.object, 0);
    EXPECT_EQ(bare.fontSet, 1);
    EXPECT_EQ(bare.clip, 0);
    EXPECT_FALSE(domAdapterActive(ctx()));
    // A null output pointer fails even though the record is present.
    EXPECT_EQ(domJobGetPaintFlags(ctx(), nullptr), E_undefined);

    // With a state, the state's fields.
    ASSERT_EQ(domMakeAdapterState(ctx(), DOM_PAINT_PDFOUT | DOM_PAINT_PDFA), 0);
    EXPECT_TRUE(domAdapterActive(ctx()));
    DomAdapterState* s = domAdapterStateOf(ctx());
    // The values differ from the fallbacks above, so a getter that ignored the state would be
    // noticed. The font set option is left alone and must still be 1.
    s->objectOption = 3;
    s->clipOption = 1;
    s->allowRestrictedFonts = 0;
    Answers full = ask();
    EXPECT_EQ(full.flags, DOM_PAINT_PDFOUT | DOM_PAINT_PDFA);
    EXPECT_EQ(full.restricted, 0);
    EXPECT_EQ(full.object, 3);
    EXPECT_EQ(full.fontSet, 1);
    EXPECT_EQ(full.clip, 1);
    const char* text = "blocked";
    EXPECT_EQ(domJobSetMessage(ctx(), text), 0);
    EXPECT_EQ(record.conformanceMessage, text);
}

// The state stores a system name and the query turns it into a number from 0 to 3. SN_Default is
// none of the four intents and falls back to 1, the relative one.
TEST_F(DomAdapterTest, RenderingIntentFollowsTheStoredName) {
    ASSERT_EQ(domMakeAdapterState(ctx(), DOM_PAINT_RENDER), 0);
    EXPECT_EQ(domJobGetRenderingIntent(ctx()), 1);  // RelativeColorimetric at start
    const struct {
        int name;
        int answer;
    } cases[] = {{SN_Perceptual, 0}, {SN_Saturation, 2}, {SN_AbsoluteColorimetric, 3}, {SN_RelativeColorimetric, 1},
                 {SN_Default, 1}};
    for (const auto& c : cases) {
        domAdapterStateOf(ctx())->renderingIntent = c.name;
        EXPECT_EQ(domJobGetRenderingIntent(ctx()), c.answer) << c.name;
    }
}

// Lookups answer -1 for an unknown key, with or without a state, while storing needs a state. Soft
// mask numbers start at 1 and count up.
TEST_F(DomAdapterTest, SoftMaskSerialAndImageResourceMap) {
    EXPECT_EQ(domJobFindImageResourceId(ctx(), 7), -1);
    EXPECT_FALSE(domJobSetImageResourceId(ctx(), 7, 1));  // no adapter state
    ASSERT_EQ(domMakeAdapterState(ctx(), DOM_PAINT_PDFOUT), 0);
    EXPECT_EQ(domNewSoftMaskId(ctx()), 1);
    EXPECT_EQ(domNewSoftMaskId(ctx()), 2);
    EXPECT_EQ(domJobFindImageResourceId(ctx(), 7), -1);
    // Key 0 is refused, and so is the id -1, which could not be told from the answer for a missing
    // entry.
    EXPECT_FALSE(domJobSetImageResourceId(ctx(), 0, 4));
    EXPECT_FALSE(domJobSetImageResourceId(ctx(), 7, -1));
    EXPECT_TRUE(domJobSetImageResourceId(ctx(), 7, 4));
    // The largest 64-bit key is an ordinary one and must not collide with the entry for 7.
    EXPECT_TRUE(domJobSetImageResourceId(ctx(), ~uint64_t(0), 9));
    EXPECT_TRUE(domJobSetImageResourceId(ctx(), 7, 5));  // replaces
    EXPECT_EQ(domJobFindImageResourceId(ctx(), 7), 5);
    EXPECT_EQ(domJobFindImageResourceId(ctx(), ~uint64_t(0)), 9);
    EXPECT_EQ(domJobFindImageResourceId(ctx(), 8), -1);
}

// Covers all 16 modes plus the values next to both ends of the range, 0 and 17, and a negative
// one. These last three must give Normal and exactly one warning.
TEST_F(DomAdapterTest, BlendModes) {
    const struct {
        int dom, interpreter;
        bool warns;
    } cases[] = {{1, 0, false},  {2, 1, false},  {3, 2, false},   {4, 10, false},  {5, 11, false}, {6, 9, false},
                 {7, 6, false},  {8, 7, false},  {9, 4, false},   {10, 5, false},  {11, 3, false}, {12, 8, false},
                 {13, 13, false}, {14, 14, false}, {15, 15, false}, {16, 12, false}, {0, 0, true},   {17, 0, true},
                 {-1, 0, true}};
    for (const auto& c : cases) {
        // Cleared for every case, so that a warning is charged to the mode that caused it.
        g_warnings.clear();
        EXPECT_EQ(domConvertBlendMode(c.dom), c.interpreter) << c.dom;
        if (c.warns) {
            ASSERT_EQ(g_warnings.size(), 1u) << c.dom;
            EXPECT_EQ(g_warnings[0], "KPL::domConvertBlendMode: Unknown blend mode! Using Normal...");
        } else {
            EXPECT_TRUE(g_warnings.empty()) << c.dom;
        }
    }
}

// Pushes numbers and builds arrays, comparing the stack as text. The helper empties the stack
// after reading it, so each comparison sees just the operands pushed since the last one.
TEST_F(DomAdapterTest, ValueOperations) {
    const float reals[] = {1.5f, -2.0f, 0.25f};
    auto stack = [&] {
        const std::string s = job.job().stack();
        job.job().clearStack();
        return s;
    };
    job.job().clearStack();
    // A count of zero or less pushes nothing and is no error.
    EXPECT_EQ(domPushReals(ctx(), reals, 0), 0);
    EXPECT_EQ(domPushReals(ctx(), reals, -3), 0);
    EXPECT_EQ(stack(), "");
    EXPECT_EQ(domPushReals(ctx(), reals, 3), 0);
    EXPECT_EQ(stack(), "1.5 -2.0 0.25");
    const double m[6] = {2, 0, 0, -3, 10.5, 1e40};  // 1e40 narrows to an infinite float
    EXPECT_EQ(domPushMatrix(ctx(), m), 0);
    // Only the number of operands is checked: all six must arrive, the infinite one included.
    EXPECT_EQ(vmStackCount(ctx()), 6);
    job.job().clearStack();

    // Both ways of having no numbers, a zero count and a null pointer, give VM_NULL and a warning
    // that names the function called.
    EXPECT_EQ(domMakeRealArray(ctx(), 0, reals), VM_NULL);
    EXPECT_EQ(domMakeIntArray(ctx(), 2, nullptr), VM_NULL);
    ASSERT_EQ(g_warnings.size(), 2u);
    EXPECT_EQ(g_warnings[0], "KPL::domMakeRealArray: No numbers for which to make an array!");
    EXPECT_EQ(g_warnings[1], "KPL::domMakeIntArray: No numbers for which to make an array!");

    const int32_t ints[] = {3, -1073741824, 2147483647};  // beyond the immediate range too
    VmValue a = domMakeIntArray(ctx(), 3, ints);
    ASSERT_NE(a, VM_NULL);
    ASSERT_EQ(vmPush(ctx(), a), 0);
    EXPECT_EQ(stack(), "[3 -1073741824# 2147483647#]");  // # marks boxed integers
    VmValue r = domMakeRealArray(ctx(), 2, reals);
    ASSERT_NE(r, VM_NULL);
    ASSERT_EQ(vmPush(ctx(), r), 0);
    EXPECT_EQ(stack(), "[1.5 -2.0]");
}

// One case for each kind that can be pushed, then a name, which is unsupported, and a null
// pointer. After that come nested arrays and one that contains itself.
TEST_F(DomAdapterTest, PostScriptObjects) {
    using namespace TulnOrvo;
    auto stack = [&] {
        const std::string s = job.job().stack();
        job.job().clearStack();
        return s;
    };
    job.job().clearStack();
    const struct {
        KPL::shared_ptr<IPDFObject> object;
        int result;
        const char* pushed;
    } cases[] = {
        {IPDFInteger::create(-7), 0, "-7"},
        {IPDFReal::create(0.5), 0, "0.5"},
        {IPDFString::create(std::string_view("a\0b", 3), false, false), 0, "(a\\000b)"},
        {IPDFArray::create(0, false), 0, "[]"},
        {IPDFName::createUncached("N", false), E_typecheck, ""},
        {nullptr, E_rangecheck, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(domPushPSObject(ctx(), c.object.get()), c.result);
        EXPECT_EQ(stack(), c.pushed);
    }
    // Just the name object warns; the null pointer fails without a message.
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_EQ(g_warnings[0], "KPL::domPushPSObject: Unimplemented support for pushing this type of PS object");

    // Elements of other kinds become 0 with a warning; nested arrays are made too.
    g_warnings.clear();
    auto inner = IPDFArray::create(0, false);
    inner->append(IPDFReal::create(2.5));
    auto outer = IPDFArray::create(0, false);
    outer->append(IPDFInteger::create(1));
    outer->append(IPDFString::create("s", false, false));
    outer->append(inner);
    ASSERT_EQ(domPushPSObject(ctx(), outer.get()), 0);
    // The string in second place became 0, so the elements after it keep their index, and the
    // inner array was converted as an array.
    EXPECT_EQ(stack(), "[1 0 [2.5]]");
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_EQ(g_warnings[0], "KPL::domAllocPSArray: Unsupported PS object type");

    // An array that holds itself ends at the nesting bound.
    auto self = IPDFArray::create(0, false);
    self->append(self);
    ASSERT_EQ(domPushPSObject(ctx(), self.get()), 0);
    // However deep the conversion went, a single operand is pushed, the outermost array.
    EXPECT_EQ(vmStackCount(ctx()), 1);
    job.job().clearStack();
    self->erase(0);  // breaks the cycle
}

// --- Staged steps ---------------------------------------------------------------------------

struct StepLog {
    std::vector<std::string> events;
};
// Filled by testStep and testCleanup, which are plain functions called by the interpreter;
// DomStepTest clears it before each test.
StepLog g_log;

// A step: stage 0 runs the procedure it holds (which may finish at once or
// push frames), stage 1 records that it resumed, stage 2 ends.
struct TestStep {
    // Where the next call goes on. A new record is zeroed, so a step starts at 0.
    int32_t stage;
    VmValue proc;  // counted
    // Tells how often the interpreter entered the step, as opposed to how many stages it passed.
    int32_t calls;
};

// Logs "call<n>@<stage>" on entry, so the events show whether a stage was reached in the same call
// or after a return to the interpreter. The loop lets a child that finished at once lead straight
// into stage 1.
VmValue testStep(VmFrame* f) {
    auto* r = vmFrameDataAs<TestStep>(f);
    VmContext* ctx = f->ctx;
    ++r->calls;
    g_log.events.push_back("call" + std::to_string(r->calls) + "@" + std::to_string(r->stage));
    for (;;) {
        switch (r->stage) {
        case 0: {
            // Stored before the procedure starts: if frames are pushed, this call returns and the
            // next one must not start the procedure again.
            r->stage = 1;
            if (r->proc == VM_NULL) break;  // nothing to start: go on in this call
            // Pushes a further reference, because exec uses up the operand while the record keeps
            // its own until the clean-up.
            if (const int e = vmPushRef(ctx, r->proc)) return VmValue(e);
            // Nonzero is either an error or the notice that frames were pushed; both leave the
            // step now.
            if (const int e = opExec(ctx, nullptr)) return VmValue(e);
            break;
        }
        case 1:
            r->stage = 2;
            g_log.events.push_back("stage1");
            break;
        case 2:
            return 0;
        default:
            // Ends the process, so the loop can't spin on a stage that no case handles.
            domUnknownStage("testStep", __LINE__);
        }
    }
}

// The reason is logged before anything else, so the tests also see the calls that change nothing.
// "released" appears only when there was a procedure to give back.
int testCleanup(VmFrame* f, int reason) {
    auto* r = vmFrameDataAs<TestStep>(f);
    g_log.events.push_back("cleanup" + std::to_string(reason));
    // The step is still running when a restore asks, so the procedure must be kept.
    if (reason == 2) return 1;
    if (r->proc != VM_NULL) {
        objRelease(f->ctx, r->proc);
        g_log.events.push_back("released");
    }
    r->proc = VM_NULL;
    return 1;
}

// (proc or null) teststep -> runs the step with the procedure.
int opTestStep(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    VmValue proc = vmArg(ctx, 0);
    int error = 0;
    auto* r = static_cast<TestStep*>(domPushStep(ctx, testStep, testCleanup, sizeof(TestStep), &error));
    // If the frame can't be pushed, the operand is still on the stack and still owns its
    // reference.
    if (!r) return error;
    // Steps rely on a zeroed record, since no one sets the stage before the first call.
    EXPECT_EQ(r->stage, 0);
    EXPECT_EQ(r->calls, 0);
    r->proc = proc;  // the operand's reference moves into the record
    // Lowers the stack without releasing the operand, as its reference now belongs to the record
    // and a release would be one too many.
    --ctx->top;
    return VM_PUSHED;
}

class DomStepTest : public DomAdapterTest {
protected:
    // The fixture below has to be set up first, as it links the job record; the operator is then
    // defined anew for the job of each test.
    void SetUp() override {
        DomAdapterTest::SetUp();
        g_log.events.clear();
        ASSERT_EQ(vmDefineHostOperator(ctx(), "teststep", opTestStep, VM_NULL), 0);
    }
    // Joins the log with spaces, so that a whole run can be compared as one line.
    std::string events() const {
        std::string s;
        for (const auto& e : g_log.events) s += (s.empty() ? "" : " ") + e;
        return s;
    }
};

// With null there is no procedure to run, and stage 1 follows within call 1. The log has no
// "released", because the record never held anything.
TEST_F(DomStepTest, ChildFinishingAtOnceContinuesInTheSameCall) {
    job.run("null teststep");
    EXPECT_EQ(events(), "call1@0 stage1 cleanup0");
    // exec of a number finishes at once, pushing it back.
    g_log.events.clear();
    // The 7 stays on the stack after exec, which is why the program pops it.
    job.run("7 teststep pop");
    EXPECT_EQ(events(), "call1@0 stage1 cleanup0 released");
}

// The procedure needs a frame, so call 1 returns at once and call 2 enters at stage 1. The loop
// inside the procedure pushes more frames, yet the step is entered only once more, after all of
// them have ended.
TEST_F(DomStepTest, ChildPushingFramesReentersAtTheStoredStage) {
    job.run("{ 1 1 add pop 2 { } repeat } teststep");
    EXPECT_EQ(events(), "call1@0 call2@1 stage1 cleanup0 released");
    EXPECT_EQ(job.lastError(), "");
}

// The division by zero unwinds to stopped and takes the step's frame with it. Stage 1 is never
// reached, but the clean-up runs exactly once, and the final pop removes the boolean from stopped.
TEST_F(DomStepTest, ErrorUnwindingPastTheStepReleasesOnce) {
    job.run("{ { 1 0 div } teststep } stopped pop");
    EXPECT_EQ(events(), "call1@0 cleanup0 released");
}

// The save is older than the step and the restore happens inside its procedure, so the frame is
// live when the restore checks it.
TEST_F(DomStepTest, RestoreCheckLeavesTheRecordIntact) {
    job.run("/s save def { s restore } teststep");
    // The restore asks the frame (reason 2); the record still holds its
    // procedure, released once when the step ends.
    EXPECT_EQ(events(), "call1@0 cleanup2 call2@1 stage1 cleanup0 released");
}

// --- SDK-error conversion -----------------------------------------------------------------------

TEST_F(DomAdapterTest, SdkErrorsBecomeInterpreterErrors) {
    // Notes the length of the job's messages, so that only the text written by this conversion is
    // examined.
    const size_t before = job.job().messages.size();
    // The guard answers the fallback code given to it when the body throws, and reports the SDK
    // error in the job's messages.
    int answer = domGuard(ctx(), E_typecheck, []() -> int { throwKPLError(KPL_ERR_UNDEFINED, "dom/test", 12); });
    EXPECT_EQ(answer, E_typecheck);
    const std::string written = job.job().messages.substr(before);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), '\n');
    EXPECT_NE(written.find("KPL error"), std::string::npos) << written;

    // A panic passes through unconverted and writes nothing.
    const size_t mark = job.job().messages.size();
    // The panic has to reach the caller as an exception, unlike the undefined error above, so code
    // under a guard must expect to be unwound by it.
    EXPECT_THROW(domGuard(ctx(), E_typecheck, []() -> int { throwKPLError(KPL_ERR_PANIC); }), IKPLError);
    EXPECT_EQ(job.job().messages.size(), mark);

    // A body that succeeds answers its own result.
    EXPECT_EQ(domGuard(ctx(), E_typecheck, [] { return 0; }), 0);
}

// Runs in a child process, because the call ends with exit code 255 and doesn't return. The
// expected text is a regular expression, hence the escaped question mark.
TEST(DomAdapterDeathTest, UnknownStageEndsTheProcess) {
    EXPECT_EXIT(domUnknownStage("KPL::domPaintGroupFetch", 42), ::testing::ExitedWithCode(255),
                "KPL::domPaintGroupFetch:42 - Unknown stage!\\?!");
}

}  // namespace

namespace {

// The whole text has to be a number that fits; a missing or empty text, a negative number,
// trailing characters (even a space) and an overflow all give 100. Zero is a valid value and isn't
// mistaken for a missing one.
TEST(DomAdapterThreshold, StaleFontDiscardThresholdFromTheEnvironment) {
    const struct {
        const char* text;
        uint64_t value;
    } cases[] = {
        {nullptr, 100}, {"", 100}, {"-3", 100}, {"-5", 100}, {"12x", 100}, {"250 ", 100}, {"0", 0}, {"3", 3},
        {"250", 250},
        {"99999999999999999999999", 100},
    };
    // The text is passed in directly, so the test doesn't depend on the environment it runs in. A
    // null text can't be streamed as a string and is shown as "unset".
    for (const auto& c : cases)
        EXPECT_EQ(domStaleFontDiscardThreshold(c.text), c.value) << (c.text ? c.text : "unset");
}

}  // namespace
