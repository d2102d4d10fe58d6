// Tiling patterns on the GPU from hand-built pages against CPU references:
// coloured and uncoloured cells, whole-pixel cell origins, overlapping
// cells, transparency groups, tiled image brushes and the refusals.
#include "domderivedimages.h"
#include "domimage.h"
#include "domstructure.h"
#include "rendertestsupport.h"
#include "vkrscene.h"

using namespace TulnOrvo;
using namespace VornRenderTest;

namespace {

using KPL::CTransformMatrix;
using KPL::RectTmpl;

shared_ptr<KPL::IDOMTilingPatternBrush> pattern(const shared_ptr<KPL::IDOMNode>& visual, RectTmpl<double> cell, float step,
                                                uint8_t paintType = 1, const shared_ptr<KPL::IDOMColor>& colour = nullptr,
                                                const CTransformMatrix<double>& m = CTransformMatrix<double>()) {
    return KPL::IDOMTilingPatternBrush::create(factory(), visual, cell, paintType, colour, step, step, 1, m);
}

// A cell of four 5 x 5 quarters: red, white, white, blue.
shared_ptr<KPL::IDOMNode> quarters() {
    auto g = KPL::IDOMGroup::create(factory(), CTransformMatrix<double>(), nullptr);
    g->appendChild(filled(rectGeometry(0, 0, 5, 5), solid(rgb(), {1, 0, 0})));
    g->appendChild(filled(rectGeometry(5, 5, 5, 5), solid(rgb(), {0, 0, 1})));
    return g;
}

// The quarters' colour at device pixel (x, y) for cells whose origin is (ox, oy).
std::vector<double> quarterAt(int x, int y, int ox, int oy) {
    const int cx = ((x - ox) % 10 + 10) % 10, cy = ((y - oy) % 10 + 10) % 10;
    if (cx < 5 && cy < 5) return {1, 0, 0};
    if (cx >= 5 && cy >= 5) return {0, 0, 1};
    return {1, 1, 1};
}

CReference quartersReference(uint32_t w, uint32_t h, RectTmpl<int> area, int ox, int oy) {
    CReference ref(w, h, 3);
    for (int y = area.y; y < area.y + area.height; ++y)
        for (int x = area.x; x < area.x + area.width; ++x) {
            const std::vector<double> c = quarterAt(x, y, ox, oy);
            for (uint32_t k = 0; k < 3; ++k) ref.at(uint32_t(x), uint32_t(y), k) = c[k];
        }
    return ref;
}

// Red, green / blue, white: 2 x 2 pixels at 96 ppi (one unit a pixel).
shared_ptr<KPL::IDOMImage> twoByTwo() {
    static const uint8_t samples[] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
    return KPL::IDOMTrivialImage::create(factory(), rgb(), 2, 2, 6, 8, samples, sizeof samples,
                                         KPL::eImageExtraChannelNone, KPL::eDITRaw);
}

// The colour of twoByTwo() at device pixel (x, y) when each viewport of
// `size` from (ox, oy) holds the image, mirrored in the odd columns or rows
// the tile mode flips.
std::vector<double> tiledAt(int x, int y, int ox, int oy, int size, int32_t mode) {
    auto floorDiv = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    const int tx = floorDiv(x - ox, size), ty = floorDiv(y - oy, size);
    int fx = x - ox - tx * size, fy = y - oy - ty * size;
    const bool flipX = mode == KPL::eDOMTileFlipX || mode == KPL::eDOMTileFlipXY;
    const bool flipY = mode == KPL::eDOMTileFlipY || mode == KPL::eDOMTileFlipXY;
    if (flipX && (tx & 1)) fx = size - 1 - fx;
    if (flipY && (ty & 1)) fy = size - 1 - fy;
    static const double colours[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
    const double* c = colours[(fy * 2 / size) * 2 + fx * 2 / size];
    return {c[0], c[1], c[2]};
}

// tiledAt() over a page of w x h.
CReference tiledReference(uint32_t w, uint32_t h, int ox, int oy, int size, int32_t mode) {
    CReference want(w, h, 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const std::vector<double> c = tiledAt(int(x), int(y), ox, oy, size, mode);
            for (uint32_t k = 0; k < 3; ++k) want.at(x, y, k) = c[k];
        }
    return want;
}

}  // namespace

TEST(VornPatterns, TiledImageBrushesRepeatTheirViewport) {
    // Viewports of 10 x 10 from (3, 1) over a fill of (0, 0, 40, 30): the
    // cells before the viewport are drawn as well as those after it.
    const int32_t modes[] = {KPL::eDOMTileTile, KPL::eDOMTileFlipX, KPL::eDOMTileFlipY, KPL::eDOMTileFlipXY};
    for (const int32_t mode : modes) {
        SCOPED_TRACE("tile mode " + std::to_string(mode));
        auto brush = KPL::IDOMImageBrush::create(factory(), twoByTwo(), RectTmpl<double>(0, 0, -1, -1),
                                                 RectTmpl<double>(3, 1, 10, 10), CTransformMatrix<double>(), 1.0f, mode,
                                                 {}, nullptr, nullptr);
        auto p = page(40, 30);
        p->appendChild(filled(rectGeometry(0, 0, 40, 30), brush));
        EXPECT_EQ(countDifferences(render(p, 40, 30, {}), tiledReference(40, 30, 3, 1, 10, mode), 1, "tiled"), 0u);
    }
    {
        // Under a brush transform the cells follow it: scaled by 2 and moved
        // by (-4, 2), a viewport of 5 x 5 at (0, 0) repeats every 10 from (-4, 2).
        auto brush = KPL::IDOMImageBrush::create(factory(), twoByTwo(), RectTmpl<double>(0, 0, -1, -1),
                                                 RectTmpl<double>(0, 0, 5, 5), CTransformMatrix<double>(2, 0, 0, 2, -4, 2),
                                                 1.0f, KPL::eDOMTileTile, {}, nullptr, nullptr);
        auto p = page(30, 30);
        p->appendChild(filled(rectGeometry(5, 5, 20, 20), brush));
        CReference want(30, 30, 3);
        for (int y = 5; y < 25; ++y)
            for (int x = 5; x < 25; ++x) {
                const std::vector<double> c = tiledAt(x, y, -4, 2, 10, KPL::eDOMTileTile);
                for (uint32_t k = 0; k < 3; ++k) want.at(uint32_t(x), uint32_t(y), k) = c[k];
            }
        EXPECT_EQ(countDifferences(render(p, 30, 30, {}), want, 1, "transformed"), 0u);
    }
    {
        // Through an opaque mask of the same (identity) brush transform: tiled all the same.
        static const uint8_t opaque[] = {255};
        auto mask = KPL::IDOMTrivialImage::create(factory(), gray(), 1, 1, 1, 8, opaque, 1,
                                                  KPL::eImageExtraChannelNone, KPL::eDITRaw);
        auto tiled = KPL::IDOMImageBrush::create(factory(), twoByTwo(), RectTmpl<double>(0, 0, -1, -1),
                                                 RectTmpl<double>(3, 1, 10, 10), CTransformMatrix<double>(), 1.0f,
                                                 KPL::eDOMTileTile, {}, nullptr, nullptr);
        auto masked = KPL::IDOMMaskedBrush::create(factory(), mask, tiled, RectTmpl<double>(0, 0, -1, -1),
                                                   RectTmpl<double>(0, 0, 40, 30), CTransformMatrix<double>(), 1.0f, {},
                                                   nullptr, nullptr);
        auto p = page(40, 30);
        p->appendChild(filled(rectGeometry(0, 0, 40, 30), masked));
        EXPECT_EQ(countDifferences(render(p, 40, 30, {}), tiledReference(40, 30, 3, 1, 10, KPL::eDOMTileTile), 1,
                                   "masked"),
                  0u);
    }
}

// Visual brushes (the pattern converter's tiles): a visual of twoByTwo()'s
// four colours as 5 x 5 squares repeats its viewport in every tile mode as
// the image brush does, and drawn untiled it shows once, scaled onto its
// viewport and clipped to it. Before, nothing was drawn.
TEST(VornPatterns, VisualBrushesTileAndDrawOnceUntiled) {
    auto visual = KPL::IDOMGroup::create(factory(), CTransformMatrix<double>(), nullptr);
    visual->appendChild(filled(rectGeometry(0, 0, 5, 5), solid(rgb(), {1, 0, 0})));
    visual->appendChild(filled(rectGeometry(5, 0, 5, 5), solid(rgb(), {0, 1, 0})));
    visual->appendChild(filled(rectGeometry(0, 5, 5, 5), solid(rgb(), {0, 0, 1})));
    visual->appendChild(filled(rectGeometry(5, 5, 5, 5), solid(rgb(), {1, 1, 1})));
    const int32_t modes[] = {KPL::eDOMTileTile, KPL::eDOMTileFlipX, KPL::eDOMTileFlipY, KPL::eDOMTileFlipXY};
    for (const int32_t mode : modes) {
        SCOPED_TRACE("tile mode " + std::to_string(mode));
        auto brush = KPL::IDOMVisualBrush::create(factory(), visual, RectTmpl<double>(0, 0, 10, 10),
                                                  RectTmpl<double>(3, 1, 10, 10), CTransformMatrix<double>(), 1.0f, mode);
        auto p = page(40, 30);
        p->appendChild(filled(rectGeometry(0, 0, 40, 30), brush));
        EXPECT_EQ(countDifferences(render(p, 40, 30, {}), tiledReference(40, 30, 3, 1, 10, mode), 1, "tiled"), 0u);
    }
    {
        // The viewbox's left half onto a viewport of 10 x 20 at (4, 2), moved
        // by (2, 4): the red and blue squares at twice their size, from (6, 6).
        auto brush = KPL::IDOMVisualBrush::create(factory(), visual, RectTmpl<double>(0, 0, 5, 10),
                                                  RectTmpl<double>(4, 2, 10, 20), CTransformMatrix<double>(1, 0, 0, 1, 2, 4),
                                                  1.0f, KPL::eDOMTileNone);
        auto p = page(30, 30);
        p->appendChild(filled(rectGeometry(0, 0, 30, 30), brush));
        CReference want(30, 30, 3);
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 30; ++x) {
                std::vector<double> c = {1, 1, 1};
                if (x >= 6 && x < 16 && y >= 6 && y < 16) c = {1, 0, 0};
                if (x >= 6 && x < 16 && y >= 16 && y < 26) c = {0, 0, 1};
                for (uint32_t k = 0; k < 3; ++k) want.at(uint32_t(x), uint32_t(y), k) = c[k];
            }
        EXPECT_EQ(countDifferences(render(p, 30, 30, {}), want, 1, "untiled"), 0u);
        // At half opacity, through one group.
        brush->setOpacity(0.5f);
        EXPECT_EQ(itemTypes(*buildScene(p, 30, 30, rgb())), std::vector<int32_t>{kVkRGroupItem});
        CRendered out = render(p, 30, 30, {});
        EXPECT_NEAR(double(out.sample(8, 8, 1)), 127.5, 1);
        EXPECT_NEAR(double(out.sample(8, 8, 0)), 255, 1);
        EXPECT_NEAR(double(out.sample(20, 8, 1)), 255, 1);
    }
    {
        // The converter's cells hold their content under a visual root.
        auto root = KPL::createInstance<KPL::IDOMVisualRoot>(factory());
        ASSERT_TRUE(root);
        root->appendChild(filled(rectGeometry(0, 0, 10, 10), solid(rgb(), {0, 0, 1})));
        auto brush = KPL::IDOMVisualBrush::create(factory(), root, RectTmpl<double>(0, 0, 20, 20),
                                                  RectTmpl<double>(0, 0, 20, 20), CTransformMatrix<double>(), 1.0f,
                                                  KPL::eDOMTileTile);
        auto p = page(40, 20);
        p->appendChild(filled(rectGeometry(0, 0, 40, 20), brush));
        CRendered out = render(p, 40, 20, {});
        EXPECT_EQ(out.sample(25, 5, 0), 0u);
        EXPECT_EQ(out.sample(25, 5, 2), 255u);
        EXPECT_EQ(out.sample(35, 15, 0), 255u);
    }
}

// A visual that paints with its own brush, tiled or not, is refused as
// content nested too deeply rather than followed until the stack runs out.
TEST(VornPatterns, AVisualBrushPaintingItselfIsRefused) {
    for (const int32_t mode : {KPL::eDOMTileNone, KPL::eDOMTileTile}) {
        SCOPED_TRACE(mode);
        auto inner = filled(rectGeometry(0, 0, 10, 10), solid(rgb(), {1, 0, 0}));
        auto brush = KPL::IDOMVisualBrush::create(factory(), inner, RectTmpl<double>(0, 0, 10, 10),
                                                  RectTmpl<double>(0, 0, 10, 10), CTransformMatrix<double>(), 1.0f, mode);
        inner->setFill(brush);
        auto p = page(20, 20);
        p->appendChild(filled(rectGeometry(0, 0, 20, 20), brush));
        const CCaught e = caught([&] { buildScene(p, 20, 20, rgb()); });
        EXPECT_EQ(e.code, 99);
        EXPECT_NE(e.text.find("Content nested too deeply"), std::string::npos) << e.text;
        inner->setFill(solid(rgb(), {1, 0, 0}));  // the cycle would keep both alive
        brush->setTileMode(mode);                  // as would the tiling copy the brush keeps of its cell
    }
}

TEST(VornPatterns, ThePathsOpacityFadesItsPattern) {
    // A path of opacity 0.5 over white, filled with a tiling pattern and
    // with a tiled image brush: half of red is (255, 127.5, 127.5).
    auto image = KPL::IDOMImageBrush::create(factory(), twoByTwo(), RectTmpl<double>(0, 0, -1, -1),
                                             RectTmpl<double>(0, 0, 10, 10), CTransformMatrix<double>(), 1.0f,
                                             KPL::eDOMTileTile, {}, nullptr, nullptr);
    const shared_ptr<KPL::IDOMBrush> brushes[] = {pattern(quarters(), RectTmpl<double>(0, 0, 10, 10), 10), image};
    for (const auto& brush : brushes) {
        auto p = page(20, 20);
        p->appendChild(filled(rectGeometry(0, 0, 20, 20), brush, 0.5f));
        EXPECT_EQ(itemTypes(*buildScene(p, 20, 20, rgb())), std::vector<int32_t>{kVkRGroupItem});
        CRendered out = render(p, 20, 20, {});
        EXPECT_NEAR(double(out.sample(12, 12, 0)), 255, 1);
        EXPECT_NEAR(double(out.sample(12, 12, 1)), 127.5, 1);
        EXPECT_NEAR(double(out.sample(12, 12, 2)), 127.5, 1);
    }
}

TEST(VornPatterns, ColouredCellsOnWholePixels) {
    {
        // 3 x 2 cells over (0, 0, 30, 20): six builds of the cell.
        auto p = page(40, 30);
        p->appendChild(filled(rectGeometry(0, 0, 30, 20), pattern(quarters(), RectTmpl<double>(0, 0, 10, 10), 10)));
        EXPECT_EQ(countDifferences(render(p, 40, 30, {}), quartersReference(40, 30, {0, 0, 30, 20}, 0, 0), 0, "cells"), 0u);
        EXPECT_EQ(itemTypes(*buildScene(p, 40, 30, rgb())).size(), 12u);
    }
    {
        // A fractional origin (0.4, 0.6) puts every cell on (0, 1); a box
        // given with its corners swapped is the same box.
        auto swapped = pattern(quarters(), RectTmpl<double>(0, 0, 10, 10), 10, 1, nullptr,
                               CTransformMatrix<double>(1, 0, 0, 1, 0.4, 0.6));
        swapped->setCellBox(KPL::CDOMBrushBox{10, 10, 0, 0});
        auto p = page(40, 30);
        p->appendChild(filled(rectGeometry(2, 3, 27, 21),
                              swapped));
        EXPECT_EQ(countDifferences(render(p, 40, 30, {}), quartersReference(40, 30, {2, 3, 27, 21}, 0, 1), 0, "shifted"), 0u);
    }
}

TEST(VornPatterns, UncolouredOverlappingAndGroupedCells) {
    {
        // Uncoloured cells are coloured by the DOM through the SDK root
        // object; a renderer over a plain class factory has none, and the
        // refusal reaches the caller. (The transform tests render them.)
        auto cell = filled(rectGeometry(0, 0, 5, 5), solid(rgb(), {1, 0, 0}));
        auto p = page(20, 20);
        p->appendChild(filled(rectGeometry(0, 0, 20, 20),
                              pattern(cell, RectTmpl<double>(0, 0, 10, 10), 10, 2, colour(rgb(), {0, 1, 0}))));
        EXPECT_EQ(caught([&] { buildScene(p, 20, 20, rgb()); }).code, KPL::KPL_ERR_BAD_ARGUMENTS);
    }
    {
        // A box 15 wide on a step of 10: the cell before the area reaches into it.
        auto cell = filled(rectGeometry(10, 0, 5, 10), solid(rgb(), {1, 0, 0}));
        auto p = page(30, 10);
        p->appendChild(filled(rectGeometry(0, 0, 30, 10), pattern(cell, RectTmpl<double>(0, 0, 15, 10), 10)));
        CRendered out = render(p, 30, 10, {});
        for (uint32_t x = 0; x < 30; ++x) EXPECT_EQ(out.sample(x, 5, 1), x % 10 < 5 ? 0u : 255u) << x;
    }
    {
        // Half opacity: one group item holds every cell.
        auto brush = pattern(quarters(), RectTmpl<double>(0, 0, 10, 10), 10);
        brush->setOpacity(0.5f);
        auto p = page(20, 20);
        p->appendChild(filled(rectGeometry(0, 0, 20, 20), brush));
        EXPECT_EQ(itemTypes(*buildScene(p, 20, 20, rgb())), std::vector<int32_t>{kVkRGroupItem});
        CRendered out = render(p, 20, 20, {});
        EXPECT_NEAR(double(out.sample(2, 2, 0)), 255, 1);
        EXPECT_NEAR(double(out.sample(2, 2, 1)), 127.5, 1);
        EXPECT_NEAR(double(out.sample(17, 17, 2)), 255, 1);
        EXPECT_NEAR(double(out.sample(17, 17, 0)), 127.5, 1);
    }
}

TEST(VornPatterns, AGroupedFillWhoseCellsDrawNothingKeepsItsGroup) {
    // The cell's content lies outside its box: every cell is built and draws nothing.
    auto cell = filled(rectGeometry(20, 20, 5, 5), solid(rgb(), {1, 0, 0}));
    auto brush = pattern(cell, RectTmpl<double>(0, 0, 10, 10), 10);
    brush->setOpacity(0.5f);
    auto p = page(20, 20);
    p->appendChild(filled(rectGeometry(0, 0, 20, 20), brush));
    auto scene = buildScene(p, 20, 20, rgb());
    ASSERT_EQ(itemTypes(*scene), std::vector<int32_t>{kVkRGroupItem});
    EXPECT_TRUE(static_cast<CVkRSceneGroupItem*>(scene->getFirstItem())->getGroupScene()->isEmpty());
    CRendered out = render(p, 20, 20, {});
    for (uint32_t x = 0; x < 20; ++x) EXPECT_EQ(out.sample(x, 10, 1), 255u) << x;
}

TEST(VornPatterns, Refusals) {
    auto zero = pattern(quarters(), RectTmpl<double>(0, 0, 10, 10), 10);
    zero->setStep(0.0f, 10.0f);
    auto p = page(20, 20);
    p->appendChild(filled(rectGeometry(0, 0, 20, 20), zero));
    EXPECT_EQ(caught([&] { buildScene(p, 20, 20, rgb()); }).text, "Invalid pattern step encountered");
    // Cells far smaller than the area are refused, not built one by one.
    auto tiny = pattern(quarters(), RectTmpl<double>(0, 0, 0.01, 0.01), 0.01f);
    auto big = page(200, 200);
    big->appendChild(filled(rectGeometry(0, 0, 200, 200), tiny));
    EXPECT_EQ(caught([&] { buildScene(big, 200, 200, rgb()); }).code, KPL::KPL_ERR_UNSUPPORTED);
}
