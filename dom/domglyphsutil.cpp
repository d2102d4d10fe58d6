// What glyph runs derive from themselves: the placement of one glyph, the
// run as one path node of outlines, the outline shapes and overlap test, and
// splitting a run into one run per cluster or per glyph.
#include <cmath>

#include "dombrush.h"
#include "domfont.h"
#include "domglyphsimpl.h"
#include "domgroup.h"
#include "dompath.h"
#include "domshape.h"
#include "domstroker.h"
#include "fontlibrary.h"
#include "glyphsclusters.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "dom\\domglyphsutil";
constexpr double kItalicShear = 0.34202;  // sin 20 degrees

// It never returns, so callers use it as a guard and dereference the checked pointer on the next
// line without an else branch.
[[noreturn]] void fail(int code, int line, const char* message = nullptr) {
    if (message) throwKPLErrorWithMessage(code, kPlace, line, message);
    throwKPLError(code, kPlace, line);
}

// The source the font library lays the run out with (a Type 3 font is its own).
shared_ptr<IDOMFontSource> outlineSource(const shared_ptr<IDOMFont>& font) {
    // The check has to come first because the font type is read through the pointer in the next
    // statement.
    if (!font) fail(KPL_ERR_INVALID_GLYPHS, __LINE__);
    return font->getFontType() == eDOMFontType3 ? shared_ptr<IDOMFontSource>(font) : font->getFontSource();
}

// An adjusted glyph moves the pen by its own advances on both axes. Any other glyph uses the
// font's advance and leaves y alone: at em 10 a fontAdvance of 0.5 takes the pen from (100, 50) to
// (105, 50). glyphsOverlap and splitRun both step with this function, so the overlap test looks at
// glyphs where the split will put them.
PointTmpl<double> advanced(const PointTmpl<double>& pen, double em, const IDOMGlyph::Data& g) {
    if (g.isAdjusted) return PointTmpl<double>(pen.x + em * g.advance, pen.y + em * g.advanceY);
    return PointTmpl<double>(pen.x + em * g.fontAdvance, pen.y);
}

// A fill can introduce transparency unless it is an opaque solid colour or
// the null brush; other brushes are taken to (the content checks that would
// tell come with the transparency tests).
bool fillMayBeTransparent(const shared_ptr<IDOMBrush>& fill) {
    // Without a fill nothing is painted, so there is nothing to blend.
    if (!fill) return false;
    if (fill->getBrushType() == eDOMNullBrush) return false;
    if (auto solid = objectCast<IDOMSolidColorBrush>(fill)) {
        shared_ptr<IDOMColor> color = solid->getColor();
        // Opacity sits in two places, on the brush and in its colour, and both must be exactly 1
        // for the fill to count as opaque.
        return solid->getOpacity() != 1.0f || color->getAlpha() != 1.0f;
    }
    return true;
}

}  // namespace

// Maps outline coordinates, in units of the em with y up, to run coordinates with y down. Every
// preMultiply puts its step in front of those already there, so a point is first turned
// (sideways), then sheared (italic), then shifted (bold), and last scaled, flipped and moved to
// the pen. At em 10 and pen (100, 200), with no offsets or simulations, the outline point (0.5,
// 0.7) lands on (105, 193).
CTransformMatrix<double> glyphPlacementMatrix(double em, const IDOMGlyph::Data& g, const PointTmpl<double>& pen,
                                              int32_t simulations, bool sideways) {
    // The sign differs for sideways glyphs because the turn below adds 2 * vOffset of its own,
    // which the flip makes negative. At em 10 and vOffset 0.1 that is 1 - 2 = -1, the same rise of
    // one unit that an upright glyph gets directly.
    const double s = sideways ? 1.0 : -1.0;
    CTransformMatrix<double> m(em, 0, 0, -em, pen.x + em * g.uOffset, pen.y + s * em * g.vOffset);
    // The codes are 1 for italic, 2 for bold and 3 for both; any other value leaves the outline
    // plain.
    const bool bold = simulations == 2 || simulations == 3;
    const bool italic = simulations == 1 || simulations == 3;
    // The shift is half of the 0.02 em stroke that toPathNode and outlineShape add for bold. The
    // stroke grows the outline by 0.01 em on each side, so moving it right and up by that much
    // keeps the left and bottom edges in place. Change the two numbers together.
    if (bold) m.preMultiply(CTransformMatrix<double>(1, 0, 0, 1, 0.01, 0.01));
    // x grows with height while the baseline stays fixed: a point 0.7 em up moves right by about
    // 0.24 em.
    if (italic) m.preMultiply(CTransformMatrix<double>(1, 0, kItalicShear, 1, 0, 0));
    if (sideways) {
        // Under italic a sideways glyph also shifts by half its height times the shear, about
        // 0.171 em for a height of 1. The shift is part of the turn, so it is applied before the
        // shear.
        const double dx = italic ? g.bounds.height * 0.5 * kItalicShear : 0.0;
        // A quarter turn anticlockwise in the y-up outline space: (x, y) becomes (-y, x) before
        // the offsets are added.
        m.preMultiply(CTransformMatrix<double>(0, 1, -1, 0, dx, 2 * g.vOffset));
    }
    return m;
}

// Bakes the placement of each glyph into the points of one shared geometry. The node's transform
// therefore holds the run's render transform alone, and fill, opacity, mask, clip and blend mode
// apply once to the whole run instead of glyph by glyph. A run without glyphs gives a node with an
// empty geometry.
shared_ptr<IDOMPathNode> CDOMGlyphs::toPathNode() const {
    if (!m_factory) fail(KPL_ERR_GENERAL, __LINE__, "Bad internal state of glyphs node");
    DOMGlyphDataVector records;
    getGlyphs(records);
    shared_ptr<IFontLibrary> library = IFontLibrary::create(m_factory);
    const Data run = record();

    IDOMPathNode::Data d;
    d.transform = run.renderTransform;
    d.fill = run.fill;
    d.opacity = run.opacity;
    d.opacityMask = run.opacityMask;
    d.clip = run.clip;
    d.blendMode = run.blendMode;
    if (run.styleSimulations == 2 || run.styleSimulations == 3) {
        // The bold simulation strokes the outlines with the fill paint.
        d.stroke = run.fill;
        // The geometry is already in run coordinates, so the thickness must be scaled by the em
        // size: 0.24 at em 12. outlineShape passes plain 0.02 because it strokes the unplaced
        // outline.
        d.strokeThickness = run.emSize * 0.02;
    }
    d.fillOverprint = run.overprint != 0;
    d.overprintMode = run.overprintMode != 0;
    // Under the non-zero rule, glyphs that overlap with the same winding stay filled where they
    // cross; even-odd would cut holes there.
    shared_ptr<IDOMPathGeometry> geometry =
        IDOMPathGeometry::create(m_factory, DOMFigureVector(), CTransformMatrix<double>(), eDOMFillNonZero);
    // Both pointers name the same object, so the figures appended in the loop below reach the node
    // through the record.
    d.geometry = geometry;
    shared_ptr<IDOMFontSource> source = outlineSource(run.font);

    PointTmpl<double> pen = run.origin;
    for (const IDOMGlyph::Data& g : records) {
        shared_ptr<IDOMPathNode> outline;
        library->getGlyphOutline(outline, source, uint32_t(run.fontIndex), g.glyphIndex);
        if (!outline) fail(KPL_ERR_UNDEFINED, __LINE__);
        const CTransformMatrix<double> m = glyphPlacementMatrix(run.emSize, g, pen, run.styleSimulations, run.sideways);
        // An outline without geometry adds no figures, but the pen still moves past it.
        if (shared_ptr<IDOMPathGeometry> shape = outline->getGeometry()) {
            for (const shared_ptr<IDOMPathFigure>& figure : shape->getFigures()) {
                if (!figure) fail(KPL_ERR_BAD_PATH_GEOMETRY, __LINE__, "Null figure encountered");
                DOMSegmentVector segments;
                for (const shared_ptr<IDOMPathSegment>& segment : figure->getSegments()) {
                    if (!segment) fail(KPL_ERR_BAD_PATH_GEOMETRY, __LINE__, "Null figure encountered");
                    const DOMPointVector* points = nullptr;
                    // Remembers which of the three segment types was found (1 lines, 2 cubic, 3
                    // quadratic), so that the same type is rebuilt from the mapped points. Any
                    // other type is an error, since its points could not be carried over.
                    int kind = 0;
                    if (auto* line = dynamic_cast<const IDOMPolyLineSegment*>(segment.get()))
                        points = &line->getPoints(), kind = 1;
                    else if (auto* cubic = dynamic_cast<const IDOMPolyBezierSegment*>(segment.get()))
                        points = &cubic->getPoints(), kind = 2;
                    else if (auto* quad = dynamic_cast<const IDOMPolyQuadraticBezierSegment*>(segment.get()))
                        points = &quad->getPoints(), kind = 3;
                    else
                        fail(KPL_ERR_GENERAL, __LINE__, "Unexpected segment type in glyph");
                    DOMPointVector mapped;
                    mapped.reserve(points->size());
                    // Mapping just the control points is enough: an affine transform of a Bézier
                    // curve is the curve of the transformed control points.
                    for (const PointTmpl<double>& p : *points) mapped.push_back(m.transform(p));
                    shared_ptr<IDOMPathSegment> made;
                    if (kind == 1)
                        made = IDOMPolyLineSegment::create(m_factory, true, mapped);
                    else if (kind == 2)
                        made = IDOMPolyBezierSegment::create(m_factory, true, mapped);
                    else
                        made = IDOMPolyQuadraticBezierSegment::create(m_factory, true, mapped);
                    if (!made)
                        fail(KPL_ERR_GENERAL, __LINE__,
                             "Internal error attempting to create a path for a glyph - could not create path segment");
                    segments.push_back(made);
                }
                // The start point is held by the figure and not by its segments, so it needs the
                // same matrix separately.
                geometry->appendFigure(
                    IDOMPathFigure::create(m_factory, m.transform(figure->getStartPoint()), true, true, segments));
            }
        }
        pen.x += run.emSize * g.advance;
    }
    shared_ptr<IDOMPathNode> path = createInstance<IDOMPathNode>(m_factory, DOMClassID::CDOMPathNode, &d);
    if (!path) fail(KPL_ERR_DOM_CREATE, __LINE__);
    return path;
}

namespace {

// The device pixels of one placed glyph outline (null for none).
shared_ptr<IDOMShape> outlineShape(IKPLClassFactory* factory, IFontLibrary& library,
                                   const shared_ptr<IDOMFontSource>& source, const IDOMGlyphs::Data& run,
                                   const IDOMGlyph::Data& g, const PointTmpl<double>& pen) {
    // The pixels include the bold widening, so two glyphs that touch only through their simulated
    // weight still count as overlapping.
    shared_ptr<IDOMPathNode> outline;
    library.getGlyphOutline(outline, source, uint32_t(run.fontIndex), g.glyphIndex);
    if (!outline) fail(KPL_ERR_UNDEFINED, __LINE__);
    const CTransformMatrix<double> m = glyphPlacementMatrix(run.emSize, g, pen, run.styleSimulations, run.sideways);
    shared_ptr<IDOMPathGeometry> geometry = outline->getGeometry();
    if (!geometry) return nullptr;
    // The length of the em square's diagonal after placement; for an upright glyph without italic
    // it is the em size times the square root of 2.
    const float d = float(std::hypot(m.xx + m.yx, m.xy + m.yy));
    // Picks the resolution so that this diagonal spans 300 pixels at 96 units to the inch,
    // whatever the text size. At em 12, d is about 16.97 and r about 1697. A collapsed matrix
    // would divide by zero and takes 100 instead.
    const float r = d > 0 ? 300.0f / (d / 96.0f) : 100.0f;
    shared_ptr<IDOMShape> shape;
    geometry->getShape(shape, factory, m, r);
    if (shape && (run.styleSimulations == 2 || run.styleSimulations == 3)) {
        CTransformMatrix<double> scaled = m;
        // All six entries are scaled, translation included, which turns the placement into pixels
        // at r; for r 1697 the factor is about 17.7.
        for (int i = 0; i < 6; ++i) scaled[i] *= double(r) / 96.0;
        shared_ptr<IDOMPathGeometry> stroked;
        if (!generateStrokeGeometry(stroked, geometry, scaled, 0.02, 10.0, 1, 0.0, DOMDashArray(), eDOMLineJoinMiter,
                                    eDOMLineCapFlat, eDOMLineCapFlat, eDOMLineCapFlat, factory) ||
            !stroked)
            fail(KPL_ERR_UNDEFINED, __LINE__);
        shared_ptr<IDOMShape> extra;
        stroked->getShape(extra, factory, m, r);
        if (extra) shape->unite(extra);
    }
    return shape;
}

bool glyphsOverlap(IKPLClassFactory* factory, const CDOMGlyphs& glyphs, const IDOMGlyphs::Data& run) {
    if (!run.font) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Fonts of other types are not measured. Answering true is the cautious choice, as it makes
    // splitContainer pick the transparency group.
    if (run.font->getFontType() != eDOMFontOpenType) return true;
    shared_ptr<IFontLibrary> library = IFontLibrary::create(factory);
    shared_ptr<IDOMFontSource> source = outlineSource(run.font);
    DOMGlyphDataVector records;
    glyphs.getGlyphs(records);
    std::vector<shared_ptr<IDOMShape>> shapes;
    PointTmpl<double> pen = run.origin;
    for (const IDOMGlyph::Data& g : records) {
        if (shared_ptr<IDOMShape> s = outlineShape(factory, *library, source, run, g, pen)) shapes.push_back(s);
        pen = advanced(pen, run.emSize, g);
    }
    // Tests each pair once and stops at the first hit. The cost is quadratic when nothing
    // overlaps: 100 shapes take 4950 tests.
    for (size_t i = 0; i < shapes.size(); ++i)
        for (size_t j = i + 1; j < shapes.size(); ++j)
            if (shapes[i]->intersects(shapes[j])) return true;
    return false;
}

// The node that holds the runs of a split, so that the painted result stays.
shared_ptr<IDOMNode> splitContainer(IKPLClassFactory* factory, const CDOMGlyphs& glyphs, const IDOMGlyphs::Data& run) {
    // These properties belong to the run as a whole. Applied to each part they would give another
    // picture wherever parts overlap, so they go on the container and splitRun clears them on the
    // parts.
    bool needsGroup = run.opacityMask || run.opacity != 1.0f || run.blendMode != kDOMBlendModeNormal;
    float factor = 1.0f;
    bool overlap = false;
    if (run.fill) {
        auto solid = objectCast<IDOMSolidColorBrush>(run.fill);
        // The transparency of a solid fill moves to the container, and splitRun makes the parts'
        // fill opaque to match. Brush opacity 0.5, alpha 0.5 and run opacity 0.5 give the
        // container 0.125. For other brushes the factor stays 1 and the brush keeps its own
        // transparency.
        if (solid) factor = solid->getOpacity() * solid->getColor()->getAlpha();
        // The overlap test renders each glyph, so it is left for last: a translucent solid fill
        // needs a group anyway, and an opaque one looks the same with or without overlaps.
        if (solid && factor != 1.0f)
            needsGroup = true;
        else if (fillMayBeTransparent(run.fill))
            overlap = glyphsOverlap(factory, glyphs, run);
    }
    shared_ptr<IDOMGroup> container;
    // Overlapping parts or a blend mode other than normal take a transparency group, an opacity or
    // mask alone takes a canvas, and a run with none of these takes a plain group.
    if (overlap || run.blendMode != kDOMBlendModeNormal) {
        container = IDOMTransparencyGroup::create(factory, CTransformMatrix<double>(), nullptr, factor * run.opacity,
                                                  run.opacityMask, run.blendMode, nullptr, false, overlap);
    } else if (needsGroup) {
        IDOMCanvas::Data c;
        c.opacity = factor * run.opacity;
        c.opacityMask = run.opacityMask;
        container = createInstance<IDOMCanvas>(factory, DOMClassID::CDOMCanvas, &c);
    } else {
        container = IDOMGroup::create(factory, CTransformMatrix<double>(), nullptr);
    }
    if (!container) fail(KPL_ERR_DOM_CREATE, __LINE__);
    // Clip, transform and user value are set once here. splitRun resets them on the template, or
    // the transform would act twice on each part.
    container->setClip(run.clip);
    container->setTransform(run.renderTransform);
    container->setUserValue(glyphs.getUserValue());
    return container;
}

}  // namespace

shared_ptr<IDOMNode> splitGlyphsNode(const shared_ptr<IDOMGlyphs>& glyphs, bool perGlyph) {
    // A null pointer and another implementation of IDOMGlyphs both leave self null, and both are
    // refused as bad arguments.
    auto* self = dynamic_cast<CDOMGlyphs*>(glyphs.get());
    if (!self) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return perGlyph ? self->splitToGlyphs() : self->split();
}

// Gives back either the run itself, when there is nothing to split, or a new container with one
// glyphs node per cluster or glyph. Callers must be ready for both results.
shared_ptr<IDOMNode> CDOMGlyphs::splitRun(bool perGlyph) const {
    shared_ptr<IDOMNode> self(const_cast<CDOMGlyphs*>(this));
    shared_ptr<IGlyphsClusters> clusters = getClusters();
    const uint32_t count = clusters->getCount();
    // By cluster, a single cluster is already the finest split. By glyph, a single cluster still
    // has to be split when it holds two or more glyphs.
    if (count == 0 || (!perGlyph && count == 1) ||
        (perGlyph && count == 1 && clusters->getCluster(0).glyphs.size() <= 1))
        return self;
    if (!m_factory) fail(KPL_ERR_UNDEFINED, __LINE__);
    const Data run = record();
    shared_ptr<IDOMNode> container = splitContainer(m_factory, *this, run);

    // The template carries no transparency: the container does.
    shared_ptr<IDOMGlyphs> tmpl = objectCast<IDOMGlyphs>(cloneNode(m_factory));
    if (!tmpl) fail(KPL_ERR_UNDEFINED, __LINE__);
    tmpl->setTransform(CTransformMatrix<double>());
    tmpl->setUserValue(nullptr);
    tmpl->setClip(nullptr);
    tmpl->setOpacityMask(nullptr);
    tmpl->setOpacity(1.0f);
    tmpl->setBlendMode(kDOMBlendModeNormal);
    // Only solid fills are made opaque, because splitContainer took the factor from those alone.
    // Any other fill stays on the template as it is.
    if (auto solid = objectCast<IDOMSolidColorBrush>(run.fill)) {
        shared_ptr<IDOMSolidColorBrush> opaque = cloneAs<IDOMSolidColorBrush>(solid, m_factory);
        shared_ptr<IDOMColor> color = opaque->getColor();
        if (color->getAlpha() != 1.0f) {
            // The colour is copied before its alpha changes, so that a colour object shared with
            // the run's own brush is not altered.
            shared_ptr<IDOMColor> copy = cloneAs<IDOMColor>(color, m_factory);
            copy->setAlpha(1.0f);
            opaque->setColor(copy);
        }
        opaque->setOpacity(1.0f);
        tmpl->setFill(opaque);
    }

    if (perGlyph) {
        shared_ptr<IGlyphsClusters> single;
        IGlyphsClusters::create(single);
        for (uint32_t i = 0; i < count; ++i) {
            const CGlyphsCluster& c = clusters->getCluster(i);
            // A cluster with one glyph or none goes over unchanged, code points included.
            if (c.glyphs.size() < 2) {
                single->appendCluster(c);
                continue;
            }
            for (uint32_t g = 0; g < c.glyphs.size(); ++g) {
                CGlyphsCluster& part = single->appendNewCluster();
                // Only the first glyph keeps the code points, so the text of the run is not
                // repeated. A cluster of three glyphs becomes three clusters, the first with all
                // the code points and the other two with none.
                if (g == 0) part.codePoints = c.codePoints;
                part.glyphs.push_back(c.glyphs[g]);
            }
        }
        clusters = single;
    }

    // Each part starts where the one before it ended. From x 100 at em 10, clusters with advances
    // 0.5 and 0.6 put the second part at 105 and the third at 111.
    PointTmpl<double> pen = run.origin;
    for (uint32_t i = 0; i < clusters->getCount(); ++i) {
        shared_ptr<IDOMGlyphs> part = objectCast<IDOMGlyphs>(tmpl->cloneNode(m_factory));
        if (!part) fail(KPL_ERR_UNDEFINED, __LINE__);
        part->setCompleted();
        shared_ptr<IGlyphsClusters> one;
        IGlyphsClusters::create(one);
        one->appendCluster(clusters->getCluster(i));
        part->setFromClusters(one);
        part->setOriginX(pen.x);
        part->setOriginY(pen.y);
        container->appendChild(part);
        DOMGlyphDataVector records;
        // The records are read back from the finished part, so the pen follows the advances that
        // this part holds. This must come after setFromClusters.
        part->getGlyphs(records);
        for (const IDOMGlyph::Data& g : records) pen = advanced(pen, part->getFontRenderingEmSize(), g);
    }
    container->setCompleted();
    return container;
}

}  // namespace KPL
