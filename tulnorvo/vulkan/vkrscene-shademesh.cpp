// The machinery every mesh shading shares: preparing a paint (colour
// scenario, shade cache, background, BBox), vertex colours, the adaptive
// Gouraud triangle tested at three fixed quasi-random points, and emitting.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "domcolorspace.h"
#include "kplerror.h"
#include "kplhash.h"
#include "transformstate.h"
#include "vkrcolour.h"
#include "vkrscene.h"
#include "vkrshade.h"
#include "vkrshademesh.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = "tulnorvo\\vulkan\\vkrscene-shademesh";
// This is the centroid weight, and also the start value of both Sobol coordinates in
// drawGouraudTriangle.
constexpr double kThird = 0.3333333333333333;
// A split makes four children, so this bounds the recursion of drawGouraudTriangle. Side lengths
// normally end it much sooner.
constexpr uint32_t kMaxDepth = 32;
constexpr size_t kColourCacheLimit = 500;

// The default argument is evaluated at the call site, so the error reports the caller's line, not
// this one.
[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void general(const char* text, int line = __builtin_LINE()) {
    KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, line, text);
}

// Sobol direction numbers, 30 bits: x + 1 for the first dimension, x^2 + x + 1 for the second.
struct CSobolDirections {
    // Entry k holds a (k + 1)-bit number shifted up so that it fills the top of a 30-bit fraction.
    // In v1 the first entries are 1 << 29 and 3 << 28, the fractions 0.5 and 0.75; in v2 they are
    // 1 << 29 and 1 << 28, or 0.5 and 0.25.
    uint32_t v1[30], v2[30];
    CSobolDirections() {
        uint32_t m1[31], m2[31];
        m1[1] = 1;
        m2[1] = m2[2] = 1;
        // This gives 1, 3, 5, 15 and so on. The arrays start at index 1 to match the recurrence,
        // hence the k + 1 below.
        for (int k = 2; k <= 30; ++k) m1[k] = m1[k - 1] ^ (2 * m1[k - 1]);
        for (int k = 3; k <= 30; ++k) m2[k] = (2 * m2[k - 1]) ^ (4 * m2[k - 2]) ^ m2[k - 2];
        for (int k = 0; k < 30; ++k) {
            v1[k] = m1[k + 1] << (29 - k);
            v2[k] = m2[k + 1] << (29 - k);
        }
    }
};

const CSobolDirections& directions() {
    // The tables are built on first use and then shared read-only by all sequences.
    static const CSobolDirections d;
    return d;
}

}  // namespace

// The start point shifts the whole sequence, since next() flips bits in it by XOR. The negated
// test also turns away NaN.
CSobolSequence::CSobolSequence(double p, double q) {
    if (!(p >= 0 && p <= 1 && q >= 0 && q <= 1)) badArguments();
    m_x = uint32_t(p * double(1u << 30));
    m_y = uint32_t(q * double(1u << 30));
}

// Each step flips one direction number per coordinate, chosen by the count of trailing one bits in
// m_count. From a count of 0 and a start of (1/3, 1/3), the first call uses entry 0 and gives
// about (0.8333, 0.8333); the second uses entry 1 and gives about (0.0833, 0.5833).
void CSobolSequence::next(double& u, double& v) {
    uint32_t c = 0;
    for (uint32_t n = uint32_t(m_count); n & 1u; n >>= 1) ++c;
    // The tables have 30 entries, so an index of 30 would read past them.
    if (c >= 30) general("Internal error: Sobol bits too small, or sequence too long");
    ++m_count;
    m_x ^= directions().v1[c];
    m_y ^= directions().v2[c];
    const double scale = 1.0 / double(1u << 30);
    u = double(m_x) * scale;
    v = double(m_y) * scale;
    if (!(u >= 0 && u <= 1 && v >= 0 && v <= 1)) general("Internal error: Sobol result out of range");
}

// This must run before getColour, which refuses to work without a factory and a scenario. A
// scenario with no target space counts as zero components and is refused; more than four would not
// fit the colour arrays used by the vertices.
void CMeshShadeColours::setup(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::IDOMFunction>& function,
                              const KPL::shared_ptr<CVkRColourScenario>& scenario) {
    if (!factory || !scenario) badArguments();
    KPL::shared_ptr<KPL::IDOMColorSpace> output = scenario->getTargetColorSpace();
    const uint32_t n = output ? output->getNumComponents() : 0;
    if (n == 0 || n > 4) badArguments();
    m_factory = factory;
    m_scenario = scenario;
    m_components = n;
    m_cache.setCostLimit(kCacheLimit);
    m_hasFunction = bool(function);
    if (function) m_function.setup(factory, function, scenario);
}

// Values become a scene colour by one of three routes: a plain copy, the shading function, or
// conversion by the scenario. The last two go through the cache.
void CMeshShadeColours::getColour(const KPL::CKPLVector<float>& values, float* out) {
    if (!out) badArguments();
    if (!m_factory || !m_scenario) general("Internal Error: Bad state in CMeshShadeColours");
    if (values.empty()) badArguments();
    if (m_scenario->getKind() == CVkRColourScenario::PassThrough && !m_hasFunction) {
        // The out colour holds four: a vertex of more values than the scene
        // has components is refused rather than written past it.
        if (values.size() > 4) badArguments();
        std::copy(values.begin(), values.end(), out);
        return;
    }
    const uint32_t n = m_components;
    // The key covers the values alone, so an entry holds only for the function and scenario it was
    // computed with.
    uint64_t key = 0;
    KPL::hashData64(values.data(), uint32_t(values.size() * sizeof(float)), &key);
    KPL::CKPLVector<float> colour;
    if (m_cache.find(key, colour)) {
        if (colour.size() != n) general("Internal error: cached colour invalid number of outputs");
        std::copy(colour.begin(), colour.end(), out);
        return;
    }
    colour.resize(n);
    if (m_hasFunction) {
        if (m_function.getNumComponents() != n) general("Internal error: function colour has invalid number of outputs");
        float result[32];
        // A function takes a single parameter, so just the first value is read. The component
        // check above ensures that the n floats copied next are ones the function produced.
        m_function.getColour(values[0], result);
        std::copy(result, result + n, colour.begin());
    } else {
        m_scenario->convertComponents(colour.data(), n, values.data(), values.size());
    }
    // Each entry costs 1, which makes the cost limit a limit on the number of colours.
    m_cache.add(key, colour, 1);
    std::copy(colour.begin(), colour.end(), out);
}

CMeshShadeHandler::CMeshShadeHandler(KPL::IKPLClassFactory* factory, CVulkanRenderer& renderer,
                                     CVkRBuildSceneState& state)
    : m_factory(factory), m_renderer(renderer), m_state(state) {
    if (!factory) badArguments();
}

// True means the caller should now add its triangles and then call finish(). False means there is
// nothing to generate: the clip or the boxed clip is empty, the scenario paints nothing, the
// matrix cannot be inverted, or a cached shade has already been added to the scene here.
bool CMeshShadeHandler::prepare(const CTransformState& transform, const KPL::shared_ptr<KPL::IDOMShape>& clip,
                                const KPL::shared_ptr<KPL::IDOMShadingPatternType4567Brush>& brush,
                                const CVkRPaintParams& paint) {
    if (!m_state.scene || !clip || !brush) badArguments();
    if (clip->isEmpty()) return false;
    // An Indexed mesh is drawn from a copy re-expressed in the base space,
    // so that colours are interpolated between palette entries, not indices.
    m_brush = brush;
    KPL::shared_ptr<KPL::IDOMColorSpace> space = brush->getColorSpace();
    if (space && space->getColorSpaceType() == KPL::eDOMColorSpaceIndexed) {
        KPL::shared_ptr<KPL::IKPLObject> copy;
        if (!brush->clone(copy, m_factory) || !copy) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        m_brush = KPL::objectCast<KPL::IDOMShadingPatternType4567Brush>(copy);
        if (!m_brush) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        m_brush->resolveIndexedColorSpace(m_factory);
        // The space is read again because the scenario below has to convert from the base space,
        // not from the palette indices.
        space = m_brush->getColorSpace();
    }
    const CTransformState brushState = CTransformState::enterBrush(transform, m_brush, eBrushUsageFill);
    m_matrix = brushState.transform;
    // Mesh points end up relative to the scene origin, the same space as the clip and m_bounds.
    // With an origin of (100, 50), a point the brush places at (130, 70) becomes (30, 20).
    m_matrix.postMultiply(KPL::CTransformMatrix<double>(1, 0, 0, 1, -m_state.originX, -m_state.originY));
    m_clip = clip;
    m_blendMode = paint.blendMode;
    m_alphaIsShape = paint.alphaIsShape != 0;
    m_opacity = m_brush->getOpacity() * paint.opacity;
    m_bounds = clip->getBounds();
    if (m_bounds.width < 0 || m_bounds.height < 0) return false;

    KPL::shared_ptr<KPL::IDOMColorSpace> sceneSpace = m_state.scene->getColorSpace();
    if (!sceneSpace)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, "tulnorvo\\vulkan\\vkrscene", __LINE__,
                                      "Internal error: Scene has no color space");
    const uint32_t n = sceneSpace->getNumComponents();
    // Colours are held in arrays of four floats here and in the vertices.
    if (n > 4) general("Internal Error: Unexpected number of components for scene color space");
    m_scenario = m_renderer.getColourScenario(space, m_state, brushState, paint.overprint != 0, false, false);
    if (m_scenario->getKind() == CVkRColourScenario::NoPaint) return false;
    // The key is made from the clip as passed in, before the BBox narrows it, so the lookup can
    // come ahead of the geometry work. The paint's opacity and alphaIsShape are not passed to the
    // hash; they are handed to addShadeToScene afresh on each use.
    m_key = hashShade(m_brush, clip, transform.transform, m_scenario, m_blendMode, m_state.originX, m_state.originY);
    KPL::shared_ptr<CVkRCachedShade> cached;
    if (findCachedShade(m_renderer, m_key, cached)) {
        float mask[4];
        bool hasZero = false;
        shadeOverprintMask(*m_scenario, mask, hasZero);
        addShadeToScene(m_factory, m_renderer, m_state, cached->shape, cached->vertices, m_opacity, m_blendMode,
                        m_alphaIsShape, hasZero, mask, cached->needsScratchUpdate, m_key);
        // The shade is already in the scene, so returning true would make the caller build and add
        // it a second time.
        return false;
    }
    m_vertices.clear();
    m_vertices.reserve(256);
    m_background = m_brush->getBackground();
    // The background goes in first, ahead of any mesh triangle. Giving the same colour twice makes
    // the rectangle flat. It spans the bounds of the original clip, but finish() emits it with
    // m_clip, so a BBox confines it too.
    if (m_background) {
        KPL::shared_ptr<KPL::IDOMColor> converted = m_scenario->getOutputColour(m_background);
        float colour[4] = {};
        for (uint32_t i = 0; i < n; ++i) colour[i] = converted->getComponent(uint8_t(i));
        addShadeRectangle(m_vertices, m_bounds, colour, colour, n, m_bounds, KPL::CTransformMatrix<double>());
    }
    KPL::shared_ptr<KPL::IDOMFunction> function = m_brush->getFunction();
    m_hasFunction = bool(function);
    // The jumps found in the function's input 0 are what valuesOnSide() later checks corner values
    // against.
    if (function) m_discontinuities.init(function, 0);
    m_colours.setup(m_factory, function, m_scenario);

    KPL::CDOMBrushBox box;
    if (m_brush->getBBox(box)) {
        // The box corners may come in either order: a left of 10 and a right of 4 give x = 4 and a
        // width of 6.
        const KPL::RectTmpl<double> r(std::min(box.left, box.right), std::min(box.top, box.bottom),
                                      std::fabs(box.right - box.left), std::fabs(box.bottom - box.top));
        KPL::shared_ptr<KPL::IDOMPathGeometry> geometry =
            KPL::IDOMPathGeometry::createFromRect(m_factory, r, true, KPL::CTransformMatrix<double>());
        KPL::shared_ptr<KPL::IDOMShape> boxed;
        // The box goes through a path because the brush transform may rotate or skew it. That
        // transform lacks the origin shift that m_matrix has, so the shape is offset before it
        // meets the clip.
        geometry->getShape(boxed, m_factory, brushState.transform, 96.0f);
        if (!boxed) throwVornInternalError("Internal Error: Failed to scan convert shape", kPlace);
        boxed->offset(-m_state.originX, -m_state.originY);
        boxed->intersect(clip);
        if (boxed->isEmpty()) return false;
        m_clip = boxed;
    }
    // The inversion is done on a copy and serves as a test for a degenerate matrix; m_matrix keeps
    // mapping from brush to scene.
    KPL::CTransformMatrix<double> inverse = m_matrix;
    return inverse.invert();
}

// Everything gathered since prepare() is emitted as one shade, under the key computed there. With
// no vertices, nothing is added. A background already covers the area, so the scratch update flag
// is set only when there is none.
void CMeshShadeHandler::finish() {
    if (m_vertices.empty()) return;
    float mask[4];
    bool hasZero = false;
    shadeOverprintMask(*m_scenario, mask, hasZero);
    addShadeToScene(m_factory, m_renderer, m_state, m_clip, m_vertices, m_opacity, m_blendMode, m_alphaIsShape,
                    hasZero, mask, !m_background, m_key);
}

// The colour is derived from the values here, so whoever changes the values afterwards must
// compute the colour again.
CVkRMeshShadeVertex CMeshShadeHandler::makeVertex(const KPL::PointTmpl<double>& position,
                                                  const KPL::CKPLVector<float>& values) {
    CVkRMeshShadeVertex v;
    v.position = position;
    v.values = values;
    m_colours.getColour(v.values, v.colour);
    return v;
}

// The entry's first point and first colour are used, and the point is moved into scene space.
CVkRMeshShadeVertex CMeshShadeHandler::makeMeshVertex(const KPL::IDOMShadingPatternType4567Brush::CMeshEntry& entry) {
    if (entry.points.empty() || entry.colors.empty()) KPL::throwKPLError(KPL::KPL_ERR_VECTOR_ACCESS, kPlace, __LINE__);
    const KPL::CKPLVector<float>& c = entry.colors[0];
    // One value with a function, else one per component of the shading's space.
    const size_t want = m_hasFunction ? 1 : 0;
    if (c.empty() || (want && c.size() != want)) badArguments();
    return makeVertex(m_matrix.transform(entry.points[0]), c);
}

// This is a weighted sum of positions, values and, on request, colours. The weights are not
// normalised, so they must add up to 1. With colour false, out.colour is left untouched and the
// caller has to fill it in.
void CMeshShadeHandler::interpolateVertex(const CVkRMeshShadeVertex* const* vertices, const double* weights,
                                          uint32_t count, CVkRMeshShadeVertex& out, bool colour) const {
    if (!vertices || !weights || count == 0) badArguments();
    for (uint32_t i = 0; i < count; ++i)
        if (!vertices[i]) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    // The first vertex sets the number of values. A later one with fewer is an error, while extra
    // ones are ignored.
    const size_t nv = vertices[0]->values.size();
    double x = 0, y = 0;
    std::vector<double> values(nv, 0.0);
    double c[4] = {0, 0, 0, 0};
    const uint32_t n = m_colours.getNumComponents();
    for (uint32_t i = 0; i < count; ++i) {
        const CVkRMeshShadeVertex& v = *vertices[i];
        if (v.values.size() < nv) KPL::throwKPLError(KPL::KPL_ERR_VECTOR_ACCESS, kPlace, __LINE__);
        x += weights[i] * v.position.x;
        y += weights[i] * v.position.y;
        for (size_t j = 0; j < nv; ++j) values[j] += weights[i] * v.values[j];
        if (colour)
            for (uint32_t j = 0; j < n; ++j) c[j] += weights[i] * v.colour[j];
    }
    // Results are written after all the inputs have been read, so out may be one of the input
    // vertices.
    out.position = KPL::PointTmpl<double>(x, y);
    out.values.resize(uint32_t(nv));
    for (size_t j = 0; j < nv; ++j) out.values[uint32_t(j)] = float(values[j]);
    if (colour)
        for (uint32_t j = 0; j < 4; ++j) out.colour[j] = j < n ? float(c[j]) : 0.0f;
}

// Just the value changes; the vertex's colour still belongs to the old value until it is computed
// again.
void CMeshShadeHandler::snapToDiscontinuity(CVkRMeshShadeVertex& vertex, float a, float /*span*/) {
    if (vertex.values.empty()) KPL::throwKPLError(KPL::KPL_ERR_VECTOR_ACCESS, kPlace, __LINE__);
    // The cut vertex takes the jump's value even where float rounding left it
    // further off than a millionth of the span: the cut is made at the bound.
    vertex.values[0] = a;
}

KPL::CKPLVector<float> CMeshShadeHandler::valuesOnSide(const CVkRMeshShadeVertex* const* corners, int i) const {
    if (!corners || !corners[0] || !corners[1] || !corners[2] || i < 0 || i > 2) badArguments();
    KPL::CKPLVector<float> values = corners[i]->values;
    if (!m_hasFunction || values.size() != 1) return values;
    float lo = values[0], hi = values[0];
    for (int k = 0; k < 3; ++k) {
        if (corners[k]->values.size() != 1) badArguments();
        lo = std::min(lo, corners[k]->values[0]), hi = std::max(hi, corners[k]->values[0]);
    }
    const float t = values[0];
    // If all three corners have the same value, there is no side to choose and the value stays.
    if (lo == hi || !m_discontinuities.values().count(t)) return values;
    // The lowest corner moves up; any other, including one between the two ends, moves down.
    values[0] = std::nextafter(t, t == lo ? hi : lo);
    return values;
}

// The triangle is scaled about its centroid so that its longest side grows by m_growth, and
// neighbouring pieces overlap instead of just meeting. With a longest side of 10 and a growth of
// 1, s is 1.1, and a corner 6 from the centroid moves out to 6.6.
void CMeshShadeHandler::growTriangle(KPL::PointTmpl<double>* p) const {
    if (!p) badArguments();
    const KPL::PointTmpl<double> g(p[0].x * kThird + p[1].x * kThird + p[2].x * kThird,
                                   p[0].y * kThird + p[1].y * kThird + p[2].y * kThird);
    const double d = std::max({std::hypot(p[0].x - p[1].x, p[0].y - p[1].y), std::hypot(p[1].x - p[2].x, p[1].y - p[2].y),
                               std::hypot(p[0].x - p[2].x, p[0].y - p[2].y)});
    // A triangle shrunk to a point would divide by zero below, and NaN lengths stop here too.
    if (!(d > 0)) return;
    const double s = (d + m_growth) / d;
    for (int i = 0; i < 3; ++i) p[i] = KPL::PointTmpl<double>(g.x + (p[i].x - g.x) * s, g.y + (p[i].y - g.y) * s);
}

// The triangle is emitted as it is if blending its corner colours comes close enough to the true
// colours, and otherwise split into four at the edge midpoints. The depth is raised around the
// recursive calls and lowered after them, so a caller gets it back unchanged and can pass the same
// variable for the next triangle.
void CMeshShadeHandler::drawGouraudTriangle(const CVkRMeshShadeVertex& p0, const CVkRMeshShadeVertex& p1,
                                            const CVkRMeshShadeVertex& p2, uint32_t& depth, bool grow) {
    const uint32_t n = m_colours.getNumComponents();
    // The bounds test is repeated at each level, so parts of a large triangle that fall outside
    // the clip's bounds stop splitting early.
    const double x0 = std::min({p0.position.x, p1.position.x, p2.position.x});
    const double y0 = std::min({p0.position.y, p1.position.y, p2.position.y});
    const double x1 = std::max({p0.position.x, p1.position.x, p2.position.x});
    const double y1 = std::max({p0.position.y, p1.position.y, p2.position.y});
    // NaN positions (from a degenerate document matrix) fail these tests too.
    if (!(x1 >= m_bounds.x && x0 <= m_bounds.x + m_bounds.width && y1 >= m_bounds.y &&
          y0 <= m_bounds.y + m_bounds.height))
        return;
    auto length = [](const CVkRMeshShadeVertex& a, const CVkRMeshShadeVertex& b) {
        return std::hypot(a.position.x - b.position.x, a.position.y - b.position.y);
    };
    // All three sides must be at least 2 units long, so thin slivers are not split. Splitting
    // halves the sides: a side of 10 goes to 5, 2.5 and 1.25, which ends it after three splits.
    if (depth < kMaxDepth && length(p0, p1) >= 2.0 && length(p1, p2) >= 2.0 && length(p0, p2) >= 2.0) {
        const CVkRMeshShadeVertex* corners[3] = {&p0, &p1, &p2};
        CSobolSequence sobol(kThird, kThird);
        double w[3] = {kThird, kThird, kThird};
        bool curved = false;
        // The first probe is the centroid; the next two come from the sequence. From a count of 0,
        // their weights are about (1/6, 1/6, 2/3) and (1/12, 7/12, 1/3).
        for (int probe = 0; probe < 3 && !curved; ++probe) {
            CVkRMeshShadeVertex at;
            interpolateVertex(corners, w, 3, at, true);
            float exact[4];
            m_colours.getColour(at.values, exact);
            // The colour computed from the blended values is compared with the blend of the corner
            // colours. A difference of 0.006 in one component is enough to split, while 0.004 is
            // not.
            for (uint32_t j = 0; j < n && !curved; ++j) curved = double(std::fabs(exact[j] - at.colour[j])) > 0.005;
            if (curved || probe == 2) break;
            double u = 0, v = 0;
            sobol.next(u, v);
            // A point in the far half of the unit square is reflected back into the triangle, so
            // that the third weight cannot be negative: (0.8333, 0.8333) becomes (0.1667, 0.1667).
            if (u + v > 1) u = 1 - u, v = 1 - v;
            w[0] = u, w[1] = v, w[2] = 1 - u - v;
        }
        if (curved) {
            const double half[2] = {0.5, 0.5};
            CVkRMeshShadeVertex m01, m12, m20;
            const CVkRMeshShadeVertex* e01[2] = {&p0, &p1};
            const CVkRMeshShadeVertex* e12[2] = {&p1, &p2};
            const CVkRMeshShadeVertex* e20[2] = {&p2, &p0};
            interpolateVertex(e01, half, 2, m01, false);
            interpolateVertex(e12, half, 2, m12, false);
            interpolateVertex(e20, half, 2, m20, false);
            // Midpoint colours are computed from the values, because averaging the corner colours
            // would repeat the very blend that was just found to be too far off.
            m_colours.getColour(m01.values, m01.colour);
            m_colours.getColour(m12.values, m12.colour);
            m_colours.getColour(m20.values, m20.colour);
            ++depth;
            // There are three corner pieces and the middle one. They are grown even if the parent
            // was not, since they share edges with each other.
            drawGouraudTriangle(p0, m01, m20, depth, true);
            drawGouraudTriangle(m01, p1, m12, depth, true);
            drawGouraudTriangle(m20, m12, p2, depth, true);
            drawGouraudTriangle(m01, m20, m12, depth, true);
            --depth;
            return;
        }
    }
    // Growth works on copies of the positions, because the vertices are shared with neighbouring
    // triangles. The colours stay those of the ungrown corners.
    KPL::PointTmpl<double> q[3] = {p0.position, p1.position, p2.position};
    if (grow) growTriangle(q);
    // The positions are already in scene space, hence the identity matrix.
    addShadeTriangle(m_vertices, q[0], p0.colour, q[1], p1.colour, q[2], p2.colour, n, m_bounds,
                     KPL::CTransformMatrix<double>());
}

}  // namespace TulnOrvo
