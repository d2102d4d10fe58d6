// Downloaded TrueType fonts: a header of format 15 or 16 whose segments
// carry the font-wide tables (GT) and the character complement, galley,
// enhancement and vertical data, then one format 15 character download per
// glyph. On finalisation the stored tables and a glyf and loca built from
// the downloads are packed into a TrueType font for an OpenType DOM font.
//
// Errors at "tulnorvo\pcl5in\dvrpcl5\orvo\orvofonttruetype": 16, 2402; 2
// for reads past the end of a download ("common\export\kplbuffer").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kplsession.h"
#include "kpltempstore.h"
#include "orvofonts.h"

namespace TulnOrvo {

class CPcl5TrueTypeFont : public IPcl5SoftFont {
public:
    struct Region {
        uint16_t first, last, galley;
    };
    struct Galley {
        uint16_t defaultCharacter = 0;
        std::vector<Region> regions;
    };

    // Error 16 without factory or header or with a negative serial; 2402 for a refused header.
    static KPL::shared_ptr<CPcl5TrueTypeFont> create(KPL::IKPLClassFactory* factory, const uint8_t* header,
                                                     size_t size, int32_t serial);

    KPL::shared_ptr<IPcl5UnderlyingFont> copyFont(int32_t serial, uint32_t symbolSet) override;
    uint32_t getFontKind() const override { return 2; }
    void setTemporary(bool temporary) override { m_temporary = temporary; }
    bool isTemporary() const override { return m_temporary; }
    int32_t getSerial() const override { return m_serial; }
    bool isBound() const override { return m_fontType <= 3; }
    uint32_t getSymbolSet() const override { return m_symbolSet; }
    uint8_t getFontType() const override { return m_fontType; }
    uint32_t getCodeKind() const override { return isBound() ? 0 : 2; }
    uint64_t getCharacterComplement() const override { return m_complement; }
    uint16_t getTypeface() const override { return m_typeface; }
    uint16_t getStyle() const override { return m_style; }
    int8_t getStrokeWeight() const override { return m_strokeWeight; }
    bool isFixedPitch() const override { return m_fixedPitch; }
    float getPitchAtOnePoint() const override;
    float getUnderlinePosition() const override { return float(m_underlinePosition) / m_unitsPerEm; }
    float getUnderlineThickness() const override { return float(m_underlineThickness) / m_unitsPerEm; }
    KPL::shared_ptr<KPL::IDOMFont> getDOMFont() override;
    void mapCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyph, bool& approximate) override;
    bool getAdvanceWidth(uint16_t code, bool useMissingGlyph, float& width) override;
    void mapVerticalCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyph, bool& approximate,
                              int32_t vertical, int32_t& rotation) override;
    bool getVerticalAdvanceWidth(uint16_t code, int32_t vertical, bool useMissingGlyph, float& width) override;
    void getVerticalMetrics(uint16_t code, uint16_t glyph, int32_t vertical, bool flag, int32_t& shift,
                            float& offset) override;
    bool hasVisibleMissingGlyph() const override { return m_visibleMissingGlyph; }
    bool canEnhanceToWeight(int32_t weight) const override;
    void finalise() override;
    uint32_t getFontNumber() const override { return m_fontNumber; }
    float getHeight() const override { return -1.0f; }
    void addCharacter(uint16_t code, const uint8_t* data, size_t size) override;
    void removeCharacter(uint16_t code) override;

    // The TrueType font the DOM font was last made from (empty before finalisation).
    const std::vector<uint8_t>& package() const;
    // Ink box of a glyph in em (x, y, width, height), the glyph chosen as for
    // the advance under the vertical setting; (0, 0, -1, -1) without data.
    void getGlyphBounds(uint16_t code, double box[4], int32_t vertical = 0);
    void getGlyphBounds(KPL::RectTmpl<double>& bounds, uint16_t code, int32_t vertical, int32_t) override {
        double box[4];
        getGlyphBounds(code, box, vertical);
        bounds = KPL::RectTmpl<double>(box[0], box[1], box[2], box[3]);
    }
    // The VR value, or the OS/2 typographic descender when it is 0.
    int16_t verticalRotation() const { return m_verticalRotation; }

protected:
    CPcl5TrueTypeFont() = default;

private:
    void init(const uint8_t* header, size_t size);
    void readGlobalTables(const uint8_t* data, size_t size);
    uint16_t advanceOf(uint16_t glyph) const;
    void renew();
    void freshDOMFont();

    KPL::IKPLClassFactory* m_factory = nullptr;
    KPL::shared_ptr<KPL::ISession> m_session;
    bool m_temporary = true;
    int32_t m_serial = 0;
    std::optional<Galley> m_galley;
    bool m_enhancement = false;
    uint16_t m_weightMask = 0;
    // Tables by tag as they came, less loca, glyf and gdir.
    std::map<std::string, std::vector<uint8_t>> m_tables;
    std::map<uint16_t, uint16_t> m_characters;  // code to glyph
    std::map<uint16_t, std::vector<uint8_t>> m_glyphs;
    std::map<uint16_t, uint16_t> m_vertical;
    uint16_t m_unitsPerEm = 1000, m_numGlyphs = 0, m_longMetrics = 0;
    KPL::shared_ptr<KPL::IDOMFontOpenType> m_domFont;
    KPL::shared_ptr<KPL::IKPLTempStoreObject> m_program;  // the package of the last finalising
    mutable std::vector<uint8_t> m_package;               // read back from it on demand
    bool m_built = false;
    uint16_t m_symbolSet = 0;
    uint8_t m_fontType = 0;
    uint64_t m_complement = 0;
    uint16_t m_typeface = 0, m_style = 0, m_pitch = 0;
    uint32_t m_fontNumber = 0;
    int8_t m_strokeWeight = 0;
    bool m_fixedPitch = false;
    int16_t m_underlinePosition = 0;
    uint16_t m_underlineThickness = 0;
    int16_t m_verticalRotation = 0;
    int16_t m_typoDescender = 0;
    bool m_os2Supplied = false;
    KPL::shared_ptr<IBuiltInSymbolSet> m_symbolSetObject;
    bool m_visibleMissingGlyph = false;
    std::string m_name;
};

}  // namespace TulnOrvo
