/*
 * Turns a Type 3 font, whose glyphs are drawing procedures, into a DOM font that is filled one
 * captured glyph at a time. CDomDvType3Font::create reads the matrix, box and Encoding and settles
 * each code's text and name before a glyph exists. A glyph device then opens a capture:
 * beginGlyphCapture ties it to the registered font, setGlyphMetrics sets the advance and whether
 * the glyph has colours of its own, and finishPage hands the painted group to addCapturedGlyph on
 * close. Until then mapCharacter and getCharWidth find nothing for that glyph. The capture resets
 * the device's compositing and puts it back at the end.
 */
#include "domdvfonttype3.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <new>
#include <string>

#include "domclassids.h"
#include "domdvdevice.h"
#include "domdvfonts.h"
#include "domdvprivate.h"
#include "fontlibrary.h"
#include "fontprivate.h"
#include "fonts.h"
#include "glyphnames.h"
#include "graphics.h"
#include "kplerror.h"
#include "kplsession.h"
#include "kpltempstore.h"
#include "pdfobjects.h"
#include "vmcore.h"
#include "vmpdfscan.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
const char* const kPlace = "tuln\\domdv\\domdvfonttype3";
[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }

// Exactly n numbers of an interpreter array; false otherwise.
bool readNumbers(VmValue array, size_t n, double* out) {
    // On failure out may already hold some of the numbers, so callers must use it only after true.
    if (!vmIsType(array, VT_ARRAY)) return false;
    const VmArray* a = vmArr(array);
    if (a->h.length != int64_t(n)) return false;
    for (size_t i = 0; i < n; ++i) {
        float v = 0;
        if (!vmIsNumber(a->elems[i]) || !objGetFloat(a->elems[i], &v) || !std::isfinite(v)) return false;
        out[i] = v;
    }
    return true;
}

shared_ptr<IPDFArray> pdfNumbers(const double* v, size_t n) {
    shared_ptr<IPDFArray> a = IPDFArray::create(0, false);
    for (size_t i = 0; i < n; ++i) a->append(createPDFNumber(v[i]));
    return a;
}

// The Unicode value of a glyph name (one BMP or astral code point); 0 when it has none.
uint32_t unicodeOfName(const std::string& name) {
    uint32_t u = 0;
    if (name.empty() || !glyphNameToUnicode(KPLSysString(name), u, true, true, true, true)) return 0;
    // Surrogates and values beyond U+10FFFF are not code points that a text can hold, so they
    // count as no value.
    return u <= 0x10FFFF && (u < 0xD800 || u > 0xDFFF) ? u : 0;
}
// A name made of a letter or two and the decimal number of the code it
// stands at ("a98" at 98): the code, not the dingbat the name also means.
bool namesItsOwnCode(const std::string& name, int64_t code) {
    size_t letters = 0;
    while (letters < name.size() && letters < 2 && std::isalpha(static_cast<unsigned char>(name[letters]))) ++letters;
    // At most three digits are let through, which is enough for codes up to 255 and keeps
    // std::stoi from overflowing. "abc98" fails as well: after two letters the "c" is no digit.
    if (letters == 0 || letters == name.size() || name.size() - letters > 3) return false;
    const std::string digits = name.substr(letters);
    // A leading zero means the number was not simply the code printed: "a098" is refused at 98,
    // while "a0" passes at 0.
    if (digits.size() > 1 && digits[0] == '0') return false;
    for (char ch : digits)
        if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
    return std::stoi(digits) == code;
}
}  // namespace

// --- The font ---------------------------------------------------------------------------------

CDomDvFontDescription::CDomDvFontDescription() { names[7] = "Version 1.00"; }
CDomDvFontDescription::~CDomDvFontDescription() = default;

// Maps each glyph name to its code plus one, which leaves 0 for .notdef: "A" at 65 gives 66. A
// name that stands at several codes keeps the highest, since later entries overwrite earlier ones.
void buildGlyphNameCodeMap(VmContext* ctx, VmValue encoding, std::map<VmValue, int32_t>& out) {
    if (!ctx || !vmIsType(encoding, VT_ARRAY)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    out.clear();
    const VmArray* a = vmArr(encoding);
    // The bound keeps i + 1 within int32_t.
    for (int64_t i = 0; i < a->h.length && i < INT32_MAX; ++i) {
        const VmValue n = a->elems[i];
        if (!vmIsName(n)) continue;
        out[n] = std::string(nameText(n), nameLength(n)) == ".notdef" ? 0 : int32_t(i + 1);
    }
}

namespace {
// The twelve Latin fonts every reader has.
bool isStandardLatinName(const std::string& name) {
    static const char* const kNames[] = {"Times-Roman",     "Times-Bold",          "Times-Italic",   "Times-BoldItalic",
                                         "Helvetica",       "Helvetica-Bold",      "Helvetica-Oblique",
                                         "Helvetica-BoldOblique", "Courier",       "Courier-Bold",
                                         "Courier-Oblique", "Courier-BoldOblique"};
    for (const char* n : kNames)
        if (name == n) return true;
    return false;
}
// FontName may be a name or a string; a value of another type gives an empty string.
std::string nameOrString(VmValue v) {
    if (vmIsName(v)) return std::string(nameText(v), nameLength(v));
    if (vmIsType(v, VT_STRING)) {
        const uint8_t* bytes = nullptr;
        const int n = vmStringText(v, &bytes);
        return n > 0 && bytes ? std::string(reinterpret_cast<const char*>(bytes), size_t(n)) : std::string();
    }
    return {};
}
}  // namespace

void fillFontDescription(CDomDevice* device, VmValue font, CDomDvFontDescription& description) {
    FontRec* f = fontRecOf(font);
    if (!device || !f) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!f->dict) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    VmContext* ctx = device->getContext();
    description.fontType = f->fontType;
    // A font of the document's own program, not a substitute the reader found by name.
    const FontData* d = f->data;
    // A font without data counts as the document's own, because nothing marks it as a substitute.
    description.flags[0] = uint8_t(!d || (!d->substitute && d->substituteFor.empty()));
    const std::string fontName = nameOrString(dictGetSysName(ctx, f->dict, SN_FontName));
    description.flags[1] = uint8_t(isStandardLatinName(fontName));
    description.names[0] = fontName;
    description.names[1] = fontName;
    description.names[2] = "Regular";
    description.names[3] = fontName;
    description.names[7] = "Version 1.00";
    if (d && !d->cidRegistry.empty()) {
        description.moreStrings[0] = d->cidRegistry;
        description.moreStrings[1] = d->cidOrdering;
        description.numbers[0] = d->cidSupplement;
    }
}

// Builds the DOM font without glyphs and settles all that the captures rely on: the text of each
// code, the codes of each name and the code that owns each text. A font without a six-number
// FontMatrix or an Encoding array is refused.
shared_ptr<CDomDvType3Font> CDomDvType3Font::create(const shared_ptr<CDomDevice>& device, VmValue fontValue) {
    FontRec* f = fontRecOf(fontValue);
    if (!device || !f) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (f->fontType != 3) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!f->dict) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    VmContext* ctx = device->getContext();
    IKPLClassFactory* factory = device->getFactory();
    shared_ptr<CDomDvType3Font> out = makeObject<CDomDvType3Font>();
    out->m_device = device.get();
    // The glyph names come from the font's own Encoding array: a registered encoding goes.
    device->dropEncoding(fontValue);
    shared_ptr<IDomDvToUnicode> toUnicode = device->hasToUnicode(fontValue) ? device->getToUnicode(fontValue) : nullptr;

    double fm[6], bbox[4];
    if (!readNumbers(dictGetSysName(ctx, f->dict, SN_FontMatrix), 6, fm)) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    // The reader's fonts carry no FontBBox: the DOM font then bounds its glyphs' boxes.
    const bool hasBox = readNumbers(dictGetSysName(ctx, f->dict, SN_FontBBox), 4, bbox);
    // Read as single precision, as the interpreter keeps them.
    for (double& v : fm) v = float(v);
    out->m_matrix = DomDvMatrix(fm[0], fm[1], fm[2], fm[3], fm[4], fm[5]);

    shared_ptr<IPDFDictionary> dictionary = IPDFDictionary::create(factory, 4);
    dictionary->put("FontType", createPDFNumber(3));
    dictionary->put("FontMatrix", pdfNumbers(fm, 6));
    bool subset = false;
    CDomDvFontDescription description;
    fillFontDescription(device.get(), fontValue, description);
    std::string& fontName = description.names[1];
    normaliseFontName(fontName, subset, "Type3", false);
    dictionary->put("FontName", IPDFString::create(fontName, false, false));
    // bbox is set only when hasBox is true, so it must not be read otherwise.
    if (hasBox) dictionary->put("FontBBox", pdfNumbers(bbox, 4));

    IDOMType3Font::Data record;
    record.fontDictionary = dictionary;
    record.tempStore = device->getRootObject()->getTempStore();
    record.factory = factory;
    out->m_font = createInstance<IDOMType3Font>(factory, DOMClassID::CDOMType3Font, &record);
    if (!out->m_font) fail(KPL_ERR_DOM_CREATE, __LINE__);

    // The limit of 256 codes also keeps each code within the uint16_t used for glyph ids.
    if (!vmIsType(f->encoding, VT_ARRAY) || vmArr(f->encoding)->h.length > 256) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    const VmArray* encoding = vmArr(f->encoding);
    // A name CharProcs lacks draws nothing: its Unicode value says nothing either.
    const VmValue procs = dictGetSysName(ctx, f->dict, SN_CharProcs);
    // Without a CharProcs dictionary procDict stays null and no name is judged to be lacking.
    VmDict* procDict = vmIsType(procs, VT_DICT) ? vmDictOf(procs) : nullptr;
    bool anyText = false;
    // The text of each code: its ToUnicode map's, else its glyph name's.
    out->m_texts.assign(size_t(encoding->h.length), U32String());
    for (int64_t i = 0; i < encoding->h.length; ++i) {
        const VmValue n = encoding->elems[i];
        U32String& text = out->m_texts[size_t(i)];
        if (toUnicode) text = toUnicode->lookup(uint32_t(i));
        const bool fromName = text.empty();
        if (fromName && vmIsName(n)) {
            const std::string name = nameText(n);
            const uint32_t u = name == ".notdef" ? 0 : unicodeOfName(name);
            if (u) text.push_back(char32_t(u));
        }
        // A code without a name can't draw, so even a text from the ToUnicode map does not count
        // towards anyText.
        if (!vmIsName(n)) continue;
        const std::string name = nameText(n);
        // Codes come in rising order, so the first entry of a name is its lowest code, which
        // addCapturedGlyph takes as the glyph id.
        out->m_codesByName.emplace(name, uint16_t(i));
        // A name CharProcs lacks draws nothing: its text says nothing.
        if (procDict && dictGet(ctx, procDict, n) == VM_EMPTY) text.clear();
        if (text.empty()) continue;
        // AE and ae are what producers write when they know no name: they say nothing either.
        if (text.size() == 1 && (text[0] == 0xC6 || text[0] == 0xE6)) continue;
        // Only a text derived from the name is doubted here. "a98" at 98 is passed over, yet the
        // same code with a ToUnicode entry counts as text.
        if (fromName && namesItsOwnCode(name, i)) continue;
        anyText = true;
    }
    // Names that say nothing (g3, a98 at 98 ...): each code stands for itself,
    // its glyph named by the value (the glyph list's name, else uniXXXX).
    out->m_codesAsUnicode = !anyText;
    for (int64_t i = 0; i < encoding->h.length && out->m_codesAsUnicode; ++i) {
        // Replaces whatever the first loop left, cleared texts included. Code 65 gets the text "A"
        // and the glyph list's name for it; a code for which no name is found, say 1, becomes
        // "uni0001".
        out->m_texts[size_t(i)] = U32String(1, char32_t(i));
        KPLSysString generated;
        if (!unicodeToGlyphName(uint32_t(i), generated, true)) {
            char fallback[16];
            std::snprintf(fallback, sizeof fallback, "uni%04X", unsigned(i));
            generated = fallback;
        }
        out->m_generatedNames[uint16_t(i)] = std::string(generated);
    }
    out->m_coloured.assign(size_t(encoding->h.length), false);
    // Codes without a name keep an empty string here. beginGlyphCapture refuses an empty name, so
    // such a code finds no captured glyph.
    out->m_names.assign(size_t(encoding->h.length), std::string());
    for (int64_t i = 0; i < encoding->h.length; ++i)
        if (vmIsName(encoding->elems[i])) out->m_names[size_t(i)] = nameText(encoding->elems[i]);
    // Each one-code-point text to the glyph of the lowest code that has it
    // (a code's glyph is that of the lowest code of its name).
    for (int64_t i = 0; i < encoding->h.length; ++i) {
        const U32String& text = out->m_texts[size_t(i)];
        if (text.size() != 1 || out->m_names[size_t(i)].empty()) continue;
        const uint16_t glyph = out->m_codesByName.find(out->m_names[size_t(i)])->second;
        // emplace keeps the first entry, and the codes rise: if 65 and 97 carry different names
        // but both mean "A", the glyph of 65 owns the text and that of 97 gets none.
        out->m_glyphOfText.emplace(uint32_t(text[0]), glyph);
    }
    return out;
}

// Completes the record with glyph id, name and text, then adds the glyph to the DOM font. The
// record is the caller's and is changed here. Nothing is noted in m_glyphs or m_coloured unless
// the font has taken the glyph.
void CDomDvType3Font::addCapturedGlyph(IDOMGlyph::Data& record, const shared_ptr<IDOMNode>& content) {
    if (!content || !record.glyphName) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // finishPage puts the capture's colour choice in this flag.
    const bool coloured = record.metricsFlag;
    if (!m_font || !m_device) fail(KPL_ERR_UNDEFINED, __LINE__);
    const std::string name(record.glyphName->getName());
    auto [first, last] = m_codesByName.equal_range(name);
    // A glyph that the Encoding does not name can't be reached by a code, so it is dropped without
    // an error.
    if (first == last) return;
    // The lowest code that names the glyph is its glyph id.
    const uint16_t code = first->second;
    record.glyphIndex = code;
    // The lowest code's text, when it is one code point whose glyph this is.
    if (code >= m_texts.size()) throwVectorAccessError();
    // (U+0000, a code 0 standing for itself, is no text.)
    bool hasText = m_texts[code].size() == 1 && m_texts[code][0] != 0;
    const uint32_t u = hasText ? uint32_t(m_texts[code][0]) : 0;
    if (hasText) {
        auto owner = m_glyphOfText.find(u);
        // Within the font a code point may lead to one glyph only. A glyph whose text belongs to
        // another is added without text instead of failing the test below.
        hasText = owner != m_glyphOfText.end() && owner->second == code;
    }
    // The glyph takes the name generated for its code, so that text written
    // from the DOM (a PDF's Encoding, its ToUnicode) reads back.
    auto generated = m_generatedNames.find(code);
    if (generated != m_generatedNames.end()) {
        record.glyphName = IFontLibrary::create(m_device->getFactory())->getGlyphName(KPLSysString(generated->second));
        if (!record.glyphName) fail(KPL_ERR_UNDEFINED, __LINE__);
    }
    record.unicode.clear();
    if (hasText) record.unicode.push_back(char32_t(u));
    // An id, code point or name already in the font is refused before the new glyph is made.
    // Capturing the same glyph twice therefore fails here, so callers must ask glyphFor first.
    if (m_font->hasGlyphWithID(code) || (hasText && m_font->hasGlyphForCodePoint(u)) ||
        m_font->hasGlyphNamed(record.glyphName->getName()))
        fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMGlyph> glyph = IDOMGlyph::create(m_device->getFactory(), record);
    glyph->appendChild(content);
    m_font->addGlyph(glyph);
    // Keyed by the Encoding's name, not the generated one, because lookups start from m_names.
    m_glyphs.emplace(name, code);
    // isColouredGlyph asks by code, so each code that shares the name needs the mark.
    for (auto it = first; it != last; ++it) {
        if (it->second >= m_coloured.size()) throwVectorAccessError();
        m_coloured[it->second] = coloured;
    }
}

// False means the glyph has not been captured yet or its name is in no code; glyph is then left
// untouched.
bool CDomDvType3Font::glyphFor(const std::string& name, uint16_t& glyph) const {
    auto it = m_glyphs.find(name);
    if (it == m_glyphs.end()) return false;
    glyph = it->second;
    return true;
}

void CDomDvType3Font::giveCapturedWidths(FontRec* font) const {
    if (!font || !font->data || font->fontType != 3) return;
    for (const auto& [name, wx] : m_widths) font->data->capturedWidths.emplace(name, wx);
}

// A font filled glyph by glyph offers no hash, and asking for one is an error. Sharing goes
// through contentKey instead.
uint64_t CDomDvType3Font::computeHash() { fail(KPL_ERR_UNDEFINED, __LINE__); }

shared_ptr<IDOMFont> CDomDvType3Font::getDOMFont() {
    if (!m_font) fail(KPL_ERR_UNDEFINED, __LINE__);
    return m_font;
}

void CDomDvType3Font::setToUnicode(const shared_ptr<IDomDvToUnicode>& toUnicode) { m_toUnicode = toUnicode; }
shared_ptr<IDomDvToUnicode> CDomDvType3Font::getToUnicode() const { return m_toUnicode; }

// This is the absolute length of the first row, 0.001 for a usual matrix, and not the ratio to xx
// that CDomDvType2Font::horizontalScaleOf gives.
double CDomDvType3Font::getHorizontalScale() const { return std::sqrt(m_matrix.xx * m_matrix.xx + m_matrix.xy * m_matrix.xy); }

// Answers glyph id -1 and no text for a code beyond the Encoding or a glyph not yet captured, so
// the capture must come before the text that uses it.
void CDomDvType3Font::mapCharacter(VmContext*, FontRec*, const CCharacterDetails& character, CKPLVector<uint32_t, 5>& text,
                                   int32_t& glyphId) {
    text.clear();
    glyphId = -1;
    const uint32_t code = character.selector;
    if (code >= m_names.size()) return;
    uint16_t glyph = 0;
    if (!glyphFor(m_names[code], glyph)) return;
    glyphId = glyph;
    // The text comes from the code and not from the glyph, because codes that share a name share a
    // glyph. With g1 at 5 and 9, both codes draw glyph 5 but keep the texts 5 and 9.
    if (m_codesAsUnicode) {
        text.push_back(code);
        return;
    }
    if (!m_font) return;
    if (shared_ptr<IDOMGlyph> g = m_font->findGlyphByID(glyph))
        for (char32_t u : g->getCodePoints()) text.push_back(uint32_t(u));
}

// The advance is already scaled by the font matrix, so the answer is in text space. The document
// has no second width to prefer here, hence own is true throughout; a code without a captured
// glyph has width 0.
float CDomDvType3Font::getCharWidth(uint32_t code, bool& own) {
    own = true;
    if (!m_font) fail(KPL_ERR_UNDEFINED, __LINE__);
    uint16_t glyph = 0;
    if (code >= m_names.size() || !glyphFor(m_names[code], glyph)) return 0;
    shared_ptr<IDOMGlyph> g = m_font->findGlyphByID(glyph);
    return g ? float(g->getAdvanceX()) : 0.0f;
}

bool CDomDvType3Font::isColouredGlyph(uint32_t code) const {
    // Only the low 16 bits select the code. One beyond the Encoding raises an error instead of
    // counting as uncoloured.
    if ((code & 0xFFFF) >= m_coloured.size()) throwVectorAccessError();
    return m_coloured[code & 0xFFFF];
}

namespace {
// What makes two loads of one document font the same font: the FontMatrix,
// the Encoding and the glyph streams of CharProcs. Empty when a glyph is a
// procedure of no stream (such a font is shared by identity only).
std::string contentKey(VmContext* ctx, FontRec* f) {
    double fm[6];
    if (!readNumbers(dictGetSysName(ctx, f->dict, SN_FontMatrix), 6, fm)) return {};
    // A key reads like "t3 0.001000 0.000000 ... /A - ... A=12.0": the matrix, then the name at
    // each code with "-" for none, then each glyph's stream by object and generation number.
    std::string key = "t3";
    for (double v : fm) key += " " + std::to_string(v);
    if (vmIsType(f->encoding, VT_ARRAY)) {
        const VmArray* e = vmArr(f->encoding);
        for (int64_t i = 0; i < e->h.length && i < 256; ++i)
            key += vmIsName(e->elems[i]) ? std::string(" /") + nameText(e->elems[i]) : std::string(" -");
    }
    const VmValue procs = dictGetSysName(ctx, f->dict, SN_CharProcs);
    if (!vmIsType(procs, VT_DICT) || !vmDictOf(procs)->storage) return {};
    const VmDictStorage* st = vmDictOf(procs)->storage;
    // The sorted map makes the key independent of the order in which the dictionary's storage
    // holds its entries.
    std::map<std::string, std::string> glyphs;
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue k = st->keys[i], v = st->values[i];
        if (k == VM_EMPTY || k == VM_NULL || !vmIsName(k)) continue;
        std::string where;
        if (vmIsType(v, VT_ARRAY))
            for (int64_t j = 0; j < vmArr(v)->h.length && where.empty(); ++j)
                if (vmIsType(vmArr(v)->elems[j], VT_PDFSTREAM)) {
                    const auto* s = reinterpret_cast<const VmPdfStream*>(vmObj(vmArr(v)->elems[j]));
                    // The first numbered stream in the procedure's array identifies the glyph. A
                    // stream without an object number has nothing to be recognised by.
                    if (s->objNum > 0) where = std::to_string(s->objNum) + "." + std::to_string(s->gen);
                }
        // One glyph that can't be identified voids the whole key, as two different fonts might
        // otherwise pass for one.
        if (where.empty()) return {};
        glyphs.emplace(nameText(k), where);
    }
    for (const auto& [name, where] : glyphs) key += " " + name + "=" + where;
    return key;
}
}  // namespace

// Looks for a font already made from the same content on this device. A null answer means no match
// or no key, and the caller then has to make the font itself.
shared_ptr<CDomDvType3Font> CDomDvType3Font::ofSameContent(CDomDevice& device, VmValue font) {
    FontRec* f = fontRecOf(font);
    if (!f || !f->dict) return nullptr;
    const std::string key = contentKey(device.getContext(), f);
    if (key.empty()) return nullptr;
    auto& byContent = CDomDvFontCache::of(device).type3ByContent;
    auto same = byContent.find(key);
    return same == byContent.end() ? nullptr : objectCast<CDomDvType3Font>(same->second);
}

void CDomDvType3Font::keepContent(CDomDevice& device, VmValue font, const shared_ptr<CDomDvType3Font>& made) {
    FontRec* f = fontRecOf(font);
    if (!f || !f->dict || !made) return;
    // The key is computed afresh from the font's present state, so it finds a match only while
    // matrix, Encoding and CharProcs give the same text as in ofSameContent.
    const std::string key = contentKey(device.getContext(), f);
    if (!key.empty()) CDomDvFontCache::of(device).type3ByContent.emplace(key, made);
}

CDomDvType3Font* findType3Font(CDomDevice& device, FontRec* f) {
    if (!f || f->fontType != 3) return nullptr;
    // The cast gives null when the font registered under this identity is absent or of another
    // kind. The plain pointer holds no reference, so it must not outlive the device's hold on the
    // font.
    return dynamic_cast<CDomDvType3Font*>(device.findDomDvFont(fontIdentityOf(f)).get());
}

// --- The capture builder ----------------------------------------------------------------------

shared_ptr<CDomType3GlyphDvInstance> CDomType3GlyphDvInstance::create(const shared_ptr<CDomDevice>& device) {
    if (!device) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<CDomType3GlyphDvInstance> b = makeObject<CDomType3GlyphDvInstance>();
    b->init(device);
    return b;
}

void CDomType3GlyphDvInstance::init(const shared_ptr<CDomDevice>& device) {
    bindToDevice(device);
    GsState* gs = gsCurrent(m_ctx);
    if (!gs) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The procedure paints in glyph space: the CTM the reader set for it.
    m_baseMatrix = convertMatrix(gs->sp.dm);
    m_inverseBaseMatrix = m_baseMatrix;
    // A singular matrix has no inverse; a default one then stands in, so that the member does not
    // keep the matrix that failed to invert.
    if (!m_inverseBaseMatrix.invert()) m_inverseBaseMatrix = DomDvMatrix();
    m_contentGroup = IDOMGroup::create(getFactory(), DomDvMatrix(), nullptr);
    m_rootNode = m_contentGroup;
    // This is the capture's bottom state. finishPage insists that it is the only one left.
    pushState(CDomDvGState::create(this, gs));
    // Painting starts in black, whatever colour the page had.
    m_colour = IDOMColor::createWith3Components(getFactory(), device->getDeviceRGB(), 1.0, 0, 0, 0);
    m_fillBrush = IDOMSolidColorBrush::create(getFactory(), m_colour, 1.0f);
    m_paintSuppressed = false;
    // The outer compositing must be read before the reset, which would otherwise lose it.
    m_outerCompositing = device->getCompositing();
    m_compositingSaved = true;
    device->resetCompositing();
}

void CDomType3GlyphDvInstance::restoreOuterCompositing() {
    if (!m_compositingSaved || !getDevice()) return;
    // Clearing the flag first makes the restore happen once; a second call does nothing.
    m_compositingSaved = false;
    getDevice()->restoreCompositing(m_outerCompositing);
}

// Must come before setGlyphMetrics and finishPage, which both fail without a font. The record
// starts afresh, so no metrics of an earlier glyph carry over.
void CDomType3GlyphDvInstance::beginGlyphCapture(VmValue fontObject, const std::string& name) {
    if (!fontRecOf(fontObject) || name.empty()) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!getDevice()) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The font being built must be the Type 3 font its registration made.
    shared_ptr<CDomDvType3Font> font = objectCast<CDomDvType3Font>(getDevice()->getDomDvFont(fontObject, true));
    if (!font) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_font = font;
    m_name = name;
    m_hasWidth = false;
    m_record = IDOMGlyph::Data();
    m_record.glyphName = IFontLibrary::create(getFactory())->getGlyphName(KPLSysString(name));
    auto group = objectCast<IDOMGroup>(m_rootNode);
    if (!group) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Glyph space to text space (ems).
    group->setTransform(font->getFontMatrix());
}

void CDomType3GlyphDvInstance::setGlyphMetrics(int32_t kind, float wx, float llx, float lly, float urx, float ury) {
    if (!m_font) fail(KPL_ERR_UNDEFINED, __LINE__);
    const DomDvMatrix& f = m_font->getFontMatrix();
    // Both advances run along the matrix's first row: wx 500 with xx 0.001 and xy 0 gives 0.5
    // across and 0 up.
    m_record.advance = m_record.fontAdvance = wx * f.xx;
    m_record.advanceY = wx * f.xy;
    // A width that is not finite is not kept in the font by finishPage.
    m_hasWidth = std::isfinite(wx);
    m_wx = wx;
    // Kind 0 stands for a glyph that sets its own colours. For other kinds the box is recorded,
    // and the overrides below ignore colour and compositing.
    m_coloured = kind == 0;
    if (m_coloured) return;
    // The corners may come in any order: llx 500 and urx -20 give a box that starts at -20 and is
    // 520 wide.
    RectTmpl<double> box(std::min(llx, urx), std::min(lly, ury), std::fabs(double(urx) - llx),
                         std::fabs(double(ury) - lly));
    f.transformRect(box);
    m_record.bounds = box;
    // An uncoloured glyph is only a shape that takes the colour of the text showing it, so a brush
    // or compositing set before this call must not stay in it.
    m_fillBrush = IDOMNullBrush::create(getFactory());
    getDevice()->resetCompositing();
}

// In an uncoloured glyph, colour requests are dropped without an error, since its procedure may
// still contain them. This and the overrides after it test m_coloured, so they depend on
// setGlyphMetrics having run.
void CDomType3GlyphDvInstance::setColourFromRecord(const ColourRecord* record) {
    if (m_coloured) CDomDvInstance::setColourFromRecord(record);
}

void CDomType3GlyphDvInstance::setPattern(VmValue object) {
    if (m_coloured) CDomDvInstance::setPattern(object);
}

void CDomType3GlyphDvInstance::applyGroupCompositing(const shared_ptr<IDOMTransparencyGroup>& group, bool fill) {
    if (m_coloured) CDomDvInstance::applyGroupCompositing(group, fill);
}
void CDomType3GlyphDvInstance::applyGroupFillCompositing(const shared_ptr<IDOMTransparencyGroup>& group) {
    // Goes through this class's own override, so the colour test applies here too.
    applyGroupCompositing(group, true);
}
void CDomType3GlyphDvInstance::applyPathCompositing(const shared_ptr<IDOMPathNode>& node) {
    if (m_coloured) CDomDvInstance::applyPathCompositing(node);
}
void CDomType3GlyphDvInstance::applyGlyphsCompositing(const shared_ptr<IDOMGlyphs>& node) {
    if (m_coloured) CDomDvInstance::applyGlyphsCompositing(node);
}
void CDomType3GlyphDvInstance::setBrushOpacity(shared_ptr<IDOMBrush>& brush, float opacity) {
    if (m_coloured) CDomDvInstance::setBrushOpacity(brush, opacity);
}

void CDomType3GlyphDvInstance::finishPage() {
    if (!m_font || m_name.empty()) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The reader closes what a procedure left open (q, BT) before the
    // capture ends: the glyph's own entry is all that is left.
    if (m_states.size() != 1) fail(KPL_ERR_UNDEFINED, __LINE__);
    popState();
    if (!m_rootNode) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The glyph's painter chooses between setcharwidth and setcachedevice by it.
    m_record.metricsFlag = m_coloured;
    // The glyph goes first: if the font refuses it by throwing, no width is kept. A name that the
    // Encoding lacks is dropped quietly, and its width is still kept.
    m_font->addCapturedGlyph(m_record, m_rootNode);
    if (m_hasWidth) m_font->keepCapturedWidth(m_name, m_wx);
}

// --- The glyph companion ---------------------------------------------------------------------

namespace {

int domdvType3GlyphOpen(VmContext* ctx, DeviceNode* node) {
    DomDvPrivate* p = domdvAttachPrivate(ctx, node);
    if (!p) return E_VMerror;
    // The node is not in the chain yet: the chain's head is what lies below it.
    void* device = nullptr;
    int r = devControl(ctx, 0x21001, &device, sizeof device);
    // Success without a device is turned into an error, because the builder can't work without
    // one.
    if (!r && !device) r = E_undefined;
    // Making the builder can throw, so it runs inside the guard, whose result becomes that of the
    // open.
    if (!r) r = domdvGuarded([&] {
        p->device = shared_ptr<CDomDevice>(static_cast<CDomDevice*>(device));
        p->builder = CDomType3GlyphDvInstance::create(p->device);
        return 0;
    });
    // A failed open frees the block without closing the node.
    if (r) p->~DomDvPrivate();
    return r;
}

int domdvType3GlyphClose(VmContext*, DeviceNode* node) {
    return domdvCloseCompanion<CDomType3GlyphDvInstance>(node, [](CDomType3GlyphDvInstance& capture) {
        // The destructor runs whether finishPage returns or throws, so the page's compositing
        // comes back in both cases.
        struct Restore {
            CDomType3GlyphDvInstance& c;
            ~Restore() { c.restoreOuterCompositing(); }
        } restore{capture};
        // An abandoned capture adds no glyph, but its compositing is still restored.
        if (!capture.abandoned()) capture.finishPage();
    });
}

}  // namespace

const DeviceDescriptor& domdvType3GlyphDescriptor() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const DeviceDescriptor d = domdvCompanionDescriptor("domtype3glyphdvclass", domdvType3GlyphOpen, domdvType3GlyphClose);
    return d;
}

}  // namespace TulnOrvo
