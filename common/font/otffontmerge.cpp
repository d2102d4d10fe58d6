// The mergeable font: life cycle, queries, glyph indexing, merging and the
// merge compatibility test.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "domclassids.h"
#include "glyphnames.h"
#include "kplerror.h"
#include "kplnumbers.h"
#include "kplsession.h"
#include "otffont.h"
#include "pdfobjects.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common/font/otffont";
// Composite glyphs whose components lead back to themselves end here.
constexpr int kMaxComponentDepth = 32;

[[noreturn]] void fontError(int line) { throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, line); }

// Tables are compared in packed form, so differences that do not reach the written bytes do not
// count. Two null tables compare as different, so a caller with optional tables must handle
// absence itself.
bool sameBytes(Font::TTTable* a, Font::TTTable* b) {
    if (!a || !b) return false;
    const uint8_t* pa = a->pack(0);
    const uint8_t* pb = b->pack(0);
    const int32_t na = a->getSize(), nb = b->getSize();
    if (na != nb || na < 0) return false;
    return na == 0 || (pa && pb && std::memcmp(pa, pb, size_t(na)) == 0);
}

}  // namespace

COTFFont::COTFFont() = default;
COTFFont::~COTFFont() = default;

shared_ptr<COTFFont> COTFFont::create(const shared_ptr<ISession>& session, const shared_ptr<IDOMFontOpenType>& source,
                                      bool forceRebuild, uint32_t faceIndex) {
    shared_ptr<COTFFont> font = makeObject<COTFFont>();
    font->initFromOpenTypeFont(session, source, forceRebuild, faceIndex);
    return font;
}

// The first call creates the result font from m_record and later ones just set the flag, so the
// record must be complete and m_factory set before then.
void COTFFont::markModified() {
    m_modified = true;
    if (m_pending) return;
    shared_ptr<IDOMFontOpenType> result =
        createInstance<IDOMFontOpenType>(m_factory, DOMClassID::CDOMFontOpenType, &m_record);
    if (!result) throwKPLError(KPL_ERR_DOM_CREATE, kPlace, __LINE__);
    m_result = result;
    // This is set last, so that after a failed creation the next call tries again.
    m_pending = true;
}

// The result exists as soon as initFromOpenTypeFont() has made its first markModified() call,
// whether or not anything was merged.
shared_ptr<IDOMFontOpenType> COTFFont::getFont() const {
    if (!m_result) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    return m_result;
}

// This is narrower than m_isCID, which is also true for a TrueType font with a non-Identity CID
// map.
bool COTFFont::isCIDKeyedCFF() const { return m_cff && m_cff->isCIDFont(); }

bool COTFFont::hasGlyphNamed(const shared_ptr<TulnOrvo::IPDFName>& name) const {
    return name && hasGlyphNamed(name->getStringRef());
}

// 0 is returned for an unmapped code, so a caller cannot tell that apart from a code mapped to
// glyph 0.
uint16_t COTFFont::getGlyphIDForCode(uint32_t code) const {
    if (!m_cmap) fontError(__LINE__);
    auto it = m_cmap->codes.find(code);
    return it == m_cmap->codes.end() ? 0 : it->second;
}

void COTFFont::getCodePageRanges(uint32_t& range1, uint32_t& range2) const {
    if (!m_os2) {
        reportWarningMessage("KPL::COTFFont::getCodePageRanges", "No OS/2 table?");
        throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
    range1 = m_os2->ulCodePageRange1;
    range2 = m_os2->ulCodePageRange2;
}

// The check is for CFF outlines alone. A caller that depends on CID keying has to ask
// isCIDKeyedCFF() as well. The reference is valid no longer than this font.
CCFFFont& COTFFont::getCIDCFF() const {
    if (!m_cff)
        throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__,
                                 "Attempted to request a CID CFF from a COTFFont that is not CFF based");
    return *m_cff;
}

uint32_t COTFFont::getNumFontDicts() const {
    if (!isCIDKeyedCFF()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    return m_cff->getNumFontDicts();
}

uint32_t COTFFont::countNonEmptyGlyphs(const Glyphs& glyphs) {
    uint32_t n = 0;
    for (const auto& g : glyphs)
        if (g && !g->isEmpty()) ++n;
    return n;
}

void COTFFont::getBoundingBox(int32_t box[4]) const {
    for (int i = 0; i < 4; ++i) box[i] = m_bbox[i];
}

shared_ptr<TulnOrvo::IPDFName> COTFFont::makeName(std::string_view text) const {
    return TulnOrvo::IPDFName::create(m_factory, text);
}

// --- Glyph indexing -------------------------------------------------------------

KPLSysString COTFFont::baseName(const KPLSysString& name) {
    // The text from the last dot on is cut, but a leading dot is part of the name: "a.alt3" gives
    // "a", "a.b.c" gives "a.b" and ".notdef" stays whole.
    const size_t dot = name.rfind('.');
    if (dot == KPLSysString::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// The suffix is ignored, so "A.alt0" counts as standard whenever "A" does.
bool COTFFont::isStandardGlyphName(const KPLSysString& name) {
    uint32_t code = 0;
    return glyphNameToUnicode(baseName(name), code, true, true, false, false);
}

// A drawn glyph is indexed directly. An empty one is left out if an equal empty glyph is already
// indexed, so later merges settle on the earlier id. The glyph must already be in its m_glyphs
// slot, because the loop may fall back to element 0.
void COTFFont::addGlyphToIndexes(const shared_ptr<COTFGlyph>& glyph, uint16_t id) {
    if (!glyph->isEmpty()) {
        m_index.addGlyphIndex(glyph->getHash(), id);
        return;
    }
    for (uint16_t t : m_index.getGlyphIndexes(glyph->getHash())) {
        const shared_ptr<COTFGlyph>& other = t < m_glyphs.size() ? m_glyphs[t] : m_glyphs[0];
        if (other && other->isEmpty() && other->isEqualTo(glyph.get())) return;
    }
    shared_ptr<TulnOrvo::IPDFName> name = glyph->getGlyphName();
    // Empty glyphs with a non-standard name also go into a second index, hashed after their name
    // is swapped for one common to them all. Empties that differ in nothing but their names thus
    // meet there. perhapsMergeInGlyph() must build its search hash in the same way.
    if (name && name->getStringRef() != ".notdef" && !isStandardGlyphName(name->getStringRef())) {
        const shared_ptr<TulnOrvo::IPDFName> empty = makeName("");
        shared_ptr<COTFGlyph> nameless = glyph->clone();
        nameless->setGlyphName(empty);
        const uint32_t hash = nameless->computeHash();
        bool found = false;
        for (uint16_t t : m_namelessIndex.getGlyphIndexes(hash)) {
            if (t >= m_glyphs.size() || !m_glyphs[t]) continue;
            // The stored glyph is compared through a clone, because its real name has to stay as
            // it is.
            shared_ptr<COTFGlyph> other = m_glyphs[t]->clone();
            other->setGlyphName(empty);
            other->computeHash();
            if (other->isEqualTo(nameless.get())) {
                found = true;
                break;
            }
        }
        if (!found) m_namelessIndex.addGlyphIndex(hash, id);
    }
    // The glyph is still filed under its own hash, even when the second index already holds an
    // equal one.
    m_index.addGlyphIndex(glyph->getHash(), id);
}

// The stored hashes are used as they are, so a glyph that was changed needs computeHash() first.
// Going up through the ids keeps the lowest of several equal empty glyphs.
void COTFFont::rebuildIndexes() {
    m_index.clear();
    m_namelessIndex.clear();
    for (uint32_t g = 0; g < m_glyphs.size(); ++g)
        if (m_glyphs[g]) addGlyphToIndexes(m_glyphs[g], uint16_t(g));
}

// If two glyphs share a name or CID, the later one wins: a name at ids 3 and 9 leads to 9. A
// negative CID means that the glyph has none.
void COTFFont::rebuildNameAndCIDMaps() {
    m_nameMap.clear();
    m_cidMap.clear();
    for (uint32_t g = 0; g < m_glyphs.size(); ++g) {
        const shared_ptr<COTFGlyph>& glyph = m_glyphs[g];
        if (!glyph) continue;
        if (shared_ptr<TulnOrvo::IPDFName> name = glyph->getGlyphName()) m_nameMap[name->getStringRef()] = uint16_t(g);
        if (glyph->getCID() >= 0) m_cidMap[uint16_t(glyph->getCID())] = uint16_t(g);
    }
}

// The new id is the old count, which must still fit in 16 bits; perhapsMergeInGlyph() checks this
// before calling. The slot is filled before the indexes are updated, as addGlyphToIndexes() reads
// m_glyphs.
void COTFFont::appendGlyph(const shared_ptr<COTFGlyph>& glyph) {
    const uint16_t id = uint16_t(m_glyphCount);
    ++m_glyphCount;
    if (m_glyphs.size() < m_glyphCount) m_glyphs.resize(m_glyphCount);
    m_glyphs[id] = glyph;
    addGlyphToIndexes(glyph, id);
    if (shared_ptr<TulnOrvo::IPDFName> name = glyph->getGlyphName()) m_nameMap[name->getStringRef()] = id;
    if (glyph->getCID() >= 0) m_cidMap[uint16_t(glyph->getCID())] = id;
}

// --- Equal glyphs ------------------------------------------------------------------

bool COTFFont::glyphsEqual(const Glyphs& other, uint16_t here, uint16_t there) const {
    // An id out of range is reported here as a caller's mistake, whereas the recursion below
    // answers false for a bad component id without a word.
    if (here >= m_glyphCount || here >= m_glyphs.size() || there >= other.size()) {
        reportWarningMessage("KPL::COTFFont::glyphsEqual", "GlyphIDs out of range!");
        return false;
    }
    return glyphsEqualAt(other, here, there, 0);
}

// The two ids belong to different numberings, so components are compared by content, not by
// number: component 5 here matches component 9 there if those two glyphs are equal in turn.
bool COTFFont::glyphsEqualAt(const Glyphs& other, uint16_t here, uint16_t there, int depth) const {
    if (here >= m_glyphs.size() || there >= other.size()) return false;
    const shared_ptr<COTFGlyph>& a = m_glyphs[here];
    const shared_ptr<COTFGlyph>& b = other[there];
    if (!a || !b || !a->isEqualTo(b.get())) return false;
    // For other glyph types isEqualTo() settles the matter. Past this point both casts below are
    // valid.
    if (a->getGlyphType() != COTFGlyph::eTrueType || b->getGlyphType() != COTFGlyph::eTrueType) return true;
    const auto* ta = static_cast<const CTTFGlyph*>(a.get());
    const auto* tb = static_cast<const CTTFGlyph*>(b.get());
    if (ta->components.size() != tb->components.size()) return false;
    if (ta->components.empty()) return true;
    // A cycle of components ends here and counts as different. The test comes after the one for no
    // components, so a simple glyph at this depth can still be equal.
    if (depth >= kMaxComponentDepth) return false;
    for (size_t k = 0; k < ta->components.size(); ++k)
        if (!glyphsEqualAt(other, ta->components[k], tb->components[k], depth + 1)) return false;
    return true;
}

// --- Merging one glyph --------------------------------------------------------------

namespace {

// Whether glyph t of the glyphs equals a candidate whose components (if any)
// are already numbered in the same glyphs.
bool equalsCandidate(const COTFFont& font, const COTFFont::Glyphs& glyphs, uint16_t t, const COTFGlyph& candidate) {
    // Both component lists use the same numbering, so equal ids need no deeper look. Differing ids
    // may still name equal glyphs and are then compared through the font.
    if (t >= glyphs.size() || !glyphs[t] || !glyphs[t]->isEqualTo(&candidate)) return false;
    if (glyphs[t]->getGlyphType() != COTFGlyph::eTrueType || candidate.getGlyphType() != COTFGlyph::eTrueType)
        return true;
    const auto& a = static_cast<const CTTFGlyph&>(*glyphs[t]).components;
    const auto& b = static_cast<const CTTFGlyph&>(candidate).components;
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k] != b[k] && !font.glyphsEqual(glyphs, a[k], b[k])) return false;
    return true;
}

}  // namespace

// On return map[s] names a glyph of this font, either an equal one that was found or a new one.
// The incoming glyph is never altered: changes are made on clones, and an unchanged glyph is
// stored as the same object, which both fonts then share.
void COTFFont::perhapsMergeInGlyph(const Glyphs& other, uint16_t s, const shared_ptr<COTFGlyph>& incoming,
                                   GlyphMap& map) {
    constexpr const char* fn = "KPL::COTFFont::perhapsMergeInGlyph";
    if (!incoming) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // A component is merged ahead of its composite, so it may already be settled when its own turn
    // comes in mergeFont().
    if (map.count(s)) return;
    // An equal glyph at the same id wins before the index is searched. The capacity estimate in
    // fontsAreCompatible() counts on this.
    if (s < m_glyphCount && s < m_glyphs.size() && s < other.size() && m_glyphs[s] && other[s] &&
        glyphsEqual(other, s, s)) {
        map[s] = s;
        return;
    }
    shared_ptr<COTFGlyph> glyph = incoming;
    bool cloned = false;
    if (glyph->getGlyphType() == COTFGlyph::eTrueType && static_cast<CTTFGlyph*>(glyph.get())->isComposite) {
        // Components first, through a depth that ends component cycles.
        thread_local int depth = 0;
        if (depth >= kMaxComponentDepth) fontError(__LINE__);
        ++depth;
        // The counter outlives the call, so it has to go down on a throw as well. Otherwise later
        // merges on this thread would start part of the way to the limit.
        struct Leave {
            ~Leave() { --depth; }
        } leave;
        // Component ids are about to be rewritten from the other font's numbering to this one's,
        // which must not touch the other font. If its glyph 4 was merged as 210, component 4
        // becomes 210 in the clone.
        glyph = incoming->clone();
        cloned = true;
        auto* composite = static_cast<CTTFGlyph*>(glyph.get());
        for (uint16_t& c : composite->components) {
            if (c >= other.size()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
            perhapsMergeInGlyph(other, c, other[c], map);
            auto it = map.find(c);
            if (it == map.end()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
            c = it->second;
        }
    }
    for (uint16_t t : m_index.getGlyphIndexes(glyph->getHash())) {
        // An equal hash just makes a candidate; the comparison decides. It uses the original s
        // because glyphsEqual() expects component ids in the other font's numbering. Glyph 0 is
        // accepted for glyph 0 alone, so a blank glyph 7 that equals it is not folded into it.
        if (t < m_glyphCount && glyphsEqual(other, t, s) && (t != 0 || s == 0)) {
            map[s] = t;
            return;
        }
    }
    shared_ptr<TulnOrvo::IPDFName> name = glyph->getGlyphName();
    // An empty glyph with a non-standard name may be replaced by an empty one with another name,
    // provided the rest is equal.
    if (name && glyph->isEmpty() && !isStandardGlyphName(name->getStringRef())) {
        shared_ptr<COTFGlyph> nameless = glyph->clone();
        nameless->setGlyphName(makeName(""));
        const uint32_t hash = nameless->computeHash();
        for (uint16_t t : m_namelessIndex.getGlyphIndexes(hash)) {
            if (t >= m_glyphs.size() || !m_glyphs[t]) continue;
            // The clone borrows the name of each candidate in turn, which takes the name out of
            // the comparison.
            nameless->setGlyphName(m_glyphs[t]->getGlyphName());
            nameless->computeHash();
            if (equalsCandidate(*this, m_glyphs, t, *nameless)) {
                map[s] = t;
                return;
            }
        }
    }
    // Here the name is taken and no equal glyph was found under it, so the glyph needs a name of
    // its own. m_nameMap holds one id per name, and a second use would hide the first glyph.
    if (name && m_nameMap.count(name->getStringRef())) {
        KPLSysString base = baseName(name->getStringRef());
        // A glyph other than 0 must not pass as a variant of .notdef, so glyph 7 is named from
        // "g7" and becomes "g7.alt0".
        if (base == ".notdef" && s != 0) {
            char g[16];
            kplSnprintf(g, sizeof g, "g%u", unsigned(s));
            base = g;
        }
        KPLSysString chosen;
        // The first free name is chosen, unless a taken one already belongs to an equal glyph. If
        // "A.alt0" is a different glyph and "A.alt1" an equal one, the result is the id of
        // "A.alt1" and nothing is added. Repeated merges therefore do not pile up copies.
        for (uint32_t i = 0;; ++i) {
            if (i >= 65535) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
            char suffix[24];
            kplSnprintf(suffix, sizeof suffix, ".alt%u", i);
            const KPLSysString candidate = base + suffix;
            auto it = m_nameMap.find(candidate);
            if (it == m_nameMap.end()) {
                chosen = candidate;
                break;
            }
            shared_ptr<COTFGlyph> renamed = glyph->clone();
            renamed->setGlyphName(makeName(candidate));
            renamed->computeHash();
            if (equalsCandidate(*this, m_glyphs, it->second, *renamed)) {
                map[s] = it->second;
                return;
            }
        }
        glyph = glyph->clone();
        cloned = true;
        glyph->setGlyphName(makeName(chosen));
        glyph->computeHash();
    }
    // Identity CIDs may be renumbered, so a clash is solved with a new CID. For other orderings
    // fontsAreCompatible() refuses fonts in which a shared CID has different glyphs.
    if (m_isCID && m_ordering == "Identity" && glyph->getCID() >= 0 && m_cidMap.count(uint16_t(glyph->getCID()))) {
        glyph = glyph->clone();
        cloned = true;
        const uint16_t cid = allocateFreeCID();
        glyph->setCID(cid);
        glyph->computeHash();
        if (m_cidMap.count(cid))
            throwKPLErrorWithMessage(
                KPL_ERR_GENERAL, kPlace, __LINE__,
                "Internal Error: Logic failed when allocating a new CID for a glyph during font merging");
    }
    (void)cloned;
    // The count stops at 65535, which makes 65534 the highest id handed out.
    if (m_glyphCount >= 65535) {
        reportWarningMessage(fn, "Too many glyphs in font!");
        throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
    // The id is noted before the call because appendGlyph() raises the count; both take the old
    // count as the id.
    map[s] = uint16_t(m_glyphCount);
    appendGlyph(glyph);
    markModified();
}

// --- Merging a font -------------------------------------------------------------------

void COTFFont::mergeFont(const COTFFont& other, GlyphMap& map) {
    // This makes no compatibility test of its own, so fontsAreCompatible() should have answered
    // true first. Afterwards map leads from the glyph ids of the other font to those of this one.
    // Glyphs come first because the codes and substitutions are translated through it.
    if (!m_cmap || !other.m_cmap) fontError(__LINE__);
    map.clear();
    for (uint32_t g = 0; g < other.m_glyphs.size() && g < other.m_glyphCount; ++g)
        if (other.m_glyphs[g]) perhapsMergeInGlyph(other.m_glyphs, uint16_t(g), other.m_glyphs[g], map);

    bool added = false;
    for (const auto& [code, glyph] : other.m_cmap->codes) {
        // This font's own code stays. The compatibility test has checked that a code present in
        // both leads to equal glyphs.
        if (m_cmap->codes.count(code)) continue;
        auto it = map.find(glyph);
        if (it == map.end()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        m_cmap->codes[code] = it->second;
        added = true;
        markModified();
    }
    if (added) {
        if (!m_os2) fontError(__LINE__);
        uint32_t r1 = 0, r2 = 0;
        // Version 0 of OS/2 has no code page fields, so the ranges are then worked out from the
        // cmap, as they are when both fields are zero.
        if (other.m_os2 && other.m_os2->version != 0) {
            r1 = other.m_os2->ulCodePageRange1;
            r2 = other.m_os2->ulCodePageRange2;
        }
        if (r1 == 0 && r2 == 0) other.m_cmap->computeCodePageRanges(r1, r2);
        // Ranges are united bit by bit: 0x00000001 and 0x00020000 give 0x00020001. This happens
        // just when codes were added, since otherwise the coverage is unchanged.
        m_os2->ulCodePageRange1 |= r1;
        m_os2->ulCodePageRange2 |= r2;
        uint32_t u[4] = {0, 0, 0, 0};
        other.m_cmap->computeUnicodeRanges(u[0], u[1], u[2], u[3]);
        m_os2->ulUnicodeRange1 |= u[0];
        m_os2->ulUnicodeRange2 |= u[1];
        m_os2->ulUnicodeRange3 |= u[2];
        m_os2->ulUnicodeRange4 |= u[3];
    }
    mergeVerticalSubstitutions(other, map);

    if (!m_maxp || !other.m_maxp) fontError(__LINE__);
    // Version 1.0 carries these limits. Each is raised to the larger value so that it also covers
    // glyphs from the other font.
    if (m_maxp->version == Font::TTMaxpTable::kVersion10) {
        Font::TTMaxpTable& a = *m_maxp;
        const Font::TTMaxpTable& b = *other.m_maxp;
        uint16_t* mine[] = {&a.maxPoints,         &a.maxContours,          &a.maxCompositePoints,
                            &a.maxCompositeContours, &a.maxZones,          &a.maxTwilightPoints,
                            &a.maxStorage,        &a.maxFunctionDefs,      &a.maxInstructionDefs,
                            &a.maxStackElements,  &a.maxSizeOfInstructions, &a.maxComponentElements,
                            &a.maxComponentDepth};
        const uint16_t theirs[] = {b.maxPoints,         b.maxContours,          b.maxCompositePoints,
                                   b.maxCompositeContours, b.maxZones,          b.maxTwilightPoints,
                                   b.maxStorage,        b.maxFunctionDefs,      b.maxInstructionDefs,
                                   b.maxStackElements,  b.maxSizeOfInstructions, b.maxComponentElements,
                                   b.maxComponentDepth};
        // The two arrays are matched by position. A field added to one must go into the other at
        // the same place, and the count here must follow.
        for (size_t i = 0; i < 13; ++i) *mine[i] = std::max(*mine[i], theirs[i]);
    }

    const int32_t* ob = other.m_bbox;
    bool boxChanged = false;
    // A negative width or height means that this font has no box yet, so the other's is taken over
    // as it is.
    if (m_bbox[2] < 0 || m_bbox[3] < 0) {
        for (int i = 0; i < 4; ++i) m_bbox[i] = ob[i];
        boxChanged = true;
    } else if (ob[2] >= 0 && ob[3] >= 0) {
        // Corners are united, then turned back into sizes. {-50, -200, 1050, 1000} with {0, -300,
        // 1200, 1000} spans x from -50 to 1200 and y from -300 to 800, which gives {-50, -300,
        // 1250, 1100}. The 64-bit sums cannot overflow.
        const int64_t x0 = std::min(m_bbox[0], ob[0]), y0 = std::min(m_bbox[1], ob[1]);
        const int64_t x1 = std::max(int64_t(m_bbox[0]) + m_bbox[2], int64_t(ob[0]) + ob[2]);
        const int64_t y1 = std::max(int64_t(m_bbox[1]) + m_bbox[3], int64_t(ob[1]) + ob[3]);
        if (x0 != m_bbox[0] || y0 != m_bbox[1] || x1 - x0 != m_bbox[2] || y1 - y0 != m_bbox[3]) {
            m_bbox[0] = int32_t(x0);
            m_bbox[1] = int32_t(y0);
            m_bbox[2] = int32_t(x1 - x0);
            m_bbox[3] = int32_t(y1 - y0);
            boxChanged = true;
        }
    }
    if (boxChanged) {
        markModified();
        if (m_cff && other.m_cff) {
            double a[4], b[4];
            m_cff->getFontBBox(-1, a[0], a[1], a[2], a[3]);
            other.m_cff->getFontBBox(-1, b[0], b[1], b[2], b[3]);
            const bool aZero = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
            const bool bZero = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
            // An all-zero CFF box gives no extents. If either font has one, the result is zero
            // too, since a union would state limits that ignore the glyphs of that font.
            if (!aZero && !bZero) {
                const double x0 = std::min(a[0], b[0]), y0 = std::min(a[1], b[1]);
                const double x1 = std::max(a[0] + a[2], b[0] + b[2]), y1 = std::max(a[1] + a[3], b[1] + b[3]);
                m_cff->setFontBBox(x0, y0, x1 - x0, y1 - y0);
            } else {
                m_cff->setFontBBox(0, 0, 0, 0);
            }
        }
    }

    // Serves hhea and vhea alike. Upper limits can only grow and lower ones only fall: ascenders
    // 880 and 900 give 900, descenders -120 and -200 give -200. Fields not listed keep this font's
    // value.
    const auto combine = [this](Font::TTHheaTable& a, const Font::TTHheaTable& b) {
        const auto raise = [this](auto& field, auto value) {
            if (value > field) field = value, markModified();
        };
        const auto lower = [this](auto& field, auto value) {
            if (value < field) field = value, markModified();
        };
        raise(a.ascender, b.ascender);
        raise(a.advanceWidthMax, b.advanceWidthMax);
        raise(a.xMaxExtent, b.xMaxExtent);
        lower(a.descender, b.descender);
        lower(a.minLeftSideBearing, b.minLeftSideBearing);
        lower(a.minRightSideBearing, b.minRightSideBearing);
    };
    if (m_hhea && other.m_hhea) combine(*m_hhea, *other.m_hhea);
    if (m_hasVertical && m_vhea && other.m_vhea) combine(*m_vhea, *other.m_vhea);

    if (m_cff) mergeSubroutines(other);
}

// Needs the finished glyph map and this font's new glyphs. The first pass moves entries of this
// font whose glyph now has a better home, and the second adds those of the other font; where both
// have one for a glyph, this font's wins.
void COTFFont::mergeVerticalSubstitutions(const COTFFont& other, const GlyphMap& map) {
    const auto sameMetrics = [&](uint16_t g) {
        if (g >= m_glyphs.size() || g >= other.m_glyphs.size() || !m_glyphs[g] || !other.m_glyphs[g]) return false;
        const COTFGlyph& a = *m_glyphs[g];
        const COTFGlyph& b = *other.m_glyphs[g];
        if (a.advance != b.advance || a.leftSideBearing != b.leftSideBearing || a.hasVertical != b.hasVertical)
            return false;
        return !a.hasVertical || (a.advanceHeight == b.advanceHeight && a.topSideBearing == b.topSideBearing);
    };
    const auto emptyHere = [&](uint16_t g) { return g < m_glyphs.size() && m_glyphs[g] && m_glyphs[g]->isEmpty(); };
    const auto emptyThere = [&](uint16_t g) {
        return g < other.m_glyphs.size() && other.m_glyphs[g] && other.m_glyphs[g]->isEmpty();
    };
    const auto existsThere = [&](uint16_t g) { return g < other.m_glyphs.size() && other.m_glyphs[g]; };
    Substitutions& v = m_vertical;
    const Substitutions& w = other.m_vertical;
    // The result is built apart, because the map being walked must not change under the loop.
    Substitutions updated;
    for (const auto& [g, h] : v) {
        auto m = map.find(g);
        // An entry moves if its glyph is empty here but drawn at the same id in the other font,
        // with equal metrics, and no substitution there. Suppose 30 is empty here and the other
        // font's 30 was added as 512: 30 to 700 becomes 512 to 700. The target is already an id of
        // this font and stays.
        if (emptyHere(g) && m != map.end() && m->second != g && !w.count(g) && existsThere(g) && !emptyThere(g) &&
            sameMetrics(g))
            updated[m->second] = h;
        else
            updated[g] = h;
    }
    v = std::move(updated);
    for (const auto& [g, h] : w) {
        auto mg = map.find(g), mh = map.find(h);
        // An entry is translated only if both ends were merged; otherwise it is left out.
        if (mg == map.end() || mh == map.end()) continue;
        const uint16_t g2 = mg->second, h2 = mh->second;
        if (v.count(g2)) continue;
        // With 700 merged as 640, the other font's 30 to 700 becomes 30 to 640 if glyph 30 kept
        // its id. If 30 became 512, a drawn glyph yields 512 to 640. An empty one goes under 30
        // instead, if that is unused and the metrics agree, and is dropped otherwise.
        if (g2 == g)
            v[g2] = h2;
        else if (emptyThere(g) && !v.count(g) && sameMetrics(g))
            v[g] = h2;
        else if (existsThere(g) && !emptyThere(g))
            v[g2] = h2;
    }
}

// Charstrings call subroutines by number, so each is put at the index it has in the other font.
// For compatible fonts the common part is already equal and just the tail is new: with 10 here and
// 14 there, 10 to 13 are added.
void COTFFont::mergeSubroutines(const COTFFont& other) {
    if (!m_cff || !other.m_cff) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    const uint32_t theirGlobals = other.m_cff->getNumGlobalSubrs();
    for (uint32_t i = 0; i < theirGlobals; ++i) {
        const std::string_view subr = other.m_cff->getGlobalSubr(int32_t(i));
        if (m_cff->getNumGlobalSubrs() < i + 1 || m_cff->getGlobalSubr(int32_t(i)) != subr) {
            m_cff->addGlobalSubr(int32_t(i), subr);
            markModified();
        }
    }
    // A CFF that is not CID-keyed counts as having one font dictionary, number 0.
    const uint32_t fds = m_cff->isCIDFont() ? m_cff->getNumFontDicts() : 1;
    const uint32_t theirFds = other.m_cff->isCIDFont() ? other.m_cff->getNumFontDicts() : 1;
    for (uint32_t d = 0; d < fds && d < theirFds; ++d) {
        const uint32_t theirs = other.m_cff->getNumLocalSubrs(uint8_t(d));
        for (uint32_t i = 0; i < theirs; ++i) {
            const std::string_view subr = other.m_cff->getLocalSubr(int32_t(i), uint8_t(d));
            if (m_cff->getNumLocalSubrs(uint8_t(d)) < i + 1 || m_cff->getLocalSubr(int32_t(i), uint8_t(d)) != subr) {
                m_cff->addLocalSubr(int32_t(i), subr, uint8_t(d));
                markModified();
            }
        }
    }
}

// The number is not reserved: until appendGlyph() records it in m_cidMap, a second call returns
// the same one.
uint16_t COTFFont::allocateFreeCID() {
    if (!m_isCID || m_cidMap.empty()) fontError(__LINE__);
    const uint16_t top = m_cidMap.rbegin()->first;
    // The usual case is one above the highest CID. Once the top is 0xFFFE or more, the loop looks
    // downwards for the highest gap: with 0, 1, 5 and 0xFFFE in use, 5 + 1 lies below 0xFFFE and 6
    // is returned.
    if (top < 0xFFFE) return uint16_t(top + 1);
    uint32_t above = top;
    for (auto it = std::next(m_cidMap.rbegin()); it != m_cidMap.rend(); ++it) {
        if (uint32_t(it->first) + 1 < above) {
            const uint16_t cid = uint16_t(it->first + 1);
            if (m_cidMap.count(cid)) fontError(__LINE__);
            return cid;
        }
        above = it->first;
    }
    throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__,
                             "Internal Error: Unable to allocate a free CID when merging a CID CFF font");
}

// --- Compatibility ---------------------------------------------------------------------

bool COTFFont::compareNumberArrays(const shared_ptr<TulnOrvo::IPDFArray>& a, const shared_ptr<TulnOrvo::IPDFArray>& b) {
    constexpr const char* fn = "KPL::COTFFont::compareNumberArrays";
    // Two absent arrays are equal, while one absent array is a difference.
    if (!a && !b) return true;
    if (!a || !b || a->getSize() != b->getSize()) return false;
    for (uint32_t i = 0; i < a->getSize(); ++i) {
        shared_ptr<TulnOrvo::IPDFObject> x = a->get(i), y = b->get(i);
        if (!x || !y || x->getType() == TulnOrvo::ePDFNull || y->getType() == TulnOrvo::ePDFNull) {
            reportWarningMessage(fn, "Null/non-existant array entry?");
            return false;
        }
        double u = 0, v = 0;
        if (!x->getDouble(u) || !y->getDouble(v)) {
            reportWarningMessage(fn, "Array entry not a number!");
            return false;
        }
        // The tolerance is a thousandth of the larger value: 500 and 500.4 are equal, since 0.4 is
        // below 0.5004, but 500 and 501 are not. Near zero it shrinks to nothing, so 0 and 0.001
        // differ.
        if (u != v && std::fabs(u - v) > std::max(std::fabs(u), std::fabs(v)) / 1000) return false;
    }
    return true;
}

// Merged charstrings end up under this font's dictionaries, so whatever changes how they are read
// or hinted has to agree: widths, blues, stems, matrices and subroutines. Single numbers must
// match exactly; arrays go through the tolerance of compareNumberArrays().
bool COTFFont::cffFontsAreCompatible(const COTFFont& other) const {
    if (!m_cff || !other.m_cff) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    CCFFFont& a = *m_cff;
    CCFFFont& b = *other.m_cff;
    const bool cid = a.isCIDFont();
    if (cid) {
        const char* env = std::getenv("ORVO_DONT_MERGE_CIDCFF");
        // Any non-empty value turns merging of CID-keyed CFF fonts off, "0" included.
        if (env && *env) return false;
        // CID-keyed CFF fonts are merged under the Identity ordering alone, where
        // perhapsMergeInGlyph() can give a clashing glyph a new CID.
        if (a.getOrdering() != "Identity") return false;
    }
    uint32_t n = 1;
    if (cid) {
        if (!b.isCIDFont() || a.getNumFontDicts() != b.getNumFontDicts()) return false;
        if (a.getRegistry() != b.getRegistry() || a.getOrdering() != b.getOrdering() ||
            a.getSupplement() != b.getSupplement())
            return false;
        n = a.getNumFontDicts();
    } else if (b.isCIDFont()) {
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t fd = uint8_t(i);
        if (a.getBlueScale(fd) != b.getBlueScale(fd) || a.getBlueShift(fd) != b.getBlueShift(fd) ||
            a.getBlueFuzz(fd) != b.getBlueFuzz(fd) || a.getExpansionFactor(fd) != b.getExpansionFactor(fd) ||
            a.getDefaultWidthX(fd) != b.getDefaultWidthX(fd) || a.getNominalWidthX(fd) != b.getNominalWidthX(fd) ||
            a.getInitialRandomSeed(fd) != b.getInitialRandomSeed(fd))
            return false;
    }
    double ma[6], mb[6];
    a.getFontMatrix(-1, ma);
    b.getFontMatrix(-1, mb);
    if (!std::equal(ma, ma + 6, mb)) return false;
    if (cid) {
        // Presence is compared as well as value, so a matrix written out in one font and left to
        // the default in the other counts as a difference.
        if (a.hasFontMatrix(-1) != b.hasFontMatrix(-1)) return false;
        for (uint32_t i = 0; i < n; ++i) {
            if (a.hasFontMatrix(int16_t(i)) != b.hasFontMatrix(int16_t(i))) return false;
            a.getFontMatrix(int16_t(i), ma);
            b.getFontMatrix(int16_t(i), mb);
            if (!std::equal(ma, ma + 6, mb)) return false;
        }
    }
    for (int pass = 0; pass < 3; ++pass) {
        for (uint32_t i = 0; i < n; ++i) {
            shared_ptr<TulnOrvo::IPDFArray> a1, a2, b1, b2;
            const uint8_t fd = uint8_t(i);
            if (pass == 0) a.getBlueValues(fd, a1, a2), b.getBlueValues(fd, b1, b2);
            if (pass == 1) a.getOtherBlues(fd, a1, a2), b.getOtherBlues(fd, b1, b2);
            if (pass == 2) a.getStemSnaps(fd, a1, a2), b.getStemSnaps(fd, b1, b2);
            if (!compareNumberArrays(a1, b1) || !compareNumberArrays(a2, b2)) return false;
        }
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t i = 0; i < n; ++i) {
            double x = 0, y = 0;
            const uint8_t fd = uint8_t(i);
            const bool hx = pass == 0 ? a.getStdHW(fd, x) : a.getStdVW(fd, x);
            const bool hy = pass == 0 ? b.getStdHW(fd, y) : b.getStdVW(fd, y);
            // A width missing from both fonts is equal; the values count when both have one.
            if (hx != hy || (hx && x != y)) return false;
        }
    }
    const auto sameSubrs = [](uint32_t na, uint32_t nb, auto&& subrA, auto&& subrB) {
        // Lists may differ in length, because mergeSubroutines() adds the missing tail, but the
        // common part must be the same. Lists of 10 and 14 with equal first ten pass. An empty
        // list against a filled one does not.
        if ((na == 0) != (nb == 0)) return false;
        for (uint32_t i = 0; i < na && i < nb; ++i)
            if (subrA(int32_t(i)) != subrB(int32_t(i))) return false;
        return true;
    };
    if (!sameSubrs(
            a.getNumGlobalSubrs(), b.getNumGlobalSubrs(), [&](int32_t i) { return a.getGlobalSubr(i); },
            [&](int32_t i) { return b.getGlobalSubr(i); }))
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t fd = uint8_t(i);
        if (!sameSubrs(
                a.getNumLocalSubrs(fd), b.getNumLocalSubrs(fd), [&](int32_t k) { return a.getLocalSubr(k, fd); },
                [&](int32_t k) { return b.getLocalSubr(k, fd); }))
            return false;
    }
    // The boxes of the single dictionaries must be equal because mergeFont() widens just the
    // font's own box, which is why that one is not compared.
    if (cid) {
        for (uint32_t i = 0; i < n; ++i) {
            double p[4], q[4];
            a.getFontBBox(int16_t(i), p[0], p[1], p[2], p[3]);
            b.getFontBBox(int16_t(i), q[0], q[1], q[2], q[3]);
            if (!std::equal(p, p + 4, q)) return false;
        }
    }
    return true;
}

// Whatever mergeFont() cannot reconcile has to match here. Nothing is changed, so a refusal leaves
// both fonts usable as they were.
bool COTFFont::fontsAreCompatible(const COTFFont& other) const {
    constexpr const char* fn = "KPL::COTFFont::fontsAreCompatible";
    if (bool(m_cff) != bool(other.m_cff)) return false;
    if (m_isCID != other.m_isCID) return false;
    if (m_isCID && (m_registry != other.m_registry || m_ordering != other.m_ordering ||
                    m_supplement != other.m_supplement))
        return false;
    if (!m_name || !other.m_name || !sameBytes(m_name.get(), other.m_name.get())) return false;
    if (!m_source || !other.m_source) return false;
    if (m_source->isEmbedded() != other.m_source->isEmbedded()) return false;
    // Fonts that are not embedded also need the same CID mapping. Mapping bytes missing from
    // either side, or from both, mean no.
    if (!m_source->isEmbedded()) {
        if (m_source->getCIDMappingValue() != other.m_source->getCIDMappingValue()) return false;
        const CKPLBuffer* a = m_source->getCIDMappingBytes();
        const CKPLBuffer* b = other.m_source->getCIDMappingBytes();
        if (!a || !b || !(*a == *b)) return false;
    }
    if (m_source->getName() != other.m_source->getName()) return false;
    if (bool(m_vorg) != bool(other.m_vorg)) return false;
    if (m_hasVertical != other.m_hasVertical) return false;
    if (bool(m_post) != bool(other.m_post)) return false;
    if (m_post && m_hasGlyphNames != other.m_hasGlyphNames) return false;
    if (m_hasVertical) {
        if (!m_vhea || !other.m_vhea) {
            reportWarningMessage(fn, "Missing vhea table!");
            return false;
        }
        if (m_vhea->version != other.m_vhea->version) return false;
    }
    if (!m_maxp || !other.m_maxp || m_maxp->version != other.m_maxp->version) return false;
    // This works because initFromOpenTypeFont() has set the extents, dates, checksum and loca
    // format to fixed values.
    if (!m_head || !other.m_head || !sameBytes(m_head.get(), other.m_head.get())) return false;
    // Glyph instructions depend on these tables and the merged font has just one set, so both
    // fonts must bring the same.
    Font::TTBlobTable* mine[] = {m_cvt.get(), m_fpgm.get(), m_prep.get()};
    Font::TTBlobTable* theirs[] = {other.m_cvt.get(), other.m_fpgm.get(), other.m_prep.get()};
    for (int i = 0; i < 3; ++i) {
        if (bool(mine[i]) != bool(theirs[i])) return false;
        if (mine[i] && !sameBytes(mine[i], theirs[i])) return false;
    }
    if (m_cff && !cffFontsAreCompatible(other)) return false;
    if (!m_cmap || !other.m_cmap) {
        reportWarningMessage(fn, "Someone is missing a cmap?");
        return false;
    }
    // Only codes in both fonts can conflict. mergeFont() keeps this font's glyph for them, so the
    // other's must look the same.
    for (const auto& [code, theirGlyph] : other.m_cmap->codes) {
        auto it = m_cmap->codes.find(code);
        if (it != m_cmap->codes.end() && !glyphsEqual(other.m_glyphs, it->second, theirGlyph)) return false;
    }
    // Outside Identity a CID has a fixed meaning and cannot be renumbered, so a shared CID needs
    // equal glyphs. Identity clashes are left to the merge.
    if (m_isCID && m_ordering != "Identity") {
        for (const auto& [cid, theirGlyph] : other.m_cidMap) {
            auto it = m_cidMap.find(cid);
            if (it != m_cidMap.end() && !glyphsEqual(other.m_glyphs, it->second, theirGlyph)) return false;
        }
    }
    // Glyph 0 has to be common to both, as the merged font has a single one.
    if (m_glyphCount == 0 || other.m_glyphCount == 0 || !glyphsEqual(other.m_glyphs, 0, 0)) return false;
    // The plain sum is tested first, and the glyphs are compared just when it is too large. 40000
    // and 30000 exceed the limit, but if 10000 differ the result needs at most 50000 and passes;
    // with 26000 it would be 66000 and is refused. Equal glyphs at other ids count as different,
    // so the estimate errs on the high side.
    if (uint64_t(m_glyphCount) + other.m_glyphCount > 65535) {
        uint32_t different = 0;
        for (uint32_t g = 0; g < other.m_glyphs.size() && g < other.m_glyphCount; ++g) {
            if (!other.m_glyphs[g]) continue;
            if (g >= m_glyphCount || !glyphsEqualAt(other.m_glyphs, uint16_t(g), uint16_t(g), 0)) ++different;
        }
        if (uint64_t(m_glyphCount) + different > 65535) return false;
    }
    return true;
}

}  // namespace KPL
