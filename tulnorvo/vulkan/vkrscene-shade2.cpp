// Axial shadings: bands across the axis, split where the function jumps and
// where linear interpolation between a band's edges would be visibly wrong.
#include <cmath>
#include <limits>
#include <vector>

#include "domshape.h"
#include "kplerror.h"
#include "transformstate.h"
#include "vkrcolour.h"
#include "vkrfunctions.h"
#include "vkrscene.h"
#include "vkrshade.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = "tulnorvo\\vulkan\\vkrscene-shade2";

[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }

// Quarter turns within 1e-6 are exact.
void rotation(double theta, double& c, double& s) {
    // The angle is first brought into the range from 0 to 2 pi, so one set of comparisons serves
    // negative angles too. For an axis along +y the caller passes -pi/2, which becomes 3 pi/2 and
    // gives c = 0 and s = -1.
    const double twoPi = 2 * M_PI;
    while (theta >= twoPi) theta -= twoPi;
    while (theta < 0) theta += twoPi;
    if (std::fabs(theta) < 1e-6) {
        c = 1, s = 0;
    } else if (std::fabs(theta - M_PI / 2) < 1e-6) {
        // Set by hand because std::cos(M_PI / 2) comes out near 6e-17 and not 0, which would leave
        // a trace of tilt in an upright axis.
        c = 0, s = 1;
    } else if (std::fabs(theta - M_PI) < 1e-6) {
        c = -1, s = 0;
    } else if (std::fabs(theta - 3 * M_PI / 2) < 1e-6) {
        c = 0, s = -1;
    } else {
        c = std::cos(theta), s = std::sin(theta);
    }
}

// Paints one axial shading in a unit space where the axis runs along x from 0 at the start point
// to 1 at the end point. shade() builds the matrix from that space to tile pixels, tries the
// cache, and on a miss adds the background, the extensions and then, through addBands(), the axis
// itself. All of them append to m_vertices, which goes to the scene at the end.
class CType2ShadeHandler {
public:
    CType2ShadeHandler(KPL::IKPLClassFactory* factory, CVulkanRenderer& renderer)
        : m_factory(factory), m_renderer(renderer) {}

    void shade(CVkRBuildSceneState& state, const CTransformState& transform, KPL::shared_ptr<KPL::IDOMShape> shape,
               const KPL::shared_ptr<KPL::IDOMShadingPatternType2Brush>& brush, const CVkRPaintParams& paint);
    // Reads m_bounds, m_matrix, m_discontinuities and m_colours, so it can only run once shade()
    // has set these up.
    void addBands(const KPL::RectTmpl<double>& band, float ta, float tb, double step);

private:
    KPL::IKPLClassFactory* m_factory;
    CVulkanRenderer& m_renderer;
    KPL::shared_ptr<CVkRScene> m_scene;
    CVkRShadeVertices m_vertices;
    // Holds tile pixels for a moment in shade() and unit space from then on.
    KPL::RectTmpl<double> m_bounds;
    KPL::CTransformMatrix<double> m_matrix;
    CFunctionDiscontinuities m_discontinuities;
    CFunctionColours m_colours;
};

void CType2ShadeHandler::shade(CVkRBuildSceneState& state, const CTransformState& transform,
                               KPL::shared_ptr<KPL::IDOMShape> shape,
                               const KPL::shared_ptr<KPL::IDOMShadingPatternType2Brush>& brush,
                               const CVkRPaintParams& paint) {
    if (!brush || !state.scene || !shape) badArguments();
    if (shape->isEmpty()) return;
    m_scene = state.scene;
    // Kept because shape may be replaced by the clipped one below, while the cache key is hashed
    // from the shape as it was passed.
    const KPL::shared_ptr<KPL::IDOMShape> passedShape = shape;
    const CTransformState brushState = CTransformState::enterBrush(transform, brush, eBrushUsageFill);
    // Shading space to the tile's pixels.
    KPL::CTransformMatrix<double> toTile = brushState.transform;
    toTile.postMultiply(KPL::CTransformMatrix<double>(1, 0, 0, 1, -state.originX, -state.originY));

    KPL::CDOMBrushBox box;
    if (brush->getBBox(box)) {
        const KPL::RectTmpl<double> r(std::min(box.left, box.right), std::min(box.top, box.bottom),
                                      std::fabs(box.right - box.left), std::fabs(box.bottom - box.top));
        KPL::shared_ptr<KPL::IDOMPathGeometry> geometry =
            KPL::IDOMPathGeometry::createFromRect(m_factory, r, true, KPL::CTransformMatrix<double>());
        KPL::shared_ptr<KPL::IDOMShape> clipped;
        geometry->getShape(clipped, m_factory, brushState.transform, 96.0f);
        if (!clipped) throwVornInternalError("Internal Error: Failed to scan convert shape", kPlace);
        // The shift has to come before the intersection, since shape is in tile pixels and the
        // converted box is not yet.
        clipped->offset(-state.originX, -state.originY);
        clipped->intersect(shape);
        if (clipped->isEmpty()) return;
        shape = clipped;
    }

    const KPL::PointTmpl<double> s = brush->getStartPoint(), e = brush->getEndPoint();
    // Without a length the axis has no direction and the scale 1 / length below would divide by
    // zero. Nothing is painted, the background included.
    if (s.x == e.x && s.y == e.y) return;
    double c = 1, sn = 0;
    // Turning by the negative of the axis angle lays the axis along +x.
    rotation(-std::atan2(e.y - s.y, e.x - s.x), c, sn);
    KPL::CTransformMatrix<double> m(1, 0, 0, 1, -s.x, -s.y);
    m.postMultiply(KPL::CTransformMatrix<double>(c, sn, -sn, c, 0, 0));
    // With start (2, 1) and end (2, 5) the end point moves to (0, 4) and turns to (4, 0), so the
    // length is 4 and the scale of 1/4 puts it at x = 1.
    const double length = m.transform(e).x;
    m.postMultiply(KPL::CTransformMatrix<double>(1 / length, 0, 0, 1 / length, 0, 0));
    // m led from shading space to unit space. Inverted and followed by toTile it leads from unit
    // space to tile pixels, the direction the vertices need.
    if (!m.invert()) return;
    m_matrix = m;
    m_matrix.postMultiply(toTile);
    KPL::CTransformMatrix<double> inverse = m_matrix;
    if (!inverse.invert()) return;
    m_bounds = shape->getBounds();
    // An x of -0.5 now means that the shape starts half an axis length before the start point.
    inverse.transformRect(m_bounds);

    KPL::shared_ptr<KPL::IDOMFunction> function = brush->getFunction();
    float t0 = 0.0f, t1 = 1.0f;
    brush->getDomain(t0, t1);
    m_discontinuities.init(function, 0);

    KPL::shared_ptr<CVkRColourScenario> scenario =
        m_renderer.getColourScenario(brush->getColorSpace(), state, brushState, paint.overprint != 0, false, false);
    float mask[4];
    bool hasZero = false;
    if (!shadeOverprintMask(*scenario, mask, hasZero)) return;
    const float opacity = brush->getOpacity() * paint.opacity;
    // Opacity and the overprint mask are not arguments of the hash; they are passed afresh with
    // the cached vertices on a hit.
    const uint64_t key =
        hashShade(brush, passedShape, transform.transform, scenario, paint.blendMode, state.originX, state.originY);
    KPL::shared_ptr<CVkRCachedShade> cached;
    // The lookup stands before the colour setup, so a hit does without evaluating the function. It
    // takes its shape, vertices and scratch flag from the cache.
    if (findCachedShade(m_renderer, key, cached)) {
        addShadeToScene(m_factory, m_renderer, state, cached->shape, cached->vertices, opacity, paint.blendMode,
                        paint.alphaIsShape != 0, hasZero, mask, cached->needsScratchUpdate, key);
        return;
    }
    m_colours.setup(m_factory, function, scenario);
    m_vertices.clear();
    m_vertices.reserve(256);

    // The count must not pass 4, the size of the background's colour array.
    const uint32_t n = state.scene->getColorSpace()->getNumComponents();
    if (n > 4)
        throwVornInternalError("Internal Error: Unexpected number of components for scene color space", kPlace);
    KPL::shared_ptr<KPL::IDOMColor> background = brush->getBackground();
    if (background) {
        KPL::shared_ptr<KPL::IDOMColor> converted = scenario->getOutputColour(background);
        float colour[4] = {};
        for (uint32_t i = 0; i < n; ++i) colour[i] = converted->getComponent(i);
        // The bounds are already in unit space, so the background goes through m_matrix like the
        // bands.
        addShadeRectangle(m_vertices, m_bounds, colour, colour, n, m_bounds, m_matrix);
    }
    bool before = false, after = false;
    brush->getExtend(before, after);
    float colour[32];
    // The part before the start point takes the colour at t0. Bounds starting at -0.25 give a
    // rectangle from there to 0, of width 0.25.
    if (before && m_bounds.x < 0) {
        m_colours.getColour(t0, colour);
        addShadeRectangle(m_vertices, KPL::RectTmpl<double>(m_bounds.x, m_bounds.y, -m_bounds.x, m_bounds.height),
                          colour, colour, n, m_bounds, m_matrix);
    }
    // The part past the end point takes the colour at t1: a right edge at 1.5 gives a rectangle of
    // width 0.5 from x = 1.
    if (after && m_bounds.right() > 1) {
        m_colours.getColour(t1, colour);
        addShadeRectangle(m_vertices, KPL::RectTmpl<double>(1, m_bounds.y, m_bounds.right() - 1, m_bounds.height),
                          colour, colour, n, m_bounds, m_matrix);
    }
    // The length of the axis in pixels, rounded: the unit step along x maps to (xx, xy).
    const uint32_t steps = uint32_t(int64_t(std::hypot(m_matrix.xx, m_matrix.xy) + 0.5));
    const float range = std::fabs(t1 - t0);
    // The change of the parameter over one pixel: a range of 1 over 200 pixels gives 0.005. For an
    // axis that rounds to 0 pixels the step is infinite or NaN, so no band compares greater and
    // none is halved.
    const double step = steps ? double(range / float(steps))
                              : (range == 0.0f ? std::numeric_limits<double>::quiet_NaN()
                                               : std::numeric_limits<double>::infinity());
    addBands(KPL::RectTmpl<double>(0, m_bounds.y, 1, m_bounds.height), t0, t1, step);

    if (m_vertices.empty()) return;
    // The shape is not fully covered when there is no background and it reaches past an end that
    // is not extended, such as bounds from -0.1 with before false.
    const bool scratch =
        !background && !((before || m_bounds.x >= 0) && (after || m_bounds.right() <= 1));
    addShadeToScene(m_factory, m_renderer, state, shape, m_vertices, opacity, paint.blendMode,
                    paint.alphaIsShape != 0, hasZero, mask, scratch, key);
}

// Cuts a band at jumps first and only then asks whether the rest is linear, so isLinear() sees
// stretches in which no jump was found. ta0 may be greater than tb0.
void CType2ShadeHandler::addBands(const KPL::RectTmpl<double>& whole, float ta0, float tb0, double step) {
    struct CBand {
        KPL::RectTmpl<double> rect;
        float ta, tb;
    };
    // Left parts before right parts; a stack keeps the walk off the call stack.
    std::vector<CBand> pending{{whole, ta0, tb0}};
    float left[32], right[32];
    const uint32_t n = m_colours.getNumComponents();
    while (!pending.empty()) {
        const CBand b = pending.back();
        pending.pop_back();
        // Bands wholly outside the bounds add nothing, nor do their parts.
        if (b.rect.x > m_bounds.right() || b.rect.x + b.rect.width < m_bounds.x) continue;
        const float ta = b.ta, tb = b.tb;
        if (ta != tb) {
            const float lo = std::min(ta, tb), hi = std::max(ta, tb);
            // The search wants ordered limits, and a result equal to hi counts as no jump.
            const float d = m_discontinuities.nextDiscontinuity(lo, hi);
            if (d != hi) {
                // Measured from ta towards tb, so it also holds for a falling parameter: from 1 to
                // 0 with a jump at 0.25, l = -0.75 / -1 = 0.75 and the left part gets three
                // quarters of the width.
                const double l = double(float((d - ta) / (tb - ta)));
                const KPL::RectTmpl<double>& r = b.rect;
                // The right part goes on the stack first so that the left one is taken off first.
                pending.push_back({{r.x + r.width * l, r.y, r.width * (1 - l), r.height}, d, tb});
                pending.push_back({{r.x, r.y, r.width * l, r.height}, ta, d});
                continue;
            }
        }
        // With a step of 0.005 a curved range of 1 is halved at most eight times: 1/128 is still
        // above the step, 1/256 is below it.
        if (double(std::fabs(tb - ta)) > step && !m_colours.isLinear(ta, tb)) {
            const float mid = ta + (tb - ta) * 0.5f;
            // Past the precision of the parameter a band cannot be halved.
            if (mid != ta && mid != tb) {
                const KPL::RectTmpl<double>& r = b.rect;
                pending.push_back({{r.x + r.width * 0.5, r.y, r.width * 0.5, r.height}, mid, tb});
                pending.push_back({{r.x, r.y, r.width * 0.5, r.height}, ta, mid});
                continue;
            }
        }
        // Neighbouring bands evaluate the same parameter at their common edge. A band whose ta and
        // tb are equal comes out in one flat colour.
        m_colours.getColour(ta, left);
        m_colours.getColour(tb, right);
        addShadeRectangle(m_vertices, b.rect, left, right, n, m_bounds, m_matrix);
    }
}

}  // namespace

// The handler lives for this call only, and a renderer without a factory is rejected before it is
// built.
void addType2Shading(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                     const KPL::shared_ptr<KPL::IDOMShape>& shape,
                     const KPL::shared_ptr<KPL::IDOMShadingPatternType2Brush>& brush, const CVkRPaintParams& paint) {
    KPL::IKPLClassFactory* factory = renderer.getFactory();
    if (!factory) badArguments();
    CType2ShadeHandler handler(factory, renderer);
    handler.shade(state, transform, shape, brush, paint);
}

}  // namespace TulnOrvo
