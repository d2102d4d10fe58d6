// The name and post tables.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "font_opentype.h"
#include "kplbytes.h"
#include "kplerror.h"
#include "pdfobjects.h"

namespace TulnOrvo {

namespace {

// Unicode value and Mac Roman byte of every printable Mac Roman character, by value.
constexpr uint16_t kMacRoman[223][2] = {
    {0x0020, 0x20}, {0x0021, 0x21}, {0x0022, 0x22}, {0x0023, 0x23}, {0x0024, 0x24}, {0x0025, 0x25}, {0x0026, 0x26},
    {0x0027, 0x27}, {0x0028, 0x28}, {0x0029, 0x29}, {0x002A, 0x2A}, {0x002B, 0x2B}, {0x002C, 0x2C}, {0x002D, 0x2D},
    {0x002E, 0x2E}, {0x002F, 0x2F}, {0x0030, 0x30}, {0x0031, 0x31}, {0x0032, 0x32}, {0x0033, 0x33}, {0x0034, 0x34},
    {0x0035, 0x35}, {0x0036, 0x36}, {0x0037, 0x37}, {0x0038, 0x38}, {0x0039, 0x39}, {0x003A, 0x3A}, {0x003B, 0x3B},
    {0x003C, 0x3C}, {0x003D, 0x3D}, {0x003E, 0x3E}, {0x003F, 0x3F}, {0x0040, 0x40}, {0x0041, 0x41}, {0x0042, 0x42},
    {0x0043, 0x43}, {0x0044, 0x44}, {0x0045, 0x45}, {0x0046, 0x46}, {0x0047, 0x47}, {0x0048, 0x48}, {0x0049, 0x49},
    {0x004A, 0x4A}, {0x004B, 0x4B}, {0x004C, 0x4C}, {0x004D, 0x4D}, {0x004E, 0x4E}, {0x004F, 0x4F}, {0x0050, 0x50},
    {0x0051, 0x51}, {0x0052, 0x52}, {0x0053, 0x53}, {0x0054, 0x54}, {0x0055, 0x55}, {0x0056, 0x56}, {0x0057, 0x57},
    {0x0058, 0x58}, {0x0059, 0x59}, {0x005A, 0x5A}, {0x005B, 0x5B}, {0x005C, 0x5C}, {0x005D, 0x5D}, {0x005E, 0x5E},
    {0x005F, 0x5F}, {0x0060, 0x60}, {0x0061, 0x61}, {0x0062, 0x62}, {0x0063, 0x63}, {0x0064, 0x64}, {0x0065, 0x65},
    {0x0066, 0x66}, {0x0067, 0x67}, {0x0068, 0x68}, {0x0069, 0x69}, {0x006A, 0x6A}, {0x006B, 0x6B}, {0x006C, 0x6C},
    {0x006D, 0x6D}, {0x006E, 0x6E}, {0x006F, 0x6F}, {0x0070, 0x70}, {0x0071, 0x71}, {0x0072, 0x72}, {0x0073, 0x73},
    {0x0074, 0x74}, {0x0075, 0x75}, {0x0076, 0x76}, {0x0077, 0x77}, {0x0078, 0x78}, {0x0079, 0x79}, {0x007A, 0x7A},
    {0x007B, 0x7B}, {0x007C, 0x7C}, {0x007D, 0x7D}, {0x007E, 0x7E}, {0x00A0, 0xCA}, {0x00A1, 0xC1}, {0x00A2, 0xA2},
    {0x00A3, 0xA3}, {0x00A5, 0xB4}, {0x00A7, 0xA4}, {0x00A8, 0xAC}, {0x00A9, 0xA9}, {0x00AA, 0xBB}, {0x00AB, 0xC7},
    {0x00AC, 0xC2}, {0x00AE, 0xA8}, {0x00AF, 0xF8}, {0x00B0, 0xA1}, {0x00B1, 0xB1}, {0x00B4, 0xAB}, {0x00B5, 0xB5},
    {0x00B6, 0xA6}, {0x00B7, 0xE1}, {0x00B8, 0xFC}, {0x00BA, 0xBC}, {0x00BB, 0xC8}, {0x00BF, 0xC0}, {0x00C0, 0xCB},
    {0x00C1, 0xE7}, {0x00C2, 0xE5}, {0x00C3, 0xCC}, {0x00C4, 0x80}, {0x00C5, 0x81}, {0x00C6, 0xAE}, {0x00C7, 0x82},
    {0x00C8, 0xE9}, {0x00C9, 0x83}, {0x00CA, 0xE6}, {0x00CB, 0xE8}, {0x00CC, 0xED}, {0x00CD, 0xEA}, {0x00CE, 0xEB},
    {0x00CF, 0xEC}, {0x00D1, 0x84}, {0x00D2, 0xF1}, {0x00D3, 0xEE}, {0x00D4, 0xEF}, {0x00D5, 0xCD}, {0x00D6, 0x85},
    {0x00D8, 0xAF}, {0x00D9, 0xF4}, {0x00DA, 0xF2}, {0x00DB, 0xF3}, {0x00DC, 0x86}, {0x00DF, 0xA7}, {0x00E0, 0x88},
    {0x00E1, 0x87}, {0x00E2, 0x89}, {0x00E3, 0x8B}, {0x00E4, 0x8A}, {0x00E5, 0x8C}, {0x00E6, 0xBE}, {0x00E7, 0x8D},
    {0x00E8, 0x8F}, {0x00E9, 0x8E}, {0x00EA, 0x90}, {0x00EB, 0x91}, {0x00EC, 0x93}, {0x00ED, 0x92}, {0x00EE, 0x94},
    {0x00EF, 0x95}, {0x00F1, 0x96}, {0x00F2, 0x98}, {0x00F3, 0x97}, {0x00F4, 0x99}, {0x00F5, 0x9B}, {0x00F6, 0x9A},
    {0x00F7, 0xD6}, {0x00F8, 0xBF}, {0x00F9, 0x9D}, {0x00FA, 0x9C}, {0x00FB, 0x9E}, {0x00FC, 0x9F}, {0x00FF, 0xD8},
    {0x0131, 0xF5}, {0x0152, 0xCE}, {0x0153, 0xCF}, {0x0178, 0xD9}, {0x0192, 0xC4}, {0x02C6, 0xF6}, {0x02C7, 0xFF},
    {0x02D8, 0xF9}, {0x02D9, 0xFA}, {0x02DA, 0xFB}, {0x02DB, 0xFE}, {0x02DC, 0xF7}, {0x02DD, 0xFD}, {0x03A9, 0xBD},
    {0x03C0, 0xB9}, {0x2013, 0xD0}, {0x2014, 0xD1}, {0x2018, 0xD4}, {0x2019, 0xD5}, {0x201A, 0xE2}, {0x201C, 0xD2},
    {0x201D, 0xD3}, {0x201E, 0xE3}, {0x2020, 0xA0}, {0x2021, 0xE0}, {0x2022, 0xA5}, {0x2026, 0xC9}, {0x2030, 0xE4},
    {0x2039, 0xDC}, {0x203A, 0xDD}, {0x2044, 0xDA}, {0x20AC, 0xDB}, {0x2122, 0xAA}, {0x2202, 0xB6}, {0x2206, 0xC6},
    {0x220F, 0xB8}, {0x2211, 0xB7}, {0x221A, 0xC3}, {0x221E, 0xB0}, {0x222B, 0xBA}, {0x2248, 0xC5}, {0x2260, 0xAD},
    {0x2264, 0xB2}, {0x2265, 0xB3}, {0x25CA, 0xD7}, {0xF8FF, 0xF0}, {0xFB01, 0xDE}, {0xFB02, 0xDF},
};

// The next code point of UTF-8 text; false for bytes that are no UTF-8.
bool nextCodePoint(std::string_view text, size_t& at, uint32_t& code) {
    // The caller must pass at < text.size(), because this byte is read unchecked. On failure at is
    // left where it was, so the caller decides how to go on.
    const uint8_t lead = uint8_t(text[at]);
    // The high bits of the lead byte give the sequence length: 0xE2 >> 4 is 14, so three bytes. A
    // stray continuation byte such as 0x80 matches no case and gives 0.
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text is refused here, before the loop reads its later
    // bytes.
    if (length == 0 || at + length > text.size()) return false;
    // Strips the length marker and keeps the payload bits. For E2 82 AC this starts at 0x02; the
    // loop then makes 0x82 and finally 0x20AC, six bits per byte.
    code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (size_t i = 1; i < length; ++i) {
        const uint8_t c = uint8_t(text[at + i]);
        // Continuation bytes must look like 10xxxxxx. Without this test a following ASCII
        // character would be swallowed into the code.
        if ((c >> 6) != 2) return false;
        code = code << 6 | (c & 0x3F);
    }
    // Smallest value that needs each length, indexed by length. It rejects overlong forms: C0 80
    // decodes to 0 in two bytes, which is below 0x80.
    static const uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Also shuts out surrogate halves and values past the end of Unicode, so a true result is a
    // real scalar value.
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    at += length;
    return true;
}

}  // namespace

// Gives code outside the unnamed namespace access to the decoder; TTNameTable::addNameRecords uses
// it to validate its text.
bool nextCodePointOf(std::string_view text, size_t& at, uint32_t& code) { return nextCodePoint(text, at, code); }

// Lossy by design of its loop: malformed bytes and characters absent from kMacRoman are dropped
// without a report, so the result can be shorter than the input or empty. Control characters go
// too, since the table starts at U+0020.
std::string convertUTF8ToMacRoman(std::string_view utf8) {
    std::string out;
    size_t at = 0;
    uint32_t code = 0;
    while (at < utf8.size()) {
        if (!nextCodePoint(utf8, at, code)) {
            // Skips a single byte, not a whole sequence, so decoding picks up again at the next
            // valid lead byte: 41 FF 42 gives "AB".
            ++at;
            continue;
        }
        // The count must match the size of kMacRoman, and its rows must stay in ascending Unicode
        // order, or the binary search below misses entries.
        const auto* end = kMacRoman + 223;
        const auto* it = std::lower_bound(kMacRoman, end, code, [](const uint16_t (&e)[2], uint32_t v) { return e[0] < v; });
        // lower_bound stops at the first entry not below code, which need not be equal: U+00A4
        // lands on the row for U+00A5 and is dropped, while U+20AC matches and adds 0xDB.
        if (it != end && (*it)[0] == code) out += char((*it)[1]);
    }
    return out;
}

}  // namespace TulnOrvo

namespace KPL::Font {

namespace {
constexpr const char* kPlace = "common/font/otfnamepost";
constexpr const char* kNameUnpack = "KPL::Font::TTNameTable::unpack";
constexpr const char* kPostUnpack = "KPL::Font::TTPostTable::unpack";
constexpr const char* kPostPack = "KPL::Font::TTPostTable::pack";

// The standard Macintosh glyph order of 'post'.
constexpr const char* kMacNames[258] = {
    ".notdef", ".null", "nonmarkingreturn", "space", "exclam", "quotedbl", "numbersign", "dollar", "percent",
    "ampersand", "quotesingle", "parenleft", "parenright", "asterisk", "plus", "comma", "hyphen", "period", "slash",
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "colon", "semicolon", "less",
    "equal", "greater", "question", "at", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O",
    "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "bracketleft", "backslash", "bracketright",
    "asciicircum", "underscore", "grave", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
    "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "braceleft", "bar", "braceright", "asciitilde",
    "Adieresis", "Aring", "Ccedilla", "Eacute", "Ntilde", "Odieresis", "Udieresis", "aacute", "agrave",
    "acircumflex", "adieresis", "atilde", "aring", "ccedilla", "eacute", "egrave", "ecircumflex", "edieresis",
    "iacute", "igrave", "icircumflex", "idieresis", "ntilde", "oacute", "ograve", "ocircumflex", "odieresis",
    "otilde", "uacute", "ugrave", "ucircumflex", "udieresis", "dagger", "degree", "cent", "sterling", "section",
    "bullet", "paragraph", "germandbls", "registered", "copyright", "trademark", "acute", "dieresis", "notequal",
    "AE", "Oslash", "infinity", "plusminus", "lessequal", "greaterequal", "yen", "mu", "partialdiff", "summation",
    "product", "pi", "integral", "ordfeminine", "ordmasculine", "Omega", "ae", "oslash", "questiondown",
    "exclamdown", "logicalnot", "radical", "florin", "approxequal", "Delta", "guillemotleft", "guillemotright",
    "ellipsis", "nonbreakingspace", "Agrave", "Atilde", "Otilde", "OE", "oe", "endash", "emdash", "quotedblleft",
    "quotedblright", "quoteleft", "quoteright", "divide", "lozenge", "ydieresis", "Ydieresis", "fraction",
    "currency", "guilsinglleft", "guilsinglright", "fi", "fl", "daggerdbl", "periodcentered", "quotesinglbase",
    "quotedblbase", "perthousand", "Acircumflex", "Ecircumflex", "Aacute", "Edieresis", "Egrave", "Iacute",
    "Icircumflex", "Idieresis", "Igrave", "Oacute", "Ocircumflex", "apple", "Ograve", "Uacute", "Ucircumflex",
    "Ugrave", "dotlessi", "circumflex", "tilde", "macron", "breve", "dotaccent", "ring", "cedilla", "hungarumlaut",
    "ogonek", "caron", "Lslash", "lslash", "Scaron", "scaron", "Zcaron", "zcaron", "brokenbar", "Eth", "eth",
    "Yacute", "yacute", "Thorn", "thorn", "minus", "multiply", "onesuperior", "twosuperior", "threesuperior",
    "onehalf", "onequarter", "threequarters", "franc", "Gbreve", "gbreve", "Idotaccent", "Scedilla", "scedilla",
    "Cacute", "cacute", "Ccaron", "ccaron", "dcroat",
};
}  // namespace

// Indices from 258 up yield null, because in 'post' they refer to strings stored in the font
// rather than to this list. Index 36, for instance, is "A".
const char* macintoshGlyphName(uint32_t index) noexcept { return index < 258 ? kMacNames[index] : nullptr; }

// --- name ----------------------------------------------------------------------

void TTNameTable::addNameRecords(uint16_t nameID, std::string_view utf8) {
    // One call adds two records for the same nameID, a Macintosh one and a Windows one, so that
    // readers of either platform find the name. encodingID and languageID of this one keep the
    // values a new Record starts with.
    Record mac;
    mac.platformID = 1;
    mac.nameID = nameID;
    // Characters without a Mac Roman byte vanish from this record but can still appear in the
    // Windows record below.
    const std::string roman = TulnOrvo::convertUTF8ToMacRoman(utf8);
    mac.text.assign(roman.begin(), roman.end());
    records.push_back(std::move(mac));
    Record windows;
    // Platform 3 with encoding 1 means Windows, Unicode BMP, and language 0x409 is US English.
    windows.platformID = 3;
    windows.encodingID = 1;
    windows.languageID = 0x409;
    windows.nameID = nameID;
    size_t at = 0;
    uint32_t code = 0;
    // An empty name counts as invalid and ends in the same error as malformed UTF-8.
    bool valid = !utf8.empty();
    while (valid && at < utf8.size()) {
        valid = TulnOrvo::nextCodePointOf(utf8, at, code);
        // Each code point becomes one 16-bit unit, so those from U+FFFF up add nothing to the
        // text.
        if (valid && code < 0xFFFF) {
            // High byte first whatever byte order pack is given later, since pack copies the text
            // as raw bytes: U+20AC is stored as 20 AC.
            windows.text.push_back(uint8_t(code >> 8));
            windows.text.push_back(uint8_t(code));
        }
    }
    if (!valid) throwKPLError(KPL_ERR_INVALID_UNICODE, "common\\export\\font_opentype", __LINE__);
    records.push_back(std::move(windows));
}

// Without a size the reader has no bound, so a non-null pointer is refused. Null means parse again
// what m_buffer already holds, from an earlier pack or unpack.
bool TTNameTable::unpack(int byteOrder, const uint8_t* data) {
    if (data) {
        reportWarningMessage(kNameUnpack, "name data without a length is not read");
        return false;
    }
    if (m_buffer.empty()) {
        reportWarningMessage(kNameUnpack, "Nothing to unpack!");
        return false;
    }
    return parse(byteOrder, m_buffer.data(), uint32_t(m_buffer.size()));
}

// Null data falls back to the buffer held by this table, and size is then ignored.
bool TTNameTable::unpack(int byteOrder, const uint8_t* data, uint32_t size) {
    if (!data) return unpack(byteOrder, nullptr);
    if (!parse(byteOrder, data, size)) return false;
    // parse has set m_size to the end of the last string in use, so trailing bytes of the input
    // are not kept. The pointer test avoids assigning the vector from its own storage.
    if (data != m_buffer.data()) m_buffer.assign(data, data + m_size);
    return true;
}

// Reads into a local list first and appends it to records at the end. A table that fails half way
// therefore leaves records and m_size as they were, and a good one adds to the records already
// present instead of replacing them.
bool TTNameTable::parse(int byteOrder, const uint8_t* data, uint32_t size) {
    try {
        const CEndianBoundedReader r(data, size, byteOrder);
        // Just format 0 is understood; other formats give false without a warning.
        if (r.u16(0) != 0) return false;
        const uint16_t count = r.u16(2);
        const uint32_t stringOffset = r.u16(4);
        // The header alone takes 6 bytes, which is the extent of a table with no records.
        uint32_t end = 6;
        std::vector<Record> read;
        read.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            // Records are 12 bytes each and follow the header, so record 2 starts at 30. count is
            // at most 65535, which keeps this far from 32-bit overflow.
            const uint32_t at = 6 + 12 * i;
            Record rec;
            rec.platformID = r.u16(at);
            rec.encodingID = r.u16(at + 2);
            rec.languageID = r.u16(at + 4);
            rec.nameID = r.u16(at + 6);
            const uint32_t length = r.u16(at + 8);
            // String offsets count from the string area, not from the table start: with
            // stringOffset 30, an offset of 10 and a length of 4, the text covers bytes 40 to 43
            // and end becomes at least 44.
            const uint32_t start = stringOffset + r.u16(at + 10);
            rec.text.resize(length);
            r.bytes(start, rec.text.data(), length);
            // Records may share strings or list them in any order, so the extent is a running
            // maximum and not the end of the last record.
            end = std::max(end, start + length);
            read.push_back(std::move(rec));
        }
        for (Record& rec : read) records.push_back(std::move(rec));
        m_size = end;
        return true;
    } catch (const IKPLError& e) {
        // Panic errors go on to the caller; other KPL errors, such as a read outside the table,
        // turn into a warning and false.
        if (isPanic(e)) throw;
        reportWarningMessage(kNameUnpack, "Failed to unpack name table");
        return false;
    }
}

// Sorts records in place, so their order may change for callers too. The returned pointer refers
// to m_buffer and stays good until that buffer is next assigned.
const uint8_t* TTNameTable::pack(int byteOrder) {
    // The name table has to be ordered by platform, encoding, language and name ID. The stable
    // sort keeps records with equal keys in the order they were added.
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        if (a.platformID != b.platformID) return a.platformID < b.platformID;
        if (a.encodingID != b.encodingID) return a.encodingID < b.encodingID;
        if (a.languageID != b.languageID) return a.languageID < b.languageID;
        return a.nameID < b.nameID;
    });
    // Offsets and lengths are 16-bit: refuse what they cannot describe.
    uint64_t strings = 0;
    for (const Record& rec : records) {
        // At this point strings is the offset this record will get, so it is tested before its own
        // length is added. Two texts of 65535 bytes pass, the second at offset 65535, but a third
        // would start at 131070 and is refused.
        if (rec.text.size() > 0xFFFF || strings > 0xFFFF)
            throwKPLErrorWithMessage(KPL_ERR_UNDEFINED, kPlace, __LINE__, "Name table too large");
        strings += rec.text.size();
    }
    // The header size is also the string offset written below, hence its 16-bit limit: 5460
    // records give 65526 and fit, 5461 give 65538 and do not.
    const uint64_t header = 6 + 12 * uint64_t(records.size());
    if (header > 0xFFFF) throwKPLErrorWithMessage(KPL_ERR_UNDEFINED, kPlace, __LINE__, "Name table too large");
    m_buffer.assign(size_t(header + strings), 0);
    uint8_t* o = m_buffer.data();
    // Format 0, the one that parse accepts.
    writeUInt16(o, 0, byteOrder);
    writeUInt16(o + 2, uint16_t(records.size()), byteOrder);
    writeUInt16(o + 4, uint16_t(header), byteOrder);
    // Counts from the start of the string area. Strings are laid down in record order without gaps
    // and without sharing equal texts.
    uint32_t offset = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const Record& rec = records[i];
        uint8_t* e = o + 6 + 12 * i;
        writeUInt16(e, rec.platformID, byteOrder);
        writeUInt16(e + 2, rec.encodingID, byteOrder);
        writeUInt16(e + 4, rec.languageID, byteOrder);
        writeUInt16(e + 6, rec.nameID, byteOrder);
        writeUInt16(e + 8, uint16_t(rec.text.size()), byteOrder);
        writeUInt16(e + 10, uint16_t(offset), byteOrder);
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!rec.text.empty()) std::memcpy(o + header + offset, rec.text.data(), rec.text.size());
        offset += uint32_t(rec.text.size());
    }
    m_size = uint32_t(m_buffer.size());
    m_packed = true;
    return m_buffer.data();
}

// The records and the buffer are copied by value, so sorting or packing the copy does not disturb
// this table.
std::unique_ptr<TTTable> TTNameTable::clone() const {
    auto copy = std::make_unique<TTNameTable>();
    copy->records = records;
    copy->m_buffer = m_buffer;
    copy->m_size = m_size;
    return copy;
}

// --- post ----------------------------------------------------------------------

TTPostTable::TTPostTable(IKPLClassFactory* factory) : m_factory(factory) {}
TTPostTable::~TTPostTable() = default;

// Follows the same convention as TTNameTable: null reparses m_buffer, and a bare pointer is
// refused. This path parses without repacking.
bool TTPostTable::unpack(int byteOrder, const uint8_t* data) {
    if (data) {
        reportWarningMessage(kPostUnpack, "post data without a length is not read");
        return false;
    }
    if (m_buffer.empty()) {
        reportWarningMessage(kPostUnpack, "Nothing to unpack!");
        return false;
    }
    return parse(byteOrder, m_buffer.data(), uint32_t(m_buffer.size()));
}

// Instead of keeping the input bytes, it rebuilds the table from the parsed fields, so m_buffer
// holds this class's own layout. A standard name read through index 36 comes back as a stored
// string "A" with an index from 258 up.
bool TTPostTable::unpack(int byteOrder, const uint8_t* data, uint32_t size) {
    if (!data) return unpack(byteOrder, nullptr);
    if (!parse(byteOrder, data, size)) return false;
    if (!pack(byteOrder)) {
        reportWarningMessage(kPostUnpack, "Could not repack post!");
        return false;
    }
    return true;
}

// Unlike the name parser it writes straight into the members, so a false result after the version
// check can leave some of them changed.
bool TTPostTable::parse(int byteOrder, const uint8_t* data, uint32_t size) {
    try {
        const CEndianBoundedReader r(data, size, byteOrder);
        const uint32_t v = r.u32(0);
        // Checked before any member is touched, so an unsupported version leaves the table
        // unchanged.
        if (v != kVersion2 && v != kVersion3) return false;
        version = v;
        italicAngle = int32_t(r.u32(4));
        underlinePosition = r.s16(8);
        underlineThickness = r.s16(10);
        isFixedPitch = r.u32(12);
        minMemType42 = r.u32(16);
        maxMemType42 = r.u32(20);
        minMemType1 = r.u32(24);
        maxMemType1 = r.u32(28);
        glyphNames.clear();
        // Version 3 has the 32-byte header and no glyph names, so it needs no factory.
        if (v == kVersion3) return true;
        // Names are kept as IPDFName objects, and creating those takes the factory.
        if (!m_factory) {
            reportWarningMessage(kPostUnpack, "No factory? Can't do this without it!");
            return false;
        }
        const uint32_t numGlyphs = r.u16(32);
        // The strings follow the 34 leading bytes and one 16-bit index per glyph: for 3 glyphs
        // they begin at 40.
        const uint32_t stringsAt = 34 + 2 * numGlyphs;
        r.checkBounds(34, 2 * numGlyphs);
        // Where each length-prefixed string starts, found once (bounded by the table).
        std::vector<uint32_t> starts;
        // The number of strings that must be located, taken from the largest index in use: index
        // 258 needs one string, index 260 needs three.
        uint32_t highest = 0;
        for (uint32_t g = 0; g < numGlyphs; ++g) {
            const uint32_t index = r.u16(34 + 2 * g);
            if (index >= 258 && index < 0x8000) highest = std::max(highest, index - 257);
        }
        // Strings have no offset table and must be walked one by one. A length byte of 3 at 40
        // puts the next string at 44. The walk ends at the last string a glyph refers to, and a
        // walk past the table raises an error in r.u8.
        for (uint32_t at = stringsAt; starts.size() < highest;) {
            starts.push_back(at);
            at += 1 + r.u8(at);
        }
        // Created once and shared by the glyphs with index 0, of which a font may have many.
        const shared_ptr<TulnOrvo::IPDFName> notdef = TulnOrvo::IPDFName::create(m_factory, ".notdef");
        glyphNames.reserve(numGlyphs);
        for (uint32_t g = 0; g < numGlyphs; ++g) {
            const uint32_t index = r.u16(34 + 2 * g);
            if (index == 0) {
                glyphNames.push_back(notdef);
            } else if (index < 258) {
                glyphNames.push_back(TulnOrvo::IPDFName::create(m_factory, kMacNames[index]));
            } else if (index < 0x8000) {
                // Always within starts, because the first pass took this index into account in
                // highest: index 260 reads starts[2] of at least three entries.
                const uint32_t at = starts[index - 258];
                const uint32_t length = r.u8(at);
                // The view below points directly into data and bypasses the reader, so the range
                // has to be checked by hand.
                r.checkBounds(at + 1, length);
                glyphNames.push_back(TulnOrvo::IPDFName::create(
                    m_factory, std::string_view(reinterpret_cast<const char*>(data + at + 1), length)));
            }
            // Reserved indices (0x8000 and above) add no entry.
        }
        return true;
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return false;
    }
}

// Works in two passes, first sizing and then writing. Both must treat null names, ".notdef" and
// overlong names alike, or the writes would not match the buffer size. Null is returned when the
// table cannot be described.
const uint8_t* TTPostTable::pack(int byteOrder) {
    uint32_t size = 0;
    if (version == kVersion2) {
        if (glyphNames.size() > 0xFFFF) {
            reportWarningMessage(kPostPack, "Too many glyph names!");
            return nullptr;
        }
        size = 34 + 2 * uint32_t(glyphNames.size());
        // Counts stored strings against the index limit. At most 32509 are accepted, so the
        // highest index given out is 32766.
        uint32_t strings = 0;
        for (const auto& name : glyphNames) {
            const KPLSysString& text = name ? name->getStringRef() : KPLSysString(".notdef");
            // ".notdef", and a null name treated as such, uses index 0 and takes no string space.
            if (text == ".notdef") continue;
            // String indices stop at 0x7FFF (above are reserved).
            if (++strings > 0x7FFF - 258) {
                reportWarningMessage(kPostPack, "Too many glyph names!");
                return nullptr;
            }
            if (text.size() > 255) reportWarningMessage(kPostPack, "Glyph name length out of range! Clampping...");
            // A string's length is a single byte, so 255 bytes is the most that can be stored,
            // plus that length byte: a name of 300 bytes takes 256.
            size += uint32_t(std::min<size_t>(text.size(), 255)) + 1;
        }
    } else if (version == kVersion3) {
        size = 32;
    } else {
        reportWarningMessage(kPostPack, "Only versions 2 and 3 of the post table is supported...");
        return nullptr;
    }
    // The refusals all come earlier, so a failed pack leaves the previous buffer intact.
    m_buffer.assign(size, 0);
    uint8_t* o = m_buffer.data();
    writeUInt32(o, version, byteOrder);
    writeUInt32(o + 4, uint32_t(italicAngle), byteOrder);
    writeInt16(o + 8, underlinePosition, byteOrder);
    writeInt16(o + 10, underlineThickness, byteOrder);
    writeUInt32(o + 12, isFixedPitch, byteOrder);
    writeUInt32(o + 16, minMemType42, byteOrder);
    writeUInt32(o + 20, maxMemType42, byteOrder);
    writeUInt32(o + 24, minMemType1, byteOrder);
    writeUInt32(o + 28, maxMemType1, byteOrder);
    if (version == kVersion2) {
        writeUInt16(o + 32, uint16_t(glyphNames.size()), byteOrder);
        uint32_t strings = 34 + 2 * uint32_t(glyphNames.size());
        // Stored strings are numbered from 258 in glyph order, and names are not looked up in
        // kMacNames. For ".notdef", "A", "B" the indices are 0, 258 and 259, the strings sit at 40
        // and 42, and the table is 44 bytes long.
        uint32_t next = 258;
        for (size_t g = 0; g < glyphNames.size(); ++g) {
            const KPLSysString text = glyphNames[g] ? glyphNames[g]->getStringRef() : KPLSysString(".notdef");
            if (text == ".notdef") {
                writeUInt16(o + 34 + 2 * g, 0, byteOrder);
                continue;
            }
            writeUInt16(o + 34 + 2 * g, uint16_t(next++), byteOrder);
            // The same clamp as in the sizing pass; without it a long name would run past the
            // buffer.
            const uint32_t length = uint32_t(std::min<size_t>(text.size(), 255));
            o[strings] = uint8_t(length);
            std::memcpy(o + strings + 1, text.data(), length);
            strings += 1 + length;
        }
    }
    m_packed = true;
    return m_buffer.data();
}

// Copies the list of name handles rather than creating new names, and hands on the same factory
// pointer, which the copy needs to parse version 2 data.
std::unique_ptr<TTTable> TTPostTable::clone() const {
    auto copy = std::make_unique<TTPostTable>(m_factory);
    copy->version = version;
    copy->italicAngle = italicAngle;
    copy->underlinePosition = underlinePosition;
    copy->underlineThickness = underlineThickness;
    copy->isFixedPitch = isFixedPitch;
    copy->minMemType42 = minMemType42;
    copy->maxMemType42 = maxMemType42;
    copy->minMemType1 = minMemType1;
    copy->maxMemType1 = maxMemType1;
    copy->glyphNames = glyphNames;
    copy->m_buffer = m_buffer;
    return copy;
}

}  // namespace KPL::Font
