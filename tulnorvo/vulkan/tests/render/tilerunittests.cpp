// The tiler: the grid, the group-depth scan and the choice of tiles.
#include "domtesthelpers.h"
#include "rendertestsupport.h"
#include <functional>

#include "domform.h"
#include "vkrcaches.h"
#include "vkrcolour.h"
#include "vkrscene.h"
#include "vkrtiling.h"
#include "vulkantestsupport.h"

using namespace TulnOrvo;
using namespace VornRenderTest;

namespace {

// With 2^40 the budget never decides the tile side here. By the cost used further down, 9 * depth
// + 17 bytes a pixel at 8 bits, even a 4096 tile of depth 3 needs only 4096 * 4096 * 44, about 738
// million.
constexpr uint64_t kAmple = uint64_t(1) << 40;

// Keeps the tiler together with the inputs it is run on. The intercepts are made from the
// specification's colour space, so that has to be set first.
struct CTiling {
    CVkRTiler tiler;
    CFrameBufferRenderSpec spec;
    KPL::shared_ptr<CVkRColourIntercepts> intercepts;
    CTiling() {
        spec.processColorSpace = rgb();
        intercepts = CVkRColourIntercepts::create(factory(), false, spec.processColorSpace);
    }
    // Source rectangle and output have the same size, so one content unit is one output pixel and
    // only the factor enlarges the grid. The result is a reference into this object's tiler: keep
    // the CTiling alive while reading it, and expect another run to change it.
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
    // Builds from the inside out, each new group taking the previous node as its child. Depth 0
    // skips the loop and yields the bare path, which the device limit cases without groups depend
    // on.
    for (int i = 0; i < depth; ++i) {
        KPL::shared_ptr<KPL::IDOMNode> g = group(0.5f, 1, false, false);
        g->appendChild(inner);
        inner = g;
    }
    return inner;
}

// The largest depth of the grid's cells, meaningful only after a run. An empty grid gives 0, the
// same as a page without groups.
uint32_t deepest(CVkRTiler& t) {
    uint32_t d = 0;
    for (uint32_t v : t.getCellDepths()) d = std::max(d, v);
    return d;
}

}  // namespace

// A page that fits gets a tile of its exact size. 2480 is not a multiple of the 512 cell, so the
// width is not rounded up to the grid.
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

// At factor 2 the page is 4960 by 7016 samples. Blocks of at most 4096 make two columns and two
// rows, and each block is 4096 / 2 = 2048 output pixels wide. Tiles come row by row.
TEST(VornTiler, FactorTwoSplitsIntoBlocksOfTheLargestDimension) {
    CTiling t;
    const auto& tiles = t.run(page(2480, 3508), 2480, 3508, 2);
    ASSERT_EQ(tiles.size(), 4u);
    // What is left at the right and bottom edges: 2480 - 2048 = 432 columns and 3508 - 2048 = 1460
    // rows. Width keeps the full block; only the used sizes shrink.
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

// A cell must hold whole output pixels, so its side is the largest multiple of the factor up to
// 512: 512 - 512 % 3 = 510, or 170 output pixels. Eight such cells make 4080, the most that stays
// within 4096.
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
        // The variable is set before the tiler is built and stays set through the run, so the
        // result doesn't depend on which of the two reads it. 300 is less than one 512 cell, so no
        // tile could be made. The inner block ends this value before the next one is set.
        VornTest::CScopedEnv env("ORVO_VORN_MAX_IMAGE_DIMENSION", "300");
        CTiling t;
        EXPECT_EQ(caught([&] { t.run(page(100, 100), 100, 100, 1); }).text,
                  "Maximum Vulkan image dimension is too small to use");
    }
    VornTest::CScopedEnv env("ORVO_VORN_MAX_IMAGE_DIMENSION", "1024");
    CTiling t;
    const auto& tiles = t.run(page(2000, 1500), 2000, 1500, 1);
    // 2000 and 1500 both need two blocks of 1024, which makes 2 * 2 tiles.
    EXPECT_EQ(tiles.size(), 4u);
    for (const CVkRRenderTile& tile : tiles) EXPECT_LE(tile.width, 1024u);
}

TEST(VornTiler, ABudgetBelowOneCellIsRefused) {
    CTiling t;
    // A cell without groups costs 17 bytes a pixel, 17 * 512 * 512 = 4456448 in all. One byte less
    // is refused and the exact amount is accepted, so the comparison includes equality.
    EXPECT_EQ(caught([&] { t.run(page(2000, 2000), 2000, 2000, 1, 17ull * 512 * 512 - 1); }).text,
              "Unable to create a tile small enough to render for group depth");
    CTiling fits;
    EXPECT_FALSE(fits.run(page(2000, 2000), 2000, 2000, 1, 17ull * 512 * 512).empty());
}

// Depth is kept for each cell rather than for the page, so a deep group in one corner doesn't
// shrink the tiles elsewhere.
TEST(VornTiler, DeepGroupsRaiseOnlyTheirCells) {
    CTiling t;
    auto p = page(2048, 2048);
    p->appendChild(nestedGroups(3, 10, 10, 100, 100));
    p->appendChild(nestedGroups(1, 1500, 1500, 100, 100));
    t.run(p, 2048, 2048, 1);
    auto& cells = t.tiler.getCellDepths();
    EXPECT_EQ(cells[0], 3u);
    EXPECT_EQ(cells[1], 0u);
    // The grid is 2048 / 512 = 4 cells across and stored row by row. The second group starts at
    // 1500, which lies between 1024 and 1536, so in column 2 of row 2.
    EXPECT_EQ(cells[2 * 4 + 2], 1u);
    EXPECT_EQ(deepest(t.tiler), 3u);
    // Blocks of 1024 with a budget for depth 0 only: the blocks with groups
    // are split into tiles of 512, the two without stay whole.
    VornTest::CScopedEnv env("ORVO_VORN_MAX_IMAGE_DIMENSION", "1024");
    CTiling split;
    // The budget is 17 * 1024 * 1024, about 17.8 million. Depth 3 needs 44 bytes a pixel: 46
    // million at 1024, but 11.5 million at 512. Depth 1 needs 26 bytes and also fits only at 512.
    // Two blocks split into four tiles each give the 8 small ones.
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
    // The group begins at 1200, beyond the last cell, which ends at 1024. The scan has to drop it;
    // moving it into the nearest column would report depth 2.
    p->appendChild(nestedGroups(2, 1200, 10, 50, 50));
    t.run(p, 1000, 1000, 1);
    EXPECT_EQ(deepest(t.tiler), 0u);
}

// The group that carries the mask adds no level here, only the group nested in it does, hence 1.
// The image estimate tested further down counts differently: there the mask's own group is a level
// too.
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

// A knockout page group adds a level only when the page has a group inside: 1 + 1 = 2 with the
// nested group, but 0 for a plain path. Without knockout the page group adds nothing in either
// case.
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

// Each call breaks one rule and expects code 16: a budget of 0, a factor of 5, a depth of 12 bits
// and an output width of 0.
TEST(VornTiler, Preconditions) {
    CTiling t;
    auto p = page(100, 100);
    EXPECT_EQ(caught([&] { t.run(p, 100, 100, 1, 0); }).code, 16);
    EXPECT_EQ(caught([&] { t.run(p, 100, 100, 5); }).code, 16);
    EXPECT_EQ(caught([&] { t.run(p, 100, 100, 1, kAmple, 12); }).code, 16);
    EXPECT_EQ(caught([&] { t.run(p, 0, 100, 1); }).code, 16);
    // Calls the tiler directly because run() fixes the second argument at 16384. 511 is one less
    // than the 512 cell.
    EXPECT_EQ(caught([&] {
                  t.tiler.createTiles(kAmple, 511, p, KPL::RectTmpl<double>(0, 0, 1, 1), 1, 1, 8, 1, t.spec,
                                      t.intercepts.get());
              }).code,
              16);
}

// Checks the limits against the estimate they are meant to respect, then runs the tiler with them
// to see that it really makes tiles of that side.
TEST(VornTiler, CpuDeviceLimitsKeepAPageWithinItsShare) {
    struct CCase {
        uint64_t physical;
        uint32_t sets, threads;
        uint8_t depth, factor;
        uint32_t width, height;
        CVkRPageEstimate page;
        // Kept apart from the nesting in the page estimate, since the two counts can differ: the
        // poster has an estimated nesting of 2 with 0 or 1 groups for the tiler.
        uint32_t groups;  // the tiler's own depth
    };
    const uint64_t GiB = uint64_t(1) << 30;
    const CVkRPageEstimate opaque{0, true, false}, flat{0, false, false}, masks{2, false, true};
    const CCase cases[] = {
        {24 * GiB, 3, 6, 8, 1, 1275, 1650, flat, 0},  // a letter page at 150 dpi: one tile
        {24 * GiB, 3, 6, 8, 4, 1275, 1650, opaque, 0}, {24 * GiB, 3, 6, 8, 4, 1275, 1650, flat, 0},
        {24 * GiB, 3, 6, 16, 1, 1275, 1650, masks, 2}, {24 * GiB, 3, 6, 8, 1, 8917, 5640, masks, 0},  // the poster
        {24 * GiB, 1, 1, 8, 1, 8917, 5640, masks, 1},  {64 * GiB, 3, 6, 8, 3, 2000, 900, flat, 0},
        {4 * GiB, 2, 4, 8, 2, 3000, 3000, {3, false, false}, 3},
        {GiB / 4, 1, 1, 16, 1, 5000, 5000, {9, false, true}, 9}, {0, 1, 2, 8, 1, 100, 100, opaque, 0},
    };
    // 16 GiB gives 256 MiB, a sixty-fourth. 64 GiB would give 1 GiB by that rule but stops at 512
    // MiB, and a memory size of 0 gets the same 512 MiB.
    EXPECT_EQ(cpuPageImageBytes(0), 512u << 20);
    EXPECT_EQ(cpuPageImageBytes(64 * GiB), 512u << 20);
    EXPECT_EQ(cpuPageImageBytes(16 * GiB), 256u << 20);
    for (const CCase& c : cases) {
        // The division drops fractions, so the quarter GiB case prints as 0 GiB, like the case
        // with no memory; the other values tell them apart.
        SCOPED_TRACE(std::to_string(c.physical / GiB) + " GiB, " + std::to_string(c.sets) + " sets, " +
                     std::to_string(c.threads) + " threads, depth " + std::to_string(c.depth) + ", factor " +
                     std::to_string(c.factor) + ", " + std::to_string(c.width) + " x " + std::to_string(c.height) +
                     ", nesting " + std::to_string(c.page.nesting) + (c.page.opaque ? ", opaque" : ""));
        const CVkRTileLimits limits =
            cpuTileLimits(c.physical, c.sets, c.threads, c.depth, c.factor, c.width, c.height, c.page, c.groups);
        const uint64_t share = cpuPageImageBytes(c.physical);
        const uint32_t cell = 512 - 512 % c.factor, m = limits.maxDimension;
        // Side 0 stands for the page drawn as a single tile, which is how the single case below
        // uses it.
        auto estimate = [&](uint32_t side) {
            return cpuPageImageEstimate(side, c.sets, c.threads, c.depth, c.factor, c.width, c.height, c.page);
        };
        EXPECT_EQ(m % cell, 0u);
        EXPECT_GE(m, cell);
        EXPECT_LE(m, 4096u);
        // The budget is exactly the cost of one tile of side m at the tiler's depth, doubled for
        // 16 bits. With m = 2048, no groups and 8 bits it is 2048 * 2048 * 17 = 71303168.
        EXPECT_EQ(limits.budget, uint64_t(m) * m * (9 * c.groups + 17) * (c.depth / 8));
        // m counts samples, so the page size is multiplied by the factor before comparing. The
        // letter page at factor 1 is single, as 2048 covers both 1275 and 1650.
        const bool single = m >= c.width * c.factor && m >= c.height * c.factor;
        if (single) {
            EXPECT_LE(estimate(0), share);
        } else {
            // A side of one cell can't be made smaller, so it is allowed to exceed the share.
            if (m > cell) { EXPECT_LE(estimate(m), share); }
            // One cell more must no longer fit, otherwise m would not be the largest usable side.
            // There is no larger side to test once it would pass 4096.
            if (m + cell <= 4096) { EXPECT_GT(estimate(m + cell), share); }
        }
        // The tiler then makes tiles of that side, or the one tile.
        CTiling t;
        // The limit has to be in place before the run that lays out the tiles.
        t.tiler.setMaxDimension(m, true);
        auto content = page(c.width, c.height);
        // The groups cover the whole page, so every cell has the same depth and the budget leads
        // to one tile side everywhere.
        content->appendChild(nestedGroups(int(c.groups), 0, 0, c.width, c.height));
        const auto& tiles = t.run(content, c.width, c.height, c.factor, limits.budget, c.depth);
        if (single) {
            EXPECT_EQ(tiles.size(), 1u);
        } else {
            // Tile widths are in output pixels; times the factor they are samples again, the unit
            // of m.
            for (const CVkRRenderTile& tile : tiles) EXPECT_EQ(tile.width * c.factor, m);
        }
    }
    // A letter page is one tile at factor 1; at 4 one of opaque fills still is.
    EXPECT_EQ(cpuTileLimits(24 * GiB, 3, 6, 8, 1, 1275, 1650, flat, 0).maxDimension, 2048u);
    EXPECT_EQ(cpuTileLimits(24 * GiB, 3, 6, 8, 4, 1275, 1650, opaque, 0).maxDimension, 4096u);
    EXPECT_LT(cpuTileLimits(24 * GiB, 3, 6, 8, 4, 1275, 1650, flat, 0).maxDimension, 4096u);
    EXPECT_LT(cpuTileLimits(24 * GiB, 3, 6, 8, 1, 8917, 5640, masks, 0).maxDimension, 2048u);
}

// Nesting counts levels of groups and masks, and the opaque flag holds only for plain opaque
// painting. A translucent colour or another blend mode clears the flag even though the nesting
// stays 0.
TEST(VornTiler, TheEstimateOfAPagesImages) {
    auto mask = [](const KPL::shared_ptr<KPL::IDOMNode>& content) {
        auto g = group(1.0f, 1, true, false);
        g->appendChild(content);
        return KPL::makeObject<KPL::test::CTestSoftMaskBrush>(g);
    };
    auto fill = [] { return filled(rectGeometry(10, 10, 50, 50), solid(rgb(), {1, 0, 0})); };
    struct CCase {
        const char* name;
        // A function rather than a node, so the content is built when its case runs and appended
        // to that case's own page.
        std::function<KPL::shared_ptr<KPL::IDOMNode>()> content;
        uint32_t nesting;
        bool opaque;
    } const cases[] = {
        {"opaque fills", [&] { return fill(); }, 0, true},
        {"a stroke of an opaque colour", [] { return stroked(rectGeometry(1, 1, 9, 9), solid(gray(), {0}), 2); }, 0,
         true},
        {"a translucent colour", [] { return filled(rectGeometry(1, 1, 9, 9), solid(rgb(), {0, 0, 1}, 0.5f)); }, 0,
         false},
        {"a multiplying fill", [] { return filled(rectGeometry(1, 1, 9, 9), solid(rgb(), {0, 0, 1}), 1.0f, 2); }, 0,
         false},
        {"two groups", [] { return nestedGroups(2, 0, 0, 20, 20); }, 2, false},
        {"a group under a soft mask of a group",
         [&] {
             // Three levels: this group, the mask's group and the group nested in the mask.
             auto g = group(1.0f, 1, true, false);
             g->setSoftMask(mask(nestedGroups(1, 0, 0, 5, 5)));
             g->appendChild(fill());
             return KPL::shared_ptr<KPL::IDOMNode>(g);
         },
         3, false},
        {"a path under a soft mask",
         [&] {
             // The mask holds a single group, yet the result is 2: the masked path costs a level
             // of its own.
             auto p = fill();
             p->setOpacityMask(mask(fill()));
             return KPL::shared_ptr<KPL::IDOMNode>(p);
         },
         2, false},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = page(100, 100);
        p->appendChild(c.content());
        const CVkRPageImages images = estimatePageImages(p);
        EXPECT_EQ(images.nesting, c.nesting);
        EXPECT_EQ(images.opaque, c.opaque);
    }
    // Forms that place the form below them twice, thirty deep: a billion
    // nodes by walking, the worst estimate after a bounded walk.
    auto form = KPL::IDOMForm::create(factory(), KPL::CTransformMatrix<double>(), {}, nullptr);
    form->appendChild(fill());
    // Each level places the same form twice, so the fills double: 2^30 = 1073741824 to visit, from
    // only 31 forms and 61 instances in memory.
    for (int i = 0; i < 30; ++i) {
        auto above = KPL::IDOMForm::create(factory(), KPL::CTransformMatrix<double>(), {}, nullptr);
        for (int k = 0; k < 2; ++k) above->appendChild(KPL::IDOMFormInstance::create(factory(), form, {}));
        form = above;
    }
    auto huge = page(100, 100);
    huge->appendChild(KPL::IDOMFormInstance::create(factory(), form, {}));
    const CVkRPageImages worst = estimatePageImages(huge);
    // The only real content is one opaque fill, so a full walk would find opaque and no nesting.
    // Once the walk stops early, the answer has to be the cautious one, because a low guess would
    // allow tiles that are too large.
    EXPECT_FALSE(worst.opaque);
    EXPECT_GE(worst.nesting, 8u);
}

TEST(VornTiler, ContentPlacingTooManyNodesIsRefusedNotWalkedForHours) {
    // Forty levels: a trillion fills. The scan stops at its bound, here
    // lowered so that reaching it is quick.
    const uint64_t saved = setVkRMaxContentVisits(100000);
    CTiling t;
    const CCaught scan = caught([&] { t.run(doublingForms(40), 100, 100, 1); });
    // The bound is shared by the whole process, so it is put back before anything is checked.
    // caught() takes in the error of the scan, which is why this line is reached when the scan
    // throws.
    setVkRMaxContentVisits(saved);
    EXPECT_EQ(scan.code, 99);
    EXPECT_NE(scan.text.find("Content places too many nodes"), std::string::npos) << scan.text;
    // Sixteen levels (65536 fills) are well within the bound in force.
    EXPECT_EQ(saved, kVkRMaxContentVisits);
    CTiling fine;
    EXPECT_EQ(caught([&] { fine.run(doublingForms(16), 100, 100, 1); }).code, 0);
}
