// Save tokens and the transparency state, traced through the recording device.
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fstream>
#include <sstream>
#include <gtest/gtest.h>

#include "domadapter.h"
#include "gfxtest.h"
#include "graphics.h"
#include "orvojob.h"
#include "vmcore.h"

using namespace KPL;

namespace {

// Copies of the transparency blocks the hook received, oldest first. SetUp empties it, and tests
// empty it again before a step whose sends they count.
std::vector<DomTransparencyState> g_sent;
int g_overprintModeAnswer = -1;  // the PDF output's answer to control 12, -1 none
int g_transparencyAnswer = 0;     // the chain's answer to control 0x14001

// Stands in for the device chain. The block is copied, so later changes to the sender's record
// cannot alter what a test inspects, and it is recorded before the answer is given, so a refused
// send still counts. The exact size test comes first because memcpy reads a whole
// DomTransparencyState.
int captureControl(gfxtest::TraceJob* job, int code, void* block, size_t size) {
    if (code == 0x14001 && size == sizeof(DomTransparencyState)) {
        DomTransparencyState s;
        std::memcpy(&s, block, sizeof s);
        g_sent.push_back(s);
        return g_transparencyAnswer;
    }
    if (code == 12 && g_overprintModeAnswer >= 0) {
        // The answer travels on the operand stack while the return code still says VM_NOTHANDLED,
        // so whoever asks has to pop a boolean in that case. With -1 nothing is pushed and the
        // code is 0.
        vmPush(job->ctx(), vmBool(g_overprintModeAnswer != 0));
        return VM_NOTHANDLED;
    }
    return 0;
}

// The token goes on the operand stack as an integer, which lets a program carry it to domtrestore.
// On failure nothing is pushed.
int opSave(VmContext* ctx, VmOperator*) {
    int32_t token = 0;
    if (const int e = domGSave(ctx, &token)) return e;
    return vmPush(ctx, vmInt(token));
}
int opRequire(VmContext* ctx, VmOperator*) { return domGSaveRequired(ctx); }
int opRestore(VmContext* ctx, VmOperator*) {
    // An empty stack is reported as typecheck here too. The token is popped only after this test,
    // so a wrong operand is still there when the error is returned.
    if (!vmHas(ctx, 1) || !vmIsInt(vmArg(ctx, 0))) return E_typecheck;
    const int32_t token = vmIntOf(vmArg(ctx, 0));
    vmPop(ctx, 1);
    return domGRestore(ctx, token);
}
// overprint mode domtsetop -
int opSetOp(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    // Argument 0 is the top of the stack: for "true false domtsetop" the mode is false and
    // overprint is true. Anything other than VM_TRUE counts as false, with no typecheck.
    const bool overprint = vmArg(ctx, 1) == VM_TRUE, mode = vmArg(ctx, 0) == VM_TRUE;
    vmPop(ctx, 2);
    return domSetOverprint(ctx, overprint, mode);
}

class DomGStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The record has no initializer of its own, so it is zeroed before the job is given a
        // pointer to it.
        std::memset(&record, 0, sizeof record);
        job.ctx()->g->hostJob = &record;
        job.extraControl = captureControl;
        g_sent.clear();
        g_overprintModeAnswer = -1;
        g_transparencyAnswer = 0;
        // The hook is installed and g_sent emptied before the state is made, so a block sent while
        // making it would show up in the tests that expect an empty list.
        ASSERT_EQ(domMakeAdapterState(ctx(), DOM_PAINT_RENDER), 0);
        ASSERT_EQ(vmDefineHostOperator(ctx(), "domtsave", opSave, VM_NULL), 0);
        ASSERT_EQ(vmDefineHostOperator(ctx(), "domtrequire", opRequire, VM_NULL), 0);
        ASSERT_EQ(vmDefineHostOperator(ctx(), "domtrestore", opRestore, VM_NULL), 0);
        ASSERT_EQ(vmDefineHostOperator(ctx(), "domtsetop", opSetOp, VM_NULL), 0);
        // The adapter's procset, as the interpreter's start-up runs it.
        std::ifstream in(ORVO_KPLUTILS);
        ASSERT_TRUE(in) << ORVO_KPLUTILS;
        std::stringstream text;
        text << in.rdbuf();
        // The test job's systemdict is read-only: the procedures go to userdict.
        std::string procset = text.str();
        const size_t at = procset.find("systemdict begin");
        ASSERT_NE(at, std::string::npos);
        // Ten characters are exactly "systemdict", so the line becomes "userdict begin" and the
        // rest of the procset stays as read. Only the first occurrence is replaced.
        procset.replace(at, 10, "userdict");
        job.run(procset);
        ASSERT_EQ(job.lastError(), "");
    }
    void TearDown() override {
        // Tokens are dropped while the adapter state still exists, since the next line frees it.
        EXPECT_EQ(domDropSaveTokens(ctx()), 0) << "tokens left";
        domFreeAdapterState(ctx());
        // Members are destroyed in reverse order, the record before the job, so the job must not
        // keep the pointer while it is torn down.
        job.ctx()->g->hostJob = nullptr;
    }
    VmContext* ctx() { return job.ctx(); }
    // Looked up on every call and not cached, because a test frees the state and makes a new one.
    DomAdapterState* state() { return domAdapterStateOf(ctx()); }
    gfxtest::TraceJob job;
    OrvoPrivate record;
};

// Tokens are numbered from 1 and come off in last-in, first-out order. Naming the outer token
// while the inner one is on top gives rangecheck and removes neither, which the two restores that
// follow prove. Once none is left, restore and require both report stackunderflow.
TEST_F(DomGStateTest, TokenMismatchLeavesTheStack) {
    int32_t a = 0, b = 0;
    ASSERT_EQ(domGSave(ctx(), &a), 0);
    ASSERT_EQ(domGSave(ctx(), &b), 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    // A refused save must not take a token: b is still the top one two lines further down.
    EXPECT_EQ(domGSave(ctx(), nullptr), E_typecheck);
    EXPECT_EQ(domGRestore(ctx(), a), E_rangecheck);
    EXPECT_EQ(domGRestore(ctx(), b), 0);
    EXPECT_EQ(domGRestore(ctx(), a), 0);
    EXPECT_EQ(domGRestore(ctx(), a), E_stackunderflow);
    EXPECT_EQ(domGSaveRequired(ctx()), E_stackunderflow);
}

TEST_F(DomGStateTest, TwoUpgradesMakeOneInterpreterSave) {
    const uint32_t depth = job.gs()->nesting;
    int32_t t = 0;
    ASSERT_EQ(domGSave(ctx(), &t), 0);
    EXPECT_EQ(job.gs()->nesting, depth);  // a token alone saves nothing
    ASSERT_EQ(domGSaveRequired(ctx()), 0);
    ASSERT_EQ(domGSaveRequired(ctx()), 0);
    // The upper 16 bits of nesting rise by one for the real save. The second domGSaveRequired
    // finds the token already upgraded and adds nothing.
    EXPECT_EQ(job.gs()->nesting >> 16, (depth >> 16) + 1);
    job.run(std::to_string(t) + " domtrestore");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_EQ(job.gs()->nesting, depth);
}

// In the second pass domtrequire saves when the line width is already 5, so undoing that save
// alone would give 5 back. To return to 2 the token must also hold the values from the time of
// domtsave. The first pass has no interpreter save at all and depends on the token alone.
TEST_F(DomGStateTest, SettingsChangedBeforeAndAfterTheRealSaveComeBack) {
    const std::string setup = "2 setlinewidth 0.7 setflat [4 2] 1 setdash 0 setlinecap 0 setlinejoin ";
    const std::string changes = "5 setlinewidth 2 setlinecap [3 1] 0 setdash ";
    const std::string later = "7 setlinewidth 1 setlinejoin 0.3 setflat [] 0 setdash 2 0 0 2 0 0 6 array astore setmatrix ";
    const std::string probe = " currentlinewidth currentlinecap currentlinejoin currentflat currentdash matrix currentmatrix";
    const std::string before = job.eval(setup + probe);
    for (const bool real : {false, true}) {
        // The setup runs again in both passes, so both start from the state that was probed. The
        // token lies under the operands of the changes, which consume just their own, and is on
        // top again when domtrestore runs.
        const std::string got =
            job.eval(setup + "domtsave " + changes + (real ? "domtrequire " : "") + later + "domtrestore" + probe);
        EXPECT_EQ(got, before) << (real ? "real save" : "token only");
        EXPECT_EQ(job.lastError(), "");
    }
}

TEST_F(DomGStateTest, DepthChangedUnderATokenIsRefused) {
    job.run("domtsave gsave domtrestore");
    EXPECT_EQ(job.lastError(), "rangecheck");
    // Takes back the extra gsave, so TearDown drops the tokens at the depth where domtsave ran.
    job.run("grestore");
}

// Bit 0x1 is set for a transparent fill, 0x2 for a stroke, 0x4 for a non-separable blend, 0x8
// inside a group and 0x10 under a soft mask. The last three bring both low bits with them: a group
// gives 0x8 + 0x3 = 0xb, a soft mask 0x10 + 0x3 = 0x13.
TEST_F(DomGStateTest, FlagsDerivation) {
    const struct {
        int blend;
        float fill, stroke;
        int groupDepth, softMask;
        uint8_t flags;
    } cases[] = {
        {1, 1.0f, 1.0f, 0, 0, 0x3},   // Multiply with full alphas
        {0, 0.5f, 1.0f, 0, 0, 0x1},   // Normal with fill alpha only
        {0, 1.0f, 0.25f, 0, 0, 0x2},  // Normal with stroke alpha only
        {0, 1.0f, 1.0f, 0, 0, 0x0},   // nothing transparent
        {13, 1.0f, 1.0f, 0, 0, 0x7},  // Hue: non-separable
        {12, 1.0f, 1.0f, 0, 0, 0x7},  // Luminosity
        {0, 1.0f, 1.0f, 1, 0, 0xb},   // inside a group
        {0, 1.0f, 1.0f, 0, 1, 0x13},  // soft mask in force
    };
    for (const auto& c : cases) {
        g_sent.clear();
        DomAdapterState* s = state();
        // Flags once set stay until a token brings the older state back.
        domInitTransparencyRecord(&s->wanted);
        s->wanted.blendMode = c.blend;
        s->wanted.fillAlpha = c.fill;
        s->wanted.strokeAlpha = c.stroke;
        // These two live in the adapter state, outside the record initialized above, so every case
        // has to set them itself.
        s->groupDepth = c.groupDepth;
        s->softMaskActive = c.softMask;
        // Forced, so that a block goes out whether or not the case differs from the last one sent.
        ASSERT_EQ(domSendTransparencyState(ctx(), true, true), 0);
        ASSERT_EQ(g_sent.size(), 1u) << c.blend;
        EXPECT_EQ(int(g_sent[0].flags), int(c.flags)) << "blend " << c.blend << " fill " << c.fill;
        EXPECT_EQ(g_sent[0].blendMode, c.blend);
        EXPECT_EQ(g_sent[0].fillAlpha, c.fill);
    }
    // Overprint on forces transparency handling too.
    job.run("true setoverprint");
    // The last case left the soft mask active; it is cleared so that overprint is what is tested
    // here.
    state()->groupDepth = state()->softMaskActive = 0;
    state()->wanted.blendMode = 0;
    g_sent.clear();
    ASSERT_EQ(domSendTransparencyState(ctx(), true, true), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    // The mask looks at 0x8 and the two low bits and ignores 0x4 and 0x10.
    EXPECT_EQ(int(g_sent[0].flags) & 0xb, 0xb);
}

TEST_F(DomGStateTest, SentOnceUnlessForcedAndNeverOnThePostScriptRoad) {
    EXPECT_EQ(domSendTransparencyState(ctx(), false, true), 0);
    EXPECT_TRUE(g_sent.empty());  // the defaults were sent already
    state()->wanted.fillAlpha = 0.5f;
    EXPECT_EQ(domSendTransparencyState(ctx(), false, true), 0);
    // The second unforced send finds the record equal to the one just sent and stays silent, hence
    // one block for two calls.
    EXPECT_EQ(domSendTransparencyState(ctx(), false, true), 0);
    EXPECT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(domSendTransparencyState(ctx(), true, true), 0);
    EXPECT_EQ(g_sent.size(), 2u);
    // A NaN alpha never compares equal: it is sent each time.
    state()->wanted.strokeAlpha = std::numeric_limits<float>::quiet_NaN();
    domSendTransparencyState(ctx(), false, true);
    domSendTransparencyState(ctx(), false, true);
    EXPECT_EQ(g_sent.size(), 4u);

    g_sent.clear();
    state()->paintFlags = DOM_PAINT_PSOUT;
    state()->wanted.blendMode = 1;
    // With PostScript output even a forced send succeeds without reaching the device.
    EXPECT_EQ(domSendTransparencyState(ctx(), true, false), 0);
    EXPECT_EQ(domResetTransparencyState(ctx(), true), 0);
    EXPECT_TRUE(g_sent.empty());
    domFreeAdapterState(ctx());
    EXPECT_EQ(domSendTransparencyState(ctx(), true, false), E_undefined);
    // TearDown works on an adapter state, so the one freed above is replaced.
    ASSERT_EQ(domMakeAdapterState(ctx(), DOM_PAINT_RENDER), 0);
}

TEST_F(DomGStateTest, SoftMaskChangeTakesARealSave) {
    const uint32_t depth = job.gs()->nesting;
    int32_t t = 0;
    ASSERT_EQ(domGSave(ctx(), &t), 0);
    state()->wanted.softMask = domNewSoftMaskId(ctx());
    // The send itself upgrades the token when the soft mask changes: nesting rises although the
    // test does not call domGSaveRequired.
    ASSERT_EQ(domSendTransparencyState(ctx(), false, false), 0);
    EXPECT_EQ(job.gs()->nesting >> 16, (depth >> 16) + 1);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].softMask, 1);
    job.run(std::to_string(t) + " domtrestore");
    EXPECT_EQ(job.gs()->nesting, depth);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1].softMask, 0);  // the token's state comes back
}

TEST_F(DomGStateTest, AChainWithoutTransparencyStillRestores) {
    g_transparencyAnswer = VM_NOTHANDLED;
    int32_t t = 0;
    ASSERT_EQ(domGSave(ctx(), &t), 0);
    state()->wanted.fillAlpha = 0.5f;
    EXPECT_EQ(domSendTransparencyState(ctx(), false, true), VM_NOTHANDLED);  // the device's answer
    // The sender sees the device's refusal, but the restore must not fail because of it. The two
    // blocks counted below are the 0.5 alpha and the restored state.
    EXPECT_EQ(domGRestore(ctx(), t), 0);
    EXPECT_EQ(state()->wanted.fillAlpha, 1.0f);
    EXPECT_EQ(g_sent.size(), 2u);
}

TEST_F(DomGStateTest, SetOverprint) {
    const struct {
        // Row one asks for overprint off with mode on and expects the mode to stay off: when
        // overprint goes off, the requested mode is not applied.
        const char* before;
        bool overprint, mode;
        bool wantOverprint, wantMode;
    } cases[] = {
        {"true setoverprint false setoverprintmode", false, true, false, false},  // only overprint goes off
        {"false setoverprint false setoverprintmode", true, true, true, true},    // both through the procset
        {"false setoverprint true setoverprintmode", true, false, true, false},
        {"true setoverprint true setoverprintmode", true, true, true, true},      // nothing to do
    };
    for (const auto& c : cases) {
        job.run(std::string(c.before) + (c.overprint ? " true" : " false") + (c.mode ? " true" : " false") +
                " domtsetop");
        EXPECT_EQ(job.lastError(), "") << c.before << job.job().messages;
        EXPECT_EQ((job.gs()->sp.paintFlags & PF_OVERPRINT) != 0, c.wantOverprint) << c.before;
        EXPECT_EQ((job.gs()->sp.paintFlags & PF_OPMODE) != 0, c.wantMode) << c.before;
    }
}

TEST_F(DomGStateTest, PdfOutputAsksTheChainForTheOverprintMode) {
    state()->paintFlags = DOM_PAINT_PDFOUT;
    job.run("true setoverprint false setoverprintmode");
    g_overprintModeAnswer = 1;  // the distiller says the mode is on already
    job.run("true true domtsetop");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_FALSE(job.gs()->sp.paintFlags & PF_OPMODE);  // nothing was changed
    // The hook pushed its boolean on the operand stack; a count of 0 shows that domSetOverprint
    // took it off again.
    EXPECT_EQ(job.eval("count"), "0");
}

}  // namespace
