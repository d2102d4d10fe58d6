// The stroker core and the Bezier flattener: a path already in stroking space
// (sub-paths of move, line, curve and close elements) becomes the pieces of
// its stroke outline, handed to a table of callbacks with the side of the
// centre line each lies on. The core allocates nothing; its consistency
// checks raise error 99 from "common\\libstroker\\PathProbe".
#pragma once

#include <cstdint>

namespace KPL {

struct StrokePoint {
    double x = 0, y = 0;
};

enum : uint8_t { MOVETO = 1, LINETO = 3, CURVETO = 5, CLOSEPATH = 10 };

struct StrokeElement {
    double x = 0, y = 0;
    uint8_t kind = 0;
    uint8_t unstroked = 0;  // bit 0: the segment ending here is not stroked
    StrokeElement* next = nullptr;
};

struct StrokeSubpath {
    StrokeElement* first = nullptr;
    StrokeSubpath* next = nullptr;
};

struct StrokePath {
    StrokeSubpath* head = nullptr;
    StrokeSubpath* tail = nullptr;
    uint8_t flags = 0;
};

enum : uint8_t { BUTT_CAP = 0, ROUND_CAP = 1, SQUARE_CAP = 2, TRIANGLE_CAP = 10 };
enum : uint8_t {
    NONE_JOIN = 0,
    MITER_JOIN = 1,      // a miter past the limit becomes a bevel
    ROUND_JOIN = 2,
    BEVEL_JOIN = 3,
    TRIANGLE_JOIN = 4,
    MITERCLIP_JOIN = 5,  // a miter past the limit is clipped there
};

struct StrokeParams;

// A box of stroking space.
struct StrokeBox {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Each callback answers non-zero to go on. Side: 1 for the side the segment
// normal (-dy, dx) points to, 0 for the other.
struct StrokeCallbacks {
    // Separate 0: the two sides are two closed rings; 1: one closed outline.
    int (*endShape)(StrokeParams* params, int separate, void* user) = nullptr;
    // Points 0 and 1 on side 1, points 3 and 2 on side 0, each pair in path order.
    int (*quad)(StrokeParams* params, const StrokePoint* points, void* user) = nullptr;
    // Points 0 and 1 are outline points of the side, point 2 the join vertex.
    int (*triangle)(StrokeParams* params, const StrokePoint* points, int side, void* user) = nullptr;
    // Start, two control points, end.
    int (*bezier)(StrokeParams* params, const StrokePoint* points, int side, void* user) = nullptr;
    // Told after every join that made geometry; its answer is the join's.
    int (*miter)(StrokeParams* params, const StrokePoint& point, int side, int clipped, void* user) = nullptr;
};

struct StrokeParams {
    void* owner = nullptr;
    StrokePath* path = nullptr;
    float lineWidth = 0;
    float miterLimit = 0;
    float dashOffset = 0;
    const double* dashes = nullptr;
    uint16_t dashCount = 0;  // 0: solid
    uint8_t startCap = BUTT_CAP, endCap = BUTT_CAP, dashCap = BUTT_CAP;
    uint8_t lineJoin = MITER_JOIN;
    float halfWidth = 0;
    const StrokeCallbacks* callbacks = nullptr;
    // When set, dashes are cut only where the stroke can reach into this box:
    // elsewhere the pattern moves on over the length (its phase carried from
    // the sub-path's start) and nothing is emitted, so that the work follows
    // what can show. Runs are cut, with caps, only where the pen cannot
    // reach the box.
    const StrokeBox* visible = nullptr;
};

// Dash boundaries one stroke may cross: tiny dashes on long paths would
// otherwise make unbounded work. Past them the stroke goes on solid.
inline constexpr uint64_t kMaxDashBoundaries = uint64_t(1) << 19;

// The part [t0, t1] of the segment from p to q inside the box; false when
// none of it is.
bool strokeClipToBox(const StrokePoint& p, const StrokePoint& q, const StrokeBox& box, double* t0, double* t1);

// Strokes every sub-path in order: 1 when all succeeded, 0 when a callback
// refused (the rest is not stroked).
int init_stroker(StrokeParams* params, StrokeSubpath* first);

// flatten_bezier options and point kinds.
enum : int { FLATTEN_TANGENTS = 2, FLATTEN_PROBE = 4 };
enum : int { FLAT_POINT = 1, FLAT_TANGENT = 2, FLAT_PROBE = 4 };

// The callback gets the point (for a probe, the piece's four points), the
// user data and the kind; a result below 1 stops (a probe: negative fails,
// 0 drops the piece).
using FlattenCallback = int (*)(const StrokePoint* point, void* user, int kind);

// Adaptive subdivision of one cubic; p0 is never delivered. 1 on success,
// 0 when the callback stopped it.
int flatten_bezier(const StrokePoint& p0, const StrokePoint& p1, const StrokePoint& p2, const StrokePoint& p3,
                   FlattenCallback callback, void* user, int options, float tolerance);

// The depth at which a piece is taken as flat (the stack of pending halves).
inline constexpr int kFlattenStackDepth = 40;
// Subdivision stops here too, so that a curve yields at most 2^12 pieces
// however large its coordinates (a deviation of 10^8 pixels still flattens
// within a hundredth of a pixel).
inline constexpr int kFlattenMaxSplits = 12;

}  // namespace KPL
