// The CFF CID splitter: CID-keyed CFF fonts split per font dictionary, their
// runs cut into runs per part font.
#include "cffcidsplitter.h"

#include <map>
#include <utility>
#include <vector>

#include "domclassids.h"
#include "fontlibrary.h"
#include "glyphsclusters.h"
#include "kplerror.h"
#include "otffont.h"
#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

constexpr const char* kPlace = "transforms\\cffcidsplitter";
constexpr const char* kHookName = "TulnOrvo::CCFFCIDSplitterTransform::transformGlyphs";
// Font dictionary indices are bytes.
constexpr uint32_t kMaxFontDicts = 256;

// The default argument is evaluated where fail is called, so the error carries the line of the
// failing check and not that of this helper.
[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }
[[noreturn]] void fail(int code, std::string_view text, int line = __builtin_LINE()) {
    transformFail(code, kPlace, line, text);
}

using Matrix = CTransformMatrix<double>;
using Runs = std::vector<std::pair<shared_ptr<IGlyphsClusters>, uint32_t>>;

// The base class transforms a run first; if the font of the result is a CID-keyed CFF font, the
// run is then replaced by a group holding one run per stretch of glyphs from the same font
// dictionary. getSplitFontInfo supplies the part fonts and the glyph map, addCluster and
// addMultiGlyphCluster cut the clusters by dictionary, and transformGlyphs places the pieces.
// transformCharPathGroup dissolves those groups again, because a char path group may hold glyph
// runs only.
class CCFFCIDSplitterTransform : public CTransformCommon<ICFFCIDSplitterTransform> {
    using Base = CTransformCommon<ICFFCIDSplitterTransform>;

public:
    // parts is indexed by font dictionary number, so a value found in glyphDicts selects its part
    // font directly. Both must therefore keep the numbering of the original font.
    struct CSplitFontInfo {
        shared_ptr<IDOMFontOpenType> font;
        std::vector<shared_ptr<IDOMFontOpenType>> parts;
        std::map<uint16_t, uint32_t> glyphDicts;
    };

    void setUp(const shared_ptr<ITulnOrvo>& sdk, const shared_ptr<IAbort>& abort) {
        if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
        Base::init(shared_ptr<ISession>(sdk.get()), abort);
        // Apart from what the base walk does, the split depends on the run and its font only;
        // state is passed on but not read here, so no part of it is declared as a dependency.
        stateInCacheKey = false;
        dependsOnClip = dependsOnGroupColorSpace = dependsOnRenderingIntent = dependsOnScale = false;
        dependsOnTranslation = dependsOnBrushUsage = dependsOnEdgeMode = dependsOnUncolouredPattern = false;
        identitySeed = transformIdentitySeed("ICFFCIDSplitterTransform");
        updateIdentityHash();
        shared_ptr<IKPLObject> shared;
        if (classFactory) classFactory->getSharedInstance(shared, IFontLibrary::classID);
        // If no class factory is set or it gives no font library, the pointer is null and set-up
        // fails here, so the later uses of m_fontLibrary need no check.
        m_fontLibrary = objectCast<IFontLibrary>(std::move(shared));
        if (!m_fontLibrary) fail(KPL_ERR_UNDEFINED);
    }

    void transformGlyphs(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMGlyphs>& glyphs, bool* changed,
                         const CTransformState& state) override;
    void transformCharPathGroup(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMCharPathGroup>& group, bool* changed,
                                bool walkChildren, const CTransformState& state) override;

private:
    // Null means that the run stays as it is. Otherwise the result belongs to m_cache and stays
    // valid while the transform lives, since entries are not removed.
    const CSplitFontInfo* getSplitFontInfo(const shared_ptr<IDOMFont>& font);
    shared_ptr<IDOMGroup> wrapGlyphs(shared_ptr<IDOMGlyphs>& run);
    // A glyph that the font's map does not know is an error; no default dictionary is assumed.
    uint32_t getFontDictIndex(const CSplitFontInfo& info, uint16_t glyph) const {
        const auto found = info.glyphDicts.find(glyph);
        if (found == info.glyphDicts.end()) fail(KPL_ERR_UNDEFINED);
        return found->second;
    }
    // Only the last run is ever extended, which keeps the clusters in drawing order. Dictionaries
    // 0, 0, 1, 0 give three runs: two clusters for 0, one for 1, and a new run for the last 0.
    void addCluster(Runs& runs, const CSplitFontInfo& info, const CGlyphsCluster& cluster, uint16_t glyph) const {
        const uint32_t dict = getFontDictIndex(info, glyph);
        if (runs.empty() || runs.back().second != dict) {
            shared_ptr<IGlyphsClusters> list;
            IGlyphsClusters::create(list);
            if (!list) fail(KPL_ERR_UNDEFINED);
            runs.emplace_back(list, dict);
        }
        runs.back().first->appendCluster(cluster);
    }
    void addMultiGlyphCluster(Runs& runs, const CSplitFontInfo& info, const CGlyphsCluster& cluster) const;

    shared_ptr<IFontLibrary> m_fontLibrary;
    // An empty entry: the font is not split.
    std::map<uint64_t, std::unique_ptr<CSplitFontInfo>> m_cache;
};

const CCFFCIDSplitterTransform::CSplitFontInfo* CCFFCIDSplitterTransform::getSplitFontInfo(
    const shared_ptr<IDOMFont>& anyFont) {
    shared_ptr<IDOMFontOpenType> font = objectCast<IDOMFontOpenType>(anyFont);
    if (!font) return nullptr;
    uint64_t hash = 0;
    if (!font->computeHash(hash)) fail(KPL_ERR_UNDEFINED);
    const auto found = m_cache.find(hash);
    if (found != m_cache.end()) return found->second.get();
    // The empty entry is made before the checks, so each return of null below is remembered and
    // the font is not opened again for the next run. Fonts are told apart by hash, so equal fonts
    // held in different objects share an entry.
    std::unique_ptr<CSplitFontInfo>& entry = m_cache[hash];
    if (font->getFontFormat() != eFontFormatCFF) return nullptr;

    shared_ptr<COTFFont> first;
    try {
        first = COTFFont::create(session, font, false, 0);
    } catch (const IKPLError& e) {
        // A font that cannot be opened is kept whole, and only a panic is passed on to the caller.
        if (e.getErrorCode() == KPL_ERR_PANIC) throw;
        return nullptr;
    }
    if (!first->isCIDKeyedCFF()) return nullptr;
    const uint32_t count = first->getNumFontDicts();
    // The upper limit also keeps the cast to uint8_t in the loop below exact: with 256
    // dictionaries the last index is 255.
    if (count == 0 || count > kMaxFontDicts) return nullptr;

    auto info = std::make_unique<CSplitFontInfo>();
    info->font = font;
    std::map<uint16_t, uint8_t> dicts;
    // The map is read before the rebuild, because this same object is then turned into part 0.
    first->getGlyphFontDicts(dicts);
    for (const auto& [glyph, dict] : dicts) info->glyphDicts[glyph] = dict;
    first->rebuildCIDGlyphs(0);
    // Only a font with a single dictionary may become name-keyed, and only if its code page ranges
    // are exactly 1 and 0.
    if (count == 1) {
        uint32_t range1 = 0, range2 = 0;
        first->getCodePageRanges(range1, range2);
        if (range1 == 1 && range2 == 0) first->convertToNameKeyedCFF(0);
    }
    info->parts.push_back(first->getFont());
    first->finalise();
    // Part 0 is already in the list, so a font with three dictionaries adds parts 1 and 2 here.
    // Each part starts from a new copy of the original font, as a rebuilt copy serves one
    // dictionary only.
    for (uint32_t i = 1; i < count; ++i) {
        shared_ptr<COTFFont> part = COTFFont::create(session, font, false, 0);
        part->rebuildCIDGlyphs(uint8_t(i));
        info->parts.push_back(part->getFont());
        part->finalise();
    }
    // The entry is filled only after the last part is made, so a lookup cannot return an
    // incomplete list of parts.
    entry = std::move(info);
    return entry.get();
}

shared_ptr<IDOMGroup> CCFFCIDSplitterTransform::wrapGlyphs(shared_ptr<IDOMGlyphs>& run) {
    return wrapGlyphRunInGroup(run, classFactory, kPlace);
}

// A cluster stays whole if its glyphs share one dictionary. Glyphs from 2 and 2 make one cluster
// in a run for 2; glyphs from 2 and 5 make two clusters, in a run for 2 and a run for 5. Each
// glyph must have an index, as characters are not looked up here.
void CCFFCIDSplitterTransform::addMultiGlyphCluster(Runs& runs, const CSplitFontInfo& info,
                                                    const CGlyphsCluster& cluster) const {
    uint32_t dict = 0;
    bool mixed = false;
    for (uint32_t i = 0; i < cluster.glyphs.size(); ++i) {
        const CIndicesGlyph& g = cluster.glyphs[i];
        if (!g.hasIndex) fail(KPL_ERR_UNDEFINED);
        const uint32_t d = getFontDictIndex(info, g.index);
        if (i == 0)
            dict = d;
        else if (d != dict)
            mixed = true;
    }
    if (!mixed) {
        addCluster(runs, info, cluster, cluster.glyphs[0].index);
        return;
    }
    // Glyphs of several dictionaries cannot share a cluster: each goes alone.
    for (const CIndicesGlyph& g : cluster.glyphs) {
        // The new cluster takes over the glyph with its own advance and offsets, but not the code
        // points of the old cluster.
        CGlyphsCluster one;
        one.glyphs.push_back(g);
        addCluster(runs, info, one, g.index);
    }
}

void CCFFCIDSplitterTransform::transformGlyphs(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMGlyphs>& glyphs,
                                               bool* changed, const CTransformState& state) {
    poll(kPlace);
    if (!glyphs) fail(KPL_ERR_BAD_ARGUMENTS);
    *changed = false;
    shared_ptr<IDOMNode> result;
    Base::transformGlyphs(result, glyphs, changed, state);
    // The base result is handed out at once, so each early return below leaves the caller with a
    // complete result.
    out = result;
    shared_ptr<IDOMGlyphs> run = objectCast<IDOMGlyphs>(result);
    // Fonts are opened at index 0 when they are split, so runs that use another index are left
    // alone.
    if (!run || run->getFontIndex() != 0) return;
    shared_ptr<IDOMFont> font;
    // A run whose font cannot be got is not fatal: the error is dropped, font stays null, and the
    // run is kept with a warning.
    try {
        font = run->getFont();
    } catch (const CKPLError&) {
    }
    if (!font) {
        reportWarningMessage(kHookName, "Glyphs has no font?");
        return;
    }
    const CSplitFontInfo* info = getSplitFontInfo(font);
    if (!info) return;

    shared_ptr<IGlyphsClusters> clusters = run->getClusters();
    if (!clusters) fail(KPL_ERR_UNDEFINED);
    Runs runs;
    for (uint32_t i = 0, n = clusters->getCount(); i < n; ++i) {
        const CGlyphsCluster& c = clusters->getCluster(i);
        if (c.glyphs.size() >= 2) {
            addMultiGlyphCluster(runs, *info, c);
        } else if (c.glyphs.size() == 1 && c.glyphs[0].hasIndex) {
            addCluster(runs, *info, c, c.glyphs[0].index);
        } else if (c.codePoints.size() == 1) {
            // The looked-up index only chooses the dictionary; the cluster itself is appended as
            // it came, still without a glyph index. A single glyph that has no index also ends up
            // here.
            addCluster(runs, *info, c, m_fontLibrary->getGlyphIndexForUnicode(font, 0, c.codePoints[0]));
        } else if (c.codePoints.size() >= 2) {
            fail(KPL_ERR_UNDEFINED);
        }
        // A cluster with neither glyph nor character draws nothing.
    }

    // The helper takes the run by non-const reference, so the origin is read and the pieces are
    // cloned from what it leaves in run.
    shared_ptr<IDOMGroup> group = wrapGlyphs(run);
    const double emSize = run->getFontRenderingEmSize();
    // x and y are the pen position, and each piece starts where the one before it ended. With an
    // em size of 10, an origin at x = 100 and a first piece with advances 0.5 and 0.6, the second
    // piece starts at x = 111.
    double x = run->getOriginX(), y = run->getOriginY();
    for (const auto& [list, dict] : runs) {
        if (dict >= info->parts.size()) fail(KPL_ERR_UNDEFINED);
        shared_ptr<IDOMGlyphs> part = cloneAs<IDOMGlyphs>(run, classFactory);
        part->setFont(info->parts[dict]);
        part->setFontIndex(0);
        part->setFromClusters(list);
        part->setOriginX(x);
        part->setOriginY(y);
        group->appendChild(part);
        DOMGlyphDataVector placed;
        // The piece is measured after it has its part font and clusters, since the advances come
        // from both.
        m_fontLibrary->makeFlattenedGlyphsFromNode(*part, placed);
        for (const IDOMGlyph::Data& g : placed) {
            // An advance set in the run replaces that of the font, and only such a glyph can also
            // move the pen vertically.
            if (g.isAdjusted) {
                x += g.advance * emSize;
                y += g.advanceY * emSize;
            } else {
                x += g.fontAdvance * emSize;
            }
        }
    }
    *changed = true;
    out = group;
}

void CCFFCIDSplitterTransform::transformCharPathGroup(shared_ptr<IDOMNode>& out,
                                                      const shared_ptr<IDOMCharPathGroup>& group, bool* changed,
                                                      bool walkChildren, const CTransformState& state) {
    shared_ptr<IDOMNode> result;
    Base::transformCharPathGroup(result, group, changed, walkChildren, state);
    out = result;
    shared_ptr<IDOMCharPathGroup> charPath = objectCast<IDOMCharPathGroup>(result);
    // The groups to dissolve come from changed runs, so an unchanged char path needs no pass.
    if (!*changed || !charPath) return;
    constexpr const char* kNotGlyphs = "Found non-glyphs node as child of IDOMCharPathGroup";
    shared_ptr<IDOMNode> child = charPath->getFirstChild();
    while (child) {
        // The next sibling is taken first, because the child may be removed from the list below.
        shared_ptr<IDOMNode> next = child->getNextSibling();
        const int32_t type = child->getNodeType();
        if (type == eDOMGlyphsNode) {
            child = next;
            continue;
        }
        shared_ptr<IDOMGroup> inner = objectCast<IDOMGroup>(child);
        if (type != eDOMGroupNode && type != eDOMTransparencyGroupNode) fail(KPL_ERR_GENERAL, kNotGlyphs);
        if (!inner) fail(KPL_ERR_GENERAL, kNotGlyphs);
        // The group is about to go and its clip would be lost with it, so a clip is an error.
        if (inner->getClip()) fail(KPL_ERR_GENERAL, "Unexpected clip found inside IDOMCharPathGroup");
        const Matrix outer = inner->getTransform();
        // Runs are inserted after the group and then after each other, which keeps their order. X,
        // G(A, B), Y becomes X, G, A, B, Y, and then X, A, B, Y once G is taken out.
        shared_ptr<IDOMNode> previous = child;
        while (shared_ptr<IDOMNode> grandChild = inner->getFirstChild()) {
            shared_ptr<IDOMGlyphs> run = objectCast<IDOMGlyphs>(grandChild);
            if (!run || grandChild->getNodeType() != eDOMGlyphsNode) fail(KPL_ERR_GENERAL, kNotGlyphs);
            inner->extractChild(grandChild);
            // The group's transform is folded into each run, otherwise the runs would move when
            // the group goes.
            run->setTransform(Matrix::product(run->getTransform(), outer));
            charPath->insertAfter(previous, run, false);
            previous = run;
        }
        charPath->extractChild(child);
        child = next;
    }
}

}  // namespace

shared_ptr<ICFFCIDSplitterTransform> ICFFCIDSplitterTransform::create(const shared_ptr<ITulnOrvo>& sdk,
                                                                      const shared_ptr<IAbort>& abort) {
    shared_ptr<CCFFCIDSplitterTransform> t = makeObject<CCFFCIDSplitterTransform>();
    t->setUp(sdk, abort);
    return t;
}

}  // namespace TulnOrvo
