// Tiling patterns: the cells that can touch the clip are painted from the
// pattern's recorded list, either by replaying the whole list once per cell
// (cells may overlap, or the list cannot be repeated element by element) or by
// replaying it once and repeating every painting element over all cells
// (replicated). Both move cells by whole device pixels, so they paint the same
// pixels.
#include <algorithm>
#include <cmath>
#include <climits>
#include <cstring>
#include <vector>

#include "patternpaint.h"

bool gPatForcePerCell = false;

namespace {

struct ImageCellState;

struct TileFrame {
    int32_t stage;
    int32_t result;
    int32_t index;      // next element (replicated)
    int32_t col0, col1, row0, row1;
    int32_t col, row;   // the cell walk
    int32_t sub;        // the element's own progress (replicated)
    float step[6];
    PatPaint paint;     // pattern counted
    PatternRecord* pattern;
    PathObj* tileClip;  // counted, or none
    PathObj* baseClip;  // counted, or none
    ShapeObj* recShape; // the recording clip's shape (counted), or none
    PathObj* curPath;   // counted
    int32_t rule;
    ShapeObj* curShape;  // counted
    struct ClipSave {
        ClipSave* next;
        PathObj* clip;  // counted
    }* clipSaves;
    DeviceNode* below;  // the node below the target at push time
    int32_t perCell;
    // Replicated painting of one element over the cells.
    PathObj* deviceClip;   // the clip the cells are painted under (counted) while a cell clip is in
    ShapeObj* work;        // the element's shape (counted)
    ImageRecord image;     // the image being sent to a cell
    ColourRecord colour;
    PathObj* outline;      // counted
    int32_t block;
    int32_t cutting;
    // The enlarged image: the recorded rows, one enlarged row, sizes and progress.
    uint8_t* tiledSource;
    uint8_t* tiledRow;
    int32_t tiledRowLen, tiledCols, tiledRows, tiledRecordedRows, tiledNext;
    // Its mask (an image with a mask): recorded rows, one enlarged row, sizes,
    // progress and the interleave's accumulator.
    uint8_t* tiledMaskSource;
    uint8_t* tiledMaskRow;
    int32_t tiledMaskLen, tiledMaskRows, tiledMaskRecordedRows, tiledMaskNext, tiledAcc;
};

int cellOffset(const TileFrame* d, int32_t i, int32_t j, float* fx, float* fy) {
    *fx = float(i) * d->step[0] + float(j) * d->step[2];
    *fy = float(i) * d->step[1] + float(j) * d->step[3];
    return 0;
}
void cellOffsetRounded(const TileFrame* d, int32_t i, int32_t j, int32_t* dx, int32_t* dy) {
    float fx, fy;
    cellOffset(d, i, j, &fx, &fy);
    *dx = formsRoundHalfAway(fx);
    *dy = formsRoundHalfAway(fy);
}

// The cell walk: rows from the last down to the first, columns left to right.
// False past the first row.
bool walkNext(TileFrame* d) {
    if (++d->col > d->col1) {
        d->col = d->col0;
        --d->row;
    }
    return d->row >= d->row0;
}
void walkStart(TileFrame* d) {
    d->col = d->col0;
    d->row = d->row1;
}

void dropCur(VmContext* ctx, TileFrame* d) {
    if (d->curPath) pathRelease(ctx, d->curPath);
    if (d->curShape) shapeReleaseRef(ctx, d->curShape);
    d->curPath = nullptr;
    d->curShape = nullptr;
}

// The device clip of the painting is replaced by a cell's for one cell.
int cellClipIn(VmContext* ctx, TileFrame* d, ShapeObj* cell) {
    GsState* gs = gsCurrent(ctx);
    PathObj* carrier = pathNew(ctx, 0);
    if (!carrier) return E_VMerror;
    objAddRef(vmVal(cell));
    carrier->shape = cell;
    carrier->bounds[0] = float(cell->xmin);
    carrier->bounds[1] = float(cell->xmax);
    carrier->bounds[2] = float(cell->ymin);
    carrier->bounds[3] = float(cell->ymax);
    carrier->boundsState |= PB_VALID;
    if (!d->deviceClip) {
        d->deviceClip = gs->clip;
    } else {
        pathRelease(ctx, gs->clip);
    }
    gs->clip = carrier;
    return patOk(devForwardClip(ctx, 3, d->paint.target));
}
int cellClipOut(VmContext* ctx, TileFrame* d) {
    if (!d->deviceClip) return 0;
    GsState* gs = gsCurrent(ctx);
    pathRelease(ctx, gs->clip);
    gs->clip = d->deviceClip;
    d->deviceClip = nullptr;
    return patOk(devForwardClip(ctx, 3, d->paint.target));
}

// The tile clip moved to the cell and met with the device clip: a new shape,
// or the empty shape when the cell is clipped away.
VmValue cellClipShape(VmContext* ctx, TileFrame* d, int32_t dx, int32_t dy) {
    ShapeObj* tile = d->tileClip->shape;
    PathObj* dev = d->deviceClip ? d->deviceClip : gsCurrent(ctx)->clip;
    if (!dev->shape) {
        const int rule = (gsCurrent(ctx)->stateFlags & SF_EOCLIP) ? 1 : 0;
        const VmValue s = shapeFromPath(ctx, dev, rule, nullptr);
        if (vmIsCode(s)) return s;
        if (!dev->shape)
            dev->shape = shapeOf(s);
        else
            shapeReleaseRef(ctx, shapeOf(s));
    }
    objAddRef(vmVal(tile));
    const VmValue moved = shapeTranslate(ctx, tile, dx, dy);
    if (vmIsCode(moved)) return moved;
    const VmValue both = shapeIntersect(ctx, shapeOf(moved), dev->shape, 0);
    shapeReleaseRef(ctx, shapeOf(moved));
    return both;
}

// Narrows the clip to the tile clip moved to the cell at (dx, dy): 0 or an
// error; *missed when the cell lies outside the clip (the walk has moved on).
int cellClipEnter(VmContext* ctx, TileFrame* d, int32_t dx, int32_t dy, bool* missed) {
    *missed = false;
    const VmValue cell = cellClipShape(ctx, d, dx, dy);
    if (vmIsCode(cell)) return int(cell);
    if (shapeIsEmpty(shapeOf(cell))) {
        shapeReleaseRef(ctx, shapeOf(cell));
        walkNext(d);
        *missed = true;
        return 0;
    }
    const int r = cellClipIn(ctx, d, shapeOf(cell));
    shapeReleaseRef(ctx, shapeOf(cell));
    return r;
}

void releaseImage(VmContext* ctx, TileFrame* d) {
    if (d->outline) pathRelease(ctx, d->outline);
    d->outline = nullptr;
}

int tileCleanup(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<TileFrame>(f);
    VmContext* ctx = f->ctx;
    if (d->deviceClip) {
        GsState* gs = gsCurrent(ctx);
        pathRelease(ctx, gs->clip);
        gs->clip = d->deviceClip;
        d->deviceClip = nullptr;
    }
    releaseImage(ctx, d);
    memFree(ctx, d->tiledRow);
    memFree(ctx, d->tiledSource);
    d->tiledRow = d->tiledSource = nullptr;
    memFree(ctx, d->tiledMaskRow);
    memFree(ctx, d->tiledMaskSource);
    d->tiledMaskRow = d->tiledMaskSource = nullptr;
    dropCur(ctx, d);
    if (d->work) shapeReleaseRef(ctx, d->work);
    d->work = nullptr;
    if (d->tileClip) pathRelease(ctx, d->tileClip);
    if (d->baseClip) pathRelease(ctx, d->baseClip);
    d->tileClip = d->baseClip = nullptr;
    if (d->recShape) shapeReleaseRef(ctx, d->recShape);
    d->recShape = nullptr;
    while (d->clipSaves) {
        TileFrame::ClipSave* s = d->clipSaves;
        d->clipSaves = s->next;
        if (s->clip) pathRelease(ctx, s->clip);
        memFree(ctx, s);
    }
    patReleasePattern(ctx, &d->paint.pattern);
    return 1;
}

int patternBegin(VmContext* ctx, TileFrame* d) {
    int32_t block[3] = {-1, -1, 0};
    return patOk(devForwardControl(ctx, PAT_BEGIN, block, sizeof block, d->paint.target));
}

// --- Per-cell replay -------------------------------------------------------------------------------

int playCells(VmContext* ctx, TileFrame* d) {
    DlList* l = d->pattern->tiling.list;
    GsState* gs = gsCurrent(ctx);
    while (d->row >= d->row0) {
        const int32_t i = d->col, j = d->row;
        if (++d->col > d->col1) {
            d->col = d->col0;
            --d->row;
        }
        float fx, fy;
        cellOffset(d, i, j, &fx, &fy);
        if (d->tileClip && d->tileClip->shape) {
            const VmValue cell = cellClipShape(ctx, d, formsRoundHalfAway(fx), formsRoundHalfAway(fy));
            if (vmIsCode(cell)) return int(cell);
            const bool empty = shapeIsEmpty(shapeOf(cell));
            shapeReleaseRef(ctx, shapeOf(cell));
            if (empty) continue;
        }
        if (l->state == DLS_RECORDING) {
            const int r = patOk(devForwardControl(ctx, PAT_CELL_NOTICE, nullptr, 0, d->paint.target));
            if (r && r != VM_PUSHED) return r;
        }
        GsStrokeParams base = l->base;
        base.paintFlags = (base.paintFlags & ~uint32_t(PF_OVERPRINT)) | (gs->sp.paintFlags & PF_OVERPRINT);
        // Placed by the rounded offsets: the replay takes its offset back as a
        // difference of translations, which for a fractional offset may round
        // the other way than the tile clip and the replicated replay.
        GsStrokeParams placement = base;
        placement.dm[4] += float(formsRoundHalfAway(fx));
        placement.dm[5] += float(formsRoundHalfAway(fy));
        const int r = patOk(devForwardForm(ctx, l, &base, &placement, d->paint.target));
        if (r) return r;
    }
    return 0;
}

// --- Replicated replay ------------------------------------------------------------------------------

int setColour(VmContext* ctx, TileFrame* d, const ColourRecord& c) {
    GsState* gs = gsCurrent(ctx);
    if (int e = colourCopy(ctx, &gs->colour, 1, &c)) return e;
    return patOk(devForwardSetColour(ctx, 0, d->paint.target));
}

int installDash(VmContext* ctx, const DlStrokeState* s) {
    GsState* gs = gsCurrent(ctx);
    gsReleaseDash(ctx, gs->dash);
    gs->dash = nullptr;
    gs->sp.dashSerial = 0;
    if (s->dashCount <= 0) return 0;
    auto* dash = static_cast<DashBlock*>(memAlloc(ctx, sizeof(DashBlock) + size_t(s->dashCount) * sizeof(float)));
    if (!dash) return E_VMerror;
    dash->refs = 1;
    dash->count = s->dashCount;
    dash->offset = s->dashOffset;
    for (int32_t i = 0; i < s->dashCount; ++i) dash->lengths[i] = s->dash[i];
    gs->dash = dash;
    gs->sp.dashSerial = gsNextDashSerial();
    return 0;
}

// Narrows the tile clip by a shape (the clip elements).
int narrowTileClip(VmContext* ctx, TileFrame* d, PathObj* path, ShapeObj* shape) {
    if (!d->tileClip) {
        if (path) {
            pathRetain(path);
            d->tileClip = path;
            return 0;
        }
        const VmValue r = shapeRetain(ctx, shape);
        if (vmIsCode(r)) return int(r);
        PathObj* carrier = pathNew(ctx, 0);
        if (!carrier) {
            shapeReleaseRef(ctx, shapeOf(r));
            return E_VMerror;
        }
        carrier->shape = shapeOf(r);
        d->tileClip = carrier;
        return 0;
    }
    ShapeObj* tile = d->tileClip->shape;
    const VmValue both = shapeIntersect(ctx, tile, shape, 0);
    if (vmIsCode(both)) return int(both);
    ShapeObj* b = shapeOf(both);
    if (shapeEqual(b, tile)) {
        shapeReleaseRef(ctx, b);
        return 0;
    }
    if (path && shapeEqual(b, shape)) {
        shapeReleaseRef(ctx, b);
        pathRetain(path);
        pathRelease(ctx, d->tileClip);
        d->tileClip = path;
        return 0;
    }
    PathObj* carrier = pathNew(ctx, 0);
    if (!carrier) {
        shapeReleaseRef(ctx, b);
        return E_VMerror;
    }
    carrier->shape = b;
    pathRelease(ctx, d->tileClip);
    d->tileClip = carrier;
    return 0;
}

// A recorded clip path with its shape (made under its rule when missing).
int pathShape(VmContext* ctx, const DlPath* p) {
    if (p->path->shape) return 0;
    const VmValue s = shapeFromPath(ctx, p->path, p->rule == 1 ? 1 : 0, nullptr);
    if (vmIsCode(s)) return int(s);
    if (!p->path->shape)
        p->path->shape = shapeOf(s);
    else
        shapeReleaseRef(ctx, shapeOf(s));
    return 0;
}

int pushClipSave(VmContext* ctx, TileFrame* d) {
    auto* s = static_cast<TileFrame::ClipSave*>(memAlloc(ctx, sizeof(TileFrame::ClipSave)));
    if (!s) return E_VMerror;
    s->next = d->clipSaves;
    s->clip = d->tileClip;
    if (s->clip) pathRetain(s->clip);
    d->clipSaves = s;
    return 0;
}

void restoreClips(VmContext* ctx, TileFrame* d, int64_t count) {
    if (count <= 0) return;
    if (d->tileClip) pathRelease(ctx, d->tileClip);
    d->tileClip = nullptr;
    PathObj* last = nullptr;
    bool found = false;
    for (int64_t k = 0; k < count && d->clipSaves; ++k) {
        TileFrame::ClipSave* s = d->clipSaves;
        d->clipSaves = s->next;
        if (last) pathRelease(ctx, last);
        last = s->clip;
        memFree(ctx, s);
        found = k == count - 1;
    }
    if (found) {
        d->tileClip = last;
        return;
    }
    if (last) pathRelease(ctx, last);
    d->tileClip = d->baseClip;
    if (d->tileClip) pathRetain(d->tileClip);
}

// Fills (rule 0, 1) or strokes (2) the current path in every cell.
int pathCells(VmContext* ctx, TileFrame* d, int rule) {
    if (d->sub == 0) {
        if (d->tileClip) {
            PathObj* p = d->curPath;
            PathObj* t = d->tileClip;
            if (!(p->boundsState & PB_VALID)) pathComputeBBox(ctx, p);
            if (!t->shape && !(t->boundsState & PB_VALID)) pathComputeBBox(ctx, t);
            GsState* gs = gsCurrent(ctx);
            const float padX = rule == 2 ? gs->padding[0] : 0, padY = rule == 2 ? gs->padding[1] : 0;
            const float tb[4] = {t->shape ? float(t->shape->xmin) : t->bounds[0],
                                 t->shape ? float(t->shape->xmax) : t->bounds[1],
                                 t->shape ? float(t->shape->ymin) : t->bounds[2],
                                 t->shape ? float(t->shape->ymax) : t->bounds[3]};
            if (p->bounds[1] + padX < tb[0] || p->bounds[0] - padX > tb[1] || p->bounds[3] + padY < tb[2] ||
                p->bounds[2] - padY > tb[3])
                return 0;
        }
        walkStart(d);
        d->sub = 1;
    }
    while (d->row >= d->row0) {
        int32_t dx, dy;
        cellOffsetRounded(d, d->col, d->row, &dx, &dy);
        if (d->sub == 1 && d->tileClip) {
            bool missed;
            const int r = cellClipEnter(ctx, d, dx, dy, &missed);
            if (missed) continue;
            d->sub = 2;
            if (r) return r;
        }
        d->sub = 1;
        PathObj* copy = dlRecPathForReplay(ctx, d->curPath, dx, dy, 1);
        if (!copy) return E_VMerror;
        pathDropShape(ctx, copy);
        copy->h.attrs &= ~uint32_t(PATH_UCACHE);
        int r = rule == 2 ? devForwardStrokePath(ctx, copy, d->paint.target)
                          : devFillPath(ctx, copy, rule, d->paint.target);
        pathRelease(ctx, copy);
        walkNext(d);
        if (int c = cellClipOut(ctx, d); c && !r) r = c;
        r = patOk(r);
        if (r) return r;
    }
    return cellClipOut(ctx, d);
}

// The one-pixel tile with a one-pixel step: one rectangle over the cell range.
bool onePixelCells(TileFrame* d, const ShapeObj* s) {
    if (!d->pattern->tiling.stepIsBox || !(s->h.attrs & SH_RECT) || s->xmax - s->xmin != 1 || s->ymax - s->ymin != 1)
        return false;
    int32_t dx, dy;
    cellOffsetRounded(d, 1, 1, &dx, &dy);
    return dx >= -1 && dx <= 1 && dy >= -1 && dy <= 1;
}

// Fills a shape in every cell (moved by whole pixels).
int shapeCells(VmContext* ctx, TileFrame* d, ShapeObj* shape) {
    if (d->sub == 0) {
        VmValue w;
        if (d->tileClip) {
            w = shapeIntersect(ctx, shape, d->tileClip->shape, 0);
            if (vmIsCode(w)) return int(w);
            if ((shape->rule == 2) != (shapeOf(w)->rule == 2) && shapeOf(w) != d->tileClip->shape) shapeOf(w)->rule = shape->rule;
        } else {
            w = shapeRetain(ctx, shape);
            if (vmIsCode(w)) return int(w);
        }
        if (d->work) shapeReleaseRef(ctx, d->work);
        d->work = shapeOf(w);
        ShapeObj* rec = d->recShape;
        if (d->pattern->tiling.stepIsBox && rec && shapeEqual(d->work, rec)) {
            // The mark covers the whole tile and the tiles cover the plane.
            const VmValue clip = clipCurrentShape(ctx);
            if (vmIsCode(clip)) return int(clip);
            return patOk(devForwardFillShape(ctx, shapeOf(clip), d->paint.target));
        }
        if (onePixelCells(d, d->work)) {
            int32_t ax, ay, bx, by;
            cellOffsetRounded(d, d->col0, d->row0, &ax, &ay);
            cellOffsetRounded(d, d->col1, d->row1, &bx, &by);
            const ShapeObj* s = d->work;
            const VmValue rect = shapeRect(ctx, std::min(s->xmin + ax, s->xmin + bx), std::min(s->ymin + ay, s->ymin + by),
                                           std::max(s->xmax + ax, s->xmax + bx), std::max(s->ymax + ay, s->ymax + by));
            if (vmIsCode(rect)) return int(rect);
            const int r = patOk(devForwardFillShape(ctx, shapeOf(rect), d->paint.target));
            shapeReleaseRef(ctx, shapeOf(rect));
            return r;
        }
        walkStart(d);
        d->sub = 1;
    }
    while (d->row >= d->row0) {
        int32_t dx, dy;
        cellOffsetRounded(d, d->col, d->row, &dx, &dy);
        walkNext(d);
        objAddRef(vmVal(d->work));
        const VmValue moved = shapeTranslate(ctx, d->work, dx, dy);
        if (vmIsCode(moved)) return int(moved);
        const int r = patOk(devForwardFillShape(ctx, shapeOf(moved), d->paint.target));
        shapeReleaseRef(ctx, shapeOf(moved));
        if (r) return r;
    }
    return 0;
}

int glyphCells(VmContext* ctx, TileFrame* d, const DlGlyphs* g) {
    if (g->count <= 0) return 0;
    if (d->sub == 0) {
        walkStart(d);
        d->sub = 1;
    }
    std::vector<DlGlyphEntry> moved(size_t(g->count));
    while (d->row >= d->row0) {
        int32_t dx, dy;
        cellOffsetRounded(d, d->col, d->row, &dx, &dy);
        if (d->sub == 1 && d->tileClip) {
            bool missed;
            const int r = cellClipEnter(ctx, d, dx, dy, &missed);
            if (missed) continue;
            d->sub = 2;
            if (r) return r;
        }
        d->sub = 1;
        for (int32_t k = 0; k < g->count; ++k) {
            moved[size_t(k)] = g->entries[k];
            moved[size_t(k)].x += dx;
            moved[size_t(k)].y += dy;
        }
        int r = devForwardGlyphMasks(ctx, moved.data(), g->count, d->paint.target);
        walkNext(d);
        if (int c = cellClipOut(ctx, d); c && !r) r = c;
        r = patOk(r);
        if (r) return r;
    }
    return cellClipOut(ctx, d);
}

// Whether the tile clip cuts the image: it narrows the recording clip, or the
// image reaches outside it (an error counts as cutting).
bool clipCuts(VmContext* ctx, TileFrame* d, const DlImage* im) {
    if (!d->tileClip) return false;
    ShapeObj* rec = d->recShape;
    if (!rec || !im->image.outline) return true;
    const VmValue a = shapeIntersect(ctx, rec, d->tileClip->shape, 0);
    if (vmIsCode(a)) return true;
    bool cuts = !shapeEqual(shapeOf(a), rec);
    shapeReleaseRef(ctx, shapeOf(a));
    if (cuts) return true;
    const VmValue o = shapeFromPath(ctx, im->image.outline, 1, nullptr);
    if (vmIsCode(o)) return true;
    const VmValue b = shapeIntersect(ctx, rec, shapeOf(o), 0);
    cuts = vmIsCode(b) || !shapeEqual(shapeOf(b), shapeOf(o));
    if (!vmIsCode(b)) shapeReleaseRef(ctx, shapeOf(b));
    shapeReleaseRef(ctx, shapeOf(o));
    return cuts;
}

// The image's grid spans one cell step in both directions: *cdir and *rdir the
// directions (+1 or -1) of its columns and rows against the steps.
bool gridMatchesStep(const TileFrame* d, const DlImage* im, int* cdir, int* rdir) {
    const ImageRecord& r = im->image;
    const float* m = r.matrix;
    const float* s = d->step;
    const float w = float(r.width[0]), h = float(r.rows[0]);
    auto near = [](float a, float b) { return std::fabs(a - b) < 0.1f; };
    if (near(w * m[0], s[0]) && near(w * m[1], s[1]))
        *cdir = 1;
    else if (near(w * m[0], -s[0]) && near(w * m[1], -s[1]))
        *cdir = -1;
    else
        return false;
    if (near(h * m[2], s[2]) && near(h * m[3], s[3]))
        *rdir = 1;
    else if (near(h * m[2], -s[2]) && near(h * m[3], -s[3]))
        *rdir = -1;
    else
        return false;
    return true;
}

// Bytes of one recorded row, or 0 when rows are not whole bytes.
int64_t imageRowBytes(const ImageRecord& r) {
    const int64_t bits = int64_t(r.width[0]) * (r.kind == 0 ? 1 : int64_t(std::max(r.components, 1)) * r.bitsPerComponent);
    return bits > 0 && bits % 8 == 0 ? bits / 8 : 0;
}

// The enlarged image's limit: one row of all the columns.
constexpr int64_t kTiledRowLimit = int64_t(16) << 20;

void freeTiled(VmContext* ctx, TileFrame* d) {
    memFree(ctx, d->tiledRow);
    memFree(ctx, d->tiledSource);
    memFree(ctx, d->tiledMaskRow);
    memFree(ctx, d->tiledMaskSource);
    d->tiledRow = d->tiledSource = nullptr;
    d->tiledMaskRow = d->tiledMaskSource = nullptr;
}

// `count` copies of a row of `len` bytes side by side, by doubling copies
// (1, 2, 4, ... then the rest).
void repeatRow(uint8_t* out, const uint8_t* row, int64_t len, int64_t count) {
    std::memcpy(out, row, size_t(len));
    int64_t have = 1;
    while (have < count) {
        const int64_t n = std::min(have, count - have);
        std::memcpy(out + have * len, out, size_t(n * len));
        have += n;
    }
}

// Tries all the cells as one image whose rows repeat the recorded rows ("@T1Psingleimage"):
// 1 when it is to be sent, 0 when the image is painted per cell, or an error.
int tiledSetUp(VmContext* ctx, TileFrame* d, const DlImage* im) {
    const ImageRecord& r = im->image;
    const bool masked = r.kind == 2;
    if ((r.kind == 0 && r.width[0] % 8 != 0) || r.width[0] <= 0 || r.rows[0] <= 0) return 0;
    if (masked && (r.width[1] <= 0 || r.rows[1] <= 0 || r.width[1] % 8 != 0)) return 0;
    for (DeviceNode* n = gsCurrent(ctx)->chain; n; n = n->next)
        if (n->flags & 0x2000000u) return 0;
    int cdir = 0, rdir = 0;
    if (!gridMatchesStep(d, im, &cdir, &rdir)) return 0;
    const int64_t rowLen = imageRowBytes(r);
    const int64_t cols = int64_t(d->col1) - d->col0 + 1, rows = int64_t(d->row1) - d->row0 + 1;
    const int64_t maskLen = masked ? r.width[1] / 8 : 0;
    if (!rowLen || cols < 1 || rows < 1 || cols * (rowLen + maskLen) > kTiledRowLimit || rows * r.rows[0] > INT32_MAX ||
        cols * r.width[0] > INT32_MAX || (masked && (rows * r.rows[1] > INT32_MAX || cols * r.width[1] > INT32_MAX)))
        return 0;
    // The recorded rows, in order, from the element's blocks.
    const int64_t h = r.rows[0];
    auto* src = static_cast<uint8_t*>(memAllocZero(ctx, size_t(rowLen * h)));
    auto* row = static_cast<uint8_t*>(memAlloc(ctx, size_t(rowLen * cols)));
    if (!src || !row) {
        memFree(ctx, src);
        memFree(ctx, row);
        return E_VMerror;
    }
    for (int32_t k = 0; k < im->blockCount; ++k) {
        const DlImageBlock& b = im->blocks[k];
        if (!b.hasData || !b.data || b.rowBytes < rowLen) continue;
        for (int32_t i = 0; i < b.rowCount; ++i) {
            const int64_t at = int64_t(b.firstRow) + i;
            if (at >= 0 && at < h) std::memcpy(src + at * rowLen, b.data + int64_t(i) * b.rowBytes, size_t(rowLen));
        }
    }
    if (masked) {
        // The recorded mask rows, in order; a block's mask row follows its data rows.
        const int64_t mh = r.rows[1];
        auto* msrc = static_cast<uint8_t*>(memAllocZero(ctx, size_t(maskLen * mh)));
        auto* mrow = static_cast<uint8_t*>(memAlloc(ctx, size_t(maskLen * cols)));
        if (!msrc || !mrow) {
            memFree(ctx, msrc);
            memFree(ctx, mrow);
            memFree(ctx, src);
            memFree(ctx, row);
            return E_VMerror;
        }
        for (int32_t k = 0; k < im->blockCount; ++k) {
            const DlImageBlock& b = im->blocks[k];
            if (!b.hasMask || !b.data || b.maskRowBytes < maskLen || b.maskRow < 0 || b.maskRow >= mh) continue;
            const uint8_t* m = b.data + (b.hasData ? int64_t(b.rowBytes) * b.rowCount : 0);
            std::memcpy(msrc + int64_t(b.maskRow) * maskLen, m, size_t(maskLen));
        }
        d->tiledMaskSource = msrc;
        d->tiledMaskRow = mrow;
        d->tiledMaskLen = int32_t(maskLen);
        d->tiledMaskRows = int32_t(rows * mh);
        d->tiledMaskRecordedRows = int32_t(mh);
    } else {
        d->tiledMaskLen = d->tiledMaskRows = d->tiledMaskRecordedRows = 0;
    }
    d->tiledMaskNext = 0;
    // The interleave starts a step ahead: the first delivery holds both rows.
    d->tiledAcc = masked ? int32_t(std::abs(int64_t(rows * h) - int64_t(d->tiledMaskRows))) : 0;
    d->tiledSource = src;
    d->tiledRow = row;
    d->tiledRowLen = int32_t(rowLen);
    d->tiledCols = int32_t(cols);
    d->tiledRows = int32_t(rows * h);
    d->tiledNext = 0;
    d->image = r;
    if (r.colour) {
        d->colour = im->colour;
        d->image.colour = &d->colour;
    }
    d->image.width[0] = int32_t(cols * r.width[0]);
    d->image.rows[0] = int32_t(rows * h);
    if (masked) {
        d->image.width[1] = int32_t(cols * r.width[1]);
        d->image.rows[1] = int32_t(rows * r.rows[1]);
    }
    float* m = d->image.matrix;
    const float w = float(r.width[0]), hh = float(h);
    // Flipped columns or rows start at the far cell.
    if (cdir < 0) {
        m[4] -= float(cols - 1) * w * m[0];
        m[5] -= float(cols - 1) * w * m[1];
    }
    if (rdir < 0) {
        m[4] -= float(rows - 1) * hh * m[2];
        m[5] -= float(rows - 1) * hh * m[3];
    }
    int32_t dx, dy;
    cellOffsetRounded(d, d->col0, d->row0, &dx, &dy);
    m[4] += float(dx);
    m[5] += float(dy);
    releaseImage(ctx, d);
    const VmValue outline = pathNewTransformedRect(ctx, m, 0, 0, float(d->image.width[0]), float(d->image.rows[0]));
    if (vmIsCode(outline)) return int(outline);
    d->outline = pathOf(outline);
    d->image.outline = d->outline;
    return 1;
}

// Sends the enlarged image: begin, each enlarged row (the recorded row repeated
// across the columns, the recorded rows repeated down the rows), end.
int tiledSend(VmContext* ctx, TileFrame* d) {
    for (;;) {
        switch (d->sub) {
        case 10: {
            d->sub = 11;
            d->image.paintsNothing = 0;
            const int r = devForwardImageBegin(ctx, &d->image, d->paint.target);
            if (r == VM_NOTHANDLED) {
                // An image with a mask still gets its end.
                d->sub = d->tiledMaskRows ? 12 : 13;
                continue;
            }
            if (r) return r;
            continue;
        }
        case 11:
            for (;;) {
                const int32_t R = d->tiledRows, M = d->tiledMaskRows;
                const bool dataLeft = d->tiledNext < R, maskLeft = d->tiledMaskNext < M;
                if (!dataLeft && !maskLeft) break;
                // Data and mask rows interleaved so that both end together.
                bool feedData = dataLeft, feedMask = maskLeft;
                if (dataLeft && maskLeft && R != M) {
                    const int32_t big = std::max(R, M), sum = std::min(R, M) + d->tiledAcc;
                    const bool dataMore = R > M;
                    (dataMore ? feedMask : feedData) = sum >= big;
                    (dataMore ? feedData : feedMask) = sum <= big;
                    d->tiledAcc = sum < big ? sum : sum == big ? 0 : d->tiledAcc - big;
                }
                d->image.hasData = feedData;
                d->image.hasMask = feedMask;
                d->image.data = nullptr;
                d->image.maskData = nullptr;
                if (feedData) {
                    const int32_t v = d->tiledNext++;
                    repeatRow(d->tiledRow, d->tiledSource + int64_t(v % d->tiledRecordedRows) * d->tiledRowLen,
                              d->tiledRowLen, d->tiledCols);
                    d->image.data = d->tiledRow;
                    d->image.rowBytes = int32_t(int64_t(d->tiledRowLen) * d->tiledCols);
                    d->image.firstRow = v;
                    d->image.rowCount = 1;
                }
                if (feedMask) {
                    const int32_t u = d->tiledMaskNext++;
                    repeatRow(d->tiledMaskRow,
                              d->tiledMaskSource + int64_t(u % d->tiledMaskRecordedRows) * d->tiledMaskLen,
                              d->tiledMaskLen, d->tiledCols);
                    d->image.maskData = d->tiledMaskRow;
                    d->image.maskRowBytes = int32_t(int64_t(d->tiledMaskLen) * d->tiledCols);
                    d->image.maskRow = u;
                }
                const int r = patOk(devForwardImageData(ctx, &d->image, d->paint.target));
                if (r) return r;
            }
            d->sub = 12;
            continue;
        case 12: {
            d->sub = 13;
            const int r = patOk(devForwardImageEnd(ctx, d->paint.target));
            if (r) return r;
            continue;
        }
        default:
            freeTiled(ctx, d);
            releaseImage(ctx, d);
            return 0;
        }
    }
}

// An image in every cell, moved by whole pixels, under the cell's tile clip
// when the clip cuts the image; or all cells as one enlarged image.
int imageCells(VmContext* ctx, TileFrame* d, const DlImage* im) {
    if (d->sub == 20) return 0;  // the end of the per-cell images was told
    if (d->sub == 0) {
        d->cutting = clipCuts(ctx, d, im) ? 1 : 0;
        if (!d->cutting) {
            const int t = tiledSetUp(ctx, d, im);
            if (t < 0 || t > 1) return t;
            if (t == 1) {
                d->tiledRecordedRows = im->image.rows[0];
                d->sub = 10;
            }
        }
        if (d->sub == 0) {
            walkStart(d);
            d->sub = 1;
            // The devices below learn that per-cell images follow.
            if (int r = patOk(devForwardControl(ctx, PAT_IMAGES_BEGIN, nullptr, 0, d->paint.target))) return r;
        }
    }
    if (d->sub >= 10) return tiledSend(ctx, d);
    while (d->row >= d->row0) {
        int32_t dx, dy;
        cellOffsetRounded(d, d->col, d->row, &dx, &dy);
        switch (d->sub) {
        case 1: {
            if (d->cutting) {
                bool missed;
                const int r = cellClipEnter(ctx, d, dx, dy, &missed);
                if (missed) continue;
                d->sub = 2;
                if (r) return r;
            }
            d->sub = 2;
            [[fallthrough]];
        }
        case 2: {
            d->image = im->image;
            if (im->image.colour) {
                d->colour = im->colour;
                d->image.colour = &d->colour;
            }
            d->image.matrix[4] += float(dx);
            d->image.matrix[5] += float(dy);
            releaseImage(ctx, d);
            if (im->image.outline) {
                d->outline = dlRecPathForReplay(ctx, im->image.outline, dx, dy, 1);
                if (!d->outline) return E_VMerror;
                pathDropShape(ctx, d->outline);
            }
            d->image.outline = d->outline;
            d->block = 0;
            {
                // A recording below keeps the colour's second word (told it); else it is cleared.
                int32_t answer = -1;
                if (int r = patOk(devForwardControl(ctx, PAT_LIST_QUERY, &answer, sizeof answer, d->paint.target)))
                    return r;
                if (answer == -1) {
                    if (d->image.colour) d->colour.conversionMarks = 0;
                } else {
                    uint32_t word = d->image.colour ? d->colour.conversionMarks : 0;
                    if (int r = patOk(devForwardControl(ctx, PAT_LIST_ANSWER, &word, sizeof word, d->paint.target)))
                        return r;
                }
            }
            d->sub = 3;
            d->image.paintsNothing = 0;
            const int r = devForwardImageBegin(ctx, &d->image, d->paint.target);
            if (r == VM_NOTHANDLED) {
                d->sub = 5;
                continue;
            }
            if (r) return r;
            // A device that asked for no rows gets the image's end at once.
            if (d->image.paintsNothing) d->block = im->blockCount;
            [[fallthrough]];
        }
        case 3:
            while (d->block < im->blockCount) {
                const DlImageBlock& b = im->blocks[d->block++];
                dlImageBlockInto(b, &d->image);
                const int r = patOk(devForwardImageData(ctx, &d->image, d->paint.target));
                if (r) return r;
            }
            d->sub = 4;
            [[fallthrough]];
        case 4: {
            d->sub = 5;
            const int r = patOk(devForwardImageEnd(ctx, d->paint.target));
            if (r) return r;
            [[fallthrough]];
        }
        default: {
            releaseImage(ctx, d);
            d->sub = 1;
            walkNext(d);
            const int r = cellClipOut(ctx, d);
            if (r) return r;
        }
        }
    }
    if (int r = cellClipOut(ctx, d)) return r;
    d->sub = 20;
    return patOk(devForwardControl(ctx, PAT_IMAGES_END, nullptr, 0, d->paint.target));
}

// Plays the list from the frame's index, each painting element over every cell.
int playReplicated(VmContext* ctx, TileFrame* d) {
    DlTable* t = d->pattern->tiling.list->table;
    const bool skipClips = d->pattern->tiling.insideClip != 0;
    DeviceNode* target = d->paint.target;
    while (d->index < t->count) {
        const DlElement& e = t->elements[d->index];
        GsState* gs = gsCurrent(ctx);
        int r = 0;
        bool done = true;  // the element is finished (else it resumes)
        switch (e.kind) {
        case 0:
        case 20:
        case DLK_SHOWGLYPH: break;  // the outline fallback that follows paints the glyph
        case DLK_COLOUR: r = setColour(ctx, d, static_cast<DlColour*>(e.payload)->colour); break;
        case DLK_HALFTONE: r = dlReplayHalftone(ctx, static_cast<DlHalftone*>(e.payload), target); break;
        case DLK_TRANSFER: r = dlReplayTransfer(ctx, static_cast<DlTransfer*>(e.payload), target); break;
        case DLK_PATH: {
            auto* p = static_cast<DlPath*>(e.payload);
            if (d->curPath) pathRelease(ctx, d->curPath);
            d->curPath = vmThreadMode() ? pathCopy(ctx, p->path, 1) : p->path;
            if (!d->curPath) return E_VMerror;
            if (!vmThreadMode()) pathRetain(d->curPath);
            d->rule = p->rule;
            break;
        }
        case DLK_SHAPE: {
            auto* p = static_cast<DlShape*>(e.payload);
            if (d->curShape) shapeReleaseRef(ctx, d->curShape);
            objAddRef(vmVal(p->shape));
            d->curShape = p->shape;
            break;
        }
        case DLK_FILL:
            if (!d->curShape && d->curPath && (target->flags & DEV_RASTER) && !(d->curPath->h.attrs & 0x1000)) {
                // A raster device paints shapes: the path is converted once and moved.
                const VmValue s = shapeFromPath(ctx, d->curPath, d->rule == 1 ? 1 : 0, kScanNoClip);
                if (vmIsCode(s)) {
                    r = int(s);
                    break;
                }
                d->curShape = shapeOf(s);
            }
            if (d->curShape)
                r = shapeCells(ctx, d, d->curShape);
            else if (d->curPath)
                r = pathCells(ctx, d, d->rule == 1 ? 1 : 0);
            if (r == VM_PUSHED) done = false;
            break;
        case DLK_FILLSTATE: {
            auto* p = static_cast<DlFillState*>(e.payload);
            gs->sp.paintFlags = (gs->sp.paintFlags & ~(PF_OVERPRINT | PF_OPMODE)) | (p->paintFlags & (PF_OVERPRINT | PF_OPMODE));
            gs->sp.flatness = p->flatness;
            gs->sp.smoothness = p->smoothness;
            break;
        }
        case DLK_STROKESTATE: {
            auto* p = static_cast<DlStrokeState*>(e.payload);
            const VmValue font = gs->sp.fontInstance;
            gs->sp = p->params;
            gs->sp.fontInstance = font;
            gsSetDeviceMatrix(ctx, p->params.dm);
            r = installDash(ctx, p);
            break;
        }
        case DLK_STROKE:
            if (d->curPath)
                r = pathCells(ctx, d, 2);
            else if (d->curShape)
                r = shapeCells(ctx, d, d->curShape);
            if (r == VM_PUSHED) done = false;
            break;
        case DLK_CLIPPATH:
        case DLK_CLIPSAVEPATH:
            if (skipClips) break;
            if (e.kind == DLK_CLIPSAVEPATH && (r = pushClipSave(ctx, d))) break;
            if (!(r = pathShape(ctx, static_cast<DlPath*>(e.payload))))
                r = narrowTileClip(ctx, d, static_cast<DlPath*>(e.payload)->path, static_cast<DlPath*>(e.payload)->path->shape);
            break;
        case DLK_CLIPRESTORE:
            if (!skipClips) restoreClips(ctx, d, e.value);
            break;
        case DLK_CLIPRECPATH:
            if (skipClips) break;
            // Back to the recording clip, then narrowed by the path, as a per-cell replay does.
            if (d->tileClip) pathRelease(ctx, d->tileClip);
            d->tileClip = d->baseClip;
            if (d->tileClip) pathRetain(d->tileClip);
            if (!(r = pathShape(ctx, static_cast<DlPath*>(e.payload))))
                r = narrowTileClip(ctx, d, static_cast<DlPath*>(e.payload)->path, static_cast<DlPath*>(e.payload)->path->shape);
            break;
        case DLK_CLIPSHAPE:
        case DLK_CLIPSAVESHAPE:
            if (skipClips) break;
            if (e.kind == DLK_CLIPSAVESHAPE && (r = pushClipSave(ctx, d))) break;
            r = narrowTileClip(ctx, d, nullptr, static_cast<DlShape*>(e.payload)->shape);
            break;
        case DLK_GLYPHS:
            r = glyphCells(ctx, d, static_cast<DlGlyphs*>(e.payload));
            if (r == VM_PUSHED) done = false;
            break;
        case DLK_IMAGE:
            r = imageCells(ctx, d, static_cast<DlImage*>(e.payload));
            if (r == VM_PUSHED) done = false;
            break;
        case DLK_SAVERESTORE: r = patOk(devForwardSaveRestore(ctx, int(e.value), target)); break;
        case DLK_CONTROL: {
            auto* c = static_cast<DlControl*>(e.payload);
            r = patOk(devForwardControl(ctx, c->code, c->data, size_t(c->size), target));
            break;
        }
        case DLK_OVERPRINT: {
            auto* p = static_cast<DlOverprint*>(e.payload);
            if (p->fill != 0xFFFF)
                gs->sp.paintFlags = (gs->sp.paintFlags & ~PF_OVERPRINT) | (p->fill ? uint32_t(PF_OVERPRINT) : 0u);
            gs->sp.paintFlags = (gs->sp.paintFlags & ~PF_OPMODE) | (p->mode ? uint32_t(PF_OPMODE) : 0u);
            r = patOk(devForwardSetOverprint(ctx, 1, target));
            break;
        }
        case DLK_COLOURCONTROL: {
            auto* c = static_cast<DlColour*>(e.payload);
            if (!c) {
                r = patOk(devForwardControl(ctx, 0x10A0F, nullptr, 0, target));
                break;
            }
            ColourRecord copy = c->colour;
            copy.tableBorrowed = 1;
            r = patOk(devForwardControl(ctx, 0x10A0F, &copy, sizeof copy, target));
            break;
        }
        default: ++d->index; return E_VMerror;
        }
        if (done) {
            if (e.kind == DLK_FILL || (e.kind == DLK_STROKE)) dropCur(ctx, d);
            d->sub = 0;
            ++d->index;
        }
        if (r) return r;
    }
    return 0;
}

// The target is brought up to date: a device inserted between it and the
// node below since the push takes part in the painting.
void refreshTarget(VmContext* ctx, TileFrame* d) {
    for (DeviceNode* n = gsCurrent(ctx)->chain; n; n = n->next)
        if (n->next == d->below) {
            if (n != d->paint.target) d->paint.target = n;
            return;
        }
}

VmValue tileStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<TileFrame>(f);
    if (!d->perCell) refreshTarget(ctx, d);
    for (;;) {
        switch (d->stage) {
        case 1: d->stage = 2; d->result = 0; continue;
        case 2: {
            d->stage = 3;
            const int r = patternBegin(ctx, d);
            if (r == VM_PUSHED) return VmValue(r);
            if (r) {
                d->result = r;
                d->stage = 5;
            }
            continue;
        }
        case 3: {
            const int r = d->perCell ? playCells(ctx, d) : playReplicated(ctx, d);
            if (r == VM_PUSHED) return VmValue(r);
            if (r) {
                d->result = r;
                d->stage = 5;
                continue;
            }
            d->stage = 4;
            continue;
        }
        case 4: {
            d->stage = 5;
            const int r = patOk(devForwardControl(ctx, PAT_END, nullptr, 0, d->paint.target));
            if (r == VM_PUSHED) return VmValue(r);
            if (r) d->result = r;
            continue;
        }
        case 5:
        case 6: {
            d->stage = 7;
            // A cell clip still in is the unwinding's to drop.
            if (d->deviceClip) {
                GsState* gs = gsCurrent(ctx);
                pathRelease(ctx, gs->clip);
                gs->clip = d->deviceClip;
                d->deviceClip = nullptr;
            }
            const int r = patOk(gsUnwindTo(ctx, d->paint.target, kPatternSaveKind));
            if (r && r != VM_PUSHED) return VmValue(r);
            return VmValue(d->result);
        }
        default: return VmValue(d->result);
        }
    }
}

// Inverse of a 2 x 2 matrix with translation; false when singular.
bool invert(const float* m, double* inv) {
    const double det = double(m[0]) * m[3] - double(m[1]) * m[2];
    if (det == 0 || !std::isfinite(det)) return false;
    inv[0] = m[3] / det;
    inv[1] = -m[1] / det;
    inv[2] = -m[2] / det;
    inv[3] = m[0] / det;
    inv[4] = -(m[4] * inv[0] + m[5] * inv[2]);
    inv[5] = -(m[4] * inv[1] + m[5] * inv[3]);
    return true;
}

// Cells are counted in 32 bits; a range past this is not painted.
constexpr double kCellLimit = 1.0e9;
// Cells walked one by one for one paint: steps of a document far below a pixel
// would otherwise make the walk unbounded.
constexpr double kMaxCells = double(1 << 22);

}  // namespace

int patTilingBegin(VmContext* ctx, const PatPaint* paint) {
    GsState* gs = gsCurrent(ctx);
    PatternRecord* p = patternOf(paint->pattern);
    if (!p || !p->tiling.list) return 0;
    DlList* l = p->tiling.list;
    // The pattern leaves the colour: its marks paint in their own colours.
    gs->colour.family &= ~uint32_t(FAM_PATTERN);
    objRelease(ctx, gs->colour.pattern);
    gs->colour.pattern = VM_NULL;

    // A recording device below answers whether its list is a pattern's (-1: none answered).
    int32_t listAnswer = -1;
    if (const FormsGlobals* fg = formsGlobals(ctx); fg && (fg->tilingQuery[0] || fg->tilingQuery[1])) {
        const int r = patOk(devForwardControl(ctx, PAT_LIST_QUERY, &listAnswer, sizeof listAnswer, paint->target));
        if (r) return r;
    }

    const PatternTiling& t = p->tiling;
    const float bw = p->bbox[2] - p->bbox[0], bh = p->bbox[3] - p->bbox[1];
    const bool perCell = gPatForcePerCell || (l->content & DLC_CONTROL11) || paint->nested || listAnswer != -1 ||
                         l->state != DLS_RECORDING || !(l->objFlags & DLO_TABLE) || !l->table || bw > t.xstep ||
                         bh > t.ystep;

    int32_t box[4];
    if (int e = patClipBox(ctx, box)) return e;
    {
        const int r = patOk(devForwardControl(ctx, PAT_CLIP_BOUNDS, box, sizeof box, paint->target));
        if (r) return r;
    }
    if (float(box[0]) >= float(box[2]) || float(box[1]) >= float(box[3])) return 0;

    float step[6] = {t.xstep * t.params.dm[0], t.xstep * t.params.dm[1], t.ystep * t.params.dm[2],
                     t.ystep * t.params.dm[3], t.params.dm[4], t.params.dm[5]};
    double inv[6];
    if (!invert(step, inv)) return 0;
    double c[4] = {1e300, 1e300, -1e300, -1e300};
    const double xs[2] = {double(box[0]), double(box[2])}, ys[2] = {double(box[1]), double(box[3])};
    for (double x : xs)
        for (double y : ys) {
            const double u = x * inv[0] + y * inv[2] + inv[4], v = x * inv[1] + y * inv[3] + inv[5];
            c[0] = std::min(c[0], u);
            c[1] = std::min(c[1], v);
            c[2] = std::max(c[2], u);
            c[3] = std::max(c[3], v);
        }
    const double col0 = std::ceil(c[0] - double(p->bbox[2]) / t.xstep), col1 = std::floor(c[2] - double(p->bbox[0]) / t.xstep);
    const double row0 = std::ceil(c[1] - double(p->bbox[3]) / t.ystep), row1 = std::floor(c[3] - double(p->bbox[1]) / t.ystep);
    if (!(col0 <= col1) || !(row0 <= row1)) return 0;
    // Hostile steps cannot make the walk unbounded: cells beyond the limit are not painted.
    if (std::fabs(col0) > kCellLimit || std::fabs(col1) > kCellLimit || std::fabs(row0) > kCellLimit ||
        std::fabs(row1) > kCellLimit || (col1 - col0 + 1) * (row1 - row0 + 1) > kMaxCells)
        return E_limitcheck;

    if (!perCell) gs->devFlags &= ~uint32_t(DEV_CLIP_TEST);

    VmFrame* f = vmPushFrameNamed(ctx, tileStep, tileCleanup, 0, SN_at_displaypattern, sizeof(TileFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<TileFrame>(f);
    d->stage = 1;
    std::memcpy(d->step, step, sizeof step);
    d->paint = *paint;
    if (vmIsHeap(d->paint.pattern)) objAddRef(d->paint.pattern);
    d->pattern = p;
    d->below = paint->target ? paint->target->next : nullptr;
    d->perCell = perCell ? 1 : 0;
    d->col0 = int32_t(col0);
    d->col1 = int32_t(col1);
    d->row0 = int32_t(row0);
    d->row1 = int32_t(row1);

    // The pattern's own paint parameters (the overprint bit stays the page's).
    const uint32_t op = gs->sp.paintFlags & PF_OVERPRINT;
    const VmValue font = gs->sp.fontInstance;
    gs->sp = t.params;
    gs->sp.fontInstance = font;
    gs->sp.paintFlags = (gs->sp.paintFlags & ~uint32_t(PF_OVERPRINT)) | op;
    gsSetDeviceMatrix(ctx, t.params.dm);

    if (l->recClip) {
        PathObj* copy = pathCopy(ctx, l->recClip, 1);
        if (!copy) return E_VMerror;
        if (!copy->shape) {
            const VmValue s = shapeFromPath(ctx, copy, 0, nullptr);
            if (vmIsCode(s)) {
                pathRelease(ctx, copy);
                return int(s);
            }
            copy->shape = shapeOf(s);
        }
        objAddRef(vmVal(copy->shape));
        d->recShape = copy->shape;
        if (!(t.insideClip && !perCell)) {
            d->tileClip = copy;
            d->baseClip = copy;
            pathRetain(copy);
        } else {
            pathRelease(ctx, copy);
        }
    }
    d->col = d->col0;
    d->row = d->row1;
    return VM_PUSHED;
}
