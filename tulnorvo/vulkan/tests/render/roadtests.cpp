// The two roads of a tile: scenes of opaque fills drawn into the colour target
// alone (cleared by the render pass), everything else through the passes with
// alpha, scratch and soft-mask targets. Both give the same bytes; the choice
// is made per tile; render passes and frame buffers are made once.
#include <functional>
#include <string>

#include "rendertestsupport.h"
#include "vulkantestsupport.h"

using namespace TulnOrvo;
using namespace VornRenderTest;
using VornTest::CScopedEnv;

namespace {

using CCounts = CVulkanRenderer::CDrawCounts;

// Sets the transparency road for its lifetime.
class CForcedRoad {
public:
    // The switch sits on the shared renderer, so it affects renders through renderer() and not
    // those of a renderer a test made itself.
    CForcedRoad() { renderer().setForceTransparencyRoad(true); }
    // Goes back to false and not to an earlier value, so two of these must not be nested: the end
    // of the inner one would release the outer one too.
    ~CForcedRoad() { renderer().setForceTransparencyRoad(false); }
    // A copy would switch the road off when it died, while the original still counts on it.
    CForcedRoad(const CForcedRoad&) = delete;
    CForcedRoad& operator=(const CForcedRoad&) = delete;
};

struct CRoadsTaken {
    uint64_t opaque = 0, transparency = 0;
};
// The renderer's counts run on from test to test, so the tiles of f are the difference between two
// readings. f has to draw with the shared renderer, whose counts these are.
CRoadsTaken roadsOf(const std::function<void()>& f) {
    const CCounts before = renderer().getDrawCounts();
    f();
    const CCounts after = renderer().getDrawCounts();
    return {after.opaqueTiles - before.opaqueTiles, after.transparencyTiles - before.transparencyTiles};
}

shared_ptr<KPL::IDOMPathNode> overprinted(const shared_ptr<KPL::IDOMPathGeometry>& geometry,
                                          const shared_ptr<KPL::IDOMBrush>& fill) {
    shared_ptr<KPL::IDOMPathNode> node = filled(geometry, fill);
    // With both switches on, an ink of zero in a cmyk() colour leaves the ink below it alone, as
    // PDF defines it: {0.5, 0, 0.3, 0} keeps the magenta and black underneath. The road tests
    // still count such a fill as opaque.
    node->setFillOverprint(true);
    node->setOverprintMode(true);
    return node;
}

// Opaque content: fills in each space, a stroke, a fill overprinting zero inks.
shared_ptr<KPL::IDOMFixedPage> opaquePage() {
    auto p = page(90, 70);
    p->appendChild(filled(pathGeometry("M 5,5 L 80,12 L 40,66 Z"), solid(rgb(), {0.9f, 0.2f, 0.3f})));
    // The edges lie off the pixel grid, so at an anti-alias factor of 4 there are partly covered
    // pixels on which the two roads could differ.
    p->appendChild(filled(rectGeometry(30.5, 20.25, 40, 30), solid(cmyk(), {0.1f, 0.7f, 0, 0.2f})));
    p->appendChild(stroked(pathGeometry("M 2,60 C 30,-10 60,90 88,4"), solid(gray(), {0.35f}), 3.5));
    p->appendChild(overprinted(rectGeometry(10, 40, 50, 20), solid(cmyk(), {0.5f, 0, 0.3f, 0})));
    return p;
}

struct CPageCase {
    const char* name;
    // A function and not a page, so nothing is built, and no factory needed, while the table is
    // initialised before the tests start.
    std::function<shared_ptr<KPL::IDOMFixedPage>()> make;
    bool opaque;  // the road the tile should take
};

const CPageCase kPages[] = {
    {"blank", [] { return page(90, 70); }, true},
    {"opaque fills", opaquePage, true},
    {"one translucent fill",
     [] {
         auto p = opaquePage();
         p->appendChild(filled(rectGeometry(20, 10, 30, 30), solid(rgb(), {0, 0, 1}), 0.5f));
         return p;
     },
     false},
    {"a multiplying fill",
     [] {
         auto p = opaquePage();
         // The fill is fully opaque; its blend mode alone is enough to send the tile down the
         // transparency road.
         p->appendChild(filled(rectGeometry(20, 10, 30, 30), solid(rgb(), {0, 1, 1}), 1.0f, 2));
         return p;
     },
     false},
    {"a knockout group",
     [] {
         auto p = opaquePage();
         // The two translucent fills overlap from x 35 to 45 and y 25 to 45. In a knockout group
         // the second replaces the first there where it would otherwise blend with it.
         auto g = group(0.8f, 1, false, true);
         g->appendChild(filled(rectGeometry(15, 15, 30, 30), solid(rgb(), {0, 0.5f, 0}, 0.6f)));
         g->appendChild(filled(rectGeometry(35, 25, 30, 30), solid(rgb(), {0.5f, 0, 0}, 0.6f)));
         p->appendChild(g);
         return p;
     },
     false},
};

}  // namespace

TEST(VornRoads, BothRoadsGiveTheSameBytes) {
    struct CSpace {
        const char* name;
        shared_ptr<KPL::IDOMColorSpace> space;
    } const spaces[] = {{"gray", gray()}, {"rgb", rgb()}, {"cmyk", cmyk()}};
    // Each page runs in 3 spaces, 2 depths, 2 factors and with or without alpha, 24 combinations,
    // and is rendered twice in each.
    for (const CPageCase& c : kPages) {
        shared_ptr<KPL::IDOMFixedPage> p = c.make();
        for (const CSpace& s : spaces)
            for (uint8_t depth : {8, 16})
                for (uint8_t factor : {1, 4})
                    for (bool alpha : {false, true}) {
                        SCOPED_TRACE(std::string(c.name) + ", " + s.name + ", depth " + std::to_string(depth) +
                                     ", factor " + std::to_string(factor) + (alpha ? ", alpha" : ""));
                        CRenderOptions o;
                        o.process = s.space;
                        o.depth = depth;
                        o.antiAlias = factor;
                        o.alpha = alpha;
                        CRendered chosen, forced;
                        // A page of 90 by 70 is a single tile, so exactly one of the two counts
                        // goes up, by 1.
                        const CRoadsTaken taken = roadsOf([&] { chosen = render(p, 90, 70, o); });
                        EXPECT_EQ(taken.opaque, c.opaque ? 1u : 0u);
                        EXPECT_EQ(taken.transparency, c.opaque ? 0u : 1u);
                        {
                            // The inner scope ends the forcing before the next combination, whose
                            // first render must choose its road freely.
                            CForcedRoad road;
                            const CRoadsTaken all = roadsOf([&] { forced = render(p, 90, 70, o); });
                            EXPECT_EQ(all.opaque, 0u);
                        }
                        EXPECT_TRUE(samePixels(chosen, forced));
                    }
    }
}

TEST(VornRoads, EachTileTakesItsOwnRoad) {
    // Six tiles of 512; the translucent square lies in the top-left one only.
    auto p = page(1100, 700);
    p->appendChild(filled(pathGeometry("M 100,100 L 1050,150 L 600,690 Z"), solid(rgb(), {0.9f, 0.1f, 0.3f})));
    p->appendChild(stroked(pathGeometry("M 10,600 C 300,-200 800,900 1090,20"), solid(rgb(), {0, 0, 0.7f}), 7.0));
    p->appendChild(filled(rectGeometry(60, 60, 200, 200), solid(rgb(), {0, 0.5f, 0}), 0.5f));
    CScopedEnv small("ORVO_VORN_MAX_IMAGE_DIMENSION", "512");
    for (const char* threads : {"pool", "sequential"}) {
        SCOPED_TRACE(threads);
        // Tiles are drawn by the thread pool in the first round and one after another in the
        // second; the choice of road and the bytes must not depend on it.
        CScopedEnv sequential("ORVO_VORN_NO_THREADS", std::string(threads) == "pool" ? nullptr : "1");
        CRendered chosen, forced;
        const CRoadsTaken taken = roadsOf([&] { chosen = render(p, 1100, 700, {}); });
        EXPECT_EQ(taken.opaque, 5u);
        EXPECT_EQ(taken.transparency, 1u);
        // Made only after the free render was counted, and gone at the end of the round, so the
        // next round starts unforced.
        CForcedRoad road;
        forced = render(p, 1100, 700, {});
        EXPECT_TRUE(samePixels(chosen, forced));
        // The point lies in the square but outside the triangle, which begins at 100, 100. Red is
        // 0 * 0.5 + 1 * 0.5 = 0.5 there, or 127.5 of 255, so both 127 and 128 pass.
        EXPECT_NEAR(double(chosen.sample(70, 70, 0)), 127.5, 0.5);  // the square over white
    }
}

TEST(VornRoads, TheOpaqueRoadHasOneClearedPassAndNoBarrierInside) {
    // The hooks put themselves into the device's function table, so they need it writable.
    CVulkanDevice& device = const_cast<CVulkanDevice&>(renderer().getDevice());
    // Without threads a single thread records all commands, so the plain flag and counters in
    // record need no lock and the order of begin and end is clear.
    CScopedEnv sequential("ORVO_VORN_NO_THREADS", "1");
    shared_ptr<KPL::IDOMFixedPage> p = opaquePage();
    struct CPasses {
        int passes = 0, barriersInside = 0, quadDraws = 0;
    };
    auto record = [&] {
        VornTest::DeviceHook<&CVulkanDeviceFunctions::cmdBeginRenderPass> begin(device.functions);
        VornTest::DeviceHook<&CVulkanDeviceFunctions::cmdEndRenderPass> end(device.functions);
        VornTest::DeviceHook<&CVulkanDeviceFunctions::cmdPipelineBarrier> barrier(device.functions);
        VornTest::DeviceHook<&CVulkanDeviceFunctions::cmdDraw> draw(device.functions);
        bool inside = false;
        CPasses seen;
        // Each handler notes the call and then passes it on through real(), so the page is still
        // drawn while it is being counted.
        begin.handle([&](VkCommandBuffer b, const VkRenderPassBeginInfo* info, VkSubpassContents contents) {
            inside = true;
            ++seen.passes;
            begin.real()(b, info, contents);
        });
        end.handle([&](VkCommandBuffer b) {
            inside = false;
            end.real()(b);
        });
        barrier.handle([&](VkCommandBuffer b, VkPipelineStageFlags s, VkPipelineStageFlags d, VkDependencyFlags f,
                           uint32_t m, const VkMemoryBarrier* mb, uint32_t n, const VkBufferMemoryBarrier* bb,
                           uint32_t i, const VkImageMemoryBarrier* ib) {
            // A barrier counts only between the begin and the end of a render pass; those before
            // or after it are expected on either road.
            if (inside) ++seen.barriersInside;
            barrier.real()(b, s, d, f, m, mb, n, bb, i, ib);
        });
        render(p, 90, 70, {});
        // Only cmdDraw is counted. The page's own fills and stroke do not go through it, as the 0
        // expected on the opaque road shows, so what is left are the helper quads. The count is
        // read while the hook still exists.
        seen.quadDraws = draw.calls();
        return seen;
    };
    const CPasses opaque = record();
    // The default options have an anti-alias factor of 1, so no reduction pass follows the scene's
    // pass.
    EXPECT_EQ(opaque.passes, 1);
    EXPECT_EQ(opaque.barriersInside, 0);
    EXPECT_EQ(opaque.quadDraws, 0);  // no initialise, mask fill, composite or commit
    // Declared after the first recording, so the same page is recorded once freely and once
    // forced.
    CForcedRoad road;
    const CPasses transparency = record();
    EXPECT_GT(transparency.barriersInside, 0);
    EXPECT_GE(transparency.quadDraws, 4);
}

TEST(VornRoads, EveryPassMakesItsOwnRenderPassAndFrameBufferAndLetsThemGo) {
    CVulkanDevice& device = const_cast<CVulkanDevice&>(renderer().getDevice());
    CScopedEnv sequential("ORVO_VORN_NO_THREADS", "1");
    for (const CPageCase& c : kPages) {
        SCOPED_TRACE(c.name);
        shared_ptr<KPL::IDOMFixedPage> p = c.make();
        CRenderOptions o;
        // A factor above 1 adds the reduction pass, which is why at least 2 passes are expected
        // below.
        o.antiAlias = 2;
        // Rendered before the hooks are in place, so that anything made on first use exists
        // already and the counts show what a repeated render makes.
        const CRendered first = render(p, 90, 70, o);
        VornTest::DeviceHook<&CVulkanDeviceFunctions::createRenderPass> passes(device.functions);
        VornTest::DeviceHook<&CVulkanDeviceFunctions::createFramebuffer> frames(device.functions);
        VornTest::DeviceHook<&CVulkanDeviceFunctions::destroyRenderPass> passesGone(device.functions);
        VornTest::DeviceHook<&CVulkanDeviceFunctions::destroyFramebuffer> framesGone(device.functions);
        const CRendered again = render(p, 90, 70, o);
        // A second render of the same page makes them again: nothing is kept
        // from one pass to the next, and nothing outlives the render.
        EXPECT_GE(passes.calls(), 2);  // the scene and the reduction at least
        // A pass resumed after a group takes a new render pass over the frame
        // buffer it had.
        EXPECT_GE(frames.calls(), 2);
        EXPECT_LE(frames.calls(), passes.calls());
        // As many destroyed as created by the time render returns: fewer would mean that a pass or
        // frame buffer was left over.
        EXPECT_EQ(passesGone.calls(), passes.calls());
        EXPECT_EQ(framesGone.calls(), frames.calls());
        EXPECT_TRUE(samePixels(first, again));
    }
}
