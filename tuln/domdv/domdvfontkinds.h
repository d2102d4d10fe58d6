// The domdv fonts of programs the interpreter holds as bytes: simple CFF
// (CDomDvType2Font), simple TrueType (CDomDvType42Font), CID-keyed or
// name-keyed CFF used as a CIDFont (CDomDvType9Font) and CID TrueType
// (CDomDvType11Font). Each takes the device's DOM font of the program (made
// once per program by the font cache) and answers the text code's questions
// about it: glyph and text of a shown character, advances, the matrix from
// glyph space to text space.
//
// Errors are SDK errors with the place of the kind
// ("tuln\domdv\domdvfonttype2", "...type42", "...type9", "...type11"): 16 for
// missing arguments or a record of another kind, 2402 for font data that
// cannot make the font, 2 when a slot needs a DOM font there is none of.
// Threads: the interpreter thread of one device.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "domdvfont.h"
#include "domdvfonts.h"
#include "vmtypes.h"

class CCFFFont;

namespace TulnOrvo {

class CDomDevice;

// What kind of font the interpreter record is to the domdv fonts: 2 simple
// CFF, 42 simple TrueType, 9 CFF CIDFont, 11 TrueType CIDFont, 0 none of them.
int32_t programFontKind(const FontRec* f);

class CDomDvProgramFont : public IDomDvFont {
public:
    uint64_t computeHash() override;
    KPL::shared_ptr<KPL::IDOMFont> getDOMFont() override;
    KPL::CTransformMatrix<double> getFontMatrix() const override { return m_fontMatrix; }
    double getHorizontalScale() const override { return m_horizontalScale; }
    void setToUnicode(const KPL::shared_ptr<IDomDvToUnicode>& toUnicode) override;
    KPL::shared_ptr<IDomDvToUnicode> getToUnicode() const override;
    void mapCharacter(VmContext* ctx, FontRec* font, const CCharacterDetails& character,
                      KPL::CKPLVector<uint32_t, 5>& text, int32_t& glyphId) override;
    float getCharWidth(uint32_t code, bool& own) override;
    uint32_t getRemappedGlyphId(uint32_t) const override { return 0xFFFFFFFFu; }

    // The device's font behind the DOM font (null before the build).
    const CDomDvFont* heldFont() const { return m_font.get(); }
    // The DOM glyph of a code (simple fonts) or CID; -1 for none.
    int32_t glyphOf(uint32_t selector) const;

protected:
    CDomDvProgramFont();
    ~CDomDvProgramFont() override;
    // Takes the device's DOM font of the record and the advances of its glyphs; 2402 when
    // the program makes none.
    void takeFont(CDomDevice& device, FontRec* f, const char* place);
    // The advances of a DOM font's glyphs, in em.
    void readAdvances(const KPL::shared_ptr<KPL::IDOMFontOpenType>& font);
    // A DOM font of the class's own instead of the cache's (a completed substitute).
    KPL::shared_ptr<KPL::IDOMFontOpenType> m_ownFont;
    // The width the font's own glyph gives the code or CID, in em.
    float ownWidth(uint32_t selector) const;

    const char* m_place = nullptr;
    CDomDevice* m_device = nullptr;  // outlives its fonts
    KPL::shared_ptr<CDomDvFont> m_font;
    KPL::shared_ptr<IDomDvToUnicode> m_toUnicode;
    KPL::CTransformMatrix<double> m_fontMatrix;
    double m_horizontalScale = 1.0;
    bool m_cid = false;
    std::vector<int32_t> m_codeGlyphs;  // simple fonts: the DOM glyph of each code
    std::vector<uint16_t> m_cidToGlyph; // CID fonts that derive their own: the DOM glyph of each CID
    std::vector<float> m_advances;      // per DOM glyph, em
};

class CDomDvType2Font : public CDomDvProgramFont {
public:
    static KPL::shared_ptr<CDomDvType2Font> create(CDomDevice* device, FontRec* record);
    void build(CDomDevice* device, FontRec* record);
    uint64_t computeHash() override;
    float getCharWidth(uint32_t code, bool& own) override;
    // The FontDescriptor as PostScript that defines it for the CFF program; error 16 for
    // anything but a dictionary.
    static std::string makeFontDescriptorString(VmContext* ctx, VmValue descriptor);
    // Standard Latin names: the base 14 without Symbol and ZapfDingbats.
    static bool isStandardName(const std::string& name);
    // The length of the matrix's first column over its a.
    static double horizontalScaleOf(const KPL::CTransformMatrix<double>& m);
    // The document's advances by code (em, -1 where none).
    const std::vector<float>& pdfWidths() const { return m_pdfWidths; }

private:
    // A substitute's codes whose character it has no glyph for get one: a copy of the base
    // letter of an accented letter the font has both parts of, else an empty glyph of the name.
    void completeSubstitute(CDomDevice& device, FontRec* record);

    std::vector<float> m_pdfWidths;
};

class CDomDvType42Font : public CDomDvProgramFont {
public:
    static KPL::shared_ptr<CDomDvType42Font> create(CDomDevice* device, FontRec* record);
    void build(CDomDevice* device, FontRec* record);
};

class CDomDvType9Font : public CDomDvProgramFont {
public:
    static KPL::shared_ptr<CDomDvType9Font> create(CDomDevice* device, FontRec* record);
    void build(CDomDevice* device, FontRec* record);
    // The CID-to-glyph vector of a glyph-to-CID map: as long as the largest CID + 1, and, when
    // the font carries a CID map of n entries of k bytes (big-endian CIDs), entry i the glyph
    // of CID entry i. Error 16 without the map (null), 2402 for a negative count or an entry
    // size outside 1 to 4, 17 for a CID map entry outside the vector.
    static std::vector<uint16_t> buildCidToGlyphMap(const std::map<uint16_t, uint16_t>* glyphToCid, int64_t cidMapCount,
                                                    int32_t bytesPerEntry, const uint8_t* cidMap, size_t cidMapSize);
    // Unicode value -> glyph of every CID whose glyph has a charstring that is not empty, the
    // lowest CID of a value first; values already in the map stay.
    static void addPresentGlyphs(const CCFFFont& cff, const std::vector<uint16_t>& cidToGlyph,
                                 const std::vector<uint32_t>& cidUnicodes, std::map<uint32_t, uint16_t>& unicodeToGlyph);
};

class CDomDvType11Font : public CDomDvProgramFont {
public:
    static KPL::shared_ptr<CDomDvType11Font> create(CDomDevice* device, FontRec* record);
    void build(CDomDevice* device, FontRec* record);
    uint32_t getRemappedGlyphId(uint32_t cid) const override;
};

}  // namespace TulnOrvo
