// Image items and their builders: shapes filled with image brushes and with
// masked brushes (a brush painted through an image mask).
#include <cstring>

#include "domderivedimages.h"
#include "domgroup.h"
#include "optionalcontent.h"
#include "pdfcontentdetails.h"
#include "dompath.h"
#include "kplerror.h"
#include "kplimageframe.h"
#include "pdfpack.h"
#include "transformstate.h"
#include "vkrcolour.h"
#include "vkrscene.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

// Passed as the place of every error raised from here, next to the line number, so a report can be
// traced to its throw.
constexpr const char* kPlace = "tulnorvo\\vulkan\\vkrscene-image";

// As a default argument, __builtin_LINE() takes the line of the call and not of this helper, so
// callers pass nothing and each throw still reports its own position.
[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void internal(const char* text, int line = __builtin_LINE()) { throwVornInternalError(text, kPlace, line); }

// Sends every tile pixel to the point (0, 0). It stands in for a real matrix where the image is
// one solid colour or a solid mask, so that the place of sampling does not matter.
const KPL::CTransformMatrix<double> kZero(0, 0, 0, 0, 0, 0);

// The view box onto the viewport (identity unless both have a size).
KPL::CTransformMatrix<double> viewboxMapping(const KPL::IDOMImageBrush& brush) {
    // Scales first and then shifts, so the viewbox's corner lands on the viewport's corner. With a
    // viewbox of x 10, width 50 and a viewport of x 100, width 100, sx is 2 and the shift is 100 -
    // 2 * 10 = 80: x 10 goes to 100 and x 60 goes to 200.
    const KPL::RectTmpl<double>& v = brush.getViewbox();
    const KPL::RectTmpl<double>& p = brush.getViewport();
    if (v.width > 0 && p.width > 0 && v.height > 0 && p.height > 0) {
        const double sx = p.width / v.width, sy = p.height / v.height;
        return KPL::CTransformMatrix<double>(sx, 0, 0, sy, p.x - sx * v.x, p.y - sy * v.y);
    }
    return KPL::CTransformMatrix<double>();
}

// The brush's space to tile pixels.
CTransformState brushOnTile(const CTransformState& brushState, const CVkRBuildSceneState& state) {
    CTransformState s = brushState;
    // The shift is multiplied on after the brush's transform, because the origin is counted in
    // device pixels and not in the brush's units.
    s.transform.postMultiply(KPL::CTransformMatrix<double>(1, 0, 0, 1, -state.originX, -state.originY));
    return s;
}

// The state that maps the image's 1/96-inch space onto tile pixels.
CTransformState preparation(const CTransformState& onTile, const KPL::IDOMImageBrush& brush) {
    CTransformState s = onTile;
    // Multiplied on in front, so the viewbox mapping acts before the brush's transform. The result
    // goes to prepareImage and prepareMask only; computeImageMatrix applies the viewbox mapping
    // itself and must get the state without it, or the mapping would count twice.
    s.transform.preMultiply(viewboxMapping(brush));
    return s;
}

// Tells whether optional content lets a brush or an alternate show for the current event. Missing
// details and events above 3 both mean shown, so a caller that treats "no details" differently has
// to test for that first, as selectAlternateImage does.
bool visible(const KPL::shared_ptr<IOptionalContentDetails>& details, const CVkRBuildSceneState& state) {
    // Details of another kind than a membership decide nothing: the brush shows.
    auto* membership = details.get();
    if (!membership || state.optionalContentEvent > 3) return true;
    return membership->isVisible(state.optionalContentEvent, state.optionalContent.get());
}

// With no event the default configuration still decides an image's own
// optional content, as it decides groups' (alternates are for events).
bool hiddenByDefault(const KPL::IDOMImageBrush& brush, const CVkRBuildSceneState& state) {
    // Asks with event 0, which is the only event for which the builders call this. A brush without
    // details is not hidden.
    auto* membership = brush.getOptionalContentDetails().get();
    return membership && !membership->isVisible(0, state.optionalContent.get());
}

// Compares exactly, with no tolerance: it is meant for rectangles that were copied from one
// another, not for ones reached by separate calculations.
bool sameRect(const KPL::RectTmpl<double>& a, const KPL::RectTmpl<double>& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}  // namespace

// --- Image items ------------------------------------------------------------------------

std::unique_ptr<CVkRSceneImageItem> CVkRSceneImageItem::create(
    const KPL::shared_ptr<KPL::IDOMShape>& itemShape, const KPL::CTransformMatrix<double>& itemMatrix,
    const KPL::shared_ptr<CVkRUploadedImage>& image, const KPL::shared_ptr<CVkRUploadedImage>& mask,
    const KPL::CTransformMatrix<double>& imageMatrix, const KPL::CTransformMatrix<double>& maskMatrix, float opacity,
    int32_t mode, bool isShape, const float* mask4) {
    // The opacity test is written as a negated range so that NaN is refused along with values
    // outside 0 to 1. The mask is required even for an opaque image; addImageBrushFill passes a
    // solid one in that case.
    if (!itemShape || itemShape->isEmpty() || !image || !mask || !(opacity >= 0.0f && opacity <= 1.0f)) badArguments();
    std::unique_ptr<CVkRSceneImageItem> item(new CVkRSceneImageItem());
    // Has to come before the fields are filled, since it clears the images, the matrices and the
    // quad count, and since the opacity below is multiplied into the sourceAlpha it leaves behind.
    item->reset();
    item->shape = itemShape;
    item->matrix = itemMatrix;
    item->m_image = image;
    item->m_mask = mask;
    item->m_imageMatrix = imageMatrix;
    item->m_maskMatrix = maskMatrix;
    item->bounds = itemShape->getPixelBounds();
    item->sourceAlpha *= opacity;
    item->blendMode = mode;
    item->alphaIsShape = isShape ? 1 : 0;
    item->transparent = 1;
    // Without a mask the item keeps the overprint mask that the reset left.
    if (mask4) std::memcpy(item->overprintMask, mask4, sizeof(item->overprintMask));
    // Counted once here and used for both sizing and filling the buffers. The shape must therefore
    // stay as it is after creation, or the reserved room and the written quads would no longer
    // agree.
    item->m_quadCount = countVkRSpanQuads(itemShape);
    return item;
}

// First of the vertex steps: it adds this item's needs to slot 0, the only slot it uses. A quad
// takes 4 vertices and 6 indices (two triangles), so 3 quads ask for 12 vertices and 18 indices.
// The cache and the shared map play no part, as the quads belong to this item alone.
void CVkRSceneImageItem::countVertices(CVkRVertexSlots& slots, CVkRVertexCache*, CVkRSharedVertexMap&) {
    if (!shape) internal("Internal Error: Flat item has no shape");
    slots[0].vertexCount += int32_t(4 * m_quadCount);
    slots[0].indexCount += int32_t(6 * m_quadCount);
}

// Second of the vertex steps, run once the staging arrays have been sized from the totals of
// countVertices. It writes the quads and records which indices are this item's, for drawing and
// committing alike.
void CVkRSceneImageItem::fillVertices(CVkRVertexSlots& slots) {
    if (!shape) internal("Internal Error: Scene item incorrect internal state");
    CVkRVertexStaging& slot = slots[0];
    const uint64_t q = m_quadCount;
    // The vertex array holds two numbers per vertex, hence the factor 2 on the filled count and 8
    // numbers per quad. With 10 vertices filled and 3 quads to come, it needs at least 20 + 24 =
    // 44 entries. Checking before the write keeps a wrong count from running past the end.
    if (slot.vertices.size() < 2 * uint64_t(slot.verticesFilled) + 8 * q) internal("Internal Error: Vertex buffer too small");
    if (slot.indices.size() < uint64_t(slot.indicesFilled) + 6 * q) internal("Internal Error: Indices buffer too small");
    // Taken before the quads are written, while indicesFilled still marks the place where this
    // item's indices begin.
    drawRange.firstIndex = commitRange.firstIndex = uint32_t(slot.indicesFilled);
    drawRange.indexCount = commitRange.indexCount = uint32_t(6 * q);
    writeVkRSpanQuads(slot, shape, matrix);
}

// Last of the vertex steps: both ranges get the buffer of slot 0, the same slot that was counted
// and filled, so that the recorded index positions refer to the right buffer.
void CVkRSceneImageItem::setVertexBuffers(const CVkRVertexBuffers& buffers, CVkRVertexCache*, CVkRSharedVertexMap&) {
    drawRange.buffer = commitRange.buffer = buffers[0];
}

// An image item takes its colour from the image and not from pushed constants, so a call here
// means the item was drawn as the wrong kind and is raised as an error.
void CVkRSceneImageItem::fillPushBufferWithColours(void*, uint32_t) const {
    internal("Internal Error: Member should not be called");
}

void CVkRSceneImageItem::fillPushBufferWithConstantTransparency(void* buffer, uint32_t size) const {
    writeTransparency(buffer, size);
}

// Returns the item to its empty state. Both image references are dropped, and getImage, getMask
// and the image parameters raise errors until new ones are set.
void CVkRSceneImageItem::reset() {
    resetCommon();
    m_image = m_mask = nullptr;
    m_imageMatrix = m_maskMatrix = KPL::CTransformMatrix<double>();
    m_quadCount = 0;
}

// Asks the upload for its image at each call and does not keep the result in the item; the same
// holds for getMask.
KPL::shared_ptr<CVkRImage> CVkRSceneImageItem::getImage() const {
    if (!m_image) internal("Internal Error: Missing image");
    return m_image->waitForImage();
}

KPL::shared_ptr<CVkRImage> CVkRSceneImageItem::getMask() const {
    if (!m_mask) internal("Internal Error: Missing image alpha");
    return m_mask->waitForImage();
}

// Writes exactly 64 bytes: the image matrix as six floats at 0, the mask matrix as six floats at
// 24, then the width and height of the image and of the mask as four 32-bit integers at 48. The
// shader's block has to match this order. The matrices narrow from double to float here.
void CVkRSceneImageItem::fillPushBufferWithImageParams(void* buffer, uint32_t size) const {
    if (!buffer || size < 64) badArguments();
    if (!m_image) internal("Internal Error: using image but image is not present");
    if (!m_mask) internal("Internal Error: using image but mask is not present");
    uint8_t* b = static_cast<uint8_t*>(buffer);
    float values[12];
    for (int i = 0; i < 6; ++i) values[i] = float(m_imageMatrix[i]);
    for (int i = 0; i < 6; ++i) values[6 + i] = float(m_maskMatrix[i]);
    // Copied with memcpy because the caller's buffer is raw bytes, with no promise about its
    // alignment for floats or integers.
    std::memcpy(b, values, 48);
    const KPL::shared_ptr<CVkRImage> image = m_image->waitForImage();
    const KPL::shared_ptr<CVkRImage> mask = m_mask->waitForImage();
    const uint32_t sizes[4] = {image->get().width, image->get().height, mask->get().width, mask->get().height};
    std::memcpy(b + 48, sizes, 16);
}

// --- Matrices and alternates ---------------------------------------------------------------

bool CVulkanRenderer::computeImageMatrix(const KPL::IDOMImageBrush& brush, double xResolution, double yResolution,
                                         int32_t cropX, int32_t cropY, const KPL::CTransformMatrix<double>& brushMatrix,
                                         KPL::CTransformMatrix<double>& out) {
    // Refuses NaN as well as zero and negative resolutions. Callers whose image may have no
    // resolution must test for it beforehand.
    if (!(xResolution > 0) || !(yResolution > 0)) badArguments();
    // Builds the way from image pixels to tile pixels (pixels to 1/96 inch, viewbox to viewport,
    // brush to tile) and then inverts it, since drawing starts from a tile pixel and looks up the
    // image. At 192 dpi with the other steps identity the scale is 0.5, so the inverse takes tile
    // pixel 30 to image pixel 60.
    KPL::CTransformMatrix<double> m(96.0 / xResolution, 0, 0, 96.0 / yResolution, 0, 0);
    m.postMultiply(viewboxMapping(brush));
    m.postMultiply(brushMatrix);
    // A matrix that cannot be inverted squeezes the image to a line or a point. The caller then
    // paints nothing, and out is left as it was.
    if (!m.invert()) return false;
    // The prepared image may be only a part of the source, starting at the crop corner. After the
    // inversion the offsets are in image pixels, so the crop is simply subtracted: source pixel 60
    // with cropX 16 is pixel 44 of the prepared part.
    m.dx -= cropX;
    m.dy -= cropY;
    out = m;
    return true;
}

// Picks the brush to paint for the current event, or null when nothing is to be painted. A brush
// with optional content of its own is decided by that alone; the default for printing is looked at
// only for a brush without it. Changes are made on clones, so the brush passed in stays as it was.
KPL::shared_ptr<KPL::IDOMImageBrush> CVulkanRenderer::selectAlternateImage(
    CVkRBuildSceneState& state, const KPL::shared_ptr<KPL::IDOMImageBrush>& brush) {
    if (!brush) badArguments();
    KPL::IKPLClassFactory* factory = getFactory();
    const KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMPDFAlternateImage>> alternates = brush->getAlternates();
    // The alternate takes over the viewport and transform of the brush it replaces, so it lands in
    // the same place whatever its own placement was.
    auto alternate = [&](const KPL::shared_ptr<KPL::IDOMPDFAlternateImage>& a) {
        KPL::shared_ptr<KPL::IDOMImageBrush> copy = KPL::cloneAs<KPL::IDOMImageBrush>(a->getImageBrush(), factory);
        copy->setViewport(brush->getViewport());
        copy->setBrushTransform(brush->getBrushTransform());
        return copy;
    };
    // The choice has been made by now, so the copy drops its details and alternates and cannot be
    // decided a second time further on.
    auto plain = [&] {
        KPL::shared_ptr<KPL::IDOMImageBrush> copy = KPL::cloneAs<KPL::IDOMImageBrush>(brush, factory);
        copy->setOptionalContentDetails(nullptr);
        copy->setAlternates({});
        return copy;
    };
    if (KPL::shared_ptr<IOptionalContentDetails> details = brush->getOptionalContentDetails()) {
        if (visible(details, state)) return plain();
        // The first alternate that has details and is visible wins, so the order of the list
        // matters. Those without details are passed over: with A lacking details, B hidden and C
        // visible, C is taken.
        for (const auto& a : alternates) {
            if (!a) KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_BRUSH, kPlace, __LINE__, "Alternate image vector has NULL entry");
            if (!a->getOptionalContentDetails()) continue;
            if (visible(a->getOptionalContentDetails(), state)) return alternate(a);
        }
        // The brush is hidden and no alternate stands in for it: null tells the builder to paint
        // nothing.
        return nullptr;
    }
    if (state.optionalContentEvent == 2) {
        for (const auto& a : alternates) {
            if (!a) KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_BRUSH, kPlace, __LINE__, "Alternate image vector has NULL entry");
            if (a->isDefaultForPrinting()) return alternate(a);
        }
    }
    // With nothing to strip, the given brush itself is returned and not a clone, so callers must
    // not modify the result.
    if (alternates.empty()) return brush;
    KPL::shared_ptr<KPL::IDOMImageBrush> copy = KPL::cloneAs<KPL::IDOMImageBrush>(brush, factory);
    copy->setAlternates({});
    return copy;
}

// --- Builders ----------------------------------------------------------------------------

namespace {

// The part of the brush's viewport that the rows its image decodes cover:
// the whole viewport unless the image's data end early, empty when no row
// decodes. Rows that never came are left unpainted, not painted as zeros.
KPL::RectTmpl<double> decodedViewport(KPL::IKPLClassFactory* factory, const KPL::IDOMImageBrush& brush) {
    // Works in 1/96 inch and then in the brush's space. For a 100 by 200 image at 96 dpi with 50
    // decoded rows, a viewbox of the full image and a viewport of 200 by 400 at 0, the part is 100
    // by 50 and becomes 200 by 100 of the viewport.
    const KPL::RectTmpl<double>& port = brush.getViewport();
    KPL::shared_ptr<KPL::IDOMImage> image = brush.getImageSource();
    if (!image) return port;
    KPL::shared_ptr<KPL::IImageFrame> frame = image->getImageFrame(factory);
    if (!frame) internal("Internal Error: Image has no frame");
    const uint32_t height = frame->getHeight();
    const uint32_t rows = KPL::pdfImageDecodedRows(factory, image);
    if (rows >= height) return port;
    if (rows == 0) return KPL::RectTmpl<double>::emptyRect();
    // A frame without a usable resolution is taken as 96 dpi, which makes one pixel one unit and
    // keeps the division from meeting zero.
    const double xres = frame->getXResolution() > 0 ? frame->getXResolution() : 96.0;
    const double yres = frame->getYResolution() > 0 ? frame->getYResolution() : 96.0;
    KPL::RectTmpl<double> part(0, 0, frame->getWidth() * 96.0 / xres, rows * 96.0 / yres);
    viewboxMapping(brush).transformRect(part);
    // The viewbox may show only a piece of the image, so the mapped rows can reach outside the
    // viewport and are cut back to it. If they miss it altogether the result becomes the empty
    // rectangle, which viewportShape turns into null.
    part.intersect(port);
    if (!(part.width > 0) || !(part.height > 0)) return KPL::RectTmpl<double>::emptyRect();
    return part;
}

// The fill shape cut by the viewport (or its decoded part), or null when nothing is left.
KPL::shared_ptr<KPL::IDOMShape> viewportShape(KPL::IKPLClassFactory* factory, const KPL::RectTmpl<double>& port,
                                              const CTransformState& brushState, const CVkRBuildSceneState& state,
                                              const KPL::shared_ptr<KPL::IDOMShape>& shape) {
    if (port.isEmpty()) return nullptr;
    KPL::shared_ptr<KPL::IDOMPathGeometry> rect =
        KPL::IDOMPathGeometry::createFromRect(factory, port, true, KPL::CTransformMatrix<double>());
    KPL::shared_ptr<KPL::IDOMShape> area;
    rect->getShape(area, factory, brushState.transform, 96.0f);
    if (!area) internal("Internal Error: Failed to scan convert shape");
    // The rectangle is scan converted in device pixels while the fill shape is in tile pixels, so
    // it must be shifted before the two are intersected.
    area->offset(-state.originX, -state.originY);
    area->intersect(shape);
    if (area->isEmpty()) return nullptr;
    return area;
}

}  // namespace

// Adds the image item, inside a group of the blend mode when the colour
// scenario intercepts channels and the mode is neither Normal nor Multiply.
static void addImageItem(CVkRBuildSceneState& state, const KPL::shared_ptr<KPL::IDOMShape>& area,
                         const CVulkanRenderer::CPreparedImage& image, const KPL::shared_ptr<CVkRUploadedImage>& mask,
                         const KPL::CTransformMatrix<double>& imageMatrix, const KPL::CTransformMatrix<double>& maskMatrix,
                         float opacity, const CVkRPaintParams& paint) {
    // Only a fractional opacity counts: at 0 or 1 the opacity by itself does not mark the state.
    if (opacity != 0.0f && opacity != 1.0f) state.transparencySeen = 1;
    if (image.intercept && paint.blendMode != 1 && paint.blendMode != 2) {
        // The item inside the group is drawn with mode 1, and the group carries the real blend
        // mode to the scene. The group covers just the pixel bounds of the area. The opacity stays
        // on the item, so it is applied once.
        std::unique_ptr<CVkRSceneGroupItem> group =
            CVkRSceneGroupItem::createForRect(state, area->getPixelBounds(), paint.blendMode);
        KPL::shared_ptr<CVkRScene> nested = group->getGroupScene();
        nested->addItem(CVkRSceneImageItem::create(area, nested->getMatrix(), image.image, mask, imageMatrix,
                                                   maskMatrix, opacity, 1, paint.alphaIsShape != 0,
                                                   image.overprintMask));
        state.scene->addItem(std::move(group));
        return;
    }
    state.scene->addItem(CVkRSceneImageItem::create(area, state.scene->getMatrix(), image.image, mask, imageMatrix,
                                                    maskMatrix, opacity, paint.blendMode, paint.alphaIsShape != 0,
                                                    image.overprintMask));
}

// Settles first whether and which brush is painted, then cuts the area, prepares the colour and
// mask images for that area, and finally works out the matrices for sampling them. Any step that
// leaves nothing to paint returns quietly; only broken state raises an error.
void CVulkanRenderer::addImageBrushFill(CVkRBuildSceneState& state, const CTransformState& transform,
                                        const KPL::shared_ptr<KPL::IDOMShape>& shape,
                                        const KPL::shared_ptr<KPL::IDOMImageBrush>& given, const CVkRPaintParams& paint) {
    if (!state.scene) badArguments();
    if (!shape || !given || shape->isEmpty()) return;
    KPL::IKPLClassFactory* factory = getFactory();
    KPL::shared_ptr<KPL::IDOMImageBrush> brush = given;
    // With an event, alternates and optional content are decided together. Event 0 has no
    // alternates and asks only whether the brush is hidden by default.
    if (state.optionalContentEvent != 0) {
        brush = selectAlternateImage(state, brush);
        if (!brush) return;
    } else if (hiddenByDefault(*brush, state)) {
        return;
    }
    // A tiled brush repeats its viewport over the whole fill: drawn as the
    // tiling pattern the DOM makes of it, not as the one cell at the viewport.
    if (brush->getTileMode() != KPL::eDOMTileNone) {
        addTilingPatternFill(state, transform, shape, brush->getEquivalentTilingBrush(factory), paint);
        return;
    }
    const CTransformState brushState = CTransformState::enterBrush(transform, brush, eBrushUsageFill);
    KPL::shared_ptr<KPL::IDOMShape> area =
        viewportShape(factory, decodedViewport(factory, *brush), brushState, state, shape);
    if (!area) return;
    const CTransformState onTile = brushOnTile(brushState, state);

    KPL::shared_ptr<KPL::IDOMImage> image = brush->getImageSource();
    KPL::shared_ptr<KPL::IImageFrame> frame = image->getImageFrame(factory);
    if (!frame) internal("Internal Error: Image has no frame");
    KPL::shared_ptr<KPL::IDOMImage> maskImage;
    const int32_t extra = frame->getExtraChannelType();
    // An extra channel travels in the same image as the colours, so the image is split in two by
    // channel filters. The mask must be taken first, because the next statement replaces image
    // with the version used for colour.
    if (extra != 0) {
        maskImage = KPL::IDOMFilteredImage::createWithFilter(factory, image,
                                                             KPL::IDOMImageChannelSelectorFilter::create(factory, 0, 0));
        image = KPL::IDOMFilteredImage::createWithFilter(factory, image,
                                                         KPL::IDOMImageChannelSelectorFilter::create(factory, 2, 0));
        // Only extra channels of types 1 and 2 mark the state as having transparency; the others
        // still become a mask.
        if (extra == 1 || extra == 2) state.transparencySeen = 1;
    }
    const CTransformState prepared = preparation(onTile, *brush);
    // Only this part of the image has to be prepared, which is why the results come with crop
    // offsets that the matrices must take into account.
    const KPL::RectTmpl<double> bounds = area->getBounds();
    CPreparedImage colour =
        prepareImage(state, image, state.scene->getColorSpace(), true, bounds, paint.overprint != 0, prepared);
    if (!colour.image) return;
    KPL::CTransformMatrix<double> imageMatrix;
    KPL::shared_ptr<CVkRUploadedImage> mask;
    KPL::CTransformMatrix<double> maskMatrix = kZero;
    CPreparedImage alpha;
    if (maskImage) {
        alpha = prepareMask(state, maskImage, bounds, true, prepared);
        if (!alpha.image) return;
        mask = alpha.image;
    } else {
        // The solid mask goes with the zero matrix set above: each pixel reads the same point of
        // it, so neither size nor resolution is needed.
        mask = getSolidMaskImage(state);
    }
    // A prepared image without a resolution is sampled at a single point through the zero matrix.
    // It must not reach computeImageMatrix, which raises an error for such a value.
    if (colour.xResolution > 0 && colour.yResolution > 0) {
        if (!computeImageMatrix(*brush, colour.xResolution, colour.yResolution, colour.cropX, colour.cropY,
                                onTile.transform, imageMatrix))
            return;
    } else {
        imageMatrix = kZero;
    }
    // The mask has its own matrix, since it is prepared separately and may differ from the colours
    // in resolution and crop. The brush's state without the viewbox mapping is passed here too.
    if (maskImage && !computeImageMatrix(*brush, alpha.xResolution, alpha.yResolution, alpha.cropX, alpha.cropY,
                                         onTile.transform, maskMatrix))
        return;
    addImageItem(state, area, colour, mask, imageMatrix, maskMatrix, brush->getOpacity() * paint.opacity, paint);
}

// Paints the sub brush through the mask image in one of three ways: a solid colour as a one-colour
// image, an untiled image in matching placement as an image with a mask, and anything else as a
// path under a luminosity soft mask. The first two make a single image item.
void CVulkanRenderer::addMaskedBrushFill(CVkRBuildSceneState& state, const CTransformState& transform,
                                         const KPL::shared_ptr<KPL::IDOMShape>& shape,
                                         const KPL::shared_ptr<KPL::IDOMMaskedBrush>& masked,
                                         const CVkRPaintParams& paint) {
    if (!state.scene) badArguments();
    if (!shape || !masked || shape->isEmpty()) return;
    KPL::IKPLClassFactory* factory = getFactory();
    const CTransformState brushState = CTransformState::enterBrush(transform, masked, eBrushUsageFill);
    // Rows of the mask that never decoded paint nothing.
    KPL::RectTmpl<double> port = decodedViewport(factory, *masked);
    KPL::shared_ptr<KPL::IDOMShape> area = viewportShape(factory, port, brushState, state, shape);
    if (!area) return;
    if (!state.transparencySeen && masked->hasSoftMask(factory)) state.transparencySeen = 1;
    KPL::shared_ptr<KPL::IDOMBrush> fill = masked->getSubBrush();
    if (state.optionalContentEvent != 0) {
        // A result that is still a masked brush is the brush itself, so its sub brush remains the
        // fill. Any other result is an alternate image, which takes the place of the fill.
        KPL::shared_ptr<KPL::IDOMImageBrush> chosen = selectAlternateImage(state, masked);
        if (!chosen) return;
        if (!KPL::objectCast<KPL::IDOMMaskedBrush>(chosen)) fill = chosen;
    } else if (hiddenByDefault(*masked, state)) {
        return;
    }
    const CTransformState onTile = brushOnTile(brushState, state);
    const CTransformState maskPrepared = preparation(onTile, *masked);
    const KPL::RectTmpl<double> bounds = area->getBounds();
    // For the two direct ways the three opacities are folded into one number, for example 0.5 *
    // 0.8 * 1 = 0.4. The general way does not use it and leaves each opacity on its own object.
    const float opacity = masked->getOpacity() * fill->getOpacity() * paint.opacity;

    if (fill->getBrushType() == KPL::eDOMSolidColorBrush) {
        // A stencil: one colour through the mask.
        KPL::shared_ptr<KPL::IDOMSolidColorBrush> solid = KPL::objectCast<KPL::IDOMSolidColorBrush>(fill);
        if (!solid) badArguments();
        KPL::shared_ptr<KPL::IDOMColor> c = solid->getColor();
        KPL::shared_ptr<CVkRColourScenario> scenario = getColourScenario(
            c->getColorSpace(), state, transform, paint.overprint != 0, paint.overprintMode != 0,
            paint.colourManagement != 0);
        // The scenario may decide that this colour leaves no mark on the target. Leaving here
        // saves preparing the mask.
        if (scenario->getKind() == CVkRColourScenario::NoPaint) return;
        CPreparedImage colour;
        // The overprint mask is asked for with the colour as given, before conversion to the
        // output space.
        colour.intercept = scenario->getOverprintMask(c, colour.overprintMask);
        KPL::shared_ptr<KPL::IDOMColor> converted = scenario->getOutputColour(c);
        colour.image = getSolidColourImage(state, converted);
        CPreparedImage alpha = prepareMask(state, masked->getImageSource(), bounds, true, maskPrepared);
        if (!alpha.image) return;
        KPL::CTransformMatrix<double> maskMatrix;
        if (!computeImageMatrix(*masked, alpha.xResolution, alpha.yResolution, alpha.cropX, alpha.cropY,
                                onTile.transform, maskMatrix))
            return;
        // The colour is the same everywhere, so its matrix is zero and only the mask's matrix
        // carries the placement. The converted colour's own alpha joins the opacity here.
        addImageItem(state, area, colour, alpha.image, kZero, maskMatrix, opacity * converted->getAlpha(), paint);
        return;
    }
    KPL::shared_ptr<KPL::IDOMImageBrush> imageFill =
        fill->getBrushType() == KPL::eDOMImageBrush ? KPL::objectCast<KPL::IDOMImageBrush>(fill) : nullptr;
    // A tiled image is no one image: it goes the general way, where it is tiled.
    if (imageFill && imageFill->getTileMode() == KPL::eDOMTileNone &&
        (sameRect(imageFill->getViewport(), masked->getViewport()) ||
         imageFill->getBrushTransform() == masked->getBrushTransform())) {
        // An image through a mask of the same placement: its own rows that
        // never decoded paint nothing either.
        const KPL::RectTmpl<double> imagePort = decodedViewport(factory, *imageFill);
        // Done only when the image lacks rows. Both rectangles are in brush space, so what remains
        // is where mask and image both have data: mask rows covering y 0 to 80 and image rows
        // covering 0 to 50 leave 0 to 50. The area is then cut anew from the smaller rectangle.
        if (!sameRect(imagePort, imageFill->getViewport())) {
            port.intersect(imagePort);
            area = viewportShape(factory, port, brushState, state, shape);
            if (!area || port.width <= 0 || port.height <= 0) return;
        }
        const CTransformState imagePrepared = preparation(onTile, *imageFill);
        // Image and mask are each prepared with their own viewbox mapping but for the same bounds,
        // and each returns its own resolution and crop. Both have to succeed, as an item cannot be
        // made without either of them.
        CPreparedImage colour = prepareImage(state, imageFill->getImageSource(), state.scene->getColorSpace(), true,
                                             bounds, paint.overprint != 0, imagePrepared);
        if (!colour.image) return;
        CPreparedImage alpha = prepareMask(state, masked->getImageSource(), bounds, true, maskPrepared);
        if (!alpha.image) return;
        KPL::CTransformMatrix<double> imageMatrix, maskMatrix;
        if (!computeImageMatrix(*imageFill, colour.xResolution, colour.yResolution, colour.cropX, colour.cropY,
                                onTile.transform, imageMatrix) ||
            !computeImageMatrix(*masked, alpha.xResolution, alpha.yResolution, alpha.cropX, alpha.cropY,
                                onTile.transform, maskMatrix))
            return;
        addImageItem(state, area, colour, alpha.image, imageMatrix, maskMatrix, opacity, paint);
        return;
    }

    // Anything else: the fill painted through a luminosity mask of the mask image.
    KPL::CTransformMatrix<double> inverse = transform.transform;
    // Together with the caller's transform this leads from user space to tile pixels. Inverted, it
    // brings the area's bounds back to user space, where the DOM nodes below are described.
    inverse.postMultiply(KPL::CTransformMatrix<double>(1, 0, 0, 1, -state.originX, -state.originY));
    if (!inverse.invert()) return;
    KPL::RectTmpl<double> user = area->getBounds();
    inverse.transformRect(user);
    KPL::shared_ptr<KPL::IDOMPathGeometry> rect =
        KPL::IDOMPathGeometry::createFromRect(factory, user, true, KPL::CTransformMatrix<double>());
    KPL::shared_ptr<KPL::IDOMColorSpace> deviceRGB = KPL::IDOMColorSpaceDeviceRGB::create(factory);
    KPL::shared_ptr<KPL::IDOMTransparencyGroup> content = KPL::IDOMTransparencyGroup::create(
        factory, KPL::CTransformMatrix<double>(), nullptr, 1.0f, nullptr, 1, deviceRGB, true, false);
    // The mask image becomes an ordinary untiled image brush. Painted into the RGB group, its
    // brightness is what the soft mask reads. The masked brush's opacity is used up here.
    KPL::shared_ptr<KPL::IDOMImageBrush> maskBrush = KPL::IDOMImageBrush::create(
        factory, masked->getImageSource(), masked->getViewbox(), masked->getViewport(), masked->getBrushTransform(),
        masked->getOpacity(), KPL::eDOMTileNone, {}, nullptr, nullptr);
    content->appendChild(
        KPL::IDOMPathNode::createFilled(factory, rect, maskBrush, KPL::CTransformMatrix<double>(), nullptr, 1.0f, 1, 0));
    KPL::shared_ptr<KPL::IDOMBrush> softMask = KPL::IDOMSoftMaskBrush::create(
        factory, content, KPL::IDOMSoftMaskBrush::eLuminosity, KPL::CTransformMatrix<double>(), nullptr, nullptr);
    // Gets only the paint's opacity: the masked brush's is already in the soft mask and the fill
    // brings its own, so using the combined value would count them twice.
    KPL::shared_ptr<KPL::IDOMPathNode> path =
        KPL::IDOMPathNode::createFilled(factory, rect, fill, KPL::CTransformMatrix<double>(), nullptr, paint.opacity,
                                        paint.blendMode, 0);
    path->setOpacityMask(softMask);
    // The path already carries the soft mask made above. When the state has one too, the path is
    // put inside a group of its own, so that the two masks sit on different levels.
    if (state.softMask) {
        KPL::shared_ptr<KPL::IDOMTransparencyGroup> wrapper = KPL::IDOMTransparencyGroup::create(
            factory, KPL::CTransformMatrix<double>(), nullptr, 1.0f, nullptr, 1, nullptr, false, false);
        wrapper->appendChild(path);
        CVkRScene::buildTransparencyGroup(*this, state, transform, area, wrapper, false);
    } else {
        CVkRScene::buildPath(*this, state, transform, shape, path);
    }
}

}  // namespace TulnOrvo
