// Gradient fills: the DOM's linear and radial gradients drawn as the axial
// and radial shadings the DOM converts them to; a linear gradient that
// reflects or repeats as one axial shading across the periods the fill
// reaches. Stop alphas mask an opaque copy of the gradient inside a group, so
// that they apply once and beyond the gradient's ends too.
#include <algorithm>
#include <cmath>
#include <limits>

#include "dombrush.h"
#include "domcolor.h"
#include "domfunction.h"
#include "kplerror.h"
#include "transformstate.h"
#include "vkrscene.h"
#include "vkrshade.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = "tulnorvo\\vulkan\\vkrscene-gradient";

[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void internal(const char* text, int line = __builtin_LINE()) { throwVornInternalError(text, kPlace, line); }

// A copy of the gradient at opacity 1 whose stops are its own, with colours of
// their own at alpha 1: the conversions sort stops and convert colours in
// place, and the tiles of a page are built at once from the same document.
// Null when the gradient has no stops; `transparent` tells whether a stop's
// alpha was below 1.
KPL::shared_ptr<KPL::IDOMGradientBrush> opaqueCopy(KPL::IKPLClassFactory* factory,
                                                   const KPL::shared_ptr<KPL::IDOMGradientBrush>& gradient,
                                                   bool& transparent) {
    transparent = false;
    KPL::CDOMGradientStops stops;
    try {
        stops = gradient->getStops();
    } catch (const KPL::IKPLError& e) {
        if (e.getErrorCode() == KPL::KPL_ERR_BAD_BRUSH) return nullptr;  // no stops: nothing painted
        throw;
    }
    if (stops.empty()) return nullptr;
    KPL::CDOMGradientStops own;
    own.reserve(stops.size());
    for (const KPL::shared_ptr<KPL::IDOMGradientStop>& stop : stops) {
        if (!stop) internal("Internal Error: Null gradient stop");
        KPL::shared_ptr<KPL::IDOMColor> colour = KPL::cloneAs<KPL::IDOMColor>(stop->getColor(), factory);
        if (!colour) internal("Internal Error: Gradient stop colour clone failed");
        if (colour->getAlpha() != 1.0f) {
            transparent = true;
            colour->setAlpha(1.0f);
        }
        own.push_back(KPL::IDOMGradientStop::create(factory, colour, stop->getOffset()));
    }
    KPL::shared_ptr<KPL::IDOMGradientBrush> copy = KPL::cloneAs<KPL::IDOMGradientBrush>(gradient, factory);
    if (!copy) internal("Internal Error: Gradient clone returned incorrect type");
    copy->setStops(own);
    copy->setOpacity(1.0f);
    return copy;
}

// Reflected and repeated linear gradients whose periods the area reaches at
// most this often are one axial shading; more go to the DOM's tiling pattern
// of one period.
constexpr double kMaxLinearPeriods = 10000.0;

// A linear gradient that reflects or repeats, over the area (tile pixels): one
// axial shading across the whole periods the area reaches, whose function is
// the period's once per period, turned round in every second period under
// reflect. One shading has no seams between periods, as cells of a pattern
// would. Null when the periods are too many or the matrices are singular.
KPL::shared_ptr<KPL::IDOMBrush> periodicLinear(KPL::IKPLClassFactory* factory,
                                               const KPL::shared_ptr<KPL::IDOMLinearGradientBrush>& linear,
                                               bool useStopSpace, const KPL::CTransformMatrix<double>& nodeToTile,
                                               const KPL::RectTmpl<double>& area) {
    KPL::shared_ptr<KPL::IDOMShadingPatternType2Brush> period =
        linear->getEquivalentShadingBrush(factory, true, useStopSpace);
    if (!period) internal("Internal Error: No shading for a linear gradient");
    const KPL::PointTmpl<double> s = period->getStartPoint(), e = period->getEndPoint();
    const double dx = e.x - s.x, dy = e.y - s.y, length2 = dx * dx + dy * dy;
    if (!(length2 > 0.0) || !std::isfinite(length2)) return nullptr;
    KPL::CTransformMatrix<double> inverse = period->getBrushTransform();
    inverse.postMultiply(nodeToTile);
    if (!inverse.invert()) return nullptr;
    const double xs[2] = {area.x, area.x + area.width}, ys[2] = {area.y, area.y + area.height};
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (double x : xs)
        for (double y : ys) {
            const KPL::PointTmpl<double> p = inverse.transform(KPL::PointTmpl<double>(x, y));
            const double t = ((p.x - s.x) * dx + (p.y - s.y) * dy) / length2;
            lo = std::min(lo, t);
            hi = std::max(hi, t);
        }
    if (!std::isfinite(lo) || !std::isfinite(hi)) return nullptr;
    const double first = std::floor(lo);
    const double last = std::max(std::ceil(hi), first + 1.0);
    if (last - first > kMaxLinearPeriods) return nullptr;
    const uint32_t k = uint32_t(last - first);
    const bool reflect = linear->getSpreadMethod() == KPL::eDOMSpreadReflect;
    KPL::shared_ptr<KPL::IDOMFunction> function = period->getFunction();
    KPL::shared_ptr<KPL::IDOMColorSpace> space = period->getColorSpace();
    if (!function || !space) internal("Internal Error: Incomplete shading for a linear gradient");
    const uint32_t n = space->getNumComponents();
    if (k > 1) {
        KPL::IDOMStitchingFunction::Data r;
        r.domain = {0.0f, 1.0f};
        r.numOutputs = n;
        for (uint32_t i = 0; i < n; ++i) {
            r.range.push_back(0.0f);
            r.range.push_back(1.0f);
        }
        const float step = 1.0f / float(k);
        for (uint32_t i = 0; i < k; ++i) {
            r.functions.push_back(function);
            if (i > 0) r.bounds.push_back(float(i) * step);
            // Periods are counted from the gradient's own start, so that the
            // mirrored ones are the same whatever part of them the area shows.
            const bool backwards = reflect && std::fmod(std::fabs(first + double(i)), 2.0) == 1.0;
            r.encode.push_back(backwards ? 1.0f : 0.0f);
            r.encode.push_back(backwards ? 0.0f : 1.0f);
        }
        function = KPL::createInstance<KPL::IDOMStitchingFunction>(factory, &r);
        if (!function) internal("Internal Error: Could not make the function of a linear gradient");
    } else if (reflect && std::fmod(std::fabs(first), 2.0) == 1.0) {
        KPL::IDOMStitchingFunction::Data r;
        r.domain = {0.0f, 1.0f};
        r.numOutputs = n;
        for (uint32_t i = 0; i < n; ++i) {
            r.range.push_back(0.0f);
            r.range.push_back(1.0f);
        }
        r.functions.push_back(function);
        r.encode = {1.0f, 0.0f};
        function = KPL::createInstance<KPL::IDOMStitchingFunction>(factory, &r);
        if (!function) internal("Internal Error: Could not make the function of a linear gradient");
    }
    KPL::IDOMShadingPatternType2Brush::Data r;
    r.opacity = period->getOpacity();
    r.colorSpace = space;
    r.transform = period->getBrushTransform();
    r.startPoint = KPL::PointTmpl<double>(s.x + first * dx, s.y + first * dy);
    r.endPoint = KPL::PointTmpl<double>(s.x + last * dx, s.y + last * dy);
    r.t0 = 0.0f;
    r.t1 = 1.0f;
    r.function = function;
    r.extendStart = r.extendEnd = true;
    KPL::shared_ptr<KPL::IDOMShadingPatternType2Brush> shading =
        KPL::createInstance<KPL::IDOMShadingPatternType2Brush>(factory);
    if (!shading || !shading->init(r)) internal("Internal Error: Could not make the shading of a linear gradient");
    return shading;
}

}  // namespace

KPL::shared_ptr<KPL::IDOMBrush> gradientShadingBrush(KPL::IKPLClassFactory* factory,
                                                     const KPL::shared_ptr<KPL::IDOMGradientBrush>& gradient,
                                                     bool useStopSpace, const KPL::CTransformMatrix<double>& nodeToTile,
                                                     const KPL::RectTmpl<double>& area) {
    if (!factory || !gradient) badArguments();
    if (auto linear = KPL::objectCast<KPL::IDOMLinearGradientBrush>(gradient)) {
        const int32_t spread = linear->getSpreadMethod();
        if (spread == KPL::eDOMSpreadPad || spread == KPL::eDOMSpreadNone)
            return linear->getEquivalentPatternBrush(factory, useStopSpace);
        if (KPL::shared_ptr<KPL::IDOMBrush> shading = periodicLinear(factory, linear, useStopSpace, nodeToTile, area))
            return shading;
        return linear->getEquivalentPatternBrush(factory, useStopSpace);
    }
    auto radial = KPL::objectCast<KPL::IDOMRadialGradientBrush>(gradient);
    if (!radial) badArguments();
    // The periods a reflected or repeated gradient needs are counted over the
    // area in the node's space.
    KPL::CTransformMatrix<double> inverse = nodeToTile;
    if (!inverse.invert()) return nullptr;
    KPL::RectTmpl<double> box = area;
    inverse.transformRect(box);
    return radial->getEquivalentShadingBrush(factory, box, useStopSpace);
}

namespace {

// The shading brush of the opaque gradient over the shape.
KPL::shared_ptr<KPL::IDOMBrush> equivalentBrush(KPL::IKPLClassFactory* factory, const CVkRBuildSceneState& state,
                                                const CTransformState& transform,
                                                const KPL::shared_ptr<KPL::IDOMShape>& shape,
                                                const KPL::shared_ptr<KPL::IDOMGradientBrush>& gradient) {
    KPL::CTransformMatrix<double> toTile = transform.transform;
    toTile.postMultiply(KPL::CTransformMatrix<double>(1, 0, 0, 1, -state.originX, -state.originY));
    KPL::RectTmpl<double> area = shape->getBounds();
    area.x -= 1.0;
    area.y -= 1.0;
    area.width += 2.0;
    area.height += 2.0;
    return gradientShadingBrush(factory, gradient, false, toTile, area);
}

}  // namespace

void addGradientFill(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                     const KPL::shared_ptr<KPL::IDOMShape>& shape,
                     const KPL::shared_ptr<KPL::IDOMGradientBrush>& gradient, const CVkRPaintParams& paint) {
    if (!state.scene || !shape || !gradient) badArguments();
    if (shape->isEmpty()) return;
    KPL::IKPLClassFactory* factory = renderer.getFactory();
    if (!factory) badArguments();
    bool transparent = false;
    KPL::shared_ptr<KPL::IDOMGradientBrush> opaque = opaqueCopy(factory, gradient, transparent);
    if (!opaque) return;

    if (!transparent) {
        KPL::shared_ptr<KPL::IDOMBrush> fill = equivalentBrush(factory, state, transform, shape, opaque);
        if (!fill) return;
        CVkRPaintParams p = paint;
        p.opacity = paint.opacity * gradient->getOpacity();
        CVkRScene::buildBrush(renderer, state, transform, shape, fill, p);
        return;
    }

    // The gradient's alphas (times its opacity) mask the opaque copy inside a
    // group of its own, which the path's own opacity mask, opacity and blend
    // mode then apply to.
    KPL::shared_ptr<CVkRScene> nested = CVkRScene::create(factory, state.scene->getDevice(),
                                                          state.scene->getColorSpace(), 1, 0, state.intercepts,
                                                          state.scene->getMatrix());
    CVkRBuildSceneState inner = state;
    inner.scene = nested;
    inner.softMask = nullptr;
    renderer.addSoftMask(inner, transform, gradient);
    KPL::shared_ptr<KPL::IDOMBrush> fill = equivalentBrush(factory, inner, transform, shape, opaque);
    if (!fill) return;
    CVkRPaintParams p = paint;
    p.blendMode = 1;
    p.opacity = 1.0f;
    CVkRScene::buildBrush(renderer, inner, transform, shape, fill, p);
    // Only the shade items count: the mask item alone paints nothing.
    bool painted = false;
    for (const CVkRSceneItem* item = nested->getFirstItem(); item && !painted; item = item->next)
        painted = item->getType() != kVkRSoftMaskItem && item->getType() != kVkRConstantSoftMaskItem;
    if (!painted) return;
    state.transparencySeen = 1;
    const KPL::RectTmpl<int32_t> area = shape->getPixelBounds();
    state.scene->addItem(CVkRSceneGroupItem::create(nested, KPL::IDOMShape::create(factory, 96.0f, area),
                                                    state.scene->getMatrix(), std::clamp(paint.opacity, 0.0f, 1.0f),
                                                    paint.blendMode, paint.alphaIsShape != 0, false, false));
}

}  // namespace TulnOrvo
