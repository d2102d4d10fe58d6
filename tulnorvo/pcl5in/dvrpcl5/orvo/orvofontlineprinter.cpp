// The resident line printer font (see orvofontlineprinter.h).
#include "orvofontlineprinter.h"

#include <vector>

#include "kplerror.h"
#include "pclfonts.h"

namespace TulnOrvo {

namespace {

// Replays a block of PCL font download commands into an inner bitmap font, then answers font
// queries mostly through that inner font. createFromData makes the object and init parses the
// block; a defect throws before the caller receives anything, so a font that was handed out has
// its inner font. The resident instance carries serial -1 and refuses changes to its characters,
// while copyFont reads the built-in block again under a new serial.
const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvofontlineprinter";

[[noreturn]] void defect() { KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace); }

bool validScalar(uint32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

}  // namespace

KPL::shared_ptr<CPcl5LinePrinterFont> CPcl5LinePrinterFont::create(KPL::IKPLClassFactory* factory) {
    return createFromData(factory, linePrinterFontData(), -1, false);
}

KPL::shared_ptr<CPcl5LinePrinterFont> CPcl5LinePrinterFont::createFromData(KPL::IKPLClassFactory* factory,
                                                                           std::string_view data, int32_t serial,
                                                                           bool temporary) {
    KPL::shared_ptr<CPcl5LinePrinterFont> font = KPL::makeObject<CPcl5LinePrinterFont>();
    font->init(factory, data, serial, temporary);
    return font;
}

void CPcl5LinePrinterFont::init(KPL::IKPLClassFactory* factory, std::string_view data, int32_t serial,
                                bool temporary) {
    if (!factory) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    m_factory = factory;
    m_serial = serial;
    m_temporary = temporary;
    m_inner = nullptr;
    m_count = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    const size_t size = data.size();
    size_t at = 0;
    int32_t code = -1;
    // A command is a three-byte prefix, a decimal value and a terminator, so a remainder of four
    // bytes or fewer ends the loop without an error.
    while (size - at > 4) {
        const std::string_view command = data.substr(at, 3);
        at += 3;
        const bool header = command == "\x1b)s";
        const bool character = command == "\x1b(s";
        if (!header && !character && command != "\x1b*c") defect();
        uint32_t value = 0;
        while (at < size && bytes[at] >= '0' && bytes[at] <= '9') {
            value = value * 10 + uint32_t(bytes[at++] - '0');
            // The clamp keeps the next step inside 32 bits: 65535 * 10 + 9 is 655359, which is cut
            // back to 65535 again.
            if (value > 65535) value = 65535;
        }
        const char terminator = at < size ? char(bytes[at++]) : 0;
        if (!header && !character) {
            if (terminator != 'E') defect();
            // The code stays in force for the character blocks that follow, until another E
            // command replaces it.
            code = int32_t(value);
            continue;
        }
        // The length is checked before the position moves, so at never passes size and the
        // unsigned size - at of the loop cannot wrap.
        if (terminator != 'W' || value > size - at) defect();
        const uint8_t* block = bytes + at;
        at += value;
        // Blocks of 0 or 1 bytes are skipped, which lets the character branch read block[1].
        if (value <= 1) continue;
        if (header) {
            // The block's font type 10 marks codes that are MSL numbers, which this font answers for
            // itself; its cells are read as those of a bound 8-bit font.
            std::vector<uint8_t> copy(block, block + value);
            if (copy.size() > 3) copy[3] = 0;
            try {
                m_inner = CPcl5BitmapFont::create(factory, copy.data(), copy.size(), 1);
            } catch (const KPL::CKPLError&) {
                defect();
            }
            continue;
        }
        if (!m_inner || code < 0 || block[1] != 0) defect();
        try {
            m_inner->addCharacter(uint16_t(code), block, value);
        } catch (const KPL::CKPLError&) {
            defect();
        }
        ++m_count;
    }
    if (!m_inner) defect();
}

CPcl5BitmapFont& CPcl5LinePrinterFont::inner() const {
    if (!m_inner) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    return *m_inner;
}

// The copy is parsed anew instead of sharing cells, so characters removed from it stay in the
// resident font. The symbol set plays no part because the font is unbound.
KPL::shared_ptr<IPcl5UnderlyingFont> CPcl5LinePrinterFont::copyFont(int32_t serial, uint32_t) {
    return createFromData(m_factory, linePrinterFontData(), serial, true);
}

void CPcl5LinePrinterFont::setTemporary(bool temporary) {
    if (temporary && m_serial < 0) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    m_temporary = temporary;
}

uint32_t CPcl5LinePrinterFont::getSymbolSet() const {
    // Called for its check alone: it throws when there is no inner font.
    inner();
    return 277;  // 8U
}

uint8_t CPcl5LinePrinterFont::getFontType() const {
    inner();
    return 1;
}

void CPcl5LinePrinterFont::mapCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyph, bool& approximate) {
    // Glyph and approximate come from the inner font, but its text is replaced below: code 0x41
    // gives "A", while 0, 0xFFFF and surrogates such as 0xD800 give a space.
    inner().mapCharacter(code, text, glyph, approximate);
    // The MSL numbers of the resident symbol sets are the Unicode values of their characters.
    text.assign(1, validScalar(code) && code != 0 && code != 0xFFFF ? char32_t(code) : U' ');
}

void CPcl5LinePrinterFont::addCharacter(uint16_t, const uint8_t*, size_t) {
    KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
}

void CPcl5LinePrinterFont::removeCharacter(uint16_t code) {
    if (m_serial < 0) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    inner().removeCharacter(code);
}

const CPcl5BitmapFont* pcl5BitmapCells(const IPcl5UnderlyingFont* font) {
    if (const auto* bitmap = dynamic_cast<const CPcl5BitmapFont*>(font)) return bitmap;
    if (const auto* lp = dynamic_cast<const CPcl5LinePrinterFont*>(font)) return lp->cells();
    return nullptr;
}

}  // namespace TulnOrvo
