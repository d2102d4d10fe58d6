// The filtered pack: the decoder of DOM filtered images. It does no pixel
// work: its frame is the source image's frame with each filter's frame
// wrapped around it in list order, so the first filter works on the source's
// samples and the last one delivers the rows. Every getFrame builds a new
// chain. Errors name "common\libpack\filteredpack".
#pragma once

#include "domderivedimages.h"
#include "domimageproperties.h"
#include "kplimageframe.h"

namespace KPL {

class CFilteredImageDecoder {
public:
    // Error 2602 when the record has no source image. Frames: 2602 without a
    // source or factory, 1028 for an empty filter entry, 2602 past 64 filtered
    // images nested within one another; errors of the source's decoder and of
    // the filters pass on.
    static void create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                       const IDOMFilteredImage::Data& record, const shared_ptr<IDOMImageProperties>& properties);
};

}  // namespace KPL
