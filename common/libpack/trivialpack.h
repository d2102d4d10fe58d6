// The trivial image pack: the decoder of DOM trivial images, serving rows
// straight from the image's sample buffer at 96 pixels per inch.
// Errors name "common\libpack\trivialpack".
#pragma once

#include "domderivedimages.h"
#include "domimageproperties.h"
#include "kplimageframe.h"

namespace KPL {

class CTrivialImageDecoder {
public:
    // Error 2602 when no decoder is made; frames refuse (2602) an unsupported
    // depth, a zero size, a missing space, rows shorter than the pixels need
    // or a buffer other than rowBytes x height bytes.
    static void create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                       const IDOMTrivialImage::Data& record, const shared_ptr<IDOMImageProperties>& properties);
};

}  // namespace KPL
