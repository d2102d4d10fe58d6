// The colour operators: colour records in the 16-bit convention for each
// space and every setcolor path, Indexed look-ups clamped, Separation and
// DeviceN tint transforms, uncoloured patterns taking their colour, and
// CIE-based colour rendered through a colour rendering dictionary.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "colourops.h"
#include "pagedevice.h"
#include "gfxtest.h"
#include "vmcore.h"
#include "vmdevicekinds.h"

namespace {

// Makes the dictionary on the stack a pattern instantiated as makepattern
// would: its instance (paint type and pattern type from the operands) in the slot.
int opFakePattern(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 3) || !vmIsType(vmArg(ctx, 0), VT_DICT)) return E_typecheck;
    auto* p = static_cast<PatternInstanceHead*>(memAllocZero(ctx, sizeof(PatternInstanceHead)));
    p->h.refs = 1;
    p->h.type = VT_PATTERN;
    p->dict = vmArg(ctx, 0);
    p->patternType = vmIntOf(vmArg(ctx, 2));
    p->paintType = vmIntOf(vmArg(ctx, 1));
    VmDictStorage* st = vmDictOf(vmArg(ctx, 0))->storage;
    if (st->attached) objRelease(ctx, vmVal(st->attached));
    st->attached = &p->h;
    const VmValue d = vmArg(ctx, 0);
    vmArg(ctx, 0) = VM_NULL;
    vmPop(ctx, 3);
    return vmPush(ctx, d);
}

class ColourOpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        job = new gfxtest::TraceJob(0, 7);
        vmDefineHostOperator(job->ctx(), "_pattern", opFakePattern, 0);
        sep = new gfxtest::TraceJob(0, 4 | 16);
    }
    static void TearDownTestSuite() {
        delete job;
        delete sep;
        job = sep = nullptr;
    }
    void SetUp() override {
        for (gfxtest::TraceJob* j : {job, sep}) {
            j->run("clear initgraphics {} settransfer /DeviceGray setcolorspace");
            j->job().clearStack();
        }
    }
    static std::string values(gfxtest::TraceJob* j) {
        char b[64];
        const uint16_t* v = j->gs()->colour.familyValues;
        std::snprintf(b, sizeof b, "%04x,%04x,%04x,%04x", v[0], v[1], v[2], v[3]);
        return b;
    }
    static std::string dev(gfxtest::TraceJob* j) {
        std::string s;
        char b[8];
        for (int i = 0; i < 8; ++i) {
            std::snprintf(b, sizeof b, "%s%04x", i ? "," : "", j->gs()->colour.deviceValues[i]);
            s += b;
        }
        return s;
    }
    static int colourLines(const std::string& trace) {
        int n = 0;
        for (size_t at = trace.find("setcolour "); at != std::string::npos; at = trace.find("setcolour ", at + 1)) ++n;
        return n;
    }
    static gfxtest::TraceJob* job;
    static gfxtest::TraceJob* sep;
};
gfxtest::TraceJob* ColourOpsTest::job = nullptr;
gfxtest::TraceJob* ColourOpsTest::sep = nullptr;

TEST_F(ColourOpsTest, DeviceColoursInTheSixteenBitConvention) {
    struct C {
        const char* code;
        const char* values;
    };
    static const C cases[] = {
        {"0.5 setgray", "7fff,0000,0000,0000"},
        // A change of space leaves the unused slots at "not painted".
        {"1 0.25 0 setrgbcolor", "fffe,4000,0000,ffff"},
        {"0 0.5 1 0 setcmykcolor", "fffe,7fff,0000,fffe"},
        // Out of range: setcmykcolor paints that ink fully; setcmykoverprint leaves it unpainted.
        {"1.2 -0.5 0 0 setcmykcolor", "0000,fffe,fffe,fffe"},
        {"1.2 -0.5 0 0 setcmykoverprint", "ffff,ffff,fffe,fffe"},
        {"2 -1 0.5 setrgbcolor", "fffe,0000,7fff,ffff"},
        // HSB: saturation 0 is gray of the brightness whatever the hue; hue 1 is hue 0.
        {"0.3 0 0.6 sethsbcolor", "9998,9998,9998,ffff"},
        {"1 1 1 sethsbcolor", "fffe,0000,0000,ffff"},
        {"0 1 1 sethsbcolor", "fffe,0000,0000,ffff"},
        {"0.5 1 1 sethsbcolor", "0000,fffe,fffe,ffff"},
        {"/DeviceRGB setcolorspace 0.2 0.4 0.6 setcolor", "3333,6666,9998,0000"},
    };
    for (const C& c : cases) {
        job->run(c.code);
        EXPECT_EQ(job->lastError(), "") << c.code;
        EXPECT_EQ(values(job), c.values) << c.code;
    }
    job->run("0 0 0 1 setcmykcolor");
    EXPECT_EQ(dev(job), "0000,0000,0000,0000,fffe,fffe,fffe,0000");
}

TEST_F(ColourOpsTest, SameColourTwiceTellsTheDeviceOnce) {
    EXPECT_EQ(colourLines(job->run("0.25 setgray")), 1);
    EXPECT_EQ(colourLines(job->run("0.25 setgray")), 0);
    EXPECT_EQ(colourLines(job->run("0.5 setgray")), 1);
    job->gs()->colourFlags |= 4;  // forced updates
    EXPECT_EQ(colourLines(job->run("0.5 setgray")), 1);
    job->gs()->colourFlags &= ~4;
    // A space change announces its initial colour.
    EXPECT_EQ(colourLines(job->run("/DeviceCMYK setcolorspace")), 1);
    EXPECT_EQ(values(job), "fffe,fffe,fffe,0000");
}

TEST_F(ColourOpsTest, OperandErrorsLeaveTheStack) {
    struct C {
        const char* code;
        const char* error;
        const char* stack;
    };
    static const C cases[] = {
        {"setgray", "stackunderflow", ""},
        {"(a) setgray", "typecheck", "(a)"},
        {"0.5 (a) 0.5 setrgbcolor", "typecheck", "0.5 (a) 0.5"},
        {"/DeviceRGB setcolorspace 0.5 0.5 setcolor", "stackunderflow", "0.5 0.5"},
        {"/Foo setcolorspace", "typecheck", "/Foo"},
        {"[/Indexed /DeviceRGB 1 (abc)] setcolorspace", "typecheck", "[/Indexed /DeviceRGB 1 (abc)]"},
        {"setcolor", "stackunderflow", ""},
        {"[1 2] setcolor", "typecheck", "[1 2]"},
        {"/Pattern setcolorspace 5 setcolor", "typecheck", "5"},
        {"1 2 3 4 stdtinttransform", "stackunderflow", "1 2 3 4"},
    };
    for (const C& c : cases) {
        job->job().clearStack();
        job->run(c.code);
        EXPECT_EQ(job->lastError(), c.error) << c.code;
        EXPECT_EQ(job->job().stack(), c.stack) << c.code;
        job->run("clear /DeviceGray setcolorspace");
    }
}

TEST_F(ColourOpsTest, IndexedLookupsClamped) {
    job->run("[/Indexed /DeviceRGB 2 <FF0000 00FF00 0000FF>] setcolorspace");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(values(job).substr(0, 14), "fffe,0000,0000");  // index 0
    job->run("1 setcolor");
    EXPECT_EQ(values(job), "0000,fffe,0000,0000");
    job->run("300 setcolor");
    EXPECT_EQ(job->gs()->colour.index, 2);
    EXPECT_EQ(values(job), "0000,0000,fffe,0000");
    job->run("-3 setcolor");
    EXPECT_EQ(job->gs()->colour.index, 0);
    EXPECT_EQ(job->eval("1.4 setcolor currentcolor"), "1");
    EXPECT_EQ(job->eval("currentrgbcolor"), "0.0 1.0 0.0");
    // A procedure look-up runs with the index.
    job->run("[/Indexed /DeviceGray 255 {255 div}] setcolorspace 51 setcolor");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(job->gs()->colour.familyValues[0], 0x3333);
    // Over a Separation: the byte is the tint.
    job->run("[/Indexed [/Separation /Spot /DeviceGray {1 exch sub}] 1 <00FF>] setcolorspace 1 setcolor");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(job->gs()->colour.tint, 1.0f);
    EXPECT_EQ(job->gs()->colour.familyValues[0], 0);
}

TEST_F(ColourOpsTest, SeparationTintTransformsAndProcessColorants) {
    // A spot colorant: the tint transform gives the alternate.
    job->run("/ran 0 def [/Separation /Spot /DeviceCMYK {/ran ran 1 add def dup 0.5 mul 0 0 4 -1 roll}] "
             "setcolorspace 0.5 setcolor");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(job->eval("ran"), "2");  // the initial tint 1.0 and 0.5
    EXPECT_EQ(values(job), "bffe,fffe,fffe,7fff");
    EXPECT_EQ(job->gs()->colour.separationValue, 0x7fff);
    EXPECT_EQ(job->eval("currentcolor"), "0.5");
    // A process colorant on a CMYK device never runs its tint transform.
    job->run("/ran 0 def [/Separation /Cyan /DeviceCMYK {/ran ran 1 add def 0 0 0 0}] setcolorspace 0.25 setcolor");
    EXPECT_EQ(job->eval("ran"), "0");
    EXPECT_EQ(values(job), "bffe,fffe,fffe,fffe");
    job->run("[/Separation /Black /DeviceRGB {pop 0 0 0}] setcolorspace 1 setcolor");
    EXPECT_EQ(values(job), "0000,0000,0000,0000");
    job->run("[/Separation /Red /DeviceGray {}] setcolorspace 1 setcolor");
    EXPECT_EQ(values(job), "b373,fffe,fffe,fffe");  // 1 - 0.299
    job->run("[/Separation /All /DeviceCMYK {}] setcolorspace 0.5 setcolor");
    EXPECT_EQ(values(job), "7fff,7fff,7fff,7fff");
    // The standard tint transform scales its four numbers.
    job->run("[/Separation /Spot2 /DeviceCMYK {0.2 0.4 0 1 stdtinttransform} bind] setcolorspace 0.5 setcolor");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_NE(job->gs()->colour.family & FAM_STDTINT, 0u);
    EXPECT_EQ(values(job), "e665,cccb,fffe,7fff");
    EXPECT_EQ(job->eval("0.5 0.25 0.5 0 1 stdtinttransform"), "0.125 0.25 0.0 0.5");
    // An error of the tint transform propagates.
    job->run("[/Separation /Spot3 /DeviceGray {pop (x)}] setcolorspace");
    EXPECT_EQ(job->lastError(), "typecheck");
}

TEST_F(ColourOpsTest, DeviceNTints) {
    // On the separating device every colorant but the spot can be painted: the tint transform runs.
    sep->run("/ran 0 def [/DeviceN [/Cyan /Spot] /DeviceCMYK {/ran ran 1 add def 0 0 4 2 roll}] setcolorspace "
             "0.25 0.75 setcolor");
    EXPECT_EQ(sep->lastError(), "");
    EXPECT_EQ(sep->eval("ran"), "2");
    EXPECT_EQ(values(sep), "fffe,fffe,bffe,3fff");
    const ColourRecord& c = sep->gs()->colour;
    EXPECT_EQ(c.colorantCount, 2);
    EXPECT_EQ(c.tints16[0], 0xbffe);
    EXPECT_EQ(c.tints16[1], 0x3fff);
    EXPECT_EQ(sep->eval("currentcolor"), "0.25 0.75");
    sep->run("2 0.5 setcolor");  // tints are clamped
    EXPECT_EQ(sep->gs()->colour.tints[0], 1.0f);
    // Process colorants only: no tint transform, the tints go to the process positions.
    sep->run("/ran 0 def [/DeviceN [/Cyan /Black] /DeviceCMYK {/ran ran 1 add def pop pop 0 0 0 0}] "
             "setcolorspace 0.5 1 setcolor");
    EXPECT_EQ(sep->lastError(), "");
    EXPECT_EQ(sep->eval("ran"), "0");
    EXPECT_EQ(sep->gs()->colour.deviceValues[DV_CYAN], 0x7fff);
    EXPECT_EQ(sep->gs()->colour.deviceValues[DV_BLACK], 0);
    sep->run("0.5 setcolor");
    EXPECT_EQ(sep->lastError(), "stackunderflow");
    EXPECT_EQ(sep->job().stack(), "0.5");
    // A duotone prolog's list names this space's colorants: the tint transform gets a true beneath the tints.
    sep->run("clear /PSDuotoneList [/Spot1 /Spot2] def [/DeviceN [/Spot1 /Spot2] /DeviceGray "
             "{3 pop 3 -1 roll {pop pop 0.25} {pop pop 0.75} ifelse}] setcolorspace 0.1 0.2 setcolor");
    EXPECT_EQ(sep->lastError(), "");
    EXPECT_EQ(sep->gs()->colour.familyValues[0], 0x4000);
}

TEST_F(ColourOpsTest, UncolouredPatternsTakeTheirColour) {
    job->run("/up 1 2 << /PatternType 1 /PaintType 2 >> _pattern def "
             "/cp 1 1 << /PatternType 1 /PaintType 1 >> _pattern def");
    job->run("[/Pattern /DeviceRGB] setcolorspace 1 0.5 0 up setcolor");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(values(job), "fffe,7fff,0000,0000");
    EXPECT_EQ(job->eval("currentcolor type exch pop exch pop exch pop"), "dicttype");
    EXPECT_EQ(job->eval("currentcolor pop"), "1.0 0.5 0.0");
    // A coloured pattern reads no components.
    job->run("/Pattern setcolorspace 7 cp setcolor");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(job->eval("currentcolor type"), "dicttype");
    // A dictionary that makepattern did not instantiate is refused.
    job->run("<< /PatternType 1 >> setcolor");
    EXPECT_EQ(job->lastError(), "typecheck");
    EXPECT_EQ(job->eval("/Pattern setcolorspace currentcolor"), "null");
}

// A shading pattern's own colour gets its image colour caches when the pattern
// is set (the devices are asked about that colour, control 0x10801).
TEST_F(ColourOpsTest, ShadingPatternsPrepareTheirOwnColour) {
    job->run("/sp 2 1 << /PatternType 2 >> _pattern def");
    job->run("sp");
    PatternInstanceHead* p = colourPatternInstance(vmArg(job->ctx(), 0));
    job->job().clearStack();
    ASSERT_NE(p, nullptr);
    static ColourRecord own;
    own = ColourRecord{};
    own.family = FAM_RGB;
    own.space = nameSystem(job->ctx(), SN_DeviceRGB);
    own.colorantName = own.pattern = own.attributes = VM_NULL;
    p->colour = &own;
    const std::string t = job->run("/Pattern setcolorspace sp setcolor");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_NE(t.find("control 0x10801"), std::string::npos) << t;
    job->run("/DeviceGray setcolorspace");
    p->colour = nullptr;
}

// A restore that sends a pattern's colour space again tells the devices of the
// restored colour as well; one that leaves a pattern sends no space first.
TEST_F(ColourOpsTest, RestoresAcrossPatternColoursTellTheSpaceAndTheColour) {
    job->run("/cp2 1 1 << /PatternType 1 /PaintType 1 >> _pattern def");
    struct {
        const char* code;
        const char* trace;
    } cases[] = {
        {"/Pattern setcolorspace cp2 setcolor gsave 0 setgray grestore",
         "setcolourspace 0 none\nsetcolourspace 0 ?\ncontrol 0x23 size=0\nsetcolourspace 0 none\n"
         "setcolour 0 DeviceGray fam=0x1 values=0000,ffff,ffff,ffff dev=0000,0000,0000,0000,fffe,fffe,fffe,0000\n"
         "setcolourspace 1 ?\nsetcolourspace 1 ?\ncontrol 0x22 size=4\n"},
        {"0 setgray gsave /Pattern setcolorspace cp2 setcolor grestore",
         "setcolour 0 DeviceGray fam=0x1 values=0000,0000,0000,0000 dev=0000,0000,0000,0000,fffe,fffe,fffe,0000\n"
         "control 0x23 size=0\nsetcolourspace 0 none\nsetcolourspace 0 ?\nsetcolourspace 1 none\n"
         "setcolour 1 DeviceGray fam=0x1 values=0000,0000,0000,0000 dev=0000,0000,0000,0000,fffe,fffe,fffe,0000\n"
         "control 0x22 size=4\n"},
    };
    for (const auto& c : cases) {
        job->run("initgraphics 1 setgray");
        EXPECT_EQ(job->run(c.code), c.trace) << c.code;
        EXPECT_EQ(job->lastError(), "");
    }
}

TEST_F(ColourOpsTest, ReadingTheCurrentColour) {
    struct C {
        const char* code;
        const char* result;
    };
    static const C cases[] = {
        {"0.25 setgray currentrgbcolor", "0.25 0.25 0.25"},
        {"0.25 setgray currentcmykcolor", "0.0 0.0 0.0 0.75"},
        {"1 0 0 setrgbcolor currentgray 1000 mul round", "299.0"},
        {"1 0.5 0 setrgbcolor currentcmykcolor", "0.0 0.5 1.0 0.0"},
        {"0.5 0 0 0.25 setcmykcolor currentrgbcolor", "0.25 0.75 0.75"},
        {"0 0 0 0.25 setcmykcolor currentgray", "0.75"},
        {"1 0 0 setrgbcolor currenthsbcolor", "0.0 1.0 1.0"},
        {"0 0 1 setrgbcolor currenthsbcolor 3 -1 roll 6 mul round", "1.0 1.0 4.0"},
        {"/DeviceRGB setcolorspace currentcolorspace", "[/DeviceRGB]"},
        {"0.5 0.5 0.5 setrgbcolor currentcolor", "0.5 0.5 0.5"},
        {"0.5 0.5 0.5 0.5 setcmykcolor currentcolor", "0.5 0.5 0.5 0.5"},
        // Through black generation and undercolour removal procedures.
        {"{0.5 mul} setblackgeneration {pop 0} setundercolorremoval 1 0.5 0 setrgbcolor currentcmykcolor "
         "{} setblackgeneration {} setundercolorremoval",
         "0.0 0.5 1.0 0.0"},
        {"{pop 0.5} setblackgeneration 0 0 0 setrgbcolor currentcmykcolor {} setblackgeneration", "0.0 0.0 0.0 0.5"},
    };
    for (const C& c : cases) EXPECT_EQ(job->eval(c.code), c.result) << c.code;
}

const char* kCrd =
    "<< /ColorRenderingType 1 /WhitePoint [0.9505 1 1.089] "
    "/TransformPQR [{5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop}] >> ";

TEST_F(ColourOpsTest, CieBasedColourThroughARenderingDictionary) {
    // Without a colour rendering dictionary a CIE-based space is undefined.
    job->run("null setcolorrendering");
    job->job().clearStack();
    job->run(std::string(kCrd) + "setcolorrendering");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(job->eval("currentcolorrendering /ColorRenderingType get"), "1");
    // Same white points: XYZ straight through identity matrices to RGB.
    job->run("[/CIEBasedABC << /WhitePoint [0.9505 1 1.089] >>] setcolorspace 0.2 0.4 0.6 setcolor");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(values(job), "3333,6666,9998,0000");
    EXPECT_EQ(job->eval("currentcolor"), "0.200000003 0.400000006 0.600000024");
    // Decode procedures and the range clamp.
    job->run("[/CIEBasedABC << /WhitePoint [0.9505 1 1.089] /RangeABC [0 2 0 2 0 2] "
             "/DecodeABC [{0.5 mul} {0.5 mul} {0.5 mul}] >>] setcolorspace 1 3 0.5 setcolor");
    EXPECT_EQ(values(job), "7fff,fffe,4000,0000");
    // CIEBasedA: the A component spread by MatrixA.
    job->run("[/CIEBasedA << /WhitePoint [0.9505 1 1.089] /MatrixA [1 0.5 0.25] >>] setcolorspace 0.8 setcolor");
    EXPECT_EQ(job->lastError(), "");
    // One component: the gray of the RGB result (0.8, 0.4, 0.2).
    EXPECT_EQ(job->gs()->colour.familyValues[0], uint16_t((77 * 52427 + 150 * 26214 + 29 * 13107 + 128) >> 8));
    // Different white points run TransformPQR with Ws Bs Wd Bd and the value.
    job->run("<< /ColorRenderingType 1 /WhitePoint [0.9505 1 1.089] /TransformPQR [{5 1 roll pop pop pop pop 0.5 mul} "
             "{5 1 roll pop pop pop pop} {pop pop pop pop 0 get}] >> setcolorrendering");
    job->run("[/CIEBasedABC << /WhitePoint [0.5 1 1] >>] setcolorspace 0.4 0.4 0.4 setcolor");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(values(job), "3333,6666,7fff,0000");  // 0.2, 0.4 and Ws's X
    // A render table of four outputs gives CMYK through its procedures.
    job->run("<< /ColorRenderingType 1 /WhitePoint [1 1 1] /TransformPQR [{} {} {}] "
             "/RenderTable [2 2 2 [<00000000 00000000 00000000 00000000> <00000000 00000000 00000000 00000000>] 4 "
             "{} {} {} {pop 1}] >> setcolorrendering");
    EXPECT_EQ(job->lastError(), "");
    job->run("[/CIEBasedABC << /WhitePoint [1 1 1] >>] setcolorspace 0.5 0.5 0.5 setcolor");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(values(job), "0000,0000,0000,0000");  // full black ink through the device's CMYK
    EXPECT_EQ(job->gs()->colour.deviceValues[DV_BLACK], 0);
    // A render table with two outputs is refused when a colour is set.
    job->run("<< /ColorRenderingType 1 /WhitePoint [1 1 1] /TransformPQR [{} {} {}] "
             "/RenderTable [1 1 1 [<0000>] 2 {} {}] >> setcolorrendering");
    EXPECT_EQ(job->lastError(), "");
    job->run("0.1 0.1 0.1 setcolor");
    EXPECT_EQ(job->lastError(), "rangecheck");
    job->run(std::string("clear ") + kCrd + "setcolorrendering");
}

TEST_F(ColourOpsTest, CieDictionaryErrors) {
    job->run(std::string(kCrd) + "setcolorrendering");
    struct C {
        const char* code;
        const char* error;
    };
    static const C cases[] = {
        {"[/CIEBasedABC << >>] setcolorspace", "typecheck"},                             // no WhitePoint
        {"[/CIEBasedABC << /WhitePoint [1 1] >>] setcolorspace", "rangecheck"},
        {"[/CIEBasedABC << /WhitePoint [1 1 1] /RangeABC [1 0 0 1 0 1] >>] setcolorspace", "rangecheck"},
        {"[/CIEBasedABC << /WhitePoint [1 1 1] /RangeABC [0 1] >>] setcolorspace", "rangecheck"},
        {"[/CIEBasedABC << /WhitePoint [1 1 1] /DecodeABC [{} {}] >>] setcolorspace", "rangecheck"},
        {"[/CIEBasedABC << /WhitePoint [1 1 1] /DecodeABC [{} {} 3] >>] setcolorspace", "typecheck"},
        {"[/CIEBasedDEF << /WhitePoint [1 1 1] /Table [2 2 2] >>] setcolorspace", "rangecheck"},
        {"[/CIEBasedDEF << /WhitePoint [1 1 1] /Table [2 2 2 [(abc)]] >>] setcolorspace", "typecheck"},
        {"<< /ColorRenderingType 2 /WhitePoint [1 1 1] /TransformPQR [{} {} {}] >> setcolorrendering", "typecheck"},
        {"<< /ColorRenderingType 1 /TransformPQR [{} {} {}] >> setcolorrendering", "typecheck"},
        {"<< /ColorRenderingType 1 /WhitePoint [1 1 1] >> setcolorrendering", "typecheck"},
        {"<< /ColorRenderingType 1 /WhitePoint [1 1 1] /TransformPQR [{} {} {}] /EncodeLMN [{}] >> setcolorrendering",
         "rangecheck"},
        {"<< /ColorRenderingType 1 /WhitePoint [1 1 1] /TransformPQR [{} {} {}] "
         "/RenderTable [256 1 1 [] 3 {} {} {}] >> setcolorrendering",
         "limitcheck"},
        {"<< /ColorRenderingType 1 /WhitePoint [1 1 1] /TransformPQR [{} {} {}] "
         "/RenderTable [1 1 1 [(ab)] 3 {} {} {}] >> setcolorrendering",
         "typecheck"},
    };
    for (const C& c : cases) {
        job->run(c.code);
        EXPECT_EQ(job->lastError(), c.error) << c.code;
        job->run("clear");
    }
    // A failed CRD leaves the previous one.
    EXPECT_EQ(job->eval("currentcolorrendering /WhitePoint get 0 get 10000 mul round"), "9505.0");
}

TEST_F(ColourOpsTest, CieDefTableLookup) {
    job->run(std::string(kCrd) + "setcolorrendering");
    // A 2 x 2 x 2 table whose corners map H to the first output; RangeABC [0 1].
    job->run("[/CIEBasedDEF << /WhitePoint [0.9505 1 1.089] /Table [2 2 2 [<000000 000000 000000 000000> "
             "<FF0000 FF0000 FF0000 FF0000>]] >>] setcolorspace 0.5 0.5 0.5 setcolor");
    EXPECT_EQ(job->lastError(), "");
    // 0.5 of the way: 127.5 x 257 / 65535 = 0.5.
    EXPECT_EQ(values(job), "7fff,0000,0000,0000");
    // The compiled table keeps its strings when the Table array changes afterwards.
    job->run("/t [2 2 2 [<000000 000000 000000 000000> <FF0000 FF0000 FF0000 FF0000>]] def "
             "[/CIEBasedDEF << /WhitePoint [0.9505 1 1.089] /Table t >>] setcolorspace t 3 get 1 (x) put "
             "1 1 1 setcolor");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(values(job).substr(0, 14), "fffe,0000,0000");
}

TEST_F(ColourOpsTest, Compandadjust) {
    EXPECT_EQ(job->eval("[0 0 0 1 1 1] [0 0 0 0 0 0] [0 0 0 1 1 1] [0 0 0 0 0 0] 0.25 1 compandadjust"), "0.25");
    // w = 1, b = 0, e = 0.5, d = 0: the companded value scaled by f(0.5).
    const std::string r = job->eval("[0 0 0 1 1 1] [0 0 0 0 0 0] [0 0 0 0.5 0.5 0.5] [0 0 0 0 0 0] 1 0 compandadjust");
    EXPECT_EQ(r, "0.5");
    job->eval("[0 0 0 1 1 1] [0 0 0 1 1 1] [0 0 0 1 1 1] [0 0 0 0 0 0] 0.3 1 compandadjust");
    EXPECT_EQ(job->lastError(), "rangecheck");
    job->eval("[0 0 0 1 1 1] [0 0 0 0 0 0] [0 0 0 1 1 1] [0 0 0 0 0 0] 0.3 3 compandadjust");
    EXPECT_EQ(job->lastError(), "rangecheck");
}

TEST_F(ColourOpsTest, RecordHelpers) {
    ColourRecord r{};
    r.family = 0x404;
    r.colorantCount = 5;
    EXPECT_EQ(colourCountComponents(job->ctx(), &r), 5);
    r.family = 0x104;
    EXPECT_EQ(colourCountComponents(job->ctx(), &r), 1);
    r.family = 0x204;
    EXPECT_EQ(colourCountComponents(job->ctx(), &r), 1);
    r.family = FAM_CMYK;
    EXPECT_EQ(colourCountComponents(job->ctx(), &r), 4);
    // Range tables of a CIE-based space handled as its device family.
    job->run(std::string(kCrd) + "setcolorrendering");
    job->job().clearStack();
    job->run("[/CIEBasedABC << /WhitePoint [1 1 1] /RangeABC [0 100 -128 127 -128 127] >>]");
    ColourRecord c{};
    c.space = vmArg(job->ctx(), 0);
    c.family = FAM_CIEABC;
    c.conversionMarks = FAM_RGB;
    CieRange* t = nullptr;
    ASSERT_EQ(colourRangeTable(job->ctx(), &c, &t), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0].min, 0);
    EXPECT_EQ(t[0].max, 100);
    EXPECT_EQ(t[1].min, -128);
    EXPECT_EQ(t[2].max, 255);
    memFree(job->ctx(), t);
    job->job().clearStack();
    job->run("[/CIEBasedABC << /WhitePoint [1 1 1] /RangeABC [0 1 0 1 0 1] >>]");
    c.space = vmArg(job->ctx(), 0);
    ASSERT_EQ(colourRangeTable(job->ctx(), &c, &t), 0);
    EXPECT_EQ(t, nullptr);
    job->job().clearStack();
    // Layers: Indexed over DeviceN gives the DeviceN record; that gives the alternate; a device space is the end.
    job->run("[/Indexed [/DeviceN [/A /B] /DeviceGray {pop}] 1 <00000000>]");
    ColourRecord idx{};
    idx.space = vmArg(job->ctx(), 0);
    idx.family = 0x601;
    idx.profileIndex = 5;
    ColourRecord dn{}, alt{}, end{};
    ASSERT_EQ(colourNextLayer(job->ctx(), &idx, &dn), 0);
    EXPECT_EQ(dn.conversionMarks, FAM_INDEXED);
    EXPECT_EQ(dn.colorantCount, 2);
    EXPECT_EQ(dn.profileIndex, 5);  // the index word travels with the family word
    ASSERT_EQ(colourNextLayer(job->ctx(), &dn, &alt), 0);
    EXPECT_EQ(alt.space, nameSystem(job->ctx(), SN_DeviceGray));
    EXPECT_EQ(alt.profileIndex, 5);
    ColourRecord plain{};
    plain.family = FAM_GRAY;
    plain.profileIndex = -3;
    EXPECT_EQ(colourNextLayer(job->ctx(), &plain, &end), E_limitcheck);
    EXPECT_EQ(end.family, uint32_t(FAM_GRAY));
    EXPECT_EQ(end.profileIndex, -3);
    EXPECT_EQ(end.space, VM_NULL);
    colourRecordRelease(job->ctx(), &dn);
    colourRecordRelease(job->ctx(), &alt);
    job->job().clearStack();
}

// The record one layer down borrows the old one's pattern pointer and keeps its colorant byte
// (what the chain said of the inks); a fresh table still reports colorants the device lacks.
TEST_F(ColourOpsTest, ANextLayerKeepsThePatternPointerAndTheColorantByte) {
    VmContext* c = job->ctx();
    struct Case {
        const char* colorants;
        uint8_t oldByte;
        bool asProcess;  // the old table was set up with the DeviceN-as-process mark
        uint8_t expected;
    };
    const Case cases[] = {
        {"/Cyan /Magenta", 0, false, 0},
        {"/Cyan /Magenta", 1, false, 1},  // the chain converts these inks
        {"/Cyan /Magenta", 0, true, 1},
        {"/Cyan /CCI", 0, false, 1},      // a colorant no device renders
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.colorants) + " " + std::to_string(k.oldByte) + " " + std::to_string(k.asProcess));
        job->job().clearStack();
        job->run(std::string("[/Indexed [/DeviceN [") + k.colorants + "] /DeviceCMYK {0 0}] 1 <00000000>] [7]");
        const VmValue pattern = vmArg(c, 0);
        const int32_t patternRefs = vmObj(pattern)->refs;
        ColourRecord idx{};
        idx.space = vmArg(c, 1);
        objAddRef(idx.space);  // the record's own reference, released with it
        idx.family = 0x604;
        idx.pattern = pattern;
        colourDeviceNAsProcess(&idx) = k.asProcess;
        ASSERT_EQ(colourSetupColorants(c, &idx), 0);
        if (!k.asProcess && k.oldByte == 0 && k.expected == 0) EXPECT_EQ(idx.someColorantMissing, 0);
        idx.someColorantMissing |= k.oldByte;
        ColourRecord dn{}, alt{};
        ASSERT_EQ(colourNextLayer(c, &idx, &dn), 0);
        EXPECT_EQ(dn.colorantCount, 2);
        EXPECT_EQ(dn.someColorantMissing, k.expected);
        EXPECT_EQ(dn.pattern, pattern);
        // Down to the alternate and at the end of the layers the pointer still travels.
        ASSERT_EQ(colourNextLayer(c, &dn, &alt), 0);
        EXPECT_EQ(alt.pattern, pattern);
        ColourRecord end{};
        EXPECT_EQ(colourNextLayer(c, &alt, &end), E_limitcheck);
        EXPECT_EQ(end.pattern, pattern);
        colourRecordRelease(c, &dn);
        colourRecordRelease(c, &alt);
        colourRecordRelease(c, &end);
        EXPECT_EQ(vmObj(pattern)->refs, patternRefs);
        idx.pattern = VM_NULL;
        colourRecordRelease(c, &idx);
        job->job().clearStack();
    }
}

// The services the distiller's CIE capture and profile writer take from the colour code.
TEST_F(ColourOpsTest, CaptureServices) {
    VmContext* c = job->ctx();
    // Column order: a doubles x, b swaps x and y; the product applies b first.
    const float a[9] = {2, 0, 0, 0, 1, 0, 0, 0, 1};
    const float b[9] = {0, 1, 0, 1, 0, 0, 0, 0, 1};
    float ab[9], v[3];
    colourMatrixMultiply(a, b, ab);
    const float in[3] = {3, 5, 7};
    cieMatrixApply(v, ab, in);
    EXPECT_FLOAT_EQ(v[0], 10);
    EXPECT_FLOAT_EQ(v[1], 3);
    EXPECT_FLOAT_EQ(v[2], 7);
    colourMatrixMultiply(a, b, ab);
    float ba[9];
    colourMatrixMultiply(b, a, ba);
    EXPECT_NE(std::memcmp(ab, ba, sizeof ab), 0) << "the order matters";

    // The sampling of a procedure into the string under its key.
    job->job().clearStack();
    job->run("<< /A 72 string /L 144 string /X 4 string >>");
    ColourCaptureFrame frame{};
    frame.samples = vmDictOf(vmArg(c, 0));
    struct Case {
        char key;
        float min, max;
        int32_t count;
        float step;
    };
    const Case cases[] = {
        {'A', 0.2f, 1.0f, 9, 0.1f},
        {'L', 0, 1.7f, 18, 0.1f},
        {'A', 0.5f, 0.5f, 9, 0},  // a range of no width
        {'X', -1, 1, 0, 0},        // no whole sample
    };
    for (const Case& k : cases) {
        frame.state = 7;
        const float range[2] = {k.min, k.max};
        ASSERT_EQ(colourCaptureSetup(c, &frame, k.key, VM_NULL, range, 11), 0) << k.key;
        const ColourCaptureSampling& s = frame.sampling;
        EXPECT_EQ(frame.state, 1);
        EXPECT_EQ(s.count, k.count) << k.key;
        EXPECT_NEAR(s.step, k.step, 1e-6) << k.key;
        EXPECT_EQ(s.inputAt, 0);
        EXPECT_EQ(s.outputAt, 4 * k.count) << "the output half";
        EXPECT_EQ(s.index, 0);
        EXPECT_EQ(s.next, 11);
        EXPECT_FLOAT_EQ(s.min, k.min);
        EXPECT_FLOAT_EQ(s.max, k.max);
        EXPECT_NE(s.samples, nullptr);
    }
    const float unit[2] = {0, 1};
    frame.state = 7;
    EXPECT_EQ(colourCaptureSetup(c, &frame, 'B', VM_NULL, unit, 11), E_undefined);
    EXPECT_EQ(frame.state, 7) << "a failed set-up changes nothing";
    job->job().clearStack();

}

const IODevice kRamDevices[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                                {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};

// Identity tables of lut16Type and lut8Type, for each channel.
TEST(ColourCaptureServices, IdentityLutTables) {
    vmtest::JobOptions options;
    options.devices = kRamDevices;
    gfxtest::TraceJob job(0, 7, 200, 200, options);
    VmContext* c = job.ctx();
    for (int sixteen : {1, 0}) {
        const VmValue out = fsOpenFile(c, "%ram%identitylut", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
        ASSERT_FALSE(vmIsCode(out));
        ASSERT_EQ(colourWriteIdentityLutTables(c, out, 3, sixteen), 0);
        fileClose(c, vmFileOf(out), 0);
        objRelease(c, out);
        std::string want;
        for (int ch = 0; ch < 3; ++ch)
            if (sixteen) want += std::string("\x00\x00\xff\xff", 4);
            else
                for (int i = 0; i < 256; ++i) want += char(i);
        const VmValue back = fsOpenFile(c, "%ram%identitylut", FM_READ, 0);
        ASSERT_FALSE(vmIsCode(back));
        std::string got(want.size(), '?');
        EXPECT_EQ(fileReadBytes(c, back, reinterpret_cast<uint8_t*>(got.data()), int32_t(got.size())), 0);
        EXPECT_LT(fileGetc(c, vmFileOf(back)), 0) << "nothing more";
        fileClose(c, vmFileOf(back), 0);
        objRelease(c, back);
        EXPECT_EQ(got, want) << sixteen;
    }
}

}  // namespace

// UseCIEColor turns the default spaces on: resetdefaultspaces takes the job's DefaultGray,
// DefaultRGB and DefaultCMYK (local instances first, then the ColorSpace category's global ones)
// when they are CIE-based with the right number of components, and setgray, setrgbcolor and
// setcmykcolor then render through them.
TEST_F(ColourOpsTest, UseCieColorFillsTheDefaultSpaces) {
    // (This job has no page device: a record of its own stands for one.)
    PageDeviceRecord record{};
    PageDeviceRecord* pd = &record;
    PageDeviceRecord* const before = job->gs()->pd;
    job->gs()->pd = pd;
    job->run(std::string(kCrd) + "setcolorrendering");
    // Red and blue exchanged; grey squared; CMYK's cyan as the first of three, black ignored.
    job->run("userdict /Resources 2 dict put userdict /Resources get /ColorSpace 4 dict put "
             "userdict /Resources get /ColorSpace get begin "
             "/DefaultRGB [/CIEBasedABC << /WhitePoint [0.9505 1 1.089] /MatrixABC [0 0 1 0 1 0 1 0 0] >>] def "
             "/DefaultCMYK [/CIEBasedDEFG << /WhitePoint [0.9505 1 1.089] /Table [2 2 2 2 [ "
             "[<000000000000000000000000> <000000000000000000000000>] [<ff0000ff0000ff0000ff0000> <ff0000ff0000ff0000ff0000>] "
             "]] >>] def end");
    ASSERT_EQ(job->lastError(), "");
    // A global instance of the category: DefaultGray, a CIEBasedA squaring its value.
    job->run("currentglobal true setglobal systemdict /categorydict known not {systemdict /categorydict 4 dict put} if "
             "categorydict /ColorSpace known not {categorydict /ColorSpace 4 dict put} if "
             "categorydict /ColorSpace get dup /Instances known not {dup /Instances 4 dict put} if /Instances get "
             "/DefaultGray [/CIEBasedA << /WhitePoint [0.9505 1 1.089] /DecodeA {dup mul} >>] put setglobal");
    ASSERT_EQ(job->lastError(), "");
    // Without UseCIEColor the defaults stay the device spaces.
    pd->pageFlags &= ~uint32_t(PDF_USE_CIE);
    job->run("resetdefaultspaces");
    EXPECT_EQ(pd->defaultSpaceFamily[0], uint32_t(FAM_GRAY));
    EXPECT_EQ(pd->defaultSpaceFamily[1], uint32_t(FAM_RGB));
    EXPECT_EQ(pd->defaultSpaceFamily[2], uint32_t(FAM_CMYK));
    job->run("1 0 0 setrgbcolor");
    EXPECT_EQ(values(job).substr(0, 14), "fffe,0000,0000");
    pd->pageFlags |= PDF_USE_CIE;
    job->run("resetdefaultspaces");
    EXPECT_EQ(job->lastError(), "");
    // DefaultGray is the category's global instance.
    EXPECT_EQ(pd->defaultSpaceFamily[0] & (FAM_CIE | FAM_COUNT), uint32_t(FAM_CIE | 1));
    EXPECT_EQ(pd->defaultSpaceFamily[1] & (FAM_CIE | FAM_COUNT), uint32_t(FAM_CIE | 3));
    EXPECT_EQ(pd->defaultSpaceFamily[2] & (FAM_CIE | FAM_COUNT), uint32_t(FAM_CIE | 4));
    job->run("1 0 0 setrgbcolor");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(values(job).substr(0, 14), "0000,0000,fffe");
    EXPECT_EQ(job->eval("currentcolorspace 0 get currentrgbcolor"), "/DeviceRGB 1.0 0.0 0.0");
    job->run("0.5 setgray");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(values(job).substr(0, 4), "4000");
    // Cyan looks up the table's red; black is not in it.
    job->run("1 0 0 0 setcmykcolor");
    EXPECT_EQ(job->lastError(), "");
    const std::string cyan = values(job);
    job->run("1 0 0 1 setcmykcolor");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(values(job), cyan);
    job->run("0 0 0 1 setcmykcolor");
    EXPECT_NE(values(job), cyan);
    // A local instance of the wrong kind stands in the way of the global one: grey is the device's.
    job->run("userdict /Resources get /ColorSpace get /DefaultGray [/CIEBasedABC << /WhitePoint [0.9505 1 1.089] >>] put "
             "resetdefaultspaces");
    EXPECT_EQ(pd->defaultSpaceFamily[0], uint32_t(FAM_GRAY));
    EXPECT_EQ(pd->defaultSpaceFamily[1] & (FAM_CIE | FAM_COUNT), uint32_t(FAM_CIE | 3));
    pd->pageFlags = 0;
    job->run("resetdefaultspaces userdict /Resources undef "
             "currentglobal true setglobal categorydict /ColorSpace get /Instances get /DefaultGray undef setglobal");
    job->gs()->pd = before;
}
