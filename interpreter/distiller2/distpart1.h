// The entries of the distiller's first half (object store, output file,
// content streams, document record, font records) that this half calls.
// The records (job state, object record, content context) come from the
// first half (diststate.h); the procedures not yet there are given by this
// module's tests (tests/standins.cpp).
#pragma once

#include <cstdint>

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

// The glyph table of a font record: list only (no buckets) or hashed.
struct DistGlyphCell {
    DistGlyphNode* node;
    DistGlyphCell* next;
};
struct DistGlyphHash {
    uint64_t bucketCount;  // 0: list only
    DistGlyphCell** buckets;
    uint64_t entryCount;
    uint32_t flags;  // DIST_GLYPHHASH_GROW
};
enum : uint32_t { DIST_GLYPHHASH_GROW = 1 };

// A font record's dependency list (fonts its glyph procedures use).
struct DistFontDependency {
    DistFontDependency* next;
    int32_t index;
};

enum : uint32_t {
    DIST_FONT_EMBED = 0x8,  // capture flags
    DIST_FONT_USED = 0x40,
    DIST_FONTKIND_CID = 0x1,  // font kind flags
};

// A font record (the fields this half reads and writes).
struct DistFont {
    int32_t index;
    uint32_t captureFlags;
    int32_t fontType;       // 0: composite (Type 0)
    uint32_t fontKindFlags;  // DIST_FONTKIND_CID for a CIDFont
    VmValue cmapName;        // a composite record's CMap name, or VM_EMPTY
    int32_t descendantIndex;
    VmValue fontKey;  // the name the font was defined under
    int32_t parentIndex;  // the record it was derived from, -1 for none
    int32_t mergeParent;  // the record it is folded into, -1 for none
    DistFontDependency* dependencies;
    DistGlyphNode* glyphs;  // the glyph list
    DistGlyphHash glyphTable;
    uint32_t type3Paint;  // DIST_TYPE3_FILLS, DIST_TYPE3_STROKES: its glyphs paint with the current colour
};
enum : uint32_t { DIST_TYPE3_FILLS = 1, DIST_TYPE3_STROKES = 2 };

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
int distIsGlyphPath(VmContext* ctx, PathObj* path);
// Writes the "q" still owed for a PostScript save.
int distWritePendingSave(VmContext* ctx, DistContent* content);
// Writes the object once.
int distWriteObject(VmContext* ctx, DistContent* content, DistObject* object);
// The record destructor: glyph nodes, glyph table and what else the record owns.
void distFreeFontRecord(VmContext* ctx, DistFont* font);
