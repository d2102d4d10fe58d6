// Indexed, Lab, Separation and DeviceN spaces as interpreter colour-space
// arrays: their shapes per road, the colours set through them against the
// DOM's own evaluation, the CSA map and the spot renaming.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dombase.h"
#include "dombrush.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domfunction.h"
#include "domdvtest.h"
#include "dompagejob.h"
#include "dompage.h"
#include "dompaint.h"
#include "dompath.h"
#include "domtesthelpers.h"
#include "kplcolormanager.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"
#include "kplerror.h"
#include "kplstream.h"
#include "kplstreamclasses.h"
#include "vmcore.h"

using namespace KPL;
using domadaptertest::PageJob;

namespace {

// Exposes domPushCSA to PostScript test code. An operand that is no DOM colour space leaves the
// pointer null, and the null is handed on to domPushCSA.
int opCsaPush(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    shared_ptr<IDOMColorSpace> space;
    if (auto* p = dynamic_cast<IDOMColorSpace*>(domHostObjectOf(vmArg(ctx, 0)))) space = shared_ptr<IDOMColorSpace>(p);
    vmPop(ctx, 1);
    return domPushCSA(ctx, space);
}

// "<space> setspaceatstage<n>": pushes the colour-space step and moves it to
// stage n before it runs, as a damaged frame would be.
int g_forcedStage = 0;
int opSetSpaceAtStage(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    shared_ptr<IDOMColorSpace> space;
    if (auto* p = dynamic_cast<IDOMColorSpace*>(domHostObjectOf(vmArg(ctx, 0)))) space = shared_ptr<IDOMColorSpace>(p);
    vmPop(ctx, 1);
    const int e = domSetColourSpace(ctx, space, false);
    // The stage is read as the first 32-bit value of the top frame's data. It may be overwritten
    // only after VM_PUSHED; with another result the top frame belongs to something else.
    if (e == VM_PUSHED) *reinterpret_cast<int32_t*>(vmFrameData(ctx->topFrame)) = g_forcedStage;
    return e;
}

// Meant for output made of numbers alone: strtof turns a word such as /DeviceRGB into 0 without
// complaint, so a name would slip in as a value.
std::vector<float> numbers(const std::string& text) {
    std::vector<float> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(std::strtof(word.c_str(), nullptr));
    return out;
}

// Gives the tests a job with the csapush operator, and short builders for functions, colorants and
// spaces. The usual path is to build a space, store its array as C through define(), and then
// query C with PostScript.
class DomSpacesTest : public ::testing::Test {
protected:
    IKPLClassFactory* f() const { return factory.get(); }

    std::unique_ptr<PageJob> job(uint32_t road = DOM_PAINT_RENDER) {
        auto j = std::make_unique<PageJob>(road, f());
        // The operator belongs to one job's context, so it has to be defined again for a new job.
        EXPECT_EQ(vmDefineHostOperator(j->ctx(), "csapush", opCsaPush, VM_NULL), 0);
        // The map starts out empty in a new job. That is what lets a test count the arrays kept in
        // it.
        j->trace.run("userdict /CSAHashMap 20 dict put");
        return j;
    }
    // "<space> csapush /C exch def": the error, empty when none.
    static std::string define(PageJob& j, const shared_ptr<IDOMColorSpace>& space) {
        // The array ends up in userdict under the name C, where the PostScript snippets and the
        // direct dictGet lookup find it. When building fails, C is not defined, so callers check
        // the error before they query it.
        j.runWith(space, "csapush /C exch def");
        return j.error();
    }

    // Makes a one-input table. Samples go entry by entry with the outputs side by side, so the
    // vector must hold size * outputs bytes. Byte 255 stands for rangeHi. For an Indexed lookup
    // domainHi is the last index: 255 for 256 entries, 3 for 4.
    shared_ptr<IDOMFunction> sampled(uint32_t outputs, uint32_t size, float domainHi, std::vector<uint8_t> samples,
                                     float rangeHi = 1) const {
        IDOMSampledFunction::Data d;
        d.numInputs = 1;
        d.domain = {0, domainHi};
        d.numOutputs = outputs;
        // Both ends of an output's range go in together, low then high; the comma keeps the two
        // calls inside the loop body.
        for (uint32_t j = 0; j < outputs; ++j) d.range.push_back(0), d.range.push_back(rangeHi);
        d.size = {size};
        d.bitsPerSample = 8;
        for (uint8_t b : samples) d.samples.push_back(b);
        auto fn = createInstance<IDOMSampledFunction>(f());
        EXPECT_TRUE(fn && fn->init(d));
        return fn;
    }
    // c0 and c1 must have the same length, since the output count is taken from c0 alone and both
    // are read up to it. With one input this is a true exponential function whose exponent stays
    // at the default of its Data.
    shared_ptr<IDOMFunction> exponential(uint32_t inputs, std::vector<float> c0, std::vector<float> c1) const {
        if (inputs == 1) {
            IDOMExponentialFunction::Data d;
            d.domain = {0, 1};
            d.numOutputs = uint32_t(c0.size());
            for (float v : c0) d.c0.push_back(v);
            for (float v : c1) d.c1.push_back(v);
            auto fn = createInstance<IDOMExponentialFunction>(f());
            EXPECT_TRUE(fn && fn->init(d));
            return fn;
        }
        // Several inputs: a sampled corner table, linear in each input.
        IDOMSampledFunction::Data d;
        d.numInputs = inputs;
        d.numOutputs = uint32_t(c0.size());
        // Two samples per input put the samples exactly on the corners of the unit cube, so the
        // values between them come from interpolation alone.
        for (uint32_t i = 0; i < inputs; ++i) d.domain.push_back(0), d.domain.push_back(1), d.size.push_back(2);
        for (uint32_t j = 0; j < d.numOutputs; ++j) d.range.push_back(0), d.range.push_back(1);
        d.bitsPerSample = 8;
        // Corner 0 has all inputs at 0 and yields c0; the others all yield c1. With two inputs, c0
        // = {0, 0, 0} and c1 = {1, 0.5, 0} the table is 0 0 0 and then three times 255 128 0, as
        // 127.5 rounds up.
        for (uint32_t corner = 0; corner < (1u << inputs); ++corner)
            for (uint32_t j = 0; j < d.numOutputs; ++j) {
                const bool any = corner != 0;
                d.samples.push_back(uint8_t(std::lround((any ? c1[j] : c0[j]) * 255)));
            }
        auto fn = createInstance<IDOMSampledFunction>(f());
        EXPECT_TRUE(fn && fn->init(d));
        return fn;
    }
    // Leaving out everything but the name gives a plain ink. A solidity, a dot gain or an
    // alternate space with its tint is what makes the built array carry extra entries for the ink.
    shared_ptr<IDOMDeviceNColorant> colorant(const char* name, float solidity = -1,
                                             shared_ptr<IDOMFunction> dotGain = nullptr,
                                             shared_ptr<IDOMColorSpace> alternate = nullptr,
                                             shared_ptr<IDOMFunction> tint = nullptr) const {
        IDOMDeviceNColorant::Data d;
        d.name = name;
        // A negative solidity means none. Zero therefore still counts as a given solidity, and the
        // stored value is 0, not -1, when none is given.
        d.hasSolidity = solidity >= 0;
        d.solidity = solidity < 0 ? 0 : solidity;
        d.dotGain = dotGain;
        d.alternateSpace = alternate;
        d.tintTransform = tint;
        auto c = createInstance<IDOMDeviceNColorant>(f());
        EXPECT_TRUE(c && c->init(d));
        return c;
    }
    // The tint needs one input per colorant and one output per component of the alternate space. A
    // list of one colorant is allowed, and is how the tests get a Separation array.
    shared_ptr<IDOMColorSpace> deviceN(std::vector<shared_ptr<IDOMDeviceNColorant>> colorants,
                                       const shared_ptr<IDOMColorSpace>& alternate, const shared_ptr<IDOMFunction>& tint,
                                       bool nChannel = false, std::vector<const char*> order = {},
                                       shared_ptr<IDOMColorSpace> process = nullptr,
                                       std::vector<const char*> processNames = {}) const {
        // The containers are copied because create() is handed the DOM's own vector and string
        // types. An empty order or process list is passed as an empty vector, and a missing
        // process space as null.
        CKPLVector<shared_ptr<IDOMDeviceNColorant>> list;
        for (auto& c : colorants) list.push_back(c);
        CKPLVector<KPLSysString> o, p;
        for (const char* n : order) o.push_back(n);
        for (const char* n : processNames) p.push_back(n);
        return IDOMColorSpaceDeviceN::create(f(), list, alternate, tint, process, p, o, nChannel);
    }
    shared_ptr<IDOMColorSpace> rgb() const { return IDOMColorSpaceDeviceRGB::create(f()); }
    shared_ptr<IDOMColorSpace> cmyk() const { return IDOMColorSpaceDeviceCMYK::create(f()); }
    shared_ptr<IDOMColorSpace> gray() const { return IDOMColorSpaceDeviceGray::create(f()); }

    // Runs when the fixture is constructed, so a test starts with a factory of its own. The stream
    // classes are registered before the pointer is handed out, hence before a job or a space is
    // created from it.
    shared_ptr<IKPLClassFactory> factory = [] {
        shared_ptr<IKPLClassFactory> fac = test::makeFactory();
        registerStreamClasses(fac.get());
        return fac;
    }();
};

// 256 entries of three bytes, 768 in all. Entry i is i, 255 - i, i / 2, so entry 40 is 40 215 20.
// The channels run differently, so swapped channels or a shifted index change the colour.
std::vector<uint8_t> ramp256() {
    std::vector<uint8_t> t;
    for (int i = 0; i < 256; ++i) t.push_back(uint8_t(i)), t.push_back(uint8_t(255 - i)), t.push_back(uint8_t(i / 2));
    return t;
}

TEST_F(DomSpacesTest, IndexedArrays) {
    // All three components of this Lab space run from 0 to 100, the same as a lookup with ranges
    // 0..100. The bytes then cover the base's ranges exactly and fit in a string.
    const auto lab100 = IDOMColorSpaceLAB::create(f(), 0.9505f, 1, 1.089f, 0, 0, 0, 0, 100, 0, 100);
    const struct Case {
        // A lookup can become a byte string when its output ranges equal the component ranges of
        // the base and its domain ends on a whole index. Otherwise the render road takes a
        // procedure, while the PDF output answers typecheck. In the gray case the bytes 0, 85, 170
        // and 255 print as \000, U, \252 and \377.
        const char* name;
        uint32_t road;
        shared_ptr<IDOMColorSpace> base;
        shared_ptr<IDOMFunction> lookup;
        const char* code;
        const char* want;
        const char* error;
    } cases[] = {
        {"byte table: a string of 768 bytes", DOM_PAINT_RENDER, rgb(), sampled(3, 256, 255, ramp256()),
         "C 0 get C 1 get C 2 get C 3 get type C 3 get length", "/Indexed /DeviceRGB 255 stringtype 768", ""},
        {"the same on the PDF output", DOM_PAINT_PDFOUT, rgb(), sampled(3, 256, 255, ramp256()),
         "C 2 get C 3 get length", "255 768", ""},
        {"ranges 0..100: a procedure on the render road", DOM_PAINT_RENDER, rgb(), sampled(3, 256, 255, ramp256(), 100),
         "C 3 get xcheck C 3 get type", "true arraytype", ""},
        {"ranges 0..100 on the PDF output: refused", DOM_PAINT_PDFOUT, rgb(), sampled(3, 256, 255, ramp256(), 100), "",
         "", "typecheck"},
        {"ranges 0..100 over a base of 0..100: a string", DOM_PAINT_PDFOUT, lab100,
         sampled(3, 256, 255, ramp256(), 100), "C 0 get C 1 get 0 get C 3 get type", "/Indexed /CIEBasedABC stringtype",
         ""},
        {"domain end 254.5: hival 255 and a procedure", DOM_PAINT_RENDER, rgb(), sampled(3, 256, 254.5f, ramp256()),
         "C 2 get C 3 get xcheck", "255 true", ""},
        {"gray base, 4 entries", DOM_PAINT_PSOUT, gray(), sampled(1, 4, 3, {0, 85, 170, 255}),
         "C 1 get C 2 get C 3 get", "/DeviceGray 3 (\\000U\\252\\377)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto space = IDOMColorSpaceIndexed::create(f(), c.base, c.lookup);
        ASSERT_TRUE(space);
        auto j = job(c.road);
        // The error is compared even when none is expected, so a refusal and a success go through
        // the same check.
        EXPECT_EQ(define(*j, space), c.error) << j->trace.job().messages;
        // After a refusal there is no array under C to look at.
        if (!*c.error) {
            EXPECT_EQ(j->trace.eval(c.code), c.want);
        }
    }
}

TEST_F(DomSpacesTest, LabArrays) {
    // The a and b ranges are lopsided on purpose for the checks below: swapped ends or swapped
    // axes give different numbers.
    auto lab = IDOMColorSpaceLAB::create(f(), 0.9642f, 1, 0.8249f, 0.01f, 0.02f, 0.03f, -128, 127, -100, 90);
    auto j = job(DOM_PAINT_PDFOUT);
    ASSERT_EQ(define(*j, lab), "") << j->trace.job().messages;
    EXPECT_EQ(j->trace.eval("C 0 get C 1 get /RangeABC get aload pop"), "/CIEBasedABC 0 100 -128.0 127.0 -100.0 90.0");
    const std::vector<float> lmn = numbers(j->trace.eval("C 1 get /RangeLMN get aload pop"));
    // L, a and b become M = (L + 16) / 116, L = M + a / 500 and N = M - b / 200. The first pair is
    // thus 0.1379 - 0.256 = -0.1181 up to 1.254. The minus sign swaps the ends for b: 90 gives the
    // low bound, -0.3121, and -100 the high one, 1.5.
    const std::vector<float> want = {16.f / 116 - 128.f / 500, 1 + 127.f / 500, 0, 1, 16.f / 116 - 90.f / 200,
                                     1 + 100.f / 200};
    // An ASSERT, because the loop below indexes lmn up to the size of want.
    ASSERT_EQ(lmn.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(lmn[i], want[i], 1e-5) << i;
    EXPECT_EQ(j->trace.eval("C 1 get /IsOrvoLAB get C 1 get /BlackPoint get length"), "true 3");
    // The decode of each white-point component: t^3 above 6/29, the line below, times w.
    for (const float t : {0.1f, 0.5f, 0.9f}) {
        // Nine significant digits carry a float through text and back unchanged, so the printing
        // adds no error of its own.
        char code[96];
        std::snprintf(code, sizeof code, "%.9g C 1 get /DecodeLMN get 2 get exec", double(t));
        // The switch lies at 6/29, about 0.2069, so 0.1 takes the line and the other two the cube.
        // For 0.1 that is (0.1 - 0.1379) * 0.1284 = -0.00487, for 0.5 it is 0.125. Index 2 of
        // DecodeLMN goes with the third white-point component, 0.8249.
        const float base = t >= 6.f / 29 ? t * t * t : (t - 4.f / 29) * 108.f / 841;
        const std::vector<float> got = numbers(j->trace.eval(code));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_NEAR(got[0], base * 0.8249f, 1e-5) << t;
    }
    // The interpreter takes the array as its colour space.
    // CIE-based spaces need a colour rendering in the graphics state.
    j->trace.run("<< /ColorRenderingType 1 /WhitePoint [0.9505 1 1.089] /TransformPQR [{5 1 roll pop pop pop pop} "
                 "{5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop}] >> setcolorrendering "
                 "C setcolorspace 50 0 0 setcolor");
    // One check covers the rendering dictionary, setcolorspace and setcolor, as an error in an
    // earlier one would still be standing here.
    EXPECT_EQ(j->error(), "") << j->trace.job().messages;
    EXPECT_EQ(j->trace.eval("currentcolorspace 0 get"), "/CIEBasedABC");
}

TEST_F(DomSpacesTest, SeparationAndDeviceNArrays) {
    // One input and four outputs fit a single ink over CMYK; tint2 has two inputs and three
    // outputs for two inks over RGB.
    const auto tint1 = exponential(1, {0, 0, 0, 0}, {0.1f, 0.2f, 0.3f, 0.4f});
    const auto tint2 = exponential(2, {0, 0, 0}, {1, 0.5f, 0});
    // A lone ink without attributes is a four-element Separation whose second element is a name. A
    // solidity turns even a lone ink into a DeviceN, with its names in an array and a fifth
    // element for the attributes. In the dot-gain query, 3 -1 roll brings the hints dictionary
    // back above the two names that aload left.
    const struct Case {
        const char* name;
        uint32_t road;
        shared_ptr<IDOMColorSpace> space;
        const char* code;
        const char* want;
        const char* error;
    } cases[] = {
        {"one colorant: Separation", DOM_PAINT_RENDER, deviceN({colorant("Spot")}, cmyk(), tint1),
         "C length C 0 get C 1 get C 2 get C 3 get xcheck", "4 /Separation /Spot /DeviceCMYK true", ""},
        {"with a solidity: DeviceN with hints", DOM_PAINT_RENDER, deviceN({colorant("Spot", 0.5f)}, cmyk(), tint1),
         "C length C 0 get C 1 get 0 get C 4 get /MixingHints get dup /PrintingOrder get length exch /Solidities get /Spot get",
         "5 /DeviceN /Spot 0 0.5", ""},
        {"NChannel only", DOM_PAINT_PDFOUT, deviceN({colorant("A"), colorant("B")}, rgb(), tint2, true),
         "C 4 get length C 4 get /Subtype get", "1 /NChannel", ""},
        {"printing order and a dot gain", DOM_PAINT_PSOUT,
         deviceN({colorant("A", -1, exponential(1, {0}, {1})), colorant("B")}, rgb(), tint2, false, {"B", "A"}),
         "C 4 get /MixingHints get dup /PrintingOrder get aload pop 3 -1 roll /DotGain get /A get xcheck",
         "/B /A true", ""},
        {"process space", DOM_PAINT_PDFOUT,
         deviceN({colorant("Cyan"), colorant("Spot")}, rgb(), tint2, true, {}, cmyk(), {"Cyan"}),
         "C 4 get /Process get dup /ColorSpace get exch /Components get aload pop", "/DeviceCMYK /Cyan", ""},
        {"a colorant's own Separation", DOM_PAINT_RENDER,
         deviceN({colorant("A", -1, nullptr, cmyk(), tint1), colorant("B")}, rgb(), tint2),
         "C 4 get /Colorants get /A get dup 0 get exch 2 get", "/Separation /DeviceCMYK", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.space);
        // A new job for each case keeps C and the array map of one case out of the next.
        auto j = job(c.road);
        EXPECT_EQ(define(*j, c.space), c.error) << j->trace.job().messages;
        if (!*c.error) {
            EXPECT_EQ(j->trace.eval(c.code), c.want);
        }
    }
}

// On the PDF output road each finished Separation or DeviceN array is offered to the device's
// "distmakeTTfunctionfordict" with its tint's function dictionary on top, so the distiller can keep
// the inks; a colorant's own Separation is offered too. Other roads ask nothing, and a device that
// makes no functions leaves the array as it was built.
TEST_F(DomSpacesTest, OnThePdfOutputTheTintIsOfferedToTheDeviceKeyedByTheArray) {
    const auto tint1 = exponential(1, {0, 0, 0, 0}, {0.1f, 0.2f, 0.3f, 0.4f});
    const auto tint2 = exponential(2, {0, 0, 0}, {1, 0.5f, 0});
    // Builds a new space on each call, so the cases share the tint function but not the space
    // object.
    const auto spot = [&] { return deviceN({colorant("Spot")}, cmyk(), tint1); };
    const struct Case {
        const char* name;
        uint32_t road;
        shared_ptr<IDOMColorSpace> space;
        bool made;
        std::vector<std::string> offered;  // the family and first ink of each array offered
        const char* family;
    } cases[] = {
        {"a Separation", DOM_PAINT_PDFOUT, spot(), true, {"/Separation /Spot"}, "/Separation"},
        {"a colorant's own Separation, then the DeviceN", DOM_PAINT_PDFOUT,
         deviceN({colorant("A", -1, nullptr, cmyk(), tint1), colorant("B")}, rgb(), tint2), true,
         {"/Separation /A", "/DeviceN /A"}, "/DeviceN"},
        {"a device that makes no functions", DOM_PAINT_PDFOUT, spot(), false, {"/Separation /Spot"}, "/Separation"},
        {"the render road", DOM_PAINT_RENDER, spot(), true, {}, "/Separation"},
        {"the PostScript output", DOM_PAINT_PSOUT, spot(), true, {}, "/Separation"},
    };
    // Anything that isn't a name becomes "?", so an odd value shows up as a failed comparison
    // instead of being read as a name.
    auto text = [](VmValue v) {
        v = vmLiteral(v);
        return vmIsName(v) ? "/" + std::string(nameText(v), nameLength(v)) : std::string("?");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = job(c.road);
        std::vector<std::string> offered;
        // Returning false leaves the control to its normal handling. Code 12 is taken only when
        // the block has the size of one value and that value is the wanted operator name; the size
        // is tested before the block is read.
        j->onControl = [&](int code, void* block, size_t size, int* answer) {
            if (code != 12 || size != sizeof(VmValue) || text(*static_cast<VmValue*>(block)) != "/distmakeTTfunctionfordict")
                return false;
            VmContext* ctx = j->ctx();
            // The function dictionary lies on top and the colour-space array below it, so two
            // operands must be there before either is read.
            if (!vmHas(ctx, 2)) return false;
            const VmValue dict = vmArg(ctx, 0), user = vmArg(ctx, 1);
            EXPECT_TRUE(vmIsType(dict, VT_DICT) &&
                        vmIsInt(dictGetSysName(ctx, reinterpret_cast<VmDict*>(vmObj(dict)), SN_FunctionType)));
            std::string line = "?";
            // The type and the length are checked before elements 0 and 1 are read. Element 1 is
            // the ink's name in a Separation but an array of names in a DeviceN, whose first entry
            // is then used.
            if (vmIsType(user, VT_ARRAY) && vmArr(user)->h.length >= 4) {
                const VmValue inks = vmArr(user)->elems[1];
                line = text(vmArr(user)->elems[0]) + " " +
                       text(vmIsType(inks, VT_ARRAY) ? vmArr(inks)->elems[0] : inks);
            }
            offered.push_back(line);
            // The refusing device leaves both operands on the stack and answers undefined. The
            // step has to clear them itself and must not let the error reach the job.
            if (!c.made) {
                *answer = E_undefined;
                return true;
            }
            // A device that makes the function consumes the dictionary and the array.
            vmPop(ctx, 2);
            *answer = VM_NOTHANDLED;
            return true;
        };
        EXPECT_EQ(define(*j, c.space), "") << j->trace.job().messages;
        // The order counts: a colorant's own Separation is finished, and so offered, before the
        // DeviceN array that contains it.
        EXPECT_EQ(offered, c.offered);
        // The count of 1 is the family name alone, so neither device answer may leave an operand
        // behind on the stack.
        EXPECT_EQ(j->trace.eval("C 0 get count"), std::string(c.family) + " 1");
    }
}

TEST_F(DomSpacesTest, SpotNamesClashingWithProcessNamesAreRenamed) {
    const auto tint = exponential(2, {0, 0, 0}, {1, 0.5f, 0});
    // Cyan is given its own alternate space and tint so that the array gets a /Colorants
    // dictionary, whose key can then be compared with the renamed ink.
    auto space = deviceN({colorant("Cyan", -1, nullptr, cmyk(), exponential(1, {0, 0, 0, 0}, {1, 0, 0, 0})),
                          colorant("Magenta")},
                         rgb(), tint);
    // Cyan is in the list and gets the suffix. Magenta isn't and keeps its name, which shows that
    // the list decides and not a built-in set of process names.
    const char* const list[] = {"Cyan", "Orange"};
    const struct Case {
        uint32_t count;
        const char* want;
    } cases[] = {{2, "/Cyan_ORVOSpot /Magenta true"}, {0, "/Cyan /Magenta true"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        auto j = job();
        j->state()->spotRenames = list;
        // Must be set before the array is built, since the names are written into it then. With a
        // count of 0 the list pointer is still set but no entry applies.
        j->state()->spotRenameCount = c.count;
        ASSERT_EQ(define(*j, space), "");
        // The /Colorants key keeps the colorant's own name.
        EXPECT_EQ(j->trace.eval("C 1 get aload pop C 4 get /Colorants get /Cyan known"), c.want);
    }
}

TEST_F(DomSpacesTest, ColoursThroughTheArraysAgreeWithTheDom) {
    const auto table = IDOMColorSpaceIndexed::create(f(), rgb(), sampled(3, 256, 255, ramp256()));
    // Ranges of 0..0.5 differ from those of RGB, which forces the procedure form. Index 100 then
    // gives a red of 100 / 255 * 0.5, about 0.196.
    const auto ranged = IDOMColorSpaceIndexed::create(f(), rgb(), sampled(3, 256, 255, ramp256(), 0.5f));
    const auto sep = deviceN({colorant("Spot")}, rgb(), exponential(1, {1, 1, 1}, {0.2f, 0.6f, 0.1f}));
    const auto sepCmyk = deviceN({colorant("Spot")}, cmyk(), exponential(1, {0, 0, 0, 0}, {0.1f, 0.9f, 0.4f, 0.2f}));
    const auto devn = deviceN({colorant("A"), colorant("B")}, rgb(), exponential(2, {0, 0, 0}, {1, 0.5f, 0}));
    // Indexed colours are read back as RGB from the graphics state. For the others currentcolor
    // returns the tints themselves, so the query runs the array's own tint procedure, element 3,
    // on them.
    const struct Case {
        const char* name;
        uint32_t road;
        shared_ptr<IDOMColorSpace> space;
        std::vector<float> components;
        const char* query;
    } cases[] = {
        {"indexed table", DOM_PAINT_RENDER, table, {7}, "currentrgbcolor"},
        {"indexed table, last entry", DOM_PAINT_PDFOUT, table, {255}, "currentrgbcolor"},
        {"indexed procedure", DOM_PAINT_RENDER, ranged, {100}, "currentrgbcolor"},
        // The tint transforms: the array's procedure run on the components.
        {"separation over RGB", DOM_PAINT_RENDER, sep, {0.25f}, "currentcolor C 3 get exec"},
        {"separation over CMYK", DOM_PAINT_PSOUT, sepCmyk, {0.75f}, "currentcolor C 3 get exec"},
        {"devicen over RGB", DOM_PAINT_RENDER, devn, {0.5f, 0}, "currentcolor C 3 get exec"},
        {"devicen corner", DOM_PAINT_PDFOUT, devn, {1, 1}, "currentcolor C 3 get exec"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = job(c.road);
        ASSERT_EQ(define(*j, c.space), "") << j->trace.job().messages;
        std::string code = "C setcolorspace ";
        // Six decimals are enough here: the components used are whole numbers or quarters.
        for (float v : c.components) code += std::to_string(v) + " ";
        const std::vector<float> got = numbers(j->trace.eval(code + "setcolor " + c.query));
        // The DOM's own evaluation: the lookup or the tint transform.
        std::vector<float> want;
        // The cast picks the evaluation: an Indexed space has a lookup function, and what remains
        // in this table is DeviceN, including the lone inks that become Separation arrays.
        if (auto* indexed = dynamic_cast<IDOMColorSpaceIndexed*>(c.space.get())) {
            // evaluate() writes through a bare pointer, so the vector must have its full size
            // first. Three is right because both Indexed spaces here have an RGB base.
            want.resize(3);
            indexed->getLookupFunction()->evaluate(c.components.data(), want.data());
        } else {
            auto* n = dynamic_cast<IDOMColorSpaceDeviceN*>(c.space.get());
            want.resize(n->getAlternateSpace()->getNumComponents());
            n->getTintTransform()->evaluate(c.components.data(), want.data());
        }
        // Failing here also catches an error in the PostScript, which would leave too few numbers
        // for the loop below.
        ASSERT_EQ(got.size(), want.size()) << j->error();
        // The tolerance is one step of an 8-bit sample. It absorbs the rounding of the byte tables
        // and still notices a neighbouring ramp entry.
        for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1.0 / 255) << i;
    }
}

TEST_F(DomSpacesTest, ABuiltArrayIsKeptAndSetOnce) {
    auto space = IDOMColorSpaceIndexed::create(f(), rgb(), sampled(3, 256, 255, ramp256()));
    auto j = job();
    ASSERT_EQ(define(*j, space), "");
    EXPECT_EQ(j->trace.eval("userdict /CSAHashMap get length"), "1");
    // The kept array carries the map's mark; a device family name is no heap object to mark.
    const VmValue kept = dictGet(j->ctx(), j->ctx()->userdict, nameFromCString(j->ctx(), "C"));
    // Checked before vmObj, which needs a value that lives on the heap.
    ASSERT_TRUE(vmIsHeap(kept));
    EXPECT_NE(vmObj(kept)->attrs & A_CSAMAP, 0u);
    // An equal space built apart comes from the map: the same array.
    auto twin = IDOMColorSpaceIndexed::create(f(), rgb(), sampled(3, 256, 255, ramp256()));
    // In PostScript eq on two arrays is true only for the same array object, not for equal
    // contents. True therefore proves that the twin was looked up and not rebuilt, and the map's
    // length of 1 that nothing was added.
    j->runWith(twin, "csapush C eq /Same exch def");
    EXPECT_EQ(j->trace.eval("Same userdict /CSAHashMap get length"), "true 1");
}

// The colour-space step at a stage it does not have: rangecheck with its
// warning, nothing set.
TEST_F(DomSpacesTest, TheColourSpaceStepRefusesAStageItDoesNotHave) {
    // Covers both sides: values that are too large and a negative one, which a test for the upper
    // bound alone would let through.
    for (int stage : {3, 99, -1}) {
        SCOPED_TRACE(stage);
        auto j = job();
        ASSERT_EQ(vmDefineHostOperator(j->ctx(), "setspaceatstage", opSetSpaceAtStage, VM_NULL), 0);
        // Set before the run, because the operator reads it while the code executes; its only
        // operand is the space.
        g_forcedStage = stage;
        j->runWith(rgb(), "setspaceatstage");
        // The error alone doesn't show where it came from, so the warning below pins it to the
        // step's own stage check.
        EXPECT_EQ(j->error(), "rangecheck");
        EXPECT_NE(std::find(j->warnings.begin(), j->warnings.end(),
                            "KPL::domSetColourSpaceFetch: Unexpected stage!"),
                  j->warnings.end());
    }
}

TEST_F(DomSpacesTest, TintRescalingLeavesOtherTargetsAlone) {
    auto j = job();
    auto fn = exponential(1, {0, 0, 0}, {1, 1, 1});
    // Not ICC-based, or ICC-based with ranges 0..1: the function itself.
    for (const auto& target : {rgb(), shared_ptr<IDOMColorSpace>(IDOMColorSpacesRGB::create(f()))}) {
        shared_ptr<IDOMFunction> out;
        // The lambda returns 0, so a result of 0 means the guarded call finished without failing
        // and out has been set.
        EXPECT_EQ(domGuard(j->ctx(), 99, [&] { out = domScaleDeviceNTintForLab(j->ctx(), target, fn); return 0; }), 0);
        // Compares the pointers: the very same function must come back, not an equal copy.
        EXPECT_EQ(out.get(), fn.get());
    }
    // 99 is the code handed to the guard and the lambda itself would return 0, so getting 99 shows
    // that a null target fails inside the call and that the guard turns this into an error code.
    EXPECT_EQ(domGuard(j->ctx(), 99, [&] { domScaleDeviceNTintForLab(j->ctx(), nullptr, fn); return 0; }), 99);
}

}  // namespace

namespace {

// The device values of the trace's colour lines ("values=hhhh,hhhh,..."), 0 to 1.
std::vector<std::vector<float>> tracedColours(const std::string& trace) {
    std::vector<std::vector<float>> out;
    // The search goes on seven characters further, just past "values=", so the same match isn't
    // found twice.
    for (size_t at = trace.find("values="); at != std::string::npos; at = trace.find("values=", at + 7)) {
        std::vector<float> v;
        size_t p = at + 7;
        // The length test keeps a cut-off group at the end of the trace from being read as a short
        // number. The list ends at the first group that doesn't begin with a hex digit.
        while (p + 4 <= trace.size() && std::isxdigit(static_cast<unsigned char>(trace[p]))) {
            // Four hex digits make one component. 7fff is 32767, which gives exactly 0.5; ffff
            // comes out a hair above 1, well inside the tolerance used below.
            v.push_back(float(std::stoul(trace.substr(p, 4), nullptr, 16)) / 65534.0f);
            p += 4;
            if (p < trace.size() && trace[p] == ',') ++p;
        }
        out.push_back(v);
    }
    return out;
}

TEST_F(DomSpacesTest, FillsInSpecialSpacesTraceTheDomColour) {
    const auto table = IDOMColorSpaceIndexed::create(f(), rgb(), sampled(3, 256, 255, ramp256()));
    const auto sep = deviceN({colorant("Spot")}, rgb(), exponential(1, {1, 1, 1}, {0.2f, 0.6f, 0.1f}));
    // (The interpreter's trace of a DeviceN colour does not show its
    // alternate's values; the DeviceN tint is compared through its procedure above.)
    const struct Case {
        const char* name;
        shared_ptr<IDOMColorSpace> space;
        std::vector<float> components;
    } cases[] = {
        {"indexed", table, {40}},
        {"separation", sep, {0.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = job();
        CKPLVector<float> v;
        for (float x : c.components) v.push_back(x);
        // The colour goes in as a DOM colour in its own space, so the adapter has to build the
        // array and convert the components by itself while it paints.
        auto colour = IDOMColor::createFromVector(f(), c.space, 1, v);
        auto brush = IDOMSolidColorBrush::create(f(), colour, 1);
        auto page = IDOMFixedPage::create(f(), 96, 192);
        page->appendChild(IDOMPathNode::createFilled(
            f(), IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(10, 20, 30, 40), true, {}), brush, {}, nullptr,
            1, kDOMBlendModeNormal, 0));
        const std::string t = j->paint(page);
        ASSERT_EQ(j->error(), "") << j->trace.job().messages;
        // Three values are enough because both spaces end in RGB. For index 40 the ramp entry 40
        // 215 20 gives about 0.157, 0.843 and 0.078.
        std::vector<float> want(3);
        if (auto* indexed = dynamic_cast<IDOMColorSpaceIndexed*>(c.space.get()))
            indexed->getLookupFunction()->evaluate(c.components.data(), want.data());
        else
            dynamic_cast<IDOMColorSpaceDeviceN*>(c.space.get())->getTintTransform()->evaluate(c.components.data(),
                                                                                           want.data());
        const auto colours = tracedColours(t);
        // Must come before back(), which is undefined on an empty vector; the size check after it
        // does the same for the indexing.
        ASSERT_FALSE(colours.empty()) << t;
        ASSERT_GE(colours.back().size(), 3u) << t;
        // The last colour traced is the one the page's single rectangle is filled with.
        for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(colours.back()[i], want[i], 1.0 / 255) << i << "\n" << t;
    }
}

}  // namespace

namespace {

// Globals, since the control hook is a bare function with no object to write to. A test that
// counts has to reset them itself.
int g_profileAnswers = 0;
int32_t g_profileComponents = 0;
// Answers control 0x10602 as a device that registers profiles: index 7.
int registerProfiles(gfxtest::TraceJob*, int code, void* block, size_t size) {
    // 24 bytes are an 8-byte pointer, three 32-bit values and four bytes of padding, so the layout
    // presumes 64-bit pointers. Other controls get 0 and pass untouched.
    if (code != 0x10602 || size != 24) return 0;
    // Steps over the pointer, so b[0] is the length, b[1] the index to be filled in and b[2] the
    // component count.
    auto* b = static_cast<int32_t*>(static_cast<void*>(static_cast<char*>(block) + sizeof(void*)));
    // bytes, length, index, components
    ++g_profileAnswers;
    g_profileComponents = b[2];
    // Only data longer than 128 bytes gets an index. For a shorter block the field keeps the value
    // it came with, and the test that wants 7 fails.
    if (b[0] > 128) b[1] = 7;
    // The return value is the same for all controls; the answer travels back in the block.
    return 0;
}

// Inherits the job and the array helpers and adds ICC-based spaces whose profiles the colour
// manager makes from CIE parameters, so no profile files are needed.
class DomICCSpacesTest : public DomSpacesTest {
protected:
    static CKPLVector<double> vec(std::initializer_list<double> v) {
        CKPLVector<double> out;
        for (double x : v) out.push_back(x);
        return out;
    }
    // Profiles none of the colour manager's working spaces matches.
    shared_ptr<IDOMColorSpace> cieGray() const {
        // A gamma of 2.0 and one component; the null alternate below leaves the profile alone to
        // describe the space.
        auto p = IColorManager::create(f())->createCIEBasedAProfile(vec({0.9505, 1, 1.089}), 2.0, {});
        return IDOMColorSpaceICCBased::create(f(), p, nullptr);
    }
    shared_ptr<IDOMColorSpace> cieRGB() const {
        // The same white point with a gamma of 1.5 on all three channels.
        auto p = IColorManager::create(f())->createCIEBasedABCProfile(vec({0.9505, 1, 1.089}), vec({1.5, 1.5, 1.5}),
                                                                      {}, {});
        return IDOMColorSpaceICCBased::create(f(), p, nullptr);
    }
};

TEST_F(DomICCSpacesTest, RenderRoadArraysAreDeviceSpacesCarryingTheProfileIndex) {
    const struct Case {
        const char* name;
        shared_ptr<IDOMColorSpace> space;
        const char* want;
        int32_t components;
    } cases[] = {
        {"gamma 2 gray", cieGray(), "/DeviceGray 7", 1},
        {"gamma 1.5 RGB", cieRGB(), "/DeviceRGB 7", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = job();
        // Has to be in place before define(), as the profile is registered while the array is
        // being built.
        j->trace.extraControl = registerProfiles;
        // Reset for each case, or the second would count the first one's registration too.
        g_profileAnswers = 0;
        ASSERT_EQ(define(*j, c.space), "") << j->trace.job().messages;
        EXPECT_EQ(j->trace.eval("C 0 get C 1 get /ICCIndex get"), c.want);
        // Exactly one registration: building the array must not send the same profile twice.
        EXPECT_EQ(g_profileAnswers, 1);
        EXPECT_EQ(g_profileComponents, c.components);
        // Runs after the count has been checked, and shows that the interpreter accepts a device
        // space array with the extra dictionary in it.
        j->trace.run("C setcolorspace");
        EXPECT_EQ(j->error(), "");
    }
}

TEST_F(DomICCSpacesTest, WithoutARegisteringDeviceTheIndexIsMinusOne) {
    // No hook is installed here, so the index isn't filled in by a device and the array must hold
    // -1, which can't be confused with an index such as 7.
    auto j = job();
    ASSERT_EQ(define(*j, cieGray()), "");
    EXPECT_EQ(j->trace.eval("C 1 get /ICCIndex get"), "-1");
}

TEST_F(DomICCSpacesTest, AProfileWithItsOwnCSATextOnThePDFOutput) {
    auto manager = IColorManager::create(f());
    ASSERT_TRUE(manager);
    // The black point stays empty, and the gamma and matrix are passed empty as well; only the
    // white point is given.
    CKPLVector<double> white, black;
    for (double v : {0.9505, 1.0, 1.089}) white.push_back(v);
    auto profile = manager->createCIEBasedABCProfile(white, {}, {}, black);
    ASSERT_TRUE(profile);
    // The alternate is given here, unlike in the two helpers above, so that its place in the array
    // can be checked.
    auto space = IDOMColorSpaceICCBased::create(f(), profile, rgb());
    auto j = job(DOM_PAINT_PDFOUT);
    // The registering device is present on purpose: the missing /ICCIndex is then due to this road
    // and not to a device that doesn't answer.
    j->trace.extraControl = registerProfiles;
    ASSERT_EQ(define(*j, space), "") << j->trace.job().messages;
    // The tag's CSA, with the alternate; no profile is attached or registered.
    EXPECT_EQ(j->trace.eval("C 0 get C 1 get dup /ICCProfile known exch /ICCIndex known C 1 get /Alternate get"),
              "/CIEBasedABC false false /DeviceRGB");
}

}  // namespace

namespace {

// For each fill, the device values of the colour set last before it.
std::string fillColours(const std::string& trace) {
    std::string out, last;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("setcolour", 0) == 0) {
            // A colour line without "dev=" empties the remembered text, so a fill after it gives a
            // blank line and not the values of an older colour.
            const size_t at = line.find("dev=");
            last = at == std::string::npos ? "" : line.substr(at);
        } else if (line == "fill") {
            // One line per fill, even when no colour was set before it, so two runs with different
            // numbers of fills can't compare equal.
            out += last + "\n";
        }
    }
    return out;
}

// Indexed, Separation and DeviceN colours of content made into a DOM page
// by the DOM device come back through the adapter with the direct run's
// device colours.
TEST(DomSpacesRoundTrip, SpecialColoursMatchTheDirectRun) {
    // The codes give colours that expose a wrong evaluation. The DeviceN procedure turns 0.25 0.75
    // into 0.5 0.25 0.75: it adds the mean and rolls it to the bottom. The CMYK tint squares 0.6
    // to 0.36, which gives 0.18 0 0.072 0.036. The first case fills twice with different indices,
    // so the order is compared too.
    const struct {
        const char* name;
        const char* code;
    } cases[] = {
        {"indexed", "[/Indexed /DeviceRGB 2 <ff0000 00ff80 2040c0>] setcolorspace 1 setcolor 10 10 50 30 rectfill "
                    "2 setcolor 60 10 30 30 rectfill"},
        {"separation over CMYK",
         "[/Separation /Spot /DeviceCMYK [ << /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [0.5 0 0.2 0.1] /N 2 >> /execfunction cvx ] cvx] "
         "setcolorspace 0.6 setcolor 10 10 50 30 rectfill"},
        {"devicen over RGB",
         "[/DeviceN [/A /B] /DeviceRGB [ << /FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] "
         "/DataSource ({ 2 copy add 2 div 3 1 roll }) >> /execfunction cvx ] cvx] setcolorspace 0.25 0.75 setcolor 10 10 50 30 rectfill"},
        {"separation with a function",
         "[/Separation /Spot /DeviceRGB [ << /FunctionType 2 /Domain [0 1] /C0 [1 1 1] /C1 [0.2 0.4 0.6] /N 1 >> /execfunction cvx ] cvx] "
         "setcolorspace 0.5 setcolor 10 10 50 30 rectfill"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must stay alive until the end of the loop body, since the page and the second job both
        // draw on its root object.
        domdvtest::DomDvJob source(200, 100);
        source.beginPage();
        source.run(c.code);
        shared_ptr<IDOMFixedPage> page = source.endPage();
        ASSERT_TRUE(page);
        // A message from the source run would mean that the page may be incomplete, and the
        // comparison below would then prove nothing.
        ASSERT_EQ(source.messages(), "");
        std::string direct;
        {
            // The inner block ends this job before the next one is created, so the two
            // interpreters don't exist side by side. The page size matches the source's.
            gfxtest::TraceJob job(0, 7, 200, 100);
            direct = fillColours(job.run(c.code));
        }
        PageJob job(DOM_PAINT_RENDER, source.root().get(), 200, 100);
        const std::string painted = fillColours(job.paint(page));
        EXPECT_EQ(job.error(), "") << job.trace.job().messages;
        // Two empty results would compare equal, so the direct run must have shown at least one
        // fill.
        EXPECT_FALSE(direct.empty());
        // The texts must match exactly, with no tolerance: the way through the DOM may not change
        // even the last digit of a device value.
        EXPECT_EQ(painted, direct);
    }
}

}  // namespace
