// The transform state: how a walk derives a child's state from its parent's.
#include "transformstate.h"

#include <vector>

#include "domform.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompath.h"
#include "kplerror.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Works out the drawing state (transform, clip rectangle, colour settings, edge mode) that holds
// inside a node or a brush. enterNode and enterBrush copy the parent's state, change what the node
// or brush states, and return the copy, so a walk can still use the parent's state for the next
// sibling. The constructor reaches the same result for a lone node by replaying enterNode from its
// topmost ancestor down. Transforms compose child first, and clip rectangles are kept in the
// outermost space, so a node's bounds are mapped outward before they are intersected.
constexpr const char* kPlace = "transforms\\transformstate";

// The lines each error is reported at, whatever this file's layout: error
// texts carry them, so they stay the same from build to build.
namespace line {
constexpr int kNullNode = 48, kPage = 97, kTransparencyGroup = 113, kGroup = 159, kGlyphs = 177, kPath = 201;
constexpr int kForm = 229, kFormInstance = 264, kNullBrush = 330, kVisualBrush = 354, kImageBrush = 386;
constexpr int kTilingBrush = 402;
}  // namespace line

// A mismatched or null object raises an error at the given fixed line. The pointer returned owns
// nothing and is good only while the caller holds the node or brush.
template <class T>
const T* asKind(const IRCObject* object, int line) {
    auto* t = dynamic_cast<const T*>(object);
    if (!t) throwKPLError(KPL_ERR_UNDEFINED, kPlace, line);
    return t;
}

// Narrows the clip, or starts one if the state has none. clipRect means nothing while hasClip is
// off, so the first rectangle replaces it. An empty first rectangle is stored with hasClip on: it
// clips everything away, which is not the same as having no clip.
void clipTo(CTransformState& s, RectTmpl<double> r) {
    if (s.hasClip) {
        s.clipRect = s.clipRect.intersection(r);
    } else {
        s.clipRect = r.isEmpty() ? RectTmpl<double>::emptyRect() : r;
        s.hasClip = true;
    }
}

}  // namespace

CTransformState::CTransformState(const shared_ptr<IDOMNode>& node) {
    if (!node) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    std::vector<shared_ptr<IDOMNode>> chain;
    // The chain runs from the node up to its root and is then read backwards, since each state is
    // built on its parent's.
    for (shared_ptr<IDOMNode> n = node; n; n = n->getParent()) chain.push_back(n);
    CTransformState s;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) s = enterNode(s, *it, true, true, true, true);
    *this = std::move(s);
}

// Treats the node as the top of its tree: ancestors, if it has some, add nothing.
CTransformState CTransformState::forRootNode(const shared_ptr<IDOMNode>& node) {
    return enterNode(CTransformState(), node, true, true, true, true);
}

CTransformState CTransformState::enterNode(const CTransformState& parent, const shared_ptr<IDOMNode>& node,
                                           bool applyTransform, bool applyClip, bool applyColorProperties,
                                           bool applyEdgeMode) {
    if (!node) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, line::kNullNode);
    // A clip cannot be mapped without the transform, so asking for the clip alone updates the
    // transform too.
    const bool wantTransform = applyTransform || applyClip;
    CTransformState s = parent;
    CTransformMatrix<double> N;
    shared_ptr<IDOMPathGeometry> C;
    shared_ptr<IDOMColorSpace> G;
    // -1 means the node states no value, and the inherited one stays.
    int32_t I = -1, B = -1;
    const IDOMNode* n = node.get();
    // A form's clip is its own bounds, mapped once the transform is known.
    bool formClip = false;
    RectTmpl<double> formBounds;

    switch (n->getNodeType()) {
        case eDOMFixedPageNode: {
            auto* page = asKind<IDOMFixedPage>(n, line::kPage);
            if (applyClip) {
                // A page starts the clip afresh from its own size; an inherited clip is replaced,
                // not intersected.
                s.hasClip = true;
                s.clipRect = RectTmpl<double>(0, 0, page->getWidth(), page->getHeight());
            }
            break;
        }
        case eDOMTransparencyGroupNode:
        case eDOMCanvasNode: {
            auto* tg = asKind<IDOMTransparencyGroup>(n, line::kTransparencyGroup);
            G = tg->getColorSpace();
            if (applyEdgeMode && n->getNodeType() == eDOMCanvasNode) {
                auto* canvas = dynamic_cast<const IDOMCanvas*>(n);
                // Edge mode 1 switches aliasing on; other values leave the inherited flag as it
                // is, so a child does not undo its ancestor's choice.
                if (canvas && canvas->getEdgeMode() == 1) s.aliased = 1;
            }
            if (applyColorProperties) {
                I = getNodeRenderingIntent(n);
                B = getNodeBlackPointCompensation(n);
            }
        }
            // Canvases and transparency groups are groups as well; the group case reads their
            // transform and clip.
            [[fallthrough]];
        case eDOMGroupNode:
        case eDOMCharPathGroupNode: {
            auto* g = asKind<IDOMGroup>(n, line::kGroup);
            if (wantTransform) N = g->getTransform();
            if (applyClip) C = g->getClip();
            break;
        }
        case eDOMGlyphsNode: {
            auto* gl = asKind<IDOMGlyphs>(n, line::kGlyphs);
            if (wantTransform) N = gl->getTransform();
            if (applyClip) C = gl->getClip();
            if (applyColorProperties) {
                I = getNodeRenderingIntent(n);
                B = getNodeBlackPointCompensation(n);
            }
            break;
        }
        case eDOMPathNode: {
            auto* p = asKind<IDOMPathNode>(n, line::kPath);
            if (wantTransform) N = p->getTransform();
            if (applyClip) C = p->getClip();
            if (applyEdgeMode && p->getEdgeMode() == 1) s.aliased = 1;
            if (applyColorProperties) {
                I = p->getRenderingIntent();
                B = p->getBlackPointCompensation();
            }
            break;
        }
        case eDOMFormNode: {
            auto* f = asKind<IDOMForm>(n, line::kForm);
            if (wantTransform) N = f->getTransform();
            if (applyClip) {
                formClip = true;
                formBounds = f->getBounds(false, true);
            }
            break;
        }
        case eDOMFormInstanceNode: {
            auto* fi = asKind<IDOMFormInstance>(n, line::kFormInstance);
            if (wantTransform) N = fi->getTransform();
            break;
        }
        default: break;
    }

    // The bounds go through the form's own matrix first and the parent's second. They can start a
    // clip where there was none, which a clip geometry below cannot.
    if (formClip) {
        N.transformRect(formBounds);
        parent.transform.transformRect(formBounds);
        clipTo(s, formBounds);
    }
    // The node's matrix applies first: with a node scaled by 2 in a parent shifted by 100, x = 5
    // becomes 10 and then 110.
    if (wantTransform) s.transform = CTransformMatrix<double>::product(N, parent.transform);
    // The geometry's bounds lie in the node's space, so s.transform must already include the
    // node's matrix here.
    if (applyClip && s.hasClip && C) {
        RectTmpl<double> r;
        C->getBounds(r, true);
        s.transform.transformRect(r);
        s.clipRect = s.clipRect.intersection(r);
    }
    if (G) s.groupColorSpace = G;
    if (applyColorProperties) {
        if (I != -1) {
            s.renderingIntentSet = true;
            s.renderingIntent = I;
        }
        if (B != -1) s.blackPointCompensation = B;
    }
    return s;
}

// Content inside the brush passes through the viewbox mapping if there is one, then the brush
// transform, then the parent's transform; the products below are built in the reverse of that
// order.
CTransformState CTransformState::enterBrush(const CTransformState& parent, const shared_ptr<IDOMBrush>& brush,
                                            int32_t brushUsage) {
    if (!brush) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, line::kNullBrush);
    CTransformState s = parent;
    s.brushUsage = brushUsage;
    if (auto* t = dynamic_cast<const IDOMTransformableBrush*>(brush.get()))
        s.transform = CTransformMatrix<double>::product(t->getBrushTransform(), s.transform);
    switch (brush->getBrushType()) {
        case eDOMVisualBrush: {
            auto* v = asKind<IDOMVisualBrush>(brush.get(), line::kVisualBrush);
            const RectTmpl<double>& box = v->getViewbox();
            const RectTmpl<double>& port = v->getViewport();
            CTransformMatrix<double> V;
            // Maps the viewbox onto the viewport. With a box at x 5, width 10, and a port at x
            // 100, width 20, sx is 2 and the shift is 100 - 5 * 2 = 90, so 5 lands on 100 and 15
            // on 120. If a side is zero or negative, V stays the identity and no division by zero
            // can occur.
            if (box.width > 0 && port.width > 0 && box.height > 0 && port.height > 0) {
                const double sx = port.width / box.width, sy = port.height / box.height;
                V = CTransformMatrix<double>(sx, 0, 0, sy, port.x - box.x * sx, port.y - box.y * sy);
            }
            s.transform = CTransformMatrix<double>::product(V, s.transform);
            // Tiled content appears at many places, so a clip worked out for one place does not
            // fit it and is dropped.
            if (v->getTileMode() != eDOMTileNone) {
                s.hasClip = false;
            } else if (s.hasClip) {
                // The viewbox is in content space, so it is mapped by the transform that already
                // includes V.
                RectTmpl<double> r = box;
                s.transform.transformRect(r);
                s.clipRect = s.clipRect.intersection(r);
            }
            break;
        }
        case eDOMImageBrush:
        case eDOMMaskedBrush: {
            auto* image = asKind<IDOMImageBrush>(brush.get(), line::kImageBrush);
            if (image->getTileMode() != eDOMTileNone) s.hasClip = false;
            break;
        }
        case eDOMTilingPatternBrush: {
            auto* tiling = asKind<IDOMTilingPatternBrush>(brush.get(), line::kTilingBrush);
            s.hasClip = false;
            if (tiling->getPaintType() == 2) s.uncolouredPattern = true;
            break;
        }
        default: break;
    }
    return s;
}

}  // namespace TulnOrvo
