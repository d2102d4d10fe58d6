// Tiling patterns: every lattice cell that can touch the filled area is its
// own build of the pattern's content, placed on whole device pixels and
// clipped to its box, the area and (unless cells overlap) away from the cells
// after it; inside one group when the fill needs transparency.
#include <cmath>

#include "kplerror.h"
#include "renderertransform.h"
#include "transformstate.h"
#include "vkrbuildscenestate.h"
#include "vkrscene.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

// Uses the place name shared through kVkRScenePlace, so errors from here are reported under that
// name and not under one of their own.
constexpr const char* kPlace = kVkRScenePlace;

[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void internal(const char* text, int line = __builtin_LINE()) { throwVornInternalError(text, kPlace, line); }

// Beyond this many cells a fill is refused rather than built cell by cell.
constexpr int64_t kMaxPatternCells = int64_t(1) << 20;

// Converting a double outside the range of int32_t is undefined in C++, so it is limited first.
// The negated test also catches NaN, which gives the lower limit.
int32_t clampToInt(double v) {
    if (!(v > -2147483647.0)) return -2147483647;
    if (v > 2147483647.0) return 2147483647;
    return int32_t(v);
}

// Builds the content once per cell (its matrix and clip in tile pixels),
// inside one group when the fill needs transparency. The path's opacity
// travels with the brush's, as for every other fill.
void buildCells(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& pattern,
                const KPL::shared_ptr<KPL::IDOMShape>& shape, const KPL::shared_ptr<KPL::IDOMNode>& visual,
                KPL::CKPLVector<std::pair<KPL::CTransformMatrix<double>, KPL::shared_ptr<KPL::IDOMShape>>, 1>& cells,
                float opacity, const CVkRPaintParams& paint, bool uncoloured) {
    KPL::IKPLClassFactory* factory = renderer.getFactory();
    // Without a group the content goes straight into the scene, which works only because the
    // opacity is then 1 and the blend mode 1, leaving nothing to apply. The content itself is
    // examined only when the cheaper tests have not already asked for a group.
    bool group = paint.blendMode != 1 || opacity != 1.0f || state.softMask;
    if (!group) group = renderer.getRendererTransform()->needsRendering(visual);
    if (group) state.transparencySeen = 1;
    // A copy, so the scene, soft mask and colour management set for the cells do not leak back to
    // the caller's state.
    CVkRBuildSceneState copy = state;
    KPL::shared_ptr<CVkRScene> nested;
    if (group) {
        KPL::shared_ptr<KPL::IDOMColorSpace> space = state.scene->getColorSpace();
        if (!space) internal("Internal error: Scene has no color space");
        nested = CVkRScene::create(factory, state.scene->getDevice(), space, 1, 0, state.intercepts,
                                   state.scene->getMatrix());
        copy.scene = nested;
        copy.softMask = nullptr;
    }
    if (uncoloured) copy.cmFirst = copy.cmSecond = paint.colourManagement;
    copy.charPath = 0;
    bool built = false;
    for (auto& [matrix, clip] : cells) {
        // Cells whose clip came out empty are skipped. If that leaves none, built stays false and
        // no empty group is added to the scene.
        if (clip->isEmpty()) continue;
        CTransformState at = pattern;
        at.transform = matrix;
        CVkRScene::buildNode(renderer, copy, at, clip, visual);
        built = true;
    }
    if (group && built) {
        const KPL::RectTmpl<int32_t> area = shape->getPixelBounds();
        // Opacity and blend mode are applied once to the finished group and not per cell. Two
        // overlapping cells painted at 0.5 each would otherwise cover 0.75 where they meet.
        state.scene->addItem(CVkRSceneGroupItem::create(nested, KPL::IDOMShape::create(factory, 96.0f, area),
                                                        state.scene->getMatrix(), opacity, paint.blendMode,
                                                        paint.alphaIsShape != 0, false, false));
    }
}

}  // namespace

// Finds the range of cells that can touch the shape by taking the shape back into lattice units,
// gives each cell a rounded position and a clip, and passes them to buildCells. Unlike the image
// fills, a missing shape or brush is an error here, while an empty shape simply paints nothing.
void CVulkanRenderer::addTilingPatternFill(CVkRBuildSceneState& state, const CTransformState& transform,
                                           const KPL::shared_ptr<KPL::IDOMShape>& shape,
                                           const KPL::shared_ptr<KPL::IDOMTilingPatternBrush>& given,
                                           const CVkRPaintParams& paint) {
    if (!state.scene || !shape || !given) badArguments();
    if (shape->isEmpty()) return;
    KPL::IKPLClassFactory* factory = getFactory();
    KPL::shared_ptr<KPL::IDOMTilingPatternBrush> brush = given;
    const bool uncoloured = brush->getPaintType() == 2;
    // An uncoloured pattern is swapped for an equivalent with colours before anything is read from
    // it, so step, box and content below all come from the replacement.
    if (uncoloured) brush = brush->getColoredEquivalent(factory, paint.overprint != 0);
    if (!brush) badArguments();

    const CTransformState pattern = CTransformState::enterBrush(transform, brush, eBrushUsageFill);
    const KPL::CTransformMatrix<double>& p = pattern.transform;
    float sx = 0, sy = 0;
    brush->getStep(sx, sy);
    if (sx == 0.0f || sy == 0.0f) internal("Invalid pattern step encountered");
    const KPL::CDOMBrushBox& box = brush->getCellBox();
    // The box may be given with its corners in either order, so the smaller edge and a
    // non-negative size are worked out first.
    const double bx = std::min(box.left, box.right), by = std::min(box.top, box.bottom);
    const double bw = std::max(box.left, box.right) - bx, bh = std::max(box.top, box.bottom) - by;
    // One unit of the lattice is one step, counted from the box's corner. With a step of 10 and bx
    // 5, lattice x 2 lies at pattern x 25. Inverted, it turns the shape's bounds into cell
    // numbers.
    KPL::CTransformMatrix<double> lattice(sx, 0, 0, sy, bx, by);
    lattice.postMultiply(p);
    // The area is in tile pixels.
    lattice.postMultiply(KPL::CTransformMatrix<double>(1, 0, 0, 1, -state.originX, -state.originY));
    if (lattice.xx * lattice.yy - lattice.xy * lattice.yx == 0) return;
    KPL::CTransformMatrix<double> inverse = lattice;
    if (!inverse.invert()) return;
    KPL::RectTmpl<double> range = shape->getBounds();
    inverse.transformRect(range);
    bool overlap = false;
    // A box larger than the step reaches back into the cells before the
    // area: widen by as many steps as the box spans.
    const double ax = std::fabs(double(sx)), ay = std::fabs(double(sy));
    // The small tolerance keeps rounding noise from making a box of exactly one step count as
    // overlapping. For a box of 30 and a step of 10, w is max(0.33, 2) = 2, so a range of 0 to 5
    // becomes -2 to 7. The flag also turns off the cutting of clips further down.
    if (bw - 0.000001 > ax) {
        const double w = std::max(ax / bw, bw / ax - 1.0);
        range.x -= w;
        range.width += 2 * w;
        overlap = true;
    }
    if (bh - 0.000001 > ay) {
        const double h = std::max(ay / bh, bh / ay - 1.0);
        range.y -= h;
        range.height += 2 * h;
        overlap = true;
    }
    // The upper ends are exclusive: a range of 0.3 to 2.1 gives 0 and 3, that is cells 0, 1 and 2.
    // The differences are taken in 64 bits, since two 32-bit limits can lie further apart than 32
    // bits can hold.
    const int32_t i0 = clampToInt(std::floor(range.x)), i1 = clampToInt(std::ceil(range.x + range.width));
    const int32_t j0 = clampToInt(std::floor(range.y)), j1 = clampToInt(std::ceil(range.y + range.height));
    const int64_t columns = int64_t(i1) - i0, rows = int64_t(j1) - j0;
    if (columns <= 0 || rows <= 0) return;
    if (columns * rows > kMaxPatternCells)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_UNSUPPORTED, kPlace, __LINE__,
                                      "Tiling pattern has too many cells for the GPU renderer");
    KPL::CKPLVector<std::pair<KPL::CTransformMatrix<double>, KPL::shared_ptr<KPL::IDOMShape>>, 1> cells;
    cells.reserve(size_t(columns * rows));
    KPL::shared_ptr<KPL::IDOMPathGeometry> rect = KPL::IDOMPathGeometry::createFromRect(
        factory, KPL::RectTmpl<double>(bx, by, bw, bh), true, KPL::CTransformMatrix<double>());
    for (int64_t j = j0; j < j1; ++j)
        for (int64_t i = i0; i < i1; ++i) {
            const double u = double(float(i) * sx), v = double(float(j) * sy);
            KPL::CTransformMatrix<double> cell = p;
            // Each position is rounded from the cell's own number, so errors do not add up: a step
            // of 10.4 pixels puts cells at 0, 10, 21 and 31. Rounding before the tile's origin
            // comes in gives a cell the same place in neighbouring tiles.
            cell.dx = double(std::llround(u * p.xx + v * p.yx + p.dx));
            cell.dy = double(std::llround(u * p.xy + v * p.yy + p.dy));
            KPL::shared_ptr<KPL::IDOMShape> clip;
            rect->getShape(clip, factory, cell, 96.0f);
            if (!clip) internal("Internal Error: Failed to scan convert shape");
            // Only the clip is moved to the tile's origin, to match the shape it is cut with; the
            // matrix stored beside it is not shifted.
            clip->offset(-state.originX, -state.originY);
            clip->intersect(shape);
            cells.push_back({cell, clip});
        }
    // Where neighbouring boxes cover the same pixel, the later cell keeps it. Going forwards
    // matters: the cells being subtracted come later in the list and have not been cut themselves
    // yet. This needs the row by row order in which the list was filled.
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t k = 0; k < columns; ++k) {
            KPL::shared_ptr<KPL::IDOMShape>& clip = cells[size_t(r * columns + k)].second;
            if (overlap) continue;
            if (r + 1 < rows) clip->subtract(cells[size_t((r + 1) * columns + k)].second);
            if (r + 1 < rows && k + 1 < columns) clip->subtract(cells[size_t((r + 1) * columns + k + 1)].second);
            if (k + 1 < columns) clip->subtract(cells[size_t(r * columns + k + 1)].second);
        }
    buildCells(*this, state, pattern, shape, brush->getVisual(), cells, brush->getOpacity() * paint.opacity, paint,
               uncoloured);
}

// An untiled visual is handled as a pattern with a single cell, so it shares the grouping and
// opacity rules of buildCells. A tiled one is turned into a tiling brush and goes through the
// lattice.
void CVulkanRenderer::addVisualBrushFill(CVkRBuildSceneState& state, const CTransformState& transform,
                                         const KPL::shared_ptr<KPL::IDOMShape>& shape,
                                         const KPL::shared_ptr<KPL::IDOMVisualBrush>& brush,
                                         const CVkRPaintParams& paint) {
    if (!state.scene || !shape || !brush) badArguments();
    if (shape->isEmpty()) return;
    KPL::IKPLClassFactory* factory = getFactory();
    if (brush->getTileMode() != KPL::eDOMTileNone) {
        KPL::shared_ptr<KPL::IDOMTilingPatternBrush> tiling = brush->getEquivalentTilingBrush(factory);
        if (!tiling) badArguments();
        addTilingPatternFill(state, transform, shape, tiling, paint);
        return;
    }
    const KPL::RectTmpl<double> box = brush->getViewbox(), port = brush->getViewport();
    // Sizes that are zero, negative or NaN paint nothing, since no scale from viewbox to viewport
    // exists for them.
    if (!(box.width > 0 && box.height > 0 && port.width > 0 && port.height > 0)) return;
    // The visual's space: the viewbox onto the viewport, then the brush's transform.
    const CTransformState visual = CTransformState::enterBrush(transform, brush, eBrushUsageFill);
    KPL::shared_ptr<KPL::IDOMPathGeometry> rect =
        KPL::IDOMPathGeometry::createFromRect(factory, box, true, KPL::CTransformMatrix<double>());
    KPL::shared_ptr<KPL::IDOMShape> clip;
    // The clip is the viewbox seen through the visual's own transform, so content outside the
    // viewbox is not shown.
    rect->getShape(clip, factory, visual.transform, 96.0f);
    if (!clip) internal("Internal Error: Failed to scan convert shape");
    clip->offset(-state.originX, -state.originY);
    clip->intersect(shape);
    KPL::CKPLVector<std::pair<KPL::CTransformMatrix<double>, KPL::shared_ptr<KPL::IDOMShape>>, 1> cells;
    cells.push_back({visual.transform, clip});
    buildCells(*this, state, visual, shape, brush->getVisual(), cells, brush->getOpacity() * paint.opacity, paint,
               false);
}

}  // namespace TulnOrvo
