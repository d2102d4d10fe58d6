// The entries of the distiller's first half (object store, output file,
// content streams, document record, font records) that this half calls.
// Only the fields and procedures used here are declared; the first half
// owns the records and gives the procedures. Until it lands, the tests
// of this module give them (tests/standins.cpp).
#pragma once

#include <cstdint>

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

// An object of the object store.
struct DistObject {
    int32_t id;
    int32_t number;  // the file's object number, 0 until one is given
    int32_t generation;
    VmValue value;  // its dictionary or array, or VM_NULL
    uint8_t written;
};

// The per-document record.
struct DistState {
    int32_t compatLevel;  // ten times the PDF version
    // The font list.
    int32_t fontCount;
    int32_t fontCapacity;
    DistFont** fonts;
    // Trees and the page map of this half.
    DistPageNode* pageTree;
    int32_t pageCount;  // pages begun so far
    DistPageMapBlock* pageMapFirst;
    DistPageMapBlock* pageMapLast;
    uint8_t incrementalUpdate;
    int32_t kernDecimals;  // decimals of TJ adjustments: 0 for PostScript jobs
};

// The state of one content stream being written (page, form, pattern, ...).
struct DistContent {
    DistState* job;
    VmValue file;      // the content stream's data
    VmDict* usedFonts;  // the page's used-font dictionary, or null
    char line[1024];    // scratch line
    // The text state in force.
    uint8_t inText;
    uint8_t leadingKnown;
    uint8_t nextLineDue;
    int32_t fontInForce;        // -1: none
    int32_t renderModeInForce;  // -1: none written
    float charSpacing;
    float wordSpacing;
    float leading;
    int32_t positionDecimals;
    float lineStartX;
    float runStartX, runStartY;
    // The current run.
    int32_t runFont;
    int32_t runRenderMode;
    DistColour* runFill;
    DistColour* runStroke;
    // The pending paint.
    PathObj* pendingPath;    // counted, or null
    ShapeObj* pendingShape;  // counted, or null
    uint8_t paintMode;       // bits 0-1: 0 fill, 1 stroke, 2 fill then stroke, 3 none; bit 2 clip
    uint8_t fillRule;        // 1 even-odd
    uint8_t clipRule;        // 1 even-odd
    uint8_t sameAsClip;
    uint32_t flags;  // DIST_CONTENT_...
    float matrix[6];  // device space to the content's user space
    float lineWidthScale;
    // The line state last written.
    int32_t writtenCap, writtenJoin;
    float writtenFlatness, writtenMiterLimit, writtenLineWidth;
    int32_t writtenDash;
    uint8_t savedPaintMode;  // while a glyph-outline path is shown as text
};
enum : uint32_t {
    DIST_CONTENT_SAVE_PENDING = 0x1,
    DIST_CONTENT_CLOSE_ON_PAINT = 0x2,
    DIST_CONTENT_GLYPH_REPLAY = 0x4,     // a glyph-outline path is being shown as text
    DIST_CONTENT_GLYPHS_AS_PATH = 0x8,   // glyph outlines are painted as a path
};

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
// Strings of the object are encrypted when this holds.
int distEncryptionActive(VmContext* ctx, DistState* state);
// A cipher keyed for the object; freed with distFreeStringCipher.
int distNewStringCipher(VmContext* ctx, DistState* state, int32_t objectNumber, DistCipher** out);
void distFreeStringCipher(VmContext* ctx, DistCipher* cipher);
// The object registered under an executable name, made when missing.
int distNamedObject(VmContext* ctx, DistContent* content, VmValue name, DistObject** out);
// The next object number (-1 when the table is exhausted).
int32_t distAllocObjectNumber(VmContext* ctx, DistState* state);
DistObject* distNewObject(VmContext* ctx, DistState* state);
VmDict* distObjectDict(VmContext* ctx, DistObject* object, int32_t capacity);
// The executable name by which values refer to the object (an error code in the word when none).
VmValue distObjectRefName(VmContext* ctx, DistState* state, DistObject* object);
// Writes the object once.
int distWriteObject(VmContext* ctx, DistContent* content, DistObject* object);
// The page's object ("Page%d"), made when missing.
int distPageObject(VmContext* ctx, DistContent* content, int32_t page, DistObject** out);
// The record destructor: glyph nodes, glyph table and what else the record owns.
void distFreeFontRecord(VmContext* ctx, DistFont* font);
