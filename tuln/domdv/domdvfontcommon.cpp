/*
 * Derives the OS/2, name and post tables of a rebuilt TrueType font from its measured tables and
 * cleaned name, then wraps the packaged result as a DOM font. No state is kept between calls:
 * everything travels in a FontDescription and a FontMetrics that the caller owns. The data sets
 * the order: describe() and measureSfntsTables() fill those records, the make functions read them,
 * and writePackage() gives the stream that createDOMFont() takes. Bad input ends in a thrown
 * error, except in glyphLengths(), which answers zeros.
 */
#include "domdvfontcommon.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "domclassids.h"
#include "domdvfonts.h"
#include "glyphnames.h"
#include "kplerror.h"
#include "kplplatform.h"
#include "kplsession.h"
#include "kpltempstore.h"
#include "pdfobjects.h"

namespace TulnOrvo {

using namespace KPL;
using namespace KPL::Font;

namespace {

constexpr const char* kPlace = "tuln\\domdv\\domdvfontcommon";

// Callers pass their own __LINE__, so the error points at the check that failed and not at this
// helper.
[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }

// Sfnt data is big-endian: bytes 01 F4 read as 500.
uint16_t u16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Saturates where a plain cast would wrap: 40000 becomes 32767, not a negative metric.
int16_t clamp16(int64_t v) { return int16_t(std::clamp<int64_t>(v, -32768, 32767)); }

// The last table of the tag.
TTTable* lastOf(const std::vector<TTTable*>& tables, uint32_t tag) {
    // The scan runs to the end without a break, which is what makes a later duplicate win. Null
    // entries are skipped, and null comes back when no table has the tag.
    TTTable* found = nullptr;
    for (TTTable* t : tables)
        if (t && t->getTag() == tag) found = t;
    return found;
}

// Matches substrings, so "SemiBold" counts as bold. The bits are or-ed in: "Foo-BoldItalic" gives
// 3, and flags already set stay set.
void addStyleFlagsFromName(const std::string& name, uint32_t& flags) {
    std::string lower = name;
    // The cast matters: tolower on a negative char is undefined behaviour.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const char* w : {"bold", "demi", "heavy", "black"})
        if (lower.find(w) != std::string::npos) flags |= 1;
    for (const char* w : {"italic", "oblique"})
        if (lower.find(w) != std::string::npos) flags |= 2;
}

// Stores each text twice, since readers differ in the platform they look at: a Macintosh Roman
// record with the bytes as they are, and a Windows Unicode one for US English.
void addName(TTNameTable& table, uint16_t id, const std::string& text) {
    TTNameTable::Record mac;
    mac.platformID = 1, mac.encodingID = 0, mac.languageID = 0, mac.nameID = id;
    mac.text.assign(text.begin(), text.end());
    table.records.push_back(mac);
    TTNameTable::Record windows;
    windows.platformID = 3, windows.encodingID = 1, windows.languageID = 0x409, windows.nameID = id;
    // Widens each byte to a big-endian UTF-16 unit, so "A" becomes 00 41. This holds for the ASCII
    // names describe() leaves; a higher byte would be taken as the Latin-1 character of that
    // value.
    for (unsigned char c : text) {
        windows.text.push_back(0);
        windows.text.push_back(c);
    }
    table.records.push_back(windows);
}

}  // namespace

// A variable that is set but empty counts as off.
bool CDomDvFontCommon::switchOn(const char* name) { return !kplGetEnv(name).empty(); }

// Set italicAngle before the call, since it feeds the style flags. Flags and names already in d
// are overwritten.
void CDomDvFontCommon::describe(const std::string& name, FontDescription& d) {
    std::string n = name;
    bool subset = false;
    normaliseFontName(n, subset, "Unknown", true);
    std::string ascii;
    // Only ASCII without NUL is kept, because addName() later widens the names byte by byte. A
    // name with nothing left becomes "Unknown", so makeNameTable() does not fail on an empty one.
    for (char c : n)
        if (static_cast<unsigned char>(c) >= 1 && static_cast<unsigned char>(c) <= 127) ascii.push_back(c);
    d.fontName = ascii.empty() ? "Unknown" : ascii;
    d.isSubset = subset;
    d.familyName = d.fullName = d.fontName;
    d.styleFlags = 0;
    addStyleFlagsFromName(d.fontName, d.styleFlags);
    // An angle that is not finite also counts as italic, although newPostTable() writes it as 0.
    if (d.italicAngle != 0 || !std::isfinite(d.italicAngle)) d.styleFlags |= 2;
    // The full name is the family: the style is "Regular" whatever the flags.
    d.styleName = "Regular";
}

void CDomDvFontCommon::measureSfntsTables(const std::vector<TTTable*>& tables, FontMetrics& m) {
    // A table held under another class casts to null and so fails below just like a missing one.
    // hmtx and OS/2 are taken untyped, as only their bytes are read.
    auto* head = dynamic_cast<TTHeadTable*>(lastOf(tables, makeTag("head")));
    auto* hhea = dynamic_cast<TTHheaTable*>(lastOf(tables, makeTag("hhea")));
    TTTable* hmtx = lastOf(tables, makeTag("hmtx"));
    auto* maxp = dynamic_cast<TTMaxpTable*>(lastOf(tables, makeTag("maxp")));
    TTTable* os2 = lastOf(tables, makeTag("OS/2"));
    if (!head || !hhea || !hmtx || !maxp) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    // Only the two versions a maxp unpacks at.
    if (maxp->version != TTMaxpTable::kVersion05 && maxp->version != TTMaxpTable::kVersion10)
        fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    m.numGlyphs = maxp->numGlyphs;
    m.unitsPerEm = head->unitsPerEm;
    m.box[0] = head->xMin, m.box[1] = head->yMin;
    // Stored as extents, not corners: yMin -200 and yMax 900 give y -200 and height 1100.
    // makeOS2Table() adds the two to get the top back.
    m.box[2] = int32_t(head->xMax) - head->xMin, m.box[3] = int32_t(head->yMax) - head->yMin;
    m.numberOfHMetrics = hhea->numberOfHMetrics;
    m.advanceWidthMax = hhea->advanceWidthMax;
    m.minLeftSideBearing = hhea->minLeftSideBearing;
    m.minRightSideBearing = hhea->minRightSideBearing;
    m.xMaxExtent = hhea->xMaxExtent;
    // Estimates for fonts whose OS/2 gives no heights, capped by the top of the head box: with
    // 1000 units per em and yMax 900, xHeight is 500 and capHeight min(900, 1500) = 900.
    m.xHeight = clamp16(std::min<int32_t>(head->yMax, int32_t(m.unitsPerEm / 2)));
    m.capHeight = clamp16(std::min<int32_t>(head->yMax, int32_t(3 * m.unitsPerEm / 2)));
    if (os2) {
        TTOS2Table own;
        const int32_t n = os2->getSize();
        const uint8_t* bytes = n > 0 ? os2->getData() : nullptr;
        if (!bytes || !own.unpack(0, bytes, uint32_t(n))) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
        // The two height fields exist from OS/2 version 2 on; for older tables the estimates stay.
        if (own.version > 1) {
            m.xHeight = own.sxHeight;
            m.capHeight = own.sCapHeight;
        }
        // With an OS/2 table its average is taken even when it is 0, and hmtx is not read.
        m.avgCharWidth = own.xAvgCharWidth;
        return;
    }
    // The average of the advances that are not 0, the last long one standing for the glyphs after it.
    const int32_t size = hmtx->getSize();
    const uint8_t* bytes = size > 0 ? hmtx->getData() : nullptr;
    // A long record is 4 bytes, advance then side bearing. The count is capped by the bytes
    // present, so a truncated hmtx is not read past its end.
    const uint32_t longMetrics = std::min<uint32_t>(m.numberOfHMetrics, bytes ? uint32_t(size) / 4 : 0);
    uint64_t sum = 0, count = 0;
    uint16_t last = 0;
    for (uint32_t i = 0; i < longMetrics; ++i) {
        last = u16(bytes + 4 * i);
        if (last) sum += last, ++count;
    }
    // Only when every long record was present is "last" really the advance that the remaining
    // glyphs repeat. Example: 10 glyphs and 3 records of 500, 0 and 600 give sum 1100 and count 2;
    // the 7 others add 4200, and 5300 / 9 is 588.
    if (longMetrics == m.numberOfHMetrics && last && m.numGlyphs > m.numberOfHMetrics) {
        sum += uint64_t(last) * (m.numGlyphs - m.numberOfHMetrics);
        count += m.numGlyphs - m.numberOfHMetrics;
    }
    // Without a non-zero advance the average keeps its earlier value, which also avoids dividing
    // by zero.
    if (count) m.avgCharWidth = clamp16(int64_t(sum / count));
}

// own may be null; its values are preferred where they are carried over, while weight, style and
// heights come from d and m.
std::unique_ptr<TTOS2Table> CDomDvFontCommon::makeOS2Table(const FontMetrics& m, const FontDescription& d,
                                                           const TTCmapTable* cmap, const TTOS2Table* own) {
    if (!cmap) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    auto t = std::make_unique<TTOS2Table>();
    const uint32_t u = m.unitsPerEm;
    const bool bold = d.styleFlags & 1, italic = d.styleFlags & 2;
    t->version = 3;
    t->xAvgCharWidth = own && own->xAvgCharWidth ? own->xAvgCharWidth : m.avgCharWidth;
    t->usWeightClass = bold ? 700 : 400;
    t->usWidthClass = 5;
    t->fsType = own ? own->fsType : uint16_t(d.fsType);
    // Sub- and superscript geometry is a fixed share of the em: at 1000 units the size is 200, the
    // offsets 200 down and 800 up, and the strikeout 100 thick at 200.
    t->ySubscriptXSize = t->ySubscriptYSize = clamp16(u / 5);
    t->ySubscriptYOffset = clamp16(u / 5);
    t->ySuperscriptXSize = t->ySuperscriptYSize = clamp16(u / 5);
    t->ySuperscriptYOffset = clamp16((4 * uint64_t(u)) / 5);
    t->yStrikeoutSize = clamp16(u / 10);
    t->yStrikeoutPosition = clamp16(u / 5);
    cmap->computeUnicodeRanges(t->ulUnicodeRange1, t->ulUnicodeRange2, t->ulUnicodeRange3, t->ulUnicodeRange4);
    // Bit 5 is bold and bit 0 italic. Bit 6, regular, excludes both, so it is set only when
    // neither applies.
    t->fsSelection = uint16_t((bold ? 0x20 : 0) | (italic ? 0x01 : 0));
    if (!bold && !italic) t->fsSelection = 0x40;
    // Takes the first non-zero code and the last one met, so it relies on the cmap iterating in
    // ascending order. Without a non-zero code, first stays 0xFFFF and last is 0.
    uint32_t first = 0xFFFF, last = 0;
    for (const auto& [c, g] : cmap->codes) {
        (void)g;
        if (c > 0 && first == 0xFFFF) first = c;
        last = c;
    }
    t->usFirstCharIndex = uint16_t(first > 0xFFFF ? 0xFFFF : first);
    // The field has 16 bits; a last code beyond the BMP, such as 0x1F600, is recorded as 0xFFFF.
    t->usLastCharIndex = uint16_t(std::min<uint32_t>(last, 0xFFFF));
    // Added in 64 bits, then limited per field. The typographic descender keeps its sign, while
    // usWinDescent is a distance below the baseline: y -200 gives -200 and 200, and a box wholly
    // above the baseline gives 0.
    const int64_t top = int64_t(m.box[1]) + m.box[3];
    t->sTypoAscender = clamp16(top);
    t->sTypoDescender = clamp16(m.box[1]);
    t->sTypoLineGap = 200;
    t->usWinAscent = uint16_t(std::clamp<int64_t>(top, 0, 0xFFFF));
    t->usWinDescent = uint16_t(m.box[1] <= 0 ? std::min<int64_t>(-int64_t(m.box[1]), 0xFFFF) : 0);
    // A CJK ordering decides the code pages alone, whatever the font's own table says: bit 0 for
    // Latin 1 plus the bit of the script, two of them for Korean.
    if (d.ordering == "Japan1") t->ulCodePageRange1 = 0x20001;
    else if (d.ordering == "GB1") t->ulCodePageRange1 = 0x40001;
    else if (d.ordering == "CNS1") t->ulCodePageRange1 = 0x100001;
    else if (d.ordering == "Korea1") t->ulCodePageRange1 = 0x280001;
    else {
        // Version 0 tables have no code page fields. If both words are still 0 after this, they
        // are worked out from the cmap.
        if (own && own->version >= 1) t->ulCodePageRange1 = own->ulCodePageRange1, t->ulCodePageRange2 = own->ulCodePageRange2;
        if (!t->ulCodePageRange1 && !t->ulCodePageRange2) cmap->computeCodePageRanges(t->ulCodePageRange1, t->ulCodePageRange2);
    }
    t->sxHeight = m.xHeight;
    t->sCapHeight = m.capHeight;
    t->usDefaultChar = 0;
    t->usBreakChar = 0x20;
    t->usMaxContext = 0;
    t->pack(0);
    return t;
}

std::unique_ptr<TTNameTable> CDomDvFontCommon::makeNameTable(const FontDescription& d) {
    auto t = std::make_unique<TTNameTable>();
    // The notice is optional; the five strings checked next are not. describe() fills four of them
    // and version has a default.
    if (!d.notice.empty()) addName(*t, 0, d.notice);
    for (const std::string* s : {&d.familyName, &d.styleName, &d.fullName, &d.version, &d.fontName})
        if (s->empty()) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    addName(*t, 1, d.familyName);
    addName(*t, 2, d.styleName);
    addName(*t, 3, "PDF Font - " + d.fontName);
    addName(*t, 4, d.fullName);
    addName(*t, 5, d.version);
    addName(*t, 6, d.fontName);
    t->pack(0);
    return t;
}

// The table comes back unpacked, so that the caller can still add names; packing is left to the
// caller.
std::unique_ptr<TTPostTable> CDomDvFontCommon::newPostTable(IKPLClassFactory* factory, int version,
                                                            const FontDescription& d) {
    if (version != 2 && version != 3) fail(KPL_ERR_UNDEFINED, __LINE__);
    auto t = std::make_unique<TTPostTable>(factory);
    // The version is 16.16 fixed point: 2 becomes 0x00020000.
    t->version = uint32_t(version) << 16;
    // Clamped before scaling so that the product fits an int32. An angle of -12.5 is stored as
    // -819200.
    const double angle = std::isfinite(d.italicAngle) ? std::clamp(d.italicAngle, -32767.0, 32767.0) : 0;
    t->italicAngle = int32_t(angle * 65536);
    // FontInfo's underline position is the line's centre; post gives its top.
    const double position = d.underlinePosition + d.underlineThickness / 2;
    // A centre of -100 with thickness 50 gives a top of -75. The clamp comes before lround, whose
    // result is unspecified for values a long cannot hold.
    t->underlinePosition = clamp16(std::isfinite(position) ? int64_t(std::lround(std::clamp(position, -40000.0, 40000.0))) : 0);
    t->underlineThickness =
        clamp16(std::isfinite(d.underlineThickness) ? int64_t(std::lround(std::clamp(d.underlineThickness, -40000.0, 40000.0))) : 0);
    return t;
}

std::unique_ptr<TTPostTable> CDomDvFontCommon::makePostTable(IKPLClassFactory* factory, const FontDescription& d,
                                                             const FontMetrics& m, const TTCmapTable* cmap,
                                                             const std::set<uint32_t>& preferred) {
    if (!factory || !cmap) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Version 2 names at most 32768 - 350 glyphs in practice.
    if (m.numGlyphs > 32418) {
        auto t = newPostTable(factory, 3, d);
        t->pack(0);
        return t;
    }
    auto t = newPostTable(factory, 2, d);
    // Null marks a glyph that has no name yet; the passes below test for it.
    t->glyphNames.assign(m.numGlyphs, nullptr);
    auto make = [&](const std::string& text) {
        shared_ptr<IPDFName> n = IPDFName::create(factory, text);
        if (!n) fail(KPL_ERR_UNDEFINED, __LINE__);
        return n;
    };
    if (m.numGlyphs > 0) t->glyphNames[0] = make(".notdef");
    // Pass 0 takes the preferred characters, pass 1 the others, and the first name given to a
    // glyph stays. If 0x20 and 0xA0 both map to glyph 5 and only 0xA0 is preferred, the glyph is
    // named after 0xA0.
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& [c, g] : cmap->codes) {
            if ((preferred.count(c) != 0) != (pass == 0)) continue;
            // The bounds check protects glyphNames from a cmap that points past numGlyphs. Glyph 0
            // keeps ".notdef".
            if (g == 0 || g >= m.numGlyphs || c == 0 || t->glyphNames[g]) continue;
            KPLSysString name;
            if (!unicodeToGlyphName(c, name, false)) fail(KPL_ERR_UNDEFINED, __LINE__);
            t->glyphNames[g] = make(std::string(name));
        }
    // Glyphs no character reaches get a name from their index, such as "g17", so no null is left
    // when the table is packed.
    for (uint32_t g = 1; g < m.numGlyphs; ++g)
        if (!t->glyphNames[g]) t->glyphNames[g] = make("g" + std::to_string(g));
    if (!t->pack(0)) fail(KPL_ERR_UNDEFINED, __LINE__);
    return t;
}

// Missing or empty tables are no error here: the result still has numGlyphs entries, all 0.
std::vector<uint32_t> CDomDvFontCommon::glyphLengths(const std::vector<TTTable*>& tables, uint16_t numGlyphs) {
    std::vector<uint32_t> out(numGlyphs, 0);
    auto* head = dynamic_cast<TTHeadTable*>(lastOf(tables, makeTag("head")));
    TTTable* loca = lastOf(tables, makeTag("loca"));
    TTTable* glyf = lastOf(tables, makeTag("glyf"));
    if (!head || !loca || !glyf) return out;
    const int32_t locaSize = loca->getSize(), glyfSize = glyf->getSize();
    const uint8_t* offsets = locaSize > 0 ? loca->getData() : nullptr;
    if (!offsets || glyfSize <= 0) return out;
    // Short offsets are stored halved, so a stored 16 means byte 32.
    const bool shortOffsets = head->indexToLocFormat == 0;
    const uint32_t entries = uint32_t(locaSize) / (shortOffsets ? 2 : 4);
    auto offset = [&](uint32_t i) {
        return shortOffsets ? uint32_t(u16(offsets + 2 * i)) * 2
                            : uint32_t(offsets[4 * i]) << 24 | uint32_t(offsets[4 * i + 1]) << 16 |
                                  uint32_t(offsets[4 * i + 2]) << 8 | offsets[4 * i + 3];
    };
    // A length needs the following offset too, hence g + 1. Glyphs beyond a truncated loca keep 0.
    for (uint32_t g = 0; g < numGlyphs && g + 1 < entries; ++g) {
        const uint32_t a = offset(g), b = offset(g + 1);
        // Offsets 100 and 148 give 48; equal ones, a glyph without outline, give 0.
        if (b > a && b <= uint32_t(glyfSize)) out[g] = b - a;
    }
    return out;
}

shared_ptr<IRAInputStream> CDomDvFontCommon::writePackage(const shared_ptr<ISession>& session, COTFPackager& packager) {
    if (!session) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<IKPLTempStore> store = session->getTempStore();
    if (!store) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> writer;
    store->createTempStreams(reader, writer);
    if (!reader || !writer) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The reader is handed out only after the whole package has been written.
    packager.write(writer);
    return reader;
}

shared_ptr<IDOMFontOpenType> CDomDvFontCommon::createDOMFont(IKPLClassFactory* factory,
                                                             const shared_ptr<IRAInputStream>& stream,
                                                             const FontDescription& d, const TTOS2Table* own,
                                                             const CKPLVector<uint16_t>& cidToGlyph) {
    if (!factory || !stream) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    IDOMFontSourceFromStream::Data source;
    source.stream = stream;
    // The length is only a hint: a stream that does not open or is empty leaves the field at its
    // default and raises no error.
    if (stream->tryOpen()) {
        const int64_t length = stream->getLength();
        stream->close();
        if (length > 0) source.length = uint64_t(length);
    }
    shared_ptr<IDOMFontSourceFromStream> s =
        createInstance<IDOMFontSourceFromStream>(factory, DOMClassID::CDOMFontSourceFromStream, &source);
    if (!s) fail(KPL_ERR_DOM_CREATE, __LINE__);
    IDOMFontOpenType::Data record;
    record.embedded = d.isEmbedded;
    record.name = KPLSysString(d.fontName);
    // Any font type other than these two is refused, so fontType must be set before the call; its
    // default of 0 fails.
    if (d.fontType == 42) record.documentFontKind = 3;
    else if (d.fontType == 11) record.documentFontKind = 5;
    else fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    if (own && own->getSize() > 0) {
        auto* o = const_cast<TTOS2Table*>(own);
        if (const uint8_t* bytes = o->pack(0)) record.tableData.assign(bytes, uint32_t(o->getSize()));
    }
    // Identity-ordered fonts keep their map too: the font editor sets those
    // aside, and the writers read the glyph of each CID from it.
    if (!d.ordering.empty() && !cidToGlyph.empty() &&
        (d.ordering == "Identity" || !switchOn("ORVO_DONT_GENERATE_OTF_CIDMAP")))
        record.cidMap = IDOMFontOpenType::CCIDMap::create(KPLSysString(d.registry), KPLSysString(d.ordering),
                                                          d.supplement < 0 ? 0 : d.supplement, cidToGlyph);
    // The record holds a CID map only when the ordering is named and the glyph list is not empty.
    // ORVO_DONT_GENERATE_OTF_CIDMAP suppresses it for orderings other than Identity, and a
    // negative supplement is passed as 0.
    shared_ptr<IDOMFontOpenType> font = createInstance<IDOMFontOpenType>(factory, DOMClassID::CDOMFontOpenType, &record);
    if (!font) fail(KPL_ERR_DOM_CREATE, __LINE__);
    // The record never carried the source, so the font has none until this call.
    font->setFontSource(s);
    if (record.cidMap) font->setCIDMap(record.cidMap);
    return font;
}

}  // namespace TulnOrvo
