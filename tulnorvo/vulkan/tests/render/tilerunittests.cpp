// The tiler: the grid, the group-depth scan and the choice of tiles.
#include "domtesthelpers.h"
#include "rendertestsupport.h"
#include "vkrcaches.h"
#include "vkrcolour.h"
#include "vkrtiling.h"
#include "vulkantestsupport.h"

using namespace TulnOrvo;
using namespace VornRenderTest;

namespace {

constexpr uint64_t kAmple = uint64_t(1) << 40;

struct CTiling {
    CVkRTiler tiler;
    CFrameBufferRenderSpec spec;
    KPL::shared_ptr<CVkRColourIntercepts> intercepts;
    CTiling() {
        spec.processColorSpace = rgb();
        intercepts = CVkRColourIntercepts::create(factory(), false, spec.processColorSpace);
    }
    const KPL::CKPLVector<CVkRRenderTile>& run(const KPL::shared_ptr<KPL::IDOMNode>& content, uint32_t w, uint32_t h,
                                               uint8_t factor, uint64_t budget = kAmple, uint8_t depth = 8) {
        tiler.createTiles(budget, 16384, content, KPL::RectTmpl<double>(0, 0, w, h), w, h, depth, factor, spec,
                          intercepts.get());
        return tiler.getTiles();
    }
};

// A transparency group of `depth` levels around a path, over the rectangle.
KPL::shared_ptr<KPL::IDOMNode> nestedGroups(int depth, double x, double y, double w, double h) {
    KPL::shared_ptr<KPL::IDOMNode> inner = filled(rectGeometry(x, y, w, h), solid(rgb(), {1, 0, 0}));
    for (int i = 0; i < depth; ++i) {
        KPL::shared_ptr<KPL::IDOMNode> g = group(0.5f, 1, false, false);
        g->appendChild(inner);
        inner = g;
    }
    return inner;
}

uint32_t deepest(CVkRTiler& t) {
    uint32_t d = 0;
    for (uint32_t v : t.getCellDepths()) d = std::max(d, v);
    return d;
}

}  // namespace

TEST(VornTiler, APageThatFitsIsOneTile) {
    CTiling t;
    auto p = page(2480, 3508);
    p->appendChild(filled(rectGeometry(10, 10, 100, 100), solid(rgb(), {0, 0, 0})));
    const auto& tiles = t.run(p, 2480, 3508, 1);
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(tiles[0].width, 2480u);
    EXPECT_EQ(tiles[0].usedHeight, 3508u);
    EXPECT_EQ(tiles[0].area, KPL::RectTmpl<double>(0, 0, 2480, 3508));
}

TEST(VornTiler, FactorTwoSplitsIntoBlocksOfTheLargestDimension) {
    CTiling t;
    const auto& tiles = t.run(page(2480, 3508), 2480, 3508, 2);
    ASSERT_EQ(tiles.size(), 4u);
    const uint32_t used[4][2] = {{2048, 2048}, {432, 2048}, {2048, 1460}, {432, 1460}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(tiles[i].width, 2048u);
        EXPECT_EQ(tiles[i].usedWidth, used[i][0]) << i;
        EXPECT_EQ(tiles[i].usedHeight, used[i][1]) << i;
    }
    EXPECT_EQ(tiles[1].x, 2048u);
    EXPECT_EQ(tiles[2].y, 2048u);
    // The area is the whole square in content units, also past the output's edge.
    EXPECT_EQ(tiles[3].area, KPL::RectTmpl<double>(2048, 2048, 2048, 2048));
}

TEST(VornTiler, FactorThreeUsesCellsOf510) {
    CTiling t;
    t.run(page(2000, 2000), 2000, 2000, 3);
    EXPECT_EQ(t.tiler.getCellSize(), 510u);
    EXPECT_EQ(t.tiler.getCellsAcross(), 12u);  // 6000 / 510, rounded up
    const auto& tiles = t.tiler.getTiles();
    ASSERT_FALSE(tiles.empty());
    EXPECT_EQ(tiles[0].width, 4080u / 3);  // 8 cells
}

TEST(VornTiler, TheMaximumImageDimension) {
    {
        VornTest::CScopedEnv env("ORVO_VORN_MAX_IMAGE_DIMENSION", "300");
        CTiling t;
        EXPECT_EQ(caught([&] { t.run(page(100, 100), 100, 100, 1); }).text,
                  "Maximum Vulkan image dimension is too small to use");
    }
    VornTest::CScopedEnv env("ORVO_VORN_MAX_IMAGE_DIMENSION", "1024");
    CTiling t;
    const auto& tiles = t.run(page(2000, 1500), 2000, 1500, 1);
    EXPECT_EQ(tiles.size(), 4u);
    for (const CVkRRenderTile& tile : tiles) EXPECT_LE(tile.width, 1024u);
}

TEST(VornTiler, ABudgetBelowOneCellIsRefused) {
    CTiling t;
    EXPECT_EQ(caught([&] { t.run(page(2000, 2000), 2000, 2000, 1, 17ull * 512 * 512 - 1); }).text,
              "Unable to create a tile small enough to render for group depth");
    CTiling fits;
    EXPECT_FALSE(fits.run(page(2000, 2000), 2000, 2000, 1, 17ull * 512 * 512).empty());
}

TEST(VornTiler, DeepGroupsRaiseOnlyTheirCells) {
    CTiling t;
    auto p = page(2048, 2048);
    p->appendChild(nestedGroups(3, 10, 10, 100, 100));
    p->appendChild(nestedGroups(1, 1500, 1500, 100, 100));
    t.run(p, 2048, 2048, 1);
    auto& cells = t.tiler.getCellDepths();
    EXPECT_EQ(cells[0], 3u);
    EXPECT_EQ(cells[1], 0u);
    EXPECT_EQ(cells[2 * 4 + 2], 1u);
    EXPECT_EQ(deepest(t.tiler), 3u);
    // Blocks of 1024 with a budget for depth 0 only: the blocks with groups
    // are split into tiles of 512, the two without stay whole.
    VornTest::CScopedEnv env("ORVO_VORN_MAX_IMAGE_DIMENSION", "1024");
    CTiling split;
    const auto& tiles = split.run(p, 2048, 2048, 1, 17ull * 1024 * 1024);
    uint32_t small = 0, large = 0;
    for (const CVkRRenderTile& tile : tiles) (tile.width == 512 ? small : large)++;
    EXPECT_EQ(small, 8u);
    EXPECT_EQ(large, 2u);
    EXPECT_EQ(tiles[0].width, 512u);
    EXPECT_EQ(tiles[4].width, 1024u);  // the corner block's four, then the next block
}

TEST(VornTiler, GroupsOutsideTheSourceRaiseNothing) {
    CTiling t;
    auto p = page(1000, 1000);
    p->appendChild(nestedGroups(2, 1200, 10, 50, 50));
    t.run(p, 1000, 1000, 1);
    EXPECT_EQ(deepest(t.tiler), 0u);
}

TEST(VornTiler, ASoftMaskCountsTheGroupsInsideIt) {
    CTiling t;
    auto p = page(1000, 1000);
    auto maskGroup = group(1.0f, 1, true, false);
    maskGroup->appendChild(nestedGroups(1, 0, 0, 50, 50));
    auto path = filled(rectGeometry(0, 0, 50, 50), solid(rgb(), {0, 0, 1}));
    path->setOpacityMask(KPL::makeObject<KPL::test::CTestSoftMaskBrush>(maskGroup));
    p->appendChild(path);
    t.run(p, 1000, 1000, 1);
    EXPECT_EQ(deepest(t.tiler), 1u);
}

TEST(VornTiler, AKnockoutPageGroupStartsAtOne) {
    for (bool knockout : {false, true}) {
        CTiling t;
        auto p = page(1000, 1000);
        p->setPageGroup(group(1.0f, 1, true, knockout));
        p->appendChild(nestedGroups(1, 0, 0, 50, 50));
        t.run(p, 1000, 1000, 1);
        EXPECT_EQ(deepest(t.tiler), knockout ? 2u : 1u);
        CTiling plain;
        auto empty = page(1000, 1000);
        empty->setPageGroup(group(1.0f, 1, true, knockout));
        empty->appendChild(filled(rectGeometry(0, 0, 10, 10), solid(rgb(), {0, 0, 0})));
        plain.run(empty, 1000, 1000, 1);
        EXPECT_EQ(deepest(plain.tiler), 0u);
    }
}

TEST(VornTiler, Preconditions) {
    CTiling t;
    auto p = page(100, 100);
    EXPECT_EQ(caught([&] { t.run(p, 100, 100, 1, 0); }).code, 16);
    EXPECT_EQ(caught([&] { t.run(p, 100, 100, 5); }).code, 16);
    EXPECT_EQ(caught([&] { t.run(p, 100, 100, 1, kAmple, 12); }).code, 16);
    EXPECT_EQ(caught([&] { t.run(p, 0, 100, 1); }).code, 16);
    EXPECT_EQ(caught([&] {
                  t.tiler.createTiles(kAmple, 511, p, KPL::RectTmpl<double>(0, 0, 1, 1), 1, 1, 8, 1, t.spec,
                                      t.intercepts.get());
              }).code,
              16);
}

TEST(VornTiler, CpuDeviceLimitsKeepAPageWithinItsShare) {
    struct CCase {
        uint64_t physical;
        uint32_t sets, threads;
        uint8_t depth, factor;
    };
    const uint64_t GiB = uint64_t(1) << 30;
    const CCase cases[] = {
        {24 * GiB, 3, 6, 8, 1}, {24 * GiB, 3, 6, 16, 1}, {24 * GiB, 3, 6, 8, 4}, {24 * GiB, 1, 1, 8, 1},
        {64 * GiB, 3, 6, 8, 1}, {4 * GiB, 2, 4, 8, 2},   {2 * GiB, 1, 1, 16, 3}, {0, 1, 2, 8, 1},
    };
    EXPECT_EQ(cpuPageImageBytes(0), 512u << 20);
    EXPECT_EQ(cpuPageImageBytes(64 * GiB), 512u << 20);
    EXPECT_EQ(cpuPageImageBytes(16 * GiB), 256u << 20);
    for (const CCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.physical / GiB) + " GiB, " + std::to_string(c.sets) + " sets, " +
                     std::to_string(c.threads) + " threads, depth " + std::to_string(c.depth) + ", factor " +
                     std::to_string(c.factor));
        const CVkRTileLimits limits = cpuTileLimits(c.physical, c.sets, c.threads, c.depth, c.factor);
        const uint64_t page = cpuPageImageBytes(c.physical), k = c.depth / 8;
        // What a page of tiles of side E takes: each image set twice the
        // tiler's depth-0 estimate, and a host-visible image a thread.
        auto pageBytes = [&](uint64_t e) {
            return c.sets * 2 * e * e * 17 * k + c.threads * (e / c.factor) * (e / c.factor) * 4 * k;
        };
        const uint64_t m = limits.maxDimension;
        EXPECT_EQ(m % 512, 0u);
        EXPECT_GE(m, 512u);
        EXPECT_LE(m, 4096u);
        if (m > 512) EXPECT_LE(pageBytes(m), page);
        if (m < 4096) EXPECT_GT(pageBytes(m + 512), page);
        // The tiler's own test: tiles of side m fit the budget at depth 0.
        if (m > 512) EXPECT_LE(m * m * 17 * k, limits.budget);
        // At least one cell of four nested groups, else within the page.
        EXPECT_GE(limits.budget, kVkRCpuMinimumTileBudget * k);
        if (limits.budget > kVkRCpuMinimumTileBudget * k) EXPECT_LE(limits.budget, page);
    }
    EXPECT_EQ(cpuTileLimits(GiB / 4, 3, 6, 16, 1).budget, 2 * kVkRCpuMinimumTileBudget);
    // More threads and sets of one page leave each tile less.
    EXPECT_LT(cpuTileLimits(24 * GiB, 3, 6, 8, 1).budget, cpuTileLimits(24 * GiB, 1, 1, 8, 1).budget);
}
