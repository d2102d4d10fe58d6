// DOM functions as interpreter functions: the dictionaries of each kind,
// evaluated by the interpreter's own functions against the DOM's evaluation,
// the function map, large sample tables, the stitching collapse, grouping
// arrays, function procedures and lookup procedures.
#include <algorithm>
#include <cmath>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domfunction.h"
#include "dompage.h"
#include "dompath.h"
#include "pvalue.h"
#include "dompagejob.h"
#include "dompaint.h"
#include "filters.h"
#include "domtesthelpers.h"
#include "kplerror.h"
#include "kplstreamclasses.h"
#include "pdfobjects.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

using namespace KPL;
using domadaptertest::PageJob;

namespace {

// Takes the top operand as a DOM function. An empty stack gives an empty pointer and pops nothing;
// an operand that is no function also gives an empty pointer, but is popped. The pointer is taken
// before the pop, since the operand may be what keeps the object alive.
shared_ptr<IDOMFunction> functionArg(VmContext* ctx) {
    if (!vmHas(ctx, 1)) return {};
    shared_ptr<IDOMFunction> fn;
    if (auto* p = dynamic_cast<IDOMFunction*>(domHostObjectOf(vmArg(ctx, 0)))) fn = shared_ptr<IDOMFunction>(p);
    vmPop(ctx, 1);
    return fn;
}

// These three make the adapter's entry points callable from PostScript. functionArg has removed
// the operand before the call, so the result takes its place on the stack. A missing function is
// handed on as an empty pointer, which the entry points refuse with E_typecheck.
int opFnDict(VmContext* ctx, VmOperator*) { return domPushDictForFunction(ctx, functionArg(ctx)); }
int opFnProc(VmContext* ctx, VmOperator*) { return domPushEquivalentProcForFunction(ctx, functionArg(ctx)); }
int opFnLookup(VmContext* ctx, VmOperator*) {
    return domPushEquivalentProcForSampledFunctionNoInterpolation(ctx, functionArg(ctx));
}

// Splits the text at white space. strtof turns a word that is no number into 0, so callers compare
// the number of values as well as the values.
std::vector<float> numbers(const std::string& text) {
    std::vector<float> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(std::strtof(word.c_str(), nullptr));
    return out;
}

// Holds the builders for the kinds of DOM function and the comparison against the interpreter. A
// test makes a function, lets define() store its PostScript form as F in the job's interpreter,
// and then looks at F or runs it.
class DomFunctionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { filterInstall(); }  // large tables read through a filter
    IKPLClassFactory* f() const { return factory.get(); }

    // The three operators are defined anew for each job, because every job has an interpreter of
    // its own. The render road is the default; tests for which the road matters name it, since a
    // stitching function with one member comes out differently there.
    std::unique_ptr<PageJob> job(uint32_t road = DOM_PAINT_RENDER) {
        auto j = std::make_unique<PageJob>(road, f());
        EXPECT_EQ(vmDefineHostOperator(j->ctx(), "fndict", opFnDict, VM_NULL), 0);
        EXPECT_EQ(vmDefineHostOperator(j->ctx(), "fnproc", opFnProc, VM_NULL), 0);
        EXPECT_EQ(vmDefineHostOperator(j->ctx(), "fnlookup", opFnLookup, VM_NULL), 0);
        return j;
    }
    // Runs "<function> op /F exch def": the error, empty when none.
    static std::string define(PageJob& j, const shared_ptr<IDOMFunction>& fn, const char* op = "fndict") {
        // The definition takes the result off the stack again, so nothing is left over after a
        // success. When the operator fails, F is not redefined.
        j.runWith(fn, std::string(op) + " /F exch def");
        return j.error();
    }

    // Each input gets the domain 0 to 1, and each output the range 0 to 1 unless a range is given.
    // The samples are packed bytes, not single values: at 4 bits, 3F A2 holds the four samples 3,
    // 15, 10 and 2.
    shared_ptr<IDOMFunction> sampled(uint32_t inputs, uint32_t outputs, std::vector<uint32_t> size, uint8_t bps,
                                     std::vector<uint8_t> samples, std::vector<float> range = {}) const {
        IDOMSampledFunction::Data d;
        d.numInputs = inputs;
        for (uint32_t i = 0; i < inputs; ++i) d.domain.push_back(0), d.domain.push_back(1);
        d.numOutputs = outputs;
        if (range.empty())
            for (uint32_t j = 0; j < outputs; ++j) d.range.push_back(0), d.range.push_back(1);
        else
            for (float r : range) d.range.push_back(r);
        for (uint32_t s : size) d.size.push_back(s);
        d.bitsPerSample = bps;
        for (uint8_t b : samples) d.samples.push_back(b);
        auto fn = createInstance<IDOMSampledFunction>(f());
        // An ASSERT is not possible in a function that returns a value. The test fn && keeps init
        // from being called on a null pointer.
        EXPECT_TRUE(fn && fn->init(d));
        return fn;
    }
    // The number of outputs is the length of c0, so c1 needs the same length, and range two
    // numbers per output. With an empty range the function has none, and its dictionary gets no
    // Range key.
    shared_ptr<IDOMFunction> exponential(std::vector<float> c0, std::vector<float> c1, float n,
                                         std::vector<float> range = {}, float lo = 0, float hi = 1) const {
        IDOMExponentialFunction::Data d;
        d.domain = {lo, hi};
        d.numOutputs = uint32_t(c0.size());
        for (float v : c0) d.c0.push_back(v);
        for (float v : c1) d.c1.push_back(v);
        for (float v : range) d.range.push_back(v);
        d.exponent = n;
        auto fn = createInstance<IDOMExponentialFunction>(f());
        EXPECT_TRUE(fn && fn->init(d));
        return fn;
    }
    // There must be at least one member, since the number of outputs is read from the first.
    // bounds has one value fewer than there are members, and encode has two per member: three
    // members go with two bounds and six encode values.
    shared_ptr<IDOMFunction> stitching(std::vector<shared_ptr<IDOMFunction>> members, std::vector<float> bounds,
                                       std::vector<float> encode, float lo = 0, float hi = 1) const {
        IDOMStitchingFunction::Data d;
        d.domain = {lo, hi};
        d.numOutputs = members[0]->getNumOutputs();
        for (float b : bounds) d.bounds.push_back(b);
        for (float e : encode) d.encode.push_back(e);
        for (auto& m : members) d.functions.push_back(m);
        auto fn = createInstance<IDOMStitchingFunction>(f());
        EXPECT_TRUE(fn && fn->init(d));
        return fn;
    }
    // Just the members are handed over, without a domain or a number of outputs. A group of three
    // functions with one output each then evaluates to three outputs.
    shared_ptr<IDOMFunction> grouping(std::vector<shared_ptr<IDOMFunction>> members) const {
        IDOMGroupingFunction::Data d;
        for (auto& m : members) d.functions.push_back(m);
        auto fn = createInstance<IDOMGroupingFunction>(f());
        EXPECT_TRUE(fn && fn->init(d));
        return fn;
    }
    // { 2 copy mul 3 1 roll add 2 div } over two inputs: x*y and (x+y)/2.
    shared_ptr<IDOMFunction> calculator() const {
        // The stack for the inputs x y: 2 copy gives x y x y, mul gives x y xy, 3 1 roll moves the
        // product to the bottom as xy x y, and add 2 div leaves xy and (x+y)/2. The inputs 0.2 and
        // 0.6 give 0.12 and 0.4.
        auto prog = TulnOrvo::IPDFArray::create(0, true);
        prog->append(TulnOrvo::IPDFInteger::create(2));
        prog->append(TulnOrvo::IPDFOperator::create("copy"));
        prog->append(TulnOrvo::IPDFOperator::create("mul"));
        prog->append(TulnOrvo::IPDFInteger::create(3));
        prog->append(TulnOrvo::IPDFInteger::create(1));
        prog->append(TulnOrvo::IPDFOperator::create("roll"));
        prog->append(TulnOrvo::IPDFOperator::create("add"));
        prog->append(TulnOrvo::IPDFInteger::create(2));
        prog->append(TulnOrvo::IPDFOperator::create("div"));
        IDOMPostScriptCalculatorFunction::Data d;
        d.numInputs = 2;
        d.numOutputs = 2;
        d.domain = {0, 1, 0, 1};
        d.range = {0, 1, 0, 1};
        d.program = prog;
        d.factory = f();
        auto fn = createInstance<IDOMPostScriptCalculatorFunction>(f());
        EXPECT_TRUE(fn && fn->init(d));
        return fn;
    }

    // The interpreter's outputs of F at the inputs, for a dictionary F or a
    // procedure F (exec) or an array of one-output dictionaries.
    static std::vector<float> interpret(PageJob& j, const std::vector<float>& in, const char* how) {
        // The inputs are written in order, so the last one ends up on top of the stack, as a
        // function of several inputs expects them.
        std::string code;
        for (float x : in) {
            char text[32];
            // Nine significant digits are enough to bring a float back unchanged, so both sides
            // work on the same input and a difference comes from the evaluation.
            std::snprintf(text, sizeof text, "%.9g ", double(x));
            code += text;
        }
        return numbers(j.trace.eval(code + how));
    }

    // Compares the interpreter's evaluation of F with the DOM's over a grid.
    void expectSameValues(PageJob& j, const IDOMFunction& fn, const char* how = "F execfunction",
                          double tolerance = 1e-5) {
        // The grid has 17 points for one input and 7 per input otherwise, so 49 for two. Step 0 is
        // the lower end of the domain and the last step the upper end, so both ends are compared.
        // In steps of 1/16 a point also falls exactly on the bound 0.25 of the stitching case.
        const uint32_t m = fn.getNumInputs(), n = fn.getNumOutputs();
        const int steps = m == 1 ? 16 : 6;
        std::vector<int> at(m, 0);
        for (;;) {
            std::vector<float> in(m);
            for (uint32_t i = 0; i < m; ++i) {
                float lo = 0, hi = 0;
                fn.getDomain(i, lo, hi);
                in[i] = lo + (hi - lo) * float(at[i]) / float(steps);
            }
            std::vector<float> want(n);
            fn.evaluate(in.data(), want.data());
            const std::vector<float> got = interpret(j, in, how);
            // Protects the indexing below when the interpreter gives fewer values, for instance
            // after an error. The ASSERT leaves this function only; the calling test goes on.
            ASSERT_EQ(got.size(), n) << j.error();
            for (uint32_t o = 0; o < n; ++o) EXPECT_NEAR(got[o], want[o], tolerance) << "input " << in[0] << " output " << o;
            // Counts through the grid like an odometer with the first input fastest: for two
            // inputs, 6,2 is followed by 0,3. When the last input runs over as well, i reaches m
            // and the loop ends.
            uint32_t i = 0;
            while (i < m && ++at[i] > steps) at[i++] = 0;
            if (i == m) break;
        }
    }

    // The factory is filled before any function is built, because the calculator's dictionary
    // needs the stream classes when its program is written out as text.
    shared_ptr<IKPLClassFactory> factory = [] {
        shared_ptr<IKPLClassFactory> f = test::makeFactory();
        registerStreamClasses(f.get());  // the calculator's program text
        return f;
    }();
};

// Runs each function on both sides and compares the results. The FunctionType is checked too,
// since equal values alone would not show that the kind was kept.
TEST_F(DomFunctionTest, EachKindEvaluatesAsTheDomDoes) {
    std::vector<uint8_t> grid16;
    // 16-bit samples are stored with the high byte first: 1000 is 03 e8. The eight values fill a 2
    // by 2 grid with two outputs per point.
    for (int v : {0, 1000, 40000, 65535, 20000, 9, 300, 65000}) grid16.push_back(uint8_t(v >> 8)), grid16.push_back(uint8_t(v));
    const struct Case {
        const char* name;
        shared_ptr<IDOMFunction> fn;
        const char* type;
        // The default holds for the kinds computed in floating point. The calculator row allows
        // four units of its fixed-point format, about 0.00006.
        double tolerance = 1e-5;
    } cases[] = {
        {"sampled 1 in 3 out, 8 bits", sampled(1, 3, {3}, 8, {0, 255, 10, 128, 64, 200, 255, 0, 30}), "0"},
        {"sampled 2 in 2 out, 16 bits", sampled(2, 2, {2, 2}, 16, grid16, {0, 1, -2, 2}), "0"},
        {"sampled 1 in 1 out, 4 bits", sampled(1, 1, {4}, 4, {0x3F, 0xA2}), "0"},
        {"exponential N 2", exponential({0, 1, 0.5f}, {1, 0, 0.25f}, 2), "2"},
        {"exponential N 0.5 with range", exponential({0.2f}, {1.8f}, 0.5f, {0.25f, 1.5f}), "2"},
        {"stitching of three", stitching({exponential({0}, {1}, 1), exponential({1}, {0}, 2), exponential({0.5f}, {0.7f}, 1)},
                                         {0.25f, 0.6f}, {0, 1, 1, 0, 0, 1}),
         "3"},
        // The interpreter's calculator computes in 16.16 fixed point.
        {"calculator", calculator(), "4", 4.0 / 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.fn);
        auto j = job(DOM_PAINT_PDFOUT);
        ASSERT_EQ(define(*j, c.fn), "") << j->trace.job().messages;
        EXPECT_EQ(j->trace.eval("F /FunctionType get"), c.type);
        expectSameValues(*j, *c.fn, "F execfunction", c.tolerance);
    }
}

// Looks at single keys where the form matters and not just the value. In the row of sampled keys,
// 1 8 2 2 2 are the order, the bits, the single table size, the length of Encode and the length of
// DataSource. In the code, aload pushes the array itself last, and pop removes it.
TEST_F(DomFunctionTest, DictionaryEntries) {
    const struct Case {
        const char* name;
        shared_ptr<IDOMFunction> fn;
        const char* code;
        const char* want;
    } cases[] = {
        {"whole exponent is an integer", exponential({0}, {1}, 2), "F /N get type", "integertype"},
        {"fractional exponent is a real", exponential({0}, {1}, 2.5f), "F /N get", "2.5"},
        {"no range, no Range key", exponential({0}, {1}, 1), "F /Range known", "false"},
        {"a range is written", exponential({0}, {1}, 1, {0, 0.5f}), "F /Range get aload pop", "0.0 0.5"},
        {"domain pairs", exponential({0}, {1}, 1, {}, -2, 3), "F /Domain get aload pop", "-2.0 3.0"},
        {"sampled keys", sampled(1, 1, {2}, 8, {0, 255}),
         "F /Order get F /BitsPerSample get F /Size get aload pop F /Encode get length F /DataSource get length", "1 8 2 2 2"},
        {"one member has an empty Bounds", stitching({exponential({0}, {1}, 2)}, {}, {0.5f, 1}), "F /Bounds get length",
         "0"},
        {"calculator text", calculator(), "F /DataSource get type F /Range get length", "stringtype 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = job(DOM_PAINT_PDFOUT);
        ASSERT_EQ(define(*j, c.fn), "") << j->trace.job().messages;
        EXPECT_EQ(j->trace.eval(c.code), c.want);
    }
}

// The map is keyed by content, so two functions built separately with the same values share one
// entry. The dictionary handed out is therefore shared as well, and writing to it would change it
// for both.
TEST_F(DomFunctionTest, TheMapAnswersAnEqualFunctionWithTheSameDictionary) {
    auto j = job();
    auto fn = exponential({0, 0.5f}, {1, 1}, 3);
    ASSERT_EQ(define(*j, fn), "");
    // An equal function made apart hashes alike: no build step, the same dictionary.
    auto twin = exponential({0, 0.5f}, {1, 1}, 3);
    // Called directly and not through define(), so that the result stays on the stack beside the
    // earlier F, to be compared with it.
    ASSERT_EQ(domPushDictForFunction(j->ctx(), twin), 0);
    // For dictionaries eq is true only if both are the same object, not when their contents merely
    // agree. The result is kept under a name, so the stack is empty again.
    j->trace.run("F eq /Same exch def");
    EXPECT_EQ(j->trace.eval("Same userdict /FNHashMap get length"), "true 1");
    // A stitching function stores its members under their own keys as well.
    ASSERT_EQ(define(*j, stitching({exponential({0}, {1}, 2), exponential({1}, {0}, 2)}, {0.5f}, {0, 1, 0, 1})), "");
    // The one entry from before, the stitching function itself and its two members make 4. F now
    // names the stitching dictionary, whose Functions array has 2 elements.
    EXPECT_EQ(j->trace.eval("userdict /FNHashMap get length F /Functions get length"), "4 2");
}

// The two sizes lie on either side of the limit: a table of 65534 bytes is still a string, while
// one of 65535 becomes a file.
TEST_F(DomFunctionTest, LargeSampleTablesGoThroughAStream) {
    for (const uint32_t count : {65534u, 65535u}) {
        SCOPED_TRACE(count);
        std::vector<uint8_t> samples(count);
        // i * 7 cut to a byte repeats every 256 entries. Mixing in the higher bits makes the
        // blocks differ: entry 1 is 7 but entry 257 is 6, so reading from a position that is off
        // by whole blocks gives wrong values.
        for (uint32_t i = 0; i < count; ++i) samples[i] = uint8_t((i * 7) ^ (i >> 8));
        auto fn = sampled(1, 1, {count}, 8, samples);
        auto j = job(DOM_PAINT_PDFOUT);
        ASSERT_EQ(define(*j, fn), "") << j->trace.job().messages;
        EXPECT_EQ(j->trace.eval("F /DataSource get type"), count == 65534 ? "stringtype" : "filetype");
        // The inputs reach the first sample, one well inside the table and the last. F is
        // evaluated three times from one definition, so a table held in a file must still be
        // readable after the first use.
        for (const float x : {0.0f, 0.37f, 1.0f}) {
            float want = 0;
            fn->evaluate(&x, &want);
            const std::vector<float> got = interpret(*j, {x}, "F execfunction");
            ASSERT_EQ(got.size(), 1u) << j->error();
            EXPECT_NEAR(got[0], want, 1e-5);
        }
    }
}

// A single member with the encode 0 1 gets its input unchanged, so the member's own dictionary,
// type 2, can stand for the whole. With 1 0 the member sees 1 - x, and dropping the stitching
// would mirror the result. The values are compared on every row, so a collapse must not change
// them.
TEST_F(DomFunctionTest, OneMemberStitchingCollapsesOnTheRenderRoadOnly) {
    const struct Case {
        uint32_t road;
        std::vector<float> encode;
        const char* type;
    } cases[] = {
        {DOM_PAINT_RENDER, {0, 1}, "2"},
        {DOM_PAINT_PDFOUT, {0, 1}, "3"},
        {DOM_PAINT_PSOUT, {0, 1}, "3"},
        {DOM_PAINT_RENDER, {1, 0}, "3"},  // a reversing encode is no identity
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        auto j = job(c.road);
        auto fn = stitching({exponential({0, 1}, {1, 0}, 2)}, {}, c.encode);
        ASSERT_EQ(define(*j, fn), "");
        EXPECT_EQ(j->trace.eval("F /FunctionType get"), c.type);
        expectSameValues(*j, *fn);
    }
}

TEST_F(DomFunctionTest, GroupingMakesAnArrayAndNoProcedure) {
    // Members of different exponent and direction, so that an exchange of two outputs would show
    // in the values.
    auto fn = grouping({exponential({0}, {1}, 1), exponential({1}, {0}, 2), exponential({0.25f}, {0.75f}, 1)});
    auto j = job();
    ASSERT_EQ(define(*j, fn), "");
    EXPECT_EQ(j->trace.eval("F type F length F 1 get /FunctionType get"), "arraytype 3 2");
    // With x on the stack and a member pushed by forall, 1 index exch brings a copy of x beneath
    // the dictionary, execfunction turns the two into the output, and exch puts x back on top for
    // the next member. The final pop removes x and leaves the outputs in member order.
    expectSameValues(*j, *fn, "F { 1 index exch execfunction exch } forall pop");
    EXPECT_EQ(define(*j, fn, "fnproc"), "rangecheck");
    // The whole list is searched, so the warning may stand anywhere among others.
    EXPECT_NE(std::find(j->warnings.begin(), j->warnings.end(),
                        "KPL::domPushEquivalentProcForFunction: Grouping functions unsupported for this purpose!"),
              j->warnings.end());
}

// The procedure consists of the function's dictionary and one executable name. Fetching it with
// load keeps it from running, so its parts can be examined; the plain F at the end executes it
// with the input on the stack.
TEST_F(DomFunctionTest, EquivalentProcedureRunsTheDictionary) {
    auto fn = exponential({0, 1}, {1, 0.5f}, 2);
    auto j = job();
    ASSERT_EQ(define(*j, fn, "fnproc"), "");
    EXPECT_EQ(j->trace.eval("/F load xcheck /F load length /F load 0 get type"), "true 2 dicttype");
    EXPECT_EQ(j->trace.eval("/F load 1 get dup xcheck exch type"), "true nametype");
    expectSameValues(*j, *fn, "F");
}

TEST_F(DomFunctionTest, LookupProcedures) {
    // Entry i, output j: min_j + sample / 255 * span_j.
    auto fn = sampled(1, 2, {3}, 8, {0, 255, 51, 102, 255, 0}, {0, 1, -1, 1});
    auto j = job();
    // The input of a lookup procedure is the index of a table entry, not a value in the domain
    // from 0 to 1. Entry 1 holds 51 and 102: 51 / 255 = 0.2, and -1 + 2 * 0.4 = -0.2. The input
    // 2.7 gives the values of entry 2, without any interpolation.
    ASSERT_EQ(define(*j, fn, "fnlookup"), "");
    const std::vector<float> got = numbers(j->trace.eval("0 F 1 F 2.7 F"));
    const std::vector<float> want = {0, 1, 0.2f, -1 + 2 * 0.4f, 1, -1};
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << i;

    // 32 outputs are the most a lookup procedure takes; one more is refused with typecheck. The
    // table has two entries, hence two samples per output.
    const struct Case {
        uint32_t outputs;
        const char* error;
    } cases[] = {{32, ""}, {33, "typecheck"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outputs);
        std::vector<uint8_t> samples(2 * c.outputs, 200);
        auto wide = sampled(1, c.outputs, {2}, 8, samples);
        auto k = job();
        EXPECT_EQ(define(*k, wide, "fnlookup"), c.error);
        if (!*c.error) {
            // Exactly 32 values stand between the brackets, so the procedure has used up its input
            // and left nothing else on the stack.
            EXPECT_EQ(k->trace.eval("[ 1 F ] length"), "32");
        }
    }
}

TEST_F(DomFunctionTest, NoFunctionIsATypecheck) {
    auto j = job();
    EXPECT_EQ(domPushDictForFunction(j->ctx(), {}), E_typecheck);
    EXPECT_EQ(domPushEquivalentProcForFunction(j->ctx(), {}), E_typecheck);
    // This one is given a real function, but an exponential one: the lookup works on a sample
    // table and refuses the other kind like a missing function.
    EXPECT_EQ(domPushEquivalentProcForSampledFunctionNoInterpolation(j->ctx(), exponential({0}, {1}, 1)), E_typecheck);
}

}  // namespace

namespace {

// Node parameters: the procset's operators are wrapped in userdict so the
// test sees each call and what it was given.
class DomNodeParamsTest : public DomFunctionTest {
protected:
    // note appends a string to Log: it makes a string of the joint length, copies the old Log and
    // then the new part into it, and rebinds Log last, so that both copies still read the old one.
    // The wrapper of settransfer first logs the FunctionType found in element 0 of the procedure,
    // so it relies on the dictionary standing there. Each wrapper then runs the real operator from
    // systemdict, which takes the operands as usual.
    static constexpr const char* kWrappers =
        "/Log () def "
        "/note { userdict begin /S exch def "
        "/Log Log length S length add string dup 0 Log putinterval dup Log length S putinterval def end } def "
        "/settransfer { dup 0 get /FunctionType get 10 string cvs note (settransfer ) note "
        "systemdict /settransfer get exec } def "
        "/setcolortransfer { (setcolortransfer ) note systemdict /setcolortransfer get exec } def "
        "/setundercolorremoval { (setundercolorremoval ) note systemdict /setundercolorremoval get exec } def "
        "/setblackgeneration { (setblackgeneration ) note systemdict /setblackgeneration get exec } def ";

    // A filled rectangle gives the page something to paint, so that the node's properties come
    // into effect. They are set on the finished node, before it is painted.
    shared_ptr<IDOMPathNode> node(const std::vector<std::pair<const char*, PValue>>& properties) const {
        const float v[3] = {1, 0, 0};
        auto brush = IDOMSolidColorBrush::create(f(), IDOMColorSpaceDeviceRGB::create(f()), 1, v);
        auto geometry = IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(10, 20, 30, 40), true, {});
        auto n = IDOMPathNode::createFilled(f(), geometry, brush, {}, nullptr, 1, kDOMBlendModeNormal, 0);
        for (const auto& [name, value] : properties) n->setProperty(name, value);
        return n;
    }
    // The property value holds the function as a plain IKPLObject, so the painting code has to
    // find out for itself whether it really is a function.
    PValue fn(float exponent) const {
        return PValue(shared_ptr<IKPLObject>(exponential({0}, {1}, exponent)));
    }
    // Paints the node on a page: the log of the wrapped operators.
    std::string paint(PageJob& j, const shared_ptr<IDOMPathNode>& n) {
        // The wrappers must be there before the page is painted. The log sees an operator only if
        // the painting looks it up by name and so finds the wrapper ahead of the one in
        // systemdict.
        j.trace.run(kWrappers);
        auto page = IDOMFixedPage::create(f(), 96, 192);
        page->setProperty("MediaBoxOriginX", PValue(0.0));  // the PDF output's page origin
        page->setProperty("MediaBoxOriginY", PValue(0.0));
        page->appendChild(n);
        j.paint(page);
        // The error is noted before the two evaluations below, so it is the one the page ended
        // with.
        paintError = j.error();
        // Holds for a failing node too: after each page the operand stack must be empty.
        EXPECT_EQ(j.trace.eval("count"), "0");
        return j.trace.eval("Log");
    }
    std::string paintError;
};

// setcolortransfer is used when all four functions are present; otherwise TR0 alone decides, and
// further ones without it have no effect. The PDF/A flag suppresses the transfer function but
// leaves black generation in place.
TEST_F(DomNodeParamsTest, TransferUndercolourAndBlackGeneration) {
    const struct Case {
        const char* name;
        uint32_t road;
        std::vector<const char*> properties;
        const char* log;
        const char* error;
    } cases[] = {
        {"TR0 alone", DOM_PAINT_RENDER, {"TR0"}, "2settransfer ", ""},
        {"four go to setcolortransfer", DOM_PAINT_RENDER, {"TR0", "TR1", "TR2", "TR3"}, "setcolortransfer ", ""},
        // Two procedures: only the first is set, none left on the stack.
        {"two set the first", DOM_PAINT_RENDER, {"TR0", "TR1"}, "2settransfer ", ""},
        {"TR1 without TR0 sets nothing", DOM_PAINT_RENDER, {"TR1"}, "", ""},
        {"UCR and BG", DOM_PAINT_RENDER, {"UCR", "BG"}, "setundercolorremoval setblackgeneration ", ""},
        {"PDF/A ignores transfer", DOM_PAINT_PDFOUT | DOM_PAINT_PDFA, {"TR0", "BG"}, "setblackgeneration ", ""},
        {"all", DOM_PAINT_PSOUT, {"TR0", "UCR", "BG"}, "2settransfer setundercolorremoval setblackgeneration ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = job(c.road);
        std::vector<std::pair<const char*, PValue>> props;
        // Every property gets its own function with the exponent 2. The 2 in the log is not that
        // exponent but the FunctionType, which happens to be the same number.
        for (const char* p : c.properties) props.emplace_back(p, fn(2));
        // The parentheses come from the evaluation, which shows Log as a PostScript string; an
        // empty log reads "()".
        EXPECT_EQ(paint(*j, node(props)), std::string("(") + c.log + ")");
        EXPECT_EQ(paintError, c.error);
    }
}

TEST_F(DomNodeParamsTest, ATransferPropertyWithoutAFunctionFailsTheNode) {
    auto j = job();
    // A colour space is a valid object for a property but not a function. The node fails with
    // typecheck instead of being painted without the transfer.
    paint(*j, node({{"TR0", PValue(shared_ptr<IKPLObject>(IDOMColorSpaceDeviceRGB::create(f())))}}));
    EXPECT_EQ(paintError, "typecheck");
}

// The count of real saves is the same before and after the whole page, and yet the flatness is no
// longer 7.5 afterwards. It must therefore be put back without a full save and restore around the
// node.
TEST_F(DomNodeParamsTest, FlatnessNeedsNoSaveAndIsUndoneAfterTheNode) {
    auto j = job();
    const uint64_t before = j->state()->realSaves;
    // None of the wrapped operators may run for flatness, hence the empty log.
    EXPECT_EQ(paint(*j, node({{"Flatness", PValue(7.5)}})), "()");
    EXPECT_EQ(j->state()->realSaves, before);
    EXPECT_EQ(j->trace.eval("currentflat 7.5 eq"), "false");
}

}  // namespace
