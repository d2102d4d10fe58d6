// Soft masks in the scene build: the soft-mask item that renders a mask group
// and derives the mask from it, the constant mask, and the builder that keeps
// the build state's current soft mask.
#include <algorithm>
#include <cstring>

#include "dombrush.h"
#include "domgroup.h"
#include "dompath.h"
#include "kplerror.h"
#include "transformstate.h"
#include "vkrcolour.h"
#include "vkrscene.h"
#include "vkrshade.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

// Turns an opacity mask brush into an item of the tile's scene. The builder, addSoftMask, compares
// brush and matrix with those kept in the build state and returns early when they match; otherwise
// it adds a constant mask or renders the mask group into a scene of its own and adds an item that
// refers to it. Gradients and brushes that paint an alpha are first rewritten as soft-mask brushes
// and go through the same builder again. A soft-mask item is set up by init, then counted, filled
// and given its buffers, and it passes each of these three steps on to its group scene. Its own
// quad lives in vertex slot 1, so counting and filling must agree.
constexpr const char* kPlace = kVkRScenePlace;

// The default argument is evaluated at the call, so the line reported is the caller's and not this
// one.
[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void internal(const char* text, int line = __builtin_LINE()) { throwVornInternalError(text, kPlace, line); }

// Exact comparison on purpose of equality, with no tolerance: a matrix that differs in the last
// bit, or holds a NaN, counts as different, and the mask is then built again.
bool sameMatrix(const KPL::CTransformMatrix<double>& a, const KPL::CTransformMatrix<double>& b) {
    return a.xx == b.xx && a.xy == b.xy && a.yx == b.yx && a.yy == b.yy && a.dx == b.dx && a.dy == b.dy;
}

// The luminosity of a colour of 1, 3 or 4 components, in single precision.
float luminosity(const KPL::IDOMColor& colour, uint32_t components) {
    // The weights add up to 1, so white gives about 1 and black gives 0.
    auto rgb = [](float r, float g, float b) {
        const float first = 0.3f * r + 0.59f * g;
        return first + 0.11f * b;
    };
    switch (components) {
        case 1: return colour.getComponent(0);
        case 3: return rgb(colour.getComponent(0), colour.getComponent(1), colour.getComponent(2));
        // Four components are taken as ink amounts with black last, and each ink is joined with
        // black and capped at 1 before it is inverted. With a first ink of 0.2 and black of 0.5,
        // red is 1 - 0.7 = 0.3; with black at 1 the result is 0 whatever the other inks are.
        case 4: {
            const float k = colour.getComponent(3);
            return rgb(1.0f - std::min(1.0f, colour.getComponent(0) + k),
                       1.0f - std::min(1.0f, colour.getComponent(1) + k),
                       1.0f - std::min(1.0f, colour.getComponent(2) + k));
        }
        default: internal("Unexpected color space type for luminosity soft mask group space");
    }
}

// A soft mask of the given type whose group (isolated, in the space given)
// fills the area (tile pixels, mapped from the node's space by the matrix)
// with the brush. Null when the matrix cannot be inverted.
KPL::shared_ptr<KPL::IDOMBrush> areaSoftMask(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::IDOMBrush>& fill,
                                             const KPL::CTransformMatrix<double>& nodeToTile,
                                             const KPL::RectTmpl<double>& tileArea,
                                             const KPL::shared_ptr<KPL::IDOMColorSpace>& space, int32_t type) {
    // The area arrives in tile pixels but the mask's content is built in the node's space, so it
    // goes back through the inverse. The group and path can then use identity matrices, and the
    // builder's transform carries them to the tile like any other mask group.
    KPL::CTransformMatrix<double> inverse = nodeToTile;
    if (!inverse.invert()) return nullptr;
    KPL::RectTmpl<double> area = tileArea;
    inverse.transformRect(area);
    KPL::shared_ptr<KPL::IDOMPathGeometry> rect =
        KPL::IDOMPathGeometry::createFromRect(factory, area, true, KPL::CTransformMatrix<double>());
    // The group itself has opacity 1 and no mask of its own, so the mask's values come from the
    // fill alone.
    KPL::shared_ptr<KPL::IDOMTransparencyGroup> content = KPL::IDOMTransparencyGroup::create(
        factory, KPL::CTransformMatrix<double>(), nullptr, 1.0f, nullptr, 1, space, true, false);
    content->appendChild(
        KPL::IDOMPathNode::createFilled(factory, rect, fill, KPL::CTransformMatrix<double>(), nullptr, 1.0f, 1, 0));
    return KPL::IDOMSoftMaskBrush::create(factory, content, type, KPL::CTransformMatrix<double>(), nullptr, nullptr);
}

// A gradient opacity mask masks with its alpha: the gradient again with each
// stop's alpha (times the brush's opacity) as an opaque gray, painted over the
// area given (tile pixels, mapped from the node's space by the matrix), is the
// same mask as a luminosity soft mask. Null when the gradient paints nothing.
KPL::shared_ptr<KPL::IDOMBrush> gradientSoftMask(KPL::IKPLClassFactory* factory,
                                                 const KPL::shared_ptr<KPL::IDOMGradientBrush>& gradient,
                                                 const KPL::CTransformMatrix<double>& nodeToTile,
                                                 const KPL::RectTmpl<double>& tileArea) {
    float opacity = gradient->getOpacity();
    // Written so that a NaN fails the comparison and becomes 0; values above 1 are cut to 1. The
    // stop alphas below are treated the same way.
    opacity = opacity >= 0.0f ? std::min(opacity, 1.0f) : 0.0f;
    KPL::shared_ptr<KPL::IDOMColorSpace> gray = KPL::IDOMColorSpaceDeviceGray::create(factory);
    KPL::CDOMGradientStops stops, levels;
    try {
        stops = gradient->getStops();
    } catch (const KPL::IKPLError& e) {
        // Returning null makes addSoftMask add a constant mask of 0, which hides the content;
        // other errors travel on to the caller.
        if (e.getErrorCode() == KPL::KPL_ERR_BAD_BRUSH) return nullptr;  // no stops: nothing painted
        throw;
    }
    for (const KPL::shared_ptr<KPL::IDOMGradientStop>& stop : stops) {
        if (!stop) internal("Internal Error: Null gradient stop");
        KPL::shared_ptr<KPL::IDOMColor> colour = stop->getColor();
        // A stop without a colour counts as opaque, so its level is the brush's opacity.
        float alpha = colour ? colour->getAlpha() : 1.0f;
        alpha = alpha >= 0.0f ? std::min(alpha, 1.0f) : 0.0f;
        // A stop alpha of 0.5 under a brush opacity of 0.5 becomes an opaque gray of 0.25, and the
        // luminosity of that gray is again 0.25.
        const float level = alpha * opacity;
        levels.push_back(KPL::IDOMGradientStop::create(
            factory, KPL::IDOMColor::createFromArray(factory, gray, 1.0f, &level), stop->getOffset()));
    }
    // The changes go to a clone, because the brush passed in belongs to the caller and is also
    // what the build state compares by pointer.
    KPL::shared_ptr<KPL::IDOMGradientBrush> copy = KPL::cloneAs<KPL::IDOMGradientBrush>(gradient, factory);
    if (!copy) internal("Internal Error: Gradient clone returned incorrect type");
    copy->setStops(levels);
    // The opacity is already multiplied into the levels; leaving it on the copy would apply it
    // twice.
    copy->setOpacity(1.0f);
    copy->setColorInterpolationMode(KPL::eDOMInterpolateSRGB);
    KPL::shared_ptr<KPL::IDOMBrush> fill = gradientShadingBrush(factory, copy, true, nodeToTile, tileArea);
    if (!fill) return nullptr;
    return areaSoftMask(factory, fill, nodeToTile, tileArea, gray, KPL::IDOMSoftMaskBrush::eLuminosity);
}

// An image, visual or pattern brush as an opacity mask masks by the alpha it
// paints: the brush over the area given (as for gradients), as an alpha mask.
KPL::shared_ptr<KPL::IDOMBrush> paintedAlphaSoftMask(KPL::IKPLClassFactory* factory,
                                                     const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                                                     const KPL::CTransformMatrix<double>& nodeToTile,
                                                     const KPL::RectTmpl<double>& tileArea) {
    // In an alpha mask the colours do not count, only the coverage the brush leaves in the
    // isolated group, so the brush needs no conversion to gray as a gradient does.
    return areaSoftMask(factory, brush, nodeToTile, tileArea, KPL::IDOMColorSpaceDeviceRGB::create(factory),
                        KPL::IDOMSoftMaskBrush::eAlpha);
}

// Selects the brushes that addSoftMask wraps in an alpha mask. Soft-mask and gradient brushes are
// caught by casts before this is asked, and solid colours are handled later by their alpha. A type
// that returns false and is none of these is treated as no mask at all.
bool paintsAlpha(int32_t type) {
    switch (type) {
        case KPL::eDOMImageBrush:
        case KPL::eDOMMaskedBrush:
        case KPL::eDOMVisualBrush:
        case KPL::eDOMTilingPatternBrush:
        case KPL::eDOMShadingPatternType1Brush:
        case KPL::eDOMShadingPatternType2Brush:
        case KPL::eDOMShadingPatternType3Brush:
        case KPL::eDOMShadingPatternType4567Brush: return true;
        default: return false;
    }
}

}  // namespace

// --- The items -----------------------------------------------------------------------------

void CVkRSceneSoftMaskItem::init(const KPL::shared_ptr<CVkRScene>& scene, const KPL::shared_ptr<KPL::IDOMShape>& rect,
                                 const KPL::CTransformMatrix<double>& itemMatrix,
                                 const KPL::RectTmpl<int32_t>& itemBounds, float opacity, int32_t maskType,
                                 const KPL::shared_ptr<CVkRUploadedImage>& transfer, float backdrop) {
    // Resetting comes before the checks, so an item whose arguments are refused is left empty
    // instead of keeping an earlier group scene.
    reset();
    // The ranges are tested in the negated form so that a NaN opacity or backdrop is refused too.
    if (!scene || !rect || !rect->isRectangular() || !(opacity >= 0.0f && opacity <= 1.0f) ||
        !(backdrop >= 0.0f && backdrop <= 1.0f))
        badArguments();
    const KPL::RectTmpl<int32_t> b = rect->getPixelBounds();
    if (b.width < 0 || b.height < 0 || itemBounds.width < 0 || itemBounds.height < 0) badArguments();
    // The item's bounds must enclose the shape's pixel bounds on all four sides. The right and
    // bottom edges are summed in 64 bits, since x plus width could overflow 32 bits.
    if (itemBounds.x > b.x || itemBounds.y > b.y || int64_t(itemBounds.x) + itemBounds.width < int64_t(b.x) + b.width ||
        int64_t(itemBounds.y) + itemBounds.height < int64_t(b.y) + b.height)
        badArguments();
    shapeBounds = b;
    matrix = itemMatrix;
    groupScene = scene;
    shape = rect;
    subtype = maskType;
    sourceAlpha = opacity;
    transparent = 0;
    transferImage = transfer;
    backdropValue = backdrop;
    bounds = itemBounds;
}

// Reserves one quad, four corners and two triangles, and then lets the group scene add its own
// needs to the same slots. These numbers must match what fillVertices writes, which checks the
// buffer sizes and throws if they fall short.
void CVkRSceneSoftMaskItem::countVertices(CVkRVertexSlots& slots, CVkRVertexCache* cache,
                                          CVkRSharedVertexMap& shared) {
    slots[1].vertexCount += 4;
    slots[1].indexCount += 6;
    if (groupScene) groupScene->countVertices(slots, cache, shared);
}

// Writes the item's quad at the slot's current fill position and then lets the group scene
// continue after it. Both fill counters move on by what was written, so each later item starts
// where this one ended.
void CVkRSceneSoftMaskItem::fillVertices(CVkRVertexSlots& slots) {
    if (!shape) internal("Internal Error: Scene item incorrect internal state");
    int32_t rows = 0;
    const KPL::TulnShapeBand* bands = shape->getSpans(rows);
    // A plain rectangle has two bands: the first gives the top edge and the left and right
    // crossings, the second gives the bottom edge. An empty or more complex shape ends in the
    // error.
    if (rows != 2 || !bands || bands[0].n != 2) internal("Internal Error: Multiple spans for a group shape");
    CVkRVertexStaging& slot = slots[1];
    const uint64_t w = uint64_t(slot.verticesFilled), i = uint64_t(slot.indicesFilled);
    // A vertex is four floats, x, y, u and v, so the four new vertices need 16 floats beyond the 4
    // * w already used.
    if (slot.vertices.size() < 4 * w + 16) internal("Internal Error: Vertex buffer too small");
    if (slot.indices.size() < i + 6) internal("Internal Error: Indices buffer too small");
    // The range is recorded before the counter advances, because it must point at this quad's
    // first index.
    drawRange.firstIndex = commitRange.firstIndex = uint32_t(i);
    drawRange.indexCount = commitRange.indexCount = 6;
    if (shapeBounds.width <= 0 || shapeBounds.height <= 0 || bounds.width <= 0 || bounds.height <= 0)
        internal("Internal Error: Invalid bounds for group (image or shape)");
    // Texture coordinates are relative to the item's bounds: a shape 64 pixels wide in bounds 128
    // wide runs from 0 to 0.5. When shape and bounds are the same, as addSoftMask sets them, the
    // quad spans 0 to 1.
    const float umax = float(shapeBounds.width) / float(bounds.width);
    const float vmax = float(shapeBounds.height) / float(bounds.height);
    const double x0 = bands[0].x[0], x1 = bands[0].x[1], y0 = bands[0].y, y1 = bands[1].y;
    const double corners[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    const float uv[4][2] = {{0.0f, 0.0f}, {umax, 0.0f}, {umax, vmax}, {0.0f, vmax}};
    float* out = slot.vertices.data() + size_t(w) * 4;
    for (int k = 0; k < 4; ++k) {
        // Points are row vectors here, so x picks up matrix.xx and matrix.yx. With the tile matrix
        // built in addSoftMask and a width of 256, x = 0 lands on -1 and x = 256 on 1.
        const double x = corners[k][0], y = corners[k][1];
        *out++ = float(x * matrix.xx + y * matrix.yx + matrix.dx);
        *out++ = float(x * matrix.xy + y * matrix.yy + matrix.dy);
        *out++ = uv[k][0];
        *out++ = uv[k][1];
    }
    const uint32_t v = uint32_t(w);
    // The two triangles share the diagonal from corner 0 to corner 2. Indices count from the start
    // of the slot's vertices, hence the offset v.
    const uint32_t order[6] = {v, v + 1, v + 2, v + 2, v + 3, v};
    std::memcpy(slot.indices.data() + i, order, sizeof(order));
    slot.verticesFilled += 4;
    slot.indicesFilled += 6;
    if (groupScene) groupScene->fillVertices(slots);
}

// Must hand out the buffer of the slot that countVertices and fillVertices used; the index range
// recorded there means nothing in another buffer.
void CVkRSceneSoftMaskItem::setVertexBuffers(const CVkRVertexBuffers& buffers, CVkRVertexCache* cache,
                                             CVkRSharedVertexMap& shared) {
    drawRange.buffer = commitRange.buffer = buffers[1];
    if (groupScene) groupScene->setVertexBuffers(buffers, cache, shared);
}

// Afterwards there is no group scene, so the vertex steps skip the nested part and getGroupScene
// throws until init has run.
void CVkRSceneSoftMaskItem::reset() {
    resetCommon();
    groupScene = nullptr;
    subtype = 1;
    matrix = KPL::CTransformMatrix<double>();
}

// This item carries one opacity and no colours, so reaching this call is a mistake in the caller
// and is reported as an internal error.
void CVkRSceneSoftMaskItem::fillPushBufferWithColours(void*, uint32_t) const {
    internal("Internal Error: Member should not be called");
}

void CVkRSceneSoftMaskItem::fillPushBufferWithConstantTransparency(void* buffer, uint32_t size) const {
    if (!buffer || size < 32) badArguments();
    uint8_t* b = static_cast<uint8_t*>(buffer);
    const float one = 1.0f, none[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // The opacity goes to byte 0, the value 1 to byte 4 and four zeros to bytes 12 to 27; other
    // bytes of the buffer keep what the caller put there. The offsets are a layout shared with
    // whatever reads the push buffer, so they cannot be moved on this side alone.
    std::memcpy(b, &sourceAlpha, 4);
    std::memcpy(b + 4, &one, 4);
    std::memcpy(b + 12, none, 16);
}

KPL::shared_ptr<CVkRScene> CVkRSceneSoftMaskItem::getGroupScene() const {
    if (!groupScene) internal("Internal Error: Soft mask group scene is null");
    return groupScene;
}

// Goes through waitForImage, so the caller gets the image from the upload and not the upload
// record. An item set up without a transfer image throws here, not in init.
KPL::shared_ptr<CVkRImage> CVkRSceneSoftMaskItem::getTransferFunctionImage() const {
    if (!transferImage) internal("Internal Error: Missing transfer function image");
    return transferImage->waitForImage();
}

// A value of 0 masks everything out and 1 lets everything through, which is how addSoftMask ends a
// mask. NaN and values outside 0 to 1 are refused.
std::unique_ptr<CVkRSceneConstantSoftMaskItem> CVkRSceneConstantSoftMaskItem::create(float value) {
    if (!(value >= 0.0f && value <= 1.0f)) badArguments();
    std::unique_ptr<CVkRSceneConstantSoftMaskItem> item(new CVkRSceneConstantSoftMaskItem());
    item->reset();
    // Set after the reset, so that nothing the reset clears can undo it.
    item->value = value;
    return item;
}

// Both push-buffer calls leave the buffer untouched, as a constant mask is described fully by its
// value.
void CVkRSceneConstantSoftMaskItem::fillPushBufferWithColours(void*, uint32_t) const {}

void CVkRSceneConstantSoftMaskItem::fillPushBufferWithConstantTransparency(void*, uint32_t) const {}

// --- The builder -------------------------------------------------------------------------

void CVulkanRenderer::addSoftMask(CVkRBuildSceneState& state, const CTransformState& transform,
                                  const KPL::shared_ptr<KPL::IDOMBrush>& maskBrush) {
    // Makes the given brush the current soft mask of the build state, at the transform given.
    // Without a brush, or with a fully opaque solid one, it ends the mask in force. State is
    // compared by brush pointer and matrix, so items added one after another under the same mask
    // share one mask item.
    if (!state.scene || !state.intercepts) badArguments();
    KPL::shared_ptr<KPL::IDOMSoftMaskBrush> mask = KPL::objectCast<KPL::IDOMSoftMaskBrush>(maskBrush);
    KPL::shared_ptr<KPL::IDOMGradientBrush> gradient = KPL::objectCast<KPL::IDOMGradientBrush>(maskBrush);
    const bool painted = !mask && !gradient && maskBrush && paintsAlpha(maskBrush->getBrushType());
    if (!mask && (gradient || painted)) {
        if (state.softMask.get() == maskBrush.get() && sameMatrix(transform.transform, state.softMaskMatrix)) return;
        // The tile's area in the node's space, where the mask is to be drawn.
        KPL::CTransformMatrix<double> toTile = transform.transform;
        // Moves the origin to the tile's corner: with an origin of 512, a point at 600 becomes 88.
        toTile.postMultiply(KPL::CTransformMatrix<double>(1, 0, 0, 1, -state.originX, -state.originY));
        KPL::shared_ptr<KPL::IDOMBrush> converted;
        if (state.tileWidth > 0 && state.tileHeight > 0) {
            // One pixel of margin on each side, so the tile's edge pixels lie well inside the
            // painted area. A tile 256 wide gets an area from -1 to 257.
            const KPL::RectTmpl<double> area(-1.0, -1.0, double(state.tileWidth) + 2.0, double(state.tileHeight) + 2.0);
            converted = gradient ? gradientSoftMask(getFactory(), gradient, toTile, area)
                                 : paintedAlphaSoftMask(getFactory(), maskBrush, toTile, area);
        }
        if (converted) {
            // The converted brush is a soft-mask brush, so this second call takes the path below
            // and goes no deeper by itself.
            addSoftMask(state, transform, converted);
        } else {
            // Nothing can be painted: the tile is empty, the matrix has no inverse or the gradient
            // yields no fill. The content is then masked out completely.
            state.transparencySeen = 1;
            state.scene->addItem(CVkRSceneConstantSoftMaskItem::create(0.0f));
        }
        // The inner call stored the converted brush, which is new each time. Putting the original
        // back lets the early return above recognise the next request for the same mask.
        state.softMask = maskBrush;
        state.softMaskMatrix = transform.transform;
        return;
    }
    if (!mask) {
        // A solid colour brush as an opacity mask (XPS) masks by its alpha
        // everywhere: one constant mask, or the content would come out opaque.
        if (auto solidMask = KPL::objectCast<KPL::IDOMSolidColorBrush>(maskBrush)) {
            KPL::shared_ptr<KPL::IDOMColor> colour = solidMask->getColor();
            // The brush's opacity and its colour's alpha multiply: 0.5 and 0.5 mask with 0.25. At
            // 1 the brush hides nothing, so the code falls through and ends the mask in force.
            const float alpha = std::clamp(solidMask->getOpacity() * (colour ? colour->getAlpha() : 1.0f), 0.0f, 1.0f);
            if (alpha < 1.0f) {
                if (state.softMask.get() == maskBrush.get() && sameMatrix(transform.transform, state.softMaskMatrix))
                    return;
                state.transparencySeen = 1;
                state.scene->addItem(CVkRSceneConstantSoftMaskItem::create(alpha));
                state.softMask = maskBrush;
                state.softMaskMatrix = transform.transform;
                return;
            }
        }
        // Items stay masked by the last mask item added, so ending a mask takes a constant one of
        // value 1. With no mask in force nothing is added.
        if (!state.softMask) return;
        state.scene->addItem(CVkRSceneConstantSoftMaskItem::create(1.0f));
        state.softMask = nullptr;
        return;
    }
    if (state.softMask.get() == mask.get() && sameMatrix(transform.transform, state.softMaskMatrix)) return;
    state.transparencySeen = 1;
    KPL::IKPLClassFactory* factory = getFactory();

    const CTransformState maskTransform = CTransformState::enterBrush(transform, maskBrush, eBrushUsageOpacityMask);
    // The mask is clipped to the whole tile in tile pixels and not to the masked content, so the
    // same mask item can serve several nodes.
    KPL::shared_ptr<KPL::IDOMShape> tileClip = KPL::IDOMShape::create(
        factory, 96.0f, KPL::RectTmpl<int>(0, 0, int32_t(state.tileWidth), int32_t(state.tileHeight)));
    // A deep copy, because the opacity, colour space and isolation of the group may be changed
    // below, and the group in the document must stay as it is.
    KPL::shared_ptr<KPL::IDOMTransparencyGroup> clone =
        KPL::objectCast<KPL::IDOMTransparencyGroup>(mask->getGroup()->cloneDeep(factory));
    if (!clone) internal("Internal Error: Group clone returned incorrect type");

    KPL::shared_ptr<KPL::IDOMColorSpace> groupSpace;
    KPL::shared_ptr<KPL::IDOMNode> built = clone;
    float backdrop = 0.0f;
    if (mask->getType() == KPL::IDOMSoftMaskBrush::eLuminosity) {
        groupSpace = clone->getColorSpace();
        if (!groupSpace) internal("Missing group space for luminosity soft mask");
        const uint32_t n = groupSpace->getNumComponents();
        KPL::shared_ptr<KPL::IDOMColor> colour = mask->getBackdropColor();
        if (!colour) {
            // Without a backdrop colour black is used, spelled in the group's space: all zeros for
            // one or three components, but full black ink for four.
            KPL::CKPLVector<float> black;
            switch (n) {
                case 1: black = {0.0f}; break;
                case 3: black = {0.0f, 0.0f, 0.0f}; break;
                case 4: black = {0.0f, 0.0f, 0.0f, 1.0f}; break;
                default: internal("Unexpected color space type for luminosity soft mask group space");
            }
            colour = KPL::IDOMColor::createFromVector(factory, groupSpace, 1.0f, black);
        }
        clone->setOpacity(mask->getOpacity());
        // The mask group over its backdrop, in an isolated group of the group space.
        const KPL::RectTmpl<double> area = clone->getBounds(true, true);
        KPL::shared_ptr<KPL::IDOMPathGeometry> rect =
            KPL::IDOMPathGeometry::createFromRect(factory, area, true, KPL::CTransformMatrix<double>());
        KPL::shared_ptr<KPL::IDOMTransparencyGroup> wrapper = KPL::IDOMTransparencyGroup::create(
            factory, KPL::CTransformMatrix<double>(), rect, 1.0f, nullptr, 1, groupSpace, true, false);
        // The backdrop is added first so that the mask group paints over it. With empty bounds
        // there is nothing to fill, and the backdrop counts only through its luminosity.
        if (!area.isEmpty()) {
            KPL::shared_ptr<KPL::IDOMBrush> fill = KPL::IDOMSolidColorBrush::create(factory, colour, 1.0f);
            wrapper->appendChild(KPL::IDOMPathNode::createFilled(factory, rect, fill, KPL::CTransformMatrix<double>(),
                                                                 nullptr, 1.0f, 1, 0));
        }
        wrapper->appendChild(clone);
        built = wrapper;
        // This is the mask's value where the group paints nothing. An alpha mask keeps 0 there.
        backdrop = luminosity(*colour, n);
    } else {
        groupSpace = KPL::IDOMColorSpaceDeviceRGB::create(factory);
        KPL::shared_ptr<KPL::IDOMColorSpace> own = clone->getColorSpace();
        // Alpha does not depend on the group's colours, so any group can be drawn in device RGB.
        // It must be isolated, or what lies behind it would take part in the result; a group that
        // already meets both conditions is left alone.
        if (!(clone->isIsolated() && own && own->getColorSpaceType() == KPL::eDOMColorSpaceDeviceRGB)) {
            clone->setColorSpace(groupSpace);
            clone->setIsolated(true);
        }
        // Wrapped so that the outermost group is never a knockout group; the knockout then acts
        // only among the clone's own children.
        if (clone->isKnockout()) {
            KPL::shared_ptr<KPL::IDOMTransparencyGroup> wrapper = KPL::IDOMTransparencyGroup::create(
                factory, KPL::CTransformMatrix<double>(), nullptr, 1.0f, nullptr, 1, groupSpace, true, false);
            wrapper->appendChild(clone);
            built = wrapper;
        }
    }

    KPL::shared_ptr<KPL::IDOMFunction> transfer = mask->getTransferFunction();
    if (transfer) {
        if (transfer->getNumInputs() != 1 || transfer->getNumOutputs() != 1)
            internal("Transfer function for soft mask has incorrect number of inputs and/or outputs");
        // The area outside the group must go through the same transfer function as the mask
        // itself. With a function 1 - x, a black backdrop of 0 becomes 1 and the outside shows.
        // The result has to stay within 0 to 1, since both kinds of mask item refuse other values.
        float out = 0.0f;
        transfer->evaluate(&backdrop, &out);
        backdrop = out;
    }
    KPL::shared_ptr<CVkRUploadedImage> transferImage = getTransferFunctionImage(state, transfer);

    const uint32_t w = state.tileWidth, h = state.tileHeight;
    // Maps tile pixels 0 to w and 0 to h onto -1 to 1. An empty tile gets the identity, which
    // avoids dividing by zero.
    const KPL::CTransformMatrix<double> toDevice =
        w > 0 && h > 0 ? KPL::CTransformMatrix<double>(2.0 / w, 0, 0, 2.0 / h, -1, -1) : KPL::CTransformMatrix<double>();
    KPL::shared_ptr<CVkRScene> maskScene =
        CVkRScene::create(factory, state.scene->getDevice(), groupSpace, 1, 1, state.intercepts, toDevice);
    // A build state of its own keeps the mask's content from changing the soft mask and other
    // progress of the outer build, while uploads, command pool, tile and origin are shared.
    CVkRBuildSceneState inner;
    inner.scene = maskScene;
    inner.commandPool = state.commandPool;
    inner.intercepts = state.intercepts;
    inner.tileWidth = state.tileWidth;
    inner.tileHeight = state.tileHeight;
    inner.uploadedImages = state.uploadedImages;
    inner.processColourSpace = groupSpace;
    inner.naiveDeviceConversions = 1;
    // The colorants belong to the outer process space, so they are passed on only when the mask is
    // built in that same space.
    if (state.processColourSpace && state.intercepts->isSameSpace(groupSpace, state.processColourSpace, false))
        inner.processColorants = state.processColorants;
    // Content hidden by optional content stays hidden inside masks.
    inner.optionalContent = state.optionalContent;
    inner.optionalContentEvent = state.optionalContentEvent;
    inner.originX = state.originX;
    inner.originY = state.originY;
    inner.opacityChecker = state.opacityChecker;
    {
        // Content of a mask does not paint the page, so it must not count when opacity is checked.
        // The checker is shared with the outer build and has to be enabled again on both ways out,
        // or the rest of the tile would go unchecked.
        CheckIfOpaque* checker = state.opacityChecker.get();
        if (checker) checker->disable();
        try {
            CVkRScene::buildTransparencyGroup(*this, inner, maskTransform, tileClip, built, false);
        } catch (...) {
            if (checker) checker->enable();
            throw;
        }
        if (checker) checker->enable();
    }

    // No item was produced, so the mask has the backdrop's value everywhere and a constant item
    // does the same job without a group to render.
    if (maskScene->isEmpty()) {
        state.scene->addItem(CVkRSceneConstantSoftMaskItem::create(backdrop));
    } else {
        CVkRSceneItem* first = maskScene->getFirstItem();
        // The item below reads the group's scene and bounds through a static cast, which is valid
        // only for a group item.
        if (first->getType() != kVkRGroupItem) internal("Internal Error: Group item not found in group scene for soft mask");
        auto& group = static_cast<CVkRSceneGroupItem&>(*first);
        std::unique_ptr<CVkRSceneSoftMaskItem> item(new CVkRSceneSoftMaskItem());
        item->reset();
        KPL::shared_ptr<KPL::IDOMShape> rect = KPL::IDOMShape::create(factory, 96.0f, group.bounds);
        // The group's bounds serve as both shape and item bounds, which meets init's containment
        // check. The matrix is the outer scene's, as the quad is drawn there. The item keeps the
        // group's scene alive after maskScene goes out of scope.
        item->init(group.getGroupScene(), rect, state.scene->getMatrix(), group.bounds, mask->getOpacity(),
                   mask->getType(), transferImage, backdrop);
        state.scene->addItem(std::move(item));
    }
    // Recorded last: if anything above throws, the state still names the previous mask and a later
    // call does not take this one as already added.
    state.softMask = maskBrush;
    state.softMaskMatrix = transform.transform;
}

}  // namespace TulnOrvo
