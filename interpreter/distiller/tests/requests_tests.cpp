// The named requests: operands from the operand stack, the answers 10
// (handled), 0 (undefined in the job) or an error with the operand left.
#include <gtest/gtest.h>

#include "paintfixture.h"

using painttest::Paint;

namespace {

class Requests : public Paint {
public:
    Requests() {
        EXPECT_EQ(distReapplyParams(ctx(), &state), 0);
        c = page();
    }
    int call(const std::string& operands, const char* request) {
        job.job().clearStack();
        if (!operands.empty()) run(operands);
        return distDeviceCall(ctx(), c, nullptr, name(request));
    }
    std::string stack() { return job.job().stack(); }
    DistContent* c = nullptr;
};

TEST(DistRequests, AnswersAndOperands) {
    struct Case {
        const char* operands;
        const char* request;
        int result;
        const char* stack;  // afterwards
    };
    const Case cases[] = {
        {"", "dist_get_userunit", 10, "1"},
        {"8", "dist_settextrendermode", E_rangecheck, "8"},
        {"2.0", "dist_settextrendermode", E_typecheck, "2.0"},
        {"", "dist_settextrendermode", E_stackunderflow, ""},
        {"3", "dist_settextrendermode", 10, ""},
        {"", "dist_currenttextrendermode", 10, "0"},
        {"5", "setoverprintmode", E_typecheck, "5"},
        {"", "currentoverprintmode", 10, "false"},
        {"(abc) true", "dist_get_temp_filename", 10, "(%temp%qabc)"},
        {"(abc) 1", "dist_get_temp_filename", E_typecheck, "(abc) 1"},
        {"5", "dist_set_image_colour_space", E_typecheck, "5"},
        {"[]", "dist_set_image_colour_space", E_typecheck, "[]"},
        {"null", "dist_set_image_colour_space", 10, ""},
        {"", "dist_get_image_colour_space", 10, "null"},
        {"5", "setdistillerparams", E_typecheck, "5"},
        {"", "setdistillerparams", E_stackunderflow, ""},
        {"5", "distsetfilename", E_typecheck, "5"},
        {"", "dist_no_such_request", 0, ""},
        {"", "", 10, ""},
        {"/DeviceRGB", "dist_have_colour_space", 10, "false"},
        {"(x) 3", "distmakefunction", E_typecheck, "(x) 3"},
    };
    for (const Case& k : cases) {
        Requests p;
        EXPECT_EQ(p.call(k.operands, k.request), k.result) << k.request << " " << k.operands;
        EXPECT_EQ(p.stack(), k.stack) << k.request << " " << k.operands;
    }
}

TEST(DistRequests, TextRenderModeIsKept) {
    Requests p;
    ASSERT_EQ(p.call("7", "dist_settextrendermode"), 10);
    ASSERT_EQ(p.call("", "dist_currenttextrendermode"), 10);
    EXPECT_EQ(p.stack(), "7");
    p.state.userUnit = 3;
    ASSERT_EQ(p.call("", "dist_get_userunit"), 10);
    EXPECT_EQ(p.stack(), "3");
}

TEST(DistRequests, OverprintModeReachesTheSetUpDictionary) {
    Requests p;
    VmDict* stuff = vmNewDict(p.ctx(), 4, 0);
    ASSERT_EQ(dictPut(p.ctx(), p.ctx()->g->systemdict, p.name("distillerstuff"), vmVal(stuff)), 0);
    ASSERT_EQ(p.call("false", "setoverprintmode"), 10);
    ASSERT_EQ(p.call("<< /TransferFunctionInfo /Preserve >>", "setdistillerparams"), 10);
    EXPECT_EQ(dictGet(p.ctx(), stuff, p.name("OPM")), vmInt(1));
    EXPECT_EQ(dictGet(p.ctx(), stuff, p.name("TransferFunctionInfo")), p.name("Preserve"));
    EXPECT_EQ(dictGet(p.ctx(), stuff, p.name("UCRandBGInfo")), p.name("Remove"));
    ASSERT_EQ(p.call("", "currentoverprintmode"), 10);
    EXPECT_EQ(p.stack(), "false");
    ASSERT_EQ(p.call("true", "setoverprintmode"), 10);
    ASSERT_EQ(p.call("", "currentoverprintmode"), 10);
    EXPECT_EQ(p.stack(), "true");
    p.job.job().clearStack();
    dictUndef(p.ctx(), p.ctx()->g->systemdict, p.name("distillerstuff"));
}

TEST(DistRequests, CurrentParamsReportTheLevelAndLists) {
    Requests p;
    ASSERT_EQ(p.call("<< /CompatibilityLevel 1.6 /AlwaysEmbed [/Alpha] /CoreDistVersion 1 >>", "setdistillerparams"), 10);
    ASSERT_EQ(p.call("", "currentdistillerparams"), 10);
    ASSERT_TRUE(vmHas(p.ctx(), 1));
    const VmValue d = vmArg(p.ctx(), 0);
    ASSERT_TRUE(vmIsType(d, VT_DICT));
    const VmValue level = dictGet(p.ctx(), vmDictOf(d), p.name("CompatibilityLevel"));
    ASSERT_TRUE(vmIsReal(level));
    EXPECT_FLOAT_EQ(objToFloat(level), 1.6f);
    EXPECT_EQ(dictGet(p.ctx(), vmDictOf(d), p.name("CoreDistVersion")), vmInt(8000));
    const VmValue always = dictGet(p.ctx(), vmDictOf(d), p.name("AlwaysEmbed"));
    ASSERT_TRUE(vmIsType(always, VT_ARRAY));
    ASSERT_EQ(vmArr(always)->h.length, 1);
    EXPECT_EQ(vmArr(always)->elems[0], p.name("Alpha"));
    const VmValue never = dictGet(p.ctx(), vmDictOf(d), p.name("NeverEmbed"));
    ASSERT_TRUE(vmIsType(never, VT_ARRAY));
    EXPECT_EQ(vmArr(never)->h.length, 0);
}

TEST(DistRequests, FunctionsFromStrings) {
    Requests p;
    ASSERT_EQ(p.call("256 string dup 0 1 255 {2 copy dup put pop} for pop /Transfer", "distmakefunction"), 10);
    EXPECT_EQ(p.stack(), "/Identity");
    ASSERT_EQ(p.call("256 string /Transfer", "distmakefunction"), 10);
    EXPECT_NE(p.stack(), "/Identity");
    ASSERT_EQ(p.call("1089 string /SpotFunction", "distmakefunction"), 10);
    ASSERT_EQ(p.call("10 string /SpotFunction", "distmakefunction"), E_rangecheck);
    const std::string all = p.output();
    EXPECT_NE(all.find("/Size[256]"), std::string::npos) << all;
    EXPECT_NE(all.find("/Size[33 33]"), std::string::npos) << all;
    EXPECT_NE(all.find("/Domain[-1 1 -1 1]"), std::string::npos) << all;
}

TEST(DistRequests, OutputNameAndFailureMark) {
    Requests p;
    ASSERT_EQ(p.call("(%ram%renamed.pdf)", "distsetfilename"), 10);
    EXPECT_STREQ(p.state.outputName, "%ram%renamed.pdf");
    ASSERT_EQ(p.call("", "distflagerror"), 10);
    EXPECT_TRUE(p.state.jobFlags & DIST_JOB_DELETE_OUTPUT);
    p.state.jobFlags &= ~DIST_JOB_DELETE_OUTPUT;
}

TEST(DistRequests, ImageSpaceAndIntent) {
    Requests p;
    ASSERT_EQ(p.call("[/Indexed /DeviceRGB 0 <000000>]", "dist_set_image_colour_space"), 10);
    ASSERT_EQ(p.call("", "dist_get_image_colour_space"), 10);
    EXPECT_EQ(p.stack().rfind("[", 0), 0u) << p.stack();
    ASSERT_EQ(p.call("<< /RenderingIntent (Saturation) >>", "distsetcolorrendering"), 10);
    EXPECT_EQ(p.c->renderingIntent, p.name("Saturation"));
    EXPECT_TRUE(p.c->contentFlags & DIST_CF_INTENT_PENDING);
    EXPECT_EQ(p.call("5", "distsetcolorrendering"), E_typecheck);
    ASSERT_EQ(p.call("0.5 setgray", "dist_capture_colour_space_now"), 10);
    ASSERT_EQ(p.call("/DeviceGray", "dist_have_colour_space"), 10);
    EXPECT_EQ(p.stack(), "true");
}

TEST(DistRequests, ColourSpaceRanges) {
    struct Case {
        const char* space;
        const char* request;
        const char* stack;
    };
    const Case cases[] = {
        {"/DeviceRGB", "dist_get_csa_input_range", "[0.0 1.0 0.0 1.0 0.0 1.0]"},
        {"[/Indexed /DeviceRGB 3 <000000FFFFFF000000FFFFFF>]", "dist_get_csa_input_range", "[0.0 3.0]"},
        {"[/Indexed /DeviceRGB 3 <000000FFFFFF000000FFFFFF>]", "dist_get_csa_orig_input_range", "[0.0 3.0]"},
        {"/DeviceCMYK", "dist_was_csa_input_range_remapped", "false"},
    };
    for (const Case& k : cases) {
        Requests p;
        ASSERT_EQ(p.call(k.space, k.request), 10) << k.space;
        EXPECT_EQ(p.stack(), k.stack) << k.space << " " << k.request;
    }
    Requests p;
    EXPECT_EQ(p.call("5", "dist_get_csa_input_range"), E_typecheck);
    EXPECT_EQ(p.stack(), "5");
}

TEST(DistRequests, ActiveWhenTheNodeIsTheTopOfTheChain) {
    Requests p;
    void* top = gsCurrent(p.ctx())->chain;
    ASSERT_NE(top, nullptr);
    p.job.job().clearStack();
    ASSERT_EQ(distDeviceCall(p.ctx(), p.c, top, p.name("dist_active")), 10);
    EXPECT_EQ(p.stack(), "true");
    ASSERT_EQ(p.call("", "dist_active"), 10);  // no node
    EXPECT_EQ(p.stack(), "false");
}

TEST(DistRequests, GrestoreRestores) {
    Requests p;
    p.run("gsave 7 setlinewidth");
    ASSERT_EQ(p.call("", "grestore"), 10);
    p.run("currentlinewidth");
    EXPECT_NE(p.stack(), "7");
}

TEST(DistRequests, ResetStartsAFreshBaseLevel) {
    Requests p;
    // A change under the gsave: its q is written.
    p.run("gsave currentstrokeadjust not setstrokeadjust");
    ASSERT_EQ(distEmitGState(p.ctx(), p.c, nullptr, 0, 0), 0);
    EXPECT_EQ(p.c->qDepth, 1);
    ASSERT_EQ(p.call("", "distreset"), 10);
    EXPECT_EQ(p.c->qDepth, 0);
    ASSERT_NE(p.c->stack, nullptr);
    EXPECT_NE(p.c->stack->kind, 0);
    EXPECT_EQ(p.c->stack->next, nullptr);
    p.run("grestore");
}

}  // namespace
