// Page text: the collector's walk over nodes and brushes, the space-width
// cache and the text runs with their caches.
#include "pagetext.h"

#include <cmath>
#include <vector>

#include "domfonttype3.h"
#include "domform.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompath.h"
#include "kplerror.h"
#include "kplhash.h"

namespace TulnOrvo {

namespace {

// Turns a page's DOM content into a flat list of text runs. The collector's constructor does all
// the work: it gets the font library, empties the caller's vector and walks the content with an
// explicit stack, carrying a transform state from each node to what it contains. A glyphs node
// becomes a run holding its transform, its space width and the node itself. Text, bounds and font
// metrics are read from that node only when first asked for, then kept under the run's lock. Run
// methods call each other while holding that lock, so it must be recursive.
const char* const kPlace = "tulnorvo\\pagetext";
// Callers count on this not returning: many use a pointer straight after the check that calls it.
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

}  // namespace

// --- Text runs -----------------------------------------------------------------------------------

CTextRun::CTextRun(const KPL::CTransformMatrix<double>& transform, double spaceWidth,
                   const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs, const KPL::shared_ptr<KPL::IFontLibrary>& fontLibrary)
    : m_spaceWidth(spaceWidth), m_glyphs(glyphs), m_fontLibrary(fontLibrary) {
    for (int i = 0; i < 6; ++i) m_transform[i] = transform[i];
}

const KPL::KPLString& CTextRun::getText() {
    KPL::CKPLLock l(m_lock);
    if (!m_glyphs) fail(KPL::KPL_ERR_PANIC, __LINE__);
    // Empty text doubles as the mark for "not read yet", so a run whose text really is empty asks
    // its node again on each call. Once filled, the string is not changed, which keeps the
    // returned reference good after the lock is released.
    if (m_text.empty()) m_text = m_glyphs->getUnicodeString();
    return m_text;
}

KPL::KPLSysString CTextRun::getTextUTF8() {
    const KPL::KPLString& text = getText();
    KPL::KPLSysString utf8;
    // Text that turns into nothing counts as a failed conversion too; only an empty run may give
    // an empty result.
    if (!KPL::convertKPLStringToUTF8(text, utf8) || (!text.empty() && utf8.empty()))
        fail(KPL::KPL_ERR_INVALID_UNICODE, __LINE__);
    return utf8;
}

void CTextRun::getTransform(double matrix[6]) {
    // No lock is needed here, as the matrix is set in the constructor and not changed afterwards.
    for (int i = 0; i < 6; ++i) matrix[i] = m_transform[i];
}

void CTextRun::getOrigin(double& x, double& y) {
    KPL::CKPLLock l(m_lock);
    if (!m_glyphs) fail(KPL::KPL_ERR_PANIC, __LINE__);
    x = m_glyphs->getOriginX();
    y = m_glyphs->getOriginY();
}

bool CTextRun::fontMetrics() {
    KPL::CKPLLock l(m_lock);
    if (m_metricsComputed) return m_metricsAvailable;
    if (!m_glyphs) fail(KPL::KPL_ERR_PANIC, __LINE__);
    const KPL::shared_ptr<KPL::IDOMFont> font = m_glyphs->getFont();
    // A Type 3 font, or a run made without a font library, has no usable ascent and descent. That
    // answer is cached like any other, and getBounds then falls back to the glyph box.
    if (font->getFontType() == KPL::eDOMFontType3 || !m_fontLibrary) {
        m_ascent = m_descent = 0;
        m_metricsAvailable = false;
    } else {
        const uint32_t face = uint32_t(m_glyphs->getFontIndex());
        const KPL::shared_ptr<KPL::IDOMFontSource> source = font->getFontSource() ? font->getFontSource() : font;
        int32_t ascent = 0, descent = 0;
        m_fontLibrary->getAscentDescent(source, face, ascent, descent);
        const uint32_t unitsPerEm = m_fontLibrary->getUnitsPerEm(source, face);
        // Turns font units into the run's own units, before its transform. With 1000 units per em
        // and an em size of 10, an ascent of 800 becomes 8 and a descent of -200 becomes -2. A
        // font that reports 0 units per em is taken as 1000, which avoids a division by zero.
        const double scale = m_glyphs->getFontRenderingEmSize() / double(unitsPerEm ? unitsPerEm : 1000);
        m_ascent = ascent * scale;
        m_descent = descent * scale;
        m_metricsAvailable = true;
    }
    // Set last, so that an error thrown above leaves the metrics uncomputed and the next call
    // tries again.
    m_metricsComputed = true;
    return m_metricsAvailable;
}

void CTextRun::getBounds(double& x, double& y, double& width, double& height, bool glyphBounds) {
    KPL::CKPLLock l(m_lock);
    // A negative width or height marks the box as not yet fetched; the members start at -1.
    if (m_bounds[2] < 0 || m_bounds[3] < 0) {
        if (!m_glyphs) fail(KPL::KPL_ERR_PANIC, __LINE__);
        const KPL::RectTmpl<double> b = m_glyphs->getBounds(false, false);
        m_bounds[0] = b.x;
        m_bounds[1] = b.y;
        m_bounds[2] = b.width;
        m_bounds[3] = b.height;
        // A lone space has no ink; it still takes its width.
        if (m_bounds[2] == 0 && getText() == u" ") m_bounds[2] = m_spaceWidth * m_glyphs->getFontRenderingEmSize();
    }
    // The line box keeps the glyph box's x and width but takes its vertical extent from the font,
    // so runs in one font and size get equal heights whatever their letters. With y growing
    // downwards, an origin at y 100, ascent 8 and descent -2 give a top of 92 and a height of 10.
    if (!glyphBounds && fontMetrics()) {
        double originX = 0, originY = 0;
        getOrigin(originX, originY);
        x = m_bounds[0];
        y = originY - m_ascent;
        width = m_bounds[2];
        height = m_ascent - m_descent;
        return;
    }
    x = m_bounds[0];
    y = m_bounds[1];
    width = m_bounds[2];
    height = m_bounds[3];
}

// The corners go round the box in order, starting at its x, y corner. They are mapped one by one
// because a rotated or skewed box is no longer upright. With the matrix 0, 1, -1, 0, 100, 0, the
// point (2, 3) lands on (97, 2).
void CTextRun::getCorners(KPL::PointTmpl<double> corners[4], bool glyphBounds) {
    double x = 0, y = 0, w = 0, h = 0;
    getBounds(x, y, w, h, glyphBounds);
    const double* m = m_transform;
    const auto map = [m](double px, double py) {
        return KPL::PointTmpl<double>(m[0] * px + m[2] * py + m[4], m[1] * px + m[3] * py + m[5]);
    };
    corners[0] = map(x, y);
    corners[1] = map(x + w, y);
    corners[2] = map(x + w, y + h);
    corners[3] = map(x, y + h);
}

KPL::CKPLVector<KPL::shared_ptr<ITextRun>, 1> CTextRun::split() {
    KPL::CKPLLock l(m_lock);
    if (!m_glyphs) fail(KPL::KPL_ERR_PANIC, __LINE__);
    KPL::CKPLVector<KPL::shared_ptr<ITextRun>, 1> runs;
    const KPL::shared_ptr<KPL::IDOMNode> split = KPL::splitGlyphsNode(m_glyphs, false);
    if (!split) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // A glyphs node as the answer means there was nothing to split, so the run returns itself,
    // with its caches, in place of a copy.
    if (split->getNodeType() == KPL::eDOMGlyphsNode) {
        runs.push_back(KPL::shared_ptr<ITextRun>(this));
        return runs;
    }
    if (split->getNodeType() != KPL::eDOMGroupNode) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::CTransformMatrix<double> transform(m_transform[0], m_transform[1], m_transform[2], m_transform[3],
                                                  m_transform[4], m_transform[5]);
    for (KPL::shared_ptr<KPL::IDOMNode> child = split->getFirstChild(); child; child = child->getNextSibling()) {
        KPL::shared_ptr<KPL::IDOMGlyphs> glyphs = KPL::objectCast<KPL::IDOMGlyphs>(child);
        if (!glyphs || child->getNodeType() != KPL::eDOMGlyphsNode) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // Each piece keeps this run's transform and space width but starts with empty caches, so
        // its text and bounds come from its own node.
        runs.push_back(KPL::makeObject<CTextRun>(transform, m_spaceWidth, glyphs, m_fontLibrary));
    }
    if (runs.empty()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return runs;
}

double CTextRun::getScaledSpaceWidth() {
    const double em = m_glyphs ? m_glyphs->getFontRenderingEmSize() : 0;
    // The space runs along x, so it is scaled by the length of the transformed x unit vector. A
    // width of 0.25 em at em size 10 under a horizontal scale of 2 gives 5. The length also holds
    // under rotation, where the first matrix value alone could be 0.
    return m_spaceWidth * em * std::hypot(m_transform[0], m_transform[1]);
}

double CTextRun::getFontSize() {
    const double em = m_glyphs ? m_glyphs->getFontRenderingEmSize() : 0;
    // The size is measured along y, so it follows the vertical scale: em size 10 under a vertical
    // scale of 3 gives 30, whatever the horizontal scale is.
    return em * std::hypot(m_transform[2], m_transform[3]);
}

KPL::shared_ptr<KPL::IDOMGlyphs> CTextRun::getGlyphs() {
    KPL::CKPLLock l(m_lock);
    if (!m_glyphs) fail(KPL::KPL_ERR_PANIC, __LINE__);
    return m_glyphs;
}

// --- The collector -------------------------------------------------------------------------------

CPageTextCollector::CPageTextCollector(KPL::IKPLClassFactory* factory,
                                       const KPL::shared_ptr<KPL::IDOMFixedPage>& content, TextRuns& runs)
    : m_runs(runs) {
    if (!factory || !content) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<KPL::IKPLObject> shared;
    factory->getSharedInstance(shared, KPL::IFontLibrary::classID);
    m_fontLibrary = KPL::objectCast<KPL::IFontLibrary>(std::move(shared));
    if (!m_fontLibrary) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Emptied only after the checks above, so a missing factory, content or font library leaves
    // the caller's vector as it was. An error during the walk leaves the runs found up to then.
    m_runs.clear();
    walk(content);
}

// The cache key is a hash of the font's content mixed with the face number, so equal fonts held by
// different objects share one entry, while two faces of one font do not.
double CPageTextCollector::spaceWidth(const KPL::shared_ptr<KPL::IDOMFont>& font, int32_t faceIndex) {
    if (!font) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const bool type3 = font->getFontType() == KPL::eDOMFontType3;
    uint64_t fontHash = 0;
    bool hashed = false;
    if (auto hashable = KPL::objectCast<KPL::IDOMHashable>(font)) hashed = hashable->computeHash(fontHash);
    // A font without a content hash must be a Type 3 font with a unique ID, which is hashed in its
    // place. An ID of 0 is refused, as it could not tell two such fonts apart.
    if (!hashed) {
        auto t3 = KPL::objectCast<KPL::IDOMType3Font>(font);
        if (!t3) fail(KPL::KPL_ERR_FONT_PROCESSING, __LINE__);
        const uint64_t identity = t3->getUniqueID();
        if (identity == 0) fail(KPL::KPL_ERR_FONT_PROCESSING, __LINE__);
        uint32_t c = 0, b = 0;
        KPL::hashLittle2(&identity, sizeof identity, &c, &b);
        fontHash = uint64_t(c) | uint64_t(b) << 32;
    }
    uint32_t primary = uint32_t(fontHash), secondary = uint32_t(fontHash >> 32);
    const uint32_t face = uint32_t(faceIndex);
    // The two halves of the font hash go in as seeds and come out as the halves of the key.
    KPL::hashLittle2(&face, sizeof face, &primary, &secondary);
    const uint64_t key = uint64_t(primary) | uint64_t(secondary) << 32;
    if (auto it = m_spaceWidths.find(key); it != m_spaceWidths.end()) return it->second;

    ++m_computed;
    const KPL::shared_ptr<KPL::IDOMFontSource> source =
        type3 ? KPL::shared_ptr<KPL::IDOMFontSource>(font) : (font->getFontSource() ? font->getFontSource() : font);
    const uint32_t unitsPerEm = m_fontLibrary->getUnitsPerEm(source, face);
    double height = 0;
    if (type3) {
        KPL::RectTmpl<int32_t> box;
        m_fontLibrary->getFontBBox(box, source, face);
        height = box.height;
    } else {
        int32_t ascent = 0, descent = 0;
        m_fontLibrary->getAscentDescent(source, face, ascent, descent);
        height = double(ascent) - double(descent);
    }
    // The starting value is a quarter of the font's height in ems: ascent 800 and descent -200 at
    // 1000 units per em give 0.25.
    double width = height / (4.0 * double(unitsPerEm ? unitsPerEm : 1000));
    // The font's own space can only widen the estimate: an advance of 0.278 replaces 0.25, while
    // 0.2 leaves it. The advance is compared unscaled, so it has to be in ems already. Glyph index
    // 0 counts as having no space glyph.
    if (const uint16_t space = m_fontLibrary->getGlyphIndexForUnicode(font, face, 32)) {
        KPL::IDOMGlyph::Data record;
        m_fontLibrary->getGlyphMetrics(source, face, space, record);
        const double advance = record.advance > 0 ? record.advance : record.bounds.width;
        if (advance > width) width = advance;
    }
    m_spaceWidths[key] = width;
    return width;
}

namespace {

// One node to visit, with its parent's state and its parent's place in the
// walk (an index into the walk's chain, -1 at the root).
struct WalkItem {
    KPL::shared_ptr<KPL::IDOMNode> node;
    CTransformState state;
    int32_t parent;
};

// Every node walked, with the one it was reached from (as a child, a
// brush's content or a form).
struct ChainLink {
    const KPL::IDOMNode* node;
    int32_t parent;
};

}  // namespace

void CPageTextCollector::walk(const KPL::shared_ptr<KPL::IDOMNode>& root) {
    // An explicit stack: neither deep content nor long brush chains grow the call stack.
    std::vector<WalkItem> stack;
    // Links are added and not removed during the walk, and refer to their parents by index, since
    // growing the vector may move its elements.
    std::vector<ChainLink> chain;
    stack.push_back({root, CTransformState(), -1});
    std::vector<WalkItem> pending;  // what the current node adds, in walk order

    // Follows the parent links from one place up to the root. Only ancestors count, so a form
    // drawn twice side by side is walked twice, once for each place.
    const auto inside = [&chain](int32_t at, const KPL::IDOMNode* content) {
        for (; at >= 0; at = chain[size_t(at)].parent)
            if (chain[size_t(at)].node == content) return true;
        return false;
    };
    // Brush content and forms are walked only when the walk is not already
    // inside them, so content that paints with itself is listed once. Content
    // a brush must have goes on even when missing, to be refused as a null node.
    const auto addContent = [&](const KPL::shared_ptr<KPL::IDOMNode>& content, const CTransformState& state,
                                int32_t at, bool required) {
        if (!content) {
            if (required) pending.push_back({content, state, at});
        } else if (!inside(at, content.get())) {
            pending.push_back({content, state, at});
        }
    };
    const auto addBrush = [&](KPL::shared_ptr<KPL::IDOMBrush> brush, const CTransformState& state, int32_t usage,
                              int32_t at) {
        if (!brush) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // Masked brushes wrap their inner brush; a wrapper met again ends the chain.
        std::vector<const KPL::IDOMBrush*> seen;
        // Only the innermost brush has content to walk, and it alone is passed on to enterBrush.
        // The list of wrappers met stops a chain that leads back to itself, which would otherwise
        // loop forever.
        while (brush->getBrushType() == KPL::eDOMMaskedBrush) {
            for (const KPL::IDOMBrush* b : seen)
                if (b == brush.get()) return;
            seen.push_back(brush.get());
            auto masked = KPL::objectCast<KPL::IDOMMaskedBrush>(brush);
            if (!masked) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            brush = masked->getSubBrush();
            if (!brush) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        }
        if (brush->getBrushType() == KPL::eDOMVisualBrush) {
            auto visual = KPL::objectCast<KPL::IDOMVisualBrush>(brush);
            if (!visual) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            // Only a visual brush with tile mode 0 has its content walked; text inside one with
            // another mode is not listed.
            if (visual->getTileMode() != 0) return;
            addContent(visual->getVisual(), CTransformState::enterBrush(state, brush, usage), at, true);
        } else if (brush->getBrushType() == KPL::eDOMSoftMaskBrush) {
            auto soft = KPL::objectCast<KPL::IDOMSoftMaskBrush>(brush);
            if (!soft) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            addContent(soft->getGroup(), CTransformState::enterBrush(state, brush, usage), at, true);
        }
    };
    const auto addOptionalBrush = [&](const KPL::shared_ptr<KPL::IDOMBrush>& brush, const CTransformState& state,
                                      int32_t usage, int32_t at) {
        if (brush) addBrush(brush, state, usage, at);
    };

    while (!stack.empty()) {
        // Moved out before the pop, as the pushes at the end of this pass may reallocate the
        // stack.
        WalkItem item = std::move(stack.back());
        stack.pop_back();
        const KPL::shared_ptr<KPL::IDOMNode>& node = item.node;
        if (!node) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        const CTransformState state = CTransformState::enterNode(item.state, node, true, false, false, false);
        // The node joins the chain before its content is looked at, so the check for repeated
        // content covers the node itself as well as its ancestors.
        chain.push_back({node.get(), item.parent});
        const int32_t at = int32_t(chain.size() - 1);
        pending.clear();
        switch (node->getNodeType()) {
        case KPL::eDOMCharPathGroupNode: {
            auto group = KPL::objectCast<KPL::IDOMCharPathGroup>(node);
            if (!group) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
            // Clipping text must have its content and stroked text its stroke:
            // a missing one is refused (null node, null brush).
            if (group->getCharPathType() == 1) {
                addContent(group->getClippedContent(), state, at, true);
            } else if (group->getCharPathType() == 0) {
                // A failed cast gives a null path and so a null brush, which addBrush refuses.
                auto path = KPL::objectCast<KPL::IDOMPathNode>(group->getStrokePaths());
                addBrush(path ? path->getStroke() : nullptr, state, eBrushUsageStroke, at);
            } else {
                fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            }
            break;
        }
        case KPL::eDOMTransparencyGroupNode:
        case KPL::eDOMCanvasNode: {
            auto group = KPL::objectCast<KPL::IDOMTransparencyGroup>(node);
            if (!group) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            addOptionalBrush(group->getSoftMask(), state, eBrushUsageOpacityMask, at);
            break;
        }
        case KPL::eDOMGlyphsNode: {
            auto glyphs = KPL::objectCast<KPL::IDOMGlyphs>(node);
            if (!glyphs) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            const double space = spaceWidth(glyphs->getFont(), glyphs->getFontIndex());
            // Runs are added when a node is taken off the stack, so the stack's order is the order
            // of the result. The state already includes what this node itself contributes.
            m_runs.push_back(KPL::makeObject<CTextRun>(state.transform, space, glyphs, m_fontLibrary));
            addOptionalBrush(glyphs->getFill(), state, eBrushUsageFill, at);
            addOptionalBrush(glyphs->getOpacityMask(), state, eBrushUsageOpacityMask, at);
            break;
        }
        case KPL::eDOMPathNode: {
            auto path = KPL::objectCast<KPL::IDOMPathNode>(node);
            if (!path) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            addOptionalBrush(path->getFill(), state, eBrushUsageFill, at);
            addOptionalBrush(path->getStroke(), state, eBrushUsageStroke, at);
            addOptionalBrush(path->getOpacityMask(), state, eBrushUsageOpacityMask, at);
            break;
        }
        case KPL::eDOMFormInstanceNode: {
            auto instance = KPL::objectCast<KPL::IDOMFormInstance>(node);
            if (!instance) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            addOptionalBrush(instance->getSoftMask(), state, eBrushUsageOpacityMask, at);
            // A form drawing an instance of itself is entered once.
            addContent(instance->getForm(), state, at, false);
            break;
        }
        default: break;
        }
        // Children are gathered after the brushes and forms, whatever the node type, so their runs
        // follow those of the brushes.
        for (KPL::shared_ptr<KPL::IDOMNode> child = node->getFirstChild(); child; child = child->getNextSibling())
            pending.push_back({child, state, at});
        // Pushed from last to first because the stack hands back the latest item first. With brush
        // content B and children C1 and C2 pending, the pushes are C2, C1, B and the visits B, C1,
        // C2, with all that lies below B coming before C1.
        for (size_t i = pending.size(); i-- > 0;) stack.push_back(std::move(pending[i]));
    }
}

void extractPageText(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::IDOMFixedPage>& content,
                     TextRuns& runs) {
    // The collector and its space-width cache end with this call; the runs stay usable because
    // each holds its own references to its node and the font library.
    CPageTextCollector collector(factory, content, runs);
}

}  // namespace TulnOrvo
