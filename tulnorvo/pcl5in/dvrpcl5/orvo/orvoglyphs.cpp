// The glyph accumulator of the PCL5 DOM device (see orvoglyphs.h).
#include "orvoglyphs.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "domclassids.h"
#include "domcolorspace.h"
#include "dompath.h"
#include "kplerror.h"
#include "kplhash.h"
#include "orvodevice.h"
#include "orvopaint.h"
#include "pcl5scan.h"
#include "roprender.h"

namespace TulnOrvo {

namespace {

// Characters arrive one at a time in addGlyph, which either adds them to the open run's clusters
// or flushes that run and opens another. The open run's pen, transforms, brush hash and raster
// state live in members, and the next character is tested against them. flush writes the clusters
// into the node as text and index entries, chooses the shape of the result and passes it to place,
// which swaps it for the placeholder; reset then clears the shared state. makeGlyphsNode shares
// newRunNode and writeIndices but not that state. The last run reaches the target only through a
// call of flush.
const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvoglyphs";
using Matrix = KPL::CTransformMatrix<double>;

Matrix toMatrix(const double m[6]) { return Matrix(m[0], m[1], m[2], m[3], m[4], m[5]); }

// The array order is xx, xy, yx, yy, dx, dy, the same as toMatrix reads; the join test in addGlyph
// indexes m_runTransform by it.
void fromMatrix(const Matrix& m, double out[6]) {
    out[0] = m.xx, out[1] = m.xy, out[2] = m.yx, out[3] = m.yy, out[4] = m.dx, out[5] = m.dy;
}

void identity(double m[6]) { fromMatrix(Matrix(), m); }

// An image or pattern brush; a solid colour is transformable too but lies the same in every space.
bool isTransformableBrush(const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
    // A null brush fails the first cast and counts as not transformable.
    return dynamic_cast<KPL::IDOMTransformableBrush*>(brush.get()) &&
           !dynamic_cast<KPL::IDOMSolidColorBrush*>(brush.get());
}

}  // namespace

// The factory is held as a plain pointer and not checked here, so it must outlive the accumulator.
CGlyphsAccumulator::CGlyphsAccumulator(KPL::IKPLClassFactory* factory) : m_factory(factory) {
    KPL::IGlyphsClusters::create(m_clusters);
    // The plain arrays and numbers have no initialisers of their own; this call gives them their
    // first values.
    reset();
}

KPL::shared_ptr<IGlyphsAccumulator> CGlyphsAccumulator::create(KPL::IKPLClassFactory* factory) {
    if (!factory) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    return KPL::shared_ptr<IGlyphsAccumulator>(new KPL::CRCObjectSingle<CGlyphsAccumulator>(factory));
}

// Ends the life of a run: the references it held are released and the cluster list is emptied but
// kept for the next run. It must come after the content is placed, since place needs the target,
// the placeholder and the device.
void CGlyphsAccumulator::reset() {
    m_run = nullptr;
    m_placeholder = nullptr;
    m_domFont = nullptr;
    m_font = nullptr;
    m_brush = nullptr;
    m_target = nullptr;
    if (m_clusters) m_clusters->clear();
    identity(m_runTransform);
    identity(m_inverseRunTransform);
    m_origin[0] = m_origin[1] = 0;
    m_pen[0] = m_pen[1] = 0;
    m_sideways = 0;
    m_noBackground = 0;
    m_unused = 1;
    m_brushHash = 0;
    // These raster values are defaults that addGlyph overwrites when it opens a run; without an
    // open run no code here reads them.
    m_rop3 = 252;
    m_sourceTransparent = 1;
    m_patternTransparent = 0;
    // The device is known just while a run is open: m_run set means m_device set, which flush
    // relies on when it dereferences it.
    m_device = nullptr;
}

KPL::shared_ptr<KPL::IDOMGlyphs> CGlyphsAccumulator::newRunNode(const OrvoGlyphPaint& paint, const Matrix& t,
                                                                const KPL::PointTmpl<double>& at, bool sideways,
                                                                COrvoDevice& device) const {
    // Em size 1 in the transform's own space, which is y up: the node's y down space is turned over in front of it.
    Matrix render(1, 0, 0, -1, 0, 0);
    // The flip is applied first and t second. An origin of (2.5, 3) is stored in the node as (2.5,
    // -3), the flip turns it back to (2.5, 3), and t takes it to the target.
    render.postMultiply(t);
    KPL::shared_ptr<KPL::IDOMGlyphs> run = KPL::IDOMGlyphs::create(
        m_factory, KPL::KPLString(), 1.0, KPL::PointTmpl<double>(at.x, -at.y),
        paint.brush ? device.brushInSpace(paint.brush, render) : nullptr, paint.domFont, 0, 0, render, nullptr, 1.0f);
    if (!run) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    // The flag covers the whole node, so addGlyph lets upright and sideways characters never share
    // a run.
    if (sideways) run->setIsSideways(1);
    return run;
}

// Builds the text and the index string in one pass over the clusters. With advances and rises in
// hundredths of an em, glyph 36 with advance 60 followed by glyph 37 with rise 10 gives
// "36,60;37,,0,10".
void CGlyphsAccumulator::writeIndices(const KPL::shared_ptr<KPL::IDOMGlyphs>& run,
                                      const KPL::shared_ptr<KPL::IGlyphsClusters>& clusters) {
    // One code unit and one entry a cluster; an offset keeps its empty u field as "0".
    KPL::KPLString text;
    std::string indices;
    char entry[64];
    const uint32_t n = clusters->getCount();
    for (uint32_t i = 0; i < n; ++i) {
        const KPL::CGlyphsCluster& c = clusters->getCluster(i);
        // A cluster without code points still adds one unit, U+FFFD, so that text and entries stay
        // in step.
        text.push_back(c.codePoints.size() > 0 ? char16_t(c.codePoints[0]) : char16_t(0xFFFD));
        // Just a run of one cluster can get here without an entry, because addGlyph gives an empty
        // entry to both sides of a join; the index string is then empty.
        if (c.glyphs.size() == 0) continue;
        const KPL::CIndicesGlyph& g = c.glyphs[c.glyphs.size() - 1];
        const double rise = g.hasVOffset ? double(g.vOffset) : 0;
        // The last cluster's advance is left out, as no character follows that it would have to
        // reach.
        if (i + 1 < n && g.hasAdvance) {
            if (rise != 0) {
                std::snprintf(entry, sizeof entry, "%u,%.6g,0,%.6g;", unsigned(g.index), double(g.advance), rise);
            } else {
                std::snprintf(entry, sizeof entry, "%u,%.6g;", unsigned(g.index), double(g.advance));
            }
        } else if (rise != 0) {
            std::snprintf(entry, sizeof entry, "%u,,0,%.6g%s", unsigned(g.index), rise, i + 1 < n ? ";" : "");
        } else {
            std::snprintf(entry, sizeof entry, "%u%s", unsigned(g.index), i + 1 < n ? ";" : "");
        }
        indices += entry;
    }
    run->setUnicodeString(text);
    run->setIndices(KPL::KPLSysString(indices.c_str()));
}

// Works in the space that paint.transform maps from, where one unit is an em. The tests run from
// state to geometry: first whether the open run is still the target's last child with the same
// paint, then whether the new position is near enough to its pen.
void CGlyphsAccumulator::addGlyph(const KPL::CGlyphsCluster& cluster, double origin[2], bool sideways,
                                  uint8_t noBackground, COrvoDevice& device, const OrvoGlyphPaint& paint,
                                  const double targetTransform[6], const KPL::shared_ptr<KPL::IDOMNode>& target) {
    // Without a brush nothing changes.
    const KPL::shared_ptr<KPL::IDOMBrush>& brush = paint.brush;
    // These returns leave origin in page space, as does the one for a collapsed transform below.
    if (!brush || !paint.domFont || !target) return;
    const Matrix& m = paint.transform;
    const uint8_t rop = device.painter().getRop();
    const uint8_t sourceTransparent = device.painter().getSourceTransparent() ? 1 : 0;
    const uint8_t patternTransparent = device.painter().getPatternTransparent() ? 1 : 0;
    // The target's transform after the current one.
    Matrix t = toMatrix(targetTransform);
    t.preMultiply(m);
    // A collapsed transform draws nothing; the origin goes into the space the transform maps from.
    const double det = m.xx * m.yy - m.xy * m.yx;
    if (det == 0) return;
    const double x = origin[0], y = origin[1];
    // Inverse of m written out. With a plain scale of 100, the page point (250, 300) becomes (2.5,
    // 3).
    const double xs = (m.yy * (x - m.dx) - m.yx * (y - m.dy)) / det;
    const double ys = (m.xx * (y - m.dy) - m.xy * (x - m.dx)) / det;
    origin[0] = xs, origin[1] = ys;
    // Whether it joins the open run.
    const bool placed = m_run && m_sideways == uint8_t(sideways) && m_noBackground == noBackground &&
                        m_target.get() == target.get() && m_placeholder &&
                        target->getLastChild().get() == static_cast<KPL::IDOMNode*>(m_placeholder.get());
    // The hash stands for the brush's content, so two brush objects of equal content can share a
    // run. A brush that offers no hash cannot be compared and never joins.
    auto* hashable = dynamic_cast<KPL::IDOMHashable*>(brush.get());
    uint64_t hash = 0;
    if (hashable && !hashable->computeHash(hash)) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    const bool transformable = isTransformableBrush(brush);
    KPL::PointTmpl<double> p(0, 0);
    // Just the linear part of t is compared, exactly; a differing translation is allowed because p
    // below is computed through both full transforms. A raster operation that uses the
    // destination, or an opaque source, keeps each character in a run of its own.
    bool join = placed && hashable && hash == m_brushHash && !transformable && t.xx == m_runTransform[0] &&
                t.xy == m_runTransform[1] && t.yx == m_runTransform[2] && t.yy == m_runTransform[3] &&
                paint.domFont.get() == m_domFont.get() && paint.font.get() == m_font.get() && rop == m_rop3 &&
                sourceTransparent == m_sourceTransparent && patternTransparent == m_patternTransparent &&
                !getRop3(rop)->usesDestination() && sourceTransparent;
    if (join) {
        // The new origin goes to the target's space and back through the run's inverse, which
        // gives it in the same units as m_pen.
        p = toMatrix(m_inverseRunTransform).transform(t.transform({xs, ys}));
        // The character may not lie left of the pen, nor more than 1.5 em to its right, nor more
        // than half an em off the baseline. With the pen at (2.5, 3), (3.1, 3) joins and (4.1, 3)
        // does not.
        join = p.x >= m_pen[0] && std::fabs(p.x - m_pen[0]) <= 1.5 && std::fabs(p.y - m_pen[1]) <= 0.5;
    }
    if (join) {
        // The last character's advance reaches this one; its rise off the baseline is its offset.
        KPL::CGlyphsCluster& last = m_clusters->getCluster(m_clusters->getCount() - 1);
        // The previous cluster may have come without an entry; it needs one to carry the advance.
        if (last.glyphs.size() == 0) last.glyphs.push_back(KPL::CIndicesGlyph());
        KPL::CIndicesGlyph& l = last.glyphs[last.glyphs.size() - 1];
        // The distance between the two origins replaces whatever advance the cluster came with:
        // from 2.5 to 3.1 em it is 60.
        l.advance = float((p.x - m_pen[0]) * 100);
        l.hasAdvance = true;
        KPL::CGlyphsCluster next = cluster;
        if (next.glyphs.size() > 1) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
        if (next.glyphs.size() == 0) next.glyphs.push_back(KPL::CIndicesGlyph());
        KPL::CIndicesGlyph& g = next.glyphs[0];
        // The cluster's own offset is added to the rise. A character 0.1 em above the baseline
        // with an offset of 5 gets 15.
        const double v = (p.y - m_pen[1]) * 100 + (g.hasVOffset ? double(g.vOffset) : 0);
        g.vOffset = float(v);
        g.hasVOffset = v != 0;
        m_clusters->appendCluster(next);
        // The y of the pen stays at the first character's baseline, so each rise is measured from
        // there and small steps do not add up unseen past the half em.
        m_pen[0] = p.x;
        return;
    }
    // A new run in a placeholder of its own.
    const bool sameTransformable = placed && transformable && hashable && hash == m_brushHash;
    // The old run has to be finished first, since the members below are about to be overwritten.
    flush();
    KPL::shared_ptr<KPL::IDOMGlyphs> run = newRunNode(paint, t, {xs, ys}, sideways, device);
    KPL::shared_ptr<KPL::IDOMGroup> placeholder = KPL::IDOMGroup::create(m_factory, Matrix(), nullptr);
    if (!placeholder) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    // Appending the empty group now fixes the run's place in the drawing order: what is appended
    // to the target later lies above the text, although the text is filled in afterwards.
    target->appendChild(placeholder);
    // Members are set once both objects exist; a failure before this point leaves no open run
    // behind.
    m_run = run;
    m_placeholder = placeholder;
    m_font = paint.font;
    m_domFont = paint.domFont;
    m_brush = brush;
    m_brushHash = hash;
    m_rop3 = rop;
    m_sourceTransparent = sourceTransparent;
    m_patternTransparent = patternTransparent;
    m_sideways = uint8_t(sideways);
    m_noBackground = noBackground;
    m_target = target;
    m_device = &device;
    fromMatrix(t, m_runTransform);
    Matrix inverse = t;
    // With a transform that cannot be inverted the identity takes its place, so the inverse always
    // holds defined numbers.
    if (!inverse.invert()) inverse = Matrix();
    fromMatrix(inverse, m_inverseRunTransform);
    m_origin[0] = m_pen[0] = xs;
    m_origin[1] = m_pen[1] = ys;
    m_clusters->clear();
    m_clusters->appendCluster(cluster);
    // A brush without a hash can take no further character, so its run is placed at once. The same
    // holds for a transformable brush that repeats the one of the run just flushed.
    if (!hashable || sameTransformable) flush();
}

// Makes a finished node at once, with text and indices, and neither appends it to a target nor
// finalises paint.font. A missing font gives null; a missing brush still gives a node, without a
// fill.
KPL::shared_ptr<KPL::IDOMGlyphs>& CGlyphsAccumulator::makeGlyphsNode(KPL::shared_ptr<KPL::IDOMGlyphs>& out,
                                                                     const KPL::CGlyphsCluster& cluster,
                                                                     double origin[2], bool sideways,
                                                                     COrvoDevice& device, const OrvoGlyphPaint& paint,
                                                                     const double targetTransform[6]) {
    out = nullptr;
    if (!paint.domFont) return out;
    const Matrix& m = paint.transform;
    Matrix t = toMatrix(targetTransform);
    t.preMultiply(m);
    const double det = m.xx * m.yy - m.xy * m.yx;
    // A collapsed transform keeps the origin where it is.
    if (det != 0) {
        const double x = origin[0], y = origin[1];
        origin[0] = (m.yy * (x - m.dx) - m.yx * (y - m.dy)) / det;
        origin[1] = (m.xx * (y - m.dy) - m.xy * (x - m.dx)) / det;
    }
    const KPL::PointTmpl<double> at(origin[0], origin[1]);
    KPL::shared_ptr<KPL::IDOMGlyphs> run = newRunNode(paint, t, at, sideways, device);
    KPL::shared_ptr<KPL::IGlyphsClusters> one;
    KPL::IGlyphsClusters::create(one);
    one->appendCluster(cluster);
    writeIndices(run, one);
    out = run;
    return out;
}

// Throws when the target is gone or no longer holds the placeholder, because the run would then
// have no place to give up.
void CGlyphsAccumulator::removePlaceholder() {
    if (!m_target || !m_target->extractChild(m_placeholder))
        pcl5Fail("Could not remove placeholder from DOM", kPlace, __LINE__);
}

void CGlyphsAccumulator::place(const KPL::shared_ptr<KPL::IDOMNode>& content) {
    // The device clips text to the logical page; a mark that shares the previous clip group joins it.
    KPL::shared_ptr<KPL::IDOMNode> node =
        m_device->clipText(content, m_target, KPL::shared_ptr<KPL::IDOMNode>(m_placeholder));
    // A null node means that nothing has to stand at this place, and the empty group must not stay
    // behind.
    if (!node) {
        removePlaceholder();
        return;
    }
    m_target->replaceChild(m_placeholder, node);
}

// Without an open run this does nothing, so it may be called at any time. The order matters: the
// font is finalised and the indices are written before the glyph boxes are measured, and the
// pattern flag is settled before the raster test reads it.
void CGlyphsAccumulator::flush() {
    if (!m_run) return;
    COrvoDevice& device = *m_device;
    // The font's glyphs are known once it is finalised: the run's box and cells need them.
    if (m_font) m_font->finalise();
    // 1.
    writeIndices(m_run, m_clusters);
    // A solid colour other than white is not transparent to the pattern.
    if (m_patternTransparent && dynamic_cast<KPL::IDOMSolidColorBrush*>(m_brush.get()) &&
        !COrvoPainter::isWhiteSolidBrush(m_brush))
        m_patternTransparent = 0;
    // 3.
    const bool needsRop = m_rop3 != 252 && (m_patternTransparent || m_rop3 != 240);
    if (needsRop) {
        flushRop(m_run);
        reset();
        return;
    }
    // Without the opaque source the run stands alone; with it, each glyph's cell is painted white under the run.
    if (m_sourceTransparent || m_noBackground) {
        place(m_run);
        reset();
        return;
    }
    KPL::shared_ptr<KPL::IDOMGroup> group = KPL::IDOMGroup::create(m_factory, Matrix(), nullptr);
    if (!group) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    // When no glyph has a box there is no background, and the group holds the run alone.
    if (KPL::shared_ptr<KPL::IDOMPathGeometry> cells = cellGeometry()) {
        KPL::shared_ptr<KPL::IDOMPathNode> background = KPL::IDOMPathNode::createFilled(
            m_factory, cells, device.whiteBrush(), Matrix(), nullptr, 1.0f, KPL::kDOMBlendModeNormal, 0);
        if (!background) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
        group->appendChild(background);
    }
    // The run follows the background, so that it is drawn over the white.
    group->appendChild(m_run);
    place(group);
    reset();
}

// Walks the glyph records with a pen of its own and emits one closed rectangle for each box. The
// indices must already be in the node, because the records come from it.
KPL::shared_ptr<KPL::IDOMPathGeometry> CGlyphsAccumulator::cellGeometry() const {
    // Each glyph's box from the pen, raised by its offset; none for a glyph of no box.
    KPL::DOMGlyphDataVector records;
    m_run->getGlyphs(records);
    const double e = m_run->getFontRenderingEmSize();
    const KPL::PointTmpl<double> o(m_run->getOriginX(), m_run->getOriginY());
    KPL::CDOMPointsListPathGeometryData data;
    data.factory = m_factory;
    // The geometry carries the run's render transform, which is why the path nodes made from it
    // get an identity matrix.
    data.transform = m_run->getTransform();
    data.fillRule = KPL::eDOMFillNonZero;
    double pen = o.x;
    bool any = false;
    for (const KPL::IDOMGlyph::Data& g : records) {
        const double w = g.bounds.width * e, h = g.bounds.height * e;
        // A box of zero size still counts as a cell; a negative width or height marks a glyph
        // without one.
        if (w >= 0 && h >= 0) {
            // The node's space is y down, so a positive offset is subtracted to raise the box.
            const double x = pen + (g.bounds.x + g.uOffset) * e, y = o.y + (g.bounds.y - g.vOffset) * e;
            const double corners[5][2] = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}, {x, y}};
            for (int i = 0; i < 4; ++i) {
                KPL::CDOMPointsListElement p;
                p.type = i == 0 ? KPL::eMoveTo : KPL::eLineTo;
                p.x = corners[i][0], p.y = corners[i][1];
                data.elements.push_back(p);
            }
            KPL::CDOMPointsListElement close;
            close.type = KPL::eClose;
            data.elements.push_back(close);
            any = true;
        }
        // The pen moves on for a glyph without a box too, or the cells after it would be shifted
        // left.
        pen += g.advance * e;
    }
    if (!any) return nullptr;
    // One end element closes the whole list, after the last cell.
    KPL::CDOMPointsListElement end;
    end.type = KPL::eEndPath;
    data.elements.push_back(end);
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry =
        KPL::createInstance<KPL::IDOMPathGeometry>(m_factory, KPL::DOMClassID::CDOMPointsListPathGeometry, &data);
    if (!geometry) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    return geometry;
}

// Expects a run whose font is finalised and whose indices are written; the caller resets
// afterwards.
void CGlyphsAccumulator::flushRop(const KPL::shared_ptr<KPL::IDOMGlyphs>& run) {
    // The raster-operation group the flattener reads: the run in black as the source, then as the paint; in
    // the opaque source the source is the run's box in white under the black run and the paint fills the box.
    COrvoDevice& device = *m_device;
    KPL::shared_ptr<KPL::IDOMGroup> group = KPL::IDOMGroup::create(m_factory, Matrix(), nullptr);
    if (!group) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    group->setProperty("RopGroup", KPL::PValue(int32_t(m_rop3)));
    if (m_patternTransparent) group->setProperty("PaintTransparent", KPL::PValue(true));
    // The source is a copy, so that filling it black leaves the run's own brush for the paint.
    KPL::shared_ptr<KPL::IDOMGlyphs> source = KPL::cloneAs<KPL::IDOMGlyphs>(run, m_factory);
    if (!source) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    source->setFill(device.blackBrush());
    if (m_sourceTransparent) {
        source->setProperty("RopSource", KPL::PValue(true));
        group->appendChild(source);
        run->setProperty("RopPaint", KPL::PValue(true));
        group->appendChild(run);
        place(group);
        return;
    }
    // The cells' bounds on the page; nothing to combine gives up the run's place.
    KPL::shared_ptr<KPL::IDOMPathGeometry> cells = cellGeometry();
    // The negative size stands for no box: without cells it fails the test below, as does a box of
    // zero width or height.
    KPL::RectTmpl<double> box(0, 0, -1, -1);
    if (cells) cells->getBounds(box, true);
    if (!(box.width > 0 && box.height > 0)) {
        removePlaceholder();
        return;
    }
    auto rectangle = [&](const KPL::shared_ptr<KPL::IDOMBrush>& fill) {
        KPL::CDOMRectPathGeometryData rect;
        rect.factory = m_factory;
        rect.corner0 = KPL::PointTmpl<double>(box.x, box.y);
        rect.corner1 = KPL::PointTmpl<double>(box.x + box.width, box.y + box.height);
        rect.closed = true;
        KPL::shared_ptr<KPL::IDOMPathGeometry> geometry =
            KPL::createInstance<KPL::IDOMPathGeometry>(m_factory, KPL::DOMClassID::CDOMRectPathGeometry, &rect);
        KPL::shared_ptr<KPL::IDOMPathNode> node =
            geometry ? KPL::IDOMPathNode::createFilled(m_factory, geometry, fill, Matrix(), nullptr, 1.0f,
                                                       KPL::kDOMBlendModeNormal, 0)
                     : nullptr;
        if (!node) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
        return node;
    };
    KPL::shared_ptr<KPL::IDOMGroup> s = KPL::IDOMGroup::create(m_factory, Matrix(), nullptr);
    KPL::shared_ptr<KPL::IDOMGroup> p = KPL::IDOMGroup::create(m_factory, Matrix(), nullptr);
    if (!s || !p) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    s->setProperty("RopSource", KPL::PValue(true));
    s->appendChild(rectangle(device.whiteBrush()));
    s->appendChild(source);
    p->setProperty("RopPaint", KPL::PValue(true));
    // The rectangle has no transform of its own, so it takes the brush as the caller gave it and
    // not the one converted for the run's space.
    p->appendChild(rectangle(m_brush));
    // In this branch the run itself is not placed; its black copy in the source group gives the
    // shape.
    group->appendChild(s);
    group->appendChild(p);
    place(group);
}

}  // namespace TulnOrvo
