// Intellifont soft fonts: headers of format 10 (unbound) and 11 (bound)
// and their class 3 (scalable outline) and class 4 (compound) characters,
// kept as they came and decoded on the first glyph query into polygons
// through the contour points, which the device fills.
//
// Errors at "tulnorvo\pcl5in\dvrpcl5\orvo\orvofontintellifont": 16, 2402; 2
// for reads past the end of a download ("common\export\kplbuffer").
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "kplgeometry.h"
#include "orvofonts.h"

namespace TulnOrvo {

class CPcl5Intellifont : public IPcl5SoftFont {
public:
    // Em units, y upwards from the baseline.
    struct Outline {
        std::vector<std::vector<KPL::PointTmpl<double>>> contours;
        double advance = 0;
    };
    // Compound characters nest at most this deep; deeper components are left out.
    static constexpr int kMaxDepth = 16;
    // Points of one decoded character and of all of a font's: compounds of
    // compounds would otherwise multiply a few bytes into millions of points.
    static constexpr size_t kMaxGlyphPoints = size_t(1) << 16;
    static constexpr size_t kMaxFontPoints = size_t(1) << 22;

    // Error 16 for an empty header or a negative serial, 2402 for a refused header.
    static KPL::shared_ptr<CPcl5Intellifont> create(const uint8_t* header, size_t size, int32_t serial);

    KPL::shared_ptr<IPcl5UnderlyingFont> copyFont(int32_t serial, uint32_t symbolSet) override;
    uint32_t getFontKind() const override { return 3; }
    void setTemporary(bool temporary) override { m_temporary = temporary; }
    bool isTemporary() const override { return m_temporary; }
    int32_t getSerial() const override { return m_serial; }
    bool isBound() const override { return m_fontType != 10; }
    uint32_t getSymbolSet() const override { return m_symbolSet; }
    uint8_t getFontType() const override { return m_fontType; }
    uint32_t getCodeKind() const override { return isBound() ? 0 : 1; }
    uint64_t getCharacterComplement() const override { return m_complement; }
    uint16_t getTypeface() const override { return m_typeface; }
    uint16_t getStyle() const override { return m_style; }
    int8_t getStrokeWeight() const override { return m_strokeWeight; }
    bool isFixedPitch() const override { return m_fixedPitch; }
    float getPitchAtOnePoint() const override { return m_pitch == 0 ? 0.0f : 72.0f / m_pitch; }
    float getUnderlinePosition() const override { return m_underlinePosition; }
    float getUnderlineThickness() const override { return m_underlineThickness; }
    // The outlines are filled by the device; no DOM font stands behind them.
    KPL::shared_ptr<KPL::IDOMFont> getDOMFont() override { return nullptr; }
    void mapCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyph, bool& approximate) override;
    bool getAdvanceWidth(uint16_t code, bool useMissingGlyph, float& width) override;
    bool hasVisibleMissingGlyph() const override { return false; }
    bool canEnhanceToWeight(int32_t) const override { return false; }
    void finalise() override { decodeAll(); }
    uint32_t getFontNumber() const override { return m_fontNumber; }
    float getHeight() const override { return -1.0f; }
    void addCharacter(uint16_t code, const uint8_t* data, size_t size) override;
    void removeCharacter(uint16_t code) override;

    // The decoded character, null without one.
    const Outline* outline(uint16_t code);

protected:
    CPcl5Intellifont() = default;

private:
    void init(const uint8_t* header, size_t size);
    void decodeAll();
    Outline decode(uint16_t code, int depth, std::set<uint16_t>& open, size_t& budget);
    bool decodeScalable(std::vector<uint8_t>& data, Outline& out) const;

    bool m_temporary = true;
    int32_t m_serial = 0;
    std::map<uint16_t, std::vector<uint8_t>> m_characters;
    std::map<uint16_t, Outline> m_outlines;
    bool m_decoded = false;
    uint16_t m_symbolSet = 0;
    KPL::shared_ptr<IBuiltInSymbolSet> m_symbolSetObject;
    uint16_t m_scale = 1;
    uint8_t m_fontType = 0;
    uint16_t m_typeface = 0, m_style = 0;
    uint32_t m_fontNumber = 0;
    int8_t m_strokeWeight = 0;
    bool m_fixedPitch = false;
    float m_pitch = 0, m_underlinePosition = 0, m_underlineThickness = 0;
    uint64_t m_complement = 0;
};

}  // namespace TulnOrvo
