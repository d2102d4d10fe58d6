// DOM fonts made from interpreter fonts, once per font program: TrueType
// programs rebuilt (domdvtruetype.h), other sfnt data as it is, bare CFF
// wrapped into OpenType, Type 1 programs (embedded files, or the charstrings
// of a font in interpreter memory) converted to CFF first.
// Each font knows how the show loop's glyph selectors map to its glyphs.
//
// Threads: one per device (the interpreter thread); no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "domdvfont.h"
#include "domfont.h"
#include "domdvtounicode.h"
#include "vmtypes.h"

struct VmContext;
struct FontRec;
struct FT_LibraryRec_;
struct ShownGlyph;

namespace KPL {
class ISession;
}

namespace TulnOrvo {

class IDomDvEncoding;

// A document's font name without the decorations that must not reach a DOM
// font: the "TulnEmbedded_" prefix, a subset tag ("ABCDEF+", subset set),
// blanks (with removeBlanks) and a trailing "*" with digits; the fallback
// when nothing is left.
void normaliseFontName(std::string& name, bool& subset, const std::string& fallback, bool removeBlanks);

// A CID-keyed CFF program as the DOM font carries it: named name, the Top DICT's FontMatrix
// folded into each font DICT's (every glyph's whole matrix where its font DICT says it). Any
// other program, or one the CFF reader cannot edit, comes back as it is.
std::vector<uint8_t> cidCFFProgram(KPL::IKPLClassFactory* factory, const std::vector<uint8_t>& program,
                                   const std::string& name);

class CDomDvFont : public virtual KPL::IRCObject {
public:
    // eByCid: the glyph of the shown CID (the show loop's code) in cidMap.
    enum EMapping : int32_t { eSame = 0, eTable = 1, eByName = 2, eByCid = 3 };
    KPL::shared_ptr<KPL::IDOMFontOpenType> font;
    // Glyph-space units per em of the DOM font (1 for sfnt-read programs,
    // 1000 for Type 1 charstrings).
    double unitsPerEm = 1;
    EMapping mapping = eSame;
    std::vector<int32_t> table;  // selector index to glyph (-1: none)
    std::unordered_map<std::string, uint16_t> byName;
    uint16_t glyphCount = 0;
    // The Unicode value of each DOM glyph from its name or the font's
    // character map (0: none known).
    std::vector<char16_t> unicodes;
    // The advance of each DOM glyph in em, from the program (empty: not known).
    std::vector<float> advances;
    // A CID font rebuilt from its program: the DOM glyph of each CID, and
    // whether a substitute's CIDs were remapped through the face's own cmap.
    std::vector<uint16_t> cidMap;
    bool remapped = false;
    // The glyph of a show-loop selector (and code); false when the font has none for it.
    bool glyphFor(VmContext* ctx, FontRec* f, VmValue selector, int32_t code, uint16_t& glyph) const;
    // The remapped glyph of a CID; 0xFFFFFFFF unless the font was remapped and the CID is in its map.
    uint32_t getRemappedGlyphId(uint32_t cid) const {
        return remapped && cid < cidMap.size() ? cidMap[cid] : 0xFFFFFFFFu;
    }
};

class CDomDevice;

// The text of a shown glyph: the document's ToUnicode map, else its name,
// else the font's own map of the glyph; U+FFFD when none says.
std::u16string unicodeOf(VmContext* ctx, FontRec* f, const ShownGlyph& g, const std::vector<char16_t>* unicodes,
                         uint16_t glyph, IDomDvToUnicode* toUnicode, const IDomDvEncoding* encoding = nullptr);

// The text of a shown character whose glyph is known: the ToUnicode map given (else the one
// registered for the record), then the name of its code in the font's encoding, then the
// program's own character of the glyph; U+FFFD when none says.
void shownCharacterText(CDomDevice* device, const CDomDvFont& program, bool twoByte, IDomDvToUnicode* toUnicode,
                        VmContext* ctx, FontRec* font, const CCharacterDetails& character, uint16_t glyph,
                        KPL::CKPLVector<uint32_t, 5>& text);

// The domdv font of an interpreter font whose program the device rebuilt
// (CDomDvFont, shared by every record of one program) with the glyph of
// each code as the record maps it: fonts of one program and one mapping
// share it through the device's fonts-by-hash table.
class CDomDvRebuiltFont : public IDomDvFont {
public:
    // Error 16 without device, record or program.
    static KPL::shared_ptr<CDomDvRebuiltFont> create(CDomDevice* device, FontRec* record,
                                                     const KPL::shared_ptr<CDomDvFont>& program);
    uint64_t computeHash() override;
    KPL::shared_ptr<KPL::IDOMFont> getDOMFont() override;
    // Glyph space of the DOM font (its units) to ems.
    KPL::CTransformMatrix<double> getFontMatrix() const override;
    double getHorizontalScale() const override { return 1.0; }
    void setToUnicode(const KPL::shared_ptr<IDomDvToUnicode>& toUnicode) override;
    KPL::shared_ptr<IDomDvToUnicode> getToUnicode() const override;
    void mapCharacter(VmContext* ctx, FontRec* font, const CCharacterDetails& character,
                      KPL::CKPLVector<uint32_t, 5>& text, int32_t& glyphId) override;
    // The program's advance of the code's glyph; always the font's own.
    float getCharWidth(uint32_t code, bool& own) override;
    uint32_t getRemappedGlyphId(uint32_t cid) const override { return m_program->getRemappedGlyphId(cid); }

    const KPL::shared_ptr<CDomDvFont>& program() const { return m_program; }
    bool twoByte() const { return m_twoByte; }

private:
    CDomDevice* m_device = nullptr;  // not counted: the device holds the table that holds this
    KPL::shared_ptr<CDomDvFont> m_program;
    bool m_twoByte = false;
    // A simple font: the DOM glyph of each code (-1: none).
    std::vector<int32_t> m_codeGlyphs;
    KPL::shared_ptr<IDomDvToUnicode> m_toUnicode;
};

class CDomDvFontCache : public virtual KPL::IRCObject {
public:
    ~CDomDvFontCache() override;
    // The device's cache, made on first use.
    static CDomDvFontCache& of(CDomDevice& device);
    // The DOM font of the interpreter font, made on first use; null when the
    // program cannot become one (the glyphs are then painted as paths).
    CDomDvFont* fontFor(VmContext* ctx, KPL::IKPLClassFactory* factory, FontRec* f);
    size_t size() const { return m_byContent.size(); }
    // Interpreter fonts of sfnt or Type 1 programs that stayed paths.
    size_t refused() const { return m_refused; }
    // The font whose DOM font that is; null when none of the cache's is.
    CDomDvFont* fontOf(const KPL::IDOMFont* domFont) const;
    // The ToUnicode map the PDF font loader registered with the device for
    // the interpreter font; null when it has none.
    IDomDvToUnicode* toUnicodeFor(FontRec* f);

    // The captured Type 3 fonts (CDomDvType3Font) by their content.
    std::unordered_map<std::string, KPL::shared_ptr<KPL::IRCObject>> type3ByContent;

private:
    KPL::shared_ptr<CDomDvFont> make(VmContext* ctx, KPL::IKPLClassFactory* factory, FontRec* f);
    // A TrueType program rebuilt (unpacked, repaired, packaged again).
    bool rebuildTrueType(VmContext* ctx, FontRec* f, const std::string& fontName, CDomDvFont& out);
    std::unordered_map<uint32_t, KPL::shared_ptr<CDomDvFont>> m_byIdentity;
    std::unordered_map<std::string, KPL::shared_ptr<CDomDvFont>> m_byContent;
    CDomDevice* m_device = nullptr;  // the owner
    FT_LibraryRec_* m_library = nullptr;
    KPL::shared_ptr<KPL::ISession> m_session;  // the device's root object
    size_t m_refused = 0;
};

}  // namespace TulnOrvo
