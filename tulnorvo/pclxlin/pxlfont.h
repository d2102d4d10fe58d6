// The fonts of a PCL XL session behind one interface: downloaded bitmap
// fonts (their characters as DOM Type 3 glyphs) and the resident fonts.
//
// Downloaded fonts live through generations: the parser counts every font
// event of the session (each header, character sequence, character and
// removal) and a font keeps versions, each the DOM font of the characters
// defined up to a generation, so that a page replayed later draws with the
// characters it first saw. Errors: 2402 for font data of the wrong form, 2
// past the data or for a generation no version holds, 16 as given below.
#pragma once

#include <cstdint>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domfont.h"
#include "domfonttype3.h"
#include "domglyphs.h"
#include "fontlibrary.h"
#include "kplbuffer.h"
#include "kplrcobject.h"
#include "pclfonts.h"

namespace TulnOrvo {

class ITulnOrvo;
class IPDFDictionary;

class IPxlFont : public virtual KPL::IRCObject {
public:
    virtual bool isDownloaded() const = 0;
    virtual bool isBitmap() const = 0;
    virtual uint16_t getSymbolSet() const = 0;
    // Font dots per measure unit (0 inch, 1 millimetre, 2 tenth of a
    // millimetre); error 2402 for fonts without dots, 16 for another measure.
    virtual double getResolution(int64_t measure) const = 0;
    // The Unicode value the set gives the code (the code itself without set).
    virtual uint16_t mapCharCode(const KPL::shared_ptr<IBuiltInSymbolSet>& set, uint16_t code) const {
        return set ? set->mapToUnicode(code) : code;
    }
    virtual void getGenerationRange(int64_t& first, int64_t& last) const = 0;
    virtual KPL::shared_ptr<KPL::IDOMFont> getDOMFont(int64_t generation, int32_t& faceIndex) = 0;
    virtual bool getVerticalOffset(uint16_t code, int32_t glyph, uint32_t subMode, int32_t writingMode, double& u,
                                   double& v) = 0;
    // glyph -1 leaves the glyph to the DOM font's character map; writingMode
    // comes back 0 for a glyph not to be set sideways.
    virtual void getGlyph(int64_t generation, uint16_t code, KPL::U32String& unicode, int32_t& glyph,
                          bool& indexRequired, uint32_t subMode, int32_t& writingMode) = 0;
    virtual bool hasAllGlyphs(int64_t generation, const KPL::shared_ptr<IBuiltInSymbolSet>& set,
                              const std::vector<uint32_t>& codes, uint32_t subMode) = 0;
    virtual bool isCharDefinedAt(int64_t generation) = 0;
    virtual void addChar(int64_t generation, uint32_t code, const KPL::CKPLBuffer& data) = 0;
    virtual void remove(int64_t generation) = 0;
    virtual void complete() = 0;
};

// One version of a downloaded font: the characters (by code) defined up to
// its end and the generation each was defined at.
struct CPxlFontVersion {
    int64_t first = 0;
    int64_t last = -1;
    std::map<uint16_t, int64_t> definitions;
    KPL::shared_ptr<KPL::IDOMType3Font> font;
    bool holds(int64_t g) const { return first <= g && (last == -1 || g <= last); }
};

class CPxlBitmapFont : public IPxlFont {
public:
    // Error 16 without root or for a negative generation; 2402 for a header
    // of the wrong form; 2 for a "BR" of unequal resolutions or segments past
    // the header.
    void init(const KPL::shared_ptr<ITulnOrvo>& root, int64_t generation, const KPL::CKPLBuffer& header);

    bool isDownloaded() const override { return true; }
    bool isBitmap() const override { return true; }
    uint16_t getSymbolSet() const override { return m_mapping; }
    double getResolution(int64_t measure) const override;
    void getGenerationRange(int64_t& first, int64_t& last) const override;
    KPL::shared_ptr<KPL::IDOMFont> getDOMFont(int64_t generation, int32_t& faceIndex) override;
    bool getVerticalOffset(uint16_t, int32_t, uint32_t, int32_t, double& u, double& v) override {
        u = v = 0;
        return false;
    }
    void getGlyph(int64_t generation, uint16_t code, KPL::U32String& unicode, int32_t& glyph, bool& indexRequired,
                  uint32_t subMode, int32_t& writingMode) override;
    bool hasAllGlyphs(int64_t, const KPL::shared_ptr<IBuiltInSymbolSet>&, const std::vector<uint32_t>&,
                      uint32_t) override {
        return true;
    }
    bool isCharDefinedAt(int64_t generation) override;
    void addChar(int64_t generation, uint32_t code, const KPL::CKPLBuffer& data) override;
    void remove(int64_t generation) override;
    void complete() override;

    uint8_t getOrientation() const { return m_orientation; }
    size_t getVersionCount() const { return m_versions.size(); }

private:
    void startVersion(int64_t generation);
    CPxlFontVersion& getVersion(int64_t generation);
    KPL::shared_ptr<KPL::IDOMType3Font> createDOMFont();
    KPL::shared_ptr<KPL::IDOMBrush> createBrush(const uint8_t* bits, uint32_t width, uint32_t height);
    KPL::shared_ptr<KPL::IDOMGlyph> createGlyph(uint16_t code, int16_t left, int16_t top, uint16_t width,
                                                uint16_t height, const KPL::shared_ptr<KPL::IDOMBrush>& brush);
    uint32_t unicodeOf(uint16_t code) const;

    KPL::shared_ptr<ITulnOrvo> m_root;
    int64_t m_firstGeneration = 0;
    int64_t m_lastGeneration = -1;
    uint8_t m_orientation = 0;
    uint16_t m_mapping = 0;
    KPL::shared_ptr<IBuiltInSymbolSet> m_symbolSet;
    uint32_t m_xResolution = 300, m_yResolution = 300;
    int16_t m_minWidth = 0, m_minHeight = 0, m_maxWidth = 0, m_maxHeight = 0;
    std::vector<CPxlFontVersion> m_versions;
    std::map<uint16_t, KPL::shared_ptr<KPL::IDOMGlyph>> m_glyphs;
    bool m_complete = false;
};

// A resident font over its DOM OpenType font: codes go through the font's
// own set (19M for the symbol faces, 18N for the others).
class CPxlBuiltInFont : public IPxlFont {
public:
    // Error 16 without root or font.
    void init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<KPL::IDOMFontOpenType>& font,
              const std::string& name);

    bool isDownloaded() const override { return false; }
    bool isBitmap() const override { return false; }
    uint16_t getSymbolSet() const override { return m_symbolic ? 621 : 590; }
    double getResolution(int64_t measure) const override;
    void getGenerationRange(int64_t& first, int64_t& last) const override { first = last = -1; }
    KPL::shared_ptr<KPL::IDOMFont> getDOMFont(int64_t generation, int32_t& faceIndex) override;
    bool getVerticalOffset(uint16_t, int32_t, uint32_t, int32_t, double& u, double& v) override {
        u = v = 0;
        return false;
    }
    void getGlyph(int64_t generation, uint16_t code, KPL::U32String& unicode, int32_t& glyph, bool& indexRequired,
                  uint32_t subMode, int32_t& writingMode) override;
    bool hasAllGlyphs(int64_t, const KPL::shared_ptr<IBuiltInSymbolSet>&, const std::vector<uint32_t>&,
                      uint32_t) override {
        return true;
    }
    bool isCharDefinedAt(int64_t) override;
    void addChar(int64_t, uint32_t, const KPL::CKPLBuffer&) override;
    void remove(int64_t) override;
    void complete() override;

private:
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<KPL::IDOMFontOpenType> m_font;
    bool m_dingbat = false;
    bool m_symbolic = false;
    KPL::shared_ptr<IBuiltInSymbolSet> m_symbolSet;
    KPL::shared_ptr<KPL::IFontLibrary> m_fontLibrary;
};

// The galley characters of a TrueType header: the character shown for codes
// of a region that has none of its own.
struct CPxlGalleyTable {
    uint16_t defaultCharacter = 0xFFFF;
    std::vector<std::array<uint16_t, 3>> regions;  // first code, last code, galley character
    uint16_t lookup(uint16_t code) const;
};

// A downloaded TrueType font: the header's global tables (repaired or made
// where missing), glyphs by ID from the characters, and for every version
// one sfnt program packaged into a DOM OpenType font at completion; the
// code-to-glyph map keeps versions of its own.
class CPxlTrueTypeFont : public IPxlFont {
public:
    // Error 16 without root or for a negative generation; 2402 for a header,
    // segment or table of the wrong form; 2 for tables past the data; 19 for
    // a name table to be made from an empty font name.
    void init(const KPL::shared_ptr<ITulnOrvo>& root, int64_t generation, const std::string& name,
              const KPL::CKPLBuffer& header);
    // A new font read from its header (init's errors).
    static KPL::shared_ptr<CPxlTrueTypeFont> create(const KPL::shared_ptr<ITulnOrvo>& root, int64_t generation,
                                                    const std::string& name, const KPL::CKPLBuffer& header);

    bool isDownloaded() const override { return true; }
    bool isBitmap() const override { return false; }
    uint16_t getSymbolSet() const override { return m_mapping; }
    double getResolution(int64_t) const override;
    void getGenerationRange(int64_t& first, int64_t& last) const override {
        first = m_firstGeneration;
        last = m_lastGeneration;
    }
    KPL::shared_ptr<KPL::IDOMFont> getDOMFont(int64_t generation, int32_t& faceIndex) override;
    bool getVerticalOffset(uint16_t code, int32_t glyph, uint32_t subMode, int32_t writingMode, double& u,
                           double& v) override;
    void getGlyph(int64_t generation, uint16_t code, KPL::U32String& unicode, int32_t& glyph, bool& indexRequired,
                  uint32_t subMode, int32_t& writingMode) override;
    bool hasAllGlyphs(int64_t generation, const KPL::shared_ptr<IBuiltInSymbolSet>& set,
                      const std::vector<uint32_t>& codes, uint32_t subMode) override;
    bool isCharDefinedAt(int64_t generation) override;
    void addChar(int64_t generation, uint32_t code, const KPL::CKPLBuffer& data) override;
    void remove(int64_t generation) override;
    void complete() override;

    size_t getVersionCount() const { return m_versions.size(); }
    // The font program of the version holding the generation (after completion).
    KPL::shared_ptr<KPL::IInputStream> getProgram(int64_t generation);

private:
    struct Version {
        int64_t first = 0, last = -1;
        std::map<uint16_t, int64_t> definitions;
        KPL::shared_ptr<KPL::IDOMFontOpenType> font;
        KPL::shared_ptr<KPL::IRAInputStream> program;
        bool holds(int64_t g) const { return first <= g && (last == -1 || g <= last); }
    };
    struct CmapVersion {
        int64_t first = 0, last = -1;
        std::shared_ptr<std::map<uint32_t, uint16_t>> codes;
        bool holds(int64_t g) const { return first <= g && (last == -1 || g <= last); }
    };
    void buildSfnt(const std::string& name, const KPL::CKPLBuffer& header, uint32_t offset);
    void readVTSegment(const KPL::CKPLBuffer& header, uint32_t offset, uint32_t size);
    void startVersion(int64_t g);
    Version& getVersion(int64_t g);
    // An empty DOM OpenType font of the font-format code of downloaded fonts; its program comes at completion.
    KPL::shared_ptr<KPL::IDOMFontOpenType> createDOMFont();
    void startCmapVersion(int64_t g);
    CmapVersion& getCmapVersion(int64_t g);
    uint16_t advanceOf(int32_t glyph) const;

    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IBuiltInSymbolSet> m_symbolSet;
    uint16_t m_mapping = 0;
    int64_t m_firstGeneration = 0, m_lastGeneration = -1;
    std::vector<Version> m_versions;
    std::vector<CmapVersion> m_cmapVersions;
    std::unique_ptr<CPxlGalleyTable> m_galley;
    struct Tables;
    std::shared_ptr<Tables> m_tables;
    std::map<uint16_t, uint16_t> m_verticalSubstitutes;
    bool m_os2FromFont = false;
    std::map<uint16_t, std::vector<uint8_t>> m_glyphData;
    bool m_complete = false;
    bool m_visibleNotdef = false;
};

// The printer's line printer font: the built-in PCL5 bitmap font turned
// into a downloaded bitmap font once, codes mapped to their MSL numbers.
// Error 2402 for built-in data of the wrong form.
class CPxlLinePrinterFont : public IPxlFont {
public:
    // Made and loaded from the built-in block; error 2 without root.
    static KPL::shared_ptr<IPxlFont> create(const KPL::shared_ptr<ITulnOrvo>& root);
    void load(const KPL::shared_ptr<ITulnOrvo>& root, std::string_view data);

    bool isDownloaded() const override { return false; }
    bool isBitmap() const override { return font().isBitmap(); }
    uint16_t getSymbolSet() const override { return font().getSymbolSet(); }
    double getResolution(int64_t measure) const override { return font().getResolution(measure); }
    // Error 99 for the sets without MSL numbers.
    uint16_t mapCharCode(const KPL::shared_ptr<IBuiltInSymbolSet>& set, uint16_t code) const override {
        return set ? set->mapToMSL(code) : code;
    }
    void getGenerationRange(int64_t& first, int64_t& last) const override { font().getGenerationRange(first, last); }
    KPL::shared_ptr<KPL::IDOMFont> getDOMFont(int64_t generation, int32_t& faceIndex) override {
        return font().getDOMFont(generation, faceIndex);
    }
    bool getVerticalOffset(uint16_t, int32_t, uint32_t, int32_t, double& u, double& v) override {
        u = v = 0;
        return false;
    }
    void getGlyph(int64_t generation, uint16_t code, KPL::U32String& unicode, int32_t& glyph, bool& indexRequired,
                  uint32_t subMode, int32_t& writingMode) override {
        font().getGlyph(generation, code, unicode, glyph, indexRequired, subMode, writingMode);
    }
    bool hasAllGlyphs(int64_t, const KPL::shared_ptr<IBuiltInSymbolSet>&, const std::vector<uint32_t>&,
                      uint32_t) override {
        return true;
    }
    bool isCharDefinedAt(int64_t) override;
    void addChar(int64_t, uint32_t, const KPL::CKPLBuffer&) override;
    void remove(int64_t) override;
    void complete() override;

    size_t getCharCount() const { return m_count; }

private:
    IPxlFont& font() const;

    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<CPxlBitmapFont> m_font;
    size_t m_count = 0;
};

// A mask brush over a raw 1-bit gray image whose rows are written one at a
// time from `rowBytes`-byte rows of `bits` (error 2603 when they cannot be read).
KPL::shared_ptr<KPL::IDOMBrush> pxlRawMaskBrush(const KPL::shared_ptr<ITulnOrvo>& root, const uint8_t* bits,
                                                uint32_t rowBytes, uint32_t width, uint32_t height);

// Synthetic bold over an outline font at one character size and bold value:
// each character rendered once per substitution mode as a thickened bitmap
// (pixels per em = the size in user units), gathered into one Type 3 font
// drawn at em size 1. Error 2402 for sizes above 16384 pixels per em.
class CPxlEmboldenedFont : public IPxlFont {
public:
    // Made and initialised by init.
    static KPL::shared_ptr<IPxlFont> create(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPxlFont>& font,
                                            const KPL::shared_ptr<IBuiltInSymbolSet>& set, int64_t generation,
                                            double size, double bold);
    // Error 16 without root or for a negative generation.
    void init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPxlFont>& font,
              const KPL::shared_ptr<IBuiltInSymbolSet>& set, int64_t generation, double size, double bold);

    bool isDownloaded() const override { return m_font->isDownloaded(); }
    bool isBitmap() const override { return true; }
    uint16_t getSymbolSet() const override;
    double getResolution(int64_t measure) const override;
    void getGenerationRange(int64_t& first, int64_t& last) const override { m_font->getGenerationRange(first, last); }
    KPL::shared_ptr<KPL::IDOMFont> getDOMFont(int64_t generation, int32_t& faceIndex) override;
    bool getVerticalOffset(uint16_t code, int32_t glyph, uint32_t subMode, int32_t writingMode, double& u,
                           double& v) override;
    void getGlyph(int64_t generation, uint16_t code, KPL::U32String& unicode, int32_t& glyph, bool& indexRequired,
                  uint32_t subMode, int32_t& writingMode) override;
    bool hasAllGlyphs(int64_t, const KPL::shared_ptr<IBuiltInSymbolSet>&, const std::vector<uint32_t>&,
                      uint32_t) override {
        return true;
    }
    bool isCharDefinedAt(int64_t) override;
    // data: one byte, the substitution mode.
    void addChar(int64_t generation, uint32_t code, const KPL::CKPLBuffer& data) override;
    void remove(int64_t) override;
    void complete() override;

    size_t getRenderedCount() const { return m_rendered; }

private:
    using GlyphMap = std::map<uint16_t, KPL::shared_ptr<KPL::IDOMGlyph>>;
    KPL::shared_ptr<KPL::IDOMGlyph> findGlyph(uint16_t code, uint32_t mode) const;
    KPL::shared_ptr<KPL::IDOMGlyph> makeGlyph(uint16_t glyph, uint32_t unicode, const KPL::KPLSysString& name,
                                              int32_t left, int32_t top, uint32_t width, uint32_t height,
                                              const KPL::shared_ptr<KPL::IDOMBrush>& brush);
    void makeType3Font();
    KPL::shared_ptr<KPL::IDOMBrush> makeBrush(const uint8_t* rows, uint32_t rowBytes, uint32_t width, uint32_t height);
    // The brush of a glyph without bitmap bytes.
    KPL::shared_ptr<KPL::IDOMBrush> makeBlankBrush(uint32_t width, uint32_t height);

    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IPxlFont> m_font;
    KPL::shared_ptr<IBuiltInSymbolSet> m_symbolSet;
    KPL::shared_ptr<KPL::IDOMType3Font> m_type3;
    KPL::shared_ptr<TulnOrvo::IPDFDictionary> m_dictionary;
    bool m_finalised = false;
    int16_t m_minWidth = 0, m_minHeight = 0, m_maxWidth = 0, m_maxHeight = 0;
    double m_ascent = 0, m_descent = 0;
    double m_bold = 0, m_size = 0;
    GlyphMap m_committed[2], m_pending[2];
    std::map<uint16_t, bool> m_sideways;
    size_t m_rendered = 0;
};

// The font of a downloaded header: a bitmap font for scaling technology 254,
// a TrueType font for 1, null for other values. Error 2 for a header shorter
// than 5 bytes.
KPL::shared_ptr<IPxlFont> createPxlFont(const KPL::shared_ptr<ITulnOrvo>& root, int64_t generation,
                                        const std::string& name, const KPL::CKPLBuffer& header);

}  // namespace TulnOrvo
