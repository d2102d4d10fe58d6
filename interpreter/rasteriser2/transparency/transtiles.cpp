// Tiles: the front device's per-tile statistics of a page's marks, the
// growth of a tile area within a complexity budget, the rendering of one
// region and the end of a tile pass that renders the page group and picks
// the next area.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "glyphruns.h"
#include "graphics.h"
#include "transparency.h"

namespace {

// Keeps a grid of per-tile counters, filled by splitting noted shapes and paths over the tiles
// they touch. When a pass ends, the current group's regions are rendered to the devices below,
// text last, and the regions of the other groups are released unpainted. The next pending tile is
// then sought from the band's last row back and grown into an area while the summed counters stay
// within the complexity limit. That area becomes the clip and box of the next pass. A painted flag
// on each tile keeps it out of later areas until the band is finished.
constexpr int kControlPageAgain = 14;
constexpr int kControlLayersOff = 0x14012;
constexpr int kControlLayersOn = 0x14013;
constexpr int kControlIntent = 0x10604;
constexpr int32_t kStripRows = 32;

// Tiles are stored row after row. The result is null outside the grid, without a grid, and for the
// position -1 that stands for no current tile.
TransTileRecord* tileAt(TransTileGrid& g, int32_t column, int32_t row) {
    if (!g.tiles || column < 0 || row < 0 || column >= g.columns || row >= g.rows) return nullptr;
    return &g.tiles[size_t(row) * size_t(g.columns) + size_t(column)];
}

// Marks are counted unless a knockout group of the front device makes their
// order matter; the knockout condition also keeps the untouched field.
bool knockoutCondition(const TransState* st) {
    const TransTileGrid& g = st->tiles;
    const TransGroup* cur = st->frontGroup;
    // True means ordinary counting, not knockout: analysis is on, the knockout depth is zero, and
    // the front group is absent, is no knockout group, or is one that carries the front-first
    // flag.
    return g.knockoutDepth == 0 && g.analysis && (!cur || !(cur->flags & GR_KNOCKOUT) || (cur->flags & GR_FRONTFIRST));
}

// Turns a half-open device box into half-open tile ranges, rounding the end up. With origin 0 and
// tiles 64 wide, x from 10 to 130 gives columns 0 to 3, since (130 + 63) >> 6 is 3; an end of
// exactly 128 gives 2.
void tileRange(const TransTileGrid& g, int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t* c0, int32_t* c1,
               int32_t* r0, int32_t* r1) {
    // The offsets are computed in 64 bits so that extreme coordinates do not wrap, and a negative
    // offset becomes tile 0 rather than a negative index.
    auto lo = [](int64_t v, int32_t shift) { return v < 0 ? int32_t(0) : int32_t(std::min<int64_t>(v >> shift, 0x7fffffff)); };
    *c0 = std::max(0, lo(int64_t(x0) - g.originX, g.log2Width));
    *c1 = std::min(g.columns, lo(int64_t(x1) + g.width - g.originX - 1, g.log2Width));
    *r0 = std::max(0, lo(int64_t(y0) - g.originY, g.log2Height));
    *r1 = std::min(g.rows, lo(int64_t(y1) + g.height - g.originY - 1, g.log2Height));
    if (int64_t(x1) + g.width - g.originX - 1 < 0) *c1 = 0;
    if (int64_t(y1) + g.height - g.originY - 1 < 0) *r1 = 0;
}

}  // namespace

// A fill's mark flags may be 0: its count says the tile holds it.
bool transTileHasMarks(const TransTileRecord& t) { return t.markFlags || t.markWeight || !t.untouched; }

namespace {

// Mark flags of marks that need compositing: fills (0x1), strokes (0x2),
// non-separable blends (0x4), marks in a soft mask (0x10).
constexpr uint32_t kCompositedMarks = 0x17;

// Enters one mark in one tile. The flags are recorded even where counting is off; there, clearing
// untouched is the only other trace the mark leaves.
void markTile(TransState* st, int32_t column, int32_t row, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
              uint32_t flags, int shading, int32_t weight, const ShapeObj* clip) {
    TransTileRecord* t = tileAt(st->tiles, column, row);
    if (!t) return;
    t->markFlags |= flags;
    // With countAll set, marks are counted inside a knockout group too, but the last line of the
    // function still clears untouched for them.
    const bool counted = st->tiles.countAll || knockoutCondition(st);
    if (!counted) {
        t->untouched = 0;
        return;
    }
    // A weight of zero or less stands for a plain mark and counts as one. A positive weight is
    // also added to the pattern cells below.
    t->markWeight += weight > 0 ? weight : 1;
    // This must come before the shading count goes up: the callee tests whether the tile already
    // held a shading, so the first shading of a tile never clears singleLargeMark.
    transTileNoteBounds(st, column, row, x0, x1, y0, y1, shading, clip);
    if (shading) t->shadingMarks++;
    if (flags & 0x10) t->flaggedMarks++;
    if (weight > 0) t->patternCells += weight;
    // The composited counters repeat the totals for marks that need compositing. The budget reads
    // them in place of the totals when opaque marks are free.
    if (flags & kCompositedMarks) {
        t->compositedWeight += weight > 0 ? weight : 1;
        if (shading) t->compositedShadings++;
        if (weight > 0) t->compositedPatternCells += weight;
    }
    if (!knockoutCondition(st)) t->untouched = 0;
}

}  // namespace

// --- The grid ----------------------------------------------------------------------------------
int transTileGridInit(VmContext* ctx, TransState* st, int32_t originX, int32_t originY, int32_t columns, int32_t rows,
                      int32_t log2Width, int32_t log2Height) {
    // The old grid goes before the arguments are checked, so a rejected call leaves no grid, and
    // the noting functions then return at once.
    transTileGridFree(ctx, st);
    // A new page of statistics: the front's stack starts empty.
    transFrontReset(ctx, st);
    // The product is formed in 64 bits and limited to 16777216 tiles; the shift limit of 20 keeps
    // a tile's width and height at or below 1048576.
    if (columns <= 0 || rows <= 0 || log2Width < 0 || log2Width > 20 || log2Height < 0 || log2Height > 20 ||
        int64_t(columns) * rows > (int64_t(1) << 24))
        return E_rangecheck;
    TransTileGrid& g = st->tiles;
    g.tiles = static_cast<TransTileRecord*>(memCalloc(ctx, size_t(columns) * size_t(rows), sizeof(TransTileRecord)));
    if (!g.tiles) return E_VMerror;
    g.columns = columns;
    g.rows = rows;
    g.log2Width = log2Width;
    g.log2Height = log2Height;
    g.width = 1 << log2Width;
    g.height = 1 << log2Height;
    g.originX = originX;
    g.originY = originY;
    // No tile is current until an area is chosen.
    g.column = g.row = -1;
    g.bandFirstRow = 0;
    g.bandLastRow = rows - 1;
    // A limit set earlier survives a new grid; 200 applies only where the field is still zero.
    if (g.complexityLimit == 0) g.complexityLimit = 200;
    for (int64_t i = 0; i < int64_t(columns) * rows; ++i) {
        TransTileRecord& t = g.tiles[i];
        t.untouched = 1;
        t.singleLargeMark = 1;
        t.mergeSecond = 1;
        // The bounds start inverted, so the first mark noted replaces both ends through plain min
        // and max.
        t.minX = t.minY = 0x7fffffff;
        t.maxX = t.maxY = -0x7fffffff;
    }
    return 0;
}

// Besides the tiles and the area clip only the dimensions are reset. Zero columns and rows make a
// later lookup or range computation come out empty, while settings such as the complexity limit
// stay.
void transTileGridFree(VmContext* ctx, TransState* st) {
    TransTileGrid& g = st->tiles;
    memFree(ctx, g.tiles);
    g.tiles = nullptr;
    if (g.areaClip) shapeReleaseRef(ctx, g.areaClip);
    g.areaClip = nullptr;
    g.columns = g.rows = 0;
}

// Makes the current tile, widened by the margin at its right and lower ends, the area of the pass.
// Column 2 with tiles 64 wide, origin 10 and margin 4 gives x from 138 to 206.
int transSetTileArea(VmContext* ctx, TransState* st) {
    TransTileGrid& g = st->tiles;
    const int64_t x0 = (int64_t(g.column) << g.log2Width) + g.originX;
    const int64_t y0 = (int64_t(g.row) << g.log2Height) + g.originY;
    const int64_t x1 = x0 + g.width + g.margin, y1 = y0 + g.height + g.margin;
    if (x0 < -0x3fffffff || y0 < -0x3fffffff || x1 > 0x3fffffff || y1 > 0x3fffffff) return E_rangecheck;
    // The new rectangle is made before the old clip is released, so a failure leaves the previous
    // area whole and in agreement with its box.
    const VmValue r = shapeRect(ctx, int32_t(x0), int32_t(y0), int32_t(x1), int32_t(y1));
    if (vmIsCode(r)) return int(r);
    if (g.areaClip) shapeReleaseRef(ctx, g.areaClip);
    g.areaClip = shapeOf(r);
    st->tileX0 = int32_t(x0);
    st->tileY0 = int32_t(y0);
    st->tileX1 = int32_t(x1);
    st->tileY1 = int32_t(y1);
    return 0;
}

// --- Statistics -------------------------------------------------------------------------------
void transTileNoteBounds(TransState* st, int32_t column, int32_t row, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
                         int shading, const ShapeObj* clip) {
    TransTileGrid& g = st->tiles;
    TransTileRecord* t = tileAt(g, column, row);
    if (!t) return;
    // The limits are the tile's own cell, narrowed by the clip's bounding box below. Only the box
    // of the clip counts here, not its exact outline.
    int64_t cx0 = int64_t(column) * g.width + g.originX, cy0 = int64_t(row) * g.height + g.originY;
    int64_t cx1 = cx0 + g.width, cy1 = cy0 + g.height;
    if (clip && !shapeIsEmpty(clip)) {
        cx0 = std::max<int64_t>(cx0, clip->xmin);
        cx1 = std::min<int64_t>(cx1, clip->xmax);
        cy0 = std::max<int64_t>(cy0, clip->ymin);
        cy1 = std::min<int64_t>(cy1, clip->ymax);
    }
    const int64_t bx0 = std::max<int64_t>(x0, cx0), bx1 = std::min<int64_t>(x1, cx1);
    const int64_t by0 = std::max<int64_t>(y0, cy0), by1 = std::min<int64_t>(y1, cy1);
    // A mark with no overlap changes neither bounds nor area, so inverted starting bounds stay
    // recognisable as empty.
    if (bx0 >= bx1 || by0 >= by1) return;
    t->minX = int32_t(std::min<int64_t>(t->minX, bx0));
    t->maxX = int32_t(std::max<int64_t>(t->maxX, bx1));
    t->minY = int32_t(std::min<int64_t>(t->minY, by0));
    t->maxY = int32_t(std::max<int64_t>(t->maxY, by1));
    const int64_t area = (bx1 - bx0) * (by1 - by0);
    // Areas are summed per mark, so overlapping marks count twice and the sum can exceed the area
    // of the tile.
    t->coveredArea += area;
    // The share is measured against the cell after clipping. In an unclipped tile of 64 by 64,
    // which has 4096 pixels, a further shading clears the flag once it covers 2458 of them.
    if (shading && t->shadingMarks != 0 && double(area) > 0.6 * double((cx1 - cx0) * (cy1 - cy0)))
        t->singleLargeMark = 0;
}

// Cuts the shape by the clip if there is one, then marks each tile it reaches. An error part way
// leaves the tiles marked so far as they are.
int transTileNoteShape(VmContext* ctx, TransState* st, ShapeObj* shape, uint32_t flags, int shading, int32_t weight,
                       ShapeObj* clip) {
    TransTileGrid& g = st->tiles;
    if (!g.tiles || !shape || shapeIsEmpty(shape)) return 0;
    ShapeObj* s = shape;
    bool own = false;
    if (clip) {
        const VmValue v = shapeIntersect(ctx, shape, clip, 0);
        if (vmIsCode(v)) return int(v);
        s = shapeOf(v);
        // An intersection made here must be released on each way out, while the caller's own shape
        // must not be.
        own = true;
        if (shapeIsEmpty(s)) {
            shapeReleaseRef(ctx, s);
            return 0;
        }
    }
    int32_t c0, c1, r0, r1;
    tileRange(g, s->xmin, s->xmax, s->ymin, s->ymax, &c0, &c1, &r0, &r1);
    int e = 0;
    const bool rectangle = (s->h.attrs & SH_RECT) != 0;
    // A rectangle fills its bounding box and a single tile needs no split, so both can use the box
    // directly. Any other shape is intersected tile by tile, because its box may span tiles that
    // it never touches, and those must not be counted.
    if (int64_t(c1 - c0) * (r1 - r0) > 1 && !rectangle) {
        for (int32_t r = r0; r < r1 && !e; ++r)
            for (int32_t c = c0; c < c1 && !e; ++c) {
                const int64_t x0 = int64_t(c) * g.width + g.originX, y0 = int64_t(r) * g.height + g.originY;
                const VmValue cell = shapeRect(ctx, int32_t(x0), int32_t(y0), int32_t(x0 + g.width), int32_t(y0 + g.height));
                if (vmIsCode(cell)) {
                    e = int(cell);
                    break;
                }
                const VmValue part = shapeIntersect(ctx, s, shapeOf(cell), 0);
                // The cell is released before the result is tested, so the failing path has
                // nothing left to free.
                shapeReleaseRef(ctx, shapeOf(cell));
                if (vmIsCode(part)) {
                    e = int(part);
                    break;
                }
                ShapeObj* p = shapeOf(part);
                if (!shapeIsEmpty(p)) markTile(st, c, r, p->xmin, p->xmax, p->ymin, p->ymax, flags, shading, weight, clip);
                shapeReleaseRef(ctx, p);
            }
    } else {
        for (int32_t r = r0; r < r1; ++r)
            for (int32_t c = c0; c < c1; ++c) markTile(st, c, r, s->xmin, s->xmax, s->ymin, s->ymax, flags, shading, weight, clip);
    }
    if (own) shapeReleaseRef(ctx, s);
    return e;
}

// Notes a path through its bounding box where that is enough, and otherwise converts it strip by
// strip into shapes that transTileNoteShape splits further.
int transTileNotePath(VmContext* ctx, TransState* st, PathObj* path, int paintKind, uint32_t flags, int shading,
                      int32_t weight, ShapeObj* clip, float halfWidthX, float halfWidthY) {
    TransTileGrid& g = st->tiles;
    if (!g.tiles || !path) return 0;
    // A path that already carries a shape needs no conversion, and its bounds are not consulted.
    if (path->shape) return transTileNoteShape(ctx, st, path->shape, flags, shading, weight, clip);
    if (!(path->boundsState & PB_VALID)) pathComputeBBox(ctx, path);
    // The bounds are stored as both x ends and then both y ends, not as two corner points.
    float bx0 = path->bounds[0], bx1 = path->bounds[1], by0 = path->bounds[2], by1 = path->bounds[3];
    // Paint kind 2 is widened by the half widths on each side, so that tiles reached only by the
    // line's thickness are included.
    if (paintKind == 2) {
        bx0 -= halfWidthX;
        bx1 += halfWidthX;
        by0 -= halfWidthY;
        by1 += halfWidthY;
    }
    // The negated comparison rejects inverted bounds and NaN together, and infinite bounds are
    // refused too. Such a path leaves no mark and is not an error.
    if (!(bx0 <= bx1 && by0 <= by1) || !std::isfinite(bx0) || !std::isfinite(bx1) || !std::isfinite(by0) ||
        !std::isfinite(by1))
        return 0;
    // Clamping to 2^30 either way keeps the conversion to int32_t defined for very distant
    // coordinates.
    auto clampI = [](double v) { return int32_t(std::clamp(v, -1073741824.0, 1073741824.0)); };
    const int32_t x0 = clampI(std::floor(bx0)), x1 = clampI(std::ceil(bx1));
    const int32_t y0 = clampI(std::floor(by0)), y1 = clampI(std::ceil(by1));
    int32_t c0, c1, r0, r1;
    tileRange(g, x0, x1, y0, y1, &c0, &c1, &r0, &r1);
    if (c0 >= c1 || r0 >= r1) return 0;
    // One tile, or a rectangular path, is noted from the rounded-out box without building a shape.
    if (int64_t(c1 - c0) * (r1 - r0) == 1 || pathIsRectangle(path)) {
        for (int32_t r = r0; r < r1; ++r)
            for (int32_t c = c0; c < c1; ++c) markTile(st, c, r, x0, x1, y0, y1, flags, shading, weight, clip);
        return 0;
    }
    // Strips of 32 tile rows, from the one holding the last row back to the first.
    const int32_t firstStrip = r0 / kStripRows, lastStrip = (r1 - 1) / kStripRows;
    // Tile rows 10 to 69 run from strip 0 to strip 2, as 69 / 32 is 2, so three strips are
    // converted. Working in strips bounds the height of the shape held at one time.
    for (int32_t strip = lastStrip; strip >= firstStrip; --strip) {
        const int64_t sy0 = int64_t(strip) * kStripRows * g.height + g.originY;
        const int64_t sy1 = sy0 + int64_t(kStripRows) * g.height;
        // The box covers the path and the grid in x, so the strip cuts the path in y alone.
        const VmValue box = shapeRect(ctx, std::min(x0, st->tiles.originX), clampI(double(sy0)),
                                      std::max(x1, st->tiles.originX + g.columns * g.width), clampI(double(sy1)));
        if (vmIsCode(box)) return int(box);
        const VmValue part = shapeFromPath(ctx, path, paintKind == 2 ? 0 : 0, shapeOf(box));
        shapeReleaseRef(ctx, shapeOf(box));
        if (vmIsCode(part)) return int(part);
        st->tiles.stripsNoted++;
        const int e = transTileNoteShape(ctx, st, shapeOf(part), flags, shading, weight, clip);
        shapeReleaseRef(ctx, shapeOf(part));
        if (e) return e;
    }
    return 0;
}

// --- Tile areas ---------------------------------------------------------------------------------
int transTileAddRect(VmContext* ctx, ShapeObj** accumulated, TransState* st) {
    // Uses the grid's current column and row as its argument: callers move these to the wanted
    // tile before the call.
    const TransTileGrid& g = st->tiles;
    const float x0 = float(int64_t(g.column) * g.width + g.originX), y0 = float(int64_t(g.row) * g.height + g.originY);
    const VmValue r = shapeFromRect(ctx, x0, y0, x0 + float(g.width), y0 + float(g.height));
    if (vmIsCode(r)) return int(r);
    // The first rectangle is handed over as it is, and the caller owns it from then on.
    if (!*accumulated) {
        *accumulated = shapeOf(r);
        return 0;
    }
    // The union is a new shape. The old accumulation is released only after the union succeeds, so
    // on failure the caller still holds a valid shape to release.
    const VmValue u = shapeUnion(ctx, *accumulated, shapeOf(r), 0);
    shapeReleaseRef(ctx, shapeOf(r));
    if (vmIsCode(u)) return int(u);
    shapeReleaseRef(ctx, *accumulated);
    *accumulated = shapeOf(u);
    return 0;
}

namespace {

// Running cost of an area. The sums are 64-bit because they gather 32-bit counters from many
// tiles.
struct Budget {
    uint64_t e = 0, f = 0, g = 0, h = 0;
    bool opaqueFree = false;
    void add(const TransTileRecord& t) {
        // In this mode marks that need no compositing cost nothing, so opaque tiles can join an
        // area without using up its budget.
        if (opaqueFree) {
            e += uint32_t(t.compositedWeight);
            f += uint32_t(t.compositedShadings);
            g += uint32_t(t.flaggedMarks);
            h += uint32_t(t.compositedPatternCells);
            return;
        }
        e += uint32_t(t.markWeight);
        f += uint32_t(t.shadingMarks);
        g += uint32_t(t.flaggedMarks);
        h += uint32_t(t.patternCells);
    }
    // Every partial product stays within the limit before the next is made.
    bool holds(uint64_t L) const {
        // The test is (e+1)(f+1)^3(g+1)^3 <= L, with h+1 <= L on its own. With L at 200, one
        // shading and no flagged marks, e of 24 gives 25 * 8 = 200 and holds, while e of 25 gives
        // 208 and does not.
        uint64_t p = e + 1;
        if (p > L || f + 1 > L) return false;
        for (int i = 0; i < 3; ++i) {
            p *= f + 1;
            if (p > L) return false;
        }
        if (g + 1 > L) return false;
        for (int i = 0; i < 3; ++i) {
            p *= g + 1;
            if (p > L) return false;
        }
        return h + 1 <= L;
    }
};

}  // namespace

// Starts at the grid's current tile and grows towards higher columns and lower rows. The caller
// receives the union of the tiles taken and must release it even when an error is returned.
int transTileGrow(VmContext* ctx, ShapeObj** accumulated, TransState* st) {
    TransTileGrid& g = st->tiles;
    TransTileRecord* anchor = tileAt(g, g.column, g.row);
    if (!anchor) return E_rangecheck;
    int e = transTileAddRect(ctx, accumulated, st);
    if (e) return e;
    // The first tile is taken whatever it costs. A tile over the limit on its own still gets an
    // area, so the search for pending tiles makes progress.
    anchor->painted = 1;
    if (!g.grouping) return 0;
    Budget b;
    b.opaqueFree = g.opaqueFree != 0;
    b.add(*anchor);
    const uint64_t L = g.complexityLimit;
    if (!b.holds(L) || !anchor->mergeSecond) return 0;
    // The start is copied because each tile taken below moves the grid's current column and row.
    const int32_t a = g.column, row0 = g.row;
    int examined = 0;
    auto consider = [&](int32_t c, int32_t r) -> int {
        TransTileRecord* t = tileAt(g, c, r);
        // A tile that costs the area nothing is no step of the growth either.
        if (!(b.opaqueFree && t && !t->compositedWeight)) ++examined;
        const TransTileRecord* rowAnchor = tileAt(g, a, r);
        // A tile joins when it holds marks, is not yet painted and is not barred by mergeFirst.
        // The tile of the starting column in the same row must also permit merging. A refused tile
        // does not end the growth.
        if (!t || !transTileHasMarks(*t) || t->painted || t->mergeFirst || !rowAnchor || !rowAnchor->mergeSecond) return 0;
        // transTileAddRect reads its tile from these fields, so they stay at the last tile taken
        // when the growth ends.
        g.column = c;
        g.row = r;
        const int err = transTileAddRect(ctx, accumulated, st);
        if (err) return err;
        t->painted = 1;
        b.add(*t);
        return 0;
    };
    int32_t lastC = -1, lastR = -1, lastBottom = -1;
    // From column 3, row 5, step 1 considers (4,5) and then row 4 at columns 3 and 4; step 2
    // considers column 5 at rows 5 and 4, then row 3 at columns 3 to 5. The budget is tested
    // between the parts of a step, so the finished area may exceed it.
    for (int32_t s = 1; examined < 50 && b.holds(L); ++s) {
        // If the start lies in the last column, this is the start's own column; the painted flag
        // keeps the start from being added twice.
        const int32_t c = std::min(a + s, g.columns - 1);
        const int32_t r = std::max(row0 - s + 1, g.bandFirstRow);
        // Held at the grid's edges both ways: nothing new to consider.
        if (s > 1 && c == lastC && r == lastBottom) break;
        // A step runs whole once begun. A column held at the right edge is
        // considered again: its tiles count as examined once more.
        for (int32_t y = row0; y >= r && !e; --y) e = consider(c, y);
        if (e) break;
        // The row is left out when it would lie before the band or was walked in the previous
        // step.
        const bool rowFits = r - 1 >= g.bandFirstRow && r - 1 != lastR;
        if (rowFits && b.holds(L))
            for (int32_t x = a; x <= c && !e; ++x) e = consider(x, r - 1);
        if (e) break;
        lastC = c;
        lastBottom = r;
        if (rowFits) lastR = r - 1;
    }
    return e;
}

// --- Rendering ---------------------------------------------------------------------------------
namespace {

// The walk gives up after 64 nodes, so a longer or circular chain still ends. A neutralised node
// does not count as a page device.
bool chainHasPage(const DeviceNode* n) {
    for (int guard = 0; n && guard < 64; n = n->next, ++guard)
        if (n->desc && n->desc->name && !(n->flags & DEV_NEUTRALISED) && std::strcmp(n->desc->name, "@page") == 0)
            return true;
    return false;
}

int fillObjectShape(VmContext* ctx, TransState* st, const PaintNode* node, DeviceNode* below) {
    ShapeObj* s = nullptr;
    const int e = transObjectShape(ctx, st, node, &s);
    // A shape too complex to build is dropped without an error, so one such object does not end
    // the rendering of the tile. Other errors are passed on.
    if (e || !s) return e == E_limitcheck ? 0 : e;
    const int r = devForwardFillShape(ctx, s, below);
    shapeReleaseRef(ctx, s);
    return r;
}

// Tries the richest form first: base shape, then text data, then glyph masks, and the plain pixels
// if the masks are not taken.
int forwardGlyphRun(VmContext* ctx, TransState* st, const PaintNode* node, DeviceNode* below) {
    auto* run = static_cast<GlyphRunObject*>(node->object);
    if (!run) return 0;
    // In this mode no masks or text data go down. The run is painted as its base shape, else as
    // its outline, else as the shape of the object.
    if (st->shapeOnlyGlyphs) {
        if (run->base) return devForwardFillShape(ctx, run->base, below);
        PathObj* outline = nullptr;
        if (const int e = transGlyphRunOutline(ctx, st, node, &outline)) return e;
        if (!outline) return fillObjectShape(ctx, st, node, below);
        const int r = devFillPath(ctx, outline, 0, below);
        objRelease(ctx, vmVal(outline));
        return r;
    }
    // The base shape goes down before the glyph masks of the run; a device that does not handle it
    // does not stop the rest.
    if (run->base) {
        const int e = devForwardFillShape(ctx, run->base, below);
        if (e && e != VM_NOTHANDLED) return e;
    }
    // A translator or distiller below takes the glyphs' text from their block.
    if (const int e = devForwardControl(ctx, 0x1400f, run->textData, run->textLength, below); e && e != VM_NOTHANDLED)
        return e;
    if (run->count <= 0) return 0;
    const int e = devForwardGlyphMasks(ctx, run->runs, run->count, below);
    // A chain that takes no glyph masks still gets the glyphs' pixels.
    return e == VM_NOTHANDLED ? fillObjectShape(ctx, st, node, below) : e;
}

// Sends a one-bit mask down as an image, one row at a time, or as a filled shape where it has no
// rows or where a page device is better served that way.
int forwardMask(VmContext* ctx, TransState* st, const PaintNode* node, DeviceNode* below) {
    auto* m = static_cast<MaskObject*>(node->object);
    if (!m) return 0;
    const float* M = m->matrix;
    // Upright means the matrix has no cross terms; quarter means it has nothing but cross terms,
    // so the axes are exchanged. Anything else is skewed or turned by another angle.
    const bool upright = M[1] == 0 && M[2] == 0, quarter = M[0] == 0 && M[3] == 0;
    if (m->width <= 0 || m->height <= 0 || !m->rows) return m->shape ? devForwardFillShape(ctx, m->shape, below) : 0;
    // The page device paints a skewed mask's spans faster than its rows.
    if (!upright && !quarter && !(st->deviceFlags & 0x8) && chainHasPage(below))
        return fillObjectShape(ctx, st, node, below);
    GsState* gs = gsCurrent(ctx);
    if (!gs) return 0;
    // A DeviceN colour painted through its alternate (a colourant the device
    // cannot render) goes down as the alternate's colour: it holds no
    // component values of its own for the mask.
    ColourRecord& colour = gs->colour;
    if ((colour.family & FAM_DEVICEN) && colour.someColorantMissing) {
        // A borrowed name table belongs elsewhere and is not freed, yet the pointer is cleared in
        // both cases so that the colour no longer refers to it.
        if (colour.names && !colour.tableBorrowed) memFree(ctx, colour.names);
        colour.names = nullptr;
        colour.tints = nullptr;
        colour.tints16 = nullptr;
        colour.transferredTints = nullptr;
        colour.colorantCount = 0;
        colour.family &= ~uint32_t(FAM_DEVICEN);
    }
    ImageRecord rec{};
    rec.kind = 0;
    rec.orientation = upright ? 1 : quarter ? 2 : 0;
    std::memcpy(rec.matrix, M, sizeof rec.matrix);
    rec.width[0] = m->width;
    rec.rows[0] = m->height;
    rec.bitsPerComponent = 1;
    rec.components = 1;
    rec.colour = &gs->colour;
    rec.intent = VM_NULL;
    float snapped[6];
    // The outline is built from a copy, so the matrix in the record stays the mask's own whatever
    // the snapping does.
    std::memcpy(snapped, M, sizeof snapped);
    rec.outline = pathFromIntRectSnapMatrix(ctx, snapped, 0, 0, m->width, m->height);
    if (!rec.outline) return E_VMerror;
    int e = devForwardImageBegin(ctx, &rec, below);
    // A device that does not take the image skips the mask without an error. No end call follows a
    // begin that failed.
    if (e) {
        objRelease(ctx, vmVal(rec.outline));
        return e == VM_NOTHANDLED ? 0 : e;
    }
    // Rows are padded to whole bytes: a width of 13 takes 2 bytes.
    const int32_t rowBytes = (m->width + 7) / 8;
    rec.rowBytes = rowBytes;
    rec.rowCount = 1;
    rec.hasData = 1;
    const uint8_t* row = m->rows;
    for (int32_t y = 0; y < m->height && !e; ++y, row += rowBytes) {
        rec.data = row;
        rec.firstRow = y;
        e = devForwardImageData(ctx, &rec, below);
        // An unhandled row is no failure, so the loop goes on to the next one.
        if (e == VM_NOTHANDLED) e = 0;
    }
    // The end call follows a failed row too, so that each successful begin is closed. The row's
    // error takes precedence over one from the end.
    const int end = devForwardImageEnd(ctx, below);
    objRelease(ctx, vmVal(rec.outline));
    return e ? e : end == VM_NOTHANDLED ? 0 : end;
}

}  // namespace

// Chooses how an object goes down by its kind. A flat has no outline of its own and fills the
// region's shape; kinds not listed paint nothing and report success.
int transForwardObject(VmContext* ctx, TransState* st, TransRegion* region, PaintNode* node, DeviceNode* below) {
    if (!node || !below) return 0;
    switch (node->kind) {
    case PK_FLAT: return devForwardFillShape(ctx, region->shape, below);
    case PK_GLYPHRUN: return forwardGlyphRun(ctx, st, node, below);
    case PK_MASK: return forwardMask(ctx, st, node, below);
    case PK_INTERSECTION: {
        auto* rec = static_cast<ObjectIntersection*>(node->object);
        return rec && rec->shape ? devForwardFillShape(ctx, rec->shape, below) : 0;
    }
    default: return 0;
    }
}

namespace {

bool sameBox(const ShapeObj* a, const ShapeObj* b) {
    return a->xmin == b->xmin && a->xmax == b->xmax && a->ymin == b->ymin && a->ymax == b->ymax;
}

bool boxInside(const ShapeObj* a, const ShapeObj* b) {
    return a->xmin >= b->xmin && a->xmax <= b->xmax && a->ymin >= b->ymin && a->ymax <= b->ymax;
}

ShapeObj* runArea(const PaintNode* n) {
    const auto* run = static_cast<const GlyphRunObject*>(n->object);
    return run ? run->area : nullptr;
}

}  // namespace

// Picks the cheapest clip that still confines the region's paint: none, the tile area, a
// rectangle, or the full shape when nothing simpler is known to do. The rectangle is filled in
// only for the Rect answer.
RegionClip transRegionClipKind(const TransState* st, const TransRegion* region, int32_t rect[4]) {
    const PaintNode* top = region->paint;
    const ShapeObj* S = region->shape;
    if (!top || !S) return RegionClip::None;
    // A lone flat fills exactly the region's shape, so a clip to that shape would change nothing.
    if (top->kind == PK_FLAT && !top->below) return RegionClip::None;
    const bool resolvedRun = top->kind == PK_GLYPHRUN && (top->flags & PN_RESOLVED) && top->object && !S->clipLink;
    if (!resolvedRun) return RegionClip::Shape;
    // Glyphs over their own area: the tile's area clips them as well as the
    // shape would, and costs nothing to intersect.
    const bool areaClip = st->tiles.areaClip != nullptr;
    const ShapeObj* area = runArea(top);
    if (area && shapeEqual(area, S)) {
        // The shortcut holds only if the glyph runs underneath share the same area; a mask or a
        // differing run needs the real shape.
        for (const PaintNode* n = top->below; n; n = n->below) {
            if (n->kind == PK_MASK) return RegionClip::Shape;
            if (n->kind == PK_GLYPHRUN) {
                const ShapeObj* a = runArea(n);
                if (!a || !shapeEqual(a, S)) return RegionClip::Shape;
            }
        }
        return areaClip ? RegionClip::Area : RegionClip::Shape;
    }
    if (!(S->h.attrs & SH_RECT)) return RegionClip::Shape;
    bool area0 = false, started = false;
    // The right and lower limits start at the tile area and are drawn in by the boxes met below.
    int32_t right = st->tileX1, bottom = st->tileY1;
    for (const PaintNode* n = top; n; n = n->below) {
        if (n->kind == PK_MASK) return RegionClip::Shape;
        if (n->kind != PK_GLYPHRUN) continue;
        const auto* run = static_cast<const GlyphRunObject*>(n->object);
        // A run's area is preferred and its base shape stands in for it; a run with neither has no
        // say in the choice.
        const ShapeObj* b = run ? (run->area ? run->area : run->base) : nullptr;
        if (!b) continue;
        if (sameBox(b, S)) {
            if (!started) area0 = true;
        } else if (boxInside(b, S)) {
            started = true;
            // With the shape ending at 100 and the tile area at 256, a run box ending at 100
            // leaves the limit at 256, while one ending at 90 brings it to 100.
            right = std::min(right, b->xmax >= S->xmax ? st->tileX1 : S->xmax);
            bottom = std::min(bottom, b->ymax >= S->ymax ? st->tileY1 : S->ymax);
        } else {
            return RegionClip::Shape;
        }
    }
    if (started) {
        rect[0] = S->xmin;
        rect[1] = S->ymin;
        rect[2] = right;
        rect[3] = bottom;
        return RegionClip::Rect;
    }
    // Reached with area0 set when the known boxes all equal the shape's box. With no known box at
    // all, no clip is asked for.
    if (area0) return areaClip ? RegionClip::Area : RegionClip::Shape;
    return RegionClip::None;
}

// Sets the clip, paints or composites the region, then restores the clip. An empty or unpainted
// region succeeds without touching the devices.
int transRenderRegion(VmContext* ctx, TransState* st, TransRegion* region, DeviceNode* node) {
    if (!region || !region->paint || !node || !region->shape || shapeIsEmpty(region->shape)) return 0;
    const PaintNode* top = region->paint;
    int32_t box[4] = {0, 0, 0, 0};
    const RegionClip kind = transRegionClipKind(st, region, box);
    bool clipped = false;
    int e = 0;
    if (kind != RegionClip::None) {
        // The region's shape, the tile area or a rectangle of it limits what
        // the region paints.
        ShapeObj* shape = region->shape;
        if (kind == RegionClip::Area) {
            shape = st->tiles.areaClip;
            // Each branch leaves the function holding one reference of its own, so the code after
            // it need not know where the shape came from.
            objAddRef(vmVal(shape));
        } else if (kind == RegionClip::Rect) {
            const VmValue r = shapeRect(ctx, box[0], box[1], box[2], box[3]);
            if (vmIsCode(r)) return int(r);
            shape = shapeOf(r);
        } else {
            objAddRef(vmVal(shape));
        }
        e = clipSave(ctx);
        if (e) {
            shapeReleaseRef(ctx, shape);
            return e;
        }
        clipped = true;
        PathObj* p = pathNew(ctx, 0);
        if (!p) {
            shapeReleaseRef(ctx, shape);
            e = E_VMerror;
        } else {
            // The path takes over the reference, and releasing the path below ends it; the shape
            // must not be released separately from here on.
            p->shape = shape;
            // Only the region's own shape can bring rule 1 with it; the area and the rectangle are
            // clipped with rule 0.
            const int rule = kind == RegionClip::Shape && shape->rule == 1 ? 1 : 0;
            const int c = clipIntersectPath(ctx, p, rule);
            if (c == 0) {
                // The devices below get the current clip after the intersection, not the bare
                // shape.
                const int f = devForwardClipPath(ctx, gsCurrent(ctx)->clip, rule, node->next);
                if (f && f != VM_NOTHANDLED) e = f;
            } else if (c != VM_NOTHANDLED) {
                e = c;
            }
            objRelease(ctx, vmVal(p));
        }
    }
    if (!e) {
        // Resolved paint needs no compositing: the chain is followed to its lowest node and
        // painted upwards, so that upper objects cover lower ones.
        if (top->flags & PN_RESOLVED) {
            PaintNode* n = region->paint;
            while (n->below) n = n->below;
            for (; n && !e; n = n->above) e = transPaintDirect(ctx, st, region, n, node->next, 0);
        } else {
            // Sixteen-bit samples need both the user parameter and a chain that accepts them;
            // otherwise eight bits are emitted.
            const bool deep = upBool(ctx, upBoolIndex("Enable16BitTransparency")) && devAcceptsDeepSamples(ctx, node->next);
            e = transCompositeRegion(ctx, st, region, deep ? transEmitRegion16 : transEmitRegion8, transRepaintNode, node,
                                     deep ? 16 : 8);
        }
    }
    // The restore runs after a failed clip or paint as well, since the save succeeded. Its own
    // error is reported only when nothing failed earlier.
    if (clipped) {
        const int r = clipRestoreFrom(ctx, node->next);
        if (!e && r && r != VM_NOTHANDLED) e = r;
    }
    return e;
}

// Finds a tile with marks that no earlier area painted, and makes the area grown from it current.
// When none is left, found is 0, the clip is gone and the current tile is -1.
int transNextPendingTile(VmContext* ctx, TransState* st, int* found) {
    TransTileGrid& grid = st->tiles;
    if (found) *found = 0;
    if (grid.areaClip) shapeReleaseRef(ctx, grid.areaClip);
    grid.areaClip = nullptr;
    grid.column = grid.row = -1;
    if (!grid.tiles) return 0;
    const int32_t first = std::max(grid.bandFirstRow, 0), last = std::min(grid.bandLastRow, grid.rows - 1);
    bool hit = false;
    // Scanning from the last row back and from the left matches the growth, which runs towards
    // higher columns and lower rows.
    for (int32_t r = last; r >= first && !hit; --r)
        for (int32_t c = 0; c < grid.columns && !hit; ++c) {
            const TransTileRecord* t = tileAt(grid, c, r);
            if (transTileHasMarks(*t) && !t->painted) {
                grid.column = c;
                grid.row = r;
                hit = true;
            }
        }
    if (!hit) return 0;
    ShapeObj* area = nullptr;
    const int e = transTileGrow(ctx, &area, st);
    if (e || !area) {
        if (area) shapeReleaseRef(ctx, area);
        return e ? e : E_VMerror;
    }
    // The grid takes over the reference. The box below is only the bounds of the area, which need
    // not be a rectangle, so the clip is kept beside it.
    grid.areaClip = area;
    st->tileX0 = area->xmin;
    st->tileY0 = area->ymin;
    st->tileX1 = area->xmax;
    st->tileY1 = area->ymax;
    if (found) *found = 1;
    return 0;
}

// Puts the content's stroke parameters, overprint mask and page flag aside for the rendering of a
// pass. transPassSnapshotPut must follow even when an error is returned, because the state has
// been changed by then.
int transPassSnapshotTake(VmContext* ctx, TransState*, TransPassSnapshot* snapshot, DeviceNode* below) {
    static_assert(sizeof(GsStrokeParams) <= kPassParamBytes, "the paint-parameter block fits the snapshot");
    *snapshot = TransPassSnapshot{};
    GsState* gs = gsCurrent(ctx);
    if (gs) {
        std::memcpy(snapshot->params, &gs->sp, sizeof gs->sp);
        snapshot->laneMask = gs->overprintLaneMask;
        snapshot->taken = 1;
        // The saved copy keeps the cached object's reference.
        std::memset(&gs->sp, 0, sizeof gs->sp);
        // Zeroed bytes need not be the null value, so the cached object is set to null explicitly.
        gs->sp.fontInstance = VM_NULL;
        gs->overprintLaneMask = 0;
    }
    int e = 0;
    if (below) {
        const int r = devForwardControl(ctx, kControlLayersOff, nullptr, 0, below);
        // The error is remembered rather than returned at once, so the page flag below is still
        // saved and cleared.
        if (r && r != VM_NOTHANDLED) e = r;
    }
    if (gs && gs->pd) {
        // Composited colours are the page's own: the colour converters below take them.
        snapshot->page = gs->pd;
        // Just this one bit is saved, so changes that rendering makes to other page flags survive
        // the restore.
        snapshot->pageMode = gs->pd->flags & PD_OWN_SPOTS;
        gs->pd->flags &= ~uint32_t(PD_OWN_SPOTS);
    }
    return e;
}

// Undoes the take. The graphics state and the page flag are restored whatever error comes in, and
// that error is returned unchanged.
int transPassSnapshotPut(VmContext* ctx, TransState*, TransPassSnapshot* snapshot, DeviceNode* below, int error) {
    if (snapshot->page) snapshot->page->flags |= snapshot->pageMode;
    snapshot->page = nullptr;
    int e = error;
    // After an error the layers are not switched on again here; the control goes down only when
    // the pass succeeded.
    if (!error && below) {
        const int r = devForwardControl(ctx, kControlLayersOn, nullptr, 0, below);
        if (r && r != VM_NOTHANDLED) e = r;
    }
    GsState* gs = gsCurrent(ctx);
    if (snapshot->taken && gs) {
        // A cached object made while rendering goes; the content's comes back.
        if (vmIsHeap(gs->sp.fontInstance)) objRelease(ctx, gs->sp.fontInstance);
        std::memcpy(&gs->sp, snapshot->params, sizeof gs->sp);
        gs->overprintLaneMask = snapshot->laneMask;
    }
    // Cleared so that a second call cannot copy the saved parameters, and their object reference,
    // back again.
    snapshot->taken = 0;
    return e;
}

namespace {

// What the group accumulated in its group raster becomes a region of its own
// (the raster over the area stored), rendered with the group's other regions.
int snapshotGroupRaster(VmContext* ctx, TransState* st, TransGroup* g) {
    auto* source = static_cast<GroupRaster*>(g->groupRaster);
    int e = 0;
    if (ShapeObj* stored = source->coverage2; stored && !shapeIsEmpty(stored)) {
        RasterObject* raster = transGroupRasterSnapshot(ctx, st, source, stored);
        if (!raster || !st->templatePaint) e = E_VMerror;
        if (!e) e = transAddRasterObject(ctx, st, raster, st->templatePaint);
        TransRegion* first = g->regionHead;
        // The shape is replaced only if the first region really is the one for this raster;
        // another region at the head keeps its own.
        if (!e && first && first->paint && first->paint->kind == PK_RASTER && first->paint->object == raster) {
            first->paint->flags |= PN_FULLRES;
            // The raster's region is what was stored: where the raster's box
            // holds nothing it paints nothing; regions after it paint over it.
            ShapeObj* old = first->shape;
            const VmValue v = shapeRetain(ctx, stored);
            if (vmIsCode(v)) {
                e = int(v);
            } else {
                // The stored shape is retained first and the old one released last, so the region
                // never holds a released shape.
                transRegionSetShape(first, shapeOf(v));
                shapeReleaseRef(ctx, old);
            }
        }
    }
    // Runs after a failure too: the group lets go of its raster whatever became of the copy.
    transGroupRasterDropShapes(ctx, source);
    g->groupRaster = nullptr;
    return e;
}

// Order matters here: the pending batch joins the regions, the regions are painted and released,
// the device is reset, and only then is the next area chosen.
int endTilePass(VmContext* ctx, TransState* st, int* more, DeviceNode* node) {
    DeviceNode* below = node ? node->next : nullptr;
    // Fills still gathered in the batch must become regions before the list is taken. A failure
    // here returns before the regions are touched.
    if (st->markFlags[10] && st->flushFillBatch)
        if (const int e = st->flushFillBatch(ctx, st)) return e;
    TransGroup* g = st->currentGroup;
    // A copy that fails renders nothing of the pass; the reset below still releases it all.
    int e = g && g->groupRaster ? snapshotGroupRaster(ctx, st, g) : 0;
    // No colour space of the content (a pattern's device) stays below for the composited output.
    if (below) {
        // An unhandled call is accepted; a real error prevents the painting below but not the
        // clean-up.
        const int c = devForwardSetColourSpace(ctx, 0, VM_NULL, below);
        if (c && c != VM_NOTHANDLED) e = c;
    }
    st->flushing = 1;
    GsState* gs = gsCurrent(ctx);
    const VmValue intentBefore = gs ? gs->intent : VM_NULL;
    bool intentSet = false;
    if (g) {
        TransPassSnapshot snapshot;
        const int t = transPassSnapshotTake(ctx, st, &snapshot, below);
        if (!e) e = t;
        // A group blending in a profile of the colour manager renders under
        // the intent it began with, and the devices are told its name.
        if (g->blendSpace && g->blendSpace->converterIndex > 0) {
            if (gs && g->gstate != VM_NULL && g->gstate != 0) {
                gs->intent = g->gstate;
                intentSet = true;
            }
            if (below && vmIsName(g->defaultSpaceName)) {
                VmValue name = g->defaultSpaceName;
                const int c = devForwardControl(ctx, kControlIntent, &name, sizeof name, below);
                if (!e && c && c != VM_NOTHANDLED) e = c;
            }
        }
        // The list is detached from the group, so from here on this function must release each
        // region itself.
        TransRegion* list = transGroupTakeRegions(g);
        transFreeListsClear(ctx, st);
        // The regions go to the devices below: none is stored into a group raster now.
        const uint8_t rasterMode = st->rasterMode;
        st->rasterMode = 0;
        // Text is painted after everything else of the tile.
        TransRegion* textHead = nullptr;
        TransRegion* textTail = nullptr;
        while (list) {
            TransRegion* r = transChainPop(&list);
            if (r->paint && r->paint->kind == PK_GLYPHRUN) {
                // Appending at the tail keeps the text regions in their original order among
                // themselves.
                transChainAppend(r, &textHead, &textTail);
                continue;
            }
            // After the first error the remaining regions are no longer painted, but they are
            // still released.
            if (!e) e = transRenderRegion(ctx, st, r, node);
            transRegionRelease(ctx, st, r);
        }
        while (textHead) {
            TransRegion* r = textHead;
            textHead = r->next;
            if (!e) e = transRenderRegion(ctx, st, r, node);
            transRegionRelease(ctx, st, r);
        }
        st->rasterMode = rasterMode;
        e = transPassSnapshotPut(ctx, st, &snapshot, below, e);
    }
    if (intentSet) gs->intent = intentBefore;
    // Every other group's regions belong to this tile too.
    for (TransGroup* q = st->groupChain; q; q = q->allocLink) {
        TransRegion* r = transGroupTakeRegions(q);
        while (r) {
            TransRegion* n = r->next;
            transRegionRelease(ctx, st, r);
            r = n;
        }
    }
    // Comes after the last region has been released and before the error is returned, so a failed
    // pass leaves no groups of this tile behind.
    transDeviceReset(ctx, st, 0);
    if (e) return e;
    TransTileGrid& grid = st->tiles;
    int pending = 0;
    e = transNextPendingTile(ctx, st, &pending);
    if (e) return e;
    const bool found = pending != 0;
    if (found) {
        TransGroup* pageGroup =
            transGroupNew(ctx, st, st->defaultSpace, st->pageProcessCount, st->pageSpotCount, GR_PAGE | GR_ISOLATED);
        if (!pageGroup) return E_VMerror;
        st->currentGroup = pageGroup;
    }
    // A caller that passes more learns directly whether another pass is due; otherwise the devices
    // below are told through the control call.
    if (more) {
        *more = found ? 1 : 0;
    } else if (node && node->next) {
        int again = found ? 1 : 0;
        const int c = devForwardControl(ctx, kControlPageAgain, &again, sizeof again, node->next);
        if (c && c != VM_NOTHANDLED) return c;
    }
    // The region cuts of the pass grew the set operations' scratch; the next pass grows its own.
    shapeSetScratchRelease(ctx);
    if (found) {
        // The next pass sees the same content again. With analysis off its marks are not counted a
        // second time, unless countAll is set.
        grid.analysis = 0;
        AlphaState a;
        transAlphaStateInit(&a);
        // The next pass starts with a fresh alpha state, but the mark flags in force are carried
        // over.
        a.markFlags = st->alpha.markFlags;
        transSetAlphaState(ctx, st, &a);
    } else {
        // The band is finished: its painted flags are cleared so that they do not hide the tiles
        // from a later search.
        for (int32_t r = grid.bandFirstRow; r <= grid.bandLastRow && grid.tiles; ++r)
            for (int32_t c = 0; c < grid.columns; ++c)
                if (TransTileRecord* t = tileAt(grid, c, r)) t->painted = 0;
        // The band's paint nodes go with it; the next band's first group makes a current one again.
        memFree(ctx, st->templatePaint);
        st->templatePaint = nullptr;
        memFree(ctx, st->currentPaint);
        st->currentPaint = nullptr;
        st->widestChannels = 0;
    }
    return 0;
}

}  // namespace

// Clears flushing on each way out of endTilePass, which has many early returns after setting it.
int transEndTilePass(VmContext* ctx, TransState* st, int* more, DeviceNode* node) {
    const int e = endTilePass(ctx, st, more, node);
    st->flushing = 0;
    return e;
}
