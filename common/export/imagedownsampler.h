// The image downsampler: images placed on the page far above the resolution
// an output needs are replaced by filtered images that read the source at a
// lower resolution when their pixels are read. Three groups of settings
// (colour, grayscale, monochrome images), each a method (0 subsample,
// 1 average, 2 bicubic), a target and a threshold in pixels per inch: an
// image is downsampled along an axis when its effective resolution there
// exceeds both. Results are cached images unless the environment variable
// ORVO_DONT_CACHE_DOWNSAMPLED_IMAGES holds a value when it is made.
//
// Errors (place "transforms\\imagedownsampler"): 1 before initialisation,
// 2 an image without frame or a failed copy, 15 an abort, 16 a method above
// 2, a negative resolution or threshold, an empty image or brush, a masked
// brush without its sub-brush. A refused setting changes nothing.
#pragma once

#include <cstdint>

#include "progressmonitor.h"
#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class IImageDownsamplerTransform : public ITransform {
public:
    static KPL::shared_ptr<IImageDownsamplerTransform> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                              const KPL::shared_ptr<IAbort>& abort);

    virtual void setColorImageDownsamplingMethod(uint32_t method) = 0;
    virtual uint32_t getColorImageDownsamplingMethod() const = 0;
    virtual void setGrayImageDownsamplingMethod(uint32_t method) = 0;
    virtual uint32_t getGrayImageDownsamplingMethod() const = 0;
    virtual void setMonoImageDownsamplingMethod(uint32_t method) = 0;
    virtual uint32_t getMonoImageDownsamplingMethod() const = 0;
    // All three groups.
    virtual void setImageDownsamplingResolution(float resolution) = 0;
    virtual void setImageDownsamplingThreshold(float threshold) = 0;
    // A resolution setter sets the group's threshold to the same value.
    virtual void setColorImageDownsamplingResolution(float resolution) = 0;
    virtual float getColorImageDownsamplingResolution() const = 0;
    virtual void setColorImageDownsamplingThreshold(float threshold) = 0;
    virtual float getColorImageDownsamplingThreshold() const = 0;
    virtual void setGrayImageDownsamplingResolution(float resolution) = 0;
    virtual float getGrayImageDownsamplingResolution() const = 0;
    virtual void setGrayImageDownsamplingThreshold(float threshold) = 0;
    virtual float getGrayImageDownsamplingThreshold() const = 0;
    virtual void setMonoImageDownsamplingResolution(float resolution) = 0;
    virtual float getMonoImageDownsamplingResolution() const = 0;
    virtual void setMonoImageDownsamplingThreshold(float threshold) = 0;
    virtual float getMonoImageDownsamplingThreshold() const = 0;
    // Masked images (an image brush painted through a mask) processed at all.
    virtual void setDownsampleMaskedImages(bool on) = 0;
    // A masked image and its mask downsampled to the mask's target and threshold.
    virtual void setUseMaskResolutionForMaskedImages(bool on) = 0;
};

}  // namespace TulnOrvo
