// The Type 3 unpacker: Type 3 glyph runs become groups of their placed,
// recoloured glyph procedures.
#include "type3unpacker.h"

#include <algorithm>
#include <vector>

#include "domderivedimages.h"
#include "domimagefilters.h"
#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Replaces runs of Type 3 text by a group that holds a drawn copy of each glyph's procedure.
// transformGlyphs builds the group in em space and walks the records; placeGlyph sets one glyph;
// recolouredProcedure, recolourNode and recolourBrush make the procedure's nodes take the run's
// colour. Recoloured procedures are kept in a cache keyed by glyph and colour, so a repeated
// letter is recoloured once while its entry lasts. Type 3 text inside a procedure leads back into
// transformGlyphs, and the in-progress list and the depth count keep that recursion finite.
constexpr const char* kPlace = "transforms\\type3unpacker";
// Recoloured procedures kept at once (each costs 1).
constexpr uint64_t kRecolouredLimit = 500;

[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }

// One cache entry. The recoloured group is shared by its users, so it must be copied before it is
// given a place or a parent of its own.
class CCachedRecolouredGlyph : public virtual IRCObject {
public:
    shared_ptr<IDOMGlyph> glyph;  // held so that its address, part of the key, stays valid
    shared_ptr<IDOMColor> colour;
    shared_ptr<IDOMGroup> recoloured;
};

class CType3UnpackerTransform : public CTransformCommon<IType3UnpackerTransform> {
    using Base = CTransformCommon<IType3UnpackerTransform>;

public:
    CType3UnpackerTransform() : m_recoloured(kRecolouredLimit, 0) {}

    // transformGlyphs hands its state to the base class and does not read it itself, which is why
    // the dependency flags are off. Needs to run before the first glyph run, as create ensures.
    void setUp(const shared_ptr<ITulnOrvo>& sdk, const shared_ptr<IAbort>& abort) {
        if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
        Base::init(shared_ptr<ISession>(sdk.get()), abort);
        stateInCacheKey = false;
        dependsOnClip = dependsOnGroupColorSpace = dependsOnRenderingIntent = dependsOnScale = false;
        dependsOnTranslation = dependsOnBrushUsage = dependsOnEdgeMode = dependsOnUncolouredPattern = false;
        identitySeed = transformIdentitySeed("IType3Unpacker");
        updateIdentityHash();
    }

    void transformGlyphs(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMGlyphs>& glyphs, bool* changed,
                         const CTransformState& state) override;

private:
    void placeGlyph(const shared_ptr<IDOMBrush>& fill, double x, double y, const shared_ptr<IDOMGlyph>& procedure,
                    const shared_ptr<IDOMGroup>& container);
    shared_ptr<IDOMGroup> recolouredProcedure(const shared_ptr<IDOMGlyph>& procedure, const shared_ptr<IDOMColor>& colour);
    void recolourNode(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMColor>& colour, const shared_ptr<IDOMNode>& node);
    void recolourBrush(shared_ptr<IDOMBrush>& brush, const shared_ptr<IDOMColor>& colour);
    shared_ptr<IDOMColor> placementColour(const shared_ptr<IDOMBrush>& fill);

    CKPLCache<shared_ptr<CCachedRecolouredGlyph>> m_recoloured;
    // The procedures being recoloured now, innermost last: one met again draws itself.
    std::vector<const IDOMGlyph*> m_inProgress;
    // Nodes of glyph procedures being recoloured, nested.
    int32_t m_recolourDepth = 0;
};

// Counts one level of recolouring; past the walk's bound the glyph is refused.
class CRecolourLevel {
public:
    explicit CRecolourLevel(int32_t& depth) : m_depth(depth) {
        if (++m_depth > kMaxWalkNesting) {
            // The destructor does not run when a constructor throws, so the step up has to be
            // undone here; otherwise the count would stay one too high for the rest of the
            // transform's life.
            --m_depth;
            fail(KPL_ERR_INVALID_TYPE3_GLYPH);
        }
    }
    ~CRecolourLevel() { --m_depth; }
    CRecolourLevel(const CRecolourLevel&) = delete;
    CRecolourLevel& operator=(const CRecolourLevel&) = delete;

private:
    int32_t& m_depth;
};

// out may be null on return, which means that the run draws nothing. Font, fill or clip objects of
// the run are not altered: those that need a new transform are cloned first.
void CType3UnpackerTransform::transformGlyphs(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMGlyphs>& glyphs,
                                              bool* changed, const CTransformState& state) {
    poll(kPlace);
    *changed = false;
    shared_ptr<IDOMNode> r;
    // The base class goes first and may already have changed the run or put another node in its
    // place. What is no longer a glyph run is passed on as it is, with the base's changed flag.
    Base::transformGlyphs(r, glyphs, changed, state);
    shared_ptr<IDOMGlyphs> run = objectCast<IDOMGlyphs>(r);
    if (!run) {
        out = r;
        return;
    }
    // getFont refuses a run without font; such a run is not Type 3 text.
    shared_ptr<IDOMFont> font;
    try {
        font = run->getFont();
    } catch (const CKPLError&) {
    }
    if (!font || font->getFontType() != eDOMFontType3) {
        out = r;
        return;
    }
    shared_ptr<IDOMType3Font> type3 = objectCast<IDOMType3Font>(font);
    if (!type3) fail(KPL_ERR_UNDEFINED);
    shared_ptr<IDOMBrush> fill = run->getFill();
    // Without a fill there is nothing to paint the glyphs with, so the run vanishes and changed
    // tells the caller so.
    if (!fill) {
        *changed = true;
        out = nullptr;
        return;
    }

    DOMGlyphDataVector records;
    run->getGlyphs(records);
    const shared_ptr<IDOMPathGeometry> clip = run->getClip();
    const CTransformMatrix<double> render = run->getTransform();
    shared_ptr<IDOMBrush> mask = run->getOpacityMask();
    const int32_t blendMode = run->getBlendMode();
    const float opacity = run->getOpacity();
    const double em = run->getFontRenderingEmSize();

    // Q: em space to the run's own space (em scale, then the origin); G adds the render transform.
    const CTransformMatrix<double> q(em, 0, 0, em, run->getOriginX(), run->getOriginY());
    CTransformMatrix<double> g = q;
    g.postMultiply(render);
    CTransformMatrix<double> qInverse = q;
    // An em size of 0 makes q singular; there is then no way back from run space to em space.
    const bool invertible = qInverse.invert();

    if (auto* transformable = dynamic_cast<IDOMTransformableBrush*>(fill.get())) {
        if (!invertible) {
            *changed = true;
            out = nullptr;
            return;
        }
        // The fill's transform leads to run space, but the glyphs are drawn in em space. Adding
        // the inverse of q cancels the q in the container's transform, so a gradient stays where
        // it was: with the numbers above, (106, 200) is stored as (0.5, 0) and the container
        // brings it back.
        shared_ptr<IDOMTransformableBrush> copy = cloneAs<IDOMTransformableBrush>(fill, classFactory);
        CTransformMatrix<double> b = transformable->getBrushTransform();
        b.postMultiply(qInverse);
        copy->setBrushTransform(b);
        fill = copy;
    }

    // The run's clip and mask live in its own space; the container's children are in em space.
    shared_ptr<IDOMPathGeometry> containerClip = clip;
    if (clip && invertible && !q.isIdentity()) {
        shared_ptr<IDOMPathGeometry> moved = cloneAs<IDOMPathGeometry>(clip, classFactory);
        // The same correction as for the fill, on a clone because the run still holds the original
        // clip. An identity q would change nothing, and the clone is spared.
        CTransformMatrix<double> m = clip->getTransform();
        m.postMultiply(qInverse);
        moved->setTransform(m);
        containerClip = moved;
    }
    if (mask && invertible) mask = mask->getTransformedBrush(classFactory, q);

    shared_ptr<IDOMGroup> container;
    // Mask, blend mode and opacity belong to the run as a whole. Put on a transparency group they
    // act once on the finished glyphs; put on each glyph, they would show where glyphs overlap. A
    // run with none of them gets a plain group.
    if (mask || blendMode != kDOMBlendModeNormal || opacity != 1.0f) {
        IDOMTransparencyGroup::Data d;
        d.transform = g;
        d.clip = containerClip;
        // The run's opacity may lie outside 0 to 1, and the group is given a value within it.
        d.opacity = std::clamp(opacity, 0.0f, 1.0f);
        d.blendMode = blendMode;
        d.softMask = mask;
        container = createInstance<IDOMTransparencyGroup>(classFactory, DOMClassID::CDOMTransparencyGroup, &d);
        if (!container) fail(KPL_ERR_DOM_CREATE);
    } else {
        container = IDOMGroup::create(classFactory, g, containerClip);
    }

    // The pen stays in ems because the container's transform applies the em size. With two
    // advances of 0.6 and a horizontal offset of 0.1 on the second glyph, that glyph stands at x =
    // 0.7, and the offset does not move the pen.
    double penX = 0, penY = 0;
    for (const IDOMGlyph::Data& record : records) {
        poll(kPlace);
        // Offsets and advances are in ems; the vertical offset points up.
        const double x = penX + record.uOffset, y = penY - record.vOffset;
        // A glyph index without a procedure gives an error in placeGlyph, which ends the whole run
        // instead of leaving a gap.
        placeGlyph(fill, x, y, type3->getGlyphByID(record.glyphIndex), container);
        penX += record.advance;
        penY += record.advanceY;
    }
    *changed = true;
    out = container;
}

// Picks the colour that the glyph procedure is redrawn in, as a colour object the caller may
// change freely.
shared_ptr<IDOMColor> CType3UnpackerTransform::placementColour(const shared_ptr<IDOMBrush>& fill) {
    if (fill->getBrushType() == eDOMSolidColorBrush) {
        shared_ptr<IDOMSolidColorBrush> solid = objectCast<IDOMSolidColorBrush>(fill);
        if (!solid) fail(KPL_ERR_UNDEFINED);
        shared_ptr<IDOMColor> colour = cloneAs<IDOMColor>(solid->getColor(), classFactory);
        // The brush's opacity is folded into the alpha, because recolourBrush later makes brushes
        // of opacity 1. An alpha of 0.5 under an opacity of 0.5 becomes 0.25. The colour is a
        // clone, so the fill keeps its own alpha.
        colour->setAlpha(colour->getAlpha() * solid->getOpacity());
        return colour;
    }
    // Any other fill is painted through the glyph drawn in black.
    return IDOMColor::createWith1Component(classFactory, IDOMColorSpaceDeviceGray::create(classFactory), 1.0, 0.0);
}

// Takes x and y in em space. The placement turns the glyph's upward axis into the container's
// downward one: at (0.7, 0) the procedure's point (0.2, 0.5) lands on (0.9, -0.5).
void CType3UnpackerTransform::placeGlyph(const shared_ptr<IDOMBrush>& fill, double x, double y,
                                         const shared_ptr<IDOMGlyph>& procedure,
                                         const shared_ptr<IDOMGroup>& container) {
    if (!procedure) fail(KPL_ERR_BAD_ARGUMENTS);
    // The procedure's y axis points up.
    const CTransformMatrix<double> placement(1, 0, 0, -1, x, y);
    const shared_ptr<IDOMColor> colour = placementColour(fill);
    const shared_ptr<IDOMGroup> recoloured = recolouredProcedure(procedure, colour);

    if (fill->getBrushType() == eDOMSolidColorBrush) {
        // The group may sit in the cache and be used for the next equal glyph. Setting the
        // placement on it directly would move the glyphs already placed, so each gets a deep copy.
        shared_ptr<IDOMGroup> copy = objectCast<IDOMGroup>(recoloured->cloneDeep(classFactory));
        if (!copy) fail(KPL_ERR_UNDEFINED);
        copy->setTransform(placement);
        container->appendChild(copy);
        return;
    }
    // For gradients, images and other fills, a rectangle around the glyph is painted with the
    // fill, and the black glyph serves as its opacity mask, so the fill shows where the glyph has
    // ink. Viewbox and viewport are the same rectangle, which leaves the glyph's size unchanged
    // within the mask.
    const RectTmpl<double> bounds = recoloured->getBounds(true, true);
    shared_ptr<IDOMVisualBrush> visual =
        IDOMVisualBrush::create(classFactory, recoloured, bounds, bounds, placement, 1.0f, eDOMTileNone);
    RectTmpl<double> box = bounds;
    // Negative sizes stand for empty bounds, which must not be mapped as if they were a real
    // rectangle.
    if (box.width >= 0 && box.height >= 0) placement.transformRect(box);
    const CTransformMatrix<double> identity;
    // The box is already placed, so geometry and path keep the identity; a placement on the path
    // would also move the fill, which is expressed in the container's space.
    shared_ptr<IDOMPathGeometry> geometry = IDOMPathGeometry::createFromRect(classFactory, box, true, identity);
    shared_ptr<IDOMPathNode> path = IDOMPathNode::createFilled(classFactory, geometry, fill, identity, nullptr, 1.0f,
                                                               kDOMBlendModeNormal, 0);
    path->setOpacityMask(visual);
    container->appendChild(path);
}

// Returns a finished group with the procedure's nodes in the given colour, from the cache or newly
// built. The caller gets the shared group itself and has to treat it as read-only.
shared_ptr<IDOMGroup> CType3UnpackerTransform::recolouredProcedure(const shared_ptr<IDOMGlyph>& procedure,
                                                                   const shared_ptr<IDOMColor>& colour) {
    if (!procedure || !colour) fail(KPL_ERR_BAD_ARGUMENTS);
    uint64_t colourHash = 0;
    if (!colour->computeHash(colourHash)) fail(KPL_ERR_UNDEFINED);
    // The two halves of the colour's hash seed the hash of the glyph's address, so the key changes
    // with either. The same letter in red and in blue takes two entries.
    uint32_t primary = uint32_t(colourHash), secondary = uint32_t(colourHash >> 32);
    const IDOMGlyph* address = procedure.get();
    hashLittle2(&address, sizeof(address), &primary, &secondary);
    const uint64_t key = (uint64_t(secondary) << 32) | primary;

    shared_ptr<CCachedRecolouredGlyph> hit;
    // An entry is stored only after its procedure is finished, so a hit cannot hand out a
    // half-built group.
    if (m_recoloured.find(key, hit) && hit && hit->glyph == procedure) return hit->recoloured;

    // Recolouring a procedure from inside itself would never end.
    if (std::find(m_inProgress.begin(), m_inProgress.end(), address) != m_inProgress.end())
        fail(KPL_ERR_INVALID_TYPE3_GLYPH);
    m_inProgress.push_back(address);
    shared_ptr<IDOMGroup> group;
    try {
        // The children are copied into a neutral group with the identity and no clip; placeGlyph
        // supplies the position later.
        group = IDOMGroup::create(classFactory, CTransformMatrix<double>(), nullptr);
        for (shared_ptr<IDOMNode> child = procedure->getFirstChild(); child; child = child->getNextSibling()) {
            shared_ptr<IDOMNode> copy;
            recolourNode(copy, colour, child);
            group->appendChild(copy);
        }
    } catch (...) {
        // The list outlives this call. If an entry stayed behind after an error, the next use of
        // the same glyph would be refused as drawing itself.
        m_inProgress.pop_back();
        throw;
    }
    m_inProgress.pop_back();
    // Marked complete before it goes into the cache, since no children are added from here on.
    group->setCompletedRecursive();
    shared_ptr<CCachedRecolouredGlyph> entry = makeObject<CCachedRecolouredGlyph>();
    entry->glyph = procedure;
    entry->colour = colour;
    entry->recoloured = group;
    m_recoloured.insert(key, entry, 1);
    return group;
}

// Recurses through a procedure's tree and builds a recoloured copy beside it; the original nodes
// belong to the font and stay as they are. out is not null on return, so callers can append it
// without a check.
void CType3UnpackerTransform::recolourNode(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMColor>& colour,
                                           const shared_ptr<IDOMNode>& node) {
    if (!node || !colour) fail(KPL_ERR_BAD_ARGUMENTS);
    // Counted before the clone, so that a tree nested too deeply is refused before more work is
    // done on it.
    CRecolourLevel level(m_recolourDepth);
    poll(kPlace);
    shared_ptr<IDOMNode> copy = node->cloneNode(classFactory);
    if (!copy) fail(KPL_ERR_UNDEFINED);
    switch (copy->getNodeType()) {
        case eDOMGlyphsNode: {
            shared_ptr<IDOMGlyphs> run = objectCast<IDOMGlyphs>(copy);
            if (!run) fail(KPL_ERR_PANIC);
            // The fill has to be replaced before transformGlyphs runs, because nested Type 3
            // glyphs take their colour from the run's fill.
            if (shared_ptr<IDOMBrush> fill = run->getFill()) {
                recolourBrush(fill, colour);
                run->setFill(fill);
            }
            // Type 3 text inside a procedure is unpacked as well.
            bool changed = false;
            shared_ptr<IDOMNode> result;
            transformGlyphs(result, run, &changed, CTransformState());
            // A nested run that draws nothing gives null; an empty group takes its place among the
            // siblings.
            out = result ? result : shared_ptr<IDOMNode>(IDOMGroup::create(classFactory, CTransformMatrix<double>(), nullptr));
            return;
        }
        case eDOMPathNode: {
            shared_ptr<IDOMPathNode> path = objectCast<IDOMPathNode>(copy);
            if (!path) fail(KPL_ERR_PANIC);
            // A path without fill or stroke stays without: colour is changed here, not added.
            if (shared_ptr<IDOMBrush> fill = path->getFill()) {
                recolourBrush(fill, colour);
                path->setFill(fill);
            }
            if (shared_ptr<IDOMBrush> stroke = path->getStroke()) {
                recolourBrush(stroke, colour);
                path->setStroke(stroke);
            }
            break;
        }
        case eDOMFormInstanceNode: {
            shared_ptr<IDOMFormInstance> instance = objectCast<IDOMFormInstance>(copy);
            if (!instance) fail(KPL_ERR_PANIC);
            // Other instances may share this form, so the colour goes into a copy and this
            // instance is pointed at it. The children are walked on the original form and appended
            // to the copy one by one.
            shared_ptr<IDOMForm> form = instance->getForm();
            if (!form) fail(KPL_ERR_UNDEFINED);
            shared_ptr<IDOMForm> formCopy = objectCast<IDOMForm>(form->cloneNode(classFactory));
            if (!formCopy) fail(KPL_ERR_UNDEFINED);
            for (shared_ptr<IDOMNode> child = form->getFirstChild(); child; child = child->getNextSibling()) {
                shared_ptr<IDOMNode> c;
                recolourNode(c, colour, child);
                formCopy->appendChild(c);
            }
            // Done once the last child is in and before the instance takes the form.
            formCopy->setCompletedRecursive();
            instance->setForm(formCopy);
            break;
        }
        default:
            // Groups and other containers have no colour of their own to change here; the copy
            // keeps its settings and receives recoloured children.
            for (shared_ptr<IDOMNode> child = node->getFirstChild(); child; child = child->getNextSibling()) {
                shared_ptr<IDOMNode> c;
                recolourNode(c, colour, child);
                copy->appendChild(c);
            }
            break;
    }
    out = copy;
}

// Replaces the caller's pointer and leaves the old brush object as it was, since the procedure's
// own nodes may still use it. The caller has to set the new brush on its node.
void CType3UnpackerTransform::recolourBrush(shared_ptr<IDOMBrush>& brush, const shared_ptr<IDOMColor>& colour) {
    if (!brush || !colour) fail(KPL_ERR_BAD_ARGUMENTS);
    switch (brush->getBrushType()) {
        // The colour's alpha already holds the opacity of the run's fill, hence 1. A null brush
        // gets the colour as well, so a path that had one is painted.
        case eDOMSolidColorBrush:
        case eDOMNullBrush: brush = IDOMSolidColorBrush::create(classFactory, colour, 1.0f); return;
        case eDOMImageBrush: {
            // An image mask: its mask channel becomes the mask of a masked brush over the image brush.
            shared_ptr<IDOMImageBrush> image = objectCast<IDOMImageBrush>(brush);
            // A glyph's image has to be a stencil drawn once. Tiled images and images without a
            // mask are refused, and the error ends the run that uses the glyph.
            if (!image || image->getTileMode() != eDOMTileNone) fail(KPL_ERR_INVALID_TYPE3_GLYPH);
            shared_ptr<IImageFrame> frame = image->getImage()->getImageFrame(classFactory);
            bool inverted = false;
            if (!frame || !frame->hasMask(inverted)) fail(KPL_ERR_INVALID_TYPE3_GLYPH);
            shared_ptr<IDOMImage> selected = IDOMFilteredImage::createWithFilter(
                classFactory, image->getImage(), IDOMImageChannelSelectorFilter::create(classFactory, 0, 0));
            IDOMMaskedBrush::Data d;
            d.image = selected;
            d.subBrush = image;
            d.opacity = image->getOpacity();
            // Same viewbox, viewport and transform as the image brush, so that the mask falls
            // exactly where the image was drawn.
            d.viewbox = image->getViewbox();
            d.viewport = image->getViewport();
            d.transform = image->getBrushTransform();
            shared_ptr<IDOMMaskedBrush> masked =
                createInstance<IDOMMaskedBrush>(classFactory, DOMClassID::CDOMMaskedBrush, &d);
            if (!masked) fail(KPL_ERR_DOM_CREATE);
            brush = masked;
            return;
        }
        case eDOMMaskedBrush: {
            shared_ptr<IDOMMaskedBrush> masked = cloneAs<IDOMMaskedBrush>(brush, classFactory);
            // The mask carries the shape and is kept; what shows through it becomes the plain
            // colour. The clone keeps the procedure's own brush unchanged.
            masked->setSubBrush(IDOMSolidColorBrush::create(classFactory, colour, 1.0f));
            brush = masked;
            return;
        }
        // Gradients, tiling patterns, visual brushes and the like bring colours of their own,
        // which one colour cannot replace, so such a glyph counts as invalid.
        default: fail(KPL_ERR_INVALID_TYPE3_GLYPH);
    }
}

}  // namespace

// The cache and the recursion lists belong to the object made here, so two transforms share no
// recoloured glyphs.
shared_ptr<IType3UnpackerTransform> IType3UnpackerTransform::create(const shared_ptr<ITulnOrvo>& sdk,
                                                                    const shared_ptr<IAbort>& abort) {
    shared_ptr<CType3UnpackerTransform> t = makeObject<CType3UnpackerTransform>();
    t->setUp(sdk, abort);
    return t;
}

}  // namespace TulnOrvo
