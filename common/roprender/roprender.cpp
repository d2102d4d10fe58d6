// The opaque painter of raster-operation operands: the walk over the node
// kinds it accepts, clips, geometry to shapes, paths and solid fills.
#include "roprender.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dombrush.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domfont.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "domnode.h"
#include "dompage.h"
#include "dompath.h"
#include "domshape.h"
#include "domstroker.h"
#include "kplerror.h"
#include "roprenderpriv.h"
#include "tulnorvo.h"
#include "tulnrenderpool.h"

namespace TulnOrvo {

using namespace KPL;
using namespace roprender;

namespace roprender {

// The line comes from the caller, because __LINE__ inside the helper would be the same for every
// failure. Being noreturn, it can end a guard without a return after it.
[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }
[[noreturn]] void failExport(int code, int line) { throwKPLError(code, kExportPlace, line); }
[[noreturn]] void failWith(int line, const char* text) {
    throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, line, text);
}

// Cuts toward zero, so -0.7 gives 0. The clamp comes before the cast because converting a double
// beyond the integer's range is undefined, and NaN is handled first because clamp would pass it
// through.
int64_t toPixel(double v) {
    if (!(v == v)) return 0;  // NaN
    return int64_t(std::clamp(v, -kPixelLimit, kPixelLimit));
}

// Snapping first keeps rounding noise from adding a pixel: a value a hair under 3 floors to 3 and
// not 2, and in ceilPixel a value a hair over 3 stays 3 and does not become 4.
int64_t floorPixel(double v) { return toPixel(std::floor(CRopRenderer::snapToInteger(v, kSnap))); }
int64_t ceilPixel(double v) { return toPixel(std::ceil(CRopRenderer::snapToInteger(v, kSnap))); }

// Only a negative size counts as empty, the form getDeviceBounds also uses with its -1 by -1 box.
// A shape of width 0 passes this test.
bool isEmptyShape(const CRopRenderer::ShapePtr& shape) {
    const RectTmpl<double> b = shape->getBounds();
    return b.width < 0 || b.height < 0;
}

// A band reaches from its own y to the y of the next, so the last entry only closes the one before
// it and is not tested itself. A band needs at least two x values, a start and an end, and some
// height.
bool hasSpans(const IDOMShape& shape) {
    int32_t count = 0;
    const TulnShapeBand* bands = shape.getSpans(count);
    for (int32_t k = 0; bands && k + 1 < count; ++k)
        if (bands[k].n >= 2 && bands[k].x && bands[k + 1].y > bands[k].y) return true;
    return false;
}

// Coordinates are in units of 1/96 inch. The scale is applied after m, so offsets grow too: at 192
// dpi the factor is 2 and an offset of 10 becomes 20.
Matrix pixelScale(const Matrix& m, float resolution) {
    const double s = double(resolution) / 96.0;
    return Matrix::product(m, Matrix(s, 0, 0, s, 0, 0));
}

}  // namespace roprender

uint8_t* CRopRenderer::CFrameBuffer::getPixel(uint32_t x, uint32_t y) const {
    if (x > width || y > height) failExport(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return data + size_t(x) * components + size_t(y) * stride;
}

CRopRenderer::CRopRenderer() = default;

// The brush, the colour space and the token were made with sdk, so they are released before it.
CRopRenderer::~CRopRenderer() {
    blackBrush = nullptr;
    grayColorSpace = nullptr;
    userToken = nullptr;
    sdk = nullptr;
}

// Has to run before anything is painted, since the paint methods use sdk as their factory. Without
// a pool the token stays null, and pages can then be rendered only through pageRasteriser.
void CRopRenderer::init(const shared_ptr<ITulnOrvo>& root) {
    if (!root) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    IKPLClassFactory* f = root.get();
    sdk = root;
    tulnPool = getTulnPool();
    userToken = tulnPool ? tulnPool->createUserToken(root) : nullptr;
    grayColorSpace = IDOMColorSpaceDeviceGray::create(f);
    shared_ptr<IDOMColor> black = IDOMColor::createWith1Component(f, grayColorSpace, 1.0, 0.0);
    blackBrush = IDOMSolidColorBrush::create(f, black, 1.0f);
}

// Rounds to the nearest integer but keeps the result only if v was closer to it than the
// tolerance. With a tolerance of 0.001, 2.9995 gives 3 while 2.5 stays 2.5.
double CRopRenderer::snapToInteger(double v, double tolerance) {
    const double c = std::floor(v + 0.5);
    return std::fabs(v - c) < tolerance ? c : v;
}

namespace {

// Declared ahead because brushes and nodes refer to each other: a visual brush contains nodes, and
// nodes have brushes.
bool paintsNode(const shared_ptr<IDOMNode>& node, uint32_t depth);

// Accepts the brush types that fillShape has a case for, so the two switches must change together.
// No brush is fine, since nothing is painted with it.
bool paintsBrush(const shared_ptr<IDOMBrush>& brush, uint32_t depth) {
    if (!brush) return true;
    switch (brush->getBrushType()) {
        case eDOMSolidColorBrush:
        case eDOMImageBrush:
        case eDOMTilingPatternBrush:  // rendered by an interpreter instance
            return true;
        case eDOMMaskedBrush: {
            shared_ptr<IDOMMaskedBrush> masked = objectCast<IDOMMaskedBrush>(brush);
            return masked && paintsBrush(masked->getSubBrush(), depth + 1);
        }
        case eDOMVisualBrush: {
            shared_ptr<IDOMVisualBrush> visual = objectCast<IDOMVisualBrush>(brush);
            if (!visual) return false;
            // Tiled, it is a tiling pattern.
            return visual->getTileMode() != 0 || !visual->getVisual() || paintsNode(visual->getVisual(), depth + 1);
        }
        default:
            return false;
    }
}

// Accepts the node types that renderNode handles. Reaching kMaxDepth answers true, which ends the
// scan of a brush that contains itself; renderNode keeps its own count and raises the error.
bool paintsNode(const shared_ptr<IDOMNode>& node, uint32_t depth) {
    if (!node || depth >= kMaxDepth) return true;
    switch (node->getNodeType()) {
        case eDOMFixedPageNode:
        case eDOMVisualRootNode:
        case eDOMGroupNode:
            for (shared_ptr<IDOMNode> child = node->getFirstChild(); child; child = child->getNextSibling())
                if (!paintsNode(child, depth + 1)) return false;
            return true;
        // Only the part that renderCharPathGroup would paint is examined, chosen by the same type
        // values.
        case eDOMCharPathGroupNode: {
            shared_ptr<IDOMCharPathGroup> group = objectCast<IDOMCharPathGroup>(node);
            if (!group) return false;
            switch (group->getCharPathType()) {
                case 0: return paintsNode(group->getStrokePaths(), depth + 1);
                case 1: return paintsNode(group->getClippedContent(), depth + 1);
                default: return true;  // refused by the walk with its own message
            }
        }
        case eDOMGlyphsNode: {
            shared_ptr<IDOMGlyphs> glyphs = objectCast<IDOMGlyphs>(node);
            return glyphs && paintsBrush(glyphs->getFill(), depth + 1);
        }
        case eDOMPathNode: {
            shared_ptr<IDOMPathNode> path = objectCast<IDOMPathNode>(node);
            return path && paintsBrush(path->getFill(), depth + 1) && paintsBrush(path->getStroke(), depth + 1);
        }
        default:
            return false;
    }
}

}  // namespace

// Scans the tree without painting, so it can be asked before any pixel is changed.
bool CRopRenderer::canPaint(const shared_ptr<IDOMNode>& node) { return paintsNode(node, 0); }

// Gives the whole pixels a rectangle touches. At 192 dpi with no other transform, x from 0.2 to
// 10.2 becomes 0.4 to 20.4 and so 0 to 21. A negative size gives the empty box and not a mirrored
// rectangle.
RectTmpl<double> CRopRenderer::getDeviceBounds(const RectTmpl<double>& rect, const Matrix& matrix,
                                               float resolution) {
    if (rect.width < 0 || rect.height < 0) return RectTmpl<double>(0, 0, -1, -1);
    RectTmpl<double> r = rect;
    pixelScale(matrix, resolution).transformRect(r);
    const double x0 = double(floorPixel(r.x)), y0 = double(floorPixel(r.y));
    const double x1 = double(ceilPixel(r.x + r.width)), y1 = double(ceilPixel(r.y + r.height));
    return RectTmpl<double>(x0, y0, x1 - x0, y1 - y0);
}

CRopRenderer::ShapePtr CRopRenderer::shapeFromGeometry(const shared_ptr<ITulnOrvo>& root,
                                                       const shared_ptr<IDOMPathGeometry>& geometry,
                                                       const Matrix& matrix, float resolution) {
    if (!root || !geometry) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // True for scaling, mirroring and quarter turns, under which a rectangle stays a rectangle
    // with sides along the axes.
    const bool axisAligned = (matrix.xx == 0 && matrix.yy == 0) || (matrix.xy == 0 && matrix.yx == 0);
    PointTmpl<double> c0, c1;
    bool horizontal = false, closed = false;
    if (axisAligned && geometry->isRectangle(c0, c1, horizontal, closed)) {
        // Corners given either way round make the same rectangle.
        RectTmpl<double> r(std::min(c0.x, c1.x), std::min(c0.y, c1.y), std::fabs(c1.x - c0.x),
                           std::fabs(c1.y - c0.y));
        pixelScale(matrix, resolution).transformRect(r);
        // Every pixel the rectangle touches belongs to it: 1.2 to 3.1 covers columns 1, 2 and 3.
        // Adjoining rectangles can therefore share a column, but leave no gap.
        const int64_t x0 = floorPixel(r.x), y0 = floorPixel(r.y);
        const int64_t x1 = ceilPixel(r.x + r.width), y1 = ceilPixel(r.y + r.height);
        return IDOMShape::create(root.get(), resolution,
                                 RectTmpl<int>(int(x0), int(y0), int(x1 - x0), int(y1 - y0)));
    }
    // Here the matrix and the resolution go to getShape separately, so pixelScale must not be
    // applied first.
    ShapePtr shape;
    geometry->getShape(shape, root.get(), matrix, resolution);
    if (!shape) fail(KPL_ERR_UNDEFINED, __LINE__);
    return shape;
}

CRopRenderer::ShapePtr CRopRenderer::getGeometryShape(const shared_ptr<ITulnOrvo>& root,
                                                      const shared_ptr<IDOMPathGeometry>& geometry,
                                                      const Matrix& matrix, float resolution) {
    return shapeFromGeometry(root, geometry, matrix, resolution);
}

// Without clip geometry the caller's own clip object is returned, not a copy, so callers may
// intersect other shapes with the result but must not change the result itself. With geometry, a
// new shape is cut by clip and clip stays as it was.
CRopRenderer::ShapePtr CRopRenderer::nodeClip(const shared_ptr<IDOMPathGeometry>& geometry, const Matrix& matrix,
                                              const ShapePtr& clip) const {
    if (!geometry) return clip;
    if (!sdk) fail(KPL_ERR_UNDEFINED, __LINE__);
    ShapePtr shape;
    geometry->getShape(shape, sdk.get(), matrix, 96.0f);
    if (!shape) fail(KPL_ERR_UNDEFINED, __LINE__);
    shape->intersect(clip);
    return shape;
}

// The matrix must already include the node's own transform, as the clip is given in the node's
// coordinates.
CRopRenderer::ShapePtr CRopRenderer::applyNodeClip(const shared_ptr<IDOMGroup>& node, const Matrix& matrix,
                                                   const ShapePtr& clip) const {
    if (!node || !clip) failExport(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return nodeClip(node->getClip(), matrix, clip);
}

CRopRenderer::ShapePtr CRopRenderer::applyNodeClip(const shared_ptr<IDOMGlyphs>& node, const Matrix& matrix,
                                                   const ShapePtr& clip) const {
    if (!node || !clip) failExport(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return nodeClip(node->getClip(), matrix, clip);
}

CRopRenderer::ShapePtr CRopRenderer::applyNodeClip(const shared_ptr<IDOMPathNode>& node, const Matrix& matrix,
                                                   const ShapePtr& clip) const {
    if (!node || !clip) failExport(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return nodeClip(node->getClip(), matrix, clip);
}

// Expects the parent's matrix, without the node's own transform. It compares bounding boxes only:
// true means that nothing can show, while false may still end with no pixel painted.
bool CRopRenderer::isClippedOut(const shared_ptr<IDOMNode>& node, const Matrix& matrix, const ShapePtr& clip) {
    if (!node || !clip) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    RectTmpl<double> r = node->getBounds(true, true);
    matrix.transformRect(r);
    r.intersect(clip->getBounds());
    return r.isEmpty();
}

// The centre of the walk: each container and each visual brush comes back here for its content.
// The clip is handed down and only ever narrowed.
void CRopRenderer::renderNode(const shared_ptr<IDOMNode>& node, CFrameBuffer& frame, const SpacePtr& space,
                              const Matrix& matrix, const ShapePtr& clip) {
    if (!node || !space || !clip) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // A visual brush that paints itself, or content nested past reason, ends here.
    if (depth >= kMaxDepth) failWith(__LINE__, "Internal Error: Content nested too deeply in rop renderer");
    // The destructor lowers the count on every way out, including an exception, so a failed
    // rendering does not leave the renderer with a raised depth.
    struct CDepth {
        uint32_t& d;
        explicit CDepth(uint32_t& v) : d(v) { ++d; }
        ~CDepth() { --d; }
    } nesting(depth);
    switch (node->getNodeType()) {
        case eDOMFixedPageNode:
        case eDOMVisualRootNode:
            renderChildren(node, frame, space, matrix, clip);
            break;
        case eDOMGroupNode: {
            shared_ptr<IDOMGroup> group = objectCast<IDOMGroup>(node);
            if (!group) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
            // The group's transform applies before its parent's, and the group's clip is taken
            // under the combined matrix, the same one its children receive.
            const Matrix m = Matrix::product(group->getTransform(), matrix);
            renderChildren(node, frame, space, m, applyNodeClip(group, m, clip));
            break;
        }
        case eDOMCharPathGroupNode:
            renderCharPathGroup(objectCast<IDOMCharPathGroup>(node), frame, space, matrix, clip);
            break;
        case eDOMGlyphsNode:
            renderGlyphs(objectCast<IDOMGlyphs>(node), frame, space, matrix, clip);
            break;
        case eDOMPathNode:
            renderPath(objectCast<IDOMPathNode>(node), frame, space, matrix, clip);
            break;
        default:
            failWith(__LINE__, "Internal Error: Unexpected node type in rop renderer");
    }
    // A node with this property ends the rendering with an error once the node itself is painted.
    // Pixels written so far stay in the frame.
    PValue stop;
    if (node->getProperty("RopRenderStop", stop)) fail(KPL_ERR_JOB_ABORTED, __LINE__);
}

// Children are painted in sibling order and are opaque, so a later one covers an earlier one.
void CRopRenderer::renderChildren(const shared_ptr<IDOMNode>& node, CFrameBuffer& frame, const SpacePtr& space,
                                  const Matrix& matrix, const ShapePtr& clip) {
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    for (shared_ptr<IDOMNode> child = node->getFirstChild(); child; child = child->getNextSibling())
        renderNode(child, frame, space, matrix, clip);
}

// Type 0 paints the stroke paths under the caller's clip alone, while type 1 also cuts its content
// by the group's clip. Both use the group's transform.
void CRopRenderer::renderCharPathGroup(const shared_ptr<IDOMCharPathGroup>& group, CFrameBuffer& frame,
                                       const SpacePtr& space, const Matrix& matrix, const ShapePtr& clip) {
    if (!group || !space || !clip) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const Matrix m = Matrix::product(group->getTransform(), matrix);
    switch (group->getCharPathType()) {
        case 0:
            renderNode(group->getStrokePaths(), frame, space, m, clip);
            break;
        case 1:
            renderNode(group->getClippedContent(), frame, space, m, applyNodeClip(group, m, clip));
            break;
        default:
            failWith(__LINE__, "Internal Error: Invalid char path group type");
    }
}

void CRopRenderer::renderGlyphs(const shared_ptr<IDOMGlyphs>& glyphs, CFrameBuffer& frame, const SpacePtr& space,
                                const Matrix& matrix, const ShapePtr& clip) {
    if (!glyphs || !space || !clip) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Opacity is not painted, but a run of opacity 0 is not there at all.
    if (glyphs->getOpacity() == 0.0f) return;
    if (isClippedOut(glyphs, matrix, clip)) return;
    shared_ptr<IDOMFont> font = glyphs->getFont();
    if (font && font->getFontType() == eDOMFontType3) {
        renderType3Glyphs(glyphs, frame, space, matrix, clip);
        return;
    }
    // The run becomes an ordinary path. The matrix is passed unchanged because renderPath applies
    // the path's own transform.
    shared_ptr<IDOMPathNode> outline = glyphs->toPathNode();
    if (!outline) fail(KPL_ERR_UNDEFINED, __LINE__);
    renderPath(outline, frame, space, matrix, clip);
}

// Paints the fill first and the stroke over it, both cut by the same clip c. Without geometry
// nothing is painted.
void CRopRenderer::renderPath(const shared_ptr<IDOMPathNode>& path, CFrameBuffer& frame, const SpacePtr& space,
                              const Matrix& matrix, const ShapePtr& clip) {
    if (!path || !space || !clip) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (isClippedOut(path, matrix, clip)) return;
    shared_ptr<IDOMBrush> fill = path->getFill(), stroke = path->getStroke();
    int32_t intent = path->getRenderingIntent();
    // An intent of -1 means that the path sets none, and the colour space's intent is used.
    if (intent == -1) intent = space->getRenderingIntent();
    const Matrix m = Matrix::product(path->getTransform(), matrix);
    ShapePtr c = applyNodeClip(path, m, clip);
    if (isEmptyShape(c)) return;
    shared_ptr<IDOMPathGeometry> geometry = path->getGeometry();
    if (!geometry) return;
    if (fill) {
        ShapePtr shape = shapeFromGeometry(sdk, geometry, m, 96.0f);
        shape->intersect(c);
        fillShape(shape, fill, space, intent, m, frame);
    }
    if (stroke) {
        // The stroker receives m, but its outline is still in the path's coordinates, which is why
        // m is applied when the outline is turned into a shape below.
        shared_ptr<IDOMPathGeometry> outline;
        if (!generateStrokeGeometry(outline, geometry, m, path->getStrokeThickness(), path->getStrokeMiterLimit(),
                                    path->getMiterStyle(), path->getStrokeDashOffset(), path->getStrokeDashArray(),
                                    path->getStrokeLineJoin(), path->getStrokeStartLineCap(),
                                    path->getStrokeEndLineCap(), path->getStrokeDashCap(), sdk.get()) ||
            !outline)
            failWith(__LINE__, "Internal Error: Unable to generate stroked geometry for a path");
        ShapePtr shape = shapeFromGeometry(sdk, outline, m, 96.0f);
        shape->intersect(c);
        fillShape(shape, stroke, space, intent, m, frame);
    }
}

// Sends the shape to the routine for its brush type. A solid colour has no position, so it is the
// one case that does not receive the matrix.
void CRopRenderer::fillShape(const ShapePtr& shape, const shared_ptr<IDOMBrush>& brush, const SpacePtr& space,
                             int32_t intent, const Matrix& matrix, CFrameBuffer& frame) {
    if (!shape || !brush || !space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (isEmptyShape(shape)) return;
    switch (brush->getBrushType()) {
        case eDOMSolidColorBrush:
            fillSolid(shape, objectCast<IDOMSolidColorBrush>(brush), space, intent, frame);
            break;
        case eDOMImageBrush:
            fillImageBrush(shape, objectCast<IDOMImageBrush>(brush), space, intent, matrix, frame);
            break;
        case eDOMMaskedBrush:
            fillMaskedBrush(shape, objectCast<IDOMMaskedBrush>(brush), space, intent, matrix, frame);
            break;
        case eDOMVisualBrush:
            fillVisualBrush(shape, objectCast<IDOMVisualBrush>(brush), space, matrix, frame);
            break;
        case eDOMTilingPatternBrush:
            fillTilingPatternBrush(shape, objectCast<IDOMTilingPatternBrush>(brush), space, matrix, frame);
            break;
        default:
            failWith(__LINE__, "Internal Error: Unexpected brush type while rendering for ROP processing");
    }
}

// Turns the brush's colour into the bytes of one buffer pixel. The component count is checked
// before the loop, because bytes has room for three.
void roprender::colourBytes(const CRopRenderer& renderer, const shared_ptr<IDOMSolidColorBrush>& brush,
                 const CRopRenderer::SpacePtr& space, int32_t intent, const CRopRenderer::CFrameBuffer& frame,
                 uint8_t (&bytes)[3]) {
    IKPLClassFactory* f = renderer.getRoot().get();
    shared_ptr<IDOMColor> colour = brush->getColor();
    if (!colour) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<IDOMColorSpace> own = colour->getColorSpace();
    if (!own || !own->equals(space, false)) {
        // The brush's colour stays as it is: a copy is converted.
        colour = cloneAs<IDOMColor>(colour, f);
        // A negative intent is raised to 0 before the cast; -1 would otherwise become 4294967295.
        colour->convertToColorSpace(space, 0, uint32_t(std::max(intent, 0)), f);
    }
    if (space->getNumComponents() != frame.components)
        failWith(__LINE__, "Internal Error: Mismatch of number of colour components between colour space and frame buffer");
    if (frame.components != 1 && frame.components != 3)
        failWith(__LINE__, "Unexpected number of components in rop renderer");
    for (uint32_t i = 0; i < frame.components; ++i) {
        float v = colour->getComponent(uint8_t(i));
        if (!(v > 0.0f)) v = 0.0f;  // NaN too
        if (v > 1.0f) v = 1.0f;
        // Adding 0.5 rounds to the nearest byte: 0.5 gives 127.5 + 0.5 = 128, and 1.0 gives 255.
        bytes[i] = uint8_t(v * 255.0 + 0.5);
    }
}

// The colour is worked out once, so the spans need only byte copies. colourBytes refuses all
// counts but 1 and 3, which is why the second branch can assume three.
void CRopRenderer::fillSolid(const ShapePtr& shape, const shared_ptr<IDOMSolidColorBrush>& brush,
                             const SpacePtr& space, int32_t intent, CFrameBuffer& frame) {
    if (!brush || !space || !shape || !frame.data) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    uint8_t bytes[3] = {};
    colourBytes(*this, brush, space, intent, frame, bytes);
    const uint32_t n = frame.components;
    forEachSpan(*shape, frame, [&](uint8_t* p, int64_t x0, int64_t x1, int64_t) {
        const size_t count = size_t(x1 - x0);
        if (n == 1) {
            std::memset(p, bytes[0], count);
        } else if (count) {
            // One pixel, then the span doubled from what is already written.
            p[0] = bytes[0];
            p[1] = bytes[1];
            p[2] = bytes[2];
            for (size_t done = 1; done < count;) {
                // For 10 pixels the copies are 1, 2, 4 and then the remaining 2. Since more is at
                // most done, source and target do not overlap, as memcpy requires.
                const size_t more = std::min(done, count - done);
                std::memcpy(p + done * 3, p, more * 3);
                done += more;
            }
        }
    });
}

}  // namespace TulnOrvo
