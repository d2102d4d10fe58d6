// Function-based shadings: the domain cut into rectangles at the function's
// jumps, each rectangle into two triangles, and triangles halved until the
// colour is linear enough across them or they are about a device pixel.
#include <cmath>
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

constexpr const char* kPlace = "tulnorvo\\vulkan\\vkrscene-shade1";
constexpr double kThird = 0.3333333333333333;
// Bounds the recursion in addTriangle(): a triangle at this depth is drawn as it is, whatever its
// size or colour error.
constexpr uint32_t kMaxDepth = 32;
// What the longest edge of a triangle grows by, in device pixels: the
// rasteriser snaps vertices to 1/256 pixel, which swallows a smaller growth
// and leaves the cracks of T-junctions open at pixel centres.
constexpr double kGrowth = 0.2;

// The default argument is evaluated where the function is called, so the reported line is that of
// the failing check and not this one.
[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void general(const char* text, int line = __builtin_LINE()) {
    KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, line, text);
}

using CPoint = KPL::PointTmpl<double>;
using CRect = KPL::RectTmpl<double>;

// Touching rectangles meet.
bool meets(const CRect& a, const CRect& b) {
    // Equality counts, so a rectangle of zero width or height, as a flat domain gives, still meets
    // the bounds it lies in. A NaN coordinate makes the test false and the piece is dropped.
    return a.x <= b.x + b.width && b.x <= a.x + a.width && a.y <= b.y + b.height && b.y <= a.y + a.height;
}

CRect boxOf(const CPoint& a, const CPoint& b, const CPoint& c) {
    const double x0 = std::min({a.x, b.x, c.x}), y0 = std::min({a.y, b.y, c.y});
    return CRect(x0, y0, std::max({a.x, b.x, c.x}) - x0, std::max({a.y, b.y, c.y}) - y0);
}

// The function's two inputs at one point, kept as floats while the matching positions are doubles.
struct CParams {
    float v[2];
};

// Paints one function-based shading. shade() sets up the matrices, the jump finders and the colour
// source, then subdivideDomain() works through a stack of domain rectangles. splitRectangle() cuts
// them at jumps, first along input 0 and then along input 1, and hands what is left to
// addTriangle(), which recurses until it appends to m_vertices. At the end shade() passes that
// list to the scene. The helpers read m_shading, m_bounds, m_device and m_colours without checks,
// so shade() has to fill these first.
class CType1ShadeHandler {
public:
    // Both are borrowed: the handler keeps a bare pointer and a reference, so the factory and the
    // renderer must outlive it.
    CType1ShadeHandler(KPL::IKPLClassFactory* factory, CVulkanRenderer& renderer)
        : m_factory(factory), m_renderer(renderer) {}

    void shade(CVkRBuildSceneState& state, const CTransformState& transform, KPL::shared_ptr<KPL::IDOMShape> shape,
               const KPL::shared_ptr<KPL::IDOMShadingPatternType1Brush>& brush, const CVkRPaintParams& paint);

private:
    // A rectangle of the domain with the inputs at its edges: low belongs to rect.x and rect.y,
    // high to the opposite edges. Both are cut together so that they stay in step. dimension is
    // the input now searched for jumps, 0 or 1.
    struct CWork {
        CRect rect;
        CParams low, high;
        int32_t dimension;
    };
    void subdivideDomain(const CRect& rect, const float domain[4], const double steps[2]);
    void splitRectangle(std::vector<CWork>& stack, const CWork& work, const double steps[2]);
    void addTriangle(const CPoint* p, const CParams* t, const float (*c)[32], const double steps[2], uint32_t depth);
    void growTriangle(CPoint* q) const;

    KPL::IKPLClassFactory* m_factory;
    CVulkanRenderer& m_renderer;
    KPL::shared_ptr<CVkRScene> m_scene;
    CVkRShadeVertices m_vertices;
    KPL::CTransformMatrix<double> m_shading;  // domain to brush space
    // Starts out empty. shade() first stores the shape's bounds in tile pixels and converts them
    // later, so the unit depends on how far shade() has run.
    CRect m_bounds{0, 0, -1, -1};             // brush space once set up
    KPL::CTransformMatrix<double> m_device;   // brush space to tile pixels
    CFunctionDiscontinuities m_discontinuities[2];
    CFunctionColours m_colours;
};

void CType1ShadeHandler::shade(CVkRBuildSceneState& state, const CTransformState& transform,
                               KPL::shared_ptr<KPL::IDOMShape> shape,
                               const KPL::shared_ptr<KPL::IDOMShadingPatternType1Brush>& brush,
                               const CVkRPaintParams& paint) {
    if (!brush || !state.scene || !shape) badArguments();
    if (shape->isEmpty()) return;
    const CTransformState brushState = CTransformState::enterBrush(transform, brush, eBrushUsageFill);
    KPL::CTransformMatrix<double> toTile = brushState.transform;
    // The shift by the tile's origin comes after the brush transform: with an origin of (256, 0),
    // device pixel (300, 10) becomes (44, 10).
    toTile.postMultiply(KPL::CTransformMatrix<double>(1, 0, 0, 1, -state.originX, -state.originY));

    KPL::CDOMBrushBox box;
    if (brush->getBBox(box)) {
        // The box may come with its edges swapped: left 10 and right 4 give x 4 and width 6.
        const CRect r(std::min(box.left, box.right), std::min(box.top, box.bottom), std::fabs(box.right - box.left),
                      std::fabs(box.bottom - box.top));
        KPL::shared_ptr<KPL::IDOMPathGeometry> geometry =
            KPL::IDOMPathGeometry::createFromRect(m_factory, r, true, KPL::CTransformMatrix<double>());
        KPL::shared_ptr<KPL::IDOMShape> clipped;
        geometry->getShape(clipped, m_factory, brushState.transform, 96.0f);
        if (!clipped) throwVornInternalError("Internal Error: Failed to scan convert shape", kPlace);
        // The box was scan converted without the tile's origin, so it has to be shifted into tile
        // pixels before it is intersected with shape, which is already in them.
        clipped->offset(-state.originX, -state.originY);
        clipped->intersect(shape);
        if (clipped->isEmpty()) return;
        shape = clipped;
    }
    m_scene = state.scene;
    m_shading = brush->getMatrix();

    const float* domain = brush->getDomain();
    const float x0 = domain[0], x1 = domain[1], y0 = domain[2], y1 = domain[3];
    // NaN bounds are as bad as reversed ones.
    if (!(x0 <= x1) || !(y0 <= y1)) general("Internal error: Invalid Type 1 shading domain");
    // Only a domain that is a single point ends here. With one side of zero length, such as 0 to 1
    // by 0.5 to 0.5, the work goes on with a flat rectangle.
    if (x0 == x1 && y0 == y1) return;
    m_bounds = shape->getBounds();

    KPL::shared_ptr<KPL::IDOMFunction> function = brush->getFunction();
    m_discontinuities[0].init(function, 0);
    m_discontinuities[1].init(function, 1);

    KPL::shared_ptr<CVkRColourScenario> scenario =
        m_renderer.getColourScenario(brush->getColorSpace(), state, brushState, paint.overprint != 0, false, false);
    float mask[4];
    bool hasZero = false;
    // A false result ends the shading with nothing added to the scene.
    if (!shadeOverprintMask(*scenario, mask, hasZero)) return;
    m_colours.setup(m_factory, function, scenario);
    m_vertices.clear();
    m_vertices.reserve(256);

    KPL::shared_ptr<KPL::IDOMColorSpace> sceneSpace = state.scene->getColorSpace();
    if (!sceneSpace) general("Internal error: Scene has no color space");
    const uint32_t n = sceneSpace->getNumComponents();
    // The background colour is gathered in an array of four, so a wider scene space has to stop
    // before the copy loop.
    if (n > 4) general("Internal Error: Unexpected number of components for scene color space");
    KPL::shared_ptr<KPL::IDOMColor> background = brush->getBackground();
    if (background) {
        KPL::shared_ptr<KPL::IDOMColor> converted = scenario->getOutputColour(background);
        float colour[4] = {};
        for (uint32_t i = 0; i < n; ++i) colour[i] = converted->getComponent(uint8_t(i));
        // m_bounds is still in tile pixels here, hence the identity matrix; once the bounds are
        // converted this call would need m_device. The background goes in first so that the
        // triangles follow it in the vertex list.
        addShadeRectangle(m_vertices, m_bounds, colour, colour, n, m_bounds, KPL::CTransformMatrix<double>());
    }

    const CRect whole(x0, y0, double(x1) - x0, double(y1) - y0);
    CRect mapped = whole;
    // mapped has two uses: its sides give the step sizes, and its extent is compared with m_bounds
    // at the end to see whether the domain covers the shape.
    m_shading.transformRect(mapped);
    // About one device pixel of brush space along each side of the domain.
    const uint32_t nx = uint32_t(int64_t(std::hypot(toTile.xx * mapped.width, toTile.xy * mapped.width) + 0.5));
    const uint32_t ny = uint32_t(int64_t(std::hypot(toTile.yx * mapped.height, toTile.yy * mapped.height) + 0.5));
    // Brush units per device pixel. A mapped width of 50 under a scale of 2 covers 100 pixels, so
    // the step is 50 / 100 = 0.5. A side that rounds to 0 pixels gives infinity, or NaN if its
    // length is 0, and then no finite size reaches the step on that axis.
    const double steps[2] = {std::fabs(mapped.width) / nx, std::fabs(mapped.height) / ny};

    m_device = toTile;
    KPL::CTransformMatrix<double> inverse = toTile;
    // A transform that cannot be inverted ends the shading here, and a background already in
    // m_vertices is not drawn either.
    if (!inverse.invert()) return;
    // From here on the bounds are in brush space, where splitRectangle() and addTriangle() compare
    // them with mapped pieces.
    inverse.transformRect(m_bounds);
    const float range[4] = {x0, x1, y0, y1};
    subdivideDomain(whole, range, steps);

    if (m_vertices.empty()) return;
    // The triangles cover the mapped domain: a scratch update only where the
    // shape reaches past it.
    const bool scratch = !background && !(m_bounds.x >= mapped.x && m_bounds.y >= mapped.y &&
                                          m_bounds.x + m_bounds.width <= mapped.x + mapped.width &&
                                          m_bounds.y + m_bounds.height <= mapped.y + mapped.height);
    // The last argument is 0 where the axial shading passes its cache key: this shading looks
    // nothing up and builds its triangles on each call.
    addShadeToScene(m_factory, m_renderer, state, shape, m_vertices, brush->getOpacity() * paint.opacity,
                    paint.blendMode, paint.alphaIsShape != 0, hasZero, mask, scratch, 0);
}

// Seeds the work with the whole domain at input 0 and runs until the stack is empty. A call to
// splitRectangle() adds either two smaller pieces or none.
void CType1ShadeHandler::subdivideDomain(const CRect& rect, const float domain[4], const double steps[2]) {
    std::vector<CWork> stack;
    splitRectangle(stack, {rect, {{domain[0], domain[2]}}, {{domain[1], domain[3]}}, 0}, steps);
    while (!stack.empty()) {
        // A copy, because pop_back() destroys the element and the pushes in splitRectangle() may
        // move the vector's storage.
        const CWork w = stack.back();
        stack.pop_back();
        splitRectangle(stack, w, steps);
    }
}

// Drops a piece that misses the bounds, replaces it by two parts at a jump, or draws it as two
// triangles once neither input has a jump to cut at. The parts keep the current dimension, so each
// is searched again along the same input.
void CType1ShadeHandler::splitRectangle(std::vector<CWork>& stack, const CWork& work, const double steps[2]) {
    CWork w = work;
    for (;;) {
        const int32_t d = w.dimension;
        if (d < 0 || d > 1) badArguments();
        CRect mapped = w.rect;
        m_shading.transformRect(mapped);
        if (!meets(mapped, m_bounds)) return;
        const float lo = w.low.v[d], hi = w.high.v[d];
        // The first test keeps the divisions by hi - lo below from dividing by zero. The others
        // leave a piece uncut when it is under about a pixel in either direction.
        if (lo != hi && mapped.width >= steps[0] && mapped.height >= steps[1]) {
            const float a = std::min(lo, hi), b = std::max(lo, hi);
            // Jumps closer together than a device pixel cannot show apart:
            // the cut goes to the first one at least a step from the low edge,
            // so that no strip is narrower than a pixel.
            const double extent = d == 0 ? mapped.width : mapped.height;
            float s = m_discontinuities[d].nextDiscontinuity(a, b);
            // With inputs 0 to 1 over an extent of 10 and a step of 1, jumps at 0.05 and 0.3 lie
            // 0.5 and 3 from the low edge: the first is passed over and the cut goes to 0.3. If s
            // reaches b there is no cut.
            while (s < b && double(s - lo) / double(hi - lo) * extent < steps[d]) {
                const float next = m_discontinuities[d].nextDiscontinuity(s, b);
                // Without progress the loop would not end, so the cut stays at the current s.
                if (!(next > s)) break;
                s = next;
            }
            if (s < b) {
                // Inputs 0 to 2 with a jump at 0.5 give f = 0.25, so a width of 8 becomes 2 and 6.
                const float f = (s - lo) / (hi - lo);
                CWork first = w, second = w;
                // Both parts take s itself as their common limit, so their shared edge has one
                // input value.
                first.high.v[d] = s;
                second.low.v[d] = s;
                if (d == 0) {
                    first.rect.width = f * w.rect.width;
                    second.rect.x = w.rect.x + first.rect.width;
                    second.rect.width = w.rect.width - first.rect.width;
                } else {
                    first.rect.height = f * w.rect.height;
                    second.rect.y = w.rect.y + first.rect.height;
                    second.rect.height = w.rect.height - first.rect.height;
                }
                stack.push_back(first);
                stack.push_back(second);
                return;
            }
        }
        if (d == 0) {
            // Input 0 is done. The loop repeats the search along input 1, and pieces cut there do
            // not return to input 0.
            w.dimension = 1;
            continue;
        }
        const CRect& r = w.rect;
        const CParams lo2 = w.low, hi2 = w.high;
        const CPoint a(r.x, r.y), b(r.x + r.width, r.y), c(r.x, r.y + r.height), e(r.x + r.width, r.y + r.height);
        const CParams ta{{lo2.v[0], lo2.v[1]}}, tb{{hi2.v[0], lo2.v[1]}}, tc{{lo2.v[0], hi2.v[1]}},
            te{{hi2.v[0], hi2.v[1]}};
        float ca[32], cb[32], cc[32], ce[32];
        // The four corners are sampled once and shared: b and c are the ends of the diagonal and
        // belong to both triangles.
        m_colours.getColour2(ta.v[0], ta.v[1], ca);
        m_colours.getColour2(tb.v[0], tb.v[1], cb);
        m_colours.getColour2(tc.v[0], tc.v[1], cc);
        m_colours.getColour2(te.v[0], te.v[1], ce);
        {
            const CPoint p[3] = {a, b, c};
            const CParams t[3] = {ta, tb, tc};
            float col[3][32];
            std::copy(ca, ca + 32, col[0]);
            std::copy(cb, cb + 32, col[1]);
            std::copy(cc, cc + 32, col[2]);
            addTriangle(p, t, col, steps, 0);
        }
        {
            const CPoint p[3] = {b, e, c};
            const CParams t[3] = {tb, te, tc};
            float col[3][32];
            std::copy(cb, cb + 32, col[0]);
            std::copy(ce, ce + 32, col[1]);
            std::copy(cc, cc + 32, col[2]);
            addTriangle(p, t, col, steps, 0);
        }
        return;
    }
}

// Draws a triangle, or splits it into four and recurses. p holds the corners in domain space, t
// the function's inputs there and c the colours already sampled, so only new points need
// evaluating. q is the same triangle in brush space, the one that is measured, culled and drawn.
void CType1ShadeHandler::addTriangle(const CPoint* p, const CParams* t, const float (*c)[32], const double steps[2],
                                     uint32_t depth) {
    const uint32_t n = m_colours.getNumComponents();
    CPoint q[3] = {m_shading.transform(p[0]), m_shading.transform(p[1]), m_shading.transform(p[2])};
    const CRect box = boxOf(q[0], q[1], q[2]);
    // The parts of a triangle stay inside it, so a miss here saves the whole subtree.
    if (!meets(box, m_bounds)) return;
    // A strip a pixel wide but long still needs testing along its length.
    if (depth < kMaxDepth && (box.width >= steps[0] || box.height >= steps[1])) {
        const CParams centre{{float((t[0].v[0] + t[1].v[0] + t[2].v[0]) * kThird),
                              float((t[0].v[1] + t[1].v[1] + t[2].v[1]) * kThird)}};
        float at[32];
        m_colours.getColour2(centre.v[0], centre.v[1], at);
        bool curved = false;
        for (uint32_t j = 0; j < n && !curved; ++j) {
            // The mean of the corners is what linear interpolation shows at the centroid. Corners
            // of 0.2, 0.4 and 0.6 give 0.4; if the function yields 0.41 there, the difference of
            // 0.01 exceeds 0.005 and the triangle is split. One component over the limit is
            // enough.
            const float mean = float((c[0][j] + c[1][j] + c[2][j]) * kThird);
            curved = double(std::fabs(mean - at[j])) > 0.005;
        }
        if (curved) {
            // The sides are halved in domain space, which gives four triangles of a quarter of the
            // area.
            const CPoint m01(p[0].x + (p[1].x - p[0].x) * 0.5, p[0].y + (p[1].y - p[0].y) * 0.5);
            const CPoint m12(p[1].x + (p[2].x - p[1].x) * 0.5, p[1].y + (p[2].y - p[1].y) * 0.5);
            const CPoint m20(p[2].x + (p[0].x - p[2].x) * 0.5, p[2].y + (p[0].y - p[2].y) * 0.5);
            auto mid = [](const CParams& a, const CParams& b) {
                return CParams{{(a.v[0] + b.v[0]) * 0.5f, (a.v[1] + b.v[1]) * 0.5f}};
            };
            const CParams t01 = mid(t[0], t[1]), t12 = mid(t[1], t[2]), t20 = mid(t[2], t[0]);
            float c01[32], c12[32], c20[32];
            m_colours.getColour2(t01.v[0], t01.v[1], c01);
            m_colours.getColour2(t12.v[0], t12.v[1], c12);
            m_colours.getColour2(t20.v[0], t20.v[1], c20);
            // Gathers three corners into the adjacent arrays addTriangle() expects. Each midpoint
            // colour goes to three children without being sampled again.
            auto child = [&](const CPoint& a, const CParams& ta, const float* ca, const CPoint& b, const CParams& tb,
                             const float* cb, const CPoint& e, const CParams& te, const float* ce) {
                const CPoint pp[3] = {a, b, e};
                const CParams tt[3] = {ta, tb, te};
                float cc[3][32];
                std::copy(ca, ca + 32, cc[0]);
                std::copy(cb, cb + 32, cc[1]);
                std::copy(ce, ce + 32, cc[2]);
                addTriangle(pp, tt, cc, steps, depth + 1);
            };
            child(p[0], t[0], c[0], m01, t01, c01, m20, t20, c20);
            child(m01, t01, c01, p[1], t[1], c[1], m12, t12, c12);
            child(m20, t20, c20, m12, t12, c12, p[2], t[2], c[2]);
            child(m01, t01, c01, m20, t20, c20, m12, t12, c12);
            return;
        }
    }
    // Growing comes last and on the local q, so the tests above saw the true size and the caller's
    // corners stay as they were.
    growTriangle(q);
    addShadeTriangle(m_vertices, q[0], c[0], q[1], c[1], q[2], c[2], n, m_bounds, m_device);
}

// The longest edge grown by kGrowth about the centroid, closing hairline gaps
// between neighbours.
void CType1ShadeHandler::growTriangle(CPoint* q) const {
    // The growth is a distance in pixels, so the corners are scaled in tile pixels and brought
    // back to brush space in place. shade() has already returned for a matrix that cannot be
    // inverted.
    KPL::CTransformMatrix<double> inverse = m_device;
    if (!inverse.invert()) return;
    CPoint d[3];
    for (int i = 0; i < 3; ++i) d[i] = m_device.transform(q[i]);
    const CPoint g(d[0].x * kThird + d[1].x * kThird + d[2].x * kThird, d[0].y * kThird + d[1].y * kThird + d[2].y * kThird);
    const double l = std::max({std::hypot(d[0].x - d[1].x, d[0].y - d[1].y), std::hypot(d[0].x - d[2].x, d[0].y - d[2].y),
                               std::hypot(d[1].x - d[2].x, d[1].y - d[2].y)});
    // A triangle shrunk to a point would divide by zero below; the negated test also catches NaN.
    if (!(l > 0)) return;
    // A longest edge of 10 pixels gives 1.02, one of 1 pixel gives 1.2. The corners share the
    // factor, so the triangle keeps its shape and shorter sides grow by less.
    const double s = (l + kGrowth) / l;
    for (int i = 0; i < 3; ++i) q[i] = inverse.transform(CPoint(g.x + (d[i].x - g.x) * s, g.y + (d[i].y - g.y) * s));
}

}  // namespace

// Each call builds a new handler, so no matrices, bounds or vertices carry over from one shading
// to the next.
void addType1Shading(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                     const KPL::shared_ptr<KPL::IDOMShape>& shape,
                     const KPL::shared_ptr<KPL::IDOMShadingPatternType1Brush>& brush, const CVkRPaintParams& paint) {
    KPL::IKPLClassFactory* factory = renderer.getFactory();
    if (!factory) badArguments();
    CType1ShadeHandler handler(factory, renderer);
    handler.shade(state, transform, shape, brush, paint);
}

}  // namespace TulnOrvo
