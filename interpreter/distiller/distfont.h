// The distiller's font records: one DistFont per PDF font of the job, made
// when an interpreter font first shows text, found again when it shows text
// again, with the names, descriptor values, composite structure and program
// references the font writer turns into font objects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diststate.h"
#include "vmcore.h"

struct DistGlyphNode;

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

// Capture flags (DistFont::captureFlags).
enum : uint32_t {
    DIST_FONT_SUBST_CUSTOM = 0x2,       // substituted, with a custom encoding
    DIST_FONT_GLYPHDIR = 0x4,           // Type 42 with a GlyphDirectory
    DIST_FONT_EMBED = 0x8,
    DIST_FONT_SUBSET = 0x10,
    DIST_FONT_DECLARED_SUBSET = 0x20,   // FontInfo IsSubset
    DIST_FONT_USED = 0x40,              // set by the page writer
    DIST_FONT_MM = 0x80,                // multiple master instance
    DIST_FONT_SHARED_DATA = 0x100,      // program data shared with another record
    DIST_FONT_GLYPHNAMES2UNICODE = 0x200,  // Unicode values came from FontInfo's GlyphNames2Unicode
    DIST_FONT_MADE = 0x800,             // a Type 0 (or CIDFont) record the distiller made
    DIST_FONT_VERTICAL = 0x1000,
    DIST_FONT_TYPE3_T42 = 0x2000,       // a Type 3 font carrying a Type 42 font
    DIST_FONT_BBOX_UNKNOWN = 0x4000,    // the box is made from the glyphs shown
    DIST_FONT_BBOX_VALID = 0x8000,      // that box holds a glyph
    DIST_FONT_TYPE3_SKEW = 0x10000,     // a Type 3 matrix with non-zero second or third value
    DIST_FONT_HOST_EMBED_A = 0x20000,
    DIST_FONT_HOST_EMBED_B = 0x80000,
    DIST_FONT_EMBEDDED_MARK = 0x100000, // the dictionary's Embedded is true
};
// Font kind flags (DistFont::fontKindFlags).
// DIST_FONTKIND_CFF_OUTLINES: a Type 42 font over data without TrueType outlines (OpenType CFF, a
// bare CFF or a Type 1 program), a Type 1 font when written by name; a CID font over such data, a
// CIDFontType 0 font when written by name.
enum : uint32_t { DIST_FONTKIND_CID = 0x1, DIST_FONTKIND_PREDEFINED_CMAP = 0x2, DIST_FONTKIND_CFF_OUTLINES = 0x4 };
// Descriptor Flags bits.
enum : int32_t {
    DIST_FD_FIXED = 1,
    DIST_FD_SERIF = 2,
    DIST_FD_SYMBOLIC = 4,
    DIST_FD_NONSYMBOLIC = 32,
    DIST_FD_ITALIC = 64,
    DIST_FD_FORCEBOLD = 262144,
};
// Capture modes (distUseFont).
enum : int { DIST_USE_EMBED = 1, DIST_USE_FORCE = 2, DIST_USE_VERTICAL = 4 };
enum : uint32_t { DIST_TYPE3_FILLS = 1, DIST_TYPE3_STROKES = 2 };

// The encoding block of a simple font (6400 bytes).
struct DistEncodingBlock {
    uint8_t used[256];
    float advanceX[256];
    float advanceY[256];
    VmValue encoding[256];  // the encoding to be written: names
    VmValue base[256];      // the encoding the record was captured with
};

// What a host says of a font it supplied; the record holds one reference to each value.
struct DistHostFontInfo {
    VmValue cidcharset;  // a name, or 0
    VmValue psfontname, osfontname, filename;
    int32_t ttcindex;
    uint8_t panose[12];  // family class (two bytes), then the ten Panose bytes
    uint8_t hasPanose;
    VmValue gidtounicode, cmapName;
    VmValue hostFontKey;
    VmValue unicodeCMapName, remapName;  // names of the CJK remap tables, or 0
};

// A descendant entry of a Type 0 record.
struct DistDescendant {
    int32_t record;  // the descendant's record, -1 until captured
    int32_t shownBy; // the record that shows it, -1 when none
    uint64_t identity;
};

// A private copy of one FDArray entry of a CIDFontType 0 font.
struct DistFdCopy {
    uint8_t entryByte;
    uint8_t normalised;
    int32_t entryWord;
    float matrix[6];
    float normalisedMatrix[6];
    uint8_t privateValues[432];
};

// The interpreter font as the capture reads it (distFontView fills one from a
// font dictionary). Values are not counted: valid while the dictionary lives.
enum : uint32_t {
    DIST_IF_VERTICAL = 2,      // low two bits 3: vertical writing
    DIST_IF_BOLD = 16,
    DIST_IF_SANS = 32,
    DIST_IF_FIXED = 64,
};
struct DistInterpFont {
    int32_t fontType = 0;  // 0, 2 (Type 1 and CFF), 3, 9, 10, 11, 42
    uint64_t identity = 0; // UniqueID up to 16777215, else a computed identity
    VmValue ownName = VM_EMPTY;
    // The document's font a substitute of the PDF reader stands for: its SubstFontName when the
    // dictionary has none of its own (VM_EMPTY for every other font).
    VmValue substituteName = VM_EMPTY;
    VmDict* dict = nullptr;
    float matrix[6] = {0.001f, 0, 0, 0.001f, 0, 0};
    // The matrix the font was defined with: the font matrix without its makefont and scalefont
    // matrices. The descriptor's values are in its glyph space, whatever size the font is shown at.
    float baseMatrix[6] = {0.001f, 0, 0, 0.001f, 0, 0};
    const VmValue* encoding = nullptr;  // the encoding vector, or null
    int32_t encodingLength = 0;
    VmValue standardEncodingName = VM_NULL;
    uint32_t flags = 0;
    float italicAngle = 0, stemH = 0, stemV = 0, stemV2 = 0, ascent = 0, descent = 0, capHeight = 0, xHeight = 0;
    int32_t definitionId = 0;  // 0: none
    // Type 2: the CFF data source (a string or a file, 0 for none) and the values kept for the writer.
    VmValue cffData = 0;
    float cffValues[2] = {0, 0};
    int32_t cffInteger = 0;
    // Types 11 and 42: the TrueType data.
    const uint8_t* trueType = nullptr;
    int64_t trueTypeLength = 0;
    int32_t glyphCount = 0;
    int32_t unitsPerEm = 1000, ascender = 0, descender = 0, lineGap = 0;
    uint8_t glyphDirectory = 0;
    int8_t trueTypeMark = 0;
    // Type 11: the CID map.
    VmValue cidMap = 0;
    int32_t gdBytes = 0, cidCount = 0;
    // Type 9: the FD entries.
    std::vector<DistFdCopy> fds;
    // Type 0: the descendants.
    std::vector<DistInterpFont> descendants;
    // A document's CID font that the PDF reader made a Type 42 font of two-byte codes (seen as a
    // Type 0 font over a CIDFontType 2): its CMap's name, its CIDSystemInfo, and whether the
    // document embeds the program (its dictionary carries none of these).
    int8_t documentCid = 0;
    const std::vector<uint16_t>* cidGlyphs = nullptr;  // its CIDToGIDMap, null for the identity
    // Its FontBBox in glyph space of 1000 units, from the document's FontDescriptor or the program
    // (the dictionary has none); hasBox 0 when neither gives one.
    int8_t hasBox = 0;
    float box[4] = {0, 0, 0, 0};
    VmValue cmapName = VM_EMPTY;
    std::string registry, ordering;
    int32_t supplement = -1;
};

// One PDF font of the job.
struct DistFont {
    int32_t index;
    VmValue resourceName;  // "F%d"
    uint32_t captureFlags;
    int32_t aliasIndex;
    VmValue aliasName;
    uint64_t identity;
    int32_t variant;
    int32_t fontType;
    int32_t paintType;
    int32_t byName;
    char* baseFontName;
    char* fontName;
    VmValue replacingName;
    VmValue baseEncodingName;
    float fontBBox[4];
    float fontMatrix[6];
    VmValue matrixRecord;  // a counted string of the six values: the job's shared matrix record
    float glyphScale;
    int32_t descriptorFlags;
    VmValue style;  // counted, or 0
    int32_t ascent, descent, capHeight, xHeight, stemH, stemV;
    float italicAngle;
    char* notice;
    DistEncodingBlock* encodingBlock;
    int32_t unitsPerEm, afterDescender, definitionId;
    VmValue programData;  // counted string or file, or 0
    int32_t glyphCount;
    DistFontDependency* dependencies;  // the used fonts of a Type 3 font
    uint8_t* reverseCMap;
    int32_t reverseCMapLength;
    float cffValues[2];
    int32_t cffInteger;
    float emitterValue;
    int32_t emitterInteger;
    int32_t parentIndex;
    VmValue fontKey;  // the FontDirectory key, or VM_EMPTY
    DistHostFontInfo* host;
    int32_t firstGlyphIndex;  // where code 0 starts in the host's glyph-to-Unicode table
    int32_t partnerIndex;
    VmValue hostFontKey;
    uint32_t fontKindFlags;
    VmValue cmapName;  // VM_EMPTY when none
    VmValue ordering, registry;
    int32_t supplement;
    int32_t descendantIndex;
    DistFdCopy* fdCopies;
    int32_t fdCount;
    VmValue cidToGidMap;  // counted string, or 0 for the identity
    int32_t descendantCount;
    DistDescendant* descendants;
    DistFont* type0Wrapper;
    int32_t pairCidFont;
    // The page writer's fields.
    int32_t mergeParent;  // the record it is folded into, -1 for none
    DistGlyphNode* glyphs;
    DistGlyphHash glyphTable;
    uint32_t type3Paint;
    // A Type 3 root's resources, merged from every glyph description captured (counted), or null; and
    // the matrix the font was defined with (its glyph space to the runs' text space), once captured.
    VmDict* type3Resources;
    float definedMatrix[6];
    uint8_t definedMatrixSet;
    // A Type 1 font embedded as CFF: its Private and Top DICTs (distiller2/distcff.cpp), or null.
    uint8_t* cffPrivate;
    int32_t cffPrivateLength;
    uint8_t* cffTop;
    int32_t cffTopLength;
    int32_t nominalWidth;
};

// --- Capture (distfont.cpp) --------------------------------------------------------------
// The view of a font dictionary made by definefont; invalidfont when it is not one.
int distFontView(VmContext* ctx, VmValue font, DistInterpFont* out);
int distUseFont(VmContext* ctx, DistContent* content, const DistInterpFont* font, int mode, int32_t* index);
int distUseFontRequested(VmContext* ctx, DistContent* content, const DistInterpFont* font, int mode,
                         const DistHostFontInfo* host, int32_t hint, int32_t* index);
int distFindOrCaptureFont(VmContext* ctx, DistContent* content, const DistInterpFont* font, int mode, int32_t variant,
                          const DistHostFontInfo* host, int32_t hint, int32_t* index);
int distCaptureFont(VmContext* ctx, DistContent* content, const DistInterpFont* font, int mode, int32_t variant,
                    int32_t parent, const DistHostFontInfo* host, DistFont** out);
int distNewFontRecord(VmContext* ctx, DistContent* content, int32_t fontType, DistFont** out);
int distFontForGlyph(VmContext* ctx, DistContent* content, const DistInterpFont* font, DistFont* record,
                     VmValue glyphName, int32_t* index);
int distNoteType3FontUse(VmContext* ctx, DistState* state, int32_t type3, int32_t font);
// The standard Latin set (made on first use in a job), or null when memory ran out.
VmDict* distStandardLatinSet(VmContext* ctx, DistState* state);
int distIsBase14Name(const char* name, size_t length);
VmValue distFontDirectoryKey(VmContext* ctx, VmDict* font);
void distReleaseFontData(VmContext* ctx, DistFont* font);
void distFreeFont(VmContext* ctx, DistFont* font);
// What the job holds for its fonts beside the records (the Latin set).
void distFreeFontJob(VmContext* ctx, DistState* state);
int distCopyHostFontInfo(VmContext* ctx, const DistHostFontInfo* source, DistHostFontInfo** out);
void distFreeHostFontInfo(VmContext* ctx, DistHostFontInfo* info);
// The job's shared record of six matrix values (one reference returned).
int distSharedMatrix(VmContext* ctx, const float* m, VmValue* out);

// --- Reuse (distfont.cpp) ----------------------------------------------------------------
DistFont* distFindFont(VmContext* ctx, DistContent* content, const DistInterpFont* font, int32_t variant, int mode,
                       int32_t hint, int32_t* first);
int distFontIdentityMatches(VmContext* ctx, DistContent* content, DistFont* record, const DistInterpFont* font);
int distFontMatrixEqual(const DistFont* record, const DistInterpFont* font);
int distEncodingCompatible(VmContext* ctx, DistContent* content, const DistInterpFont* font, DistFont* record);
int distCheckFontEncoding(VmContext* ctx, DistContent* content, const DistInterpFont* font, DistFont* record);
int distSameFontProgram(VmContext* ctx, const DistFont* record, const DistInterpFont* font);

// --- Names and descriptors (distfontnames.cpp) ----------------------------------------------
int distBaseFontName(VmContext* ctx, DistContent* content, DistFont* record, const char* name, int replaceUnderscores,
                     int subset, int32_t variant, int raw);
// Appends the style suffix to a text made with memAlloc (replaced in place).
int distAppendStyleSuffix(VmContext* ctx, char** name, int32_t flags);
int distUniqueSubsetName(VmContext* ctx, DistContent* content, DistFont* record);
int distIsSubsetTag(const char* name);
void distFontBBox(VmContext* ctx, DistContent* content, const DistInterpFont* font, DistFont* record);
void distFontDescriptorValues(VmContext* ctx, DistContent* content, DistHostFontInfo* host, int symbolic,
                              const DistInterpFont* font, DistFont* record);
void distReadFontDescriptor(VmContext* ctx, DistFont* record, VmDict* descriptor);

// --- Composite fonts and program references (distfontcid.cpp) ------------------------------------
int distCaptureType0(VmContext* ctx, DistContent* content, const DistInterpFont* font, int mode, DistFont* record,
                     const char* usedName, int raw);
int distCidSystemInfo(VmContext* ctx, const DistInterpFont* font, DistFont* record);
int distFontProgramRefs(VmContext* ctx, DistContent* content, const DistInterpFont* font, DistFont* record);
int distType0Wrapper(VmContext* ctx, DistContent* content, DistFont* model, DistFont* cidFont, DistFont** out);
int distHostCidPair(VmContext* ctx, DistContent* content, DistFont* record, int32_t* index);
// Splits "Registry-Ordering-Supplement"; typecheck when it has not two hyphens.
int distParseCidCharset(VmContext* ctx, VmValue charset, VmValue* registry, VmValue* ordering, int32_t* supplement);
