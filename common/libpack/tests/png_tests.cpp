// The PNG writer, read back with libpng.
#include <png.h>
#include <zlib.h>

#include "packtest.h"
#include "pngpack.h"

using namespace KPL;
using namespace KPL::packtest;

namespace {

// Drives the PNG encoder through its whole life and checks both the files it makes and the input
// it turns down. In the good cases pixels go through a frame writer into a memory or sink stream,
// and the finished bytes are decoded again and compared field by field. The refusal cases stop at
// the begin step, where they expect an exact error code, mostly with its text, and an output that
// is still empty. Geometry and colour space must be set before writing begins, then exactly as
// many rows as the height are written, then flush ends the file.
class PNGTest : public PackTest {
protected:
    shared_ptr<IImageFrameWriter> writer(const shared_ptr<IOutputStream>& stream) {
        return makeWriter(&CPNGImageEncoder::create, stream);
    }
    // Writes pixels and reads the file back.
    PNGInfo roundTrip(const Bytes& pixels, uint32_t width, uint32_t height, uint8_t bpc, int32_t extra,
                      const shared_ptr<IDOMColorSpace>& space, double xres = 96, double yres = 96) {
        // The pixels must hold height rows of the length the writer reports once its geometry is
        // set. The inner block releases the writer before the bytes are read, so the file is
        // examined only in its final state.
        CMemoryOutput out(f());
        {
            shared_ptr<IImageFrameWriter> w = writer(out.stream());
            setUp(*w, width, height, bpc, extra, xres, yres, space);
            writeRows(*w, pixels, w->getRawBytesPerRow(), height);
        }
        PNGInfo info = readPNG(out.bytes());
        // A non-fatal check, because a function that returns a value cannot use ASSERT. On a
        // decoding error the caller still gets the partly filled info, and its own checks fail
        // too.
        EXPECT_EQ(info.error, "");
        return info;
    }
    // Fixes the image at 4 x 2 and 96 dpi, so an 8-bit RGB row is 12 bytes and a gray one 4. The
    // refusal tests expect their error from this call.
    void begin(IImageFrameWriter& w, uint8_t bpc, int32_t extra, const shared_ptr<IDOMColorSpace>& space) {
        setUp(w, 4, 2, bpc, extra, 96, 96, space);
    }
};

TEST_F(PNGTest, PixelExactAtEveryDepthAndLayout) {
    struct Case {
        const char* name;
        int32_t spaceType;
        uint8_t components;
        uint8_t bpc;
        int32_t extra;
        int colorType;
    };
    const Case cases[] = {
        {"gray 1", eDOMColorSpaceDeviceGray, 1, 1, 0, PNG_COLOR_TYPE_GRAY},
        {"gray 2", eDOMColorSpaceDeviceGray, 1, 2, 0, PNG_COLOR_TYPE_GRAY},
        {"gray 4", eDOMColorSpaceDeviceGray, 1, 4, 0, PNG_COLOR_TYPE_GRAY},
        {"gray 8", eDOMColorSpaceDeviceGray, 1, 8, 0, PNG_COLOR_TYPE_GRAY},
        {"gray 16", eDOMColorSpaceDeviceGray, 1, 16, 0, PNG_COLOR_TYPE_GRAY},
        {"gray alpha 8", eDOMColorSpaceDeviceGray, 1, 8, 1, PNG_COLOR_TYPE_GRAY_ALPHA},
        {"gray mask 16", eDOMColorSpaceDeviceGray, 1, 16, 3, PNG_COLOR_TYPE_GRAY_ALPHA},
        {"RGB 8", eDOMColorSpaceDeviceRGB, 3, 8, 0, PNG_COLOR_TYPE_RGB},
        {"RGB 16", eDOMColorSpaceDeviceRGB, 3, 16, 0, PNG_COLOR_TYPE_RGB},
        {"RGB alpha 8", eDOMColorSpaceDeviceRGB, 3, 8, 1, PNG_COLOR_TYPE_RGB_ALPHA},
        {"RGB premultiplied 16", eDOMColorSpaceDeviceRGB, 3, 16, 2, PNG_COLOR_TYPE_RGB_ALPHA},
        {"RGB inverted mask 8", eDOMColorSpaceDeviceRGB, 3, 8, 4, PNG_COLOR_TYPE_RGB_ALPHA},
        {"ICC gray 8", eDOMColorSpaceICCBased, 1, 8, 0, PNG_COLOR_TYPE_GRAY},
        {"ICC RGB alpha 16", eDOMColorSpaceICCBased, 3, 16, 1, PNG_COLOR_TYPE_RGB_ALPHA},
    };
    for (const Case& c : cases) {
        // An odd width makes the shallow depths end inside a byte: 13 gray pixels at 1 bit take 13
        // bits, at 2 bits 26 and at 4 bits 52.
        const uint32_t width = 13, height = 7;
        // A nonzero extra kind adds one channel, whichever kind it is.
        const uint32_t channels = c.components + (c.extra ? 1 : 0);
        const uint32_t rowBytes = uint32_t(imageScanLineSize(width, channels, c.bpc));
        Bytes pixels = pattern(size_t(rowBytes) * height, c.bpc + channels);
        // The padding bits of each row are zero, as the frame model has them.
        const uint32_t used = width * channels * c.bpc % 8;
        // For 1-bit gray, used is 13 % 8 = 5, so the last byte of each row is masked with 0xF8 and
        // its low three bits are cleared. Without this the random padding could differ from what
        // is read back and fail the comparison.
        if (used)
            for (uint32_t y = 0; y < height; ++y) pixels[size_t(y) * rowBytes + rowBytes - 1] &= uint8_t(0xFF << (8 - used));
        PNGInfo info = roundTrip(pixels, width, height, c.bpc, c.extra, makeSpace(c.spaceType, c.components));
        EXPECT_EQ(info.width, width) << c.name;
        EXPECT_EQ(info.bitDepth, c.bpc) << c.name;
        EXPECT_EQ(info.colorType, c.colorType) << c.name;
        EXPECT_FALSE(info.hasPHYs) << c.name;
        // This holds for the ICC-based cases too: makeSpace is given only a type and a component
        // count, so there are no profile bytes to embed.
        EXPECT_FALSE(info.hasSRGB || info.hasICC) << c.name;
        // The extra channel must come back byte for byte, so premultiplied colours and inverted
        // masks are stored as given, not converted. PNG keeps 16-bit samples high byte first, and
        // equality here means the writer takes them in that order.
        EXPECT_EQ(info.rows, pixels) << c.name;
    }
}

TEST_F(PNGTest, RowFiltersAreLibpngsChoice) {
    // A smooth gradient: libpng's adaptive choice filters its rows.
    const uint32_t width = 64, height = 32;
    Bytes pixels;
    // The largest values are 63 * 4 = 252, 31 * 8 = 248 and 63 + 31 = 94, so nothing wraps and the
    // gradient has no jumps.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) pixels.insert(pixels.end(), {uint8_t(x * 4), uint8_t(y * 8), uint8_t(x + y)});
    CMemoryOutput out(f());
    {
        shared_ptr<IImageFrameWriter> w = writer(out.stream());
        setUp(*w, width, height, 8, 0, 96, 96, rgb());
        writeRows(*w, pixels, w->getRawBytesPerRow(), height);
    }
    const Bytes file = out.bytes();
    Bytes idat;
    // Walks the chunks after the 8-byte signature. Each has a 4-byte length, a 4-byte type, the
    // data and a 4-byte CRC, hence the step of 12 + length. The data of all IDAT chunks form one
    // zlib stream, so they are joined before inflating.
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 | uint32_t(file[at + 2]) << 8 | file[at + 3];
        if (std::equal(file.begin() + at + 4, file.begin() + at + 8, "IDAT"))
            idat.insert(idat.end(), file.begin() + at + 8, file.begin() + at + 8 + length);
        at += 12 + length;
    }
    // Each inflated row is a filter byte followed by 64 * 3 samples: 32 * 193 = 6176 bytes in all.
    Bytes raw(height * (1 + width * 3));
    uLongf rawLength = uLongf(raw.size());
    ASSERT_EQ(uncompress(raw.data(), &rawLength, idat.data(), uLong(idat.size())), Z_OK);
    ASSERT_EQ(rawLength, raw.size());
    uint32_t filtered = 0;
    for (uint32_t y = 0; y < height; ++y) filtered += raw[y * (1 + width * 3)] != PNG_FILTER_VALUE_NONE;
    // One filtered row is enough: which filter a row gets is left to libpng, so a stricter count
    // would tie the test to its heuristics.
    EXPECT_GT(filtered, 0u);
    EXPECT_EQ(readPNG(file).error, "");
}

TEST_F(PNGTest, ResolutionAsPixelsPerMetre) {
    const Bytes pixels(4 * 3 * 2, 0x80);
    PNGInfo plain = roundTrip(pixels, 4, 2, 8, 0, rgb(), 96, 96);
    EXPECT_FALSE(plain.hasPHYs);
    PNGInfo mixed = roundTrip(pixels, 4, 2, 8, 0, rgb(), 96, 300);
    // One axis away from 96 dpi is enough for the chunk, and it then carries both axes.
    ASSERT_TRUE(mixed.hasPHYs);
    // 96 / 0.0254 is 3779.53 and 72 / 0.0254 is 2834.65, so the expected 3780 and 2835 require
    // rounding; truncation would give one less.
    EXPECT_EQ(mixed.xppm, 3780u);
    EXPECT_EQ(mixed.yppm, 11811u);
    EXPECT_EQ(mixed.physUnit, PNG_RESOLUTION_METER);
    PNGInfo low = roundTrip(pixels, 4, 2, 8, 0, rgb(), 72, 72);
    EXPECT_EQ(low.xppm, 2835u);
}

TEST_F(PNGTest, ColourIdentification) {
    shared_ptr<IDOMColorSpace> iccRGB = iccSpace(srgbProfile());
    const Bytes rgbPixels(4 * 3 * 2, 0x40), grayPixels(4 * 2, 0x40);

    // sRGB is named by its own small chunk with intent 0, and no profile is embedded beside it.
    PNGInfo standard = roundTrip(rgbPixels, 4, 2, 8, 0, srgb());
    EXPECT_EQ(standard.colorType, PNG_COLOR_TYPE_RGB);
    EXPECT_TRUE(standard.hasSRGB);
    EXPECT_EQ(standard.srgbIntent, 0);
    EXPECT_FALSE(standard.hasICC);

    // Standard gray is identified by a full profile instead, the one the colour manager holds as
    // its default for that space.
    PNGInfo standardGray = roundTrip(grayPixels, 4, 2, 8, 0, sgray());
    ASSERT_TRUE(standardGray.hasICC);
    EXPECT_EQ(standardGray.iccName, "ICC Profile");
    EXPECT_EQ(standardGray.icc, defaultProfile(eDOMColorSpacesGray));
    EXPECT_FALSE(standardGray.hasSRGB);

    PNGInfo icc = roundTrip(rgbPixels, 4, 2, 8, 0, iccRGB);
    EXPECT_EQ(icc.colorType, PNG_COLOR_TYPE_RGB);
    ASSERT_TRUE(icc.hasICC);
    EXPECT_EQ(icc.icc, srgbProfile());
    PNGInfo iccGray = roundTrip(grayPixels, 4, 2, 8, 0, iccSpace(grayProfile()));
    EXPECT_EQ(iccGray.colorType, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(iccGray.icc, grayProfile());

    // A device space says nothing about its colours, so neither chunk may appear.
    PNGInfo device = roundTrip(rgbPixels, 4, 2, 8, 0, rgb());
    EXPECT_FALSE(device.hasICC || device.hasSRGB);
}

TEST_F(PNGTest, UnreadableProfileIsRefused) {
    shared_ptr<IDOMColorSpace> icc = iccSpace(srgbProfile());
    dynamicCast<IDOMColorSpaceICCBased>(icc)->getProfile()->setStream(nullptr);  // a profile without data
    CMemoryOutput out(f());
    shared_ptr<IImageFrameWriter> w = writer(out.stream());
    expectError([&] { begin(*w, 8, 0, icc); }, 2603);
    // The profile has to be checked before the first byte goes out; otherwise a refused image
    // would leave a started file behind.
    EXPECT_TRUE(out.bytes().empty());
}

TEST_F(PNGTest, PalettesFromIndexedSpaces) {
    Bytes table;
    for (int i = 0; i < 256; ++i) table.insert(table.end(), {uint8_t(i), uint8_t(255 - i), 128});
    // The table has 256 entries, so every random byte is a valid index.
    const Bytes pixels = pattern(8 * 3);
    PNGInfo info = roundTrip(pixels, 8, 3, 8, 0, indexed(rgb(), table));
    EXPECT_EQ(info.colorType, PNG_COLOR_TYPE_PALETTE);
    ASSERT_EQ(info.palette.size(), 256u);
    EXPECT_EQ(info.palette[0], (std::array<uint8_t, 3>{0, 255, 128}));
    EXPECT_EQ(info.palette[255], (std::array<uint8_t, 3>{255, 0, 128}));
    EXPECT_EQ(info.rows, pixels);
    EXPECT_FALSE(info.hasSRGB || info.hasICC);

    // A 2-bit image over two colours: the last two entries stay black.
    PNGInfo two = roundTrip(Bytes{0x1B, 0xE4}, 4, 2, 2, 0, indexed(srgb(), Bytes{255, 255, 255, 51, 102, 153}));
    // The palette is filled to 2^2 = 4 entries although the table has two. The pixels need that:
    // 0x1B holds the indices 0, 1, 2, 3 and 0xE4 the same in reverse, so entries 2 and 3 are used.
    ASSERT_EQ(two.palette.size(), 4u);
    EXPECT_EQ(two.palette[1], (std::array<uint8_t, 3>{51, 102, 153}));
    EXPECT_EQ(two.palette[2], (std::array<uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(two.palette[3], (std::array<uint8_t, 3>{0, 0, 0}));
    EXPECT_TRUE(two.hasSRGB) << "the base space identifies the colours";

    // Over an ICC-based RGB space: its profile goes with the palette.
    PNGInfo icc = roundTrip(Bytes{0x01, 0x10}, 8, 2, 1, 0, indexed(iccSpace(srgbProfile()), Bytes{0, 0, 0, 255, 255, 255}));
    EXPECT_EQ(icc.colorType, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(icc.palette.size(), 2u);
    EXPECT_EQ(icc.icc, srgbProfile());
}

TEST_F(PNGTest, PaletteRefusals) {
    // Four valid RGB entries, so the cases that use them can fail only for their extra channel or
    // bit depth.
    const Bytes four(12, 100);
    struct Case {
        const char* name;
        shared_ptr<IDOMColorSpace> space;
        uint8_t bpc;
        int32_t extra;
        int code;
        // Null where only the code is checked.
        const char* text;
    };
    // The range errors come from the highest index: 257 entries reach 256, above the 255 of 8
    // bits, and 5 entries reach 4, above the 3 of 2 bits.
    const Case cases[] = {
        {"257 entries", indexed(rgb(), Bytes(257 * 3, 7)), 8, 0, 2500, "Out of range high value for indexed space"},
        {"5 entries at 2 bits", indexed(rgb(), Bytes(15, 7)), 2, 0, 2500, "Out of range high value for indexed space"},
        {"fractional", indexedOverDomain(rgb(), 0, 3.5f), 8, 0, 2500,
         "Non-integral high and low values for an indexed colour space"},
        {"low 1", indexedOverDomain(rgb(), 1, 3), 8, 0, 2500,
         "Non-integral high and low values for an indexed colour space"},
        {"extra channel", indexed(rgb(), four), 8, 1, 2600, nullptr},
        {"16 bits", indexed(rgb(), four), 16, 0, 2601, "Unsupported bit depth provided for a paletted PNG image"},
        {"CMYK base", indexed(cmyk(), Bytes(16, 7)), 8, 0, 2601, "Unsupported indexed space for a paletted PNG image"},
        {"gray base", indexed(gray(), Bytes(4, 7)), 8, 0, 2601, "Unsupported indexed space for a paletted PNG image"},
        {"ICC gray base", indexed(iccSpace(grayProfile()), Bytes(4, 7)), 8, 0, 2601,
         "Only 3 component ICC spaces are supported for paletted PNG"},
    };
    // Each case gets its own output and writer, so one refusal cannot influence the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMemoryOutput out(f());
        shared_ptr<IImageFrameWriter> w = writer(out.stream());
        expectError([&] { begin(*w, c.bpc, c.extra, c.space); }, c.code, c.text);
        EXPECT_TRUE(out.bytes().empty());
    }
}

TEST_F(PNGTest, RefusedCombinations) {
    struct Case {
        const char* name;
        shared_ptr<IDOMColorSpace> space;
        uint8_t bpc;
        int32_t extra;
        const char* text;
    };
    const Case cases[] = {
        {"4-bit RGB", rgb(), 4, 0, "< 8 bits per component invalid for PNG unless gray or paletted!"},
        {"4-bit gray with alpha", gray(), 4, 1, "Only 8 or 16 bpc supported for PNG if a mask or alpha is present"},
        {"12-bit gray", gray(), 12, 0, "Unsupported bit depth specified for PNG"},
        {"CMYK", cmyk(), 8, 0, "Unsupported colour space for PNG output"},
        {"Lab", makeSpace(eDOMColorSpaceLab, 3), 8, 0, "Unsupported colour space for PNG output"},
        {"scRGB", makeSpace(eDOMColorSpacescRGB, 3), 8, 0, "Unsupported colour space for PNG output"},
        {"ICC CMYK", makeSpace(eDOMColorSpaceICCBased, 4), 8, 0,
         "Only one or three component ICC colour spaces are supported for PNG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMemoryOutput out(f());
        shared_ptr<IImageFrameWriter> w = writer(out.stream());
        // The code is 2601 throughout, so it is the text that shows which check refused the image.
        expectError([&] { begin(*w, c.bpc, c.extra, c.space); }, 2601, c.text);
        EXPECT_TRUE(out.bytes().empty());
    }
}

TEST_F(PNGTest, CallingOrderIsEnforced) {
    CMemoryOutput out(f());
    shared_ptr<IImageFrameWriter> w = writer(out.stream());
    // One row of the 4-pixel, 8-bit RGB image that begin sets up.
    const Bytes row(12, 1);
    expectError([&] { w->writeScanLine(row.data()); }, 2602);
    expectError([&] { w->flush(); }, 2603);
    // The failed call must leave the writer usable, since the same writer is set up properly on
    // the next line.
    expectError([&] { w->beginWriting(); }, 2603);  // no colour space
    begin(*w, 8, 0, rgb());
    expectError([&] { w->beginWriting(); }, 2603);
    w->writeScanLine(row.data());
    // Flushing after one of two rows is refused but does not end the image: the missing row is
    // still accepted afterwards.
    expectError([&] { w->flush(); }, 2603, "PNG data is incomplete: fewer scanlines were written than the image height");
    w->writeScanLine(row.data());
    // A third row exceeds the height of 2.
    expectError([&] { w->writeScanLine(row.data()); }, 2603);
    w->flush();
    w->flush();  // completes once
    const Bytes file = out.bytes();
    EXPECT_EQ(readPNG(file).error, "");
    // IEND has no data, so its type sits between 8 and 4 bytes from the end. Finding it there
    // shows that the second flush added nothing after it.
    EXPECT_EQ(std::string(file.end() - 8, file.end() - 4), "IEND");
}

TEST_F(PNGTest, AFailedWriteIsAnError) {
    // The header goes out at beginWriting; rows later. Fail somewhere in the rows.
    CSinkOutput sink(f(), 200);
    shared_ptr<IImageFrameWriter> w = writer(sink.stream());
    const uint32_t width = 64, height = 64;
    // The signature and IHDR take 8 + 25 = 33 bytes, well under the limit of 200, so setup
    // succeeds and the failure falls in the rows.
    setUp(*w, width, height, 8, 0, 96, 96, rgb());
    const Bytes pixels = pattern(size_t(width) * 3 * height);  // does not compress
    // The compressor buffers its output, so the refusal may surface at any row or only at flush;
    // the whole sequence therefore runs inside the check.
    expectError(
        [&] {
            for (uint32_t y = 0; y < height; ++y) w->writeScanLine(pixels.data() + y * width * 3);
            w->flush();
        },
        11);
}

TEST_F(PNGTest, AClosedStreamIsAnError) {
    CMemoryOutput out(f());
    shared_ptr<IImageFrameWriter> w = writer(out.stream());
    begin(*w, 8, 0, rgb());
    // Closed only after begin has succeeded, so the error has to come from the later calls. With
    // 24 bytes of pixels it may not show before flush.
    out.stream()->close();
    const Bytes row(12, 1);
    expectError(
        [&] {
            w->writeScanLine(row.data());
            w->writeScanLine(row.data());
            w->flush();
        },
        11);
}

TEST_F(PNGTest, NonSeekableOutput) {
    CSinkOutput sink(f());
    {
        shared_ptr<IImageFrameWriter> w = writer(sink.stream());
        setUp(*w, 4, 2, 8, 0, 96, 96, gray());
        writeRows(*w, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 4, 2);
    }
    // The sink can only append, so a readable file proves that the writer never goes back to patch
    // earlier bytes.
    PNGInfo info = readPNG(sink.bytes);
    EXPECT_EQ(info.error, "");
    EXPECT_EQ(info.rows, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(PNGTest, CreationRecordsAndIdentifiers) {
    shared_ptr<IImageEncoder> encoder;
    CPNGImageEncoder::create(encoder, m_session, CMemoryOutput(f()).stream(), properties());
    EXPECT_EQ(encoder->getClassID(), CPNGImageEncoder::classID);
    // Initialising through class parameters is refused; the encoder gets its session and stream
    // from create.
    EXPECT_FALSE(encoder->init(CClassParams()));
    shared_ptr<IImageFrameWriter> w;
    encoder->createFrameWriter(w);
    EXPECT_EQ(w->getClassID(), CPNGImageFrameWriter::classID);
    // Resolution has a default before anything is set, while an unset width or depth raises an
    // error instead of returning zero.
    EXPECT_EQ(w->getXResolution(), 96.0);
    expectError([&] { w->getWidth(); }, 1028, "Image has zero width");
    expectError([&] { w->getBPC(); }, 1028, "Image has zero bits per component");
}

}  // namespace
