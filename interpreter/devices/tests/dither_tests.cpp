// "@dither": the diffusion of the gray plane into the one-bit plane, and the
// filter device over the recording device.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "devdither.h"
#include "gfxtest.h"
#include "vmcore.h"

namespace {

// A band of planes for the tests.
struct Band {
    int32_t width, rows;
    std::vector<uint8_t> gray;
    std::vector<uint64_t> bits;
    DitherErrors errors{};
    DitherPlanes planes{};
    Band(int32_t w, int32_t h, uint8_t value, int32_t firstRow = 0) : width(w), rows(h), gray(size_t(w) * h, value) {
        const int64_t words = (w + 63) / 64;
        bits.assign(size_t(words) * h, 0);
        planes = {gray.data(), w, bits.data(), words, 0, firstRow, h, w, &errors};
    }
    int set(int32_t x0, int32_t y0, int32_t x1, int32_t y1) const {
        int n = 0;
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = x0; x < x1; ++x) n += int((bits[size_t(y) * ((width + 63) / 64) + x / 64] >> (x % 64)) & 1);
        return n;
    }
};

class DitherTest : public ::testing::Test {
protected:
    void SetUp() override { job = new gfxtest::TraceJob(); }
    void TearDown() override {
        ditherPlaneSource = nullptr;
        delete job;
    }
    VmContext* ctx() { return job->ctx(); }
    ShapeObj* rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1) { return shapeOf(shapeRect(ctx(), x0, y0, x1, y1)); }
    gfxtest::TraceJob* job = nullptr;
};

TEST_F(DitherTest, UniformGraysByTable) {
    struct Case {
        uint8_t value;
        int lo, hi;  // set pixels of 100 x 10
    };
    const Case cases[] = {{255, 1000, 1000}, {0, 0, 0}, {128, 450, 550}, {64, 200, 300}};
    for (const Case& c : cases) {
        Band b(100, 10, c.value);
        ShapeObj* area = rect(0, 0, 100, 10);
        ASSERT_EQ(ditherDiffuse(ctx(), area, &b.planes), 0);
        const int n = b.set(0, 0, 100, 10);
        EXPECT_GE(n, c.lo) << int(c.value);
        EXPECT_LE(n, c.hi) << int(c.value);
        shapeReleaseRef(ctx(), area);
        ditherFreeErrors(ctx(), &b.errors);
    }
}

TEST_F(DitherTest, OnlyTheAreaChangesAndTheBackgroundApplies) {
    Band b(80, 4, 255);
    for (auto& w : b.bits) w = 0xAAAAAAAAAAAAAAAAull;
    ShapeObj* area = rect(10, 1, 70, 3);
    ASSERT_EQ(ditherDiffuse(ctx(), area, &b.planes), 0);
    // Rows and columns outside keep what was there.
    EXPECT_EQ(b.bits[0], 0xAAAAAAAAAAAAAAAAull);
    EXPECT_EQ(b.bits[1], 0xAAAAAAAAAAAAAAAAull);
    EXPECT_EQ(b.set(0, 1, 10, 3), 10);
    EXPECT_EQ(b.set(10, 1, 70, 3), 120);
    EXPECT_EQ(b.set(70, 1, 80, 3), 10);
    // With a background of ones the stored bits are the pixels inverted.
    Band inverted(80, 1, 255);
    inverted.planes.background = ~0ull;
    ShapeObj* row = rect(0, 0, 64, 1);
    ASSERT_EQ(ditherDiffuse(ctx(), row, &inverted.planes), 0);
    EXPECT_EQ(inverted.bits[0], 0u);
    EXPECT_EQ(inverted.bits[1], 0u);
    shapeReleaseRef(ctx(), area);
    shapeReleaseRef(ctx(), row);
    ditherFreeErrors(ctx(), &b.errors);
    ditherFreeErrors(ctx(), &inverted.errors);
}

TEST_F(DitherTest, ErrorRowsCarryFromBandToBandPerImage) {
    // One image over 8 rows in one band, or in two bands of 4 played from
    // the page's top (rows 4 to 7) down: the same pixels.
    Band whole(40, 8, 100);
    ShapeObj* area = rect(0, 0, 40, 8);
    ASSERT_EQ(ditherDiffuse(ctx(), area, &whole.planes), 0);
    Band top(40, 4, 100, 4), bottom(40, 4, 100, 0);
    bottom.planes.errors = &top.errors;
    ASSERT_EQ(ditherDiffuse(ctx(), area, &top.planes), 0);
    ASSERT_EQ(ditherDiffuse(ctx(), area, &bottom.planes), 0);
    std::vector<uint64_t> banded = bottom.bits;
    banded.insert(banded.end(), top.bits.begin(), top.bits.end());
    EXPECT_EQ(banded, whole.bits);
    // A sixth image grows the array by five.
    top.errors.imageCounter = 5;
    ASSERT_EQ(ditherDiffuse(ctx(), area, &top.planes), 0);
    EXPECT_EQ(top.errors.capacity, 10);
    EXPECT_NE(top.errors.rows[5], nullptr);
    EXPECT_EQ(top.errors.rows[4], nullptr);
    // Planes that do not hold their width are refused.
    Band narrow(40, 1, 0);
    narrow.planes.grayStride = 39;
    EXPECT_EQ(ditherDiffuse(ctx(), area, &narrow.planes), E_rangecheck);
    shapeReleaseRef(ctx(), area);
    ditherFreeErrors(ctx(), &whole.errors);
    ditherFreeErrors(ctx(), &top.errors);
    EXPECT_EQ(top.errors.rows, nullptr);
}

TEST_F(DitherTest, RowsAreDiffusedFromThePagesTopDown) {
    // Two rows of gray 100: the top row (device row 1) comes first and stays
    // clear; its error makes the row below it (row 0) set.
    Band b(1, 2, 100);
    ShapeObj* area = rect(0, 0, 1, 2);
    ASSERT_EQ(ditherDiffuse(ctx(), area, &b.planes), 0);
    EXPECT_EQ(b.set(0, 1, 1, 2), 0);
    EXPECT_EQ(b.set(0, 0, 1, 1), 1);
    shapeReleaseRef(ctx(), area);
    ditherFreeErrors(ctx(), &b.errors);
}

Band* gBand = nullptr;
int bandSource(VmContext*, DitherPlanes* planes) {
    *planes = gBand->planes;
    return 0;
}
int pageClip(gfxtest::TraceJob* job, int code, void* block, size_t size) {
    if (code != 0x10502 || size != sizeof(ShapeObj*)) return 0;
    // The page device's clip: the left half of the page.
    *static_cast<ShapeObj**>(block) = shapeOf(shapeRect(job->ctx(), 0, 0, 100, 200));
    return 0;
}

TEST_F(DitherTest, SampledImagesGoToTheGrayPlaneAndAreDiffusedInsideTheClips) {
    job->extraControl = pageClip;
    ASSERT_EQ(devPush(ctx(), devFindDescriptor(ctx(), "@dither")), 0);
    Band band(200, 200, 255);
    gBand = &band;
    ditherPlaneSource = bandSource;
    // An image over the whole page under a clip of the upper rows.
    const std::string trace = job->run(
        "0 150 200 50 rectclip 200 200 scale 1 1 8 [1 0 0 1 0 0] <ff> image");
    EXPECT_EQ(job->lastError(), "");
    const size_t data = trace.find("imagedata");
    ASSERT_NE(data, std::string::npos) << trace;
    EXPECT_NE(trace.rfind("control 0x10506", data), std::string::npos) << trace;
    EXPECT_NE(trace.find("control 0x10506", data), std::string::npos) << trace;
    EXPECT_EQ(band.set(0, 150, 100, 200), 100 * 50);
    EXPECT_EQ(band.set(100, 0, 200, 200), 0);
    EXPECT_EQ(band.set(0, 0, 100, 150), 0);
    EXPECT_EQ(band.errors.imageCounter, 1);
    ditherFreeErrors(ctx(), &band.errors);
}

TEST_F(DitherTest, MasksAndMaskedImagesAreNotDiffused) {
    job->extraControl = pageClip;
    ASSERT_EQ(devPush(ctx(), devFindDescriptor(ctx(), "@dither")), 0);
    Band band(200, 200, 255);
    gBand = &band;
    ditherPlaneSource = bandSource;
    const std::string trace = job->run("200 200 scale 8 1 true [8 0 0 1 0 0] <ff> imagemask");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(trace.find("control 0x10506"), std::string::npos) << trace;
    const std::string masked = job->run(
        "/DeviceGray setcolorspace << /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 /Width 1 /Height 1 "
        "/BitsPerComponent 8 /Decode [0 1] /ImageMatrix [1 0 0 1 0 0] /DataSource <ff> >> /MaskDict << /ImageType 1 "
        "/Width 8 /Height 1 /BitsPerComponent 1 /Decode [1 0] /ImageMatrix [8 0 0 1 0 0] /DataSource <ff> >> >> image");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_NE(masked.find("imagebegin kind=2"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("control 0x10506"), std::string::npos) << masked;
    EXPECT_EQ(band.set(0, 0, 200, 200), 0);
    EXPECT_EQ(band.errors.imageCounter, 0);
}

TEST_F(DitherTest, WithoutPlanesTheImageEndIsConfigurationError) {
    ASSERT_EQ(devPush(ctx(), devFindDescriptor(ctx(), "@dither")), 0);
    job->run("10 10 scale 1 1 8 [1 0 0 1 0 0] <80> image");
    EXPECT_EQ(job->lastError(), "configurationerror");
}

}  // namespace
