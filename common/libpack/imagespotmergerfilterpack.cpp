// The spot merger: DeviceN rows (or Indexed rows over DeviceN, de-indexed
// first) with their spots merged into process colorants, kept or dropped by
// the spot merging conversion, as 8-bit rows of its target space.
#include "complexcolour.h"
#include "domcolorspace.h"
#include "domimagefilters.h"
#include "imagefilterframes.h"
#include "kplbuffer.h"
#include "kplcolormanager.h"
#include "kplimagefilter.h"
#include "packcommon.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common\\libpack\\imagespotmergerfilterpack";
constexpr const char* kInactive = "Image spot merger frame created when no processing required";

class CImageSpotMergerFilterClassParams : public CImageFilterClassParams {
public:
    CImageSpotMergerFilterClassParams(IKPLClassFactory* f, shared_ptr<IImageFrame> s,
                                      const IDOMImageSpotMergerFilter::Data& d)
        : CImageFilterClassParams(f, std::move(s)), settings(d) {}
    // Held by value, so the record does not lean on the caller's settings object.
    IDOMImageSpotMergerFilter::Data settings;
};

// The frame has two valid states. An active one converts rows. An inactive one only holds its
// source: it still forwards size and resolution, but refuses to describe or read converted rows.
class CSpotMergerFilter : public CImageFilterFrame {
public:
    CClassID getClassID() const override { return CClassID(0xa314e1fe, 0x13684d7b, 0x94566a5f, 0x31e366fd); }

    // These getters forward to m_source, which may be a de-indexer or bit scaler rather than the
    // frame the caller passed in.
    uint32_t getWidth() const override { return src()->getWidth(); }
    uint32_t getHeight() const override { return src()->getHeight(); }
    int32_t getExtraChannelType() const override { return src()->getExtraChannelType(); }
    double getXResolution() const override { return src()->getXResolution(); }
    double getYResolution() const override { return src()->getYResolution(); }
    bool isRandomAccess() const override { return src()->isRandomAccess(); }
    void skipScanLines(uint32_t count) override { src()->skipScanLines(count); }
    uint8_t getBPC() const override { return activeSource()->getBPC(); }
    shared_ptr<IDOMColorSpace> getColorSpace() const override {
        // Called for its checks alone: the target space has a meaning here only once the
        // conversion is active.
        activeSource();
        return m_conversion.getTargetColorSpace();
    }
    uint32_t getRawBytesPerRow() const override {
        activeSource();
        // One byte per sample, because setUp brings an active source to 8 bits. The product is
        // formed in 64 bits before it is narrowed.
        return uint32_t(uint64_t(m_width) * getNumChannels());
    }

    void readScanLine(uint8_t* buffer, uint64_t size) override {
        if (!buffer) Pack::fail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (!m_source) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image frame has missing source");
        if (!m_conversion.active) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, kInactive);
        Pack::checkRowBuffer(buffer, size, getRawBytesPerRow(), kPlace, __LINE__);
        // m_line is in the layout of m_source: the conversion's input channels, then the extra
        // channel if there is one.
        m_source->readScanLine(m_line.data(), m_line.length());
        complexColourConvertRow(m_conversion, m_width, m_line.data(), m_line.length(), buffer, size, m_extra);
    }

    // Lets createImageSpotMergerImageFrame tell a working filter from one with nothing to do.
    bool isActive() const { return m_conversion.active; }

protected:
    const CImageFilterClassParams* castRecord(const CClassParams& record) const override {
        return dynamic_cast<const CImageSpotMergerFilterClassParams*>(&record);
    }
    bool setUp(const CImageFilterClassParams& params) override {
        const auto& record = static_cast<const CImageSpotMergerFilterClassParams&>(params);
        IKPLClassFactory* factory = record.factory;
        shared_ptr<IImageFrame> s = record.source;
        shared_ptr<IDOMColorSpace> space = s->getColorSpace();
        shared_ptr<IDOMColorSpaceDeviceN> deviceN = objectCast<IDOMColorSpaceDeviceN>(space);
        // An Indexed space is accepted when its base is DeviceN. A space that is neither is
        // refused without a message, an Indexed space over something else with one.
        if (!deviceN) {
            if (!space || space->getColorSpaceType() != eDOMColorSpaceIndexed) return false;
            shared_ptr<IDOMColorSpaceIndexed> indexed = objectCast<IDOMColorSpaceIndexed>(space);
            deviceN = indexed ? objectCast<IDOMColorSpaceDeviceN>(indexed->getBaseSpace()) : nullptr;
            if (!deviceN) return reportFailure("Source frame does not use a DeviceN color space!");
            // Indexed pixels are palette positions, while the conversion works on colorant
            // amounts. From here on s delivers samples in the base space, which is the space
            // deviceN now names.
            s = IDOMImageDeindexerFilter::create(factory)->createFrame(factory, s);
        }
        const IDOMImageSpotMergerFilter::Data& d = record.settings;
        // Fills m_conversion. The steps below rely on its active flag, target space and input
        // count, so none of them can move above this call.
        buildSpotToProcessConversions(m_conversion, factory, deviceN, d.processSpace, d.merge, d.spotsToMerge,
                                      d.spotsToRetain, d.spotsToDrop, d.conversions, false);
        // Nothing to merge is a success, not a failure. The row buffer and width stay unset, which
        // is why the row methods test the active flag first.
        if (!m_conversion.active) {
            m_source = s;
            return true;
        }
        if (!m_conversion.targetSpace) return reportFailure("Null conversion detected - aborting");
        // Scaling comes after the active test, so an inactive conversion builds no scaler. A
        // 16-bit source, for example, is read through a scaler at one byte per sample.
        if (s->getBPC() != 8) s = IDOMImageBitScalerFilter::create(factory, 8)->createFrame(factory, s);
        m_width = s->getWidth();
        if (m_width == 0) return reportFailure("Empty image?");
        const uint32_t components = m_conversion.targetSpace->getNumComponents();
        if (components > 32) return reportFailure("Too many colorspace components?");
        m_extra = s->getExtraChannelType() != eImageExtraChannelNone;
        // The conversion reads and writes whole rows of bytes: both must fit.
        if (!Pack::sourceRowsFit(*s, m_conversion.inputCount + (m_extra ? 1 : 0)) ||
            !Pack::rowFits(m_width, components + (m_extra ? 1 : 0), 8))
            return reportFailure("Empty image?");
        // Sized from s after any wrapping. The row length of the original frame would be wrong
        // once a de-indexer or scaler stands in front of it.
        m_line.resize(s->getRawBytesPerRow());
        m_line.zero();
        m_manager = IColorManager::create(factory);
        // Assigned after the last check, so a refused setUp leaves m_source null and src() fails.
        m_source = s;
        return true;
    }
    const char* initName() const override { return "KPL::CSpotMergerFilter::init"; }
    const char* noSourceText() const override { return "Image spot merger frame has no source frame"; }
    const char* errorPlace() const override { return kPlace; }

private:
    const shared_ptr<IImageFrame>& src() const {
        if (!m_source) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, noSourceText());
        return m_source;
    }
    // The source of a frame that describes converted rows.
    const shared_ptr<IImageFrame>& activeSource() const {
        // The missing source is reported before the inactive conversion, as in readScanLine.
        const shared_ptr<IImageFrame>& s = src();
        if (!m_conversion.active) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, kInactive);
        return s;
    }

    // The frame actually read: the source, or the de-indexer or bit scaler over it.
    shared_ptr<IImageFrame> m_source;
    CComplexColourConversion m_conversion;
    uint32_t m_width = 0;
    bool m_extra = false;
    CKPLBuffer m_line;
    shared_ptr<IColorManager> m_manager;
};

}  // namespace

// There are three outcomes: false with whatever frame the creation left, true with the untouched
// source, or true with the merging frame.
bool createImageSpotMergerImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                     shared_ptr<IImageFrame>& out, const IDOMImageSpotMergerFilter::Data& settings) {
    CImageSpotMergerFilterClassParams record(factory, source, settings);
    shared_ptr<IImageFrame> frame;
    if (!createFilterFrame<CSpotMergerFilter>("KPL::createImageSpotMergerImageFrame", record, frame)) {
        out = frame;
        return false;
    }
    // A conversion that changes nothing makes no filter.
    auto* merger = dynamic_cast<CSpotMergerFilter*>(frame.get());
    // The caller gets back its own source, not the merger's m_source. An Indexed image with
    // nothing to merge therefore stays Indexed, even though setUp put a de-indexer over it.
    if (!merger || !merger->isActive())
        out = source;
    else
        out = frame;
    return true;
}

}  // namespace KPL
