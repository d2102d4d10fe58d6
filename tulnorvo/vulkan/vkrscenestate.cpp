#include "vkrscenestate.h"

#include <algorithm>

#include "kplerror.h"

namespace TulnOrvo {

void CVkRImages::resize(uint32_t count) {
    m_images.resize(count);
    m_stale = true;
}

void CVkRImages::setImage(uint32_t index, const KPL::shared_ptr<CVkRImage>& image) {
    if (!image) throwVornBadArguments(kVkRSceneStatePlace);
    if (index >= m_images.size()) KPL::throwVectorAccessError();
    m_images[index] = image;
    if (!m_stale) m_infos[index] = image->get();
}

const KPL::shared_ptr<CVkRImage>& CVkRImages::getImage(uint32_t index) const {
    if (index >= m_images.size()) KPL::throwVectorAccessError();
    return m_images[index];
}

std::span<const CVulkanImage> CVkRImages::imageInfos() {
    if (m_stale) {
        m_infos.resize(m_images.size());
        for (size_t i = 0; i < m_images.size(); ++i) {
            if (!m_images[i]) throwVornBadArguments(kVkRSceneStatePlace);
            m_infos[i] = m_images[i]->get();
        }
        m_stale = false;
    }
    return m_infos;
}

bool vkrRectsIntersect(const KPL::RectTmpl<int32_t>& a, const KPL::RectTmpl<int32_t>& b) noexcept {
    if (a.isEmpty() || b.isEmpty()) return false;
    const int64_t w = std::min<int64_t>(int64_t(a.x) + a.width, int64_t(b.x) + b.width) - std::max(a.x, b.x);
    const int64_t h = std::min<int64_t>(int64_t(a.y) + a.height, int64_t(b.y) + b.height) - std::max(a.y, b.y);
    return w >= 0 && h >= 0;
}

void vkrRectUnite(KPL::RectTmpl<int32_t>& target, const KPL::RectTmpl<int32_t>& other) noexcept {
    if (other.isEmpty()) return;
    if (target.isEmpty()) {
        target = other;
        return;
    }
    const int32_t x0 = std::min(target.x, other.x), y0 = std::min(target.y, other.y);
    const int32_t x1 = std::max(target.x + target.width, other.x + other.width);
    const int32_t y1 = std::max(target.y + target.height, other.y + other.height);
    target = KPL::RectTmpl<int32_t>(x0, y0, x1 - x0, y1 - y0);
}

}  // namespace TulnOrvo
