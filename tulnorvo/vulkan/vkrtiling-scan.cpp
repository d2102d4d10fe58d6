// The tiler's scan for the deepest nesting of transparency groups, and the
// estimate of a page's images for a CPU device's cap.
#include <algorithm>
#include <atomic>

#include "dombrush.h"
#include "domfonttype3.h"
#include "domform.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompath.h"
#include "domcolor.h"
#include "kplerror.h"
#include "renderspec.h"
#include "transformstate.h"
#include "vkrcolour.h"
#include "vkrtiling.h"
#include "vulkanif.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = kVkRTilingPlace;
// Content nested deeper than this is refused (a form drawing itself, hostile
// nesting); the scene build's bound.
constexpr uint32_t kMaxScanNesting = uint32_t(kVkRMaxContentNesting);

[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }

// Counts one level of recursion for as long as the object lives. The destructor does not run when
// a constructor throws, so the count is taken back by hand before the error; without that the
// shared counter would stay one too high.
struct CScanDepth {
    explicit CScanDepth(uint32_t& depth) : m_depth(depth) {
        if (++m_depth > kMaxScanNesting) {
            --m_depth;
            throwVornInternalError("Internal Error: Content nested too deeply", kPlace);
        }
    }
    ~CScanDepth() { --m_depth; }
    uint32_t& m_depth;
};

std::atomic<uint64_t> g_maxContentVisits{kVkRMaxContentVisits};

}  // namespace

uint64_t vkrMaxContentVisits() { return g_maxContentVisits.load(std::memory_order_relaxed); }

// Returns the bound that was in force, so a caller can put it back later.
uint64_t setVkRMaxContentVisits(uint64_t visits) { return g_maxContentVisits.exchange(visits); }

// Walks the content in super-sampled page pixels and raises the grid's cells under each visible
// transparency group to that group's depth. The grid must exist already: the page size is read
// from it, and clipping to that size keeps the bounds given to raiseCells inside it.
void CVkRTiler::scanContent(const KPL::shared_ptr<KPL::IDOMNode>& content, const KPL::RectTmpl<double>& source,
                            const CRenderSpec& spec, const CVkRColourIntercepts& intercepts) {
    if (!content) badArguments();
    CTransformState page;
    const double W = double(m_superWidth), H = double(m_superHeight);
    if (W > 0 && H > 0 && source.width > 0 && source.height > 0) {
        const double sx = W / source.width, sy = H / source.height;
        // Maps the source rectangle onto the grid. With source x 10, width 100 and a grid 1000
        // wide, sx is 10 and the offset -100, so x 10 lands at 0 and x 110 at 1000.
        page.transform = KPL::CTransformMatrix<double>(sx, 0, 0, sy, -(sx * source.x), -(sy * source.y));
    }
    page.hasClip = true;
    page.clipRect = KPL::RectTmpl<double>(0, 0, W, H);
    m_scanDepth = 0;
    m_scanVisits = 0;
    if (content->getNodeType() == KPL::eDOMFixedPageNode) {
        KPL::shared_ptr<KPL::IDOMFixedPage> fixed = KPL::objectCast<KPL::IDOMFixedPage>(content);
        if (!fixed) badArguments();
        uint32_t start = 0;
        if (KPL::shared_ptr<KPL::IDOMTransparencyGroup> group = fixed->getPageGroup()) {
            KPL::shared_ptr<KPL::IDOMColorSpace> space = group->getColorSpace();
            // A page group counts as a level only when it is a knockout group or its colour space
            // differs from the process space. A group placed directly on such a page then has
            // depth 2 instead of 1.
            if (group->isKnockout() || (space && !intercepts.isSameSpace(space, spec.processColorSpace, false)))
                start = 1;
        }
        for (KPL::shared_ptr<KPL::IDOMNode> child = content->getFirstChild(); child; child = child->getNextSibling())
            scanNode(child, page, start);
        return;
    }
    scanNode(content, page, 0);
}

// Visits one node, where d is the number of groups counted around it. The state is the parent's:
// the node's own transform and clip are entered only before its children are scanned.
void CVkRTiler::scanNode(const KPL::shared_ptr<KPL::IDOMNode>& node, const CTransformState& state, uint32_t d) {
    if (!node || !state.hasClip) badArguments();
    CScanDepth guard(m_scanDepth);
    // Counted before the bounds test, so nodes off the page use up the limit too. A form's content
    // counts again for each instance that reaches it, which bounds forms that multiply each other
    // without nesting deeply.
    if (++m_scanVisits > vkrMaxContentVisits())
        throwVornInternalError("Internal Error: Content places too many nodes", kPlace);
    KPL::RectTmpl<double> bounds = node->getBounds(true, false);
    state.transform.transformRect(bounds);
    bounds.intersect(state.clipRect);
    // Nothing of the node shows on the page, so its children and its soft mask are skipped as well
    // and raise no cells.
    if (bounds.isEmpty()) return;
    const int32_t type = node->getNodeType();
    switch (type) {
        case KPL::eDOMTransparencyGroupNode:
            // The mask is scanned with the outer depth, before d goes up, because its content is
            // not drawn inside this group. The children below then see the raised d: a group
            // within a group at depth 1 raises its cells to 2.
            scanSoftMask(node, state, d);
            d += 1;
            raiseCells(bounds, d);
            break;
        case KPL::eDOMGlyphsNode:
        case KPL::eDOMPathNode: scanSoftMask(node, state, d); break;
        case KPL::eDOMFormInstanceNode: {
            KPL::shared_ptr<KPL::IDOMFormInstance> instance = KPL::objectCast<KPL::IDOMFormInstance>(node);
            if (!instance) return;
            const CTransformState atInstance = CTransformState::enterNode(state, node, true, true, true, true);
            if (KPL::shared_ptr<KPL::IDOMForm> form = instance->getForm()) {
                // The form is entered from the instance's state, so both transforms and clips
                // apply to its children. A form instance adds no depth, and its own children are
                // not visited.
                const CTransformState atForm = CTransformState::enterNode(atInstance, form, true, true, true, true);
                scanChildren(form, atForm, d);
            }
            return;
        }
        default: break;
    }
    if (node->hasChildren()) {
        const CTransformState child = CTransformState::enterNode(state, node, true, true, true, true);
        scanChildren(node, child, d);
    }
}

void CVkRTiler::scanChildren(const KPL::shared_ptr<KPL::IDOMNode>& node, const CTransformState& state, uint32_t d) {
    for (KPL::shared_ptr<KPL::IDOMNode> child = node->getFirstChild(); child; child = child->getNextSibling())
        scanNode(child, state, d);
}

// Finds the mask of a path, glyphs or group node and scans what its soft mask group contains.
// Other kinds of mask brush hold no group to scan and are passed over.
void CVkRTiler::scanSoftMask(const KPL::shared_ptr<KPL::IDOMNode>& node, const CTransformState& state, uint32_t d) {
    KPL::shared_ptr<KPL::IDOMBrush> mask;
    if (auto path = KPL::objectCast<KPL::IDOMPathNode>(node))
        mask = path->getOpacityMask();
    else if (auto glyphs = KPL::objectCast<KPL::IDOMGlyphs>(node))
        mask = glyphs->getOpacityMask();
    else if (auto group = KPL::objectCast<KPL::IDOMTransparencyGroup>(node))
        mask = group->getSoftMask();
    KPL::shared_ptr<KPL::IDOMSoftMaskBrush> softMask = KPL::objectCast<KPL::IDOMSoftMaskBrush>(mask);
    if (!softMask) return;
    KPL::shared_ptr<KPL::IDOMTransparencyGroup> content = softMask->getGroup();
    if (!content) return;
    // The mask's group is what the mask is made of, not a group of the page:
    // only the groups inside it count.
    const CTransformState atNode = CTransformState::enterNode(state, node, true, true, true, true);
    // The order matters, as each state builds on the one before: node, then brush, then the mask's
    // group.
    const CTransformState atBrush = CTransformState::enterBrush(atNode, mask, eBrushUsageOpacityMask);
    const CTransformState atGroup = CTransformState::enterNode(atBrush, content, true, true, true, true);
    scanChildren(content, atGroup, d);
}

namespace {

// Estimates without any geometry whether the page is opaque and how deep its passes nest. Both
// results move one way only, opaque to false and nesting upwards, so the order of the visits does
// not change them. Content outside the page counts as well, since no bounds are tested.
class CPageImagesWalk {
public:
    CVkRPageImages result;

    void node(const KPL::shared_ptr<KPL::IDOMNode>& n, uint32_t d) {
        if (!n) return;
        // Forms placed within forms may multiply the nodes without end: past
        // a bound the estimate is the worst (small tiles), not a hang.
        if (++m_visits > kMaxVisits) {
            result.opaque = false;
            result.nesting = std::max(result.nesting, kWorstNesting);
            return;
        }
        // Nesting past this limit throws, while too many visits only give the worst estimate.
        CScanDepth guard(m_depth);
        result.nesting = std::max(result.nesting, d);
        switch (n->getNodeType()) {
            case KPL::eDOMFixedPageNode:
                // Here a page group of any kind is a level, unlike in scanContent. The raised d
                // reaches the result through the children, so a page without children stays at
                // nesting 0.
                if (auto page = KPL::objectCast<KPL::IDOMFixedPage>(n); page && page->getPageGroup()) {
                    result.opaque = false;
                    d += 1;
                }
                break;
            case KPL::eDOMGroupNode: break;
            case KPL::eDOMTransparencyGroupNode:
            case KPL::eDOMCanvasNode: {
                result.opaque = false;
                // Unlike in scanSoftMask, the mask's own group counts here. For a group at depth 0
                // the mask raises the nesting to 1, its group is visited at depth 1, and the
                // content of that group at depth 2.
                if (auto group = KPL::objectCast<KPL::IDOMTransparencyGroup>(n)) mask(group->getSoftMask(), d + 1);
                d += 1;
                break;
            }
            case KPL::eDOMPathNode: {
                auto path = KPL::objectCast<KPL::IDOMPathNode>(n);
                if (!path) return;
                paint(path->getOpacity(), path->getBlendMode(), path->getOpacityMask(), d);
                brush(path->getFill(), d);
                brush(path->getStroke(), d);
                break;
            }
            case KPL::eDOMGlyphsNode: {
                auto glyphs = KPL::objectCast<KPL::IDOMGlyphs>(n);
                if (!glyphs) return;
                paint(glyphs->getOpacity(), glyphs->getBlendMode(), glyphs->getOpacityMask(), d);
                brush(glyphs->getFill(), d);
                // Type 3 glyphs are content of their own, images among them.
                if (KPL::objectCast<KPL::IDOMType3Font>(glyphs->getFont())) result.opaque = false;
                return;
            }
            case KPL::eDOMFormInstanceNode: {
                auto instance = KPL::objectCast<KPL::IDOMFormInstance>(n);
                // The form is visited at the instance's depth, since placing it needs no level of
                // its own. A missing form is ignored by the null test in node.
                if (instance) node(instance->getForm(), d);
                return;
            }
            case KPL::eDOMFormNode: break;
            // A node kind without a case of its own makes the page count as not opaque, but its
            // children are still visited.
            default: result.opaque = false; break;
        }
        for (KPL::shared_ptr<KPL::IDOMNode> child = n->getFirstChild(); child; child = child->getNextSibling())
            node(child, d);
    }

private:
    void paint(float opacity, int32_t blendMode, const KPL::shared_ptr<KPL::IDOMBrush>& opacityMask, uint32_t d) {
        // One object with transparency, a blend mode other than 1 or a mask is enough to make the
        // whole page count as not opaque.
        if (opacity != 1.0f || blendMode != 1 || opacityMask) result.opaque = false;
        mask(opacityMask, d + 1);
    }
    void mask(const KPL::shared_ptr<KPL::IDOMBrush>& m, uint32_t d) {
        if (!m) return;
        result.nesting = std::max(result.nesting, d);
        if (auto soft = KPL::objectCast<KPL::IDOMSoftMaskBrush>(m)) node(soft->getGroup(), d);
    }
    // A null brush paints nothing and changes no result. A solid brush keeps the page opaque only
    // when both its own opacity and its colour's alpha are exactly 1; a missing colour counts as
    // not opaque.
    void brush(const KPL::shared_ptr<KPL::IDOMBrush>& b, uint32_t d) {
        if (!b) return;
        if (auto solid = KPL::objectCast<KPL::IDOMSolidColorBrush>(b)) {
            KPL::shared_ptr<KPL::IDOMColor> colour = solid->getColor();
            if (b->getOpacity() != 1.0f || !colour || colour->getAlpha() != 1.0f) result.opaque = false;
            return;
        }
        result.opaque = false;
        // A masked, visual or pattern brush draws through a pass of its own.
        const int32_t type = b->getBrushType();
        // Only the one extra level is counted; the content such a brush draws is not walked.
        if (type == KPL::eDOMMaskedBrush || type == KPL::eDOMVisualBrush || type == KPL::eDOMTilingPatternBrush)
            result.nesting = std::max(result.nesting, d + 1);
    }

    static constexpr uint64_t kMaxVisits = 1000000;
    static constexpr uint32_t kWorstNesting = 8;
    uint32_t m_depth = 0;
    uint64_t m_visits = 0;
};

}  // namespace

CVkRPageImages estimatePageImages(const KPL::shared_ptr<KPL::IDOMNode>& content) {
    if (!content) badArguments();
    CPageImagesWalk walk;
    walk.node(content, 0);
    return walk.result;
}

}  // namespace TulnOrvo
