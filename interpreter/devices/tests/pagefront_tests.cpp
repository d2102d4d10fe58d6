// "@pagefront" over the recording device: the colours and image rows that
// reach the device below, with the alpha colourant painted.
#include <gtest/gtest.h>

#include <string>

#include "colour.h"
#include "devpagefront.h"
#include "gfxtest.h"
#include "pagedevice.h"
#include "vmcore.h"
#include "vmnames.h"
#include "witness.h"

namespace {

gfxtest::TraceJob* gJob = nullptr;
const DeviceDescriptor kWitness = witness::make(true);

// The recorder as an output device whose SeparationColorNames are its colourant list.
VmValue listCtor(VmContext* ctx, const char*) {
    DevRecordOptions ro = gJob->options;
    ro.flags |= DEV_PAGE;
    devRecordSetOptions(ctx, &ro);
    if (int e = devSetBase(ctx, devFindDescriptor(ctx, "@record"))) return VmValue(e);
    const VmValue d = pageNewDevice(ctx, 100, 100, 72, 72, 7, 4);
    if (!vmIsCode(d)) pageRecordOf(d)->pageFlags |= PDF_SEP_NAMES_HONOURED;
    return d;
}

class PageFrontTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pageRegisterOutputDevice("pflist", listCtor); }
    void SetUp() override {
        job = new gfxtest::TraceJob();
        gJob = job;
        witness::seen.clear();
    }
    void TearDown() override {
        delete job;
        job = gJob = nullptr;
    }
    // A fresh job for the next case of a table.
    void renew() {
        TearDown();
        SetUp();
    }
    // Selects the device with the list, then puts the witness and "@pagefront" above it.
    int open(const std::string& list, const char* model = "/DeviceCMYK") {
        job->run(std::string("<< /OutputDevice (pflist) /ProcessColorModel ") + model + " /SeparationColorNames [" +
                 list + "] >> setpagedevice");
        EXPECT_EQ(job->lastError(), "");
        if (int e = devPush(job->ctx(), &kWitness)) return e;
        return devPush(job->ctx(), devFindDescriptor(job->ctx(), "@pagefront"));
    }
    std::string paint(const std::string& code) {
        witness::seen.clear();
        job->run(code);
        EXPECT_EQ(job->lastError(), "") << code;
        return witness::seen;
    }
    gfxtest::TraceJob* job = nullptr;
};

const char* const kCmyk = "/Cyan /Magenta /Yellow /Black /ORVOAlphaAsSpot";

TEST_F(PageFrontTest, ListsWithoutOneCompleteModelAndTheAlphaAreRefused) {
    static const char* const lists[] = {
        "/Cyan /Magenta /Yellow /ORVOAlphaAsSpot",
        "/Gray /Cyan /Magenta /Yellow /Black /ORVOAlphaAsSpot",
        "/Cyan /Magenta /Yellow /Black",
        "/Red /Green /ORVOAlphaAsSpot",
        "/Spot /ORVOAlphaAsSpot",
    };
    for (const char* list : lists) {
        renew();
        EXPECT_EQ(open(list), E_configurationerror) << list;
    }
    renew();
    EXPECT_EQ(open("/Red /Green /Blue /Spot /ORVOAlphaAsSpot", "/DeviceRGB"), 0);
}

TEST_F(PageFrontTest, AProcessFillGoesDownOverTheListWithTheAlphaPainted) {
    ASSERT_EQ(open(kCmyk), 0);
    EXPECT_EQ(paint("0 0 0 1 setcmykcolor 0 0 10 10 rectfill"),
              "fill DeviceN Cyan=fffe Magenta=fffe Yellow=fffe Black=0000 ORVOAlphaAsSpot=fffe\n");
    // The graphics state keeps its own colour.
    EXPECT_EQ(job->gs()->colour.family & FAM_COUNT, uint32_t(FAM_CMYK));
    EXPECT_EQ(job->eval("currentcmykcolor"), "0.0 0.0 0.0 1.0");
    EXPECT_EQ(paint("1 0 0 0 setcmykcolor 0 0 moveto 5 5 lineto stroke"),
              "stroke DeviceN Cyan=0000 Magenta=fffe Yellow=fffe Black=fffe ORVOAlphaAsSpot=fffe\n");
}

TEST_F(PageFrontTest, EraseGoesDownAsTheAlphaAlone) {
    ASSERT_EQ(open(kCmyk), 0);
    // The page start erases the page in the erase colour.
    witness::seen.clear();
    ASSERT_EQ(devInitGraphics(job->ctx()), 0);
    EXPECT_EQ(witness::seen, "fill DeviceN None=fffe None=fffe None=fffe None=fffe ORVOAlphaAsSpot=0000\n");
}

TEST_F(PageFrontTest, SeparationAndDeviceNColoursByTable) {
    struct Case {
        const char* list;
        const char* code;
        const char* want;
    };
    static const Case cases[] = {
        // Passed as they are.
        {kCmyk, "[/Separation /None /DeviceCMYK {pop 0 0 0 0}] setcolorspace 1 setcolor", "fill fam=0x104\n"},
        {kCmyk, "[/Separation /Other /DeviceCMYK {pop 0 0 0 1}] setcolorspace 1 setcolor", "fill fam=0x104\n"},
        {"/Cyan /Magenta /Yellow /Black /Spot /ORVOAlphaAsSpot",
         "[/DeviceN [/Spot /ORVOAlphaAsSpot] /DeviceCMYK {pop pop 0 0 0 1}] setcolorspace 1 1 setcolor",
         "fill DeviceN Spot=0000 ORVOAlphaAsSpot=0000\n"},
        // A process colourant: the model's up to it.
        {kCmyk, "[/Separation /Magenta /DeviceCMYK {0 exch 0 0}] setcolorspace 1 setcolor",
         "fill DeviceN None=fffe Magenta=0000 None=fffe None=fffe ORVOAlphaAsSpot=fffe\n"},
        // A spot of the list: after the model's, which it leaves alone.
        {"/Cyan /Magenta /Yellow /Black /Spot /ORVOAlphaAsSpot",
         "[/Separation /Spot /DeviceCMYK {pop 0 0 0 1}] setcolorspace 1 setcolor",
         "fill DeviceN None=fffe None=fffe None=fffe None=fffe Spot=0000 ORVOAlphaAsSpot=fffe\n"},
        // All: every colourant of the list but the alpha, wherever the alpha lies.
        {"/Cyan /ORVOAlphaAsSpot /Magenta /Yellow /Black",
         "[/Separation /All /DeviceCMYK {dup dup dup}] setcolorspace 1 setcolor",
         "fill DeviceN Cyan=0000 ORVOAlphaAsSpot=fffe Magenta=0000 Yellow=0000 Black=0000\n"},
        // DeviceN: the model's colourants fed by name, then the colour's others.
        {"/Cyan /Magenta /Yellow /Black /Spot /ORVOAlphaAsSpot",
         "[/DeviceN [/Spot /Yellow] /DeviceCMYK {pop pop 0 0 0 1}] setcolorspace 1 1 setcolor",
         "fill DeviceN None=fffe None=fffe Yellow=0000 None=fffe Spot=0000 ORVOAlphaAsSpot=fffe\n"},
        // More colourants than the list can take: passed as it is.
        {kCmyk, "[/DeviceN [/S1 /S2] /DeviceCMYK {pop pop 0 0 0 1}] setcolorspace 1 1 setcolor",
         "fill DeviceN S1=0000 S2=0000\n"},
    };
    for (const Case& c : cases) {
        renew();
        ASSERT_EQ(open(c.list), 0) << c.list;
        EXPECT_EQ(paint(std::string(c.code) + " 0 0 10 10 rectfill"), c.want) << c.code;
    }
}

TEST_F(PageFrontTest, AGrayImageOnTheGrayModelIsInvertedAndGainsTheAlpha) {
    ASSERT_EQ(open("/Gray /ORVOAlphaAsSpot", "/DeviceGray"), 0);
    EXPECT_EQ(paint("/DeviceGray setcolorspace 10 10 scale 3 2 8 [3 0 0 2 0 0] <30c0ff000f10> image"),
              "imagebegin components=2 bpc=8 DeviceN Gray=0000 ORVOAlphaAsSpot=fffe\n"
              "imagedata cf003f000000\nimagedata ff00f000ef00\n");
}

TEST_F(PageFrontTest, TheDecodeIsAppliedToTheRemappedSamples) {
    ASSERT_EQ(open("/Gray /ORVOAlphaAsSpot", "/DeviceGray"), 0);
    EXPECT_EQ(paint("/DeviceGray setcolorspace 10 10 scale << /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 "
                    "/Decode [1 0] /ImageMatrix [2 0 0 1 0 0] /DataSource <30ff> >> image"),
              "imagebegin components=2 bpc=8 DeviceN Gray=0000 ORVOAlphaAsSpot=fffe\n"
              "imagedata 3000ff00\n");
}

TEST_F(PageFrontTest, ACmykImageKeepsItsSamplesAndGainsTheAlpha) {
    ASSERT_EQ(open(kCmyk), 0);
    EXPECT_EQ(paint("/DeviceCMYK setcolorspace 10 10 scale 2 1 8 [2 0 0 1 0 0] <0102030411121314> false 4 colorimage"),
              "imagebegin components=5 bpc=8 DeviceN Cyan=0000 Magenta=0000 Yellow=0000 Black=0000 ORVOAlphaAsSpot=fffe\n"
              "imagedata 01020304001112131400\n");
}

// A fake of the page device right below: it takes 16-bit samples.
DeviceDescriptor deepPage() {
    DeviceDescriptor d = witness::make(true);
    d.name = "@page";
    d.flags |= DEV_PAGE;
    return d;
}
const DeviceDescriptor kDeepPage = deepPage();

TEST_F(PageFrontTest, OverThePageDeviceSixteenBitSamplesAreRemappedWhole) {
    job->run("<< /OutputDevice (pflist) /ProcessColorModel /DeviceGray /SeparationColorNames [/Gray /ORVOAlphaAsSpot] "
             ">> setpagedevice");
    ASSERT_EQ(job->lastError(), "");
    ASSERT_EQ(devPush(job->ctx(), &kDeepPage), 0);
    ASSERT_EQ(devPush(job->ctx(), devFindDescriptor(job->ctx(), "@pagefront")), 0);
    const DeviceNode* front = devHead(job->ctx());
    EXPECT_TRUE(front->desc->flags & DEV_DEPTH_AWARE);
    EXPECT_TRUE(front->desc->state & DEVS_DEEP);
    // Two 16-bit samples (0x0001, 0xff12), kept in the host's order: each inverted whole, then the alpha word.
    EXPECT_EQ(paint("/DeviceGray setcolorspace 10 10 scale 2 1 16 [2 0 0 1 0 0] <0001ff12> image"),
              "imagebegin components=2 bpc=16 DeviceN Gray=0000 ORVOAlphaAsSpot=fffe\n"
              "imagedata feff0000ed000000\n");
}

}  // namespace
