/*
 * Builds the frame of a filtered image by asking the source image for a decoder, taking a frame
 * from it and passing that frame through the filters. Creation only copies the record into the
 * decoder, so errors of the source or the filters appear when a frame is asked for. A counter kept
 * for each thread bounds how deep getFrame calls may nest through images that read other images.
 */
#include "filteredpack.h"

#include "packcommon.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common\\libpack\\filteredpack";

// Filtered images over filtered images (a filter may read another image, as
// the matte remover reads its mask) nest no deeper than this on one thread,
// so an image that reaches itself fails instead of exhausting the stack.
constexpr int kMaxNesting = 64;
thread_local int tNesting = 0;

class CFilteredImageDecoderClassParams : public CClassParams {
public:
    IKPLClassFactory* factory = nullptr;
    IDOMFilteredImage::Data record;
    shared_ptr<IDOMImageProperties> properties;
};

class CFilteredImageDecoderImpl : public IImageDecoder {
public:
    CClassID getClassID() const override { return CClassID(0x7da5e1a1, 0xe25a4d56, 0x8c90c624, 0x7b99939e); }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    bool init(const CClassParams& params) override {
        const auto* p = dynamic_cast<const CFilteredImageDecoderClassParams*>(&params);
        if (!p) return false;
        m_factory = p->factory;
        m_record = p->record;
        m_properties = p->properties;
        // A missing source is refused here already, while a missing factory is found by getFrame.
        return bool(m_record.source);
    }
    uint32_t getNumFrames() const override { return 1; }

    void getFrame(shared_ptr<IImageFrame>& out, uint32_t index) override {
        if (!m_record.source || !m_factory) Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
        // The destructor lowers the counter on each way out, exceptions included, so a failed
        // frame leaves no depth behind for later images on this thread.
        struct CNesting {
            CNesting() { ++tNesting; }
            ~CNesting() { --tNesting; }
        } nesting;
        // The counter was raised just before, so the 64th nested call passes and the 65th fails.
        if (tNesting > kMaxNesting) Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__, "Filtered images nested too deeply");
        shared_ptr<IImageDecoder> decoder = m_record.source->getImageDecoder(m_factory, m_properties);
        if (!decoder) Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
        shared_ptr<IImageFrame> frame;
        decoder->getFrame(frame, index);
        for (const shared_ptr<IDOMImageFilter>& filter : m_record.filters) {
            if (!filter)
                Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Encountered a NULL image filter in our filter list");
            // Each filter receives the frame built so far. With no filters the source's own frame
            // is the result.
            frame = filter->createFrame(m_factory, frame);
        }
        // Set last, so an error in the chain leaves the caller's pointer as it was.
        out = frame;
    }

private:
    IKPLClassFactory* m_factory = nullptr;
    IDOMFilteredImage::Data m_record;
    shared_ptr<IDOMImageProperties> m_properties;
};

}  // namespace

void CFilteredImageDecoder::create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                                   const IDOMFilteredImage::Data& record,
                                   const shared_ptr<IDOMImageProperties>& properties) {
    CFilteredImageDecoderClassParams params;
    params.factory = factory;
    params.record = record;
    params.properties = properties;
    Pack::createObject<CFilteredImageDecoderImpl>(out, params, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

}  // namespace KPL
