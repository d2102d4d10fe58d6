// Bitmap soft fonts: headers of format 0, 20 and 16 (scaling technology
// 254) and their class 1 (raw rows) and class 2 (run-length rows)
// characters. Each character is at once a DOM glyph: its cell, a rectangle
// painted with the masked brush of its 1-bit image, placed by its offsets and
// turned by the font's orientation, in em units of the font's height. The
// glyphs make a Type 3 DOM font when the font is finalised; a glyph replaced
// after that, or one added to a finalised font, starts a fresh DOM font.
//
// Errors at "tulnorvo\pcl5in\dvrpcl5\orvo\orvofontbitmap": 16, 2402; 2 for
// reads past the end of a download ("common\export\kplbuffer") and for a
// group, glyph or DOM font that cannot be made.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "domfonttype3.h"
#include "domglyphs.h"
#include "domimage.h"
#include "kplgeometry.h"
#include "kplsession.h"
#include "orvofonts.h"

namespace TulnOrvo {

class CPcl5BitmapFont : public IPcl5BitmapFont {
public:
    struct Glyph {
        int32_t left = 0, top = 0;  // dots from the cursor to the cell's left edge and up to its top row
        uint32_t width = 0, height = 0;
        int32_t deltaX = 0;  // quarter-dots
        std::vector<uint8_t> rows;  // (width + 7) / 8 bytes a row, 1 a dot
        KPL::shared_ptr<KPL::IDOMGlyph> dom;  // the cell as a DOM glyph
    };
    // Cells wider or taller than this are refused (error 2402).
    static constexpr uint32_t kMaxSide = 16384;
    // Bytes of all cells of one font: a few bytes of class 2 rows make a large cell.
    static constexpr size_t kMaxFontBytes = size_t(1) << 26;

    // Error 16 for an empty header or a negative serial, 2402 for a refused header.
    static KPL::shared_ptr<CPcl5BitmapFont> create(KPL::IKPLClassFactory* factory, const uint8_t* header, size_t size,
                                                   int32_t serial);

    KPL::shared_ptr<IPcl5UnderlyingFont> copyFont(int32_t serial, uint32_t symbolSet) override;
    uint32_t getFontKind() const override { return 4; }
    void setTemporary(bool temporary) override { m_temporary = temporary; }
    bool isTemporary() const override { return m_temporary; }
    int32_t getSerial() const override { return m_serial; }
    bool isBound() const override { return true; }
    uint32_t getSymbolSet() const override { return m_symbolSet; }
    uint8_t getFontType() const override { return m_fontType; }
    uint32_t getCodeKind() const override { return 0; }
    uint64_t getCharacterComplement() const override { return 0; }
    uint16_t getTypeface() const override { return m_typeface; }
    uint16_t getStyle() const override { return m_style; }
    int8_t getStrokeWeight() const override { return m_strokeWeight; }
    bool isFixedPitch() const override { return m_fixedPitch; }
    float getPitchAtOnePoint() const override { return m_pitchAtOnePoint; }
    float getUnderlinePosition() const override { return m_underlinePosition; }
    float getUnderlineThickness() const override { return m_underlineThickness; }
    // The Type 3 DOM font (error 2402 without one).
    KPL::shared_ptr<KPL::IDOMFont> getDOMFont() override;
    void mapCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyph, bool& approximate) override;
    bool getAdvanceWidth(uint16_t code, bool useMissingGlyph, float& width) override;
    bool hasVisibleMissingGlyph() const override { return false; }
    bool canEnhanceToWeight(int32_t) const override { return false; }
    // The glyphs into the Type 3 DOM font, once.
    void finalise() override;
    uint32_t getFontNumber() const override { return m_fontNumber; }
    float getHeight() const override { return m_height; }
    void addCharacter(uint16_t code, const uint8_t* data, size_t size) override;
    void removeCharacter(uint16_t code) override;
    int32_t getResolution() const override { return m_yResolution; }

    const Glyph* glyph(uint16_t code) const;
    uint8_t orientation() const { return m_orientation; }
    // The union of the glyphs' boxes, em units ((0, 0, -1, -1) without one).
    const KPL::RectTmpl<double>& fontBoundingBox() const { return m_box; }
    // The bounds of the code's glyph grown to hold the origin; (0, 0, -1, -1) without one.
    KPL::RectTmpl<double> getGlyphBounds(uint16_t code) const;
    void getGlyphBounds(KPL::RectTmpl<double>& bounds, uint16_t code, int32_t, int32_t) override {
        bounds = getGlyphBounds(code);
    }
    bool isBuilt() const { return m_built; }

protected:
    CPcl5BitmapFont() = default;

private:
    void init(const uint8_t* header, size_t size);
    // The cell as a DOM glyph: id and text of the code, the advance, the name "id<code>".
    KPL::shared_ptr<KPL::IDOMGlyph> makeGlyph(uint16_t code, const Glyph& g, const KPL::shared_ptr<KPL::IDOMBrush>& paint);
    // The 1-bit DeviceGray image of the cell's rows.
    KPL::shared_ptr<KPL::IDOMImage> cellImage(const Glyph& g);
    // The present DOM font finalised, then a fresh one.
    void renewDOMFont();

    KPL::shared_ptr<KPL::ISession> m_session;
    KPL::IKPLClassFactory* m_factory = nullptr;
    bool m_temporary = true;
    int32_t m_serial = 0;
    std::map<uint16_t, KPL::shared_ptr<KPL::IRCObject>> m_glyphs;
    KPL::shared_ptr<KPL::IDOMType3Font> m_domFont;
    uint16_t m_symbolSet = 0;
    KPL::shared_ptr<IBuiltInSymbolSet> m_symbolSetObject;
    uint8_t m_fontType = 0;
    uint16_t m_typeface = 0;
    uint32_t m_fontNumber = 0;
    uint16_t m_style = 0;
    int8_t m_strokeWeight = 0;
    bool m_fixedPitch = true;
    float m_pitchAtOnePoint = 0;
    float m_underlinePosition = 0, m_underlineThickness = 0;
    uint16_t m_xResolution = 300, m_yResolution = 300;
    float m_height = 0;
    uint8_t m_orientation = 0;
    size_t m_cellBytes = 0;
    double m_xDot = 0, m_yDot = 0;
    KPL::RectTmpl<double> m_box{0, 0, -1, -1};
    bool m_built = false;
};

}  // namespace TulnOrvo
