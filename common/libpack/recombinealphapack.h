// The recombine-alpha image pack: the decoder of DOM recombine-alpha images,
// whose one frame appends a one-channel image's sample to every pixel of a
// colour image (de-indexed, and the shallower of the two scaled up first).
// Errors name "common\libpack\recombinealphapack".
#pragma once

#include "domderivedimages.h"
#include "domimageproperties.h"
#include "kplimageframe.h"

namespace KPL {

class CRecombineAlphaImageDecoder {
public:
    // Error 2602 when no decoder is made; getFrame raises 2602 when the two
    // images cannot be joined.
    static void create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                       const IDOMRecombineAlphaImage::Data& record,
                       const shared_ptr<IDOMImageProperties>& properties);
};

}  // namespace KPL
