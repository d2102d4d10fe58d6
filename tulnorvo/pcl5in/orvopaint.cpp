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

// The callers pass their own __LINE__, so the error names the check that failed, not this helper.
// Being noreturn, it also lets domCap and domJoin end in a default case without a return value.
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

// Codes 1 and 2 change places: 1 becomes DOM cap 2 and 2 becomes DOM cap 1. An unlisted code
// throws and does not fall back to a default cap.
int32_t domCap(uint8_t code) {
    switch (code) {
    case 0: return 0;
    case 1: return 2;
    case 2: return 1;
    case 10: return 3;
    default: fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
}

// Code 12 is the one join that depends on the cap: with start cap 1 it gives DOM join 2, with any
// other cap 1. The cap given here is the raw code, not domCap's result.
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
    // A null brush fails the cast as a pattern or image brush does, so both give false.
    auto* solid = dynamic_cast<KPL::IDOMSolidColorBrush*>(brush.get());
    if (!solid) return false;
    KPL::shared_ptr<KPL::IDOMColor> color = solid->getColor();
    uint8_t count = 0;
    switch (color->getColorSpace()->getColorSpaceType()) {
    case KPL::eDOMColorSpaceDeviceRGB:
    case KPL::eDOMColorSpacesRGB: count = 3; break;
    case KPL::eDOMColorSpaceDeviceGray:
    case KPL::eDOMColorSpacesGray: count = 1; break;
    // A colour in any other space counts as neither black nor white, however it looks.
    default: return false;
    }
    // The comparison is exact: an RGB colour with components 1, 1, 0.999 is not white.
    for (uint8_t i = 0; i < count; ++i)
        if (color->getComponent(i) != value) return false;
    return true;
}

uint64_t hashOf(const KPL::shared_ptr<KPL::IDOMColor>& color) {
    uint64_t hash = 0;
    // A failed hash throws, because going on with 0 would put unrelated colours under one cache
    // key.
    if (!color->computeHash(hash)) {
        KPL::CKPLError e(KPL::KPL_ERR_GENERAL, kPlace, __LINE__);
        e.setParameterUTF8(0, "Internal Error: Could not hash color");
        throw e;
    }
    return hash;
}

}  // namespace

COrvoPainter::COrvoPainter(COrvoDevice& device) : m_device(device) {
    // The state must exist before the save below, which clones it. It receives the address of
    // m_patternBrushes, so that cache is declared before m_state and m_saved and outlives them.
    m_state = pcl5_gstate_create_shared(device.factory(), &device, 0, &m_patternBrushes);
    // One saved state exists from the start.
    saveGraphicsState(1);
}

void COrvoPainter::saveGraphicsState(int32_t tag) {
    // The pending image and glyph run go on the page under the state they were made in.
    m_device.flushPendingText();
    // The tag goes on the copy, so the mode of the current state does not change.
    KPL::shared_ptr<IPcl5GraphicsState> copy = m_state->clone();
    copy->setMode(tag);
    m_saved.push_back(std::move(copy));
}

// The flush has to precede the replacement of m_state, or text gathered under the old state would
// be placed under the restored one. Since the constructor saves one state, one restore without a
// matching save succeeds and the next one throws.
void COrvoPainter::restoreGraphicsState() {
    if (m_saved.empty()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_device.flushPendingText();
    m_state = std::move(m_saved.back());
    m_saved.pop_back();
}

// Lets two contexts take turns without changing the number of saved states. With A current and B
// saved under tag 2, a call with (2, 1) makes B current and saves A under tag 1; a call with (1,
// 2) then brings A back. A tag that does not match leaves both states where they are, but the
// pending text has been placed by then.
bool COrvoPainter::exchangeGraphicsState(int32_t expectedTag, int32_t newTag) {
    if (m_saved.empty()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_device.flushPendingText();
    if (m_saved.back()->getMode() != expectedTag) return false;
    KPL::shared_ptr<IPcl5GraphicsState> saved = std::move(m_saved.back());
    m_saved.pop_back();
    // The tag has to be set before the move on the next line, which leaves m_state empty.
    m_state->setMode(newTag);
    m_saved.push_back(std::move(m_state));
    m_state = std::move(saved);
    return true;
}

// Saved states, path handles, the raster operation and the transparency flags are not touched
// here.
void COrvoPainter::resetGraphicsState() {
    m_device.endImage();
    m_state->reset();
}

// Counting starts at 1, so handle 0 is never a path of a fresh painter and getPath refuses it.
uint64_t COrvoPainter::newPath() {
    m_paths[m_nextHandle] = IPcl5Path::create(m_device.factory());
    return m_nextHandle++;
}

KPL::shared_ptr<IPcl5Path> COrvoPainter::getPath(uint64_t handle) const {
    auto it = m_paths.find(handle);
    if (it == m_paths.end()) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return it->second;
}

// Erasing an unknown handle does nothing. A path that is still a clip or held by a caller lives on
// through its shared pointer; just the handle becomes invalid.
void COrvoPainter::deletePath(uint64_t handle) { m_paths.erase(handle); }

KPL::shared_ptr<KPL::IDOMBrush> COrvoPainter::getSolidColorBrush(const KPL::shared_ptr<KPL::IDOMColor>& color) {
    if (!color) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The key is the hash of the colour, so separate colour objects with equal hashes get the same
    // brush.
    const uint64_t key = hashOf(color);
    KPL::shared_ptr<KPL::IDOMBrush> brush;
    if (m_solidBrushes.find(key, brush)) return brush;
    bool black = false, white = false;
    // Both flags start true and each component can clear them: (0, 0, 1) loses white at the first
    // component and black at the third. Colours of other spaces, sRGB included, skip this test and
    // get a brush of their own.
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
    // Checked before the add, so a failed creation never leaves a null brush in the cache.
    if (!brush) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    m_solidBrushes.add(key, brush, 1);
    return brush;
}

bool COrvoPainter::solidBrushCached(const KPL::shared_ptr<KPL::IDOMColor>& color) const {
    return color && m_solidBrushes.contains(hashOf(color));
}

bool COrvoPainter::isBlackSolidBrush(const KPL::shared_ptr<KPL::IDOMBrush>& brush) { return solidOf(brush, 0); }
bool COrvoPainter::isWhiteSolidBrush(const KPL::shared_ptr<KPL::IDOMBrush>& brush) { return solidOf(brush, 1); }

COrvoPainter::Target COrvoPainter::target() {
    return target(m_state->clipPaths(), m_state->getTransform(), m_state->getPageTransformation());
}

// Finds or builds the nest of clip groups for a mark and returns the node to append to, with the
// transform the mark must still carry. Without clips that is the page and the full mapping from
// user space: under the initial matrices x = 7200 becomes 600 device units and then 96 page units.
COrvoPainter::Target COrvoPainter::target(const std::vector<KPL::shared_ptr<IPcl5Path>>& clips,
                                          const Matrix& transform, const Matrix& pageTransformation) {
    // Text shown before the mark goes on the page before it.
    m_device.flushPendingText();
    KPL::shared_ptr<KPL::IDOMFixedPage> page = m_device.currentPage();
    if (!page) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    Target t{page, Matrix::product(transform, pageTransformation)};
    // The latest clip becomes the outermost group and the oldest the one that receives the mark:
    // clips A, then B give page, group B, group A, mark.
    for (auto it = clips.rbegin(); it != clips.rend(); ++it) {
        KPL::shared_ptr<KPL::IDOMPathGeometry> clip = (*it)->getGeometry(transform, KPL::eDOMFillNonZero, false, false);
        if (!clip) continue;
        // Consecutive marks under the same clip share its group.
        KPL::shared_ptr<KPL::IDOMGroup> group = KPL::objectCast<KPL::IDOMGroup>(t.container->getLastChild());
        KPL::shared_ptr<KPL::IDOMPathGeometry> last = group ? group->getClip() : nullptr;
        uint64_t a = 0, b = 0;
        auto* ha = dynamic_cast<KPL::IDOMHashable*>(last.get());
        auto* hb = dynamic_cast<KPL::IDOMHashable*>(clip.get());
        // Only the last child is considered, since joining an earlier group would put the mark
        // beneath content drawn after it. The transform must match too, because equal clip
        // geometry under another matrix covers another area.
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
        // The outer group already maps user space to the page, so inner groups and the mark get
        // the identity. Keeping the matrix would scale twice: 7200 would become 96 and then 1.28.
        t.pageTransform = Matrix();
    }
    return t;
}

KPL::shared_ptr<KPL::IDOMNode> COrvoPainter::clipContainer(Matrix& fromPage) {
    return clipContainer(fromPage, m_state->clipPaths(), m_state->getTransform(), m_state->getPageTransformation());
}

KPL::shared_ptr<KPL::IDOMNode> COrvoPainter::clipContainer(Matrix& fromPage,
                                                          const std::vector<KPL::shared_ptr<IPcl5Path>>& clips,
                                                          const Matrix& transform, const Matrix& pageTransformation) {
    // Set before the early returns, so a null result comes with an identity mapping.
    fromPage = Matrix();
    if (clips.empty()) return nullptr;
    Target t = target(clips, transform, pageTransformation);
    // Clips that gave no geometry add no group, so the target can still be the page itself.
    if (t.container.get() == m_device.currentPage().get()) return nullptr;
    // Inside a clip group the space is the state's user space.
    Matrix toUser = Matrix::product(transform, pageTransformation);
    if (!toUser.invert()) return nullptr;
    // Undoes the mapping from user space to the page, then applies what the target left over,
    // which is the identity inside a group. Under the initial matrices 96 page units become 7200.
    fromPage = Matrix::product(toUser, t.pageTransform);
    return t.container;
}

void COrvoPainter::fillPath(int32_t fillRule, const KPL::shared_ptr<IPcl5Path>& path) {
    const KPL::shared_ptr<IPcl5Path> p = path ? path : m_state->getPath();
    Target t = target();
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry = p->getGeometry(
        m_state->getTransform(), fillRule == 0 ? KPL::eDOMFillEvenOdd : KPL::eDOMFillNonZero, false, false);
    if (!geometry) return;
    KPL::shared_ptr<KPL::IDOMPathNode> node = KPL::IDOMPathNode::createFilled(
        m_device.factory(), geometry, m_state->getFillBrush(), t.pageTransform, nullptr, 1.0f,
        KPL::kDOMBlendModeNormal, 0);
    if (!node) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    t.container->appendChild(applyRopToPath(node));
    m_device.markPage();
    // Reached only when a mark was made: a fill without geometry keeps the earlier record, and
    // strokes do not change it.
    m_lastFillPaint = m_state->getPaint();
}

void COrvoPainter::strokePath(const KPL::shared_ptr<IPcl5Path>& path) {
    const KPL::shared_ptr<IPcl5Path> p = path ? path : m_state->getPath();
    const Pcl5StrokeParams& s = m_state->getStrokeParams();
    // The codes are converted before target() runs, so an unknown one throws before text is
    // flushed or clip groups are added.
    const int32_t startCap = domCap(s.startCap), endCap = domCap(s.endCap), dashCap = domCap(s.dashCap);
    const int32_t join = domJoin(s.join, s.startCap);
    Target t = target();
    // Widths below 1 are drawn as 1, which also keeps the dash divisions below from dividing by
    // zero.
    const double thickness = std::max(1.0, s.lineWidth);
    KPL::DOMDashArray dashes;
    // Dash lengths are passed as multiples of the thickness, as is the offset: width 4 with a dash
    // of 12 gives 3. With width 0.5 the thickness is 1 and the dash stays 12.
    for (double d : s.dashArray) dashes.push_back(d / thickness);
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry =
        p->getGeometry(m_state->getTransform(), KPL::eDOMFillNonZero, false, false);
    if (!geometry) return;
    KPL::shared_ptr<KPL::IDOMPathNode> node = KPL::IDOMPathNode::createStroked(
        m_device.factory(), geometry, m_state->getFillBrush(), t.pageTransform, nullptr, thickness, s.miterLimit, join,
        startCap, endCap, dashCap, 0, s.dashOffset / thickness, dashes, false, 1.0f, KPL::kDOMBlendModeNormal, 0);
    if (!node) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    t.container->appendChild(applyRopToPath(node));
    m_device.markPage();
}

KPL::shared_ptr<IPcl5Path> COrvoPainter::rectanglePath(double x, double y, double w, double h) const {
    KPL::shared_ptr<IPcl5Path> p = IPcl5Path::create(m_device.factory());
    const Matrix& m = m_state->getTransform();
    // The start is absolute and the lines that follow are offsets: x 10, y 20, w 5, h 3 gives (10,
    // 20), (15, 20), (15, 23), (10, 23), and closing adds the last side.
    p->moveTo({x, y}, m, true);
    p->lineTo({w, 0}, m, false, true);
    p->lineTo({0, h}, m, false, true);
    p->lineTo({-w, 0}, m, false, true);
    p->closePath();
    return p;
}

void COrvoPainter::fillRectangle(double x, double y, double w, double h) {
    KPL::shared_ptr<IPcl5Path> p = rectanglePath(x, y, w, h);
    // Pattern transparency does not apply to a solid paint's rectangle.
    const bool saved = m_patternTransparent;
    // Without this a white solid rectangle would count as transparent paint in applyRopToPath and
    // become a group; under operation 252 it is now appended as a plain node.
    if (m_patternTransparent && dynamic_cast<KPL::IDOMSolidColorBrush*>(m_state->getFillBrush().get()))
        m_patternTransparent = false;
    try {
        fillPath(1, p);
    } catch (...) {
        // fillPath can throw, for instance without a page, and the caller's setting must survive
        // that too.
        m_patternTransparent = saved;
        throw;
    }
    m_patternTransparent = saved;
}

void COrvoPainter::pushClipPath(const KPL::shared_ptr<IPcl5Path>& path) {
    // Null is refused here because target() dereferences the clips without checking them.
    if (!path) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_state->clipPaths().push_back(path);
}

void COrvoPainter::pushClipRectangle(double x, double y, double w, double h) {
    pushClipPath(rectanglePath(x, y, w, h));
}

KPL::shared_ptr<IPcl5Path> COrvoPainter::popClipPath() {
    std::vector<KPL::shared_ptr<IPcl5Path>>& clips = m_state->clipPaths();
    if (!clips.empty()) {
        KPL::shared_ptr<IPcl5Path> p = clips.back();
        clips.pop_back();
        return p;
    }
    if (m_saved.empty() || m_saved.back()->clipPaths().empty()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The saved state keeps this clip, so repeated calls return the same path.
    return m_saved.back()->clipPaths().back();
}

KPL::shared_ptr<KPL::IDOMNode> COrvoPainter::applyRopToImage(const KPL::shared_ptr<KPL::IDOMPathNode>& node,
                                                           const KPL::shared_ptr<KPL::IDOMBrush>& paint,
                                                           const Matrix& placement) {
    if (!node || !paint) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Solid paint other than white stays opaque even with pattern transparency on; white and
    // non-solid brushes become transparent.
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
    // A brush that cannot be transformed, or a placement without an inverse, leaves the paint as
    // it is.
    if (auto* transformable = dynamic_cast<KPL::IDOMTransformableBrush*>(paint.get()); transformable && toNode.invert()) {
        KPL::shared_ptr<KPL::IDOMTransformableBrush> copy =
            KPL::cloneAs<KPL::IDOMTransformableBrush>(paint, m_device.factory());
        if (!copy) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
        // The chain runs from brush to device space, to the page, and back through the inverse
        // placement. The node's own transform later cancels that last step: under a placement that
        // doubles sizes, a tile 10 page units wide is stored as 5 and drawn as 10. The work is
        // done on a clone because the paint may be a cached brush shared with other marks.
        copy->setBrushTransform(
            Matrix::product(Matrix::product(transformable->getBrushTransform(), m_state->getPageTransform()), toNode));
        fill = copy;
    }
    KPL::shared_ptr<KPL::IDOMPathNode> pattern = KPL::cloneAs<KPL::IDOMPathNode>(node, m_device.factory());
    if (!pattern) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    pattern->setFill(fill);
    pattern->setProperty("RopPaint", KPL::PValue(true));
    group->appendChild(pattern);
    // Set after the clone was taken, so the pattern copy does not carry the source mark as well.
    // The caller's node itself becomes a child of the group, so the caller should append the
    // returned node, not its own.
    node->setProperty("RopSource", KPL::PValue(true));
    group->appendChild(node);
    return group;
}

KPL::shared_ptr<KPL::IDOMNode> COrvoPainter::applyRopToPath(const KPL::shared_ptr<KPL::IDOMPathNode>& node) {
    if (!node) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<KPL::IDOMBrush> fill = node->getFill(), stroke = node->getStroke();
    // The tests below judge a single paint, so a node with two cannot be handled.
    if (fill && stroke) pcl5Fail("Unexpected fill and stroke when applying ROP", kPlace, __LINE__);
    if (!fill && !stroke) return node;
    const KPL::shared_ptr<KPL::IDOMBrush>& paint = fill ? fill : stroke;
    const bool paintTransparent =
        m_patternTransparent && (!dynamic_cast<KPL::IDOMSolidColorBrush*>(paint.get()) || isWhiteSolidBrush(paint));
    // These cases need no group while the paint is opaque. The initial operation, 252, is among
    // them, so ordinary marks stay plain nodes; source transparency plays no part for paths.
    if (!paintTransparent && (m_rop == 240 || m_rop == 252 || (m_rop == 160 && isBlackSolidBrush(paint))))
        return node;
    KPL::shared_ptr<KPL::IDOMGroup> group = KPL::IDOMGroup::create(m_device.factory(), Matrix(), nullptr);
    if (!group) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    group->setProperty("RopGroup", KPL::PValue(int32_t(m_rop)));
    if (paintTransparent) group->setProperty("PaintTransparent", KPL::PValue(true));
    KPL::shared_ptr<KPL::IDOMPathNode> source = KPL::cloneAs<KPL::IDOMPathNode>(node, m_device.factory());
    if (!source) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    KPL::shared_ptr<KPL::IDOMBrush> black = m_device.blackBrush();
    // Black replaces whichever paint the node had, so a stroked line keeps its stroked shape and
    // is not filled.
    if (stroke)
        source->setStroke(black);
    else
        source->setFill(black);
    source->setProperty("RopSource", KPL::PValue(true));
    group->appendChild(source);
    // Marked after cloning, so the black source does not inherit the paint mark. Here the source
    // comes first in the group, while applyRopToImage puts the paint first.
    node->setProperty("RopPaint", KPL::PValue(true));
    group->appendChild(node);
    return group;
}

}  // namespace TulnOrvo
