// Reading paths back out (pathforall, upath), their bounds, rectangles as
// closed quadrilaterals, and the reversal of a path in place.
#include <cstring>

#include "devbits.h"
#include "gfxprivate.h"

// Uses the segments if there are some, then the shape, then the current point, and otherwise
// zeros. PB_VALID is set only in the first two cases: a box taken from the current point would be
// out of date after the next moveto. ctx may be null, in which case the current point is not
// considered.
void pathComputeBBox(VmContext* ctx, PathObj* p) {
    if (p->count > 0) {
        int first = 0;
        while (first < p->count && (p->kinds[first] == SEG_END)) ++first;
        const float* s0 = p->slots[first < p->count ? first : 0].p;
        float b[4];
        // A path that opens with a glyph takes the first point of the following slot as its
        // starting box.
        if (first < p->count && p->kinds[first] == SEG_GLYPH) {
            const int second = first + 1 < p->count ? first + 1 : first;
            s0 = p->slots[second].p;
            b[0] = b[1] = s0[0];
            b[2] = b[3] = s0[1];
        } else {
            b[0] = std::min(s0[0], s0[2]);
            b[1] = std::max(s0[0], s0[2]);
            b[2] = std::min(s0[1], s0[3]);
            b[3] = std::max(s0[1], s0[3]);
        }
        for (int i = first + 1; i < p->count; ++i) {
            const uint8_t k = p->kinds[i];
            // Kinds numbered above SEG_CURVE add nothing. Both slots of a curve are read as two
            // points each, so its control points are included.
            if (k > SEG_CURVE) continue;
            const float* s = p->slots[i].p;
            for (int j = 0; j < 4; j += 2) {
                b[0] = std::min(b[0], s[j]);
                b[1] = std::max(b[1], s[j]);
                b[2] = std::min(b[2], s[j + 1]);
                b[3] = std::max(b[3], s[j + 1]);
            }
        }
        std::memcpy(p->bounds, b, sizeof b);
        p->boundsState |= PB_VALID;
        return;
    }
    if (p->shape && p->shape->bandCount > 0) {
        p->bounds[0] = float(p->shape->xmin);
        p->bounds[1] = float(p->shape->xmax);
        p->bounds[2] = float(p->shape->ymin);
        p->bounds[3] = float(p->shape->ymax);
        p->boundsState |= PB_VALID;
        return;
    }
    GsState* gs = ctx ? gsCurrent(ctx) : nullptr;
    if (gs && (gs->stateFlags & SF_CURPOINT)) {
        p->bounds[0] = p->bounds[1] = gs->cp[0];
        p->bounds[2] = p->bounds[3] = gs->cp[1];
    } else {
        p->bounds[0] = p->bounds[1] = p->bounds[2] = p->bounds[3] = 0;
    }
}

// Appends three lines and a close through the four device points in q. p need not be the current
// path; the subpath start and the current point are changed only if it is.
int pathAppendQuad(VmContext* ctx, PathObj* p, const float* q) {
    GsState* gs = gsCurrent(ctx);
    const bool current = gs && gs->path == p;
    // The shape would no longer match once segments are added.
    pathDropShape(ctx, p);
    if (p->count > 0 && p->kinds[p->count - 1] != SEG_END && !pathAppendSegment(ctx, p, SEG_END)) return E_VMerror;
    if (current) {
        gs->start[0] = q[0];
        gs->start[1] = q[1];
    }
    // Counted after the end marker, so falling back to it removes the four slots of the
    // quadrilateral but keeps the marker.
    const int before = p->count;
    for (int i = 0; i < 4; ++i) {
        PathSlot* s = pathAppendSegment(ctx, p, i == 3 ? SEG_CLOSE : SEG_LINE);
        if (!s) return E_VMerror;
        s->p[0] = q[2 * i];
        s->p[1] = q[2 * i + 1];
        // The mask wraps the index: for the last side, 8 and 9 become 0 and 1, which leads back to
        // the first corner.
        s->p[2] = q[(2 * i + 2) & 7];
        s->p[3] = q[(2 * i + 3) & 7];
    }
    float b[4] = {q[0], q[0], q[1], q[1]};
    for (int i = 1; i < 4; ++i) {
        b[0] = std::min(b[0], q[2 * i]);
        b[1] = std::max(b[1], q[2 * i]);
        b[2] = std::min(b[2], q[2 * i + 1]);
        b[3] = std::max(b[3], q[2 * i + 1]);
    }
    if (p->boundsState & PB_FIXED) {
        // A box fixed by setbbox is a limit. One corner outside refuses the whole quadrilateral,
        // and resetting count takes its slots back.
        if (b[0] < p->bounds[0] || b[1] > p->bounds[1] || b[2] < p->bounds[2] || b[3] > p->bounds[3]) {
            p->count = before;
            return E_rangecheck;
        }
    } else if (p->boundsState & PB_VALID) {
        p->bounds[0] = std::min(p->bounds[0], b[0]);
        p->bounds[1] = std::max(p->bounds[1], b[1]);
        p->bounds[2] = std::min(p->bounds[2], b[2]);
        p->bounds[3] = std::max(p->bounds[3], b[3]);
    } else {
        std::memcpy(p->bounds, b, sizeof b);
        p->boundsState |= PB_VALID;
    }
    // The quadrilateral brings its own start point, so a moveto still waiting has no more effect
    // on the bounds.
    p->boundsState &= ~PB_PENDING;
    if (current) pathSetCurrentPoint(gs, q);
    return 0;
}

int pathAppendUserRect(VmContext* ctx, PathObj* p, float x, float y, float w, float h) {
    const float* m = gsCurrent(ctx)->sp.dm;
    float q[8];
    // Corners are transformed one by one, so rotation and skew are kept. A negative width or
    // height is accepted and reverses the direction in which the rectangle runs.
    const float in[8] = {x, y, x + w, y, x + w, y + h, x, y + h};
    for (int i = 0; i < 4; ++i)
        if (!gsMatrixTransform(m, in[2 * i], in[2 * i + 1], &q[2 * i], &q[2 * i + 1])) return E_rangecheck;
    return pathAppendQuad(ctx, p, q);
}

// Accepts an array of numbers or an encoded number string, four numbers to a rectangle. The
// numbers are all decoded before the first rectangle is appended, so a wrong type adds nothing. A
// range error part of the way through leaves the earlier rectangles in the path.
int pathAppendRectList(VmContext* ctx, PathObj* p, VmValue v) {
    int n = 0;
    const bool isString = vmIsType(v, VT_STRING);
    if (vmIsType(v, VT_ARRAY)) {
        n = vmObj(v)->length;
        if (n % 4) return E_typecheck;
    } else if (isString) {
        // The string must have its four leading bytes before a count is taken from it.
        if (vmObj(v)->length < 4) return E_typecheck;
        n = numStringCount(v);
        if (n <= 0 || n % 4) return E_typecheck;
        // Each number takes at least two bytes after the first four, so a count of 8 needs 20
        // bytes. The sum is done in 64 bits so that a large count cannot overflow it.
        if (int64_t(vmObj(v)->length) < 4 + int64_t(n) * 2) return E_typecheck;
    } else {
        return E_typecheck;
    }
    if (n == 0) return 0;
    auto* vals = static_cast<float*>(memAlloc(ctx, size_t(n) * sizeof(float)));
    if (!vals) return E_VMerror;
    int e = 0;
    if (isString) {
        if (!numStringDecode(v, vals, n)) e = E_typecheck;
    } else {
        for (int i = 0; i < n && !e; ++i)
            if (!objGetFloat(objArrayGet(vmArr(v), i), &vals[i])) e = E_typecheck;
    }
    for (int i = 0; i < n && !e; i += 4) e = pathAppendUserRect(ctx, p, vals[i], vals[i + 1], vals[i + 2], vals[i + 3]);
    // Reached after success and after errors alike, so the buffer is released in both cases.
    memFree(ctx, vals);
    return e;
}

// Walks the slots from last to first and writes the turned segments to temporary arrays. The lines
// A to B and B to C with a close come out as C to B, B to A and a close from A to C. The path
// itself is changed only after everything has been built.
int pathReverse(VmContext* ctx, PathObj* p) {
    if (p->count == 0) return 0;
    int n = p->count;
    // A marker at the very end would otherwise open the reversed path.
    if (p->kinds[n - 1] == SEG_END) --n;
    // Room for a subpath end before each closed subpath.
    auto* outSlots = static_cast<PathSlot*>(memAlloc(ctx, size_t(2 * n + 1) * sizeof(PathSlot)));
    auto* outKinds = static_cast<uint8_t*>(memAlloc(ctx, size_t(2 * n + 1)));
    if (!outSlots || !outKinds) {
        memFree(ctx, outSlots);
        memFree(ctx, outKinds);
        return E_VMerror;
    }
    int w = 0;
    auto put = [&](uint8_t k, const PathSlot& s) {
        outKinds[w] = k;
        outSlots[w++] = s;
    };
    // A slot starts a subpath when it is the first, follows a subpath end or a
    // closing line, or starts where the previous segment did not end.
    auto startsSubpath = [&](int i) {
        if (i == 0) return true;
        const int prev = i - 1;  // a line, or the second slot of a curve
        const uint8_t pk = p->kinds[prev];
        if (pk == SEG_END || pk == SEG_CLOSE || pk == SEG_GLYPH) return true;
        // Exact comparison: a gap of any size between two neighbouring segments counts as a new
        // subpath.
        const float* e = &p->slots[prev].p[2];
        const float* s = &p->slots[i].p[0];
        return e[0] != s[0] || e[1] != s[1];
    };
    bool pendingClose = false;
    PathSlot closeSlot{};
    int i = n - 1;
    while (i >= 0) {
        const uint8_t k = p->kinds[i];
        if (k == SEG_CLOSE) {
            // The subpath written before this one must be separated from it, unless a marker
            // already stands there.
            if (w > 0 && outKinds[w - 1] != SEG_END) {
                PathSlot e{};
                put(SEG_END, e);
            }
            // Read backwards, the close comes first, but it must be written last. It waits in
            // closeSlot until the first segment of its subpath has been turned.
            pendingClose = true;
            // From the old start point to the old last point.
            closeSlot = PathSlot{};
            closeSlot.p[2] = p->slots[i].p[0];
            closeSlot.p[3] = p->slots[i].p[1];
            closeSlot.p[0] = p->slots[i].p[2];
            closeSlot.p[1] = p->slots[i].p[3];
            if (i == 0 || startsSubpath(i)) {
                // A closing line alone: it stays a zero-length close at its point.
                put(SEG_CLOSE, closeSlot);
                pendingClose = false;
            }
            --i;
            continue;
        }
        if (k == SEG_END) {
            PathSlot e = p->slots[i];
            put(SEG_END, e);
            --i;
            continue;
        }
        if (k == SEG_GLYPH) {
            int first = i;
            if (i > 0 && p->kinds[i - 1] == SEG_GLYPH && (i - 1 == 0 || p->kinds[i - 2] != SEG_GLYPH || ((i - 1) & 1) == 0))
                first = i - 1;
            // Glyph slots are copied and not turned, and the two slots of a pair keep their order.
            for (int g = first; g <= i; ++g) put(SEG_GLYPH, p->slots[g]);
            i = first - 1;
            continue;
        }
        int first = i;
        PathSlot s{};
        if (k == SEG_CURVE) {
            // i is the second slot of the curve. The slots (start, c1) (c2, end) become (end, c2)
            // (c1, start), and the walk continues before the first one.
            first = i - 1;
            const PathSlot& a = p->slots[i - 1];
            const PathSlot& b = p->slots[i];
            PathSlot s1{}, s2{};
            s1.p[0] = b.p[2];
            s1.p[1] = b.p[3];
            s1.p[2] = b.p[0];
            s1.p[3] = b.p[1];
            s2.p[0] = a.p[2];
            s2.p[1] = a.p[3];
            s2.p[2] = a.p[0];
            s2.p[3] = a.p[1];
            put(SEG_CURVE, s1);
            put(SEG_CURVE, s2);
        } else {
            const PathSlot& a = p->slots[i];
            s.p[0] = a.p[2];
            s.p[1] = a.p[3];
            s.p[2] = a.p[0];
            s.p[3] = a.p[1];
            put(SEG_LINE, s);
        }
        // The first segment of the old subpath is now the last of the new one, so the waiting
        // close can follow it.
        if (pendingClose && startsSubpath(first)) {
            put(SEG_CLOSE, closeSlot);
            pendingClose = false;
        }
        i = first - 1;
    }
    if (pendingClose) put(SEG_CLOSE, closeSlot);
    int e = 0;
    // The result can have more slots than the path had, because of added markers. If it cannot
    // grow, the path keeps its old contents.
    if (!pathGrow(ctx, p, w, 2)) {
        e = E_VMerror;
    } else {
        std::memcpy(p->slots, outSlots, size_t(w) * sizeof(PathSlot));
        std::memcpy(p->kinds, outKinds, size_t(w));
        p->count = w;
        p->boundsState &= ~PB_PENDING;
        pathDropShape(ctx, p);
        // Glyph annotations follow the glyph references.
        if (p->annotations && p->annCount > 1) {
            // Annotations are pairs of words, so the order of the pairs is reversed while the two
            // words of each stay in place.
            for (uint32_t a = 0, b = p->annCount - 1; a < b; ++a, --b)
                for (int word = 0; word < 2; ++word) std::swap(p->annotations[2 * a + word], p->annotations[2 * b + word]);
        }
    }
    memFree(ctx, outSlots);
    memFree(ctx, outKinds);
    return e;
}

// --- pathforall -------------------------------------------------------------------------------

namespace {

// Progress of one pathforall between steps. Each step hands back at most one procedure, so
// everything needed to continue has to be kept here.
struct ForallData {
    PathObj* path;
    // Next slot to report, or -1 once the slots are used up.
    int32_t slot;
    // Index of the left x of the current span; it advances by 2.
    int32_t span;
    uint8_t inSubpath;
    // While walking slots, 1 means that the start of the current slot has been reported. While
    // walking a shape it counts the corners, 0 to 5.
    uint8_t sub;
    uint8_t hadPoint;
    uint8_t done;
    // The current point when pathforall was called, since the procedures may move it.
    float cp[2];
    // End of the last reported segment, used to notice a start that differs from it.
    float last[2];
    int32_t band;
    // In the order moveto, lineto, curveto, closepath.
    VmValue procs[4];
};

// Pushes n device points in user space and returns the procedure that is to consume them. On an
// error the complete points pushed before it are popped again.
VmValue forallReport(VmContext* ctx, ForallData* d, int proc, const float* pts, int n) {
    for (int i = 0; i < n; ++i) {
        const int e = gsPushUserPoint(ctx, pts[2 * i], pts[2 * i + 1]);
        if (e) {
            vmPop(ctx, 2 * i);
            return VmValue(e);
        }
    }
    return d->procs[proc];
}

VmValue forallStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<ForallData>(f);
    if (d->done) return 0;
    // Six is the largest need: the three points of a curveto.
    if (ctx->top + 6 > ctx->limit && !vmGrowOperandStack(ctx, 6)) return VmValue(E_stackoverflow);
    PathObj* p = d->path;
    if (p->count == 0 && p->shape) {
        // Every span of every band as a closed rectangle of whole pixels.
        ShapeObj* s = p->shape;
        // The last band gives only the lower edge of the one above it.
        while (d->band < s->bandCount - 1) {
            const ShapeBand& b = s->bands[d->band];
            if (d->span >= b.count) {
                d->band++;
                d->span = 0;
                d->sub = 0;
                continue;
            }
            const float x0 = float(b.x[d->span]), x1 = float(b.x[d->span + 1]);
            const float y0 = float(b.y), y1 = float(s->bands[d->band + 1].y);
            const float corners[5][2] = {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}};
            // One span takes six steps: a moveto, four linetos of which the last returns to the
            // first corner, then the closepath.
            const int step = d->sub++;
            if (step == 5) {
                d->sub = 0;
                d->span += 2;
                return d->procs[3];
            }
            return forallReport(ctx, d, step == 0 ? 0 : 1, corners[step], 1);
        }
        d->done = 1;
        return 0;
    }
    while (d->slot >= 0 && d->slot < p->count) {
        const int i = d->slot;
        const uint8_t k = p->kinds[i];
        const float* s = p->slots[i].p;
        if (k == SEG_END || k == SEG_GLYPH) {
            d->inSubpath = 0;
            d->slot++;
            continue;
        }
        if (k > SEG_GLYPH) {
            d->slot++;
            continue;
        }
        // Start handling: a moveto first outside a subpath, a lineto to a start that moved.
        if (d->sub == 0) {
            if (!d->inSubpath) {
                // The slot is not advanced, so the next step comes back to it with sub at 1 and
                // reports the segment itself.
                d->sub = 1;
                d->inSubpath = 1;
                return forallReport(ctx, d, 0, s, 1);
            }
            // A segment may start somewhere other than where the last one ended without a break
            // between them. The lineto fills the gap; a close needs none.
            if (k != SEG_CLOSE && (s[0] != d->last[0] || s[1] != d->last[1])) {
                d->sub = 1;
                return forallReport(ctx, d, 1, s, 1);
            }
        }
        d->sub = 0;
        if (k == SEG_CLOSE) {
            d->inSubpath = 0;
            d->slot++;
            d->last[0] = s[2];
            d->last[1] = s[3];
            return d->procs[3];
        }
        if (k == SEG_LINE) {
            d->slot++;
            d->last[0] = s[2];
            d->last[1] = s[3];
            return forallReport(ctx, d, 1, s + 2, 1);
        }
        // A curve: its two slots.
        const float pts[6] = {s[2], s[3], p->slots[i + 1].p[0], p->slots[i + 1].p[1], p->slots[i + 1].p[2],
                              p->slots[i + 1].p[3]};
        // Both slots are passed at once, as the second one is no segment by itself.
        d->slot += 2;
        d->last[0] = pts[4];
        d->last[1] = pts[5];
        return forallReport(ctx, d, 2, pts, 3);
    }
    if (d->slot >= 0) {
        // Makes sure that the check for a final moveto happens once.
        d->slot = -1;
        bool report = false;
        if (d->hadPoint) {
            const int n = p->count;
            // A moveto with no segment after it is not found in the slots. It is reported from the
            // saved point when the bounds still wait for it, when there are no slots, or when the
            // path ends in a glyph.
            report = (p->boundsState & PB_PENDING) || n == 0 || p->kinds[n - 1] == SEG_GLYPH ||
                     (p->kinds[n - 1] == SEG_END && n > 1 && p->kinds[n - 2] == SEG_GLYPH);
        }
        if (report) {
            d->done = 1;
            return forallReport(ctx, d, 0, d->cp, 1);
        }
    }
    return 0;
}

int forallControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<ForallData>(f);
    VmContext* ctx = f->ctx;
    // Code 2 is a question that is answered with 1 only if all four procedures predate the save.
    // Other codes end the loop and give up the copy and the procedures; the fields are cleared so
    // that no reference is released twice.
    if (code == 2) {
        for (VmValue v : d->procs)
            if (!vmPredatesSave(ctx, v)) return 0;
        return 1;
    }
    pathRelease(ctx, d->path);
    d->path = nullptr;
    for (VmValue& v : d->procs) {
        objRelease(ctx, v);
        v = VM_NULL;
    }
    return 1;
}

}  // namespace

int opPathforall(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 4)) return E_stackunderflow;
    for (int i = 0; i < 4; ++i)
        if (!objIsProcedure(vmArg(ctx, i)) && !(vmIsHeap(vmArg(ctx, i)) && (vmObj(vmArg(ctx, i))->attrs & A_EXEC)))
            return E_typecheck;
    GsState* gs = gsCurrent(ctx);
    PathObj* cur = gs->path;
    if (cur->count == 0 && !(gs->stateFlags & SF_CURPOINT) && cur->shape && cur->shape->rule != 3) {
        vmPop(ctx, 4);
        return 0;
    }
    if (gs->sp.invDet == 0) return E_undefinedresult;
    if (!(cur->h.attrs & A_READ)) return E_invalidaccess;
    // The loop runs over a copy, so the procedures may change or replace the current path while it
    // is being read.
    PathObj* copy = pathCopy(ctx, cur, cur->shape && cur->shape->rule == 3);
    if (!copy) return E_VMerror;
    VmFrame* f = vmPushFrameNamed(ctx, forallStep, forallControl, 0, SN_at_pathforall, sizeof(ForallData));
    if (vmFrameFailed(f)) {
        pathRelease(ctx, copy);
        return vmFrameCode(f);
    }
    auto* d = vmFrameDataAs<ForallData>(f);
    d->path = copy;
    d->hadPoint = (gs->stateFlags & SF_CURPOINT) ? 1 : 0;
    d->cp[0] = gs->cp[0];
    d->cp[1] = gs->cp[1];
    for (int i = 0; i < 4; ++i) {
        // Argument 0 is the top of the stack, the closepath procedure, so counting from 3 down
        // puts the moveto procedure first. The references are taken before the operands are
        // popped.
        d->procs[i] = vmArg(ctx, 3 - i);
        objAddRef(d->procs[i]);
    }
    vmPop(ctx, 4);
    return VM_PUSHED;
}

// --- upath ------------------------------------------------------------------------------------

namespace {

// The executable bit makes the name run as an operator when the finished array is executed.
int pushName(VmContext* ctx, int sysName) { return vmPush(ctx, nameSystem(ctx, sysName) | VM_EXECBIT); }

}  // namespace

// Builds the user path on the operand stack: a mark, an optional ucache, the box with setbbox,
// then the segments with their operator names. opEndArray gathers everything above the mark into
// an array, which is finally made executable.
int opUpath(VmContext* ctx, VmOperator*) {
    GsState* gs = gsCurrent(ctx);
    PathObj* p = gs->path;
    if (!(p->h.attrs & A_READ)) return E_invalidaccess;
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue flag = vmArg(ctx, 0);
    if (!vmIsBool(flag)) return E_typecheck;
    if (!(gs->stateFlags & SF_CURPOINT)) return E_nocurrentpoint;
    if (gs->sp.invDet == 0) return E_undefinedresult;
    // The operand's slot takes the mark; it is kept by its place, since the
    // pushes below may move the whole stack.
    const ptrdiff_t markAt = ctx->top - ctx->base;
    const VmValue saved = *ctx->top;
    *ctx->top = VM_MARK;
    int e = 0;
    if (vmLiteral(saved) == VM_TRUE) e = pushName(ctx, SN_ucache);
    // True when the current point is not the end of a stored segment, so that it needs a moveto of
    // its own at the end.
    const bool pending = (p->boundsState & PB_PENDING) || p->count == 0;
    if (!e) {
        if (!(p->boundsState & PB_VALID)) pathComputeBBox(ctx, p);
        float b[4];
        std::memcpy(b, p->bounds, sizeof b);
        if (!(p->boundsState & PB_VALID) && p->count == 0) {
            b[0] = b[1] = gs->cp[0];
            b[2] = b[3] = gs->cp[1];
        }
        if (pending) {
            // The final moveto must lie within the box that setbbox declares, so the waiting point
            // is included.
            b[0] = std::min(b[0], gs->cp[0]);
            b[1] = std::max(b[1], gs->cp[0]);
            b[2] = std::min(b[2], gs->cp[1]);
            b[3] = std::max(b[3], gs->cp[1]);
        }
        float ux[4], uy[4];
        const float cx[4] = {b[0], b[0], b[1], b[1]}, cy[4] = {b[2], b[3], b[2], b[3]};
        for (int i = 0; i < 4 && !e; ++i)
            if (!gsMatrixITransform(gs->sp.dm, cx[i], cy[i], &ux[i], &uy[i])) e = E_rangecheck;
        if (!e) {
            float llx = ux[0], lly = uy[0], urx = ux[0], ury = uy[0];
            for (int i = 1; i < 4; ++i) {
                llx = std::min(llx, ux[i]);
                urx = std::max(urx, ux[i]);
                lly = std::min(lly, uy[i]);
                ury = std::max(ury, uy[i]);
            }
            e = gsPushNumber(ctx, llx);
            if (!e) e = gsPushNumber(ctx, lly);
            if (!e) e = gsPushNumber(ctx, urx);
            if (!e) e = gsPushNumber(ctx, ury);
            if (!e) e = pushName(ctx, SN_setbbox);
        }
    }
    // The slots as pathforall reports them.
    bool inSub = false;
    float last[2] = {0, 0};
    auto point = [&](const float* pt) -> int {
        // Room for three values covers the two coordinates and the name that may follow them.
        if (ctx->top + 3 > ctx->limit && !vmGrowOperandStack(ctx, 3)) return E_stackoverflow;
        return gsPushUserPoint(ctx, pt[0], pt[1]);
    };
    for (int i = 0; i < p->count && !e; ++i) {
        const uint8_t k = p->kinds[i];
        const float* s = p->slots[i].p;
        if (k == SEG_END || k == SEG_GLYPH) {
            inSub = false;
            continue;
        }
        if (k > SEG_GLYPH) continue;
        if (!inSub) {
            e = point(s);
            if (!e) e = pushName(ctx, SN_moveto);
            // Set right after the moveto, so that the following slots count as part of the same
            // subpath until a marker, a glyph or a close ends it.
            inSub = true;
        } else if (k != SEG_CLOSE && (s[0] != last[0] || s[1] != last[1])) {
            e = point(s);
            if (!e) e = pushName(ctx, SN_lineto);
        }
        if (e) break;
        if (k == SEG_CLOSE) {
            e = pushName(ctx, SN_closepath);
            inSub = false;
            last[0] = s[2];
            last[1] = s[3];
        } else if (k == SEG_LINE) {
            e = point(s + 2);
            if (!e) e = pushName(ctx, SN_lineto);
            last[0] = s[2];
            last[1] = s[3];
        } else {
            const float* t = p->slots[i + 1].p;
            e = point(s + 2);
            if (!e) e = point(t);
            if (!e) e = point(t + 2);
            if (!e) e = pushName(ctx, SN_curveto);
            last[0] = t[2];
            last[1] = t[3];
            // Steps over the second slot, which was reported together with the first.
            ++i;
        }
    }
    if (!e && pending) {
        e = point(gs->cp);
        if (!e) e = pushName(ctx, SN_moveto);
    }
    if (!e) e = opEndArray(ctx, nullptr);
    // Whatever was pushed is removed down to the operand's place, and the mark there is replaced
    // by the original boolean.
    if (e) {
        while (ctx->top > ctx->base + markAt) vmPop(ctx, 1);
        *ctx->top = saved;
        return e;
    }
    VmObject* a = vmObj(*ctx->top);
    a->attrs |= A_EXEC;
    return 0;
}

// Turns each run of samples in one mask row into a quadrilateral one unit high, using the given
// matrix m instead of the current one. In row 3 a run with start 5 and pos 9 has the corners
// (5,3), (9,3), (9,4) and (5,4).
int pathAppendMaskRow(VmContext* ctx, const ImageRowRecord* row, const float* m) {
    GsState* gs = gsCurrent(ctx);
    if (!row || !row->samples || row->width <= 0) return 0;
    const float v = float(row->row);
    int32_t start = 0, pos = 0;
    while (maskFindNextRun(row->samples, &start, &pos, 1, row->width)) {
        const float u[4] = {float(start), float(pos), float(pos), float(start)};
        const float w[4] = {v, v, v + 1, v + 1};
        float q[8];
        for (int i = 0; i < 4; ++i)
            if (!gsMatrixTransform(m, u[i], w[i], &q[2 * i], &q[2 * i + 1]) || !std::isfinite(q[2 * i + 1]))
                return E_rangecheck;
        // Requested only once a run has been found and transformed, so an empty row leaves the
        // path alone.
        PathObj* p = pathCurrentForWrite(ctx);
        if (!p) return E_VMerror;
        if (int e = pathAppendQuad(ctx, p, q)) return e;
        gs->cp[0] = q[0];
        gs->cp[1] = q[1];
        gs->stateFlags |= SF_CURPOINT;
    }
    return 0;
}
