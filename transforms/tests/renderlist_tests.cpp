// The render list: marks gathered on the tile grid into items of overlapping
// marks, checked against items worked out by brute force over the marks'
// rectangles; forced flushes, itemPerNode, the merge and the walk that feeds
// the grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <vector>

#include "domtesthelpers.h"
#include "renderertest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

constexpr int32_t kTile = 100;

struct CMark {
    CDeviceRect rect;
    bool backdrop = false;
};

// The tiles a clipped rectangle is filed under (its exclusive edges included).
std::set<std::pair<int, int>> tilesOf(const CDeviceRect& c, const CDeviceRect& grid) {
    std::set<std::pair<int, int>> tiles;
    for (int64_t y = c.y; y <= c.bottom(); ++y)
        for (int64_t x = c.x; x <= c.right(); ++x)
            tiles.insert({int((y - grid.y) / kTile), int((x - grid.x) / kTile)});
    return tiles;
}

// Items by brute force: marks inside the grid start alone; two groups join
// when they share a tile or their bounding boxes touch, until nothing joins.
std::vector<std::set<int>> bruteForceItems(const std::vector<CMark>& marks, const CDeviceRect& grid) {
    struct CGroup {
        std::set<int> marks;
        std::set<std::pair<int, int>> tiles;
        CDeviceRect bounds;
    };
    std::vector<CGroup> groups;
    for (int i = 0; i < int(marks.size()); ++i) {
        CDeviceRect c = marks[size_t(i)].rect.intersection(grid);
        if (marks[size_t(i)].rect.isEmpty() || c.isEmpty()) continue;
        groups.push_back({{i}, tilesOf(c, grid), c});
    }
    for (bool joined = true; joined;) {
        joined = false;
        for (size_t a = 0; a < groups.size() && !joined; ++a)
            for (size_t b = a + 1; b < groups.size() && !joined; ++b) {
                bool shareTile = std::any_of(groups[b].tiles.begin(), groups[b].tiles.end(),
                                             [&](const auto& t) { return groups[a].tiles.count(t) != 0; });
                if (!shareTile && !groups[a].bounds.intersects(groups[b].bounds)) continue;
                groups[a].marks.insert(groups[b].marks.begin(), groups[b].marks.end());
                groups[a].tiles.insert(groups[b].tiles.begin(), groups[b].tiles.end());
                groups[a].bounds = groups[a].bounds.united(groups[b].bounds);
                groups.erase(groups.begin() + std::ptrdiff_t(b));
                joined = true;
            }
    }
    std::vector<std::set<int>> items;
    for (const CGroup& g : groups) items.push_back(g.marks);
    std::sort(items.begin(), items.end());
    return items;
}

struct CBuilt {
    CRenderList list;
    std::vector<shared_ptr<IDOMNode>> nodes;
    int indexOf(const IDOMNode* n) const {
        for (size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].get() == n) return int(i);
        return -1;
    }
    std::set<int> marksOf(const CRenderListItem& item) const {
        std::set<int> s;
        for (const auto& m : item.nodes) s.insert(indexOf(m.first));
        return s;
    }
};

// Adds the marks in order (sequence = index + 1) and flushes the whole grid.
CBuilt build(const CDeviceRect& gridRect, const std::vector<CMark>& marks, bool asItems = false) {
    CBuilt b;
    CRenderTileGrid grid(gridRect, kTile, b.list);
    for (size_t i = 0; i < marks.size(); ++i) {
        b.nodes.push_back(group());
        if (asItems)
            grid.addNodeAsItem(b.nodes.back(), marks[i].rect, marks[i].backdrop, uint32_t(i + 1));
        else
            grid.addNode(b.nodes.back(), marks[i].rect, marks[i].backdrop, uint32_t(i + 1));
    }
    grid.flushTiles(0, 0, grid.getColumns() - 1, grid.getRows() - 1);
    for (int r = 0; r < grid.getRows(); ++r)
        for (int c = 0; c < grid.getColumns(); ++c) EXPECT_FALSE(grid.tileAt(c, r).isPending());
    return b;
}

void expectMatchesBruteForce(const CDeviceRect& gridRect, const std::vector<CMark>& marks) {
    CBuilt b = build(gridRect, marks);
    std::vector<std::set<int>> got;
    for (uint32_t i = 0; i < b.list.size(); ++i) {
        const CRenderListItem& item = *b.list[i];
        std::set<int> m = b.marksOf(item);
        if (item.bounds.isEmpty()) {
            // A mark outside the grid is an item of its own.
            ASSERT_EQ(m.size(), 1u);
            EXPECT_TRUE(marks[size_t(*m.begin())].rect.intersection(gridRect).isEmpty() ||
                        marks[size_t(*m.begin())].rect.isEmpty());
            EXPECT_TRUE(item.singleMark);
            continue;
        }
        got.push_back(m);
        CDeviceRect bounds;
        bool backdrop = false;
        int top = -1;
        for (int k : m) {
            bounds = bounds.united(marks[size_t(k)].rect.intersection(gridRect));
            backdrop |= marks[size_t(k)].backdrop;
            top = std::max(top, k);
        }
        EXPECT_EQ(item.bounds, bounds);
        EXPECT_EQ(item.needsBackdrop, backdrop);
        EXPECT_EQ(item.maxSequence, uint32_t(top + 1));
        EXPECT_EQ(b.indexOf(item.topNode.get()), top);
        EXPECT_FALSE(item.singleMark);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, bruteForceItems(marks, gridRect));
}

TEST(RenderList, TileGridCasesAgainstBruteForce) {
    const CDeviceRect g(0, 0, 400, 300);
    struct Case {
        const char* what;
        std::vector<CMark> marks;
    };
    const Case cases[] = {
        {"edge-touching rectangles", {{{10, 10, 20, 20}}, {{30, 10, 20, 20}}, {{250, 200, 10, 10}}}},
        {"corner-touching rectangles", {{{10, 10, 20, 20}}, {{30, 30, 20, 20}}}},
        {"apart in one tile", {{{10, 10, 5, 5}}, {{80, 80, 5, 5}}}},
        {"apart in different tiles", {{{10, 10, 5, 5}}, {{150, 150, 5, 5}}}},
        // Ends exactly on the tile edge at 100: filed under the next tile, with the mark there.
        {"ending on a tile edge", {{{50, 10, 50, 10}}, {{150, 50, 10, 10}}}},
        {"ending one before the edge", {{{50, 10, 49, 10}}, {{150, 50, 10, 10}}}},
        {"chain A-B-C", {{{10, 10, 20, 5}}, {{30, 10, 150, 5}}, {{180, 12, 150, 5}}, {{360, 250, 5, 5}}}},
        {"outside the grid", {{{-50, -50, 10, 10}}, {{500, 10, 10, 10}}, {{10, 10, 10, 10}}, {{0, 0, -1, -1}}}},
        {"partly outside", {{{-50, 10, 80, 10}}, {{20, 10, 10, 10}}}},
        {"backdrop flags", {{{10, 10, 10, 10}, true}, {{15, 15, 10, 10}}, {{210, 210, 10, 10}}}},
        {"many in a row", {{{5, 150, 10, 10}}, {{105, 150, 10, 10}}, {{205, 150, 10, 10}}, {{305, 150, 10, 10}},
                           {{5, 250, 10, 10}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectMatchesBruteForce(g, c.marks);
    }
}

// A scatter of marks in a fixed pseudo-random layout: the same partition as brute force.
TEST(RenderList, ScatteredMarksAgainstBruteForce) {
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return int32_t((seed >> 8) % n);
    };
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::vector<CMark> marks;
        for (int i = 0; i < 12; ++i)
            marks.push_back({{next(900) - 50, next(700) - 50, next(40) + 1, next(40) + 1}, next(4) == 0});
        expectMatchesBruteForce(CDeviceRect(0, 0, 800, 600), marks);
    }
}

// Marks and forced flushes in a pseudo-random order against brute force over
// the marks alone: a flush closes every pending cluster with a mark in a tile
// under its rectangle, and later marks start clusters of their own.
TEST(RenderList, FlushesBetweenMarksAgainstBruteForce) {
    const CDeviceRect gridRect(0, 0, 800, 600);
    uint32_t seed = 777;
    auto next = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return int32_t((seed >> 8) % n);
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        CRenderList list;
        CRenderTileGrid grid(gridRect, kTile, list);
        std::vector<shared_ptr<IDOMNode>> nodes;
        std::vector<CMark> marks;
        std::vector<int> pending;               // indices into marks
        std::vector<std::set<int>> expected;    // clusters closed, in any order
        auto closeUnder = [&](const CDeviceRect& flush) {
            std::vector<CMark> sub;
            for (int i : pending) sub.push_back(marks[size_t(i)]);
            const std::set<std::pair<int, int>> under = tilesOf(flush.intersection(gridRect), gridRect);
            std::set<int> closed;
            for (const std::set<int>& cluster : bruteForceItems(sub, gridRect)) {
                bool hit = false;
                for (int k : cluster)
                    for (const auto& t : tilesOf(sub[size_t(k)].rect.intersection(gridRect), gridRect))
                        hit |= under.count(t) != 0;
                if (!hit) continue;
                std::set<int> global;
                for (int k : cluster) global.insert(pending[size_t(k)]);
                expected.push_back(global);
                closed.insert(global.begin(), global.end());
            }
            pending.erase(std::remove_if(pending.begin(), pending.end(), [&](int i) { return closed.count(i) != 0; }),
                          pending.end());
        };
        for (int step = 0; step < 16; ++step) {
            const CDeviceRect r(next(900) - 50, next(700) - 50, next(120) + 1, next(120) + 1);
            if (next(4) == 0) {
                grid.flushRect(r);
                if (!r.intersection(gridRect).isEmpty()) closeUnder(r);
                continue;
            }
            nodes.push_back(group());
            marks.push_back({r});
            grid.addNode(nodes.back(), r, false, uint32_t(nodes.size()));
            if (r.intersection(gridRect).isEmpty())
                expected.push_back({int(marks.size()) - 1});  // an item of its own at once
            else
                pending.push_back(int(marks.size()) - 1);
        }
        grid.flushTiles(0, 0, grid.getColumns() - 1, grid.getRows() - 1);
        closeUnder(gridRect);
        EXPECT_TRUE(pending.empty());
        std::vector<std::set<int>> got;
        for (uint32_t i = 0; i < list.size(); ++i) {
            std::set<int> m;
            for (const auto& mark : list[i]->nodes)
                for (size_t k = 0; k < nodes.size(); ++k)
                    if (nodes[k].get() == mark.first) m.insert(int(k));
            got.push_back(m);
        }
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
    }
}

TEST(RenderList, ItemsFollowTheirFirstTileRowByRow) {
    CBuilt b = build(CDeviceRect(0, 0, 400, 300), {{{250, 10, 10, 10}}, {{10, 150, 10, 10}}, {{10, 10, 10, 10}}});
    ASSERT_EQ(b.list.size(), 3u);
    EXPECT_EQ(b.marksOf(*b.list[0]), std::set<int>{2});
    EXPECT_EQ(b.marksOf(*b.list[1]), std::set<int>{0});
    EXPECT_EQ(b.marksOf(*b.list[2]), std::set<int>{1});
}

TEST(RenderList, MinSequenceIsTheSmallestLastSequenceOfTheTiles) {
    // Marks 1 and 2 share one tile (its last sequence is 2), mark 3 links through a tile of its own.
    CBuilt b = build(CDeviceRect(0, 0, 400, 300), {{{10, 10, 10, 10}}, {{20, 10, 10, 10}}, {{30, 10, 100, 10}}});
    ASSERT_EQ(b.list.size(), 1u);
    EXPECT_EQ(b.list[0]->maxSequence, 3u);
    EXPECT_EQ(b.list[0]->minSequence, 3u);  // every tile's last mark is 3
    CBuilt c = build(CDeviceRect(0, 0, 400, 300), {{{10, 10, 10, 10}}, {{90, 10, 30, 10}}, {{20, 10, 10, 10}}});
    ASSERT_EQ(c.list.size(), 1u);
    EXPECT_EQ(c.list[0]->minSequence, 2u);  // the second tile ends with mark 2
    EXPECT_EQ(c.list[0]->maxSequence, 3u);
}

TEST(RenderList, AForcedFlushClosesItems) {
    CRenderList list;
    CRenderTileGrid grid(CDeviceRect(0, 0, 400, 300), kTile, list);
    shared_ptr<IDOMNode> a = group(), b = group(), c = group();
    grid.addNode(a, CDeviceRect(10, 10, 20, 20), false, 1);
    EXPECT_TRUE(grid.overlaps(CDeviceRect(25, 25, 5, 5)));
    EXPECT_FALSE(grid.overlaps(CDeviceRect(200, 200, 5, 5)));
    grid.flushRect(CDeviceRect(0, 0, 50, 50));
    ASSERT_EQ(list.size(), 1u);
    // b overlaps a but comes after the flush: a new item; overlaps still sees the made item.
    EXPECT_TRUE(grid.overlaps(CDeviceRect(25, 25, 5, 5)));
    grid.addNode(b, CDeviceRect(20, 20, 20, 20), false, 2);
    grid.addNode(c, CDeviceRect(35, 35, 20, 20), false, 3);
    grid.flushTiles(0, 0, grid.getColumns() - 1, grid.getRows() - 1);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0]->holds(a.get()));
    EXPECT_FALSE(list[0]->holds(b.get()));
    EXPECT_TRUE(list[1]->holds(b.get()) && list[1]->holds(c.get()));
    // A flush over an empty area, or outside the grid, makes nothing.
    grid.flushRect(CDeviceRect(-100, -100, 10, 10));
    grid.flushRect(CDeviceRect(0, 0, -1, -1));
    EXPECT_EQ(list.size(), 2u);
    // Only the merge joins what the flush separated.
    mergeOverlappingItems(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->nodes.size(), 3u);
    EXPECT_EQ(list[0]->topNode.get(), c.get());
    EXPECT_EQ(list[0]->bounds, CDeviceRect(10, 10, 45, 45));
}

TEST(RenderList, ItemPerNodeMakesOneItemPerMark) {
    CBuilt b = build(CDeviceRect(0, 0, 400, 300),
                     {{{10, 10, 20, 20}}, {{15, 15, 20, 20}}, {{-30, -30, 10, 10}}, {{390, 290, 50, 50}}}, true);
    ASSERT_EQ(b.list.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(b.marksOf(*b.list[i]), std::set<int>{int(i)});
        EXPECT_TRUE(b.list[i]->singleMark);
        EXPECT_EQ(b.list[i]->maxSequence, i + 1);
        EXPECT_EQ(b.list[i]->minSequence, i + 1);
    }
    EXPECT_TRUE(b.list[2]->bounds.isEmpty());
    EXPECT_EQ(b.list[3]->bounds, CDeviceRect(390, 290, 10, 10));  // clipped to the grid
}

TEST(RenderList, MergeJoinsOverlappingItemsAndPutsEmptyOnesLast) {
    CRenderList list;
    auto item = [&](const CDeviceRect& r, uint32_t seq, bool backdrop = false) {
        shared_ptr<CRenderListItem> i = CRenderListItem::create();
        i->initFromNode(group(), r, backdrop, seq);
        list.push_back(i);
        return i;
    };
    auto e1 = item(CDeviceRect(0, 0, -1, -1), 1);
    auto a = item(CDeviceRect(0, 0, 10, 10), 2);
    auto far = item(CDeviceRect(100, 100, 10, 10), 3);
    auto c = item(CDeviceRect(20, 0, 10, 10), 4, true);
    auto b = item(CDeviceRect(10, 0, 10, 10), 5);  // joins a and c through the grown bounds
    auto e2 = item(CDeviceRect(5, 5, -1, -1), 6);
    mergeOverlappingItems(list);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].get(), a.get());
    EXPECT_EQ(list[0]->nodes.size(), 3u);
    EXPECT_EQ(list[0]->bounds, CDeviceRect(0, 0, 30, 10));
    EXPECT_EQ(list[0]->maxSequence, 5u);
    EXPECT_EQ(list[0]->topNode.get(), b->topNode.get());
    EXPECT_EQ(list[0]->minSequence, 2u);
    EXPECT_TRUE(list[0]->needsBackdrop);
    EXPECT_EQ(list[1].get(), far.get());
    EXPECT_EQ(list[2].get(), e1.get());
    EXPECT_EQ(list[3].get(), e2.get());
}

TEST(RenderList, TheGridRefusesEmptyAndHugeRectangles) {
    CRenderList list;
    CRendererError e = rendererError([&] { CRenderTileGrid(CDeviceRect(0, 0, -1, 5), kTile, list); });
    EXPECT_EQ(e.code, 16);
    EXPECT_EQ(e.place, "transforms\\rendererpriv");
    EXPECT_EQ(e.line, 1828);
    // 2^31 pixels square in tiles of one pixel: refused before anything is allocated.
    e = rendererError([&] { CRenderTileGrid(CDeviceRect(0, 0, INT32_MAX, INT32_MAX), 1, list); });
    EXPECT_EQ(e.code, 99);
    // A tile that does not touch an item that holds marks.
    shared_ptr<CRenderListItem> item = CRenderListItem::create();
    item->initFromNode(group(), CDeviceRect(0, 0, 10, 10), false, 1);
    CRenderTile tile;
    tile.nodes.push_back(group());
    tile.bounds = CDeviceRect(50, 50, 5, 5);
    e = rendererError([&] { addTileToItem(*item, tile); });
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.line, 2009);
}

// --- Through the walk ---------------------------------------------------------------

// Renders every path whose fill is the marker colour (pure red).
bool renderRed(void*, const shared_ptr<IDOMNode>& node) {
    auto p = objectCast<IDOMPathNode>(shared_ptr<IDOMNode>(node));
    if (!p || !p->getFill()) return false;
    auto s = objectCast<IDOMSolidColorBrush>(p->getFill());
    return s && s->getColor()->getComponent(0) == 1.0f && s->getColor()->getComponent(1) == 0.0f;
}

struct CWalked {
    CRenderList list;
    bool hadTransparency = false;
};

CWalked walk(CRendererTransform& t, const shared_ptr<IDOMNode>& node) {
    CWalked w;
    CRendererParameters p = t.copyParameters();
    CTransformState state;
    CRenderExtraInfo info;
    state.userValue = uint64_t(reinterpret_cast<uintptr_t>(&info));
    const double s = p.resolution / 96.0;
    for (int i = 0; i < 6; ++i) state.transform[i] *= s;
    // The page's own area (its content's bounds would move the grid's origin).
    RectTmpl<double> r = node->getBounds(true, true);
    if (auto pg = objectCast<IDOMFixedPage>(shared_ptr<IDOMNode>(node))) r = RectTmpl<double>(0, 0, pg->getWidth(), pg->getHeight());
    state.clipRect = RectTmpl<double>(r.x * s, r.y * s, r.width * s, r.height * s);
    state.hasClip = true;
    t.buildRenderList(p, node, w.list, state, w.hadTransparency);
    return w;
}

TEST(RenderList, TheWalkFlushesUnderMarksThatStayVector) {
    shared_ptr<CRendererTransform> t = renderer();
    t->setResolution(96);
    t->setRenderCallback(renderRed, nullptr);
    // Red A, a blue mark over it, red B over both: B cannot join A's item.
    auto a = path(solid({1, 0, 0}), {10, 10, 20, 20});
    auto blue = path(solid({0, 0, 1}), {15, 15, 20, 20});
    auto b = path(solid({1, 0, 0}), {20, 20, 20, 20});
    auto p = page({a, blue, b}, 200, 200);
    CWalked w = walk(*t, p);
    ASSERT_EQ(w.list.size(), 2u);
    EXPECT_TRUE(w.list[0]->holds(a.get()));
    EXPECT_TRUE(w.list[1]->holds(b.get()));
    // The walk marks what it adds and the containers above.
    EXPECT_TRUE(getNodeBit(*a, kRenderedBit));
    EXPECT_FALSE(getNodeBit(*blue, kRenderedBit));
    EXPECT_TRUE(getNodeBit(*p, kContainsRenderedBit));

    // keepAreasOpen: the blue mark leaves the area open and A and B meet.
    shared_ptr<CRendererTransform> open = renderer();
    open->setResolution(96);
    open->setRenderCallback(renderRed, nullptr);
    open->setKeepAreasOpen(true);
    auto p2 = page({path(solid({1, 0, 0}), {10, 10, 20, 20}), path(solid({0, 0, 1}), {15, 15, 20, 20}),
                    path(solid({1, 0, 0}), {20, 20, 20, 20})},
                   200, 200);
    EXPECT_EQ(walk(*open, p2).list.size(), 1u);

    // "ForceRendererFlush" closes the mark's own area at once.
    auto c = path(solid({1, 0, 0}), {10, 10, 20, 20});
    c->setProperty("ForceRendererFlush", PValue(true));
    auto d = path(solid({1, 0, 0}), {20, 20, 20, 20});
    open->setKeepAreasOpen(true);
    EXPECT_EQ(walk(*open, page({c, d}, 200, 200)).list.size(), 2u);
}

TEST(RenderList, TheMergeFactorJoinsOverlappingItems) {
    auto make = [] {
        auto a = path(solid({1, 0, 0}), {10, 10, 50, 50});
        auto blue = path(solid({0, 0, 1}), {100, 100, 5, 5});
        auto b = path(solid({1, 0, 0}), {20, 20, 50, 50});
        return page({a, group({blue}), b}, 200, 200);
    };
    for (float factor : {0.0f, -1.0f, 1.0f, 0.05f}) {
        SCOPED_TRACE(factor);
        shared_ptr<CRendererTransform> t = renderer();
        t->setResolution(96);
        t->setRenderCallback(renderRed, nullptr);
        t->setItemMergeFactor(factor);
        auto p = make();
        // The blue mark lies apart: both red marks share the first tile, so one item anyway.
        EXPECT_EQ(walk(*t, p).list.size(), 1u);
    }
    // Two red marks separated by a vector mark between them: 2 items (areas 2500 + 2500 in a
    // 200 x 200 rectangle). A factor of 0.1 (threshold 4000) merges them, 0.2 (8000) does not.
    // A factor whose threshold no sum reaches (huge, infinite) never merges.
    for (auto [factor, items] : {std::pair<float, uint32_t>{0.1f, 1u}, {0.2f, 2u}, {0.0f, 2u}, {1e30f, 2u},
                                 {std::numeric_limits<float>::infinity(), 2u}, {std::nanf(""), 2u}}) {
        SCOPED_TRACE(factor);
        shared_ptr<CRendererTransform> t = renderer();
        t->setResolution(96);
        t->setRenderCallback(renderRed, nullptr);
        t->setItemMergeFactor(factor);
        auto p = page({path(solid({1, 0, 0}), {10, 10, 50, 50}), path(solid({0, 0, 1}), {0, 0, 200, 200}),
                       path(solid({1, 0, 0}), {20, 20, 50, 50})},
                      200, 200);
        EXPECT_EQ(walk(*t, p).list.size(), items);
    }
}

TEST(RenderList, RenderRectanglesBeyond32BitsAreRefused) {
    shared_ptr<CRendererTransform> t = renderer();
    t->setRenderCallback([](void*, const shared_ptr<IDOMNode>&) { return true; }, nullptr);
    CRendererParameters p = t->copyParameters();
    auto node = page({path(solid({1, 0, 0}))});
    for (RectTmpl<double> clip : {RectTmpl<double>(0, 0, 3e9, 10), RectTmpl<double>(-3e9, 0, 10, 10),
                                  RectTmpl<double>(0, 0, 10, std::nan("")),
                                  RectTmpl<double>(-2e9, 0, 2e9 + 2e9, 10)}) {
        CTransformState state;
        CRenderExtraInfo info;
        state.userValue = uint64_t(reinterpret_cast<uintptr_t>(&info));
        state.clipRect = clip;
        state.hasClip = true;
        CRenderList list;
        bool had = false;
        CRendererError e = rendererError([&] { t->buildRenderList(p, node, list, state, had); });
        EXPECT_EQ(e.code, 99);
        EXPECT_NE(e.text.find("32-bit"), std::string::npos) << e.text;
        EXPECT_TRUE(list.empty());
    }
    // A node whose device rectangle leaves 32 bits is refused too.
    auto huge = path(solid({1, 0, 0}), {0, 0, 1e10, 10});
    CTransformState state;
    CRendererError e = rendererError([&] { t->getDeviceBounds(p, huge, state); });
    EXPECT_EQ(e.code, 99);
    EXPECT_NE(e.text.find("Device rectangle"), std::string::npos) << e.text;
    // A clip with a negative width gives an empty list and no walk.
    CRenderList list;
    bool had = false;
    state.clipRect = RectTmpl<double>(0, 0, -1, 10);
    t->buildRenderList(p, node, list, state, had);
    EXPECT_TRUE(list.empty());

    // Through the call: a page covered by a mark too wide for 32 bits, a mark
    // scaled past them, or one that far off the page, fails the call with 99
    // before any instance of the render pool is borrowed. Rendered whole, the
    // page's own clipped bounds are what counts.
    KPL::TulnPool* pool = KPL::getTulnPool();
    ASSERT_TRUE(pool);
    struct Case {
        const char* what;
        std::function<shared_ptr<IDOMFixedPage>()> make;
        int code;
    };
    const Case calls[] = {
        {"a page too wide", [] { return page({path(solid({1, 0, 0}), {0, 0, 2e9, 10})}, 2e9, 100); }, 99},
        {"a mark scaled past 32 bits",
         [] { return page({group({path(solid({1, 0, 0}), {0, 0, 10, 10})}, CTransformMatrix<double>(1e9, 0, 0, 1e9, 0, 0))}); },
         99},
        {"a mark far off the page",
         [] { return page({path(solid({1, 0, 0}), {10, 10, 20, 20}), path(solid({1, 0, 0}), {-1e12, 0, 10, 10})}); }, 99},
    };
    for (const Case& c : calls) {
        SCOPED_TRACE(c.what);
        shared_ptr<CRendererTransform> r = renderer();
        r->setRenderCallback(renderRed, nullptr);  // the marks, not the page or group around them
        shared_ptr<IDOMNode> out;
        bool changed = false;
        CRendererError call = rendererError([&] { r->transform(out, c.make(), &changed, true, CTransformState()); });
        EXPECT_EQ(call.code, c.code) << call.text;
        if (c.code == 99) {
            EXPECT_NE(call.text.find("32-bit"), std::string::npos) << call.text;
            EXPECT_FALSE(changed);
        }
        EXPECT_EQ(pool->getIdleCount(), pool->getSlotCount());
    }
    shared_ptr<CRendererTransform> whole = renderer();
    whole->setResolution(96);
    whole->setRenderCallback([](void*, const shared_ptr<IDOMNode>&) { return true; }, nullptr);
    shared_ptr<IDOMNode> out;
    bool changed = false;
    CRendererError call = rendererError([&] { whole->transform(out, calls[2].make(), &changed, true, CTransformState()); });
    EXPECT_EQ(call.code, 0) << call.text;
    EXPECT_TRUE(changed);
    EXPECT_EQ(pool->getIdleCount(), pool->getSlotCount());
}

TEST(RenderList, ThresholdArraysAlignTheRenderRectangle) {
    shared_ptr<CRendererTransform> t = renderer();
    CRendererParameters p = t->copyParameters();
    EXPECT_EQ(t->alignRenderRect(p, CDeviceRect(-5, 7, 10, 10)), CDeviceRect(-5, 7, 10, 10));
    p.halftone = p.useThresholdArray = true;
    p.thresholdWidth = 16;
    p.thresholdHeight = 8;
    EXPECT_EQ(t->alignRenderRect(p, CDeviceRect(-5, 7, 10, 10)), CDeviceRect(-16, 0, 32, 24));
    EXPECT_EQ(t->alignRenderRect(p, CDeviceRect(16, 8, 16, 8)), CDeviceRect(16, 8, 16, 8));
    p.thresholdHeight = 0;
    CRendererError e = rendererError([&] { t->alignRenderRect(p, CDeviceRect(0, 0, 1, 1)); });
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.line, 5384);
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

TEST(RenderList, AnnotationsCloseTheAreasAroundThem) {
    shared_ptr<CRendererTransform> t = renderer();
    t->setResolution(96);
    t->setRenderCallback(renderRed, nullptr);
    t->setKeepAreasOpen(true);
    auto before = path(solid({1, 0, 0}), {10, 10, 20, 20});
    auto inside = path(solid({1, 0, 0}), {15, 15, 20, 20});
    auto annotation = group({inside});
    annotation->setProperty("Annotation", PValue(true));
    auto after = path(solid({1, 0, 0}), {20, 20, 20, 20});
    CWalked w = walk(*t, page({before, annotation, after}, 200, 200));
    ASSERT_EQ(w.list.size(), 3u);
    EXPECT_TRUE(w.list[0]->holds(before.get()));
    EXPECT_TRUE(w.list[1]->holds(inside.get()));
    EXPECT_TRUE(w.list[2]->holds(after.get()));
}

TEST(RenderList, MergedSpotsShareOneColorantList) {
    shared_ptr<CRendererTransform> t = renderer();
    t->setResolution(96);
    t->setRenderCallback(renderRed, nullptr);
    CKPLVector<KPLSysString> gold;
    gold.push_back(KPLSysString("Gold"));
    t->setMergedSpots(gold);
    auto p = page({path(solid({1, 0, 0}), {10, 10, 10, 10}), path(solid({0, 0, 1}), {0, 0, 200, 200}),
                   path(solid({1, 0, 0}), {50, 50, 10, 10})},
                  200, 200);
    CWalked w = walk(*t, p);
    ASSERT_EQ(w.list.size(), 2u);
    ASSERT_TRUE(w.list[0]->colorants);
    EXPECT_EQ(w.list[0]->colorants.get(), w.list[1]->colorants.get());
    // Without spot merging the items carry none.
    shared_ptr<CRendererTransform> plain = renderer();
    plain->setResolution(96);
    plain->setRenderCallback(renderRed, nullptr);
    EXPECT_FALSE(walk(*plain, page({path(solid({1, 0, 0}), {10, 10, 10, 10})}, 200, 200)).list[0]->colorants);
}

// The inks are gathered whenever spots are merged, also for a node in which
// nothing is rendered: a failing search fails the call.
TEST(RenderList, MergedSpotsGatherTheInksEvenWithNothingToRender) {
    // Says it is an image brush without being one: the ink search refuses it.
    class CMislabelledBrush : public KPL::test::CTestVisualBrush {
    public:
        CMislabelledBrush() : CTestVisualBrush(nullptr) {}
        int32_t getBrushType() const override { return eDOMImageBrush; }
    };
    for (bool merge : {false, true}) {
        SCOPED_TRACE(merge);
        shared_ptr<CRendererTransform> t = renderer();
        t->setResolution(96);
        t->setMergeAllSpots(merge);
        auto p = page({path(solid({0, 0, 1}), {10, 10, 10, 10}),
                       path(makeObject<CMislabelledBrush>(), {50, 50, 10, 10})},
                      200, 200);
        CRendererError e = rendererError([&] { EXPECT_TRUE(walk(*t, p).list.empty()); });
        EXPECT_EQ(e.code, merge ? 2 : 0);
        if (merge) EXPECT_EQ(e.line, 6718);
    }
}

// A stop asked for before the list is built ends the build with 15 and no item.
TEST(RenderList, AStopBeforeTheBuildEndsIt) {
    shared_ptr<CRendererTransform> t = renderer(makeObject<CTestAbort>(1));
    t->setResolution(96);
    t->setRenderCallback(renderRed, nullptr);
    CWalked w;
    CRendererError e = rendererError([&] { w = walk(*t, page({path(solid({1, 0, 0}), {10, 10, 10, 10})}, 200, 200)); });
    EXPECT_EQ(e.code, 15);
    EXPECT_EQ(e.place, "transforms\\renderertransform");
    EXPECT_EQ(e.line, 1396);
    EXPECT_TRUE(w.list.empty());
}

}  // namespace
}  // namespace TulnOrvo::test
