// The construction primitives of the current path: moveto, lineto, curveto
// and their relative forms, closepath, arcs, the tangent arc and setbbox.
#include <cstring>

#include "gfxprivate.h"

namespace {

// Arcs sweeping more than this many quarter circles are refused: the work
// would grow without bound with the angles of a hostile program.
constexpr int kMaxArcPieces = 4096;

GsState* gsOf(VmContext* ctx) { return gsCurrent(ctx); }

// The order of bounds is least x, greatest x, least y, greatest y. The box can only grow here, so
// it must hold a real point before the first call.
void extendBounds(PathObj* p, float x, float y) {
    p->bounds[0] = std::min(p->bounds[0], x);
    p->bounds[1] = std::max(p->bounds[1], x);
    p->bounds[2] = std::min(p->bounds[2], y);
    p->bounds[3] = std::max(p->bounds[3], y);
}

// Bounds bookkeeping for the start point of an appended segment.
int startBookkeeping(PathObj* p, float x, float y, bool check) {
    // The line and curve builders call this twice. With check set it tests the start point and
    // changes nothing; without it, once the slot has been obtained, it updates the bounds. A
    // refused point or a failed append therefore leaves the bounds as they were. PB_PENDING marks
    // a point set by a moveto that the bounds do not count yet.
    if ((p->boundsState & PB_FIXED) && (p->boundsState & PB_PENDING)) {
        if (check && pathOutsideBounds(p, x, y)) return E_rangecheck;
        if (!check) p->boundsState &= ~PB_PENDING;
    } else if (!(p->boundsState & PB_VALID)) {
        if (!check) {
            // No box exists yet, so it shrinks to the start point and the caller stretches it to
            // the other points of the segment.
            p->bounds[0] = p->bounds[1] = x;
            p->bounds[2] = p->bounds[3] = y;
            p->boundsState |= PB_VALID;
        }
    } else if (p->boundsState & PB_PENDING) {
        if (!check) {
            extendBounds(p, x, y);
            p->boundsState &= ~PB_PENDING;
        }
    }
    return 0;
}

// The -1 of an empty path matches no stored kind, since kinds are bytes, so callers need not test
// count first.
int lastKind(const PathObj* p) { return p->count > 0 ? p->kinds[p->count - 1] : -1; }

// Rounds a to the nearest multiple of 1/unit, halves away from zero. With unit 1024, 2.5/1024
// becomes 3/1024 and -2.5/1024 becomes -3/1024.
double quantise(double a, double unit) {
    const double v = a * unit;
    return (v >= 0 ? std::floor(v + 0.5) : -std::floor(-v + 0.5)) / unit;
}

int toDevice(GsState* gs, float x, float y, float* out) {
    return gsMatrixTransform(gs->sp.dm, x, y, &out[0], &out[1]) ? 0 : E_rangecheck;
}

int appendEndMarker(VmContext* ctx, PathObj* p) {
    const int k = lastKind(p);
    // An empty path, or one that already ends in SEG_END or SEG_CLOSE, needs no marker, so a run
    // of movetos adds at most one.
    if (p->count > 0 && k != SEG_END && k != SEG_CLOSE) {
        PathSlot* s = pathAppendToCurrent(ctx, SEG_END);
        if (!s) return E_VMerror;
    }
    return 0;
}

// A moveto stores no coordinates in a line or curve slot. The point waits in cp and start until
// the next segment writes cp as its own start. Callers must have called pathCurrentForWrite first,
// because the path's flags are changed in place.
int moveToDevice(VmContext* ctx, float x, float y) {
    GsState* gs = gsOf(ctx);
    PathObj* p = gs->path;
    if ((p->boundsState & PB_FIXED) && pathOutsideBounds(p, x, y)) return E_rangecheck;
    // With neither flag set there is no box to extend later: startBookkeeping will create one from
    // cp.
    if (p->boundsState & (PB_FIXED | PB_VALID)) p->boundsState |= PB_PENDING;
    gs->cp[0] = gs->start[0] = x;
    gs->cp[1] = gs->start[1] = y;
    gs->stateFlags |= SF_CURPOINT;
    return appendEndMarker(ctx, p);
}

// Cuts the sweep from u to end at multiples of 90 degrees into arc pieces.
int arcPieces(VmContext* ctx, float xc, float yc, float r, double u, double end, bool up) {
    int pieces = 0;
    // Going up from 30 to 200 gives the pieces 30 to 90, 90 to 180 and 180 to 200. No piece
    // exceeds a quarter circle, which pathArcSegment relies on.
    while (up ? u < end : u > end) {
        double next = up ? std::ceil(u / 90) * 90 : std::floor(u / 90) * 90;
        // At a multiple of 90 the rounding returns u itself, so a full quarter is added or taken
        // off instead.
        if (next == u) next = up ? u + 90 : u - 90;
        next = up ? std::min(next, end) : std::max(next, end);
        // If u is so large that a step of 90 is lost in rounding, next equals u and the loop would
        // not end.
        if (next == u || ++pieces > kMaxArcPieces) return E_limitcheck;
        const int e = pathArcSegment(ctx, xc, yc, r, float(u), float(next));
        if (e) return e;
        u = next;
    }
    return 0;
}

}  // namespace

int pathMoveTo(VmContext* ctx, float x, float y) {
    if (!pathCurrentForWrite(ctx)) return E_VMerror;
    float d[2];
    if (toDevice(gsOf(ctx), x, y, d)) return E_rangecheck;
    return moveToDevice(ctx, d[0], d[1]);
}

int pathMoveToDevice(VmContext* ctx, float x, float y) {
    // These coordinates come straight from the caller and pass through no matrix, so infinities
    // and NaN have to be stopped here.
    if (!finite2(x, y)) return E_rangecheck;
    if (!pathCurrentForWrite(ctx)) return E_VMerror;
    return moveToDevice(ctx, x, y);
}

// The offset is transformed as a distance, without the matrix's translation, and added to the
// device point. Whether a current point exists is not tested here; opMoveto does that.
int pathRMoveTo(VmContext* ctx, float dx, float dy) {
    GsState* gs = gsOf(ctx);
    if (!pathCurrentForWrite(ctx)) return E_VMerror;
    float d[2];
    if (!gsMatrixDTransform(gs->sp.dm, dx, dy, &d[0], &d[1])) return E_rangecheck;
    const float x = gs->cp[0] + d[0], y = gs->cp[1] + d[1];
    // Two finite floats can still add up to infinity.
    if (!finite2(x, y)) return E_rangecheck;
    return moveToDevice(ctx, x, y);
}

int pathLineTo(VmContext* ctx, float x, float y) {
    float d[2];
    if (toDevice(gsOf(ctx), x, y, d)) return E_rangecheck;
    return pathLineToDevice(ctx, d[0], d[1]);
}

int pathLineToDevice(VmContext* ctx, float x, float y) {
    GsState* gs = gsOf(ctx);
    if (!finite2(x, y)) return E_rangecheck;
    const int k = lastKind(gs->path);
    // A line of no length is dropped after a line or curve, where it adds nothing. At the start of
    // a subpath it is kept, so that a single point still has a segment; pathArc uses this for an
    // arc of zero sweep.
    if (x == gs->cp[0] && y == gs->cp[1] && (k == SEG_LINE || k == SEG_CURVE)) return 0;
    PathObj* p = pathCurrentForWrite(ctx);
    if (!p) return E_VMerror;
    // The start is tested before the append, so a point outside a setbbox box adds no slot.
    if (int e = startBookkeeping(p, gs->cp[0], gs->cp[1], true)) return e;
    PathSlot* s = pathAppendToCurrent(ctx, SEG_LINE);
    if (!s) return E_VMerror;
    // The path is read again because the append works on whatever is current, and the bounds must
    // be updated in that same object.
    p = gs->path;
    startBookkeeping(p, gs->cp[0], gs->cp[1], false);
    s->p[0] = gs->cp[0];
    s->p[1] = gs->cp[1];
    s->p[2] = x;
    s->p[3] = y;
    gs->cp[0] = x;
    gs->cp[1] = y;
    if (!(p->boundsState & PB_FIXED))
        extendBounds(p, x, y);
    else if (pathOutsideBounds(p, x, y))
        return E_rangecheck;
    return 0;
}

int pathRLineTo(VmContext* ctx, float dx, float dy) {
    GsState* gs = gsOf(ctx);
    float d[2];
    if (!gsMatrixDTransform(gs->sp.dm, dx, dy, &d[0], &d[1])) return E_rangecheck;
    // The sums may overflow; pathLineToDevice refuses values that are not finite.
    return pathLineToDevice(ctx, gs->cp[0] + d[0], gs->cp[1] + d[1]);
}

int pathCurveTo(VmContext* ctx, float x1, float y1, float x2, float y2, float x3, float y3) {
    GsState* gs = gsOf(ctx);
    float a[2], b[2], c[2];
    // All three points are transformed before anything is changed, so a range error leaves the
    // path alone.
    if (toDevice(gs, x1, y1, a) || toDevice(gs, x2, y2, b) || toDevice(gs, x3, y3, c)) return E_rangecheck;
    return pathCurveToDevice(ctx, a[0], a[1], b[0], b[1], c[0], c[1]);
}

int pathCurveToDevice(VmContext* ctx, float x1, float y1, float x2, float y2, float x3, float y3) {
    GsState* gs = gsOf(ctx);
    if (!finite2(x1, y1) || !finite2(x2, y2) || !finite2(x3, y3)) return E_rangecheck;
    // With the first control point on the start and the second on the end, the curve is a straight
    // line. Storing it as one also applies the rule for lines of no length.
    if (x1 == gs->cp[0] && y1 == gs->cp[1] && x2 == x3 && y2 == y3) return pathLineToDevice(ctx, x3, y3);
    PathObj* p = pathCurrentForWrite(ctx);
    if (!p) return E_VMerror;
    if (p->boundsState & PB_FIXED) {
        if (pathOutsideBounds(p, x1, y1) || pathOutsideBounds(p, x2, y2) || pathOutsideBounds(p, x3, y3))
            return E_rangecheck;
    }
    if (int e = startBookkeeping(p, gs->cp[0], gs->cp[1], true)) return e;
    // A curve takes two slots: the first holds the start and the first control point, the second
    // holds the second control point and the end. Code that reads or skips curves must handle both
    // together.
    PathSlot* s = pathAppendToCurrent(ctx, SEG_CURVE);
    if (!s) return E_VMerror;
    p = gs->path;
    startBookkeeping(p, gs->cp[0], gs->cp[1], false);
    s[0].p[0] = gs->cp[0];
    s[0].p[1] = gs->cp[1];
    s[0].p[2] = x1;
    s[0].p[3] = y1;
    s[1].p[0] = x2;
    s[1].p[1] = y2;
    s[1].p[2] = x3;
    s[1].p[3] = y3;
    if (!(p->boundsState & PB_FIXED)) {
        // Control points count too, so the box may be larger than the curve. For (0,0) (0,10)
        // (10,10) (10,0) it reaches y 10, though the curve itself stops at 7.5.
        extendBounds(p, x1, y1);
        extendBounds(p, x2, y2);
        extendBounds(p, x3, y3);
    }
    gs->cp[0] = x3;
    gs->cp[1] = y3;
    return 0;
}

int pathRCurveTo(VmContext* ctx, float x1, float y1, float x2, float y2, float x3, float y3) {
    GsState* gs = gsOf(ctx);
    float a[2], b[2], c[2];
    const float* m = gs->sp.dm;
    if (!gsMatrixDTransform(m, x1, y1, &a[0], &a[1]) || !gsMatrixDTransform(m, x2, y2, &b[0], &b[1]) ||
        !gsMatrixDTransform(m, x3, y3, &c[0], &c[1]))
        return E_rangecheck;
    // All three offsets are relative to the point before the curve, not to one another.
    const float px = gs->cp[0], py = gs->cp[1];
    return pathCurveToDevice(ctx, px + a[0], py + a[1], px + b[0], py + b[1], px + c[0], py + c[1]);
}

int pathClosePath(VmContext* ctx) {
    GsState* gs = gsOf(ctx);
    const int k = lastKind(gs->path);
    // The slot keeps the closing line, from the last point to the start of the subpath. The
    // current point is not moved here; opClosepath does that afterwards.
    if (k == SEG_LINE || k == SEG_CURVE) {
        PathSlot* s = pathAppendToCurrent(ctx, SEG_CLOSE);
        if (!s) return E_VMerror;
        s->p[0] = gs->cp[0];
        s->p[1] = gs->cp[1];
        s->p[2] = gs->start[0];
        s->p[3] = gs->start[1];
        return 0;
    }
    // Without a current point there is nothing to close. With one but no segment since, a close of
    // zero length is stored at the start point.
    if (!(gs->stateFlags & SF_CURPOINT)) return 0;
    // Taken before the append, which makes count nonzero.
    const bool wasEmpty = gs->path->count == 0;
    PathSlot* s = pathAppendToCurrent(ctx, SEG_CLOSE);
    if (!s) return E_VMerror;
    PathObj* p = gs->path;
    s->p[0] = s->p[2] = gs->start[0];
    s->p[1] = s->p[3] = gs->start[1];
    if (wasEmpty) {
        p->bounds[0] = p->bounds[1] = gs->start[0];
        p->bounds[2] = p->bounds[3] = gs->start[1];
        if (!(p->boundsState & PB_FIXED)) p->boundsState |= PB_VALID;
    } else if ((p->boundsState & PB_VALID) && !(p->boundsState & PB_FIXED)) {
        extendBounds(p, gs->start[0], gs->start[1]);
    }
    return 0;
}

int pathEndSubpath(VmContext* ctx) {
    PathObj* p = pathCurrentForWrite(ctx);
    if (!p) return E_VMerror;
    if (p->boundsState & (PB_VALID | PB_FIXED)) p->boundsState |= PB_PENDING;
    int i = p->count - 1;
    // One trailing glyph slot is stepped over, so no marker is added when the slot before it
    // already ends a subpath or when the glyph stands alone.
    if (i >= 0 && p->kinds[i] == SEG_GLYPH) --i;
    if (i < 0) return 0;
    if (p->kinds[i] == SEG_END || p->kinds[i] == SEG_CLOSE) return 0;
    return pathAppendToCurrent(ctx, SEG_END) ? 0 : E_VMerror;
}

int pathArc(VmContext* ctx, float xc, float yc, float r, float a1f, float a2f, int clockwise) {
    GsState* gs = gsOf(ctx);
    if (!pathCurrentForWrite(ctx)) return E_VMerror;
    double a1 = a1f, a2 = a2f;
    if (!std::isfinite(a1) || !std::isfinite(a2) || !std::isfinite(double(r)) || !finite2(xc, yc)) return E_rangecheck;
    // Whole turns are added to a2 until it is not below a1: 350 to 10 becomes 350 to 370, a sweep
    // of 20. An a2 already above a1 is kept, so 0 to 720 runs round twice.
    if (!clockwise && a1 > a2) a2 -= 360.0 * std::floor((a2 - a1) / 360.0);
    // The clockwise case raises a1 instead: 10 to 350 becomes 370 to 350.
    if (clockwise && a1 < a2) a1 -= 360.0 * std::floor((a1 - a2) / 360.0);
    // Rounding to 1/32768 degree makes nearly equal angles equal, so they reach the zero sweep
    // case below.
    a1 = quantise(a1, 32768.0);
    a2 = quantise(a2, 32768.0);
    // The limit is 368640 degrees, or 1024 turns, tested before anything is added to the path.
    if (std::fabs(a2 - a1) > 90.0 * kMaxArcPieces) return E_limitcheck;
    const float sx = xc + r * mathCosDeg(float(a1)), sy = yc + r * mathSinDeg(float(a1));
    const float ex = xc + r * mathCosDeg(float(a2)), ey = yc + r * mathSinDeg(float(a2));
    if (!finite2(sx, sy) || !finite2(ex, ey)) return E_rangecheck;
    float S[2];
    if (toDevice(gs, sx, sy, S)) return E_rangecheck;
    // Remembered now, because the flag is set further down before the last use of this answer
    // could be made from it.
    const bool hadPoint = gs->stateFlags & SF_CURPOINT;
    if (hadPoint) {
        // The joining line is left out when the arc starts exactly at the current point in device
        // space.
        if (S[0] != gs->cp[0] || S[1] != gs->cp[1])
            if (int e = pathLineToDevice(ctx, S[0], S[1])) return e;
    } else {
        PathObj* p = gs->path;
        if ((p->boundsState & PB_FIXED) && pathOutsideBounds(p, S[0], S[1])) return E_rangecheck;
        if (int e = appendEndMarker(ctx, p)) return e;
        p = gs->path;
        gs->cp[0] = gs->start[0] = S[0];
        gs->cp[1] = gs->start[1] = S[1];
        if (!(p->boundsState & PB_FIXED)) {
            p->bounds[0] = p->bounds[1] = S[0];
            p->bounds[2] = p->bounds[3] = S[1];
            p->boundsState = (p->boundsState | PB_VALID) & ~PB_PENDING;
        }
    }
    if (a1 == a2) {
        // The joining line, if one was needed, has already done all the work of a zero sweep.
        if (hadPoint) return 0;
        gs->stateFlags |= SF_CURPOINT;
        return pathRLineTo(ctx, 0, 0);
    }
    gs->stateFlags |= SF_CURPOINT;
    // Both angles lose the same whole turns, which keeps the sweep and the multiples of 90 but
    // leaves smaller numbers for the conversion to float: 730 to 800 becomes 10 to 80.
    const double base = 360.0 * std::floor((clockwise ? a2 : a1) / 360.0);
    if (int e = arcPieces(ctx, xc, yc, r, a1 - base, a2 - base, !clockwise)) return e;
    float E[2];
    // The current point comes directly from the end angle, not from the last piece, whose angles
    // were shifted and converted.
    if (toDevice(gs, ex, ey, E)) return E_rangecheck;
    gs->cp[0] = E[0];
    gs->cp[1] = E[1];
    gs->stateFlags |= SF_CURPOINT;
    return 0;
}

int pathArcSegment(VmContext* ctx, float xc, float yc, float r, float a, float b) {
    const float ca = mathCosDeg(a), sa = mathSinDeg(a), cb = mathCosDeg(b), sb = mathSinDeg(b);
    const float p0x = xc + r * ca, p0y = yc + r * sa, p3x = xc + r * cb, p3y = yc + r * sb;
    if (!finite2(p0x, p0y) || !finite2(p3x, p3y)) return E_rangecheck;
    const float k = float(kKappa);
    float c1x, c1y, c2x, c2y;
    // A quarter between the axes gets its control points from the kKappa factor. For centre 0,
    // radius 10 and 0 to 90 they are (10, 10k) and (10k, 10). A sweep of 270 would also match and
    // be drawn the short way, so a and b must be at most 90 apart.
    if (p0y == yc && p3x == xc) {
        c1x = p0x;
        c1y = yc + k * (p3y - yc);
        c2x = xc + k * (p0x - xc);
        c2y = p3y;
    } else if (p0x == xc && p3y == yc) {
        c1x = xc + k * (p3x - xc);
        c1y = p0y;
        c2x = p3x;
        c2y = yc + k * (p0y - yc);
    } else {
        const float t = b - a;
        // The handle length h puts the middle of the curve exactly on the circle. For a sweep of
        // 90 and radius 10 it is about 5.52. A negative t makes h negative, which turns the
        // handles for the clockwise direction.
        const float h = (8.0f / 3.0f) * (r * mathCosDeg(t / 2) - (mathCosDeg(t) + 1) * r / 2) / mathSinDeg(t);
        // Where the sine is zero the division gives no usable length, and the chord replaces the
        // arc.
        if (!std::isfinite(h)) return pathLineTo(ctx, p3x, p3y);
        c1x = p0x - h * sa;
        c1y = p0y + h * ca;
        c2x = p3x + h * sb;
        c2y = p3y - h * cb;
    }
    return pathCurveTo(ctx, c1x, c1y, c2x, c2y, p3x, p3y);
}

// Rounds the corner at (x1, y1) between the current point and (x2, y2). out receives the two
// tangent points in user space, which opArct may push.
int pathArcTo(VmContext* ctx, float x1, float y1, float x2, float y2, float r, float* out) {
    GsState* gs = gsOf(ctx);
    float p0[2];
    if (!gsMatrixITransform(gs->sp.dm, gs->cp[0], gs->cp[1], &p0[0], &p0[1])) return E_rangecheck;
    if (!finite2(x1, y1) || !finite2(x2, y2) || !std::isfinite(r)) return E_rangecheck;
    const double al1 = quantise(mathAtan2Deg(p0[1] - y1, p0[0] - x1, 1), 1024.0);
    const double al2 = quantise(mathAtan2Deg(y2 - y1, x2 - x1, 1), 1024.0);
    const double diff = std::fabs(al1 - al2);
    float t2[2] = {x1, y1};
    // If both directions from the corner coincide or are opposite, no arc is fitted: the path gets
    // a line to the corner, and both tangent points are the corner.
    if (diff < 0.001 || (diff > 179.9 && diff < 180.1)) {
        out[0] = out[2] = x1;
        out[1] = out[3] = y1;
        if (int e = pathLineTo(ctx, x1, y1)) return e;
    } else {
        double turn = al2 - al1;
        if (turn < 0) turn += 360;
        const double w = turn / 2;
        // Distance from the corner to each tangent point, with w half the angle between the two
        // sides. For a right angle w is 45 and d equals r.
        const double d = r / std::fabs(double(mathTanDeg(float(w))));
        const float t1[2] = {float(x1 + d * mathCosDeg(float(al1))), float(y1 + d * mathSinDeg(float(al1)))};
        t2[0] = float(x1 + d * mathCosDeg(float(al2)));
        t2[1] = float(y1 + d * mathSinDeg(float(al2)));
        out[0] = t1[0];
        out[1] = t1[1];
        out[2] = t2[0];
        out[3] = t2[1];
        if (!finite2(t1[0], t1[1]) || !finite2(t2[0], t2[1])) return E_rangecheck;
        double b1 = al1, b2 = al2;
        // A negative radius makes d negative and puts the tangent points on the far side of the
        // corner, so the bisector must be taken from the reversed directions.
        if (r < 0) {
            b1 += 180;
            b2 += 180;
        }
        double dir = (b1 + b2) / 2;
        double off = std::fmod(std::fabs(dir - b1), 360.0);
        if (off > 180) off = 360 - off;
        // The mean of two angles can point the wrong way. For 10 and 350 it is 180, which is 170
        // away from 10, so half a turn is added.
        if (off > 90) dir += 180;
        const double cr = std::fabs(double(r)) / mathSinDeg(float(w));
        const float cx = float(x1 + cr * mathCosDeg(float(dir))), cy = float(y1 + cr * mathSinDeg(float(dir)));
        if (!finite2(cx, cy)) return E_rangecheck;
        if (t1[0] != p0[0] || t1[1] != p0[1])
            if (int e = pathLineTo(ctx, t1[0], t1[1])) return e;
        if (r != 0) {
            double s = mathAtan2Deg(t1[1] - cy, t1[0] - cx, 1), e = mathAtan2Deg(t2[1] - cy, t2[0] - cx, 1);
            // The arc between the tangent points is shorter than half a circle. A larger
            // difference means that the angles lie on both sides of zero: 350 and 20 become 350
            // and 380.
            if (std::fabs(s - e) > 180) {
                if (s < e)
                    s += 360;
                else
                    e += 360;
            }
            if (int err = arcPieces(ctx, cx, cy, std::fabs(r), s, e, s < e)) return err;
        }
    }
    float T[2];
    if (toDevice(gs, t2[0], t2[1], T)) return E_rangecheck;
    gs->cp[0] = T[0];
    gs->cp[1] = T[1];
    gs->stateFlags |= SF_CURPOINT;
    return 0;
}

int pathSetBBox(VmContext* ctx, float llx, float lly, float urx, float ury) {
    GsState* gs = gsOf(ctx);
    // Written as negated comparisons so that NaN is refused as well.
    if (!(llx <= urx) || !(lly <= ury)) return E_rangecheck;
    float x0 = llx, y0 = lly, x1 = urx, y1 = ury;
    if (!gsMatrixTransformBBox(gs->sp.dm, &x0, &y0, &x1, &y1)) return E_rangecheck;
    PathObj* p = pathCurrentForWrite(ctx);
    if (!p) return E_VMerror;
    if (p->boundsState & PB_PENDING) {
        // A point set by a moveto but not yet drawn from must lie inside the box too, or the next
        // segment would be refused at its start.
        x0 = std::min(x0, gs->cp[0]);
        x1 = std::max(x1, gs->cp[0]);
        y0 = std::min(y0, gs->cp[1]);
        y1 = std::max(y1, gs->cp[1]);
    }
    if (!(p->boundsState & (PB_VALID | PB_FIXED))) {
        p->bounds[0] = x0;
        p->bounds[1] = x1;
        p->bounds[2] = y0;
        p->bounds[3] = y1;
    } else {
        // Existing bounds are only widened, so a second setbbox cannot cut off what the path
        // already holds.
        extendBounds(p, x0, y0);
        extendBounds(p, x1, y1);
    }
    // From here on segments are tested against the box and no longer extend it.
    p->boundsState |= PB_FIXED | PB_VALID;
    return 0;
}

int gsNewPath(VmContext* ctx) {
    GsState* gs = gsOf(ctx);
    // Allocated before anything is changed, so a failure keeps the old path and its current point.
    PathObj* p = pathNew(ctx, 20);
    if (!p) return E_VMerror;
    gs->stateFlags &= ~SF_CURPOINT;
    PathObj* old = gs->path;
    gs->path = p;
    pathRelease(ctx, old);
    return 0;
}

int pathRebuildFromShape(VmContext* ctx) {
    GsState* gs = gsOf(ctx);
    PathObj* old = gs->path;
    ShapeObj* s = old->shape;
    if (!s) return 0;
    // Building moves the current point, but the conversion must not be visible to the program, so
    // the point and its flag are put back at the end.
    const float cp[2] = {gs->cp[0], gs->cp[1]};
    const uint32_t flags = gs->stateFlags;
    PathObj* p = pathNew(ctx, 20);
    if (!p) return E_VMerror;
    gs->path = p;
    int e = 0;
    // A band reaches down to the y of the next one, so the last band serves only as an edge. The x
    // values come in pairs, one pair for each rectangle.
    for (int b = 0; b + 1 < s->bandCount && !e; ++b) {
        const float y0 = float(s->bands[b].y), y1 = float(s->bands[b + 1].y);
        for (int i = 0; i + 1 < s->bands[b].count && !e; i += 2) {
            const float x0 = float(s->bands[b].x[i]), x1 = float(s->bands[b].x[i + 1]);
            e = pathMoveTo(ctx, x0, y0);
            if (!e) e = pathLineToDevice(ctx, x0, y0);
            if (!e) e = pathLineToDevice(ctx, x0, y1);
            if (!e) e = pathLineToDevice(ctx, x1, y1);
            if (!e) e = pathLineToDevice(ctx, x1, y0);
            if (!e) e = pathClosePath(ctx);
        }
    }
    if (e) {
        // The path under construction is read from gs again before it is released, since the
        // builders work on the current path.
        PathObj* made = gs->path;
        gs->path = old;
        pathRelease(ctx, made);
    } else {
        pathRelease(ctx, old);
    }
    gs->cp[0] = cp[0];
    gs->cp[1] = cp[1];
    gs->stateFlags = (gs->stateFlags & ~SF_CURPOINT) | (flags & SF_CURPOINT);
    return e;
}
