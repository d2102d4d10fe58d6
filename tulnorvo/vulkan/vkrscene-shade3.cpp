// Radial shadings: the body as rings between circles of the family, cut into
// strips of triangles, with the extensions before the start circle and after
// the end circle filled as regions of one colour.
#include <algorithm>
#include <cmath>
#include <vector>

#include "domstroker.h"
#include "kplerror.h"
#include "transformstate.h"
#include "vkrcolour.h"
#include "vkrfunctions.h"
#include "vkrscene.h"
#include "vkrshade.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = "tulnorvo\\vulkan\\vkrscene-shade3";
// Equals arcFactor(0), since a quarter turn has cosine 0: 4 * 0.7071 / (3 * 0.7071 + 3) = 0.5523.
constexpr double kQuarter = 0.5522847498307936;  // (sqrt 2 - 1) 4 / 3

// The default argument is evaluated at the call site, so the error carries the line of the failed
// check and not this one.
[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void internal(const char* text, int line = __builtin_LINE()) { throwVornInternalError(text, kPlace, line); }

using CPoint = KPL::PointTmpl<double>;

CPoint operator+(const CPoint& a, const CPoint& b) { return CPoint(a.x + b.x, a.y + b.y); }
CPoint operator-(const CPoint& a, const CPoint& b) { return CPoint(a.x - b.x, a.y - b.y); }
CPoint operator-(const CPoint& a) { return CPoint(-a.x, -a.y); }
CPoint operator*(double k, const CPoint& a) { return CPoint(k * a.x, k * a.y); }
double length(const CPoint& a) { return std::hypot(a.x, a.y); }

// The Bezier factor of an arc whose angle has cosine c.
double arcFactor(double c) { return 4 * std::sqrt(std::max(0.0, 0.5 - c / 2)) / (3 * std::sqrt(0.5 + c / 2) + 3); }

// The centre is already transformed but the radius is not, because a sheared or unevenly scaled
// matrix turns the circle into an ellipse with no single device radius. A device point on it is
// the centre plus r times a combination of the frame vectors U and V.
struct CCircle {
    CPoint centre;  // device
    double r = 0;   // shading units
};

}  // namespace

// Turns one radial shading into a flat list of coloured triangles in tile pixels. shade() fills
// the members first and the helpers read them, so none of the helpers works before it has run.
// Triangles are appended in paint order: background, extension before the start, rings from start
// to end, extension after the end.
class CType3ShadeHandler {
public:
    // How a circle of the family looks on the device (vectors per shading unit).
    struct CCircleFrame {
        // U runs from the start centre towards the end centre and V is its perpendicular in
        // shading space. T3 and T4 lead from a centre to the two points where the family's common
        // tangents touch the circle; T1 and T2 are the directions of those tangents.
        CPoint U, V, T1, T2, T3, T4;
        // H is the radius gained per unit of centre distance and W is sqrt(1 - H * H). Radii 1 and
        // 4 with centres 5 apart give H = 0.6 and W = 0.8, so T3 = 0.8 V - 0.6 U. W is 0 exactly
        // when one circle is treated as lying inside the other.
        double H = 0, W = 0;
        // The start circle touches the end circle from inside: the family
        // grows into a half-plane, not the whole plane.
        bool touching = false;
    };

    CType3ShadeHandler(KPL::IKPLClassFactory* factory, CVulkanRenderer& renderer)
        : m_factory(factory), m_renderer(renderer) {}

    void shade(CVkRBuildSceneState& state, const CTransformState& transform, const KPL::shared_ptr<KPL::IDOMShape>& shape,
               const KPL::shared_ptr<KPL::IDOMShadingPatternType3Brush>& brush, const CVkRPaintParams& paint);

private:
    bool computeVisibleRange(bool contained, const CPoint& c0, double r0, const CPoint& c1, double r1, double range[2]);
    void addRings(const CCircle& a, const CCircle& b, float ta, float tb, const CCircleFrame& frame, bool rearOnly,
                  double step);
    void addArcStrip(const CCircle& a, const CCircle& b, float ta, float tb, const CPoint& s, const CPoint& e,
                     const CPoint& sc, const CPoint& ec, double kappa);
    void addExtension(const CCircle& circle, double k, const CCircleFrame* frame, int direction, bool overlap, float t);
    void addCapArc(bool move, const CPoint& c, double r, const CCircleFrame* frame, KPL::IDOMPathGeometryBuilder* path);
    void addQuarterArc(bool move, const CPoint& c, const CPoint& s, const CPoint& e,
                       KPL::IDOMPathGeometryBuilder* path);
    void addShapeTriangles(const KPL::shared_ptr<KPL::IDOMShape>& shape, const float* colour);
    // Reads m_scene, so it may be called only after shade() has stored the scene.
    uint32_t components() const { return m_scene->getColorSpace()->getNumComponents(); }

    KPL::IKPLClassFactory* m_factory;
    CVulkanRenderer& m_renderer;
    KPL::CTransformMatrix<double> m_matrix;  // shading space to tile pixels
    KPL::shared_ptr<CVkRScene> m_scene;
    // Starts as the caller's shape and is replaced by its intersection with the brush box if there
    // is one. m_bounds keeps the bounds of the unclipped shape.
    KPL::shared_ptr<KPL::IDOMShape> m_shape;
    KPL::RectTmpl<double> m_bounds;
    double m_box[4] = {0, 0, 0, 0};  // x0, y0, y1, x1 in shading space
    CVkRShadeVertices m_vertices;
    CFunctionDiscontinuities m_discontinuities;
    CFunctionColours m_colours;
};

// Works in two spaces: circles and visible range are solved in shading space, triangles are
// emitted in tile pixels. Everything the triangles depend on is set up before the first helper
// call, and each early return leaves the scene without this shading, background included.
void CType3ShadeHandler::shade(CVkRBuildSceneState& state, const CTransformState& transform,
                               const KPL::shared_ptr<KPL::IDOMShape>& shape,
                               const KPL::shared_ptr<KPL::IDOMShadingPatternType3Brush>& brush,
                               const CVkRPaintParams& paint) {
    if (!state.scene || !shape || !brush) badArguments();
    if (shape->isEmpty()) return;
    const CTransformState brushState = CTransformState::enterBrush(transform, brush, eBrushUsageFill);
    KPL::shared_ptr<CVkRColourScenario> scenario =
        m_renderer.getColourScenario(brush->getColorSpace(), state, brushState, paint.overprint != 0, false, false);
    float mask[4];
    bool hasZero = false;
    if (!shadeOverprintMask(*scenario, mask, hasZero)) return;
    const float opacity = brush->getOpacity() * paint.opacity;
    // The tile origin is part of the key because cached vertices are stored in tile pixels; the
    // same shading in another tile has other coordinates.
    const uint64_t key =
        hashShade(brush, shape, transform.transform, scenario, paint.blendMode, state.originX, state.originY);
    KPL::shared_ptr<CVkRCachedShade> cached;
    if (findCachedShade(m_renderer, key, cached)) {
        addShadeToScene(m_factory, m_renderer, state, cached->shape, cached->vertices, opacity, paint.blendMode,
                        paint.alphaIsShape != 0, hasZero, mask, cached->needsScratchUpdate, key);
        return;
    }

    m_matrix = brushState.transform;
    // Moves the origin of the tile to 0, 0. The incoming shape is already relative to that origin,
    // which is why the clip box below is offset by hand before the two are intersected.
    m_matrix.postMultiply(KPL::CTransformMatrix<double>(1, 0, 0, 1, -state.originX, -state.originY));
    m_scene = state.scene;
    m_shape = shape;
    m_bounds = shape->getBounds();
    if (m_bounds.isEmpty()) return;
    m_vertices.clear();
    const uint32_t n = components();

    KPL::shared_ptr<KPL::IDOMColor> background = brush->getBackground();
    // Two triangles over the whole bounds go in ahead of all others, so that rings and extensions
    // land on top. Components the colour space lacks stay 0.
    if (background) {
        KPL::shared_ptr<KPL::IDOMColor> converted = scenario->getOutputColour(background);
        float colour[4] = {};
        for (uint32_t i = 0; i < n && i < 4; ++i) colour[i] = converted->getComponent(i);
        const KPL::RectTmpl<double>& b = m_bounds;
        const CPoint corners[6] = {{b.x, b.y}, {b.right(), b.y}, {b.x, b.bottom()},
                                   {b.right(), b.y}, {b.right(), b.bottom()}, {b.x, b.bottom()}};
        for (const CPoint& p : corners) {
            CVkRShadeVertex v;
            v.x = p.x;
            v.y = p.y;
            std::copy(colour, colour + 4, v.colour);
            m_vertices.push_back(v);
        }
    }
    KPL::shared_ptr<KPL::IDOMFunction> function = brush->getFunction();
    m_discontinuities.init(function, 0);
    m_colours.setup(m_factory, function, scenario);

    KPL::CDOMBrushBox box;
    if (brush->getBBox(box)) {
        const KPL::RectTmpl<double> r(std::min(box.left, box.right), std::min(box.top, box.bottom),
                                      std::fabs(box.right - box.left), std::fabs(box.bottom - box.top));
        KPL::shared_ptr<KPL::IDOMPathGeometry> geometry =
            KPL::IDOMPathGeometry::createFromRect(m_factory, r, true, KPL::CTransformMatrix<double>());
        KPL::shared_ptr<KPL::IDOMShape> clipped;
        geometry->getShape(clipped, m_factory, brushState.transform, 96.0f);
        if (!clipped) internal("Internal Error: Failed to scan convert shape");
        clipped->offset(-state.originX, -state.originY);
        clipped->intersect(shape);
        if (clipped->isEmpty()) return;
        m_shape = clipped;
    }
    // A matrix that cannot be inverted squeezes the shading onto a line or point, and the visible
    // box could not be found in shading space.
    KPL::CTransformMatrix<double> inverse = m_matrix;
    if (!inverse.invert()) return;
    KPL::RectTmpl<double> mapped = m_shape->getBounds();
    inverse.transformRect(mapped);
    // An empty box still has a position, so it collapses to that point; computeVisibleRange widens
    // it again by its margin.
    if (mapped.isEmpty()) {
        m_box[0] = m_box[3] = mapped.x;
        m_box[1] = m_box[2] = mapped.y;
    } else {
        m_box[0] = mapped.x;
        m_box[1] = mapped.y;
        m_box[2] = mapped.bottom();
        m_box[3] = mapped.right();
    }

    const CPoint c0 = brush->getStartCenter(), c1 = brush->getEndCenter();
    const double r0 = brush->getStartRadius(), r1 = brush->getEndRadius();
    const CPoint d0 = m_matrix.transform(c0), d1 = m_matrix.transform(c1);
    float t0 = 0.0f, t1 = 1.0f;
    brush->getDomain(t0, t1);
    bool before = false, after = false;
    brush->getExtend(before, after);
    // Two zero radii leave a family of points with no area, so nothing is drawn.
    if (r0 == 0 && r1 == 0) {
        m_vertices.clear();
        return;
    }
    // Circles beyond a zero radius would need a negative one, so that end has nothing to extend
    // into.
    if (r0 == 0) before = false;
    if (r1 == 0) after = false;

    const CPoint dd = d1 - d0;
    double dist = 0, k = 0;
    CPoint u(1, 0);
    // Centres less than one device pixel apart count as concentric. dist and k stay 0 and the
    // direction is an arbitrary x axis, which also avoids a division by a zero distance. Otherwise
    // k is the number of device pixels per shading unit along the line of centres.
    if (dd.x * dd.x + dd.y * dd.y >= 1) {
        dist = length(c1 - c0);
        u = (1 / dist) * (c1 - c0);
        k = length(dd) / dist;
    }
    CCircleFrame frame;
    frame.U = m_matrix.transformVector(u);
    frame.V = m_matrix.transformVector(CPoint(-u.y, u.x));
    // Gives U and V the same handedness even under a mirroring matrix, so outlines built from them
    // wind the same way.
    if (frame.V.y * frame.U.x - frame.V.x * frame.U.y > 0) frame.V = -frame.V;
    const double dr = r1 - r0;
    // With the centres further apart than the radii differ, neither circle holds the other and the
    // family has two common tangents. Otherwise it is nested: H becomes the sign of the growth and
    // W exactly 0, the value the later tests compare against. The tolerance keeps W away from tiny
    // values, as addExtension divides by it.
    if (dist > std::fabs(dr) + 1e-4) {
        frame.H = dr / dist;
        frame.W = std::sqrt(1 - frame.H * frame.H);
    } else {
        frame.H = dr < 0 ? -1 : 1;
        frame.W = 0;
        frame.touching = dist > 0 && dist >= std::fabs(dr) - 1e-4;
    }
    const CPoint& U = frame.U;
    const CPoint& V = frame.V;
    frame.T1 = frame.W * U + frame.H * V;
    frame.T2 = frame.W * U - frame.H * V;
    frame.T3 = frame.W * V - frame.H * U;
    frame.T4 = -frame.W * V - frame.H * U;

    // Estimates how many pixels the circle moves from start to end, from its centre shift plus its
    // growth along U and V. The inverse is the share of the family that moves about one pixel.
    // With 200 pixels and a domain of 0 to 1, step is 0.005, and addRings does not halve rings at
    // or below that for colour.
    const double x = std::max({std::fabs(dr * U.x + dd.x), std::fabs(dr * V.x), std::fabs(dr * U.y + dd.y),
                               std::fabs(dr * V.y)});
    const double paramStep = x > 1 ? 1 / x : 1;
    const double step = paramStep * double(std::fabs(t1 - t0));

    // Drawn before the rings because a later circle of the family covers an earlier one. The
    // overlap flag applies when the start and end circles intersect and no extension follows the
    // end: points inside the start circle that no ring sweeps then belong to this region.
    if (before) addExtension({d0, r0}, k, &frame, -1, !after && r0 + r1 > dist, t0);

    double range[2] = {0, 1};
    const bool contained = frame.W == 0;
    if (computeVisibleRange(contained, c0, r0, c1, r1, range)) {
        const double smin = range[0], smax = range[1];
        auto circleAt = [&](double s) { return CCircle{d0 + s * dd, r0 + s * dr}; };
        auto paramAt = [&](double s) { return float(double(t0) + s * double(t1 - t0)); };
        CCircle a = circleAt(smin), b = circleAt(smax);
        float ta = paramAt(smin);
        const float tb = paramAt(smax);
        if (contained) {
            addRings(a, b, ta, tb, frame, false, step);
        } else {
            // g is the radius of the family circle that touches the end circle from outside, and f
            // is its place between start and end. With both radii 1 and centres 10 apart, g = 1
            // and f = (10 - 1 - 1) / 10 = 0.8: centre at 8, touching at 9.
            const double g = (1 - frame.H) * r1 / (1 + frame.H);
            const double f = (dist - g - r1) / dist;
            // Front arcs matter only for the inside of the end circle. They can be left out if the
            // extension after the end covers it, if the end circle is a mere point (f = 1), or if
            // the visible range stops before the end.
            if (after || f >= 1 || smax < 1) {
                addRings(a, b, ta, tb, frame, true, step);
            } else {
                if (f > 1e-5) {
                    const CCircle touching{d0 + f * dd, g};
                    const float tf = paramAt(f);
                    // Up to the touching circle the rear arcs are enough, as later rings cover
                    // what lies in front of them. From there on the front arcs sweep the inside of
                    // the end circle, so whole rings are needed.
                    if (f > smin) addRings(a, touching, ta, tf, frame, true, step);
                    // Whole rings start here even if smin is larger. smin was found for rear arcs,
                    // and the front arc of an earlier circle may still reach into the visible box.
                    a = touching;
                    ta = tf;
                } else {
                    a = CCircle{d0, r0};
                    ta = t0;
                }
                addRings(a, b, ta, tb, frame, false, step);
            }
        }
    }

    // Comes last so that it covers the rings, as circles past the end lie on top.
    if (after) addExtension({d1, r1}, k, &frame, +1, false, t1);

    if (m_vertices.empty()) return;
    // The shading without a background may leave parts of the shape uncovered; the flag passed
    // here fills the place that needsScratchUpdate takes for a cached entry.
    addShadeToScene(m_factory, m_renderer, state, m_shape, m_vertices, opacity, paint.blendMode,
                    paint.alphaIsShape != 0, hasZero, mask, !background, key);
}

// Narrows the family to the circles that can touch the visible box, as fractions from 0 (start) to
// 1 (end). It returns false only for nested circles that all enclose the box, where no ring
// crosses it; the extensions are still drawn by the caller.
bool CType3ShadeHandler::computeVisibleRange(bool contained, const CPoint& c0, double r0, const CPoint& c1, double r1,
                                             double range[2]) {
    range[0] = 0;
    range[1] = 1;
    double margin = 0;
    KPL::CTransformMatrix<double> inverse = m_matrix;
    // Four device pixels expressed in shading units, added on every side so that rounding at the
    // box edge does not drop a ring that still shows.
    if (m_matrix.determinant() != 0 && inverse.invert())
        margin = std::max({0.0, length(inverse.transformVector(CPoint(4, 0))),
                           length(inverse.transformVector(CPoint(0, 4)))});
    const double left = std::min(m_box[0], m_box[3]) - margin, right = std::max(m_box[0], m_box[3]) + margin;
    const double top = std::min(m_box[1], m_box[2]) - margin, bottom = std::max(m_box[1], m_box[2]) + margin;
    const CPoint corners[4] = {{left, top}, {right, top}, {left, bottom}, {right, bottom}};
    double smin = 0, smax = 1;
    if (contained) {
        double far = 0;
        for (const CPoint& p : corners)
            for (const CPoint& c : {c0, c1}) {
                const CPoint d = p - c;
                far = std::max(far, d.x * d.x + d.y * d.y);
            }
        // No corner is further than rho from either centre, nor from any centre between them, so a
        // circle with a larger radius encloses the box. With r0 = 100, r1 = 20 and rho = 60, the
        // range starts at (60 - 100) / (20 - 100) = 0.5.
        const double rho = std::sqrt(far);
        if (r0 > rho && r1 > rho) return false;
        if (r0 > rho)
            smin = (rho - r0) / (r1 - r0);
        else if (r1 > rho)
            smax = (rho - r0) / (r1 - r0);
    } else {
        const CPoint d = c1 - c0;
        // The inverse puts the start centre at 0, 0 and the end centre at 1, 0. Radii become
        // fractions of the centre distance, and the x of a corner is its position along the line
        // of centres.
        KPL::CTransformMatrix<double> q(d.x, d.y, -d.y, d.x, c0.x, c0.y);
        if (!q.invert()) return true;
        const double a = length(q.transformVector(CPoint(r0, 0))), b = length(q.transformVector(CPoint(r1, 0)));
        double minS = 0, maxS = 0;
        for (int i = 0; i < 4; ++i) {
            const double s = q.transform(corners[i]).x;
            if (i == 0 || s < minS) minS = s;
            if (i == 0 || s > maxS) maxS = s;
        }
        // p0 and p1 are the x positions of the tangent points on the start and end circles. A rear
        // arc lies wholly at or behind them, so circles whose tangent points are still short of
        // minS can be skipped. The upper limit is the circle whose rearmost point reaches maxS.
        // With both radii 0.1 and a box from 0.3 to 0.7, the range is 0.3 to 0.8.
        const double p0 = (a - b) * a, p1 = (a - b) * b + 1;
        if (minS > p0 && p1 >= minS && p0 != p1) smin = (minS - p0) / (p1 - p0);
        if (1 + a - b != 0) smax = (maxS + a) / (1 + a - b);
    }
    if (smin < 1e-5) smin = 0;
    if (smax > 0.99999) smax = 1;
    // A crossed pair gives no usable range, so the whole family is drawn and clipping does the
    // rest.
    if (smin > smax) smin = 0, smax = 1;
    range[0] = smin;
    range[1] = smax;
    return true;
}

// Cuts a ring until its colour can be interpolated between its two edges, then covers it with arc
// strips. Cuts come first at discontinuities of the function, then by halving while the colours
// are not linear and the ring spans more than step. Centre and radius both change linearly, so
// each cut circle is itself a member of the family.
void CType3ShadeHandler::addRings(const CCircle& a0, const CCircle& b0, float ta0, float tb0, const CCircleFrame& frame,
                                  bool rearOnly, double step) {
    struct CRing {
        CCircle a, b;
        float ta, tb;
        bool split;  // past the discontinuity test
    };
    auto between = [](const CCircle& a, const CCircle& b, double l) {
        return CCircle{a.centre + l * (b.centre - a.centre), a.r + l * (b.r - a.r)};
    };
    const CPoint& U = frame.U;
    const CPoint& V = frame.V;
    std::vector<CRing> pending{{a0, b0, ta0, tb0, false}};
    while (!pending.empty()) {
        const CRing ring = pending.back();
        pending.pop_back();
        const float ta = ring.ta, tb = ring.tb;
        if (!ring.split && ta != tb) {
            const float lo = std::min(ta, tb), hi = std::max(ta, tb);
            const float d = m_discontinuities.nextDiscontinuity(lo, hi);
            if (d != hi) {
                // Works for a falling domain too, as both differences then change sign. From 0 to
                // 1 with a jump at 0.25 the cut lies a quarter of the way from a to b.
                const double l = double(float((d - ta) / (tb - ta)));
                const CCircle m = between(ring.a, ring.b, l);
                // The far part is pushed first so that the near part is popped first. This keeps
                // the triangles in order from start to end, which matters where rings overlap.
                pending.push_back({m, ring.b, d, tb, false});
                pending.push_back({ring.a, m, ta, d, false});
                continue;
            }
        }
        if (double(std::fabs(tb - ta)) > step && !m_colours.isLinear(ta, tb)) {
            const float mid = ta + (tb - ta) * 0.5f;
            // Past the precision of the parameter a ring cannot be halved.
            if (mid != ta && mid != tb) {
                const CCircle m = between(ring.a, ring.b, 0.5);
                // The halves skip the discontinuity test, as the ring they come from has already
                // passed it.
                pending.push_back({m, ring.b, mid, tb, true});
                pending.push_back({ring.a, m, ta, mid, true});
                continue;
            }
        }
        if (!rearOnly) {
            addArcStrip(ring.a, ring.b, ta, tb, U, V, V, U, kQuarter);
            addArcStrip(ring.a, ring.b, ta, tb, U, -V, -V, U, kQuarter);
            addArcStrip(ring.a, ring.b, ta, tb, V, -U, -U, V, kQuarter);
            addArcStrip(ring.a, ring.b, ta, tb, -V, -U, -U, -V, kQuarter);
        } else if (frame.H < 0) {
            const double kw = arcFactor(frame.W);
            addArcStrip(ring.a, ring.b, ta, tb, frame.T3, V, -frame.T1, U, kw);
            addArcStrip(ring.a, ring.b, ta, tb, frame.T4, -V, -frame.T2, U, kw);
            addArcStrip(ring.a, ring.b, ta, tb, V, -U, -U, V, kQuarter);
            addArcStrip(ring.a, ring.b, ta, tb, -V, -U, -U, -V, kQuarter);
        } else {
            addArcStrip(ring.a, ring.b, ta, tb, V, -U, -U, V, kQuarter);
            addArcStrip(ring.a, ring.b, ta, tb, -V, -U, -U, -V, kQuarter);
        }
    }
}

// Fills the band between the same arc on two circles. s and e are the arc ends as multiples of the
// radius, sc and ec the tangent directions at them, pointing into the arc, and kappa the Bezier
// factor for its angle.
void CType3ShadeHandler::addArcStrip(const CCircle& a, const CCircle& b, float ta, float tb, const CPoint& s,
                                     const CPoint& e, const CPoint& sc, const CPoint& ec, double kappa) {
    auto polyline = [&](const CCircle& c, KPL::DOMPointVector& out) {
        const CPoint p0 = c.centre + c.r * s, p3 = c.centre + c.r * e;
        const CPoint p1 = p0 + (c.r * kappa) * sc, p2 = p3 + (c.r * kappa) * ec;
        out.clear();
        KPL::flattenCubicToPoints(p0, p1, p2, p3, out);
        // Repeated points make no segment.
        size_t kept = 0;
        // A circle of radius 0 collapses to one point here, and the strip below becomes a fan
        // around it.
        for (size_t i = 0; i < out.size(); ++i)
            if (kept == 0 || out[i].x != out[kept - 1].x || out[i].y != out[kept - 1].y) out[kept++] = out[i];
        out.resize(uint32_t(kept));
    };
    KPL::DOMPointVector pa, pb;
    polyline(a, pa);
    polyline(b, pb);
    const uint32_t n = components();
    float ca[32], cb[32];
    m_colours.getColour(ta, ca);
    m_colours.getColour(tb, cb);
    const int64_t ma = int64_t(pa.size()) - 1, mb = int64_t(pb.size()) - 1;
    if (ma < 0 || mb < 0) return;
    int64_t ia = ma, ib = mb;
    const KPL::CTransformMatrix<double> identity;
    while (ia > 0 || ib > 0) {
        bool advanceA;
        if (ia == 0)
            advanceA = false;
        else if (ib == 0)
            advanceA = true;
        else
            advanceA = double(ia) / double(ma) > double(ib) / double(mb);
        if (advanceA) {
            addShadeTriangle(m_vertices, pa[uint32_t(ma - ia)], ca, pa[uint32_t(ma - ia + 1)], ca, pb[uint32_t(mb - ib)],
                             cb, n, m_bounds, identity);
            --ia;
        } else {
            addShadeTriangle(m_vertices, pb[uint32_t(mb - ib)], cb, pb[uint32_t(mb - ib + 1)], cb, pa[uint32_t(ma - ia)],
                             ca, n, m_bounds, identity);
            --ib;
        }
    }
}

// --- Extensions -----------------------------------------------------------------------------

void CType3ShadeHandler::addExtension(const CCircle& circle, double k, const CCircleFrame* frame, int e, bool overlap,
                                      float t) {
    if (!frame || (e != -1 && e != 1)) badArguments();
    float colour[32];
    m_colours.getColour(t, colour);
    KPL::shared_ptr<KPL::IDOMPathGeometryBuilder> path = KPL::IDOMPathGeometryBuilder::create(m_factory);
    if (!path) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    const KPL::RectTmpl<double>& b = m_bounds;
    int32_t fillRule = 0;
    CPoint c = circle.centre;
    double r = circle.r;
    if (frame->W == 0) {
        if (e * frame->H > 0 && frame->touching) {
            // The half-plane beyond the tangent at the common point, past
            // the bounds on every side.
            const CPoint P = c - (frame->H * r) * frame->U;
            const double lv = length(frame->V), lu = length(frame->U);
            if (!(lv > 0) || !(lu > 0)) return;
            const CPoint centre(b.x + b.width / 2, b.y + b.height / 2);
            // Longer than any distance from P to a point of the bounds, so the far edges of the
            // rectangle stay outside them.
            const double L = 2 * (b.width + b.height + length(centre - P)) + 16;
            const CPoint along = (L / lv) * frame->V, inward = (L * frame->H / lu) * frame->U;
            path->moveTo(P - along, true);
            path->lineTo(P + along, true, true);
            path->lineTo(P + along + inward, true, true);
            path->lineTo(P - along + inward, true, true);
            path->closeFigure(true);
            fillRule = 1;
        } else if (e * frame->H > 0) {
            path->moveTo(CPoint(b.x - 1, b.y - 1), true);
            path->lineTo(CPoint(b.x - 1, b.bottom() + 1), true, true);
            path->lineTo(CPoint(b.right() + 1, b.bottom() + 1), true, true);
            path->lineTo(CPoint(b.right() + 1, b.y - 1), true, true);
            path->closeFigure(true);
        }
        addQuarterArc(true, c, r * frame->U, r * frame->V, path.get());
        addQuarterArc(false, c, r * frame->V, -r * frame->U, path.get());
        addQuarterArc(false, c, -r * frame->U, -r * frame->V, path.get());
        addQuarterArc(false, c, -r * frame->V, r * frame->U, path.get());
        path->closeFigure(true);
    } else {
        CCircleFrame f = *frame;
        // Reverses the direction of the cap, so it runs over the front of the start circle and the
        // region takes in the whole disc. T3 and T4 need no change, because H and U both change
        // sign and their product stays the same.
        if (overlap) {
            f.U = -f.U;
            f.T1 = -f.T1;
            f.T2 = -f.T2;
            f.H = -f.H;
        }
        if (f.H > 0 && std::fabs(1 - f.H) > 1e-5) {
            // Slides to a neighbouring circle of the family so that the cap overlaps the rings by
            // one device pixel and no gap shows. With k = 2, H = 0.5 and e = 1, w is 1: the centre
            // moves back 1 unit, the radius loses 0.5, and the rear point moves 0.5 units, or 1
            // pixel. The inner test keeps the radius positive.
            const double w = e / (k * (1 - f.H));
            if (r > w * frame->H) {
                r -= w * frame->H;
                c = c - w * frame->U;
            }
        }
        addCapArc(true, c, r, &f, path.get());
        const CPoint& U = frame->U;
        const CPoint& V = frame->V;
        const double h = frame->H;
        bool done = false;
        if (e * h < -1e-5) {
            // Shrinking circles end where the radius reaches 0. With r = 1 and h = 0.5 that is 2
            // units behind the centre. If the point is near or inside the bounds, it closes the
            // outline directly.
            const CPoint tip = c - (r / h) * U;
            if (b.x - 4 < tip.x && tip.x < b.right() + 4 && b.y - 4 < tip.y && tip.y < b.bottom() + 4) {
                path->lineTo(tip, true, true);
                path->closeFigure(true);
                done = true;
            }
        }
        if (!done) {
            // The cross product of V and U divides the corner distances below; near 0 the circle
            // is flattened to a line and has no usable outline.
            const double ex = V.x * U.y - V.y * U.x;
            if (ex >= -1e-5 && ex <= 1e-5)
                internal("Internal Error: invalid arc encountered in Type 3 shading pattern decomposition");
            double far = 0;
            const CPoint corners[4] = {{b.x - 4, b.y - 4}, {b.right() + 4, b.y - 4}, {b.x - 4, b.bottom() + 4},
                                       {b.right() + 4, b.bottom() + 4}};
            for (const CPoint& corner : corners) {
                // Solves corner = c + tc * U + v * V for tc. The largest value in direction e
                // shows how far the region must reach to pass every corner of the widened bounds.
                const double tc = ((c.x - corner.x) * V.y - (c.y - corner.y) * V.x) / ex;
                if (e * tc > e * far) far = tc;
            }
            // Past the tip the two tangents would cross and turn the outline over.
            if (e * h < -1e-5 && e * far > e * (-r / h)) far = -r / h;
            const CPoint p = c + far * U;
            // Half the distance between the two tangents at far, measured along V. With r = 1, h =
            // 0.6, W = 0.8 and far = 5 it is (3 + 1) / 0.8 = 5.
            const double half = (h * far + r) / frame->W;
            path->lineTo(p - half * V, true, true);
            path->lineTo(p + half * V, true, true);
            path->closeFigure(true);
            fillRule = 1;
        }
    }
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry, flat;
    path->createGeometry(geometry, m_factory, fillRule, false, KPL::CTransformMatrix<double>());
    if (!geometry) internal("Internal Error: Failed to create geometry");
    geometry->getFlattened(flat, m_factory, KPL::CTransformMatrix<double>(), 96.0f);
    if (!flat) flat = geometry;
    KPL::shared_ptr<KPL::IDOMShape> region;
    flat->getShape(region, m_factory, KPL::CTransformMatrix<double>(), 96.0f);
    if (!region) internal("Internal Error: Failed to scan convert shape");
    addShapeTriangles(region, colour);
}

// Adds the arc from T3 to T4 that passes through -U. The caller may hand in a frame with U
// reversed to get the opposite side of the circle. A radius of 0 leaves just the point, and tiny
// negative values from rounding are let through.
void CType3ShadeHandler::addCapArc(bool move, const CPoint& c, double r, const CCircleFrame* frame,
                                   KPL::IDOMPathGeometryBuilder* path) {
    if (!frame || !path) badArguments();
    if (r < -1e-5) internal("Internal Error: Radius too negative");
    const CPoint p3 = c + r * frame->T3;
    if (move)
        path->moveTo(p3, true);
    else
        path->lineTo(p3, true, true);
    if (r <= 0) return;
    const CPoint p4 = c + r * frame->T4;
    const CPoint& U = frame->U;
    const CPoint& V = frame->V;
    const double h = frame->H;
    const CPoint rear = c - r * U;
    // For growing circles each half of the cap is shorter than a quarter turn, with cosine h
    // between T3 and -U, so one curve per side is enough.
    if (h > 1e-5) {
        const double kh = arcFactor(h);
        path->cubicBezierTo(p3 - (kh * r) * frame->T1, rear + (kh * r) * V, rear, true, true);
        path->cubicBezierTo(rear - (kh * r) * V, p4 - (kh * r) * frame->T2, p4, true, true);
        return;
    }
    const double kw = arcFactor(frame->W);
    // For shrinking circles the cap exceeds a half circle. The extra piece on each side, between a
    // tangent point and V or -V, has cosine W and needs its own curve.
    if (h < -1e-5) path->cubicBezierTo(p3 - (kw * r) * frame->T1, (c + r * V) + (kw * r) * U, c + r * V, true, true);
    addQuarterArc(false, c, r * V, -r * U, path);
    addQuarterArc(false, c, -r * U, -r * V, path);
    if (h < -1e-5) path->cubicBezierTo((c - r * V) + (kw * r) * U, p4 - (kw * r) * frame->T2, p4, true, true);
}

// s and e must be the vectors from the centre to the ends of the arc, a quarter turn apart. Each
// is then also the tangent direction at the other end, so no separate tangents are passed. With
// move false the path must already stand at c + s.
void CType3ShadeHandler::addQuarterArc(bool move, const CPoint& c, const CPoint& s, const CPoint& e,
                                       KPL::IDOMPathGeometryBuilder* path) {
    const CPoint start = c + s, end = c + e;
    if (move) path->moveTo(start, true);
    path->cubicBezierTo(start + kQuarter * e, end + kQuarter * s, end, true, true);
}

void CType3ShadeHandler::addShapeTriangles(const KPL::shared_ptr<KPL::IDOMShape>& region, const float* colour) {
    if (!region || !colour) badArguments();
    if (region->isEmpty()) return;
    // intersect works in place, so a copy is cut and the caller's region stays as it was.
    KPL::shared_ptr<KPL::IDOMShape> copy = KPL::cloneAs<KPL::IDOMShape>(region, m_factory);
    copy->intersect(m_shape);
    if (copy->isEmpty()) return;
    const uint32_t n = components();
    if (n > 4) internal("Internal Error: Too many components for a shade triangle");
    int32_t rows = 0;
    const KPL::TulnShapeBand* bands = copy->getSpans(rows);
    if (rows < 2 || !bands) internal("Internal Error: Invalid shape found");
    uint64_t extra = 0;
    // Each pair of crossings gives one rectangle of 6 vertices, so a band with 4 crossings needs 4
    // * 3 = 12.
    for (int32_t i = 0; i + 1 < rows; ++i) extra += uint64_t(bands[i].n) * 3;
    m_vertices.reserve(uint32_t(std::min<uint64_t>(m_vertices.size() + extra, UINT32_MAX)));
    auto push = [&](double x, double y) {
        CVkRShadeVertex v;
        v.x = x;
        v.y = y;
        for (uint32_t i = 0; i < n; ++i) v.colour[i] = colour[i];
        m_vertices.push_back(v);
    };
    // A band reaches down to the y of the next one, so the last band only supplies the bottom
    // edge. Its crossings pair up as left and right ends of filled spans, each cut into two
    // triangles along a shared diagonal.
    for (int32_t i = 0; i + 1 < rows; ++i) {
        const double y0 = bands[i].y, y1 = bands[i + 1].y;
        for (int32_t j = 0; j + 1 < bands[i].n; j += 2) {
            const double xa = bands[i].x[j], xb = bands[i].x[j + 1];
            push(xa, y0);
            push(xb, y0);
            push(xa, y1);
            push(xb, y0);
            push(xa, y1);
            push(xb, y1);
        }
    }
}

// Builds a new handler for each call, so vertices, clip shape and colour tables do not carry over
// from one shading to the next.
void addType3Shading(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                     const KPL::shared_ptr<KPL::IDOMShape>& shape,
                     const KPL::shared_ptr<KPL::IDOMShadingPatternType3Brush>& brush, const CVkRPaintParams& paint) {
    KPL::IKPLClassFactory* factory = renderer.getFactory();
    if (!factory) badArguments();
    CType3ShadeHandler handler(factory, renderer);
    handler.shade(state, transform, shape, brush, paint);
}

}  // namespace TulnOrvo
