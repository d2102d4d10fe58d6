// What the domdv fonts of sfnt and CFF programs share: the device's DOM font
// of the program, the DOM glyph of each code or CID, the advances of the DOM
// font's glyphs as the font library reads them, and the text of a shown
// character.
#include "domdvfontkinds.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <algorithm>
#include <cmath>

#include "domdvdevice.h"
#include "domdvtounicode.h"
#include "domdvtruetype.h"
#include "fontprivate.h"
#include "fonts.h"
#include "fontsetup.h"
#include "kplstring.h"
#include "kplbuffer.h"
#include "kplerror.h"
#include "kplstream.h"
#include "kplhash.h"

namespace TulnOrvo {

using namespace KPL;

int32_t programFontKind(const FontRec* f) {
    const FontData* d = f ? f->data : nullptr;
    if (!d || f->fontType != 42 || d->sfnt.empty()) return 0;
    const uint8_t* bytes = d->sfnt.data();
    const size_t size = d->sfnt.size();
    if (FontSetUp::isSfnt(bytes, size) && hasTrueTypeOutlines(bytes, size, d->sfntOffset)) return d->twoByte ? 11 : 42;
    if (FontSetUp::isBareCFF(bytes, size)) return d->twoByte ? 9 : 2;
    return 0;
}

CDomDvProgramFont::CDomDvProgramFont() = default;
CDomDvProgramFont::~CDomDvProgramFont() = default;

void CDomDvProgramFont::takeFont(CDomDevice& device, FontRec* f, const char* place) {
    m_place = place;
    m_device = &device;
    VmContext* ctx = device.getContext();
    CDomDvFontCache& cache = CDomDvFontCache::of(device);
    CDomDvFont* font = cache.fontFor(ctx, device.getFontFactory(), f);
    if (!font || !font->font) throwKPLError(KPL_ERR_FONT_PROCESSING, place, __LINE__);
    m_font = shared_ptr<CDomDvFont>(font);
    m_cid = f->data->twoByte != 0;
    if (!m_cid) {
        // The show loop's selector of each code: the program's glyph of a document's code, else
        // the Encoding's name.
        m_codeGlyphs.assign(256, -1);
        for (int32_t code = 0; code < 256; ++code) {
            const int32_t g = fontRecCodeGlyph(f, code);
            const VmValue selector = g >= 0 ? vmInt(g) : fontEncodingName(ctx, f, code);
            uint16_t glyph = 0;
            if (font->glyphFor(ctx, f, selector, code, glyph)) m_codeGlyphs[size_t(code)] = glyph;
        }
    }
    readAdvances(font->font);
}

void CDomDvProgramFont::readAdvances(const shared_ptr<IDOMFontOpenType>& dom) {
    CKPLBuffer program;
    if (!dom || !readStreamToBuffer(dom->getFontStream(), program, 0)) throwKPLError(KPL_ERR_FONT_PROCESSING, m_place, __LINE__);
    const std::vector<uint8_t> bytes(program.data(), program.data() + program.size());
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library)) throwKPLError(KPL_ERR_OUT_OF_MEMORY, m_place, __LINE__);
    FT_Face face = nullptr;
    m_advances.clear();
    if (!FT_New_Memory_Face(library, bytes.data(), FT_Long(bytes.size()), 0, &face)) {
        const FT_Long n = std::min<FT_Long>(face->num_glyphs, 0xFFFF);
        const double em = face->units_per_EM ? face->units_per_EM : 1000;
        m_advances.assign(size_t(n), 0);
        for (FT_Long g = 0; g < n; ++g) {
            FT_Fixed advance = 0;
            if (!FT_Get_Advance(face, FT_UInt(g), FT_LOAD_NO_SCALE, &advance))
                m_advances[size_t(g)] = float(double(advance) / em);
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
}

int32_t CDomDvProgramFont::glyphOf(uint32_t selector) const {
    if (!m_font) return -1;
    if (!m_cid) return selector < m_codeGlyphs.size() ? m_codeGlyphs[selector] : -1;
    if (!m_cidToGlyph.empty()) return selector < m_cidToGlyph.size() ? m_cidToGlyph[selector] : 0;
    switch (m_font->mapping) {
        case CDomDvFont::eByCid:
            return selector < m_font->cidMap.size() ? m_font->cidMap[selector] : 0;
        case CDomDvFont::eTable:
            return selector < m_font->table.size() && m_font->table[selector] >= 0 ? m_font->table[selector] : 0;
        default:
            if (!m_font->cidMap.empty()) return selector < m_font->cidMap.size() ? m_font->cidMap[selector] : 0;
            return selector < m_font->glyphCount ? int32_t(selector) : 0;
    }
}

float CDomDvProgramFont::ownWidth(uint32_t selector) const {
    const int32_t g = glyphOf(selector);
    return g >= 0 && size_t(g) < m_advances.size() ? m_advances[size_t(g)] : 0.0f;
}

uint64_t CDomDvProgramFont::computeHash() {
    shared_ptr<IDOMFont> dom = getDOMFont();
    IDOMHashable* hashable = dynamic_cast<IDOMHashable*>(dom.get());
    uint64_t hash = 0;
    if (!hashable || !hashable->computeHash(hash)) throwKPLError(KPL_ERR_UNDEFINED, m_place, __LINE__);
    // The code or CID mapping: two fonts over one DOM font differ by it.
    hashValue64(uint8_t(m_cid), &hash);
    if (!m_cid) {
        hashData64(m_codeGlyphs.data(), uint32_t(m_codeGlyphs.size() * sizeof(int32_t)), &hash);
    } else {
        hashValue64(int32_t(m_font->mapping), &hash);
        hashData64(m_font->cidMap.data(), uint32_t(m_font->cidMap.size() * 2), &hash);
        hashData64(m_font->table.data(), uint32_t(m_font->table.size() * 4), &hash);
        hashData64(m_cidToGlyph.data(), uint32_t(m_cidToGlyph.size() * 2), &hash);
    }
    // The text of the codes: fonts of one program under two ToUnicode maps are two fonts
    // (maps of equal content are one object).
    hashValue64(uint64_t(uintptr_t(m_toUnicode.get())), &hash);
    return hash;
}

shared_ptr<IDOMFont> CDomDvProgramFont::getDOMFont() {
    if (m_ownFont) return shared_ptr<IDOMFont>(m_ownFont);
    if (!m_font || !m_font->font) throwKPLError(KPL_ERR_UNDEFINED, m_place, __LINE__);
    return shared_ptr<IDOMFont>(m_font->font);
}

void CDomDvProgramFont::mapCharacter(VmContext* ctx, FontRec* font, const CCharacterDetails& character,
                                     CKPLVector<uint32_t, 5>& text, int32_t& glyphId) {
    text.clear();
    glyphId = -1;
    if (!ctx || !font) throwKPLError(KPL_ERR_BAD_ARGUMENTS, m_place, __LINE__);
    glyphId = glyphOf(character.selector);
    if (glyphId < 0 || !m_font) return;
    // The text as every rebuilt program's: the ToUnicode map set on the font (else the record's),
    // the code's name, the glyph's own character.
    shownCharacterText(m_device, *m_font, m_cid, m_toUnicode.get(), ctx, font, character, uint16_t(glyphId), text);
}

void CDomDvProgramFont::setToUnicode(const shared_ptr<IDomDvToUnicode>& toUnicode) { m_toUnicode = toUnicode; }

shared_ptr<IDomDvToUnicode> CDomDvProgramFont::getToUnicode() const { return m_toUnicode; }

float CDomDvProgramFont::getCharWidth(uint32_t code, bool& own) {
    own = true;
    return ownWidth(code);
}

}  // namespace TulnOrvo
