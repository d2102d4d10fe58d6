// The 80 resident scalable fonts: the resident font table (PCL attributes
// and the space width that gives the pitch) and the font back-end over the
// resident font data, opened as an OpenType DOM font on first use; the
// proxy a copy of the current font makes under a new font ID.
//
// Errors at "tulnorvo\pcl5in\dvrpcl5\orvo\orvofontbuiltin": 2, 16, 2402;
// 115 and 126 come from the resident font and symbol-set data.
#pragma once

#include <cstdint>

#include "kplgeometry.h"
#include "orvofonts.h"

namespace KPL {
// Declares the table row of a resident font and the two classes that present such a font to the
// interpreter through one interface. The resident class answers attribute queries from its copy of
// the row and glyph queries from font data it opens later. The proxy forwards nearly everything to
// the resident font and answers for itself what may differ between copies: serial, symbol set and
// the temporary flag. Objects of both classes come from their static create methods, which put the
// members in place before anyone can use them.
class IFontLibrary;
}

namespace TulnOrvo {

// One row of the table. It is filled by position, so the member order must match the rows, and it
// is copied whole into each font made from it.
struct Pcl5BuiltInFontInfo {
    // Not owned; it points to a string literal for the rows of the table. It also selects the data
    // to open.
    const char* name;
    bool proportional;
    // Used for the pitch alone; the advance widths come from the font data.
    double spaceWidth;  // em
    uint16_t style;
    // Also tested against fixed values: two of them mark a font as bound, and another changes how
    // code 32 is mapped.
    uint16_t typeface;
    uint16_t symbolSet;  // 0 none
    // First byte most significant.
    uint8_t complement[8];
    // Signed, because light faces go below zero; the table runs from -3 to 4.
    int8_t strokeWeight;
};
// The 80 entries, in table order (Courier first).
const Pcl5BuiltInFontInfo* pcl5BuiltInFonts(size_t& count);

// A resident font that exists once per create call and has no serial of its own. Attribute queries
// work without touching the font data; the first glyph lookup or getDOMFont call opens it.
class CPcl5BuiltInFont : public IPcl5UnderlyingFont {
public:
    // Error 2 without factory; 126 for an entry whose symbol set is unknown.
    static KPL::shared_ptr<CPcl5BuiltInFont> create(KPL::IKPLClassFactory* factory, const Pcl5BuiltInFontInfo& info);

    KPL::shared_ptr<IPcl5UnderlyingFont> copyFont(int32_t serial, uint32_t symbolSet) override;
    uint32_t getFontKind() const override { return 0; }
    void setTemporary(bool temporary) override;
    bool isTemporary() const override { return false; }
    // No serial: -1 lies outside the range that a proxy accepts.
    int32_t getSerial() const override { return -1; }
    bool isBound() const override { return m_symbolFont; }
    uint32_t getSymbolSet() const override { return m_info.symbolSet; }
    uint8_t getFontType() const override { return m_fontType; }
    uint32_t getCodeKind() const override { return 2; }
    uint64_t getCharacterComplement() const override;
    uint16_t getTypeface() const override { return m_info.typeface; }
    uint16_t getStyle() const override { return m_info.style; }
    int8_t getStrokeWeight() const override { return m_info.strokeWeight; }
    bool isFixedPitch() const override { return !m_info.proportional; }
    float getPitchAtOnePoint() const override;
    // The same fixed value for the whole table, since a row has no underline column; proxies pass
    // it on unchanged.
    float getUnderlinePosition() const override { return -20.0f; }
    float getUnderlineThickness() const override { return 1.0f; }
    KPL::shared_ptr<KPL::IDOMFont> getDOMFont() override;
    void mapCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyph, bool& approximate) override;
    bool getAdvanceWidth(uint16_t code, bool useMissingGlyph, float& width) override;
    void getGlyphBounds(KPL::RectTmpl<double>& bounds, uint16_t code, int32_t vertical, int32_t rotation) override;
    bool hasVisibleMissingGlyph() const override { return false; }
    bool canEnhanceToWeight(int32_t) const override { return false; }
    // Nothing to complete: the DOM font is made from finished OpenType data and gets no glyphs
    // added here.
    void finalise() override {}
    // The ink box of the code's glyph in em; (0, 0, -1, -1) without a glyph.
    KPL::RectTmpl<double> getGlyphBounds(uint16_t code);
    const Pcl5BuiltInFontInfo& info() const { return m_info; }

protected:
    CPcl5BuiltInFont() = default;

private:
    // Borrowed; it has to stay alive at least until the data has been opened.
    KPL::IKPLClassFactory* m_factory = nullptr;
    Pcl5BuiltInFontInfo m_info{};
    bool m_symbolFont = false;
    // Stays 1 unless the row names a symbol set, whose type then replaces it.
    uint8_t m_fontType = 1;
    // Empty until getDOMFont first succeeds.
    KPL::shared_ptr<KPL::IDOMFontOpenType> m_domFont;
    KPL::shared_ptr<KPL::IFontLibrary> m_library;
};

// A copy under a new serial. It holds a counted reference, so the resident font lives as long as
// any proxy onto it.
class CPcl5BuiltInFontProxy : public IPcl5UnderlyingFont {
public:
    // Error 16 without a font or with a negative serial.
    static KPL::shared_ptr<CPcl5BuiltInFontProxy> create(const KPL::shared_ptr<IPcl5UnderlyingFont>& font,
                                                         uint32_t symbolSet, int32_t serial);

    KPL::shared_ptr<IPcl5UnderlyingFont> copyFont(int32_t serial, uint32_t symbolSet) override;
    uint32_t getFontKind() const override { return 1; }
    // Affects this copy alone; neither the resident font nor another proxy sees the change.
    void setTemporary(bool temporary) override { m_temporary = temporary; }
    bool isTemporary() const override { return m_temporary; }
    int32_t getSerial() const override { return m_serial; }
    bool isBound() const override { return font().isBound(); }
    // The set requested when the copy was made, which may differ from the one in the font's row;
    // isBound and the font type still come from the font.
    uint32_t getSymbolSet() const override { return m_symbolSet; }
    uint8_t getFontType() const override { return font().getFontType(); }
    uint32_t getCodeKind() const override { return font().getCodeKind(); }
    uint64_t getCharacterComplement() const override { return font().getCharacterComplement(); }
    uint16_t getTypeface() const override { return font().getTypeface(); }
    uint16_t getStyle() const override { return font().getStyle(); }
    int8_t getStrokeWeight() const override { return font().getStrokeWeight(); }
    bool isFixedPitch() const override { return font().isFixedPitch(); }
    float getPitchAtOnePoint() const override { return font().getPitchAtOnePoint(); }
    float getUnderlinePosition() const override { return font().getUnderlinePosition(); }
    float getUnderlineThickness() const override { return font().getUnderlineThickness(); }
    KPL::shared_ptr<KPL::IDOMFont> getDOMFont() override { return font().getDOMFont(); }
    void mapCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyph, bool& approximate) override {
        font().mapCharacter(code, text, glyph, approximate);
    }
    bool getAdvanceWidth(uint16_t code, bool useMissingGlyph, float& width) override {
        return font().getAdvanceWidth(code, useMissingGlyph, width);
    }
    void getGlyphBounds(KPL::RectTmpl<double>& bounds, uint16_t code, int32_t vertical, int32_t rotation) override {
        font().getGlyphBounds(bounds, code, vertical, rotation);
    }
    bool hasVisibleMissingGlyph() const override { return false; }
    bool canEnhanceToWeight(int32_t) const override { return false; }
    void finalise() override { font().finalise(); }
    KPL::RectTmpl<double> getGlyphBounds(uint16_t code);

protected:
    CPcl5BuiltInFontProxy() = default;

private:
    // Every forwarded call goes through here, so an empty proxy raises an error.
    IPcl5UnderlyingFont& font() const;
    KPL::shared_ptr<IPcl5UnderlyingFont> m_font;
    int32_t m_serial = 0;
    // A new copy starts as temporary and stays so until setTemporary(false).
    bool m_temporary = true;
    uint32_t m_symbolSet = 0;
};

}  // namespace TulnOrvo
