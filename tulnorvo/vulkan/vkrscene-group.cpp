// Transparency groups and the page group in the scene build, with the two
// shortcuts: flattening a group that needs no transparency, and folding a
// group around one path into the path.
#include <cmath>
#include <vector>

#include "checktransparency.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompath.h"
#include "domform.h"
#include "kplerror.h"
#include "pvalue.h"
#include "transformstate.h"
#include "vkrcolour.h"
#include "vkrscene.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

// Turns a transparency group or a page with its own group into items of the scene being built. The
// group's clip and bounds are first cut to tile pixels; then its children go straight into the
// parent scene, or a folded copy of its one path does, or a nested scene is filled and added as
// one group item. CVkRBuildSceneState carries the target scene, soft mask, blending space and
// transparency flag along the way. The nested route works on a copy of it, so what must reach the
// parent is set there by hand, after the children are built.
constexpr const char* kPlace = kVkRScenePlace;

// The default argument is evaluated where the function is called, so the error carries the line of
// the failed test and not this one.
[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }

// The device pixels a rectangle touches, at least one each way.
KPL::RectTmpl<int32_t> deviceRect(const KPL::RectTmpl<double>& r) {
    if (r.isEmpty()) return KPL::RectTmpl<int32_t>();
    // Rounding goes outward: x 10.2 with width 0.5 gives 10 and 11, one whole column. The range
    // test that follows is a negated "all within" so that NaN, which fails every comparison, gives
    // the empty rectangle too.
    const double x0 = std::floor(r.x), y0 = std::floor(r.y);
    const double x1 = std::ceil(r.x + r.width), y1 = std::ceil(r.y + r.height);
    // Beyond 32-bit pixels nothing can be on a tile.
    if (!(x0 > -2147483648.0 && y0 > -2147483648.0 && x1 < 2147483647.0 && y1 < 2147483647.0))
        return KPL::RectTmpl<int32_t>();
    // A zero extent on a whole coordinate, such as x 5 with width 0, has floor and ceiling both 5;
    // if it got past the empty test it still takes one pixel.
    int32_t w = int32_t(x1 - x0), h = int32_t(y1 - y0);
    if (w == 0) w = 1;
    if (h == 0) h = 1;
    return KPL::RectTmpl<int32_t>(int32_t(x0), int32_t(y0), w, h);
}

// The device rectangle of page pixels moved onto the tile.
KPL::RectTmpl<int32_t> tileRect(const KPL::RectTmpl<double>& pageRect, const CVkRBuildSceneState& state) {
    KPL::RectTmpl<int32_t> r = deviceRect(pageRect);
    if (r.isEmpty()) return r;
    // Page pixel 1030 on a tile with origin 1024 becomes 6. The subtraction is in 64 bits so that
    // it cannot wrap: -2147483000 less 1000 falls below INT32_MIN and gives an empty rectangle.
    const int64_t x = int64_t(r.x) - state.originX, y = int64_t(r.y) - state.originY;
    if (x < INT32_MIN || y < INT32_MIN) return KPL::RectTmpl<int32_t>();
    r.x = int32_t(x);
    r.y = int32_t(y);
    return r;
}

// The far edges are summed in 64 bits because x + width can pass the 32-bit limit. Rectangles that
// only touch, 0 to 10 and 10 to 20, come back with width 0 at x 10, so callers test width and
// height before using the result.
KPL::RectTmpl<int32_t> intersection(const KPL::RectTmpl<int32_t>& a, const KPL::RectTmpl<int32_t>& b) {
    if (a.isEmpty() || b.isEmpty()) return KPL::RectTmpl<int32_t>();
    const int64_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int64_t x1 = std::min(int64_t(a.x) + a.width, int64_t(b.x) + b.width);
    const int64_t y1 = std::min(int64_t(a.y) + a.height, int64_t(b.y) + b.height);
    if (x1 < x0 || y1 < y0) return KPL::RectTmpl<int32_t>();
    return KPL::RectTmpl<int32_t>(int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0));
}

// A property that is absent, not an integer, or an integer other than 1 counts as false.
bool alphaIsShapeOf(const KPL::IDOMNode& node) {
    KPL::PValue v;
    return node.getProperty("AlphaIsShape", v) && v.getTag() == KPL::PValue::kInt && v.getInt() == 1;
}

// Children are built in document order, which is the painting order. They share one state by
// reference, so transparency noted by one child is seen by the siblings after it.
void buildChildren(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                   const KPL::shared_ptr<KPL::IDOMShape>& clip, const KPL::shared_ptr<KPL::IDOMNode>& parent) {
    for (KPL::shared_ptr<KPL::IDOMNode> child = parent->getFirstChild(); child; child = child->getNextSibling())
        CVkRScene::buildNode(renderer, state, transform, clip, child);
}

// A group around one path (through plain groups) as that path with the
// group's opacity and blend mode; null when it cannot be folded.
KPL::shared_ptr<KPL::IDOMNode> simplifyTransparencyGroup(KPL::IKPLClassFactory* factory,
                                                         const KPL::shared_ptr<KPL::IDOMTransparencyGroup>& group) {
    // Inside an isolated group the path blends with an empty backdrop; drawn straight into the
    // parent it would blend with what lies there.
    if (group->isIsolated()) return nullptr;
    std::vector<KPL::shared_ptr<KPL::IDOMNode>> crossed;
    KPL::shared_ptr<KPL::IDOMNode> node = group->getFirstChild();
    while (node && node->getNodeType() == KPL::eDOMGroupNode && !node->getNextSibling()) {
        // The list runs from the outside in: for group > G1 > G2 > path it holds G1, G2. A plain
        // group with a sibling ends the walk and is then turned down by the test for a single
        // path.
        crossed.push_back(node);
        node = node->getFirstChild();
    }
    if (!node || node->getNextSibling() || node->getNodeType() != KPL::eDOMPathNode) return nullptr;
    KPL::shared_ptr<KPL::IDOMPathNode> path = KPL::objectCast<KPL::IDOMPathNode>(node);
    // Fill and stroke overlap along the outline. With the group's opacity 0.5 put on each, the
    // overlap would cover 1 - 0.5 * 0.5 = 0.75 where the group gives 0.5.
    if (!path || (path->getFill() && path->getStroke())) return nullptr;
    // The path has room for one blend mode and one opacity mask, so folding works only if the
    // group or the path leaves each of them unused.
    if (group->getBlendMode() != 1 && path->getBlendMode() != 1) return nullptr;
    const KPL::shared_ptr<KPL::IDOMBrush> groupMask = group->getSoftMask();
    if (groupMask && path->getOpacityMask()) return nullptr;
    // The group's mask moves into the path's space: undo the path's and the
    // crossed groups' transforms, so that it lies where the group put it.
    KPL::CTransformMatrix<double> toGroup = path->getTransform();
    // Taken from the innermost group outward, so G1 > G2 > path gives path, then G2, then G1. The
    // group's own transform is left out because the caller has already entered the group when it
    // builds the result.
    for (auto it = crossed.rbegin(); it != crossed.rend(); ++it) {
        KPL::shared_ptr<KPL::IDOMGroup> plain = KPL::objectCast<KPL::IDOMGroup>(*it);
        if (!plain) return nullptr;
        toGroup = KPL::CTransformMatrix<double>::product(toGroup, plain->getTransform());
    }
    if (groupMask) {
        KPL::CTransformMatrix<double> inverse = toGroup;
        if (!inverse.invert()) return nullptr;
    }

    // All changes go to a clone; the document's path stays as it was.
    KPL::shared_ptr<KPL::IDOMPathNode> clone = KPL::objectCast<KPL::IDOMPathNode>(path->cloneNode(factory));
    if (!clone) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    if (groupMask) {
        KPL::shared_ptr<KPL::IDOMBrush> moved = groupMask->getTransformedBrush(factory, toGroup);
        if (!moved) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        clone->setOpacityMask(moved);
    }
    const float opacity = group->getOpacity();
    // The group's opacity is multiplied into the brush: 0.8 under a group at 0.5 becomes 0.4. Only
    // one of fill and stroke can exist here, so it applies once. The brush is copied first, so
    // that one shared with the document is not altered.
    if (opacity != 1.0f) {
        for (bool fill : {true, false}) {
            KPL::shared_ptr<KPL::IDOMBrush> brush = fill ? clone->getFill() : clone->getStroke();
            if (!brush) continue;
            KPL::shared_ptr<KPL::IDOMBrush> copy = KPL::cloneAs<KPL::IDOMBrush>(brush, factory);
            copy->setOpacity(copy->getOpacity() * opacity);
            if (fill)
                clone->setFill(copy);
            else
                clone->setStroke(copy);
        }
    }
    if (group->getBlendMode() != 1) clone->setBlendMode(group->getBlendMode());
    KPL::shared_ptr<KPL::IDOMNode> result = clone;
    // The crossed groups are rebuilt around the path from the inside out, so that their own
    // transforms still apply: the path goes into the copy of G2, and that into the copy of G1.
    for (auto it = crossed.rbegin(); it != crossed.rend(); ++it) {
        KPL::shared_ptr<KPL::IDOMNode> wrapper = (*it)->cloneNode(factory);
        if (!wrapper) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        wrapper->appendChild(result);
        result = wrapper;
    }
    return result;
}

}  // namespace

// --- The flattening test ---------------------------------------------------------------------

bool CheckIfOpaque::check(const KPL::shared_ptr<KPL::IDOMNode>& root) const {
    // Walks the subtree with an explicit stack and stops at the first node that needs
    // transparency. Visiting order does not matter, since the answer is only yes or no; a null
    // root gives true.
    std::vector<KPL::shared_ptr<KPL::IDOMNode>> stack;
    if (root) stack.push_back(root);
    // A missing brush paints nothing and so passes. Overprint fails at once, without looking at
    // the brush, because it lets colour beneath show through.
    auto opaqueBrush = [&](const KPL::shared_ptr<KPL::IDOMBrush>& brush, bool overprint) {
        return !brush || (!overprint && !KPL::checkBrushForTransparency(m_factory, brush, false));
    };
    while (!stack.empty()) {
        KPL::shared_ptr<KPL::IDOMNode> node = std::move(stack.back());
        stack.pop_back();
        bool children = true;
        switch (node->getNodeType()) {
            case KPL::eDOMTransparencyGroupNode:
            case KPL::eDOMCanvasNode: {
                KPL::shared_ptr<KPL::IDOMTransparencyGroup> g = KPL::objectCast<KPL::IDOMTransparencyGroup>(node);
                // A nested group passes only if removing it changes nothing. A non-isolated one is
                // refused even when its other settings are neutral.
                if (!g || !g->isIsolated() || g->isKnockout() || g->getColorSpace() || g->getSoftMask() ||
                    g->getOpacity() != 1.0f || g->getBlendMode() != 1)
                    return false;
                break;
            }
            case KPL::eDOMPathNode: {
                KPL::shared_ptr<KPL::IDOMPathNode> p = KPL::objectCast<KPL::IDOMPathNode>(node);
                if (!p || p->getOpacityMask() || p->getOpacity() != 1.0f || p->getBlendMode() != 1) return false;
                if (!opaqueBrush(p->getFill(), p->getFill() && p->getFillOverprint())) return false;
                if (!opaqueBrush(p->getStroke(), p->getStroke() && p->getStrokeOverprint())) return false;
                break;
            }
            case KPL::eDOMGlyphsNode: {
                KPL::shared_ptr<KPL::IDOMGlyphs> g = KPL::objectCast<KPL::IDOMGlyphs>(node);
                if (!g || g->getOpacityMask() || g->getOpacity() != 1.0f || g->getBlendMode() != 1) return false;
                if (!opaqueBrush(g->getFill(), g->getFill() && g->getOverprint())) return false;
                break;
            }
            case KPL::eDOMCharPathGroupNode: {
                KPL::shared_ptr<KPL::IDOMCharPathGroup> cp = KPL::objectCast<KPL::IDOMCharPathGroup>(node);
                if (!cp) return false;
                // The stroke paths or clipped content are fetched through their own getters and
                // pushed by hand. A stroke path marked as overprinting is refused here even
                // without a stroke brush, which the path case would let through.
                if (cp->getCharPathType() == 0) {
                    if (KPL::shared_ptr<KPL::IDOMNode> content = cp->getStrokePaths()) {
                        KPL::shared_ptr<KPL::IDOMPathNode> p = KPL::objectCast<KPL::IDOMPathNode>(content);
                        if (p && p->getStrokeOverprint()) return false;
                        stack.push_back(content);
                    }
                } else if (cp->getCharPathType() == 1) {
                    if (KPL::shared_ptr<KPL::IDOMNode> content = cp->getClippedContent()) stack.push_back(content);
                } else {
                    KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
                }
                break;
            }
            case KPL::eDOMFormInstanceNode: {
                KPL::shared_ptr<KPL::IDOMFormInstance> fi = KPL::objectCast<KPL::IDOMFormInstance>(node);
                if (!fi || fi->getSoftMask()) return false;
                // The form is examined in place of the instance's own children; an instance
                // without a form passes.
                if (KPL::shared_ptr<KPL::IDOMForm> form = fi->getForm()) stack.push_back(form);
                children = false;
                break;
            }
            // Other kinds of node are not tested themselves and pass or fail by their children
            // alone.
            default: break;
        }
        if (children)
            for (KPL::shared_ptr<KPL::IDOMNode> c = node->getFirstChild(); c; c = c->getNextSibling()) stack.push_back(c);
    }
    return true;
}

// --- Transparency groups ----------------------------------------------------------------

void CVkRScene::buildTransparencyGroup(CVulkanRenderer& renderer, CVkRBuildSceneState& state,
                                       const CTransformState& transform, const KPL::shared_ptr<KPL::IDOMShape>& clip,
                                       const KPL::shared_ptr<KPL::IDOMNode>& node, bool maskedBrush) {
    if (!state.scene || !state.processColourSpace || !clip || !node) badArguments();
    KPL::shared_ptr<KPL::IDOMTransparencyGroup> group = KPL::objectCast<KPL::IDOMTransparencyGroup>(node);
    if (!group) badArguments();
    CVkRBuildNesting nesting;
    // Everything below uses this entered state, the folded path included, so the group's transform
    // is applied exactly once.
    const CTransformState child = CTransformState::enterNode(transform, node, true, true, true, true);
    KPL::shared_ptr<KPL::IDOMShape> childClip =
        renderer.applyGroupClip(group, clip, child, 0, state.originX, state.originY);
    if (childClip->isEmpty()) return;

    KPL::RectTmpl<double> bounds = node->getBounds(false, false);
    if (bounds.isEmpty()) return;
    child.transform.transformRect(bounds);
    // Both rectangles are in tile pixels here. The result later becomes the shape of the group
    // item, and a group that misses the tile ends before any of its children are built.
    const KPL::RectTmpl<int32_t> rect = intersection(tileRect(bounds, state), childClip->getPixelBounds());
    if (rect.width < 1 || rect.height < 1) return;

    CheckIfOpaque* checker = state.opacityChecker.get();
    // A depth above 0 means an enclosing group has passed the check, which covered its whole
    // subtree, so groups within it are flattened without walking them again.
    if (checker && checker->getDisableCount() == 0 && (checker->depth > 0 || checker->check(node))) {
        ++checker->depth;
        try {
            buildChildren(renderer, state, child, childClip, node);
        } catch (...) {
            // The depth must drop on failure too; left raised, it would make later groups flatten
            // unchecked.
            --checker->depth;
            throw;
        }
        --checker->depth;
        return;
    }
    // Folding would carry the group's soft mask into the path, and with maskedBrush set that mask
    // must stay out, as it does further down.
    if (!maskedBrush) {
        if (KPL::shared_ptr<KPL::IDOMNode> folded = simplifyTransparencyGroup(renderer.getFactory(), group)) {
            buildNode(renderer, state, child, childClip, folded);
            return;
        }
    }

    // The group's own space counts only if the group is isolated; otherwise the current process
    // space is used. Separation colorants override both and keep the parent scene's space.
    KPL::shared_ptr<KPL::IDOMColorSpace> ownSpace = group->getColorSpace();
    KPL::shared_ptr<KPL::IDOMColorSpace> groupSpace = state.processColourSpace;
    if (group->isIsolated() && ownSpace) groupSpace = ownSpace;
    if (state.separationColorants) groupSpace = state.scene->getColorSpace();
    const int32_t intent = child.renderingIntentSet ? child.renderingIntent : groupSpace->getRenderingIntent();
    KPL::shared_ptr<CVkRScene> nested = create(renderer.getFactory(), state.scene->getDevice(), groupSpace, intent,
                                               child.blackPointCompensation, state.intercepts,
                                               state.scene->getMatrix());
    // A copy, so that the new scene, mask and colour space end with this group and do not reach
    // its siblings.
    CVkRBuildSceneState inner = state;
    inner.scene = nested;
    // The nested scene starts without a mask of its own: the parent's mask
    // applies when the group is composited.
    inner.softMask = nullptr;
    // The pointer comparison tells whether the group's own space was the one chosen. Only if it
    // also differs from the current process space do the children switch to it, and the process
    // colorants are then cleared with it.
    if (ownSpace && groupSpace.get() == ownSpace.get() &&
        !state.intercepts->isSameSpace(state.processColourSpace, ownSpace, false)) {
        inner.processColourSpace = ownSpace;
        inner.processColorants = nullptr;
    }
    // An isolated group starts afresh at 0 and a knockout group at 1; one that is both ends at 1
    // because knockout is tested last. Any other group keeps the parent's value.
    if (group->isIsolated()) inner.transparencySeen = 0;
    if (group->isKnockout()) inner.transparencySeen = 1;
    buildChildren(renderer, inner, child, childClip, node);
    // Leaving here, before the mask is added, keeps an empty group from putting a mask without
    // content into the parent scene.
    if (nested->isEmpty()) return;

    // The mask goes to the parent's state, not the inner one, and before the group item it is to
    // act on.
    if (!maskedBrush) renderer.addSoftMask(state, child, group->getSoftMask());
    const int32_t blendMode = effectiveBlendMode(state, group->getBlendMode());
    // The children raised this flag only in the inner copy, so the parent's is raised here for the
    // nodes that follow.
    state.transparencySeen = 1;
    KPL::shared_ptr<KPL::IDOMShape> shape = KPL::IDOMShape::create(renderer.getFactory(), 96.0f, rect);
    state.scene->addItem(CVkRSceneGroupItem::create(nested, shape, state.scene->getMatrix(), group->getOpacity(),
                                                    blendMode, alphaIsShapeOf(*node), group->isIsolated(),
                                                    group->isKnockout()));
}

void CVkRScene::buildFixedPage(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                               const KPL::shared_ptr<KPL::IDOMShape>& clip, const KPL::shared_ptr<KPL::IDOMNode>& node) {
    if (!state.scene || !state.processColourSpace || !state.intercepts || !clip || !node) badArguments();
    KPL::shared_ptr<KPL::IDOMFixedPage> page = KPL::objectCast<KPL::IDOMFixedPage>(node);
    if (!page) badArguments();
    KPL::shared_ptr<KPL::IDOMTransparencyGroup> pageGroup = page->getPageGroup();
    KPL::shared_ptr<KPL::IDOMColorSpace> blending = pageGroup ? pageGroup->getColorSpace() : nullptr;
    const bool foreign = blending && !state.intercepts->isSameSpace(state.processColourSpace, blending, false);
    // A page group needs a scene of its own only for knockout or for a blending space different
    // from the process space. Otherwise the page's children are built directly, as if it had no
    // group.
    if (!pageGroup || (!pageGroup->isKnockout() && !foreign)) {
        buildChildren(renderer, state, transform, clip, node);
        return;
    }
    KPL::RectTmpl<double> bounds(0, 0, page->getWidth(), page->getHeight());
    transform.transform.transformRect(bounds);
    const KPL::RectTmpl<int32_t> rect = intersection(tileRect(bounds, state), clip->getPixelBounds());
    if (rect.width <= 0 || rect.height <= 0) return;
    KPL::IKPLClassFactory* factory = renderer.getFactory();
    KPL::shared_ptr<KPL::IDOMShape> shape = KPL::IDOMShape::create(factory, 96.0f, rect);
    // The shape is cut in place and the clip belongs to the caller, hence the clone.
    KPL::shared_ptr<KPL::IDOMShape> contentClip = KPL::cloneAs<KPL::IDOMShape>(clip, factory);
    contentClip->intersect(shape);
    KPL::shared_ptr<KPL::IDOMColorSpace> groupSpace = blending ? blending : state.processColourSpace;
    // With separation colorants the page's blending space is passed over, and the process space
    // below stays as it is to match.
    if (state.separationColorants) groupSpace = state.scene->getColorSpace();
    KPL::shared_ptr<CVkRScene> nested = create(factory, state.scene->getDevice(), groupSpace, 1, 0, state.intercepts,
                                               state.scene->getMatrix());
    CVkRBuildSceneState inner = state;
    inner.scene = nested;
    inner.softMask = nullptr;
    if (foreign && !state.separationColorants) {
        inner.processColourSpace = blending;
        inner.processColorants = nullptr;
    }
    buildChildren(renderer, inner, transform, contentClip, node);
    if (nested->isEmpty()) return;
    state.transparencySeen = 1;
    // The page group is composited as isolated, at opacity 1 and blend mode 1, whatever the page
    // group itself says; only its knockout setting is taken over.
    state.scene->addItem(CVkRSceneGroupItem::create(nested, shape, state.scene->getMatrix(), 1.0f, 1, false, true,
                                                    pageGroup->isKnockout()));
}

}  // namespace TulnOrvo
