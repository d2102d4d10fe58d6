// The font registry and the selected font (see orvofonts.h).
#include "orvofonts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kplerror.h"
#include "kplhash.h"
#include "orvofontbuiltin.h"
#include "orvofontlineprinter.h"

namespace TulnOrvo {

namespace {

// Keeps the resident and downloaded fonts and symbol sets of a PCL 5 job and picks the font that
// text is drawn with. A selection hashes the criteria, looks in the selection cache and otherwise
// scores the candidates or takes the font of an id; storeSelection then files the record and a
// CPcl5Font under the same key, and getFont finds that font again from the record. CPcl5Font pairs
// a font with the symbol set that translates its codes. Downloads, removals and symbol set changes
// alter what a selection would find, so cached selections must not outlive them. Permanent fonts
// and symbol sets can pass to another registry through a shared resource cache.
const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvofonts";

// The line is a parameter so that the error carries the place of the failed check, not of this
// helper.
[[noreturn]] void fail(const char* message, int line) {
    KPL::CKPLError e(KPL::KPL_ERR_PCL5, kPlace, line);
    e.setParameterUTF8(0, message);
    e.setParameterInt64(1, 0);
    throw e;
}

[[noreturn]] void general(const char* message, int line) {
    KPL::CKPLError e(KPL::KPL_ERR_GENERAL, kPlace, line);
    e.setParameterUTF8(0, message);
    throw e;
}

// The symbol sets the line printer font answers: 0N 2N 5N 6N 9N 1U 8U 10U 11U 12U.
bool linePrinterSet(uint32_t code) {
    static const uint32_t kSets[] = {14, 78, 174, 206, 302, 53, 277, 341, 373, 405};
    for (uint32_t s : kSets)
        if (s == code) return true;
    return false;
}

// The key is the hash in lower-case hex without leading zeros: 0x1a2b gives "1a2b" with length 4.
// The selection's CPcl5Font is filed under this text.
void writeKey(Pcl5SelectedFont& record, uint64_t hash) {
    std::memset(record.key, 0, sizeof record.key);
    const int n = std::snprintf(record.key, sizeof record.key, "%llx", static_cast<unsigned long long>(hash));
    record.keyLength = uint32_t(n > 0 ? n : 0);
}

}  // namespace

// A non-empty name wins and the number is then not stored, so an id is either named or numbered.
Pcl5ResourceId makePcl5ResourceId(const std::string& buffer, uint16_t number) {
    Pcl5ResourceId id;
    if (!buffer.empty()) {
        id.name = buffer;
    } else {
        id.number = number;
    }
    return id;
}

// --- Selected font ---------------------------------------------------------------------

KPL::shared_ptr<CPcl5Font> CPcl5Font::create(const KPL::shared_ptr<IPcl5UnderlyingFont>& font,
                                             const KPL::shared_ptr<IPcl5SymbolSet>& symbolSet) {
    // A bound font must come without a symbol set and an unbound one with it; mapped relies on
    // this when it takes a missing set to mean that codes pass unchanged.
    if (!font || (font->isBound() && symbolSet) || (!font->isBound() && !symbolSet))
        KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    KPL::shared_ptr<CPcl5Font> f = KPL::makeObject<CPcl5Font>();
    f->m_font = font;
    f->m_symbolSet = symbolSet;
    return f;
}

uint16_t CPcl5Font::mapped(uint16_t code) const {
    if (!m_font) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    return m_symbolSet ? m_symbolSet->mapCode(code, m_font->getCodeKind()) : code;
}

KPL::shared_ptr<KPL::IDOMFont> CPcl5Font::getDOMFont() {
    if (!m_font) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    return m_font->getDOMFont();
}

void CPcl5Font::finalise() {
    if (!m_font) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    m_font->finalise();
}

void CPcl5Font::mapCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyph, bool& approximate) {
    int32_t rotation = 0, shift = 0;
    float offset = 0;
    mapCharacter(code, text, glyph, approximate, rotation, shift, offset);
}

void CPcl5Font::mapCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyph, bool& approximate,
                             int32_t& rotation, int32_t& shift, float& offset) {
    // mapped also throws when there is no font, so m_font can be used unchecked after it.
    const uint16_t c = mapped(code);
    rotation = m_rotation;
    // Rotation goes in as the font's setting and may come back changed for this character; the
    // test for vertical metrics below uses the returned value.
    m_font->mapVerticalCharacter(c, text, glyph, approximate, m_vertical, rotation);
    shift = 0;
    offset = 0;
    if (rotation == 1) m_font->getVerticalMetrics(c, glyph, m_vertical, approximate, shift, offset);
}

bool CPcl5Font::getAdvanceWidth(uint16_t code, float& width, bool useMissingGlyph) {
    const uint16_t c = mapped(code);
    return m_font->getVerticalAdvanceWidth(c, m_vertical, useMissingGlyph, width);
}

void CPcl5Font::getGlyphBounds(KPL::RectTmpl<double>& bounds, uint16_t code) {
    const uint16_t c = mapped(code);
    m_font->getGlyphBounds(bounds, c, m_vertical, m_rotation);
}

bool CPcl5Font::hasVisibleMissingGlyph() const {
    if (!m_font) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    return m_font->hasVisibleMissingGlyph();
}

KPL::shared_ptr<CPcl5MacroResourceCache> CPcl5MacroResourceCache::create() {
    return KPL::makeObject<CPcl5MacroResourceCache>();
}

void CPcl5MacroResourceCache::enumerateAndClear(void* context, Callback callback, void* userData) {
    std::map<Pcl5ResourceId, Pcl5MacroData, Pcl5ResourceIdByName> macros;
    // The cache is emptied before the first callback, so a callback may store macros without
    // disturbing the loop. Macros left when a callback returns false are dropped, as are all of
    // them when there is no callback.
    macros.swap(m_macros);
    if (!callback) return;
    for (const auto& [id, macro] : macros)
        if (!callback(context, id, macro, userData)) break;
}

void CPcl5MacroResourceCache::storeMacro(const Pcl5ResourceId& id, const Pcl5MacroData& macro) { m_macros[id] = macro; }

KPL::shared_ptr<CPcl5FontResourceCache> CPcl5FontResourceCache::create() {
    return KPL::makeObject<CPcl5FontResourceCache>();
}

// --- Registry ------------------------------------------------------------------------------

KPL::shared_ptr<CPcl5FontRegistry> CPcl5FontRegistry::create(KPL::IKPLClassFactory* factory,
                                                             const KPL::shared_ptr<KPL::IRCObject>& cache) {
    KPL::shared_ptr<CPcl5FontRegistry> registry = KPL::makeObject<CPcl5FontRegistry>();
    registry->init(factory, cache);
    return registry;
}

void CPcl5FontRegistry::init(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::IRCObject>& cache) {
    if (!factory) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    m_factory = factory;
    size_t count = 0;
    const Pcl5BuiltInFontInfo* fonts = pcl5BuiltInFonts(count);
    // The order matters: the first resident font is the fallback choice of
    // selectByCharacteristics, and on equal scores the earlier font stays.
    for (size_t i = 0; i < count; ++i) m_residentFonts.push_back(CPcl5BuiltInFont::create(factory, fonts[i]));
    m_residentFonts.push_back(CPcl5LinePrinterFont::create(factory));
    m_nextSerial = 0;
    m_callback = nullptr;
    m_userData = nullptr;
    // A null cache or an object of another type leaves m_cache null, and the store and restore
    // methods then do nothing.
    m_cache = KPL::dynamicCast<CPcl5FontResourceCache>(cache);
}

// Packs the fields one by one into 8 + 8 + 6 * 4 = 40 bytes, so that padding in the struct cannot
// change the hash. A criterion added to the scoring must be added here too, or different requests
// would share one cached answer.
uint64_t CPcl5FontRegistry::hashCriteria(const Pcl5FontCriteria& c) {
    uint8_t key[40];
    std::memcpy(key, &c.pitch, 8);
    std::memcpy(key + 8, &c.height, 8);
    const uint32_t words[6] = {c.symbolSet, c.spacing, c.style, uint32_t(c.strokeWeight), c.typeface,
                               c.exclude_bitmap};
    std::memcpy(key + 16, words, sizeof words);
    uint32_t first = 0, second = 0;
    KPL::hashLittle2(key, sizeof key, &first, &second);
    return uint64_t(second) << 32 | first;
}

void CPcl5FontRegistry::checkSelectedFontRecord(Pcl5SelectedFont& r) {
    // Turns the em-relative underline values into values for the record's size: position -0.1 at
    // size 12 becomes 1.2. This must run just once per record, since a second run would scale them
    // again.
    r.underlinePosition = r.size * std::fabs(r.underlinePosition);
    r.underlineThickness = r.size * r.underlineThickness;
    if (r.size < 0) fail("Negative font size", __LINE__);
    if (r.hmi < 0) fail("Negative HMI", __LINE__);
    if (r.symbolset_type > 3) fail("Unexpected symbolset_type", __LINE__);
    if (r.serial < -1) fail("Invalid ID", __LINE__);
    if (r.proportional > 1) fail("Bad spacing flag", __LINE__);
    if (r.bitmap > 1) fail("Bad bitmap flag", __LINE__);
}

// User-defined sets hide resident ones of the same code. Resident sets are built on first use and
// kept, so later calls return the same object.
KPL::shared_ptr<IPcl5SymbolSet> CPcl5FontRegistry::getSymbolSet(uint32_t code) {
    auto user = m_userSymbolSets.find(code);
    if (user != m_userSymbolSets.end()) {
        if (!user->second) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
        return user->second;
    }
    auto resident = m_residentSymbolSets.find(code);
    if (resident != m_residentSymbolSets.end()) {
        if (!resident->second) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
        return resident->second;
    }
    KPL::shared_ptr<IBuiltInSymbolSet> set;
    IBuiltInSymbolSet::create(set, code);
    KPL::shared_ptr<IPcl5SymbolSet> wrapped = CPcl5BuiltInSymbolSet::create(set, code);
    m_residentSymbolSets[code] = wrapped;
    return wrapped;
}

KPL::shared_ptr<CPcl5Font> CPcl5FontRegistry::getFont(const Pcl5SelectedFont& record) const {
    // The length is capped at the array size, so a record with a larger keyLength cannot make the
    // read run past the key.
    auto it = m_fontMap.find(std::string(record.key, std::min<size_t>(record.keyLength, sizeof record.key)));
    if (it == m_fontMap.end() || !it->second) KPL_THROW(KPL::KPL_ERR_FONT_NOT_FOUND, kPlace);
    return it->second;
}

bool CPcl5FontRegistry::getCharacterWidth(const Pcl5SelectedFont& record, uint16_t code, float& width) const {
    KPL::shared_ptr<CPcl5Font> font = getFont(record);
    width = 0;
    if (!font->getAdvanceWidth(code, width, font->hasVisibleMissingGlyph())) return false;
    // Widths come per unit of size: 0.6 at size 10 gives 6. A width of zero or less is returned
    // unscaled.
    if (width > 0) width = float(width * record.size);
    return true;
}

KPL::shared_ptr<IPcl5UnderlyingFont> CPcl5FontRegistry::fontById(const Pcl5ResourceId& id) const {
    auto it = m_idMap.find(id);
    return it == m_idMap.end() ? nullptr : it->second;
}

void CPcl5FontRegistry::storeSelection(uint64_t hash, Pcl5SelectedFont& record,
                                       const KPL::shared_ptr<IPcl5UnderlyingFont>& font,
                                       const KPL::shared_ptr<IPcl5SymbolSet>& set) {
    // The check comes first, so a refused record reaches neither map. It changes the record in
    // place, which keeps the caller's copy equal to the cached one.
    checkSelectedFontRecord(record);
    record.valid = 1;
    m_selectionCache[hash] = record;
    m_fontMap[std::string(record.key, record.keyLength)] =
        CPcl5Font::create(font, font->isBound() ? nullptr : set);
}

// Scores the candidates on a list of criteria, most important first and lower being better. A
// candidate replaces the choice at the first position where it scores lower, and is dropped at the
// first where it scores higher. A score of -1 means that the criterion does not decide: the
// comparison moves on and the old best value stays.
void CPcl5FontRegistry::selectByCharacteristics(Pcl5FontCriteria& criteria, int32_t resolution) {
    const uint64_t h = hashCriteria(criteria);
    auto cached = m_selectionCache.find(h);
    if (cached != m_selectionCache.end()) {
        criteria.selectedFont = cached->second;
        return;
    }
    KPL::shared_ptr<IPcl5SymbolSet> S = getSymbolSet(criteria.symbolSet);
    const uint32_t F = S->getCodeKinds();
    // Stands when no candidate gets through the filters and scores below.
    KPL::shared_ptr<IPcl5UnderlyingFont> choice = m_residentFonts.empty() ? nullptr : m_residentFonts.front();
    // Starting limits that a first candidate has to beat. The first three equal the worst score
    // possible there, so a font that fails all three can still win on a later criterion.
    int64_t best[13] = {1, 1, 1, 65536, 65536, 65536, 65536, 65536, 65536, 65536, 65536, 16777216, 65539};
    bool done = false;
    auto consider = [&](const KPL::shared_ptr<IPcl5UnderlyingFont>& C) {
        if (done || !C) return;
        const bool bitmap = C->getFontKind() == 4;
        int32_t bitmapResolution = 0;
        double hC = 0, pC = 0;
        if (bitmap) {
            IPcl5BitmapFont* b = dynamic_cast<IPcl5BitmapFont*>(C.get());
            if (!b) return;
            bitmapResolution = b->getResolution();
            hC = b->getHeight();
            // Pitch at the bitmap's real height: 120 characters per inch at one point and a height
            // of 12 give 10. A height of 0 leaves the value undivided.
            pC = hC != 0 ? C->getPitchAtOnePoint() / hC : C->getPitchAtOnePoint();
        }
        const bool linePrinter = bitmap && C->getSerial() == -1;
        const uint32_t K = C->getCodeKind();
        // A bound font fits its own symbol set alone. The line printer font goes by its fixed
        // list, and other unbound fonts drop out when their code kind is one the set does not
        // offer; a kind of 0, or kinds of 0 or 3 on the set's side, let them through.
        if (C->isBound()) {
            if (C->getSymbolSet() != criteria.symbolSet) return;
        } else if (linePrinter) {
            if (!linePrinterSet(criteria.symbolSet)) return;
        } else if (K != 0 && F != 0 && F != 3 && K != F) {
            return;
        }
        int64_t s[13];
        s[0] = criteria.exclude_bitmap != 0 && bitmap ? 1 : 0;
        if (C->isBound()) {
            s[1] = 0;
        } else if (criteria.symbolSet == 18540) {
            s[1] = C->getTypeface() == 31402 ? 0 : 1;
        } else if (criteria.symbolSet == 460) {
            s[1] = C->getTypeface() == 45101 ? 0 : 1;
        } else {
            // A common bit at value 8 or above marks the font as unfit for the set; the three
            // lowest bits do not count, so an overlap of 7 still scores 0.
            s[1] = (C->getCharacterComplement() & S->getCharacterRequirements(K)) >= 8 ? 1 : 0;
        }
        s[2] = C->isFixedPitch() != (criteria.spacing == 0) ? 1 : 0;
        if (!C->isFixedPitch()) {
            s[3] = -1;
        } else if (!bitmap) {
            s[3] = 0;
        } else {
            // Quarter steps, with a pitch below the wanted one ranked behind those above it. For a
            // wanted 10, a bitmap of 12 scores 8 and one of 8 scores 65536 + 8 = 65544, while 9.8
            // is cut to 0 and counts as equal.
            const int64_t d = int64_t(std::trunc((pC - criteria.pitch) * 4));
            s[3] = d >= 0 ? d : 65536 - d;
        }
        if (bitmap) {
            const int64_t d = std::llabs(int64_t(std::trunc((criteria.height - hC) * 4)));
            // A bitmap cannot be scaled, so one that is three quarters of a point or more off the
            // wanted height is no candidate: 8.5 passes for a wanted 9 (score 2) but not for 12
            // (score 14).
            if (d > 2) return;
            s[4] = d;
        } else {
            s[4] = C->isFixedPitch() ? -1 : 0;
        }
        // An exact style is best, then a font of style 0 in place of a styled one, then any other
        // mismatch.
        s[5] = C->getStyle() == criteria.style ? 0 : (C->getStyle() == 0 && criteria.style != 0 ? 1 : 2);
        // Weights at or beyond the wanted one, away from zero, rank by distance and the rest come
        // after them. For a wanted 3, weight 5 scores 2 and weight 0 scores 100 + 3 = 103. A font
        // that can be enhanced to the weight counts as exact.
        int64_t u = criteria.strokeWeight >= 0 ? int64_t(C->getStrokeWeight()) - criteria.strokeWeight
                                               : int64_t(criteria.strokeWeight) - C->getStrokeWeight();
        if (u != 0 && C->canEnhanceToWeight(criteria.strokeWeight)) u = 0;
        s[6] = u >= 0 ? u : 100 - u;
        const uint32_t t = C->getTypeface();
        // With high bits in the wanted number and none in the font's, the typeface does not
        // decide: 4099 wanted, 3 offered. The other way round, 3 wanted and 4099 offered, the low
        // 12 bits agree and score 1.
        if ((criteria.typeface & 0xFE00) && !(t & 0xFE00)) {
            s[7] = -1;
        } else {
            s[7] = t == criteria.typeface ? 0 : ((t & 0xFFF) == (criteria.typeface & 0xFFF) ? 1 : 2);
        }
        if (bitmap) {
            // A bitmap at the device resolution beats a scalable font, which beats a bitmap of
            // lower resolution; a higher resolution leaves this criterion undecided.
            s[8] = bitmapResolution == resolution ? 0 : (bitmapResolution < resolution ? 2 : -1);
        } else {
            s[8] = 1;
        }
        // Puts the resident line printer font behind other fonts that are level with it so far.
        s[9] = linePrinter ? 3 : 0;
        s[10] = -1;
        s[11] = 0;
        s[12] = C->getFontKind() == 0 ? 32768 : 0;
        bool better = false;
        for (int i = 0; i < 13 && !better; ++i) {
            if (s[i] > best[i]) return;
            if (s[i] < best[i] && s[i] != -1) better = true;
        }
        if (!better) return;
        choice = C;
        int64_t sum = 0;
        for (int i = 0; i < 13; ++i) {
            if (s[i] != -1) best[i] = s[i];
            sum += best[i];
        }
        if (sum == 0) done = true;
    };
    // Soft fonts go first, so on equal scores a downloaded font is kept over a resident one.
    for (const auto& C : m_softFonts) consider(C);
    for (const auto& C : m_residentFonts) consider(C);
    if (!choice) KPL_THROW(KPL::KPL_ERR_FONT_NOT_FOUND, kPlace);

    // When the best font lacks characters that a user-defined set requires, the search is repeated
    // for 8U (277). It works on a copy, so the caller's criteria keep their symbol set and receive
    // the chosen record alone, which is cached under the copy's hash.
    if (!S->isBuiltIn() && best[1] == 1) {
        Pcl5FontCriteria copy = criteria;
        copy.symbolSet = 277;
        selectByCharacteristics(copy, resolution);
        criteria.selectedFont = copy.selectedFont;
        return;
    }
    Pcl5SelectedFont r;
    r.state = criteria.selectedFont.state;
    writeKey(r, h);
    const float p1 = choice->getPitchAtOnePoint();
    if (choice->isFixedPitch()) {
        r.proportional = 0;
        // Size follows from the pitch for fixed-pitch fonts: 120 characters per inch at one point
        // and a wanted pitch of 10 give 12. A pitch of 0 gives size 0 instead of a division by
        // zero.
        r.size = criteria.pitch != 0 ? p1 / criteria.pitch : criteria.pitch;
    } else {
        r.proportional = 1;
        r.size = criteria.height;
    }
    // The advance in points at that size: 72 / 120 * 12 = 7.2, which is 72 / 10. A font without a
    // pitch gets 0.
    r.hmi = p1 != 0 ? 72.0 / p1 * r.size : 0;
    r.symbolset_type = choice->isBound() ? choice->getFontType() : S->getSymbolSetType();
    r.underlinePosition = choice->getUnderlinePosition();
    r.underlineThickness = choice->getUnderlineThickness();
    r.serial = choice->getSerial();
    r.bitmap = choice->getFontKind() == 4 ? 1 : 0;
    r.reserved = 0;
    r.selectionKind = 1;
    storeSelection(h, r, choice, S);
    // Copied after storeSelection, which scales the underline values and sets valid.
    criteria.selectedFont = r;
}

void CPcl5FontRegistry::selectById(Pcl5FontCriteria& criteria, const Pcl5ResourceId& id) {
    uint64_t h = hashCriteria(criteria);
    if (!id.name.empty()) {
        // The id is mixed into the criteria's hash, so the same criteria with another id, or with
        // none, get an entry of their own.
        KPL::hashData64(id.name.data(), uint32_t(id.name.size()), &h);
    } else {
        KPL::hashData64(&id.number, 2, &h);
    }
    auto B = fontById(id);
    auto cached = m_selectionCache.find(h);
    if (cached != m_selectionCache.end()) {
        criteria.selectedFont = cached->second;
        // The hash was taken from the criteria as they came in, so on a hit they must be brought
        // in line with the font again, as the first selection did. A named id leaves them alone;
        // changed is set where a value differs or a bitmap supplies its height.
        if (!id.name.empty() || !B) return;
        const bool bitmap = B->getFontKind() == 4;
        const uint32_t symbolSet =
            bitmap || B->isBound() || B->getFontKind() == 1 ? B->getSymbolSet() : criteria.symbolSet;
        const uint32_t spacing = cached->second.proportional;
        if (symbolSet != criteria.symbolSet || spacing != criteria.spacing || B->getStyle() != criteria.style ||
            B->getStrokeWeight() != criteria.strokeWeight || B->getTypeface() != criteria.typeface) {
            criteria.symbolSet = symbolSet;
            criteria.spacing = spacing;
            criteria.style = B->getStyle();
            criteria.strokeWeight = B->getStrokeWeight();
            criteria.typeface = B->getTypeface();
            criteria.changed = 1;
        }
        if (bitmap) {
            const double height = static_cast<IPcl5SoftFont*>(B.get())->getHeight();
            if (height >= 0) {
                criteria.height = height;
                criteria.changed = 1;
            }
            if (spacing == 0) criteria.pitch = height > 0 ? B->getPitchAtOnePoint() / height : B->getPitchAtOnePoint();
        }
        return;
    }
    if (!B) return;
    IPcl5SoftFont* soft = dynamic_cast<IPcl5SoftFont*>(B.get());
    const double H = soft ? soft->getHeight() : -1;
    const double p1 = B->getPitchAtOnePoint();
    // Advance in points at size one: 120 characters per inch give 0.6. Without a pitch it is -1,
    // and the record then falls back to 0.6 of the size.
    const double hmiEm = p1 > 0 ? 72.0 / p1 : -1;
    const double pitchB = H > 0 ? p1 / H : p1;
    const bool bitmap = B->getFontKind() == 4;
    uint32_t code = 0, type = 0;
    KPL::shared_ptr<IPcl5SymbolSet> S;
    // Settles where the codes get their meaning. A bound font brings its own set and S stays null;
    // an unbound bitmap font and a font of kind 1 name their set, and the others take the one in
    // the criteria.
    if (B->isBound()) {
        code = B->getSymbolSet();
        type = 2;
    } else if (bitmap) {
        type = B->getFontType();
        code = B->getSymbolSet();
        S = getSymbolSet(code);
    } else {
        code = B->getFontKind() == 1 ? B->getSymbolSet() : criteria.symbolSet;
        S = getSymbolSet(code);
        type = S->getSymbolSetType();
    }
    Pcl5SelectedFont r;
    r.state = criteria.selectedFont.state;
    writeKey(r, h);
    // Provisional when the font has no height of its own; the block for H <= 0 then works out both
    // size and hmi anew.
    r.size = H > 0 ? H : criteria.selectedFont.size;
    r.hmi = hmiEm > 0 ? r.size * hmiEm : r.size * 0.6;
    r.proportional = B->isFixedPitch() ? 0 : 1;
    r.symbolset_type = type;
    r.underlinePosition = B->getUnderlinePosition();
    r.underlineThickness = B->getUnderlineThickness();
    r.serial = B->getSerial();
    r.bitmap = bitmap ? 1 : 0;
    if (id.name.empty()) {
        criteria.symbolSet = code;
        criteria.spacing = r.proportional;
        criteria.style = B->getStyle();
        criteria.strokeWeight = B->getStrokeWeight();
        criteria.typeface = B->getTypeface();
        if (bitmap) {
            if (H >= 0) criteria.height = H;
            if (B->isFixedPitch() && pitchB >= 0) criteria.pitch = pitchB;
        }
        criteria.changed = 1;
    }
    if (H <= 0) {
        double s = 0;
        if (r.proportional) {
            // After a fixed-pitch font was sized by its pitch, a proportional one takes over that
            // size instead of the height in the criteria.
            s = criteria.sizeFromPitch ? criteria.selectedFont.size : criteria.height;
        } else {
            const double pitch = bitmap && pitchB >= 0 ? pitchB : criteria.pitch;
            // Stops a division by zero in the next line.
            if (pitch == 0) fail("Unexpected HMI or pitch", __LINE__);
            // With an advance of 0.6 and a pitch of 10 the size is 72 / 6 = 12. The flag lets a
            // later proportional selection reuse it.
            s = 72.0 / (hmiEm * pitch);
            criteria.sizeFromPitch = 1;
        }
        s = std::min(999.75, std::max(0.25, s));
        // Rounds to the nearest quarter: 11.9 * 4 + 0.5 = 48.1 is cut to 48 and gives 12.
        r.size = std::trunc(s * 4 + 0.5) * 0.25;
        r.hmi = hmiEm > 0 ? r.size * hmiEm : r.size * 0.6;
    } else {
        criteria.sizeFromPitch = 0;
    }
    r.selectionKind = 2;
    storeSelection(h, r, B, S);
    criteria.selectedFont = r;
}

// The callback receives the serial of a removed soft font, and -1 when a font is about to be
// added.
void CPcl5FontRegistry::setFontsChangedCallback(void* userData, FontsChanged callback) {
    m_userData = userData;
    m_callback = callback;
}

// Operation 0 removes all fonts that have an id, 1 the temporary ones and 2 the one named; 4 makes
// a font temporary and 5 permanent. The id is ignored for 0 and 1, and an unknown id is no error.
void CPcl5FontRegistry::fontControl(uint32_t operation, const Pcl5ResourceId& id) {
    auto remove = [&](const KPL::shared_ptr<IPcl5UnderlyingFont>& font) {
        // Finalised while still registered, so characters downloaded so far are dealt with before
        // the registry lets the font go and the callback reports its serial.
        if (font) font->finalise();
        std::erase(m_softFonts, font);
        if (m_callback && font && font->getSerial() >= 0) m_callback(m_userData, font->getSerial());
    };
    switch (operation) {
        case 0:
        case 1: {
            bool any = false;
            for (auto it = m_idMap.begin(); it != m_idMap.end();) {
                if (operation == 1 && !(it->second && it->second->isTemporary())) {
                    ++it;
                    continue;
                }
                // Holds the font across the erase, which destroys the map's own reference; remove
                // still needs it.
                KPL::shared_ptr<IPcl5UnderlyingFont> font = it->second;
                it = m_idMap.erase(it);
                remove(font);
                any = true;
            }
            if (any) clearSelectionCache();
            return;
        }
        case 2: {
            auto it = m_idMap.find(id);
            if (it == m_idMap.end()) return;
            KPL::shared_ptr<IPcl5UnderlyingFont> font = it->second;
            m_idMap.erase(it);
            remove(font);
            clearSelectionCache();
            return;
        }
        case 4:
        case 5: {
            auto it = m_idMap.find(id);
            if (it != m_idMap.end() && it->second) it->second->setTemporary(operation == 4);
            return;
        }
        default: KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    }
}

// Assigning to the map drops an earlier font from the id but not from m_softFonts, where it would
// still be a candidate. Downloading and copying therefore remove the id first.
void CPcl5FontRegistry::addSoftFont(const Pcl5ResourceId& id, const KPL::shared_ptr<IPcl5UnderlyingFont>& font) {
    m_softFonts.push_back(font);
    m_idMap[id] = font;
}

void CPcl5FontRegistry::copyFontAsSoftFont(const Pcl5SelectedFont& record, const Pcl5ResourceId& id) {
    // Fetched before the id is cleared: an unknown record throws with nothing removed, and the
    // reference keeps the source alive even if it is the very font being replaced.
    KPL::shared_ptr<CPcl5Font> font = getFont(record);
    if (!font->underlying()) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    if (m_idMap.count(id)) fontControl(2, id);
    const uint32_t code = font->symbolSet() ? font->symbolSet()->getId() : 0;
    KPL::shared_ptr<IPcl5UnderlyingFont> copy = font->underlying()->copyFont(int32_t(m_nextSerial++), code);
    if (m_callback) m_callback(m_userData, -1);
    addSoftFont(id, copy);
}

void CPcl5FontRegistry::deleteCharacter(uint16_t code, const Pcl5ResourceId& id) {
    // The raw pointer outlives the temporary it comes from because the id map still holds the
    // font. An unknown id gives null and nothing happens.
    IPcl5SoftFont* soft = dynamic_cast<IPcl5SoftFont*>(fontById(id).get());
    if (soft) soft->removeCharacter(code);
}

void CPcl5FontRegistry::downloadFont(const Pcl5ResourceId& id, const uint8_t* header, size_t size) {
    // The old font goes first, so a refused download leaves the id without a font.
    fontControl(2, id);
    KPL::shared_ptr<IPcl5SoftFont> font;
    try {
        // The format is read from the third byte, so a shorter header is refused here; the handler
        // below takes the error.
        if (size <= 2) KPL_THROW(KPL::KPL_ERR_UNDEFINED, "common\\export\\kplbuffer");
        // A format no back-end takes makes no font and takes no serial.
        const uint8_t format = header[2];
        if (format != 0 && format != 10 && format != 11 && format != 15 && format != 16 && format != 20) return;
        // The serial is used up even if the header is then refused, so serials may have gaps.
        const int32_t serial = int32_t(m_nextSerial++);
        font = createPcl5SoftFont(m_factory, header, size, serial);
    } catch (const KPL::CKPLError& e) {
        // A malformed font is left out; the job goes on without it.
        if (e.getErrorCode() == 1) throw;
        return;
    }
    if (!font) return;
    if (m_callback) {
        m_callback(m_userData, -1);
        clearSelectionCache();
    }
    addSoftFont(id, font);
}

void CPcl5FontRegistry::downloadCharacter(const Pcl5ResourceId& id, uint16_t code, const uint8_t* data, size_t size) {
    IPcl5SoftFont* soft = dynamic_cast<IPcl5SoftFont*>(fontById(id).get());
    if (!soft) return;
    try {
        soft->addCharacter(code, data, size);
    } catch (const KPL::CKPLError& e) {
        // Error 1 is passed on; after any other the character is given up and the job continues.
        if (e.getErrorCode() == 1) throw;
    }
}

void CPcl5FontRegistry::finaliseFonts() {
    for (const auto& f : m_softFonts)
        if (f) f->finalise();
    for (const auto& f : m_residentFonts)
        if (f) f->finalise();
}

// The numbers mean the same as in fontControl: 0 for all user sets, 1 for the temporary ones, 2
// for one, 4 and 5 to make one temporary or permanent. Resident sets are not touched.
void CPcl5FontRegistry::symbolSetControl(uint32_t operation, uint32_t code) {
    switch (operation) {
        case 0: m_userSymbolSets.clear(); return;
        case 1: {
            const size_t before = m_userSymbolSets.size();
            std::erase_if(m_userSymbolSets, [](const auto& e) { return e.second && e.second->isTemporary(); });
            if (m_userSymbolSets.size() != before) clearSelectionCache();
            return;
        }
        case 2:
            if (m_userSymbolSets.erase(code)) clearSelectionCache();
            return;
        case 4:
        case 5: {
            auto it = m_userSymbolSets.find(code);
            if (it != m_userSymbolSets.end() && it->second) it->second->setTemporary(operation == 4);
            return;
        }
        default: KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    }
}

void CPcl5FontRegistry::defineSymbolSet(uint32_t code, const uint8_t* data, size_t size) {
    m_userSymbolSets.erase(code);
    // Cached selections may rest on the old meaning of this code, or on the resident set that the
    // new one will hide.
    clearSelectionCache();
    try {
        m_userSymbolSets[code] = CPcl5UserSymbolSet::create(data, size);
    } catch (const KPL::CKPLError& e) {
        // getSymbolSet throws on a null entry, so a failed definition must leave none; the code
        // then falls back to the resident set.
        m_userSymbolSets.erase(code);
        if (e.getErrorCode() == 1) throw;
    }
}

// Direction 0 moves the cached fonts into this registry and empties the cache; 1 puts the
// permanent fonts into the cache, where an entry with the same id is replaced.
void CPcl5FontRegistry::storeOrRestoreFonts(uint32_t direction) {
    if (direction > 1) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    if (!m_cache) return;
    if (direction == 0) {
        for (const auto& [id, font] : m_cache->fonts) {
            // Only permanent fonts are stored, so an empty or temporary entry means the cache is
            // damaged and the restore stops with an error.
            if (!font || font->isTemporary()) general("Failed to load permanent PCL font", __LINE__);
            if (m_callback) m_callback(m_userData, -1);
            // Kept fonts keep their serials: new fonts are numbered past them.
            if (font->getSerial() >= 0) m_nextSerial = std::max(m_nextSerial, uint32_t(font->getSerial()) + 1);
            addSoftFont(id, font);
        }
        m_cache->fonts.clear();
        return;
    }
    for (const auto& [id, font] : m_idMap)
        if (font && !font->isTemporary()) m_cache->fonts[id] = font;
}

void CPcl5FontRegistry::storeOrRestoreSymbolSets(uint32_t direction) {
    if (direction > 1) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    if (!m_cache) return;
    if (direction == 0) {
        for (const auto& [code, set] : m_cache->symbolSets) {
            if (!set || set->isTemporary()) general("Failed to load permanent PCL symbol set", __LINE__);
            // A restored set replaces a user set already defined under the same code.
            m_userSymbolSets[code] = set;
        }
        m_cache->symbolSets.clear();
        return;
    }
    // Temporary sets stay behind, which is what the check on restoring relies on.
    for (const auto& [code, set] : m_userSymbolSets)
        if (set && !set->isTemporary()) m_cache->symbolSets[code] = set;
}

}  // namespace TulnOrvo
