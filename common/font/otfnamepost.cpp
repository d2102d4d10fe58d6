// The name and post tables.
#include <algorithm>
#include <cstring>

#include "font_opentype.h"
#include "kplbytes.h"
#include "kplerror.h"
#include "pdfobjects.h"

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

const char* macintoshGlyphName(uint32_t index) noexcept { return index < 258 ? kMacNames[index] : nullptr; }

// --- name ----------------------------------------------------------------------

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

bool TTNameTable::unpack(int byteOrder, const uint8_t* data, uint32_t size) {
    if (!data) return unpack(byteOrder, nullptr);
    if (!parse(byteOrder, data, size)) return false;
    if (data != m_buffer.data()) m_buffer.assign(data, data + m_size);
    return true;
}

bool TTNameTable::parse(int byteOrder, const uint8_t* data, uint32_t size) {
    try {
        const CEndianBoundedReader r(data, size, byteOrder);
        if (r.u16(0) != 0) return false;
        const uint16_t count = r.u16(2);
        const uint32_t stringOffset = r.u16(4);
        uint32_t end = 6;
        std::vector<Record> read;
        read.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t at = 6 + 12 * i;
            Record rec;
            rec.platformID = r.u16(at);
            rec.encodingID = r.u16(at + 2);
            rec.languageID = r.u16(at + 4);
            rec.nameID = r.u16(at + 6);
            const uint32_t length = r.u16(at + 8);
            const uint32_t start = stringOffset + r.u16(at + 10);
            rec.text.resize(length);
            r.bytes(start, rec.text.data(), length);
            end = std::max(end, start + length);
            read.push_back(std::move(rec));
        }
        for (Record& rec : read) records.push_back(std::move(rec));
        m_size = end;
        return true;
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        reportWarningMessage(kNameUnpack, "Failed to unpack name table");
        return false;
    }
}

const uint8_t* TTNameTable::pack(int byteOrder) {
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        if (a.platformID != b.platformID) return a.platformID < b.platformID;
        if (a.encodingID != b.encodingID) return a.encodingID < b.encodingID;
        if (a.languageID != b.languageID) return a.languageID < b.languageID;
        return a.nameID < b.nameID;
    });
    // Offsets and lengths are 16-bit: refuse what they cannot describe.
    uint64_t strings = 0;
    for (const Record& rec : records) {
        if (rec.text.size() > 0xFFFF || strings > 0xFFFF)
            throwKPLErrorWithMessage(KPL_ERR_UNDEFINED, kPlace, __LINE__, "Name table too large");
        strings += rec.text.size();
    }
    const uint64_t header = 6 + 12 * uint64_t(records.size());
    if (header > 0xFFFF) throwKPLErrorWithMessage(KPL_ERR_UNDEFINED, kPlace, __LINE__, "Name table too large");
    m_buffer.assign(size_t(header + strings), 0);
    uint8_t* o = m_buffer.data();
    writeUInt16(o, 0, byteOrder);
    writeUInt16(o + 2, uint16_t(records.size()), byteOrder);
    writeUInt16(o + 4, uint16_t(header), byteOrder);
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
        if (!rec.text.empty()) std::memcpy(o + header + offset, rec.text.data(), rec.text.size());
        offset += uint32_t(rec.text.size());
    }
    m_size = uint32_t(m_buffer.size());
    m_packed = true;
    return m_buffer.data();
}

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

bool TTPostTable::unpack(int byteOrder, const uint8_t* data, uint32_t size) {
    if (!data) return unpack(byteOrder, nullptr);
    if (!parse(byteOrder, data, size)) return false;
    if (!pack(byteOrder)) {
        reportWarningMessage(kPostUnpack, "Could not repack post!");
        return false;
    }
    return true;
}

bool TTPostTable::parse(int byteOrder, const uint8_t* data, uint32_t size) {
    try {
        const CEndianBoundedReader r(data, size, byteOrder);
        const uint32_t v = r.u32(0);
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
        if (v == kVersion3) return true;
        if (!m_factory) {
            reportWarningMessage(kPostUnpack, "No factory? Can't do this without it!");
            return false;
        }
        const uint32_t numGlyphs = r.u16(32);
        const uint32_t stringsAt = 34 + 2 * numGlyphs;
        r.checkBounds(34, 2 * numGlyphs);
        // Where each length-prefixed string starts, found once (bounded by the table).
        std::vector<uint32_t> starts;
        uint32_t highest = 0;
        for (uint32_t g = 0; g < numGlyphs; ++g) {
            const uint32_t index = r.u16(34 + 2 * g);
            if (index >= 258 && index < 0x8000) highest = std::max(highest, index - 257);
        }
        for (uint32_t at = stringsAt; starts.size() < highest;) {
            starts.push_back(at);
            at += 1 + r.u8(at);
        }
        const shared_ptr<TulnOrvo::IPDFName> notdef = TulnOrvo::IPDFName::create(m_factory, ".notdef");
        glyphNames.reserve(numGlyphs);
        for (uint32_t g = 0; g < numGlyphs; ++g) {
            const uint32_t index = r.u16(34 + 2 * g);
            if (index == 0) {
                glyphNames.push_back(notdef);
            } else if (index < 258) {
                glyphNames.push_back(TulnOrvo::IPDFName::create(m_factory, kMacNames[index]));
            } else if (index < 0x8000) {
                const uint32_t at = starts[index - 258];
                const uint32_t length = r.u8(at);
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

const uint8_t* TTPostTable::pack(int byteOrder) {
    uint32_t size = 0;
    if (version == kVersion2) {
        if (glyphNames.size() > 0xFFFF) {
            reportWarningMessage(kPostPack, "Too many glyph names!");
            return nullptr;
        }
        size = 34 + 2 * uint32_t(glyphNames.size());
        uint32_t strings = 0;
        for (const auto& name : glyphNames) {
            const KPLSysString& text = name ? name->getStringRef() : KPLSysString(".notdef");
            if (text == ".notdef") continue;
            // String indices stop at 0x7FFF (above are reserved).
            if (++strings > 0x7FFF - 258) {
                reportWarningMessage(kPostPack, "Too many glyph names!");
                return nullptr;
            }
            if (text.size() > 255) reportWarningMessage(kPostPack, "Glyph name length out of range! Clampping...");
            size += uint32_t(std::min<size_t>(text.size(), 255)) + 1;
        }
    } else if (version == kVersion3) {
        size = 32;
    } else {
        reportWarningMessage(kPostPack, "Only versions 2 and 3 of the post table is supported...");
        return nullptr;
    }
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
        uint32_t next = 258;
        for (size_t g = 0; g < glyphNames.size(); ++g) {
            const KPLSysString text = glyphNames[g] ? glyphNames[g]->getStringRef() : KPLSysString(".notdef");
            if (text == ".notdef") {
                writeUInt16(o + 34 + 2 * g, 0, byteOrder);
                continue;
            }
            writeUInt16(o + 34 + 2 * g, uint16_t(next++), byteOrder);
            const uint32_t length = uint32_t(std::min<size_t>(text.size(), 255));
            o[strings] = uint8_t(length);
            std::memcpy(o + strings + 1, text.data(), length);
            strings += 1 + length;
        }
    }
    m_packed = true;
    return m_buffer.data();
}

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
