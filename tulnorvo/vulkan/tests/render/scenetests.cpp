// The scene itself: adding items, finishing (counting, filling and uploading
// the vertex slots) and its refusals, the rectangle rule of the draw walk, the
// shader lookup, the shape and vertex caches, flat fills and scratch updates.
#include <cstring>
#include <functional>

#include "rendertestsupport.h"
#include "shaders/shaders.h"
#include "vkrcaches.h"
#include "vkrcolour.h"
#include "vkrscene.h"
#include "vkrscenestate.h"
#include "vkrshade.h"

using namespace TulnOrvo;
using namespace VornRenderTest;

namespace {

// The target size behind `toDevice`, which maps x from 0..16 and y from 0..8 to -1..1.
constexpr uint32_t kW = 16, kH = 8;

// An item of slot 0 that counts `counted` quads and writes `written`; with
// `indices` false it counts vertices but no indices.
class CCountingItem : public CVkRSceneItem {
public:
    // The two quad counts are separate so that a case can make an item break its promise: what
    // countVertices announces and what fillVertices delivers need not agree.
    CCountingItem(uint32_t counted, uint32_t written, bool indices)
        : m_counted(counted), m_written(written), m_indices(indices) {}
    int32_t getType() const override { return kVkRImageItem; }
    int32_t getPipelineType() const override { return 2; }
    // Adds to the slot's totals instead of setting them, since other items of the scene count into
    // the same slot. A quad is four vertices and six indices.
    void countVertices(CVkRVertexSlots& slots, CVkRVertexCache*, CVkRSharedVertexMap&) override {
        slots[0].vertexCount += int32_t(4 * m_counted);
        if (m_indices) slots[0].indexCount += int32_t(6 * m_counted);
    }
    void fillVertices(CVkRVertexSlots& slots) override {
        // Must be read before the first quad is written, because writing moves indicesFilled on.
        // After an item of one quad, the next one starts at index 6.
        drawRange.firstIndex = uint32_t(slots[0].indicesFilled);
        for (uint32_t i = 0; i < m_written; ++i) {
            if (m_indices) {
                writeVkRQuad(slots[0], matrix, 0, 0, 1, 1);
            } else {
                // Advances the filled count without writing vertex data, so that counted and
                // filled vertices still agree when the scene compares them.
                slots[0].verticesFilled += 4;
            }
        }
        drawRange.indexCount = m_indices ? 6 * m_written : 0;
    }
    // The item draws and commits from the buffer of slot 0. If the scene made none for that slot,
    // both ranges stay without a buffer and asking for them throws.
    void setVertexBuffers(const CVkRVertexBuffers& buffers, CVkRVertexCache*, CVkRSharedVertexMap&) override {
        drawRange.buffer = buffers[0];
        commitRange.buffer = buffers[0];
    }
    void fillPushBufferWithColours(void*, uint32_t) const override {}
    void fillPushBufferWithConstantTransparency(void* buffer, uint32_t size) const override {
        writeTransparency(buffer, size);
    }
    void reset() override { resetCommon(); }

private:
    uint32_t m_counted, m_written;
    bool m_indices;
};

// Shared setup of the cases. The renderer is held by reference and its caches outlive a rig, so a
// case that expects a cache miss needs geometry or vertices that no other case uses.
struct CSceneRig {
    CVulkanRenderer& r = renderer();
    KPL::shared_ptr<CVkRColourIntercepts> intercepts = CVkRColourIntercepts::create(factory(), false, rgb());
    // Scales and then shifts: x = 5 becomes 5 * 2 / 16 - 1 = -0.375. An offset between two items
    // takes the scale but not the shift.
    const KPL::CTransformMatrix<double> toDevice{2.0 / kW, 0, 0, 2.0 / kH, -1, -1};

    KPL::shared_ptr<CVkRScene> scene() {
        return CVkRScene::create(factory(), &r.getDevice(), rgb(), 1, 0, intercepts, toDevice);
    }
    std::unique_ptr<CVkRSceneFlatItem> flat(const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                                            std::initializer_list<float> c) {
        // A 4 x 4 shape at the origin, the same on every call, so its quads may already be in the
        // renderer's vertex cache. Cases that use this helper must not depend on a miss.
        auto shape = KPL::IDOMShape::create(factory(), 96.0f, KPL::RectTmpl<int>(0, 0, 4, 4));
        return CVkRSceneFlatItem::create(shape, toDevice, colour(space, c), 1.0f, 1, false, false, false, nullptr, 0,
                                         0);
    }
    // Finishes the scene through a command buffer of the renderer.
    void finalize(const KPL::shared_ptr<CVkRScene>& s) {
        // The pool is borrowed from the shared renderer and must go back on both paths, the
        // command buffer into its pool first and then the pool itself.
        auto pool = r.getCommandPools().takeCommandPool();
        auto commands = pool->getCommandBuffer(kVkRGraphicsQueue);
        try {
            s->finalize(commands, &r.getCaches().vertexCache);
        } catch (...) {
            // Many cases finish a scene that is meant to fail. Cleaning up here and rethrowing
            // lets the caller inspect the original error, while later cases still find the pool
            // returned.
            pool->returnCommandBuffer(commands);
            r.getCommandPools().returnCommandPool(pool);
            throw;
        }
        pool->returnCommandBuffer(commands);
        r.getCommandPools().returnCommandPool(pool);
    }
};

}  // namespace

TEST(VornScene, AnEmptySceneFinishesOnceWithoutBuffers) {
    CSceneRig rig;
    auto s = rig.scene();
    // With no items there is nothing to count or upload, but the scene still becomes finalized, so
    // a second finish and a later addItem are both refused.
    rig.finalize(s);
    EXPECT_TRUE(s->isFinalized());
    EXPECT_TRUE(s->isEmpty());
    const CCaught again = caught([&] { rig.finalize(s); });
    EXPECT_EQ(again.code, 99);
    EXPECT_EQ(again.text, "Internal Error: Scene already finalized");
    const CCaught added = caught([&] { s->addItem(rig.flat(rgb(), {1, 0, 0})); });
    EXPECT_EQ(added.code, 99);
    // This text has a lower-case "error" where the one from finalize has "Error". The comparison
    // is exact, so the two are not interchangeable.
    EXPECT_EQ(added.text, "Internal error: Scene already finalized");
}

TEST(VornScene, FinishingRefusesAMissingCommandBufferAndAMissingDevice) {
    CSceneRig rig;
    auto s = rig.scene();
    EXPECT_EQ(caught([&] { s->finalize(nullptr, &rig.r.getCaches().vertexCache); }).code, 16);
    // Creation accepts a null device; it is finalize that refuses it. The rig passes a real
    // command buffer, so the missing device is the one thing left to refuse, and it gives code 99
    // instead of 16.
    auto detached = CVkRScene::create(factory(), nullptr, rgb(), 1, 0, rig.intercepts, rig.toDevice);
    const CCaught c = caught([&] { rig.finalize(detached); });
    EXPECT_EQ(c.code, 99);
    EXPECT_EQ(c.text, "Internal Error: Scene not initialized");
    EXPECT_FALSE(detached->isFinalized());
}

TEST(VornScene, CreationRefusesMissingParts) {
    CSceneRig rig;
    // Each of the three calls leaves out one argument: the factory, the colour space, then the
    // colour intercepts. The device is not among them, because a scene can be created without one.
    EXPECT_EQ(caught([&] { CVkRScene::create(nullptr, &rig.r.getDevice(), rgb(), 1, 0, rig.intercepts, rig.toDevice); })
                  .code,
              16);
    EXPECT_EQ(caught([&] { CVkRScene::create(factory(), &rig.r.getDevice(), nullptr, 1, 0, rig.intercepts, rig.toDevice); })
                  .code,
              16);
    EXPECT_EQ(caught([&] { CVkRScene::create(factory(), &rig.r.getDevice(), rgb(), 1, 0, nullptr, rig.toDevice); }).code,
              16);
}

TEST(VornScene, AddingRefusesOwnedItemsForeignSpacesAndColourlessFills) {
    CSceneRig rig;
    auto s = rig.scene();
    EXPECT_EQ(caught([&] { s->addItem(nullptr); }).code, 16);

    // An item still linked into a list belongs to a scene already.
    CCountingItem other(0, 0, true);
    auto linked = rig.flat(rgb(), {0, 1, 0});
    // A non-null `previous` is enough to mark the item as owned. `other` is declared first, so it
    // outlives the link to it.
    linked->previous = &other;
    EXPECT_EQ(caught([&] { s->addItem(std::move(linked)); }).code, 16);

    // A fill in another colour space than the scene's.
    EXPECT_EQ(caught([&] { s->addItem(rig.flat(gray(), {0.5f})); }).code, 16);

    // A fill returned to its constructed state has no colour space.
    auto colourless = rig.flat(rgb(), {0, 0, 1});
    // The item had a colour until reset() dropped it. The missing space is reported with code 99
    // and its own text, unlike the mismatched space above, which gives 16.
    colourless->reset();
    const CCaught c = caught([&] { s->addItem(std::move(colourless)); });
    EXPECT_EQ(c.code, 99);
    EXPECT_EQ(c.text, "Internal Error: Missing color space");
    // None of the refused items may stay linked in the list: the checks have to come before the
    // append.
    EXPECT_TRUE(s->isEmpty());

    s->addItem(rig.flat(rgb(), {1, 0, 0}));
    s->addItem(rig.flat(rgb(), {0, 1, 0}));
    // An assertion that ends the case, since the next line follows `next` of the first item and
    // would dereference null if the second had not been added.
    ASSERT_EQ(s->getItemCount(), 2u);
    EXPECT_EQ(s->getFirstItem()->next->previous, s->getFirstItem());
}

TEST(VornScene, AnItemWritingLessThanItCountedFailsTheFinish) {
    CSceneRig rig;
    auto s = rig.scene();
    // Announces 8 vertices and 12 indices but fills 4 and 6. Left unnoticed, the rest of the slot
    // would hold vertices and indices that nobody wrote.
    s->addItem(std::make_unique<CCountingItem>(2, 1, true));
    const CCaught c = caught([&] { rig.finalize(s); });
    EXPECT_EQ(c.code, 99);
    EXPECT_EQ(c.text, "Internal Error: Unexpected number of vertex slots populated");
    // The failure leaves the scene unfinalized, so isFinalized() can be relied on to mean that the
    // finish ran to its end.
    EXPECT_FALSE(s->isFinalized());
}

TEST(VornScene, VerticesWithoutIndicesGetNoBuffer) {
    CSceneRig rig;
    auto s = rig.scene();
    // Four vertices are counted and four reported as filled, so the count check passes, while the
    // index count stays 0 and the slot gets no buffer. The finish succeeds, and the gap shows when
    // the item's range is asked for.
    s->addItem(std::make_unique<CCountingItem>(1, 1, false));
    rig.finalize(s);
    EXPECT_TRUE(s->isFinalized());
    const CCaught c = caught([&] { s->getFirstItem()->getVertexInfo(); });
    EXPECT_EQ(c.code, 99);
    EXPECT_EQ(c.text, "Internal Error: Null vertex information in scene item");
    EXPECT_EQ(caught([&] { s->getFirstItem()->getCommitVertexInfo(); }).text,
              "Internal Error: Null vertex information in scene item");
}

TEST(VornScene, ItemsOfTheSceneShareOneBufferInListOrder) {
    CSceneRig rig;
    auto s = rig.scene();
    s->addItem(std::make_unique<CCountingItem>(1, 1, true));
    s->addItem(std::make_unique<CCountingItem>(2, 2, true));
    // Slot 0 ends up with 18 indices: 0 to 5 belong to the first item and 6 to 17 to the second.
    // The list order decides the ranges, since each item starts where the one before it stopped.
    rig.finalize(s);
    const CVkRSceneItem* first = s->getFirstItem();
    const CVkRSceneItem* second = first->next;
    EXPECT_EQ(first->getVertexInfo().buffer.get(), second->getVertexInfo().buffer.get());
    EXPECT_EQ(first->getVertexInfo().firstIndex, 0u);
    EXPECT_EQ(first->getVertexInfo().indexCount, 6u);
    EXPECT_EQ(second->getVertexInfo().firstIndex, 6u);
    EXPECT_EQ(second->getVertexInfo().indexCount, 12u);
}

TEST(VornScene, TheCommonResetKeepsTheMatrix) {
    CCountingItem item(0, 0, true);
    // Every field set from here on differs from the value expected after the reset, so a field
    // that reset() forgot would show. The matrix is the exception: it has to survive.
    item.matrix = KPL::CTransformMatrix<double>(2, 0, 0, 2, 1, 1);
    item.transparent = 1;
    item.sourceAlpha = 0.5f;
    item.blendMode = 4;
    item.alphaIsShape = 1;
    item.overprintMask[2] = 0.0f;
    item.bounds = KPL::RectTmpl<int32_t>(1, 2, 3, 4);
    item.reset();
    EXPECT_EQ(item.matrix.xx, 2.0);
    EXPECT_EQ(item.matrix.dx, 1.0);
    EXPECT_EQ(item.transparent, 0);
    EXPECT_EQ(item.sourceAlpha, 1.0f);
    EXPECT_EQ(item.blendMode, 1);
    EXPECT_EQ(item.alphaIsShape, 0);
    EXPECT_EQ(item.overprintMask[2], 1.0f);
    // Empty here is more than having no area: the rectangle table in this file counts a zero-sized
    // rectangle as not empty and one with negative sizes as empty.
    EXPECT_TRUE(item.bounds.isEmpty());
    EXPECT_FALSE(item.needsCommit());
    // Prefilled with ones so that the zeros must come from the call. The block is two floats, x
    // and y, which is why 7 bytes are refused.
    uint8_t offset[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    item.fillPushBufferWithOffset(offset, 8);
    for (uint8_t b : offset) EXPECT_EQ(b, 0);
    EXPECT_EQ(caught([&] { item.fillPushBufferWithOffset(offset, 7); }).code, 16);
    EXPECT_EQ(caught([&] { item.fillPushBufferWithOffset(nullptr, 8); }).code, 16);
}

TEST(VornScene, RectanglesThatOnlyTouchIntersect) {
    struct CCase {
        KPL::RectTmpl<int32_t> a, b;
        bool intersect;
    };
    // Rectangles are x, y, width and height, and the edges count as inside. The first pair meets
    // because 0 + 4 reaches 4; the third does not because 5 lies beyond it. A rectangle with
    // negative sizes meets nothing.
    const CCase cases[] = {
        {{0, 0, 4, 4}, {4, 0, 4, 4}, true},     // side by side
        {{0, 0, 4, 4}, {4, 4, 2, 2}, true},     // corner to corner
        {{0, 0, 4, 4}, {5, 0, 4, 4}, false},    // a column apart
        {{0, 0, 4, 4}, {1, 1, 1, 1}, true},     // inside
        {{0, 0, 4, 4}, {0, 0, -1, -1}, false},  // empty
        {{0, 0, 0, 0}, {0, 0, 0, 0}, true},     // zero-sized but not empty
    };
    for (const CCase& c : cases) {
        EXPECT_EQ(vkrRectsIntersect(c.a, c.b), c.intersect) << c.b.x << "," << c.b.y;
        // The same pair the other way round, since the rule must not depend on which rectangle
        // comes first.
        EXPECT_EQ(vkrRectsIntersect(c.b, c.a), c.intersect);
    }
}

TEST(VornScene, TheShaderLookupFindsTheEndsOfTheTable) {
    struct CCase {
        const char* name;
        bool found;
    };
    // The misses cover an empty name, a prefix of a real name, a name that sorts after the ones
    // listed here, and a difference in case alone, so the lookup must match whole names exactly.
    const CCase cases[] = {{"blit.frag", true},           {"updatescratch.frag", true}, {"commit.frag", true},
                           {"isolated.rgb.multiply.frag", true}, {"", false},              {"blit.fra", false},
                           {"zzz.frag", false},           {"Blit.frag", false}};
    for (const CCase& c : cases) {
        // Both outputs start with wrong values, a non-null pointer and a size of 7, so a miss
        // passes only if the lookup clears them. The pointer is just compared with null and never
        // read through.
        const uint32_t* data = reinterpret_cast<const uint32_t*>(&c);
        uint64_t size = 7;
        EXPECT_EQ(findShader(c.name, &data, &size), c.found) << c.name;
        EXPECT_EQ(data != nullptr, c.found) << c.name;
        EXPECT_EQ(size > 0, c.found) << c.name;
    }
    uint64_t size = 0;
    EXPECT_EQ(caught([&] { findShader("blit.frag", nullptr, &size); }).code, 16);
}

TEST(VornScene, TheShapeCacheScanConvertsOncePerGeometryMatrixAndScanMode) {
    CVulkanRenderer& r = renderer();
    auto& cache = r.getCaches().shapes;
    // A rectangle no other case draws, so that its entries are new here.
    auto geometry = rectGeometry(1.25, 2.5, 7.75, 3.125);
    const KPL::CTransformMatrix<double> m(1.5, 0, 0, 1.5, 0.5, 0.25);
    // The cache belongs to the shared renderer and may already hold shapes of other cases, so the
    // checks compare growth and not absolute counts.
    const uint64_t before = cache.getCount();
    auto first = r.getCachedShape(geometry, m, 0);
    ASSERT_TRUE(first);
    const KPL::RectTmpl<int32_t> whole = first->getPixelBounds();
    EXPECT_FALSE(whole.isEmpty());
    EXPECT_EQ(cache.getCount(), before + 1);

    // A clone: cutting it leaves what the next request gets whole.
    first->intersect(KPL::IDOMShape::create(factory(), 96.0f, KPL::RectTmpl<int>(whole.x, whole.y, 1, 1)));
    auto second = r.getCachedShape(geometry, m, 0);
    EXPECT_EQ(cache.getCount(), before + 1);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(second->getPixelBounds().width, whole.width);
    EXPECT_EQ(second->getPixelBounds().height, whole.height);

    // Another scan mode or another matrix is another entry.
    r.getCachedShape(geometry, m, 1);
    EXPECT_EQ(cache.getCount(), before + 2);
    // Differs from the entry made just before in the vertical shift alone, 0.5 instead of 0.25, so
    // the translation has to be part of the key.
    r.getCachedShape(geometry, KPL::CTransformMatrix<double>(1.5, 0, 0, 1.5, 0.5, 0.5), 1);
    EXPECT_EQ(cache.getCount(), before + 3);
    // A repeat of an earlier request, after other entries were added, must be a hit and leave the
    // count alone.
    r.getCachedShape(geometry, m, 1);
    EXPECT_EQ(cache.getCount(), before + 3);

    EXPECT_EQ(caught([&] { r.getCachedShape(nullptr, m, 0); }).code, 16);
}

namespace {

// Gives the cases control over opacity, overprint mask, offset and whether transparency came
// earlier, and fixes the blend mode at 1.
std::unique_ptr<CVkRSceneFlatItem> flatItem(const KPL::shared_ptr<KPL::IDOMShape>& shape,
                                            const KPL::CTransformMatrix<double>& m,
                                            const KPL::shared_ptr<KPL::IDOMColor>& c, float opacity,
                                            bool transparencySeen, const float* mask, int32_t ox = 0, int32_t oy = 0) {
    return CVkRSceneFlatItem::create(shape, m, c, opacity, 1, false, false, transparencySeen, mask, ox, oy);
}

}  // namespace

TEST(VornFlatItems, EqualShapesShareOneRangeInASceneAndAcrossScenes) {
    CSceneRig rig;
    // Two spans on one band: x 0..4 and 6..8 on rows 1..3 (a shape no other case draws).
    auto shape = KPL::IDOMShape::create(factory(), 96.0f, KPL::RectTmpl<int>(0, 1, 4, 2));
    shape->unite(KPL::IDOMShape::create(factory(), 96.0f, KPL::RectTmpl<int>(6, 1, 2, 2)));
    auto s = rig.scene();
    s->addItem(flatItem(shape, rig.toDevice, colour(rgb(), {1, 0, 0}), 1.0f, false, nullptr));
    // The same shape in another colour and moved by (5, 3). Colour and offset are pushed per draw,
    // so neither stands in the way of sharing the vertices.
    s->addItem(flatItem(shape, rig.toDevice, colour(rgb(), {0, 0, 1}), 1.0f, false, nullptr, 5, 3));
    rig.finalize(s);
    const CVkRSceneItem* a = s->getFirstItem();
    const CVkRSceneItem* b = a->next;
    EXPECT_EQ(a->getVertexInfo().indexCount, 12u);  // two quads
    EXPECT_EQ(a->getVertexInfo().buffer.get(), b->getVertexInfo().buffer.get());
    // Both items were counted in one scene, and equal first indices show that the second wrote no
    // quads of its own.
    EXPECT_EQ(a->getVertexInfo().firstIndex, b->getVertexInfo().firstIndex);
    EXPECT_EQ(b->getVertexInfo().indexCount, 12u);
    EXPECT_EQ(a->getCommitVertexInfo().buffer.get(), a->getVertexInfo().buffer.get());
    float pa[2], pb[2];
    a->fillPushBufferWithOffset(pa, 8);
    b->fillPushBufferWithOffset(pb, 8);
    EXPECT_EQ(pa[0], 0.0f);
    // The offset is scaled by the matrix but not shifted: 5 * 2 / 16 = 0.625 and 3 * 2 / 8 = 0.75.
    // Adding the shift of -1 as well would apply it twice, as the vertices already contain it.
    EXPECT_FLOAT_EQ(pb[0], float(5 * 2.0 / kW));
    EXPECT_FLOAT_EQ(pb[1], float(3 * 2.0 / kH));
    // Bounds include the offset: the shape starts at (0, 1) and the item at (5, 4). Vertices are
    // shared but bounds are not, so code comparing items by bounds sees where they really land.
    EXPECT_EQ(b->bounds.x, 5);
    EXPECT_EQ(b->bounds.y, 4);

    // The next scene finds the range in the renderer's vertex cache.
    auto next = rig.scene();
    next->addItem(flatItem(shape, rig.toDevice, colour(rgb(), {0, 1, 0}), 1.0f, false, nullptr));
    // A new scene has no shared ranges of its own yet, so the match has to come through the
    // renderer's vertex cache, which the first finish filled.
    rig.finalize(next);
    EXPECT_EQ(next->getFirstItem()->getVertexInfo().buffer.get(), a->getVertexInfo().buffer.get());
    EXPECT_EQ(next->getFirstItem()->getVertexInfo().firstIndex, a->getVertexInfo().firstIndex);
}

TEST(VornFlatItems, PipelineTypesFromOpacityAlphaAndOverprint) {
    CSceneRig rig;
    auto shape = KPL::IDOMShape::create(factory(), 96.0f, KPL::RectTmpl<int>(0, 0, 4, 4));
    // One zero entry is what makes a mask count as masking; `open`, with all ones, must act as if
    // no mask were given.
    const float mask[4] = {1.0f, 0.0f, 1.0f, 1.0f};
    const float open[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    struct CCase {
        const char* what;
        float opacity, alpha;
        const float* mask;
        bool seen;
        int32_t type;
    };
    // Type 1 is the blended route and the one that needs a commit. Opacity or colour alpha below 1
    // leads there, and so does a real mask once transparency has been seen; before that, a mask
    // gives type 4.
    const CCase cases[] = {
        {"opaque", 1.0f, 1.0f, nullptr, false, 0},
        {"opacity 0", 0.0f, 1.0f, nullptr, false, 1},
        {"colour alpha", 1.0f, 0.5f, nullptr, false, 1},
        {"unmasked mask", 1.0f, 1.0f, open, true, 0},
        {"masked", 1.0f, 1.0f, mask, false, 4},
        {"masked after transparency", 1.0f, 1.0f, mask, true, 1},
    };
    for (const CCase& c : cases) {
        auto col = colour(rgb(), {0.2f, 0.4f, 0.6f});
        col->setAlpha(c.alpha);
        auto item = flatItem(shape, rig.toDevice, col, c.opacity, c.seen, c.mask);
        EXPECT_EQ(item->getPipelineType(), c.type) << c.what;
        EXPECT_EQ(item->needsCommit(), c.type == 1) << c.what;
        // Opacity and the colour's own alpha multiply into one value, for example 1.0 * 0.5 = 0.5,
        // and that product is what the item keeps.
        EXPECT_FLOAT_EQ(item->sourceAlpha, c.opacity * c.alpha) << c.what;
        uint8_t block[32] = {};
        item->fillPushBufferWithConstantTransparency(block, 32);
        float written[4];
        // The mask takes bytes 12 to 27 of the block as four floats. Without a mask the item
        // writes ones, so no component is held back.
        std::memcpy(written, block + 12, 16);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(written[i], c.mask ? c.mask[i] : 1.0f) << c.what;
    }
    EXPECT_EQ(caught([&] { flatItem(shape, rig.toDevice, colour(rgb(), {0, 0, 0}), 1.5f, false, nullptr); }).code, 16);
    // A shape made from a zero-sized rectangle covers no pixels and is refused, although the
    // rectangle test for the draw walk does not call such a rectangle empty.
    auto empty = KPL::IDOMShape::create(factory(), 96.0f, KPL::RectTmpl<int>(0, 0, 0, 0));
    EXPECT_EQ(caught([&] { flatItem(empty, rig.toDevice, colour(rgb(), {0, 0, 0}), 1.0f, false, nullptr); }).code, 16);
    auto item = flatItem(shape, rig.toDevice, colour(rgb(), {0, 0, 0}), 1.0f, false, nullptr);
    float rgbColour[3];
    // An RGB colour is three floats, so 11 bytes are one too few. The call with 12 below passes by
    // not throwing.
    EXPECT_EQ(caught([&] { item->fillPushBufferWithColours(rgbColour, 11); }).code, 16);
    item->fillPushBufferWithColours(rgbColour, 12);
}

TEST(VornFlatItems, ShadeVerticesAreCachedByBytesTransformAndComponents) {
    CSceneRig rig;
    CVkRVertexCache& cache = rig.r.getCaches().vertexCache;
    CVkRShadeVertices none;
    CVkRVertexInfo out;
    // An empty vertex list is no usable key, so both the lookup and the insertion refuse it.
    EXPECT_EQ(caught([&] { cache.findShadeVertices(none, 3, rig.toDevice, out); }).code, 16);
    EXPECT_EQ(caught([&] { cache.addShadeVertices(none, 3, rig.toDevice, out); }).code, 16);

    // A buffer to record: the vertices of a finished scene.
    auto s = rig.scene();
    s->addItem(std::make_unique<CCountingItem>(1, 1, true));
    rig.finalize(s);
    const CVkRVertexInfo range = s->getFirstItem()->getVertexInfo();
    // These few odd values make the vertex bytes unlike those of other cases, which the first
    // lookup depends on: it must miss in a cache that outlives the case.
    CVkRShadeVertices triangle(3);
    triangle[1].x = 0.375;
    triangle[2].y = 0.625;
    triangle[2].colour[0] = 0.8125f;
    EXPECT_FALSE(cache.findShadeVertices(triangle, 3, rig.toDevice, out));
    cache.addShadeVertices(triangle, 3, rig.toDevice, range);
    ASSERT_TRUE(cache.findShadeVertices(triangle, 3, rig.toDevice, out));
    EXPECT_EQ(out.buffer.get(), range.buffer.get());
    EXPECT_EQ(out.indexCount, range.indexCount);
    // The same bytes with another component count or another matrix must miss, or a shading would
    // be drawn from vertices laid out or placed for a different one.
    EXPECT_FALSE(cache.findShadeVertices(triangle, 1, rig.toDevice, out));
    EXPECT_FALSE(cache.findShadeVertices(triangle, 3, KPL::CTransformMatrix<double>(), out));
}

TEST(VornScratchUpdates, RefusalsAndTheRangeOfAnEarlierFill) {
    CSceneRig rig;
    EXPECT_EQ(caught([&] { CVkRSceneUpdateScratchItem::create(nullptr, rig.toDevice); }).code, 16);
    auto empty = KPL::IDOMShape::create(factory(), 96.0f, KPL::RectTmpl<int>(0, 0, 0, 0));
    EXPECT_EQ(caught([&] { CVkRSceneUpdateScratchItem::create(empty, rig.toDevice); }).code, 16);

    auto shape = KPL::IDOMShape::create(factory(), 96.0f, KPL::RectTmpl<int>(3, 2, 5, 3));
    auto item = CVkRSceneUpdateScratchItem::create(shape, rig.toDevice);
    EXPECT_EQ(item->getType(), kVkRUpdateScratchItem);
    EXPECT_TRUE(item->needsCommit());
    EXPECT_EQ(item->bounds.x, 3);
    EXPECT_EQ(item->bounds.width, 5);
    uint8_t buffer[32];
    struct CCall {
        std::function<void()> call;
        const char* text;
    };
    // A scratch update has no pipeline type, colours or transparency of its own, so asking for
    // them is an internal error. The commit pipeline call reports the same text as
    // getPipelineType().
    const CCall calls[] = {
        {[&] { item->getPipelineType(); }, "Internal Error: getPipelineType() called for a scratch update"},
        {[&] { item->getCommitPipelineType(); }, "Internal Error: getPipelineType() called for a scratch update"},
        {[&] { item->fillPushBufferWithColours(buffer, 32); },
         "Internal Error: fillPushBufferWithColours() called for a scratch update"},
        {[&] { item->fillPushBufferWithConstantTransparency(buffer, 32); },
         "Internal Error: fillPushBufferWithConstantTransparency() called for a scratch update"},
    };
    for (const CCall& c : calls) {
        const CCaught e = caught(c.call);
        EXPECT_EQ(e.code, 99);
        EXPECT_EQ(e.text, c.text);
    }

    // A fill of the shape in an earlier scene leaves its quads in the vertex
    // cache; the update then writes none and draws that range.
    auto first = rig.scene();
    first->addItem(CVkRSceneFlatItem::create(shape, rig.toDevice, colour(rgb(), {1, 0, 0}), 1.0f, 1, false, false,
                                             false, nullptr, 0, 0));
    // The fill has to be finished before the second scene is, because it is finishing that puts
    // the range into the cache.
    rig.finalize(first);
    auto second = rig.scene();
    second->addItem(CVkRSceneUpdateScratchItem::create(shape, rig.toDevice));
    rig.finalize(second);
    EXPECT_EQ(second->getFirstItem()->getVertexInfo().buffer.get(),
              first->getFirstItem()->getVertexInfo().buffer.get());
    EXPECT_EQ(second->getFirstItem()->getVertexInfo().indexCount, 6u);
}

TEST(VornShadeItems, RectanglesAndTrianglesMeetingTheClip) {
    const float a[4] = {0.25f, 0.5f, 0.75f, 1.0f}, b[4] = {1, 1, 1, 1};
    const KPL::RectTmpl<double> clip(0, 0, 10, 10);
    const KPL::CTransformMatrix<double> m(2, 0, 0, 2, 1, 0);
    CVkRShadeVertices v;
    // The clip is compared with the rectangle before `m` is applied: x = 10 meets the edge at 10,
    // while the mapped 21 would not. The two triangles are stored mapped, so v[1].x is 15 * 2 + 1
    // = 31 and v[4].y is 5 * 2 = 10.
    addShadeRectangle(v, KPL::RectTmpl<double>(10, 0, 5, 5), a, b, 3, clip, m);  // touches the clip's edge
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[0].x, 21.0);  // (10, 0) mapped
    EXPECT_EQ(v[1].x, 31.0);
    EXPECT_EQ(v[0].colour[2], 0.75f);
    EXPECT_EQ(v[1].colour[0], 1.0f);
    EXPECT_EQ(v[4].y, 10.0);
    addShadeRectangle(v, KPL::RectTmpl<double>(11, 0, 5, 5), a, b, 3, clip, m);  // wholly outside
    EXPECT_EQ(v.size(), 6u);
    // The test uses the triangle's bounding box, here from (10, 10) to (12, 14), which shares one
    // corner with the clip. All three vertices are added uncut; the clip only decides whether to
    // keep the triangle.
    addShadeTriangle(v, {10, 10}, a, {12, 10}, b, {12, 14}, a, 1, clip, m);  // its box touches a corner
    EXPECT_EQ(v.size(), 9u);
    // Moving one corner to x = 10.5 puts the box half a unit past the clip, so nothing is added.
    addShadeTriangle(v, {10.5, 10}, a, {12, 10}, b, {12, 14}, a, 1, clip, m);
    EXPECT_EQ(v.size(), 9u);
    // The colour arrays hold four entries, so a count of 5 must be refused before they are read.
    EXPECT_EQ(caught([&] { addShadeRectangle(v, clip, a, b, 5, clip, m); }).code, 16);
    EXPECT_EQ(caught([&] { addShadeTriangle(v, {0, 0}, a, {1, 0}, b, {0, 1}, a, 5, clip, m); }).code, 16);
}

TEST(VornShadeItems, InitBoundsSlotsAndTheFragmentBlock) {
    CSceneRig rig;
    auto column = KPL::IDOMShape::create(factory(), 96.0f, KPL::RectTmpl<int>(3, 0, 1, 4));
    CVkRShadeVertices v(3);
    v[0].x = 3.25;
    v[1].x = 3.5;
    v[1].y = 2;
    v[2].x = 3.75;
    v[2].y = 1;
    struct CCase {
        shared_ptr<KPL::IDOMColorSpace> space;
        int32_t slotVertices;  // the slot its triangles are counted in
    };
    // The component count picks the slot of the triangles: one component goes to slot 2, three to
    // slot 3 and four to slot 4. The pipeline types are the same for all three.
    for (const CCase& c : {CCase{gray(), 2}, CCase{rgb(), 3}, CCase{cmyk(), 4}}) {
        auto item = CVkRSceneShadeItem::create(column, rig.toDevice, v, c.space, 0.5f, 1, false, nullptr);
        EXPECT_EQ(item->getType(), kVkRShadeItem);
        EXPECT_EQ(item->getPipelineType(), 3);
        EXPECT_EQ(item->getCommitPipelineType(), 1);
        EXPECT_TRUE(item->needsCommit());
        EXPECT_EQ(item->bounds.x, 3);
        // The vertices span x from 3.25 to 3.75, which rounds outwards to the single column 3 that
        // the shape already covers.
        EXPECT_EQ(item->bounds.width, 1);
        CVkRVertexSlots slots;
        CVkRSharedVertexMap shared;
        // Called without a vertex cache and with an empty shared map, so the item must count
        // everything itself: three triangle vertices, and in slot 0 the six indices of the quad
        // covering the column.
        item->countVertices(slots, nullptr, shared);
        EXPECT_EQ(slots[size_t(c.slotVertices)].vertexCount, 3);
        EXPECT_EQ(slots[0].indexCount, 6);
    }
    // A vertex outside the shape widens the bounds.
    v[2].y = 6.5;
    // The shape ends at row 4 but the vertex at y = 6.5 rounds up to 7, so the bounds run from 0
    // to 7. They must cover all that the triangles may touch.
    auto wide = CVkRSceneShadeItem::create(column, rig.toDevice, v, gray(), 1.0f, 1, false, nullptr);
    EXPECT_EQ(wide->bounds.height, 7);
    uint8_t block[36];
    std::memset(block, 0xAB, sizeof block);
    wide->fillPushBufferWithConstantTransparency(block, 32);
    // The call demands 32 bytes but leaves bytes 28 to 31 as they were, and also the four beyond
    // the stated size. A caller that needs those last bytes defined must set them itself.
    for (int i = 28; i < 36; ++i) EXPECT_EQ(block[i], 0xAB) << i;
    EXPECT_EQ(caught([&] { wide->fillPushBufferWithConstantTransparency(block, 31); }).code, 16);

    KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo> infos(2);
    infos[0].name = "First";
    infos[0].values = {1, 0, 0, 0};
    infos[1].name = "Second";
    infos[1].values = {0, 1, 0, 0};
    auto two = KPL::IDOMColorSpaceDeviceN::createFromColorantInfo(factory(), infos, cmyk(), nullptr);
    // Two components match none of the three vertex layouts, and creation reports it at once
    // instead of leaving it to the counting step.
    const CCaught e = caught([&] { CVkRSceneShadeItem::create(column, rig.toDevice, v, two, 1.0f, 1, false, nullptr); });
    EXPECT_EQ(e.code, 99);
    EXPECT_EQ(e.text, "Internal Error: Unexpected number of color components in shade item");
    EXPECT_EQ(caught([&] { CVkRSceneShadeItem::create(column, rig.toDevice, {}, gray(), 1.0f, 1, false, nullptr); }).code,
              16);
}

TEST(VornShadeItems, DeliveryIntoTheSceneOrABlendGroup) {
    CSceneRig rig;
    auto shape = KPL::IDOMShape::create(factory(), 96.0f, KPL::RectTmpl<int>(0, 0, 4, 4));
    CVkRShadeVertices v(3);
    v[1].x = 4;
    v[2].y = 4;
    const float mask[4] = {1, 0, 1, 1};
    struct CCase {
        float opacity;
        int32_t blendMode;
        bool hasZero, scratch;
        std::vector<int32_t> types;
        bool seen;
    };
    // The last row alone has both blend mode 3 and hasZero, and it alone gets a group. The second
    // row has the mode without hasZero and the third has hasZero with mode 2; both put a scratch
    // update directly before the shade.
    const CCase cases[] = {
        {1.0f, 1, false, false, {kVkRShadeItem}, false},
        {0.0f, 3, false, true, {kVkRUpdateScratchItem, kVkRShadeItem}, false},
        {0.5f, 2, true, true, {kVkRUpdateScratchItem, kVkRShadeItem}, true},
        {1.0f, 3, true, true, {kVkRGroupItem}, false},
    };
    for (const CCase& c : cases) {
        // A fresh state for each row, so transparencySeen reflects this one delivery and not an
        // earlier one.
        CVkRBuildSceneState state;
        state.scene = rig.scene();
        const uint64_t before = rig.r.getCaches().shades.getCount();
        addShadeToScene(factory(), rig.r, state, shape, v, c.opacity, c.blendMode, false, c.hasZero, mask, c.scratch, 0);
        EXPECT_EQ(rig.r.getCaches().shades.getCount(), before);  // key 0: not cached
        std::vector<int32_t> types;
        for (CVkRSceneItem* item = state.scene->getFirstItem(); item; item = item->next) types.push_back(item->getType());
        EXPECT_EQ(types, c.types) << c.blendMode;
        EXPECT_EQ(state.transparencySeen != 0, c.seen) << c.opacity;
        if (types == std::vector<int32_t>{kVkRGroupItem}) {
            // The cast is valid because the type list above has just shown the first item to be a
            // group.
            auto inner = static_cast<CVkRSceneGroupItem*>(state.scene->getFirstItem())->getGroupScene();
            ASSERT_EQ(inner->getItemCount(), 2u);
            EXPECT_EQ(inner->getFirstItem()->getType(), kVkRUpdateScratchItem);
            // Inside the group the shade goes back to blend mode 1 but keeps the overprint mask,
            // whose second entry is 0. The scratch update comes first here too.
            EXPECT_EQ(inner->getFirstItem()->next->blendMode, 1);
            EXPECT_EQ(inner->getFirstItem()->next->overprintMask[1], 0.0f);
        }
    }
    // A state without a scene has nowhere to deliver to and is refused with code 16.
    CVkRBuildSceneState empty;
    EXPECT_EQ(caught([&] { addShadeToScene(factory(), rig.r, empty, shape, v, 1.0f, 1, false, false, mask, false, 0); }).code,
              16);
}

// --- Node clips ------------------------------------------------------------------------------

TEST(VornNodeClips, AClipCutsACopyOfTheShapeAndNoClipHandsTheShapeBack) {
    CVulkanRenderer& r = renderer();
    CTransformState transform;
    // Makes a new 40 x 40 shape on each call, so a clip that wrongly cut its argument could not
    // spoil a later check.
    auto shape = [] { return fillShape(rectGeometry(0, 0, 40, 40), KPL::CTransformMatrix<double>()); };
    auto path = filled(rectGeometry(0, 0, 40, 40), solid(rgb(), {1, 0, 0}));
    // The helper needs its namespace here, because the variable being declared has the same name
    // and already hides it in its own initializer.
    KPL::shared_ptr<KPL::IDOMGroup> group = KPL::objectCast<KPL::IDOMGroup>(
        KPL::shared_ptr<KPL::IDOMTransparencyGroup>(VornRenderTest::group(1.0f, 1, true, false)));
    ASSERT_TRUE(group);
    using Clip = std::function<KPL::shared_ptr<KPL::IDOMShape>(const KPL::shared_ptr<KPL::IDOMShape>&)>;
    const std::pair<const char*, Clip> nodes[] = {
        {"path", [&](const KPL::shared_ptr<KPL::IDOMShape>& s) { return r.applyNodeClip(path, s, transform, 0); }},
        {"group", [&](const KPL::shared_ptr<KPL::IDOMShape>& s) { return r.applyGroupClip(group, s, transform, 0); }},
    };
    for (const auto& [what, clip] : nodes) {
        SCOPED_TRACE(what);
        // Both nodes are cleared on each pass, since the pass before left a clip on them.
        path->setClip(nullptr);
        group->setClip(nullptr);
        KPL::shared_ptr<KPL::IDOMShape> given = shape();
        EXPECT_EQ(clip(given).get(), given.get());  // the same object

        // The clip starts at (10, 20) and reaches past the shape's far edges, so what remains is
        // 40 - 10 = 30 wide and 40 - 20 = 20 high.
        path->setClip(rectGeometry(10, 20, 100, 100));
        group->setClip(rectGeometry(10, 20, 100, 100));
        given = shape();
        const KPL::RectTmpl<int> before = given->getPixelBounds();
        KPL::shared_ptr<KPL::IDOMShape> cut = clip(given);
        ASSERT_TRUE(cut);
        EXPECT_NE(cut.get(), given.get());
        const KPL::RectTmpl<int> b = cut->getPixelBounds();
        EXPECT_EQ(b.x, 10);
        EXPECT_EQ(b.y, 20);
        EXPECT_EQ(b.width, 30);
        EXPECT_EQ(b.height, 20);
        // The given shape is left as it was, and so is the cached clip.
        EXPECT_EQ(given->getPixelBounds().width, before.width);
        // A second request with a new shape must give the same cut, which it would not if the
        // first had altered the clip kept in the cache.
        EXPECT_EQ(clip(shape())->getPixelBounds().height, 20);

        // The clip is still set at this point, and a null shape is refused instead of being handed
        // back.
        EXPECT_EQ(caught([&] { clip(nullptr); }).code, 16);
    }
    EXPECT_EQ(caught([&] { r.applyNodeClip(nullptr, shape(), transform, 0); }).code, 16);
    EXPECT_EQ(caught([&] { r.applyGroupClip(nullptr, shape(), transform, 0); }).code, 16);
}
