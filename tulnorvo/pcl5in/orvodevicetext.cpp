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

// One character as a cluster of its code unit and glyph entry, raised by the offset.
KPL::CGlyphsCluster characterCluster(uint16_t glyph, char32_t unicode, double offset) {
    KPL::CGlyphsCluster cluster;
    cluster.codePoints.push_back(textUnit(unicode));
    KPL::CIndicesGlyph entry;
    entry.hasIndex = true;
    entry.index = glyph;
    if (std::isfinite(offset) && offset != 0) {
        entry.hasVOffset = true;
        entry.vOffset = float(offset);
    }
    cluster.glyphs.push_back(entry);
    return cluster;
}

const double kIdentity[6] = {1, 0, 0, 1, 0, 0};

// The axes turn the glyph's y down space; the accumulator's em square is y up.
KPL::CTransformMatrix<double> emSquare(const KPL::CTransformMatrix<double>& axes, double em) {
    return KPL::CTransformMatrix<double>(axes.xx * em, axes.xy * em, -axes.yx * em, -axes.yy * em, 0, 0);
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
    const OrvoGlyphPaint paint{font, owner, emSquare(axes, em), brush};
    // The run goes where a mark under the painter's clips goes; while the clips
    // are the open run's, so is its target.
    const std::vector<KPL::shared_ptr<IPcl5Path>>& clips = painter().state().clipPaths();
    KPL::shared_ptr<KPL::IDOMNode> target = m_glyphs->openTarget();
    if (!target || clips != m_textClips) {
        flushGlyphs();
        KPL::CTransformMatrix<double> fromPage;
        target = painter().clipContainer(fromPage);
        if (!target) target = m_page, fromPage = KPL::CTransformMatrix<double>();
        m_textClips = clips;
        m_textFromPage = fromPage;
    }
    // Nodes are laid in page units; a clip group's own transform is applied when the run is placed.
    double origin[2] = {x * kDom, y * kDom};
    m_glyphs->addGlyph(characterCluster(glyph, unicode, offset), origin, sideways, opaque ? 0 : 1, *this, paint,
                       kIdentity, target);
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

KPL::shared_ptr<KPL::IDOMNode> COrvoDevice::clipText(const KPL::shared_ptr<KPL::IDOMNode>& node,
                                                    const KPL::shared_ptr<KPL::IDOMNode>& target,
                                                    const KPL::shared_ptr<KPL::IDOMNode>& placeholder) {
    if (!node || !target) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    const bool underClips = target.get() != static_cast<KPL::IDOMNode*>(m_page.get());
    const KPL::CTransformMatrix<double> fromPage = underClips ? m_textFromPage : KPL::CTransformMatrix<double>();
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
    if (inside && !underClips) return node;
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
    KPL::shared_ptr<KPL::IDOMGroup> group =
        KPL::objectCast<KPL::IDOMGroup>(placeholder ? target->getPreviousChild(placeholder) : target->getLastChild());
    KPL::shared_ptr<KPL::IDOMPathGeometry> last = group ? group->getClip() : nullptr;
    uint64_t a = 0, b = 0;
    auto* ha = dynamic_cast<KPL::IDOMHashable*>(last.get());
    auto* hb = dynamic_cast<KPL::IDOMHashable*>(clip.get());
    const bool same = group && last && clip && group->getTransform() == fromPage && ha && hb && ha->computeHash(a) &&
                      hb->computeHash(b) && a == b;
    if (same) {
        group->appendChild(node);
        return nullptr;
    }
    group = KPL::IDOMGroup::create(m_factory, fromPage, nullptr);
    if (!group) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    if (clip) group->setClip(clip);
    group->appendChild(node);
    return group;
}

KPL::shared_ptr<KPL::IDOMGlyphs> COrvoDevice::makeGlyphsNode(const KPL::shared_ptr<KPL::IDOMFont>& font, uint16_t glyph,
                                                             char32_t unicode, double size, double x, double y,
                                                             const KPL::CTransformMatrix<double>& axes, bool sideways,
                                                             double offset,
                                                             const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
    if (!font) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    if (!(size > 0)) return nullptr;
    const double em = size * kDom;
    const OrvoGlyphPaint paint{font, nullptr, emSquare(axes, em), brush};
    double origin[2] = {x * kDom, y * kDom};
    KPL::shared_ptr<KPL::IDOMGlyphs> node;
    return m_glyphs->makeGlyphsNode(node, characterCluster(glyph, unicode, offset), origin, sideways, *this, paint,
                                    kIdentity);
}

void COrvoDevice::flushGlyphs() {
    // A pending image goes on the page before whatever follows it.
    endImage();
    if (m_glyphs) m_glyphs->flush();
}

}  // namespace TulnOrvo
