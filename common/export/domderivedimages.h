// DOM images made from other images or held in memory: cached images (the
// decoded samples of an expensive source kept once by the SDK root object),
// filtered images (a source through a list of image filters), composite
// images (sources stacked top to bottom), recombine images (one single-channel
// image per component, plus an optional alpha or mask image), recombine-alpha
// images (a colour image and a single-channel alpha or mask image) and
// trivial images (a small sample buffer in memory).
//
// None keeps a stream of its own; each hashes through its parts. Immutable
// once made, except that filters can be appended to a filtered image.
// Errors: place "dom\\domresources".
#pragma once

#include <cstdint>

#include "domimage.h"
#include "domimagefilters.h"
#include "kplbuffer.h"
#include "kplvector.h"

namespace KPL {

class IDOMCachedImage : public IDOMImage {
public:
    // The geometry of the source's frame when the image was made.
    class Data : public IDOMImage::Data {
    public:
        uint32_t width = 0, height = 0;
        uint8_t bitsPerComponent = 0;
        shared_ptr<IDOMColorSpace> colorSpace;
        int32_t extraChannel = eImageExtraChannelNone;
        double xResolution = 0.0, yResolution = 0.0;
        uint32_t rowBytes = 0;
        shared_ptr<IDOMImage> source;
        uint64_t cacheKey = 0;  // 0: frames read the source directly
        bool cacheImmediately = false;
    };
    // Reads the source's frame for the geometry; with withKey the key is the
    // source's hash with "CachedData" added (error 99 "Unable to hash source
    // image to create a cached image"). Error 16 without factory or source,
    // 504 when the image is not made.
    static shared_ptr<IDOMCachedImage> create(IKPLClassFactory* factory, const shared_ptr<IDOMImage>& source,
                                              bool withKey, bool cacheImmediately);

    // Error 99 "Source image not present - IDOMCachedImage not correctly initialised".
    virtual shared_ptr<IDOMImage> getSourceImage() const = 0;
};

class IDOMFilteredImage : public IDOMImage {
public:
    class Data : public IDOMImage::Data {
    public:
        CKPLVector<shared_ptr<IDOMImageFilter>> filters;  // the first applied first
        shared_ptr<IDOMImage> source;
    };
    // The type is the source's. Error 16 without factory or source, 2 when
    // the image is not made.
    static shared_ptr<IDOMFilteredImage> create(IKPLClassFactory* factory, const shared_ptr<IDOMImage>& source,
                                                const CKPLVector<shared_ptr<IDOMImageFilter>>& filters);
    // The one filter may be null (then the list is empty).
    static shared_ptr<IDOMFilteredImage> createWithFilter(IKPLClassFactory* factory,
                                                          const shared_ptr<IDOMImage>& source,
                                                          const shared_ptr<IDOMImageFilter>& filter);

    // Error 16 for null.
    virtual void appendFilter(const shared_ptr<IDOMImageFilter>& filter) = 0;
    virtual uint32_t getFilterCount() const = 0;
    // Error 17 at or past the count, 1028 "Encountered a NULL image filter in
    // our filter list" for an empty entry.
    virtual shared_ptr<IDOMImageFilter> getFilter(uint32_t index) const = 0;
    // Error 1028 "Source image not present in a filtered image".
    virtual shared_ptr<IDOMImage> getSourceImage() const = 0;

    void addFilter(const shared_ptr<IDOMImageFilter>& filter) { appendFilter(filter); }
};

class IDOMCompositeImage : public IDOMImage {
public:
    class Data : public IDOMImage::Data {
    public:
        CKPLVector<shared_ptr<IDOMImage>> images;  // the top part first
    };
    // Error 16 without factory or for an empty list, 504 when not made.
    static shared_ptr<IDOMCompositeImage> create(IKPLClassFactory* factory,
                                                 const CKPLVector<shared_ptr<IDOMImage>>& images);
};

class IDOMRecombineImage : public IDOMImage {
public:
    class Data : public IDOMImage::Data {
    public:
        shared_ptr<IDOMColorSpace> colorSpace;
        CKPLVector<shared_ptr<IDOMImage>> channelImages;  // one per component, in order
        shared_ptr<IDOMImage> extraImage;                 // may be null
        bool extraIsMask = false;
    };
};

class IDOMRecombineAlphaImage : public IDOMImage {
public:
    class Data : public IDOMImage::Data {
    public:
        shared_ptr<IDOMImage> colorImage;
        shared_ptr<IDOMImage> alphaImage;
        bool alphaIsMask = false;
    };
    // Error 16 without factory, 504 when not made or refused.
    static shared_ptr<IDOMRecombineAlphaImage> create(IKPLClassFactory* factory,
                                                      const shared_ptr<IDOMImage>& colorImage,
                                                      const shared_ptr<IDOMImage>& alphaImage, bool alphaIsMask);
};

class IDOMTrivialImage : public IDOMImage {
public:
    class Data : public CClassParams {
    public:
        shared_ptr<IDOMColorSpace> colorSpace;
        uint16_t width = 0, height = 0;
        uint8_t bitsPerComponent = 0;
        uint32_t rowBytes = 0;
        CKPLBuffer samples;  // rowBytes x height bytes, rows top first
        int32_t extraChannel = eImageExtraChannelNone;  // the kind of a last channel per pixel
        int32_t type = eDITNone;
        KPLSysString name;
    };
    // Error 16 without factory or space, for a zero size, rowBytes x height
    // above 2147483646, rows shorter than the pixels need or a sample count
    // other than rowBytes x height; 504 when not made.
    static shared_ptr<IDOMTrivialImage> create(IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& space,
                                               uint16_t width, uint16_t height, uint32_t rowBytes,
                                               uint8_t bitsPerComponent, const uint8_t* samples, uint64_t count,
                                               int32_t extraChannel, int32_t type);
};

template <>
struct DOMClassOf<IDOMCachedImage> {
    static constexpr const CClassID& classID() { return DOMClassID::CDOMCachedImage; }
};
template <>
struct DOMClassOf<IDOMFilteredImage> {
    static constexpr const CClassID& classID() { return DOMClassID::CDOMFilteredImage; }
};
template <>
struct DOMClassOf<IDOMCompositeImage> {
    static constexpr const CClassID& classID() { return DOMClassID::CDOMCompositeImage; }
};
template <>
struct DOMClassOf<IDOMRecombineImage> {
    static constexpr const CClassID& classID() { return DOMClassID::CDOMRecombineImage; }
};
template <>
struct DOMClassOf<IDOMRecombineAlphaImage> {
    static constexpr const CClassID& classID() { return DOMClassID::CDOMRecombineAlphaImage; }
};
template <>
struct DOMClassOf<IDOMTrivialImage> {
    static constexpr const CClassID& classID() { return DOMClassID::CDOMTrivialImage; }
};

}  // namespace KPL
