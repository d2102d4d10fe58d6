// Transparency checks over brushes and node trees. Trees are walked with an
// explicit stack, so deep nesting and long sibling chains never recurse.
#include "checktransparency.h"

#include <vector>

#include "domcolor.h"
#include "domform.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompath.h"
#include "kplerror.h"
#include "pvalue.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common\\support\\checktransparency";
// Brush content (visuals within visuals) deeper than this is taken as transparent.
constexpr int kMaxBrushNesting = 64;

// Zero and one both give false, as does NaN, so callers that care about zero test for it
// themselves.
bool partial(float v) { return v > 0.0f && v < 1.0f; }

bool visualTransparent(IKPLClassFactory* factory, shared_ptr<IDOMNode> visual, bool knockout, int depth);

bool brushTransparent(IKPLClassFactory* factory, const shared_ptr<IDOMBrush>& brush, bool knockout, int depth) {
    if (!brush) return false;
    const float opacity = brush->getOpacity();
    // A fully invisible brush normally changes nothing on the page, but inside a knockout group it
    // still replaces what earlier elements of the group painted, so zero counts there too.
    if (partial(opacity) || (knockout && opacity == 0.0f)) return true;
    switch (brush->getBrushType()) {
        case eDOMSolidColorBrush: {
            shared_ptr<IDOMSolidColorBrush> solid = objectCast<IDOMSolidColorBrush>(brush);
            shared_ptr<IDOMColor> colour = solid ? solid->getColor() : nullptr;
            if (!colour) return false;
            const float alpha = colour->getAlpha();
            return partial(alpha) || (knockout && alpha == 0.0f);
        }
        case eDOMLinearGradientBrush:
        case eDOMRadialGradientBrush: {
            shared_ptr<IDOMGradientBrush> gradient = objectCast<IDOMGradientBrush>(brush);
            if (!gradient) return false;
            for (const shared_ptr<IDOMGradientStop>& stop : gradient->getStops()) {
                shared_ptr<IDOMColor> colour = stop ? stop->getColor() : nullptr;
                // One stop below 1 is enough, even at 0 and outside a knockout group, because the
                // colours between stops are blended: alpha 0 next to alpha 1 gives partial values
                // in between.
                if (colour && colour->getAlpha() < 1.0f) return true;
            }
            return false;
        }
        case eDOMImageBrush:
        // No pixel or mask data is looked at. These brushes count as transparent by type alone, so
        // the answer can be true for an image that is in fact opaque.
        case eDOMMaskedBrush: return true;
        case eDOMVisualBrush: {
            shared_ptr<IDOMVisualBrush> visual = objectCast<IDOMVisualBrush>(brush);
            // The depth is passed on unchanged, since visualTransparent adds one when it enters
            // the content.
            return visual && visualTransparent(factory, visual->getVisual(), knockout, depth);
        }
        case eDOMSoftMaskBrush: return true;
        case eDOMTilingPatternBrush: {
            shared_ptr<IDOMTilingPatternBrush> tiling = objectCast<IDOMTilingPatternBrush>(brush);
            return tiling && visualTransparent(factory, tiling->getVisual(), knockout, depth);
        }
        case eDOMShadingPatternType1Brush:
        case eDOMShadingPatternType2Brush:
        case eDOMShadingPatternType3Brush:
        case eDOMShadingPatternType4567Brush:
        case eDOMNullBrush: return false;
        default:
            reportWarningMessage("KPL::checkBrushForTransparency", "Unsupported brush type - assuming opaque...");
            return false;
    }
}

bool nodeTransparent(IKPLClassFactory* factory, const shared_ptr<IDOMNode>& root, bool knockout, int depth);

bool visualTransparent(IKPLClassFactory* factory, shared_ptr<IDOMNode> visual, bool knockout, int depth) {
    // The limit also ends the recursion when a brush's content uses the same brush again: at depth
    // 64 the answer is simply true.
    if (depth >= kMaxBrushNesting) return true;
    // A root node is only a wrapper here, so the check starts at its first child and the loop
    // takes the siblings.
    if (visual && visual->getNodeType() == eDOMVisualRootNode) visual = visual->getFirstChild();
    for (shared_ptr<IDOMNode> n = visual; n; n = n->getNextSibling())
        if (nodeTransparent(factory, n, knockout, depth + 1)) return true;
    return false;
}

// The paint of a path or glyph run: opacity, mask, blend mode and brushes.
bool paintTransparent(IKPLClassFactory* factory, float opacity, const shared_ptr<IDOMBrush>& mask, int32_t blendMode,
                      const shared_ptr<IDOMBrush>& fill, const shared_ptr<IDOMBrush>& stroke, bool knockout,
                      int depth) {
    if (opacity == 0.0f) return false;
    // The cheap tests come first. Brushes are examined only when those all fail, because a visual
    // or tiling brush can start a whole new tree walk.
    return partial(opacity) || mask || blendMode != kDOMBlendModeNormal ||
           brushTransparent(factory, fill, knockout, depth) || brushTransparent(factory, stroke, knockout, depth) ||
           brushTransparent(factory, mask, knockout, depth);
}

// Walks depth first and returns at the first transparent node. The depth counts brush nesting, not
// tree levels, so it stays the same for the whole walk. Siblings of the root are not visited.
bool nodeTransparent(IKPLClassFactory* factory, const shared_ptr<IDOMNode>& root, bool knockout, int depth) {
    // One pending node. The knockout flag is the state inherited from its ancestors, and
    // childrenOnly skips the tests on the node itself and goes straight to its children.
    struct CEntry {
        shared_ptr<IDOMNode> node;
        bool knockout;
        bool childrenOnly;
    };
    std::vector<CEntry> stack;
    if (root) stack.push_back({root, knockout, false});
    while (!stack.empty()) {
        // The entry is moved out of the stack before anything is pushed. A push may reallocate the
        // vector, which would leave n dangling if it referred to an element still inside.
        CEntry e = std::move(stack.back());
        stack.pop_back();
        const shared_ptr<IDOMNode>& n = e.node;
        bool inside = e.knockout;
        bool visitChildren = true;
        if (!e.childrenOnly) switch (n->getNodeType()) {
                case eDOMPathNode: {
                    shared_ptr<IDOMPathNode> p = objectCast<IDOMPathNode>(n);
                    if (p && paintTransparent(factory, p->getOpacity(), p->getOpacityMask(), p->getBlendMode(),
                                              p->getFill(), p->getStroke(), inside, depth))
                        return true;
                    break;
                }
                case eDOMGlyphsNode: {
                    shared_ptr<IDOMGlyphs> g = objectCast<IDOMGlyphs>(n);
                    // Opacity 1 and the normal blend mode are neutral values, so only the mask and
                    // the fill decide for glyphs.
                    if (g && paintTransparent(factory, 1.0f, g->getOpacityMask(), kDOMBlendModeNormal, g->getFill(),
                                              nullptr, inside, depth))
                        return true;
                    break;
                }
                case eDOMCanvasNode: {
                    shared_ptr<IDOMTransparencyGroup> c = objectCast<IDOMTransparencyGroup>(n);
                    if (c && (partial(c->getOpacity()) || c->getSoftMask())) return true;
                    break;
                }
                case eDOMTransparencyGroupNode: {
                    shared_ptr<IDOMTransparencyGroup> g = objectCast<IDOMTransparencyGroup>(n);
                    // Knockout is only ever switched on here, so a nested group keeps the state of
                    // an outer one.
                    if (!inside && g) inside = g->isKnockout();
                    PValue v;
                    // A group counts as transparent by itself unless its IsPageGroup property is
                    // 1; only then is its content walked, with the updated knockout state.
                    if (!n->getProperty("IsPageGroup", v) || v.getInt() != 1) return true;
                    break;
                }
                case eDOMCharPathGroupNode: {
                    shared_ptr<IDOMCharPathGroup> cp = objectCast<IDOMCharPathGroup>(n);
                    if (!cp) break;
                    visitChildren = false;
                    if (cp->getCharPathType() == 0) {
                        std::vector<shared_ptr<IDOMNode>> chain;
                        for (shared_ptr<IDOMNode> s = cp->getStrokePaths(); s; s = s->getNextSibling())
                            chain.push_back(s);
                        // Pushed in reverse so that the paths come off the stack in chain order.
                        // The group's own children are not visited for this type.
                        for (auto it = chain.rbegin(); it != chain.rend(); ++it) stack.push_back({*it, inside, false});
                    } else if (cp->getCharPathType() == 1) {
                        // The same node goes back with childrenOnly set; without the flag it would
                        // reach this case again and loop forever.
                        stack.push_back({n, inside, true});
                    } else {
                        reportWarningMessage("KPL::checkNodeForTransparency", "CharPathType not handled\n");
                        throwKPLError(KPL_ERR_INVALID_GLYPHS, kPlace, __LINE__);
                    }
                    break;
                }
                case eDOMFormInstanceNode: {
                    shared_ptr<IDOMFormInstance> fi = objectCast<IDOMFormInstance>(n);
                    if (!fi) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
                    if (partial(fi->getOpacity()) || fi->getSoftMask() || fi->getBlendMode() != kDOMBlendModeNormal)
                        return true;
                    visitChildren = false;
                    // The form's content is checked in place of the instance's children, and
                    // childrenOnly keeps the form node itself from being tested.
                    if (shared_ptr<IDOMForm> form = fi->getForm()) stack.push_back({form, inside, true});
                    break;
                }
                default: break;
            }
        if (!visitChildren) continue;
        std::vector<shared_ptr<IDOMNode>> children;
        for (shared_ptr<IDOMNode> c = n->getFirstChild(); c; c = c->getNextSibling()) children.push_back(c);
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, inside, false});
    }
    return false;
}

}  // namespace

bool checkBrushForTransparency(IKPLClassFactory* factory, const shared_ptr<IDOMBrush>& brush,
                               bool insideKnockoutGroup) {
    return brushTransparent(factory, brush, insideKnockoutGroup, 0);
}

bool checkNodeForTransparency(IKPLClassFactory* factory, const shared_ptr<IDOMNode>& node, bool insideKnockoutGroup) {
    return nodeTransparent(factory, node, insideKnockoutGroup, 0);
}

}  // namespace KPL
