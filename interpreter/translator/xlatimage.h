// The translator's per-image record and the resampling filters that
// reduce an image's resolution row by row before it is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmtypes.h"

struct VmContext;
struct XlatJob;
struct XlatDevice;
struct XlatImageState;
struct ImageRecord;

// A resampling filter: four operations the image writer calls in order.
// begin: 0, or VMerror (state left null) / rangecheck for sizes the filter
//   cannot take (output larger than the input, or empty).
// row: 1 when the record's outRow holds an output row, -1 when this input row
//   gave none (also for a row wider than the begin row length).
// finish: after the last input row, repeatedly: 0 when one more row is ready,
//   nonzero when the image is complete.
// end: frees the state (also when the image is abandoned).
struct XlatResampler {
    int (*begin)(VmContext* ctx, XlatImageState* image, int32_t components, uint32_t rowBytes);
    int (*row)(VmContext* ctx, XlatImageState* image, uint32_t index, uint32_t width, int32_t components,
               const uint8_t* row);
    int (*finish)(VmContext* ctx, XlatImageState* image, int32_t components);
    void (*end)(VmContext* ctx, XlatImageState* image);
};

// Components 0 is a one-bit image (one bit per pixel, most significant bit
// first, rows padded to whole bytes).
extern const XlatResampler xlatNoResampling;  // begin 0, row and finish 1
extern const XlatResampler xlatSubsampler;
extern const XlatResampler xlatAverager;
extern const XlatResampler xlatBicubicResampler;

// One image from image-begin to image-end (zero-filled when made).
// The filters read outWidth, outHeight and srcHeight and write outRow,
// which the image writer sizes outWidth x components bytes, or
// (outWidth + 7) / 8 bytes for one-bit rows.
struct XlatImageState {
    XlatDevice* device;
    uint64_t bytesLeft;
    uint64_t maskBytesLeft;
    int32_t separationSpace;
    int32_t notPlainImage;
    int32_t preserveTransfers;
    int32_t separationWritten;
    int32_t hex;
    int32_t wholeRows;
    int32_t injected;
    int32_t reusable;
    uint8_t dataKind;
    const XlatResampler* resampler;
    uint8_t* rowBuffer;
    uint8_t* outRow;
    int32_t components;
    float scale;
    int32_t outWidth, outHeight;
    int32_t srcHeight, srcWidth;
    int32_t plateComponent;
    void* resamplerState;   // owned by the filter from begin to end
    int32_t rowsProduced;   // output rows the filter delivered
    // The writer's own: the image kind (0 stencil, 1 image, 2 masked), rows
    // as spans of the mask, 16-bit source samples, the source's components,
    // the mask's width, colour rows written as grey (level 1 without colorimage).
    uint8_t kind, bmask, sixteen, greyConversion;
    int32_t sourceComponents;
    int32_t maskWidth;
    int32_t rowsSeen;  // source rows taken
    // An inline image of a capture layer: rows in each string of ilarray,
    // the rows in the current one.
    uint8_t inlineImage;
    int32_t rowsPerString, rowsInString;
    // The compression of each string (xlatInlineImageFilter's; filter 0 none).
    int32_t inlineFilter, inlinePredictor, inlineColours;
    float inlineQuality;
    // A HiFi image (hfimg): its samples inverted, as its Decode [1 0] takes them.
    uint8_t hifi;
    // The SDK image identifier the image was painted under (0 none), and
    // the decode filter its data was encoded for (XlatImageUse's fields).
    int32_t sdkId;
    int32_t filter, predictor;
    char decodeText[96];
    // A duotone written in its Indexed space over its inks and the process
    // alternate: the inks of each index (components x entries bytes), by
    // which each pixel's inks are written as its index.
    uint8_t* duotoneInks;
    int32_t duotoneEntries;
    void* duotoneIndex;  // the pixels met, by their inks
    // The transfers the output applies to the written samples (the state's
    // sampled tables, copied at the image's begin): per written component,
    // used when its mark is set; CMYK samples through their complement.
    uint8_t transfer[4][256];
    uint8_t transferUsed[4];
    uint8_t transferSubtractive;
};

// The SDK's image registry, installed by the embedding (none: images are
// never kept for reuse). Each answers 0, or an error the caller turns into
// ioerror. registerImage with a description records it for the identifier;
// with a file (a readable file object the registry references) and its byte
// count keeps the encoded data. fetchDescription fills a record whose arrays
// and colour stay the registry's; fetchData gives the file, unreferenced.
struct XlatImageRegistry {
    int (*registerImage)(VmContext* ctx, uint32_t id, const ImageRecord* description, VmValue file, uint64_t count);
    int (*fetchDescription)(VmContext* ctx, uint32_t id, ImageRecord* out);
    int (*fetchData)(VmContext* ctx, uint32_t id, VmValue* out);
};
void xlatSetImageRegistry(const XlatImageRegistry* registry);
const XlatImageRegistry* xlatImageRegistry();

// The injected image of control 0x20014 as the front layer sends it down:
// the identifier of an image painted before and where it is painted now.
struct XlatInjectedImage {
    int32_t id;
    float matrix[6];
    int32_t kind;
};
static_assert(sizeof(XlatInjectedImage) == 32, "the block of control 0x20014");
// Paints the identifier's image again from the registry's description: a
// reusable one as its Transimages reference, another with its stored
// encoded data copied byte for byte. An identifier whose image was never
// written writes nothing, as its first painting did.
int xlatInjectImage(XlatDevice* dev, const XlatInjectedImage* block);
// One Transimages entry ("/Imd%d", its decode filters, rimgd and the data).
int xlatWriteReusableImage(XlatDevice* dev, struct XlatImageUse* entry, VmValue file);
// The job's kept images let go: their files released and deleted.
void xlatFreeImageUses(XlatDevice* dev);

struct ImageRecord;
// The image writer (image-begin, image-data, image-end of the base layer).
// An image begun while another is open is limitcheck; one the output cannot
// take (a space of other component counts, level 1 masked images, a mask of
// its own size below level 3) writes nothing.
int xlatEmitImage(XlatDevice* dev, ImageRecord* image);
int xlatImageData(XlatDevice* dev, const ImageRecord* image);
int xlatImageEnd(XlatDevice* dev);
// The inline form of the capture layers (pattern cells and forms, whose
// content is a procedure): the samples as the ASCII85 strings of an array
// stored as ilarray, the header after it reading them through ilindex, and
// ilimg or ilcmsk. Rows of more than 52,424 bytes are limitcheck; an image
// that does not mark the plate leaves its knock-out (nothing under overprint).
constexpr int32_t kXlatInlineStringBytes = 52424;
constexpr int32_t kXlatInlineStringBytesLevel1 = 32763;
int xlatInlineImageBegin(XlatDevice* dev, ImageRecord* image);
int xlatInlineImageData(XlatDevice* dev, const ImageRecord* image);
int xlatInlineImageEnd(XlatDevice* dev);
// The closing operator of the header (kind 0 a stencil, 1 an image).
int xlatInlineImageOperator(XlatDevice* dev, int32_t kind);
// An image left open when the page or the layer ends: its files and state let go.
void xlatAbandonImage(XlatDevice* dev);
void xlatFreeImageState(VmContext* ctx, XlatImageState* state);
// Bytes of an output row to the data chain (row differences at level 1 past 4,096 bytes).
int xlatWriteImageBytes(XlatDevice* dev, const uint8_t* bytes, size_t length);
// The Decode pairs (base, base + span) of count components and the bits per
// component (8), as one array, before an operand line whose default flag is 0.
int xlatWriteDecode(XlatDevice* dev, const float* decode, int32_t count);

// x + 0.5 (x - 0.5 below zero) truncated toward zero, in double precision.
int32_t xlatRound(float x);

// The class whose downsampling settings an image takes: one-bit rows (or a
// one-bit-black grey image) are mono, DeviceGray (or any image on the
// separations device) grey, the rest colour.
enum : int32_t { XLAT_IMAGE_COLOUR = 0, XLAT_IMAGE_GREY = 1, XLAT_IMAGE_MONO = 2 };
int32_t xlatImageClass(int oneBitRows, int oneBitBlack, int deviceGray, int separations);

// The Indexed space of a duotone image over its n inks and the m components
// of its process alternate (the ink lookup n bytes an index, the alternate's
// m): "[/Indexed [/DeviceN [(ink) cvn ... /None ...] alternate {...}] H <...>]\n".
int xlatWriteIndexedDeviceN(XlatDevice* dev, const VmValue* names, int32_t n, int32_t m, const uint8_t* alternate,
                            size_t alternateLength, int32_t highest, const uint8_t* inks, const uint8_t* extra);

// What the downsampling set-up reads of an image.
struct XlatDownsampleInput {
    int32_t imageClass;
    uint8_t rendered;    // the image is a rendered one: never downsampled
    int32_t maskWidth;   // 0 without a mask
    float matrix[6];     // image space to device space
    float dpiX, dpiY;    // the device resolution
    int32_t width, height;
};
// Sets the image's resampler, scale and source and output sizes: the class's
// resampler and the size divided by scale (effective resolution over the
// class resolution) when scale is over 1, both sizes stay non-zero and the
// effective resolution reaches the class threshold; else the image's own
// size with no resampling.
void xlatSetupDownsampling(const XlatJob* job, const XlatDownsampleInput* in, XlatImageState* image);
