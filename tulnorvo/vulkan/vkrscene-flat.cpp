// Flat fill items, the flat-fill steps of the scene build and the vertex cache.
#include <cstring>

#include "kplerror.h"
#include "kplhash.h"
#include "transformstate.h"
#include "vkrcaches.h"
#include "vkrcolour.h"
#include "vkrscene.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = kVkRScenePlace;

[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void internal(const char* text, int line = __builtin_LINE()) { throwVornInternalError(text, kPlace, line); }

// The comparison is exact: a component counts as masked only at 0.0f, so a mask of 1, 1, 0, 1
// gives true and 1, 1, 0.5, 1 gives false. The pointer must lead to four floats.
bool anyMasked(const float* mask) {
    for (int i = 0; i < 4; ++i)
        if (mask[i] == 0.0f) return true;
    return false;
}

}  // namespace

// The shape's hash seeds the matrix hash, so one shape under two matrices gets two keys. An item's
// pixel offset is not part of the key, which lets the same glyph at many positions share one set
// of vertices. A null or unhashable shape throws.
uint64_t shapeVertexKey(const KPL::shared_ptr<KPL::IDOMShape>& shape, const KPL::CTransformMatrix<double>& transform) {
    if (!shape) badArguments();
    uint64_t hash = 0;
    if (!shape->computeHash(hash)) internal("Internal Error: Failed to hash a shape");
    uint64_t key = hash;
    KPL::hashMatrix(transform, &key);
    return key;
}

// --- The vertex cache ------------------------------------------------------------------

bool CVkRVertexCache::findVertices(uint64_t key, CVkRVertexInfo& out) {
    // The lookup takes two steps: the key gives an index range and a buffer serial, and the serial
    // gives the buffer. If the buffer is no longer found, the range alone is useless and the call
    // reports a miss. The output is written only on success.
    CCachedVertexInfo info;
    if (!vertexInfo.find(key, info)) return false;
    KPL::shared_ptr<CVkRVertexBuffer> buffer;
    if (!vertexBuffers.find(info.vertexBufferKey, buffer) || !buffer) return false;
    out.buffer = buffer;
    out.firstIndex = uint32_t(info.firstIndex);
    out.indexCount = uint32_t(info.indexCount);
    return true;
}

void CVkRVertexCache::addVertices(uint64_t key, const CVkRVertexInfo& info) {
    if (!info.buffer) badArguments();
    CCachedVertexInfo record;
    record.firstIndex = int32_t(info.firstIndex);
    record.indexCount = int32_t(info.indexCount);
    // The record keeps the buffer's serial instead of a pointer, so the record itself does not
    // hold the buffer. The buffer has to be put in its own cache as well, or findVertices would
    // miss on its second step.
    record.vertexBufferKey = info.buffer->getSerial();
    vertexInfo.put(key, record, 1);
    putVertexBuffer(info.buffer);
}

bool CVkRVertexCache::findShapeVertices(const KPL::shared_ptr<KPL::IDOMShape>& shape,
                                        const KPL::CTransformMatrix<double>& transform, CVkRVertexInfo& out) {
    if (!shape) badArguments();
    return findVertices(shapeVertexKey(shape, transform), out);
}

void CVkRVertexCache::addShapeVertices(const KPL::shared_ptr<KPL::IDOMShape>& shape,
                                       const KPL::CTransformMatrix<double>& transform, const CVkRVertexInfo& info) {
    if (!shape || !info.buffer) badArguments();
    addVertices(shapeVertexKey(shape, transform), info);
}

// --- Flat items ----------------------------------------------------------------------------

std::unique_ptr<CVkRSceneFlatItem> CVkRSceneFlatItem::create(const KPL::shared_ptr<KPL::IDOMShape>& shape,
                                                             const KPL::CTransformMatrix<double>& transform,
                                                             const KPL::shared_ptr<KPL::IDOMColor>& colour,
                                                             float opacity, int32_t blendMode, bool alphaIsShape,
                                                             bool softMaskInEffect, bool transparencySeen,
                                                             const float* overprintMask, int32_t offsetX,
                                                             int32_t offsetY) {
    std::unique_ptr<CVkRSceneFlatItem> item(new CVkRSceneFlatItem());
    item->reset();
    item->init(shape, transform, colour, opacity, blendMode, alphaIsShape, softMaskInEffect, transparencySeen,
               overprintMask, offsetX, offsetY);
    return item;
}

void CVkRSceneFlatItem::init(const KPL::shared_ptr<KPL::IDOMShape>& itemShape,
                             const KPL::CTransformMatrix<double>& transform,
                             const KPL::shared_ptr<KPL::IDOMColor>& colour, float opacity, int32_t mode,
                             bool isShape, bool softMaskInEffect, bool transparencySeen, const float* mask,
                             int32_t offsetX, int32_t offsetY) {
    // Written as a negated range test so that a NaN opacity is refused too. Callers have to drop
    // empty shapes beforehand, since an empty one throws here.
    if (!itemShape || itemShape->isEmpty() || !colour || !(opacity >= 0.0f && opacity <= 1.0f)) badArguments();
    reset();
    shape = itemShape;
    m_offsetX = offsetX;
    m_offsetY = offsetY;
    matrix = transform;
    // Only the item's bounds are moved by the offset; the shape and its matrix stay where they
    // are. With shape bounds at x 2 and an offset of 300, the item's bounds start at 302 while the
    // vertex key is unchanged.
    const KPL::RectTmpl<int32_t> b = shape->getPixelBounds();
    bounds = KPL::RectTmpl<int32_t>(b.x + offsetX, b.y + offsetY, b.width, b.height);
    m_colourSpace = colour->getColorSpace();
    const uint8_t n = m_colourSpace->getNumComponents();
    // fillPushBufferWithColours copies the components into a local array of 32 floats, so this
    // limit has to hold before any colour is stored.
    if (n > 32) badArguments();
    for (uint8_t i = 0; i < n; ++i) m_colour[i] = colour->getComponent(i);
    // The two alphas multiply: a colour alpha of 0.5 at opacity 0.5 gives 0.25. Only a product
    // below 1 makes the item transparent on this account.
    sourceAlpha = colour->getAlpha() * opacity;
    blendMode = mode;
    alphaIsShape = isShape ? 1 : 0;
    // Blend mode 1 is the one mode that does not make the item transparent by itself. A soft mask
    // does so even at full alpha.
    bool isTransparent = sourceAlpha < 1.0f || blendMode != 1 || softMaskInEffect;
    if (mask) {
        std::memcpy(overprintMask, mask, sizeof(overprintMask));
        const bool masked = anyMasked(mask);
        // A masked item is also forced to be transparent once transparency has been seen in the
        // build. So at alpha 1, mode 1 and no soft mask, a masked item gets pipeline type 4 before
        // that point and type 1 after it.
        if (masked && transparencySeen) {
            isTransparent = true;
            m_pipelineType = 1;
        } else {
            // Transparency wins over the mask: type 1 if transparent, type 4 if opaque but masked,
            // type 0 if opaque and unmasked.
            m_pipelineType = isTransparent ? 1 : (masked ? 4 : 0);
        }
    } else {
        m_pipelineType = isTransparent ? 1 : 0;
    }
    transparent = isTransparent ? 1 : 0;
    int32_t rows = 0;
    const KPL::TulnShapeBand* bands = shape->getSpans(rows);
    // Each band reaches down to the y of the next, so the last one only closes the shape and adds
    // no quads. Two x values make one quad: bands with 4, 2 and 0 values give 2 + 1 = 3 quads. The
    // loops in fillVertices must produce exactly this number, because the staging space is
    // reserved from it.
    m_quadCount = 0;
    for (int32_t k = 0; k + 1 < rows; ++k) m_quadCount += uint32_t(bands[k].n / 2);
}

void CVkRSceneFlatItem::reset() {
    resetCommon();
    m_sharesVertices = false;
    // Creating an item clears this flag, so setPlacesVertices has to be called after create and
    // before countVertices.
    m_placesVertices = false;
    m_colourSpace = nullptr;
    m_quadCount = 0;
    m_pipelineType = 0;
    matrix = KPL::CTransformMatrix<double>();
}

KPL::shared_ptr<KPL::IDOMColorSpace> CVkRSceneFlatItem::getColorSpace() const {
    if (!m_colourSpace) internal("Internal Error: Missing color space");
    return m_colourSpace;
}

// Decides who owns the vertices, and reserves space only for owners. An item either places its
// own, finds them in the cache, is the first in this build with its key, or shares those of an
// earlier item. fillVertices and setVertexBuffers act on the choice recorded in m_sharesVertices.
void CVkRSceneFlatItem::countVertices(CVkRVertexSlots& slots, CVkRVertexCache* cache, CVkRSharedVertexMap& shared) {
    if (!shape) internal("Internal Error: Flat item has no shape");
    // Placed vertices have the offset written into them, so they fit this item alone and bypass
    // both the cache and the shared map.
    if (m_placesVertices) {
        slots[0].vertexCount += int32_t(4 * m_quadCount);
        slots[0].indexCount += int32_t(6 * m_quadCount);
        m_sharesVertices = false;
        return;
    }
    // On a hit the range arrives with its buffer already set. That is how setVertexBuffers later
    // tells a cache hit from an item that shares with another in this build.
    if (cache && cache->findShapeVertices(shape, matrix, drawRange)) {
        commitRange = drawRange;
        m_sharesVertices = true;
        return;
    }
    const uint64_t key = shapeVertexKey(shape, matrix);
    auto it = shared.find(key);
    if (it == shared.end()) {
        slots[0].vertexCount += int32_t(4 * m_quadCount);
        slots[0].indexCount += int32_t(6 * m_quadCount);
        // The entry is a placeholder without a buffer. The owning item replaces it with the real
        // range in setVertexBuffers.
        shared.emplace(key, drawRange);
        m_sharesVertices = false;
        return;
    }
    // A buffer in the entry means that setVertexBuffers has already run for its owner. Items
    // sharing a map must all be counted before any of them gets its buffers.
    if (it->second.buffer) internal("Internal Error: Pending vertex has buffer set");
    drawRange = commitRange = it->second;
    m_sharesVertices = true;
}

void CVkRSceneFlatItem::fillVertices(CVkRVertexSlots& slots) {
    if (m_sharesVertices) return;
    if (!shape) internal("Internal Error: Scene item incorrect internal state");
    CVkRVertexStaging& slot = slots[0];
    const uint64_t w = uint64_t(slot.verticesFilled), i = uint64_t(slot.indicesFilled);
    // A vertex is two floats and a quad has four vertices and six indices. For 3 quads the slot
    // needs 24 more floats and 18 more indices, so the arrays must have been sized from the totals
    // of countVertices before this runs.
    if (slot.vertices.size() < 2 * w + 8 * uint64_t(m_quadCount)) internal("Internal Error: Vertex buffer too small");
    if (slot.indices.size() < i + 6 * uint64_t(m_quadCount)) internal("Internal Error: Indices buffer too small");
    // The item's indices start at the current fill level of the slot, which has to be read before
    // the quads are written.
    drawRange.firstIndex = commitRange.firstIndex = uint32_t(i);
    drawRange.indexCount = commitRange.indexCount = 6 * m_quadCount;
    int32_t rows = 0;
    const KPL::TulnShapeBand* bands = shape->getSpans(rows);
    if (rows < 2 || !bands) internal("Internal Error: Invalid shape found");
    const uint32_t firstVertex = uint32_t(slot.verticesFilled);
    for (int32_t k = 0; k + 1 < rows; ++k) {
        const int32_t y0 = bands[k].y, y1 = bands[k + 1].y;
        // The x values are taken in pairs, left and right edge, and an odd last value is skipped.
        // This matches the n / 2 used for m_quadCount.
        for (int32_t j = 0; j + 1 < bands[k].n; j += 2) writeVkRQuad(slot, matrix, bands[k].x[j], y0, bands[k].x[j + 1], y1);
    }
    if (m_placesVertices) {
        float offset[2];
        placedOffset(offset);
        float* v = slot.vertices.data() + size_t(firstVertex) * 2;
        // Starting at firstVertex limits the shift to the vertices this item has just written;
        // those before it in the slot belong to other items.
        for (uint32_t n = firstVertex; n < uint32_t(slot.verticesFilled); ++n, v += 2) {
            v[0] += offset[0];
            v[1] += offset[1];
        }
    }
}

// Converts the pixel offset with the linear part of the matrix only. It is a displacement, so
// adding the translation would apply it twice. With xx and yy at 0.002 and xy and yx at 0, an
// offset of (100, 50) becomes (0.2, 0.1).
void CVkRSceneFlatItem::placedOffset(float offset[2]) const {
    offset[0] = float(m_offsetX * matrix.xx + m_offsetY * matrix.yx);
    offset[1] = float(m_offsetX * matrix.xy + m_offsetY * matrix.yy);
}

void CVkRSceneFlatItem::setVertexBuffers(const CVkRVertexBuffers& buffers, CVkRVertexCache* cache,
                                         CVkRSharedVertexMap& shared) {
    if (m_placesVertices) {
        drawRange.buffer = commitRange.buffer = buffers[0];
        return;
    }
    // A shared range that already has a buffer came from the cache and is complete.
    if (m_sharesVertices && drawRange.buffer) return;
    const uint64_t key = shapeVertexKey(shape, matrix);
    if (m_sharesVertices) {
        // The owner must have passed through here before the items that share with it, since it is
        // the owner that puts the buffer in the entry. Handling the items in the order they were
        // counted ensures this.
        auto it = shared.find(key);
        if (it == shared.end() || !it->second.buffer) internal("Internal error: failed to get cached vertex paint info");
        drawRange = commitRange = it->second;
        return;
    }
    drawRange.buffer = commitRange.buffer = buffers[0];
    // Only the owner adds its range to the cache, under the key that countVertices looks up.
    if (cache && drawRange.buffer) cache->addShapeVertices(shape, matrix, drawRange);
    auto it = shared.find(key);
    if (it == shared.end()) internal("Internal error: failed to get cached vertex paint info");
    if (it->second.buffer) internal("Internal Error: Pending vertex has buffer set");
    // Publishes the finished range, buffer included, for the later items of this build with the
    // same key.
    it->second = drawRange;
}

void CVkRSceneFlatItem::fillPushBufferWithColours(void* buffer, uint32_t size) const {
    if (!m_colourSpace) internal("Internal Error: Missing color space");
    const uint32_t n = m_colourSpace->getNumComponents();
    if (!buffer || size < 4 * n) badArguments();
    float values[32];
    // Spaces with four components are written as complements, so 0.25 goes out as 0.75. Other
    // component counts are copied unchanged.
    for (uint32_t i = 0; i < n; ++i) values[i] = n == 4 ? 1.0f - m_colour[i] : m_colour[i];
    std::memcpy(buffer, values, 4 * n);
}

void CVkRSceneFlatItem::fillPushBufferWithOffset(void* buffer, uint32_t size) const {
    if (!buffer || size < 8) badArguments();
    float offset[2] = {0.0f, 0.0f};
    // Items that placed their vertices already carry the offset in them and send zero here;
    // sending it again would move them twice. Other items rely on this value, as their vertices
    // may be shared between positions.
    if (!m_placesVertices) placedOffset(offset);
    std::memcpy(buffer, offset, 8);
}

void CVkRSceneFlatItem::fillPushBufferWithConstantTransparency(void* buffer, uint32_t size) const {
    writeTransparency(buffer, size);
}

// --- The flat-fill steps of the build ------------------------------------------------------

namespace {

struct CFlatPaint {
    KPL::shared_ptr<CVkRColourScenario> scenario;
    KPL::shared_ptr<KPL::IDOMColor> colour;
    // All ones masks nothing, in the sense of anyMasked.
    float mask[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    bool masked = false;
};

// The scenario, the mask and the colour in the scene's space; false when nothing is painted.
bool preparePaint(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                  const KPL::shared_ptr<KPL::IDOMColor>& colour, const CVkRPaintParams& paint, CFlatPaint& out) {
    out.scenario = renderer.getColourScenario(colour->getColorSpace(), state, transform, paint.overprint != 0,
                                              paint.overprintMode != 0, paint.colourManagement != 0);
    // On this path the output colour stays null, so callers must stop on false before they create
    // an item.
    if (out.scenario->getKind() == CVkRColourScenario::NoPaint) return false;
    out.masked = out.scenario->getOverprintMask(colour, out.mask);
    out.colour = out.scenario->getOutputColour(colour);
    return true;
}

}  // namespace

void CVulkanRenderer::addFlatFill(CVkRBuildSceneState& state, const CTransformState& transform,
                                  const KPL::shared_ptr<KPL::IDOMShape>& shape,
                                  const KPL::shared_ptr<KPL::IDOMColor>& colour, float opacity,
                                  const CVkRPaintParams& paint) {
    if (!state.scene || !shape || !colour) badArguments();
    // An empty shape paints nothing and is dropped quietly, whereas the item's init would throw on
    // it.
    if (shape->isEmpty()) return;
    // Set before the item is created, so that this item sees it too, and never cleared here.
    // Opacity 0.5 sets it; 0 and 1 do not.
    if (opacity != 1.0f && opacity != 0.0f) state.transparencySeen = 1;
    CFlatPaint p;
    if (!preparePaint(*this, state, transform, colour, paint, p)) return;
    const bool softMask = bool(state.softMask);
    // Without a masked component, or in blend modes 1 and 2, the item goes straight into the scene
    // with its own blend mode.
    if (!p.masked || paint.blendMode == 1 || paint.blendMode == 2) {
        state.scene->addItem(CVkRSceneFlatItem::create(shape, state.scene->getMatrix(), p.colour, opacity,
                                                       paint.blendMode, paint.alphaIsShape != 0, softMask,
                                                       state.transparencySeen != 0, p.mask, 0, 0));
        return;
    }
    // The blend happens once, when the group is composited; the mask acts inside it.
    std::unique_ptr<CVkRSceneGroupItem> group =
        CVkRSceneGroupItem::createForRect(state, shape->getPixelBounds(), paint.blendMode);
    KPL::shared_ptr<CVkRScene> nested = group->getGroupScene();
    // The inner item uses the group scene's matrix, blend mode 1 and no soft mask; the real blend
    // mode and the build state went to the group. It keeps the opacity and the mask.
    nested->addItem(CVkRSceneFlatItem::create(shape, nested->getMatrix(), p.colour, opacity, 1, paint.alphaIsShape != 0,
                                              false, state.transparencySeen != 0, p.mask, 0, 0));
    state.scene->addItem(std::move(group));
}

void CVulkanRenderer::addFlatFills(CVkRBuildSceneState& state, const CTransformState& transform,
                                   const std::vector<CVkRPlacedShape>& shapes,
                                   const KPL::shared_ptr<KPL::IDOMColor>& colour, float opacity,
                                   const CVkRPaintParams& paint) {
    if (!state.scene || !colour) badArguments();
    if (shapes.empty()) return;
    if (opacity != 1.0f && opacity != 0.0f) state.transparencySeen = 1;
    // The scenario, colour and mask are worked out once and serve the whole list.
    CFlatPaint p;
    if (!preparePaint(*this, state, transform, colour, paint, p)) return;
    const bool softMask = bool(state.softMask);
    const bool direct = !p.masked || paint.blendMode == 1 || paint.blendMode == 2;
    for (const CVkRPlacedShape& placed : shapes) {
        // A null shape throws, and so does an empty one when its item is created. Items added
        // before that point stay in the scene.
        if (!placed.shape) throwVornInternalError("Internal error: Invalid shape", kPlace);
        if (direct) {
            std::unique_ptr<CVkRSceneFlatItem> item = CVkRSceneFlatItem::create(
                placed.shape, state.scene->getMatrix(), p.colour, opacity, paint.blendMode, paint.alphaIsShape != 0,
                softMask, state.transparencySeen != 0, p.mask, placed.x, placed.y);
            // The glyphs of a run, in their own vertices, become one draw.
            item->setPlacesVertices();
            state.scene->addItem(std::move(item));
            continue;
        }
        // The shape's own bounds do not include its position, so the group's rectangle must be
        // moved to it. Bounds at (2, -10) placed at (300, 400) give a group at (302, 390).
        KPL::RectTmpl<int32_t> b = placed.shape->getPixelBounds();
        b.x += placed.x;
        b.y += placed.y;
        std::unique_ptr<CVkRSceneGroupItem> group = CVkRSceneGroupItem::createForRect(state, b, paint.blendMode);
        KPL::shared_ptr<CVkRScene> nested = group->getGroupScene();
        // The offset is passed here as well. This item does not place its vertices, so equal
        // glyphs in separate groups can still share them.
        nested->addItem(CVkRSceneFlatItem::create(placed.shape, nested->getMatrix(), p.colour, opacity, 1,
                                                  paint.alphaIsShape != 0, false, state.transparencySeen != 0, p.mask,
                                                  placed.x, placed.y));
        state.scene->addItem(std::move(group));
    }
}

KPL::shared_ptr<CVkRColourScenario> CVulkanRenderer::getColourScenario(
    const KPL::shared_ptr<KPL::IDOMColorSpace>& sourceSpace, const CVkRBuildSceneState& state,
    const CTransformState& transform, bool overprint, bool overprintMode, bool preserveBlack) {
    // Only these three rendering-intent fields of the transform state reach the choice of
    // scenario.
    CVkRIntentSettings settings;
    settings.intentSet = transform.renderingIntentSet;
    settings.intent = transform.renderingIntent;
    settings.blackPointCompensation = transform.blackPointCompensation;
    return getColourScenario(sourceSpace, state, settings, overprint, overprintMode, preserveBlack);
}

KPL::shared_ptr<CVkRColourScenario> CVulkanRenderer::getColourScenario(
    const KPL::shared_ptr<KPL::IDOMColorSpace>& sourceSpace, const CVkRBuildSceneState& state,
    const CVkRIntentSettings& settings, bool overprint, bool overprintMode, bool preserveBlack) {
    // The qualified name is needed: inside the class the plain name would find the member
    // overloads and hide the namespace function.
    return TulnOrvo::getColourScenario(m_colourScenarioCache, sourceSpace, state, settings, overprint, overprintMode,
                                       preserveBlack);
}

}  // namespace TulnOrvo
