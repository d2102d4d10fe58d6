// Images over other images (cached, filtered, composite, recombine,
// recombine-alpha) and trivial images in memory: records, creation, hashes,
// property stores and colour-space substitution.
#include <cstring>

#include "cachedpack.h"
#include "compositepack.h"
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "domimageimpl.h"
#include "dompaint.h"
#include "domutil.h"
#include "filteredpack.h"
#include "recombinealphapack.h"
#include "recombinepack.h"
#include "trivialpack.h"
#include "tulnimageservices.h"

namespace KPL {

using namespace paint;

namespace {

[[noreturn]] void imageFail(int code, int line, const char* text = nullptr) {
    domFail(code, kResourcesPlace, line, text);
}

constexpr const char* kNoComponentsText =
    "Substitution colorspace has different number of components to the existing colorspace";

bool sameSpace(const shared_ptr<IDOMColorSpace>& a, const shared_ptr<IDOMColorSpace>& b) {
    return a && b && a->getColorSpaceType() == b->getColorSpaceType() && a->equals(b, false);
}

template <class C>
shared_ptr<IKPLObject> makeImage(const CClassParams*, IKPLClassFactory* factory) {
    shared_ptr<C> image = makeObject<C>();
    image->setFactory(factory);
    return image;
}

// Hashes a list of 64-bit values at once: no tag, 8 bytes a value.
uint64_t hashValues(const CKPLVector<uint64_t>& values) {
    uint64_t h = 0;
    if (!values.empty()) hashData64(values.data(), uint32_t(values.size() * sizeof(uint64_t)), &h);
    return h;
}

// --- Cached ------------------------------------------------------------------------------

class CDOMCachedImage : public CDOMImageResourceImpl<IDOMCachedImage> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMCachedImage; }
    CClassID getClassID() const override { return classID(); }

    bool init(const CClassParams& record) override {
        const auto* r = dynamic_cast<const Data*>(&record);
        if (!r || r->width == 0 || r->height == 0 || r->bitsPerComponent == 0 || r->rowBytes == 0 || !r->colorSpace ||
            !(r->xResolution > 0) || !(r->yResolution > 0))
            return false;
        return CDOMImageResourceImpl<IDOMCachedImage>::init(record);
    }
    shared_ptr<IImageDecoder> getImageDecoder(IKPLClassFactory* factory,
                                              const shared_ptr<IDOMImageProperties>& properties) override {
        // The cache lives in the SDK root object: no other factory can read the image.
        if (!dynamic_cast<TulnOrvo::IImageCacheProvider*>(factory))
            imageFail(KPL_ERR_GENERAL, __LINE__,
                      "IDOMCachedImage requires an instance of ITulnOrvo to be provided as the factory");
        Data record;
        {
            CKPLLock lock(m_lock);
            record = m_data;
        }
        shared_ptr<IImageDecoder> decoder;
        CCachedImageDecoder::create(decoder, factory, record, properties);
        return decoder;
    }
    shared_ptr<IDOMImageProperties> getImageProperties() override { return getSourceImage()->getImageProperties(); }
    bool isRawImage() const override {
        CKPLLock lock(m_lock);
        return m_data.type == eDITRaw || (m_data.source && m_data.source->isRawImage());
    }
    shared_ptr<IDOMImage> withSubstitutedColorSpace(IKPLClassFactory* factory,
                                                    const shared_ptr<IDOMColorSpace>& space) override {
        if (!factory || !space) imageFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        shared_ptr<IDOMImage> source = getSourceImage();
        shared_ptr<IDOMImage> answer = source->withSubstitutedColorSpace(factory, space);
        if (answer == source) return shared_ptr<IDOMImage>(this);
        return IDOMCachedImage::create(factory, answer, m_data.cacheKey != 0, m_data.cacheImmediately);
    }
    shared_ptr<IDOMImage> getSourceImage() const override {
        CKPLLock lock(m_lock);
        if (!m_data.source)
            imageFail(KPL_ERR_GENERAL, __LINE__, "Source image not present - IDOMCachedImage not correctly initialised");
        return m_data.source;
    }
    bool computeHash(uint64_t& hash) override {
        return hashOnce(hash, [&](uint64_t& h) {
            if (!m_data.source || !tryHashOf(m_data.source.get(), h)) return false;
            hashText("IDOMCachedImage", h);
            hashPod(m_data.cacheKey, h);
            const uint8_t immediately = m_data.cacheImmediately ? 1 : 0;
            hashPod(immediately, h);
            return true;
        });
    }

private:
    void copyRest(const Data& r) override {
        m_data.type = r.type;
        m_data.width = r.width;
        m_data.height = r.height;
        m_data.bitsPerComponent = r.bitsPerComponent;
        m_data.colorSpace = r.colorSpace;
        m_data.extraChannel = r.extraChannel;
        m_data.xResolution = r.xResolution;
        m_data.yResolution = r.yResolution;
        m_data.rowBytes = r.rowBytes;
        m_data.source = r.source;
        m_data.cacheKey = r.cacheKey;
        m_data.cacheImmediately = r.cacheImmediately;
    }
};

// --- Filtered ------------------------------------------------------------------------------

class CDOMFilteredImage : public CDOMImageResourceImpl<IDOMFilteredImage> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMFilteredImage; }
    CClassID getClassID() const override { return classID(); }

    bool init(const CClassParams& record) override {
        const auto* r = dynamic_cast<const Data*>(&record);
        if (!r) return false;
        CDOMImageResourceImpl<IDOMFilteredImage>::init(record);
        return bool(r->source);
    }
    shared_ptr<IImageDecoder> getImageDecoder(IKPLClassFactory* factory,
                                              const shared_ptr<IDOMImageProperties>& properties) override {
        Data record;
        {
            CKPLLock lock(m_lock);
            record = m_data;
        }
        shared_ptr<IImageDecoder> decoder;
        CFilteredImageDecoder::create(decoder, factory, record, properties);
        return decoder;
    }
    shared_ptr<IDOMImageProperties> getImageProperties() override {
        CKPLLock lock(m_lock);
        if (!m_properties) {
            CDOMImageProperties::create(m_properties);
            bool xps = false;
            if (m_data.type == eDITDCT && m_data.source) {
                shared_ptr<IDOMImageProperties> sourceProps = m_data.source->getImageProperties();
                if (sourceProps && sourceProps->getBool(kplStr(u"XpsJpeg"), xps) && xps)
                    m_properties->setBool(kplStr(u"XpsJpeg"), true);
            }
        }
        return m_properties;
    }
    bool isRawImage() const override {
        CKPLLock lock(m_lock);
        return m_data.type == eDITRaw || (m_data.source && m_data.source->isRawImage());
    }
    shared_ptr<IDOMImage> withSubstitutedColorSpace(IKPLClassFactory* factory,
                                                    const shared_ptr<IDOMColorSpace>& space) override {
        if (!factory || !space) imageFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        shared_ptr<IDOMColorSpace> own = getImageFrame(factory)->getColorSpace();
        if (sameSpace(own, space)) return shared_ptr<IDOMImage>(this);
        if (!own || own->getNumComponents() != space->getNumComponents())
            imageFail(KPL_ERR_BAD_ARGUMENTS, __LINE__, kNoComponentsText);
        Data record;
        {
            CKPLLock lock(m_lock);
            record.name = m_data.name;
            record.stream = m_data.stream;
            record.length = m_data.length;
            record.type = m_data.type;
            record.source = m_data.source;
            record.filters = m_data.filters;
        }
        if (!record.filters.empty() &&
            dynamic_cast<IDOMImageColorSpaceSubstitutionFilter*>(record.filters.back().get()))
            record.filters.pop_back();
        record.filters.push_back(IDOMImageColorSpaceSubstitutionFilter::create(factory, space));
        shared_ptr<IDOMFilteredImage> image = createInstance<IDOMFilteredImage>(factory, &record);
        if (!image) imageFail(KPL_ERR_DOM_CREATE, __LINE__);
        return image;
    }
    void appendFilter(const shared_ptr<IDOMImageFilter>& filter) override {
        if (!filter) imageFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CKPLLock lock(m_lock);
        m_data.filters.push_back(filter);
        m_cachedHash = 0;
    }
    uint32_t getFilterCount() const override {
        CKPLLock lock(m_lock);
        return m_data.filters.size();
    }
    shared_ptr<IDOMImageFilter> getFilter(uint32_t index) const override {
        CKPLLock lock(m_lock);
        const shared_ptr<IDOMImageFilter>& filter = m_data.filters[index];  // 17 past the end
        if (!filter) imageFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Encountered a NULL image filter in our filter list");
        return filter;
    }
    shared_ptr<IDOMImage> getSourceImage() const override {
        CKPLLock lock(m_lock);
        if (!m_data.source) imageFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Source image not present in a filtered image");
        return m_data.source;
    }
    bool computeHash(uint64_t& hash) override {
        return hashOnce(hash, [&](uint64_t& h) {
            if (!m_data.source || !tryHashOf(m_data.source.get(), h)) return false;
            for (const auto& filter : m_data.filters) {
                if (!filter) return false;
                uint64_t fh = 0;
                if (!falseOnError([&] {
                        fh = filter->computeFilterHash();
                        return true;
                    }))
                    return false;
                hashPod(fh, h);
            }
            return true;
        });
    }

private:
    void copyRest(const Data& r) override {
        m_data.type = r.type;
        m_data.filters = r.filters;
        m_data.source = r.source;
    }
    shared_ptr<IDOMImageProperties> m_properties;
};

// --- Composite, recombine and recombine-alpha ------------------------------------------------

template <class I>
class CDOMAssembledImage : public CDOMImageResourceImpl<I> {
protected:
    // The parts are the image's content: no stream of its own.
    void dropStream() {
        this->m_data.stream.reset();
        this->m_data.length = 0;
    }
};

class CDOMCompositeImage : public CDOMAssembledImage<IDOMCompositeImage> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMCompositeImage; }
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override {
        const auto* r = dynamic_cast<const Data*>(&record);
        return r && CDOMImageResourceImpl<IDOMCompositeImage>::init(record) && !m_data.images.empty();
    }
    shared_ptr<IImageDecoder> getImageDecoder(IKPLClassFactory* factory,
                                              const shared_ptr<IDOMImageProperties>& properties) override {
        shared_ptr<IImageDecoder> decoder;
        CKPLLock lock(m_lock);
        CCompositeImageDecoder::create(decoder, factory, m_data, properties);
        return decoder;
    }
    bool computeHash(uint64_t& hash) override {
        return hashOnce(hash, [&](uint64_t& h) {
            CKPLVector<uint64_t> values;
            for (const auto& image : m_data.images) {
                uint64_t v = 0;
                if (!image || !tryHashOf(image.get(), v)) return false;
                values.push_back(v);
            }
            h = hashValues(values);
            return true;
        });
    }

private:
    void copyRest(const Data& r) override {
        m_data.type = r.type;
        dropStream();
        m_data.images = r.images;
    }
};

class CDOMRecombineImage : public CDOMAssembledImage<IDOMRecombineImage> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMRecombineImage; }
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override {
        const auto* r = dynamic_cast<const Data*>(&record);
        if (!r || !CDOMImageResourceImpl<IDOMRecombineImage>::init(record)) return false;
        return m_data.colorSpace && !m_data.channelImages.empty() &&
               m_data.channelImages.size() == m_data.colorSpace->getNumComponents();
    }
    shared_ptr<IImageDecoder> getImageDecoder(IKPLClassFactory* factory,
                                              const shared_ptr<IDOMImageProperties>& properties) override {
        shared_ptr<IImageDecoder> decoder;
        CKPLLock lock(m_lock);
        CRecombineImageDecoder::create(decoder, factory, m_data, properties);
        return decoder;
    }
    shared_ptr<IDOMImage> withSubstitutedColorSpace(IKPLClassFactory* factory,
                                                    const shared_ptr<IDOMColorSpace>& space) override {
        if (!factory || !space) imageFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        Data record;
        {
            CKPLLock lock(m_lock);
            record = m_data;
        }
        if (!record.colorSpace) imageFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Recombine image has no colour space");
        if (sameSpace(record.colorSpace, space)) return shared_ptr<IDOMImage>(this);
        if (record.colorSpace->getNumComponents() != space->getNumComponents())
            imageFail(KPL_ERR_BAD_ARGUMENTS, __LINE__, kNoComponentsText);
        record.colorSpace = space;
        shared_ptr<IDOMRecombineImage> image = createInstance<IDOMRecombineImage>(factory, &record);
        if (!image) imageFail(KPL_ERR_DOM_CREATE, __LINE__);
        return image;
    }
    bool computeHash(uint64_t& hash) override {
        return hashOnce(hash, [&](uint64_t& h) {
            CKPLVector<uint64_t> values;
            for (const auto& image : m_data.channelImages) {
                uint64_t v = 0;
                if (!image || !tryHashOf(image.get(), v)) return false;
                values.push_back(v);
            }
            uint64_t extra = 0, space = 0;
            if (!tryHashOfOptional(m_data.extraImage.get(), extra)) return false;
            if (!m_data.colorSpace || !tryHashOf(m_data.colorSpace.get(), space)) return false;
            values.push_back(extra);
            values.push_back(space);
            values.push_back(m_data.extraIsMask ? 0 : 1);
            h = hashValues(values);
            return true;
        });
    }

private:
    void copyRest(const Data& r) override {
        m_data.type = r.type;
        dropStream();
        m_data.colorSpace = r.colorSpace;
        m_data.channelImages = r.channelImages;
        m_data.extraImage = r.extraImage;
        m_data.extraIsMask = r.extraIsMask;
    }
};

class CDOMRecombineAlphaImage : public CDOMAssembledImage<IDOMRecombineAlphaImage> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMRecombineAlphaImage; }
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override {
        const auto* r = dynamic_cast<const Data*>(&record);
        return r && CDOMImageResourceImpl<IDOMRecombineAlphaImage>::init(record) && m_data.colorImage &&
               m_data.alphaImage;
    }
    shared_ptr<IImageDecoder> getImageDecoder(IKPLClassFactory* factory,
                                              const shared_ptr<IDOMImageProperties>& properties) override {
        shared_ptr<IImageDecoder> decoder;
        CKPLLock lock(m_lock);
        CRecombineAlphaImageDecoder::create(decoder, factory, m_data, properties);
        return decoder;
    }
    bool computeHash(uint64_t& hash) override {
        return hashOnce(hash, [&](uint64_t& h) {
            uint64_t colour = 0, alpha = 0;
            if (!m_data.colorImage || !tryHashOf(m_data.colorImage.get(), colour)) return false;
            if (!tryHashOfOptional(m_data.alphaImage.get(), alpha)) return false;
            CKPLVector<uint64_t> values;
            values.push_back(colour);
            values.push_back(alpha);
            values.push_back(m_data.alphaIsMask ? 0 : 1);
            h = hashValues(values);
            return true;
        });
    }

private:
    void copyRest(const Data& r) override {
        m_data.type = r.type;
        dropStream();
        m_data.colorImage = r.colorImage;
        m_data.alphaImage = r.alphaImage;
        m_data.alphaIsMask = r.alphaIsMask;
    }
};

// --- Trivial ----------------------------------------------------------------------------------

// The smallest row the pixels need, in 64 bits.
uint64_t trivialRowNeed(const IDOMTrivialImage::Data& r) {
    const uint32_t channels = r.colorSpace->getNumComponents() + (r.extraChannel ? 1 : 0);
    return imageScanLineSize(r.width, channels, r.bitsPerComponent);
}

bool trivialRecordValid(const IDOMTrivialImage::Data& r, uint64_t sampleCount) {
    if (!r.colorSpace || r.width == 0 || r.height == 0) return false;
    const uint64_t total = uint64_t(r.rowBytes) * r.height;
    return total <= 2147483646u && r.rowBytes >= trivialRowNeed(r) && sampleCount == total;
}

class CDOMTrivialImage : public IDOMTrivialImage {
public:
    static const CClassID& classID() { return DOMClassID::CDOMTrivialImage; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMTrivialImage>();
    }
    CClassID getClassID() const override { return classID(); }

    bool init(const CClassParams& record) override {
        const auto* r = dynamic_cast<const Data*>(&record);
        if (!r || !trivialRecordValid(*r, r->samples.length())) return false;
        CKPLLock lock(m_lock);
        if (r != &m_data) m_data = *r;
        return true;
    }
    // A new image of its own, with a copy of the samples.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        CKPLLock lock(m_lock);
        out.reset();
        return factory && factory->createInstance(out, classID(), &m_data) && out;
    }

    shared_ptr<IInputStream> getStream() const override { return nullptr; }
    void setStream(const shared_ptr<IInputStream>&) override { imageFail(KPL_ERR_UNSUPPORTED, __LINE__); }
    uint64_t getStreamLength() const override { return 0; }
    const KPLSysString& getName() const override {
        CKPLLock lock(m_lock);
        return m_data.name;
    }
    void setName(const KPLSysString& name) override {
        CKPLLock lock(m_lock);
        if (&name != &m_data.name) m_data.name = name;
    }

    shared_ptr<IImageDecoder> getImageDecoder(IKPLClassFactory* factory,
                                              const shared_ptr<IDOMImageProperties>& properties) override {
        CKPLLock lock(m_lock);
        shared_ptr<IImageDecoder> decoder;
        CTrivialImageDecoder::create(decoder, factory, m_data, properties);
        return decoder;
    }
    shared_ptr<IImageEncoder> createImageEncoder(const shared_ptr<ISession>&, const shared_ptr<IOutputStream>&,
                                                 const shared_ptr<IDOMImageProperties>&) override {
        imageFail(KPL_ERR_UNSUPPORTED, __LINE__);
    }
    shared_ptr<IDOMImageProperties> getImageProperties() override {
        CKPLLock lock(m_lock);
        if (!m_properties) CDOMImageProperties::create(m_properties);
        return m_properties;
    }
    int32_t getImageType() const override { return m_data.type; }
    bool isRawImage() const override { return m_data.type == eDITRaw; }

    // Not kept: the samples are hashed on every request.
    bool computeHash(uint64_t& hash) override {
        CKPLLock lock(m_lock);
        uint64_t h = 0;
        if (!m_data.colorSpace || !tryHashOf(m_data.colorSpace.get(), h)) return false;
        hashText("IDOMTrivialImage", h);
        hashPod(m_data.width, h);
        hashPod(m_data.height, h);
        hashPod(m_data.bitsPerComponent, h);
        hashPod(m_data.rowBytes, h);
        if (m_data.samples.length() > 2147483647u) return false;
        if (!m_data.samples.empty()) hashData64(m_data.samples.data(), m_data.samples.length(), &h);
        const int32_t extra = m_data.extraChannel ? 1 : 0;
        hashPod(extra, h);
        hashPod(m_data.type, h);
        hash = h;
        return true;
    }

private:
    mutable CKPLCriticalSection m_lock;
    Data m_data;
    shared_ptr<IDOMImageProperties> m_properties;
};

}  // namespace

// --- Creation ------------------------------------------------------------------------------------

shared_ptr<IDOMCachedImage> IDOMCachedImage::create(IKPLClassFactory* factory, const shared_ptr<IDOMImage>& source,
                                                    bool withKey, bool cacheImmediately) {
    if (!factory || !source) imageFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<IImageFrame> frame = source->getImageFrame(factory);
    if (!frame) imageFail(KPL_ERR_IMAGE_DECODE, __LINE__);
    Data record;
    record.type = source->getImageType();
    record.width = frame->getWidth();
    record.height = frame->getHeight();
    record.bitsPerComponent = frame->getBPC();
    record.colorSpace = frame->getColorSpace();
    record.extraChannel = frame->getExtraChannelType();
    record.xResolution = frame->getXResolution();
    record.yResolution = frame->getYResolution();
    record.rowBytes = frame->getRawBytesPerRow();
    record.source = source;
    record.cacheImmediately = cacheImmediately;
    if (withKey) {
        uint64_t h = 0;
        if (!tryHashOf(source.get(), h))
            imageFail(KPL_ERR_GENERAL, __LINE__, "Unable to hash source image to create a cached image");
        hashText("CachedData", h);
        record.cacheKey = h;
    }
    shared_ptr<IDOMCachedImage> image = createInstance<IDOMCachedImage>(factory, DOMClassID::CDOMCachedImage, &record);
    if (!image) imageFail(KPL_ERR_DOM_CREATE, __LINE__);
    return image;
}

shared_ptr<IDOMFilteredImage> IDOMFilteredImage::create(IKPLClassFactory* factory, const shared_ptr<IDOMImage>& source,
                                                        const CKPLVector<shared_ptr<IDOMImageFilter>>& filters) {
    if (!factory || !source) imageFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data record;
    record.type = source->getImageType();
    record.filters = filters;
    record.source = source;
    shared_ptr<IDOMFilteredImage> image =
        createInstance<IDOMFilteredImage>(factory, DOMClassID::CDOMFilteredImage, &record);
    if (!image) imageFail(KPL_ERR_UNDEFINED, __LINE__);
    return image;
}

shared_ptr<IDOMFilteredImage> IDOMFilteredImage::createWithFilter(IKPLClassFactory* factory,
                                                                  const shared_ptr<IDOMImage>& source,
                                                                  const shared_ptr<IDOMImageFilter>& filter) {
    CKPLVector<shared_ptr<IDOMImageFilter>> filters;
    if (filter) filters.push_back(filter);
    return create(factory, source, filters);
}

shared_ptr<IDOMCompositeImage> IDOMCompositeImage::create(IKPLClassFactory* factory,
                                                          const CKPLVector<shared_ptr<IDOMImage>>& images) {
    if (!factory || images.empty()) imageFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data record;
    record.images = images;
    shared_ptr<IDOMCompositeImage> image =
        createInstance<IDOMCompositeImage>(factory, DOMClassID::CDOMCompositeImage, &record);
    if (!image) imageFail(KPL_ERR_DOM_CREATE, __LINE__);
    return image;
}

shared_ptr<IDOMRecombineAlphaImage> IDOMRecombineAlphaImage::create(IKPLClassFactory* factory,
                                                                    const shared_ptr<IDOMImage>& colorImage,
                                                                    const shared_ptr<IDOMImage>& alphaImage,
                                                                    bool alphaIsMask) {
    if (!factory) imageFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data record;
    record.colorImage = colorImage;
    record.alphaImage = alphaImage;
    record.alphaIsMask = alphaIsMask;
    shared_ptr<IDOMRecombineAlphaImage> image =
        createInstance<IDOMRecombineAlphaImage>(factory, DOMClassID::CDOMRecombineAlphaImage, &record);
    if (!image) imageFail(KPL_ERR_DOM_CREATE, __LINE__);
    return image;
}

shared_ptr<IDOMTrivialImage> IDOMTrivialImage::create(IKPLClassFactory* factory,
                                                      const shared_ptr<IDOMColorSpace>& space, uint16_t width,
                                                      uint16_t height, uint32_t rowBytes, uint8_t bitsPerComponent,
                                                      const uint8_t* samples, uint64_t count, int32_t extraChannel,
                                                      int32_t type) {
    Data record;
    record.colorSpace = space;
    record.width = width;
    record.height = height;
    record.rowBytes = rowBytes;
    record.bitsPerComponent = bitsPerComponent;
    record.extraChannel = extraChannel;
    record.type = type;
    if (!factory || !trivialRecordValid(record, count) || (count && !samples))
        imageFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    record.samples.assign(samples, uint32_t(count));
    shared_ptr<IDOMTrivialImage> image = createInstance<IDOMTrivialImage>(factory, DOMClassID::CDOMTrivialImage);
    if (!image || !image->init(record)) imageFail(KPL_ERR_DOM_CREATE, __LINE__);
    return image;
}

void registerDerivedImageClasses(IKPLClassFactory* factory) {
    factory->registerClass(CDOMCachedImage::classID(), &makeImage<CDOMCachedImage>);
    factory->registerClass(CDOMFilteredImage::classID(), &makeImage<CDOMFilteredImage>);
    factory->registerClass(CDOMCompositeImage::classID(), &makeImage<CDOMCompositeImage>);
    factory->registerClass(CDOMRecombineImage::classID(), &makeImage<CDOMRecombineImage>);
    factory->registerClass(CDOMRecombineAlphaImage::classID(), &makeImage<CDOMRecombineAlphaImage>);
    factory->registerClass(CDOMTrivialImage::classID(), &CDOMTrivialImage::createObject);
}

}  // namespace KPL
