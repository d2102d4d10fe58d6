// The PDF, cached and trivial image decoders. The SDK root object's image
// services are a double here: a class factory that forwards to the test's
// factory and hands out decompressors and cached copies of its own.
#include <cstring>

#include "cachedpack.h"
#include "domderivedimages.h"
#include "dompdfimage.h"
#include "packtest.h"
#include "pdfpack.h"
#include "trivialpack.h"
#include "tulnimageservices.h"

namespace KPL {
namespace {

using namespace packtest;

// Decoded samples held as they are given.
class CDecompressor : public TulnOrvo::IPDFImageDecompressor {
public:
    CDecompressor(IKPLClassFactory* f, shared_ptr<IDOMColorSpace> space, uint8_t bpc, Bytes colour, Bytes alpha = {})
        : m_factory(f), m_space(std::move(space)), m_bpc(bpc), m_colour(std::move(colour)), m_alpha(std::move(alpha)) {}
    void addRef() const noexcept override { ++m_count; }
    bool release() const noexcept override {
        if (--m_count == 0) delete this;
        return true;
    }
    int32_t getRefCount() const noexcept override { return m_count; }

    shared_ptr<IInputStream> getDecodedStream() override {
        if (corruptFlate) {
            const Bytes garbage = {0x78, 0x9c, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
            return IInputStream::createFromFlateCompressed(m_factory, memoryInput(m_factory, garbage));
        }
        return memoryInput(m_factory, m_colour);
    }
    shared_ptr<IInputStream> getSoftMaskStream() override { return memoryInput(m_factory, m_alpha); }
    uint32_t getScanLineSize() override { return 0; }
    uint8_t getBitsPerComponent() override { return m_bpc; }
    shared_ptr<IDOMColorSpace> getColorSpace() override { return m_space; }
    uint32_t getDecodedRowCount(bool& first) override {
        first = false;
        return decodedRows;
    }

    bool corruptFlate = false;
    uint32_t decodedRows = 0;

private:
    mutable int32_t m_count = 0;
    IKPLClassFactory* m_factory;
    shared_ptr<IDOMColorSpace> m_space;
    uint8_t m_bpc;
    Bytes m_colour, m_alpha;
};

// Rows of a source kept once, whoever reads them.
class CCachedCopy : public TulnOrvo::ICachedImage {
public:
    CCachedCopy(IKPLClassFactory* f, const shared_ptr<IDOMImage>& source) {
        shared_ptr<IImageFrame> frame = source->getImageFrame(f);
        m_rowBytes = frame->getRawBytesPerRow();
        m_rows = readAllRows(*frame);
    }
    void addRef() const noexcept override { ++m_count; }
    bool release() const noexcept override {
        if (--m_count == 0) delete this;
        return true;
    }
    int32_t getRefCount() const noexcept override { return m_count; }
    void readScanLine(uint32_t row, uint8_t* buffer, uint64_t size) override {
        rowsAsked.push_back(row);
        if (size < m_rowBytes) throwKPLError(KPL_ERR_BAD_ARGUMENTS, "test", __LINE__);
        std::memcpy(buffer, m_rows.data() + size_t(row) * m_rowBytes, m_rowBytes);
    }
    std::vector<uint32_t> rowsAsked;

private:
    mutable int32_t m_count = 0;
    uint32_t m_rowBytes = 0;
    Bytes m_rows;
};

class CRoot : public IKPLClassFactory, public TulnOrvo::IImageCacheProvider {
public:
    explicit CRoot(IKPLClassFactory* real) : m_real(real) {}
    bool registerClass(const CClassID& id, KPLCreatorFn creator) override { return m_real->registerClass(id, creator); }
    void setDefaultCreator(KPLCreatorFn creator) override { m_real->setDefaultCreator(creator); }
    bool registerClassName(std::string_view name, const CClassID& id) override {
        return m_real->registerClassName(name, id);
    }
    bool getClassIDFromName(std::string_view name, CClassID& out) const override {
        return m_real->getClassIDFromName(name, out);
    }
    bool createInstance(shared_ptr<IKPLObject>& out, const CClassID& id, const CClassParams* record) override {
        return m_real->createInstance(out, id, record, this);
    }
    void registerSharedClass(const CClassID& id) override { m_real->registerSharedClass(id); }
    void setSharedInstance(const CClassID& id, const shared_ptr<IKPLObject>& object) override {
        m_real->setSharedInstance(id, object);
    }
    bool getSharedInstance(shared_ptr<IKPLObject>& out, const CClassID& id) override {
        return m_real->getSharedInstance(out, id);
    }

    shared_ptr<TulnOrvo::IPDFImageDecompressor> getPDFImageDecompressor(const IDOMPDFImage::Data& record) override {
        ++decompressorsAsked;
        lastRecord = record;
        return decompressor;
    }
    shared_ptr<TulnOrvo::ICachedImage> getCachedImage(uint64_t key, const shared_ptr<IDOMImage>& source,
                                                      bool cacheImmediately) override {
        keysAsked.push_back(key);
        lastImmediately = cacheImmediately;
        if (!giveCopies) return nullptr;
        if (!copy) copy = makeObject<CCachedCopy>(this, source);
        return copy;
    }

    shared_ptr<CDecompressor> decompressor;
    int decompressorsAsked = 0;
    IDOMPDFImage::Data lastRecord;
    bool giveCopies = true;
    shared_ptr<CCachedCopy> copy;
    std::vector<uint64_t> keysAsked;
    bool lastImmediately = false;

private:
    IKPLClassFactory* m_real;
};

class DecoderTest : public PackTest {
protected:
    DecoderTest() : m_root(makeObject<CRoot>(f())) {}
    IKPLClassFactory* root() const { return m_root.get(); }
    // A PDF image over a stream (its bytes are not read: the decompressor gives the samples).
    shared_ptr<IDOMPDFImage> pdfImage(uint32_t width, uint32_t height, uint8_t bpc, shared_ptr<IDOMColorSpace> space,
                                      int32_t filter = eDITFlate, CKPLVector<float> decode = {},
                                      CKPLVector<uint16_t> key = {}, int32_t smask = 0) {
        return IDOMPDFImage::createFromFilterList(
            f(), memoryInput(f(), Bytes{1, 2, 3}), filter, IDOMPDFImage::FlateLZWParams::create(1, 1, 8, 1, 1),
            std::move(space), width, height, bpc, decode, key, smask, false, this);
    }
    void samples(shared_ptr<IDOMColorSpace> space, uint8_t bpc, Bytes colour, Bytes alpha = {}) {
        m_root->decompressor = makeObject<CDecompressor>(f(), std::move(space), bpc, std::move(colour), std::move(alpha));
    }

    shared_ptr<CRoot> m_root;
};

// --- PDF images ----------------------------------------------------------------------------------

TEST_F(DecoderTest, PDFFramesReadTheDecompressorsRows) {
    const Bytes rows = pattern(4 * 3 * 3);
    samples(rgb(), 8, rows);
    shared_ptr<IDOMPDFImage> image = pdfImage(4, 3, 8, rgb());
    shared_ptr<IImageFrame> frame = image->getImageFrame(root());
    EXPECT_EQ(m_root->decompressorsAsked, 1);
    EXPECT_NE(m_root->lastRecord.uniqueId, 0u);
    EXPECT_EQ(m_root->lastRecord.sourceReference, this);
    EXPECT_NE(m_root->lastRecord.streamHash, 0u);  // hashed before the decoder was made
    EXPECT_EQ(frame->getWidth(), 4u);
    EXPECT_EQ(frame->getBPC(), 8);
    EXPECT_EQ(frame->getXResolution(), 96.0);
    EXPECT_EQ(frame->getRawBytesPerRow(), 12u);
    EXPECT_TRUE(frame->isRandomAccess());
    EXPECT_EQ(readAllRows(*frame), rows);
    Bytes row(12);
    expectError([&] { frame->readScanLine(row.data(), row.size()); }, KPL_ERR_UNDEFINED);  // past the height

    // The factory must provide the image services.
    expectError([&] { image->getImageFrame(f()); }, KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<IImageDecoder> decoder = image->getImageDecoder(root(), image->getImageProperties());
    shared_ptr<IImageFrame> other;
    expectError([&] { decoder->getFrame(other, 1); }, KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(DecoderTest, PDFFramesOfShortOrCorruptData) {
    // Data ending early: the rows past it repeat the last whole row.
    samples(gray(), 8, {1, 2, 3, 4, 5});
    shared_ptr<IImageFrame> frame = pdfImage(3, 3, 8, gray())->getImageFrame(root());
    EXPECT_EQ(readAllRows(*frame), (Bytes{1, 2, 3, 1, 2, 3, 1, 2, 3}));
    // Before any whole row: zero bytes.
    samples(gray(), 8, {1, 2});
    frame = pdfImage(3, 2, 8, gray())->getImageFrame(root());
    EXPECT_EQ(readAllRows(*frame), (Bytes{0, 0, 0, 0, 0, 0}));
    // Corrupt Flate data gives zero rows, not an error.
    samples(gray(), 8, {});
    m_root->decompressor->corruptFlate = true;
    frame = pdfImage(2, 1, 8, gray())->getImageFrame(root());
    Bytes row = {9, 9};
    frame->readScanLine(row.data(), row.size());
    EXPECT_EQ(row, (Bytes{0, 0}));
    // A short buffer raises 99 and fails the frame for good.
    samples(gray(), 8, {1, 2, 3, 4});
    frame = pdfImage(2, 2, 8, gray())->getImageFrame(root());
    expectError([&] { frame->readScanLine(row.data(), 1); }, KPL_ERR_GENERAL,
                "Buffer passed to readScanLine is not large enough for the image data");
    expectError([&] { frame->readScanLine(row.data(), row.size()); }, KPL_ERR_IMAGE_DECODE);
}

TEST_F(DecoderTest, PDFFramesOfJPXAndAlpha) {
    // JPX data without a colour space or depth takes the decompressor's.
    samples(rgb(), 8, pattern(6));
    shared_ptr<IImageFrame> frame = pdfImage(2, 1, 0, nullptr, eDITJPX)->getImageFrame(root());
    EXPECT_EQ(frame->getColorSpace().get(), rgb().get());
    EXPECT_EQ(frame->getBPC(), 8);
    // A DCT image of depth 0 is refused.
    expectError([&] { pdfImage(2, 1, 0, rgb(), eDITDCT)->getImageFrame(root()); }, KPL_ERR_UNDEFINED);
    // The JPX alpha is interleaved after each pixel's colour.
    samples(gray(), 8, {10, 20, 30}, {1, 2, 3});
    frame = pdfImage(3, 1, 8, gray(), eDITJPX, {}, {}, 1)->getImageFrame(root());
    EXPECT_EQ(frame->getExtraChannelType(), 1);
    EXPECT_EQ(readAllRows(*frame), (Bytes{10, 1, 20, 2, 30, 3}));
    samples(gray(), 16, {0, 10, 0, 20}, {0xFF, 0xFE, 0xFF, 0xFD});
    frame = pdfImage(2, 1, 16, gray(), eDITJPX, {}, {}, 2)->getImageFrame(root());
    EXPECT_EQ(frame->getExtraChannelType(), 2);
    EXPECT_EQ(readAllRows(*frame), (Bytes{0, 10, 0xFF, 0xFE, 0, 20, 0xFF, 0xFD}));
    // Other depths with alpha initialise, and every read fails.
    samples(gray(), 4, {0x12}, {0x34});
    frame = pdfImage(2, 1, 4, gray(), eDITJPX, {}, {}, 1)->getImageFrame(root());
    Bytes row(2);
    expectError([&] { frame->readScanLine(row.data(), row.size()); }, KPL_ERR_IMAGE_DECODE);
    expectError([&] { frame->readScanLine(row.data(), row.size()); }, KPL_ERR_IMAGE_DECODE);
}

TEST_F(DecoderTest, PDFFramesApplyTheColourKeyBeforeTheDecodeArray) {
    // Gray samples 0, 5, 9: the key [5 9] masks the last two; then Decode [1 0] inverts.
    samples(gray(), 8, {0, 5, 9});
    shared_ptr<IImageFrame> frame = pdfImage(3, 1, 8, gray(), eDITFlate, {1, 0}, {5, 9})->getImageFrame(root());
    EXPECT_EQ(frame->getExtraChannelType(), 3);
    EXPECT_EQ(readAllRows(*frame), (Bytes{255, 255, 250, 0, 246, 0}));
}

TEST_F(DecoderTest, PDFFramesSkip) {
    const Bytes rows = pattern(2 * 5);
    samples(gray(), 8, rows);
    shared_ptr<IImageFrame> frame = pdfImage(2, 5, 8, gray())->getImageFrame(root());
    frame->skipScanLines(3);
    Bytes row(2);
    frame->readScanLine(row.data(), row.size());
    EXPECT_EQ(row, Bytes(rows.begin() + 6, rows.begin() + 8));
    expectError([&] { frame->skipScanLines(2); }, KPL_ERR_UNDEFINED);
}

// --- Cached images -------------------------------------------------------------------------------

// The record of a cached image over an 8-bit one-channel source at 96 dpi.
IDOMCachedImage::Data grayCachedRecord(const shared_ptr<IDOMImage>& source, const shared_ptr<IDOMColorSpace>& gray,
                                       uint32_t width, uint32_t height) {
    IDOMCachedImage::Data record;
    record.width = width;
    record.height = height;
    record.bitsPerComponent = 8;
    record.colorSpace = gray;
    record.xResolution = record.yResolution = 96;
    record.rowBytes = width;
    record.source = source;
    return record;
}

TEST_F(DecoderTest, CachedImagesReadTheCopyOnce) {
    const Bytes rows = pattern(4 * 6);
    shared_ptr<IDOMImage> source =
        IDOMTrivialImage::create(f(), gray(), 4, 6, 4, 8, rows.data(), rows.size(), 0, eDITRaw);
    shared_ptr<IDOMCachedImage> cached = IDOMCachedImage::create(root(), source, true, true);
    // Two readers of the image: both served from the one copy.
    for (int reader = 0; reader < 2; ++reader) {
        shared_ptr<IImageFrame> frame = cached->getImageFrame(root());
        EXPECT_EQ(readAllRows(*frame), rows);
        EXPECT_TRUE(frame->isRandomAccess());
    }
    ASSERT_TRUE(m_root->copy);
    EXPECT_EQ(m_root->keysAsked.size(), 2u);
    EXPECT_EQ(m_root->keysAsked[0], m_root->keysAsked[1]);
    EXPECT_TRUE(m_root->lastImmediately);
    EXPECT_EQ(m_root->copy->rowsAsked.size(), 12u);

    // Skipping then reading takes the row after the skipped ones from the copy.
    shared_ptr<IImageFrame> frame = cached->getImageFrame(root());
    frame->skipScanLines(5);
    Bytes row(4);
    frame->readScanLine(row.data(), row.size());
    EXPECT_EQ(m_root->copy->rowsAsked.back(), 5u);
    EXPECT_EQ(row, Bytes(rows.begin() + 20, rows.end()));
}

TEST_F(DecoderTest, CachedImagesWithoutAKeyReadTheSource) {
    const Bytes rows = pattern(3 * 2);
    shared_ptr<IDOMImage> source =
        IDOMTrivialImage::create(f(), gray(), 3, 2, 3, 8, rows.data(), rows.size(), 0, eDITRaw);
    shared_ptr<IDOMCachedImage> cached = IDOMCachedImage::create(root(), source, false, false);
    shared_ptr<IImageFrame> frame = cached->getImageFrame(root());
    EXPECT_EQ(frame->getWidth(), 3u);
    EXPECT_EQ(readAllRows(*frame), rows);
    EXPECT_TRUE(m_root->keysAsked.empty());
    // The reader needs the root object: the decoder's frame is refused, and the
    // image itself names the root object before it asks.
    shared_ptr<IImageDecoder> decoder;
    shared_ptr<IImageFrame> plain;
    CCachedImageDecoder::create(decoder, f(), grayCachedRecord(source, gray(), 3, 2), nullptr);
    expectError([&] { decoder->getFrame(plain, 0); }, KPL_ERR_IMAGE_DECODE);
    expectError([&] { cached->getImageFrame(f()); }, KPL_ERR_GENERAL,
                "IDOMCachedImage requires an instance of ITulnOrvo to be provided as the factory");
}

TEST_F(DecoderTest, CachedImagesCheckTheirRecordAndTheSource) {
    const Bytes rows = pattern(4 * 2);
    shared_ptr<IDOMImage> source =
        IDOMTrivialImage::create(f(), gray(), 4, 2, 4, 8, rows.data(), rows.size(), 0, eDITRaw);
    const IDOMCachedImage::Data record = grayCachedRecord(source, gray(), 4, 2);
    shared_ptr<IImageDecoder> decoder;
    shared_ptr<IImageFrame> frame;
    // A depth of 3 or a row too short for the pixels: no frame.
    for (auto change : {std::function<void(IDOMCachedImage::Data&)>([](auto& r) { r.bitsPerComponent = 3; }),
                        std::function<void(IDOMCachedImage::Data&)>([](auto& r) { r.rowBytes = 3; })}) {
        IDOMCachedImage::Data bad = record;
        change(bad);
        CCachedImageDecoder::create(decoder, root(), bad, nullptr);
        expectError([&] { decoder->getFrame(frame, 0); }, KPL_ERR_IMAGE_DECODE);
    }
    // Geometry is answered without the source; a changed source fails the first row.
    IDOMCachedImage::Data wider = record;
    wider.width = 5;
    wider.rowBytes = 5;
    CCachedImageDecoder::create(decoder, root(), wider, nullptr);
    decoder->getFrame(frame, 0);
    EXPECT_EQ(frame->getWidth(), 5u);
    EXPECT_EQ(frame->getRawBytesPerRow(), 5u);
    Bytes row(5);
    expectError([&] { frame->readScanLine(row.data(), row.size()); }, KPL_ERR_IMAGE_DECODE,
                "Source image details do not match cached details");
}

// --- Trivial images -------------------------------------------------------------------------------

TEST_F(DecoderTest, TrivialImagesServeTheirRows) {
    // 10 x 3 gray with a stride of 12: the 2 bytes after each row's pixels come too.
    const Bytes samples = pattern(36);
    shared_ptr<IDOMTrivialImage> image =
        IDOMTrivialImage::create(f(), gray(), 10, 3, 12, 8, samples.data(), samples.size(), 0, eDITNone);
    shared_ptr<IImageFrame> frame = image->getImageFrame(f());
    EXPECT_EQ(frame->getXResolution(), 96.0);
    EXPECT_EQ(frame->getRawBytesPerRow(), 12u);
    EXPECT_TRUE(frame->isRandomAccess());
    EXPECT_EQ(readAllRows(*frame), samples);
    Bytes row(12);
    expectError([&] { frame->readScanLine(row.data(), row.size()); }, KPL_ERR_IMAGE_DECODE,
                "Attempted to read a scanline beyond the end of an image");
    frame = image->getImageFrame(f());
    frame->skipScanLines(3);
    expectError([&] { image->getImageFrame(f())->skipScanLines(4); }, KPL_ERR_IMAGE_DECODE,
                "Attempted to skip beyond the end of an image");
    frame = image->getImageFrame(f());
    expectError([&] { frame->readScanLine(row.data(), 11); }, KPL_ERR_IMAGE_DECODE,
                "Buffer passed to readScanLine is not large enough for the image data");

    // Records the decoder refuses: a 35-byte buffer for 12 x 3, a stride of 9 for 10 RGB pixels.
    IDOMTrivialImage::Data r;
    r.colorSpace = gray();
    r.width = 10;
    r.height = 3;
    r.bitsPerComponent = 8;
    r.rowBytes = 12;
    r.samples.assign(samples.data(), 35);
    shared_ptr<IImageDecoder> decoder;
    CTrivialImageDecoder::create(decoder, f(), r, nullptr);
    shared_ptr<IImageFrame> none;
    expectError([&] { decoder->getFrame(none, 0); }, KPL_ERR_IMAGE_DECODE);
    r.colorSpace = rgb();
    r.rowBytes = 9;
    r.samples.assign(samples.data(), 27);
    CTrivialImageDecoder::create(decoder, f(), r, nullptr);
    expectError([&] { decoder->getFrame(none, 0); }, KPL_ERR_IMAGE_DECODE);
}

}  // namespace
}  // namespace KPL
