// The scene, the common part of its items, the items that the renderer core
// draws without builders of their own, and the build state.
#include "vkrscene.h"

#include <cstring>

#include "dombrush.h"
#include "kplerror.h"
#include "vkrcaches.h"
#include "vkrcolour.h"
#include "vkrcommandbuffers.h"
#include "vkrimage.h"
#include "vkrpipelines.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = kVkRScenePlace;

// The default argument is evaluated where the function is called, so the error carries the line of
// the failed check and not this one.
[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void internal(const char* text, int line = __builtin_LINE()) { throwVornInternalError(text, kPlace, line); }

}  // namespace

// --- The build state ------------------------------------------------------------------------

CVkRBuildSceneState::CVkRBuildSceneState()
    : uploadedImages(std::make_shared<std::map<uint64_t, KPL::shared_ptr<CVkRUploadedImage>>>()) {}
// A copy shares the map of uploaded images, because copying its shared pointer leaves both states
// on the same map. An image entered through one state is found through the other.
CVkRBuildSceneState::CVkRBuildSceneState(const CVkRBuildSceneState&) = default;
CVkRBuildSceneState& CVkRBuildSceneState::operator=(const CVkRBuildSceneState&) = default;
CVkRBuildSceneState::~CVkRBuildSceneState() = default;

KPL::shared_ptr<KPL::IDOMColorSpace> CVkRBuildSceneState::targetColourSpace() const {
    if (!scene) badArguments();
    return scene->getColorSpace();
}

// --- Items --------------------------------------------------------------------------------

CVkRSceneItem::CVkRSceneItem() { resetCommon(); }

CVkRSceneItem::~CVkRSceneItem() = default;

// Runs from the constructor and from the items' own resets. It clears the links without telling
// the neighbours, so an item that sits in a scene's list must not be reset: the list would be cut
// there and the items after it lost to the walks. The matrix is left as it was.
void CVkRSceneItem::resetCommon() {
    previous = next = nextUncommitted = nullptr;
    owner = nullptr;
    transparent = 0;
    sourceAlpha = 1.0f;
    blendMode = 1;
    alphaIsShape = 0;
    for (float& m : overprintMask) m = 1.0f;
    bounds = KPL::RectTmpl<int32_t>();
    shape = nullptr;
    drawRange = CVkRVertexInfo();
    commitRange = CVkRVertexInfo();
}

const CVkRVertexInfo& CVkRSceneItem::getVertexInfo() const {
    // The buffer arrives last, in the setVertexBuffers walk, after the range has been filled in.
    // Asking for the range before the scene is finished therefore ends here.
    if (!drawRange.buffer) internal("Internal Error: Null vertex information in scene item");
    return drawRange;
}

const CVkRVertexInfo& CVkRSceneItem::getCommitVertexInfo() const {
    if (!commitRange.buffer) internal("Internal Error: Null vertex information in scene item");
    return commitRange;
}

void CVkRSceneItem::fillPushBufferWithOffset(void* buffer, uint32_t size) const {
    if (!buffer || size < 8) badArguments();
    std::memset(buffer, 0, 8);
}

void CVkRSceneItem::writeTransparency(void* buffer, uint32_t size) const {
    // Alpha lies at byte 0, the shape value at 4, the flag at 8 and the four mask floats at 12 to
    // 27. Bytes 28 to 31 keep what the caller had there.
    if (!buffer || size < 32) badArguments();
    uint8_t* b = static_cast<uint8_t*>(buffer);
    const float shapeValue = 1.0f;
    // Widened from one byte to four, so that the copy below writes a whole integer of 0 or 1.
    const int32_t isShape = alphaIsShape ? 1 : 0;
    std::memcpy(b, &sourceAlpha, 4);
    std::memcpy(b + 4, &shapeValue, 4);
    std::memcpy(b + 8, &isShape, 4);
    std::memcpy(b + 12, overprintMask, 16);
}

// --- The scene --------------------------------------------------------------------------

KPL::shared_ptr<CVkRScene> CVkRScene::create(KPL::IKPLClassFactory* factory, const CVulkanDevice* device,
                                             const KPL::shared_ptr<KPL::IDOMColorSpace>& colourSpace,
                                             int32_t renderingIntent, int32_t blackPoint,
                                             const KPL::shared_ptr<CVkRColourIntercepts>& intercepts,
                                             const KPL::CTransformMatrix<double>& matrix) {
    // The device may be null here: a scene without one can still take items, and finalize is where
    // it is refused.
    if (!factory || !colourSpace || !intercepts) badArguments();
    KPL::shared_ptr<CVkRScene> scene = KPL::makeObject<CVkRScene>();
    scene->m_factory = KPL::shared_ptr<KPL::IKPLClassFactory>(factory);
    scene->m_device = device;
    scene->m_colourSpace = colourSpace;
    scene->m_renderingIntent = renderingIntent;
    scene->m_blackPoint = blackPoint;
    scene->m_intercepts = intercepts;
    scene->m_matrix = matrix;
    return scene;
}

CVkRScene::~CVkRScene() {
    // Iteratively: a long scene never recurses.
    for (CVkRSceneItem* item = m_first; item;) {
        // The link has to be read before the delete frees the item that holds it. Nested scenes
        // are released by the items that hold them, so the call depth follows the nesting and not
        // the number of items.
        CVkRSceneItem* next = item->next;
        delete item;
        item = next;
    }
}

KPL::shared_ptr<KPL::IDOMColorSpace> CVkRScene::getColorSpace() const {
    if (!m_colourSpace) internal("Internal error: Scene has no color space");
    return m_colourSpace;
}

void CVkRScene::addItem(std::unique_ptr<CVkRSceneItem> item) {
    if (!m_colourSpace) internal("Internal error: Scene has no color space");
    if (m_finalized) internal("Internal error: Scene already finalized");
    // The item must be fresh. One that already has an owner or neighbours would end up in two
    // lists and be deleted twice.
    if (!item || item->owner || item->previous || item->next) badArguments();
    // Flat fills and shades push colours of the scene's own space.
    const int32_t type = item->getType();
    if (type == kVkRFlatItem || type == kVkRShadeItem) {
        KPL::IDOMColorSpace* space = item->itemColourSpace();
        if (!space) internal("Internal Error: Missing color space");
        if (!m_intercepts->isSameSpace(m_colourSpace, KPL::shared_ptr<KPL::IDOMColorSpace>(space), false))
            badArguments();
    }
    // Ownership passes here, after the last check that can throw. Until this point a failure
    // destroys the item through its unique_ptr; from here on only pointers and the count change.
    CVkRSceneItem* raw = item.release();
    raw->owner = this;
    raw->previous = m_last;
    if (m_last)
        m_last->next = raw;
    else
        m_first = raw;
    m_last = raw;
    ++m_count;
}

// An empty scene gives true. A group item gives false at once, without a look into its nested
// scene.
bool CVkRScene::drawsOpaque() const noexcept {
    for (const CVkRSceneItem* item = m_first; item; item = item->next) {
        // A flat item needs a commit when its pipeline is the transparent one, so a single
        // half-transparent fill is enough to make the answer false.
        if (item->getType() != kVkRFlatItem || item->needsCommit()) return false;
        const int32_t kind = item->getPipelineType();
        if (kind != kVkROpaquePipeline && kind != kVkROverprintPipeline) return false;
    }
    return true;
}

void CVkRScene::countVertices(CVkRVertexSlots& slots, CVkRVertexCache* cache, CVkRSharedVertexMap& shared) {
    for (CVkRSceneItem* item = m_first; item; item = item->next) item->countVertices(slots, cache, shared);
}

// Runs in list order, with a group writing its own quad before its nested scene. The slots'
// cursors carry the position from item to item, so the ranges depend on this order.
void CVkRScene::fillVertices(CVkRVertexSlots& slots) {
    for (CVkRSceneItem* item = m_first; item; item = item->next) item->fillVertices(slots);
}

void CVkRScene::setVertexBuffers(const CVkRVertexBuffers& buffers, CVkRVertexCache* cache,
                                 CVkRSharedVertexMap& shared) {
    for (CVkRSceneItem* item = m_first; item; item = item->next) item->setVertexBuffers(buffers, cache, shared);
}

// Three walks over the items: count, fill, hand out buffers. Storage is allocated between the
// first two and uploaded between the last two, so the steps cannot be swapped. Nested scenes are
// reached through their group items, and their own finalized flags are not set by this call.
void CVkRScene::finalize(const KPL::shared_ptr<CVkRCommandBuffer>& commandBuffer, CVkRVertexCache* cache) {
    if (!commandBuffer) badArguments();
    if (m_finalized) internal("Internal Error: Scene already finalized");
    if (!m_colourSpace || !m_device) internal("Internal Error: Scene not initialized");
    CVkRSharedVertexMap shared;
    CVkRVertexSlots slots;
    for (size_t i = 0; i < slots.size(); ++i) slots[i].floatsPerVertex = kVkRVertexLayoutFloats[i];
    countVertices(slots, cache, shared);
    for (CVkRVertexStaging& slot : slots) slot.allocate();
    fillVertices(slots);
    CVkRVertexBuffers buffers;
    std::vector<CVulkanVertexUpload> uploads;
    std::vector<size_t> uploaded;
    for (size_t i = 0; i < slots.size(); ++i) {
        const CVkRVertexStaging& slot = slots[i];
        // Counts and cursors must agree exactly. A scene of one group counts 4 vertices and 6
        // indices in slot 0 and must have filled just those; a shortfall would upload entries that
        // no item wrote.
        if (slot.verticesFilled != slot.vertexCount)
            internal("Internal Error: Unexpected number of vertex slots populated");
        if (slot.indicesFilled != slot.indexCount) internal("Internal Error: Unexpected number of index slots populated");
        // A slot without data gets no buffer, and its entry in the buffer array stays null.
        if (slot.vertexCount == 0 || slot.indexCount == 0) continue;
        uploads.push_back({std::as_bytes(std::span<const float>(slot.vertices)),
                           std::as_bytes(std::span<const uint32_t>(slot.indices))});
        // Remembers which slot each upload came from, since skipped slots shift the positions.
        // With data in slots 0 and 3 alone, this holds 0 and 3, and the second pair goes to
        // buffers[3].
        uploaded.push_back(i);
    }
    if (!uploads.empty()) {
        // Every slot of the scene, nested scenes included, in one submission.
        std::vector<CVulkanBufferPair> pairs = uploadVertexAndIndexBufferSets(*m_device, commandBuffer->get(), uploads);
        for (size_t k = 0; k < pairs.size(); ++k) {
            try {
                buffers[uploaded[k]] = KPL::makeObject<CVkRVertexBuffer>(m_device, pairs[k]);
            } catch (...) {
                // Pairs before k already belong to buffer objects, which release them as the stack
                // unwinds. The failed one and those after it have no owner yet: with three pairs
                // and a failure at k = 1, pairs 1 and 2 are destroyed here.
                for (size_t j = k; j < pairs.size(); ++j) destroyVulkanBufferPair(*m_device, pairs[j]);
                throw;
            }
        }
    }
    setVertexBuffers(buffers, cache, shared);
    // Set last, so that an exception in any earlier step leaves the scene unfinished.
    m_finalized = true;
}

// --- Group items --------------------------------------------------------------------------

std::unique_ptr<CVkRSceneGroupItem> CVkRSceneGroupItem::create(const KPL::shared_ptr<CVkRScene>& scene,
                                                               const KPL::shared_ptr<KPL::IDOMShape>& shape,
                                                               const KPL::CTransformMatrix<double>& matrix,
                                                               float opacity, int32_t blendMode, bool alphaIsShape,
                                                               bool isolated, bool knockout) {
    // The opacity test is written as a negated range so that NaN, which fails both comparisons, is
    // refused too.
    if (!scene || !shape || !shape->isRectangular() || !(opacity >= 0.0f && opacity <= 1.0f)) badArguments();
    std::unique_ptr<CVkRSceneGroupItem> item(new CVkRSceneGroupItem());
    item->reset();
    item->matrix = matrix;
    item->m_scene = scene;
    item->shape = shape;
    item->sourceAlpha = opacity;
    item->blendMode = blendMode;
    item->alphaIsShape = alphaIsShape ? 1 : 0;
    item->m_isolated = isolated ? 1 : 0;
    item->m_knockout = knockout ? 1 : 0;
    // Makes needsCommit true for a group whatever its opacity, 1.0 included.
    item->transparent = 1;
    item->bounds = shape->getPixelBounds();
    return item;
}

std::unique_ptr<CVkRSceneGroupItem> CVkRSceneGroupItem::createForRect(const CVkRBuildSceneState& state,
                                                                      const KPL::RectTmpl<int32_t>& rect,
                                                                      int32_t blendMode) {
    // A rectangle without area is refused here because fillVertices would later throw for bounds
    // of zero width or height.
    if (rect.width <= 0 || rect.height <= 0 || !state.scene) badArguments();
    const CVkRScene& current = *state.scene;
    // The nested scene takes over the current matrix, so its items use the same device pixels as
    // the rectangle. It starts empty; the caller reaches it through getGroupScene to add content.
    KPL::shared_ptr<CVkRScene> nested = CVkRScene::create(current.getFactory(), current.getDevice(),
                                                          current.getColorSpace(), 1, 0, current.getIntercepts(),
                                                          current.getMatrix());
    KPL::shared_ptr<KPL::IDOMShape> shape = KPL::IDOMShape::create(current.getFactory(), 96.0f, rect);
    return create(nested, shape, current.getMatrix(), 1.0f, blendMode, false, false, false);
}

KPL::shared_ptr<CVkRScene> CVkRSceneGroupItem::getGroupScene() const {
    if (!m_scene) internal("Internal Error: Group scene is null");
    return m_scene;
}

void CVkRSceneGroupItem::countVertices(CVkRVertexSlots& slots, CVkRVertexCache* cache, CVkRSharedVertexMap& shared) {
    // The nested scene adds to the same totals: a group that holds one empty group comes to 8
    // vertices and 12 indices in slot 0.
    slots[0].vertexCount += 4;
    slots[0].indexCount += 6;
    if (m_scene) m_scene->countVertices(slots, cache, shared);
}

void CVkRSceneGroupItem::fillVertices(CVkRVertexSlots& slots) {
    if (!shape) internal("Internal Error: Scene item incorrect internal state");
    if (shape->isEmpty()) return;
    int32_t rows = 0;
    const KPL::TulnShapeBand* bands = shape->getSpans(rows);
    // A rectangle is two bands: the first gives the top row with its left and right edge, the
    // second the bottom row. For x 10 to 50 and y 20 to 80 the quad runs from (10, 20) to (50,
    // 80).
    if (rows != 2 || !bands || bands[0].n != 2) internal("Internal Error: Multiple spans for a group shape");
    CVkRVertexStaging& slot = slots[0];
    // The vector's size counts floats while the cursor counts vertices of two floats, so with 4
    // vertices filled the next quad needs 16 floats. The sum is done in 64 bits so that it cannot
    // wrap. writeVkRQuad itself checks nothing.
    if (uint64_t(slot.vertices.size()) < uint64_t(slot.verticesFilled) * 2 + 8)
        internal("Internal Error: Vertex buffer too small");
    if (uint64_t(slot.indices.size()) < uint64_t(slot.indicesFilled) + 6)
        internal("Internal Error: Indices buffer too small");
    // Taken before writeVkRQuad moves the cursor. Draw and commit cover the same quad, so they
    // share one range.
    drawRange.firstIndex = commitRange.firstIndex = uint32_t(slot.indicesFilled);
    drawRange.indexCount = commitRange.indexCount = 6;
    if (bounds.width <= 0 || bounds.height <= 0) internal("Internal Error: Invalid bounds for group");
    writeVkRQuad(slot, matrix, bands[0].x[0], bands[0].y, bands[0].x[1], bands[1].y);
    if (m_scene) m_scene->fillVertices(slots);
}

void CVkRSceneGroupItem::setVertexBuffers(const CVkRVertexBuffers& buffers, CVkRVertexCache* cache,
                                          CVkRSharedVertexMap& shared) {
    drawRange.buffer = buffers[0];
    commitRange.buffer = buffers[0];
    if (m_scene) m_scene->setVertexBuffers(buffers, cache, shared);
}

void CVkRSceneGroupItem::fillPushBufferWithColours(void*, uint32_t) const {
    // A group has no colour of its own; its content comes from the nested scene.
    internal("Internal Error: Member should not be called");
}

void CVkRSceneGroupItem::fillPushBufferWithConstantTransparency(void* buffer, uint32_t size) const {
    writeTransparency(buffer, size);
}

void CVkRSceneGroupItem::reset() {
    resetCommon();
    m_scene = nullptr;
    m_isolated = m_knockout = 0;
}

// --- Quads --------------------------------------------------------------------------------

void writeVkRQuad(CVkRVertexStaging& slot, const KPL::CTransformMatrix<double>& m, int32_t x0, int32_t y0, int32_t x1,
                  int32_t y1) {
    // The caller must have made sure of room for 8 floats and 6 indices. Indices count from the
    // start of the slot's buffer, so they are offset by the vertices already there.
    const uint32_t v = uint32_t(slot.verticesFilled);
    float* out = slot.vertices.data() + size_t(v) * 2;
    const int32_t corners[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (const auto& c : corners) {
        // Points are row vectors, computed in double and narrowed at the end. With xx = 0.01, yx =
        // 0 and dx = -1, a tile 200 pixels wide maps x = 50 to -0.5.
        const double x = c[0], y = c[1];
        *out++ = float(x * m.xx + y * m.yx + m.dx);
        *out++ = float(x * m.xy + y * m.yy + m.dy);
    }
    uint32_t* idx = slot.indices.data() + slot.indicesFilled;
    // Two triangles that share the diagonal from the first to the third corner and turn the same
    // way. With v = 4 the indices are 4, 5, 6, 6, 7, 4.
    const uint32_t order[6] = {v, v + 1, v + 2, v + 2, v + 3, v};
    std::memcpy(idx, order, sizeof(order));
    // The cursor advances by vertices, not by the 8 floats written.
    slot.verticesFilled += 4;
    slot.indicesFilled += 6;
}

}  // namespace TulnOrvo
