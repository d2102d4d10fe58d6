// The JPEG writer, read back with libjpeg-turbo (and djpeg for CMYK).
#include <cstdio>

#include <jpeglib.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "jpegpack.h"
#include "packtest.h"

using namespace KPL;
using namespace KPL::packtest;

namespace {

// A smooth picture with some detail, which JPEG is made for.
Bytes picture(uint32_t width, uint32_t height, int components) {
    Bytes p(size_t(width) * height * components);
    // The swing of 100 around 128 keeps samples between 28 and 228, so nothing wraps in the cast.
    // Each component has its own frequency and phase, which makes swapped components show up in
    // the comparison.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c)
                p[(size_t(y) * width + x) * components + c] =
                    uint8_t(128 + 100 * std::sin((x * (c + 1) + y * 2) * 0.05) * std::cos(y * 0.03 + c));
    return p;
}

// The first value of libjpeg's luminance table at a quality.
uint16_t expectedQuant0(int quality) {
    // Sets up a compressor just for its tables: no destination is needed because compression is
    // not started.
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    // The input space has to be known before jpeg_set_defaults, which derives the file's colour
    // space and tables from it.
    c.in_color_space = JCS_RGB;
    c.input_components = 3;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    // Copied out before the destroy call below, which frees the table.
    const uint16_t v = c.quant_tbl_ptrs[0]->quantval[0];
    jpeg_destroy_compress(&c);
    return v;
}

// The tests go round in a circle: write() produces a file through the encoder, read() takes it
// apart with libjpeg, and the result is checked against the input pixels or libjpeg's own
// settings.
class JPEGWriterTest : public PackTest {
protected:
    shared_ptr<IImageFrameWriter> writer(const shared_ptr<IOutputStream>& stream,
                                         const shared_ptr<IDOMImageProperties>& props = nullptr) {
        return makeWriter(&CJPEGImageEncoder::create, stream, props);
    }
    Bytes write(const Bytes& pixels, uint32_t width, uint32_t height, const shared_ptr<IDOMColorSpace>& space,
                double xres = 96, double yres = 96, const shared_ptr<IDOMImageProperties>& props = nullptr) {
        CMemoryOutput out(f());
        {
            // The writer is destroyed at the end of this block, before the bytes are taken.
            shared_ptr<IImageFrameWriter> w = writer(out.stream(), props);
            setUp(*w, width, height, 8, 0, xres, yres, space);
            // The stride is asked for after setUp, when width and colour space are known.
            writeRows(*w, pixels, w->getRawBytesPerRow(), height);
        }
        return out.bytes();
    }
    JPEGInfo read(const Bytes& file) {
        JPEGInfo info = readJPEG(file);
        // Records a failure but still returns, so the caller's own checks run and add detail.
        EXPECT_EQ(info.error, "");
        return info;
    }
};

TEST_F(JPEGWriterTest, GrayRGBAndCMYKWithinAPSNRBound) {
    struct Case {
        const char* name;
        shared_ptr<IDOMColorSpace> space;
        int components;
        int stored;  // J_COLOR_SPACE of the file
    };
    // RGB is stored as YCbCr, device and sRGB alike, while gray and CMYK keep their components as
    // they are.
    const Case cases[] = {{"gray", gray(), 1, JCS_GRAYSCALE},
                          {"RGB", rgb(), 3, JCS_YCbCr},
                          {"CMYK", cmyk(), 4, JCS_CMYK},
                          {"sRGB", srgb(), 3, JCS_YCbCr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t width = 96, height = 80;
        const Bytes pixels = picture(width, height, c.components);
        JPEGInfo info = read(write(pixels, width, height, c.space));
        EXPECT_EQ(info.width, width);
        EXPECT_EQ(info.height, height);
        EXPECT_EQ(info.components, c.components);
        EXPECT_EQ(info.jpegColorSpace, c.stored);
        EXPECT_FALSE(info.progressive);
        // No quality is given, so the table must be the one for 75.
        EXPECT_EQ(info.quant0, expectedQuant0(75));
        // A bound instead of equality, since quality 75 changes the samples. Swapped or inverted
        // components would fall far below 30 dB.
        EXPECT_GT(psnr(info.rows, pixels), 30.0);
    }
}

TEST_F(JPEGWriterTest, CMYKIsStoredUnconvertedWithAnAdobeMarker) {
    const Bytes pixels = picture(64, 64, 4);
    JPEGInfo info = read(write(pixels, 64, 64, cmyk(), 300, 300));
    EXPECT_TRUE(info.adobe);
    // Transform 0 says that the four components are plain CMYK; a reader that assumed YCCK would
    // convert them once too often.
    EXPECT_EQ(info.adobeTransform, 0);
    EXPECT_FALSE(info.jfif) << "a whole-number CMYK resolution is recorded nowhere";
    EXPECT_GT(psnr(info.rows, pixels), 30.0) << "not inverted";
}

// What djpeg makes of such a file: it takes CMYK samples as inverted (the
// Adobe convention, 255 for no ink) and converts R = C x K / 255 and so on,
// so paper white (no ink, all zeros) comes out black, ink everywhere comes
// out white and cyan with black ink comes out red: common readers show these
// files as negatives.
TEST_F(JPEGWriterTest, DjpegShowsCMYKAsInvertedSamples) {
    const uint32_t width = 16, height = 16;
    Bytes pixels(size_t(width) * height * 4);
    for (uint32_t i = 0; i < width * height; ++i) {
        const uint32_t x = i % width;  // no ink; ink everywhere; cyan and black
        // Three vertical bands: columns 0 to 4 have all components at 0, columns 5 to 9 all at
        // 255, and from column 10 on cyan and black are 255 while magenta and yellow are 0.
        const uint8_t v = x < 5 ? 0 : 255;
        uint8_t* p = &pixels[i * 4];
        p[0] = p[3] = v;
        p[1] = p[2] = x < 10 ? v : 0;
    }
    // Quality 100 keeps the error at the sharp band edges small enough for the tolerance of 3
    // below.
    const Bytes file = write(pixels, width, height, cmyk(), 72, 72, properties({{u"jpegQuality", u"100"}}));
    const std::string in = m_dir + "/cmyk.jpg", out = m_dir + "/cmyk.ppm";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before djpeg opens it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    const std::string command = "djpeg -pnm -outfile '" + out + "' '" + in + "'";
    const int status = std::system(command.c_str());
    // The exit code has a meaning only if the process ended normally, hence the order of the two
    // tests.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "djpeg (libjpeg-turbo-progs) must be installed";
    std::ifstream ppm(out, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    ppm >> magic >> w >> h >> maxval;
    // One whitespace byte separates the header from the samples. Left in place, it would shift
    // every colour by one byte.
    ppm.get();
    ASSERT_EQ(magic, "P6");
    ASSERT_EQ(w, int(width));
    Bytes rgbOut(size_t(w) * h * 3);
    ppm.read(reinterpret_cast<char*>(rgbOut.data()), std::streamsize(rgbOut.size()));
    // Both files are removed before the colour checks, so a failed check leaves none behind.
    std::remove(in.c_str());
    std::remove(out.c_str());
    // Takes a pixel from row 8. The columns used below, 2, 7 and 13, lie inside their bands, away
    // from the edges.
    auto pixel = [&](uint32_t x) { return Bytes(&rgbOut[(8 * width + x) * 3], &rgbOut[(8 * width + x) * 3] + 3); };
    auto near = [](const Bytes& p, int r, int g, int b) {
        return std::abs(p[0] - r) <= 3 && std::abs(p[1] - g) <= 3 && std::abs(p[2] - b) <= 3;
    };
    EXPECT_TRUE(near(pixel(2), 0, 0, 0)) << "paper white shown black";
    EXPECT_TRUE(near(pixel(7), 255, 255, 255)) << "ink everywhere shown white";
    // Red is 255 x 255 / 255 = 255; green and blue are 0 x 255 / 255 = 0.
    EXPECT_TRUE(near(pixel(13), 255, 0, 0)) << "cyan and black shown red";
}

TEST_F(JPEGWriterTest, QualityFromTheProperties) {
    struct Case {
        const char16_t* value;  // null: no property
        int quality;
    };
    // Values outside the range are brought to its nearest end, not refused: 150 acts as 100 and -5
    // as 1.
    const Case cases[] = {{nullptr, 75}, {u"60", 60}, {u"150", 100}, {u"-5", 1}, {u"100", 100}};
    const Bytes pixels = picture(16, 16, 3);
    for (const Case& c : cases) {
        // The null case still passes a store, one without the entry. The call after the loop
        // passes no store at all, and both must end at 75.
        auto props = c.value ? properties({{u"jpegQuality", c.value}}) : properties();
        JPEGInfo info = read(write(pixels, 16, 16, rgb(), 96, 96, props));
        EXPECT_EQ(info.quant0, expectedQuant0(c.quality)) << (c.value ? "given" : "absent");
    }
    // No property store at all.
    EXPECT_EQ(read(write(pixels, 16, 16, rgb(), 96, 96, nullptr)).quant0, expectedQuant0(75));
}

TEST_F(JPEGWriterTest, DensityAndTheExifSegment) {
    struct Case {
        double x, y;
        uint16_t xDensity, yDensity;
        bool segment;
        uint32_t xn, xd, yn, yd;
    };
    // The header holds whole numbers, so 72.5 is stored as 73 and 150.25 as 150. If either axis
    // has a fraction, an Exif segment carries both exactly, as decimal fractions: 150.25 is
    // 15025/100, and the whole 600 next to it is 600/1.
    const Case cases[] = {
        {300, 300, 300, 300, false, 0, 0, 0, 0},
        {72.5, 72.5, 73, 73, true, 725, 10, 725, 10},
        {72.4, 72.4, 72, 72, true, 724, 10, 724, 10},
        {96.0, 150.5, 96, 151, true, 96, 1, 1505, 10},
        {150.25, 600, 150, 600, true, 15025, 100, 600, 1},
    };
    const Bytes pixels = picture(8, 8, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        JPEGInfo info = read(write(pixels, 8, 8, rgb(), c.x, c.y));
        EXPECT_TRUE(info.jfif);
        EXPECT_EQ(info.densityUnit, 1);
        EXPECT_EQ(info.xDensity, c.xDensity);
        EXPECT_EQ(info.yDensity, c.yDensity);
        const Bytes* app1 = nullptr;
        // The loop variable must be a reference: `app1` keeps the address of the element in
        // info.markers after the loop.
        for (const auto& [code, data] : info.markers)
            if (code == JPEG_APP0 + 1) app1 = &data;
        ASSERT_EQ(app1 != nullptr, c.segment);
        // A case that expects no segment is done here; the rest would dereference a null pointer.
        if (!app1) continue;
        EXPECT_EQ(*app1, makeExifResolutionSegment(c.x, c.y));
        double rx = 0, ry = 0;
        // The segment also has to make sense to the reading side, so the exact values survive a
        // round trip that the rounded header density would not.
        ASSERT_TRUE(readExifResolution(app1->data(), int32_t(app1->size()), rx, ry));
        EXPECT_DOUBLE_EQ(rx, double(c.xn) / c.xd);
        EXPECT_DOUBLE_EQ(ry, double(c.yn) / c.yd);
    }
}

TEST_F(JPEGWriterTest, ExifSegmentLayout) {
    const Bytes s = makeExifResolutionSegment(72.5, 300);
    // The rationals start at offset 52 of the TIFF header, which itself begins at byte 6: 6 + 52 +
    // 2 x 8 = 74.
    ASSERT_EQ(s.size(), 74u);
    const Bytes head{'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 3};
    EXPECT_EQ(Bytes(s.begin(), s.begin() + 16), head);
    // XResolution: tag 282, rational, one, at 52; ResolutionUnit 2 in the value's first bytes.
    EXPECT_EQ(Bytes(s.begin() + 16, s.begin() + 28), (Bytes{0x01, 0x1A, 0, 5, 0, 0, 0, 1, 0, 0, 0, 52}));
    EXPECT_EQ(Bytes(s.begin() + 40, s.begin() + 52), (Bytes{0x01, 0x28, 0, 3, 0, 0, 0, 1, 0, 2, 0, 0}));
    // 725 is 0x02D5 over 10, then 300 is 0x012C over 1.
    EXPECT_EQ(Bytes(s.begin() + 58, s.end()), (Bytes{0, 0, 2, 0xD5, 0, 0, 0, 10, 0, 0, 1, 0x2C, 0, 0, 0, 1}));
    uint32_t n, d;
    // Ten decimals would need a denominator of 10^10, which does not fit 32 bits.
    resolutionToRational(0.1234567891, n, d);
    EXPECT_EQ(d, 1000000000u) << "ends at a denominator of 10^9";
    resolutionToRational(4294967.5, n, d);
    EXPECT_EQ(n, 42949675u);
    EXPECT_EQ(d, 10u);
}

TEST_F(JPEGWriterTest, EmbeddedProfiles) {
    const Bytes rgbPixels = picture(8, 8, 3), grayPixels = picture(8, 8, 1), cmykPixels = picture(8, 8, 4);
    JPEGInfo standard = read(write(rgbPixels, 8, 8, srgb()));
    // srgb() is a standard space, and the writer embeds the default profile for it. The device
    // space two checks below gets none.
    EXPECT_EQ(standard.icc, defaultProfile(eDOMColorSpacesRGB));
    JPEGInfo standardGray = read(write(grayPixels, 8, 8, sgray()));
    EXPECT_EQ(standardGray.icc, defaultProfile(eDOMColorSpacesGray));
    EXPECT_FALSE(read(write(rgbPixels, 8, 8, rgb())).hasICC);

    const Bytes cmykBytes = cmykBuiltIn();  // over 65519 bytes: two segments
    // A marker segment holds 65533 bytes after its length field, and 14 of them go to the ICC
    // signature, number and count. The expected pair of segments depends on the profile exceeding
    // the remaining 65519.
    ASSERT_GT(cmykBytes.size(), 65519u);
    // The fractional resolution is there to bring in the Exif segment, so that its place among the
    // markers can be checked.
    JPEGInfo icc = read(write(cmykPixels, 8, 8, iccSpace(cmykBytes), 72.5, 72.5));
    ASSERT_TRUE(icc.hasICC);
    EXPECT_EQ(icc.icc, cmykBytes);
    std::vector<int> order;
    std::vector<std::pair<int, int>> sequence;
    for (const auto& [code, data] : icc.markers) {
        order.push_back(code);
        // Bytes 12 and 13 follow the 12-byte signature: the segment's number, counted from 1, and
        // the total.
        if (code == JPEG_APP0 + 2) sequence.emplace_back(data[12], data[13]);
    }
    EXPECT_EQ(order, (std::vector<int>{JPEG_APP0 + 14, JPEG_APP0 + 1, JPEG_APP0 + 2, JPEG_APP0 + 2}))
        << "the header's Adobe marker, the resolution segment, then the profile";
    EXPECT_EQ(sequence, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));
}

TEST_F(JPEGWriterTest, RefusalsWithTheirCodes) {
    CMemoryOutput out(f());
    shared_ptr<IImageFrameWriter> w = writer(out.stream());
    expectError([&] { w->setExtraChannelType(1); }, 2600, "No extra channels allowed for JPEG");
    w->setExtraChannelType(0);
    EXPECT_EQ(w->getExtraChannelType(), 0);
    expectError([&] { w->setBPC(16); }, 16);
    expectError([&] { w->setBPC(1); }, 16);
    // The refused values leave the depth at 8.
    EXPECT_EQ(w->getBPC(), 8);
    expectError([&] { w->setColorSpace(makeSpace(eDOMColorSpaceICCBased, 2)); }, 2601,
                "Unsupported number of components for a JPEG image!");
    // Three components would be acceptable in themselves, so it is the type of the space that is
    // refused here.
    for (int32_t type : {eDOMColorSpacescRGB, eDOMColorSpaceIndexed, eDOMColorSpaceDeviceN, eDOMColorSpaceLab,
                         eDOMColorSpaceDeviceCMY})
        expectError([&] { w->setColorSpace(makeSpace(type, 3)); }, 2601, "Unsupported colour space for JPEG");
    w->setColorSpace(makeSpace(eDOMColorSpaceICCBased, 4));
    EXPECT_EQ(w->getXResolution(), 96.0);
    const Bytes row(16, 0);
    // No size was set and writing has not begun, so a row and a flush are both refused.
    expectError([&] { w->writeScanLine(row.data()); }, 2603);
    expectError([&] { w->flush(); }, 2603);
}

TEST_F(JPEGWriterTest, AnUnreadableProfileIsRefusedBeforeAnythingIsWritten) {
    shared_ptr<IDOMColorSpace> icc = iccSpace(srgbProfile());
    // The space was valid when made; it loses its profile data just before the writer needs it.
    dynamicCast<IDOMColorSpaceICCBased>(icc)->getProfile()->setStream(nullptr);
    CMemoryOutput out(f());
    shared_ptr<IImageFrameWriter> w = writer(out.stream());
    expectError([&] { setUp(*w, 8, 8, 8, 0, 96, 96, icc); }, 2603);
    // The profile has to be read before the header goes out, or a broken start of a file would be
    // left in the stream.
    EXPECT_TRUE(out.bytes().empty());
}

TEST_F(JPEGWriterTest, CallingOrderAndIncompleteData) {
    CMemoryOutput out(f());
    shared_ptr<IImageFrameWriter> w = writer(out.stream());
    setUp(*w, 8, 2, 8, 0, 96, 96, gray());
    // setUp has already brought the writer to where it takes rows, so starting again is an error.
    expectError([&] { w->beginWriting(); }, 2603);
    const Bytes row(8, 50);
    w->writeScanLine(row.data());
    // One of the two rows is in. Completing the file now would leave it short, so flush fails.
    expectError([&] { w->flush(); }, 2603);
}

TEST_F(JPEGWriterTest, FailedWritesAreErrors) {
    const uint32_t width = 256, height = 256;
    const Bytes pixels = pattern(size_t(width) * height * 3);  // noise: large output
    // The limit is far below what 196608 bytes of noise need at quality 100, so the stream fails
    // in the middle of the image.
    CSinkOutput sink(f(), 10000);
    shared_ptr<IImageFrameWriter> w = writer(sink.stream(), properties({{u"jpegQuality", u"100"}}));
    // Setup and rows stand together in the call, because compressed data is buffered and the
    // failure may surface later than the row that caused it.
    expectError(
        [&] {
            setUp(*w, width, height, 8, 0, 96, 96, rgb());
            writeRows(*w, pixels, width * 3, height);
        },
        11);

    // A stream that refuses everything: a small file goes out with its
    // trailer, which then fails instead of reporting success.
    CSinkOutput none(f(), 0);
    shared_ptr<IImageFrameWriter> w2 = writer(none.stream());
    expectError(
        [&] {
            setUp(*w2, 8, 8, 8, 0, 96, 96, gray());
            writeRows(*w2, Bytes(64, 1), 8, 8);
        },
        11);
}

TEST_F(JPEGWriterTest, CompletedFileClosesTheStream) {
    CMemoryOutput out(f());
    shared_ptr<IImageFrameWriter> w = writer(out.stream());
    setUp(*w, 8, 8, 8, 0, 96, 96, gray());
    writeRows(*w, picture(8, 8, 1), 8, 8);
    // The last row completes the file and closes the stream without a flush.
    EXPECT_FALSE(out.stream()->isOpen());
    // Must neither fail on the closed stream nor add a second trailer; the file is read back
    // afterwards.
    w->flush();  // completes once
    EXPECT_EQ(read(out.bytes()).width, 8u);
}

}  // namespace
