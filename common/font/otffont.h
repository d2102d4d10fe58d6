// Writing a whole sfnt font file from a set of table objects, and the
// mergeable font: one OpenType font (TrueType outlines or a CFF program,
// name-keyed or CID-keyed) as editable objects that can take in the glyphs of
// compatible fonts, be subset, renumbered, renamed and converted, and be
// written back as the program of a new DOM font.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cfffont.h"
#include "domfont.h"
#include "font_opentype.h"
#include "otfglyph.h"

namespace KPL {

class IOutputStream;
class ISession;

// One font file being written: tables in ascending tag order, each tag once.
// Written once. Errors are raised with the place "common/font/otffont".
class COTFPackager {
public:
    struct DirectoryRecord {
        uint32_t tag = 0, checksum = 0, offset = 0, length = 0;
        uint8_t image[16] = {};
    };
    struct OffsetTable {
        uint32_t sfntVersion = 0;
        uint16_t numTables = 0, searchRange = 0, entrySelector = 0, rangeShift = 0;
        uint8_t image[12] = {};
    };

    COTFPackager() = default;
    COTFPackager(const COTFPackager&) = delete;
    COTFPackager& operator=(const COTFPackager&) = delete;

    // Takes ownership. Error 16 for null, 2 for an unreadable or repeated tag
    // or a "head" that is no TTHeadTable.
    void addTable(std::unique_ptr<Font::TTTable> table);
    // The whole font: offset table, directory, tables padded to 4 bytes, with
    // head's checkSumAdjustment set. Errors 2 (second write), 2402, 10.
    void write(const shared_ptr<IOutputStream>& stream);

    bool isCFFBased() const { return m_cff; }
    const OffsetTable& offsetTable() const { return m_offsetTable; }
    const std::vector<DirectoryRecord>& directory() const { return m_directory; }

private:
    bool m_cff = false;
    std::vector<std::unique_ptr<Font::TTTable>> m_tables;
    std::vector<DirectoryRecord> m_directory;
    OffsetTable m_offsetTable;
};

// The mergeable font. Made from a DOM OpenType font, edited, then finalised:
// the result DOM font (getFont) receives the rebuilt font program, or the
// source's own program when nothing changed.
//
// Glyph IDs are those of the program written at finalise. Merging and the
// renumbering subset report their new numbering in a glyph map; every other
// edit keeps the IDs of the glyphs that stay, appends new glyphs and may cut
// unwanted glyphs off the end.
//
// One thread at a time. Errors are KPL::CKPLError with the place
// "common/font/otffont"; warnings carry the function names of the steps.
class COTFFont : public virtual IRCObject {
public:
    using GlyphMap = std::map<uint16_t, uint16_t>;
    using Glyphs = std::vector<shared_ptr<COTFGlyph>>;
    using Substitutions = std::map<uint16_t, uint16_t>;

    // Error 16 without session or source, 2402 for a font that cannot be read.
    // faceIndex: the face of a collection; a face other than 0 is always
    // rebuilt, so the result is a font of that face alone.
    static shared_ptr<COTFFont> create(const shared_ptr<ISession>& session,
                                       const shared_ptr<IDOMFontOpenType>& source, bool forceRebuild,
                                       uint32_t faceIndex = 0);
    COTFFont();
    ~COTFFont() override;
    COTFFont(const COTFFont&) = delete;
    COTFFont& operator=(const COTFFont&) = delete;

    // --- Merging ---
    bool fontsAreCompatible(const COTFFont& other) const;
    bool cffFontsAreCompatible(const COTFFont& other) const;
    static bool compareNumberArrays(const shared_ptr<TulnOrvo::IPDFArray>& a,
                                    const shared_ptr<TulnOrvo::IPDFArray>& b);
    // Takes in every glyph, code and metric of the other font; map: the other
    // font's glyph IDs to the IDs here. Test compatibility first.
    void mergeFont(const COTFFont& other, GlyphMap& map);
    void perhapsMergeInGlyph(const Glyphs& other, uint16_t sourceGlyph, const shared_ptr<COTFGlyph>& glyph,
                             GlyphMap& map);
    bool glyphsEqual(const Glyphs& other, uint16_t here, uint16_t there) const;
    uint16_t allocateFreeCID();

    // --- Life cycle ---
    void markModified();
    void finalise();
    // Error 2 when there is none.
    shared_ptr<IDOMFontOpenType> getFont() const;
    bool isModified() const { return m_modified; }
    bool isPending() const { return m_pending; }

    // --- Queries ---
    uint16_t getNumGlyphs() const { return uint16_t(m_glyphCount); }
    bool isCFFBased() const { return bool(m_cff); }
    bool isCIDKeyedCFF() const;
    bool isCID() const { return m_isCID; }
    bool hasGlyphNames() const { return m_hasGlyphNames; }
    bool hasGlyphNamed(const KPLSysString& name) const { return m_nameMap.count(name) != 0; }
    bool hasGlyphNamed(const shared_ptr<TulnOrvo::IPDFName>& name) const;
    // 0 for an unmapped code; error 2402 without a cmap.
    uint16_t getGlyphIDForCode(uint32_t code) const;
    void getCodePageRanges(uint32_t& range1, uint32_t& range2) const;
    // Error 99 when the font is not CFF-based.
    CCFFFont& getCIDCFF() const;
    uint32_t getNumFontDicts() const;
    static uint32_t countNonEmptyGlyphs(const Glyphs& glyphs);
    const Glyphs& getGlyphs() const { return m_glyphs; }
    const Font::TTCmapTable* getCmap() const { return m_cmap.get(); }
    const std::map<uint16_t, uint16_t>& getCIDMap() const { return m_cidMap; }
    const std::map<KPLSysString, uint16_t>& getNameMap() const { return m_nameMap; }
    const Substitutions& getVerticalSubstitutions() const { return m_vertical; }
    const Substitutions& getHalfWidthSubstitutions() const { return m_halfWidth; }
    const std::string& getRegistry() const { return m_registry; }
    const std::string& getOrdering() const { return m_ordering; }
    int32_t getSupplement() const { return m_supplement; }
    bool hasVerticalMetrics() const { return m_hasVertical; }
    Font::TTHeadTable* getHeadTable() const { return m_head.get(); }
    Font::TTOS2Table* getOS2Table() const { return m_os2.get(); }
    Font::TTMaxpTable* getMaxpTable() const { return m_maxp.get(); }
    // The bounding box (x, y, width, height; negative width or height: empty).
    void getBoundingBox(int32_t box[4]) const;

    // --- Initialisation ---
    void initFromOpenTypeFont(const shared_ptr<ISession>& session, const shared_ptr<IDOMFontOpenType>& source,
                              bool forceRebuild, uint32_t faceIndex = 0);
    static std::unique_ptr<Font::TTBlobTable> getTable(const shared_ptr<IFontOpenTypeTableAccessor>& accessor,
                                                       uint32_t tag);

    // --- Writing ---
    void createFontTablesAndAddToPackager(COTFPackager* packager);
    std::unique_ptr<Font::TTBlobTable> makeCFFTable();
    std::unique_ptr<Font::TTGSUBTable> makeGSUBTable() const;

    // --- Subsetting and hints ---
    // keep: wanted glyph IDs (the caller's vector is not changed).
    void subsetGlyphs(const CKPLVector<bool>& keep);
    void subsetAndRenumberGlyphs(const CKPLVector<bool>& keep, GlyphMap& map);
    void closeGlyphSet(CKPLVector<bool>& keep) const;
    static void remapSubstitutions(Substitutions& substitutions, const GlyphMap& map);
    // The TrueType instructions of the listed glyphs, or of all (null list).
    void stripInstructions(const std::vector<uint16_t>* glyphs);
    // Removes the hints of a CFF-based font: every charstring rewritten
    // without stems and hint masks (subrs inlined), subrs and the Private
    // DICT hint values dropped. Error 2 for a TrueType font.
    void stripHints();

    // --- Glyph additions, renaming and conversions ---
    uint16_t addEmptyTrueTypeGlyph();
    uint16_t addEmptyGlyph(const shared_ptr<TulnOrvo::IPDFName>& name);
    uint16_t addGlyph(const shared_ptr<TulnOrvo::IPDFName>& existing, const shared_ptr<TulnOrvo::IPDFName>& newName);
    bool remapCIDs(CKPLVector<uint16_t>& cidToGlyph);
    void inventGlyphNames();
    uint16_t cloneNotdefGlyph();
    void setFontName(const KPLSysString& name);
    void convertToNameKeyedCFF(uint8_t fd);
    // The inverse: a name-keyed CFF font becomes CID-keyed with one font DICT,
    // glyph g keyed by CID g (Identity ordering unless given). Error 2402 for
    // a font that is not name-keyed CFF.
    void convertToCIDKeyedCFF(const std::string& registry, const std::string& ordering, int32_t supplement);
    void rebuildCIDGlyphs(uint8_t fd);
    void getGlyphFontDicts(std::map<uint16_t, uint8_t>& out) const;
    bool sanitiseCFF(double matrix[6]);

private:
    struct Metric {
        uint16_t advance = 0;
        int16_t bearing = 0;
    };

    void addGlyphToIndexes(const shared_ptr<COTFGlyph>& glyph, uint16_t id);
    void rebuildIndexes();
    void rebuildNameAndCIDMaps();
    bool glyphsEqualAt(const Glyphs& other, uint16_t here, uint16_t there, int depth) const;
    static bool isStandardGlyphName(const KPLSysString& name);
    static KPLSysString baseName(const KPLSysString& name);
    shared_ptr<TulnOrvo::IPDFName> makeName(std::string_view text) const;
    void appendGlyph(const shared_ptr<COTFGlyph>& glyph);
    void mergeVerticalSubstitutions(const COTFFont& other, const GlyphMap& map);
    void mergeSubroutines(const COTFFont& other);
    void removeUnkeptCmapEntries(uint32_t last, const std::vector<bool>& kept);

    // Metrics i of the lists into the glyph; the vertical origin (0 without).
    int16_t setMetrics(COTFGlyph& glyph, uint32_t i, const std::vector<Metric>& h, const std::vector<Metric>& v,
                       const Font::TTVORGTable* vorg) const;
    // Cuts the glyphs after the last kept one and drops the cmap entries of the others.
    void keepGlyphsUpTo(uint32_t last, const std::vector<bool>& kept);
    void collectCIDCFFGlyphs(const std::vector<Metric>& h, const std::vector<Metric>& v,
                             const Font::TTVORGTable* vorg);
    void collectCFFGlyphs(const std::vector<Metric>& h, const std::vector<Metric>& v,
                          const Font::TTVORGTable* vorg);
    void collectTrueTypeGlyphs(const std::vector<Metric>& h, const std::vector<Metric>& v,
                               Font::TTBlobTable& glyf, const Font::TTLocaTable& loca,
                               const Font::TTPostTable* post, const shared_ptr<IDOMFontOpenType::CCIDMap>& cidMap);
    void extractSubstitutions(const Font::TTGSUBTable& gsub);
    static void getCombinedLookup(const Font::TTGSUBTable& gsub, const std::vector<uint16_t>& lookups,
                                  Substitutions& into);

    bool m_pending = false;
    bool m_modified = false;
    shared_ptr<IDOMFontOpenType> m_result;
    IDOMFontOpenType::Data m_record;
    shared_ptr<IDOMFontOpenType> m_source;
    IKPLClassFactory* m_factory = nullptr;
    shared_ptr<ISession> m_session;
    int32_t m_bbox[4] = {0, 0, -1, -1};
    std::unique_ptr<Font::TTCmapTable> m_cmap;
    std::unique_ptr<Font::TTMaxpTable> m_maxp;
    std::unique_ptr<Font::TTHeadTable> m_head;
    std::unique_ptr<Font::TTHheaTable> m_hhea;
    std::unique_ptr<Font::TTVheaTable> m_vhea;
    std::unique_ptr<Font::TTTable> m_name;
    std::unique_ptr<Font::TTOS2Table> m_os2;
    std::unique_ptr<Font::TTPostTable> m_post;
    std::unique_ptr<Font::TTVORGTable> m_vorg;
    std::unique_ptr<Font::TTBlobTable> m_cvt, m_prep, m_fpgm;
    std::unique_ptr<CCFFFont> m_cff;
    bool m_hasVertical = false;
    Substitutions m_vertical;
    Substitutions m_halfWidth;
    bool m_hasGlyphNames = false;
    bool m_isCID = false;
    std::string m_registry, m_ordering;
    int32_t m_supplement = -1;
    Glyphs m_glyphs;
    COTFGlyphIndexesByHash m_index;
    std::map<KPLSysString, uint16_t> m_nameMap;
    std::map<uint16_t, uint16_t> m_cidMap;
    COTFGlyphIndexesByHash m_namelessIndex;
    uint32_t m_glyphCount = 0;
};

}  // namespace KPL
