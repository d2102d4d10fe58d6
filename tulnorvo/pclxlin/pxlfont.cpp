// The font registry of a PCL XL session: the header and character download
// operators, RemoveFont, SetFont with the resident fonts, and the resident
// font over its DOM OpenType font.
#include "pxlfont.h"

#include <cmath>
#include <cstring>

#include "fontlibrary.h"
#include "kplerror.h"
#include "pxlparser.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

// Keeps the fonts of a session and lets SetFont choose one. Downloads go into m_downloadedFonts by
// name, and m_fontGeneration rises as fonts are downloaded or removed, so a font can be asked
// whether it holds at a given point; this lets a page be read again without loading its fonts
// twice. opSetFont looks for a downloaded font, then a resident one, then Courier, and writes
// font, symbol set and size into the top graphics state. Resident fonts are made on first request,
// kept in m_builtInFonts, and refuse to be changed.
const char* const kPlace = "tulnorvo\\pclxlin\\pxlfont";

enum : uint32_t {
    kPCLSelectFont = 0x8D, kCharCode = 0xA2, kCharDataSize = 0xA3, kCharSize = 0xA6, kFontHeaderLength = 0xA7,
    kFontName = 0xA8, kFontFormat = 0xA9, kSymbolSet = 0xAA,
};
enum : uint32_t { kReadFontHeader = 0x50, kEndFontHeader = 0x51, kReadChar = 0x53, kEndChar = 0x54 };

// Names are compared whole, so the padding to 16 characters is part of them.
const char* const kLinePrinterNames[] = {
    "Line Printer  0N", "Line Printer 10U", "Line Printer 11U", "Line Printer 12U",
    "Line Printer  1U", "Line Printer  2N", "Line Printer  5N", "Line Printer  8U",
};

// Appends length bytes of the stream as they arrive, so that a declared
// length alone sizes nothing.
void readInto(CPxlStream& stream, KPL::CKPLBuffer& buffer, uint32_t length) {
    // The sum is taken in 64 bits so that it cannot wrap, and it is checked before a byte is read.
    if (uint64_t(buffer.size()) + length > 0x7FFFFFFF) KPL::throwKPLError(KPL::KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
    uint8_t chunk[4096];
    while (length > 0) {
        const int32_t want = length < sizeof chunk ? int32_t(length) : int32_t(sizeof chunk);
        if (stream.read(chunk, want) != want) stream.raise("Unexpected EOF", __LINE__);
        buffer.append(chunk, uint32_t(want));
        length -= uint32_t(want);
    }
}

// The operators' refusals carry this file's place and the reader's position.
[[noreturn]] void fontFail(const CPxlStream& stream, const char* text, int line) {
    int64_t position = -1;
    try {
        position = stream.getPosition();
    } catch (const KPL::IKPLError&) {
        // The position of the report must not itself fail.
    }
    KPL::CKPLError e(KPL::KPL_ERR_PCLXL, kPlace, line);
    e.setParameterUTF8(0, text);
    e.setParameterInt64(1, position);
    throw e;
}

// Both ends count, and a last of -1 leaves the range open: 5 to 9 holds at 9 but not at 10, while
// 5 to -1 holds from 5 on.
bool aliveAt(const IPxlFont& font, int64_t g) {
    int64_t first = 0, last = 0;
    font.getGenerationRange(first, last);
    return first <= g && (last == -1 || g <= last);
}

}  // namespace

#define PXL_RAISE(stream, text) fontFail((stream), (text), __LINE__)

// --- The resident font -----------------------------------------------------------

void CPxlBuiltInFont::init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<KPL::IDOMFontOpenType>& font,
                           const std::string& name) {
    if (!root || !font) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    m_root = root;
    m_font = font;
    m_fontLibrary = KPL::IFontLibrary::create(root.get());
    m_dingbat = name == "URWDings" || name == "Wingdings" || name == "Wingdings       ";
    m_symbolic = name == "Symbol" || name == "Symbol          " || name == "Symbols";
    // A set that is not found leaves as KPL_ERR_SYMBOL_SET_NOT_FOUND, which findBuiltInFont turns
    // into a missing font.
    IBuiltInSymbolSet::create(m_symbolSet, getSymbolSet());
}

double CPxlBuiltInFont::getResolution(int64_t) const {
    KPL::throwKPLError(KPL::KPL_ERR_FONT_PROCESSING, "tulnorvo\\pclxlin\\pclxlinpriv", __LINE__);
}

KPL::shared_ptr<KPL::IDOMFont> CPxlBuiltInFont::getDOMFont(int64_t, int32_t& faceIndex) {
    if (!m_font) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    faceIndex = 0;
    return m_font;
}

// The defaults let the Unicode text alone name the glyph: code 65 mapped to 65 and present in the
// font ends as the letter A, glyph -1 and indexRequired false. The branches depart from that when
// the set has no mapping, the font has no glyph, or the mapped value differs from the code.
void CPxlBuiltInFont::getGlyph(int64_t, uint16_t code, KPL::U32String& unicode, int32_t& glyph, bool& indexRequired,
                               uint32_t, int32_t& writingMode) {
    glyph = -1;
    indexRequired = false;
    writingMode = 0;
    KPL::IFontLibrary* library = m_fontLibrary.get();
    uint32_t u = m_symbolSet->mapToUnicode(code);
    if (u == 0) {
        glyph = 0;
        u = 32;
    } else if (u == code) {
        if (library->getGlyphIndexForUnicode(m_font, 0, u) == 0) {
            glyph = 0;
            u = 32;
        }
    } else {
        glyph = library->getGlyphIndexForUnicode(m_font, 0, code);
        if (glyph == 0) {
            u = 32;
        } else {
            indexRequired = true;
        }
    }
    // This has to follow the branches, since they set u to 32 for what they cannot show. In a
    // dingbat font those cases and a true space all end at glyph 3.
    if (m_dingbat && u == 32) {
        glyph = 3;
        indexRequired = true;
    }
    unicode = KPL::U32String(1, char32_t(u));
}

// The download operators do not reach a resident font: opReadChar and opRemoveFont search
// m_downloadedFonts, and completeFonts leaves m_builtInFonts out.
bool CPxlBuiltInFont::isCharDefinedAt(int64_t) { KPL::throwKPLError(KPL::KPL_ERR_FONT_PROCESSING, kPlace, __LINE__); }
void CPxlBuiltInFont::addChar(int64_t, uint32_t, const KPL::CKPLBuffer&) {
    KPL::throwKPLError(KPL::KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
}
void CPxlBuiltInFont::remove(int64_t) { KPL::throwKPLError(KPL::KPL_ERR_FONT_PROCESSING, kPlace, __LINE__); }
void CPxlBuiltInFont::complete() { KPL::throwKPLError(KPL::KPL_ERR_FONT_PROCESSING, kPlace, __LINE__); }

// --- The line printer font -------------------------------------------------------

IPxlFont& CPxlLinePrinterFont::font() const {
    // m_font is null until load has met a font header.
    if (!m_font) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    return *m_font;
}

bool CPxlLinePrinterFont::isCharDefinedAt(int64_t) { KPL::throwKPLError(KPL::KPL_ERR_FONT_PROCESSING, kPlace, __LINE__); }
void CPxlLinePrinterFont::addChar(int64_t, uint32_t, const KPL::CKPLBuffer&) {
    KPL::throwKPLError(KPL::KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
}
void CPxlLinePrinterFont::remove(int64_t) { KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__); }
void CPxlLinePrinterFont::complete() { KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__); }

KPL::shared_ptr<IPxlFont> CPxlLinePrinterFont::create(const KPL::shared_ptr<ITulnOrvo>& root) {
    KPL::shared_ptr<CPxlLinePrinterFont> font = KPL::makeObject<CPxlLinePrinterFont>();
    font->load(root, linePrinterFontData());
    return font;
}

// Walks a PCL soft font: ESC*c#E sets the character code, ESC)s#W brings the font header and
// ESC(s#W one character, # being a decimal number. ESC*c65E followed by a character block adds
// that block as character 65 of the bitmap font begun by the last header. Blocks are rewritten
// into the PCL XL form on the way.
void CPxlLinePrinterFont::load(const KPL::shared_ptr<ITulnOrvo>& root, std::string_view data) {
    if (!root) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    m_root = root;
    const auto bad = [](int line) { KPL::throwKPLError(KPL::KPL_ERR_FONT_PROCESSING, kPlace, line); };
    // The descriptor's PCL XL form: portrait, symbol set 590, bitmap, no segment but the end.
    static const uint8_t kHeader[14] = {0, 0, 0x02, 0x4E, 0xFE, 0, 0x00, 0x09, 0xFF, 0xFF, 0, 0, 0, 0};
    m_font = nullptr;
    m_count = 0;
    int64_t code = -1;
    size_t at = 0;
    // Three bytes of prefix, a digit and a terminator make five; a shorter tail is ignored. at
    // does not pass data.size(), so the subtraction cannot wrap.
    while (data.size() - at >= 5) {
        const std::string_view command = data.substr(at, 3);
        at += 3;
        uint32_t value = 0;
        char terminator = 0;
        while (at < data.size()) {
            const char c = data[at++];
            if (c < '0' || c > '9') {
                terminator = c;
                break;
            }
            value = value * 10 + uint32_t(c - '0');
            // The cap keeps a long run of digits from overflowing: 65535 * 10 + 9 still fits
            // uint32_t. If the data ends first, terminator stays 0 and the command is refused
            // below.
            if (value > 65535) value = 65535;
        }
        if (command == "\x1b*c") {
            if (terminator != 'E') bad(__LINE__);
            code = value;
            continue;
        }
        const bool header = command == "\x1b)s";
        if (!header && command != "\x1b(s") bad(__LINE__);
        if (terminator != 'W' || value > data.size() - at) bad(__LINE__);
        const std::string_view block = data.substr(at, value);
        at += value;
        // Shorter blocks carry nothing to use, and past this line block[1] exists.
        if (block.size() <= 1) continue;
        if (header) {
            if (block.size() < 3 || block[2] != 0) bad(__LINE__);
            KPL::shared_ptr<CPxlBitmapFont> font = KPL::makeObject<CPxlBitmapFont>();
            font->init(root, 0, KPL::CKPLBuffer(kHeader, sizeof kHeader));
            m_font = font;
            continue;
        }
        // A character needs a header and a code before it. The test for 16 bytes also guards the
        // unsigned subtractions below.
        if (!m_font || code < 0 || block[1] != 0 || block.size() < 16) bad(__LINE__);
        // A ten-byte header replaces the 16 bytes of the PCL one: bytes 6 to 13 move to 2 to 9,
        // and the raster moves from 16 to 10. A block of 48 bytes gives a character of 42.
        KPL::CKPLBuffer character(uint32_t(10 + block.size() - 16));
        character.data()[0] = 0;
        character.data()[1] = 0;
        std::memcpy(character.data() + 2, block.data() + 6, 8);
        std::memcpy(character.data() + 10, block.data() + 16, block.size() - 16);
        m_font->addChar(0, uint32_t(code), character);
        ++m_count;
    }
    if (!m_font) bad(__LINE__);
    m_font->complete();
}

// --- The registry ----------------------------------------------------------------

KPL::shared_ptr<IPxlFont> CPxlParser::findDownloadedFont(const std::string& name) const {
    // Several fonts may share a name; the first whose range holds the current generation is taken.
    auto [from, to] = m_downloadedFonts.equal_range(name);
    for (auto it = from; it != to; ++it)
        if (aliveAt(*it->second, m_fontGeneration)) return it->second;
    return nullptr;
}

void CPxlParser::completeFonts() {
    // Generations do not matter here: fonts already removed from use are still in the maps and are
    // completed too.
    for (auto& [name, font] : m_downloadedFonts) font->complete();
    for (auto& [key, font] : m_emboldenedFonts) font->complete();
}

KPL::shared_ptr<IPxlFont> CPxlParser::findEmboldenedFont(const CPxlBoldKey& key) const {
    auto [from, to] = m_emboldenedFonts.equal_range(key);
    for (auto it = from; it != to; ++it)
        if (aliveAt(*it->second, m_fontGeneration)) return it->second;
    return nullptr;
}

void CPxlParser::opReadFontHeader(CPxlStream& stream) {
    // The count has to rise by the same steps each time a page is read, or the comparison with
    // first below would not recognise the font made before.
    ++m_fontGeneration;
    const std::string name(m_attributes.getStringAttribute(stream, kFontName));
    const int64_t format = m_attributes.getIntegerAttribute(stream, kFontFormat);
    checkUnused("BeginFontHeader", stream);
    if (format != 0) PXL_RAISE(stream, "BeginFontHeader: IllegalAttributeValue");
    // A page read again meets the header its first reading made the font from.
    bool skip = false;
    auto [from, to] = m_downloadedFonts.equal_range(name);
    for (auto it = from; it != to; ++it) {
        int64_t first = 0, last = 0;
        it->second->getGenerationRange(first, last);
        if (first == m_fontGeneration) skip = true;
    }
    KPL::CKPLBuffer header;
    // The list is empty here: embedded data where an operator belongs is refused by the reader.
    for (;;) {
        const uint32_t tag = m_attributes.readOperator(stream);
        if (tag == kEndFontHeader) break;
        if (tag != kReadFontHeader) PXL_RAISE(stream, "ReadFontHeader: IllegalOperatorSequence");
        const int64_t length = m_attributes.getIntegerAttribute(stream, kFontHeaderLength);
        checkUnused("ReadFontHeader", stream);
        const uint32_t data = stream.readDataLength();
        // Compared in 64 bits, so a negative length passes here and is caught by the next test,
        // which skips the block. Past both, length lies between 1 and data, and the casts below
        // keep its value.
        if (int64_t(data) < length) PXL_RAISE(stream, "ReadFontHeader: IllegalAttributeValue - Header Length");
        if (skip || length <= 0) {
            stream.skip(data);
            continue;
        }
        // Successive blocks join into one header. Of a block of 100 bytes with length 90, 90 are
        // appended and 10 skipped.
        readInto(stream, header, uint32_t(length));
        stream.skip(data - uint32_t(length));
    }
    checkUnused("EndFontHeader", stream);
    // The return waits until EndFontHeader has been read, so the stream stands where the first
    // reading left it.
    if (skip) return;
    if (header.empty()) PXL_RAISE(stream, "ReadFontHeader: InvalidOperatorSequence - No header data");
    KPL::shared_ptr<IPxlFont> font = createPxlFont(m_root, m_fontGeneration, name, header);
    // The map has not changed since equal_range, so to still marks the end of this name's fonts,
    // and the new one goes behind the older ones.
    if (font) m_downloadedFonts.emplace_hint(to, name, font);
}

void CPxlParser::opReadChar(CPxlStream& stream) {
    ++m_fontGeneration;
    const std::string name(m_attributes.getStringAttribute(stream, kFontName));
    checkUnused("BeginChar", stream);
    KPL::shared_ptr<IPxlFont> font = findDownloadedFont(name);
    for (;;) {
        const uint32_t tag = m_attributes.readOperator(stream);
        if (tag == kEndChar) break;
        if (tag != kReadChar)
            PXL_RAISE(stream, font ? "ReadChar: InvalidOperatorSequence" : "BeginChar: IllegalOperatorSequence");
        // Without a font the blocks are still parsed and skipped, and the generation does not rise
        // for them.
        bool skip = true;
        if (font) {
            // Each character of a known font has its own generation, raised even if the character
            // is then skipped, so that a second reading counts alike.
            ++m_fontGeneration;
            skip = font->isCharDefinedAt(m_fontGeneration);
        }
        const int64_t code = m_attributes.getIntegerAttribute(stream, kCharCode);
        const int64_t size = m_attributes.getIntegerAttribute(stream, kCharDataSize);
        checkUnused("ReadChar", stream);
        const uint32_t data = stream.readDataLength();
        if (font && int64_t(data) < size) PXL_RAISE(stream, "ReadChar: IllegalAttributeValue - Header Length");
        if (skip) {
            stream.skip(data);
            continue;
        }
        KPL::CKPLBuffer bytes;
        // A negative size counts as 0 and hands addChar an empty buffer. After the test above take
        // is at most data, so data - take cannot wrap.
        const uint32_t take = size > 0 ? uint32_t(size) : 0;
        readInto(stream, bytes, take);
        stream.skip(data - take);
        font->addChar(m_fontGeneration, uint32_t(code), bytes);
    }
    checkUnused("EndChar", stream);
}

void CPxlParser::opRemoveFont(CPxlStream& stream) {
    ++m_fontGeneration;
    const std::string name(m_attributes.getStringAttribute(stream, kFontName));
    checkUnused("RemoveFont", stream);
    // The font is not erased from the map but told the generation of its removal. An unknown name
    // is ignored.
    if (KPL::shared_ptr<IPxlFont> font = findDownloadedFont(name)) font->remove(m_fontGeneration);
}

// --- Font selection ----------------------------------------------------------------

KPL::shared_ptr<IPxlFont> CPxlParser::findLinePrinterFont(const std::string& name) {
    bool known = false;
    for (const char* lp : kLinePrinterNames) known = known || name == lp;
    if (!known) return nullptr;
    // The eight names share one font, stored under the first of them.
    if (auto it = m_builtInFonts.find(kLinePrinterNames[0]); it != m_builtInFonts.end()) return it->second;
    KPL::shared_ptr<IPxlFont> font = CPxlLinePrinterFont::create(m_root);
    m_builtInFonts[kLinePrinterNames[0]] = font;
    return font;
}

KPL::shared_ptr<IPxlFont> CPxlParser::findBuiltInFont(const std::string& name) {
    if (KPL::shared_ptr<IPxlFont> font = findLinePrinterFont(name)) return font;
    if (auto it = m_builtInFonts.find(name); it != m_builtInFonts.end()) return it->second;
    KPL::shared_ptr<KPL::IInputStream> data;
    KPL::shared_ptr<KPL::IDOMFontOpenType> dom;
    try {
        openResidentFont(data, m_root.get(), name);
        dom = KPL::IDOMFontOpenType::create(m_root.get(), data);
    } catch (const KPL::IKPLError& e) {
        // Null lets opSetFont go on to Courier, while other errors pass through. The failure is
        // not stored, so the next request tries again.
        if (e.getErrorCode() == KPL::KPL_ERR_FONT_NOT_FOUND) return nullptr;
        throw;
    }
    if (!dom) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    dom->setPermissionMark(true);
    KPL::shared_ptr<CPxlBuiltInFont> font = KPL::makeObject<CPxlBuiltInFont>();
    try {
        font->init(m_root, dom, name);
    } catch (const KPL::IKPLError& e) {
        if (e.getErrorCode() == KPL::KPL_ERR_SYMBOL_SET_NOT_FOUND) return nullptr;
        throw;
    }
    // Stored only after init has succeeded, so a font that failed there is not found by a later
    // request.
    m_builtInFonts[name] = font;
    return font;
}

void CPxlParser::opSetFont(CPxlStream& stream, bool scanning) {
    if (scanning) return;
    double size = 12.0;
    uint32_t code = 277;
    std::string name;
    if (m_attributes.hasAttribute(kPCLSelectFont)) {
        // The result is dropped; the call is needed to consume the attribute, which checkUnused
        // would otherwise find left over.
        m_attributes.getStringAttribute(stream, kPCLSelectFont);
        // The selection stands for the whole request: the other attributes are taken and ignored.
        if (m_attributes.hasAttribute(kFontName)) m_attributes.getStringAttribute(stream, kFontName);
        for (uint32_t id : {kCharSize, kSymbolSet})
            if (m_attributes.hasAttribute(id)) m_attributes.getRealAttribute(stream, id);
        name = "Courier";
    } else {
        name = std::string(m_attributes.getStringAttribute(stream, kFontName));
        size = m_attributes.getRealAttribute(stream, kCharSize);
        // A size that is no finite number is refused like a negative one.
        if (!(size >= 0) || std::isinf(size)) PXL_RAISE(stream, "SetFont: IllegalAttributeValue");
        // Read as a real, so a fraction is cut off: 277.9 gives 277. NaN and values from 2^32 up
        // take the largest code, since converting them would be undefined.
        const double set = m_attributes.getRealAttribute(stream, kSymbolSet);
        if (set < 0) PXL_RAISE(stream, "SetFont:: IllegalAttributeValue");
        code = set < 4294967296.0 ? uint32_t(set) : 0xFFFFFFFF;
    }
    checkUnused("SetFont", stream);
    KPL::shared_ptr<IPxlFont> font = findDownloadedFont(name);
    if (!font) font = findBuiltInFont(name);
    if (!font) font = findBuiltInFont("Courier");
    if (!font) KPL::throwKPLError(KPL::KPL_ERR_FONT_NOT_FOUND, kPlace, __LINE__);
    // The test stands before the first write, and back() needs a state to exist.
    if (m_gsStack.empty()) PXL_RAISE(stream, "SetFont: IllegalOperatorSequence");
    CPxlGraphicsState& gs = m_gsStack.back();
    // Reset first, or the set of an earlier SetFont would remain when the code below chooses none.
    gs.symbolSet = m_identitySymbolSet;
    const uint16_t own = font->getSymbolSet();
    // Only a font mapped by Unicode takes another set's codes through that set.
    if (uint16_t(code) != own && own == 590) {
        if (auto it = m_symbolSets.find(code); it != m_symbolSets.end()) {
            gs.symbolSet = it->second;
        } else {
            KPL::shared_ptr<IBuiltInSymbolSet> set;
            try {
                IBuiltInSymbolSet::create(set, code);
            } catch (const KPL::IKPLError& e) {
                // For an unknown set the identity set chosen above stays in force; nothing is
                // stored, so the same code is looked up again next time.
                if (e.getErrorCode() != KPL::KPL_ERR_SYMBOL_SET_NOT_FOUND) throw;
            }
            if (set) {
                m_symbolSets[code] = set;
                gs.symbolSet = set;
            }
        }
    }
    gs.font = font;
    if (font->isBitmap()) {
        // A bitmap font ignores the requested size: its scale is page units over font resolution,
        // so 600 and 300 per measure give 2. A resolution of 0 gives 1 in place of a division by
        // zero.
        const double r = font->getResolution(m_measure);
        size = r == 0 ? 1 : m_unitsPerMeasure[1] / r;
    }
    gs.charSize = size;
}

}  // namespace TulnOrvo
