#include <cmath>

#include "domshapeimpl.h"
#include "domutil.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "dom\\domshape";

// Device coordinates are kept well inside the integer range so that widths
// and heights cannot overflow.
constexpr double kDeviceLimit = 1073741823.0;

int toDevice(double v) {
    if (v > kDeviceLimit) return int(kDeviceLimit);
    if (v < -kDeviceLimit) return -int(kDeviceLimit);
    return int(v);
}

}  // namespace

shared_ptr<IDOMShape> IDOMShape::create(IKPLClassFactory* factory, float resolution, const RectTmpl<int>& rect) {
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    Data record;  // releases its hold on the span shape on every way out
    record.resolution = resolution;
    record.spanShape = makeShapeFromRect(rect);
    if (!record.spanShape) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    shared_ptr<IDOMShape> shape = createInstance<IDOMShape>(factory);
    if (!shape || !shape->init(record)) throwKPLError(KPL_ERR_DOM_CREATE, kPlace, __LINE__);
    return shape;
}

shared_ptr<IDOMShape> IDOMShape::createFromRect(IKPLClassFactory* factory, float resolution,
                                                const RectTmpl<double>& rect) {
    RectTmpl<int> device = RectTmpl<int>::emptyRect();
    if (!rect.isEmpty()) {
        auto d = [resolution](double v) { return v / 96.0 * double(resolution); };
        const double l = std::floor(d(rect.x)), t = std::floor(d(rect.y));
        const double r = std::ceil(d(rect.x + rect.width)), b = std::ceil(d(rect.y + rect.height));
        if (!std::isfinite(l) || !std::isfinite(t) || !std::isfinite(r) || !std::isfinite(b))
            throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        const int x0 = toDevice(l), y0 = toDevice(t), x1 = toDevice(r), y1 = toDevice(b);
        device = RectTmpl<int>(x0, y0, x1 - x0 == 0 ? 1 : x1 - x0, y1 - y0 == 0 ? 1 : y1 - y0);
    }
    return create(factory, resolution, device);
}

shared_ptr<IKPLObject> CDOMShape::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CDOMShape>();
}

bool CDOMShape::init(const CClassParams& record) {
    const auto* d = dynamic_cast<const Data*>(&record);
    if (!d) return false;
    CKPLLock lock(m_lock);
    addShapeRef(d->spanShape);
    releaseShapeRef(m_span);
    m_span = d->spanShape;
    m_resolution = d->resolution;
    m_hash = 0;
    return true;
}

bool CDOMShape::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    CKPLLock lock(m_lock);
    shared_ptr<IKPLObject> made;
    if (factory) factory->createInstance(made, classID(), nullptr);
    out = std::move(made);
    if (!out) return false;
    Data record;
    record.resolution = m_resolution;
    record.spanShape = m_span;
    addShapeRef(m_span);  // the record's own hold
    if (!out->init(record)) return false;
    if (auto* copy = dynamic_cast<CDOMShape*>(out.get())) copy->m_hash = m_hash;
    return true;
}

RectTmpl<double> CDOMShape::getBounds() const {
    RectTmpl<int> r = getPixelBounds();
    return RectTmpl<double>(r.x, r.y, r.width, r.height);
}

RectTmpl<int> CDOMShape::getPixelBounds() const {
    CKPLLock lock(m_lock);
    if (!m_span) domFail(KPL_ERR_UNDEFINED, kPlace, __LINE__, "Object has no shape!");
    return getShapeBounds(m_span);
}

float CDOMShape::getResolution() const {
    CKPLLock lock(m_lock);
    return m_resolution;
}

bool CDOMShape::isEmpty() const {
    CKPLLock lock(m_lock);
    return isShapeEmpty(m_span);
}

bool CDOMShape::isRectangular() const {
    CKPLLock lock(m_lock);
    return isShapeRectangular(m_span);
}

}  // namespace KPL
