// The permute filter: each output pixel built from chosen channels of the
// source pixel (a negative entry gives a zero sample) under a new colour
// space; the source's extra channel always follows, with its kind unchanged.
#include <cstring>
#include <vector>

#include "domcolorspace.h"
#include "imagefilterframes.h"
#include "kplbitsamples.h"
#include "kplbuffer.h"
#include "kplimagefilter.h"
#include "packcommon.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common\\libpack\\imagepermutefilterpack";
constexpr const char* kNoSource = "Image permute filter frame has no source frame";
// Size of m_map. setUp refuses a space with more components before it writes the first entry.
constexpr uint32_t kMaxMap = 32;

class CImagePermuteFilterClassParams : public CImageFilterClassParams {
public:
    CImagePermuteFilterClassParams(IKPLClassFactory* f, shared_ptr<IImageFrame> s, const IDOMImagePermuteFilter::Data& d)
        : CImageFilterClassParams(f, std::move(s)), space(d.space), order(d.order) {}
    shared_ptr<IDOMColorSpace> space;
    // One entry per component of the new space. An entry counts source channels from 0, with the
    // extra channel as the last one.
    CKPLVector<int8_t> order;
};

class CImagePermuteFilter : public CImageFilterFrame {
public:
    CClassID getClassID() const override { return CClassID(0xede43f57, 0x672b4331, 0xb2f51387, 0xb7779508); }

    shared_ptr<IDOMColorSpace> getColorSpace() const override {
        source();
        if (!m_space) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image permute filter frame has no color space");
        return m_space;
    }
    uint32_t getRawBytesPerRow() const override {
        return uint32_t(imageScanLineSize(source()->getWidth(), m_outChannels, m_bits));
    }
    void skipScanLines(uint32_t count) override { source()->skipScanLines(count); }

    // At 8 and 16 bits, samples go straight from m_row to the caller's buffer. Other depths are
    // unpacked to 16-bit samples, permuted, then packed again. The source row needs its own buffer
    // because the two rows can differ in channel count.
    void readScanLine(uint8_t* buffer, uint64_t size) override {
        if (!buffer) Pack::fail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (!hasSource()) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, kNoSource);
        Pack::checkRowBuffer(buffer, size, getRawBytesPerRow(), kPlace, __LINE__);
        source()->readScanLine(m_row.data(), m_row.length());
        if (m_bits == 8 || m_bits == 16) {
            permute(m_row.data(), buffer, m_bits / 8);
        } else {
            // setUp creates the reader and writer for depths other than 8 and 16, and a depth they
            // refuse is noticed here, at the first row.
            if (!m_reader || !m_writer) Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
            if (m_in.empty() || m_out.empty()) throwKPLError(KPL_ERR_VECTOR_ACCESS, kPlace, __LINE__);
            m_reader->setBuffer(m_row.data());
            m_reader->readSamples(m_in.data(), uint32_t(m_in.size()));
            // Unpacked samples are uint16_t whatever m_bits is, hence 2 bytes per sample.
            permute(reinterpret_cast<const uint8_t*>(m_in.data()), reinterpret_cast<uint8_t*>(m_out.data()), 2);
            m_writer->setBuffer(buffer);
            m_writer->writeSamples(m_out.data(), uint32_t(m_out.size()));
            m_writer->flush();
        }
    }

protected:
    const CImageFilterClassParams* castRecord(const CClassParams& record) const override {
        return dynamic_cast<const CImagePermuteFilterClassParams*>(&record);
    }
    bool setUp(const CImageFilterClassParams& params) override {
        const auto& record = static_cast<const CImagePermuteFilterClassParams&>(params);
        const shared_ptr<IImageFrame>& s = record.source;
        // This equality lets the loop below index the order by output component without a further
        // length test.
        if (!record.space || record.order.size() != record.space->getNumComponents()) return false;
        shared_ptr<IDOMColorSpace> own = s->getColorSpace();
        if (!own) return false;
        m_extra = s->getExtraChannelType() != eImageExtraChannelNone;
        m_width = s->getWidth();
        m_sourceComponents = own->getNumComponents();
        m_outComponents = record.space->getNumComponents();
        if (m_outComponents > kMaxMap) return false;
        // Colour channels come first and the extra channel last, so m_sourceComponents is also the
        // index of the extra channel. CMYK with an extra channel has 4 components, 5 channels and
        // the extra at index 4.
        m_sourceChannels = m_sourceComponents + (m_extra ? 1 : 0);
        m_outChannels = m_outComponents + (m_extra ? 1 : 0);
        for (uint32_t e = 0; e < m_outComponents; ++e) {
            const int8_t entry = record.order[e];
            // The limit is the channel count, not the component count, so a colour may be taken
            // from the extra channel. The comparison is signed, so negative entries pass. For RGB
            // with an extra channel, 3 is accepted, 4 is refused and -1 gives zero.
            if (entry >= int32_t(m_sourceChannels)) return false;
            m_map[e] = entry;
        }
        m_bits = s->getBPC();
        // permute walks rows by width and channel count and never looks at a buffer length, so
        // rows that do not fit must be refused here.
        if (m_width == 0 || !Pack::sourceRowsFit(*s, m_sourceChannels) || !Pack::rowFits(m_width, m_outChannels, m_bits))
            return false;
        if (m_bits != 8 && m_bits != 16) {
            // A depth the readers cannot take leaves them empty: reading then fails.
            IBitSampleReader::create(m_bits, m_reader);
            IBitSampleWriter::create(m_bits, m_writer);
            // Room for a whole row, one element per sample, since readScanLine converts a row in
            // one call.
            m_in.assign(size_t(m_sourceChannels) * m_width, 0);
            m_out.assign(size_t(m_outChannels) * m_width, 0);
        }
        m_row.resize(s->getRawBytesPerRow());
        m_row.zero();
        // Set last, so a setUp that returned false leaves no colour space and getColorSpace fails.
        m_space = record.space;
        return true;
    }
    // A record without source or factory is refused without a warning.
    bool refuseMissingSourceOrFactory(const CImageFilterClassParams&) const override { return false; }
    const char* initName() const override { return "KPL::CImagePermuteFilter::init"; }
    const char* noSourceText() const override { return kNoSource; }
    const char* errorPlace() const override { return kPlace; }

private:
    // Samples of `bytes` bytes each, moved as they are (16-bit byte order untouched).
    void permute(const uint8_t* in, uint8_t* out, size_t bytes) const {
        // The two buffers must not overlap: an output sample may be written before the source
        // sample at that place is read. With order {2, 1, 0}, the pixel 10, 20, 30 becomes 30, 20,
        // 10.
        for (uint32_t x = 0; x < m_width; ++x) {
            const uint8_t* p = in + size_t(x) * m_sourceChannels * bytes;
            uint8_t* q = out + size_t(x) * m_outChannels * bytes;
            for (uint32_t e = 0; e < m_outComponents; ++e) {
                if (m_map[e] < 0)
                    std::memset(q + e * bytes, 0, bytes);
                else
                    std::memcpy(q + e * bytes, p + size_t(m_map[e]) * bytes, bytes);
            }
            // The extra sample can change position. From RGB to a four-component space it moves
            // from index 3 to index 4.
            if (m_extra) std::memcpy(q + m_outComponents * bytes, p + m_sourceComponents * bytes, bytes);
        }
    }

    shared_ptr<IDOMColorSpace> m_space;
    uint32_t m_sourceComponents = 0, m_sourceChannels = 0, m_outComponents = 0, m_outChannels = 0;
    bool m_extra = false;
    int8_t m_map[kMaxMap] = {};
    uint32_t m_width = 0;
    uint8_t m_bits = 8;
    // One row as the source delivers it, sized from the source's own row length.
    CKPLBuffer m_row;
    shared_ptr<IBitSampleReader> m_reader;
    shared_ptr<IBitSampleWriter> m_writer;
    std::vector<uint16_t> m_in, m_out;
};

}  // namespace

bool createImagePermuteImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                  shared_ptr<IImageFrame>& out, const IDOMImagePermuteFilter::Data& settings) {
    CImagePermuteFilterClassParams record(factory, source, settings);
    return createFilterFrame<CImagePermuteFilter>("KPL::createImagePermuteImageFrame", record, out);
}

}  // namespace KPL
