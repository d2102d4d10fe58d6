// Tiling patterns on the GPU from hand-built pages against CPU references:
// coloured and uncoloured cells, whole-pixel cell origins, overlapping
// cells, transparency groups and the refusals.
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

}  // namespace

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
