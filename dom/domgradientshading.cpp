// Linear and radial gradients turned into axial and radial shadings (and
// tiling patterns for the repeating spreads of linear gradients), for
// consumers that paint PDF shadings but not gradients.
#include <algorithm>
#include <cmath>
#include <vector>

#include "domgroup.h"
#include "dompath.h"
#include "domshadingimpl.h"

namespace KPL {

using namespace paint;
using namespace shading;

namespace {

shared_ptr<IDOMColorSpace> shadingSpace(IKPLClassFactory* factory, const IDOMGradientBrush& g, bool useStopSpace) {
    // The stops' own space takes precedence over the interpolation mode, which is looked at only
    // without useStopSpace.
    if (useStopSpace) return getGradientStopsColorSpace(g.getStops());
    if (g.getColorInterpolationMode() != eDOMInterpolateSRGB) return IDOMColorSpacescRGB::create(factory);
    return IDOMColorSpacesRGB::create(factory);
}

// One minimum and maximum pair per output, laid out flat: n 3 gives 0 1 0 1 0 1.
CKPLVector<float> unitRanges(uint32_t n) {
    CKPLVector<float> r;
    for (uint32_t i = 0; i < n; ++i) {
        r.push_back(0.0f);
        r.push_back(1.0f);
    }
    return r;
}

// A stitching function over [0, 1] with n outputs in 0 to 1; error 504 when refused.
shared_ptr<IDOMStitchingFunction> stitching(IKPLClassFactory* factory, uint32_t n,
                                            CKPLVector<shared_ptr<IDOMFunction>> functions, CKPLVector<float> bounds,
                                            CKPLVector<float> encode) {
    // For k functions the caller passes k - 1 ascending bounds and 2k encode values. A single
    // function therefore comes with no bounds.
    IDOMStitchingFunction::Data r;
    r.domain = {0.0f, 1.0f};
    r.numOutputs = n;
    r.range = unitRanges(n);
    r.functions = std::move(functions);
    r.bounds = std::move(bounds);
    r.encode = std::move(encode);
    shared_ptr<IDOMStitchingFunction> f = createInstance<IDOMStitchingFunction>(factory, &r);
    if (!f) fail(KPL_ERR_DOM_CREATE, __LINE__);
    return f;
}

template <class I>
shared_ptr<I> createShading(IKPLClassFactory* factory, const typename I::Data& record) {
    // The brush is made empty and then filled from the record; a record that init refuses is an
    // error just like a failed creation.
    shared_ptr<I> brush = createInstance<I>(factory);
    if (!brush || !brush->init(record)) fail(KPL_ERR_DOM_CREATE, __LINE__);
    return brush;
}

// The shading prefix a conversion fills: the gradient's opacity and transform.
void fillShadingPrefix(CDOMShadingData& r, const IDOMGradientBrush& g, const shared_ptr<IDOMColorSpace>& space) {
    r.opacity = g.getOpacity();
    r.colorSpace = space;
    r.hasBoundingBox = false;
    r.antiAlias = false;
    // radialGradientShading replaces this transform with one that includes its normalising matrix,
    // so it must set its own after calling here.
    r.transform = g.getBrushTransform();
}

// A completed node filling the unit square (0, 0, 1, 1) with the brush under the transform.
shared_ptr<IDOMNode> unitSquareFill(IKPLClassFactory* factory, const shared_ptr<IDOMBrush>& brush,
                                    const CDOMBrushMatrix& m) {
    shared_ptr<IDOMPathGeometry> square =
        IDOMPathGeometry::createFromRect(factory, RectTmpl<double>(0, 0, 1, 1), true, CDOMBrushMatrix());
    if (!square) fail(KPL_ERR_DOM_CREATE, __LINE__);
    shared_ptr<IDOMPathNode> node =
        IDOMPathNode::createFilled(factory, square, brush, m, nullptr, 1.0f, kDOMBlendModeNormal, 0);
    if (!node) fail(KPL_ERR_DOM_CREATE, __LINE__);
    node->setCompleted();
    return node;
}

// The corners of the area in normalised radial space; false when the brush
// transform or N cannot be inverted.
bool normalisedCorners(const RectTmpl<double>& area, const CDOMBrushMatrix& transform, const CDOMBrushMatrix& n,
                       PointTmpl<double> (&out)[4]) {
    // The inverses are taken on copies, since invert works in place and the callers still need the
    // originals. A corner goes back through the brush transform first and through N second, the
    // reverse of the order in which a shading applies them.
    CDOMBrushMatrix toBrush = transform, toNormal = n;
    if (!toBrush.invert() || !toNormal.invert()) return false;
    const PointTmpl<double> corners[4] = {{area.x, area.y},
                                          {area.x + area.width, area.y},
                                          {area.x + area.width, area.y + area.height},
                                          {area.x, area.y + area.height}};
    for (int i = 0; i < 4; ++i) out[i] = toNormal.transform(toBrush.transform(corners[i]));
    return true;
}

}  // namespace

// --- Stops to a function --------------------------------------------------------------------

shared_ptr<IDOMStitchingFunction> createGradientStopsFunction(IKPLClassFactory* factory,
                                                              const CDOMGradientStops& stops,
                                                              const shared_ptr<IDOMColorSpace>& space) {
    if (!factory || !space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // One segment needs two ends, so a single stop cannot be expressed here.
    if (stops.size() < 2)
        fail(KPL_ERR_GENERAL, __LINE__,
             "Invalid logic state while creating a function for gradient stops - incorrect number of stops");
    // Builds one linear segment between neighbouring stops and joins them at the inner offsets.
    // Stops at 0, 0.3 and 1 give two functions and the bound 0.3. The offsets of the first and
    // last stop are not read: the first segment starts at 0 and the last ends at 1 whatever they
    // say. The stops must be in ascending order, because the bounds are taken over as they come.
    const uint32_t n = space->getNumComponents();
    CKPLVector<shared_ptr<IDOMFunction>> functions;
    CKPLVector<float> bounds;
    auto components = [&](const shared_ptr<IDOMGradientStop>& s) {
        if (!s) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // The conversion below changes the colour in place, so it works on a clone and the
        // gradient's stop stays as it was.
        shared_ptr<IDOMColor> c = cloneColour(factory, s->getColor());
        // A stop already in the space keeps its components: a DeviceN space
        // cannot be converted into, even from itself.
        shared_ptr<IDOMColorSpace> own = c->getColorSpace();
        if (!own || (own != space && !own->equals(space, true))) c->convertToColorSpace(space, 0, 1, factory);
        CKPLVector<float> v;
        for (uint32_t i = 0; i < n; ++i) v.push_back(c->getComponent(uint8_t(i)));
        return v;
    };
    shared_ptr<IDOMGradientStop> previous = stops[0];
    const uint32_t last = stops.size() - 1;
    for (uint32_t j = 1; j <= last; ++j) {
        const shared_ptr<IDOMGradientStop>& z = stops[j];
        if (!z || !previous) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // Inside a run of equal offsets only its last stop starts the next segment.
        if (j != 1 && j != last && z->getOffset() == previous->getOffset()) {
            // Offsets 0, 0.5, 0.5, 0.5, 1 give two segments and the single bound 0.5. The first
            // runs up to the first stop at 0.5 and the second starts from the third, which makes a
            // hard edge; the stop between them has no effect. The first and last steps are exempt
            // from skipping, so at least one segment exists.
            previous = z;
            continue;
        }
        IDOMExponentialFunction::Data r;
        r.domain = {0.0f, 1.0f};
        r.numOutputs = n;
        r.range = unitRanges(n);
        r.c0 = components(previous);
        r.c1 = components(z);
        // An exponent of 1 makes the segment a straight blend from c0 to c1.
        r.exponent = 1.0f;
        shared_ptr<IDOMExponentialFunction> segment = createInstance<IDOMExponentialFunction>(factory, &r);
        if (!segment) fail(KPL_ERR_DOM_CREATE, __LINE__);
        functions.push_back(segment);
        // The last segment ends at the domain's end and adds no bound, which keeps the bounds one
        // fewer than the functions.
        if (j != last) bounds.push_back(float(z->getOffset()));
        previous = z;
    }
    // Bounds at the very ends of the domain would leave a segment no width.
    if (!bounds.empty()) {
        const uint32_t k = bounds.size();
        if (bounds[0] == 0.0f) {
            // Stops at 0, 0 and 1 lead here, because the first segment is not skipped. If the next
            // bound is smaller still, say 0.000004, half of it is used (0.000002), so that the
            // bounds stay in ascending order.
            bounds[0] = 1e-5f;
            if (k >= 2 && bounds[0] > bounds[1]) bounds[0] = bounds[1] * 0.5f;
        }
        if (bounds[k - 1] == 1.0f) {
            // The same at the upper end: if the bound before it is already 0.999996, the last one
            // goes halfway between that and 1, to about 0.999998.
            bounds[k - 1] = 0.99999f;
            if (k >= 2 && bounds[k - 2] > bounds[k - 1]) bounds[k - 1] = 1.0f - (1.0f - bounds[k - 2]) * 0.5f;
        }
    }
    CKPLVector<float> encode;
    // Each segment sees its stretch of the domain as 0 to 1, running forwards.
    for (uint32_t i = 0; i < functions.size(); ++i) {
        encode.push_back(0.0f);
        encode.push_back(1.0f);
    }
    return stitching(factory, n, std::move(functions), std::move(bounds), std::move(encode));
}

// --- Linear gradients ------------------------------------------------------------------------

shared_ptr<IDOMShadingPatternType2Brush> linearGradientShading(IKPLClassFactory* factory, IDOMLinearGradientBrush& g,
                                                               bool ignoreSpread, bool useStopSpace) {
    if (!factory) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const int32_t spread = g.getSpreadMethod();
    // The null result is a signal and not an error: a single axial shading cannot repeat, and
    // linearGradientPattern builds a tiling for these spreads.
    if (!ignoreSpread && (spread == eDOMSpreadReflect || spread == eDOMSpreadRepeat))
        return shared_ptr<IDOMShadingPatternType2Brush>();
    // This acts on the caller's brush itself and must come before the colour space and the stops
    // are read below.
    g.convertColorSpace(factory, nullptr, 1, 0);
    shared_ptr<IDOMColorSpace> space = shadingSpace(factory, g, useStopSpace);
    shared_ptr<IDOMStitchingFunction> function = createGradientStopsFunction(factory, g.getStops(), space);
    if (!function) fail(KPL_ERR_DOM_CREATE, __LINE__);
    IDOMShadingPatternType2Brush::Data r;
    fillShadingPrefix(r, g, space);
    r.startPoint = g.getStartPoint();
    r.endPoint = g.getEndPoint();
    r.t0 = 0.0f;
    r.t1 = 1.0f;
    r.function = function;
    // With pad the end colours continue past both ends of the axis. Without it the area outside
    // the axis stays unpainted, unless the caller ignores the spread.
    r.extendStart = r.extendEnd = spread == eDOMSpreadPad || ignoreSpread;
    return createShading<IDOMShadingPatternType2Brush>(factory, r);
}

shared_ptr<IDOMTransformableBrush> linearGradientPattern(IKPLClassFactory* factory, IDOMLinearGradientBrush& g,
                                                         bool useStopSpace) {
    const int32_t spread = g.getSpreadMethod();
    // A single shading is enough for these two spreads, and linearGradientShading does not answer
    // null for them.
    if (spread == eDOMSpreadPad || spread == eDOMSpreadNone) {
        shared_ptr<IDOMShadingPatternType2Brush> s = linearGradientShading(factory, g, false, useStopSpace);
        if (!s)
            fail(KPL_ERR_GENERAL, __LINE__,
                 "Internal logic failure: Failed to create shading pattern brush for simple linear gradient with no "
                 "special padding");
        return s;
    }
    // Reflect, repeat, and unknown codes as repeat: one period of the shading
    // on the unit axis, tiled along the gradient's axis.
    const bool reflect = spread == eDOMSpreadReflect;
    // The spread has to be ignored here, since a reflecting or repeating gradient would otherwise
    // give null.
    shared_ptr<IDOMShadingPatternType2Brush> h = linearGradientShading(factory, g, true, useStopSpace);
    if (!h)
        fail(KPL_ERR_GENERAL, __LINE__,
             "Internal logic failure: Failed to create shading pattern brush for simple linear gradient ignoring "
             "spread method");
    shared_ptr<IKPLObject> copy;
    // The start point, end point and transform are rewritten below, which is done on a copy of the
    // shading.
    if (!h->clone(copy, factory) || !copy) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMShadingPatternType2Brush> a = objectCast<IDOMShadingPatternType2Brush>(std::move(copy));
    if (!a) fail(KPL_ERR_UNDEFINED, __LINE__);
    const PointTmpl<double> p0 = a->getStartPoint(), p1 = a->getEndPoint();
    const double dx = p1.x - p0.x, dy = p1.y - p0.y;
    // Maps the unit axis onto the gradient's axis: (0, 0) goes to p0, (1, 0) to p1, and (0, 1) the
    // same distance at a right angle. With p0 (10, 20) and p1 (40, 60), (0, 1) goes to (-30, 50).
    // The brush transform follows, so the pattern holds the whole placement.
    CDOMBrushMatrix pattern(dx, dy, -dy, dx, p0.x, p0.y);
    pattern.postMultiply(a->getBrushTransform());
    // The placement now lives in the pattern matrix, so the shading is reset to the plain unit
    // axis; otherwise it would be applied twice. The old points must have been read before this.
    a->setStartPoint({0, 0});
    a->setEndPoint({1, 0});
    a->setBrushTransform(CDOMBrushMatrix());

    shared_ptr<IDOMGroup> cell = IDOMGroup::create(factory, CDOMBrushMatrix(), nullptr);
    if (!cell) fail(KPL_ERR_DOM_CREATE, __LINE__);
    cell->appendChild(unitSquareFill(factory, a, CDOMBrushMatrix()));
    // Reflect adds the period mirrored onto 1 to 2 (x to 2 - x).
    if (reflect) cell->appendChild(unitSquareFill(factory, a, CDOMBrushMatrix(-1, 0, 0, 1, 2, 0)));
    cell->setCompleted();

    IDOMTilingPatternBrush::Data t;
    // The shading inside the cell already carries the gradient's opacity from fillShadingPrefix,
    // so a second value here would apply it twice.
    t.opacity = 1.0f;
    t.tilingFlag = 1;
    // The last value of the box equals xStep, so neighbouring cells meet with neither gap nor
    // overlap along the axis: 2 with the mirrored square, 1 without it.
    t.cellBox = CDOMBrushBox{0, 0, 1, reflect ? 2.0 : 1.0};
    t.xStep = reflect ? 2.0f : 1.0f;
    t.yStep = 1.0f;
    t.paintType = 1;
    t.tilingType = 2;
    t.transform = pattern;
    t.visual = cell;
    shared_ptr<IDOMTilingPatternBrush> tiling = createInstance<IDOMTilingPatternBrush>(factory);
    if (!tiling || !tiling->init(t)) fail(KPL_ERR_DOM_CREATE, __LINE__);
    return tiling;
}

// --- Radial gradients ---------------------------------------------------------------------------

CDOMBrushMatrix getRadialNormalisingTransform(const IDOMRadialGradientBrush& g, double& d) {
    // In the normalised space the gradient origin is (0, 0) and the ellipse is the unit circle
    // centred at (d, 0). The returned matrix leads from there to brush space, and d is the
    // distance from origin to centre in units of the radii. With centre (100, 100), origin (85,
    // 80) and both radii 50, the offset is (0.3, 0.4) and d is 0.5.
    const PointTmpl<double> c = g.getCenter(), o = g.getGradientOrigin();
    const double rx = g.getRadiusX(), ry = g.getRadiusY();
    // A zero radius collapses the ellipse (N is then singular); its offset counts as 0.
    double vx = (c.x - o.x) / rx, vy = (c.y - o.y) / ry;
    if (!std::isfinite(vx)) vx = 0.0;
    if (!std::isfinite(vy)) vy = 0.0;
    const double phi = std::atan2(vy, vx);
    d = std::hypot(vx, vy);
    // Each preMultiply is applied to a point before the steps already there, so a point is
    // rotated, then scaled by the radii, then moved to the origin. In the example (0.5, 0) turns
    // to (0.3, 0.4), scales to (15, 20) and ends on the centre (100, 100).
    CDOMBrushMatrix n(1, 0, 0, 1, o.x, o.y);
    n.preMultiply(CDOMBrushMatrix(rx, 0, 0, ry, 0, 0));
    n.preMultiply(CDOMBrushMatrix(std::cos(phi), std::sin(phi), -std::sin(phi), std::cos(phi), 0, 0));
    return n;
}

uint32_t countRadialRepeatsToCover(const PointTmpl<double> (&p)[4], double d) {
    double b = 0.0;
    if (std::fabs(d) < 0.999) {
        b = 1.0;
        const double a = 1.0 - d;
        for (const auto& q : p) {
            const double bb = 2.0 * d * q.x, c = q.x * q.x + q.y * q.y;
            const double disc = bb * bb + 4.0 * a * c;
            if (disc >= 0.0) {
                const double s = std::sqrt(disc);
                b = std::max({b, (s - bb) / (2.0 * a), (-bb - s) / (2.0 * a)});
            }
        }
    } else if (std::fabs(d) <= 1.001) {
        // Close to 1 the other two branches divide by a value near zero, so a fixed count stands
        // in for them.
        return 50;
    } else {
        double xmin = p[0].x, xmax = p[0].x, ymin = p[0].y, ymax = p[0].y;
        for (const auto& q : p) {
            xmin = std::min(xmin, q.x);
            xmax = std::max(xmax, q.x);
            ymin = std::min(ymin, q.y);
            ymax = std::max(ymax, q.y);
        }
        // With d above 1 the origin lies outside the ellipse, and the circle of period b, centred
        // at b * d with radius b, lies wholly at positive x. An area with no positive x is touched
        // by none of them.
        if (xmax <= 0.0) return 0;
        // The left edge of circle b is at b * (d - 1), so larger circles start beyond the area.
        // With xmax 6 and d 3 this gives 3: that circle has its centre at 9, radius 3 and left
        // edge at 6.
        b = xmax / (d - 1.0);
        // Circles up to b reach no further than b above or below the axis. An area wholly beyond
        // that is missed by all of them, and one period will do.
        if ((ymin > 0.0 && ymin > b) || (ymax < 0.0 && ymax < -b)) return 1;
    }
    // Each period becomes a sub-function or a run of stops: a far area must
    // not make millions of them.
    if (!(b < double(kMaxRadialRepeats))) return kMaxRadialRepeats;
    return uint32_t(std::ceil(b));
}

shared_ptr<IDOMShadingPatternType3Brush> radialGradientShading(IKPLClassFactory* factory, IDOMRadialGradientBrush& g,
                                                               const RectTmpl<double>& area, bool useStopSpace) {
    if (!factory) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    double d = 0.0;
    const CDOMBrushMatrix n = getRadialNormalisingTransform(g, d);
    g.convertColorSpace(factory, nullptr, 1, 0);
    shared_ptr<IDOMColorSpace> space = shadingSpace(factory, g, useStopSpace);
    const uint32_t components = space->getNumComponents();
    shared_ptr<IDOMFunction> f = createGradientStopsFunction(factory, g.getStops(), space);
    const int32_t spread = g.getSpreadMethod();
    const bool reflect = spread == eDOMSpreadReflect;
    // One period stays in force for the other spreads, and also when the area cannot be taken into
    // normalised space.
    uint32_t k = 1;
    PointTmpl<double> corners[4];
    if ((reflect || spread == eDOMSpreadRepeat) && normalisedCorners(area, g.getBrushTransform(), n, corners)) {
        k = countRadialRepeatsToCover(corners, d);
        // An odd count is rounded up, 3 to 4, so that the reflected function reads the same from
        // both ends. The flip further down is left out under reflect and relies on this.
        if (reflect && k % 2 == 1) ++k;
        if (k > 1) {
            CKPLVector<shared_ptr<IDOMFunction>> periods;
            CKPLVector<float> bounds, encode;
            // Four periods give the bounds 0.25, 0.5 and 0.75. Under reflect the encode pairs
            // alternate between 0 1 and 1 0; under repeat each is 0 1. All periods share the one
            // function object.
            const float step = 1.0f / float(k);
            for (uint32_t i = 0; i < k; ++i) {
                periods.push_back(f);
                if (i > 0) bounds.push_back(float(i) * step);
                const bool backwards = reflect && i % 2 == 1;
                encode.push_back(backwards ? 1.0f : 0.0f);
                encode.push_back(backwards ? 0.0f : 1.0f);
            }
            f = stitching(factory, components, std::move(periods), std::move(bounds), std::move(encode));
        }
    }
    // Beyond the outer circle: the colour at the outer end of the last period.
    std::vector<float> outer(std::max(f->getNumOutputs(), components), 0.0f);
    const float one = 1.0f;
    // This has to happen before the flip below, while input 1 still means the outer end;
    // afterwards it would give the colour at the origin.
    f->evaluate(&one, outer.data());
    shared_ptr<IDOMColor> background = IDOMColor::createFromArray(factory, space, 1.0f, outer.data());
    // The shading runs from the outer circle (0) to the origin (1); an even
    // count of reflected periods is symmetric already.
    if (!reflect) f = stitching(factory, components, {f}, {}, {1.0f, 0.0f});

    IDOMShadingPatternType3Brush::Data r;
    fillShadingPrefix(r, g, space);
    r.background = background;
    r.transform = n;
    r.transform.postMultiply(g.getBrushTransform());
    // In normalised space period k ends on the circle at (k * d, 0) with radius k. For k 3 and d
    // 0.5 the shading runs from centre (1.5, 0) and radius 3 down to the point at the origin.
    r.startCenter = {double(k) * d, 0.0};
    r.startRadius = float(k);
    r.endCenter = {0.0, 0.0};
    r.endRadius = 0.0f;
    r.t0 = 0.0f;
    r.t1 = 1.0f;
    r.function = f;
    // Neither end is extended; outside the outer circle the background colour set above takes
    // over.
    r.extendStart = r.extendEnd = false;
    return createShading<IDOMShadingPatternType3Brush>(factory, r);
}

shared_ptr<IDOMRadialGradientBrush> radialGradientPadded(IKPLClassFactory* factory, IDOMRadialGradientBrush& g,
                                                         const RectTmpl<double>& area) {
    if (!factory || area.width < 0 || area.height < 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const int32_t spread = g.getSpreadMethod();
    // When no unrolling is needed, the caller gets this same brush back and not a copy.
    shared_ptr<IDOMRadialGradientBrush> self(&g);
    if (spread != eDOMSpreadReflect && spread != eDOMSpreadRepeat) return self;
    const bool reflect = spread == eDOMSpreadReflect;
    double d = 0.0;
    const CDOMBrushMatrix n = getRadialNormalisingTransform(g, d);
    // This runs on g before the two early returns below, so a brush handed back from there has
    // been through it as well.
    g.convertColorSpace(factory, nullptr, 1, 0);
    PointTmpl<double> corners[4];
    if (!normalisedCorners(area, g.getBrushTransform(), n, corners)) return self;
    uint32_t k = countRadialRepeatsToCover(corners, d);
    // With one period or none the spread would not show inside the area, so the brush can stay as
    // it is.
    if (k <= 1) return self;
    // Rounded up to an even count as in radialGradientShading, so both unroll to the same number
    // of periods.
    if (reflect && k % 2 == 1) ++k;

    IDOMRadialGradientBrush::Data r;
    r.opacity = g.getOpacity();
    r.colorInterpolationMode = g.getColorInterpolationMode();
    // The repeats are written out as stops, so past circle k the last stop's colour simply
    // continues.
    r.spreadMethod = eDOMSpreadPad;
    r.gradientOrigin = {0.0, 0.0};
    r.center = {double(k) * d, 0.0};
    // The circle grows by k to hold all the periods, which is why each offset below is divided by
    // k.
    r.radiusX = r.radiusY = double(k);
    r.transform = n;
    r.transform.postMultiply(g.getBrushTransform());
    shared_ptr<IDOMRadialGradientBrush> padded = createInstance<IDOMRadialGradientBrush>(factory);
    if (!padded || !padded->init(r)) fail(KPL_ERR_UNDEFINED, __LINE__);

    const CDOMGradientStops stops = g.getStops();
    const uint32_t count = stops.size();
    for (uint32_t i = 0; i < k; ++i) {
        const bool mirrored = reflect && i % 2 == 1;
        for (uint32_t j = 0; j < count; ++j) {
            // A mirrored period walks the list backwards, so that the stops of
            // a hard edge (equal offsets) keep their order along the radius.
            const uint32_t s = mirrored ? count - 1 - j : j;
            // Under reflect neighbouring periods share their boundary stop.
            if (reflect && i + 1 < k && s == (mirrored ? 0 : count - 1)) continue;
            shared_ptr<IKPLObject> copy;
            if (!stops[s]->clone(copy, factory) || !copy) fail(KPL_ERR_UNDEFINED, __LINE__);
            shared_ptr<IDOMGradientStop> stop = objectCast<IDOMGradientStop>(std::move(copy));
            if (!stop) fail(KPL_ERR_UNDEFINED, __LINE__);
            const double offset = stops[s]->getOffset();
            // Squeezes period i into the stretch from i / k to (i + 1) / k. Reflecting the stops
            // 0, 0.3, 1 with k 2 gives 0, 0.15, 0.5, 0.85, 1, with the shared stop at 0.5 added
            // once by the second period. Repeating them gives 0, 0.15, 0.5, 0.5, 0.65, 1, where
            // the doubled 0.5 is the jump from the last colour back to the first.
            stop->setOffset((mirrored ? 1.0 - offset : offset) / double(k) + double(i) / double(k));
            padded->addStop(stop);
        }
    }
    // Called again on the new brush, and only once all of its stops have been added.
    padded->convertColorSpace(factory, nullptr, 1, 0);
    return padded;
}

}  // namespace KPL
