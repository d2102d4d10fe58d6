// PCL XL raster-operation wrapping (see pxlrop.h).
#include "pxlrop.h"

#include "domcolor.h"
#include "domcolorspace.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompath.h"
#include "kplerror.h"
#include "roprender.h"

namespace TulnOrvo {

namespace {

// Turns raster-operation attributes into CPxlRopState and applies that state to finished DOM
// nodes. The setters only record values; the apply functions are called with a node and return
// what should stand in its place: the node itself when a plain mark gives the same result,
// otherwise a group around it or an empty group. Paths and text become the paint child, next to a
// blackened clone as source, while an image becomes the source itself and its clone takes the
// paint. The node passed in is tagged and placed in the group, so callers should go on with the
// returned node.
const char* const kPlace = "tulnorvo\\pclxlin\\pxlrop";

constexpr uint32_t kROP3 = 0x2C;
constexpr uint32_t kTxMode = 0x2D;

// The leftover check follows the read and is skipped for an empty list; op names the operator for
// it.
int64_t takeAttribute(CPxlAttributeList& a, CPxlStream& s, uint32_t id, const char* op) {
    const int64_t v = a.getIntegerAttribute(s, id);
    if (!a.empty()) a.checkUnusedAttributes(op, s);
    return v;
}

KPL::shared_ptr<KPL::IDOMBrush> black(KPL::IKPLClassFactory* factory) {
    return KPL::IDOMSolidColorBrush::create(factory, KPL::IDOMColorSpaceDeviceGray::create(factory), 1.0,
                                            KPL::CKPLVector<double>{0.0});
}

// The group has an identity transform, so its children keep their own coordinates. A transparency
// that is off leaves no property at all, rather than one set to false.
KPL::shared_ptr<KPL::IDOMGroup> ropGroup(KPL::IKPLClassFactory* factory, const CPxlRopState& state, bool source,
                                         bool paint) {
    KPL::shared_ptr<KPL::IDOMGroup> g = KPL::IDOMGroup::create(factory, KPL::CTransformMatrix<double>(), nullptr);
    g->setProperty("RopGroup", KPL::PValue(int32_t(state.rop3)));
    if (source) g->setProperty("SourceTransparent", KPL::PValue(true));
    if (paint) g->setProperty("PaintTransparent", KPL::PValue(true));
    return g;
}

// These six codes do not depend on the source operand. 0xA0, for example, is paint AND
// destination, and 0xFA is paint OR destination.
bool isStrokeRop(uint8_t rop) {
    return rop == 0x00 || rop == 0xA0 || rop == 0xAA || rop == 0xF0 || rop == 0xFA || rop == 0xFF;
}

KPL::shared_ptr<KPL::IDOMNode> emptyGroup(KPL::IKPLClassFactory* factory) {
    return KPL::IDOMGroup::create(factory, KPL::CTransformMatrix<double>(), nullptr);
}

}  // namespace

void setPxlRop(CPxlAttributeList& attributes, CPxlStream& stream, CPxlRopState& state) {
    // Only the low byte is kept: 0x1FC becomes 0xFC.
    state.rop3 = uint8_t(takeAttribute(attributes, stream, kROP3, "SetROP") & 0xFF);
}

void setPxlPaintTxMode(CPxlAttributeList& attributes, CPxlStream& stream, CPxlRopState& state) {
    // Only the value 1 means transparent; other values select opaque.
    state.paintTransparent = takeAttribute(attributes, stream, kTxMode, "SetPaintTxMode") == 1;
}

void setPxlSourceTxMode(CPxlAttributeList& attributes, CPxlStream& stream, CPxlRopState& state) {
    state.sourceTransparent = takeAttribute(attributes, stream, kTxMode, "SetSourceTxMode") == 1;
}

// A null brush, a brush that is not solid and a colour in another kind of space all answer false,
// even if that colour would look black.
bool isSolidBlackBrush(const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
    auto* solid = dynamic_cast<KPL::IDOMSolidColorBrush*>(brush.get());
    if (!solid) return false;
    KPL::shared_ptr<KPL::IDOMColor> color = solid->getColor();
    if (!color) return false;
    KPL::shared_ptr<KPL::IDOMColorSpace> space = color->getColorSpace();
    if (!space) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    switch (space->getColorSpaceType()) {
        case KPL::eDOMColorSpaceDeviceGray:
        case KPL::eDOMColorSpacesGray: return color->getComponent(0) == 0;
        case KPL::eDOMColorSpaceDeviceRGB:
        case KPL::eDOMColorSpacesRGB:
            return color->getComponent(0) == 0 && color->getComponent(1) == 0 && color->getComponent(2) == 0;
        default: return false;
    }
}

KPL::shared_ptr<KPL::IDOMNode> applyPathRop(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::IDOMNode>& node,
                                            const CPxlRopState& state, const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
    KPL::shared_ptr<KPL::IDOMPathNode> path = KPL::dynamicCast<KPL::IDOMPathNode>(node);
    if (!path) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    bool transparent = state.paintTransparent;
    // Paint transparency concerns white paint, of which a solid black brush has none, so it is
    // dropped here. 0xF0 is paint alone and 0xFC is paint OR source; with a black source (0) both
    // leave just the paint, which the plain node already shows.
    if (!transparent || isSolidBlackBrush(brush)) {
        if (state.rop3 == 0xF0 || state.rop3 == 0xFC) return node;
        transparent = false;
    }
    const KPL::shared_ptr<KPL::IDOMBrush> fill = path->getFill(), stroke = path->getStroke();
    if (fill && stroke) {
        // The clone is taken while the path still has both paints; then each half loses one. As
        // neither half has both any more, the recursion goes one level deep. The fill is appended
        // first, so the stroke lies over it.
        KPL::shared_ptr<KPL::IDOMNode> clone = path->cloneNode(factory);
        KPL::shared_ptr<KPL::IDOMPathNode> strokeHalf = KPL::dynamicCast<KPL::IDOMPathNode>(clone);
        if (!strokeHalf) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
        path->setStroke(nullptr);
        strokeHalf->setFill(nullptr);
        KPL::shared_ptr<KPL::IDOMNode> group = emptyGroup(factory);
        group->appendChild(applyPathRop(factory, path, state, brush));
        group->appendChild(applyPathRop(factory, strokeHalf, state, brush));
        return group;
    }
    // A stroke keeps only the codes its coverage alone can show.
    if (stroke && !isStrokeRop(state.rop3)) return node;
    KPL::shared_ptr<KPL::IDOMGroup> group = ropGroup(factory, state, false, transparent);
    // Cloned before node gets its RopPaint tag, so the source copy cannot carry both tags.
    KPL::shared_ptr<KPL::IDOMPathNode> source = KPL::dynamicCast<KPL::IDOMPathNode>(path->cloneNode(factory));
    if (!source) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    if (stroke) {
        source->setStroke(black(factory));
    } else {
        source->setFill(black(factory));
    }
    source->setProperty("RopSource", KPL::PValue(true));
    group->appendChild(source);
    node->setProperty("RopPaint", KPL::PValue(true));
    group->appendChild(node);
    return group;
}

KPL::shared_ptr<KPL::IDOMNode> applyTextRop(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::IDOMNode>& node,
                                            const CPxlRopState& state, const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
    KPL::shared_ptr<KPL::IDOMGlyphs> glyphs = KPL::dynamicCast<KPL::IDOMGlyphs>(node);
    if (!glyphs) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    bool transparent = state.paintTransparent;
    if (!transparent || isSolidBlackBrush(brush)) {
        if (state.rop3 == 0xF0 || state.rop3 == 0xFC) return node;
        transparent = false;
    }
    // Without a fill there is nothing to serve as the pattern operand, so a code that uses it
    // makes the text paint nothing. Codes that ignore the pattern go on, and with a null brush the
    // group holds the source alone.
    if (!glyphs->getFill() && getRop3(state.rop3)->usesPattern()) return emptyGroup(factory);
    KPL::shared_ptr<KPL::IDOMGroup> group = ropGroup(factory, state, false, transparent);
    KPL::shared_ptr<KPL::IDOMGlyphs> source = KPL::dynamicCast<KPL::IDOMGlyphs>(glyphs->cloneNode(factory));
    if (!source) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    source->setFill(black(factory));
    source->setProperty("RopSource", KPL::PValue(true));
    group->appendChild(source);
    if (brush) {
        node->setProperty("RopPaint", KPL::PValue(true));
        group->appendChild(node);
    }
    return group;
}

KPL::shared_ptr<KPL::IDOMNode> applyImageRop(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::IDOMNode>& image,
                                             const CPxlRopState& state, const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                                             const KPL::shared_ptr<KPL::IDOMBrush>& paint) {
    // The lambda holds paint by reference, which is enough because it is called, if at all, before
    // this call returns.
    return applyImageRop(factory, image, state, brush, [&paint] { return paint; });
}

KPL::shared_ptr<KPL::IDOMNode> applyImageRop(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::IDOMNode>& image,
                                             const CPxlRopState& state, const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                                             const std::function<KPL::shared_ptr<KPL::IDOMBrush>()>& makePaint) {
    KPL::shared_ptr<KPL::IDOMPathNode> path = KPL::dynamicCast<KPL::IDOMPathNode>(image);
    if (!path) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    const bool source = state.sourceTransparent;
    // This local hides the black() helper for the rest of the function.
    const bool black = isSolidBlackBrush(brush);
    const bool transparent = state.paintTransparent && !black;
    // 0xCC copies the source, which is the image as it stands. 0xFC is paint OR source, so with
    // black paint (0) it also comes down to the image. Source transparency forces the group even
    // for these codes.
    if (!source && !transparent && (state.rop3 == 0xCC || (state.rop3 == 0xFC && black))) return image;
    if (!brush && getRop3(state.rop3)->usesPattern()) return emptyGroup(factory);
    KPL::shared_ptr<KPL::IDOMGroup> group = ropGroup(factory, state, source, transparent);
    if (brush) {
        KPL::shared_ptr<KPL::IDOMPathNode> painted = KPL::dynamicCast<KPL::IDOMPathNode>(path->cloneNode(factory));
        if (!painted) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
        // The clone keeps the image's outline but is filled with the brush. makePaint runs only
        // here, after the early returns, so an image left unwrapped never builds a paint.
        painted->setFill(makePaint());
        painted->setProperty("RopPaint", KPL::PValue(true));
        group->appendChild(painted);
    }
    // The image is tagged after the clone was made and appended after it, so here the paint child
    // comes first, the reverse of paths and text.
    image->setProperty("RopSource", KPL::PValue(true));
    group->appendChild(image);
    return group;
}

}  // namespace TulnOrvo
