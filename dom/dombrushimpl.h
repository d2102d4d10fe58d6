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

// Normalised radial space of a radial gradient: the origin at (0, 0), the
// ellipse the unit circle centred at (d, 0), d >= 0. The result maps it to
// brush space (rotation, then scale by the radii, then translation to the origin).
CDOMBrushMatrix getRadialNormalisingTransform(const IDOMRadialGradientBrush& g, double& d);
// The periods of the gradient (circles of radius t about (t d, 0)) needed to
// reach the four points of normalised space, at most kMaxRadialRepeats.
inline constexpr uint32_t kMaxRadialRepeats = 10000;
uint32_t countRadialRepeatsToCover(const PointTmpl<double> (&points)[4], double d);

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
