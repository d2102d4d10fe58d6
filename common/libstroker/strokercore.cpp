// The stroker core: walks each sub-path with a window of the last three
// vertices and emits segment bodies, joins, caps and dots to the callbacks;
// dashed strokes cut segments into runs at the dash boundaries.
#include <cmath>
#include <utility>

#include "kplerror.h"
#include "strokercore.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common\\libstroker\\PathProbe";

// Doesn't return, so callers can use it to end a branch: the bodies of cap() and join() have no
// return after their last fail().
[[noreturn]] void fail(int line, const char* message) {
    throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, line, message);
}

StrokePoint operator+(const StrokePoint& a, const StrokePoint& b) { return {a.x + b.x, a.y + b.y}; }
StrokePoint operator-(const StrokePoint& a, const StrokePoint& b) { return {a.x - b.x, a.y - b.y}; }
StrokePoint operator*(double s, const StrokePoint& a) { return {s * a.x, s * a.y}; }

// The squares of coordinates past about 1e154 overflow; hypot does not, and
// is taken only then since it costs several times more.
double length(double dx, double dy) {
    const double q = dx * dx + dy * dy;
    // Tiny squares go to hypot as well: below 1e-290 they have lost digits or vanished, and sqrt
    // would give a wrong or zero length for a segment that does exist.
    return std::isfinite(q) && q >= 1e-290 ? std::sqrt(q) : std::hypot(dx, dy);
}

// Run flags: the run begins at the sub-path start (1), began inside it (2),
// ends at the sub-path end (4).
constexpr int kRunStart = 1, kRunInside = 2, kRunEnd = 4;
// A cap kind meaning "no cap".
constexpr int kNoCap = -1;

// One object strokes all sub-paths of a call in turn. At most one run is open at a time, held as a
// window of up to three vertices, and a piece is emitted as soon as the window holds enough to
// know its corner. The methods that emit return false once a callback returns 0, and callers must
// pass that straight up.
class CStrokeState {
public:
    explicit CStrokeState(StrokeParams* p) : m_p(p), m_cb(p->callbacks), m_hw(p->halfWidth) {
        // Without a positive count and an array the stroke is solid. The dash code relies on this,
        // since it takes indices modulo the count.
        m_dashed = p->dashCount > 0 && p->dashes;
        // A solid stroke with round joins can drop steps of up to 0.45 per axis. With dashes or
        // another join kind the threshold is much finer.
        const bool roundSolid = p->lineJoin == ROUND_JOIN && !m_dashed;
        m_tolerance = roundSolid ? 0.45 : 5e-5;
        if (m_dashed && p->visible) {
            // How far the pen reaches from a point of the path: caps and round
            // or bevelled joins within a half width and a half, miters up to
            // the limit (a clipped reversal one half width beyond it).
            const bool miters = p->lineJoin == MITER_JOIN || p->lineJoin == MITERCLIP_JOIN ||
                                p->lineJoin == TRIANGLE_JOIN;
            const double limit = miters ? std::fmax(double(p->miterLimit), 1.0) + 1.0 : 1.0;
            const double reach = std::fabs(m_hw) * std::fmax(limit, 1.5) + 2.0;
            m_reach = {p->visible->x0 - reach, p->visible->y0 - reach, p->visible->x1 + reach, p->visible->y1 + reach};
            // An inverted box, or one with a NaN edge, fails these comparisons; dashes are then
            // walked in full instead of being cut.
            m_clipDashes = std::isfinite(reach) && m_reach.x0 <= m_reach.x1 && m_reach.y0 <= m_reach.y1;
        }
    }

    bool strokeSubpath(const StrokeSubpath* sp);

private:
    // --- Geometry helpers ------------------------------------------------------------
    StrokePoint normal(const StrokePoint& a, const StrokePoint& b) const {
        // Turns the direction a quarter turn and scales it to the half width: from (0,0) to (10,0)
        // with a half width of 2 the result is (0,2). The offset edges of the stroke are the point
        // plus and minus this vector. Points that coincide give a zero vector instead of a
        // division by zero.
        const double dx = b.x - a.x, dy = b.y - a.y;
        const double len = length(dx, dy);
        if (!(len > 0)) return {0, 0};
        return {-dy * m_hw / len, dx * m_hw / len};
    }
    bool coincident(const StrokePoint& a, const StrokePoint& b) const {
        // Compares each axis on its own, so the zone is a square and not a circle. Points that
        // pass are dropped before they reach the window, which keeps zero-length segments out of
        // join().
        return std::fabs(a.x - b.x) <= m_tolerance && std::fabs(a.y - b.y) <= m_tolerance;
    }

    // --- Callbacks ---------------------------------------------------------------------
    bool quad(const StrokePoint& a, const StrokePoint& b, const StrokePoint& c, const StrokePoint& d) {
        const StrokePoint pts[4] = {a, b, c, d};
        return ok(m_cb->quad(m_p, pts, nullptr));
    }
    bool triangle(const StrokePoint& a, const StrokePoint& b, const StrokePoint& c, int s) {
        const StrokePoint pts[3] = {a, b, c};
        // The flag tells the callback which side of the path the piece is on: 1 for the side the
        // normal points to, 0 for the other.
        return ok(m_cb->triangle(m_p, pts, s > 0 ? 1 : 0, nullptr));
    }
    bool bezier(const StrokePoint* pts, int s) { return ok(m_cb->bezier(m_p, pts, s > 0 ? 1 : 0, nullptr)); }
    bool endShape(int separate) { return ok(m_cb->endShape(m_p, separate, nullptr)); }
    bool ok(int r) {
        if (r == 0) m_failed = true;
        return r != 0;
    }

    // --- Pieces ------------------------------------------------------------------------
    bool roundArc(const StrokePoint& B, const StrokePoint& u, const StrokePoint& v, double a, int s);
    bool cap(int kind, const StrokePoint& P, const StrokePoint& n, int dir);
    bool join();
    int startCapKind() const;
    int endCapKind() const;
    int dotEndCapKind() const;

    // --- Runs --------------------------------------------------------------------------
    // A run after an unstroked segment restarts the dash pattern; one after a
    // segment stroked on its own (no join) keeps it.
    void startRun(const StrokePoint& p, int flags, bool resetDashes);
    bool endRun();
    bool dot();
    bool addVertex(const StrokePoint& v);
    bool emit(bool first);
    bool lineTo(const StrokePoint& q, bool unstroked, bool lastElement);

    // --- Dashes ------------------------------------------------------------------------
    void dashReset(const StrokePoint& r, bool atSubpathStart);
    bool dashPoint(const StrokePoint& r);
    bool dashWalk(const StrokePoint& q, bool lastElement);
    bool dashWalkAll(const StrokePoint& q);
    bool dashSkip(const StrokePoint& r);
    void dashAdvance(double d);
    bool spendDashes(const StrokePoint& p);
    double dashLength(int i) const { return m_p->dashes[i]; }

    // Borrowed, as are the callbacks and the dash array reached through it; they must outlive this
    // object.
    StrokeParams* m_p;
    const StrokeCallbacks* m_cb;
    double m_hw;
    bool m_dashed = false;
    double m_tolerance = 5e-5;
    bool m_failed = false;

    bool m_closed = false;
    // Decides which cap kind the ends of the open run get, so it may change only after the caps
    // that depend on it have been emitted.
    int m_runFlags = kRunStart;
    // The open run's latest vertices, oldest first. m_k says how many count: 0 means no run is
    // open, 1 a start point only, 2 one segment not yet emitted, 3 that all bodies up to the last
    // vertex are already out.
    StrokePoint m_w[3];
    int m_k = 0;
    // m_n0 belongs to the segment from m_w[0] to m_w[1] and m_n1 to the one from m_w[1] to m_w[2].
    // addVertex() keeps them for solid strokes, dashWalkAll() for dashed ones.
    StrokePoint m_n0, m_n1, m_segmentNormal;
    bool m_n0Valid = false, m_n1Valid = false;
    bool m_insideCurve = false;
    StrokePoint m_current;
    // The start of the sub-path and its first segment, kept so that the closing join or a late
    // start cap can be made once the end is known.
    StrokePoint m_first, m_second, m_firstNormal;
    bool m_secondValid = false;
    int m_coincident = 0;

    bool m_firstUnstroked = false;
    bool m_subpathHasUnstroked = false;
    bool m_metUnstroked = false;

    // Odd values are set at a boundary, even ones inside an element: 1 a dash begins, 2 within a
    // dash, 3 a gap begins, 4 within a gap.
    int m_dashState = 1;
    int m_dashIndex = 0;
    // The length left until the next boundary of the pattern; infinite once the dashes are spent.
    double m_dashRemaining = 0;
    double m_dashTotal = 0;
    // Counts over all sub-paths, since neither this nor m_dashesSpent is cleared between them.
    uint64_t m_dashBoundaries = 0;
    bool m_dashesSpent = false;  // the boundaries ran out: solid from here on
    StrokePoint m_dashPoint, m_lastDashVertex;
    bool m_startedInOnDash = false;
    // The visible box widened by the pen's reach, when dashes are cut to it.
    bool m_clipDashes = false;
    StrokeBox m_reach;
};

// --- Caps, joins, arcs -----------------------------------------------------------------------

bool CStrokeState::roundArc(const StrokePoint& B, const StrokePoint& u, const StrokePoint& v, double a, int s) {
    // u and v are offsets from B and a is the cosine of the angle between them, so h is the cosine
    // of half that angle. The handle factor e is 4/3 times the tangent of a quarter of the angle:
    // for a right angle a = 0, h = 0.7071 and e = 0.5523. Close to h = 1 the plain quotient nears
    // 0/0, so a small-angle form replaces it.
    const double h = std::sqrt(std::fmax(0.0, (a + 1) / 2));
    const double e = h > 0.999999 ? std::sqrt(std::fmax(0.0, (1 - h) / 2)) * 4.0 / 3.0
                                  : (1 - h) * (4.0 / 3.0) / std::sqrt(1 - h * h);
    StrokePoint pts[4];
    pts[0] = B + double(s) * u;
    // s moves the end points to the other side of the path but not the handles: the first points
    // along the incoming segment and the second back along the outgoing one, whichever side the
    // arc is on.
    pts[1] = pts[0] + e * StrokePoint{u.y, -u.x};
    pts[3] = B + double(s) * v;
    pts[2] = pts[3] + e * StrokePoint{-v.y, v.x};
    return bezier(pts, s);
}

// dir is 1 for a cap at the start of a run and -1 at its end; it flips the vector along the path
// so that the cap always points away from the body. n must be the normal of the adjoining segment.
bool CStrokeState::cap(int kind, const StrokePoint& P, const StrokePoint& n, int dir) {
    if (kind == kNoCap || kind == BUTT_CAP) return true;
    const StrokePoint along{-n.y, n.x};  // backwards along the path at a start
    if (kind == ROUND_CAP) {
        // The handle factor of a quarter circle; the cap is made of two quarters, one on each side
        // of the path.
        const double k = 0.55228474983;
        for (int i = -1; i <= 1; i += 2) {
            const StrokePoint A = P + double(i) * n;
            const StrokePoint A2 = A + (k * dir) * along;
            const StrokePoint T = P + double(dir) * along;
            const StrokePoint T2 = T + (k * i) * n;
            StrokePoint pts[4];
            // Lists the curve so that it runs in the direction of the path at both ends: from the
            // tip to the side at a start, from the side to the tip at an end.
            if (dir > 0) {
                pts[0] = T, pts[1] = T2, pts[2] = A2, pts[3] = A;
            } else {
                pts[0] = A, pts[1] = A2, pts[2] = T2, pts[3] = T;
            }
            if (!bezier(pts, i)) return false;
        }
        return true;
    }
    if (kind == SQUARE_CAP || kind == TRIANGLE_CAP) {
        const int u = dir >= 0 ? 1 : 0;
        const StrokePoint ext = double(dir) * along;
        StrokePoint p[4];
        // u places the edge shared with the body so that the corners keep the order of a body
        // quad: +n side first, then back along the -n side. With dir = 1 the shared edge is p[1],
        // p[2]; with dir = -1 it is p[0], p[3].
        p[u] = P + n;
        p[3 - u] = P - n;
        if (kind == SQUARE_CAP) {
            p[1 - u] = p[u] + ext;
            p[u + 2] = p[3 - u] + ext;
        } else {
            // Both outer corners meet in one point, so the triangle goes out as a quad with a
            // doubled corner.
            p[1 - u] = p[u + 2] = P + ext;
        }
        return quad(p[0], p[1], p[2], p[3]);
    }
    fail(__LINE__, "Unexpected linecap value");
}

int CStrokeState::startCapKind() const {
    if (!(m_runFlags & kRunStart)) return m_p->dashCap;
    // The start of a closed sub-path gets no cap here because the closing join, or the late cap in
    // endRun(), covers it. If the first segment is unstroked there is nothing to join, and a dash
    // cap is used.
    if (m_closed) return m_firstUnstroked ? m_p->dashCap : kNoCap;
    return m_p->startCap;
}

int CStrokeState::endCapKind() const {
    // A closed sub-path ends with a cap only where no closing join is made.
    if (!(m_runFlags & kRunEnd) || m_closed) return m_p->dashCap;
    return m_p->endCap;
}

// Unlike endCapKind(), this leaves a closed sub-path without an end cap, matching startCapKind(),
// so that both halves of a dot agree.
int CStrokeState::dotEndCapKind() const {
    if (!(m_runFlags & kRunEnd)) return m_p->dashCap;
    if (m_closed) return m_firstUnstroked ? m_p->dashCap : kNoCap;
    return m_p->endCap;
}

// Fills the corner at m_w[1]. m_n0 and m_n1 must already match the segments on its two sides, and
// neither segment may have zero length.
bool CStrokeState::join() {
    const StrokePoint &A = m_w[0], &B = m_w[1], &C = m_w[2];
    const StrokePoint N0 = m_n0, N1 = m_n1;
    // This is the sine of the turn times the squared half width. Its sign picks the outer side:
    // going right and then up with a half width of 1, the normals are (0,1) and (-1,0), cross is 1
    // and s is -1, so the join lies on the minus side, below and to the right of the corner.
    const double cross = N0.x * N1.y - N0.y * N1.x;
    int s;
    if (std::fabs(cross) >= 1e-5) {
        s = cross < 0 ? 1 : -1;
    } else if (N1.x * N0.x >= 0 && N0.y * N1.y >= 0) {
        return true;  // straight on
    } else {
        s = 2;  // the path turns back
    }
    const bool reversal = s == 2;
    int kind = m_p->lineJoin;
    // The corners between pieces of a flattened curve are not corners of the path, so a dashed
    // curve rounds them whatever join was asked for.
    if (m_insideCurve && m_dashed) kind = ROUND_JOIN;

    const StrokePoint d0 = B - A, d1 = C - B;
    const double L0 = length(d0.x, d0.y), L1 = length(d1.x, d1.y);
    if (!(L0 > 0) || !(L1 > 0)) fail(__LINE__, "Stroker : 0 length vectors ");
    // The cosine of the angle between the two segments at the corner: -1 straight on, 0 for a
    // right angle, 1 when the path turns back. The test below is written in negated form so that a
    // NaN fails it too.
    double c = -(d0.x * d1.x + d0.y * d1.y) / (L0 * L1);
    if (!(std::fabs(c) <= 1.00001)) fail(__LINE__, "Stroker : bad cosine ");
    c = std::fmax(-1.0, std::fmin(1.0, c));
    const double X = d1.x * d0.y - d1.y * d0.x;
    // The miter formula divides by X, and the offset edges of parallel segments never meet.
    const bool noMiter = reversal || X == 0;
    StrokePoint m, tip;
    bool within = false, clipped = false;
    StrokePoint clip1, clip2;
    const float limit = float(m_hw) * m_p->miterLimit;
    if (!noMiter) {
        const float k = float(s * m_hw);
        // The point, relative to B, where the two outer edges meet. For d0 = (1,0), d1 = (0,1) and
        // a half width of 1, X = -1 and k = -1, which gives m = (1,-1) and a miter length D of
        // 1.414.
        m = {(L1 * d0.x - L0 * d1.x) * k / X, (L1 * d0.y - L0 * d1.y) * k / X};
        // The factor is the cosine of half the turn, which brings the tip to exactly one half
        // width from B, where a round join would have its peak.
        tip = kind == TRIANGLE_JOIN ? std::sqrt((1 - c) / 2) * m : m;
        const double D = std::sqrt(m.x * m.x + m.y * m.y);
        within = D < limit || kind == TRIANGLE_JOIN;
        if (kind == MITERCLIP_JOIN && !within) {
            const double A2 = D * D - m_hw * m_hw;
            if (A2 <= 0) {
                within = true;
            } else {
                // v is how far to go back from the tip along each edge so that the cut lies square
                // to the miter at the limit distance from B. With m = (1,-1), a half width of 1
                // and a limit of 1.2, v = 0.303; the cut runs from (0.697,-1) to (1,-0.697), 1.2
                // away from B.
                const double v = (1 - m_hw * m_p->miterLimit / D) * D * D / std::sqrt(A2);
                clip1 = m - (v / L0) * d0;
                clip2 = m + (v / L1) * d1;
                clipped = true;
            }
        }
    } else if (reversal && kind == MITERCLIP_JOIN) {
        // On a reversal there is no tip to cut, so the stroke is extended past the turning point
        // by the miter limit times the half width, as a rectangle.
        const StrokePoint e = double(m_p->miterLimit) * StrokePoint{-N1.y, N1.x};
        clip1 = e + N0;
        clip2 = e + N1;
        clipped = true;
    }

    bool drew = false;
    switch (kind) {
        case MITER_JOIN:
        case TRIANGLE_JOIN:
        case MITERCLIP_JOIN: {
            if (clipped) {
                if (kind == TRIANGLE_JOIN) fail(__LINE__, "Shouldn't be clipping a triangle join");
                const int ss = reversal ? 1 : s;
                if (!triangle(B + double(ss) * N0, B + clip1, B, ss) || !triangle(B + clip1, B + clip2, B, ss) ||
                    !triangle(B + clip2, B + double(ss) * N1, B, ss))
                    return false;
                drew = true;
            } else if (noMiter) {
            } else if (within) {
                if (!triangle(B + double(s) * N0, B + tip, B, s) || !triangle(B + tip, B + double(s) * N1, B, s))
                    return false;
                drew = true;
            } else {
                if (!triangle(B + double(s) * N0, B + double(s) * N1, B, s)) return false;
                drew = true;
            }
            break;
        }
        case BEVEL_JOIN:
            // On a reversal the two offset points and B lie on one line, so the bevel would have
            // no area.
            if (!reversal) {
                if (!triangle(B + double(s) * N0, B + double(s) * N1, B, s)) return false;
                drew = true;
            }
            break;
        case ROUND_JOIN:
        // Runs of a NONE_JOIN stroke are ended at the path's own corners by lineTo(), so real
        // turns that arrive here lie within a flattened curve and are rounded to keep it whole.
        case NONE_JOIN: {
            // Turns sharper than a right angle are split into two arcs that meet in the middle.
            // half is the cosine of half the turn: for a turn of 120 degrees c = 0.5, half = 0.5
            // and t = 1. When the path turns back the two normals cancel out, so the middle is
            // taken straight ahead of the incoming segment.
            if (c > 0) {
                const double t = 2 * std::sqrt((1 - c) / 2);
                StrokePoint middle;
                int ss = s;
                if (reversal || t == 0) {
                    middle = {-N1.y, N1.x};
                    ss = 1;
                } else {
                    middle = (1 / t) * (N0 + N1);
                }
                const double half = std::sqrt((1 - c) / 2);
                if (!roundArc(B, N0, middle, half, ss) || !roundArc(B, middle, N1, half, ss)) return false;
            } else {
                if (!roundArc(B, N0, N1, -c, s)) return false;
            }
            drew = true;
            break;
        }
        default: fail(__LINE__, "Unexpected linejoin value");
    }
    // The miter callback is optional and is told only about corners where something was drawn.
    if (drew && m_cb->miter) return ok(m_cb->miter(m_p, B, s > 0 ? 1 : 0, clipped ? 1 : 0, nullptr));
    return true;
}

// --- Runs ----------------------------------------------------------------------------------

void CStrokeState::startRun(const StrokePoint& p, int flags, bool resetDashes) {
    m_runFlags = flags;
    if (m_dashed && resetDashes) {
        // The reset decides by itself whether a run opens at p, since the pattern may begin in a
        // gap.
        dashReset(p, false);
    } else if (!m_dashed || m_dashState == 1 || m_dashState == 2) {
        m_w[0] = p;
        m_k = 1;
        m_lastDashVertex = p;
    } else {
        m_k = 0;
    }
}

// Called whenever the window is full. The first time, it also emits the start cap and the first
// body, which had to wait; after that only the join at the middle vertex and the newest body are
// due.
bool CStrokeState::emit(bool first) {
    const StrokePoint &A = m_w[0], &B = m_w[1], &C = m_w[2];
    if (first) {
        if (!cap(startCapKind(), A, m_n0, 1)) return false;
        if (!quad(A + m_n0, B + m_n0, B - m_n0, A - m_n0)) return false;
    }
    if (!join()) return false;
    return quad(B + m_n1, C + m_n1, C - m_n1, B - m_n1);
}

bool CStrokeState::addVertex(const StrokePoint& v) {
    bool justFull = false;
    if (m_k < 3) {
        m_w[m_k++] = v;
        justFull = m_k == 3;
    } else {
        m_w[0] = m_w[1];
        m_w[1] = m_w[2];
        m_w[2] = v;
        // The window has moved on by one, so the newer normal becomes the older one; m_n1 is
        // computed afresh below.
        if (!m_dashed && m_n1Valid) m_n0 = m_n1;
    }
    if (!m_dashed) {
        if (m_k == 2) {
            m_n0 = normal(m_w[0], m_w[1]);
            m_n0Valid = true;
        } else if (m_k == 3) {
            m_n1 = normal(m_w[1], m_w[2]);
            m_n1Valid = true;
        }
    }
    if (m_k == 3) return emit(justFull);
    return true;
}

bool CStrokeState::dot() {
    int startKind = startCapKind();
    int endKind = dotEndCapKind();
    // Takes the direction of the last known segment. With none there is no direction, so an
    // upright normal stands in, and a closed sub-path gets round caps because its own choice would
    // be no cap at all.
    StrokePoint n = m_n0;
    if (!m_n0Valid) {
        n = {0, m_hw};
        if (m_closed) startKind = endKind = ROUND_CAP;
    }
    if (!cap(startKind, m_w[0], n, 1) || !cap(endKind, m_w[0], n, -1)) return false;
    return endShape(1);
}

bool CStrokeState::endRun() {
    const bool atEnd = (m_runFlags & kRunEnd) != 0;
    const bool closing = atEnd && m_closed && !m_firstUnstroked && m_p->lineJoin != NONE_JOIN;
    // With dashes the closing join needs a dash on both sides of the start point: the pattern must
    // have begun in a dash and still be in one at the end.
    bool closingJoin = closing && (!m_dashed || (m_startedInOnDash && m_dashState != 4));
    // The sub-path began in a dash but ends in a gap. The first dash was emitted without a start
    // cap in the hope of a join, so its cap is made up for at the end of this method.
    const bool deferredCap = closing && m_dashed && m_startedInOnDash && m_dashState == 4;
    const int k = m_k;
    switch (k) {
        case 0: break;
        case 1:
            // A run of one point where the pen cannot reach what shows (left
            // by a cut) makes no dot.
            if (m_clipDashes && !(m_w[0].x >= m_reach.x0 && m_w[0].x <= m_reach.x1 && m_w[0].y >= m_reach.y0 &&
                                  m_w[0].y <= m_reach.y1))
                break;
            // No segment was ever walked, so this point is the whole sub-path and both of its
            // ends.
            if (!m_n0Valid) m_runFlags = kRunStart | kRunEnd;
            if (!dot()) return false;
            break;
        case 2:
            if (!cap(startCapKind(), m_w[0], m_n0, 1)) return false;
            if (!quad(m_w[0] + m_n0, m_w[1] + m_n0, m_w[1] - m_n0, m_w[0] - m_n0)) return false;
            // Here the sub-path has a single segment, so m_second is m_w[1] itself, and a join to
            // it would fail on a zero-length vector.
            if (!m_dashed && !m_subpathHasUnstroked) closingJoin = false;
            if (closingJoin) {
                if (!m_secondValid) fail(__LINE__, "No valid 2nd point in stroker");
                m_w[2] = m_second;
                m_n1 = m_firstNormal;
                if (!join()) return false;
            } else if (!cap(endCapKind(), m_w[1], m_n0, -1)) {
                return false;
            }
            break;
        default:
            if (closingJoin) {
                if (!m_secondValid) fail(__LINE__, "No valid 2nd point in stroker");
                // The last body is already out. Shifting the window puts the closing point in the
                // middle and the first segment after it, so that join() fills the corner at the
                // start of the sub-path.
                m_w[0] = m_w[1];
                m_w[1] = m_w[2];
                m_w[2] = m_second;
                m_n0 = m_n1;
                m_n1 = m_firstNormal;
                if (!join()) return false;
            } else if (!cap(endCapKind(), m_w[2], m_n1, -1)) {
                return false;
            }
            break;
    }
    m_k = 0;
    // Later runs of this sub-path no longer begin at its start; without this each dash would take
    // the start cap.
    if (m_runFlags == kRunStart) m_runFlags = kRunInside;
    if (k >= 2) {
        // Only a solid closed outline joined all the way round is reported with 0; everything else
        // is a separate shape.
        const bool rings = m_closed && !m_dashed && !m_subpathHasUnstroked && m_p->lineJoin != NONE_JOIN;
        if (!endShape(rings ? 0 : 1)) return false;
    }
    if (deferredCap) {
        if (!cap(m_p->dashCap, m_first, m_firstNormal, 1)) return false;
        if (!endShape(1)) return false;
    }
    return true;
}

bool CStrokeState::lineTo(const StrokePoint& q, bool unstroked, bool lastElement) {
    const StrokePoint p = m_current;
    // Recorded before anything else is done, even for an unstroked segment, because the caps and
    // the closing join depend on how the sub-path began.
    if (!m_secondValid) {
        m_second = q;
        m_secondValid = true;
        m_firstNormal = normal(p, q);
        m_firstUnstroked = unstroked;
    }
    if (unstroked) {
        m_metUnstroked = true;
        // A lone point in front of an unstroked segment is dropped, otherwise endRun() would turn
        // it into a dot.
        if (m_k == 1) m_k = 0;
        if (!endRun()) return false;
        m_current = q;
        startRun(q, kRunInside, true);
        return true;
    }
    // Without joins each segment is a run of its own. Pieces of one curve stay together, and the
    // dash pattern carries on across the break.
    if (m_p->lineJoin == NONE_JOIN && m_k > 1 && !m_insideCurve) {
        if (!endRun()) return false;
        startRun(p, kRunInside, false);
    }
    m_current = q;
    if (!m_dashed) return addVertex(q);
    // A dashed run has no normal of its own until the walk sets one.
    return dashWalk(q, lastElement);
}

// --- Dashes ----------------------------------------------------------------------------------

void CStrokeState::dashReset(const StrokePoint& r, bool atSubpathStart) {
    const int count = m_p->dashCount;
    if (atSubpathStart) {
        m_dashTotal = 0;
        for (int i = 0; i < count; ++i) m_dashTotal += dashLength(i);
    }
    m_dashIndex = 0;
    m_dashState = 1;
    m_k = 0;
    m_dashPoint = r;
    const double offset = m_p->dashOffset;
    double phase = offset;
    // Whole patterns (two for an odd count, whose passes swap on and off) are
    // taken off at once, so that a large offset costs nothing.
    const double period = (count & 1) ? 2 * m_dashTotal : m_dashTotal;
    // A negative offset is brought into range as well: with dashes 3 and 2, an offset of -1
    // becomes 4. A tiny negative value can round up to the full period, which then counts as 0.
    if (m_dashTotal > 0 && std::isfinite(phase) && (phase < 0 || phase >= period)) {
        phase = std::fmod(phase, period);
        if (phase < 0) phase += period;
        if (!(phase < period)) phase = 0;
    }
    if (!std::isfinite(phase)) phase = 0;
    // Makes the first element end the search at once with an infinite rest, so sub-paths begun
    // after the dashes ran out are solid.
    if (m_dashesSpent) phase = -HUGE_VAL;
    // At most two passes over the pattern remain.
    for (int guard = 0; guard <= 2 * count + 2; ++guard) {
        // Takes off elements until the phase lies inside one. With dashes 3 and 2 and offset 4: 4
        // - 3 = 1, then 1 - 2 = -1, so the path starts in the gap with 1 left.
        phase -= dashLength(m_dashIndex);
        // A phase that lands exactly on a boundary stays in a dash with nothing left, but moves on
        // from a gap to the next dash. With an offset of 0 a leading dash of length zero is kept.
        const bool ends = phase < 0 || (phase == 0 && offset <= 0) || (phase == 0 && offset > 0 && m_dashState != 3);
        if (ends) {
            m_dashRemaining = -phase;
            const bool wasGap = m_dashState == 3;
            m_dashState = wasGap ? 4 : 1;
            m_startedInOnDash = !wasGap;
            // The first run will start at a later dash boundary, so it must get a dash cap and not
            // the start cap.
            if ((m_runFlags & kRunStart) && wasGap) m_runFlags = kRunInside;
            break;
        }
        m_dashIndex = (m_dashIndex + 1) % count;
        m_dashState = m_dashState == 1 ? 3 : 1;
    }
    dashPoint(r);
}

bool CStrokeState::spendDashes(const StrokePoint& p) {
    if (!m_dashesSpent)
        reportWarningMessage("init_stroker", "Too many dash boundaries in stroke: the rest of it is drawn solid");
    m_dashesSpent = true;
    // In a gap a run has to be opened at p, or the rest would stay blank; in a dash the open run
    // simply goes on.
    if (m_dashState == 3 || m_dashState == 4) {
        if (m_k > 0 && !endRun()) return false;
        m_w[0] = p;
        m_k = 1;
        m_lastDashVertex = p;
        m_dashState = 2;
    }
    m_dashRemaining = HUGE_VAL;
    return true;
}

bool CStrokeState::dashPoint(const StrokePoint& r) {
    if (m_k == 0) {
        if (m_dashState == 1) {
            m_w[0] = r;
            m_k = 1;
        }
    } else if (m_dashState == 4) {
        if (!endRun()) return false;
    } else if (m_dashState == 1) {
        if (!endRun()) return false;
        m_w[0] = r;
        m_k = 1;
    } else {
        // Adds the end of a segment to the open dash, unless the last boundary was so close that
        // the step between them would be almost nothing.
        if (!coincident(r, m_lastDashVertex) && !addVertex(r)) return false;
        if (m_dashState == 3) {
            if (!endRun()) return false;
            m_n0 = m_segmentNormal;
        }
    }
    m_lastDashVertex = r;
    return true;
}

}  // namespace

bool strokeClipToBox(const StrokePoint& p, const StrokePoint& q, const StrokeBox& b, double* t0, double* t1) {
    double lo = 0, hi = 1;
    const double d[2] = {q.x - p.x, q.y - p.y};
    const double from[2] = {p.x, p.y}, min[2] = {b.x0, b.y0}, max[2] = {b.x1, b.y1};
    for (int a = 0; a < 2; ++a) {
        // The segment doesn't move along this axis, so dividing by d[a] is out; it is either
        // inside the slab for its whole length or never.
        if (d[a] == 0) {
            if (from[a] < min[a] || from[a] > max[a]) return false;
            continue;
        }
        double ta = (min[a] - from[a]) / d[a], tb = (max[a] - from[a]) / d[a];
        if (ta > tb) std::swap(ta, tb);
        lo = std::fmax(lo, ta);
        hi = std::fmin(hi, tb);
        if (!(lo <= hi)) return false;
    }
    *t0 = lo;
    *t1 = hi;
    return true;
}

namespace {

bool CStrokeState::dashWalk(const StrokePoint& q, bool lastElement) {
    (void)lastElement;
    if (!m_clipDashes) return dashWalkAll(q);
    const StrokePoint p = m_dashPoint;
    double t0, t1;
    if (!strokeClipToBox(p, q, m_reach, &t0, &t1)) return dashSkip(q);
    if (t0 <= 0 && t1 >= 1) return dashWalkAll(q);
    const StrokePoint d = q - p;
    const StrokePoint a = t0 > 0 ? p + t0 * d : p, b = t1 < 1 ? p + t1 * d : q;
    // What the box holds of the segment is too short to walk: nothing shows.
    if (!(length(b.x - a.x, b.y - a.y) > 0)) return dashSkip(q);
    // The order matters: each step begins at m_dashPoint, where the one before left off, so the
    // pattern stays in phase over the parts that are not drawn.
    if (t0 > 0 && !dashSkip(a)) return false;
    if (!dashWalkAll(b)) return false;
    return t1 < 1 ? dashSkip(q) : true;
}

// Moves the pattern on by d without emitting or counting boundaries. With dashes 3 and 2, in a
// dash with 1 left and d = 9: 8 remain after the first boundary, 3 after whole patterns, 1 after
// the gap, so it ends in a dash with 2 left.
void CStrokeState::dashAdvance(double d) {
    const int count = m_p->dashCount;
    bool on = m_dashState == 1 || m_dashState == 2;
    if (d >= m_dashRemaining) {
        d -= m_dashRemaining;
        auto next = [&] {
            m_dashIndex = (m_dashIndex + 1) % count;
            on = !on;
            m_dashRemaining = dashLength(m_dashIndex);
        };
        next();
        // Whole patterns (two for an odd count, whose passes swap on and off) at once.
        const double period = (count & 1) ? 2 * m_dashTotal : m_dashTotal;
        if (period > 0 && d >= period) d = std::fmod(d, period);
        for (int guard = 0; guard <= 2 * count + 2 && d >= m_dashRemaining; ++guard) {
            d -= m_dashRemaining;
            next();
        }
    }
    m_dashRemaining = std::fmax(0.0, m_dashRemaining - d);
    m_dashState = on ? 2 : 4;
}

// Moves the walk to r over a length where the pen cannot reach the visible
// box: an open run ends at the dash point, the pattern moves on, and a run
// starts at r when r lies inside an on-dash.
bool CStrokeState::dashSkip(const StrokePoint& r) {
    const double d = length(r.x - m_dashPoint.x, r.y - m_dashPoint.y);
    // A run of one point has nothing to show out here.
    if (m_k > 1 && !endRun()) return false;
    m_k = 0;
    // Whatever starts from here starts inside the sub-path.
    if (m_runFlags == kRunStart) m_runFlags = kRunInside;
    dashAdvance(d);
    m_dashPoint = r;
    m_lastDashVertex = r;
    if (m_dashState == 2) {
        m_w[0] = r;
        m_k = 1;
    }
    return true;
}

// Walks from m_dashPoint to q, opening and ending runs at the boundaries. With dashes 3 and 2 from
// a fresh start over a length of 10, it stops at 3, 5 and 8; the boundary at 10 equals the
// remaining length and is left for later.
bool CStrokeState::dashWalkAll(const StrokePoint& q) {
    StrokePoint p = m_dashPoint;
    const StrokePoint n = normal(p, q);
    // Runs that start inside this segment take its normal.
    m_segmentNormal = n;
    // A run that already has a segment is about to turn a corner, so its older normal is kept and
    // the new one goes to m_n1.
    if (m_k <= 1) {
        m_n0 = n;
        m_n0Valid = true;
    } else {
        if (m_k == 3) m_n0 = m_n1;
        m_n1 = n;
        m_n1Valid = true;
    }
    double L = length(q.x - p.x, q.y - p.y);
    if (!(L > 0)) fail(__LINE__, "Division by zero in dash processing");
    const StrokePoint u = (1 / L) * (q - p);
    const int count = m_p->dashCount;
    while (m_dashRemaining < L) {
        // Limits the work when dashes are tiny compared with the path.
        if (++m_dashBoundaries > kMaxDashBoundaries) {
            if (!spendDashes(p)) return false;
            break;
        }
        L -= m_dashRemaining;
        p = p + m_dashRemaining * u;
        m_dashState = (m_dashState == 1 || m_dashState == 2) ? 3 : 1;
        m_dashIndex = (m_dashIndex + 1) % count;
        m_dashRemaining = dashLength(m_dashIndex);
        if (m_k > 0 || m_dashState == 1) {
            if (m_dashState == 1) {
                if (m_k > 0 && !endRun()) return false;
                m_w[0] = p;
                m_k = 1;
            } else {
                if (!coincident(p, m_lastDashVertex) && !addVertex(p)) return false;
                if (!endRun()) return false;
                // If the run came round a corner, m_n0 still belongs to an earlier segment, but
                // the next dash starts in this one.
                m_n0 = n;
            }
        }
        m_lastDashVertex = p;
    }
    m_dashRemaining -= L;
    m_dashPoint = q;
    // A boundary exactly at q is crossed at the start of the next segment
    // (or not at all at the end of the sub-path): q belongs to the current
    // element either way.
    if (m_dashState == 1) m_dashState = 2;
    else if (m_dashState == 3) m_dashState = 4;
    return dashPoint(q);
}

// --- Sub-paths -----------------------------------------------------------------------------

struct CurveSink {
    CStrokeState* state;
    StrokePoint* current;
    double tolerance;
    bool unstroked;
    bool ok;
};

bool CStrokeState::strokeSubpath(const StrokeSubpath* sp) {
    const StrokeElement* e = sp->first;
    if (!e || e->kind != MOVETO) fail(__LINE__, "Path to be stroked does not start with a moveto");
    m_runFlags = kRunStart;
    const StrokeElement* last = e;
    m_subpathHasUnstroked = false;
    // Looks ahead through the whole sub-path, because the start cap, the joins and the shape flag
    // depend on whether it closes or has unstroked parts.
    for (const StrokeElement* x = e->next; x; x = x->next) {
        if (x->unstroked & 1) m_subpathHasUnstroked = true;
        last = x;
    }
    m_closed = last->kind == CLOSEPATH;
    m_n0Valid = m_n1Valid = false;
    m_secondValid = false;
    m_firstUnstroked = false;
    m_metUnstroked = false;
    m_insideCurve = false;
    m_first = {e->x, e->y};
    m_current = m_first;
    if (m_dashed) {
        dashReset(m_first, true);
    } else {
        m_w[0] = m_first;
        m_k = 1;
    }
    for (const StrokeElement* x = e->next; x; x = x->next) {
        const bool unstroked = (x->unstroked & 1) != 0;
        if (x->kind == CURVETO) {
            const StrokeElement* c2 = x->next;
            const StrokeElement* end = c2 ? c2->next : nullptr;
            if (!c2 || !end || c2->kind != CURVETO || end->kind != CURVETO) fail(__LINE__, "Corrupt bezier in stroke");
            StrokePoint P0 = m_current, P1{x->x, x->y}, P2{c2->x, c2->y}, P3{end->x, end->y};
            // Control points this close to their end point are moved onto it, and if both are, the
            // curve is handled as a straight line.
            const double ctl = std::fmax(0.25, m_tolerance);
            auto near = [ctl](const StrokePoint& a, const StrokePoint& b) {
                return std::fabs(a.x - b.x) <= ctl && std::fabs(a.y - b.y) <= ctl;
            };
            const bool moved1 = near(P1, P0), moved2 = near(P2, P3);
            if (moved1) P1 = P0;
            if (moved2) P2 = P3;
            const bool isLast = end->next == nullptr;
            if (moved1 && moved2) {
                if (!coincident(P3, m_current)) {
                    if (!lineTo(P3, unstroked, isLast)) return false;
                } else {
                    ++m_coincident;
                }
            } else {
                struct Ctx {
                    CStrokeState* self;
                    bool unstroked;
                    bool last;
                    StrokePoint end;
                    bool ok;
                } ctx{this, unstroked, isLast, P3, true};
                auto cb = [](const StrokePoint* pt, void* user, int) -> int {
                    auto* c = static_cast<Ctx*>(user);
                    // Short steps are skipped without moving m_current, so they add up until one
                    // is long enough to count.
                    if (c->self->coincident(*pt, c->self->m_current)) {
                        ++c->self->m_coincident;
                        return 1;
                    }
                    const bool endOfPath = c->last && pt->x == c->end.x && pt->y == c->end.y;
                    if (!c->self->lineTo(*pt, c->unstroked, endOfPath)) {
                        c->ok = false;
                        return 0;
                    }
                    // Set only after the first piece, so the corner where the curve starts gets
                    // the chosen join and just those inside it count as curve corners.
                    c->self->m_insideCurve = true;
                    return 1;
                };
                const int r = flatten_bezier(P0, P1, P2, P3, cb, &ctx, FLATTEN_TANGENTS, 0.5f);
                m_insideCurve = false;
                if (!r || !ctx.ok) return false;
            }
            // The three elements of the curve are used up together; the loop then steps past the
            // last one.
            x = end;
            continue;
        }
        if (x->kind != LINETO && x->kind != CLOSEPATH) fail(__LINE__, "Corrupt path in stroke");
        const StrokePoint q{x->x, x->y};
        // Dropping the point leaves m_closed as it is, so a closepath that ends where the path
        // already is still gets its closing join.
        if (coincident(q, m_current)) {
            ++m_coincident;
            continue;
        }
        if (!lineTo(q, unstroked, x->next == nullptr)) return false;
    }
    // If the first run is still open it holds both ends of the sub-path; otherwise the last run
    // owns only the end.
    m_runFlags = m_runFlags == kRunStart ? (kRunStart | kRunEnd) : kRunEnd;
    if (m_metUnstroked && m_k == 1) m_k = 0;
    return endRun();
}

}  // namespace

// Returns 1 when all sub-paths were stroked, also for an empty list, and 0 as soon as a callback
// or the curve flattening stops the work; pieces emitted until then stay with the callbacks. Bad
// parameters and corrupt paths go through fail() instead.
int init_stroker(StrokeParams* params, StrokeSubpath* first) {
    if (!params || !params->callbacks) fail(__LINE__, "stroke params not set in init_stroker()");
    CStrokeState state(params);
    for (StrokeSubpath* sp = first; sp; sp = sp->next)
        if (!state.strokeSubpath(sp)) return 0;
    return 1;
}

}  // namespace KPL
