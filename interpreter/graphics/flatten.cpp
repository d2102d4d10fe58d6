// Curves as lines under the flatness tolerance, limited to the rows a
// conversion needs, and paths clipped to a box before fixed-point work.
#include <algorithm>
#include <cstring>

#include "gfxprivate.h"

namespace {

bool edgeWithinLimit(double x0, double y0, double x1, double y1) {
    const double L = kEdgeLimitPixels;
    return std::fabs(x0) <= L && std::fabs(y0) <= L && std::fabs(x1) <= L && std::fabs(y1) <= L;
}

// An edge reaching beyond the limit (a stroke outline of a huge pen) is cut
// in double precision before its points become fixed point, which would
// clamp each coordinate on its own and bend the edge: its parts beyond the
// rows go, those beyond the columns run along the limit (keeping the winding
// of every pixel inside). An edge with a point that is no number goes.
int emitEdgeBeyondLimit(PathWalker* w, double x0, double y0, double x1, double y1) {
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return 1;
    const double L = kEdgeLimitPixels;
    if ((y0 < -L && y1 < -L) || (y0 > L && y1 > L)) return 1;
    // The ends moved onto the rows' limits: solved for x at the limit's y, so
    // that a line far longer than the rows keeps its place in them.
    double ax = x0, ay = y0, bx = x1, by = y1;
    auto xAt = [&](double y) { return x0 + (x1 - x0) * ((y - y0) / (y1 - y0)); };
    if (ay < -L || ay > L) {
        ay = ay < -L ? -L : L;
        ax = xAt(ay);
    }
    if (by < -L || by > L) {
        by = by < -L ? -L : L;
        bx = xAt(by);
    }
    // Split where it crosses the columns' limits; the parts beyond run along them.
    double px[4] = {ax, 0, 0, bx}, py[4] = {ay, 0, 0, by}, ps[4] = {0, 0, 0, 1};
    int n = 1;
    if (ax != bx)
        for (const double bound : {-L, L}) {
            const double t = (bound - ax) / (bx - ax);
            if (t > 0 && t < 1) {
                px[n] = bound;
                py[n] = ay + (by - ay) * t;
                ps[n++] = t;
            }
        }
    if (n == 3 && ps[2] < ps[1]) {
        std::swap(px[1], px[2]);
        std::swap(py[1], py[2]);
    }
    px[n] = bx;
    py[n] = by;
    for (int i = 0; i < n; ++i) {
        const int64_t e[4] = {fx(float(std::clamp(px[i], -L, L))), fx(float(std::clamp(py[i], -L, L))),
                              fx(float(std::clamp(px[i + 1], -L, L))), fx(float(std::clamp(py[i + 1], -L, L)))};
        if (e[0] == e[2] && e[1] == e[3]) continue;
        if (!w->edge(w, e)) return 0;
    }
    return 1;
}

double pointChordDistance(double px, double py, double ax, double ay, double bx, double by, double len) {
    if (len == 0) return std::hypot(px - ax, py - ay);
    const double ux = (bx - ax) / len, uy = (by - ay) / len;
    const double t = (px - ax) * ux + (py - ay) * uy;
    if (t < 0 || t > len) return std::hypot(px - ax, py - ay);
    return std::fabs((px - ax) * uy - (py - ay) * ux);
}

double scaleDeviation(double v) {
    if (v < 20) return v * 2;
    if (v < 150) return v * (2 - (v - 20) / 130);
    return v;
}

// Splits the curve at t into its two halves (de Casteljau).
void splitCurve(const double* c, double t, double* left, double* right) {
    double p[4][2];
    for (int i = 0; i < 4; ++i) {
        p[i][0] = c[2 * i];
        p[i][1] = c[2 * i + 1];
    }
    double q[3][2], r[2][2], s[2];
    for (int k = 0; k < 2; ++k) {
        for (int i = 0; i < 3; ++i) q[i][k] = p[i][k] + (p[i + 1][k] - p[i][k]) * t;
        for (int i = 0; i < 2; ++i) r[i][k] = q[i][k] + (q[i + 1][k] - q[i][k]) * t;
        s[k] = r[0][k] + (r[1][k] - r[0][k]) * t;
    }
    if (left) {
        const double l[8] = {p[0][0], p[0][1], q[0][0], q[0][1], r[0][0], r[0][1], s[0], s[1]};
        std::memcpy(left, l, sizeof l);
    }
    if (right) {
        const double rr[8] = {s[0], s[1], r[1][0], r[1][1], q[2][0], q[2][1], p[3][0], p[3][1]};
        std::memcpy(right, rr, sizeof rr);
    }
}

// The sub-curve over the parameters [a, b].
void subCurve(const double* c, double a, double b, double* out) {
    double rest[8];
    if (a > 0)
        splitCurve(c, a, nullptr, rest);
    else
        std::memcpy(rest, c, sizeof rest);
    if (b >= 1) {
        std::memcpy(out, rest, sizeof rest);
        return;
    }
    const double t = a < 1 ? (b - a) / (1 - a) : 1;
    splitCurve(rest, t, out, nullptr);
}

int emitLine(PathWalker* w, double x0, double y0, double x1, double y1, int fixed) {
    if (fixed) {
        if (!edgeWithinLimit(x0, y0, x1, y1)) return emitEdgeBeyondLimit(w, x0, y0, x1, y1);
        const int64_t e[4] = {fx(float(x0)), fx(float(y0)), fx(float(x1)), fx(float(y1))};
        return w->edge(w, e);
    }
    float seg[8] = {float(x0), float(y0), float(x1), float(y1), 0, 0, 0, 0};
    return w->piece(w, seg, seg);
}

int flattenWhole(PathWalker* w, const double* c, int fixed, int depth) {
    const double len = std::hypot(c[6] - c[0], c[7] - c[1]);
    const double d1 = pointChordDistance(c[2], c[3], c[0], c[1], c[6], c[7], len);
    const double d2 = pointChordDistance(c[4], c[5], c[6], c[7], c[0], c[1], len);
    const double flat = w->flatness > 0 ? w->flatness : 0.2;
    double v = scaleDeviation(std::max(d1, d2) / flat);
    if (!std::isfinite(v)) v = 1;
    double n = std::ceil(std::sqrt(v));
    if (n > 1000) {
        if (depth == 0) {
            for (int i = 0; i < 10; ++i) {
                double piece[8];
                subCurve(c, i / 10.0, (i + 1) / 10.0, piece);
                if (!flattenWhole(w, piece, fixed, 1)) return 0;
            }
            return 1;
        }
        n = 1000;
    }
    if (v <= 1) return emitLine(w, c[0], c[1], c[6], c[7], fixed);
    const int steps = int(n);
    // Forward differences of the cubic a t^3 + b t^2 + c t + d at steps of h.
    const double h = 1.0 / steps, h2 = h * h, h3 = h2 * h;
    double dx[3], dy[3];
    for (int k = 0; k < 2; ++k) {
        const double p0 = c[k], p1 = c[2 + k], p2 = c[4 + k], p3 = c[6 + k];
        const double a = p3 - p0 + 3 * (p1 - p2), b = 3 * (p0 - 2 * p1 + p2), cc = 3 * (p1 - p0);
        double* d = k == 0 ? dx : dy;
        d[0] = a * h3 + b * h2 + cc * h;
        d[1] = 6 * a * h3 + 2 * b * h2;
        d[2] = 6 * a * h3;
    }
    double px = c[0], py = c[1];
    for (int i = 1; i <= steps; ++i) {
        double x, y;
        if (i == steps) {
            x = c[6];
            y = c[7];
        } else {
            x = px + dx[0];
            y = py + dy[0];
            dx[0] += dx[1];
            dx[1] += dx[2];
            dy[0] += dy[1];
            dy[1] += dy[2];
        }
        if (!emitLine(w, px, py, x, y, fixed)) return 0;
        px = x;
        py = y;
    }
    return 1;
}

void widen(const float* c, double* d) {
    for (int i = 0; i < 8; ++i) d[i] = c[i];
}

// The parameters in (0, 1) where dy/dt is 0, in order.
int yExtremes(const double* c, double* t) {
    const double a = -c[1] + 3 * c[3] - 3 * c[5] + c[7];
    const double b = 2 * (c[1] - 2 * c[3] + c[5]);
    const double cc = c[3] - c[1];
    int n = 0;
    if (std::fabs(a) < 1e-12) {
        if (std::fabs(b) > 1e-12) {
            const double r = -cc / b;
            if (r > 0 && r < 1) t[n++] = r;
        }
    } else {
        const double disc = b * b - 4 * a * cc;
        if (disc >= 0) {
            const double s = std::sqrt(disc);
            double r1 = (-b - s) / (2 * a), r2 = (-b + s) / (2 * a);
            if (r1 > r2) std::swap(r1, r2);
            if (r1 > 0 && r1 < 1) t[n++] = r1;
            if (r2 > 0 && r2 < 1 && (n == 0 || r2 != t[0])) t[n++] = r2;
        }
    }
    return n;
}

double curveY(const double* c, double t) {
    const double u = 1 - t;
    return u * u * u * c[1] + 3 * u * u * t * c[3] + 3 * u * t * t * c[5] + t * t * t * c[7];
}

// On a monotonic piece: the parameter where y crosses the level, by bisection
// until the y interval left is below the tolerance (pixels).
double bisect(const double* c, double a, double b, double level, double tolerance) {
    double ya = curveY(c, a), yb = curveY(c, b);
    const bool increasing = yb > ya;
    for (int i = 0; i < 60 && std::fabs(yb - ya) >= tolerance; ++i) {
        const double m = (a + b) / 2, ym = curveY(c, m);
        if ((ym < level) == increasing) {
            a = m;
            ya = ym;
        } else {
            b = m;
            yb = ym;
        }
    }
    return (a + b) / 2;
}

bool allBelow(const double* c, double y) { return c[1] < y && c[3] < y && c[5] < y && c[7] < y; }
bool allAbove(const double* c, double y) { return c[1] > y && c[3] > y && c[5] > y && c[7] > y; }
bool allWithin(const double* c, double lo, double hi) {
    for (int i = 1; i < 8; i += 2)
        if (c[i] < lo || c[i] > hi) return false;
    return true;
}

// The interval of a monotonic piece inside [lo, hi].
bool insideInterval(const double* c, double a, double b, double lo, double hi, double* ia, double* ib) {
    const double ya = curveY(c, a), yb = curveY(c, b);
    const double ymin = std::min(ya, yb), ymax = std::max(ya, yb);
    if (ymax < lo || ymin > hi) return false;
    const bool up = yb >= ya;
    double s = a, e = b;
    // Entry with a 25-pixel tolerance, exit with 12 (the piece is widened outwards).
    if (up) {
        if (ya < lo) s = bisect(c, a, b, lo - 12.5, 25);
        if (yb > hi) e = bisect(c, a, b, hi + 6, 12);
    } else {
        if (ya > hi) s = bisect(c, a, b, hi + 12.5, 25);
        if (yb < lo) e = bisect(c, a, b, lo - 6, 12);
    }
    *ia = std::max(a, std::min(s, b));
    *ib = std::max(*ia, std::min(e, b));
    return true;
}

}  // namespace

int pathFlattenCurve(PathWalker* w, const float* c, int fixed) {
    double d[8];
    widen(c, d);
    return flattenWhole(w, d, fixed, 0);
}

int scanCurveClamped(PathWalker* w, const float* cf) {
    double c[8];
    widen(cf, c);
    if (!w->banded) return flattenWhole(w, c, 1, 0);
    // The curve is flattened as the conversion of the path's own rows
    // flattens it, whatever rows this one converts: whole when its points lie
    // within those rows (and 50 beyond), else each piece between its extremes
    // of y whole. A clip's rows that cut a curve in other places moved its
    // edges by a pixel here and there. Pieces beyond the rows converted (and
    // 50 beyond) add no pixel to them: they go as their chords, which keep
    // the outline's turns.
    const double lo = w->curveBand[0], hi = w->curveBand[1];
    const bool beyond = allBelow(c, lo) || allAbove(c, hi);
    GfxGlobals* g = gfxGlobals(w->ctx);
    const bool whole = allWithin(c, w->curvePath[0], w->curvePath[1]) || (g && (g->options & GO_THIN_STROKES));
    if (whole && !beyond) return flattenWhole(w, c, 1, 0);
    double t[4];
    int n = 0;
    t[n++] = 0;
    double ext[2];
    const int k = yExtremes(c, ext);
    for (int i = 0; i < k; ++i) t[n++] = ext[i];
    t[n++] = 1;
    for (int i = 0; i + 1 < n; ++i) {
        if (t[i + 1] <= t[i]) continue;
        double piece[8];
        subCurve(c, t[i], t[i + 1], piece);
        if (i == 0) piece[0] = c[0], piece[1] = c[1];
        if (i + 2 == n) piece[6] = c[6], piece[7] = c[7];
        if (beyond || allBelow(piece, lo) || allAbove(piece, hi)) {
            if (!emitLine(w, piece[0], piece[1], piece[6], piece[7], 1)) return 0;
        } else if (!flattenWhole(w, piece, 1, 0)) {
            return 0;
        }
    }
    return 1;
}

namespace {

// Narrows a monotonic piece [a, b] of the curve around the rows [lo, hi]:
// the ends stay outside the rows they started outside of, so that the
// piece still crosses every row it crossed, down to the precision of the
// parameter (a curve far larger than the rows cannot be cut finer).
void narrowAround(const double* c, double* a, double* b, double lo, double hi) {
    const bool up = curveY(c, *b) >= curveY(c, *a);
    auto before = [&](double y) { return up ? y < lo : y > hi; };
    auto beyond = [&](double y) { return up ? y > hi : y < lo; };
    double s = *a, e = *b;
    if (before(curveY(c, s))) {
        double inside = e;
        for (int i = 0; i < 100 && std::fabs(curveY(c, inside) - curveY(c, s)) > 64; ++i) {
            const double m = (s + inside) / 2;
            if (!(m > s && m < inside)) break;
            (before(curveY(c, m)) ? s : inside) = m;
        }
    }
    if (beyond(curveY(c, e))) {
        double inside = s;
        for (int i = 0; i < 100 && std::fabs(curveY(c, e) - curveY(c, inside)) > 64; ++i) {
            const double m = (inside + e) / 2;
            if (!(m > inside && m < e)) break;
            (beyond(curveY(c, m)) ? e : inside) = m;
        }
    }
    *a = s;
    *b = e;
}

}  // namespace

int scanCurveRows(PathWalker* w, const float* cf, float lo, float hi) {
    double c[8];
    widen(cf, c);
    if (allBelow(c, lo) || allAbove(c, hi)) return 1;
    if (allWithin(c, lo, hi)) return flattenWhole(w, c, 1, 0);
    double t[4];
    int n = 0;
    t[n++] = 0;
    double ext[2];
    const int k = yExtremes(c, ext);
    for (int i = 0; i < k; ++i) t[n++] = ext[i];
    t[n++] = 1;
    for (int i = 0; i + 1 < n; ++i) {
        const double ya = curveY(c, t[i]), yb = curveY(c, t[i + 1]);
        if (std::max(ya, yb) < lo || std::min(ya, yb) > hi) continue;
        double a = t[i], b = t[i + 1];
        narrowAround(c, &a, &b, lo, hi);
        double piece[8];
        subCurve(c, a, b, piece);
        if (!flattenWhole(w, piece, 1, 0)) return 0;
    }
    return 1;
}

int curveFlattenBanded(PathWalker* w, const float* cf) {
    double c[8];
    widen(cf, c);
    if (!w->banded) return flattenWhole(w, c, 0, 0);
    const double lo = w->curveBand[0], hi = w->curveBand[1];
    auto polygon = [&](const double* q) {
        return emitLine(w, q[0], q[1], q[2], q[3], 0) && emitLine(w, q[2], q[3], q[4], q[5], 0) &&
               emitLine(w, q[4], q[5], q[6], q[7], 0);
    };
    if (allBelow(c, lo) || allAbove(c, hi)) return polygon(c);
    GfxGlobals* g = gfxGlobals(w->ctx);
    if (allWithin(c, lo, hi) || (g && (g->options & GO_THIN_STROKES))) return flattenWhole(w, c, 0, 0);
    double t[4];
    int n = 0;
    t[n++] = 0;
    double ext[2];
    const int k = yExtremes(c, ext);
    for (int i = 0; i < k; ++i) t[n++] = ext[i];
    t[n++] = 1;
    for (int i = 0; i + 1 < n; ++i) {
        double a, b;
        double whole[8];
        subCurve(c, t[i], t[i + 1], whole);
        if (!insideInterval(c, t[i], t[i + 1], lo, hi, &a, &b) || b <= a) {
            if (!polygon(whole)) return 0;
            continue;
        }
        double part[8];
        if (a > t[i]) {
            subCurve(c, t[i], a, part);
            if (!polygon(part)) return 0;
        }
        subCurve(c, a, b, part);
        if (!flattenWhole(w, part, 0, 0)) return 0;
        if (b < t[i + 1]) {
            subCurve(c, b, t[i + 1], part);
            if (!polygon(part)) return 0;
        }
    }
    return 1;
}

int curveStepCount(const float* cf, float flatness) {
    double c[8];
    widen(cf, c);
    const double ax = c[0] + (c[6] - c[0]) / 3, ay = c[1] + (c[7] - c[1]) / 3;
    const double bx = c[0] + 2 * (c[6] - c[0]) / 3, by = c[1] + 2 * (c[7] - c[1]) / 3;
    const double d = std::max(std::hypot(c[2] - ax, c[3] - ay), std::hypot(c[4] - bx, c[5] - by));
    double v = scaleDeviation(d / (flatness > 0 ? flatness : 0.2));
    if (!std::isfinite(v)) return 100;
    const double steps = std::ceil(std::sqrt(v)) + 1;
    return int(std::min(steps, 100.0));
}

int scanEmitLine(PathWalker* w, const float* a, const float* b) {
    if (a[0] == b[0] && a[1] == b[1]) return 1;
    if (!edgeWithinLimit(a[0], a[1], b[0], b[1])) return emitEdgeBeyondLimit(w, a[0], a[1], b[0], b[1]);
    const int64_t e[4] = {fx(a[0]), fx(a[1]), fx(b[0]), fx(b[1])};
    if (e[0] == e[2] && e[1] == e[3]) return 1;
    return w->edge(w, e);
}

int scanEmitLines2(PathWalker* w, const float* a, const float* b, const float* c) {
    return scanEmitLine(w, a, b) && scanEmitLine(w, b, c);
}

// --- Clipping a path to a box --------------------------------------------------------------

namespace {

struct Clipper {
    VmContext* ctx;
    PathObj* out;
    int axis;  // 0 clips x, 1 clips y
    double lo, hi;
    bool open = false;  // an output subpath is open
    double last[2] = {0, 0};
    bool failed = false;
    bool outside = false;   // the input's current point lies beyond the range
    bool fromEntry = false; // the output subpath began where the input entered
    double firstEntry[2] = {0, 0};

    bool within(double a) const { return a >= lo && a <= hi; }

    void lineTo(double x, double y) {
        if (failed) return;
        if (open && x == last[0] && y == last[1]) return;
        if (!open) {
            last[0] = x;
            last[1] = y;
            open = true;
            return;
        }
        put(SEG_LINE, x, y);
        last[0] = x;
        last[1] = y;
    }
    // Appends a segment from the last point to (x, y).
    void put(uint8_t kind, double x, double y) {
        PathSlot* s = pathAppendSegment(ctx, out, kind);
        if (!s) {
            failed = true;
            return;
        }
        s->p[0] = float(last[0]);
        s->p[1] = float(last[1]);
        s->p[2] = float(x);
        s->p[3] = float(y);
    }
    // A subpath of the input begins at (x, y); one inside the range begins its
    // output there, one beyond it at its first entry.
    void beginSubpath(double x, double y) {
        open = false;
        fromEntry = false;
        outside = !within(axis ? y : x);
        if (!outside) lineTo(x, y);
    }
    // The input's subpath ends: a subpath entered from outside that ends
    // beyond the range closes from its last exit to its first entry (along
    // the boundary both lie on); a closed one closes onto its first point.
    void endSubpath(bool close, double sx, double sy) {
        if (failed) return;
        const bool hasLine = out->count > 0 && out->kinds[out->count - 1] == SEG_LINE;
        if (open && close && fromEntry && outside) {
            if (hasLine || last[0] != firstEntry[0] || last[1] != firstEntry[1]) put(SEG_CLOSE, firstEntry[0], firstEntry[1]);
        } else if (open && close && hasLine) {
            put(SEG_CLOSE, sx, sy);
        } else if (open && out->count > 0 && out->kinds[out->count - 1] != SEG_END &&
                   out->kinds[out->count - 1] != SEG_CLOSE) {
            if (!pathAppendSegment(ctx, out, SEG_END)) failed = true;
        }
        open = false;
    }
    // One input line against the range: inside it is copied, wholly beyond
    // one boundary dropped; a line that leaves is cut where it leaves, and one
    // that comes back is cut where it enters, joined from the exit point by a
    // straight line (both on the same boundary).
    void clipLine(double x0, double y0, double x1, double y1) {
        if (failed || (x0 == x1 && y0 == y1)) return;
        const double a0 = axis ? y0 : x0, a1 = axis ? y1 : x1;
        const bool in0 = within(a0), in1 = within(a1);
        if (in0 && in1) {
            lineTo(x1, y1);
            outside = false;
            return;
        }
        if ((a0 < lo && a1 < lo) || (a0 > hi && a1 > hi)) {
            outside = true;
            return;
        }
        auto at = [&](double bound, double* x, double* y) {
            const double t = (bound - a0) / (a1 - a0);
            *x = axis ? x0 + (x1 - x0) * t : bound;
            *y = axis ? bound : y0 + (y1 - y0) * t;
        };
        if (!in0) {
            double ex, ey;
            at(a0 < lo ? lo : hi, &ex, &ey);
            if (!open) {
                lineTo(ex, ey);
                fromEntry = true;
                firstEntry[0] = ex;
                firstEntry[1] = ey;
            } else {
                lineTo(ex, ey);
            }
        }
        if (in1) {
            lineTo(x1, y1);
            outside = false;
        } else {
            double xx, xy;
            at(a1 < lo ? lo : hi, &xx, &xy);
            lineTo(xx, xy);
            outside = true;
        }
    }
};

// Collects the lines of flattened curves for the clipper.
struct ClipSink {
    PathWalker w;
    Clipper* clip;
};

int clipPiece(PathWalker* w, const float* seg, const float*) {
    auto* s = reinterpret_cast<ClipSink*>(w);
    s->clip->clipLine(seg[0], seg[1], seg[2], seg[3]);
    return !s->clip->failed;
}

PathObj* clipPass(VmContext* ctx, PathObj* p, int axis, double lo, double hi, int clampRows, int closeOpen) {
    PathObj* out = pathNewBlank(ctx, 20, A_READ | (p->h.attrs & PATH_GLYPH));
    if (!out) return nullptr;
    Clipper c{ctx, out, axis, lo, hi};
    ClipSink sink{};
    sink.clip = &c;
    sink.w.ctx = ctx;
    sink.w.piece = clipPiece;
    sink.w.flatness = gsCurrent(ctx) ? gsCurrent(ctx)->sp.flatness : 1.0f;
    sink.w.banded = clampRows ? 1 : 0;
    if (clampRows) {
        sink.w.curveBand[0] = float(lo);
        sink.w.curveBand[1] = float(hi);
    }
    bool inSub = false;
    double start[2] = {0, 0}, end[2] = {0, 0};
    auto finishSub = [&](bool closed) {
        if (!inSub) return;
        if (!closed && closeOpen) {
            c.clipLine(end[0], end[1], start[0], start[1]);
            closed = true;
        }
        c.endSubpath(closed, start[0], start[1]);
        inSub = false;
    };
    for (int i = 0; i < p->count && !c.failed; ++i) {
        const uint8_t k = p->kinds[i];
        const float* s = p->slots[i].p;
        if (k == SEG_END || k == SEG_GLYPH) {
            finishSub(false);
            continue;
        }
        if (k > SEG_GLYPH) continue;
        if (inSub && (s[0] != end[0] || s[1] != end[1]) && k != SEG_CLOSE) finishSub(false);
        if (!inSub) {
            inSub = true;
            start[0] = s[0];
            start[1] = s[1];
            end[0] = s[0];
            end[1] = s[1];
            c.beginSubpath(s[0], s[1]);
        }
        if (k == SEG_CLOSE) {
            c.clipLine(end[0], end[1], start[0], start[1]);
            c.endSubpath(true, start[0], start[1]);
            inSub = false;
            continue;
        }
        if (k == SEG_LINE) {
            c.clipLine(s[0], s[1], s[2], s[3]);
            end[0] = s[2];
            end[1] = s[3];
            continue;
        }
        const float* t = p->slots[i + 1].p;
        const double a0 = axis ? s[1] : s[0];
        const double a1 = axis ? s[3] : s[2];
        const double a2 = axis ? t[1] : t[0];
        const double a3 = axis ? t[3] : t[2];
        const bool beyondLo = a0 < lo && a1 < lo && a2 < lo && a3 < lo;
        const bool beyondHi = a0 > hi && a1 > hi && a2 > hi && a3 > hi;
        if (beyondLo || beyondHi) {
            c.outside = true;  // dropped: the input's point moves on beyond the range
        } else {
            const float curve[8] = {s[0], s[1], s[2], s[3], t[0], t[1], t[2], t[3]};
            if (!curveFlattenBanded(&sink.w, curve)) c.failed = true;
        }
        end[0] = t[2];
        end[1] = t[3];
        ++i;
    }
    finishSub(false);
    if (c.failed) {
        pathRelease(ctx, out);
        return nullptr;
    }
    return out;
}

}  // namespace

VmValue pathClipToBoxMode(VmContext* ctx, PathObj* p, float x0, float x1, float y0, float y1, int clampRows,
                          int closeOpen) {
    PathObj* a = clipPass(ctx, p, 0, double(x0) - 2, double(x1) + 2, 0, closeOpen);
    if (!a) return VmValue(E_VMerror);
    PathObj* b = clipPass(ctx, a, 1, double(y0) - 2, double(y1) + 2, clampRows, closeOpen);
    pathRelease(ctx, a);
    if (!b) return VmValue(E_VMerror);
    pathComputeBBox(ctx, b);
    return vmVal(b);
}

VmValue pathClipToBox(VmContext* ctx, PathObj* p, float x0, float x1, float y0, float y1, int clampRows) {
    return pathClipToBoxMode(ctx, p, x0, x1, y0, y1, clampRows, 0);
}
