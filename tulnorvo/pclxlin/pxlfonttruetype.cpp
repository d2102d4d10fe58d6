// Downloaded PCL XL TrueType fonts: the header's "GT" tables kept (and made
// where a font needs them), glyph descriptions from the characters, and an
// sfnt program packaged for each version's DOM OpenType font.
#include <algorithm>

#include "domclassids.h"
#include "font_opentype.h"
#include "kplerror.h"
#include "kplstreamclasses.h"
#include "kpltempstore.h"
#include "kplxmlconst.h"
#include "otffont.h"
#include "pxlfont.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

// Turns a downloaded TrueType header and its later characters into complete OpenType programs, one
// for each version of the font. init() walks the header's segments and buildSfnt() unpacks the
// tables into m_tables, filling in those that are absent. addChar() stores glyph bytes, metrics
// and codes, and opens a new version when it would change something already in use. complete()
// packages the current state and attaches it to the newest version's DOM font. Lookups take a
// generation and pick the version and code map that hold it, so older pages keep the glyphs they
// were set with.
const char* const kPlace = "tulnorvo\\pclxlin\\pxlfont";

using KPL::Font::makeTag;

[[noreturn]] void fail(int32_t code, int line) { KPL::throwKPLError(code, kPlace, line); }
[[noreturn]] void bad(int line) { fail(KPL::KPL_ERR_FONT_PROCESSING, line); }

// Reads a big-endian value, the byte order of sfnt data. The 64-bit position keeps at + 2 from
// wrapping, so a read past the end is an error and never touches memory outside the buffer.
uint16_t get16(const KPL::CKPLBuffer& b, uint64_t at) {
    if (at + 2 > b.size()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return uint16_t(*b.at(uint32_t(at)) << 8 | *b.at(uint32_t(at + 1)));
}
uint32_t get32(const KPL::CKPLBuffer& b, uint64_t at) { return uint32_t(get16(b, at)) << 16 | get16(b, at + 2); }

template <class T>
std::unique_ptr<T> copyOf(T& table) {
    // Clones copy the packed form.
    if (!table.pack(0)) bad(__LINE__);
    // The clone still belongs to copy while its type is tested, so a failed cast frees it;
    // ownership passes to the returned pointer only after that.
    std::unique_ptr<KPL::Font::TTTable> copy = table.clone();
    T* typed = dynamic_cast<T*>(copy.get());
    if (!typed) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    (void)copy.release();
    return std::unique_ptr<T>(typed);
}

}  // namespace

// The unpacked tables shared by all versions. addChar() changes hmtx in place, and complete()
// packages copies so that a finished program no longer depends on them. extra holds tables carried
// along without being changed by characters.
struct CPxlTrueTypeFont::Tables {
    std::unique_ptr<KPL::Font::TTHeadTable> head;
    std::unique_ptr<KPL::Font::TTHheaTable> hhea;
    std::unique_ptr<KPL::Font::TTHmtxTable> hmtx;
    std::unique_ptr<KPL::Font::TTMaxpTable> maxp;
    std::unique_ptr<KPL::Font::TTOS2Table> os2;
    std::vector<std::unique_ptr<KPL::Font::TTTable>> extra;
};

// Bounds are inclusive and the first region that holds the code wins. With a region from 0x20 to
// 0x7F that gives 0x41, code 0x30 yields 0x41, while 0x90 yields the default. getGlyph() reads a
// result of 0xFFFF as no character.
uint16_t CPxlGalleyTable::lookup(uint16_t code) const {
    for (const auto& r : regions)
        if (r[0] <= code && code <= r[1]) return r[2];
    return defaultCharacter;
}

KPL::shared_ptr<CPxlTrueTypeFont> CPxlTrueTypeFont::create(const KPL::shared_ptr<ITulnOrvo>& root, int64_t generation,
                                                           const std::string& name, const KPL::CKPLBuffer& header) {
    KPL::shared_ptr<CPxlTrueTypeFont> font = KPL::makeObject<CPxlTrueTypeFont>();
    font->init(root, generation, name, header);
    return font;
}

void CPxlTrueTypeFont::init(const KPL::shared_ptr<ITulnOrvo>& root, int64_t generation, const std::string& name,
                            const KPL::CKPLBuffer& header) {
    if (!root || generation < 0) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_root = root;
    m_firstGeneration = generation;
    m_lastGeneration = -1;
    m_complete = m_visibleNotdef = false;
    m_tables = std::make_shared<Tables>();
    // The first eight bytes are fixed fields and segments start at byte 8, so a shorter header
    // cannot be read at all.
    if (header.size() < 8 || *header.at(0) != 0) bad(__LINE__);
    m_mapping = get16(header, 2);
    try {
        IBuiltInSymbolSet::create(m_symbolSet, m_mapping);
    } catch (const KPL::IKPLError& e) {
        // Only an unknown symbol set is tolerated and leaves the pointer null; other errors go on
        // to the caller.
        if (e.getErrorCode() != KPL::KPL_ERR_SYMBOL_SET_NOT_FOUND) throw;
        m_symbolSet = nullptr;
    }
    if (*header.at(4) != 1 || *header.at(5) != 0) bad(__LINE__);
    bool sawGT = false;
    uint64_t at = 8;
    // Each segment is a 2-byte id, a 4-byte size and its data. Only the id 0xFFFF ends the walk,
    // so a header without it runs into the size test and fails. Ids not handled below are skipped
    // by their size.
    for (;;) {
        if (at + 6 > header.size()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const uint16_t id = get16(header, at);
        const uint32_t size = get32(header, at + 2);
        at += 6;
        if (id == 0xFFFF) break;
        // A segment past the header is found by the reads that reach past it (error 2).
        if (id == 0x4743) {  // "GC"
            if (header.size() - at < 6 || get16(header, at) != 0) bad(__LINE__);
            auto galley = std::make_unique<CPxlGalleyTable>();
            galley->defaultCharacter = get16(header, at + 2);
            const uint32_t count = get16(header, at + 4);
            // Six bytes of fixed fields and six for each region: two regions make a size of 18.
            if (uint64_t(size) != 6 * (uint64_t(count) + 1)) bad(__LINE__);
            for (uint32_t i = 0; i < count; ++i) {
                const uint64_t r = at + 6 + 6 * uint64_t(i);
                galley->regions.push_back({get16(header, r), get16(header, r + 2), get16(header, r + 4)});
            }
            m_galley = std::move(galley);
        } else if (id == 0x4754) {  // "GT"
            buildSfnt(name, header, uint32_t(at));
            sawGT = true;
        } else if (id == 0x5654) {  // "VT"
            readVTSegment(header, uint32_t(at), size);
        }
        at += size;
    }
    if (!sawGT) bad(__LINE__);
}

void CPxlTrueTypeFont::readVTSegment(const KPL::CKPLBuffer& header, uint32_t offset, uint32_t size) {
    if (uint64_t(offset) + size > header.size() || size < 4) bad(__LINE__);
    // The last four bytes have to be the end mark. The rest is pairs of glyph indices, the upright
    // glyph and its vertical substitute; a size of 12 holds two pairs, and a repeated glyph keeps
    // its last substitute.
    if (get32(header, uint64_t(offset) + size - 4) != 0xFFFFFFFF) bad(__LINE__);
    for (uint32_t i = 0; i < (size - 4) / 4; ++i)
        m_verticalSubstitutes[get16(header, offset + 4 * uint64_t(i))] = get16(header, offset + 4 * uint64_t(i) + 2);
}

void CPxlTrueTypeFont::buildSfnt(const std::string& name, const KPL::CKPLBuffer& header, uint32_t offset) {
    Tables& t = *m_tables;
    // One GT segment a header: a second would add its tables to the first's.
    if (!m_cmapVersions.empty()) bad(__LINE__);
    if (uint64_t(offset) + 12 > header.size()) bad(__LINE__);
    const uint16_t numTables = get16(header, uint64_t(offset) + 4);
    std::map<uint32_t, uint16_t> cmap;
    bool haveName = false, havePost = false;
    // These pointers refer into the header buffer and hold only during this call, so what they
    // point at is copied into members before it returns.
    const uint8_t* rawHmtx = nullptr;
    uint32_t rawHmtxSize = 0;
    const uint8_t *rawLoca = nullptr, *rawGlyf = nullptr;
    uint32_t rawLocaSize = 0, rawGlyfSize = 0;
    for (uint32_t i = 0; i < numTables; ++i) {
        // Directory entries of 16 bytes follow the 12-byte sfnt header, so entry 2 starts 44 bytes
        // after offset.
        const uint64_t entry = uint64_t(offset) + 12 + 16 * uint64_t(i);
        if (entry + 16 > header.size()) bad(__LINE__);
        const uint32_t tag = get32(header, entry);
        const uint32_t tableOffset = get32(header, entry + 8), length = get32(header, entry + 12);
        // Table offsets count from the start of the sfnt header. The sum is made in 64 bits, as
        // three 32-bit values could wrap and pass the test.
        if (uint64_t(offset) + tableOffset + length > header.size()) bad(__LINE__);
        // A null pointer marks an empty table, which each branch below refuses.
        const uint8_t* data = length ? header.data() + offset + tableOffset : nullptr;
        if (tag == makeTag("gdir") || (tag == 0 && length == 0)) continue;
        if (tag == makeTag("cmap")) {
            KPL::Font::TTCmapTable table;
            if (!data || !table.unpack(0, data, length)) bad(__LINE__);
            cmap = table.codes;
        } else if (tag == makeTag("head")) {
            t.head = std::make_unique<KPL::Font::TTHeadTable>();
            if (!data || !t.head->unpack(0, data, length)) bad(__LINE__);
        } else if (tag == makeTag("hhea")) {
            t.hhea = std::make_unique<KPL::Font::TTHheaTable>();
            if (!data || !t.hhea->unpack(0, data, length)) bad(__LINE__);
        } else if (tag == makeTag("hmtx")) {
            if (!data) bad(__LINE__);
            rawHmtx = data;
            rawHmtxSize = length;
        } else if (tag == makeTag("maxp")) {
            t.maxp = std::make_unique<KPL::Font::TTMaxpTable>();
            if (!data || !t.maxp->unpack(0, data, length)) bad(__LINE__);
        } else if (tag == makeTag("OS/2")) {
            t.os2 = std::make_unique<KPL::Font::TTOS2Table>();
            if (!data || !t.os2->unpack(0, data, length)) bad(__LINE__);
        } else if (tag == makeTag("loca") || tag == makeTag("glyf")) {
            if (!data) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            (tag == makeTag("loca") ? rawLoca : rawGlyf) = data;
            (tag == makeTag("loca") ? rawLocaSize : rawGlyfSize) = length;
        } else {
            auto blob = std::make_unique<KPL::Font::TTBlobTable>(tag, length);
            if (!data || !blob->unpack(0, data, length)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            haveName = haveName || tag == makeTag("name");
            havePost = havePost || tag == makeTag("post");
            t.extra.push_back(std::move(blob));
        }
    }
    // head gives the units per em and the box, maxp the number of glyphs; the defaults and limits
    // below build on both, so neither can be made up.
    if (!t.head || !t.maxp) bad(__LINE__);
    const uint16_t N = t.maxp->numGlyphs;
    if (cmap.empty()) cmap[0] = 0;
    if (!t.hhea) {
        rawHmtx = nullptr;
        // A font that brings outlines must bring its own hhea. Without outlines the line metrics
        // can be taken from the head box, and the glyphs come later through addChar().
        if (rawGlyf || rawLoca) bad(__LINE__);
        t.hhea = std::make_unique<KPL::Font::TTHheaTable>();
        t.hhea->version = 0x00010000;
        t.hhea->ascender = t.head->yMax;
        t.hhea->descender = t.head->yMin;
        t.hhea->xMaxExtent = t.head->xMax;
        t.hhea->numberOfHMetrics = N;
    }
    if (!haveName) {
        std::string text = name;
        size_t at = 0;
        uint32_t code = 0;
        bool valid = true;
        while (valid && at < text.size()) valid = nextCodePointOf(text, at, code);
        if (!valid) text = "Unnamed Font";
        if (text.size() > 127) text.resize(127);
        auto table = std::make_unique<KPL::Font::TTNameTable>();
        // Entry i becomes name record i + 1, so the order follows the sfnt name IDs: family,
        // subfamily, unique identifier, full name, version and PostScript name.
        const std::string strings[6] = {text, "Regular", "PCL/XL Font - " + text, text + "Regular", "1.0", text};
        for (uint16_t id = 1; id <= 6; ++id) table->addNameRecords(id, strings[id - 1]);
        t.extra.push_back(std::move(table));
    }
    // Horizontal metrics: as many long metrics as glyphs.
    if (rawHmtx) {
        const uint32_t n = t.hhea->numberOfHMetrics;
        // A font with glyphs needs at least one long metric.
        if (n == 0 && N > 0) bad(__LINE__);
        // The table holds full metrics first and then bare bearings for the remaining glyphs. For
        // 5 glyphs and 2 full metrics that is 2 * 4 + 3 * 2 = 14 bytes.
        const uint32_t longs = std::min<uint32_t>(n, N), bearings = N > n ? N - n : 0;
        if (uint64_t(longs) * 4 + uint64_t(bearings) * 2 > rawHmtxSize) bad(__LINE__);
        KPL::Font::TTHmtxTable read(longs, bearings);
        if (!read.unpack(0, rawHmtx, uint32_t(uint64_t(longs) * 4 + uint64_t(bearings) * 2))) bad(__LINE__);
        // Every glyph gets its own advance so that addChar() can change one without moving others.
        // Continuing that case, glyph 4 takes the advance of metric 1, the last full one, and the
        // bearing at index 2.
        t.hmtx = std::make_unique<KPL::Font::TTHmtxTable>(N, 0);
        for (uint32_t i = 0; i < N; ++i) {
            if (i < longs) {
                t.hmtx->metrics[i] = read.metrics[i];
            } else {
                t.hmtx->metrics[i].advance = read.metrics[longs - 1].advance;
                t.hmtx->metrics[i].bearing = read.bearings[i - longs];
            }
        }
        // The count in hhea has to follow the expanded table, since advanceOf() and readers of the
        // packaged font go by it.
        if (n < N) t.hhea->numberOfHMetrics = N;
    } else {
        // Outlines need metrics from the header. Without outlines the table starts with an entry
        // for each glyph, and addChar() writes those of characters that carry metrics.
        if (rawGlyf || rawLoca) bad(__LINE__);
        t.hmtx = std::make_unique<KPL::Font::TTHmtxTable>(N, 0);
        t.hhea->numberOfHMetrics = N;
    }
    KPL::Font::TTCmapTable ranges;
    ranges.codes = cmap;
    if (t.os2) {
        m_os2FromFont = true;
    } else {
        m_os2FromFont = false;
        // Values are derived from the em by integer division: an em of 1000 gives subscript sizes
        // of 200, a superscript offset of 800 and a strikeout thickness of 100.
        auto& o = *(t.os2 = std::make_unique<KPL::Font::TTOS2Table>());
        const int32_t E = t.head->unitsPerEm;
        o.version = 3;
        o.usWeightClass = 400;
        o.usWidthClass = 100;
        o.fsType = 8;
        o.ySubscriptXSize = o.ySubscriptYSize = o.ySubscriptYOffset = int16_t(E / 5);
        o.ySuperscriptXSize = o.ySuperscriptYSize = int16_t(E / 5);
        o.ySuperscriptYOffset = int16_t(4 * E / 5);
        o.yStrikeoutSize = int16_t(E / 10);
        o.yStrikeoutPosition = int16_t(E / 5);
        ranges.computeUnicodeRanges(o.ulUnicodeRange1, o.ulUnicodeRange2, o.ulUnicodeRange3, o.ulUnicodeRange4);
        o.fsSelection = 0x40;
        o.sTypoAscender = t.hhea->ascender;
        o.sTypoDescender = t.hhea->descender;
        o.usWinAscent = uint16_t(o.sTypoAscender);
        // The Windows descent is a distance below the baseline, so a yMin of -200 becomes 200 and
        // a box wholly above the baseline gives 0.
        o.usWinDescent = t.head->yMin <= 0 ? uint16_t(-t.head->yMin) : 0;
        ranges.computeCodePageRanges(o.ulCodePageRange1, o.ulCodePageRange2);
        o.sxHeight = int16_t(E / 2);
        o.sCapHeight = int16_t(3 * E / 2);
        o.usBreakChar = 32;
    }
    if (!havePost) {
        auto post = std::make_unique<KPL::Font::TTPostTable>(m_root.get());
        // Version 3 of the post table carries no glyph names, so none have to be invented.
        post->version = KPL::Font::TTPostTable::kVersion3;
        post->underlineThickness = 1;
        t.extra.push_back(std::move(post));
    }
    // The version must exist before the glyph loop, which records definitions in the newest one.
    // As it is the first, startVersion() has nothing to complete and does not need the code map
    // set further down.
    startVersion(m_firstGeneration);
    if (rawGlyf && rawLoca) {
        // Offsets checked whole before any glyph is taken: N + 1 of them, never decreasing, within glyf.
        const bool shortOffsets = t.head->indexToLocFormat == 0;
        // There is one more offset than glyphs, since the last one ends the last glyph. Ten glyphs
        // take 22 bytes in the short form and 44 in the long one.
        const uint64_t need = (uint64_t(N) + 1) * (shortOffsets ? 2 : 4);
        if (need > rawLocaSize) bad(__LINE__);
        const auto offsetOf = [&](uint32_t i) -> uint64_t {
            const uint8_t* p = rawLoca + (shortOffsets ? 2 : 4) * uint64_t(i);
            // The short form stores half the byte offset, so a stored 50 means byte 100.
            return shortOffsets ? uint64_t(p[0] << 8 | p[1]) * 2
                                : uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3];
        };
        for (uint32_t i = 0; i < N; ++i)
            if (offsetOf(i + 1) < offsetOf(i) || offsetOf(i + 1) > rawGlyfSize) bad(__LINE__);
        for (uint32_t i = 0; i < N; ++i) {
            const uint64_t from = offsetOf(i), to = offsetOf(i + 1);
            // Equal offsets mean a glyph without data. It gets no definition, so getGlyph() treats
            // it as absent until a character supplies it.
            if (to == from) continue;
            m_glyphData[uint16_t(i)].assign(rawGlyf + from, rawGlyf + to);
            m_versions.back().definitions[uint16_t(i)] = m_firstGeneration;
        }
    }
    startCmapVersion(m_firstGeneration);
    if (m_cmapVersions.back().codes) bad(__LINE__);
    // The first code map version starts with no map, and addChar(), getGlyph() and complete()
    // refuse to work until this one is set.
    m_cmapVersions.back().codes = std::make_shared<std::map<uint32_t, uint16_t>>(std::move(cmap));
}

// An outline font has no fixed resolution to report, so the call is an error.
double CPxlTrueTypeFont::getResolution(int64_t) const { bad(__LINE__); }

void CPxlTrueTypeFont::startVersion(int64_t g) {
    if (!m_versions.empty()) {
        // The old version has to be packaged before a new one is appended and before the caller
        // overwrites glyph data, because complete() works on the newest version and the current
        // tables.
        complete();
        if (m_versions.back().last == -1) m_versions.back().last = g - 1;
    }
    Version v;
    v.first = g;
    // Definitions carry over with the generations that made them, so the new version still knows
    // its earlier glyphs and isCharDefinedAt() can tell them from new ones.
    if (!m_versions.empty()) v.definitions = m_versions.back().definitions;
    // The DOM font exists from the start and gets its program later from complete(), so
    // getDOMFont() can hand it out while characters still arrive.
    v.font = createDOMFont();
    m_versions.push_back(std::move(v));
    m_complete = false;
}

KPL::shared_ptr<KPL::IDOMFontOpenType> CPxlTrueTypeFont::createDOMFont() {
    KPL::IDOMFontOpenType::Data record;
    record.documentFontKind = 6;
    KPL::shared_ptr<KPL::IDOMFontOpenType> font =
        KPL::createInstance<KPL::IDOMFontOpenType>(m_root.get(), KPL::DOMClassID::CDOMFontOpenType, &record);
    if (!font) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return font;
}

// A generation that no version covers is an error, so callers never get a null result. The
// returned reference points into m_versions and must not be kept over a call that adds a version.
CPxlTrueTypeFont::Version& CPxlTrueTypeFont::getVersion(int64_t g) {
    for (Version& v : m_versions)
        if (v.holds(g)) return v;
    fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
}

void CPxlTrueTypeFont::startCmapVersion(int64_t g) {
    CmapVersion v;
    v.first = g;
    if (!m_cmapVersions.empty()) {
        CmapVersion& last = m_cmapVersions.back();
        if (last.last == -1) last.last = g - 1;
        // The map is copied in full, not shared, so codes remapped from generation g on leave
        // lookups for older generations unchanged.
        if (last.codes) v.codes = std::make_shared<std::map<uint32_t, uint16_t>>(*last.codes);
    }
    m_cmapVersions.push_back(std::move(v));
}

CPxlTrueTypeFont::CmapVersion& CPxlTrueTypeFont::getCmapVersion(int64_t g) {
    for (CmapVersion& v : m_cmapVersions)
        if (v.holds(g)) return v;
    fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
}

KPL::shared_ptr<KPL::IDOMFont> CPxlTrueTypeFont::getDOMFont(int64_t g, int32_t& faceIndex) {
    // A last generation of -1 means the font is still open and later generations are accepted.
    if (!(m_firstGeneration <= g && (m_lastGeneration == -1 || g <= m_lastGeneration)))
        fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    faceIndex = 0;
    return getVersion(g).font;
}

KPL::shared_ptr<KPL::IInputStream> CPxlTrueTypeFont::getProgram(int64_t g) {
    KPL::shared_ptr<KPL::IRAInputStream> program = getVersion(g).program;
    // No program exists for a version until complete() has packaged it.
    if (!program) return nullptr;
    return KPL::IRAInputStream::createShared(m_root.get(), program);
}

bool CPxlTrueTypeFont::isCharDefinedAt(int64_t g) {
    if (!(m_firstGeneration <= g && (m_lastGeneration == -1 || g <= m_lastGeneration))) return false;
    // Looks for a definition made exactly at g; glyphs carried over from earlier generations have
    // smaller numbers and do not count.
    for (const auto& [glyph, at] : getVersion(g).definitions)
        if (at == g) return true;
    return false;
}

void CPxlTrueTypeFont::remove(int64_t g) {
    if (m_versions.empty()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_lastGeneration = g - 1;
    // The newest version is packaged before it is closed, so the font stays usable for generations
    // up to g - 1.
    complete();
    if (m_versions.back().last == -1) m_versions.back().last = g - 1;
}

void CPxlTrueTypeFont::addChar(int64_t g, uint32_t code, const KPL::CKPLBuffer& data) {
    if (data.empty()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (*data.at(0) != 1) bad(__LINE__);
    const uint8_t charClass = *data.at(1);
    if (charClass > 2) bad(__LINE__);
    // The glyph index is in the last two bytes of the character header, whatever the class: at 4,
    // 8 or 10. Classes 1 and 2 also carry bearing and advance at 4 and 6.
    const uint32_t headerSize = charClass == 0 ? 6 : charClass == 1 ? 10 : 12;
    const uint16_t glyph = get16(data, headerSize - 2);
    int16_t bearing = 0;
    uint16_t advance = 0;
    if (charClass > 0) {
        bearing = int16_t(get16(data, 4));
        advance = get16(data, 6);
    }
    Tables& t = *m_tables;
    // The glyph count comes from the header and does not grow, as loca, hmtx and maxp all depend
    // on it.
    if (glyph >= t.maxp->numGlyphs) bad(__LINE__);
    if (m_cmapVersions.empty() || !m_cmapVersions.back().codes) bad(__LINE__);
    // A code that is already mapped needs a new font version and a new code map. A glyph that is
    // replaced, or a version already packaged, needs only a new font version. Otherwise the
    // character joins the open version. This has to precede any change to the stored glyphs or
    // metrics.
    if (m_cmapVersions.back().codes->count(code)) {
        startVersion(g);
        startCmapVersion(g);
    } else if (m_glyphData.count(glyph) || m_complete) {
        startVersion(g);
    }
    const uint16_t declared = get16(data, 2);
    if (declared < headerSize - 2) bad(__LINE__);
    // The declared length counts from byte 2, so the rest of the character header is taken off.
    // For class 0 a declared 34 leaves 30 bytes of glyph data, starting at byte 6.
    const uint32_t length = declared - (headerSize - 2);
    if (uint64_t(headerSize) + length > data.size()) bad(__LINE__);
    std::vector<uint8_t>& bytes = m_glyphData[glyph];
    bytes.assign(data.data() + headerSize, data.data() + headerSize + length);
    if (glyph == 0 && length > 0) {
        m_visibleNotdef = true;
        if (length < 10) bad(__LINE__);
        // A glyf entry begins with its contour count in two bytes; zero means nothing is drawn for
        // glyph 0. hasAllGlyphs() uses the flag to decide whether missing characters would show.
        if (bytes[0] == 0 && bytes[1] == 0) m_visibleNotdef = false;
    }
    m_versions.back().definitions[glyph] = g;
    // Class 0 characters carry no metrics and keep those already in the table.
    if (charClass > 0 && glyph < t.hmtx->metrics.size()) t.hmtx->metrics[glyph] = {advance, bearing};
    // Code 0xFFFF and codes with the top bit set store a glyph without mapping it; such a glyph
    // can still be reached as a vertical substitute.
    if (code != 0xFFFF && int32_t(code) >= 0) (*m_cmapVersions.back().codes)[code] = glyph;
}

void CPxlTrueTypeFont::complete() {
    // Repeated calls are cheap until startVersion() clears the flag. A character that comes after
    // packaging makes addChar() open a new version, so a finished program is not rebuilt.
    if (m_complete) return;
    Tables& t = *m_tables;
    if (m_cmapVersions.empty() || !m_cmapVersions.back().codes || !t.head || !t.hhea || !t.hmtx || !t.maxp || !t.os2)
        bad(__LINE__);
    // The loca table built below has 4-byte offsets, and head must say so before it is copied.
    // buildSfnt() has by then read the header's own loca in its original format.
    t.head->indexToLocFormat = 1;
    const uint16_t N = t.maxp->numGlyphs;
    KPL::COTFPackager packager;
    auto cmap = std::make_unique<KPL::Font::TTCmapTable>();
    // The map is copied, as later characters may still add codes to the current one.
    cmap->codes = *m_cmapVersions.back().codes;
    // A table has to be packed before the packager gets it, which takes over ownership.
    const auto add = [&](std::unique_ptr<KPL::Font::TTTable> table) {
        if (!table->pack(0)) bad(__LINE__);
        packager.addTable(std::move(table));
    };
    add(std::move(cmap));
    add(copyOf(*t.head));
    add(copyOf(*t.hhea));
    add(copyOf(*t.hmtx));
    add(copyOf(*t.maxp));
    for (const auto& table : t.extra) {
        if (!table->pack(0)) bad(__LINE__);
        add(table->clone());
    }
    auto loca = std::make_unique<KPL::Font::TTLocaTable>(N, 1);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < N; ++i) {
        loca->offsets[i] = uint32_t(sum);
        auto it = m_glyphData.find(uint16_t(i));
        // Each glyph starts on a 4-byte boundary, so 13 bytes take up 16. A glyph without data
        // adds nothing and gets equal offsets, the sfnt way to mark it empty.
        if (it != m_glyphData.end()) sum += (it->second.size() + 3) & ~size_t(3);
        if (sum > 0x7FFFFFFF) bad(__LINE__);
    }
    loca->offsets[N] = uint32_t(sum);
    // Without any outlines the table still gets 10 bytes, so it is not empty.
    auto glyf = std::make_unique<KPL::Font::TTBlobTable>(makeTag("glyf"), uint32_t(sum ? sum : 10));
    for (const auto& [glyph, bytes] : m_glyphData)
        if (glyph < N && !bytes.empty()) std::copy(bytes.begin(), bytes.end(), glyf->data() + loca->offsets[glyph]);
    add(std::move(glyf));
    add(std::move(loca));
    auto os2 = copyOf(*t.os2);
    // Character ranges are worked out again from the present code map, even for an OS/2 table that
    // came with the font, since codes may have been added since the header. Only the copy changes.
    KPL::Font::TTCmapTable ranges;
    ranges.codes = *m_cmapVersions.back().codes;
    ranges.computeUnicodeRanges(os2->ulUnicodeRange1, os2->ulUnicodeRange2, os2->ulUnicodeRange3,
                                os2->ulUnicodeRange4);
    ranges.computeCodePageRanges(os2->ulCodePageRange1, os2->ulCodePageRange2);
    uint64_t advances = 0, count = 0;
    // Zero advances are left out of the average: 0, 500 and 700 give 600. With no advance at all
    // the old value stays.
    for (const auto& m : t.hmtx->metrics)
        if (m.advance) advances += m.advance, ++count;
    if (count) os2->xAvgCharWidth = int16_t(advances / count);
    add(std::move(os2));

    KPL::shared_ptr<KPL::IKPLTempStore> store = m_root->getTempStore();
    if (!store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<KPL::IKPLTempStoreObject> temp = store->createTempObject();
    if (!temp) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    KPL::shared_ptr<KPL::IRAOutputStream> writer = temp->createWriter();
    if (!writer) fail(KPL::KPL_ERR_IO, __LINE__);
    writer->open();
    packager.write(writer);
    writer->close();
    KPL::shared_ptr<KPL::IRAInputStream> reader = temp->createReader();
    if (!reader) fail(KPL::KPL_ERR_IO, __LINE__);
    // Opened only to learn the length, then closed again before the stream is handed to the font
    // source.
    reader->open();
    const int64_t length = reader->getLength();
    reader->close();
    KPL::IDOMFontSourceFromStream::Data record;
    record.stream = KPL::shared_ptr<KPL::IInputStream>(reader.get());
    record.length = length > 0 ? uint64_t(length) : 0;
    KPL::shared_ptr<KPL::IDOMFontSourceFromStream> source = KPL::createInstance<KPL::IDOMFontSourceFromStream>(
        m_root.get(), KPL::DOMClassID::CDOMFontSourceFromStream, &record);
    if (!source) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    // The source goes into the DOM font made by startVersion(), so holders of that font get the
    // program without asking for it again.
    m_versions.back().font->setFontSource(source);
    m_versions.back().program = reader;
    m_complete = true;
}

// The index must lie within both the hhea count and the metrics; anything else is an error, not a
// default width.
uint16_t CPxlTrueTypeFont::advanceOf(int32_t glyph) const {
    const Tables& t = *m_tables;
    if (!t.head || !t.hhea || !t.hmtx || glyph < 0 || glyph >= int32_t(t.hhea->numberOfHMetrics) ||
        size_t(glyph) >= t.hmtx->metrics.size())
        bad(__LINE__);
    return t.hmtx->metrics[size_t(glyph)].advance;
}

// subMode 1 asks for vertical substitutes; writingMode comes in as 1 where a
// full-width glyph may be set sideways and goes out 0 for any other glyph.
void CPxlTrueTypeFont::getGlyph(int64_t g, uint16_t c, KPL::U32String& unicode, int32_t& glyph, bool& indexRequired,
                                uint32_t subMode, int32_t& writingMode) {
    glyph = -1;
    indexRequired = true;
    const CmapVersion& cv = getCmapVersion(g);
    if (!cv.codes) bad(__LINE__);
    const auto mapped = [&](uint32_t k, int32_t& out) {
        auto it = cv.codes->find(k);
        if (it == cv.codes->end()) return false;
        out = it->second;
        return true;
    };
    uint16_t k = c;
    if (!mapped(c, glyph)) {
        if (m_galley) k = m_galley->lookup(c);
        // The code itself is tried first and the galley table only when it has no glyph. A galley
        // result of 0xFFFF, or one that is not mapped either, leaves the glyph at -1 and so ends
        // as a space.
        if (k == 0xFFFF || !mapped(k, glyph)) glyph = -1;
    }
    if (glyph < 0) {
        unicode = KPL::U32String(1, U' ');
        glyph = 0;
        return;
    }
    bool vertical = subMode == 1;
    if (vertical) {
        if (auto it = m_verticalSubstitutes.find(uint16_t(glyph)); it != m_verticalSubstitutes.end()) {
            glyph = it->second;
        } else {
            // Without a substitute the upright glyph is used, and the flag is cleared so that the
            // index may still be left out at the end.
            vertical = false;
        }
    }
    const Version& v = getVersion(g);
    auto defined = v.definitions.find(uint16_t(glyph));
    // A code may be mapped before its glyph exists for this generation. If a version starts at 3
    // and a glyph arrives at 5, a lookup for 4 finds 5 > 4 and treats the glyph as absent.
    if (defined == v.definitions.end() || defined->second > g) {
        glyph = -1;
        if (m_galley) {
            k = m_galley->lookup(k);
            if (k != 0xFFFF && mapped(k, glyph)) vertical = false;
        }
        if (glyph < 0) {
            unicode = KPL::U32String(1, U' ');
            glyph = 0;
            return;
        }
    }
    // A lone surrogate is no valid code point, so the text becomes a space while the glyph index
    // found stays in use.
    if (c >= 0xD800 && c <= 0xDFFF) {
        unicode = KPL::U32String(1, U' ');
        return;
    }
    unicode = KPL::U32String(1, char32_t(c));
    // The index can be dropped only when the text alone leads to the same glyph: no vertical
    // substitute, no galley replacement, and a character XML text can hold.
    if (!vertical && k == c && KPL::isXmlTextChar(c)) indexRequired = false;
    // A glyph counts as full width when its advance equals the em: with an em of 1000, an advance
    // of 500 resets the mode to 0.
    if (writingMode == 1 && advanceOf(glyph) != m_tables->head->unitsPerEm) writingMode = 0;
}

bool CPxlTrueTypeFont::getVerticalOffset(uint16_t, int32_t glyph, uint32_t, int32_t writingMode, double& u,
                                         double& v) {
    u = v = 0;
    if (writingMode != 1) return false;
    const Tables& t = *m_tables;
    const uint16_t advance = advanceOf(glyph);
    if (!t.os2 || t.head->unitsPerEm == 0) bad(__LINE__);
    // The result is in hundredths of the em. An advance of 1000, a descender of -200 and an em of
    // 1000 give (500 - 200) * 100 / 1000 = 30; u stays 0.
    v = double(float((advance * 0.5f + float(t.os2->sTypoDescender)) * 100.0f / float(t.head->unitsPerEm)));
    return true;
}

bool CPxlTrueTypeFont::hasAllGlyphs(int64_t g, const KPL::shared_ptr<IBuiltInSymbolSet>& set,
                                    const std::vector<uint32_t>& codes, uint32_t subMode) {
    // Without a visible glyph 0, or with a galley table to supply replacements, the answer is true
    // and no code is looked at.
    if (!m_visibleNotdef || m_galley) return true;
    const CmapVersion& cv = getCmapVersion(g);
    if (!cv.codes) bad(__LINE__);
    const Version& version = getVersion(g);
    for (uint32_t code : codes) {
        if (code > 0xFFFF) fail(KPL::KPL_ERR_OUT_OF_BOUNDS, __LINE__);
        const uint16_t m = mapCharCode(set, uint16_t(code));
        auto it = cv.codes->find(m);
        // 0xFFFF stands for no glyph. It cannot be a defined one, as indices stay below a 16-bit
        // glyph count.
        uint16_t glyph = it == cv.codes->end() ? 0xFFFF : it->second;
        if (subMode == 1)
            if (auto sub = m_verticalSubstitutes.find(glyph); sub != m_verticalSubstitutes.end()) glyph = sub->second;
        auto defined = version.definitions.find(glyph);
        // The same test as in getGlyph(): a glyph defined only after g is missing for g. One
        // missing glyph settles the answer, while an empty list of codes gives true.
        if (defined == version.definitions.end() || defined->second > g) return false;
    }
    return true;
}

}  // namespace TulnOrvo
