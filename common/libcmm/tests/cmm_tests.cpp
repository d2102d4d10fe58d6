/*
 * Tests the colour manager and, beneath it, the profile, transform and cache classes built on
 * Little CMS. The first tests ask the manager for its settings, default profiles and substitutes;
 * the next go straight to the profile and transform classes, using the built-in profiles; the last
 * convert colours and samples through the manager and check the values. The numbers given to the
 * error checks are the library's error codes. Nearly everything hangs on a class factory, because
 * the manager is looked up through it.
 */
#include <gtest/gtest.h>

#include <lcms2.h>

#include "dombase.h"
#include "domcolorspace.h"
#include "kplcolormanager.h"
#include "kplerror.h"
#include "kplstreamclasses.h"
#include "cmmimpl.h"
#include "lcmsimpl.h"

namespace KPL {
namespace {

// gtest makes a new fixture for each test, and with it a new factory. Since the manager belongs to
// the factory, a substitute or option set in one test can't reach the next.
class CmmTest : public ::testing::Test {
protected:
    CmmTest() : m_factory(createClassFactory()) {
        registerStreamClasses(m_factory.get());
        registerDOMClasses(m_factory.get());
    }
    IKPLClassFactory* f() const { return m_factory.get(); }
    shared_ptr<IColorManager> cm() const { return IColorManager::create(f()); }
    // Goes round the manager and builds a new profile object from the same bytes on each call. Two
    // results for one getter are therefore compared by hash, not by pointer.
    static shared_ptr<ICmmProfile> builtIn(bool (*bytes)(const uint8_t*&, uint32_t&)) {
        const uint8_t* d;
        uint32_t n;
        bytes(d, n);
        return CLcmsProfile::createFromMemory(d, n);
    }
    // Fails when nothing is thrown or the code differs. The text, if given, must equal the error's
    // first parameter exactly; it isn't looked for in what(). Exceptions of another type pass
    // through and are reported by gtest.
    template <class F>
    static void expectError(F&& fn, int code, const char* text = nullptr) {
        try {
            fn();
            ADD_FAILURE() << "no error, expected " << code;
        } catch (const IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), code) << e.what();
            if (text) { EXPECT_EQ(toUTF8SysString(e.getParameter(0)), text); }
        }
    }
    shared_ptr<IKPLClassFactory> m_factory;
};

// Repeated lookups through one factory must give the same object, while a second factory has a
// manager of its own. The setters further down rely on this: each cm() call is a new lookup, yet
// it reads back what the one before it stored.
TEST_F(CmmTest, OneColourManagerPerFactory) {
    EXPECT_EQ(cm().get(), cm().get());
    shared_ptr<IKPLClassFactory> other = createClassFactory();
    registerDOMClasses(other.get());
    EXPECT_NE(IColorManager::create(other.get()).get(), cm().get());
    // The shared manager can be neither initialised again nor cloned; both calls answer false
    // instead of throwing.
    EXPECT_FALSE(cm()->init(CClassParams()));
    shared_ptr<IKPLObject> copy;
    EXPECT_FALSE(cm()->clone(copy, f()));
    expectError([] { IColorManager::create(nullptr); }, 16);
    // A factory without the DOM classes fails with another code (2) than a null factory (16), so
    // the two mistakes can be told apart.
    shared_ptr<IKPLClassFactory> bare = createClassFactory();
    expectError([&] { IColorManager::create(bare.get()); }, 2);
    cm()->setDefaultBlackPointMode(7);
    EXPECT_EQ(cm()->getDefaultBlackPointMode(), 7);
    cm()->setColorManagementOptions(true, false);
    EXPECT_TRUE(cm()->getColorManagementOptionA());
    EXPECT_FALSE(cm()->getColorManagementOptionB());
}

TEST_F(CmmTest, DefaultProfilesAndSubstitutes) {
    EXPECT_EQ(cm()->getDefaultCMYKProfile().get(), cm()->getDefaultCMYKProfile().get());
    EXPECT_EQ(cm()->getNumComponents(cm()->getDefaultCMYKProfile()), 4);
    EXPECT_EQ(cm()->getNumComponents(cm()->getDefaultGrayProfile()), 1);
    shared_ptr<IDOMColorSpace> rgb = IDOMColorSpaceDeviceRGB::create(f()), cmyk = IDOMColorSpaceDeviceCMYK::create(f());
    // A device space is refused here even though device RGB plainly has three components; the two
    // calls above pass ICC profiles.
    expectError([&] { cm()->getNumComponents(rgb); }, 2501);
    // Device spaces resolve to the very profile objects that the default getters return.
    EXPECT_EQ(cm()->getICCProfile(rgb).get(), cm()->getDefaultRGBProfile().get());
    EXPECT_EQ(cm()->getICCProfile(cmyk).get(), cm()->getDefaultCMYKProfile().get());
    shared_ptr<IDOMColorSpace> lab = IDOMColorSpaceLAB::create(f(), 0.9642f, 1, 0.8249f, 0, 0, 0, -100, 100, -100, 100);
    // Lab has no ICC profile to give, so the answer is null and not an error, and with no
    // substitute in play it is its own effective space.
    EXPECT_FALSE(cm()->getICCProfile(lab));
    EXPECT_EQ(cm()->getEffectiveColorSpace(lab).get(), lab.get());
    // Neither a gray space nor device RGB itself is accepted as the substitute for RGB. Once scRGB
    // is set, it is what device RGB resolves to.
    expectError([&] { cm()->setRGBSubstitute(IDOMColorSpacesGray::create(f())); }, 16);
    expectError([&] { cm()->setRGBSubstitute(rgb); }, 16);
    shared_ptr<IDOMColorSpace> scrgb = IDOMColorSpacescRGB::create(f());
    cm()->setRGBSubstitute(scrgb);
    EXPECT_EQ(cm()->getEffectiveColorSpace(rgb).get(), scrgb.get());
}

TEST_F(CmmTest, ProfileQueriesOfTheBuiltIns) {
    shared_ptr<ICmmProfile> cmyk = builtIn(getBuiltInCMYKProfile), gray = builtIn(getBuiltInGrayProfile),
                            srgb = builtIn(getBuiltInsRGBProfile), scrgb = builtIn(getBuiltInscRGBProfile);
    EXPECT_EQ(cmyk->getNumComponents(), 4);
    EXPECT_TRUE(cmyk->isPCSLab());
    EXPECT_EQ(cmyk->getDeviceClass(), uint32_t(cmsSigOutputClass));
    // The signature is four ASCII bytes packed high byte first: 0x47 0x52 0x41 0x59 reads "GRAY".
    EXPECT_EQ(gray->getColorSpace(), 0x47524159u);
    EXPECT_EQ(gray->getDeviceClass(), uint32_t(cmsSigDisplayClass));
    EXPECT_EQ(srgb->getColorantNames()[2], "Blue");
    EXPECT_EQ(scrgb->getPCS(), uint32_t(cmsSigXYZData));
    uint8_t major, minor;
    gray->getVersion(major, minor);
    // Packs both parts into one number: major 2 and minor 1 give 21.
    EXPECT_EQ(major * 10 + minor, 21);
    EXPECT_EQ(builtIn(getBuiltInsRGBProfile)->getHash(), srgb->getHash());
    EXPECT_NE(srgb->getHash(), scrgb->getHash());
    shared_ptr<ICmmProfile> xyz = CLcmsProfile::createXYZ();
    // The XYZ profile's hash comes from a fixed 14-character name, so it is the same for each
    // object made.
    uint64_t h = 0;
    hashData64("lcmsxyzprofile", 14, &h);
    EXPECT_EQ(xyz->getHash(), h);
    expectError([] { CLcmsProfile::createFromMemory(nullptr, 10); }, 16);
    // An ICC header alone takes 128 bytes, so 64 zero bytes can't hold a profile.
    static const uint8_t junk[64] = {};
    expectError([] { CLcmsProfile::createFromMemory(junk, 64); }, 2500, "Failed to internally load ICC profile");
    expectError([] { lcmsNumComponentsOfColorSpace(0x12345678); }, 2500, "Profile has unexpected ICC color space");
    EXPECT_EQ(lcmsNumComponentsOfColorSpace(0x36434C52), 6);  // "6CLR"
}

TEST_F(CmmTest, TransformCacheAndFlags) {
    shared_ptr<ICmmProfile> cmyk = builtIn(getBuiltInCMYKProfile), srgb = builtIn(getBuiltInsRGBProfile);
    // Little CMS flag bits: 0x40 turns off its one-pixel cache, 0x100 its optimisation, 0x2000
    // asks for black point compensation, and bits 16 to 23 hold the grid size. 0x142040 is thus 20
    // grid points (0x14) with compensation and no cache. With 4 in place of 0 the grid size goes,
    // and a last argument of 0 drops the compensation.
    EXPECT_EQ(CLcmsTransformCommon<ICmmTransform>::buildFlags(*cmyk, srgb.get(), false, 0, 1), 0x142040u);
    EXPECT_EQ(CLcmsTransformCommon<ICmmTransform>::buildFlags(*cmyk, srgb.get(), false, 4, 1), 0x2040u);
    EXPECT_EQ(CLcmsTransformCommon<ICmmTransform>::buildFlags(*srgb, cmyk.get(), false, 0, 0), 0x40u);
    EXPECT_EQ(CLcmsTransformCommon<ICmmTransform>::buildFlags(*CLcmsProfile::createXYZ(), srgb.get(), false, 2, 0),
              0x140u);
    expectError([&] { CLcmsTransformCommon<ICmmTransform>::buildFlags(*cmyk, srgb.get(), false, 6, 3); }, 16);
    expectError([&] { CLcmsTransform::create(cmyk, srgb, 6, 1, 0); }, 2500, "Internal error - invalid transform parameters");
    // Type 0, good for an ordinary transform, is refused for a gamut check; the check further down
    // uses type 4.
    expectError([&] { CLcmsOutOfGamutTransform::create(cmyk, srgb, 0, 1, 0); }, 2500, "Unsupported transform type");
    // Intents go to Little CMS as they are; one it does not know makes no transform and no text.
    expectError([&] { CLcmsTransform::create(srgb, cmyk, 0, 7, 0); }, 2500);
    expectError([&] { CLcmsTransform::create(srgb, cmyk, 0, -1, 0); }, 2500);
    CKPLBuffer text;
    expectError([&] { cmyk->getPostScriptCSA(7, text); }, 2500,
                "Unable to produce PostScript CSA for an ICC based colour space");

    shared_ptr<CTransformCache> cachePtr = makeObject<CTransformCache>(30);
    CTransformCache& cache = *cachePtr;
    // Equal arguments must give back the same object; changing just the third one must give
    // another. A null profile on either side is an argument error, not a cache miss.
    shared_ptr<ICmmTransform> t1 = cache.getTransform(cmyk, srgb, 0, 1, 0, false);
    EXPECT_EQ(cache.getTransform(cmyk, srgb, 0, 1, 0, false).get(), t1.get());
    EXPECT_NE(cache.getTransform(cmyk, srgb, 2, 1, 0, false).get(), t1.get());
    expectError([&] { cache.getTransform(cmyk, nullptr, 0, 1, 0, false); }, 16);
    expectError([&] { cache.getTransform(nullptr, srgb, 0, 1, 0, false); }, 16);

    // The gamut check: sRGB white lies inside the SWOP gamut, pure blue does not.
    shared_ptr<ICmmOutOfGamutTransform> g = CLcmsOutOfGamutTransform::create(srgb, cmyk, 4, 1, 0);
    const float white[3] = {1, 1, 1}, blue[3] = {0, 0, 1};
    EXPECT_TRUE(g->checkGamut(white, 0));
    EXPECT_TRUE(g->checkGamut(white, 1));
    EXPECT_FALSE(g->checkGamut(blue, 1));
}

TEST_F(CmmTest, TransformsAreFoundAgainByTheSpacesContent) {
    // Each page of a document makes its spaces anew, over profile objects of
    // its own: the transform is found by the profile's bytes, not made again.
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(getBuiltInCMYKProfile(bytes, length));
    // Builds stream, profile and space from scratch on each call, so nothing but the bytes is
    // shared between two pages. A cache keyed by object address would miss each time.
    auto pageSpace = [&] {
        shared_ptr<IInputStream> stream = IInputStream::createFromMemory(f(), bytes, int32_t(length), true, false);
        shared_ptr<IDOMICCProfile> profile = createInstance<IDOMICCProfile>(f());
        profile->setStream(stream);
        IDOMColorSpaceICCBased::Data record;
        record.profile = profile;
        shared_ptr<IDOMColorSpaceICCBased> space = createInstance<IDOMColorSpaceICCBased>(f());
        EXPECT_TRUE(space && space->init(record));
        return shared_ptr<IDOMColorSpace>(space);
    };
    shared_ptr<IDOMColorSpace> rgb = IDOMColorSpaceDeviceRGB::create(f());
    const float cyan[4] = {1, 0, 0, 0};
    const uint8_t samples[8] = {255, 0, 0, 0, 0, 255, 0, 0};
    float out[3] = {};
    uint8_t outSamples[6] = {};
    // A running total, so the test works with the difference and transforms made earlier don't
    // matter.
    const uint64_t before = lcmsTransformsMade();
    for (int page = 0; page < 3; ++page) {
        SCOPED_TRACE(page);
        shared_ptr<IDOMColorSpace> cmyk = pageSpace();
        // The first page makes both transforms. Pages two and three must leave the difference at
        // 2, which is why it is checked inside the loop.
        cm()->transformColors(1, false, cmyk, rgb, 1, 0, cyan, out);
        cm()->transformSamples(2, false, cmyk, rgb, 1, 0, samples, outSamples, 8, 8);
        // One float and one 8-bit transform for the document, whatever the pages.
        EXPECT_EQ(lcmsTransformsMade() - before, 2u);
    }
    EXPECT_GT(out[1], out[0]);  // cyan: more green than red
    // Another intent is another transform.
    cm()->transformColors(1, false, pageSpace(), rgb, 0, 0, cyan, out);
    EXPECT_EQ(lcmsTransformsMade() - before, 3u);
}

TEST_F(CmmTest, SamplesThroughSixteenBitsAndLab) {
    shared_ptr<IDOMColorSpace> rgb = IDOMColorSpaceDeviceRGB::create(f()), gray = IDOMColorSpaceDeviceGray::create(f());
    // 8-bit white into 16-bit gray.
    const uint8_t white[3] = {255, 255, 255};
    uint8_t g16[2];
    cm()->transformSamples(1, false, rgb, gray, 1, 0, white, g16, 8, 16);
    // The 16-bit result is stored high byte first. White needs only to reach 0xFF00, which leaves
    // room for rounding on the way through the profiles.
    EXPECT_GE((g16[0] << 8) | g16[1], 0xFF00);
    // Lab (D50) to sRGB and back again in floats.
    shared_ptr<IDOMColorSpace> lab = IDOMColorSpaceLAB::create(f(), 0.9642f, 1, 0.8249f, 0, 0, 0, -128, 127, -128, 127);
    shared_ptr<IDOMColorSpace> srgb = IDOMColorSpacesRGB::create(f());
    const float mid[3] = {50, 0, 0};
    float rgbOut[3], back[3];
    // A neutral L of 50 is a luminance of about 0.184, which the sRGB curve encodes as 1.055 *
    // 0.184^(1/2.4) - 0.055, about 0.466, equal in all channels.
    cm()->transformColors(1, false, lab, srgb, 1, 0, mid, rgbOut);
    EXPECT_NEAR(rgbOut[0], rgbOut[1], 2e-3);
    EXPECT_NEAR(rgbOut[0], 0.466f, 0.01f);
    cm()->transformColors(1, false, srgb, lab, 1, 0, rgbOut, back);
    EXPECT_NEAR(back[0], 50.0f, 0.2f);
    EXPECT_NEAR(back[1], 0.0f, 0.2f);
    // The same Lab space copies.
    cm()->transformColors(1, false, lab, lab, 1, 0, mid, back);
    // Compared exactly, where the round trip above needs a tolerance: a copy must not change a
    // bit.
    EXPECT_EQ(back[0], 50.0f);
    expectError([&] { cm()->transformSamples(0, false, rgb, gray, 1, 0, white, g16, 8, 8); }, 2);
}

}  // namespace
}  // namespace KPL
