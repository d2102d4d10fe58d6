/*
 * Wraps a bare CFF program in an OpenType file and tells font formats apart by their first bytes.
 * wrapCFF fills table objects from the CFFFacts, hands them to one packager and has it write the
 * file into a memory stream, whose bytes it returns. The PostScript name goes through
 * cleanFontName on the way. The three format tests read at most four bytes and check the length
 * first, so empty input gives false.
 */
#include "fontsetup.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "font_opentype.h"
#include "kplerror.h"
#include "kplstreamclasses.h"
#include "otffont.h"

namespace FontSetUp {

using namespace KPL;
using namespace KPL::Font;

namespace {
const char* const kPlace = "common/font/fontsetup";

std::unique_ptr<TTBlobTable> blobOf(const char (&tag)[5], const std::vector<uint8_t>& bytes) {
    auto t = std::make_unique<TTBlobTable>(makeTag(tag), uint32_t(bytes.size()));
    if (!bytes.empty()) t->unpack(0, bytes.data(), uint32_t(bytes.size()));
    return t;
}

void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
}  // namespace

// The number of advances is taken as the glyph count, and maxp, hhea and hmtx are all built from
// it. It is not compared with the CFF bytes, so the caller has to supply one advance per glyph.
std::vector<uint8_t> wrapCFF(IKPLClassFactory* factory, const std::vector<uint8_t>& cff, const CFFFacts& facts) {
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    const size_t count = facts.advances.size();
    if (count == 0 || count > 0xFFFF || cff.empty()) throwKPLError(2402, kPlace, __LINE__);
    const uint16_t glyphs = uint16_t(count);
    uint16_t widest = 0;
    for (uint16_t a : facts.advances) widest = std::max(widest, a);

    COTFPackager packager;
    packager.addTable(blobOf("CFF ", cff));
    auto head = std::make_unique<TTHeadTable>();
    head->version = 0x00010000, head->magicNumber = TTHeadTable::kMagic;
    head->unitsPerEm = facts.unitsPerEm ? facts.unitsPerEm : 1000;
    head->flags = 3;
    head->xMin = facts.bbox[0], head->yMin = facts.bbox[1], head->xMax = facts.bbox[2], head->yMax = facts.bbox[3];
    packager.addTable(std::move(head));
    auto hhea = std::make_unique<TTHheaTable>();
    hhea->version = 0x00010000;
    hhea->ascender = facts.bbox[3], hhea->descender = facts.bbox[1];
    hhea->numberOfHMetrics = glyphs;
    hhea->advanceWidthMax = widest;
    hhea->caretSlopeRise = 1;
    packager.addTable(std::move(hhea));
    auto maxp = std::make_unique<TTMaxpTable>();
    maxp->version = TTMaxpTable::kVersion05, maxp->numGlyphs = glyphs;
    packager.addTable(std::move(maxp));
    auto hmtx = std::make_unique<TTHmtxTable>(glyphs, 0);
    for (uint16_t i = 0; i < glyphs; ++i) hmtx->metrics[i] = {facts.advances[i], 0};
    packager.addTable(std::move(hmtx));
    auto cmap = std::make_unique<TTCmapTable>();
    // Codes above 0xFFFF are skipped, so U+1F600 gets no entry, and so are pairs whose glyph lies
    // outside the font.
    for (const auto& [code, glyph] : facts.unicodes)
        if (glyph < glyphs && code <= 0xFFFF) cmap->codes.emplace(code, glyph);
    // When no pair remains, mapping 0xFFFF to glyph 0 keeps the table from being empty.
    if (cmap->codes.empty()) cmap->codes.emplace(0xFFFF, 0);
    packager.addTable(std::move(cmap));
    auto os2 = std::make_unique<TTOS2Table>();
    os2->version = 4, os2->usWeightClass = 400, os2->usWidthClass = 5;
    packager.addTable(std::move(os2));
    std::vector<uint8_t> post;
    // Version 3.0, the kind of post table that carries no glyph names; the rest of its 32 bytes is
    // zero.
    put16(post, 3), put16(post, 0);
    post.resize(32, 0);
    packager.addTable(blobOf("post", post));
    auto name = std::make_unique<TTNameTable>();
    const std::string ps = cleanFontName(facts.postScriptName);
    for (const auto& [id, text] :
         std::vector<std::pair<uint16_t, std::string>>{{1, ps}, {2, "Regular"}, {4, ps}, {6, ps}}) {
        TTNameTable::Record r;
        r.platformID = 1, r.nameID = id;
        r.text.assign(text.begin(), text.end());
        name->records.push_back(r);
    }
    packager.addTable(std::move(name));
    shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(factory);
    packager.write(shared_ptr<IOutputStream>(sink));
    return std::vector<uint8_t>(sink->data(), sink->data() + sink->size());
}

std::string cleanFontName(const std::string& name) {
    std::string n = name;
    // At least one character must follow the plus sign, so "ABCDEF+" alone keeps its letters.
    // "ABCDEF+My Font(1)" loses the prefix here and the space and parentheses below, which gives
    // "MyFont1".
    if (n.size() > 7 && n[6] == '+') {
        bool prefix = true;
        for (int i = 0; i < 6; ++i) prefix = prefix && n[size_t(i)] >= 'A' && n[size_t(i)] <= 'Z';
        if (prefix) n.erase(0, 7);
    }
    std::string out;
    for (char c : n) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F) continue;
        if (std::string_view("[](){}<>/%").find(c) != std::string_view::npos) continue;
        out.push_back(c);
        if (out.size() == 63) break;
    }
    return out.empty() ? std::string("Unnamed") : out;
}

bool isSfnt(const uint8_t* d, size_t n) {
    if (n < 4) return false;
    const uint32_t tag = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
    return tag == 0x00010000 || tag == 0x74727565 /* true */ || tag == 0x4F54544F /* OTTO */ ||
           tag == 0x74746366 /* ttcf */;
}

// Tests the major version, the header size and the offset size; the minor version in d[1] is not
// looked at.
bool isBareCFF(const uint8_t* d, size_t n) { return n >= 4 && d[0] == 1 && d[2] >= 4 && d[3] >= 1 && d[3] <= 4; }

bool isType1File(const uint8_t* d, size_t n) { return n >= 2 && ((d[0] == 0x80 && d[1] == 1) || (d[0] == '%' && d[1] == '!')); }

}  // namespace FontSetUp
