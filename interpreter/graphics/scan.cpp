// Scan conversion of paths into span shapes: the rectangle rule, the
// footprint rule of fills and strokes, and the centre rule with dropout
// control of glyph outlines. Device coordinates become 64-bit fixed point
// with 12 fractional bits; pixel k covers [k, k+1).
#include <algorithm>
#include <cstring>

#include "gfxprivate.h"

namespace {

constexpr int64_t kOne = 4096;
// Rows beyond the clip a conversion still covers whole (so that it can be
// kept for other bands). Past them only the clip's rows are converted: a
// page-high shape at any resolution stays whole, while a huge path (a pen
// or scale from a file) costs no more than the rows that can be seen.
constexpr int64_t kFarRows = int64_t(1) << 16;
// No conversion spans more rows.
constexpr int64_t kMaxRows = int64_t(1) << 24;
constexpr int64_t kHalf = 2048;

enum { H_CENTRE = 0, H_COLUMNS = 1, H_FOOTPRINT = 2 };

struct ScanEdge {
    int64_t row;   // first row
    int64_t rows;  // rows covered
    uint32_t wind;
    int64_t x;  // at the first row, offset for the pixel rule
    int64_t lo, hi, step, width;
};

struct Crossing {
    int64_t y;
    uint32_t wind;
};
constexpr int32_t kArenaCrossings = 8, kArenaColumns = 4096;

// A cap section waiting for the vertex it belongs to be known.
struct HeldCap {
    bool valid;
    bool forced;
    ScanEdge edge;
};

struct Scan {
    VmContext* ctx;
    int handler;
    int64_t bandTop, bandBottom;  // fixed
    // The rows of the path itself (fixed), where an edge's ends are cut. An
    // edge cut at the rows converted started its steps there, a rounding
    // apart from where the path's own conversion has it, and rows came out
    // otherwise for every clip.
    int64_t edgeTop, edgeBottom;
    int64_t firstRow, endRow;
    uint32_t wind;
    int64_t e;        // footprint half-size
    int64_t yOffset;  // added to every edge
    bool roundEnds;
    bool strokeMode;  // every edge emits both caps
    ScanEdge* edges = nullptr;
    int32_t count = 0, cap = 0;
    bool failed = false;
    // vertex bookkeeping of fills
    int prevDir = 0, firstDir = 0, lastNonFlat = 0, firstNonFlat = 0;
    int subEdges = 0;
    int reversals = 0;
    int totalEdges = 0;
    HeldCap heldEnd{}, heldStart{};
    // column crossings (glyph dropout)
    int32_t colFirst = 0, colCount = 0;
    Crossing** cols = nullptr;
    int32_t* colLen = nullptr;
    int32_t* colCap = nullptr;
    Crossing* colArena = nullptr;  // every column's first kArenaCrossings, in one block
    // Stroke outlines: an edge wholly left or right of these columns (fixed)
    // only adds its winding to the rows beside it. Such edges wait here as
    // vertical edges at the coordinate limit and are merged before building,
    // so that a huge pen costs what its visible edges cost.
    bool farColumns = false;
    int64_t farLeft = 0, farRight = 0;
    ScanEdge* far = nullptr;
    int32_t farCount = 0, farCap = 0;
    // Work done (see GfxGlobals) and the interrupt that ended it.
    int64_t edgesIn = 0;
    int interrupt = 0;
};

bool push(Scan& s, const ScanEdge& e) {
    if (e.rows <= 0) return true;
    if (s.count == s.cap) {
        const int32_t cap = s.cap ? s.cap * 2 : 256;
        if (cap > (1 << 26)) return !(s.failed = true);
        void* p = s.edges;
        if (!memReallocPtr(s.ctx, &p, size_t(cap) * sizeof(ScanEdge))) return !(s.failed = true);
        s.edges = static_cast<ScanEdge*>(p);
        s.cap = cap;
    }
    s.edges[s.count++] = e;
    return true;
}

int64_t roundToI64(double v) {
    if (!(v < 9.2e18)) return INT64_MAX / 4;
    if (!(v > -9.2e18)) return -INT64_MAX / 4;
    return int64_t(v >= 0 ? std::floor(v + 0.5) : -std::floor(-v + 0.5));
}

inline int32_t rowOf(int64_t v) { return int32_t((v + 2047) >> 12); }

// Edges reach the handlers inside +-kEdgeLimit (fixed): beyond every row a
// conversion takes, and small enough that their sums stay far from overflow.
constexpr int64_t kEdgeLimit = int64_t(kEdgeLimitPixels) * kOne;
static_assert(kEdgeLimit == (int64_t(1) << 43) - (int64_t(1) << 32));
// The pixel of a fixed value, limited to the columns a span builder starts from.
constexpr int64_t kSpanLimit = 2049870754;
inline int32_t pixelOf(int64_t v) { return int32_t(std::clamp<int64_t>(v >> 12, -kSpanLimit, kSpanLimit)); }

// Limits a section to the conversion's rows.
void clampRows(const Scan& s, ScanEdge& e) {
    if (e.row < s.firstRow) {
        const int64_t skip = s.firstRow - e.row;
        e.x += e.step * skip;
        e.rows -= skip;
        e.row = s.firstRow;
    }
    if (e.row + e.rows > s.endRow) e.rows = s.endRow - e.row;
}

// --- Centre handler ---------------------------------------------------------------------------

void addColumnCrossings(Scan& s, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    if (x0 == x1 || !s.cols) return;
    const uint32_t w = x1 > x0 ? s.wind : uint32_t(0) - s.wind;
    const int64_t xl = std::min(x0, x1), xr = std::max(x0, x1);
    const double m = double(y1 - y0) / double(x1 - x0);
    for (int64_t c = (xl + 2047) >> 12, ce = (xr + 2047) >> 12; c < ce; ++c) {
        const int64_t idx = c - s.colFirst;
        if (idx < 0 || idx >= s.colCount) continue;
        const double X = double(c) * kOne + kHalf;
        const int64_t y = roundToI64(double(y0) + (X - double(x0)) * m) + 2047;
        int32_t& len = s.colLen[idx];
        int32_t& cap = s.colCap[idx];
        if (len == cap) {
            const int32_t nc = cap ? cap * 2 : 8;
            const bool inArena = s.colArena && cap == kArenaCrossings;
            void* p = inArena ? nullptr : s.cols[idx];
            if (nc > (1 << 24) || !memReallocPtr(s.ctx, &p, size_t(nc) * sizeof(Crossing))) {
                s.failed = true;
                return;
            }
            if (inArena) std::memcpy(p, s.cols[idx], size_t(len) * sizeof(Crossing));
            s.cols[idx] = static_cast<Crossing*>(p);
            cap = nc;
        }
        Crossing* list = s.cols[idx];
        int32_t at = len;
        while (at > 0 && list[at - 1].y > y) {
            list[at] = list[at - 1];
            --at;
        }
        list[at] = Crossing{y, w};
        ++len;
    }
}

void centreEdge(Scan& s, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    if (s.handler == H_COLUMNS) addColumnCrossings(s, x0, y0, x1, y1);
    if (y0 == y1) return;
    const bool down = y0 < y1;
    const uint32_t w = down ? s.wind : uint32_t(0) - s.wind;
    int64_t xt = down ? x0 : x1, yt = down ? y0 : y1, xb = down ? x1 : x0, yb = down ? y1 : y0;
    if (yt >= s.bandBottom || yb <= s.bandTop) return;
    const double ht = double(yt / 2), hb = double(yb / 2);
    const double m = ht == hb ? 0.0 : double(xt / 2 - xb / 2) / (ht - hb);
    if (yt < s.edgeTop) {
        xt += roundToI64(double(s.edgeTop - yt) * m);
        yt = s.edgeTop;
    }
    if (yb > s.edgeBottom - 1) yb = s.edgeBottom - 1;
    const int64_t r = rowOf(yt);
    const int64_t n = int64_t(rowOf(yb)) - r;
    if (n <= 0) return;
    ScanEdge e{};
    e.row = r;
    e.rows = n;
    e.wind = w;
    e.x = xt + roundToI64((double(r) * kOne + kHalf - double(yt)) * m) + 2047;
    e.step = roundToI64(m * kOne);
    const int64_t xlast = e.x + e.step * (n - 1);
    e.lo = std::min(e.x, xlast);
    e.hi = std::max(e.x, xlast);
    e.width = 0;
    clampRows(s, e);
    push(s, e);
}

// --- Footprint handler ------------------------------------------------------------------------

// The pull-in of a bound at the end of a sloped edge (round footprint).
int64_t pullIn(int64_t t) {
    static int32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (int i = 0; i < 256; ++i) table[i] = int32_t(std::lround(std::sqrt(2048.0 * 2048.0 - double(8 * i) * (8 * i))));
        ready = true;
    }
    const int64_t c = t >= 0 && t < 2048 ? table[t >> 3] : 1;
    return 2048 - std::llround(double(c) * 0.7071);
}

struct FootEdge {
    ScanEdge top, centre, bottom;
    bool hasTop, hasCentre, hasBottom;
    bool forced;  // horizontal or shallow: both caps always
    int dir;      // 1 down, -1 up, 0 horizontal
};

bool footprintSections(Scan& s, int64_t x0, int64_t y0, int64_t x1, int64_t y1, FootEdge& out) {
    out = FootEdge{};
    y0 += s.yOffset;
    y1 += s.yOffset;
    const int64_t e = s.e;
    out.dir = y0 < y1 ? 1 : y0 > y1 ? -1 : 0;
    const bool down = out.dir >= 0;
    int64_t xt = down ? x0 : x1, yt = down ? y0 : y1, xb = down ? x1 : x0, yb = down ? y1 : y0;
    if (yt >= s.bandBottom + e || yb + e <= s.bandTop) return false;
    const bool flat = yt == yb;
    double m = 0;
    if (!flat) {
        const double ht = double(yt / 2), hb = double(yb / 2);
        m = ht == hb ? 0.0 : double(xt / 2 - xb / 2) / (ht - hb);
        if (yt < s.edgeTop) {
            xt += roundToI64(double(s.edgeTop - yt) * m);
            yt = s.edgeTop;
        }
        if (yb > s.edgeBottom - 1) {
            xb = xt + roundToI64(double(s.edgeBottom - 1 - yt) * m);
            yb = s.edgeBottom - 1;
        }
    }
    const int64_t xl = std::min(xt, xb), xr = std::max(xt, xb);
    const int32_t centreFirst = rowOf(yt), centreEnd = flat ? centreFirst : rowOf(yb);
    const int32_t topFirst = rowOf(yt - e);
    const int64_t bottomEnd = std::min<int64_t>(rowOf(yb + e), s.endRow);
    int64_t step = flat ? (int64_t(1) << 43) : roundToI64(m * kOne);
    const bool shallow = std::llabs(step) >= kOne;
    const int64_t ep = shallow && !flat ? std::llabs(roundToI64(double(e) * m)) : e;
    out.forced = flat || shallow || s.strokeMode;
    // The high bound is exclusive at the pixel that holds x_right + e, as the
    // extent itself is: a vertical edge covers its own column in every row.
    int64_t lo = xl - e + 2048, hi = xr + e + 2048;
    int64_t topPull = 0, bottomPull = 0;
    if (s.roundEnds && !flat && xt != xb) {
        const int64_t tTop = std::llabs(int64_t(topFirst) * kOne + kHalf - yt);
        const int64_t tBot = std::llabs(int64_t(centreEnd) * kOne + kHalf - yb);
        topPull = pullIn(tTop);
        bottomPull = pullIn(tBot);
        if (xb >= xt) {
            lo += topPull;
            hi -= bottomPull;
        } else {
            lo += bottomPull;
            hi -= topPull;
        }
    }
    const bool vertical = std::llabs(step) >= (int64_t(1) << 43);
    auto section = [&](int64_t first, int64_t end, uint32_t wind, ScanEdge& rec) {
        rec = ScanEdge{};
        rec.row = first;
        rec.rows = end - first;
        rec.wind = wind;
        if (vertical) {
            rec.step = 0;
            int64_t l = xl - e + 2048, h = xr + e + 2048;
            if (s.roundEnds && wind == 0 && xt != xb) {
                l += topPull;
                h -= bottomPull;
            }
            rec.x = l;
            rec.width = h - l;
            rec.lo = l;
            rec.hi = h;
        } else {
            rec.step = step;
            rec.x = xt + roundToI64((double(first) * kOne + kHalf - double(yt)) * m) + 2048 - ep;
            rec.width = 2 * ep;
            rec.lo = lo;
            rec.hi = hi;
        }
        clampRows(s, rec);
        return rec.rows > 0;
    };
    const uint32_t w = out.dir > 0 ? s.wind : out.dir < 0 ? uint32_t(0) - s.wind : 0;
    if (!flat) out.hasCentre = section(centreFirst, centreEnd, w, out.centre);
    // Whether the edge has centre rows of its own, not whether the rows
    // converted keep any: an edge cut away by the clip forced its caps at
    // the vertex it shares with the next edge, and that row differed from
    // the conversion of the whole path.
    const bool noCentre = flat || centreEnd <= centreFirst;
    if (noCentre) out.forced = true;
    out.hasTop = section(topFirst, centreFirst, 0, out.top);
    out.hasBottom = section(centreEnd, bottomEnd, 0, out.bottom);
    return true;
}

void emitHeld(Scan& s, HeldCap& h) {
    if (h.valid) push(s, h.edge);
    h.valid = false;
}

void resolveSubpath(Scan& s) {
    if (s.subEdges == 0) return;
    // The last edge closed the subpath: its end meets the first edge's start.
    if (s.heldEnd.valid && (s.heldEnd.forced || s.prevDir != s.firstDir)) emitHeld(s, s.heldEnd);
    if (s.heldStart.valid && (s.heldStart.forced || s.prevDir != s.firstDir)) emitHeld(s, s.heldStart);
    s.heldEnd.valid = s.heldStart.valid = false;
    if (s.lastNonFlat && s.firstNonFlat && s.lastNonFlat != s.firstNonFlat) s.reversals++;
    s.subEdges = 0;
}

void footprintEdge(Scan& s, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    if (x0 == x1 && y0 == y1) return;
    FootEdge f;
    const bool inBand = footprintSections(s, x0, y0, x1, y1, f);
    s.totalEdges++;
    // Caps by direction: a down edge has its top cap at its start.
    ScanEdge* startCap = f.dir >= 0 ? (f.hasTop ? &f.top : nullptr) : (f.hasBottom ? &f.bottom : nullptr);
    ScanEdge* endCap = f.dir >= 0 ? (f.hasBottom ? &f.bottom : nullptr) : (f.hasTop ? &f.top : nullptr);
    if (!inBand) startCap = endCap = nullptr;
    if (s.strokeMode) {
        if (inBand) {
            if (f.hasCentre) push(s, f.centre);
            if (f.hasTop) push(s, f.top);
            if (f.hasBottom) push(s, f.bottom);
        }
        return;
    }
    if (s.subEdges == 0) {
        s.firstDir = f.dir;
        s.heldStart = HeldCap{startCap != nullptr, f.forced, startCap ? *startCap : ScanEdge{}};
    } else {
        const bool differs = f.dir != s.prevDir;
        if (s.heldEnd.valid && (s.heldEnd.forced || differs)) emitHeld(s, s.heldEnd);
        s.heldEnd.valid = false;
        if (startCap && (f.forced || differs)) push(s, *startCap);
    }
    if (f.dir != 0) {
        if (s.lastNonFlat && s.lastNonFlat != f.dir) s.reversals++;
        if (!s.firstNonFlat) s.firstNonFlat = f.dir;
        s.lastNonFlat = f.dir;
    }
    if (inBand && f.hasCentre) push(s, f.centre);
    s.heldEnd = HeldCap{endCap != nullptr, f.forced, endCap ? *endCap : ScanEdge{}};
    s.prevDir = f.dir;
    s.subEdges++;
}

// --- The edge sink driven by the walkers -------------------------------------------------------

// An edge of a stroke outline wholly beside the far columns: its winding
// rows, as a vertical edge at the coordinate limit on its side.
void farEdge(Scan& s, bool left, int64_t y0, int64_t y1) {
    // The centre section footprintSections makes of a vertical edge (its
    // caps wind nothing and lie beside the columns).
    y0 += s.yOffset;
    y1 += s.yOffset;
    if (y0 == y1) return;
    const int64_t x = left ? -kEdgeLimit : kEdgeLimit;
    const uint32_t wind = y0 < y1 ? s.wind : uint32_t(0) - s.wind;
    const int64_t yt = std::max(std::min(y0, y1), s.bandTop), yb = std::min(std::max(y0, y1), s.bandBottom - 1);
    if (yt > yb) return;
    ScanEdge centre{};
    centre.row = rowOf(yt);
    centre.rows = int64_t(rowOf(yb)) - centre.row;
    centre.wind = wind;
    centre.x = x + 2048 - s.e;
    centre.width = 2 * s.e;
    centre.lo = x - s.e + 2048;
    centre.hi = x + s.e + 2048;
    clampRows(s, centre);
    if (centre.rows <= 0) return;
    if (s.farCount == s.farCap) {
        const int32_t cap = s.farCap ? s.farCap * 2 : 64;
        void* p = s.far;
        if (cap > (1 << 26) || !memReallocPtr(s.ctx, &p, size_t(cap) * sizeof(ScanEdge))) {
            s.failed = true;
            return;
        }
        s.far = static_cast<ScanEdge*>(p);
        s.farCap = cap;
    }
    s.far[s.farCount++] = centre;
}

// The far edges with the same rows on the same side become one, their
// windings summed; those that sum to nothing go.
void mergeFarEdges(Scan& s) {
    std::sort(s.far, s.far + s.farCount, [](const ScanEdge& a, const ScanEdge& b) {
        return a.x != b.x ? a.x < b.x : a.row != b.row ? a.row < b.row : a.rows < b.rows;
    });
    for (int32_t i = 0; i < s.farCount && !s.failed;) {
        ScanEdge e = s.far[i];
        int32_t j = i + 1;
        for (; j < s.farCount && s.far[j].x == e.x && s.far[j].row == e.row && s.far[j].rows == e.rows; ++j)
            e.wind += s.far[j].wind;
        if (e.wind != 0) push(s, e);
        i = j;
    }
    memFree(s.ctx, s.far);
    s.far = nullptr;
    s.farCount = s.farCap = 0;
}

// The side (-1 left, 1 right) of the far columns on which the edge lies in
// every row it may cover, or 0.
int farSide(const Scan& s, const int64_t* e) {
    // An end within the columns and the rows is not beside them.
    const auto within = [&](int64_t x, int64_t y) {
        return x >= s.farLeft && x <= s.farRight && y >= s.bandTop - kOne && y <= s.bandBottom + kOne;
    };
    if (within(e[0], e[1]) || within(e[2], e[3])) return 0;
    double xa = double(e[0]), xb = double(e[2]);
    const double ya = double(e[1]), yb = double(e[3]);
    if (ya != yb) {
        // The edge within the rows converted (and a pixel more on each side).
        const double top = double(s.bandTop - kOne), bottom = double(s.bandBottom + kOne);
        const double t0 = std::clamp((top - ya) / (yb - ya), 0.0, 1.0), t1 = std::clamp((bottom - ya) / (yb - ya), 0.0, 1.0);
        const double x0 = xa + (xb - xa) * t0, x1 = xa + (xb - xa) * t1;
        xa = x0;
        xb = x1;
    }
    if (xa < double(s.farLeft) && xb < double(s.farLeft)) return -1;
    if (xa > double(s.farRight) && xb > double(s.farRight)) return 1;
    return 0;
}

void scanLine(Scan& s, const int64_t* e) {
    if (s.handler == H_FOOTPRINT) {
        if (s.farColumns && s.strokeMode) {
            if (const int side = farSide(s, e)) return farEdge(s, side < 0, e[1], e[3]);
        }
        footprintEdge(s, e[0], e[1], e[2], e[3]);
    } else {
        centreEdge(s, e[0], e[1], e[2], e[3]);
    }
}

// A stroke outline of a huge pen may lie far beyond the coordinate limit:
// its parts beyond the rows are dropped, those beyond the columns run along
// the limit (which keeps the winding of every pixel inside).
void scanLineLimited(Scan& s, const int64_t* e) {
    const double L = double(kEdgeLimit);
    double x0 = double(e[0]), y0 = double(e[1]), x1 = double(e[2]), y1 = double(e[3]);
    double t0 = 0, t1 = 1;
    if (y0 == y1) {
        if (y0 < -L || y0 > L) return;
    } else {
        const double ta = (-L - y0) / (y1 - y0), tb = (L - y0) / (y1 - y0);
        t0 = std::max(0.0, std::min(ta, tb));
        t1 = std::min(1.0, std::max(ta, tb));
        if (!(t0 < t1)) return;
    }
    double ts[4] = {t0, 0, 0, t1};
    int n = 1;
    if (x0 != x1)
        for (const double bound : {-L, L}) {
            const double t = (bound - x0) / (x1 - x0);
            if (t > t0 && t < t1) ts[n++] = t;
        }
    ts[n++] = t1;
    for (int i = 1; i < n; ++i)  // at most four
        for (int j = i; j > 0 && ts[j - 1] > ts[j]; --j) std::swap(ts[j - 1], ts[j]);
    auto at = [&](double t, int64_t* out) {
        const double x = t == 0 ? x0 : t == 1 ? x1 : x0 + (x1 - x0) * t;
        const double y = t == 0 ? y0 : t == 1 ? y1 : y0 + (y1 - y0) * t;
        out[0] = int64_t(std::clamp(x, -L, L));
        out[1] = int64_t(std::clamp(y, -L, L));
    };
    for (int i = 0; i + 1 < n && !s.failed; ++i) {
        int64_t piece[4];
        at(ts[i], piece);
        at(ts[i + 1], piece + 2);
        scanLine(s, piece);
    }
}

// Work between two polls of the host (edges handed in, or active edges stepped through).
constexpr int64_t kPollWork = int64_t(1) << 16;

// Polls the host now and then; false once an interrupt ends the conversion.
bool pollWork(Scan& s, int64_t before, int64_t after) {
    if (before / kPollWork == after / kPollWork || s.interrupt) return !s.interrupt;
    s.interrupt = vmPollInterrupt(s.ctx);
    return !s.interrupt;
}

int sinkEdge(PathWalker* w, const int64_t* e) {
    Scan& s = *static_cast<Scan*>(w->scan);
    if ((++s.edgesIn & (kPollWork - 1)) == 0 && !pollWork(s, 0, kPollWork)) return 0;
    bool inside = true;
    for (int i = 0; i < 4; ++i) inside = inside && e[i] >= -kEdgeLimit && e[i] <= kEdgeLimit;
    if (inside)
        scanLine(s, e);
    else
        scanLineLimited(s, e);
    return !s.failed;
}

int sinkBegin(PathWalker* w, int) {
    Scan& s = *static_cast<Scan*>(w->scan);
    if (s.handler == H_FOOTPRINT && !s.strokeMode) resolveSubpath(s);
    s.lastNonFlat = s.firstNonFlat = 0;
    return 1;
}

int sinkCurve(PathWalker* w, const float* a, const float* b) {
    const float c[8] = {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]};
    return scanCurveClamped(w, c);
}

// --- Builders -----------------------------------------------------------------------------------

// Walks a path for a fill into the scan's edges, curves flattened as the
// conversion of the path's own rows [pathFirst, pathEnd) flattens them, only
// those beyond the rows converted (and 50 beyond) left as chords.
int walkFill(Scan& s, VmContext* ctx, GsState* gs, PathObj* path, int64_t first, int64_t end, int64_t pathFirst,
             int64_t pathEnd) {
    PathWalker w{};
    w.scan = &s;
    w.ctx = ctx;
    w.gs = gs;
    w.fillMode = 1;
    w.edge = sinkEdge;
    w.begin = sinkBegin;
    w.curve = sinkCurve;
    w.flatness = gs ? gs->sp.flatness : 1.0f;
    w.banded = 1;
    w.curveBand[0] = float(first - 50);
    w.curveBand[1] = float(end + 50);
    w.curvePath[0] = float(pathFirst - 50);
    w.curvePath[1] = float(pathEnd + 50);
    return pathWalkFill(&w, path);
}

struct Output {
    VmContext* ctx;
    ShapeBand* bands = nullptr;
    int32_t nb = 0, bandCap = 0;
    int32_t* words = nullptr;
    int32_t nw = 0, wordCap = 0;
    bool failed = false;
    int32_t lastEnd = 0;
    int32_t prevFrom = 0, prevCount = -1;
    bool started = false;

    bool roomWords(int32_t n) {
        if (nw + n <= wordCap) return true;
        int64_t cap = std::max<int64_t>(1024, int64_t(wordCap) * 2);
        while (cap < nw + n) cap *= 2;
        if (cap > (1 << 27)) return !(failed = true);
        void* p = words;
        if (!memReallocPtr(ctx, &p, size_t(cap) * 4)) return !(failed = true);
        words = static_cast<int32_t*>(p);
        wordCap = int32_t(cap);
        return true;
    }
    bool roomBands() {
        if (nb + 2 <= bandCap) return true;
        int64_t cap = std::max<int64_t>(256, int64_t(bandCap) * 2);
        if (cap > (1 << 26)) return !(failed = true);
        void* p = bands;
        if (!memReallocPtr(ctx, &p, size_t(cap) * sizeof(ShapeBand))) return !(failed = true);
        bands = static_cast<ShapeBand*>(p);
        bandCap = int32_t(cap);
        return true;
    }
    void span(int32_t a, int32_t b) {
        if (b <= a || failed) return;
        if (nw > rowFrom && words[nw - 1] >= a) {  // touching or overlapping the last span of the row
            words[nw - 1] = std::max(words[nw - 1], b);
            return;
        }
        if (!roomWords(2)) return;
        words[nw++] = a;
        words[nw++] = b;
    }
    int32_t rowFrom = 0;
    void beginRow() { rowFrom = nw; }
    // Finishes the row's spans as rows [y0, y1).
    void endRow(int32_t y0, int32_t y1) {
        if (failed) return;
        const int32_t count = nw - rowFrom;
        if (!started && count == 0) return;
        if (started && y0 > lastEnd && prevCount != 0) {
            if (!roomBands()) return;
            bands[nb++] = ShapeBand{lastEnd, 0, reinterpret_cast<int32_t*>(intptr_t(rowFrom))};
            prevFrom = rowFrom;
            prevCount = 0;
        }
        if (started && count == prevCount &&
            (count == 0 || std::memcmp(words + prevFrom, words + rowFrom, size_t(count) * 4) == 0)) {
            nw = rowFrom;
            lastEnd = y1;
            return;
        }
        if (!roomBands()) return;
        bands[nb++] = ShapeBand{y0, count, reinterpret_cast<int32_t*>(intptr_t(rowFrom))};
        prevFrom = rowFrom;
        prevCount = count;
        started = true;
        lastEnd = y1;
    }
    ShapeObj* finish(int32_t rule, uint32_t attrs) {
        if (failed) return nullptr;
        while (nb > 0 && bands[nb - 1].count == 0) {
            lastEnd = bands[nb - 1].y;
            --nb;
        }
        if (nb == 0) return nullptr;
        if (!roomBands()) return nullptr;
        bands[nb++] = ShapeBand{lastEnd, 0, nullptr};
        ShapeObj* s = shapeAlloc(ctx, nb, nw);
        if (!s) {
            failed = true;
            return nullptr;
        }
        std::memcpy(s->spans, words, size_t(nw) * 4);
        for (int i = 0; i < nb; ++i) {
            s->bands[i].y = bands[i].y;
            s->bands[i].count = bands[i].count;
            s->bands[i].x = i + 1 < nb ? s->spans + reinterpret_cast<intptr_t>(bands[i].x) : nullptr;
        }
        s->rule = rule;
        s->h.attrs |= attrs;
        shapeComputeBounds(s);
        if (nb == 2 && s->bands[0].count == 2) s->h.attrs |= SH_RECT;
        return s;
    }
    void release() {
        memFree(ctx, bands);
        memFree(ctx, words);
    }
};

struct Active {
    int64_t x;
    int64_t left;
    int32_t idx;
};

// The span of a one-span-per-band clip in a row, or false outside it.
bool clipSpan(const ShapeObj* n, int32_t row, int32_t* a, int32_t* b, int32_t* hint) {
    if (row < n->ymin || row >= n->ymax) return false;
    int32_t i = *hint;
    if (i < 0 || i >= n->bandCount - 1 || n->bands[i].y > row) i = 0;
    while (i + 1 < n->bandCount && n->bands[i + 1].y <= row) ++i;
    *hint = i;
    if (i + 1 >= n->bandCount || n->bands[i].count < 2) return false;
    *a = n->bands[i].x[0];
    *b = n->bands[i].x[1];
    return true;
}

struct RowCover {
    int64_t key;
    int32_t start, end;
    uint32_t wind;
};

// Sorts the edges by first row and takes the active list and the row covers
// of a builder; false (the output failed) when memory runs out.
bool startBuilder(Scan& s, Output& out, Active** act, RowCover** covers) {
    std::sort(s.edges, s.edges + s.count, [](const ScanEdge& a, const ScanEdge& b) { return a.row < b.row; });
    *act = static_cast<Active*>(memAlloc(s.ctx, size_t(std::max(1, s.count)) * sizeof(Active)));
    *covers = static_cast<RowCover*>(memAlloc(s.ctx, size_t(std::max(1, s.count)) * sizeof(RowCover)));
    if (*act && *covers) return true;
    memFree(s.ctx, *act);
    memFree(s.ctx, *covers);
    out.failed = true;
    return false;
}

// Rows before outFirst are built but not given.
ShapeObj* buildGeneral(Scan& s, Output& out, bool twoEdgeCandidate, const ShapeObj* clipN, int32_t rule,
                       int64_t outFirst) {
    Active* act = nullptr;
    RowCover* covers = nullptr;
    if (!startBuilder(s, out, &act, &covers)) return nullptr;
    int32_t nact = 0, next = 0, clipHint = 0;
    int64_t row = s.count ? std::max<int64_t>(s.edges[0].row, s.firstRow) : s.endRow;
    bool twoRun = false;
    int64_t steps = 0;
    while (row < s.endRow && !out.failed) {
        if (!pollWork(s, steps, steps + nact + 1)) break;
        steps += nact + 1;
        if (nact == 0) {
            if (next >= s.count) break;
            row = std::max<int64_t>(row, s.edges[next].row);
            if (row >= s.endRow) break;
        }
        bool changed = false;
        while (next < s.count && s.edges[next].row <= row) {
            const ScanEdge& e = s.edges[next];
            const int64_t skip = row - e.row;
            if (skip < e.rows) act[nact++] = Active{e.x + e.step * skip, e.rows - skip, next};
            ++next;
            changed = true;
        }
        // Rows where nothing changes and every active edge is vertical are identical.
        int64_t until = s.endRow;
        bool vertical = true;
        for (int i = 0; i < nact; ++i) {
            until = std::min<int64_t>(until, row + act[i].left);
            if (s.edges[act[i].idx].step != 0) vertical = false;
        }
        if (next < s.count) until = std::min<int64_t>(until, std::max<int64_t>(s.edges[next].row, row + 1));
        if (!vertical || clipN) until = row + 1;
        if (row < outFirst) until = std::min(until, outFirst);
        out.beginRow();
        if (nact == 2 && twoEdgeCandidate && twoRun && !changed) {
            const ScanEdge& ea = s.edges[act[0].idx];
            const ScanEdge& eb = s.edges[act[1].idx];
            int64_t a = std::min(act[0].x, act[1].x);
            int64_t b = std::max(act[0].x + ea.width, act[1].x + eb.width);
            if (act[0].x == act[1].x && ea.step == eb.step && b <= act[0].x + ea.width) b += 1;
            out.span(pixelOf(a), pixelOf(b));
        } else {
            int32_t nc = 0;
            for (int i = 0; i < nact; ++i) {
                const ScanEdge& e = s.edges[act[i].idx];
                const int64_t lo = std::max(act[i].x, e.lo), hi = std::min(act[i].x + e.width, e.hi);
                const int32_t cs = pixelOf(lo);
                const int32_t ce = std::max(cs, pixelOf(hi));
                covers[nc++] = RowCover{lo, cs, ce, e.wind};
            }
            if (nc <= 20) {
                for (int i = 1; i < nc; ++i) {
                    RowCover c = covers[i];
                    int j = i;
                    while (j > 0 && covers[j - 1].key > c.key) {
                        covers[j] = covers[j - 1];
                        --j;
                    }
                    covers[j] = c;
                }
            } else {
                std::stable_sort(covers, covers + nc, [](const RowCover& a, const RowCover& b) { return a.key < b.key; });
            }
            uint32_t wsum = 0;
            bool open = false;
            int32_t ss = 0, se = 0;
            for (int i = 0; i < nc; ++i) {
                const RowCover& c = covers[i];
                if (!open) {
                    ss = c.start;
                    se = c.end;
                    open = true;
                } else if (wsum != 0) {
                    se = std::max(se, c.end);
                } else if (c.start > se) {
                    out.span(ss, se);
                    ss = c.start;
                    se = c.end;
                } else {
                    se = std::max(se, c.end);
                }
                wsum += c.wind;
            }
            if (open) out.span(ss, se);
            twoRun = nact == 2;
        }
        if (clipN) {
            // Cut the row to the clip's span.
            int32_t ca, cb;
            const bool in = clipSpan(clipN, int32_t(row), &ca, &cb, &clipHint);
            int32_t w = out.rowFrom;
            for (int32_t i = out.rowFrom; i < out.nw && in; i += 2) {
                const int32_t a = std::max(out.words[i], ca), b = std::min(out.words[i + 1], cb);
                if (a < b) {
                    out.words[w++] = a;
                    out.words[w++] = b;
                }
            }
            out.nw = w;
        }
        if (row < outFirst)
            out.nw = out.rowFrom;
        else
            out.endRow(int32_t(row), int32_t(until));
        // Advance the active edges past the rows produced.
        const int64_t adv = until - row;
        int32_t keep = 0;
        for (int i = 0; i < nact; ++i) {
            act[i].left -= adv;
            act[i].x += s.edges[act[i].idx].step * adv;
            if (act[i].left > 0) act[keep++] = act[i];
        }
        if (keep != nact) twoRun = false;
        nact = keep;
        row = until;
    }
    memFree(s.ctx, act);
    memFree(s.ctx, covers);
    if (GfxGlobals* g = gfxGlobals(s.ctx)) g->scanSteps += steps;
    if (s.interrupt) return nullptr;
    return out.finish(rule, 0);
}

// Centre rule with dropout within rows (glyph outlines); markers from the
// column pass paint their pixels whatever the winding.
ShapeObj* buildGlyph(Scan& s, Output& out, int32_t rule, const int64_t* markers, int32_t nmarkers,
                     const int32_t* markerRows) {
    Active* act = nullptr;
    RowCover* xs = nullptr;
    if (!startBuilder(s, out, &act, &xs)) return nullptr;
    int32_t nact = 0, next = 0, mk = 0;
    int64_t row = s.firstRow;
    int64_t steps = 0;
    while (row < s.endRow && !out.failed) {
        if (!pollWork(s, steps, steps + nact + 1)) break;
        steps += nact + 1;
        if (nact == 0 && mk >= nmarkers) {
            if (next >= s.count) break;
            row = std::max<int64_t>(row, s.edges[next].row);
        } else if (nact == 0 && next < s.count) {
            row = std::max<int64_t>(row, std::min<int64_t>(s.edges[next].row, markerRows[mk]));
        } else if (nact == 0) {
            row = std::max<int64_t>(row, markerRows[mk]);
        }
        if (row >= s.endRow) break;
        while (next < s.count && s.edges[next].row <= row) {
            const ScanEdge& e = s.edges[next];
            const int64_t skip = row - e.row;
            if (skip < e.rows) act[nact++] = Active{e.x + e.step * skip, e.rows - skip, next};
            ++next;
        }
        int32_t n = 0;
        for (int i = 0; i < nact; ++i) {
            const ScanEdge& e = s.edges[act[i].idx];
            const int64_t x = std::max(e.lo, std::min(e.hi, act[i].x));
            xs[n++] = RowCover{x, 0, 0, e.wind};
        }
        std::stable_sort(xs, xs + n, [](const RowCover& a, const RowCover& b) { return a.key < b.key; });
        out.beginRow();
        uint32_t wsum = 0;
        int64_t a = 0;
        bool pending = false;
        int32_t p0 = 0, p1 = 0;
        int64_t pendingRight = 0;
        auto flush = [&]() {
            if (pending) out.span(p0, p1);
            pending = false;
        };
        for (int i = 0; i < n; ++i) {
            const uint32_t before = wsum;
            wsum += xs[i].wind;
            if (before == 0 && wsum != 0) a = xs[i].key;
            if (before == 0 || wsum != 0) continue;
            const int64_t b = xs[i].key;
            int32_t s0 = pixelOf(a), s1 = pixelOf(b);
            if (s0 == s1) {
                // Dropout: the pixel of the run's midpoint.
                const int64_t mid = (a + b) / 2 - 2047;
                if (b - a <= 512) {
                    s1 = s0 + 1;
                } else {
                    int64_t px = mid >> 12;
                    if ((mid & 4095) == 0) px -= 1;
                    s0 = int32_t(px);
                    s1 = s0 + 1;
                }
            }
            const int64_t aReal = a - 2047;
            if (pending && pixelOf(a) == p1 && pendingRight < aReal) {
                // The gap between the runs covers no pixel centre: keep it open.
                const int64_t gmid = (pendingRight + aReal) / 2;
                int64_t gp = gmid >> 12;
                if ((gmid & 4095) == 0) gp -= 1;
                if (gp == p1 - 1) {
                    --p1;
                    if (p1 <= p0) pending = false;
                } else {
                    ++s0;
                }
            }
            if (s1 <= s0) continue;
            if (pending && s0 <= p1) {
                p1 = std::max(p1, s1);
            } else {
                flush();
                p0 = s0;
                p1 = s1;
                pending = true;
            }
            pendingRight = b - 2047;
        }
        flush();
        // Dropout markers of this row.
        while (mk < nmarkers && markerRows[mk] < row) ++mk;
        bool hadMarkers = false;
        while (mk < nmarkers && markerRows[mk] == row) {
            const int32_t px = pixelOf(markers[mk]);
            // Insert the pixel in order.
            if (!out.roomWords(2)) break;
            int32_t at = out.rowFrom;
            while (at < out.nw && out.words[at + 1] < px) at += 2;
            if (at < out.nw && out.words[at] <= px + 1 && out.words[at + 1] >= px) {
                out.words[at] = std::min(out.words[at], px);
                out.words[at + 1] = std::max(out.words[at + 1], px + 1);
            } else {
                std::memmove(out.words + at + 2, out.words + at, size_t(out.nw - at) * 4);
                out.words[at] = px;
                out.words[at + 1] = px + 1;
                out.nw += 2;
            }
            ++mk;
            hadMarkers = true;
        }
        if (hadMarkers) {
            // Merge spans that now touch.
            int32_t w = out.rowFrom;
            for (int32_t i = out.rowFrom; i < out.nw; i += 2) {
                if (w > out.rowFrom && out.words[w - 1] >= out.words[i]) {
                    out.words[w - 1] = std::max(out.words[w - 1], out.words[i + 1]);
                } else {
                    out.words[w++] = out.words[i];
                    out.words[w++] = out.words[i + 1];
                }
            }
            out.nw = w;
        }
        out.endRow(int32_t(row), int32_t(row + 1));
        int32_t keep = 0;
        for (int i = 0; i < nact; ++i) {
            act[i].left -= 1;
            act[i].x += s.edges[act[i].idx].step;
            if (act[i].left > 0) act[keep++] = act[i];
        }
        nact = keep;
        ++row;
    }
    memFree(s.ctx, act);
    memFree(s.ctx, xs);
    if (GfxGlobals* g = gfxGlobals(s.ctx)) g->scanSteps += steps;
    if (s.interrupt) return nullptr;
    return out.finish(rule, SH_GLYPH);
}

// The column pass: markers for thin runs between crossings that contain no
// row centre.
int columnDropout(Scan& s, bool stroke, int64_t** markersOut, int32_t** rowsOut, int32_t* countOut) {
    int64_t* mx = nullptr;
    int32_t* mr = nullptr;
    int32_t n = 0, cap = 0;
    const int64_t threshold = stroke ? 128 : 512;
    for (int32_t c = 0; c < s.colCount; ++c) {
        const Crossing* list = s.cols[c];
        uint32_t wsum = 0;
        int64_t start = 0;
        for (int32_t i = 0; i < s.colLen[c]; ++i) {
            const uint32_t before = wsum;
            wsum += list[i].wind;
            if (before == 0 && wsum != 0) start = list[i].y;
            if (before == 0 || wsum != 0) continue;
            const int64_t h = list[i].y;
            if ((start >> 12) != (h >> 12)) continue;
            if (h - start < threshold) continue;
            const int64_t mrow = (start + h - 4094) / 2 >> 12;
            if (mrow < s.firstRow || mrow >= s.endRow) continue;
            if (n == cap) {
                cap = cap ? cap * 2 : 64;
                void* a = mx;
                void* b = mr;
                if (cap > (1 << 24) || !memReallocPtr(s.ctx, &a, size_t(cap) * 8)) {
                    memFree(s.ctx, mx);
                    memFree(s.ctx, mr);
                    return 0;
                }
                mx = static_cast<int64_t*>(a);
                if (!memReallocPtr(s.ctx, &b, size_t(cap) * 4)) {
                    memFree(s.ctx, mx);
                    memFree(s.ctx, mr);
                    return 0;
                }
                mr = static_cast<int32_t*>(b);
            }
            mx[n] = int64_t(s.colFirst + c) * kOne + 1024;
            mr[n] = int32_t(mrow);
            ++n;
        }
    }
    // Markers in row order.
    for (int32_t i = 1; i < n; ++i) {
        const int64_t x = mx[i];
        const int32_t r = mr[i];
        int32_t j = i;
        while (j > 0 && (mr[j - 1] > r || (mr[j - 1] == r && mx[j - 1] > x))) {
            mx[j] = mx[j - 1];
            mr[j] = mr[j - 1];
            --j;
        }
        mx[j] = x;
        mr[j] = r;
    }
    *markersOut = mx;
    *rowsOut = mr;
    *countOut = n;
    return 1;
}

void freeScan(Scan& s) {
    if (GfxGlobals* g = gfxGlobals(s.ctx)) g->scanEdges += s.edgesIn;
    s.edgesIn = 0;
    memFree(s.ctx, s.far);
    memFree(s.ctx, s.edges);
    if (s.cols) {
        for (int32_t i = 0; i < s.colCount; ++i)
            if (!s.colArena || s.colCap[i] != kArenaCrossings) memFree(s.ctx, s.cols[i]);
        memFree(s.ctx, s.colArena);
        memFree(s.ctx, s.cols);
        memFree(s.ctx, s.colLen);
        memFree(s.ctx, s.colCap);
    }
}

float fillAdjustment(GsState* gs) { return gs && gs->pd ? gs->pd->fillAdjust : 0.0f; }

bool pathHasGlyphSlot(const PathObj* p) {
    for (int i = 0; i < p->count; ++i)
        if (p->kinds[i] == SEG_GLYPH) return true;
    return false;
}

}  // namespace

// --- Entry points -------------------------------------------------------------------------------

int strokeIsThin(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    const float w = gs->sp.halfWidth;
    if (w == 0) return 1;
    if (!(gs->sp.paintFlags & PF_STROKEADJUST)) return 0;
    GfxGlobals* g = gfxGlobals(ctx);
    const float* d = gs->sp.dm;
    const float a = std::fabs(d[0]), b = std::fabs(d[1]), c = std::fabs(d[2]), dd = std::fabs(d[3]);
    const bool conformal = gs->sp.paintFlags & PF_CONFORMAL;
    const float rd = std::fabs(gs->sp.invDet);
    if (g && (g->options & GO_THIN_STROKES)) {
        if (conformal) return 4 * w * w < 2.25f * rd;
        return a * w < 0.75f && b * w < 0.75f && c * w < 0.75f && dd * w < 0.75f && (a + b) * w < 1.0606703436571914f &&
               (c + dd) * w < 1.0606703436571914f;
    }
    if (conformal) return 2 * w * w < rd;
    return a * w <= 0.45f && b * w <= 0.45f && c * w <= 0.45f && dd * w <= 0.45f && (a + b) * w <= 0.6364022061943149f &&
           (c + dd) * w <= 0.6364022061943149f;
}

VmValue shapeFromPathCached(VmContext* ctx, PathObj* P, int rule, ShapeObj* C, ShapeObj* L) {
    GsState* gs = gsCurrent(ctx);
    GfxGlobals* g = gfxGlobals(ctx);
    if (!g) return VmValue(E_VMerror);
    const bool stroke = rule == 2;
    if (!(P->boundsState & PB_VALID)) pathComputeBBox(ctx, P);
    // A stroke's pixels follow the pen of the graphics state (width, joins,
    // dashes, the matrix), which the path does not hold: a path stroked again
    // with another pen (a mark repeating the last one's path) or a filled or
    // clipped one is converted afresh, and a stroke's conversion is not kept.
    if (ShapeObj* S = P->shape; S && !stroke) {
        if (S->rule == rule || S->rule == 3 ||
            ((S->h.attrs & SH_RECT) && rule < 2 && S->rule < 2 && pathIsRectangle(P))) {
            shapeRetainRef(S);
            return vmVal(S);
        }
    }
    // User paths that asked for caching are converted whole once per shape:
    // under a clip too while they are less than 10000 rows high.
    const bool wholeUserPath = (P->h.attrs & PATH_UCACHE) && P->bounds[3] - P->bounds[2] < 10000;
    const bool cacheable = (P->h.attrs & PATH_UCACHE) && (C == kScanNoClip || wholeUserPath) && !L;
    if (cacheable)
        if (const VmValue hit = ucacheLookup(ctx, P, rule)) return hit;
    const float* bb = P->bounds;
    if (!finite2(bb[0], bb[1]) || !finite2(bb[2], bb[3]) || !pathAllFinite(P)) return VmValue(E_rangecheck);
    if (!stroke && (g->options & GO_EMPTY_FILL_EMPTY) && (bb[1] <= bb[0] || bb[3] <= bb[2])) return shapeEmpty(ctx);
    if (P->count == 0 && !stroke) return shapeEmpty(ctx);
    const float adjust = fillAdjustment(gs);
    const int64_t e = fx(adjust * 0.5f + 0.5f);
    bool thin = false;
    if (stroke && !gs->dash && (g->options & GO_THIN_STROKES)) thin = strokeIsThin(ctx);
    bool glyph = false, smallGlyph = false, twoEdge = false, roundEnds = false;
    int64_t footprint = e, yOffset = 0;
    if (e == kHalf) {
        glyph = P->h.attrs & PATH_GLYPH;
        smallGlyph = glyph && (bb[3] - bb[2]) < 50;
        if (stroke) {
            const VmValue r = strokeThinLineRect(ctx, P);
            if (r) {
                if (!vmIsCode(r)) shapeOf(r)->rule = 2;
                return r;
            }
        } else if (!glyph && pathIsRectangle(P)) {
            const VmValue r = shapeFromRect(ctx, bb[0], bb[2], bb[1], bb[3]);
            if (!vmIsCode(r)) shapeOf(r)->rule = rule;
            return r;
        }
        twoEdge = true;
        roundEnds = (bb[3] - bb[2]) > 1 && (bb[1] - bb[0]) > 1 && !thin;
    } else {
        if (P->h.attrs & PATH_GLYPH) {
            footprint = std::max<int64_t>(e - kHalf, kHalf);
            yOffset = 1024;
        }
        if (!stroke && pathIsRectangle(P) && (bb[3] - bb[2]) > 25 && (bb[1] - bb[0]) > 25) {
            const VmValue r = shapeFromRect(ctx, bb[0], bb[2], bb[1], bb[3]);
            if (!vmIsCode(r)) shapeOf(r)->rule = rule;
            return r;
        }
    }
    pathRetain(P);
    PathObj* src = P;
    bool restricted = false, replaced = false;
    const float padX = stroke ? gs->padding[0] : 0.0f, padY = stroke ? gs->padding[1] : 0.0f;
    double o = (stroke ? padY : 0.0f) + adjust * 0.5;
    double u = bb[2] - o, E = bb[3] + o;
    auto fail = [&](VmValue r) {
        if (src != P) pathRelease(ctx, src);
        pathRelease(ctx, P);
        return r;
    };
    const bool beyond = bb[0] < -kCoordLimit || bb[1] > kCoordLimit || bb[2] < -kCoordLimit || bb[3] > kCoordLimit;
    int32_t rowsTop, rowsBottom;
    double pathU = u, pathE = E;  // the path's own rows, before the clip limits them
    if (C == kScanNoClip || wholeUserPath) {
        if (!(std::ceil(E) <= kCoordLimit && std::floor(u) >= -kCoordLimit)) {
            if (bb[1] > bb[0] || bb[3] > bb[2]) return fail(VmValue(E_limitcheck));
            pathRelease(ctx, P);
            return shapeEmpty(ctx);
        }
        rowsTop = int32_t(-kCoordLimit);
        rowsBottom = int32_t(kCoordLimit);
    } else {
        float bx0 = -kCoordLimit, bx1 = kCoordLimit;
        if (C) {
            bx0 = std::max(bx0, float(C->xmin));
            bx1 = std::min(bx1, float(C->xmax));
            rowsTop = C->ymin;
            rowsBottom = C->ymax;
        } else {
            rowsTop = g->bandFirst;
            rowsBottom = g->bandEnd;
        }
        float testTop = float(rowsTop), testBottom = float(rowsBottom);
        if (gs->dash) {
            testTop = -kCoordLimit;
            testBottom = kCoordLimit;
        }
        if (beyond) {
            if (bb[1] < bx0 - 2 * padX || bb[0] > bx1 + 2 * padX || bb[3] < testTop - 2 * padY ||
                bb[2] > testBottom + 2 * padY) {
                pathRelease(ctx, P);
                return shapeEmpty(ctx);
            }
            const VmValue r = pathClipToBoxMode(ctx, P, bx0 - 2 * padX, bx1 + 2 * padX, testTop - 2 * padY,
                                                testBottom + 2 * padY, 1, stroke ? 0 : 1);
            if (vmIsCode(r)) return fail(r);
            src = pathOf(r);
            replaced = true;
            if (src->count == 0) return fail(shapeEmpty(ctx));
            u = src->bounds[2] - o;
            E = src->bounds[3] + o;
        }
        pathU = u;
        pathE = E;
        if ((gs->devFlags & DEV_CLIP_TEST) && (u < rowsTop || E > rowsBottom)) {
            u = std::max<double>(u, rowsTop);
            E = std::min<double>(E, rowsBottom);
            if (!gs->dash) restricted = true;
            if (u > E) return fail(shapeEmpty(ctx));
        }
    }
    if (!(u >= -kCoordLimit - 64) || !(E <= kCoordLimit + 64)) return fail(VmValue(E_limitcheck));
    int64_t first = int64_t(std::floor(u)), end = int64_t(std::ceil(E));
    // Rows far beyond the clip are never seen: such a conversion is limited to
    // the clip's rows (and not cached), so that a huge path costs no more than its visible part.
    if (C && C != kScanNoClip && C->bandCount > 0 &&
        (first < int64_t(C->ymin) - kFarRows || end > int64_t(C->ymax) + kFarRows)) {
        first = std::max<int64_t>(first, int64_t(C->ymin) - 1);
        end = std::min<int64_t>(end, int64_t(C->ymax) + 1);
        restricted = true;
    }
    if (L) {
        first = std::max<int64_t>(first, L->ymin);
        end = std::min<int64_t>(end, L->ymax);
        restricted = true;
    }
    if (first >= end) return fail(shapeEmpty(ctx));
    if (end - first > kMaxRows) return fail(VmValue(E_limitcheck));
    const double rowLimit = double(kCoordLimit) + 64;
    const int64_t pathFirst = int64_t(std::floor(std::clamp(pathU, -rowLimit, rowLimit)));
    const int64_t pathEnd = int64_t(std::ceil(std::clamp(pathE, -rowLimit, rowLimit)));
    Scan s{};
    s.ctx = ctx;
    s.firstRow = first;
    s.endRow = end;
    s.bandTop = first * kOne;
    s.bandBottom = end * kOne;
    s.edgeTop = std::min(first, pathFirst) * kOne;
    s.edgeBottom = std::max(end, pathEnd) * kOne;
    s.wind = rule == 1 ? 0x80000000u : 1u;
    s.e = footprint;
    s.yOffset = yOffset;
    s.roundEnds = roundEnds;
    s.strokeMode = stroke;
    // The edge handler.
    // No font record asks for dropout control, so only small glyphs take the column handler.
    const bool fontDropout = false;
    if (!glyph || (e != kHalf)) {
        s.handler = H_FOOTPRINT;
    } else if (smallGlyph || ((g->options & GO_FONT_DROPOUT) && fontDropout)) {
        s.handler = H_COLUMNS;
        const double cx0 = std::floor(double(src->bounds[0]) - padX - 2), cx1 = std::ceil(double(src->bounds[1]) + padX + 2);
        const double cols = cx1 - cx0;
        if (cols > 0 && cols < (1 << 20)) {
            s.colFirst = int32_t(cx0);
            s.colCount = int32_t(cols);
            s.cols = static_cast<Crossing**>(memAllocZero(ctx, size_t(s.colCount) * sizeof(Crossing*)));
            s.colLen = static_cast<int32_t*>(memAllocZero(ctx, size_t(s.colCount) * 4));
            s.colCap = static_cast<int32_t*>(memAllocZero(ctx, size_t(s.colCount) * 4));
            if (!s.cols || !s.colLen || !s.colCap) {
                memFree(ctx, s.cols);
                memFree(ctx, s.colLen);
                memFree(ctx, s.colCap);
                s.cols = nullptr;
                return fail(VmValue(E_VMerror));
            }
            // A column list each per glyph cost an allocation a column: the
            // first crossings of every column share one block.
            if (s.colCount <= kArenaColumns) {
                s.colArena = static_cast<Crossing*>(
                    memAlloc(ctx, size_t(s.colCount) * kArenaCrossings * sizeof(Crossing)));
                if (s.colArena)
                    for (int32_t i = 0; i < s.colCount; ++i) {
                        s.cols[i] = s.colArena + int64_t(i) * kArenaCrossings;
                        s.colCap[i] = kArenaCrossings;
                    }
            }
        } else {
            s.handler = H_CENTRE;
        }
    } else {
        s.handler = H_CENTRE;
    }
    // A conversion that starts below the path's first row converts the row
    // above too, unseen: the rows it gives as the row before them again (two
    // edges, neither started nor ended) are then those the conversion of the
    // path's own rows gives so, and the first row comes out as it does there.
    const int64_t outFirst = first;
    if (s.handler == H_FOOTPRINT && first > pathFirst) {
        --first;
        s.firstRow = first;
        s.bandTop = first * kOne;
    }
    // Walk.
    int ok = 1;
    bool singleLine = src->count == 1 && src->kinds[0] == SEG_LINE;
    if (stroke) {
        float hw = gs->sp.halfWidth == 0 ? 0.0001f : gs->sp.halfWidth;
        bool adjust = (gs->sp.paintFlags & PF_STROKEADJUST) && !glyph;
        if (glyph) {
            float dx, dy;
            if (gsMatrixDTransform(gs->sp.dm, hw, 0, &dx, &dy)) {
                const float d = 2 * std::hypot(dx, dy);
                if (d > 0 && d < 1)
                    hw = hw * 0.999f / d;
                else if (d >= 1)
                    hw = hw * (float(gsRoundHalfAway(d)) - 0.001f) / d;
            }
        } else if (adjust && !gs->dash && strokeIsThin(ctx)) {
            hw = 0.0001f;
            adjust = false;
        }
        // The work of a stroke is bounded by what can be seen of it: dashes
        // are made only where the pen reaches the rows converted and the
        // clip's columns, outline curves wholly beyond them are not
        // flattened, and outline edges wholly beside the columns are merged.
        float columns[2];
        if (C && C != kScanNoClip && C->bandCount > 0) {
            columns[0] = float(C->xmin);
            columns[1] = float(C->xmax);
        } else {
            columns[0] = -kCoordLimit;
            columns[1] = kCoordLimit;
        }
        constexpr float kMargin = 64;
        const float capF = gsCap(gs) == 2 ? 1.5f : 1.0f, joinF = gsJoin(gs) == 0 ? gs->sp.miterLimit : 1.0f;
        const float* m = gs->sp.dm;
        const float pen = std::max(capF, joinF) * hw;
        const float reachX = (std::fabs(m[0]) + std::fabs(m[2])) * pen + 2;
        const float reachY = (std::fabs(m[1]) + std::fabs(m[3])) * pen + 2;
        const float reach[4] = {columns[0] - reachX, float(first) - reachY, columns[1] + reachX, float(end) + reachY};
        const float curves[4] = {columns[0] - kMargin, float(first) - kMargin, columns[1] + kMargin,
                                 float(end) + kMargin};
        const bool footprint = s.handler == H_FOOTPRINT;
        if (footprint) {
            s.farColumns = true;
            s.farLeft = fx(curves[0]);
            s.farRight = fx(curves[2]);
        }
        bool skipped = false;
        const float saved = gs->sp.halfWidth;
        gs->sp.halfWidth = hw;
        const float clipBox[4] = {columns[0], float(first), columns[1], float(end)};
        const StrokeEdgeLimits limits{gs->dash ? reach : nullptr, footprint ? curves : nullptr,
                                      gs->dash ? clipBox : nullptr};
        int code = strokeToEdges(ctx, src, &s, sinkEdge, glyph ? 1 : 0, adjust ? 1 : 0, limits, &skipped);
        gs->sp.halfWidth = saved;
        if (s.interrupt) code = s.interrupt;
        if (!code && s.far) {
            // What was merged beside the columns stands for edges the clip hides.
            restricted = true;
            mergeFarEdges(s);
        }
        if (skipped) restricted = true;
        if (code) {
            freeScan(s);
            return fail(VmValue(code));
        }
    } else {
        ok = walkFill(s, ctx, gs, src, first, end, std::min(first, pathFirst), std::max(end, pathEnd));
        if (ok && s.handler == H_FOOTPRINT) resolveSubpath(s);
    }
    if (!ok || s.failed) {
        const int code = s.interrupt ? s.interrupt : E_VMerror;
        freeScan(s);
        return fail(VmValue(code));
    }
    // Build.
    Output out{ctx};
    ShapeObj* result = nullptr;
    bool clipped = false;
    ShapeObj* linkN = nullptr;
    if (s.count == 0 && s.handler != H_COLUMNS) {
        freeScan(s);
        if (src != P) pathRelease(ctx, src);
        pathRelease(ctx, P);
        return shapeEmpty(ctx);
    }
    if (s.handler == H_COLUMNS) {
        int64_t* mx = nullptr;
        int32_t* mr = nullptr;
        int32_t nm = 0;
        if (!columnDropout(s, stroke, &mx, &mr, &nm)) {
            freeScan(s);
            return fail(VmValue(E_VMerror));
        }
        if (s.count == 0 && nm == 0) {
            freeScan(s);
            if (src != P) pathRelease(ctx, src);
            pathRelease(ctx, P);
            return shapeEmpty(ctx);
        }
        result = buildGlyph(s, out, rule, mx, nm, mr);
        memFree(ctx, mx);
        memFree(ctx, mr);
    } else if (glyph && e == kHalf) {
        result = buildGlyph(s, out, rule, nullptr, 0, nullptr);
    } else {
        ShapeObj* N = (gs->devFlags & DEV_CLIP_TEST) && C != kScanNoClip ? C : nullptr;
        bool inside = !N;
        if (N && (N->h.attrs & SH_RECT)) {
            if (stroke)
                inside = bb[0] - padX >= N->xmin && bb[1] + padX < N->xmax && bb[2] - padY >= N->ymin &&
                         bb[3] + padY < N->ymax;
            else
                inside = bb[0] >= N->xmin && bb[1] < N->xmax && bb[3] < N->ymax;
        }
        bool chosen = false;
        if (twoEdge) chosen = stroke ? singleLine : s.reversals == 2;
        const ShapeObj* cut = nullptr;
        if (chosen && !inside && N && (N->h.attrs & SH_ONESPAN) && !stroke) {
            cut = N;
            clipped = true;
        }
        result = buildGeneral(s, out, chosen, cut, rule, outFirst);
        if (inside || clipped) linkN = N;
    }
    const bool outFailed = out.failed;
    const int interrupted = s.interrupt;
    out.release();
    freeScan(s);
    if (!result) {
        if (src != P) pathRelease(ctx, src);
        pathRelease(ctx, P);
        if (interrupted) return VmValue(interrupted);
        if (outFailed) return VmValue(E_VMerror);
        return shapeEmpty(ctx);
    }
    if (linkN) {
        result->clipLink = linkN;
        shapeRetainRef(linkN);
    }
    // A complete conversion is cached on a path that has no shape yet. One it
    // has stays: after clip the path is also the clip's, whose shape callers
    // hold borrowed, and a fill of the other rule must not change the clip.
    if (!restricted && !replaced && !clipped && !P->shape) {
        if (!stroke) {
            P->shape = result;
            shapeRetainRef(result);
        }
        if (cacheable && !linkN) ucacheInsert(ctx, P, result);
    }
    if (src != P) pathRelease(ctx, src);
    pathRelease(ctx, P);
    return vmVal(result);
}

VmValue shapeFromPath(VmContext* ctx, PathObj* p, int rule, ShapeObj* clip) {
    return shapeFromPathCached(ctx, p, rule, clip, nullptr);
}

VmValue shapeFromPathOp(VmContext* ctx, PathObj* p, int rule, ShapeObj* clip, ShapeObj* rowLimit) {
    if ((p->h.attrs & PATH_GLYPH) && !pathHasGlyphSlot(p)) {
        PathObj* c = pathCopy(ctx, p, 0);
        if (!c) return VmValue(E_VMerror);
        c->h.attrs &= ~PATH_GLYPH;
        const VmValue r = shapeFromPathCached(ctx, c, rule, clip, rowLimit);
        pathRelease(ctx, c);
        return r;
    }
    return shapeFromPathCached(ctx, p, rule, clip, rowLimit);
}

int pathComputeShape(VmContext* ctx, PathObj* p) {
    GsState* gs = gsCurrent(ctx);
    GfxGlobals* g = gfxGlobals(ctx);
    if (!g) return E_VMerror;
    if (!(p->boundsState & PB_VALID)) pathComputeBBox(ctx, p);
    const float* bb = p->bounds;
    if (!finite2(bb[0], bb[1]) || !finite2(bb[2], bb[3]) || !pathAllFinite(p)) return E_rangecheck;
    auto cache = [&](VmValue r) {
        if (vmIsCode(r)) return int(r);
        pathDropShape(ctx, p);
        p->shape = shapeOf(r);
        p->shape->rule = 0;
        return 0;
    };
    if (p->count == 4) {
        const float* s0 = p->slots[0].p;
        const float* s2 = p->slots[2].p;
        const float* s1 = p->slots[1].p;
        const bool horiz = s0[1] == s0[3] && s2[1] == s2[3] && s1[0] == s1[2] && p->slots[3].p[0] == p->slots[3].p[2];
        const bool vert = s0[0] == s0[2] && s2[0] == s2[2] && s1[1] == s1[3] && p->slots[3].p[1] == p->slots[3].p[3];
        if (horiz || vert) {
            const bool rounded = (gs && (gs->stateFlags & SF_PDF)) || (g->options & GO_ROUND_RECTS);
            if (rounded) {
                auto r = [](float v) { return int32_t(std::floor(double(v) + 0.4995)); };
                const int32_t x0 = r(bb[0]), x1 = r(bb[1]), y0 = r(bb[2]), y1 = r(bb[3]);
                if (x0 >= x1 || y0 >= y1) return cache(shapeEmpty(ctx));
                return cache(shapeRect(ctx, x0, y0, x1, y1));
            }
            return cache(shapeFromRect(ctx, bb[0], bb[2], bb[1], bb[3]));
        }
    }
    int64_t first = int64_t(std::floor(std::max(double(bb[2]), -double(kCoordLimit))));
    int64_t end = int64_t(std::ceil(std::min(double(bb[3]), double(kCoordLimit))));
    const int64_t pathFirst = first, pathEnd = end;
    if (gs && (gs->devFlags & DEV_CLIP_TEST)) {
        first = std::max<int64_t>(first, g->bandFirst);
        end = std::min<int64_t>(end, g->bandEnd);
        if (first >= end) return cache(shapeEmpty(ctx));
    }
    if (first >= end) return cache(shapeEmpty(ctx));
    if (end - first > kMaxRows) return E_limitcheck;
    PathObj* src = p;
    if (bb[0] < -kCoordLimit || bb[1] > kCoordLimit || bb[2] < -kCoordLimit || bb[3] > kCoordLimit) {
        const VmValue r = pathClipToBoxMode(ctx, p, -kCoordLimit, kCoordLimit, float(first), float(end), 1, 1);
        if (vmIsCode(r)) return int(r);
        src = pathOf(r);
    }
    // Below the path's first row, the row above is converted too, unseen (as a fill's conversion does).
    const int64_t outFirst = first;
    if (first > pathFirst) --first;
    Scan s{};
    s.ctx = ctx;
    s.firstRow = first;
    s.endRow = end;
    s.bandTop = first * kOne;
    s.bandBottom = end * kOne;
    s.edgeTop = pathFirst * kOne;
    s.edgeBottom = pathEnd * kOne;
    s.wind = 1;
    s.e = kHalf;
    s.handler = H_CENTRE;
    const int ok = walkFill(s, ctx, gs, src, first, end, pathFirst, pathEnd);
    if (src != p) pathRelease(ctx, src);
    if (!ok || s.failed) {
        const int code = s.interrupt ? s.interrupt : E_VMerror;
        freeScan(s);
        return code;
    }
    if (s.count == 0) {
        freeScan(s);
        return cache(shapeEmpty(ctx));
    }
    Output out{ctx};
    ShapeObj* result = buildGeneral(s, out, p->count == 4, nullptr, 0, outFirst);
    const bool failed = out.failed;
    const int interrupted = s.interrupt;
    out.release();
    freeScan(s);
    if (interrupted) return interrupted;
    if (!result) return failed ? E_VMerror : cache(shapeEmpty(ctx));
    return cache(vmVal(result));
}
