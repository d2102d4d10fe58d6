// The compositor entries the transparency devices record through: the
// params and opaque flags, groups, the front-end tile statistics, shapes,
// text layers and images kept as objects of the current group.
#pragma once

#include "devtransparency.h"

struct PathObj;
struct ShapeObj;

void compSetParams(VmContext* ctx, TransparencyState* st, const TransparencyParams* params);
void compUpdateOpaqueFlags(VmContext* ctx, TransparencyState* st);
int compSetPaint(VmContext* ctx, TransparencyState* st, int32_t alpha, int opaque, int flag);
int compSetPaintImage(VmContext* ctx, TransparencyState* st, int32_t alpha, int opaque);

// Front-end analysis: the painted box into the tiles it meets (nothing in
// direct mode unless the page is active).
int compFrontRecordPath(VmContext* ctx, TransparencyState* st, PathObj* path, int rule, int objectFlags, int shading);
int compFrontRecordShape(VmContext* ctx, TransparencyState* st, ShapeObj* shape, int objectFlags, int shading);

TransparencyGroup* compBeginGroup(VmContext* ctx, TransparencyState* st, int32_t a, int32_t b, int32_t kind);
int compEndGroup(VmContext* ctx, TransparencyState* st, void* block, DeviceNode* node);
TransparencyGroup* compOpenPageGroup(VmContext* ctx, TransparencyState* st, uint32_t model, int32_t a, int32_t b,
                                     int32_t kind);
void compFreeGroups(VmContext* ctx, TransparencyState* st, int flag);
// Renders a group's deferred objects through the chain from the node at once
// (mode 8, a sequential tile); then the list can be let go.
int compRenderObjects(VmContext* ctx, TransparencyState* st, TransparencyObject* list, DeviceNode* node, int mode);
void compReleaseObjects(VmContext* ctx, TransparencyState* st, TransparencyGroup* group);
void compFreePageObjects(VmContext* ctx, TransparencyState* st);

// The shape is retained by the object.
int compAddShape(VmContext* ctx, TransparencyState* st, ShapeObj* shape, int kind);
int compAddShapeUnderMask(VmContext* ctx, TransparencyState* st, ShapeObj* shape, int kind);
int compAddToTextLayer(VmContext* ctx, TransparencyState* st, ShapeObj* shape, int kind);

// 10: no layer needed. The box is x0, y0, x1, y1.
int compStartTextLayer(VmContext* ctx, TransparencyState* st, ShapeObj* box, int32_t glyphs, int kind);
int compAppendLayerGlyphs(VmContext* ctx, TransparencyState* st, ShapeObj* box, int32_t glyphs);
// Merges the boxes appended since the shape was last read into it; after an
// error the layer still holds every box.
int compLayerShape(VmContext* ctx, TransparencyTextLayer* layer);
int compEmitLayer(VmContext* ctx, TransparencyState* st, TransparencyTextLayer* layer, int underMask);
void compFreeLayer(VmContext* ctx, TransparencyTextLayer* layer);

// A record for an image's rows: takesSamples when its components match the
// current group's model; deep for 16-bit storage.
int compBeginImage(VmContext* ctx, TransparencyState* st, const ImageRecord* image, int flag);
int compBeginImageMask(VmContext* ctx, TransparencyState* st, const ImageRecord* image);
int compAddImage(VmContext* ctx, TransparencyState* st, int underMask);
int compAddImageMask(VmContext* ctx, TransparencyState* st, int underMask);
void compFreeImage(VmContext* ctx, TransparencyImage* image);

// The overprint-simulation record: emptied for a new paint colour, then
// given each colorant of a Separation or DeviceN colour once (0 or VMerror).
void compOverprintReset(VmContext* ctx, TransparencyOverprint* record, const ColourRecord* colour);
int compOverprintAddColorant(VmContext* ctx, TransparencyState* st, TransparencyOverprint* record, VmValue name);
void compOverprintFree(VmContext* ctx, TransparencyOverprint* record);

int compStartPage(VmContext* ctx, TransparencyState* st);
int compResetBandWindow(VmContext* ctx, TransparencyState* st);

// The region engine behind the recording (transflush.cpp). compEnginePage
// starts (or restarts) the engine's page group over the band window; marks,
// glyphs, groups and params follow the recording; compFlushRegion composites
// what the engine holds into the devices below the back device and starts a
// new page group, keeping the flat colours it painted as the backdrop of
// later marks.
int compEnginePage(VmContext* ctx, TransparencyState* st);
// A profile the chain registered (control 0x10602 answered 0: the block's
// index is its number) becomes a blending space of the engine, as those the
// engine found when it was made; 0, or VMerror.
int compRegisterColourModel(VmContext* ctx, TransparencyState* st, const void* block, size_t size);
// The engine's tile statistics: compEngineTileGrid gives the engine the
// device's tile grid, empty, when the front device starts a page; the front
// device's marks are counted into it (the clip of the graphics state cuts
// them; strokes are widened by their half line width).
int compEngineTileGrid(VmContext* ctx, TransparencyState* st);
int compEngineTileNotePath(VmContext* ctx, TransparencyState* st, PathObj* path, int stroke, int objectFlags,
                           int shading);
int compEngineTileNoteShape(VmContext* ctx, TransparencyState* st, ShapeObj* shape, int objectFlags, int shading);
// A page run in tile passes: after the analysis pass, or after a pass painted
// its area, the next tile area from the statistics (grown within the state's
// complexity limit). *found 0 when no marked tile is left (the painted bytes
// are then cleared); *top is the area's first row and *last 1 when no marked
// tile is left above it. With forceLast the area takes every tile left.
int compEngineNextTileArea(VmContext* ctx, TransparencyState* st, bool forceLast, int* found, int32_t* top, int* last);
// A band of a page list played in tile areas (the list's recording counted
// the marks): the next area among the band's tile rows firstRow to lastRow,
// as the shape of its tiles (one reference), or none when no tile is left to
// start one. *last 1 when no tile is left after it (with forceLast the area
// takes them all); *marked 1 when some tile of the band holds marks.
// compEngineEndBand clears the band's painted bytes after its last play.
int compEngineNextBandArea(VmContext* ctx, TransparencyState* st, int32_t firstRow, int32_t lastRow, bool forceLast,
                           ShapeObj** area, int* last, int* marked);
void compEngineEndBand(TransparencyState* st, int32_t firstRow, int32_t lastRow);
void compEngineFree(VmContext* ctx, TransparencyState* st);
// A VM restore follows (control 7): the profiles the colour manager may drop
// leave the blending spaces, at once or, while groups are open, at the next page.
void compEngineRestore(VmContext* ctx, TransparencyState* st);
void compEngineDiscard(VmContext* ctx, TransparencyState* st);
void compEngineParams(VmContext* ctx, TransparencyState* st);
// The rendering-intent name the device was told (control 0x10604) goes to the engine's groups.
void compEngineIntent(TransparencyState* st);
// The device's implicit text-knockout group opens (1) or closes (0): the engine's mark flag [11].
void compEngineTextKnockout(TransparencyState* st, int open);
// The front device's group bracket (controls 0x14003 and 0x14004) on the
// engine's front stack, which its tile statistics read; nothing without an engine.
int compFrontBeginGroup(VmContext* ctx, TransparencyState* st, int32_t a, int32_t b, int32_t kind);
int compFrontEndGroup(VmContext* ctx, TransparencyState* st, int softMaskEnd);
int compEngineBeginGroup(VmContext* ctx, TransparencyState* st, TransparencyGroup* group);
int compEngineEndGroup(VmContext* ctx, TransparencyState* st, TransparencyGroup* group, const void* block);
int compEngineMark(VmContext* ctx, TransparencyState* st, ShapeObj* shape, int kind);
// Opaque Normal marks of one paint in a row (a pattern's cells) are held and
// go into the engine as one shape when another paint, any other engine call
// or the flush comes: painting each over the last is painting their union.
int compEngineFlushMarks(VmContext* ctx, TransparencyState* st);
// The count shapes of a united into a[0] (neighbours pairwise); after an
// error the shapes left (count of them) still cover all of them.
int compUnitePairwise(VmContext* ctx, ShapeObj** a, int32_t* count);
bool compEngineHoldsMarks(const TransparencyState* st);
// The glyphs' pixels, limited to clip when given.
int compEngineGlyphs(VmContext* ctx, TransparencyState* st, const GlyphPlacement* glyphs, int count, ShapeObj* clip);
// Sampled images (with or without a mask) as raster paints of the engine. compEngineImageBegin answers
// 10 when the engine cannot take the image (it is then the caller's to paint),
// else keeps the samples that can show; compEngineImageRow stores one image
// row of 8- or 16-bit device samples and compEngineImageEnd composites the
// raster as a mark (through the soft mask in force).
int compEngineImageBegin(VmContext* ctx, TransparencyState* st, const ImageRecord* image);
int compEngineImageRow(VmContext* ctx, TransparencyState* st, const ImageRecord* image, int32_t y, const uint8_t* row);
int compEngineImageEnd(VmContext* ctx, TransparencyState* st, bool opaque);
// An image with a mask (kind 2): the raster shows only where the mask's
// shape (its set samples' device pixels) is.
int compEngineImageMask(VmContext* ctx, TransparencyState* st, ShapeObj* mask);
void compEngineImageDrop(TransparencyState* st);
// One row of m-component Gray, RGB or CMYK samples (1 or 2 bytes each, 16-bit
// ones in native order) as n-component samples of the engine's raster (CMYK
// inverted: no ink high), with the colour layer's formulas.
void compEngineConvertRow(const uint8_t* in, int32_t m, uint8_t* out, int32_t n, int32_t bytes, size_t pixels);
// Whether the engine holds regions; whether its current group is the page
// group; whether it has a page open (its marks are composited).
bool compEngineHolds(const TransparencyState* st);
bool compEngineAtPage(const TransparencyState* st);
bool compEngineLive(const TransparencyState* st);
// The regions are rendered with the graphics state's paint parameters and
// page-device mode kept aside (transPassSnapshotTake); at the end of a pass
// (passEnd) no colour space of the content stays below either.
int compFlushRegion(VmContext* ctx, TransparencyState* st, void* block, DeviceNode* node, bool passEnd);
// Whether a flush is rendering the engine's regions now.
bool compEngineFlushing(const TransparencyState* st);
// An image that went below over what a flush painted: its area is no longer
// the backdrop the flush kept for later marks.
int compEngineCoveredBelow(VmContext* ctx, TransparencyState* st, const ImageRecord* image);
