// Shade items, scratch updates and the delivery of shadings into the scene:
// triangle lists with colours per vertex, clipped to the paint's shape by
// their commit geometry, cached per renderer by brush, shape, matrix, colour
// scenario and blend mode.
#include <cmath>
#include <cstring>

#include "kplerror.h"
#include "kplhash.h"
#include "vkrcolour.h"
#include "vkrscene.h"
#include "vkrshade.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = kVkRShadePlace;

[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void internal(const char* text, int line = __builtin_LINE()) { throwVornInternalError(text, kPlace, line); }

// K's halves as hashlittle2's seeds over the 8 bytes of v.
void chainStep(uint64_t value, uint64_t& key) {
    // The low half of the key seeds c and the high half b, and both come back mixed: a key of
    // 0x0000000200000001 starts with c = 1 and b = 2. Since each step is seeded by the one before,
    // the order of the steps is part of the result.
    uint32_t c = uint32_t(key), b = uint32_t(key >> 32);
    KPL::hashLittle2(&value, 8, &c, &b);
    key = (uint64_t(b) << 32) | c;
}

// Hashes the vertices as raw bytes, then the matrix, then the component count. All of the vertex's
// bytes count, colour slots beyond the component count included. The count is needed because it
// sets the layout of the buffer: the same vertices written for 3 and for 4 components take 5 and 6
// floats each and cannot share a range.
uint64_t shadeVertexKey(const CVkRShadeVertices& vertices, uint32_t components,
                        const KPL::CTransformMatrix<double>& matrix) {
    if (vertices.empty()) badArguments();
    uint64_t key = 0;
    KPL::hashData64(vertices.data(), uint32_t(vertices.size() * sizeof(CVkRShadeVertex)), &key);
    KPL::hashMatrix(matrix, &key);
    uint32_t c = uint32_t(key), b = uint32_t(key >> 32);
    KPL::hashLittle2(&components, 4, &c, &b);
    return (uint64_t(b) << 32) | c;
}

bool meets(const KPL::RectTmpl<double>& a, const KPL::RectTmpl<double>& clip) { return a.intersects(clip); }

// Points are row vectors, so x takes xx and yx: with xx = 2, yx = 0 and dx = 10, x = 3 lands on
// 16. Callers must keep n within the vertex's colour array; the two public functions that lead
// here refuse more than 4.
void pushVertex(CVkRShadeVertices& vertices, const KPL::CTransformMatrix<double>& m, double x, double y,
                const float* colour, uint32_t n) {
    CVkRShadeVertex v;
    v.x = x * m.xx + y * m.yx + m.dx;
    v.y = x * m.xy + y * m.yy + m.dy;
    for (uint32_t i = 0; i < n; ++i) v.colour[i] = colour[i];
    vertices.push_back(v);
}

}  // namespace

// Uses the same key function as addShadeVertices(), and the two must stay in step, or ranges that
// were stored would not be found again.
bool CVkRVertexCache::findShadeVertices(const CVkRShadeVertices& vertices, uint32_t components,
                                        const KPL::CTransformMatrix<double>& transform, CVkRVertexInfo& out) {
    return findVertices(shadeVertexKey(vertices, components, transform), out);
}

void CVkRVertexCache::addShadeVertices(const CVkRShadeVertices& vertices, uint32_t components,
                                       const KPL::CTransformMatrix<double>& transform, const CVkRVertexInfo& info) {
    // A range without a buffer is refused, as a later hit would hand it to an item that then skips
    // filling vertices of its own.
    if (!info.buffer) badArguments();
    addVertices(shadeVertexKey(vertices, components, transform), info);
}

// --- Span quads --------------------------------------------------------------------------

uint32_t countVkRSpanQuads(const KPL::shared_ptr<KPL::IDOMShape>& shape) {
    // A band reaches down to the y of the next one, so the last band only closes the shape and
    // adds no quads. Its x values are edges in pairs: bands with 2, 4 and 0 edges give 1 + 2 = 3
    // quads. This count sizes the staging buffers and must agree with what writeVkRSpanQuads()
    // writes.
    int32_t rows = 0;
    const KPL::TulnShapeBand* bands = shape->getSpans(rows);
    uint32_t quads = 0;
    for (int32_t k = 0; bands && k + 1 < rows; ++k) quads += uint32_t(bands[k].n / 2);
    return quads;
}

void writeVkRSpanQuads(CVkRVertexStaging& slot, const KPL::shared_ptr<KPL::IDOMShape>& shape,
                       const KPL::CTransformMatrix<double>& matrix) {
    int32_t rows = 0;
    const KPL::TulnShapeBand* bands = shape->getSpans(rows);
    // At least two bands are needed to make one row of quads. Unlike the count, which answers 0
    // for such a shape, writing treats it as an error.
    if (rows < 2 || !bands) internal("Internal Error: Invalid shape found");
    for (int32_t k = 0; k + 1 < rows; ++k) {
        const int32_t y0 = bands[k].y, y1 = bands[k + 1].y;
        // Each pair of edges is one filled span, from the band's y to the next band's; the gap
        // between two pairs stays empty.
        for (int32_t j = 0; j + 1 < bands[k].n; j += 2) writeVkRQuad(slot, matrix, bands[k].x[j], y0, bands[k].x[j + 1], y1);
    }
}

// --- Shade items ---------------------------------------------------------------------------

std::unique_ptr<CVkRSceneShadeItem> CVkRSceneShadeItem::create(const KPL::shared_ptr<KPL::IDOMShape>& shape,
                                                               const KPL::CTransformMatrix<double>& matrix,
                                                               const CVkRShadeVertices& vertices,
                                                               const KPL::shared_ptr<KPL::IDOMColorSpace>& colourSpace,
                                                               float opacity, int32_t blendMode, bool alphaIsShape,
                                                               const float* overprintMask) {
    std::unique_ptr<CVkRSceneShadeItem> item(new CVkRSceneShadeItem());
    item->reset();
    item->init(shape, matrix, vertices, colourSpace, opacity, blendMode, alphaIsShape, overprintMask);
    return item;
}

// Takes over shape, vertices and colour space and works out what the later vertex passes need: the
// slot and the number of span quads. Bad input is refused before anything is changed, and the
// opacity test is worded so that NaN fails it too.
void CVkRSceneShadeItem::init(const KPL::shared_ptr<KPL::IDOMShape>& itemShape,
                              const KPL::CTransformMatrix<double>& itemMatrix, const CVkRShadeVertices& vertices,
                              const KPL::shared_ptr<KPL::IDOMColorSpace>& colourSpace, float opacity, int32_t mode,
                              bool isShape, const float* mask) {
    if (!itemShape || itemShape->isEmpty() || vertices.empty() || !colourSpace || !(opacity >= 0.0f && opacity <= 1.0f))
        badArguments();
    reset();
    shape = itemShape;
    matrix = itemMatrix;
    m_vertices = vertices;
    // The slot follows the component count, because vertices in one slot share a stride of two
    // coordinates plus the colours. Slot 0 is used for the span quads, which have coordinates
    // only.
    switch (colourSpace->getNumComponents()) {
        case 1: m_slot = 2; break;
        case 3: m_slot = 3; break;
        case 4: m_slot = 4; break;
        default: internal("Internal Error: Unexpected number of color components in shade item");
    }
    // The shape's bounds grown by every vertex.
    KPL::RectTmpl<double> area = shape->getBounds();
    for (const CVkRShadeVertex& v : m_vertices) area.includePoint(KPL::PointTmpl<double>(v.x, v.y));
    // The limits keep the conversions to int32_t defined. A NaN edge fails the comparisons as
    // well, and the item then gets empty bounds instead of arbitrary ones.
    if (area.isEmpty() || !(area.x > -2147483648.0 && area.y > -2147483648.0 && area.right() < 2147483647.0 &&
                            area.bottom() < 2147483647.0)) {
        bounds = KPL::RectTmpl<int32_t>();
    } else {
        // Rounded outward so that partly covered pixels are included: 2.3 to 5.1 becomes 2 to 6, a
        // width of 4. An extent of zero, such as a vertical line at a whole x, is widened to one
        // pixel.
        const double x0 = std::floor(area.x), y0 = std::floor(area.y);
        const double x1 = std::ceil(area.right()), y1 = std::ceil(area.bottom());
        int32_t w = int32_t(x1 - x0), h = int32_t(y1 - y0);
        if (w == 0) w = 1;
        if (h == 0) h = 1;
        bounds = KPL::RectTmpl<int32_t>(int32_t(x0), int32_t(y0), w, h);
    }
    m_colourSpace = colourSpace;
    sourceAlpha = opacity;
    blendMode = mode;
    alphaIsShape = isShape ? 1 : 0;
    transparent = 1;
    // The source must hold as many floats as the member array. A null mask leaves the member as
    // reset() set it.
    if (mask) std::memcpy(overprintMask, mask, sizeof(overprintMask));
    m_spanRectangles = countVkRSpanQuads(shape);
}

void CVkRSceneShadeItem::reset() {
    resetCommon();
    m_verticesFromCache = m_spansFromCache = false;
    m_colourSpace = nullptr;
    m_vertices.clear();
    // A value that init() never picks, so an item that was reset but not initialised does not pass
    // for one with a real slot.
    m_slot = 5;
    m_spanRectangles = 0;
    matrix = KPL::CTransformMatrix<double>();
}

KPL::shared_ptr<KPL::IDOMColorSpace> CVkRSceneShadeItem::getColorSpace() const {
    if (!m_colourSpace) internal("Internal Error: Missing color space");
    return m_colourSpace;
}

// First of three passes over the items: this one adds up the space, fillVertices() writes into it,
// setVertexBuffers() ties the ranges to the finished buffers. A cache hit fills in the range at
// once, and its flag makes the later passes skip that part. Colour triangles and span quads are
// looked up separately, so one can come from the cache while the other is written anew.
void CVkRSceneShadeItem::countVertices(CVkRVertexSlots& slots, CVkRVertexCache* cache, CVkRSharedVertexMap&) {
    if (!shape) internal("Internal Error: Flat item has no shape");
    if (!m_colourSpace) internal("Internal Error: Flat item has no color space");
    if (m_vertices.empty()) internal("Internal Error: Shade has no vertices?");
    const uint32_t n = m_colourSpace->getNumComponents();
    m_verticesFromCache = cache && cache->findShadeVertices(m_vertices, n, matrix, drawRange);
    m_spansFromCache = cache && cache->findShapeVertices(shape, matrix, commitRange);
    if (!m_verticesFromCache) {
        // Triangles share no vertices here, so there are as many indices as vertices.
        slots[m_slot].vertexCount += int32_t(m_vertices.size());
        slots[m_slot].indexCount += int32_t(m_vertices.size());
    }
    if (!m_spansFromCache) {
        // Four corners and two triangles a quad: 3 quads add 12 vertices and 18 indices.
        slots[0].vertexCount += int32_t(4 * m_spanRectangles);
        slots[0].indexCount += int32_t(6 * m_spanRectangles);
    }
}

void CVkRSceneShadeItem::fillVertices(CVkRVertexSlots& slots) {
    if (!shape || !m_colourSpace) internal("Internal Error: Scene item incorrect internal state");
    if (!m_verticesFromCache) {
        const uint32_t n = m_colourSpace->getNumComponents();
        CVkRVertexStaging& slot = slots[m_slot];
        // Floats per vertex, x and y plus one for each component. The fill counters count whole
        // vertices, so they are multiplied by this to reach a place in the float array.
        const uint64_t f = n + 2, v = m_vertices.size();
        // The space was reserved by countVertices(). An item that changed between the two passes
        // is caught here, before anything is written past the end.
        if (slot.vertices.size() < f * (uint64_t(slot.verticesFilled) + v)) internal("Internal Error: Vertex buffer too small");
        if (slot.indices.size() < uint64_t(slot.indicesFilled) + v) internal("Internal Error: Indices buffer too small");
        // Taken before anything is appended, so it points at this item's first index. Other items
        // may already have filled the front of the same slot.
        drawRange.firstIndex = uint32_t(slot.indicesFilled);
        drawRange.indexCount = uint32_t(v);
        float* out = slot.vertices.data() + size_t(slot.verticesFilled) * f;
        const KPL::CTransformMatrix<double>& m = matrix;
        for (const CVkRShadeVertex& vertex : m_vertices) {
            *out++ = float(vertex.x * m.xx + vertex.y * m.yx + m.dx);
            *out++ = float(vertex.x * m.xy + vertex.y * m.yy + m.dy);
            // The images hold 1 - ink.
            for (uint32_t i = 0; i < n; ++i) *out++ = n == 4 ? 1.0f - vertex.colour[i] : vertex.colour[i];
            // Both counters move on together: the index names the vertex just written, counted
            // from the start of the slot and not of the item.
            slot.indices[size_t(slot.indicesFilled++)] = uint32_t(slot.verticesFilled++);
        }
    }
    if (!m_spansFromCache) {
        CVkRVertexStaging& slot = slots[0];
        const uint64_t q = m_spanRectangles;
        // Slot 0 holds two floats a vertex, so a quad takes 8 floats and 6 indices.
        if (slot.vertices.size() < 2 * uint64_t(slot.verticesFilled) + 8 * q) internal("Internal Error: Vertex buffer too small");
        if (slot.indices.size() < uint64_t(slot.indicesFilled) + 6 * q) internal("Internal Error: Indices buffer too small");
        commitRange.firstIndex = uint32_t(slot.indicesFilled);
        commitRange.indexCount = uint32_t(6 * q);
        writeVkRSpanQuads(slot, shape, matrix);
    }
}

// Comes last, because a cached range has to be complete: fillVertices() has set its first index
// and count, and only now is its buffer known. Without a buffer nothing is cached, as the cache
// would refuse the range.
void CVkRSceneShadeItem::setVertexBuffers(const CVkRVertexBuffers& buffers, CVkRVertexCache* cache,
                                          CVkRSharedVertexMap&) {
    if (!m_verticesFromCache) {
        drawRange.buffer = buffers[m_slot];
        if (cache && drawRange.buffer)
            cache->addShadeVertices(m_vertices, m_colourSpace->getNumComponents(), matrix, drawRange);
    }
    if (!m_spansFromCache) {
        if (!shape) badArguments();
        commitRange.buffer = buffers[0];
        if (cache && commitRange.buffer) cache->addShapeVertices(shape, matrix, commitRange);
    }
}

// The colours travel with the vertices, so there is no single colour to push.
void CVkRSceneShadeItem::fillPushBufferWithColours(void*, uint32_t) const {
    internal("Internal Error: Member should not be called");
}

void CVkRSceneShadeItem::fillPushBufferWithConstantTransparency(void* buffer, uint32_t size) const {
    writeTransparency(buffer, size);
}

// --- Scratch updates ---------------------------------------------------------------------

std::unique_ptr<CVkRSceneUpdateScratchItem> CVkRSceneUpdateScratchItem::create(
    const KPL::shared_ptr<KPL::IDOMShape>& itemShape, const KPL::CTransformMatrix<double>& itemMatrix) {
    // The item draws and commits the same geometry, the span quads of its shape. It therefore
    // needs no vertices of its own beyond them and takes its bounds from the shape alone.
    std::unique_ptr<CVkRSceneUpdateScratchItem> item(new CVkRSceneUpdateScratchItem());
    item->reset();
    if (!itemShape || itemShape->isEmpty()) badArguments();
    item->shape = itemShape;
    item->matrix = itemMatrix;
    item->bounds = itemShape->getPixelBounds();
    item->transparent = 1;
    item->m_quadCount = countVkRSpanQuads(itemShape);
    return item;
}

int32_t CVkRSceneUpdateScratchItem::getPipelineType() const {
    internal("Internal Error: getPipelineType() called for a scratch update");
}

void CVkRSceneUpdateScratchItem::countVertices(CVkRVertexSlots& slots, CVkRVertexCache* cache, CVkRSharedVertexMap&) {
    if (!shape) internal("Internal Error: Flat item has no shape");
    // On a hit one range serves for both drawing and committing. The flag tells the two later
    // passes that there is nothing to write and that the buffer is already set.
    if (cache && cache->findShapeVertices(shape, matrix, drawRange)) {
        commitRange = drawRange;
        m_sharesVertices = true;
        return;
    }
    slots[0].vertexCount += int32_t(4 * m_quadCount);
    slots[0].indexCount += int32_t(6 * m_quadCount);
}

void CVkRSceneUpdateScratchItem::fillVertices(CVkRVertexSlots& slots) {
    if (m_sharesVertices) return;
    if (!shape) internal("Internal Error: Scene item incorrect internal state");
    CVkRVertexStaging& slot = slots[0];
    const uint64_t q = m_quadCount;
    if (slot.vertices.size() < 2 * uint64_t(slot.verticesFilled) + 8 * q) internal("Internal Error: Vertex buffer too small");
    if (slot.indices.size() < uint64_t(slot.indicesFilled) + 6 * q) internal("Internal Error: Indices buffer too small");
    // Both ranges describe the same quads, which are written only once.
    drawRange.firstIndex = commitRange.firstIndex = uint32_t(slot.indicesFilled);
    drawRange.indexCount = commitRange.indexCount = uint32_t(6 * q);
    writeVkRSpanQuads(slot, shape, matrix);
}

// Fresh ranges are assigned here but, unlike those of a shade item, not offered to the cache, so
// the cache parameter goes unused.
void CVkRSceneUpdateScratchItem::setVertexBuffers(const CVkRVertexBuffers& buffers, CVkRVertexCache*,
                                                  CVkRSharedVertexMap&) {
    if (m_sharesVertices) return;
    drawRange.buffer = commitRange.buffer = buffers[0];
}

void CVkRSceneUpdateScratchItem::fillPushBufferWithColours(void*, uint32_t) const {
    internal("Internal Error: fillPushBufferWithColours() called for a scratch update");
}

void CVkRSceneUpdateScratchItem::fillPushBufferWithConstantTransparency(void*, uint32_t) const {
    internal("Internal Error: fillPushBufferWithConstantTransparency() called for a scratch update");
}

void CVkRSceneUpdateScratchItem::reset() {
    resetCommon();
    m_quadCount = 0;
    m_sharesVertices = false;
}

// --- Delivery -----------------------------------------------------------------------------

bool shadeOverprintMask(const CVkRColourScenario& scenario, float mask[4], bool& hasZero) {
    // The result says whether to paint at all. With NoPaint it is false and mask and hasZero are
    // left untouched, so callers must test it before reading either.
    const int32_t kind = scenario.getKind();
    if (kind == CVkRColourScenario::NoPaint) return false;
    // All ones is the plain case with no channel held back. The remapping scenarios overwrite it
    // with their own mask, and AlphaOnly holds back all four channels.
    for (int i = 0; i < 4; ++i) mask[i] = 1.0f;
    hasZero = false;
    if (kind == CVkRColourScenario::Remap || kind == CVkRColourScenario::RemapInverted) {
        hasZero = scenario.getRemapMask(mask);
    } else if (kind == CVkRColourScenario::AlphaOnly) {
        for (int i = 0; i < 4; ++i) mask[i] = 0.0f;
        hasZero = true;
    }
    return true;
}

// Chains everything the shade's vertices depend on into one key. Opacity, alphaIsShape and the
// overprint mask are not among the inputs, and the cached entry does not hold them either: they
// are given to addShadeToScene() for each use.
uint64_t hashShade(const KPL::shared_ptr<KPL::IDOMBrush>& brush, const KPL::shared_ptr<KPL::IDOMShape>& shape,
                   const KPL::CTransformMatrix<double>& matrix, const KPL::shared_ptr<CVkRColourScenario>& scenario,
                   int32_t blendMode, int32_t originX, int32_t originY) {
    if (!brush || !shape || !scenario) badArguments();
    uint64_t key = 0;
    // Two interfaces can supply the brush's hash: one returns a value that is chained in, the
    // other mixes itself into the key directly. A brush with neither is an error, since skipping
    // it would give different brushes equal keys.
    if (auto* hashable = dynamic_cast<KPL::IDOMHashable*>(brush.get())) {
        uint64_t hash = 0;
        if (!hashable->computeHash(hash)) internal("Internal Error: Unable to hash a brush");
        chainStep(hash, key);
    } else if (auto* internalHashable = dynamic_cast<IInternalHashable*>(brush.get())) {
        if (!internalHashable->addToHash(&key)) internal("Internal Error: Unable to hash a brush");
    } else {
        internal("Internal Error: Unable to hash a brush");
    }
    uint64_t shapeHash = 0;
    if (!shape->computeHash(shapeHash)) internal("Internal Error: Unable to hash a shape");
    chainStep(shapeHash, key);
    KPL::hashMatrix(matrix, &key);
    chainStep(scenario->getKey(), key);
    KPL::hashData64(&blendMode, 4, &key);
    // Shapes are in tile pixels: equal shapes of two tiles are different places.
    const int32_t origin[2] = {originX, originY};
    KPL::hashData64(origin, 8, &key);
    return key;
}

bool findCachedShade(CVulkanRenderer& renderer, uint64_t key, KPL::shared_ptr<CVkRCachedShade>& out) {
    // Key 0 stands for a shade that is not cached; addShadeToScene() follows the same rule and
    // stores nothing under it. An entry that is found but empty also counts as a miss.
    if (key == 0) return false;
    if (!renderer.getCaches().shades.find(key, out)) return false;
    return bool(out);
}

void addShadeToScene(KPL::IKPLClassFactory* factory, CVulkanRenderer& renderer, CVkRBuildSceneState& state,
                     const KPL::shared_ptr<KPL::IDOMShape>& shape, const CVkRShadeVertices& vertices, float opacity,
                     int32_t blendMode, bool alphaIsShape, bool maskHasZero, const float* overprintMask,
                     bool needsScratchUpdate, uint64_t key) {
    if (!factory || !state.scene || !shape) badArguments();
    // Only opacities strictly between 0 and 1 set the flag.
    if (opacity != 1.0f && opacity != 0.0f) state.transparencySeen = 1;
    // Stored before the branch below, so a shade is cached whether or not it ends up in a group.
    if (key != 0)
        renderer.getCaches().shades.put(key, KPL::makeObject<CVkRCachedShade>(vertices, shape, needsScratchUpdate), 1);
    // A mask that holds back channels cannot act together with a blend mode other than 1 or 2 in
    // one step. The group carries the blend mode instead, and the shade inside it is drawn with
    // mode 1 and the mask.
    if (maskHasZero && blendMode != 1 && blendMode != 2) {
        // The blend happens once, when the group is composited; the mask acts inside it.
        std::unique_ptr<CVkRSceneGroupItem> group =
            CVkRSceneGroupItem::createForRect(state, shape->getPixelBounds(), blendMode);
        // Fetched before the move: afterwards the pointer is empty and the nested scene could no
        // longer be reached through it.
        KPL::shared_ptr<CVkRScene> nested = group->getGroupScene();
        state.scene->addItem(std::move(group));
        KPL::shared_ptr<KPL::IDOMShape> copy = KPL::cloneAs<KPL::IDOMShape>(shape, factory);
        // The scratch update goes in ahead of the shade it prepares for, and the order of adding
        // is the order in the scene. Both items use the same cloned shape and the nested scene's
        // matrix.
        if (needsScratchUpdate) nested->addItem(CVkRSceneUpdateScratchItem::create(copy, nested->getMatrix()));
        nested->addItem(CVkRSceneShadeItem::create(copy, nested->getMatrix(), vertices, state.scene->getColorSpace(),
                                                   opacity, 1, alphaIsShape, overprintMask));
        return;
    }
    // The same order as in the group: update first, then shade.
    if (needsScratchUpdate) state.scene->addItem(CVkRSceneUpdateScratchItem::create(shape, state.scene->getMatrix()));
    state.scene->addItem(CVkRSceneShadeItem::create(shape, state.scene->getMatrix(), vertices,
                                                    state.scene->getColorSpace(), opacity, blendMode, alphaIsShape,
                                                    overprintMask));
}

// --- Rectangles and triangles ---------------------------------------------------------------

void addShadeRectangle(CVkRShadeVertices& vertices, const KPL::RectTmpl<double>& rect, const float* left,
                       const float* right, uint32_t n, const KPL::RectTmpl<double>& clip,
                       const KPL::CTransformMatrix<double>& m) {
    // The bound on n protects the colour array of the vertex that pushVertex() fills.
    if (n > 4 || !left || !right) badArguments();
    // The clip only drops what lies wholly outside; a rectangle that meets it is added uncut. Both
    // are compared before the matrix is applied, so they must be in the same coordinates.
    if (!meets(rect, clip)) return;
    const double x0 = rect.x, y0 = rect.y, x1 = rect.x + rect.width, y1 = rect.y + rect.height;
    // Two triangles that share the diagonal from top right to bottom left. The colour depends on x
    // alone, left at x0 and right at x1, so the interpolation runs across the rectangle and is
    // constant down it.
    pushVertex(vertices, m, x0, y0, left, n);
    pushVertex(vertices, m, x1, y0, right, n);
    pushVertex(vertices, m, x0, y1, left, n);
    pushVertex(vertices, m, x1, y0, right, n);
    pushVertex(vertices, m, x1, y1, right, n);
    pushVertex(vertices, m, x0, y1, left, n);
}

void addShadeTriangle(CVkRShadeVertices& vertices, const KPL::PointTmpl<double>& p0, const float* c0,
                      const KPL::PointTmpl<double>& p1, const float* c1, const KPL::PointTmpl<double>& p2,
                      const float* c2, uint32_t n, const KPL::RectTmpl<double>& clip,
                      const KPL::CTransformMatrix<double>& m) {
    if (n > 4 || !c0 || !c1 || !c2) badArguments();
    // The box starts as the point p0 and grows by the other two. Testing the box instead of the
    // triangle is cheap and errs on the side of keeping: a triangle that only passes near a corner
    // of the clip may be added, but none that is visible is dropped.
    KPL::RectTmpl<double> box(p0.x, p0.y, 0, 0);
    box.includePoint(p1);
    box.includePoint(p2);
    if (!meets(box, clip)) return;
    // The corners keep the order they were given in, each with its own colour.
    pushVertex(vertices, m, p0.x, p0.y, c0, n);
    pushVertex(vertices, m, p1.x, p1.y, c1, n);
    pushVertex(vertices, m, p2.x, p2.y, c2, n);
}

}  // namespace TulnOrvo
