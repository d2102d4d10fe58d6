// Text of the base layer: the glyphs a page shows, captured into the job's
// font table and written as runs of one show each, and the font section of
// every page that defines the fonts they select through Transfonts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xlatdevice.h"

struct ShownGlyph;

struct DeviceNode;
// A glyph the show offers the front layer: its font registered and the glyph
// captured into the job's table, then sent down through the page recorder
// (control 0x1201e) to reach the base in its place among the page's marks.
// *taken stays false when the show's own outline is to paint it (a font kind,
// code or matrix the table cannot carry, or no page recorder below). 0 or an
// error.
int xlatFrontGlyph(XlatDevice* dev, DeviceNode* front, const ShownGlyph& glyph, bool* taken);
// Control 0x10401 at the front (block: the glyph record): a Type 3 glyph procedure painting in place
// declared its metrics. A glyph its record does not hold yet goes to the glyph capture, which pushes
// the "@xlatt3" layer to capture its drawing into the glyph's entry; a glyph captured before with its box
// gets the layer too, holding its drawing back while it is shown as text. The layer leaves with the
// glyph's save level.
int xlatFrontGlyphBuild(XlatDevice* dev, DeviceNode* front, const void* block, size_t size);
// Control 0x10402 at the front: the end of a Type 3 glyph whose capture layer a restore inside its
// procedure took away; what the capture made is kept (or the glyph shown as text) now.
int xlatFrontGlyphEnd(XlatDevice* dev, DeviceNode* front, const void* block, size_t size);
// The base's side of control 0x1201e: the glyph joins the pending run (a run
// of another font, matrix or colour is written first). *handled when the
// block is a glyph's; box gets the glyph's device box.
int xlatBaseGlyph(XlatDevice* dev, const void* block, size_t size, float box[4], bool* handled);

// Writes the pending run and clears it: the text matrix, the font selection,
// the colour, the start point and the show. Nothing without a run or a file.
int xlatFlushText(XlatDevice* dev);
// Drops the pending run unwritten.
void xlatDropText(XlatDevice* dev);

// The text matrix and the font selection matrix of a run: the font matrix
// cleaned and rounded to 0.0001, a mirror moved into the text matrix, and the
// text matrix the new one when text is pending in another direction.
void xlatSetTextMatrices(XlatDevice* dev, float fontMatrix[6], const float newMatrix[6], float textMatrix[6]);

// The page's font section (the fonts and keys its runs need) into the
// temporary file of the page index, and its copy into the output before the
// page body (nothing when the page has none).
int xlatWritePageFonts(XlatDevice* dev, int32_t index);
int xlatCopyPageFonts(XlatDevice* dev, VmValue file, int32_t index);
// Every record forgotten (a file of its own starts); the job's end frees the table.
void xlatResetFonts(XlatDevice* dev);
void xlatFreeTextState(XlatDevice* dev);
// The device's pending run freed (its layer closes).
void xlatFreeTextRun(XlatDevice* dev);
// The table of a job freed without its device.
void xlatFreeJobFonts(XlatJob* job);
