// Paths, fills and strokes: the interpreter's device-space path becomes DOM
// geometry (a rectangle geometry where it is one, a points list otherwise)
// whose transform maps it back to the builder's content space; fills and
// strokes become path nodes in the container on top of the state stack.
#include "domdvdevice.h"
#include "domdvinstance.h"
#include "graphics.h"
#include "kplerror.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
const char* const kPlace = "tuln\\domdv\\domdvpath";

[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }

// Path flags the interpreter sets on the stroke half of B, B* and of text
// shown with fill-then-stroke rendering.
constexpr uint32_t kPathFilledBefore = 0x1000;
constexpr uint32_t kPathTextFilledBefore = 0x40000;

// Only 1 selects even-odd; any other number is taken as non-zero.
int32_t fillRuleOf(int rule) { return rule == 1 ? eDOMFillEvenOdd : eDOMFillNonZero; }

// The list is a rectangle when it is move, three lines, a close or a fourth
// line back to the start, and the end, along the axes.
bool isRectangle(const DOMPointsList& e, bool& horizontalFirst, bool& closed) {
    // Exactly six elements, the end marker included, so a second subpath or a trailing move
    // disqualifies the list. Comparisons are exact: a slightly rotated rectangle stays a points
    // list.
    if (e.size() != 6 || e[0].type != eMoveTo || e[1].type != eLineTo || e[2].type != eLineTo ||
        e[3].type != eLineTo || (e[4].type != eClose && e[4].type != eLineTo) || e[5].type != eEndPath)
        return false;
    const double x0 = e[0].x, y0 = e[0].y, x2 = e[2].x, y2 = e[2].y;
    // A fourth line must return exactly to the start. Such a rectangle is still reported as not
    // closed, because it has line ends at that corner instead of a join.
    if (e[4].type == eLineTo && (e[4].x != x0 || e[4].y != y0)) return false;
    closed = e[4].type == eClose;
    // Elements 0 and 2 are opposite corners. (0,0) (10,0) (10,5) (0,5) matches here, with a
    // horizontal first edge; (0,0) (0,5) (10,5) (10,0) matches the test below. The flag keeps the
    // drawing direction, which two corners alone would lose.
    if (e[1].x == x2 && e[1].y == y0 && e[3].x == x0 && e[3].y == y2) {
        horizontalFirst = true;
        return true;
    }
    if (e[1].x == x0 && e[1].y == y2 && e[3].x == x2 && e[3].y == y0) {
        horizontalFirst = false;
        return true;
    }
    return false;
}

shared_ptr<IDOMPathGeometry> makeRectGeometry(IKPLClassFactory* f, const DomDvMatrix& m, PointTmpl<double> c0,
                                              PointTmpl<double> c1, int rule, bool horizontalFirst, bool closed) {
    // c0 is the starting corner and c1 the one opposite, both in the space that m maps from.
    CDOMRectPathGeometryData d;
    d.factory = f;
    d.transform = m;
    d.corner0 = c0;
    d.corner1 = c1;
    d.fillRule = uint8_t(fillRuleOf(rule));
    d.firstEdgeHorizontal = horizontalFirst;
    d.closed = closed;
    shared_ptr<IDOMPathGeometry> g = createInstance<IDOMPathGeometry>(f, DOMClassID::CDOMRectPathGeometry);
    if (!g || !g->init(d)) fail(KPL_ERR_DOM_CREATE, __LINE__);
    return g;
}

int32_t lineJoinOf(int code) {
    switch (code) {
    case 0: return eDOMLineJoinMiter;
    case 1: return eDOMLineJoinRound;
    case 2: return eDOMLineJoinBevel;
    // fail does not return, so an unknown code cannot fall out of the switch without a value.
    default: fail(KPL_ERR_UNDEFINED, __LINE__);
    }
}

int32_t lineCapOf(int code) {
    switch (code) {
    case 0: return eDOMLineCapFlat;
    case 1: return eDOMLineCapRound;
    case 2: return eDOMLineCapSquare;
    default: fail(KPL_ERR_UNDEFINED, __LINE__);
    }
}

// A knockout group that takes the container's last child (the fill half of
// the same mark), placed where that child was; the new container.
// A closed subpath whose points all coincide becomes a zero-length closed
// line (the stroker's round dot; `m h` alone strokes nothing otherwise);
// `rest` gets the list without such subpaths. False when there are none.
bool splitClosedDots(DOMPointsList& e, DOMPointsList& rest) {
    // Works subpath by subpath and builds both lists at once. The end marker forms a run of its
    // own and is copied to both, so each list stays properly ended.
    DOMPointsList out;
    bool any = false;
    for (size_t i = 0; i < e.size();) {
        size_t end = i + 1;
        while (end < e.size() && e[end].type != eMoveTo && e[end].type != eEndPath) ++end;
        bool closedHere = false, same = e[i].type == eMoveTo;
        // Close elements carry no position, so they are left out of the comparison. Curve control
        // points are compared as well: a curve that leaves the point and returns to it is not a
        // dot.
        for (size_t k = i + 1; k < end && same; ++k) {
            if (e[k].type == eClose) closedHere = true;
            else same = e[k].x == e[i].x && e[k].y == e[i].y;
        }
        // A lone move without a close is not a dot and is copied unchanged.
        if (e[i].type == eMoveTo && same && closedHere) {
            any = true;
            // The line repeats the move's point: move (5,5), close becomes move (5,5), line (5,5),
            // close. Lines or curves that stood in between are dropped.
            CDOMPointsListElement line = e[i];
            line.type = eLineTo;
            CDOMPointsListElement close;
            close.type = eClose;
            close.x = close.y = 0;
            out.push_back(e[i]);
            out.push_back(line);
            out.push_back(close);
        } else {
            for (size_t k = i; k < end; ++k) {
                out.push_back(e[k]);
                rest.push_back(e[k]);
            }
        }
        i = end;
    }
    // Here e is untouched, but rest already holds a copy of everything; the caller uses rest only
    // when the result is true.
    if (!any) return false;
    e = std::move(out);
    return true;
}

// Wraps last in a knockout group and returns the group, into which the caller puts the stroke.
// last must be the container's last child: it is taken out and the group appended at the end, so
// the painting order is kept only in that case.
shared_ptr<IDOMNode> knockoutAround(IKPLClassFactory* f, const shared_ptr<IDOMNode>& container,
                                    const shared_ptr<IDOMNode>& last) {
    shared_ptr<IDOMTransparencyGroup> group =
        IDOMTransparencyGroup::create(f, DomDvMatrix(), nullptr, 1.0f, nullptr, 1, nullptr, false, true);
    if (!group) fail(KPL_ERR_DOM_CREATE, __LINE__);
    container->extractChild(last);
    group->appendChild(last);
    container->appendChild(group);
    return group;
}

}  // namespace

// --- CPath ---------------------------------------------------------------------------------

shared_ptr<CPath> CPath::create(const shared_ptr<CDomDevice>& device, const shared_ptr<IDOMPathGeometry>& geometry,
                                const GlyphNodes& glyphs, bool filledBefore, bool textFilledBefore) {
    // The two flags choose different knockout handling in stroke(), one for a path's fill and one
    // for a glyph run, so both together are refused.
    if (!device || !geometry || (filledBefore && textFilledBefore)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<CPath> p = makeObject<CPath>();
    p->m_device = device;
    p->m_geometry = geometry;
    p->m_glyphs = glyphs;
    p->m_filledBefore = filledBefore;
    p->m_textFilledBefore = textFilledBefore;
    return p;
}

// A zero-length closed subpath leaves a dot only with round caps. For other caps the list without
// dots is used, when there is one; fills take getGeometry().
const shared_ptr<IDOMPathGeometry>& CPath::getStrokeGeometry(int32_t cap) const {
    if (m_withoutDots && cap != eDOMLineCapRound) return m_withoutDots;
    return getGeometry();
}

const shared_ptr<IDOMPathGeometry>& CPath::getGeometry() const {
    if (!m_geometry) fail(KPL_ERR_UNDEFINED, __LINE__);
    return m_geometry;
}

shared_ptr<CPath> CPath::fromInterpreterPath(CDomDvInstance* builder, const PathObj* path, int rule) {
    if (!path || !builder) fail(KPL_ERR_UNDEFINED, __LINE__);
    IKPLClassFactory* f = builder->getFactory();
    const DomDvMatrix& inverse = builder->getInverseBaseMatrix();
    // A rectangle may be held as bounds alone, with no segments. The bounds come as x, x, y, y, so
    // the corners are (0,2) and (1,3) by index. Both fill rules enclose the same area for a single
    // rectangle, so 0 is passed.
    if (path->count == 0 && path->shape && (path->shape->h.attrs & SH_RECT)) {
        const PointTmpl<double> c0(path->bounds[0], path->bounds[2]), c1(path->bounds[1], path->bounds[3]);
        shared_ptr<IDOMPathGeometry> g = makeRectGeometry(f, inverse, c0, c1, 0, true, true);
        return create(builder->getDevice(), g, {}, false, false);
    }
    DOMPointsList e;
    auto add = [&](int32_t type, double x, double y) {
        CDOMPointsListElement el;
        el.type = type;
        el.x = x;
        el.y = y;
        e.push_back(el);
    };
    // Segments carry their own start point, so a move is written only for the first segment of a
    // subpath.
    bool startNeeded = true;
    for (int32_t i = 0; i < path->count; ++i) {
        const float* q = path->slots[i].p;
        switch (path->kinds[i]) {
        case SEG_CLOSE:
            // A close with nothing drawn before it still gets its move. This is the pair that
            // splitClosedDots turns into a dot.
            if (startNeeded) add(eMoveTo, q[0], q[1]);
            add(eClose, 0, 0);
            startNeeded = true;
            break;
        case SEG_LINE:
            if (startNeeded) add(eMoveTo, q[0], q[1]);
            add(eLineTo, q[2], q[3]);
            startNeeded = false;
            break;
        case SEG_CURVE: {
            // A curve fills two consecutive slots: start and first control point, then second
            // control point and end. A half without its partner is an error, and the extra step of
            // i below skips the second half.
            if (i + 1 >= path->count || path->kinds[i + 1] != SEG_CURVE) fail(KPL_ERR_UNDEFINED, __LINE__);
            const float* t = path->slots[i + 1].p;
            if (startNeeded) add(eMoveTo, q[0], q[1]);
            add(eCurveTo, q[2], q[3]);
            add(eCurveTo, t[0], t[1]);
            add(eCurveTo, t[2], t[3]);
            startNeeded = false;
            ++i;
            break;
        }
        case SEG_END:
        // Neither kind adds an element, but the next segment starts a new subpath.
        case SEG_GLYPH: startNeeded = true; break;
        default: fail(KPL_ERR_UNDEFINED, __LINE__);
        }
    }
    // isRectangle and splitClosedDots both count on this marker; an empty path gives a list with
    // the marker alone.
    add(eEndPath, 0, 0);
    auto listGeometry = [&](DOMPointsList&& elements) {
        CDOMPointsListPathGeometryData d;
        d.factory = f;
        d.transform = inverse;
        d.elements = std::move(elements);
        d.fillRule = fillRuleOf(rule);
        shared_ptr<IDOMPathGeometry> made = createInstance<IDOMPathGeometry>(f, DOMClassID::CDOMPointsListPathGeometry);
        if (!made || !made->init(d)) fail(KPL_ERR_DOM_CREATE, __LINE__);
        return made;
    };
    shared_ptr<IDOMPathGeometry> g, withoutDots;
    bool horizontalFirst = false, closed = false;
    if (isRectangle(e, horizontalFirst, closed)) {
        g = makeRectGeometry(f, inverse, PointTmpl<double>(e[0].x, e[0].y), PointTmpl<double>(e[2].x, e[2].y), rule,
                             horizontalFirst, closed);
    } else {
        DOMPointsList rest;
        // Must run before e is moved into its geometry, since it rewrites e with the dots as
        // lines. Both geometries share the transform and fill rule.
        if (splitClosedDots(e, rest)) withoutDots = listGeometry(std::move(rest));
        g = listGeometry(std::move(e));
    }
    // A path of character outlines (charpath, stroked or clipping text)
    // carries a glyph run for each glyph segment that opens a glyph.
    const uint32_t flags = path->h.attrs;
    GlyphNodes glyphs;
    if (flags & PATH_GLYPH)
        for (int32_t i = 0; i < path->count; ++i)
            if (path->kinds[i] == SEG_GLYPH)
                if (shared_ptr<IDOMGlyphs> n = builder->makeCharPathGlyphs(*pathGlyph(const_cast<PathObj*>(path), i)))
                    glyphs.push_back(n);
    // create() knows nothing of the list without dots, so it is set afterwards, here and in
    // transformed().
    shared_ptr<CPath> made =
        create(builder->getDevice(), g, glyphs, (flags & kPathFilledBefore) != 0, (flags & kPathTextFilledBefore) != 0);
    made->m_withoutDots = withoutDots;
    return made;
}

// Gives a new path and leaves this one as it was: geometry and glyph runs are cloned before their
// transforms are changed. Each keeps its own transform and has m applied after it.
shared_ptr<CPath> CPath::transformed(const DomDvMatrix& m) const {
    if (!m_device || !m_geometry) fail(KPL_ERR_UNDEFINED, __LINE__);
    IKPLClassFactory* f = m_device->getFactory();
    shared_ptr<IDOMPathGeometry> g = cloneAs<IDOMPathGeometry>(m_geometry, f);
    g->setTransform(DomDvMatrix::product(m_geometry->getTransform(), m));
    GlyphNodes glyphs;
    for (const shared_ptr<IDOMGlyphs>& n : m_glyphs) {
        shared_ptr<IDOMGlyphs> c = objectCast<IDOMGlyphs>(n->cloneNode(f));
        if (!c) fail(KPL_ERR_UNDEFINED, __LINE__);
        c->setTransform(DomDvMatrix::product(n->getTransform(), m));
        glyphs.push_back(c);
    }
    shared_ptr<CPath> made = create(m_device, g, glyphs, m_filledBefore, m_textFilledBefore);
    // The list without dots has to take the same matrix, or strokes with flat or square caps would
    // land elsewhere than round ones.
    if (m_withoutDots) {
        made->m_withoutDots = cloneAs<IDOMPathGeometry>(m_withoutDots, f);
        made->m_withoutDots->setTransform(DomDvMatrix::product(m_withoutDots->getTransform(), m));
    }
    return made;
}

// --- Builder operations ----------------------------------------------------------------------

void CDomDvInstance::setPath(const PathObj* path, int rule) {
    if (!path) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // fill() and stroke() read this path and fail without one, so it has to be set before them.
    m_path = CPath::fromInterpreterPath(this, path, rule);
}

void CDomDvInstance::fill() {
    if (!m_path || !m_fillBrush || !m_root || m_states.empty()) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Set when the current colour paints nothing, such as a pattern space with no pattern chosen.
    // The checks above still apply.
    if (m_paintSuppressed) return;
    // The geometry's own transform already leads to content space, so the node gets the identity.
    shared_ptr<IDOMPathNode> node = IDOMPathNode::createFilled(getFactory(), m_path->getGeometry(), m_fillBrush,
                                                               DomDvMatrix(), nullptr, 1.0f, 1, 0);
    applyPathCompositing(node);
    applyPathOverprint(node);
    applyGraphicsStateProperties(node);
    currentContainer()->appendChild(node);
}

// Builds the stroke in the space of the current matrix so that the pen is shaped by it, then
// appends the node directly or, for character outlines, inside a char-path group. The brush comes
// from m_fillBrush, which holds the current colour for both operations.
void CDomDvInstance::stroke() {
    if (!m_fillBrush || !m_root || !m_device || !m_path || !m_ctx || m_states.empty())
        fail(KPL_ERR_UNDEFINED, __LINE__);
    if (m_paintSuppressed) return;
    IKPLClassFactory* f = getFactory();
    shared_ptr<IDOMNode> container = currentContainer();
    if (m_path->isFilledBefore() && m_device->hasCompositing()) {
        // The fill half and this stroke knock each other out instead of compositing twice.
        shared_ptr<IDOMPathNode> last = objectCast<IDOMPathNode>(container->getLastChild());
        // The fill half must be the container's latest mark: a path node with a fill and no
        // stroke, as fill() leaves it.
        if (!last || !last->getFill() || last->getStroke()) fail(KPL_ERR_UNDEFINED, __LINE__);
        container = knockoutAround(f, container, last);
    }
    const DomDvMatrix D = getCurrentMatrix();
    // A singular matrix has no inverse, so there is no space to stroke in and nothing is added.
    if (D.determinant() == 0) return;
    DomDvMatrix inverse = D;
    inverse.invert();
    shared_ptr<CPath> user = m_path->transformed(inverse);
    shared_ptr<IDOMBrush> brush = transformBrush(m_fillBrush, D);
    GsState* gs = gsCurrent(m_ctx);
    const double thickness = double(gs->sp.halfWidth) * 2.0;
    const int32_t join = lineJoinOf(gsJoin(gs));
    const int32_t cap = lineCapOf(gsCap(gs));
    double dashOffset = 0;
    DOMDashArray dashes;
    if (gs->dash && gs->dash->count > 0) {
        // Dash lengths and offset are given in units of the thickness: width 2 with dashes 6 and 3
        // and offset 3 becomes 3 and 1.5 with offset 1.5. A zero width divides by 1 instead.
        const double k = thickness > 0 ? thickness : 1.0;
        dashOffset = double(gs->dash->offset) / k;
        for (int32_t i = 0; i < gs->dash->count; ++i) dashes.push_back(double(gs->dash->lengths[i]) / k);
    }
    shared_ptr<IDOMPathNode> node =
        IDOMPathNode::createStroked(f, user->getStrokeGeometry(cap), brush, D, nullptr, thickness, gs->sp.miterLimit, join,
                                    cap, cap, cap, 1, dashOffset, dashes, true, 1.0f, 1, 0);
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    node->setStrokeAdjust((gs->sp.paintFlags & PF_STROKEADJUST) != 0);
    applyPathOverprint(node);
    applyGraphicsStateProperties(node);
    // A plain path carries opacity, blend mode and soft mask on its own node. With glyph runs they
    // go on the enclosing transparency group instead.
    if (!user->hasGlyphNodes()) {
        applyPathCompositing(node);
        container->appendChild(node);
        return;
    }
    // Stroked character outlines: a char-path group whose stroke is this
    // node and whose children are the glyph runs, in content space.
    IDOMCharPathGroup::Data data;
    data.strokePaths = node;
    data.charPathType = 0;
    shared_ptr<IDOMCharPathGroup> group = createInstance<IDOMCharPathGroup>(f, DOMClassID::CDOMCharPathGroup);
    if (!group || !group->init(data)) fail(KPL_ERR_DOM_CREATE, __LINE__);
    for (const shared_ptr<IDOMGlyphs>& g : user->getGlyphNodes()) {
        shared_ptr<IDOMGlyphs> c = objectCast<IDOMGlyphs>(g->cloneNode(f));
        if (!c) fail(KPL_ERR_UNDEFINED, __LINE__);
        // The runs were taken through the inverse together with the outline; D brings them back to
        // content space.
        c->setTransform(DomDvMatrix::product(g->getTransform(), D));
        group->appendChild(c);
    }
    if (!m_device->hasCompositing()) {
        container->appendChild(group);
        return;
    }
    shared_ptr<IDOMTransparencyGroup> tg =
        IDOMTransparencyGroup::create(f, DomDvMatrix(), nullptr, 1.0f, nullptr, 1, nullptr, false, false);
    if (!tg) fail(KPL_ERR_DOM_CREATE, __LINE__);
    applyGroupCompositing(tg, true);
    tg->appendChild(group);
    // The fill half of the same text knocks out with its stroke. The stroke
    // comes under a saved state of its own: the fill half is the last mark
    // below the empty levels of that state.
    if (user->isTextFilledBefore() && user->getGlyphNodes().size() == 1) {
        // Climbs while a level is an empty saved state. With states 0, 1 and 2, where 1 and 2 are
        // empty saved states, it goes from 2 to 1 to 0. A level with children, or of another kind
        // such as a clip, stops it.
        shared_ptr<IDOMNode> below = container;
        for (size_t i = m_states.size(); i-- > 0 && !below->hasChildren() && m_states[i]->getKind() == eDomDvGState;)
            if (i > 0) below = m_states[i - 1]->getContainer();
        shared_ptr<IDOMGlyphs> last = objectCast<IDOMGlyphs>(below->getLastChild());
        // Equal text is what identifies the fill half. On a match the stroke joins it in a
        // knockout group in the lower container; otherwise it stays in the current one.
        if (last && last->getUnicodeString() == user->getGlyphNodes()[0]->getUnicodeString())
            container = knockoutAround(f, below, last);
    }
    container->appendChild(tg);
}

void CDomDvInstance::applyPathCompositing(const shared_ptr<IDOMPathNode>& node) {
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const CDomDevice& d = *getDevice();
    // A filled node has no stroke and a stroked one no fill, so each opacity is applied only where
    // its brush exists.
    if (shared_ptr<IDOMBrush> b = node->getFill()) {
        setBrushOpacity(b, d.getFillOpacity());
        node->setFill(b);
    }
    if (shared_ptr<IDOMBrush> b = node->getStroke()) {
        setBrushOpacity(b, d.getStrokeOpacity());
        node->setStroke(b);
    }
    node->setBlendMode(d.getBlendMode());
    if (d.getAlphaIsShape()) node->setProperty("AlphaIsShape", PValue(int32_t(1)));
    // The mask is fitted to the node's transform, which is the identity for fills and the current
    // matrix for strokes, so the transform has to be set before this.
    node->setOpacityMask(adjustSoftMask(node->getTransform()));
}

}  // namespace TulnOrvo
