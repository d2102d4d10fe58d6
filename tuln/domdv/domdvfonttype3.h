// Type 3 fonts captured once: each glyph procedure runs once, when the PDF
// reader makes the font, into a builder whose content becomes a DOM glyph of
// one DOM Type 3 font per interpreter font; glyph runs then place those
// glyphs. A glyph that sets its own colours (d0) is captured too, but shown
// by running its procedure in place so that its colours survive.
//
// Threads: the interpreter thread of one device; no locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "devices.h"
#include "domdvdevice.h"
#include "domdvfont.h"
#include "domdvinstance.h"
#include "domfonttype3.h"
#include "vmtypes.h"

struct FontRec;
struct VmContext;

namespace TulnOrvo {

// What a font builder knows of the font it builds; the second name is the
// font's name.
struct CDomDvFontDescription {
    CDomDvFontDescription();
    ~CDomDvFontDescription();
    int32_t fontType = 0;
    uint8_t flags[4] = {0, 0, 0, 0};
    std::string names[8];
    int64_t numbers[3] = {0, 0, 0};
    int32_t index = -1;
    std::vector<uint8_t> data;
    int32_t stringCount = 8;
    std::string moreStrings[2];
    int32_t secondIndex = -1;
};

// The description of an interpreter font: its type, whether its program is
// the document's own (flags[0]) and its name one of the twelve standard Latin
// ones (flags[1]), its names (the second the font name; style "Regular",
// version "Version 1.00") and CID system (moreStrings, numbers[0]). Error 16
// without device or font record, 2402 without font dictionary.
void fillFontDescription(CDomDevice* device, VmValue font, CDomDvFontDescription& description);

// Each name of an Encoding array to the last code naming it plus one
// (.notdef to 0); the map is emptied first. Error 16 without an array.
void buildGlyphNameCodeMap(VmContext* ctx, VmValue encoding, std::map<VmValue, int32_t>& out);

class CDomDvType3Font : public IDomDvType3Font {
public:
    // The domdv font of an interpreter Type 3 font (the font dictionary);
    // errors 16 for what is not a Type 3 font, 2402 for a FontMatrix that is
    // not six numbers or an Encoding of more than 256
    // entries, 504 when the DOM font cannot be made.
    static KPL::shared_ptr<CDomDvType3Font> create(const KPL::shared_ptr<CDomDevice>& device, VmValue font);

    // Error 2: a Type 3 font is never shared with another identity by its hash.
    uint64_t computeHash() override;
    // Error 2 before the DOM font exists.
    KPL::shared_ptr<KPL::IDOMFont> getDOMFont() override;
    const KPL::shared_ptr<KPL::IDOMType3Font>& getDOMType3Font() const { return m_font; }
    KPL::CTransformMatrix<double> getFontMatrix() const override { return m_matrix; }
    // The length of the image of the glyph x axis.
    double getHorizontalScale() const override;
    void setToUnicode(const KPL::shared_ptr<IDomDvToUnicode>& toUnicode) override;
    KPL::shared_ptr<IDomDvToUnicode> getToUnicode() const override;
    // The captured glyph of the code's Encoding name and the code's text; -1
    // when the name was not captured.
    void mapCharacter(VmContext* ctx, FontRec* font, const CCharacterDetails& character,
                      KPL::CKPLVector<uint32_t, 5>& text, int32_t& glyphId) override;
    // The captured glyph's advance (em); always the font's own.
    float getCharWidth(uint32_t code, bool& own) override;
    uint32_t getRemappedGlyphId(uint32_t) const override { return 0xFFFFFFFFu; }

    // Adds the glyph the content draws under every code whose Encoding entry
    // names it, with the record's coloured flag (metricsFlag); a name no code
    // uses adds nothing. Errors 16 without content or name, 2 for a glyph the
    // font already holds.
    void addCapturedGlyph(KPL::IDOMGlyph::Data& record, const KPL::shared_ptr<KPL::IDOMNode>& content) override;
    // The DOM glyph of a glyph name; false when none was captured.
    bool glyphFor(const std::string& name, uint16_t& glyph) const;
    // Error 17 past the Encoding.
    bool isColouredGlyph(uint32_t code) const override;
    // No glyph name says anything: each code is its own Unicode value.
    bool codesAreUnicode() const { return m_codesAsUnicode; }
    // The d0 or d1 width (glyph space) of a glyph captured with one.
    void keepCapturedWidth(const std::string& name, float wx) { m_widths[name] = wx; }
    // Another interpreter font of the same document font is not captured
    // again: its show loop gets the captured glyphs' widths instead.
    void giveCapturedWidths(FontRec* font) const;
    // The font made before for a font of the same content (FontMatrix,
    // Encoding, glyph streams), null when none; keepContent remembers one.
    static KPL::shared_ptr<CDomDvType3Font> ofSameContent(CDomDevice& device, VmValue font);
    static void keepContent(CDomDevice& device, VmValue font, const KPL::shared_ptr<CDomDvType3Font>& made);

private:
    // Not counted: the device holds the font cache that holds this font.
    CDomDevice* m_device = nullptr;
    KPL::shared_ptr<KPL::IDOMType3Font> m_font;
    DomDvMatrix m_matrix;
    std::multimap<std::string, uint16_t> m_codesByName;
    std::vector<bool> m_coloured;
    std::map<std::string, uint16_t> m_glyphs;
    std::map<std::string, float> m_widths;
    // The code of each Encoding entry's name, by code (for the text of a code).
    std::vector<std::string> m_names;
    // The glyph name made for a code whose text is the code itself.
    std::map<uint16_t, std::string> m_generatedNames;
    // A one-code-point text to the glyph of the lowest code that has it.
    std::map<uint32_t, uint16_t> m_glyphOfText;
    // The text of each code (ToUnicode, else the glyph name); empty: none.
    std::vector<KPL::U32String> m_texts;
    KPL::shared_ptr<IDomDvToUnicode> m_toUnicode;
    // Every code's Unicode value is its code (the names say nothing).
    bool m_codesAsUnicode = false;
};

// None when the font was not captured.
CDomDvType3Font* findType3Font(CDomDevice& device, FontRec* font);

// The builder of one glyph's capture (between the reader's begin and end of
// the glyph); its content space is the glyph space of the procedure.
class CDomType3GlyphDvInstance : public CDomDvInstance {
public:
    // Error 16 without device.
    static KPL::shared_ptr<CDomType3GlyphDvInstance> create(const KPL::shared_ptr<CDomDevice>& device);
    void init(const KPL::shared_ptr<CDomDevice>& device);

    EInstanceType getInstanceType() const override { return eType3Glyph; }
    void setColourFromRecord(const ColourRecord* record) override;
    void setPattern(VmValue object) override;
    // Compositing reaches a coloured glyph only: an uncoloured one is a
    // shape painted in the colour and compositing of the text that shows it.
    void applyGroupCompositing(const KPL::shared_ptr<KPL::IDOMTransparencyGroup>& group, bool fill) override;
    void applyPathCompositing(const KPL::shared_ptr<KPL::IDOMPathNode>& node) override;
    void applyGlyphsCompositing(const KPL::shared_ptr<KPL::IDOMGlyphs>& node) override;
    void setBrushOpacity(KPL::shared_ptr<KPL::IDOMBrush>& brush, float opacity) override;
    // The two operations of this kind only, after the builder's own.
    virtual bool isUncolouredGlyph() const { return !m_coloured; }
    virtual void applyGroupFillCompositing(const KPL::shared_ptr<KPL::IDOMTransparencyGroup>& group);
    // Ends the capture: the content goes into the font. Error 2 before a
    // glyph began or with the state stack unbalanced.
    void finishPage() override;

    // The glyph of the name in the domdv font begins; errors 16, 2.
    // Errors 16 (no font or name), 2 (the font's domdv font is not a Type 3 one).
    void beginGlyphCapture(VmValue font, const std::string& name);
    // d0 (kind 0) or d1: the width and, for d1, the box in glyph space.
    void setGlyphMetrics(int32_t kind, float wx, float llx, float lly, float urx, float ury);
    // The glyph's procedure did not finish: the capture's end keeps nothing.
    void abandon() { m_abandoned = true; }
    bool abandoned() const { return m_abandoned; }
    // The compositing the capture found goes back to the device (the glyph
    // may be captured in the middle of a page).
    void restoreOuterCompositing();

private:
    KPL::shared_ptr<CDomDvType3Font> m_font;
    KPL::IDOMGlyph::Data m_record;
    std::string m_name;
    bool m_coloured = false;
    bool m_hasWidth = false;
    bool m_abandoned = false;
    float m_wx = 0;
    CDomDevice::CCompositing m_outerCompositing;
    bool m_compositingSaved = false;
};

// "domtype3glyphdvclass", registered as "@type3capture" by a DOM job: the
// device a glyph capture pushes on the chain for the glyph's procedure. Its
// open makes the capture builder on the device below; its close puts the
// glyph into its font.
const DeviceDescriptor& domdvType3GlyphDescriptor();

// Whether the builder is the glyph kind capturing an uncoloured (d1) glyph.
inline bool isUncolouredGlyphBuilder(const CDomDvInstance* builder) {
    const auto* glyph = dynamic_cast<const CDomType3GlyphDvInstance*>(builder);
    return glyph && glyph->isUncolouredGlyph();
}

}  // namespace TulnOrvo
