// The fonts written at the end of the job: the merge of duplicate records,
// simple font dictionaries with their encodings, widths, descriptors and
// metadata, and ToUnicode CMaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "distiller2.h"

// What the end-of-job writer keeps for one record while the fonts are written.
struct DistFontOut {
    DistObject* object;  // the font dictionary's object, once found or made
    VmValue descriptor;  // reference names of written objects, or 0
    VmValue fontFile;
    VmValue metadata;
    uint8_t merged;           // its glyphs went into its merge parent
    uint8_t wantsToUnicode;   // a Symbolic TrueType font: its names are mapped
    VmValue charProcs;        // a Type 3 root's CharProcs object (reference name), or 0
};
struct DistFontWriter {
    DistContent* content;
    VmDict* systemParams;  // from the end of the job, or null
    DistFontOut* out;      // one a record
    int32_t count;
};
int distFontWriterBegin(VmContext* ctx, DistContent* content, VmDict* systemParams, DistFontWriter* w);
void distFontWriterEnd(VmContext* ctx, DistFontWriter* w);

// --- The end-of-job loop and simple fonts (distfonts.cpp) ----------------------------------------
int distWriteFonts(VmContext* ctx, DistContent* content, VmDict* systemParams);
int distMergeFontRecords(VmContext* ctx, DistFontWriter* w);
// The end of the record's merge chain (the record itself without a parent).
DistFont* distFontRoot(DistState* state, DistFont* record);
// Finds or makes the record's font object (registered under its resource name).
int distFontObjectOf(VmContext* ctx, DistFontWriter* w, DistFont* record, DistObject** out);
int distWriteSimpleFont(VmContext* ctx, DistFontWriter* w, DistFont* record);
// Sets the record's base encoding to the best candidate of the document when every used code matches it,
// else to null; *best (may be null) gets the best candidate's name, null when none could be compared.
void distFontMatchStandardEncoding(VmContext* ctx, DistFontWriter* w, DistFont* record, VmValue* best);
int distWriteEncodingDict(VmContext* ctx, DistFontWriter* w, DistFont* record, int allCodes, VmValue* ref);
int distPutWidths(VmContext* ctx, DistFont* record, VmDict* fontDict);
int distFillFontDescriptor(VmContext* ctx, DistFontWriter* w, VmDict* descriptor, DistFont* record);
int distNewFontObject(VmContext* ctx, DistFontWriter* w, DistFont* record, DistObject** object, VmDict** dict,
                      DistObject** descriptor);
int distWriteFontMetadata(VmContext* ctx, DistFontWriter* w, DistFont* record, DistObject** out);
int distWriteXmlEscaped(VmContext* ctx, DistContent* content, VmValue file, const char* text);
// Whether the record may use its root's descriptor and font program.
int distSameFontProgramRecord(VmContext* ctx, DistFontWriter* w, DistFont* record, DistFont* root);

// --- Type 3 fonts (distt3font.cpp) --------------------------------------------------------------
// The Type 3 font dictionary of the record: CharProcs shared by every record of its root (each glyph key of
// the root once), widths as reals, the Encoding object of its Differences and the ToUnicode.
int distWriteType3Font(VmContext* ctx, DistFontWriter* w, DistFont* record);

// --- ToUnicode CMaps (disttounicode.cpp) ---------------------------------------------------------
inline constexpr int32_t kDistNoUnicode = 0xFFFD;
bool distUnicodeFollows(VmValue a, VmValue b);
int32_t distUnicodeRunLength(const VmValue* codes, int32_t start, int32_t end);
int distWriteUnicodeHex(VmContext* ctx, DistContent* content, VmValue file, VmValue value);
// codes: 256 values (integers or UTF-16BE strings), U+FFFD for none.
int distWriteToUnicode8(VmContext* ctx, DistContent* content, VmDict* fontDict, DistFont* record,
                        const VmValue* codes);
int distWriteToUnicode16(VmContext* ctx, DistContent* content, VmDict* fontDict, DistFont* cidFont,
                         VmDict* systemParams);
int distSortGlyphsByCode(VmContext* ctx, DistFont* record);
int distToUnicodeFromHostGids(VmContext* ctx, DistContent* content, VmDict* fontDict, DistFont* record,
                              int32_t firstGlyph);
// *wanted is cleared when a ToUnicode was written.
int distToUnicodeFromGlyphs(VmContext* ctx, DistContent* content, VmDict* fontDict, DistFont* record,
                            DistFont* root, int* wanted);
int distToUnicodeFromGlyphNames(VmContext* ctx, DistContent* content, DistFont* record, DistFont* root,
                                VmDict* fontDict, VmValue baseEncoding);
// The Unicode value of a glyph name (AdobeGlyphList, "uXXXX", "uniXXXX..."): U+FFFD when none; a string
// value is a new reference.
VmValue distUnicodeOfGlyphName(VmContext* ctx, const char* name, size_t length);

// --- Embedded CFF programs (distcffrebuild.cpp) --------------------------------------------------
// The record's program rebuilt: a new block of *length bytes (memFree) with the used glyphs only.
int distRebuildCffFont(VmContext* ctx, DistContent* content, DistFont* record, uint8_t** program, int32_t* length);
// The 'CFF ' table of OpenType data ("OTTO") and the font's units per em (1000 when head has none),
// or bare CFF data whole (units per em 1000); false when the data hold no CFF program. Reads stay inside the data and the table directory.
bool distSfntCffTable(const uint8_t* sfnt, size_t length, const uint8_t** cff, size_t* cffLength, int32_t* unitsPerEm);
// Glyph `glyph` (its position in CharStrings) of a name- or CID-keyed CFF program, flattened to a
// self-contained charstring stating `width` (charstring units, over a nominal width of 0): a new block
// (memFree), and the FDArray index of the glyph with the FDArray's count (0 and 1 for a name-keyed
// program). invalidfont when the program or the glyph cannot be read inside its bytes. *base and *accent,
// when given, name the components of an endchar with accent operands (VM_NULL otherwise).
int distCffGlyphProgram(VmContext* ctx, const uint8_t* cff, size_t length, int32_t glyph, double width, int collapse,
                        uint8_t** out, int32_t* outLength, int32_t* fd, int32_t* fdCount, VmValue* base = nullptr,
                        VmValue* accent = nullptr);
// The position in CharStrings of the glyph of a name in a name-keyed CFF program (through its charset,
// the predefined ISOAdobe one included), or -1 when the program has none of that name or cannot be read.
int32_t distCffGlyphOfName(VmContext* ctx, const uint8_t* cff, size_t length, VmValue name);
// The glyph position of a CID in a bare CID-keyed CFF program (through its charset; 0, the .notdef
// glyph, for a CID it lacks or a charset that cannot be read), or the CID itself in a name-keyed one.
int32_t distCffGlyphOfCid(const uint8_t* cff, size_t length, int32_t cid);
// The matrix each font DICT of a CFF program draws its glyphs with, six numbers each into `out`: its
// own FontMatrix (the identity when it states none) after the Top DICT's (likewise), for at most
// `max` font DICTs (one for a name-keyed program); 0 when the program states no FontMatrix at all
// (the usual [0.001 0 0 0.001 0 0] holds) or cannot be read.
int32_t distCffFontMatrices(const uint8_t* cff, size_t length, float* out, int32_t max);
// Whether the record's program can be rebuilt whole: a subset whose every used glyph has its charstring.
int distCffProgramComplete(DistContent* content, DistFont* record);
// The FontFile3 stream (Subtype Type1C) of the rebuilt program; *ref its reference name.
int distWriteCffFontFile(VmContext* ctx, DistContent* content, DistFont* record, VmValue metadata, VmValue* ref);

// --- Embedded TrueType programs (distttbuild.cpp) ------------------------------------------------
// The glyph index of each code's glyph node (0 for none and .notdef).
int distCodeGlyphIndices(VmContext* ctx, DistContent* content, int32_t* gids, DistFont* record);
// Whether the record holds its sfnt data and every used code's glyph index.
int distTrueTypeProgramComplete(DistContent* content, DistFont* record);
// The FontFile2 program: a new block of *length bytes (memFree).
int distBuildTrueTypeProgram(VmContext* ctx, DistContent* content, DistFont* record, uint8_t** program, int32_t* length);
int distWriteTrueTypeFontFile(VmContext* ctx, DistContent* content, DistFont* record, VmValue metadata, VmValue* ref);

// --- Composite fonts (distfontscid.cpp) ----------------------------------------------------------
int distWriteCompositeFont(VmContext* ctx, DistFontWriter* w, DistFont* record);
int distPutCidWidths(VmContext* ctx, DistContent* content, VmDict* cidFont, int vertical, DistFont* record,
                     int32_t defaultWidth);
int distPutPanoseStyle(VmContext* ctx, DistContent* content, DistFont* record, VmDict* descriptor);
// The ten-table program of an embedded CIDFontType 2 font with renumbered glyphs, and its CID-to-glyph map
// (two bytes a CID) in *cidToGid.
int distBuildCidTrueTypeProgram(VmContext* ctx, DistContent* content, DistFont* record, uint8_t** program,
                                int32_t* length, std::vector<uint8_t>* cidToGid);
// The FontFile2 stream; the CIDFont dictionary gets CIDToGIDMap.
int distWriteCidTrueTypeFontFile(VmContext* ctx, DistContent* content, DistFont* record, VmDict* cidFont,
                                 VmValue metadata, VmValue* ref);

// The node's Unicode value from the interpreter font's FontInfo GlyphNames2Unicode entry of its glyph
// key (a name, or a CID): the record is marked when the entry is a string.
int distGlyphNamesToUnicode(VmContext* ctx, DistFont* record, VmValue font, DistGlyphNode* node);
// The node takes the value a document's ToUnicode map gives (u 0: none; text: the UTF-16BE bytes of
// a value of several code points, or null), unless it has a value.
int distSourceUnicode(VmContext* ctx, uint32_t u, const uint8_t* text, size_t textLength, DistGlyphNode* node);
// The value of a glyph in the font's GlyphNames2Unicode (an integer, a global string the caller owns, or
// VM_EMPTY), and whether the map lists it.
int distGlyphNamesUnicode(VmContext* ctx, VmValue font, VmValue key, VmValue* unicode, bool* listed);

// The record's FontBBox widened to take in the box given (llx lly urx ury); a record that makes its
// box from its glyphs and holds none yet takes the box as it is.
void distWidenFontBBox(DistFont* record, const float* box);

// --- CID-keyed CFF programs (distcidcff.cpp) -----------------------------------------------------
void distCffPutEscOp(std::vector<uint8_t>& b, int32_t op);
void distCffPutInt(std::vector<uint8_t>& b, int64_t v);
void distCffPutReal(std::vector<uint8_t>& b, double x);
// An INDEX of the objects (two zero bytes for none), its offset size by the data's length.
void distCffIndexBytes(const std::vector<std::vector<uint8_t>>& objects, std::vector<uint8_t>& out);
// The CID-keyed CFF program of a CIDFontType 0 record (a .notdef of CID 0 is added to the record when missing).
int distBuildCidCff(VmContext* ctx, DistContent* content, DistFont* record, std::vector<uint8_t>* out);
// The FontFile3 stream (Subtype CIDFontType0C).
int distWriteCidFontFile(VmContext* ctx, DistContent* content, DistFont* record, VmValue metadata, VmValue* ref);
