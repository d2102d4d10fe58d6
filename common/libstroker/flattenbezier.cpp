// Adaptive cubic Bezier flattening with an explicit stack of pending halves.
#include "strokercore.h"

namespace KPL {

namespace {

// A part of the curve still to be drawn, with the number of halvings that led to it; the whole
// curve has depth 0.
struct Piece {
    StrokePoint p[4];
    int depth;
};

StrokePoint mid(const StrokePoint& a, const StrokePoint& b) { return {(a.x + b.x) * 0.5, (a.y + b.y) * 0.5}; }

// Compares the control points with those of an evenly drawn straight line. The distance from the
// chord is at most a quarter of the root of mx + my, hence the limit of 16 times the squared
// tolerance. With tolerance 1, (0,0) (1,1) (2,1) (3,0) gives 9 and is flat; at height 2 it gives
// 36 and is split.
bool isFlat(const StrokePoint* p, double limit) {
    const double ax = 3 * p[1].x - 2 * p[0].x - p[3].x, bx = 3 * p[2].x - p[0].x - 2 * p[3].x;
    const double ay = 3 * p[1].y - 2 * p[0].y - p[3].y, by = 3 * p[2].y - p[0].y - 2 * p[3].y;
    const double mx = ax * ax > bx * bx ? ax * ax : bx * bx;
    const double my = ay * ay > by * by ? ay * ay : by * by;
    // A comparison with NaN is false: such a piece is split until the depth
    // bound takes it as flat.
    return mx + my <= limit;
}

// de Casteljau at t = 0.5.
void split(const Piece& in, Piece& left, Piece& right) {
    const StrokePoint p01 = mid(in.p[0], in.p[1]), p12 = mid(in.p[1], in.p[2]), p23 = mid(in.p[2], in.p[3]);
    const StrokePoint a = mid(p01, p12), b = mid(p12, p23), m = mid(a, b);
    left = {{in.p[0], p01, a, m}, in.depth + 1};
    right = {{m, b, p23, in.p[3]}, in.depth + 1};
}

}  // namespace

// Returns 1 when done and 0 when a callback stops it. p0 is not emitted.
int flatten_bezier(const StrokePoint& p0, const StrokePoint& p1, const StrokePoint& p2, const StrokePoint& p3,
                   FlattenCallback callback, void* user, int options, float tolerance) {
    Piece stack[kFlattenStackDepth];
    int top = 0;
    Piece current{{p0, p1, p2, p3}, 0};
    const double limit = 16.0 * double(tolerance) * double(tolerance);
    bool firstFlat = true;
    for (;;) {
        bool dropped = false;
        if (options & FLATTEN_PROBE) {
            const int r = callback(current.p, user, FLAT_PROBE);
            if (r < 0) return 0;
            // Zero from the probe skips this piece without any output.
            dropped = r == 0;
        }
        if (!dropped) {
            if (!isFlat(current.p, limit) && top < kFlattenStackDepth && current.depth < kFlattenMaxSplits) {
                Piece left, right;
                split(current, left, right);
                // The right half waits while the left is done, so points come out in curve order.
                stack[top++] = right;
                current = left;
                continue;
            }
            if ((options & FLATTEN_TANGENTS) && firstFlat && callback(&current.p[1], user, FLAT_TANGENT) < 1)
                return 0;
            firstFlat = false;
            // An empty stack means this is the curve's last piece.
            if ((options & FLATTEN_TANGENTS) && top == 0 && callback(&current.p[2], user, FLAT_TANGENT) < 1)
                return 0;
            if (callback(&current.p[3], user, FLAT_POINT) < 1) return 0;
        }
        if (top == 0) return 1;
        current = stack[--top];
    }
}

}  // namespace KPL
