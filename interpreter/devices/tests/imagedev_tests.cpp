// The image devices the preparation inserts, painted from PostScript onto
// the recording device: "@imgprerotate" turns a quarter-turned image into
// band images whose rows are the source's columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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

}  // namespace
