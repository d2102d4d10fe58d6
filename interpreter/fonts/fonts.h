// Interpreter fonts: font dictionaries and their records, glyph outlines of
// Type 1, Type 3 and Type 42 (TrueType) fonts, and the text showing
// operators that paint, measure or append them.
#pragma once

#include <cstdint>
#include <string_view>

#include "graphics.h"
#include "vmsubsystems.h"

// Enters the font and show operators and the font-record seams into the
// runtime; after gsRegister and before vmInitialise.
void fontsRegister();

// --- Glyph outlines ----------------------------------------------------------------------------
// An outline in glyph space (before the font matrix): ops are 'M' (one point),
// 'L' (one), 'C' (three) and 'Z' (none); w is the advance, also in glyph space.
struct FontOutline {
    const uint8_t* ops;
    int32_t opCount;
    const float* points;  // x, y pairs
    float w[2];
};

struct FontRec;
// The record of a font dictionary made by definefont, makefont or scalefont; null otherwise.
FontRec* fontRecOf(VmValue font);
// The font type (0, 1, 3, 42) and the font matrix of a font record.
int fontRecType(const FontRec* f);
const float* fontRecMatrix(const FontRec* f);
// The product of the makefont and scalefont matrices applied to the font (the font matrix is the
// defined one times this).
const float* fontRecSize(const FontRec* f);
// The identity of the font program behind the record (shared by scaled copies).
uint32_t fontRecIdentity(const FontRec* f);
// The sfnt program of a font of TrueType outlines (its sfnts strings as one), or null.
const uint8_t* fontRecSfnt(const FontRec* f, size_t* length);
// The Unicode value a document's ToUnicode map gives a CID of its embedded CID font, 0 when none.
uint32_t fontRecCidUnicode(const FontRec* f, int32_t cid);
// The Unicode value a document's ToUnicode map gives a code of its simple font, 0 when none.
uint32_t fontRecCodeUnicode(const FontRec* f, int32_t code);
// The text (UTF-16BE bytes) of a CID or code whose ToUnicode value spells several code points, or
// null; the bytes stay with the font.
const uint8_t* fontRecSourceText(const FontRec* f, int32_t key, size_t* length);
// The width (text space) a document's W and DW give a CID of its CID font, as the show advances by it;
// false for a font without them.
bool fontRecCidWidth(const FontRec* f, int32_t cid, float* out);
// The width (text space) a document's Widths give a code of a simple font (MissingWidth outside
// them), as the show advances by it; false for a font without them.
bool fontRecPdfWidth(const FontRec* f, int32_t code, float* out);
// The Type 1 charstring of a CID of a CID font of Type 1 charstrings (font type 9), as its GlyphData
// holds it (encrypted under lenIV), with its font dictionary's index, lenIV and number of Subrs.
// The bytes stay the record's.
struct FontCidCharstring {
    const uint8_t* bytes;
    int32_t length;  // 0: the CID has no glyph
    int32_t fd;
    int32_t lenIV;
    int32_t subrCount;
};
// 0 with the charstring; invalidfont for a font of another kind or a CID map pointing outside the
// data. A CID outside the font's count is CID 0.
int fontRecCidCharstring(const FontRec* f, int32_t cid, FontCidCharstring* out);
// Subroutine index of font dictionary fd of such a font (encrypted as the charstrings): its bytes, or
// null when there is none.
const uint8_t* fontRecCidSubr(const FontRec* f, int32_t fd, int32_t index, int32_t* length);
// A document's simple font: the glyph index its program gives the code, or -1 for a font without
// such a map.
int32_t fontRecCodeGlyph(const FontRec* f, int32_t code);
// The glyph name the program behind the record gives a glyph index; false when it has none.
bool fontRecGlyphName(const FontRec* f, int32_t glyph, char* out, size_t size);
// One character of a string in a composite font (codes through a CMap, or two-byte CID codes).
struct FontStringGlyph {
    uint32_t code;   // the code's bytes as the string holds them (big-endian)
    int32_t length;  // their number (1 to 4)
    int32_t cid;     // the CID the CMap gives (0 for notdef)
    int32_t glyph;   // the glyph the CID selects (0 beyond the font's CID map)
    int32_t font;    // the FDepVector index of the descendant the CMap selects (usefont)
};
// The characters of a string as the show loop decodes them, at most max: their count, or -1 for a
// font of one-byte codes.
int32_t fontStringToGlyphs(const FontRec* f, const uint8_t* s, int32_t length, FontStringGlyph* out, int32_t max);
// The descendant's font matrix that goes before a composite font's own (the identity for others).
void fontRecInnerMatrix(const FontRec* f, float* out);
// 1 when the font writes vertically (a composite font through a vertical CMap).
int fontRecVertical(const FontRec* f);
// A glyph's record of a composite font over several descendants: the FDepVector index of the
// descendant it draws with and the composite's record (0 and the record itself for others).
int32_t fontRecDescendant(const FontRec* f);
FontRec* fontRecComposite(FontRec* f);
// The descendants a composite font's CMap selects among (1 for a font of one; 0 for others), and
// the font matrix of descendant part, which goes before the composite's (the identity for others).
int32_t fontRecDescendantCount(const FontRec* f);
void fontRecDescendantMatrix(const FontRec* f, int32_t part, float* out);
// The outline of a glyph selected by name (Type 1, Type 42) or glyph index
// (Type 42 and CIDFontType 2, selector an integer); 0, or invalidfont when the glyph program is
// damaged. The outline stays valid until the next glyph call on the font.
int fontGlyphOutline(VmContext* ctx, FontRec* f, VmValue selector, FontOutline* out);
// The glyph name the font's Encoding gives a code (.notdef outside it).
VmValue fontEncodingName(VmContext* ctx, FontRec* f, int code);

// --- Showing strings ---------------------------------------------------------------------------
// Adjustments in device space: (ax, ay) on every glyph, (cx, cy) also on the
// glyphs of code (-1: none).
struct ShowAdjust {
    float ax, ay;
    int32_t code;
    float cx, cy;
};
// SHOW_INVISIBLE offers the glyphs to the device as invisible text and paints
// nothing itself.
// SHOW_SB measures for "_sb_": the width goes into the nearest frame of flag
// kShowMeasuredFrame, whose data begins with a ShowMeasured.
// SHOW_PDF_ADVANCE paints under a save the show undoes at its end, the current
// point then moved by what the glyphs measured; SHOW_PDF_CORRECTED paints so
// and moves the current point by the target displacement less the measured
// one (halved to centre), through showStringCorrected.
enum : int {
    SHOW_PAINT = 0,
    SHOW_MEASURE = 1,
    SHOW_PDF_ADVANCE = 2,
    SHOW_SB = 3,
    SHOW_CHARPATH = 4,
    SHOW_PDF_CORRECTED = 5,
    SHOW_INVISIBLE = 8
};
inline constexpr uint32_t kShowMeasuredFrame = 0x200;
struct ShowMeasured {
    float wx, wy;  // user space
};
// Per-glyph hook of a string shown from outside the operators (the PDF text
// engine): called after each glyph with its code and advance (device space);
// it may change the current point. Answers 0 or an error.
typedef int (*ShowGlyphHook)(VmContext* ctx, void* user, int code, float dx, float dy);
// Shows the string with the current font at the current point: pushes the
// show continuation and answers 2, or an error (operands untouched).
// Mode SHOW_PAINT paints, SHOW_CHARPATH appends outlines (stroked outlines
// with strokeOutlines); the hook, when given, runs after every glyph.
int showString(VmContext* ctx, VmValue string, const ShowAdjust* adjust, int mode, int strokeOutlines,
               ShowGlyphHook hook, void* user);
// The string shown in mode SHOW_PDF_CORRECTED: the target displacement (device
// space) the document gives it, centre 1 to move by half the difference.
int showStringCorrected(VmContext* ctx, VmValue string, const ShowAdjust* adjust, const float* target, int centre);

// Measures the string as "stringwidth" does (saved state, the null device,
// the current point defined) in mode SHOW_SB: pushes the continuation and
// answers 2, or an error (the state as it was).
int showMeasureForSb(VmContext* ctx, VmValue string);

// The operator "_sb_" (x y w string, or x y j string w): the string spread
// over j and shown at (x, y), then underlined and struck out as the prolog's
// flags ask. A new operator object each call (the caller owns it).
VmValue fontSbOperator(VmContext* ctx);

// One glyph of a painting show offered to the device before it is painted:
// the device's showGlyphs gets a run whose pass[1] is kShowGlyphOffer and
// pass[0] this record. A device that answers 10 draws the glyph itself; the
// loop still moves the current point.
struct ShownGlyph {
    FontRec* font;
    VmValue selector;  // the glyph name, or the glyph index of a Type 42 program
    int32_t code;      // the character code (the CID of two-byte codes)
    float origin[2];   // device space
    float advance[2];  // device space, adjustments included
    int32_t invisible; // text rendering mode 3: placed, never painted
    uint32_t rawCode;  // the code's bytes as the string held them (big-endian)
    int32_t rawLength; // their number (1 to 4)
};
inline constexpr int64_t kShowGlyphOffer = 0x53484F57;

// The glyphs of xshow, yshow and xyshow offered together before any is painted:
// showGlyphs gets a run of the string whose pass[1] is kShowGlyphEntries and
// pass[0] a ShowGlyphEntries. A device that answers 10 has taken the text:
// nothing is painted and the current point stays.
struct ShowGlyphEntry {
    float x, y;        // device space: the position before the glyph
    FontRec* font;     // the font that holds the glyph (a descendant of a composite font)
    int32_t reserved;
    VmValue selector;  // the glyph name, or the glyph index
};
struct ShowGlyphEntries {
    const ShowGlyphEntry* entries;
    int32_t count;
};
inline constexpr int64_t kShowGlyphEntries = 0x53484F45;

// The Type 3 glyph whose procedure paints in place in the innermost show,
// between the device controls 56 and 57 that bracket it: its font, its
// glyph name (null when none), code and origin, the glyph matrix, and what
// the procedure declared so far (setcharwidth or setcachedevice).
struct Type3GlyphState {
    VmValue font;  // not counted
    VmValue name;
    int32_t code;
    float origin[2];
    float matrix[6];
    float w[2];
    int32_t widthSet;
    float box[4];
    int32_t boxSet;
    int32_t finished;  // at control 57, or while its save level is restored: the procedure ran to its end
};
bool showType3Glyph(VmContext* ctx, Type3GlyphState* out);
// The font type of the innermost running show's font; 255 when no show runs.
int32_t showInnermostFontType(VmContext* ctx);
// Whether the running shows are other than one Type 3 font's: false when no show runs, and when
// the innermost show's font is of Type 3 and every enclosing show uses that same font.
bool showOtherThanOneType3Font(VmContext* ctx);

// A chain whose device takes text whole (its descriptor carries
// DEV_TEXT_RUNS) is offered every painting show once, before its glyphs:
// showGlyphs gets a run whose pass[1] is kShowTextRun and pass[0] this
// record; the device sets accepted when it takes the run as text. The loop
// then builds each glyph (controls 0x10401 and 0x10402 around it) and hands
// the positioned glyphs to glyphMasks as TextGlyph masks instead of painting
// their outlines. A run not accepted is painted as before.
struct TextRunOffer {
    const float* positions;  // the device-space origin of each glyph (x, y pairs), or null
    int32_t count;           // the glyphs of the run
    VmValue selector;        // glyphshow: the name or CID shown; 0 when a string is shown
    FontRec* font;
    int32_t accepted;
};
inline constexpr int64_t kShowTextRun = 0x54455854;
// A glyph of a text run in the glyph masks: the placement points at mask,
// whose box is the glyph's device box (0 by 0 when it marks nothing) and
// which holds no bits (run-coded, no data), so a painter below paints nothing.
struct TextGlyph {
    CachedGlyph mask;
    VmValue selector;  // the glyph name, or the glyph index
    int32_t code;      // the character code (the CID of two-byte codes)
    float advance[2];  // device space, adjustments included
    float origin[2];   // device space
    int32_t place[2];  // the placement: left edge and the row below the top of the box
};

// Charpath marks each glyph it appends: a glyph segment at the glyph's origin
// (its font counted, the character code as the 64-bit word, and a counted
// string holding these details), then one with no font at the point the
// glyph advanced to. Only the outermost show of a nesting marks its glyphs.
struct CharpathGlyphDetails {
    VmValue selector;   // the glyph name, or the glyph index of a Type 42 program
    float dm[4];        // the linear part of the device matrix the glyph was shown with
    int32_t code;       // the character code (the CID of two-byte codes)
    uint32_t rawCode;   // the code's bytes as the string held them (big-endian)
    int32_t rawLength;  // their number (1 to 4)
    int32_t reserved;
};
// The details of a glyph segment that starts a glyph; false for the segment
// that ends one or for one another producer wrote.
bool charpathGlyphDetails(VmValue second, CharpathGlyphDetails* out);

// --- The glyph cache ---------------------------------------------------------------------------
// What a glyph declared, as the translator's capture reads it: the font
// dictionary, the key (the character code, or the glyph name of glyphshow),
// the second key (the glyph name; the code again when there is none), the
// writing mode, flags (bit 0: a bounding box was declared, by setcachedevice,
// setcachedevice2 or the glyph's outline; bit 1: the drawing passes through)
// and the setcachedevice2 values (w1 and v of a vertical glyph).
enum : uint32_t { kGlyphInfoBox = 1 };
enum : uint32_t { kGlyphRecordInPlace = 4 };
struct InterpGlyphInfo {
    VmValue font;
    VmValue key;
    VmValue secondKey;
    uint8_t wmode;
    uint32_t flags;
    float w0x, w0y, llx, lly, urx, ury, w1x, w1y, vx, vy;
};
// The record sent with controls 0x10401 and 0x10402 around the build of a
// cached glyph (read only): the font, the selector (the character code, or
// the glyph name or index of glyphshow), the glyph name, vertical writing,
// flags (bit 0: capture as a PDF glyph description; bit 1: the matrix and box
// are absolute; bit 2: a glyph procedure painting in place outside a text run), the width w0 (glyph space), the setcachedevice box (user
// space of a glyph procedure), w1y, vx, vy, the advance vectors (device
// space), the device box relative to the origin (x0, y0, x1, y1; set at the
// end of the build), the glyph matrix's linear part, and the glyph
// information (filled before 0x10401 is sent).
struct GlyphRecord {
    FontRec* font;
    VmValue selector;
    VmValue glyphName;
    uint8_t vertical;
    uint32_t flags;
    float w0[2];
    float bbox[4];
    float w1y, vx, vy;
    float advance[2];
    float vadvance[2];
    int32_t box[4];
    float matrix[4];
    InterpGlyphInfo info;
};
struct CachedGlyph;
struct GlyphCacheStatus {
    int64_t entries, builds, hits, purges, held;
    int64_t bytes;      // the glyph blocks' byte total
    int64_t pageBytes;  // the glyph pool's pages
    int64_t limit;      // the byte limit
};
GlyphCacheStatus glyphCacheStatus(VmContext* ctx);
// Frees entries at level 1 to 4 (4: all but those a display list holds).
void fontCachePurge(VmContext* ctx, int level);
// The per-page release (showpage, setpagedevice): entries marked for discard go.
void glyphCachePageRelease(VmContext* ctx);
// Marks every entry of the font program for discard: no longer found, freed
// at the next purge or page release.
void glyphCacheMarkDiscard(VmContext* ctx, uint32_t identity);
// A display-list store was reset: its glyphs are no longer held.
void glyphCacheClearListMarks(VmContext* ctx);
// The cached glyph of a PDF font's code whose advance is the code's PDF width
// (UsePDFWidths on), or null.
const CachedGlyph* glyphCacheMatchPDFWidth(VmContext* ctx, FontRec* font, VmValue selector, int vertical, int code);
// 10 when every glyph of the string (a simple font's codes) has a cached mask
// at the current matrix, else 0. With out (one entry a byte), each glyph's
// mask and glyph-space width, counted as cache hits.
struct CachedGlyphRef {
    const CachedGlyph* mask;
    float w0[2];
};
int fontStringToGlyphs(VmContext* ctx, FontRec* font, VmValue string, CachedGlyphRef* out = nullptr);

// Whether a name is one of the 35 standard PostScript font names.
bool fontIsBase35Name(std::string_view name);

