// Characters and masks on the PCL5 DOM device (see orvodevice.h).
#include <cstdio>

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
    if (!(size > 0)) return;
    KPL::KPLString text;
    if (unicode > 0 && unicode < 0xFFFF && (unicode < 0xD800 || unicode > 0xDFFF)) text.push_back(char16_t(unicode));
    // The run sits at the origin of its transform, which carries the page position and the orientation.
    const KPL::CTransformMatrix<double> placement(axes.xx, axes.xy, axes.yx, axes.yy, x * kDom, y * kDom);
    KPL::shared_ptr<KPL::IDOMGlyphs> run =
        KPL::IDOMGlyphs::create(m_factory, text.empty() ? KPL::KPLString(u" ") : text, size * kDom,
                                KPL::PointTmpl<double>(0, 0), m_black, font, 0, 0, placement, nullptr, 1.0f);
    if (!run) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    char indices[16];
    std::snprintf(indices, sizeof indices, "%u", unsigned(glyph));
    run->setIndices(indices);
    m_page->appendChild(run);
    m_marked = true;
}

void COrvoDevice::drawMask(uint32_t width, uint32_t height, const std::vector<uint8_t>& rows, double ox, double oy,
                           double xx, double xy, double yx, double yy) {
    const size_t stride = (size_t(width) + 7) / 8;
    if (width == 0 || height == 0 || rows.size() < stride * height) return;
    // Mask samples of 1 paint, as the cell's dots do.
    std::vector<uint8_t> samples(rows.begin(), rows.begin() + ptrdiff_t(stride * height));
    KPL::shared_ptr<KPL::IInputStream> data =
        KPL::IInputStream::createFromMemory(m_factory, samples.data(), int32_t(samples.size()), true, false);
    KPL::shared_ptr<KPL::IDOMImage> mask = KPL::IDOMPCLImage::create(
        m_factory, data, KPL::IDOMColorSpaceDeviceGray::create(m_factory), 1, width, height, 1, 0);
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
