// Render stack entries: marks and transparency groups of an item in device
// space, their hashes relative to a fragment's origin, and the rectangles
// that paint them over a fragment.
#include <string_view>

#include "domimage.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplimageframe.h"
#include "pvalue.h"
#include "rendererpriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Hashes the characters without a terminator. The tags mark the kind of entry and where its data
// begins and ends.
void addTag(std::string_view tag, uint64_t& hash) { hashData64(tag.data(), uint32_t(tag.size()), &hash); }

// Writes a fixed byte, 0 or 1, so the hash doesn't depend on how the compiler stores a bool.
void addFlag(bool on, uint64_t& hash) {
    const uint8_t b = on ? 1 : 0;
    hashData64(&b, 1, &hash);
}

template <class E>
shared_ptr<E> makeEntry() {
    return shared_ptr<E>(new CRCObjectSingle<E>());
}

}  // namespace

// Only the root and the geometry are required; brush and opacity mask may be null. Whether the
// entry is scalar, and whether one image matrix describes it, is worked out here once and stored.
shared_ptr<CItemStackEntry> CItemStackEntry::create(const shared_ptr<ITulnOrvo>& root,
                                                    const shared_ptr<CItemGeometry>& geometry,
                                                    const shared_ptr<IDOMBrush>& brush, float opacity,
                                                    const shared_ptr<IDOMBrush>& opacityMask, int32_t blendMode,
                                                    bool overprint, bool overprintMode, bool strokeAdjust,
                                                    int32_t renderingIntent, bool opaque, bool isMember,
                                                    int32_t geometryKind, int32_t sequenceNumber) {
    if (!root || !geometry) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kRendererPrivPlace, 2346);
    shared_ptr<CItemStackEntry> e = makeEntry<CItemStackEntry>();
    e->rootObject = root;
    e->id = generateUniqueID();
    e->geometry = geometry;
    e->brush = brush;
    e->opacity = opacity;
    e->opacityMask = opacityMask;
    e->blendMode = blendMode;
    e->overprint = overprint;
    e->overprintMode = overprintMode;
    e->strokeAdjust = strokeAdjust;
    e->renderingIntent = renderingIntent;
    e->opaque = opaque;
    e->isMember = isMember;
    e->geometryKind = geometryKind;
    e->sequenceNumber = sequenceNumber;
    // True when brush and mask are each either absent or a solid colour. A solid brush with an
    // image as mask is not scalar.
    e->scalar = !(brush && brush->getBrushType() != eDOMSolidColorBrush) &&
                !(opacityMask && opacityMask->getBrushType() != eDOMSolidColorBrush);
    // A matrix is looked for only without an opacity mask, as a mask would bring a second pattern
    // with its own placement.
    if (!e->scalar && !opacityMask && brush) {
        const int32_t type = brush->getBrushType();
        if (type == eDOMImageBrush) {
            e->imageMatrix = imageBrushMatrix(root, objectCast<IDOMImageBrush>(brush));
            e->hasImageMatrix = true;
        } else if (type == eDOMMaskedBrush) {
            shared_ptr<IDOMMaskedBrush> masked = objectCast<IDOMMaskedBrush>(brush);
            shared_ptr<IDOMBrush> sub = masked ? masked->getSubBrush() : nullptr;
            // With no sub-brush the type is -1, which matches neither branch, so no matrix is
            // stored.
            const int32_t subType = sub ? sub->getBrushType() : -1;
            // A solid colour has no pixel grid, so the matrix of the masking image is enough.
            if (subType == eDOMSolidColorBrush) {
                e->imageMatrix = imageBrushMatrix(root, masked);
                e->hasImageMatrix = true;
            } else if (subType == eDOMImageBrush) {
                const CTransformMatrix<double> m1 = imageBrushMatrix(root, masked);
                const CTransformMatrix<double> m2 = imageBrushMatrix(root, objectCast<IDOMImageBrush>(sub));
                // Picture and mask must lie on exactly the same grid. If they differ, no single
                // matrix fits both and none is stored.
                if (m1 == m2) {
                    e->imageMatrix = m1;
                    e->hasImageMatrix = true;
                }
            }
        }
    }
    return e;
}

// On false the caller's matrix is left as it was.
bool CItemStackEntry::getImageMatrix(CTransformMatrix<double>& matrix) const {
    if (hasImageMatrix) matrix = imageMatrix;
    return hasImageMatrix;
}

// Covers what affects the paint, with brushes taken relative to the origin; geometry, id and
// sequence number stay out, so separate marks that paint alike can agree. On false h has already
// been changed in part and must be thrown away.
bool CItemStackEntry::hash(uint64_t& h, double originX, double originY) const {
    addTag("ItemIn", h);
    if (!hashBrushAtOrigin(rootObject, brush, originX, originY, h)) return false;
    if (opacityMask && !hashBrushAtOrigin(rootObject, opacityMask, originX, originY, h)) return false;
    hashValue64(opacity, &h);
    hashValue64(blendMode, &h);
    hashValue64(renderingIntent, &h);
    addFlag(overprint, h);
    addFlag(overprintMode, h);
    addFlag(strokeAdjust, h);
    addTag("ItemOut", h);
    return true;
}

// Fills the whole fragment rectangle and not the mark's own shape, so the caller has to limit it
// to the area the mark covers.
shared_ptr<IDOMPathNode> CItemStackEntry::createRenderNode(const RectTmpl<double>& fragmentRect) const {
    IKPLClassFactory* factory = rootObject.get();
    shared_ptr<IDOMPathGeometry> rectangle =
        IDOMPathGeometry::createFromRect(factory, fragmentRect, true, CTransformMatrix<double>());
    shared_ptr<IDOMPathNode> node = IDOMPathNode::createFilled(factory, rectangle, brush, CTransformMatrix<double>(),
                                                               nullptr, opacity, blendMode, 0);
    node->setOpacityMask(opacityMask);
    node->setFillOverprint(overprint);
    node->setOverprintMode(overprintMode);
    node->setRenderingIntent(renderingIntent);
    // As a rectangle the mark no longer shows that it came from glyph outlines, so the property
    // carries that on.
    if (geometryKind == eGlyphOutlines) node->setProperty("RendererColourManageAsText", PValue(true));
    return node;
}

// Only the root is required. Scalar depends on the soft mask alone, as a group has no brush.
shared_ptr<CPushGroupStackEntry> CPushGroupStackEntry::create(const shared_ptr<ITulnOrvo>& root, float opacity,
                                                              const shared_ptr<IDOMBrush>& softMask, int32_t blendMode,
                                                              const shared_ptr<IDOMColorSpace>& colorSpace,
                                                              bool isolated, bool knockout, bool opaque) {
    if (!root) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kRendererPrivPlace, 2581);
    shared_ptr<CPushGroupStackEntry> e = makeEntry<CPushGroupStackEntry>();
    e->rootObject = root;
    e->opacity = opacity;
    e->softMask = softMask;
    e->blendMode = blendMode;
    e->colorSpace = colorSpace;
    e->isolated = isolated;
    e->knockout = knockout;
    e->opaque = opaque;
    e->scalar = !(softMask && softMask->getBrushType() != eDOMSolidColorBrush);
    return e;
}

// As with items, false leaves h partly updated. A null soft mask or colour space adds nothing to
// the hash.
bool CPushGroupStackEntry::hash(uint64_t& h, double originX, double originY) const {
    addTag("PushGroupIn", h);
    if (softMask && !hashBrushAtOrigin(rootObject, softMask, originX, originY, h)) return false;
    hashValue64(opacity, &h);
    hashValue64(blendMode, &h);
    addFlag(isolated, h);
    addFlag(knockout, h);
    if (colorSpace) {
        auto* hashable = dynamic_cast<IDOMHashable*>(colorSpace.get());
        uint64_t h2 = 0;
        // A colour space that can't be hashed fails the whole entry, since leaving it out would
        // make groups with different colour spaces look equal. Its hash starts from zero on its
        // own and is then folded into h.
        if (!hashable || !hashable->computeHash(h2)) return false;
        hashValue64(h2, &h);
    }
    addTag("PushGroupOut", h);
    return true;
}

// Needs no root, because its hash reads no brush.
shared_ptr<CPopGroupStackEntry> CPopGroupStackEntry::create(bool opaque) {
    shared_ptr<CPopGroupStackEntry> e = makeEntry<CPopGroupStackEntry>();
    e->opaque = opaque;
    return e;
}

// The origin plays no part: each pop adds the same tag and can't fail.
bool CPopGroupStackEntry::hash(uint64_t& h, double, double) const {
    addTag("PopGroup", h);
    return true;
}

// Maps image pixels to the space the brush is used in. Each preMultiply puts its step ahead of
// those already in the matrix, so the code runs backwards: a point goes through the resolution
// scale, then viewbox to viewport, then the brush transform.
CTransformMatrix<double> imageBrushMatrix(const shared_ptr<ITulnOrvo>& root, const shared_ptr<IDOMImageBrush>& brush) {
    if (!brush) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kRendererPrivPlace, 2523);
    CTransformMatrix<double> m = brush->getBrushTransform();
    const RectTmpl<double>& box = brush->getViewbox();
    const RectTmpl<double>& port = brush->getViewport();
    // Guards the divisions; with an empty box or port this step is left out.
    if (box.width > 0 && box.height > 0 && port.width > 0 && port.height > 0) {
        const double sx = port.width / box.width, sy = port.height / box.height;
        // Sends the corner of the viewbox to the corner of the viewport. With box.x 8, width 96
        // and port.x 10, width 48, sx is 0.5 and the offset is 10 - 4 = 6, so x = 8 lands on 4 + 6
        // = 10.
        m.preMultiply(CTransformMatrix<double>(sx, 0, 0, sy, port.x - sx * box.x, port.y - sy * box.y));
    }
    shared_ptr<IDOMImage> image = brush->getImageSource();
    shared_ptr<IImageFrame> frame = image ? image->getImageFrame(root.get()) : nullptr;
    // No image or no frame counts as resolution 0 and gives a scale of 1. Each axis is handled by
    // itself: at 300 pixels per inch the scale is 96 / 300 = 0.32, so 300 pixels become 96 units.
    const double xr = frame ? frame->getXResolution() : 0.0, yr = frame ? frame->getYResolution() : 0.0;
    // A frame without resolution is taken at 96 pixels per inch.
    m.preMultiply(CTransformMatrix<double>(xr > 0 ? 96.0 / xr : 1.0, 0, 0, yr > 0 ? 96.0 / yr : 1.0, 0, 0));
    return m;
}

}  // namespace TulnOrvo
