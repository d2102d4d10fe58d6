// The cached image pack: the decoder of DOM cached images. Geometry comes
// from the image's record without touching the source; the first row opens
// the source's frame, checks it still matches, and rows then come from the
// root object's decoded copy when there is one, else from the source frame.
// Errors name "common\libpack\cachedpack".
#pragma once

#include "domderivedimages.h"
#include "domimageproperties.h"
#include "kplimageframe.h"

namespace KPL {

class CCachedImageDecoder {
public:
    // Error 2602 when no decoder is made; frames refuse (2602) a factory that
    // is not the root object and an incomplete or inconsistent record.
    static void create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory, const IDOMCachedImage::Data& record,
                       const shared_ptr<IDOMImageProperties>& properties);
};

}  // namespace KPL
