// Simple fonts of bare CFF programs: the device's DOM font of the program
// (wrapped into OpenType by the font cache), the glyph-space matrix, and the
// document's widths of a substitute named as a standard Latin font.
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "cfffont.h"
#include "domdvtounicode.h"
#include "fonts.h"
#include "glyphnames.h"
#include "kplsession.h"
#include "otffont.h"
#include "domdvdevice.h"
#include "domdvfontkinds.h"
#include "fontprivate.h"
#include "kplerror.h"
#include "kplhash.h"
#include "pdfobjects.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

constexpr const char* kPlace = "tuln\\domdv\\domdvfonttype2";

[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }

}  // namespace

// The match is exact, case included, so build normalises the font's name before it asks.
bool CDomDvType2Font::isStandardName(const std::string& name) {
    static const char* const kNames[] = {"Courier",         "Courier-Bold",      "Courier-Oblique", "Courier-BoldOblique",
                                         "Helvetica",       "Helvetica-Bold",    "Helvetica-Oblique",
                                         "Helvetica-BoldOblique", "Times-Roman", "Times-Bold", "Times-Italic",
                                         "Times-BoldItalic"};
    for (const char* n : kNames)
        if (name == n) return true;
    return false;
}

// Writes PostScript text that defines FontDescriptor in the current dictionary, its value built in
// global VM. currentglobal leaves the old allocation mode on the operand stack, def consumes only
// the key and the dictionary above it, and the closing setglobal takes the old mode back. A change
// to the text must keep that stack balance.
std::string CDomDvType2Font::makeFontDescriptorString(VmContext* ctx, VmValue descriptor) {
    if (!ctx || !vmIsType(descriptor, VT_DICT)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    VmDict* d = vmDictOf(descriptor);
    std::string out = "currentglobal true setglobal /FontDescriptor << ";
    char text[64];
    for (const char* key : {"Flags", "ItalicAngle", "Ascent", "Descent", "Leading", "CapHeight", "XHeight", "StemV", "StemH"}) {
        const VmValue v = dictGet(ctx, d, nameFromCString(ctx, key));
        // A key that is absent or not a number is left out and adds only a space, while StemV 80
        // adds "/StemV 80 ". Integers come in two forms, plain and boxed, and both print without a
        // decimal point.
        if (vmIsInt(v)) {
            std::snprintf(text, sizeof text, "%d", vmIntOf(v));
            out += std::string("/") + key + " " + text;
        } else if (vmIsBoxedInt(v)) {
            std::snprintf(text, sizeof text, "%" PRId64, vmRealOf(v)->i);
            out += std::string("/") + key + " " + text;
        } else if (vmIsReal(v)) {
            // The longest finite float takes 47 characters in this format, so the 64 bytes hold
            // it.
            std::snprintf(text, sizeof text, "%f", double(vmRealOf(v)->f));
            out += std::string("/") + key + " " + text;
        }
        out += " ";
    }
    const VmValue box = dictGet(ctx, d, nameFromCString(ctx, "FontBBox"));
    if (vmIsType(box, VT_ARRAY) && vmArr(box)->h.length == 4) {
        float b[4];
        bool numbers = true;
        // The loop stops at the first element that is no number, so the box is written whole or
        // not at all.
        for (int i = 0; i < 4 && numbers; ++i) numbers = vmIsNumber(vmArr(box)->elems[i]) && objGetFloat(vmArr(box)->elems[i], &b[i]);
        if (numbers) {
            char line[160];
            std::snprintf(line, sizeof line, "/FontBBox [ %f %f %f %f ] ", double(b[0]), double(b[1]), double(b[2]),
                          double(b[3]));
            out += line;
        }
    }
    return out + ">> def setglobal\n";
}

// Length of the first row divided by its xx, so the em size cancels out: xx 0.001 with xy 0 gives
// 1, as does 0.002 with 0. Only a vertical part changes the answer: a row of 3 and 4 gives 5/3.
// The division keeps the sign of xx, so a mirrored matrix gives a negative scale.
double CDomDvType2Font::horizontalScaleOf(const CTransformMatrix<double>& m) {
    // A matrix without a horizontal part has no scale to answer: 1.
    if (m.xx == 0 || !std::isfinite(m.xx) || !std::isfinite(m.xy)) return 1.0;
    return std::hypot(m.xx, m.xy) / m.xx;
}

shared_ptr<CDomDvType2Font> CDomDvType2Font::create(CDomDevice* device, FontRec* record) {
    shared_ptr<CDomDvType2Font> font = makeObject<CDomDvType2Font>();
    font->build(device, record);
    return font;
}

void CDomDvType2Font::build(CDomDevice* device, FontRec* record) {
    if (!device || !record) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (programFontKind(record) != 2) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    VmContext* ctx = device->getContext();
    if (!record->dict) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    // The font's glyphs are its program's: no encoding registered for it stands between.
    device->dropEncoding(vmVal(record->dict));
    takeFont(*device, record, kPlace);

    // The DOM font draws the program in em, the program's own FontMatrix applied; the font
    // object's matrix (the interpreter's holds the size and any makefont) reaches the glyphs
    // through the record's matrix, so taking it here would apply it twice or undo it.
    CCFFFont cff(device->getFontFactory());
    const std::vector<uint8_t>& bytes = record->data->sfnt;
    cff.init(IPDFString::create(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), false, false));
    if (!cff.isInitialised()) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    double m[6];
    cff.getFontMatrix(-1, m);
    m_fontMatrix = CTransformMatrix<double>();
    // A slanted or stretched program widens its advances by its first column.
    m_horizontalScale = horizontalScaleOf(CTransformMatrix<double>(m[0], m[1], m[2], m[3], m[4], m[5]));

    // Either mark means the reader found this program in place of the document's own, so some
    // codes may have no glyph in it.
    if (record->data->substitute || !record->data->substituteFor.empty()) completeSubstitute(*device, record);

    // The document's widths of a font named as a standard one, from its Metrics.
    const VmValue nameValue = dictGetSysName(ctx, record->dict, SN_FontName);
    std::string name = vmIsName(nameValue) ? std::string(nameText(nameValue)) : std::string();
    bool subset = false;
    normaliseFontName(name, subset, "Unnamed", true);
    const VmValue metrics = dictGet(ctx, record->dict, nameFromCString(ctx, "Metrics"));
    // For other names m_pdfWidths is not filled here, and getCharWidth then answers with the
    // program's own width.
    if (isStandardName(name) && vmIsType(metrics, VT_DICT)) {
        if (!vmIsType(record->encoding, VT_ARRAY) || vmArr(record->encoding)->h.length > 256)
            fail(KPL_ERR_FONT_PROCESSING, __LINE__);
        const int64_t codes = vmArr(record->encoding)->h.length;
        // -1 marks a code without a document width. Zero can't serve for that, as it is a real
        // width that getCharWidth must honour.
        m_pdfWidths.assign(size_t(codes), -1.0f);
        for (int64_t code = 0; code < codes; ++code) {
            const VmValue glyph = vmArr(record->encoding)->elems[code];
            const VmValue v = vmIsName(glyph) ? dictGet(ctx, vmDictOf(metrics), glyph) : VM_EMPTY;
            // Metrics count in thousandths of an em: 600 becomes 0.6. An entry that is not a plain
            // integer leaves the code at -1.
            if (vmIsInt(v)) m_pdfWidths[size_t(code)] = float(vmIntOf(v)) / 1000.0f;
        }
    }
}

// Gives a glyph to codes whose character is known but which the substitute can't draw. The first
// pass finds each code's character, from the ToUnicode map and then from the glyph name; the
// second adds the absent glyphs to an OpenType font made from the program and points the codes at
// them.
void CDomDvType2Font::completeSubstitute(CDomDevice& device, FontRec* record) {
    VmContext* ctx = device.getContext();
    IDomDvToUnicode* toUnicode = CDomDvFontCache::of(device).toUnicodeFor(record);
    // The one character of each code (0: none or several).
    std::vector<uint32_t> characters(m_codeGlyphs.size(), 0);
    bool wanted = false;
    for (size_t code = 0; code < m_codeGlyphs.size(); ++code) {
        U32String text;
        // The lookup passes a character code, so a map keyed by CID would answer for the wrong
        // character and is passed over.
        if (toUnicode && !toUnicode->isKeyedByCid()) text = toUnicode->lookup(uint32_t(code));
        if (text.empty()) {
            const VmValue name = fontEncodingName(ctx, record, int(code));
            uint32_t u = 0;
            if (vmIsName(name) && glyphNameToUnicode(KPLSysString(nameText(name)), u, true, true, true, true)) text = U32String(1, char32_t(u));
        }
        if (text.size() == 1) characters[code] = uint32_t(text[0]);
        wanted = wanted || (characters[code] && m_codeGlyphs[code] <= 0);
    }
    // The OpenType font is made only when at least one code has a character and no glyph.
    if (!wanted) return;
    IKPLClassFactory* factory = device.getFontFactory();
    shared_ptr<COTFFont> otf = COTFFont::create(shared_ptr<ISession>(device.getRootObject()), m_font->font, false);
    if (!otf) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    bool added = false;
    // Glyph ids are 16 bits wide here, so the count is tested before each code and additions stop
    // near the top of that range.
    for (size_t code = 0; code < m_codeGlyphs.size() && otf->getNumGlyphs() <= 0xFFFD; ++code) {
        if (!characters[code] || m_codeGlyphs[code] > 0) continue;
        KPLSysString name;
        if (!unicodeToGlyphName(characters[code], name, true) || otf->hasGlyphNamed(name)) continue;
        const std::string text(name);
        const shared_ptr<IPDFName> full = IPDFName::create(factory, text);
        uint16_t glyph = 0;
        // One or two characters, as in "AE" or "mu", leave no room for a base letter and an
        // accent's name.
        if (text.size() < 3) {
            glyph = otf->addEmptyGlyph(full);
        } else {
            // An accented letter: the base letter, then the accent's name.
            const KPLSysString base(text.substr(0, 1)), accent(text.substr(1));
            bool copied = false;
            // "eacute" splits into "e" and "acute", and the base is copied when the font has both.
            // "space" splits into "s" and "pace"; without a glyph of that second name it gets an
            // empty glyph, so the split needs no list of accented letters.
            if (otf->hasGlyphNamed(base) && otf->hasGlyphNamed(accent)) {
                try {
                    glyph = otf->addGlyph(IPDFName::create(factory, text.substr(0, 1)), full);
                    copied = true;
                } catch (const IKPLError& e) {
                    // A panic must travel on. After other KPL errors the code still gets an empty
                    // glyph.
                    if (isPanic(e)) throw;
                }
            }
            if (!copied) glyph = otf->addEmptyGlyph(full);
        }
        m_codeGlyphs[code] = glyph;
        added = true;
    }
    if (!added) return;
    // Finalising comes after the last addition and before the font is taken; the advances are then
    // read again from the completed font, because m_codeGlyphs now holds ids the first one lacked.
    otf->finalise();
    m_ownFont = otf->getFont();
    readAdvances(m_ownFont);
}

// Extends the base class's hash with the matrix, so that it counts towards telling fonts apart.
uint64_t CDomDvType2Font::computeHash() {
    uint64_t hash = CDomDvProgramFont::computeHash();
    hashMatrix(m_fontMatrix, &hash);
    return hash;
}

float CDomDvType2Font::getCharWidth(uint32_t code, bool& own) {
    const float width = ownWidth(code);
    own = true;
    // The document's width wins only where it really differs. Against a program width of 0.6, a
    // Metrics entry of 600 is the same width and own stays true; against 0.556 the answer is 0.6
    // and own turns false. The tolerance absorbs rounding in the division by 1000.
    if (code < m_pdfWidths.size() && m_pdfWidths[code] >= 0 && std::fabs(m_pdfWidths[code] - width) > 0.00001f) {
        own = false;
        return m_pdfWidths[code];
    }
    return width;
}

}  // namespace TulnOrvo
