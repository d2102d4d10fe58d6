// The PDF image pack: the decoder of DOM PDF images. It decodes nothing
// itself: the SDK root object's PDF image decompressor (tulnimageservices.h)
// decodes the filter chain, the frame reads its rows, interleaves the JPX
// alpha where the image has one, and is wrapped in the colour-key filter and
// then the Decode filter when the image carries a Mask or Decode array.
// Errors name "common\libpack\pdfpack".
#pragma once

#include "domimageproperties.h"
#include "dompdfimage.h"
#include "kplimageframe.h"
#include "kplstream.h"

namespace KPL {

class CPDFImageDecoder {
public:
    // Error 16 when the factory is not the root object (it does not provide
    // the image services), 6 when no decoder can be made, 2602 when it refuses
    // its record (no stream or properties).
    static void create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                       const shared_ptr<IInputStream>& stream, const IDOMPDFImage::Data& record,
                       const shared_ptr<IDOMImageProperties>& properties);
};

// The whole rows the data of a PDF image decode to (the image under filters
// that keep its rows included): its height when it is no PDF image or every
// row decodes. The first count that falls short warns, naming the image by
// its XObject number. Errors of the decoding pass with their own code, the
// message naming the image.
uint32_t pdfImageDecodedRows(IKPLClassFactory* factory, const shared_ptr<IDOMImage>& image);

}  // namespace KPL
