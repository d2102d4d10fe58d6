// The notdef processor: runs that reach glyph 0 of an OpenType font move to a
// copy of the font whose extra glyph is a clone of glyph 0.
#include "notdefprocessor.h"

#include <map>

#include "fontlibrary.h"
#include "glyphsclusters.h"
#include "otffont.h"
#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

constexpr const char* kPlace = "transforms\\notdefprocessor";

// The line defaults to that of the call, so errors point at the failing check.
[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }
[[noreturn]] void fail(int code, std::string_view text, int line = __builtin_LINE()) {
    transformFail(code, kPlace, line, text);
}

// Work is done in two passes over the same nodes. While collecting, transformGlyphs notes which
// fonts have a run that reaches glyph 0; buildReplacementFonts then makes the copies, and the
// rewriting pass moves the runs to them. The map m_replacements carries the findings from one pass
// to the next, and m_collecting selects what transformGlyphs does.
class CNotdefProcessor : public CTransformCommon<INotdefProcessorTransform> {
    using Base = CTransformCommon<INotdefProcessorTransform>;

public:
    // The copy of one font.
    class CReplacementFontInfo : public virtual IRCObject {
    public:
        shared_ptr<ISession> session;
        // Set while collecting by the first run that reaches glyph 0; without it no copy is made.
        bool needed = false;
        shared_ptr<IDOMFontOpenType> font;  // the copy once it is made
        // Face of the source font at first, then 0 once font holds the copy.
        int32_t faceIndex = 0;
        // Zero means that no copy exists yet, which is how buildReplacementFonts recognises
        // entries it has already handled.
        uint16_t newGlyph = 0;
    };

    void setUp(const shared_ptr<ITulnOrvo>& sdk, const shared_ptr<IAbort>& abort) {
        if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
        // The flag goes into the identity hash, so it must be set before computeTransformHash is
        // called below.
        m_collecting = true;
        Base::init(shared_ptr<ISession>(sdk.get()), abort);
        stateInCacheKey = false;
        dependsOnClip = dependsOnGroupColorSpace = dependsOnRenderingIntent = dependsOnScale = false;
        dependsOnTranslation = dependsOnBrushUsage = dependsOnEdgeMode = dependsOnUncolouredPattern = false;
        computeTransformHash();
        shared_ptr<IKPLObject> shared;
        if (classFactory) classFactory->getSharedInstance(shared, IFontLibrary::classID);
        m_fontLibrary = objectCast<IFontLibrary>(std::move(shared));
        if (!m_fontLibrary) fail(KPL_ERR_UNDEFINED);
    }

    // The template's page operation with the annotations walked twice:
    // collecting, then rewriting once the copies are made. Each pass has its
    // own identity, as in the page hook, so that results cached while
    // collecting (forms drawn by instances) are not served to the rewrite.
    void transformPage(const shared_ptr<IPage>& page, bool content, bool annotations) override {
        if (!page) fail(KPL_ERR_BAD_ARGUMENTS);
        // Read before the content is touched, so that the end of the method releases only content
        // that was not loaded on entry and was not newly installed.
        const bool wasLoaded = page->isLoaded();
        const bool installed = content && transformPageContent(page);
        if (annotations) {
            // The list is fetched once so that both passes visit the same annotations. A font met
            // only while rewriting would have no entry and raise an error.
            const CKPLVector<shared_ptr<IAnnotation>, 1> list = page->getAnnotations();
            setCollecting(true);
            for (const shared_ptr<IAnnotation>& a : list) transformAnnotation(a);
            buildReplacementFonts();
            setCollecting(false);
            for (const shared_ptr<IAnnotation>& a : list) transformAnnotation(a);
            dropUnusedFonts();
        }
        if (!installed && !wasLoaded) page->releaseContent();
    }
    void transformFixedPage(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMFixedPage>& page, bool* changed,
                            bool walkChildren, const CTransformState& state) override;
    void transformGlyphs(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMGlyphs>& glyphs, bool* changed,
                         const CTransformState& state) override;

private:
    // Results of one pass are never served in the other: the pass is part of the identity.
    void computeTransformHash() {
        // The seed starts afresh from the name each time instead of building on its last value.
        // Switching back and forth therefore gives the same two identities, one mixed with 1 and
        // one with 0.
        identitySeed = transformIdentitySeed("INotdefProcessorTransform");
        const uint8_t collecting = m_collecting ? 1 : 0;
        hashData64(&collecting, 1, &identitySeed);
        updateIdentityHash();
    }
    void setCollecting(bool collecting) {
        // The flag must change first, as the hash is computed from it.
        m_collecting = collecting;
        computeTransformHash();
    }

    shared_ptr<CReplacementFontInfo> getReplacementFontInfo(const shared_ptr<IDOMFontOpenType>& font,
                                                            int32_t faceIndex);
    bool glyphZeroDrawsSomething(const shared_ptr<IDOMFontOpenType>& font, int32_t faceIndex);
    uint16_t glyphFor(const shared_ptr<IDOMFontOpenType>& font, int32_t faceIndex, uint32_t code) {
        return m_fontLibrary->getGlyphIndexForUnicode(font, uint32_t(faceIndex), code);
    }
    bool usesGlyphZero(const shared_ptr<IGlyphsClusters>& clusters, const shared_ptr<IDOMFontOpenType>& font,
                       int32_t faceIndex);
    bool rewriteClusters(const shared_ptr<IGlyphsClusters>& clusters, const shared_ptr<IDOMFontOpenType>& font,
                         int32_t faceIndex, uint16_t newGlyph);
    void buildReplacementFonts();
    void dropUnusedFonts();

    std::map<uint64_t, shared_ptr<CReplacementFontInfo>> m_replacements;
    CKPLCriticalSection m_replacementsLock;
    shared_ptr<IFontLibrary> m_fontLibrary;
    bool m_collecting = true;
};

bool CNotdefProcessor::glyphZeroDrawsSomething(const shared_ptr<IDOMFontOpenType>& font, int32_t faceIndex) {
    try {
        shared_ptr<IDOMPathNode> outline;
        m_fontLibrary->getGlyphOutline(outline, font->getFontSource(), uint32_t(faceIndex), 0);
        if (!outline) return false;
        const RectTmpl<double> bounds = outline->getBounds(true, true);
        // Bounds with a negative width or height count as drawing nothing, while a width or height
        // of exactly 0 still counts as an outline.
        return bounds.width >= 0 && bounds.height >= 0;
    } catch (const IKPLError& e) {
        // A font whose glyph 0 cannot be read simply gets no copy.
        if (e.getErrorCode() == KPL_ERR_FONT_PROCESSING) return false;
        throw;
    }
}

shared_ptr<CNotdefProcessor::CReplacementFontInfo> CNotdefProcessor::getReplacementFontInfo(
    const shared_ptr<IDOMFontOpenType>& font, int32_t faceIndex) {
    // The lock is held from lookup to insertion, including the outline test, so two threads cannot
    // both create the entry of one font.
    CKPLLock lock(m_replacementsLock);
    if (!font) fail(KPL_ERR_BAD_ARGUMENTS);
    if (!m_fontLibrary) fail(KPL_ERR_UNDEFINED);
    uint64_t key = font->getHash();
    const uint32_t face = uint32_t(faceIndex);
    // The face index is part of the key, so two faces of one font file get separate entries.
    // Writing out the bytes lowest first, 1 as 1, 0, 0, 0, keeps the key independent of the
    // machine's byte order.
    const uint8_t faceBytes[4] = {uint8_t(face), uint8_t(face >> 8), uint8_t(face >> 16), uint8_t(face >> 24)};
    hashData64(faceBytes, 4, &key);

    const auto found = m_replacements.find(key);
    if (!m_collecting) {
        // The collecting pass stores an entry for each font it meets, even a null one, so a
        // missing key here means the passes saw different fonts.
        if (found == m_replacements.end()) fail(KPL_ERR_GENERAL, "Failed to get replacement font");
        return found->second;
    }
    if (found != m_replacements.end()) return found->second;
    shared_ptr<CReplacementFontInfo> info;
    if (glyphZeroDrawsSomething(font, faceIndex)) {
        if (!session) fail(KPL_ERR_BAD_ARGUMENTS);
        info = makeObject<CReplacementFontInfo>();
        info->session = session;
        // The original font is held for now; buildReplacementFonts makes the copy from it.
        info->font = font;
        info->faceIndex = faceIndex;
    }
    // A null info is stored as well. It records that glyph 0 draws nothing, which saves reading
    // the outline for each run and lets the rewriting pass find the key.
    m_replacements[key] = info;
    return info;
}

bool CNotdefProcessor::usesGlyphZero(const shared_ptr<IGlyphsClusters>& clusters,
                                     const shared_ptr<IDOMFontOpenType>& font, int32_t faceIndex) {
    const uint32_t count = clusters->getCount();
    for (uint32_t i = 0; i < count; ++i) {
        const CGlyphsCluster& c = clusters->getCluster(i);
        // One code point without an explicit glyph is drawn through the font's own mapping, so
        // that mapping decides. A character the font lacks maps to 0 and counts as a use.
        if (c.codePoints.size() == 1 && (c.glyphs.empty() || (c.glyphs.size() == 1 && !c.glyphs[0].hasIndex))) {
            if (glyphFor(font, faceIndex, c.codePoints[0]) == 0) return true;
        } else if (c.codePoints.size() == 1 && c.glyphs.size() == 1) {
            // The branch above took the glyph without an index, so the index is valid here.
            if (c.glyphs[0].index == 0) return true;
        } else {
            // In clusters of other shapes only explicit indices count; no code point is looked up.
            for (const CIndicesGlyph& g : c.glyphs)
                if (g.hasIndex && g.index == 0) return true;
        }
    }
    return false;
}

bool CNotdefProcessor::rewriteClusters(const shared_ptr<IGlyphsClusters>& clusters,
                                       const shared_ptr<IDOMFontOpenType>& font, int32_t faceIndex,
                                       uint16_t newGlyph) {
    bool any = false;
    const uint32_t count = clusters->getCount();
    for (uint32_t i = 0; i < count; ++i) {
        CGlyphsCluster& c = clusters->getCluster(i);
        // The cases must agree with usesGlyphZero, or a run could be counted as reaching glyph 0
        // and then not be rewritten.
        if (c.codePoints.size() == 1 && c.glyphs.size() <= 1) {
            // An empty cluster needs a glyph entry to hold the new index.
            if (c.glyphs.empty()) c.glyphs.push_back(CIndicesGlyph());
            CIndicesGlyph& g = c.glyphs[0];
            const uint16_t glyph = g.hasIndex ? g.index : glyphFor(font, faceIndex, c.codePoints[0]);
            if (glyph == 0) {
                // The index has to be made explicit: the character has no mapping to the clone, so
                // a lookup would not lead to it.
                g.hasIndex = true;
                g.index = newGlyph;
                any = true;
            }
        } else {
            for (CIndicesGlyph& g : c.glyphs) {
                if (g.hasIndex && g.index == 0) {
                    g.index = newGlyph;
                    any = true;
                }
            }
        }
    }
    return any;
}

void CNotdefProcessor::transformGlyphs(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMGlyphs>& glyphs, bool* changed,
                                       const CTransformState& state) {
    poll(kPlace);
    if (!glyphs) fail(KPL_ERR_BAD_ARGUMENTS);
    *changed = false;
    shared_ptr<IDOMNode> result;
    Base::transformGlyphs(result, glyphs, changed, state);
    shared_ptr<IDOMGlyphs> run = objectCast<IDOMGlyphs>(result);
    if (!run) {
        // The base may turn the run into another kind of node, but only if it also reports a
        // change.
        if (!*changed) fail(KPL_ERR_UNDEFINED);
        out = result;
        return;
    }
    out = run;
    // getFont refuses a run without font; such a run reaches no glyph 0.
    shared_ptr<IDOMFont> font;
    try {
        font = run->getFont();
    } catch (const CKPLError&) {
    }
    shared_ptr<IDOMFontOpenType> openType = objectCast<IDOMFontOpenType>(font);
    if (!openType) return;
    const int32_t faceIndex = run->getFontIndex();
    shared_ptr<CReplacementFontInfo> info = getReplacementFontInfo(openType, faceIndex);
    // Null means there is nothing to do: glyph 0 draws nothing, or, when rewriting, no run was
    // found to reach it.
    if (!info) return;

    if (!m_collecting) {
        if (!info->font) fail(KPL_ERR_UNDEFINED);
        // A run that already uses the font held in the entry needs no move.
        if (info->font == openType) return;
        shared_ptr<IGlyphsClusters> clusters = run->getClusters();
        // The clusters are rewritten before the font is switched, because the lookups must go
        // through the original font. They are written back only if an index changed.
        if (clusters && rewriteClusters(clusters, openType, faceIndex, info->newGlyph)) run->setFromClusters(clusters);
        // Every run of a font with a copy moves to it, glyph 0 or not.
        run->setFont(info->font);
        run->setFontIndex(info->faceIndex);
        *changed = true;
        return;
    }
    // One use is enough to require the copy, so later runs of the font are not scanned.
    if (info->needed) return;
    shared_ptr<IGlyphsClusters> clusters = run->getClusters();
    if (clusters && usesGlyphZero(clusters, openType, faceIndex)) info->needed = true;
}

void CNotdefProcessor::buildReplacementFonts() {
    CKPLLock lock(m_replacementsLock);
    for (auto& [key, info] : m_replacements) {
        if (!info) continue;
        if (!info->session || !info->font) fail(KPL_ERR_UNDEFINED);
        if (!info->needed) {
            // The entry is emptied but its key stays, because the rewriting pass fails on a font
            // whose key is missing.
            info.reset();
            continue;
        }
        // A copy made for an earlier page is used again, so a font is copied once for as long as
        // its entry lives.
        if (info->newGlyph != 0) continue;
        // The original font and face are read here and must not be overwritten until the copy
        // exists.
        shared_ptr<COTFFont> copy = COTFFont::create(info->session, info->font, false, uint32_t(info->faceIndex));
        const uint16_t clone = copy->cloneNotdefGlyph();
        // Zero could not serve as the clone's index, since it is the glyph being replaced and also
        // marks an entry without a copy.
        if (clone == 0) fail(KPL_ERR_GENERAL, "Failed to remap notdef!");
        info->font = copy->getFont();
        info->faceIndex = 0;
        info->newGlyph = clone;
        copy->finalise();
    }
}

void CNotdefProcessor::dropUnusedFonts() {
    CKPLLock lock(m_replacementsLock);
    // Entries with a copy survive with needed still set, so on later pages runs of such a font
    // move to the copy even if none of them reaches glyph 0. Erasing returns the next iterator,
    // which keeps the loop valid.
    for (auto i = m_replacements.begin(); i != m_replacements.end();) {
        if (!i->second)
            i = m_replacements.erase(i);
        else
            ++i;
    }
}

void CNotdefProcessor::transformFixedPage(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMFixedPage>& page,
                                          bool* changed, bool, const CTransformState& state) {
    poll(kPlace);
    if (!page) fail(KPL_ERR_BAD_ARGUMENTS);
    bool ignored = false;
    // Callers may pass null when the change does not interest them.
    if (!changed) changed = &ignored;
    *changed = false;
    bool any = false;
    setCollecting(true);
    // Both passes walk the children whatever the unnamed walk flag says. Changes reported while
    // collecting are kept in the final answer.
    transformChildren(page, &any, state);
    *changed = *changed || any;
    // The copies must exist before the switch, as the rewriting pass reads the new font and glyph
    // from the entries.
    buildReplacementFonts();
    setCollecting(false);
    any = false;
    transformChildren(page, &any, state);
    *changed = *changed || any;
    // Fonts that need no copy are looked at again on the next page.
    dropUnusedFonts();
    out = page;
}

}  // namespace

shared_ptr<INotdefProcessorTransform> INotdefProcessorTransform::create(const shared_ptr<ITulnOrvo>& sdk,
                                                                        const shared_ptr<IAbort>& abort) {
    shared_ptr<CNotdefProcessor> t = makeObject<CNotdefProcessor>();
    // The object cannot be used before setUp, which starts it in the collecting state and fails
    // without a font library.
    t->setUp(sdk, abort);
    return t;
}

}  // namespace TulnOrvo
