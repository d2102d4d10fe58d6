// What the lockable brush classes share, and their registration.
#pragma once

#include <algorithm>

#include "dombase.h"
#include "dombrush.h"
#include "dompaint.h"
#include "kpllock.h"

namespace KPL {

// Transformable brushes guard their record with a re-entrant lock held for
// one operation (a conversion holds it throughout and calls back in).
template <class I>
class CDOMTransformableBrushBase : public I {
protected:
    mutable CKPLCriticalSection m_lock;
};

// A transformable brush whose state is its creation record, with the opacity
// and transform accessors the kinds share. `changed` runs after each setter,
// under the lock, so that kinds can drop what they cache.
template <class I>
class CDOMRecordBrushBase : public CDOMTransformableBrushBase<I> {
public:
    float getOpacity() const override {
        CKPLLock lock(this->m_lock);
        return m_data.opacity;
    }
    void setOpacity(float opacity) override {
        if (!isUnitInterval(opacity)) domFail(KPL_ERR_BAD_ARGUMENTS, paint::kBrushPlace, __LINE__);
        CKPLLock lock(this->m_lock);
        m_data.opacity = opacity;
        changed();
    }
    const CDOMBrushMatrix& getBrushTransform() const override {
        { CKPLLock lock(this->m_lock); }
        return m_data.transform;
    }
    void setBrushTransform(const CDOMBrushMatrix& m) override {
        CKPLLock lock(this->m_lock);
        m_data.transform = m;
        changed();
    }

protected:
    virtual void changed() {}

    typename I::Data m_data;
};

void registerBrushClasses(IKPLClassFactory* factory);
// Parts of registerBrushClasses.
void registerImageBrushClasses(IKPLClassFactory* factory);
void registerContentBrushClasses(IKPLClassFactory* factory);

// Gradient-to-shading conversions; the gradient classes call them holding
// their lock.
shared_ptr<IDOMShadingPatternType2Brush> linearGradientShading(IKPLClassFactory* factory, IDOMLinearGradientBrush& g,
                                                               bool ignoreSpread, bool useStopSpace);
shared_ptr<IDOMTransformableBrush> linearGradientPattern(IKPLClassFactory* factory, IDOMLinearGradientBrush& g,
                                                         bool useStopSpace);
shared_ptr<IDOMShadingPatternType3Brush> radialGradientShading(IKPLClassFactory* factory, IDOMRadialGradientBrush& g,
                                                               const RectTmpl<double>& area, bool useStopSpace);
shared_ptr<IDOMRadialGradientBrush> radialGradientPadded(IKPLClassFactory* factory, IDOMRadialGradientBrush& g,
                                                         const RectTmpl<double>& area);

// Each period of a repeating radial gradient becomes a sub-function or a
// run of stops: a far area must not make millions of them.
inline constexpr uint32_t kMaxRadialRepeats = 10000;

namespace gradient {

// No stop of the list is null.
bool stopsValid(const CDOMGradientStops& stops);
// The list sorted by offset (stably), cut to 0 to 1 with stops at exactly 0
// and 1 (interpolated under the mode where stops were cut off), and each run
// of equal offsets down to its first and last stop.
CDOMGradientStops normalisedStops(IKPLClassFactory* factory, CDOMGradientStops list, int32_t mode);

}  // namespace gradient

// The gradient kinds: their record, the stop list and its normal form.
template <class I>
class CDOMGradientBrushBase : public CDOMRecordBrushBase<I> {
public:
    int32_t getColorInterpolationMode() const override {
        CKPLLock lock(this->m_lock);
        return this->m_data.colorInterpolationMode;
    }
    void setColorInterpolationMode(int32_t mode) override {
        CKPLLock lock(this->m_lock);
        this->m_data.colorInterpolationMode = mode;
    }
    int32_t getSpreadMethod() const override {
        CKPLLock lock(this->m_lock);
        return this->m_data.spreadMethod;
    }
    void setSpreadMethod(int32_t method) override {
        CKPLLock lock(this->m_lock);
        this->m_data.spreadMethod = method;
    }
    void setStops(const CDOMGradientStops& stops) override {
        if (stops.empty() || !gradient::stopsValid(stops))
            domFail(KPL_ERR_BAD_ARGUMENTS, paint::kBrushPlace, __LINE__);
        CKPLLock lock(this->m_lock);
        this->m_data.stops = stops;
    }
    const CDOMGradientStops& getStops() const override {
        if (this->m_data.stops.empty())
            domFail(KPL_ERR_BAD_BRUSH, paint::kBrushPlace, __LINE__, emptyStopsText());
        return this->m_data.stops;
    }
    void addStop(const shared_ptr<IDOMGradientStop>& stop) override {
        if (!stop) domFail(KPL_ERR_BAD_ARGUMENTS, paint::kBrushPlace, __LINE__);
        CKPLLock lock(this->m_lock);
        this->m_data.stops.push_back(stop);
    }
    void convertColorSpace(IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& target, uint32_t intent,
                           uint32_t flags) override;

    bool init(const CClassParams& record) override {
        const auto* r = dynamic_cast<const typename I::Data*>(&record);
        if (!r || !gradient::stopsValid(r->stops)) return false;
        CKPLLock lock(this->m_lock);
        this->m_data = *r;
        return true;
    }
    // Under the lock: a record copy with copies of the stops.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        CKPLLock lock(this->m_lock);
        out.reset();
        if (!factory || !factory->createInstance(out, this->getClassID(), &this->m_data) || !out) return false;
        auto* copy = dynamic_cast<IDOMGradientBrush*>(out.get());
        if (!copy) return false;
        if (this->m_data.stops.empty()) return true;
        return paint::falseOnError([&] {
            CDOMGradientStops stops;
            for (const auto& s : this->m_data.stops) {
                if (!s) return false;
                shared_ptr<IKPLObject> c;
                if (!s->clone(c, factory)) return false;
                shared_ptr<IDOMGradientStop> stop = objectCast<IDOMGradientStop>(std::move(c));
                if (!stop) return false;
                stops.push_back(stop);
            }
            copy->setStops(stops);
            return true;
        });
    }

protected:
    virtual const char* emptyStopsText() const = 0;
};

template <class I>
void CDOMGradientBrushBase<I>::convertColorSpace(IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& target,
                                                 uint32_t intent, uint32_t flags) {
    if (!factory) domFail(KPL_ERR_BAD_ARGUMENTS, paint::kBrushPlace, __LINE__);
    CKPLLock lock(this->m_lock);
    const CDOMGradientStops& stops = this->getStops();
    shared_ptr<IDOMColorSpace> s0 = stops[0]->getColor()->getColorSpace();
    if (!s0) domFail(KPL_ERR_BAD_BRUSH, paint::kBrushPlace, __LINE__, "Gradient stop has no colour space");
    shared_ptr<IDOMColorSpace> t = target ? target : s0;
    uint64_t targetHash = 0, firstHash = 0;
    if (!paint::tryHashOf(t.get(), targetHash) || !paint::tryHashOf(s0.get(), firstHash))
        domFail(KPL_ERR_BAD_COLOR_SPACE, paint::kBrushPlace, __LINE__, "Unable to hash color space");
    if (targetHash == firstHash && !gradientStopsNeedNormalising(stops)) return;

    CDOMGradientStops list = stops;
    std::stable_sort(list.begin(), list.end(),
                     [](const shared_ptr<IDOMGradientStop>& a, const shared_ptr<IDOMGradientStop>& b) {
                         return a->getOffset() < b->getOffset();
                     });
    for (const auto& stop : list) {
        shared_ptr<IDOMColor> colour = stop->getColor();
        if (!colour)
            domFail(KPL_ERR_BAD_BRUSH, paint::kBrushPlace, __LINE__, "Failed to obtain gradient stop colour");
        uint64_t h = 0;
        shared_ptr<IDOMColorSpace> space;
        try {
            space = colour->getColorSpace();
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
        }
        if (!space || !paint::tryHashOf(space.get(), h))
            domFail(KPL_ERR_BAD_BRUSH, paint::kBrushPlace, __LINE__,
                    "Failed to obtain gradient stop colour space and hash");
        if (h != targetHash) colour->convertToColorSpace(t, flags, intent, factory);
    }
    this->setStops(gradient::normalisedStops(factory, list, this->m_data.colorInterpolationMode));
}

class CDOMRadialGradientBrush : public CDOMGradientBrushBase<IDOMRadialGradientBrush> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMRadialGradientBrush; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMRadialGradientBrush>();
    }
    CClassID getClassID() const override { return classID(); }
    int32_t getBrushType() const override { return eDOMRadialGradientBrush; }
    const PointTmpl<double>& getCenter() const override { return pointOf(m_data.center); }
    void setCenter(const PointTmpl<double>& p) override { setPoint(m_data.center, p); }
    const PointTmpl<double>& getGradientOrigin() const override { return pointOf(m_data.gradientOrigin); }
    void setGradientOrigin(const PointTmpl<double>& p) override { setPoint(m_data.gradientOrigin, p); }
    double getRadiusX() const override { return radiusOf(m_data.radiusX); }
    void setRadiusX(double r) override { setRadius(m_data.radiusX, r); }
    double getRadiusY() const override { return radiusOf(m_data.radiusY); }
    void setRadiusY(double r) override { setRadius(m_data.radiusY, r); }
    shared_ptr<IDOMShadingPatternType3Brush> getEquivalentShadingBrush(IKPLClassFactory* factory,
                                                                       const RectTmpl<double>& area,
                                                                       bool useStopColorSpace) override {
        CKPLLock lock(m_lock);
        return radialGradientShading(factory, *this, area, useStopColorSpace);
    }
    shared_ptr<IDOMRadialGradientBrush> getEquivalentPaddedBrush(IKPLClassFactory* factory,
                                                                const RectTmpl<double>& area) override {
        CKPLLock lock(m_lock);
        return radialGradientPadded(factory, *this, area);
    }

    // Normalised radial space puts the origin at (0, 0) and the ellipse on the
    // unit circle centred at (d, 0), d >= 0; the result maps it to brush space
    // (rotation, then scale by the radii, then translation to the origin).
    static CDOMBrushMatrix getNormalisingTransform(const IDOMRadialGradientBrush& g, double& d);
    // The periods (circles of radius t about (t d, 0)) needed to reach the
    // four points of normalised space, at most kMaxRadialRepeats.
    static uint32_t countRepeatsToCover(const PointTmpl<double> (&points)[4], double d);

private:
    const char* emptyStopsText() const override { return "Radial gradient brush has no stops"; }
    // The points are read after the lock is let go (a reference is handed out).
    const PointTmpl<double>& pointOf(const PointTmpl<double>& p) const {
        { CKPLLock lock(m_lock); }
        return p;
    }
    void setPoint(PointTmpl<double>& to, const PointTmpl<double>& p) {
        CKPLLock lock(m_lock);
        to = p;
    }
    double radiusOf(const double& r) const {
        CKPLLock lock(m_lock);
        return r;
    }
    // A radius below 0 (or NaN) is refused.
    void setRadius(double& to, double r) {
        if (!(r >= 0.0)) domFail(KPL_ERR_BAD_ARGUMENTS, paint::kBrushPlace, __LINE__);
        CKPLLock lock(m_lock);
        to = r;
    }
};


// The geometry of mirrored tiles, in the unit square of one repetition.
namespace tiles {

// 2 along an axis a tile mode flips, else 1.
inline double flipX(int32_t mode) { return mode == eDOMTileFlipX || mode == eDOMTileFlipXY ? 2.0 : 1.0; }
inline double flipY(int32_t mode) { return mode == eDOMTileFlipY || mode == eDOMTileFlipXY ? 2.0 : 1.0; }
// The mirrors of the second, third and fourth copy.
inline constexpr CTransformMatrix<double> kMirrorX{-1, 0, 0, 1, 2, 0};
inline constexpr CTransformMatrix<double> kMirrorY{1, 0, 0, -1, 0, 2};
inline constexpr CTransformMatrix<double> kMirrorXY{-1, 0, 0, -1, 2, 2};
// The mirrors a tile mode asks for beyond the identity, in this order.
CKPLVector<CTransformMatrix<double>> mirrors(int32_t mode);
// The unit square onto the viewport.
inline CTransformMatrix<double> viewportMatrix(const RectTmpl<double>& v) {
    return CTransformMatrix<double>(v.width, 0, 0, v.height, v.x, v.y);
}
inline bool sameRect(const RectTmpl<double>& a, const RectTmpl<double>& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// A closed rectangle geometry; a new group; a new visual root (504 when the
// factory makes none).
shared_ptr<IDOMPathGeometry> rectangle(IKPLClassFactory* factory, const RectTmpl<double>& r);
shared_ptr<IDOMGroup> group(IKPLClassFactory* factory, const CTransformMatrix<double>& m,
                            const shared_ptr<IDOMPathGeometry>& clip);
shared_ptr<IDOMNode> visualRoot(IKPLClassFactory* factory);
// A path filling a rectangle with a brush under a transform (opacity 1).
shared_ptr<IDOMPathNode> filledRect(IKPLClassFactory* factory, const RectTmpl<double>& r,
                                    const shared_ptr<IDOMBrush>& fill, const CTransformMatrix<double>& m);
// The tiling pattern of one mirrored cell (0, 0, fx, fy) repeated at fx and
// fy: paint type 1, tiling type 2.
shared_ptr<IDOMTilingPatternBrush> tilingOfCell(IKPLClassFactory* factory, float opacity, int32_t mode,
                                                const CTransformMatrix<double>& matrix,
                                                const shared_ptr<IDOMNode>& visual);

}  // namespace tiles

}  // namespace KPL
