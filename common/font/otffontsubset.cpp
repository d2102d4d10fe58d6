// Subsetting the mergeable font, with and without renumbering, and removing
// TrueType instructions and CFF hints.
#include <algorithm>

#include "kplerror.h"
#include "otffont.h"
#include "pdfobjects.h"

namespace KPL {

namespace {

// Cuts the font down to a wanted set of glyphs and removes hinting data. Both ways of subsetting
// force glyph 0 in and widen the request with closeGlyphSet. One empties unwanted glyphs where
// they stand, so glyph numbers hold; the other clones the kept glyphs into a dense new numbering
// and carries the cmap and substitutions along. Edits to the glyphs are followed by rebuilding the
// indexes and then by markModified, and the paths that find nothing to do return before either.
constexpr const char* kPlace = "common/font/otffont";

[[noreturn]] void fontError(int line) { throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, line); }

}  // namespace

// Adds the glyphs that kept glyphs need in order to draw. Name-keyed CFF fonts follow accents,
// TrueType fonts follow components, and CID-keyed CFF fonts leave the set as it is. Substitution
// targets are not followed, so a caller that wants vertical or half-width forms has to ask for
// them.
void COTFFont::closeGlyphSet(CKPLVector<bool>& keep) const {
    if (m_cff && !m_cff->isCIDFont()) {
        for (uint32_t g = 0; g < keep.size() && g < m_glyphCount; ++g) {
            if (!keep[g]) continue;
            const shared_ptr<COTFGlyph>& glyph = m_glyphs[g];
            if (!glyph || glyph->getGlyphType() != COTFGlyph::eCFF) fontError(__LINE__);
            if (!static_cast<const CCFFGlyph&>(*glyph).accentFlag) continue;
            // An accented glyph may be built from any glyph of the standard encoding.
            for (uint16_t sid = 1; sid <= 149; ++sid) {
                auto it = m_nameMap.find(KPLSysString(CFFData::standardString(sid)));
                if (it != m_nameMap.end()) keep[it->second] = true;
            }
            // One accented glyph is enough: the names added do not depend on which glyph it was,
            // so looking at further glyphs would add nothing.
            return;
        }
        return;
    }
    if (m_cff) return;
    // Repeats until a pass adds nothing, because a component may have a lower number than its user
    // and may itself be composite. If 9 uses 4 and 4 uses 2, the first pass adds 4, the second
    // adds 2 and the third ends the loop. Flags only go from false to true, so cyclic references
    // end too.
    for (bool changed = true; changed;) {
        changed = false;
        for (uint32_t g = 0; g < keep.size(); ++g) {
            if (!keep[g]) continue;
            if (g >= m_glyphs.size() || !m_glyphs[g] || m_glyphs[g]->getGlyphType() != COTFGlyph::eTrueType)
                fontError(__LINE__);
            for (uint16_t c : static_cast<const CTTFGlyph&>(*m_glyphs[g]).components) {
                if (!keep[c]) {
                    keep[c] = true;
                    changed = true;
                }
            }
        }
    }
}

void COTFFont::removeUnkeptCmapEntries(uint32_t last, const std::vector<bool>& kept) {
    for (auto it = m_cmap->codes.begin(); it != m_cmap->codes.end();) {
        // The size test must come before kept is indexed. Erasing yields the next entry, so the
        // iterator advances only in the other branch.
        if (it->second > last || it->second >= kept.size() || !kept[it->second])
            it = m_cmap->codes.erase(it);
        else
            ++it;
    }
}

// Subsets without renumbering: the tail after the last kept glyph is cut off and the gaps before
// it are emptied. With 10 glyphs and 0, 3 and 5 kept, the count becomes 6 and glyphs 1, 2 and 4
// are emptied. Advances and bearings of emptied glyphs are not touched.
void COTFFont::subsetGlyphs(const CKPLVector<bool>& wanted) {
    CKPLVector<bool> keep = wanted;
    keep[0] = true;
    closeGlyphSet(keep);
    uint32_t last = 0;
    for (uint32_t g = 0; g < keep.size(); ++g)
        if (keep[g]) last = g;
    bool changed = false;
    if (m_glyphCount > last + 1) {
        m_glyphs.resize(last + 1);
        m_glyphCount = last + 1;
        changed = true;
    }
    for (uint32_t j = 0; j <= last && j < m_glyphCount; ++j) {
        if (keep[j]) continue;
        const shared_ptr<COTFGlyph>& glyph = m_glyphs[j];
        if (!glyph) fontError(__LINE__);
        bool touched = false;
        if (glyph->getGlyphType() == COTFGlyph::eTrueType) {
            auto* tt = static_cast<CTTFGlyph*>(glyph.get());
            if (!tt->isEmpty()) {
                // The component list goes with the outline; otherwise an emptied glyph would still
                // refer to other glyphs.
                tt->data.clear();
                tt->isComposite = false;
                tt->components.clear();
                touched = true;
            }
            shared_ptr<TulnOrvo::IPDFName> name = tt->getGlyphName();
            if (name && name->getStringRef() != ".notdef") {
                tt->setGlyphName(makeName(".notdef"));
                touched = true;
            }
        } else if (!glyph->isEmpty()) {
            // A CFF glyph is left with a one-byte charstring, not with no bytes at all.
            glyph->data.assign(1, 14);
            touched = true;
        }
        if (touched) {
            glyph->computeHash();
            changed = true;
        }
    }
    if (!changed) return;
    std::vector<bool> kept(keep.size());
    for (uint32_t g = 0; g < keep.size(); ++g) kept[g] = keep[g];
    removeUnkeptCmapEntries(last, kept);
    rebuildIndexes();
    rebuildNameAndCIDMaps();
    markModified();
}

// Subsets with renumbering and returns the old-to-new numbers in map, whose former content is
// lost. Kept glyphs are numbered in ascending order: 0, 3 and 7 become 0, 1 and 2. The font's own
// members stay unchanged until all clones are ready, so an error before then leaves the glyphs as
// they were.
void COTFFont::subsetAndRenumberGlyphs(const CKPLVector<bool>& wanted, GlyphMap& map) {
    map.clear();
    CKPLVector<bool> keep = wanted;
    keep[0] = true;
    closeGlyphSet(keep);
    map[0] = 0;
    uint16_t next = 1;
    for (uint32_t i = 1; i < keep.size(); ++i)
        if (keep[i]) map[uint16_t(i)] = next++;
    Glyphs glyphs(map.size());
    for (const auto& [old, fresh] : map) {
        if (old >= m_glyphCount || !m_glyphs[old]) fontError(__LINE__);
        // Works on a clone, since rewriting components in the shared glyph would also change it
        // for other holders.
        shared_ptr<COTFGlyph> clone = m_glyphs[old]->clone();
        if (clone->getGlyphType() == COTFGlyph::eTrueType) {
            for (uint16_t& c : static_cast<CTTFGlyph*>(clone.get())->components) {
                auto it = map.find(c);
                if (it == map.end()) fontError(__LINE__);
                c = it->second;
            }
        }
        glyphs[fresh] = clone;
    }
    m_glyphs = std::move(glyphs);
    m_glyphCount = uint32_t(m_glyphs.size());
    for (auto it = m_cmap->codes.begin(); it != m_cmap->codes.end();) {
        auto m = map.find(it->second);
        if (m == map.end()) {
            it = m_cmap->codes.erase(it);
        } else {
            it->second = m->second;
            ++it;
        }
    }
    remapSubstitutions(m_vertical, map);
    remapSubstitutions(m_halfWidth, map);
    rebuildIndexes();
    rebuildNameAndCIDMaps();
    markModified();
}

// Rewrites both ends of each pair and drops a pair if either glyph is gone. With 3 becoming 1 and
// 7 becoming 2, the pair 3 to 7 turns into 1 to 2. A separate result is needed because old and new
// numbers overlap.
void COTFFont::remapSubstitutions(Substitutions& substitutions, const GlyphMap& map) {
    Substitutions result;
    for (const auto& [from, to] : substitutions) {
        auto a = map.find(from), b = map.find(to);
        if (a != map.end() && b != map.end()) result[a->second] = b->second;
    }
    substitutions = std::move(result);
}

// A null list means all glyphs, while an empty list changes nothing. Numbers beyond the glyph
// count are ignored, and the flags make a repeated number count once.
void COTFFont::stripInstructions(const std::vector<uint16_t>* list) {
    if (m_glyphCount == 0) return;
    std::vector<bool> listed;
    if (list) {
        listed.assign(m_glyphCount, false);
        for (uint16_t g : *list)
            if (g < m_glyphCount) listed[g] = true;
    }
    uint32_t counted = 0;
    for (uint32_t i = 0; i < m_glyphCount && i < m_glyphs.size(); ++i) {
        if (list && !listed[i]) continue;
        const shared_ptr<COTFGlyph>& glyph = m_glyphs[i];
        if (!glyph || glyph->getGlyphType() != COTFGlyph::eTrueType) continue;
        glyph->stripInstructions();
        glyph->computeHash();
        ++counted;
    }
    if (counted == 0) return;
    rebuildIndexes();
    // Glyph programs can call functions from fpgm and read values from cvt, so these shared tables
    // may go only when no glyph was passed over. A single missing or unlisted glyph keeps them.
    if (counted == m_glyphCount) {
        m_cvt.reset();
        m_prep.reset();
        m_fpgm.reset();
        if (m_maxp) m_maxp->maxSizeOfInstructions = 0;
    }
    markModified();
}

void COTFFont::stripHints() {
    if (!m_cff) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    // All charstrings are rewritten before the subrs are removed, since a charstring may still
    // call them until then.
    for (uint32_t i = 0; i < m_glyphCount && i < m_glyphs.size(); ++i) {
        const shared_ptr<COTFGlyph>& glyph = m_glyphs[i];
        if (!glyph) continue;
        uint8_t fd = 0;
        if (glyph->getGlyphType() == COTFGlyph::eCIDCFF)
            fd = static_cast<CCFFCIDGlyph*>(glyph.get())->fdIndex;
        else if (glyph->getGlyphType() != COTFGlyph::eCFF)
            fontError(__LINE__);
        const std::string bytes = m_cff->makeHintFreeCharString(
            std::string_view(reinterpret_cast<const char*>(glyph->data.data()), glyph->data.size()), fd);
        glyph->data.assign(bytes.begin(), bytes.end());
        // The accent flag is derived from the charstring bytes and closeGlyphSet relies on it, so
        // it is worked out again from the new bytes.
        if (glyph->getGlyphType() == COTFGlyph::eCFF)
            static_cast<CCFFGlyph*>(glyph.get())->accentFlag =
                CCFFGlyph::charStringHasAccent(glyph->data.data(), uint32_t(glyph->data.size())) ? 1 : 0;
        glyph->computeHash();
    }
    // Every charstring now stands alone: the subrs and hint values go.
    m_cff->removeAllSubrs();
    // The width entries of the private dictionary are not in this list, because charstring widths
    // are read relative to them.
    static constexpr const char* kHintKeys[] = {"BlueValues", "OtherBlues", "FamilyBlues", "FamilyOtherBlues",
                                                "BlueScale",  "BlueShift",  "BlueFuzz",    "StdHW",
                                                "StdVW",      "StemSnapH",  "StemSnapV",   "ForceBold"};
    const uint32_t fds = m_cff->isCIDFont() ? m_cff->getNumFontDicts() : 1;
    for (uint32_t d = 0; d < fds; ++d)
        if (CCFFDict* priv = m_cff->getPrivateDict(uint8_t(d)))
            for (const char* key : kHintKeys) priv->remove(key);
    rebuildIndexes();
    markModified();
}

}  // namespace KPL
