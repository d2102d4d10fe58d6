// Painting and clipping operators: staged continuations that hand paths to
// the device chain, and the clip core that intersects the clip with a path
// in span-shape form.
#include <cstring>

#include "blend.h"
#include "gfxprivate.h"

namespace {

GsState* gsOf(VmContext* ctx) { return gsCurrent(ctx); }
// The steps below compare this with 1 and 2. In mode 2 they go on to the device even for an
// unchanged clip, or stop before their later stages; mode 1 is read together with captureMarker.
int captureMode(VmContext* ctx) { return gsOf(ctx)->capture[1]; }
int captureMarker(VmContext* ctx) { return gsOf(ctx)->capture[2]; }

// A band of a recorded page is being played (its rows set).
bool bandPlaying(VmContext* ctx) {
    const GfxGlobals* g = gfxGlobals(ctx);
    // One edge inside the coordinate limits is enough to count as a band. With both edges at or
    // beyond the limits, or with no globals, the answer is false.
    return g && (g->bandFirst > -int32_t(kCoordLimit) || g->bandEnd < int32_t(kCoordLimit));
}

// Writes b in the order xmin, xmax, ymin, ymax, which the containment tests in clipIntersectPath
// index directly. Segments take precedence over the shape, and the shape's extent is used when the
// path has no segments.
void boundsOf(VmContext* ctx, PathObj* p, ShapeObj* s, float* b) {
    if (p->count > 0) {
        if (!(p->boundsState & PB_VALID)) pathComputeBBox(ctx, p);
        std::memcpy(b, p->bounds, 4 * sizeof(float));
        return;
    }
    if (s && s->bandCount > 0) {
        b[0] = float(s->xmin);
        b[1] = float(s->xmax);
        b[2] = float(s->ymin);
        b[3] = float(s->ymax);
        // The shape's extent is stored in the path as well, so that later readers of p->bounds
        // find it marked valid.
        p->bounds[0] = b[0];
        p->bounds[1] = b[1];
        p->bounds[2] = b[2];
        p->bounds[3] = b[3];
        p->boundsState |= PB_VALID;
        return;
    }
    // With neither segments nor spans, the stored bounds are handed out as they are, whether or
    // not PB_VALID is set.
    std::memcpy(b, p->bounds, 4 * sizeof(float));
}

// The clip candidate of clip, eoclip and the PDF clip operators.
PathObj* clipCandidate(VmContext* ctx, int variant, int* rule) {
    // Both branches give the caller a reference of its own, which it must release. A null result
    // stands for any failure, and both callers report it as E_VMerror.
    GsState* gs = gsOf(ctx);
    PathObj* cur = gs->path;
    PathObj* c;
    if (cur->boundsState & PB_FIXED) {
        // A path marked PB_FIXED is copied and the mark is cleared on both the copy and the
        // original; any other path is shared by taking a reference.
        c = pathCopy(ctx, cur, 1);
        if (!c) return nullptr;
        c->boundsState &= ~PB_FIXED;
        cur->boundsState &= ~PB_FIXED;
    } else {
        c = cur;
        pathRetain(c);
    }
    if (c->count > 0 || c->shape) {
        *rule = variant;
    } else {
        // An empty path without a shape has to clip everything away, so it is given the empty
        // shape and rule 0 instead of the variant asked for.
        const VmValue e = shapeEmpty(ctx);
        if (vmIsCode(e)) {
            pathRelease(ctx, c);
            return nullptr;
        }
        c->shape = shapeOf(e);
        *rule = 0;
    }
    return c;
}

}  // namespace

// Returns the clip's shape, converting the path on first use with the rule held in SF_EOCLIP. The
// reference belongs to the clip path, so the caller gets no extra one to release.
VmValue clipCurrentShape(VmContext* ctx) {
    GsState* gs = gsOf(ctx);
    PathObj* c = gs->clip;
    if (!c) return VmValue(E_VMerror);
    if (c->shape) return vmVal(c->shape);
    const int rule = (gs->stateFlags & SF_EOCLIP) ? 1 : 0;
    const VmValue r = shapeFromPath(ctx, c, rule, nullptr);
    if (vmIsCode(r)) return r;
    // If the clip path already holds a shape after the conversion, that one stays and the returned
    // reference is dropped, so c->shape is not overwritten.
    if (!c->shape) {
        c->shape = shapeOf(r);
        return r;
    }
    shapeReleaseRef(ctx, shapeOf(r));
    return vmVal(c->shape);
}

// Makes P the clip and gives it a shape where one is needed. The caller keeps its own reference to
// P; a path marked PATH_UCACHE is copied, others are shared.
int clipSetPath(VmContext* ctx, PathObj* P, int rule) {
    GsState* gs = gsOf(ctx);
    PathObj* n;
    if (P->h.attrs & PATH_UCACHE) {
        n = pathCopy(ctx, P, 0);
        if (!n) return E_VMerror;
    } else {
        n = P;
        // Retained before the old clip is released, so P may be the current clip itself.
        pathRetain(n);
    }
    PathObj* old = gs->clip;
    gs->clip = n;
    pathRelease(ctx, old);
    if (rule == 1)
        gs->stateFlags |= SF_EOCLIP;
    else
        gs->stateFlags &= ~SF_EOCLIP;
    // Without segments the shape is the sole description of the area. Dropping it below would lose
    // the clip, so it stays whatever its rule.
    if (n->count == 0 && n->shape) return 0;
    // A shape with rule 3 suits either fill rule; clipIntersectPath gives that value to the
    // intersections it makes.
    if (n->shape && (n->shape->rule == rule || n->shape->rule == 3)) return 0;
    pathDropShape(ctx, n);
    // For a device that keeps its own clips, a path that is not a rectangle gets no shape yet.
    // clipCurrentShape or clipIntersectPath builds it when it is wanted.
    if (!pathIsRectangle(n) && (gs->devFlags & DEV_OWN_CLIPS)) return 0;
    const VmValue r = shapeFromPath(ctx, n, rule, nullptr);
    if (vmIsCode(r)) return int(r);
    if (!n->shape)
        n->shape = shapeOf(r);
    else
        shapeReleaseRef(ctx, shapeOf(r));
    return 0;
}

// Returns 0 when the clip was replaced, VM_NOTHANDLED when the clip area stays the same, and an
// error code otherwise. The clip operators use VM_NOTHANDLED to skip the device call, so the two
// must not be merged.
int clipIntersectPath(VmContext* ctx, PathObj* P, int rule) {
    GsState* gs = gsOf(ctx);
    PathObj* C = gs->clip;
    ShapeObj* K = C->shape;
    // A shape made under another rule may cover a different area, so it is ignored and the path is
    // converted again below.
    ShapeObj* S = P->shape && (P->shape->rule == rule || P->shape->rule == 3) ? P->shape : nullptr;
    // An empty clip cannot shrink further, and intersecting a shape with itself changes nothing.
    if ((K && K->bandCount == 0) || (S && S == K)) return VM_NOTHANDLED;
    float pb[4], cb[4];
    boundsOf(ctx, P, S, pb);
    // Read before the flag is overwritten, because an old clip without a shape still has to be
    // converted under its own rule further down.
    const int oldRule = (gs->stateFlags & SF_EOCLIP) ? 1 : 0;
    if (rule == 1)
        gs->stateFlags |= SF_EOCLIP;
    else
        gs->stateFlags &= ~SF_EOCLIP;
    boundsOf(ctx, C, K, cb);
    const bool cRect = K ? (K->h.attrs & SH_RECT) != 0 : pathIsRectangle(C) != 0;
    const bool pRect = S ? (S->h.attrs & SH_RECT) != 0 : (rule != 2 && pathIsRectangle(P));
    // Inside a rectangular clip the intersection is P itself, so no spans need to be intersected.
    // With a clip of 0 to 100 both ways and a path spanning 10 to 50 by 20 to 60, all four tests
    // hold and P becomes the clip. Rectangles and rule 2 take the longer way.
    if (cRect && rule != 2 && !pRect && pb[0] >= cb[0] && pb[1] <= cb[1] && pb[2] >= cb[2] && pb[3] <= cb[3])
        return clipSetPath(ctx, P, rule);
    ShapeObj* made = nullptr;
    if (!S) {
        ShapeObj* limit = nullptr;
        VmValue box = 0;
        // A path reaching more than a million units above or below the clip is converted just
        // within the clip's box plus a margin. For a clip of 0 to 612 by 0 to 792, a path top of
        // 1000800 exceeds 1000792, and the limit becomes -1 to 613 by -1 to 793. Clamping to
        // kCoordLimit comes before the casts to bound the integers.
        if (pb[3] > cb[3] + 1000000.0f || pb[2] < cb[2] - 1000000.0f) {
            box = shapeRect(ctx, int32_t(std::floor(std::max(cb[0], -kCoordLimit))) - 1,
                            int32_t(std::floor(std::max(cb[2], -kCoordLimit))) - 1,
                            int32_t(std::ceil(std::min(cb[1], kCoordLimit))) + 1,
                            int32_t(std::ceil(std::min(cb[3], kCoordLimit))) + 1);
            if (vmIsCode(box)) return int(box);
            limit = shapeOf(box);
        } else if (K && K->bandCount > 0 && bandPlaying(ctx) && !(pb[2] >= cb[2] && pb[3] <= cb[3]) &&
                   (pb[2] < float(K->ymin) - 2 || pb[3] > float(K->ymax) + 2)) {
            // A band replaying a clip taller than the band's clip: only the
            // rows that can meet the clip are converted (the rows a limited
            // conversion gives are those of the whole one), not the whole
            // clip path once a band.
            box = shapeRect(ctx, int32_t(-kCoordLimit), K->ymin - 2, int32_t(kCoordLimit), K->ymax + 2);
            if (vmIsCode(box)) return int(box);
            limit = shapeOf(box);
        }
        const VmValue r = shapeFromPathOp(ctx, P, rule, limit, limit);
        if (limit) shapeReleaseRef(ctx, limit);
        if (vmIsCode(r)) return int(r);
        made = shapeOf(r);
        // Remembers that this call owns the reference. It stays null when S is borrowed from P, so
        // the releases below do not take P's shape away.
        S = made;
    }
    if (!K) {
        // The clip had no shape yet. It is built under the old rule and kept on C, where K then
        // borrows it.
        const VmValue r = shapeFromPath(ctx, C, oldRule, nullptr);
        if (vmIsCode(r)) {
            shapeReleaseRef(ctx, made);
            return int(r);
        }
        if (!C->shape)
            C->shape = shapeOf(r);
        else
            shapeReleaseRef(ctx, shapeOf(r));
        K = C->shape;
    }
    const VmValue iv = shapeIntersect(ctx, S, K, 0);
    if (vmIsCode(iv)) {
        shapeReleaseRef(ctx, made);
        return int(iv);
    }
    ShapeObj* I = shapeOf(iv);
    // The path covers the whole clip, so nothing changes and the old clip path stays in place.
    if (shapeEqual(I, K)) {
        shapeReleaseRef(ctx, I);
        shapeReleaseRef(ctx, made);
        return VM_NOTHANDLED;
    }
    // P lies wholly within the clip and can replace it, keeping its segments. Equal shapes alone
    // do not prove this: under a limit S holds just some rows of P, so P could reach far outside.
    // The row tests rule that out, since both limits above apply only when P leaves the clip
    // vertically.
    if (shapeEqual(I, S) && pb[2] >= cb[2] && pb[3] <= cb[3]) {
        shapeReleaseRef(ctx, I);
        shapeReleaseRef(ctx, made);
        return clipSetPath(ctx, P, rule);
    }
    shapeReleaseRef(ctx, made);
    // The general case: the new clip is a path without segments whose area is given by its shape
    // alone.
    PathObj* n = pathNewBlank(ctx, 0, A_READ);
    if (!n) {
        shapeReleaseRef(ctx, I);
        return E_VMerror;
    }
    if (I->h.refs > 1) {
        // Shared results are not changed in place: the clip gets its own copy.
        ShapeObj* c = shapeCopy(ctx, I);
        shapeReleaseRef(ctx, I);
        if (!c) {
            pathRelease(ctx, n);
            return E_VMerror;
        }
        I = c;
    }
    // Must come after the copy above, since another holder of a shared shape would see its rule
    // change. The value 3 lets later calls reuse the spans under either fill rule.
    I->rule = 3;
    n->shape = I;
    n->bounds[0] = float(I->xmin);
    n->bounds[1] = float(I->xmax);
    n->bounds[2] = float(I->ymin);
    n->bounds[3] = float(I->ymax);
    // Set as a whole, so no other bounds bit remains. With no segments to measure, boundsOf
    // depends on the shape or on these stored values.
    n->boundsState = PB_VALID;
    PathObj* old = gs->clip;
    gs->clip = n;
    pathRelease(ctx, old);
    return 0;
}

// Does the work of clipStep in one call, without a frame: the candidate is intersected, sent to
// the device and released before returning, even when the device answers VM_PUSHED.
int clipApplyCurrentPath(VmContext* ctx, int rule) {
    int r0 = rule;
    PathObj* c = clipCandidate(ctx, rule, &r0);
    if (!c) return E_VMerror;
    int r = clipIntersectPath(ctx, c, r0);
    // In capture mode 2 the device is told about the clip even when the area did not change.
    if (r == VM_NOTHANDLED && captureMode(ctx) == 2) r = 0;
    if (r == VM_NOTHANDLED) {
        pathRelease(ctx, c);
        return 0;
    }
    if (r) {
        pathRelease(ctx, c);
        return r;
    }
    r = devClip(ctx, c, r0);
    if (r == VM_PUSHED && captureMode(ctx) == 1 && captureMarker(ctx) != 2) {
        const int e = devApplyClip(ctx, 0);
        if (e && e != VM_NOTHANDLED) r = e;
    }
    pathRelease(ctx, c);
    return r == VM_NOTHANDLED ? 0 : r;
}

// --- fill, eofill, stroke ---------------------------------------------------------------------

namespace {

// Shared by fillStep and clipStep. The operators set just the variant, so the steps rely on the
// frame data starting zeroed. Only clipStep stores a path, and the frame then owns that reference.
struct FillData {
    int32_t stage;
    int32_t variant;
    PathObj* path;
};

int releasePathControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<FillData>(f);
    // Code 2 leaves the path alone. For other codes it is released and the pointer cleared, so a
    // path already released by the step is not released twice.
    if (code == 2) return 1;
    pathRelease(f->ctx, d->path);
    d->path = nullptr;
    return 1;
}

VmValue fillStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<FillData>(f);
    if (d->stage != 0) return 0;
    // A radial ramp still being collected goes down before the fill (this
    // step runs again once it is painted).
    if (blendRampPending(ctx)) {
        const int r = blendFlushPending(ctx, nullptr);
        if (r != VM_NOTHANDLED) return VmValue(r);
    }
    // Set after the flush, so that a run which returned above starts again from the beginning.
    d->stage = 1;
    GsState* gs = gsOf(ctx);
    PathObj* p = gs->path;
    const float cp[2] = {gs->cp[0], gs->cp[1]}, start[2] = {gs->start[0], gs->start[1]};
    const uint32_t flags = gs->stateFlags;
    // Keeps p alive after gsNewPath gives the state another path. The points and flags are saved
    // beforehand because they are needed if painting fails.
    pathRetain(p);
    if (int e = gsNewPath(ctx)) {
        pathRelease(ctx, p);
        return VmValue(e);
    }
    // Variant 2 strokes; other values go to devFill as the fill rule.
    int r = d->variant == 2 ? devStroke(ctx, p) : devFill(ctx, p, d->variant);
    if (r == VM_NOTHANDLED) r = 0;
    if (r && r != VM_PUSHED) {
        // The path goes back with its current point.
        PathObj* fresh = gs->path;
        // The reference taken above passes to the state, so p is not released on this way out.
        gs->path = p;
        pathRelease(ctx, fresh);
        gs->cp[0] = cp[0];
        gs->cp[1] = cp[1];
        gs->start[0] = start[0];
        gs->start[1] = start[1];
        // Just the current-point bit is put back; other flags keep what has happened to them
        // since.
        gs->stateFlags = (gs->stateFlags & ~SF_CURPOINT) | (flags & SF_CURPOINT);
        return VmValue(r);
    }
    if (!(captureMode(ctx) == 1 && captureMarker(ctx) != 0)) pathRelease(ctx, p);
    return VmValue(r);
}

}  // namespace

int opFill(VmContext* ctx, VmOperator* op) {
    VmFrame* f = vmPushFrameValue(ctx, fillStep, releasePathControl, 0, op->name, sizeof(FillData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<FillData>(f);
    d->variant = op->h.length;
    return VM_PUSHED;
}

// --- clip, eoclip -----------------------------------------------------------------------------

namespace {

VmValue clipStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<FillData>(f);
    if (d->stage != 0) {
        pathRelease(ctx, d->path);
        d->path = nullptr;
        return 0;
    }
    d->stage = 1;
    int rule = d->variant;
    PathObj* c = clipCandidate(ctx, d->variant, &rule);
    if (!c) return VmValue(E_VMerror);
    // From here the frame owns c. The returns below need no release, because either the second run
    // or releasePathControl drops it.
    d->path = c;
    int r = clipIntersectPath(ctx, c, rule);
    if (r == VM_NOTHANDLED) return 0;
    if (r) return VmValue(r);
    r = devClip(ctx, c, rule);
    if (r == VM_NOTHANDLED) r = 0;
    if (r == 0) return 0;
    if (r != VM_PUSHED) return VmValue(r);
    // The device has pushed work of its own. VM_PUSHED from devApplyClip is not an error here, as
    // this step answers VM_PUSHED anyway.
    if (captureMode(ctx) == 1 && captureMarker(ctx) != 2) {
        const int e = devApplyClip(ctx, 0);
        if (e && e != VM_NOTHANDLED && e != VM_PUSHED) return VmValue(e);
    }
    return VM_PUSHED;
}

}  // namespace

int opClip(VmContext* ctx, VmOperator* op) {
    VmFrame* f = vmPushFrameValue(ctx, clipStep, releasePathControl, 0, op->name, sizeof(FillData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    vmFrameDataAs<FillData>(f)->variant = op->h.length;
    return VM_PUSHED;
}

// --- rectfill, rectclip, rectstroke, ufill, ustroke -------------------------------------------

namespace {

// One layout for rectfill, rectclip, rectstroke, ufill and ustroke. Stage 9 marks a finished step:
// a further run falls to the default case and returns 0.
struct RectData {
    int32_t stage;
    int32_t variant;
    int32_t operands;  // operands to pop at the end
    int32_t clipAnswer;
    int32_t hasMatrix;
    PathObj* path;
    float matrix[6];
    // The user matrix from before the matrix operand was applied, kept in the frame because the
    // stroke may finish in a later run of the step.
    float savedUser[6];
};

int rectControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<RectData>(f);
    if (code == 2) return 1;
    pathRelease(f->ctx, d->path);
    d->path = nullptr;
    return 1;
}

// Builds the rectangle path from the operands whose top is at depth `at`.
int buildRects(VmContext* ctx, RectData* d, int at) {
    if (!vmHas(ctx, at + 1)) return E_stackunderflow;
    const VmValue top = vmArg(ctx, at);
    PathObj* p;
    int e;
    // A number on top means four separate numbers, otherwise the top operand is a list. Under a
    // matrix at is 1, so the numbers sit at depths 4 to 1, reading starts at top - 4, and operands
    // becomes 5 to include the matrix.
    if (vmIsNumber(top)) {
        if (!vmHas(ctx, at + 4)) return E_stackunderflow;
        float v[4];
        if (int t = objStackToFloats(ctx, ctx->top - at - 3, v, 4)) return t;
        p = pathNew(ctx, 4);
        if (!p) return E_VMerror;
        e = pathAppendUserRect(ctx, p, v[0], v[1], v[2], v[3]);
        d->operands = at + 4;
    } else {
        p = pathNew(ctx, 20);
        if (!p) return E_VMerror;
        e = pathAppendRectList(ctx, p, top);
        d->operands = at + 1;
    }
    if (e) {
        pathRelease(ctx, p);
        return e;
    }
    // Stored on success only; a failed build has released p already, so rectControl finds nothing
    // to drop.
    d->path = p;
    return 0;
}

// The operands are popped here, after the painting, so a step that fails earlier still has them on
// the stack.
void finishRect(VmContext* ctx, RectData* d) {
    pathRelease(ctx, d->path);
    d->path = nullptr;
    vmPop(ctx, d->operands);
}

VmValue rectfillStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<RectData>(f);
    switch (d->stage) {
    case 0: {
        if (!vmHas(ctx, 1)) return VmValue(E_stackunderflow);
        if (int e = buildRects(ctx, d, 0)) return VmValue(e);
        if (d->variant == 1) {
            // Variant 1 is rectclip. If the clip area stays the same, the device is not called and
            // clipAnswer keeps its initial zero.
            int r = clipIntersectPath(ctx, d->path, 0);
            if (r && r != VM_NOTHANDLED) return VmValue(r);
            if (r == 0) {
                r = devClip(ctx, d->path, 0);
                if (r && r != VM_NOTHANDLED && r != VM_PUSHED) return VmValue(r);
                d->clipAnswer = r == VM_PUSHED ? VM_PUSHED : 0;
            }
            const int e = gsNewPath(ctx);
            if (e) return VmValue(e);
            if (captureMode(ctx) == 2 || (captureMode(ctx) == 1 && captureMarker(ctx) != 0)) {
                d->stage = 9;
                return 0;
            }
            finishRect(ctx, d);
            d->stage = 9;
            // Path and operands are already dealt with and the stage is 9, so after VM_PUSHED the
            // next run has nothing left to do.
            return VmValue(d->clipAnswer);
        }
        // Set before the fill, so that if the device answers VM_PUSHED the next run goes straight
        // to the cleanup in case 1.
        d->stage = 1;
        const int r = devFill(ctx, d->path, 0);
        if (r && r != VM_NOTHANDLED) return VmValue(r);
        if (captureMode(ctx) == 2) {
            d->stage = 9;
            return 0;
        }
        [[fallthrough]];
    }
    case 1:
        finishRect(ctx, d);
        d->stage = 9;
        return 0;
    default: return 0;
    }
}

// rectstroke and ustroke: the path is built under the current matrix and
// stroked under the matrix operand concatenated with it.
VmValue strokeStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<RectData>(f);
    GsState* gs = gsOf(ctx);
    switch (d->stage) {
    case 0: {
        if (!vmHas(ctx, 1)) return VmValue(E_stackunderflow);
        int at = 0;
        // The top array counts as the matrix only if it converts to six numbers; otherwise it is
        // treated as the rectangle list or user path itself.
        if (vmIsType(vmArg(ctx, 0), VT_ARRAY) && objArrayToFloats(vmArg(ctx, 0), d->matrix, 6)) {
            d->hasMatrix = 1;
            at = 1;
            if (!vmHas(ctx, 2)) return VmValue(E_stackunderflow);
        }
        if (d->variant == 0) {
            if (int e = buildRects(ctx, d, at)) return VmValue(e);
        } else {
            const VmValue u = vmArg(ctx, at);
            if (!vmIsType(u, VT_ARRAY)) return VmValue(E_typecheck);
            const VmValue r = userPathToPath(ctx, u, 0);
            if (vmIsCode(r)) return r;
            d->path = pathOf(r);
            d->operands = at + 1;
        }
        d->stage = 1;
        const int r = devSetPath(ctx, d->path, 2);
        if (r && r != VM_NOTHANDLED && r != VM_PUSHED) return VmValue(r);
        // VM_PUSHED normally ends this run and the stroke follows in the next one. In capture mode
        // 1 with marker 0 the step goes on to the stroke at once.
        if (r == VM_PUSHED && !(captureMode(ctx) == 1 && captureMarker(ctx) == 0)) return VmValue(r);
        if (captureMode(ctx) == 2 && (r == 0 || r == VM_NOTHANDLED)) {
            d->stage = 9;
            return 0;
        }
        [[fallthrough]];
    }
    case 1: {
        // Advanced before stroking, so that a run resumed after VM_PUSHED restores the matrix and
        // does not concatenate it again.
        d->stage = 2;
        if (d->hasMatrix) {
            gsMatrixCopy(gs->um, d->savedUser);
            float m[6];
            gsMatrixMultiply(m, d->matrix, gs->um);
            gsSetUserMatrix(ctx, gs, m);
        }
        const int r = devStrokeCurrent(ctx);
        if ((r && r != VM_NOTHANDLED) || captureMode(ctx) == 2) return VmValue(r == VM_NOTHANDLED ? 0 : r);
        [[fallthrough]];
    }
    case 2:
        if (d->hasMatrix) gsSetUserMatrix(ctx, gs, d->savedUser);
        finishRect(ctx, d);
        d->stage = 9;
        return 0;
    default: return 0;
    }
}

VmValue ufillStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<RectData>(f);
    switch (d->stage) {
    case 0: {
        if (!vmHas(ctx, 1)) return VmValue(E_stackunderflow);
        const VmValue u = vmArg(ctx, 0);
        if (!vmIsType(u, VT_ARRAY)) return VmValue(E_typecheck);
        const VmValue r = userPathToPath(ctx, u, 0);
        if (vmIsCode(r)) return r;
        d->path = pathOf(r);
        d->operands = 1;
        // Set before devFill, so a pushed fill resumes at the cleanup and the user path is not
        // built twice.
        d->stage = 1;
        const int a = devFill(ctx, d->path, d->variant);
        if ((a && a != VM_NOTHANDLED) || captureMode(ctx) == 2) return VmValue(a == VM_NOTHANDLED ? 0 : a);
        [[fallthrough]];
    }
    case 1:
        finishRect(ctx, d);
        d->stage = 9;
        return 0;
    default: return 0;
    }
}

int pushRectFrame(VmContext* ctx, VmOperator* op, VmStepProc step, int variant) {
    VmFrame* f = vmPushFrameValue(ctx, step, rectControl, 0, op->name, sizeof(RectData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    vmFrameDataAs<RectData>(f)->variant = variant;
    return VM_PUSHED;
}

}  // namespace

int opRectfill(VmContext* ctx, VmOperator* op) { return pushRectFrame(ctx, op, rectfillStep, op->h.length); }
int opRectstroke(VmContext* ctx, VmOperator* op) { return pushRectFrame(ctx, op, strokeStep, 0); }
int opUfill(VmContext* ctx, VmOperator* op) { return pushRectFrame(ctx, op, ufillStep, op->h.length); }
int opUstroke(VmContext* ctx, VmOperator* op) { return pushRectFrame(ctx, op, strokeStep, 1); }

// Replaces the current path with the outline of the stroked user path. It finishes in one call
// without a frame, so it must release the path and restore the matrix itself.
int opUstrokepath(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    float m[6];
    int at = 0;
    const bool withMatrix = vmIsType(vmArg(ctx, 0), VT_ARRAY) && objArrayToFloats(vmArg(ctx, 0), m, 6);
    if (withMatrix) {
        at = 1;
        if (!vmHas(ctx, 2)) return E_stackunderflow;
    }
    const VmValue u = vmArg(ctx, at);
    if (!vmIsType(u, VT_ARRAY)) return E_typecheck;
    // Built before the matrix operand is applied, so that matrix affects the stroke and not the
    // points of the path.
    const VmValue r = userPathToPath(ctx, u, 0);
    if (vmIsCode(r)) return int(r);
    PathObj* p = pathOf(r);
    GsState* gs = gsOf(ctx);
    float saved[6];
    if (withMatrix) {
        gsMatrixCopy(gs->um, saved);
        float c[6];
        gsMatrixMultiply(c, m, gs->um);
        gsSetUserMatrix(ctx, gs, c);
    }
    // Covers a failed pathCopy, which gives no code of its own; strokePathOutline can store a
    // different one. An empty path is copied, having nothing to outline.
    int failure = E_VMerror;
    PathObj* o = p->count == 0 ? pathCopy(ctx, p, 0) : strokePathOutline(ctx, p, &failure);
    pathRelease(ctx, p);
    const int e = o ? pathSetCurrent(ctx, o) : failure;
    // Comes before the error test so that the user matrix is restored on failure too. The operands
    // are popped only on success.
    if (withMatrix) gsSetUserMatrix(ctx, gs, saved);
    if (e) return e;
    vmPop(ctx, at + 1);
    return 0;
}

int opClippath(VmContext* ctx, VmOperator*) {
    GsState* gs = gsOf(ctx);
    // A copy, so that building on the current path afterwards does not alter the clip.
    PathObj* c = pathCopy(ctx, gs->clip, 1);
    if (!c) return E_VMerror;
    PathObj* old = gs->path;
    gs->path = c;
    pathRelease(ctx, old);
    int last = -1;
    // Finds the last segment of a kind up to SEG_CURVE; its end becomes both the current point and
    // the subpath start. Without one, the current point is cleared.
    for (int i = 0; i < c->count; ++i)
        if (c->kinds[i] <= SEG_CURVE) last = i;
    if (last >= 0) {
        gs->cp[0] = gs->start[0] = c->slots[last].p[2];
        gs->cp[1] = gs->start[1] = c->slots[last].p[3];
        gs->stateFlags |= SF_CURPOINT;
    } else {
        gs->stateFlags &= ~SF_CURPOINT;
    }
    return 0;
}

int gsInitClip(VmContext* ctx) {
    GsState* gs = gsOf(ctx);
    PathObj* got = nullptr;
    // The device is asked first. If it supplies no path, the default clip is used, and failing
    // that a rectangle of zero size.
    const int r = devControl(ctx, 13, &got, sizeof got);
    if (r && r != VM_NOTHANDLED) {
        pathRelease(ctx, got);
        return r;
    }
    PathObj* n = got;
    if (!n && gs->pd && gs->pd->defaultClip) {
        n = gs->pd->defaultClip;
        // The default clip stays with its holder, so the state needs its own reference. A path
        // from the device or a new rectangle is taken over without one.
        pathRetain(n);
    }
    if (!n) {
        const VmValue v = pathNewRect(ctx, 0, 0, 0, 0);
        if (vmIsCode(v)) return int(v);
        n = pathOf(v);
    }
    PathObj* old = gs->clip;
    gs->clip = n;
    pathRelease(ctx, old);
    const int a = devApplyClip(ctx, 4);
    return a == VM_NOTHANDLED ? 0 : a;
}

int opInitclip(VmContext* ctx, VmOperator*) { return gsInitClip(ctx); }
