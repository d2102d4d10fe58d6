// Glyph runs through the interpreter: the painting step shared by the font
// roads, text showing, fonts defined once per job, the simple and the CID
// road and their Unicode information for the PDF output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "dompaint.h"
#include "kplrcobject.h"
#include "domglyphs.h"  // the DOM interface

namespace TulnOrvo {

// The Unicode-to-CID maps of the Unicode CMaps the job loaded, by CMap name
// (an interpreter name): ranges of codes with the CID of their first code.
class CUnicodeCIDMap : public virtual KPL::IRCObject {
public:
    struct Range {
        uint32_t first, last;
        int32_t cid;
    };
    // An empty map, counted.
    static KPL::shared_ptr<CUnicodeCIDMap> create();

    virtual bool hasMap(VmValue name) const;
    // Room for count more ranges in the name's list (made if missing).
    virtual void reserve(VmValue name, size_t count);
    // Empties the name's list; the name keeps it.
    virtual void clear(VmValue name);
    virtual void addRange(VmValue name, uint16_t first, uint16_t last, int32_t cid);
    // The first range in order that holds the code; false without one (a
    // warning when the name has no map).
    virtual bool findCIDForUnicode(VmValue name, uint32_t code, int32_t* cid) const;

private:
    std::map<VmValue, std::vector<Range>> m_maps;
};

}  // namespace TulnOrvo

namespace KPL {

namespace Font {
class TTGSUBTable;
}
class IDOMFont;
class IDOMGlyphs;
class IDOMCharPathGroup;

// A road's definition of a font: 0 done, 2 frames pushed, or an error.
using DomDefineFontProc = int (*)(VmContext* ctx, IDOMFont* font, int32_t face);
// A road's codes and placements of a run: the string of codes, the xy array
// (two floats per glyph), the start offset and whether the run is positioned.
using DomLayoutProc = bool (*)(VmContext* ctx, IDOMGlyphs* run, DOMGlyphDataVector* list, VmValue* string,
                               CKPLVector<float>* xy, double start[2], bool* positioned);

// --- Painting (domglyphs.cpp) ---------------------------------------------------------------
int domPaintGlyphs(VmContext* ctx, const shared_ptr<IDOMGlyphs>& run);
// Takes over the list: deleted here unless the step is pushed.
int domPaintGlyphsCore(VmContext* ctx, IDOMGlyphs* run, DOMGlyphDataVector* list, DomDefineFontProc define,
                       DomLayoutProc layout);
int domSetTextRenderMode(VmContext* ctx, VmValue mode);
int domShowText(VmContext* ctx, IDOMGlyphs* run, DOMGlyphDataVector* list, DomLayoutProc layout, bool charPath,
                bool invisible);
// The xy array of a positioned show and the start offset it needs (em size s).
bool domLayoutGlyphPositions(const DOMGlyphDataVector& list, double emSize, double start[2], CKPLVector<float>* xy);
// Whether a road shows the run with explicit placements.
bool domRunIsPositioned(int32_t styleSimulations, const DOMGlyphDataVector& list);

// --- Fonts (domfonts.cpp) ----------------------------------------------------------------------
int domFontKey(IDOMFont* font, uint32_t face, uint64_t* key);
inline VmValue domFontKeyValue(uint64_t key) { return vmInt(int32_t(key & 0x3FFFFFFF)); }
// The font entry [counter font], or VM_EMPTY.
VmValue domLookupFontPtrMap(VmContext* ctx, IDOMFont* font, uint32_t face);
int domDefineAndSetFont(VmContext* ctx, IDOMFont* font, double emSize, uint32_t face, bool sideways,
                        DomDefineFontProc define);
int domDefineFont(VmContext* ctx, IDOMFont* font, int32_t face, uint64_t cidHash, const char* procedure);
int domPushFont(VmContext* ctx, IDOMFont* font);
// Keeps the Type 3 font under the handle its program names as /InternalFont,
// for the job; false when the program names none.
bool domIssueType3Handle(VmContext* ctx, IDOMFont* font, const uint8_t* program, size_t size);
// The Type 3 font issued under the handle, or null.
IDOMFont* domFindType3Handle(VmContext* ctx, const uint8_t* handle, size_t size);
bool shouldFontNotBeEmbedded(VmContext* ctx, IDOMFont* font, uint32_t face, KPLSysString* name);
VmValue domMakeFontXUID(VmContext* ctx, IDOMFont* font, uint32_t face, uint64_t cidHash);
// Whether the face's embedding type forbids embedding (restricted licence or bitmap only).
bool domFontIsRestricted(IDOMFont* font, uint32_t face);
// Whether the face's PostScript name carries a subset tag ("ABCDEF+").
bool domFontIsSubset(VmContext* ctx, IDOMFont* font, uint32_t face);
// Removes the job's temporary font files (the adapter state's end).
void domRemoveFontFiles(VmContext* ctx);

// --- Simple road (domglyphssimple.cpp) ----------------------------------------------------------
int domPaintGlyphsSimple(VmContext* ctx, IDOMGlyphs* run);
// Gives the glyph a code (standardOnly: only its standard code, leaving the rest for later).
bool encodeGlyph(VmContext* ctx, VmArray* encoding, VmDict* inverse, VmDict* standard, const IDOMGlyph::Data& glyph,
                 bool standardOnly);
int simpleDefineFontOpenType(VmContext* ctx, IDOMFont* font, int32_t face);
// Pushes the document's FontDescriptor values of a font for the PDF writer (a dictionary in global
// VM, or null) and its Flags (-1 without them).
int pushDocumentDescriptor(VmContext* ctx, const IDOMFontOpenType::CDocumentDescriptor& d);
int simpleDefineFontType3(VmContext* ctx, IDOMFont* font, int32_t face);
bool simpleLayoutAndEncode(VmContext* ctx, IDOMGlyphs* run, DOMGlyphDataVector* list, VmValue* string,
                           CKPLVector<float>* xy, double start[2], bool* positioned);

// --- CID road (domglyphscid.cpp) ----------------------------------------------------------------
int domPaintGlyphsCID(VmContext* ctx, IDOMGlyphs* run);
int cidDefineFont(VmContext* ctx, IDOMFont* font, int32_t face);
bool cidLayoutAndEncode(VmContext* ctx, IDOMGlyphs* run, DOMGlyphDataVector* list, VmValue* string,
                        CKPLVector<float>* xy, double start[2], bool* positioned);
// The CID-info hash of a CIDSystemInfo value (0 for null); false for a value
// that is neither null nor a dictionary with Registry, Ordering, Supplement.
bool domCIDInfoHash(VmContext* ctx, VmValue csi, uint64_t* hash);
// The ordering the OS/2 code pages select: 1 Japan1, 2 CNS1, 3 GB1, 4 Korea1, 0 none.
int domOrderingOfCodePages(uint32_t range1);
// Leaves the CIDSystemInfo dictionary or null: 0, 2 or an error.
int domMakeCIDInfoForFont(VmContext* ctx, IDOMFont* font, uint32_t face);

// --- Unicode for the PDF output (domunicode.cpp) --------------------------------------------------
// The cluster as UTF-16BE in a global string; VM_NULL when it cannot be made.
VmValue domMakeUnicodeString(VmContext* ctx, const U32String& cluster);
bool updateGlyphNames2Unicode(VmContext* ctx, VmValue font, const DOMGlyphDataVector& list);
bool updateGlyphNames2UnicodeCid(VmContext* ctx, VmValue font, const DOMGlyphDataVector& list);

// --- Char-path groups (domcharpath.cpp) ----------------------------------------------------------
int domPaintCharPathGroup(VmContext* ctx, const shared_ptr<IDOMCharPathGroup>& group, bool detach);

// "OrvoEnsureUnicodeCIDMapsLoaded": [names] -> ; loads the CMaps the registry lacks.
int opEnsureUnicodeCIDMapsLoaded(VmContext* ctx, VmOperator* op);
bool registerUnicodeCIDMapsOperator(VmContext* ctx);
// The input a DOM job starts with: the four horizontal Unicode CMaps loaded.
extern const char* const kPreloadUnicodeCIDMaps;
// Flat pairs first, last of the glyphs not encoded; a run never crosses a
// multiple of 256. Raises SDK error 17 for an empty list.
std::vector<int32_t> domCreateUnencodedRanges(const std::vector<uint8_t>& encoded);
// A glyph through a feature's single-substitution lookups, in order; false
// unless every lookup substitutes it (*glyph is then the result).
bool domApplyLookups(const Font::TTGSUBTable& gsub, const std::vector<uint16_t>& lookups, uint16_t* glyph);
// The vertical, half-width and half-width vertical alternates wanted of a
// glyph, from the scripts' default language systems in order.
struct DomAlternates {
    uint16_t vertical = 0, halfWidth = 0, halfWidthVertical = 0;
    bool hasVertical = false, hasHalfWidth = false, hasHalfWidthVertical = false;
};
DomAlternates domFindAlternateGlyphs(const Font::TTGSUBTable& gsub, uint16_t glyph, bool vertical, bool halfWidth,
                                     bool halfWidthVertical);
// The CID-to-glyph table of a font's codes through the four CMaps of an
// ordering (horizontal, vertical, half-width horizontal and vertical; VM_NULL
// or a name the registry lacks for none), entries 0 to the highest CID
// given; empty without the horizontal map or without any CID.
std::vector<uint16_t> domBuildCIDToGlyphTable(const TulnOrvo::CUnicodeCIDMap& registry, const VmValue names[4],
                                              const DOMCharacterMap& codes, uint32_t glyphs,
                                              const Font::TTGSUBTable* gsub);

// Pushes the executable name and executes it.
int domExecName(VmContext* ctx, const char* name);

}  // namespace KPL
