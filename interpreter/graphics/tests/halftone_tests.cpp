// The halftone operators: halftone dictionaries of every type read into the
// halftone record, the screen operators, the colorant look-up and defaultspot.
#include <gtest/gtest.h>

#include "gfxtest.h"
#include "halftone.h"
#include "screen.h"

namespace {

class HalftoneTest : public ::testing::Test {
protected:
    void SetUp() override { job = new gfxtest::TraceJob(); }
    void TearDown() override { delete job; }
    const HtRecord* record() {
        return vmIsType(job->gs()->halftone, VT_HALFTONE) ? reinterpret_cast<HtRecord*>(vmObj(job->gs()->halftone))
                                                           : nullptr;
    }
    gfxtest::TraceJob* job = nullptr;
};

TEST_F(HalftoneTest, DictionaryTypesAndErrors) {
    struct C {
        const char* dict;
        const char* error;
    };
    static const C cases[] = {
        {"<< /HalftoneType 7 >>", "rangecheck"},
        {"<< /HalftoneType 100 >>", "rangecheck"},
        {"<< /HalftoneType 1.0 >>", "typecheck"},
        {"<< /HalftoneType 1 /Frequency 0 /Angle 0 /SpotFunction {pop} >>", "rangecheck"},
        {"<< /HalftoneType 1 /Frequency 60 /Angle 0 /SpotFunction 5 >>", "typecheck"},
        {"<< /HalftoneType 3 /Width 2 /Height 2 /Thresholds <000102> >>", "rangecheck"},  // one byte short
        {"<< /HalftoneType 3 /Width 0 /Height 2 /Thresholds <> >>", "rangecheck"},
        {"<< /HalftoneType 6 /Width 1 /Height 1 /Thresholds <00> >>", "typecheck"},
        {"<< /HalftoneType 10 /Xsquare 1 /Ysquare 1 /Thresholds <0001> >>", ""},
        {"<< /HalftoneType 16 /Width 1 /Height 1 /Thresholds <0001> >>", ""},
        {"<< /HalftoneType 99 /DotSize 3 >>", "rangecheck"},
        {"<< /HalftoneType 99 /DotSize 1 /FlushTile 5 >>", "typecheck"},
        {"<< /HalftoneType 5 >>", "typecheck"},
        {"<< /HalftoneType 5 /Default << /HalftoneType 2 >> >>", "typecheck"},
        {"<< /HalftoneType 5 /Default << /HalftoneType 3 /Width 1 /Height 1 /Thresholds <00> >> /Cyan << "
         "/HalftoneType 1 /Frequency 60 /Angle 15 /SpotFunction {pop} >> >>",
         ""},
    };
    for (const C& c : cases) {
        job->run(std::string("clear ") + c.dict + " sethalftone");
        EXPECT_EQ(job->lastError(), c.error) << c.dict;
    }
    ASSERT_NE(record(), nullptr);
    EXPECT_EQ(record()->type, 5);
    EXPECT_EQ(record()->count, 2);
    // The colorant look-up: a name of its own, else Default.
    const HtComponent* cyan = htFindComponent(job->ctx(), record(), nameFromCString(job->ctx(), "Cyan"));
    ASSERT_NE(cyan, nullptr);
    EXPECT_EQ(cyan->requestedAngle, 15);
    EXPECT_EQ(cyan->actualAngle, 0);  // 60 lines at 72 dpi: a one-pixel cell
    const HtComponent* spot = htFindComponent(job->ctx(), record(), nameFromCString(job->ctx(), "Spot"));
    ASSERT_NE(spot, nullptr);
    EXPECT_EQ(spot->kind, 3);
}

TEST_F(HalftoneTest, ScreensAndTheirReadBack) {
    job->run("currentscreen");
    EXPECT_EQ(job->lastError(), "undefinedresult");
    job->run("clear");
    std::string t = job->run("60 45 {dup mul exch dup mul add 1 exch sub} setscreen");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_NE(t.find("sethalftone"), std::string::npos) << t;
    EXPECT_EQ(job->eval("currentscreen pop"), "60 45");
    // The same type 1 dictionary twice: unchanged, not announced again.
    job->run("/ht << /HalftoneType 1 /Frequency 50 /Angle 0 /SpotFunction {pop} >> def ht sethalftone");
    t = job->run("ht sethalftone");
    EXPECT_EQ(t.find("sethalftone"), std::string::npos) << t;
    EXPECT_EQ(job->eval("currentscreen 3 1 roll"), "-dict- 50 0");
    // A type 3 dictionary reads back as 60 0 and the dictionary.
    job->run("<< /HalftoneType 3 /Width 1 /Height 1 /Thresholds <80> >> sethalftone");
    EXPECT_EQ(job->eval("currentscreen pop"), "60 0");
    // setcolorscreen without dictionaries makes a type 2 halftone read back in colour order.
    job->run("10 1 {pop} 20 2 {pop} 30 3 {pop} 40 4 {pop} setcolorscreen");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(record()->type, 2);
    EXPECT_EQ(job->eval("currentcolorscreen 12 array astore dup 0 get exch 3 get"), "10 20");
    EXPECT_EQ(job->eval("currentscreen pop"), "40 4");
    EXPECT_EQ(job->eval("currenthalftone /HalftoneType get"), "2");
    // A dictionary as setscreen's procedure takes the frequency and angle operands.
    job->run("33 22 << /HalftoneType 1 /Frequency 50 /Angle 0 /SpotFunction {pop} >> setscreen");
    EXPECT_EQ(job->eval("currentscreen pop"), "33.0 22.0");
    // With LockScreens and no details, the operands are popped and the screen stays.
    job->run("<< /LockScreens true >> setuserparams 99 9 {pop} setscreen");
    EXPECT_EQ(job->job().stack(), "");
    EXPECT_EQ(job->eval("currentscreen pop"), "33.0 22.0");
    job->run("<< /LockScreens false >> setuserparams");
}

TEST_F(HalftoneTest, DefaultspotAndTransfers) {
    EXPECT_EQ(job->eval("0.5 0.5 defaultspot"), "0.5");
    job->run("<< /IgnoreCriticalDpiForDefaultSpot true >> setuserparams");
    EXPECT_EQ(job->eval("0.5 0.5 defaultspot"), "0.125");
    EXPECT_EQ(job->eval("0.2 -0.2 defaultspot"), "0.919999957");
    job->run("<< /IgnoreCriticalDpiForDefaultSpot false >> setuserparams");
    job->run("1 2 defaultspot");
    EXPECT_EQ(job->eval("(a) 1 defaultspot"), "(a) 1");
    EXPECT_EQ(job->lastError(), "typecheck");
    // A component's own transfer function wins over the graphics state's.
    job->run("<< /HalftoneType 5 /Default << /HalftoneType 3 /Width 1 /Height 1 /Thresholds <00> >> "
             "/Cyan << /HalftoneType 3 /Width 1 /Height 1 /Thresholds <00> /TransferFunction {0.5 mul} >> >> sethalftone "
             "{1 exch sub} settransfer");
    EXPECT_EQ(job->lastError(), "");
    const VmValue cyan = htTransferForIndex(job->ctx(), job->gs(), 4);
    EXPECT_TRUE(objIsProcedure(cyan));
    EXPECT_NE(cyan, job->gs()->transfer[3]);
    EXPECT_EQ(htTransferForIndex(job->ctx(), job->gs(), 7), job->gs()->transfer[3]);
}

// A holder keeping a halftone past restores (a page's display list) gets a
// record over global copies that holds its screens: the restore of a save
// inside the job takes the job's record, procedures and dictionary, and the
// copy still paints with the same screens until it is released. A halftone of global objects is kept as
// it stands; a threshold file that cannot be copied is left out of the
// dictionary's copy.
TEST_F(HalftoneTest, KeptPastRestoreAsCopiesHoldingTheirScreens) {
    VmContext* ctx = job->ctx();
    // The job's own save (the outermost, which takes global memory back too) is open.
    job->run("save /job exch def save /s exch def << /HalftoneType 1 /Frequency 20 /Angle 45 /TransferFunction { 0.5 mul } "
             "/SpotFunction { dup mul exch dup mul add 1 exch sub } >> sethalftone");
    ASSERT_EQ(job->lastError(), "");
    ASSERT_GT(ctx->saveLevel, 0);
    ASSERT_NE(record(), nullptr);
    const HtRecord* original = record();
    const int32_t id = original->comps[0].screenId;
    HalftoneScreen* screen = htCacheFindId(ctx, id);
    ASSERT_NE(screen, nullptr);
    const int32_t uses = screen->useCount;
    const VmValue kept = htKeepPastRestore(ctx, job->gs()->halftone);
    const VmValue dict = htKeepDictPastRestore(ctx, job->gs()->htDict);
    ASSERT_TRUE(vmIsType(kept, VT_HALFTONE));
    ASSERT_TRUE(vmIsType(dict, VT_DICT));
    EXPECT_NE(kept, job->gs()->halftone);
    EXPECT_NE(dict, job->gs()->htDict);
    EXPECT_TRUE(vmObjIsGlobal(dict));
    const auto* copy = reinterpret_cast<const HtRecord*>(vmObj(kept));
    EXPECT_EQ(copy->identity, original->identity);
    EXPECT_EQ(copy->comps[0].screenId, id);
    EXPECT_EQ(copy->comps[0].actualFrequency, original->comps[0].actualFrequency);
    EXPECT_NE(copy->comps[0].spot, original->comps[0].spot);
    EXPECT_TRUE(vmObjIsGlobal(copy->comps[0].spot) && vmObjIsGlobal(copy->comps[0].transfer));
    EXPECT_EQ(screen->useCount, uses + 1);
    job->run("s restore 0 1 300 { pop 12 dict pop [1 2 3 4 5 6 7 8 9] pop } for");
    ASSERT_EQ(job->lastError(), "");
    EXPECT_EQ(htCacheFindId(ctx, id), screen);
    EXPECT_EQ(vmObj(copy->comps[0].spot)->length, 9);
    EXPECT_EQ(vmObj(copy->comps[0].transfer)->length, 2);
    const VmValue frequency = dictGet(ctx, vmDictOf(dict), nameFromCString(ctx, "Frequency"));
    EXPECT_TRUE(vmIsInt(frequency) && vmIntOf(frequency) == 20);
    objRelease(ctx, kept);
    objRelease(ctx, dict);
    EXPECT_EQ(htCacheFindId(ctx, id), nullptr);

    vmSetGlobalMode(ctx, 1);
    job->run("<< /HalftoneType 1 /Frequency 30 /Angle 0 /SpotFunction { pop } >> sethalftone");
    vmSetGlobalMode(ctx, 0);
    ASSERT_EQ(job->lastError(), "");
    const VmValue same = htKeepPastRestore(ctx, job->gs()->halftone);
    const VmValue sameDict = htKeepDictPastRestore(ctx, job->gs()->htDict);
    EXPECT_EQ(same, job->gs()->halftone);
    EXPECT_EQ(sameDict, job->gs()->htDict);
    objRelease(ctx, same);
    objRelease(ctx, sameDict);
}

}  // namespace
