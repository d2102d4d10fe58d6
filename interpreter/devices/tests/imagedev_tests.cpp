// The image devices the preparation inserts, painted from PostScript onto
// the recording device: "@imgprerotate" turns a quarter-turned image into
// band images whose rows are the source's columns; "@interp" enlarges
// images and masks shown much larger than their resolution; "@downsample"
// reduces images with many more samples than the device shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "devprivate.h"
#include "gfxtest.h"

namespace {

// The trace's image lines only (gsave and grestore notices are the chain's business).
std::string imageLines(const std::string& trace) {
    std::string out;
    for (size_t at = 0; at < trace.size();) {
        size_t end = trace.find('\n', at);
        if (end == std::string::npos) end = trace.size();
        if (trace.compare(at, 5, "image") == 0) out += trace.substr(at, end - at) + "\n";
        at = end + 1;
    }
    return out;
}

std::string hex(int v) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", v & 0xFF);
    return b;
}

class PrerotateTest : public ::testing::Test {
protected:
    void SetUp() override {
        job = new gfxtest::TraceJob(DEV_RASTER, 7, 2000, 2000);
        job->run("<< /UseImagePrerotation true >> setuserparams /DeviceRGB setcolorspace");
        ASSERT_EQ(job->lastError(), "");
    }
    void TearDown() override { delete job; }
    // A W-wide RGB image of `rows` rows turned by 90 degrees whose source ends
    // after `given` rows; pixel (x, y) is (y & 255, x, y >> 8).
    std::string turned(int width, int rows, int given) {
        char b[512];
        std::snprintf(b, sizeof b,
                      "/y 0 def /row %d string def "
                      "/src { y %d ge { () } { 0 1 %d { /x exch def row x 3 mul y 255 and put "
                      "row x 3 mul 1 add x 255 and put row x 3 mul 2 add y -8 bitshift put } for /y y 1 add def row } ifelse } def "
                      "%d %d 8 [0 1 1 0 0 0] /src load false 3 colorimage",
                      3 * width, given, width - 1, width, rows);
        return b;
    }
    // The band images of the first `rows` rows: bands of `band` source rows, each a W-row image.
    std::string bands(int width, int rows, int band) {
        std::string want;
        for (int first = 0; first < rows; first += band) {
            const int n = std::min(band, rows - first);
            want += "imagebegin kind=1 bpc=8 size=" + std::to_string(n) + "x" + std::to_string(width) +
                    " DeviceRGB fam=0x3 matrix=[1 0 0 1 " + std::to_string(first) + " 0]\n";
            for (int x = 0; x < width; ++x) {
                want += "imagedata rows=" + std::to_string(x) + "+1 ";
                for (int k = 0; k < n; ++k) {
                    const int y = first + k;
                    want += hex(y) + hex(x) + hex(y >> 8);
                }
                want += "\n";
            }
            want += "imageend\n";
        }
        return want;
    }
    gfxtest::TraceJob* job = nullptr;
};

TEST_F(PrerotateTest, AQuarterTurnedImageGoesDownInBands) {
    // 300 bytes a row: 131072 / 300 = 436 rows a band.
    const std::string t = job->run(turned(100, 1000, 1000));
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(imageLines(t), bands(100, 1000, 436));
    EXPECT_EQ(std::string(devHead(job->ctx())->desc->name), "@record");
}

TEST_F(PrerotateTest, AnImageEndingEarlyPaintsItsCompleteBandsOnly) {
    const std::string t = job->run(turned(100, 1000, 900));
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(imageLines(t), bands(100, 872, 436));
    EXPECT_EQ(std::string(devHead(job->ctx())->desc->name), "@record");
}

TEST_F(PrerotateTest, RowsTooLongForTheBufferAndUnturnedImagesPassAsTheyAre) {
    // 5000 CMYK pixels: 20000 bytes a row, fewer than 32 rows fit.
    std::string t = job->run("/DeviceCMYK setcolorspace 5000 2 8 [0 1 1 0 0 0] <00> false 4 colorimage");
    EXPECT_EQ(job->lastError(), "");
    t = imageLines(t);
    EXPECT_EQ(t.substr(0, t.find('\n')), "imagebegin kind=1 bpc=8 size=5000x2 DeviceCMYK fam=0x4 matrix=[0 1 1 0 0 0]");
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 4);
    t = imageLines(job->run("/DeviceGray setcolorspace 2 2 8 [1 0 0 1 0 0] <10203040> image"));
    EXPECT_EQ(t, "imagebegin kind=1 bpc=8 size=2x2 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
                 "imagedata rows=0+1 1020\nimagedata rows=1+1 3040\nimageend\n");
    EXPECT_EQ(std::string(devHead(job->ctx())->desc->name), "@record");
}

class InterpTest : public ::testing::Test {
protected:
    void SetUp() override {
        job = new gfxtest::TraceJob(DEV_RASTER | DEV_WANTS_INTERP, 7, 2000, 2000);
        job->run("/DeviceGray setcolorspace");
    }
    void TearDown() override { delete job; }
    std::string paint(const std::string& code) {
        const std::string t = imageLines(job->run(code));
        EXPECT_EQ(job->lastError(), "") << code;
        EXPECT_EQ(std::string(devHead(job->ctx())->desc->name), "@record");
        return t;
    }
    gfxtest::TraceJob* job = nullptr;
};

std::string grayImage(int w, int h, const char* data, const char* op = "image") {
    char b[256];
    std::snprintf(b, sizeof b,
                  "<< /ImageType 1 /Width %d /Height %d /BitsPerComponent %d /Decode [%s] /ImageMatrix [%d 0 0 %d 0 0] "
                  "/DataSource %s /Interpolate true >> %s",
                  w, h, op[5] ? 1 : 8, op[5] ? "1 0" : "0 1", w, h, data, op);
    return b;
}

TEST_F(InterpTest, SamplesBetweenPixelCentresWithTheEdgesRepeated) {
    // Two pixels to four: P0, P0 + (P1 - P0) / 4, P0 + 3 (P1 - P0) / 4, P1.
    EXPECT_EQ(paint("8 4 scale " + grayImage(2, 1, "<1050>")),
              "imagebegin kind=1 bpc=8 size=4x1 DeviceGray fam=0x1 matrix=[2 0 0 4 0 0]\n"
              "imagedata rows=0+1 10204050\nimageend\n");
    // Rows the same way: 2 x 2 at 2.5 device pixels a sample become 3 x 3.
    EXPECT_EQ(paint("initmatrix 5 5 scale " + grayImage(2, 2, "<10203040>")),
              "imagebegin kind=1 bpc=8 size=3x3 DeviceGray fam=0x1 matrix=[1.667 0 0 1.667 0 0]\n"
              "imagedata rows=0+1 10182000\nimagedata rows=1+1 20283000\nimagedata rows=2+1 30384000\nimageend\n");
}

TEST_F(InterpTest, ScalesAtTheThresholdPassAsTheyAre) {
    struct Case {
        const char* scale;
        const char* begin;
    };
    // Oversampling 1 and InterpolationSmoothness 1: threshold 2; 2.0005 snaps to 2.
    const Case cases[] = {
        {"4.001 4.001", "imagebegin kind=1 bpc=8 size=2x2 DeviceGray fam=0x1 matrix=[2 0 0 2 0 0]"},
        {"4 4", "imagebegin kind=1 bpc=8 size=2x2 DeviceGray fam=0x1 matrix=[2 0 0 2 0 0]"},
        {"5 5", "imagebegin kind=1 bpc=8 size=3x3 DeviceGray fam=0x1 matrix=[1.667 0 0 1.667 0 0]"},
        // Far past any page: sent as it is.
        {"2000000 2000000", "imagebegin kind=1 bpc=8 size=2x2 DeviceGray fam=0x1 matrix=[1000000 0 0 1000000 0 0]"},
    };
    for (const Case& c : cases) {
        const std::string t = paint(std::string("initmatrix ") + c.scale + " scale " + grayImage(2, 2, "<10203040>"));
        EXPECT_EQ(t.substr(0, t.find('\n')), c.begin) << c.scale;
    }
    // A larger smoothness raises the threshold.
    job->run("<< /InterpolationSmoothness 2 >> setuserparams");
    const std::string t = paint("initmatrix 5 5 scale " + grayImage(2, 2, "<10203040>"));
    EXPECT_EQ(t.substr(0, t.find('\n')), "imagebegin kind=1 bpc=8 size=2x2 DeviceGray fam=0x1 matrix=[2.5 0 0 2.5 0 0]");
}

// A page rendered at four times its output resolution: the threshold is 4,
// so a scale of 2.5 device pixels a sample passes and one of 5 is enlarged
// by 5 / 4.
TEST_F(InterpTest, AnOversampledPageRaisesTheThresholdToItsFactor) {
    // The recorder has no page device: a record of its own stands for one.
    static PageDeviceRecord record{};
    GsState* gs = gsCurrent(job->ctx());
    PageDeviceRecord* const was = gs->pd;
    record.antiAliasFactor = 4;
    record.flags |= PD_NO_BASE_MATRIX;
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    std::memcpy(record.defaultMatrix, identity, sizeof identity);
    gs->pd = &record;
    std::string t = paint("initmatrix 5 5 scale " + grayImage(2, 2, "<10203040>"));
    EXPECT_EQ(t.substr(0, t.find('\n')), "imagebegin kind=1 bpc=8 size=2x2 DeviceGray fam=0x1 matrix=[2.5 0 0 2.5 0 0]");
    t = paint("initmatrix 10 10 scale " + grayImage(2, 2, "<10203040>"));
    EXPECT_EQ(t.substr(0, t.find('\n')), "imagebegin kind=1 bpc=8 size=3x3 DeviceGray fam=0x1 matrix=[3.333 0 0 3.333 0 0]");
    // Without samples (an image mask) the threshold stays 2.
    t = paint("initmatrix 12 12 scale " + grayImage(4, 4, "<F0F0F0F0>", "imagemask"));
    EXPECT_EQ(t.substr(0, t.find('\n')), "imagebegin kind=0 bpc=1 size=12x12 matrix=[1 0 0 1 0 0]");
    gsCurrent(job->ctx())->pd = was;
}

// A mask enlarged four times: run ends next to set pixels of the neighbouring
// row move outward, next to clear ones inward.
TEST_F(InterpTest, MaskRunEndsFollowTheNeighbouringRow) {
    EXPECT_EQ(paint("32 4 scale " + grayImage(8, 4, "<3C187E00>", "imagemask")),
              "imagebegin kind=0 bpc=1 size=32x16 matrix=[1 0 0 0.25 0 0]\n"
              // Source row 0 (columns 2..5), then narrowing towards row 1 (3..4).
              "imagedata rows=0+1 00ffff00\nimagedata rows=1+1 00ffff00\n"
              "imagedata rows=2+1 007fff00\nimagedata rows=3+1 003ffe00\n"
              // Row 1 widened towards its neighbours, then row 2 (1..6) narrowed towards them.
              "imagedata rows=4+1 001ffc00\nimagedata rows=5+1 000ff800\n"
              "imagedata rows=6+1 000ff800\nimagedata rows=7+1 001ffc00\n"
              "imagedata rows=8+1 03ffffe0\nimagedata rows=9+1 07fffff0\n"
              "imagedata rows=10+1 07fffff0\nimagedata rows=11+1 03ffffe0\n"
              "imagedata rows=12+1 00000000\nimagedata rows=13+1 00000000\n"
              "imagedata rows=14+1 00000000\nimagedata rows=15+1 00000000\nimageend\n");
}

// An interpolated masked image for a device that cannot paint masks: the
// enlarged image goes on through "@mask", and both leave the chain.
TEST(InterpMasked, EnlargedThenMasked) {
    gfxtest::TraceJob job(DEV_WANTS_INTERP | DEV_NO_MASKED_IMAGES, 7, 2000, 2000);
    const std::string t = imageLines(job.run(
        "/DeviceGray setcolorspace 40 40 scale << /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 /Width 2 "
        "/Height 2 /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [2 0 0 2 0 0] /DataSource <10203040> /Interpolate true >> "
        "/MaskDict << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 1 /Decode [1 0] /ImageMatrix [2 0 0 2 0 0] "
        "/DataSource <C040> >> >> image"));
    EXPECT_EQ(job.lastError(), "");
    // 20 x 20 rows in two bands of ten, one per mask row (the mask itself is not enlarged).
    const std::string band = "imagebegin kind=1 bpc=8 size=20x10 DeviceGray fam=0x1 matrix=[2 0 0 2 0 ";
    EXPECT_EQ(t.find(band + "0]\nimagedata rows=0+1 10101010101012141517181a1c1d1f2020202020\n"), 0u) << t;
    EXPECT_NE(t.find(band + "20]\n"), std::string::npos) << t;
    EXPECT_NE(t.find("imagedata rows=9+1 30303030303032343537383a3c3d3f4040404040\nimageend\n"), std::string::npos) << t;
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 24);
    EXPECT_EQ(std::string(devHead(job.ctx())->desc->name), "@record");
}

// A page device of 72 dpi, so that the preparation measures source pixels
// per device pixel (the recorder has none of its own).
class DownsampleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An image sink: a device that can take the reduced image.
        job = new gfxtest::TraceJob(DEV_RASTER | DEV_IMAGE_SINK, 7, 2000, 2000);
        page.xres = page.yres = 72;
        for (float* m : {page.baseMatrix, page.defaultMatrix, page.installMatrix, page.deviceScale}) {
            m[0] = m[3] = 1;
        }
        job->gs()->pd = &page;
        job->run("/DeviceGray setcolorspace");
    }
    void TearDown() override {
        job->gs()->pd = nullptr;
        delete job;
    }
    std::string paint(const std::string& code) {
        const std::string t = imageLines(job->run("gsave " + code + " grestore"));
        EXPECT_EQ(std::string(devHead(job->ctx())->desc->name), "@record");
        return t;
    }
    static std::string begin(const std::string& t) { return t.substr(0, t.find('\n')); }
    PageDeviceRecord page{};
    gfxtest::TraceJob* job = nullptr;
};

TEST_F(DownsampleTest, SourcePixelsPerDevicePixelAgainstTheThreshold) {
    struct Case {
        const char* code;
        const char* begin;
    };
    const Case cases[] = {
        // 1.3 source pixels a device pixel: below 1.33, left alone.
        {"10 10 scale 13 13 8 [13 0 0 13 0 0] <00> image",
         "imagebegin kind=1 bpc=8 size=13x13 DeviceGray fam=0x1 matrix=[0.769 0 0 0.769 0 0]"},
        // 1.5: reduced to the device's pixels.
        {"10 10 scale 15 15 8 [15 0 0 15 0 0] <00> image",
         "imagebegin kind=1 bpc=8 size=10x10 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]"},
        // Turned images are measured along their own rows.
        {"10 20 scale 30 30 8 [0 30 30 0 0 0] <00> image",
         "imagebegin kind=1 bpc=8 size=20x10 DeviceGray fam=0x1 matrix=[0 1 1 0 0 0]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(begin(paint(c.code)), c.begin) << c.code;
        EXPECT_EQ(job->lastError(), "") << c.code;
    }
}

TEST_F(DownsampleTest, ThresholdsAndRatios) {
    // A resolution ratio below 1 is refused.
    job->run("<< /GrayImageResolution 0.5 >> setuserparams");
    paint("10 10 scale 15 15 8 [15 0 0 15 0 0] <00> image");
    EXPECT_EQ(job->lastError(), "rangecheck");
    job->run("<< /GrayImageResolution 1 /GrayImageDownsampleThreshold 2 >> setuserparams");
    // Exactly at the threshold: Subsample reduces, Average does not.
    EXPECT_EQ(begin(paint("10 10 scale 20 20 8 [20 0 0 20 0 0] <00> image")),
              "imagebegin kind=1 bpc=8 size=10x10 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]");
    job->run("<< /GrayImageDownsampleType /Average >> setuserparams");
    EXPECT_EQ(begin(paint("10 10 scale 20 20 8 [20 0 0 20 0 0] <00> image")),
              "imagebegin kind=1 bpc=8 size=20x20 DeviceGray fam=0x1 matrix=[0.5 0 0 0.5 0 0]");
    EXPECT_EQ(job->lastError(), "");
}

// The parameters are the Mono set's for an image of one bit a sample as the
// device receives it (below the colour converters; a one-bit gray image is a
// mask there), the Gray set's for one component of more bits, else Color's.
TEST_F(DownsampleTest, TheParameterSetFollowsTheBitsAndComponents) {
    struct Case {
        const char* resolutionKey;
        const char* code;
        const char* error;
    };
    const Case cases[] = {
        {"GrayImageResolution", "10 10 scale 15 15 8 [15 0 0 15 0 0] <00> image", "rangecheck"},
        {"GrayImageResolution", "10 10 scale 16 16 1 [16 0 0 16 0 0] <00> image", ""},
        {"MonoImageResolution", "10 10 scale 16 16 1 [16 0 0 16 0 0] <00> image", "rangecheck"},
        {"MonoImageResolution", "10 10 scale 16 16 true [16 0 0 16 0 0] <00> imagemask", "rangecheck"},
        {"MonoImageResolution", "10 10 scale 15 15 8 [15 0 0 15 0 0] <00> image", ""},
        {"ColorImageResolution", "/DeviceRGB setcolorspace 10 10 scale 15 15 8 [15 0 0 15 0 0] <00> false 3 colorimage",
         "rangecheck"},
        {"ColorImageResolution", "10 10 scale 16 16 1 [16 0 0 16 0 0] <00> image", ""},
        // Three components of one bit reach the device converted, eight bits a sample: the Color set.
        {"MonoImageResolution", "/DeviceRGB setcolorspace 10 10 scale 16 16 1 [16 0 0 16 0 0] <00> false 3 colorimage",
         ""},
        {"ColorImageResolution", "/DeviceRGB setcolorspace 10 10 scale 16 16 1 [16 0 0 16 0 0] <00> false 3 colorimage",
         "rangecheck"},
    };
    for (const Case& c : cases) {
        job->run(std::string("<< /") + c.resolutionKey + " 0.5 >> setuserparams");
        const std::string t = paint(c.code);
        EXPECT_EQ(job->lastError(), c.error) << c.resolutionKey << ": " << c.code << "\n" << t;
        job->run(std::string("<< /") + c.resolutionKey + " 1 >> setuserparams");
    }
}

TEST_F(DownsampleTest, SubsampleKeepsTheRowsAndPixelsThatStartDeviceOnes) {
    // Half scale: source pixels 0, 3, 5, 7 ... of the row that starts the device row.
    EXPECT_EQ(paint("8 1 scale 16 2 8 [16 0 0 2 0 0] <000102030405060708090a0b0c0d0e0f 101112131415161718191a1b1c1d1e1f> image"),
              "imagebegin kind=1 bpc=8 size=8x1 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
              "imagedata rows=0+1 10131517191b1d1f\nimageend\n");
    // An image mask shrunk below one device row still sends one row, the
    // first here; its bits are those the device shows (up to each pixel's
    // centre, the left one at a tie): 0, 2, 4, 6 of C3.
    EXPECT_EQ(paint("4 0.5 scale 8 4 true [8 0 0 4 0 0] <C3FF0000> imagemask"),
              "imagebegin kind=0 bpc=1 size=4x1 matrix=[1 0 0 0.5 0 0]\n"
              "imagedata rows=0+1 90\nimageend\n");
    // Moved so that the end of its last row is nearer the middle of the device row: that row.
    EXPECT_EQ(paint("0 9.6 translate 4 0.5 scale 8 4 true [8 0 0 4 0 0] <00FF00C3> imagemask"),
              "imagebegin kind=0 bpc=1 size=4x1 matrix=[1 0 0 0.5 0 9.6]\n"
              "imagedata rows=0+1 90\nimageend\n");
    EXPECT_EQ(job->lastError(), "");
}

// The kept rows are those that start a device row where the image stands;
// each kept column is the source sample the device would show at the device
// pixel it is shown at (the centre's, the first column of a row its first
// sample), so that the reduced image looks as the whole one would. A
// mirrored image's rows are tested in the direction they run on the device.
// An image at device resolution passes whole wherever it stands.
TEST_F(DownsampleTest, SubsampleKeepsThePixelsTheDeviceWouldShow) {
    const std::string image =
        "16 4 8 [16 0 0 4 0 0] <000102030405060708090a0b0c0d0e0f 101112131415161718191a1b1c1d1e1f "
        "202122232425262728292a2b2c2d2e2f 303132333435363738393a3b3c3d3e3f> image";
    struct Case {
        const char* place;
        const char* trace;
    };
    const Case cases[] = {
        // On whole pixels: rows 1 and 3 hold the centres of device rows, columns 0, 3, 5 ... 15.
        {"8 2 scale",
         "imagebegin kind=1 bpc=8 size=8x2 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
         "imagedata rows=0+1 10131517191b1d1f\nimagedata rows=1+1 30333537393b3d3f\nimageend\n"},
        // Moved by 0.2: the image touches nine device columns, so nine samples
        // spread over them; each takes the column under the device centre in
        // it (1.5 in column 2, 2.5 in column 4 ...), the seventh, which holds
        // none, the one under its middle. Rows 0 and 2 start device rows.
        {"0.2 0.2 translate 8 2 scale",
         "imagebegin kind=1 bpc=8 size=9x2 DeviceGray fam=0x1 matrix=[0.889 0 0 1 0.2 0.2]\n"
         "imagedata rows=0+1 00020406080a0b0c0e\nimagedata rows=1+1 20222426282a2b2c2e\nimageend\n"},
        // Moved by 0.6 across: centres 1.5, 2.5 ... in columns 1, 3 ...; rows 1 and 3.
        {"0.6 0 translate 8 2 scale",
         "imagebegin kind=1 bpc=8 size=9x2 DeviceGray fam=0x1 matrix=[0.889 0 0 1 0.6 0]\n"
         "imagedata rows=0+1 1011131517191b1d1f\nimagedata rows=1+1 3031333537393b3d3f\nimageend\n"},
        // Mirrored across: columns from the right edge (6.5 in column 3); the
        // rows still run down the device, so rows 1 and 3 as unmirrored.
        {"8.2 0 translate -8 2 scale",
         "imagebegin kind=1 bpc=8 size=9x2 DeviceGray fam=0x1 matrix=[-0.889 0 0 1 8.2 0]\n"
         "imagedata rows=0+1 1013141517191b1d1f\nimagedata rows=1+1 3033343537393b3d3f\nimageend\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(paint(std::string(c.place) + " " + image), c.trace) << c.place;
        EXPECT_EQ(job->lastError(), "") << c.place;
    }
    // Both rows of this one start device rows (0.6 device rows a row, from 0.45): both go down.
    EXPECT_EQ(paint("0 0.45 translate 8 1.2 scale 16 2 8 [16 0 0 2 0 0] <000102030405060708090a0b0c0d0e0f "
                    "101112131415161718191a1b1c1d1e1f> image"),
              "imagebegin kind=1 bpc=8 size=8x2 DeviceGray fam=0x1 matrix=[1 0 0 0.6 0 0.45]\n"
              "imagedata rows=0+1 00030507090b0d0f\nimagedata rows=1+1 10131517191b1d1f\nimageend\n");
    EXPECT_EQ(begin(paint("0.3 0.7 translate 16 4 scale " + image)),
              "imagebegin kind=1 bpc=8 size=16x4 DeviceGray fam=0x1 matrix=[1 0 0 1 0.3 0.7]");
}

// An image of more than 2^20 rows at a quarter of a device row each: the kept
// rows (2, 6, 10 ...) are found without walking every row, and the image
// still ends where its data does.
TEST_F(DownsampleTest, SubsampleKeepsTheRowsOfATallImage) {
    const std::string t = paint(
        "/s 1024 string def 0 1 1023 { s exch dup 4 idiv 256 mod put } for /n 0 def "
        "1 262145 scale 4 1048580 8 [4 0 0 1048580 0 0] { n 2 lt { /n n 1 add def s } { () } ifelse } image");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(t.find("imagebegin kind=1 bpc=8 size=1x262145 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
                     "imagedata rows=0+1 02\nimagedata rows=1+1 06\nimagedata rows=2+1 0a\n"),
              0u)
        << t.substr(0, 300);
    EXPECT_NE(t.find("imagedata rows=63+1 fe\nimagedata rows=64+1 02\n"), std::string::npos);
    EXPECT_NE(t.find("imagedata rows=127+1 fe\nimageend\n"), std::string::npos);
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 130);
}

TEST_F(DownsampleTest, AverageTakesTheMeanOfTheSamplesUnderEachOutputPixel) {
    job->run("<< /GrayImageDownsampleType /Average >> setuserparams");
    struct Case {
        const char* code;
        const char* trace;
    };
    const Case cases[] = {
        // Whole 2 x 2 blocks.
        {"2 2 scale 4 4 8 [4 0 0 4 0 0] <00102030 40506070 8090a0b0 c0d0e0f0> image",
         "imagebegin kind=1 bpc=8 size=2x2 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
         "imagedata rows=0+1 2848\nimagedata rows=1+1 a8c8\nimageend\n"},
        // 1.5 samples a pixel: the middle column and row count half in each output one.
        {"2 2 scale 3 3 8 [3 0 0 3 0 0] <003090 003090 003090> image",
         "imagebegin kind=1 bpc=8 size=2x2 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
         "imagedata rows=0+1 1070\nimagedata rows=1+1 1070\nimageend\n"},
        {"2 2 scale 3 3 8 [3 0 0 3 0 0] <000000 303030 909090> image",
         "imagebegin kind=1 bpc=8 size=2x2 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
         "imagedata rows=0+1 1010\nimagedata rows=1+1 7070\nimageend\n"},
        // Alternate black and white columns average to the middle gray, or
        // to a third and two thirds at three columns an output pixel.
        {"2 2 scale 4 4 8 [4 0 0 4 0 0] <00ff00ff 00ff00ff 00ff00ff 00ff00ff> image",
         "imagebegin kind=1 bpc=8 size=2x2 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
         "imagedata rows=0+1 8080\nimagedata rows=1+1 8080\nimageend\n"},
        {"2 2 scale 6 3 8 [6 0 0 3 0 0] <00ff00ff00ff 00ff00ff00ff 00ff00ff00ff> image",
         "imagebegin kind=1 bpc=8 size=2x2 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
         "imagedata rows=0+1 55aa\nimagedata rows=1+1 55aa\nimageend\n"},
        // An image that stops after its first row sends the output row it began.
        {"/n 0 def 2 2 scale 4 4 8 [4 0 0 4 0 0] { n 0 eq { /n 1 def <00102030> } { () } ifelse } image",
         "imagebegin kind=1 bpc=8 size=2x2 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
         "imagedata rows=0+1 0828\nimageend\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(paint(c.code), c.trace) << c.code;
        EXPECT_EQ(job->lastError(), "") << c.code;
    }
}

TEST_F(DownsampleTest, SubsampleReducesAMaskOfTheImagesSizeWithIt) {
    const std::string image =
        "2 2 scale << /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 /Width 4 /Height 4 "
        "/BitsPerComponent 8 /Decode [0 1] /ImageMatrix [4 0 0 4 0 0] "
        "/DataSource <00010203 10111213 20212223 30313233> >> /MaskDict << /ImageType 1 /Width %d /Height %d "
        "/BitsPerComponent 1 /Decode [1 0] /ImageMatrix [%d 0 0 %d 0 0] /DataSource <%s> >> >> image";
    char code[600];
    std::snprintf(code, sizeof code, image.c_str(), 4, 4, 4, 4, "00C00040");
    // Rows 1 and 3 start device rows; their pixels 0 and 3 are kept, and
    // the same rows and bits of the mask, each with its image row.
    EXPECT_EQ(paint(code),
              "imagebegin kind=2 bpc=8 size=2x2 mask=2x2 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
              "imagedata rows=0+1 1013 mask=0:80\nimagedata rows=1+1 3033 mask=1:00\nimageend\n");
    // Rows 0 and 2 of this mask hold bits the kept rows do not have: the
    // mask stays on the samples it covers (a mask of its own rows 0 and 2
    // would give c0 twice).
    std::snprintf(code, sizeof code, image.c_str(), 4, 4, 4, 4, "C040C080");
    EXPECT_EQ(paint(code),
              "imagebegin kind=2 bpc=8 size=2x2 mask=2x2 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
              "imagedata rows=0+1 1013 mask=0:00\nimagedata rows=1+1 3033 mask=1:80\nimageend\n");
    // A mask of another size goes by its own position: rows 0 and 2 (of 4),
    // bits 0 and 3 (a walk of 1/4), each in the call of the image row the
    // interleave of two rows against two pairs it with.
    std::snprintf(code, sizeof code, image.c_str(), 8, 4, 8, 4, "90FF1000");
    EXPECT_EQ(paint(code),
              "imagebegin kind=2 bpc=8 size=2x2 mask=2x2 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
              "imagedata rows=0+1 1013 mask=0:c0\nimagedata rows=1+1 3033 mask=1:40\nimageend\n")
        << code;
    EXPECT_EQ(job->lastError(), "");
}

// Masks reduced on their own: Average moves the ends of each kept row's runs
// by the ratio; a large mask is reduced beside an image that is not.
TEST_F(DownsampleTest, MasksReducedOnTheirOwn) {
    const std::string masked =
        "<< /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 /Width %d /Height %d /BitsPerComponent 8 "
        "/Decode [0 1] /ImageMatrix [%d 0 0 %d 0 0] /DataSource <%s> >> /MaskDict << /ImageType 1 /Width %d "
        "/Height %d /BitsPerComponent 1 /Decode [1 0] /ImageMatrix [%d 0 0 %d 0 0] /DataSource <%s> >> >> image";
    char code[700];
    job->run("<< /GrayImageDownsampleType /Average /MonoImageDownsampleType /Average >> setuserparams");
    // An image mask: rows 1 and 3 of 4 are kept; runs 2..6 and 0..4 of 8 bits become 1..2 and 0..1 of 2.
    EXPECT_EQ(paint("2 2 scale 8 4 true [8 0 0 4 0 0] <FF3C00F0> imagemask"),
              "imagebegin kind=0 bpc=1 size=2x2 matrix=[1 0 0 1 0 0]\n"
              "imagedata rows=0+1 40\nimagedata rows=1+1 80\nimageend\n");
    // A mask of the image's size beside the averaged image.
    std::snprintf(code, sizeof code, ("2 2 scale " + masked).c_str(), 4, 4, 4, 4, "00102030 40506070 8090a0b0 c0d0e0f0",
                  4, 4, 4, 4, "00C00030");
    const std::string t = paint(code);
    EXPECT_EQ(begin(t), "imagebegin kind=2 bpc=8 size=2x2 mask=2x2 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]") << t;
    EXPECT_NE(t.find("mask=0:80"), std::string::npos) << t;
    EXPECT_NE(t.find("mask=1:40"), std::string::npos) << t;
    EXPECT_NE(t.find("rows=0+1 2848"), std::string::npos) << t;
    EXPECT_NE(t.find("rows=1+1 a8c8"), std::string::npos) << t;
    // At threshold 2 and exactly 2 samples a pixel Average keeps the image as
    // it is, and its mask of 4 bits a pixel with it.
    job->run("<< /GrayImageDownsampleThreshold 2 >> setuserparams");
    std::snprintf(code, sizeof code, ("10 10 scale " + masked).c_str(), 20, 20, 20, 20, "10203040", 40, 40, 40, 40, "FF");
    const std::string u = paint(code);
    EXPECT_EQ(begin(u), "imagebegin kind=2 bpc=8 size=20x20 mask=40x40 DeviceGray fam=0x1 matrix=[0.5 0 0 0.5 0 0]")
        << u;
    EXPECT_NE(u.find("mask=39:"), std::string::npos) << u;
    EXPECT_NE(u.find("rows=19+1 "), std::string::npos) << u;
    EXPECT_EQ(job->lastError(), "");
}

// A separate mask of another size: under Average it takes the image's
// footprint (three by two device pixels here), a square mask its larger
// side both ways; under Subsample the reduced image's sizes. At exactly the
// threshold Subsample reduces the image, but the mask goes as it is.
TEST_F(DownsampleTest, AMaskOfAnotherSizeTakesTheImagesFootprint) {
    const std::string masked =
        "<< /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 /Width %d /Height %d /BitsPerComponent 8 "
        "/Decode [0 1] /ImageMatrix [%d 0 0 %d 0 0] /DataSource <%s> >> /MaskDict << /ImageType 1 /Width %d "
        "/Height %d /BitsPerComponent 1 /Decode [1 0] /ImageMatrix [%d 0 0 %d 0 0] /DataSource <%s> >> >> image";
    struct Case {
        const char* method;
        double threshold;
        const char* place;
        int w, h, mw, mh;
        const char* sizes;
    } cases[] = {
        {"Average", 1.33, "0.5 0.5 translate 2 1 scale", 4, 4, 8, 8, "size=3x2 mask=3x3"},
        {"Average", 1.33, "0.5 0.5 translate 2 1 scale", 4, 4, 8, 4, "size=3x2 mask=3x2"},
        {"Subsample", 1.33, "0.5 0.5 translate 3 2 scale", 6, 4, 12, 8, "size=4x2 mask=4x2"},
        {"Subsample", 2, "10 10 scale", 20, 20, 40, 40, "size=10x10 mask=40x40"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.place + " mask " + std::to_string(c.mw) + "x" +
                     std::to_string(c.mh));
        job->run(std::string("<< /GrayImageDownsampleType /") + c.method + " /GrayImageDownsampleThreshold " +
                 std::to_string(c.threshold) + " >> setuserparams");
        const std::string data(size_t(c.w) * c.h * 2, '8'), bits(size_t((c.mw + 7) / 8) * c.mh * 2, 'F');
        char code[4000];
        std::snprintf(code, sizeof code, (std::string(c.place) + " " + masked).c_str(), c.w, c.h, c.w, c.h,
                      data.c_str(), c.mw, c.mh, c.mw, c.mh, bits.c_str());
        const std::string t = paint(code);
        EXPECT_EQ(begin(t).substr(0, 24 + std::strlen(c.sizes)), std::string("imagebegin kind=2 bpc=8 ") + c.sizes)
            << t;
        EXPECT_EQ(job->lastError(), "");
    }
}

// Turned by other than a quarter turn (with rotated downsampling on), the
// kept columns are walked from the first sample in steps of the output's
// share of the source (a half here: 0, 3, 5, 7 ...; an image mask's bits by
// its own walk: 0, 2, 4, 6 ...), and the rows are tested with that share
// where the image's scale, truncated, does not give the output's rows.
TEST_F(DownsampleTest, SubsampleWalksTheColumnsOfATurnedImage) {
    std::string ramp;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) ramp += hex(y * 16 + x);
    struct Case {
        const char* place;
        const char* program;
        const char* rows;  // the image data lines
    } cases[] = {
        {"8 8 scale 30 rotate", "16 8 8 [16 0 0 16 0 0] <%s> image",
         "imagedata rows=0+1 10131517191b1d1f\nimagedata rows=1+1 30333537393b3d3f\n"
         "imagedata rows=2+1 50535557595b5d5f\nimagedata rows=3+1 70737577797b7d7f\n"},
        // 3.6 device rows for 8 and 7.2 columns for 16: 4 output rows, tested
        // with 4 / 8 a row (0, 2, 4, 6, where the image's 0.45 gives 0, 2, 5, 7),
        // and 7 columns walked by 0.45.
        {"0 0.5 translate 7.2 7.2 scale 30 rotate", "16 8 8 [16 0 0 16 0 0] <%s> image",
         "imagedata rows=0+1 00030507090c0e\nimagedata rows=1+1 20232527292c2e\n"
         "imagedata rows=2+1 40434547494c4e\nimagedata rows=3+1 60636567696c6e\n"},
        {"8 8 scale 30 rotate", "16 8 true [16 0 0 16 0 0] <AAAA5555AAAA5555AAAA5555AAAA5555> imagemask",
         "imagedata rows=0+1 7f\nimagedata rows=1+1 7f\nimagedata rows=2+1 7f\nimagedata rows=3+1 7f\n"},
    };
    job->run("<< /EnableRotatedDownsampling true >> setuserparams");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.place);
        char code[1200];
        std::snprintf(code, sizeof code, (std::string(c.place) + " " + c.program).c_str(), ramp.c_str());
        const std::string t = paint(code);
        EXPECT_EQ(t.substr(t.find('\n') + 1), std::string(c.rows) + "imageend\n") << t;
    }
    job->run("<< /EnableRotatedDownsampling false >> setuserparams");
    EXPECT_EQ(job->lastError(), "");
}

// An image with a separate mask: the calls below carry their image and mask
// rows in the interleave of the output heights (4 image rows against 8 mask
// rows: mask, both, mask, both ...), a selected row waiting for the call that
// names its kind; both each call for equal heights.
TEST_F(DownsampleTest, ImageAndMaskRowsGoDownInTheirInterleave) {
    const std::string masked =
        "<< /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 /Width 8 /Height 8 /BitsPerComponent 8 "
        "/Decode [0 1] /ImageMatrix [8 0 0 8 0 0] /DataSource <%s> >> /MaskDict << /ImageType 1 /Width %d "
        "/Height %d /BitsPerComponent 1 /Decode [1 0] /ImageMatrix [%d 0 0 %d 0 0] /DataSource <%s> >> >> image";
    struct Case {
        const char* method;
        const char* place;
        int maskColumns, maskRows;
        bool rotated;
        double threshold;
        const char* sizes;
        const char* kinds;  // one letter a call: i image, m mask, b both
    } cases[] = {
        // Turned 30 degrees: the image by its scales to 4 rows, the mask to 8.
        {"Subsample", "4 4 scale 30 rotate", 16, 16, true, 1.33, "size=4x4 mask=8x8", "mbmbmbmb"},
        // Rows along x: the mask takes the image's sizes.
        {"Subsample", "4 4 scale", 16, 16, false, 1.33, "size=4x4 mask=4x4", "bbbb"},
        // At the threshold the mask goes as it is, 16 rows against 4.
        {"Subsample", "4 4 scale", 16, 16, false, 2, "size=4x4 mask=16x16", "mmmbmmmbmmmbmmmb"},
        // A mask of two rows against 4 image rows: image, both, twice; the
        // image rows named with a mask row wait for it.
        {"Subsample", "4 4 scale", 16, 2, false, 2, "size=4x4 mask=16x2", "ibib"},
        // Average: a mask of the image's size and a square one reduced to the
        // image's footprint complete with each image row; two rows against four.
        {"Average", "4 4 scale", 8, 8, false, 1.33, "size=4x4 mask=4x4", "bbbb"},
        {"Average", "4 4 scale", 16, 16, false, 1.33, "size=4x4 mask=4x4", "bbbb"},
        {"Average", "4 4 scale", 16, 2, false, 1.33, "size=4x4 mask=4x2", "ibib"},
    };
    const std::string data(8 * 8 * 2, '8');
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.place + " threshold " + std::to_string(c.threshold) + " mask " +
                     std::to_string(c.maskColumns) + "x" + std::to_string(c.maskRows));
        job->run(std::string("<< /GrayImageDownsampleType /") + c.method + " /EnableRotatedDownsampling " +
                 (c.rotated ? "true" : "false") + " /GrayImageDownsampleThreshold " + std::to_string(c.threshold) +
                 " >> setuserparams");
        const std::string bits(size_t((c.maskColumns + 7) / 8 * c.maskRows * 2), 'F');
        char code[2000];
        std::snprintf(code, sizeof code, (std::string(c.place) + " " + masked).c_str(), data.c_str(), c.maskColumns,
                      c.maskRows, c.maskColumns, c.maskRows, bits.c_str());
        const std::string t = paint(code);
        EXPECT_EQ(begin(t).substr(0, 24 + std::strlen(c.sizes)), std::string("imagebegin kind=2 bpc=8 ") + c.sizes)
            << t;
        std::string kinds;
        int images = 0, masks = 0;
        for (size_t at = t.find("imagedata "); at != std::string::npos; at = t.find("imagedata ", at + 1)) {
            const std::string line = t.substr(at, t.find('\n', at) - at);
            const bool image = line.find("+1 ") != std::string::npos, mask = line.find(" mask=") != std::string::npos;
            kinds += image && mask ? 'b' : image ? 'i' : mask ? 'm' : '?';
            // Each kind's rows go down in order, one after the other.
            if (image) EXPECT_EQ(line.find("rows=" + std::to_string(images++) + "+1 "), 10u) << line;
            if (mask) EXPECT_NE(line.find(" mask=" + std::to_string(masks++) + ":"), std::string::npos) << line;
        }
        EXPECT_EQ(kinds, c.kinds) << t;
        EXPECT_EQ(job->lastError(), "");
    }
    job->run("<< /EnableRotatedDownsampling false >> setuserparams");
}

// The set-up runs in a frame of its own, "@image"; unwound before it ran, the
// device leaves the chain with the image.
TEST_F(DownsampleTest, TheBeginRunsInAnImageFrame) {
    VmContext* ctx = job->ctx();
    // Used through its descriptor only: no name finds it.
    EXPECT_STREQ(devFindDescriptor(ctx, "@downsample")->name, "@bad");
    ASSERT_EQ(devInsertAt(ctx, &kDevDownsample, devHead(ctx)), 0);
    DeviceNode* head = devHead(ctx);
    ASSERT_STREQ(head->desc->name, "@downsample");
    ImageRecord r{};
    r.kind = 1;
    r.bitsPerComponent = 8;
    r.components = 1;
    r.width[0] = r.rows[0] = 20;
    r.matrix[0] = r.matrix[3] = 0.5f;
    r.colour = &job->gs()->colour;
    VmFrame* below = ctx->topFrame;
    EXPECT_EQ(head->desc->imageBegin(ctx, &r, head), VM_PUSHED);
    ASSERT_NE(ctx->topFrame, below);
    EXPECT_EQ(ctx->topFrame->name, nameSystem(ctx, SN_at_image));
    EXPECT_STREQ(devHead(ctx)->desc->name, "@downsample");
    vmPopFrame(ctx);
    EXPECT_EQ(ctx->topFrame, below);
    EXPECT_STREQ(devHead(ctx)->desc->name, "@record");
}

// Subsample sends its rows through one record a slot of the context's image
// worker record; a record that gives no slot is error 250. Average keeps one
// set of sums and needs none.
TEST_F(DownsampleTest, SubsampleWantsTheContextsImageSlots) {
    VmWorkerRecord none{};
    const std::string image = "10 10 scale 15 15 8 [15 0 0 15 0 0] <00> image";
    job->ctx()->workers = &none;
    const std::string t = paint(image);
    const std::string error = job->lastError();
    job->run("<< /GrayImageDownsampleType /Average >> setuserparams");
    const std::string u = paint(image);
    const std::string averaged = job->lastError();
    job->ctx()->workers = nullptr;
    EXPECT_EQ(error, "unregistered") << t;
    EXPECT_EQ(averaged, "") << u;
    EXPECT_EQ(begin(u), "imagebegin kind=1 bpc=8 size=10x10 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]");
}

// What the device below the downsampler is given as the image's outline.
struct OutlineProbe {
    int begins = 0;
    int32_t bounds[4] = {0, 0, 0, 0};
} gProbe;

int probeImageBegin(VmContext* ctx, ImageRecord* r, DeviceNode* node) {
    ++gProbe.begins;
    if (r->outline) {
        const VmValue v = shapeFromPath(ctx, r->outline, 0, kScanNoClip);
        if (!vmIsCode(v) && v) {
            ShapeObj* s = shapeOf(v);
            shapeComputeBounds(s);
            gProbe.bounds[0] = s->xmin, gProbe.bounds[1] = s->ymin, gProbe.bounds[2] = s->xmax, gProbe.bounds[3] = s->ymax;
            shapeReleaseRef(ctx, s);
        }
    }
    return devForwardImageBegin(ctx, r, node->next);
}

// Subsample gives the reduced image an outline of its own whose shape is the
// source's outline within the clip, so that the rounded sizes paint no pixel
// the source image would not.
TEST_F(DownsampleTest, SubsampleOutlineKeepsToTheClip) {
    static const DeviceDescriptor probe = [] {
        DeviceDescriptor d{};
        d.name = "@outlineprobe";
        d.flags = DEV_DEPTH_AWARE;
        d.imageBegin = probeImageBegin;
        return d;
    }();
    VmContext* ctx = job->ctx();
    struct Case {
        const char* clip;
        int32_t bounds[4];
    };
    const Case cases[] = {
        {"", {0, 0, 10, 10}},
        {"0 0 5 7 rectclip", {0, 0, 5, 7}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(devInsertAt(ctx, &probe, devHead(ctx)), 0);
        gProbe = OutlineProbe{};
        const std::string t =
            imageLines(job->run(std::string("gsave ") + c.clip + " 10 10 scale 15 15 8 [15 0 0 15 0 0] <00> image grestore"));
        EXPECT_EQ(job->lastError(), "") << c.clip;
        EXPECT_EQ(begin(t), "imagebegin kind=1 bpc=8 size=10x10 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]") << c.clip;
        ASSERT_STREQ(devHead(ctx)->desc->name, "@outlineprobe");
        devRemoveNode(ctx, devHead(ctx));
        EXPECT_EQ(gProbe.begins, 1) << c.clip;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(gProbe.bounds[i], c.bounds[i]) << c.clip << " " << i;
    }
}

// Every image device on at once, over images whose sizes and scales are out
// of proportion: each paints or fails with an error, and the chain is left clean.
TEST_F(DownsampleTest, HostileImagesThroughEveryDevice) {
    delete job;
    job = new gfxtest::TraceJob(DEV_RASTER | DEV_IMAGE_SINK | DEV_NO_MASKED_IMAGES | DEV_WANTS_INTERP, 7, 2000, 2000);
    job->gs()->pd = &page;
    job->run("<< /UseImagePrerotation true >> setuserparams /DeviceGray setcolorspace");
    const char* masked =
        "<< /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 8 "
        "/Decode [0 1] /ImageMatrix [2 0 0 2 0 0] /DataSource <10203040> /Interpolate true >> /MaskDict << "
        "/ImageType 1 /Width 64 /Height 64 /BitsPerComponent 1 /Decode [1 0] /ImageMatrix [64 0 0 64 0 0] "
        "/DataSource <55> >> >> image";
    const std::string cases[] = {
        "0 0 8 [1 0 0 1 0 0] <> image",
        "1000000 1000000 scale " + grayImage(2, 2, "<10203040>"),
        "0.000001 0.000001 scale 100 100 8 [100 0 0 100 0 0] <00> image",
        "0.000001 0.000001 scale 100 100 true [100 0 0 100 0 0] <FF> imagemask",
        "3 3000 scale 1 5000 8 [0 1 5000 0 0 0] <10> image",
        "100 100 scale 1 5000 8 [0 1 5000 0 0 0] <10> image",
        std::string("40 40 scale ") + masked,
        std::string("0.01 0.01 scale ") + masked,
        "10 10 scale " + grayImage(1, 1, "<10>", "imagemask"),
        // A mask of the image's size, reduced with it, fed short rows.
        "0.001 0.001 scale << /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 /Width 1000 /Height 1000 "
        "/BitsPerComponent 8 /Decode [0 1] /ImageMatrix [1000 0 0 1000 0 0] /DataSource <10203040> >> /MaskDict << "
        "/ImageType 1 /Width 1000 /Height 1000 /BitsPerComponent 1 /Decode [1 0] /ImageMatrix [1000 0 0 1000 0 0] "
        "/DataSource <55> >> >> image",
        "0.001 0.001 scale 100000 3 8 [100000 0 0 3 0 0] <10> image",
    };
    // Both reduction methods.
    for (const char* method : {"/Subsample", "/Average"}) {
        job->run(std::string("<< /GrayImageDownsampleType ") + method + " >> setuserparams");
        for (const std::string& c : cases) {
            paint(c);
            EXPECT_EQ(job->lastError(), "") << method << " " << c;
        }
    }
}

}  // namespace

// Under Average a mask of the image's size gets the image's reduced sizes,
// here 3 x 3 for an image off the pixel grid (its own ratio alone gives 2 x 2).
TEST_F(DownsampleTest, AverageGivesAMaskOfTheImagesSizeTheImagesSizes) {
    job->run("<< /GrayImageDownsampleType /Average >> setuserparams");
    const std::string t = paint(
        "0.5 0.5 translate 2 2 scale << /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 /Width 4 /Height 4 "
        "/BitsPerComponent 8 /Decode [0 1] /ImageMatrix [4 0 0 4 0 0] /DataSource <00102030 40506070 8090a0b0 "
        "c0d0e0f0> >> /MaskDict << /ImageType 1 /Width 4 /Height 4 /BitsPerComponent 1 /Decode [1 0] "
        "/ImageMatrix [4 0 0 4 0 0] /DataSource <C0C0C0C0> >> >> image");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(begin(t).substr(0, 41), "imagebegin kind=2 bpc=8 size=3x3 mask=3x3") << t;
    // Three mask rows, the left half of each set (run 0..2 of 4 bits to 0..2 of 3, halves away from 0).
    for (const char* row : {"mask=0:c0", "mask=1:c0", "mask=2:c0"}) EXPECT_NE(t.find(row), std::string::npos) << row << "\n" << t;
    EXPECT_EQ(t.find("mask=3:"), std::string::npos) << t;
}

// An image mask under Average takes its footprint on the device (a square
// one its larger side both ways), by its placement; short of the threshold,
// or where the footprint holds every bit, it goes as it is.
TEST_F(DownsampleTest, AnImageMaskUnderAverageTakesItsFootprint) {
    job->run("<< /MonoImageDownsampleType /Average >> setuserparams");
    struct Case {
        const char* place;
        int w, h;
        const char* begin;
    } cases[] = {
        {"0.5 0.5 translate 2 1 scale", 8, 8, "imagebegin kind=0 bpc=1 size=3x3 matrix=[0.667 0 0 0.333 0.5 0.5]"},
        {"0.5 0.5 translate 2 1 scale", 8, 4, "imagebegin kind=0 bpc=1 size=3x2 matrix=[0.667 0 0 0.5 0.5 0.5]"},
        {"2 2 scale", 8, 4, "imagebegin kind=0 bpc=1 size=2x2 matrix=[1 0 0 1 0 0]"},
        // Rows along y: the footprint's sizes the other way round.
        {"4 0.5 translate 90 rotate 2 1 scale", 8, 4, "imagebegin kind=0 bpc=1 size=3x1 matrix=[0 0.667 -1 0 4 0.5]"},
        // 1.25 bits a pixel: short of the threshold.
        {"6.4 3.2 scale", 8, 4, "imagebegin kind=0 bpc=1 size=8x4 matrix=[0.8 0 0 0.8 0 0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.place) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        const std::string bits(size_t((c.w + 7) / 8) * c.h * 2, 'F');
        const std::string t = paint(std::string(c.place) + " " + std::to_string(c.w) + " " + std::to_string(c.h) +
                                    " true [" + std::to_string(c.w) + " 0 0 " + std::to_string(c.h) + " 0 0] <" +
                                    bits + "> imagemask");
        EXPECT_EQ(begin(t), c.begin) << t;
        EXPECT_EQ(job->lastError(), "");
    }
}
