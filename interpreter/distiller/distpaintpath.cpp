// Path painting for the distiller's layers: a path stays pending until its
// paints are known, marks outside the clip are dropped, the line state and
// the colours a paint needs are recorded, and halftone and transfer changes
// are captured for the extended graphics state.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "devices.h"
#include "distiller2.h"
#include "distpaint.h"
#include "distshading.h"
#include "forms.h"
#include "function.h"
#include "graphics.h"
#include "halftone.h"
#include "screen.h"
#include "vmnames.h"

namespace {

// combine(pending, new): a negative entry combines only when the colours agree.
constexpr int8_t kCombine[8][8] = {
    {0, 2, 2, 0, 4, 6, 6, 4},     {-2, 1, -2, 1, -6, 5, -6, 5}, {-2, 2, 2, 2, 6, 6, 6, 6}, {0, 1, 2, 3, 4, 5, 6, 7},
    {4, 6, 6, 4, 4, 6, 6, 4},     {-6, 5, -6, 5, -6, 5, -6, 5}, {6, 6, 6, 6, 6, 6, 6, 6},  {4, 5, 6, 7, 4, 5, 6, 7},
};

DistContent* contentOf(DeviceNode* node) { return static_cast<DistContent*>(node->priv); }

bool capturing(const DistContent* c) { return c && !c->passThrough && c->glyphNesting <= 0; }

bool strokePending(const DistContent* c) {
    const int p = c->paintMode & 3;
    return p == 1 || p == 2;
}

void releasePending(VmContext* ctx, DistContent* c) {
    if (c->pendingPath) pathRelease(ctx, c->pendingPath);
    if (c->pendingShape) shapeReleaseRef(ctx, c->pendingShape);
    c->pendingPath = nullptr;
    c->pendingShape = nullptr;
}

// The extent of a path (or of its shape when it has no segments): false when it covers nothing.
bool extentOf(VmContext* ctx, PathObj* p, float* box) {
    if (p->count > 0) {
        if (!(p->boundsState & PB_VALID)) pathComputeBBox(ctx, p);
        std::memcpy(box, p->bounds, 4 * sizeof(float));
        return box[0] <= box[1] && box[2] <= box[3];
    }
    if (p->shape && p->shape->bandCount > 0) {
        box[0] = float(p->shape->xmin);
        box[1] = float(p->shape->xmax);
        box[2] = float(p->shape->ymin);
        box[3] = float(p->shape->ymax);
        return box[0] < box[1] && box[2] < box[3];
    }
    return false;
}

// Whether a mark with this device box is invisible under the current clip. Paths are tested
// against the clip box widened by the stroke margins and kept when they touch it; shapes are
// culled when they only touch it.
bool outsideClip(VmContext* ctx, DistContent* c, const float* box, bool path) {
    if (c->job && (c->job->jobFlags & DIST_JOB_NO_CULLING)) return false;
    GsState* gs = gsCurrent(ctx);
    if (!gs || !gs->clip) return false;
    float clip[4];
    if (!extentOf(ctx, gs->clip, clip)) return true;  // an empty clip
    if (path) {
        const float mx = std::fabs(gs->padding[0]), my = std::fabs(gs->padding[1]);
        clip[0] -= mx;
        clip[1] += mx;
        clip[2] -= my;
        clip[3] += my;
        return box[1] < clip[0] || box[0] > clip[1] || box[3] < clip[2] || box[2] > clip[3];
    }
    return box[1] <= clip[0] || box[0] >= clip[1] || box[3] <= clip[2] || box[2] >= clip[3];
}

// Flushes the pending paint, keeping its path and shape pending.
int flushKeep(VmContext* ctx, DistContent* c, DeviceNode* node) {
    PathObj* path = c->pendingPath;
    ShapeObj* shape = c->pendingShape;
    if (path) pathRetain(path);
    if (shape) shapeRetain(ctx, shape);
    const int e = distPaintPending(ctx, c, node);
    releasePending(ctx, c);
    c->pendingPath = path;
    c->pendingShape = shape;
    return e;
}

// The shading pattern of the current colour, or null.
const PatternRecord* shadingPatternOf(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    if (!gs || !(gs->colour.family & FAM_PATTERN) || !vmIsHeap(gs->colour.pattern)) return nullptr;
    const PatternRecord* p = patternOf(gs->colour.pattern);
    return p && p->head.patternType == 2 && p->shading ? p : nullptr;
}

// A pattern colour whose mark is not written: one without a pattern object to name (a tiling
// pattern whose cell was not captured, or a level without the pattern's type).
bool patternColour(VmContext* ctx, DistContent* c) {
    GsState* gs = gsCurrent(ctx);
    if (!gs || !(gs->colour.family & FAM_PATTERN) || !gs->colour.pattern || gs->colour.pattern == VM_NULL) return false;
    DistPatternUse* use = nullptr;
    if (distPatternUseFor(ctx, c, patternOf(gs->colour.pattern), &use)) return true;
    return use == nullptr;
}

// Whether a fill of the pending path in the current colour hides a pending
// fill of it, so that the two are one paint: only an opaque plain colour
// does. A pattern paints the marks of its cells alone, an overprinting fill
// leaves the colorants it does not paint, and under transparency both
// marks show.
bool hidesPendingFill(VmContext* ctx, const DistContent* c) {
    const GsState* gs = gsCurrent(ctx);
    if (!gs || (gs->colour.family & FAM_PATTERN) || (gs->sp.paintFlags & PF_OVERPRINT)) return false;
    return !(c->extraGState && c->extraGState->storage->count > 0);
}

int captureCurrent(VmContext* ctx, DistContent* c) {
    GsState* gs = gsCurrent(ctx);
    if (!gs) return 0;
    return distCaptureColour(ctx, c, &gs->colour);
}

// Whether the matrix keeps angles: a = d and b = -c, or a = -d and b = c.
bool keepsAngles(const float* m) { return (m[3] == m[0] && m[2] == -m[1]) || (m[3] == -m[0] && m[2] == m[1]); }

// The width distWriteLineState would write now; false when the content's user space has no
// width for the pen (the current matrix against the written one does not keep angles). A pen of
// no width and no dash is the same in every space.
bool widthNow(DistContent* c, const GsState* gs, double* width) {
    bool conformal = false;
    const double s = distLineScale(c, gs, &conformal);
    *width = 2 * s * double(gs->sp.halfWidth);
    return conformal || (gs->sp.halfWidth == 0 && !(gs->dash && gs->dash->count > 0));
}

}  // namespace

int distFlushPendingKeep(VmContext* ctx, DistContent* content, DeviceNode* node) {
    return flushKeep(ctx, content, node);
}

uint32_t distLineStateChanges(VmContext* ctx, DistContent* c) {
    GsState* gs = gsCurrent(ctx);
    if (!gs) return 0;
    uint32_t changed = 0;
    if (gsCap(gs) != c->writtenCap) changed |= DIST_LINE_CAP;
    if (gsJoin(gs) != c->writtenJoin) changed |= DIST_LINE_JOIN;
    if (gs->sp.miterLimit != c->writtenMiterLimit) changed |= DIST_LINE_MITER;
    if (gs->sp.dashSerial != c->writtenDash) changed |= DIST_LINE_DASH;
    const double written = double(c->writtenLineWidth);
    double width = 0;
    const bool writable = widthNow(c, gs, &width);
    if (c->writtenLineWidth == kDistUnset || written < 0 || !writable || std::fabs(width - written) >= 0.00005)
        changed |= DIST_LINE_WIDTH;
    return changed;
}

int distSyncLineState(VmContext* ctx, DistContent* c, DeviceNode* node) {
    if (int e = distEmitGStateNow(ctx, c, nullptr, 1)) return e;
    uint32_t changed = distLineStateChanges(ctx, c);
    if (!changed) return 0;
    // A pending stroke was asked for with the line state written before.
    if (strokePending(c))
        if (int e = flushKeep(ctx, c, node)) return e;
    if (int e = distSyncGState(ctx, c)) return e;
    if (!distLineStateAsOuter(ctx, c))
        if (int e = distFlushPendingQ(ctx, c)) return e;
    GsState* gs = gsCurrent(ctx);
    const bool current = keepsAngles(gs->sp.dm);
    // (A content without its stream writes nothing yet: its first stroke comes back here.)
    if (c->stream && (changed & DIST_LINE_WIDTH) && (!current || !c->writtenLineKeepsAngles)) {
        // The width is written in the space it applies in: the current matrix when that does not
        // keep angles, else the page's when the matrix written for an earlier width does not.
        if (int e = distEndText(ctx, c)) return e;
        if (int e = distSyncGState(ctx, c)) return e;
        changed = distLineStateChanges(ctx, c);
        if (changed & DIST_LINE_WIDTH) {
            float page[6];
            gsMatrixIdentity(page);
            if (!current) {
                std::memcpy(page, gs->sp.dm, sizeof page);
            } else {
                float toDefault[6];
                distDefaultSpace(c, toDefault);
                if (gsMatrixInvert(page, toDefault) != 1) gsMatrixIdentity(page);
            }
            // A matrix without an inverse leaves the written one: the width is its nearest.
            const int e = distSetCTM(ctx, c, page);
            if (e && e != E_undefinedresult) return e;
            std::memcpy(c->writtenLineMatrix, gs->sp.dm, sizeof c->writtenLineMatrix);
            c->writtenLineKeepsAngles = current ? 1 : 0;
            // A dash written before measured the old space.
            changed = distLineStateChanges(ctx, c);
            if (gs->dash && gs->dash->count > 0) changed |= DIST_LINE_DASH;
        }
    }
    if (int e = distWriteLineState(ctx, c, changed)) return e;
    // A level closed on the way took its graphics state back with it.
    return distEmitGStateNow(ctx, c, nullptr, 0);
}

int distSetPath(VmContext* ctx, PathObj* path, int rule, DeviceNode* node) {
    DistContent* c = contentOf(node);
    if (!capturing(c) || !path) return devForwardSetPath(ctx, path, rule, node->next);
    if (c->stream)
        if (int e = distWriteOwedClip(ctx, c, node)) return e;
    float box[4];
    const bool extent = extentOf(ctx, path, box);
    c->culled = extent && outsideClip(ctx, c, box, true) ? 1 : 0;
    if (!extent && path->count == 0 && path->shape) c->culled = 1;  // an empty shape marks nothing
    if (c->culled) return devForwardSetPath(ctx, path, rule, node->next);
    const bool rectangle = pathIsRectangle(path) != 0;
    const int fillRule = rule == 1 && !rectangle ? 1 : 0;
    const bool switchRule = rule <= 1 && fillRule != c->fillRule && (c->paintMode & 3) != 3;
    if (c->pendingShape || (c->pendingPath && (!pathEqual(c->pendingPath, path) || switchRule)))
        if (int e = distPaintPending(ctx, c, node)) return e;
    if (c->pendingPath != path) {
        pathRetain(path);
        releasePending(ctx, c);
        c->pendingPath = path;
    }
    if (rule <= 1) c->fillRule = uint8_t(fillRule);
    GsState* gs = gsCurrent(ctx);
    c->sameAsClip = gs && gs->clip && pathEqual(path, gs->clip) ? 1 : 0;
    return devForwardSetPath(ctx, path, rule, node->next);
}

int distSetShape(VmContext* ctx, ShapeObj* shape, DeviceNode* node) {
    DistContent* c = contentOf(node);
    if (!capturing(c) || !shape) return devForwardSetShape(ctx, shape, node->next);
    if (c->stream)
        if (int e = distWriteOwedClip(ctx, c, node)) return e;
    const float box[4] = {float(shape->xmin), float(shape->xmax), float(shape->ymin), float(shape->ymax)};
    c->culled = shape->bandCount == 0 || outsideClip(ctx, c, box, false) ? 1 : 0;
    if (c->culled) return devForwardSetShape(ctx, shape, node->next);
    if (c->pendingPath || (c->pendingShape && !shapeEqual(c->pendingShape, shape)))
        if (int e = distPaintPending(ctx, c, node)) return e;
    if (c->pendingShape != shape) {
        shapeRetain(ctx, shape);
        releasePending(ctx, c);
        c->pendingShape = shape;
    }
    c->fillRule = 0;
    GsState* gs = gsCurrent(ctx);
    c->sameAsClip = gs && gs->clip && gs->clip->shape && shapeEqual(shape, gs->clip->shape) ? 1 : 0;
    return devForwardSetShape(ctx, shape, node->next);
}

int distFill(VmContext* ctx, DeviceNode* node) {
    DistContent* c = contentOf(node);
    if (!capturing(c) || (!c->pendingPath && !c->pendingShape && !c->culled)) return devForwardFill(ctx, node->next);
    // A page erase paints the paper: the page is blank in the file already, and the
    // colour it carries is not the white it means.
    if (GsState* g = gsCurrent(ctx); g && g->colour.colorantName == VM_EMPTY) {
        releasePending(ctx, c);
        c->culled = 0;
        return devForwardFill(ctx, node->next);
    }
    const PatternRecord* shading = c->culled ? nullptr : shadingPatternOf(ctx);
    if (shading && distLevel(c->job) > 12 && c->sameAsClip && c->pendingPath) {
        // A fill of the clip with a shading pattern (shfill): the shading itself, without a path.
        if (int e = distBeginContentMarked(ctx, c)) return e;
        if (int e = distFlushPendingQ(ctx, c)) return e;
        if (int e = distEmitGStateNow(ctx, c, nullptr, 1)) return e;
        if (c->paintMode != 3)
            if (int e = flushKeep(ctx, c, node)) return e;
        const int r = distShadingFill(ctx, c, shading);
        if (r != 0 && r != 1) return r;
        return devForwardFill(ctx, node->next);
    }
    if (c->culled || patternColour(ctx, c)) {
        c->culled = 0;
        return devForwardFill(ctx, node->next);
    }
    if (int e = distBeginContentMarked(ctx, c)) return e;
    if (int e = distEmitGStateNow(ctx, c, nullptr, 1)) return e;
    if (int e = captureCurrent(ctx, c)) return e;
    DistColour& current = c->colours[DIST_COLOUR_CURRENT];
    const int pending = c->paintMode & 3;
    if (c->paintMode != 3 && (pending == 0 || pending == 2) && !hidesPendingFill(ctx, c))
        if (int e = flushKeep(ctx, c, node)) return e;
    int next = kCombine[c->paintMode & 7][0];
    if (next < 0) {
        // Filled after its stroke: the order shows unless both paint the same colour.
        if (!(c->pendingColours & DIST_PENDING_STROKE) ||
            !distColoursEqual(ctx, c->job, &current, &c->colours[DIST_COLOUR_PENDING_STROKE])) {
            if (int e = flushKeep(ctx, c, node)) return e;
            next = kCombine[3][0];
        } else {
            next = -next;
        }
    }
    distCopyColour(ctx, &current, &c->colours[DIST_COLOUR_PENDING_FILL]);
    c->pendingColours |= DIST_PENDING_FILL;
    c->paintMode = uint8_t(next);
    return devForwardFill(ctx, node->next);
}

int distStroke(VmContext* ctx, DeviceNode* node) {
    DistContent* c = contentOf(node);
    if (!capturing(c) || (!c->pendingPath && !c->pendingShape && !c->culled)) return devForwardStroke(ctx, node->next);
    if (c->culled || patternColour(ctx, c)) {
        c->culled = 0;
        return devForwardStroke(ctx, node->next);
    }
    if (int e = distBeginContentMarked(ctx, c)) return e;
    if (int e = distSyncLineState(ctx, c, node)) return e;
    if (int e = captureCurrent(ctx, c)) return e;
    distCopyColour(ctx, &c->colours[DIST_COLOUR_CURRENT], &c->colours[DIST_COLOUR_PENDING_STROKE]);
    c->pendingColours |= DIST_PENDING_STROKE;
    c->paintMode = uint8_t(kCombine[c->paintMode & 7][1]);
    return devForwardStroke(ctx, node->next);
}

namespace {

// The clip goes inside a q of its level, so that a clip that goes back (initclip, cliprestore) can
// be taken away by Qs: a clip at the content's base level gets a level of its own.
int clipLevel(VmContext* ctx, DistContent* c) {
    if (int e = distSyncGState(ctx, c)) return e;
    if (!c->stack || c->stack->kind != 0)
        if (int e = distPushGState(ctx, c, 0)) return e;
    return distFlushPendingQ(ctx, c);
}

}  // namespace

int distClipPath(VmContext* ctx, DistContent* c, DeviceNode* node) {
    GsState* gs = gsCurrent(ctx);
    // The clip belongs to the level it is made in: that level's q goes first.
    if (int e = clipLevel(ctx, c)) return e;
    (void)gs;
    (void)node;
    if (!c->pendingPath && !c->pendingShape) return 0;
    int next = kCombine[c->paintMode & 7][7];
    if (next < 0) next = -next;
    c->paintMode = uint8_t(next);
    c->clipRule = c->fillRule;
    return 0;
}

int distClip(VmContext* ctx, int kind, DeviceNode* node) {
    DistContent* c = contentOf(node);
    if (!capturing(c)) return devForwardClip(ctx, kind, node->next);
    if (kind == 0) {
        if (c->culled) {
            // Outside the clip: the clip is empty now and every mark is culled until it is restored.
            c->culled = 0;
            return devForwardClip(ctx, kind, node->next);
        }
        if (int e = distBeginContent(ctx, c, 0)) return e;
        if (int e = distClipPath(ctx, c, node)) return e;
    } else if (kind == 1 || kind == 4) {
        // The clip went back: what is pending was asked for under the clip before.
        if (c->paintMode != 3)
            if (int e = flushKeep(ctx, c, node)) return e;
        if (int e = distSyncGState(ctx, c)) return e;
        // The initial clip (4): a written clip can only be taken away by Q, so every written level
        // is closed, and each level's clip is written again before its next mark. A clip restored
        // with its gsave level (1) went with that level's Q.
        if (kind == 4 && c->stream)
            if (int e = distReopenLevels(ctx, c)) return e;
    }
    return devForwardClip(ctx, kind, node->next);
}

// --- Halftones and transfers -------------------------------------------------------------------

void distBayerMatrix(uint8_t out[256]) {
    // M(2n) = [[4M, 4M+2], [4M+3, 4M+1]] from M(1) = [0].
    out[0] = 0;
    for (int n = 1; n < 16; n *= 2) {
        uint8_t next[256];
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const int m = 4 * out[y * 16 + x];
                next[y * 16 + x] = uint8_t(m);
                next[y * 16 + x + n] = uint8_t(m + 2);
                next[(y + n) * 16 + x] = uint8_t(m + 3);
                next[(y + n) * 16 + x + n] = uint8_t(m + 1);
            }
        for (int y = 0; y < 2 * n; ++y)
            for (int x = 0; x < 2 * n; ++x) out[y * 16 + x] = next[y * 16 + x];
    }
}

void distBayerCell(uint8_t cell[512]) {
    uint8_t m[256];
    distBayerMatrix(m);
    for (int y = 0; y < 16; ++y) {
        std::memcpy(cell + y * 32, m + y * 16, 16);
        std::memcpy(cell + y * 32 + 16, m + y * 16, 16);
    }
}

namespace {

int32_t halftoneType(VmContext* ctx, VmValue dict) {
    if (!vmIsType(dict, VT_DICT)) return 0;
    const VmValue t = dictGet(ctx, vmDictOf(dict), nameFromCString(ctx, "HalftoneType"));
    return vmIsInt(t) ? vmIntOf(t) : 0;
}

// The threshold cells a halftone is given: one for a type 1 to 4, one a component for a type 5
// whose components are all of those types; 0 for any other.
int32_t halftoneCellCount(VmContext* ctx, VmValue dict) {
    const int32_t type = halftoneType(ctx, dict);
    if (type >= 1 && type <= 4) return 1;
    if (type != 5) return 0;
    VmDict* d = vmDictOf(dict);
    int32_t cells = 0;
    for (uint32_t i = 0; i < d->storage->capacity; ++i) {
        const VmValue key = d->storage->keys[i];
        if (!key || key == VM_EMPTY) continue;
        const VmValue v = d->storage->values[i];
        if (!vmIsType(v, VT_DICT)) continue;
        const int32_t t = halftoneType(ctx, v);
        if (t < 1 || t > 4) return 0;
        ++cells;
    }
    return cells;
}

// One threshold cell of 16 x 16 a component, made by the interpreter's threshold-halftone builder
// and filled from the Bayer matrix, each row of 16 written twice in 32 bytes: 0 or VMerror.
int makeBayerCells(VmContext* ctx, DistContent* c, int32_t count) {
    distFreeBayerCells(ctx, c);
    if (count <= 0) return 0;
    c->bayerCells = static_cast<HalftoneScreen**>(memAllocZero(ctx, sizeof(HalftoneScreen*) * size_t(count)));
    if (!c->bayerCells) return E_VMerror;
    uint8_t samples[512];
    distBayerCell(samples);
    HtComponent component{};
    component.kind = 3;
    component.width = component.height = 16;
    component.colorant = VM_NULL;
    for (int32_t i = 0; i < count; ++i) {
        HalftoneScreen* s = htCacheNewUnlinked(ctx, &component);
        if (!s || !s->data || s->rowStride < 32) {
            if (s) htCacheFreeNode(ctx, s);
            return E_VMerror;
        }
        for (int y = 0; y < 16; ++y) std::memcpy(s->data + int64_t(y + 1) * s->rowStride, samples + 32 * y, 32);
        s->flags &= ~uint32_t(HS_FILLING);
        c->bayerCells[i] = s;
        c->halftoneCells = i + 1;
    }
    return 0;
}

// The halftone of the graphics state as the HT the next graphics-state dictionary writes.
int preserveHalftone(VmContext* ctx, DistContent* c) {
    VmDict* d = vmNewDict(ctx, 2, 8);
    if (!d) return E_VMerror;
    int e = distWriteHalftone(ctx, c, d);
    const VmValue ht = e ? VM_EMPTY : dictGetSysName(ctx, d, SN_HT);
    if (!e && ht != VM_EMPTY && ht != c->halftone) {
        if (vmIsHeap(ht)) objAddRef(ht);
        if (vmIsHeap(c->halftone)) objRelease(ctx, c->halftone);
        c->halftone = ht;
        c->gstateChanged = 1;
        c->contentFlags |= DIST_CF_TRANSFER_PENDING;
    }
    objRelease(ctx, vmVal(d));
    return e;
}

}  // namespace

int distSetHalftone(VmContext* ctx, int kind, DeviceNode* node) {
    DistContent* c = contentOf(node);
    // A halftone change: kind 0, or 1 from the content readers.
    if (!c || c->passThrough || (kind != 0 && kind != 1)) return devForwardSetHalftone(ctx, kind, node->next);
    if (c->job && (c->job->switches & DIST_SW_PRESERVE_HALFTONE)) {
        c->halftoneChanged = 1;
        if (int e = preserveHalftone(ctx, c)) return e;
    }
    GsState* gs = gsCurrent(ctx);
    if (int e = makeBayerCells(ctx, c, gs ? halftoneCellCount(ctx, gs->htDict) : 0)) return e;
    return devForwardSetHalftone(ctx, kind, node->next);
}

void distFreeBayerCells(VmContext* ctx, DistContent* c) {
    for (int32_t i = 0; c->bayerCells && i < c->halftoneCells; ++i)
        if (c->bayerCells[i]) htCacheFreeNode(ctx, c->bayerCells[i]);
    memFree(ctx, c->bayerCells);
    c->bayerCells = nullptr;
    c->halftoneCells = 0;
}

int distSampledFunction(VmContext* ctx, DistContent* c, VmValue function, int kind, VmValue* out) {
    *out = VM_NULL;
    if (!vmIsType(function, VT_DICT)) return 0;
    FuncRecord* f = funcOf(ctx, function);
    if (!f && funcCreate(ctx, function) == 0) f = funcOf(ctx, function);
    if (!f || f->m != 1 || f->n < 1 || f->n > 16) return 0;
    // Sampled at 256 points of [0 1]; undercolour removal ranges over [-1 1].
    const bool ucr = kind == 1;
    uint8_t samples[256];
    float result[16] = {};
    for (int i = 0; i < 256; ++i) {
        float in = float(i) / 255.0f;
        FuncArgs args{&in, result};
        if (funcEvaluate(ctx, f, &args) != 0) return 0;
        float v = ucr ? (result[0] + 1) / 2 : result[0];
        v = v < 0 ? 0 : v > 1 ? 1 : v;
        samples[i] = uint8_t(std::lround(v * 255));
    }
    static const float kDomain[2] = {0, 1};
    static const float kRange[2] = {0, 1};
    static const float kUcrRange[2] = {-1, 1};
    static const int32_t kSize[1] = {256};
    const DistFunctionSpec fdesc = {0, kDomain, 2, ucr ? kUcrRange : kRange, 2, kSize, 1};
    return distMakeFunction(ctx, c, &fdesc, samples, sizeof samples, 0, out);
}

int distCaptureTransfer(VmContext* ctx, DistContent* c, int kind, VmValue procedure, VmValue* slot) {
    VmValue captured = VM_NULL;
    if (vmIsType(procedure, VT_ARRAY)) {
        VmArray* a = vmArr(procedure);
        const VmValue fn = a->h.length == 2 ? objArrayGet(a, 0) : 0;
        const VmValue second = a->h.length == 2 ? objArrayGet(a, 1) : 0;
        // Bound, the pop is the operator itself.
        const VmValue popName = nameSystem(ctx, SN_pop);
        const bool pop = vmIsType(second, VT_OPERATOR) ? vmLiteral(vmOpOf(second)->name) == popName
                                                       : vmIsName(second) && vmLiteral(second) == popName;
        if (fn && pop)
            if (int e = distSampledFunction(ctx, c, fn, kind, &captured)) return e;
    }
    if (captured == *slot) return 0;
    if (captured != VM_NULL) objAddRef(captured);
    if (*slot != VM_NULL) objRelease(ctx, *slot);
    *slot = captured;
    c->gstateChanged = 1;
    c->contentFlags |= DIST_CF_TRANSFER_PENDING;
    return 0;
}

int distSetTransfer(VmContext* ctx, DeviceNode* node) {
    DistContent* c = contentOf(node);
    if (!c || c->passThrough) return devForwardSetTransfer(ctx, 0, node->next);
    GsState* gs = gsCurrent(ctx);
    if (!gs) return 0;
    if (c->stream) {
        if (int e = distEndText(ctx, c)) return e;
        if (int e = distSyncGState(ctx, c)) return e;
    }
    DistState* s = c->job;
    if (s->switches & DIST_SW_UCR_BG_PRESERVE) {
        if (int e = distCaptureTransfer(ctx, c, 1, gs->ucr, &c->undercolour)) return e;
        if (int e = distCaptureTransfer(ctx, c, 2, gs->blackGen, &c->blackGeneration)) return e;
    }
    // The graphics state keeps red, green, blue, gray; the written TR is gray (or all) first.
    static const int kOrder[4] = {3, 0, 1, 2};
    if (s->transferInfo == 2)
        for (int i = 0; i < 4; ++i)
            if (int e = distCaptureTransfer(ctx, c, 0, gs->transfer[kOrder[i]], &c->transfer[i])) return e;
    c->transfersIdentity = 1;
    if (s->transferInfo == 0)
        for (int i = 0; i < 4; ++i) {
            const VmValue p = gs->transfer[i];
            const bool empty = p == VM_NULL || (vmIsType(p, VT_ARRAY) && vmArr(p)->h.length == 0);
            if (!empty) c->transfersIdentity = 0;
        }
    return 0;
}
