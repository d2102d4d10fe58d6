// Shapes of the scene build: scan conversion, the renderer's shape cache and
// node clips.
#include <algorithm>
#include <cmath>

#include "kplerror.h"
#include "kplhash.h"
#include "transformstate.h"
#include "tulnshapes.h"
#include "vkrscene.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = kVkRScenePlace;

[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void internal(const char* text, int line = __builtin_LINE()) { throwVornInternalError(text, kPlace, line); }

// A DOM shape over a span shape; the caller's reference to the span shape is dropped.
KPL::shared_ptr<KPL::IDOMShape> wrapSpanShape(KPL::IKPLClassFactory* factory, KPL::TulnShape* span) {
    if (!span) internal("Internal Error: Failed to scan convert shape");
    KPL::IDOMShape::Data record;
    record.resolution = 96.0f;
    record.spanShape = span;  // the record holds the reference now
    KPL::shared_ptr<KPL::IDOMShape> shape = KPL::createInstance<KPL::IDOMShape>(factory, KPL::DOMClassID::CDOMShape);
    if (!shape || !shape->init(record))
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_DOM_CREATE, kPlace, __LINE__,
                                      "Internal Error: Could not initialize new shape!");
    return shape;
}

KPL::shared_ptr<KPL::IDOMShape> cloneShape(const KPL::shared_ptr<KPL::IDOMShape>& shape, KPL::IKPLClassFactory* factory) {
    return KPL::cloneAs<KPL::IDOMShape>(shape, factory);
}

// The geometry key: its hash, the matrix, then the scan mode through hashlittle2.
uint64_t geometryKey(const KPL::shared_ptr<KPL::IDOMPathGeometry>& geometry, const KPL::CTransformMatrix<double>& matrix,
                     int32_t scanMode) {
    uint64_t hash = 0;
    auto* hashable = dynamic_cast<KPL::IDOMHashable*>(geometry.get());
    if (!hashable || !hashable->computeHash(hash)) internal("Internal Error: Could not hash geometry");
    uint64_t key = hash;
    KPL::hashMatrix(matrix, &key);
    uint32_t low = uint32_t(key), high = uint32_t(key >> 32);
    KPL::hashLittle2(&scanMode, 4, &low, &high);
    return (uint64_t(high) << 32) | low;
}

}  // namespace

// Device pixels.
constexpr double kHairlinePen = 1.0 / 1024, kHairlineNudge = 1.0 / 512;

bool strokeIsThin(double thickness, const KPL::CTransformMatrix<double>& m) {
    if (!(thickness > 0) || !std::isfinite(thickness)) return false;
    const double a = std::fabs(m.xx), b = std::fabs(m.xy), c = std::fabs(m.yx), d = std::fabs(m.yy);
    const double w = thickness / 2;
    // A rotation with one scale: the pen is a circle of one device width.
    const double tolerance = 1e-9 * std::max(std::max(a, b), std::max(c, d));
    const bool conformal = (std::fabs(m.xx - m.yy) <= tolerance && std::fabs(m.xy + m.yx) <= tolerance) ||
                           (std::fabs(m.xx + m.yy) <= tolerance && std::fabs(m.xy - m.yx) <= tolerance);
    if (conformal) return 2 * w * w * std::fabs(m.determinant()) < 1;
    // Otherwise the pen's reach along each device axis, for each of the
    // path's own axes and for both together.
    constexpr double kAxis = 0.45, kBoth = 0.6364022061943149;
    return a * w <= kAxis && b * w <= kAxis && c * w <= kAxis && d * w <= kAxis && (a + b) * w <= kBoth &&
           (c + d) * w <= kBoth;
}

KPL::shared_ptr<KPL::IDOMPathNode> adjustedThinStroke(KPL::IKPLClassFactory* factory,
                                                      const KPL::shared_ptr<KPL::IDOMPathNode>& path,
                                                      const KPL::CTransformMatrix<double>& parentToDevice) {
    if (!factory || !path) badArguments();
    if (!path->getStroke()) return nullptr;
    const KPL::CTransformMatrix<double> toDevice =
        KPL::CTransformMatrix<double>::product(path->getTransform(), parentToDevice);
    const double thickness = path->getStrokeThickness();
    // The thinnest line the device shows is one pixel wide, adjusted or not.
    const bool zeroWidth = thickness == 0 && path->getZeroWidthHairline();
    if (!zeroWidth && !(path->getStrokeAdjust() && strokeIsThin(thickness, toDevice))) return nullptr;
    // The pen of a hairline: a thousandth of a pixel, whose outline takes
    // just the pixels its centre line crosses. (A stroke of thickness 0 is
    // stroked with a pen of one pixel, which covers two rows as often.)
    const double scale = std::sqrt(std::fabs(toDevice.determinant()));
    if (!(scale > 0) || !std::isfinite(scale)) return nullptr;
    const double pen = kHairlinePen / scale;
    KPL::shared_ptr<KPL::IDOMPathNode> hairline = KPL::objectCast<KPL::IDOMPathNode>(path->cloneNode(factory));
    if (!hairline) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    // Dashes count in thicknesses (a zero-width line's in the path's units):
    // they keep their lengths in the new one.
    if (path->isDashed()) {
        const double unit = zeroWidth ? 1.0 : thickness;
        KPL::DOMDashArray dashes = path->getStrokeDashArray();
        for (double& v : dashes) v *= unit / pen;
        hairline->setStrokeDashArray(dashes);
        hairline->setStrokeDashOffset(path->getStrokeDashOffset() * unit / pen);
    }
    hairline->setStrokeThickness(pen);
    // A centre line on a pixel edge takes the pixel after it, not both.
    KPL::CTransformMatrix<double> back = parentToDevice;
    if (!back.invert()) return nullptr;
    KPL::CTransformMatrix<double> placed = KPL::CTransformMatrix<double>::product(
        toDevice, KPL::CTransformMatrix<double>(1, 0, 0, 1, kHairlineNudge, kHairlineNudge));
    hairline->setTransform(KPL::CTransformMatrix<double>::product(placed, back));
    return hairline;
}

KPL::shared_ptr<KPL::IDOMShape> CVulkanRenderer::makeShapeFromGeometry(
    const KPL::shared_ptr<KPL::IDOMPathGeometry>& geometry, const KPL::CTransformMatrix<double>& matrix,
    float resolution, int32_t scanMode) {
    if (!geometry) badArguments();
    return wrapSpanShape(getFactory(), KPL::makeShapeFromGeometry(getFactory(), geometry, matrix, resolution, scanMode));
}

KPL::shared_ptr<KPL::IDOMShape> CVulkanRenderer::makeShapeFromPath(const KPL::shared_ptr<KPL::IDOMPathNode>& node,
                                                                   const KPL::CTransformMatrix<double>& matrix,
                                                                   float resolution, int32_t scanMode,
                                                                   const KPL::RectTmpl<double>* visible) {
    if (!node) badArguments();
    return wrapSpanShape(getFactory(),
                         KPL::makeShapeFromPath(getFactory(), node, matrix, resolution, scanMode, visible));
}

KPL::shared_ptr<KPL::IDOMShape> CVulkanRenderer::getCachedShape(const KPL::shared_ptr<KPL::IDOMPathGeometry>& geometry,
                                                                const KPL::CTransformMatrix<double>& matrix,
                                                                int32_t scanMode, int32_t originX, int32_t originY) {
    if (!geometry) badArguments();
    const uint64_t key = geometryKey(geometry, matrix, scanMode);
    KPL::shared_ptr<KPL::IDOMShape> shape;
    if (m_caches.shapes.find(key, shape)) {
        if (!shape) internal("Internal Error: Null shape stored in cache");
    } else {
        // Made outside the cache's lock; another tile may make the same shape.
        if (scanMode != 0) {
            shape = makeShapeFromGeometry(geometry, matrix, 96.0f, scanMode);
        } else {
            geometry->getShape(shape, getFactory(), matrix, 96.0f);
            if (!shape) internal("Internal Error: Failed to scan convert shape");
        }
        m_caches.shapes.put(key, shape, 1);
    }
    KPL::shared_ptr<KPL::IDOMShape> copy = cloneShape(shape, getFactory());
    if (originX != 0 || originY != 0) copy->offset(-originX, -originY);
    return copy;
}

namespace {

KPL::shared_ptr<KPL::IDOMShape> clipped(CVulkanRenderer& renderer, const KPL::shared_ptr<KPL::IDOMPathGeometry>& clip,
                                        const KPL::shared_ptr<KPL::IDOMShape>& shape, const CTransformState& transform,
                                        int32_t option, int32_t originX, int32_t originY) {
    if (!clip) return shape;
    KPL::shared_ptr<KPL::IDOMShape> cut = renderer.getCachedShape(clip, transform.transform, option, originX, originY);
    cut->intersect(shape);
    return cut;
}

}  // namespace

KPL::shared_ptr<KPL::IDOMShape> CVulkanRenderer::applyNodeClip(const KPL::shared_ptr<KPL::IDOMPathNode>& node,
                                                               const KPL::shared_ptr<KPL::IDOMShape>& shape,
                                                               const CTransformState& transform, int32_t shapeOption,
                                                               int32_t originX, int32_t originY) {
    if (!node || !shape) throwVornBadArguments(kVulkanRenderPlace);
    return clipped(*this, node->getClip(), shape, transform, shapeOption, originX, originY);
}

KPL::shared_ptr<KPL::IDOMShape> CVulkanRenderer::applyGroupClip(const KPL::shared_ptr<KPL::IDOMGroup>& group,
                                                                const KPL::shared_ptr<KPL::IDOMShape>& shape,
                                                                const CTransformState& transform,
                                                                int32_t shapeOption, int32_t originX,
                                                                int32_t originY) {
    if (!group || !shape) throwVornBadArguments(kVulkanRenderPlace);
    return clipped(*this, group->getClip(), shape, transform, shapeOption, originX, originY);
}

}  // namespace TulnOrvo
