// Shapes of the scene build: scan conversion, the renderer's shape cache and
// node clips.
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
    uint64_t key = 0;
    KPL::hashValue64(hash, &key);
    KPL::hashMatrix(matrix, &key);
    uint32_t low = uint32_t(key), high = uint32_t(key >> 32);
    KPL::hashLittle2(&scanMode, 4, &low, &high);
    return (uint64_t(high) << 32) | low;
}

}  // namespace

KPL::shared_ptr<KPL::IDOMShape> CVulkanRenderer::makeShapeFromGeometry(
    const KPL::shared_ptr<KPL::IDOMPathGeometry>& geometry, const KPL::CTransformMatrix<double>& matrix,
    float resolution, int32_t scanMode) {
    if (!geometry) badArguments();
    return wrapSpanShape(getFactory(), KPL::makeShapeFromGeometry(getFactory(), geometry, matrix, resolution, scanMode));
}

KPL::shared_ptr<KPL::IDOMShape> CVulkanRenderer::makeShapeFromPath(const KPL::shared_ptr<KPL::IDOMPathNode>& node,
                                                                   const KPL::CTransformMatrix<double>& matrix,
                                                                   float resolution, int32_t scanMode) {
    if (!node) badArguments();
    return wrapSpanShape(getFactory(), KPL::makeShapeFromPath(getFactory(), node, matrix, resolution, scanMode));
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
