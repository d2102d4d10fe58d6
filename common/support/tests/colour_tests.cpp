// Colour support over the DOM: simplification of DeviceN and Indexed colours,
// black preservation and function sampling, against values worked out by hand.
#include <gtest/gtest.h>

#include <cmath>

#include "complexcolour.h"
#include "domcolor.h"
#include "domfunction.h"
#include "paintfixture.h"
#include "preserveblack.h"
#include "samplefunction.h"

namespace KPL {
namespace {

using test::expectError;
using test::program;

// Adds builders for DeviceN and Indexed spaces and calculator functions to the fixture, all made
// with its factory f(), and two ways to read a colour's components: within a tolerance or exactly.
class ColourTest : public test::PaintTest {
protected:
    // The callers keep the parts matched: tint has one input for each name and one output for each
    // component of alternate.
    shared_ptr<IDOMColorSpaceDeviceN> deviceN(std::initializer_list<const char*> names,
                                              const shared_ptr<IDOMColorSpace>& alternate,
                                              const shared_ptr<IDOMFunction>& tint) const {
        CKPLVector<KPLSysString> n;
        for (const char* name : names) n.push_back(name);
        return IDOMColorSpaceDeviceN::createFromColorantNames(f(), n, alternate, tint, nullptr);
    }
    // An Indexed space over base with the table's entries.
    shared_ptr<IDOMColorSpace> indexed(const shared_ptr<IDOMColorSpace>& base, std::initializer_list<uint8_t> table) const {
        // Entries lie back to back, one byte for each component of base, so 12 bytes over RGB make
        // the four entries 0 to 3.
        CKPLVector<uint8_t> t;
        for (uint8_t v : table) t.push_back(v);
        return IDOMColorSpaceIndexed::createFromTable(f(), base, t);
    }
    // The components, each within a float's error of the values.
    static void expectComponents(const shared_ptr<IDOMColor>& c, std::initializer_list<float> values) {
        // A mismatch leaves only this helper, before the loop can ask for components the colour
        // lacks. The calling test goes on.
        ASSERT_EQ(c->getColorSpace()->getNumComponents(), values.size());
        uint8_t i = 0;
        for (float v : values) EXPECT_NEAR(c->getComponent(i++), v, 1e-6f) << int(i);
    }
    // For values that must arrive unchanged: comparing the vectors allows no rounding error.
    static std::vector<float> components(const shared_ptr<IDOMColor>& c) {
        std::vector<float> v;
        for (uint8_t i = 0; i < c->getColorSpace()->getNumComponents(); ++i) v.push_back(c->getComponent(i));
        return v;
    }
    // A calculator function over [0, 1] on every input.
    shared_ptr<IDOMFunction> calc(uint32_t inputs, uint32_t outputs, const shared_ptr<TulnOrvo::IPDFArray>& prog,
                                  std::initializer_list<float> range = {}) const {
        // The range is given as a low and a high value for each output, {0, 1, 0, 1} for two. Left
        // empty, the function states no range.
        IDOMPostScriptCalculatorFunction::Data d;
        d.numInputs = inputs;
        d.numOutputs = outputs;
        for (uint32_t i = 0; i < inputs; ++i) d.domain.push_back(0), d.domain.push_back(1);
        for (float r : range) d.range.push_back(r);
        d.program = prog;
        d.factory = f();
        shared_ptr<IDOMFunction> fn = createInstance<IDOMPostScriptCalculatorFunction>(f(), &d);
        // ASSERT_TRUE would not compile here, as it returns without a value, so a failed creation
        // is reported and the null pointer is still returned.
        EXPECT_TRUE(fn);
        return fn;
    }
    // Two tints to CMYK: (t0, t1, 0, 0).
    shared_ptr<IDOMFunction> twoToCMYK() const { return calc(2, 4, program({0, 0})); }
};

// --- Simplification -------------------------------------------------------------------------------

TEST_F(ColourTest, DeviceNAndIndexedColoursSimplify) {
    shared_ptr<IDOMColorSpaceDeviceN> cm = deviceN({"Cyan", "Magenta"}, cmyk(), twoToCMYK());
    // The calculator starts with both tints on its stack and the program pushes two zeros on top,
    // so (0.25, 0.75) becomes (0.25, 0.75, 0, 0).
    shared_ptr<IDOMColor> c = colour(cm, {0.25f, 0.75f}, 0.5f);
    simplifyComplexColour(f(), c);
    ASSERT_TRUE(c);
    // The pointers are compared, so the result must refer to the very alternate space given above
    // and not to an equal copy.
    EXPECT_EQ(c->getColorSpace().get(), cmyk().get());
    EXPECT_EQ(components(c), (std::vector<float>{0.25f, 0.75f, 0, 0}));
    EXPECT_EQ(c->getAlpha(), 0.5f);

    // Index 2.9 looks up entry 2.
    shared_ptr<IDOMColor> i = colour(indexed(rgb(), {0, 0, 0, 10, 20, 30, 255, 0, 51, 1, 2, 3}), {2.9f});
    simplifyComplexColour(f(), i);
    ASSERT_TRUE(i);
    EXPECT_EQ(i->getColorSpace().get(), rgb().get());
    // Entry 2 is bytes 6 to 8 of the table, 255, 0 and 51. Divided by 255 they give 1, 0 and 0.2.
    expectComponents(i, {1.0f, 0.0f, 0.2f});

    // An Indexed colour over DeviceN: resolving stops at the DeviceN colour,
    // simplifying goes on to the alternate space, both keeping the alpha.
    shared_ptr<IDOMColor> over = colour(indexed(cm, {0, 0, 51, 255}), {1}, 0.5f);
    shared_ptr<IDOMColor> resolved = over;
    // Only resolved is passed here, though it starts as the same colour as over, which goes
    // through the full simplification further down.
    resolveIndexedColour(f(), resolved);
    EXPECT_EQ(resolved->getColorSpace().get(), static_cast<IDOMColorSpace*>(cm.get()));
    // Entry 1 of a table with two bytes an entry is 51 and 255, hence the tints 0.2 and 1.
    expectComponents(resolved, {0.2f, 1.0f});
    simplifyComplexColour(f(), over);
    EXPECT_EQ(over->getColorSpace().get(), cmyk().get());
    expectComponents(over, {0.2f, 1.0f, 0, 0});
    EXPECT_EQ(over->getAlpha(), 0.5f);
    EXPECT_EQ(resolved->getAlpha(), 0.5f);

    // Other colours stay as they are.
    shared_ptr<IDOMColor> plain = colour(rgb(), {0.1f, 0.2f, 0.3f});
    shared_ptr<IDOMColor> same = plain;
    simplifyComplexColour(f(), same);
    EXPECT_EQ(same.get(), plain.get());
}

// When all colorants are "None" the simplified colour is a null pointer, so code that calls
// simplifyComplexColour has to test the result before using it.
TEST_F(ColourTest, ColoursThatPaintNothing) {
    shared_ptr<IDOMColorSpaceDeviceN> none = deviceN({"None", "None"}, cmyk(), twoToCMYK());
    shared_ptr<IDOMColor> c = colour(none, {1, 1});
    simplifyComplexColour(f(), c);
    EXPECT_FALSE(c);
    // The answer is true for a DeviceN space with nothing but "None", also when it is the base of
    // an Indexed space. One other name, such as Cyan next to None, is enough for false, even
    // though such a colour can still be simplified to its alternate space.
    EXPECT_TRUE(isComplexColourSpace(none));
    EXPECT_TRUE(isComplexColourSpace(indexed(none, {0, 0, 255, 255})));
    EXPECT_FALSE(isComplexColourSpace(deviceN({"Cyan", "None"}, cmyk(), twoToCMYK())));
    EXPECT_FALSE(isComplexColourSpace(indexed(rgb(), {1, 2, 3})));
    EXPECT_FALSE(isComplexColourSpace(cmyk()));
}

TEST_F(ColourTest, IgnoredColorants) {
    // (t0, t1) -> (t1, 0, 0, 0): the first input never shows.
    shared_ptr<IDOMFunction> secondOnly = calc(2, 4, program({"exch", "pop", 0, 0, 0}));
    // On the stack t0 t1, exch and pop drop t0 and leave t1 below three zeros. Orange is t0, so
    // changing it never changes the CMYK result, while the "None" tint does.
    EXPECT_TRUE(hasIgnoredDeviceNColorant(deviceN({"Orange", "None"}, cmyk(), secondOnly)));
    // Orange drives the output: nothing ignored.
    EXPECT_FALSE(hasIgnoredDeviceNColorant(deviceN({"Orange", "None"}, cmyk(), twoToCMYK())));
    // Without a "None" colorant, or with nothing but, the probe answers false.
    EXPECT_FALSE(hasIgnoredDeviceNColorant(deviceN({"Orange", "Green"}, cmyk(), secondOnly)));
    // These false answers use the same function as the true one above, so only the names can make
    // the difference.
    EXPECT_FALSE(hasIgnoredDeviceNColorant(deviceN({"None", "None"}, cmyk(), secondOnly)));
}

TEST_F(ColourTest, SimplificationRefusals) {
    // The colour parameter is a reference that the call may replace, so the null has to be a named
    // variable.
    shared_ptr<IDOMColor> null;
    expectError([&] { simplifyComplexColour(f(), null); }, 16, "No input colour!");
    expectError([&] { resolveIndexedColour(f(), null); }, 16, "No input colour!");
    expectError([&] { processDeviceNColor(f(), colour(rgb(), {0, 0, 0})); }, 2500,
                "Passing non DeviceN space to processDeviceNColor");
    // A null colour gives code 16 as well, so here the message is what tells the wrong kind of
    // space apart.
    expectError([&] { processIndexedColor(f(), colour(rgb(), {0, 0, 0}), false); }, 16, "Indexed color expected");
    expectError([&] { isComplexColourSpace(nullptr); }, 16);
    expectError([&] { hasIgnoredDeviceNColorant(nullptr); }, 16);
}

// --- Black preservation ------------------------------------------------------------------------------

TEST_F(ColourTest, PureBlackTable) {
    shared_ptr<IDOMColorSpace> lab = IDOMColorSpaceLAB::create(f(), 0.9642f, 1, 0.8249f, 0, 0, 0, -128, 127, -128, 127);
    shared_ptr<IDOMColorSpace> iccCMYK = builtInSpace(getBuiltInCMYKProfile);
    // The stack t 0 0 0 is rolled by 4 -1, which brings t from the bottom to the top, so tint 1
    // becomes (0, 0, 0, 1).
    shared_ptr<IDOMColorSpace> black = deviceN({"Black"}, cmyk(), calc(1, 4, program({0, 0, 0, 4, -1, "roll"})));
    // This function sends the Black tint to magenta: (0, 1) becomes (0, 1, 0, 0) in CMYK. The
    // colour is still expected to count as pure black, so the colorant names decide and not the
    // converted values.
    shared_ptr<IDOMColorSpace> spotAndBlack = deviceN({"Orange", "Black"}, cmyk(), twoToCMYK());
    struct Case {
        const char* name;
        shared_ptr<IDOMColor> colour;
        bool black;
    } cases[] = {
        {"RGB 0", colour(rgb(), {0, 0, 0}), true},
        {"RGB almost 0", colour(rgb(), {0, 0, 0.001f}), false},
        {"sRGB 0", colour(srgb(), {0, 0, 0}), true},
        {"gray 0", colour(gray(), {0}), true},
        {"sGray 0.5", colour(sgray(), {0.5f}), false},
        {"CMYK K", colour(cmyk(), {0, 0, 0, 1}), true},
        {"CMYK rich", colour(cmyk(), {0, 0, 0.01f, 1}), false},
        {"CMYK K 0.9", colour(cmyk(), {0, 0, 0, 0.9f}), false},
        {"ICC CMYK K", colour(iccCMYK, {0, 0, 0, 1}), true},
        {"Indexed to gray 0", colour(indexed(gray(), {255, 0}), {1}), true},
        {"Indexed to gray 1", colour(indexed(gray(), {255, 0}), {0}), false},
        {"DeviceN Black 1", colour(black, {1}), true},
        {"DeviceN Orange 0 Black 1", colour(spotAndBlack, {0, 1}), true},
        {"DeviceN Orange 0.1 Black 1", colour(spotAndBlack, {0.1f, 1}), false},
        {"DeviceN without Black", colour(deviceN({"Cyan", "Magenta"}, cmyk(), twoToCMYK()), {0, 0}), false},
        {"Lab L 0", colour(lab, {0, 0, 0}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(preservePureBlackRecursive(f(), c.colour), c.black) << c.name;
    expectError([&] { preservePureBlackRecursive(nullptr, colour(rgb(), {0, 0, 0})); }, 16);
    expectError([&] { preservePureBlackRecursive(f(), nullptr); }, 16);
}

// On success preservePureBlack returns true and the caller's colour is in the destination space.
// On false the colour is as before and the caller still has to convert it.
TEST_F(ColourTest, PureBlackIsKeptAsBlackInk) {
    shared_ptr<IDOMColorSpace> iccCMYK = builtInSpace(getBuiltInCMYKProfile);
    // CMYK K into an ICC CMYK space: the conversion of (0, 0, 0, 0) with K = 1.
    shared_ptr<IDOMColor> k = colour(cmyk(), {0, 0, 0, 1});
    ASSERT_TRUE(preservePureBlack(f(), k, iccCMYK, 1, 0));
    shared_ptr<IDOMColor> paper = colour(cmyk(), {0, 0, 0, 0});
    // Converts paper in place, which makes it the reference for the first three components of k.
    paper->convertToColorSpace(iccCMYK, 0, 1, f());
    EXPECT_EQ(k->getColorSpace().get(), iccCMYK.get());
    // Compared exactly, since both sides should come from the same conversion of (0, 0, 0, 0).
    // Only the fourth component is set apart from it.
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(k->getComponent(i), paper->getComponent(i)) << int(i);
    EXPECT_EQ(k->getComponent(3), 1.0f);

    // Not pure black: the caller converts; the colour is untouched.
    shared_ptr<IDOMColor> rich = colour(cmyk(), {0, 0, 0.01f, 1});
    // Keeps the original pointer. The pointer check shows that the colour was not replaced, and
    // the component check below that it was not edited in place either.
    shared_ptr<IDOMColor> before = rich;
    EXPECT_FALSE(preservePureBlack(f(), rich, iccCMYK, 1, 0));
    EXPECT_EQ(rich.get(), before.get());
    EXPECT_EQ(components(rich), (std::vector<float>{0, 0, 0.01f, 1}));

    // RGB black into a three-component space: black there, nothing converted.
    shared_ptr<IDOMColor> rgbBlack = colour(rgb(), {0, 0, 0});
    ASSERT_TRUE(preservePureBlack(f(), rgbBlack, srgb(), 1, 0));
    EXPECT_EQ(rgbBlack->getColorSpace().get(), srgb().get());
    EXPECT_EQ(components(rgbBlack), (std::vector<float>{0, 0, 0}));
    shared_ptr<IDOMColor> grayBlack = colour(rgb(), {0, 0, 0});
    ASSERT_TRUE(preservePureBlack(f(), grayBlack, gray(), 1, 0));
    EXPECT_EQ(components(grayBlack), (std::vector<float>{0}));

    // DeviceN Black into CMYK: plain K without conversion.
    shared_ptr<IDOMColor> spot = colour(deviceN({"Black"}, rgb(), calc(1, 3, program({"dup", "dup"}))), {1});
    // With dup twice the tint 1 becomes (1, 1, 1), which is white in the RGB alternate. The result
    // is K all the same, so it cannot have come through the tint function.
    ASSERT_TRUE(preservePureBlack(f(), spot, cmyk(), 1, 0));
    EXPECT_EQ(spot->getColorSpace().get(), cmyk().get());
    EXPECT_EQ(components(spot), (std::vector<float>{0, 0, 0, 1}));

    // An Indexed gray 0 into CMYK: white converted, with K = 1.
    shared_ptr<IDOMColor> white = colour(gray(), {1});
    // Gray white, converted in place, gives the expected first three components for the Indexed
    // case.
    white->convertToColorSpace(cmyk(), 0, 1, f());
    shared_ptr<IDOMColor> entry = colour(indexed(gray(), {255, 0}), {1});
    // Index 1 selects byte 0 of the table {255, 0}, which is gray 0 and therefore pure black.
    ASSERT_TRUE(preservePureBlack(f(), entry, cmyk(), 1, 0));
    EXPECT_EQ(entry->getColorSpace().get(), cmyk().get());
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(entry->getComponent(i), white->getComponent(i)) << int(i);
    EXPECT_EQ(entry->getComponent(3), 1.0f);

    // Destinations that take no preserved black leave the colour as it was.
    shared_ptr<IDOMColor> kept = colour(indexed(gray(), {255, 0}), {1});
    shared_ptr<IDOMColor> keptBefore = kept;
    // A DeviceN destination is refused even when Black is among its colorants.
    EXPECT_FALSE(preservePureBlack(f(), kept, deviceN({"Cyan", "Black"}, cmyk(), twoToCMYK()), 1, 0));
    EXPECT_EQ(kept.get(), keptBefore.get());
    shared_ptr<IDOMColor> labDest = colour(cmyk(), {0, 0, 0, 1});
    EXPECT_FALSE(preservePureBlack(
        f(), labDest, IDOMColorSpaceLAB::create(f(), 0.9642f, 1, 0.8249f, 0, 0, 0, -128, 127, -128, 127), 1, 0));
    // The source is a plain CMYK K that counts as pure black, so the refusal comes from the Lab
    // destination, and the colour must still be in CMYK.
    EXPECT_EQ(labDest->getColorSpace().get(), cmyk().get());

    // This colour is pure black, which leaves the null destination as the only reason for the
    // error.
    shared_ptr<IDOMColor> any = colour(rgb(), {0, 0, 0});
    expectError([&] { preservePureBlack(f(), any, nullptr, 1, 0); }, 16);
}

// --- Function sampling ------------------------------------------------------------------------------

// A function of m inputs and n outputs that counts its evaluations: output
// j is input 0 scaled by j + 1 (first input 0 when there are no inputs).
class CCountingFunction : public IDOMFunction {
public:
    CCountingFunction(uint32_t inputs, uint32_t outputs) : m_inputs(inputs), m_outputs(outputs) {}
    CClassID getClassID() const override { return CClassID(0x434e5446, 1, 2, 3); }
    // The tests make this class with makeObject and the constructor, so there are no parameters to
    // set it up from.
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    bool computeHash(uint64_t&) override { return false; }
    int32_t getFunctionType() const override { return eDOMSampledFunction; }
    uint32_t getNumInputs() const override { return m_inputs; }
    uint32_t getNumOutputs() const override { return m_outputs; }
    // All inputs run from 0 to 1, so the last grid point has input 0 at 1 and output j there is j
    // + 1.
    void getDomain(uint32_t, float& lo, float& hi) const override {
        lo = 0;
        hi = 1;
    }
    // With no range stated and no colour space passed, sampling falls back to [0, 1] and larger
    // outputs are clamped.
    bool getRange(uint32_t, float&, float&) const override { return false; }
    // Writes nothing and is not counted: evaluations covers the float overload only.
    void evaluate(const int32_t*, float*) const override {}
    void evaluate(const float* in, float* out) const override {
        ++evaluations;
        for (uint32_t j = 0; j < m_outputs; ++j) out[j] = in[0] * float(j + 1);
    }
    // Mutable because evaluate is const but has to count its calls.
    mutable uint64_t evaluations = 0;

private:
    uint32_t m_inputs, m_outputs;
};

TEST_F(ColourTest, SampledExponentialHas255Samples) {
    IDOMExponentialFunction::Data d;
    d.domain = {0, 1};
    d.numOutputs = 1;
    // Exponent 1 makes a straight ramp, and the byte checks below rely on its output being equal
    // to its input.
    d.exponent = 1;
    shared_ptr<IDOMFunction> ramp = createInstance<IDOMExponentialFunction>(f(), &d);
    ASSERT_TRUE(ramp);
    shared_ptr<IDOMSampledFunction> s = objectCast<IDOMSampledFunction>(sampleFunction(f(), ramp, nullptr));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getBitsPerSample(), 8);
    EXPECT_EQ(s->getSize(0), 255u);
    float e0 = 0, e1 = 0, d0 = 0, d1 = 0;
    s->getEncode(0, e0, e1);
    s->getDecode(0, d0, d1);
    EXPECT_EQ(e0, 0);
    // The 255 samples have the indexes 0 to 254, so the domain's end 1 is encoded as 254.
    EXPECT_EQ(e1, 254);
    EXPECT_EQ(d0, 0);  // no range: [0, 1]
    EXPECT_EQ(d1, 1);
    const CKPLVector<uint8_t>& bytes = s->getSamples();
    ASSERT_EQ(bytes.size(), 255u);
    // Byte k is 255 k / 254 rounded: only the exact half at k = 127 depends on
    // the single-precision position reached by repeated addition.
    for (uint32_t k = 0; k < 255; ++k) {
        if (k == 127) continue;
        // 255 k / 254 is k + k / 254, so the byte is k below 127 and k + 1 above it. For k = 200
        // that is 200.79, rounded to 201.
        EXPECT_EQ(bytes[k], uint8_t(std::floor(255.0 * k / 254 + 0.5))) << k;
    }
    // Here the value is exactly 127.5, and a position a hair too low rounds to 127 instead of 128.
    EXPECT_TRUE(bytes[127] == 127 || bytes[127] == 128);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[254], 255);
}

// Equal to direct evaluation at the grid points and between them within
// half a step of the 8-bit scale (plus the interpolation error of x^2, which
// is below 1e-5 on this grid).
TEST_F(ColourTest, SampledFunctionsFollowTheirSource) {
    shared_ptr<IDOMFunction> square = calc(1, 1, program({"dup", "mul"}), {0, 1});
    shared_ptr<IDOMFunction> s = sampleFunction(f(), square, nullptr);
    const float tolerance = 0.5f / 255 + 1e-5f;
    // Steps of half a grid cell: even k falls on a sample, odd k midway between two, where
    // interpolating x^2 is furthest off, by (1 / 254)^2 / 4 or about 4e-6.
    for (uint32_t k = 0; k <= 2 * 254; ++k) {
        const float x = float(k) / (2 * 254);
        float a = 0, b = 0;
        square->evaluate(&x, &a);
        s->evaluate(&x, &b);
        EXPECT_NEAR(a, b, tolerance) << x;
    }
    // Two inputs, two outputs: (x y, (x + y) / 2), on a 45 x 45 grid.
    shared_ptr<IDOMFunction> pair = calc(2, 2, program({1, "index", 1, "index", "mul", 3, 1, "roll", "add", 2, "div"}), {0, 1, 0, 1});
    // The stack goes from x y to x y x y with the two index calls, to x y xy with mul, and to xy x
    // y with the roll. Then add and div leave xy and (x + y) / 2.
    shared_ptr<IDOMSampledFunction> t = objectCast<IDOMSampledFunction>(sampleFunction(f(), pair, nullptr));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->getSize(0), 45u);
    EXPECT_EQ(t->getSize(1), 45u);
    EXPECT_EQ(t->getSamples().size(), 45u * 45u * 2u);
    // With 44 steps along each axis, 0.5 falls on grid point 22, while 0.3 falls at 13.2 and needs
    // interpolation.
    for (float x : {0.0f, 0.3f, 0.5f, 0.77f, 1.0f})
        for (float y : {0.0f, 0.1f, 0.6f, 1.0f}) {
            const float in[2] = {x, y};
            float a[2], b[2];
            pair->evaluate(in, a);
            t->evaluate(in, b);
            // Bilinear interpolation reproduces x y and (x + y) / 2 exactly.
            EXPECT_NEAR(a[0], b[0], tolerance) << x << " " << y;
            EXPECT_NEAR(a[1], b[1], tolerance) << x << " " << y;
        }
}

TEST_F(ColourTest, SampledTablesLieOutInTableOrder) {
    // Three inputs: 13 x 13 x 13 points, the first input fastest.
    shared_ptr<IDOMFunction> first = calc(3, 1, program({"pop", "pop"}), {0, 1});
    // The two pops drop the second and third inputs, so the output is the first one alone and
    // shows how that input moves through the table.
    shared_ptr<IDOMSampledFunction> s = objectCast<IDOMSampledFunction>(sampleFunction(f(), first, nullptr));
    ASSERT_TRUE(s);
    const CKPLVector<uint8_t>& bytes = s->getSamples();
    ASSERT_EQ(bytes.size(), 13u * 13u * 13u);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[12], 255);
    for (uint32_t i = 1; i < 13; ++i) EXPECT_GT(bytes[i], bytes[i - 1]);
    // The remainder p % 13 is the first input's grid index. Each run of 13 bytes must repeat the
    // first run, as the other inputs have no effect.
    for (uint32_t p = 0; p < bytes.size(); ++p) ASSERT_EQ(bytes[p], bytes[p % 13]) << p;

    // Grid sizes by input count, and one evaluation a grid point.
    const uint32_t sizes[] = {0, 255, 45, 13, 7, 5, 4, 3, 2, 2};
    // The first entry of sizes is a filler, so that the input count m can be used as the index.
    // Each turn makes a new counting function, which starts its count at 0.
    for (uint32_t m = 1; m <= 9; ++m) {
        EXPECT_EQ(sampleFunctionGridSize(m), sizes[m]);
        auto counting = makeObject<CCountingFunction>(m, 2);
        shared_ptr<IDOMSampledFunction> sampled = objectCast<IDOMSampledFunction>(sampleFunction(f(), counting, nullptr));
        uint64_t points = 1;
        for (uint32_t i = 0; i < m; ++i) points *= sizes[m];
        // The product is the grid size to the power m, such as 45 x 45 = 2025 for two inputs. Both
        // outputs must come from a single evaluation, so the count is not doubled.
        EXPECT_EQ(counting->evaluations, points) << m;
        EXPECT_EQ(sampled->getSamples().size(), points * 2) << m;
        // Output 1 is twice input 0: above the [0, 1] range, clamped to 255.
        EXPECT_EQ(sampled->getSamples()[uint32_t(points * 2 - 1)], 255);
    }
}

TEST_F(ColourTest, SampledRangesComeFromTheSpace) {
    // (50, 0, 0) stored against a Lab space's ranges L 0..100, a and b -128..127.
    shared_ptr<IDOMFunction> grey = calc(1, 3, program({"pop", 50, 0, 0}));
    shared_ptr<IDOMColorSpace> lab = IDOMColorSpaceLAB::create(f(), 0.9642f, 1, 0.8249f, 0, 0, 0, -128, 127, -128, 127);
    // The function has no range of its own, so the decode ranges checked below come from the Lab
    // space passed as the third argument.
    shared_ptr<IDOMSampledFunction> s = objectCast<IDOMSampledFunction>(sampleFunction(f(), grey, lab));
    ASSERT_TRUE(s);
    float d0 = 0, d1 = 0;
    s->getDecode(0, d0, d1);
    EXPECT_EQ(d0, 0);
    EXPECT_EQ(d1, 100);
    s->getDecode(2, d0, d1);
    EXPECT_EQ(d0, -128);
    EXPECT_EQ(d1, 127);
    const CKPLVector<uint8_t>& bytes = s->getSamples();
    EXPECT_EQ(bytes[0], 128);  // 50 / 100 x 255 + 0.5
    EXPECT_EQ(bytes[1], 128);  // (0 + 128) x 255 / 255 + 0.5
    EXPECT_EQ(bytes[2], 128);
    float out[3];
    const float x = 0.5f;
    s->evaluate(&x, out);
    // Byte 128 decodes to 128 / 255 x 100 = 50.2, hence the wide tolerance. For a it decodes to
    // 128 - 128 = 0, so the next check can be tight.
    EXPECT_NEAR(out[0], 50, 0.5f);
    EXPECT_NEAR(out[1], 0, 0.01f);
}

TEST_F(ColourTest, SamplingRefusals) {
    shared_ptr<IDOMFunction> fn = makeObject<CCountingFunction>(1, 1);
    expectError([&] { sampleFunction(nullptr, fn, nullptr); }, 16);
    expectError([&] { sampleFunction(f(), nullptr, nullptr); }, 16);
    constexpr const char* kCounts = "Unexpected number of input and outputs while sampling a function";
    // The limits hold for inputs and outputs separately: 33 of either is refused, and so is a
    // function without inputs.
    expectError([&] { sampleFunction(f(), makeObject<CCountingFunction>(33, 1), nullptr); }, 99, kCounts);
    expectError([&] { sampleFunction(f(), makeObject<CCountingFunction>(1, 33), nullptr); }, 99, kCounts);
    expectError([&] { sampleFunction(f(), makeObject<CCountingFunction>(0, 1), nullptr); }, 99, kCounts);
    // 2^21 grid points are refused before anything is evaluated.
    auto wide = makeObject<CCountingFunction>(21, 1);
    // The message differs from the one above, so 21 inputs pass the count check. It is the grid of
    // 2 points an input that makes the table too large.
    expectError([&] { sampleFunction(f(), wide, nullptr); }, 99, "Sampled function table would be too large");
    EXPECT_EQ(wide->evaluations, 0u);
    auto twenty = makeObject<CCountingFunction>(20, 1);
    EXPECT_TRUE(sampleFunction(f(), twenty, nullptr));
    // One input fewer gives 2^20 = 1048576 points, which is accepted and evaluated in full, so
    // this pair of cases pins the limit from both sides.
    EXPECT_EQ(twenty->evaluations, 1u << 20);
}

}  // namespace
}  // namespace KPL
