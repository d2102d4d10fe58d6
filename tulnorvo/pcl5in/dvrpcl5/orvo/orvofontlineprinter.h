// The resident line printer font: a fixed-pitch 300 dpi bitmap font read
// from the built-in block of font downloads (linePrinterFontData), its
// characters numbered by MSL number, so that it is unbound and reaches
// every symbol set through its MSL map.
//
// Errors at "tulnorvo\pcl5in\dvrpcl5\orvo\orvofontlineprinter": 2402 for a
// defect of the block, 16 for downloads into the font and for changes to
// the resident instance, 2 without an inner font.
#pragma once

#include <cstdint>
#include <string_view>

#include "orvofontbitmap.h"

namespace TulnOrvo {

class CPcl5LinePrinterFont : public IPcl5BitmapFont {
public:
    // The resident instance: serial -1, permanent.
    static KPL::shared_ptr<CPcl5LinePrinterFont> create(KPL::IKPLClassFactory* factory);
    // Reads a block of the same commands (tests give defective ones).
    static KPL::shared_ptr<CPcl5LinePrinterFont> createFromData(KPL::IKPLClassFactory* factory, std::string_view data,
                                                                int32_t serial, bool temporary);

    KPL::shared_ptr<IPcl5UnderlyingFont> copyFont(int32_t serial, uint32_t symbolSet) override;
    uint32_t getFontKind() const override { return 4; }
    void setTemporary(bool temporary) override;
    bool isTemporary() const override { return m_temporary; }
    int32_t getSerial() const override { return m_serial; }
    bool isBound() const override { return false; }
    uint32_t getSymbolSet() const override;
    uint8_t getFontType() const override;
    uint32_t getCodeKind() const override { return 1; }
    uint64_t getCharacterComplement() const override { return 162463998; }
    uint16_t getTypeface() const override { return inner().getTypeface(); }
    uint16_t getStyle() const override { return inner().getStyle(); }
    int8_t getStrokeWeight() const override { return inner().getStrokeWeight(); }
    bool isFixedPitch() const override { return inner().isFixedPitch(); }
    float getPitchAtOnePoint() const override { return inner().getPitchAtOnePoint(); }
    float getUnderlinePosition() const override { return inner().getUnderlinePosition(); }
    float getUnderlineThickness() const override { return inner().getUnderlineThickness(); }
    KPL::shared_ptr<KPL::IDOMFont> getDOMFont() override { return inner().getDOMFont(); }
    void mapCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyph, bool& approximate) override;
    bool getAdvanceWidth(uint16_t code, bool useMissingGlyph, float& width) override {
        return inner().getAdvanceWidth(code, useMissingGlyph, width);
    }
    void getGlyphBounds(KPL::RectTmpl<double>& bounds, uint16_t code, int32_t vertical, int32_t rotation) override {
        inner().getGlyphBounds(bounds, code, vertical, rotation);
    }
    bool hasVisibleMissingGlyph() const override { return false; }
    bool canEnhanceToWeight(int32_t) const override { return false; }
    void finalise() override { inner().finalise(); }
    uint32_t getFontNumber() const override { return inner().getFontNumber(); }
    float getHeight() const override { return inner().getHeight(); }
    void addCharacter(uint16_t code, const uint8_t* data, size_t size) override;
    void removeCharacter(uint16_t code) override;
    int32_t getResolution() const override { return inner().getResolution(); }
    KPL::RectTmpl<double> getGlyphBounds(uint16_t code) const { return inner().getGlyphBounds(code); }

    // The cells the device paints.
    const CPcl5BitmapFont* cells() const { return m_inner.get(); }
    size_t characterCount() const { return m_count; }

protected:
    CPcl5LinePrinterFont() = default;

private:
    void init(KPL::IKPLClassFactory* factory, std::string_view data, int32_t serial, bool temporary);
    CPcl5BitmapFont& inner() const;

    KPL::IKPLClassFactory* m_factory = nullptr;
    KPL::shared_ptr<CPcl5BitmapFont> m_inner;
    int32_t m_serial = -1;
    bool m_temporary = false;
    size_t m_count = 0;
};

// The bitmap cells behind a bitmap font or the line printer font; null for others.
const CPcl5BitmapFont* pcl5BitmapCells(const IPcl5UnderlyingFont* font);

}  // namespace TulnOrvo
