// DeviceN to base: each pixel's tints through the space's tint transform into
// 8-bit samples of the alternate space; a whole row at a time for calculator
// transforms, or by interpolation in the table of an 8-bit sampled transform
// when allowed. Calculator transforms of images above 2000 pixels with at
// most 16 colorants are sampled once, at the first row, and read as tables.
#include <cmath>
#include <vector>

#include "domcolorspace.h"
#include "domfunction.h"
#include "imagefilterframes.h"
#include "kplbitsamples.h"
#include "kplbuffer.h"
#include "kplimagefilter.h"
#include "packcommon.h"
#include "samplefunction.h"

namespace KPL {

namespace {

// Set-up checks the source's color space once and fixes the scales, offsets and row buffers; each
// read then takes one packed source row, unpacks it to 16-bit samples and converts it by one of
// three routes. A filled table is used first, then the calculator's whole-row call, then
// evaluation pixel by pixel. The first read may replace the tint transform and fill the table, so
// the route is settled there and not in set-up. An extra channel bypasses the transform and is
// only rescaled to 8 bits.
constexpr const char* kPlace = "common\\libpack\\imagedevicentobasefilterpack";

class CImageDeviceNToBaseFilterClassParams : public CImageFilterClassParams {
public:
    CImageDeviceNToBaseFilterClassParams(IKPLClassFactory* f, shared_ptr<IImageFrame> s, bool lookup)
        : CImageFilterClassParams(f, std::move(s)), lookupAllowed(lookup) {}
    // Permits the table route only; a calculator transform that qualifies is sampled whether or
    // not this is set.
    bool lookupAllowed = false;
};

float truncByte(float v) {
    v = !(v > 0.0f) ? 0.0f : (v > 255.0f ? 255.0f : v);  // a NaN goes to 0 (its cast is undefined)
    return std::trunc(v);
}

class CDeviceNToBaseFilter : public CImageFilterFrame {
public:
    CClassID getClassID() const override { return CClassID(0x1f112648, 0xb6ec4971, 0xa2eee533, 0xb8f4d0ad); }

    uint8_t getBPC() const override {
        source();
        return 8;
    }
    shared_ptr<IDOMColorSpace> getColorSpace() const override {
        source();
        if (!m_alternate) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image DeviceN converter frame is missing base space");
        return m_alternate;
    }
    uint32_t getRawBytesPerRow() const override { return getWidth() * getNumChannels(); }
    // One output row comes from one source row, so the count passes through unchanged. Rows
    // skipped before the first read leave the first-row work for the first row that is read.
    void skipScanLines(uint32_t count) override { source()->skipScanLines(count); }

    void readScanLine(uint8_t* buffer, uint64_t size) override {
        if (!buffer) Pack::fail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (!hasSource()) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image frame has missing source");
        Pack::checkRowBuffer(buffer, size, getRawBytesPerRow(), kPlace, __LINE__);
        source()->readScanLine(m_line.data(), m_line.length());
        m_reader->setBuffer(m_line.data());
        m_reader->readSamples(m_samples.data(), uint32_t(m_samples.size()));
        // Sampling must precede buildTable, which looks at m_tint and accepts only a sampled
        // function. Doing both here means that a frame whose rows are never read does not pay for
        // them.
        if (!m_firstRowDone) {
            m_firstRowDone = true;
            if (m_samplingDue) {
                m_tint = sampleFunction(factory(), m_tint, m_alternate);
                m_samplingDue = false;
            }
            if (m_lookupAllowed) buildTable();
        }
        // Samples are interleaved, with the extra channel after the colorants of each pixel.
        const uint32_t stride = m_inputs + (m_extra ? 1 : 0);
        if (!m_table.empty()) {
            for (uint32_t x = 0; x < m_width; ++x) {
                const uint16_t* s = m_samples.data() + size_t(x) * stride;
                float c[32], acc[32] = {};
                // Converts a sample to grid units: with 17 grid points and 8-bit samples the step
                // is 16/255, so 128 becomes about 8.03.
                for (uint32_t j = 0; j < m_inputs; ++j) c[j] = float(s[j]) * m_gridStep;
                interpolate(c, acc, 0, 0, 1.0f);
                uint8_t* o = buffer + size_t(x) * (m_outputs + (m_extra ? 1 : 0));
                // This route rounds to nearest, while the per-pixel route below truncates: 127.6
                // gives 128 here and 127 there. No lower clamp is needed, as table bytes and
                // weights are never negative.
                for (uint32_t k = 0; k < m_outputs; ++k) o[k] = acc[k] > 255.0f ? 255 : uint8_t(std::trunc(acc[k] + 0.5f));
                if (m_extra) o[m_outputs] = extraByte(s[m_inputs]);
            }
            return;
        }
        auto* calculator = dynamic_cast<IDOMPostScriptCalculatorFunction*>(m_tint.get());
        // The whole-row call is given no stride, so rows with an interleaved extra channel go
        // through the per-pixel loop instead.
        if (calculator && !m_extra) {
            calculator->transformSamples(m_samples.data(), buffer, m_inScale, m_inOffset, m_outScale, m_outOffset,
                                         m_width);
            return;
        }
        float tint[32], v[32];
        for (uint32_t x = 0; x < m_width; ++x) {
            const uint16_t* s = m_samples.data() + size_t(x) * stride;
            for (uint32_t j = 0; j < m_inputs; ++j) tint[j] = float(s[j]) * m_inScale[j] + m_inOffset[j];
            m_tint->evaluate(tint, v);
            uint8_t* o = buffer + size_t(x) * (m_outputs + (m_extra ? 1 : 0));
            // Maps the alternate space's range onto 0 to 255: for a range of -128 to 127 the
            // offset is -128 and the scale 1, so a value of 0 gives 128.
            for (uint32_t k = 0; k < m_outputs; ++k) o[k] = uint8_t(truncByte((v[k] - m_outOffset[k]) * m_outScale[k]));
            if (m_extra) o[m_outputs] = extraByte(s[m_inputs]);
        }
    }

protected:
    const CImageFilterClassParams* castRecord(const CClassParams& record) const override {
        return dynamic_cast<const CImageDeviceNToBaseFilterClassParams*>(&record);
    }
    bool setUp(const CImageFilterClassParams& params) override {
        // The unchecked cast relies on the record having the type that castRecord tests for.
        const auto& record = static_cast<const CImageDeviceNToBaseFilterClassParams&>(params);
        const shared_ptr<IImageFrame>& s = record.source;
        m_lookupAllowed = record.lookupAllowed;
        shared_ptr<IDOMColorSpace> space = s->getColorSpace();
        auto deviceN = dynamicCast<IDOMColorSpaceDeviceN>(space);
        if (!deviceN) return reportFailure("Source frame does not use a DeviceN color space!");
        m_alternate = deviceN->getAlternateSpace();
        m_tint = deviceN->getTintTransform();
        if (!m_alternate || !m_tint) return reportFailure("Source frame does not use a DeviceN color space!");
        m_inputs = space->getNumComponents();
        // Large images with calculator transforms are worth sampling once.
        m_samplingDue = m_inputs <= 16 && uint64_t(s->getWidth()) * s->getHeight() > 2000 &&
                        m_tint->getFunctionType() == eDOMPostScriptCalculatorFunction;
        m_width = s->getWidth();
        if (m_width == 0) return reportFailure("Empty image?");
        m_outputs = m_alternate->getNumComponents();
        // The limit of 32 matches the fixed arrays here and in readScanLine; raising it means
        // enlarging them all. At least one input is needed because interpolation starts at input
        // 0.
        if (m_outputs > 32 || m_inputs > 32 || m_inputs == 0) return reportFailure("Too many colorspace components?");
        if (m_tint->getNumInputs() != m_inputs || m_tint->getNumOutputs() != m_outputs)
            return reportFailure("Tint transform does not match the color spaces!");
        m_extra = s->getExtraChannelType() != eImageExtraChannelNone;
        m_depth = s->getBPC();
        const uint64_t samples = uint64_t(m_width) * (m_inputs + (m_extra ? 1 : 0));
        const uint64_t outRow = uint64_t(m_width) * (m_outputs + (m_extra ? 1 : 0));
        // Both row sizes are bounded before anything is allocated. A depth of 1 to 16 keeps
        // samples within 16 bits and the divisor for the input scale above zero.
        if (samples > Pack::kMaxFilterRowUnits || outRow > Pack::kMaxFilterRowUnits || m_depth == 0 || m_depth > 16)
            return reportFailure("Empty image?");
        m_line.resize(s->getRawBytesPerRow());
        m_line.zero();
        m_samples.assign(size_t(samples), 0);
        if (!IBitSampleReader::create(m_depth, m_reader)) return reportFailure("Unable to create bit reader");
        if (!IBitScaler::create(m_depth, 8, m_scaler)) return reportFailure("Unable to create bit scaler!");
        for (uint32_t k = 0; k < m_outputs; ++k) {
            float lo = 0, hi = 1;
            if (m_alternate->getComponentRange(uint8_t(k), lo, hi)) {
                // Written as a negation so that a NaN bound is refused along with an empty or
                // reversed range, which would spoil the division below.
                if (!(lo < hi)) return false;
                m_outOffset[k] = lo;
                m_outScale[k] = 255.0f / (hi - lo);
            } else {
                m_outOffset[k] = 0.0f;
                m_outScale[k] = 255.0f;
            }
        }
        const float top = float((1u << m_depth) - 1);
        for (uint32_t j = 0; j < m_inputs; ++j) {
            float lo = 0, hi = 1;
            // The defaults are set again on failure, so whatever the call left in the two
            // variables is not used.
            if (!space->getComponentRange(uint8_t(j), lo, hi)) lo = 0, hi = 1;
            if (!(lo < hi)) return reportFailure("Bad range for colorspace!");
            // Sample 0 maps to the low end and the largest sample to the high end: at 8 bits and a
            // range of 0 to 1, sample 51 gives a tint of 0.2.
            m_inScale[j] = (hi - lo) / top;
            m_inOffset[j] = lo;
        }
        return true;
    }
    const char* initName() const override { return "KPL::CDeviceNToBaseFilter::init"; }
    const char* noSourceText() const override { return "Image DeviceN converter frame has no source frame"; }
    const char* errorPlace() const override { return kPlace; }

private:
    uint8_t extraByte(uint16_t v) const {
        // Scales the by-value parameter in place, so the row's samples stay untouched.
        m_scaler->scale(&v, &v, 1);
        return uint8_t(v);
    }

    // An 8-bit sampled transform whose grid spans the sample range and whose
    // decode matches the alternate ranges is read by interpolation.
    void buildTable() {
        auto* sampled = dynamic_cast<IDOMSampledFunction*>(m_tint.get());
        // Each early return in this method leaves m_table empty, which makes readScanLine fall
        // back to the transform itself.
        if (!sampled || sampled->getBitsPerSample() != 8) return;
        const uint32_t g = sampled->getSize(0);
        if (g == 0) return;
        for (uint32_t j = 0; j < m_inputs; ++j) {
            // One grid step serves all inputs, so they must have the same number of grid points.
            if (sampled->getSize(j) != g) return;
            float e0 = 0, e1 = 0;
            sampled->getEncode(j, e0, e1);
            if (e0 != 0.0f || e1 != float(g - 1)) return;
        }
        for (uint32_t k = 0; k < m_outputs; ++k) {
            float lo = 0, hi = 0, d0 = 0, d1 = 0;
            if (!m_alternate->getComponentRange(uint8_t(k), lo, hi)) continue;
            sampled->getDecode(k, d0, d1);
            // With equal decode and range, a table byte already has the output's coding, so it can
            // be blended and stored without conversion.
            if (d0 != lo || d1 != hi) return;
        }
        const CKPLVector<uint8_t>& samples = sampled->getSamples();
        uint64_t points = 1;
        for (uint32_t j = 0; j < m_inputs; ++j) points *= g;
        if (samples.size() < points * m_outputs) return;
        m_table.assign(samples.begin(), samples.end());
        m_gridStep = float(g - 1) / float((1u << m_depth) - 1);
        // The first input varies fastest. Strides count bytes: 3 outputs and 9 grid points give 3,
        // 27, 243 and so on.
        m_strides[0] = m_outputs;
        for (uint32_t j = 0; j + 1 < m_inputs; ++j) m_strides[j + 1] = m_strides[j] * g;
    }

    // Multilinear: only the corners with a weight above 0 are visited.
    void interpolate(const float* c, float* acc, uint64_t offset, uint32_t j, float w) const {
        // Splits the coordinate into a grid point and a fraction: 2.25 takes point 2 with weight
        // 0.75 and point 3 with weight 0.25.
        const float i = std::trunc(c[j]);
        const float f = c[j] - i;
        const uint64_t lower = offset + uint64_t(i) * m_strides[j];
        // Each input but the last branches into at most two calls, and the last is blended
        // directly, so 4 inputs reach at most 8 final calls per pixel.
        if (j + 1 < m_inputs) {
            interpolate(c, acc, lower, j + 1, w * (1.0f - f));
            // A coordinate exactly on a grid point has no upper share; at the last point there
            // would be no upper neighbor to read.
            if (f > 0.0f) interpolate(c, acc, lower + m_strides[j], j + 1, w * f);
            return;
        }
        const uint64_t n = m_table.size();
        if (lower >= n) throwKPLError(KPL_ERR_VECTOR_ACCESS, kPlace, __LINE__);
        if (f > 0.0f) {
            // The upper point lies further into the table, so this check covers the lower point's
            // bytes too.
            if (lower + m_strides[j] + m_outputs > n)
                Pack::fail(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal Error: LUT lookup out of range");
            for (uint32_t k = 0; k < m_outputs; ++k)
                acc[k] += (float(m_table[lower + m_strides[j] + k]) * f + float(m_table[lower + k]) * (1.0f - f)) * w;
        } else {
            if (lower + m_outputs > n) Pack::fail(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal Error: LUT lookup out of range");
            for (uint32_t k = 0; k < m_outputs; ++k) acc[k] += float(m_table[lower + k]) * w;
        }
    }

    shared_ptr<IDOMColorSpace> m_alternate;
    // Starts as the color space's own transform and may be replaced by its sampled form at the
    // first read.
    shared_ptr<IDOMFunction> m_tint;
    uint32_t m_width = 0, m_inputs = 0, m_outputs = 0;
    uint8_t m_depth = 0;
    bool m_extra = false;
    bool m_lookupAllowed = false;
    bool m_samplingDue = false;
    bool m_firstRowDone = false;
    shared_ptr<IBitSampleReader> m_reader;
    shared_ptr<IBitScaler> m_scaler;
    CKPLBuffer m_line;
    std::vector<uint16_t> m_samples;
    float m_inScale[32] = {}, m_inOffset[32] = {};
    float m_outOffset[32] = {}, m_outScale[32] = {};
    // Empty unless buildTable accepted the transform; readScanLine takes that as the choice of
    // route.
    std::vector<uint8_t> m_table;
    float m_gridStep = 0.0f;
    uint64_t m_strides[32] = {};
};

}  // namespace

// Only the lookup flag is taken from the settings; the source's color space, depth and size are
// checked in setUp.
bool createImageDeviceNToBaseImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                        shared_ptr<IImageFrame>& out, const IDOMImageDeviceNToBaseFilter::Data& settings) {
    CImageDeviceNToBaseFilterClassParams record(factory, source, settings.lookupAllowed);
    return createFilterFrame<CDeviceNToBaseFilter>("KPL::createImageDeviceNToBaseImageFrame", record, out);
}

}  // namespace KPL
