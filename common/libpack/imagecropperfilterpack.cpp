// The cropper: a rectangle of the source. Rows above it are skipped on the
// source at the first read, rows below it are never read; each row is cut to
// the rectangle's columns (one copy at 8 and 16 bits, else the samples up to
// its right edge are unpacked and the wanted ones packed again).
#include <cstring>
#include <vector>

#include "imagefilterframes.h"
#include "kplbitsamples.h"
#include "kplbuffer.h"
#include "kplimagefilter.h"
#include "packcommon.h"

namespace KPL {

namespace {

// Presents a rectangle of a source frame as a frame of its own. setUp checks the rectangle against
// the source and stores it, but neither moves the source nor allocates row buffers. The first
// readScanLine or skipScanLines does both through prepare, and from then on the source stands
// m_rows rows below the rectangle's top. Both methods advance m_rows along with the source, so the
// source must not be read or skipped by anyone else in between.
constexpr const char* kPlace = "common\\libpack\\imagecropperfilterpack";
constexpr const char* kNoSource = "Image cropper filter frame has no source frame";

class CImageCropperFilterClassParams : public CImageFilterClassParams {
public:
    CImageCropperFilterClassParams(IKPLClassFactory* f, shared_ptr<IImageFrame> s, const IDOMImageCropperFilter::Data& d)
        : CImageFilterClassParams(f, std::move(s)), x(d.x), y(d.y), width(d.width), height(d.height) {}
    // In source pixels, counted from the source's first column and row. The values are signed as
    // they come from the settings; setUp refuses negative positions and empty sizes before it
    // turns them into unsigned numbers.
    int32_t x = 0, y = 0, width = 0, height = 0;
};

class CImageCropperFilter : public CImageFilterFrame {
public:
    CClassID getClassID() const override { return CClassID(0xa0e37b48, 0xf6ec4006, 0x95934068, 0xc6e7c009); }

    uint32_t getWidth() const override {
        source();
        return m_width;
    }
    uint32_t getHeight() const override {
        source();
        return m_height;
    }
    uint8_t getBPC() const override {
        source();
        return m_bits;
    }
    uint32_t getRawBytesPerRow() const override {
        source();
        return uint32_t(imageScanLineSize(m_width, m_channels, m_bits));
    }

    void readScanLine(uint8_t* buffer, uint64_t size) override {
        if (!buffer) Pack::fail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        prepare();
        const uint32_t rowBytes = getRawBytesPerRow();
        Pack::checkRowBuffer(buffer, size, rowBytes, kPlace, __LINE__);
        // Ends the frame at the rectangle's last row, even where the source has more rows below
        // it.
        if (m_rows >= m_height) Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
        source()->readScanLine(m_row.data(), m_row.length());
        if (m_bits == 8 || m_bits == 16) {
            // Whole bytes per sample, so the left edge is a byte offset: x = 10 with 3 channels at
            // 16 bits starts at 10 * 3 * 16 / 8 = 60.
            std::memcpy(buffer, m_row.data() + size_t(m_x) * m_channels * m_bits / 8, rowBytes);
        } else {
            // At other depths the left edge can fall inside a byte. With x = 5, width 3 and one
            // 1-bit channel, 8 samples are unpacked, the first 5 are passed over and the last 3
            // are packed from the top of the buffer's first byte.
            const size_t before = size_t(m_x) * m_channels;
            if (!m_reader || !m_writer || m_samples.size() != before + size_t(m_width) * m_channels)
                Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Missing bit reader or writer");
            m_reader->setBuffer(m_row.data());
            m_reader->readSamples(m_samples.data(), uint32_t(m_samples.size()));
            m_writer->setBuffer(buffer);
            m_writer->writeSamples(m_samples.data() + before, m_width * m_channels);
            m_writer->flush();
        }
        // Counted only once the row has been delivered.
        ++m_rows;
    }
    void skipScanLines(uint32_t count) override {
        prepare();
        // The 64-bit sum cannot wrap, and the stored count stops at the 32-bit maximum. It is
        // stored before the check, so after a skip past the end later reads fail too. Skipping
        // exactly to the end is allowed: 4 rows read of 10, then a skip of 6.
        const uint64_t rows = uint64_t(m_rows) + count;
        m_rows = uint32_t(std::min<uint64_t>(rows, 0xFFFFFFFFu));
        if (rows > m_height) Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
        source()->skipScanLines(count);
    }

protected:
    const CImageFilterClassParams* castRecord(const CClassParams& record) const override {
        return dynamic_cast<const CImageCropperFilterClassParams*>(&record);
    }
    bool setUp(const CImageFilterClassParams& params) override {
        const auto& r = static_cast<const CImageCropperFilterClassParams&>(params);
        const shared_ptr<IImageFrame>& s = r.source;
        if (r.x < 0 || r.width <= 0 || r.y < 0 || r.height <= 0) return false;
        // Added in 64 bits, as the sum of two large int32_t values would overflow. A rectangle may
        // touch the edge: in a source 100 wide, x = 90 with width 10 passes and x = 91 does not.
        if (uint64_t(uint32_t(r.x)) + uint32_t(r.width) > s->getWidth() ||
            uint64_t(uint32_t(r.y)) + uint32_t(r.height) > s->getHeight())
            return false;
        m_bits = s->getBPC();
        m_width = uint32_t(r.width);
        m_height = uint32_t(r.height);
        m_channels = s->getNumChannels();
        m_x = uint32_t(r.x);
        m_y = uint32_t(r.y);
        if (!Pack::sourceRowsFit(*s, m_channels)) return false;
        m_prepared = false;
        m_rows = 0;
        return true;
    }
    // A record without source or factory is refused without a warning.
    bool refuseMissingSourceOrFactory(const CImageFilterClassParams&) const override { return false; }
    const char* initName() const override { return "KPL::CImageCropperFilter::init"; }
    const char* noSourceText() const override { return kNoSource; }
    const char* errorPlace() const override { return kPlace; }

private:
    // Done once, at the first read or skip: buffers, and the source on row y.
    void prepare() {
        if (!hasSource()) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, kNoSource);
        // The source check above runs on each call, the rest only once; a second pass would skip
        // another y rows.
        if (m_prepared) return;
        m_row.resize(source()->getRawBytesPerRow());
        m_row.zero();
        if (m_bits != 8 && m_bits != 16) {
            // Holds the samples from column 0 up to the right edge, not just the wanted ones,
            // because the reader starts at the row's first bit.
            m_samples.assign((size_t(m_x) + m_width) * m_channels, 0);
            if (!IBitSampleReader::create(m_bits, m_reader) || !IBitSampleWriter::create(m_bits, m_writer))
                Pack::fail(KPL_ERR_GENERAL, kPlace, __LINE__, "Could not allocate bit reader/writer for image cropper filter");
        }
        source()->skipScanLines(m_y);
        m_rows = 0;
        // Set last, so that a failure on the way does not leave the frame marked as ready.
        m_prepared = true;
    }

    uint8_t m_bits = 0;
    uint32_t m_width = 0, m_height = 0;
    uint32_t m_channels = 0;
    uint32_t m_x = 0, m_y = 0;
    bool m_prepared = false;
    uint32_t m_rows = 0;
    CKPLBuffer m_row;
    std::vector<uint16_t> m_samples;
    shared_ptr<IBitSampleReader> m_reader;
    shared_ptr<IBitSampleWriter> m_writer;
};

}  // namespace

bool createCropperImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                             shared_ptr<IImageFrame>& out, const IDOMImageCropperFilter::Data& settings) {
    CImageCropperFilterClassParams record(factory, source, settings);
    return createFilterFrame<CImageCropperFilter>("KPL::createCropperImageFrame", record, out);
}

}  // namespace KPL
