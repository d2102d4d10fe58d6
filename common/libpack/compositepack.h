// The composite image pack: the decoder of DOM composite images, whose one
// frame delivers the rows of its source images top band first, handing the
// last row of a band to the next delta-row PCL band as its seed.
// Errors name "common\libpack\compositepack".
#pragma once

#include "domderivedimages.h"
#include "domimageproperties.h"
#include "kplimageframe.h"

namespace KPL {

class CCompositeImageDecoder {
public:
    // Error 2602 when no decoder is made; getFrame raises 2602 for an empty
    // list, a missing image, an image of no rows, sources that differ in
    // width, depth, extra channel or colour space, or heights whose sum does
    // not fit 32 bits.
    static void create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                       const IDOMCompositeImage::Data& record, const shared_ptr<IDOMImageProperties>& properties);
};

}  // namespace KPL
