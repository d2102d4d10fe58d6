// Band-local paths (nearpaths.h).
#include "nearpaths.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "graphics.h"
#include "vmcore.h"

namespace {

// The margin is the one the display list culls whole marks with.
constexpr float kNearMargin = 2.0f;

// One segment of a subpath: its first slot, slot count and whether it may paint on the box's rows.
struct NearSegment {
    int32_t at, slots;
    bool near;
};

// The clip's rows widened by a margin and py.
struct NearBox {
    float y0, y1;
};

// The clip's rows widened, or false without a clip.
bool nearBox(VmContext* ctx, float py, NearBox* box) {
    PathObj* c = gsCurrent(ctx)->clip;
    if (!c) return false;
    if (!(c->boundsState & PB_VALID)) pathComputeBBox(ctx, c);
    const float* b = c->bounds;
    if (!(b[0] <= b[1]) || !(b[2] <= b[3])) return false;
    box->y0 = b[2] - kNearMargin - py;
    box->y1 = b[3] + kNearMargin + py;
    return std::isfinite(box->y0) && std::isfinite(box->y1);
}

// What nearStrokeSubpaths answers, for a box; splitRuns false keeps subpaths whole.
int nearSubpaths(VmContext* ctx, PathObj* p, const NearBox& box, bool splitRuns, PathObj** out, bool* none) {
    *out = nullptr;
    *none = false;
    const int32_t n = p->count;
    if (n < 3) return 0;
    // A path wholly within the box's rows keeps everything.
    if (!(p->boundsState & PB_VALID)) pathComputeBBox(ctx, p);
    const float* pb = p->bounds;
    if (pb[2] >= box.y0 && pb[3] <= box.y1) return 0;
    if (!pathAllFinite(p)) return 0;
    for (int32_t i = 0; i < n; ++i)
        if (p->kinds[i] >= SEG_GLYPH) return 0;
    // Rows alone decide: a segment dropped beside the box would leave the
    // box's rows with fewer edges, and the scan converter's two-edge rows
    // (no bounds) would then cover some pixels otherwise than the whole
    // path's rows do. Those beyond the box's rows add no edge to them.
    const auto nearRows = [&](float y0, float y1) { return !(y1 < box.y0 || y0 > box.y1); };
    // Pass 1: what each slot becomes: 0 dropped, 1 kept, 2 kept and followed
    // by a moveto that ends its piece.
    uint8_t local[256];
    uint8_t* keep = n <= int32_t(sizeof local) ? local : static_cast<uint8_t*>(memAlloc(ctx, size_t(n)));
    if (!keep) return E_VMerror;
    std::vector<NearSegment> segs;
    int32_t kept = 0, added = 0, keptSegments = 0;
    bool changed = false, anyNear = false;
    int32_t i = 0;
    while (i < n) {
        if (p->kinds[i] == SEG_END) {
            keep[i++] = 1;
            ++kept;
            continue;
        }
        // One subpath: its segments from slot i.
        segs.clear();
        float y0 = INFINITY, y1 = -INFINITY;
        bool closed = false, joined = true;
        const float* startPoint = p->slots[i].p;
        const float* lastEnd = nullptr;
        int32_t j = i;
        while (j < n && !closed) {
            const uint8_t k = p->kinds[j];
            if (k == SEG_END) break;
            const int32_t slots = k == SEG_CURVE && j + 1 < n ? 2 : 1;
            float sy0 = INFINITY, sy1 = -INFINITY;
            auto grow = [&](float y) {
                sy0 = std::min(sy0, y);
                sy1 = std::max(sy1, y);
            };
            for (int32_t q = j; q < j + slots; ++q) {
                grow(p->slots[q].p[1]);
                grow(p->slots[q].p[3]);
            }
            if (k == SEG_CLOSE && lastEnd) {
                // A close after segments strokes from the last end back to the start.
                grow(lastEnd[1]);
                grow(startPoint[1]);
            }
            if (k != SEG_CLOSE && lastEnd && (lastEnd[0] != p->slots[j].p[0] || lastEnd[1] != p->slots[j].p[1]))
                joined = false;
            lastEnd = p->slots[j + slots - 1].p + 2;
            y0 = std::min(y0, sy0);
            y1 = std::max(y1, sy1);
            segs.push_back({j, slots, nearRows(sy0, sy1)});
            closed = k == SEG_CLOSE;
            j += slots;
        }
        const bool whole = nearRows(y0, y1);
        bool split = false;
        if (whole && splitRuns && joined && segs.size() > 1) {
            // A closed subpath splits only where its close can go: the start
            // joins the close to the first segment.
            const bool closeFar = closed && !segs.back().near;
            bool anyFar = false;
            for (const NearSegment& g : segs) anyFar = anyFar || !g.near;
            split = anyFar && (!closed || closeFar);
        }
        if (!split) {
            for (int32_t q = i; q < j; ++q) keep[q] = whole ? 1 : 0;
            if (whole) kept += j - i, anyNear = true, keptSegments += int32_t(segs.size());
            else changed = true;
        } else {
            changed = true;
            for (size_t g = 0; g < segs.size(); ++g) {
                const NearSegment& s = segs[g];
                const bool endsPiece = s.near && (g + 1 == segs.size() || !segs[g + 1].near);
                for (int32_t q = s.at; q < s.at + s.slots; ++q) keep[q] = s.near ? 1 : 0;
                if (s.near) kept += s.slots, anyNear = true, ++keptSegments;
                if (endsPiece) {
                    keep[s.at + s.slots - 1] = 2;
                    ++added;
                }
            }
        }
        i = j;
    }
    int e = 0;
    if (!anyNear) {
        *none = true;
    } else if (changed && keptSegments >= 2) {
        // (One segment left would outline as a plain quadrilateral, which
        // converts by the rectangle rule, not as the path's outline did.)
        const int32_t total = kept + added;
        PathObj* q = pathNew(ctx, total);
        if (q && total > q->capacity && !pathGrow(ctx, q, total, 0)) {
            pathRelease(ctx, q);
            q = nullptr;
        }
        if (!q) {
            e = E_VMerror;
        } else {
            int32_t at = 0;
            for (int32_t k = 0; k < n; ++k) {
                if (!keep[k]) continue;
                q->slots[at] = p->slots[k];
                q->kinds[at] = p->kinds[k];
                ++at;
                if (keep[k] == 2) {
                    std::memset(&q->slots[at], 0, sizeof q->slots[at]);
                    q->kinds[at] = SEG_END;
                    ++at;
                }
            }
            q->count = at;
            q->h.attrs = (q->h.attrs & ~uint32_t(0x800 | 0x1000 | 0x8000)) | (p->h.attrs & (0x800 | 0x1000 | 0x8000));
            q->boundsState = 0;
            pathComputeBBox(ctx, q);
            *out = q;
        }
    }
    if (keep != local) memFree(ctx, keep);
    return e;
}

}  // namespace

int nearStrokeSubpaths(VmContext* ctx, PathObj* p, PathObj** out, bool* none, float rows[2]) {
    *out = nullptr;
    *none = false;
    rows[0] = 1;
    rows[1] = 0;
    // The padding of the stroke parameters now in force (the state's own is left as it was).
    const GsState* gs = gsCurrent(ctx);
    float pad[2];
    gsStrokePaddingOf(gs, pad);
    NearBox box;
    if (!nearBox(ctx, pad[1], &box)) return 0;
    rows[0] = box.y0;
    rows[1] = box.y1;
    const bool dashed = gs->dash && gs->dash->count > 0;
    return nearSubpaths(ctx, p, box, !dashed, out, none);
}
