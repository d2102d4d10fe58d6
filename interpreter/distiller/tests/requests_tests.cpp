// The named requests: operands from the operand stack, the answers 10
// (handled), 0 (undefined in the job) or an error with the operand left.
#include <gtest/gtest.h>

#include "paintfixture.h"

using painttest::Paint;

namespace {

// Sends named requests to the device through distDeviceCall and checks the result code, the
// operand stack afterwards and the state they change. Operands are PostScript text run by the
// job's interpreter, so a request sees them as a program would leave them. The stack is cleared
// before a call, so what is found afterwards is that call's operands or answer. Table tests build
// a new fixture for a row when state must not carry over, while tests of kept state send several
// requests to one fixture. Entries put into systemdict stand in for the job's set-up and are
// removed at the end of the test.
class Requests : public Paint {
public:
    Requests() {
        // A constructor cannot use the ASSERT macros, so a failure here is recorded and the test
        // goes on.
        EXPECT_EQ(distReapplyParams(ctx(), &state), 0);
        c = page();
    }
    int call(const std::string& operands, const char* request) {
        job.job().clearStack();
        if (!operands.empty()) run(operands);
        // The null argument is the chain node; a test that needs a real node calls distDeviceCall
        // itself.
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
    // A failing row expects its own operands back on the stack. Type is judged before range: 2.0
    // is a typecheck for the render mode, while the integer 8 is a rangecheck. An unknown name
    // answers 0, but an empty name counts as handled.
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
        // A number on top asks for a function of that type: 3 is none the request makes.
        {"(x) 3", "distmakefunction", E_rangecheck, "(x) 3"},
        {"3 (x)", "distmakefunction", E_typecheck, "3 (x)"},
    };
    for (const Case& k : cases) {
        // A new fixture per row keeps the mode 3 set by one row from reaching the later row that
        // expects 0.
        Requests p;
        EXPECT_EQ(p.call(k.operands, k.request), k.result) << k.request << " " << k.operands;
        EXPECT_EQ(p.stack(), k.stack) << k.request << " " << k.operands;
    }
}

TEST(DistRequests, TextRenderModeIsKept) {
    Requests p;
    ASSERT_EQ(p.call("7", "dist_settextrendermode"), 10);
    // This call clears the stack first, so the 7 found afterwards comes from kept state and not
    // from the operand left behind.
    ASSERT_EQ(p.call("", "dist_currenttextrendermode"), 10);
    EXPECT_EQ(p.stack(), "7");
    p.state.userUnit = 3;
    ASSERT_EQ(p.call("", "dist_get_userunit"), 10);
    EXPECT_EQ(p.stack(), "3");
}

TEST(DistRequests, OverprintModeReachesTheSetUpDictionary) {
    Requests p;
    VmDict* stuff = vmNewDict(p.ctx(), 4, 0);
    // The dictionary must be in systemdict under this name before the requests run, as they are
    // expected to write into it.
    ASSERT_EQ(dictPut(p.ctx(), p.ctx()->g->systemdict, p.name("distillerstuff"), vmVal(stuff)), 0);
    ASSERT_EQ(p.call("false", "setoverprintmode"), 10);
    ASSERT_EQ(p.call("<< /TransferFunctionInfo /Preserve >>", "setdistillerparams"), 10);
    // OPM is 1 although the mode was just set to false, so this entry is not the flag that
    // currentoverprintmode answers with.
    EXPECT_EQ(dictGet(p.ctx(), stuff, p.name("OPM")), vmInt(1));
    EXPECT_EQ(dictGet(p.ctx(), stuff, p.name("TransferFunctionInfo")), p.name("Preserve"));
    // UCRandBGInfo was not among the operands, yet it is expected in the dictionary beside the
    // entry that was given.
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
    // The answer must be on the stack before vmArg reads the top operand.
    ASSERT_TRUE(vmHas(p.ctx(), 1));
    const VmValue d = vmArg(p.ctx(), 0);
    ASSERT_TRUE(vmIsType(d, VT_DICT));
    const VmValue level = dictGet(p.ctx(), vmDictOf(d), p.name("CompatibilityLevel"));
    ASSERT_TRUE(vmIsReal(level));
    // 1.6 has no exact binary form, so the comparison allows for rounding.
    EXPECT_FLOAT_EQ(objToFloat(level), 1.6f);
    // The version given as 1 does not stick; the request reports 8000 regardless.
    EXPECT_EQ(dictGet(p.ctx(), vmDictOf(d), p.name("CoreDistVersion")), vmInt(8000));
    const VmValue always = dictGet(p.ctx(), vmDictOf(d), p.name("AlwaysEmbed"));
    ASSERT_TRUE(vmIsType(always, VT_ARRAY));
    ASSERT_EQ(vmArr(always)->h.length, 1);
    EXPECT_EQ(vmArr(always)->elems[0], p.name("Alpha"));
    // A list that was never set comes back as an empty array, not as a missing entry.
    const VmValue never = dictGet(p.ctx(), vmDictOf(d), p.name("NeverEmbed"));
    ASSERT_TRUE(vmIsType(never, VT_ARRAY));
    EXPECT_EQ(vmArr(never)->h.length, 0);
}

TEST(DistRequests, FunctionsFromStrings) {
    Requests p;
    // The loop stores i at index i: "2 copy dup put" writes the index as its own value and pop
    // drops the index. Such a table maps each byte to itself, so the answer is the name Identity.
    ASSERT_EQ(p.call("256 string dup 0 1 255 {2 copy dup put pop} for pop /Transfer", "distmakefunction"), 10);
    EXPECT_EQ(p.stack(), "/Identity");
    // A new string is filled with zeros, which is a constant and not the identity, so a real
    // function is expected.
    ASSERT_EQ(p.call("256 string /Transfer", "distmakefunction"), 10);
    EXPECT_NE(p.stack(), "/Identity");
    // 1089 is 33 times 33, a square grid of samples over two inputs from -1 to 1. Ten bytes fill
    // no square grid, hence the rangecheck on the next call.
    ASSERT_EQ(p.call("1089 string /SpotFunction", "distmakefunction"), 10);
    ASSERT_EQ(p.call("10 string /SpotFunction", "distmakefunction"), E_rangecheck);
    // The output is read after the calls, so it holds both the 256-entry transfer table and the 33
    // by 33 spot table.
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
    // The mark is taken off again so that it is not still set when the fixture is torn down.
    p.state.jobFlags &= ~DIST_JOB_DELETE_OUTPUT;
}

TEST(DistRequests, ImageSpaceAndIntent) {
    Requests p;
    // A highest index of 0 means one palette entry, which for RGB is the three bytes given.
    ASSERT_EQ(p.call("[/Indexed /DeviceRGB 0 <000000>]", "dist_set_image_colour_space"), 10);
    ASSERT_EQ(p.call("", "dist_get_image_colour_space"), 10);
    // rfind from position 0 can match only at the start, so this checks that the answer begins as
    // an array.
    EXPECT_EQ(p.stack().rfind("[", 0), 0u) << p.stack();
    ASSERT_EQ(p.call("<< /RenderingIntent (Saturation) >>", "distsetcolorrendering"), 10);
    // The intent was given as a string but is kept as a name.
    EXPECT_EQ(p.c->renderingIntent, p.name("Saturation"));
    EXPECT_TRUE(p.c->contentFlags & DIST_CF_INTENT_PENDING);
    EXPECT_EQ(p.call("5", "distsetcolorrendering"), E_typecheck);
    // Capturing after setgray is what makes DeviceGray known; the next request must then answer
    // true.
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
    // A device space gives one 0 to 1 pair per component. An Indexed space has a single input, the
    // index, so its range ends at the highest index: 3 here, with 4 entries of 3 bytes in the
    // palette.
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
    // The node on top of the graphics state's chain is the one for which dist_active answers true.
    void* top = gsCurrent(p.ctx())->chain;
    ASSERT_NE(top, nullptr);
    // The stack is cleared by hand because this request does not go through call().
    p.job.job().clearStack();
    ASSERT_EQ(distDeviceCall(p.ctx(), p.c, top, p.name("dist_active")), 10);
    EXPECT_EQ(p.stack(), "true");
    ASSERT_EQ(p.call("", "dist_active"), 10);  // no node
    EXPECT_EQ(p.stack(), "false");
}

TEST(DistRequests, GrestoreRestores) {
    Requests p;
    p.run("gsave 7 setlinewidth");
    // The line width was changed after the gsave, so undoing it must bring back a width other than
    // 7.
    ASSERT_EQ(p.call("", "grestore"), 10);
    p.run("currentlinewidth");
    EXPECT_NE(p.stack(), "7");
}

TEST(DistRequests, ResetStartsAFreshBaseLevel) {
    Requests p;
    // A change under the gsave: its q is written.
    p.run("gsave currentstrokeadjust not setstrokeadjust");
    // The stroke adjustment was inverted, not set to a fixed value, so it differs from the saved
    // one whatever the default is. Without a difference there might be no q to write.
    ASSERT_EQ(distEmitGState(p.ctx(), p.c, nullptr, 0, 0), 0);
    EXPECT_EQ(p.c->qDepth, 1);
    ASSERT_EQ(p.call("", "distreset"), 10);
    EXPECT_EQ(p.c->qDepth, 0);
    // After the reset the stack holds exactly one level: its kind is set and nothing lies beneath
    // it.
    ASSERT_NE(p.c->stack, nullptr);
    EXPECT_NE(p.c->stack->kind, 0);
    EXPECT_EQ(p.c->stack->next, nullptr);
    p.run("grestore");
}

}  // namespace

namespace {

// An ASSERT in this helper returns from the helper alone; the calling test records the failure and
// continues.
void putSystem(Paint& p, const char* key, VmValue value) {
    ASSERT_EQ(dictPut(p.ctx(), p.ctx()->g->systemdict, p.name(key), value), 0);
}

TEST(DistRequests, JobStartNeedsTheSetUpDictionaryAfterTheReset) {
    Requests p;
    // Nonzero values are planted so that the reset can be seen to clear them.
    p.state.offOptimizations = 5;
    p.state.offTulnOptimizations = 7;
    // The dictionary is not in systemdict yet, so the request fails, but the checks below show
    // that the reset has already happened.
    EXPECT_EQ(p.call("", "diststartjob"), E_configurationerror);
    EXPECT_TRUE(p.state.jobFlags & DIST_JOB_BEGUN) << "the job state is reset first";
    EXPECT_EQ(p.state.offOptimizations, 0);
    EXPECT_EQ(p.state.offTulnOptimizations, 0);
    EXPECT_NE(p.state.catalog, nullptr);
    // Remembered to show that the later successful starts keep this catalog and do not make
    // another.
    DistObject* const catalog = p.state.catalog;

    VmDict* stuff = vmNewDict(p.ctx(), 4, 0);
    putSystem(p, "distillerstuff", vmVal(stuff));
    // A procedure is an array by type, which is how the copy in the dictionary is recognised
    // further down.
    p.run("userdict /pdfmark { cleartomark } put");
    ASSERT_EQ(p.call("", "diststartjob"), 10);
    EXPECT_EQ(p.state.catalog, catalog) << "one catalog a job";
    ASSERT_NE(p.state.scope, nullptr) << "the job's first namespace";
    // A second start must leave this scope in place and not open another one above it.
    DistScope* const first = p.state.scope;
    ASSERT_EQ(p.call("", "diststartjob"), 10);
    EXPECT_EQ(p.state.scope, first) << "one first namespace a job";
    EXPECT_TRUE(vmIsType(dictGet(p.ctx(), stuff, p.name("dist_request")), VT_OPERATOR));
    EXPECT_TRUE(vmIsType(dictGet(p.ctx(), stuff, p.name("pdfmark")), VT_ARRAY)) << "the pdfmark in force is kept";

    // The request operator.
    const struct {
        const char* code;
        const char* stack;
        const char* error;
    } cases[] = {
        {"3.14159265 (xxxxxxxxxx) /realcvs distillerstuff /dist_request get exec", "(3.14159)", ""},
        {"2 (xxxx) /realcvs distillerstuff /dist_request get exec", "(2)", ""},
        {"3.14159265 (xx) /realcvs distillerstuff /dist_request get exec", "", "rangecheck"},
        // No show running.
        {"/sfp_fonttype distillerstuff /dist_request get exec", "255", ""},
        {"/sfp_t3showcid_or_non_t3 distillerstuff /dist_request get exec", "false", ""},
        {"/nosuchquery distillerstuff /dist_request get exec", "", "undefined"},
        {"5 distillerstuff /dist_request get exec", "", "typecheck"},
    };
    // The rows share one fixture, so the stack and the messages are emptied before each of them.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.code);
        p.job.job().clearStack();
        p.job.job().messages.clear();
        p.run(k.code);
        EXPECT_EQ(p.job.lastError(), k.error);
        // After an error the operands may remain, so the stack is compared for successful rows
        // only.
        if (!*k.error) {
            EXPECT_EQ(p.stack(), k.stack);
        }
    }
    p.job.job().clearStack();
    dictUndef(p.ctx(), p.ctx()->g->systemdict, p.name("distillerstuff"));
    p.run("userdict /pdfmark undef");
}

TEST(DistRequests, ProceduresBecomeOperators) {
    Requests p;
    EXPECT_EQ(p.call("5", "dist_makeoperator"), E_typecheck);
    EXPECT_EQ(p.stack(), "5");
    EXPECT_EQ(p.call("[1 2]", "dist_makeoperator"), E_typecheck) << "a literal array is no procedure";
    EXPECT_EQ(p.call("", "dist_makeoperator"), E_stackunderflow);
    ASSERT_EQ(p.call("{ 1 2 add }", "dist_makeoperator"), 10);
    // One copy is replaced by its type and the other is executed, so the stack shows both that it
    // became an operator and that it still adds 1 and 2.
    p.run("dup type exch exec");
    EXPECT_EQ(p.stack(), "operatortype 3");
    // The name is a second operand. The stack holds 20 alone after exec, so the request consumed
    // the name.
    ASSERT_EQ(p.call("{ 4 5 mul } /myop", "dist_makeoperator"), 10);
    p.run("exec");
    EXPECT_EQ(p.stack(), "20");

    // Only the procedures named true become operators; nothing happens without the list.
    p.job.job().clearStack();
    // Without distillerstuff in systemdict the request still answers 10.
    EXPECT_EQ(p.call("", "dist_make_procedures_into_operators"), 10);
    VmDict* stuff = vmNewDict(p.ctx(), 4, 0);
    VmDict* list = vmNewDict(p.ctx(), 4, 0);
    // The three entries cover a procedure marked true, a procedure marked false, and one marked
    // true whose value is no procedure.
    ASSERT_EQ(dictPut(p.ctx(), list, p.name("distproc1"), VM_TRUE), 0);
    ASSERT_EQ(dictPut(p.ctx(), list, p.name("distproc2"), VM_FALSE), 0);
    ASSERT_EQ(dictPut(p.ctx(), list, p.name("distproc3"), VM_TRUE), 0);
    ASSERT_EQ(dictPut(p.ctx(), stuff, p.name("MakeProceduresIntoOperators"), vmVal(list)), 0);
    putSystem(p, "distillerstuff", vmVal(stuff));
    putSystem(p, "distproc1", p.eval("{ 6 7 mul }"));
    putSystem(p, "distproc2", p.eval("{ 8 }"));
    putSystem(p, "distproc3", vmInt(9));
    ASSERT_EQ(p.call("", "dist_make_procedures_into_operators"), 10);
    // Reading values with get does not run them, so their types can be inspected; the bare
    // distproc1 at the end runs and leaves 42.
    p.run("systemdict /distproc1 get type systemdict /distproc2 get type systemdict /distproc3 get type distproc1");
    EXPECT_EQ(p.stack(), "operatortype arraytype integertype 42");
    p.job.job().clearStack();
    for (const char* k : {"distillerstuff", "distproc1", "distproc2", "distproc3"})
        dictUndef(p.ctx(), p.ctx()->g->systemdict, p.name(k));
}

TEST(DistRequests, FunctionsSetIntoTheTransferSlots) {
    // Builds the hexadecimal string <000102...ff>, in which the sample at index i is i.
    std::string identity = "<";
    for (int i = 0; i < 256; ++i) {
        // Room for two hexadecimal digits and the terminating zero.
        char h[3];
        std::snprintf(h, sizeof h, "%02x", i);
        identity += h;
    }
    identity += ">";
    const struct {
        std::string operands;
        int result;
        // TR fills slot 0 and TR2 slot 2. The 256 bytes 'a' are a constant table, so they become a
        // function and not Identity. The key /Other is accepted with 10 but fills no slot.
        const char* slots;  // TR0 TR1 TR2 TR3 BG UCR: n null, I Identity, F a function, - untouched
    } cases[] = {
        {"/TR {} /Identity", 10, "Innnnn"},
        {"/TR2 {} " + identity, 10, "nnInnn"},
        {"/BG {} << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>", 10, "nnnnFn"},
        {"/UCR {} (" + std::string(256, 'a') + ")", 10, "nnnnnF"},
        {"/Other {} /Identity", 10, "nnnnnn"},
        {"/TR {} 5", E_typecheck, "nnnnnn"},
        {"5 {} /Identity", E_typecheck, "nnnnnn"},
        {"{} /Identity", E_stackunderflow, "nnnnnn"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.operands);
        Requests p;
        // Clearing the slots first means that an n afterwards shows a slot the request did not
        // fill.
        for (VmValue* v : {&p.c->transfer[0], &p.c->transfer[1], &p.c->transfer[2], &p.c->transfer[3],
                           &p.c->blackGeneration, &p.c->undercolour})
            *v = VM_NULL;
        EXPECT_EQ(p.call(k.operands, "distsetfunction"), k.result);
        const VmValue slots[6] = {p.c->transfer[0], p.c->transfer[1], p.c->transfer[2],
                                  p.c->transfer[3], p.c->blackGeneration, p.c->undercolour};
        std::string got;
        // A slot holds a name, either Identity or the name of a written function; a value of
        // another kind shows as ? and fails the comparison.
        for (VmValue v : slots)
            got += v == VM_NULL ? 'n' : vmLiteral(v) == p.name("Identity") ? 'I' : vmIsName(vmLiteral(v)) ? 'F' : '?';
        EXPECT_EQ(got, k.slots);
        // The graphics state is marked changed exactly when a slot was filled, so failed rows and
        // /Other must leave the mark at zero.
        EXPECT_EQ(p.c->gstateChanged != 0, got != "nnnnnn");
        if (k.result == 10) {
            EXPECT_EQ(p.stack(), "");
        }
    }
}

}  // namespace

namespace {

TEST(DistRequests, SampledAndCalculatorFunctionsFromTheirParts) {
    // The function type is on top. For type 0 the number beneath it is the sample count: (ab) has
    // two bytes for 2 samples, while (abc) has three and gives a rangecheck. Type 4 takes no
    // count, and its type may be the real 4.0. A lone /x is a typecheck and not an underflow, so
    // the top operand is judged before the depth.
    const struct {
        const char* operands;
        const char* request;
        int result;
        const char* stack;
    } cases[] = {
        {"null (ab) [0 1] [0 1] 2 0", "distmakeTTfunction", 10, ""},
        {"null (ab) [0 1] [0 1] 2 0", "distmakefunction", 10, "null"},
        {"null (00ff) 0 () /SubFileDecode filter /ASCIIHexDecode filter [0 1] [0 1] 2 0", "distmakeTTfunction", 10,
         ""},
        {"null ({ 1 exch sub }) [0 1] [0 1] 4", "distmakeTTfunction", 10, ""},
        {"null ({ 1 exch sub }) [0 1] [0 1] 4.0", "distmakeTTfunction", 10, ""},
        {"null (abc) [0 1] [0 1] 2 0", "distmakeTTfunction", E_rangecheck, "null (abc) [0 1] [0 1] 2 0"},
        {"null (ab) [0 1] [0 1] 2 3", "distmakeTTfunction", E_rangecheck, "null (ab) [0 1] [0 1] 2 3"},
        // A real type past the integers (found by fuzzing: its conversion was undefined).
        {"null (ab) [0 1] [0 1] 2 1e30", "distmakeTTfunction", E_rangecheck, "null (ab) [0 1] [0 1] 2 1.00000002e+30"},
        {"null (ab) [0 1] [0 1] 2 -1e30", "distmakeTTfunction", E_rangecheck, "null (ab) [0 1] [0 1] 2 -1.00000002e+30"},
        {"null (ab) [0 1] (x) 2 0", "distmakeTTfunction", E_typecheck, "null (ab) [0 1] (x) 2 0"},
        {"(ab) [0 1] [0 1] 2 0", "distmakeTTfunction", E_stackunderflow, "(ab) [0 1] [0 1] 2 0"},
        {"/x", "distmakeTTfunction", E_typecheck, "/x"},
        {"1 << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>", "distmakeTTfunctionfordict", 10, ""},
        {"1 2", "distmakeTTfunctionfordict", E_typecheck, "1 2"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.request) + " " + k.operands);
        Requests p;
        EXPECT_EQ(p.call(k.operands, k.request), k.result);
        EXPECT_EQ(p.stack(), k.stack);
    }
    // Equal samples give one function object.
    Requests p;
    ASSERT_EQ(p.call("null (ab) [0 1] [0 1] 2 0", "distmakeTTfunction"), 10);
    // nextId is noted after the first call; if the second wrote another object, the number would
    // have moved on.
    const uint32_t objects = p.state.nextId;
    ASSERT_EQ(p.call("null (ab) [0 1] [0 1] 2 0", "distmakeTTfunction"), 10);
    EXPECT_EQ(p.state.nextId, objects);
}

}  // namespace
