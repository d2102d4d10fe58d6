// The filter frames behind the DOM image filters (domimagefilters.h): one
// creation function per kind, each making its frame over a source frame from
// the DOM filter's record. Each answers false, after the warning "Could not
// create frame!" under its own name, when the frame refuses the source or the
// settings; a filter that would change nothing hands back the source itself.
#pragma once

#include "domimagefilters.h"
#include "kplimageframe.h"

namespace KPL {

// Indexed samples looked up into 8-bit samples of the base space; the source
// itself when it is not Indexed.
bool createImageDeindexerImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                    shared_ptr<IImageFrame>& out, const IDOMImageDeindexerFilter::Data& settings);
// DeviceN samples through the tint transform into 8-bit samples of the
// alternate space.
bool createImageDeviceNToBaseImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                        shared_ptr<IImageFrame>& out,
                                        const IDOMImageDeviceNToBaseFilter::Data& settings);
// Samples converted into the target space (8-bit output up to 8 bits in,
// 16-bit above); Indexed, DeviceN and premultiplied sources are first de-indexed,
// taken to their alternate space and de-premultiplied.
bool createImageColourConverterImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                          shared_ptr<IImageFrame>& out,
                                          const IDOMImageColorConverterFilter::Data& settings);
// Straight alpha from premultiplied alpha; the source itself for other kinds.
bool createDePremultiplyImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                   shared_ptr<IImageFrame>& out, const IDOMDePremultiplierFilter::Data& settings);
// Colours blended with a matte by a soft mask recovered (no extra channel out).
bool createMatteRemoverImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                  shared_ptr<IImageFrame>& out, const IDOMImageMatteRemoverFilter::Data& settings);
// A mask channel (kind 3) clearing pixels inside the key ranges.
bool createColourKeyImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                               shared_ptr<IImageFrame>& out, const IDOMImageColorKeyFilter::Data& settings);
// Samples through a PDF Decode array back into the space's standard ranges.
bool createDecodeImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                            shared_ptr<IImageFrame>& out, const IDOMImageDecodeFilter::Data& settings);

}  // namespace KPL
