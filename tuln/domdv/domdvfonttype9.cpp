// CIDFonts of CFF programs: CID-keyed (FDArray) or name-keyed used as a
// CIDFont. The device's DOM font of the program, the CID-to-glyph vector from
// the program's charset (or the font's CID map over it), the glyph-space
// matrix and its horizontal scale.
#include <cmath>

#include "cfffont.h"
#include "domdvdevice.h"
#include "domdvfontkinds.h"
#include "fontprivate.h"
#include "kplerror.h"
#include "pdfobjects.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

constexpr const char* kPlace = "tuln\\domdv\\domdvfonttype9";

[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }

}  // namespace

std::vector<uint16_t> CDomDvType9Font::buildCidToGlyphMap(const std::map<uint16_t, uint16_t>* glyphToCid,
                                                          int64_t cidMapCount, int32_t bytesPerEntry, const uint8_t* cidMap,
                                                          size_t cidMapSize) {
    if (!glyphToCid) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (cidMapCount < 0) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    uint32_t largest = 0;
    for (const auto& [glyph, cid] : *glyphToCid) largest = std::max<uint32_t>(largest, cid);
    std::vector<uint16_t> cidToGlyph(glyphToCid->empty() ? 0 : size_t(largest) + 1, 0);
    for (const auto& [glyph, cid] : *glyphToCid) cidToGlyph[cid] = glyph;
    if (cidMapCount == 0) return cidToGlyph;
    // The entries are numbers the file gives: sized and bounded before they are read.
    if (bytesPerEntry < 1 || bytesPerEntry > 4 || !cidMap || cidMapCount > 0x10000 ||
        uint64_t(cidMapCount) * uint64_t(bytesPerEntry) > cidMapSize)
        fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    std::vector<uint16_t> mapped(size_t(cidMapCount), 0);
    for (int64_t i = 0; i < cidMapCount; ++i) {
        uint32_t e = 0;
        for (int32_t k = 0; k < bytesPerEntry; ++k) e = e << 8 | cidMap[size_t(i) * size_t(bytesPerEntry) + size_t(k)];
        if (e >= cidToGlyph.size()) fail(KPL_ERR_VECTOR_ACCESS, __LINE__);
        mapped[size_t(i)] = cidToGlyph[e];
    }
    return mapped;
}

void CDomDvType9Font::addPresentGlyphs(const CCFFFont& cff, const std::vector<uint16_t>& cidToGlyph,
                                       const std::vector<uint32_t>& cidUnicodes,
                                       std::map<uint32_t, uint16_t>& unicodeToGlyph) {
    const uint32_t charStrings = cff.isInitialised() ? cff.getNumGlyphs() : 0;
    if (!charStrings) return;
    for (size_t cid = 0; cid < cidToGlyph.size() && cid < cidUnicodes.size(); ++cid) {
        const uint16_t g = cidToGlyph[cid];
        const uint32_t u = cidUnicodes[cid];
        if (!u || g >= charStrings || cff.getCharString(g).empty()) continue;
        unicodeToGlyph.emplace(u, g);
    }
}

shared_ptr<CDomDvType9Font> CDomDvType9Font::create(CDomDevice* device, FontRec* record) {
    shared_ptr<CDomDvType9Font> font = makeObject<CDomDvType9Font>();
    font->build(device, record);
    return font;
}

void CDomDvType9Font::build(CDomDevice* device, FontRec* record) {
    if (!device || !record) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (programFontKind(record) != 9) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    takeFont(*device, record, kPlace);
    CCFFFont cff(device->getFontFactory());
    const std::vector<uint8_t>& bytes = record->data->sfnt;
    cff.init(IPDFString::create(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), false, false));
    if (!cff.isInitialised()) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    std::map<uint16_t, uint16_t> glyphToCid;
    m_horizontalScale = 1.0;
    double m[6];
    // The DOM font draws the wrapped program in em, its own matrices applied: 1 0 0 1 0 0 is the
    // matrix from its glyph space (0.001 would draw every glyph a thousand times too large).
    m_fontMatrix = CTransformMatrix<double>();
    if (cff.isCIDFont()) {
        cff.getCIDToGlyphMap(glyphToCid);
        // The first font DICT's whole matrix: the Top DICT's folded in, as the wrapped program has it.
        cff.pushFontMatrixToFontDicts();
        cff.getFontMatrix(0, m);
        m_horizontalScale = 1000.0 * std::hypot(m[0], m[1]);
    } else {
        for (uint32_t g = 0, n = cff.getNumGlyphs(); g < n; ++g) glyphToCid.emplace(uint16_t(g), uint16_t(g));
        cff.getFontMatrix(-1, m);
        // In thousandths of the em, as for a CID-keyed program: the column's length alone would
        // answer 0.001 for a plain program.
        m_horizontalScale = 1000.0 * std::hypot(m[0], m[1]);
    }
    // The interpreter keeps no CID map of its own for a CFF CIDFont: the charset's relation is the map.
    m_cidToGlyph = buildCidToGlyphMap(&glyphToCid, 0, 0, nullptr, 0);
}

}  // namespace TulnOrvo
