// Path walking and stroke geometry: the walkers that hand a path's segments
// to handlers, and the stroker that outlines a path under the line width,
// caps, joins, miter limit, dash and stroke adjustment, either into an outline
// path (strokepath) or as directed fixed-point edges for scan conversion.
// The pen is a circle in user space: directions are measured through the
// inverse of the stroke matrix and offsets mapped back through it.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "gfxprivate.h"

namespace {

// Work bound on one stroke: dashes that cut what can be seen of a path into
// more pieces fail with limitcheck (a page of one-pixel dashes has fewer).
constexpr int64_t kMaxDashPieces = 1 << 20;
// Outline curves taller than this (device pixels) come only from pens far
// larger than any page.
constexpr float kHugeCurve = float(1 << 20);
// A pen reaching this far (device pixels) is larger than any page.
constexpr double kHugePen = 4096;

inline float snapCoord(float v) {
    if (!(std::fabs(v) <= 1000000.0f)) return v;
    return std::floor(2 * v) / 2 + 0.25f;
}

inline void seg(float* s, float x0, float y0, float x1, float y1) {
    s[0] = x0;
    s[1] = y0;
    s[2] = x1;
    s[3] = y1;
    s[4] = s[5] = s[6] = s[7] = 0;
}

struct Vec {
    float x, y;
};
inline Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y}; }
inline Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y}; }
inline Vec operator*(Vec a, float k) { return {a.x * k, a.y * k}; }
inline bool same(Vec a, Vec b) { return a.x == b.x && a.y == b.y; }
inline Vec startOf(const float* s) { return {s[0], s[1]}; }
inline Vec endOf(const float* s) { return {s[2], s[3]}; }

// The stroker's own state beyond the walker record.
struct Stroke {
    PathWalker w;
    int64_t dashPieces;
    bool closingVertex;
    // Whether the pen may reach as far as kHugePen, and the dash's period and
    // longest element (user units).
    bool hugePen;
    double dashPeriod, dashLongest;
    // The device box whose pixels are converted, when the caller gave one.
    bool hasClip;
    double clip[4];
};
inline Stroke* sk(PathWalker* w) { return reinterpret_cast<Stroke*>(w); }

// --- Offsets ---------------------------------------------------------------------------------

Vec shrink(const PathWalker* w, Vec v) {
    if (!w->strokeAdjust) return v;
    const float len = std::hypot(v.x, v.y);
    if (len > 0.5f) return v * ((len - 0.5f) / len);
    return {0, 0};
}

// The perpendicular (side B) and direction of a device delta, each of user length hw.
void strokeOffsetVectors(const PathWalker* w, Vec d, Vec* perp, Vec* dir) {
    float ux = d.x * w->ism[0] + d.y * w->ism[2], uy = d.x * w->ism[1] + d.y * w->ism[3];
    const float len = std::hypot(ux, uy);
    if (len != 0 && std::isfinite(len)) {
        ux = ux / len * w->hw;
        uy = uy / len * w->hw;
    }
    const float* m = w->sm;
    if (perp) *perp = shrink(w, {-uy * m[0] + ux * m[2], -uy * m[1] + ux * m[3]});
    if (dir) *dir = shrink(w, {ux * m[0] + uy * m[2], ux * m[1] + uy * m[3]});
}

Vec userDir(const PathWalker* w, Vec d) {
    return {d.x * w->ism[0] + d.y * w->ism[2], d.x * w->ism[1] + d.y * w->ism[3]};
}

// Interior angle between two device directions, in degrees (180 straight on).
float interiorAngle(const PathWalker* w, Vec p, Vec q) {
    const Vec a = userDir(w, p), b = userDir(w, q);
    return mathAtan2Deg(a.x * b.y - a.y * b.x, -(a.x * b.x + a.y * b.y), 0);
}

// --- Output: edges (side B backwards) or the two outline paths ---------------------------------

int appendLine(VmContext* ctx, PathObj* p, Vec a, Vec b) {
    PathSlot* s = pathAppendSegment(ctx, p, SEG_LINE);
    if (!s) return 0;
    seg(s->p, a.x, a.y, b.x, b.y);
    return 1;
}

int appendCurve(VmContext* ctx, PathObj* p, Vec a, Vec c1, Vec c2, Vec b) {
    PathSlot* s = pathAppendSegment(ctx, p, SEG_CURVE);
    if (!s) return 0;
    seg(s[0].p, a.x, a.y, c1.x, c1.y);
    seg(s[1].p, c2.x, c2.y, b.x, b.y);
    return 1;
}

int edgeLine(PathWalker* w, Vec a, Vec b) {
    const float pa[2] = {a.x, a.y}, pb[2] = {b.x, b.y};
    return scanEmitLine(w, pa, pb);
}

int edgeCurve(PathWalker* w, Vec a, Vec c1, Vec c2, Vec b) {
    const float c[8] = {a.x, a.y, c1.x, c1.y, c2.x, c2.y, b.x, b.y};
    const float* box = w->curveBox;
    // A curve of an ordinary pen that starts in the box is flattened as it is.
    const bool starts = c[0] >= box[0] && c[0] <= box[2] && c[1] >= box[1] && c[1] <= box[3];
    if (w->hasCurveBox && !(starts && !sk(w)->hugePen)) {
        // The curve lies within the hull of its points: wholly beyond the box,
        // it and its chord close a loop around no pixel of the box.
        bool side[4] = {true, true, true, true};  // left, above, right, below
        for (int i = 0; i < 8; i += 2) {
            side[0] = side[0] && c[i] < box[0];
            side[1] = side[1] && c[i + 1] < box[1];
            side[2] = side[2] && c[i] > box[2];
            side[3] = side[3] && c[i + 1] > box[3];
        }
        if (side[1] || side[3]) return 1;
        if (side[0] || side[2]) return edgeLine(w, a, b);
        // A curve of a huge pen is flattened only where it crosses the rows.
        const float top = std::min(std::min(c[1], c[3]), std::min(c[5], c[7]));
        const float bottom = std::max(std::max(c[1], c[3]), std::max(c[5], c[7]));
        if (bottom - top > kHugeCurve) return scanCurveRows(w, c, box[1], box[3]);
    }
    return pathFlattenCurve(w, c, 1);
}

// A line of side 0 (A) or 1 (B), running forward along the stroke.
int sideLine(PathWalker* w, int side, Vec a, Vec b) {
    if (w->edgeMode) return side ? edgeLine(w, b, a) : edgeLine(w, a, b);
    return appendLine(w->ctx, side ? w->second : w->outline, a, b);
}

int sideCurve(PathWalker* w, int side, Vec a, Vec c1, Vec c2, Vec b) {
    if (w->edgeMode) return side ? edgeCurve(w, b, c2, c1, a) : edgeCurve(w, a, c1, c2, b);
    return appendCurve(w->ctx, side ? w->second : w->outline, a, c1, c2, b);
}

// Cap geometry goes straight onto the outline (or to the edges as given).
int capLine(PathWalker* w, Vec a, Vec b) {
    if (w->edgeMode) return edgeLine(w, a, b);
    return appendLine(w->ctx, w->outline, a, b);
}

int capCurve(PathWalker* w, Vec a, Vec c1, Vec c2, Vec b) {
    if (w->edgeMode) return edgeCurve(w, a, c1, c2, b);
    return appendCurve(w->ctx, w->outline, a, c1, c2, b);
}

// The two sides of a piece, with the sub-pixel phase of thin strokes evened out.
int strokeEmitSides(PathWalker* w, float* sa, float* sb) {
    if (w->edgeMode) {
        const float ax = sa[2] - sa[0], ay = sa[3] - sa[1];
        const bool near = std::fabs(sa[0] - sb[0]) < 4 || std::fabs(sa[1] - sb[1]) < 4;
        if (near && ax != 0 && ay != 0) {
            const int64_t h = 2048;
            // Only the fractions matter: they are taken modulo 4096 without
            // overflow, also of coordinates saturated far beyond the limit.
            auto frac = [](int64_t v, int64_t d) { return int64_t((uint64_t(v) + uint64_t(d)) & 4095); };
            auto phase = [&](int64_t l, int64_t r) {
                int64_t f;
                if (l < r)
                    f = (frac(l, -h) - frac(r, h)) / 2;
                else
                    f = (frac(l, h) - frac(r, -h)) / 2;
                if (f > 1024) f -= 2048;
                if (f < -1024) f += 2048;
                return f;
            };
            if (2 * std::fabs(ax) < std::fabs(ay)) {
                const float midY = (sb[1] + sb[3]) / 2;
                const float xl = sa[0] + (midY - sa[1]) * ax / ay;
                const float xr = (sb[0] + sb[2]) / 2;
                const int64_t F = phase(fx(xl), fx(xr));
                const float d = float(F) / 4096.0f;
                sa[0] -= d;
                sa[2] -= d;
                sb[0] += d;
                sb[2] += d;
                if (w->singleLine) {
                    w->edgeShift[0] = F;
                    w->edgeShift[1] = 0;
                }
            } else if (2 * std::fabs(ay) < std::fabs(ax)) {
                const float midX = (sb[0] + sb[2]) / 2;
                const float yl = sa[1] + (midX - sa[0]) * ay / ax;
                const float yr = (sb[1] + sb[3]) / 2;
                const int64_t F = phase(fx(yl), fx(yr));
                const float d = float(F) / 4096.0f;
                if (w->singleLine) {
                    w->edgeShift[0] = 0;
                    w->edgeShift[1] = F;
                } else if (F != 0) {
                    // Short vertical edges keep the outline closed across the move.
                    if (!edgeLine(w, {sa[0], sa[1]}, {sa[0], sa[1] - d}) || !edgeLine(w, {sa[2], sa[3] - d}, {sa[2], sa[3]}) ||
                        !edgeLine(w, {sb[2], sb[3]}, {sb[2], sb[3] + d}) || !edgeLine(w, {sb[0], sb[1] + d}, {sb[0], sb[1]}))
                        return 0;
                }
                sa[1] -= d;
                sa[3] -= d;
                sb[1] += d;
                sb[3] += d;
            }
        }
        return edgeLine(w, startOf(sa), endOf(sa)) && edgeLine(w, endOf(sb), startOf(sb));
    }
    return appendLine(w->ctx, w->outline, startOf(sa), endOf(sa)) && appendLine(w->ctx, w->second, startOf(sb), endOf(sb));
}

// --- Caps and dots ---------------------------------------------------------------------------

int strokeRoundDot(PathWalker* w, Vec c) {
    const float* m = w->sm;
    Vec rx = shrink(w, {w->hw * m[0], w->hw * m[1]});
    Vec ry = shrink(w, {w->hw * m[2], w->hw * m[3]});
    const float k = float(kKappa);
    const Vec pts[5] = {c + rx, c + ry, c - rx, c - ry, c + rx};
    const Vec tang[5] = {ry, rx * -1, ry * -1, rx, ry};
    if (!w->edgeMode && w->outline->count > 0 && w->outline->kinds[w->outline->count - 1] != SEG_END) {
        PathSlot* e = pathAppendSegment(w->ctx, w->outline, SEG_END);
        if (!e) return 0;
        seg(e->p, pts[0].x, pts[0].y, pts[0].x, pts[0].y);
    }
    for (int i = 0; i < 4; ++i) {
        const Vec a = pts[i], b = pts[i + 1];
        if (!capCurve(w, a, a + tang[i] * k, b - tang[i + 1] * k, b)) return 0;
    }
    if (!w->edgeMode) {
        PathSlot* z = pathAppendSegment(w->ctx, w->outline, SEG_CLOSE);
        if (!z) return 0;
        seg(z->p, pts[0].x, pts[0].y, pts[0].x, pts[0].y);
    }
    return 1;
}

// The cap at the start (end = false) or end of a segment.
int strokeCap(PathWalker* w, const float* s, bool end) {
    const Vec C = end ? endOf(s) : startOf(s), O = end ? startOf(s) : endOf(s);
    const int cap = gsCap(w->gs);
    if (same(C, O)) {
        if (cap == 1) return strokeRoundDot(w, O);
        return 1;
    }
    Vec p, f;
    strokeOffsetVectors(w, C - O, &p, &f);
    // With the phase equalisation of a single line the cap meets the moved sides.
    Vec a = C - p, b = C + p;
    if (w->edgeMode && w->singleLine && (w->edgeShift[0] || w->edgeShift[1])) {
        const Vec sh = {float(w->edgeShift[0]) / 4096.0f, float(w->edgeShift[1]) / 4096.0f};
        if (end) {
            a = a - sh;
            b = b + sh;
        } else {
            a = a + sh;
            b = b - sh;
        }
    }
    const float k = float(kKappa);
    switch (cap) {
    case 1:
        return capCurve(w, a, a + f * k, C + f - p * k, C + f) && capCurve(w, C + f, C + f + p * k, b + f * k, b);
    case 2: return capLine(w, a, a + f) && capLine(w, a + f, b + f) && capLine(w, b + f, b);
    default: return capLine(w, a, b);
    }
}

// --- Joins -----------------------------------------------------------------------------------

bool between(Vec a, Vec b, Vec x) {
    const float dx = b.x - a.x, dy = b.y - a.y;
    if (std::fabs(dx) >= std::fabs(dy)) return x.x >= std::min(a.x, b.x) - 0.05f && x.x <= std::max(a.x, b.x) + 0.05f;
    return x.y >= std::min(a.y, b.y) - 0.05f && x.y <= std::max(a.y, b.y) + 0.05f;
}

bool miterFails(float t, float limit) {
    const float s = std::fabs(mathSinDeg(t / 2));
    return s == 0 || 1.0f / s > limit;
}

// Hands on the previous piece's sides, or keeps them as the start offsets
// when it was the subpath's first.
int handOnPrevious(PathWalker* w) {
    if (w->firstPiece) {
        std::memcpy(w->startA, w->sideA, sizeof w->startA);
        std::memcpy(w->startB, w->sideB, sizeof w->startB);
        w->startValid = 1;
        return 1;
    }
    return strokeEmitSides(w, w->sideA, w->sideB);
}

// Joins the previous piece (ending at V) with the piece V -> B; sets the start
// points of the new piece's sides. 0 on failure.
int strokeJoin(PathWalker* w, const float* piece, const float* unsnapped) {
    const Vec V = startOf(piece), B = endOf(piece);
    const Vec P0 = startOf(w->prevPiece);
    Vec pP, dP, pN, dN;
    strokeOffsetVectors(w, V - P0, &pP, &dP);
    strokeOffsetVectors(w, B - V, &pN, &dN);
    const Vec u = userDir(w, V - P0), q = userDir(w, B - V);
    const float a = mathAtan2Deg(u.x * q.y - u.y * q.x, -(u.x * q.x + u.y * q.y), 0);
    float* newA = w->sideA;
    float* newB = w->sideB;
    float prevA[8], prevB[8];
    std::memcpy(prevA, w->sideA, sizeof prevA);
    std::memcpy(prevB, w->sideB, sizeof prevB);
    auto setStarts = [&](Vec sa, Vec sb) {
        seg(newA, sa.x, sa.y, 0, 0);
        seg(newB, sb.x, sb.y, 0, 0);
    };
    if (std::fabs(a) > 179.999f) {
        std::memcpy(w->sideA, prevA, sizeof prevA);
        std::memcpy(w->sideB, prevB, sizeof prevB);
        if (!handOnPrevious(w)) return 0;
        setStarts(V - pN, V + pN);
        return 1;
    }
    float t = std::fabs(a);
    if (t < 0.001f) t = 0;
    const int outer = a > 0 ? 0 : 1;  // side A is the negative perpendicular
    const float sgn = outer == 0 ? -1.0f : 1.0f;
    int style = w->roundJoins ? 1 : gsJoin(w->gs);
    w->roundJoins = 1;
    const float limit = w->gs->sp.miterLimit;
    if (style == 0) {
        bool bevel = limit == 1 || t == 0 || miterFails(t, limit);
        if (w->turn == 0) bevel = true;
        if (!sk(w)->closingVertex && w->turn != 180 && miterFails(std::fabs(w->turn), limit)) bevel = true;
        if (w->strokeAdjust && unsnapped) {
            const Vec uu = userDir(w, startOf(unsnapped) - startOf(w->prevU));
            const Vec qq = userDir(w, endOf(unsnapped) - startOf(unsnapped));
            float ua = std::fabs(mathAtan2Deg(uu.x * qq.y - uu.y * qq.x, -(uu.x * qq.x + uu.y * qq.y), 0));
            if (ua > 179.999f) ua = 180;
            if (ua < 0.001f || miterFails(ua, limit)) bevel = true;
        }
        if (bevel) style = 2;
    }
    if (t > 179 && t <= 179.999f) style = 2;
    const Vec prevOuterEnd = V + pP * sgn, newOuterStart = V + pN * sgn;
    const Vec prevInnerEnd = V - pP * sgn, newInnerStart = V - pN * sgn;
    if (style == 1 && std::hypot(prevOuterEnd.x - newOuterStart.x, prevOuterEnd.y - newOuterStart.y) < 0.8f) style = 2;
    float* prevOuter = outer == 0 ? prevA : prevB;
    float* prevInner = outer == 0 ? prevB : prevA;
    const int innerSide = 1 - outer;
    // Inner corner.
    bool innerThroughVertex = true;
    Vec innerStart = newInnerStart;
    const float cot = t == 0 ? 0 : mathCotDeg(t / 2);
    if (t != 0) {
        const Vec X = prevInnerEnd - dP * cot;
        const Vec newInnerEnd = B - pN * sgn;
        if (std::isfinite(X.x) && std::isfinite(X.y) && between(startOf(prevInner), prevInnerEnd, X) &&
            between(newInnerStart, newInnerEnd, X)) {
            prevInner[2] = X.x;
            prevInner[3] = X.y;
            innerStart = X;
            innerThroughVertex = false;
        }
    }
    // Outer side.
    Vec outerStart = newOuterStart;
    if (style == 0) {
        const Vec tip = prevOuterEnd + dP * cot;
        prevOuter[2] = tip.x;
        prevOuter[3] = tip.y;
        outerStart = tip;
    }
    // The previous piece's sides are final: handed on before the join geometry
    // in strokepath mode, after it in edge mode.
    std::memcpy(w->sideA, prevA, sizeof prevA);
    std::memcpy(w->sideB, prevB, sizeof prevB);
    if (!w->edgeMode && !handOnPrevious(w)) return 0;
    int ok = 1;
    if (innerThroughVertex) ok = sideLine(w, innerSide, prevInnerEnd, V) && sideLine(w, innerSide, V, newInnerStart);
    if (ok && style == 2) ok = sideLine(w, outer, prevOuterEnd, newOuterStart);
    if (ok && style == 1) {
        Vec mid, tan;
        if (t == 0) {
            mid = V + dP;
            tan = pP * -sgn;
        } else {
            Vec pm, dm;
            strokeOffsetVectors(w, dP + dN, &pm, &dm);
            mid = V + pm * sgn;
            tan = dm;
        }
        const float phi = 90 - t / 2;
        const float k = (8.0f / 3.0f) * (mathCosDeg(phi / 2) - (1 + mathCosDeg(phi)) / 2) / mathSinDeg(phi);
        if (!same(prevOuterEnd, mid)) ok = sideCurve(w, outer, prevOuterEnd, prevOuterEnd + dP * k, mid - tan * k, mid);
        if (ok && !same(mid, newOuterStart))
            ok = sideCurve(w, outer, mid, mid + tan * k, newOuterStart - dN * k, newOuterStart);
    }
    if (ok && w->edgeMode) ok = handOnPrevious(w);
    if (!ok) return 0;
    if (outer == 0)
        setStarts(outerStart, innerStart);
    else
        setStarts(innerStart, outerStart);
    return 1;
}

// --- Pieces --------------------------------------------------------------------------------

void strokeTurnAngle(PathWalker* w, const float* s) {
    w->turn = 180;
    w->roundJoins = 0;
    const Vec d = endOf(s) - startOf(s);
    const Vec p = endOf(w->lastSeg) - startOf(w->lastSeg);
    if ((d.x != 0 || d.y != 0) && !w->fresh && (p.x != 0 || p.y != 0)) w->turn = interiorAngle(w, p, d);
}

float cosBetween(Vec a, Vec b) {
    const float la = std::hypot(a.x, a.y), lb = std::hypot(b.x, b.y);
    if (la == 0 || lb == 0) return 1;
    return (a.x * b.x + a.y * b.y) / (la * lb);
}

int strokeLineCore(PathWalker* w, const float* piece, const float* unsnapped) {
    w->nothingPending = 0;
    const Vec A = startOf(piece), B = endOf(piece);
    if (w->fresh) {
        w->prevStart[0] = A.x;
        w->prevStart[1] = A.y;
    }
    if (same(A, B)) return 1;
    Vec p;
    strokeOffsetVectors(w, B - A, &p, nullptr);
    if (w->fresh) {
        w->firstPiece = 1;
        Vec ps = p;
        if (!w->subpathClosed && !same(endOf(w->firstSeg), B)) {
            const Vec chord = endOf(w->firstSeg) - startOf(w->firstSeg);
            if (cosBetween(chord, B - A) < 0.75f)
                std::memcpy(w->firstSeg, piece, sizeof w->firstSeg);
            else
                strokeOffsetVectors(w, chord, &ps, nullptr);
        }
        if (!w->edgeMode && w->outline->count > 0 && w->outline->kinds[w->outline->count - 1] != SEG_END) {
            PathSlot* e = pathAppendSegment(w->ctx, w->outline, SEG_END);
            if (!e) return 0;
            const Vec sa = A - ps;
            seg(e->p, sa.x, sa.y, sa.x, sa.y);
        }
        const Vec sa = A - ps, sb = A + ps;
        seg(w->sideA, sa.x, sa.y, 0, 0);
        seg(w->sideB, sb.x, sb.y, 0, 0);
    } else {
        if (!strokeJoin(w, piece, unsnapped)) return 0;
        w->firstPiece = 0;
    }
    const Vec ea = B - p, eb = B + p;
    w->sideA[2] = ea.x;
    w->sideA[3] = ea.y;
    w->sideB[2] = eb.x;
    w->sideB[3] = eb.y;
    std::memcpy(w->prevPiece, piece, sizeof w->prevPiece);
    std::memcpy(w->prevU, unsnapped ? unsnapped : piece, sizeof w->prevU);
    if (w->fresh) {
        w->fresh = 0;
        std::memcpy(w->firstPieceSeg, piece, sizeof w->firstPieceSeg);
        std::memcpy(w->firstU, unsnapped ? unsnapped : piece, sizeof w->firstU);
    }
    return 1;
}


// Copies a segment (nudged when the walker asks) and measures its turn from the last.
void takeSegment(PathWalker* w, const float* s0, float* s) {
    std::memcpy(s, s0, 8 * sizeof(float));
    if (w->nudge) {
        s[1] += 0.1f;
        s[3] += 0.1f;
    }
    strokeTurnAngle(w, s);
}

int strokeLine(PathWalker* w, const float* s0, const float* u) {
    float s[8];
    takeSegment(w, s0, s);
    std::memcpy(w->lastSeg, s, sizeof s);
    if (w->fresh) std::memcpy(w->firstSeg, s, sizeof s);
    return strokeLineCore(w, s, u);
}

int strokeCurve(PathWalker* w, const float* a, const float* b) {
    float c[8] = {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]};
    if (w->nudge)
        for (int i = 1; i < 8; i += 2) c[i] += 0.1f;
    const Vec P0 = {c[0], c[1]}, P1 = {c[2], c[3]}, P2 = {c[4], c[5]}, P3 = {c[6], c[7]};
    float chord[8];
    Vec st = P1;
    if (same(P1, P0)) st = same(P2, P0) ? P3 : P2;
    seg(chord, P0.x, P0.y, st.x, st.y);
    strokeTurnAngle(w, chord);
    if (w->fresh) std::memcpy(w->firstSeg, chord, sizeof chord);
    Vec en = P2;
    if (same(P2, P3)) en = same(P1, P3) ? P0 : P1;
    seg(w->lastSeg, en.x, en.y, P3.x, P3.y);
    if (w->hasStrokeRows) {
        bool above = true, below = true;
        for (int i = 1; i < 8; i += 2) {
            above = above && c[i] < w->strokeRows[0];
            below = below && c[i] > w->strokeRows[1];
        }
        if (above || below) {
            // The pen along the polygon stays within the curve's hull widened
            // by the reach, beyond the rows; its ends leave as the curve does.
            int pieces = 0;
            for (int i = 0; i < 6; i += 2) {
                if (c[i] == c[i + 2] && c[i + 1] == c[i + 3]) continue;
                float piece[8] = {c[i], c[i + 1], c[i + 2], c[i + 3], 0, 0, 0, 0};
                if (!w->piece(w, piece, piece)) return 0;
                ++pieces;
            }
            if (pieces > 0) return 1;
        }
    }
    return curveFlattenBanded(w, c);
}

// For a subpath that ends in a curve: the end cap follows the last piece or the tangent.
void endCapDirection(PathWalker* w) {
    if (same(startOf(w->lastSeg), startOf(w->prevPiece))) return;
    const Vec chord = endOf(w->lastSeg) - startOf(w->lastSeg);
    const Vec pc = endOf(w->prevPiece) - startOf(w->prevPiece);
    if (cosBetween(chord, pc) < 0.75f) {
        std::memcpy(w->lastSeg, w->prevPiece, sizeof w->lastSeg);
        return;
    }
    Vec p;
    strokeOffsetVectors(w, chord, &p, nullptr);
    const Vec B = endOf(w->prevPiece);
    w->sideA[2] = (B - p).x;
    w->sideA[3] = (B - p).y;
    w->sideB[2] = (B + p).x;
    w->sideB[3] = (B + p).y;
}

// Appends the second side reversed, the start cap and the closing line (strokepath).
int closeOutline(PathWalker* w, bool morePieces) {
    VmContext* ctx = w->ctx;
    PathObj* o = w->outline;
    PathObj* s = w->second;
    for (int i = s->count - 1; i >= 0; --i) {
        const uint8_t k = s->kinds[i];
        if (k == SEG_CURVE) {
            const float* q = s->slots[i].p;      // P2 P3
            const float* r = s->slots[i - 1].p;  // P0 P1
            if (!appendCurve(ctx, o, {q[2], q[3]}, {q[0], q[1]}, {r[2], r[3]}, {r[0], r[1]})) return 0;
            --i;
        } else if (k == SEG_LINE) {
            const float* q = s->slots[i].p;
            if (!appendLine(ctx, o, {q[2], q[3]}, {q[0], q[1]})) return 0;
        }
    }
    s->count = 0;
    if (morePieces && w->startValid)
        if (!appendLine(ctx, o, endOf(w->startB), startOf(w->startB))) return 0;
    if (!strokeCap(w, w->firstSeg, false)) return 0;
    if (w->startValid) {
        PathSlot* z = pathAppendSegment(ctx, o, SEG_CLOSE);
        if (!z) return 0;
        seg(z->p, w->startA[0], w->startA[1], w->startA[2], w->startA[3]);
        return 1;
    }
    if (o->count > 0 && o->kinds[o->count - 1] == SEG_LINE) {
        o->kinds[o->count - 1] = SEG_CLOSE;
        return 1;
    }
    // Close onto the contour's first point.
    int first = o->count - 1;
    while (first > 0 && o->kinds[first - 1] != SEG_END && o->kinds[first - 1] != SEG_CLOSE) --first;
    if (first < 0 || first >= o->count) return 1;
    const float* last = &o->slots[o->count - 1].p[2];
    const float fx0 = o->slots[first].p[0], fy0 = o->slots[first].p[1];
    const float lx = last[0], ly = last[1];
    PathSlot* z = pathAppendSegment(ctx, o, SEG_CLOSE);
    if (!z) return 0;
    seg(z->p, lx, ly, fx0, fy0);
    return 1;
}

int finishSubpath(PathWalker* w) {
    if (!w->nothingPending) {
        if (w->fresh) {
            if (gsCap(w->gs) == 1 && !strokeRoundDot(w, {w->prevStart[0], w->prevStart[1]})) return 0;
        } else {
            const bool more = !w->firstPiece;
            if (w->edgeMode && more && w->startValid && !strokeEmitSides(w, w->startA, w->startB)) return 0;
            endCapDirection(w);
            if (!strokeEmitSides(w, w->sideA, w->sideB)) return 0;
            if (!strokeCap(w, w->lastSeg, true)) return 0;
            if (w->edgeMode) {
                if (!strokeCap(w, w->firstSeg, false)) return 0;
            } else if (!closeOutline(w, more)) {
                return 0;
            }
        }
    }
    w->nothingPending = 1;
    w->fresh = 1;
    w->startValid = 0;
    w->firstPiece = 0;
    w->edgeShift[0] = w->edgeShift[1] = 0;
    return 1;
}

int beginSolid(PathWalker* w, int) { return finishSubpath(w); }

int strokeCloseSubpath(PathWalker* w, const float* s0, const float* u) {
    float s[8];
    takeSegment(w, s0, s);
    const bool degenerate = same(startOf(s), endOf(s));
    if (w->fresh && degenerate) {
        if (gsCap(w->gs) == 1 && !strokeRoundDot(w, endOf(s))) return 0;
        w->nothingPending = 1;
        return 1;
    }
    if (!degenerate) {
        std::memcpy(w->lastSeg, s, sizeof s);
        if (w->fresh) std::memcpy(w->firstSeg, s, sizeof s);
        if (!strokeLineCore(w, s, u)) return 0;
    }
    w->nothingPending = 1;
    if (w->fresh) return 1;
    const Vec fp = endOf(w->firstPieceSeg) - startOf(w->firstPieceSeg);
    if (fp.x == 0 && fp.y == 0) return 1;
    // The closing join at the subpath's start.
    w->roundJoins = 0;
    sk(w)->closingVertex = true;
    const bool wasFirst = w->firstPiece;
    w->firstPiece = 0;
    if (wasFirst) {
        // A single piece closing onto itself: its sides are the start offsets too.
        std::memcpy(w->startA, w->sideA, sizeof w->startA);
        std::memcpy(w->startB, w->sideB, sizeof w->startB);
        w->startValid = 1;
    }
    const int ok = strokeJoin(w, w->firstPieceSeg, w->firstU);
    sk(w)->closingVertex = false;
    if (!ok) return 0;
    // The join set the new starts of the first piece's sides.
    w->startA[0] = w->sideA[0];
    w->startA[1] = w->sideA[1];
    w->startB[0] = w->sideB[0];
    w->startB[1] = w->sideB[1];
    if (w->edgeMode) {
        if (w->startValid && !strokeEmitSides(w, w->startA, w->startB)) return 0;
    } else {
        VmContext* ctx = w->ctx;
        if (w->startValid) {
            PathSlot* z = pathAppendSegment(ctx, w->outline, SEG_CLOSE);
            if (!z) return 0;
            seg(z->p, w->startA[0], w->startA[1], w->startA[2], w->startA[3]);
        }
        // The second contour: side B reversed, closed along the first piece's side B.
        PathObj* sp = w->second;
        if (sp->count > 0) {
            PathSlot* e = pathAppendSegment(ctx, w->outline, SEG_END);
            if (!e) return 0;
            const float* q = &sp->slots[sp->count - 1].p[2];
            seg(e->p, q[0], q[1], q[0], q[1]);
        }
        for (int i = sp->count - 1; i >= 0; --i) {
            const uint8_t k = sp->kinds[i];
            if (k == SEG_CURVE) {
                const float* q = sp->slots[i].p;
                const float* r = sp->slots[i - 1].p;
                if (!appendCurve(ctx, w->outline, {q[2], q[3]}, {q[0], q[1]}, {r[2], r[3]}, {r[0], r[1]})) return 0;
                --i;
            } else if (k == SEG_LINE) {
                const float* q = sp->slots[i].p;
                if (!appendLine(ctx, w->outline, {q[2], q[3]}, {q[0], q[1]})) return 0;
            }
        }
        sp->count = 0;
        if (w->startValid) {
            PathSlot* z = pathAppendSegment(ctx, w->outline, SEG_CLOSE);
            if (!z) return 0;
            seg(z->p, w->startB[2], w->startB[3], w->startB[0], w->startB[1]);
        }
    }
    w->fresh = 1;
    w->startValid = 0;
    return 1;
}

// --- Dashes ---------------------------------------------------------------------------------

void dashRestart(PathWalker* w) {
    const DashBlock* d = w->dash;
    w->dashIndex = 0;
    w->dashOn = 1;
    w->dashConsumed = d->offset;
    int guard = 0;
    while (d->lengths[w->dashIndex] < w->dashConsumed && guard++ < 1 << 20) {
        w->dashConsumed -= d->lengths[w->dashIndex];
        w->dashIndex = (w->dashIndex + 1) % d->count;
        w->dashOn ^= 1;
    }
    if (d->lengths[w->dashIndex] < w->dashConsumed) {
        // An offset of very many cycles (beyond float steps): start again from
        // the offset within one cycle.
        double cycle = 0;
        for (int i = 0; i < d->count; ++i) cycle += d->lengths[i];
        if (d->count & 1) cycle *= 2;
        w->dashIndex = 0;
        w->dashOn = 1;
        w->dashConsumed = float(std::fmod(double(d->offset), cycle));
        while (d->lengths[w->dashIndex] < w->dashConsumed) {
            w->dashConsumed -= d->lengths[w->dashIndex];
            w->dashIndex = (w->dashIndex + 1) % d->count;
            w->dashOn ^= 1;
        }
    }
    w->dashFirstPending = 1;
    w->hasFirstDash = 0;
}

int strokeDashBeginSubpath(PathWalker* w, int) {
    if (w->dashOn && !w->dashEnd(w)) return 0;
    dashRestart(w);
    return 1;
}

// Counts a piece of the pattern (on or off); past the bound the stroke fails with limitcheck.
bool countDashPiece(PathWalker* w) {
    if (GfxGlobals* g = gfxGlobals(w->ctx)) g->dashPieces++;
    if (++sk(w)->dashPieces <= kMaxDashPieces) return true;
    w->error = E_limitcheck;
    return false;
}

int dashOutput(PathWalker* w, float* piece) {
    if (!countDashPiece(w)) return 0;
    if (piece[0] == piece[2] && piece[1] == piece[3] && gsCap(w->gs) != 1) {
        // A direction for butt and square caps: the start moves back 0.005 user units.
        const Vec d = endOf(w->lastSeg) - startOf(w->lastSeg);
        const Vec u = userDir(w, d);
        const float len = std::hypot(u.x, u.y);
        if (len > 0) {
            const float k = 0.005f / len;
            piece[0] -= d.x * k;
            piece[1] -= d.y * k;
        }
    }
    if (w->dashFirstPending) {
        std::memcpy(w->firstDash, piece, sizeof w->firstDash);
        w->hasFirstDash = 1;
        w->dashFirstPending = 0;
        if (!w->dashEnd(w)) return 0;
    }
    return w->dashPiece(w, piece, piece);
}

// The part [t0, t1] of the device segment a -> b inside the box (x0, y0, x1, y1); false when none is.
bool segmentInBox(const float* box, Vec a, Vec b, double* t0, double* t1) {
    double lo = 0, hi = 1;
    const double p[2] = {a.x, a.y}, d[2] = {double(b.x) - a.x, double(b.y) - a.y};
    for (int k = 0; k < 2; ++k) {
        if (d[k] == 0) {
            if (p[k] < box[k] || p[k] > box[k + 2]) return false;
            continue;
        }
        double ta = (box[k] - p[k]) / d[k], tb = (box[k + 2] - p[k]) / d[k];
        if (ta > tb) std::swap(ta, tb);
        lo = std::max(lo, ta);
        hi = std::min(hi, tb);
        if (!(lo <= hi)) return false;
    }
    *t0 = lo;
    *t1 = hi;
    return true;
}

// The length of the pattern before it repeats itself (user units).
double dashPeriod(const DashBlock* d) {
    double period = 0;
    for (int i = 0; i < d->count; ++i) period += d->lengths[i];
    return d->count & 1 ? 2 * period : period;
}

// Moves the pattern on by a length (user units) in one step: the position is
// taken within one period, in double precision.
void dashAdvance(PathWalker* w, double length) {
    const DashBlock* d = w->dash;
    double pos = double(w->dashConsumed) + length;
    auto next = [&] {
        pos -= d->lengths[w->dashIndex];
        w->dashIndex = (w->dashIndex + 1) % d->count;
        w->dashOn ^= 1;
    };
    if (pos >= d->lengths[w->dashIndex]) {
        next();
        const double period = dashPeriod(d);
        if (period > 0 && pos >= period) pos = std::fmod(pos, period);
        for (int guard = 0; guard <= 2 * d->count && pos >= d->lengths[w->dashIndex]; ++guard) next();
    }
    w->dashConsumed = float(std::max(0.0, pos));
}

// Moves the pattern on over a length where nothing can be seen: an open dash
// ends there.
int dashSkip(PathWalker* w, double length) {
    w->dashSkipped = 1;
    // The subpath's start is out of reach: no first dash waits for the close.
    w->dashFirstPending = 0;
    if (!w->dashEnd(w)) return 0;
    dashAdvance(w, length);
    return 1;
}

int dashVisible(PathWalker* w, Vec cur, Vec B, float L);

int strokeDashSegment(PathWalker* w, const float* s, const float*) {
    Vec cur = startOf(s);
    const Vec B = endOf(s);
    const Vec delta = B - cur;
    const Vec u = userDir(w, delta);
    const float L = std::hypot(u.x, u.y);
    float previous[8];
    std::memcpy(previous, w->lastSeg, sizeof previous);
    std::memcpy(w->lastSeg, s, sizeof w->lastSeg);
    if (L == 0 || !std::isfinite(L)) {
        if (w->dashOn && w->dashFirstPending) {
            float piece[8];
            seg(piece, cur.x, cur.y, cur.x, cur.y);
            if (!dashOutput(w, piece)) return 0;
            return w->dashEnd(w);
        }
        return 1;
    }
    double t0 = 0, t1 = 1;
    if (w->dashReach && !segmentInBox(w->reach, cur, B, &t0, &t1)) t0 = t1 = 1;
    if (t0 == 0 && t1 == 1) return dashVisible(w, cur, B, L);
    // Only the part within reach is dashed; the pattern moves on over the rest.
    auto at = [&](double t) {
        return Vec{float(cur.x + (double(B.x) - cur.x) * t), float(cur.y + (double(B.y) - cur.y) * t)};
    };
    const float Lv = float(double(L) * (t1 - t0));
    if (t0 > 0 || !(Lv > 0)) {
        // A dash open from the segment before ends at its own last piece.
        std::memcpy(w->lastSeg, previous, sizeof previous);
        if (!dashSkip(w, Lv > 0 ? double(L) * t0 : double(L))) return 0;
        std::memcpy(w->lastSeg, s, sizeof w->lastSeg);
        if (!(Lv > 0)) return 1;
    }
    if (!dashVisible(w, t0 > 0 ? at(t0) : cur, t1 < 1 ? at(t1) : B, Lv)) return 0;
    return t1 < 1 ? dashSkip(w, double(L) * (1 - t1)) : 1;
}

// The piece cur -> B as one dash, open at its end unless the pattern, moved
// on over its length L, ends there off.
int dashWhole(PathWalker* w, Vec cur, Vec B, float L) {
    float piece[8];
    seg(piece, cur.x, cur.y, B.x, B.y);
    if (w->dashFirstPending) {
        std::memcpy(w->firstDash, piece, sizeof w->firstDash);
        w->hasFirstDash = 1;
        w->dashFirstPending = 0;
        if (!w->dashEnd(w)) return 0;
    }
    if (!countDashPiece(w) || !w->dashPiece(w, piece, piece)) return 0;
    dashAdvance(w, L);
    return w->dashOn ? 1 : w->dashEnd(w);
}

// Whether the clip lies where the pen covers every gap of the pattern on the
// segment cur -> B (longer than any element): every point of the segment is
// within the longest element of a dash, so the dashes' caps cover all within
// the pen's radius less that of the segment; only beyond it (the notches and
// the ends) do the dashes differ from one piece. A percent of margin absorbs
// the rounding of the outline.
bool gapsCoverClip(PathWalker* w, Vec cur, Vec B) {
    const Stroke* st = sk(w);
    if (!st->hasClip) return false;
    const float* n = w->ism;
    auto user = [&](double dx, double dy, double* u) {
        u[0] = dx * n[0] + dy * n[2];
        u[1] = dx * n[1] + dy * n[3];
    };
    double s[2];
    user(double(B.x) - cur.x, double(B.y) - cur.y, s);
    const double ss = s[0] * s[0] + s[1] * s[1];
    const double limit = 0.99 * double(w->hw) - st->dashLongest;
    if (!(ss > 0) || !std::isfinite(ss) || !(limit > 0)) return false;
    for (int i = 0; i < 4; ++i) {
        // The corners of the clip widened by a pixel.
        const double px = (i & 1) ? st->clip[2] + 1 : st->clip[0] - 1;
        const double py = (i & 2) ? st->clip[3] + 1 : st->clip[1] - 1;
        double v[2];
        user(px - cur.x, py - cur.y, v);
        const double t = std::clamp((v[0] * s[0] + v[1] * s[1]) / ss, 0.0, 1.0);
        const double d = std::hypot(v[0] - t * s[0], v[1] - t * s[1]);
        if (!(d <= limit)) return false;
    }
    return true;
}

// Dashes the device segment cur -> B of user length L.
int dashVisible(PathWalker* w, Vec cur, Vec B, float L) {
    const DashBlock* d = w->dash;
    const Vec delta = B - cur;
    const Vec step = delta * (1.0f / L);
    // A pattern that repeats within a device pixel along the segment (a
    // matrix that squeezes this direction) puts a dash in every pixel the
    // segment crosses: it strokes as one piece.
    const double scale = std::hypot(double(step.x), double(step.y));
    if (sk(w)->dashPeriod * scale < 1) return dashWhole(w, cur, B, L);
    if (sk(w)->hugePen && gsCap(w->gs) != 0) {
        // Round and square caps of a pen far larger than any page reach over
        // the gaps on either side (round ones leave notches below 1/64
        // pixel): the pieces would only cover what one piece covers.
        Vec perp, dir;
        strokeOffsetVectors(w, delta, &perp, &dir);
        const double across = std::hypot(double(perp.x), double(perp.y)), along = std::hypot(double(dir.x), double(dir.y));
        const double gap = sk(w)->dashLongest * scale;
        if (across >= kHugePen && along >= kHugePen && 8 * gap * gap <= along) return dashWhole(w, cur, B, L);
        if (L > sk(w)->dashLongest && gapsCoverClip(w, cur, B)) return dashWhole(w, cur, B, L);
    }
    float r = L;
    // Elements too short to shorten what is left, one after the other for a
    // whole period, would never end the segment.
    int stalled = 0;
    for (;;) {
        const float e = d->lengths[w->dashIndex] - w->dashConsumed;
        if (!(r >= e)) break;
        if (!(r - e < r)) {
            if (++stalled > 2 * d->count) {
                w->error = E_limitcheck;
                return 0;
            }
        } else {
            stalled = 0;
        }
        const Vec Q = cur + step * e;
        if (w->dashOn) {
            float piece[8];
            seg(piece, cur.x, cur.y, Q.x, Q.y);
            if (!dashOutput(w, piece) || !w->dashEnd(w)) return 0;
        } else if (!countDashPiece(w)) {
            return 0;
        }
        w->dashOn ^= 1;
        w->dashIndex = (w->dashIndex + 1) % d->count;
        cur = Q;
        w->dashConsumed = 0;
        r -= e;
    }
    w->dashConsumed += r;
    if (w->dashOn && !same(cur, B)) {
        float piece[8];
        seg(piece, cur.x, cur.y, B.x, B.y);
        if (w->dashFirstPending) {
            std::memcpy(w->firstDash, piece, sizeof w->firstDash);
            w->hasFirstDash = 1;
            w->dashFirstPending = 0;
            if (!w->dashEnd(w)) return 0;
        }
        if (!countDashPiece(w)) return 0;
        return w->dashPiece(w, piece, piece);
    }
    return 1;
}

int strokeDashClose(PathWalker* w, const float* s, const float* u) {
    if (!strokeDashSegment(w, s, u)) return 0;
    if (w->dashOn && w->hasFirstDash) {
        float piece[8];
        std::memcpy(piece, w->firstDash, sizeof piece);
        piece[2] = piece[0] + (piece[2] - piece[0]) * 0.01f;
        piece[3] = piece[1] + (piece[3] - piece[1]) * 0.01f;
        return w->dashPiece(w, piece, piece);
    }
    return 1;
}

}  // namespace

// --- Walkers -------------------------------------------------------------------------------------

int pathWalkStroke(PathWalker* w, PathObj* p) {
    bool open = false;
    float S[2] = {0, 0}, Su[2] = {0, 0}, E[2] = {0, 0}, Eu[2] = {0, 0};
    const bool snap = w->strokeAdjust;
    auto sn = [&](float v) { return snap ? snapCoord(v) : v; };
    auto lookAhead = [&](int from) {
        for (int j = from; j < p->count; ++j) {
            if (p->kinds[j] == SEG_CLOSE) return true;
            if (p->kinds[j] == SEG_END || p->kinds[j] == SEG_GLYPH) return false;
        }
        return false;
    };
    auto begin = [&](int i, float ax, float ay, float aux, float auy) {
        S[0] = ax;
        S[1] = ay;
        Su[0] = aux;
        Su[1] = auy;
        if (!w->fillMode) w->subpathClosed = lookAhead(i + 1) ? 1 : 0;
        w->subpathByte = 0;
        const int ok = w->begin ? w->begin(w, i) : 1;
        w->walkMarker = 1000000;
        return ok;
    };
    for (int i = 0; i < p->count; ++i) {
        const uint8_t k = p->kinds[i];
        const float* s = p->slots[i].p;
        if (k == SEG_LINE || k == SEG_CURVE) {
            const float ax = sn(s[0]), ay = sn(s[1]);
            if (open && (ax != E[0] || ay != E[1])) {
                float a[8], b[8];
                seg(a, E[0], E[1], ax, ay);
                seg(b, Eu[0], Eu[1], s[0], s[1]);
                if (!w->line(w, a, b)) return 0;
            }
            if (!open) {
                if (!begin(i, ax, ay, s[0], s[1])) return 0;
                open = true;
            }
            if (k == SEG_LINE) {
                float a[8], b[8];
                seg(a, ax, ay, sn(s[2]), sn(s[3]));
                seg(b, s[0], s[1], s[2], s[3]);
                std::memcpy(a + 4, s + 4, 4 * sizeof(float));
                if (!w->line(w, a, b)) return 0;
                E[0] = a[2];
                E[1] = a[3];
                Eu[0] = s[2];
                Eu[1] = s[3];
            } else {
                const float* t = p->slots[i + 1].p;
                float a[8], b[8];
                const float p1x = std::fabs(s[2] - s[0]) < 0.1f ? sn(s[2]) : s[2];
                const float p1y = std::fabs(s[3] - s[1]) < 0.1f ? sn(s[3]) : s[3];
                const float p2x = std::fabs(t[0] - t[2]) < 0.1f ? sn(t[0]) : t[0];
                const float p2y = std::fabs(t[1] - t[3]) < 0.1f ? sn(t[1]) : t[1];
                seg(a, ax, ay, p1x, p1y);
                seg(b, p2x, p2y, sn(t[2]), sn(t[3]));
                if (!w->curve(w, a, b)) return 0;
                E[0] = b[2];
                E[1] = b[3];
                Eu[0] = t[2];
                Eu[1] = t[3];
                ++i;
            }
            continue;
        }
        if (k == SEG_END || k == SEG_GLYPH) {
            if (open && w->fillMode) {
                float a[8], b[8];
                seg(a, E[0], E[1], S[0], S[1]);
                seg(b, Eu[0], Eu[1], Su[0], Su[1]);
                if (!w->close(w, a, b)) return 0;
            }
            open = false;
            continue;
        }
        if (k == SEG_CLOSE) {
            if (!open) {
                const float ax = sn(s[0]), ay = sn(s[1]);
                E[0] = ax;
                E[1] = ay;
                Eu[0] = s[0];
                Eu[1] = s[1];
                if (!begin(i, ax, ay, s[0], s[1])) return 0;
                w->subpathClosed = 1;
            }
            float a[8], b[8];
            seg(a, E[0], E[1], S[0], S[1]);
            seg(b, Eu[0], Eu[1], Su[0], Su[1]);
            if (!w->close(w, a, b)) return 0;
            open = false;
        }
    }
    if (open && w->fillMode) {
        float a[8], b[8];
        seg(a, E[0], E[1], S[0], S[1]);
        seg(b, Eu[0], Eu[1], Su[0], Su[1]);
        if (!w->close(w, a, b)) return 0;
    }
    return 1;
}

int pathWalkFill(PathWalker* w, PathObj* p) {
    bool open = false;
    int64_t S[2] = {0, 0}, E[2] = {0, 0};
    float Ef[2] = {0, 0};
    auto edge = [&](int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
        const int64_t e[4] = {x0, y0, x1, y1};
        return w->edge(w, e);
    };
    auto closeOpen = [&]() {
        if (!open) return 1;
        open = false;
        if (E[0] == S[0] && E[1] == S[1]) return 1;
        return edge(E[0], E[1], S[0], S[1]);
    };
    for (int i = 0; i < p->count; ++i) {
        const uint8_t k = p->kinds[i];
        const float* s = p->slots[i].p;
        if (k == SEG_LINE || k == SEG_CURVE) {
            const int64_t ax = fx(s[0]), ay = fx(s[1]);
            if (!open) {
                if (w->begin && !w->begin(w, i)) return 0;
                S[0] = E[0] = ax;
                S[1] = E[1] = ay;
                Ef[0] = s[0];
                Ef[1] = s[1];
                open = true;
            } else if (ax != E[0] || ay != E[1]) {
                if (!edge(E[0], E[1], ax, ay)) return 0;
            }
            if (k == SEG_LINE) {
                const int64_t bx = fx(s[2]), by = fx(s[3]);
                if (!edge(ax, ay, bx, by)) return 0;
                E[0] = bx;
                E[1] = by;
                Ef[0] = s[2];
                Ef[1] = s[3];
            } else {
                const float* t = p->slots[i + 1].p;
                float a[8], b[8];
                seg(a, s[0], s[1], s[2], s[3]);
                seg(b, t[0], t[1], t[2], t[3]);
                if (!w->curve(w, a, b)) return 0;
                E[0] = fx(t[2]);
                E[1] = fx(t[3]);
                Ef[0] = t[2];
                Ef[1] = t[3];
                ++i;
            }
            continue;
        }
        if (k == SEG_END || k == SEG_GLYPH) {
            if (w->fillMode && !closeOpen()) return 0;
            open = false;
            continue;
        }
        if (k == SEG_CLOSE) {
            if (i == 0 && !open) continue;
            const int64_t ax = fx(s[0]), ay = fx(s[1]);
            if (!open) {
                if (w->begin && !w->begin(w, i)) return 0;
                S[0] = fx(s[2]);
                S[1] = fx(s[3]);
                E[0] = ax;
                E[1] = ay;
                open = true;
            } else if (ax != E[0] || ay != E[1]) {
                if (!edge(E[0], E[1], ax, ay)) return 0;
                E[0] = ax;
                E[1] = ay;
            }
            const int64_t bx = fx(s[2]), by = fx(s[3]);
            if ((ax != bx || ay != by) && !edge(ax, ay, bx, by)) return 0;
            E[0] = bx;
            E[1] = by;
            // A closing line that does not end at the subpath's start still closes it.
            if (!closeOpen()) return 0;
        }
    }
    if (w->fillMode && !closeOpen()) return 0;
    (void)Ef;
    return 1;
}

// --- Set-up ------------------------------------------------------------------------------------

// The correction of a singular matrix adds a thousandth of the projection
// onto its null direction along the direction it keeps (the null direction of
// the matrix minus its trace times the identity); when the two directions come
// out parallel the projection degenerates.
// A matrix taken as singular only because its determinant's reciprocal does
// not fit a float (a huge or tiny scale) has no null direction: the
// correction's own inverse decides there.
static bool nullDirectionsParallel(double a, double b, double c, double d, double t) {
    if (a * d - b * c != 0) return false;
    auto nullDirection = [](double a, double b, double c, double d, double* x, double* y) {
        // Row vectors: (x, y) with a x + c y = 0 and b x + d y = 0.
        if (std::fabs(a) + std::fabs(c) >= std::fabs(b) + std::fabs(d)) {
            *x = c;
            *y = -a;
        } else {
            *x = d;
            *y = -b;
        }
    };
    double x0, y0, x1, y1;
    nullDirection(a, b, c, d, &x0, &y0);
    nullDirection(a - t, b, c, d - t, &x1, &y1);
    const double scale = std::hypot(x0, y0) * std::hypot(x1, y1);
    return !(std::fabs(x0 * y1 - y0 * x1) > 1e-6 * scale);
}

void strokeSetupMatrix(PathWalker* w) {
    GsState* gs = w->gs;
    std::memcpy(w->sm, gs->sp.dm, sizeof w->sm);
    float* m = w->sm;
    if (gs->sp.invDet == 0 || !gsMatrixInvert(w->ism, m)) {
        const float a = m[0], b = m[1], c = m[2], d = m[3];
        const float t = a + d;
        bool fixedUp = false;
        if (t != 0 && !nullDirectionsParallel(a, b, c, d, t)) {
            float r[6] = {a + 0.001f * (1 - a / t), b - 0.001f * b / t, c - 0.001f * c / t, d + 0.001f * (1 - d / t), m[4],
                          m[5]};
            if (gsMatrixInvert(w->ism, r)) {
                std::memcpy(m, r, sizeof r);
                fixedUp = true;
            }
        }
        if (!fixedUp) {
            m[0] = 0.001f;
            m[1] = 0;
            m[2] = 0;
            m[3] = 0.001f;
            gsMatrixInvert(w->ism, m);
        }
    }
}

void strokeInstallHandlers(PathWalker* w) {
    GsState* gs = w->gs;
    w->begin = beginSolid;
    w->line = strokeLine;
    w->curve = strokeCurve;
    w->piece = strokeLineCore;
    w->close = strokeCloseSubpath;
    w->dashPiece = nullptr;
    w->dashEnd = nullptr;
    const DashBlock* d = gs->dash;
    if (!d) return;
    float longest = 0;
    for (int i = 0; i < d->count; ++i) longest = std::max(longest, d->lengths[i]);
    const float* m = gs->sp.dm;
    const float big = std::max(std::max(std::fabs(m[0]), std::fabs(m[1])), std::max(std::fabs(m[2]), std::fabs(m[3])));
    if (!(longest * big >= 1)) return;
    w->dash = d;
    w->begin = strokeDashBeginSubpath;
    w->line = strokeDashSegment;
    w->piece = strokeDashSegment;
    w->close = strokeDashClose;
    w->dashPiece = strokeLine;
    w->dashEnd = finishSubpath;
    w->singleLine = 0;
    if (d->count == 2 && d->lengths[1] * 0.1f > d->lengths[0]) w->strokeAdjust = 0;
    dashRestart(w);
    w->dashOn = 0;  // the first begin-subpath restarts the pattern
}

int strokeFinishSubpath(PathWalker* w) { return finishSubpath(w); }

namespace {

void initStroker(Stroke& st, VmContext* ctx, PathObj* p, bool edgeMode, bool adjust) {
    std::memset(&st, 0, sizeof st);
    PathWalker* w = &st.w;
    w->ctx = ctx;
    w->gs = gsCurrent(ctx);
    w->edgeMode = edgeMode;
    w->hw = w->gs->sp.halfWidth == 0 ? 0.0001f : w->gs->sp.halfWidth;
    w->strokeAdjust = adjust;
    w->singleLine = p->count == 1 && p->kinds[0] == SEG_LINE;
    w->flatness = w->gs->sp.flatness;
    w->fresh = 1;
    w->nothingPending = 1;
    w->turn = 180;
    strokeSetupMatrix(w);
    strokeInstallHandlers(w);
    const float* m = w->sm;
    st.hugePen = double(w->hw) * std::sqrt(double(m[0]) * m[0] + double(m[1]) * m[1] + double(m[2]) * m[2] +
                                           double(m[3]) * m[3]) >= kHugePen;
    if (const DashBlock* d = w->dash) {
        st.dashPeriod = dashPeriod(d);
        for (int i = 0; i < d->count; ++i) st.dashLongest = std::max(st.dashLongest, double(d->lengths[i]));
    }
}

}  // namespace

int strokeToEdges(VmContext* ctx, PathObj* p, void* scan, WalkEdgeProc edge, int glyph, int adjust,
                  const StrokeEdgeLimits& limits, bool* skipped) {
    Stroke st;
    initStroker(st, ctx, p, true, adjust != 0);
    PathWalker* w = &st.w;
    w->scan = scan;
    w->edge = edge;
    w->nudge = glyph ? 1 : 0;
    if (limits.reach) {
        std::memcpy(w->reach, limits.reach, sizeof w->reach);
        w->dashReach = 1;
    }
    if (limits.curves) {
        std::memcpy(w->curveBox, limits.curves, sizeof w->curveBox);
        w->hasCurveBox = 1;
    }
    if (limits.clip) {
        st.hasClip = true;
        for (int i = 0; i < 4; ++i) st.clip[i] = limits.clip[i];
    }
    const bool ok = pathWalkStroke(w, p) && w->begin(w, p->count);
    if (skipped) *skipped = w->dashSkipped != 0;
    if (ok) return 0;
    return w->error ? w->error : E_VMerror;
}

PathObj* strokePathOutline(VmContext* ctx, PathObj* p, int* error, const float* rows) {
    if (error) *error = E_VMerror;
    if (!pathAllFinite(p)) return nullptr;
    Stroke st;
    GsState* gs = gsCurrent(ctx);
    initStroker(st, ctx, p, false, (gs->sp.paintFlags & PF_STROKEADJUST) != 0);
    PathWalker* w = &st.w;
    if (w->dash && w->dash->count == 2 && w->dash->lengths[1] * 0.1f > w->dash->lengths[0]) w->strokeAdjust = 0;
    if (rows && !w->dash && rows[0] <= rows[1]) {
        w->hasStrokeRows = 1;
        w->strokeRows[0] = rows[0];
        w->strokeRows[1] = rows[1];
    }
    w->outline = pathNew(ctx, 20);
    w->second = pathNew(ctx, 20);
    if (!w->outline || !w->second) {
        pathRelease(ctx, w->outline);
        pathRelease(ctx, w->second);
        return nullptr;
    }
    int ok = pathWalkStroke(w, p);
    if (ok) ok = w->begin(w, p->count);
    pathRelease(ctx, w->second);
    if (!ok) {
        if (error && w->error) *error = w->error;
        pathRelease(ctx, w->outline);
        return nullptr;
    }
    PathObj* o = w->outline;
    pathComputeBBox(ctx, o);
    return o;
}

VmValue strokeThinLineRect(VmContext* ctx, PathObj* p) {
    GsState* gs = gsCurrent(ctx);
    if (gsCap(gs) == 1 || gs->dash || p->count != 1 || p->kinds[0] != SEG_LINE) return 0;
    const float* s = p->slots[0].p;
    const bool vertical = s[0] == s[2] && s[1] != s[3];
    const bool horizontal = s[1] == s[3] && s[0] != s[2];
    if (!vertical && !horizontal) return 0;
    const float* m = gs->sp.dm;
    const bool uniform = (m[1] == 0 && m[2] == 0 && std::fabs(m[0]) == std::fabs(m[3])) ||
                         (m[0] == 0 && m[3] == 0 && std::fabs(m[1]) == std::fabs(m[2]));
    if (!uniform) return 0;
    const bool adjust = gs->sp.paintFlags & PF_STROKEADJUST;
    float sw = (m[0] != 0 ? std::fabs(m[0]) : std::fabs(m[1])) * gs->sp.halfWidth;
    if (adjust && sw > 0.25f) sw -= 0.25f;
    sw = std::max(0.001f, sw);
    GfxGlobals* g = gfxGlobals(ctx);
    if (g && (g->options & GO_THIN_STROKES) && strokeIsThin(ctx)) sw = 0;
    const float n = std::ceil(2 * sw);
    // Across the line (a is the fixed coordinate) and along it.
    const float a = vertical ? s[0] : s[1];
    float lo, hi;
    if (sw == 0) {
        lo = hi = std::floor(a);
    } else {
        lo = a - sw;
        hi = a + sw;
        if (adjust && std::ceil(a + sw) - std::floor(a - sw) > n) hi = std::trunc(hi);
    }
    float b0 = vertical ? s[1] : s[0], b1 = vertical ? s[3] : s[2];
    if (b0 > b1) std::swap(b0, b1);
    if (gsCap(gs) == 2) {
        b0 -= sw;
        b1 += sw;
    }
    if (vertical) return shapeFromRect(ctx, lo, b0, hi, b1);
    return shapeFromRect(ctx, b0, lo, b1, hi);
}
