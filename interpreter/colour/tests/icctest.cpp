/*
 * Builds ICC profiles in memory as byte vectors and writes them to files through the interpreter's
 * own file calls. The synthetic profiles, from a gray curve to a device link, end in saveProfile,
 * which serialises the handle and closes it, so callers hold only bytes. putStandardProfiles feeds
 * these bytes to putFile under fixed names, and needs a live context.
 */
#include "icctest.h"

#include "kplcolormanager.h"
#include "vmcore.h"

namespace icctest {

namespace {
std::vector<uint8_t> fromBuiltIn(bool (*f)(const uint8_t*&, uint32_t&)) {
    const uint8_t* d = nullptr;
    uint32_t n = 0;
    f(d, n);
    return std::vector<uint8_t>(d, d + n);
}
}  // namespace

std::vector<uint8_t> builtInGray() { return fromBuiltIn(KPL::getBuiltInGrayProfile); }
std::vector<uint8_t> builtInRGB() { return fromBuiltIn(KPL::getBuiltInsRGBProfile); }
std::vector<uint8_t> builtInCMYK() { return fromBuiltIn(KPL::getBuiltInCMYKProfile); }

std::vector<uint8_t> saveProfile(cmsHPROFILE p) {
    cmsUInt32Number n = 0;
    // With a null buffer Little CMS only reports the size needed, which sets the length of the
    // vector before the second call fills it.
    cmsSaveProfileToMem(p, nullptr, &n);
    std::vector<uint8_t> out(n);
    cmsSaveProfileToMem(p, out.data(), &n);
    cmsCloseProfile(p);
    return out;
}

std::vector<uint8_t> gammaGray(double gamma) {
    cmsToneCurve* c = cmsBuildGamma(nullptr, gamma);
    cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), c);
    // The profile keeps its own copy of the curve, so the curve can go before the profile is
    // saved.
    cmsFreeToneCurve(c);
    return saveProfile(p);
}

std::vector<uint8_t> gammaRGB(double gamma) {
    cmsCIExyY white;
    // 6504 K gives the D65 white point that goes with the sRGB primaries.
    cmsWhitePointFromTemp(&white, 6504);
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
    cmsToneCurve* c = cmsBuildGamma(nullptr, gamma);
    // One curve serves all three channels, so it is freed once.
    cmsToneCurve* curves[3] = {c, c, c};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(c);
    return saveProfile(p);
}

std::vector<uint8_t> labProfile() { return saveProfile(cmsCreateLab4Profile(nullptr)); }
std::vector<uint8_t> xyzProfile() { return saveProfile(cmsCreateXYZProfile()); }

std::vector<uint8_t> deviceLink(const std::vector<uint8_t>& from, const std::vector<uint8_t>& to,
                                cmsUInt32Number inFormat, cmsUInt32Number outFormat) {
    cmsHPROFILE a = cmsOpenProfileFromMem(from.data(), cmsUInt32Number(from.size()));
    cmsHPROFILE b = cmsOpenProfileFromMem(to.data(), cmsUInt32Number(to.size()));
    cmsHTRANSFORM t = cmsCreateTransform(a, inFormat, b, outFormat, INTENT_PERCEPTUAL, 0);
    cmsHPROFILE link = cmsTransform2DeviceLink(t, 4.3, 0);
    // The link holds its own tables, so the transform and both source profiles can be released
    // before it is saved.
    cmsDeleteTransform(t);
    cmsCloseProfile(a);
    cmsCloseProfile(b);
    return saveProfile(link);
}

void putFile(VmContext* ctx, const std::string& name, const std::vector<uint8_t>& bytes) {
    VmValue f = fsOpenFile(ctx, name.c_str(), FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    // A failed assertion leaves only this function; putStandardProfiles still goes on to its next
    // file.
    ASSERT_FALSE(vmIsCode(f)) << "cannot create " << name;
    ASSERT_EQ(fileWriteBytes(ctx, f, bytes.data(), int32_t(bytes.size())), 0);
    fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
}

void putStandardProfiles(VmContext* ctx) {
    putFile(ctx, "%ram%gray.icc", builtInGray());
    putFile(ctx, "%ram%gamma.icc", gammaGray(1.5));
    putFile(ctx, "%ram%srgb.icc", builtInRGB());
    putFile(ctx, "%ram%rgb18.icc", gammaRGB(1.8));
    putFile(ctx, "%ram%cmyk.icc", builtInCMYK());
    putFile(ctx, "%ram%lab.icc", labProfile());
    // The formats must match the channels of the two profiles: three 16-bit values in, four out.
    putFile(ctx, "%ram%link.icc", deviceLink(gammaRGB(1.8), builtInCMYK(), TYPE_RGB_16, TYPE_CMYK_16));
}

}  // namespace icctest
