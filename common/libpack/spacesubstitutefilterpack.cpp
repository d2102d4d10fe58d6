// The colour-space substitutor: the source's samples, untouched, reported in
// another space of the same component count.
#include "domcolorspace.h"
#include "imagefilterframes.h"
#include "kplimagefilter.h"
#include "packcommon.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common\\libpack\\spacesubstitutefilterpack";

// Adds the replacement space to the common filter record, which holds the factory and the source.
// The concrete type matters: castRecord recognises the record by it.
class CImageSpaceSubstitutorFilterClassParams : public CImageFilterClassParams {
public:
    CImageSpaceSubstitutorFilterClassParams(IKPLClassFactory* f, shared_ptr<IDOMColorSpace> space,
                                            shared_ptr<IImageFrame> s)
        : CImageFilterClassParams(f, std::move(s)), substitute(std::move(space)) {}
    shared_ptr<IDOMColorSpace> substitute;
};

class CImageSpaceSubstitutorFilter : public CImageFilterFrame {
public:
    CClassID getClassID() const override { return CClassID(0xbaf2efb6, 0xd6b94fe7, 0xa9395791, 0x83b6e423); }

    shared_ptr<IDOMColorSpace> getColorSpace() const override {
        // Called for its effect alone, before the answer is given; noSourceText below supplies the
        // message for a frame without a source.
        source();
        return m_substitute;
    }
    bool isRandomAccess() const override {
        source();
        // False even for a random-access source, so callers have to read this frame in order.
        return false;
    }

protected:
    const CImageFilterClassParams* castRecord(const CClassParams& record) const override {
        // Yields null for a record of another type. The static_cast in setUp relies on the record
        // having passed this test.
        return dynamic_cast<const CImageSpaceSubstitutorFilterClassParams*>(&record);
    }
    bool setUp(const CImageFilterClassParams& params) override {
        const auto& record = static_cast<const CImageSpaceSubstitutorFilterClassParams&>(params);
        if (!record.substitute) return reportFailure("Missing source image frame or factory!");
        shared_ptr<IDOMColorSpace> own = record.source->getColorSpace();
        // The samples pass through unconverted, so the substitute must have as many components as
        // the source's own space. A three-component space can stand in for RGB but not for CMYK.
        if (!own || uint8_t(own->getNumComponents()) != uint8_t(record.substitute->getNumComponents()))
            return reportFailure("Image colour space and substitute incompatible!");
        m_substitute = record.substitute;
        return true;
    }
    const char* initName() const override { return "KPL::CImageSpaceSubstitutorFilter::init"; }
    const char* noSourceText() const override { return "Space substitutor frame has no source frame"; }
    const char* errorPlace() const override { return kPlace; }

private:
    shared_ptr<IDOMColorSpace> m_substitute;
};

}  // namespace

bool createImageSubstituteColourSpaceImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                                const shared_ptr<IDOMColorSpace>& substitute,
                                                shared_ptr<IImageFrame>& out) {
    // The record takes the substitute before the source, the reverse of this function's own
    // parameter order.
    CImageSpaceSubstitutorFilterClassParams record(factory, substitute, source);
    return createFilterFrame<CImageSpaceSubstitutorFilter>("KPL::createImageSubstituteColourSpaceImageFrame", record,
                                                           out);
}

}  // namespace KPL
