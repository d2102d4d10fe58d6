// The masked brush converter: a mask frame and one solid colour read as 8-bit
// pixels of the colour whose extra channel is the mask's value scaled by the
// colour's opacity (a mask channel for an opaque colour over a 1-bit mask).
#include <cmath>
#include <vector>

#include "domcolor.h"
#include "domcolorspace.h"
#include "imagefilterframes.h"
#include "kplbitsamples.h"
#include "kplbuffer.h"
#include "packcommon.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common\\libpack\\maskedconverterpack";
constexpr const char* kInitName = "KPL::CMaskedBrushConverterDecoder::init";
constexpr uint32_t kMaxComponents = 32;

[[noreturn]] void converterFail(int code, int line, const char* text = nullptr) {
    Pack::fail(code, kPlace, line, text);
}

bool warn(const char* message) {
    reportWarningMessage(kInitName, message);
    return false;
}

// NaN goes to lo.
float clampTo(float v, float lo, float hi) { return v > lo ? (v < hi ? v : hi) : lo; }

class CMaskedBrushConverterDecoder : public IImageFrame {
public:
    class Data : public CClassParams {
    public:
        shared_ptr<IDOMColor> color;
        shared_ptr<IImageFrame> source;
    };

    CClassID getClassID() const override { return CClassID(0xe16a2cb4, 0x885d42e9, 0xae35d7a5, 0x201245ed); }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    bool init(const CClassParams& record) override {
        try {
            return setUp(record);
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
            return false;
        }
    }

    uint32_t getWidth() const override { return source()->getWidth(); }
    uint32_t getHeight() const override { return source()->getHeight(); }
    double getXResolution() const override { return source()->getXResolution(); }
    double getYResolution() const override { return source()->getYResolution(); }
    uint8_t getBPC() const override {
        source();
        return 8;
    }
    shared_ptr<IDOMColorSpace> getColorSpace() const override {
        source();
        if (!m_space) converterFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Missing image color space");
        return m_space;
    }
    int32_t getExtraChannelType() const override {
        source();
        return m_kind;
    }
    uint32_t getRawBytesPerRow() const override {
        source();
        if (m_outputRow == 0) converterFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Internal error: Zero output bytes per row");
        return m_outputRow;
    }
    bool isRandomAccess() const override { return false; }

    void readScanLine(uint8_t* buffer, uint64_t size) override {
        if (!buffer) converterFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        const shared_ptr<IImageFrame>& s = source();
        if (!m_space) converterFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Image frame has missing colour space");
        Pack::checkRowBuffer(buffer, size, getRawBytesPerRow(), kPlace, __LINE__);
        s->readScanLine(m_line.data(), m_line.length());
        std::fill(m_samples.begin(), m_samples.end(), uint16_t(0));
        m_reader->setBuffer(m_line.data());
        const uint32_t count = uint32_t(m_samples.size());
        m_reader->readSamples(m_samples.data(), count);
        m_scaler->scale(m_samples.data(), m_samples.data(), count);
        const uint16_t* mask = m_samples.data() + (m_channels - 1);
        uint8_t* out = buffer;
        for (uint32_t x = 0; x < m_width; ++x, mask += m_channels) {
            for (uint32_t c = 0; c < m_components; ++c) *out++ = m_colour[c];
            const uint32_t m = *mask & 0xFFu;
            if (m_kind == eImageExtraChannelMask)
                *out++ = m != 0 ? m_opacity : 0;
            else
                *out++ = uint8_t(m_opacity == 255 ? m : (uint32_t(m_opacity) * m) / 255u);
        }
    }

private:
    const shared_ptr<IImageFrame>& source() const {
        if (!m_source)
            converterFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Masked brush converter filter frame has no source frame");
        return m_source;
    }

    bool setUp(const CClassParams& record) {
        const auto* p = dynamic_cast<const Data*>(&record);
        if (!p || !p->color || !p->source) return false;
        const shared_ptr<IImageFrame>& s = p->source;
        shared_ptr<IDOMColorSpace> space;
        try {
            space = p->color->getColorSpace();
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
        }
        if (!space) return warn("Could not get colour space!");
        const uint32_t n = space->getNumComponents();
        if (n > kMaxComponents) return false;
        if (space->getColorSpaceType() == eDOMColorSpaceIndexed) {
            float lo = 0, hi = 0;
            if (!space->getComponentRange(0, lo, hi)) return warn("Could not get range from indexed colour space!");
            if (lo != 0.0f || !(hi <= 255.0f)) return false;
            m_colour[0] = uint8_t(clampTo(p->color->getComponent(0), 0.0f, 255.0f));
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                float lo = 0, hi = 1;
                if (!space->getComponentRange(uint8_t(i), lo, hi)) {
                    lo = 0;
                    hi = 1;
                }
                const float v = (p->color->getComponent(uint8_t(i)) - lo) / (hi - lo) * 255.0f;
                m_colour[i] = uint8_t(clampTo(v, 0.0f, 255.0f) + 0.5f);
            }
        }
        m_opacity = uint8_t(clampTo(p->color->getAlpha(), 0.0f, 1.0f) * 255.0f);
        const uint8_t depth = s->getBPC();
        if (!IBitSampleReader::create(depth, m_reader) || !IBitScaler::create(depth, 8, m_scaler))
            return warn("Could not create bit reader and scaler");
        m_channels = s->getNumChannels();
        m_width = s->getWidth();
        // The mask value is the last channel of each pixel, unpacked from the source's row.
        if (m_channels == 0 || m_width == 0 || !Pack::sourceRowsFit(*s, m_channels) ||
            !Pack::rowFits(m_width, n + 1, 8))
            return false;
        m_line = CKPLBuffer(s->getRawBytesPerRow());
        m_line.zero();
        m_outputRow = m_width * (n + 1);
        m_samples.assign(size_t(m_width) * m_channels, 0);
        m_kind = (m_opacity == 255 && depth == 1) ? eImageExtraChannelMask : eImageExtraChannelAlpha;
        m_space = space;
        m_components = n;
        m_source = s;
        return true;
    }

    shared_ptr<IImageFrame> m_source;
    shared_ptr<IDOMColorSpace> m_space;
    uint8_t m_colour[kMaxComponents] = {};
    uint8_t m_opacity = 0;
    shared_ptr<IBitSampleReader> m_reader;
    shared_ptr<IBitScaler> m_scaler;
    uint32_t m_channels = 0;
    int32_t m_kind = eImageExtraChannelAlpha;
    uint32_t m_outputRow = 0;
    CKPLBuffer m_line;
    std::vector<uint16_t> m_samples;
    uint32_t m_width = 0;
    uint32_t m_components = 0;
};

}  // namespace

bool createMaskExpanderImageFrame(IKPLClassFactory*, const shared_ptr<IImageFrame>& source,
                                  shared_ptr<IImageFrame>& out, const IDOMImageMaskExpanderFilter::Data& settings) {
    if (!settings.color) {
        reportWarningMessage("KPL::createMaskExpanderImageFrame", "No colour!");
        return false;
    }
    CMaskedBrushConverterDecoder::Data record;
    record.color = settings.color;
    record.source = source;
    shared_ptr<CMaskedBrushConverterDecoder> frame = makeObject<CMaskedBrushConverterDecoder>();
    out = frame;
    return frame->init(record);
}

}  // namespace KPL
