// The matte remover: the colours of a soft-masked image that were blended
// against a matte colour by the mask's opacity, recovered from the image, the
// mask and the matte.
#include <vector>

#include "domcolor.h"
#include "domcolorspace.h"
#include "domimage.h"
#include "imagefilterframes.h"
#include "kplbitsamples.h"
#include "kplbuffer.h"
#include "kplimagefilter.h"
#include "packcommon.h"

namespace KPL {

namespace {

// Recovers unblended colours row by row: an image row and a mask row are unpacked to 16-bit
// samples, each colour is moved away from the matte in inverse proportion to its opacity, and the
// result is packed at 8 or 16 bits. setUp makes the checks and builds the readers, scalers, writer
// and buffers that readScanLine reuses. Each call takes one row from both image and mask, so rows
// must be read or skipped in order for the two to stay aligned.
constexpr const char* kPlace = "common\\libpack\\imagematteremoverfilterpack";

class CImageMatteRemoverFilterClassParams : public CImageFilterClassParams {
public:
    CImageMatteRemoverFilterClassParams(IKPLClassFactory* f, shared_ptr<IImageFrame> s,
                                        const IDOMImageMatteRemoverFilter::Data& d)
        : CImageFilterClassParams(f, std::move(s)), mask(d.mask), matte(d.matte) {}
    shared_ptr<IDOMImage> mask;
    shared_ptr<IDOMColor> matte;
};

[[noreturn]] void refuse(int line) { Pack::fail(KPL_ERR_BAD_ARGUMENTS, kPlace, line); }

class CImageMatteRemoverFilter : public CImageFilterFrame {
public:
    CClassID getClassID() const override { return CClassID(0x6d0fb099, 0x652d41cb, 0xa9a44aeb, 0x010ec862); }

    uint8_t getBPC() const override {
        // Called for its check alone: a frame without a source throws here instead of answering.
        source();
        return m_outBits;
    }
    // The mask is used up by the calculation and setUp refuses sources with an extra channel, so
    // there is none to report.
    int32_t getExtraChannelType() const override {
        source();
        return eImageExtraChannelNone;
    }
    // Follows the output depth, not the source's: ten pixels of 3 components at 4 bits take 15
    // bytes in and 30 out.
    uint32_t getRawBytesPerRow() const override {
        return uint32_t(imageScanLineSize(getWidth(), m_components, m_outBits));
    }
    bool isRandomAccess() const override {
        source();
        return false;
    }
    // Rows are read and dropped (the default), so that the mask keeps step.
    void skipScanLines(uint32_t count) override { IImageFrame::skipScanLines(count); }

    void readScanLine(uint8_t* buffer, uint64_t size) override {
        if (!buffer) Pack::fail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (!hasSource() || !m_mask) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image frame has bad internal state");
        Pack::checkRowBuffer(buffer, size, getRawBytesPerRow(), kPlace, __LINE__);
        // Empty vectors mean a zero width. The throw comes before either frame is read, so neither
        // moves ahead of the other.
        if (m_colour.empty() || m_alpha.empty()) throwKPLError(KPL_ERR_VECTOR_ACCESS, kPlace, __LINE__);
        source()->readScanLine(m_sourceRow.data(), m_sourceRow.length());
        m_mask->readScanLine(m_maskRow.data(), m_maskRow.length());
        m_sourceReader->setBuffer(m_sourceRow.data());
        m_sourceReader->readSamples(m_colour.data(), uint32_t(m_colour.size()));
        // Scaling works in place; a null scaler means the samples already have 16 bits.
        if (m_sourceUp) m_sourceUp->scale(m_colour.data(), m_colour.data(), uint32_t(m_colour.size()));
        m_maskReader->setBuffer(m_maskRow.data());
        m_maskReader->readSamples(m_alpha.data(), uint32_t(m_alpha.size()));
        if (m_maskUp) m_maskUp->scale(m_alpha.data(), m_alpha.data(), uint32_t(m_alpha.size()));
        for (uint32_t x = 0; x < m_width; ++x) {
            const uint32_t a = m_alpha[x];
            // Opacity 0 has no reciprocal, so the factor 1 leaves such a pixel's colour as it was,
            // apart from rounding.
            const float f = a != 0 ? 65535.0f / float(a) : 1.0f;
            uint16_t* p = m_colour.data() + size_t(x) * m_components;
            for (uint32_t c = 0; c < m_components; ++c) {
                // With opacity one half f is about 2, so a sample of 0.6 over a matte of 0.5
                // becomes (0.6 - 0.5) * 2 + 0.5 = 0.7.
                float v = (float(p[c]) / 65535.0f - m_matte[c]) * f + m_matte[c];
                // The division can overshoot: 0.9 in the same case gives 1.3. Without the clamp
                // the conversion to 16 bits would be undefined for such values.
                v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
                p[c] = uint16_t(v * 65535.0f);
            }
        }
        if (m_down) m_down->scale(m_colour.data(), m_colour.data(), uint32_t(m_colour.size()));
        m_writer->setBuffer(buffer);
        m_writer->writeSamples(m_colour.data(), uint32_t(m_colour.size()));
        m_writer->flush();
    }

protected:
    const CImageFilterClassParams* castRecord(const CClassParams& record) const override {
        return dynamic_cast<const CImageMatteRemoverFilterClassParams*>(&record);
    }
    // Refusals raise inside init, which turns them into a false answer.
    bool setUp(const CImageFilterClassParams& params) override {
        const auto& record = static_cast<const CImageMatteRemoverFilterClassParams&>(params);
        const shared_ptr<IImageFrame>& s = record.source;
        if (!record.factory || !record.matte || !record.mask || !s) refuse(__LINE__);
        if (s->getExtraChannelType() != eImageExtraChannelNone) refuse(__LINE__);
        const uint8_t bits = s->getBPC();
        // Depths up to 8 give 8-bit output; a 12-bit source gives 16.
        m_outBits = bits <= 8 ? 8 : 16;
        shared_ptr<IImageFrame> mask = record.mask->getImageFrame(record.factory);
        m_width = s->getWidth();
        // Equal size and a single channel make mask sample x the opacity of pixel x in the same
        // row.
        if (!mask || mask->getWidth() != m_width || mask->getHeight() != s->getHeight() || mask->getNumChannels() != 1)
            refuse(__LINE__);
        shared_ptr<IDOMColorSpace> space = s->getColorSpace();
        shared_ptr<IDOMColorSpace> matteSpace = record.matte->getColorSpace();
        // The matte is subtracted component by component, which has meaning only when both are in
        // the same space.
        if (!space || !matteSpace || !matteSpace->equals(space, false)) refuse(__LINE__);
        m_components = space->getNumComponents();
        // m_matte holds 32 entries, so this bound also keeps the loop below inside it.
        if (m_components == 0 || m_components > 32) refuse(__LINE__);
        for (uint32_t c = 0; c < m_components; ++c) {
            const float v = record.matte->getComponent(uint8_t(c));
            float lo = 0, hi = 1;
            // The bounds are set again on failure, as the call may have changed them.
            if (!space->getComponentRange(uint8_t(c), lo, hi)) lo = 0, hi = 1;
            // Maps the matte to 0..1, the scale of the samples in readScanLine: in a range of -128
            // to 127 a value of 0 becomes 128 / 255, about 0.502. Equal bounds skip the division
            // by zero.
            m_matte[c] = v - lo;
            if (hi != lo) m_matte[c] /= hi - lo;
        }
        // Multiplied in 64 bits and checked before the buffers are sized from it.
        const uint64_t count = uint64_t(m_width) * m_components;
        if (count > Pack::kMaxFilterRowUnits) refuse(__LINE__);
        const uint8_t maskBits = mask->getBPC();
        if (!IBitSampleReader::create(bits, m_sourceReader) || !IBitSampleReader::create(maskBits, m_maskReader) ||
            (bits != 16 && !IBitScaler::create(bits, 16, m_sourceUp)) ||
            (maskBits != 16 && !IBitScaler::create(maskBits, 16, m_maskUp)) ||
            (m_outBits != 16 && !IBitScaler::create(16, m_outBits, m_down)) ||
            !IBitSampleWriter::create(m_outBits, m_writer))
            Pack::fail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        m_maskRow.resize(mask->getRawBytesPerRow());
        m_maskRow.zero();
        m_sourceRow.resize(s->getRawBytesPerRow());
        m_sourceRow.zero();
        m_colour.assign(size_t(count), 0);
        m_alpha.assign(m_width, 0);
        m_mask = mask;
        return true;
    }
    const char* initName() const override { return "KPL::CImageMatteRemoverFilter::init"; }
    const char* noSourceText() const override { return "Image matte remover frame has no source frame"; }
    const char* errorPlace() const override { return kPlace; }

private:
    uint32_t m_components = 0;
    float m_matte[32] = {};
    uint32_t m_width = 0;
    uint8_t m_outBits = 8;
    shared_ptr<IBitSampleReader> m_sourceReader, m_maskReader;
    shared_ptr<IBitScaler> m_sourceUp, m_maskUp, m_down;
    shared_ptr<IBitSampleWriter> m_writer;
    // Working samples at 16 bits: m_colour has one per pixel and component and is rewritten in
    // place from unpacking to packing, m_alpha has one per pixel.
    std::vector<uint16_t> m_colour, m_alpha;
    CKPLBuffer m_sourceRow, m_maskRow;
    shared_ptr<IImageFrame> m_mask;
};

}  // namespace

bool createMatteRemoverImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                  shared_ptr<IImageFrame>& out, const IDOMImageMatteRemoverFilter::Data& settings) {
    CImageMatteRemoverFilterClassParams record(factory, source, settings);
    return createFilterFrame<CImageMatteRemoverFilter>("KPL::createMatteRemoverImageFrame", record, out);
}

}  // namespace KPL
