// Characters and masks on the PCL5 DOM device (see orvodevice.h).
#include <cmath>
#include <cstdio>
#include <string>

#include "dombrush.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "domimage.h"
#include "domclassids.h"
#include "domcolorspace.h"
#include "dompath.h"
#include "kplerror.h"
#include "kplhash.h"
#include "orvodevice.h"
#include "orvopaint.h"
#include "roprender.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pcl5in\\orvodevice";
constexpr double kDom = 96.0 / 7200.0;

// One UTF-16 unit a glyph keeps the run's text and glyphs one to one.
char16_t textUnit(char32_t unicode) {
    return unicode > 0 && unicode < 0xFFFE && (unicode < 0xD800 || unicode > 0xDFFF) ? char16_t(unicode)
                                                                                       : char16_t(0xFFFD);
}

// A pattern or image brush is laid in each run's own space: its runs hold one character.
bool isPatternBrush(const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
    return dynamic_cast<KPL::IDOMTransformableBrush*>(brush.get()) &&
           !dynamic_cast<KPL::IDOMSolidColorBrush*>(brush.get());
}

// One brush, or two that paint alike (the structural hash); a brush that cannot be hashed is error 2.
bool sameBrush(const KPL::shared_ptr<KPL::IDOMBrush>& a, const KPL::shared_ptr<KPL::IDOMBrush>& b) {
    if (a.get() == b.get()) return true;
    auto* ha = dynamic_cast<KPL::IDOMHashable*>(a.get());
    auto* hb = dynamic_cast<KPL::IDOMHashable*>(b.get());
    if (!ha || !hb) return false;
    uint64_t x = 0, y = 0;
    if (!ha->computeHash(x) || !hb->computeHash(y)) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    return x == y;
}

}  // namespace

void COrvoDevice::showCharacter(const KPL::shared_ptr<KPL::IDOMFont>& font, uint16_t glyph, char32_t unicode,
                                double size, double x, double y, const KPL::CTransformMatrix<double>& axes,
                                bool sideways, double offset, const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                                bool opaque, const KPL::shared_ptr<IPcl5UnderlyingFont>& owner) {
    if (!font) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    if (!m_page) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    // A character without paint, or on axes that collapse it, is not drawn.
    if (!(size > 0) || !brush || axes.xx * axes.yy - axes.xy * axes.yx == 0) return;
    const double em = size * kDom;
    const KPL::CTransformMatrix<double> t(axes.xx * em, axes.xy * em, axes.yx * em, axes.yy * em, x * kDom, y * kDom);
    const char16_t unit = textUnit(unicode);
    PendingRun& r = m_run;
    if (!std::isfinite(offset)) offset = 0;
    const KPL::shared_ptr<KPL::IDOMBrush>& paint = brush;
    const uint8_t rop = painter().getRop();
    const bool patternTransparent = painter().getPatternTransparent();
    const bool sourceTransparent = painter().getSourceTransparent();
    // A character painted over its own white cell, or combined with what lies
    // under it, must see the characters before it on the page: it starts a run.
    const bool joinable = sourceTransparent && !opaque && !getRop3(rop)->usesDestination() && !isPatternBrush(paint);
    if (r.open && joinable && r.font.get() == font.get() && r.sideways == sideways && sameBrush(r.brush, paint) &&
        r.opaque == opaque && r.rop == rop && r.patternTransparent == patternTransparent &&
        r.sourceTransparent == sourceTransparent &&
        r.clips == painter().state().clipPaths() &&
        r.transform.xx == t.xx && r.transform.xy == t.xy &&
        r.transform.yx == t.yx && r.transform.yy == t.yy) {
        // The character's origin in the run's em space: it joins when it lies
        // ahead of the last one by at most 1.5 em and within half an em of the baseline.
        KPL::CTransformMatrix<double> inverse = r.transform;
        if (inverse.invert()) {
            const KPL::PointTmpl<double> p = inverse.transform({t.dx, t.dy});
            if (p.x >= r.penX && p.x - r.penX <= 1.5 && std::fabs(p.y) <= 0.5) {
                r.glyphs.back().advance = (p.x - r.penX) * 100;
                r.glyphs.push_back({glyph, 0, -p.y * 100 + offset});
                r.text.push_back(unit);
                r.penX = p.x;
                m_marked = true;
                return;
            }
        }
    }
    flushGlyphs();
    r.open = true;
    r.font = font;
    r.em = em;
    r.transform = t;
    r.penX = 0;
    r.sideways = sideways;
    r.brush = paint;
    r.opaque = opaque;
    r.rop = rop;
    r.patternTransparent = patternTransparent;
    r.sourceTransparent = sourceTransparent;
    r.clips = painter().state().clipPaths();
    r.clipTransform = painter().state().getTransform();
    r.clipPage = painter().state().getPageTransformation();
    r.text.assign(1, unit);
    r.glyphs.assign(1, {glyph, 0, offset});
    r.owner = owner;
    m_marked = true;
}

KPL::shared_ptr<KPL::IDOMBrush> COrvoDevice::brushInSpace(const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                                                          const KPL::CTransformMatrix<double>& placement) {
    auto* transformable = dynamic_cast<KPL::IDOMTransformableBrush*>(brush.get());
    if (!transformable || dynamic_cast<KPL::IDOMSolidColorBrush*>(brush.get())) return brush;
    KPL::CTransformMatrix<double> toNode = placement;
    if (!toNode.invert()) return brush;
    KPL::shared_ptr<KPL::IDOMTransformableBrush> copy = KPL::cloneAs<KPL::IDOMTransformableBrush>(brush, m_factory);
    if (!copy) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    copy->setBrushTransform(KPL::CTransformMatrix<double>::product(transformable->getBrushTransform(), toNode));
    return copy;
}

void COrvoDevice::placeText(const KPL::shared_ptr<KPL::IDOMNode>& node, const PendingRun* run) {
    if (!node) return;
    KPL::CTransformMatrix<double> fromPage;
    KPL::shared_ptr<KPL::IDOMNode> container =
        run ? painter().clipContainer(fromPage, run->clips, run->clipTransform, run->clipPage)
            : painter().clipContainer(fromPage);
    const bool underClips = bool(container);
    if (!container) container = m_page;
    const KPL::RectTmpl<double>& c = m_textClip;
    const bool limited = c.width >= 0 && c.height >= 0;
    bool inside = true;
    if (limited) {
        const KPL::RectTmpl<double> b = node->getBounds(true, false);
        const double e = 1e-6;
        inside = !(b.width >= 0 && b.height >= 0) ||
                 (b.x >= c.x - e && b.y >= c.y - e && b.x + b.width <= c.x + c.width + e &&
                  b.y + b.height <= c.y + c.height + e);
    }
    // Ink within the logical page needs no clip of its own.
    if (inside && !underClips) {
        m_page->appendChild(node);
        return;
    }
    KPL::shared_ptr<KPL::IDOMPathGeometry> clip;
    if (limited) {
        KPL::CDOMRectPathGeometryData rect;
        rect.factory = m_factory;
        rect.corner0 = KPL::PointTmpl<double>(c.x, c.y);
        rect.corner1 = KPL::PointTmpl<double>(c.x + c.width, c.y + c.height);
        rect.closed = true;
        clip = KPL::createInstance<KPL::IDOMPathGeometry>(m_factory, KPL::DOMClassID::CDOMRectPathGeometry, &rect);
        if (!clip) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    }
    // Consecutive text marks under the same clips share one group.
    KPL::shared_ptr<KPL::IDOMGroup> group = KPL::objectCast<KPL::IDOMGroup>(container->getLastChild());
    KPL::shared_ptr<KPL::IDOMPathGeometry> last = group ? group->getClip() : nullptr;
    uint64_t a = 0, b = 0;
    auto* ha = dynamic_cast<KPL::IDOMHashable*>(last.get());
    auto* hb = dynamic_cast<KPL::IDOMHashable*>(clip.get());
    const bool same = group && last && clip && group->getTransform() == fromPage && ha && hb && ha->computeHash(a) &&
                      hb->computeHash(b) && a == b;
    if (!same) {
        group = KPL::IDOMGroup::create(m_factory, fromPage, nullptr);
        if (!group) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
        if (clip) group->setClip(clip);
        container->appendChild(group);
    }
    group->appendChild(node);
}

KPL::CTransformMatrix<double> COrvoDevice::runPlacement(const PendingRun& r, bool patterned,
                                                        KPL::PointTmpl<double>& origin) {
    // The run sits at the origin of its transform, which carries the page position and the direction.
    const KPL::CTransformMatrix<double> placement(r.transform.xx / r.em, r.transform.xy / r.em, r.transform.yx / r.em,
                                                  r.transform.yy / r.em, r.transform.dx, r.transform.dy);
    origin = KPL::PointTmpl<double>(0, 0);
    if (!patterned) return placement;
    // A pattern is laid in the run's space, and its runs hold one character
    // each: with the position in the origin, the characters on one set of
    // axes see one and the same brush, so that the pattern's phase stays the
    // page's from one character to the next.
    KPL::CTransformMatrix<double> axes(placement.xx, placement.xy, placement.yx, placement.yy, 0, 0);
    KPL::CTransformMatrix<double> inverse = axes;
    if (!inverse.invert()) return placement;
    origin = inverse.transform({placement.dx, placement.dy});
    return axes;
}

KPL::shared_ptr<KPL::IDOMGlyphs> COrvoDevice::runNode(const PendingRun& r, const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
    KPL::PointTmpl<double> origin;
    const KPL::CTransformMatrix<double> placement = runPlacement(r, isPatternBrush(brush), origin);
    KPL::shared_ptr<KPL::IDOMGlyphs> run = KPL::IDOMGlyphs::create(
        m_factory, r.text, r.em, origin, brush ? brushInSpace(brush, placement) : nullptr,
        r.font, 0, 0, placement, nullptr, 1.0f);
    if (!run) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    if (r.sideways) run->setIsSideways(1);
    std::string indices;
    char entry[64];
    for (size_t i = 0; i < r.glyphs.size(); ++i) {
        const PendingRun::Glyph& g = r.glyphs[i];
        if (i + 1 < r.glyphs.size()) {
            if (g.rise != 0) {
                std::snprintf(entry, sizeof entry, "%u,%.6g,0,%.6g;", unsigned(g.index), g.advance, g.rise);
            } else {
                std::snprintf(entry, sizeof entry, "%u,%.6g;", unsigned(g.index), g.advance);
            }
        } else if (g.rise != 0) {
            std::snprintf(entry, sizeof entry, "%u,,0,%.6g", unsigned(g.index), g.rise);
        } else {
            std::snprintf(entry, sizeof entry, "%u", unsigned(g.index));
        }
        indices += entry;
    }
    run->setIndices(KPL::KPLSysString(indices.c_str()));
    return run;
}

KPL::shared_ptr<KPL::IDOMGlyphs> COrvoDevice::makeGlyphsNode(const KPL::shared_ptr<KPL::IDOMFont>& font, uint16_t glyph,
                                                             char32_t unicode, double size, double x, double y,
                                                             const KPL::CTransformMatrix<double>& axes, bool sideways,
                                                             double offset,
                                                             const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
    if (!font) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    if (!(size > 0)) return nullptr;
    PendingRun r;
    r.font = font;
    r.em = size * kDom;
    r.transform = KPL::CTransformMatrix<double>(axes.xx * r.em, axes.xy * r.em, axes.yx * r.em, axes.yy * r.em,
                                                x * kDom, y * kDom);
    r.sideways = sideways;
    r.text.assign(1, textUnit(unicode));
    r.glyphs.assign(1, {glyph, 0, std::isfinite(offset) ? offset : 0});
    return runNode(r, brush);
}

void COrvoDevice::flushGlyphs() {
    // A pending image goes on the page before whatever follows it.
    endImage();
    PendingRun& r = m_run;
    if (!r.open) return;
    r.open = false;
    if (!m_page) return;
    // The font's glyphs are known once it is finalised: the run's box and cells need them.
    if (r.owner) r.owner->finalise();
    const KPL::shared_ptr<KPL::IDOMBrush> paint = r.brush ? r.brush : m_black;
    KPL::PointTmpl<double> origin;
    const KPL::CTransformMatrix<double> placement = runPlacement(r, isPatternBrush(paint), origin);
    KPL::shared_ptr<KPL::IDOMGlyphs> run = runNode(r, paint);
    // A solid colour other than white is not transparent to the pattern.
    const bool paintTransparent = r.patternTransparent && (!dynamic_cast<KPL::IDOMSolidColorBrush*>(r.brush.get()) ||
                                                           COrvoPainter::isWhiteSolidBrush(r.brush));
    if (r.rop != 252 && (paintTransparent || r.rop != 240)) {
        flushRopRun(run, paintTransparent);
        r = PendingRun();
        return;
    }
    if (!r.opaque) {
        placeText(run, &m_run);
        r = PendingRun();
        return;
    }
    // Opaque source: each glyph's cell is painted white under the run.
    KPL::DOMGlyphDataVector records;
    run->getGlyphs(records);
    KPL::DOMFigureVector figures;
    double pen = origin.x;
    for (const KPL::IDOMGlyph::Data& g : records) {
        const double w = g.bounds.width * r.em, h = g.bounds.height * r.em;
        if (w >= 0 && h >= 0) {
            const double x = pen + (g.bounds.x + g.uOffset) * r.em, y = origin.y + (g.bounds.y - g.vOffset) * r.em;
            KPL::DOMPointVector corners = {{x + w, y}, {x + w, y + h}, {x, y + h}};
            KPL::DOMSegmentVector segments;
            segments.push_back(KPL::IDOMPolyLineSegment::create(m_factory, false, corners));
            figures.push_back(KPL::IDOMPathFigure::create(m_factory, KPL::PointTmpl<double>(x, y), true, true, segments));
        }
        pen += g.advance * r.em;
    }
    KPL::shared_ptr<KPL::IDOMGroup> group = KPL::IDOMGroup::create(m_factory, KPL::CTransformMatrix<double>(), nullptr);
    if (!group) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    if (!figures.empty()) {
        KPL::shared_ptr<KPL::IDOMPathGeometry> geometry =
            KPL::IDOMPathGeometry::create(m_factory, figures, KPL::CTransformMatrix<double>(), KPL::eDOMFillNonZero);
        KPL::shared_ptr<KPL::IDOMPathNode> cells = geometry ? KPL::IDOMPathNode::createFilled(
            m_factory, geometry, m_white, placement, nullptr, 1.0f, KPL::kDOMBlendModeNormal, 0) : nullptr;
        if (!cells) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
        group->appendChild(cells);
    }
    group->appendChild(run);
    placeText(group, &m_run);
    r = PendingRun();
}

void COrvoDevice::flushRopRun(const KPL::shared_ptr<KPL::IDOMGlyphs>& run, bool paintTransparent) {
    // The raster-operation group the flattener reads: the run in black as the source, then as the paint; in the
    // opaque source mode the source is the run's box in white under the black run and the paint fills the box.
    PendingRun& r = m_run;
    KPL::shared_ptr<KPL::IDOMGroup> group = KPL::IDOMGroup::create(m_factory, KPL::CTransformMatrix<double>(), nullptr);
    if (!group) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    group->setProperty("RopGroup", KPL::PValue(int32_t(r.rop)));
    if (paintTransparent) group->setProperty("PaintTransparent", KPL::PValue(true));
    KPL::shared_ptr<KPL::IDOMGlyphs> source = KPL::cloneAs<KPL::IDOMGlyphs>(run, m_factory);
    if (!source) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    source->setFill(m_black);
    if (!r.opaque) {
        source->setProperty("RopSource", KPL::PValue(true));
        group->appendChild(source);
        run->setProperty("RopPaint", KPL::PValue(true));
        group->appendChild(run);
        placeText(group, &m_run);
        return;
    }
    const KPL::RectTmpl<double> box = run->getBounds(true, false);
    if (!(box.width > 0 && box.height > 0)) return;
    auto rectangle = [&](const KPL::shared_ptr<KPL::IDOMBrush>& fill) {
        KPL::CDOMRectPathGeometryData rect;
        rect.factory = m_factory;
        rect.corner0 = KPL::PointTmpl<double>(box.x, box.y);
        rect.corner1 = KPL::PointTmpl<double>(box.x + box.width, box.y + box.height);
        rect.closed = true;
        KPL::shared_ptr<KPL::IDOMPathGeometry> geometry =
            KPL::createInstance<KPL::IDOMPathGeometry>(m_factory, KPL::DOMClassID::CDOMRectPathGeometry, &rect);
        KPL::shared_ptr<KPL::IDOMPathNode> node = geometry ? KPL::IDOMPathNode::createFilled(
            m_factory, geometry, fill, KPL::CTransformMatrix<double>(), nullptr, 1.0f, KPL::kDOMBlendModeNormal, 0)
                                                           : nullptr;
        if (!node) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
        return node;
    };
    KPL::shared_ptr<KPL::IDOMGroup> s = KPL::IDOMGroup::create(m_factory, KPL::CTransformMatrix<double>(), nullptr);
    KPL::shared_ptr<KPL::IDOMGroup> p = KPL::IDOMGroup::create(m_factory, KPL::CTransformMatrix<double>(), nullptr);
    if (!s || !p) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    s->setProperty("RopSource", KPL::PValue(true));
    s->appendChild(rectangle(m_white));
    s->appendChild(source);
    p->setProperty("RopPaint", KPL::PValue(true));
    p->appendChild(rectangle(r.brush ? r.brush : m_black));
    group->appendChild(s);
    group->appendChild(p);
    placeText(group, &m_run);
}

}  // namespace TulnOrvo
