// Downloaded TrueType fonts (see orvofonttruetype.h).
#include "orvofonttruetype.h"

#include <algorithm>
#include <cstring>

#include "domclassids.h"
#include "domfont.h"
#include "font_opentype.h"
#include "kplerror.h"
#include "kplstream.h"
#include "kpltempstore.h"
#include "orvofonttype3.h"
#include "otffont.h"

namespace TulnOrvo {

namespace {

// Turns a downloaded font header and the glyphs sent after it into an OpenType program behind a
// DOM font. init reads the header's fixed fields and segments, and readGlobalTables keeps the
// tables it carries and fills in the ones it lacks. Characters then change only the glyph store
// and the code map, which the mapping, width and bounds queries read directly. finalise builds
// glyf, loca and cmap from that state and gives the DOM font its source. Once a program is built,
// the next glyph change goes through renew, so the old DOM font keeps its program and later text
// gets a new one.
const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvofonttruetype";

// Raises the font processing error for a malformed font; the line number passed in tells which
// check failed. Reads past the end through Bytes raise the undefined error instead.
[[noreturn]] void refuse(int line) { KPL::throwKPLError(KPL::KPL_ERR_FONT_PROCESSING, kPlace, line); }

// Big-endian reads over borrowed memory, each checked against the size, so the parsers can follow
// offsets taken from the data without testing them first.
struct Bytes {
    const uint8_t* data;
    size_t size;
    void need(size_t end) const {
        // An end of 0 can only come from an offset that wrapped round, so it is refused like one
        // past the size.
        if (end > size || end < 1) KPL_THROW(KPL::KPL_ERR_UNDEFINED, "common\\export\\kplbuffer");
    }
    uint8_t u8(size_t at) const {
        need(at + 1);
        return data[at];
    }
    uint32_t u16(size_t at) const {
        need(at + 2);
        return uint32_t(data[at]) << 8 | data[at + 1];
    }
    uint32_t u32(size_t at) const { return u16(at) << 16 | u16(at + 2); }
};

// The same big-endian read for a stored table, but a short table counts as a font defect and goes
// to refuse.
uint32_t get16(const std::vector<uint8_t>& t, size_t at) {
    if (at + 2 > t.size()) refuse(__LINE__);
    return uint32_t(t[at]) << 8 | t[at + 1];
}

void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}

uint32_t checksum(const std::vector<uint8_t>& t) {
    uint32_t sum = 0;
    for (size_t i = 0; i < t.size(); i += 4) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4; ++k) word = word << 8 | (i + k < t.size() ? t[i + k] : 0);
        sum += word;
    }
    return sum;
}

// A name table of Macintosh Roman and Windows Unicode records: family,
// "Regular", unique, full and PostScript names.
std::vector<uint8_t> nameTable(std::string family) {
    size_t at = 0;
    uint32_t code = 0;
    bool valid = !family.empty();
    while (valid && at < family.size()) valid = nextCodePointOf(family, at, code);
    // An empty name, or one that nextCodePointOf rejects anywhere along its length, is replaced
    // whole rather than repaired.
    if (!valid) family = "Unnamed Font";
    if (family.size() > 127) family.resize(127);
    const std::string names[] = {family, "Regular", "PCL/XL Font - " + family, family + "Regular", "1.0", family};
    KPL::Font::TTNameTable table;
    // The name ID is the position in the array plus one, so the order of the strings above
    // matters: ID 5 is the version "1.0" and ID 6 the PostScript name.
    for (uint16_t id = 1; id <= 6; ++id) table.addNameRecords(id, names[id - 1]);
    const uint8_t* bytes = table.pack(0);
    if (!bytes || table.getSize() <= 0) refuse(__LINE__);
    return std::vector<uint8_t>(bytes, bytes + table.getSize());
}

// Copies the packed bytes out, because the pointer from pack belongs to the table object, which is
// often a local of the caller.
template <class T>
std::vector<uint8_t> packed(T& table) {
    const uint8_t* bytes = table.pack(0);
    if (!bytes || table.getSize() <= 0) refuse(__LINE__);
    return std::vector<uint8_t>(bytes, bytes + table.getSize());
}

// A version 3 post table, which carries no glyph names: 32 bytes with italic angle and underline
// position 0, underline thickness 1 and the five remaining long fields 0.
std::vector<uint8_t> postTable() {
    std::vector<uint8_t> out;
    put32(out, 0x00030000);
    put32(out, 0);
    put16(out, 0);
    put16(out, 1);
    for (int i = 0; i < 5; ++i) put32(out, 0);
    return out;
}

// The characters XML 1.0 allows in text, up to 0xFFFD. Control codes other than tab, line feed and
// carriage return fall outside, so mapVerticalCharacter leaves them marked approximate.
bool xmlTextChar(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD);
}

}  // namespace

// A negative serial is a bad argument here, like an empty header. The session is fetched before
// init, and an error from a malformed header leaves no font behind.
KPL::shared_ptr<CPcl5TrueTypeFont> CPcl5TrueTypeFont::create(KPL::IKPLClassFactory* factory, const uint8_t* header,
                                                             size_t size, int32_t serial) {
    if (!factory || !header || size == 0 || serial < 0) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    KPL::shared_ptr<CPcl5TrueTypeFont> font = KPL::makeObject<CPcl5TrueTypeFont>();
    font->m_factory = factory;
    font->m_session = pcl5SoftFontSession(factory, kPlace);
    font->m_serial = serial;
    font->init(header, size);
    return font;
}

void CPcl5TrueTypeFont::init(const uint8_t* header, size_t size) {
    const Bytes b{header, size};
    // The fixed fields read below end at byte 71, so a shorter header cannot be a font of this
    // kind.
    if (size < 72) refuse(__LINE__);
    const uint8_t format = b.u8(2);
    if ((format != 15 && format != 16) || b.u8(70) != 1 || b.u8(71) != 0) refuse(__LINE__);
    m_fontType = b.u8(3);
    // Style and typeface are each split over two separate bytes: the high part of the style is
    // byte 4 and the low part byte 23, while the typeface has its high part in byte 26 and its low
    // part in byte 25.
    m_style = uint16_t(b.u8(4) << 8 | b.u8(23));
    m_fixedPitch = b.u8(13) == 0;
    m_symbolSet = uint16_t(b.u16(14));
    m_pitch = uint16_t(b.u16(16));
    m_strokeWeight = int8_t(b.u8(24));
    m_typeface = uint16_t(b.u8(26) << 8 | b.u8(25));
    m_fontNumber = b.u32(44);
    // The name takes up to 16 bytes and ends early at a zero byte. It later feeds nameTable when
    // the font brings no name table of its own.
    for (size_t k = 48; k < 64 && header[k]; ++k) m_name.push_back(char(header[k]));
    m_underlinePosition = int16_t(b.u16(66));
    m_underlineThickness = uint16_t(b.u16(68));
    try {
        IBuiltInSymbolSet::create(m_symbolSetObject, m_symbolSet);
    } catch (const KPL::CKPLError& e) {
        // Error 126 is tolerated: the font keeps its symbol-set number and has no resident set
        // object. Other errors end the download.
        if (e.getErrorCode() != 126) throw;
        m_symbolSetObject = nullptr;
    }
    bool global = false;
    // The first word is the length of the fixed part, so the segments start there and not at a
    // constant offset.
    size_t at = b.u16(0);
    for (;;) {
        const uint32_t id = b.u16(at);
        // Format 15 has a two-byte segment length and format 16 a four-byte one, which makes the
        // segment header 4 or 6 bytes. The closing 0xFFFF segment needs its length field present
        // too, though its value is not looked at.
        const uint32_t length = format == 15 ? b.u16(at + 2) : b.u32(at + 2);
        at += format == 15 ? 4 : 6;
        if (id == 0xFFFF) break;
        if (length > size - std::min(at, size)) {
            // Enhancement and rotation data past the header are refused as the font's own defects.
            if (id == 0x4345 || id == 0x5652) refuse(__LINE__);
            KPL_THROW(KPL::KPL_ERR_UNDEFINED, "common\\export\\kplbuffer");
        }
        const Bytes seg{header + at, length};
        switch (id) {
            case 0x4343:  // CC: eight bytes whatever the size says
                // Read through the whole header rather than the segment, so a wrong length does
                // not stop it; the step to the next segment still uses the stated length.
                m_complement = uint64_t(b.u32(at)) << 32 | b.u32(at + 4);
                break;
            case 0x4345:  // CE
                if (length != 8) refuse(__LINE__);
                m_enhancement = true;
                m_weightMask = uint16_t(seg.u16(4));
                break;
            case 0x4743: {  // GC
                if (length < 6 || seg.u16(0) != 0) refuse(__LINE__);
                const uint32_t n = seg.u16(4);
                // Six bytes of lead and six for each region, so two regions need exactly (2 + 1) *
                // 6 = 18 bytes.
                if (length != (n + 1) * 6) refuse(__LINE__);
                Galley g;
                g.defaultCharacter = uint16_t(seg.u16(2));
                for (uint32_t k = 0; k < n; ++k)
                    g.regions.push_back({uint16_t(seg.u16(6 + 6 * k)), uint16_t(seg.u16(8 + 6 * k)),
                                         uint16_t(seg.u16(10 + 6 * k))});
                m_galley = g;
                break;
            }
            case 0x4754:  // GT
                // Table offsets count from the segment data; tables lie anywhere before the header's end.
                readGlobalTables(header + at, size - at);
                global = true;
                break;
            case 0x5652:  // VR
                if (length != 4 || seg.u16(0) != 0) refuse(__LINE__);
                m_verticalRotation = int16_t(seg.u16(2));
                break;
            case 0x5654:  // VT
                // The list of glyph and vertical substitute pairs must end in 0xFFFFFFFF. A length
                // of 12 therefore holds (12 - 4) / 4 = 2 pairs.
                if (length < 4 || seg.u32(length - 4) != 0xFFFFFFFF) refuse(__LINE__);
                for (uint32_t k = 0; k < (length - 4) / 4; ++k)
                    m_vertical[uint16_t(seg.u16(4 * k))] = uint16_t(seg.u16(4 * k + 2));
                break;
            default: break;
        }
        at += length;
    }
    // Without the global tables there is no em size, no metrics and no glyph count, so nothing
    // later could work.
    if (!global) refuse(__LINE__);
    // Without a VR value turned glyphs sit by the typographic descender.
    if (m_verticalRotation == 0) m_verticalRotation = m_typoDescender;
    // Comes last, once the whole header has been accepted.
    freshDOMFont();
}

// Reads the table directory: the count at byte 4, then from byte 12 entries of 16 bytes with tag,
// checksum, offset and length. The directory's checksums are not compared.
void CPcl5TrueTypeFont::readGlobalTables(const uint8_t* data, size_t size) {
    if (size < 12) refuse(__LINE__);
    const Bytes b{data, size};
    const uint32_t count = b.u16(4);
    bool haveCmap = false;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t entry = 12 + size_t(i) * 16;
        if (entry + 16 > size) refuse(__LINE__);
        const std::string tag(reinterpret_cast<const char*>(data + entry), 4);
        const uint32_t offset = b.u32(entry + 8), length = b.u32(entry + 12);
        // The offset is tested first so that the subtraction cannot wrap; adding offset and length
        // instead could overflow where size_t has 32 bits.
        if (offset > size || length > size - offset) refuse(__LINE__);
        // The outlines arrive with the characters, and finalise builds glyf and loca from those,
        // so the header's own versions are not kept.
        if (tag == "loca" || tag == "glyf" || tag == "gdir") continue;
        const uint8_t* bytes = data + offset;
        if (tag == "cmap") {
            // The font's own character map: the codes its characters are printed by.
            KPL::Font::TTCmapTable cmap;
            if (length == 0 || !cmap.unpack(0, bytes, length)) refuse(__LINE__);
            m_characters.clear();
            // Codes are 16 bits throughout this class, so entries above 0xFFFF are dropped. The
            // table itself is not kept, since finalise writes a new cmap from this map.
            for (const auto& [code, glyph] : cmap.codes)
                if (code <= 0xFFFF) m_characters[uint16_t(code)] = glyph;
            haveCmap = true;
            continue;
        }
        bool unpacked = true;
        // These four tables are unpacked only to check them; the raw bytes are what is stored.
        // Tables with other tags are stored unchecked.
        if (tag == "head") {
            KPL::Font::TTHeadTable t;
            unpacked = length > 0 && t.unpack(0, bytes, length);
        } else if (tag == "hhea") {
            KPL::Font::TTHheaTable t;
            unpacked = length > 0 && t.unpack(0, bytes, length);
        } else if (tag == "maxp") {
            KPL::Font::TTMaxpTable t;
            unpacked = length > 0 && t.unpack(0, bytes, length);
        } else if (tag == "OS/2") {
            KPL::Font::TTOS2Table t;
            unpacked = length > 0 && t.unpack(0, bytes, length);
            m_os2Supplied = true;
        }
        if (!unpacked) refuse(__LINE__);
        m_tables[tag].assign(bytes, bytes + length);
    }
    for (const char* required : {"head", "hhea", "hmtx", "maxp"})
        if (!m_tables.count(required)) refuse(__LINE__);
    // The whole head: packing writes its location format.
    if (m_tables["head"].size() < 54) refuse(__LINE__);
    m_unitsPerEm = uint16_t(get16(m_tables["head"], 18));
    // The em size divides the widths, bounds and offsets below, so 0 has to be refused here.
    if (m_unitsPerEm == 0) refuse(__LINE__);
    m_numGlyphs = uint16_t(get16(m_tables["maxp"], 4));
    // Long metrics for min(glyphs, numberOfHMetrics), side bearings for the rest.
    m_longMetrics = uint16_t(std::min(get16(m_tables["hhea"], 34), uint32_t(m_numGlyphs)));
    // advanceOf takes the last long metric as its limit by subtracting one, so there must be at
    // least one.
    if (m_longMetrics == 0) refuse(__LINE__);
    const size_t bearings = size_t(m_numGlyphs) - m_longMetrics;
    // With 100 glyphs and 40 long metrics the table needs 40 * 4 + 60 * 2 = 280 bytes. Passing
    // this check means advanceOf stays inside the table for any glyph number.
    if (m_tables["hmtx"].size() < size_t(m_longMetrics) * 4 + bearings * 2) refuse(__LINE__);
    // A font without a map starts with code 0 on glyph 0; downloaded characters add the rest.
    if (!haveCmap) m_characters = {{0, 0}};
    if (!m_tables.count("name")) m_tables["name"] = nameTable(m_name);
    if (!m_os2Supplied) {
        // The OS/2 a printer assumes for a font that came without one.
        KPL::Font::TTHeadTable head;
        KPL::Font::TTHheaTable hhea;
        if (!head.unpack(0, m_tables["head"].data(), uint32_t(m_tables["head"].size())) ||
            !hhea.unpack(0, m_tables["hhea"].data(), uint32_t(m_tables["hhea"].size())))
            refuse(__LINE__);
        // The sizes follow from the em. For 1000 units the subscript size is 200, the superscript
        // offset 800, the strikeout thickness 100 and its position 200.
        const int32_t u = m_unitsPerEm;
        KPL::Font::TTOS2Table o;
        o.version = 3;
        o.usWeightClass = 400;
        o.usWidthClass = 100;
        o.fsType = 8;
        o.ySubscriptXSize = o.ySubscriptYSize = o.ySubscriptYOffset = int16_t(u / 5);
        o.ySuperscriptXSize = o.ySuperscriptYSize = int16_t(u / 5);
        o.ySuperscriptYOffset = int16_t(4 * u / 5);
        o.yStrikeoutSize = int16_t(u / 10);
        o.yStrikeoutPosition = int16_t(u / 5);
        KPL::Font::TTCmapTable ranges;
        // The ranges are worked out from the codes known so far; finalise does it again once
        // characters have been added.
        for (const auto& [code, glyph] : m_characters) ranges.codes[code] = glyph;
        ranges.computeUnicodeRanges(o.ulUnicodeRange1, o.ulUnicodeRange2, o.ulUnicodeRange3, o.ulUnicodeRange4);
        o.fsSelection = 64;
        o.sTypoAscender = hhea.ascender;
        o.sTypoDescender = hhea.descender;
        o.usWinAscent = uint16_t(o.sTypoAscender);
        // The Windows descent is a positive distance below the baseline, so a yMin of -200 becomes
        // 200. A font that lies wholly above the baseline gets 0.
        o.usWinDescent = head.yMin <= 0 ? uint16_t(-head.yMin) : 0;
        ranges.computeCodePageRanges(o.ulCodePageRange1, o.ulCodePageRange2);
        o.sxHeight = int16_t(u / 2);
        o.sCapHeight = int16_t(3 * u / 2);
        o.usBreakChar = 32;
        m_tables["OS/2"] = packed(o);
    }
    KPL::Font::TTOS2Table os2;
    // Unpacked again whether the table was supplied or assumed, so both ways yield the typographic
    // descender that init falls back on for turned glyphs.
    if (!os2.unpack(0, m_tables["OS/2"].data(), uint32_t(m_tables["OS/2"].size()))) refuse(__LINE__);
    m_typoDescender = os2.sTypoDescender;
    if (!m_tables.count("post")) m_tables["post"] = postTable();
}

float CPcl5TrueTypeFont::getPitchAtOnePoint() const {
    return m_pitch == 0 ? 0.0f : float(72.0 / (double(m_pitch) / m_unitsPerEm));
}

// Glyphs beyond the long metrics share the last advance, as hmtx defines. With 40 long metrics,
// glyph 75 reads entry 39.
uint16_t CPcl5TrueTypeFont::advanceOf(uint16_t glyph) const {
    const std::vector<uint8_t>& hmtx = m_tables.at("hmtx");
    const size_t index = std::min<size_t>(glyph, size_t(m_longMetrics) - 1);
    return uint16_t(get16(hmtx, index * 4));
}

bool CPcl5TrueTypeFont::canEnhanceToWeight(int32_t weight) const {
    if (!m_enhancement) return false;
    // Bit 0 stands for weight -8 and bit 15 for weight 7, so weight 0 tests bit 8. The second
    // modulo is needed because % keeps the sign of a negative operand.
    return (m_weightMask >> (((weight + 8) % 16 + 16) % 16) & 1) != 0;
}

// Starts a DOM font that has no source yet and marks the program as not built, so the next
// finalise does the full work for it.
void CPcl5TrueTypeFont::freshDOMFont() {
    KPL::IDOMFontOpenType::Data record;
    record.documentFontKind = 6;
    m_domFont = KPL::createInstance<KPL::IDOMFontOpenType>(m_factory, KPL::DOMClassID::CDOMFontOpenType, &record);
    if (!m_domFont) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    m_built = false;
}

// Must run before the glyph store or code map is changed: finalise packs them as they stand, and a
// change made first would leak into the old program.
void CPcl5TrueTypeFont::renew() {
    // A DOM font pages may use keeps a complete program before the glyph set changes.
    if (m_domFont) finalise();
    freshDOMFont();
}

void CPcl5TrueTypeFont::addCharacter(uint16_t code, const uint8_t* data, size_t size) {
    // Null data counts as zero bytes, so the first read raises the error instead of touching the
    // pointer.
    const Bytes b{data, data ? size : 0};
    if (size == 0) KPL_THROW(KPL::KPL_ERR_UNDEFINED, "common\\export\\kplbuffer");
    if (b.u8(0) != 15 || b.u8(1) != 0 || b.u8(3) != 15) refuse(__LINE__);
    // The descriptor length places the rest: size word at d + 2, glyph number at d + 4, outline
    // from d + 6. The size counts itself and the glyph number, hence at least 4 and an outline of
    // s - 4 bytes.
    const size_t d = b.u8(2);
    const uint32_t s = b.u16(d + 2);
    if (s < 4) refuse(__LINE__);
    const uint32_t glyph = b.u16(d + 4);
    if (glyph >= m_numGlyphs) refuse(__LINE__);
    // Two more bytes must follow the outline. With d = 2 and s = 104 the outline runs from 8 to
    // 108 and the data must have at least 110 bytes.
    if (d + 4 + s > size) refuse(__LINE__);
    // New glyphs gather in the current DOM font until it is built. Replacing a glyph starts
    // another even before that, because text already set may rely on the earlier outline.
    if (m_glyphs.count(uint16_t(glyph)) || m_built) renew();
    m_glyphs[uint16_t(glyph)].assign(data + d + 6, data + d + 6 + (s - 4));
    // A code of 0xFFFF is a glyph only other glyphs reach.
    if (code != 0xFFFF) m_characters[code] = uint16_t(glyph);
    // Glyph 0 serves as the missing glyph. Its bounds come back negative when it has no contours,
    // and then it is not counted as visible.
    if (m_galley && glyph == 0) {
        double box[4];
        getGlyphBounds(code, box);
        if (box[2] >= 0 && box[3] >= 0) m_visibleMissingGlyph = true;
    }
}

// An unknown code is ignored and does not cost a new DOM font.
void CPcl5TrueTypeFont::removeCharacter(uint16_t code) {
    auto it = m_characters.find(code);
    if (it == m_characters.end()) return;
    renew();
    // The glyph keeps an empty entry, so downloading it again counts as a replacement and goes
    // through renew.
    m_glyphs[it->second].clear();
    m_characters.erase(it);
}

void CPcl5TrueTypeFont::mapCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyph, bool& approximate) {
    int32_t rotation = 0;
    mapVerticalCharacter(code, text, glyph, approximate, 0, rotation);
}

// Looks for the code in the character map, then through the galley, and otherwise gives glyph 0
// with a space. The text is marked exact only when the built cmap would lead from the code to this
// same glyph.
void CPcl5TrueTypeFont::mapVerticalCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyph,
                                             bool& approximate, int32_t vertical, int32_t& rotation) {
    glyph = 0;
    approximate = true;
    uint32_t g = code;
    bool found = false;
    auto it = m_characters.find(code);
    if (it != m_characters.end()) {
        glyph = it->second;
        found = true;
    } else if (m_galley) {
        // The default applies unless a region covers the code; the first such region wins. The
        // value 0xFFFF means that no substitute character is named.
        g = m_galley->defaultCharacter;
        for (const Region& r : m_galley->regions)
            if (r.first <= code && code <= r.last) {
                g = r.galley;
                break;
            }
        // The galley character is itself a code and must be in the map. If code 0x3042 falls in a
        // region whose galley is 0x25A1, the glyph is that of 0x25A1 while the text stays U+3042,
        // marked approximate.
        auto galley = g != 0xFFFF ? m_characters.find(uint16_t(g)) : m_characters.end();
        if (galley != m_characters.end()) {
            glyph = galley->second;
            found = true;
        }
    }
    if (!found) {
        text.assign(1, U' ');
        return;
    }
    if (vertical == 1) {
        // Substitutes are keyed by glyph, not by code, so this comes after the lookup. With no
        // substitute the glyph is the ordinary one, and clearing the setting lets the text count
        // as exact below.
        auto sub = m_vertical.find(glyph);
        if (sub != m_vertical.end()) {
            glyph = sub->second;
        } else {
            vertical = 0;
        }
    }
    // A lone surrogate is not a character, so the text becomes a space while the glyph stays as
    // found.
    if (code >= 0xD800 && code <= 0xDFFF) {
        text.assign(1, U' ');
    } else {
        text.assign(1, char32_t(code));
        if (vertical != 1 && g == code && xmlTextChar(code)) approximate = false;
    }
    // Only full-width glyphs turn in vertical text.
    if (rotation == 1 && advanceOf(glyph) != m_unitsPerEm) rotation = 0;
}

bool CPcl5TrueTypeFont::getAdvanceWidth(uint16_t code, bool useMissingGlyph, float& width) {
    return getVerticalAdvanceWidth(code, 0, useMissingGlyph, width);
}

void CPcl5TrueTypeFont::getVerticalMetrics(uint16_t, uint16_t glyph, int32_t, bool flag, int32_t& shift,
                                           float& offset) {
    shift = 0;
    offset = 0;
    if (!flag) return;
    if (!m_tables.count("OS/2")) refuse(__LINE__);
    // Half the advance plus the vertical rotation value, in hundredths of the em. An advance of
    // 1000 with a value of -200 in an em of 1000 gives (500 - 200) * 100 / 1000 = 30.
    offset = float((advanceOf(glyph) * 0.5 + m_verticalRotation) * 100.0 / m_unitsPerEm);
}

bool CPcl5TrueTypeFont::getVerticalAdvanceWidth(uint16_t code, int32_t vertical, bool useMissingGlyph,
                                                float& width) {
    KPL::U32String text;
    uint16_t glyph = 0;
    bool approximate = false;
    int32_t rotation = 0;
    mapVerticalCharacter(code, text, glyph, approximate, vertical, rotation);
    if (!approximate) {
        auto it = m_characters.find(code);
        glyph = it == m_characters.end() ? 0 : it->second;
    }
    // Glyph 0 has a width only for callers that will print the missing glyph.
    if (glyph == 0 && !useMissingGlyph) return false;
    width = float(double(advanceOf(glyph)) / m_unitsPerEm);
    return true;
}

// The box is left, bottom, width and height in em; a negative width and height mean that there is
// none. The figures come from the outline's own header, so they are available before finalise.
void CPcl5TrueTypeFont::getGlyphBounds(uint16_t code, double box[4], int32_t vertical) {
    box[0] = box[1] = 0;
    box[2] = box[3] = -1;
    KPL::U32String text;
    uint16_t glyph = 0;
    bool approximate = false;
    int32_t rotation = 0;
    mapVerticalCharacter(code, text, glyph, approximate, vertical, rotation);
    if (!approximate) {
        auto it = m_characters.find(code);
        glyph = it == m_characters.end() ? 0 : it->second;
    }
    auto it = m_glyphs.find(glyph);
    // A glyph header takes 10 bytes: the contour count and four bounds. Glyphs not downloaded,
    // removed or empty stop here.
    if (it == m_glyphs.end() || it->second.size() < 10) return;
    const std::vector<uint8_t>& g = it->second;
    // Glyph 0 with a contour count of 0 draws nothing and reports no box.
    if (glyph == 0 && g[0] == 0 && g[1] == 0) return;
    const auto s16 = [&](size_t at) { return double(int16_t(uint16_t(g[at] << 8 | g[at + 1]))); };
    const double u = m_unitsPerEm;
    // In an em of 1000, bounds of 50, -200, 550 and 700 give left 0.05, bottom -0.2, width 0.5 and
    // height 0.9.
    box[0] = s16(2) / u;
    box[1] = s16(4) / u;
    box[2] = (s16(6) - s16(2)) / u;
    box[3] = (s16(8) - s16(4)) / u;
}

void CPcl5TrueTypeFont::finalise() {
    // Repeated calls cost nothing until freshDOMFont clears the flag.
    if (m_built) return;
    if (!m_domFont) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    // glyf and loca from the downloads: long offsets, each glyph padded to four bytes.
    std::vector<uint8_t> glyf, loca;
    for (uint32_t g = 0; g < m_numGlyphs; ++g) {
        // The offset is written for every glyph number, downloaded or not. An absent glyph has the
        // same offset as its successor, which loca reads as empty.
        put32(loca, uint32_t(glyf.size()));
        auto it = m_glyphs.find(uint16_t(g));
        if (it == m_glyphs.end()) continue;
        glyf.insert(glyf.end(), it->second.begin(), it->second.end());
        // A first outline of 13 bytes is padded to 16, so the next glyph starts at 16.
        glyf.resize((glyf.size() + 3) & ~size_t(3), 0);
    }
    // The closing offset, which gives the last glyph its length; loca has one entry more than
    // there are glyphs.
    put32(loca, uint32_t(glyf.size()));
    // Keeps the table from being empty when no outline has arrived. The offsets in loca are
    // already written and still show the glyphs as empty.
    if (glyf.empty()) glyf.assign(10, 0);
    // Works on a copy, since the stored tables serve again when a later glyph change calls for
    // another program.
    std::map<std::string, std::vector<uint8_t>> tables = m_tables;
    std::vector<uint8_t>& head = tables["head"];
    if (head.size() < 54) refuse(__LINE__);
    // Sets the location format to 1, matching the long offsets written above; with 0 a reader
    // would take them for short ones.
    head[50] = 0;
    head[51] = 1;
    // The checksum adjustment depends on the whole finished file, so the value from the download
    // cannot stand.
    std::memset(head.data() + 8, 0, 4);
    tables["glyf"] = std::move(glyf);
    tables["loca"] = std::move(loca);
    // The character map as it stands, and the OS/2 ranges and average width that follow from it.
    KPL::Font::TTCmapTable cmap;
    for (const auto& [code, glyph] : m_characters) cmap.codes[code] = glyph;
    KPL::Font::TTOS2Table os2;
    std::vector<uint8_t>& os2Bytes = tables["OS/2"];
    if (!os2.unpack(0, os2Bytes.data(), uint32_t(os2Bytes.size()))) refuse(__LINE__);
    cmap.computeUnicodeRanges(os2.ulUnicodeRange1, os2.ulUnicodeRange2, os2.ulUnicodeRange3, os2.ulUnicodeRange4);
    cmap.computeCodePageRanges(os2.ulCodePageRange1, os2.ulCodePageRange2);
    uint64_t advances = 0, widths = 0;
    // Zero advances are left out of both sum and count: 500, 0 and 700 average to 600.
    for (uint32_t g = 0; g < m_longMetrics; ++g)
        if (const uint16_t advance = advanceOf(uint16_t(g))) advances += advance, ++widths;
    if (widths) os2.xAvgCharWidth = int16_t(advances / widths);
    os2Bytes = packed(os2);
    tables["cmap"] = packed(cmap);
    KPL::COTFPackager packager;
    const auto add = [&](const std::string& tag, const std::vector<uint8_t>& data) {
        std::unique_ptr<KPL::Font::TTTable> table;
        // head goes in as a typed table, the others as plain bytes under their tag, which is
        // packed into 32 bits with its first letter highest.
        if (tag == "head") {
            auto h = std::make_unique<KPL::Font::TTHeadTable>();
            if (!h->unpack(0, data.data(), uint32_t(data.size()))) refuse(__LINE__);
            table = std::move(h);
        } else {
            const uint32_t t = uint32_t(uint8_t(tag[0])) << 24 | uint32_t(uint8_t(tag[1])) << 16 |
                               uint32_t(uint8_t(tag[2])) << 8 | uint8_t(tag[3]);
            auto blob = std::make_unique<KPL::Font::TTBlobTable>(t, uint32_t(data.size()));
            if (!data.empty() && !blob->unpack(0, data.data(), uint32_t(data.size()))) refuse(__LINE__);
            table = std::move(blob);
        }
        if (!data.empty() && !table->pack(0)) refuse(__LINE__);
        packager.addTable(std::move(table));
    };
    static const char* const kFirst[] = {"cmap", "head", "hhea", "hmtx", "maxp"};
    static const char* const kLast[] = {"glyf", "loca", "OS/2"};
    for (const char* tag : kFirst) add(tag, tables.at(tag));
    // The tables named in neither list go in between, in the tag order of the map.
    for (const auto& [tag, data] : tables)
        if (std::find(std::begin(kFirst), std::end(kFirst), tag) == std::end(kFirst) &&
            std::find(std::begin(kLast), std::end(kLast), tag) == std::end(kLast))
            add(tag, data);
    for (const char* tag : kLast) add(tag, tables.at(tag));
    // The package lives in the session's temporary store; the DOM font reads it through a stream source.
    KPL::shared_ptr<KPL::IKPLTempStore> store = m_session ? m_session->getTempStore() : nullptr;
    if (!store) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    KPL::shared_ptr<KPL::IKPLTempStoreObject> object = store->createTempObject();
    KPL::shared_ptr<KPL::IRAOutputStream> writer = object ? object->createWriter() : nullptr;
    if (!writer) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    writer->open();
    packager.write(writer);
    writer->close();
    KPL::shared_ptr<KPL::IRAInputStream> reader = object->createReader();
    if (!reader) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    // Opened only to learn the length and closed again before the reader is handed to the font
    // source as its stream.
    reader->open();
    const int64_t length = reader->getLength();
    reader->close();
    KPL::IDOMFontSourceFromStream::Data record;
    record.stream = KPL::shared_ptr<KPL::IInputStream>(reader.get());
    record.length = length > 0 ? uint64_t(length) : 0;
    KPL::shared_ptr<KPL::IDOMFontSourceFromStream> source = KPL::createInstance<KPL::IDOMFontSourceFromStream>(
        m_factory, KPL::DOMClassID::CDOMFontSourceFromStream, &record);
    if (!source) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    m_domFont->setFontSource(source);
    // The stored object is kept so that package can read the program back, and the bytes cached
    // from an earlier one are dropped.
    m_program = object;
    m_package.clear();
    // Set last, so an error on the way leaves the font unbuilt and a later call starts over.
    m_built = true;
}

KPL::shared_ptr<KPL::IDOMFont> CPcl5TrueTypeFont::getDOMFont() {
    if (!m_domFont) refuse(__LINE__);
    return m_domFont;
}

// Reads the bytes of the last program built, on first request, and keeps them. It is empty before
// any finalise, and after a failed or short read, in which case the next call tries again.
const std::vector<uint8_t>& CPcl5TrueTypeFont::package() const {
    if (m_package.empty() && m_program) {
        KPL::shared_ptr<KPL::IRAInputStream> reader = m_program->createReader();
        if (reader) {
            reader->open();
            const int64_t length = reader->getLength();
            if (length > 0 && length < INT32_MAX) {
                m_package.resize(size_t(length));
                if (reader->read(m_package.data(), uint32_t(length)) != int32_t(length)) m_package.clear();
            }
            reader->close();
        }
    }
    return m_package;
}

// The symbol set is not used, since the copy keeps its own code map. Outlines, tables and codes
// are duplicated, so later downloads to one font do not change the other.
KPL::shared_ptr<IPcl5UnderlyingFont> CPcl5TrueTypeFont::copyFont(int32_t serial, uint32_t) {
    if (serial < 0) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    KPL::shared_ptr<CPcl5TrueTypeFont> copy = KPL::makeObject<CPcl5TrueTypeFont>();
    *static_cast<CPcl5TrueTypeFont*>(copy.get()) = *this;
    copy->m_serial = serial;
    // A copy starts as temporary even when the source font is permanent.
    copy->m_temporary = true;
    copy->m_program = nullptr;
    copy->m_package.clear();
    // The assignment above also copied the pointer to the source's DOM font. The copy needs one of
    // its own, or finalising it would change the source's program.
    copy->freshDOMFont();
    return copy;
}

}  // namespace TulnOrvo
