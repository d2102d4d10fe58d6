// The raw image stream written and read back, its header and refusals; the
// filtered image decoder against the same filters applied one by one.
#include <cstring>

#include "domderivedimages.h"
#include "domimage.h"
#include "domimagefilters.h"
#include "filteredpack.h"
#include "imagefilterframes.h"
#include "packtest.h"
#include "rawpack.h"

namespace KPL {
namespace {

using namespace packtest;

// The 48-byte header, little-endian, built field by field.
Bytes rawHeader(double xres, double yres, uint32_t components, uint32_t width, uint32_t height, uint32_t bpc,
                int32_t extra, uint32_t signature = 0x0A7C0A7C, uint32_t reserved = 0) {
    // Offsets that the tests rely on: the two resolutions take bytes 0 to 15, the first component
    // count 16, the signature 20, width 24, height 28, the second component count 32, depth 36,
    // extra channel 40 and the reserved word 44. A cut after 20 bytes therefore ends just before
    // the signature, and one after 30 bytes ends inside the height.
    Bytes h;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) h.push_back(uint8_t(v >> (8 * i)));
    };
    // The double goes out as its bit pattern, low word first, so the eight bytes follow the same
    // little-endian order as the integers.
    auto f64 = [&](double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        u32(uint32_t(bits));
        u32(uint32_t(bits >> 32));
    };
    f64(xres);
    f64(yres);
    u32(components);
    u32(signature);
    u32(width);
    u32(height);
    u32(components);
    u32(bpc);
    u32(uint32_t(extra));
    u32(reserved);
    return h;
}

// The left operand is taken by value, so appending to it leaves the caller's bytes as they were;
// the tests use this to put pixel data behind a header.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class RawTest : public PackTest {
protected:
    // A refused header throws somewhere inside this one expression, so callers that expect a
    // refusal wrap the whole call. Zero sizes do not throw here, only later in the frame's
    // getters.
    shared_ptr<IImageFrame> rawFrame(const shared_ptr<IDOMColorSpace>& space, const Bytes& stream) const {
        return IDOMRawImage::createFromStream(f(), space, memoryInput(f(), stream), eDITRaw)->getImageFrame(f());
    }
    shared_ptr<IDOMImage> trivialImage(const shared_ptr<IDOMColorSpace>& space, uint16_t width, uint16_t height,
                                       uint8_t bpc, int32_t extra, const Bytes& rows) const {
        // The row size is derived from the data, so rows must hold a whole number of equal rows
        // and height must not be 0. For example, 24 bytes over 4 rows give 6 bytes a row.
        const uint32_t rowBytes = uint32_t(rows.size() / height);
        return IDOMTrivialImage::create(f(), space, width, height, rowBytes, bpc, rows.data(), rows.size(), extra,
                                        eDITNone);
    }
};

TEST_F(RawTest, WrittenImagesReadBackExactly) {
    struct Case {
        const char* name;
        shared_ptr<IDOMColorSpace> space;
        uint32_t width, height;
        uint8_t bpc;
        int32_t extra;
    } cases[] = {
        {"1-bit gray", gray(), 13, 5, 1, 0},       {"8-bit RGB with alpha", rgb(), 7, 4, 8, 1},
        {"12-bit CMYK", cmyk(), 5, 3, 12, 0},      {"16-bit gray with a mask", gray(), 3, 6, 16, 3},
        {"2-bit RGB", rgb(), 9, 2, 2, 0},          {"4-bit CMYK premultiplied", cmyk(), 4, 4, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Whatever its kind, an extra channel adds one sample to each pixel: RGB with alpha has 4
        // channels.
        const uint32_t channels = c.space->getNumComponents() + (c.extra ? 1 : 0);
        const uint32_t rowBytes = uint32_t(imageScanLineSize(c.width, channels, c.bpc));
        Bytes rows = pattern(size_t(rowBytes) * c.height, c.width);
        // The pad bits of each row are zero in a frame.
        const uint32_t pad = uint32_t(uint64_t(rowBytes) * 8 - uint64_t(c.width) * channels * c.bpc);
        // The pattern fills the pad bits too, and the comparison with the frame's rows would fail
        // on them. For 13 pixels of 1 bit a row takes 2 bytes, pad is 3 and the mask is 0xF8,
        // which clears the low three bits of the last byte. With pad 0 the mask is 0xFF and
        // changes nothing.
        for (uint32_t y = 0; y < c.height; ++y) rows[size_t(y + 1) * rowBytes - 1] &= uint8_t(0xFF << pad);
        shared_ptr<IImageFrameWriter> writer;
        // The two resolutions differ so that swapping them on the way through the header would
        // show.
        shared_ptr<IDOMRawImage> image =
            IDOMRawImage::create(m_session, writer, c.space, c.width, c.height, c.bpc, 300, 150, c.extra, nullptr, nullptr);
        writeRows(*writer, rows, rowBytes, c.height);
        // The writer is let go before the first read, so the image has to be readable without it.
        writer.reset();
        shared_ptr<IImageFrame> frame = image->getImageFrame(f());
        EXPECT_EQ(frame->getWidth(), c.width);
        EXPECT_EQ(frame->getHeight(), c.height);
        EXPECT_EQ(frame->getBPC(), c.bpc);
        EXPECT_EQ(frame->getExtraChannelType(), c.extra);
        // The header holds just a component count, so the space cannot come from the stream: the
        // frame must hand back the very object the image was created with.
        EXPECT_EQ(frame->getColorSpace().get(), c.space.get());
        EXPECT_EQ(frame->getXResolution(), 300);
        EXPECT_EQ(frame->getYResolution(), 150);
        EXPECT_EQ(frame->getRawBytesPerRow(), rowBytes);
        EXPECT_EQ(readAllRows(*frame), rows);
        // A second frame reads its own stream from the start.
        shared_ptr<IImageFrame> again = image->getImageFrame(f());
        // Skipping all rows but one leaves the last row as the next to be read; the read after
        // that has to fail.
        again->skipScanLines(c.height - 1);
        Bytes last(rowBytes);
        again->readScanLine(last.data(), rowBytes);
        EXPECT_EQ(last, Bytes(rows.end() - rowBytes, rows.end()));
        expectError([&] { again->readScanLine(last.data(), rowBytes); }, KPL_ERR_IMAGE_DECODE,
                    "Attempted to read a scanline beyond the end of an image");
    }
}

TEST_F(RawTest, HeaderFields) {
    CMemoryOutput out(f());
    shared_ptr<IImageEncoder> encoder;
    CRAWImageEncoder::create(encoder, m_session, out.stream());
    shared_ptr<IImageFrameWriter> writer;
    encoder->createFrameWriter(writer);
    // This is the value before anything has been set; 300 replaces it in the set-up below.
    EXPECT_EQ(writer->getXResolution(), 96);
    setUp(*writer, 640, 480, 8, 0, 300, 150, rgb());
    // No row has been written yet, so the output must equal the 48 header bytes exactly:
    // completing the set-up is enough to send the header.
    const Bytes file = out.bytes();
    EXPECT_EQ(file, rawHeader(300, 150, 3, 640, 480, 8, 0));
    EXPECT_EQ(writer->getRawBytesPerRow(), 1920u);
    // Depths: 12 is taken, 3 is not.
    writer->setBPC(12);
    expectError([&] { writer->setBPC(3); }, KPL_ERR_BAD_ARGUMENTS);
    uint8_t row[1];
    // The buffer itself is valid, so the error comes from reading through a writer, not from the
    // arguments.
    expectError([&] { writer->readScanLine(row, 1); }, KPL_ERR_UNSUPPORTED);

    // Row sizes: 1 bit, 1 component, 10 wide: 2 bytes; 3 components of 8 bits with alpha, 5 wide: 20 bytes.
    EXPECT_EQ(rawFrame(gray(), rawHeader(72, 72, 1, 10, 1, 1, 0) + Bytes(2))->getRawBytesPerRow(), 2u);
    EXPECT_EQ(rawFrame(rgb(), rawHeader(72, 72, 3, 5, 1, 8, 1) + Bytes(20))->getRawBytesPerRow(), 20u);
}

TEST_F(RawTest, WritersCountTheirRows) {
    CSinkOutput sink(f());
    shared_ptr<IImageEncoder> encoder;
    CRAWImageEncoder::create(encoder, m_session, sink.stream());
    shared_ptr<IImageFrameWriter> writer;
    encoder->createFrameWriter(writer);
    const Bytes row(6, 7);
    // Without sizes and a colour space the writer has no row length, so a row before the set-up is
    // refused.
    expectError([&] { writer->writeScanLine(row.data()); }, KPL_ERR_IMAGE_ENCODE);
    setUp(*writer, 2, 2, 8, 0, 96, 96, rgb());
    writer->writeScanLine(row.data());
    // The failed flush does not spoil the writer: the second row is still accepted after it.
    expectError([&] { writer->flush(); }, KPL_ERR_IMAGE_ENCODE, "Fewer rows written than the image height");
    writer->writeScanLine(row.data());
    expectError([&] { writer->writeScanLine(row.data()); }, KPL_ERR_IMAGE_ENCODE,
                "More rows written than the image height");
    // All rows are already written here, yet the error is the one for bad arguments, so the null
    // check comes before the row count.
    expectError([&] { writer->writeScanLine(nullptr); }, KPL_ERR_BAD_ARGUMENTS);
    writer->flush();
    // The header and two rows of 6 bytes: the refused calls have put nothing into the stream.
    EXPECT_EQ(sink.bytes.size(), 48u + 12u);

    // A stream that fails in the header, and one that fails in a row.
    CSinkOutput failing(f(), 20);
    // The sink gives out after 20 bytes, inside the 48-byte header, so the failure already shows
    // in the set-up and keeps the stream's write error.
    CRAWImageEncoder::create(encoder, m_session, failing.stream());
    encoder->createFrameWriter(writer);
    expectError([&] { setUp(*writer, 2, 2, 8, 0, 96, 96, rgb()); }, KPL_ERR_WRITE);
    CSinkOutput late(f(), 50);
    CRAWImageEncoder::create(encoder, m_session, late.stream());
    encoder->createFrameWriter(writer);
    // With 50 bytes the header fits and 2 bytes are left for a row of 6. The set-up passes, and
    // the row reports an encoding error instead of the write error.
    setUp(*writer, 2, 2, 8, 0, 96, 96, rgb());
    expectError([&] { writer->writeScanLine(row.data()); }, KPL_ERR_IMAGE_ENCODE);
}

TEST_F(RawTest, HeadersThatAreRefused) {
    // A 2 x 2 RGB image of 8 bits: two rows of 6 bytes behind the header.
    const Bytes good = rawHeader(96, 96, 3, 2, 2, 8, 0) + pattern(12);
    CWarnings warnings;
    struct Case {
        const char* name;
        Bytes stream;
        const char* warning;
    } cases[] = {
        {"20 bytes", Bytes(good.begin(), good.begin() + 20), "domrenderer: could not read image pre-header from raster stream!"},
        {"signature", rawHeader(96, 96, 3, 2, 2, 8, 0, 0x0A7C0A7D) + pattern(12), "Rawpack: Bad image header signature on raw stream!"},
        {"30 bytes", Bytes(good.begin(), good.begin() + 30), "Rawpack: Failed to read image header raw stream!"},
        {"reserved", rawHeader(96, 96, 3, 2, 2, 8, 0, 0x0A7C0A7C, 1) + pattern(12), nullptr},
        // The rows must hold the space's components, and fit 31 bits.
        {"components", rawHeader(96, 96, 1, 2, 2, 8, 0) + pattern(4), nullptr},
        {"huge rows", rawHeader(96, 96, 3, 0x80000000u, 1, 16, 1), nullptr},
    };
    // The error code is the same for each case, so the warning tells the refusals apart; a null
    // warning means that none may be issued. The huge rows would need 0x80000000 * 4 channels * 2
    // bytes, which is 2 to the power 34 and would wrap to 0 in 32 bits.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list is shared by the cases, and a warning left from an earlier one would break the
        // check for an empty list.
        warnings.list.clear();
        expectError([&] { rawFrame(rgb(), c.stream); }, KPL_ERR_IMAGE_DECODE);
        if (c.warning)
            EXPECT_TRUE(warnings.has("KPL::CRAWImageFrameReader::init", c.warning));
        else
            EXPECT_TRUE(warnings.list.empty());
    }
    // A good header with short data: the row that is missing fails.
    shared_ptr<IImageFrame> frame = rawFrame(rgb(), Bytes(good.begin(), good.end() - 1));
    Bytes row(6);
    // Eleven of the twelve pixel bytes are there: the first row is whole and the second has 5 of
    // its 6 bytes. The frame opens, and the shortage shows only when that row is read.
    frame->readScanLine(row.data(), 6);
    expectError([&] { frame->readScanLine(row.data(), 6); }, KPL_ERR_IMAGE_DECODE);
    frame = rawFrame(rgb(), good);
    expectError([&] { frame->readScanLine(row.data(), 5); }, KPL_ERR_IMAGE_DECODE,
                "Buffer passed to readScanLine is not large enough for the image data");
    frame->readScanLine(row.data(), 6);  // the refused call took no row
    // One of the two rows has been read, so a skip of two would go one past the end.
    expectError([&] { frame->skipScanLines(2); }, KPL_ERR_IMAGE_DECODE, "Attempted to skip beyond the end of an image");
    EXPECT_TRUE(frame->isRandomAccess());
    // Zero sizes are the getters' errors.
    frame = rawFrame(rgb(), rawHeader(0, 96, 3, 0, 1, 8, 0));
    expectError([&] { frame->getWidth(); }, KPL_ERR_INVALID_IMAGE, "Image has zero width");
    expectError([&] { frame->getXResolution(); }, KPL_ERR_INVALID_IMAGE, "Zero or negative X resolution");
    shared_ptr<IImageDecoder> decoder;
    CRAWImageDecoder::create(decoder, f(), memoryInput(f(), good), rgb(), nullptr);
    EXPECT_EQ(decoder->getNumFrames(), 1u);
    shared_ptr<IImageFrame> other;
    expectError([&] { decoder->getFrame(other, 1); }, KPL_ERR_BAD_ARGUMENTS);
    // A missing stream is refused when the decoder is created, not at the first frame.
    expectError([&] { CRAWImageDecoder::create(decoder, f(), nullptr, rgb(), nullptr); }, KPL_ERR_IMAGE_DECODE);
}

// --- Filtered images ---------------------------------------------------------------------------

TEST_F(RawTest, FilteredImagesChainTheirFilters) {
    // A 6 x 4 Indexed image over RGB at 96 ppi.
    const Bytes palette = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 200, 100, 50};
    shared_ptr<IDOMColorSpace> space = indexed(rgb(), palette);
    Bytes indices(24);
    // The modulus keeps the indices within the five palette entries. The first row is 0 2 4 1 3 0
    // and the second 2 4 1 3 0 2.
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t(i * 7 % 5);
    shared_ptr<IDOMImage> source = trivialImage(space, 6, 4, 8, 0, indices);

    // No filters: the source's own rows.
    shared_ptr<IDOMFilteredImage> none = IDOMFilteredImage::create(f(), source, {});
    EXPECT_EQ(readAllRows(*none->getImageFrame(f())), indices);

    // Deindex, crop, downsample by 2, permute, scale to 16 bits, invert.
    IDOMImagePermuteFilter::Data order;
    order.space = rgb();
    order.order = {2, 1, 0};
    CKPLVector<shared_ptr<IDOMImageFilter>> filters;
    // The order matters: palette indices must become colours before the downsampler can average
    // them. The crop keeps columns 1 to 4 of the four rows, and going from 96 to 48 ppi halves
    // that 4 x 4 area to 2 x 2.
    filters.push_back(IDOMImageDeindexerFilter::create(f()));
    filters.push_back(IDOMImageCropperFilter::create(f(), RectTmpl<int32_t>(1, 0, 4, 4)));
    filters.push_back(IDOMImageDownsamplerFilter::create(f(), 48, 48, 1));
    filters.push_back(IDOMImagePermuteFilter::create(f(), order.space, order.order));
    filters.push_back(IDOMImageBitScalerFilter::create(f(), 16));
    filters.push_back(IDOMImageInverterFilter::create(f()));
    shared_ptr<IDOMFilteredImage> chained = IDOMFilteredImage::create(f(), source, filters);
    shared_ptr<IImageFrame> frame = chained->getImageFrame(f());

    // The same, one frame around the other by hand.
    shared_ptr<IImageFrame> step = source->getImageFrame(f());
    // Each filter wraps the frame made by the one before it, so the first filter in the list is
    // the one nearest the source.
    for (const shared_ptr<IDOMImageFilter>& filter : filters) step = filter->createFrame(f(), step);
    EXPECT_EQ(frame->getWidth(), 2u);
    EXPECT_EQ(frame->getHeight(), 2u);
    EXPECT_EQ(frame->getBPC(), 16);
    EXPECT_EQ(frame->getXResolution(), 48);
    const Bytes rows = readAllRows(*frame);
    EXPECT_EQ(rows, readAllRows(*step));
    // Pixel (0, 0): the mean of indices 2, 4 / 2, 4 ... worked from the palette.
    uint32_t sums[3] = {};
    // These are the four source pixels behind output pixel (0, 0): rows 0 and 1, columns 1 and 2,
    // where column 1 is the left edge of the crop.
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 1; x < 3; ++x)
            for (int c = 0; c < 3; ++c) sums[c] += palette[indices[y * 6 + x] * 3 + c];
    for (int c = 0; c < 3; ++c) {
        // The sums are 655, 455 and 100 for red, green and blue, and integer division gives means
        // of 163, 113 and 25. The first output sample is blue: 25 * 257 = 6425 in 16 bits,
        // inverted 59110. The factor 257 takes 255 to 65535.
        const uint32_t mean = sums[2 - c] / 4;  // permuted BGR
        // Samples of 16 bits stand in the row with their high byte first.
        const uint32_t v = (uint32_t(rows[2 * c]) << 8) | rows[2 * c + 1];
        EXPECT_EQ(v, 65535 - mean * 257) << c;
    }

    // A raw image as the source.
    shared_ptr<IImageFrameWriter> writer;
    shared_ptr<IDOMRawImage> raw = IDOMRawImage::create(m_session, writer, rgb(), 4, 2, 8, 96, 96, 0, nullptr, nullptr);
    const Bytes pixels = pattern(24, 3);
    writeRows(*writer, pixels, 12, 2);
    writer.reset();
    shared_ptr<IDOMFilteredImage> cropped =
        IDOMFilteredImage::createWithFilter(f(), raw, IDOMImageCropperFilter::create(f(), RectTmpl<int32_t>(3, 1, 1, 1)));
    // The crop is the single pixel at column 3 of row 1: 12 bytes for the first row and 3 * 3
    // within the second give offset 21, the last three bytes.
    EXPECT_EQ(readAllRows(*cropped->getImageFrame(f())), Bytes(pixels.begin() + 21, pixels.end()));
}

// A filter whose frame is another image's (held without a reference).
class CReachBack : public IDOMImageFilter {
public:
    CClassID getClassID() const override { return CClassID(0x52454143, 1, 2, 3); }
    bool init(const CClassParams&) override { return true; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    // The frame passed in is ignored. Asking the image for a new frame runs the image's filters
    // again, this one included, when the filter is in that image's own list.
    shared_ptr<IImageFrame> createFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>&) override {
        ++calls;
        return image->getImageFrame(factory);
    }
    uint64_t computeFilterHash() const override { return 1; }
    // Must be set before the first createFrame, and the image must outlive the calls. A counted
    // reference would close a cycle between image and filter that would keep both alive.
    IDOMImage* image = nullptr;
    int calls = 0;
};

TEST_F(RawTest, FilteredDecoderRefusals) {
    shared_ptr<IDOMImage> source = trivialImage(gray(), 2, 1, 8, 0, {1, 2});
    IDOMFilteredImage::Data record;
    record.source = source;
    shared_ptr<IImageDecoder> decoder;
    CFilteredImageDecoder::create(decoder, f(), record, nullptr);
    EXPECT_EQ(decoder->getNumFrames(), 1u);
    // The index goes to the source's decoder, which takes only 0.
    shared_ptr<IImageFrame> frame;
    expectError([&] { decoder->getFrame(frame, 1); }, KPL_ERR_BAD_ARGUMENTS);
    record.filters.push_back(nullptr);
    CFilteredImageDecoder::create(decoder, f(), record, nullptr);
    // Creating the decoder with a null filter in the list succeeds; the entry is refused when a
    // frame is asked for.
    expectError([&] { decoder->getFrame(frame, 0); }, KPL_ERR_INVALID_IMAGE,
                "Encountered a NULL image filter in our filter list");
    IDOMFilteredImage::Data empty;
    // A record without a source is refused at creation, unlike the null filter.
    expectError([&] { CFilteredImageDecoder::create(decoder, f(), empty, nullptr); }, KPL_ERR_IMAGE_DECODE);
    CFilteredImageDecoder::create(decoder, nullptr, record, nullptr);
    // The record still holds the null filter, but the error is the decoding one, so the missing
    // factory is noticed first. Creation accepts it.
    expectError([&] { decoder->getFrame(frame, 0); }, KPL_ERR_IMAGE_DECODE);

    // An image that reaches itself through a filter (as a matte remover whose
    // mask is the image would) fails instead of recursing without end.
    shared_ptr<IDOMFilteredImage> loop = IDOMFilteredImage::create(f(), source, {});
    shared_ptr<CReachBack> back = makeObject<CReachBack>();
    // The image has to exist before the filter can point to it, so the filter is appended
    // afterwards.
    back->image = loop.get();
    loop->appendFilter(back);
    expectError([&] { loop->getImageFrame(f()); }, KPL_ERR_IMAGE_DECODE, "Filtered images nested too deeply");
    // The count goes up before the image is asked again, so 64 nested levels ran the filter and
    // the request made by the last of them was refused.
    EXPECT_EQ(back->calls, 64);
}

}  // namespace
}  // namespace KPL
