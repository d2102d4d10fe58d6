// Internals of the interpreter fonts: the font record attached to a font
// dictionary, the program data its scaled copies share, and the glyph
// machinery behind them.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "fonts.h"
#include "gfxprivate.h"
#include "vmcore.h"

#define FONT_NEED(ctx, n) \
    do {                  \
        if (!vmHas((ctx), (n))) return E_stackunderflow; \
    } while (0)

struct FT_LibraryRec_;
struct FT_FaceRec_;

// A glyph outline as the font programs give it (glyph space).
struct GlyphShape {
    std::vector<uint8_t> ops;
    std::vector<float> points;
    float w[2] = {0, 0};
    int32_t error = 0;
    void clear() {
        ops.clear();
        points.clear();
        w[0] = w[1] = 0;
        error = 0;
    }
    void add(uint8_t op, std::initializer_list<float> p) {
        ops.push_back(op);
        points.insert(points.end(), p);
    }
};

// A CMap as a decoding table: codespace ranges (bytewise bounds), and the
// CID and notdef ranges of the CMap and of those it uses (first layer first).
struct CMapSpace {
    uint8_t lo[4], hi[4];
    int len;
};
struct CMapRange {
    uint32_t lo, hi;
    int32_t cid;
    uint8_t len;
    uint16_t font;  // the descendant (usefont) the range selects in
};
// A mapping to a base font's characters (bfrange, bfchar): the first code the range gives
// (each next code one more), or, when code is -1, the names from bfNames[name] on.
struct CMapBf {
    uint32_t lo, hi;
    int32_t code;
    int32_t name;
    int32_t names;  // the names the range has
    uint8_t len;
    uint16_t font;
};
struct CMapLayer {
    std::vector<CMapRange> cids, notdefs;
    std::vector<CMapBf> bfs;
};
struct CMapTable {
    int32_t wmode = 0;
    int minLength = 4;
    int32_t maxFont = 0;  // the highest font number a range selects
    std::vector<VmValue> bfNames;  // names of bf mappings (interned)
    std::vector<CMapSpace> spaces;
    std::vector<CMapLayer> layers;
};
// The table of a CMap dictionary and the CMaps it uses: rangecheck for a bad
// range or no codespace, invalidfont for a usecmap cycle.
int cmapTableBuild(VmContext* ctx, VmDict* cmap, std::shared_ptr<CMapTable>* out);
// Decodes the code at *pos (moved past it): its CID (0 for notdef), its value and length, and
// when font is given the descendant the code selects (that of its notdef range, else 0).
// With base given, a code of a bf mapping (after the CID mappings, before the notdef ones) gives
// CID 0 and its character code there (-1 when it maps to a name) and name (0 when none).
struct CMapBaseChar {
    int32_t code = -1;
    VmValue name = 0;
};
int32_t cmapDecode(const CMapTable& t, const uint8_t* s, int32_t length, int32_t* pos, uint32_t* code, int* codeLength,
                   int32_t* font = nullptr, CMapBaseChar* base = nullptr);

// Vertical metrics of a CID: the advance w1y and the position vector (vx, vy), text space.

// The font program behind a font dictionary; shared (counted) by the fonts
// that makefont and scalefont derive from it.
// The widths a PDF font dictionary gives (object type VT_PDFFONT), in the
// font's glyph space. The arrays follow the record in its block.
struct PdfFontRecord {
    VmObject h;
    uint32_t kind;         // PFR_SIMPLE, PFR_CID, and the load flags (PFR_LOAD_MASK)
    int32_t objectNumber;  // of the font dictionary (-1: direct), or of the program stream
    VmValue unicodeCMap;   // a CMap object (counted) or VM_NULL
    int32_t first, last;   // simple widths
    float missing;
    float* widths;
    int32_t cidFirst, cidLastW, cidLastW2;  // CID metrics
    float dw, dw2[2];
    float* cidWidths;    // one per CID from cidFirst
    float* cidVertical;  // w1y, v1x, v1y per CID from cidFirst
};
inline constexpr uint32_t PFR_SIMPLE = 1, PFR_CID = 2, PFR_LOAD_MASK = 0x6CC;

// A record holding one reference (and one of the CMap), with extra bytes after it; null when
// it cannot be allocated.
PdfFontRecord* pdfFontRecordNew(VmContext* ctx, int32_t objectNumber, uint32_t kind, VmValue unicodeCMap,
                                size_t extra);
// A simple font's width of the code: the array's entry from the first to the last code, else
// the missing width; false without an array.
bool pdfFontRecordWidth(const PdfFontRecord* r, int32_t code, float* width);
// A CID font's width of the CID and, for vertical writing, w1y, v1x and v1y (v may be null);
// false without CID metrics.
bool pdfFontRecordCIDMetrics(const PdfFontRecord* r, int32_t cid, int vertical, float* width, float* v);
void pdfFontRecordRegister();
// The advance a font's PDF record gives the glyph shown (its code, or CID for a CID font), in
// text space: width, and for vertical writing w1y, v1x, v1y. 0 when written, 10 when the font
// has no record or the record no widths, typecheck when the slot holds another object.
struct PdfGlyphWidth {
    float width;
    float vertical[3];
};
int pdfGlyphWidthForShow(const FontRec* f, int32_t code, int vertical, PdfGlyphWidth* out);
// A Type 3 font's advance of the code from its PDF record, in text space (the record's width,
// glyph space there, through the font matrix); false when the record gives none.
bool pdfType3Advance(const FontRec* f, int32_t code, float* out);

struct FontData {
    int32_t refs = 1;
    // A PDF font's record (counted), or until one is made a tagged integer with its load flags.
    VmValue pdfRecord = vmInt(0);
    int32_t type = 0;      // 0, 1, 3, 42, 9, and 10 for a composite font over a CIDFontType 1
    uint32_t identity = 0; // a serial of the programs of the process
    // The key of the PDF font it was made for (an integer or a name), 0 for none.
    VmValue pdfKey = 0;
    // Type 1: the CharStrings dictionary and the Subrs array (held by the
    // font dictionaries that share this record).
    VmValue charStrings = VM_NULL;
    VmValue subrs = VM_NULL;
    int32_t lenIV = 4;
    // A multiple-master program: the WeightVector its blends use (one weight per master).
    std::vector<float> weights;
    // Type 42: the sfnt bytes and their FreeType face.
    std::vector<uint8_t> sfnt;
    // Where the program's offset table starts in sfnt (sfntfileoffset: a font of a collection, or
    // a directory after other bytes); table offsets count from the start of sfnt. FreeType reads
    // such a program from faceBytes: sfnt under a header of a one-font collection.
    uint32_t sfntOffset = 0;
    std::vector<uint8_t> faceBytes;
    // A digest of sfnt the PDF writer takes on first use: the bytes never change once loaded, and a
    // large font shown many times would otherwise be read whole at every show.
    uint64_t sfntDigest = 0;
    int32_t sfntDigested = 0;
    FT_LibraryRec_* library = nullptr;
    FT_FaceRec_* face = nullptr;
    float unitsPerEm = 1000;
    // Fonts of documents: the glyph index of each code (simple fonts), and for
    // two-byte (Identity) codes the CID-to-glyph map and the default width.
    // Their Widths are in the PDF record (pdfRecord).
    std::vector<int32_t> codeToGlyph;
    // Type 3 fonts without a Widths array: the widths (glyph space) of the
    // glyphs a device captured, by glyph name. A negative width is a width
    // (the glyph advances backwards).
    std::unordered_map<std::string, float> capturedWidths;
    int32_t twoByte = 0;
    std::vector<uint16_t> cidToGlyph;  // empty: the CID is the glyph index
    // The default width and vertical metrics without the document's (its own are in pdfRecord).
    float defaultWidth = 1.0f;
    // Codes through a CMap (composite fonts), and vertical writing with its metrics.
    std::shared_ptr<const CMapTable> cmap;
    int32_t vertical = 0;
    float dw2[2] = {0.88f, -1.0f};
    // A CID font of Type 1 charstrings (font type 9): GlyphData with its CID
    // map, and per font of FDArray its Subrs (binary) and matrix.
    struct CidFd {
        std::vector<std::vector<uint8_t>> subrs;
        int32_t lenIV = 4;
        float matrix[6] = {1, 0, 0, 1, 0, 0};
    };
    std::vector<uint8_t> glyphData;
    int32_t cidMapOffset = 0, fdBytes = 0, gdBytes = 0, cidCount = 0;
    std::vector<CidFd> fds;
    std::vector<std::vector<uint8_t>>* binarySubrs = nullptr;  // while a CID glyph runs
    // Fonts of documents, for the devices that rebuild programs: the face
    // the reader substituted for an unembedded CID font, the CID system and
    // CMap name of a CID font, and a substitute's Unicode value of each CID.
    int32_t substitute = 0;
    // A simple font's substitute: the name of the document's font it stands for (empty otherwise).
    std::string substituteFor;
    std::string cidRegistry, cidOrdering, cmapName;
    int32_t cidSupplement = 0;
    // An embedded font's own FontDescriptor values (glyph space, 1000 units), for the devices
    // that write its descriptor again; a bit of descriptorHas for each that the document gives:
    // 1 FontBBox, 2 Ascent, 4 Descent, 8 CapHeight, 16 StemV, 32 ItalicAngle, 64 Flags.
    int32_t descriptorHas = 0;
    int32_t descriptorFlags = 0;
    float descriptorBox[4] = {0, 0, 0, 0};
    float descriptorAscent = 0, descriptorDescent = 0, descriptorCapHeight = 0, descriptorStemV = 0,
          descriptorItalicAngle = 0;
    std::vector<uint32_t> cidUnicodes;
    // A document's font: the Unicode value of each CID (an embedded CID font) or of each code (a
    // simple font) its ToUnicode map gives (0: none).
    std::vector<uint32_t> sourceUnicodes;
    // Of those, the values that spell several code points (ligatures), as UTF-16BE bytes.
    std::unordered_map<int32_t, std::string> sourceTexts;
    // A composite font's descendant: its font matrix goes before the composite's.
    int32_t hasInner = 0;
    float inner[6] = {1, 0, 0, 1, 0, 0};
    // A composite font whose CMap selects several descendants (usefont): the
    // data of descendant 1 on (this record holds descendant 0's), each
    // counted; part is the FDepVector index of the descendant data is for.
    std::vector<FontData*> parts;
    int32_t part = 0;
    // The descendants that are base fonts (Type 1, Type 42) by font number, counted (null for the
    // others): their characters are drawn with their own records (bf mappings).
    std::vector<VmValue> baseFonts;
    // Outlines by selector (a name or a glyph index), bounded.
    std::unordered_map<uint64_t, GlyphShape> cache;
    GlyphShape scratch;
};

// The record attached to a font dictionary's storage (type VT_FONTREC).
struct FontRec {
    VmObject h;
    FontData* data;
    VmDict* dict;      // not counted: the dictionary holds the record
    VmValue encoding;  // held by the dictionary
    float matrix[6];
    float size[6];  // the product of the makefont and scalefont matrices
    int32_t fontType;
    int32_t paintType;
    float strokeWidth;
    // A composite font over several descendants: the records its glyphs of
    // descendant 1 on are drawn with (made on first use, owned), each this
    // record with the descendant's data; root is the composite's record in them.
    FontRec** partRecs;
    int32_t partCount;
    FontRec* root;
    int32_t part;  // the descendant a part record draws
};
// The record a composite font's glyphs of a descendant are drawn with (the font itself for the
// first CID font and for fonts of one descendant); null when it cannot be made.
FontRec* fontRecPart(VmContext* ctx, FontRec* f, int32_t part);

inline constexpr int kFontCacheLimit = 4096;

FontData* fontDataNew(VmContext* ctx, int type);
void fontDataRelease(VmContext* ctx, FontData* d);
// The PDF font record of a font's data; null when it has none.
PdfFontRecord* fontPdfRecord(const FontData* d);
// Reads the program of a font dictionary into the data (Type 1 CharStrings,
// Type 42 sfnts); invalidfont when they are missing or malformed.
int fontDataLoad(VmContext* ctx, FontData* d, VmDict* font);
// definefont on the key and font dictionary on top of the operand stack.
int fontDefine(VmContext* ctx);
// The same for a CID font of TrueType outlines (font type 11: sfnts, CIDCount,
// GDBytes, CIDMap) and a composite font (type 0) over one through a CMap.
int fontDataLoadComposite(VmContext* ctx, FontData* d, VmDict* font, int fontType);
// The outline of a selector (cached); its error is in shape->error.
const GlyphShape* fontDataGlyph(VmContext* ctx, FontData* d, VmValue selector);
// Runs one Type 1 charstring (decrypted with the given lenIV) into the shape.
int type1RunCharstring(VmContext* ctx, FontData* d, const uint8_t* bytes, int32_t length, GlyphShape* out);
// A FreeType face over sfnt or bare CFF bytes; invalidfont when FreeType refuses them.
int sfntOpenFace(FontData* d);
// The bytes FreeType reads the program from (face index 0): sfnt, or faceBytes once the face is open.
const std::vector<uint8_t>& sfntFaceBytes(const FontData* d);
int sfntGlyphShape(FontData* d, uint32_t glyph, float scale, GlyphShape* out);
void sfntCloseFace(FontData* d);

// A font dictionary over the data (one reference taken): FontType, FontMatrix,
// FontName, Encoding (when not null) and FID, read-only.
int fontMakeFromData(VmContext* ctx, FontData* data, int fontType, const float* matrix, VmValue name, VmValue encoding,
                     int global, VmValue* out);

// Font operators and the show machinery.
int fontSetCurrent(VmContext* ctx, VmValue font);
FontRec* fontCurrentRec(VmContext* ctx);
int fontMakeScaled(VmContext* ctx, VmValue font, const float* m, VmValue* result);
// setcachedevice and setcharwidth inside a glyph procedure.
// True while the innermost show runs a glyph procedure (where setcharwidth and setcachedevice belong).
bool showBuildingProcedureGlyph(VmContext* ctx);
// The code of the glyph whose procedure runs (as showBuildingProcedureGlyph); false for none.
bool showBuildingGlyphCode(VmContext* ctx, int32_t* code);
int showSetGlyphWidth(VmContext* ctx, float wx, float wy);

// The glyph's outline in device space as a new path (one reference), or null
// for a glyph without one.
int fontGlyphPath(VmContext* ctx, const GlyphShape* g, const float* m, PathObj** out);
// The glyph cache (glyphcache.cpp).
bool glyphCacheUsable(VmContext* ctx, const FontRec* f);
// Paints the glyph from its cached mask, built on a miss; *painted 0 leaves
// the outline to the caller (a glyph beyond the limits, the cache off).
int glyphCachePaint(VmContext* ctx, FontRec* f, const GlyphShape* g, VmValue selector, int code, const float* m,
                    const float* advance, int vertical, int* painted);
// The entries of a font program that has gone.
void glyphCacheForgetIdentity(VmContext* ctx, uint32_t identity);
void glyphCacheRegister();
// Type 3 glyphs: a cached glyph of the selector at the glyph matrix painted
// (*painted 1, its width w0 out); the glyph-cache device pushed when a glyph
// procedure calls setcachedevice (box: its bounding box); and at the end of
// the procedure the mask of what it painted stored.
int glyphCacheType3Hit(VmContext* ctx, FontRec* f, VmValue selector, const float* m, float* w0, int* painted);
int glyphCacheCaptureBegin(VmContext* ctx, FontRec* f, VmValue selector, int code, const float* m, const float* w0,
                           const float* box, int* pushed, const float* metrics = nullptr, int count = 0);
// The glyph information of a record about to be sent with 0x10401: from the
// operands of setcharwidth (count 2), setcachedevice (6) or setcachedevice2
// (10), or, without them, from the record's width, box and vertical values.
void glyphInfoFill(GlyphRecord* r, const float* metrics, int count);
// store 0: the procedure failed; the build's end is told and nothing is kept.
int glyphCacheCaptureEnd(VmContext* ctx, FontRec* f, VmValue selector, int code, const float* m, const float* w0,
                         int store);
int showSetCacheDevice(VmContext* ctx, const float* v, int n);
// A PDF d1 (wx wy llx lly urx ury): the width and box of a shape-only glyph, without the glyph cache.
int showSetGlyphBox(VmContext* ctx, const float* v);

// AdobeGlyphList (glyph name to Unicode value) and ISOAdobeCharSet (the standard Latin glyph names) in
// systemdict, made in global VM while it is built.
int fontDefineGlyphLists(VmContext* ctx);
