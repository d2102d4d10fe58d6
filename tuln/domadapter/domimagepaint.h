// Image painting: the image step's record, the preparation of the image
// record the device chain sees, and the row writers of every image style.
#pragma once

#include <cstdint>

#include "devices.h"
#include "domadapter.h"
#include "kplgeometry.h"
#include "kplrcobject.h"

struct ColourRecord;

namespace TulnOrvo {
class IPDFDictionary;
}

namespace KPL {

class IDOMBrush;
class IDOMColorSpace;
class IDOMImage;
class IDOMImageBrush;
class IImageFrame;
class IBitSampleReader;
class IBitScaler;
class IKPLClassFactory;

// How an image is painted.
enum DomImageStyle : uint32_t {
    kImagePlain = 0,         // image frame
    kImageStencil = 1,       // one-channel mask frame filled with the fill brush
    kImageStencilExtra = 2,  // mask taken from the mask frame's extra channel
    kImageOwnMask = 3,       // image frame with a mask channel
    kImageMasked = 4,        // image frame and a one-channel mask frame
    kImageMaskedExtra = 5,   // image frame and a mask frame's extra channel
};

struct DomImageStep {
    int32_t preferredFilter;  // system-name index, or 0
    uint32_t style;
    uint64_t key;
    int32_t stage;
    ImageRecord args;
    IDOMImageBrush* brush;    // counted
    IImageFrame* imageFrame;  // counted
    IImageFrame* maskFrame;   // counted
    IDOMBrush* fillBrush;     // counted
    IDOMImageBrush* softMaskBrush;  // counted: PDF output, the mask painted first as an image
    int32_t softMaskId;
    // PDF output: the alternate images painted first, the marked-content and
    // dictionary extras handed to the writer.
    IDOMImageBrush* alternatesBrush;  // counted
    uint32_t alternateIndex, alternateCount;
    struct AlternateRecord {
        int32_t id;
        int32_t defaultForPrinting;
        void* optionalContent;  // TulnOrvo::IOptionalContentDetails, held by the alternate
    }* alternates;              // interpreter block
    IRCObject* optionalContent;  // counted TulnOrvo::IOptionalContentDetails
    IRCObject* imageDictionary;  // counted TulnOrvo::IPDFDictionary
    IRCObject* maskDictionary;   // counted TulnOrvo::IPDFDictionary
    int32_t firstColumn;
    int32_t firstRow;
    uint8_t cropped;
    uint8_t nested;
    uint8_t rendered;
    uint8_t begun;
    uint32_t paintFlags;
    // Row geometry and progress.
    int32_t imageWidth, imageHeight;
    int32_t maskWidth, maskHeight;
    int32_t imageRowsDone, maskRowsDone;
    uint8_t imageRowReady, maskRowReady;
    int32_t components;  // of the current colour space (0 for stencils)
    int32_t bits;        // of the rows handed on: 8 or 16, 1 for stencils
    // Buffers, in interpreter memory.
    uint8_t* scanLine;
    uint64_t scanLineSize;
    uint16_t* samples;
    uint16_t* maskSamples;
    uint8_t* imageRow;
    uint8_t* maskRow;
    int32_t imageRowBytes;
    int32_t maskRowBytes;
    float* decode;        // 2 per component, or none
    ColourRecord* colour; // the image's colour, or none
    IBitSampleReader* imageReader;  // counted
    IBitScaler* scaler;             // counted
    IBitSampleReader* maskReader;   // counted
};

// Opens the image's frame; the image may be replaced by a cached wrapper
// (renderer road). Null on failure, never raises.
shared_ptr<IImageFrame> domOpenImageFrame(VmContext* ctx, shared_ptr<IDOMImage>& image);
// The placement-free key of an image or masked brush with the seed byte
// added; 0 when it has none. Raises SDK errors.
uint64_t domGetImageBrushKey(IKPLClassFactory* factory, const shared_ptr<IDOMBrush>& brush, uint8_t seed);

// The filter a writer is asked to re-encode the content image with (a
// system-name index, 0 none), from its encoding and its frame.
int32_t domPreferredFilter(const IDOMImage* content, const IImageFrame* frame);

// Paints an image or masked brush into the current clip: 2 with the image
// step pushed, 0 when nothing is painted, or an error.
int domPaintImage(VmContext* ctx, const shared_ptr<IDOMBrush>& brush, bool nested, bool softMask);
// The image step and its clean-up (the frames, brushes, dictionaries,
// converters, buffers and alternate records the record holds).
VmValue domPaintImageFetch(VmFrame* frame);
int domPaintImageCleanup(VmFrame* frame, int reason);
// The brush replaced by a copy whose image reads in DeviceRGB: 0, 18 without
// factory or when the converting image cannot be made, 178 when the brush
// cannot be read, 226 when it cannot be copied.
int domConvertImageBrushToRGB(VmContext* ctx, shared_ptr<IDOMImageBrush>& brush);
// domSetColourSpace for the frame's colour space.
int domSetImageColourSpace(VmContext* ctx, const shared_ptr<IImageFrame>& frame);
// Fills the step's image record: 0, 10 nothing to paint, or an error.
int domPrepareIargsForImageBrush(VmContext* ctx, DomImageStep* step);
// The decode pairs (minimum, span) of an image in the space, in interpreter
// memory; none (null) for Indexed and ICC-based spaces and for ranges that
// are all 0 to 1. 0 or 226.
int domMakeImageDecode(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space, int components, float** out);
// Releases what the record holds (the image step's clean-up).
void domReleaseImageStep(VmContext* ctx, DomImageStep* step);
// The PDF-output stages the image step shares with the passthrough step:
// the next alternate painted (a nested image step), its identifier taken
// (0x20005), the soft mask painted first (0x20008, then a nested image step
// with the soft-mask seed) and its identifier taken, and the controls before
// the image itself (0x20006, 0x20013, 0x20012, 0x20009, 0x2000a, 0x20007).
// 0, 2 when work was pushed, or an error.
int domImageStepPaintAlternate(VmContext* ctx, DomImageStep* step);
int domImageStepTakeAlternateId(VmContext* ctx, DomImageStep* step);
int domImageStepPaintSoftMask(VmContext* ctx, DomImageStep* step);
int domImageStepTakeSoftMaskId(VmContext* ctx, DomImageStep* step);
int domImageStepSendPdfControls(VmContext* ctx, DomImageStep* step);
// Moves axis-aligned device edges off the half-pixel positions that round
// either way.
void domNudgeImageMatrix(float m[6], double x, double y, double w, double h);
// The dictionary without its "OPI" entry for PDF/X and PDF/A output (none
// when that was its only entry).
void domStripOPI(VmContext* ctx, shared_ptr<TulnOrvo::IPDFDictionary>& dictionary);
// Whether a masked brush can go to the PDF output as an image with a soft
// mask: a deep mask and an image sub-brush, both filling their frames, placed
// alike. Never raises.
bool domMaskedBrushCanBeProcessedAsSMaskedImage(VmContext* ctx, const shared_ptr<IDOMBrush>& brush);
// An untiled image brush whose image carries an alpha channel as its
// colours under a soft mask of that alpha (premultiplied colours divided out
// first); the painters take the alpha no other way.
shared_ptr<IDOMBrush> domSplitAlphaImageBrush(IKPLClassFactory* factory, const shared_ptr<IDOMImageBrush>& brush,
                                              const shared_ptr<IImageFrame>& frame);
// One row writer call: 10 when the rows are all fed, else the chain's answer.
int domPaintImageRows(VmContext* ctx, DomImageStep* step);
// The masked-row choice of styles 4 and 5 for given heights and rows done:
// whether an image and/or a mask row is fed next; false on a bad height.
bool domMaskedRowPlan(int32_t imageHeight, int32_t maskHeight, int32_t imageDone, int32_t maskDone, bool* image,
                      bool* mask);

}  // namespace KPL
