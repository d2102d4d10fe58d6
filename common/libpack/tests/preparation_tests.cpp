// The filter frames of image preparation (channel selection, colour-space
// substitution and bleeding, downsampling, permutation and inversion, bit
// scaling, cropping) over small frames held in memory, against rows worked
// out by hand.
#include <cmath>
#include <functional>

#include "domimagefilters.h"
#include "imagefilterframes.h"
#include "packtest.h"

namespace KPL {
namespace {

using namespace packtest;
using Samples = std::vector<uint32_t>;

// Packs samples of a depth from the most significant bit on, the last byte
// padded with zero bits; rows of `perRow` samples each start on a new byte.
Bytes pack(uint32_t bits, const Samples& samples, size_t perRow = 0) {
    if (perRow == 0) perRow = samples.size();
    Bytes out;
    for (size_t start = 0; start < samples.size(); start += perRow) {
        uint64_t acc = 0;
        uint32_t pending = 0;
        for (size_t i = start; i < start + perRow && i < samples.size(); ++i) {
            acc = (acc << bits) | (samples[i] & ((1u << bits) - 1));
            pending += bits;
            while (pending >= 8) {
                pending -= 8;
                out.push_back(uint8_t(acc >> pending));
            }
        }
        if (pending) out.push_back(uint8_t(acc << (8 - pending)));
    }
    return out;
}

// The first `count` samples of a packed row.
Samples unpack(uint32_t bits, const Bytes& row, size_t count) {
    Samples out;
    uint64_t bit = 0;
    for (size_t i = 0; i < count; ++i, bit += bits) {
        uint32_t v = 0;
        for (uint32_t b = 0; b < bits; ++b) {
            const uint64_t at = bit + b;
            v = (v << 1) | ((row[size_t(at / 8)] >> (7 - at % 8)) & 1);
        }
        out.push_back(v);
    }
    return out;
}

class PreparationTest : public PackTest {
protected:
    shared_ptr<CMemoryFrame> frame(shared_ptr<IDOMColorSpace> space, uint32_t width, uint32_t height, uint8_t bpc,
                                   int32_t extra, Bytes rows, double resolution = 96) const {
        return makeObject<CMemoryFrame>(std::move(space), width, height, bpc, extra, std::move(rows), resolution);
    }
    // Samples of a width x height frame of `channels` channels: every row packed on its own.
    shared_ptr<CMemoryFrame> sampled(shared_ptr<IDOMColorSpace> space, uint32_t width, uint32_t height, uint8_t bpc,
                                     int32_t extra, const Samples& samples) const {
        const uint32_t channels = space->getNumComponents() + (extra ? 1 : 0);
        return frame(std::move(space), width, height, bpc, extra, pack(bpc, samples, size_t(width) * channels));
    }
    // Every row of the frame as samples.
    static Samples rowsOf(IImageFrame& f) {
        const uint32_t n = f.getRawBytesPerRow();
        const size_t count = size_t(f.getWidth()) * f.getNumChannels();
        Samples out;
        Bytes row(n);
        for (uint32_t y = 0; y < f.getHeight(); ++y) {
            f.readScanLine(row.data(), row.size());
            const Samples s = unpack(f.getBPC(), row, count);
            out.insert(out.end(), s.begin(), s.end());
        }
        return out;
    }
    shared_ptr<IImageFrame> downsample(const shared_ptr<IImageFrame>& source, double x, double y, int32_t method) const {
        IDOMImageDownsamplerFilter::Data d;
        d.xResolution = x;
        d.yResolution = y;
        d.method = method;
        shared_ptr<IImageFrame> out;
        EXPECT_TRUE(createImageDownsamplerImageFrame(f(), source, out, d));
        return out;
    }
    shared_ptr<IImageFrame> crop(const shared_ptr<IImageFrame>& source, int32_t x, int32_t y, int32_t w, int32_t h,
                                 bool expected = true) const {
        IDOMImageCropperFilter::Data d;
        d.x = x, d.y = y, d.width = w, d.height = h;
        shared_ptr<IImageFrame> out;
        EXPECT_EQ(createCropperImageFrame(f(), source, out, d), expected);
        return out;
    }
    shared_ptr<IImageFrame> scale(const shared_ptr<IImageFrame>& source, uint8_t bits) const {
        IDOMImageBitScalerFilter::Data d;
        d.bitsPerComponent = bits;
        shared_ptr<IImageFrame> out;
        EXPECT_TRUE(createBitScalerImageFrame(f(), source, out, d));
        return out;
    }
    shared_ptr<IImageFrame> permute(const shared_ptr<IImageFrame>& source, const shared_ptr<IDOMColorSpace>& space,
                                    std::initializer_list<int8_t> order, bool expected = true) const {
        IDOMImagePermuteFilter::Data d;
        d.space = space;
        for (int8_t o : order) d.order.push_back(o);
        shared_ptr<IImageFrame> out;
        EXPECT_EQ(createImagePermuteImageFrame(f(), source, out, d), expected);
        return out;
    }
};

// --- Channel selection ---------------------------------------------------------------------

TEST_F(PreparationTest, ChannelSelectionAtEightBits) {
    const Bytes rgba = {10, 20, 30, 200, 40, 50, 60, 100};
    struct Case {
        int32_t selection;
        int32_t spaceType;
        int32_t extra;
        Bytes row;
    } cases[] = {
        {0, eDOMColorSpaceDeviceGray, 0, {200, 100}},
        {1, eDOMColorSpaceDeviceGray, 1, {200, 200, 100, 100}},
        {2, eDOMColorSpaceDeviceRGB, 0, {10, 20, 30, 40, 50, 60}},
        {3, eDOMColorSpaceDeviceGray, 0, {245, 215}},  // component 0 complemented
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selection);
        shared_ptr<IImageFrame> out;
        ASSERT_TRUE(createChannelSelectedImageFrame(f(), frame(rgb(), 2, 1, 8, 1, rgba), c.selection, 0, out));
        EXPECT_EQ(out->getColorSpace()->getColorSpaceType(), c.spaceType);
        EXPECT_EQ(out->getExtraChannelType(), c.extra);
        EXPECT_EQ(out->getRawBytesPerRow(), c.row.size());
        EXPECT_EQ(readAllRows(*out), c.row);
    }
    // One colorant of a CMYK image as gray: K complemented; past the last component, white.
    const Bytes cmykRow = {1, 2, 3, 4, 5, 6, 7, 250};
    shared_ptr<IImageFrame> out;
    ASSERT_TRUE(createChannelSelectedImageFrame(f(), frame(cmyk(), 2, 1, 8, 0, cmykRow), 3, 3, out));
    EXPECT_EQ(readAllRows(*out), (Bytes{251, 5}));
    ASSERT_TRUE(createChannelSelectedImageFrame(f(), frame(cmyk(), 2, 1, 8, 0, cmykRow), 3, 4, out));
    EXPECT_EQ(readAllRows(*out), (Bytes{255, 255}));
}

TEST_F(PreparationTest, ChannelSelectionAtOtherDepths) {
    // 4-bit gray with alpha, 3 pixels: (1, 9) (2, 10) (3, 11).
    shared_ptr<IImageFrame> out;
    ASSERT_TRUE(createChannelSelectedImageFrame(f(), sampled(gray(), 3, 1, 4, 1, {1, 9, 2, 10, 3, 11}), 0, 0, out));
    EXPECT_EQ(out->getRawBytesPerRow(), 2u);
    EXPECT_EQ(readAllRows(*out), (Bytes{0x9a, 0xb0}));
    ASSERT_TRUE(createChannelSelectedImageFrame(f(), sampled(gray(), 3, 1, 4, 1, {1, 9, 2, 10, 3, 11}), 1, 0, out));
    EXPECT_EQ(rowsOf(*out), (Samples{9, 9, 10, 10, 11, 11}));
    // 16-bit RGB with alpha: colour only; and green complemented within 16 bits.
    const Samples rgba16 = {1000, 2000, 3000, 65535, 4, 5, 6, 7};
    ASSERT_TRUE(createChannelSelectedImageFrame(f(), sampled(rgb(), 2, 1, 16, 1, rgba16), 2, 0, out));
    EXPECT_EQ(rowsOf(*out), (Samples{1000, 2000, 3000, 4, 5, 6}));
    ASSERT_TRUE(createChannelSelectedImageFrame(f(), sampled(rgb(), 2, 1, 16, 1, rgba16), 3, 1, out));
    EXPECT_EQ(rowsOf(*out), (Samples{63535, 65530}));
    // 2-bit CMYK without alpha, channel past the end: the depth's maximum.
    ASSERT_TRUE(createChannelSelectedImageFrame(f(), sampled(cmyk(), 3, 1, 2, 0, Samples(12, 1)), 3, 7, out));
    EXPECT_EQ(rowsOf(*out), (Samples{3, 3, 3}));
}

TEST_F(PreparationTest, ChannelSelectionRefusals) {
    CWarnings warnings;
    shared_ptr<IImageFrame> out;
    EXPECT_FALSE(createChannelSelectedImageFrame(f(), frame(rgb(), 2, 1, 8, 0, pattern(6)), 0, 0, out));
    EXPECT_TRUE(warnings.has("KPL::CImageChannelSelectorFilter::init",
                             "Channel selector filter operating on image with no extra channels!"));
    EXPECT_TRUE(warnings.has("KPL::createChannelSelectedImageFrame", "Could not create frame!"));
    EXPECT_FALSE(createChannelSelectedImageFrame(f(), frame(iccSpace(srgbProfile()), 2, 1, 8, 0, pattern(6)), 3, 0, out));
    EXPECT_TRUE(warnings.has("KPL::CImageChannelSelectorFilter::init",
                             "Channel selector filter operating on image with unsupported color space!"));
    EXPECT_FALSE(createChannelSelectedImageFrame(f(), nullptr, 0, 0, out));
    EXPECT_TRUE(warnings.has("KPL::CImageChannelSelectorFilter::init", "Missing source image frame or factory!"));
    // A short buffer.
    ASSERT_TRUE(createChannelSelectedImageFrame(f(), frame(rgb(), 2, 1, 8, 1, pattern(8)), 2, 0, out));
    uint8_t row[5];
    expectError([&] { out->readScanLine(row, 5); }, KPL_ERR_GENERAL,
                "Buffer passed to readScanLine is not large enough for the image data");
}

// --- Substitution and bleeding ------------------------------------------------------------------

TEST_F(PreparationTest, SubstitutionKeepsTheSamples) {
    const Bytes rows = pattern(16);
    shared_ptr<IDOMColorSpace> iccCMYK = iccSpace(cmykProfile());
    shared_ptr<IImageFrame> out;
    ASSERT_TRUE(createImageSubstituteColourSpaceImageFrame(f(), frame(iccCMYK, 2, 2, 8, 0, rows), cmyk(), out));
    EXPECT_EQ(out->getColorSpace().get(), cmyk().get());
    EXPECT_EQ(out->getNumChannels(), 4);
    EXPECT_EQ(readAllRows(*out), rows);

    CWarnings warnings;
    EXPECT_FALSE(createImageSubstituteColourSpaceImageFrame(f(), frame(gray(), 2, 1, 8, 0, pattern(2)), rgb(), out));
    EXPECT_TRUE(warnings.has("KPL::CImageSpaceSubstitutorFilter::init", "Image colour space and substitute incompatible!"));
}

TEST_F(PreparationTest, BleedingRepeatsTheEdges) {
    // 3 x 3 gray with bleed 1: 5 x 5, the ring the nearest edge pixel.
    shared_ptr<CMemoryFrame> source = frame(gray(), 3, 3, 8, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    shared_ptr<IImageFrame> out;
    ASSERT_TRUE(createImageBleederImageFrame(f(), source, out, 1));
    EXPECT_EQ(out->getWidth(), 5u);
    EXPECT_EQ(out->getHeight(), 5u);
    EXPECT_EQ(readAllRows(*out), (Bytes{1, 1, 2, 3, 3, 1, 1, 2, 3, 3, 4, 4, 5, 6, 6, 7, 7, 8, 9, 9, 7, 7, 8, 9, 9}));
    EXPECT_EQ(source->rowsRead, 3u);  // each source row once
    uint8_t row[5];
    expectError([&] { out->readScanLine(row, 5); }, KPL_ERR_IMAGE_DECODE);

    // One pixel wide, bleed 2: rows of five equal RGB pixels.
    ASSERT_TRUE(createImageBleederImageFrame(f(), frame(rgb(), 1, 1, 8, 0, {7, 8, 9}), out, 2));
    const Bytes all = readAllRows(*out);
    ASSERT_EQ(all.size(), 75u);
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], 7 + i % 3);

    // 1 bit, 7 wide, bleed 1: 9-bit rows of 2 bytes, the pad bits zero.
    ASSERT_TRUE(createImageBleederImageFrame(f(), frame(gray(), 7, 1, 1, 0, {0b1011001'0}), out, 1));
    EXPECT_EQ(out->getRawBytesPerRow(), 2u);
    EXPECT_EQ(readAllRows(*out), (Bytes{0b11011001, 0b10000000, 0b11011001, 0b10000000, 0b11011001, 0b10000000}));

    // Bleed 0: the rows re-packed, pad bits cleared.
    ASSERT_TRUE(createImageBleederImageFrame(f(), frame(gray(), 3, 1, 4, 0, {0x12, 0x3f}), out, 0));
    EXPECT_EQ(readAllRows(*out), (Bytes{0x12, 0x30}));
    ASSERT_TRUE(createImageBleederImageFrame(f(), frame(gray(), 2, 1, 8, 0, {1, 2}), out, 1));
    uint8_t shortRow[3];
    expectError([&] { out->readScanLine(shortRow, 3); }, KPL_ERR_GENERAL);
}

// --- Downsampling ----------------------------------------------------------------------------------

TEST_F(PreparationTest, DownsamplingDecidesItsSize) {
    struct Case {
        uint32_t width, height;
        double sourceRes, x, y;
        uint32_t outWidth, outHeight;
        double outX, outY;
    } cases[] = {
        {1000, 10, 300, 72.3, 300, 244, 10, 73, 300},  // 72.3 rounds up to 73: ceiling(1000 x 73 / 300)
        {100, 100, 300, 150, 0, 50, 100, 150, 300},    // 0 keeps the axis
        {100, 80, 300, 300, 300, 100, 80, 300, 300},   // the source's own resolution
        {7, 5, 96, 40, 20, 3, 2, 40, 20},              // ceiling(7 x 40 / 96), ceiling(5 x 20 / 96)
        {5, 5, 300, 0.5, 0.5, 1, 1, 1, 1},             // never below one pixel
        {100, 10, 72.3, 72.3, 0, 100, 10, 72.3, 72.3}, // 72.3 is a little more in single precision
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        for (int32_t method = 0; method <= 2; ++method) {
            shared_ptr<IImageFrame> out =
                downsample(frame(gray(), c.width, c.height, 8, 0, Bytes(size_t(c.width) * c.height), c.sourceRes), c.x,
                           c.y, method);
            ASSERT_TRUE(out);
            EXPECT_EQ(out->getWidth(), c.outWidth);
            EXPECT_EQ(out->getHeight(), c.outHeight);
            EXPECT_EQ(out->getXResolution(), c.outX);
            EXPECT_EQ(out->getYResolution(), c.outY);
        }
    }
    CWarnings warnings;
    IDOMImageDownsamplerFilter::Data d;
    shared_ptr<IImageFrame> out;
    for (double x : {301.0, -1.0}) {
        d.xResolution = x;
        EXPECT_FALSE(createImageDownsamplerImageFrame(f(), frame(gray(), 4, 4, 8, 0, Bytes(16), 300), out, d));
    }
    EXPECT_TRUE(warnings.has("KPL::CImageDownsamplerFilterCommon::commonInit", "Resolution out of range!"));
    EXPECT_TRUE(warnings.has("KPL::createImageDownsamplerImageFrame", "Could not create frame!"));
    // An unknown method warns and subsamples.
    d.xResolution = 100;
    d.method = 3;
    ASSERT_TRUE(createImageDownsamplerImageFrame(f(), frame(gray(), 6, 3, 8, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, 300), out, d));
    EXPECT_TRUE(warnings.has("KPL::createImageDownsamplerImageFrame",
                             "Unsupported downsampling method; falling back to subsampling."));
    EXPECT_EQ(readAllRows(*out), (Bytes{1, 4, 7, 10, 13, 16}));
}

TEST_F(PreparationTest, SubsamplingTakesTheTopLeftPixel) {
    Bytes rows(9 * 6);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i);
    // Scale 3: output pixel (i, r) is source pixel (3i, 3r).
    shared_ptr<IImageFrame> out = downsample(frame(gray(), 9, 6, 8, 0, rows, 300), 100, 100, 0);
    EXPECT_EQ(out->getBPC(), 8);
    EXPECT_EQ(readAllRows(*out), (Bytes{0, 3, 6, 27, 30, 33}));
    // The depth stays: 2-bit RGB at scale 2.
    Samples s;
    for (uint32_t i = 0; i < 4 * 2 * 3; ++i) s.push_back(i % 4);
    out = downsample(sampled(rgb(), 4, 2, 2, 0, s), 48, 48, 0);
    EXPECT_EQ(out->getBPC(), 2);
    EXPECT_EQ(rowsOf(*out), (Samples{0, 1, 2, 2, 3, 0}));
}

TEST_F(PreparationTest, AveragingTakesTheAreaMean) {
    // 2 x 2 blocks, truncated: (1 + 2 + 5 + 7) / 4 = 3.75 -> 3.
    const Bytes rows = {1, 2, 10, 20, 5, 7, 30, 41, 0, 0, 255, 255, 1, 0, 255, 254};
    shared_ptr<IImageFrame> out = downsample(frame(gray(), 4, 4, 8, 0, rows, 300), 150, 150, 1);
    EXPECT_EQ(readAllRows(*out), (Bytes{3, 25, 0, 254}));

    // X scale 2.5: column 0 is s0 + s1 + s2 / 2, column 1 s2 / 2 + s3 + s4, each over 2.5.
    out = downsample(frame(gray(), 5, 1, 8, 0, {100, 50, 20, 200, 250}, 250), 100, 0, 1);
    ASSERT_EQ(out->getWidth(), 2u);
    EXPECT_EQ(readAllRows(*out), (Bytes{64, 184}));  // 160 / 2.5, 460 / 2.5

    // A 4-bit source comes out 8-bit, averaging the scaled values (17 v).
    out = downsample(sampled(gray(), 2, 2, 4, 0, {1, 2, 3, 5}), 48, 48, 1);
    EXPECT_EQ(out->getBPC(), 8);
    EXPECT_EQ(readAllRows(*out), (Bytes{46}));  // 17 x 11 / 4 = 46.75
    // 12 bits come out 16-bit.
    out = downsample(sampled(gray(), 2, 1, 12, 0, {4095, 0}), 48, 0, 1);
    EXPECT_EQ(out->getBPC(), 16);
    EXPECT_EQ(rowsOf(*out), (Samples{32767}));

    // Rows shared by two output rows (Y scale 1.5) are read once and weighted by their cover.
    shared_ptr<CMemoryFrame> tall = frame(gray(), 1, 3, 8, 0, {90, 30, 120}, 300);
    out = downsample(tall, 0, 200, 1);
    ASSERT_EQ(out->getHeight(), 2u);
    EXPECT_EQ(readAllRows(*out), (Bytes{70, 90}));  // (90 + 15) / 1.5, (15 + 120) / 1.5
    EXPECT_EQ(tall->rowsRead, 3u);
}

TEST_F(PreparationTest, BicubicSplines) {
    // Scale 2: taps 2i .. 2i + 3 with weights 1/6, 4/6, 1/6, 0, clamped at the
    // right edge; both source rows equal so the vertical sum is the row.
    const Bytes row = {0, 60, 120, 180, 240, 90, 30, 6};
    Bytes rows = row;
    rows.insert(rows.end(), row.begin(), row.end());
    shared_ptr<IImageFrame> out = downsample(frame(gray(), 8, 2, 8, 0, rows, 200), 100, 100, 2);
    ASSERT_EQ(out->getWidth(), 4u);
    ASSERT_EQ(out->getHeight(), 1u);
    // (0 + 240 + 120) / 6, (120 + 720 + 240) / 6, (240 + 360 + 30) / 6, (30 + 24 + 6) / 6
    EXPECT_EQ(readAllRows(*out), (Bytes{60, 180, 105, 10}));

    // Scale 5: stretch 2.5, taps m - 1, m + 1, m + 3, m + 6 (clamped at 0 and the last column).
    Bytes wide(20);
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = uint8_t(i * 12);
    Bytes twoRows = wide;
    twoRows.insert(twoRows.end(), wide.begin(), wide.end());
    out = downsample(frame(gray(), 20, 2, 8, 0, twoRows, 500), 100, 250, 2);
    ASSERT_EQ(out->getWidth(), 4u);
    auto at = [&](int i) { return int(wide[size_t(std::min(std::max(i, 0), 19))]); };
    Bytes expected;
    for (int i = 0; i < 4; ++i)
        expected.push_back(uint8_t(std::floor((at(5 * i - 1) + 4.0 * at(5 * i + 1) + at(5 * i + 3)) / 6 + 0.5)));
    EXPECT_EQ(readAllRows(*out), expected);

    // 16-bit in, 16-bit out.
    out = downsample(sampled(gray(), 2, 2, 16, 0, {600, 600, 600, 600}), 48, 48, 2);
    EXPECT_EQ(out->getBPC(), 16);
    EXPECT_EQ(rowsOf(*out), (Samples{600}));
}

TEST_F(PreparationTest, SkippingThenReadingEqualsReadingThrough) {
    const uint32_t w = 23, h = 31;
    const Bytes rows = pattern(size_t(w) * h * 3, 5);
    // Y scales 3.9 (taps spread apart) and 1.5 (taps of neighbouring rows overlap).
    for (double y : {70.0, 200.0})
        for (int32_t method = 0; method <= 2; ++method) {
            SCOPED_TRACE(std::to_string(method) + " at " + std::to_string(y));
            shared_ptr<IImageFrame> all = downsample(frame(rgb(), w, h, 8, 0, rows, 300), 110, y, method);
            const Bytes through = readAllRows(*all);
            const uint32_t n = all->getRawBytesPerRow(), outHeight = all->getHeight();
            // Rows read first, then skipped: at the start, part way (with rows
            // already under way) and up to the last row.
            struct Step {
                uint32_t read, skip;
            } steps[] = {{0, 1}, {0, 3}, {0, outHeight - 1}, {1, 1}, {2, 4}, {3, outHeight - 4}};
            for (const Step& step : steps) {
                shared_ptr<IImageFrame> part = downsample(frame(rgb(), w, h, 8, 0, rows, 300), 110, y, method);
                Bytes row(n);
                auto expectRow = [&](uint32_t r) {
                    part->readScanLine(row.data(), n);
                    ASSERT_EQ(Bytes(through.begin() + size_t(r) * n, through.begin() + size_t(r + 1) * n), row)
                        << "after reading " << step.read << " and skipping " << step.skip << ", row " << r;
                };
                for (uint32_t r = 0; r < step.read; ++r) expectRow(r);
                part->skipScanLines(step.skip);
                for (uint32_t r = step.read + step.skip; r < outHeight; ++r) expectRow(r);
                expectError([&] { part->skipScanLines(1); }, KPL_ERR_GENERAL,
                            "Attempted to skip a scanline beyond the end of an image");
            }
            Bytes row(n);
            if (method == 2)
                expectError([&] { all->readScanLine(row.data(), n); }, KPL_ERR_INVALID_IMAGE,
                            "Image frame has bad state");
            else
                expectError([&] { all->readScanLine(row.data(), n); }, KPL_ERR_GENERAL,
                            "Attempted to read a scanline beyond the end of an image");
        }
}

// --- Permutation and inversion ------------------------------------------------------------------------

TEST_F(PreparationTest, PermutationMovesChannels) {
    // BGR presented as RGB, the alpha last.
    shared_ptr<IImageFrame> out = permute(frame(rgb(), 2, 1, 8, 1, {1, 2, 3, 9, 4, 5, 6, 8}), rgb(), {2, 1, 0});
    EXPECT_EQ(out->getExtraChannelType(), 1);
    EXPECT_EQ(readAllRows(*out), (Bytes{3, 2, 1, 9, 6, 5, 4, 8}));
    // Gray padded to RGB with zero channels.
    out = permute(frame(gray(), 3, 1, 8, 0, {7, 8, 9}), rgb(), {0, -1, -1});
    EXPECT_EQ(out->getColorSpace().get(), rgb().get());
    EXPECT_EQ(readAllRows(*out), (Bytes{7, 0, 0, 8, 0, 0, 9, 0, 0}));
    // 16-bit samples move whole; the alpha may be mapped too.
    out = permute(sampled(rgb(), 1, 1, 16, 1, {0x1234, 0x5678, 0x9abc, 0xdef0}), gray(), {3});
    EXPECT_EQ(rowsOf(*out), (Samples{0xdef0, 0xdef0}));
    // 4 bits, 3 pixels, 3 channels: 5-byte rows.
    out = permute(sampled(rgb(), 3, 1, 4, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}), rgb(), {1, 2, -1});
    EXPECT_EQ(out->getRawBytesPerRow(), 5u);
    EXPECT_EQ(rowsOf(*out), (Samples{2, 3, 0, 5, 6, 0, 8, 9, 0}));
    // An entry past the source's channels, or a map of another length, is refused.
    permute(frame(rgb(), 1, 1, 8, 0, {1, 2, 3}), rgb(), {0, 1, 3}, false);
    permute(frame(rgb(), 1, 1, 8, 0, {1, 2, 3}), rgb(), {0, 1}, false);
}

TEST_F(PreparationTest, InversionComplementsEverySample) {
    shared_ptr<IImageFrame> out;
    ASSERT_TRUE(createImageInverterImageFrame(f(), frame(rgb(), 1, 1, 8, 1, {0, 1, 254, 255}), out, {}));
    EXPECT_EQ(readAllRows(*out), (Bytes{255, 254, 1, 0}));
    // 1 bit, 3 pixels: 101 becomes 010, the pad bits stay 0.
    ASSERT_TRUE(createImageInverterImageFrame(f(), frame(gray(), 3, 1, 1, 0, {0b10100000}), out, {}));
    EXPECT_EQ(readAllRows(*out), (Bytes{0b01000000}));
    ASSERT_TRUE(createImageInverterImageFrame(f(), sampled(gray(), 2, 1, 16, 0, {0, 1000}), out, {}));
    EXPECT_EQ(rowsOf(*out), (Samples{65535, 64535}));
    ASSERT_TRUE(createImageInverterImageFrame(f(), sampled(gray(), 3, 1, 12, 0, {0, 1, 4095}), out, {}));
    EXPECT_EQ(rowsOf(*out), (Samples{4095, 4094, 0}));
}

// --- Bit scaling ------------------------------------------------------------------------------------------

// The depth mappings: 1 to o gives 0 or the maximum, anything to 1 gives 1
// for any value but 0, 8 to 16 multiplies by 257, 16 to 8 takes the high
// byte, other narrowing shifts, other widening multiplies by
// (2^o - 1) / (2^i - 1) in single precision and rounds.
uint32_t mapped(uint32_t v, uint32_t from, uint32_t to) {
    const uint32_t top = (1u << to) - 1;
    if (from == 1) return v ? top : 0;
    if (to == 1) return v ? 1 : 0;
    if (from == 8 && to == 16) return v * 257;
    if (from == 16 && to == 8) return v >> 8;
    if (from > to) return v >> (from - to);
    const float k = float(double(top) / double((1u << from) - 1));
    return uint32_t(float(v) * k + 0.5f);
}

TEST_F(PreparationTest, BitScalingAtEveryDepthPair) {
    const uint8_t depths[] = {1, 2, 4, 8, 12, 16};
    for (uint8_t from : depths)
        for (uint8_t to : depths) {
            if (from == to) continue;
            SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
            // Every value at up to 8 bits; a spread of them above, the extremes included.
            Samples in;
            const uint32_t top = (1u << from) - 1;
            for (uint32_t v = 0; v <= top; v += from <= 8 ? 1 : 97) in.push_back(v);
            in.push_back(top);
            // Two channels with alpha, an odd width so that rows end mid-byte.
            const uint32_t width = uint32_t((in.size() + 1) / 2);
            while (in.size() < size_t(width) * 2) in.push_back(top / 2);
            shared_ptr<IImageFrame> out = scale(sampled(gray(), width, 1, from, 1, in), to);
            EXPECT_EQ(out->getBPC(), to);
            EXPECT_EQ(out->getRawBytesPerRow(), imageScanLineSize(width, 2, to));
            Samples want;
            for (uint32_t v : in) want.push_back(mapped(v, from, to));
            const Samples got = rowsOf(*out);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "sample " << in[i];
        }
}

TEST_F(PreparationTest, BitScalingByHand) {
    struct Case {
        uint8_t from, to;
        uint32_t in, out;
    } cases[] = {{8, 16, 128, 32896}, {16, 8, 33023, 128}, {4, 8, 5, 85},      {2, 8, 1, 85},
                 {2, 8, 3, 255},      {12, 16, 1, 16},     {12, 16, 2048, 32776}, {12, 16, 4095, 65535},
                 {1, 16, 1, 65535},   {8, 4, 171, 10},     {8, 1, 1, 1},       {8, 1, 0, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(rowsOf(*scale(sampled(gray(), 1, 1, c.from, 0, {c.in}), c.to)), (Samples{c.out}))
            << int(c.from) << " to " << int(c.to) << ": " << c.in;
    // 1 bit to 8 expands each bit to a byte.
    EXPECT_EQ(readAllRows(*scale(frame(gray(), 3, 1, 1, 0, {0b10100000}), 8)), (Bytes{255, 0, 255}));
    // Row sizes: RGB with alpha, 10 pixels, 8 bits, to 16 and to 1.
    EXPECT_EQ(scale(frame(rgb(), 10, 1, 8, 1, Bytes(40)), 16)->getRawBytesPerRow(), 80u);
    EXPECT_EQ(scale(frame(rgb(), 10, 1, 8, 1, Bytes(40)), 1)->getRawBytesPerRow(), 5u);
    // The same depth gives the source back; depths that do not exist are refused.
    shared_ptr<CMemoryFrame> source = frame(gray(), 2, 1, 8, 0, {1, 2});
    EXPECT_EQ(scale(source, 8).get(), static_cast<IImageFrame*>(source.get()));
    IDOMImageBitScalerFilter::Data d;
    shared_ptr<IImageFrame> out;
    for (uint8_t bad : {3, 32}) {
        d.bitsPerComponent = bad;
        EXPECT_FALSE(createBitScalerImageFrame(f(), source, out, d));
    }
}

// --- Cropping ---------------------------------------------------------------------------------------------

TEST_F(PreparationTest, CroppingAtEveryEdge) {
    // A 5 x 4 frame of 2-bit RGB samples: every corner, edge and the whole.
    const uint32_t w = 5, h = 4;
    Samples all;
    for (uint32_t i = 0; i < w * h * 3; ++i) all.push_back((i * 7 + i / 5) % 4);
    auto expected = [&](uint32_t x, uint32_t y, uint32_t cw, uint32_t ch) {
        Samples s;
        for (uint32_t r = y; r < y + ch; ++r)
            for (uint32_t c = x * 3; c < (x + cw) * 3; ++c) s.push_back(all[r * w * 3 + c]);
        return s;
    };
    struct Rect {
        int32_t x, y, w, h;
    } rects[] = {{0, 0, 5, 4}, {0, 0, 2, 2}, {3, 0, 2, 2}, {0, 2, 2, 2}, {3, 2, 2, 2}, {4, 0, 1, 4}, {0, 3, 5, 1}, {1, 1, 3, 2}};
    for (uint8_t bpc : {2, 8, 16}) {
        Samples scaled;
        for (uint32_t v : all) scaled.push_back(bpc == 2 ? v : v * ((1u << bpc) - 1) / 3);
        for (const Rect& r : rects) {
            SCOPED_TRACE(std::to_string(bpc) + " bits, " + std::to_string(r.x) + "," + std::to_string(r.y) + " " +
                         std::to_string(r.w) + "x" + std::to_string(r.h));
            shared_ptr<IImageFrame> out = crop(sampled(rgb(), w, h, bpc, 0, scaled), r.x, r.y, r.w, r.h);
            ASSERT_TRUE(out);
            EXPECT_EQ(out->getWidth(), uint32_t(r.w));
            EXPECT_EQ(out->getHeight(), uint32_t(r.h));
            EXPECT_EQ(out->getRawBytesPerRow(), imageScanLineSize(uint32_t(r.w), 3, bpc));
            Samples want = expected(uint32_t(r.x), uint32_t(r.y), uint32_t(r.w), uint32_t(r.h));
            for (uint32_t& v : want) v = bpc == 2 ? v : v * ((1u << bpc) - 1) / 3;
            EXPECT_EQ(rowsOf(*out), want);
        }
    }
    // One past the edge, empty or negative rectangles are refused.
    for (const Rect& r : {Rect{1, 0, 5, 1}, Rect{0, 1, 1, 4}, Rect{0, 0, 0, 1}, Rect{-1, 0, 1, 1}})
        crop(sampled(rgb(), w, h, 8, 0, all), r.x, r.y, r.w, r.h, false);
}

TEST_F(PreparationTest, CroppingByHand) {
    // 8-bit RGB at x = 2, width 3: bytes 6 to 14 of the row.
    Bytes row(24);
    for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i);
    EXPECT_EQ(readAllRows(*crop(frame(rgb(), 8, 1, 8, 0, row), 2, 0, 3, 1)),
              (Bytes{6, 7, 8, 9, 10, 11, 12, 13, 14}));
    // 1-bit gray at x = 3, width 6: the six bits at the start of one byte.
    EXPECT_EQ(readAllRows(*crop(frame(gray(), 12, 1, 1, 0, {0b00010110, 0b11110000}), 3, 0, 6, 1)),
              (Bytes{0b10110100}));
    // y = 10 skips ten source rows before the first read; rows below are never read.
    Bytes tall(20);
    for (size_t i = 0; i < tall.size(); ++i) tall[i] = uint8_t(i);
    shared_ptr<CMemoryFrame> source = frame(gray(), 1, 20, 8, 0, tall);
    shared_ptr<IImageFrame> out = crop(source, 0, 10, 1, 3);
    EXPECT_EQ(source->rowsRead, 0u);
    uint8_t b = 0;
    out->readScanLine(&b, 1);
    EXPECT_EQ(b, 10);
    EXPECT_EQ(source->rowsRead, 11u);
    // Skipping to exactly the height is allowed; one row more is not.
    out->skipScanLines(2);
    expectError([&] { out->readScanLine(&b, 1); }, KPL_ERR_IMAGE_DECODE);
    expectError([&] { out->skipScanLines(1); }, KPL_ERR_IMAGE_DECODE);
    EXPECT_EQ(source->rowsRead, 13u);
}

// --- Sizes -------------------------------------------------------------------------------------------------

// A frame that claims a geometry whose rows do not fit 31 bits: no filter
// takes it, and nothing is allocated for it.
class CHugeFrame : public IImageFrame {
public:
    CHugeFrame(shared_ptr<IDOMColorSpace> space, uint32_t width, uint32_t rowBytes)
        : m_space(std::move(space)), m_width(width), m_rowBytes(rowBytes) {}
    CClassID getClassID() const override { return CClassID(0x48554745, 1, 2, 3); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    uint32_t getWidth() const override { return m_width; }
    uint32_t getHeight() const override { return 0xFFFFFFF0u; }
    uint8_t getBPC() const override { return 16; }
    shared_ptr<IDOMColorSpace> getColorSpace() const override { return m_space; }
    int32_t getExtraChannelType() const override { return 1; }
    double getXResolution() const override { return 300; }
    double getYResolution() const override { return 300; }
    uint32_t getRawBytesPerRow() const override { return m_rowBytes; }
    void readScanLine(uint8_t*, uint64_t) override { ADD_FAILURE() << "no row should be read"; }

private:
    shared_ptr<IDOMColorSpace> m_space;
    uint32_t m_width, m_rowBytes;
};

TEST_F(PreparationTest, FramesThatDoNotFitAreRefused) {
    // Rows of 0x40000000 x 4 x 16 bits, and a frame reporting rows shorter than its samples.
    const shared_ptr<IImageFrame> sources[] = {makeObject<CHugeFrame>(rgb(), 0x40000000u, 0xFFFFFFFFu),
                                               makeObject<CHugeFrame>(rgb(), 100, 799)};
    for (const shared_ptr<IImageFrame>& s : sources) {
        shared_ptr<IImageFrame> out;
        IDOMImageDownsamplerFilter::Data down;
        down.xResolution = 150;
        IDOMImageBitScalerFilter::Data bits;
        bits.bitsPerComponent = 8;
        IDOMImagePermuteFilter::Data order;
        order.space = rgb();
        order.order = {2, 1, 0};
        IDOMImageCropperFilter::Data rect;
        rect.width = rect.height = 1;
        EXPECT_FALSE(createChannelSelectedImageFrame(f(), s, 2, 0, out));
        EXPECT_FALSE(createImageBleederImageFrame(f(), s, out, 1));
        for (int32_t method = 0; method <= 2; ++method) {
            down.method = method;
            EXPECT_FALSE(createImageDownsamplerImageFrame(f(), s, out, down)) << method;
        }
        EXPECT_FALSE(createImagePermuteImageFrame(f(), s, out, order));
        EXPECT_FALSE(createBitScalerImageFrame(f(), s, out, bits));
        EXPECT_FALSE(createCropperImageFrame(f(), s, out, rect));
    }
    // A bleed that would take the width past 32 bits.
    shared_ptr<IImageFrame> out;
    EXPECT_FALSE(createImageBleederImageFrame(f(), makeObject<CHugeFrame>(gray(), 0xFFFFFFF0u, 0xFFFFFFFFu), out, 100));
}

}  // namespace
}  // namespace KPL
