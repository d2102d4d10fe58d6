// Blends painted from PostScript onto the recording device: the operand
// checks of "##_tulnblend_##" and "_blnd_"/"_xblnd_", the samples, counts,
// kinds and matrices they hand to the device slots, the separation plates,
// custom-colour ramps, shaping procedures and the state left after errors.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "blend.h"
#include "gfxprivate.h"
#include "gfxtest.h"

namespace {

gfxtest::TraceJob* gJob = nullptr;
std::string gSlots;  // what the slots received beyond the trace line

std::string matrixText(const void* geometry) {
    const float* m = static_cast<const float*>(geometry);
    std::string s = "[";
    for (int i = 0; i < 6; ++i) s += (i ? " " : "") + devRecordNumber(m[i]);
    return s + "]";
}

int captureLinear(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                  const void* geometry, int bits, DeviceNode* node) {
    gSlots += "linear pad=" + std::to_string(pad) + " matrix=" + matrixText(geometry) + "\n";
    return kDevRecord.linearBlend(ctx, data, count, format, colour, pad, geometry, bits, node);
}

int captureRadial(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                  const void* geometry, int a, int b, int64_t c, DeviceNode* node) {
    gSlots += "radial pad=" + std::to_string(pad) + " shape=" + std::to_string(a) + " bits=" + std::to_string(b) +
              " skip=" + std::to_string(c) + " matrix=" + matrixText(geometry) + "\n";
    return kDevRecord.radialBlend(ctx, data, count, format, colour, pad, geometry, a, b, c, node);
}

// _shaped: proc count start increment -> a one-component blend shaped by the
// procedure (the record a procset fill builds), over the unit square at the CTM.
int opShaped(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 4)) return E_stackunderflow;
    float start = 0, inc = 0;
    if (!objIsProcedure(vmArg(ctx, 3)) || !vmIsInt(vmArg(ctx, 2)) || !objGetFloat(vmArg(ctx, 1), &start) ||
        !objGetFloat(vmArg(ctx, 0), &inc))
        return E_typecheck;
    BlendRecord r;
    blendInitRecord(&r);
    r.count = vmIntOf(vmArg(ctx, 2));
    r.kind = 0;
    r.shaping = vmArg(ctx, 3);
    objAddRef(r.shaping);
    std::memcpy(r.matrix, gsCurrent(ctx)->sp.dm, sizeof r.matrix);
    const float pairs[2] = {start, inc};
    const int e = blendPush(ctx, r, pairs, sizeof pairs);
    if (e != VM_PUSHED) return e;
    vmPop(ctx, 4);
    return VM_PUSHED;
}

class BlendTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gJob = new gfxtest::TraceJob();
        DeviceDescriptor* d = gJob->gs()->chain->desc;
        d->linearBlend = captureLinear;
        d->radialBlend = captureRadial;
        VmContext* ctx = gJob->ctx();
        // The built-in procedures' operator objects, reachable for the tests.
        const char* names[4] = {"_blnd0", "_blnd1", "_xblnd2", "_xblnd3"};
        for (int v = 0; v < 4; ++v) {
            const VmValue op = gsBlendOperator(ctx, v);
            ASSERT_FALSE(vmIsCode(op));
            ASSERT_EQ(dictPut(ctx, ctx->dstack[ctx->ddepth - 1], nameFromCString(ctx, names[v]), op), 0);
        }
        vmDefineHostOperator(ctx, "_shaped", opShaped, 0);
        struct Fountain {
            const char* name;
            int sysName, variant;
        };
        static const Fountain fountains[] = {
            {"_ftl", SN__ftlfill_, 0}, {"_ftr", SN__ftrfill_, 0}, {"_ftl4", SN__ftl4fill_, 0},
            {"_ftl4x", SN__ftl4fill_, 1}, {"_ftr4", SN__ftr4fill_, 0}, {"_ftr4x", SN__ftr4fill_, 1},
            {"_linimg", SN__linImg_, 0}, {"_lf4a", SN__lf4fill_, 0}, {"_lf4b", SN__lf4fill_, 2},
            {"_lf4t", SN__lf4fill_, 3}, {"_rf4a", SN__rf4fill_, 0}, {"_rf4n", SN__rf4fill_, 2},
            {"_rf4ni", SN__rf4fill_, 6}, {"_rf4ti", SN__rf4fill_, 7},
        };
        for (const Fountain& f : fountains) {
            const VmValue op = gsFountainOperator(ctx, f.sysName, f.variant);
            ASSERT_FALSE(vmIsCode(op)) << f.name;
            ASSERT_EQ(dictPut(ctx, ctx->dstack[ctx->ddepth - 1], nameFromCString(ctx, f.name), op), 0);
        }
        // _rdBlend_ carrying the procset's own procedure, which marks that it ran.
        gJob->run("{ /ranOwn true def }");
        ASSERT_TRUE(vmHas(ctx, 1));
        const VmValue rdb = gsRdBlendOperator(ctx, vmArg(ctx, 0));
        ASSERT_FALSE(vmIsCode(rdb));
        ASSERT_EQ(dictPut(ctx, ctx->dstack[ctx->ddepth - 1], nameFromCString(ctx, "_rdb"), rdb), 0);
        gJob->job().clearStack();
    }
    static void TearDownTestSuite() {
        delete gJob;
        gJob = nullptr;
    }
    void SetUp() override {
        gsSetSeparationPlate(gJob->ctx(), -1);
        blendDropPending(gJob->ctx());
        gJob->run("clear end userdict begin /fountain 60 dict def fountain begin "
                  "initgraphics [1 0 0 1 0 0] setmatrix /DeviceGray setcolorspace "
                  "<< /MaxBlendSteps 1024 /MinBlendSteps 1 >> setuserparams /maxblnd 100 def");
        gJob->job().clearStack();
        gSlots.clear();
    }
    // The blend lines of the trace and of the slots.
    static std::string blends(const std::string& trace) {
        std::string out;
        size_t at = 0;
        while (at < trace.size()) {
            const size_t end = trace.find('\n', at);
            const std::string line = trace.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (line.rfind("linearblend", 0) == 0 || line.rfind("radialblend", 0) == 0 || line.rfind("fill", 0) == 0)
                out += line + "\n";
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return out;
    }
};

std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

TEST_F(BlendTest, OperandChecksLeaveTheOperands) {
    struct Case {
        const char* operands;
        const char* op;
        const char* error;
        int left;  // operands above the mark after the error
    };
    static const Case cases[] = {
        {"[0 0 1 1] 2 /linear 2 0 [1 0 0 1 0 0] /linear", "##_tulnblend_##", "rangecheck", 7},
        {"[0 1] 0 /linear 1 0 [1 0 0 1 0 0] /linear", "##_tulnblend_##", "rangecheck", 7},
        {"(ab) 1 /custom 3 0 [1 0 0 1 0 0] /linear", "##_tulnblend_##", "rangecheck", 7},
        {"[0 1] 1 /linear 1 0 [1 0 0 1 0 0] /conic", "##_tulnblend_##", "rangecheck", 7},
        {"[0 1] 1 /linear 1 0 [1 0 0 1 0 0] (linear)", "##_tulnblend_##", "typecheck", 7},
        {"[0 1] 1 /linear 1 0 [1 0 0 1 0] /linear", "##_tulnblend_##", "typecheck", 7},
        {"[0 1] 1 /linear 1 0.5 [1 0 0 1 0 0] /linear", "##_tulnblend_##", "typecheck", 7},
        {"[0 1] 1 /spiral 1 0 [1 0 0 1 0 0] /linear", "##_tulnblend_##", "rangecheck", 7},
        {"[0 1] 1.5 /linear 1 0 [1 0 0 1 0 0] /linear", "##_tulnblend_##", "typecheck", 7},
        {"[0] 1 /linear 1 0 [1 0 0 1 0 0] /linear", "##_tulnblend_##", "typecheck", 7},
        // A spot name needs "Transspots" and the name in it.
        {"[0 1] 1 /linear (Spot) 0 [1 0 0 1 0 0] /linear", "##_tulnblend_##", "typecheck", 7},
        // custom2 data that cannot make components x count bytes is refused before anything is sized.
        {"<8201> 1000000000 /custom2 1 0 [1 0 0 1 0 0] /linear", "##_tulnblend_##", "rangecheck", 7},
        {"<8201> 100000 /custom2 1 0 [1 0 0 1 0 0] /linear", "##_tulnblend_##", "rangecheck", 7},
        {"<0a0b> 3 /custom2 1 0 [1 0 0 1 0 0] /linear", "##_tulnblend_##", "rangecheck", 7},
        // The mark is the seventh operand (the samples).
        {"1 /linear 1 0 [1 0 0 1 0 0] /linear", "##_tulnblend_##", "typecheck", 6},
        {"0 1 0", "_blnd0", "typecheck", 3},
        {"0 1 2", "_blnd1", "stackunderflow", 3},  // 2: four components want eight values
        {"0 1 (x) false", "_xblnd2", "typecheck", 4},
        {"/a 1 false", "_blnd0", "typecheck", 3},
    };
    for (const Case& c : cases) {
        SetUp();
        const std::string code =
            std::string("mark ") + c.operands + " {" + c.op + "} stopped $error /errorname get counttomark";
        gJob->run(code);
        const std::string stack = gJob->job().stack();
        // ... true /error n: the operands stayed on the stack.
        EXPECT_NE(stack.find("true /" + std::string(c.error) + " " + std::to_string(c.left + 2)), std::string::npos)
            << c.operands << " " << c.op << ": " << stack;
        EXPECT_EQ(blends(gJob->trace), "") << c.operands;
    }
}

TEST_F(BlendTest, SamplesCountsAndKinds) {
    struct Case {
        const char* code;
        const char* blend;
        const char* slots;
    };
    const std::string triple = "linearblend count=127 format=8 bits=8 fam=0x3 data=" + repeat("0a141e", 127) + "\n";
    const Case cases[] = {
        // custom2: 130 repeats one unit 127 times.
        {"<820a141e> 127 /custom2 3 0 [1 0 0 1 0 0] /linear ##_tulnblend_##", triple.c_str(),
         "linear pad=0 matrix=[1 0 0 1 0 0]\n"},
        // Literal units (c + 1 of them) then a repeat.
        {"<010102ff03> 4 /custom2 1 7 [2 0 0 2 10 20] /square ##_tulnblend_##",
         "radialblend count=4 format=8 fam=0x1 data=01020303\n",
         "radial pad=7 shape=1 bits=8 skip=0 matrix=[2 0 0 2 10 20]\n"},
        {"<0102030405060708> 2 /custom 4 0 [1 0 0 1 0 0] /diamond ##_tulnblend_##",
         "radialblend count=2 format=8 fam=0x4 data=0102030405060708\n",
         "radial pad=0 shape=2 bits=8 skip=0 matrix=[1 0 0 1 0 0]\n"},
        // Parameters pass as (start, increment) pairs; the matrix is the operand's times the CTM.
        {"2 2 scale [0.25 0.5] 10 /log 1 3 [1 0 0 1 5 5] /radial ##_tulnblend_##",
         "radialblend count=10 format=1 fam=0x1 ramp=0.25,0.5\n",
         "radial pad=3 shape=0 bits=8 skip=0 matrix=[2 0 0 2 10 10]\n"},
        {"[0 0.1 0.2 0.3 0.4 0.5] 5 /hsbcounter 3 0 [1 0 0 1 0 0] /linear ##_tulnblend_##",
         "linearblend count=5 format=5 bits=8 fam=0x3\n", "linear pad=0 matrix=[1 0 0 1 0 0]\n"},
        // _blnd_ from gray 0 to 1: raw count 100, 101 samples; the matrix is the
        // padded square whose ramp runs from the top edge down.
        {"0 1 false _blnd0", "linearblend count=101 format=0 bits=8 fam=0x1 ramp=0,0.01\n",
         "linear pad=0 matrix=[0 -257 257 0 -0.5 256.5]\n"},
        {"<< /MaxBlendSteps 50 >> setuserparams 0 1 false _blnd0",
         "linearblend count=50 format=0 bits=8 fam=0x1 ramp=0,0.01\n",
         "linear pad=0 matrix=[0 -257 257 0 -0.5 256.5]\n"},
        {"<< /MinBlendSteps 300 >> setuserparams 0 1 1 _blnd1",
         "linearblend count=300 format=0 bits=8 fam=0x1 ramp=0,0.01\n",
         "linear pad=0 matrix=[0 -257 257 0 -0.5 256.5]\n"},
        // Four components: the largest change sets the count.
        {"0 0.2 0 0 0 1 0 0.5 2 _blnd1", "linearblend count=81 format=0 bits=8 fam=0x4 ramp=0,0;0.2,0.01;0,0;0,0.006\n",
         "linear pad=0 matrix=[0 -257 257 0 -0.5 256.5]\n"},
        // _xblnd_: geometry 0 a mirrored ramp of twice the count, 1 a square,
        // 4 a circle enlarged by 1.4142 about the centre.
        {"0 1 0 false _xblnd2", "linearblend count=202 format=7 bits=8 fam=0x1 ramp=0,0.01\n",
         "linear pad=0 matrix=[0 -257 257 0 -0.5 256.5]\n"},
        {"0 1 1 false _xblnd2", "radialblend count=101 format=0 fam=0x1 ramp=0,0.01\n",
         "radial pad=0 shape=1 bits=8 skip=0 matrix=[0 -257 257 0 -0.5 256.5]\n"},
        {"0 1 4 1 _xblnd3", "radialblend count=101 format=0 fam=0x1 ramp=0,0.01\n",
         "radial pad=0 shape=0 bits=8 skip=0 matrix=[0 -363.035 363.035 0 -53.518 309.518]\n"},
        {"0 1 7 false _xblnd2", "radialblend count=101 format=0 fam=0x1 ramp=0,0.01\n",
         "radial pad=0 shape=0 bits=8 skip=0 matrix=[0 -257 257 0 -0.5 256.5]\n"},
        // A matrix onto a line paints nothing.
        {"[0 1] 10 /linear 1 0 [1 1 1 1 0 0] /linear ##_tulnblend_##", "", ""},
        {"1 0 scale 0 1 false _blnd0", "", ""},
    };
    for (const Case& c : cases) {
        SetUp();
        const std::string t = gJob->run(c.code);
        EXPECT_EQ(gJob->lastError(), "") << c.code;
        EXPECT_EQ(blends(t), c.blend) << c.code;
        EXPECT_EQ(gSlots, c.slots) << c.code;
        EXPECT_EQ(gJob->job().stack(), "") << c.code;
    }
}

TEST_F(BlendTest, PadMatrixGrowsHalfAPixelOnEverySide) {
    struct Case {
        float in[6];
        float out[6];
    };
    static const Case cases[] = {
        {{10, 0, 0, 20, 5, 5}, {11, 0, 0, 21, 4.5f, 4.5f}},
        {{0, -4, 8, 0, 0, 0}, {0, -5, 9, 0, -0.5f, 0.5f}},
        // A zero-length axis grows only along the other.
        {{0, 0, 0, 6, 1, 1}, {0, 0, 0, 7, 1, 0.5f}},
        {{3, 4, -4, 3, 0, 0}, {3.6f, 4.8f, -4.8f, 3.6f, -0.3f + 0.4f, -0.4f - 0.3f}},
    };
    for (const Case& c : cases) {
        float m[6];
        std::memcpy(m, c.in, sizeof m);
        blendPadMatrix(m);
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(m[i], c.out[i], 1e-5) << i;
    }
}

TEST_F(BlendTest, SeparationPlateBecomesAGrayRamp) {
    struct Case {
        int plate;
        const char* code;
        const char* blend;
    };
    static const Case cases[] = {
        // Magenta of (0, 0.2, 0, 0) to (0, 1, 0, 0): gray 0.8 down to 0.
        {1, "0 0.2 0 0 0 1 0 0 true _blnd0", "linearblend count=81 format=0 bits=8 fam=0x1 ramp=0.8,-0.01\n"},
        {0, "0 0.2 0 0 0 1 0 0 true _blnd0", "linearblend count=81 format=0 bits=8 fam=0x1 ramp=1,0\n"},
        // A spot plate: no ink of the process colours, white throughout.
        {4, "0 0.2 0 0 0 1 0 0 true _blnd0", "linearblend count=81 format=0 bits=8 fam=0x1 ramp=1,0\n"},
        // Packed samples: the plate's channel inverted.
        {2, "<00001000 0000ff00> 2 /custom 4 0 [1 0 0 1 0 0] /linear ##_tulnblend_##",
         "linearblend count=2 format=8 bits=8 fam=0x1 data=ef00\n"},
        // An HSB ramp from red (magenta and yellow) to green (cyan and yellow) runs
        // downwards through blue (no yellow); upwards through yellow.
        {2, "[0 0.5 1 -0.5 1 0 0 0] 3 /hsb 4 0 [1 0 0 1 0 0] /linear ##_tulnblend_##",
         "linearblend count=3 format=8 bits=8 fam=0x1 data=00ff00\n"},
        {2, "[0 0.5 1 -0.5 1 0 0 0] 3 /hsbcounter 4 0 [1 0 0 1 0 0] /linear ##_tulnblend_##",
         "linearblend count=3 format=8 bits=8 fam=0x1 data=000000\n"},
        // Composite output keeps the four components.
        {-1, "0 0.2 0 0 0 1 0 0 true _blnd0",
         "linearblend count=81 format=0 bits=8 fam=0x4 ramp=0,0;0.2,0.01;0,0;0,0\n"},
    };
    for (const Case& c : cases) {
        SetUp();
        gsSetSeparationPlate(gJob->ctx(), c.plate);
        const std::string t = gJob->run(c.code);
        EXPECT_EQ(gJob->lastError(), "") << c.code;
        EXPECT_EQ(blends(t), c.blend) << c.plate << " " << c.code;
    }
}

TEST_F(BlendTest, CustomColourRamps) {
    const std::string setup =
        "/Transspots << /Spot [0 1 0 0 (Spot)] /Long [0 0 1 0 (Long) 9] /Bad [1 2] >> def "
        "/setcustomimagecolorspace { 4 get cvn [ /Separation 3 -1 roll /DeviceCMYK {pop 0 1 0 0} ] setcolorspace } def "
        "/setcustomcolor { pop pop 0.25 setgray } def ";
    struct Case {
        const char* code;
        const char* blend;
        const char* error;
    };
    static const Case cases[] = {
        // The spot's Separation space comes from the procset's procedure.
        {"[0.2 0.1] 3 /linear (Spot) 0 [1 0 0 1 0 0] /linear ##_tulnblend_##",
         "linearblend count=3 format=0 bits=8 fam=0x104 ramp=0.2,0.1\n", ""},
        // An array longer than five gives its first five elements.
        {"[0.5 0] 2 /linear (Long) 0 [1 0 0 1 0 0] /linear ##_tulnblend_##",
         "linearblend count=2 format=0 bits=8 fam=0x104 ramp=0.5,0\n", ""},
        // Tint 0 throughout: a plain fill of the blend square.
        {"[0 0] 3 /linear (Spot) 0 [10 0 0 10 0 0] /linear ##_tulnblend_##", "fill\n", ""},
        {"[0 1] 3 /linear (Bad) 0 [1 0 0 1 0 0] /linear ##_tulnblend_##", "", "typecheck"},
    };
    for (const Case& c : cases) {
        SetUp();
        const std::string t = gJob->run(setup + c.code);
        EXPECT_EQ(gJob->lastError(), c.error) << c.code;
        EXPECT_EQ(blends(t), c.blend) << c.code << "\n" << t;
    }
}

TEST_F(BlendTest, SeparationColourOfOneComponentUsesTheCurrentSpace) {
    const std::string t =
        gJob->run("[/Separation /Gold /DeviceCMYK {pop 0 0.2 0.8 0}] setcolorspace 1 setcolor 0 1 false _blnd0");
    EXPECT_EQ(gJob->lastError(), "");
    EXPECT_EQ(blends(t), "linearblend count=101 format=0 bits=8 fam=0x104 ramp=0,0.01\n");
}

TEST_F(BlendTest, ShapingProcedureComputesPackedSamples) {
    // frac squared: samples round((0 + f x 4 x 0.25) x 255) for f = 0, 1/16, 1/4, 9/16, 1.
    const std::string t = gJob->run("{ frac dup mul /frac exch def } 5 0 0.25 _shaped");
    EXPECT_EQ(gJob->lastError(), "");
    EXPECT_EQ(blends(t), "linearblend count=5 format=8 bits=8 fam=0x1 data=0010408fff\n");
    // A procedure that leaves frac no number ends the blend with typecheck.
    gJob->run("{ /frac (x) def } 3 0 0.5 _shaped");
    EXPECT_EQ(gJob->lastError(), "typecheck");
}

TEST_F(BlendTest, ErrorInsideTheBlendLeavesNoGsave) {
    // setcustomimagecolorspace changes the colour and then fails: the blend's
    // gsave is undone, so the gray from before the blend is current again.
    const std::string code =
        "0.5 setgray /Transspots << /Spot [0 1 0 0 (Spot)] >> def "
        "/setcustomimagecolorspace { pop 0.9 setgray nosuchname } def "
        "{ [0 1] 3 /linear (Spot) 0 [1 0 0 1 0 0] /linear ##_tulnblend_## } stopped currentgray";
    gJob->run(code);
    EXPECT_EQ(gJob->job().stack(), "true 0.5");
    // And a blend that succeeds restores what it set as well.
    gJob->job().clearStack();
    gJob->run("0.5 setgray /setcustomimagecolorspace { pop 0.9 setgray } def "
              "[0 1] 3 /linear (Spot) 0 [1 0 0 1 0 0] /linear ##_tulnblend_## currentgray");
    EXPECT_EQ(gJob->job().stack(), "0.5");
}

// The prolog variables of the fountain fills live in the test's own
// dictionary ("fountain", begun afresh for every case).
TEST_F(BlendTest, FountainFillsAsBlendRecords) {
    struct Case {
        const char* code;
        const char* blend;  // trace lines
        const char* slots;
    };
    static const Case cases[] = {
        // $fst 100 and $pad 0.1: 125 steps, the linear pad halved.
        {"/$fst 100 def /$pad 0.1 def /$m 0.2 def /$dm 0.01 def 0 100 50 0 _ftl",
         "linearblend count=125 format=2 bits=8 fam=0x4 ramp=0,0;0.2,0.01;0,0;0,0\n",
         "linear pad=12 matrix=[0 101 51 0 -0.5 -0.5]\n"},
        {"/$fst 100 def /$pad 0.1 def 0 100 50 0 _ftr", "radialblend count=125 format=0 fam=0x4 ramp=0,0;0,0;0,0;0,0\n",
         "radial pad=25 shape=0 bits=8 skip=0 matrix=[112.803 0 0 112.803 -31.402 -6.402]\n"},
        {"/$fst 10 def /ColorSeparationMode 1 def /$k 0.25 def /$dk 0.05 def 0 10 10 0 _ftl",
         "linearblend count=10 format=0 bits=8 fam=0x1 ramp=0.75,-0.05\n", "linear pad=0 matrix=[0 11 11 0 -0.5 -0.5]\n"},
        // A radial fill of no size paints nothing.
        {"/$fst 10 def 5 5 5 5 _ftr", "", ""},
        // The four-colour fill: a CMYK ramp scaled by the tints over $fse - $fss - 1.
        {"/$fst 11 def /$fse 11 def /$frt 1 def /$tot 1 def /$frc 1 def /$tom 0.5 def 0 10 10 0 _ftl4",
         "linearblend count=11 format=0 bits=8 fam=0x4 ramp=1,-0.1;0,0.05;0,0;0,0\n",
         "linear pad=0 matrix=[0 11 11 0 -0.5 -0.5]\n"},
        // In the separation mode a process ink paints and a spot ink does not.
        {"/$fst 11 def /$fse 11 def /SepMode_5 1 def /CurrentInkName_5 (Magenta) def 0 10 10 0 _ftl4",
         "linearblend count=11 format=0 bits=8 fam=0x4 ramp=0,0;0,0;0,0;0,0\n",
         "linear pad=0 matrix=[0 11 11 0 -0.5 -0.5]\n"},
        {"/$fst 11 def /$fse 11 def /SepMode_5 1 def /CurrentInkName_5 (PANTONE 300) def 0 10 10 0 _ftl4", "", ""},
        // A tint fill between two different inks is a four-component ramp.
        {"/$fst 11 def /$fse 11 def /$fsit 1 def /$frn (Gold) def /$ton (Silver) def /$frt 1 def /$tot 1 def "
         "/$frc 0.5 def 0 10 10 0 _ftl4",
         "linearblend count=11 format=0 bits=8 fam=0x4 ramp=0.5,-0.05;0,0;0,0;0,0\n",
         "linear pad=0 matrix=[0 11 11 0 -0.5 -0.5]\n"},
        // Between one ink: a tint ramp of that ink through the procset's colour space.
        {"/setcustomimagecolorspace { 4 get cvn [ /Separation 3 -1 roll /DeviceCMYK {pop 0 1 0 0} ] setcolorspace } def "
         "/$fst 11 def /$fse 11 def /$fsit 1 def /$frn (Gold) def /$ton (Gold) def /$frt 0 def /$tot 1 def "
         "0 10 10 0 _ftl4",
         "linearblend count=11 format=0 bits=8 fam=0x104 ramp=0,0.1\n", "linear pad=0 matrix=[0 11 11 0 -0.5 -0.5]\n"},
        // HSB kinds from $frb; a pad holds the ends (count over 1 - 2 x pad).
        {"/$fst 10 def /$fse 10 def /$frb 2 def /$pad 0.25 def 0 10 10 0 _ftl4",
         "linearblend count=20 format=6 bits=8 fam=0x4\n", "linear pad=5 matrix=[0 11 11 0 -0.5 -0.5]\n"},
        {"/$fst 10 def /$fse 10 def /$frb 1 def 0 10 10 0 _ftl4", "linearblend count=10 format=3 bits=8 fam=0x4\n",
         "linear pad=0 matrix=[0 11 11 0 -0.5 -0.5]\n"},
        // The extended form paints only with $ffpnt.
        {"/$fst 10 def /$fse 10 def 0 10 10 0 _ftl4x", "", ""},
        // A padded radial fill: the outer square in the first colour, then the
        // ramp, clipped to its circle (the matrix made axis-parallel about its centre).
        {"/$fst 10 def /$fse 10 def /$pad 0.25 def 0 0 8 0 _ftr4",
         "linearblend count=1 format=0 bits=8 fam=0x4 ramp=0,0;0,0;0,0;0,0\n"
         "radialblend count=10 format=0 fam=0x4 ramp=0,0;0,0;0,0;0,0\n",
         "linear pad=0 matrix=[10 0 0 10 -1 -5]\nradial pad=0 shape=0 bits=8 skip=0 matrix=[5 0 0 -5 1.5 2.5]\n"},
        // _linImg_: one channel of bytes, or four of bytes and numbers.
        {"/bDataLen 3 def /cData (abc) def _linimg", "linearblend count=3 format=8 bits=8 fam=0x1 data=616263\n",
         "linear pad=0 matrix=[0 2 2 0 -0.5 -0.5]\n"},
        {"/bDataLen 2 def /color? true def /composite? true def /cyData (ab) def /mgData 0.5 def /yeData 0 def "
         "/cData (yz) def _linimg",
         "linearblend count=2 format=8 bits=8 fam=0x4 data=618000796280007a\n",
         "linear pad=0 matrix=[0 2 2 0 -0.5 -0.5]\n"},
    };
    for (const Case& c : cases) {
        SetUp();
        const std::string t = gJob->run(c.code);
        EXPECT_EQ(gJob->lastError(), "") << c.code;
        EXPECT_EQ(blends(t), c.blend) << c.code;
        EXPECT_EQ(gSlots, c.slots) << c.code;
        EXPECT_EQ(gJob->job().stack(), "") << c.code;
    }
}

TEST_F(BlendTest, AngledAndRadialFills) {
    const std::string spots =
        "/spots [[0 1 0 0 (Spot)]] def "
        "/setcustomimagecolorspace { 4 get cvn [ /Separation 3 -1 roll /DeviceCMYK {pop 0 1 0 0} ] setcolorspace } def ";
    struct Case {
        const char* code;
        const char* blend;
        const char* slots;
    };
    static const Case cases[] = {
        // A taper of {logtaper} is the logarithmic kind, with no procedure to run.
        {"0 0 0 0 0.5 0 0 0 {logtaper} 0 10 20 0 0 0 0 _lf4b",
         "linearblend count=128 format=1 bits=8 fam=0x4 ramp=0,0.004;0,0;0,0;0,0\n",
         "linear pad=0 matrix=[21 0 0 11 -0.5 -0.5]\n"},
        {"/logtaper {pop} def 0 0 0 0 0.5 0 0 0 /logtaper load 0 10 20 0 0 0 0 _lf4b",
         "linearblend count=128 format=1 bits=8 fam=0x4 ramp=0,0.004;0,0;0,0;0,0\n",
         "linear pad=0 matrix=[21 0 0 11 -0.5 -0.5]\n"},
        {"0 0 0 0 0.5 0 0 0 {} 0 10 20 0 90 0 0 _lf4b",
         "linearblend count=128 format=0 bits=8 fam=0x4 ramp=0,0.004;0,0;0,0;0,0\n",
         "linear pad=0 matrix=[0 21 -11 0 0.5 -0.5]\n"},
        // Tint ramps of a spot: the tints of variant 3 are inverted.
        {"0 0 1 {} 0 10 20 0 0 0 0 _lf4t", "linearblend count=256 format=0 bits=8 fam=0x104 ramp=1,-0.004\n",
         "linear pad=0 matrix=[21 0 0 11 -0.5 -0.5]\n"},
        // Array layout with the clipper on top; the clipper runs before painting.
        {"0 0 0 0 10 20 0 {} [0.25 0] [0.75 0] {/clipped true def} _lf4a clipped",
         "linearblend count=128 format=0 bits=8 fam=0x104 ramp=0.25,0.004\n",
         "linear pad=0 matrix=[21 0 0 11 -0.5 -0.5]\n"},
        // Inner radius 1, outer 3, 100 steps: 50 inner steps, pad -50.
        {"0 0 3 1 0 0 0 0 0.390625 0 0 0 _rf4ni", "radialblend count=150 format=2 fam=0x4 ramp=0,0.004;0,0;0,0;0,0\n",
         "radial pad=-50 shape=0 bits=8 skip=0 matrix=[7 0 0 -7 -3.5 3.5]\n"},
        {"0 0 3 0 0 0 0 0.390625 0 0 0 _rf4n", "radialblend count=100 format=0 fam=0x4 ramp=0,0.004;0,0;0,0;0,0\n",
         "radial pad=0 shape=0 bits=8 skip=0 matrix=[7 0 0 -7 -3.5 3.5]\n"},
        {"5 5 2 2 0 0 1 _rf4ti", "", ""},
        {"5 5 0 0 0 0 1 _rf4ti", "", ""},
    };
    for (const Case& c : cases) {
        SetUp();
        const std::string t = gJob->run(spots + c.code);
        EXPECT_EQ(gJob->lastError(), "") << c.code;
        EXPECT_EQ(blends(t), c.blend) << c.code;
        EXPECT_EQ(gSlots, c.slots) << c.code;
    }
    // The annulus clip: the rows through the centre keep a hole of the inner radius.
    SetUp();
    const std::string t = gJob->run(spots + "100 100 30 10 0 0 0 0 0.390625 0 0 0 _rf4ni");
    const size_t clip = t.find("\nclip ");
    ASSERT_NE(clip, std::string::npos) << t;
    const std::string rowsText = t.substr(clip, t.find('\n', clip + 1) - clip);
    EXPECT_NE(rowsText.find(" 99-101:69..90,110..131 "), std::string::npos) << rowsText;
    // Round ends pull the bounds in alike at the top and the bottom of every
    // edge: the annulus is the same about its centre row.
    std::map<int, std::string> spansOf;
    std::istringstream in(rowsText.substr(rowsText.find("nz") + 2));
    for (std::string group; in >> group;) {
        int a = 0, b = 0;
        ASSERT_EQ(std::sscanf(group.c_str(), "%d-%d:", &a, &b), 2) << group;
        for (int y = a; y < b; ++y) spansOf[y] = group.substr(group.find(':') + 1);
    }
    ASSERT_FALSE(spansOf.empty());
    for (const auto& [y, spans] : spansOf) EXPECT_EQ(spans, spansOf[199 - y]) << "row " << y << "\n" << rowsText;
}

// Radial ramp segments: "seg" paints one from rampPoint down to endPoint
// with the bytes of cData; the prolog's loop counts the colours down.
const char* const kSegment =
    "/seg { /cData exch def /endPoint exch def /rampPoint exch def /bDataLen cData length def _rdb } def ";

TEST_F(BlendTest, RadialRampSegmentsAreCollectedAndPaintedWithTheLast) {
    // Three colours: the first two segments stay pending, the third paints
    // the ramp from 30 down to 0 at the finer density (strings read from
    // their last byte).
    const std::string t = gJob->run(std::string(kSegment) +
                                    "/nColors 3 def /segs [[30 20 (ABCDEFGHIJ)] [20 10 (abcde)] [10 0 (0123)]] def "
                                    "/i 0 def 3 { segs i get aload pop seg /nColors nColors 1 sub def "
                                    "/i i 1 add def } repeat");
    EXPECT_EQ(gJob->lastError(), "");
    EXPECT_EQ(blends(t), "radialblend count=30 format=8 fam=0x1 data=4a4948474645444342416564646363626161616133323231313130303030\n");
    EXPECT_EQ(gSlots, "radial pad=0 shape=0 bits=8 skip=0 matrix=[61 0 0 -61 -30.5 30.5]\n");
    EXPECT_FALSE(blendRampPending(gJob->ctx()));
    struct Case {
        const char* code;
        const char* blend;
        const char* slots;
    };
    static const Case cases[] = {
        // One colour: nothing to wait for; the pad is the inner disc's samples.
        {"/nColors 1 def 30 20 (ABCDEFGHIJ) seg", "radialblend count=10 format=8 fam=0x1 data=4a494847464544434241\n",
         "radial pad=20 shape=0 bits=8 skip=0 matrix=[61 0 0 -61 -30.5 30.5]\n"},
        // Outside the prolog's loop the segment is not continued.
        {"/nColors 3 def 30 20 (AB) seg", "radialblend count=2 format=8 fam=0x1 data=4241\n",
         "radial pad=4 shape=0 bits=8 skip=0 matrix=[61 0 0 -61 -30.5 30.5]\n"},
        // A pending gray ramp before a four-channel segment is painted on its own first.
        {"/nColors 3 def 3 { 30 20 (ABCDEFGHIJ) seg /nColors 1 def /composite? true def /color? true def "
         "/cyData (ab) def /mgData 0 def /yeData 1 def /cData (cd) def /bDataLen 2 def "
         "/rampPoint 20 def /endPoint 10 def _rdb exit } repeat",
         "radialblend count=10 format=8 fam=0x1 data=4a494847464544434241\n"
         "radialblend count=2 format=8 fam=0x4 data=6200ff646100ff63\n",
         "radial pad=20 shape=0 bits=8 skip=0 matrix=[61 0 0 -61 -30.5 30.5]\n"
         "radial pad=2 shape=0 bits=8 skip=0 matrix=[41 0 0 -41 -20.5 20.5]\n"},
        // So does a segment of no width, which is painted afresh (no pad: no disc inside).
        {"/nColors 3 def 3 { 30 20 (ABCDEFGHIJ) seg 20 20 (xy) seg exit } repeat",
         "radialblend count=10 format=8 fam=0x1 data=4a494847464544434241\n"
         "radialblend count=2 format=8 fam=0x1 data=7978\n",
         "radial pad=20 shape=0 bits=8 skip=0 matrix=[61 0 0 -61 -30.5 30.5]\n"
         "radial pad=0 shape=0 bits=8 skip=0 matrix=[41 0 0 -41 -20.5 20.5]\n"},
        // One channel in colour mode is inverted, a custom colour's string is not, its number is.
        {"/nColors 1 def /color? true def 10 0 (AB) seg", "radialblend count=2 format=8 fam=0x1 data=bdbe\n",
         "radial pad=0 shape=0 bits=8 skip=0 matrix=[21 0 0 -21 -10.5 10.5]\n"},
        {"/nColors 1 def /color? true def /customColor? true def 10 0 (AB) seg",
         "radialblend count=2 format=8 fam=0x1 data=4241\n",
         "radial pad=0 shape=0 bits=8 skip=0 matrix=[21 0 0 -21 -10.5 10.5]\n"},
        {"/color? true def /customColor? true def /cData 0.2 def /bDataLen 2 def /rampPoint 10 def /endPoint 0 def _rdb",
         "radialblend count=2 format=8 fam=0x1 data=cccc\n",
         "radial pad=0 shape=0 bits=8 skip=0 matrix=[21 0 0 -21 -10.5 10.5]\n"},
    };
    for (const Case& c : cases) {
        SetUp();
        const std::string trace = gJob->run(std::string(kSegment) + c.code);
        EXPECT_EQ(gJob->lastError(), "") << c.code;
        EXPECT_EQ(blends(trace), c.blend) << c.code;
        EXPECT_EQ(gSlots, c.slots) << c.code;
        EXPECT_EQ(gJob->job().stack(), "") << c.code;
        EXPECT_FALSE(blendRampPending(gJob->ctx())) << c.code;
    }
    // While "bHi?" is true the procset's own procedure runs instead.
    SetUp();
    const std::string own = gJob->run(std::string(kSegment) + "/bHi? true def /nColors 1 def 30 20 (AB) seg ranOwn");
    EXPECT_EQ(blends(own), "");
    EXPECT_EQ(gJob->job().stack(), "true");
}

TEST_F(BlendTest, APendingRampIsPaintedBeforeGrestoreFillAndRestore) {
    // One segment of three is left pending when the loop is left early.
    const std::string pend =
        std::string(kSegment) + "/nColors 3 def 3 { 30 20 (ABCDEFGHIJ) seg exit } repeat ";
    const std::string ramp = "radialblend count=10 format=8 fam=0x1 data=4a494847464544434241\n";
    // grestore paints it, then restores exactly one level.
    std::string t = gJob->run("0.25 setgray gsave 0.5 setgray gsave 0.75 setgray " + pend +
                              "grestore currentgray grestore currentgray");
    EXPECT_EQ(gJob->lastError(), "");
    EXPECT_EQ(blends(t), ramp);
    EXPECT_EQ(gJob->job().stack(), "0.5 0.25");
    EXPECT_FALSE(blendRampPending(gJob->ctx()));
    // So does a grestore that waits for the devices' notices.
    SetUp();
    gJob->gs()->devFlags |= DEV_SAVE_NOTICES;
    t = gJob->run("0.25 setgray gsave 0.5 setgray gsave 0.75 setgray " + pend +
                  "grestore currentgray grestore currentgray");
    gJob->gs()->devFlags &= ~uint32_t(DEV_SAVE_NOTICES);
    EXPECT_EQ(gJob->lastError(), "");
    EXPECT_EQ(blends(t), ramp);
    EXPECT_EQ(gJob->job().stack(), "0.5 0.25");
    // A fill paints it first, then itself.
    SetUp();
    t = gJob->run(pend + "newpath 0 0 moveto 10 0 lineto 10 10 lineto closepath fill");
    EXPECT_EQ(gJob->lastError(), "");
    EXPECT_EQ(blends(t), ramp + "fill\n");
    // A restore paints it before the state goes back.
    SetUp();
    t = gJob->run("save " + pend + "restore");
    EXPECT_EQ(gJob->lastError(), "");
    EXPECT_EQ(blends(t), ramp);
    EXPECT_FALSE(blendRampPending(gJob->ctx()));
    // grestoreall leaves it pending.
    SetUp();
    t = gJob->run("gsave " + pend + "grestoreall");
    EXPECT_EQ(blends(t), "");
    EXPECT_TRUE(blendRampPending(gJob->ctx()));
    // Leaving a glyph procedure paints it, as grestore does, and keeps the glyph level.
    SetUp();
    gJob->run("0.25 setgray gsave");
    auto* glyphLevel = static_cast<GsState*>(gJob->gs()->saved);
    glyphLevel->saveKind = GSK_GLYPH;
    gJob->run("0.5 setgray gsave " + pend);
    gJob->trace.clear();
    const int r = gsUnwindToGlyphLevel(gJob->ctx());
    EXPECT_EQ(r, VM_PUSHED);  // the painting runs as frames, then the restore
    EXPECT_EQ(blends(gJob->run("")), ramp);
    EXPECT_FALSE(blendRampPending(gJob->ctx()));
    EXPECT_EQ(gJob->gs()->saved, glyphLevel);
    EXPECT_EQ(gJob->eval("currentgray"), "0.25");
    glyphLevel->saveKind = GSK_GSAVE;
    gJob->run("grestore");

    // Modes in which the prolog's procedures still paint keep it over a grestore.
    struct Mode {
        const char* vars;  // defined after the segment
        bool painted;
    };
    static const Mode modes[] = {
        {"", true},
        {"/composite? true def", true},
        {"/blend? true def /cData 0.5 def", true},
        {"/bHi? true def", false},
        {"/blend? true def /composite? true def", false},
        {"/blend? true def", false},  // cData is the segment's string
    };
    for (const Mode& m : modes) {
        SetUp();
        t = gJob->run("gsave " + pend + m.vars + " grestore");
        EXPECT_EQ(gJob->lastError(), "") << m.vars;
        EXPECT_EQ(blends(t), m.painted ? ramp : "") << m.vars;
        EXPECT_EQ(blendRampPending(gJob->ctx()), !m.painted) << m.vars;
    }
}

TEST_F(BlendTest, RadialRampErrorsKeepTheRampCollected) {
    static const char* const cases[][2] = {
        {"/nColors 1 def /bDataLen 100000000 def /cData 0 def /rampPoint 1 def /endPoint 0 def _rdb", "limitcheck"},
        {"/nColors 1 def /bDataLen 2 def /cData [1] def /rampPoint 1 def /endPoint 0 def _rdb", "limitcheck"},
        // A merged ramp finer than any page can use.
        {"/nColors 3 def 3 { 30 20 (ABCDEFGHIJ) seg /bDataLen 2000 def /rampPoint 20 def /endPoint 19.9999 def _rdb "
         "exit } repeat",
         "limitcheck"},
    };
    for (const auto& c : cases) {
        SetUp();
        gJob->run(std::string(kSegment) + c[0]);
        EXPECT_EQ(gJob->lastError(), c[1]) << c[0];
    }
    // The last case left the first segment pending: a grestore still paints it.
    const std::string t = gJob->run("/bHi? false def gsave grestore");
    EXPECT_EQ(blends(t), "radialblend count=10 format=8 fam=0x1 data=4a494847464544434241\n");
}

TEST_F(BlendTest, FountainFillErrors) {
    static const char* const cases[][2] = {
        {"1 2 3 _ftl", "stackunderflow"},
        {"1 2 (3) 4 _ftr", "typecheck"},
        {"/$fsit 1 def /$frn 1 def /$ton (Gold) def 0 10 10 0 _ftl4", "typecheck"},
        {"/bDataLen 2 def /cData [1] def _linimg", "limitcheck"},
        {"0 0 0 0 0.5 0 0 0 [1] 0 10 20 0 0 0 0 _lf4b", "typecheck"},
        {"0 0 1 {} 0 10 20 0 0 0 0 _lf4t", "undefined"},
        {"/spots [] def 0 0 1 {} 0 10 20 0 0 0 0 _lf4t", "rangecheck"},
        {"/spots 1 def 5 5 2 0 0 0 1 _rf4ti", "typecheck"},
        // The procset's colour-space procedure is needed for a spot ramp.
        {"/Transspots << /Spot [0 1 0 0 (Spot)] >> def [0 1] 3 /linear (Spot) 0 [1 0 0 1 0 0] /linear ##_tulnblend_##",
         "undefined"},
    };
    for (const auto& c : cases) {
        SetUp();
        gJob->run(c[0]);
        EXPECT_EQ(gJob->lastError(), c[1]) << c[0];
    }
}

}  // namespace

namespace {

// A blend that no device of the chain takes is painted by the default blend
// painter: the chain sees the ramp as painted marks, never as a blend.
TEST(DefaultBlendTest, ABlendNoDeviceTakesPaintsThroughTheDefaultPainter) {
    gfxtest::TraceJob job;
    DeviceDescriptor* d = job.gs()->chain->desc;
    d->linearBlend = nullptr;
    d->radialBlend = nullptr;
    VmContext* ctx = job.ctx();
    for (int v = 0; v < 4; ++v) {
        static const char* const names[4] = {"_blnd0", "_blnd1", "_xblnd2", "_xblnd3"};
        ASSERT_EQ(dictPut(ctx, ctx->dstack[ctx->ddepth - 1], nameFromCString(ctx, names[v]), gsBlendOperator(ctx, v)), 0);
    }
    job.run("userdict begin /fountain 60 dict def fountain begin /DeviceGray setcolorspace /maxblnd 100 def");
    for (const char* code : {"0 1 false _blnd0", "0 1 1 false _xblnd2"}) {
        SCOPED_TRACE(code);
        const std::string t = job.run(std::string("gsave 100 100 scale ") + code + " grestore");
        EXPECT_EQ(job.lastError(), "");
        EXPECT_EQ(t.find("linearblend"), std::string::npos) << t.substr(0, 600);
        EXPECT_EQ(t.find("radialblend"), std::string::npos) << t.substr(0, 600);
        EXPECT_NE(t.find("imagebegin kind=1 bpc=8"), std::string::npos) << t.substr(0, 600);
        EXPECT_NE(t.find("imageend"), std::string::npos);
    }
    // The linear ramp from gray 0 to 1 as 101 samples from 0 to 255.
    const std::string t = job.run("gsave 100 100 scale 0 1 false _blnd0 grestore");
    EXPECT_NE(t.find("size=101x1 DeviceGray"), std::string::npos) << t;
    const size_t at = t.find("imagedata rows=0+1 ");
    ASSERT_NE(at, std::string::npos);
    const std::string data = t.substr(at + 19, t.find('\n', at) - at - 19);
    ASSERT_EQ(data.size(), 202u);
    EXPECT_EQ(data.substr(0, 2), "00");
    EXPECT_EQ(data.substr(200), "ff");
}

}  // namespace
