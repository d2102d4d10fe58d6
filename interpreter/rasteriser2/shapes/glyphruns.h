// Glyph bitmaps of the glyph cache, plain and run-coded: the run-coded stream's
// decoder and its two encoders (from a span shape and from a plain bitmap), and
// glyph bitmaps turned back into span shapes; span-shape subtraction and union.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graphics.h"

// The decoder's state. The caller sets top, bottom, data, end and xOrigin
// before the first step and lowers top by rows after each; a step covers the
// rows [top - rows, top) with count boundaries x (pairs [x0, x1), absolute).
struct GlyphRunReader {
    int32_t top;
    int32_t bottom;
    int32_t rows;
    const uint8_t* data;
    int32_t count;
    int32_t xOrigin;
    int32_t x[64];
    const uint8_t* end;
};
// 0, or rangecheck for an unknown code, an update of more than 64 boundaries,
// an odd literal or codes that run past the end.
int glyphRunsDecodeStep(GlyphRunReader* reader);
inline int glyphRunDecodeNext(GlyphRunReader* reader) { return glyphRunsDecodeStep(reader); }
// A reader over a run-coded record whose top row is device row top - 1 and whose
// boundaries are moved by xOrigin.
void glyphRunsStart(GlyphRunReader* reader, const CachedGlyph* glyph, int32_t top, int32_t xOrigin);

// A new run-coded record (memFree) of a shape over the bitmap box whose lower
// left pixel is (x, y); null when a row holds more than 64 boundaries or the
// codes would exceed limit bytes.
CachedGlyph* glyphRunsFromShape(VmContext* ctx, const ShapeObj* shape, int32_t x, int32_t y, int32_t width,
                                int32_t height, size_t limit);
// A new run-coded record of the rows [y0, y1) (counted from the top) and
// columns [x0, x1) of a plain record, boundaries moved by -xShift; null when a
// row holds more than 64 boundaries or memory runs out.
CachedGlyph* glyphRunsFromBitmap(VmContext* ctx, const int32_t box[4], const CachedGlyph* plain, int32_t xShift);
// The span shape of a glyph bitmap whose lower left pixel is (x, y): a new shape
// (one reference), the shared empty shape, or VMerror / rangecheck in its place.
VmValue glyphBitmapToShape(VmContext* ctx, const CachedGlyph* glyph, int32_t x, int32_t y);
// The next run of set bits of a plain row (bit i of byte i / 8) from *position
// before end: 1 with [*start, *position), 0 when none.
int bitmapNextRun(const uint8_t* row, int32_t* start, int32_t* position, int32_t end);

// --- Bitmap operations ---------------------------------------------------------------------------
// Plain bitmaps are positioned by their lower left pixel (x, y); a glyph of
// a GlyphPlacement {x, y} has its lower left pixel at (x, y - height).
// Sets bits [x0, x1) of rows rows of plain rows (the first at row, each next
// stride bytes on) where the x pairs (count values) cover them. 0, or
// rangecheck for an odd count.
int glyphBitmapFillSpans(uint8_t* row, int32_t stride, int32_t rows, int32_t x0, int32_t x1, int32_t count,
                         const int32_t* xs);
// Sets the bits of a plain bitmap at (x, y) that the shape covers: 0, or
// rangecheck for a record that is not plain or holds fewer bytes than its rows.
int glyphBitmapFillShape(CachedGlyph* bitmap, int32_t x, int32_t y, const ShapeObj* shape);
// ORs a glyph at (gx, gy) into a plain target at (tx, ty), over device rows
// [y0, y1) and columns [x0, x1): plain glyphs (glyphBitmapBlit) or run-coded
// ones through the decoder (glyphRunsBlit). 0, or rangecheck for a record of
// the other form, too few bytes or damaged codes.
int glyphBitmapBlit(CachedGlyph* target, int32_t tx, int32_t ty, const CachedGlyph* glyph, int32_t gx, int32_t gy,
                    int32_t y0, int32_t y1, int32_t x0, int32_t x1);
int glyphRunsBlit(CachedGlyph* target, int32_t tx, int32_t ty, const CachedGlyph* glyph, int32_t gx, int32_t gy,
                  int32_t y0, int32_t y1, int32_t x0, int32_t x1);
// ORs the glyphs into the target at (tx, ty) where the target's box meets
// the graphics state's clip, span by span. 0 or an error.
int glyphBitmapsComposite(VmContext* ctx, const GlyphPlacement* glyphs, int32_t count, CachedGlyph* target, int32_t tx,
                          int32_t ty);

// --- Glyph-cache records -------------------------------------------------------------------------
// A cache entry's bitmap as compaction and cropping see it: the record
// (memAlloc, owned by the entry and replaced on success), the bytes its
// block holds (the encoders write no further), and the counted font
// reference it keeps (VM_NULL for none), released when the bitmap cannot be
// kept.
struct GlyphCacheEntry {
    CachedGlyph* bitmap;
    size_t blockBytes;
    VmValue font;
};
// A bitmap that cannot be kept (its plain rows reach "MaxFontItem" bytes, or
// memory runs out): the caller paints the glyph's outline instead.
constexpr int kGlyphBitmapRefused = 290;
// The device-space shape's pixels into the entry's bitmap at its (x, y):
// run-coded when the record is marked so, keepPlain is 0 and the codes fit
// its block, else plain. 0 (nothing at all for an empty shape) or
// kGlyphBitmapRefused.
int glyphCacheCompact(VmContext* ctx, const ShapeObj* shape, GlyphCacheEntry* entry, int keepPlain);
// A cached bitmap cut to its box: columns [x0, x1) and rows [y0, y1) counted
// from the top row (an empty box leaves a bitmap of no pixels). keep leaves a
// plain bitmap under "MinFontCompress" bytes as it is outside a glyph
// capture; placement, when given, holds two offset pairs that move with the
// bitmap's top left corner. A replaced run-coded bitmap is not freed: it is
// handed back in previous.
struct GlyphCropRecord {
    GlyphCacheEntry* entry;
    int32_t x0, y0, x1, y1;
    uint8_t keep;
    int16_t* placement;
    CachedGlyph* previous;
};
// 0, or kGlyphBitmapRefused (the font reference released, the entry's
// bitmap freed and cleared).
int glyphBitmapCrop(VmContext* ctx, GlyphCropRecord* crop);

// --- Set operations ------------------------------------------------------------------------------
// A minus B and A or B. With inScratch 0 the result carries a reference of its
// own (a new shape, A or B again, or the empty shape); with 1 it may be the
// context's scratch shape or an operand, without a reference (use it at once).
// VMerror in place of the shape when memory runs out.
VmValue shapeSubtract(VmContext* ctx, ShapeObj* a, ShapeObj* b, int inScratch);
VmValue shapeUnion(VmContext* ctx, ShapeObj* a, ShapeObj* b, int inScratch);
// The working shape of a holder minus or or B; the result (no reference) goes to
// *out, which is left alone on an error or when B is empty (subtraction).
int shapeHolderSubtract(VmContext* ctx, ShapeWork* holder, ShapeObj* b, ShapeObj** out);
int shapeHolderSubtractHolder(VmContext* ctx, ShapeWork* holder1, ShapeWork* holder2, ShapeObj** out);
int shapeHolderUnion(VmContext* ctx, ShapeWork* holder, ShapeObj* b, ShapeObj** out);
// Frees the context's scratch of the set operations (the context ends).
void shapeSetScratchRelease(VmContext* ctx);
