// Glyph additions, renaming and the CID and CFF conversions of the mergeable font.
#include <algorithm>

#include "glyphnames.h"
#include "kplerror.h"
#include "kplnumbers.h"
#include "otffont.h"
#include "pdfobjects.h"

namespace KPL {

namespace {

// The same place text as in otffont.cpp, so a reported line number alone does not tell which of
// the two files raised the error.
constexpr const char* kPlace = "common/font/otffont";

[[noreturn]] void fontError(int line) { throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, line); }
[[noreturn]] void general(const char* message, int line) {
    throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, line, message);
}

constexpr const char* kTooMany = "Internal Error: Attempting to add an empty glyph to a font that has too many glyphs";

}  // namespace

// Accepts only a TrueType font without glyph names or CIDs, because the new glyph gets neither.
// The returned ID is the old glyph count, so existing IDs stay valid.
uint16_t COTFFont::addEmptyTrueTypeGlyph() {
    if (m_cff || m_hasGlyphNames || m_isCID || !m_cidMap.empty()) fontError(__LINE__);
    // The highest ID handed out is 65534, which leaves a count of 65535, the largest that fits the
    // 16-bit glyph count.
    if (m_glyphCount >= 65535) general(kTooMany, __LINE__);
    markModified();
    shared_ptr<CTTFGlyph> glyph = makeObject<CTTFGlyph>();
    glyph->hasVertical = m_hasVertical;
    glyph->computeHash();
    const uint16_t id = uint16_t(m_glyphCount);
    appendGlyph(glyph);
    return id;
}

// Serves fonts with glyph names, both CFF and TrueType. The name must be new, since m_nameMap
// holds one glyph ID per name.
uint16_t COTFFont::addEmptyGlyph(const shared_ptr<TulnOrvo::IPDFName>& name) {
    if (!m_hasGlyphNames) fontError(__LINE__);
    if (!name) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (m_nameMap.count(name->getStringRef()))
        general("Internal Error: Attempting to add an empty glyph to a font that already has that glyph", __LINE__);
    if (m_glyphCount >= 65534) general(kTooMany, __LINE__);
    markModified();
    shared_ptr<COTFGlyph> glyph;
    if (m_cff) {
        shared_ptr<CCFFGlyph> cff = makeObject<CCFFGlyph>();
        // Byte 14 is the Type 2 endchar operator, the shortest complete charstring. The TrueType
        // branch needs no such byte: an empty glyph there simply has no outline data.
        cff->data.assign(1, 14);
        cff->setGlyphName(name);
        glyph = cff;
    } else {
        shared_ptr<CTTFGlyph> tt = makeObject<CTTFGlyph>();
        tt->setGlyphName(name);
        glyph = tt;
    }
    glyph->hasVertical = m_hasVertical;
    // The hash is taken once the fields are set and before the glyph is appended, as the glyph
    // indexes are kept by hash.
    glyph->computeHash();
    const uint16_t id = uint16_t(m_glyphCount);
    appendGlyph(glyph);
    return id;
}

// Appends a renamed clone of an existing glyph and returns its ID. Both names are checked before
// the font is marked as modified, so a wrong name leaves it unchanged.
uint16_t COTFFont::addGlyph(const shared_ptr<TulnOrvo::IPDFName>& existing,
                            const shared_ptr<TulnOrvo::IPDFName>& newName) {
    if (!m_hasGlyphNames) fontError(__LINE__);
    if (!existing || !newName) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (m_nameMap.count(newName->getStringRef()))
        general("Internal Error: Attempting to add a duplicate glyph to a font that already has that glyph", __LINE__);
    if (m_glyphCount >= 65534) general(kTooMany, __LINE__);
    auto it = m_nameMap.find(existing->getStringRef());
    if (it == m_nameMap.end()) general("Internal Error: Attempting tot duplicate a glyph that does not exist", __LINE__);
    markModified();
    // This reference points into m_glyphs, which may be reallocated when it grows. It must not be
    // used after appendGlyph.
    const shared_ptr<COTFGlyph>& original = m_glyphs[it->second];
    if (!original) general("Internal Error: Unexpected null glyph encountered", __LINE__);
    shared_ptr<COTFGlyph> copy = original->clone();
    copy->setGlyphName(newName);
    copy->computeHash();
    const uint16_t id = uint16_t(m_glyphCount);
    appendGlyph(copy);
    return id;
}

// Gives each CID that shares a glyph with an earlier CID a clone of its own, and writes the new ID
// back into v. With 10 glyphs and v = {0, 5, 5}, CID 1 keeps glyph 5, CID 2 gets glyph 10, and v
// becomes {0, 5, 10}. Returns true if at least one clone was added.
bool COTFFont::remapCIDs(CKPLVector<uint16_t>& v) {
    if (!m_isCID) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    std::vector<bool> seen(65536, false);
    bool added = false;
    for (uint32_t cid = 0; cid < v.size() && cid <= 0xFFFF; ++cid) {
        const uint16_t g = v[cid];
        if (!seen[g]) {
            seen[g] = true;
            // The first CID that uses a glyph keeps it, and the font must already map that CID to
            // that glyph. A mismatch means v was not made for the present state of the font.
            auto it = m_cidMap.find(uint16_t(cid));
            if (it == m_cidMap.end() || it->second != g)
                general("Internal Error: Adjusting font to remap CIDs, but the font status does not match expectations",
                        __LINE__);
            continue;
        }
        if (g >= m_glyphs.size() || !m_glyphs[g]) continue;
        // When the font is full, the remaining entries of v keep the glyphs they share.
        if (m_glyphCount >= 65534) break;
        markModified();
        shared_ptr<COTFGlyph> copy = m_glyphs[g]->clone();
        copy->setCID(uint16_t(cid));
        copy->computeHash();
        const uint16_t id = uint16_t(m_glyphCount);
        appendGlyph(copy);
        v[cid] = id;
        m_cidMap[uint16_t(cid)] = id;
        // Marks the clone as taken, so a later entry of v that names this ID is treated as a
        // repeat.
        seen[id] = true;
        added = true;
    }
    return added;
}

// Makes codes that share a glyph point to separate glyphs, so that each can bear a name of its
// own. If two codes map to glyph 3, the first one visited keeps it and the other gets a clone,
// named after its code when the font has glyph names. A font without shared glyphs is not marked
// as modified.
void COTFFont::inventGlyphNames() {
    if (!m_cmap) general("No cmap present?", __LINE__);
    std::vector<bool> seen(65536, false);
    for (auto& [code, glyph] : m_cmap->codes) {
        if (!seen[glyph]) {
            seen[glyph] = true;
            continue;
        }
        if (glyph >= m_glyphs.size() || !m_glyphs[glyph]) continue;
        // A full font ends the work early without an error; the codes not yet visited may still
        // share glyphs.
        if (m_glyphCount >= 65534) return;
        markModified();
        shared_ptr<COTFGlyph> copy = m_glyphs[glyph]->clone();
        if (m_hasGlyphNames) {
            KPLSysString name;
            if (!unicodeToGlyphName(code, name, false)) general("Failed to invent glyph name for unicode code point", __LINE__);
            if (m_nameMap.count(name)) {
                bool found = false;
                // A taken name gets the first free suffix: if "A" and "A.alt0" exist, the clone
                // becomes "A.alt1".
                for (uint32_t i = 0; i <= 65534 && !found; ++i) {
                    char suffix[24];
                    kplSnprintf(suffix, sizeof suffix, ".alt%u", i);
                    if (!m_nameMap.count(name + suffix)) {
                        name += suffix;
                        found = true;
                    }
                }
                if (!found) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
            }
            copy->setGlyphName(makeName(name));
        }
        copy->computeHash();
        const uint16_t id = uint16_t(m_glyphCount);
        appendGlyph(copy);
        // The loop variable is a reference into the cmap, so this assignment redirects the code to
        // the clone.
        glyph = id;
        seen[id] = true;
    }
}

// Moves the outline of glyph 0 to a new glyph at the end and returns that glyph's ID. Codes that
// map to glyph 0 are not redirected here.
uint16_t COTFFont::cloneNotdefGlyph() {
    if (m_glyphCount == 0 || m_glyphs.empty() || !m_glyphs[0]) general("No notdef glyph!", __LINE__);
    if (m_glyphCount >= 65535) general("Too many glyphs in font!", __LINE__);
    const uint16_t r = uint16_t(m_glyphCount);
    shared_ptr<COTFGlyph> copy = m_glyphs[0]->clone();
    if (!copy) general("Failed to clone glyph!", __LINE__);
    if (m_glyphs[0]->getGlyphName()) {
        bool named = false;
        // One more candidate is tried than there are names in use, so at least one must be free:
        // with 3 names, nd0 to nd3 cannot all be taken.
        for (uint32_t i = 0; i < m_nameMap.size() + 1 && !named; ++i) {
            char name[24];
            kplSnprintf(name, sizeof name, "nd%u", i);
            if (!m_nameMap.count(name)) {
                copy->setGlyphName(makeName(name));
                named = true;
            }
        }
        if (!named) general("Failed to create glyph name!", __LINE__);
    }
    // A negative CID means that the glyph has none. Otherwise the copy needs an unused one, as CID
    // 0 stays with glyph 0.
    if (m_glyphs[0]->getCID() >= 0) copy->setCID(allocateFreeCID());
    copy->computeHash();
    // The new glyph takes the outline; glyph 0 keeps its name and CID, emptied.
    ++m_glyphCount;
    if (m_glyphs.size() < m_glyphCount) m_glyphs.resize(m_glyphCount);
    m_glyphs[r] = copy;
    if (shared_ptr<TulnOrvo::IPDFName> name = copy->getGlyphName()) m_nameMap[name->getStringRef()] = r;
    if (copy->getCID() >= 0) m_cidMap[uint16_t(copy->getCID())] = r;
    // The outline is cleared on a fresh clone, so other holders of the old glyph object see no
    // change.
    shared_ptr<COTFGlyph> notdef = m_glyphs[0]->clone();
    notdef->data.clear();
    if (notdef->getGlyphType() == COTFGlyph::eTrueType) {
        static_cast<CTTFGlyph*>(notdef.get())->isComposite = false;
        static_cast<CTTFGlyph*>(notdef.get())->components.clear();
    }
    notdef->computeHash();
    m_glyphs[0] = notdef;
    // Glyph 0 has been replaced by an object with another hash, so index entries made for the old
    // one no longer fit.
    rebuildIndexes();
    markModified();
    return r;
}

void COTFFont::setFontName(const KPLSysString& name) {
    if (m_cff) m_cff->setFontName(TulnOrvo::IPDFString::create(std::string_view(name.data(), name.size()), false, false));
    auto table = std::make_unique<Font::TTNameTable>();
    const struct {
        uint16_t id;
        KPLSysString text;
    } entries[] = {{1, name}, {2, "Regular"}, {3, name}, {4, name}, {5, "Version 1.00"}, {6, name}};
    for (const auto& e : entries) {
        Font::TTNameTable::Record windows;
        windows.platformID = 3, windows.encodingID = 1, windows.languageID = 0x409, windows.nameID = e.id;
        // Windows name records hold big-endian UTF-16, so each byte of the text gets a zero byte
        // in front: "A" becomes 00 41. The Mac record takes the bytes as they are.
        for (char c : e.text) {
            windows.text.push_back(0);
            windows.text.push_back(uint8_t(c));
        }
        Font::TTNameTable::Record mac;
        mac.platformID = 1, mac.encodingID = 0, mac.languageID = 0, mac.nameID = e.id;
        mac.text.assign(e.text.begin(), e.text.end());
        table->records.push_back(std::move(windows));
        table->records.push_back(std::move(mac));
    }
    if (!table->pack(0)) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    // The old table is given up only after the new one has been packed.
    m_name = std::move(table);
    markModified();
}

// The value of last is inclusive, so glyph 0 always remains. The name and CID maps are left empty,
// and the caller has to fill the one its kind of font uses.
void COTFFont::keepGlyphsUpTo(uint32_t last, const std::vector<bool>& kept) {
    removeUnkeptCmapEntries(last, kept);
    m_glyphs.resize(last + 1);
    m_glyphCount = last + 1;
    rebuildIndexes();
    m_nameMap.clear();
    m_cidMap.clear();
}

// Keeps glyph 0 and the glyphs of font DICT d, and turns the others into empty placeholders so
// that IDs do not shift. With font DICTs 0, 1, 2, 1, 2, 2 and d = 1, glyphs 0, 1 and 3 are kept, 2
// becomes a placeholder, and 4 and 5 are cut off.
void COTFFont::convertToNameKeyedCFF(uint8_t d) {
    if (!m_cff) fontError(__LINE__);
    m_cff->convertToNameKeyed(d);
    m_cff->clearGlyphs();
    uint32_t last = 0;
    std::vector<bool> kept(m_glyphCount, false);
    for (uint32_t i = 0; i < m_glyphCount; ++i) {
        const shared_ptr<COTFGlyph>& old = m_glyphs[i];
        if (!old || old->getGlyphType() != COTFGlyph::eCIDCFF) fontError(__LINE__);
        const auto& cid = static_cast<const CCFFCIDGlyph&>(*old);
        shared_ptr<CCFFGlyph> glyph = makeObject<CCFFGlyph>();
        glyph->hasVertical = cid.hasVertical;
        if (i == 0 || cid.fdIndex == d) {
            char name[24];
            kplSnprintf(name, sizeof name, "gid%u", i);
            glyph->setGlyphName(makeName(i == 0 ? ".notdef" : name));
            glyph->setCharString(cid.data.data(), uint32_t(cid.data.size()));
            glyph->advance = cid.advance;
            glyph->leftSideBearing = cid.leftSideBearing;
            glyph->advanceHeight = cid.advanceHeight;
            glyph->topSideBearing = cid.topSideBearing;
            glyph->vertOriginY = cid.vertOriginY;
            kept[i] = true;
            last = i;
        } else {
            glyph->setGlyphName(makeName(".notdef"));
            const uint8_t endchar = 14;
            glyph->setCharString(&endchar, 1);
        }
        glyph->computeHash();
        // Overwriting the entry may destroy the old glyph, so old and cid must not be read for its
        // former fields after this.
        m_glyphs[i] = glyph;
    }
    keepGlyphsUpTo(last, kept);
    for (uint32_t g = 0; g < m_glyphCount; ++g)
        if (shared_ptr<TulnOrvo::IPDFName> name = m_glyphs[g]->getGlyphName()) m_nameMap[name->getStringRef()] = uint16_t(g);
    m_isCID = false;
    m_hasGlyphNames = true;
    m_registry.clear();
    m_ordering.clear();
    m_supplement = -1;
    markModified();
}

// No glyph is dropped or moved, so glyph IDs and cmap entries stay valid. Only the glyph objects,
// the lookup maps and the font's CID state change.
void COTFFont::convertToCIDKeyedCFF(const std::string& registry, const std::string& ordering, int32_t supplement) {
    if (!m_cff || m_cff->isCIDFont()) fontError(__LINE__);
    m_cff->convertToCIDKeyed(registry, ordering, supplement);
    m_cff->clearGlyphs();
    const bool identity = ordering == "Identity";
    for (uint32_t i = 0; i < m_glyphCount; ++i) {
        const shared_ptr<COTFGlyph>& old = m_glyphs[i];
        if (!old || old->getGlyphType() != COTFGlyph::eCFF) fontError(__LINE__);
        shared_ptr<CCFFCIDGlyph> glyph = makeObject<CCFFCIDGlyph>();
        glyph->data = old->data;
        glyph->advance = old->advance;
        glyph->leftSideBearing = old->leftSideBearing;
        glyph->hasVertical = old->hasVertical;
        glyph->advanceHeight = old->advanceHeight;
        glyph->topSideBearing = old->topSideBearing;
        // The vertical origin is read through the CFF glyph class; the type check above makes this
        // cast valid.
        glyph->vertOriginY = static_cast<const CCFFGlyph&>(*old).vertOriginY;
        glyph->cid = uint16_t(i);
        glyph->fdIndex = 0;
        glyph->identityOrdering = identity;
        glyph->computeHash();
        m_glyphs[i] = glyph;
    }
    m_isCID = true;
    m_hasGlyphNames = false;
    m_registry = registry;
    m_ordering = ordering;
    m_supplement = supplement;
    // A version 3 post table carries no glyph names, which matches a font now keyed by CID.
    if (m_post) m_post->version = Font::TTPostTable::kVersion3;
    rebuildIndexes();
    rebuildNameAndCIDMaps();
    markModified();
}

// Reduces a CID-keyed font to font DICT d while it stays CID-keyed. Glyph 0 is kept whatever its
// font DICT, and trailing glyphs of other DICTs are cut off.
void COTFFont::rebuildCIDGlyphs(uint8_t d) {
    if (!m_cff) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    m_cff->keepOnlyFontDict(d);
    m_cff->clearGlyphs();
    uint32_t last = 0;
    std::vector<bool> kept(m_glyphCount, false);
    for (uint32_t i = 0; i < m_glyphCount; ++i) {
        const shared_ptr<COTFGlyph>& old = m_glyphs[i];
        if (!old || old->getGlyphType() != COTFGlyph::eCIDCFF) fontError(__LINE__);
        const auto& cid = static_cast<const CCFFCIDGlyph&>(*old);
        if (i == 0 || cid.fdIndex == d) {
            shared_ptr<COTFGlyph> copy = old->clone();
            // One font DICT is left, so its index is 0 whatever d was.
            static_cast<CCFFCIDGlyph*>(copy.get())->fdIndex = 0;
            copy->computeHash();
            m_glyphs[i] = copy;
            kept[i] = true;
            last = i;
            continue;
        }
        shared_ptr<CCFFCIDGlyph> glyph = makeObject<CCFFCIDGlyph>();
        glyph->data.assign(1, 14);
        glyph->fdIndex = 0;
        glyph->identityOrdering = cid.identityOrdering;
        // The placeholder keeps its CID, so that CID still leads to the same glyph ID, now with an
        // empty outline.
        glyph->cid = cid.cid;
        glyph->hasVertical = cid.hasVertical;
        glyph->computeHash();
        m_glyphs[i] = glyph;
    }
    keepGlyphsUpTo(last, kept);
    for (uint32_t g = 0; g < m_glyphCount; ++g) {
        if (!m_glyphs[g] || m_glyphs[g]->getGlyphType() != COTFGlyph::eCIDCFF) fontError(__LINE__);
        m_cidMap[uint16_t(m_glyphs[g]->getCID())] = uint16_t(g);
    }
    markModified();
}

// Adds to out without clearing it. Null glyphs and glyphs of another type get no entry.
void COTFFont::getGlyphFontDicts(std::map<uint16_t, uint8_t>& out) const {
    if (!isCIDKeyedCFF()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    for (uint32_t g = 0; g < m_glyphCount && g < m_glyphs.size(); ++g)
        if (m_glyphs[g] && m_glyphs[g]->getGlyphType() == COTFGlyph::eCIDCFF)
            out[uint16_t(g)] = static_cast<const CCFFCIDGlyph&>(*m_glyphs[g]).fdIndex;
}

// Normalises the font matrix of the CFF program and reports in m the transform that results. When
// nothing had to change, m is the identity and the result is false.
bool COTFFont::sanitiseCFF(double m[6]) {
    if (!m_cff) general("Attempting to sanitise a CFF font where the font is not CFF", __LINE__);
    const double identity[6] = {1, 0, 0, 1, 0, 0};
    std::copy(identity, identity + 6, m);
    double f[6];
    // The matrix is read before the next call, which may rewrite it; m is derived from these old
    // values.
    m_cff->getFontMatrix(-1, f);
    const bool changed = m_cff->isCIDFont() ? m_cff->pushFontMatrixToFontDicts() : m_cff->sanitiseTopDict(true);
    if (!changed) return false;
    if (!m_head) fontError(__LINE__);
    m_head->unitsPerEm = 1000;
    // The scale is relative to the new em of 1000 units. A font with 2000 units per em has f[0] =
    // 0.0005, which gives m[0] = 0.5; the usual 0.001 gives 1.
    m[0] = 1000 * f[0];
    m[1] = -1000 * f[1];
    m[2] = -1000 * f[2];
    m[3] = 1000 * f[3];
    m[4] = f[4];
    m[5] = -f[5];
    markModified();
    return true;
}

}  // namespace KPL
