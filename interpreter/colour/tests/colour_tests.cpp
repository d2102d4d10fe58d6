// The colour record and colour-space families, device values with black
// generation, undercolour removal and transfer, and the sampled tables of
// the colour preparation.
#include <gtest/gtest.h>

#include <cstring>

#include "gfxprivate.h"
#include "colourops.h"
#include "gfxtest.h"

namespace {

// Test versions of the colour operators: _setcolour takes the
// family code and its values (0 to 1, CMYK as ink) and derives the device values.
int opSetcolourForTest(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1) || !vmIsInt(vmArg(ctx, 0))) return E_typecheck;
    const uint32_t family = uint32_t(vmIntOf(vmArg(ctx, 0)));
    const int n = family == FAM_CMYK ? 4 : family == FAM_RGB ? 3 : 1;
    if (!vmHas(ctx, n + 1)) return E_stackunderflow;
    GsState* gs = gsCurrent(ctx);
    ColourRecord& c = gs->colour;
    for (int i = 0; i < n; ++i) {
        float v;
        if (!objGetFloat(vmArg(ctx, n - i), &v)) return E_typecheck;
        c.components[i] = v;
        const uint16_t q = uint16_t(std::lround(std::max(0.0f, std::min(1.0f, v)) * 65534));
        c.familyValues[i] = v < 0 ? kColourNotPainted : family == FAM_CMYK ? uint16_t(0xfffe - q) : q;
    }
    c.family = family;
    objRelease(ctx, c.space);
    c.space = nameSystem(ctx, family == FAM_CMYK ? SN_DeviceCMYK : family == FAM_RGB ? SN_DeviceRGB : SN_DeviceGray);
    vmPop(ctx, n + 1);
    const int r = colourUpdateDeviceValues(ctx, &c, family, (gs->sp.paintFlags & PF_OVERPRINT) != 0, 0);
    return r == VM_NOTHANDLED ? 0 : r;
}

int opSetgrayForTest(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    if (int e = vmPush(ctx, vmInt(FAM_GRAY))) return e;
    return opSetcolourForTest(ctx, nullptr);
}

// Rebuilds the transfer whites as for transfers that no operator set.
int opWhitesForTest(VmContext* ctx, VmOperator*) {
    gsCurrent(ctx)->stateFlags &= ~SF_OPTRANSFER;
    return colourUpdateTransferWhites(ctx);
}

int opPrepareForTest(VmContext* ctx, VmOperator*) {
    return colourPreparePaint(ctx, nullptr, 1, VM_NULL, &gsCurrent(ctx)->colour);
}

class ColourTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        job = new gfxtest::TraceJob(0, 7);
        vmDefineHostOperator(job->ctx(), "_setcolour", opSetcolourForTest, 0);
        vmDefineHostOperator(job->ctx(), "setgray", opSetgrayForTest, 0);
        vmDefineHostOperator(job->ctx(), "_prepare", opPrepareForTest, 0);
        vmDefineHostOperator(job->ctx(), "_whites", opWhitesForTest, 0);
    }
    static void TearDownTestSuite() {
        delete job;
        job = nullptr;
    }
    void SetUp() override { reset(); }
    void reset() {
        job->run("clear initgraphics {} settransfer {} setblackgeneration {} setundercolorremoval");
        job->job().clearStack();
    }
    VmContext* ctx() { return job->ctx(); }
    ColourRecord& colour() { return job->gs()->colour; }
    std::string dev() {
        std::string s;
        char b[8];
        for (int i = 0; i < 8; ++i) {
            std::snprintf(b, sizeof b, "%s%04x", i ? "," : "", colour().deviceValues[i]);
            s += b;
        }
        return s;
    }
    int32_t family(const std::string& code) {
        job->job().clearStack();
        job->run(code);
        const int32_t f = colourSpaceFamily(ctx(), vmArg(ctx(), 0));
        job->job().clearStack();
        return f;
    }
    int validate(const std::string& code) {
        job->job().clearStack();
        job->run(code);
        const VmValue s = vmArg(ctx(), 0);
        const int r = colourValidateSpace(ctx(), s, colourSpaceFamily(ctx(), s));
        job->job().clearStack();
        return r;
    }
    ParamEntry* table(int i) {
        ParamBlock* b = job->gs()->params;
        return b && i < 23 + b->extra ? gsParamEntry(b, i) : nullptr;
    }
    static gfxtest::TraceJob* job;
};
gfxtest::TraceJob* ColourTest::job = nullptr;

TEST_F(ColourTest, Families) {
    struct F {
        const char* space;
        int32_t family;
    };
    static const F cases[] = {
        {"/DeviceGray", 1},
        {"/DeviceCMYK", 4},
        {"[/CalRGB 1 dict]", 163},
        {"[/CIEBasedDEFG 1 dict]", 228},
        {"[/Indexed /DeviceRGB 255 256 3 mul string]", 0x203},
        {"/Pattern", 0x800},
        {"[/Pattern /DeviceRGB]", 0x803},
        {"[/Pattern [/Indexed /DeviceCMYK 1 8 string]]", 0xA04},
        {"[/Indexed [/Pattern /DeviceRGB] 1 6 string]", -1},
        {"[/Separation /Spot [/Indexed /DeviceRGB 1 6 string] {}]", -1},
        {"[/Separation /Spot /DeviceCMYK {}]", 0x104},
        {"[/DeviceN [/A /B] /DeviceRGB {}]", 0x403},
        {"[/Indexed [/DeviceN [/A /B] /DeviceGray {}] 3 8 string]", 0x601},
        {"/Indexed", -1},
        {"/Foo", -1},
        {"3", -1},
    };
    for (const F& c : cases) EXPECT_EQ(family(c.space), c.family) << c.space;
}

TEST_F(ColourTest, Validation) {
    EXPECT_EQ(validate("[/Indexed /DeviceRGB 255 768 string]"), 0);
    EXPECT_EQ(validate("[/Indexed /DeviceRGB 255 767 string]"), E_typecheck);
    EXPECT_EQ(validate("[/Indexed /DeviceRGB 4096 {}]"), E_typecheck);
    EXPECT_EQ(validate("[/Indexed /DeviceRGB -1 {}]"), E_typecheck);
    EXPECT_EQ(validate("[/Indexed [/DeviceN [/A /B] /DeviceGray {}] 3 8 string]"), 0);
    EXPECT_EQ(validate("[/Indexed [/DeviceN [/A /B] /DeviceGray {}] 3 7 string]"), E_typecheck);
    EXPECT_EQ(validate("[/DeviceN [/A /B] /DeviceRGB {} 5]"), E_typecheck);
    EXPECT_EQ(validate("[/DeviceN [/A /B] /DeviceRGB {} 1 dict]"), 0);
    EXPECT_EQ(validate("[/DeviceN [/A null] /DeviceRGB {}]"), E_typecheck);
    EXPECT_EQ(validate("[/Separation (Spot) /DeviceCMYK {}]"), 0);
    EXPECT_EQ(validate("[/Separation /Spot /DeviceCMYK 5]"), E_typecheck);
    // A CIE-based space needs a colour rendering dictionary.
    EXPECT_EQ(validate("[/CIEBasedABC 1 dict]"), E_undefined);
    EXPECT_EQ(validate("/Pattern"), 0);
}

// A compiled CIE-based dictionary that is written to is compiled again, of
// the same kind, with what it now holds; a put that spoils it is refused.
TEST_F(ColourTest, APutIntoACompiledSpaceDictionaryCompilesItAgain) {
    job->run("/cied << /WhitePoint [0.9642 1 0.8249] /RangeA [0 1] >> def");
    job->job().clearStack();
    job->run("cied");
    const VmValue d = vmArg(ctx(), 0);
    ASSERT_TRUE(vmIsType(d, VT_DICT));
    ASSERT_EQ(cieCompileSpace(ctx(), d, FAM_CIEA), 0);
    ASSERT_NE(cieSpaceOf(d), nullptr);
    EXPECT_EQ(cieSpaceOf(d)->rangeABC[0].max, 1.0f);
    job->run("cied /RangeA [0 2] put");
    ASSERT_NE(cieSpaceOf(d), nullptr);
    EXPECT_EQ(cieSpaceOf(d)->family, int32_t(FAM_CIEA));
    EXPECT_EQ(cieSpaceOf(d)->rangeABC[0].max, 2.0f);
    job->job().clearStack();
    job->run("cied { cied /RangeA 5 put } stopped");
    EXPECT_EQ(job->job().errorEntry("errorname"), "/typecheck");
    EXPECT_EQ(cieSpaceOf(d), nullptr);
    job->job().clearStack();
}

// A DeviceN colour of no colorants ("[/DeviceN [] ...]") still owns its
// colorant table: a copy must take its own or none, or both free it.
TEST_F(ColourTest, ACopyOfADeviceNColourWithoutColorantsSharesNoTable) {
    ColourRecord src{};
    src.family = FAM_DEVICEN | 4;
    src.space = src.pattern = src.colorantName = VM_NULL;
    src.names = static_cast<VmValue*>(memAllocZero(ctx(), 16));
    ASSERT_NE(src.names, nullptr);
    ColourRecord dst{};
    ASSERT_EQ(colourCopyRecord(ctx(), &dst, 0, &src), 0);
    EXPECT_NE(dst.names, src.names);
    colourRelease(ctx(), &dst);
    colourRelease(ctx(), &src);
    // Through the operators: the painting copies of such a colour are freed once each.
    job->run("[/DeviceN [] /DeviceCMYK {0 0 0 0}] setcolorspace gsave 0 0 10 10 rectfill grestore");
    EXPECT_EQ(job->lastError(), "");
}

TEST_F(ColourTest, ComponentCounts) {
    ColourRecord r{};
    r.family = 0x803;
    EXPECT_EQ(colourComponentCount(&r), 3);
    r.family = FAM_PATTERN;
    EXPECT_EQ(colourComponentCount(&r), 0);
    r.family = 0x203;
    EXPECT_EQ(colourComponentCount(&r), 1);
    r.family = 0x404;
    r.colorantCount = 5;
    EXPECT_EQ(colourComponentCount(&r), 5);
}

TEST_F(ColourTest, DeviceValuesWithoutProcedures) {
    job->run("1 0 0 3 _setcolour");
    EXPECT_EQ(job->lastError(), "");
    // Full black generation and undercolour removal: red is magenta and yellow ink.
    EXPECT_EQ(dev(), "fffe,0000,0000,4cff,fffe,0000,0000,fffe");
    job->run("0 0 0 1 4 _setcolour");
    EXPECT_EQ(dev(), "0000,0000,0000,0000,fffe,fffe,fffe,0000");
    job->run("0.25 1 _setcolour");
    EXPECT_EQ(dev(), "4000,4000,4000,4000,fffe,fffe,fffe,4000");
    // CMYK on an RGB device: the values are combined additively.
    job->gs()->processModel = 1;
    job->run("0.5 0 0 0 4 _setcolour");
    // gray = (77 x 0x7fff + 179 x 0xfffe + 128) / 256 with no black to subtract.
    EXPECT_EQ(dev(), "7fff,fffe,fffe,d97e,7fff,fffe,fffe,fffe");
    job->gs()->processModel = 7;
    EXPECT_EQ(job->run("0 0 1 3 _setcolour").find("setcolour 0 DeviceRGB fam=0x3"), 0u);
}

TEST_F(ColourTest, BlackGenerationUndercolourRemovalAndTransfer) {
    // Undercolour removal of -0.5 adds ink back, clamped at full ink.
    job->run("{pop -0.5} setundercolorremoval 0.25 0.5 0.75 3 _setcolour");
    EXPECT_EQ(job->lastError(), "");
    const ColourRecord& c = colour();
    EXPECT_EQ(c.deviceValues[DV_CYAN], 0);
    EXPECT_EQ(c.deviceValues[DV_MAGENTA], 0);
    EXPECT_EQ(c.deviceValues[DV_YELLOW], 0x3fff);
    EXPECT_EQ(c.deviceValues[DV_BLACK], 0xbfff);  // 1 - 0.25 black ink
    reset();
    // Black generation: half the black amount.
    job->run("{2 div} setblackgeneration 0 0 0 3 _setcolour");
    EXPECT_EQ(colour().deviceValues[DV_BLACK], 0x7fff);
    reset();
    // A transfer answering 2.0 is taken as 1.0.
    job->run("{pop 2.0} settransfer 0 1 _setcolour");
    EXPECT_EQ(dev(), "fffe,fffe,fffe,fffe,fffe,fffe,fffe,fffe");
    reset();
    job->run("{pop 0.5} {pop 0.5} {pop 0.5} setcolortransfer");
    EXPECT_EQ(job->lastError(), "stackunderflow");
    reset();
    // A colorant that is not painted never runs its transfer (a negative operand
    // of the test operator marks it so; with overprint channels the overprint
    // preparation leaves the device values alone).
    GfxGlobals* g = gfxGlobals(ctx());
    const uint32_t options = g->options;
    g->options = (options | GO_OVERPRINT_CHANNELS) & ~GO_INSTANCE_4000;
    job->run("{pop 0.5} {pop 0.5} {pop 0.5} {pop 0.5} setcolortransfer -1 0 0 1 4 _setcolour");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(colour().deviceValues[DV_CYAN], kColourNotPainted);
    EXPECT_EQ(colour().deviceValues[DV_MAGENTA], 0x7fff);
    EXPECT_EQ(colour().deviceValues[DV_YELLOW], 0x7fff);
    EXPECT_EQ(colour().deviceValues[DV_BLACK], 0x7fff);
    g->options = options;
    // Otherwise plain CMYK paints it: white, through its transfer.
    job->run("-1 0 0 1 4 _setcolour");
    EXPECT_EQ(colour().deviceValues[DV_CYAN], 0x7fff);
    EXPECT_EQ(colour().deviceValues[DV_MAGENTA], 0x7fff);
    EXPECT_EQ(colour().deviceValues[DV_YELLOW], 0x7fff);
    EXPECT_EQ(colour().deviceValues[DV_BLACK], 0x7fff);
}

TEST_F(ColourTest, TransferWhites) {
    // Transfers set by the operators: one entry, named All, from the gray function.
    job->run("{pop 0.25} {} {} {pop 0.5} setcolortransfer");
    TransferWhites* w = job->gs()->whites;
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->count, 1);
    EXPECT_EQ(w->names[0], nameSystem(ctx(), SN_All));
    EXPECT_EQ(colourTransferWhite(ctx(), nameSystem(ctx(), SN_All)), 0x7fff);
    EXPECT_EQ(colourTransferWhite(ctx(), nameSystem(ctx(), SN_Red)), 0x7fff);
    EXPECT_EQ(colourTransferWhite(ctx(), nameSystem(ctx(), SN_Cyan)), 0x7fff);
    reset();
    // No function changes white: no list, every colorant answers 0xfffe.
    EXPECT_EQ(job->gs()->whites, nullptr);
    EXPECT_EQ(colourTransferWhite(ctx(), nameSystem(ctx(), SN_All)), 0xfffe);
    // Without the operator flag the four process entries are kept, and a colorant
    // finds its process counterpart's.
    job->run("{pop 0.25} {} {} {pop 0.5} setcolortransfer _whites");
    w = job->gs()->whites;
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->count, 4);
    EXPECT_EQ(colourTransferWhite(ctx(), nameSystem(ctx(), SN_Red)), 0x4000);
    EXPECT_EQ(colourTransferWhite(ctx(), nameSystem(ctx(), SN_Cyan)), 0x4000);
    EXPECT_EQ(colourTransferWhite(ctx(), nameSystem(ctx(), SN_Green)), 0xfffe);
    EXPECT_EQ(colourTransferWhite(ctx(), nameSystem(ctx(), SN_Black)), 0x7fff);
    EXPECT_EQ(colourTransferWhite(ctx(), nameSystem(ctx(), SN_All)), 0xfffe);
}

// A halftone component's own transfer comes before the graphics state's for
// its colorant; a type 5 halftone's colorants make the list of whites.
TEST_F(ColourTest, HalftoneComponentsBringTheirOwnTransfer) {
    job->run("<< /HalftoneType 5 /Default << /HalftoneType 1 /Frequency 60 /Angle 45 /SpotFunction {pop} >>"
             " /Gray << /HalftoneType 1 /Frequency 60 /Angle 45 /SpotFunction {pop} /TransferFunction {pop 0.25} >>"
             " >> sethalftone");
    EXPECT_EQ(job->lastError(), "");
    job->run("0.5 1 _setcolour");
    EXPECT_EQ(job->lastError(), "");
    // Gray takes its component's; black finds the Default component, without one, and keeps the state's.
    EXPECT_EQ(dev(), "7fff,7fff,7fff,4000,fffe,fffe,fffe,7fff");
    EXPECT_EQ(colourTransferFor(ctx(), nameSystem(ctx(), SN_Gray), 3, 0), gsTransferOf(ctx(), job->gs(), VM_NULL, 3));
    EXPECT_NE(gsTransferOf(ctx(), job->gs(), VM_NULL, 3), job->gs()->transfer[3]);
    job->run("_whites");
    TransferWhites* w = job->gs()->whites;
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->count, 2);
    EXPECT_EQ(colourTransferWhite(ctx(), nameSystem(ctx(), SN_Gray)), 0x4000);
    EXPECT_EQ(colourTransferWhite(ctx(), nameFromCString(ctx(), "Default")), 0xfffe);
}

// Tables of the process transfers are keyed by the transfer the halftone
// chooses: a saved state whose own cyan transfer differs but whose halftone
// gives the same one shares the table.
TEST_F(ColourTest, TransferTablesAreKeyedThroughTheHalftone) {
    job->run("<< /HalftoneType 5 /Default << /HalftoneType 1 /Frequency 60 /Angle 45 /SpotFunction {pop} >>"
             " /Cyan << /HalftoneType 1 /Frequency 60 /Angle 45 /SpotFunction {pop} /TransferFunction {pop 0.25} >>"
             " >> sethalftone gsave {pop 0.5} {} {} {} setcolortransfer");
    EXPECT_EQ(job->lastError(), "");
    GsState* saved = static_cast<GsState*>(job->gs()->saved);
    ASSERT_NE(saved->params, job->gs()->params);
    // The cyan table is sampled from the halftone's cyan transfer.
    job->run("0 0 0 1 4 _setcolour _prepare");
    EXPECT_EQ(job->lastError(), "");
    ASSERT_NE(table(16), nullptr);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(paramEntryBytes(table(16))[i], 64) << i;
    ASSERT_EQ(gsSetParamCache(ctx(), 16, 256, 1), 1);
    ParamEntry* cyan = table(16);
    ASSERT_NE(cyan, nullptr);
    EXPECT_EQ(gsParamEntry(saved->params, 16), cyan);
    // Red is the state's own transfer, which the save does not share.
    ASSERT_EQ(gsSetParamCache(ctx(), 12, 256, 1), 1);
    EXPECT_NE(gsParamEntry(saved->params, 12), table(12));
    job->run("grestore");
}

// A device that stops the transfers still gets the image colour caches a
// shading pattern asked for, once.
TEST_F(ColourTest, StoppedTransfersStillSetUpTheColourCaches) {
    job->extraControl = [](gfxtest::TraceJob*, int code, void* block, size_t size) {
        if (code == 0x10606 && size >= 1) static_cast<uint8_t*>(block)[0] = 1;
        return 0;
    };
    job->run("{pop 0.5} settransfer");
    job->gs()->colourFlags |= 2;
    std::string t = job->run("0.25 1 _setcolour");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_NE(t.find("control 0x10801"), std::string::npos) << t;
    EXPECT_EQ(job->gs()->colourFlags & 2, 0);
    // The transfers were stopped: gray is as given.
    EXPECT_EQ(colour().deviceValues[DV_GRAY], 0x4000);
    t = job->run("0.5 1 _setcolour");
    EXPECT_EQ(t.find("control 0x10801"), std::string::npos) << t;
    job->extraControl = nullptr;
}

TEST_F(ColourTest, SampledTables) {
    job->run("{pop 1.2} settransfer {pop 0} setundercolorremoval {} setblackgeneration _prepare");
    EXPECT_EQ(job->lastError(), "");
    ParamEntry* t = table(15);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(paramEntryBytes(t)[i], 255) << i;
    ParamEntry* u = table(21);
    ASSERT_NE(u, nullptr);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(paramEntryBytes(u)[i], 128) << i;
    EXPECT_EQ(table(20), nullptr);  // no black generation procedure
    reset();
    job->run("{pop -0.5} settransfer {} setundercolorremoval _prepare");
    ASSERT_NE(table(12), nullptr);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(table(12)->data[i], 0) << i;
    reset();
    // An identity table is dropped again.
    job->run("{} settransfer {} setundercolorremoval _prepare");
    EXPECT_EQ(table(12), nullptr);
    reset();
    job->run("{pop 0.5} setblackgeneration _prepare");
    ASSERT_NE(table(20), nullptr);
    EXPECT_EQ(table(20)->data[0], 128);
    // Painting again with unchanged procedures samples nothing.
    job->run("/_n 0 def {/_n _n 1 add def pop 0.5} setblackgeneration _prepare _n _prepare _n");
    EXPECT_EQ(job->job().stack(), "256 256");
}

TEST_F(ColourTest, SetcmykcolorProbe) {
    // Keeping only c (the deepest operand) as the gray 1 - c selects cyan.
    job->run("userdict /setcmykcolor {pop pop pop 1 exch sub setgray} put {pop 0.3} settransfer _prepare");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(colourCmykProbeResult(ctx()), 0);
    // Keeping only k selects black.
    job->run("userdict /setcmykcolor {4 1 roll pop pop pop 1 exch sub setgray} put _prepare");
    EXPECT_EQ(colourCmykProbeResult(ctx()), 3);
    // A procedure that sets no gray selects nothing.
    job->run("userdict /setcmykcolor {pop pop pop pop 0 0 0 3 _setcolour} put _prepare");
    EXPECT_EQ(colourCmykProbeResult(ctx()), -1);
    EXPECT_EQ(job->gs()->colour.family & 0xFF, uint32_t(FAM_GRAY));  // the probe's colour was undone
    // One that fails selects nothing, and leaves no operands and no gsave behind.
    const int32_t depth = [&] {
        job->run("gsave");
        int32_t n = 0;
        for (const void* e = job->gs()->saved; e; e = static_cast<const GsState*>(e)->saved) ++n;
        return n;
    }();
    job->job().clearStack();
    job->run("7 userdict /setcmykcolor {gsave gsave pop 1 0 div} put _prepare");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(colourCmykProbeResult(ctx()), -1);
    EXPECT_EQ(job->job().stack(), "7");
    int32_t n = 0;
    for (const void* e = job->gs()->saved; e; e = static_cast<const GsState*>(e)->saved) ++n;
    EXPECT_EQ(n, depth);
    job->run("grestore userdict /setcmykcolor undef _prepare");
    // The probe's gsave may push frames of the devices first.
    job->extraControl = [](gfxtest::TraceJob*, int code, void*, size_t) { return code == 35 ? int(VM_PUSHED) : 0; };
    job->run("userdict /setcmykcolor {4 1 roll pop pop pop 1 exch sub setgray} put _prepare");
    job->extraControl = nullptr;
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(colourCmykProbeResult(ctx()), 3);
    n = 0;
    for (const void* e = job->gs()->saved; e; e = static_cast<const GsState*>(e)->saved) ++n;
    EXPECT_EQ(n, depth - 1);
    job->run("userdict /setcmykcolor undef");
}

}  // namespace
