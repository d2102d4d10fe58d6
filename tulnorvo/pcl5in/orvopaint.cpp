// Paths, clips and raster operations on the device's page (see orvopaint.h).
#include "orvopaint.h"

#include <algorithm>
#include <cmath>

#include "domcolorspace.h"
#include "domgroup.h"
#include "dompage.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplobject.h"
#include "orvodevice.h"
#include "pcl5scan.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvodevice";

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

int32_t domCap(uint8_t code) {
    switch (code) {
    case 0: return 0;
    case 1: return 2;
    case 2: return 1;
    case 10: return 3;
    default: fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
}

int32_t domJoin(uint8_t code, uint8_t startCap) {
    switch (code) {
    case 0:
    case 10: return 0;
    case 2:
    case 11: return 1;
    case 1: return 2;
    case 12: return startCap == 1 ? 2 : 1;
    default: fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
}

// Every component the colour's kind reads equals the value.
bool solidOf(const KPL::shared_ptr<KPL::IDOMBrush>& brush, float value) {
    auto* solid = dynamic_cast<KPL::IDOMSolidColorBrush*>(brush.get());
    if (!solid) return false;
    KPL::shared_ptr<KPL::IDOMColor> color = solid->getColor();
    uint8_t count = 0;
    switch (color->getColorSpace()->getColorSpaceType()) {
    case KPL::eDOMColorSpaceDeviceRGB:
    case KPL::eDOMColorSpacesRGB: count = 3; break;
    case KPL::eDOMColorSpaceDeviceGray:
    case KPL::eDOMColorSpacesGray: count = 1; break;
    default: return false;
    }
    for (uint8_t i = 0; i < count; ++i)
        if (color->getComponent(i) != value) return false;
    return true;
}

uint64_t hashOf(const KPL::shared_ptr<KPL::IDOMColor>& color) {
    uint64_t hash = 0;
    if (!color->computeHash(hash)) {
        KPL::CKPLError e(KPL::KPL_ERR_GENERAL, kPlace, __LINE__);
        e.setParameterUTF8(0, "Internal Error: Could not hash color");
        throw e;
    }
    return hash;
}

// The GPU renderer draws a tiling pattern cell by cell: a cell of 8 x 8
// pixels over a page-sized fill is tens of thousands of marks. A tile of
// whole cells, up to kTileSide pixels a side, is drawn alike in far fewer.
constexpr int32_t kTileSide = 256;

// The cell image repeated kx times across and ky times down; null when the
// image cannot be read as 1-bit gray or 8-bit samples.
KPL::shared_ptr<KPL::IDOMImage> tiledCell(KPL::IKPLClassFactory* f, const KPL::shared_ptr<KPL::IDOMImage>& image,
                                          int32_t kx, int32_t ky) {
    KPL::shared_ptr<KPL::IImageFrame> frame = image->getImageFrame(f);
    if (!frame) return nullptr;
    const uint32_t w = frame->getWidth(), h = frame->getHeight(), bpc = frame->getBPC();
    const uint32_t channels = frame->getNumChannels();
    const uint32_t stride = frame->getRawBytesPerRow();
    if (w == 0 || h == 0 || (bpc != 1 && bpc != 8) || (bpc == 1 && channels != 1) || channels == 0 ||
        channels > 4 || frame->hasExtraChannel())
        return nullptr;
    const uint64_t need = bpc == 1 ? (uint64_t(w) + 7) / 8 : uint64_t(w) * channels;
    if (stride < need) return nullptr;
    std::vector<uint8_t> cell(size_t(stride) * h);
    for (uint32_t y = 0; y < h; ++y) frame->readScanLine(cell.data() + size_t(y) * stride, stride);
    const uint32_t tw = w * uint32_t(kx), th = h * uint32_t(ky);
    const size_t row = bpc == 1 ? (size_t(tw) + 7) / 8 : size_t(tw) * channels;
    std::vector<uint8_t> tile(row * th, 0);
    for (uint32_t y = 0; y < th; ++y) {
        const uint8_t* from = cell.data() + size_t(y % h) * stride;
        uint8_t* to = tile.data() + size_t(y) * row;
        if (bpc == 8) {
            for (int32_t k = 0; k < kx; ++k) std::copy(from, from + need, to + size_t(k) * need);
            continue;
        }
        for (uint32_t x = 0; x < tw; ++x) {
            const uint32_t u = x % w;
            if ((from[u >> 3] >> (7 - (u & 7))) & 1) to[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
    }
    KPL::shared_ptr<KPL::IInputStream> data =
        KPL::IInputStream::createFromMemory(f, tile.data(), int32_t(tile.size()), true, false);
    if (!data) return nullptr;
    return KPL::IDOMPCLImage::create(f, data, frame->getColorSpace(), uint8_t(bpc), tw, th, 1, 0);
}

}  // namespace

CPcl5GraphicsState CPcl5GraphicsState::clone() const {
    CPcl5GraphicsState copy = *this;
    if (path) copy.path = path->clone();
    return copy;
}

COrvoPainter::COrvoPainter(COrvoDevice& device) : m_device(device) {
    m_state.path = CPcl5Path::create(device.factory());
    m_state.color = KPL::IDOMColor::createWith1Component(
        device.factory(), KPL::IDOMColorSpaceDeviceGray::create(device.factory()), 1.0, 0.0);
    if (!m_state.color) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    // One saved state exists from the start.
    saveGraphicsState(1);
}

void COrvoPainter::saveGraphicsState(int32_t tag) {
    m_device.endImage();
    CPcl5GraphicsState copy = m_state.clone();
    copy.tag = tag;
    m_saved.push_back(std::move(copy));
}

void COrvoPainter::restoreGraphicsState() {
    m_device.endImage();
    if (m_saved.empty()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_state = std::move(m_saved.back());
    m_saved.pop_back();
}

bool COrvoPainter::exchangeGraphicsState(int32_t expectedTag, int32_t newTag) {
    m_device.endImage();
    if (m_saved.empty()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (m_saved.back().tag != expectedTag) return false;
    CPcl5GraphicsState saved = std::move(m_saved.back());
    m_saved.pop_back();
    m_state.tag = newTag;
    m_saved.push_back(std::move(m_state));
    m_state = std::move(saved);
    return true;
}

uint64_t COrvoPainter::newPath() {
    m_paths[m_nextHandle] = CPcl5Path::create(m_device.factory());
    return m_nextHandle++;
}

std::shared_ptr<CPcl5Path> COrvoPainter::getPath(uint64_t handle) const {
    auto it = m_paths.find(handle);
    if (it == m_paths.end()) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return it->second;
}

void COrvoPainter::deletePath(uint64_t handle) { m_paths.erase(handle); }

KPL::shared_ptr<KPL::IDOMBrush> COrvoPainter::getSolidColorBrush(const KPL::shared_ptr<KPL::IDOMColor>& color) {
    if (!color) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint64_t key = hashOf(color);
    KPL::shared_ptr<KPL::IDOMBrush> brush;
    if (m_solidBrushes.find(key, brush)) return brush;
    bool black = false, white = false;
    if (color->getColorSpace()->getColorSpaceType() == KPL::eDOMColorSpaceDeviceRGB) {
        black = white = true;
        for (uint8_t i = 0; i < 3; ++i) {
            const float v = color->getComponent(i);
            black = black && v == 0;
            white = white && v == 1;
        }
    }
    if (black)
        brush = m_device.blackBrush();
    else if (white)
        brush = m_device.whiteBrush();
    else
        brush = KPL::IDOMSolidColorBrush::create(m_device.factory(), color, 1.0f);
    if (!brush) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    m_solidBrushes.add(key, brush, 1);
    return brush;
}

bool COrvoPainter::solidBrushCached(const KPL::shared_ptr<KPL::IDOMColor>& color) const {
    return color && m_solidBrushes.contains(hashOf(color));
}

KPL::shared_ptr<KPL::IDOMBrush> COrvoPainter::currentBrush() {
    if (m_state.paint.kind == 0) return getSolidColorBrush(m_state.color);
    if (m_state.paint.kind == 4) return patternBrush(m_state.transform, true);
    return m_device.whiteBrush();
}

KPL::shared_ptr<KPL::IDOMBrush> COrvoPainter::patternBrush(const Matrix& t, bool background) {
    const Pcl5PaintRecord& p = m_state.paint;
    // A pattern without cells paints nothing a white brush would not.
    if (!p.image || p.width <= 0 || p.height <= 0 || p.xResolution <= 0 || p.yResolution <= 0)
        return m_device.whiteBrush();
    const double sx = std::max(1, p.deviceResolution / p.xResolution);
    const double sy = std::max(1, p.deviceResolution / p.yResolution);
    double degrees = std::fmod(double(p.rotation), 360.0);
    if (degrees < 0) degrees += 360;
    double cs = std::cos(degrees * M_PI / 180), sn = std::sin(degrees * M_PI / 180);
    for (int q = 0; q <= 4; ++q) {
        if (std::fabs(degrees - 90.0 * q) < 1e-6) {
            const double c4[] = {1, 0, -1, 0, 1}, s4[] = {0, 1, 0, -1, 0};
            cs = c4[q];
            sn = s4[q];
        }
    }
    Matrix inverse = t;
    if (!inverse.invert()) inverse = t;
    const Matrix placed = Matrix::product(Matrix::product(Matrix(cs, sn, -sn, cs, 0, 0), Matrix(sx, 0, 0, sy, 0, 0)),
                                          Matrix(1, 0, 0, 1, p.referenceX, p.referenceY));
    const Matrix pattern = Matrix::product(placed, inverse);
    uint64_t key = 0;
    const bool cached = p.bitsPerComponent == 8;
    if (cached) {
        uint64_t imageHash = 0;
        if (!p.image->computeHash(imageHash)) {
            KPL::CKPLError e(KPL::KPL_ERR_GENERAL, kPlace, __LINE__);
            e.setParameterUTF8(0, "Unable to calculate pattern image hash");
            throw e;
        }
        KPL::hashMatrix(pattern, &key);
        KPL::hashValue64(imageHash, &key);
        KPL::shared_ptr<KPL::IDOMBrush> brush;
        if (m_patternBrushes.find(key, brush)) return brush;
    }
    KPL::IKPLClassFactory* f = m_device.factory();
    KPL::shared_ptr<KPL::IDOMImage> image = p.image;
    int32_t width = p.width, height = p.height;
    const int32_t kx = std::max(1, kTileSide / width), ky = std::max(1, kTileSide / height);
    if (kx > 1 || ky > 1) {
        if (KPL::shared_ptr<KPL::IDOMImage> tiled = tiledCell(f, p.image, kx, ky)) {
            image = tiled;
            width *= kx;
            height *= ky;
        }
    }
    const KPL::RectTmpl<double> cell(0, 0, width, height);
    KPL::shared_ptr<KPL::IDOMBrush> content;
    if (cached)
        content = KPL::IDOMImageBrush::create(f, image, KPL::RectTmpl<double>(0, 0, -1, -1), cell, Matrix(), 1.0f, 0,
                                              {}, nullptr, nullptr);
    else
        content = KPL::IDOMMaskedBrush::create(f, image, getSolidColorBrush(m_state.color),
                                               KPL::RectTmpl<double>(0, 0, -1, -1), cell, Matrix(), 1.0f, {}, nullptr, nullptr);
    if (!content) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    KPL::shared_ptr<KPL::IDOMGroup> group = KPL::IDOMGroup::create(f, Matrix(), nullptr);
    if (!group) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    auto addRect = [&](const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
        KPL::shared_ptr<KPL::IDOMPathNode> node = KPL::IDOMPathNode::createFilled(
            f, KPL::IDOMPathGeometry::createFromRect(f, cell, true, Matrix()), brush, Matrix(), nullptr, 1.0f,
            KPL::kDOMBlendModeNormal, 0);
        if (!node) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
        group->appendChild(node);
    };
    if (!cached && background) addRect(m_device.whiteBrush());
    addRect(content);
    KPL::shared_ptr<KPL::IDOMBrush> brush = KPL::IDOMTilingPatternBrush::create(
        f, group, cell, 1, nullptr, float(width), float(height), 1, pattern);
    if (!brush) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    ++m_patternBrushesMade;
    if (cached) m_patternBrushes.add(key, brush, 1);
    return brush;
}

bool COrvoPainter::isBlackSolidBrush(const KPL::shared_ptr<KPL::IDOMBrush>& brush) { return solidOf(brush, 0); }
bool COrvoPainter::isWhiteSolidBrush(const KPL::shared_ptr<KPL::IDOMBrush>& brush) { return solidOf(brush, 1); }

COrvoPainter::Target COrvoPainter::target() {
    // Text shown before the mark goes on the page before it.
    m_device.flushPendingText();
    KPL::shared_ptr<KPL::IDOMFixedPage> page = m_device.currentPage();
    if (!page) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    Target t{page, m_state.pageTransform()};
    for (auto it = m_state.clipPaths.rbegin(); it != m_state.clipPaths.rend(); ++it) {
        KPL::shared_ptr<KPL::IDOMPathGeometry> clip = (*it)->getGeometry(m_state.transform, KPL::eDOMFillNonZero,
                                                                         false, false);
        if (!clip) continue;
        // Consecutive marks under the same clip share its group.
        KPL::shared_ptr<KPL::IDOMGroup> group = KPL::objectCast<KPL::IDOMGroup>(t.container->getLastChild());
        KPL::shared_ptr<KPL::IDOMPathGeometry> last = group ? group->getClip() : nullptr;
        uint64_t a = 0, b = 0;
        auto* ha = dynamic_cast<KPL::IDOMHashable*>(last.get());
        auto* hb = dynamic_cast<KPL::IDOMHashable*>(clip.get());
        const bool same = group && last && group->getTransform() == t.pageTransform &&
                          ha && hb && ha->computeHash(a) && hb->computeHash(b) && a == b;
        if (!same) {
            group = KPL::IDOMGroup::create(m_device.factory(), Matrix(), nullptr);
            if (!group) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
            group->setTransform(t.pageTransform);
            group->setClip(clip);
            t.container->appendChild(group);
        }
        t.container = group;
        t.pageTransform = Matrix();
    }
    return t;
}

KPL::shared_ptr<KPL::IDOMNode> COrvoPainter::clipContainer(Matrix& fromPage) {
    fromPage = Matrix();
    if (m_state.clipPaths.empty()) return nullptr;
    Target t = target();
    if (t.container.get() == m_device.currentPage().get()) return nullptr;
    // Inside a clip group the space is the state's user space.
    Matrix toUser = m_state.pageTransform();
    if (!toUser.invert()) return nullptr;
    fromPage = Matrix::product(toUser, t.pageTransform);
    return t.container;
}

KPL::shared_ptr<KPL::IDOMNode> COrvoPainter::clipContainer(Matrix& fromPage,
                                                          const std::vector<std::shared_ptr<CPcl5Path>>& clips,
                                                          const Matrix& transform, const Matrix& pageTransformation) {
    std::vector<std::shared_ptr<CPcl5Path>> savedClips = clips;
    Matrix savedTransform = transform, savedPage = pageTransformation;
    std::swap(savedClips, m_state.clipPaths);
    std::swap(savedTransform, m_state.transform);
    std::swap(savedPage, m_state.pageTransformation);
    auto restore = [&] {
        std::swap(savedClips, m_state.clipPaths);
        std::swap(savedTransform, m_state.transform);
        std::swap(savedPage, m_state.pageTransformation);
    };
    KPL::shared_ptr<KPL::IDOMNode> container;
    try {
        container = clipContainer(fromPage);
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return container;
}

void COrvoPainter::fillPath(int32_t fillRule, const std::shared_ptr<CPcl5Path>& path) {
    const std::shared_ptr<CPcl5Path>& p = path ? path : m_state.path;
    if (!p) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    Target t = target();
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry =
        p->getGeometry(m_state.transform, fillRule == 0 ? KPL::eDOMFillEvenOdd : KPL::eDOMFillNonZero, false, false);
    if (!geometry) return;
    KPL::shared_ptr<KPL::IDOMPathNode> node = KPL::IDOMPathNode::createFilled(
        m_device.factory(), geometry, currentBrush(), t.pageTransform, nullptr, 1.0f, KPL::kDOMBlendModeNormal, 0);
    if (!node) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    t.container->appendChild(applyRopToPath(node));
    m_device.markPage();
}

void COrvoPainter::strokePath(const std::shared_ptr<CPcl5Path>& path) {
    const std::shared_ptr<CPcl5Path>& p = path ? path : m_state.path;
    if (!p) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const Pcl5StrokeParams& s = m_state.stroke;
    const int32_t startCap = domCap(s.startCap), endCap = domCap(s.endCap), dashCap = domCap(s.dashCap);
    const int32_t join = domJoin(s.join, s.startCap);
    Target t = target();
    const double thickness = std::max(1.0, s.lineWidth);
    KPL::DOMDashArray dashes;
    for (double d : s.dashArray) dashes.push_back(d / thickness);
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry =
        p->getGeometry(m_state.transform, KPL::eDOMFillNonZero, false, false);
    if (!geometry) return;
    KPL::shared_ptr<KPL::IDOMPathNode> node = KPL::IDOMPathNode::createStroked(
        m_device.factory(), geometry, currentBrush(), t.pageTransform, nullptr, thickness, s.miterLimit, join,
        startCap, endCap, dashCap, 0, s.dashOffset / thickness, dashes, false, 1.0f, KPL::kDOMBlendModeNormal, 0);
    if (!node) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    t.container->appendChild(applyRopToPath(node));
    m_device.markPage();
}

std::shared_ptr<CPcl5Path> COrvoPainter::rectanglePath(double x, double y, double w, double h) const {
    std::shared_ptr<CPcl5Path> p = CPcl5Path::create(m_device.factory());
    p->moveTo({x, y}, m_state.transform, true);
    p->lineTo({w, 0}, m_state.transform, false, true);
    p->lineTo({0, h}, m_state.transform, false, true);
    p->lineTo({-w, 0}, m_state.transform, false, true);
    p->closePath();
    return p;
}

void COrvoPainter::fillRectangle(double x, double y, double w, double h) {
    std::shared_ptr<CPcl5Path> p = rectanglePath(x, y, w, h);
    // Pattern transparency does not apply to a solid paint's rectangle.
    const bool saved = m_patternTransparent;
    if (m_patternTransparent && dynamic_cast<KPL::IDOMSolidColorBrush*>(currentBrush().get()))
        m_patternTransparent = false;
    try {
        fillPath(1, p);
    } catch (...) {
        m_patternTransparent = saved;
        throw;
    }
    m_patternTransparent = saved;
}

void COrvoPainter::pushClipPath(const std::shared_ptr<CPcl5Path>& path) {
    if (!path) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_state.clipPaths.push_back(path);
}

void COrvoPainter::pushClipRectangle(double x, double y, double w, double h) {
    pushClipPath(rectanglePath(x, y, w, h));
}

std::shared_ptr<CPcl5Path> COrvoPainter::popClipPath() {
    if (!m_state.clipPaths.empty()) {
        std::shared_ptr<CPcl5Path> p = m_state.clipPaths.back();
        m_state.clipPaths.pop_back();
        return p;
    }
    if (m_saved.empty() || m_saved.back().clipPaths.empty()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_saved.back().clipPaths.back();
}

KPL::shared_ptr<KPL::IDOMNode> COrvoPainter::applyRopToImage(const KPL::shared_ptr<KPL::IDOMPathNode>& node,
                                                           const KPL::shared_ptr<KPL::IDOMBrush>& paint,
                                                           const Matrix& placement) {
    if (!node || !paint) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const bool paintTransparent =
        m_patternTransparent && (!dynamic_cast<KPL::IDOMSolidColorBrush*>(paint.get()) || isWhiteSolidBrush(paint));
    if (!m_sourceTransparent && !paintTransparent && (m_rop == 204 || (m_rop == 252 && isBlackSolidBrush(paint))))
        return node;
    KPL::shared_ptr<KPL::IDOMGroup> group = KPL::IDOMGroup::create(m_device.factory(), Matrix(), nullptr);
    if (!group) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    group->setProperty("RopGroup", KPL::PValue(int32_t(m_rop)));
    if (m_sourceTransparent) group->setProperty("SourceTransparent", KPL::PValue(true));
    if (paintTransparent) group->setProperty("PaintTransparent", KPL::PValue(true));
    // The paint is laid in device space; the copy's own space is the image's.
    KPL::shared_ptr<KPL::IDOMBrush> fill = paint;
    Matrix toNode = placement;
    if (auto* transformable = dynamic_cast<KPL::IDOMTransformableBrush*>(paint.get()); transformable && toNode.invert()) {
        KPL::shared_ptr<KPL::IDOMTransformableBrush> copy =
            KPL::cloneAs<KPL::IDOMTransformableBrush>(paint, m_device.factory());
        if (!copy) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
        copy->setBrushTransform(
            Matrix::product(Matrix::product(transformable->getBrushTransform(), m_state.pageTransform()), toNode));
        fill = copy;
    }
    KPL::shared_ptr<KPL::IDOMPathNode> pattern = KPL::cloneAs<KPL::IDOMPathNode>(node, m_device.factory());
    if (!pattern) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    pattern->setFill(fill);
    pattern->setProperty("RopPaint", KPL::PValue(true));
    group->appendChild(pattern);
    node->setProperty("RopSource", KPL::PValue(true));
    group->appendChild(node);
    return group;
}

KPL::shared_ptr<KPL::IDOMNode> COrvoPainter::applyRopToPath(const KPL::shared_ptr<KPL::IDOMPathNode>& node) {
    if (!node) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<KPL::IDOMBrush> fill = node->getFill(), stroke = node->getStroke();
    if (fill && stroke) pcl5Fail("Unexpected fill and stroke when applying ROP", kPlace, __LINE__);
    if (!fill && !stroke) return node;
    const KPL::shared_ptr<KPL::IDOMBrush>& paint = fill ? fill : stroke;
    const bool paintTransparent =
        m_patternTransparent && (!dynamic_cast<KPL::IDOMSolidColorBrush*>(paint.get()) || isWhiteSolidBrush(paint));
    if (!paintTransparent && (m_rop == 240 || m_rop == 252 || (m_rop == 160 && isBlackSolidBrush(paint))))
        return node;
    KPL::shared_ptr<KPL::IDOMGroup> group = KPL::IDOMGroup::create(m_device.factory(), Matrix(), nullptr);
    if (!group) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    group->setProperty("RopGroup", KPL::PValue(int32_t(m_rop)));
    if (paintTransparent) group->setProperty("PaintTransparent", KPL::PValue(true));
    KPL::shared_ptr<KPL::IDOMPathNode> source = KPL::cloneAs<KPL::IDOMPathNode>(node, m_device.factory());
    if (!source) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    KPL::shared_ptr<KPL::IDOMBrush> black = m_device.blackBrush();
    if (stroke)
        source->setStroke(black);
    else
        source->setFill(black);
    source->setProperty("RopSource", KPL::PValue(true));
    group->appendChild(source);
    node->setProperty("RopPaint", KPL::PValue(true));
    group->appendChild(node);
    return group;
}

}  // namespace TulnOrvo
