// The PSD decoder over files written by ImageMagick and by the fixture
// script's own writer, compared with psd-tools' decoding of the same planes.
#include <cstring>
#include <fstream>
#include <sstream>

#include "decodertest.h"
#include "psdpack.h"

namespace KPL::packtest {
namespace {

// One image as psd-tools decodes it: its planes with their channel types.
struct CReference {
    bool present = false;
    uint32_t width = 0, height = 0, depth = 0;
    std::vector<int> types;
    std::vector<Bytes> planes;
};

class PSDDecoderTest : public PackTest {
protected:
    shared_ptr<IImageDecoder> decoderOf(const shared_ptr<IInputStream>& stream, int16_t layer) {
        shared_ptr<IImageDecoder> decoder;
        CPSDImageDecoder::create(decoder, f(), stream, layer);
        return decoder;
    }
    shared_ptr<IImageFrame> frameOf(const Bytes& file, int16_t layer = 0) {
        shared_ptr<IImageFrame> frame;
        decoderOf(memoryInput(f(), file), layer)->getFrame(frame, 0);
        return frame;
    }
    // psd-tools' decoding of the fixtures, in one run of the script.
    void decodeWithPsdTools(const std::vector<std::string>& names) {
        const std::string script = std::string(ORVO_PACK_FIXTURES) + "/../psd_reference.py";
        std::string command = "/usr/bin/python3 '" + script + "' '" + m_dir + "/ref'";
        for (const std::string& name : names) command += " '" + fixture("psd", name) + "'";
        ASSERT_EQ(runCommand(command), 0) << "psd-tools could not read the fixtures";
    }
    // Its merged image (index 0) and layers (1...) of one fixture.
    std::vector<CReference> reference(const std::string& name) {
        const std::string out = m_dir + "/ref/" + name;
        std::vector<CReference> refs;
        for (int n = 0;; ++n) {
            std::ifstream in(out + "/" + (n == 0 ? std::string("merged") : "layer" + std::to_string(n)),
                             std::ios::binary);
            if (!in) break;
            CReference r;
            r.present = true;
            std::string line;
            std::getline(in, line);
            std::istringstream header(line);
            header >> r.width >> r.height >> r.depth;
            for (int t; header >> t;) r.types.push_back(t);
            const size_t planeBytes = size_t(r.width) * r.height * (r.depth / 8);
            for (size_t i = 0; i < r.types.size(); ++i) {
                Bytes plane(planeBytes);
                in.read(reinterpret_cast<char*>(plane.data()), std::streamsize(planeBytes));
                EXPECT_TRUE(in.good());
                r.planes.push_back(std::move(plane));
            }
            refs.push_back(std::move(r));
        }
        return refs;
    }
};

// A sample as the decoder delivers it: 16-bit high byte, 32-bit floats
// clamped to 0..1 times 255 and truncated.
uint8_t deliveredSample(const Bytes& plane, size_t i, uint32_t depth) {
    if (depth == 8) return plane[i];
    if (depth == 16) return plane[2 * i];
    uint32_t bits = uint32_t(plane[4 * i]) << 24 | uint32_t(plane[4 * i + 1]) << 16 | uint32_t(plane[4 * i + 2]) << 8 |
                    plane[4 * i + 3];
    float v;
    std::memcpy(&v, &bits, 4);
    return uint8_t(255.0f * (v > 1 ? 1.0f : v > 0 ? v : 0.0f));
}

// The reference planes interleaved: the colour planes (the merged image's
// first ones, a layer's types 0 to 3), then a layer's transparency;
// CMYK colours complemented.
Bytes expectedRows(const CReference& r, uint32_t components, bool merged, bool cmyk, bool& alpha) {
    std::vector<const Bytes*> planes;
    const Bytes* transparency = nullptr;
    for (size_t i = 0; i < r.types.size(); ++i) {
        if (merged || (r.types[i] >= 0 && r.types[i] <= 3)) {
            if (planes.size() < components) planes.push_back(&r.planes[i]);
        } else if (r.types[i] == -1) {
            transparency = &r.planes[i];
        }
    }
    alpha = transparency != nullptr;
    if (alpha) planes.push_back(transparency);
    const size_t samples = size_t(r.width) * r.height;
    Bytes out(samples * planes.size());
    for (size_t k = 0; k < planes.size(); ++k)
        for (size_t i = 0; i < samples; ++i) {
            const uint8_t v = deliveredSample(*planes[k], i, r.depth);
            out[i * planes.size() + k] = cmyk && !(alpha && k + 1 == planes.size()) ? uint8_t(255 - v) : v;
        }
    return out;
}

struct FileCase {
    const char* name;
    int32_t spaceType;
    uint32_t components;
    size_t layers;
};

TEST_F(PSDDecoderTest, MergedImagesAndLayersEqualPsdToolsDecoding) {
    // ImageMagick writes a single image as the merged image and one layer.
    const FileCase cases[] = {
        {"rgb8-rle.psd", eDOMColorSpaceDeviceRGB, 3, 1},     {"rgb8-raw.psd", eDOMColorSpaceDeviceRGB, 3, 1},
        {"gray8-rle.psd", eDOMColorSpaceDeviceGray, 1, 1},   {"gray16-rle.psd", eDOMColorSpaceDeviceGray, 1, 1},
        {"rgb16-raw.psd", eDOMColorSpaceDeviceRGB, 3, 1},    {"cmyk8-rle.psd", eDOMColorSpaceDeviceCMYK, 4, 1},
        {"cmyk16-raw.psd", eDOMColorSpaceDeviceCMYK, 4, 1},  {"layered.psd", eDOMColorSpaceDeviceRGB, 3, 3},
        {"rgba8-merged.psd", eDOMColorSpaceDeviceRGB, 3, 1}, {"rgb32.psd", eDOMColorSpaceDeviceRGB, 3, 1},
        {"lab8.psd", eDOMColorSpaceLab, 3, 0},               {"indexed.psd", eDOMColorSpaceIndexed, 1, 0},
        {"indexed-icc.psd", eDOMColorSpaceIndexed, 1, 0},    {"zip8.psd", eDOMColorSpaceDeviceRGB, 3, 2},
        {"zip16.psd", eDOMColorSpaceDeviceRGB, 3, 2},        {"user-mask.psd", eDOMColorSpaceDeviceRGB, 3, 1},
        {"cmyk-layer.psd", eDOMColorSpaceDeviceCMYK, 4, 1},
    };
    std::vector<std::string> names;
    for (const FileCase& c : cases) names.push_back(c.name);
    decodeWithPsdTools(names);
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = readFile(fixture("psd", c.name));
        const std::vector<CReference> refs = reference(c.name);
        ASSERT_GE(refs.size(), 1u);
        EXPECT_EQ(refs.size() - 1, c.layers);
        for (size_t n = 0; n < refs.size(); ++n) {
            SCOPED_TRACE(n);
            shared_ptr<IImageFrame> frame = frameOf(file, int16_t(n));
            EXPECT_EQ(frame->getColorSpace()->getColorSpaceType(), c.spaceType);
            EXPECT_EQ(frame->getWidth(), refs[n].width);
            EXPECT_EQ(frame->getHeight(), refs[n].height);
            EXPECT_EQ(frame->getBPC(), 8);
            bool alpha = false;
            const Bytes expected = expectedRows(refs[n], c.components, n == 0,
                                                c.spaceType == eDOMColorSpaceDeviceCMYK, alpha);
            EXPECT_EQ(frame->getExtraChannelType(), alpha ? eImageExtraChannelAlpha : eImageExtraChannelNone);
            EXPECT_EQ(frame->getRawBytesPerRow(), refs[n].width * (c.components + (alpha ? 1 : 0)));
            EXPECT_EQ(readAllRows(*frame), expected);
            EXPECT_EQ(frame->getXResolution(), 96.0);
            EXPECT_EQ(frame->getYResolution(), 96.0);
        }
    }
}

TEST_F(PSDDecoderTest, SampleValuesOfThePartsCases) {
    // 32 bits: red 0.5, 1.5 and -0.5 in the first three pixels.
    Bytes row(21);
    frameOf(readFile(fixture("psd", "rgb32.psd")))->readScanLine(row.data(), row.size());
    EXPECT_EQ(row[0], 127);
    EXPECT_EQ(row[3], 255);
    EXPECT_EQ(row[6], 0);
    // The RGB document with an alpha channel in its merged data: three samples a pixel.
    shared_ptr<IImageFrame> merged = frameOf(readFile(fixture("psd", "rgba8-merged.psd")));
    EXPECT_EQ(merged->getRawBytesPerRow(), 23u * 3);
    EXPECT_EQ(merged->getExtraChannelType(), eImageExtraChannelNone);
    // The second layer spans 10..110 by 20..70 and has a transparency channel.
    shared_ptr<IImageFrame> layer = frameOf(readFile(fixture("psd", "layered.psd")), 2);
    EXPECT_EQ(layer->getWidth(), 100u);
    EXPECT_EQ(layer->getHeight(), 50u);
    EXPECT_EQ(layer->getExtraChannelType(), eImageExtraChannelAlpha);
}

TEST_F(PSDDecoderTest, ColourSpaces) {
    shared_ptr<IDOMColorSpace> lab = frameOf(readFile(fixture("psd", "lab8.psd")))->getColorSpace();
    for (uint8_t k : {1, 2}) {
        float lo = 0, hi = 0;
        ASSERT_TRUE(lab->getComponentRange(k, lo, hi));
        EXPECT_EQ(lo, -100.0f);
        EXPECT_EQ(hi, 100.0f);
    }
    auto base = [&](const char* name) {
        auto indexed = dynamicCast<IDOMColorSpaceIndexed>(frameOf(readFile(fixture("psd", name)))->getColorSpace());
        EXPECT_TRUE(indexed) << name;
        return indexed ? indexed->getBaseSpace()->getColorSpaceType() : -1;
    };
    EXPECT_EQ(base("indexed.psd"), eDOMColorSpaceDeviceRGB);
    EXPECT_EQ(base("indexed-icc.psd"), eDOMColorSpaceICCBased);
    // The palette table is as long as the colour-mode data: 3 bytes more give
    // a 257th (black) entry; a length that is no multiple of 3 makes no space.
    const Bytes file = readFile(fixture("psd", "indexed.psd"));
    auto withModeData = [&](uint32_t extra) {
        Bytes b = file;
        const uint32_t length = uint32_t(b[26]) << 24 | uint32_t(b[27]) << 16 | uint32_t(b[28]) << 8 | b[29];
        EXPECT_EQ(length, 768u);
        const uint32_t grown = length + extra;
        for (int i = 0; i < 4; ++i) b[26 + i] = uint8_t(grown >> (24 - 8 * i));
        b.insert(b.begin() + 30 + length, extra, uint8_t(0x55));
        return b;
    };
    shared_ptr<IDOMColorSpace> longer = frameOf(withModeData(3))->getColorSpace();
    float lo = 0, hi = 0;
    ASSERT_TRUE(longer->getComponentRange(0, lo, hi));
    EXPECT_EQ(hi, 256.0f);
    EXPECT_EQ(readAllRows(*frameOf(withModeData(3))), readAllRows(*frameOf(file)));
    expectError([&] { frameOf(withModeData(2)); }, 2602);
}

// Refused modes, depths and versions, missing images, damaged structure and
// a stream that cannot seek: the frame fails with 2602.
TEST_F(PSDDecoderTest, RefusalsGive2602) {
    const Bytes layered = readFile(fixture("psd", "layered.psd"));
    struct Case {
        const char* what;
        Bytes file;
        int16_t layer;
    } cases[] = {
        {"Bitmap", readFile(fixture("psd", "bitmap.psd")), 0},
        {"Duotone", readFile(fixture("psd", "duotone.psd")), 0},
        {"Multichannel", readFile(fixture("psd", "multichannel.psd")), 0},
        {"version 2", readFile(fixture("psd", "version2.psd")), 0},
        {"short palette", readFile(fixture("psd", "indexed-short-palette.psd")), 0},
        {"layer 5 of three", layered, 5},
        {"layer 4 of three", layered, 4},
        {"negative layer", layered, -1},
        {"layer of a document without layers", readFile(fixture("psd", "lab8.psd")), 1},
        {"no document", pattern(64), 0},
        {"empty", Bytes(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectError([&] { frameOf(c.file, c.layer); }, 2602);
    }
    Bytes oneBit = readFile(fixture("psd", "rgb8-raw.psd"));
    oneBit[23] = 1;  // 1 bit per channel in RGB mode
    expectError([&] { frameOf(oneBit); }, 2602);
    shared_ptr<IInputStream> flate =
        IInputStream::createFromFlateCompressed(f(), memoryInput(f(), Bytes{0x78, 0x9c, 0x03, 0x00, 0, 0, 0, 1}));
    ASSERT_FALSE(dynamicCast<IRAInputStream>(flate));
    shared_ptr<IImageFrame> frame;
    expectError([&] { decoderOf(flate, 0)->getFrame(frame, 0); }, 2602);
}

// Every cut of a layered file fails cleanly or delivers whole frames.
TEST_F(PSDDecoderTest, TruncatedFilesNeverReadPastTheirData) {
    const Bytes good = readFile(fixture("psd", "layered.psd"));
    for (size_t keep = 0; keep < good.size(); keep += 97) {
        const Bytes cut(good.begin(), good.begin() + keep);
        for (int16_t layer = 0; layer <= 3; ++layer) {
            try {
                readAllRows(*frameOf(cut, layer));
            } catch (const IKPLError& e) {
                EXPECT_EQ(e.getErrorCode(), 2602) << keep << " " << layer;
            }
        }
    }
}

// A damaged plane of one layer fails only that layer's frames.
TEST_F(PSDDecoderTest, DamagedLayerLeavesTheOthersReadable) {
    Bytes file = readFile(fixture("psd", "layered.psd"));
    CPSDDocument doc;
    shared_ptr<IRAInputStream> stream = dynamicCast<IRAInputStream>(memoryInput(f(), file));
    ASSERT_TRUE(stream);
    stream->tryOpen();
    ASSERT_TRUE(readPSDDocument(stream, doc));
    ASSERT_EQ(doc.layers.size(), 3u);
    const CPSDChannel& c = doc.layers[2].channels[0];
    ASSERT_EQ(c.compression, 1);
    // Its first row claims more bytes than the channel holds.
    file[c.offset] = 0xFF;
    file[c.offset + 1] = 0xFF;
    expectError([&] { frameOf(file, 3); }, 2602);
    for (int16_t layer : {0, 1, 2}) EXPECT_NO_THROW(readAllRows(*frameOf(file, layer))) << layer;
}

TEST_F(PSDDecoderTest, BuffersAndRows) {
    shared_ptr<IImageFrame> frame = frameOf(readFile(fixture("psd", "rgb8-raw.psd")));
    Bytes first(frame->getRawBytesPerRow()), part(5, 0xEE);
    frame->readScanLine(part.data(), part.size());  // a short buffer gets the row's start
    frame = frameOf(readFile(fixture("psd", "rgb8-raw.psd")));
    frame->readScanLine(first.data(), first.size());
    EXPECT_EQ(part, Bytes(first.begin(), first.begin() + 5));
    expectError([&] { frame->readScanLine(nullptr, first.size()); }, 16);
    frame->skipScanLines(frame->getHeight() - 1);
    expectError([&] { frame->readScanLine(first.data(), first.size()); }, 2);
    EXPECT_FALSE(frame->isRandomAccess());
}

TEST_F(PSDDecoderTest, Identifiers) {
    shared_ptr<IImageDecoder> decoder = decoderOf(memoryInput(f(), readFile(fixture("psd", "layered.psd"))), 1);
    EXPECT_EQ(decoder->getClassID(), CPSDImageDecoder::classID);
    EXPECT_EQ(decoder->getNumFrames(), 1u);
    shared_ptr<IImageFrame> a, b;
    decoder->getFrame(a, 3);  // the index is not looked at
    decoder->getFrame(b, 0);  // each call makes a new reader
    EXPECT_EQ(a->getClassID(), CPSDImageFrameReader::classID);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(readAllRows(*a), readAllRows(*b));
}

}  // namespace
}  // namespace KPL::packtest
