// "@newfdn" over the recording device: the six-channel conversions, the
// targets built from SeparationColorNames, colours and images in the output's
// DeviceN space.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "devnewfdn.h"
#include "gfxtest.h"
#include "pagedevice.h"
#include "vmcore.h"
#include "vmembed.h"
#include "witness.h"

namespace {

gfxtest::TraceJob* gJob = nullptr;
const DeviceDescriptor kDeep = witness::make(true);
const DeviceDescriptor kShallow = witness::make(false);

// The recorder as a separating output device that keeps its SeparationColorNames.
VmValue sepCtor(VmContext* ctx, const char*) {
    DevRecordOptions ro = gJob->options;
    ro.flags |= DEV_PAGE;
    devRecordSetOptions(ctx, &ro);
    if (int e = devSetBase(ctx, devFindDescriptor(ctx, "@record"))) return VmValue(e);
    const VmValue d = pageNewDevice(ctx, 100, 100, 72, 72, 7, 4);
    if (!vmIsCode(d)) pageRecordOf(d)->pageFlags |= PDF_SEP_NAMES_HONOURED;
    return d;
}

const char* const kSeven = "/Black /Cyan /Magenta /Yellow /LightCyan /LightMagenta /Spot";

class NewFdnTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pageRegisterOutputDevice("nfsep", sepCtor); }
    void SetUp() override {
        job = new gfxtest::TraceJob();
        gJob = job;
        witness::seen.clear();
    }
    void TearDown() override {
        delete job;
        job = gJob = nullptr;
    }
    void renew() {
        TearDown();
        SetUp();
    }
    // Selects the device, puts the witness and "@newfdn" above it and sends
    // the page-device notice that builds the targets: its answer.
    int open(const std::string& list = kSeven, bool deep = false) {
        job->run("<< /OutputDevice (nfsep) /Separations true /ProcessColorModel /DeviceCMYK /SeparationColorNames [" +
                 list + "] >> setpagedevice");
        EXPECT_EQ(job->lastError(), "");
        if (int e = devPush(job->ctx(), deep ? &kDeep : &kShallow)) return e;
        if (int e = devPush(job->ctx(), devFindDescriptor(job->ctx(), "@newfdn"))) return e;
        return devControl(job->ctx(), 5, nullptr, 0);
    }
    std::string paint(const std::string& code) {
        witness::seen.clear();
        job->run(code);
        EXPECT_EQ(job->lastError(), "") << code;
        return witness::seen;
    }
    gfxtest::TraceJob* job = nullptr;
};

TEST(NewFdnConversion, SamplesByTable) {
    struct Case {
        int components;
        std::vector<uint32_t> in;
        int bits;
        std::vector<uint32_t> want;  // K C M Y LC LM
    };
    const Case cases[] = {
        {3, {255, 255, 255}, 8, {0, 0, 0, 0, 0, 0}},
        {3, {200, 255, 255}, 8, {0, 0, 0, 0, 220, 0}},
        {3, {0, 0, 0}, 8, {255, 0, 0, 0, 0, 0}},
        {3, {0, 255, 255}, 8, {0, 255, 0, 0, 0, 0}},
        {4, {100, 30, 0, 10}, 8, {10, 100, 0, 0, 0, 120}},
        {4, {63, 64, 5, 6}, 8, {6, 0, 64, 5, 252, 0}},
        {1, {55}, 8, {200, 0, 0, 0, 0, 0}},
        // 16-bit samples compare against the whole threshold.
        {3, {0xC800, 0xFFFF, 0xFFFF}, 16, {0, 0, 0, 0, 0xDFFC, 0}},
        {4, {0x4000, 0x3FFF, 0, 0}, 16, {0, 0x4000, 0, 0, 0, 0xFFFC}},
    };
    for (const Case& c : cases) {
        uint32_t out[6];
        newfdnConvertSamples(c.components, c.in.data(), c.bits, kNewFdnThresholdLow, out);
        EXPECT_EQ(std::vector<uint32_t>(out, out + 6), c.want) << c.components << " " << c.in[0] << " " << c.bits;
    }
}

TEST(NewFdnConversion, ColourValuesByTable) {
    struct Case {
        int components;
        std::vector<uint16_t> in;
        int mode1;
        std::vector<uint16_t> want;  // K C M Y LC LM
    };
    const Case cases[] = {
        {1, {0x8000}, 0, {0x8000, 0xfffe, 0xfffe, 0xfffe, 0xfffe, 0xfffe}},
        {1, {0x8000}, 1, {0x8000, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}},
        // Red: magenta and yellow ink.
        {3, {0xfffe, 0, 0}, 0, {0xfffe, 0xfffe, 0, 0, 0xfffe, 0xfffe}},
        // A little cyan goes to the light ink at four times its amount.
        {3, {0xf000, 0xfffe, 0xfffe}, 0, {0xfffe, 0xfffe, 0xfffe, 0xfffe, 0xfffe - 4 * 0x0ffe, 0xfffe}},
        {4, {0xf000, 0x1000, 0xfffe, 0x2000}, 0, {0x2000, 0xfffe, 0x1000, 0xfffe, 0xfffe - 4 * 0x0ffe, 0xfffe}},
    };
    for (const Case& c : cases) {
        uint16_t out[6];
        newfdnConvertValues(c.components, c.in.data(), c.mode1, kNewFdnThresholdHigh, out);
        EXPECT_EQ(std::vector<uint16_t>(out, out + 6), c.want) << c.components << " " << c.in[0];
    }
}

TEST_F(NewFdnTest, TheSeparationListMustHoldSixToFourThousandNinetySixNames) {
    EXPECT_EQ(open("/Black /Cyan /Magenta /Yellow /LightCyan"), E_configurationerror);
    renew();
    EXPECT_EQ(open(""), E_configurationerror);
    renew();
    std::string many = kSeven;
    for (int i = 0; i < 4090; ++i) many += " /S" + std::to_string(i);
    EXPECT_EQ(open(many), E_configurationerror);
    renew();
    // Strings name colourants too.
    EXPECT_EQ(open("(Black) /Cyan /Magenta /Yellow /LightCyan /LightMagenta"), 0);
    EXPECT_EQ(paint("0 setgray 0 0 10 10 rectfill"),
              "fill DeviceN Black=0000 Cyan=fffe Magenta=fffe Yellow=fffe LightCyan=fffe LightMagenta=fffe\n");
    renew();
    EXPECT_EQ(open(kSeven), 0);
}

// The page's erase (the current colour marked as erase, as devErasePage
// paints it) goes down unconverted, whatever the current colour: the page
// device paints it white. The colour after it is converted again.
TEST_F(NewFdnTest, TheEraseGoesDownUnconverted) {
    ASSERT_EQ(open(), 0);
    for (const char* colour : {"0 setgray", "0.2 0.4 0.9 setrgbcolor", "0.1 0.2 0.3 0.4 setcmykcolor"}) {
        SCOPED_TRACE(colour);
        const std::string before = paint(std::string(colour) + " 0 0 10 10 rectfill");
        EXPECT_EQ(before.substr(0, 13), "fill DeviceN ");
        GsState* gs = gsCurrent(job->ctx());
        const VmValue name = gs->colour.colorantName;
        gs->colour.colorantName = VM_EMPTY;
        ASSERT_EQ(devSetColour(job->ctx(), 0), 0);
        EXPECT_EQ(paint("0 0 10 10 rectfill").substr(0, 9), "fill fam=");
        gs->colour.colorantName = name;
        ASSERT_EQ(devSetColour(job->ctx(), 0), 0);
        EXPECT_EQ(paint("0 0 10 10 rectfill"), before);
    }
}

TEST_F(NewFdnTest, ColoursGoDownInTheSixColourSpace) {
    ASSERT_EQ(open(), 0);
    struct Case {
        const char* code;
        const char* want;
    };
    static const Case cases[] = {
        {"0 setgray", "fill DeviceN Black=0000 Cyan=fffe Magenta=fffe Yellow=fffe LightCyan=fffe LightMagenta=fffe\n"},
        {"1 0 0 setrgbcolor",
         "fill DeviceN Black=fffe Cyan=fffe Magenta=0000 Yellow=0000 LightCyan=fffe LightMagenta=fffe\n"},
        {"0 0 0 1 setcmykcolor",
         "fill DeviceN Black=0000 Cyan=fffe Magenta=fffe Yellow=fffe LightCyan=fffe LightMagenta=fffe\n"},
        // A spot the page device separates passes as it is.
        {"[/Separation /Spot /DeviceCMYK {pop 0 0 0 1}] setcolorspace 1 setcolor", "fill fam=0x104\n"},
        // Process colourants with a spot: the six and the spot.
        {"[/DeviceN [/Cyan /Magenta /Yellow /Black /Spot] /DeviceCMYK {pop}] setcolorspace 0 0 0 1 1 setcolor",
         "fill DeviceN Black=0000 Cyan=fffe Magenta=fffe Yellow=fffe LightCyan=fffe LightMagenta=fffe Spot=0000\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(paint(std::string(c.code) + " 0 0 10 10 rectfill"), c.want) << c.code;
    // With overprint in mode 1 the channels gray leaves alone are not painted.
    EXPECT_EQ(paint("true setoverprint true setoverprintmode 0 setgray 0 0 10 10 rectfill"),
              "fill DeviceN Black=0000 Cyan=ffff Magenta=ffff Yellow=ffff LightCyan=ffff LightMagenta=ffff\n");
    EXPECT_EQ(paint("false setoverprint 0.5 setgray 0 0 10 10 rectfill").substr(0, 45),
              "fill DeviceN Black=7fff Cyan=fffe Magenta=fff");
    // The graphics state keeps its own colour.
    EXPECT_EQ(job->gs()->colour.family & FAM_COUNT, uint32_t(FAM_GRAY));
}

TEST_F(NewFdnTest, ADeviceNColourOfMoreThan4096ColourantsIsLimitcheck) {
    ASSERT_EQ(open(), 0);
    job->run("[/DeviceN [/Spot /Cyan] /DeviceCMYK {pop pop 0 0 0 1}] setcolorspace 1 1 setcolor");
    ASSERT_EQ(job->lastError(), "");
    ColourRecord& c = job->gs()->colour;
    const ColourRecord saved = c;
    std::vector<VmValue> names(4097, c.names[0]);
    std::vector<uint16_t> tints(4097, 0);
    c.names = names.data();
    c.tints16 = tints.data();
    c.colorantCount = 4097;
    EXPECT_EQ(devSetColour(job->ctx(), 0), E_limitcheck);
    c.colorantCount = 4096;
    EXPECT_EQ(devSetColour(job->ctx(), 0), 0);
    c = saved;
}

TEST_F(NewFdnTest, ImagesByTable) {
    struct Case {
        bool deep;
        const char* code;
        const char* want;
    };
    static const Case cases[] = {
        {false, "/DeviceRGB setcolorspace 2 1 8 [2 0 0 1 0 0] <ffffffc8ffff> false 3 colorimage",
         "imagebegin components=6 bpc=8 DeviceN Black=fffe Cyan=fffe Magenta=fffe Yellow=fffe LightCyan=fffe "
         "LightMagenta=fffe\nimagedata 00000000000000000000dc00\n"},
        {false, "/DeviceCMYK setcolorspace 1 1 8 [1 0 0 1 0 0] <641e000a> false 4 colorimage",
         "imagebegin components=6 bpc=8 DeviceN Black=fffe Cyan=fffe Magenta=fffe Yellow=fffe LightCyan=fffe "
         "LightMagenta=fffe\nimagedata 0a6400000078\n"},
        // Widened by 257 for a device that takes 16 bits.
        {true, "/DeviceRGB setcolorspace 1 1 8 [1 0 0 1 0 0] <c8ffff> false 3 colorimage",
         "imagebegin components=6 bpc=16 DeviceN Black=fffe Cyan=fffe Magenta=fffe Yellow=fffe LightCyan=fffe "
         "LightMagenta=fffe\nimagedata 0000000000000000dcdc0000\n"},
        // Process colourants and a separated spot: seven channels.
        {false,
         "[/DeviceN [/Cyan /Magenta /Yellow /Black /Spot] /DeviceCMYK {pop}] setcolorspace "
         "<< /ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1 0 1 0 1 0 1] "
         "/ImageMatrix [1 0 0 1 0 0] /DataSource <641e000a80> >> image",
         "imagebegin components=7 bpc=8 DeviceN Black=fffe Cyan=fffe Magenta=fffe Yellow=fffe LightCyan=fffe "
         "LightMagenta=fffe Spot=fffe\nimagedata 0a640000007880\n"},
        // The Decode is applied on the way: the target's samples are plain.
        {false,
         "/DeviceCMYK setcolorspace << /ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 "
         "/Decode [1 0 1 0 1 0 1 0] /ImageMatrix [1 0 0 1 0 0] /DataSource <641e000a> >> image",
         "imagebegin components=6 bpc=8 DeviceN Black=fffe Cyan=fffe Magenta=fffe Yellow=fffe LightCyan=fffe "
         "LightMagenta=fffe\nimagedata f59be1ff0000\n"},
        // Colour keys speak of the source's components: the image passes as it is.
        {false,
         "/DeviceRGB setcolorspace << /ImageType 4 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] "
         "/ImageMatrix [1 0 0 1 0 0] /DataSource <c8ffff> /MaskColor [0 0 0] >> image",
         "imagebegin components=3 bpc=8 fam=0x3\nimagedata c8ffff\n"},
        // A separated spot passes as it is.
        {false,
         "[/Separation /Spot /DeviceCMYK {pop 0 0 0 1}] setcolorspace << /ImageType 1 /Width 1 /Height 1 "
         "/BitsPerComponent 8 /Decode [0 1] /ImageMatrix [1 0 0 1 0 0] /DataSource <40> >> image",
         "imagebegin components=1 bpc=8 fam=0x104\nimagedata 40\n"},
        // A separation of a process colourant goes through the six channels.
        {false,
         "[/Separation /Cyan /DeviceCMYK {0 0 0}] setcolorspace << /ImageType 1 /Width 1 /Height 1 "
         "/BitsPerComponent 8 /Decode [0 1] /ImageMatrix [1 0 0 1 0 0] /DataSource <40> >> image",
         "imagebegin components=6 bpc=8 DeviceN Black=fffe Cyan=fffe Magenta=fffe Yellow=fffe LightCyan=fffe "
         "LightMagenta=fffe\nimagedata 004000000000\n"},
        // The five-operand image is gray.
        {false, "1 1 8 [1 0 0 1 0 0] <40> image",
         "imagebegin components=6 bpc=8 DeviceN Black=fffe Cyan=fffe Magenta=fffe Yellow=fffe LightCyan=fffe "
         "LightMagenta=fffe\nimagedata bf0000000000\n"},
    };
    for (const Case& c : cases) {
        renew();
        ASSERT_EQ(open(kSeven, c.deep), 0);
        EXPECT_EQ(paint(std::string("10 10 scale ") + c.code), c.want) << c.code;
    }
}

// Under a colorant mask, a Separation colour of All paints every device
// colourant at its tint, as an image of All does; without a mask it passes
// as it is.
TEST_F(NewFdnTest, AllUnderAMaskPaintsEveryDeviceColourant) {
    ASSERT_EQ(open(), 0);
    const std::string all = "[/Separation /All /DeviceCMYK {dup dup dup}] setcolorspace 0.5 setcolor ";
    EXPECT_EQ(paint(all + "0 0 10 10 rectfill"), "fill fam=0x104\n");
    int32_t mask = 1;
    ASSERT_EQ(devControl(job->ctx(), 0x10A0D, &mask, sizeof mask), 0);
    EXPECT_EQ(paint(all + "0 0 10 10 rectfill"),
              "fill DeviceN Black=7fff Cyan=7fff Magenta=7fff Yellow=7fff LightCyan=7fff LightMagenta=7fff Spot=7fff\n");
    EXPECT_EQ(paint(all + "10 10 scale << /ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [0 1] "
                          "/ImageMatrix [1 0 0 1 0 0] /DataSource <40> >> image"),
              "imagebegin components=7 bpc=8 DeviceN Black=fffe Cyan=fffe Magenta=fffe Yellow=fffe LightCyan=fffe "
              "LightMagenta=fffe Spot=fffe\nimagedata 40404040404040\n");
}

// A DeviceN colour marked to paint as process goes through its alternate's
// CMYK values into the six channels (a spot over magenta: magenta ink), not
// as the spot; unmarked, the spot the page device separates passes as it is.
TEST_F(NewFdnTest, ADeviceNColourMarkedAsProcessPaintsItsAlternate) {
    ASSERT_EQ(open(), 0);
    const std::string spot = "[/DeviceN [/Spot] /DeviceCMYK {pop 0 1 0 0}] setcolorspace 0.5 setcolor ";
    EXPECT_EQ(paint(spot + "0 0 10 10 rectfill"), "fill DeviceN Spot=7fff\n");
    colourDeviceNAsProcess(&gsCurrent(job->ctx())->colour) = 1;
    EXPECT_EQ(paint(spot + "0 0 10 10 rectfill"),
              "fill DeviceN Black=fffe Cyan=fffe Magenta=0000 Yellow=fffe LightCyan=fffe LightMagenta=fffe\n");
}

TEST_F(NewFdnTest, PassThroughAndQueries) {
    ASSERT_EQ(open(), 0);
    DeviceNode* node = devHead(job->ctx());
    VmValue cyan = nameFromCString(job->ctx(), "Cyan"), spot = nameFromCString(job->ctx(), "Spot");
    EXPECT_EQ(devControl(job->ctx(), 0x10607, &cyan, sizeof cyan), VM_NOTHANDLED);
    EXPECT_EQ(devControl(job->ctx(), 0x10607, &spot, sizeof spot), 0);
    uint32_t word = 7;
    devControl(job->ctx(), 0x10A0E, &word, sizeof word);
    EXPECT_EQ(word, 0u);
    NewFdnSettings off{1, 0, kNewFdnThresholdLow, kNewFdnThresholdHigh};
    ASSERT_EQ(newfdnConfigure(node, off), 0);
    EXPECT_EQ(paint("0 setgray 0 0 10 10 rectfill"), "fill fam=0x1\n");
    EXPECT_EQ(newfdnConfigure(node->next, off), E_undefined);
    // A lower threshold of 0 sends no cyan to the light ink.
    NewFdnSettings on{0, 0, 0, kNewFdnThresholdHigh};
    ASSERT_EQ(newfdnConfigure(node, on), 0);
    // Out of pass-through, the colour set before is converted at its next mark.
    EXPECT_EQ(paint("0 0 10 10 rectfill"),
              "fill DeviceN Black=0000 Cyan=fffe Magenta=fffe Yellow=fffe LightCyan=fffe LightMagenta=fffe\n");
    EXPECT_EQ(paint("/DeviceRGB setcolorspace 10 10 scale 1 1 8 [1 0 0 1 0 0] <c8ffff> false 3 colorimage"),
              "imagebegin components=6 bpc=8 DeviceN Black=fffe Cyan=fffe Magenta=fffe Yellow=fffe LightCyan=fffe "
              "LightMagenta=fffe\nimagedata 003700000000\n");
}

}  // namespace

namespace {

int gFives = 0;
int turnOnPassThrough(gfxtest::TraceJob* job, int code, void*, size_t) {
    if (code != 5) return 0;
    ++gFives;
    NewFdnSettings off{1, 0, kNewFdnThresholdLow, kNewFdnThresholdHigh};
    EXPECT_EQ(newfdnConfigure(devHead(job->ctx()), off), 0);
    return 0;
}

TEST_F(NewFdnTest, ThePageNoticeGoesDownOnceWhenItTurnsOnPassThrough) {
    ASSERT_EQ(open(), 0);
    gFives = 0;
    job->extraControl = turnOnPassThrough;
    EXPECT_EQ(devControl(job->ctx(), 5, nullptr, 0), 0);
    EXPECT_EQ(gFives, 1);
    // In pass-through the notice goes straight down, and colours pass as they are.
    EXPECT_EQ(devControl(job->ctx(), 5, nullptr, 0), 0);
    EXPECT_EQ(gFives, 2);
    job->extraControl = nullptr;
    EXPECT_EQ(paint("0 setgray 0 0 10 10 rectfill"), "fill fam=0x1\n");
}

// "_blend": a linear blend of two RGB samples, red and blue, in the
// current colour, from inside the execution loop.
int hostBlend(VmContext* ctx, VmOperator*) {
    static const uint8_t samples[6] = {255, 0, 0, 0, 0, 255};
    return devLinearBlend(ctx, samples, 2, 8, &gsCurrent(ctx)->colour, 0, nullptr, 8);
}

// "_ramp": the same red to blue blend in another sample form: kind 0
// (start and increment per component), packed 16-bit samples, or the
// HSB kinds (CMYK colours, cyan to blue).
int gRampKind = 0;
int gRampBits = 8;
int hostRamp(VmContext* ctx, VmOperator*) {
    static const float ramp[6] = {1, -1, 0, 0, 0, 1};
    static const uint16_t deep[6] = {0xffff, 0, 0, 0, 0, 0xffff};
    static const float cyanToBlue[8] = {1, 0, 0, 1, 0, 0, 0, 0};
    if (gRampKind == 8) return devLinearBlend(ctx, deep, 2, 8, &gsCurrent(ctx)->colour, 0, nullptr, 16);
    return devLinearBlend(ctx, gRampKind >= 3 && gRampKind <= 6 ? cyanToBlue : ramp, 2, gRampKind,
                          &gsCurrent(ctx)->colour, 0, nullptr, gRampBits);
}

// A device below "@newfdn" that writes the radial blends it is given: the
// depth (b), the first matrix entry and the samples.
std::string gRadial;
int captureRadial(VmContext* ctx, const void* data, int count, int format, ColourRecord* c, int pad,
                  const void* geometry, int a, int b, int64_t cc, DeviceNode* node) {
    char t[64];
    std::snprintf(t, sizeof t, "radial b=%d m=%g data=", b, geometry ? double(static_cast<const float*>(geometry)[0]) : -1.0);
    gRadial += t;
    const int n = c && c->colorantCount ? c->colorantCount : 1;
    for (int i = 0; i < count * n * (b == 16 ? 2 : 1) && i < 64; ++i) {
        std::snprintf(t, sizeof t, "%02x", static_cast<const uint8_t*>(data)[i]);
        gRadial += t;
    }
    gRadial += "\n";
    return devForwardRadialBlend(ctx, data, count, format, c, pad, geometry, a, b, cc, node->next);
}
DeviceDescriptor radialCapture(bool deep) {
    DeviceDescriptor d = witness::make(deep);
    d.name = "radialcapture";
    d.radialBlend = captureRadial;
    return d;
}
const DeviceDescriptor kRadialShallow = radialCapture(false);
const DeviceDescriptor kRadialDeep = radialCapture(true);

// "_radial": packed 16-bit samples, red to blue, over a matrix the caller
// overwrites once the call returns (the converted blend runs later, as a step).
float gMatrix[6];
int hostRadial(VmContext* ctx, VmOperator*) {
    static const uint16_t deep[6] = {0xffff, 0, 0, 0, 0, 0xffff};
    for (float& v : gMatrix) v = 3;
    const int r = devRadialBlend(ctx, deep, 2, 8, &gsCurrent(ctx)->colour, 0, gMatrix, 0, 16, 0);
    for (float& v : gMatrix) v = -7;
    return r;
}

// A converted radial blend goes down with its own copy of the matrix and the
// depth of its converted samples: bytes, or 16-bit words (x 257) for a device
// that takes them.
TEST_F(NewFdnTest, ConvertedRadialBlendsCarryTheirMatrixAndDepth) {
    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep" : "shallow");
        renew();
        job->run("<< /OutputDevice (nfsep) /Separations true /ProcessColorModel /DeviceCMYK /SeparationColorNames [" +
                 std::string(kSeven) + "] >> setpagedevice");
        ASSERT_EQ(job->lastError(), "");
        ASSERT_EQ(devPush(job->ctx(), deep ? &kRadialDeep : &kRadialShallow), 0);
        ASSERT_EQ(devPush(job->ctx(), devFindDescriptor(job->ctx(), "@newfdn")), 0);
        ASSERT_EQ(devControl(job->ctx(), 5, nullptr, 0), 0);
        ASSERT_EQ(vmDefineHostOperator(job->ctx(), "_radial", hostRadial, 0), 0);
        gRadial.clear();
        job->run("1 0 0 setrgbcolor _radial");
        EXPECT_EQ(job->lastError(), "");
        // Red is magenta and yellow ink, blue cyan and magenta.
        EXPECT_EQ(gRadial, deep ? "radial b=16 m=3 data=00000000ffffffff000000000000ffffffff000000000000\n"
                                : "radial b=8 m=3 data=0000ffff000000ffff000000\n");
    }
}

TEST_F(NewFdnTest, BlendsConvertInEverySampleForm) {
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(vmDefineHostOperator(job->ctx(), "_blend", hostBlend, 0), 0);
    ASSERT_EQ(vmDefineHostOperator(job->ctx(), "_ramp", hostRamp, 0), 0);
    const std::string trace = job->run("1 0 0 setrgbcolor _blend");
    EXPECT_EQ(job->lastError(), "");
    // Red is magenta and yellow ink; blue cyan and magenta.
    const std::string redToBlue = "linearblend count=2 format=8 bits=8 fam=0x404 data=00" "00ffff0000" "00ffff000000";
    EXPECT_NE(trace.find(redToBlue), std::string::npos) << trace;
    // A Separation the device separates passes as it is.
    const std::string spot = job->run("[/Separation /Spot /DeviceCMYK {pop 0 0 0 1}] setcolorspace 1 setcolor _blend");
    EXPECT_NE(spot.find("linearblend count=2 format=8 bits=8 fam=0x104"), std::string::npos) << spot;
    // The float form at 8 and 16 bits and packed 16-bit samples: the same blend.
    for (const auto& [kind, bits] : {std::pair{0, 8}, std::pair{0, 16}, std::pair{8, 16}}) {
        SCOPED_TRACE("kind " + std::to_string(kind) + " at " + std::to_string(bits));
        gRampKind = kind;
        gRampBits = bits;
        const std::string t = job->run("1 0 0 setrgbcolor _ramp");
        EXPECT_EQ(job->lastError(), "");
        EXPECT_NE(t.find(redToBlue), std::string::npos) << t;
    }
    // HSB ramps between CMYK colours: cyan to blue (cyan and magenta ink) both ways round.
    for (const int kind : {3, 4, 5, 6})
        for (const int bits : {8, 16}) {
            SCOPED_TRACE("kind " + std::to_string(kind) + " at " + std::to_string(bits));
            gRampKind = kind;
            gRampBits = bits;
            const std::string t = job->run("0 0 0 0 setcmykcolor _ramp");
            EXPECT_EQ(job->lastError(), "");
            EXPECT_NE(t.find("linearblend count=2 format=8 bits=8 fam=0x404 data=00ff00000000" "00ffff000000"), std::string::npos)
                << t;
        }
    gRampKind = 0;
    gRampBits = 8;
}

}  // namespace

namespace {

TEST_F(NewFdnTest, SimulatedOverprintIsAnnouncedOncePerColour) {
    ASSERT_EQ(open(), 0);
    job->run("<< /SimulateOverprint true >> setuserparams");
    auto notices = [](const std::string& trace) {
        size_t n = 0;
        for (size_t at = trace.find("control 0x10a0f"); at != std::string::npos; at = trace.find("control 0x10a0f", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(notices(job->run("0.5 setgray 0 0 10 10 rectfill 0 0 5 5 rectfill")), 1u);
    EXPECT_EQ(notices(job->run("0 0 1 0 setcmykcolor 0 0 10 10 rectfill")), 1u);
    job->run("<< /SimulateOverprint false >> setuserparams");
    EXPECT_EQ(notices(job->run("0.25 setgray 0 0 10 10 rectfill")), 0u);
}

}  // namespace
