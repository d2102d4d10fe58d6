// The render stack of an item: its marks and transparency groups, flat and in
// painting order, each mark with its area and paint in device space.
#include "domfont.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompath.h"
#include "formunpacker.h"
#include "kplerror.h"
#include "renderertransform-priv.h"
#include "tulnorvo.h"
#include "type3unpacker.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Throws through throwKPLError and never returns, so callers can test and go on without an else.
// The number is only an identifier reported with the error: many callers pass a fixed value
// instead of __LINE__, so it need not match a position in this file.
[[noreturn]] void fail(int code, int line) { throwKPLError(code, kRendererPlace, line); }
[[noreturn]] void failText(int line, const char* text) {
    throwKPLErrorWithMessage(KPL_ERR_GENERAL, kRendererPlace, line, text);
}

// Every handler enters a node with the same four flags. The state passed in is left unchanged and
// a new one comes back, so handlers can keep using both the parent's state and the node's own.
CTransformState enter(const CTransformState& state, const shared_ptr<IDOMNode>& node) {
    return CTransformState::enterNode(state, node, true, true, true, true);
}

// A negative intent counts as unset and becomes 1; zero and above pass through, so -1 gives 1 and
// 0 stays 0.
int32_t intentOf(int32_t intent) { return intent < 0 ? 1 : intent; }

constexpr uint32_t kMaxStackDepth = 1000;

}  // namespace

// Bundles what the whole walk shares. The context travels as const, yet the handlers still append
// to the caller's stack and advance the counter through it.
CRendererTransform::CStackContext CRendererTransform::stackContext(const CParameters& params, CRenderStack& stack,
                                                                   uint32_t& counter) const {
    CStackContext c{params, stack, counter, sdkObject(), 0.0f};
    // Must come before the division below.
    if (params.resolution == 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Scales 96 by the ratio of vector to device resolution: 600 over 300 gives 192, equal values
    // give 96. The arithmetic is done in double, so a fractional ratio is kept.
    c.shapeResolution = float(double(params.vectorResolution) * 96.0 / double(params.resolution));
    return c;
}

// True only when the brush surely hides what lies beneath it. Brushes that are neither solid nor
// null count as not opaque without being looked into, which is the cautious answer. The opacity
// test comes first, so a translucent brush returns false before its type is checked.
bool CRendererTransform::isOpaqueBrush(const shared_ptr<IDOMBrush>& brush) {
    if (!brush) fail(KPL_ERR_BAD_ARGUMENTS, 4152);
    if (brush->getOpacity() != 1.0f) return false;
    const int32_t type = brush->getBrushType();
    if (type < 0 || type > eDOMNullBrush) fail(KPL_ERR_BAD_BRUSH, 4205);
    if (type == eDOMNullBrush) return true;
    if (type != eDOMSolidColorBrush) return false;
    shared_ptr<IDOMSolidColorBrush> s = objectCast<IDOMSolidColorBrush>(brush);
    shared_ptr<IDOMColor> c = s ? s->getColor() : nullptr;
    // A solid brush without a readable colour is treated as not opaque.
    return c && c->getAlpha() == 1.0f;
}

// Brings a brush into device space by appending the state's transform to its own. The DOM's brush
// is never altered: a change is made on a clone. With an identity transform, or for a brush that
// has no transform, the same object is returned, so callers must not modify the result.
shared_ptr<IDOMBrush> CRendererTransform::transformBrush(const shared_ptr<IDOMBrush>& brush,
                                                         const CTransformState& state) const {
    if (!brush) return nullptr;
    if (state.transform == CTransformMatrix<double>()) return brush;
    // Clones through the factory and throws when there is no factory, the clone fails or the copy
    // cannot carry a transform. The result is therefore never null.
    auto copyAs = [this](const shared_ptr<IDOMBrush>& b) {
        shared_ptr<IKPLObject> copy;
        if (!m_factory || !b->clone(copy, m_factory) || !copy) throwKPLError(KPL_ERR_UNDEFINED);
        shared_ptr<IDOMTransformableBrush> t = objectCast<IDOMTransformableBrush>(std::move(copy));
        if (!t) throwKPLError(KPL_ERR_UNDEFINED);
        return t;
    };
    // Tested before the general case because the brush inside a masked brush needs the transform
    // too. The recursion also handles a masked brush within a masked brush.
    if (brush->getBrushType() == eDOMMaskedBrush) {
        shared_ptr<IDOMMaskedBrush> own = objectCast<IDOMMaskedBrush>(brush);
        if (!own) throwKPLError(KPL_ERR_UNDEFINED);
        shared_ptr<IDOMBrush> sub = transformBrush(own->getSubBrush(), state);
        shared_ptr<IDOMMaskedBrush> copy = objectCast<IDOMMaskedBrush>(copyAs(brush));
        if (!copy) throwKPLError(KPL_ERR_UNDEFINED);
        // The brush's own matrix is the left operand and the state's the right. Matrix products do
        // not commute, so swapping them would misplace any brush whose transform mixes scaling and
        // offset.
        copy->setBrushTransform(CTransformMatrix<double>::product(copy->getBrushTransform(), state.transform));
        copy->setSubBrush(sub);
        return copy;
    }
    if (dynamic_cast<IDOMTransformableBrush*>(brush.get())) {
        shared_ptr<IDOMTransformableBrush> copy = copyAs(brush);
        copy->setBrushTransform(CTransformMatrix<double>::product(copy->getBrushTransform(), state.transform));
        return copy;
    }
    return brush;
}

// Returns the clip that holds inside a node. Without a clip path the inherited clip is shared as
// it is. Otherwise the inherited clip is handed to the new geometry, because callers pass the
// result on in its place. The transform comes from the node's entered state, as the path is in the
// node's own coordinates.
shared_ptr<CItemGeometry> CRendererTransform::clipGeometry(const CStackContext& c,
                                                           const shared_ptr<IDOMPathGeometry>& clipPath,
                                                           const CTransformState& state2,
                                                           const shared_ptr<CItemGeometry>& clip) const {
    if (!clipPath) return clip;
    shared_ptr<CItemGeometry> g;
    CItemGeometry::createForPathGeometry(g, c.sdk, clipPath, clip, state2.transform, c.shapeResolution);
    return g;
}

// Dispatches one node by type; siblings are the business of stackChildren. It changes neither the
// counter nor the depth, so a handler that replaces its node with unpacked content can call back
// here and keep the number and member flag of the original. A failed cast reaches the handler as
// null and is refused there.
void CRendererTransform::buildRenderStack(const shared_ptr<IDOMNode>& node, const CTransformState& state,
                                          const CStackContext& c, bool isMember,
                                          const shared_ptr<CItemGeometry>& clip, bool opaque) const {
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS, 3270);
    poll(__LINE__);
    switch (node->getNodeType()) {
        case 5: {
            shared_ptr<IDOMFixedPage> page = objectCast<IDOMFixedPage>(node);
            if (!page) fail(KPL_ERR_BAD_ARGUMENTS, 3575);
            stackChildren(page, enter(state, page), c, isMember, clip, opaque);
            return;
        }
        case 6:
            stackGroup(node, state, c, isMember, clip, opaque);
            return;
        case 7:
            stackCharPathGroup(objectCast<IDOMCharPathGroup>(node), state, c, isMember, clip, opaque);
            return;
        case 8:
        case 9:
            stackTransparencyGroup(objectCast<IDOMTransparencyGroup>(node), state, c, isMember, clip, opaque);
            return;
        case 10:
            stackGlyphs(objectCast<IDOMGlyphs>(node), state, c, isMember, clip, opaque);
            return;
        case 12:
            stackPath(objectCast<IDOMPathNode>(node), state, c, isMember, clip, opaque);
            return;
        case 24:
            stackFormInstance(node, state, c, isMember, clip, opaque);
            return;
        // An unknown type stops the walk instead of being skipped, so content is never dropped
        // silently.
        default:
            failText(3305, "Unexpected node type encountered while building a render stack");
    }
}

// Visits children in sibling order, which becomes the painting order of the entries. State and
// clip are passed by const reference, so one child cannot affect the next.
void CRendererTransform::stackChildren(const shared_ptr<IDOMNode>& node, const CTransformState& state,
                                       const CStackContext& c, bool isMember, const shared_ptr<CItemGeometry>& clip,
                                       bool opaque) const {
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS, 3825);
    for (shared_ptr<IDOMNode> child = node->getFirstChild(); child; child = child->getNextSibling())
        stackChild(child, state, c, isMember, clip, opaque);
}

void CRendererTransform::stackChild(const shared_ptr<IDOMNode>& child, const CTransformState& state,
                                    const CStackContext& c, bool isMember, const shared_ptr<CItemGeometry>& clip,
                                    bool opaque) const {
    if (!child) fail(KPL_ERR_BAD_ARGUMENTS, 3244);
    // Walks of the item's copy are bounded like every walk of the renderer.
    struct CLevel {
        CLevel() {
            if (++t_depth > kMaxStackDepth) {
                // A destructor does not run for an object whose constructor throws, so the count
                // is restored here by hand. Level 1000 is still accepted; level 1001 fails and
                // leaves the count at 1000.
                --t_depth;
                failText(__LINE__, "Content nested too deeply");
            }
        }
        // Also runs when an exception leaves the walk, which keeps the depth right for later
        // walks.
        ~CLevel() { --t_depth; }
    } level;
    // Membership is inherited: once an ancestor has the bit, the whole subtree counts as member
    // and the children's own bits are not read.
    if (!isMember) isMember = getNodeBit(*child, kMemberBit);
    // Numbers nodes in visiting order, whether or not they paint. From 0, a group gets 1 and a
    // path inside it 2, and the path's entry carries 2.
    ++c.counter;
    buildRenderStack(child, state, c, isMember, clip, opaque);
}

// A plain group leaves no entry of its own. Its transform and clip are folded into the state and
// clip of its children.
void CRendererTransform::stackGroup(const shared_ptr<IDOMNode>& node, const CTransformState& state,
                                    const CStackContext& c, bool isMember, const shared_ptr<CItemGeometry>& clip,
                                    bool opaque) const {
    shared_ptr<IDOMGroup> group = objectCast<IDOMGroup>(node);
    if (!group) fail(KPL_ERR_BAD_ARGUMENTS, 3646);
    const CTransformState state2 = enter(state, group);
    stackChildren(group, state2, c, isMember, clipGeometry(c, group->getClip(), state2, clip), opaque);
}

void CRendererTransform::stackTransparencyGroup(const shared_ptr<IDOMTransparencyGroup>& group,
                                                const CTransformState& state, const CStackContext& c, bool isMember,
                                                const shared_ptr<CItemGeometry>& clip, bool opaque) const {
    if (!group) fail(KPL_ERR_BAD_ARGUMENTS, 3591);
    const CTransformState state2 = enter(state, group);
    shared_ptr<CItemGeometry> inner = clipGeometry(c, group->getClip(), state2, clip);
    shared_ptr<IDOMBrush> softMask = transformBrush(group->getSoftMask(), state2);
    // The flag can only go from true to false on the way down. In a group of opacity 0.5, even a
    // solid path is stacked as not opaque, since the group as a whole lets the backdrop through.
    opaque = opaque && !softMask && !group->isKnockout() && group->getOpacity() == 1.0f && group->getBlendMode() == 1;
    // The group's clip is not part of this entry; it reaches the stack through the geometry of the
    // marks inside.
    c.stack.push_back(CPushGroupStackEntry::create(c.sdk, group->getOpacity(), softMask, group->getBlendMode(),
                                                   group->getColorSpace(), group->isIsolated(), group->isKnockout(),
                                                   opaque));
    stackChildren(group, state2, c, isMember, inner, opaque);
    // Each push needs its pop, even when no child painted, and both carry the same flag. Do not
    // add an early return between them.
    c.stack.push_back(CPopGroupStackEntry::create(opaque));
}

void CRendererTransform::stackPath(const shared_ptr<IDOMPathNode>& path, const CTransformState& state,
                                   const CStackContext& c, bool isMember, const shared_ptr<CItemGeometry>& clip,
                                   bool opaque) const {
    if (!path) fail(KPL_ERR_BAD_ARGUMENTS, 3321);
    // The split may yield a different node, which is then stacked in place of the path. It goes
    // through stackChild, so it counts as a level deeper and takes a new number: path 2 is
    // followed by split node 3. Null or the path itself means there is nothing to split.
    shared_ptr<IDOMNode> split = path->splitFillAndStroke(m_factory);
    if (split && split.get() != static_cast<IDOMNode*>(path.get())) {
        stackChild(split, state, c, isMember, clip, opaque);
        return;
    }
    shared_ptr<IDOMBrush> brush = path->getFill();
    // From here one entry is made with one brush. Fill takes precedence, and the stroke is used
    // only when there is no fill.
    const bool stroke = !brush;
    if (stroke) brush = path->getStroke();
    if (!brush) return;
    // Tested on the original brush, before it is replaced by its transformed version. Mask and
    // overprint join the test when the entry is created.
    opaque = opaque && path->getOpacity() == 1.0f && path->getBlendMode() == 1 && isOpaqueBrush(brush);
    const CTransformState state2 = enter(state, path);
    shared_ptr<IDOMPathGeometry> geometryPath = path->getGeometry();
    if (!geometryPath) return;
    RectTmpl<double> box;
    geometryPath->getBounds(box, false);
    if (box.isEmpty()) return;
    shared_ptr<CItemGeometry> inner = clipGeometry(c, path->getClip(), state2, clip);
    brush = transformBrush(brush, state2);
    shared_ptr<IDOMBrush> mask = transformBrush(path->getOpacityMask(), state2);
    const bool overprint = stroke ? path->getStrokeOverprint() : path->getFillOverprint();
    shared_ptr<CItemGeometry> geometry;
    // The stroke call receives the path node, which holds its own transform, so it is paired with
    // the parent's state. The fill call receives only the bare geometry and needs state2. With a
    // parent scale of 3 and a path scale of 2, the stroke gets 3 and the fill 6.
    if (stroke)
        CItemGeometry::createForStroke(geometry, c.sdk, path, inner, state.transform, c.shapeResolution);
    else
        CItemGeometry::createForPathGeometry(geometry, c.sdk, geometryPath, inner, state2.transform,
                                             c.shapeResolution);
    // A mark with no area left, for example after clipping, gets no entry. Its number is already
    // used, so numbers on the stack may have gaps.
    if (geometry->isEmpty()) return;
    c.stack.push_back(CItemStackEntry::create(
        c.sdk, geometry, brush, path->getOpacity(), mask, path->getBlendMode(), overprint, path->getOverprintMode(),
        stroke && path->getStrokeAdjust(), intentOf(path->getRenderingIntent()), opaque && !mask && !overprint, isMember,
        stroke ? CItemStackEntry::eStrokedPath : CItemStackEntry::eFilledPath, int32_t(c.counter)));
}

void CRendererTransform::stackGlyphs(const shared_ptr<IDOMGlyphs>& glyphs, const CTransformState& state,
                                     const CStackContext& c, bool isMember, const shared_ptr<CItemGeometry>& clip,
                                     bool opaque) const {
    if (!glyphs) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (glyphs->getFont()->getFontType() == eDOMFontType3) {
        // The unpacker works on a clone, so the item's own glyphs node is not the one handed over
        // for transformation.
        shared_ptr<IDOMNode> copy = cloneAs<IDOMNode>(shared_ptr<IDOMNode>(glyphs), m_factory);
        if (!m_type3Unpacker) fail(KPL_ERR_UNDEFINED, __LINE__);
        shared_ptr<IDOMNode> result;
        bool changed = false;
        m_type3Unpacker->transform(result, copy, &changed, true, state);
        if (!result || !changed || result->getNodeType() == 11)
            failText(3461, "Internal Error: Type 3 Unpacked failed to generate normal DOM");
        // The result stands in for the glyphs node, so it is walked with the parent's state and
        // keeps the current number.
        buildRenderStack(result, state, c, isMember, clip, opaque);
        return;
    }
    // Glyphs with simulated styles are turned into a path and stacked as one, so their entry is of
    // a path kind and not eGlyphOutlines.
    if (glyphs->getStyleSimulations() != 0) {
        stackPath(glyphs->toPathNode(), state, c, isMember, clip, opaque);
        return;
    }
    shared_ptr<IDOMBrush> fill = glyphs->getFill();
    if (!fill) return;
    opaque = opaque && glyphs->getOpacity() == 1.0f && glyphs->getBlendMode() == 1 && isOpaqueBrush(fill);
    const CTransformState state2 = enter(state, glyphs);
    shared_ptr<CItemGeometry> inner = clipGeometry(c, glyphs->getClip(), state2, clip);
    shared_ptr<IDOMBrush> brush = transformBrush(fill, state2);
    shared_ptr<IDOMBrush> mask = transformBrush(glyphs->getOpacityMask(), state2);
    opaque = opaque && !mask && !glyphs->getOverprint();
    shared_ptr<CItemGeometry> geometry;
    // The glyphs node itself is passed, so the transform is the parent's, as for strokes; the
    // brush and mask above were placed with state2.
    CItemGeometry::createForGlyphs(geometry, c.sdk, glyphs, inner, state.transform, c.shapeResolution,
                                   c.params.prepareGlyphFonts);
    if (geometry->isEmpty()) return;
    c.stack.push_back(CItemStackEntry::create(c.sdk, geometry, brush, glyphs->getOpacity(), mask,
                                              glyphs->getBlendMode(), glyphs->getOverprint(),
                                              glyphs->getOverprintMode(), false,
                                              intentOf(glyphs->getRenderingIntent()), opaque, isMember,
                                              CItemStackEntry::eGlyphOutlines, int32_t(c.counter)));
}

// Type 1 uses the characters' outlines as a clip for other content; type 0 strokes the outlines.
// Other types are an error.
void CRendererTransform::stackCharPathGroup(const shared_ptr<IDOMCharPathGroup>& group, const CTransformState& state,
                                            const CStackContext& c, bool isMember,
                                            const shared_ptr<CItemGeometry>& clip, bool opaque) const {
    if (!group) fail(KPL_ERR_BAD_ARGUMENTS, 3670);
    const int32_t type = group->getCharPathType();
    if (type == 1) {
        if (!group->getFirstChild()) return;
        shared_ptr<CItemGeometry> outlines;
        // The outlines are built together with the inherited clip and then replace it for the
        // content below.
        CItemGeometry::createForCharPathClip(outlines, c.sdk, group, clip, state.transform, c.shapeResolution,
                                             c.params.prepareGlyphFonts);
        const CTransformState state2 = enter(state, group);
        shared_ptr<IDOMNode> content = group->getClippedContent();
        // A clip without content paints nothing.
        if (content) stackGroup(content, state2, c, isMember, outlines, opaque);
        return;
    }
    if (type != 0) failText(3797, "Internal Error: Invalid type for IDOMCharPathGroup");
    const CTransformState state2 = enter(state, group);
    shared_ptr<CItemGeometry> inner = clipGeometry(c, group->getClip(), state2, clip);
    shared_ptr<IDOMPathNode> strokePath = objectCast<IDOMPathNode>(group->getStrokePaths());
    if (!strokePath) failText(3692, "Internal Error: Stroked IDOMCharPathGroup is missing its stroke path");
    // Two nodes are entered here. Brush and mask belong to the stroke path and use state3, while
    // the geometry is built from the group and uses state2. The paint attributes come from the
    // stroke path, the clip from the group.
    const CTransformState state3 = enter(state2, strokePath);
    shared_ptr<IDOMBrush> brush = strokePath->getStroke();
    if (!brush) return;
    opaque = opaque && strokePath->getOpacity() == 1.0f && strokePath->getBlendMode() == 1 && isOpaqueBrush(brush);
    brush = transformBrush(brush, state3);
    shared_ptr<IDOMBrush> mask = transformBrush(strokePath->getOpacityMask(), state3);
    opaque = opaque && !mask && !strokePath->getStrokeOverprint();
    shared_ptr<CItemGeometry> geometry;
    CItemGeometry::createForCharPathStroke(geometry, c.sdk, group, inner, state2.transform, c.shapeResolution,
                                           c.params.prepareGlyphFonts);
    if (geometry->isEmpty()) return;
    // Stroked characters are also recorded as eGlyphOutlines, although they carry the stroke's
    // overprint and adjustment settings.
    c.stack.push_back(CItemStackEntry::create(c.sdk, geometry, brush, strokePath->getOpacity(), mask,
                                              strokePath->getBlendMode(), strokePath->getStrokeOverprint(),
                                              strokePath->getOverprintMode(), strokePath->getStrokeAdjust(),
                                              intentOf(strokePath->getRenderingIntent()), opaque, isMember,
                                              CItemStackEntry::eGlyphOutlines, int32_t(c.counter)));
}

void CRendererTransform::stackFormInstance(const shared_ptr<IDOMNode>& form, const CTransformState& state,
                                           const CStackContext& c, bool isMember,
                                           const shared_ptr<CItemGeometry>& clip, bool opaque) const {
    if (!form) fail(KPL_ERR_BAD_ARGUMENTS, 3807);
    if (!m_formUnpacker) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMNode> result;
    bool changed = false;
    // The form is unpacked with a default state, and the real state comes in only with the walk
    // below. Passing it here as well would risk applying it twice.
    m_formUnpacker->transform(result, form, &changed, true, CTransformState());
    // A form instance as result would come straight back to this method through buildRenderStack,
    // without passing the depth check in stackChild, and could recurse without end.
    if (result && result->getNodeType() == 24)
        failText(3815, "Internal Error: Form unpacker transform returned a form instance");
    // A null result is accepted and paints nothing. Otherwise the content takes the place of the
    // form and keeps its number, clip and flags.
    if (result) buildRenderStack(result, state, c, isMember, clip, opaque);
}

}  // namespace TulnOrvo
