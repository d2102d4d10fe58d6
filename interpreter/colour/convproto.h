// What the colour-conversion devices share: the pending operation a front
// device builds tables for and then performs on its own node, the
// begin step of a plain device that keeps the caller's image record intact,
// and the unpacking of blend colours.
#pragma once

#include <cstdint>

#include "colour.h"
#include "colourops.h"
#include "devices.h"
#include "graphics.h"
#include "vmcore.h"

enum ConvOp : int32_t { CONV_IMAGE = 1, CONV_LINEAR = 2, CONV_RADIAL = 3, CONV_SPACE = 4 };

// One operation held by a front device while its tables are built. For
// blends and colour-space changes the colour is a private copy, so the step
// does not depend on the caller's record after the front device returned.
struct ConvPending {
    int32_t op;
    DeviceNode* node;      // the front device's node: after removal it holds the device below
    ImageRecord* image;    // the caller's record (CONV_IMAGE), or the private one
    ColourRecord* colour;  // the colour to convert (the image's, or the private copy)
    bool ownsColour;
    // Blend and colour-space arguments.
    const void* data;
    int32_t count, format, pad, bits, a, b;
    int64_t c;
    const void* geometry;
    int32_t change;
    VmValue space;
    void* ownedData;  // the blend colours, copied
};

// True when the colour's space is the graphics state's (or the base of its
// Indexed space): tables made for it stay in the graphics state.
bool convOwnSpace(VmContext* ctx, const ColourRecord* colour);

// Takes a blend: a private image record with a private copy of the colour and of
// the blend colours (format 8 or the float form; packed formats are unimplemented).
int convPendingBlend(VmContext* ctx, ConvPending* p, int op, const void* data, int count, int format,
                     ColourRecord* colour, int pad, const void* geometry, int bits, int a, int b, int64_t c,
                     DeviceNode* node);
void convPendingImage(ConvPending* p, ImageRecord* image, DeviceNode* node);
// Frees the private records (nothing for an image).
void convPendingRelease(VmContext* ctx, ConvPending* p);

// Puts the plain converter `plainName` (looked up by name, so an embedding's
// registration takes its place) at the front device's node, which now holds
// the device below, and hands it the pending operation.
int convHandToPlain(VmContext* ctx, ConvPending* p, const char* plainName);

// The plain image protocol: pushes the "@image" step that keeps a copy of
// the caller's record, forwards the (already rewritten) live record from the
// node below and, when it ends, puts the caller's record back, with the
// declined byte when no device below took the image (and then takes the
// converter out). Answers 2, or an error before anything was pushed.
// The family's step and cleanup (ind2baseImageStep, sep2baseImageStep and
// sep2baseImageCleanup, cie2xyzImageStep) are convImageStep and
// convImageCleanup under their own names.
int convPushImageStep(VmContext* ctx, ImageRecord* live, const ImageRecord* saved, DeviceNode* node,
                      VmStepProc step, VmControlProc cleanup);
VmValue convImageStep(VmFrame* f);
int convImageCleanup(VmFrame* f, int code);

// Expands one delivery of index samples (1, 8 or 16 bits, with their
// Decode) through the explicit counted table, or else the indexed table
// block of slot 1, into entries of `components` values of entryBits (8, or
// 16 for 16-bit tables); marks the colour Indexed-converted. Always 0.
int ind2baseExpandIndices(VmContext* ctx, ImageRecord* image, ParamEntry* slot, const uint8_t* table, uint8_t* out,
                          int entryBits, int components);

// Per image worker, the converted colour record as the devices below see
// it: each worker's rows go down with a copy of its own (borrowing the
// converted record's parts), so that what a device below marks in it is
// that worker's alone. Without several workers the converted record itself.
struct ConvSlotColours {
    ColourRecord* records;
    uint32_t count;
};
int convSlotColoursReserve(VmContext* ctx, ConvSlotColours* s);  // 0 or VMerror
ColourRecord* convSlotColour(VmContext* ctx, ConvSlotColours* s, const ImageRecord* image, ColourRecord* converted);
void convSlotColoursFree(VmContext* ctx, ConvSlotColours* s);

// Blend colours as bytes, `components` per colour: format 8 as it is, the
// float form (start, increment per step, per component) evaluated and
// clamped to 0..255 after `scale`; the HSB forms 3 to 6 (with their pad)
// unpacked by the blend sample generator from the same parameters.
// *out is the data itself for format 8, else a new block to free.
int convBlendBytes(VmContext* ctx, const void* data, int count, int format, int components, float scale, int pad,
                   const uint8_t** out, uint8_t** owned);

// The control entry of the plain converters: asked whether the space still
// needs a converter (0x10105), the converter is it and answers 0; every
// other call goes down.
int convPlainControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node);

// Overprint simulation: a colour not yet announced (no FAM_OVERPRINT_CHANNELS)
// is sent down from `below` with control 0x10A0F (the record followed by a
// zero word), then marked announced in `colour` and in `converted` (when
// given). Answers 0 or an error of a device below.
int convAnnounceOverprint(VmContext* ctx, ColourRecord* colour, ColourRecord* converted, DeviceNode* below);

// The palette of an Indexed colour in slot 1 of the graphics state's
// parameter block: colourPreparePalette pushes the frame that makes it (from
// the lookup string, or by running the lookup procedure) and answers 2, or
// an error; colourPreparedPalette answers its entries (count entries of
// `components` bytes) when it is there for the colour's space, else null.
int colourPreparePalette(VmContext* ctx, ColourRecord* colour);
const uint8_t* colourPreparedPalette(VmContext* ctx, const ColourRecord* colour, int32_t* count, int32_t* components);

// A palette converted once for the devices below: the source is a counted
// table (a 32-bit entry count, then the entries) or none for the indexed
// table of slot 1; the result, made here, holds as many entries of
// `components` samples of `bits` (8 or 16). The callback converts the n
// entries; without one the bytes are copied. → 0, VMerror, or the callback's
// answer (rangecheck for a count beyond 65536 or no table).
struct DevLookupConversion {
    const uint8_t* source;
    uint8_t* result;
    int32_t components, bits;
    int (*convert)(VmContext* ctx, const uint8_t* entries, uint8_t* out, int32_t count, void* data);
    void* data;
};
int devConvertLookup(VmContext* ctx, DevLookupConversion* c);

// Sizes from documents: the product in 64 bits, or -1 beyond `limit`.
int64_t convSize(int64_t a, int64_t b, int64_t limit);

// The entries of a front device: each takes the operation as pending and
// hands it to the converter's start, `Start`. A colour-space change is taken
// only for a shading pattern whose colour is of one of `Families`; any other
// passes the front device by and takes it out.
using ConvFrontStart = int (*)(VmContext* ctx, ConvPending* p);

template <ConvFrontStart Start>
int convFrontImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    if (!image->colour) return E_undefined;
    ConvPending p;
    convPendingImage(&p, image, node);
    return Start(ctx, &p);
}

template <ConvFrontStart Start>
int convFrontLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                         const void* geometry, int bits, DeviceNode* node) {
    ConvPending p;
    if (int e = convPendingBlend(ctx, &p, CONV_LINEAR, data, count, format, colour, pad, geometry, bits, 0, 0, 0,
                                 node)) {
        devRemoveNode(ctx, node);
        return e;
    }
    return Start(ctx, &p);
}

template <ConvFrontStart Start>
int convFrontRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                         const void* geometry, int a, int b, int64_t c, DeviceNode* node) {
    ConvPending p;
    if (int e = convPendingBlend(ctx, &p, CONV_RADIAL, data, count, format, colour, pad, geometry, 0, a, b, c,
                                 node)) {
        devRemoveNode(ctx, node);
        return e;
    }
    return Start(ctx, &p);
}

template <ConvFrontStart Start, uint32_t Families>
int convFrontSetColourSpace(VmContext* ctx, int change, VmValue space, DeviceNode* node) {
    // The chain gets the pattern's instance; a pattern dictionary names its own.
    const PatternInstanceHead* pi = colourPatternInstanceOf(space);
    if (!pi) pi = colourPatternInstance(space);
    if (!pi || pi->patternType != 2 || !pi->colour || !(pi->colour->family & Families)) {
        devRemoveNode(ctx, node);
        return devForwardSetColourSpace(ctx, change, space, node);
    }
    ConvPending p;
    if (int e = convPendingBlend(ctx, &p, CONV_SPACE, nullptr, 0, 8, pi->colour, 0, nullptr, 0, 0, 0, 0, node)) {
        devRemoveNode(ctx, node);
        return e;
    }
    p.change = change;
    p.space = space;
    return Start(ctx, &p);
}
