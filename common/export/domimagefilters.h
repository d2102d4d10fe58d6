// DOM image filters: immutable descriptions of one pixel transformation of
// an image (convert colour, apply a Decode array, crop, ...). A filtered
// image (domderivedimages.h) holds a source and a list of filters; its frame
// is the source's frame wrapped by each filter's frame in turn. A filter does
// no pixel work itself: createFrame hands its parameters to the filter frame
// of the codecs (common/libpack).
//
// Filters take no lock and may be shared by any number of images and threads.
// Errors: creation at "dom\\domresources" (16 bad arguments, 2 not made or
// refused unless a function says otherwise); frames and hashes at
// "dom\\domimagefilters" (2602 when no frame results, 99 or 1028 with a text
// when a hash cannot be made).
#pragma once

#include <cstdint>

#include "domcolor.h"
#include "domcolorspace.h"
#include "domimage.h"
#include "kplimageframe.h"
#include "kplvector.h"

namespace KPL {

class IDOMImageFilter : public virtual IKPLObject {
public:
    // The filter's frame over source; error 2602 when none can be made.
    virtual shared_ptr<IImageFrame> createFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source) = 0;
    // The kind's tag and parameters (and the hashes of what it refers to).
    virtual uint64_t computeFilterHash() const = 0;

    shared_ptr<IImageFrame> createFilteredFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source) {
        return createFrame(factory, source);
    }
    uint64_t getHash() const { return computeFilterHash(); }
};

// Colour channels of a premultiplied-alpha image divided by the alpha.
class IDOMDePremultiplierFilter : public IDOMImageFilter {
public:
    class Data : public CClassParams {};
    static shared_ptr<IDOMDePremultiplierFilter> create(IKPLClassFactory* factory);
};

// Samples rescaled to another depth.
class IDOMImageBitScalerFilter : public IDOMImageFilter {
public:
    class Data : public CClassParams {
    public:
        uint8_t bitsPerComponent = 0;
    };
    static shared_ptr<IDOMImageBitScalerFilter> create(IKPLClassFactory* factory, uint8_t bitsPerComponent);
};

// Edge pixels extended outward. Made through the class factory with a record.
class IDOMImageBleederFilter : public IDOMImageFilter {
public:
    class Data : public CClassParams {
    public:
        uint16_t amount = 1;  // not 0
    };
};

// Mode 0 keeps the extra channel alone as gray, 1 as gray with itself as
// alpha, 2 drops it; mode 3 takes colour channel `option` of a gray, RGB,
// CMYK or DeviceN image, complemented, as gray.
class IDOMImageChannelSelectorFilter : public IDOMImageFilter {
public:
    class Data : public CClassParams {
    public:
        int32_t mode = 0;
        uint8_t option = 0;
    };
    static shared_ptr<IDOMImageChannelSelectorFilter> create(IKPLClassFactory* factory, int32_t mode,
                                                             int32_t option);
};

// Colour converted into the target space through the colour manager.
class IDOMImageColorConverterFilter : public IDOMImageFilter {
public:
    class Data : public CClassParams {
    public:
        shared_ptr<IDOMColorSpace> target;
        int32_t intent = 0;          // ICC rendering intent
        int32_t blackPointMode = 0;  // 0 to 2
        bool useDefaults = false;    // the frame converts by the naive formulas
    };
    // Error 16 for a black-point mode other than 0, 1 and 2 or no factory.
    static shared_ptr<IDOMImageColorConverterFilter> create(IKPLClassFactory* factory,
                                                            const shared_ptr<IDOMColorSpace>& target, int32_t intent,
                                                            int32_t blackPointMode);
    // Intent and black-point mode 0, useDefaults set.
    static shared_ptr<IDOMImageColorConverterFilter> createDefault(IKPLClassFactory* factory,
                                                                   const shared_ptr<IDOMColorSpace>& target);
};

// A mask channel (extra-channel kind 3) clearing pixels whose every component
// lies within its range (the PDF Mask array of colour-key masking).
class IDOMImageColorKeyFilter : public IDOMImageFilter {
public:
    class Data : public CClassParams {
    public:
        CKPLVector<uint16_t> keyRanges;  // minimum, maximum per component
    };
    static shared_ptr<IDOMImageColorKeyFilter> create(IKPLClassFactory* factory, const CKPLVector<uint16_t>& ranges);
};

// The same samples reported in another space of the same component count.
class IDOMImageColorSpaceSubstitutionFilter : public IDOMImageFilter {
public:
    class Data : public CClassParams {
    public:
        shared_ptr<IDOMColorSpace> space;
    };
    static shared_ptr<IDOMImageColorSpaceSubstitutionFilter> create(IKPLClassFactory* factory,
                                                                    const shared_ptr<IDOMColorSpace>& space);
};

// The pixels of a rectangle only.
class IDOMImageCropperFilter : public IDOMImageFilter {
public:
    class Data : public CClassParams {
    public:
        int32_t x = 0, y = 0, width = -1, height = -1;
    };
    // Error 16 without factory, for x or y below 0 or a width or height not
    // above 0; 504 "Failed to create/initialize IDOMImageCropperFilter".
    static shared_ptr<IDOMImageCropperFilter> create(IKPLClassFactory* factory, const RectTmpl<int32_t>& rect);
};

// Samples remapped by a PDF Decode array into the space's standard ranges.
class IDOMImageDecodeFilter : public IDOMImageFilter {
public:
    class Data : public CClassParams {
    public:
        CKPLVector<float> decode;  // minimum, maximum per component
    };
    static shared_ptr<IDOMImageDecodeFilter> create(IKPLClassFactory* factory, const CKPLVector<float>& decode);
};

// Indexed samples looked up into 8-bit samples of the base space.
class IDOMImageDeindexerFilter : public IDOMImageFilter {
public:
    class Data : public CClassParams {};
    static shared_ptr<IDOMImageDeindexerFilter> create(IKPLClassFactory* factory);
};

// DeviceN samples converted into the alternate space through the tint transform.
class IDOMImageDeviceNToBaseFilter : public IDOMImageFilter {
public:
    class Data : public CClassParams {
    public:
        bool lookupAllowed = false;  // may interpolate in a table of a sampled tint transform
    };
    static shared_ptr<IDOMImageDeviceNToBaseFilter> create(IKPLClassFactory* factory);
};

// Fewer pixels at a target resolution: 0 subsample, 1 average, 2 bicubic.
class IDOMImageDownsamplerFilter : public IDOMImageFilter {
public:
    class Data : public CClassParams {
    public:
        double xResolution = 0.0, yResolution = 0.0;
        int32_t method = 0;
    };
    // A y resolution of 0 takes the x resolution. Error 16 without factory,
    // for an x resolution not above 0 or a y resolution below 0; 2 when the
    // method is above 2.
    static shared_ptr<IDOMImageDownsamplerFilter> create(IKPLClassFactory* factory, double xResolution,
                                                         double yResolution, int32_t method);
};

// Every sample inverted.
class IDOMImageInverterFilter : public IDOMImageFilter {
public:
    class Data : public CClassParams {};
    static shared_ptr<IDOMImageInverterFilter> create(IKPLClassFactory* factory);
};

// A mask expanded into an 8-bit image of the colour whose extra channel is
// the mask's coverage.
class IDOMImageMaskExpanderFilter : public IDOMImageFilter {
public:
    class Data : public CClassParams {
    public:
        shared_ptr<IDOMColor> color;
    };
    static shared_ptr<IDOMImageMaskExpanderFilter> create(IKPLClassFactory* factory,
                                                          const shared_ptr<IDOMColor>& color);
};

// Colours blended with the matte colour by the soft mask recovered.
class IDOMImageMatteRemoverFilter : public IDOMImageFilter {
public:
    class Data : public CClassParams {
    public:
        shared_ptr<IDOMColor> matte;
        shared_ptr<IDOMImage> mask;  // the soft-mask image
    };
    static shared_ptr<IDOMImageMatteRemoverFilter> create(IKPLClassFactory* factory,
                                                          const shared_ptr<IDOMColor>& matte,
                                                          const shared_ptr<IDOMImage>& mask);
    // The matte colour and the mask it was made with: a writer that keeps the
    // image's samples as they are writes the matte with the mask instead.
    virtual const Data& getParameters() const = 0;
};

// Channels reordered.
class IDOMImagePermuteFilter : public IDOMImageFilter {
public:
    class Data : public CClassParams {
    public:
        shared_ptr<IDOMColorSpace> space;
        CKPLVector<int8_t> order;  // one index per component of space
    };
    // Error 16 without factory or space or for an order of another length
    // than the space's component count; 504 when not made.
    static shared_ptr<IDOMImagePermuteFilter> create(IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& space,
                                                     const CKPLVector<int8_t>& order);
};

// Spot colorants of a DeviceN image merged into process colorants, retained
// or dropped.
class IDOMImageSpotMergerFilter : public IDOMImageFilter {
public:
    class CProcessConversion {
    public:
        shared_ptr<IDOMColorSpace> outputSpace;
        int32_t value1 = 0, value2 = 0;
    };
    class Data : public CClassParams {
    public:
        shared_ptr<IDOMColorSpace> processSpace;
        bool merge = true;
        CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo, 1> spotsToMerge;
        CKPLVector<KPLSysString> spotsToRetain;
        CKPLVector<KPLSysString> spotsToDrop;
        CKPLVector<CProcessConversion> conversions;
    };
    // One conversion from the output space and the two values. Error 16
    // without factory; 99 "Failed to create/initialise IDOMImageSpotMergerFilter".
    static shared_ptr<IDOMImageSpotMergerFilter> create(
        IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& processSpace,
        const shared_ptr<IDOMColorSpace>& outputSpace, bool merge,
        const CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo, 1>& spotsToMerge,
        const CKPLVector<KPLSysString>& spotsToRetain, const CKPLVector<KPLSysString>& spotsToDrop, int32_t value1,
        int32_t value2);
    // The given conversions (one empty conversion when none).
    static shared_ptr<IDOMImageSpotMergerFilter> createVariant(
        IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& processSpace, bool merge,
        const CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo, 1>& spotsToMerge,
        const CKPLVector<KPLSysString>& spotsToRetain, const CKPLVector<KPLSysString>& spotsToDrop,
        const CKPLVector<CProcessConversion>& conversions);
};

}  // namespace KPL
