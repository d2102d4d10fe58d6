// The stroking front end: DOM figures into the core's path form, the DOM
// stroke parameters into the core's record, and the pieces the core emits
// back into closed, filled figures of a non-zero geometry.
#include <cmath>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "dompathimpl.h"
#include "domstroker.h"
#include "kplerror.h"
#include "strokercore.h"

namespace KPL {

namespace {

// A point of an outline; control marks the two inner points of a cubic, while the ends of a cubic
// and the points of lines are plain.
struct OutlinePoint {
    double x, y;
    bool control;
};

// Outline points of one side, in blocks of 100 that are kept between figures.
class COutlineList {
public:
    static constexpr size_t kBlock = 100;

    void add(double x, double y, bool control) {
        // Pieces that meet repeat their shared point, which is dropped here when within 1e-6 on
        // both axes. Control points are always kept, and so is a plain point after one, because
        // appendRuns recognises a curve by the sequence control, control, plain.
        if (!control && m_last && !m_last->control && std::fabs(m_last->x - x) < 1e-6 &&
            std::fabs(m_last->y - y) < 1e-6)
            return;
        // A new block is due when the current one is full or the list is empty. With 200 points
        // stored the next goes to block 2, which is allocated only if no earlier figure has left
        // one there.
        if (m_inBlock == kBlock || m_count == 0) {
            const size_t block = m_count / kBlock;
            if (block == m_blocks.size()) m_blocks.push_back(std::make_unique<OutlinePoint[]>(kBlock));
            m_next = m_blocks[block].get();
            m_inBlock = 0;
        }
        // A block never moves once allocated, so m_last stays valid even when the vector of blocks
        // grows.
        m_last = m_next++;
        *m_last = {x, y, control};
        ++m_inBlock;
        ++m_count;
    }
    // Point 250 is entry 50 of block 2. The index is not checked and must be below size().
    const OutlinePoint& at(size_t i) const { return m_blocks[i / kBlock][i % kBlock]; }
    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    // Only the counters and pointers are reset; the blocks stay for the next figure.
    void clear() {
        m_count = 0;
        m_inBlock = 0;
        m_last = m_next = nullptr;
    }

private:
    std::vector<std::unique_ptr<OutlinePoint[]>> m_blocks;
    size_t m_count = 0;
    size_t m_inBlock = 0;           // points in the block being filled
    OutlinePoint* m_next = nullptr;  // where the next point goes
    OutlinePoint* m_last = nullptr;
};

}  // namespace

// Drives one stroking job. The figures are mapped and copied into m_subpaths, init_stroker walks
// them and calls back with pieces, the callbacks gather the points of the two sides in m_sides,
// and endShape turns these into closed figures of m_result. The callbacks are static and find the
// object through StrokeParams::owner. The members hold the state of the running job, so an object
// can do only one at a time.
class CStroker {
public:
    explicit CStroker(IKPLClassFactory* factory) : m_factory(factory) {}

    // The work behind all three public entries of the stroker. It returns false on bad input or a
    // failed stroke, and then leaves result untouched.
    bool doGenerateStrokeGeometry(shared_ptr<IDOMPathGeometry>& result, const shared_ptr<IDOMPathGeometry>& source,
                                  const CTransformMatrix<double>& matrix, double thickness, double miterLimit,
                                  int32_t miterStyle, double dashOffset, const DOMDashArray& dashArray,
                                  int32_t lineJoin, int32_t startCap, int32_t endCap, int32_t dashCap);
    bool doGenerateStrokePath(const shared_ptr<IDOMPathNode>& node, shared_ptr<IDOMPathNode>& result,
                              const CTransformMatrix<double>& matrix, float resolution);
    bool doGenerateStrokeOutlineParts(const shared_ptr<IDOMPathNode>& node, const CTransformMatrix<double>& matrix,
                                      float resolution, const StrokeOutlineSink& sink,
                                      const RectTmpl<double>* visible);

private:
    using Subpath = std::vector<StrokeElement>;
    bool makeMRQPathForFigure(const shared_ptr<IDOMPathFigure>& figure, const CTransformMatrix<double>& m);
    static uint8_t domToMRQCap(int32_t cap);
    static uint8_t domToMRQJoin(int32_t join, float scaledThickness, int32_t miterStyle);

    // The core's callbacks.
    static int endShapeCb(StrokeParams* p, int separate, void*);
    static int quadCb(StrokeParams* p, const StrokePoint* pts, void*);
    static int triangleCb(StrokeParams* p, const StrokePoint* pts, int side, void*);
    static int bezierCb(StrokeParams* p, const StrokePoint* pts, int side, void*);
    static int miterCb(StrokeParams* p, const StrokePoint& pivot, int side, int, void*);
    bool endShape(bool separate);
    bool startResult();
    void appendRuns(shared_ptr<IDOMPathFigure>& figure, const COutlineList& list, bool backwards, size_t from,
                    size_t to);

    IKPLClassFactory* m_factory;
    // Filled completely before the core starts, as the core gets raw pointers into these vectors.
    std::vector<Subpath> m_subpaths;
    COutlineList m_sides[2];  // [1] side +1, [0] side -1
    shared_ptr<IDOMPathGeometry> m_result;
    // Kept as a member because each new part needs it again for its transform.
    double m_resultScale = 1;
    // When set, the outline is handed out in parts as it grows.
    const StrokeOutlineSink* m_sink = nullptr;
    // When set, what of the result can show (in the matrix's space): dashes
    // are cut only there.
    const RectTmpl<double>* m_visible = nullptr;
};

// Figures of one outline part: a long dashed line is never held whole.
constexpr uint32_t kOutlinePartFigures = 4096;

// --- Figures into the core's path form --------------------------------------------------

bool CStroker::makeMRQPathForFigure(const shared_ptr<IDOMPathFigure>& figure, const CTransformMatrix<double>& m) {
    const DOMSegmentVector& segments = figure->getSegments();
    // A figure without segments makes no subpath, which is no error.
    if (segments.empty()) return true;
    Subpath path;
    PointTmpl<double> current = figure->getStartPoint();
    // Stores the mapped point and reports whether it is finite; a NaN or infinite coordinate makes
    // the whole figure fail. The link to the next element stays null for now.
    auto push = [&](uint8_t kind, const PointTmpl<double>& p, bool unstroked) {
        const PointTmpl<double> q = m.transform(p);
        path.push_back({q.x, q.y, kind, uint8_t(unstroked ? 1 : 0), nullptr});
        return std::isfinite(q.x) && std::isfinite(q.y);
    };
    if (!push(MOVETO, current, false)) return false;
    for (const shared_ptr<IDOMPathSegment>& original : segments) {
        if (!original) return false;
        shared_ptr<IDOMPathSegment> segment = original;
        // Types 1 and 4 are arcs and quadratic curves. They are replaced by simpler segments
        // first, as the core's path form is filled here with lines and cubics only.
        switch (getPathSegmentType(segment.get())) {
            case 1: {
                shared_ptr<IDOMPathSegment> simple;
                // The conversion needs the start of the segment in source coordinates. That is why
                // current holds unmapped points and only push applies the matrix.
                dynamic_cast<const IDOMArcSegment*>(segment.get())->convertToSimpleSegment(simple, m_factory, current);
                segment = simple;
                break;
            }
            case 4: {
                shared_ptr<IDOMPolyBezierSegment> cubic;
                dynamic_cast<const IDOMPolyQuadraticBezierSegment*>(segment.get())
                    ->convertToCubic(cubic, m_factory, current);
                segment = cubic;
                break;
            }
            default: break;
        }
        if (!segment) return false;
        const bool unstroked = !segment->isStroked();
        const DOMPointVector* points = nullptr;
        uint8_t kind = LINETO;
        if (auto* line = dynamic_cast<const IDOMPolyLineSegment*>(segment.get())) {
            points = &line->getPoints();
        } else if (auto* cubic = dynamic_cast<const IDOMPolyBezierSegment*>(segment.get())) {
            points = &cubic->getPoints();
            kind = CURVETO;
        } else {
            reportWarningMessage("KPL::CStroker::makeMRQPathForFigure", "Unknown segment type!");
            return false;
        }
        for (const PointTmpl<double>& p : *points)
            if (!push(kind, p, unstroked)) return false;
        // An empty segment leaves the position as it was, so the next one still starts at the
        // right place.
        if (!points->empty()) current = points->back();
    }
    // The closing element carries the start point and always counts as stroked, whatever the flags
    // of the segments before it.
    if (figure->isClosed() && !push(CLOSEPATH, figure->getStartPoint(), false)) return false;
    // Linked only now, because the vector may have moved its elements while it grew. The last
    // element keeps its null link, which ends the subpath.
    for (size_t i = 0; i + 1 < path.size(); ++i) path[i].next = &path[i + 1];
    // Moving a vector hands over its storage without copying the elements, so the links just made
    // stay valid.
    m_subpaths.push_back(std::move(path));
    return true;
}

uint8_t CStroker::domToMRQCap(int32_t cap) {
    switch (cap) {
        case eDOMLineCapFlat: return BUTT_CAP;
        case eDOMLineCapSquare: return SQUARE_CAP;
        case eDOMLineCapRound: return ROUND_CAP;
        case eDOMLineCapTriangle: return TRIANGLE_CAP;
        default: reportWarningMessage("KPL::CStroker::domToMRQCap", "Unkown line cap!"); return BUTT_CAP;
    }
}

uint8_t CStroker::domToMRQJoin(int32_t join, float scaledThickness, int32_t miterStyle) {
    switch (join) {
        // True miter joins need style 1 and a positive width; hairlines and other styles get
        // MITERCLIP_JOIN.
        case eDOMLineJoinMiter: return scaledThickness > 0 && miterStyle == 1 ? MITER_JOIN : MITERCLIP_JOIN;
        case eDOMLineJoinBevel: return BEVEL_JOIN;
        case eDOMLineJoinRound: return ROUND_JOIN;
        default: reportWarningMessage("KPL::CStroker::domToMRQJoin", "Unkown line join!"); return NONE_JOIN;
    }
}

// --- Pieces back into figures -----------------------------------------------------------

int CStroker::quadCb(StrokeParams* p, const StrokePoint* pts, void*) {
    auto* self = static_cast<CStroker*>(p->owner);
    // Points 0 and 1 go on one side and 3 and 2 on the other, so both lists run in the direction
    // of the stroke. endShape relies on this when it reads the minus side backwards.
    self->m_sides[1].add(pts[0].x, pts[0].y, false);
    self->m_sides[1].add(pts[1].x, pts[1].y, false);
    self->m_sides[0].add(pts[3].x, pts[3].y, false);
    self->m_sides[0].add(pts[2].x, pts[2].y, false);
    return 1;
}

int CStroker::triangleCb(StrokeParams* p, const StrokePoint* pts, int side, void*) {
    auto* self = static_cast<CStroker*>(p->owner);
    COutlineList& list = self->m_sides[side ? 1 : 0];
    // Only the first two points belong to the outline.
    list.add(pts[0].x, pts[0].y, false);
    list.add(pts[1].x, pts[1].y, false);
    return 1;
}

// The join's vertex goes on the inner side as well: the inner outline then
// runs through the centre line, so that where a stroke is wider than its
// segments are long the overlapping pieces add up instead of cancelling.
int CStroker::miterCb(StrokeParams* p, const StrokePoint& pivot, int side, int, void*) {
    auto* self = static_cast<CStroker*>(p->owner);
    self->m_sides[side ? 0 : 1].add(pivot.x, pivot.y, false);
    return 1;
}

int CStroker::bezierCb(StrokeParams* p, const StrokePoint* pts, int side, void*) {
    auto* self = static_cast<CStroker*>(p->owner);
    COutlineList& list = self->m_sides[side ? 1 : 0];
    // The first point often repeats the end of the piece before it, and add then drops it. The
    // order plain, control, control, plain is what appendRuns looks for.
    list.add(pts[0].x, pts[0].y, false);
    list.add(pts[1].x, pts[1].y, true);
    list.add(pts[2].x, pts[2].y, true);
    list.add(pts[3].x, pts[3].y, false);
    return 1;
}

int CStroker::endShapeCb(StrokeParams* p, int separate, void*) {
    auto* self = static_cast<CStroker*>(p->owner);
    try {
        // The core sees 1 for going on and 0 for stopping. SDK errors are turned into 0 here; a
        // panic error is passed on.
        return self->endShape(separate != 0) ? 1 : 0;
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return 0;
    }
}

// Runs of plain points become poly-lines, control-point triples poly-Beziers.
void CStroker::appendRuns(shared_ptr<IDOMPathFigure>& figure, const COutlineList& list, bool backwards, size_t from,
                          size_t to) {
    shared_ptr<IDOMPolyLineSegment> line;
    shared_ptr<IDOMPolyBezierSegment> cubic;
    const size_t n = to - from;
    // Reads the range from..to, with to excluded, in either direction. For from = 1 and to = 5,
    // backwards, i = 0 gives point 4 and i = 3 gives point 1.
    auto pointAt = [&](size_t i) -> const OutlinePoint& { return list.at(backwards ? to - 1 - i : from + i); };
    for (size_t i = 0; i < n; ++i) {
        const OutlinePoint& p = pointAt(i);
        // Two control points followed by a plain one make a cubic that starts at the point emitted
        // before. The pattern is the same in both directions, so a side read backwards gives the
        // same curves reversed. A control point without its partners becomes a line point.
        if (p.control && i + 2 < n && pointAt(i + 1).control && !pointAt(i + 2).control) {
            if (!cubic) {
                cubic = IDOMPolyBezierSegment::create(m_factory, true, {});
                figure->appendSegment(cubic);
                // Dropping the other kind's segment makes the next change of kind open a new one,
                // which keeps the segments in drawing order.
                line = nullptr;
            }
            cubic->appendPoint({p.x, p.y});
            cubic->appendPoint({pointAt(i + 1).x, pointAt(i + 1).y});
            cubic->appendPoint({pointAt(i + 2).x, pointAt(i + 2).y});
            // Together with the loop's own step this passes the whole triple.
            i += 2;
            continue;
        }
        if (!line) {
            line = IDOMPolyLineSegment::create(m_factory, true, {});
            figure->appendSegment(line);
            cubic = nullptr;
        }
        line->appendPoint({p.x, p.y});
    }
}

// With separate set, the two sides form one closed figure, out along plus and back along minus.
// Otherwise each side becomes a figure of its own: minus is reversed, so the two run in opposite
// directions and the non-zero rule leaves the space between the rings of a closed line filled and
// its inside open.
bool CStroker::endShape(bool separate) {
    COutlineList& plus = m_sides[1];
    COutlineList& minus = m_sides[0];
    // A shape without points adds no figure and counts as success.
    if (plus.empty() && minus.empty()) return true;
    if (!m_result) return false;
    PointTmpl<double> start;
    if (!plus.empty())
        start = {plus.at(0).x, plus.at(0).y};
    else
        start = {minus.at(minus.size() - 1).x, minus.at(minus.size() - 1).y};
    shared_ptr<IDOMPathFigure> figure = IDOMPathFigure::create(m_factory, start, true, true, {});
    // Point 0 is the figure's start already, so the segments begin at point 1.
    if (!plus.empty()) appendRuns(figure, plus, false, 1, plus.size());
    if (!separate && !minus.empty()) {
        m_result->appendFigure(figure);
        const OutlinePoint& last = minus.at(minus.size() - 1);
        figure = IDOMPathFigure::create(m_factory, {last.x, last.y}, true, true, {});
        // The last point is this figure's start, so it is left out of the range.
        appendRuns(figure, minus, true, 0, minus.size() - 1);
    } else if (!minus.empty()) {
        // After a plus side all minus points are still to be drawn. Plus points A, B and minus
        // points C, D give the figure A, B, D, C. Without a plus side the last minus point is the
        // start already and is left out.
        appendRuns(figure, minus, true, 0, minus.size() - (plus.empty() ? 1 : 0));
    }
    m_result->appendFigure(figure);
    plus.clear();
    minus.clear();
    // Checked only between whole shapes, so no shape is torn apart; one that adds two figures can
    // bring a part to 4097. A new geometry is started after each part, so the one given to the
    // sink is not changed afterwards.
    if (m_sink && m_result->getNumFigures() >= kOutlinePartFigures) {
        // A sink that returns false ends the stroke, which the callers then report as failed.
        if (!(*m_sink)(m_result)) return false;
        return startResult();
    }
    return true;
}

bool CStroker::startResult() {
    IDOMPathGeometry::Data record;
    record.fillRule = eDOMFillNonZero;
    // The points are in stroking space, s times the source's size; this transform brings the
    // outline back to the space the source's own transform leads to.
    record.transform = CTransformMatrix<double>(1 / m_resultScale, 0, 0, 1 / m_resultScale, 0, 0);
    m_result = createInstance<IDOMPathGeometry>(m_factory);
    return m_result && m_result->init(record);
}

// --- Entries ------------------------------------------------------------------------------

bool CStroker::doGenerateStrokeGeometry(shared_ptr<IDOMPathGeometry>& result,
                                        const shared_ptr<IDOMPathGeometry>& source,
                                        const CTransformMatrix<double>& matrix, double thickness, double miterLimit,
                                        int32_t miterStyle, double dashOffset, const DOMDashArray& dashArray,
                                        int32_t lineJoin, int32_t startCap, int32_t endCap, int32_t dashCap) {
    if (!m_factory || !source) return false;
    // The mean scale of the matrix: factors of 2 and 8 give the root of 16, so 4. Only this
    // uniform scale is applied before stroking, so the pen stays round in the source's space and
    // any uneven stretch is left to whoever draws the result through the matrix.
    double s = std::sqrt(std::fabs(matrix.determinant()));
    // A singular or non-finite matrix has no usable scale, so stroking is done at the source's
    // size.
    if (!(s > 0) || !std::isfinite(s)) s = 1;
    m_subpaths.clear();
    const float lineWidth = float(thickness * s);
    // A thickness too large for a float becomes infinite and is refused here along with NaN and
    // negative values. Zero is allowed and means a hairline.
    if (!std::isfinite(lineWidth) || lineWidth < 0 || !std::isfinite(miterLimit) || !std::isfinite(dashOffset))
        return false;
    std::vector<double> dashes;
    try {
        // The geometry's own transform is applied to the points before the scale, so the outline
        // needs nothing more of it than the factor in startResult.
        CTransformMatrix<double> m = source->getTransform();
        m.postMultiply(CTransformMatrix<double>(s, 0, 0, s, 0, 0));
        for (const shared_ptr<IDOMPathFigure>& figure : source->getFigures())
            if (!figure || !makeMRQPathForFigure(figure, m)) return false;

        // A hairline is stroked with a pen of 1 in stroking space, about one unit of the matrix's
        // output.
        const double w = lineWidth == 0 ? 1.0 : double(lineWidth);
        // The dashes of a hairline are lengths of the source's space (there
        // is no thickness to measure them in), so they scale with it.
        const double dashScale = thickness > 0 ? w : s;
        bool dashed = false;
        // One positive value is enough to make a pattern; an empty array or one of zeros and
        // negatives strokes solid.
        for (double v : dashArray) dashed |= v > 0;
        if (dashed) {
            // The core counts dashes in 16 bits: a longer pattern keeps its
            // first 65,534 values (an even count, so on and off keep their
            // places), which a line rarely gets past.
            size_t count = dashArray.size();
            if (count > 0xFFFF) {
                reportWarningMessage("KPL::CStroker::doGenerateStrokeGeometry",
                                     "Dash pattern too long: its first 65534 values are used");
                count = 0xFFFE;
            }
            // Negative lengths would let the pattern run backwards for ever.
            for (size_t i = 0; i < count; ++i) {
                const double v = dashArray[i];
                // Unusable values become 0 instead of being removed, so the values after them keep
                // their turn as on or off. With a thickness of 1.5 and s = 1.5625, a dash of 4
                // becomes 9.375.
                dashes.push_back(v > 0 && std::isfinite(v) ? v * dashScale : 0);
            }
        }
        // Where the result can show, in stroking space: the core dashes only
        // what the pen can reach of it.
        StrokeBox visibleBox;
        bool cutToVisible = false;
        if (!dashes.empty() && m_visible && !m_visible->isEmpty()) {
            // The visible rectangle is in the matrix's space, so it goes back through the inverse
            // and then up by s. For a plain scale the two cancel and the box stays as it was. If
            // the matrix cannot be inverted, the dashes are not cut.
            CTransformMatrix<double> back = matrix;
            if (back.invert()) {
                back.postMultiply(CTransformMatrix<double>(s, 0, 0, s, 0, 0));
                RectTmpl<double> r = *m_visible;
                back.transformRect(r);
                visibleBox = {r.x, r.y, r.x + r.width, r.y + r.height};
                cutToVisible = std::isfinite(visibleBox.x0) && std::isfinite(visibleBox.y0) &&
                               std::isfinite(visibleBox.x1) && std::isfinite(visibleBox.y1);
            }
        }
        // A pattern that would cross more dash boundaries than the core
        // takes (the path's length counted along its control points, at
        // least the length of its curves; only what can show when the result
        // is cut) strokes solid from the start.
        if (!dashes.empty()) {
            StrokeBox near = visibleBox;
            // A line just outside the box can still reach into it with its pen, so the box is
            // widened on each side: by 14 for a pen of 6.
            const double pen = 2 * w + 2;
            near.x0 -= pen, near.y0 -= pen, near.x1 += pen, near.y1 += pen;
            double length = 0;
            for (const Subpath& sp : m_subpaths)
                for (size_t i = 1; i < sp.size(); ++i) {
                    const StrokePoint a{sp[i - 1].x, sp[i - 1].y}, b{sp[i].x, sp[i].y};
                    double t0 = 0, t1 = 1;
                    // A stretch that misses the box adds nothing; one that crosses it counts only
                    // between t0 and t1.
                    if (cutToVisible && !strokeClipToBox(a, b, near, &t0, &t1)) continue;
                    length += (t1 - t0) * std::hypot(b.x - a.x, b.y - a.y);
                }
            double period = 0;
            for (double d : dashes) period += d;
            const double perPeriod = double(dashes.size());
            // A length of 900 with dashes 6 and 3 is 100 periods of two values, so 200 boundaries.
            // The comparison is negated so that an infinite or NaN quotient, as from a period of
            // 0, also strokes solid.
            if (!(length / period * perPeriod <= double(kMaxDashBoundaries))) {
                reportWarningMessage("KPL::CStroker::doGenerateStrokeGeometry",
                                     "Too many dash boundaries in stroke: it is drawn solid");
                dashes.clear();
            }
        }
        StrokeCallbacks callbacks;
        callbacks.endShape = &endShapeCb;
        callbacks.quad = &quadCb;
        callbacks.triangle = &triangleCb;
        callbacks.bezier = &bezierCb;
        callbacks.miter = &miterCb;
        StrokeParams params;
        // This is how the static callbacks get back to the object.
        params.owner = this;
        params.lineWidth = lineWidth;
        // Half of w, not of lineWidth: a hairline has a half width of 0.5 here while its lineWidth
        // stays 0.
        params.halfWidth = float(w * 0.5);
        params.miterLimit = float(miterLimit);
        // The offset is measured in the same unit as the dashes and has to scale with them.
        params.dashOffset = float(dashScale * dashOffset);
        // The core gets pointers to locals of this block: dashes, callbacks, the box and the
        // subpath list. They have to live until init_stroker returns.
        params.dashes = dashes.empty() ? nullptr : dashes.data();
        // The cut to 65,534 values above makes sure the count fits.
        params.dashCount = uint16_t(dashes.size());
        params.startCap = domToMRQCap(startCap);
        params.endCap = domToMRQCap(endCap);
        params.dashCap = domToMRQCap(dashCap);
        params.lineJoin = domToMRQJoin(lineJoin, lineWidth, miterStyle);
        params.callbacks = &callbacks;
        if (cutToVisible && !dashes.empty()) params.visible = &visibleBox;
        StrokePath path;
        path.flags = 2;
        // Sized in one go, so the addresses used for the links and for the path's head do not
        // change.
        std::vector<StrokeSubpath> subpaths(m_subpaths.size());
        for (size_t i = 0; i < subpaths.size(); ++i) {
            subpaths[i].first = m_subpaths[i].data();
            subpaths[i].next = i + 1 < subpaths.size() ? &subpaths[i + 1] : nullptr;
        }
        path.head = subpaths.empty() ? nullptr : &subpaths.front();
        path.tail = subpaths.empty() ? nullptr : &subpaths.back();
        params.path = &path;
        // An earlier stroke that failed may have left points behind, and they would show up in the
        // first figure.
        m_sides[0].clear();
        m_sides[1].clear();
        // Has to be set before startResult, which puts it into the transform.
        m_resultScale = s;
        if (!startResult()) return false;
        // The core's own checks (error 99) pass through to the caller.
        const int ok = init_stroker(&params, path.head);
        // Not before the core has returned, as its path points into these vectors.
        m_subpaths.clear();
        if (ok <= 0) {
            m_result = nullptr;
            return false;
        }
    } catch (const IKPLError& e) {
        m_subpaths.clear();
        m_result = nullptr;
        // Panic errors and those raised under this place name go on to the caller; other SDK
        // errors just become false.
        if (isPanic(e) || std::string_view(e.getPlace()) == "common\\libstroker\\PathProbe") throw;
        return false;
    }
    // Set only on success. After a stroke in parts this is what came after the last part handed
    // out, and it may have no figures.
    result = std::move(m_result);
    return true;
}

// Makes a copy of the node that is filled with the stroke's outline instead of being stroked.
bool CStroker::doGenerateStrokePath(const shared_ptr<IDOMPathNode>& node, shared_ptr<IDOMPathNode>& result,
                                    const CTransformMatrix<double>& matrix, float resolution) {
    if (!m_factory || !node) return false;
    shared_ptr<IDOMBrush> brush = node->getStroke();
    shared_ptr<IDOMPathGeometry> geometry = node->getGeometry();
    // With nothing to stroke the answer is true and result is left as it was, so a caller has to
    // look at result to see whether a node was made.
    if (!geometry || geometry->getNumFigures() == 0 || !brush) return true;
    const double r = double(resolution) / 96.0;
    CTransformMatrix<double> m = node->getTransform();
    // The node's transform comes first, then the caller's matrix, then the scale to the
    // resolution. Here this only sets the scale at which the stroke is worked out, since the
    // outline is brought back to the geometry's space.
    m.postMultiply(CTransformMatrix<double>::product(matrix, CTransformMatrix<double>(r, 0, 0, r, 0, 0)));
    shared_ptr<IDOMPathGeometry> outline;
    if (!doGenerateStrokeGeometry(outline, geometry, m, node->getStrokeThickness(), node->getStrokeMiterLimit(),
                                  node->getMiterStyle(), node->getStrokeDashOffset(), node->getStrokeDashArray(),
                                  node->getStrokeLineJoin(), node->getStrokeStartLineCap(),
                                  node->getStrokeEndLineCap(), node->getStrokeDashCap())) {
        reportWarningMessage("KPL::CStroker::doGenerateStrokePath", "Stroke failed!");
        return false;
    }
    // The changes are made to the clone, so the source node keeps its stroke and geometry.
    shared_ptr<IDOMNode> copy = node->cloneNode(m_factory);
    shared_ptr<IDOMPathNode> path = objectCast<IDOMPathNode>(copy);
    if (!path) return false;
    // The stroke's brush now paints the inside of the outline. The stroke is removed, as it would
    // otherwise be drawn around the outline again.
    path->setFill(brush);
    path->setStroke(nullptr);
    path->setGeometry(outline);
    path->setCompleted();
    result = std::move(path);
    return true;
}

// Hands the outline to the sink in parts while it grows, so that a very long dashed line needs
// little memory. Parts already delivered stay delivered if the stroke fails later, and a sink
// returning false makes the whole call return false. The visible rectangle may be null; otherwise
// it is in device space.
bool CStroker::doGenerateStrokeOutlineParts(const shared_ptr<IDOMPathNode>& node, const CTransformMatrix<double>& matrix,
                                            float resolution, const StrokeOutlineSink& sink,
                                            const RectTmpl<double>* visible) {
    if (!m_factory || !node || !sink) return false;
    shared_ptr<IDOMPathGeometry> geometry = node->getGeometry();
    if (!geometry || geometry->getNumFigures() == 0 || !node->getStroke()) return true;
    const double r = double(resolution) / 96.0;
    CTransformMatrix<double> m = node->getTransform();
    m.postMultiply(CTransformMatrix<double>::product(matrix, CTransformMatrix<double>(r, 0, 0, r, 0, 0)));
    // Both pointers refer to the caller's arguments, so they are set just for this stroke and
    // cleared after it.
    m_sink = &sink;
    m_visible = visible;
    shared_ptr<IDOMPathGeometry> last;
    const bool made = doGenerateStrokeGeometry(last, geometry, m, node->getStrokeThickness(), node->getStrokeMiterLimit(),
                                               node->getMiterStyle(), node->getStrokeDashOffset(),
                                               node->getStrokeDashArray(), node->getStrokeLineJoin(),
                                               node->getStrokeStartLineCap(), node->getStrokeEndLineCap(),
                                               node->getStrokeDashCap());
    m_sink = nullptr;
    m_visible = nullptr;
    if (!made) {
        reportWarningMessage("KPL::CStroker::doGenerateStrokeOutlineParts", "Stroke failed!");
        return false;
    }
    // The figures since the last full part are still to be delivered. When the count came out even
    // there are none, and the sink is not called with an empty geometry.
    return last->getNumFigures() == 0 || sink(last);
}

// Like the two functions below, this uses a stroker of its own for each call, so calls share no
// stroking state.
bool generateStrokeOutlineParts(const shared_ptr<IDOMPathNode>& source, const CTransformMatrix<double>& matrix,
                                float resolution, IKPLClassFactory* factory, const StrokeOutlineSink& sink,
                                const RectTmpl<double>* visible) {
    CStroker stroker(factory);
    return stroker.doGenerateStrokeOutlineParts(source, matrix, resolution, sink, visible);
}

bool generateStrokeGeometry(shared_ptr<IDOMPathGeometry>& result, const shared_ptr<IDOMPathGeometry>& source,
                            const CTransformMatrix<double>& matrix, double thickness, double miterLimit,
                            int32_t miterStyle, double dashOffset, const DOMDashArray& dashArray, int32_t lineJoin,
                            int32_t startCap, int32_t endCap, int32_t dashCap, IKPLClassFactory* factory) {
    CStroker stroker(factory);
    return stroker.doGenerateStrokeGeometry(result, source, matrix, thickness, miterLimit, miterStyle, dashOffset,
                                            dashArray, lineJoin, startCap, endCap, dashCap);
}

bool generateStrokePath(const shared_ptr<IDOMPathNode>& source, shared_ptr<IDOMPathNode>& result,
                        const CTransformMatrix<double>& matrix, float resolution, IKPLClassFactory* factory) {
    CStroker stroker(factory);
    return stroker.doGenerateStrokePath(source, result, matrix, resolution);
}

// --- Tests on strokes ---------------------------------------------------------------------

namespace {

constexpr const char* kMiterFunction = "KPL::strokeFigureAffectedByMiterLimit";
constexpr double kTwoPi = 6.283185307179586;

// The direction as an angle from 0 up to a full turn; (0,-1) gives 270 degrees rather than -90.
double angleOf(const PointTmpl<double>& v) {
    double a = std::atan2(v.y, v.x);
    if (a < 0) a += kTwoPi;
    return a;
}

bool nonZero(const PointTmpl<double>& v) { return v.x != 0 || v.y != 0; }

}  // namespace

// Looks for a join so sharp that the miter limit would cut it. It follows the figure once, keeping
// for each piece the direction in which it starts and the one in which it ends, and compares the
// end of one with the start of the next. Unstroked segments are treated like the others. Null or
// unknown segments end the search with false.
bool strokeFigureAffectedByMiterLimit(const shared_ptr<IDOMPathFigure>& figure, const CTransformMatrix<double>& matrix,
                                      double miterLimit, IKPLClassFactory* factory) {
    if (!figure) return false;
    // A miter's length over the thickness is 1 / sin(a / 2) for an angle a between the lines, so
    // the limit is passed below this angle: 60 degrees for a limit of 2, about 11.5 for 10. Under
    // 1 the arcsine has no value, and a full turn makes each join count, as no angle exceeds half
    // a turn.
    const double threshold = miterLimit < 1 ? kTwoPi : 2 * std::asin(1 / miterLimit);
    PointTmpl<double> current = figure->getStartPoint();
    // The same position is kept twice: mapped for the angles, and in source coordinates for
    // converting arcs.
    PointTmpl<double> mappedCurrent = matrix.transform(current);
    PointTmpl<double> firstIn, lastOut;
    bool haveFirst = false, haveLast = false;
    auto joinAffected = [&](const PointTmpl<double>& out, const PointTmpl<double>& in) {
        // The outgoing direction is turned round to get the angle between the two lines as seen
        // from the join. Going straight on gives 180 degrees, which no limit above 1 affects;
        // turning back gives 0.
        double a = std::fabs(angleOf({-out.x, -out.y}) - angleOf(in));
        // Takes the smaller of the two angles: 350 and 10 degrees differ by 340, so the angle is
        // 20.
        if (a > M_PI) a = kTwoPi - a;
        return threshold > a;
    };
    // A piece without length has no direction and makes no join: the stroke
    // joins the pieces on either side of it.
    auto visit = [&](const PointTmpl<double>& in, const PointTmpl<double>& out) {
        if (!nonZero(in) || !nonZero(out)) return false;
        // The first piece has no join before it. Its direction is kept for the join at the start
        // point of a closed figure.
        if (!haveFirst) {
            firstIn = in;
            haveFirst = true;
        } else if (haveLast && joinAffected(lastOut, in)) {
            return true;
        }
        lastOut = out;
        haveLast = true;
        return false;
    };
    // The tangent of a curve at an end is the first control point that differs from that end.
    auto direction = [](const PointTmpl<double>& from, std::initializer_list<PointTmpl<double>> towards) {
        for (const PointTmpl<double>& p : towards) {
            const PointTmpl<double> d{p.x - from.x, p.y - from.y};
            if (nonZero(d)) return d;
        }
        // All points coincide; visit leaves out a piece with this zero direction.
        return PointTmpl<double>{0, 0};
    };
    for (const shared_ptr<IDOMPathSegment>& original : figure->getSegments()) {
        if (!original) {
            reportWarningMessage(kMiterFunction, "Could not get segment!");
            return false;
        }
        shared_ptr<IDOMPathSegment> segment = original;
        if (auto* arc = dynamic_cast<const IDOMArcSegment*>(segment.get())) {
            shared_ptr<IDOMPathSegment> simple;
            arc->convertToSimpleSegment(simple, factory, current);
            segment = simple;
        }
        if (auto* line = dynamic_cast<const IDOMPolyLineSegment*>(segment.get())) {
            for (const PointTmpl<double>& p : line->getPoints()) {
                const PointTmpl<double> q = matrix.transform(p);
                const PointTmpl<double> d{q.x - mappedCurrent.x, q.y - mappedCurrent.y};
                // A straight piece starts and ends in the same direction.
                if (visit(d, d)) return true;
                mappedCurrent = q;
                current = p;
            }
        } else if (auto* cubic = dynamic_cast<const IDOMPolyBezierSegment*>(segment.get())) {
            const DOMPointVector& pts = cubic->getPoints();
            if (pts.size() % 3) {
                reportWarningMessage(kMiterFunction, "There should be a multiple of three points in a bezier segment!");
                return false;
            }
            for (uint32_t i = 0; i < pts.size(); i += 3) {
                const PointTmpl<double> c1 = matrix.transform(pts[i]), c2 = matrix.transform(pts[i + 1]),
                                        e = matrix.transform(pts[i + 2]);
                // Looked for from the start forwards and from the end backwards. The second points
                // against the direction of travel and is negated for visit. If c1 equals the
                // start, c2 decides the starting direction.
                const PointTmpl<double> in = direction(mappedCurrent, {c1, c2, e});
                const PointTmpl<double> back = direction(e, {c2, c1, mappedCurrent});
                if (visit(in, {-back.x, -back.y})) return true;
                mappedCurrent = e;
                current = pts[i + 2];
            }
        } else if (auto* quad = dynamic_cast<const IDOMPolyQuadraticBezierSegment*>(segment.get())) {
            const DOMPointVector& pts = quad->getPoints();
            if (pts.size() % 2) {
                reportWarningMessage(kMiterFunction,
                                     "There should be a multiple of two points in a quad bezier segment!");
                return false;
            }
            for (uint32_t i = 0; i < pts.size(); i += 2) {
                const PointTmpl<double> c = matrix.transform(pts[i]), e = matrix.transform(pts[i + 1]);
                const PointTmpl<double> in = direction(mappedCurrent, {c, e});
                const PointTmpl<double> back = direction(e, {c, mappedCurrent});
                if (visit(in, {-back.x, -back.y})) return true;
                mappedCurrent = e;
                current = pts[i + 1];
            }
        } else {
            reportWarningMessage(kMiterFunction, "Unknown line segment!");
            return false;
        }
    }
    if (figure->isClosed() && haveFirst && haveLast) {
        const PointTmpl<double> start = matrix.transform(figure->getStartPoint());
        const PointTmpl<double> closing{start.x - mappedCurrent.x, start.y - mappedCurrent.y};
        // When the last point is not the start, closing adds a line and with it two joins, one at
        // either end. Otherwise the last piece meets the first directly and there is one join.
        if (nonZero(closing)) {
            if (joinAffected(lastOut, closing)) return true;
            if (joinAffected(closing, firstIn)) return true;
        } else if (joinAffected(lastOut, firstIn)) {
            return true;
        }
    }
    return false;
}

bool strokeAffectedByMiterLimit(const shared_ptr<IDOMPathNode>& node, IKPLClassFactory* factory) {
    if (!node) return false;
    const double limit = node->getStrokeMiterLimit();
    if (limit == 1 || !node->getStroke() || !(node->getStrokeThickness() > 0) ||
        node->getStrokeLineJoin() != eDOMLineJoinMiter)
        return false;
    shared_ptr<IDOMPathGeometry> geometry = node->getGeometry();
    if (!geometry) return false;
    for (const shared_ptr<IDOMPathFigure>& figure : geometry->getFigures()) {
        if (!figure) return false;
        // Angles are taken after the geometry's own transform only, the space in which the
        // stroker's pen is round too. The first affected figure settles the answer.
        if (strokeFigureAffectedByMiterLimit(figure, geometry->getTransform(), limit, factory)) return true;
    }
    return false;
}

bool geometryHasUnstrokedSegments(const shared_ptr<IDOMPathGeometry>& geometry) {
    // A missing geometry, figure or segment is answered with true, as if something were left
    // unstroked.
    if (!geometry) return true;
    if (auto* compact = dynamic_cast<const CDOMPointsListPathGeometry*>(geometry.get())) {
        // This class is read from its element list directly instead of through figures. The lock
        // is held over the whole loop, so the list should not change under it.
        CKPLLock lock(compact->lockObject());
        // Move and end elements draw nothing, so their flag does not count.
        for (const CDOMPointsListElement& e : compact->getData().elements)
            if (e.type != eMoveTo && e.type != eEndPath && !e.isStroked) return true;
        return false;
    }
    for (const shared_ptr<IDOMPathFigure>& figure : geometry->getFigures()) {
        if (!figure) return true;
        for (const shared_ptr<IDOMPathSegment>& s : figure->getSegments())
            if (!s || !s->isStroked()) return true;
    }
    return false;
}

// The same test that doGenerateStrokeGeometry uses to tell a dashed stroke from a solid one: {0,
// 0} is solid, {0, 2} is dashed.
bool pathNodeHasDashes(const IDOMPathNode* node) {
    if (!node) return false;
    for (double v : node->getStrokeDashArray())
        if (v > 0) return true;
    return false;
}

}  // namespace KPL
