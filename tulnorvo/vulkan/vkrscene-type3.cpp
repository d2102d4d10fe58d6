// Type 3 glyphs: each glyph's content walked once into its coverage (paths,
// nested runs and image masks; colours are dropped) in a raster of the
// glyph's snapped box, cached without its position.
#include <cmath>
#include <cstring>

#include "domfonttype3.h"
#include "domform.h"
#include "domgroup.h"
#include "domimagefilters.h"
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "dompath.h"
#include "domstroker.h"
#include "kplerror.h"
#include "kplhash.h"
#include "pdfobjects.h"
#include "tulnshapes.h"
#include "vkrglyphs.h"
#include "vkrscene.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

// Turns each Type 3 glyph of a run into one coverage shape and places it on the page, drawing a
// glyph's content again only when the shape cache has no entry for its key. renderGlyphs sets the
// raster size and clears the accumulated shape, then sends the glyph's content through renderNode,
// which recurses over groups, forms, paths and nested runs while composing matrices and narrowing
// the clip. Every painted leaf ends in addShape, which unites it into that accumulated shape.
// Image masks take a longer way: they are sampled pixel by pixel into a byte raster of the current
// raster size and turned back into a shape. A nested Type 3 run gets a handler of its own, so the
// outer glyph's raster size and accumulated shape stay untouched.
constexpr const char* kPlace = kVkRGlyphsPlace;

[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void internal(const char* text, int line = __builtin_LINE()) { throwVornInternalError(text, kPlace, line); }
[[noreturn]] void fail(int32_t code, int line = __builtin_LINE()) { KPL::throwKPLError(code, kPlace, line); }


// Works on a copy because transformRect changes its argument in place; callers go on using the
// rectangle they passed in.
KPL::RectTmpl<double> mapped(const KPL::RectTmpl<double>& r, const KPL::CTransformMatrix<double>& m) {
    KPL::RectTmpl<double> out = r;
    m.transformRect(out);
    return out;
}

// Drops the translation and keeps scale, rotation and skew. Box snapping and cache keys use this
// form, so neither depends on where the run stands.
KPL::CTransformMatrix<double> linearOf(KPL::CTransformMatrix<double> m) {
    m.dx = m.dy = 0;
    return m;
}

// b then a: a point goes through b first.
KPL::CTransformMatrix<double> then(const KPL::CTransformMatrix<double>& first, const KPL::CTransformMatrix<double>& second) {
    // Composes in the order in which a point meets the matrices: doubling followed by a move of 10
    // takes x = 3 to 6 and then to 16. Swapping the arguments would give 26, so callers pass the
    // inner transform first and the parent's second.
    KPL::CTransformMatrix<double> m = first;
    m.postMultiply(second);
    return m;
}

// There is no fallback matrix: a font without a dictionary, without the array, or with other than
// six numbers in it raises an internal error and ends the run.
KPL::CTransformMatrix<double> readFontMatrix(const KPL::shared_ptr<KPL::IDOMType3Font>& font) {
    KPL::shared_ptr<TulnOrvo::IPDFDictionary> dictionary = font->getFontDictionary();
    if (!dictionary) internal("Internal Error: Type 3 font has no dictionary");
    KPL::shared_ptr<TulnOrvo::IPDFArray> array = KPL::objectCast<TulnOrvo::IPDFArray>(dictionary->get("FontMatrix"));
    if (!array) internal("Internal Error: Type 3 font has no FontMatrix");
    KPL::CKPLVector<double> v;
    // The element count is checked before and after the conversion, because v[0] to v[5] are read
    // below without further tests.
    if (array->getSize() != 6 || !array->getNumbers(v) || v.size() != 6)
        internal("Internal Error: Invalid type 3 FontMatrix");
    return KPL::CTransformMatrix<double>(v[0], v[1], v[2], v[3], v[4], v[5]);
}

}  // namespace

CType3Handler::CType3Handler(const KPL::shared_ptr<KPL::IKPLClassFactory>& factory, CVulkanRenderer& renderer)
    : CVkRFontHandler(factory, renderer), m_gray(KPL::IDOMColorSpaceDeviceGray::create(factory.get())) {}

CType3Handler::~CType3Handler() = default;

KPL::RectTmpl<double> CType3Handler::snapGlyphBox(const KPL::RectTmpl<double>& box,
                                                   const KPL::CTransformMatrix<double>& fm) {
    KPL::CTransformMatrix<double> inverse = linearOf(fm);
    // A font matrix that cannot be inverted has no glyph units to snap to, so the box comes back
    // unchanged.
    if (!inverse.invert()) return box;
    double x1, y1, x2, y2;
    // A negative size collapses to a single point, which still receives the margin below: a point
    // at 0 becomes the range -1 to 1.
    if (box.width < 0 || box.height < 0) {
        x1 = x2 = box.x;
        y1 = y2 = box.y;
    } else {
        const KPL::RectTmpl<double> g = mapped(box, inverse);
        x1 = g.x;
        y1 = g.y;
        x2 = g.x + g.width;
        y2 = g.y + g.height;
    }
    // The margin is added after rounding, so an edge that already lies on a whole unit still moves
    // outwards by one.
    const double ax = std::floor(x1) - 1, ay = std::floor(y1) - 1;
    const KPL::RectTmpl<double> snapped(ax, ay, std::ceil(x2) + 1 - ax, std::ceil(y2) + 1 - ay);
    return mapped(snapped, linearOf(fm));
}

// Fills out with one placed shape for each glyph that leaves coverage. Skipped glyphs get no
// entry, so positions in out do not match positions in the run. Bad arguments and unsupported runs
// throw; an empty, fully transparent or unfilled run just leaves out empty.
void CType3Handler::renderGlyphs(const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs, const CTransformState& transform,
                                 const KPL::shared_ptr<KPL::IDOMShape>& clip, std::vector<CVkRPlacedShape>& out) {
    if (!glyphs || !clip) badArguments();
    if (!m_factory) fail(KPL::KPL_ERR_UNDEFINED);
    KPL::shared_ptr<KPL::IDOMType3Font> font = KPL::objectCast<KPL::IDOMType3Font>(glyphs->getFont());
    if (!font) internal("Internal Error: expected Type 3 font");
    // Cleared before the early return below, so a run that paints nothing does not leave the
    // caller's earlier shapes in place.
    out.clear();
    if (glyphs->getBounds(true, true).isEmpty() || glyphs->getOpacity() == 0.0f || !glyphs->getFill()) return;
    if (glyphs->getIsSideways()) internal("Internal Error, cannot render sideways type 3 glyphs");
    if (glyphs->getStyleSimulations() != 0) internal("Internal Error, cannot render style simulated type 3 glyphs");
    // The depth grows by one with each nested Type 3 run (see renderGlyphsNode), which stops a
    // font whose glyphs show text in that same font from recursing without end.
    if (m_depth > kMaxDepth) badArguments();

    const double em = glyphs->getFontRenderingEmSize();
    // M': the run's em space (at the origin) to the page.
    KPL::CTransformMatrix<double> runMatrix(em, 0, 0, em, glyphs->getOriginX(), glyphs->getOriginY());
    runMatrix.postMultiply(transform.transform);
    const KPL::CTransformMatrix<double> fm = readFontMatrix(font);

    // The font's hash is the base of every glyph key here. Without it, glyphs of different fonts
    // could share a cache entry, so a font that cannot be hashed is an error and not merely
    // uncached.
    auto* hashable = dynamic_cast<KPL::IDOMHashable*>(font.get());
    uint64_t fontHash = 0;
    if (!hashable || !hashable->computeHash(fontHash))
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, u"Internal Error: Failed to hash a font");
    const uint32_t face = uint32_t(glyphs->getFontIndex());
    CVkRGlyphKey fKey;
    fKey.add64(fontHash);
    fKey.add32(face);
    // The run key gathers what all glyphs of the run share: font matrix, font hash, face index, em
    // size, style flags and the linear part of the run matrix. Anything else that comes to
    // influence a glyph's shape has to be added here too, or stale shapes will be found.
    uint64_t start = 0;
    KPL::hashMatrix(fm, &start);
    CVkRGlyphKey run(start);
    run.add64(fKey.value());
    run.addDouble(em);
    run.add32(uint32_t(glyphs->getStyleSimulations()));
    run.add32(glyphs->getIsSideways());
    uint64_t runKey = run.value();
    // The translation is removed before hashing, so the same glyph at two places on the page
    // yields one key and one cached shape.
    KPL::hashMatrix(linearOf(runMatrix), &runKey);

    KPL::DOMGlyphDataVector records;
    glyphs->getGlyphs(records);
    out.reserve(records.size());
    // The pen advances in em units along the run; runMatrix applies the em size and the page
    // transform later.
    double pen = 0;
    for (const KPL::IDOMGlyph::Data& record : records) {
        const double x = pen + record.uOffset, y = -record.vOffset;
        // Advanced before any of the skips below, so a missing or clipped glyph still takes up its
        // width. With advances of 0.5, a second glyph with uOffset 0.1 stands at x = 0.6 whether
        // or not the first was drawn.
        pen += record.advance;
        KPL::shared_ptr<KPL::IDOMGlyph> content = font->getGlyphByID(record.glyphIndex);
        if (!content || content->getBox().isEmpty()) continue;
        const KPL::CTransformMatrix<double>& m = runMatrix;
        // The second row is negated because glyph content has y pointing up and the run has it
        // pointing down: a content point (gx, gy) lands where runMatrix puts (x + gx, y - gy).
        const KPL::CTransformMatrix<double> toPage(m.xx, m.xy, -m.yx, -m.yy, m.xx * x + m.yx * y + m.dx,
                                                   m.xy * x + m.yy * y + m.dy);
        // The clip is in tile pixels.
        const KPL::CTransformMatrix<double> toTile = then(toPage, KPL::CTransformMatrix<double>(1, 0, 0, 1, -m_originX, -m_originY));
        // Tested before the box is computed and the cache is asked, so glyphs outside the clip
        // cost neither a key nor a raster.
        if (isOutsideClip(content, toTile, clip)) continue;
        const KPL::RectTmpl<double> box = mapped(snapGlyphBox(record.bounds, fm), linearOf(m));
        if (box.isEmpty()) continue;
        // The raster covers whole pixels: a box from -2.3 to 8.3 gives x0 = -3 and w = 9 + 3 = 12.
        // The corner x0, y0 is relative to the glyph's origin and is added back when the shape is
        // placed.
        const double x0 = std::floor(box.x), y0 = std::floor(box.y);
        const double w = std::ceil(box.x + box.width) - x0, h = std::ceil(box.y + box.height) - y0;
        // Written as a negated test so that a NaN width or height is skipped as well; a plain w <
        // 1 would let it through.
        if (!(w >= 1 && h >= 1)) continue;
        // A glyph larger than any page the renderer draws is not drawn.
        if (w > 65536.0 * 4 || h > 65536.0 * 4 || w * h > 2147483646.0) continue;
        // Has to come before renderNode: image masks inside the glyph allocate their raster from
        // this size and check their spans against it.
        setRasterSize(uint32_t(w), uint32_t(h));
        // The same linear part as toPage, but moved so that the box corner falls on pixel (0, 0).
        // The glyph's place on the page does not enter, which is what lets the resulting shape be
        // cached and reused.
        const KPL::CTransformMatrix<double> raster(m.xx, m.xy, -m.yx, -m.yy, -x0, -y0);

        CVkRGlyphKey glyph(runKey);
        // The glyph index goes in first, then addGlyphBoxAndName takes the record into account and
        // returns the key used for both lookup and storage.
        glyph.add32(record.glyphIndex);
        const uint64_t glyphKey = addGlyphBoxAndName(glyph.value(), record);

        KPL::shared_ptr<KPL::IDOMShape> shape = m_renderer.findCachedShape(glyphKey);
        m_renderer.countGlyphShape(bool(shape));
        if (!shape) {
            KPL::shared_ptr<KPL::IDOMShape> rasterClip = KPL::IDOMShape::create(
                m_factory.get(), 96.0f, KPL::RectTmpl<int>(0, 0, int(w), int(h)));
            // Coverage is gathered in this member across the whole walk, so it is reset for each
            // glyph; otherwise the previous glyph's shape would be united into this one.
            m_accumulated = nullptr;
            renderNode(content, raster, rasterClip);
            // A glyph that painted nothing is not cached, so it is walked again the next time it
            // occurs.
            if (!m_accumulated || m_accumulated->isEmpty()) continue;
            shape = KPL::cloneAs<KPL::IDOMShape>(m_accumulated, m_factory.get());
            m_renderer.getCaches().shapes.put(glyphKey, shape, 1);
        }
        // The page position of the glyph's origin plus the raster corner, rounded to whole pixels.
        // The fraction is lost on purpose of the key: an origin at 10.4 with x0 = -3 gives 7.4 and
        // is placed at 7, using the same shape as an origin at 10.0.
        const double px = x0 + m.dx + m.xx * x + m.yx * y, py = y0 + m.dy + m.xy * x + m.yy * y;
        place(shape, std::llround(px), std::llround(py), clip, out);
    }
}

// Compares bounding rectangles, so false means that the node may touch the clip, not that it does.
// The matrix must lead into the clip's own pixel space.
bool CType3Handler::isOutsideClip(const KPL::shared_ptr<KPL::IDOMNode>& node, const KPL::CTransformMatrix<double>& matrix,
                                  const KPL::shared_ptr<KPL::IDOMShape>& clip) {
    KPL::RectTmpl<double> bounds = mapped(node->getBounds(true, true), matrix);
    bounds.intersect(clip->getBounds());
    return bounds.isEmpty();
}

KPL::shared_ptr<KPL::IDOMShape> CType3Handler::narrowClip(const KPL::shared_ptr<KPL::IDOMPathGeometry>& clipGeometry,
                                                          const KPL::CTransformMatrix<double>& matrix,
                                                          const KPL::shared_ptr<KPL::IDOMShape>& clip) {
    if (!clip) badArguments();
    // Without clip geometry the caller's own shape is returned, not a copy. The result must
    // therefore not be modified: callers pass it on or use it as the argument of intersect.
    if (!clipGeometry) return clip;
    KPL::shared_ptr<KPL::IDOMShape> cut = m_renderer.getCachedShape(clipGeometry, matrix, 1);
    cut->intersect(clip);
    return cut;
}

// Children are walked in document order, all with the same matrix and clip. Order has no effect on
// the result, since coverage is a plain union.
void CType3Handler::renderChildren(const KPL::shared_ptr<KPL::IDOMNode>& node, const KPL::CTransformMatrix<double>& matrix,
                                   const KPL::shared_ptr<KPL::IDOMShape>& clip) {
    if (!node) badArguments();
    for (KPL::shared_ptr<KPL::IDOMNode> child = node->getFirstChild(); child; child = child->getNextSibling())
        renderNode(child, matrix, clip);
}

// Dispatches one node of the glyph's content and recurses. The matrix leads from the node's parent
// space to raster pixels, and each case that has a transform of its own composes it before going
// on. An unknown node type throws, so a new kind of content needs a case here.
void CType3Handler::renderNode(const KPL::shared_ptr<KPL::IDOMNode>& node, const KPL::CTransformMatrix<double>& matrix,
                               const KPL::shared_ptr<KPL::IDOMShape>& clip) {
    if (!node || !clip) badArguments();
    // Forms may show themselves: the walk's depth is bounded.
    CVkRBuildNesting nesting;
    switch (node->getNodeType()) {
        case KPL::eDOMGroupNode: {
            KPL::shared_ptr<KPL::IDOMGroup> group = KPL::objectCast<KPL::IDOMGroup>(node);
            if (!group) badArguments();
            const KPL::CTransformMatrix<double> m = then(group->getTransform(), matrix);
            // The group's clip is mapped with the group's own transform included, because its
            // geometry lies in the same space as the children.
            KPL::shared_ptr<KPL::IDOMShape> narrowed = narrowClip(group->getClip(), m, clip);
            renderChildren(node, m, narrowed);
            return;
        }
        // These two receive the parent's matrix unchanged and apply the node's own transform
        // themselves.
        case KPL::eDOMCharPathGroupNode: renderCharPathGroup(node, matrix, clip); return;
        case KPL::eDOMGlyphsNode: renderGlyphsNode(node, matrix, clip); return;
        case KPL::eDOMGlyphNode:
        // A glyph or form node adds no transform or clip here. For a form, the instance that shows
        // it has already supplied the transform.
        case KPL::eDOMFormNode: renderChildren(node, matrix, clip); return;
        case KPL::eDOMPathNode: renderPath(node, matrix, clip); return;
        case KPL::eDOMFormInstanceNode: {
            KPL::shared_ptr<KPL::IDOMFormInstance> instance = KPL::objectCast<KPL::IDOMFormInstance>(node);
            if (!instance) badArguments();
            KPL::shared_ptr<KPL::IDOMForm> form = instance->getForm();
            // An instance without a form paints nothing and is not an error. The form goes back
            // through renderNode, so each level of forms showing forms passes the nesting guard
            // again.
            if (form) renderNode(form, then(instance->getTransform(), matrix), clip);
            return;
        }
        default: internal("Internal Error: Unexpected node type in Type 3 handler");
    }
}

void CType3Handler::renderCharPathGroup(const KPL::shared_ptr<KPL::IDOMNode>& node,
                                        const KPL::CTransformMatrix<double>& matrix,
                                        const KPL::shared_ptr<KPL::IDOMShape>& clip) {
    KPL::shared_ptr<KPL::IDOMCharPathGroup> group = KPL::objectCast<KPL::IDOMCharPathGroup>(node);
    if (!group) badArguments();
    const KPL::CTransformMatrix<double> m = then(group->getTransform(), matrix);
    // The type decides which content is walked: 0 takes the stroke paths under the incoming clip,
    // 1 takes the clipped content under a clip narrowed by the group's own geometry. Missing
    // content paints nothing; any other type throws.
    switch (group->getCharPathType()) {
        case 0:
            if (KPL::shared_ptr<KPL::IDOMNode> content = group->getStrokePaths()) renderNode(content, m, clip);
            return;
        case 1: {
            KPL::shared_ptr<KPL::IDOMShape> narrowed = narrowClip(group->getClip(), m, clip);
            if (KPL::shared_ptr<KPL::IDOMNode> content = group->getClippedContent()) renderNode(content, m, narrowed);
            return;
        }
        default: internal("Internal Error: Invalid char path group type");
    }
}

// Text inside a glyph goes two ways: a Type 3 run is rendered by a nested handler, and a run in
// any other font is turned into an outline and treated as a path.
void CType3Handler::renderGlyphsNode(const KPL::shared_ptr<KPL::IDOMNode>& node,
                                     const KPL::CTransformMatrix<double>& matrix,
                                     const KPL::shared_ptr<KPL::IDOMShape>& clip) {
    KPL::shared_ptr<KPL::IDOMGlyphs> glyphs = KPL::objectCast<KPL::IDOMGlyphs>(node);
    if (!glyphs || !clip) badArguments();
    if (!m_factory) fail(KPL::KPL_ERR_UNDEFINED);
    KPL::shared_ptr<KPL::IDOMFont> font = glyphs->getFont();
    if (font && font->getFontType() == KPL::eDOMFontType3) {
        // A separate handler is needed because renderGlyphs overwrites the raster size and the
        // accumulated shape, both of which are still in use for the outer glyph.
        CType3Handler nested(m_factory, m_renderer);
        nested.m_depth = m_depth + 1;
        CTransformState state;
        state.transform = then(glyphs->getTransform(), matrix);
        std::vector<CVkRPlacedShape> shapes;
        nested.renderGlyphs(glyphs, state, clip, shapes);
        // The placed glyphs are merged into one shape first. If the nested run painted nothing the
        // merge returns null, which addShape ignores.
        addShape(nested.uniteGlyphShapes(shapes));
        return;
    }
    if (glyphs->getOpacity() == 0.0f || isOutsideClip(node, matrix, clip)) return;
    KPL::shared_ptr<KPL::IDOMPathNode> outline = glyphs->toPathNode();
    if (outline) renderPath(outline, matrix, clip);
}

// Fill and stroke are each cut to the narrowed clip and added separately, so a path with both
// contributes the union of the two. A path with neither adds nothing.
void CType3Handler::renderPath(const KPL::shared_ptr<KPL::IDOMNode>& node, const KPL::CTransformMatrix<double>& matrix,
                               const KPL::shared_ptr<KPL::IDOMShape>& clip) {
    KPL::shared_ptr<KPL::IDOMPathNode> path = KPL::objectCast<KPL::IDOMPathNode>(node);
    if (!path || !clip) badArguments();
    if (!m_factory) fail(KPL::KPL_ERR_UNDEFINED);
    // The bounds are tested with the parent's matrix, while the geometry and the path's clip below
    // use m, which includes the path's own transform.
    if (isOutsideClip(node, matrix, clip)) return;
    KPL::shared_ptr<KPL::IDOMBrush> fill = path->getFill(), stroke = path->getStroke();
    const KPL::CTransformMatrix<double> m = then(path->getTransform(), matrix);
    KPL::shared_ptr<KPL::IDOMShape> narrowed = narrowClip(path->getClip(), m, clip);
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry = path->getGeometry();
    if (narrowed->isEmpty() || !geometry) return;
    if (fill) {
        KPL::shared_ptr<KPL::IDOMShape> shape = m_renderer.getCachedShape(geometry, m, 1);
        shape->intersect(narrowed);
        fillShape(shape, fill, m);
    }
    if (stroke) {
        KPL::shared_ptr<KPL::IDOMPathGeometry> outline;
        // The stroke becomes an outline that is then filled like any other geometry. The outline
        // is mapped with m afterwards, so it is still in the path's own space although m is passed
        // to the generator.
        if (!KPL::generateStrokeGeometry(outline, geometry, m, path->getStrokeThickness(), path->getStrokeMiterLimit(),
                                         0, path->getStrokeDashOffset(), path->getStrokeDashArray(),
                                         path->getStrokeLineJoin(), path->getStrokeStartLineCap(),
                                         path->getStrokeEndLineCap(), path->getStrokeDashCap(), m_factory.get()) ||
            !outline)
            internal("Internal Error: Unable to generate stroked geometry for a path");
        KPL::shared_ptr<KPL::IDOMShape> shape = m_renderer.getCachedShape(outline, m, 1);
        if (!shape) badArguments();
        shape->intersect(narrowed);
        fillShape(shape, stroke, m);
    }
}

// Decides what a brush leaves of the shape once colour is ignored. Solid and null brushes cover
// all of it, a masked brush covers what its image lets through, and any other brush throws because
// it has no coverage meaning here.
void CType3Handler::fillShape(const KPL::shared_ptr<KPL::IDOMShape>& shape, const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                              const KPL::CTransformMatrix<double>& matrix) {
    if (!shape || !brush) badArguments();
    if (shape->isEmpty()) return;
    switch (brush->getBrushType()) {
        case KPL::eDOMSolidColorBrush:
        case KPL::eDOMNullBrush: addShape(shape); return;
        case KPL::eDOMMaskedBrush: {
            KPL::shared_ptr<KPL::IDOMMaskedBrush> masked = KPL::objectCast<KPL::IDOMMaskedBrush>(brush);
            if (!masked) badArguments();
            addImageMask(shape, masked, matrix);
            return;
        }
        default: internal("Internal Error: Unexpected brush type while rendering type 3 glyph");
    }
}

// The single point where coverage enters the glyph. Null and empty shapes are ignored, so callers
// need not test their results.
void CType3Handler::addShape(const KPL::shared_ptr<KPL::IDOMShape>& shape) {
    if (!m_factory) fail(KPL::KPL_ERR_UNDEFINED);
    if (!shape || shape->isEmpty()) return;
    // The first shape is cloned because later calls unite into it in place. addImageMask passes in
    // shapes that it has also handed to the cache, and those must keep their content.
    if (!m_accumulated)
        m_accumulated = KPL::cloneAs<KPL::IDOMShape>(shape, m_factory.get());
    else
        m_accumulated->unite(shape);
}

// Merges placed glyphs into one shape in the coordinates of the outer raster. Returns null for an
// empty list.
KPL::shared_ptr<KPL::IDOMShape> CType3Handler::uniteGlyphShapes(const std::vector<CVkRPlacedShape>& shapes) {
    KPL::shared_ptr<KPL::IDOMShape> all;
    for (const CVkRPlacedShape& placed : shapes) {
        // The clone is what gets moved: placed.shape may be the very shape stored in the cache,
        // and offsetting it would shift every later use of that glyph.
        KPL::shared_ptr<KPL::IDOMShape> moved = KPL::cloneAs<KPL::IDOMShape>(placed.shape, m_factory.get());
        moved->offset(placed.x, placed.y);
        if (!all)
            all = moved;
        else
            all->unite(moved);
    }
    return all;
}

// --- Image masks inside glyphs ------------------------------------------------------------

KPL::shared_ptr<CType3Handler::CUnpackedImage> CType3Handler::CUnpackedImage::create(
    KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::IImageFrame>& frame) {
    // The factory has to be set before unpack, which refuses to run without it and uses it for the
    // bit depth filter.
    KPL::shared_ptr<CUnpackedImage> image = KPL::makeObject<CUnpackedImage>();
    image->factory = factory;
    image->unpack(frame);
    return image;
}

void CType3Handler::CUnpackedImage::unpack(const KPL::shared_ptr<KPL::IImageFrame>& given) {
    if (!factory || !given) badArguments();
    KPL::shared_ptr<KPL::IImageFrame> frame = given;
    // Frames of any other depth are converted first, so the mask sampling can treat one byte as
    // one sample. All sizes below are read from the converted frame, whose row length may differ.
    if (frame->getBPC() != 8) frame = KPL::IDOMImageBitScalerFilter::create(factory, 8)->createFrame(factory, frame);
    width = frame->getWidth();
    height = frame->getHeight();
    channels = frame->getNumChannels();
    stride = frame->getRawBytesPerRow();
    xResolution = float(frame->getXResolution());
    yResolution = float(frame->getYResolution());
    // Rows may carry padding but must hold all samples. The product is formed in 64 bits so that a
    // very wide image cannot wrap round and pass.
    if (uint64_t(stride) < uint64_t(channels) * width) internal("Unexpected raw bytes per row in image");
    // Also formed in 64 bits: a stride of 70000 with 70000 rows is 4900000000 bytes and is
    // refused, whereas 32 bits would have wrapped to 605032704 and passed the limit.
    const uint64_t bytes = uint64_t(stride) * height;
    if (bytes > 0x7FFFFFFFu) KPL::throwKPLError(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    samples.resize(uint32_t(bytes));
    // Rows are stored at multiples of the stride, padding included, which is the layout that
    // rasteriseImageMask indexes.
    for (uint32_t row = 0; row < height; ++row) frame->readScanLine(samples.data() + size_t(row) * stride, stride);
}

// Adds the part of area that the brush's image mask leaves painted. The result is cached under
// area, brush and matrix, so a repeated mask skips image decoding as well as sampling.
void CType3Handler::addImageMask(const KPL::shared_ptr<KPL::IDOMShape>& area,
                                 const KPL::shared_ptr<KPL::IDOMMaskedBrush>& brush,
                                 const KPL::CTransformMatrix<double>& matrix) {
    if (!area || !brush) badArguments();
    if (!m_factory) fail(KPL::KPL_ERR_UNDEFINED);
    // The colour under the mask is dropped, so the sub-brush has to be one that covers everything
    // evenly; others are refused.
    const int32_t sub = brush->getSubBrush()->getBrushType();
    if (sub != KPL::eDOMSolidColorBrush && sub != KPL::eDOMNullBrush)
        internal("Internal Error: Invalid mask brush type inside Type 3 glyph");
    // The area's hash belongs in the key because the cached coverage is already cut to that area.
    uint64_t areaHash = 0;
    auto* areaHashable = dynamic_cast<KPL::IDOMHashable*>(area.get());
    if (!areaHashable || !areaHashable->computeHash(areaHash)) internal("Internal Error: Failed to hash a shape");
    uint64_t brushHash = 0;
    auto* brushHashable = dynamic_cast<KPL::IDOMHashable*>(brush.get());
    if (!brushHashable || !brushHashable->computeHash(brushHash)) internal("Internal Error: Failed to hash masked brush");
    CVkRGlyphKey key(areaHash);
    key.add64(brushHash);
    uint64_t k = key.value();
    KPL::hashMatrix(matrix, &k);
    CVkRGlyphKey last(k);
    last.add32(1);
    const uint64_t maskKey = last.value();

    KPL::shared_ptr<KPL::IDOMShape> coverage = m_renderer.findCachedShape(maskKey);
    if (!coverage) {
        const KPL::CTransformMatrix<double> brushMatrix = then(brush->getBrushTransform(), matrix);
        const KPL::RectTmpl<double>& p = brush->getViewport();
        KPL::shared_ptr<KPL::IDOMPathGeometry> rect =
            KPL::IDOMPathGeometry::createFromRect(m_factory.get(), p, true, KPL::CTransformMatrix<double>());
        // The image shows only inside the brush's viewport, so the viewport is mapped to raster
        // pixels and cut with the area. If nothing remains, the method returns before the image is
        // decoded.
        KPL::shared_ptr<KPL::IDOMShape> viewport = m_renderer.getCachedShape(rect, brushMatrix, 1);
        viewport->intersect(area);
        if (viewport->isEmpty()) return;
        KPL::shared_ptr<KPL::IImageFrame> frame = brush->getImageSource()->getImageFrame(m_factory.get());
        if (!frame) badArguments();
        KPL::shared_ptr<CUnpackedImage> image = CUnpackedImage::create(m_factory.get(), frame);
        const KPL::RectTmpl<double>& v = brush->getViewbox();
        // The viewbox is given in units of 1/96 inch and the image in its own resolution, so these
        // factors turn viewbox units into image pixels. At 192 dpi kx is 2, and a viewbox 50 wide
        // spans 100 pixels.
        const double kx = image->xResolution / 96.0, ky = image->yResolution / 96.0;
        const double vw = kx * v.width, vh = ky * v.height;
        KPL::CTransformMatrix<double> toBrush;
        // Maps image pixels to the viewport. With 100 pixels across a viewport 200 wide, the scale
        // is 2; with kx = 2 and v.x = 10, the offset is p.x - 40, so pixel 20 lands exactly on
        // p.x. The size tests keep the divisions away from zero.
        if (vw > 0 && p.width > 0 && vh > 0 && p.height > 0)
            toBrush = KPL::CTransformMatrix<double>(p.width / vw, 0, 0, p.height / vh, p.x - (p.width / vw) * kx * v.x,
                                                    p.y - (p.height / vh) * ky * v.y);
        // Sampling runs backwards, from raster pixel to image pixel, so the combined matrix is
        // inverted. If it has no inverse the image is flattened to nothing and no coverage is
        // added.
        KPL::CTransformMatrix<double> inverse = then(toBrush, brushMatrix);
        if (!inverse.invert()) return;
        coverage = rasteriseImageMask(viewport, *image, inverse);
        // A null result, from an area without spans or a raster too large for an image, is not
        // cached and adds nothing.
        if (coverage) m_renderer.getCaches().shapes.put(maskKey, coverage, 1);
    }
    addShape(coverage);
}

KPL::shared_ptr<KPL::IDOMShape> CType3Handler::rasteriseImageMask(const KPL::shared_ptr<KPL::IDOMShape>& area,
                                                                  const CUnpackedImage& image,
                                                                  const KPL::CTransformMatrix<double>& n) {
    if (!area) badArguments();
    int32_t count = 0;
    const KPL::TulnShapeBand* bands = area->getSpans(count);
    // Each band ends where the next one begins, so the last entry serves only as an end mark and a
    // single band describes no rows.
    if (!bands || count < 2) return nullptr;
    const uint64_t size = uint64_t(m_rasterWidth) * m_rasterHeight;
    if (size == 0) fail(KPL::KPL_ERR_OUT_OF_BOUNDS);
    // A raster beyond what any page needs is refused before it is allocated.
    if (size > (uint64_t(1) << 28)) fail(KPL::KPL_ERR_OUT_OF_MEMORY);
    std::vector<uint8_t> raster;
    try {
        // The raster starts at 255, meaning not covered; covered pixels are set to 0 below. Pixels
        // outside the area are never visited and keep 255.
        raster.assign(size_t(size), 255);
    } catch (const std::bad_alloc&) {
        fail(KPL::KPL_ERR_OUT_OF_MEMORY);
    }
    const uint8_t* samples = image.samples.data();
    const uint64_t sampleCount = image.samples.size();
    for (int32_t k = 0; k + 1 < count; ++k) {
        const KPL::TulnShapeBand& band = bands[k];
        const int32_t yEnd = bands[k + 1].y;
        for (int32_t y = band.y; y < yEnd; ++y) {
            if (y < 0 || uint32_t(y) >= m_rasterHeight) badArguments();
            // Edges come in pairs, start included and end excluded: 2, 5, 9, 12 covers pixels 2 to
            // 4 and 9 to 11. An odd edge left over at the end is ignored.
            for (int32_t i = 0; i + 1 < band.n; i += 2) {
                const int32_t x0 = band.x[i], x1 = band.x[i + 1];
                // A start equal to the raster width is let through, because the next test then
                // forces the end to the same value and the span is empty.
                if (x0 < 0 || uint32_t(x0) > m_rasterWidth) badArguments();
                if (x1 < x0 || uint32_t(x1) > m_rasterWidth) fail(KPL::KPL_ERR_OUT_OF_BOUNDS);
                for (int32_t x = x0; x < x1; ++x) {
                    // Samples at the pixel's centre, hence the half. Pixel (0, 0) is looked up at
                    // (0.5, 0.5) in raster space.
                    const double cx = n.xx * (x + 0.5) + n.yx * (y + 0.5) + n.dx;
                    const double cy = n.xy * (x + 0.5) + n.yy * (y + 0.5) + n.dy;
                    // Pixels that map outside the image stay uncovered. The lower limit is -1
                    // because the conversion below truncates towards zero: -0.4 becomes column 0.
                    // The form of the test also rejects NaN before it reaches the integer
                    // conversion.
                    if (!(cx > -1.0 && cy > -1.0 && cx < double(image.width) && cy < double(image.height))) continue;
                    const uint64_t column = uint64_t(int64_t(cx)), row = uint64_t(int64_t(cy));
                    // Only the first channel of a pixel is read, whatever the channel count. In a
                    // one-channel image of stride 16, column 3 of row 2 is byte 35.
                    const uint64_t at = column * image.channels + row * image.stride;
                    if (at >= sampleCount) fail(KPL::KPL_ERR_UNDEFINED);
                    if (samples[at] != 0) raster[size_t(y) * m_rasterWidth + size_t(x)] = 0;
                }
            }
        }
    }
    KPL::shared_ptr<KPL::IDOMImage> rasterImage = makeRasterImage(raster.data(), m_rasterWidth, m_rasterHeight, 8);
    // makeRasterImage returns null for sizes it does not take, and that null travels up to
    // addImageMask as no coverage.
    return rasterImage ? makeShapeFromRaster(rasterImage) : nullptr;
}

// Expects one byte per pixel with no padding between rows: the row length passed on is the width
// itself, and the byte count is width times height.
KPL::shared_ptr<KPL::IDOMImage> CType3Handler::makeRasterImage(const uint8_t* bytes, uint32_t width, uint32_t height,
                                                                uint8_t bitsPerComponent) {
    if (!m_factory) fail(KPL::KPL_ERR_UNDEFINED);
    if (!bytes || width == 0 || height == 0) fail(KPL::KPL_ERR_OUT_OF_BOUNDS);
    // A raster past the in-memory image's bounds would be a raw image in a
    // session's temporary store, which the renderer does not hold: such a
    // glyph mask is not drawn.
    if (width > 65534 || height > 65534 || uint64_t(width) * height > 2147483646u) return nullptr;
    // The casts to 16 bits lose nothing, because the size test above has already turned away
    // anything over 65534.
    return KPL::IDOMTrivialImage::create(m_factory.get(), KPL::IDOMColorSpaceDeviceGray::create(m_factory.get()),
                                         uint16_t(width), uint16_t(height), width, bitsPerComponent, bytes,
                                         uint64_t(width) * height, KPL::eImageExtraChannelNone, KPL::eDITNone);
}

KPL::shared_ptr<KPL::IDOMShape> CType3Handler::makeShapeFromRaster(const KPL::shared_ptr<KPL::IDOMImage>& image) {
    if (!m_factory) fail(KPL::KPL_ERR_UNDEFINED);
    // Uses 96 as the resolution below, the same value that renderGlyphs gives the raster clip, so
    // shapes made from masks and from paths can be united.
    KPL::TulnShape* span = KPL::makeShapeFromImage(m_factory.get(), image);
    if (!span) internal("Internal Error: Failed to make shape from image");
    KPL::IDOMShape::Data record;
    record.resolution = 96.0f;
    record.spanShape = span;
    KPL::shared_ptr<KPL::IDOMShape> shape = KPL::createInstance<KPL::IDOMShape>(m_factory.get(), KPL::DOMClassID::CDOMShape);
    if (!shape || !shape->init(record))
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_DOM_CREATE, kPlace, __LINE__,
                                      "Internal Error: Could not initialize new shape!");
    return shape;
}

}  // namespace TulnOrvo
