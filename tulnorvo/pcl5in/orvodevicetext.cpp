// Characters and masks on the PCL5 DOM device (see orvodevice.h).
#include <cmath>
#include <cstdio>
#include <string>

#include "dombrush.h"
#include "domglyphs.h"
#include "domimage.h"
#include "domclassids.h"
#include "domcolorspace.h"
#include "dompath.h"
#include "kplerror.h"
#include "orvodevice.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pcl5in\\orvodevice";
constexpr double kDom = 96.0 / 7200.0;

}  // namespace

void COrvoDevice::showCharacter(const KPL::shared_ptr<KPL::IDOMFont>& font, uint16_t glyph, char32_t unicode,
                                double size, double x, double y, const KPL::CTransformMatrix<double>& axes) {
    if (!font) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    if (!m_page) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    if (!(size > 0)) return;
    const double em = size * kDom;
    const KPL::CTransformMatrix<double> t(axes.xx * em, axes.xy * em, axes.yx * em, axes.yy * em, x * kDom, y * kDom);
    // One UTF-16 unit a glyph keeps the run's text and glyphs one to one.
    const char16_t unit = unicode > 0 && unicode < 0xFFFE && (unicode < 0xD800 || unicode > 0xDFFF)
                              ? char16_t(unicode)
                              : char16_t(0xFFFD);
    PendingRun& r = m_run;
    if (r.open && r.font.get() == font.get() && r.transform.xx == t.xx && r.transform.xy == t.xy &&
        r.transform.yx == t.yx && r.transform.yy == t.yy) {
        // The character's origin in the run's em space: it joins when it lies
        // ahead of the last one by at most 1.5 em and within half an em of the baseline.
        KPL::CTransformMatrix<double> inverse = r.transform;
        if (inverse.invert()) {
            const KPL::PointTmpl<double> p = inverse.transform({t.dx, t.dy});
            if (p.x >= r.penX && p.x - r.penX <= 1.5 && std::fabs(p.y) <= 0.5) {
                r.glyphs.back().advance = (p.x - r.penX) * 100;
                r.glyphs.push_back({glyph, 0, -p.y * 100});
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
    r.text.assign(1, unit);
    r.glyphs.assign(1, {glyph, 0, 0});
    m_marked = true;
}

void COrvoDevice::flushGlyphs() {
    // A pending image goes on the page before whatever follows it.
    endImage();
    PendingRun& r = m_run;
    if (!r.open) return;
    r.open = false;
    if (!m_page) return;
    // The run sits at the origin of its transform, which carries the page position and the direction.
    const KPL::CTransformMatrix<double> placement(r.transform.xx / r.em, r.transform.xy / r.em, r.transform.yx / r.em,
                                                  r.transform.yy / r.em, r.transform.dx, r.transform.dy);
    KPL::shared_ptr<KPL::IDOMGlyphs> run = KPL::IDOMGlyphs::create(
        m_factory, r.text, r.em, KPL::PointTmpl<double>(0, 0), m_black, r.font, 0, 0, placement, nullptr, 1.0f);
    if (!run) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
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
    m_page->appendChild(run);
    r = PendingRun();
}

void COrvoDevice::fillContours(const std::vector<std::vector<KPL::PointTmpl<double>>>& contours) {
    if (!m_page) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    flushGlyphs();
    KPL::DOMFigureVector figures;
    for (const auto& contour : contours) {
        if (contour.size() < 2) continue;
        KPL::DOMPointVector points;
        for (size_t i = 1; i < contour.size(); ++i) points.push_back({contour[i].x * kDom, contour[i].y * kDom});
        KPL::DOMSegmentVector segments;
        segments.push_back(KPL::IDOMPolyLineSegment::create(m_factory, false, points));
        figures.push_back(KPL::IDOMPathFigure::create(
            m_factory, KPL::PointTmpl<double>(contour[0].x * kDom, contour[0].y * kDom), true, true, segments));
    }
    if (figures.empty()) return;
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry =
        KPL::IDOMPathGeometry::create(m_factory, figures, KPL::CTransformMatrix<double>(), KPL::eDOMFillEvenOdd);
    KPL::shared_ptr<KPL::IDOMPathNode> node = geometry ? KPL::IDOMPathNode::createFilled(
        m_factory, geometry, m_black, KPL::CTransformMatrix<double>(), nullptr, 1.0f, KPL::kDOMBlendModeNormal, 0)
                                                       : nullptr;
    if (!node) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    m_page->appendChild(node);
    m_marked = true;
}

KPL::shared_ptr<KPL::IDOMImage> COrvoDevice::makeMask(uint32_t width, uint32_t height,
                                                      const std::vector<uint8_t>& rows) {
    const size_t stride = (size_t(width) + 7) / 8;
    if (width == 0 || height == 0 || rows.size() < stride * height) return nullptr;
    // Mask samples of 1 paint, as the cell's dots do.
    KPL::shared_ptr<KPL::IInputStream> data =
        KPL::IInputStream::createFromMemory(m_factory, rows.data(), int32_t(stride * height), true, false);
    return KPL::IDOMPCLImage::create(m_factory, data, KPL::IDOMColorSpaceDeviceGray::create(m_factory), 1, width,
                                     height, 1, 0);
}

void COrvoDevice::drawMask(const KPL::shared_ptr<KPL::IDOMImage>& mask, double ox, double oy, double xx, double xy,
                           double yx, double yy) {
    if (!m_page) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    flushGlyphs();
    if (!mask) return;
    const KPL::CTransformMatrix<double> placement(xx * kDom, xy * kDom, yx * kDom, yy * kDom, ox * kDom, oy * kDom);
    KPL::CDOMRectPathGeometryData rect;
    rect.factory = m_factory;
    rect.corner0 = KPL::PointTmpl<double>(0, 0);
    rect.corner1 = KPL::PointTmpl<double>(1, 1);
    rect.closed = true;
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry =
        KPL::createInstance<KPL::IDOMPathGeometry>(m_factory, KPL::DOMClassID::CDOMRectPathGeometry, &rect);
    KPL::shared_ptr<KPL::IDOMBrush> brush = KPL::IDOMMaskedBrush::create(
        m_factory, mask, m_black, KPL::RectTmpl<double>(0, 0, -1, -1), KPL::RectTmpl<double>(0, 0, 1, 1),
        KPL::CTransformMatrix<double>(), 1.0f, {}, nullptr, nullptr);
    if (!geometry || !brush) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    KPL::shared_ptr<KPL::IDOMPathNode> node = KPL::IDOMPathNode::createFilled(
        m_factory, geometry, brush, placement, nullptr, 1.0f, KPL::kDOMBlendModeNormal, 0);
    if (!node) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    m_page->appendChild(node);
    m_marked = true;
}

}  // namespace TulnOrvo
