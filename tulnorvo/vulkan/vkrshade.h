// Shadings in the scene build: the one delivery call of every shading
// builder, the shade cache key, the helpers that append rectangles and
// triangles of colour, and the function-based, axial and radial builders.
//
// Vertices are in device pixels of the tile, colours in the scene colour
// space (CMYK as ink; the shade item stores 1 - ink for the GPU).
#pragma once

#include <cstdint>

#include "dombrush.h"
#include "domshape.h"
#include "kplgeometry.h"
#include "vkrcaches.h"

namespace TulnOrvo {

class CTransformState;
class CVkRColourScenario;
class CVulkanRenderer;
struct CVkRBuildSceneState;
struct CVkRPaintParams;

inline constexpr const char* kVkRShadePlace = "tulnorvo\\vulkan\\vkrscene-shade";

// Adds the shade to the build state's scene, clipped to the shape: an update
// of the scratch pair first when the triangles may leave parts of the shape
// uncovered; inside a group of the blend mode when the overprint mask has a
// zero and the mode is neither Normal nor Multiply. A key other than 0 puts
// the shade into the renderer's shade cache.
void addShadeToScene(KPL::IKPLClassFactory* factory, CVulkanRenderer& renderer, CVkRBuildSceneState& state,
                     const KPL::shared_ptr<KPL::IDOMShape>& shape, const CVkRShadeVertices& vertices, float opacity,
                     int32_t blendMode, bool alphaIsShape, bool maskHasZero, const float* overprintMask,
                     bool needsScratchUpdate, uint64_t key);

// The shade cache key of a brush painted in the shape (tile pixels at the
// build state's origin) under the matrix through the scenario.
uint64_t hashShade(const KPL::shared_ptr<KPL::IDOMBrush>& brush, const KPL::shared_ptr<KPL::IDOMShape>& shape,
                   const KPL::CTransformMatrix<double>& matrix, const KPL::shared_ptr<CVkRColourScenario>& scenario,
                   int32_t blendMode, int32_t originX, int32_t originY);

// The overprint mask of a shade from its scenario; false when the scenario paints nothing.
bool shadeOverprintMask(const CVkRColourScenario& scenario, float mask[4], bool& hasZero);

// The cached shade of the key (a copy of the reference; the cache's lock is not held after).
bool findCachedShade(CVulkanRenderer& renderer, uint64_t key, KPL::shared_ptr<CVkRCachedShade>& out);

// Two triangles for the rectangle (builder space): the left edge in the left
// colour, the right edge in the right colour, n components (at most 4), each
// position mapped by the matrix. Nothing when the rectangle does not meet the
// clip rectangle (touching meets).
void addShadeRectangle(CVkRShadeVertices& vertices, const KPL::RectTmpl<double>& rect, const float* left,
                       const float* right, uint32_t n, const KPL::RectTmpl<double>& clip,
                       const KPL::CTransformMatrix<double>& matrix);
// One triangle; nothing when its bounding box does not meet the clip rectangle.
void addShadeTriangle(CVkRShadeVertices& vertices, const KPL::PointTmpl<double>& p0, const float* c0,
                      const KPL::PointTmpl<double>& p1, const float* c1, const KPL::PointTmpl<double>& p2,
                      const float* c2, uint32_t n, const KPL::RectTmpl<double>& clip,
                      const KPL::CTransformMatrix<double>& matrix);

// Function-based (type 1), axial (type 2) and radial (type 3) shadings filling the shape.
void addType1Shading(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                     const KPL::shared_ptr<KPL::IDOMShape>& shape,
                     const KPL::shared_ptr<KPL::IDOMShadingPatternType1Brush>& brush, const CVkRPaintParams& paint);
void addType2Shading(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                     const KPL::shared_ptr<KPL::IDOMShape>& shape,
                     const KPL::shared_ptr<KPL::IDOMShadingPatternType2Brush>& brush, const CVkRPaintParams& paint);
void addType3Shading(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                     const KPL::shared_ptr<KPL::IDOMShape>& shape,
                     const KPL::shared_ptr<KPL::IDOMShadingPatternType3Brush>& brush, const CVkRPaintParams& paint);

// The shading brush that paints as the gradient, its stop alphas aside, over
// the area (tile pixels, mapped from the node's space by the matrix): an
// axial or radial shading, or the DOM's tiling pattern of one period for a
// linear gradient that repeats more often than one shading takes. Null when
// it paints nothing there. With the flag the shading is in the stops' colour
// space, else in sRGB or scRGB as the gradient interpolates.
KPL::shared_ptr<KPL::IDOMBrush> gradientShadingBrush(KPL::IKPLClassFactory* factory,
                                                     const KPL::shared_ptr<KPL::IDOMGradientBrush>& gradient,
                                                     bool useStopSpace, const KPL::CTransformMatrix<double>& nodeToTile,
                                                     const KPL::RectTmpl<double>& area);

// A linear or radial gradient filling the shape (vkrscene-gradient.cpp).
void addGradientFill(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                     const KPL::shared_ptr<KPL::IDOMShape>& shape,
                     const KPL::shared_ptr<KPL::IDOMGradientBrush>& gradient, const CVkRPaintParams& paint);

}  // namespace TulnOrvo
