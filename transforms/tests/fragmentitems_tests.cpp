// Items rendered in vector fragments: the render pass wired to them, the
// nodeCache answer, the density fallback, fragment numbering, cell clips of
// large fragments and the fragments' outcome reported through the tracker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "domdump.h"
#include "domhashing.h"
#include "pvalue.h"
#include "rendererpriv.h"
#include "renderertest.h"
#include "threadpool.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

// Stands in for the interpreter: a two-pixel image for every page, the
// content group of each page kept; it can be made to fail.
class CFragmentRasteriser : public IPageRasteriser {
public:
    // Notes the page's content and page group under the lock, since pool threads may render
    // several fragments at once. Both are noted before the failure is thrown, so a failed
    // rendering still counts in contents.
    shared_ptr<IDOMImage> renderRecombinedPage(const shared_ptr<IDOMFixedPage>& page, const shared_ptr<IDOMColorSpace>&,
                                               uint32_t, uint32_t, bool, bool, bool, const CKPLVector<KPLSysString>&,
                                               const CKPLVector<KPLSysString>&, bool) override {
        std::lock_guard<std::mutex> l(m_lock);
        shared_ptr<IDOMNode> holder = page->getFirstChild();
        // The content is the first child of the page's first child; a page without children is
        // noted as null, so contents still gains one entry for the call.
        contents.push_back(holder ? holder->getFirstChild() : nullptr);
        pageGroups.push_back(page->getPageGroup());
        if (failing) throwKPLError(KPL_ERR_GENERAL, "test", __LINE__);
        return image();
    }
    CKPLVector<shared_ptr<IDOMImage>> renderScreenedPage(const shared_ptr<IDOMFixedPage>&,
                                                         const shared_ptr<IDOMColorSpace>&, uint32_t,
                                                         const ITulnRenderer::IHalftone&, bool, bool, bool) override {
        return {};
    }
    // Guards the two vectors while fragments are being rendered. The tests read them without it,
    // after the rendering call has returned or thrown.
    std::mutex m_lock;
    std::vector<shared_ptr<IDOMNode>> contents;
    std::vector<shared_ptr<IDOMTransparencyGroup>> pageGroups;
    // Set before rendering starts; from then on each recombined page is noted and then refused
    // with KPL_ERR_GENERAL.
    bool failing = false;
};

// Counts whole-item renderings; the result is an empty group.
class CWholeCounter : public IWholeItemRenderer {
public:
    void renderWholeItem(CRendererTransform&, const CRendererParameters&, const shared_ptr<IDOMNode>&,
                         const shared_ptr<CRenderListItem>& item, const CTransformState&) override {
        ++calls;
        // The item is given a result so that it counts as rendered; the empty group can't be taken
        // for fragment output, which goes into fragmentResults.
        item->result = group();
    }
    int calls = 0;
};

// Gives the state a pass would hand on: the matrix scaled from DOM units, 96 to the inch, to
// pixels, so 300 dpi scales by 3.125 and 96 dpi by 1. The state carries the address of info as a
// number, so info must outlive each use of the state.
CTransformState deviceState(const CRendererParameters& p, CRenderExtraInfo& info) {
    CTransformState state;
    state.userValue = uint64_t(reinterpret_cast<uintptr_t>(&info));
    const double s = p.resolution / 96.0;
    for (int i = 0; i < 6; ++i) state.transform[i] *= s;
    return state;
}

// Marks with this fill can't be hashed, which keeps them out of the caches that are keyed by hash.
// Tests of those caches therefore use solid fills.
shared_ptr<IDOMBrush> gradient() {
    shared_ptr<IDOMLinearGradientBrush> g = linear({colour({1, 0, 0}), colour({0, 0, 1})});
    g->setEndPoint(PointTmpl<double>(400, 0));
    return g;
}

// One renderer with its doubles and one item to render. The order is construct, itemOf, then
// render; the parameters are a copy made in the constructor, so a later setter on the renderer
// reaches render() only after copyParameters is called again, while a test may also change params
// directly.
struct CFragmentSetup {
    shared_ptr<CRendererTransform> t = renderer();
    std::shared_ptr<CFragmentRasteriser> raster = std::make_shared<CFragmentRasteriser>();
    std::shared_ptr<CWholeCounter> whole = std::make_shared<CWholeCounter>();
    CRendererParameters params;
    shared_ptr<IDOMNode> node;
    shared_ptr<CRenderListItem> item;
    shared_ptr<CFragmentWorkItemTracker> tracker = CFragmentWorkItemTracker::create();
    CRenderExtraInfo info;

    explicit CFragmentSetup(uint32_t dpi = 96) {
        t->setResolution(dpi);
        t->setVectorFragments(true);
        // Without the pool a test does not depend on thread timing; tests of the pool switch it on
        // again themselves.
        t->setUseThreadPool(false);
        t->setPageRasteriser(raster);
        t->setWholeItemRenderer(whole);
        params = t->copyParameters();
    }
    // The marks (DOM units) as one item over the pixels.
    void itemOf(std::vector<shared_ptr<IDOMNode>> marks, const CDeviceRect& pixels) {
        node = page({}, 2000, 2000);
        item = CRenderListItem::create();
        for (const auto& m : marks) {
            node->appendChild(m);
            CRendererTransform::markRendered(m);
        }
        item->initFromNode(marks[0], pixels, false, 1);
        for (const auto& m : marks) item->addMark(m);
        item->minSequence = 0;
        // One more than the number of marks: two marks give the range 0 to 3.
        item->maxSequence = uint32_t(marks.size()) + 1;
    }
    void render() {
        t->renderItemInFragments(params, node, item, deviceState(params, info), tracker);
        // Results are looked at only after this wait, which lets fragments that went to other
        // threads finish first.
        tracker->waitForItems();
    }
    // The keys of fragmentResults in the order the container holds them; comparing them with {0,
    // 1} checks the count, the start and the absence of gaps at once.
    std::vector<uint32_t> numbers() const {
        std::vector<uint32_t> v;
        for (const auto& r : item->fragmentResults) v.push_back(r.first);
        return v;
    }
};

// A grid of n squares of 17 pixels, 27 apart, in one square inch at 300 dpi.
std::vector<shared_ptr<IDOMNode>> squares(int n) {
    std::vector<shared_ptr<IDOMNode>> v;
    const double u = 96.0 / 300.0;
    for (int i = 0; i < n; ++i) {
        const int col = i % 11, row = i / 11;
        v.push_back(path(solid({1, 0, 0}), {(5 + col * 27) * u, (5 + row * 27) * u, 17 * u, 17 * u}));
    }
    return v;
}

TEST(VectorFragments, AnItemInFragmentsGivesOneNumberedResultPerFragment) {
    CFragmentSetup s;
    // At 96 dpi a DOM unit is one pixel. The marks cover x from 10 to 30 and from 100 to 120, and
    // the gap of 70 pixels makes them two fragments of one item.
    s.itemOf({path(gradient(), {10, 10, 20, 20}), path(gradient(), {100, 10, 20, 20})}, {10, 10, 110, 20});
    s.render();
    EXPECT_EQ(s.whole->calls, 0);
    EXPECT_FALSE(s.item->tooFragmented);
    // Every fragment ran before the call returned, numbered from 0 without gaps.
    EXPECT_EQ(s.numbers(), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(s.raster->contents.size(), 2u);
    shared_ptr<IDOMGroup> result = objectCast<IDOMGroup>(s.item->getResult());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getTransform(), CTransformMatrix<double>(1, 0, 0, 1, 0, 0));
    EXPECT_EQ(kids(result).size(), 2u);
    // A missing tracker is refused with error 16, which is thrown to the caller.
    EXPECT_EQ(rendererError([&] { s.t->renderItemInFragments(s.params, s.node, s.item, CTransformState(), nullptr); })
                  .code,
              16);
}

// The item is 300 by 300 pixels at 300 dpi, exactly one square inch, so the number of squares is
// the density. A count equal to the limit still goes in fragments, one more falls back to the
// whole-item renderer, and a limit of 0 sets no bound.
TEST(VectorFragments, DensityFallsBackToWholeRenderingAboveTheLimit) {
    struct CCase {
        int squares;
        uint32_t limit;
        bool whole;
    } cases[] = {{100, 100, false}, {101, 100, true}, {101, 0, false}};
    for (const CCase& c : cases) {
        CFragmentSetup s(300);
        s.params.maxFragmentsPerSquareInch = c.limit;
        s.itemOf(squares(c.squares), {0, 0, 300, 300});
        s.render();
        EXPECT_EQ(s.whole->calls, c.whole ? 1 : 0) << c.squares;
        EXPECT_EQ(s.item->tooFragmented, c.whole) << c.squares;
        // An item that falls back must keep no fragment results, or it would hold its content
        // twice.
        EXPECT_EQ(s.item->fragmentResults.size(), c.whole ? 0u : size_t(c.squares)) << c.squares;
    }
}

TEST(VectorFragments, ANodeCacheHitRendersNothing) {
    CFragmentSetup s;
    s.params.cacheNodes = true;
    s.t->nodeCache.setLimits(0, 100);
    s.itemOf({path(solid({1, 0, 0}), {10, 10, 20, 20})}, {10, 10, 20, 20});
    s.render();
    // The first rendering misses the cache but leaves the item's key behind, which the test needs
    // in order to plant an entry under it.
    ASSERT_TRUE(s.item->hashValid);
    const size_t rendered = s.raster->contents.size();
    EXPECT_GT(rendered, 0u);
    // A green path where the item has a red one: if it comes back, the answer came from the cache
    // and not from a new rendering.
    shared_ptr<IDOMNode> cached = group({path(solid({0, 1, 0}))});
    s.t->nodeCache.insert(s.item->hash, cached, 1);

    CFragmentSetup again;
    // Takes over the first setup's renderer, and with it the cache, its rasteriser and its
    // parameters, but keeps its own item and tracker. An unchanged count in the shared rasteriser
    // then shows that nothing was rendered.
    again.t = s.t;
    again.raster = s.raster;
    again.params = s.params;
    again.itemOf({path(solid({1, 0, 0}), {10, 10, 20, 20})}, {10, 10, 20, 20});
    again.render();
    EXPECT_EQ(s.raster->contents.size(), rendered);
    EXPECT_TRUE(again.item->fragmentResults.empty());
    ASSERT_TRUE(again.item->result);
    // The item must receive a copy of the cached node: a different object, yet one that hashes to
    // the same value.
    EXPECT_NE(again.item->result.get(), cached.get());
    uint64_t a = 0, b = 0;
    ASSERT_TRUE(hashDOMNode(again.item->result, false, true, &a));
    ASSERT_TRUE(hashDOMNode(cached, false, true, &b));
    EXPECT_EQ(a, b);
    // Another place is another key.
    CFragmentSetup moved;
    moved.t = s.t;
    moved.raster = s.raster;
    moved.params = s.params;
    // The same square one pixel to the right must miss, so the key has to include the position and
    // the shared rasteriser's count goes up.
    moved.itemOf({path(solid({1, 0, 0}), {11, 10, 20, 20})}, {11, 10, 20, 20});
    moved.render();
    EXPECT_GT(s.raster->contents.size(), rendered);
}

// Content that cannot be hashed is neither looked up in nodeCache nor marked
// for it, and is rendered; an item without pixels is refused after the lookup.
TEST(VectorFragments, UnhashableContentSkipsTheNodeCacheAndEmptyBoundsAreRefused) {
    CFragmentSetup s;
    s.params.cacheNodes = true;
    s.t->nodeCache.setLimits(0, 100);
    s.itemOf({path(gradient(), {10, 10, 20, 20})}, {10, 10, 20, 20});  // the tests' gradient has no hash
    s.render();
    EXPECT_FALSE(s.item->hashValid);
    EXPECT_EQ(s.raster->contents.size(), 1u);
    EXPECT_EQ(s.item->fragmentResults.size(), 1u);

    // One rectangle has a negative width and the other a negative height, so each dimension is
    // tested by itself. The error must be thrown out of render() before the rasteriser is reached.
    for (const CDeviceRect& empty : {CDeviceRect(10, 10, -1, 20), CDeviceRect(10, 10, 20, -1)}) {
        CFragmentSetup e;
        e.itemOf({path(solid({1, 0, 0}), {10, 10, 20, 20})}, empty);
        CRendererError err = rendererError([&] { e.render(); });
        EXPECT_EQ(err.code, 99);
        EXPECT_EQ(err.text, "Null pixel bounds for rendered area?");
        EXPECT_EQ(err.place, "transforms\\renderertransform");
        EXPECT_TRUE(e.raster->contents.empty());
    }
}

// Two squares at opposite corners of a box whose fragment, after the margin,
// has the given size in pixels.
shared_ptr<IDOMNode> corners(double w, double h) {
    shared_ptr<IDOMPathGeometry> g = IDOMPathGeometry::createFromAbbreviatedSyntax(
        f(),
        "F1 M 100,100 L 200,100 L 200,200 L 100,200 Z M " + std::to_string(100 + w - 104) + "," +
            std::to_string(100 + h - 104) + " l 100,0 l 0,100 l -100,0 Z",
        {});
    return IDOMPathNode::createFilled(f(), g, gradient(), CTransformMatrix<double>(), nullptr, 1.0f, 1, 0);
}

// The sizes differ by a single column, 363 x 362 = 131406 pixels against 362 x 362 = 131044, and
// lie on either side of the limit above which the content gets a clip of cells.
TEST(VectorFragments, LargeFragmentsKeepOnlyTheCellsTheirShapeTouches) {
    struct CCase {
        double w, h;
        bool clipped;
    } cases[] = {{363, 362, true}, {362, 362, false}};
    for (const CCase& c : cases) {
        CFragmentSetup s;
        s.itemOf({corners(c.w, c.h)}, {100, 100, int32_t(c.w) - 4, int32_t(c.h) - 4});
        s.render();
        ASSERT_EQ(s.raster->contents.size(), 1u) << c.w;
        shared_ptr<IDOMGroup> content = objectCast<IDOMGroup>(s.raster->contents[0]);
        ASSERT_TRUE(content);
        shared_ptr<IDOMPathGeometry> clip = content->getClip();
        EXPECT_EQ(bool(clip), c.clipped) << c.w;
        // The smaller fragment has no clip, so there are no cells to probe.
        if (!clip) continue;
        shared_ptr<IDOMShape> shape;
        clip->getShape(shape, f(), CTransformMatrix<double>(), 96.0f);
        ASSERT_TRUE(shape);
        // Probes the clip with a rectangle one unit wide and high; at 96 dpi that is one pixel.
        auto covers = [&](double x, double y) {
            return shape->intersects(IDOMShape::createFromRect(f(), 96.0f, RectTmpl<double>(x, y, 1, 1)));
        };
        // Cells of 32 pixels from the fragment's corner (98, 98): the squares' cells are in,
        // the empty middle is out, and the last cells reach past the bounds.
        EXPECT_TRUE(covers(150, 150));
        // For 363 by 362 this is the point (403, 402), inside the second square, which starts at
        // (359, 358).
        EXPECT_TRUE(covers(100 + c.w - 60, 100 + c.h - 60));
        // Column 4 of the cells runs from 98 + 128 = 226 to 258. The first square ends at 200 and
        // the second starts at 359, so neither touches the cell around (250, 250).
        EXPECT_FALSE(covers(250, 250));
        // The point (403, 150) is beside the first square and above the second, so a clip made
        // from the bounding box alone would wrongly include it.
        EXPECT_FALSE(covers(100 + c.w - 60, 150));
        // Cell 11 runs from 98 + 352 = 450 to 482, while the fragment ends at 461. The point (470,
        // 470) is therefore outside the fragment but inside a cell the second square touches,
        // which shows that whole cells are kept.
        EXPECT_TRUE(covers(98 + 11 * 32 + 20, 98 + 11 * 32 + 20));
    }
}

// The rasteriser's own error must not come out as it is: the pass reports code 2, both when the
// fragment runs without the pool and when it fails on a pool thread.
TEST(VectorFragments, AFailingFragmentFailsThePassWithError2) {
    for (bool pool : {false, true}) {
        CFragmentSetup s;
        s.t->setUseThreadPool(pool);
        s.t->setRenderCallback([](void*, const shared_ptr<IDOMNode>&) { return true; }, nullptr);
        s.raster->failing = true;
        shared_ptr<IDOMNode> out;
        bool changed = false;
        CRendererError e = rendererError(
            [&] { s.t->transform(out, page({path(gradient(), {10, 10, 20, 20})}), &changed, true, CTransformState()); });
        EXPECT_EQ(e.code, 2) << pool;
        // The rasteriser notes the page before it throws, so this shows that the failure came from
        // a fragment that was really rendered.
        EXPECT_GT(s.raster->contents.size(), 0u);
    }
}

TEST(VectorFragments, ThePassRendersInFragmentsTheSameWithAndWithoutThePool) {
    // Each pass gets a newly built page, so the second can't be influenced by what the first did
    // to its input.
    auto make = [] {
        return page({path(gradient(), {10, 10, 20, 20}), path(solid({1, 0, 0}), {20, 20, 20, 20}),
                     path(solid({0, 0, 1}), {300, 300, 40, 40}), group({path(gradient(), {150, 10, 30, 30})})},
                    400, 400);
    };
    uint64_t hashes[2] = {0, 0};
    size_t renderings[2] = {0, 0};
    for (int pool = 0; pool < 2; ++pool) {
        CFragmentSetup s;
        s.t->setUseThreadPool(pool == 1);
        s.t->setRenderCallback([](void*, const shared_ptr<IDOMNode>&) { return true; }, nullptr);
        shared_ptr<IDOMNode> out;
        bool changed = false;
        s.t->transform(out, make(), &changed, true, CTransformState());
        EXPECT_TRUE(changed);
        EXPECT_EQ(s.whole->calls, 0);
        ASSERT_TRUE(out);
        // The check on the return value matters: both hashes start at 0, and two failed calls
        // would otherwise compare as equal.
        EXPECT_TRUE(hashDOMNode(out, true, true, &hashes[pool]));
        renderings[pool] = s.raster->contents.size();
    }
    // The first two marks overlap, from 20 to 30 on both axes, while the other two stand apart,
    // which leaves at least three separate places to render.
    EXPECT_GT(renderings[0], 2u);
    EXPECT_EQ(renderings[0], renderings[1]);
    // Equal hashes mean the output tree does not depend on the order in which pool threads finish
    // their fragments.
    EXPECT_EQ(hashes[0], hashes[1]);
}

TEST(VectorFragments, ItemsRenderedAlikeShareOneCachedForm) {
    CFragmentSetup s;
    s.t->setFormCacheSize(4);
    // Copied again because the constructor took its copy before the form cache was given a size.
    s.params = s.t->copyParameters();
    auto marks = [] {
        return std::vector<shared_ptr<IDOMNode>>{path(solid({1, 0, 0}), {10, 10, 20, 20}),
                                                 path(solid({0, 0, 1}), {100, 10, 20, 20})};
    };
    // Items the grid makes from tiles hold several marks. (Fragments of the
    // tests' gradient cannot be hashed, so solid marks.)
    auto renderItem = [&](std::vector<shared_ptr<IDOMNode>> m, const CDeviceRect& px, bool single) {
        s.itemOf(std::move(m), px);
        // Has to be set between itemOf, which makes a new item, and render, which works with the
        // flag.
        s.item->singleMark = single;
        s.render();
        return s.item;
    };
    shared_ptr<CRenderListItem> first = renderItem(marks(), {10, 10, 110, 20}, false);
    // Kept before wrapping, because afterwards getResult gives the form instance instead.
    shared_ptr<IDOMNode> firstResult = first->getResult();
    shared_ptr<CRenderListItem> second = renderItem(marks(), {10, 10, 110, 20}, false);
    shared_ptr<CRenderListItem> single = renderItem({path(solid({1, 0, 0}), {10, 10, 20, 20})}, {10, 10, 20, 20}, true);
    // The marks are the same and only the item's pixel rectangle starts one pixel further right,
    // which is enough to need another form.
    shared_ptr<CRenderListItem> elsewhere = renderItem(marks(), {11, 10, 110, 20}, false);
    shared_ptr<IDOMNode> singleResult = single->getResult();
    CRenderList list;
    for (const auto& item : {first, second, single, elsewhere}) list.push_back(item);
    s.t->wrapResultsInCachedForms(list);

    auto a = objectCast<IDOMFormInstance>(first->getResult());
    auto b = objectCast<IDOMFormInstance>(second->getResult());
    auto c = objectCast<IDOMFormInstance>(elsewhere->getResult());
    ASSERT_TRUE(a && b && c);
    // Two items that were rendered alike must share one form object, while the item with other
    // bounds must not.
    EXPECT_EQ(a->getForm().get(), b->getForm().get());
    EXPECT_NE(a->getForm().get(), c->getForm().get());
    EXPECT_EQ(a->getTransform(), CTransformMatrix<double>());
    shared_ptr<IDOMForm> form = a->getForm();
    // The form takes over the first item's result itself, not a copy of it.
    EXPECT_EQ(form->getFirstChild().get(), firstResult.get());
    PValue retain;
    EXPECT_TRUE(form->getProperty("CacheRetain", retain) && retain.getBool());
    const RectTmpl<double> inner = firstResult->getBounds(true, true), outer = form->getBounds(false, false);
    // The form's bounds leave one unit on both sides of the content: content from x = 10 with
    // width 110 gives a form from 9 with width 112.
    EXPECT_DOUBLE_EQ(outer.x, inner.x - 1);
    EXPECT_DOUBLE_EQ(outer.width, inner.width + 2);
    // An item of one mark keeps its own result.
    EXPECT_EQ(single->getResult().get(), singleResult.get());
    // The first two items share one entry and the moved one has its own; the item of a single mark
    // adds none.
    EXPECT_EQ(s.t->formCache.getCount(), 2u);
}

TEST(VectorFragments, ThePassWrapsResultsInFormsOnlyWithTheFormCache) {
    for (bool cache : {false, true}) {
        CFragmentSetup s;
        if (cache) s.t->setFormCacheSize(4);
        s.t->setRenderCallback([](void*, const shared_ptr<IDOMNode>&) { return true; }, nullptr);
        shared_ptr<IDOMNode> out;
        bool changed = false;
        s.t->transform(out,
                       page({path(solid({1, 0, 0}), {10, 10, 20, 20}), path(solid({0, 0, 1}), {20, 20, 20, 20})},
                            400, 400),
                       &changed, true, CTransformState());
        ASSERT_TRUE(out);
        // The one item of both marks stands for the page's content.
        int instances = objectCast<IDOMFormInstance>(out) ? 1 : 0;
        for (const auto& k : kids(out)) instances += objectCast<IDOMFormInstance>(k) ? 1 : 0;
        EXPECT_EQ(instances, cache ? 1 : 0) << cache << dumpDOMTree(out.get()).c_str();
        EXPECT_EQ(s.t->formCache.getCount(), cache ? 1u : 0u);
    }
}

// One worker over a double-ended queue that starts once `gate` items were
// queued at the back, so the order in which it takes items is the queue's
// own. It notes, for each item it takes, whether it was queued at the front.
class CQueueOrderPool : public IThreadPool {
public:
    explicit CQueueOrderPool(size_t gate) : m_gate(gate) {}
    // Stopping does not drop work: the worker leaves its loop only when the queue is empty, and
    // join waits for that. The flag is set under the lock so that the worker can't miss the
    // wake-up between testing its condition and going to sleep. If nothing was queued there is no
    // thread to join.
    ~CQueueOrderPool() override {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_worker.joinable()) m_worker.join();
    }
    // May be called by the test's thread and by an item that is running on the worker. Only items
    // queued at the back count towards the gate, so fragments put at the front can't open it.
    void queueWorkItem(const shared_ptr<ITPWorkItem>& item, bool atFront) override {
        if (!item) throwKPLError(KPL_ERR_BAD_ARGUMENTS, "test", __LINE__);
        std::lock_guard<std::mutex> l(m_lock);
        if (atFront)
            m_queue.emplace_front(item, true);
        else
            m_queue.emplace_back(item, false), ++m_back;
        // The worker is started with the first item, still under the lock, and so can't look at
        // the queue until this call has let go of it.
        if (!m_worker.joinable()) m_worker = std::thread([this] { work(); });
        m_wake.notify_all();
    }
    int getThreadCount() const override { return 1; }
    // Returns a copy made under the lock, since the worker may still be active when the pass has
    // returned.
    std::vector<bool> ran() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_ran;
    }

private:
    void work() {
        std::unique_lock<std::mutex> l(m_lock);
        // Only a guard against a pass that queues fewer items than the gate.
        m_wake.wait_for(l, std::chrono::seconds(20), [this] { return m_stop || m_back >= m_gate; });
        for (;;) {
            m_wake.wait(l, [this] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty()) return;
            // The binding holds a copy of the pair, which keeps the item alive after it is taken
            // off the queue.
            auto [item, front] = m_queue.front();
            m_queue.pop_front();
            // Noted as taken: the pass may return while the last item is still in run().
            m_ran.push_back(front);
            // The lock must be free while the item runs: a render item queues its fragments
            // through queueWorkItem, which takes the same mutex, and would otherwise block its own
            // thread.
            l.unlock();
            item->run();
            l.lock();
        }
    }
    const size_t m_gate;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::pair<shared_ptr<ITPWorkItem>, bool>> m_queue;
    // Counts items ever queued at the back and does not go down when they are taken, so the gate
    // stays open once it has been reached.
    size_t m_back = 0;
    std::vector<bool> m_ran;
    bool m_stop = false;
    std::thread m_worker;
};

TEST(VectorFragments, FragmentsGoToTheFrontOfThePoolsQueueAndRenderItemsToTheBack) {
    CFragmentSetup s;
    // The gate equals the number of render items below, so both are in the queue before the worker
    // takes the first.
    auto pool = makeObject<CQueueOrderPool>(2);
    s.t->setThreadPool(pool);
    s.t->setUseThreadPool(true);
    s.params = s.t->copyParameters();
    // Two items far apart: the first of two fragments, the second of one.
    shared_ptr<IDOMNode> node = page({}, 2000, 2000);
    // Does the work of itemOf, but puts the marks of both items on one shared page, because
    // renderList takes one node for the whole list.
    auto item = [&](std::vector<shared_ptr<IDOMNode>> marks, const CDeviceRect& pixels) {
        shared_ptr<CRenderListItem> it = CRenderListItem::create();
        for (const auto& m : marks) {
            node->appendChild(m);
            CRendererTransform::markRendered(m);
        }
        it->initFromNode(marks[0], pixels, false, 1);
        for (const auto& m : marks) it->addMark(m);
        it->minSequence = 0;
        it->maxSequence = 10;
        return it;
    };
    CRenderList list;
    list.push_back(item({path(gradient(), {10, 10, 20, 20}), path(gradient(), {100, 10, 20, 20})}, {10, 10, 110, 20}));
    list.push_back(item({path(gradient(), {600, 600, 20, 20})}, {600, 600, 20, 20}));
    s.t->renderList(s.params, node, list, deviceState(s.params, s.info));
    EXPECT_EQ(s.whole->calls, 0);
    EXPECT_EQ(list[0]->fragmentResults.size(), 2u);
    EXPECT_EQ(list[1]->fragmentResults.size(), 1u);
    // Both render items were queued before the worker took one; each item's
    // fragments ran before the next render item.
    const std::vector<bool> ran = pool->ran();
    // The expected record is false, true, true, false, true: the first render item, its two
    // fragments, the second render item, its one fragment. Fragments queued at the back would give
    // false, false, true, true, true instead.
    ASSERT_EQ(std::count(ran.begin(), ran.end(), false), 2) << ::testing::PrintToString(ran);
    EXPECT_FALSE(ran.front());
    const auto second = std::find(ran.begin() + 1, ran.end(), false);
    // Index 3 leaves room for exactly the two fragments of the first item between the two render
    // items.
    EXPECT_EQ(second - ran.begin(), 3) << ::testing::PrintToString(ran);
    EXPECT_TRUE(std::all_of(ran.begin() + 1, second, [](bool b) { return b; }));
    EXPECT_TRUE(std::all_of(second + 1, ran.end(), [](bool b) { return b; }));
    EXPECT_EQ(ran.end() - second, 2) << ::testing::PrintToString(ran);
    // Each entry from the front of the queue is one fragment and one rendering, three in all.
    EXPECT_EQ(size_t(std::count(ran.begin(), ran.end(), true)), s.raster->contents.size());
}

TEST(VectorFragments, EmptyFragmentsTakeNoNumber) {
    // Empty regions among the fragments, first and between two, are passed over.
    CFragmentSetup s;
    size_t seen = 0;
    s.t->setFragmentListHook([&](std::list<CItemShape>& fragments) {
        // Taken before the list is changed, so it counts the fragments the item itself produced.
        seen = fragments.size();
        ASSERT_FALSE(fragments.empty());
        // The reference stays valid through the insertions below, because a std::list does not
        // move its elements.
        const std::shared_ptr<CDividedShape>& any = fragments.front().getDividedShape();
        auto empty = [&] {
            return CItemShape(CDividedShape::create(root(), any->getArea(), any->getResolution()), {}, 0, false);
        };
        // With fragments A and B, this and the next line make the list empty, A, empty, B.
        // Numbering by position would give 1 and 3; the test expects 0 and 1.
        fragments.insert(std::next(fragments.begin()), empty());
        fragments.push_front(empty());
    });
    s.itemOf({path(gradient(), {10, 10, 20, 20}), path(gradient(), {100, 10, 20, 20})}, {10, 10, 110, 20});
    s.render();
    EXPECT_EQ(seen, 2u);
    EXPECT_EQ(s.numbers(), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(s.raster->contents.size(), 2u);
    EXPECT_FALSE(s.tracker->hasFailed());

    // A mark whose clip shuts out everything leaves its item one empty region:
    // nothing is rendered, nothing numbered, and the result is an empty group.
    CFragmentSetup clipped;
    shared_ptr<IDOMPathNode> mark = path(gradient(), {10, 10, 20, 20});
    // The clip covers 500 to 510 on both axes and the mark 10 to 30, so nothing of the mark is
    // left.
    mark->setClip(rect(500, 500, 10, 10));
    size_t regions = 0;
    bool allEmpty = true;
    clipped.t->setFragmentListHook([&](std::list<CItemShape>& fragments) {
        regions = fragments.size();
        for (const CItemShape& r : fragments) allEmpty = allEmpty && r.getDividedShape()->isEmpty();
    });
    clipped.itemOf({mark}, {10, 10, 20, 20});
    clipped.render();
    // Needed next to allEmpty, which starts as true and would stay so for a list without any
    // regions.
    EXPECT_EQ(regions, 1u);
    EXPECT_TRUE(allEmpty);
    EXPECT_TRUE(clipped.item->fragmentResults.empty());
    EXPECT_TRUE(clipped.raster->contents.empty());
    shared_ptr<IDOMGroup> result = objectCast<IDOMGroup>(clipped.item->getResult());
    ASSERT_TRUE(result);
    EXPECT_TRUE(kids(result).empty());
}

TEST(FragmentTracker, OutcomesAreKeptAndEveryItemIsWaitedFor) {
    struct CCase {
        const char* name;
        std::vector<std::pair<bool, bool>> done;  // failed, aborted per item
        bool failed, aborted;
    } cases[] = {
        {"all done", {{false, false}, {false, false}}, false, false},
        {"one failed", {{false, false}, {true, false}, {false, false}}, true, false},
        {"a failure is not hidden by a later abort", {{true, false}, {false, true}}, true, true},
        {"none", {}, false, false},
    };
    for (const CCase& c : cases) {
        shared_ptr<CFragmentWorkItemTracker> t = CFragmentWorkItemTracker::create();
        std::vector<std::thread> threads;
        for (const auto& d : c.done) {
            // Registered on this thread before the worker starts, so waitForItems can't find the
            // tracker idle while an item is still to come.
            t->addItem();
            // The lambda holds its own copies of the tracker pointer and the outcome. The threads
            // may finish in any order, so the expected flags must not depend on which report
            // arrives last.
            threads.emplace_back([t, d] { t->itemDone(d.first, d.second); });
        }
        t->waitForItems();
        for (auto& th : threads) th.join();
        EXPECT_EQ(t->hasFailed(), c.failed) << c.name;
        EXPECT_EQ(t->wasAborted(), c.aborted) << c.name;
        // Waiting again returns at once: every item was waited for.
        t->waitForItems();
    }
}

// An RGB space that cannot be hashed.
class CUnhashableSpace : public IDOMColorSpace {
public:
    CClassID getClassID() const override { return CClassID(0x54455354, 1, 2, 3); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    // The one answer this class exists for. The rest describes an ordinary three-component RGB
    // space with ranges from 0 to 1, so a failure in a test can be put down to the missing hash.
    bool computeHash(uint64_t&) override { return false; }
    int32_t getColorSpaceType() const override { return eDOMColorSpaceDeviceRGB; }
    uint8_t getNumComponents() const override { return 3; }
    bool hasDefaultRanges() const override { return true; }
    bool getComponentRange(uint8_t, float& lo, float& hi) const override {
        lo = 0;
        hi = 1;
        return true;
    }
    int32_t getRenderingIntent() const override { return 0; }
    KPLSysString getColorantName(uint8_t) const override { return KPLSysString(); }
    // Equality is identity here, so the space matches no other object, not even another of its own
    // class.
    bool equals(const shared_ptr<IDOMColorSpace>& other, bool) override { return other.get() == this; }
    bool isEquivalent(const shared_ptr<IDOMColorSpace>& other, int32_t, uint32_t) override {
        return other.get() == this;
    }
};

// A page group that differs between cases in nothing but its colour space, so that any difference
// between the fragments' keys comes from the space.
shared_ptr<IDOMTransparencyGroup> pageGroupIn(const shared_ptr<IDOMColorSpace>& space) {
    return IDOMTransparencyGroup::create(f(), CTransformMatrix<double>(), nullptr, 1.0f, nullptr, kDOMBlendModeNormal,
                                         space, false, false);
}

// The page group of the rendered page goes with every fragment to its page,
// and its colour space keys cacheable fragments; a space that cannot be
// hashed fails the item with 2500, but only once a fragment is to be keyed.
TEST(VectorFragments, ThePageGroupReachesTheFragmentsAndItsSpaceKeysThem) {
    // The last three rows separate the conditions for error 2500: it needs a space without a hash,
    // cacheable forms and a fragment with something in it. Taking away either of the last two lets
    // the same space pass.
    struct CCase {
        const char* name;
        shared_ptr<IDOMColorSpace> space;  // of the page group; null: no page group
        bool cacheForms;
        bool clippedAway;  // the mark's region is empty
        int code;
    };
    const shared_ptr<IDOMColorSpace> unhashable = makeObject<CUnhashableSpace>();
    const CCase cases[] = {
        {"no page group", nullptr, true, false, 0},
        {"CMYK page group", IDOMColorSpaceDeviceCMYK::create(f()), true, false, 0},
        {"sRGB page group", IDOMColorSpacesRGB::create(f()), true, false, 0},
        {"unhashable, keyed", unhashable, true, false, 2500},
        {"unhashable, not cacheable", unhashable, false, false, 0},
        {"unhashable, nothing to render", unhashable, true, true, 0},
    };
    std::vector<uint64_t> keys;
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        CFragmentSetup s;
        s.params.cacheForms = c.cacheForms;
        // Solid: the tests' gradient cannot be hashed.
        shared_ptr<IDOMPathNode> mark = path(solid({1, 0, 0}), {10, 10, 20, 20});
        if (c.clippedAway) mark->setClip(rect(500, 500, 10, 10));
        s.itemOf({mark}, {10, 10, 20, 20});
        // Set to false beforehand, so that finding it true after a row without cacheable forms
        // shows that rendering changed it.
        s.item->singleMark = false;  // as for an item of several marks
        if (c.space) objectCast<IDOMFixedPage>(s.node)->setPageGroup(pageGroupIn(c.space));
        CRendererError e = rendererError([&] { s.render(); });
        // Code 0 stands for no error, so the same comparison covers the rows that must succeed.
        EXPECT_EQ(e.code, c.code) << e.text;
        if (c.code != 0) {
            EXPECT_TRUE(s.raster->contents.empty());
            continue;
        }
        if (c.clippedAway) {
            EXPECT_TRUE(s.raster->contents.empty());
            continue;
        }
        ASSERT_EQ(s.raster->pageGroups.size(), 1u);
        if (c.space) {
            ASSERT_TRUE(s.raster->pageGroups[0]);
            // The same space object has to arrive at the rasteriser, not an equal one.
            EXPECT_EQ(s.raster->pageGroups[0]->getColorSpace().get(), c.space.get());
        } else {
            EXPECT_FALSE(s.raster->pageGroups[0]);
        }
        if (!c.cacheForms) {
            // Not cacheable: no key is kept and the item is a single mark.
            EXPECT_TRUE(s.item->fragmentHashes.empty());
            EXPECT_TRUE(s.item->singleMark);
            continue;
        }
        EXPECT_FALSE(s.item->singleMark);
        ASSERT_EQ(s.item->fragmentHashes.size(), 1u);
        // Three of the rows get this far, in the order of the table, so keys holds no page group,
        // CMYK and sRGB in that order.
        keys.push_back(s.item->fragmentHashes.begin()->second);
    }
    // None, CMYK and sRGB: three keys.
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(keys[0], keys[2]);
    EXPECT_NE(keys[1], keys[2]);
}

}  // namespace
}  // namespace TulnOrvo::test
