// Simple TrueType fonts rebuilt: the program's own tables but cmap and name
// (post only for a font that is not embedded, at version 2.0; OS/2 read and
// set aside), then the cmap of the font's codes, a new OS/2 seeded with the
// own one, a name table and, unless one was kept, a post table naming the
// glyphs from their characters.
#include <set>

#include "domdvdevice.h"
#include "domdvfontcommon.h"
#include "domdvfontkinds.h"
#include "fontprivate.h"
#include "domdvfontsfnts.h"
#include "domdvtruetype.h"
#include "kplerror.h"
#include "kplsession.h"

namespace TulnOrvo {

using namespace KPL;
using namespace KPL::Font;

namespace {

constexpr const char* kPlace = "tuln\\domdv\\domdvfonttype42";

[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }

uint32_t u32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

uint32_t sfntStart(const uint8_t* data, size_t size, uint32_t start) {
    return start ? start : CDomDvUnpackedSfnts::firstFontOffset(data, size);
}

bool hasTrueTypeOutlines(const uint8_t* data, size_t size, uint32_t from) {
    if (!data || size < 12) return false;
    const uint32_t start = sfntStart(data, size, from);
    if (uint64_t(start) + 12 > size) return false;
    const uint32_t version = u32(data + start);
    if (version != 0x00010000 && version != makeTag("true")) return false;
    const uint32_t count = uint32_t(data[start + 4] << 8 | data[start + 5]);
    bool outlines = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = uint64_t(start) + 12 + 16 * uint64_t(i);
        if (at + 16 > size) break;
        const uint32_t tag = u32(data + at);
        if (tag == makeTag("CFF ") || tag == makeTag("CFF2")) return false;
        outlines = outlines || tag == makeTag("glyf") || tag == makeTag("loca");
    }
    return outlines;
}

CDomDvTrueTypeFont buildType42Font(const shared_ptr<ISession>& session, const CDomDvTrueTypeSource& source) {
    if (!session || !source.sfnt) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    IKPLClassFactory* factory = session->getClassFactory();
    if (!factory) fail(KPL_ERR_UNDEFINED, __LINE__);
    CDomDvUnpackedSfnts sfnts(source.sfnt, source.size, sfntStart(source.sfnt, source.size, source.start));

    CDomDvFontCommon::FontDescription d;
    d.fontType = 42;
    d.isEmbedded = source.embedded;
    const std::vector<TTTable*> tables = sfnts.getTables();
    for (TTTable* t : tables)
        if (t->getTag() == makeTag("post") && t->getSize() > 0) {
            TTPostTable own(factory);
            if (own.unpack(0, t->getData(), uint32_t(t->getSize()))) {
                d.italicAngle = double(own.italicAngle) / 65536;
                d.underlineThickness = own.underlineThickness;
                d.underlinePosition = double(own.underlinePosition) - double(own.underlineThickness) / 2;
            }
            break;
        }
    CDomDvFontCommon::describe(source.fontName, d);
    CDomDvFontCommon::FontMetrics m;
    CDomDvFontCommon::measureSfntsTables(tables, m);
    const std::vector<uint32_t> lengths = CDomDvFontCommon::glyphLengths(tables, m.numGlyphs);

    COTFPackager packager;
    std::unique_ptr<TTOS2Table> own;
    bool keptPost = false;
    std::set<uint32_t> added;
    for (TTTable* t : tables) {
        const uint32_t tag = t->getTag();
        if (tag == 0 || tag == makeTag("cmap") || tag == makeTag("name") || added.count(tag)) continue;
        if (tag == makeTag("OS/2")) {
            auto os2 = std::make_unique<TTOS2Table>();
            if (!own && t->getSize() > 0 && os2->unpack(0, t->getData(), uint32_t(t->getSize()))) own = std::move(os2);
            continue;
        }
        if (tag == makeTag("post")) {
            TTPostTable post(factory);
            const bool keep = !source.embedded && t->getSize() > 0 &&
                              post.unpack(0, t->getData(), uint32_t(t->getSize())) && post.version == TTPostTable::kVersion2;
            if (!keep) continue;
            keptPost = true;
        }
        added.insert(tag);
        packager.addTable(sfnts.removeTable(t));
    }

    // The cmap of the codes; glyphs without outlines stay out but for the space.
    auto cmap = std::make_unique<TTCmapTable>();
    std::set<uint32_t> preferred;
    cmap->codes.emplace(0, 0);
    const size_t codes = std::min(source.codeGlyphs.size(), source.codeUnicodes.size());
    for (size_t code = 0; code < codes && code < 256; ++code) {
        const uint32_t u = source.codeUnicodes[code];
        const uint16_t g = source.codeGlyphs[code];
        if (!u || !g || !cmap->codes.emplace(u, g).second) continue;
        if (!source.embedded) preferred.insert(u);
    }
    for (auto it = cmap->codes.begin(); it != cmap->codes.end();) {
        const uint16_t g = it->second;
        const bool empty = g != 0 && (g >= lengths.size() || lengths[g] == 0) && it->first != 0x20;
        if (g >= m.numGlyphs || empty) it = cmap->codes.erase(it);
        else ++it;
    }
    if (!cmap->pack(0)) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    packager.addTable(CDomDvFontCommon::makeOS2Table(m, d, cmap.get(), own.get()));
    packager.addTable(CDomDvFontCommon::makeNameTable(d));
    if (!keptPost) packager.addTable(CDomDvFontCommon::makePostTable(factory, d, m, cmap.get(), preferred));
    packager.addTable(std::move(cmap));

    CDomDvTrueTypeFont out;
    out.font = CDomDvFontCommon::createDOMFont(factory, CDomDvFontCommon::writePackage(session, packager), d, own.get(),
                                               CKPLVector<uint16_t>());
    out.glyphCount = m.numGlyphs;
    return out;
}

shared_ptr<CDomDvType42Font> CDomDvType42Font::create(CDomDevice* device, FontRec* record) {
    shared_ptr<CDomDvType42Font> font = makeObject<CDomDvType42Font>();
    font->build(device, record);
    return font;
}

void CDomDvType42Font::build(CDomDevice* device, FontRec* record) {
    if (!device || !record || programFontKind(record) != 42) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    takeFont(*device, record, kPlace);
}

}  // namespace TulnOrvo
