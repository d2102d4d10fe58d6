// The bleeder: the source grown by a bleed width on every side, the border
// repeating the edge pixels outward (corners take the corner pixel). Every
// depth and every channel, the extra one included, go through the packed
// sample reader and writer alike.
#include <vector>

#include "imagefilterframes.h"
#include "kplbitsamples.h"
#include "kplbuffer.h"
#include "kplimagefilter.h"
#include "packcommon.h"

namespace KPL {

namespace {

// Produces an enlarged frame row by row while holding a single source row in memory. setUp checks
// the grown size and allocates m_line for that row and m_pixel for one pixel. readScanLine uses
// m_rowsProduced to decide whether the next output row needs a new source row or repeats the one
// in m_line, then widens it from the packed samples. Rows therefore have to be read from top to
// bottom.
constexpr const char* kPlace = "common\\libpack\\imagebleederfilterpack";

class CImageBleederFilterClassParams : public CImageFilterClassParams {
public:
    CImageBleederFilterClassParams(IKPLClassFactory* f, shared_ptr<IImageFrame> s, uint32_t b)
        : CImageFilterClassParams(f, std::move(s)), bleed(b) {}
    uint32_t bleed = 0;
};

class CImageBleederFilter : public CImageFilterFrame {
public:
    CClassID getClassID() const override { return CClassID(0x96ccb135, 0x171f4482, 0xabdb2f05, 0xfea09502); }

    // The 32-bit sum cannot wrap, because setUp refuses a grown width or height above 0xFFFFFFFF.
    // A width of 100 with a bleed of 3 gives 106.
    uint32_t getWidth() const override { return source()->getWidth() + 2 * m_bleed; }
    uint32_t getHeight() const override { return source()->getHeight() + 2 * m_bleed; }
    uint32_t getRawBytesPerRow() const override {
        return uint32_t(imageScanLineSize(getWidth(), m_channels, getBPC()));
    }
    bool isRandomAccess() const override {
        source();
        return false;
    }

    void readScanLine(uint8_t* buffer, uint64_t size) override {
        if (!buffer) Pack::fail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (!hasSource()) Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
        Pack::checkRowBuffer(buffer, size, getRawBytesPerRow(), kPlace, __LINE__);
        const uint32_t w = source()->getWidth(), h = source()->getHeight();
        const uint64_t total = uint64_t(h) + 2 * uint64_t(m_bleed);
        const uint32_t r = m_rowsProduced;
        // With h = 4 and a bleed of 2, total is 8 and the source is read at r = 0, 3, 4 and 5,
        // once per source row. Rows 1 and 2 reuse source row 0 still held in m_line, and rows 6
        // and 7 reuse source row 3.
        if (r >= total) Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
        // Output rows 0 to b show source row 0, the last b + 1 the last source row.
        if ((r == 0 || r > m_bleed) && r < total - m_bleed) source()->readScanLine(m_line.data(), m_line.length());
        // Advanced only after the source read has returned, so a read that throws leaves the row
        // position unchanged.
        m_rowsProduced = r + 1;
        // Puts the reader back at the start of m_line, which a border row needs because the
        // previous output row has already read through it.
        m_reader->setBuffer(m_line.data());
        m_writer->setBuffer(buffer);
        uint16_t* pixel = m_pixel.data();
        // A single pixel is both the left and the right edge, so it is read once and written 2b +
        // 1 times. The other branch reads two edge pixels, and its w - 2 would wrap around for a
        // width of 1.
        if (w == 1) {
            m_reader->readSamples(pixel, m_channels);
            for (uint32_t i = 0; i < 2 * m_bleed + 1; ++i) m_writer->writeSamples(pixel, m_channels);
        } else {
            m_reader->readSamples(pixel, m_channels);
            for (uint32_t i = 0; i <= m_bleed; ++i) m_writer->writeSamples(pixel, m_channels);
            // Samples between the two edge pixels, zero for a width of 2. Each edge pixel is
            // written b + 1 times, itself included: w = 5 and a bleed of 2 give 3 + 3 + 3 = 9
            // pixels, which is w + 2b.
            const uint64_t middle = uint64_t(w - 2) * m_channels;
            for (uint64_t i = 0; i < middle; ++i) {
                uint16_t v;
                m_reader->readSample(v);
                m_writer->writeSample(v);
            }
            m_reader->readSamples(pixel, m_channels);
            for (uint32_t i = 0; i <= m_bleed; ++i) m_writer->writeSamples(pixel, m_channels);
        }
        m_writer->flush();
    }

protected:
    const CImageFilterClassParams* castRecord(const CClassParams& record) const override {
        return dynamic_cast<const CImageBleederFilterClassParams*>(&record);
    }
    bool setUp(const CImageFilterClassParams& params) override {
        const auto& record = static_cast<const CImageBleederFilterClassParams&>(params);
        const shared_ptr<IImageFrame>& s = record.source;
        m_bleed = record.bleed;
        const uint8_t bits = s->getBPC();
        if (bits == 0) return false;
        if (!IBitSampleReader::create(bits, m_reader) || !IBitSampleWriter::create(bits, m_writer)) return false;
        m_channels = s->getNumChannels();
        if (m_channels == 0) return false;
        // The grown frame must still be a frame: sizes in 32 bits, rows within the limits.
        const uint64_t width = uint64_t(s->getWidth()) + 2 * uint64_t(m_bleed);
        // Both sums are widened to 64 bits first, so that an overflow of 32 bits shows up in the
        // test below instead of wrapping past it. A zero width is refused there too, as it has no
        // edge pixel to repeat.
        const uint64_t height = uint64_t(s->getHeight()) + 2 * uint64_t(m_bleed);
        if (s->getWidth() == 0 || width > 0xFFFFFFFFu || height > 0xFFFFFFFFu || !Pack::rowFits(width, m_channels, bits) ||
            !Pack::sourceRowsFit(*s, m_channels))
            return false;
        m_pixel.assign(m_channels, 0);
        const uint32_t row = s->getRawBytesPerRow();
        if (row == 0) return false;
        m_line.resize(row);
        m_line.zero();
        m_rowsProduced = 0;
        return true;
    }
    const char* initName() const override { return "KPL::CImageBleederFilter::init"; }
    const char* noSourceText() const override { return "Image bleeder frame has no source frame"; }
    const char* errorPlace() const override { return kPlace; }

private:
    uint8_t m_channels = 0;
    uint32_t m_rowsProduced = 0;
    uint32_t m_bleed = 0;
    shared_ptr<IBitSampleReader> m_reader;
    shared_ptr<IBitSampleWriter> m_writer;
    CKPLBuffer m_line;
    std::vector<uint16_t> m_pixel;
};

}  // namespace

bool createImageBleederImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                  shared_ptr<IImageFrame>& out, uint16_t bleed) {
    // The 16-bit bleed limits the growth to 2 * 65535 = 131070 pixels in either direction. A bleed
    // of 0 still makes a frame, which then reads one source row for each output row.
    CImageBleederFilterClassParams record(factory, source, bleed);
    return createFilterFrame<CImageBleederFilter>("KPL::createImageBleederImageFrame", record, out);
}

}  // namespace KPL
