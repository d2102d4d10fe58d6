// Page geometry: size, boxes, rotation, media box and user unit, and keeping
// the content in line when the media box moves.
#include <cmath>

#include "domgroup.h"
#include "kplerror.h"
#include "page.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\page";
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

bool isSet(const KPL::RectTmpl<double>& r) { return r.width >= 0 && r.height >= 0; }

KPL::RectTmpl<double> moved(KPL::RectTmpl<double> r, double dx, double dy) {
    if (isSet(r)) {
        r.x += dx;
        r.y += dy;
    }
    return r;
}

}  // namespace

PageBoxes CPage::getPageBoxes() {
    KPL::CKPLLock l(m_lock);
    if (m_metadata) return m_metadata->boxes;
    if (!m_source) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    PageBoxes boxes;
    m_source->getPageBoxes(m_documentIndex, m_pageIndex, boxes);
    return boxes;
}

double CPage::getWidth() {
    KPL::CKPLLock l(m_lock);
    if (m_content) return m_content->getWidth();
    return getPageBoxes().mediaBox.width * 96.0 / 72.0;
}

double CPage::getHeight() {
    KPL::CKPLLock l(m_lock);
    if (m_content) return m_content->getHeight();
    return getPageBoxes().mediaBox.height * 96.0 / 72.0;
}

KPL::RectTmpl<double> CPage::getCropBox() {
    KPL::CKPLLock l(m_lock);
    const KPL::RectTmpl<double> box = m_content ? m_content->getCropBox() : getPageBoxes().cropBox;
    if (isSet(box)) return box;
    return KPL::RectTmpl<double>(0, 0, getWidth(), getHeight());
}

KPL::RectTmpl<double> CPage::getBleedBox() {
    KPL::CKPLLock l(m_lock);
    const KPL::RectTmpl<double> box = m_content ? m_content->getBleedBox() : getPageBoxes().bleedBox;
    return isSet(box) ? box : getCropBox();
}

KPL::RectTmpl<double> CPage::getTrimBox() {
    KPL::CKPLLock l(m_lock);
    const KPL::RectTmpl<double> box = m_content ? m_content->getTrimBox() : getPageBoxes().trimBox;
    return isSet(box) ? box : getCropBox();
}

// The fixed page's content box holds the PDF art box.
KPL::RectTmpl<double> CPage::getArtBox() {
    KPL::CKPLLock l(m_lock);
    const KPL::RectTmpl<double> box = m_content ? m_content->getContentBox() : getPageBoxes().artBox;
    return isSet(box) ? box : getCropBox();
}

int32_t CPage::getRotate() {
    KPL::CKPLLock l(m_lock);
    if (!m_content) return getPageBoxes().rotate;
    KPL::PValue v;
    return m_content->getProperty("Rotate", v) && v.getTag() == KPL::PValue::kInt ? v.getInt() : 0;
}

void CPage::setRotate(int32_t degrees) {
    KPL::CKPLLock l(m_lock);
    if (degrees % 90 != 0) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    int32_t r = degrees % 360;
    if (r < 0) r += 360;
    getWritablePageLevelMetadata()->boxes.rotate = r;
    if (m_content) m_content->setProperty("Rotate", KPL::PValue(r));
}

PDFBox CPage::getMediaBox() {
    KPL::CKPLLock l(m_lock);
    const KPL::RectTmpl<double> m = getPageLevelMetadata()->boxes.mediaBox;
    if (m.width < 0 || m.height < 0) return PDFBox{m.x, m.y, m.y, m.x};
    return PDFBox{m.x, m.y, m.y + m.height, m.x + m.width};
}

void CPage::setMediaBox(const PDFBox& box) {
    KPL::CKPLLock l(m_lock);
    const double x = std::fmin(box.left, box.right);
    const double y = std::fmin(box.bottom, box.top);
    const double width = std::fabs(box.right - box.left);
    const double height = std::fabs(box.top - box.bottom);
    if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height))
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__,
                                      "Empty media box passed to IPage::setMediaBox()");
    KPL::shared_ptr<CPageLevelMetadata> metadata = getWritablePageLevelMetadata();
    PageBoxes& b = metadata->boxes;
    const KPL::RectTmpl<double> old = b.mediaBox;
    b.mediaBox = KPL::RectTmpl<double>(x, y, width, height);
    // Everything placed against the old top-left corner moves with it.
    const double dx = (old.x - x) * 96.0 / 72.0;
    const double dy = ((y + height) - (old.y + old.height)) * 96.0 / 72.0;
    for (const auto& annotation : metadata->annotations) {
        if (!annotation) continue;
        const KPL::RectTmpl<double> r = annotation->getRect();
        if (isSet(r)) annotation->setRect(moved(r, dx, dy));
    }
    b.cropBox = moved(b.cropBox, dx, dy);
    b.bleedBox = moved(b.bleedBox, dx, dy);
    b.trimBox = moved(b.trimBox, dx, dy);
    b.artBox = moved(b.artBox, dx, dy);
    if (m_content) updateContentForMediaBoxChange(dx, dy, width * 96.0 / 72.0, height * 96.0 / 72.0);
}

void CPage::updateContentForMediaBoxChange(double dx, double dy, double width, double height) {
    KPL::CKPLLock l(m_lock);
    if (!(width > 0) || !(height > 0)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_content)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__,
                                      "Internal error: Content not present when told to update content for media box change");
    m_content->setWidth(width);
    m_content->setHeight(height);
    if (dx == 0 && dy == 0) return;
    m_content->setBleedBox(moved(m_content->getBleedBox(), dx, dy));
    m_content->setContentBox(moved(m_content->getContentBox(), dx, dy));
    m_content->setCropBox(moved(m_content->getCropBox(), dx, dy));
    m_content->setTrimBox(moved(m_content->getTrimBox(), dx, dy));
    KPL::shared_ptr<KPL::IDOMNode> first = m_content->getFirstChild();
    if (first && first.get() == m_content->getLastChild().get() && first->getNodeType() == KPL::eDOMGroupNode) {
        if (auto* group = dynamic_cast<KPL::IDOMGroup*>(first.get())) {
            KPL::CTransformMatrix<double> m = group->getTransform();
            m.dx += dx;
            m.dy += dy;
            group->setTransform(m);
            return;
        }
    }
    KPL::shared_ptr<KPL::IDOMGroup> group =
        KPL::IDOMGroup::create(m_root.get(), KPL::CTransformMatrix<double>(1, 0, 0, 1, dx, dy), nullptr);
    while (KPL::shared_ptr<KPL::IDOMNode> child = m_content->getFirstChild()) {
        KPL::shared_ptr<KPL::IDOMNode> taken = m_content->extractChild(child);
        group->appendChild(taken ? taken : child);
    }
    m_content->appendChild(group);
}

float CPage::getUserUnit(bool noScaling) {
    const float u = noScaling ? 1.0f : getPageBoxes().userUnit;
    const double w = getWidth();
    const double h = getHeight();
    if (!std::isfinite(w) || !std::isfinite(h)) fail(KPL::KPL_ERR_PAGE_TOO_LARGE, __LINE__);
    if (w <= kMaxPageSide && h <= kMaxPageSide) {
        if (!(u >= 1.0f)) KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__, "PDF user unit of less than 1.0 found");
        return u;
    }
    if (noScaling) fail(KPL::KPL_ERR_PAGE_TOO_LARGE, __LINE__);
    if (!(u > 0.0f)) KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__, "PDF user unit of less than 1.0 found");
    if (w / u <= kMaxPageSide && h / u <= kMaxPageSide) return u;
    return float(std::fmax(std::ceil(w / kMaxPageSide), std::ceil(h / kMaxPageSide)));
}

}  // namespace TulnOrvo
