// Conversions of the colour manager: the Lab converters, the gray-to-K rule,
// clamping, device links and gamut tests.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <cmath>
#include <functional>
#include <list>
#include <vector>

#include "allocations.h"
#include "cmmimpl.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domfunction.h"
#include "domresources.h"
#include "kplcolormanager.h"
#include "kplerror.h"
#include "kplstreamclasses.h"

namespace KPL {
namespace {

using Bytes = std::vector<uint8_t>;

// The code must match, and so must the error's first parameter when a text is given. Returning
// normally is a failure too. An exception of another type isn't caught here; gtest reports it.
void expectError(const std::function<void()>& fn, int code, const char* text = nullptr) {
    try {
        fn();
        ADD_FAILURE() << "no error, expected " << code;
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), code) << e.what();
        if (text) { EXPECT_EQ(toUTF8SysString(e.getParameter(0)), text); }
    }
}

// Each test gets a new factory and so a colour manager of its own. Device links and the gray-to-K
// setting therefore end with the test that made them.
class ConversionTest : public ::testing::Test {
protected:
    ConversionTest() : m_factory(createClassFactory()) {
        registerStreamClasses(f());
        registerDOMClasses(f());
    }
    IKPLClassFactory* f() const { return m_factory.get(); }
    shared_ptr<IColorManager> cm() const { return IColorManager::create(f()); }
    shared_ptr<IDOMColorSpace> rgb() const { return IDOMColorSpaceDeviceRGB::create(f()); }
    shared_ptr<IDOMColorSpace> gray() const { return IDOMColorSpaceDeviceGray::create(f()); }
    shared_ptr<IDOMColorSpace> cmyk() const { return IDOMColorSpaceDeviceCMYK::create(f()); }
    shared_ptr<IDOMColorSpace> srgb() const { return IDOMColorSpacesRGB::create(f()); }
    shared_ptr<IDOMICCProfile> profile(const Bytes& bytes) {
        // The stream is given a pointer, and callers often pass a temporary. The copy kept in the
        // fixture outlives the call, and a list doesn't move its elements when later profiles are
        // added.
        m_kept.push_back(bytes);
        const Bytes& b = m_kept.back();
        return IDOMICCProfile::create(f(), IInputStream::createFromMemory(f(), b.data(), int32_t(b.size()), false, false),
                                      0, "test");
    }
    static Bytes builtIn(bool (*get)(const uint8_t*&, uint32_t&)) {
        const uint8_t* d = nullptr;
        uint32_t n = 0;
        get(d, n);
        return Bytes(d, d + n);
    }
    // The built-in CMYK profile with one reserved header byte changed: the
    // same colours, another identity.
    Bytes otherCMYK() const {
        Bytes b = builtIn(getBuiltInCMYKProfile);
        // Flipping a bit, unlike storing a value, is sure to change the byte whatever it held.
        b[120] ^= 1;
        return b;
    }
    // A CMYK to CMYK device link that inverts every channel.
    static Bytes invertingLink() {
        // Two entries make a straight line from 65535 down to 0, interpolated between: an input of
        // 16384, a quarter, comes out as 49151, three quarters.
        const cmsUInt16Number down[2] = {65535, 0};  // out = 1 - in
        cmsToneCurve* curves[4];
        for (auto& c : curves) c = cmsBuildTabulatedToneCurve16(nullptr, 2, down);
        cmsHPROFILE link = cmsCreateLinearizationDeviceLink(cmsSigCmykData, curves);
        // The link holds its own copies of the curves, so they can be freed before it is saved.
        for (auto& c : curves) cmsFreeToneCurve(c);
        cmsUInt32Number n = 0;
        // Called twice: with no buffer it only reports the size, then it fills a buffer of that
        // size.
        cmsSaveProfileToMem(link, nullptr, &n);
        Bytes out(n);
        cmsSaveProfileToMem(link, out.data(), &n);
        cmsCloseProfile(link);
        // A saved profile must be longer than its 128-byte header. A failed save shows up here and
        // not later as a puzzling refusal of the link.
        EXPECT_GT(out.size(), 128u);
        return out;
    }
    shared_ptr<IDOMColorSpace> iccSpace(const Bytes& bytes) {
        return IDOMColorSpaceICCBased::create(f(), profile(bytes), nullptr);
    }

    shared_ptr<IKPLClassFactory> m_factory;
    std::list<Bytes> m_kept;  // the bytes the profile streams read
};

// --- Lab and XYZ ----------------------------------------------------------------------------

TEST_F(ConversionTest, LabToXYZAndBackAtD50) {
    auto lab = dynamicCast<IDOMColorSpaceLAB>(
        shared_ptr<IDOMColorSpace>(IDOMColorSpaceLAB::create(f(), 0.9642f, 1, 0.8249f, 0, 0, 0, -100, 100, -100, 100)));
    shared_ptr<IXyzConverter> c = CLabXyzConverter::create(lab);
    const float mid[3] = {50, 0, 0};
    float xyz[3], back[3];
    c->labToXYZ(mid, xyz, 1, 1, false);
    // Inverts the L formula: (66 / 116)^3 is 0.184187. The converter gives XYZ at half scale, so Y
    // is expected as 0.092094, and X and Z are the white's values times the same half.
    const double y = std::pow((50.0 + 16) / 116, 3);  // 0.184187
    EXPECT_NEAR(xyz[0], 0.9642 * y / 2, 1e-5);
    EXPECT_NEAR(xyz[1], y / 2, 1e-5);
    EXPECT_NEAR(xyz[2], 0.8249 * y / 2, 1e-5);
    c->xyzToLab(xyz, back, 1, 1, false);
    EXPECT_NEAR(back[0], 50, 1e-3);
    EXPECT_NEAR(back[1], 0, 1e-3);
    EXPECT_NEAR(back[2], 0, 1e-3);
    // L above 100 is taken as 100; the extra value is left as it is.
    const float bright[4] = {120, 10, -10, 7};
    float out[4] = {0, 0, 0, 42}, ref[4] = {0, 0, 0, 0};
    const float hundred[4] = {100, 10, -10, 7};
    // The last argument says that each colour carries one extra value, so the arrays step by four.
    // Finding 42 still there, and not the input's 7, shows that the extra is skipped, not copied.
    c->labToXYZ(bright, out, 1, 1, true);
    c->labToXYZ(hundred, ref, 1, 1, true);
    EXPECT_EQ(out[1], ref[1]);
    EXPECT_EQ(out[3], 42);
}

TEST_F(ConversionTest, LabToXYZAndBackAtD65) {
    auto lab = dynamicCast<IDOMColorSpaceLAB>(
        shared_ptr<IDOMColorSpace>(IDOMColorSpaceLAB::create(f(), 0.9505f, 1, 1.089f, 0, 0, 0, -128, 127, -128, 127)));
    shared_ptr<IXyzConverter> c = CLabXyzConverter::create(lab);
    // The space's white is adapted to the D50 white of the connection space...
    const float white[3] = {100, 0, 0};
    float xyz[3];
    // Doubling undoes the converter's half scale, so the results can be held against the white
    // points directly.
    c->labToXYZ(white, xyz, 1, 1, false);
    EXPECT_NEAR(xyz[0] * 2, 0.9642, 2e-3);
    EXPECT_NEAR(xyz[1] * 2, 1.0, 2e-3);
    EXPECT_NEAR(xyz[2] * 2, 0.8249, 2e-3);
    // ...except under absolute colorimetry.
    c->labToXYZ(white, xyz, 1, 3, false);
    EXPECT_NEAR(xyz[0] * 2, 0.9505, 1e-4);
    EXPECT_NEAR(xyz[2] * 2, 1.089, 1e-4);
    // Round trips in floats and in 16 bits, for both intents.
    for (int32_t intent : {1, 3}) {
        // One moderate and one strong colour, both well inside the a and b range, so that clamping
        // can't spoil the round trip.
        for (const auto& v : {std::array<float, 3>{50, 20, -30}, std::array<float, 3>{80, -60, 40}}) {
            float x[3], back[3];
            c->labToXYZ(v.data(), x, 1, intent, false);
            c->xyzToLab(x, back, 1, intent, false);
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], v[i], 0.05) << intent;
        }
        const uint16_t in16[3] = {40000, 30000, 35000};
        uint16_t x16[3], back16[3];
        c->labToXYZ(in16, x16, 1, intent, false);
        c->xyzToLab(x16, back16, 1, intent, false);
        // In Lab terms 300 steps of 65535 are about 0.46 of L, or 1.2 of a or b over their range
        // of 255. The 16-bit trip is thus held far more loosely than the float one.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(back16[i], in16[i], 300) << intent;
    }
    // 16-bit Lab (65535, 32768, 32768) over -128 to 127 is L 100, a and b about -0.498.
    const uint16_t top[3] = {65535, 32768, 32768};
    uint16_t topXYZ[3];
    c->labToXYZ(top, topXYZ, 1, 3, false);
    // Works the expected X by hand: 32768 / 65535 * 255 - 128 is -0.498, so fx is 1 - 0.000996 =
    // 0.999004, and its cube times 0.9505 is about 0.9477. In 16 bits the half-scale XYZ puts 1.0
    // at 32768, hence the divisor. Intent 3 keeps the space's own white in the sum.
    const double fy = 1.0, fx = fy + (32768.0 / 65535 * 255 - 128) / 500;
    EXPECT_NEAR(topXYZ[0] / 32768.0, 0.9505 * fx * fx * fx, 1e-3);
}

TEST_F(ConversionTest, LabSpacesWithoutARangeAreRefused) {
    // The a range runs from 0 to 0. Making such a space is allowed; it is the converter that
    // refuses it.
    auto lab = dynamicCast<IDOMColorSpaceLAB>(
        shared_ptr<IDOMColorSpace>(IDOMColorSpaceLAB::create(f(), 0.9642f, 1, 0.8249f, 0, 0, 0, 0, 0, -100, 100)));
    expectError([&] { CLabXyzConverter::create(lab); }, KPL_ERR_BAD_COLOR_SPACE,
                "Invalid A or B component range in LAB color space");
}

// --- Gray to K and clamping ---------------------------------------------------------------------

TEST_F(ConversionTest, GrayToKAndClamping) {
    // With the rule on, device gray goes to CMYK without the profiles: C, M and Y are 0 and K is
    // the inverse of the gray.
    cm()->setGrayToK(true);
    const uint8_t g8[4] = {0, 9, 255, 200};
    uint8_t k8[10];
    cm()->transformSamples(2, true, gray(), cmyk(), 1, 0, g8, k8, 8, 8);
    // Two pixels of gray plus one extra byte become two of CMYK plus the extra. Gray 0 gives K 255
    // and keeps its 9; gray 255 gives K 0 and keeps its 200.
    EXPECT_EQ(Bytes(k8, k8 + 10), (Bytes{0, 0, 0, 255, 9, 0, 0, 0, 0, 200}));
    const uint8_t g16[4] = {0xFF, 0xFF, 0x00, 0x00};
    uint8_t k16[16];
    cm()->transformSamples(2, false, gray(), cmyk(), 1, 0, g16, k16, 16, 16);
    // The same at 16 bits without extras: white gives eight zero bytes, black ends in K 0xFFFF.
    EXPECT_EQ(Bytes(k16, k16 + 16), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}));
    // sGray is no device gray: an ordinary conversion.
    uint8_t s[4];
    const uint8_t black = 0;
    cm()->transformSamples(1, false, IDOMColorSpacesGray::create(f()), cmyk(), 1, 0, &black, s, 8, 8);
    EXPECT_NE(Bytes(s, s + 4), (Bytes{0, 0, 0, 255}));
    cm()->setGrayToK(false);

    // Floats into scRGB keep values outside 0 to 1; into sRGB they are clamped.
    const float saturated[3] = {0, 0, 1};
    float scrgb[3], clamped[3];
    cm()->transformColors(1, false, IDOMColorSpaceDeviceRGB::create(f()), IDOMColorSpacescRGB::create(f()), 1, 0,
                          saturated, scrgb);
    cm()->transformColors(1, false, IDOMColorSpacescRGB::create(f()), srgb(),  1, 0, std::array<float, 3>{1.5f, -0.5f, 0}.data(),
                          clamped);
    // The source has one value above 1 and one below 0, so both ends of the clamp are put to work.
    for (float v : clamped) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
    }
    expectError([&] { cm()->transformColors(0, false, rgb(), srgb(), 1, 0, saturated, clamped); },
                KPL_ERR_BAD_ARGUMENTS);
    // No destination: only a device-link source.
    expectError([&] { cm()->transformColors(1, false, srgb(), nullptr, 1, 0, saturated, clamped); },
                KPL_ERR_BAD_ARGUMENTS);
}

// --- Device links ----------------------------------------------------------------------------------

TEST_F(ConversionTest, DeviceLinksReplaceThePairsProfiles) {
    // The two spaces describe the same colours but have different bytes, so they form a real pair.
    // The result without a link is kept in plain to compare with once the link is gone.
    shared_ptr<IDOMColorSpace> a = iccSpace(builtIn(getBuiltInCMYKProfile)), b = iccSpace(otherCMYK());
    const uint8_t in[4] = {10, 100, 200, 250};
    uint8_t plain[4], linked[4];
    cm()->transformSamples(1, false, a, b, 1, 0, in, plain, 8, 8);
    shared_ptr<IDOMICCProfile> link = profile(invertingLink());
    cm()->addDeviceLink(a, b, link);
    EXPECT_EQ(cm()->getNumDeviceLinks(), 1u);
    cm()->transformSamples(1, false, a, b, 1, 0, in, linked, 8, 8);
    // The link inverts, so 10, 100, 200, 250 come out as 245, 155, 55, 5, give or take one for
    // rounding. No conversion through the two profiles would do that.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(linked[i], 255 - in[i], 1) << i;
    // 16 bits and floats go through the link too.
    const uint8_t in16[8] = {0, 0, 0x40, 0, 0x80, 0, 0xFF, 0xFF};
    uint8_t out16[8];
    cm()->transformSamples(1, false, a, b, 1, 0, in16, out16, 16, 16);
    // Channels are byte pairs, high byte first: the first goes in as 0 and comes out near 0xFFFF,
    // the last the other way round.
    EXPECT_NEAR(out16[0] << 8 | out16[1], 0xFFFF, 64);
    EXPECT_NEAR(out16[6] << 8 | out16[7], 0, 64);
    const float inF[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    float outF[4];
    cm()->transformColors(1, false, a, b, 1, 0, inF, outF);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(outF[i], 1.0f - inF[i], 0.01f);

    // A second link for the same pair replaces the first; the pair's spaces stay.
    shared_ptr<IDOMICCProfile> second = profile(invertingLink());
    // These spaces are new objects over the same bytes, so the pair must be recognised by content.
    // The stored entry keeps the spaces it was first given and takes only the new link, which the
    // pointer checks below confirm.
    cm()->addDeviceLink(iccSpace(builtIn(getBuiltInCMYKProfile)), iccSpace(otherCMYK()), second);
    EXPECT_EQ(cm()->getNumDeviceLinks(), 1u);
    shared_ptr<IDOMColorSpace> s, d;
    shared_ptr<IDOMICCProfile> l;
    cm()->getDeviceLink(0, s, d, l);
    EXPECT_EQ(s.get(), a.get());
    EXPECT_EQ(d.get(), b.get());
    EXPECT_EQ(l.get(), second.get());
    // With one link stored, index 0 is the only valid one; an index equal to the count is refused.
    expectError([&] { cm()->getDeviceLink(1, s, d, l); }, KPL_ERR_BAD_ARGUMENTS);

    // Removed, the conversion goes through the two profiles again; removing
    // a pair never added does nothing.
    cm()->removeDeviceLink(dynamicCast<IDOMColorSpaceICCBased>(a), dynamicCast<IDOMColorSpaceICCBased>(b));
    EXPECT_EQ(cm()->getNumDeviceLinks(), 0u);
    cm()->transformSamples(1, false, a, b, 1, 0, in, linked, 8, 8);
    // Equality is exact: a transform made for the link must not be used again for this pair after
    // the link is removed.
    EXPECT_EQ(Bytes(linked, linked + 4), Bytes(plain, plain + 4));
    // This form takes the two profiles directly instead of the ICC-based spaces.
    cm()->removeDeviceLink(profile(builtIn(getBuiltInsRGBProfile)), profile(otherCMYK()));
}

TEST_F(ConversionTest, DeviceLinkRefusals) {
    shared_ptr<IDOMColorSpace> a = iccSpace(builtIn(getBuiltInCMYKProfile)), b = iccSpace(otherCMYK());
    shared_ptr<IDOMICCProfile> link = profile(invertingLink());
    // The link runs from CMYK to CMYK, so an sRGB space fails on either side, with a text that
    // says which side it was.
    expectError([&] { cm()->addDeviceLink(iccSpace(builtIn(getBuiltInsRGBProfile)), b, link); },
                KPL_ERR_BAD_COLOR_SPACE, "The specified source space and the DeviceLink color space are mismatched");
    expectError([&] { cm()->addDeviceLink(a, iccSpace(builtIn(getBuiltInsRGBProfile)), link); },
                KPL_ERR_BAD_COLOR_SPACE, "The specified destination space and the DeviceLink PCS are mismatched");
    expectError([&] { cm()->addDeviceLink(a, b, profile(builtIn(getBuiltInCMYKProfile))); }, KPL_ERR_BAD_COLOR_SPACE,
                "The specified ICC profile is not DeviceLink");
    // Device CMYK has the right number of channels and is still refused, with another code than
    // the mismatches.
    expectError([&] { cm()->addDeviceLink(cmyk(), b, link); }, KPL_ERR_COLOR_CONVERSION);
    expectError([&] { cm()->addDeviceLink(a, b, nullptr); }, KPL_ERR_BAD_ARGUMENTS);
    // A refused link must leave nothing behind, so the count is checked after all five attempts.
    EXPECT_EQ(cm()->getNumDeviceLinks(), 0u);
}

// --- Gamut ----------------------------------------------------------------------------------------

TEST_F(ConversionTest, GamutTests) {
    const float white[3] = {1, 1, 1}, blue[3] = {0, 0, 1};
    // Blue is inside its own space's gamut and outside that of CMYK, so the answer depends on the
    // destination and not on the colour alone.
    EXPECT_TRUE(cm()->isInGamut(1, srgb(), srgb(), 1, 0, blue));
    EXPECT_TRUE(cm()->isInGamut(1, srgb(), cmyk(), 1, 0, white));
    EXPECT_FALSE(cm()->isInGamut(1, srgb(), cmyk(), 1, 0, blue));
    const float both[6] = {1, 1, 1, 0, 0, 1};
    // The answer covers the whole run: white passes, blue doesn't, and one failure makes it false.
    EXPECT_FALSE(cm()->isInGamut(2, srgb(), cmyk(), 1, 0, both));
    cm()->setGrayToK(true);
    const float g = 0.3f;
    // Gray-to-K is on, so this asks about a gray that would be printed with black alone.
    EXPECT_TRUE(cm()->isInGamut(1, gray(), cmyk(), 1, 0, &g));
    cm()->setGrayToK(false);
    expectError([&] { cm()->isInGamut(0, srgb(), cmyk(), 1, 0, white); }, KPL_ERR_BAD_ARGUMENTS);
    // Colours ask the same through the colour manager.
    shared_ptr<IDOMColor> c = IDOMColor::createWith3Components(f(), srgb(), 1, 0, 0, 1);
    EXPECT_FALSE(c->isInGamut(f(), cmyk(), 1, 0));
    EXPECT_TRUE(IDOMColor::createWith3Components(f(), srgb(), 1, 1, 1, 1)->isInGamut(f(), cmyk(), 1, 0));
    expectError([&] { c->isInGamut(nullptr, cmyk(), 1, 0); }, KPL_ERR_BAD_ARGUMENTS);
    // A DeviceN colour of only "None" colorants paints nothing: in gamut.
    CKPLVector<KPLSysString> none;
    none.push_back("None");
    // The tint function must suit the space it serves: three outputs, one for each component of
    // the sRGB alternate.
    IDOMExponentialFunction::Data tint;
    tint.domain = {0, 1};
    tint.numOutputs = 3;
    shared_ptr<IDOMFunction> fn = createInstance<IDOMExponentialFunction>(f(), &tint);
    shared_ptr<IDOMColorSpace> dn = IDOMColorSpaceDeviceN::createFromColorantNames(f(), none, srgb(), fn, nullptr);
    EXPECT_TRUE(IDOMColor::createWith1Component(f(), dn, 1, 1)->isInGamut(f(), cmyk(), 1, 0));
}

// --- Working memory ---------------------------------------------------------------------------

TEST_F(ConversionTest, OneColourConvertsWithoutAllocating) {
    // A single colour, once its transforms exist, must be converted without touching the heap.
    // Each case runs one path through the manager, and the output arrays fit the largest of them:
    // four CMYK floats plus an extra, or four 16-bit channels in 8 bytes.
    auto lab = shared_ptr<IDOMColorSpace>(IDOMColorSpaceLAB::create(f(), 0.9642f, 1, 0.8249f, 0, 0, 0, -100, 100, -100, 100));
    const float rgbIn[4] = {0.2f, 0.4f, 0.6f, 0.5f}, labIn[3] = {50, 10, -20};
    float floats[5];
    const uint8_t rgb16[6] = {0x33, 0x33, 0x66, 0x66, 0x99, 0x99}, rgb8[3] = {51, 102, 153};
    uint8_t samples[8];
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"floats with an extra value", [&] { cm()->transformColors(1, true, srgb(), cmyk(), 1, 0, rgbIn, floats); }},
        {"floats out of Lab", [&] { cm()->transformColors(1, false, lab, srgb(), 1, 0, labIn, floats); }},
        {"floats into Lab", [&] { cm()->transformColors(1, false, srgb(), lab, 1, 0, rgbIn, floats); }},
        {"16-bit samples", [&] { cm()->transformSamples(1, false, srgb(), cmyk(), 1, 0, rgb16, samples, 16, 16); }},
        {"8 to 16 bits", [&] { cm()->transformSamples(1, false, srgb(), cmyk(), 1, 0, rgb8, samples, 8, 16); }},
        {"gray to black only at 16 bits", [&] {
             // The setting is switched inside the measured call, so switching it must not allocate
             // either. Only the first two bytes of the input are read, as one 16-bit gray.
             cm()->setGrayToK(true);
             cm()->transformSamples(1, false, gray(), cmyk(), 1, 0, rgb16, samples, 16, 16);
             cm()->setGrayToK(false);
         }},
        {"a gamut test of Lab", [&] { cm()->isInGamut(1, lab, cmyk(), 1, 0, labIn); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.call();  // makes the profiles, converters and transforms
        // Made after the first call, so the set-up isn't counted. The count is read before gtest
        // does any work of its own for the comparison.
        test::CAllocationCounter counter;
        c.call();
        EXPECT_EQ(counter.count(), 0u);
    }
    // Runs of pixels take one working buffer per call.
    std::vector<float> many(3000, 0.5f), manyOut(4000);
    // Both vectors are made before the counter, so their memory isn't counted. This run must
    // allocate, which also proves that the zeros above don't come from a counter that counts
    // nothing.
    test::CAllocationCounter counter;
    cm()->transformColors(1000, false, lab, cmyk(), 1, 0, many.data(), manyOut.data());
    EXPECT_GE(counter.count(), 1u);
}

// Source and destination are one object, so the values could simply be copied; a space with an
// empty a range must be refused all the same. The valid space afterwards shows that the copy
// itself is exact.
TEST_F(ConversionTest, TheSameLabSpaceStillChecksItsRanges) {
    // The converters are fetched before the copy that the same profile allows.
    auto flat = shared_ptr<IDOMColorSpace>(IDOMColorSpaceLAB::create(f(), 0.9642f, 1, 0.8249f, 0, 0, 0, 0, 0, -100, 100));
    const float in[3] = {50, 0, 0};
    float out[3];
    expectError([&] { cm()->transformColors(1, false, flat, flat, 1, 0, in, out); }, KPL_ERR_BAD_COLOR_SPACE,
                "Invalid A or B component range in LAB color space");
    auto lab = shared_ptr<IDOMColorSpace>(IDOMColorSpaceLAB::create(f(), 0.9642f, 1, 0.8249f, 0, 0, 0, -100, 100, -100, 100));
    cm()->transformColors(1, false, lab, lab, 1, 0, in, out);
    EXPECT_EQ(std::vector<float>(out, out + 3), std::vector<float>(in, in + 3));
}

TEST_F(ConversionTest, FloatXYZToLabIsWorkedInDoublePrecision) {
    auto lab = dynamicCast<IDOMColorSpaceLAB>(
        shared_ptr<IDOMColorSpace>(IDOMColorSpaceLAB::create(f(), 0.9642f, 1, 0.8249f, 0, 0, 0, -128, 127, -128, 127)));
    shared_ptr<IXyzConverter> c = CLabXyzConverter::create(lab);
    // The CIE function in doubles: a cube root above the cutoff, a straight line below. The two
    // meet there: 7.787 * 0.008856 + 0.13793 is 0.2069, the cube root of 0.008856.
    auto fd = [](double t) { return t > 0.008856451679035631 ? std::pow(t, 0.3333333333333333) : 7.787037372589111 * t + 0.13793103396892548; };
    double worst = 0;
    // 39 by 39 points. X follows i, Y follows j and Z their mean, so the grid holds neutrals where
    // i equals j and ever stronger colours away from them.
    for (int i = 1; i < 40; ++i) {
        for (int j = 1; j < 40; ++j) {
            const float xyz[3] = {float(0.9642 * i / 80.0), float(j / 80.0), float(0.8249 * (i + j) / 160.0)};
            float got[3];
            c->xyzToLab(xyz, got, 1, 1, false);
            // Doubling undoes the half scale. The white goes through float first because the space
            // stores it so; dividing by the double 0.9642 would add a small error that isn't the
            // converter's.
            const double fx = fd(xyz[0] * 2.0 / double(0.9642f)), fy = fd(xyz[1] * 2.0), fz = fd(xyz[2] * 2.0 / double(0.8249f));
            const double want[3] = {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
            if (want[0] > 100 || std::fabs(want[1]) > 120 || std::fabs(want[2]) > 120) continue;  // clamped
            // The expected value is rounded to float before the comparison, so the converter isn't
            // blamed for the rounding of its own output type. Between 64 and 128 neighbouring
            // floats are 7.6e-6 apart, and the limit below allows just one such step.
            for (int k = 0; k < 3; ++k) worst = std::max(worst, std::fabs(double(got[k]) - double(float(want[k]))));
        }
    }
    // Within a float's rounding of the value; cube roots taken in single precision miss by up to 3e-5.
    EXPECT_LE(worst, 8e-6);
}

TEST_F(ConversionTest, GamutTestsOfManyColours) {
    std::vector<float> colours(3000, 1.0f);  // white, inside every gamut
    EXPECT_TRUE(cm()->isInGamut(1000, srgb(), cmyk(), 1, 0, colours.data()));
    // Colour 700 starts at index 2100. Clearing its first two values leaves (0, 0, 1). One bad
    // colour deep inside the run must be found, so a check of the first colours alone, or of a
    // first batch, would fail here.
    colours[3 * 700] = 0;
    colours[3 * 700 + 1] = 0;  // blue, outside the CMYK gamut
    EXPECT_FALSE(cm()->isInGamut(1000, srgb(), cmyk(), 1, 0, colours.data()));
}

}  // namespace
}  // namespace KPL
