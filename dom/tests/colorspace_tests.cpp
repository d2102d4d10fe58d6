/*
 * Checks colour spaces, the colours and ICC profiles built on them, and the conversions the colour
 * manager performs between them. Spaces, the factory f() and the manager cm() come from the paint
 * fixture; a test builds its own factory where it needs first-time creation or separate instances.
 * Conversions run through the manager and are compared with fixed numbers or with Little CMS
 * working on the same profile bytes. Three relations between spaces are kept apart: equality,
 * strict or through the manager's substitutes; equivalence, judged by conversion; and hashes,
 * which follow content. Threaded tests gather results in per-thread slots and check them after
 * joining.
 */
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "domcolor.h"
#include "paintfixture.h"

namespace KPL::test {
namespace {

class ColorSpaceTest : public PaintTest {};

TEST_F(ColorSpaceTest, OneDeviceSpacePerFactoryAcrossThreads) {
    // A fresh factory whose first requests race each other.
    shared_ptr<IKPLClassFactory> fresh = makePaintFactory();
    // The vector is sized before the threads start and each thread writes its own element, so no
    // lock is needed. The returned pointers are dropped at once, which means the comparison of
    // addresses relies on the factory keeping its instance.
    std::vector<IDOMColorSpace*> seen(16);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = IDOMColorSpaceDeviceCMYK::create(fresh.get()).get(); });
    for (auto& t : threads) t.join();
    for (IDOMColorSpace* s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(IDOMColorSpaceDeviceCMYK::create(fresh.get()).get(), seen[0]);
    EXPECT_NE(IDOMColorSpaceDeviceCMYK::create(f()).get(), seen[0]);
    // A clone into another factory is that factory's instance.
    shared_ptr<IKPLObject> copy;
    // Cloning does not produce a second object here: the target factory hands out the instance it
    // already has, so one instance per factory holds for clones too.
    ASSERT_TRUE(cmyk()->clone(copy, fresh.get()));
    EXPECT_EQ(dynamic_cast<IDOMColorSpace*>(copy.get()), seen[0]);
    expectError([] { IDOMColorSpaceDeviceRGB::create(nullptr); }, 16);
    // A factory without registered classes differs from a null one: creation gets as far as asking
    // it for the class and fails with 504 instead of 16.
    shared_ptr<IKPLClassFactory> bare = createClassFactory();
    expectError([&] { IDOMColorSpaceDeviceRGB::create(bare.get()); }, 504);
}

TEST_F(ColorSpaceTest, DeviceKindsAnswerTheirTable) {
    // Each row holds the expected type number, the component count, the name of the last colorant
    // and whether component 0 reports a range.
    struct Row {
        shared_ptr<IDOMColorSpace> space;
        int32_t type;
        uint8_t count;
        const char* last;
        bool ranges;
    } rows[] = {
        {rgb(), 0, 3, "Blue", true},
        {gray(), 1, 1, "Gray", true},
        {cmyk(), 2, 4, "Black", true},
        {srgb(), 3, 3, "Blue", true},
        {sgray(), 4, 1, "Gray", true},
        {IDOMColorSpacescRGB::create(f()), 5, 3, "Blue", false},
        {IDOMColorSpaceDeviceCMY::create(f()), 10, 3, "Yellow", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.type);
        EXPECT_EQ(r.space->getColorSpaceType(), r.type);
        EXPECT_EQ(r.space->getNumComponents(), r.count);
        EXPECT_TRUE(r.space->hasDefaultRanges());
        EXPECT_EQ(r.space->getColorantName(uint8_t(r.count - 1)), r.last);
        // The count itself is the first invalid index. The name lookup raises an error for it,
        // while the range lookup below simply returns false.
        expectError([&] { r.space->getColorantName(r.count); }, 16);
        float lo = 5, hi = 5;
        // The scRGB row is the exception: it reports no component range, yet hasDefaultRanges
        // still holds for it as for the other rows.
        EXPECT_EQ(r.space->getComponentRange(0, lo, hi), r.ranges);
        EXPECT_FALSE(r.space->getComponentRange(r.count, lo, hi));
    }
    uint64_t h = 0;
    ASSERT_TRUE(rgb()->computeHash(h));
    // The literal pins the hash value itself. A change in what is hashed, or in what order, fails
    // here even if equal spaces still hash alike.
    EXPECT_EQ(h, 0x063601CAE7399C9Aull);
    // The CMYK intent is the header intent of the default CMYK profile; RGB stays 1.
    EXPECT_EQ(cmyk()->getRenderingIntent(), cm()->getRenderingIntent(cm()->getCMYKSubstitute()));
    EXPECT_EQ(rgb()->getRenderingIntent(), 1);
}

TEST_F(ColorSpaceTest, ICCSpacesFromTheBuiltInProfilesReportTheirChannels) {
    // The rows carry the function that supplies the profile bytes, so each space is built from the
    // profile and its channel count and alternate are derived, not passed in.
    struct Row {
        bool (*bytes)(const uint8_t*&, uint32_t&);
        uint8_t channels;
        int32_t alternate;
        uint32_t signature;
    } rows[] = {
        {getBuiltInCMYKProfile, 4, eDOMColorSpaceDeviceCMYK, 0x434D594B},
        {getBuiltInGrayProfile, 1, eDOMColorSpaceDeviceGray, 0x47524159},
        {getBuiltInsRGBProfile, 3, eDOMColorSpaceDeviceRGB, 0x52474220},
        {getBuiltInscRGBProfile, 3, eDOMColorSpaceDeviceRGB, 0x52474220},
    };
    for (const Row& r : rows) {
        shared_ptr<IDOMColorSpaceICCBased> s = builtInSpace(r.bytes);
        EXPECT_EQ(s->getNumComponents(), r.channels);
        ASSERT_TRUE(s->getAlternateSpace());
        EXPECT_EQ(s->getAlternateSpace()->getColorSpaceType(), r.alternate);
        EXPECT_FALSE(s->hasDefaultRanges());
        EXPECT_FALSE(s->isLab());
        EXPECT_EQ(s->getProfile()->getColorSpaceSignature(), r.signature);
    }
    shared_ptr<IDOMColorSpaceICCBased> c = builtInSpace(getBuiltInCMYKProfile);
    EXPECT_EQ(c->getColorantName(3), "Black");
    EXPECT_EQ(c->getProfile()->getDescription(), "(ECI) U.S. Web Coated (SWOP)");
    // The starting values differ from the expected 2 and 0, so a call that leaves its outputs
    // untouched fails the checks.
    uint8_t major = 0, minor = 9;
    c->getProfile()->getVersion(major, minor);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(builtInSpace(getBuiltInsRGBProfile)->getProfile()->getDescription(), "sRGB IEC61966-2-1 withBPC");
    EXPECT_EQ(builtInSpace(getBuiltInGrayProfile)->getProfile()->getDescription(), "Gray sRGB analogue.");
    builtInSpace(getBuiltInscRGBProfile)->getProfile()->getVersion(major, minor);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 2);

    // A three-channel profile with a CMYK alternate is refused.
    expectError([&] { IDOMColorSpaceICCBased::create(f(), builtInSpace(getBuiltInsRGBProfile)->getProfile(), cmyk()); },
                2500,
                "Alternate color space for ICCBased colour space has a different number of components to the ICC "
                "profile");
    // Bytes Little CMS cannot read make no space.
    static const uint8_t junk[200] = {1, 2, 3};
    // Creating the profile resource succeeds because it merely measures the stream; the content is
    // first judged when a space is built from it. The junk array is static, so its bytes outlast
    // the stream that reads them.
    shared_ptr<IDOMICCProfile> bad =
        IDOMICCProfile::create(f(), IInputStream::createFromMemory(f(), junk, 200, false, false), 0, "junk");
    EXPECT_EQ(bad->getStreamLength(), 200u);
    expectError([&] { IDOMColorSpaceICCBased::create(f(), bad, nullptr); }, 2500,
                "Unable to initialize ICCBased color space");
}

// The second argument of equals selects strict comparison. When it is false, a device space also
// equals the space the manager substitutes for it, so DeviceRGB matches sRGB. A matching component
// count is not enough, as DeviceRGB and DeviceCMY show.
TEST_F(ColorSpaceTest, EqualityThroughTheColourManagersSubstitutes) {
    EXPECT_FALSE(rgb()->equals(srgb(), true));
    EXPECT_TRUE(rgb()->equals(srgb(), false));
    EXPECT_TRUE(gray()->equals(sgray(), false));
    EXPECT_FALSE(rgb()->equals(IDOMColorSpaceDeviceCMY::create(f()), false));
    EXPECT_TRUE(cmyk()->equals(cm()->getCMYKSubstitute(), false));
    EXPECT_FALSE(cmyk()->equals(cm()->getCMYKSubstitute(), true));
    EXPECT_TRUE(rgb()->isEquivalent(srgb(), 1, 0));
    expectError([&] { rgb()->equals(nullptr, false); }, 16);
}

// A space the colour manager cannot convert (DeviceCMY has no ICC form) meets a
// conversion failure on the grid: not equivalent, no error.
TEST_F(ColorSpaceTest, AConversionFailureOnTheGridIsNotEquivalent) {
    shared_ptr<IDOMColorSpace> cmy = IDOMColorSpaceDeviceCMY::create(f());
    float in[3] = {0, 0, 0}, out[3];
    // Establishes first that the conversion really raises 2501. The false results below then show
    // that isEquivalent absorbs this error in either direction.
    expectError([&] { cm()->transformColors(1, false, cmy, rgb(), 1, 0, in, out); }, 2501);
    EXPECT_FALSE(cmy->isEquivalent(rgb(), 1, 0));
    EXPECT_FALSE(rgb()->isEquivalent(cmy, 1, 0));
    // A space is equivalent to itself even when the manager cannot convert it, so this answer
    // cannot depend on a successful conversion.
    EXPECT_TRUE(cmy->isEquivalent(cmy, 1, 0));
    EXPECT_FALSE(gray()->isEquivalent(rgb(), 1, 0)) << "component counts 1 and 3";
}

TEST_F(ColorSpaceTest, HashesFollowContentNotObjects) {
    // Two separately created spaces are hashed from the same profile bytes, so an object address
    // in the hash would make them differ. The variable b is then reused for a different profile.
    uint64_t a = 0, b = 0;
    ASSERT_TRUE(builtInSpace(getBuiltInsRGBProfile)->computeHash(a));
    ASSERT_TRUE(builtInSpace(getBuiltInsRGBProfile)->computeHash(b));
    EXPECT_EQ(a, b);
    ASSERT_TRUE(builtInSpace(getBuiltInscRGBProfile)->computeHash(b));
    EXPECT_NE(a, b);

    // Exposes the six parameters varied below and fixes the rest. Both the white and the black
    // point are varied in their first coordinate.
    auto labHash = [&](float wx, float bx, float amin, float amax, float bmin, float bmax) {
        uint64_t h = 0;
        EXPECT_TRUE(IDOMColorSpaceLAB::create(f(), wx, 1, 0.8249f, bx, 0, 0, amin, amax, bmin, bmax)->computeHash(h));
        return h;
    };
    const uint64_t base = labHash(0.9642f, 0, -100, 100, -100, 100);
    EXPECT_EQ(base, labHash(0.9642f, 0, -100, 100, -100, 100));
    // Each entry changes exactly one argument of the base call, so a field left out of the hash
    // shows up as an equal value.
    for (uint64_t changed : {labHash(0.95f, 0, -100, 100, -100, 100), labHash(0.9642f, 0.1f, -100, 100, -100, 100),
                             labHash(0.9642f, 0, -90, 100, -100, 100), labHash(0.9642f, 0, -100, 90, -100, 100),
                             labHash(0.9642f, 0, -100, 100, -90, 100), labHash(0.9642f, 0, -100, 100, -100, 90)})
        EXPECT_NE(changed, base);

    // A colour hashes its space, alpha and components.
    auto colourHash = [&](const shared_ptr<IDOMColor>& c) {
        uint64_t h = 0;
        EXPECT_TRUE(c->computeHash(h));
        return h;
    };
    const uint64_t c0 = colourHash(colour(rgb(), {0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(c0, colourHash(colour(rgb(), {0.1f, 0.2f, 0.3f})));
    EXPECT_NE(c0, colourHash(colour(rgb(), {0.1f, 0.2f, 0.4f})));
    EXPECT_NE(c0, colourHash(colour(rgb(), {0.1f, 0.2f, 0.3f}, 0.5f)));
    // Same components and alpha, but another space: DeviceRGB and sRGB hash differently although
    // non-strict equality treats them as equal.
    EXPECT_NE(c0, colourHash(colour(srgb(), {0.1f, 0.2f, 0.3f})));
}

TEST_F(ColorSpaceTest, IndexedAndLabChecks) {
    // Both tables start as zeros. Over a three-component base 12 bytes make four entries, while 10
    // bytes leave one over and are refused.
    CKPLVector<uint8_t> ten(10), twelve(12);
    expectError([&] { IDOMColorSpaceIndexed::createFromTable(f(), rgb(), ten); }, 2500,
                "Indexed table is not a multiple of the number components in size");
    shared_ptr<IDOMColorSpaceIndexed> idx = IDOMColorSpaceIndexed::createFromTable(f(), rgb(), twelve);
    float lo = -1, hi = -1;
    // The range is that of the table index, 0 to 12 / 3 - 1 = 3. Asking for component 7 gets the
    // same answer, and the starting values of -1 show that both outputs are written.
    EXPECT_TRUE(idx->getComponentRange(7, lo, hi));
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 3.0f);
    expectError([&] { idx->getColorantName(0); }, 514, "No colorant name for Indexed color space");

    // An Indexed colour converts through its base.
    twelve[3] = 255;  // entry 1 = (1, 0, 0)
    // The component is the entry number itself, not a fraction of the table. Index 1 starts at
    // byte 1 * 3 = 3, the byte set just above.
    shared_ptr<IDOMColor> c = colour(IDOMColorSpaceIndexed::createFromTable(f(), rgb(), twelve), {1.0f}, 0.5f);
    c->convertToColorSpace(srgb(), 0, 1, f());
    EXPECT_NEAR(c->getComponent(0), 1.0f, 1e-3);
    EXPECT_NEAR(c->getComponent(1), 0.0f, 1e-3);
    EXPECT_EQ(c->getAlpha(), 0.5f);

    // The first range runs from 10 down to -10; a minimum above its maximum stops the space from
    // being initialized.
    expectError([&] { IDOMColorSpaceLAB::create(f(), 1, 1, 1, 0, 0, 0, 10, -10, 0, 100); }, 2500,
                "Unable to initialize LAB color space");
    // Default ranges mean 0 to 100 for both a and b here; the symmetric -100 to 100 does not count
    // as default.
    EXPECT_TRUE(IDOMColorSpaceLAB::create(f(), 1, 1, 1, 0, 0, 0, 0, 100, 0, 100)->hasDefaultRanges());
    EXPECT_FALSE(IDOMColorSpaceLAB::create(f(), 1, 1, 1, 0, 0, 0, -100, 100, -100, 100)->hasDefaultRanges());
}

TEST_F(ColorSpaceTest, DeviceNColorantsAndTintTransforms) {
    using Info = IDOMColorSpaceDeviceN::CColorantInfo;
    // Builds a colorant from its name and its values at full tint in the alternate space: four
    // numbers for CMYK, three for Lab.
    auto info = [](const char* name, std::initializer_list<float> v) {
        Info i;
        i.name = name;
        for (float x : v) i.values.push_back(x);
        return i;
    };
    CKPLVector<Info> two;
    two.push_back(info("Spot1", {0.5f, 0.2f, 0, 0.1f}));
    two.push_back(info("Spot2", {0.7f, 0, 0.3f, 0}));
    shared_ptr<IDOMColorSpaceDeviceN> dn = IDOMColorSpaceDeviceN::createFromColorantInfo(f(), two, cmyk(), nullptr);
    EXPECT_EQ(dn->getNumComponents(), 2);
    EXPECT_EQ(dn->getColorantName(1), "Spot2");
    shared_ptr<IDOMFunction> tint = dn->getTintTransform();
    EXPECT_EQ(tint->getFunctionType(), eDOMSampledFunction);
    // The three tint pairs probe no colorant, both in full and the first alone. They are reused
    // for the Lab transform, which also has two inputs.
    const float zero[2] = {0, 0}, both[2] = {1, 1}, first[2] = {1, 0};
    float out[4];
    tint->evaluate(zero, out);
    for (float v : out) EXPECT_NEAR(v, 0.0f, 1e-3);
    // Contributions add up per output: the second is 0.2 + 0 and the third 0 + 0.3. The first
    // would be 0.5 + 0.7, which is why it needs the clip.
    tint->evaluate(both, out);
    EXPECT_NEAR(out[0], 1.0f, 1e-3);  // 1.2 clipped by the range
    EXPECT_NEAR(out[1], 0.2f, 1e-3);
    EXPECT_NEAR(out[2], 0.3f, 1e-3);
    // With the second tint at zero the result is exactly the first colorant's own values, so
    // nothing of Spot2 may leak in.
    tint->evaluate(first, out);
    EXPECT_NEAR(out[0], 0.5f, 1e-3);
    EXPECT_NEAR(out[3], 0.1f, 1e-3);

    // A Lab target takes a calculator program, paper white at zero tints.
    shared_ptr<IDOMColorSpace> lab = IDOMColorSpaceLAB::create(f(), 0.9642f, 1, 0.8249f, 0, 0, 0, -128, 127, -128, 127);
    CKPLVector<Info> labInfos;
    labInfos.push_back(info("A", {50, 10, -10}));
    labInfos.push_back(info("B", {80, -20, 30}));
    shared_ptr<IDOMFunction> labTint = createDeviceNTintTransform(f(), labInfos, lab);
    EXPECT_EQ(labTint->getFunctionType(), eDOMPostScriptCalculatorFunction);
    float labOut[3];
    // Plain addition from zero would give L = 0, which is black. The Lab transform has to start
    // from L = 100, a = b = 0 when no tint is applied.
    labTint->evaluate(zero, labOut);
    EXPECT_NEAR(labOut[0], 100.0f, 1e-3);
    EXPECT_NEAR(labOut[1], 0.0f, 1e-3);
    // A full first tint must land on that colorant's own Lab values, 50, 10 and -10, and not on an
    // offset added to paper white.
    labTint->evaluate(first, labOut);
    EXPECT_NEAR(labOut[0], 50.0f, 1e-3);
    EXPECT_NEAR(labOut[1], 10.0f, 1e-3);
    EXPECT_NEAR(labOut[2], -10.0f, 1e-3);

    // More than 16 colorants use the general program; 33 are refused.
    CKPLVector<Info> many;
    // Seventeen entries are one more than the sampled form takes. The next loop adds to the same
    // vector and brings it to 33.
    for (int i = 0; i < 17; ++i) many.push_back(info("S", {0.1f, 0, 0, 0}));
    EXPECT_EQ(createDeviceNTintTransform(f(), many, cmyk())->getFunctionType(), eDOMPostScriptCalculatorFunction);
    for (int i = 17; i < 33; ++i) many.push_back(info("S", {0.1f, 0, 0, 0}));
    expectError([&] { IDOMColorSpaceDeviceN::createFromColorantInfo(f(), many, cmyk(), nullptr); }, 16);
    CKPLVector<Info> bad;
    // A colorant without a name is refused with the same code as too many colorants.
    bad.push_back(info("", {0, 0, 0, 1}));
    expectError([&] { IDOMColorSpaceDeviceN::createFromColorantInfo(f(), bad, cmyk(), nullptr); }, 16);

    // Colorant records: the solidity and the definition rules.
    IDOMDeviceNColorant::Data rec;
    rec.name = "Cyan";
    rec.hasSolidity = true;
    rec.solidity = 1.01f;
    // One object is initialized three times. A refusal is reported by returning false, and the
    // same object still accepts a valid record afterwards.
    shared_ptr<IDOMDeviceNColorant> colorant = createInstance<IDOMDeviceNColorant>(f());
    EXPECT_FALSE(colorant->init(rec));
    rec.solidity = 1.0f;
    EXPECT_TRUE(colorant->init(rec));
    rec.tintTransform = tint;  // a transform without an alternate
    // The solidity is back at its permitted maximum of 1.0, so this refusal is due to the
    // transform alone.
    EXPECT_FALSE(colorant->init(rec));

    // Structural hashing: equal content hashes alike; the cache answers again.
    shared_ptr<IDOMColorSpaceDeviceN> again = IDOMColorSpaceDeviceN::createFromColorantInfo(f(), two, cmyk(), nullptr);
    uint64_t h1 = 0, h2 = 0;
    ASSERT_TRUE(dn->computeHash(h1));
    ASSERT_TRUE(again->computeHash(h2));
    EXPECT_EQ(h1, h2);
    // Strict equality holds between two distinct objects built from the same colorants, so it
    // compares content and not addresses.
    EXPECT_TRUE(dn->equals(again, true));
    // The other space uses the same alternate and the same tint transform under different colorant
    // names, and that is enough to make the two not equivalent.
    EXPECT_FALSE(dn->isEquivalent(again == dn ? nullptr : IDOMColorSpaceDeviceN::createFromColorantNames(
                                                              f(), {"X", "Y"}, cmyk(), tint, nullptr),
                                  1, 0));
}

TEST_F(ColorSpaceTest, SRGBToGrayGivesWhiteAndBlack) {
    const float white[3] = {1, 1, 1}, black[3] = {0, 0, 0};
    // Starts outside the valid range, so an output that was not written cannot pass for black.
    float g = -1;
    cm()->transformColors(1, false, srgb(), sgray(), 1, 0, white, &g);
    EXPECT_NEAR(g, 1.0f, 2e-3);
    cm()->transformColors(1, false, srgb(), sgray(), 1, 0, black, &g);
    EXPECT_NEAR(g, 0.0f, 2e-3);
    // DeviceRGB converts as sRGB, to DeviceGray as sGray.
    cm()->transformColors(1, false, rgb(), gray(), 1, 0, white, &g);
    EXPECT_NEAR(g, 1.0f, 2e-3);
    // The same space copies.
    float copy[3];
    // These values are exact in binary, and the result is compared without tolerance. DeviceRGB
    // stands for sRGB, so the values must pass through without a round trip through a profile.
    const float mid[3] = {0.25f, 0.5f, 0.75f};
    cm()->transformColors(1, false, rgb(), srgb(), 1, 0, mid, copy);
    EXPECT_EQ(copy[2], 0.75f);
    // The first argument is the number of colours, and zero is refused instead of being treated as
    // nothing to do.
    expectError([&] { cm()->transformColors(0, false, rgb(), srgb(), 1, 0, mid, copy); }, 16);
}

// Little CMS, run directly on the same profile bytes, serves as the reference. Float results are
// compared within a tolerance and 8-bit results exactly.
TEST_F(ColorSpaceTest, DeviceCMYKThroughTheBuiltInProfileMatchesLittleCMS) {
    const uint8_t *cmykBytes, *rgbBytes;
    uint32_t cmykLength, rgbLength;
    getBuiltInCMYKProfile(cmykBytes, cmykLength);
    getBuiltInsRGBProfile(rgbBytes, rgbLength);
    cmsHPROFILE in = cmsOpenProfileFromMem(cmykBytes, cmykLength);
    cmsHPROFILE out = cmsOpenProfileFromMem(rgbBytes, rgbLength);
    ASSERT_TRUE(in && out);
    // No colour space is named in the format on purpose to be relied on: Little CMS scales float
    // ink values to 0 to 100 when the format says CMYK, and the samples here run from 0 to 1.
    const cmsUInt32Number cmykFloat = CHANNELS_SH(4) | FLOAT_SH(1) | BYTES_SH(4);
    const cmsUInt32Number rgbFloat = CHANNELS_SH(3) | FLOAT_SH(1) | BYTES_SH(4);
    cmsHTRANSFORM direct = cmsCreateTransform(in, cmykFloat, out, rgbFloat, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
    // The bytes are compared exactly below, so the intent, flags and grid size all matter. A grid
    // other than 20 points interpolates differently and can move a result by one step.
    cmsHTRANSFORM direct8 = cmsCreateTransform(in, TYPE_CMYK_8, out, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC,
                                               cmsFLAGS_NOCACHE | cmsFLAGS_GRIDPOINTS(20));
    ASSERT_TRUE(direct && direct8);
    const float samples[][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {0.2f, 0.4f, 0.6f, 0.1f}};
    for (const auto& s : samples) {
        float ours[3], theirs[3];
        cm()->transformColors(1, false, cmyk(), srgb(), 1, 0, s, ours);
        cmsDoTransform(direct, s, theirs, 1);
        // A float transform may return values slightly outside 0 to 1, whereas the manager's are
        // held to that range. The reference is clamped first so that the two are comparable.
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(ours[c], std::min(std::max(theirs[c], 0.0f), 1.0f), 1e-5);
        uint8_t in8[4], ours8[3], theirs8[3];
        // The cast truncates, so 0.1 * 255 = 25.5 becomes 25. Both paths receive the same bytes,
        // and the rounding therefore has no effect on the comparison.
        for (int c = 0; c < 4; ++c) in8[c] = uint8_t(s[c] * 255);
        cm()->transformSamples(1, false, cmyk(), srgb(), 1, 0, in8, ours8, 8, 8);
        cmsDoTransform(direct8, in8, theirs8, 1);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(ours8[c], theirs8[c]);
    }
    // Paper white is white, full black is dark.
    float w[3];
    cm()->transformColors(1, false, cmyk(), srgb(), 1, 0, samples[0], w);
    EXPECT_GT(w[0], 0.9f);
    cmsDeleteTransform(direct);
    cmsDeleteTransform(direct8);
    cmsCloseProfile(in);
    cmsCloseProfile(out);
}

// With this setting gray goes straight to the black channel, inverted, and the other three inks
// stay at zero. No profile takes part, which is why the results can be checked exactly.
TEST_F(ColorSpaceTest, GrayToKOnlyAndColourConversion) {
    cm()->setConvertGrayToKOnly(true);
    // Two one-byte gray samples give two CMYK pixels of four bytes, with black at k8[3] and k8[7].
    // Gray 0 becomes full black, 255, and gray 255 becomes 0.
    const uint8_t g8[2] = {0, 255};
    uint8_t k8[8];
    cm()->transformSamples(2, false, gray(), cmyk(), 1, 0, g8, k8, 8, 8);
    EXPECT_EQ(k8[3], 255);
    EXPECT_EQ(k8[7], 0);
    // The bitwise OR is zero when all three inks of the first pixel are zero.
    EXPECT_EQ(k8[0] | k8[1] | k8[2], 0);
    const float gf = 0.25f;
    float kf[4];
    // The float path applies the same inversion: 1 - 0.25 = 0.75, which is exact.
    cm()->transformColors(1, false, gray(), cmyk(), 1, 0, &gf, kf);
    EXPECT_EQ(kf[3], 0.75f);
    cm()->setGrayToK(false);

    shared_ptr<IDOMColor> c = colour(rgb(), {1, 1, 1});
    c->convertToColorSpace(gray(), 0, 1, f());
    // Compares addresses: after conversion the colour holds the very instance of DeviceGray that
    // was passed in.
    EXPECT_EQ(c->getColorSpace(), gray());
    EXPECT_NEAR(c->getComponent(0), 1.0f, 2e-3);
    expectError([&] { c->convertToColorSpace(nullptr, 0, 1, f()); }, 16);
}

}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

// State of a stream that can be read forward but does not tell its size; it counts the bytes still
// to be delivered.
struct CountingSource {
    uint32_t left;
};
// Stream callback that fills the buffer with zeros until the count runs out. The end is reported
// in the same call that delivers the last bytes. With 2500 bytes and a 1000-byte buffer, for
// example, the calls give 1000, 1000 and 500, and the third sets atEnd.
int readZeros(void* user, void* buffer, uint32_t size, uint32_t* produced, bool* atEnd) {
    auto* s = static_cast<CountingSource*>(user);
    const uint32_t n = std::min(size, s->left);
    std::memset(buffer, 0, n);
    s->left -= n;
    *produced = n;
    *atEnd = s->left == 0;
    return 0;
}

// A length of 0 asks the resource to measure its stream; any other length is taken at its word, so
// 77 stands even though the stream holds 3024 bytes.
TEST_F(ColorSpaceTest, ProfileResourcesMeasureTheirStreams) {
    static uint8_t bytes[3024] = {};
    shared_ptr<IDOMICCProfile> ra =
        IDOMICCProfile::create(f(), IInputStream::createFromMemory(f(), bytes, 3024, false, false), 0, "m");
    EXPECT_EQ(ra->getStreamLength(), 3024u);
    // The source lives on the stack and the stream keeps working on it through the user pointer,
    // so it must outlive the reads.
    CountingSource source{2500};
    shared_ptr<IDOMICCProfile> seq = IDOMICCProfile::create(f(), IInputStream::createFromUserStream(f(), readZeros, &source), 0, "s");
    EXPECT_EQ(seq->getStreamLength(), 2500u);
    EXPECT_EQ(IDOMICCProfile::create(f(), IInputStream::createFromMemory(f(), bytes, 3024, false, false), 77, "n")
                  ->getStreamLength(),
              77u);
    expectError([&] { IDOMICCProfile::create(f(), nullptr, 0, "x"); }, 16);
    // Two readers read independently; a new stream resets the length.
    shared_ptr<IInputStream> a = ra->getStream(), b = ra->getStream();
    EXPECT_NE(a.get(), b.get());
    ra->setStream(IInputStream::createFromMemory(f(), bytes, 10, false, false));
    // Unlike create, setStream does not measure the new data: the length reads 0, not the 10 bytes
    // now attached.
    EXPECT_EQ(ra->getStreamLength(), 0u);
}

TEST_F(ColorSpaceTest, ColorantInfosAndIndexedEquivalence) {
    // Cyan and Magenta over DeviceCMYK with an identity-like tint transform.
    IDOMSampledFunction::Data d;
    d.numInputs = 2;
    d.domain = {0, 1, 0, 1};
    d.numOutputs = 4;
    d.range = {0, 1, 0, 1, 0, 1, 0, 1};
    // Two grid points for each of two inputs make four nodes. With four outputs of 8 bits per
    // node, the table must hold 2 * 2 * 4 = 16 bytes.
    d.size = {2, 2};
    d.bitsPerSample = 8;
    d.samples = {0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255, 255, 0, 0};
    shared_ptr<IDOMSampledFunction> tint = createInstance<IDOMSampledFunction>(f());
    ASSERT_TRUE(tint->init(d));
    shared_ptr<IDOMColorSpaceDeviceN> dn =
        IDOMColorSpaceDeviceN::createFromColorantNames(f(), {"Cyan", "Magenta"}, cmyk(), tint, nullptr);
    // The space was built from names and a transform, without colorant values. The values returned
    // are what the transform yields for one colorant at full tint, so the first has 1 in the cyan
    // output and the second in the magenta output.
    CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo> infos = dn->getColorantInfos(f(), nullptr);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[1].name, "Magenta");
    ASSERT_EQ(infos[0].values.size(), 4u);
    EXPECT_NEAR(infos[0].values[0], 1.0f, 1e-3);
    EXPECT_NEAR(infos[1].values[1], 1.0f, 1e-3);
    EXPECT_NEAR(infos[1].values[0], 0.0f, 1e-3);
    EXPECT_TRUE(dn->hasNonNoneColorant());
    EXPECT_FALSE(IDOMColorSpaceDeviceN::createFromColorantNames(f(), {"None", "None"}, cmyk(), tint, nullptr)
                     ->hasNonNoneColorant());

    // Indexed spaces whose index ranges differ are not equivalent.
    CKPLVector<uint8_t> six(6), nine(9);
    shared_ptr<IDOMColorSpace> a = IDOMColorSpaceIndexed::createFromTable(f(), rgb(), six);
    shared_ptr<IDOMColorSpace> b = IDOMColorSpaceIndexed::createFromTable(f(), rgb(), nine);
    EXPECT_FALSE(a->isEquivalent(b, 1, 0));
    // With equal tables the bases may differ in kind, as long as they are equivalent themselves,
    // like DeviceRGB and sRGB.
    EXPECT_TRUE(a->isEquivalent(IDOMColorSpaceIndexed::createFromTable(f(), srgb(), six), 1, 0));
}

TEST_F(ColorSpaceTest, ConversionsFromManyThreadsShareTheColourManager) {
    shared_ptr<IKPLClassFactory> fresh = makePaintFactory();
    shared_ptr<IColorManager> manager = IColorManager::create(fresh.get());
    shared_ptr<IDOMColorSpace> from = IDOMColorSpaceDeviceCMYK::create(fresh.get()), to = IDOMColorSpacesRGB::create(fresh.get());
    const float c[4] = {0.2f, 0.4f, 0.6f, 0.1f};
    float expected[3];
    // The reference is computed before any thread starts, so the threads compare against a value
    // that nobody writes any more.
    manager->transformColors(1, false, from, to, 1, 0, c, expected);
    // One counter per thread avoids both a lock and test assertions inside the threads; the totals
    // are checked after joining.
    std::vector<int> wrong(6, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            // Each thread asks for the gray space itself, so its first creation also runs
            // concurrently.
            shared_ptr<IDOMColorSpace> gray = IDOMColorSpacesGray::create(fresh.get());
            for (int i = 0; i < 200; ++i) {
                float out[3], g;
                manager->transformColors(1, false, from, to, 1, 0, c, out);
                // Compared without tolerance: the same input through the same conversion must give
                // identical floats whichever thread runs it.
                for (int k = 0; k < 3; ++k)
                    if (out[k] != expected[k]) ++wrong[t];
                // The result is discarded. The call makes every thread alternate between two
                // conversions, so the manager has to serve both while other threads are using it.
                manager->transformColors(1, false, to, gray, 1, 0, expected, &g);
            }
        });
    for (auto& t : threads) t.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace KPL::test
