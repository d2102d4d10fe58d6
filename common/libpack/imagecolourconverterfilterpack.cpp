// The colour converter: rows converted into a target space through the colour
// manager, or by the naive formulas. Indexed, DeviceN and premultiplied
// sources are first wrapped so that the converters see plain colour.
#include "domcolorspace.h"
#include "domimagefilters.h"
#include "imagefilterframes.h"
#include "kplbuffer.h"
#include "kplcolormanager.h"
#include "kplimagefilter.h"
#include "naivecolourconversions.h"
#include "packcommon.h"

namespace KPL {

namespace {

// Delivers the rows of a source frame in another colour space, at 8 or 16 bits. setUp does the
// deciding: it puts wrappers over the source where needed, checks that the chosen conversion can
// handle both spaces, and stores the resulting frame in m_source. From then on the size,
// resolution, extra channel and row position come from m_source, while the colour space and depth
// are the converter's own. readScanLine fetches one row into m_row and converts it straight into
// the caller's buffer.
constexpr const char* kPlace = "common\\libpack\\imagecolourconverterfilterpack";

class CImageColourConverterFilterClassParams : public CImageFilterClassParams {
public:
    CImageColourConverterFilterClassParams(IKPLClassFactory* f, shared_ptr<IImageFrame> s,
                                           const IDOMImageColorConverterFilter::Data& d)
        : CImageFilterClassParams(f, std::move(s)), target(d.target), naive(d.useDefaults) {
        // The naive formulas have no intent or black point of their own.
        intent = naive ? 1 : d.intent;
        // The fixed 0 also means that a naive request passes the range check in setUp whatever
        // mode the settings carried.
        blackPointMode = naive ? 0 : d.blackPointMode;
    }
    shared_ptr<IDOMColorSpace> target;
    int32_t intent = 0;
    int32_t blackPointMode = 0;
    bool naive = false;
};

// Component counts the naive route accepts, applied in setUp to the source and the target alike;
// the extra channel is not part of the count.
bool naiveCount(uint32_t n) { return n == 1 || n == 3 || n == 4; }

class CImageColourConverterFilter : public CImageFilterFrame {
public:
    CClassID getClassID() const override { return CClassID(0x90fe5900, 0x8e2a4b64, 0x8c8afaec, 0xc04de707); }

    uint32_t getWidth() const override { return src()->getWidth(); }
    uint32_t getHeight() const override { return src()->getHeight(); }
    int32_t getExtraChannelType() const override { return src()->getExtraChannelType(); }
    double getXResolution() const override { return src()->getXResolution(); }
    double getYResolution() const override { return src()->getYResolution(); }
    bool isRandomAccess() const override { return src()->isRandomAccess(); }
    // Can be passed straight on because this frame keeps no row counter: m_row is refilled on each
    // read and carries nothing over to the next.
    void skipScanLines(uint32_t count) override { src()->skipScanLines(count); }
    uint8_t getBPC() const override {
        src();
        return m_outBits;
    }
    shared_ptr<IDOMColorSpace> getColorSpace() const override {
        if (!m_target) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image color converter frame is missing destination space");
        return m_target;
    }
    uint32_t getRawBytesPerRow() const override {
        src();
        // m_outBits is 8 or 16, so the division leaves no remainder: 100 pixels of 4 channels at
        // 16 bits take 800 bytes.
        return uint32_t(uint64_t(m_width) * getNumChannels() * m_outBits / 8);
    }

    void readScanLine(uint8_t* buffer, uint64_t size) override {
        if (!buffer) Pack::fail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (!m_source) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image frame has missing source");
        Pack::checkRowBuffer(buffer, size, getRawBytesPerRow(), kPlace, __LINE__);
        // m_row holds the row at the depth of m_source, which may differ from the output depth;
        // both converters are given the two depths and write into buffer.
        m_source->readScanLine(m_row.data(), m_row.length());
        if (m_naive) {
            naiveConvertRow(m_width, m_extra ? 1 : 0, m_sourceSpace, m_target, m_row.data(), buffer, m_sourceBits,
                            m_outBits);
        } else {
            m_manager->transformSamples(int32_t(m_width), m_extra, m_sourceSpace, m_target, m_intent,
                                        m_blackPointMode, m_row.data(), buffer, m_sourceBits, m_outBits);
        }
    }

protected:
    const CImageFilterClassParams* castRecord(const CClassParams& record) const override {
        return dynamic_cast<const CImageColourConverterFilterClassParams*>(&record);
    }
    bool setUp(const CImageFilterClassParams& params) override {
        const auto& record = static_cast<const CImageColourConverterFilterClassParams&>(params);
        if (!record.target) return false;
        IKPLClassFactory* factory = record.factory;
        shared_ptr<IImageFrame> s = record.source;
        shared_ptr<IDOMColorSpace> space = s->getColorSpace();
        // The order of the wrappers matters. Removing the index can expose a DeviceN space, so
        // space is fetched again and the DeviceN test runs on the result; an indexed image over
        // DeviceN gets both wrappers.
        if (dynamicCast<IDOMColorSpaceIndexed>(space)) {
            shared_ptr<IImageFrame> deindexed;
            if (!createImageDeindexerImageFrame(factory, s, deindexed, IDOMImageDeindexerFilter::Data()) || !deindexed)
                return false;
            s = deindexed;
            space = s->getColorSpace();
        }
        if (dynamicCast<IDOMColorSpaceDeviceN>(space)) {
            shared_ptr<IImageFrame> base;
            if (!createImageDeviceNToBaseImageFrame(factory, s, base, IDOMImageDeviceNToBaseFilter::Data()) || !base)
                return false;
            s = base;
            space = s->getColorSpace();
        }
        // Colour multiplied by alpha would convert to wrong values, so the alpha is divided out
        // before conversion. The test looks at s, the frame as wrapped so far, not at the record's
        // source.
        if (s->getExtraChannelType() == eImageExtraChannelPremultipliedAlpha) {
            shared_ptr<IDOMDePremultiplierFilter> filter =
                createInstance<IDOMDePremultiplierFilter>(factory, DOMClassID::CDOMDePremultiplierFilter);
            if (!filter) return false;
            s = filter->createFrame(factory, s);
        }
        // Throws, where the other refusals here return false. The accepted modes are 0, 1 and 2.
        if (record.blackPointMode < 0 || record.blackPointMode > 2)
            Pack::fail(KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "Invalid BlackPointConversion parameter");
        // Checks for the naive route only. An indexed or DeviceN source has been unwrapped by now,
        // but the target is used as given, so those types are refused for it by name. A target of
        // 2 components fails the count, one of 4 passes.
        if (record.naive) {
            const int32_t t = record.target->getColorSpaceType();
            if (space->getColorSpaceType() == eDOMColorSpaceLab || !naiveCount(space->getNumComponents()) ||
                t == eDOMColorSpaceIndexed || t == eDOMColorSpaceDeviceN || t == eDOMColorSpaceLab ||
                !naiveCount(record.target->getNumComponents()))
                return false;
        }
        m_sourceBits = s->getBPC();
        // Output is in whole bytes: sources of 1 to 8 bits come out at 8, deeper ones such as 12
        // at 16.
        m_outBits = m_sourceBits <= 8 ? 8 : 16;
        m_extra = s->getExtraChannelType() != eImageExtraChannelNone;
        m_width = s->getWidth();
        if (m_width == 0) return reportFailure("Empty image?");
        // Computed in 64 bits and limited here, before getRawBytesPerRow narrows the same kind of
        // product to 32 bits.
        const uint64_t out = uint64_t(m_width) * (record.target->getNumComponents() + (m_extra ? 1 : 0)) * m_outBits / 8;
        if (out > Pack::kMaxFilterRowUnits) return reportFailure("Empty image?");
        // Sized from s, since a wrapper can have longer rows than the record's source: removing an
        // index turns one sample per pixel into several.
        m_row.resize(s->getRawBytesPerRow());
        m_row.zero();
        shared_ptr<IKPLObject> manager;
        // Looked up for the naive route as well, so setUp fails without a colour manager even when
        // the rows would not go through it.
        if (factory) factory->getSharedInstance(manager, IColorManager::kClassID);
        m_manager = objectCast<IColorManager>(std::move(manager));
        if (!m_manager) return reportFailure("Failed to get color manager from factory!");
        m_sourceSpace = space;
        m_target = record.target;
        m_intent = record.intent;
        m_blackPointMode = record.blackPointMode;
        m_naive = record.naive;
        // Set last, once nothing more can fail. Until then src() throws, so a frame whose setUp
        // was refused does not report a size or deliver rows.
        m_source = s;
        return true;
    }
    // A record without source or factory is refused without a warning.
    bool refuseMissingSourceOrFactory(const CImageFilterClassParams&) const override { return false; }
    const char* initName() const override { return "KPL::CImageColourConverterFilter::init"; }
    const char* noSourceText() const override { return "Image color converter frame has no source frame"; }
    const char* errorPlace() const override { return kPlace; }

private:
    // Gate for the getters that depend on setUp. It returns the wrapped frame, so the extra
    // channel type reported is the one left after any alpha division, not the original source's.
    const shared_ptr<IImageFrame>& src() const {
        if (!m_source) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, noSourceText());
        return m_source;
    }

    // The frame actually read: the source, or the wrappers made over it.
    shared_ptr<IImageFrame> m_source;
    shared_ptr<IDOMColorSpace> m_sourceSpace, m_target;
    int32_t m_intent = 0, m_blackPointMode = 0;
    bool m_naive = false;
    uint32_t m_width = 0;
    bool m_extra = false;
    uint8_t m_outBits = 8, m_sourceBits = 8;
    shared_ptr<IColorManager> m_manager;
    CKPLBuffer m_row;
};

}  // namespace

bool createImageColourConverterImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                          shared_ptr<IImageFrame>& out,
                                          const IDOMImageColorConverterFilter::Data& settings) {
    CImageColourConverterFilterClassParams record(factory, source, settings);
    return createFilterFrame<CImageColourConverterFilter>("KPL::createImageColourConverterImageFrame", record, out);
}

}  // namespace KPL
