/*
 * Exercises the cache that keeps opened Little CMS profiles and built transforms, by comparing
 * object identity and the manager's own counters. Profiles are shared by their bytes, and
 * transforms by a key made from profile hashes, pixel formats, intent and flags. Apart from the
 * tests of the key function and of the static entry points, the tests create managers of their
 * own, so counts start at zero. The limits come from environment variables, which have to be set
 * before the manager they should affect is constructed.
 */
#include <gtest/gtest.h>

#include <lcms2.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kplcolormanager.h"
#include "kplhash.h"
#include "kpllcmscache.h"

namespace KPL {
namespace {

// Takes one of the getBuiltIn functions and copies the bytes it points to, so that a test can cut,
// pad or duplicate them.
std::vector<uint8_t> builtIn(bool (*bytes)(const uint8_t*&, uint32_t&)) {
    const uint8_t* d = nullptr;
    uint32_t n = 0;
    bytes(d, n);
    return std::vector<uint8_t>(d, d + n);
}

// Closes the profile it is given, so the caller must not use the handle afterwards. That allows
// passing a newly created profile straight in.
std::vector<uint8_t> save(cmsHPROFILE p) {
    cmsUInt32Number n = 0;
    // With a null buffer Little CMS reports only the size needed. The second call then fills a
    // vector of that size.
    cmsSaveProfileToMem(p, nullptr, &n);
    std::vector<uint8_t> out(n);
    cmsSaveProfileToMem(p, out.data(), &n);
    cmsCloseProfile(p);
    return out;
}

// Sets an environment value for the life of the object.
class CEnv {
public:
    // A null value removes the variable for the life of the object. The name is kept as a pointer
    // and used again in the destructor, so it has to outlive the object, as a string literal does.
    CEnv(const char* name, const char* value) : m_name(name) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Removes the variable and does not bring back a value it had before.
    ~CEnv() { unsetenv(m_name); }

private:
    const char* m_name;
};

TEST(LcmsCacheTest, LimitsComeFromTheEnvironment) {
    struct Case {
        const char* value;
        uint64_t bytes;
    };
    // Unset, zero, negative and partly numeric values all fall back to 50 MB. 8 gives 8 x 1048576
    // = 8388608, and 5000 gives a byte count above the 32-bit range, so the limit has to be
    // computed in 64 bits.
    const Case cases[] = {
        {nullptr, 50ull << 20}, {"0", 50ull << 20},   {"-5", 50ull << 20},
        {"12ab", 50ull << 20},  {"8", 8388608ull},    {"5000", 5242880000ull},
    };
    for (const Case& c : cases) {
        // Declared before the manager, so the variable is in place when the constructor runs.
        CEnv env("Q_PROFILE_CACHE_SIZE_MB", c.value);
        CLCMSCacheManager m;
        EXPECT_EQ(m.getProfileCostLimit(), c.bytes) << (c.value ? c.value : "unset");
        EXPECT_EQ(m.getTransformCostLimit(), 50u);
    }
    CEnv env("Q_TRANSFORM_CACHE_COUNT", "7");
    CLCMSCacheManager m;
    EXPECT_EQ(m.getTransformCostLimit(), 7u);
}

TEST(LcmsCacheTest, SameBytesGiveOneObjectFoundByItsFirstName) {
    CLCMSCacheManager m;
    const std::vector<uint8_t> rgb = builtIn(getBuiltInsRGBProfile);
    const std::vector<uint8_t> copy = rgb;  // other memory, same bytes
    shared_ptr<CLCMSCachedProfile> a = m.openProfile("first", rgb.data(), uint32_t(rgb.size()));
    // The lookup goes by content, so the second call returns the object that is already open, and
    // the name "second" is not recorded as an alias.
    shared_ptr<CLCMSCachedProfile> b = m.openProfile("second", copy.data(), uint32_t(copy.size()));
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(m.getProfilesOpened(), 1u);
    EXPECT_EQ(a->getName(), "first");
    EXPECT_EQ(m.findProfileNamed("first").get(), a.get());
    EXPECT_FALSE(m.findProfileNamed("second"));
    // A mere prefix of a name must not match. The empty and the null name below find nothing
    // either.
    EXPECT_FALSE(m.findProfileNamed("firs"));
    EXPECT_FALSE(m.findProfileNamed(""));
    EXPECT_FALSE(m.findProfileNamed(nullptr));
    EXPECT_EQ(cmsGetColorSpace(static_cast<cmsHPROFILE>(a->getHandle())), cmsSigRgbData);
}

TEST(LcmsCacheTest, RefusedBytesGiveNull) {
    CLCMSCacheManager m;
    // 300 bytes are more than the 128-byte ICC header, so this input is refused for its content.
    // The profile cut to 100 bytes below ends inside the header.
    std::vector<uint8_t> junk(300, 0x41);
    EXPECT_FALSE(m.openProfile("junk", junk.data(), uint32_t(junk.size())));
    std::vector<uint8_t> cut = builtIn(getBuiltInsRGBProfile);
    cut.resize(100);
    EXPECT_FALSE(m.openProfile(nullptr, cut.data(), uint32_t(cut.size())));
    EXPECT_FALSE(m.openProfile(nullptr, nullptr, 0));
    EXPECT_EQ(m.getProfileCount(), 0u);
}

TEST(LcmsCacheTest, ProfileLargerThanTheLimitIsReturnedButNotKept) {
    CEnv env("Q_PROFILE_CACHE_SIZE_MB", "1");
    CLCMSCacheManager m;
    // Padding after the profile: Little CMS reads the header's size, the hash
    // and the cost cover every byte.
    std::vector<uint8_t> big = builtIn(getBuiltInGrayProfile);
    // One byte over the limit of 1 MB: 1048577 against 1048576.
    big.resize((1u << 20) + 1, 0);
    shared_ptr<CLCMSCachedProfile> first = m.openProfile("big", big.data(), uint32_t(big.size()));
    ASSERT_TRUE(first);
    shared_ptr<CLCMSCachedProfile> second = m.openProfile("big", big.data(), uint32_t(big.size()));
    ASSERT_TRUE(second);
    // Both objects are still held here, so different addresses do mean that the profile was opened
    // twice.
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(m.getProfilesOpened(), 2u);
    EXPECT_EQ(m.getProfileCount(), 0u);
    EXPECT_FALSE(m.findProfileNamed("big"));
}

TEST(LcmsCacheTest, FiftyFirstTransformEvictsTheLeastRecentlyUsed) {
    CLCMSCacheManager m;
    const std::vector<uint8_t> rgb = builtIn(getBuiltInsRGBProfile);
    const std::vector<uint8_t> gray = builtIn(getBuiltInGrayProfile);
    shared_ptr<CLCMSCachedProfile> in = m.openProfile(nullptr, rgb.data(), uint32_t(rgb.size()));
    shared_ptr<CLCMSCachedProfile> out = m.openProfile(nullptr, gray.data(), uint32_t(gray.size()));
    ASSERT_TRUE(in && out);
    // Null transforms are cheap; the grid-point field makes each key new.
    auto flagsOf = [](uint32_t i) { return uint32_t(cmsFLAGS_NULLTRANSFORM | cmsFLAGS_GRIDPOINTS(i + 2)); };
    // Holding all the transforms keeps their addresses from being reused, so the identity checks
    // after the eviction stay meaningful.
    std::vector<shared_ptr<CLCMSCachedTransform>> held;
    for (uint32_t i = 0; i < 50; ++i) {
        held.push_back(m.transform(in, TYPE_RGB_16, out, TYPE_GRAY_16, INTENT_PERCEPTUAL, flagsOf(i)));
        ASSERT_TRUE(held.back());
    }
    EXPECT_EQ(m.getTransformCount(), 50u);
    // Looking up the oldest makes the second oldest the one to go.
    EXPECT_EQ(m.transform(in, TYPE_RGB_16, out, TYPE_GRAY_16, INTENT_PERCEPTUAL, flagsOf(0)).get(), held[0].get());
    // Still 50, so the lookup was a hit. It also made entry 0 the most recently used and left
    // entry 1 as the oldest.
    EXPECT_EQ(m.getTransformsBuilt(), 50u);
    ASSERT_TRUE(m.transform(in, TYPE_RGB_16, out, TYPE_GRAY_16, INTENT_PERCEPTUAL, flagsOf(50)));
    EXPECT_EQ(m.getTransformCount(), 50u);
    const uint64_t h = in->getHash(), g = out->getHash();
    // Rebuilds the key from the same parameters as the calls above, so an entry can be checked
    // without requesting, and thereby building, its transform.
    auto key = [&](uint32_t i) {
        return CLCMSCacheManager::transformKey(h, TYPE_RGB_16, &g, TYPE_GRAY_16, INTENT_PERCEPTUAL, flagsOf(i));
    };
    EXPECT_TRUE(m.holdsTransform(key(0)));
    EXPECT_FALSE(m.holdsTransform(key(1)));
    EXPECT_TRUE(m.holdsTransform(key(2)));
    // An evicted transform held by a caller stays usable and is built again on request.
    EXPECT_GE(held[1]->getRefCount(), 1);
    EXPECT_NE(m.transform(in, TYPE_RGB_16, out, TYPE_GRAY_16, INTENT_PERCEPTUAL, flagsOf(1)).get(), held[1].get());
    // 50 from the loop, one for index 50 and one for the rebuilt index 1.
    EXPECT_EQ(m.getTransformsBuilt(), 52u);
}

TEST(LcmsCacheTest, OneProfileTransformNeedsADeviceLink) {
    CLCMSCacheManager m;
    const std::vector<uint8_t> rgb = builtIn(getBuiltInsRGBProfile);
    shared_ptr<CLCMSCachedProfile> in = m.openProfile(nullptr, rgb.data(), uint32_t(rgb.size()));
    ASSERT_TRUE(in);
    // A missing output profile is accepted only when the input is a device link, which holds both
    // ends of the conversion. A missing input is refused too.
    EXPECT_FALSE(m.transform(in, TYPE_RGB_16, nullptr, TYPE_RGB_16, INTENT_PERCEPTUAL, 0));
    EXPECT_FALSE(m.transform(nullptr, TYPE_RGB_16, in, TYPE_RGB_16, INTENT_PERCEPTUAL, 0));
    // Little CMS itself would make this one (device to connection space): the refusal is the cache's.
    cmsHTRANSFORM toPcs =
        cmsCreateTransform(static_cast<cmsHPROFILE>(in->getHandle()), TYPE_RGB_16, nullptr, TYPE_XYZ_16,
                           INTENT_PERCEPTUAL, 0);
    ASSERT_TRUE(toPcs);
    cmsDeleteTransform(toPcs);
    EXPECT_FALSE(m.transform(in, TYPE_RGB_16, nullptr, TYPE_XYZ_16, INTENT_PERCEPTUAL, 0));
    // The refused requests count neither as built nor as kept.
    EXPECT_EQ(m.getTransformsBuilt(), 0u);
    EXPECT_EQ(m.getTransformCount(), 0u);

    // An RGB to CMYK link (sRGB to the built-in CMYK profile).
    const std::vector<uint8_t> cmyk = builtIn(getBuiltInCMYKProfile);
    cmsHPROFILE pair[2] = {cmsOpenProfileFromMem(rgb.data(), uint32_t(rgb.size())),
                           cmsOpenProfileFromMem(cmyk.data(), uint32_t(cmyk.size()))};
    cmsHTRANSFORM t = cmsCreateMultiprofileTransform(pair, 2, TYPE_RGB_16, TYPE_CMYK_16, INTENT_PERCEPTUAL, 0);
    ASSERT_TRUE(t);
    // save closes the link profile. The transform and the two source profiles still belong to the
    // test and are released below.
    const std::vector<uint8_t> link = save(cmsTransform2DeviceLink(t, 4.3, 0));
    cmsDeleteTransform(t);
    cmsCloseProfile(pair[0]);
    cmsCloseProfile(pair[1]);
    shared_ptr<CLCMSCachedProfile> l = m.openProfile("link", link.data(), uint32_t(link.size()));
    ASSERT_TRUE(l);
    // The link carries its own output side, so no output profile is passed, and the output format
    // has to be CMYK to fit it.
    shared_ptr<CLCMSCachedTransform> lt = m.transform(l, TYPE_RGB_16, nullptr, TYPE_CMYK_16, INTENT_PERCEPTUAL, 0);
    ASSERT_TRUE(lt);
    uint16_t white[3] = {65535, 65535, 65535}, ink[4] = {1, 1, 1, 1};
    cmsDoTransform(static_cast<cmsHTRANSFORM>(lt->getHandle()), white, ink, 1);
    // White should need almost no ink. The sum of the four inks must stay below 600, which is less
    // than 1 % of one full channel of 65535.
    EXPECT_LT(ink[0] + ink[1] + ink[2] + ink[3], 600);
}

TEST(LcmsCacheTest, TransformKeysSeparateTheirParameters) {
    // Any two different numbers will do in place of profile hashes. The checks below change one
    // parameter at a time, and one swaps input and output to show that the direction counts.
    const uint64_t a = 11, b = 22;
    const uint64_t base = CLCMSCacheManager::transformKey(a, TYPE_RGB_8, &b, TYPE_CMYK_8, 0, 0);
    EXPECT_EQ(base, CLCMSCacheManager::transformKey(a, TYPE_RGB_8, &b, TYPE_CMYK_8, 0, 0));
    EXPECT_NE(base, CLCMSCacheManager::transformKey(a, TYPE_RGB_16, &b, TYPE_CMYK_8, 0, 0));
    EXPECT_NE(base, CLCMSCacheManager::transformKey(a, TYPE_RGB_8, &b, TYPE_CMYK_16, 0, 0));
    EXPECT_NE(base, CLCMSCacheManager::transformKey(a, TYPE_RGB_8, &b, TYPE_CMYK_8, 1, 0));
    EXPECT_NE(base, CLCMSCacheManager::transformKey(a, TYPE_RGB_8, &b, TYPE_CMYK_8, 0, 0x8000000));
    EXPECT_NE(base, CLCMSCacheManager::transformKey(b, TYPE_RGB_8, &a, TYPE_CMYK_8, 0, 0));
    // A link's key leaves the output hash out, whatever it would have been.
    EXPECT_NE(base, CLCMSCacheManager::transformKey(a, TYPE_RGB_8, nullptr, TYPE_CMYK_8, 0, 0));
    // Folds the values into one running hash: input hash, input format, output format, intent,
    // flags. A change of this order in transformKey would fail here even if its keys stayed
    // distinct.
    uint64_t manual = 0;
    hashValue64(a, &manual);
    hashValue64(uint32_t(TYPE_RGB_8), &manual);
    hashValue64(uint32_t(TYPE_CMYK_8), &manual);
    hashValue64(uint32_t(0), &manual);
    hashValue64(uint32_t(0), &manual);
    EXPECT_EQ(CLCMSCacheManager::transformKey(a, TYPE_RGB_8, nullptr, TYPE_CMYK_8, 0, 0), manual);
}

TEST(LcmsCacheTest, GlobalManagerServesTheEntryPoints) {
    const std::vector<uint8_t> gray = builtIn(getBuiltInGrayProfile);
    shared_ptr<CLCMSCachedProfile> p = CLCMSCacheManager::openProfileFromMem("global-gray", gray.data(),
                                                                             uint32_t(gray.size()));
    ASSERT_TRUE(p);
    // The static functions are not given a manager, so finding the same object by name shows that
    // they share one. No counts are checked, because other users of that manager could change
    // them.
    EXPECT_EQ(CLCMSCacheManager::findProfile("global-gray").get(), p.get());
    EXPECT_TRUE(CLCMSCacheManager::createTransform(p, TYPE_GRAY_8, p, TYPE_GRAY_8, INTENT_PERCEPTUAL, 0));
}

}  // namespace
}  // namespace KPL
