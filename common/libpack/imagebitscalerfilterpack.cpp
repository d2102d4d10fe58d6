// The bit scaler: every sample, the extra channel included, rescaled to
// another depth. 1-bit rows bound for 8 bits expand a bit to a byte through
// a table; every other pair unpacks to 16-bit samples and rescales them.
#include <vector>

#include "imagefilterframes.h"
#include "kplbitsamples.h"
#include "kplimagefilter.h"
#include "packcommon.h"

namespace KPL {

namespace {

// Wraps a source frame in one that hands out the same rows at another bit depth.
// createBitScalerImageFrame puts the request into a record, and setUp picks one of two routes from
// it: a raw converter over packed bytes, or a reader, scaler and writer chained over 16-bit
// samples. readScanLine then pulls one source row into m_row and sends it down that route, a null
// m_raw marking the sample route. No row number is kept, so rows follow the order in which the
// source delivers them.
constexpr const char* kPlace = "common\\libpack\\imagebitscalerfilterpack";

// Applied to the requested depth only; setUp does not put the source depth through this test.
bool validDepth(uint8_t bits) {
    return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 12 || bits == 16;
}

class CImageBitScalerFilterClassParams : public CImageFilterClassParams {
public:
    CImageBitScalerFilterClassParams(IKPLClassFactory* f, shared_ptr<IImageFrame> s, uint8_t bits)
        : CImageFilterClassParams(f, std::move(s)), targetBits(bits) {}
    uint8_t targetBits = 0;
};

class CImageBitScalerFilter : public CImageFilterFrame {
public:
    CClassID getClassID() const override { return CClassID(0xef64ca11, 0x2e43435b, 0xac359233, 0xa2777169); }

    uint8_t getBPC() const override {
        source();
        return m_targetBits;
    }
    uint32_t getRawBytesPerRow() const override {
        const shared_ptr<IImageFrame>& s = source();
        // Sized by the target depth, not the source's: 300 samples need 300 bytes at 8 bits but
        // 600 at 16.
        return uint32_t(imageScanLineSize(s->getWidth(), s->getNumChannels(), m_targetBits));
    }
    bool isRandomAccess() const override {
        source();
        return false;
    }

    void readScanLine(uint8_t* buffer, uint64_t size) override {
        if (!buffer) Pack::fail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (!hasSource()) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image frame has missing source");
        Pack::checkRowBuffer(buffer, size, getRawBytesPerRow(), kPlace, __LINE__);
        // m_samples is filled in only for the sample route, so its being empty counts as an error
        // only when m_raw is null.
        if (m_row.empty() || (!m_raw && m_samples.empty())) throwKPLError(KPL_ERR_VECTOR_ACCESS, kPlace, __LINE__);
        source()->readScanLine(m_row.data(), m_row.size());
        if (m_raw) {
            // A source byte holds 8 one-bit samples and yields at most 8 output bytes. With 10
            // samples in a 2-byte row and a 10-byte buffer, min(10, 16) gives 10, so the 6 padding
            // bits are not expanded.
            const uint64_t n = std::min<uint64_t>(size, uint64_t(m_row.size()) * 8);
            m_raw->convert(m_row.data(), uint32_t(m_row.size()), buffer, uint32_t(std::min<uint64_t>(n, 0xFFFFFFFFu)));
            return;
        }
        m_reader->setBuffer(m_row.data());
        m_reader->readSamples(m_samples.data(), m_count);
        // Scales in place: the same array is input and output, which works because the sample
        // count does not change.
        m_scaler->scale(m_samples.data(), m_samples.data(), m_count);
        m_writer->setBuffer(buffer);
        m_writer->writeSamples(m_samples.data(), m_count);
        m_writer->flush();
    }

protected:
    const CImageFilterClassParams* castRecord(const CClassParams& record) const override {
        return dynamic_cast<const CImageBitScalerFilterClassParams*>(&record);
    }
    bool setUp(const CImageFilterClassParams& params) override {
        const auto& record = static_cast<const CImageBitScalerFilterClassParams&>(params);
        const shared_ptr<IImageFrame>& s = record.source;
        if (!validDepth(record.targetBits)) return false;
        m_targetBits = record.targetBits;
        const uint8_t bits = s->getBPC();
        const uint32_t channels = s->getNumChannels();
        if (!Pack::sourceRowsFit(*s, channels) || !Pack::rowFits(s->getWidth(), channels, m_targetBits)) return false;
        IRawBitScaler::create(bits, m_targetBits, m_raw);
        // Counts samples, not pixels. The product is taken in 32 bits, so the row checks above
        // have to come first.
        m_count = s->getWidth() * channels;
        if (!m_raw) {
            if (!IBitSampleReader::create(bits, m_reader) || !IBitSampleWriter::create(m_targetBits, m_writer) ||
                !IBitScaler::create(bits, m_targetBits, m_scaler))
                return reportFailure("Cold not make bit manipulators");
            m_samples.assign(m_count, 0);
        }
        m_row.assign(s->getRawBytesPerRow(), 0);
        return true;
    }
    const char* initName() const override { return "KPL::CImageBitScalerFilter::init"; }
    const char* noSourceText() const override { return "Image bit scaler frame has no source frame"; }
    const char* errorPlace() const override { return kPlace; }

private:
    uint8_t m_targetBits = 0;
    shared_ptr<IBitSampleReader> m_reader;
    shared_ptr<IBitSampleWriter> m_writer;
    shared_ptr<IBitScaler> m_scaler;
    uint32_t m_count = 0;
    shared_ptr<IRawBitScaler> m_raw;
    std::vector<uint8_t> m_row;
    std::vector<uint16_t> m_samples;
};

}  // namespace

bool createBitScalerImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                               shared_ptr<IImageFrame>& out, const IDOMImageBitScalerFilter::Data& settings) {
    if (!factory || !source) return false;
    // Equal depths need no wrapper: out becomes the source frame itself, and the depth test in
    // setUp is not reached.
    if (source->getBPC() == settings.bitsPerComponent) {
        out = source;
        return true;
    }
    CImageBitScalerFilterClassParams record(factory, source, settings.bitsPerComponent);
    return createFilterFrame<CImageBitScalerFilter>("KPL::createBitScalerImageFrame", record, out);
}

}  // namespace KPL
