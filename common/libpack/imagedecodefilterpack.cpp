// The decode filter: a PDF Decode array applied to the colour samples and the
// results re-encoded in the space's standard ranges. The default ranges pass
// rows straight through; the default ranges reversed invert.
#include <cmath>
#include <vector>

#include "domcolorspace.h"
#include "imagefilterframes.h"
#include "kplbitsamples.h"
#include "kplbuffer.h"
#include "kplimagefilter.h"
#include "packcommon.h"

namespace KPL {

namespace {

// Maps colour samples through a Decode array in one of three ways, chosen once in setUp. With the
// default ranges readScanLine lets the source write straight into the caller's row; with the
// reversed ranges it subtracts each sample from the maximum; otherwise it applies a scale and
// offset per component, computed beforehand. m_decoding and m_inverting record the choice, and
// m_inverting is set only along with m_decoding. The row buffer, the sample buffer, the reader and
// the writer exist only when m_decoding is set, so the pass-through path has to return before
// touching them.
constexpr const char* kPlace = "common\\libpack\\imagedecodefilterpack";

class CImageDecodeFilterClassParams : public CImageFilterClassParams {
public:
    CImageDecodeFilterClassParams(IKPLClassFactory* f, shared_ptr<IImageFrame> s, const CKPLVector<float>& d)
        : CImageFilterClassParams(f, std::move(s)), decode(d) {}
    // Two values per component, the results for sample 0 and for the highest sample; setUp refuses
    // other lengths.
    CKPLVector<float> decode;
};

class CImageDecodeFilter : public CImageFilterFrame {
public:
    CClassID getClassID() const override { return CClassID(0x3dacc488, 0x85404339, 0x853ff5ff, 0xb840c6ba); }

    uint8_t getBPC() const override {
        source();
        return m_outBits;
    }
    uint32_t getRawBytesPerRow() const override {
        // Uses the output depth, which can be larger than the source's, so a row may need more
        // bytes here than in the source.
        return uint32_t(imageScanLineSize(getWidth(), m_components + (m_extra ? 1 : 0), m_outBits));
    }
    void skipScanLines(uint32_t count) override { source()->skipScanLines(count); }

    void readScanLine(uint8_t* buffer, uint64_t size) override {
        if (!buffer) Pack::fail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (!hasSource()) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, noSourceText());
        const uint32_t rowBytes = getRawBytesPerRow();
        Pack::checkRowBuffer(buffer, size, rowBytes, kPlace, __LINE__);
        if (!m_decoding) {
            source()->readScanLine(buffer, size);
            return;
        }
        source()->readScanLine(m_row.data(), m_row.length());
        // At 1 bit, inverting is flipping every bit, so whole bytes will do. With an extra channel
        // this is not possible, since its bits sit among the colour bits and must keep their
        // value.
        if (m_inverting && m_sourceBits == 1 && !m_extra) {
            for (uint32_t i = 0; i < rowBytes; ++i) buffer[i] = uint8_t(~m_row.data()[i]);
            // Padding bits stay 0.
            const uint32_t bits = uint32_t((uint64_t(m_width) * m_components) % 8);
            // With 10 samples in a row, 2 bits of the last byte are used, and the mask 0xFF << 6
            // keeps just these as 0xC0.
            if (bits) buffer[rowBytes - 1] &= uint8_t(0xFF << (8 - bits));
            return;
        }
        if (m_samples.empty()) throwKPLError(KPL_ERR_VECTOR_ACCESS, kPlace, __LINE__);
        m_reader->setBuffer(m_row.data());
        m_reader->readSamples(m_samples.data(), uint32_t(m_samples.size()));
        const uint32_t stride = m_components + (m_extra ? 1 : 0);
        // Clamped to the output depth's maximum, so that a 12-bit result
        // never wraps in the writer.
        const float top = float(m_outMax);
        for (uint32_t x = 0; x < m_width; ++x) {
            uint16_t* p = m_samples.data() + size_t(x) * stride;
            for (uint32_t c = 0; c < m_components; ++c) {
                const float v = p[c];
                if (m_inverting) {
                    // Inverting keeps the source depth, so m_outMax is also the highest source
                    // sample: at 8 bits 255 becomes 0 and 10 becomes 245.
                    p[c] = uint16_t(float(m_outMax) - v);
                    continue;
                }
                // Sample to decoded value. For a 1-bit source with Decode 0.25 to 0.75, sample 0
                // gives 0.25 and sample 1 gives 0.75.
                const float d = v * m_step[c] + m_offset[c];
                float e;
                if (m_indexed) {
                    e = d + 0.5f;  // indices: no range step
                    e = !(e > 0.0f) ? 0.0f : (e > float(m_outMax) ? float(m_outMax) : e);
                } else {
                    // Decoded value to output sample. Continuing that example with the range 0 to
                    // 1 and 8-bit output, 0.25 becomes 63.75 and is stored as 64, and 0.75 becomes
                    // 191.25 and is stored as 191. The half is added after the clamp, and the cast
                    // drops the fraction, so 255.5 still ends as 255.
                    e = (d - m_rangeMin[c]) * m_rangeScale[c];
                    e = !(e > 0.0f) ? 0.0f : (e > top ? top : e);  // a NaN goes to 0 (its cast is undefined)
                    e += 0.5f;
                }
                p[c] = uint16_t(e);
            }
            // The Decode array does not apply to the extra channel; it is only brought to the
            // output depth. From 4 to 8 bits the factor is 255 / 15 = 17, so 15 becomes 255. When
            // inverting, the factor is 1.
            if (m_extra) p[m_components] = uint16_t(float(p[m_components]) * m_extraFactor + 0.5f);
        }
        m_writer->setBuffer(buffer);
        m_writer->writeSamples(m_samples.data(), uint32_t(m_samples.size()));
        m_writer->flush();
    }

protected:
    const CImageFilterClassParams* castRecord(const CClassParams& record) const override {
        return dynamic_cast<const CImageDecodeFilterClassParams*>(&record);
    }
    bool setUp(const CImageFilterClassParams& params) override {
        const auto& record = static_cast<const CImageDecodeFilterClassParams&>(params);
        const shared_ptr<IImageFrame>& s = record.source;
        const CKPLVector<float>& decode = record.decode;
        if (decode.empty() || decode.size() % 2 != 0) return false;
        shared_ptr<IDOMColorSpace> space = s->getColorSpace();
        if (!space) return false;
        m_indexed = space->getColorSpaceType() == eDOMColorSpaceIndexed;
        m_width = s->getWidth();
        m_extra = s->getExtraChannelType() != eImageExtraChannelNone;
        m_components = space->getNumComponents();
        // The limit of 32 matches the fixed arrays for the ranges and factors, which are indexed
        // by component without further checks.
        if (m_width == 0 || m_components == 0 || m_components > 32 || decode.size() != 2 * m_components) return false;
        bool onePaletteEntry = false;
        float lo[32], hi[32];
        for (uint32_t c = 0; c < m_components; ++c) {
            lo[c] = 0, hi[c] = 1;
            if (!space->getComponentRange(uint8_t(c), lo[c], hi[c])) lo[c] = 0, hi[c] = 1;
            // An empty range would make the division for m_rangeScale fail, so it is refused. The
            // exception is an Indexed space whose range is a single value: it is passed through
            // whatever its Decode says, and the division is never reached.
            if (!(hi[c] > lo[c])) {
                if (c == 0 && m_indexed && lo[c] == hi[c]) {
                    onePaletteEntry = true;
                    continue;
                }
                return false;
            }
        }
        m_decoding = false;
        // One component that differs from its default is enough to need decoding.
        if (!onePaletteEntry)
            for (uint32_t c = 0; c < m_components; ++c)
                if (decode[2 * c] != lo[c] || decode[2 * c + 1] != hi[c]) m_decoding = true;
        m_inverting = m_decoding;
        // Inverting needs all components reversed. A mix, such as one reversed and two default,
        // goes the general way.
        if (m_decoding)
            for (uint32_t c = 0; c < m_components; ++c)
                if (decode[2 * c] != hi[c] || decode[2 * c + 1] != lo[c]) m_inverting = false;
        m_sourceBits = s->getBPC();
        if (m_sourceBits == 0 || m_sourceBits > 16) return false;
        // A general mapping of a shallow source gets 8 bits, as its results may fall between the
        // few levels the source depth offers. Pass-through and inverting lose nothing at the
        // source depth and keep it.
        m_outBits = m_decoding && !m_inverting && m_sourceBits < 8 ? 8 : m_sourceBits;
        if (m_decoding) {
            const float sourceMax = float((1u << m_sourceBits) - 1);
            m_outMax = (1u << m_outBits) - 1;
            for (uint32_t c = 0; c < m_components; ++c) {
                m_offset[c] = decode[2 * c];
                m_step[c] = (decode[2 * c + 1] - decode[2 * c]) / sourceMax;
                m_rangeMin[c] = lo[c];
                m_rangeScale[c] = float(m_outMax) / (hi[c] - lo[c]);
            }
            m_extraFactor = float(m_outMax) / sourceMax;
            const uint32_t row = s->getRawBytesPerRow();
            const uint64_t count = uint64_t(m_width) * (m_components + (m_extra ? 1 : 0));
            if (row == 0 || count > Pack::kMaxFilterRowUnits ||
                imageScanLineSize(m_width, uint32_t(count / m_width), m_outBits) > Pack::kMaxFilterRowUnits)
                return false;
            m_row.resize(row);
            m_row.zero();
            m_samples.assign(size_t(count), 0);
            if (!IBitSampleReader::create(m_sourceBits, m_reader) || !IBitSampleWriter::create(m_outBits, m_writer))
                return false;
        }
        return true;
    }
    // A record without source or factory is refused without a warning.
    bool refuseMissingSourceOrFactory(const CImageFilterClassParams&) const override { return false; }
    const char* initName() const override { return "KPL::CImageDecodeFilter::init"; }
    const char* noSourceText() const override { return "Image decode filter frame has no source frame"; }
    const char* errorPlace() const override { return kPlace; }

private:
    bool m_decoding = false, m_inverting = false, m_indexed = false, m_extra = false;
    CKPLBuffer m_row;
    std::vector<uint16_t> m_samples;
    uint32_t m_width = 0, m_components = 0;
    uint8_t m_sourceBits = 8, m_outBits = 8;
    float m_offset[32] = {}, m_step[32] = {}, m_rangeMin[32] = {}, m_rangeScale[32] = {};
    float m_extraFactor = 1.0f;
    uint32_t m_outMax = 255;
    shared_ptr<IBitSampleReader> m_reader;
    shared_ptr<IBitSampleWriter> m_writer;
};

}  // namespace

bool createDecodeImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                            shared_ptr<IImageFrame>& out, const IDOMImageDecodeFilter::Data& settings) {
    CImageDecodeFilterClassParams record(factory, source, settings.decode);
    return createFilterFrame<CImageDecodeFilter>("KPL::createDecodeImageFrame", record, out);
}

}  // namespace KPL
