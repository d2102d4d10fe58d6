// Span shapes of DOM content: the pixels a geometry fills or a path node
// paints, scan-converted at a resolution. The DOM's shape queries and the GPU
// scene use them.
//
// Each answers one new reference (release it with releaseShapeRef) or null
// after a warning naming the operation; SDK errors raised inside are turned
// into null, except the panic error.
#pragma once

#include <cstdint>

#include "domimage.h"
#include "dompath.h"
#include "domspanshape.h"

namespace KPL {

// The region the geometry fills: geometry transform, then matrix (to the
// 1/96-inch page), then resolution / 96. Mode 0 the inclusive scan, 1 and 2
// the centre scan with dropout control.
TulnShape* makeShapeFromGeometry(IKPLClassFactory* factory, const shared_ptr<IDOMPathGeometry>& geometry,
                                 const CTransformMatrix<double>& matrix, float resolution, int32_t mode);
// The region the node paints: its stroke outline and its fill, cut by its
// clip. The matrix maps the node's parent space (before its own transform).
// With a visible rectangle (in the shape's space), a dashed stroke is dashed
// only where it can reach the rectangle: the shape is right inside it.
TulnShape* makeShapeFromPath(IKPLClassFactory* factory, const shared_ptr<IDOMPathNode>& node,
                             const CTransformMatrix<double>& matrix, float resolution, int32_t mode,
                             const RectTmpl<double>* visible = nullptr);
// The samples of a single-channel image whose value at one bit is 0 (an
// image of other depth is scaled to one bit first), in image pixels: row 0
// at y 0, equal neighbouring rows in one band.
TulnShape* makeShapeFromImage(IKPLClassFactory* factory, const shared_ptr<IDOMImage>& image);

// The shape path writers (they append to what the path holds; false, after a
// warning, when a figure cannot be written).
bool appendFigureToTulnPath(IKPLClassFactory* factory, const shared_ptr<IDOMPathFigure>& figure,
                            const CTransformMatrix<double>& matrix, TulnPath* path);
bool appendPointsListGeometryToTulnPath(IKPLClassFactory* factory, const CDOMPointsListPathGeometryData& geometry,
                                        const CTransformMatrix<double>& matrix, TulnPath* path);
bool appendRectPathGeometryToTulnPath(const CDOMRectPathGeometryData& geometry, const CTransformMatrix<double>& matrix,
                                      TulnPath* path);

}  // namespace KPL
