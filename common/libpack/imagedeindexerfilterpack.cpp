// The deindexer: Indexed samples looked up, through a table made once from
// the space's lookup function, into 8-bit samples of the base space.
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

// Turns palette indices into the palette's colours, one byte per component.
// createImageDeindexerImageFrame hands a source that is not Indexed back unchanged and builds a
// filter only for the others. setUp takes the base space and the lookup function from the source's
// space; the first readScanLine has buildTable evaluate that function for all possible indices,
// and later rows only copy table entries. An extra channel bypasses the table and is just scaled
// to 8 bits.
constexpr const char* kPlace = "common\\libpack\\imagedeindexerfilterpack";

class CImageDeindexerFilterClassParams : public CImageFilterClassParams {
public:
    using CImageFilterClassParams::CImageFilterClassParams;
};

class CImageDeindexerFilter : public CImageFilterFrame {
public:
    CClassID getClassID() const override { return CClassID(0x1b570fc3, 0x39ed485c, 0x92db7702, 0xca365031); }

    uint8_t getBPC() const override {
        source();
        return 8;
    }
    // Callers see the base space, since the samples handed out are no longer indices.
    shared_ptr<IDOMColorSpace> getColorSpace() const override {
        source();
        if (!m_base) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image deindexer frame is missing its base color space");
        return m_base;
    }
    // One byte per sample, so rows have no padding bits.
    uint32_t getRawBytesPerRow() const override { return getWidth() * getNumChannels(); }
    void skipScanLines(uint32_t count) override { source()->skipScanLines(count); }

    void readScanLine(uint8_t* buffer, uint64_t size) override {
        if (!buffer) Pack::fail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (!hasSource()) Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
        Pack::checkRowBuffer(buffer, size, getRawBytesPerRow(), kPlace, __LINE__);
        source()->readScanLine(m_line.data(), m_line.length());
        m_reader->setBuffer(m_line.data());
        m_reader->readSamples(m_samples.data(), uint32_t(m_samples.size()));
        // Built at the first read, so a frame that is set up but never read does not pay for it.
        // The empty table is the sign that it is still to be made.
        if (m_table.empty()) buildTable();
        // An index alone, or an index followed by the extra sample.
        const uint32_t step = m_extra ? 2 : 1;
        const uint8_t* table = m_table.data();
        uint8_t* out = buffer;
        for (uint32_t x = 0; x < m_width; ++x) {
            // Entries lie one after another: with 3 components, index 5 starts at byte 15. No
            // bounds check is needed, because the table has an entry for every value that fits the
            // source depth.
            const uint8_t* entry = table + size_t(m_samples[size_t(x) * step]) * m_components;
            for (uint32_t c = 0; c < m_components; ++c) *out++ = entry[c];
            if (m_extra) {
                uint16_t v = m_samples[size_t(x) * step + 1];
                // Scaled in place from the source depth to 8 bits, one sample at a time; the
                // result then fits the byte it is cast to.
                m_scaler->scale(&v, &v, 1);
                *out++ = uint8_t(v);
            }
        }
    }

protected:
    const CImageFilterClassParams* castRecord(const CClassParams& record) const override {
        return dynamic_cast<const CImageDeindexerFilterClassParams*>(&record);
    }
    bool setUp(const CImageFilterClassParams& record) override {
        const shared_ptr<IImageFrame>& s = record.source;
        // Null for a frame without an Indexed space, and this is checked even though the factory
        // function below has already tested the type.
        auto indexed = dynamicCast<IDOMColorSpaceIndexed>(s->getColorSpace());
        if (!indexed) return reportFailure("Source frame does not use an indexed color space!");
        m_base = indexed->getBaseSpace();
        m_lookup = indexed->getLookupFunction();
        if (!m_base || !m_lookup) return reportFailure("Source frame does not use an indexed color space!");
        m_width = s->getWidth();
        if (m_width == 0) return reportFailure("Empty image?");
        m_components = m_base->getNumComponents();
        // buildTable keeps ranges and lookup results in arrays of 32.
        if (m_components > 32) return reportFailure("Too many colorspace components?");
        m_extra = s->getExtraChannelType() != eImageExtraChannelNone;
        m_depth = s->getBPC();
        // Source and output rows are counted apart, as they differ: 100 pixels with an extra
        // channel and a 3-component base take 200 samples in and 400 bytes out. Both must stay
        // within the limit.
        const uint64_t samples = uint64_t(m_width) * (m_extra ? 2 : 1);
        const uint64_t outRow = uint64_t(m_width) * (m_components + (m_extra ? 1 : 0));
        if (samples > Pack::kMaxFilterRowUnits || outRow > Pack::kMaxFilterRowUnits || m_depth == 0 || m_depth > 16)
            return reportFailure("Empty image?");
        m_line.resize(s->getRawBytesPerRow());
        m_line.zero();
        m_samples.assign(size_t(samples), 0);
        if (!IBitSampleReader::create(m_depth, m_reader)) return reportFailure("Unable to create bit reader");
        if (!IBitScaler::create(m_depth, 8, m_scaler)) return reportFailure("Unable to create bit scaler!");
        return true;
    }
    const char* initName() const override { return "KPL::CImageDeindexerFilter::init"; }
    const char* noSourceText() const override { return "Image deindexer frame has no source frame"; }
    const char* errorPlace() const override { return kPlace; }

private:
    // Every value an index of the source depth can take, defined by the
    // palette or not; the lookup clips indices past the palette to its last
    // entry.
    void buildTable() {
        // An 8-bit source with a 3-component base gives 256 * 3 = 768 bytes. With at most 16 bits
        // and 32 components the size is 2097152, well within 32 bits.
        const uint32_t entries = 1u << m_depth;
        const uint64_t bytes = uint64_t(entries) * m_components;
        if (bytes == 0) Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
        float offset[32], scale[32];
        for (uint32_t c = 0; c < m_components; ++c) {
            float lo = 0, hi = 1;
            // The offset and scale bring each component's range to 0 to 255. A range of -100 to
            // 100 gives an offset of -100 and a scale of 1.275; a space that reports no range is
            // taken as 0 to 1.
            if (m_base->getComponentRange(uint8_t(c), lo, hi)) {
                if (!(lo < hi)) Pack::fail(KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "Base color space has an empty range");
                offset[c] = lo;
                scale[c] = 255.0f / (hi - lo);
            } else {
                offset[c] = 0.0f;
                scale[c] = 255.0f;
            }
        }
        CKPLBuffer table{uint32_t(bytes)};
        float v[32];
        for (uint32_t i = 0; i < entries; ++i) {
            const int32_t index = int32_t(i);
            m_lookup->evaluate(&index, v);
            for (uint32_t c = 0; c < m_components; ++c) {
                float b = (v[c] - offset[c]) * scale[c];
                b = !(b > 0.0f) ? 0.0f : (b > 255.0f ? 255.0f : b);  // a NaN goes to 0 (its cast is undefined)
                // The cast drops the fraction and does not round: 0.5 in a range of 0 to 1 becomes
                // 127.5 and is stored as 127.
                table.data()[size_t(i) * m_components + c] = uint8_t(b);
            }
        }
        // Filled as a local and moved in at the end, so a failure in the loop leaves m_table empty
        // and no half-made table is ever used.
        m_table = std::move(table);
    }

    shared_ptr<IDOMColorSpace> m_base;
    shared_ptr<IDOMFunction> m_lookup;
    uint32_t m_width = 0;
    uint32_t m_components = 0;
    uint8_t m_depth = 0;
    bool m_extra = false;
    shared_ptr<IBitSampleReader> m_reader;
    shared_ptr<IBitScaler> m_scaler;
    CKPLBuffer m_line;
    std::vector<uint16_t> m_samples;
    CKPLBuffer m_table;
};

}  // namespace

bool createImageDeindexerImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                    shared_ptr<IImageFrame>& out, const IDOMImageDeindexerFilter::Data&) {
    if (!source) {
        reportFrameCreationFailure("KPL::createImageDeindexerImageFrame");
        return false;
    }
    shared_ptr<IDOMColorSpace> space = source->getColorSpace();
    if (!space || space->getColorSpaceType() != eDOMColorSpaceIndexed) {
        // Nothing to look up, so the caller gets the source frame itself and success, not a
        // wrapper.
        out = source;
        return true;
    }
    CImageDeindexerFilterClassParams record(factory, source);
    return createFilterFrame<CImageDeindexerFilter>("KPL::createImageDeindexerImageFrame", record, out);
}

}  // namespace KPL
