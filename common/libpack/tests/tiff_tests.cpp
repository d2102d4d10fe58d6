// The TIFF writer, read back with libtiff.
#include <tiffio.h>

#include <cstring>

#include "packtest.h"
#include "tiffpack.h"

using namespace KPL;
using namespace KPL::packtest;

namespace {

// Fixture for full round trips: write() encodes pixels into memory through the encoder under test,
// and read() decodes the file with libtiff, not with this library's own reader, so one mistake
// made on both sides cannot cancel out.
class TIFFTest : public PackTest {
protected:
    shared_ptr<IImageFrameWriter> writer(const shared_ptr<IOutputStream>& stream,
                                         const shared_ptr<IDOMImageProperties>& props = nullptr) {
        // A null props leaves the encoder's defaults in force: LZW compression, no prediction and
        // classic TIFF, as the tests below expect.
        return makeWriter(&CTIFFImageEncoder::create, stream, props);
    }
    Bytes write(const Bytes& pixels, uint32_t width, uint32_t height, uint8_t bpc, int32_t extra,
                const shared_ptr<IDOMColorSpace>& space, const shared_ptr<IDOMImageProperties>& props = nullptr,
                double xres = 300, double yres = 300) {
        CMemoryOutput out(f());
        {
            // The inner scope destroys the frame writer before the bytes are taken. Its destructor
            // closes the TIFF if nothing has done so yet, so out.bytes() sees a finished file.
            shared_ptr<IImageFrameWriter> w = writer(out.stream(), props);
            setUp(*w, width, height, bpc, extra, xres, yres, space);
            writeRows(*w, pixels, w->getRawBytesPerRow(), height);
        }
        return out.bytes();
    }
    TIFFInfo read(const Bytes& file) {
        TIFFInfo info = readTIFF(file, m_dir);
        // A libtiff complaint fails the calling test here, even when that test compares only a few
        // fields.
        EXPECT_EQ(info.error, "");
        return info;
    }
    // 16-bit rows high byte first, as libtiff hands them back on this host.
    static Bytes hostOrder16(Bytes rows) {
        // Each pair of bytes is exchanged on a little-endian host: 12 34 becomes 34 12. On a
        // big-endian host the rows are already in the right order.
        if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
            for (size_t i = 0; i + 1 < rows.size(); i += 2) std::swap(rows[i], rows[i + 1]);
        return rows;
    }
};

// Writes a pattern image for each depth and channel layout and expects the same bits and the
// matching tags back. The width of 37 leaves the rows of the 1-bit cases ending in the middle of a
// byte.
TEST_F(TIFFTest, PixelExactAtEveryDepthAndLayout) {
    struct Case {
        const char* name;
        shared_ptr<IDOMColorSpace> space;
        uint8_t bpc;
        // Kind of extra channel, 0 for none. Any other value adds one channel after the colour
        // channels.
        int32_t extra;
        uint16_t photometric;
    };
    const Case cases[] = {
        {"gray 1", gray(), 1, 0, PHOTOMETRIC_MINISBLACK},
        {"gray 8", gray(), 8, 0, PHOTOMETRIC_MINISBLACK},
        {"gray 16", gray(), 16, 0, PHOTOMETRIC_MINISBLACK},
        {"gray alpha 8", gray(), 8, 1, PHOTOMETRIC_MINISBLACK},
        {"gray alpha 16", gray(), 16, 1, PHOTOMETRIC_MINISBLACK},
        {"RGB 8", rgb(), 8, 0, PHOTOMETRIC_RGB},
        {"RGB 16", rgb(), 16, 0, PHOTOMETRIC_RGB},
        {"RGB alpha 8", rgb(), 8, 1, PHOTOMETRIC_RGB},
        {"RGB premultiplied 16", rgb(), 16, 2, PHOTOMETRIC_RGB},
        {"CMYK 8", cmyk(), 8, 0, PHOTOMETRIC_SEPARATED},
        {"CMYK 16", cmyk(), 16, 0, PHOTOMETRIC_SEPARATED},
        {"CMYK mask 8", cmyk(), 8, 3, PHOTOMETRIC_SEPARATED},
        {"CMYK alpha 16", cmyk(), 16, 1, PHOTOMETRIC_SEPARATED},
        {"RGB 1", rgb(), 1, 0, PHOTOMETRIC_RGB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t width = 37, height = 11;
        // CMYK with a mask gives 4 + 1 = 5 samples per pixel, whatever the kind of the extra
        // channel.
        const uint32_t channels = c.space->getNumComponents() + (c.extra ? 1 : 0);
        const uint32_t rowBytes = uint32_t(imageScanLineSize(width, channels, c.bpc));
        Bytes pixels = pattern(size_t(rowBytes) * height, c.bpc * 10 + channels);
        // Bits in use in the last byte of a row, 0 when the row ends on a byte boundary. Gray at 1
        // bit has 37 % 8 = 5, and RGB at 1 bit has 111 % 8 = 7.
        const uint32_t used = width * channels * c.bpc % 8;
        // The comparison covers whole bytes, so the padding bits of the pattern are cleared first.
        // With 5 bits in use the mask is 0xFF << 3, cut to 0xF8.
        if (used)
            for (uint32_t y = 0; y < height; ++y) pixels[size_t(y) * rowBytes + rowBytes - 1] &= uint8_t(0xFF << (8 - used));
        TIFFInfo info = read(write(pixels, width, height, c.bpc, c.extra, c.space));
        EXPECT_FALSE(info.bigTiff);
        EXPECT_EQ(info.width, width);
        EXPECT_EQ(info.height, height);
        EXPECT_EQ(info.samples, channels);
        EXPECT_EQ(info.bits, c.bpc);
        EXPECT_EQ(info.photometric, c.photometric);
        EXPECT_EQ(info.planar, PLANARCONFIG_CONTIG);
        // The writer has a single tag value for extra channels, so kinds 1, 2 and 3 all come back
        // as unassociated alpha.
        EXPECT_EQ(info.extraSamples, c.extra ? std::vector<uint16_t>{EXTRASAMPLE_UNASSALPHA} : std::vector<uint16_t>{});
        EXPECT_EQ(info.compression, COMPRESSION_LZW);
        // LZW is among the compressions that take a predictor, so the field is written even when
        // its value is "none".
        EXPECT_TRUE(info.hasPredictor);
        EXPECT_EQ(info.predictor, PREDICTOR_NONE);
        // The input has its 16-bit samples high byte first, while libtiff returns them in host
        // order, so the expected rows are converted before comparing.
        EXPECT_EQ(info.rows, c.bpc == 16 ? hostOrder16(pixels) : pixels);
    }
}

// Checks the value of one sample directly. The test above relies on hostOrder16() for its
// expectation, while this one reads the two bytes as a host integer and so does not depend on that
// helper.
TEST_F(TIFFTest, SixteenBitSamplesKeepTheirValue) {
    TIFFInfo info = read(write(Bytes{0x12, 0x34}, 1, 1, 16, 0, gray()));
    ASSERT_EQ(info.rows.size(), 2u);
    uint16_t v;
    // Copying with memcpy reads the two bytes in host order without an alignment requirement.
    std::memcpy(&v, info.rows.data(), 2);
    EXPECT_EQ(v, 0x1234);
}

// Property texts are matched exactly. A compression name in lower case or unknown falls back to
// LZW, and "True" or "1" does not turn BigTIFF on.
TEST_F(TIFFTest, PropertiesChooseCompressionPredictionAndLayout) {
    struct Case {
        const char* name;
        std::map<std::u16string, std::u16string> props;
        uint16_t compression;
        int predictor;  // -1 when the field is absent
        bool bigTiff;
    };
    // Horizontal prediction takes effect with Adobe deflate, but with no compression the field is
    // left out, because the writer sets it just for codecs that honour it. JPEG and PackBits leave
    // it out for the same reason.
    const Case cases[] = {
        {"none given", {}, COMPRESSION_LZW, PREDICTOR_NONE, false},
        {"JPEG", {{u"compressionFormat", u"COMPRESSION_JPEG"}}, COMPRESSION_JPEG, -1, false},
        {"lower case", {{u"compressionFormat", u"compression_none"}}, COMPRESSION_LZW, PREDICTOR_NONE, false},
        {"unknown", {{u"compressionFormat", u"ZIP"}}, COMPRESSION_LZW, PREDICTOR_NONE, false},
        {"PackBits", {{u"compressionFormat", u"COMPRESSION_PACKBITS"}}, COMPRESSION_PACKBITS, -1, false},
        {"horizontal, none",
         {{u"compressionFormat", u"COMPRESSION_NONE"}, {u"prediction", u"PREDICTOR_HORIZONTAL"}},
         COMPRESSION_NONE, -1, false},
        {"horizontal, Adobe deflate",
         {{u"compressionFormat", u"COMPRESSION_ADOBE_DEFLATE"}, {u"prediction", u"PREDICTOR_HORIZONTAL"}},
         COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, false},
        {"other prediction text", {{u"prediction", u"PREDICTOR_NONE"}}, COMPRESSION_LZW, PREDICTOR_NONE, false},
        {"BigTIFF", {{u"bigTiff", u"true"}}, COMPRESSION_LZW, PREDICTOR_NONE, true},
        {"BigTIFF capital", {{u"bigTiff", u"True"}}, COMPRESSION_LZW, PREDICTOR_NONE, false},
        {"BigTIFF 1", {{u"bigTiff", u"1"}}, COMPRESSION_LZW, PREDICTOR_NONE, false},
    };
    const uint32_t width = 24, height = 9;
    Bytes pixels(size_t(width) * 3 * height);
    // The integer division gives the three channels of a pixel one value, and the next pixel is 5
    // higher: 0 0 0, 5 5 5, 10 10 10. Values wrap past 255, so pixel 52 is 260 - 256 = 4.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i / 3 * 5);  // smooth, for JPEG
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = write(pixels, width, height, 8, 0, rgb(), properties(c.props));
        // Guards the direct reads of bytes 2 and 3 below. A BigTIFF header alone takes 16 bytes.
        ASSERT_GE(file.size(), 16u);
        // The version is a 16-bit number after the two byte-order marks, read here as
        // little-endian: 42 marks classic TIFF and 43 BigTIFF.
        EXPECT_EQ(file[2] | file[3] << 8, c.bigTiff ? 43 : 42) << "the header's version";
        TIFFInfo info = read(file);
        EXPECT_EQ(info.bigTiff, c.bigTiff);
        EXPECT_EQ(info.compression, c.compression);
        EXPECT_EQ(info.hasPredictor, c.predictor >= 0);
        if (c.predictor >= 0) {
            EXPECT_EQ(info.predictor, c.predictor);
        }
        // JPEG is lossy, so its pixels are not expected to come back exactly.
        if (c.compression != COMPRESSION_JPEG) {
            EXPECT_EQ(info.rows, pixels);
        }
    }
}

// COMPRESSION_CCITT_T6 is a second name for code 4. Unlike the run-length code 2, it does not make
// the writer complement the bits, so the rows come back as given.
TEST_F(TIFFTest, GroupFourForOneBitGray) {
    // 32 pixels of 1 bit fill 4 bytes exactly, so there are no padding bits to mask.
    const Bytes pixels = pattern(4 * 20);
    TIFFInfo info = read(write(pixels, 32, 20, 1, 0, gray(), properties({{u"compressionFormat", u"COMPRESSION_CCITT_T6"}})));
    EXPECT_EQ(info.compression, COMPRESSION_CCITTFAX4);
    EXPECT_FALSE(info.hasPredictor);
    EXPECT_EQ(info.rows, pixels);
}

TEST_F(TIFFTest, CompressionNames) {
    struct Case {
        const char16_t* name;
        uint16_t code;
    };
    // Several names share a code, as CCITT_T4 does with CCITTFAX3. The last two entries, one with
    // a trailing space and one empty, match nothing and give LZW, code 5.
    const Case cases[] = {{u"COMPRESSION_NONE", 1},       {u"COMPRESSION_CCITTRLE", 2},  {u"COMPRESSION_CCITT_T4", 3},
                          {u"COMPRESSION_CCITTFAX4", 4},  {u"COMPRESSION_OJPEG", 6},     {u"COMPRESSION_NEXT", 32766},
                          {u"COMPRESSION_DEFLATE", 32946}, {u"COMPRESSION_JP2000", 34712}, {u"COMPRESSION_LZW ", 5},
                          {u"", 5}};
    for (const Case& c : cases) EXPECT_EQ(tiffCompressionFromName(kplStr(c.name)), c.code);
}

TEST_F(TIFFTest, ResolutionIsStoredInInches) {
    // The file holds resolutions as floats, so 299.999 is compared after the same narrowing to
    // float.
    TIFFInfo info = read(write(Bytes(3, 9), 1, 1, 8, 0, rgb(), nullptr, 299.999, 72));
    EXPECT_EQ(info.xres, float(299.999));
    EXPECT_EQ(info.yres, 72.0f);
    EXPECT_EQ(info.resUnit, RESUNIT_INCH);
}

// Which profile is embedded depends on the colour space: the standard sRGB and gray spaces get the
// default profile of their type, an ICC-based space gets its own bytes, and a device space gets
// none.
TEST_F(TIFFTest, EmbeddedProfiles) {
    const Bytes cmykBytes = cmykBuiltIn();
    shared_ptr<IDOMColorSpace> iccCMYK = iccSpace(cmykBytes);
    const Bytes rgbPixels(3, 7), grayPixel(1, 7), cmykPixel(4, 7);

    TIFFInfo standard = read(write(rgbPixels, 1, 1, 8, 0, srgb()));
    EXPECT_EQ(standard.photometric, PHOTOMETRIC_RGB);
    ASSERT_TRUE(standard.hasICC);
    EXPECT_EQ(standard.icc, defaultProfile(eDOMColorSpacesRGB));

    // Asking for the profile gives the same as the default, and only an explicit "false" leaves it
    // out.
    TIFFInfo asked = read(write(rgbPixels, 1, 1, 8, 0, srgb(), properties({{u"writeICCProfile", u"true"}})));
    EXPECT_TRUE(asked.hasICC);
    TIFFInfo refused = read(write(rgbPixels, 1, 1, 8, 0, srgb(), properties({{u"writeICCProfile", u"false"}})));
    EXPECT_FALSE(refused.hasICC);

    TIFFInfo standardGray = read(write(grayPixel, 1, 1, 8, 0, sgray()));
    EXPECT_EQ(standardGray.icc, defaultProfile(eDOMColorSpacesGray));

    TIFFInfo device = read(write(rgbPixels, 1, 1, 8, 0, rgb()));
    EXPECT_FALSE(device.hasICC);

    TIFFInfo icc = read(write(cmykPixel, 1, 1, 8, 0, iccCMYK));
    EXPECT_EQ(icc.photometric, PHOTOMETRIC_SEPARATED);
    EXPECT_EQ(icc.icc, cmykBytes);
}

TEST_F(TIFFTest, AProfileWithoutDataIsRefused) {
    shared_ptr<IDOMColorSpace> icc = iccSpace(srgbProfile());
    // The space itself stays valid and setColorSpace() accepts it. The error comes from
    // beginWriting(), which is where the profile bytes are read.
    dynamicCast<IDOMColorSpaceICCBased>(icc)->getProfile()->setStream(nullptr);
    CMemoryOutput out(f());
    shared_ptr<IImageFrameWriter> w = writer(out.stream());
    expectError([&] { setUp(*w, 1, 1, 8, 0, 72, 72, icc); }, 2603, "Failed to retrieve ICC profile while writing to TIFF");
}

TEST_F(TIFFTest, RefusedSettings) {
    CMemoryOutput out(f());
    shared_ptr<IImageFrameWriter> w = writer(out.stream());
    // One, three or four components have a TIFF photometric to go with them; an ICC-based space
    // with two does not.
    expectError([&] { w->setColorSpace(makeSpace(eDOMColorSpaceICCBased, 2)); }, 2601,
                "Unsuported number of components in ICC based space for TIFF image");
    // These types have no case in the writer's switch and end in its default branch, even though
    // three components would fit an RGB image.
    for (int32_t type : {eDOMColorSpaceLab, eDOMColorSpaceIndexed, eDOMColorSpaceDeviceN, eDOMColorSpacescRGB,
                         eDOMColorSpaceDeviceCMY})
        expectError([&] { w->setColorSpace(makeSpace(type, 3)); }, 2601, "Unsupported colour space for TIFF image output");
    expectError([&] { w->setBPC(4); }, 16);
    expectError([&] { w->setBPC(2); }, 16);
    // No resolution has been set, so the initial -1 is still there and the getter refuses it.
    expectError([&] { w->getXResolution(); }, 1028, "Image has invalid X resolution");
}

// Leaves out one setting at a time. The compression is run-length CCITT throughout, and the last
// case sets everything but uses 8 bits, which that compression refuses.
TEST_F(TIFFTest, BeginWritingChecks) {
    struct Case {
        const char* unset;  // the setting left out
        uint8_t bpc;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"bpc", 1, 2601, "Invalid bits per component for a TIFF image"},
        {"y resolution", 1, 2601, "Negative resolution encountered while producing TIFF output"},
        {"space", 1, 2603, "Internal state error - TIFF encoder color space is missing"},
        {"", 8, 2601, "CCITT is supported only for 1 bit images"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unset);
        CMemoryOutput out(f());
        shared_ptr<IImageFrameWriter> w = writer(out.stream(), properties({{u"compressionFormat", u"COMPRESSION_CCITTRLE"}}));
        const std::string unset = c.unset;
        w->setWidth(2);
        w->setHeight(2);
        if (unset != "bpc") w->setBPC(c.bpc);
        w->setXResolution(72);
        // A resolution that is not set keeps its initial negative value, hence the text about a
        // negative resolution.
        if (unset != "y resolution") w->setYResolution(72);
        if (unset != "space") w->setColorSpace(gray());
        expectError([&] { w->beginWriting(); }, c.code, c.text);
    }
}

TEST_F(TIFFTest, OnlyRunLengthCCITTChecksTheDepth) {
    CMemoryOutput out(f());
    shared_ptr<IImageFrameWriter> w = writer(out.stream(), properties({{u"compressionFormat", u"COMPRESSION_CCITTFAX4"}}));
    setUp(*w, 8, 2, 8, 0, 72, 72, gray());  // begins; libtiff's G4 coder refuses the rows later
}

TEST_F(TIFFTest, RunLengthCCITTComplementsTheBits) {
    const Bytes pixels{0xF0, 0x0F, 0xAA, 0x55, 0xFF, 0x00};
    // Code 2 makes the writer complement gray bits while the photometric tag stays min-is-black,
    // so a plain libtiff read shows 0xF0 as 0x0F.
    TIFFInfo info = read(write(pixels, 16, 3, 1, 0, gray(), properties({{u"compressionFormat", u"COMPRESSION_CCITTRLE"}})));
    EXPECT_EQ(info.compression, COMPRESSION_CCITTRLE);
    EXPECT_EQ(info.photometric, PHOTOMETRIC_MINISBLACK);
    Bytes complemented;
    for (uint8_t b : pixels) complemented.push_back(uint8_t(~b));
    EXPECT_EQ(info.rows, complemented);
}

TEST_F(TIFFTest, CallingOrder) {
    CMemoryOutput out(f());
    shared_ptr<IImageFrameWriter> w = writer(out.stream());
    const Bytes row(6, 3);
    // Rows are refused until beginWriting() has run. setUp() below includes that call, which is
    // why the next beginWriting() is one too many.
    expectError([&] { w->writeScanLine(row.data()); }, 2603);
    setUp(*w, 2, 2, 8, 0, 72, 72, rgb());
    expectError([&] { w->beginWriting(); }, 2603,
                "Attempt to begin writing TIFF data when the data is already written");
    w->writeScanLine(row.data());
    w->writeScanLine(row.data());
    expectError([&] { w->writeScanLine(row.data()); }, 2603,
                "TIFF writeScanLine() invoked after all scanlines already received");
    w->flush();
    const Bytes once = out.bytes();
    // The first flush() closed the TIFF, so this one and the destructors find no open handle and
    // must not add any bytes.
    w->flush();
    w.reset();
    EXPECT_EQ(out.bytes(), once) << "completed once";
    EXPECT_EQ(read(once).rows, (Bytes{3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}));
}

// flush() closes the file first and then raises, because one of three rows was written. A later
// row meets the closed handle.
TEST_F(TIFFTest, IncompleteDataIsAnError) {
    CMemoryOutput out(f());
    shared_ptr<IImageFrameWriter> w = writer(out.stream());
    setUp(*w, 2, 3, 8, 0, 72, 72, gray());
    const Bytes row(2, 1);
    w->writeScanLine(row.data());
    expectError([&] { w->flush(); }, 2603, "TIFF data is incomplete: fewer scanlines were written than the image height");
    expectError([&] { w->writeScanLine(row.data()); }, 2603);  // the file is closed: libtiff is not reached
}

TEST_F(TIFFTest, NonSeekableOutputGetsTheFileAtFlush) {
    // Classic and BigTIFF output both go through the temporary store, since this sink offers no
    // seeking.
    for (bool big : {false, true}) {
        CSinkOutput sink(f());
        sink.stream()->open();
        const uint32_t width = 300, height = 200;  // beyond the temporary store's memory
        const Bytes pixels = pattern(size_t(width) * 3 * height);
        shared_ptr<IImageFrameWriter> w = writer(sink.stream(), big ? properties({{u"bigTiff", u"true"}}) : nullptr);
        setUp(*w, width, height, 8, 0, 150, 150, rgb());
        for (uint32_t y = 0; y < height; ++y) w->writeScanLine(pixels.data() + size_t(y) * width * 3);
        // libtiff seeks back to fill in offsets, so nothing may reach the sink before the file is
        // complete.
        EXPECT_TRUE(sink.bytes.empty());
        w->flush();
        TIFFInfo info = read(sink.bytes);
        EXPECT_EQ(info.bigTiff, big);
        EXPECT_EQ(info.rows, pixels);
    }
}

TEST_F(TIFFTest, AFailedCopyIsAnError) {
    CSinkOutput sink(f(), 100);
    sink.stream()->open();
    shared_ptr<IImageFrameWriter> w = writer(sink.stream());
    setUp(*w, 64, 64, 8, 0, 150, 150, rgb());
    // Rows go to the temporary store, so the error can only come from the final copy to the sink
    // when the file is closed.
    expectError([&] { writeRows(*w, pattern(64 * 3 * 64), 64 * 3, 64); }, 11);
}

TEST_F(TIFFTest, ASeekableStreamThatFailsIsAnError) {
    // A file on a full device: the writes fail (libtiff then meets a failed
    // seek or write), and the writer says so.
    shared_ptr<IOutputStream> full = IOutputStream::createToFile(f(), "/dev/full", 0);
    // Stays 0 when nothing is thrown, which fails the check at the end.
    int code = 0;
    try {
        shared_ptr<IImageFrameWriter> w = writer(full);
        setUp(*w, 256, 64, 8, 0, 150, 150, rgb());
        writeRows(*w, pattern(256 * 3 * 64), 256 * 3, 64);
    } catch (const IKPLError& e) {
        code = e.getErrorCode();
    }
    // Either error is correct: 11 when the stream itself threw, 2603 when libtiff reported a
    // failure with no stored stream error behind it.
    EXPECT_TRUE(code == 11 || code == 2603) << code;
}

}  // namespace
