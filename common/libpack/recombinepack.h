// The recombine image pack: the decoder of DOM recombine images, whose one
// frame interleaves one single-channel plane per colour component (and an
// opacity plane as the extra channel) into pixels.
// Errors name "common\libpack\recombinepack".
#pragma once

#include "domderivedimages.h"
#include "domimageproperties.h"
#include "kplimageframe.h"

namespace KPL {

class CRecombineImageDecoder {
public:
    // Error 2602 when no decoder is made; getFrame raises 2602 when the planes
    // do not match one another or the colour space.
    static void create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                       const IDOMRecombineImage::Data& record, const shared_ptr<IDOMImageProperties>& properties);
};

}  // namespace KPL
