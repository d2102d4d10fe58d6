// The colour key: colour-key masking as an explicit mask channel. A pixel
// whose every component lies within its key range is masked out (mask 0).
#include <vector>

#include "imagefilterframes.h"
#include "kplbitsamples.h"
#include "kplbuffer.h"
#include "kplimagefilter.h"
#include "packcommon.h"

namespace KPL {

namespace {

// Appends a mask sample to each pixel of a source row and leaves the colour samples as they are.
// createColourKeyImageFrame puts source and key ranges into a parameter record and passes it to
// createFilterFrame, together with the filter class to use. setUp checks the source and sizes the
// scratch buffers; readScanLine then takes a row from packed source bytes to unpacked samples, to
// samples with mask, to the caller's packed row. The scratch buffers are members that each read
// overwrites, so two reads on one frame must not overlap.
constexpr const char* kPlace = "common\\libpack\\imagecolourkeyfilterpack";

class CImageColourKeyFilterClassParams : public CImageFilterClassParams {
public:
    CImageColourKeyFilterClassParams(IKPLClassFactory* f, shared_ptr<IImageFrame> s, const CKPLVector<uint16_t>& k)
        : CImageFilterClassParams(f, std::move(s)), keys(k) {}
    // Pairs of lowest and highest value in component order, both ends included: {0, 10, 20, 30}
    // keys a first component of 0 to 10 together with a second of 20 to 30.
    CKPLVector<uint16_t> keys;
};

class CImageColourKeyFilter : public CImageFilterFrame {
public:
    CClassID getClassID() const override { return CClassID(0x066c1ce8, 0xbe69460d, 0x902bf7a6, 0x62e734c4); }

    int32_t getExtraChannelType() const override { return eImageExtraChannelMask; }
    // One channel more than the colour samples, at the frame's depth. readScanLine checks the
    // caller's buffer against this size, so it has to match what the writer puts out.
    uint32_t getRawBytesPerRow() const override {
        return uint32_t(imageScanLineSize(getWidth(), m_channels + 1u, getBPC()));
    }
    bool isRandomAccess() const override { return false; }
    void skipScanLines(uint32_t count) override { IImageFrame::skipScanLines(count); }

    void readScanLine(uint8_t* buffer, uint64_t size) override {
        if (!buffer) Pack::fail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (!hasSource()) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, noSourceText());
        Pack::checkRowBuffer(buffer, size, getRawBytesPerRow(), kPlace, __LINE__);
        source()->readScanLine(m_row.data(), m_row.length());
        m_reader->setBuffer(m_row.data());
        m_reader->readSamples(m_in.data(), uint32_t(m_in.size()));
        // The mask value of a pixel that stays visible, all bits set at this depth: 1 at 1 bit, 15
        // at 4 bits, 65535 at 16 bits.
        const uint16_t on = uint16_t((1u << m_bits) - 1);
        const uint32_t n = m_channels;
        const uint16_t* in = m_in.data();
        uint16_t* out = m_out.data();
        // The output gains a sample on every pixel, so the two pointers move at different strides.
        for (uint32_t x = 0; x < m_width; ++x, in += n, out += n + 1) {
            bool outside = false;
            for (uint32_t c = 0; c < n; ++c) {
                out[c] = in[c];
                if (!outside) {
                    // A key shorter than two values a component fails here (17).
                    const uint16_t lo = m_keys[2 * c], hi = m_keys[2 * c + 1];
                    // With a range of 10 to 20, the values 10 and 20 are inside and 21 is outside.
                    // One component outside settles the pixel, so later ones are copied but no
                    // longer compared.
                    outside = in[c] < lo || in[c] > hi;
                }
            }
            out[n] = outside ? on : 0;
        }
        m_writer->setBuffer(buffer);
        m_writer->writeSamples(m_out.data(), uint32_t(m_out.size()));
        m_writer->flush();
    }

protected:
    const CImageFilterClassParams* castRecord(const CClassParams& record) const override {
        return dynamic_cast<const CImageColourKeyFilterClassParams*>(&record);
    }
    bool setUp(const CImageFilterClassParams& params) override {
        const auto& record = static_cast<const CImageColourKeyFilterClassParams&>(params);
        const shared_ptr<IImageFrame>& s = record.source;
        // The mask goes in the slot right after the colour samples, so a source that already has
        // an extra channel is refused.
        if (s->getExtraChannelType() != eImageExtraChannelNone) return false;
        if (record.keys.empty() || record.keys.size() % 2 != 0) return false;
        m_width = s->getWidth();
        m_channels = s->getNumChannels();
        m_bits = s->getBPC();
        // Samples travel as uint16_t, which limits the depth to 16 bits.
        if (m_width == 0 || m_channels == 0 || s->getRawBytesPerRow() == 0 || m_bits == 0 || m_bits > 16) return false;
        // Counted in 64 bits, so that a very wide image is caught by the limit below instead of
        // wrapping to a small buffer size.
        const uint64_t count = uint64_t(m_width) * (m_channels + 1u);
        if (count > Pack::kMaxFilterRowUnits || imageScanLineSize(m_width, m_channels + 1u, m_bits) > Pack::kMaxFilterRowUnits)
            return false;
        if (!IBitSampleReader::create(m_bits, m_reader) || !IBitSampleWriter::create(m_bits, m_writer)) return false;
        m_row.resize(s->getRawBytesPerRow());
        m_row.zero();
        m_in.assign(size_t(m_width) * m_channels, 0);
        m_out.assign(size_t(count), 0);
        m_keys = record.keys;
        return true;
    }
    // A record without source or factory is refused without a warning.
    bool refuseMissingSourceOrFactory(const CImageFilterClassParams&) const override { return false; }
    const char* initName() const override { return "KPL::CImageColourKeyFilter::init"; }
    const char* noSourceText() const override { return "Image color key filter frame has no source frame"; }
    const char* errorPlace() const override { return kPlace; }

private:
    CKPLVector<uint16_t> m_keys;
    CKPLBuffer m_row;
    std::vector<uint16_t> m_in, m_out;
    shared_ptr<IBitSampleReader> m_reader;
    shared_ptr<IBitSampleWriter> m_writer;
    uint32_t m_width = 0;
    uint32_t m_channels = 0;
    uint8_t m_bits = 8;
};

}  // namespace

bool createColourKeyImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                               shared_ptr<IImageFrame>& out, const IDOMImageColorKeyFilter::Data& settings) {
    CImageColourKeyFilterClassParams record(factory, source, settings.keyRanges);
    return createFilterFrame<CImageColourKeyFilter>("KPL::createColourKeyImageFrame", record, out);
}

}  // namespace KPL
