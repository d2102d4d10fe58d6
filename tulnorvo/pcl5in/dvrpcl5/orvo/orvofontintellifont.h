// Intellifont soft fonts: headers of format 10 (unbound) and 11 (bound)
// and their class 3 (scalable outline) and class 4 (compound) characters,
// kept as they came and decoded on the first glyph query, all at once, into
// DOM glyphs: polygons through the contour points (a compound a group of its
// components' copies), in em units, y upwards. The glyphs make a Type 3 DOM
// font when the font is finalised; a download or removal after that starts a
// fresh DOM font.
//
// Errors at "tulnorvo\pcl5in\dvrpcl5\orvo\orvofontintellifont": 16; 2402
// for refused headers and downloads, a compound too short for its parts, a
// contour record before the coordinate data, a right edge below the left one
// and a contour tree that cannot be walked; 124 for regions of the outline
// that start together, a walk past the auxiliary data ("read past end of
// auxillary point data.", "read past end of auxiliary point data in reverse
// direction.") and a node budget spent with a sibling waiting; 2 for reads
// past the end of a download ("common\export\kplbuffer") and a DOM font
// that cannot be made. A character that fails validation decodes empty.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "domfonttype3.h"
#include "domglyphs.h"
#include "kplgeometry.h"
#include "kplsession.h"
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
    // DOM nodes of one decoded character and of a font's: each character a compound visits makes some.
    static constexpr size_t kMaxGlyphNodes = size_t(1) << 12;
    static constexpr size_t kMaxFontNodes = size_t(1) << 16;

    // Error 16 for an empty header or a negative serial, 2402 for a refused header.
    static KPL::shared_ptr<CPcl5Intellifont> create(KPL::IKPLClassFactory* factory, const uint8_t* header,
                                                    size_t size, int32_t serial);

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
    // The Type 3 DOM font (error 2402 without one).
    KPL::shared_ptr<KPL::IDOMFont> getDOMFont() override;
    void mapCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyph, bool& approximate) override;
    bool getAdvanceWidth(uint16_t code, bool useMissingGlyph, float& width) override;
    bool hasVisibleMissingGlyph() const override { return false; }
    bool canEnhanceToWeight(int32_t) const override { return false; }
    // Every character decoded, then the glyphs into the Type 3 DOM font, once;
    // nothing while the present DOM font was never handed out.
    void finalise() override;
    uint32_t getFontNumber() const override { return m_fontNumber; }
    float getHeight() const override { return -1.0f; }
    void addCharacter(uint16_t code, const uint8_t* data, size_t size) override;
    void removeCharacter(uint16_t code) override;

    // The decoded character, null without one.
    const Outline* outline(uint16_t code);
    // Its DOM glyph, null without one.
    KPL::shared_ptr<KPL::IDOMGlyph> domGlyph(uint16_t code);
    // The cached glyph's bounds, em units; (0, 0, -1, -1) without one.
    KPL::RectTmpl<double> getGlyphBounds(uint16_t code);
    void getGlyphBounds(KPL::RectTmpl<double>& bounds, uint16_t code, int32_t, int32_t) override {
        bounds = getGlyphBounds(code);
    }
    // The union of the decoded glyphs' boxes ((0, 0, -1, -1) without one).
    const KPL::RectTmpl<double>& fontBoundingBox() const { return m_box; }
    bool isBuilt() const { return m_built; }

protected:
    CPcl5Intellifont() = default;

private:
    struct Budget {
        size_t points, nodes;
    };
    struct Decoded {
        Outline outline;
        KPL::shared_ptr<KPL::IDOMNode> content;  // the glyph's drawing
    };
    void init(const uint8_t* header, size_t size);
    void decodeAll();
    Decoded decode(uint16_t code, int depth, std::set<uint16_t>& open, Budget& budget);
    // The outline of a class 3 character, unshifted, and its shift; false for
    // data that fails validation.
    bool decodeScalable(std::vector<uint8_t>& data, Outline& out, double& shift) const;
    // The present DOM font finalised, then a fresh one.
    void renewDOMFont();

    KPL::shared_ptr<KPL::ISession> m_session;
    KPL::IKPLClassFactory* m_factory = nullptr;
    bool m_temporary = true;
    int32_t m_serial = 0;
    std::map<uint16_t, std::vector<uint8_t>> m_characters;
    // The glyph cache: every stored character once decoded, emptied by each download.
    std::map<uint16_t, Outline> m_outlines;
    std::map<uint16_t, KPL::shared_ptr<KPL::IDOMGlyph>> m_glyphs;
    bool m_decoded = false;
    KPL::shared_ptr<KPL::IDOMType3Font> m_domFont;
    bool m_built = false;
    bool m_handedOut = false;  // getDOMFont gave the present DOM font out
    KPL::RectTmpl<double> m_box{0, 0, -1, -1};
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
