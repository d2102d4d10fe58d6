// General image rows (kind 0) of the three halftoned formats over long spans:
// rows turned through several angles and mirrored, with samples narrower and
// wider than pixels, each pixel against the formats' sample walks worked out
// pixel by pixel and against the sample under its centre in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "colour.h"
#include "halftoned.h"
#include "rasterprivate.h"
#include "rastertest.h"

namespace {

constexpr int32_t kW = 2400, kH = 6;

enum class Format { Bit1, Packed4, Palette8 };

using rastertest::PdRestore;

class HtRowsTest : public rastertest::PaintStateTest {
protected:
    BandBuffer* make(Format f) {
        const VmValue r = shapeRect(ctx(), 0, 0, kW, kH);
        const uint32_t key = f == Format::Bit1      ? bandKey(1, BR_ONE) | 2
                             : f == Format::Packed4 ? bandKey(4, BR_ONE) | 2
                                                    : bandKey(8, BR_THREE) | 1;
        BandRequest req{key | BR_ALLOCATE, 0, nullptr, 0, 0};
        BandBuffer* b = bandCreate(ctx(), &req, shapeOf(r));
        shapeReleaseRef(ctx(), shapeOf(r));
        if (!bandIsError(b)) std::memset(b->buffer, 0x5a, size_t(b->size));
        return b;
    }
    // The pixel's raw value: its bit, nibble or palette index.
    static int raw(const BandBuffer* b, Format f, int32_t x, int32_t y) {
        const int64_t c = x + b->originX;
        const uint8_t* row = bandRow(b, y);
        if (f == Format::Bit1) return (row[c >> 3] >> (c & 7)) & 1;
        if (f == Format::Packed4) return (row[c >> 1] >> (4 * (c & 1))) & 15;
        return row[c];
    }
    // The raw value of the fill make() gives, at band column c.
    static int untouched(Format f, int64_t c) {
        if (f == Format::Bit1) return (0x5a >> (c & 7)) & 1;
        if (f == Format::Packed4) return (0x5a >> (4 * (c & 1))) & 15;
        return 0x5a;
    }
};

// A row of width samples, pixelsPerSample device pixels a sample along a
// device row (below 1: several samples a pixel), turned by degrees, its
// height long enough that a device row through its middle crosses the band.
void rowMatrix(double degrees, bool mirrored, double samplesPerPixel, int32_t width, float* m) {
    const double t = degrees * M_PI / 180.0, co = std::cos(t), si = std::sin(t);
    const double s = co / samplesPerPixel, height = 4000.0;
    double a = s * co, b = s * si;
    if (mirrored) a = -a, b = -b;
    const double c = -height * si, d = height * co;
    m[0] = float(a);
    m[1] = float(b);
    m[2] = float(c);
    m[3] = float(d);
    m[4] = float(kW / 2.0 - a * width / 2.0 - c * 0.5);
    m[5] = float(kH / 2.0 - b * width / 2.0 - d * 0.5);
}

// Each screen kind of each format, rows at five angles, mirrored and not,
// down-sampled (1.37 samples a pixel) and up-sampled (six pixels a sample):
// samples alternate 0 and 255, so a pixel that takes a wrong sample flips.
TEST_F(HtRowsTest, GeneralRowsTakeTheSamplesOfTheirWalk) {
    PageDeviceRecord pd{};
    pd.xres = pd.yres = 600;
    const PdRestore restore(job);
    gs->pd = &pd;
    const char* const spot = "/SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone";
    const struct {
        Format format;
        std::string screen;
        rastertest::Kind0Walk walk;
        const char* what;
    } screens[] = {
        {Format::Bit1, "<< /HalftoneType 3 /Width 5 /Height 3 /Thresholds <10305070902040608011a0c0e0f0ff> >> sethalftone",
         rastertest::Kind0Walk::Tail, "1-bit threshold"},
        {Format::Bit1, std::string("<< /HalftoneType 1 /Frequency 60 /Angle 30 /AccurateScreens true ") + spot,
         rastertest::Kind0Walk::Floor, "1-bit accurate"},
        {Format::Bit1, "<< /HalftoneType 99 /DotSize 1 >> sethalftone", rastertest::Kind0Walk::Floor,
         "1-bit stochastic"},
        {Format::Packed4, "<< /HalftoneType 3 /Width 5 /Height 3 /Thresholds <10305070902040608011a0c0e0f0ff> >> sethalftone",
         rastertest::Kind0Walk::Tail, "packed threshold"},
        {Format::Packed4, std::string("<< /HalftoneType 1 /Frequency 60 /Angle 30 /AccurateScreens true ") + spot,
         rastertest::Kind0Walk::Floor, "packed accurate"},
        {Format::Packed4, "<< /HalftoneType 99 /DotSize 2 >> sethalftone", rastertest::Kind0Walk::Floor,
         "packed stochastic"},
        {Format::Palette8, "<< /HalftoneType 3 /Width 2 /Height 2 /Thresholds <40c08020> >> sethalftone",
         rastertest::Kind0Walk::Palette, "palette threshold"},
        {Format::Palette8, std::string("<< /HalftoneType 1 /Frequency 60 /Angle 45 /AccurateScreens true ") + spot,
         rastertest::Kind0Walk::Palette, "palette accurate"},
    };
    const VmValue clip = shapeRect(ctx(), 0, 0, kW, kH);
    int64_t downPixels = 0, downWrong = 0;
    for (const auto& sc : screens) {
        job->run(sc.screen);
        ASSERT_EQ(job->lastError(), "");
        for (bool down : {true, false})
            for (double degrees : {7.0, 30.0, 45.0, 61.0, 83.0})
                for (bool mirrored : {false, true}) {
                    SCOPED_TRACE(std::string(sc.what) + (down ? " down" : " up") + " at " + std::to_string(degrees) +
                                 (mirrored ? " mirrored" : ""));
                    const int32_t width = down ? 4000 : 2000;
                    float m[6];
                    rowMatrix(degrees, mirrored, down ? 1.37 : 1.0 / 6.0, width, m);
                    std::vector<uint8_t> gray(static_cast<size_t>(width));
                    std::vector<uint32_t> rgb(static_cast<size_t>(width));
                    for (int32_t i = 0; i < width; ++i) {
                        gray[size_t(i)] = (i & 1) ? 255 : 0;
                        rgb[size_t(i)] = (i & 1) ? 0xffffffu : 0;
                    }
                    const uint8_t* samples =
                        sc.format == Format::Palette8 ? reinterpret_cast<const uint8_t*>(rgb.data()) : gray.data();
                    BandBuffer* b = make(sc.format);
                    ASSERT_FALSE(bandIsError(b));
                    const int32_t v = 0;
                    ASSERT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(clip), const_cast<int32_t*>(&v), m, 0, samples,
                                                  width, sc.format == Format::Palette8 ? 4 : 1, nullptr),
                              0);
                    const std::vector<int> model =
                        rastertest::kind0Samples(ctx(), shapeOf(clip), 0, m, width, sc.walk, kW, kH);
                    std::vector<char> downAt;
                    const std::vector<int> exact =
                        rastertest::exactSamples(ctx(), shapeOf(clip), 0, m, width, kW, kH, &downAt);
                    // The raw values of a 0 and of a 255 sample: the first covered pixels of each.
                    int ink[2] = {-1, -1};
                    int64_t covered = 0, longest = 0, run = 0, wrong = 0, counted = 0;
                    for (int32_t y = 0; y < kH; ++y) {
                        run = 0;
                        for (int32_t x = 0; x < kW; ++x) {
                            const size_t at = size_t(y) * kW + size_t(x);
                            const int got = raw(b, sc.format, x, y);
                            if (model[at] < 0) {
                                ASSERT_EQ(got, untouched(sc.format, x + b->originX)) << x << " " << y;
                                run = 0;
                                continue;
                            }
                            longest = std::max(longest, ++run);
                            ++covered;
                            int& want = ink[model[at] & 1];
                            if (want < 0) want = got;
                            ASSERT_EQ(got, want) << "pixel " << x << "," << y << " sample " << model[at];
                            if (downAt[at]) {
                                ++counted;
                                if ((exact[at] & 1) != (model[at] & 1)) ++wrong;
                            }
                        }
                    }
                    ASSERT_NE(ink[0], ink[1]) << "the two samples paint apart";
                    EXPECT_EQ(covered, int64_t(kW) * kH);
                    EXPECT_GE(longest, 2000);
                    EXPECT_EQ(counted > 0, down);
                    if (down) {
                        EXPECT_LE(double(wrong), 0.03 * double(counted))
                            << wrong << " of " << counted << " pixels off the sample under their centre";
                        downPixels += counted;
                        downWrong += wrong;
                    }
                    bandFree(ctx(), b);
                }
    }
    shapeReleaseRef(ctx(), shapeOf(clip));
    std::printf("down-sampled pixels off the sample under their centre: %lld of %lld (%.2f%%)\n",
                static_cast<long long>(downWrong), static_cast<long long>(downPixels),
                100.0 * double(downWrong) / double(downPixels ? downPixels : 1));
}

// Rows along device rows (kind 1) whose samples are narrower than pixels, of
// the 1-bit format under each screen kind and of the packed format under
// accurate and stochastic screens, at two reductions, mirrored and not,
// unclipped and cut at both ends: spans of over 2,000 pixels, the samples
// alternating 0 and 255, each pixel against the formats' rounded step per
// pixel worked out pixel by pixel and against the sample under its centre.
TEST_F(HtRowsTest, ReducedRowsAlongDeviceRowsStepThroughTheirSamples) {
    PageDeviceRecord pd{};
    pd.xres = pd.yres = 600;
    const PdRestore restore(job);
    gs->pd = &pd;
    const char* const accurate = "<< /HalftoneType 1 /Frequency 60 /Angle 30 /AccurateScreens true "
                                 "/SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone";
    const struct {
        Format format;
        const char* screen;
        bool ends;  // threshold rows stop past the row's samples
        const char* what;
    } screens[] = {
        {Format::Bit1, "<< /HalftoneType 3 /Width 5 /Height 3 /Thresholds <10305070902040608011a0c0e0f0ff> >> sethalftone",
         true, "threshold"},
        {Format::Bit1, accurate, false, "accurate"},
        {Format::Bit1, "<< /HalftoneType 99 /DotSize 1 >> sethalftone", false, "stochastic"},
        {Format::Packed4, accurate, false, "packed accurate"},
        {Format::Packed4, "<< /HalftoneType 99 /DotSize 2 >> sethalftone", false, "packed stochastic"},
    };
    const VmValue whole = shapeRect(ctx(), 0, 0, kW, kH), cut = shapeRect(ctx(), 150, 0, kW - 150, kH);
    int64_t pixels = 0, wrong = 0;
    for (const auto& sc : screens) {
        job->run(sc.screen);
        ASSERT_EQ(job->lastError(), "");
        int64_t screenPixels = 0, screenOff = 0;
        // The band's middle on sample `centre`: the last row's there lies past
        // sample 131,072, where a position in 1/16384 of a sample leaves 32 bits.
        const struct {
            double samplesPerPixel;
            int32_t width, centre;
        } rows[] = {{1.37, 3200, 1600}, {2.6, 6000, 3000}, {1.37, 200000, 151000}};
        for (const auto& row : rows)
            for (bool mirrored : {false, true})
                for (VmValue clip : {whole, cut}) {
                    const double samplesPerPixel = row.samplesPerPixel;
                    SCOPED_TRACE(std::string(sc.what) + " " + std::to_string(samplesPerPixel) + " of " +
                                 std::to_string(row.width) + (mirrored ? " mirrored" : "") + (clip == cut ? " cut" : ""));
                    const int32_t width = row.width;
                    const double a = (mirrored ? -1.0 : 1.0) / samplesPerPixel;
                    const float m[6] = {float(a), 0, 0, float(kH), float(kW / 2.0 - a * row.centre), 0};
                    std::vector<uint8_t> gray(static_cast<size_t>(width));
                    for (int32_t i = 0; i < width; ++i) gray[size_t(i)] = (i & 1) ? 255 : 0;
                    BandBuffer* b = make(sc.format);
                    ASSERT_FALSE(bandIsError(b));
                    const int32_t v = 0;
                    ASSERT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(clip), const_cast<int32_t*>(&v), m, 1,
                                                  gray.data(), width, 1, nullptr),
                              0);
                    const std::vector<int> model =
                        rastertest::kind1StepSamples(shapeOf(clip), 0, m, width, sc.ends, kW, kH);
                    const std::vector<int> exact = rastertest::kind1ExactSamples(model, m, width, kW, kH);
                    // The raw values of a 0 and of a 255 sample (both solid
                    // in the packed format).
                    int ink[2] = {-1, -1};
                    if (sc.format == Format::Packed4)
                        ink[0] = 0, ink[1] = 15;
                    else
                        ink[0] = 0, ink[1] = 1;
                    int64_t covered = 0, off = 0, offModel = 0, apart = 0;
                    for (int32_t y = 0; y < kH; ++y)
                        for (int32_t x = 0; x < kW; ++x) {
                            const size_t at = size_t(y) * kW + size_t(x);
                            const int got = raw(b, sc.format, x, y);
                            if (model[at] < 0) {
                                ASSERT_EQ(got, untouched(sc.format, x + b->originX)) << x << " " << y;
                                continue;
                            }
                            ++covered;
                            int& want = ink[model[at] & 1];
                            if (want < 0) want = got;
                            if (got != want && apart++ == 0)
                                ADD_FAILURE() << "pixel " << x << "," << y << " sample " << model[at];
                            // Off: the painted pixel is not the sample's under its centre.
                            if (got != ink[exact[at] & 1]) ++off;
                            if ((exact[at] & 1) != (model[at] & 1)) ++offModel;
                        }
                    EXPECT_EQ(apart, 0) << "pixels apart from the model";
                    ASSERT_NE(ink[0], ink[1]) << "the two samples paint apart";
                    EXPECT_GE(covered, int64_t(2000) * kH);
                    EXPECT_EQ(off, offModel);
                    // Far into a row the rounded step has drifted samples away
                    // from the centres: only the model holds there.
                    if (row.centre > 100000) {
                        bandFree(ctx(), b);
                        continue;
                    }
                    EXPECT_LE(double(off), 0.03 * double(covered))
                        << off << " of " << covered << " pixels off the sample under their centre";
                    pixels += covered, wrong += off;
                    screenPixels += covered, screenOff += off;
                    bandFree(ctx(), b);
                }
        std::printf("%s: %lld of %lld pixels off the sample under their centre (%.2f%%)\n", sc.what,
                    static_cast<long long>(screenOff), static_cast<long long>(screenPixels),
                    100.0 * double(screenOff) / double(screenPixels ? screenPixels : 1));
    }
    shapeReleaseRef(ctx(), shapeOf(whole));
    shapeReleaseRef(ctx(), shapeOf(cut));
    std::printf("reduced rows along device rows, pixels off the sample under their centre: %lld of %lld (%.2f%%)\n",
                static_cast<long long>(wrong), static_cast<long long>(pixels),
                100.0 * double(wrong) / double(pixels ? pixels : 1));
}

}  // namespace

namespace {

// Rows along device rows (kind 1) of the dithered palette, under a threshold
// and an accurate screen, down-sampled (1.37 and 2.6 samples a pixel) and
// up-sampled (six pixels a sample), mirrored and not, unclipped and cut at
// both ends: spans of over 2,000 pixels, the samples alternating black and
// white, each pixel against the walk in device distance from the row's left
// end (a mirrored row's too), worked out pixel by pixel.
TEST_F(HtRowsTest, PaletteRowsAlongDeviceRowsWalkTheirSamplesFromTheLeftEnd) {
    PageDeviceRecord pd{};
    pd.xres = pd.yres = 600;
    const PdRestore restore(job);
    gs->pd = &pd;
    const struct {
        const char* screen;
        const char* what;
    } screens[] = {
        {"<< /HalftoneType 3 /Width 2 /Height 2 /Thresholds <40c08020> >> sethalftone", "palette threshold"},
        {"<< /HalftoneType 1 /Frequency 60 /Angle 45 /AccurateScreens true "
         "/SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone",
         "palette accurate"},
    };
    const VmValue whole = shapeRect(ctx(), 0, 0, kW, kH), cut = shapeRect(ctx(), 150, 0, kW - 150, kH);
    for (const auto& sc : screens) {
        job->run(sc.screen);
        ASSERT_EQ(job->lastError(), "");
        int64_t downPixels = 0, downOff = 0;
        const struct {
            double samplesPerPixel;
            int32_t width;
        } rows[] = {{1.37, 3200}, {2.6, 6000}, {1.0 / 6.0, 400}};
        for (const auto& row : rows)
            for (bool mirrored : {false, true})
                for (VmValue clip : {whole, cut}) {
                    SCOPED_TRACE(std::string(sc.what) + " " + std::to_string(row.samplesPerPixel) +
                                 (mirrored ? " mirrored" : "") + (clip == cut ? " cut" : ""));
                    const int32_t width = row.width;
                    const double a = (mirrored ? -1.0 : 1.0) / row.samplesPerPixel;
                    const float m[6] = {float(a), 0, 0, float(kH), float(kW / 2.0 - a * width / 2.0), 0};
                    std::vector<uint32_t> rgb(static_cast<size_t>(width));
                    for (int32_t i = 0; i < width; ++i) rgb[size_t(i)] = (i & 1) ? 0xffffffu : 0;
                    BandBuffer* b = make(Format::Palette8);
                    ASSERT_FALSE(bandIsError(b));
                    const int32_t v = 0;
                    ASSERT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(clip), const_cast<int32_t*>(&v), m, 1,
                                                  reinterpret_cast<const uint8_t*>(rgb.data()), width, 4, nullptr),
                              0);
                    const std::vector<int> model = rastertest::kind1BoundarySamples(shapeOf(clip), 0, m, width, kW, kH);
                    const std::vector<int> exact = rastertest::kind1ExactSamples(model, m, width, kW, kH);
                    int ink[2] = {-1, -1};
                    int64_t covered = 0, apart = 0, off = 0;
                    for (int32_t y = 0; y < kH; ++y)
                        for (int32_t x = 0; x < kW; ++x) {
                            const size_t at = size_t(y) * kW + size_t(x);
                            const int got = raw(b, Format::Palette8, x, y);
                            if (model[at] < 0) {
                                ASSERT_EQ(got, untouched(Format::Palette8, x + b->originX)) << x << " " << y;
                                continue;
                            }
                            ++covered;
                            int& want = ink[model[at] & 1];
                            if (want < 0) want = got;
                            if (got != want && apart++ == 0)
                                ADD_FAILURE() << "pixel " << x << "," << y << " sample " << model[at];
                            if ((exact[at] & 1) != (model[at] & 1)) ++off;
                        }
                    EXPECT_EQ(apart, 0) << "pixels apart from the model";
                    ASSERT_NE(ink[0], ink[1]) << "the two samples paint apart";
                    EXPECT_GE(covered, int64_t(2000) * kH);
                    if (row.samplesPerPixel > 1) downPixels += covered, downOff += off;
                    bandFree(ctx(), b);
                }
        std::printf("%s, reduced: %lld of %lld pixels off the sample under their centre (%.2f%%)\n", sc.what,
                    static_cast<long long>(downOff), static_cast<long long>(downPixels),
                    100.0 * double(downOff) / double(downPixels ? downPixels : 1));
    }
    shapeReleaseRef(ctx(), shapeOf(whole));
    shapeReleaseRef(ctx(), shapeOf(cut));
}

}  // namespace
