// Forms in the renderer, the copying out of an item's content, the render
// pass (with a stand-in for whole-item rasterising) and the placing of
// rendered results.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "domhashing.h"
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
            std::lock_guard<std::mutex> l(m_lock);
            calls.push_back(item->bounds);
            call = int(calls.size());
        }
        if (hook) hook(call, *item);
        const double u = 96.0 / params.resolution;
        const CDeviceRect& b = item->bounds;
        shared_ptr<IDOMGroup> g = IDOMGroup::create(f(), CTransformMatrix<double>(), nullptr);
        g->appendChild(path(solid({0, 0, 0}), {b.x * u, b.y * u, b.width * u, b.height * u}));
        item->result = g;
    }
    std::mutex m_lock;
    std::vector<CDeviceRect> calls;
    std::function<void(int, const CRenderListItem&)> hook;
};

// An abort object a test switches.
class CSwitchAbort : public IAbort {
public:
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
    std::shared_ptr<CStubRenderer> stub;
};

CSetup setup(uint32_t dpi = 96, const shared_ptr<IAbort>& abort = nullptr) {
    CSetup s{renderer(abort), std::make_shared<CStubRenderer>()};
    s.t->setResolution(dpi);
    s.t->setRenderCallback(renderRed, nullptr);
    s.t->setWholeItemRenderer(s.stub);
    return s;
}

CTransformState deviceState(const CRendererParameters& p, const RectTmpl<double>& area, CRenderExtraInfo& info) {
    CTransformState state;
    state.userValue = uint64_t(reinterpret_cast<uintptr_t>(&info));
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
    t.buildRenderList(p, node, list, state, had);
    return list;
}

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
    ASSERT_EQ(s.stub->calls.size(), 1u);
    EXPECT_EQ(s.stub->calls[0], CDeviceRect(10, 10, 35, 35));
    EXPECT_FALSE(getNodeBit(*out, kContainsRenderedBit));
}

TEST(RenderPass, ThreadPoolOnAndOffGiveTheSameDOM) {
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
        EXPECT_EQ(s.stub->calls.size(), 4u);
        hashes[pool] = structure(out);
    }
    EXPECT_EQ(hashes[0], hashes[1]);
}

TEST(RenderPass, VectorFragmentsAreRefusedNamingThem) {
    CSetup s = setup();
    s.t->setVectorFragments(true);
    shared_ptr<IDOMNode> out;
    bool changed = false;
    CRendererError e =
        rendererError([&] { s.t->transform(out, page({red({10, 10, 20, 20})}), &changed, true, CTransformState()); });
    EXPECT_EQ(e.code, 100);
    EXPECT_EQ(e.text, "vectorFragments");
    EXPECT_TRUE(s.stub->calls.empty());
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
    c.s.t->setUseThreadPool(pool);
    c.params = c.s.t->copyParameters();
    shared_ptr<IDOMNode> p = page({}, 100, 100);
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
    c.s.t->renderList(c.params, c.node, c.list, state);
}

TEST(RenderPass, LargeItemsAreRenderedInBands) {
    struct Case {
        const char* what;
        CDeviceRect item;
        uint64_t limit;
        std::vector<int32_t> bandHeights;  // empty: rendered whole
    };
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
        if (k.bandHeights.empty()) {
            ASSERT_EQ(c.s.stub->calls.size(), 1u);
            EXPECT_EQ(c.s.stub->calls[0], k.item);
            EXPECT_TRUE(item->subItems.empty());
            continue;
        }
        ASSERT_EQ(c.s.stub->calls.size(), k.bandHeights.size());
        int32_t y = k.item.y;
        for (size_t i = 0; i < k.bandHeights.size(); ++i) {
            EXPECT_EQ(c.s.stub->calls[i], CDeviceRect(k.item.x, y, k.item.width, k.bandHeights[i]));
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
    CPass c = passOver({{0, 0, -1, -1}, {5, 5, 10, -1}}, true);
    shared_ptr<IDOMNode> before = c.node;
    runPass(c);
    EXPECT_TRUE(c.s.stub->calls.empty());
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
    item->initFromNode(node, CDeviceRect(0, 0, 10, 10), false, 1);
    list.push_back(item);
    CRenderExtraInfo info;
    CTransformState state = deviceState(params, {0, 0, 10, 10}, info);
    s.t->renderList(params, node, list, state);
    EXPECT_EQ(node.get(), item->result.get());
    EXPECT_EQ(node->getNodeType(), eDOMGroupNode);
}

TEST(RenderPass, AnAbortBetweenItemsStopsThePass) {
    auto abort = makeObject<CSwitchAbort>();
    CPass c{setup(96, abort), nullptr, {}, {}};
    c.s.t->setUseThreadPool(false);
    c.params = c.s.t->copyParameters();
    CPass shape = passOver({{0, 0, 10, 10}, {50, 50, 10, 10}}, false);
    c.node = shape.node;
    c.list = shape.list;
    c.s.stub->hook = [&](int, const CRenderListItem&) { abort->on = true; };
    CRendererError e = rendererError([&] { runPass(c); });
    EXPECT_EQ(e.code, 15);
    EXPECT_EQ(c.s.stub->calls.size(), 1u);  // the second item never ran
}

TEST(RenderPass, OneFailingAndOneAbortedItemGiveError2) {
    for (bool pool : {false, true}) {
        SCOPED_TRACE(pool);
        CPass c = passOver({{0, 0, 10, 10}, {50, 50, 10, 10}, {80, 80, 10, 10}}, pool);
        c.s.stub->hook = [](int, const CRenderListItem& item) {
            if (item.bounds.x == 0) throwKPLError(KPL_ERR_JOB_ABORTED);
            if (item.bounds.x == 50) throwKPLError(KPL_ERR_UNDEFINED);
        };
        CRendererError e = rendererError([&] { runPass(c); });
        EXPECT_EQ(e.code, 2);
        // Every item still ran.
        EXPECT_EQ(c.s.stub->calls.size(), 3u);
        // Only aborted items: error 15.
        CPass d = passOver({{0, 0, 10, 10}, {80, 80, 10, 10}}, pool);
        d.s.stub->hook = [](int, const CRenderListItem& item) {
            if (item.bounds.x == 0) throwKPLError(KPL_ERR_JOB_ABORTED);
        };
        EXPECT_EQ(rendererError([&] { runPass(d); }).code, 15);
        EXPECT_EQ(d.s.stub->calls.size(), 2u);
    }
}

TEST(RenderPass, NodeCacheTakesCopiesOfHashedItems) {
    CPass c = passOver({{0, 0, 10, 10}, {50, 50, 10, 10}}, false);
    c.s.t->setNodeCacheSize(4);
    c.list[1]->hashValid = true;
    c.list[1]->hash = 77;
    shared_ptr<CRenderListItem> hashed = c.list[1];
    runPass(c);
    shared_ptr<IDOMNode> cached;
    ASSERT_TRUE(c.s.t->nodeCache.find(77, cached));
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

// Builds the list over the page, renders it through the stub and rebuilds.
shared_ptr<IDOMNode> renderPage(CSetup& s, const shared_ptr<IDOMFixedPage>& p) {
    shared_ptr<IDOMNode> out;
    bool changed = false;
    s.t->transform(out, p, &changed, true, CTransformState());
    return out;
}

TEST(PlacingResults, OnlyTheTopMarkOfAnItemIsReplaced) {
    CSetup s = setup();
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
    auto g3 = group({before, deep, after}, CTransformMatrix<double>(1, 0, 0, 1, 3, 0));
    auto g2 = group({g3}, CTransformMatrix<double>(1, 0, 0, 1, 2, 0));
    auto g1 = group({g2}, CTransformMatrix<double>(1, 0, 0, 1, 1, 0));
    auto tail = blue({90, 90, 5, 5});
    auto p = page({g1, tail}, 100, 100);
    shared_ptr<IDOMNode> out = renderPage(s, p);
    // root: [copy g1 [copy g2 [copy g3 [before]]], result, g1' [g2' [g3' [after]]], tail]
    std::vector<shared_ptr<IDOMNode>> k = kids(out);
    ASSERT_EQ(k.size(), 4u);
    EXPECT_EQ(k[1]->getNodeType(), eDOMGroupNode);
    EXPECT_EQ(kids(k[1]).size(), 1u);
    EXPECT_EQ(kids(k[1])[0]->getNodeType(), eDOMPathNode);  // the stub's result
    EXPECT_EQ(k[3].get(), tail.get());
    auto reopened = k[2];
    std::vector<double> offsets;
    shared_ptr<IDOMNode> cur = reopened;
    for (int level = 0; level < 3; ++level) {
        auto g = objectCast<IDOMGroup>(shared_ptr<IDOMNode>(cur));
        ASSERT_TRUE(g);
        offsets.push_back(g->getTransform().dx);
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
    EXPECT_EQ(result->getTransform(), CTransformMatrix<double>(1, 0, 0, 1, -100, -50));
}

TEST(PlacingResults, ContainersWithoutRenderedContentMoveWhole) {
    CSetup s = setup();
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
    for (const auto& m : marks) {
        item->addMark(m);
        CRendererTransform::markRendered(m);
    }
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
        size_t groups = 0;
        for (const auto& k : kids(out)) groups += k->getNodeType() == eDOMGroupNode;
        EXPECT_EQ(groups, 1u);
        // The member is marked in the copy.
        for (const auto& k : kids(out))
            if (k->getNodeType() == eDOMGroupNode) EXPECT_TRUE(getNodeBit(*kids(k)[0], kMemberBit));
    }
}

// --- Forms --------------------------------------------------------------------------

shared_ptr<IDOMFormInstance> instanceOf(std::initializer_list<shared_ptr<IDOMNode>> content,
                                        const CTransformMatrix<double>& m = {}) {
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
    EXPECT_EQ(kids(unpacked).size(), 2u);
}

TEST(FormsInTheRenderer, ForceRendererFlushAroundForm) {
    CSetup s = setup();
    auto instance = instanceOf({red({20, 20, 10, 10})});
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
        EXPECT_NEAR(g->getTransform().dx, singular ? 10.1 : 10.24, 1e-9);
    }
}

TEST(FormsInTheRenderer, RepackingSharesOneCachedForm) {
    CSetup s = setup();
    s.t->setUnpackedFormCacheSize(4);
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
        EXPECT_FALSE(groups[0]->getProperty("RendererTransformUnpackedForm", v));
        // The form is one unit larger than its content on every side.
        RectTmpl<double> content = groups[0]->getBounds(true, true);
        RectTmpl<double> box = forms[pageNo]->getBounds(false, false);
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
