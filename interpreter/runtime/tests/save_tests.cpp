// Save and restore: copy-on-write versions, region discard, the restore check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "vmprivate.h"

using vmtest::Job;

namespace {

int64_t poolPages(VmContext* ctx) {
    int64_t n = 0;
    for (VmPool& p : ctx->localVM->pools) n += pageTreePages(p.pages);
    return n;
}

TEST(SaveRestore, NothingInBetweenLeavesThePoolsAsTheyWere) {
    Job job;
    VmContext* ctx = job.ctx;
    int64_t freeBefore[VM_POOLS];
    for (int i = 0; i < VM_POOLS; ++i) freeBefore[i] = vmFreeTreeSize(ctx->localVM->pools[i].root);
    const int64_t pages = poolPages(ctx);
    job.run("save restore");
    EXPECT_EQ(job.stack(), "");
    for (int i = 0; i < VM_POOLS; ++i) EXPECT_EQ(vmFreeTreeSize(ctx->localVM->pools[i].root), freeBefore[i]) << i;
    EXPECT_EQ(poolPages(ctx), pages);
}

TEST(SaveRestore, ChangedObjectsShowTheirOldContentsThroughEveryHead) {
    Job job;
    job.run("/a [1 2 3 4] def /sub a 1 2 getinterval def /d 3 dict def d /k (old) put");
    job.run("save /s exch def");
    job.run("a 1 (new) put d /k (changed) put d /n 1 put /fresh 1 def a sub d /k get d /n known");
    EXPECT_EQ(job.stack(), "[1 (new) 3 4] [(new) 3] (changed) true");
    job.clearStack();
    job.run("s restore a sub d /k get d /n known /fresh where");
    EXPECT_EQ(job.stack(), "[1 2 3 4] [2 3] (old) false false");
}

TEST(SaveRestore, AnObjectMadeAfterTheSaveOnTheStackRefusesTheRestore) {
    Job job;
    VmContext* ctx = job.ctx;
    job.run("save /s exch def");
    const int64_t pages = poolPages(ctx);
    job.run("1000 string s restore");
    EXPECT_EQ(job.errorEntry("errorname"), "/invalidrestore") << job.stack() << job.messages;
    job.clearStack();
    EXPECT_GE(poolPages(ctx), pages);
    job.run("s restore");
    // $error changed after the save: the restore brings its old contents back.
    EXPECT_EQ(job.errorEntry("errorname"), "/undefinedfilename");
    job.run("save 100 array pop restore");
    EXPECT_EQ(job.stack(), "");
}

TEST(SaveRestore, WhatAGlobalSaveTakesBack) {
    Job job;
    VmContext* ctx = job.ctx;
    auto global = [&](const char* text) {
        VmString* s = vmNewStringFrom(ctx, text, std::strlen(text), 8);
        EXPECT_NE(s, nullptr);
        return vmVal(s);
    };
    const VmValue before = global("before");
    EXPECT_EQ(vmPredatesGlobalSave(ctx, before), 1) << "no save covers global VM";
    // The job's first save covers global VM as well.
    EXPECT_EQ(ctx->pools.reservePage, nullptr);
    job.run("save /s exch def");
    EXPECT_NE(ctx->pools.reservePage, nullptr) << "the reserve page is held while global VM is saved";
    const VmValue after = global("after");
    EXPECT_EQ(vmPredatesGlobalSave(ctx, before), 1);
    EXPECT_EQ(vmPredatesGlobalSave(ctx, after), 0);
    EXPECT_EQ(vmPredatesGlobalSave(ctx, vmInt(3)), 1);
    // An inner save leaves global VM alone: the answer is the outer one's.
    job.run("save /t exch def");
    EXPECT_EQ(vmPredatesGlobalSave(ctx, after), 0);
    job.run("t restore");
    objRelease(ctx, after);
    EXPECT_NE(ctx->pools.reservePage, nullptr);
    job.run("s restore");
    EXPECT_EQ(ctx->pools.reservePage, nullptr);
    EXPECT_EQ(vmPredatesGlobalSave(ctx, before), 1);
    objRelease(ctx, before);
}

// Names interned since the save that covers global VM go with its restore (the name table is
// trimmed back); system names and older names stay.
TEST(SaveRestore, WhatAGlobalSaveTakesBackOfTheNames) {
    Job job;
    VmContext* ctx = job.ctx;
    const VmValue older = nameFromCString(ctx, "aNameBeforeTheSave");
    EXPECT_EQ(vmNamePredatesGlobalSave(ctx, older), 1) << "no save covers global VM";
    job.run("save /s exch def");
    const VmValue newer = nameFromCString(ctx, "aNameAfterTheSave");
    EXPECT_EQ(vmNamePredatesGlobalSave(ctx, older), 1);
    EXPECT_EQ(vmNamePredatesGlobalSave(ctx, newer), 0);
    EXPECT_EQ(vmNamePredatesGlobalSave(ctx, newer | VM_EXECBIT), 0) << "the executable name is the same name";
    EXPECT_EQ(vmNamePredatesGlobalSave(ctx, nameSystem(ctx, SN_pdfmark)), 1);
    EXPECT_EQ(vmNamePredatesGlobalSave(ctx, vmInt(3)), 1);
    // An inner save leaves global VM alone: the answer is the outer one's.
    job.run("save /t exch def");
    EXPECT_EQ(vmNamePredatesGlobalSave(ctx, newer), 0);
    job.run("t restore s restore");
    EXPECT_EQ(vmNamePredatesGlobalSave(ctx, older), 1);
}

TEST(SaveRestore, AStringBeingExecutedOutlivesNoRestore) {
    Job job;
    // The text being scanned was made after the save: the restore would discard it.
    job.run("save /s exch def (s restore 1 2 add) cvx exec");
    EXPECT_EQ(job.errorEntry("errorname"), "/invalidrestore");
    job.clearStack();
    job.run("s restore (ok)");
    EXPECT_EQ(job.stack(), "(ok)");
}

TEST(SaveRestore, PagesOfTheDiscardedRegionGoBack) {
    Job job;
    VmContext* ctx = job.ctx;
    job.run("/s save def");
    const int64_t pages = poolPages(ctx);
    job.run("1 1 50 { pop 5000 string pop 300 array pop } for");
    job.run("/keep [ 1 1 50 { 2000 string } for ] def");
    EXPECT_GT(poolPages(ctx), pages);
    job.run("s restore");
    EXPECT_EQ(poolPages(ctx), pages);
    job.run("/keep where");
    EXPECT_EQ(job.stack(), "false");
}

TEST(SaveRestore, RestoringAnOuterSaveInvalidatesTheInnerOnes) {
    Job job;
    job.run("/s1 save def /s2 save def s1 restore currentdict /s2 known");
    EXPECT_EQ(job.stack(), "false");
    job.clearStack();
    job.run("save dup restore restore");
    EXPECT_EQ(job.errorEntry("errorname"), "/invalidrestore");
}

TEST(SaveRestore, VmStatusAndGlobalMode) {
    Job job;
    job.run("vmstatus pop pop save vmstatus pop pop exch pop exch sub");
    EXPECT_EQ(job.stack(), "1");
    job.clearStack();
    job.run("currentglobal true setglobal currentglobal 10 dict gcheck false setglobal 10 dict gcheck 1 gcheck");
    EXPECT_EQ(job.stack(), "false true true false true");
    job.clearStack();
    job.run("2 vmreclaim 1 setvmthreshold -1 setvmthreshold currentuserparams /VMThreshold get");
    EXPECT_EQ(job.stack(), "0");
    job.clearStack();
    job.run("true setglobal 1 dict false setglobal 1 dict /k exch put");
    EXPECT_EQ(job.errorEntry("errorname"), "/invalidaccess");
}

TEST(SaveRestore, UserParametersComeBackAfterRestore) {
    Job job;
    job.run("save << /MaxOpStack 50 /JobName (inside) >> setuserparams restore currentuserparams dup /MaxOpStack get exch /JobName get");
    EXPECT_EQ(job.stack(), "65536 ()");
}

TEST(SaveRestore, DeepCopyIntoGlobalVM) {
    Job job;
    VmContext* ctx = job.ctx;
    job.run("/a [1 (s) << /k [2] >> {x}] def a");
    const VmValue a = *ctx->top;
    const VmValue c = objDeepCopy(ctx, a);
    ASSERT_FALSE(vmIsCode(c));
    EXPECT_TRUE(vmObj(c)->attrs & A_GLOBAL);
    EXPECT_EQ(vmtest::show(ctx, c), "[1 (s) -dict- {x}]");
    EXPECT_TRUE(vmObj(vmArr(c)->elems[3])->attrs & A_GLOBAL);
    objRelease(ctx, c);
    // An array that contains itself: the inner element refers to the source.
    job.run("/r 1 array def r 0 r put r");
    const VmValue r = *ctx->top;
    const VmValue rc = objDeepCopySameVM(ctx, r);
    ASSERT_FALSE(vmIsCode(rc));
    EXPECT_EQ(vmArr(rc)->elems[0], r);
    objRelease(ctx, rc);
    job.run("(%stdin) pop currentfile");
}

// The worker given a chain: a part already on the chain is shared with a
// reference, not copied; strings become names as dictionary keys; a plain
// file cannot be copied; an executable array stays executable in global VM.
TEST(SaveRestore, DeepCopyKindSharesWhatTheChainHolds) {
    Job job;
    VmContext* ctx = job.ctx;
    job.run("/inner [7] def /outer [inner (t)] cvx def /outer load /inner load");
    const VmValue inner = ctx->top[0];
    const VmValue outer = ctx->top[-1];
    const VmCopyChain chain{inner, nullptr};
    const int32_t refs = vmObj(inner)->refs;
    for (const int kind : {0, 2}) {
        SCOPED_TRACE(kind);
        const VmValue c = objDeepCopyKind(ctx, outer, &chain, kind);
        ASSERT_FALSE(vmIsCode(c));
        EXPECT_NE(c, outer);
        EXPECT_EQ(vmArr(c)->elems[0], inner);
        EXPECT_EQ(vmObj(inner)->refs, refs + 1);
        EXPECT_TRUE(vmObj(c)->attrs & A_EXEC);
        EXPECT_EQ(bool(vmObj(c)->attrs & A_GLOBAL), kind == 0);
        EXPECT_EQ(bool(vmObj(vmArr(c)->elems[1])->attrs & A_GLOBAL), kind == 0);
        objRelease(ctx, c);
        EXPECT_EQ(vmObj(inner)->refs, refs);
    }
    job.clearStack();
    job.run("<< (key) 1 >>");
    const VmValue d = objDeepCopy(ctx, *ctx->top);
    ASSERT_FALSE(vmIsCode(d));
    ASSERT_EQ(vmPush(ctx, d), 0);
    job.run("/key known exch /key known");
    EXPECT_EQ(job.stack(), "true true");
    job.clearStack();
    job.run("(%stdin) (r) file");
    EXPECT_EQ(objDeepCopyKind(ctx, *ctx->top, nullptr, 2), VmValue(E_limitcheck));
    EXPECT_EQ(objDeepCopy(ctx, *ctx->top), VmValue(E_limitcheck));
    job.clearStack();
}

// A bound procedure's copy holds its elements unboxed (operators, plain
// numbers, inner procedures): it runs as the source does and reads the same
// elements. Once the copy kept the compiled flag and its first plain number
// was called as an operator.
TEST(SaveRestore, DeepCopiesOfBoundProceduresRun) {
    Job job;
    VmContext* ctx = job.ctx;
    const char* source =
        "{ dup 0 lt { pop 0 } if [ 0 10 20 30 ] dup length 1 sub 3 -1 roll mul dup dup floor cvi exch ceiling cvi "
        "3 index exch get exch 3 index exch get add 2 div 3 1 roll pop pop (t) length add } bind";
    job.run(std::string("/p ") + source + " def /p load");
    const VmValue p = *ctx->top;
    ASSERT_TRUE(vmObj(p)->attrs & A_BOUND);
    for (const bool global : {true, false}) {
        const VmValue c = global ? objDeepCopy(ctx, p) : objDeepCopySameVM(ctx, p);
        ASSERT_FALSE(vmIsCode(c));
        EXPECT_FALSE(vmObj(c)->attrs & A_BOUND);
        EXPECT_FALSE(vmObj(vmArr(c)->elems[3])->attrs & A_BOUND);  // { pop 0 }
        job.clearStack();
        ASSERT_EQ(vmPush(ctx, c), 0);  // the stack takes the copy's reference
        job.run("/c exch def 0.5 c -1 c 1 c /p load 1 get /c load 1 get /c load 3 get 1 get");
        EXPECT_EQ(job.stack(), "16.0 1.0 31.0 0 0 0") << global << "\n" << job.messages;
    }
    job.clearStack();
}

// A procedure flagged compiled whose elements are not all operators runs
// each element as any procedure would: numbers and strings pushed, inner
// procedures pushed, names looked up, literal operators pushed.
TEST(SaveRestore, AProcedureFlaggedCompiledRunsWhatItHolds) {
    Job job;
    VmContext* ctx = job.ctx;
    job.run("/q [ 2 { 1 } /add load cvlit (s) /length cvx ] cvx def /q load");
    const VmValue q = *ctx->top;
    ASSERT_TRUE(vmIsType(q, VT_ARRAY));
    vmObj(q)->attrs |= A_BOUND | A_XARRAY | A_EXEC;
    job.clearStack();
    job.run("3 q");
    EXPECT_EQ(job.stack(), "3 2 {1} --add-- 1") << job.messages;
    job.clearStack();
    job.run("/q load 0 get 3 add");
    EXPECT_EQ(job.stack(), "5");
    job.clearStack();
}

// A job may end under saves it never restored, after changing what the
// saves copied (systemdict among them, which names the job's own
// dictionaries): no block is left, and nothing is released twice.
TEST(SaveRestore, AJobEndsCleanlyUnderSavesLeftOpen) {
    static const char* const cases[] = {
        "save systemdict /q 6 put",
        "save pop systemdict /q 6 put save pop systemdict /q 7 put userdict /u (x) put",
        "save systemdict /userdict undef",
        "true setglobal save systemdict /q [1 2] put false setglobal save /d 3 dict def d /k (v) put",
    };
    for (const char* code : cases) {
        const int64_t before = vmLeakedBlocks();
        {
            Job job;
            job.messages.clear();
            job.run(code);
            EXPECT_EQ(job.messages, "") << code;
        }
        EXPECT_EQ(vmLeakedBlocks(), before) << code;
    }
}

}  // namespace

namespace {

std::vector<std::string> gDeferred;

// While a device captures the page, save and restore go through the deferral
// frame (named after the operator, with the codes of save, 0, and restore, 2)
// and their work runs from it.
TEST(SaveRestore, ACapturingDeviceDefersSaveAndRestore) {
    VmSubsystemTable& t = vmSubsystems();
    const auto capturing = t.gsCapturing;
    const auto defer = t.gsDefer;
    gDeferred.clear();
    t.gsCapturing = [](VmContext*) { return true; };
    t.gsDefer = [](VmContext* ctx, int sysName, int code, int (*work)(VmContext*)) {
        gDeferred.push_back(std::string(nameSystemString(sysName)) + " " + std::to_string(code));
        return work(ctx);
    };
    {
        Job job;
        job.run("/k 1 def save /k 2 def 7 exch restore k");
        EXPECT_EQ(job.stack(), "7 1") << job.messages;
        job.clearStack();
        job.run("save dup restore { restore } stopped $error /errorname get");
        EXPECT_EQ(job.stack(), "-save- true /invalidrestore") << job.messages;
    }
    t.gsCapturing = capturing;
    t.gsDefer = defer;
    const std::vector<std::string> expected = {"save 0", "restore 2", "save 0", "restore 2"};
    EXPECT_EQ(gDeferred, expected);
}

}  // namespace

// A save whose last reference goes while a later save keeps it (its head
// protected) still lets its global half go: else the global VM stays under
// that save for the rest of the job and nothing made there before it is ever
// freed.
TEST(SaveRestore, ADroppedSaveLeavesNoGlobalSaveBehind) {
    Job job;
    VmContext* ctx = job.ctx;
    job.run("true setglobal /g 3000 string def false setglobal");
    job.run("save save exch pop restore");
    EXPECT_EQ(job.stack(), "");
    EXPECT_EQ(ctx->g->innermostLocalSave, nullptr);
    EXPECT_EQ(ctx->g->innermostGlobalSave, nullptr);
    const int64_t before = vmFreeTreeSize(ctx->globalVM->pools[POOL_STRINGS].root);
    job.run("/g null def");
    EXPECT_GT(vmFreeTreeSize(ctx->globalVM->pools[POOL_STRINGS].root), before);
}
