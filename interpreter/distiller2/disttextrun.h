// Text runs of the "@dist" layer: the run shown last (pending), the run
// placed and still to be written (current), the TJ accumulation, the segments of
// a split string, and the procedures that place, join and write them.
#pragma once

#include "distiller2.h"
#include "distpaint.h"

struct GlyphRun;
struct GlyphRecord;
struct FontStringGlyph;
struct DistInterpFont;
struct GlyphPlacement;
struct FontRec;

// One run: the bytes of a simple record (with an optional code a byte) or the
// glyph entries of a composite record; displacements and extra advances in
// the run's text space.
struct DistRun {
    uint8_t* bytes;  // NUL-terminated, or null
    int32_t* codes;  // one a byte (the codes as shown), or null
    int32_t length;
    DistGlyphEntry* entries;
    int32_t entryCount;
    float* disp;  // (dx, dy) a glyph, or null
    float extra[2];
    float spaceExtra[2];
    int32_t spaceCode;  // -1 none
    int32_t font;
    int32_t renderMode;
    uint8_t ownBytes, ownEntries, ownDisp;
};

// A former current run of the TJ accumulation (owning its buffers).
struct DistTjSegment {
    uint8_t* bytes;
    int32_t* codes;
    int32_t length;
    DistGlyphEntry* entries;
    int32_t entryCount;
    float extraX, spaceExtraX;
    int32_t spaceCode;
    int32_t kern;  // after the segment, in kerning units
};

// A piece of a split string: bytes of one record (identity matrix), or the glyph entries of one
// descendant of a composite font (its matrix relative to the run's text space).
struct DistSplitSegment {
    int32_t font;
    float matrix[6];
    int32_t count;
    int32_t flags;  // DIST_SEGMENT_...
    uint8_t* bytes;  // into the segment block
    DistGlyphEntry* entries;  // into the segment entries
};
enum : int32_t { DIST_SEGMENT_ENTRIES = 1, DIST_SEGMENT_CODES = 2, DIST_SEGMENT_SKIP = 4 };

struct DistTextRuns {
    // Reached through the record, so that what writes text operators and frees contents does not
    // link the run logic: the current run's flush at the end of a text object, and the release.
    int (*flushCurrent)(VmContext* ctx, DistContent* content);
    void (*release)(VmContext* ctx, DistContent* content);
    DistRun current, pending;
    DistColour currentFill, currentStroke, pendingFill, pendingStroke;
    float pendingStart[2];  // device space, then in the text space used for the placement
    float pendingMatrix[6], pendingInverse[6];
    float textMatrix[6], textInverse[6];  // the text matrix in force (text space to device space)
    float runEndX, runEndY, previousEndX;
    float penX;  // where the reader's text position is, on the line in force
    uint8_t tjOn;
    DistTjSegment* tj;
    int32_t tjCount, tjCapacity;
    DistSplitSegment* segments;
    uint8_t* segmentBytes;
    int32_t segmentCount;
    DistGlyphEntry* segmentEntries;  // owned by the segments, borrowed by the pending run
    int32_t segmentEntryCount;
    int32_t glyphshowCode;  // -1 when a string is shown
    int32_t instanceFont;   // the record of the font instance shown (its size or matrix), -1 when none
    int32_t glyphNesting;   // controls 0x10401 less 0x10402
    uint8_t pendingSet;     // showGlyphs set up a run whose masks are to come
    uint8_t suppressed;     // that run was shown under an empty clip
    uint8_t notdefBlocked;  // the job asks for .notdef glyphs to be refused
    int32_t cidCount;       // of the composite run's CIDFontType 2 descendant, 0 when unbounded
    int32_t entryCursor;    // the composite run's entry after the last glyph captured (glyphs come in order)
};

// The runs of a content, made on first use; null when memory runs out.
DistTextRuns* distTextRuns(VmContext* ctx, DistContent* content);
void distFreeTextRuns(VmContext* ctx, DistContent* content);

// The run logic.
int distCommitRun(VmContext* ctx, DistContent* content);
int distFlushRun(VmContext* ctx, DistContent* content);
// Writes the current run and the TJ accumulation and leaves the pending run pending (the end of a text object).
int distFlushCurrentRun(VmContext* ctx, DistContent* content);
void distComputeRunEnd(VmContext* ctx, DistContent* content);
int32_t distSimpleGlyphWidth(VmContext* ctx, DistContent* content, DistFont* font, int code);
int distWriteWordSpacingIfUsed(VmContext* ctx, DistContent* content, const DistRun* run, double value);
// The record at an index, or null.
DistFont* distRunFont(DistContent* content, int32_t index);
void distReleaseRun(VmContext* ctx, DistRun* run);
int distOwnRunBuffers(VmContext* ctx, DistContent* content);
void distDropPendingRun(VmContext* ctx, DistContent* content);

// The font matrix a font was defined with (its matrix without makefont and scalefont); 0 when singular.
int distFontBaseMatrix(FontRec* font, float* out);

// The layer's slots and the glyph notices.
int distShowGlyphs(VmContext* ctx, GlyphRun* run, DeviceNode* node);
int distGlyphMasks(VmContext* ctx, const void* glyphs, int count, DeviceNode* node);
int distCommitGlyphMasks(VmContext* ctx, DistContent* content, const GlyphPlacement* masks, int count,
                         DeviceNode* node);
void distCountGlyphDirections(DistContent* content, const GlyphPlacement* masks, int count);
// Controls 0x10401 and 0x10402: the first of a nesting goes to distCaptureGlyph.
int distGlyphNotice(VmContext* ctx, DistContent* content, int code, void* block, size_t size, DeviceNode* node);
int distCaptureGlyph(VmContext* ctx, DistContent* content, const void* glyphRecord, DeviceNode* node);
// Composite runs (distcidrun.cpp): the pending run of a Type 0 font over a CIDFont, as glyph entries.
int distPendingCompositeRun(VmContext* ctx, DistContent* content, DistTextRuns* runs, FontRec* font,
                            const DistInterpFont* view, DistFont* record, VmValue text, VmValue selector);
// The record whose glyph nodes a run font's glyphs are kept in: a Type 0 record's descendant, else the font's own.
DistFont* distPickFontRecord(DistContent* content, DistFont* runFont);
// The glyph entry of a character: its CID as the key, its input code as shown, and its output code (the
// CID in two bytes, or the input code under a predefined CMap of an unembedded CIDFont).
void distFillGlyphEntry(DistGlyphEntry* entry, const FontStringGlyph& glyph, int32_t cidCount, bool asShown);
int distCaptureCompositeGlyph(VmContext* ctx, DistContent* content, DistFont* runFont, const GlyphRecord* glyph);
int distCodeForGlyphName(VmContext* ctx, DistContent* content, VmValue name, DistFont** font, int32_t* code);

// The Type 3 capture layer "@distt3" (distt3capture.cpp). Control 0x13801 starts a capture with this block;
// 0x13802 (a d1 glyph) or 0x13803 (a d0 glyph, which keeps its colours) with the glyph record writes its header.
struct DistT3Start {
    DistContent* parent;
    const GlyphRecord* glyph;
    int32_t fontKind;
    int32_t font;  // the Type 3 record
    int32_t code;  // the glyph's code in it, -1 none
    int32_t instance;  // the record of the font instance shown, whose index keys the glyph's node
};
const struct DeviceDescriptor& distT3LayerDescriptor();
// Whether the content or one it lies in captures a glyph of the font's root: text of that font there is
// painted, so that no description shows its own font.
bool distCapturesType3Font(DistContent* content, DistFont* font);
// The end of the job inside glyph procedures: their captures give up what the job's store holds.
void distT3DeleteSpill(VmContext* ctx, DistState* state);
// A glyph's end reaching the content itself: captures of its own whose layer left the chain without
// ending (kept by a gstate object made inside the procedure) end now, *ended of them.
int distT3EndLeftCaptures(VmContext* ctx, DistContent* parent, int32_t* ended);
// A glyph drawn by its procedure: the layer pushed over the chain, its capture started; the parent passes
// everything through until the layer leaves with the glyph's save level.
int distCaptureGlyphProcedure(VmContext* ctx, DistContent* content, const GlyphRecord* glyph, DeviceNode* node,
                              int32_t font, int32_t code, int32_t instance);
// A Type 3 glyph of a run: its code's name and width (glyph space), the font's box, then the capture.
int distCaptureType3Glyph(VmContext* ctx, DistContent* content, DistFont* font, const GlyphRecord* glyph,
                          DeviceNode* node);
