// Shape paths and their scan conversion into span shapes, in fixed point with
// 12 fraction bits (a unit is 1/4096 pixel). Two modes: inclusive (a row is
// sampled at its centre and every edge also paints the extent it covers
// around it, so the outline's own pixels belong to the shape) and centre (a
// pixel belongs when its centre is inside, with dropout rules so that thin
// parts never vanish).
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "domspanshape.h"
#include "kplerror.h"
#include "tulnshapesimpl.h"

namespace KPL {

namespace {


// --- Fixed point --------------------------------------------------------------------------

// x * 4096 rounded, halves away from zero; 0 below 2^-12, saturated from 2^19.
int32_t mathFloatToFixed12(float x) {
    if (!(std::fabs(x) >= 1.0f / 4096)) return 0;  // NaN too
    // NaN took the exit above, so the limits here are plus and minus 0x7fffffff and INT32_MIN is
    // not a result. addEdgeInclusive compares against exactly these two values to spot a slope
    // that no longer fits.
    if (std::fabs(x) >= 524288.0f) return x < 0 ? -0x7fffffff : 0x7fffffff;
    const double v = double(x) * 4096.0;
    return int32_t(v < 0 ? v - 0.5 : v + 0.5);
}

int32_t mathFloorToInt32(float x) {
    // NaN fails this comparison as well, and since it is not below zero it comes out as
    // 0x7fffffff.
    if (!(std::fabs(x) < 2147483648.0f)) return x < 0 ? -0x7fffffff : 0x7fffffff;
    return int32_t(std::floor(x));
}

// Length of (a, b) without a square root: three Newton steps that start from the larger side, with
// the first step's halving folded into the second. For 3 and 4, e is 4, e1 is 10.25, f is about
// 5.0015 and the last step gives 5 to within float precision.
float mathVectorLength(float a, float b) {
    a = std::fabs(a);
    b = std::fabs(b);
    const float small = std::min(a, b), e = std::max(a, b);
    // Handles the zero vector too, where d / e below would divide by zero.
    if (small == 0) return e;
    const float d = a * a + b * b;
    const float e1 = e + d / e;
    const float f = d / e1 + e1 / 4;
    return (d / f + f) / 2;
}

// v rounded, halves away from zero; INT32_MIN outside the 32-bit range.
int32_t rnd(double v) {
    const double r = v < 0 ? v - 0.5 : v + 0.5;
    if (!(r > -2147483648.0 && r < 2147483648.0)) return INT32_MIN;
    return int32_t(r);
}

// The lower bound is INT32_MIN + 1, so a clamped value can be negated and can't be mistaken for
// the INT32_MIN with which rnd reports overflow.
int32_t clamp32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN + 1, INT32_MAX)); }

// Coordinates are taken within +-kReach pixels, where a path counts as far
// and row x 4096 still fits 32 bits: beyond, lines are split and projected
// onto the box edges, which keeps every winding inside it.
constexpr float kReach = 500000.0f;

// --- Edge records ---------------------------------------------------------------------------

struct ScanEdge {
    ScanEdge* next;  // the next record in a bucket or list
    // Rows still to cover after the current one, so a record for a single row holds 0.
    int32_t rowsLeft;
    // Added to the running sum as the row is crossed from left to right. Zero marks a record that
    // paints its extent without opening or closing the inside.
    uint32_t winding;
    // Position in the current row, in 1/4096 pixel. The builders change it in place by adding step
    // once a row.
    int32_t x;
    // Lower bound for the painted start: a sloped record would otherwise reach past the end of its
    // own line in its first or last row.
    int32_t left;
    // Upper bound for the painted end, the counterpart of left.
    int32_t right;
    // Change of x for each row. In a dropout marker, which lasts one row and so never steps, it
    // carries an index into m_runs or -1 instead.
    int32_t step;
    // Extent painted to the right of x. It is 0 for centre edges, which only mark a crossing.
    int32_t width;
};

// Records come 24 to a pool block and are never freed one by one.
constexpr int kChunkRecords = 24;
// Blocks are chained newest first through previous, which is all the destructor needs to return
// them. A record's address stays fixed until then, so buckets and active lists can link records
// directly.
struct EdgeChunk {
    EdgeChunk* previous;
    ScanEdge records[kChunkRecords];
};

// The painted start of a record in the current row. It changes whenever x steps, so a list sorted
// by it must be sorted again after each row.
int32_t edgeKey(const ScanEdge* e) { return std::max(e->x, e->left); }

// A list sorted by key: up to 20 records by insertion (each before the
// first whose key is not below its own), longer ones by halves merged.
ScanEdge* sortEdgeRun(ScanEdge* list, size_t n) {
    // Strictly ascending already (the survivors of a row mostly are): the
    // sort would give the same list back.
    bool ascending = true;
    // The test has to be strict. Equal keys must still go through the sort, because it turns their
    // order round: two records a, b with the same key come out as b, a.
    for (const ScanEdge* e = list; e && e->next && ascending; e = e->next) ascending = edgeKey(e) < edgeKey(e->next);
    if (ascending) return list;
    if (n <= 20) {
        ScanEdge* out = nullptr;
        for (ScanEdge* e = list; e;) {
            ScanEdge* next = e->next;
            const int32_t k = edgeKey(e);
            ScanEdge** at = &out;
            while (*at && edgeKey(*at) < k) at = &(*at)->next;
            // Inserting before an equal key is what reverses ties, and the merge further down
            // follows the same rule.
            e->next = *at;
            *at = e;
            e = next;
        }
        return out;
    }
    // n has to be the true length of the list, since the walk to the middle doesn't check for its
    // end.
    const size_t half = n / 2;
    ScanEdge* tail = list;
    for (size_t i = 1; i < half; ++i) tail = tail->next;
    ScanEdge* second = tail->next;
    // Cuts the list in two. Without this the first half would still run on into the second.
    tail->next = nullptr;
    ScanEdge* a = sortEdgeRun(list, half);
    ScanEdge* b = sortEdgeRun(second, n - half);
    ScanEdge* out = nullptr;
    ScanEdge** end = &out;
    while (a && b) {
        // A reference to whichever list head is smaller, so that advancing it below moves a or b
        // itself. On a tie the second half goes first, which keeps the reversed order of equal
        // keys.
        ScanEdge*& from = edgeKey(a) < edgeKey(b) ? a : b;
        *end = from;
        end = &from->next;
        from = from->next;
    }
    *end = a ? a : b;
    return out;
}

size_t listLength(const ScanEdge* e) {
    size_t n = 0;
    for (; e; e = e->next) ++n;
    return n;
}

// An end-row record whose painting depends on an edge not seen yet. Slot A waits for the edge that
// closes the figure, slot B for the next edge.
struct PendingSlot {
    int state = 0;  // slot A: 0 free, 1 held, -1 flushed; slot B: 0 free, 1 held
    int32_t row = 0;
    ScanEdge edge{};
};

// Where a line passes the centre of a pixel column. Crossings link by index rather than by
// pointer, because the array that holds them can move when it grows.
struct ColumnCrossing {
    // Biased by 2047, so that y >> 12 is the first row whose centre lies at or below the crossing.
    int32_t y;
    int32_t next;  // the next crossing of the column, in ascending y, or -1
    uint32_t winding;
    // Index of the rightward run the line belongs to, or -1 for a line that goes left.
    int32_t run;
};

// The x extent of consecutive lines that go right, with half a pixel added to both ends.
// buildCentre uses x1 to judge the gap beside a dropout marker.
struct RightwardRun {
    int32_t x0;
    int32_t x1;
};

// Turns one path into one shape. The calls must come in the order prepare, walk, addDropoutMarkers
// in centre mode, then build. An object serves one path, because nothing resets the buckets, and
// build consumes the records by stepping and relinking them.
class CScanner {
public:
    CScanner(int32_t fillRule, int32_t mode) : m_mode(mode) {
        // Windings add up modulo 2^32 and zero means outside. With 1, a sum is zero when down and
        // up crossings balance. With 0x80000000, any two crossings cancel whatever their
        // direction, since 0x80000000 + 0x80000000 wraps to 0, which gives the even-odd rule
        // without separate code.
        m_increment = fillRule == 0 ? 1u : 0x80000000u;
        m_centre = mode == 1 || mode == 2;
        // Largest distance in pixels used to choose how finely curves are cut; a smaller value
        // gives more pieces.
        m_flatness = m_centre ? 0.3f : 0.5f;
    }
    CScanner(const CScanner&) = delete;
    CScanner& operator=(const CScanner&) = delete;
    ~CScanner() {
        while (m_chunks) {
            EdgeChunk* previous = m_chunks->previous;
            shapePoolFree(m_chunks);
            m_chunks = previous;
        }
    }

    bool prepare(const TulnPath* path);
    bool walk(const TulnPath* path);
    bool addDropoutMarkers();
    TulnShape* build();
    bool anyRecords() const { return m_filed > 0; }

private:
    // --- Lines in float: projection, then the mode's sink -------------------------------------
    bool floatLine(float x0, float y0, float x1, float y1);
    bool fixedLine(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
    bool steppedLine(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
    bool addCubic(const float* p);
    bool flattenCubic(const float* p, int depth);

    bool addEdgeInclusive(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
    bool addEdgeCentre(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
    bool addColumnCrossings(int32_t x0, int32_t y0, int32_t x1, int32_t y1);

    bool file(const ScanEdge& e, int32_t row);
    ScanEdge* newEdgeChunk();
    // Null past the end, so the builders may go on to rows beyond the last bucket while records
    // are still active.
    ScanEdge* bucketAt(size_t index) const { return index < m_buckets.size() ? m_buckets[index] : nullptr; }

    TulnShape* buildInclusive();
    TulnShape* buildMonotone();
    TulnShape* buildCentre();

    int32_t m_mode;
    bool m_centre = false;
    float m_flatness = 0.5f;
    uint32_t m_increment = 1;
    bool m_dropout = false;
    bool m_exceedsPixel = false;

    // True when the next edge starts a figure. Inclusive edges set it again as soon as an edge
    // ends at the figure's start point.
    bool m_firstEdge = true;
    // Directions in y: 0 none yet or level, 1 down, 2 up. Level edges don't change m_lastDir.
    int m_firstDir = 0, m_lastDir = 0;
    int32_t m_startX = 0, m_startY = 0;
    // Counts changes between down and up. A second figure sets it to 1000000, which keeps build
    // away from the monotone builder.
    int32_t m_reversals = 0;
    PendingSlot m_slotA, m_slotB;

    int32_t m_firstRow = 0, m_lastRow = 0;
    int32_t m_topLimit = 0, m_bottomLimit = 0;
    // Half a pixel in fixed point.
    static constexpr int32_t F = 2048;

    CPoolArray<ScanEdge*> m_buckets;  // the records filed in each row, the last filed first
    EdgeChunk* m_chunks = nullptr;
    ScanEdge* m_free = nullptr;
    int32_t m_freeCount = 0;
    // Records filed so far. The builders count it down to know when no bucket ahead holds
    // anything.
    size_t m_filed = 0;

    // The dropout pass.
    int32_t m_firstColumn = 0, m_lastColumn = 0;
    CPoolArray<ColumnCrossing> m_crossings;
    CPoolArray<int32_t> m_columnHeads;  // the first crossing of each column, or -1
    CPoolArray<RightwardRun> m_runs;
    bool m_lastRightward = false;
    // Whether the figure's first line goes right. With the run index below, it lets the closing
    // line join its run to the first one.
    bool m_figureFirstRightward = false;
    int32_t m_figureFirstRun = -1;
    bool m_columnFirstEdge = true;
    int32_t m_columnStartX = 0, m_columnStartY = 0;
};

// --- Set-up ------------------------------------------------------------------------------

bool CScanner::prepare(const TulnPath* path) {
    const float minY = std::max(path->minY, -kReach), maxY = std::min(path->maxY, kReach);
    const float minX = std::max(path->minX, -kReach), maxX = std::min(path->maxX, kReach);
    // Uses the unclipped height: only paths less than 50 pixels high get the column pass.
    m_dropout = m_centre && (path->maxY - path->minY) < 50;
    // Narrowing of the painted extents is applied only when the path is more than a pixel in both
    // directions.
    m_exceedsPixel = (path->maxY - path->minY) > 1 && (path->maxX - path->minX) > 1;
    // The rows on the box edges only ever hold projected lines.
    m_firstRow = std::max(mathFloorToInt32(minY), -int32_t(kReach) + 1);
    // Rounded up where the first row is rounded down, so a fractional end still has its row.
    m_lastRow = std::min(int32_t(std::ceil(maxY)), int32_t(kReach) - 1);
    if (m_lastRow < m_firstRow) m_lastRow = m_firstRow;
    // Bucket 0 stands for the row above m_firstRow, and three rows follow m_lastRow. For rows 10
    // to 12 that makes 7 buckets, for rows 9 to 15.
    const size_t buckets = size_t(int64_t(m_lastRow) - m_firstRow + 5);
    if (!m_buckets.reserve(buckets)) return false;
    m_buckets.resize(buckets);
    std::fill(m_buckets.data(), m_buckets.data() + buckets, nullptr);
    m_topLimit = m_firstRow * 4096;
    m_bottomLimit = m_lastRow * 4096;
    if (m_dropout) {
        // Two spare columns on each side. A path from x 10.5 to 12.2 gets columns 8 to 15.
        m_firstColumn = mathFloorToInt32(minX - 2);
        m_lastColumn = int32_t(std::ceil(maxX + 2));
        const size_t columns = size_t(int64_t(m_lastColumn) - m_firstColumn + 1);
        if (!m_columnHeads.reserve(columns)) return false;
        m_columnHeads.resize(columns);
        std::fill(m_columnHeads.data(), m_columnHeads.data() + columns, -1);
    }
    return true;
}

// A zeroed chunk at the head of the list: its first record, the rest free.
ScanEdge* CScanner::newEdgeChunk() {
    auto* chunk = static_cast<EdgeChunk*>(shapePoolAllocZeroed(sizeof(EdgeChunk)));
    if (!chunk) return nullptr;
    chunk->previous = m_chunks;
    m_chunks = chunk;
    // The first record goes straight to the caller, so the free ones begin at the second.
    m_free = chunk->records + 1;
    m_freeCount = kChunkRecords - 1;
    return chunk->records;
}

// Copies the record into its row's bucket. A row outside the buckets is dropped and still reported
// as success; false means that memory ran out.
bool CScanner::file(const ScanEdge& e, int32_t row) {
    const int64_t index = int64_t(row) - (int64_t(m_firstRow) - 1);
    if (index < 0 || index >= int64_t(m_buckets.size())) return true;
    ScanEdge* record = nullptr;
    if (m_freeCount > 0) {
        record = m_free++;
        --m_freeCount;
    } else if (!(record = newEdgeChunk())) {
        return false;
    }
    *record = e;
    // Goes in at the head, so a bucket lists its latest record first. buildInclusive relies on
    // this when it compares with the unsorted head.
    record->next = m_buckets[size_t(index)];
    m_buckets[size_t(index)] = record;
    ++m_filed;
    return true;
}

// --- Walking the path ---------------------------------------------------------------------

bool CScanner::walk(const TulnPath* path) {
    // True while a figure is under way, that is, from its first segment until it is closed.
    bool open = false;
    float cx = 0, cy = 0, sx = 0, sy = 0;
    bool drawn = false;
    auto begin = [&](float x, float y) {
        if (open) {
            // A segment that doesn't start where the last one ended is joined to it by a line, so
            // the outline has no gap through which the winding could leak.
            if (x != cx || y != cy) return floatLine(cx, cy, x, y);
            return true;
        }
        open = true;
        sx = x, sy = y;
        // Two figures can put more than one span in a row, so every figure after the first sets a
        // count that can't add up to the 2 that build looks for.
        m_reversals = drawn ? 1000000 : 0;
        m_firstDir = 0;
        drawn = true;
        return true;
    };
    auto close = [&]() {
        bool ok = true;
        // Joins the last point to the start, so a figure left open by its caller is closed as
        // well. The call is made even when both points are equal.
        if (open) ok = floatLine(cx, cy, sx, sy);
        open = false;
        return ok;
    };
    for (int32_t i = 0; i < path->count; ++i) {
        // Each slot holds four floats. A line fills one slot with its two end points, a curve
        // fills two slots with its four points.
        const float* p = path->points + size_t(i) * 4;
        switch (path->kinds[i]) {
            case 1:
                if (!begin(p[0], p[1]) || !floatLine(p[0], p[1], p[2], p[3])) return false;
                cx = p[2], cy = p[3];
                break;
            case 2: {
                // A curve without its second slot ends the walk at once, so the copy below never
                // reads past the last slot.
                if (i + 1 >= path->count) return true;
                float c[8];
                std::memcpy(c, p, 8 * sizeof(float));
                if (!begin(c[0], c[1]) || !addCubic(c)) return false;
                cx = c[6], cy = c[7];
                // Steps over the curve's second slot, which would otherwise be taken as another
                // curve.
                ++i;
                break;
            }
            case 3:
                if (!close()) return false;
                break;
            default: break;
        }
    }
    return close();
}

bool CScanner::floatLine(float x0, float y0, float x1, float y1) {
    // Lines with a NaN or infinite coordinate are left out and count as success.
    // computeTulnPathBounds ignores such points too, so they don't distort the rows.
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return true;
    const bool inside = std::fabs(x0) <= kReach && std::fabs(y0) <= kReach && std::fabs(x1) <= kReach &&
                        std::fabs(y1) <= kReach;
    if (inside)
        return steppedLine(mathFloatToFixed12(x0), mathFloatToFixed12(y0), mathFloatToFixed12(x1),
                           mathFloatToFixed12(y1));
    // Split where the line crosses the box edges, then project each piece.
    double ts[8] = {0, 1};
    // The two ends plus at most four cuts, one for each box edge, which fits in the eight places.
    int n = 2;
    const double dx = double(x1) - x0, dy = double(y1) - y0;
    for (double edge : {-double(kReach), double(kReach)}) {
        if (dx != 0) {
            const double t = (edge - x0) / dx;
            // Cuts at the very ends are skipped, as they would only add pieces of no length.
            if (t > 0 && t < 1) ts[n++] = t;
        }
        if (dy != 0) {
            const double t = (edge - y0) / dy;
            if (t > 0 && t < 1) ts[n++] = t;
        }
    }
    // The cuts were found edge by edge, not along the line, and have to be in order before it is
    // drawn piece by piece.
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && ts[j - 1] > ts[j]; --j) std::swap(ts[j - 1], ts[j]);
    auto at = [&](double t, int32_t& fx, int32_t& fy) {
        // Clamping is the projection: a piece outside the box collapses onto its edge but keeps
        // its height. A line from (600000, 0) to (600000, 10) becomes one at x 500000 over the
        // same ten rows, so rows inside still see its winding.
        const float x = float(std::clamp(x0 + dx * t, -double(kReach), double(kReach)));
        const float y = float(std::clamp(y0 + dy * t, -double(kReach), double(kReach)));
        fx = mathFloatToFixed12(x);
        fy = mathFloatToFixed12(y);
    };
    int32_t px, py;
    at(ts[0], px, py);
    for (int k = 1; k < n; ++k) {
        // Two equal cuts, as where a line passes through a corner of the box, give one piece. The
        // end of the line is drawn in any case.
        if (ts[k] == ts[k - 1] && k + 1 < n) continue;
        int32_t qx, qy;
        at(ts[k], qx, qy);
        if (!steppedLine(px, py, qx, qy)) return false;
        px = qx, py = qy;
    }
    return true;
}

// An edge steps down its rows by a slope rounded to 1/4096 pixel, so a tall
// sloped line drifts from its true place by up to half of that per row: a
// line that would drift more than 1/16 pixel goes in pieces, each started
// at its exact place.
bool CScanner::steppedLine(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    const double dx = double(x1) - x0, dy = double(y1) - y0;
    const double rows = std::fabs(dy) / 4096;
    // Below 64 rows the rounding can add up to at most 64 x 1/8192, or 1/128 pixel, so there is
    // nothing to measure. A vertical line has no slope to round.
    if (rows < 64 || dx == 0) return fixedLine(x0, y0, x1, y1);
    const double step = dx / dy * 4096;
    // Rounding error of one row times the number of rows. A slope of 100.4 units over 2000 rows
    // drifts 0.4 / 4096 x 2000, about 0.195 pixel, and is cut into 4 pieces.
    const double drift = std::fabs(step - std::nearbyint(step)) / 4096 * rows;
    if (!(drift > 1.0 / 16)) return fixedLine(x0, y0, x1, y1);
    // The second bound keeps each piece about 32 rows high or more.
    const int32_t pieces = int32_t(std::min(std::ceil(drift * 16), rows / 32));
    int32_t px = x0, py = y0;
    for (int32_t i = 1; i <= pieces; ++i) {
        const double t = double(i) / pieces;
        // The last piece takes the given end as it stands. Both sinks recognise the end of a
        // figure by comparing it with the start point exactly, so a rounded value here could leave
        // the figure open.
        const int32_t qx = i == pieces ? x1 : int32_t(std::lround(x0 + dx * t));
        const int32_t qy = i == pieces ? y1 : int32_t(std::lround(y0 + dy * t));
        if (!fixedLine(px, py, qx, qy)) return false;
        px = qx, py = qy;
    }
    return true;
}

// The one place where the modes part. Every line, straight or from a curve, arrives here in the
// order of the outline, which both sinks need for their state about the previous and first edge.
bool CScanner::fixedLine(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    if (!m_centre) return addEdgeInclusive(x0, y0, x1, y1);
    if (!addEdgeCentre(x0, y0, x1, y1)) return false;
    return !m_dropout || addColumnCrossings(x0, y0, x1, y1);
}

bool CScanner::addCubic(const float* p) { return flattenCubic(p, 0); }

// Chooses the number of pieces from how far the control points lie from the chord, then walks the
// curve by forward differences. Curves that need very many pieces are first cut into ten and
// handled again.
bool CScanner::flattenCubic(const float* p, int depth) {
    const float p0x = p[0], p0y = p[1], p1x = p[2], p1y = p[3], p2x = p[4], p2y = p[5], p3x = p[6], p3y = p[7];
    const float m = mathVectorLength(p3x - p0x, p3y - p0y);
    float d1, d2;
    if (m != 0) {
        const float ux = (p3x - p0x) / m, uy = (p3y - p0y) / m;
        const float a1 = (p1x - p0x) * ux + (p1y - p0y) * uy;
        // When the control point projects outside the chord, its distance to the chord's line
        // would be too small to describe the bulge, so the distance to the end point is taken
        // instead.
        d1 = (a1 < 0 || a1 > m) ? mathVectorLength(p1x - p0x, p1y - p0y)
                                : std::fabs(uy * (p1x - p0x) - ux * (p1y - p0y));
        const float a2 = (p3x - p2x) * ux + (p3y - p2y) * uy;
        d2 = (a2 < 0 || a2 > m) ? mathVectorLength(p3x - p2x, p3y - p2y)
                                : std::fabs(uy * (p3x - p2x) - ux * (p3y - p2y));
    } else {
        // Start and end coincide, so there is no chord direction and the plain distances have to
        // do.
        d1 = mathVectorLength(p1x - p0x, p1y - p0y);
        d2 = mathVectorLength(p3x - p2x, p3y - p2y);
    }
    float v = std::max(d1, d2) / m_flatness;
    // Coordinates so large that the distance overflows still get a finite, very high count, which
    // leads to the cut below.
    if (!std::isfinite(v)) v = 1e9f;
    // Small curves get up to twice the value, and the factor falls evenly from 2 at 20 to 1 at
    // 150. For 85 it is 1.5, giving 127.5. The piece count is the square root: a distance of 3
    // pixels at flatness 0.5 gives 6, doubled to 12, and so 4 pieces.
    if (v < 20)
        v = 2 * v;
    else if (v < 150)
        v = v * (2 - (v - 20) / 130);
    const double root = std::ceil(std::sqrt(double(v)));
    if (root > 1000 && depth < 2) {
        // Cut into ten parts (de Casteljau) and flatten each.
        for (int i = 0; i < 10; ++i) {
            const double t0 = i / 10.0, t1 = (i + 1) / 10.0;
            auto lerp = [](double a, double b, double t) { return a + (b - a) * t; };
            // Each part is cut from the full curve rather than from what the previous part left,
            // so rounding doesn't build up from part to part.
            double q[8] = {p0x, p0y, p1x, p1y, p2x, p2y, p3x, p3y};
            auto cut = [&](double t, bool keepRight) {
                double r[8];
                for (int c = 0; c < 2; ++c) {
                    const double a = q[c], b = q[2 + c], cc = q[4 + c], d = q[6 + c];
                    const double ab = lerp(a, b, t), bc = lerp(b, cc, t), cd = lerp(cc, d, t);
                    const double abc = lerp(ab, bc, t), bcd = lerp(bc, cd, t), mid = lerp(abc, bcd, t);
                    if (keepRight) {
                        r[c] = mid, r[2 + c] = bcd, r[4 + c] = cd, r[6 + c] = d;
                    } else {
                        r[c] = a, r[2 + c] = ab, r[4 + c] = abc, r[6 + c] = mid;
                    }
                }
                std::memcpy(q, r, sizeof r);
            };
            if (t0 > 0) cut(t0, true);
            // The first cut has already removed everything before t0, so t1 is expressed on the
            // remainder. For the part from 0.3 to 0.4 that is 0.1 / 0.7, about 0.143.
            if (t1 < 1) cut((t1 - t0) / (1 - t0), false);
            float part[8];
            for (int c = 0; c < 8; ++c) part[c] = float(q[c]);
            // The curve's own ends are copied back unchanged, so it still meets the neighbouring
            // segments and the figure's start exactly.
            if (i == 0) part[0] = p0x, part[1] = p0y;
            if (i == 9) part[6] = p3x, part[7] = p3y;
            if (!flattenCubic(part, depth + 1)) return false;
        }
        return true;
    }
    // Beyond the cut the count is bounded all the same.
    const int n = int(std::min(root, 4000.0));
    // Close enough to its chord to be drawn as one line.
    if (v <= 1 || n <= 1) return floatLine(p0x, p0y, p3x, p3y);
    const float h = 1.0f / float(n);
    // Coefficients of the cubic with the step size multiplied in, so that one step is a step of 1.
    // The first difference is then a + b + c, the second 2b + 6a and the third stays 6a.
    const float ax = (p3x - 3 * (p2x - p1x) - p0x) * h * h * h, ay = (p3y - 3 * (p2y - p1y) - p0y) * h * h * h;
    const float bx = 3 * (p2x - 2 * p1x + p0x) * h * h, by = 3 * (p2y - 2 * p1y + p0y) * h * h;
    const float cx = 3 * (p1x - p0x) * h, cy = 3 * (p1y - p0y) * h;
    float d1x = cx + bx + ax, d1y = cy + by + ay;
    float d2x = 2 * bx + 6 * ax, d2y = 2 * by + 6 * ay;
    const float d3x = 6 * ax, d3y = 6 * ay;
    float x = p0x, y = p0y;
    for (int i = 0; i < n; ++i) {
        float nx = x + d1x, ny = y + d1y;
        // The running sums carry rounding errors, so the last piece goes to the given end point
        // and the outline stays connected.
        if (i == n - 1) nx = p3x, ny = p3y;
        if (!floatLine(x, y, nx, ny)) return false;
        x = nx, y = ny;
        // The first difference must be advanced before the second, since it needs the second's
        // value from this step.
        d1x += d2x, d1y += d2y;
        d2x += d3x, d2y += d3y;
    }
    return true;
}

// --- Inclusive edges ------------------------------------------------------------------------

// sqrt(2048^2 - (8k)^2) rounded, k = 0 ... 255.
const int32_t* circleTable() {
    // Filled on the first call and shared afterwards. The entries fall from 2048 to 181, so none
    // is zero.
    static const struct Table {
        int32_t v[256];
        Table() {
            for (int k = 0; k < 256; ++k) v[k] = int32_t(std::lround(std::sqrt(2048.0 * 2048.0 - 64.0 * k * k)));
        }
    } table;
    return table.v;
}

// How far to pull in a painted end, given the distance d from the line's end to the row's centre,
// which must not be negative. The result grows with the distance: 600 for d = 0, 794 for d = 1024
// and 2047 from 2048 on, where the table is no longer read.
int32_t narrowing(int64_t d) {
    const int32_t t = d < 2048 ? circleTable()[d >> 3] : 1;
    return 2048 - rnd(0.7071f * float(t));
}

// Splits an edge into up to three records: rows above its first sampled centre, rows it winds, and
// rows below. The outer two carry no winding and are painted only at turns, level edges and
// shallow slopes, or held until the neighbouring edge shows whether they are needed.
bool CScanner::addEdgeInclusive(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    int dir;
    uint32_t w;
    int32_t top, bottom, xTop, xBot;
    if (y0 < y1) {
        dir = 1, w = m_increment, top = y0, bottom = y1, xTop = x0, xBot = x1;
    } else {
        // A level edge takes this branch with top equal to bottom. It samples no row, so its
        // winding value is never filed.
        dir = y0 == y1 ? 0 : 2, w = 0u - m_increment, top = y1, bottom = y0, xTop = x1, xBot = x0;
    }
    auto isReversal = [](int a, int b) { return (a == 1 && b == 2) || (a == 2 && b == 1); };
    // Bit 1 paints the rows above the edge, bit 2 those below it. The direction numbers fit these
    // bits: an edge that goes down (1) after one that went up turns at its top, one that goes up
    // (2) after one that went down turns at its bottom.
    int flags;
    if (m_firstEdge) {
        m_firstEdge = false;
        m_startX = x0, m_startY = y0;
        flags = dir == 0 ? 3 : 0;
    } else {
        flags = 0;
        // An edge that ends on the start point closes the figure, wherever in the outline that
        // happens.
        if (x1 == m_startX && y1 == m_startY) {
            if (dir != m_firstDir) {
                // The first edge's held end row is needed after all, since the outline doesn't run
                // straight on through the start point.
                if (m_slotA.state == 1 && !file(m_slotA.edge, m_slotA.row)) return false;
                // Marks the slot as used but not yet free, so that endRows can't fill it again
                // during this call; done() frees it.
                if (m_slotA.state == 1) m_slotA.state = -1;
                // The turn lies at the end of this edge, so the bit comes from the first edge's
                // direction: closing upwards onto an edge that goes down turns at the top, bit 1.
                if (isReversal(dir, m_firstDir)) flags = m_firstDir;
            }
            m_firstEdge = true;
        }
        // A changed direction makes the previous edge's end row visible. While the direction stays
        // the same, the next edge carries on from that row and the held record is just
        // overwritten.
        if (dir != m_lastDir && m_slotB.state == 1) {
            if (!file(m_slotB.edge, m_slotB.row)) return false;
            m_slotB.state = 0;
        }
        if (isReversal(dir, m_lastDir)) flags |= dir;
        if (dir == 0) flags = 3;
    }
    // Level edges at the start leave this at 0, so the first edge that really goes up or down sets
    // the figure's direction.
    if (m_firstDir == 0) {
        m_firstDir = m_lastDir = dir;
    } else {
        if (isReversal(dir, m_lastDir)) ++m_reversals;
        if (dir != 0) m_lastDir = dir;
    }
    auto done = [&]() {
        if (m_slotA.state == -1) m_slotA.state = 0;
        return true;
    };
    // Tested only now, because direction, reversals and slots have to follow edges outside the
    // rows too.
    if (top > m_bottomLimit || bottom < m_topLimit) return done();

    // Halved before subtracting, so the difference of two 32-bit values can't overflow. The slope
    // hardly changes, and edges too low to give a height count as slope 0.
    const int32_t hy = (top >> 1) - (bottom >> 1);
    const float E = hy == 0 ? 0.0f : float(double((xTop >> 1) - (xBot >> 1)) / double(hy));
    if (top < m_topLimit) {
        // Moves the upper end along the slope onto the first row, so that x is right for the part
        // that remains.
        xTop = clamp32(int64_t(xTop) + rnd(double(m_topLimit - top) * E));
        top = m_topLimit;
    }
    if (bottom >= m_bottomLimit) {
        if (top < m_bottomLimit) xBot = clamp32(int64_t(xTop) + rnd(double(m_bottomLimit - top) * E));
        bottom = m_bottomLimit;
    }
    const int32_t xMin = std::min(xTop, xBot), xMax = std::max(xTop, xBot);
    // G is the first row whose centre is at or below the top and H the same for the bottom, so
    // rows G to H - 1 are the sampled ones. From y 1.75 to 3.25, G is 2 and H is 3: only the
    // centre at 2.5 is crossed.
    int32_t G = (top + 2047) >> 12;
    const int32_t H = (bottom + 2047) >> 12;
    int64_t Jf = int64_t(top) - F + 2047;
    const int64_t If = int64_t(F) + bottom + 2047;
    if (G == H) {
        // Unit values compared with row indexes, as the original rule does.
        if (Jf < G) flags |= 1;
        if (H < If) flags |= 2;
    }
    bool bumped = false;
    if (Jf < m_topLimit) {
        Jf = m_topLimit;
        // The rows above start at the limit and would leave nothing before G, although this edge
        // has to be painted there. G moves down by one to make room for that row, and bumped keeps
        // the extra row out of the advance of x.
        if (int64_t(m_topLimit) >= int64_t(G) * 4096 && G == H && (flags & 1)) {
            ++G;
            bumped = true;
        }
    }
    const int32_t J = int32_t(Jf >> 12);
    // Rows from J up to, but not including, Q are those the edge touches at all. In the example
    // from 1.75 to 3.25 they are 1 to 3: row 1 above, row 2 wound, row 3 below.
    const int32_t Q = int32_t(std::min<int64_t>(m_bottomLimit, If) >> 12);
    int32_t K = mathFloatToFixed12(E);
    int32_t N = 0, M = 0;
    if (m_exceedsPixel) {
        N = narrowing(std::llabs(int64_t(J) * 4096 + 2048 - top));
        M = narrowing(std::llabs(int64_t(H) * 4096 + 2048 - bottom));
    }
    // The way x travels from the top to the centre of row J; negative when that centre lies above
    // the top.
    const int32_t b = rnd((double(J) * 4096 - top + 2048) * E);
    int64_t Fp = F;
    // One unsigned comparison for K outside -4095 to 4095, a slope of about a pixel or more each
    // row. Such an edge crosses several pixels in a row, so the half extent becomes half its run:
    // slope 3 gives 6144, or 3 pixels in all. Its end rows are always painted.
    if (uint32_t(K) + 4095u > 8190u) {
        Fp = std::llabs(int64_t(rnd(double(F) * E)));
        flags = 3;
    }
    // The edge's own x range, with the end rounded up to a whole pixel once it is shifted down by
    // 12.
    int64_t left = int64_t(xMin) - F + 2048, right = int64_t(xMax) + F + 2047;
    // The slope or the offset doesn't fit, so the edge is treated as upright and each row gets its
    // full x range.
    if (K == 0x7fffffff || K == -0x7fffffff || b == INT32_MIN || Fp > (int64_t(1) << 30)) {
        K = 0;
    } else if (K > 0) {
        // The narrowing follows the ends: with a positive slope the top end lies on the left and
        // the bottom end on the right.
        left += N, right -= M;
    } else if (K < 0) {
        left += M, right -= N;
    }
    // With the normal half extent the two constants cancel and x is the position at the row's
    // centre. At x 5.3 the record covers 21709 to 25805, which shifts down to the pixel from 5 to
    // 6.
    int64_t xs = int64_t(xTop) + b - Fp + 2048;

    auto record = [&](int32_t rowsLeft, uint32_t winding, int64_t x, int64_t width, int64_t l, int64_t r) {
        ScanEdge e{};
        e.rowsLeft = rowsLeft;
        e.winding = winding;
        e.x = clamp32(x);
        e.width = clamp32(width);
        e.left = clamp32(l);
        e.right = clamp32(r);
        e.step = K;
        return e;
    };
    // Where an end-row record goes: painted, held for the next edge, held for
    // the figure's closing edge, or dropped.
    auto endRows = [&](const ScanEdge& e, int32_t row, bool paint, bool forNext) {
        if (paint) return file(e, row);
        if (forNext) {
            m_slotB = {1, row, e};
        } else if (m_slotA.state == 0) {
            m_slotA = {1, row, e};
        }
        return true;
    };

    if (J < G) {
        ScanEdge e;
        if (K != 0) {
            e = record(G - J - 1, 0, xs, 2 * Fp, left, right);
            xs += int64_t(K) * (G - J - (bumped ? 1 : 0));
        } else {
            const int64_t width = right - left;
            const int64_t x = left;
            left += N, right -= N;
            e = record(G - J - 1, 0, x, width, left, right);
        }
        // An edge that goes up ends at its top, so what happens there is for the next edge to
        // decide. One that goes down starts there.
        if (!endRows(e, J, (flags & 1) != 0, dir == 2)) return false;
    }
    if (G < H) {
        ScanEdge e;
        if (K != 0) {
            e = record(H - G - 1, w, xs, 2 * Fp, left, right);
            xs += int64_t(K) * (H - G);
        } else {
            e = record(H - G - 1, w, left, right - left, left, right);
        }
        if (!file(e, G)) return false;
    }
    if (H < Q) {
        ScanEdge e;
        if (K != 0) {
            e = record(Q - H - 1, 0, xs, 2 * Fp, left, right);
        } else {
            const int64_t width = right - left;
            const int64_t x = left;
            // The full extent is already in x and width. The narrowed bounds take effect because
            // the builders start at the larger of x and left and stop at the smaller of the two
            // ends.
            left += M, right -= M;
            e = record(Q - H - 1, 0, x, width, left, right);
        }
        // The mirror case: an edge that goes down ends at its bottom and leaves the row to the
        // next edge.
        if (!endRows(e, H, (flags & 2) != 0, dir == 1)) return false;
    }
    return done();
}

// --- Centre edges -------------------------------------------------------------------------

bool CScanner::addEdgeCentre(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    int32_t top = std::min(y0, y1), bottom = std::max(y0, y1);
    int32_t xTop = y0 < y1 ? x0 : x1;
    const int32_t xBot = y0 < y1 ? x1 : x0;
    const uint32_t w = y0 < y1 ? m_increment : 0u - m_increment;
    // Edges that don't reach between the limits can be skipped outright, as this mode keeps no
    // state from edge to edge here.
    if (top >= m_bottomLimit || bottom <= m_topLimit) return true;
    const int32_t hy = (top >> 1) - (bottom >> 1);
    const float E = hy == 0 ? 0.0f : float(double((xTop >> 1) - (xBot >> 1)) / double(hy));
    if (top < m_topLimit) {
        xTop = clamp32(int64_t(xTop) + rnd(double(m_topLimit - top) * E));
        top = m_topLimit;
    }
    // Rows count when their centre is at or below the top and strictly above the bottom. Two edges
    // that meet on a centre therefore count it once between them.
    const int32_t r0 = (top + 2047) >> 12;
    const int32_t r1 = (std::min(bottom, m_bottomLimit - 1) + 2047) >> 12;
    const int32_t n = r1 - r0;
    // No row centre is crossed. Thin parts made of such edges are found through their column
    // crossings instead.
    if (n <= 0) return true;
    const int32_t K = mathFloatToFixed12(E);
    ScanEdge e{};
    e.rowsLeft = n - 1;
    e.winding = w;
    // The 2047 makes x >> 12 the first pixel whose centre is at or right of the crossing: 5.3
    // gives 5, whose centre is 5.5, and 5.6 gives 6.
    e.x = clamp32(int64_t(xTop) + rnd((double(r0) * 4096 - top + 2048) * E) + 2047);
    e.step = K;
    e.width = 0;
    e.left = e.right = e.x;
    const int32_t last = clamp32(int64_t(e.x) + int64_t(K) * (n - 1));
    if (K > 0)
        e.right = last;
    else
        e.left = last;
    return file(e, r0);
}

// Records where a line crosses column centres, so that addDropoutMarkers can find parts that lie
// between two row centres. It also tracks runs of rightward lines, which depends on the lines
// coming in outline order.
bool CScanner::addColumnCrossings(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    const int32_t c0 = (x0 + 2047) >> 12, c1 = (x1 + 2047) >> 12;
    const bool rightward = c0 < c1;
    int32_t runIndex = -1;
    if (c0 != c1) {
        if (rightward) {
            // Another line to the right extends the run at hand. Lines that cross no column centre
            // neither extend it nor end it.
            if (m_lastRightward && m_runs.size() > 0) {
                RightwardRun& r = m_runs[m_runs.size() - 1];
                r.x0 = std::min(r.x0, x0 + 2048);
                r.x1 = std::max(r.x1, x1 + 2048);
            } else if ((m_runs.size() == m_runs.capacity() && !m_runs.reserveExactly(m_runs.capacity() + 20)) ||
                       !m_runs.push({x0 + 2048, x1 + 2048})) {
                return false;
            }
            m_lastRightward = true;
            runIndex = int32_t(m_runs.size() - 1);
        } else {
            m_lastRightward = false;
        }
    }
    if (m_columnFirstEdge) {
        m_columnFirstEdge = false;
        m_columnStartX = x0, m_columnStartY = y0;
        m_figureFirstRightward = rightward && c0 != c1;
        m_figureFirstRun = runIndex;
    } else if (x1 == m_columnStartX && y1 == m_columnStartY) {
        m_columnFirstEdge = true;
        // The start point may lie in the middle of a run. The first and last runs are then given
        // the same extent: first 5 to 9 and last 2 to 5 both become 2 to 9.
        if (rightward && c0 != c1 && m_figureFirstRightward && m_figureFirstRun >= 0 && runIndex >= 0) {
            m_runs[size_t(m_figureFirstRun)].x0 = m_runs[size_t(runIndex)].x0;
            m_runs[size_t(runIndex)].x1 = m_runs[size_t(m_figureFirstRun)].x1;
        }
    }
    // Returns only after the figure's start and end have been tracked, as lines without a crossing
    // can open or close it too.
    if (c0 == c1) return true;
    const float s = float(double(y0 - y1) / double(x0 - x1));
    const int32_t stepY = mathFloatToFixed12(s);
    int32_t from, to;
    int64_t y;
    uint32_t winding;
    if (rightward) {
        from = c0, to = c1;
        y = int64_t(y0) + rnd((double(c0) * 4096 - x0 + 2048) * s);
        // Only the opposite signs matter here: a column is inside between two crossings that
        // cancel.
        winding = 0u - m_increment;
    } else {
        from = c1, to = c0;
        y = int64_t(y1) + rnd((double(c1) * 4096 - x1 + 2048) * s);
        winding = m_increment;
    }
    for (int32_t c = from; c < to; ++c, y += stepY) {
        // The column is skipped, but the loop still advances y, so later columns keep their true
        // position.
        if (c < m_firstColumn || c > m_lastColumn) continue;
        const int32_t at = clamp32(y + 2047);
        if (m_crossings.size() >= size_t(INT32_MAX)) return false;
        // By 400 entries (the pool grows a large block in place: measured no
        // slower than by a quarter on 800000 crossings).
        if (m_crossings.size() == m_crossings.capacity() && !m_crossings.reserveExactly(m_crossings.capacity() + 400))
            return false;
        if (!m_crossings.push({at, -1, winding, runIndex})) return false;
        // Taken after the push, which may have moved the array; the link pointers below stay valid
        // because nothing is added while they are in use.
        const int32_t added = int32_t(m_crossings.size() - 1);
        // Into the column's list, before the first crossing not above it.
        int32_t* link = &m_columnHeads[size_t(int64_t(c) - m_firstColumn)];
        while (*link >= 0 && m_crossings[size_t(*link)].y < at) link = &m_crossings[size_t(*link)].next;
        m_crossings[size_t(added)].next = *link;
        *link = added;
    }
    return true;
}

// Follows the winding down each column and looks for stretches of the shape that contain no pixel
// centre. The rows can't see such a stretch, so each one that is thick enough gets a one-pixel
// record in the row of its middle.
bool CScanner::addDropoutMarkers() {
    // Thinnest stretch to be marked: 1/32 pixel in mode 2, otherwise 1/8.
    const int32_t minimum = m_mode == 2 ? 128 : 512;
    for (size_t column = 0; column < m_columnHeads.size(); ++column) {
        const int64_t c = m_firstColumn + int64_t(column);
        uint32_t s = 0;
        int32_t ye = 0, r = -1;
        for (int32_t i = m_columnHeads[column]; i >= 0; i = m_crossings[size_t(i)].next) {
            const ColumnCrossing& x = m_crossings[size_t(i)];
            // The sum was zero, so this crossing enters the shape. Its position and run are kept
            // until the sum returns to zero.
            if (s == 0) {
                ye = x.y;
                r = x.run;
                s = x.winding;
                continue;
            }
            const uint32_t s2 = s + x.winding;
            if (s2 == 0) {
                const int32_t yx = x.y;
                // Equal rows after the bias mean that no row centre lies between entry and exit.
                if ((ye >> 12) == (yx >> 12)) {
                    // A run is known only for a rightward line; if the entry was not one, the
                    // exit's is used.
                    if (r < 0) r = x.run;
                    if (yx - ye >= minimum) {
                        // Takes the two biases of 2047 off again and halves. Entry at 3.6 and exit
                        // at 3.9 are stored as 16793 and 18021, giving 15360, or 3.75, so the
                        // marker goes to row 3.
                        const int32_t mid = int32_t((int64_t(ye) + yx - 4094) >> 1);
                        if (m_topLimit <= mid && mid < m_bottomLimit) {
                            ScanEdge e{};
                            e.rowsLeft = 0;
                            e.winding = 0;
                            // A quarter into the column, so x >> 12 gives the column itself and
                            // the marker sorts among the row's crossings.
                            e.x = e.left = clamp32(int64_t(c) * 4096 + 1024);
                            e.right = clamp32(int64_t(e.x) + 2048);
                            // The run index travels in the step field, which buildCentre reads
                            // only as an index when the winding is 0.
                            e.step = r;
                            e.width = 2048;
                            if (!file(e, mid >> 12)) return false;
                        }
                    }
                }
            }
            s = s2;
        }
    }
    return true;
}

// --- Building bands -------------------------------------------------------------------------

// Rows of spans turned into bands: equal consecutive rows share one band.
class CBandWriter {
public:
    // The x values start with room for `initial` and grow by it.
    bool start(size_t initial) {
        // At least one span, so that growing by this amount makes progress.
        m_initial = std::max<size_t>(initial, 2);
        return m_values.reserveExactly(m_initial);
    }
    // Room for `spans` more spans, growing by the initial size (or by
    // `step` values) while there is less.
    bool makeRoom(size_t spans, size_t step = 0) {
        const size_t by = step ? step : m_initial;
        size_t capacity = m_values.capacity();
        while ((capacity - m_values.size()) / 2 < spans) capacity += by;
        return m_values.reserveExactly(capacity);
    }
    size_t room() const { return (m_values.capacity() - m_values.size()) / 2; }
    bool growBy(size_t values) { return m_values.reserveExactly(m_values.capacity() + values); }
    size_t initial() const { return m_initial; }
    // Marks where the row's values begin. Each row is a beginRow, its spans from left to right and
    // an endRow, with rows handed over in ascending order and without gaps, since a band lasts
    // until the next one's y.
    bool beginRow() {
        m_rowStart = m_values.size();
        return true;
    }
    // From pixel a up to, but not including, b.
    bool span(int32_t a, int32_t b) { return m_values.push(a) && m_values.push(b); }
    // The spans of the current row so far.
    size_t rowCount() const { return m_values.size() - m_rowStart; }
    int32_t& rowValue(size_t i) { return m_values[m_rowStart + i]; }
    void dropLastSpan() { m_values.resize(m_values.size() - 2); }
    bool endRow(int32_t y) {
        const int32_t n = int32_t(m_values.size() - m_rowStart);
        if (m_bands.size() > 0) {
            Band& last = m_bands[m_bands.size() - 1];
            if (last.n == n && std::equal(m_values.data() + last.first, m_values.data() + last.first + size_t(n),
                                          m_values.data() + m_rowStart)) {
                // The row repeats the last band, so its values are taken back and the band simply
                // lasts longer. A rectangle of any height thus needs one band.
                m_values.resize(m_rowStart);
                return true;
            }
        }
        // Empty rows above the shape make no band, so the first band always has spans.
        if (n == 0 && m_bands.size() == 0) return true;
        // Notes an empty band once the shape has begun. If this is set, finish doesn't claim that
        // every band holds one span.
        if (n == 0) m_beganEmpty = true;
        return m_bands.push({y, n, m_rowStart});
    }
    // The shape: the closing band at y (the trailing empty band becomes it).
    TulnShape* finish(int32_t y, uint32_t flagsWhenOneSpan, bool centre) {
        if (m_values.size() == 0 || m_bands.size() == 0) return getEmptyTulnShape();
        // A trailing empty band already begins where the shape ends, so it serves as the closing
        // one; SIZE_MAX stands for having no values.
        if (m_bands[m_bands.size() - 1].n == 0)
            m_bands[m_bands.size() - 1].first = SIZE_MAX;
        else if (!m_bands.push({y, 0, SIZE_MAX}))
            return nullptr;
        const size_t count = m_bands.size();
        CPoolArray<TulnShapeBand> bands;
        if (!bands.assignZeroed(count)) return nullptr;
        bool oneSpan = true;
        for (size_t i = 0; i < count; ++i) {
            const Band& b = m_bands[i];
            // Pointers are formed only here. While rows were being added the values could move,
            // which is why bands keep offsets.
            bands[i] = {b.y, b.n, b.first == SIZE_MAX ? nullptr : m_values.data() + b.first};
            if (i + 1 < count && b.n != 2) oneSpan = false;
        }
        // One band with one span, plus the closing band, is a rectangle.
        const bool single = count == 2 && m_bands[0].n == 2;
        uint32_t flags = 0;
        if (centre) {
            flags = kTulnShapeAntiAliased | (single ? kTulnShapeRectangle : 0);
        } else if (oneSpan && !m_beganEmpty) {
            flags = flagsWhenOneSpan | (single ? kTulnShapeRectangle : 0);
        }
        TulnShape* s = makeTulnShape(bands.data(), count, m_values.data(), m_values.size(), flags, 0);
        // Only the inclusive builders mark shapes whose bands all hold one span.
        if (s && (centre || m_beganEmpty)) s->flags &= ~kTulnShapeOneSpan | (flags & kTulnShapeOneSpan);
        return s;
    }

private:
    struct Band {
        int32_t y;
        int32_t n;
        size_t first;
    };
    CPoolArray<Band> m_bands;
    CPoolArray<int32_t> m_values;
    size_t m_rowStart = 0;
    size_t m_initial = 2;
    bool m_beganEmpty = false;
};

TulnShape* CScanner::build() {
    if (m_centre) return buildCentre();
    // One figure whose direction in y turns twice around it: at most one span a row.
    const int wrap = (m_firstDir | m_lastDir) == 3 ? 1 : 0;
    return int64_t(wrap) + m_reversals == 2 ? buildMonotone() : buildInclusive();
}

// A single y-monotone figure: the records that go on below a row are held in
// two slots, and while both are held and no new record starts the rows only
// step their x, two additions a row.
TulnShape* CScanner::buildMonotone() {
    struct Slot {
        bool held = false;
        // Kept apart from the record's own rowsLeft, which stays as it was filed.
        int32_t rows = 0;  // rows still to cover after the current one
        ScanEdge e{};
    };
    Slot L, R;
    CBandWriter writer;
    // At most one span a row.
    if (!writer.start(2 * m_buckets.size())) return nullptr;
    // Counts records not met yet; the loop ends when it reaches zero and neither slot is held.
    size_t remaining = m_filed;
    size_t index = 0;
    while (index < m_buckets.size() && !m_buckets[index]) ++index;
    // Leading empty buckets are skipped, and bucket 0 stands for the row above m_firstRow.
    int32_t row = m_firstRow - 1 + int32_t(index);
    auto start = [](const ScanEdge& e) { return int64_t(std::max(e.x, e.left)); };
    auto end = [](const ScanEdge& e) { return std::min<int64_t>(e.right, int64_t(e.x) + e.width); };
    auto bucketCount = [&](size_t at) { return listLength(bucketAt(at)); };
    while (remaining > 0 || L.held || R.held) {
        int64_t S = INT64_MAX, Ee = INT64_MIN;
        for (Slot* slot : {&L, &R}) {
            if (!slot->held) continue;
            // Held records move before the row is drawn, while new ones are drawn at the x they
            // were filed with.
            slot->e.x = clamp32(int64_t(slot->e.x) + slot->e.step);
            --slot->rows;
            S = std::min(S, start(slot->e));
            Ee = std::max(Ee, end(slot->e));
        }
        for (const ScanEdge* filed = bucketAt(index); filed; filed = filed->next) {
                const ScanEdge& e = *filed;
                --remaining;
                // Everything in the row is joined into one span from the smallest start to the
                // largest end; the winding isn't needed for a figure with two sides.
                S = std::min(S, start(e));
                Ee = std::max(Ee, end(e));
                // A record for this row alone has done its part and takes no slot.
                if (e.rowsLeft <= 0) continue;
                Slot* slot = !L.held ? &L : !R.held ? &R : nullptr;
                if (!slot) continue;
                slot->held = true;
                slot->rows = e.rowsLeft;
                slot->e = e;
            }
        writer.beginRow();
        if (S != INT64_MAX) {
            // Two sides at the same place with the same slope: the end moves one unit further, and
            // L grows by a unit with every such row.
            const bool coincide = L.held && R.held && L.e.x == R.e.x && L.e.step == R.e.step;
            const int64_t last = Ee + (coincide && Ee < int64_t(L.e.x) + L.e.width + 1 ? 1 : 0);
            const int32_t a = int32_t(S >> 12), b = int32_t(last >> 12);
            if (a < b && !writer.span(a, b)) return nullptr;
            if (coincide) ++L.e.width;
        }
        if (!writer.endRow(row)) return nullptr;
        // Released only after the row was drawn, since a record with no rows left still covers the
        // current one.
        for (Slot* slot : {&L, &R})
            if (slot->held && slot->rows <= 0) slot->held = false;
        ++row, ++index;
        if (!(L.held && R.held)) continue;
        // Both sides go on: their rows until one of them ends are steps only.
        for (int32_t n = std::min(L.rows, R.rows) - 1; n > 0; --n, ++row, ++index) {
            // Records filed in these rows are counted off without being drawn; otherwise the outer
            // loop would wait for them.
            remaining -= bucketCount(index);
            for (Slot* slot : {&L, &R}) {
                slot->e.x = clamp32(int64_t(slot->e.x) + slot->e.step);
                --slot->rows;
            }
            writer.beginRow();
            // The bounds left and right are not applied here. The loop stops one row short of the
            // nearer end, so that the last shared row goes through the full pass, which does apply
            // them.
            const int32_t a = std::min(L.e.x >> 12, R.e.x >> 12);
            const int32_t b = int32_t(std::max((int64_t(L.e.x) + L.e.width) >> 12, (int64_t(R.e.x) + R.e.width) >> 12));
            if (a < b && !writer.span(a, b)) return nullptr;
            if (!writer.endRow(row)) return nullptr;
        }
    }
    return writer.finish(row, kTulnShapeOneSpan, false);
}

// Handles any number of figures and crossings. Each row merges its new records into the active
// list, joins the painted extents by winding, then steps the survivors and sorts them again.
TulnShape* CScanner::buildInclusive() {
    CBandWriter writer;
    if (!writer.start(8 * m_filed)) return nullptr;
    ScanEdge* active = nullptr;  // ascending key
    size_t activeCount = 0;
    size_t remaining = m_filed;
    size_t index = 0;
    while (index < m_buckets.size() && !m_buckets[index]) ++index;
    int32_t row = m_firstRow - 1 + int32_t(index);
    for (; remaining > 0 || active; ++row, ++index) {
        ScanEdge* const head = bucketAt(index);
        const size_t filed = listLength(head);
        remaining -= filed;
        ScanEdge* bucket = sortEdgeRun(head, filed);
        for (ScanEdge* a = bucket; a && a->next; a = a->next) {
            const ScanEdge* b = a->next;
            // head is still the record filed last, not the first of the sorted list. Other records
            // with the same start and the same nonzero slope as their successor are widened by one
            // unit.
            if (a != head && edgeKey(a) == edgeKey(b) && a->step == b->step && a->step != 0) {
                a->width += 1;
                a->right += 1;
            }
        }
        // An active record goes before a new one only when its key is smaller.
        {
            ScanEdge* merged = nullptr;
            ScanEdge** end = &merged;
            while (bucket && active) {
                // A reference, so the advance below moves the right list. On equal keys the new
                // record goes first.
                ScanEdge*& from = edgeKey(active) < edgeKey(bucket) ? active : bucket;
                *end = from;
                end = &from->next;
                from = from->next;
            }
            *end = bucket ? bucket : active;
            active = merged;
            activeCount += filed;
        }
        // One growth is enough: the initial size is eight values for each record filed, far more
        // than the two for each active record that a row can need.
        if (writer.room() < activeCount && !writer.growBy(writer.initial())) return nullptr;
        writer.beginRow();
        ScanEdge* A = active;
        ScanEdge* B = A ? A->next : nullptr;
        // The rows both records still have after the current one, or 0 when the short path doesn't
        // apply.
        const int32_t n = activeCount == 2 ? std::min(A->rowsLeft, B->rowsLeft) : 0;
        if (n > 0) {
            // Two records and no new one: the rows they share are steps of
            // their x only, without the sort.
            const size_t room = writer.room();
            // Sloped sides can add a span in every row. With two upright sides the rows repeat and
            // share a band, so room for a few spans will do.
            if (size_t(n) >= room && (A->step != 0 || B->step != 0 || room < 4) &&
                !writer.growBy(writer.initial() * (2 * size_t(n) / writer.initial() + 1)))
                return nullptr;
            // Taken off in advance for all shared rows and given back after the loop for those not
            // drawn, when a new record ended it early.
            A->rowsLeft -= n;
            B->rowsLeft -= n;
            // Two records bound one span whatever their winding. This first row still respects
            // left and right; the rows after it use x and width alone.
            int32_t S = std::min(edgeKey(A) >> 12, edgeKey(B) >> 12);
            int32_t G = int32_t(std::max(std::min<int64_t>(A->right, int64_t(A->x) + A->width) >> 12,
                                         std::min<int64_t>(B->right, int64_t(B->x) + B->width) >> 12));
            if (S < G && !writer.span(S, G)) return nullptr;
            if (!writer.endRow(row)) return nullptr;
            int32_t consumed = 0;
            // Stops before a row in which something new starts, because that row needs the merge
            // and the winding sum.
            while (consumed < n && !bucketAt(index + 1)) {
                ++consumed;
                ++row, ++index;
                A->x = clamp32(int64_t(A->x) + A->step);
                B->x = clamp32(int64_t(B->x) + B->step);
                writer.beginRow();
                S = std::min(A->x >> 12, B->x >> 12);
                G = int32_t(std::max((int64_t(A->x) + A->width) >> 12, (int64_t(B->x) + B->width) >> 12));
                if (S < G && !writer.span(S, G)) return nullptr;
                if (!writer.endRow(row)) return nullptr;
            }
            A->rowsLeft += n - consumed;
            B->rowsLeft += n - consumed;
            // The sides may have crossed on the way; the list has to be in order again before the
            // survivors are processed.
            if (B->x < A->x) {
                std::swap(A, B);
                A->next = B;
                B->next = nullptr;
                active = A;
            }
        } else {
            if (A) {
                int32_t S = edgeKey(A) >> 12;
                int32_t G = int32_t(std::min<int64_t>(A->right, int64_t(A->x) + A->width) >> 12);
                uint32_t W = A->winding;
                for (const ScanEdge* r = A->next; r; r = r->next) {
                    const int32_t sr = edgeKey(r) >> 12;
                    const int64_t e = std::min<int64_t>(r->right, int64_t(r->x) + r->width);
                    S = std::min(S, sr);
                    // A new span starts only past the end of the painted extent and outside the
                    // shape. Pixels 2-3 with winding 1, 7-8 with -1 and 8-9 with 0 give one span
                    // from 2 to 9: the inside bridges the first gap, and the last record touches.
                    if (sr > G && W == 0) {
                        if (S < G && !writer.span(S, G)) return nullptr;
                        S = sr;
                    }
                    G = std::max(G, int32_t(e >> 12));
                    W += r->winding;
                }
                if (S < G && !writer.span(S, G)) return nullptr;
            }
            if (!writer.endRow(row)) return nullptr;
        }
        // Records with rows left go on to the next row, sorted again.
        ScanEdge* kept = nullptr;
        ScanEdge** end = &kept;
        activeCount = 0;
        for (ScanEdge* e = active; e;) {
            ScanEdge* next = e->next;
            if (e->rowsLeft >= 1) {
                --e->rowsLeft;
                e->x = clamp32(int64_t(e->x) + e->step);
                *end = e;
                end = &e->next;
                ++activeCount;
            }
            e = next;
        }
        *end = nullptr;
        // Steps differ from record to record, so the order by key can change from one row to the
        // next.
        active = sortEdgeRun(kept, activeCount);
    }
    return writer.finish(row, kTulnShapeOneSpan, false);
}

// Fills between crossings by pixel centres and, within each row, gives parts and gaps that contain
// no centre a pixel of their own. The pending span is held back as long as possible, since a later
// crossing or marker may still extend or shorten it.
TulnShape* CScanner::buildCentre() {
    CBandWriter writer;
    if (!writer.start(10 * m_filed)) return nullptr;
    ScanEdge* active = nullptr;  // ascending x
    size_t remaining = m_filed;
    size_t index = 0;
    while (index < m_buckets.size() && !m_buckets[index]) ++index;
    int32_t row = m_firstRow - 1 + int32_t(index);
    auto insertByX = [](ScanEdge** list, ScanEdge* e) {
        ScanEdge** at = list;
        while (*at && (*at)->x < e->x) at = &(*at)->next;
        e->next = *at;
        *at = e;
    };
    size_t activeCount = 0;
    for (; remaining > 0 || active; ++row, ++index) {
        for (ScanEdge* e = bucketAt(index); e;) {
            ScanEdge* next = e->next;
            insertByX(&active, e);
            --remaining;
            ++activeCount;
            e = next;
        }
        if (writer.room() < activeCount && !writer.growBy(writer.initial())) return nullptr;
        writer.beginRow();
        uint32_t W = 0;
        // State of the row's span: 0 nothing yet, 1 open from S, 2 complete from S to E but not
        // emitted.
        int K = 0;
        int32_t S = 0, E = 0;
        int32_t I = 0, T = 0;
        bool mark = false;
        int32_t markRun = -1;
        size_t lastEmitEnd = SIZE_MAX;  // index of the last span emitted in this row
        auto emit = [&](int32_t a, int32_t b) {
            if (a >= b) return true;
            lastEmitEnd = writer.rowCount();
            return writer.span(a, b);
        };
        // The next row's list: appended while x ascends, else inserted.
        ScanEdge* following = nullptr;
        ScanEdge* last = nullptr;
        size_t kept = 0;
        for (ScanEdge* Rp = active; Rp;) {
            ScanEdge& R = *Rp;
            // Read first, because keeping the record for the next row overwrites its link.
            ScanEdge* const after = R.next;
            const int32_t p = R.x >> 12;
            const bool marker = R.winding == 0;
            // A marker inside the shape makes sure that its pixel is covered: the span's end is
            // set to at least p + 1, and the exit crossing can only move it further right.
            if (marker && W != 0) {
                markRun = R.step;
                if (K == 1) {
                    E = p + 1, K = 2;
                } else if (p >= E) {
                    E = p + 1, K = 2;
                }
            } else if (marker) {
                mark = true;
                markRun = R.step;
                if (K == 1 && S < p) {
                    E = p + 1, K = 2;
                } else if (K == 2 && E > p) {
                } else if (K == 2 && E == p) {
                    E = p + 1;
                } else {
                    // The next crossing falls in the very next pixel, so the span is left open for
                    // it and both come out as one.
                    const bool joins = after && (after->x >> 12) == p + 1;
                    if (joins) {
                        if (K == 2 && !emit(S, E)) return nullptr;
                        if (K != 1) S = p;
                        K = 1;
                    } else {
                        if (K == 2 && !emit(S, E)) return nullptr;
                        S = p, E = p + 1, K = 2;
                    }
                }
            } else if (W == 0) {
                if (K == 0) {
                    I = R.x, S = p, K = 1;
                } else if (K == 2) {
                    if (E < p) {
                        if (!emit(S, E)) return nullptr;
                        // The part before already reaches past this pixel; it is reopened with its
                        // old start.
                        I = R.x, S = p, K = 1;
                    } else if (E > p) {
                        K = 1;
                    } else {
                        // The spans touch, so the gap between them holds no pixel centre. It is
                        // measured from the last exit, or from the end of the marker's run if a
                        // marker came in between.
                        const int32_t Tp =
                            mark && markRun >= 0 && size_t(markRun) < m_runs.size() ? m_runs[size_t(markRun)].x1 : T;
                        if (R.x <= Tp) {
                            K = 1;
                        } else if ((int64_t(Tp) + R.x) & 4096) {
                            if (!emit(S, E)) return nullptr;
                            I = R.x, S = p + 1, K = 1;
                        } else if (E == S + 1) {
                            // Leaving out pixel p - 1 would use up the whole earlier span, so it
                            // is replaced by the new one.
                            I = R.x, S = p, K = 1;
                        } else {
                            E = E - 1;
                            if (!emit(S, E)) return nullptr;
                            I = R.x, S = p, K = 1;
                        }
                    }
                }
            } else if (W + R.winding == 0) {
                T = R.x;
                // A part at most 1/8 pixel wide gets a fixed value with the tested bit set, so it
                // takes the pixel at its own position; wider ones are judged by their middle.
                I = T - I <= 512 ? 2048 : int32_t((int64_t(I) + T) >> 1);
                const int32_t q = T >> 12;
                // A marker may already have set an end further right, and that end is kept.
                if (K != 2 || q > E) E = q;
                if (E > S) {
                    K = 2;
                } else if (E == S && (I & 2048)) {
                    E = S + 1, K = 2;
                } else {
                    S = E - 1;
                    // The pixel on the left may belong to the span emitted last. That span is then
                    // taken back and extended, so the two don't overlap.
                    if (lastEmitEnd != SIZE_MAX && writer.rowCount() >= 2 &&
                        writer.rowValue(writer.rowCount() - 1) >= S) {
                        S = writer.rowValue(writer.rowCount() - 2);
                        writer.dropLastSpan();
                        lastEmitEnd = SIZE_MAX;
                    }
                    K = 2;
                }
            }
            // Added after the cases above, which depend on the sum to the left of this crossing.
            W += R.winding;
            if (!marker) {
                // A marker speaks for the gap it stands in, and a crossing ends that gap. Markers
                // themselves are not kept for the next row.
                mark = false;
                if (R.rowsLeft >= 1) {
                    --R.rowsLeft;
                    R.x = clamp32(int64_t(R.x) + R.step);
                    ++kept;
                    // Crossings mostly keep their order, so appending is the usual case and the
                    // search is left for those that overtook another.
                    if (!last || last->x < R.x) {
                        R.next = nullptr;
                        if (last)
                            last->next = Rp;
                        else
                            following = Rp;
                        last = Rp;
                    } else {
                        insertByX(&following, Rp);
                    }
                }
            }
            Rp = after;
        }
        // The row's last span is still pending at this point.
        if (K == 2 && !emit(S, E)) return nullptr;
        // A row's spans must ascend without overlap for the band records.
        for (size_t v = 2; v < writer.rowCount(); v += 2)
            if (writer.rowValue(v) <= writer.rowValue(v - 1)) {
                writer.rowValue(v - 1) = std::max(writer.rowValue(v - 1), writer.rowValue(v + 1));
                // INT32_MIN can't be a real pixel bound, as those come from 32-bit positions
                // shifted down by 12, so it can mark a span as removed.
                writer.rowValue(v) = writer.rowValue(v + 1) = INT32_MIN;
            }
        {
            // Squeeze out spans merged above.
            size_t out = 0;
            for (size_t v = 0; v < writer.rowCount(); v += 2)
                if (writer.rowValue(v) != INT32_MIN) {
                    writer.rowValue(out) = writer.rowValue(v);
                    writer.rowValue(out + 1) = writer.rowValue(v + 1);
                    out += 2;
                }
            while (writer.rowCount() > out) writer.dropLastSpan();
        }
        if (!writer.endRow(row)) return nullptr;
        // The survivors are already stepped and in order, so the next row only has to insert its
        // new records.
        active = following;
        activeCount = kept;
    }
    return writer.finish(row, 0, true);
}

// --- Rectangles ----------------------------------------------------------------------------

bool same(float a, float b) { return std::floor(a) == std::floor(b) || std::fabs(a - b) <= 0.01f; }

bool isTulnPathRectangle(const TulnPath* path) {
    if (path->count != 3 && path->count != 4) return false;
    for (int32_t i = 0; i < path->count; ++i)
        if (path->kinds[i] != 1) return false;
    const float* s0 = path->points;
    const float* s1 = path->points + 4;
    const float* s2 = path->points + 8;
    // x0 y0 x1 y1 of each line.
    if (std::fabs(s0[2] - s0[0]) > std::fabs(s0[3] - s0[1])) {
        if (s0[2] > s0[0]) {
            // Negated values compare the rounding up instead of down, as the right and bottom
            // edges need. 5.2 and 5.8 both round up to 6 and match, while 5.0 and 5.2 don't.
            if (!same(s0[0], s2[2]) || !same(-s0[2], -s2[0])) return false;
        } else if (!same(s0[2], s2[0]) || !same(-s0[0], -s2[2])) {
            return false;
        }
        // The second side's direction tells whether the first or the third side is the upper one,
        // which is compared by rounding down.
        if (s1[3] > s1[1]) {
            if (!same(s0[1], s0[3]) || !same(-s2[1], -s2[3])) return false;
        } else if (!same(s2[1], s2[3]) || !same(-s0[1], -s0[3])) {
            return false;
        }
    } else {
        if (s0[3] > s0[1]) {
            if (!same(s0[1], s2[3]) || !same(-s0[3], -s2[1])) return false;
        } else if (!same(s0[3], s2[1]) || !same(-s0[1], -s2[3])) {
            return false;
        }
        if (s1[2] > s1[0]) {
            if (!same(s0[0], s0[2]) || !same(-s2[0], -s2[2])) return false;
        } else if (!same(s2[0], s2[2]) || !same(-s0[0], -s0[2])) {
            return false;
        }
    }
    if (path->count == 4) {
        const float* s3 = path->points + 12;
        // The fourth line has to return to the start exactly. With three lines, the closing side
        // is implied.
        if (s3[2] != s0[0] || s3[3] != s0[1]) return false;
    }
    return true;
}

// The smallest pixel rectangle that holds the bounds: minimum rounded down, maximum rounded up.
// From 1.25 to 3.5 gives 1 to 4.
TulnShape* makeShapeFromBounds(float minX, float minY, float maxX, float maxY) {
    minX = std::max(minX, -500000.0f), maxX = std::min(maxX, 500000.0f);
    minY = std::max(minY, -500000.0f), maxY = std::min(maxY, 500000.0f);
    // Written with negations, so that NaN bounds give the empty shape too.
    if (!(minX <= maxX) || !(minY <= maxY)) return getEmptyTulnShape();
    const int32_t x0 = mathFloatToFixed12(minX) >> 12;
    int32_t x1 = (mathFloatToFixed12(maxX) + 4095) >> 12;
    // Bounds without width on a whole pixel, such as 2.0 to 2.0, still get one pixel, here 2 to 3.
    if (x1 == x0) ++x1;
    const int32_t y0 = mathFloatToFixed12(minY) >> 12;
    int32_t y1 = (mathFloatToFixed12(maxY) + 4095) >> 12;
    if (y1 == y0) ++y1;
    return makeRectTulnShape(x0, y0, x1, y1);
}

}  // namespace

// --- Paths ----------------------------------------------------------------------------------

TulnPath* makeTulnPath() {
    void* block = shapePoolAllocZeroed(sizeof(TulnPath));
    if (!block) return nullptr;
    auto* path = new (block) TulnPath();
    // This one reference belongs to the caller.
    path->refs = 1;
    path->kind = 1;
    return path;
}

// Adds a segment and returns its floats for the caller to fill in: four, or eight for kind 2. The
// pointer holds until the next append, which may move the block. Null means that memory ran out or
// the path is too long.
float* appendTulnPathSegment(TulnPath* path, uint8_t kind) {
    static float marker[4];
    // Ending a figure on an empty path stores nothing. The shared buffer is returned so that the
    // caller can tell this from a failure.
    if (kind == 3 && path->count == 0) return marker;
    const int32_t needed = path->count + (kind == 2 ? 2 : 1);
    if (needed > path->capacity) {
        int32_t capacity = path->capacity;
        // From 20000 slots on by a quarter: steps of 200 would copy a long
        // path over and over (quadratic in its length).
        while (capacity < needed) capacity += capacity < 200 ? 20 : capacity < 20000 ? 200 : capacity / 4;
        // At 17 bytes a slot, this bound also keeps the block's size well within range.
        if (capacity > (1 << 26)) return nullptr;
        // One block holds all the points, 16 bytes a slot, and behind them one kind byte a slot,
        // hence 17.
        void* block = shapePoolResize(path->points, size_t(capacity) * 17);
        if (!block) return nullptr;
        auto* points = static_cast<float*>(block);
        auto* kinds = reinterpret_cast<uint8_t*>(points + size_t(capacity) * 4);
        // The kind bytes followed the old point area; move them after the new one.
        std::memmove(kinds, reinterpret_cast<uint8_t*>(points + size_t(path->capacity) * 4), size_t(path->count));
        path->points = points;
        path->kinds = kinds;
        path->capacity = capacity;
    }
    float* slot = path->points + size_t(path->count) * 4;
    path->kinds[path->count++] = kind;
    // The second slot of a curve carries the kind as well, so the bounds include the points stored
    // there.
    if (kind == 2) path->kinds[path->count++] = 2;
    // The floats are not filled in yet, so the bounds have to wait until they are needed.
    path->boundsValid = false;
    return slot;
}

void computeTulnPathBounds(TulnPath* path) {
    if (path->count == 0) {
        path->minX = path->minY = path->maxX = path->maxY = 0;
        path->boundsValid = false;
        return;
    }
    bool first = true;
    for (int32_t i = 0; i < path->count; ++i) {
        // Slots of other kinds carry no points and are skipped, except in the first slot. For
        // curves the control points are counted, and as a cubic stays within their hull, the
        // bounds can be too large but not too small.
        if (path->kinds[i] != 1 && path->kinds[i] != 2 && i != 0) continue;
        const float* p = path->points + size_t(i) * 4;
        for (int k = 0; k < 2; ++k) {
            const float x = p[2 * k], y = p[2 * k + 1];
            if (!std::isfinite(x) || !std::isfinite(y)) continue;
            if (first) {
                path->minX = path->maxX = x;
                path->minY = path->maxY = y;
                first = false;
            } else {
                path->minX = std::min(path->minX, x), path->maxX = std::max(path->maxX, x);
                path->minY = std::min(path->minY, y), path->maxY = std::max(path->maxY, y);
            }
        }
    }
    path->boundsValid = true;
}

// Converts a path into a shape that the caller receives. Null stands for a missing path or a lack
// of memory, while a path that covers nothing gives the empty shape.
TulnShape* scanConvertTulnPath(TulnPath* path, int32_t fillRule, int32_t mode) {
    if (!path) return nullptr;
    if (!path->boundsValid) computeTulnPathBounds(path);
    if (path->count == 0) return getEmptyTulnShape();
    const bool centre = mode == 1 || mode == 2;
    // Upright rectangles skip the scan in inclusive mode, where the rounded-out bounds are the
    // whole answer.
    if (!centre && isTulnPathRectangle(path)) {
        TulnShape* s = makeShapeFromBounds(path->minX, path->minY, path->maxX, path->maxY);
        // The fill rule is noted only on shapes that have bands; the empty shape is left
        // untouched.
        if (s && s->bandCount > 0) s->origin = fillRule;
        return s;
    }
    if (path->maxX < -500000 || path->minX > 500000 || path->maxY < -500000 || path->minY > 500000)
        return getEmptyTulnShape();
    // Holds the path for the length of the scan. The release sits in a destructor, so each of the
    // returns below gives the reference back.
    retainShapeRef(path);
    struct Release {
        TulnPath* p;
        ~Release() { releaseShapeRef(p); }
    } release{path};
    CScanner scanner(fillRule, mode);
    if (!scanner.prepare(path) || !scanner.walk(path)) return nullptr;
    // Must follow the whole walk, since a column can be judged only when all its crossings are
    // known, and come before build, which reads the markers from the buckets.
    if (centre && !scanner.addDropoutMarkers()) return nullptr;
    if (!scanner.anyRecords()) return getEmptyTulnShape();
    TulnShape* s = scanner.build();
    if (s && s->bandCount > 0) s->origin = fillRule;
    return s;
}

}  // namespace KPL
