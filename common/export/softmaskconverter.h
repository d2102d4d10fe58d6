// The soft-mask converter: every soft-mask brush becomes an image brush of
// the rendered mask, a gray image with alpha whose two channels both hold the
// mask value. The mask is rendered by an interpreter borrowed from the
// process-wide render pool, over the device area its user can cover (the
// walk's clip) at the resolution; a mask whose group holds one path filled
// with an untiled image brush, without backdrop, is rendered on that image's
// own pixel grid instead.
//
// Threads: the resolution is a plain member; set it before or between walks.
// Each conversion blocks until the pool lends it an interpreter and gives it
// back when its render ends, failed or not.
// Errors (place "transforms\\softmaskconverter"): 1 an option before
// initialisation; 2 no class factory, a conversion without clip, a mask that
// cannot be copied, a rendered image that is empty, not 8 bits or short;
// 6 a raster that cannot be had; 15 an abort; 16 an empty root object, a null
// node or brush, a conversion at resolution 0; 503 a mask without group;
// 1028 an image mask whose image has no resolution or no pixels; 2000 an
// interpreter the pool cannot make.
#pragma once

#include <cstdint>

#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class ISoftMaskConverterTransform : public ITransform {
public:
    static KPL::shared_ptr<ISoftMaskConverterTransform> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                               const KPL::shared_ptr<IAbort>& abort);

    // Dots per inch, 150 at creation; any value is taken, and a conversion
    // at 0 fails with 16.
    virtual void setResolution(uint32_t dpi) = 0;
};

}  // namespace TulnOrvo
