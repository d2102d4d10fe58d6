// The PNG decoder over files written by ImageMagick and Pillow, compared
// with libpng's own expanded decoding.
#include <zlib.h>

#include "decodertest.h"
#include "domimage.h"
#include "pngpack.h"

namespace KPL::packtest {
namespace {

class PNGDecoderTest : public PackTest {
protected:
    shared_ptr<IImageFrame> frameOf(const Bytes& file, const shared_ptr<IDOMImageProperties>& props = nullptr) {
        shared_ptr<IImageDecoder> decoder;
        CPNGImageDecoder::create(decoder, f(), memoryInput(f(), file), props);
        shared_ptr<IImageFrame> frame;
        decoder->getFrame(frame, 0);
        return frame;
    }
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The file with every chunk of the type replaced by one holding data (the
// chunk is added after IHDR when there is none).
Bytes withChunk(const Bytes& png, const char* type, const Bytes& data) {
    Bytes out(png.begin(), png.begin() + 8);
    bool placed = false;
    auto put = [&] {
        const uint32_t n = uint32_t(data.size());
        Bytes chunk = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        chunk.insert(chunk.end(), type, type + 4);
        chunk.insert(chunk.end(), data.begin(), data.end());
        const uLong crc = crc32(0, chunk.data() + 4, uInt(chunk.size() - 4));
        for (int s = 24; s >= 0; s -= 8) chunk.push_back(uint8_t(crc >> s));
        out.insert(out.end(), chunk.begin(), chunk.end());
        placed = true;
    };
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t n = be32(&png[at]);
        const std::string name(png.begin() + at + 4, png.begin() + at + 8);
        const size_t end = at + 12 + n;
        if (name == type) {
            if (!placed) put();
        } else {
            out.insert(out.end(), png.begin() + at, png.begin() + end);
            if (name == "IHDR" && !placed && std::string(type) != "IDAT") {
                // added right after the header when the file has none
                bool has = false;
                for (size_t b = end; b + 8 <= png.size(); b += 12 + be32(&png[b]))
                    if (std::string(png.begin() + b + 4, png.begin() + b + 8) == type) has = true;
                if (!has) put();
            }
        }
        at = end;
    }
    return out;
}

// An iCCP chunk body: name, compression 0, the deflated profile.
Bytes iccpChunk(const Bytes& profile) {
    Bytes body = {'x', 0, 0};
    uLongf n = compressBound(uLong(profile.size()));
    Bytes z(n);
    compress(z.data(), &n, profile.data(), uLong(profile.size()));
    body.insert(body.end(), z.begin(), z.begin() + n);
    return body;
}

struct FileCase {
    const char* name;
    uint8_t bpc;
    uint8_t colours;  // colour components delivered
    int32_t kind;
    bool holdsWholeImage;
};

// Each file's rows equal libpng's expanded samples: 16-bit ones by their high
// byte, 1-bit ones packed, a fully opaque alpha dropped.
TEST_F(PNGDecoderTest, RowsEqualLibpngDecodingAfterTheTransformations) {
    const FileCase cases[] = {
        {"gray1.png", 1, 1, 0, false},           {"gray2.png", 8, 1, 0, false},
        {"gray4.png", 8, 1, 0, false},           {"gray8.png", 8, 1, 0, false},
        {"gray16.png", 8, 1, 0, false},          {"gray1-interlaced.png", 8, 1, 0, true},
        {"rgb8.png", 8, 3, 0, false},            {"rgb8-interlaced.png", 8, 3, 0, true},
        {"rgb16.png", 8, 3, 0, false},           {"palette-bw.png", 1, 1, 0, false},
        {"palette-wb.png", 8, 3, 0, false},      {"palette4-trns.png", 8, 3, 1, true},
        {"rgba-opaque.png", 8, 3, 0, true},      {"rgba-mask.png", 8, 3, 3, true},
        {"rgba-alternating.png", 8, 3, 4, true}, {"rgba-partial.png", 8, 3, 1, true},
        {"gray-alpha.png", 8, 1, 1, true},       {"gray-trns.png", 8, 1, 3, true},
        {"rgb-trns.png", 8, 3, 3, true},         {"iccp-rgb.png", 8, 3, 0, false},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = fixture("png", c.name);
        const tooltest::CDecodedImage ref = tooltest::decodePNGExpanded(path);
        ASSERT_TRUE(ref.ok) << ref.error;
        shared_ptr<IImageFrame> frame = frameOf(readFile(path));
        EXPECT_EQ(frame->getWidth(), ref.width);
        EXPECT_EQ(frame->getHeight(), ref.height);
        EXPECT_EQ(frame->getBPC(), c.bpc);
        EXPECT_EQ(frame->getColorSpace()->getNumComponents(), c.colours);
        EXPECT_EQ(frame->getExtraChannelType(), c.kind);
        EXPECT_EQ(dynamic_cast<CPNGImageFrameReader&>(*frame).holdsWholeImage(), c.holdsWholeImage);
        const Bytes rows = packedRows(*frame);
        Bytes expected;
        if (c.bpc == 1) {
            // A black-white palette expands to RGB triples of 0 or 255.
            std::vector<uint16_t> gray;
            for (size_t i = 0; i < ref.samples.size(); i += ref.channels) gray.push_back(ref.samples[i]);
            expected = packBits(gray, ref.width, ref.height);
        } else if (c.kind == 0 && ref.channels == c.colours + 1u) {
            for (size_t i = 0; i < ref.samples.size(); ++i)
                if (i % ref.channels != c.colours) expected.push_back(uint8_t(ref.samples[i]));
        } else {
            ASSERT_EQ(ref.channels, c.colours + (c.kind ? 1u : 0u));
            expected = sampleBytes(ref.samples, 8);
        }
        EXPECT_EQ(rows, expected);
    }
}

TEST_F(PNGDecoderTest, ResolutionFromPixelsPerMetre) {
    struct Case {
        const char* name;
        double dpi;
    };
    const Case cases[] = {{"phys-11811.png", 300}, {"phys-2835.png", 72}, {"phys-3780.png", 96}, {"rgb8.png", 96}};
    for (const Case& c : cases) {
        shared_ptr<IImageFrame> frame = frameOf(readFile(fixture("png", c.name)));
        EXPECT_EQ(frame->getXResolution(), c.dpi) << c.name;
        EXPECT_EQ(frame->getYResolution(), c.dpi) << c.name;
    }
    // Unit 0 (no unit): 96 x 96 whatever the numbers.
    const Bytes unknownUnit = withChunk(readFile(fixture("png", "rgb8.png")), "pHYs", {0, 0, 0x2E, 0x23, 0, 0, 0x2E, 0x23, 0});
    EXPECT_EQ(frameOf(unknownUnit)->getXResolution(), 96.0);
}

TEST_F(PNGDecoderTest, EmbeddedProfiles) {
    // An RGB profile makes the space ICC-based.
    shared_ptr<IImageFrame> icc = frameOf(readFile(fixture("png", "iccp-rgb.png")));
    EXPECT_EQ(icc->getColorSpace()->getColorSpaceType(), eDOMColorSpaceICCBased);
    // Made as every ICC-based space without a given alternate: the device space of its count.
    shared_ptr<IDOMColorSpace> alternate = dynamicCast<IDOMColorSpaceICCBased>(icc->getColorSpace())->getAlternateSpace();
    ASSERT_TRUE(alternate);
    EXPECT_EQ(alternate->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
    const Bytes rgb = readFile(fixture("png", "rgb8.png"));
    // A gray or CMYK profile in an RGB image: libpng itself drops the chunk
    // (it takes only profiles of the image's colour kind), so the image
    // decodes in DeviceRGB.
    for (const Bytes& profile : {grayProfile(), cmykProfile()}) {
        shared_ptr<IImageFrame> frame = frameOf(withChunk(rgb, "iCCP", iccpChunk(profile)));
        EXPECT_EQ(frame->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
        EXPECT_EQ(readAllRows(*frame), readAllRows(*frameOf(rgb)));
    }
}

// The verdict of the analysis is kept in the image properties: a second
// decode of the same image streams its rows without holding the image.
TEST_F(PNGDecoderTest, OpaqueAlphaVerdictIsStoredAndReused) {
    const Bytes file = readFile(fixture("png", "rgba-opaque.png"));
    shared_ptr<IDOMImageProperties> props = properties();
    shared_ptr<IImageFrame> first = frameOf(file, props);
    EXPECT_EQ(first->getExtraChannelType(), 0);
    const Bytes rows = packedRows(*first);
    bool value = false;
    int32_t kind = -1;
    EXPECT_TRUE(props->getBool(u"image.m_bHasAlphaProperties", value) && value);
    EXPECT_TRUE(props->getBool(u"image.m_reallyStupidAlpha", value) && value);
    EXPECT_TRUE(props->getInt(u"image.m_extraChannelType", kind));
    EXPECT_EQ(kind, 0);
    shared_ptr<IImageFrame> second = frameOf(file, props);
    EXPECT_FALSE(dynamic_cast<CPNGImageFrameReader&>(*second).holdsWholeImage());
    EXPECT_EQ(second->getExtraChannelType(), 0);
    EXPECT_EQ(second->getRawBytesPerRow(), second->getWidth() * 3);
    EXPECT_EQ(packedRows(*second), rows);

    // The other verdicts are read back the same way.
    for (const char* name : {"rgba-mask.png", "rgba-alternating.png"}) {
        shared_ptr<IDOMImageProperties> p = properties();
        const int32_t found = frameOf(readFile(fixture("png", name)), p)->getExtraChannelType();
        shared_ptr<IImageFrame> again = frameOf(readFile(fixture("png", name)), p);
        EXPECT_FALSE(dynamic_cast<CPNGImageFrameReader&>(*again).holdsWholeImage()) << name;
        EXPECT_EQ(again->getExtraChannelType(), found) << name;
    }
}

TEST_F(PNGDecoderTest, LargeImagesAreNotAnalysed) {
    shared_ptr<IImageFrame> frame = frameOf(readFile(fixture("png", "big-alpha.png")));
    EXPECT_EQ(frame->getWidth(), 4000u);
    EXPECT_EQ(frame->getExtraChannelType(), eImageExtraChannelAlpha);
    EXPECT_FALSE(dynamic_cast<CPNGImageFrameReader&>(*frame).holdsWholeImage());
    Bytes row(frame->getRawBytesPerRow());
    frame->readScanLine(row.data(), row.size());
    EXPECT_EQ((Bytes{row[0], row[1], row[2], row[3]}), (Bytes{10, 20, 30, 128}));
}

TEST_F(PNGDecoderTest, BuffersAndRowCounts) {
    shared_ptr<IImageFrame> frame = frameOf(readFile(fixture("png", "rgb8.png")));
    Bytes row(frame->getRawBytesPerRow());
    expectError([&] { frame->readScanLine(row.data(), row.size() - 1); }, 99,
                "Buffer passed to readScanLine is not large enough for the image data");
    expectError([&] { frame->readScanLine(nullptr, row.size()); }, 16);
    frame->skipScanLines(frame->getHeight());
    expectError([&] { frame->readScanLine(row.data(), row.size()); }, 2602);
}

// Damage reaches the caller as error 5, at creation or at the row it hits;
// a wrong CRC alone is ignored.
TEST_F(PNGDecoderTest, DamagedFilesGiveError5) {
    const Bytes good = readFile(fixture("png", "rgb8.png"));
    auto decodeAll = [&](const Bytes& file) { readAllRows(*frameOf(file)); };
    size_t idat = 8;
    while (std::string(good.begin() + idat + 4, good.begin() + idat + 8) != "IDAT") idat += 12 + be32(&good[idat]);
    // Cut in the signature, the header, before the data and inside it.
    for (size_t keep : {size_t(7), size_t(20), idat + 4, idat + 8 + be32(&good[idat]) / 2}) {
        SCOPED_TRACE(keep);
        expectError([&] { decodeAll(Bytes(good.begin(), good.begin() + keep)); }, 5);
    }
    // Flipped bytes inside the image data.
    Bytes damaged = good;
    for (size_t i = idat + 10; i < idat + 40; ++i) damaged[i] ^= 0x5A;
    expectError([&] { decodeAll(damaged); }, 5);
    Bytes crc = good;
    crc[idat + 8 + be32(&good[idat])] ^= 0xFF;  // the first byte of the IDAT CRC
    EXPECT_EQ(readAllRows(*frameOf(crc)), readAllRows(*frameOf(good)));
}

TEST_F(PNGDecoderTest, IdentifiersAndFrames) {
    shared_ptr<IImageDecoder> decoder;
    CPNGImageDecoder::create(decoder, f(), memoryInput(f(), readFile(fixture("png", "rgb8.png"))), nullptr);
    EXPECT_EQ(decoder->getClassID(), CPNGImageDecoder::classID);
    EXPECT_EQ(decoder->getNumFrames(), 1u);
    shared_ptr<IImageFrame> frame;
    decoder->getFrame(frame, 0);
    EXPECT_EQ(frame->getClassID(), CPNGImageFrameReader::classID);
    EXPECT_FALSE(frame->isRandomAccess());
    shared_ptr<IKPLObject> copy;
    EXPECT_FALSE(decoder->clone(copy, f()));
    expectError([&] { CPNGImageDecoder::create(decoder, f(), nullptr, nullptr); }, 2602);
}

}  // namespace
}  // namespace KPL::packtest
