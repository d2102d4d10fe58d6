// The TIFF decoder over files written by tiffcp, ImageMagick, tifffile and
// libtiff's own API, compared with libtiff's samples as the decoder turns
// them into rows.
#include <tiffio.h>
#include <zlib.h>

#include "decodertest.h"
#include "domcolorspace.h"
#include "tiffpack.h"

namespace KPL::packtest {
namespace {

// A file can be refused at two points: when the decoder is created, as for a missing directory, or
// when the frame is asked for, as for an unsupported channel layout. The helpers are split along
// that line so that a test can pin down which of the two fails.
class TIFFDecoderTest : public PackTest {
protected:
    shared_ptr<IImageDecoder> decoderOf(const shared_ptr<IInputStream>& stream, uint16_t directory = 0,
                                        bool multiChannel = false) {
        shared_ptr<IImageDecoder> decoder;
        CTIFFImageDecoder::create(decoder, f(), stream, directory, multiChannel);
        return decoder;
    }
    shared_ptr<IImageFrame> frameOf(const Bytes& file, uint16_t directory = 0, bool multiChannel = false) {
        shared_ptr<IImageFrame> frame;
        // The decoder is a temporary and this function's hold on it ends with the statement. The
        // frame handed back must therefore keep alive whatever it still needs for reading rows.
        decoderOf(memoryInput(f(), file), directory, multiChannel)->getFrame(frame, 0);
        return frame;
    }
    // A TIFF written through libtiff's own API: 8 x 5 pixels of the samples given.
    Bytes writeWithLibtiff(const std::string& name, uint16_t bits, uint16_t photometric, uint16_t compression,
                           const Bytes& rows, bool resolution, const Bytes* profile = nullptr) {
        // The file stays in the test directory under this name, so a test can decode it again by
        // path for its reference. Two files written in one test need different names.
        const std::string path = m_dir + "/" + name;
        TIFF* t = TIFFOpen(path.c_str(), "w");
        EXPECT_TRUE(t);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8u);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 5u);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
        // All five rows go into a single strip.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 5u);
        // Without this flag no resolution field is written at all, which is how the decoder's
        // default of 96 is reached.
        if (resolution) {
            TIFFSetField(t, TIFFTAG_XRESOLUTION, 200.0f);
            TIFFSetField(t, TIFFTAG_YRESOLUTION, 200.0f);
            TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_INCH));
        }
        // TIFFSetField takes variable arguments and cannot convert them, so the count is cast to
        // the 32-bit type libtiff reads for this tag. Passing a size_t directly would hand over
        // the wrong width on 64-bit platforms.
        if (profile) TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(profile->size()), profile->data());
        // The row size follows from the data: 40 bytes make 8-byte rows for 8-bit samples, and 5
        // bytes make 1-byte rows for 1-bit samples. Rows are written from the top down, as
        // compressed strips require.
        const size_t rowBytes = rows.size() / 5;
        for (uint32_t y = 0; y < 5; ++y) TIFFWriteScanline(t, const_cast<uint8_t*>(&rows[y * rowBytes]), y, 0);
        // Closing flushes the strip and writes the directory, so the file is complete only after
        // this and must not be read back earlier.
        TIFFClose(t);
        return readFile(path);
    }
};

// libtiff's samples as the decoder delivers them: palette entries looked up
// (16-bit entries divided by 257), 4-bit values times 17, colours of
// min-is-white images complemented, Lab a and b moved by 127, 16-bit samples
// high byte first, 1-bit gray packed.
Bytes expectedRows(const tooltest::CDecodedImage& ref, bool minIsWhite, uint8_t deliveredBPC) {
    // minIsWhite is a parameter and not taken from the reference, because the decoder may treat an
    // image as min-is-white against its photometric field. Only a last extra sample of a non-zero
    // type counts as alpha; extra samples of type 0 are handled as colours.
    const bool alpha = !ref.extraSamples.empty() && ref.extraSamples.back() != 0;
    const uint32_t colours = ref.channels - (alpha ? 1 : 0);
    std::vector<uint16_t> s;
    for (size_t i = 0; i < ref.samples.size(); ++i) {
        const uint32_t k = uint32_t(i % ref.channels);
        uint16_t v = ref.samples[i];
        if (ref.photometric == PHOTOMETRIC_PALETTE) {
            // One index becomes three samples, so the output is three times as long as the input.
            // Dividing by 257 maps 65535 to 255 and 32896 to 128. The steps below are for direct
            // samples and are skipped.
            for (int c = 0; c < 3; ++c) s.push_back(uint16_t(ref.colorMap[c][v] / 257));
            continue;
        }
        // Scaling comes before the complement: 0xA becomes 170 first, and the complement can then
        // use 255 for 4-bit and 8-bit samples alike. Alpha is left out of the complement by the
        // test on k.
        if (ref.depth == 4) v = uint16_t(v * 17);
        if (minIsWhite && k < colours) v = uint16_t((ref.depth == 1 ? 1 : ref.depth == 16 ? 65535 : 255) - v);
        // The file holds a and b as signed bytes, and the mask wraps the sum back into a byte. For
        // -20, stored as 236, 236 + 127 = 363 becomes 107; 30 becomes 157. Lightness, at k = 0, is
        // not moved.
        if (ref.photometric == PHOTOMETRIC_CIELAB && (k == 1 || k == 2)) v = uint16_t((v + 127) & 0xFF);
        s.push_back(v);
    }
    if (deliveredBPC == 1) {
        // The 1-bit samples are spread to 0 or 255 before packing. The row length handed to
        // packBits counts samples, not bytes.
        for (uint16_t& v : s) v = v ? 255 : 0;
        return packBits(s, ref.width * ref.channels, ref.height);
    }
    return sampleBytes(s, deliveredBPC);
}

// The depth here is the one delivered, not the one stored: the 4-bit file is expected at 8.
// Components leave alpha out, so an RGBA file has 3 with a non-zero kind, the extra channel type.
// For direct, the table expects false for palette, 4-bit and 16-bit files and for separate planes
// of several channels, but true for a separate file with one channel.
struct FileCase {
    const char* name;
    uint8_t bpc;
    int32_t spaceType;
    uint8_t components;
    int32_t kind;
    bool direct;
    uint16_t directory = 0;
};

TEST_F(TIFFDecoderTest, RowsEqualLibtiffSamplesAsTheDecoderTurnsThem) {
    const FileCase cases[] = {
        {"rgb-none.tif", 8, eDOMColorSpaceDeviceRGB, 3, 0, true},
        {"rgb-lzw2.tif", 8, eDOMColorSpaceDeviceRGB, 3, 0, true},
        {"rgb-zip.tif", 8, eDOMColorSpaceDeviceRGB, 3, 0, true},
        {"rgb-packbits.tif", 8, eDOMColorSpaceDeviceRGB, 3, 0, true},
        {"rgb-jpeg.tif", 8, eDOMColorSpaceDeviceRGB, 3, 0, true},
        {"rgb-r64.tif", 8, eDOMColorSpaceDeviceRGB, 3, 0, true},
        {"gray-jpeg.tif", 8, eDOMColorSpaceDeviceGray, 1, 0, true},
        {"rgb-separate.tif", 8, eDOMColorSpaceDeviceRGB, 3, 0, false},
        {"gray-separate.tif", 8, eDOMColorSpaceDeviceGray, 1, 0, true},
        {"bw-g3.tif", 1, eDOMColorSpaceDeviceGray, 1, 0, true},
        {"bw-g4.tif", 1, eDOMColorSpaceDeviceGray, 1, 0, true},
        {"gray4.tif", 8, eDOMColorSpaceDeviceGray, 1, 0, false},
        {"cmyk8.tif", 8, eDOMColorSpaceDeviceCMYK, 4, 0, true},
        {"cmyk16.tif", 16, eDOMColorSpaceDeviceCMYK, 4, 0, false},
        {"palette.tif", 8, eDOMColorSpaceDeviceRGB, 3, 0, false},
        {"palette-entry.tif", 8, eDOMColorSpaceDeviceRGB, 3, 0, false},
        {"miniswhite.tif", 1, eDOMColorSpaceDeviceGray, 1, 0, false},
        {"rgba-unassoc.tif", 8, eDOMColorSpaceDeviceRGB, 3, 1, true},
        {"rgba-assoc.tif", 8, eDOMColorSpaceDeviceRGB, 3, 2, true},
        {"rgba-planar.tif", 8, eDOMColorSpaceDeviceRGB, 3, 1, false},
        {"bigtiff.tif", 8, eDOMColorSpaceDeviceRGB, 3, 0, true},
        {"cielab.tif", 8, eDOMColorSpaceLab, 3, 0, true},
        {"rgb-icc.tif", 8, eDOMColorSpaceICCBased, 3, 0, true},
        {"rgb16-1234.tif", 16, eDOMColorSpaceDeviceRGB, 3, 0, false},
        {"gray-r64.tif", 8, eDOMColorSpaceDeviceGray, 1, 0, true},
        {"two-pages.tif", 8, eDOMColorSpaceDeviceGray, 1, 0, true, 0},
        {"two-pages.tif", 8, eDOMColorSpaceDeviceRGB, 3, 0, true, 1},
    };
    for (const FileCase& c : cases) {
        // The directory is part of the trace because two-pages.tif is listed twice, once for its
        // gray page and once for its RGB page.
        SCOPED_TRACE(std::string(c.name) + " directory " + std::to_string(c.directory));
        const std::string path = fixture("tiff", c.name);
        // The reference comes from libtiff by path, while the frame is read from the same bytes in
        // memory through the decoder's stream. The two must be given the same directory, or
        // different pages would be compared.
        const tooltest::CDecodedImage ref = tooltest::decodeTIFFDirectory(path, c.directory);
        ASSERT_TRUE(ref.ok) << ref.error;
        shared_ptr<IImageFrame> frame = frameOf(readFile(path), c.directory);
        EXPECT_EQ(frame->getWidth(), ref.width);
        EXPECT_EQ(frame->getHeight(), ref.height);
        EXPECT_EQ(frame->getBPC(), c.bpc);
        EXPECT_EQ(frame->getColorSpace()->getColorSpaceType(), c.spaceType);
        EXPECT_EQ(frame->getColorSpace()->getNumComponents(), c.components);
        EXPECT_EQ(frame->getExtraChannelType(), c.kind);
        // A cast to a reference throws if the frame is of another type, so the test fails there
        // instead of going through a null pointer.
        EXPECT_EQ(dynamic_cast<CTIFFImageFrameReader&>(*frame).isDirect(), c.direct);
        EXPECT_EQ(packedRows(*frame), expectedRows(ref, ref.photometric == PHOTOMETRIC_MINISWHITE, c.bpc));
    }
}

TEST_F(TIFFDecoderTest, SampleValuesOfThePartsCases) {
    // The first row, in a buffer of the frame's row size.
    Bytes row;
    // All the cases share one buffer, and each call resizes and overwrites it. The checks on a row
    // therefore have to come before the next call.
    auto first = [&](IImageFrame& frame) {
        row.assign(frame.getRawBytesPerRow(), 0);
        frame.readScanLine(row.data(), row.size());
    };
    // Palette entry (65535, 0, 32896) at the first pixel.
    shared_ptr<IImageFrame> palette = frameOf(readFile(fixture("tiff", "palette-entry.tif")));
    first(*palette);
    EXPECT_EQ((Bytes{row[0], row[1], row[2]}), (Bytes{255, 0, 128}));
    // CIELAB (50, -20, 30).
    shared_ptr<IImageFrame> lab = frameOf(readFile(fixture("tiff", "cielab.tif")));
    first(*lab);
    EXPECT_EQ((Bytes{row[0], row[1], row[2]}), (Bytes{50, 107, 157}));
    float a0 = 0, a1 = 0, b0 = 0, b1 = 0;
    dynamicCast<IDOMColorSpaceLAB>(lab->getColorSpace())->getRange(a0, a1, b0, b1);
    // The range fits the shift by 127: byte 0 stands for -127 and byte 254 for 127, so the 107
    // seen above reads back as -20. Changing the shift without the range would move every colour.
    EXPECT_EQ((std::vector<float>{a0, a1, b0, b1}), (std::vector<float>{-127, 127, -127, 127}));
    // 16-bit 0x1234 leaves high byte first.
    shared_ptr<IImageFrame> wide = frameOf(readFile(fixture("tiff", "rgb16-1234.tif")));
    first(*wide);
    EXPECT_EQ((Bytes{row[0], row[1]}), (Bytes{0x12, 0x34}));
    // 4-bit 0xA becomes 170: the file's first sample.
    const tooltest::CDecodedImage four = tooltest::decodeTIFF(fixture("tiff", "gray4.tif"));
    shared_ptr<IImageFrame> gray4 = frameOf(readFile(fixture("tiff", "gray4.tif")));
    first(*gray4);
    // The reference keeps the raw 4-bit value, so the factor is applied here. 17 is 255 / 15,
    // which takes the largest 4-bit value exactly to 255.
    EXPECT_EQ(row[0], four.samples[0] * 17);
}

TEST_F(TIFFDecoderTest, Resolution) {
    EXPECT_NEAR(frameOf(readFile(fixture("tiff", "res-cm.tif")))->getXResolution(), 300.0, 0.01);
    const Bytes rows(5, 0x0F);
    EXPECT_EQ(frameOf(writeWithLibtiff("nores.tif", 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, Bytes(40, 7), false))
                  ->getYResolution(),
              96.0);
    EXPECT_EQ(frameOf(writeWithLibtiff("res.tif", 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, Bytes(40, 7), true))
                  ->getXResolution(),
              200.0);
}

// CCITT RLE data is read as min-is-white whatever the photometric field says.
TEST_F(TIFFDecoderTest, CCITTRunLengthIsMinIsWhite) {
    // Each byte is a full row of eight 1-bit pixels, five rows in all.
    const Bytes rows = {0xF0, 0x0F, 0xAA, 0x55, 0xFF};
    const Bytes file = writeWithLibtiff("rle.tif", 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_CCITTRLE, rows, true);
    const tooltest::CDecodedImage ref = tooltest::decodeTIFF(m_dir + "/rle.tif");
    ASSERT_TRUE(ref.ok);
    shared_ptr<IImageFrame> frame = frameOf(file);
    EXPECT_EQ(frame->getBPC(), 1);
    EXPECT_EQ(readAllRows(*frame), expectedRows(ref, true, 1));
    // The first row, 0xF0, must arrive as 0x0F. The cast is needed because ~ works on an int and
    // would otherwise leave the upper bits set, so the comparison could not succeed.
    EXPECT_EQ(readAllRows(*frameOf(file))[0], uint8_t(~rows[0]));
}

TEST_F(TIFFDecoderTest, Refusals) {
    struct Case {
        const char* name;
        bool multiChannel;
        const char* warning;
    };
    const Case cases[] = {
        {"rgb-extra-2-0.tif", true, "Alpha channel is not the last sample in a separated TIFF"},
        {"cmyk-spots.tif", false, "Multi-channel TIFF found when blocked"},
    };
    for (const Case& c : cases) {
        // The warning list is new for every case, so a warning raised by one file cannot satisfy
        // the check for the next.
        CWarnings warnings;
        shared_ptr<IImageDecoder> decoder = decoderOf(memoryInput(f(), readFile(fixture("tiff", c.name))), 0,
                                                      c.multiChannel);
        shared_ptr<IImageFrame> frame;
        // Only getFrame is inside the check: the decoder itself is created without complaint and
        // the channel layout is refused when the frame is set up. The same cmyk-spots.tif opens in
        // a later test with multiChannel on.
        expectError([&] { decoder->getFrame(frame, 0); }, 2602);
        EXPECT_TRUE(warnings.has("KPL::CTIFFImageFrameReader::init", c.warning)) << c.name;
    }
    // Directories count from 0, so index 2 asks a two-page file for a third page. This fails while
    // the decoder is created, before any frame is requested.
    expectError([&] { decoderOf(memoryInput(f(), readFile(fixture("tiff", "two-pages.tif"))), 2); }, 2602);
    // libtiff drops a resolution unit of 4 when it reads the directory, so
    // the image is read with its default unit, the inch.
    EXPECT_EQ(frameOf(readFile(fixture("tiff", "res-unit4.tif")))->getXResolution(), 300.0);
    expectError([&] { decoderOf(memoryInput(f(), pattern(100))); }, 2602);
}

TEST_F(TIFFDecoderTest, EmbeddedProfilesMakeTheSpaceOrRefuseTheImage) {
    // Everything but the profile is fixed, a valid 8 x 5 gray image, so a refusal below can only
    // come from the profile bytes.
    auto withProfile = [&](const std::string& name, const Bytes& profile) {
        return writeWithLibtiff(name, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, Bytes(40, 0x40), false, &profile);
    };
    // A usable gray profile: an ICC-based space with the device space of its count as alternate.
    shared_ptr<IImageFrame> gray = frameOf(withProfile("gray-icc.tif", grayProfile()));
    auto icc = dynamicCast<IDOMColorSpaceICCBased>(gray->getColorSpace());
    ASSERT_TRUE(icc);
    ASSERT_TRUE(icc->getAlternateSpace());
    EXPECT_EQ(icc->getAlternateSpace()->getColorSpaceType(), eDOMColorSpaceDeviceGray);
    // Bytes Little CMS cannot read as a profile refuse the image.
    shared_ptr<IImageDecoder> decoder = decoderOf(memoryInput(f(), withProfile("bad-icc.tif", pattern(300))));
    shared_ptr<IImageFrame> frame;
    // Creating the decoder with the bad profile has already succeeded above; the error is expected
    // only when the frame needs its colour space.
    expectError([&] { decoder->getFrame(frame, 0); }, 2602);
}

TEST_F(TIFFDecoderTest, SpotChannelsBecomeDeviceN) {
    const std::string path = fixture("tiff", "cmyk-spots.tif");
    shared_ptr<IImageFrame> frame = frameOf(readFile(path), 0, true);
    shared_ptr<IDOMColorSpace> space = frame->getColorSpace();
    EXPECT_EQ(space->getColorSpaceType(), eDOMColorSpaceDeviceN);
    ASSERT_EQ(space->getNumComponents(), 6);
    // Process inks keep their names, while spots are named by their position in the pixel counted
    // from 1, so the fifth and sixth samples are "5" and "6".
    const char* names[] = {"Cyan", "Magenta", "Yellow", "Black", "5", "6"};
    for (uint8_t i = 0; i < 6; ++i) EXPECT_EQ(space->getColorantName(i), names[i]);
    const tooltest::CDecodedImage ref = tooltest::decodeTIFF(path);
    EXPECT_EQ(packedRows(*frame), expectedRows(ref, false, 8));
}

TEST_F(TIFFDecoderTest, PlanarImagesReadEachPlaneThroughItsOwnHandle) {
    shared_ptr<IImageDecoder> decoder = decoderOf(memoryInput(f(), readFile(fixture("tiff", "rgba-planar.tif"))));
    shared_ptr<IImageFrame> frame;
    decoder->getFrame(frame, 0);
    auto& d = dynamic_cast<CTIFFImageDecoder&>(*decoder);
    // Four channels in separate planes mean handles 0 to 3, with alpha having one of its own.
    // Asking for the one after the last gives null and no error.
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(d.handle(i)) << i;
    EXPECT_FALSE(d.handle(4));
    EXPECT_EQ(frame->getNumChannels(), 4);
}

TEST_F(TIFFDecoderTest, SkipJumpsToTheStripHoldingTheTarget) {
    const std::string path = fixture("tiff", "gray-r64.tif");
    const tooltest::CDecodedImage ref = tooltest::decodeTIFF(path);
    shared_ptr<IImageFrame> frame = frameOf(readFile(path));
    EXPECT_TRUE(frame->isRandomAccess());
    frame->skipScanLines(100);
    EXPECT_EQ(dynamic_cast<CTIFFImageFrameReader&>(*frame).nextRow(), 100u);
    Bytes row(frame->getRawBytesPerRow());
    frame->readScanLine(row.data(), row.size());
    // A row of this image has 5 samples, so row 100 starts at 100 * 5 = 500 and the slice ends
    // before 505. An off-by-one in the skip would show up as a neighbouring row.
    EXPECT_EQ(row, sampleBytes(std::vector<uint16_t>(ref.samples.begin() + 500, ref.samples.begin() + 505), 8));
    EXPECT_FALSE(frameOf(readFile(fixture("tiff", "bigtiff.tif")))->isRandomAccess());
}

TEST_F(TIFFDecoderTest, BuffersAndRows) {
    shared_ptr<IImageFrame> frame = frameOf(readFile(fixture("tiff", "rgb-lzw2.tif")));
    Bytes row(frame->getRawBytesPerRow());
    // Each bad call has one fault only: a buffer one byte short, then a null pointer with a
    // correct size. They are told apart by their error codes, 99 and 16.
    expectError([&] { frame->readScanLine(row.data(), row.size() - 1); }, 99,
                "Buffer passed to readScanLine is not large enough for the image data");
    expectError([&] { frame->readScanLine(nullptr, row.size()); }, 16);
    // Skipping by the full height is allowed and leaves the frame just past its last row. The
    // error comes with the next read.
    frame->skipScanLines(frame->getHeight());
    expectError([&] { frame->readScanLine(row.data(), row.size()); }, 2602);
}

// A stream that cannot seek: libtiff's seeks back reopen it and skip forward.
TEST_F(TIFFDecoderTest, StreamThatCannotSeek) {
    for (const char* name : {"rgb-zip.tif", "rgba-planar.tif"}) {
        const Bytes file = readFile(fixture("tiff", name));
        // compressBound gives the largest size the output can need. compress then sets n to the
        // bytes really written, and the resize cuts off the unused tail so that it does not become
        // part of the stream.
        uLongf n = compressBound(uLong(file.size()));
        Bytes z(n);
        compress(z.data(), &n, file.data(), uLong(file.size()));
        z.resize(n);
        shared_ptr<IInputStream> flate = IInputStream::createFromFlateCompressed(f(), memoryInput(f(), z));
        // If this stream offered random access, the seeks would be served directly and the test
        // would no longer cover reopening.
        ASSERT_FALSE(dynamicCast<IRAInputStream>(flate));
        shared_ptr<IImageFrame> frame;
        decoderOf(flate)->getFrame(frame, 0);
        // Both sides come from the decoder, the right one over plain memory. That is a sound
        // reference because these two files are also compared with libtiff's samples in the table
        // test.
        EXPECT_EQ(readAllRows(*frame), readAllRows(*frameOf(file))) << name;
    }
}

// Damaged files fail with 2602, never with a crash.
TEST_F(TIFFDecoderTest, TruncatedFiles) {
    const Bytes good = readFile(fixture("tiff", "rgb-lzw2.tif"));
    // Four bytes hold just the byte order mark and the version, with no offset to a directory; the
    // longer cuts end further into the file.
    for (size_t keep : {size_t(4), size_t(16), good.size() / 3}) {
        SCOPED_TRACE(keep);
        // Opening, getting the frame and reading the rows all sit inside the check, since a cut
        // file may get past the first steps and fail only when its strip data runs out.
        expectError([&] { readAllRows(*frameOf(Bytes(good.begin(), good.begin() + keep))); }, 2602);
    }
}

TEST_F(TIFFDecoderTest, Identifiers) {
    shared_ptr<IImageDecoder> decoder = decoderOf(memoryInput(f(), readFile(fixture("tiff", "rgb-none.tif"))));
    EXPECT_EQ(decoder->getClassID(), CTIFFImageDecoder::classID);
    EXPECT_EQ(decoder->getNumFrames(), 1u);
    shared_ptr<IImageFrame> frame;
    // The page is chosen when the decoder is created, so index 7 still yields the one frame there
    // is, and no error.
    decoder->getFrame(frame, 7);  // the index is not looked at
    EXPECT_EQ(frame->getClassID(), CTIFFImageFrameReader::classID);
}

}  // namespace
}  // namespace KPL::packtest
