// The entries of the distiller's first half (object store, output file,
// content streams, document record, font records) that this half calls.
// The records (job state, object record, content context) come from the
// first half (diststate.h); where this module's tests run without it, they
// give the procedures themselves (tests/storefixture.cpp).
#pragma once

#include <cstdint>

#include "distfont.h"
#include "diststate.h"
#include "vmcore.h"

struct DistCipher;
struct PathObj;
struct ShapeObj;
struct DistColour;
struct DistGlyphNode;
struct DistTree;
struct DistPageNode;
struct DistPageMapBlock;

// The font records and their glyph tables: distfont.h of the first half.


// The output's PDF/A level (0, 1 or 2) and PDF/X level (0, 1 or 4).
int distPdfAMode(DistState* state);
int distPdfXMode(DistState* state);
// Appends text to the content stream (nothing while output is suppressed).
int distWriteContentString(VmContext* ctx, DistContent* content, const char* text);
// The colour operators of a fill or stroke colour (null: the graphics state's), when it differs
// from the one in force.
int distWriteFillColour(VmContext* ctx, DistContent* content, DistColour* colour);
int distWriteStrokeColour(VmContext* ctx, DistContent* content, DistColour* colour);
// The number of glyphs of a char path made only of glyph outlines of one font kind, else 0.
int distGlyphOutlineCount(VmContext* ctx, PathObj* path);
// Writes the "q" still owed for a PostScript save.
int distWritePendingSave(VmContext* ctx, DistContent* content);
// Writes the object once.
int distWriteObject(VmContext* ctx, DistContent* content, DistObject* object);
// The record destructor: glyph nodes, glyph table and what else the record owns.
void distFreeFontRecord(VmContext* ctx, DistFont* font);
