// The halftone operators: halftone dictionaries of every type read into the
// halftone record, the screen operators, the colorant look-up and defaultspot.
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "filters.h"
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

// A spot component records its cell's tile in device pixels and, for an
// accurate screen, the class of its angle (1 at 0 degrees, 2 at 45, 3 any
// other) and the OversampleScreens it was made with.
TEST_F(HalftoneTest, SpotComponentsRecordTheirTileTheirAccurateClassAndOversampling) {
    job->run("12 0 {pop} setscreen");
    ASSERT_EQ(job->lastError(), "");
    ASSERT_NE(record(), nullptr);
    EXPECT_EQ(record()->comps[0].accurate, 0);
    EXPECT_EQ(record()->comps[0].width, 6) << "12 lines at 72 dpi upright: 6 pixels";
    EXPECT_EQ(record()->comps[0].height, 6);
    struct Case {
        int angle, oversample, wantClass;
    };
    for (const Case c : {Case{0, 1, 1}, Case{45, 20, 2}, Case{30, 3, 3}}) {
        job->run("<< /AccurateScreens true /AccurateScreensDetails << /OversampleScreens " +
                 std::to_string(c.oversample) + " >> >> setuserparams 12 " + std::to_string(c.angle) +
                 " {pop} setscreen");
        ASSERT_EQ(job->lastError(), "") << c.angle;
        EXPECT_EQ(record()->comps[0].accurate, c.wantClass) << c.angle;
        EXPECT_EQ(record()->comps[0].supercell, c.oversample) << c.angle;
        EXPECT_GT(record()->comps[0].width, 0) << c.angle;
        EXPECT_GT(record()->comps[0].height, 0) << c.angle;
    }
    job->run("<< /AccurateScreens false /AccurateScreensDetails << /OversampleScreens 1 >> >> setuserparams");
}

TEST_F(HalftoneTest, DefaultspotAndTransfers) {
    EXPECT_EQ(job->eval("0.5 0.5 defaultspot"), "0.5");
    job->run("<< /IgnoreCriticalDpiForDefaultSpot true >> setuserparams");
    EXPECT_EQ(job->eval("0.5 0.5 defaultspot"), "0.125");
    EXPECT_EQ(job->eval("0.2 -0.2 defaultspot"), "0.919999957");
    job->run("<< /IgnoreCriticalDpiForDefaultSpot false >> setuserparams");
    // The x operand's real takes the result when nothing else holds it.
    for (const bool held : {false, true}) {
        VmReal* x = vmNewReal(job->ctx(), -0.5f);
        ASSERT_NE(x, nullptr);
        if (held) objAddRef(vmVal(x));
        ASSERT_EQ(vmPush(job->ctx(), vmVal(x)), 0);
        job->run("0.5 defaultspot");
        ASSERT_EQ(job->lastError(), "");
        EXPECT_EQ(vmArg(job->ctx(), 0) == vmVal(x), !held) << held;
        EXPECT_EQ(job->job().stack(), "0.5");
        job->job().clearStack();
        if (held) {
            EXPECT_EQ(x->f, -0.5f) << "a real held elsewhere keeps its value";
            objRelease(job->ctx(), vmVal(x));
        }
    }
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

namespace {

// Defines name as the pattern spot procedure (md70 over the string the
// argument names, or the bit test of bstring when it is null).
void definePatternSpot(gfxtest::TraceJob* job, const char* name, const char* stringName) {
    VmContext* ctx = job->ctx();
    const VmValue proc = htPatternSpotProc(ctx, stringName ? nameFromCString(ctx, stringName) : VM_NULL);
    ASSERT_FALSE(vmIsCode(proc));
    ASSERT_EQ(dictPut(ctx, ctx->dstack[ctx->ddepth - 1], nameFromCString(ctx, name), proc), 0);
}

}  // namespace

// The prologs' pattern spots: the bit under x, y of an 8 x 8 pattern, the
// bit test counting its answers in onbits and offbits; bad strings refused.
TEST_F(HalftoneTest, PatternSpotProceduresAnswerTheirPatternsBits) {
    definePatternSpot(job, "fmp", nullptr);
    definePatternSpot(job, "md70", "pat");
    job->run("/bstring <8000000000000001> def /bwidth 1 def /bpside 8 def /onbits 0 def /offbits 0 def "
             "/pat <8000000000000001> def");
    struct C {
        const char* code;
        const char* result;
        const char* error;
    };
    static const C cases[] = {
        {"-1 -1 fmp", "1", ""},
        {"-0.75 -1 fmp", "0", ""},
        {"0.9 0.9 fmp", "1", ""},  // row 7, column 7: the last byte's low bit
        {"1 1 fmp", "1", ""},      // outside the square: its last cell
        {"onbits offbits", "36 12", ""},
        {"-1 -1 md70", "1", ""},
        {"-1 -0.75 md70", "0", ""},  // bits by y from the most significant
        {"0.9 0.9 md70", "1", ""},
        {"-0.75 -1 md70", "0", ""},  // the second byte
        {"(a) 1 md70", "(a) 1", "typecheck"},
        {"1 md70", "1", "stackunderflow"},
        {"/pat <80> def 0 0 md70", "0 0", "rangecheck"},
        {"/pat 5 def 0 0 md70", "0 0", "typecheck"},
        {"/bstring <80> def 0 0 fmp", "0 0", "rangecheck"},
    };
    for (const C& c : cases) {
        EXPECT_EQ(job->eval(c.code), c.result) << c.code;
        EXPECT_EQ(job->lastError(), c.error) << c.code;
        job->run("clear");
    }
    // As a spot function the pattern's bits give the screen's thresholds: 1
    // where the spot is 0, 255 elsewhere.
    job->run("/bstring <8000000000000001> def 20 0 /fmp load setscreen");
    EXPECT_EQ(job->lastError(), "");
    const HalftoneScreen* s = htScreenForColourant(job->ctx(), job->gs()->halftone, nameFromCString(job->ctx(), "Gray"));
    ASSERT_NE(s, nullptr);
    int ones = 0, full = 0;
    for (int32_t i = 0; i < s->rowStride * (s->height + 1); ++i) (s->data[i] == 1 ? ones : s->data[i] == 255 ? full : i) += 1;
    EXPECT_GT(ones, 0);
    EXPECT_GT(full, 0);
    EXPECT_EQ(ones + full, s->rowStride * (s->height + 1));
}

// setcolorscreen on a gray device with four md70 procedures takes the
// seventeenth operand's bits into the red pattern and installs the red screen
// alone; without a string there nothing is installed.
TEST(HalftoneGrayTest, Md70ColourScreensTakeTheirPatternFromTheSeventeenthOperand) {
    gfxtest::TraceJob job(0, 2);
    definePatternSpot(&job, "md70", "pat");
    job.run("/pat (ABCDEFGH) def <F00FF00FF00FF00F> 1 2 3 4 "
            "20 15 /md70 load 21 16 /md70 load 22 17 /md70 load 23 18 /md70 load setcolorscreen");
    EXPECT_EQ(job.lastError(), "");
    const std::string left = job.job().stack();  // the twelve taken, the five below left
    EXPECT_EQ(left.substr(left.size() < 8 ? 0 : left.size() - 8), " 1 2 3 4") << left;
    EXPECT_EQ(job.eval("clear pat <F00FF00FF00FF00F> eq currenthalftone /HalftoneType get currentscreen pop"),
              "true 1 20 15");
    job.run("clear 5 1 2 3 4 20 15 /md70 load 21 16 /md70 load 22 17 /md70 load 23 18 /md70 load setcolorscreen");
    EXPECT_EQ(job.lastError(), "typecheck");
    EXPECT_EQ(job.eval("currentscreen pop"), "20 15");
}

// Under global allocation local procedures are copied into global memory,
// the slots that held one procedure sharing its copy.
TEST_F(HalftoneTest, ColourScreensCopyLocalProceduresUnderGlobalAllocation) {
    job->run("/p {pop} def /q {dup} def true setglobal 10 1 /p load 20 2 /q load 30 3 /p load 40 4 /p load "
             "setcolorscreen false setglobal");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(job->eval("currenthalftone dup /RedSpotFunction get dup gcheck exch /p load eq "
                        "2 index /GreenSpotFunction get gcheck 3 index /RedSpotFunction get 4 index /GraySpotFunction get eq"),
              "-dict- true false true true");
}

// Every screen already in the cache: the chain hears of the transfers and the
// halftone at once, no continuation pushed.
TEST_F(HalftoneTest, TheChainIsToldAtOnceWhenEveryScreenIsCached) {
    job->run("60 45 {pop} setscreen");
    ASSERT_EQ(job->lastError(), "");
    job->trace.clear();
    EXPECT_EQ(htBuildScreens(job->ctx(), nullptr), 0);
    EXPECT_EQ(job->trace, "settransfer 0\nsethalftone 0\n");
    EXPECT_EQ(htResend(job->ctx(), 0, nullptr), 0);
}

// The tables of transfers chosen through the halftone are dropped once its
// screens are built, so they are made again from the new halftone's transfers.
TEST_F(HalftoneTest, BuildingTheScreensDropsTheTransferTables) {
    job->run("{1 exch sub} settransfer");
    VmContext* ctx = job->ctx();
    ASSERT_EQ(gsUniqueParamBlock(ctx, job->gs(), 0), 0);
    // Tables marked as made before: those the halftone keys are made again (or
    // not at all), black generation and entry 19 stay.
    for (int i : {12, 15, 19, 20, 21}) {
        ASSERT_EQ(gsSetParamCache(ctx, i, 256, 0), 1);
        std::memset(paramEntryBytes(gsParamEntry(job->gs()->params, i)), 0xA5, 256);
    }
    auto marked = [&](int i) {
        const ParamEntry* e = gsParamEntry(job->gs()->params, i);
        if (!e) return false;
        for (int k = 0; k < 256; ++k)
            if (paramEntryBytes(e)[k] != 0xA5) return false;
        return true;
    };
    job->run("<< /HalftoneType 3 /Width 1 /Height 1 /Thresholds <80> /TransferFunction {0.5 mul} >> sethalftone");
    ASSERT_EQ(job->lastError(), "");
    for (int i : {12, 15, 21}) EXPECT_FALSE(marked(i)) << i;
    for (int i : {19, 20}) EXPECT_TRUE(marked(i)) << i;
}

// Thresholds from a filter over a procedure: the read waits for the
// procedure each time the filter runs dry, and ends with the tile read whole;
// a file that ends a row early is refused.
TEST(HalftoneFilterTest, ThresholdFilesReadThroughProcedureSources) {
    filterInstall();
    auto owned = std::make_unique<gfxtest::TraceJob>();
    gfxtest::TraceJob* job = owned.get();
    job->run("<< /HalftoneType 6 /Width 2 /Height 2 /Thresholds {(01020304)} /ASCIIHexDecode filter >> sethalftone");
    ASSERT_EQ(job->lastError(), "") << job->job().messages;
    const HalftoneScreen* s = htScreenForColourant(job->ctx(), job->gs()->halftone, nameFromCString(job->ctx(), "Gray"));
    ASSERT_NE(s, nullptr);
    const uint8_t* row1 = s->data + s->rowStride;
    EXPECT_EQ(row1[0], 1);
    EXPECT_EQ(row1[1], 2);
    EXPECT_EQ(row1[s->rowStride], 3);
    EXPECT_EQ(row1[s->rowStride + 1], 4);
    job->run("<< /HalftoneType 16 /Width 2 /Height 2 /Thresholds {(0100)} /ASCIIHexDecode filter >> sethalftone");
    EXPECT_EQ(job->lastError(), "");
    job->run("<< /HalftoneType 6 /Width 2 /Height 2 /Thresholds (\\001\\002) 0 () /SubFileDecode filter >> sethalftone");
    EXPECT_EQ(job->lastError(), "rangecheck");
}

// Thresholds as a file: type 6 takes one, and so do types 10 and 16; type 3
// (and type 4's components) take a string only.
TEST(HalftoneFilterTest, OnlyStringThresholdsServeTypes3And4) {
    filterInstall();
    auto owned = std::make_unique<gfxtest::TraceJob>();
    gfxtest::TraceJob* job = owned.get();
    struct C {
        const char* dict;
        const char* error;
    };
    static const C cases[] = {
        {"<< /HalftoneType 6 /Width 1 /Height 1 /Thresholds (80>) /ASCIIHexDecode filter >>", ""},
        {"<< /HalftoneType 10 /Xsquare 1 /Ysquare 1 /Thresholds (8040>) /ASCIIHexDecode filter >>", ""},
        {"<< /HalftoneType 16 /Width 1 /Height 1 /Thresholds (8040>) /ASCIIHexDecode filter >>", ""},
        {"<< /HalftoneType 3 /Width 1 /Height 1 /Thresholds (80>) /ASCIIHexDecode filter >>", "typecheck"},
        {"<< /HalftoneType 4 /RedWidth 1 /RedHeight 1 /RedThresholds (80>) /ASCIIHexDecode filter /GreenWidth 1 "
         "/GreenHeight 1 /GreenThresholds <80> /BlueWidth 1 /BlueHeight 1 /BlueThresholds <80> /GrayWidth 1 "
         "/GrayHeight 1 /GrayThresholds <80> >>",
         "typecheck"},
        {"<< /HalftoneType 3 /Width 1 /Height 1 /Thresholds <80> >>", ""},
    };
    for (const C& c : cases) {
        job->run(std::string("clear ") + c.dict + " sethalftone");
        EXPECT_EQ(job->lastError(), c.error) << c.dict;
    }
}

// Bound, the prologs' pattern spot procedures become their native operators
// (also inside another procedure), which answer the bits the procedures answer;
// one element changed and the procedure is bound as it is.
TEST_F(HalftoneTest, BoundPatternSpotProceduresBecomeTheirOperators) {
    const std::string fm =
        "{ /y exch def /x exch def /xindex x 1 add 2 div bpside mul cvi def /yindex y 1 add 2 div bpside mul cvi def "
        "bstring yindex bwidth mul xindex 8 idiv add get 1 7 xindex 8 mod sub bitshift and 0 ne { /onbits onbits 1 "
        "add def 1 } { /offbits offbits 1 add def 0 } ifelse }";
    const std::string md = "{ 1 add 4 mul cvi pat exch get exch 1 add 4 mul cvi 7 sub bitshift 1 and }";
    job->run("/bstring <8000000000000001> def /bwidth 1 def /bpside 8 def /onbits 0 def /offbits 0 def "
             "/pat <8000000000000001> def");
    job->run("/fmi " + fm + " def /fmb " + fm + " bind def /mdi " + md + " def /mdb " + md + " bind def");
    ASSERT_EQ(job->lastError(), "");
    EXPECT_EQ(job->eval("/fmb load dup length exch 0 get"), "1 --##_fmpattern_##--");
    EXPECT_EQ(job->eval("/mdb load dup length exch 0 get"), "1 --##_md70pattern_##--");
    EXPECT_EQ(job->eval("{ 0 " + md + " } bind 1 get 0 get"), "--##_md70pattern_##--");
    EXPECT_EQ(job->eval("{ 1 add 4 mul cvi pat exch get exch 1 add 4 mul cvi 6 sub bitshift 1 and } bind length"),
              "19");
    job->run("clear");
    for (const char* at : {"-1 -1", "-0.75 -1", "0.9 0.9", "0 0", "-1 -0.75", "0.5 -0.9"}) {
        for (const char* pair : {"fm", "md"}) {
            const std::string p(pair);
            const std::string interpreted = job->eval(std::string(at) + " " + p + "i");
            job->run("clear");
            const std::string native = job->eval(std::string(at) + " " + p + "b");
            job->run("clear");
            EXPECT_EQ(native, interpreted) << at << " " << pair;
        }
    }
}
