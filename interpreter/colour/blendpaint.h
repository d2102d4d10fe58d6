// Default blend painting: linear and radial blends that no device in the
// chain takes become images of their ramp sent through the chain's image
// procedures; the ramp's device samples come from the blend sample generator.
#pragma once

#include <cstdint>

#include "graphics.h"

// Blend sample kinds (the format argument of the chain's blend calls).
enum : int {
    BLEND_LINEAR = 0,
    BLEND_LOG = 1,
    BLEND_HELD = 2,
    BLEND_HSB_DOWN = 3,
    BLEND_HSB_DOWN_HELD = 4,
    BLEND_HSB_UP = 5,
    BLEND_HSB_UP_HELD = 6,
    BLEND_MIRRORED = 7,
    BLEND_PACKED = 8,
};
// Radial blend shapes.
enum : int { BLEND_CIRCLE = 0, BLEND_SQUARE = 1, BLEND_DIAMOND = 2 };

// Components per blend sample: 1 for Separation and Indexed colours, a DeviceN's colorants, else
// the family's count.
int colourBlendComponents(const ColourRecord* record);
// The device samples of a ramp: *out is the packed input itself for kind 8 (*owned false), else a
// new buffer of bits x c x count / 8 bytes the caller frees. *count becomes 1 when the ramp does
// not change. directions (c of them, or none) get each component's sign of change. 0 or VMerror.
int colourConvertSamples(VmContext* ctx, const void* samples, int type, const ColourRecord* record, int* count, int pad,
                         const uint8_t** out, bool* owned, int32_t* directions, int bits);
// A blend's samples as bytes, `components` (the record's blend components) to a sample and `count`
// samples: packed bytes as they are (*owned none), packed 16-bit samples by their high bytes, every
// ramp form through colourConvertSamples (a ramp of one colour repeated to the count). *owned, when
// set, is the caller's to free. unimplemented for packed samples of other depths, rangecheck for an
// unknown form or another component count, else 0 or VMerror.
int colourBlendBytes(VmContext* ctx, const void* data, int count, int format, const ColourRecord* record, int pad,
                     int bits, int components, const uint8_t** out, uint8_t** owned);
// RGB to CMYK with full black generation and undercolour removal.
void colourRgbToCmyk8(const float* rgb, uint8_t* cmyk);
void colourRgbToCmyk16(const float* rgb, uint16_t* cmyk);
// The side C of a radial blend's raster: the larger axis of the matrix (times factor), at most
// 10 samples a ramp entry, at least 2.
int32_t colourBlendStripCount(const float* matrix, int n, float factor);
// The cell raster of a shaped blend of `length` samples: *width x *rows cells
// over the blend's unit square (colourBlendStripCount on both axes) and the
// matrix from cell space to device. false when that matrix has no inverse.
bool blendGeometry(const float* matrix, int length, float factor, float* cellMatrix, int32_t* width, int32_t* rows);
// The sample index of the columns [x0, x1) of row k of a size x size raster of
// n ramp entries (entry 0 at the rim, n - 1 at the centre, the first `skip`
// left out), into map[0 .. x1 - x0).
void blendIndexRow(int n, int skip, int shape, int32_t size, int32_t k, int32_t x0, int32_t x1, int32_t* map);
// The cells [x0, x1) x [y0, y1) of a size x size raster that can reach the
// device box (two cells beyond it, kept inside the raster); false when none.
bool colourBlendWindow(const float* cellMatrix, int32_t size, float bx0, float by0, float bx1, float by1,
                       int32_t window[4]);
// The interpreter's next pseudo-random number (the generator rand uses).
uint32_t colourBlendRandom(VmContext* ctx);
// Row y of the C x C raster from the ramp (sample 0 at the rim, n - 1 at the centre).
void colourRadialBlendRow(const uint8_t* samples, int n, int skip, int c, int bits, int shape, int32_t size, int32_t y,
                          uint8_t* row);
// A one-colour blend as a fill of the path in that colour (the graphics state's colour put
// back and announced again after): the fill's answer, or 10 for a family not converted.
int colourPaintFlatBlend(VmContext* ctx, PathObj* path, const ColourRecord* record, const uint8_t* sample, int bits,
                         DeviceNode* node);
// Puts one blend sample (c components, 8 or 16 bits) into out's device values
// for the graphics state's process model, through the rasteriser's sample
// converters: 0, VM_NOTHANDLED for a family they do not take, or VMerror.
// Installed by the rasteriser; none leaves device families to their own rules.
using ColourFlatSampleConverter = int (*)(VmContext* ctx, const ColourRecord* record, const uint8_t* sample, int bits,
                                          ColourRecord* out);
extern ColourFlatSampleConverter colourFlatBlendConverter;
// A blend of one colour over the region: a fill in that colour, or for other
// families an image of the one sample (c components) over the matrix's square.
int blendFillSingle(VmContext* ctx, PathObj* region, ColourRecord* record, const uint8_t* sample, int bits, int c,
                    const float* matrix, DeviceNode* node);
// The painters: 0, or an error of the image procedures or VMerror.
int colourPaintLinearBlend(VmContext* ctx, const void* samples, int n, int type, ColourRecord* record, int pad,
                           const float* matrix, int bits, DeviceNode* node);
int colourPaintRadialBlend(VmContext* ctx, const void* samples, int n, int type, ColourRecord* record, int pad,
                           const float* matrix, int bits, float factor, int skip, int shape, DeviceNode* node);
// The radial painter with the device box (x0, y0, x1, y1) its raster window
// is cut to in place of the current clip's bounds (none: the clip's).
int colourPaintRadialBlendIn(VmContext* ctx, const void* samples, int n, int type, ColourRecord* record, int pad,
                             const float* matrix, int bits, float factor, int skip, int shape, const float* windowBox,
                             DeviceNode* node);
// The box a radial blend painted now cuts its raster window to: the current
// clip's bounds, or a box wider than any page when there is no clip shape.
// false when the clip is empty (nothing is painted).
bool colourRadialWindowBox(VmContext* ctx, float box[4]);
// Installs the painters in the chain's default blend hooks.
void colourInstallBlendPainters();
