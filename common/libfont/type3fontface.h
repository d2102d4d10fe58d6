// The face of a DOM Type 3 font: metrics, bounds and glyph indices from its
// glyph nodes. Outlines, bitmaps, names and hinting are no Type 3 matters
// (error 2). Made and cached by the font library.
#pragma once

#include "domfonttype3.h"
#include "ftfontface.h"

namespace KPL {

class CType3Face : public CFace {
public:
    // Error 2 for a second initialisation, 16 for a source that is no Type 3 font.
    void initFromFontSource(const shared_ptr<IDOMFontSource>& source);

    bool hasGlyphNames() override { return true; }
    uint32_t getUnitsPerEm() override { return 1000; }
    uint16_t getNumGlyphs() override { return 0; }
    // The font's bounds rounded outwards; error 2402 for empty bounds.
    void getFontBBox(RectTmpl<int32_t>& box) override;
    int32_t getLineHeight() override;
    void getAscentDescent(int32_t& ascent, int32_t& descent) override;
    // From the glyph node (error 507 when the font has none).
    void getGlyphMetrics(uint16_t glyph, bool sideways, IDOMGlyph::Data& record) override;
    shared_ptr<const CGlyphOutline> getGlyphOutlineData(uint16_t glyph) override;
    shared_ptr<IDOMPathNode> getGlyphOutline(uint16_t glyph) override;
    void getGlyphBitmap(uint16_t glyph, double pixelsX, double pixelsY, double embolden, CGlyphBitmap& bitmap) override;
    uint16_t getGlyphIndex(uint32_t unicode) override;
    void getNames(KPLSysString& postScriptName, KPLSysString& fullName) override;
    bool canHintGlyph(uint16_t glyph) override;

private:
    IDOMType3Font& font() const;
    shared_ptr<IDOMType3Font> m_font;
};

}  // namespace KPL
