// Internals of the interpreter fonts: the font record attached to a font
// dictionary, the program data its scaled copies share, and the glyph
// machinery behind them.
#pragma once

#include <cstring>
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

// The font program behind a font dictionary; shared (counted) by the fonts
// that makefont and scalefont derive from it.
struct FontData {
    int32_t refs = 1;
    int32_t type = 0;      // 0, 1, 3, 42
    uint32_t identity = 0; // a serial of the programs of the process
    // Type 1: the CharStrings dictionary and the Subrs array (held by the
    // font dictionaries that share this record).
    VmValue charStrings = VM_NULL;
    VmValue subrs = VM_NULL;
    int32_t lenIV = 4;
    // Type 42: the sfnt bytes and their FreeType face.
    std::vector<uint8_t> sfnt;
    FT_LibraryRec_* library = nullptr;
    FT_FaceRec_* face = nullptr;
    float unitsPerEm = 1000;
    // Fonts of documents: the glyph index of each code (simple fonts), the
    // widths by code in text space (1/1000 of the Widths entries), and for
    // two-byte (Identity) codes the CID-to-glyph map and the default width.
    std::vector<int32_t> codeToGlyph;
    std::vector<float> widths;
    int32_t twoByte = 0;
    std::vector<uint16_t> cidToGlyph;  // empty: the CID is the glyph index
    std::unordered_map<int32_t, float> cidWidths;
    float defaultWidth = 1.0f;
    int32_t hasCidWidths = 0;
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
};

inline constexpr int kFontCacheLimit = 4096;

FontData* fontDataNew(VmContext* ctx, int type);
void fontDataRelease(VmContext* ctx, FontData* d);
// Reads the program of a font dictionary into the data (Type 1 CharStrings,
// Type 42 sfnts); invalidfont when they are missing or malformed.
int fontDataLoad(VmContext* ctx, FontData* d, VmDict* font);
// The outline of a selector (cached); its error is in shape->error.
const GlyphShape* fontDataGlyph(VmContext* ctx, FontData* d, VmValue selector);
// Runs one Type 1 charstring (decrypted with the given lenIV) into the shape.
int type1RunCharstring(VmContext* ctx, FontData* d, const uint8_t* bytes, int32_t length, GlyphShape* out);
// A FreeType face over sfnt or bare CFF bytes; invalidfont when FreeType refuses them.
int sfntOpenFace(FontData* d);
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
int showSetGlyphWidth(VmContext* ctx, float wx, float wy);
