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

#include "domfont.h"
#include "domdvtounicode.h"
#include "vmtypes.h"

struct VmContext;
struct FontRec;
struct FT_LibraryRec_;

namespace KPL {
class ISession;
}

namespace TulnOrvo {

// A document's font name without the decorations that must not reach a DOM
// font: the "TulnEmbedded_" prefix, a subset tag ("ABCDEF+", subset set),
// blanks (with removeBlanks) and a trailing "*" with digits; the fallback
// when nothing is left.
void normaliseFontName(std::string& name, bool& subset, const std::string& fallback, bool removeBlanks);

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

    // The captured Type 3 fonts (CDomDvType3Font) by interpreter font identity.
    std::unordered_map<uint32_t, KPL::shared_ptr<KPL::IRCObject>> type3Fonts;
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
