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
#include "orvofonttype3.h"
#include "orvopaint.h"
#include "pcl5scan.h"
#include "roprender.h"

namespace TulnOrvo {

namespace {

// Draws the current font's characters on the DOM page or adds their outlines to the current path,
// and works out their advances and bounds. Drawing and outlining by character code meet in
// drawCharacter, which maps the code to a glyph and splits the combined matrices into a size and
// unit axes. Drawn glyphs gather in m_glyphs as an open run, tied to one target node and to the
// clip list held in m_textClips; when the clips change, the run is flushed before a new target is
// taken. clipText decides whether a text node needs a clip group on its way into that target.
const char* const kPlace = "tulnorvo\\pcl5in\\orvodevice";
// Factor from page units to DOM units: 7200 becomes 96, so an x of 3600 becomes 48. showCharacter
// and makeGlyphsNode multiply by it, and drawCharacter divides by it beforehand.
constexpr double kDom = 96.0 / 7200.0;

// One UTF-16 unit a glyph keeps the run's text and glyphs one to one.
char16_t textUnit(char32_t unicode) {
    // Zero, surrogates, and values from 0xFFFE up become U+FFFD. A character such as U+1F600 would
    // need two UTF-16 units and so takes the replacement as well.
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
    // A zero or non-finite offset leaves hasVOffset unset, so the entry carries no vertical offset
    // at all.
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
    // Negating the second row undoes the y-down axes: axes (1, 0, 0, 1) with em 16 give a matrix
    // with xx 16 and yy -16. The translation stays zero because the origin travels separately.
    return KPL::CTransformMatrix<double>(axes.xx * em, axes.xy * em, -axes.yx * em, -axes.yy * em, 0, 0);
}

}  // namespace

// Adds one glyph to the open run, first choosing the node the run belongs to. Size, x and y come
// in page units. Font and page must exist, or it throws; a size that is zero, negative or NaN
// draws nothing.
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
    // The target of the run still open, or null when there is none and a new one has to be chosen.
    KPL::shared_ptr<KPL::IDOMNode> target = m_glyphs->openTarget();
    // The lists compare by path pointer and order, so equal clips held in different path objects
    // still start a new run. The flush comes before m_textFromPage changes, because clipText reads
    // that field for the run it places.
    if (!target || clips != m_textClips) {
        flushGlyphs();
        KPL::CTransformMatrix<double> fromPage;
        target = painter().clipContainer(fromPage);
        // Without a clip container the run goes straight on the page, and the matrix is put back
        // to identity to match.
        if (!target) target = m_page, fromPage = KPL::CTransformMatrix<double>();
        // This is a copy: the clips reference follows the painter's live list and would compare
        // equal to itself after a change.
        m_textClips = clips;
        m_textFromPage = fromPage;
    }
    // Nodes are laid in page units; a clip group's own transform is applied when the run is placed.
    double origin[2] = {x * kDom, y * kDom};
    m_glyphs->addGlyph(characterCluster(glyph, unicode, offset), origin, sideways, opaque ? 0 : 1, *this, paint,
                       kIdentity, target);
    m_marked = true;
}

// Re-expresses a brush laid in page space for a node drawn under the placement, by appending the
// placement's inverse to the brush transform. With a placement of scale 2, an identity brush
// transform becomes scale 0.5, which the node's placement brings back to 1.
KPL::shared_ptr<KPL::IDOMBrush> COrvoDevice::brushInSpace(const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                                                          const KPL::CTransformMatrix<double>& placement) {
    auto* transformable = dynamic_cast<KPL::IDOMTransformableBrush*>(brush.get());
    // Solid colours look the same under any matrix, so they come back unchanged, as do brushes
    // that have no transform.
    if (!transformable || dynamic_cast<KPL::IDOMSolidColorBrush*>(brush.get())) return brush;
    KPL::CTransformMatrix<double> toNode = placement;
    // A placement that cannot be inverted leaves the brush as it was.
    if (!toNode.invert()) return brush;
    // The transform is set on a clone, since the brush passed in may be shared with other marks.
    KPL::shared_ptr<KPL::IDOMTransformableBrush> copy = KPL::cloneAs<KPL::IDOMTransformableBrush>(brush, m_factory);
    if (!copy) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    copy->setBrushTransform(KPL::CTransformMatrix<double>::product(transformable->getBrushTransform(), toNode));
    return copy;
}

// Returns what the caller has to put into the target: the node itself, a new group around it, or
// null when the node has already joined an existing group. A null result is therefore not a
// failure.
KPL::shared_ptr<KPL::IDOMNode> COrvoDevice::clipText(const KPL::shared_ptr<KPL::IDOMNode>& node,
                                                    const KPL::shared_ptr<KPL::IDOMNode>& target,
                                                    const KPL::shared_ptr<KPL::IDOMNode>& placeholder) {
    if (!node || !target) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    // A target other than the page is a clip container, whose space is reached through
    // m_textFromPage.
    const bool underClips = target.get() != static_cast<KPL::IDOMNode*>(m_page.get());
    const KPL::CTransformMatrix<double> fromPage = underClips ? m_textFromPage : KPL::CTransformMatrix<double>();
    const KPL::RectTmpl<double>& c = m_textClip;
    // A negative width or height in m_textClip means that there is no limit.
    const bool limited = c.width >= 0 && c.height >= 0;
    bool inside = true;
    if (limited) {
        const KPL::RectTmpl<double> b = node->getBounds(true, false);
        const double e = 1e-6;
        // Bounds of negative size count as inside, as there is no ink to cut. The tolerance e
        // absorbs rounding: a right edge at 100.0000005 still fits a clip that ends at 100.
        inside = !(b.width >= 0 && b.height >= 0) ||
                 (b.x >= c.x - e && b.y >= c.y - e && b.x + b.width <= c.x + c.width + e &&
                  b.y + b.height <= c.y + c.height + e);
    }
    // Ink within the logical page needs no clip of its own.
    if (inside && !underClips) return node;
    // Stays null when there is no limit; the group made below then carries the transform alone.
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
    // The candidate is the sibling directly before the placeholder, or the target's last child.
    // Looking further back would move the node beneath marks painted in between.
    KPL::shared_ptr<KPL::IDOMPathGeometry> last = group ? group->getClip() : nullptr;
    uint64_t a = 0, b = 0;
    auto* ha = dynamic_cast<KPL::IDOMHashable*>(last.get());
    auto* hb = dynamic_cast<KPL::IDOMHashable*>(clip.get());
    // Joining needs a clip on both sides, the same transform and equal hashes. If a hash cannot be
    // computed the groups count as different, which costs an extra group but keeps the picture.
    const bool same = group && last && clip && group->getTransform() == fromPage && ha && hb && ha->computeHash(a) &&
                      hb->computeHash(b) && a == b;
    if (same) {
        group->appendChild(node);
        // The node now has its parent, so null tells the caller to insert nothing.
        return nullptr;
    }
    // The node stays in page units; the group's transform carries it into the target's space.
    group = KPL::IDOMGroup::create(m_factory, fromPage, nullptr);
    if (!group) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    if (clip) group->setClip(clip);
    group->appendChild(node);
    return group;
}

// Builds a free-standing glyphs node with the same em and origin arithmetic as showCharacter, but
// leaves the open run and the page alone. Returns null when the size is not positive.
// drawCharacter uses it to obtain outlines and passes no brush.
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

namespace {

using Matrix = KPL::CTransformMatrix<double>;

// Drops the translation, leaving scale, rotation and skew.
Matrix linearOf(const Matrix& m) { return Matrix(m.xx, m.xy, m.yx, m.yy, 0, 0); }

// The advance through the first row of the font matrix.
void advanceOf(CPcl5Font& font, const Matrix& fontMatrix, uint16_t code, double& dx, double& dy) {
    // A width that cannot be read counts as zero, so the caller's position stays put. A width of
    // 0.5 under a font matrix with xx 12 and xy 0 gives dx 6 and dy 0.
    float w = 0;
    if (!font.getAdvanceWidth(code, w, false)) w = 0;
    dx = double(w) * fontMatrix.xx;
    dy = double(w) * fontMatrix.xy;
}

// The line is passed in so that the error names the failing check and not this helper.
[[noreturn]] void failText(const char* message, int line) { pcl5Fail(message, kPlace, line); }

}  // namespace

void COrvoDevice::showCharacter(uint16_t code, double& dx, double& dy, bool flag) {
    drawCharacter(code, dx, dy, false, flag);
}

void COrvoDevice::appendCharacterPath(uint16_t code, double& dx, double& dy) {
    drawCharacter(code, dx, dy, true, false);
}

// Measures without drawing: no pending image is ended and the path is untouched. getFont throws
// when no font is set, so the pointer can be used directly.
void COrvoDevice::getCharacterAdvance(uint16_t code, double& dx, double& dy) {
    if (!m_page) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    IPcl5GraphicsState& state = painter().state();
    const KPL::shared_ptr<CPcl5Font> font = state.getFont();
    advanceOf(*font, state.getFontMatrix(), code, dx, dy);
}

// Gives the character's box at the current point, in the space before the state's transformation.
void COrvoDevice::getCharacterBounds(KPL::RectTmpl<double>& bounds, uint16_t code) {
    if (!m_page) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    IPcl5GraphicsState& state = painter().state();
    const KPL::shared_ptr<CPcl5Font> font = state.getFont();
    const KPL::PointTmpl<double> at = state.getPath()->getCurrentPoint(state.getTransform());
    // The negative size marks the box as empty until getGlyphBounds fills it in.
    KPL::RectTmpl<double> box(0, 0, -1, -1);
    font->getGlyphBounds(box, code);
    // A glyph without a box reports a zero-size rectangle at the current point, so callers do not
    // see a negative size.
    if (box.width < 0 || box.height < 0) {
        bounds = KPL::RectTmpl<double>(at.x, at.y, 0, 0);
        return;
    }
    // The box is y down in the em; the font matrix takes y up.
    Matrix placement = state.getFontMatrix();
    // Added to the translation, the point applies after the font matrix and is not scaled by it.
    placement.dx += at.x;
    placement.dy += at.y;
    // With a font matrix of scale 10 and the point at (100, 200), a box at (0, -0.7) sized 0.5 by
    // 0.7 flips to y 0 to 0.7, then lands at (100, 200) sized 5 by 7.
    Matrix::product(Matrix(1, 0, 0, -1, 0, 0), placement).transformRect(box);
    bounds = box;
}

// Shared body of showing a character and appending its path; outline selects the second. The
// current point is read but not advanced: the caller receives dx and dy and makes the move.
void COrvoDevice::drawCharacter(uint16_t code, double& dx, double& dy, bool outline, bool flag) {
    if (!m_page || !m_glyphs) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    // A pending image has to reach the page first, or the character would end up beneath it.
    endImage();
    IPcl5GraphicsState& state = painter().state();
    const KPL::shared_ptr<CPcl5Font> font = state.getFont();
    KPL::U32String text;
    uint16_t glyph = 0;
    bool approximate = false;
    int32_t rotation = 0, shift = 0;
    float offset = 0;
    font->mapCharacter(code, text, glyph, approximate, rotation, shift, offset);
    // The em (y up) and the point in page units: the font matrix, the transformation, then the page's.
    const Matrix toPage = Matrix::product(state.getTransform(), state.getPageTransformation());
    // The page's transformation is taken to DOM units first: its scale is then exact.
    const Matrix& page = state.getPageTransformation();
    // Translations are left out because the origin is worked out on its own from the current
    // point.
    const Matrix em = Matrix::product(Matrix::product(linearOf(state.getFontMatrix()), linearOf(state.getTransform())),
                                      Matrix(page.xx / kDom, page.xy / kDom, page.yx / kDom, page.yy / kDom, 0, 0));
    // The square root of the area scale is the size: an em of (12, 0, 0, 12) has determinant 144
    // and size 12. Dividing by it leaves axes of determinant 1 or -1.
    const double size = std::sqrt(std::fabs(em.determinant()));
    // Glyph 0 and a collapsed matrix draw nothing, yet the advance below is still computed.
    if (glyph != 0 && size > 0) {
        // The second row is negated here and again in emSquare, so the two cancel: (12, 0, 0, 12)
        // gives axes (1, 0, 0, -1) and finally a positive yy.
        const Matrix axes(em.xx / size, em.xy / size, -em.yx / size, -em.yy / size, 0, 0);
        // The path keeps device space: the page's transformation alone places the origin.
        const KPL::PointTmpl<double> origin = page.transform(state.getPath()->getCurrentPoint(Matrix()));
        // A single code point stands for the glyph; a code that maps to no text counts as a space.
        const char32_t unicode = text.empty() ? U' ' : text[0];
        const KPL::shared_ptr<KPL::IDOMFont> dom = font->getDOMFont();
        if (!dom) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
        if (!outline) {
            // The fill brush is laid in the graphics state's user space; characters
            // take theirs in page units, where the transformation and the page's lead.
            KPL::shared_ptr<KPL::IDOMBrush> brush = state.getFillBrush();
            auto* transformable = dynamic_cast<KPL::IDOMTransformableBrush*>(brush.get());
            if (transformable && !dynamic_cast<KPL::IDOMSolidColorBrush*>(brush.get())) {
                // The state keeps this fill brush for later fills, and a pattern brush may sit in
                // the brush cache too, so the page matrix goes on a clone.
                KPL::shared_ptr<KPL::IDOMTransformableBrush> copy =
                    KPL::cloneAs<KPL::IDOMTransformableBrush>(brush, m_factory);
                if (!copy) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
                copy->setBrushTransform(Matrix::product(transformable->getBrushTransform(), toPage));
                brush = copy;
            }
            // Labels (flag set) never paint their cells; text does in the opaque source mode.
            const bool opaque = !flag && !painter().getSourceTransparent();
            showCharacter(dom, glyph, unicode, size, origin.x / kDom, origin.y / kDom, axes, rotation == 1, offset,
                          brush, opaque, pcl5FinalisedForGlyphs(font->underlying()));
        } else {
            // No brush is passed, as the node serves its shape alone and is not added to the page.
            KPL::shared_ptr<KPL::IDOMGlyphs> node = makeGlyphsNode(dom, glyph, unicode, size, origin.x / kDom,
                                                                   origin.y / kDom, axes, rotation == 1, offset);
            if (node) {
                KPL::shared_ptr<KPL::IDOMFont> nodeFont = node->getFont();
                if (!nodeFont) failText("Glyphs node is missing its font", __LINE__);
                // Type 3 fonts add nothing to the path here.
                if (nodeFont->getFontType() != KPL::eDOMFontType3) addGlyphOutlineToPath(node);
            }
        }
    }
    advanceOf(*font, state.getFontMatrix(), code, dx, dy);
    m_marked = true;
}

// Appends the node's outline to the current path in device space, then puts the current point back
// where it was. A node without geometry, or a page transformation that cannot be inverted, leaves
// the path unchanged.
void COrvoDevice::addGlyphOutlineToPath(const KPL::shared_ptr<KPL::IDOMGlyphs>& node) {
    if (!node) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    IPcl5GraphicsState& state = painter().state();
    const KPL::shared_ptr<KPL::IDOMPathNode> outline = node->toPathNode();
    const KPL::shared_ptr<KPL::IDOMPathGeometry> geometry = outline ? outline->getGeometry() : nullptr;
    if (!geometry) return;
    // The outline is laid on the page; the path keeps device space.
    Matrix fromPage = state.getPageTransformation();
    if (!fromPage.invert()) return;
    // Geometry to node, node to page, then page back to device.
    const Matrix m =
        Matrix::product(Matrix::product(geometry->getTransform(), outline->getTransform()), fromPage);
    const Matrix identity;
    IPcl5Path& path = *state.getPath();
    // Read before the first moveTo changes it, and restored under the same transformation at the
    // end.
    const KPL::PointTmpl<double> back = path.getCurrentPoint(state.getTransform());
    for (const auto& figure : geometry->getFigures()) {
        if (!figure || figure->getSegments().empty()) continue;
        // Tracks the pen in the figure's own coordinates, since a quadratic piece needs its
        // untransformed start point.
        KPL::PointTmpl<double> at = figure->getStartPoint();
        // The points are already mapped by m, so the path gets an identity matrix; the state's
        // transformation would be applied on top otherwise.
        path.moveTo(m.transform(at), identity, true);
        for (const auto& segment : figure->getSegments()) {
            if (auto* line = dynamic_cast<const KPL::IDOMPolyLineSegment*>(segment.get())) {
                for (const auto& q : line->getPoints()) path.lineTo(m.transform(at = q), identity, true, true);
            } else if (auto* cubic = dynamic_cast<const KPL::IDOMPolyBezierSegment*>(segment.get())) {
                const auto& q = cubic->getPoints();
                // Three points make one curve; leftover points that do not complete a curve are
                // skipped.
                for (size_t i = 0; i + 2 < q.size(); i += 3) {
                    path.curveTo(m.transform(q[i]), m.transform(q[i + 1]), m.transform(q[i + 2]), identity, true,
                                 true);
                    at = q[i + 2];
                }
            } else if (auto* quad = dynamic_cast<const KPL::IDOMPolyQuadraticBezierSegment*>(segment.get())) {
                // Each quadratic piece as the cubic that draws it.
                const auto& q = quad->getPoints();
                for (size_t i = 0; i + 1 < q.size(); i += 2) {
                    const KPL::PointTmpl<double> c1(at.x + (q[i].x - at.x) * 2 / 3, at.y + (q[i].y - at.y) * 2 / 3);
                    // From (0, 0) with control (3, 3) and end (6, 0), the cubic's controls are (2,
                    // 2) and (4, 2).
                    const KPL::PointTmpl<double> c2(q[i + 1].x + (q[i].x - q[i + 1].x) * 2 / 3,
                                                    q[i + 1].y + (q[i].y - q[i + 1].y) * 2 / 3);
                    path.curveTo(m.transform(c1), m.transform(c2), m.transform(q[i + 1]), identity, true, true);
                    at = q[i + 1];
                }
            } else {
                // Segments other than lines, cubics and quadratics throw, so that no glyph gets a
                // silently altered shape.
                failText("Unsupported path segment type in glyph to path conversion", __LINE__);
            }
        }
        if (figure->isClosed()) path.closePath();
    }
    path.moveTo(back, state.getTransform(), true);
}

// Ends the open run so that a following mark lands above it; showCharacter also calls it before
// changing target.
void COrvoDevice::flushGlyphs() {
    // A pending image goes on the page before whatever follows it.
    endImage();
    if (m_glyphs) m_glyphs->flush();
}

}  // namespace TulnOrvo
