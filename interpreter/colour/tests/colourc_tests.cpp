#include <gtest/gtest.h>

#include <lcms2.h>

#include <cstring>
#include <string>
#include <vector>

#include "blendpaint.h"
#include "colourc.h"
#include "forms.h"
#include "icctest.h"
#include "vmcore.h"
#include "vmdevicekinds.h"
#include "vmembed.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

using namespace icctest;

// The module with its conversions counted.
int gConversions = 0;
int countingConvert(VmContext* ctx, const iccModule* m, iccProfileSet* set, iccRequest* r) {
    ++gConversions;
    return iccConvert(ctx, m, set, r);
}
const iccModule kCounting = [] {
    iccModule m = *iccLittleCMSModule();
    m.convert = countingConvert;
    return m;
}();

const IODevice kRam[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                         {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
vmtest::JobOptions ramJob() {
    vmtest::JobOptions o;
    o.devices = kRam;
    return o;
}

// Lines of the trace that start with the word.
std::string linesOf(const std::string& trace, const std::string& word) {
    std::string out;
    size_t at = 0;
    while (at < trace.size()) {
        size_t end = trace.find('\n', at);
        if (end == std::string::npos) end = trace.size();
        const std::string line = trace.substr(at, end - at);
        if (line.compare(0, word.size(), word) == 0) out += line + "\n";
        at = end + 1;
    }
    return out;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

class ColourcTest : public ::testing::Test {
protected:
    explicit ColourcTest(uint32_t deviceFlags = 0) : job(deviceFlags, 7, 200, 200, ramJob()) {
        iccModulePointer = &kCounting;
        putStandardProfiles(ctx());
        EXPECT_EQ(devPush(ctx(), &kDevColourConverter), 0);
        gConversions = 0;
    }
    ~ColourcTest() override { job.job().clearStack(); }
    VmContext* ctx() { return job.ctx(); }
    int applySetup(const std::string& dict) {
        job.job().clearStack();
        job.job().run(dict);
        int32_t out[4];
        const int r = iccApplyProfileSetup(ctx(), vmDictOf(vmArg(ctx(), 0)), &out[0], &out[1], &out[2], &out[3], 0);
        job.job().clearStack();
        return r;
    }
    int control(int code, void* block, size_t size) { return devControl(ctx(), code, block, size); }
    gfxtest::TraceJob job;
};

TEST_F(ColourcTest, ColoursConvertOnceAndCurrentColourIsTheCallers) {
    ASSERT_EQ(applySetup("<< /ProfileSetup (InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc) >>"), 0);
    const std::string trace = job.run("1 0 0 setrgbcolor 0 0 10 10 rectfill 1 0 0 setrgbcolor 0 0 5 5 rectfill");
    EXPECT_EQ(gConversions, 1);
    // The devices below see CMYK: one colour line of family 4.
    const std::string colours = linesOf(trace, "setcolour");
    EXPECT_NE(colours.find("fam=0x4"), std::string::npos) << trace;
    EXPECT_EQ(colours.find("fam=0x3"), std::string::npos) << trace;
    EXPECT_EQ(job.eval("currentcolor"), "1.0 0.0 0.0");
    EXPECT_EQ(job.eval("currentcolorspace 0 get"), "/DeviceRGB");
    // The converted values are Little CMS's (the context's default intent).
    const std::vector<uint8_t> rgb = builtInRGB(), cmyk = builtInCMYK();
    cmsHPROFILE a = cmsOpenProfileFromMem(rgb.data(), cmsUInt32Number(rgb.size()));
    cmsHPROFILE b = cmsOpenProfileFromMem(cmyk.data(), cmsUInt32Number(cmyk.size()));
    cmsHTRANSFORM t = cmsCreateTransform(a, TYPE_RGB_16, b, TYPE_CMYK_16, INTENT_RELATIVE_COLORIMETRIC, 0);
    uint16_t in[3] = {65534, 0, 0}, out[4];  // the device values of red
    cmsDoTransform(t, in, out, 1);
    cmsDeleteTransform(t);
    cmsCloseProfile(a);
    cmsCloseProfile(b);
    char values[64];
    std::snprintf(values, sizeof values, "values=%04x,%04x,%04x,%04x", 65534 - std::min<int>(out[0], 65534),
                  65534 - std::min<int>(out[1], 65534), 65534 - std::min<int>(out[2], 65534),
                  65534 - std::min<int>(out[3], 65534));
    EXPECT_NE(colours.find(values), std::string::npos) << values << "\n" << colours;
    // A new rendering intent converts again.
    gConversions = 0;
    gsCurrent(ctx())->intent = nameSystem(ctx(), SN_Saturation);
    job.run("1 0 0 setrgbcolor 0 0 10 10 rectfill");
    EXPECT_EQ(gConversions, 1);
    job.run("0 0 10 10 rectfill");
    EXPECT_EQ(gConversions, 1);
}

// The page's erase is a colour without a colorant name, white in every
// colorant below: it passes unconverted with its mark, set and painted.
TEST_F(ColourcTest, TheEraseColourPassesWithItsMark) {
    ASSERT_EQ(applySetup("<< /ProfileSetup (InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc) >>"), 0);
    job.run("1 0 0 setrgbcolor 0 0 10 10 rectfill");
    ASSERT_EQ(gConversions, 1);
    gConversions = 0;
    GsState* gs = gsCurrent(ctx());
    const VmValue saved = gs->colour.colorantName;
    gs->colour.colorantName = VM_EMPTY;
    job.trace.clear();
    EXPECT_EQ(devSetColour(ctx(), 0), 0);
    const std::string colours = linesOf(job.trace, "setcolour");
    EXPECT_NE(colours.find("fam=0x3 erase"), std::string::npos) << colours;
    EXPECT_EQ(colours.find("fam=0x4"), std::string::npos) << colours;
    job.run("0 0 5 5 rectfill");
    EXPECT_EQ(gConversions, 0);
    gs->colour.colorantName = saved;
}

TEST_F(ColourcTest, WithoutAReadySetColoursPass) {
    const std::string trace = job.run("1 0 0 setrgbcolor 0 0 10 10 rectfill");
    EXPECT_EQ(gConversions, 0);
    EXPECT_NE(linesOf(trace, "setcolour").find("fam=0x3"), std::string::npos) << trace;
    int32_t answer = 7;
    EXPECT_EQ(control(CC_HAS_MODULE, &answer, 4), 0);
    EXPECT_EQ(answer, 7);  // passed on, not answered
}

TEST_F(ColourcTest, ControlCallsAnswerFromTheSet) {
    ASSERT_EQ(applySetup("<< /ProfileSetup (InputGrey=%ram%gamma.icc;InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc;"
                         "XYZ=%ram%srgb.icc) /BlendingProfileSetup (RGB=%ram%rgb18.icc) >>"),
              0);
    int32_t yes = 0;
    EXPECT_EQ(control(CC_HAS_MODULE, &yes, 4), 0);
    EXPECT_EQ(yes, 1);
    iccProfileData q{};
    EXPECT_EQ(control(0x10A04, &q, sizeof q), 0);  // blend RGB
    EXPECT_EQ(q.channels, 3);
    const int32_t blend = q.index;
    EXPECT_EQ(control(0x10A0A, &q, sizeof q), 0);  // input RGB
    EXPECT_NE(q.index, blend);
    const int32_t rgbIndex = q.index;
    EXPECT_EQ(control(0x10A0C, &q, sizeof q), 0);  // XYZ: the same profile, the same entry
    EXPECT_EQ(q.index, rgbIndex);
    EXPECT_EQ(control(0x10A05, &q, sizeof q), 0);  // blend CMYK falls back to input CMYK: none
    EXPECT_EQ(q.index, -1);
    // An embedded profile: registered once, and made the default RGB input.
    const std::vector<uint8_t> embedded = gammaRGB(2.2);
    iccProfileData add{embedded.data(), int32_t(embedded.size()), 0, 3};
    ASSERT_EQ(control(CC_ADD_PROFILE, &add, sizeof add), 0);
    iccProfileData again{embedded.data(), int32_t(embedded.size()), 0, 3};
    ASSERT_EQ(control(CC_ADD_PROFILE, &again, sizeof again), 0);
    EXPECT_EQ(add.index, again.index);
    ASSERT_EQ(control(CC_DEFAULT_PROFILE, &add, sizeof add), 0);
    EXPECT_EQ(control(0x10A0A, &q, sizeof q), 0);
    EXPECT_EQ(q.index, add.index);
    // A restore drops it and brings the set-up's default back.
    EXPECT_EQ(control(CC_RESTORE, nullptr, 0), 0);
    EXPECT_EQ(control(0x10A0A, &q, sizeof q), 0);
    EXPECT_NE(q.index, add.index);
    std::vector<uint8_t> junk(64, 1);
    iccProfileData bad{junk.data(), int32_t(junk.size()), 0, 3};
    EXPECT_EQ(control(CC_ADD_PROFILE, &bad, sizeof bad), E_rangecheck);
    // Black point modes by name.
    VmValue on = nameFromCString(ctx(), "ON");
    EXPECT_EQ(control(CC_BLACK_POINT, &on, sizeof on), 0);
    VmValue odd = nameFromCString(ctx(), "Sometimes");
    EXPECT_EQ(control(CC_BLACK_POINT, &odd, sizeof odd), E_rangecheck);
    // A conversion request of another device takes the output family.
    uint8_t rgb[3] = {0, 0, 255}, out[4] = {};
    iccRequest r{};
    r.inFamily = 3;
    r.intent = nameSystem(ctx(), SN_Perceptual);
    r.inSamples = rgb;
    r.inBits = 8;
    r.outSamples = out;
    r.outBits = 8;
    r.flags = 1;
    r.count = 1;
    ASSERT_EQ(control(CC_CONVERT, &r, sizeof r), 0);
    EXPECT_EQ(r.outFamily, 4u);
    EXPECT_EQ(r.resultChannels, 4);
    EXPECT_GT(out[0], 128);  // blue takes much cyan
}

TEST_F(ColourcTest, HostHookAndQueries) {
    int32_t answer = 5;
    EXPECT_EQ(control(CC_HOOK_OR_READY, &answer, 4), 0);
    EXPECT_EQ(answer, 0);
    // A hook record is copied; its colorants are the host's.
    VmValue spots[1] = {nameFromCString(ctx(), "HostInk")};
    IccHostHook hook{};
    hook.colorantCount = 1;
    hook.colorants = spots;
    ASSERT_EQ(control(CC_HOST_HOOK, &hook, sizeof hook), 0);
    hook.colorantCount = 0;  // the device keeps its own copy
    EXPECT_EQ(control(CC_HOOK_OR_READY, &answer, 4), 0);
    EXPECT_EQ(answer, 1);
    ASSERT_EQ(applySetup("<< /ProfileSetup (InputRGB=%ram%srgb.icc;OutputFinal=%ram%cmyk.icc) >>"), 0);
    // The final profile removed the hook: its colorant is no longer claimed.
    VmValue claimed = spots[0];
    EXPECT_EQ(control(CC_COLORANT_QUERY, &claimed, sizeof claimed), 0);
    ASSERT_EQ(control(CC_HOST_HOOK, &hook, sizeof hook), 0);
    hook.colorantCount = 1;
    ASSERT_EQ(control(CC_HOST_HOOK, &hook, sizeof hook), 0);
    VmValue ink = spots[0], other = nameFromCString(ctx(), "Other");
    EXPECT_EQ(control(CC_COLORANT_QUERY, &ink, sizeof ink), VM_NOTHANDLED);
    EXPECT_EQ(control(CC_COLORANT_QUERY, &other, sizeof other), 0);
    // An output colorant (the final profile's output is CMYK) is the device's as well.
    VmValue magenta = nameSystem(ctx(), SN_Magenta), red = nameSystem(ctx(), SN_Red);
    EXPECT_EQ(control(CC_COLORANT_QUERY, &magenta, sizeof magenta), VM_NOTHANDLED);
    EXPECT_EQ(control(CC_COLORANT_QUERY, &red, sizeof red), 0);
    int32_t final[2] = {0, 0};
    ASSERT_EQ(control(CC_FINAL_PROFILE, final, sizeof final), 0);
    EXPECT_GE(final[0], 1);
    EXPECT_EQ(final[1], 4);
    iccProfileData q{nullptr, 0, final[0], 0};
    ASSERT_EQ(control(CC_PROFILE_DATA, &q, sizeof q), 0);
    EXPECT_EQ(q.channels, 4);
    EXPECT_EQ(q.size, 0);  // loaded by name: no bytes
    q.index = 77;
    ASSERT_EQ(control(CC_PROFILE_DATA, &q, sizeof q), 0);
    EXPECT_EQ(q.index, -2);
    // Removing the hook (no block).
    ASSERT_EQ(control(CC_HOST_HOOK, nullptr, 0), 0);
    EXPECT_EQ(control(CC_COLORANT_QUERY, &ink, sizeof ink), 0);
}

// Takes images itself and notes the depth and family they arrive with.
std::string gImageSeen;
int captureImageBegin(VmContext*, ImageRecord* image, DeviceNode*) {
    gImageSeen = "bpc=" + std::to_string(image->bitsPerComponent) + " components=" + std::to_string(image->components) +
                 " fam=" + std::to_string(image->colour ? image->colour->family : 0);
    return 0;
}
int captureImageData(VmContext*, ImageRecord*, DeviceNode*) { return 0; }
int captureImageEnd(VmContext*, DeviceNode*) { return 0; }
const DeviceDescriptor kImageCapture = [] {
    DeviceDescriptor d{};
    d.name = "@imagecapture";
    d.flags = DEV_DEPTH_AWARE | DEV_BASE;  // takes 16-bit samples without declaring 16-bit colour
    d.imageBegin = captureImageBegin;
    d.imageData = captureImageData;
    d.imageEnd = captureImageEnd;
    return d;
}();

TEST_F(ColourcTest, RasterFormatChoosesFamilyAndDepth) {
    devPop(ctx());
    ASSERT_EQ(devPush(ctx(), &kImageCapture), 0);
    ASSERT_EQ(devPush(ctx(), &kDevColourConverter), 0);
    ASSERT_EQ(applySetup("<< /ProfileSetup (InputRGB=%ram%srgb.icc;OutputRGB=%ram%rgb18.icc;OutputCMYK=%ram%cmyk.icc;"
                         "OutputGrey=%ram%gray.icc) >>"),
              0);
    struct Case {
        int bpp;
        int result;
        const char* image;
    };
    const Case cases[] = {
        {24, 0, "bpc=8 components=3 fam=3"},  {48, 0, "bpc=16 components=3 fam=3"},
        {32, 0, "bpc=8 components=4 fam=4"},  {64, 0, "bpc=16 components=4 fam=4"},
        {8, 0, "bpc=8 components=1 fam=1"},   {16, 0, "bpc=16 components=1 fam=1"},
        {12, E_configurationerror, nullptr},
    };
    for (const Case& c : cases) {
        uint32_t word = uint32_t(c.bpp) << 23;
        EXPECT_EQ(control(CC_RASTER_FORMAT, &word, sizeof word), c.result) << c.bpp;
        if (!c.image) continue;
        gImageSeen.clear();
        job.run("/DeviceRGB setcolorspace << /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] "
                "/DataSource <ff0000 0000ff> /ImageMatrix [2 0 0 1 0 0] >> image");
        EXPECT_EQ(gImageSeen, c.image) << c.bpp;
    }
}

class DeepColourcTest : public ColourcTest {
protected:
    DeepColourcTest() : ColourcTest(DEV_DEPTH_AWARE) {}
};

TEST_F(DeepColourcTest, EightBitRasterTakesSixteenWhenADeviceBelowDeclaresIt) {
    ASSERT_EQ(applySetup("<< /ProfileSetup (InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc) >>"), 0);
    uint32_t word = 32u << 23;
    ASSERT_EQ(control(CC_RASTER_FORMAT, &word, sizeof word), 0);
    const std::string trace =
        job.run("/DeviceRGB setcolorspace << /ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] "
                "/DataSource <ff0000> /ImageMatrix [1 0 0 1 0 0] >> image");
    EXPECT_NE(trace.find("imagebegin kind=1 bpc=16"), std::string::npos) << trace;
}

TEST_F(ColourcTest, SixteenBitRGBImageArrivesAsEightBitCMYK) {
    ASSERT_EQ(applySetup("<< /ProfileSetup (InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc) >>"), 0);
    uint32_t word = 32u << 23;
    ASSERT_EQ(control(CC_RASTER_FORMAT, &word, sizeof word), 0);
    const std::string trace = job.run(
        "/DeviceRGB setcolorspace << /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 16 /Decode [0 1 0 1 0 1] "
        "/DataSource <ffff00000000 00008000ffff> /ImageMatrix [2 0 0 1 0 0] >> image");
    EXPECT_NE(trace.find("imagebegin kind=1 bpc=8 size=2x1 DeviceCMYK fam=0x4"), std::string::npos) << trace;
    // Little CMS on the same samples (the high bytes of what arrives above).
    std::vector<uint16_t> in = {0xffff, 0, 0, 0, 0x8000, 0xffff};
    const std::vector<uint8_t> rgb = builtInRGB(), cmyk = builtInCMYK();
    cmsHPROFILE a = cmsOpenProfileFromMem(rgb.data(), cmsUInt32Number(rgb.size()));
    cmsHPROFILE b = cmsOpenProfileFromMem(cmyk.data(), cmsUInt32Number(cmyk.size()));
    cmsHTRANSFORM t = cmsCreateTransform(a, TYPE_RGB_16, b, TYPE_CMYK_16, INTENT_RELATIVE_COLORIMETRIC, 0);
    uint16_t out[8];
    cmsDoTransform(t, in.data(), out, 2);
    cmsDeleteTransform(t);
    cmsCloseProfile(a);
    cmsCloseProfile(b);
    std::vector<uint8_t> want;
    for (uint16_t v : out) want.push_back(uint8_t(std::min<uint16_t>(v, 65534) >> 8));
    const std::string rows = linesOf(trace, "imagedata");
    // The samples may reach "@colourc" as 8 bits (reduced in front of it) or 16.
    std::vector<uint16_t> in8 = {0xff * 257, 0, 0, 0, 0x80 * 257, 0xff * 257};
    a = cmsOpenProfileFromMem(rgb.data(), cmsUInt32Number(rgb.size()));
    b = cmsOpenProfileFromMem(cmyk.data(), cmsUInt32Number(cmyk.size()));
    t = cmsCreateTransform(a, TYPE_RGB_16, b, TYPE_CMYK_16, INTENT_RELATIVE_COLORIMETRIC, 0);
    cmsDoTransform(t, in8.data(), out, 2);
    cmsDeleteTransform(t);
    cmsCloseProfile(a);
    cmsCloseProfile(b);
    std::vector<uint8_t> want8;
    for (uint16_t v : out) want8.push_back(uint8_t(std::min<uint16_t>(v, 65534) >> 8));
    EXPECT_TRUE(rows.find(hex(want)) != std::string::npos || rows.find(hex(want8)) != std::string::npos)
        << rows << hex(want);
}

// An image that reaches the converter with a colour key (its key names
// samples of its own space) passes unconverted; a 16-bit one meeting a device
// of 8-bit samples, and any image without a key, is converted.
TEST_F(ColourcTest, ColourKeyedImagesPassUnconverted) {
    ASSERT_EQ(applySetup("<< /ProfileSetup (InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc) >>"), 0);
    uint32_t word = 32u << 23;
    ASSERT_EQ(control(CC_RASTER_FORMAT, &word, sizeof word), 0);
    job.run("/DeviceRGB setcolorspace");
    static const int32_t key[3] = {0, 0, 0};
    const struct {
        const int32_t* key;
        int bits;
        const char* begins;
    } cases[] = {
        {key, 8, "imagebegin kind=1 bpc=8 size=2x1 DeviceRGB"},
        {nullptr, 8, "imagebegin kind=1 bpc=8 size=2x1 DeviceCMYK"},
        {key, 16, "imagebegin kind=1 bpc=8 size=2x1 DeviceCMYK"},
    };
    for (const auto& c : cases) {
        ImageRecord r{};
        r.kind = 1;
        r.bitsPerComponent = c.bits;
        r.components = 3;
        r.width[0] = 2;
        r.rows[0] = 1;
        r.colour = &job.gs()->colour;
        const float m[6] = {1, 0, 0, 1, 0, 0};
        std::memcpy(r.matrix, m, sizeof m);
        r.orientation = 1;
        r.intent = VM_NULL;
        r.colourKey = c.key;
        job.trace.clear();
        ASSERT_EQ(devImageBegin(ctx(), &r), 0);
        EXPECT_EQ(devImageEnd(ctx()), 0);
        EXPECT_NE(job.trace.find(c.begins), std::string::npos) << c.bits << "\n" << job.trace;
    }
}

TEST_F(ColourcTest, GrayOutputNeedsAnOutputGreyProfile) {
    ASSERT_EQ(applySetup("<< /ProfileSetup (InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc) >>"), 0);
    PageDeviceRecord pd{};
    pd.colourModel = 2;
    PageDeviceRecord* own = gsCurrent(ctx())->pd;
    gsCurrent(ctx())->pd = &pd;
    EXPECT_EQ(control(CC_PAGE_DEVICE, nullptr, 0), E_configurationerror);
    EXPECT_EQ(job.eval("$error /errorinfo get aload pop"), "/OutputGrey (Missing profile specification)");
    pd.flags = PD_GRAY_AS_CMYK;  // gray rendered as CMYK needs none
    EXPECT_EQ(control(CC_PAGE_DEVICE, nullptr, 0), 0);
    pd.flags = 0;
    pd.colourModel = 1;
    EXPECT_EQ(control(CC_PAGE_DEVICE, nullptr, 0), 0);
    gsCurrent(ctx())->pd = own;
}

// Captures the blends that reach the device below "@colourc".
std::vector<uint8_t> gBlendSamples;
std::vector<float> gBlendGeometry;
uint32_t gBlendFamily = 0;
int captureBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                 const void* geometry, int bits, DeviceNode* node) {
    gBlendFamily = colour ? colour->family : 0;
    gBlendGeometry.clear();
    if (geometry) gBlendGeometry.assign(static_cast<const float*>(geometry), static_cast<const float*>(geometry) + 6);
    gBlendSamples.assign(static_cast<const uint8_t*>(data),
                         static_cast<const uint8_t*>(data) + size_t(count) * (colour ? (colour->family & 31) : 1));
    return devForwardLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, node->next);
}
const DeviceDescriptor kCapture = [] {
    DeviceDescriptor d{};
    d.name = "@blendcapture";
    d.linearBlend = captureBlend;
    return d;
}();

const uint8_t kBlendRGB[6] = {255, 0, 0, 0, 0, 255};
// The same two colours in the float form: start and step per component.
const float kBlendRamp[6] = {1, -1, 0, 0, 0, 1};
int gBlendBits = 8;
int gBlendFormat = 8;
int opTestBlend(VmContext* ctx, VmOperator*) {
    ColourRecord c{};
    c.family = FAM_RGB;
    c.space = nameSystem(ctx, SN_DeviceRGB);
    c.colorantName = c.pattern = c.attributes = VM_NULL;
    c.profileIndex = -1;
    static const uint16_t rgb16[6] = {255 * 257, 0, 0, 0, 0, 255 * 257};
    const void* data = gBlendFormat != 8 ? static_cast<const void*>(kBlendRamp)
                       : gBlendBits == 16 ? static_cast<const void*>(rgb16)
                                          : kBlendRGB;
    return devLinearBlend(ctx, data, 2, gBlendFormat, &c, 0, nullptr, gBlendBits);
}

// A blend whose matrix is gone once the operator returns, as a caller's matrix
// on its stack is.
int opTestBlendMatrix(VmContext* ctx, VmOperator*) {
    ColourRecord c{};
    c.family = FAM_RGB;
    c.space = nameSystem(ctx, SN_DeviceRGB);
    c.colorantName = c.pattern = c.attributes = VM_NULL;
    c.profileIndex = -1;
    static float matrix[6];
    const float m[6] = {2, 0, 0, 3, 10, 20};
    std::copy(m, m + 6, matrix);
    const int r = devLinearBlend(ctx, kBlendRGB, 2, 8, &c, 0, matrix, 8);
    std::fill(matrix, matrix + 6, -1.0f);
    return r;
}

TEST_F(ColourcTest, TheBlendStepKeepsItsOwnMatrix) {
    devPop(ctx());
    ASSERT_EQ(devPush(ctx(), &kCapture), 0);
    ASSERT_EQ(devPush(ctx(), &kDevColourConverter), 0);
    ASSERT_EQ(applySetup("<< /ProfileSetup (InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc) >>"), 0);
    ASSERT_EQ(vmDefineHostOperator(ctx(), "testblendmatrix", opTestBlendMatrix, 0), 0);
    gBlendSamples.clear();
    job.run("testblendmatrix");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_EQ(gBlendFamily, 4u);  // converted, so it went through the step
    EXPECT_EQ(gBlendGeometry, (std::vector<float>{2, 0, 0, 3, 10, 20}));
}

TEST_F(ColourcTest, RGBBlendReachesCMYKOutputThroughTheBlendStep) {
    devPop(ctx());
    ASSERT_EQ(devPush(ctx(), &kCapture), 0);
    ASSERT_EQ(devPush(ctx(), &kDevColourConverter), 0);
    ASSERT_EQ(applySetup("<< /ProfileSetup (InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc) >>"), 0);
    ASSERT_EQ(vmDefineHostOperator(ctx(), "testblend", opTestBlend, 0), 0);
    gBlendSamples.clear();
    gBlendBits = 8;
    const std::string trace = job.run("testblend");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_EQ(gBlendFamily, 4u);
    ASSERT_EQ(gBlendSamples.size(), 8u);
    const std::vector<uint8_t> rgb(kBlendRGB, kBlendRGB + 6);
    // Image-sample conversion of the same two colours.
    const std::vector<uint8_t> srgb = builtInRGB(), cmyk = builtInCMYK();
    cmsHPROFILE a = cmsOpenProfileFromMem(srgb.data(), cmsUInt32Number(srgb.size()));
    cmsHPROFILE b = cmsOpenProfileFromMem(cmyk.data(), cmsUInt32Number(cmyk.size()));
    cmsHTRANSFORM t = cmsCreateTransform(a, TYPE_RGB_16, b, TYPE_CMYK_16, INTENT_RELATIVE_COLORIMETRIC, 0);
    uint16_t in[6], out[8];
    for (int i = 0; i < 6; ++i) in[i] = uint16_t(rgb[size_t(i)] * 257);
    cmsDoTransform(t, in, out, 2);
    cmsDeleteTransform(t);
    cmsCloseProfile(a);
    cmsCloseProfile(b);
    std::vector<uint8_t> want;
    for (uint16_t v : out) want.push_back(uint8_t(std::min<uint16_t>(v, 65534) >> 8));
    EXPECT_EQ(gBlendSamples, want);
    EXPECT_NE(trace.find("linearblend count=2 format=8 bits=8 fam=0x4"), std::string::npos) << trace;
    // The float form converts the colours it describes, handed down as bytes.
    gBlendFormat = 0;
    gBlendSamples.clear();
    job.run("testblend");
    gBlendFormat = 8;
    EXPECT_EQ(job.lastError(), "");
    EXPECT_EQ(gBlendSamples, want);
    // 16-bit samples of the same colours convert alike, handed down as bytes
    // (read as bytes they were other colours).
    gBlendBits = 16;
    gBlendSamples.clear();
    job.run("testblend");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_EQ(gBlendSamples, want);
    // Other depths wait for the sample unpacker.
    gBlendBits = 4;
    job.run("{ testblend } stopped pop");
    gBlendBits = 8;
    EXPECT_EQ(job.job().errorEntry("errorname"), "/unimplemented");
}

// CMYK ramps from cyan to yellow in five steps (start and increment per
// component), and the same ramp as the sample unpacker packs it.
const float kCmykRamp[8] = {1, -0.25f, 0, 0, 0, 0.25f, 0, 0};
int gRampFormat = BLEND_HSB_DOWN;
int gRampBits = 8;
bool gRampPacked = false;
int opTestRamp(VmContext* ctx, VmOperator*) {
    ColourRecord c{};
    c.family = FAM_CMYK;
    c.space = nameSystem(ctx, SN_DeviceCMYK);
    c.colorantName = c.pattern = c.attributes = VM_NULL;
    c.profileIndex = -1;
    if (!gRampPacked) return devLinearBlend(ctx, kCmykRamp, 5, gRampFormat, &c, 1, nullptr, gRampBits);
    int count = 5;
    const uint8_t* packed = nullptr;
    bool owned = false;
    if (int e = colourConvertSamples(ctx, kCmykRamp, gRampFormat, &c, &count, 1, &packed, &owned, nullptr, 8)) return e;
    const int r = devLinearBlend(ctx, packed, count, BLEND_PACKED, &c, 1, nullptr, 8);
    if (owned) memFree(ctx, const_cast<uint8_t*>(packed));
    return r;
}

// Every ramp form, HSB ones among them, at 8 and 16 bits: converted as the
// packed ramp the sample unpacker makes of it, handed down as bytes.
TEST_F(ColourcTest, RampFormsConvertAsTheirUnpackedSamples) {
    devPop(ctx());
    ASSERT_EQ(devPush(ctx(), &kCapture), 0);
    ASSERT_EQ(devPush(ctx(), &kDevColourConverter), 0);
    ASSERT_EQ(applySetup("<< /ProfileSetup (InputRGB=%ram%srgb.icc;InputCMYK=%ram%cmyk.icc;OutputCMYK=%ram%cmyk.icc) >>"), 0);
    ASSERT_EQ(vmDefineHostOperator(ctx(), "testramp", opTestRamp, 0), 0);
    for (const int format : {BLEND_LINEAR, BLEND_LOG, BLEND_HELD, BLEND_HSB_DOWN, BLEND_HSB_DOWN_HELD, BLEND_HSB_UP,
                             BLEND_HSB_UP_HELD, BLEND_MIRRORED})
        for (const int bits : {8, 16}) {
            SCOPED_TRACE("format " + std::to_string(format) + " at " + std::to_string(bits));
            gRampFormat = format;
            gRampBits = bits;
            gRampPacked = true;
            gBlendSamples.clear();
            job.run("testramp");
            ASSERT_EQ(job.lastError(), "");
            const std::vector<uint8_t> want = gBlendSamples;
            ASSERT_EQ(want.size(), 20u);
            gRampPacked = false;
            gBlendSamples.clear();
            gBlendFamily = 0;
            const std::string trace = job.run("testramp");
            EXPECT_EQ(job.lastError(), "");
            EXPECT_EQ(gBlendFamily, 4u);
            EXPECT_EQ(gBlendSamples, want);
            EXPECT_NE(trace.find("linearblend count=5 format=8 bits=8 fam=0x4"), std::string::npos) << trace;
        }
    gRampPacked = false;
}

class SeparatedColourcTest : public ColourcTest {
protected:
    SeparatedColourcTest() {
        // Separations of the page device: the process colorants and two spots.
        const char* names[] = {"Cyan", "Magenta", "Yellow", "Black", "Spot1", "Spot2"};
        for (int i = 0; i < 6; ++i) separations[i] = nameFromCString(ctx(), names[i]);
        separations[6] = 0;
        pd.separations = separations;
        own = gsCurrent(ctx())->pd;
        gsCurrent(ctx())->pd = &pd;
        gsCurrent(ctx())->processModel = 16 | 4;
    }
    ~SeparatedColourcTest() override { gsCurrent(ctx())->pd = own; }
    // Process colours converted on separated 8-bit output: the input CMYK
    // profile is the output's under other bytes (the preferred-CMM field), a
    // transform of its own, not a copy.
    void correctProcessColours() {
        std::vector<uint8_t> other = builtInCMYK();
        other[4] ^= 0x20;
        putFile(ctx(), "%ram%cmyk2.icc", other);
        ASSERT_EQ(applySetup("<< /ProfileSetup (InputCMYK=%ram%cmyk2.icc;OutputCMYK=%ram%cmyk.icc) >>"), 0);
        uint32_t word = (8u << 23) | (1u << 4);
        ASSERT_EQ(control(CC_RASTER_FORMAT, &word, sizeof word), 0);
    }
    // Little CMS on CMYK bytes (the built-in profile both ways), 16 bits
    // through, bytes out as the converter rounds them.
    static std::vector<uint8_t> correctedCMYK(const std::vector<uint8_t>& samples) {
        const std::vector<uint8_t> cmyk = builtInCMYK();
        cmsHPROFILE a = cmsOpenProfileFromMem(cmyk.data(), cmsUInt32Number(cmyk.size()));
        cmsHPROFILE b = cmsOpenProfileFromMem(cmyk.data(), cmsUInt32Number(cmyk.size()));
        cmsHTRANSFORM t = cmsCreateTransform(a, TYPE_CMYK_16, b, TYPE_CMYK_16, INTENT_RELATIVE_COLORIMETRIC, 0);
        std::vector<uint16_t> in(samples.size()), out(samples.size());
        for (size_t i = 0; i < samples.size(); ++i) in[i] = uint16_t(samples[i] * 257);
        cmsDoTransform(t, in.data(), out.data(), cmsUInt32Number(samples.size() / 4));
        cmsDeleteTransform(t);
        cmsCloseProfile(a);
        cmsCloseProfile(b);
        std::vector<uint8_t> bytes;
        for (uint16_t v : out) bytes.push_back(uint8_t(std::min<uint16_t>(v, 65534) >> 8));
        return bytes;
    }
    PageDeviceRecord pd{};
    PageDeviceRecord* own = nullptr;
    VmValue separations[7];
};

TEST_F(SeparatedColourcTest, DeviceNImageOfListedSpotsKeepsThem) {
    ASSERT_EQ(applySetup("<< /ProfileSetup (InputRGB=%ram%srgb.icc;InputCMYK=%ram%cmyk.icc;OutputCMYK=%ram%cmyk.icc) >>"), 0);
    const std::string trace = job.run(
        "[/DeviceN [/Spot1 /Spot2] /DeviceCMYK {pop pop 0 0 0 0}] setcolorspace "
        "<< /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1] /DataSource <10203040> "
        "/ImageMatrix [2 0 0 1 0 0] >> image");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_NE(trace.find("imagebegin kind=1 bpc=8 size=2x1 [DeviceN ...] fam=0x404"), std::string::npos) << trace;
    EXPECT_NE(trace.find("imagedata rows=0+1 10203040"), std::string::npos) << trace;
    EXPECT_EQ(gConversions, 0);
    // A spot the page does not list is converted through the alternate's profile.
    gConversions = 0;
    const std::string other =
        job.run("[/Separation /Spot9 /DeviceCMYK {dup dup dup}] setcolorspace 0.5 setcolor 0 0 5 5 rectfill");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_GE(gConversions, 1);
    EXPECT_EQ(linesOf(other, "setcolour").find("Separation"), std::string::npos) << other;
    EXPECT_NE(linesOf(other, "setcolour").find("DeviceCMYK fam=0x4"), std::string::npos) << other;
    gConversions = 0;
    const std::string listed = job.run("[/Separation /Spot1 /DeviceCMYK {dup dup dup}] setcolorspace 0.5 setcolor 0 0 5 5 rectfill");
    EXPECT_EQ(gConversions, 0);
    EXPECT_NE(linesOf(listed, "setcolour").find("Separation"), std::string::npos) << listed;
}

}  // namespace

namespace {

int gAfter = 0;
std::string gOutputNames;
int countAfter(VmContext*, void*, const ColourRecord*, const ColourRecord* out, void*, int32_t, int64_t, int32_t) {
    ++gAfter;
    return out && (out->family & FAM_DEVICEN) ? 0 : E_rangecheck;
}
void noteOutput(VmContext*, void*, const ColourRecord* out) {
    for (int i = 0; i < out->colorantCount; ++i) gOutputNames += std::string(nameText(out->names[i]), nameLength(out->names[i])) + " ";
}

TEST_F(SeparatedColourcTest, SeparationOfASeparatedPlateArrivesAsDeviceN) {
    ASSERT_EQ(applySetup("<< /ProfileSetup (InputRGB=%ram%srgb.icc;InputCMYK=%ram%cmyk.icc;OutputCMYK=%ram%cmyk.icc) >>"), 0);
    const char* spot1 = "[/Separation /Spot1 /DeviceCMYK {dup dup dup}] setcolorspace 0.25 setcolor 0 0 5 5 rectfill";
    // Composite output: the device renders the spot as it is.
    EXPECT_NE(linesOf(job.run(spot1), "setcolour").find("Separation"), std::string::npos);
    uint32_t word = (8u << 23) | (1u << 4);  // separated, 8 bits
    ASSERT_EQ(control(CC_RASTER_FORMAT, &word, sizeof word), 0);
    struct Case {
        const char* program;
        const char* colour;  // what the device below is given
        int conversions;
    };
    const Case cases[] = {
        // 0.25 of ink: its inverted value 0.75 x 0xfffe.
        {spot1, "DeviceN fam=0x404 values=bffe", 0},
        {"[/Separation /Spot9 /DeviceCMYK {dup dup dup}] setcolorspace 0.5 setcolor 0 0 5 5 rectfill",
         "DeviceCMYK fam=0x4", 2},  // the initial tint and 0.5
        // A process plate is colour-corrected while ColorCorrectProcessSeparations is on.
        {"[/Separation /Cyan /DeviceCMYK {0 0 0}] setcolorspace 0.5 setcolor 0 0 5 5 rectfill", "DeviceCMYK fam=0x4", 2},
        {"<< /ColorCorrectProcessSeparations false >> setuserparams "
         "[/Separation /Cyan /DeviceCMYK {0 0 0}] setcolorspace 0.5 setcolor 0 0 5 5 rectfill "
         "<< /ColorCorrectProcessSeparations true >> setuserparams",
         "DeviceN fam=0x404", 0},
    };
    for (const Case& k : cases) {
        gConversions = 0;
        const std::string colours = linesOf(job.run(k.program), "setcolour");
        EXPECT_EQ(job.lastError(), "") << k.program;
        EXPECT_NE(colours.find(k.colour), std::string::npos) << k.program << "\n" << colours;
        EXPECT_EQ(gConversions, k.conversions) << k.program << "\n" << colours;
    }
    EXPECT_EQ(job.eval("currentcolorspace 0 get"), "/Separation");
    // An image of the plate keeps its samples under the one-colorant space.
    const std::string image = job.run(
        "[/Separation /Spot2 /DeviceCMYK {dup dup dup}] setcolorspace "
        "<< /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /Decode [0 1] /DataSource <4080> "
        "/ImageMatrix [2 0 0 1 0 0] >> image");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_NE(image.find("imagebegin kind=1 bpc=8 size=2x1 DeviceCMYK fam=0x404"), std::string::npos) << image;
    EXPECT_NE(image.find("imagedata rows=0+1 4080"), std::string::npos) << image;
}

TEST_F(SeparatedColourcTest, HostHookIsToldOfKeptPlates) {
    ASSERT_EQ(applySetup("<< /ProfileSetup (InputCMYK=%ram%cmyk.icc;OutputCMYK=%ram%cmyk.icc) >>"), 0);
    uint32_t word = (8u << 23) | (1u << 4);
    ASSERT_EQ(control(CC_RASTER_FORMAT, &word, sizeof word), 0);
    IccHostHook hook{};
    hook.afterConversion = countAfter;
    hook.outputColour = noteOutput;
    ASSERT_EQ(control(CC_HOST_HOOK, &hook, sizeof hook), 0);
    job.run("[/Separation /Spot2 /DeviceCMYK {dup dup dup}] setcolorspace");
    gAfter = 0;
    gOutputNames.clear();
    job.run("0.5 setcolor 0 0 5 5 rectfill 0 0 4 4 rectfill");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_EQ(gOutputNames, "Spot2 ");
    EXPECT_EQ(gAfter, 3);  // the conversion and the cache hits of both fills
    // The callback's error stops the painting.
    hook.afterConversion = [](VmContext*, void*, const ColourRecord*, const ColourRecord*, void*, int32_t, int64_t,
                              int32_t) { return int(E_limitcheck); };
    ASSERT_EQ(control(CC_HOST_HOOK, &hook, sizeof hook), 0);
    job.run("{ 0.75 setcolor 0 0 5 5 rectfill } stopped pop");
    EXPECT_EQ(job.job().errorEntry("errorname"), "/limitcheck");
    ASSERT_EQ(control(CC_HOST_HOOK, nullptr, 0), 0);
}

}  // namespace

namespace {

// A blend in the graphics state's Separation or DeviceN colour: three tints.
const uint8_t kTints[6] = {0x00, 0x40, 0xff, 0xff, 0x80, 0x00};
int opTintBlend(VmContext* ctx, VmOperator*) {
    return devLinearBlend(ctx, kTints, 3, 8, &gsCurrent(ctx)->colour, 0, nullptr, 8);
}
std::vector<uint8_t> gSpotSamples;
std::string gSpotSpace;
int captureSpotBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                     const void* geometry, int bits, DeviceNode* node) {
    const int c = colourBlendComponents(colour);
    gSpotSamples.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size_t(count) * size_t(c));
    char fam[16];
    std::snprintf(fam, sizeof fam, "0x%x", colour->family);
    gSpotSpace = std::string(fam) + " " + std::to_string(c);
    if (colour->family & FAM_DEVICEN)
        for (int i = 0; i < colour->colorantCount; ++i)
            gSpotSpace += " " + std::string(nameText(colour->names[i]), nameLength(colour->names[i]));
    return devForwardLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, node->next);
}
const DeviceDescriptor kSpotCapture = [] {
    DeviceDescriptor d{};
    d.name = "@spotblendcapture";
    d.linearBlend = captureSpotBlend;
    return d;
}();

// Separation and DeviceN blends through "@colourc" on separated output, as
// their images go: a process plate under forced conversion
// (ColorCorrectProcessSeparations) arrives as CMYK samples converted through
// the profiles, a plate of the device keeps its tints under a one-colorant
// DeviceN, a DeviceN colour of a plate and a corrected process colorant
// becomes a DeviceN of the output colorants and the plate; a spot the page
// does not list passes as it is, for the converters below.
TEST_F(SeparatedColourcTest, SeparationAndDeviceNBlendsConvertAsTheirImages) {
    devPop(ctx());
    ASSERT_EQ(devPush(ctx(), &kSpotCapture), 0);
    ASSERT_EQ(devPush(ctx(), &kDevColourConverter), 0);
    correctProcessColours();
    if (HasFatalFailure()) return;
    ASSERT_EQ(vmDefineHostOperator(ctx(), "tintblend", opTintBlend, 0), 0);
    const std::vector<uint8_t> magenta = correctedCMYK({0, 0x00, 0, 0, 0, 0x40, 0, 0, 0, 0xff, 0, 0});
    struct Case {
        const char* name;
        const char* space;
        std::string given;
        std::vector<uint8_t> samples;
    };
    const Case cases[] = {
        {"a corrected process plate", "[/Separation /Magenta /DeviceCMYK {0 exch 0 0}]", "0x4 4", magenta},
        {"a plate of the device", "[/Separation /Spot1 /DeviceCMYK {dup dup dup}]", "0x404 1 Spot1", {0x00, 0x40, 0xff}},
        {"a plate and a corrected process colorant", "[/DeviceN [/Spot1 /Magenta] /DeviceCMYK {pop 0 0 0}]",
         "0x404 5 Cyan Magenta Yellow Black Spot1", {}},
        {"a spot the page does not list", "[/Separation /Spot9 /DeviceCMYK {dup dup dup}]", "0x104 1", {0x00, 0x40, 0xff}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gSpotSamples.clear();
        gSpotSpace.clear();
        job.run(std::string(c.space) + " setcolorspace tintblend");
        ASSERT_EQ(job.lastError(), "");
        EXPECT_EQ(gSpotSpace, c.given);
        if (!c.samples.empty()) {
            EXPECT_EQ(gSpotSamples, c.samples) << hex(gSpotSamples);
            continue;
        }
        // The DeviceN's plate keeps its tints beside the four output colorants.
        ASSERT_EQ(gSpotSamples.size(), 15u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(gSpotSamples[size_t(i) * 5 + 4], kTints[i * 2]) << i;
    }
}

TEST_F(SeparatedColourcTest, SeparationImageOfACorrectedProcessPlateConverts) {
    correctProcessColours();
    if (HasFatalFailure()) return;
    const std::string trace = job.run(
        "[/Separation /Magenta /DeviceCMYK {0 exch 0 0}] setcolorspace "
        "<< /ImageType 1 /Width 3 /Height 1 /BitsPerComponent 8 /Decode [0 1] /DataSource <0040ff> "
        "/ImageMatrix [3 0 0 1 0 0] >> image");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_NE(trace.find("imagebegin kind=1 bpc=8 size=3x1 DeviceCMYK fam=0x4"), std::string::npos) << trace;
    // Little CMS on the tints in the magenta channel.
    const std::vector<uint8_t> want = correctedCMYK({0, 0x00, 0, 0, 0, 0x40, 0, 0, 0, 0xff, 0, 0});
    EXPECT_NE(linesOf(trace, "imagedata").find(hex(want)), std::string::npos) << trace << hex(want);
    // A plate of the device keeps its samples.
    const std::string plate = job.run(
        "[/Separation /Spot1 /DeviceCMYK {dup dup dup}] setcolorspace "
        "<< /ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [0 1] /DataSource <40> "
        "/ImageMatrix [1 0 0 1 0 0] >> image");
    EXPECT_NE(plate.find("imagedata rows=0+1 40\n"), std::string::npos) << plate;
}

}  // namespace

namespace {

// The colours the device below "@colourc" is given: colorants and tints.
std::string gGiven;
int captureColour(VmContext* ctx, int change, DeviceNode* node) {
    const ColourRecord& c = gsCurrent(ctx)->colour;
    gGiven.clear();
    if ((c.family & FAM_DEVICEN) && c.names && c.tints16)
        for (int i = 0; i < c.colorantCount; ++i) {
            char v[8];
            std::snprintf(v, sizeof v, "=%04x ", c.tints16[i]);
            gGiven += std::string(nameText(c.names[i]), nameLength(c.names[i])) + v;
        }
    return devForwardSetColour(ctx, change, node->next);
}
const DeviceDescriptor kColourCapture = [] {
    DeviceDescriptor d{};
    d.name = "@capturecolour";
    d.setColour = captureColour;
    return d;
}();

TEST_F(SeparatedColourcTest, ForcedDeviceNKeepsItsSpotsBesideTheOutputColorants) {
    correctProcessColours();
    if (HasFatalFailure()) return;
    ASSERT_EQ(devInsertAt(ctx(), &kColourCapture, gsCurrent(ctx())->chain->next), 0);
    // Little CMS on the process tints, as colour values are converted: inverted,
    // so that no ink (0xfffe) is 1.
    auto converted = [](std::vector<uint16_t> cmykInk) {
        const std::vector<uint8_t> cmyk = builtInCMYK();
        cmsHPROFILE a = cmsOpenProfileFromMem(cmyk.data(), cmsUInt32Number(cmyk.size()));
        cmsHPROFILE b = cmsOpenProfileFromMem(cmyk.data(), cmsUInt32Number(cmyk.size()));
        cmsHTRANSFORM t = cmsCreateTransform(a, TYPE_CMYK_16, b, TYPE_CMYK_16, INTENT_RELATIVE_COLORIMETRIC, 0);
        uint16_t out[4];
        cmsDoTransform(t, cmykInk.data(), out, 1);
        cmsDeleteTransform(t);
        cmsCloseProfile(a);
        cmsCloseProfile(b);
        std::string s;
        const char* names[4] = {"Cyan", "Magenta", "Yellow", "Black"};
        for (int i = 0; i < 4; ++i) {
            char v[8];
            std::snprintf(v, sizeof v, "=%04x ", 65534 - std::min<int>(out[i], 65534));
            s += std::string(names[i]) + v;
        }
        return s;
    };
    struct Case {
        const char* program;
        std::string given;
        int conversions;
    };
    // Tints of 0.5 are stored as 0x7fff (0xfffe less the tint).
    const Case cases[] = {
        // Cyan is colour-corrected, Spot1 is a plate of the device: both survive in one DeviceN.
        {"[/DeviceN [/Cyan /Spot1] /DeviceCMYK {pop 0 0 0}] setcolorspace 0.5 0.25 setcolor",
         converted({uint16_t(65535 - 0x7fff), 1, 1, 1}) + "Spot1=bffe ", 2},  // the initial tints and these
        // A spot named twice is kept once; Black and Magenta go to their channels.
        {"[/DeviceN [/Black /Spot2 /Magenta /Spot2] /DeviceCMYK {pop pop pop 0 0 0}] setcolorspace 1 0.5 0.5 0.5 setcolor",
         converted({1, uint16_t(65535 - 0x7fff), 1, uint16_t(65535 - 0)}) + "Spot2=7fff ", 2},
        // Spots only: the device renders them as they are.
        {"[/DeviceN [/Spot1 /Spot2] /DeviceCMYK {pop pop 0 0 0 0}] setcolorspace 0.5 0.25 setcolor", "Spot1=7fff Spot2=bffe ", 0},
    };
    for (const Case& k : cases) {
        gConversions = 0;
        gGiven.clear();
        job.run(k.program + std::string(" 0 0 5 5 rectfill"));
        EXPECT_EQ(job.lastError(), "") << k.program;
        EXPECT_EQ(gGiven, k.given) << k.program;
        EXPECT_EQ(gConversions, k.conversions) << k.program;
        EXPECT_EQ(job.eval("currentcolorspace 0 get"), "/DeviceN");
    }
    // A spot the device lacks: nothing survives, the alternate is converted.
    gGiven.clear();
    const std::string missing =
        job.run("[/DeviceN [/Cyan /Spot9] /DeviceCMYK {pop 0 0 0}] setcolorspace 0.5 0.5 setcolor 0 0 5 5 rectfill");
    EXPECT_EQ(gGiven, "");
    EXPECT_NE(linesOf(missing, "setcolour").find("DeviceCMYK fam=0x4"), std::string::npos) << missing;
}

TEST_F(SeparatedColourcTest, ForcedDeviceNImageKeepsItsSpotSamples) {
    correctProcessColours();
    if (HasFatalFailure()) return;
    // Yellow is colour-corrected, Spot2 and Spot1 are plates of the device.
    const std::string trace = job.run(
        "[/DeviceN [/Spot2 /Yellow /Spot1] /DeviceCMYK {pop exch pop 0 0 3 -1 roll 0}] setcolorspace "
        "<< /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] /DataSource <1040ff 20c000> "
        "/ImageMatrix [2 0 0 1 0 0] >> image");
    EXPECT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_NE(trace.find("imagebegin kind=1 bpc=8 size=2x1 DeviceCMYK fam=0x404"), std::string::npos) << trace;
    // Little CMS on the yellow samples, then the spots' own samples.
    const std::vector<uint8_t> yellow = correctedCMYK({0, 0, 0x40, 0, 0, 0, 0xc0, 0});
    std::vector<uint8_t> want;
    const uint8_t spots[2][2] = {{0x10, 0xff}, {0x20, 0x00}};
    for (int x = 0; x < 2; ++x) {
        want.insert(want.end(), yellow.begin() + x * 4, yellow.begin() + x * 4 + 4);
        want.push_back(spots[x][0]);
        want.push_back(spots[x][1]);
    }
    EXPECT_NE(linesOf(trace, "imagedata").find(hex(want)), std::string::npos) << trace << hex(want);
    // The image's own space is back afterwards.
    EXPECT_EQ(job.eval("currentcolorspace 0 get"), "/DeviceN");
    // Spots alone pass as they are.
    const std::string spots2 = job.run(
        "[/DeviceN [/Spot1 /Spot2] /DeviceCMYK {pop pop 0 0 0 0}] setcolorspace "
        "<< /ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1] /DataSource <1020> "
        "/ImageMatrix [1 0 0 1 0 0] >> image");
    EXPECT_NE(spots2.find("imagedata rows=0+1 1020\n"), std::string::npos) << spots2;
}

// Installs the hook that counts its after-conversion calls (gAfter) and notes
// the colorants it is told of (gOutputNames); clears what was captured.
void installCountingHook(VmContext* ctx) {
    IccHostHook hook{};
    hook.afterConversion = countAfter;
    hook.outputColour = noteOutput;
    ASSERT_EQ(devControl(ctx, CC_HOST_HOOK, &hook, sizeof hook), 0);
    gAfter = 0;
    gOutputNames.clear();
    gGiven.clear();
}
// While a host hook is installed a converted process colour arrives as a
// DeviceN colour of the output colorants holding the converted values, and
// the hook is told of it.
TEST_F(ColourcTest, AHostHookGetsConvertedColoursAsTheOutputColorants) {
    ASSERT_EQ(applySetup("<< /ProfileSetup (InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc) >>"), 0);
    ASSERT_EQ(devInsertAt(ctx(), &kColourCapture, gsCurrent(ctx())->chain->next), 0);
    const std::string plain = linesOf(job.run("1 0 0 setrgbcolor 0 0 5 5 rectfill"), "setcolour");
    unsigned v[4];
    const size_t at = plain.find("values=");
    ASSERT_NE(at, std::string::npos) << plain;
    ASSERT_EQ(std::sscanf(plain.c_str() + at, "values=%x,%x,%x,%x", &v[0], &v[1], &v[2], &v[3]), 4);
    char want[128];
    std::snprintf(want, sizeof want, "Cyan=%04x Magenta=%04x Yellow=%04x Black=%04x ", v[0], v[1], v[2], v[3]);
    installCountingHook(ctx());
    if (HasFatalFailure()) return;
    job.run("0 1 0 setrgbcolor 1 0 0 setrgbcolor 0 0 5 5 rectfill");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_EQ(gGiven, want);
    EXPECT_EQ(gOutputNames, "Cyan Magenta Yellow Black Cyan Magenta Yellow Black ");
    EXPECT_GE(gAfter, 2);
    EXPECT_EQ(job.eval("currentrgbcolor"), "1.0 0.0 0.0");
    ASSERT_EQ(control(CC_HOST_HOOK, nullptr, 0), 0);
}

// A host hook without a profile set: the colour's CMYK values reach the
// output colorants unconverted, and the hook is told.
TEST_F(ColourcTest, AHostHookWithoutAProfileSetGetsTheCmykValues) {
    ASSERT_EQ(devInsertAt(ctx(), &kColourCapture, gsCurrent(ctx())->chain->next), 0);
    installCountingHook(ctx());
    if (HasFatalFailure()) return;
    job.run("0.25 0.5 0.75 0 setcmykcolor 0 0 5 5 rectfill");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_EQ(gConversions, 0);
    EXPECT_EQ(gGiven, "Cyan=bffe Magenta=7fff Yellow=3fff Black=fffe ");
    EXPECT_EQ(gOutputNames, "Cyan Magenta Yellow Black ");
    EXPECT_GE(gAfter, 1);
    ASSERT_EQ(control(CC_HOST_HOOK, nullptr, 0), 0);
    gGiven.clear();
    job.run("0.25 0.5 0.75 0 setcmykcolor 0 0 5 5 rectfill");
    EXPECT_EQ(gGiven, "");
}

// While a host hook is installed, colorants the device renders arrive as a
// DeviceN colour of them with their tints, of which the hook is told; a
// Separation "All" as every output colorant. Without a hook they pass as
// they are.
TEST_F(SeparatedColourcTest, ColorantsTheDeviceRendersArriveAsDeviceNForAHostHook) {
    ASSERT_EQ(applySetup("<< /ProfileSetup (InputCMYK=%ram%cmyk.icc;OutputCMYK=%ram%cmyk.icc) >>"), 0);
    ASSERT_EQ(devInsertAt(ctx(), &kColourCapture, gsCurrent(ctx())->chain->next), 0);
    struct Case {
        const char* space;
        const char* colour;
        const char* hooked;    // what arrives with the hook
        const char* unhooked;  // and without (a DeviceN colour is one as it is)
        const char* told;      // the colorants the hook is told of
    };
    // Tints are stored as 0xfffe less the tint: 0.5 is 7fff, 0.25 bffe.
    const Case cases[] = {
        {"[/Separation /Spot1 /DeviceCMYK {dup dup dup}]", "0.5", "Spot1=7fff ", "", "Spot1 "},
        {"[/Separation /All /DeviceCMYK {dup dup dup}]", "0.25", "Cyan=bffe Magenta=bffe Yellow=bffe Black=bffe ", "",
         "Cyan Magenta Yellow Black "},
        {"[/DeviceN [/Spot1 /Spot2] /DeviceCMYK {pop pop 0 0 0 0}]", "0.5 0.25", "Spot1=7fff Spot2=bffe ",
         "Spot1=7fff Spot2=bffe ", "Spot1 Spot2 "},
    };
    for (const Case& k : cases) {
        for (const bool hooked : {true, false}) {
            IccHostHook hook{};
            hook.afterConversion = countAfter;
            hook.outputColour = noteOutput;
            ASSERT_EQ(hooked ? control(CC_HOST_HOOK, &hook, sizeof hook) : control(CC_HOST_HOOK, nullptr, 0), 0);
            job.run(std::string(k.space) + " setcolorspace");
            gAfter = 0;
            gOutputNames.clear();
            gGiven.clear();
            job.run(std::string(k.colour) + " setcolor 0 0 5 5 rectfill");
            EXPECT_EQ(job.lastError(), "") << k.space;
            EXPECT_EQ(gGiven, hooked ? k.hooked : k.unhooked) << k.space << " hooked " << hooked;
            EXPECT_EQ(gOutputNames, hooked ? k.told : "") << k.space << " hooked " << hooked;
            EXPECT_EQ(gAfter > 0, hooked) << k.space;
        }
    }
}

// A DeviceN colour whose producer marks its leading colorants as process
// colorants converts them even where the device has their plates; its other
// colorants stay spots. Without the mark every plate is the device's.
TEST_F(SeparatedColourcTest, LeadingProcessColorantsOfTheirProducerConvert) {
    correctProcessColours();
    if (HasFatalFailure()) return;
    ASSERT_EQ(devInsertAt(ctx(), &kColourCapture, gsCurrent(ctx())->chain->next), 0);
    job.run("<< /ColorCorrectProcessSeparations false >> setuserparams "
            "[/DeviceN [/Cyan /Magenta /Yellow /Black /Spot1] /DeviceCMYK {pop}] setcolorspace 0.5 0 0 0 0.25 setcolor");
    ASSERT_EQ(job.lastError(), "");
    for (const bool marked : {false, true}) {
        if (marked) gsCurrent(ctx())->colour.family |= FAM_LEADING_PROCESS;
        gConversions = 0;
        gGiven.clear();
        ASSERT_EQ(devForwardSetColour(ctx(), 0, devHead(ctx())), 0);
        EXPECT_EQ(gConversions, marked ? 1 : 0);
        EXPECT_EQ(gGiven.substr(gGiven.size() - 11), "Spot1=bffe ") << gGiven;
        EXPECT_EQ(gGiven.rfind("Cyan=", 0), 0u) << gGiven;
    }
    job.run("<< /ColorCorrectProcessSeparations true >> setuserparams");
}

// The output colorants of separated output follow the page device's
// "SeparationColorNames": the process result goes to each process colorant's
// place in the list. A list that lacks a process colorant among its first
// names (or no list) leaves the natural order; separated output is the
// raster's or a final profile's, not a page device's without one.
TEST_F(SeparatedColourcTest, OutputColorantsFollowThePageDevicesNames) {
    correctProcessColours();
    if (HasFatalFailure()) return;
    ASSERT_EQ(devInsertAt(ctx(), &kColourCapture, gsCurrent(ctx())->chain->next), 0);
    const VmValue ownDevice = gsCurrent(ctx())->pageDevice;
    const std::string program = "[/DeviceN [/Cyan /Spot1] /DeviceCMYK {pop 0 0 0}] setcolorspace 0.5 0.25 setcolor";
    // name=value pairs of what the device below is given.
    auto given = [&](const std::string& names) {
        job.run("/TestDevice << " + (names.empty() ? std::string() : "/SeparationColorNames " + names) + " >> def");
        gsCurrent(ctx())->pageDevice = dictStackLookup(ctx(), nameFromCString(ctx(), "TestDevice"));
        EXPECT_EQ(control(CC_PAGE_DEVICE, nullptr, 0), 0) << names;
        // No final profile: the output is no longer separated until the raster says so.
        gGiven.clear();
        job.run("[/Separation /Spot1 /DeviceCMYK {dup dup dup}] setcolorspace 0.5 setcolor 0 0 5 5 rectfill");
        EXPECT_EQ(gGiven, "") << names;
        uint32_t word = (8u << 23) | (1u << 4);
        EXPECT_EQ(control(CC_RASTER_FORMAT, &word, sizeof word), 0);
        gGiven.clear();
        job.run(program + " 0 0 5 5 rectfill");
        EXPECT_EQ(job.lastError(), "") << names;
        return gGiven;
    };
    const std::string natural = given("[]");
    std::vector<std::string> part;  // Cyan=.. Magenta=.. Yellow=.. Black=.. Spot1=..
    for (size_t at = 0, end; (end = natural.find(' ', at)) != std::string::npos; at = end + 1)
        part.push_back(natural.substr(at, end - at + 1));
    ASSERT_EQ(part.size(), 5u) << natural;
    ASSERT_EQ(part[0].substr(0, 5), "Cyan=");
    struct Case {
        const char* names;
        std::string arrives;
    };
    const Case cases[] = {
        {"", natural},
        {"null", natural},
        {"[/Cyan /Magenta /Spot1 /Spot2]", natural},  // Yellow and Black not among the first four
        {"[/Cyan /Magenta /Yellow /Black /Spot1 /Spot2]", natural},
        {"[/Black /Cyan /Magenta /Yellow /Spot1 /Spot2]", part[3] + part[0] + part[1] + part[2] + part[4]},
        {"[/Yellow /Black /Cyan /Magenta]", part[2] + part[3] + part[0] + part[1] + part[4]},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(given(k.names), k.arrives) << k.names;
    }
    gsCurrent(ctx())->pageDevice = ownDevice;
}

// The process family of a DeviceN colour's colorants is RGB only when its
// first three are Red, Green and Blue each once; Red twice with Green and
// Cyan has none, so nothing is converted and the output colorants take no ink.
TEST_F(SeparatedColourcTest, ColorantsAreRGBOnlyWhenRedGreenAndBlueAreDistinct) {
    VmValue names[9];
    const char* list[] = {"Cyan", "Magenta", "Yellow", "Black", "Red", "Green", "Blue", "Spot1"};
    for (int i = 0; i < 8; ++i) names[i] = nameFromCString(ctx(), list[i]);
    names[8] = 0;
    pd.separations = names;
    correctProcessColours();
    if (HasFatalFailure()) return;
    ASSERT_EQ(devInsertAt(ctx(), &kColourCapture, gsCurrent(ctx())->chain->next), 0);
    struct Case {
        const char* colorants;
        int conversions;
        bool inkless;  // the output colorants take no ink
    };
    const Case cases[] = {
        {"[/Red /Green /Blue /Cyan]", 1, false},
        {"[/Blue /Red /Green /Cyan]", 1, false},
        {"[/Red /Red /Green /Cyan]", 0, true},
    };
    for (const Case& k : cases) {
        job.run(std::string("[/DeviceN ") + k.colorants + " /DeviceCMYK {pop pop pop pop 0 0 0 0}] setcolorspace");
        gConversions = 0;
        gGiven.clear();
        job.run("0.5 0.5 0.5 0.5 setcolor 0 0 5 5 rectfill");
        EXPECT_EQ(job.lastError(), "") << k.colorants;
        EXPECT_EQ(gConversions, k.conversions) << k.colorants << " " << gGiven;
        EXPECT_EQ(gGiven.rfind("Cyan=fffe Magenta=fffe Yellow=fffe Black=fffe ", 0) == 0, k.inkless)
            << k.colorants << " " << gGiven;
    }
}

// A DeviceN colour of more colorants than the stack's list holds takes its
// list from the scratch pool: converted again, before and after memory was
// short (33 frees the pool), it arrives the same.
TEST_F(SeparatedColourcTest, LongColorantListsComeFromThePoolAndSurviveItsRelease) {
    std::vector<VmValue> names;
    std::string colorants = "/Cyan", tints, procs;
    for (const char* n : {"Cyan", "Magenta", "Yellow", "Black"}) names.push_back(nameFromCString(ctx(), n));
    for (int i = 0; i < 69; ++i) {
        const std::string n = "Plate" + std::to_string(i);
        names.push_back(nameFromCString(ctx(), n.c_str()));
        colorants += " /" + n;
    }
    for (int i = 0; i < 70; ++i) tints += i % 2 ? " 0.25" : " 0.5", procs += " pop";
    names.push_back(0);
    pd.separations = names.data();
    correctProcessColours();
    if (HasFatalFailure()) return;
    ASSERT_EQ(devInsertAt(ctx(), &kColourCapture, gsCurrent(ctx())->chain->next), 0);
    const std::string space = "[/DeviceN [" + colorants + "] /DeviceCMYK {" + procs + " 0 0 0 0}] setcolorspace";
    std::string first;
    for (int round = 0; round < 3; ++round) {
        gGiven.clear();
        job.run(space + tints + " setcolor 0 0 5 5 rectfill");
        ASSERT_EQ(job.lastError(), "") << round;
        EXPECT_NE(gGiven.find("Plate68=bffe "), std::string::npos) << gGiven;
        if (round == 0) first = gGiven;
        EXPECT_EQ(gGiven, first) << round;
        if (round == 1) EXPECT_EQ(control(CC_MEMORY, nullptr, 0), 0);
        job.run("0 setgray");
    }
}

TEST_F(SeparatedColourcTest, FinalProfileColoursKeepTheirValuesWhenAsked) {
    ASSERT_EQ(applySetup("<< /ProfileSetup (InputCMYK=%ram%cmyk.icc;OutputFinal=%ram%cmyk.icc) >>"), 0);
    int32_t final[2] = {0, 0};
    ASSERT_EQ(control(CC_FINAL_PROFILE, final, sizeof final), 0);
    ASSERT_GE(final[0], 1);
    struct Case {
        const char* colour;
        const char* param;
        const char* arrives;
    };
    const Case cases[] = {
        // Plates of the device stay plates unless the colour is taken as the output's.
        {"[/DeviceN [/Spot1 /Spot2] /DeviceCMYK {pop pop 0 0 0 1}] setcolorspace 0.5 0.5 setcolor", "false",
         "[DeviceN ...] fam=0x404"},
        {"[/DeviceN [/Spot1 /Spot2] /DeviceCMYK {pop pop 0 0 0 1}] setcolorspace 0.5 0.5 setcolor", "true",
         "DeviceCMYK fam=0x4 values=fffe,fffe,fffe,fffe"},
        // Magenta 0.75 (stored as 0xfffe less the tint) goes to its channel as it is.
        {"[/DeviceN [/Magenta /Spot1] /DeviceCMYK {pop 0.5 exch 0 0}] setcolorspace 0.75 0.25 setcolor", "true",
         "DeviceCMYK fam=0x4 values=fffe,3fff,fffe,fffe"},
    };
    for (const Case& k : cases) {
        job.run(k.colour);
        ASSERT_EQ(job.lastError(), "");
        gsCurrent(ctx())->colour.profileIndex = final[0];
        job.run(std::string("<< /KeepFinalProfileColours ") + k.param + " >> setuserparams");
        job.trace.clear();
        ASSERT_EQ(devForwardSetColour(ctx(), 0, devHead(ctx())), 0);
        EXPECT_NE(linesOf(job.trace, "setcolour").find(k.arrives), std::string::npos) << k.param << "\n" << job.trace;
        EXPECT_EQ(gsCurrent(ctx())->colour.family & FAM_DEVICEN, uint32_t(FAM_DEVICEN));
    }
}

// --- Pattern colours ----------------------------------------------------------------------------

// What the device below the pattern device is asked to fill with: the colour of
// each fill.
std::vector<std::string> gProbeFills;
std::string colourText(const ColourRecord& c) {
    char b[128];
    std::snprintf(b, sizeof b, "fam=%#x pattern=%d values=%04x,%04x,%04x,%04x", unsigned(c.family),
                  vmIsHeap(c.pattern) ? 1 : 0, c.familyValues[0], c.familyValues[1], c.familyValues[2],
                  c.familyValues[3]);
    return b;
}
int probeFill(VmContext* ctx, DeviceNode* node) {
    gProbeFills.push_back(colourText(gsCurrent(ctx)->colour));
    return devForwardFill(ctx, node->next);
}
const DeviceDescriptor kFillProbe = [] {
    DeviceDescriptor d{};
    d.name = "@fillprobe";
    d.fill = probeFill;
    return d;
}();

// A fill of the current path straight through the chain: its answer and the
// colour the graphics state holds right after it.
int gFillAnswer = -1;
std::string gColourAfterFill;
int opChainFill(VmContext* ctx, VmOperator*) {
    GsState* gs = gsCurrent(ctx);
    gFillAnswer = devFill(ctx, gs->path, 0);
    gColourAfterFill = colourText(gs->colour);
    return gFillAnswer;
}

struct FormsFirst {
    FormsFirst() {
        gfxtest::registerOnce();
        formsRegister();  // makepattern and "@pattern", before the job is made
    }
};

// "@colourc" over a probe over the recording device.
class PatternColourcTest : private FormsFirst, public ColourcTest {
protected:
    PatternColourcTest() {
        devPop(ctx());
        EXPECT_EQ(devPush(ctx(), &kFillProbe), 0);
        EXPECT_EQ(devPush(ctx(), &kDevColourConverter), 0);
        EXPECT_EQ(applySetup("<< /ProfileSetup (InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc) >>"), 0);
        EXPECT_EQ(vmDefineHostOperator(ctx(), "chainfill", opChainFill, 0), 0);
        job.run("/P << /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10 "
                "/PaintProc { pop 0 0 5 5 rectfill } >> matrix makepattern def "
                "/Q << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10 "
                "/PaintProc { pop 0 1 0 setrgbcolor 0 0 5 5 rectfill } >> matrix makepattern def");
        EXPECT_EQ(job.lastError(), "");
    }
    std::string chain() {
        std::string names;
        for (DeviceNode* n = gsCurrent(ctx())->chain; n; n = n->next)
            names += std::string(names.empty() ? "" : " ") + (n->desc && n->desc->name ? n->desc->name : "?");
        return names;
    }
    // The colour a plain fill of the colour set by the code reaches the probe with.
    std::string plainFillColour(const std::string& setColour) {
        gProbeFills.clear();
        job.run(setColour + " 0 0 1 1 rectfill");
        EXPECT_EQ(gProbeFills.size(), 1u);
        return gProbeFills.empty() ? "" : gProbeFills[0];
    }
};

TEST_F(PatternColourcTest, UncolouredPatternCellsPaintInTheConvertedColour) {
    const std::string red = plainFillColour("1 0 0 setrgbcolor");
    ASSERT_NE(red.find("fam=0x4 pattern=0"), std::string::npos) << red;
    struct Case {
        const char* what;
        const char* paint;
    };
    const Case cases[] = {
        {"fill", "0 0 20 20 rectfill"},
        {"stroke", "4 setlinewidth newpath 0 0 moveto 20 20 lineto stroke"},
        {"image mask", "gsave 20 20 scale 1 1 true [1 0 0 1 0 0] <80> imagemask grestore"},
    };
    for (const Case& k : cases) {
        job.run("/DeviceGray setcolorspace [/Pattern /DeviceRGB] setcolorspace 1 0 0 P setcolor");
        ASSERT_EQ(job.lastError(), "") << k.what;
        // The pattern device goes below "@colourc": the cells' marks are then
        // painted in the converted colour.
        EXPECT_EQ(chain(), "@colourc @pattern @fillprobe @record") << k.what;
        gProbeFills.clear();
        const std::string trace = job.run(k.paint);
        EXPECT_EQ(job.lastError(), "") << k.what;
        // The pattern's cells, not one flat fill.
        EXPECT_NE(trace.find("control 0x14003"), std::string::npos) << k.what << "\n" << trace;
        EXPECT_GE(gProbeFills.size(), 2u) << k.what;
        for (const std::string& f : gProbeFills) EXPECT_EQ(f, red) << k.what;
        // The caller's colour is back.
        EXPECT_EQ(job.eval("currentcolor pop"), "1.0 0.0 0.0") << k.what;
        EXPECT_EQ(gsCurrent(ctx())->colour.family & (FAM_PATTERN | FAM_COUNT), uint32_t(FAM_PATTERN | 3)) << k.what;
    }
    // A colour of another space takes the pattern device out.
    job.run("/DeviceRGB setcolorspace");
    EXPECT_EQ(chain(), "@colourc @fillprobe @record");
}

TEST_F(PatternColourcTest, AFillWithAPatternAnswersTwoAndRestoresTheCallersColour) {
    const std::string red = plainFillColour("1 0 0 setrgbcolor");
    job.run("[/Pattern /DeviceRGB] setcolorspace 1 0 0 P setcolor");
    const std::string caller = colourText(gsCurrent(ctx())->colour);
    gProbeFills.clear();
    gFillAnswer = -1;
    job.run("newpath 0 0 moveto 20 0 lineto 20 20 lineto 0 20 lineto closepath chainfill");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_EQ(gFillAnswer, VM_PUSHED);
    // While the pattern is painted the state holds the converted colour with the pattern.
    std::string converted = red;
    converted.replace(converted.find("fam=0x4 pattern=0"), 17, "fam=0x804 pattern=1");
    EXPECT_EQ(gColourAfterFill, converted);
    EXPECT_GE(gProbeFills.size(), 2u);
    for (const std::string& f : gProbeFills) EXPECT_EQ(f, red);
    EXPECT_EQ(colourText(gsCurrent(ctx())->colour), caller);
    // A second fill is a cache hit.
    gConversions = 0;
    job.run("0 0 20 20 rectfill");
    EXPECT_EQ(gConversions, 0);
    EXPECT_EQ(colourText(gsCurrent(ctx())->colour), caller);
    // An error while the pattern paints (too many cells) unwinds with the caller's colour.
    job.run("/T << /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 0.01 0.01] /XStep 0.01 /YStep 0.01 "
            "/PaintProc { pop 0 0 0.005 0.005 rectfill } >> matrix makepattern def 1 0 0 T setcolor");
    ASSERT_EQ(job.lastError(), "");
    const std::string tiny = colourText(gsCurrent(ctx())->colour);
    gFillAnswer = -1;
    job.run("{ newpath 0 0 moveto 200 0 lineto 200 200 lineto closepath chainfill } stopped pop");
    EXPECT_EQ(gFillAnswer, VM_PUSHED);
    EXPECT_EQ(job.job().errorEntry("errorname"), "/limitcheck");
    EXPECT_EQ(colourText(gsCurrent(ctx())->colour), tiny);
}

// The current pattern into the chain as a page device without pattern support
// would get it: the pattern device at the head.
int opHeadPattern(VmContext* ctx, VmOperator*) {
    const int r = devSetPatternDevice(ctx, gsCurrent(ctx)->colour.pattern, 0, nullptr);
    return r == VM_NOTHANDLED ? 0 : r;
}

TEST_F(PatternColourcTest, ColouredPatternsTakeThePatternDeviceOutFromBelow) {
    const std::string green = plainFillColour("0 1 0 setrgbcolor");
    // An uncoloured pattern leaves the pattern device below; a coloured one in
    // the same space takes it out and goes on as without "@colourc" (here the
    // recording device takes the pattern).
    job.run("[/Pattern /DeviceRGB] setcolorspace 1 0 0 P setcolor");
    ASSERT_EQ(chain(), "@colourc @pattern @fillprobe @record");
    job.trace.clear();
    job.run("Q setcolor");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_EQ(chain(), "@colourc @fillprobe @record");
    EXPECT_NE(job.trace.find("setcolourspace 0 "), std::string::npos) << job.trace;
    // Painted above "@colourc", its cells' own colours convert.
    ASSERT_EQ(vmDefineHostOperator(ctx(), "headpattern", opHeadPattern, 0), 0);
    job.run("headpattern");
    ASSERT_EQ(chain(), "@pattern @colourc @fillprobe @record");
    gProbeFills.clear();
    job.run("0 0 20 20 rectfill");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_GE(gProbeFills.size(), 2u);
    for (const std::string& f : gProbeFills) EXPECT_EQ(f, green);
}

TEST_F(PatternColourcTest, WithoutAReadySetPatternColoursPass) {
    devPop(ctx());
    ASSERT_EQ(devPush(ctx(), &kDevColourConverter), 0);  // holds no set
    job.run("[/Pattern /DeviceRGB] setcolorspace 1 0 0 P setcolor");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_EQ(chain(), "@colourc @fillprobe @record");
    gProbeFills.clear();
    job.run("0 0 20 20 rectfill");
    ASSERT_EQ(gProbeFills.size(), 1u);
    EXPECT_NE(gProbeFills[0].find("fam=0x803 pattern=1"), std::string::npos) << gProbeFills[0];
    EXPECT_EQ(gConversions, 0);
}

}  // namespace

namespace {

// Under overprint simulation the converted colour carries the overprint
// marker (with the channels the caller's colour leaves), and the devices
// below are told of it (control 0x10A0F) before the colour; without
// simulation neither.
TEST_F(ColourcTest, OverprintSimulationMarksAndTellsTheConvertedColour) {
    ASSERT_EQ(applySetup("<< /ProfileSetup (InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc) >>"), 0);
    for (const bool simulate : {false, true}) {
        job.run(std::string("<< /SimulateOverprint ") + (simulate ? "true" : "false") + " >> setuserparams");
        const std::string trace = job.run(std::string("true setoverprint ") + (simulate ? "0 1 0" : "1 0 0") +
                                          " setrgbcolor 0 0 10 10 rectfill");
        ASSERT_EQ(job.lastError(), "") << trace;
        size_t notices = 0;
        for (size_t at = trace.find("control 0x10a0f"); at != std::string::npos; at = trace.find("control 0x10a0f", at + 1))
            ++notices;
        EXPECT_EQ(notices, simulate ? 1u : 0u) << trace;
        const std::string colours = linesOf(trace, "setcolour");
        unsigned fam = 0;
        const size_t f = colours.rfind("fam=0x");
        ASSERT_NE(f, std::string::npos) << trace;
        std::sscanf(colours.c_str() + f, "fam=0x%x", &fam);
        EXPECT_EQ((fam & 0x40000u) != 0, simulate) << colours;
        EXPECT_EQ(fam & 0xFFu, 4u) << colours;
        if (simulate) EXPECT_LT(trace.find("control 0x10a0f"), trace.rfind("setcolour")) << trace;
    }
    job.run("<< /SimulateOverprint false >> setuserparams false setoverprint");
}

// Images under overprint simulation: a colour image's converted space
// carries the overprint marker; an image mask tells the devices of the
// caller's colour before its image begins (the image step tells a colour
// image's own colour, so the converter does not tell it again); without
// simulation neither is marked or told.
TEST_F(ColourcTest, OverprintSimulationOfImagesAndImageMasks) {
    ASSERT_EQ(applySetup("<< /ProfileSetup (InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc) >>"), 0);
    struct Case {
        const char* what;
        const char* job;
        const char* begin;  // the image's begin line
    };
    const Case cases[] = {
        {"colour image", "/DeviceRGB setcolorspace 2 1 8 [2 0 0 1 0 0] <ff000000ff00> false 3 colorimage",
         "imagebegin kind=1"},
        {"image mask", "0 1 0 setrgbcolor 8 1 true [8 0 0 1 0 0] <f0> imagemask", "imagebegin kind=0"},
    };
    for (const Case& k : cases)
        for (const bool simulate : {false, true}) {
            SCOPED_TRACE(std::string(k.what) + (simulate ? " simulated" : ""));
            job.run(std::string("<< /SimulateOverprint ") + (simulate ? "true" : "false") + " >> setuserparams");
            job.run("true setoverprint 0.2 0.4 0.6 setrgbcolor");
            const std::string trace = job.run(k.job);
            ASSERT_EQ(job.lastError(), "") << trace;
            const size_t begin = trace.find(k.begin);
            ASSERT_NE(begin, std::string::npos) << trace;
            // Between the colour's last setting and the image: told once when simulated, whoever tells it.
            const size_t set = trace.rfind("setcolour", begin);
            size_t notices = 0;
            for (size_t at = trace.find("control 0x10a0f", set == std::string::npos ? 0 : set); at < begin;
                 at = trace.find("control 0x10a0f", at + 1))
                ++notices;
            EXPECT_EQ(notices, simulate ? 1u : 0u) << trace;
            if (std::string(k.begin) == "imagebegin kind=1") {
                unsigned fam = 0;
                const size_t f = trace.find("fam=0x", begin);
                ASSERT_NE(f, std::string::npos) << trace;
                std::sscanf(trace.c_str() + f, "fam=0x%x", &fam);
                EXPECT_EQ(fam & 0xFFu, 4u) << trace;
                EXPECT_EQ((fam & 0x40000u) != 0, simulate) << trace;
            }
        }
    job.run("<< /SimulateOverprint false >> setuserparams false setoverprint");
}

// The PDF reader's question what the chain wants (0x10981): the device asks
// for page-start notices (bit 0 of the second word) while its set is ready.
TEST_F(ColourcTest, RequestsAskForPageStartNotices) {
    uint32_t words[3] = {0, 0, 0};
    EXPECT_EQ(control(0x10981, words, sizeof words), 0);
    EXPECT_EQ(words[1] & 1u, 0u);
    ASSERT_EQ(applySetup("<< /ProfileSetup (InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc) >>"), 0);
    uint32_t again[3] = {0, 0, 0};
    EXPECT_EQ(control(0x10981, again, sizeof again), 0);
    EXPECT_EQ(again[1] & 1u, 1u);
    EXPECT_EQ(again[0], 0u);
}

}  // namespace
