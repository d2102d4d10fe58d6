// The tiler's scan for the deepest nesting of transparency groups.
#include "dombrush.h"
#include "domform.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompath.h"
#include "kplerror.h"
#include "renderspec.h"
#include "transformstate.h"
#include "vkrcolour.h"
#include "vkrtiling.h"
#include "vulkanif.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = kVkRTilingPlace;
// Content nested deeper than this is refused (a form drawing itself, hostile nesting).
constexpr uint32_t kMaxScanNesting = 256;

[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }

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

}  // namespace

void CVkRTiler::scanContent(const KPL::shared_ptr<KPL::IDOMNode>& content, const KPL::RectTmpl<double>& source,
                            const CRenderSpec& spec, const CVkRColourIntercepts& intercepts) {
    if (!content) badArguments();
    CTransformState page;
    const double W = double(m_superWidth), H = double(m_superHeight);
    if (W > 0 && H > 0 && source.width > 0 && source.height > 0) {
        const double sx = W / source.width, sy = H / source.height;
        page.transform = KPL::CTransformMatrix<double>(sx, 0, 0, sy, -(sx * source.x), -(sy * source.y));
    }
    page.hasClip = true;
    page.clipRect = KPL::RectTmpl<double>(0, 0, W, H);
    m_scanDepth = 0;
    if (content->getNodeType() == KPL::eDOMFixedPageNode) {
        KPL::shared_ptr<KPL::IDOMFixedPage> fixed = KPL::objectCast<KPL::IDOMFixedPage>(content);
        if (!fixed) badArguments();
        uint32_t start = 0;
        if (KPL::shared_ptr<KPL::IDOMTransparencyGroup> group = fixed->getPageGroup()) {
            KPL::shared_ptr<KPL::IDOMColorSpace> space = group->getColorSpace();
            if (group->isKnockout() || (space && !intercepts.isSameSpace(space, spec.processColorSpace, false)))
                start = 1;
        }
        for (KPL::shared_ptr<KPL::IDOMNode> child = content->getFirstChild(); child; child = child->getNextSibling())
            scanNode(child, page, start);
        return;
    }
    scanNode(content, page, 0);
}

void CVkRTiler::scanNode(const KPL::shared_ptr<KPL::IDOMNode>& node, const CTransformState& state, uint32_t d) {
    if (!node || !state.hasClip) badArguments();
    CScanDepth guard(m_scanDepth);
    KPL::RectTmpl<double> bounds = node->getBounds(true, false);
    state.transform.transformRect(bounds);
    bounds.intersect(state.clipRect);
    if (bounds.isEmpty()) return;
    const int32_t type = node->getNodeType();
    switch (type) {
        case KPL::eDOMTransparencyGroupNode:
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
    const CTransformState atBrush = CTransformState::enterBrush(atNode, mask, eBrushUsageOpacityMask);
    const CTransformState atGroup = CTransformState::enterNode(atBrush, content, true, true, true, true);
    scanChildren(content, atGroup, d);
}

}  // namespace TulnOrvo
