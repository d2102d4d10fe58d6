// What the TrueType font builders share: the description of a font (its
// names, style and CID system), the metrics measured from its tables, the
// tables made for it (cmap, OS/2, name, post) and the DOM font made from the
// package.
//
// Errors are SDK errors with the place "tuln\domdv\domdvfontcommon": 16 for
// missing arguments, 2402 for tables that are missing or do not unpack and
// for empty names, 2 for a post version other than 2 or 3 or a failing glyph
// name, 504 when a DOM object cannot be made. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "domfont.h"
#include "font_opentype.h"
#include "kplvector.h"
#include "otffont.h"

namespace KPL {
class ISession;
}

namespace TulnOrvo {

class CDomDvFontCommon {
public:
    struct FontDescription {
        uint32_t fontType = 0;  // 42 TrueType, 11 CID TrueType
        bool isEmbedded = true;
        bool isSubset = false;
        std::string fontName, familyName, fullName, styleName, notice;
        std::string version = "Version 1.00";
        double italicAngle = 0, underlinePosition = 0, underlineThickness = 0;
        uint32_t styleFlags = 0;  // 1 bold, 2 italic
        int16_t fsType = 8;
        std::string registry, ordering;
        int32_t supplement = -1;
    };

    struct FontMetrics {
        uint16_t numGlyphs = 0;
        uint32_t unitsPerEm = 0;
        int32_t box[4] = {0, 0, -1, -1};  // x, y (lower left), width, height; negative: empty
        uint16_t numberOfHMetrics = 0, advanceWidthMax = 0;
        int16_t avgCharWidth = 0, minLeftSideBearing = 0, minRightSideBearing = 0, xMaxExtent = 0;
        int16_t xHeight = 0, capHeight = 0;
    };

    // Names and style of a font program called name: fontName cleaned of a
    // subset prefix and blanks, the family the name, the style from the
    // name's style words.
    static void describe(const std::string& name, FontDescription& d);

    // The metrics of a TrueType program's tables (the last of each tag
    // counts); 2402 without head, hhea, hmtx or maxp, or when maxp or OS/2
    // do not unpack.
    static void measureSfntsTables(const std::vector<KPL::Font::TTTable*>& tables, FontMetrics& m);

    static std::unique_ptr<KPL::Font::TTOS2Table> makeOS2Table(const FontMetrics& m, const FontDescription& d,
                                                               const KPL::Font::TTCmapTable* cmap,
                                                               const KPL::Font::TTOS2Table* own);
    static std::unique_ptr<KPL::Font::TTNameTable> makeNameTable(const FontDescription& d);
    static std::unique_ptr<KPL::Font::TTPostTable> newPostTable(KPL::IKPLClassFactory* factory, int version,
                                                                const FontDescription& d);
    static std::unique_ptr<KPL::Font::TTPostTable> makePostTableWithoutNames(KPL::IKPLClassFactory* factory,
                                                                             const FontDescription& d) {
        return newPostTable(factory, 3, d);
    }
    // Glyph names from the cmap's characters, the preferred ones first.
    static std::unique_ptr<KPL::Font::TTPostTable> makePostTable(KPL::IKPLClassFactory* factory,
                                                                 const FontDescription& d, const FontMetrics& m,
                                                                 const KPL::Font::TTCmapTable* cmap,
                                                                 const std::set<uint32_t>& preferred);

    // The DOM font over the package: kind 3 (TrueType) or 5 (CID TrueType),
    // the own OS/2 bytes, and the CID map when the glyph list is not empty.
    static KPL::shared_ptr<KPL::IDOMFontOpenType> createDOMFont(KPL::IKPLClassFactory* factory,
                                                                const KPL::shared_ptr<KPL::IRAInputStream>& stream,
                                                                const FontDescription& d,
                                                                const KPL::Font::TTOS2Table* own,
                                                                const KPL::CKPLVector<uint16_t>& cidToGlyph);

    // The outline bytes of each glyph below numGlyphs, from loca (0 where
    // the offsets decrease or leave glyf).
    static std::vector<uint32_t> glyphLengths(const std::vector<KPL::Font::TTTable*>& tables, uint16_t numGlyphs);
    // The package written into the session's temporary store; a reader over it.
    static KPL::shared_ptr<KPL::IRAInputStream> writePackage(const KPL::shared_ptr<KPL::ISession>& session,
                                                             KPL::COTFPackager& packager);

    // A switch of the environment: on when set to anything.
    static bool switchOn(const char* name);
};

}  // namespace TulnOrvo
