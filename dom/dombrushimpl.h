// What the lockable brush classes share, and their registration.
#pragma once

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

// Normalised radial space of a radial gradient: the origin at (0, 0), the
// ellipse the unit circle centred at (d, 0), d >= 0. The result maps it to
// brush space (rotation, then scale by the radii, then translation to the origin).
CDOMBrushMatrix getRadialNormalisingTransform(const IDOMRadialGradientBrush& g, double& d);
// The periods of the gradient (circles of radius t about (t d, 0)) needed to
// reach the four points of normalised space, at most kMaxRadialRepeats.
inline constexpr uint32_t kMaxRadialRepeats = 10000;
uint32_t countRadialRepeatsToCover(const PointTmpl<double> (&points)[4], double d);

}  // namespace KPL
