// Forms in the renderer, the copying out of an item's content, the render
// pass (with a fake of whole-item rasterising) and the placing of
// rendered results.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "complexcolour.h"
#include "domderivedimages.h"
#include "domhashing.h"
#include "kplimageframe.h"
#include "renderertest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

// Stands in for rasterising: an item's result is a group holding one black
// rectangle over the item's pixels (in DOM units); calls are recorded.
class CStubRenderer : public IWholeItemRenderer {
public:
    void renderWholeItem(CRendererTransform&, const CRendererParameters& params, const shared_ptr<IDOMNode>&,
                         const shared_ptr<CRenderListItem>& item, const CTransformState&) override {
        int call = 0;
        {
            // The lock covers the recording alone. The hook and the building of the result run
            // outside it, so items on several threads do not wait for one another, and a hook may
            // throw with no lock held.
            std::lock_guard<std::mutex> l(m_lock);
            calls.push_back(item->bounds);
            call = int(calls.size());
        }
        // Runs after the call is recorded and before the result is set. An item whose hook throws
        // is therefore counted in calls but has no result.
        if (hook) hook(call, *item);
        const double u = 96.0 / params.resolution;
        const CDeviceRect& b = item->bounds;
        shared_ptr<IDOMPathNode> mark = path(solid({0, 0, 0}), {b.x * u, b.y * u, b.width * u, b.height * u});
        if (pathResults) {
            item->result = mark;
            return;
        }
        shared_ptr<IDOMGroup> g = IDOMGroup::create(f(), CTransformMatrix<double>(), nullptr);
        g->appendChild(mark);
        item->result = g;
    }
    bool pathResults = false;  // results as bare paths, as whole-item rendering can make them
    std::mutex m_lock;
    std::vector<CDeviceRect> calls;
    std::function<void(int, const CRenderListItem&)> hook;
};

// An abort object a test switches.
class CSwitchAbort : public IAbort {
public:
    // Atomic because a hook or a test sets the flag while the transform may poll it from another
    // thread.
    bool isAborted() override { return on.load(); }
    std::atomic<bool> on{false};
};

bool renderRed(void*, const shared_ptr<IDOMNode>& node) {
    auto p = objectCast<IDOMPathNode>(shared_ptr<IDOMNode>(node));
    if (!p || !p->getFill()) return false;
    auto s = objectCast<IDOMSolidColorBrush>(p->getFill());
    return s && s->getColor()->getComponent(0) == 1.0f && s->getColor()->getComponent(1) == 0.0f;
}

shared_ptr<IDOMPathNode> red(const RectTmpl<double>& r) { return path(solid({1, 0, 0}), r); }
shared_ptr<IDOMPathNode> blue(const RectTmpl<double>& r) { return path(solid({0, 0, 1}), r); }

struct CSetup {
    shared_ptr<CRendererTransform> t;
    std::shared_ptr<CStubRenderer> recorder;
};

// Leaves the thread pool as the transform has it by default. A test that depends on the order of
// the recorded calls turns the pool off or sorts the calls first.
CSetup setup(uint32_t dpi = 96, const shared_ptr<IAbort>& abort = nullptr) {
    CSetup s{renderer(abort), std::make_shared<CStubRenderer>()};
    s.t->setResolution(dpi);
    s.t->setRenderCallback(renderRed, nullptr);
    s.t->setWholeItemRenderer(s.recorder);
    return s;
}

CTransformState deviceState(const CRendererParameters& p, const RectTmpl<double>& area, CRenderExtraInfo& info) {
    CTransformState state;
    // The address of info travels in the state as an integer, so nothing keeps info alive: it must
    // outlive the state. Callers hold both in one scope or one object.
    state.userValue = uint64_t(reinterpret_cast<uintptr_t>(&info));
    // Scales DOM units to device pixels, 300 / 96 = 3.125 at 300 dpi. The matrix has its offsets
    // scaled as well, and the clip is brought into pixels with it: an area 100 wide becomes 312.5.
    const double s = p.resolution / 96.0;
    for (int i = 0; i < 6; ++i) state.transform[i] *= s;
    state.clipRect = RectTmpl<double>(area.x * s, area.y * s, area.width * s, area.height * s);
    state.hasClip = true;
    return state;
}

CRenderList buildList(CRendererTransform& t, const CRendererParameters& p, const shared_ptr<IDOMNode>& node,
                      const RectTmpl<double>& area) {
    CRenderExtraInfo info;
    CTransformState state = deviceState(p, area, info);
    CRenderList list;
    bool had = false;
    // The walk can change the tree it is given, putting unpacked groups in place of form
    // instances. Tests look at the children of their page afterwards to see it.
    t.buildRenderList(p, node, list, state, had);
    return list;
}

// Compares trees by content where pointers differ by design. A failed hash is reported and gives
// 0, so two failures would compare equal, but the test has failed already.
uint64_t structure(const shared_ptr<IDOMNode>& n) {
    uint64_t h = 0;
    EXPECT_TRUE(hashDOMNode(n, true, true, &h));
    return h;
}

// --- The transform call end to end --------------------------------------------------

TEST(RenderPass, MarksAreReplacedByTheirItemsResults) {
    CSetup s = setup();
    auto a = red({10, 10, 20, 20});
    auto b = red({25, 25, 20, 20});
    // The red marks overlap between 25 and 30 and become one item of 10 to 45, hence 35 pixels
    // each way. The blue mark touches neither, so it stays a vector and keeps its identity.
    auto keep = blue({100, 100, 10, 10});
    auto p = page({a, b, keep}, 200, 200);
    shared_ptr<IDOMNode> out;
    bool changed = false;
    s.t->transform(out, p, &changed, true, CTransformState());
    EXPECT_TRUE(changed);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->getNodeType(), eDOMFixedPageNode);
    std::vector<shared_ptr<IDOMNode>> k = kids(out);
    ASSERT_EQ(k.size(), 2u);
    EXPECT_EQ(k[0]->getNodeType(), eDOMGroupNode);  // the one item's result, where b (its top mark) stood
    EXPECT_EQ(k[1].get(), keep.get());              // untouched content moves across
    ASSERT_EQ(s.recorder->calls.size(), 1u);
    EXPECT_EQ(s.recorder->calls[0], CDeviceRect(10, 10, 35, 35));
    EXPECT_FALSE(getNodeBit(*out, kContainsRenderedBit));
}

TEST(RenderPass, ThreadPoolOnAndOffGiveTheSameDOM) {
    // A fresh page for each run, since the transform moves nodes from the page it is given into
    // its output.
    auto make = [] {
        return page({red({10, 10, 20, 20}), blue({0, 0, 5, 5}), group({red({150, 150, 30, 30}), blue({1, 1, 2, 2})}),
                     red({300, 10, 50, 50}), group({group({red({10, 300, 20, 20})})})},
                    400, 400);
    };
    uint64_t hashes[2] = {0, 0};
    for (int pool = 0; pool < 2; ++pool) {
        CSetup s = setup();
        s.t->setUseThreadPool(pool == 1);
        shared_ptr<IDOMNode> out;
        bool changed = false;
        s.t->transform(out, make(), &changed, true, CTransformState());
        EXPECT_TRUE(changed);
        // Four items: the two red marks on the page, the one in the group and the one two groups
        // down. On the pool their order can vary, so the trees are compared and not the calls.
        EXPECT_EQ(s.recorder->calls.size(), 4u);
        hashes[pool] = structure(out);
    }
    EXPECT_EQ(hashes[0], hashes[1]);
}

TEST(RenderPass, VectorFragmentsRenderThroughTheRenderPool) {
    CSetup s = setup();
    s.t->setVectorFragments(true);
    shared_ptr<IDOMNode> out;
    bool changed = false;
    CRendererError e =
        rendererError([&] { s.t->transform(out, page({red({10, 10, 20, 20})}), &changed, true, CTransformState()); });
    EXPECT_EQ(e.code, 0) << e.text;
    EXPECT_TRUE(changed);
    // In fragments, not whole: the item's result is the fragment group.
    EXPECT_TRUE(s.recorder->calls.empty());
    ASSERT_TRUE(out);
    std::vector<shared_ptr<IDOMNode>> k = kids(out);
    ASSERT_EQ(k.size(), 1u);
    EXPECT_EQ(k[0]->getNodeType(), eDOMGroupNode);
    EXPECT_EQ(kids(k[0]).size(), 1u);
}

// The call scales the state to the resolution (3.125 at 300 dpi, nothing at
// 96), halftoning renders whole even with vector fragments asked for, and
// vector fragments render with the areas closed whatever keepAreasOpen says.
TEST(RenderPass, TheCallScalesToItsResolutionAndSettlesTheFragmentOptions) {
    struct Case {
        const char* what;
        uint32_t dpi;
        std::function<void(CRendererTransform&)> options;
        std::vector<CDeviceRect> wholeCalls;  // empty: rendered in fragments
        size_t outputKids;
    };
    // a (10, 10, 20, 20), blue (15, 15, 20, 20), b (20, 20, 20, 20): the blue
    // mark stays vector and closes a's area unless the areas stay open.
    const Case cases[] = {
        {"96 dpi", 96, [](CRendererTransform&) {}, {{10, 10, 20, 20}, {20, 20, 20, 20}}, 3},
        {"300 dpi", 300, [](CRendererTransform&) {}, {{31, 31, 63, 63}, {62, 62, 63, 63}}, 3},
        {"areas kept open", 96, [](CRendererTransform& t) { t.setKeepAreasOpen(true); }, {{10, 10, 30, 30}}, 2},
        {"halftone with vector fragments",
         96,
         [](CRendererTransform& t) {
             t.setHalftone(true);
             t.setVectorFragments(true);
             t.setKeepAreasOpen(true);
         },
         {{10, 10, 30, 30}},
         2},
        {"vector fragments close the areas",
         96,
         [](CRendererTransform& t) {
             t.setVectorFragments(true);
             t.setKeepAreasOpen(true);
         },
         {},
         3},
    };
    // At 300 dpi mark a spans 31.25 to 93.75, which widens outwards to 31 to 94, 63 pixels; b
    // spans 62.5 to 125 and gives 62 to 125, again 63. Three children are the two results with the
    // blue mark between them. Two are the blue mark and one joined result, which stands at b's
    // place.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CSetup s = setup(c.dpi);
        c.options(*s.t);
        // Taken after the options are set and compared after the call: halftoning overrides vector
        // fragments, and these override open areas, for the length of the call without writing
        // back to the transform.
        const uint64_t hash = s.t->copyParameters().hash;
        auto p = page({red({10, 10, 20, 20}), blue({15, 15, 20, 20}), red({20, 20, 20, 20})}, 100, 100);
        shared_ptr<IDOMNode> out;
        bool changed = false;
        CRendererError e = rendererError([&] { s.t->transform(out, p, &changed, true, CTransformState()); });
        ASSERT_EQ(e.code, 0) << e.place << ":" << e.line << " " << e.text;
        EXPECT_TRUE(changed);
        std::vector<CDeviceRect> calls = s.recorder->calls;
        // Items can finish in any order, so the calls are sorted by x before they are compared.
        std::sort(calls.begin(), calls.end(), [](const CDeviceRect& l, const CDeviceRect& r) { return l.x < r.x; });
        EXPECT_EQ(calls, c.wholeCalls);
        EXPECT_EQ(kids(out).size(), c.outputKids);
        // What the call settles for itself never reaches the stored options.
        EXPECT_EQ(s.t->copyParameters().hash, hash);
    }
}

// --- The pass over a given list -----------------------------------------------------

struct CPass {
    CSetup s;
    shared_ptr<IDOMNode> node;
    CRenderList list;
    CRendererParameters params;
};

CPass passOver(std::vector<CDeviceRect> items, bool pool) {
    CPass c{setup(), nullptr, {}, {}};
    // Set before the parameters are copied: the pass is given the copy, which would not see a
    // later change.
    c.s.t->setUseThreadPool(pool);
    c.params = c.s.t->copyParameters();
    shared_ptr<IDOMNode> p = page({}, 100, 100);
    // Builds the list by hand instead of walking the page, so bounds can be whatever a test wants,
    // unrelated to the 1 x 1 mark behind them. The mark is flagged as rendered, as the rebuild
    // goes by that flag to replace or drop it.
    for (const CDeviceRect& r : items) {
        auto mark = red({0, 0, 1, 1});
        p->appendChild(mark);
        CRendererTransform::markRendered(mark);
        auto item = CRenderListItem::create();
        item->initFromNode(mark, r, false, 1);
        c.list.push_back(item);
    }
    c.node = p;
    return c;
}

void runPass(CPass& c) {
    CRenderExtraInfo info;
    CTransformState state = deviceState(c.params, {0, 0, 100, 100}, info);
    // renderList works on c.node in place: afterwards it holds the rebuilt tree. The state is made
    // anew here so that its info lives through the pass.
    c.s.t->renderList(c.params, c.node, c.list, state);
}

TEST(RenderPass, LargeItemsAreRenderedInBands) {
    struct Case {
        const char* what;
        CDeviceRect item;
        uint64_t limit;
        std::vector<int32_t> bandHeights;  // empty: rendered whole
    };
    // A band takes limit / width rows, but at least one. 125000000 / 1000 gives 125000 rows, so
    // 300000 rows make two full bands and one of 50000. With a limit of 5 and a width of 10 the
    // division gives 0 and each band is one row. A limit of 0 turns banding off, even for 100000 x
    // 100000 pixels.
    const Case cases[] = {
        {"300,000 rows under the default", {0, 0, 1000, 300000}, 125000000, {125000, 125000, 50000}},
        {"exactly the limit", {0, 0, 1000, 125000}, 125000000, {}},
        {"one pixel more", {0, 0, 125000001, 1}, 125000000, {1}},
        {"limit below the width", {5, 7, 10, 3}, 5, {1, 1, 1}},
        {"no limit", {0, 0, 100000, 100000}, 0, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CPass c = passOver({k.item}, false);
        c.params.maxWorkItemPixels = k.limit;
        shared_ptr<CRenderListItem> item = c.list[0];
        runPass(c);
        // An item within the limit is rendered as it is and gets no sub-items. One pixel above it
        // the item goes through the banding path, even if that yields a single band.
        if (k.bandHeights.empty()) {
            ASSERT_EQ(c.s.recorder->calls.size(), 1u);
            EXPECT_EQ(c.s.recorder->calls[0], k.item);
            EXPECT_TRUE(item->subItems.empty());
            continue;
        }
        ASSERT_EQ(c.s.recorder->calls.size(), k.bandHeights.size());
        // The bands must follow on without gap or overlap from the item's own y, which is 7 and
        // not 0 in one case, and keep its x and width. Without the thread pool they are recorded
        // from top to bottom.
        int32_t y = k.item.y;
        for (size_t i = 0; i < k.bandHeights.size(); ++i) {
            EXPECT_EQ(c.s.recorder->calls[i], CDeviceRect(k.item.x, y, k.item.width, k.bandHeights[i]));
            y += k.bandHeights[i];
        }
        ASSERT_EQ(item->subItems.size(), k.bandHeights.size());
        // The result: one clipped group per band, in order.
        ASSERT_TRUE(item->result);
        std::vector<shared_ptr<IDOMNode>> bands = kids(item->result);
        ASSERT_EQ(bands.size(), k.bandHeights.size());
        auto first = objectCast<IDOMGroup>(shared_ptr<IDOMNode>(bands[0]));
        ASSERT_TRUE(first && first->getClip());
        RectTmpl<double> clip;
        first->getClip()->getBounds(clip, false);
        EXPECT_DOUBLE_EQ(clip.height, k.bandHeights[0]);  // 96 dpi: pixels are DOM units
    }
}

TEST(RenderPass, EmptyItemsAreSkippedAndTheNodeStillRebuilt) {
    // One item is negative both ways, the other has a width of 10 but a negative height: one such
    // side is enough to skip it.
    CPass c = passOver({{0, 0, -1, -1}, {5, 5, 10, -1}}, true);
    shared_ptr<IDOMNode> before = c.node;
    runPass(c);
    EXPECT_TRUE(c.s.recorder->calls.empty());
    EXPECT_NE(c.node.get(), before.get());  // a rebuilt copy
    // Rendered marks without a result vanish.
    EXPECT_TRUE(kids(c.node).empty());
}

TEST(RenderPass, TheNodeHeldByAnItemBecomesItsResult) {
    CSetup s = setup();
    CRendererParameters params = s.t->copyParameters();
    shared_ptr<IDOMNode> node = red({0, 0, 10, 10});
    CRenderList list;
    auto item = CRenderListItem::create();
    // The item holds the root itself, not a mark below it. There is no parent to rebuild, so
    // renderList puts the result straight into the node variable passed by reference.
    item->initFromNode(node, CDeviceRect(0, 0, 10, 10), false, 1);
    list.push_back(item);
    CRenderExtraInfo info;
    CTransformState state = deviceState(params, {0, 0, 10, 10}, info);
    s.t->renderList(params, node, list, state);
    EXPECT_EQ(node.get(), item->result.get());
    EXPECT_EQ(node->getNodeType(), eDOMGroupNode);
}

TEST(RenderPass, AnAbortBetweenItemsStopsThePass) {
    // The hook raises the abort while the first item is being rendered. That item's call is
    // already recorded, and the pass ends with 15 before the second one. The pool is off, so the
    // second cannot have started by then.
    auto abort = makeObject<CSwitchAbort>();
    CPass c{setup(96, abort), nullptr, {}, {}};
    c.s.t->setUseThreadPool(false);
    c.params = c.s.t->copyParameters();
    // Borrowed just for its page and list; the transform that runs is the one above, which was
    // made with the abort object.
    CPass shape = passOver({{0, 0, 10, 10}, {50, 50, 10, 10}}, false);
    c.node = shape.node;
    c.list = shape.list;
    c.s.recorder->hook = [&](int, const CRenderListItem&) { abort->on = true; };
    CRendererError e = rendererError([&] { runPass(c); });
    EXPECT_EQ(e.code, 15);
    EXPECT_EQ(c.s.recorder->calls.size(), 1u);  // the second item never ran
}

TEST(RenderPass, OneFailingAndOneAbortedItemGiveError2) {
    for (bool pool : {false, true}) {
        SCOPED_TRACE(pool);
        CPass c = passOver({{0, 0, 10, 10}, {50, 50, 10, 10}, {80, 80, 10, 10}}, pool);
        // The items are told apart by bounds.x, which holds in whatever order the pool takes them.
        // An error from one item does not keep the others from running, and in the end the real
        // failure, 2, outranks the abort, 15.
        c.s.recorder->hook = [](int, const CRenderListItem& item) {
            if (item.bounds.x == 0) throwKPLError(KPL_ERR_JOB_ABORTED);
            if (item.bounds.x == 50) throwKPLError(KPL_ERR_UNDEFINED);
        };
        CRendererError e = rendererError([&] { runPass(c); });
        EXPECT_EQ(e.code, 2);
        // Every item still ran.
        EXPECT_EQ(c.s.recorder->calls.size(), 3u);
        // Only aborted items: error 15.
        CPass d = passOver({{0, 0, 10, 10}, {80, 80, 10, 10}}, pool);
        d.s.recorder->hook = [](int, const CRenderListItem& item) {
            if (item.bounds.x == 0) throwKPLError(KPL_ERR_JOB_ABORTED);
        };
        EXPECT_EQ(rendererError([&] { runPass(d); }).code, 15);
        EXPECT_EQ(d.s.recorder->calls.size(), 2u);
    }
}

TEST(RenderPass, NodeCacheTakesCopiesOfHashedItems) {
    CPass c = passOver({{0, 0, 10, 10}, {50, 50, 10, 10}}, false);
    c.s.t->setNodeCacheSize(4);
    // The list is built by hand, so the hash is set by hand too. The first item is given none, and
    // the cache ends with the one entry for 77.
    c.list[1]->hashValid = true;
    c.list[1]->hash = 77;
    shared_ptr<CRenderListItem> hashed = c.list[1];
    runPass(c);
    shared_ptr<IDOMNode> cached;
    ASSERT_TRUE(c.s.t->nodeCache.find(77, cached));
    // The cache holds a copy of its own: equal in content to the item's result but another object,
    // so placing the result in a tree does not take the cached node along.
    EXPECT_NE(cached.get(), hashed->result.get());
    EXPECT_EQ(structure(cached), structure(hashed->result));
    EXPECT_EQ(c.s.t->nodeCache.getCount(), 1u);
}

// --- Placing rendered results -------------------------------------------------------

struct CGraft {
    CSetup s = setup();
    CRenderList list;
    shared_ptr<IDOMNode> out;
};

// Builds the list over the page, renders it through the recorder and rebuilds.
shared_ptr<IDOMNode> renderPage(CSetup& s, const shared_ptr<IDOMFixedPage>& p) {
    shared_ptr<IDOMNode> out;
    bool changed = false;
    s.t->transform(out, p, &changed, true, CTransformState());
    return out;
}

TEST(PlacingResults, OnlyTheTopMarkOfAnItemIsReplaced) {
    CSetup s = setup();
    // a and c merely touch at 30, but b overlaps both, so the three become one item. The result
    // takes the place of c, the top mark, and a and b drop out.
    auto a = red({10, 10, 20, 20}), b = red({20, 20, 20, 20}), c = red({30, 30, 20, 20});
    auto p = page({a, b, c}, 100, 100);
    shared_ptr<IDOMNode> out = renderPage(s, p);
    std::vector<shared_ptr<IDOMNode>> k = kids(out);
    ASSERT_EQ(k.size(), 1u);
    EXPECT_EQ(k[0]->getNodeType(), eDOMGroupNode);
}

TEST(PlacingResults, ResultsAreHoistedAboveReopenedGroups) {
    CSetup s = setup();
    auto before = blue({0, 0, 5, 5});
    auto deep = red({10, 10, 20, 20});
    auto after = blue({60, 60, 5, 5});
    // The offsets 3, 2 and 1 differ so that the order of the nesting can be read back from the
    // output.
    auto g3 = group({before, deep, after}, CTransformMatrix<double>(1, 0, 0, 1, 3, 0));
    auto g2 = group({g3}, CTransformMatrix<double>(1, 0, 0, 1, 2, 0));
    auto g1 = group({g2}, CTransformMatrix<double>(1, 0, 0, 1, 1, 0));
    auto tail = blue({90, 90, 5, 5});
    auto p = page({g1, tail}, 100, 100);
    shared_ptr<IDOMNode> out = renderPage(s, p);
    // root: [copy g1 [copy g2 [copy g3 [before]]], result, g1' [g2' [g3' [after]]], tail]
    std::vector<shared_ptr<IDOMNode>> k = kids(out);
    // The result is in page coordinates, so it has to stand outside the three moved groups. They
    // are closed before it and opened again after it as copies, which keeps the painting order:
    // before, result, after, tail.
    ASSERT_EQ(k.size(), 4u);
    EXPECT_EQ(k[1]->getNodeType(), eDOMGroupNode);
    EXPECT_EQ(kids(k[1]).size(), 1u);
    EXPECT_EQ(kids(k[1])[0]->getNodeType(), eDOMPathNode);  // the recorder's result
    EXPECT_EQ(k[3].get(), tail.get());
    auto reopened = k[2];
    std::vector<double> offsets;
    shared_ptr<IDOMNode> cur = reopened;
    for (int level = 0; level < 3; ++level) {
        auto g = objectCast<IDOMGroup>(shared_ptr<IDOMNode>(cur));
        ASSERT_TRUE(g);
        offsets.push_back(g->getTransform().dx);
        // A reopened level has a single child, which shows that nothing from before the result was
        // left in these copies.
        ASSERT_EQ(kids(cur).size(), 1u);
        cur = kids(cur)[0];
    }
    EXPECT_EQ(offsets, (std::vector<double>{1, 2, 3}));  // outermost first
    EXPECT_EQ(cur.get(), after.get());  // the later sibling goes into the innermost copy
    // The copies before the result hold what came before it.
    EXPECT_EQ(kids(kids(kids(k[0])[0])[0])[0].get(), before.get());
    for (const auto& n : kids(out)) EXPECT_FALSE(getNodeBit(*n, kContainsRenderedBit));
}

TEST(PlacingResults, AnnotationStateGroupsKeepTheirResults) {
    CSetup s = setup();
    auto mark = red({10, 10, 20, 20});
    auto inner = group({mark});
    // The property keeps the result inside this group, where otherwise the groups would be closed
    // around it and the result lifted to the page.
    inner->setProperty("AnnotationState", PValue(true));
    auto outer = group({inner}, CTransformMatrix<double>(1, 0, 0, 1, 100, 50));
    auto p = page({outer}, 300, 300);
    shared_ptr<IDOMNode> out = renderPage(s, p);
    std::vector<shared_ptr<IDOMNode>> k = kids(out);
    ASSERT_EQ(k.size(), 1u);  // nothing reopened above the annotation group
    std::vector<shared_ptr<IDOMNode>> inside = kids(kids(k[0])[0]);
    ASSERT_EQ(inside.size(), 1u);
    auto result = objectCast<IDOMGroup>(shared_ptr<IDOMNode>(inside[0]));
    ASSERT_TRUE(result);
    // The mark is at (110, 60) on the page and the result is drawn there in page coordinates.
    // Inside the outer group it would be moved by (100, 50) once more, to (210, 110), so it gets
    // the inverse offset.
    EXPECT_EQ(result->getTransform(), CTransformMatrix<double>(1, 0, 0, 1, -100, -50));
}

// A result that is a path is moved into the group's space as a group is.
TEST(PlacingResults, APathResultInAnAnnotationStateGroupLandsWhereTheMarkWas) {
    CSetup s = setup();
    // A path carries its matrix itself, without a group around it, so the inverse offset has to go
    // onto the path's own transform.
    s.recorder->pathResults = true;
    auto mark = red({10, 10, 20, 20});
    auto inner = group({mark});
    inner->setProperty("AnnotationState", PValue(true));
    auto outer = group({inner}, CTransformMatrix<double>(1, 0, 0, 1, 100, 50));
    auto p = page({outer}, 300, 300);
    shared_ptr<IDOMNode> out = renderPage(s, p);
    std::vector<shared_ptr<IDOMNode>> k = kids(out);
    ASSERT_EQ(k.size(), 1u);
    std::vector<shared_ptr<IDOMNode>> inside = kids(kids(k[0])[0]);
    ASSERT_EQ(inside.size(), 1u);
    auto result = objectCast<IDOMPathNode>(shared_ptr<IDOMNode>(inside[0]));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getTransform(), CTransformMatrix<double>(1, 0, 0, 1, -100, -50));
}

TEST(PlacingResults, ContainersWithoutRenderedContentMoveWhole) {
    CSetup s = setup();
    // Nothing in this group is rendered, so it must come through as the same object with both
    // children, not as a copy.
    auto untouched = group({blue({0, 0, 5, 5}), blue({6, 6, 5, 5})});
    auto p = page({untouched, red({50, 50, 10, 10})}, 100, 100);
    shared_ptr<IDOMNode> out = renderPage(s, p);
    std::vector<shared_ptr<IDOMNode>> k = kids(out);
    ASSERT_EQ(k.size(), 2u);
    EXPECT_EQ(k[0].get(), untouched.get());
    EXPECT_EQ(kids(untouched).size(), 2u);
}

// --- Content extraction -------------------------------------------------------------

struct CExtract {
    CSetup s = setup();
    CRendererParameters params;
    CTransformState state;
    CRenderExtraInfo info;
    // The state stores the address of the info member, so an object of this type must stay where
    // it was made: a copy would still point at the old info. The area of 200 x 200 covers the test
    // pages.
    CExtract() {
        params = s.t->copyParameters();
        state = deviceState(params, {0, 0, 200, 200}, info);
    }
    shared_ptr<IDOMNode> run(const shared_ptr<IDOMNode>& node, const shared_ptr<CRenderListItem>& item) {
        return s.t->extractItemContent(params, node, item, state);
    }
};

shared_ptr<CRenderListItem> itemOf(std::initializer_list<shared_ptr<IDOMNode>> marks, const CDeviceRect& bounds,
                                   uint32_t minSequence, uint32_t maxSequence, bool backdrop = false) {
    auto item = CRenderListItem::create();
    // The mark is both entered in the item and flagged as rendered. The two go together, since a
    // flagged node that is not a member belongs to some other item.
    for (const auto& m : marks) {
        item->addMark(m);
        CRendererTransform::markRendered(m);
    }
    // Bounds and sequence range are set after the marks, so the values the test asked for stand
    // whatever addMark has put there.
    item->bounds = bounds;
    item->minSequence = minSequence;
    item->maxSequence = maxSequence;
    item->needsBackdrop = backdrop;
    return item;
}

TEST(ContentExtraction, ANodeHeldWholeComesBackAsACopy) {
    CExtract x;
    auto g = group({red({0, 0, 5, 5}), blue({1, 1, 2, 2})});
    auto item = itemOf({g}, {0, 0, 10, 10}, 1, 1);
    shared_ptr<IDOMNode> copy = x.run(g, item);
    EXPECT_NE(copy.get(), g.get());
    EXPECT_TRUE(getNodeBit(*copy, kMemberBit));
    // The member bit is the one difference this copy is meant to have. It is cleared so that the
    // comparison covers the content alone.
    setNodeBit(copy, kMemberBit, false, "test", 0);
    EXPECT_EQ(structure(copy), structure(g));
    EXPECT_EQ(rendererError([&] { x.run(nullptr, item); }).code, 16);
}

TEST(ContentExtraction, MarksAndTheirContainersOnly) {
    // page(1): under(2) in group A(3)[far(4)], group B(5)[mark(6)], touching(7), later(8)
    struct Case {
        const char* what;
        bool renderAlpha;
        bool backdrop;
        std::vector<const char*> expected;  // names of copied leaves in order
    };
    // under has number 2, equal to the item's minSequence. With alpha and no backdrop it is left
    // out, as it lies beneath the item's marks; a backdrop, or rendering without alpha, needs what
    // is beneath and brings it in. later has number 8, past maxSequence, and is not copied.
    const Case cases[] = {
        {"alpha, no backdrop", true, false, {"mark", "edge"}},
        {"alpha, backdrop", true, true, {"under", "mark", "edge"}},
        {"no alpha", false, false, {"under", "mark", "edge"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CExtract x;
        x.params.renderAlpha = c.renderAlpha;
        auto under = blue({10, 10, 30, 30});
        under->setProperty("name", PValue(KPLString(u"under")));
        auto far = blue({150, 150, 10, 10});
        far->setProperty("name", PValue(KPLString(u"far")));
        auto mark = red({20, 20, 10, 10});
        mark->setProperty("name", PValue(KPLString(u"mark")));
        // Ends exactly where the item starts: an intersection of width 0 still counts.
        auto edge = blue({0, 20, 20, 5});
        edge->setProperty("name", PValue(KPLString(u"edge")));
        auto later = blue({20, 20, 10, 10});
        later->setProperty("name", PValue(KPLString(u"later")));
        auto groupA = group({far});
        auto groupB = group({mark});
        auto p = page({under, groupA, groupB, edge, later}, 200, 200);
        auto item = itemOf({mark}, {20, 20, 10, 10}, 2, 7, c.backdrop);
        const uint64_t before = structure(p);
        shared_ptr<IDOMNode> out = x.run(p, item);
        EXPECT_EQ(structure(p), before);  // the source is never changed
        std::vector<std::string> got;
        // Collects the names of the leaves in document order, so the comparison checks painting
        // order as well as membership. It is a std::function because a lambda cannot call itself
        // by name.
        std::function<void(const shared_ptr<IDOMNode>&)> leaves = [&](const shared_ptr<IDOMNode>& n) {
            if (!n->hasChildren()) {
                PValue v;
                if (n->getProperty("name", v)) got.push_back(toUTF8SysString(v.getString()).c_str());
                return;
            }
            for (auto ch = n->getFirstChild(); ch; ch = ch->getNextSibling()) leaves(ch);
        };
        leaves(out);
        std::vector<std::string> want(c.expected.begin(), c.expected.end());
        EXPECT_EQ(got, want);
        // No empty containers: group A held nothing copied.
        for (const auto& k : kids(out)) EXPECT_TRUE(!k->getFirstChild() || k->getNodeType() == eDOMGroupNode);
        // Group A holds just far, which lies at 150 and outside the item, so group B is the one
        // group left.
        size_t groups = 0;
        for (const auto& k : kids(out)) groups += k->getNodeType() == eDOMGroupNode;
        EXPECT_EQ(groups, 1u);
        // The member is marked in the copy.
        for (const auto& k : kids(out))
            if (k->getNodeType() == eDOMGroupNode) { EXPECT_TRUE(getNodeBit(*kids(k)[0], kMemberBit)); }
    }
}

// Under a node another item renders, leaves take no sequence numbers: they are
// copied by their bounds (and minSequence where it applies), and maxSequence
// does not stop the walk among them.
TEST(ContentExtraction, ASubtreeUnderARenderedNodeTakesNoNumbers) {
    // page(1): g(2)[in1, in2, in3], mark(3), after(4)
    struct Case {
        const char* what;
        bool renderAlpha;
        uint32_t minSequence;
        uint32_t maxSequence;
        std::vector<const char*> expected;
    };
    // g has number 2 and its three children take none, which makes mark 3 and after 4. With
    // maxSequence 2 the walk ends at g, yet the children are copied; mark is not. With alpha they
    // go by g's number against minSequence: 2 is above 1 and they are copied, 2 is not above 2 and
    // they are left out.
    const Case cases[] = {
        {"no alpha", false, 0, 3, {"in1", "in2", "in3", "mark"}},
        {"walk ends at the rendered node's number", false, 0, 2, {"in1", "in2", "in3"}},
        {"alpha, inside above minSequence", true, 1, 3, {"in1", "in2", "in3", "mark"}},
        {"alpha, inside at minSequence", true, 2, 3, {"mark"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CExtract x;
        x.params.renderAlpha = c.renderAlpha;
        auto named = [](shared_ptr<IDOMPathNode> n, const char16_t* name) {
            n->setProperty("name", PValue(KPLString(name)));
            return n;
        };
        auto g = group({named(blue({20, 20, 5, 5}), u"in1"), named(blue({22, 22, 5, 5}), u"in2"),
                        named(blue({24, 24, 5, 5}), u"in3")});
        CRendererTransform::markRendered(g);  // held by some other item
        auto mark = named(red({20, 20, 10, 10}), u"mark");
        auto after = named(blue({20, 20, 10, 10}), u"after");
        auto p = page({g, mark, after}, 200, 200);
        auto item = itemOf({mark}, {20, 20, 10, 10}, c.minSequence, c.maxSequence);
        shared_ptr<IDOMNode> out = x.run(p, item);
        std::vector<std::string> got;
        std::function<void(const shared_ptr<IDOMNode>&)> leaves = [&](const shared_ptr<IDOMNode>& n) {
            if (!n->hasChildren()) {
                PValue v;
                if (n->getProperty("name", v)) got.push_back(toUTF8SysString(v.getString()).c_str());
                return;
            }
            for (auto ch = n->getFirstChild(); ch; ch = ch->getNextSibling()) leaves(ch);
        };
        leaves(out);
        EXPECT_EQ(got, std::vector<std::string>(c.expected.begin(), c.expected.end()));
    }
}

// Containers are copied once, as a chain from the outermost missing one, when
// their first copied descendant is reached; later marks land in the copies
// they came from, and containers of nothing copied are left out.
TEST(ContentExtraction, NestedContainersAreCopiedOnceAroundTheirMarks) {
    struct Case {
        const char* what;
        bool m1Far;  // the first mark lies outside the item
        const char* expected;
    };
    // In the first case A and B are both missing when m1 is reached and are made together; m2 then
    // goes into the A that is already there, and m3 straight onto the page. In the second case m1
    // lies outside, nothing asks for B, and A is made when m2 is reached.
    const Case cases[] = {
        {"two levels made at once", false, "P(A(B(m1),m2),m3)"},
        {"an inner container of nothing", true, "P(A(m2),m3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CExtract x;
        x.params.renderAlpha = false;
        auto named = [](shared_ptr<IDOMNode> n, const char16_t* name) {
            n->setProperty("name", PValue(KPLString(name)));
            return n;
        };
        // page(1): A(2)[B(3)[m1(4)], m2(5)], m3(6), after(7)
        auto m1 = named(c.m1Far ? blue({150, 150, 5, 5}) : blue({20, 20, 5, 5}), u"m1");
        auto b = named(group({m1}), u"B");
        auto a = named(group({b, named(blue({22, 22, 5, 5}), u"m2")}), u"A");
        auto mark = named(red({20, 20, 10, 10}), u"m3");
        auto p = named(page({a, mark, named(blue({20, 20, 5, 5}), u"after")}, 200, 200), u"P");
        auto item = itemOf({mark}, {20, 20, 10, 10}, 0, 6);
        shared_ptr<IDOMNode> out = x.run(p, item);
        // Writes the tree as text, children in brackets after their parent, so nesting, order and
        // a container copied twice show in one comparison. A node without a name gives a question
        // mark.
        std::function<std::string(const shared_ptr<IDOMNode>&)> shape = [&](const shared_ptr<IDOMNode>& n) {
            PValue v;
            std::string text = n->getProperty("name", v) ? toUTF8SysString(v.getString()).c_str() : "?";
            if (!n->hasChildren()) return text;
            text += "(";
            for (auto ch = n->getFirstChild(); ch; ch = ch->getNextSibling())
                text += shape(ch) + (ch->getNextSibling() ? "," : "");
            return text + ")";
        };
        EXPECT_EQ(shape(out), c.expected);
        EXPECT_EQ(kids(a).size(), 2u);  // the source keeps its children
    }
}

TEST(ContentExtraction, AnAbortRequestStopsTheWalk) {
    auto abort = makeObject<CSwitchAbort>();
    CExtract x;
    // The transform is replaced by one that has the abort object, and the parameters are copied
    // again from it. The state is kept and still points at x.info.
    x.s = setup(96, abort);
    x.params = x.s.t->copyParameters();
    auto mark = red({20, 20, 10, 10});
    auto p = page({group({blue({20, 20, 5, 5})}), mark}, 200, 200);
    auto item = itemOf({mark}, {20, 20, 10, 10}, 0, 4);
    // The run with the switch off shows that the same call succeeds, so the 15 after it comes from
    // the abort and not from the input.
    EXPECT_EQ(rendererError([&] { x.run(p, item); }).code, 0);
    abort->on = true;
    EXPECT_EQ(rendererError([&] { x.run(p, item); }).code, 15);
}

// --- Forms --------------------------------------------------------------------------

shared_ptr<IDOMFormInstance> instanceOf(std::initializer_list<shared_ptr<IDOMNode>> content,
                                        const CTransformMatrix<double>& m = {}) {
    // Each call makes a form of its own, even for equal content. The box of 200 x 200 is larger
    // than the marks placed in it, so it does not clip them.
    auto fm = IDOMForm::create(f(), CTransformMatrix<double>(), RectTmpl<double>(0, 0, 200, 200), nullptr);
    for (const auto& c : content) fm->appendChild(c);
    return IDOMFormInstance::create(f(), fm, m);
}

TEST(FormsInTheRenderer, AFormNeedingNothingStaysAndCloses) {
    for (bool keepOpen : {false, true}) {
        SCOPED_TRACE(keepOpen);
        CSetup s = setup();
        s.t->setKeepAreasOpen(keepOpen);
        auto instance = instanceOf({blue({15, 15, 10, 10})});
        auto p = page({red({10, 10, 20, 20}), instance, red({20, 20, 20, 20})}, 100, 100);
        CRenderList list = buildList(*s.t, s.t->copyParameters(), p, {0, 0, 100, 100});
        // The blue mark in the form lies over the first red one and is painted between the two.
        // With areas closed it ends the first item and the second red mark starts another; with
        // areas open both go into one item.
        EXPECT_EQ(list.size(), keepOpen ? 1u : 2u);
        EXPECT_EQ(kids(p)[1].get(), instance.get());
    }
}

TEST(FormsInTheRenderer, AFormNeedingRenderingIsUnpacked) {
    CSetup s = setup();
    s.t->setUnpackedFormCacheSize(4);
    auto inside = red({10, 10, 20, 20});
    auto instance = instanceOf({inside, blue({50, 50, 5, 5})});
    auto p = page({instance}, 100, 100);
    CRenderList list = buildList(*s.t, s.t->copyParameters(), p, {0, 0, 100, 100});
    ASSERT_EQ(list.size(), 1u);
    shared_ptr<IDOMNode> unpacked = kids(p)[0];
    EXPECT_NE(unpacked->getNodeType(), eDOMFormInstanceNode);
    PValue v;
    EXPECT_TRUE(unpacked->getProperty("RendererTransformUnpackedForm", v) && v.getBool());
    // Both marks are in the group, the red one too: the list has been built but nothing rendered
    // yet, so nothing has been taken out.
    EXPECT_EQ(kids(unpacked).size(), 2u);
}

// Only the instance whose form needs rendering is unpacked: a form nested in
// it is decided by the walk on its own, and the shared forms are untouched.
TEST(FormsInTheRenderer, NestedFormsAreDecidedOnTheirOwn) {
    for (bool nestedRenders : {false, true}) {
        SCOPED_TRACE(nestedRenders);
        CSetup s = setup();
        auto nested = instanceOf({nestedRenders ? red({50, 50, 5, 5}) : blue({50, 50, 5, 5})});
        auto outer = instanceOf({red({10, 10, 20, 20}), nested});
        // Kept to look at after the walk. Unpacking works on a copy of the form's content, as
        // other instances may use the same form: its second child must still be the nested
        // instance itself.
        shared_ptr<IDOMForm> outerForm = outer->getForm();
        auto p = page({outer}, 100, 100);
        buildList(*s.t, s.t->copyParameters(), p, {0, 0, 100, 100});
        shared_ptr<IDOMNode> unpacked = kids(p)[0];
        EXPECT_EQ(unpacked->getNodeType(), eDOMGroupNode);
        std::vector<shared_ptr<IDOMNode>> inside = kids(unpacked);
        ASSERT_EQ(inside.size(), 2u);
        auto kept = objectCast<IDOMFormInstance>(shared_ptr<IDOMNode>(inside[1]));
        EXPECT_EQ(bool(kept), !nestedRenders);
        // The instance in the unpacked group refers to the same form as the nested one; the form
        // is shared, not copied.
        if (kept) EXPECT_EQ(kept->getForm().get(), nested->getForm().get());
        std::vector<shared_ptr<IDOMNode>> original = kids(outerForm);
        ASSERT_EQ(original.size(), 2u);
        EXPECT_EQ(original[1].get(), nested.get());
    }
}

TEST(FormsInTheRenderer, ForceRendererFlushAroundForm) {
    CSetup s = setup();
    auto instance = instanceOf({red({20, 20, 10, 10})});
    // The property goes on the form, not on the instance. It closes the item before the form and
    // the one holding its content, which overrides the open areas set below; without it the
    // overlapping marks would join.
    instance->getForm()->setProperty("ForceRendererFlushAroundForm", PValue(true));
    s.t->setKeepAreasOpen(true);
    auto p = page({red({10, 10, 15, 15}), instance, red({25, 25, 10, 10})}, 100, 100);
    CRenderList list = buildList(*s.t, s.t->copyParameters(), p, {0, 0, 100, 100});
    // Before, inside and after the form: three items though all three overlap.
    EXPECT_EQ(list.size(), 3u);
}

TEST(FormsInTheRenderer, PixelAlignmentAt300Dpi) {
    for (bool singular : {false, true}) {
        SCOPED_TRACE(singular);
        CSetup s = setup(300);
        CRendererParameters params = s.t->copyParameters();
        params.vectorFragments = true;
        params.pixelAlignForms = true;
        auto instance = instanceOf({red({0, 0, 10, 10})}, CTransformMatrix<double>(1, 0, 0, 1, 10.1, 0));
        auto p = page({instance}, 100, 100);
        CRenderExtraInfo info;
        CTransformState state = deviceState(params, {0, 0, 100, 100}, info);
        if (singular) state.transform = CTransformMatrix<double>(0, 0, 0, 0, 0, 0);
        CRenderList list;
        bool had = false;
        s.t->buildRenderList(params, p, list, state, had);
        auto g = objectCast<IDOMGroup>(kids(p)[0]);
        ASSERT_TRUE(g);
        // 10.1 units are 31.5625 pixels at 3.125 pixels a unit. Rounded to pixel 32 and taken back
        // that is 32 / 3.125 = 10.24. The zero matrix has no inverse to go back with, so the
        // offset is left at 10.1.
        EXPECT_NEAR(g->getTransform().dx, singular ? 10.1 : 10.24, 1e-9);
    }
}

TEST(FormsInTheRenderer, RepackingSharesOneCachedForm) {
    CSetup s = setup();
    s.t->setUnpackedFormCacheSize(4);
    // One form for each of two pages. The pages are built separately from equal content, so the
    // second can share the first one's form just by its content, not by its pointer.
    shared_ptr<IDOMForm> forms[2];
    for (int pageNo = 0; pageNo < 2; ++pageNo) {
        // Rendered red mark and a blue one that stays: the group keeps the blue mark.
        auto instance = instanceOf({red({10, 10, 20, 20}), blue({60, 60, 10, 10})});
        auto p = page({instance}, 100, 100);
        shared_ptr<IDOMNode> out = renderPage(s, p);
        std::vector<shared_ptr<IDOMNode>> k = kids(out);
        ASSERT_EQ(k.size(), 2u);
        EXPECT_EQ(k[0]->getNodeType(), eDOMGroupNode);  // the result
        auto repacked = objectCast<IDOMFormInstance>(shared_ptr<IDOMNode>(k[1]));
        ASSERT_TRUE(repacked);
        forms[pageNo] = repacked->getForm();
        PValue v;
        EXPECT_TRUE(forms[pageNo]->getProperty("CacheRetain", v) && v.getBool());
        std::vector<shared_ptr<IDOMNode>> groups = kids(forms[pageNo]);
        ASSERT_EQ(groups.size(), 1u);
        // The marker of an unpacked group is taken off when the group is packed again, so it does
        // not stay in the output.
        EXPECT_FALSE(groups[0]->getProperty("RendererTransformUnpackedForm", v));
        // The form is one unit larger than its content on every side.
        RectTmpl<double> content = groups[0]->getBounds(true, true);
        RectTmpl<double> box = forms[pageNo]->getBounds(false, false);
        // One unit on the left moves x by -1, and left and right together add 2: content 10 wide
        // from 60 gives a box from 59, 12 wide.
        EXPECT_DOUBLE_EQ(box.x, content.x - 1);
        EXPECT_DOUBLE_EQ(box.width, content.width + 2);
        EXPECT_DOUBLE_EQ(box.height, content.height + 2);
    }
    EXPECT_EQ(forms[0].get(), forms[1].get());
    EXPECT_EQ(s.t->unpackedFormCache.getCount(), 1u);
}

TEST(FormsInTheRenderer, AnUnpackedGroupRenderedAwayIsRemoved) {
    CSetup s = setup();
    s.t->setUnpackedFormCacheSize(4);
    // The form holds nothing but the red mark, so its unpacked group is empty once the result has
    // been lifted out of it.
    auto instance = instanceOf({red({10, 10, 20, 20})});
    auto p = page({instance, blue({80, 80, 5, 5})}, 100, 100);
    shared_ptr<IDOMNode> out = renderPage(s, p);
    std::vector<shared_ptr<IDOMNode>> k = kids(out);
    // The result, then the blue mark: no empty group and no empty form.
    ASSERT_EQ(k.size(), 2u);
    EXPECT_EQ(k[0]->getNodeType(), eDOMGroupNode);
    EXPECT_EQ(k[1]->getNodeType(), eDOMPathNode);
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

// --- Whole-item rendering -----------------------------------------------------------

// Stands in for the interpreter's page renderings: records what it was handed
// and answers a 1 x 1 image (none for screened rendering when asked).
class CStubRasteriser : public IPageRasteriser {
public:
    // What one rendering was asked for. The halftone fields stay at zero when the call was not
    // screened or used the other kind of halftone, which lets a test check the kind as well as the
    // value.
    struct CCall {
        double pageWidth = 0, pageHeight = 0;
        uint32_t resolution = 0;
        bool screened = false;
        bool alpha = false;
        float frequency = 0;
        uint32_t thresholdWidth = 0;
        std::vector<unsigned char> thresholds;
        CTransformMatrix<double> groupTransform;
        shared_ptr<IDOMFixedPage> page;
    };
    shared_ptr<IDOMImage> renderRecombinedPage(const shared_ptr<IDOMFixedPage>& page, const shared_ptr<IDOMColorSpace>&,
                                               uint32_t resolution, uint32_t, bool alpha, bool, bool,
                                               const CKPLVector<KPLSysString>&, const CKPLVector<KPLSysString>&,
                                               bool) override {
        // The answer a test has set wins; without one the small stock image is returned, enough
        // for tests that look at page sizes and rectangles and not at pixels.
        record(page, resolution).alpha = alpha;
        return answer ? answer : image();
    }
    CKPLVector<shared_ptr<IDOMImage>> renderScreenedPage(const shared_ptr<IDOMFixedPage>& page,
                                                         const shared_ptr<IDOMColorSpace>&, uint32_t resolution,
                                                         const ITulnRenderer::IHalftone& halftone, bool, bool,
                                                         bool) override {
        CCall& c = record(page, resolution);
        c.screened = true;
        // The halftone comes as its base type. The casts are to pointers and give null for another
        // kind, so the fields of a kind that was not used stay at zero.
        if (auto* spot = dynamic_cast<const ITulnRenderer::CSpotHalftone*>(&halftone)) c.frequency = spot->frequency;
        if (auto* t = dynamic_cast<const ITulnRenderer::CThresholdArrayHalftone*>(&halftone)) {
            c.thresholdWidth = t->width;
            c.thresholds.assign(t->thresholds.begin(), t->thresholds.end());
        }
        CKPLVector<shared_ptr<IDOMImage>> images;
        if (!screenedGivesNothing) images.push_back(image());
        return images;
    }
    // Returns a reference into calls, good until the next call is recorded. There is no lock, as
    // the tests with this stub render on their own thread. The transform of the page's first child
    // is kept, as it tells how far the content was shifted.
    CCall& record(const shared_ptr<IDOMFixedPage>& page, uint32_t resolution) {
        CCall c;
        c.pageWidth = page->getWidth();
        c.pageHeight = page->getHeight();
        c.resolution = resolution;
        c.page = page;
        if (auto g = objectCast<IDOMGroup>(page->getFirstChild())) c.groupTransform = g->getTransform();
        calls.push_back(c);
        return calls.back();
    }
    std::vector<CCall> calls;
    bool screenedGivesNothing = false;
    shared_ptr<IDOMImage> answer;  // the continuous-tone rendering, when set
};

struct CWhole {
    shared_ptr<CRendererTransform> t = renderer();
    std::shared_ptr<CStubRasteriser> recorder = std::make_shared<CStubRasteriser>();
    // The reverse of CSetup: the whole-item rendering is the transform's own here and just the
    // page rasteriser behind it is replaced.
    CWhole() { t->setPageRasteriser(recorder); }
    // Renders an item over one red mark at the given pixels.
    shared_ptr<CRenderListItem> render(const CDeviceRect& px, bool tooFragmented = false,
                                       const shared_ptr<IDOMNode>& content = nullptr) {
        CRendererParameters p = t->copyParameters();
        // Without content the item holds the red mark of a small page; with content the content
        // itself is both the node and the mark. px need not match either.
        shared_ptr<IDOMNode> node = content ? content : page({red({0, 0, 10, 10})}, 100, 100);
        auto item = CRenderListItem::create();
        shared_ptr<IDOMNode> mark = content ? content : node->getFirstChild();
        CRendererTransform::markRendered(mark);
        item->initFromNode(mark, px, false, 1);
        item->tooFragmented = tooFragmented;
        CRenderExtraInfo info;
        CTransformState state = deviceState(p, {0, 0, 100, 100}, info);
        t->renderWholeItem(p, node, item, state);
        return item;
    }
};

RectTmpl<double> resultRect(const CRenderListItem& item) {
    auto path = objectCast<IDOMPathNode>(shared_ptr<IDOMNode>(item.result));
    EXPECT_TRUE(path);
    RectTmpl<double> r;
    if (path) path->getGeometry()->getBounds(r, false);
    return r;
}

TEST(WholeItemRendering, PagesAreNeverBelowOnePoint) {
    struct Case {
        uint32_t dpi;
        CDeviceRect px;
        double pageW, pageH, w, h;
    };
    // One point is dpi / 72 pixels, rounded up: 300 / 72 = 4.17 gives 5 pixels, 5 * 96 / 300 = 1.6
    // units, while the item itself stays 0.32. At 600 dpi it is 9 pixels or 1.44, so a 9 x 3 item
    // gains in height alone. At 4294967295 dpi a point is 59652324 pixels, where adding before
    // dividing in 32 bits would wrap.
    const Case cases[] = {
        {300, {30, 60, 1, 1}, 1.6, 1.6, 0.32, 0.32},
        {600, {0, 0, 9, 3}, 1.44, 1.44, 1.44, 0.48},
        {72, {0, 0, 1, 1}, 96.0 / 72, 96.0 / 72, 96.0 / 72, 96.0 / 72},
        {96, {10, 20, 50, 40}, 50, 40, 50, 40},
        // The pixels of one point do not wrap at the largest resolution.
        {4294967295u, {0, 0, 1, 1}, 96.0 * 59652324 / 4294967295.0, 96.0 * 59652324 / 4294967295.0,
         96.0 / 4294967295.0, 96.0 / 4294967295.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dpi);
        CWhole x;
        x.t->setResolution(c.dpi);
        shared_ptr<CRenderListItem> item = x.render(c.px);
        ASSERT_EQ(x.recorder->calls.size(), 1u);
        const auto& call = x.recorder->calls[0];
        EXPECT_NEAR(call.pageWidth, c.pageW, 1e-9);
        EXPECT_NEAR(call.pageHeight, c.pageH, 1e-9);
        EXPECT_EQ(call.resolution, c.dpi);
        EXPECT_FALSE(call.screened);
        const double u = 96.0 / c.dpi;
        // The content is shifted so that the item's corner falls on the page's origin: pixel 30 at
        // 300 dpi is 9.6 units, so dx is -9.6.
        EXPECT_NEAR(call.groupTransform.dx, -c.px.x * u, 1e-9);
        EXPECT_NEAR(call.groupTransform.dy, -c.px.y * u, 1e-9);
        RectTmpl<double> r = resultRect(*item);
        EXPECT_NEAR(r.x, c.px.x * u, 1e-9);
        EXPECT_NEAR(r.width, c.w, 1e-9);
        EXPECT_NEAR(r.height, c.h, 1e-9);
        // The brush's viewbox leaves out what the page gained.
        auto brush = objectCast<IDOMImageBrush>(objectCast<IDOMPathNode>(shared_ptr<IDOMNode>(item->result))->getFill());
        ASSERT_TRUE(brush);
        EXPECT_NEAR(brush->getViewbox().width, c.w, 1e-9);
        EXPECT_NEAR(brush->getViewport().x, c.px.x * u, 1e-9);
    }
}

TEST(WholeItemRendering, HalftonesAreHandedToTheInterpreter) {
    CWhole spot;
    spot.t->setHalftone(true);
    spot.render({0, 0, 10, 10});
    ASSERT_EQ(spot.recorder->calls.size(), 1u);
    EXPECT_TRUE(spot.recorder->calls[0].screened);
    // Halftoning with no threshold array given uses a spot screen of 60, and the array fields stay
    // empty.
    EXPECT_EQ(spot.recorder->calls[0].frequency, 60.0f);
    EXPECT_EQ(spot.recorder->calls[0].thresholdWidth, 0u);

    CWhole array;
    array.t->setHalftone(true);
    CKPLVector<uint8_t> values;
    // 16 values for the 4 x 4 array, 0 to 240 in steps of 16, no two alike, so that a changed
    // order would show.
    for (int i = 0; i < 16; ++i) values.push_back(uint8_t(i * 16));
    array.t->setThresholdArrayHalftone(4, 4, values);
    array.render({0, 0, 10, 10});
    ASSERT_EQ(array.recorder->calls.size(), 1u);
    EXPECT_EQ(array.recorder->calls[0].thresholdWidth, 4u);
    EXPECT_EQ(array.recorder->calls[0].thresholds, std::vector<unsigned char>(values.begin(), values.end()));

    CWhole empty;
    empty.t->setHalftone(true);
    empty.recorder->screenedGivesNothing = true;
    CRendererError e = rendererError([&] { empty.render({0, 0, 10, 10}); });
    // With an empty list the error comes from the vector as an image is read from it, not from a
    // check in the renderer; hence the place.
    EXPECT_EQ(e.code, 17);
    EXPECT_EQ(e.place, "controller\\ckplvector");
}

TEST(WholeItemRendering, BrushCacheCostsAndKeys) {
    CWhole gray;
    gray.t->setImageBrushCacheSize(1);
    gray.t->setHalftone(true);
    gray.t->setResolution(96);
    gray.render({0, 0, 100, 100});
    // A halftoned gray image costs one bit a pixel: 10000 / 8 = 1250. The CMYK rendering below
    // costs 50000, five bytes for each of the 10000 pixels, one more than its four colour channels
    // take.
    EXPECT_EQ(gray.t->imageBrushCache.getTotalCost(), 1250u);

    CWhole cmyk;
    cmyk.t->setImageBrushCacheSize(1);
    cmyk.t->setColorSpace(IDOMColorSpaceDeviceCMYK::create(f()));
    cmyk.t->setResolution(96);
    cmyk.render({0, 0, 100, 100});
    EXPECT_EQ(cmyk.t->imageBrushCache.getTotalCost(), 50000u);
    // The same content at the same place renders once; one pixel further renders again.
    cmyk.render({0, 0, 100, 100});
    EXPECT_EQ(cmyk.recorder->calls.size(), 1u);
    // Same content, same size, but another place: the position is part of the key, so there are
    // two entries. Both fit, so the cache size of 1 is not counted in the same unit as the costs.
    cmyk.render({1, 0, 100, 100});
    EXPECT_EQ(cmyk.recorder->calls.size(), 2u);
    EXPECT_EQ(cmyk.t->imageBrushCache.getCount(), 2u);
    // The parameter hash seeds the key: any stored change renders afresh, and
    // storing the old value again finds the first rendering.
    cmyk.t->setTrueTypeNotDef(true);
    cmyk.render({0, 0, 100, 100});
    EXPECT_EQ(cmyk.recorder->calls.size(), 3u);
    cmyk.t->setTrueTypeNotDef(false);
    cmyk.render({0, 0, 100, 100});
    EXPECT_EQ(cmyk.recorder->calls.size(), 3u);
}

TEST(WholeItemRendering, ATooFragmentedItemUsesTheFallbackResolution) {
    CWhole x;
    x.t->setResolution(600);
    // The bounds are in pixels of 600 dpi: 120 * 96 / 600 = 19.2 units wide. The fallback changes
    // the resolution of the rendering, not the area, so the bounds have to be converted and both
    // results cover the same rectangle.
    x.t->setFallbackResolution(150);
    shared_ptr<CRenderListItem> normal = x.render({60, 60, 120, 60});
    shared_ptr<CRenderListItem> fragmented = x.render({60, 60, 120, 60}, true);
    ASSERT_EQ(x.recorder->calls.size(), 2u);
    EXPECT_EQ(x.recorder->calls[0].resolution, 600u);
    EXPECT_EQ(x.recorder->calls[1].resolution, 150u);
    RectTmpl<double> a = resultRect(*normal), b = resultRect(*fragmented);
    EXPECT_EQ(a, b);
    EXPECT_DOUBLE_EQ(a.width, 19.2);
}

TEST(WholeItemRendering, AFixedPageContentGivesItsChildrenAndPageGroup) {
    CWhole x;
    x.t->setResolution(96);
    auto content = page({red({0, 0, 10, 10}), blue({5, 5, 10, 10})}, 100, 100);
    // The content page is not put into the temporary page as a node; its children go into the
    // shifting group and its page group is carried over, so blending keeps its CMYK space.
    content->setPageGroup(IDOMTransparencyGroup::create(f(), CTransformMatrix<double>(), nullptr, 1.0f, nullptr,
                                                        kDOMBlendModeNormal, IDOMColorSpaceDeviceCMYK::create(f()),
                                                        true, false));
    x.render({0, 0, 20, 20}, false, content);
    ASSERT_EQ(x.recorder->calls.size(), 1u);
    shared_ptr<IDOMFixedPage> rendered = x.recorder->calls[0].page;
    ASSERT_TRUE(rendered->getPageGroup());
    EXPECT_EQ(rendered->getPageGroup()->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceCMYK);
    EXPECT_EQ(kids(kids(rendered)[0]).size(), 2u);
}

TEST(WholeItemRendering, WithoutTheInterpreterItIsRefusedNamingIt) {
    CWhole x;
    CRendererError direct = rendererError([&] {
        // Takes the rasteriser away altogether. The render must then fail with an error whose text
        // says what is lacking, instead of leaving the item without a result unnoticed.
        x.t->setPageRasteriser(nullptr);
        x.render({0, 0, 10, 10});
    });
    EXPECT_EQ(direct.code, 100);
    EXPECT_NE(direct.text.find("render jobs"), std::string::npos);
}

// --- Whole-item rendering through the render pool ---------------------------------

// The samples of an image, one byte a sample, row after row (bit-packed
// rows are spread out to one byte a sample, 1 where the bit is set).
struct CPixels {
    uint32_t width = 0, height = 0, channels = 0, bpc = 0;
    std::vector<uint8_t> samples;
    // Points at the first channel of a pixel; the caller keeps x and y within the image. In an
    // image 20 wide with 3 channels, (5, 1) is at (20 + 5) * 3 = 75. The cast keeps the product
    // out of 32 bits.
    const uint8_t* at(uint32_t x, uint32_t y) const { return &samples[(size_t(y) * width + x) * channels]; }
};

CPixels pixelsOf(const shared_ptr<IDOMImage>& image) {
    CPixels px;
    shared_ptr<IImageFrame> frame = image->getImageFrame(f());
    EXPECT_TRUE(frame);
    if (!frame) return px;
    px.width = frame->getWidth();
    px.height = frame->getHeight();
    px.channels = frame->getNumChannels();
    px.bpc = frame->getBPC();
    std::vector<uint8_t> row(frame->getRawBytesPerRow() + 16);
    // readScanLine hands out the rows in order, so y just counts them. Samples are taken as bytes,
    // or as bits from the highest down: sample 10 of a 1-bit row is in byte 1, shifted by 5. Other
    // depths are not unpacked.
    for (uint32_t y = 0; y < px.height; ++y) {
        frame->readScanLine(row.data(), row.size());
        for (uint32_t i = 0; i < px.width * px.channels; ++i)
            px.samples.push_back(px.bpc == 1 ? uint8_t((row[i / 8] >> (7 - i % 8)) & 1) : row[i]);
    }
    return px;
}

shared_ptr<IDOMImageBrush> resultBrush(const CRenderListItem& item) {
    auto path = objectCast<IDOMPathNode>(shared_ptr<IDOMNode>(item.result));
    EXPECT_TRUE(path);
    return path ? objectCast<IDOMImageBrush>(path->getFill()) : nullptr;
}

// Renders an item of 20 x 20 pixels over one mark filling its top left
// quarter, through the transform's own rasteriser (the render pool).
shared_ptr<CRenderListItem> renderQuarter(CRendererTransform& t, const shared_ptr<IDOMBrush>& fill) {
    CRendererParameters p = t.copyParameters();
    shared_ptr<IDOMNode> node = page({path(fill, {0, 0, 10, 10})}, 100, 100);
    auto item = CRenderListItem::create();
    shared_ptr<IDOMNode> mark = node->getFirstChild();
    CRendererTransform::markRendered(mark);
    // The page's first child is the walk's second node.
    item->initFromNode(mark, {0, 0, 20, 20}, false, 2);
    CRenderExtraInfo info;
    CTransformState state = deviceState(p, {0, 0, 100, 100}, info);
    t.renderWholeItem(p, node, item, state);
    return item;
}

TEST(WholeItemRendering, ContinuousToneThroughTheRenderPool) {
    shared_ptr<CRendererTransform> t = renderer();
    t->setResolution(96);
    // Without alpha the bare pixels come out as the white of the page, and the image has three
    // channels instead of four.
    t->setRenderAlpha(false);
    shared_ptr<CRenderListItem> item = renderQuarter(*t, solid({1, 0, 0}));
    shared_ptr<IDOMImageBrush> brush = resultBrush(*item);
    ASSERT_TRUE(brush);
    EXPECT_EQ(brush->getViewport(), RectTmpl<double>(0, 0, 20, 20));
    CPixels px = pixelsOf(brush->getImage());
    ASSERT_EQ(px.width, 20u);
    ASSERT_EQ(px.height, 20u);
    ASSERT_EQ(px.channels, 3u);
    ASSERT_EQ(px.bpc, 8u);
    // Red in the top left quarter, white (the page) elsewhere. The render
    // job's process profiles may move a pure primary a little.
    for (auto [x, y, r, g, b] : {std::array<int, 5>{0, 0, 255, 0, 0}, {9, 9, 255, 0, 0}, {10, 5, 255, 255, 255},
                                 {5, 10, 255, 255, 255}, {19, 19, 255, 255, 255}}) {
        // The points sit on both sides of the mark's edge: (9, 9) is its last pixel, x 10 and y 10
        // are the first ones outside.
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        EXPECT_NEAR(px.at(x, y)[0], r, 16);
        EXPECT_NEAR(px.at(x, y)[1], g, 16);
        EXPECT_NEAR(px.at(x, y)[2], b, 16);
    }
}

TEST(WholeItemRendering, HalftonedThroughTheRenderPool) {
    shared_ptr<CRendererTransform> t = renderer();
    t->setResolution(96);
    t->setHalftone(true);
    struct Case {
        float gray;
        double lowInk, highInk;  // the share of set samples in the quarter
    };
    // Black sets the full 100 pixels of the quarter. For middle gray the share is a wide range
    // around half, because at 96 dpi a screen of 60 has cells of 1.6 pixels, too coarse for an
    // exact half.
    for (const Case& c : {Case{0.0f, 1.0, 1.0}, Case{0.5f, 0.3, 0.7}}) {
        SCOPED_TRACE(c.gray);
        shared_ptr<CRenderListItem> item = renderQuarter(*t, solid({c.gray, c.gray, c.gray}));
        shared_ptr<IDOMImageBrush> brush = resultBrush(*item);
        ASSERT_TRUE(brush);
        CPixels px = pixelsOf(brush->getImage());
        ASSERT_EQ(px.width, 20u);
        ASSERT_EQ(px.height, 20u);
        ASSERT_EQ(px.channels, 1u);
        ASSERT_EQ(px.bpc, 1u);
        // A gray image: 0 is black. The mark's quarter carries ink, the rest none.
        uint32_t inside = 0, outside = 0;
        for (uint32_t y = 0; y < 20; ++y)
            for (uint32_t x = 0; x < 20; ++x)
                (x < 10 && y < 10 ? inside : outside) += px.at(x, y)[0] == 0 ? 1 : 0;
        EXPECT_GE(inside / 100.0, c.lowInk);
        EXPECT_LE(inside / 100.0, c.highInk);
        EXPECT_EQ(outside, 0u);
    }
}

TEST(WholeItemRendering, TheInstanceGoesBackAfterAFailedRender) {
    KPL::TulnPool* pool = KPL::getTulnPool();
    ASSERT_TRUE(pool);
    // Idle instances are compared with this count after each failure; an instance not given back
    // would leave the idle count one short.
    const uint32_t slots = pool->getSlotCount();
    auto abort = makeObject<CSwitchAbort>();
    shared_ptr<IDOMFixedPage> quarter = page({red({0, 0, 10, 10})}, 20, 20);
    const ITulnRenderer::CSpotHalftone spot(60.0f, false);
    struct Case {
        const char* what;
        std::function<void(CRendererTransform&, IPageRasteriser&)> render;
        int code;
    };
    const Case cases[] = {
        {"a screen for a colour target",
         [&](CRendererTransform&, IPageRasteriser& r) { r.renderScreenedPage(quarter, rgb(), 96, spot, false, false, false); },
         99},
        {"no colour space",
         [&](CRendererTransform&, IPageRasteriser& r) {
             r.renderRecombinedPage(quarter, nullptr, 96, 8, false, false, false, {}, {}, false);
         },
         16},
        {"an abort during the render",
         [&](CRendererTransform&, IPageRasteriser& r) {
             // Switched on right before the call: the transform and rasteriser are made with the
             // switch off, so the stop is met during the render.
             abort->on = true;
             r.renderRecombinedPage(quarter, rgb(), 96, 8, false, false, false, {}, {}, false);
         },
         15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        abort->on = false;
        shared_ptr<CRendererTransform> t = renderer(abort);
        t->setResolution(96);
        std::shared_ptr<IPageRasteriser> rasteriser = createPooledPageRasteriser(*t);
        CRendererError e = rendererError([&] { c.render(*t, *rasteriser); });
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(pool->getIdleCount(), slots);
        // And the pool lends it again: the next render succeeds.
        abort->on = false;
        // A render through the transform's own rasteriser, with another colour: a returned
        // instance must also be fit for use, not just counted as idle.
        EXPECT_TRUE(resultBrush(*renderQuarter(*t, solid({0, 0, 1}))));
        EXPECT_EQ(pool->getIdleCount(), slots);
    }
}

// Counts the polls and reports a stop from the given one on (0: never), from
// any thread.
class CCountingAbort : public IAbort {
public:
    explicit CCountingAbort(int after) : m_after(after) {}
    // The count goes up before the test of m_after, so polls are counted with m_after 0 too. From
    // the given poll on it keeps answering true, also when several threads ask at once.
    bool isAborted() override { return ++m_asked >= m_after && m_after > 0; }
    std::atomic<int> m_asked{0};
    const int m_after;
};

// A stop at any point of a pass over three items rendered by the interpreter,
// on the thread pool and off it, fails the call with 15 and leaves every
// instance of the render pool idle, ready for the next render.
TEST(WholeItemRendering, AStopAnywhereGivesEveryInstanceBack) {
    KPL::TulnPool* pool = KPL::getTulnPool();
    ASSERT_TRUE(pool);
    auto make = [] {
        return page({red({10, 10, 20, 20}), blue({5, 50, 90, 2}), red({60, 60, 20, 20}), red({10, 70, 10, 10})}, 100,
                    100);
    };
    // The polls of the call itself: the instances the transform leaves idle
    // in the pool still poll as their jobs end when it goes.
    int polls = 0;
    auto run = [&](const shared_ptr<CCountingAbort>& abort, bool threads) {
        shared_ptr<CRendererTransform> t = renderer(abort);
        t->setResolution(96);
        t->setUseThreadPool(threads);
        t->setRenderCallback(renderRed, nullptr);
        shared_ptr<IDOMNode> out;
        bool changed = false;
        CRendererError e = rendererError([&] { t->transform(out, make(), &changed, true, CTransformState()); });
        if (abort) polls = abort->m_asked.load();
        return e;
    };
    for (bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "thread pool" : "calling thread");
        // The first run is not stopped and counts the polls of a whole call; the stops below are
        // spread over that number.
        ASSERT_EQ(run(makeObject<CCountingAbort>(0), threads).code, 0);
        const int calls = polls;
        ASSERT_GT(calls, 10);
        const uint32_t slots = pool->getSlotCount();
        // At most 79 stops: the step is calls / 40, so 200 polls are tried at 1, 6, 11 and so on
        // in 40 runs, while up to 79 polls are tried one by one.
        for (int at = 1; at <= calls; at += std::max(1, calls / 40)) {
            SCOPED_TRACE(at);
            CRendererError e = run(makeObject<CCountingAbort>(at), threads);
            // On the pool the interpreter instances a pass starts afresh
            // differ from run to run, and so does its number of polls: a stop
            // due after this run's last poll was never reported.
            if (threads && e.code == 0 && polls < at) continue;
            EXPECT_EQ(e.code, 15) << e.place << ":" << e.line << " " << e.text << " polls " << polls;
            EXPECT_EQ(pool->getIdleCount(), pool->getSlotCount());
            EXPECT_EQ(pool->getSlotCount(), slots);
        }
        EXPECT_EQ(run(nullptr, threads).code, 0);
    }
}

TEST(WholeItemRendering, TheTransformRendersThroughTheRenderPoolByDefault) {
    shared_ptr<CRendererTransform> t = renderer();
    t->setResolution(96);
    t->setRenderAlpha(false);
    t->setRenderCallback(renderRed, nullptr);
    shared_ptr<IDOMNode> out;
    bool changed = false;
    auto p = page({blue({50, 50, 20, 20}), red({10, 10, 20, 20})}, 100, 100);
    t->transform(out, p, &changed, true, CTransformState());
    EXPECT_TRUE(changed);
    ASSERT_TRUE(out);
    // The blue mark stays a vector; the red one is an image of its pixels.
    std::vector<shared_ptr<IDOMNode>> k = kids(out);
    ASSERT_EQ(k.size(), 2u);
    auto kept = objectCast<IDOMPathNode>(k[0]);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(objectCast<IDOMSolidColorBrush>(kept->getFill()));
    auto rendered = objectCast<IDOMPathNode>(k[1]);
    ASSERT_TRUE(rendered);
    auto brush = objectCast<IDOMImageBrush>(rendered->getFill());
    ASSERT_TRUE(brush);
    const RectTmpl<double> v = brush->getViewport();
    CPixels px = pixelsOf(brush->getImage());
    EXPECT_EQ(px.width, uint32_t(v.width));
    EXPECT_EQ(px.height, uint32_t(v.height));
    ASSERT_GT(px.width, 10u);
    // (20, 20) is the middle of the red mark on the page. The image starts at the viewport's
    // corner, so that is taken off to get the pixel; it works without a scale as one pixel is one
    // unit at 96 dpi.
    const uint8_t* mid = px.at(uint32_t(20 - v.x), uint32_t(20 - v.y));
    EXPECT_NEAR(mid[0], 255, 16);
    EXPECT_NEAR(mid[1], 0, 16);
    EXPECT_NEAR(mid[2], 0, 16);
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

// A call renders with the options it copied at its start, whatever changes meanwhile.
TEST(RenderPass, ACallKeepsTheOptionsItCopied) {
    CSetup s = setup();
    // seen is filled without a lock, so the items have to come one after the other.
    s.t->setUseThreadPool(false);
    std::vector<uint32_t> seen;
    class CRecorder : public IWholeItemRenderer {
    public:
        explicit CRecorder(std::vector<uint32_t>& out) : m_out(out) {}
        void renderWholeItem(CRendererTransform& t, const CRendererParameters& params, const shared_ptr<IDOMNode>&,
                             const shared_ptr<CRenderListItem>& item, const CTransformState&) override {
            m_out.push_back(params.resolution);
            // Changes the stored option in the middle of the call. The second item must still be
            // handed 96, while getResolution gives 300 afterwards.
            t.setResolution(300);
            item->result = IDOMGroup::create(f(), CTransformMatrix<double>(), nullptr);
        }
        std::vector<uint32_t>& m_out;
    };
    s.t->setWholeItemRenderer(std::make_shared<CRecorder>(seen));
    // The blue mark covers the page between the two red ones, so there are two items and the
    // renderer is called a second time after the change.
    auto p = page({red({10, 10, 10, 10}), blue({0, 0, 100, 100}), red({50, 50, 10, 10})}, 100, 100);
    shared_ptr<IDOMNode> out;
    bool changed = false;
    s.t->transform(out, p, &changed, true, CTransformState());
    EXPECT_EQ(seen, (std::vector<uint32_t>{96, 96}));
    EXPECT_EQ(s.t->getResolution(), 300u);
}

TEST(RenderPass, ResultsAreAssembledOnceAcrossThreads) {
    auto item = CRenderListItem::create();
    item->result = group();
    // Puts the item in the state of one whose result is still to be put together. Whichever
    // getResult comes first settles that, and the others must get the same object; the lock has to
    // be free, 0, when they are through.
    item->pendingResults = true;
    std::vector<std::thread> threads;
    std::atomic<int> same{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { same += item->getResult().get() == item->result.get() ? 1 : 0; });
    for (auto& th : threads) th.join();
    EXPECT_EQ(same.load(), 4);
    EXPECT_FALSE(item->pendingResults);
    EXPECT_EQ(item->lock.load(), 0u);
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

// A page painting one DeviceN colour of the named inks.
shared_ptr<IDOMFixedPage> inkPage(std::initializer_list<const char*> inks) {
    CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo> infos;
    CKPLVector<KPLSysString> names;
    shared_ptr<IDOMColorSpace> cmyk = IDOMColorSpaceDeviceCMYK::create(f());
    for (const char* name : inks) {
        IDOMColorSpaceDeviceN::CColorantInfo info;
        info.name = name;
        // The inks share one CMYK value, half magenta and full yellow; the tests that use this
        // page go by names, and by Gold's colour when it is folded in.
        info.values = CKPLVector<float>{0, 0.5f, 1, 0};
        infos.push_back(info);
        names.push_back(info.name);
    }
    shared_ptr<IDOMColorSpace> space = IDOMColorSpaceDeviceN::createFromColorantNames(
        f(), names, cmyk, createDeviceNTintTransform(f(), infos, cmyk), nullptr);
    CKPLVector<float> v;
    for (size_t i = 0; i < inks.size(); ++i) v.push_back(1.0f);
    auto brush = IDOMSolidColorBrush::create(f(), IDOMColor::createFromVector(f(), space, 1.0f, v), 1.0f);
    return page({path(brush)});
}

std::vector<std::string> strings(const CKPLVector<KPLSysString>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.emplace_back(s.c_str());
    return out;
}

CKPLVector<KPLSysString> nameList(std::initializer_list<const char*> list) {
    CKPLVector<KPLSysString> v;
    for (const char* s : list) v.push_back(KPLSysString(s));
    return v;
}

TEST(WholeItemRendering, InksAreSortedIntoRetainedMergedAndDropped) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* what;
        bool cmykTarget;
        std::function<void(CRendererParameters&)> options;
        bool pageColorants;
        Names retained, merged, dropped;
        int error;
    };
    // A merged ink is in retained as well: it needs a channel of its own until it is folded into
    // the process channels. A retained or dropped name wins over the setting for all spots. Cyan
    // counts as a spot for an RGB target but is a process channel of a CMYK one. Merging needs a
    // CMYK target and the page-wide colorants; without either the ink is in no list.
    const Case cases[] = {
        {"no spot options", true, [](CRendererParameters&) {}, true, {}, {}, {}, 0},
        {"retain all, RGB target", false, [](CRendererParameters& p) { p.retainAllSpots = true; }, true,
         {"Copper", "Cyan", "Gold"}, {}, {}, 0},
        {"retain all, CMYK target", true, [](CRendererParameters& p) { p.retainAllSpots = true; }, true,
         {"Copper", "Gold"}, {}, {}, 0},
        {"retain one", true, [](CRendererParameters& p) { p.retainedSpots = nameList({"Gold"}); }, true,
         {"Gold"}, {}, {}, 0},
        {"drop one, retain the rest", true,
         [](CRendererParameters& p) {
             p.retainAllSpots = true;
             p.droppedSpots = nameList({"Gold"});
         },
         true, {"Copper"}, {}, {"Gold"}, 0},
        {"merge one", true, [](CRendererParameters& p) { p.mergedSpots = nameList({"Gold"}); }, true, {"Gold"},
         {"Gold"}, {}, 0},
        {"merge all but a retained one", true,
         [](CRendererParameters& p) {
             p.mergeAllSpots = true;
             p.retainedSpots = nameList({"Copper"});
         },
         true, {"Copper", "Gold"}, {"Gold"}, {}, 0},
        {"merge into RGB: not merged", false, [](CRendererParameters& p) { p.mergedSpots = nameList({"Gold"}); }, true,
         {}, {}, {}, 0},
        {"merge without page colorants: not merged", true,
         [](CRendererParameters& p) { p.mergedSpots = nameList({"Gold"}); }, false, {}, {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shared_ptr<CRendererTransform> t = renderer();
        if (c.cmykTarget) t->setColorSpace(IDOMColorSpaceDeviceCMYK::create(f()));
        CRendererParameters p = t->copyParameters();
        c.options(p);
        auto content = inkPage({"Gold", "Cyan", "Copper"});
        CColorantList colorants =
            IRendererTransform::inksToColorants(f(), IRendererTransform::findInks(f(), content), p.colorSpace);
        CKPLVector<KPLSysString> retained, dropped;
        CColorantList merged;
        // The null pointer stands for a call without page-wide colorants, which is another case
        // than the empty list at the end of the test.
        t->classifyInks(p, content, c.pageColorants ? &colorants : nullptr, retained, merged, dropped);
        EXPECT_EQ(strings(retained), c.retained);
        EXPECT_EQ(strings(dropped), c.dropped);
        Names m;
        for (const auto& info : merged) m.emplace_back(info.name.c_str());
        EXPECT_EQ(m, c.merged);
    }
    // A merged ink that the page-wide list lacks.
    shared_ptr<CRendererTransform> t = renderer();
    t->setColorSpace(IDOMColorSpaceDeviceCMYK::create(f()));
    CRendererParameters p = t->copyParameters();
    p.mergedSpots = nameList({"Gold"});
    // An empty list, not a null one: the page-wide colorants are given but lack Gold. That is an
    // error, as there would be no colour to merge the ink with.
    CColorantList none;
    CKPLVector<KPLSysString> retained, dropped;
    CColorantList merged;
    CRendererError e =
        rendererError([&] { t->classifyInks(p, inkPage({"Gold"}), &none, retained, merged, dropped); });
    EXPECT_EQ(e.code, 99);
    EXPECT_EQ(e.text, "Internal Error: Merged spot ink not present in page-wide colorants list");
}

TEST(WholeItemRendering, MergedInksAreFoldedIntoTheProcessChannelsOnce) {
    CWhole x;
    shared_ptr<IDOMColorSpace> cmyk = IDOMColorSpaceDeviceCMYK::create(f());
    x.t->setColorSpace(cmyk);
    x.t->setResolution(96);
    x.t->setMergeAllSpots(true);
    CRendererParameters p = x.t->copyParameters();
    shared_ptr<IDOMFixedPage> content = inkPage({"Gold"});
    auto colorants = std::make_shared<CColorantList>(
        IRendererTransform::inksToColorants(f(), IRendererTransform::findInks(f(), content), cmyk));
    ASSERT_EQ(colorants->size(), 1u);
    // The interpreter's rendering: the process channels and the ink as a fifth.
    CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo> inks;
    for (const char* name : {"Cyan", "Magenta", "Yellow", "Black"}) {
        IDOMColorSpaceDeviceN::CColorantInfo c;
        c.name = name;
        c.values = {0, 0, 0, 0};
        // inks has not grown yet, so its size is the index of this channel: Cyan gets (1, 0, 0,
        // 0), Magenta (0, 1, 0, 0) and so on.
        c.values[uint32_t(inks.size())] = 1;
        inks.push_back(c);
    }
    inks.push_back((*colorants)[0]);
    // Two pixels of five 8-bit channels. The first is full Gold and nothing else, the second has a
    // little cyan and no Gold, so the folding can be told from plain copying.
    x.recorder->answer = rawImage(IDOMColorSpaceDeviceN::createFromColorantInfo(f(), inks, cmyk, nullptr), 2, 1, 8,
                              {{0, 0, 0, 0, 255, 10, 0, 0, 0, 0}});

    auto item = CRenderListItem::create();
    CRendererTransform::markRendered(content);
    item->initFromNode(content, {0, 0, 2, 1}, false, 1);
    item->colorants = colorants;
    CRenderExtraInfo info;
    CTransformState state = deviceState(p, {0, 0, 100, 100}, info);
    shared_ptr<IDOMNode> node = content;
    x.t->renderWholeItem(p, node, item, state);

    auto brush = objectCast<IDOMImageBrush>(objectCast<IDOMPathNode>(shared_ptr<IDOMNode>(item->result))->getFill());
    ASSERT_TRUE(brush);
    // The folding is a filter over the rendered image. The cache around it keeps the filter from
    // running again each time the image is read.
    shared_ptr<IDOMCachedImage> cached = objectCast<IDOMCachedImage>(brush->getImage());
    ASSERT_TRUE(cached);
    EXPECT_TRUE(objectCast<IDOMFilteredImage>(cached->getSourceImage()));
    shared_ptr<IImageFrame> frame = cached->getImageFrame(f());
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->getColorSpace()->getNumComponents(), 4u);
    std::vector<uint8_t> line(frame->getRawBytesPerRow());
    ASSERT_GE(line.size(), 8u);
    frame->readScanLine(line.data(), line.size());
    // Full gold is its yellow and half its magenta; the second pixel keeps its cyan.
    EXPECT_GT(line[2], 200);
    // Gold is (0, 0.5, 1, 0), so 255 of it becomes about 128 magenta next to its full yellow. Cyan
    // of the second pixel is byte 4 of the line and stays at exactly 10.
    EXPECT_NEAR(line[1], 128, 30);
    EXPECT_EQ(line[4], 10);
}

// Without a clip the call renders within the node's own bounds; a clip is
// scaled with the matrix; one of negative size is passed on as it is and
// renders nothing.
TEST(RenderPass, TheCallRendersWithinTheClipOrTheNodesBounds) {
    struct Case {
        const char* what;
        bool hasClip;
        RectTmpl<double> clip;
        std::vector<CDeviceRect> calls;
    };
    // The mark spans 31 to 94 pixels at 300 dpi. The clip of 16 units ends at pixel 50, which
    // leaves 50 - 31 = 19. Without a clip the negative rectangle in the state is not looked at;
    // with hasClip set it is taken as it stands and holds nothing.
    const Case cases[] = {
        {"no clip", false, {0, 0, -1, -1}, {{31, 31, 63, 63}}},
        {"a clip, scaled", true, {0, 0, 16, 16}, {{31, 31, 19, 19}}},
        {"a clip of negative width", true, {0, 0, -1, 100}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CSetup s = setup(300);
        shared_ptr<IDOMNode> node = group({red({10, 10, 20, 20})});
        CTransformState state;
        state.hasClip = c.hasClip;
        state.clipRect = c.clip;
        shared_ptr<IDOMNode> out;
        bool changed = false;
        CRendererError e = rendererError([&] { s.t->transform(out, node, &changed, true, state); });
        ASSERT_EQ(e.code, 0) << e.place << ":" << e.line << " " << e.text;
        EXPECT_EQ(s.recorder->calls, c.calls);
        EXPECT_EQ(changed, !c.calls.empty());
        // Nothing was rendered, so the node given in comes back itself, not a copy.
        if (c.calls.empty()) EXPECT_EQ(out.get(), node.get());
    }
}

// With the blend-space check a page whose group blends in another space than
// the target has its transparency rendered; the node that comes back then
// says it had transparency.
TEST(RenderPass, TheBlendSpaceCheckRendersTransparencyOfAForeignBlendSpace) {
    struct Case {
        const char* what;
        bool check;
        shared_ptr<IDOMColorSpace> blend;
        size_t calls;
    };
    // The target is RGB in each case, as setup leaves the colour space alone, so CMYK is the
    // foreign space and RGB is not.
    const Case cases[] = {
        {"CMYK blending, checked", true, IDOMColorSpaceDeviceCMYK::create(f()), 1},
        {"CMYK blending, unchecked", false, IDOMColorSpaceDeviceCMYK::create(f()), 0},
        {"RGB blending, checked", true, IDOMColorSpaceDeviceRGB::create(f()), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CSetup s = setup(96);
        s.t->setBlendSpaceCheck(c.check);
        // The 0.5 opacity is the transparency; the mark in it is blue, which the callback does not
        // ask for. A call of the recorder can therefore come from the blend-space check alone.
        shared_ptr<IDOMTransparencyGroup> faded = IDOMTransparencyGroup::create(
            f(), CTransformMatrix<double>(), nullptr, 0.5f, nullptr, 1, nullptr, false, false);
        faded->appendChild(blue({10, 10, 20, 20}));
        shared_ptr<IDOMFixedPage> p = page({faded}, 100, 100);
        p->setPageGroup(IDOMTransparencyGroup::create(f(), CTransformMatrix<double>(), nullptr, 1.0f, nullptr, 1,
                                                      c.blend, false, false));
        shared_ptr<IDOMNode> out;
        bool changed = false;
        CRendererError e = rendererError([&] { s.t->transform(out, p, &changed, true, CTransformState()); });
        ASSERT_EQ(e.code, 0) << e.place << ":" << e.line << " " << e.text;
        EXPECT_EQ(s.recorder->calls.size(), c.calls);
        EXPECT_EQ(changed, c.calls != 0);
        // Only the rendered transparency is reported.
        PValue v;
        EXPECT_EQ(out->getProperty("HadTransparency", v), c.calls != 0);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
