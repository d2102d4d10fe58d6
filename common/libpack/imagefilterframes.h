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
// DeviceN samples, or Indexed samples over a DeviceN base (de-indexed
// first), with spots merged into process colorants, kept or dropped by the
// spot merging conversion of the settings: 8-bit rows of its target space
// (sources of other depths are scaled to 8 bits first), the extra channel
// copied. The source itself when the conversion changes nothing; false for
// other sources, and when every colorant is dropped.
bool createImageSpotMergerImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                     shared_ptr<IImageFrame>& out, const IDOMImageSpotMergerFilter::Data& settings);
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

// Some channels of the source: selection 0 the extra channel as DeviceGray, 1
// the extra channel as DeviceGray with itself as alpha, 2 the colour channels
// without the extra one, 3 colour component `channel` of a DeviceGray, RGB,
// CMYK or DeviceN source, complemented, as DeviceGray (the maximum past the
// last component). Selections 0 to 2 need an extra channel.
bool createChannelSelectedImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                     int32_t selection, uint8_t channel, shared_ptr<IImageFrame>& out);
// The source's samples reported in a space of the same component count.
bool createImageSubstituteColourSpaceImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                                const shared_ptr<IDOMColorSpace>& substitute,
                                                shared_ptr<IImageFrame>& out);
// The source grown by bleed pixels on every side, edge pixels repeated outward.
bool createImageBleederImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                  shared_ptr<IImageFrame>& out, uint16_t bleed);
// The source at lower target resolutions (0: the source's; never above it,
// a fractional target rounded up): method 0 subsamples, 1 averages, 2 bicubic
// (others warn and subsample). Averaging and bicubic deliver 8 bits for
// sources up to 8 bits, else 16.
bool createImageDownsamplerImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                      shared_ptr<IImageFrame>& out, const IDOMImageDownsamplerFilter::Data& settings);
// Output component e is source channel order[e] (negative: 0) in the settings'
// space; the extra channel follows unchanged. At most 32 components.
bool createImagePermuteImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                  shared_ptr<IImageFrame>& out, const IDOMImagePermuteFilter::Data& settings);
// Every sample v as 2^bits - 1 - v, the extra channel included.
bool createImageInverterImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                   shared_ptr<IImageFrame>& out, const IDOMImageInverterFilter::Data& settings);
// Every sample rescaled to the target depth (1, 2, 4, 8, 12 or 16); the
// source itself when it has that depth already. False without factory or source.
bool createBitScalerImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                               shared_ptr<IImageFrame>& out, const IDOMImageBitScalerFilter::Data& settings);
// The rectangle of the settings, which must lie inside the source.
bool createCropperImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                             shared_ptr<IImageFrame>& out, const IDOMImageCropperFilter::Data& settings);

// 8-bit pixels of the settings' colour (the factory is not used) whose extra
// channel is the mask's last channel scaled to 8 bits and by the colour's
// opacity: kind 3 for an opaque colour over a 1-bit mask, else 1. False with
// the warning "No colour!" without a colour, and for a colour of more than 32
// components.
bool createMaskExpanderImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                  shared_ptr<IImageFrame>& out, const IDOMImageMaskExpanderFilter::Data& settings);
// Over an 8-bit frame with a mask (kind 3, or 4 taken as 3): each masked-out
// pixel takes the colour of its first painted neighbour in the source (left,
// above, right, below, then the corners), else 255 (0 for four or more colour
// components), its mask staying 0. False for other frames.
bool createMaskedImageDilatedImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                        shared_ptr<IImageFrame>& out);

}  // namespace KPL
