// The translator's font records as the charstring converter and the font
// writers read them: glyph entries, Subrs, the Type 1 private values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "fonttype2.h"
#include "vmtypes.h"

// A glyph key: a glyph name, an integer (CID, TrueType glyph index or code) or a string.
struct XlatGlyphKey {
    enum Kind : uint8_t { None, Name, Integer, String };
    Kind kind = None;
    int32_t value = 0;
    std::string text;
    static XlatGlyphKey name(std::string t) { return {Name, 0, std::move(t)}; }
    static XlatGlyphKey integer(int32_t v) { return {Integer, v, {}}; }
    bool operator==(const XlatGlyphKey& o) const {
        return kind == o.kind && (kind == Integer ? value == o.value : text == o.text);
    }
    bool isNotdef() const { return kind == None || (kind == Name && text == ".notdef"); }
};

struct XlatGlyph {
    XlatGlyphKey key;
    int32_t code = -1;
    int32_t outIndex = -1;
    int32_t sourceIndex = -1;
    int32_t length = -1;  // negative: the entry has no data of its own
    std::vector<uint8_t> data;
    bool written = false;
};

// One font dictionary's private values, in the Type 1 form.
struct XlatType1Private {
    uint8_t blueCount = 0, otherCount = 0, familyCount = 0, familyOtherCount = 0;
    int32_t blueValues[14] = {}, otherBlues[10] = {}, familyBlues[14] = {}, familyOtherBlues[10] = {};
    uint8_t languageGroup = 0;
    uint8_t forceBold = 0;
    float blueScale = 0.039625f;
    int32_t blueShift = 7, blueFuzz = 1;
    int32_t stdHW = 0, stdVW = 0;  // 16.16
    int32_t stemSnapHCount = 0, stemSnapVCount = 0;
    int32_t stemSnapH[12] = {}, stemSnapV[12] = {};  // 16.16
};

// Per font dictionary of a CFF-based font: what the converter reads.
struct XlatFontDict {
    int32_t defaultWidthX = 0, nominalWidthX = 0;  // 16.16
    XlatType1Private priv;
    float fontMatrix[6] = {0.001f, 0, 0, 0.001f, 0, 0};  // of a CIDFont's FD
};

// The metrics a glyph was built with (its setcachedevice2 values).
struct XlatMetrics {
    float w0x = 0, w0y = 0, llx = 0, lly = 0, w1x = 0, w1y = 0, vx = 0, vy = 0, urx = 0, ury = 0;
};

// A captured Unicode value: a number, or a glyph name when text is not empty.
struct XlatUnicode {
    int32_t value = 0;
    std::string name;
};

// Kinds (the interpreter's font types).
enum : int32_t { kXlatType0 = 0, kXlatType1 = 2, kXlatType3 = 3, kXlatCid0 = 9, kXlatCid1 = 10, kXlatCid2 = 11, kXlatType42 = 42 };

struct XlatFontRecord {
    int32_t index = 0;
    int32_t kind = kXlatType1;
    int32_t base = -1;
    bool used = false, embed = true, reencode = false, cidKeyed = false, vertical = false;
    bool keyDefined = false, incremental = false, dirty = false, writtenOnce = false;
    bool hasPrivate = false;  // the Type 1 private values were copied
    bool flex = false;        // a charstring uses the flex othersubr
    bool hmtxChanged = false; // a glyph was shown at another advance than its hmtx entry (.notdef width rule)
    bool encodingRenamed = false;
    std::string outputName;
    float fontBBox[4] = {0, 0, 0, 0};
    float fontMatrix[6] = {0.001f, 0, 0, 0.001f, 0, 0};
    float scale = 1.0f;
    int32_t paintType = 0;
    float strokeWidth = 0;
    XlatGlyphKey encoding[256];
    float widths[256];
    std::list<XlatGlyph> glyphs;  // newest first
    std::vector<std::vector<uint8_t>> subrs;  // encrypted charstrings; empty blocks are left out
    std::map<std::vector<uint8_t>, int32_t> hintSubrs;  // the hint-replacement Subrs (from 5) by their bytes
    int32_t fdBytes = 0;
    std::vector<XlatFontDict> fds;  // at least one for a CFF-based font
    XlatType1Private priv;
    // FontInfo strings (empty: absent) and FSType.
    std::string version, notice, fullName, familyName, weight;
    int32_t fsType = 0;
    // The standard encoding the font uses (empty: a custom one); the record's encoding is then meaningful
    // only where hasEncoding.
    std::string standardEncoding;
    bool hasEncoding = true;
    bool hasWMode = false;
    int32_t descriptorFlags = 0;  // bit value 2: Serif
    std::string cmapName, registry, ordering;
    int32_t supplement = -1;
    std::vector<int32_t> descendants;  // Type 0: record indices
    std::vector<int32_t> dependents;   // records the glyph procedures use
    // TrueType: the font file (or collection) and the font's offset in it.
    std::vector<uint8_t> sfnts;
    uint32_t collectionOffset = 0;
    bool glyphDirectory = false;  // the glyphs come from a GlyphDirectory of the source font
    bool cffOutlines = false;     // CFF outlines in the sfnt (or bare CFF): written as Type 1 charstrings of them
    int32_t glyphCount = 0;       // of the TrueType font
    std::map<int32_t, XlatMetrics> codeMetrics;  // simple fonts: by character code
    std::map<int32_t, XlatMetrics> cidMetrics;   // CID-keyed fonts: by CID
    bool hasGlyphNames2Unicode = false;
    std::map<int32_t, XlatUnicode> glyphNames2Unicode;  // by character code
    // What registration matches a later show against.
    uint64_t identity = 0;
    int32_t definitionId = 0;
    bool hasFontName = false;
    std::string fontName;  // the source's FontName text
    XlatFontRecord() {
        for (float& w : widths) w = -32768.0f;
    }
};

// A seac component's charstring index in the CFF CharStrings INDEX, -1 when
// the name has none (the caller's CharStrings dictionary).
typedef int32_t (*XlatGlyphIndexOf)(void* user, const char* glyphName);

struct XlatCharStrings {
    XlatGlyphIndexOf indexOf = nullptr;
    void* user = nullptr;
};

// --- Type 2 to Type 1 conversion ------------------------------------------------------------
// The five standard Subrs, made when the program record's table is empty.
int xlatStandardSubrs(XlatFontRecord* program);
// Converts one Type 2 charstring (start, length) of the font's CFF data into
// an encrypted Type 1 charstring. width: a whole number, negative when it
// comes from the charstring. Unless convertOnly, a glyph entry (FDBytes bytes
// of fd first) goes first in the record's glyph list. invalidfont for a
// charstring beyond the bounds of the interpreter state, undefined for the
// escapes 16, 17 and 33; no entry is made on any error.
int xlatConvertGlyph(XlatFontRecord* record, XlatFontRecord* program, int32_t code, const XlatGlyphKey& key,
                     const uint8_t* charstring, size_t length, int32_t width, FontType2State* t2,
                     const XlatCharStrings& charStrings, int32_t fd, bool convertOnly);
// The same for entry index of the CharStrings INDEX (the single endchar for an empty entry).
int xlatConvertCffGlyph(XlatFontRecord* record, XlatFontRecord* program, int32_t code, const XlatGlyphKey& key,
                        int32_t index, int32_t width, FontType2State* t2, const XlatCharStrings& charStrings,
                        int32_t fd, bool convertOnly);

// The output of a conversion: a Type 1 charstring before encryption.
struct XlatCharOut {
    std::vector<uint8_t> bytes;
};
// A 16.16 value as Type 1 charstring number bytes (fractions kept to halves, as 2v 2 div).
void xlatEmitNumber(XlatCharOut* out, int32_t value);

// --- The font table and the font section -----------------------------------------------------
// Bits of the translator option word the font side reads.
enum : uint32_t {
    kXlatOptBinary = 0x4,
    kXlatOptCid = 0x100,  // CID-keyed fonts allowed (cleared by nocid)
    kXlatOptType42 = 0x400,
    kXlatOptAllFonts = 0x8000,
    kXlatOptEmbedAllFonts = 0x200000,
};
enum : uint32_t { kXlatProcsetType3 = 0x40, kXlatProcsetFlex = 0x400, kXlatProcsetCid = 0x8000 };

// A captured CMap: its ranges (codes of 1, 2 or 4 bytes), usematrix matrices and CIDSystemInfo.
struct XlatCMapRange {
    uint8_t bytes = 2;
    uint32_t first = 0, span = 0;  // span: last code minus first
    int32_t font = 0;              // the descendant the mapping selects (usefont)
};
struct XlatCMapValue {  // a CID or destination code, or a glyph name when name is not empty
    int32_t value = 0;
    std::string name;
};
struct XlatCidSystemInfo {
    bool hasRegistry = false, hasOrdering = false;
    std::string registry, ordering;
    int32_t supplement = 0;
};
struct XlatUseMatrix {
    int32_t font = 0;
    float matrix[6] = {1, 0, 0, 1, 0, 0};
};
enum : uint32_t { kXlatCMapHasWMode = 4, kXlatCMapVertical = 8 };
struct XlatCMapRecord {
    uint32_t flags = 0;
    std::vector<XlatCMapRange> codespace, cidRanges, bfRanges, notdefRanges;
    std::vector<int32_t> cidFirst;
    std::vector<XlatCMapValue> bfValues, notdefValues;
    std::vector<XlatUseMatrix> usematrix;
    std::string name;
    bool hasUsecmap = false;
    std::string usecmap;
    int32_t usefont = 0;
    bool written = false;
    std::vector<XlatCidSystemInfo> cidSystemInfo;
};

struct XlatGlyphInfo;
struct XlatFontTable {
    uint32_t options = kXlatOptCid;
    int32_t mode = 0;  // 0 ordinary, 1 one file per page, 2 streamable
    uint32_t procsets = 0;
    int32_t cmapCount = 0;
    std::vector<XlatCMapRecord> cmaps;  // in capture order (a usecmap parent first)
    std::vector<XlatFontRecord> fonts;  // in index order
    std::vector<std::string> standardEncodings{"StandardEncoding", "ISOLatin1Encoding"};
    int32_t anonymous = 0;  // fonts named "Anonymous-%d" so far
    int32_t type3Capture = -1;  // the Type 3 record whose glyph procedure is being captured
    bool notdefWidths = false;  // the .notdef width switch
    int32_t suppressCapture = 0;  // no capture while non-zero
    int32_t currentCode = -1;     // the character code being shown, -1 when none
    int64_t glyphCount = 0;       // glyphs handled
    // Installs the capture layer of a Type 3 or CIDFontType 1 glyph about to be drawn (set by the
    // translator, which owns the layer): the glyph info and the glyph's record.
    int (*installType3)(void* owner, VmContext* ctx, const XlatGlyphInfo& info, int32_t record) = nullptr;
    void* installOwner = nullptr;
};

struct XlatFontOutput;
// The font section at document set-up (atSetup) or at a page start.
int xlatWriteFontSet(XlatFontTable* table, XlatFontOutput* out, bool atSetup);
// The key /F<n> of a record (its descendants' first).
int xlatDefineFontKey(XlatFontTable* table, XlatFontOutput* out, int32_t n);
// The record's encoding as differences to the nearest standard encoding.
int xlatWriteEncodingDifferences(XlatFontTable* table, XlatFontOutput* out, XlatFontRecord* record);
void xlatMarkFontUsed(XlatFontTable* table, int32_t n);
void xlatNoteFontProcsets(XlatFontTable* table, int32_t n);
void xlatMarkFontDirty(XlatFontTable* table, int32_t n);
void xlatFreeFonts(XlatFontTable* table);
// Names record n from the name of its source font (the embedded font's FontName, else its
// substitute's): bytes outside 32..126 as #XX, a clash with an earlier record's name settled,
// "+T42" for a TrueType font converted to Type 1, a fresh subset prefix for a written program
// (drawn again while another record has the name), the characters the output's names cannot
// hold as "-". The prefixes come from the interpreter's internal random generator.
int xlatNameFontRecord(XlatFontTable* table, VmContext* ctx, int32_t n, const std::string& sourceName);
// Whether the text begins with a subset prefix: six letters A to Z and "+".
bool xlatHasSubsetPrefix(const std::string& name);

// --- Registration -----------------------------------------------------------------------------
// What registration reads of an interpreter font (xlatFontSourceOf fills it from a font dictionary).
struct XlatFontSource {
    int32_t kind = kXlatType1;
    uint64_t identity = 0;
    int32_t definitionId = 0;
    bool exactIdentity = false;  // matched by identity alone
    bool noNameMatch = false;    // a kind-2 font never matched by name
    bool hasFontName = false;    // FontName is a name
    std::string fontName;
    bool hasEncoding = false;
    std::vector<std::string> encoding;  // entries that are no names as ".notdef"
    std::string encodingName;           // the standard encoding the array is, or empty
    float matrix[6] = {0.001f, 0, 0, 0.001f, 0, 0};
    bool hasBBox = false;
    float bbox[4] = {0, 0, 0, 0};
    int32_t paintType = 0;
    bool hasStrokeWidth = false;
    float strokeWidth = 0;
    bool embedded = false, cdevProc = false;
    std::string substFontName, newSubstFontName;  // empty: not a name
    // The non-embedded font of the directory that the substitute stands for: its FontMatrix.
    bool hasDirectoryMatrix = false;
    float directoryMatrix[6] = {0, 0, 0, 0, 0, 0};
    bool hasDescriptorFlags = false;
    int32_t descriptorFlags = 0;
    bool symbolicCmap = false;
    // CID-keyed fonts.
    bool hasCidSystemInfo = false, cidSystemInfoIsDict = false;
    bool hasRegistry = false, hasOrdering = false;
    std::string registry, ordering;
    int32_t supplement = -1;
    // Programs.
    bool hasPrivate = false;
    XlatType1Private priv;
    std::vector<XlatFontDict> fds;  // kind 9
    bool hasFontInfo = false;
    std::string version, notice, fullName, familyName, weight;
    int32_t fsType = 0;
    // TrueType (kinds 11 and 42).
    bool sfntsIsString = false;
    const uint8_t* sfnts = nullptr;  // the font's data, valid while the font is (copied by a record that keeps it)
    size_t sfntsLength = 0;
    uint32_t collectionOffset = 0;
    int32_t glyphCount = 0;
    bool glyphDirectory = false;
    // Type 0.
    bool cmapIsDict = false;
    std::string cmapName;
    VmValue cmap = 0;  // the CMap dictionary, captured at registration when not 0
    std::vector<XlatFontSource> descendants;
};
// Whether font data (at the font's offset in a collection) holds CFF outlines: "OTTO" or bare CFF.
bool xlatHasCffOutlines(const uint8_t* data, size_t length, uint32_t offset);
// 1 when the texts are equal after dropping from each a leading subset prefix.
int xlatFontNamesEqual(const std::string& a, const std::string& b);
// Finds the record that stands for the font with its encoding and writing mode, or makes one
// (embedding, output name, encoding and widths, the values the writers need; a Type 0 font's
// descendants first). limitcheck for a CID-keyed font with nocid, invalidfont for a CIDSystemInfo
// that is no dictionary and for a Type 0 font whose CMap is no dictionary.
int xlatRegisterFont(XlatFontTable* table, VmContext* ctx, bool hasWMode, bool vertical, int32_t* index,
                     const XlatFontSource& font);
// The source of an interpreter font dictionary (one with a font record); invalidfont otherwise.
int xlatFontSourceOf(VmContext* ctx, VmValue font, XlatFontSource* out);

// --- Capture helpers --------------------------------------------------------------------------
// Adds b to a's dependents unless a is b or the list holds b already.
int xlatAddDependent(XlatFontTable* table, int32_t a, int32_t b);
// Dataless entries for the other codes whose encoding entry is the key (and in the base record
// for its codes of that key); code widths taken from this code's.
// With the .notdef width rule (ctx and the interpreter font given), the font's PDF font dictionary decides
// the widths: another code takes this code's width only when its Widths entry equals this code's, or when
// neither lies within Widths.
int xlatAddSameGlyphCodes(XlatFontTable* table, int32_t n, int32_t code, const XlatGlyphKey& key,
                          VmContext* ctx = nullptr, VmValue font = 0, bool notdefRule = false);
// Moves each variant's glyphs into its base record unless a glyph differs from the base's.
void xlatMergeVariants(XlatFontTable* table);

// What the interpreter tells of a glyph it is about to build.
struct XlatGlyphInfo {
    VmValue font = 0;
    VmValue key = 0;        // a glyph name, or an integer character code
    VmValue secondKey = 0;  // with an integer key: the glyph name, CID or glyph index
    uint8_t wmode = 0;
    uint32_t flags = 0;     // bit 0: a box was declared (the front layer goes before a Type 3 capture, glyphs
                            // already captured are counted); bit 1: the drawing also passes down
    float w0x = 0, w0y = 0, llx = 0, lly = 0, urx = 0, ury = 0, w1x = 0, w1y = 0, vx = 0, vy = 0;
};
// Registers the glyph's font and records the code's width, metrics and glyph name; for a written
// program of Type 1 charstrings, a glyph entry with the charstring (lenIV 0) and the font's Subrs
// in the program record, seac components with it; for TrueType with type42, the glyph's bytes from
// loca and glyf (glyph 0 first) with its components, invalidfont for a range outside the data or a
// component beyond the glyph count. The index of the record goes to *index when not null.
int xlatCaptureGlyph(XlatFontTable* table, VmContext* ctx, const XlatGlyphInfo& info, int32_t* index = nullptr);
// The .notdef width rule: the table's .notdef width switch and the interpreter's matching switch both on.
bool xlatNotdefWidthRule(const XlatFontTable* table, const VmContext* ctx);
// With the .notdef width rule, a Type 1 record's .notdef shown at code while code 0's width is still
// unknown: the font's .notdef charstring again with this width, kept as code 0's (an earlier one
// removed), and code 0 taking the code's width; 10 when done. 0 (nothing) when code 0's width is known,
// both are unknown, code 0 holds another glyph, the font's PDF font dictionary (PDFFontDict) gives the
// code a width through FirstChar and Widths, or the charstring begins with no hsbw or sbw.
int xlatRecaptureNotdef(XlatFontTable* table, VmContext* ctx, int32_t n, int32_t code, VmValue font, float width);
// The CFF program of an OpenType face ("OTTO" data) or of bare CFF data as the charstring converter
// reads it: the Type 2 state over its INDEXes (pointing into the data), the widths and the hint values
// of its Private DICT, or of each font of the FDArray of a CID-keyed program with its local Subrs and
// FDSelect. false for data outside its bounds or a FontMatrix (for a CID-keyed program, the top
// matrix times an FD's) other than the usual thousandth (the glyphs then go by their outlines).
// Capture converts the glyphs of such a face with their hints when the record's scale is 1000: a
// Type 42 font of one FD, or a CIDFontType 2 (its glyphs under their FDs, FDBytes 1 for several).
struct XlatCffProgram {
    FontType2State t2;
    XlatFontDict fd;  // the first FD's values
    // Each FD (one for a name-keyed program) with its local Subrs, and for a CID-keyed program
    // (ROS, FDArray and FDSelect) the FD of each glyph.
    bool cidKeyed = false;
    std::vector<XlatFontDict> fds;
    std::vector<FontCffIndex> fdSubrs;
    std::vector<uint8_t> fdSelect;
};
bool xlatReadCffProgram(const uint8_t* data, size_t length, XlatCffProgram* out);
// An outline in glyph space ('M', 'L', 'C', 'Z' with 1, 1, 3 and 0 points) as an encrypted Type 1
// charstring: hsbw 0 and the width (sbw 0 0 and both widths when the vertical one is not 0), then
// each contour's move (hmoveto or vmoveto when one difference is 0, else rmoveto: 0 0 when it
// starts at the current point; closepath leaves it at the last point reached), lines (hlineto,
// vlineto, rlineto; none of length 0), curves (hvcurveto, vhcurveto when their ends allow, else
// rrcurveto) and closepath (a line back to the start before it left out), and endchar;
// coordinates times scale, rounded to whole units. limitcheck past 65,535 bytes, rangecheck for an
// outline whose counts disagree.
int xlatT1EncodePath(const uint8_t* ops, int32_t opCount, const float* points, int32_t pointCount, float width,
                     float scale, std::vector<uint8_t>* encrypted, float widthY = 0);
// --- The outline capture layer "@xlat42" ---------------------------------------------------
// Pushed while a TrueType glyph is drawn for a font converted to Type 1: control
// kXlatControlCaptureBegin (block: the font table's address) begins the capture,
// kXlatControlCaptureGlyph (block: an Xlat42Glyph) names the glyph; the path last set is encoded
// at the fill or stroke into a new glyph entry, first in the record's list. The close sends
// kXlatControlGlyphCaptured down when an entry was made.
enum : int { kXlatControlCaptureBegin = 0x12004, kXlatControlCaptureGlyph = 0x12005, kXlatControlGlyphCaptured = 0x12019 };
struct Xlat42Glyph {
    int32_t record = -1;  // the font record of the glyph
    int32_t code = -1;    // negative: no entry is kept
    XlatGlyphKey key;
    float matrix[6] = {1, 0, 0, 1, 0, 0};  // the drawn path's space to the record's character space
    float width[2] = {0, 0};               // the advance in character space
    float deviceWidthY = 0;                // its vertical part as drawn: sbw when not 0
    bool pass = false;                     // the drawing also goes to the devices below
};
struct DeviceDescriptor;
struct PathObj;
const DeviceDescriptor* xlatOutlineCaptureDescriptor();
// A path's segments as an encrypted Type 1 charstring: 0 and n(s wx) hsbw (0 0 and both widths sbw
// when the drawn vertical advance is not 0); each point through the matrix, times the scale s,
// rounded (halves away from zero); a line (A, B): a move to A when no subpath is open, else a line
// to A, then a line to B; a curve likewise to A, then hvcurveto, vhcurveto or rrcurveto; an end of
// subpath closes it silently, a close segment writes closepath for an open subpath; closepath for
// one still open, endchar. rangecheck for a point no charstring number holds, limitcheck past
// 65,535 bytes.
int xlatT1EncodePath(const PathObj* path, const float matrix[6], float scale, float wx, float wy, float deviceWidthY,
                     std::vector<uint8_t>* encrypted);
// Pushes "@xlat42" (or, in a job without a device chain, runs it on its own), begins the capture with
// the glyph and draws the outline (in the glyph's space) through it, a path set and filled, then takes
// the layer off: the glyph's entry is then first in its record's list.
struct FontOutline;
int xlatDrawThroughOutlineCapture(XlatFontTable* table, VmContext* ctx, const FontOutline& outline,
                                  const Xlat42Glyph& glyph);

// A CMap record of a CMap dictionary (its usecmap parent first), once per name and writing mode:
// the codespace, CID and notdef ranges the interpreter compiled, FontIndex, CIDSystemInfo and the
// FontMatrices that are not the identity. A CMap without CMapName is ignored.
int xlatCaptureCMap(XlatFontTable* table, VmContext* ctx, VmValue cmap);

// --- Type 42 writer (the whole form) ---------------------------------------------------------
// The font with its captured glyphs renumbered densely: sfnts of cvt, fpgm, head, hhea, hmtx,
// maxp and prep (a new hmtx, numberOfHMetrics and numGlyphs) and gdir, CharStrings of the new
// indices, and a GlyphDirectory whose composite glyphs point at their components' new indices.
// invalidfont for CFF outlines ("OTTO") or tables outside the data, limitcheck for a table over
// 65,534 bytes, VMerror for a required table missing.
int xlatWriteType42Font(XlatFontOutput* out, XlatFontRecord* record);
int xlatWriteSfnts(XlatFontOutput* out, XlatFontRecord* record);
int xlatWriteGlyphDirectory(XlatFontOutput* out, XlatFontRecord* record);
// The incremental form for streamed output: defined once with the tables as they are and empty
// CharStrings and GlyphDirectory dictionaries, then each new glyph under its source index; the key
// stays valid. Chosen when streaming and every table fits in one string.
int xlatWriteType42Incremental(XlatFontOutput* out, XlatFontRecord* record);
bool xlatCanWriteIncrementally(const XlatFontRecord* record, int32_t mode);
// For a captured composite glyph (numberOfContours 0xFFFF), a glyph entry (no key, source index
// -1) for each component, and theirs in turn, that the record has no entry for: the range of
// loca of the record's font data. A component at or beyond the glyph count, or a range outside
// glyf, is invalidfont.
int xlatAddCompositeComponents(XlatFontRecord* record, const uint8_t* glyph, size_t length);

// --- CIDFontType 0 ------------------------------------------------------------------------------
// The CIDFont resource of Type 1 charstrings (FD index bytes first): FDArray of the record's FDs (or
// one for a converted TrueType font), GlyphDirectory, and the SubrMap with the program record's Subrs
// after StartData.
int xlatWriteCIDFontType0(XlatFontOutput* out, XlatFontRecord* record, XlatFontRecord* program);

// CIDFontType 2, the whole form: the Type 42 sfnts and GlyphDirectory of the renumbered glyphs
// (integer keys are CIDs) and the CIDMap from CID to new index; the record stays dirty so that its
// key is defined again. A record marked incremental (xlatCanWriteIncrementally) is defined once with
// its tables as they are, an identity CIDMap of numGlyphs entries and an empty GlyphDirectory, and
// each section then adds its new glyphs under their TrueType indices; its key stays valid. A glyph
// whose CID is not its index, or one that needs a metrics entry, ends that form: the font is then
// written whole.
int xlatWriteCIDFontType2(XlatFontOutput* out, XlatFontRecord* record);

// --- Type 3 and CIDFontType 1 ------------------------------------------------------------------
// Glyph entries hold the text of their procedure bodies. A Type 3 record stays dirty so that its key
// is defined again; a string key over 65,535 bytes is limitcheck.
int xlatWriteType3Font(XlatFontOutput* out, XlatFontRecord* record);
int xlatWriteCIDFontType1(XlatFontOutput* out, XlatFontRecord* record);

// --- CMaps and Type 0 fonts ------------------------------------------------------------------
// A CMap resource, once per record (written set after it).
int xlatWriteCMap(XlatFontOutput* out, XlatCMapRecord* cmap);
// A dirty Type 0 record of FMapType 9: FDepVector of its descendants found by
// findnearestcidfontresource, with the CMap's usematrix products applied.
int xlatWriteType0Font(XlatFontTable* table, XlatFontOutput* out, int32_t n);
XlatCMapRecord* xlatFindCMapRecord(XlatFontTable* table, const std::string& name);
// CIDSystemInfo of a dictionary (or null); "any" and missing values as Adobe and Identity.
int xlatReadCIDSystemInfo(VmContext* ctx, VmValue v, XlatCidSystemInfo* out);
// A dictionary gives one entry (both strings needed), an array one per element.
int xlatCaptureCIDSystemInfo(VmContext* ctx, VmValue v, XlatCMapRecord* cmap);

// --- Type 1 writer ---------------------------------------------------------------------------
// Where the writers put text: the output file and the translator's column counter and binary mark.
struct XlatFontOutput {
    VmContext* ctx = nullptr;
    VmValue file = 0;
    int32_t* column = nullptr;
    uint8_t* binaryWritten = nullptr;
    bool binary = false;  // option `binary`
    bool notdefWidths = false;  // the .notdef width switch with the interpreter's matching switch
};
// eexec encryption of length bytes written to file (r updated).
int xlatEexecWrite(XlatFontOutput* out, VmValue file, const uint8_t* bytes, size_t length, uint16_t* key);
int xlatWriteEncoding(XlatFontOutput* out, XlatFontRecord* record, bool additions);
int xlatWriteMetrics(XlatFontOutput* out, XlatFontRecord* record, float widthFactor);
int xlatWriteFontInfo(XlatFontOutput* out, XlatFontRecord* record, int32_t glyphCount);
// A dirty record: written in full the first time, later as additions of its new glyphs.
int xlatWriteType1Font(XlatFontOutput* out, XlatFontRecord* record, XlatFontRecord* program);

// Text helpers of the font writers: a line through the translator's writer,
// printf into a string of any length, and a name as a literal ("/name") or,
// when it holds delimiters or bytes outside the printable range or is longer
// than maxLength (0: no limit), as a string made a name ("(...)cvn").
int xlatFontText(XlatFontOutput* out, const std::string& s);
std::string xlatFontFormat(const char* fmt, ...);
std::string xlatFontNameToken(const std::string& name, size_t maxLength = 0);
