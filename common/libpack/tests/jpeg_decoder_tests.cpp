// The JPEG decoder against libjpeg-turbo's own decoding.
#include <cstdio>

#include <jpeglib.h>

#include <cstring>

#include "domcolorspace.h"
#include "jpegpack.h"
#include "kplbuffer.h"
#include "packtest.h"

using namespace KPL;
using namespace KPL::packtest;

namespace {

// Encodes small pictures in memory with chosen colour spaces, markers and damage, decodes them
// through CJPEGImageDecoder and compares rows and properties with what readJPEG gets from libjpeg
// for the same bytes. A test builds a file with JPEGMaker, opens it with frame() and drains it
// with decode(). The properties object handed to the decoder carries information both ways: it
// brings in the XPS flag and takes back ColorTransform and HasApp13. Rows come strictly in order,
// so a frame can be drained once. Bad data shows up as an error from getFrame, after create has
// already succeeded.
Bytes picture(uint32_t width, uint32_t height, int components, uint32_t seed = 3) {
    Bytes p(size_t(width) * height * components);
    // Values stay within 0 to 250, and the i / 97 term shifts the sequence every 97 bytes so that
    // it does not simply repeat: at i = 97 with seed 3 the sum is 679 + 3 = 682, which gives 180.
    for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t((i * 7 + seed * (i / 97)) % 251);
    return p;
}

// A Photoshop resource segment holding the resolution information.
Bytes photoshopSegment(double x, double y) {
    // The 14-byte signature with its closing zero, then one resource: 8BIM, id 0x03ED, an empty
    // name padded to two bytes and a data size of 16. The two calls of fixed() below must supply
    // exactly those 16 bytes.
    Bytes s{'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0, '8', 'B', 'I', 'M', 0x03, 0xED, 0, 0,
            0, 0, 0, 16};
    auto fixed = [&](double v) {
        // 16.16 fixed point: 150.5 becomes 0x00968000, with 150 in the upper half and one half as
        // 0x8000.
        const uint32_t f = uint32_t(v * 65536);
        // The value goes out high byte first, followed by two 16-bit ones. That makes 8 bytes a
        // call, so the vertical resolution starts at byte 8 of the data.
        s.insert(s.end(), {uint8_t(f >> 24), uint8_t(f >> 16), uint8_t(f >> 8), uint8_t(f), 0, 1, 0, 1});
    };
    fixed(x);
    fixed(y);
    return s;
}

class JPEGDecoderTest : public PackTest {
protected:
    // Returns the file's single frame. Whoever needs the decoder as well passes `keep`; otherwise
    // this function's handle to it is gone on return, and the frame has to go on reading without
    // it.
    shared_ptr<IImageFrame> frame(const Bytes& file, const shared_ptr<IDOMImageProperties>& props = nullptr,
                                  shared_ptr<IImageDecoder>* keep = nullptr) {
        shared_ptr<IImageDecoder> decoder;
        CJPEGImageDecoder::create(decoder, f(), props, memoryInput(f(), file));
        EXPECT_EQ(decoder->getNumFrames(), 1u);
        shared_ptr<IImageFrame> fr;
        decoder->getFrame(fr, 0);
        if (keep) *keep = decoder;
        return fr;
    }
    Bytes decode(IImageFrame& fr) {
        const uint32_t rowBytes = fr.getRawBytesPerRow();
        // One byte per sample, so this is the length of a row's pixels. The row size the frame
        // asks for can be larger, as with 33 against 30 bytes for ten RGB pixels, and the surplus
        // must stay out of the comparison with libjpeg's packed rows.
        const uint32_t packed = fr.getWidth() * (fr.getNumChannels());
        Bytes all, row(rowBytes);
        for (uint32_t y = 0; y < fr.getHeight(); ++y) {
            fr.readScanLine(row.data(), row.size());
            all.insert(all.end(), row.begin(), row.begin() + packed);
        }
        return all;
    }
};

TEST_F(JPEGDecoderTest, EqualToLibjpegTurbo) {
    struct Case {
        const char* name;
        int components;
        // The space stored in the file, which may differ from the one delivered: YCbCr has to
        // arrive as RGB and YCCK as CMYK.
        int jpegSpace;
        int expectedType;
    };
    const Case cases[] = {
        {"gray", 1, JCS_GRAYSCALE, eDOMColorSpaceDeviceGray},
        {"YCbCr", 3, JCS_YCbCr, eDOMColorSpaceDeviceRGB},
        {"RGB stored as RGB", 3, JCS_RGB, eDOMColorSpaceDeviceRGB},
        {"CMYK", 4, JCS_CMYK, eDOMColorSpaceDeviceCMYK},
        {"YCCK", 4, JCS_YCCK, eDOMColorSpaceDeviceCMYK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JPEGMaker m;
        // 53 and 37 both leave 5 over when divided by 8, so the right and bottom edges fall inside
        // a block and the padding must be cut off correctly.
        m.width = 53;
        m.height = 37;
        m.components = c.components;
        m.jpegSpace = c.jpegSpace;
        const Bytes file = m.encode(picture(m.width, m.height, c.components));
        const JPEGInfo reference = readJPEG(file);
        ASSERT_EQ(reference.error, "");
        shared_ptr<IImageFrame> fr = frame(file);
        EXPECT_EQ(fr->getWidth(), m.width);
        EXPECT_EQ(fr->getHeight(), m.height);
        EXPECT_EQ(fr->getBPC(), 8);
        EXPECT_EQ(fr->getExtraChannelType(), 0);
        EXPECT_EQ(fr->getColorSpace()->getColorSpaceType(), c.expectedType);
        EXPECT_EQ(fr->getColorSpace()->getNumComponents(), c.components);
        EXPECT_EQ(fr->getXResolution(), 96.0);
        EXPECT_FALSE(fr->isRandomAccess());
        // Equality to the byte, with no tolerance: both sides decode the same file, so the loss
        // from encoding is already in the reference.
        EXPECT_EQ(decode(*fr), reference.rows);
    }
}

TEST_F(JPEGDecoderTest, ReadsWhatTheWriterWrote) {
    // Our own CMYK file reads back as written (not inverted).
    const Bytes pixels = picture(16, 16, 4);
    CMemoryOutput out(f());
    {
        // The writer lives in its own block so that it is gone before the finished bytes are read
        // below.
        shared_ptr<IImageFrameWriter> w =
            makeWriter(&CJPEGImageEncoder::create, out.stream(), properties({{u"jpegQuality", u"100"}}));
        setUp(*w, 16, 16, 8, 0, 150, 150, cmyk());
        // 64 is the stride: 16 pixels of 4 components.
        writeRows(*w, pixels, 64, 16);
    }
    shared_ptr<IDOMImageProperties> props = properties();
    shared_ptr<IImageFrame> fr = frame(out.bytes(), props);
    // Compared with libjpeg's rows and not with `pixels`, because JPEG loses a little even at
    // quality 100. An inversion by the decoder would still show.
    EXPECT_EQ(decode(*fr), readJPEG(out.bytes()).rows);
    // Starts at a value the decoder does not report, so a property left unset cannot pass for
    // transform 0. The flag below starts at true for the same reason.
    int32_t transform = -1;
    EXPECT_TRUE(props->getInt(u"ColorTransform", transform));
    EXPECT_EQ(transform, 0);
    bool app13 = true;
    EXPECT_TRUE(props->getBool(u"HasApp13", app13));
    EXPECT_FALSE(app13);
}

TEST_F(JPEGDecoderTest, CMYKInversionRule) {
    struct Case {
        const char* name;
        int jpegSpace;
        bool app13;
        bool xps;
        // True in two situations: the XPS flag is set, or a YCCK file comes with an APP13 marker.
        // APP13 on a plain CMYK file changes nothing.
        bool inverted;
    };
    const Case cases[] = {
        {"CMYK, transform 0", JCS_CMYK, false, false, false},
        {"CMYK with APP13, transform 0", JCS_CMYK, true, false, false},
        {"YCCK without APP13", JCS_YCCK, false, false, false},
        {"YCCK with APP13", JCS_YCCK, true, false, true},
        {"XPS CMYK", JCS_CMYK, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JPEGMaker m;
        m.components = 4;
        m.jpegSpace = c.jpegSpace;
        // The segment holds nine letters and no resource, so it is the marker's presence that
        // decides here, not a resolution found in it.
        if (c.app13) m.markers.emplace_back(JPEG_APP0 + 13, Bytes{'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p'});
        const Bytes file = m.encode(picture(8, 8, 4));
        Bytes expected = readJPEG(file).rows;
        if (c.inverted)
            for (uint8_t& b : expected) b = uint8_t(255 - b);
        auto props = properties();
        // Set before frame(), which hands the properties to the decoder when it is created.
        if (c.xps) props->setBool(kplStr(u"XpsJpeg"), true);
        shared_ptr<IImageFrame> fr = frame(file, props);
        EXPECT_EQ(decode(*fr), expected);
        int32_t transform = -1;
        props->getInt(u"ColorTransform", transform);
        // The codes of the Adobe marker: 2 for YCCK, 0 for components stored unconverted.
        EXPECT_EQ(transform, c.jpegSpace == JCS_YCCK ? 2 : 0);
    }
}

TEST_F(JPEGDecoderTest, EmbeddedProfiles) {
    CWarnings warnings;
    JPEGMaker m;
    m.icc = srgbProfile();
    shared_ptr<IImageFrame> fr = frame(m.encode(picture(8, 8, 3)));
    // Fatal on failure, because the cast below relies on the space being ICC based.
    ASSERT_EQ(fr->getColorSpace()->getColorSpaceType(), eDOMColorSpaceICCBased);
    CKPLBuffer held;
    ASSERT_TRUE(readStreamToBuffer(dynamicCast<IDOMColorSpaceICCBased>(fr->getColorSpace())->getProfile()->getStream(),
                                   held, 0));
    // The profile has to come back byte for byte, not merely as some ICC space.
    EXPECT_EQ(Bytes(held.data(), held.data() + held.length()), m.icc);

    m.icc = grayProfile();  // does not fit an RGB image
    fr = frame(m.encode(picture(8, 8, 3)));
    EXPECT_EQ(fr->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
    EXPECT_TRUE(warnings.has("KPL::CJPEGImageFrameReader::init", "JPEG profile corrupt ... ignoring profile"));

    // The previous case raised the same warning. Without clearing the list, the check below would
    // pass on the old entry.
    warnings.list.clear();
    m.icc = Bytes(400, 0x33);  // no profile at all
    fr = frame(m.encode(picture(8, 8, 3)));
    EXPECT_EQ(fr->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
    EXPECT_TRUE(warnings.has("KPL::CJPEGImageFrameReader::init", "JPEG profile corrupt ... ignoring profile"));
    std::vector<uint8_t> row(fr->getRawBytesPerRow());
    // A rejected profile must leave the image readable; an error thrown here fails the test.
    fr->readScanLine(row.data(), row.size());
}

TEST_F(JPEGDecoderTest, AnIncompleteProfileIsNoProfile) {
    // Segments 1 and 3 of 3.
    JPEGMaker m;
    for (int seq : {1, 3}) {
        // The 12-byte ICC signature, the segment's number and the total of 3. With number 2 absent
        // the profile cannot be joined, and the colour space falls back to DeviceRGB without a
        // warning.
        Bytes s{'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, uint8_t(seq), 3};
        s.insert(s.end(), 100, uint8_t(seq));
        m.markers.emplace_back(JPEG_APP0 + 2, s);
    }
    CWarnings warnings;
    shared_ptr<IImageFrame> fr = frame(m.encode(picture(8, 8, 3)));
    EXPECT_EQ(fr->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
    EXPECT_TRUE(warnings.list.empty()) << "no profile was found to be ignored";
}

TEST_F(JPEGDecoderTest, RowSizeAndReadingLimits) {
    JPEGMaker m;
    m.width = 10;
    m.height = 2;
    const Bytes file = m.encode(picture(10, 2, 3));
    shared_ptr<IImageFrame> fr = frame(file);
    EXPECT_EQ(fr->getRawBytesPerRow(), 33u);
    // The filler makes visible how far a read writes into the buffer.
    Bytes row(33, 0xEE);
    // 30 bytes would hold the ten pixels, yet the buffer is measured against the 33 of
    // getRawBytesPerRow.
    expectError([&] { fr->readScanLine(row.data(), 30); }, 99,
                "Buffer passed to readScanLine is not large enough for the image data");
    expectError([&] { fr->readScanLine(nullptr, 33); }, 16);
    // Neither refused call may use up a row: this read still has to deliver the first one.
    fr->readScanLine(row.data(), 33);
    const Bytes reference = readJPEG(file).rows;
    EXPECT_EQ(Bytes(row.begin(), row.begin() + 30), Bytes(reference.begin(), reference.begin() + 30));
    EXPECT_EQ(row[30], 0xEE) << "30 bytes filled";
    // The second and last row. After it, reading and skipping fail alike.
    fr->readScanLine(row.data(), 33);
    expectError([&] { fr->readScanLine(row.data(), 33); }, 2602);
    expectError([&] { fr->skipScanLines(1); }, 2602);
}

TEST_F(JPEGDecoderTest, OneReaderPerDecoder) {
    JPEGMaker m;
    shared_ptr<IImageDecoder> decoder;
    shared_ptr<IImageFrame> first = frame(m.encode(picture(8, 8, 3)), nullptr, &decoder);
    shared_ptr<IImageFrame> second;
    // Asking for the same frame again is refused while the first reader exists, and the read below
    // shows that the refusal leaves that reader usable.
    expectError([&] { decoder->getFrame(second, 0); }, 2602);
    Bytes row(first->getRawBytesPerRow());
    first->readScanLine(row.data(), row.size());
}

TEST_F(JPEGDecoderTest, ATruncatedFileStillGivesDefinedRows) {
    JPEGMaker m;
    m.width = 64;
    m.height = 64;
    const Bytes whole = m.encode(picture(64, 64, 3));
    const Bytes cut(whole.begin(), whole.begin() + whole.size() / 2);
    const JPEGInfo reference = readJPEG(cut);  // libjpeg's memory source ends the data the same way
    ASSERT_EQ(reference.error, "");
    shared_ptr<IImageFrame> fr = frame(cut);
    // The rows past the cut count too: they must equal what libjpeg fills in for missing data.
    EXPECT_EQ(decode(*fr), reference.rows);
}

TEST_F(JPEGDecoderTest, DataThatIsNoJPEGIsRefused) {
    // A start marker with nothing usable behind it, another format's signature, and plain zeros.
    for (const Bytes& data : {Bytes{0xFF, 0xD8, 0xFF}, Bytes{'G', 'I', 'F', '8', '9', 'a'}, Bytes(100, 0)}) {
        shared_ptr<IImageDecoder> decoder;
        CJPEGImageDecoder::create(decoder, f(), nullptr, memoryInput(f(), data));
        shared_ptr<IImageFrame> fr;
        expectError([&] { decoder->getFrame(fr, 0); }, 2602);
    }
    shared_ptr<IImageDecoder> none;
    // A missing input is the exception: create itself refuses it, before any frame is asked for.
    expectError([&] { CJPEGImageDecoder::create(none, f(), nullptr, nullptr); }, 2602);
}

// The file decides how much the library would allocate and how many scans it
// runs: both are bounded.
TEST_F(JPEGDecoderTest, HostileSizesAndScanCountsAreRefused) {
    JPEGMaker m;
    m.components = 1;
    // Progressive, because libjpeg then has to keep the coefficients of the whole image, so memory
    // grows with the claimed size and not with the file's length.
    m.progressive = true;
    const Bytes small = m.encode(picture(8, 8, 1));
    ASSERT_EQ(readJPEG(small).error, "");
    ASSERT_TRUE(readJPEG(small).progressive);

    // The same header claiming 28000 x 28000: all its coefficients would take 1.5 GB.
    Bytes huge = small;
    for (size_t i = 0; i + 8 < huge.size(); ++i)
        if (huge[i] == 0xFF && huge[i + 1] == 0xC2) {  // SOF2: length, precision, height, width
            // Height sits at bytes 5 and 6 from the marker, width at 7 and 8, high byte first:
            // 28000 is 0x6D60. The loop's bound of i + 8 keeps these writes inside the file.
            huge[i + 5] = uint8_t(28000 >> 8);
            huge[i + 6] = uint8_t(28000 & 0xFF);
            huge[i + 7] = uint8_t(28000 >> 8);
            huge[i + 8] = uint8_t(28000 & 0xFF);
            break;
        }
    shared_ptr<IImageDecoder> decoder;
    CJPEGImageDecoder::create(decoder, f(), nullptr, memoryInput(f(), huge));
    shared_ptr<IImageFrame> fr;
    expectError([&] { decoder->getFrame(fr, 0); }, 2602);

    // The last scan repeated until there are more than a thousand.
    size_t last = 0;
    // No break, so `last` ends at the final scan header. Inside compressed data a 0xFF byte is
    // followed by a stuffed zero or a restart code, so this pair marks a real scan.
    for (size_t i = 0; i + 1 < small.size(); ++i)
        if (small[i] == 0xFF && small[i + 1] == 0xDA) last = i;
    ASSERT_GT(last, 0u);
    // The last two bytes are the end marker. It is left out here and in `many`, and put back once
    // after the copies, since a decoder would stop at the first one.
    const Bytes scan(small.begin() + std::ptrdiff_t(last), small.end() - 2);
    Bytes many(small.begin(), small.end() - 2);
    for (int i = 0; i < 1100; ++i) many.insert(many.end(), scan.begin(), scan.end());
    many.insert(many.end(), {0xFF, 0xD9});
    CJPEGImageDecoder::create(decoder, f(), nullptr, memoryInput(f(), many));
    expectError([&] { decoder->getFrame(fr, 0); }, 2602);
    // Shows that the refusal above comes from the decoder's own bound and not from a file libjpeg
    // cannot read.
    EXPECT_EQ(readJPEG(many).error, "") << "libjpeg alone reads it, slowly";
}

TEST_F(JPEGDecoderTest, ResolutionFromTheMarkers) {
    struct Case {
        const char* name;
        int unit;
        uint16_t xd, yd;
        std::vector<std::pair<int, Bytes>> markers;
        double x, y;
        bool app13;
    };
    // A usable Exif segment ends the search, so the order of markers matters: Photoshop before
    // Exif sets the APP13 flag though Exif supplies the numbers, while Photoshop after Exif is not
    // reached. Per centimetre, 118 x 2.54 = 299.72; a density without a unit gives 96.
    const Case cases[] = {
        {"JFIF per centimetre", 2, 118, 118, {}, 299.72, 299.72, false},
        {"JFIF aspect only", 0, 1, 2, {}, 96, 96, false},
        {"JFIF per inch", 1, 300, 150, {}, 300, 150, false},
        {"Exif wins", 1, 72, 72, {{JPEG_APP0 + 1, makeExifResolutionSegment(300.5, 300.5)}}, 300.5, 300.5, false},
        {"Photoshop, then Exif", 1, 72, 72,
         {{JPEG_APP0 + 13, photoshopSegment(200, 200)}, {JPEG_APP0 + 1, makeExifResolutionSegment(300.5, 300.5)}},
         300.5, 300.5, true},
        {"Exif, then Photoshop", 1, 72, 72,
         {{JPEG_APP0 + 1, makeExifResolutionSegment(300.5, 300.5)}, {JPEG_APP0 + 13, photoshopSegment(200, 200)}},
         300.5, 300.5, false},
        {"Photoshop alone", 0, 1, 1, {{JPEG_APP0 + 13, photoshopSegment(300, 150.5)}}, 300, 150.5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JPEGMaker m;
        m.densityUnit = c.unit;
        m.xDensity = c.xd;
        m.yDensity = c.yd;
        m.markers = c.markers;
        auto props = properties();
        shared_ptr<IImageFrame> fr = frame(m.encode(picture(8, 8, 3)), props);
        EXPECT_NEAR(fr->getXResolution(), c.x, 1e-9);
        EXPECT_NEAR(fr->getYResolution(), c.y, 1e-9);
        // Starts as the opposite of the expected value, so the decoder has to write it.
        bool app13 = !c.app13;
        EXPECT_TRUE(props->getBool(u"HasApp13", app13));
        EXPECT_EQ(app13, c.app13);
    }
}

}  // namespace
