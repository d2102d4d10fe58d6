// "@pattern": the filter device that stands in the chain while the colour is
// a pattern. It keeps the path or shape about to be painted and, when a fill,
// a stroke, glyph masks or image-mask rows arrive, paints the pattern clipped
// to the painted area ("@paintpattern") instead of a flat colour.
#include <cstring>

#include "glyphruns.h"
#include "patternpaint.h"

namespace {

// Reads back what devOpen stored in n->priv. The slots below test the result for null before they
// use it.
PatDevState* stateOf(DeviceNode* n) { return static_cast<PatDevState*>(n->priv); }

// Nulls both pointers after the release, so a second call or a later devClose finds nothing to
// release twice. The paint slots call it when their paint has its own references or has been given
// up.
void dropKept(VmContext* ctx, PatDevState* s) {
    if (s->path) pathRelease(ctx, s->path);
    if (s->shape) shapeReleaseRef(ctx, s->shape);
    s->path = nullptr;
    s->shape = nullptr;
}

// The colour in the graphics state holds a pattern to paint.
bool colourHasPattern(VmContext* ctx) {
    // The graphics state only decides whether a pattern is painted; which one it is comes from the
    // device's own state through paintOf. A Pattern colour whose value is not a heap object counts
    // as flat, and the slots then forward to the target.
    const ColourRecord& c = gsCurrent(ctx)->colour;
    return (c.family & FAM_PATTERN) && vmIsHeap(c.pattern);
}

// What a paint of the device's pattern needs (no reference taken).
PatPaint paintOf(const PatDevState* s) { return PatPaint{s->pattern, s->target, s->nested}; }
// Both values for "no pattern" end here. The fill, text and mask steps then finish normally
// without pushing a paint.
bool paintsSomething(const PatPaint& p) { return p.pattern != VM_NULL && p.pattern != 0; }
// A frame's copy of the device's paint: the pattern and the kept path (bounds) counted.
void holdPaint(const PatDevState* s, PatPaint* paint, PathObj** kept) {
    *paint = paintOf(s);
    // paintOf copies the bare value, and the device may be given another pattern or be closed
    // while the frame still waits, so the frame needs its own reference.
    if (vmIsHeap(paint->pattern)) objAddRef(paint->pattern);
    *kept = s->path;
    if (*kept) pathRetain(*kept);
}
// Undoes holdPaint. The pattern value is zeroed and the path pointer nulled, so a repeated call
// releases nothing more.
void dropPaint(VmContext* ctx, PatPaint* paint, PathObj** kept) {
    patReleasePattern(ctx, &paint->pattern);
    if (*kept) pathRelease(ctx, *kept);
    *kept = nullptr;
}

// --- The paint step ------------------------------------------------------------------------

struct PaintFrame {
    // 1 saves and clips, 5 paints, 6 returns to the save, 7 reports the result. Errors in clipping
    // or painting travel through 6, so the save is undone before they are reported. Any other
    // value ends in E_VMerror.
    int32_t stage;
    // The first error met, held back until stage 7.
    int32_t result;
    PatPaint paint;
    PathObj* path;    // counted, or none
    PathObj* bounds;  // counted, or none
    int32_t mode;     // 0 non-zero, 1 even-odd, 2 stroke
    ShapeObj* shape;  // counted, or none
    // Set when a painter frame was pushed. Such a painter unwinds to the save itself, and stage 6
    // must not do it a second time.
    int32_t pushed;
    void* saveEntry;  // the save of this paint, once made
};

// True while the save the frame made is still on the save chain with its kind.
bool saveStillThere(VmContext* ctx, void* entry) {
    if (!entry) return false;
    for (void* e = gsCurrent(ctx)->saved; e;) {
        // Clip entries lie on the same chain as saved states but are another type, so they are
        // stepped over before the cast to GsState.
        if (gsIsClipEntry(e)) {
            e = static_cast<GsClipEntry*>(e)->saved;
            continue;
        }
        auto* s = static_cast<GsState*>(e);
        // A pattern painted inside another pattern's cell marks its save with the same kind. The
        // address tells this frame's save from an outer one, and the kind shows that the mark is
        // still on it.
        if (e == entry) return s->saveKind == kPatternSaveKind;
        if (s->saveKind == GSK_BOTTOM) return false;
        e = s->saved;
    }
    return false;
}

// Gives back what pushPaint counted and, when the paint did not reach stage 7, the save as well. A
// call with code 2 leaves the frame as it is.
int paintCleanup(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<PaintFrame>(f);
    VmContext* ctx = f->ctx;
    // A paint abandoned after an error leaves no clip or colour of the pattern behind.
    if (d->stage != 7 && saveStillThere(ctx, d->saveEntry)) gsUnwindTo(ctx, d->paint.target, kPatternSaveKind);
    d->saveEntry = nullptr;
    d->stage = 7;
    if (d->path) pathRelease(ctx, d->path);
    if (d->bounds) pathRelease(ctx, d->bounds);
    if (d->shape) shapeReleaseRef(ctx, d->shape);
    d->path = d->bounds = nullptr;
    d->shape = nullptr;
    patReleasePattern(ctx, &d->paint.pattern);
    return 1;
}

// The area the pattern is clipped to (one reference), or null with *error.
PathObj* paintArea(VmContext* ctx, PaintFrame* d, int* error) {
    *error = E_VMerror;
    // Without a path the shape travels as the `shape` member of a path with no segments, so both
    // kinds of area can go through the same clip calls in stage 1.
    if (!d->path) {
        PathObj* carrier = pathNew(ctx, 0);
        if (!carrier) return nullptr;
        if (d->shape) {
            // The carrier needs a reference of its own: stage 1 releases the carrier, while the
            // frame's shape is released by paintCleanup.
            objAddRef(vmVal(d->shape));
            carrier->shape = d->shape;
        } else {
            // Neither path nor shape means an empty area. Clipping to the empty shape keeps the
            // pattern from covering the whole current clip.
            const VmValue empty = shapeEmpty(ctx);
            if (vmIsCode(empty)) {
                pathRelease(ctx, carrier);
                *error = int(empty);
                return nullptr;
            }
            carrier->shape = shapeOf(empty);
        }
        return carrier;
    }
    if (d->mode == 2) {
        PathObj* outline = strokePathOutline(ctx, d->path, error);
        // What comes back is an area to fill, so the frame's mode turns from stroke to non-zero
        // before stage 1 chooses the clip rule.
        d->mode = 0;
        return outline;
    }
    // Counted again so that stage 1 can release the result the same way, whether it is a new path
    // or the frame's own.
    pathRetain(d->path);
    return d->path;
}

bool isMeshWithoutData(const ShadingRecord* s) {
    // Shading types 4 and up take their mesh from a data stream. With neither bytes nor a file to
    // read from, stage 5 paints nothing and reports no error.
    return s->type >= 4 && s->dataLength <= 0 && !vmIsHeap(s->fileSource);
}

// 16 when a device of the chain takes 16-bit samples, else 8.
int sampleDepth(VmContext* ctx) {
    // One matching device anywhere in the chain is enough. The answer goes through patShadingPush
    // to the shading procedure as its depth.
    for (DeviceNode* n = gsCurrent(ctx)->chain; n; n = n->next)
        if ((n->flags & DEV_DEPTH_AWARE) && n->desc && (n->desc->state & 0x1)) return 16;
    return 8;
}

// A call that answers VM_PUSHED has put another frame on top, so the step returns and is entered
// again at d->stage when that frame is done. The successor stage must therefore be stored before
// such a return. The save comes before the clip, because stage 6 removes the clip by going back to
// the save.
VmValue paintStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<PaintFrame>(f);
    for (;;) {
        switch (d->stage) {
        case 1: {
            d->result = 0;
            // VM_NOTHANDLED counts as success. A real error can leave at once, since there is no
            // save to undo yet.
            if (int e = gsSave(ctx); e && e != VM_NOTHANDLED) return VmValue(e);
            GsState* gs = gsCurrent(ctx);
            // After gsSave the saved copy is the head of the chain. Its kind is what the painters
            // hand to gsUnwindTo, and its address is what saveStillThere looks for.
            if (gs->saved && !gsIsClipEntry(gs->saved)) {
                static_cast<GsState*>(gs->saved)->saveKind = kPatternSaveKind;
                d->saveEntry = gs->saved;
            }
            int e = 0;
            PathObj* area = paintArea(ctx, d, &e);
            if (!area) {
                // From here on a failure goes to stage 6 instead of straight out, because the save
                // has been made.
                d->result = e ? e : E_VMerror;
                d->stage = 6;
                continue;
            }
            int r = clipIntersectPath(ctx, area, d->mode == 1 ? 1 : 0);
            // The devices from the target on hear of the clip only when the state's own clip was
            // narrowed without error.
            if (r == 0) r = devForwardClipPath(ctx, area, d->mode == 1 ? 1 : 0, d->paint.target);
            // Released before r is examined, so the pushed, failed and finished cases all leave
            // the reference balanced.
            pathRelease(ctx, area);
            if (r == VM_PUSHED) {
                d->stage = 5;
                return VmValue(VM_PUSHED);
            }
            r = patOk(r);
            if (r) {
                d->result = r;
                d->stage = 6;
                continue;
            }
            d->stage = 5;
            continue;
        }
        case 5: {
            // Set before the painter is called: a pushed painter, an error and a pattern with
            // nothing to paint all lead to the same clean-up.
            d->stage = 6;
            PatternRecord* p = patternOf(d->paint.pattern);
            if (!p) {
                d->result = E_VMerror;
                continue;
            }
            // Pattern type 1 is a tiling pattern, painted by replaying its cell. The other types
            // are painted through their shading record.
            if (p->head.patternType == 1) {
                const int r = patTilingBegin(ctx, &d->paint);
                if (r == VM_PUSHED) {
                    d->pushed = 1;
                    return VmValue(VM_PUSHED);
                }
                d->result = patOk(r);
                continue;
            }
            if (!p->shading || isMeshWithoutData(p->shading)) continue;
            // The bounds only determine the box to be shaded. What shows is limited by the clip
            // made in stage 1.
            const int r = patShadingPush(ctx, &d->paint, d->bounds, sampleDepth(ctx));
            if (r == VM_PUSHED) {
                d->pushed = 1;
                return VmValue(VM_PUSHED);
            }
            d->result = patOk(r);
            continue;
        }
        case 6: {
            d->stage = 7;
            // Pushed painters return to the save themselves.
            if (d->pushed && !saveStillThere(ctx, d->saveEntry)) {
                d->saveEntry = nullptr;
                continue;
            }
            // Cleared before the unwinding, so paintCleanup will not try it again if it fails.
            void* entry = d->saveEntry;
            d->saveEntry = nullptr;
            if (saveStillThere(ctx, entry)) {
                const int r = patOk(gsUnwindTo(ctx, d->paint.target, kPatternSaveKind));
                // An error of the paint itself takes precedence over one met while unwinding.
                if (r && r != VM_PUSHED && !d->result) d->result = r;
            }
            continue;
        }
        case 7: return VmValue(patOk(d->result));
        default: return VmValue(E_VMerror);
        }
    }
}

// Pushes "@paintpattern" for an area (path, else shape); each object gets one reference.
int pushPaint(VmContext* ctx, const PatPaint& paint, PathObj* path, PathObj* bounds, int mode, ShapeObj* shape) {
    // Nothing is painted yet when this returns: paintStep runs later. The caller keeps its own
    // references and may drop them straight away, as fillStep and textStep do. The step relies on
    // result, pushed and saveEntry, which are not set here, starting at zero.
    VmFrame* f = vmPushFrameNamed(ctx, paintStep, paintCleanup, 0, SN_at_paintpattern, sizeof(PaintFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<PaintFrame>(f);
    d->stage = 1;
    d->paint = paint;
    if (vmIsHeap(d->paint.pattern)) objAddRef(d->paint.pattern);
    if (path) pathRetain(path);
    if (bounds) pathRetain(bounds);
    if (shape) objAddRef(vmVal(shape));
    d->path = path;
    d->bounds = bounds;
    d->mode = mode;
    d->shape = shape;
    return VM_PUSHED;
}

// --- Slots ---------------------------------------------------------------------------------

int devOpen(VmContext* ctx, DeviceNode* n) {
    // The zeroed state means no pattern, nothing kept and no image being passed through.
    auto* s = static_cast<PatDevState*>(memAllocZero(ctx, sizeof(PatDevState)));
    if (!s) return E_VMerror;
    // Paints go to the device after this one, or to devHead when the node is the last.
    // PAT_SET_TARGET can change this later.
    s->target = n->next ? n->next : devHead(ctx);
    n->priv = s;
    return 0;
}

int devClose(VmContext* ctx, DeviceNode* n) {
    PatDevState* s = stateOf(n);
    if (!s) return 0;
    patReleasePattern(ctx, &s->pattern);
    dropKept(ctx, s);
    return 0;
}

// Nothing is painted here. The path is shared, not copied, and waits with its rule for the fill,
// stroke or clip that follows.
int devSetPathSlot(VmContext* ctx, PathObj* p, int rule, DeviceNode* n) {
    PatDevState* s = stateOf(n);
    if (!s) return 0;
    if (s->path) pathRelease(ctx, s->path);
    s->path = p;
    if (p) pathRetain(p);
    s->rule = rule;
    return 0;
}

int devSetShapeSlot(VmContext* ctx, ShapeObj* shape, DeviceNode* n) {
    PatDevState* s = stateOf(n);
    if (!s) return 0;
    if (s->shape) shapeReleaseRef(ctx, s->shape);
    // Nulled at once, because shapeRetain below can fail and the state must not go on pointing to
    // a released shape.
    s->shape = nullptr;
    if (!shape) return 0;
    const VmValue held = shapeRetain(ctx, shape);  // a temporary shape is copied
    if (vmIsCode(held)) return int(held);
    // The returned object is kept, not the argument: for a temporary shape they are two different
    // objects.
    s->shape = shapeOf(held);
    return 0;
}

// A clip paints nothing, so the kept path, or the shape when there is no path, is handed on to the
// next device, followed by the clip call itself. The kept object is dropped only when the next
// device has accepted it; after an error it stays.
int devClipSlot(VmContext* ctx, int kind, DeviceNode* n) {
    PatDevState* s = stateOf(n);
    if (s && s->path) {
        const int r = patOk(devForwardSetPath(ctx, s->path, s->rule, n->next));
        if (r) return r;
        pathRelease(ctx, s->path);
        s->path = nullptr;
    } else if (s && s->shape) {
        const int r = patOk(devForwardSetShape(ctx, s->shape, n->next));
        if (r) return r;
        shapeReleaseRef(ctx, s->shape);
        s->shape = nullptr;
    }
    return devForwardClip(ctx, kind, n->next);
}

// A fill in a flat colour through the target (the kept shape, else the kept path).
int plainFill(VmContext* ctx, PatDevState* s) {
    // An answer other than 0, VM_PUSHED or VM_NOTHANDLED ends the fill here: the kept objects are
    // dropped, nothing is sent and the result is 0.
    const int c = devForwardControl(ctx, PAT_FILL_NOTICE, nullptr, 0, s->target);
    if (c && c != VM_PUSHED && c != VM_NOTHANDLED) {
        dropKept(ctx, s);
        return 0;
    }
    int r = 0;
    if (s->shape)
        r = devForwardFillShape(ctx, s->shape, s->target);
    else if (s->path)
        r = devFillPath(ctx, s->path, s->rule, s->target);
    dropKept(ctx, s);
    // A frame pushed by the notice must be reported even when the fill itself finished at once, so
    // that the caller lets it run.
    if (c == VM_PUSHED || r == VM_PUSHED) return VM_PUSHED;
    return patOk(r);
}

struct FillFrame {
    // 0 until the paint has been pushed, then 1, when only spillPermitted is left to set back.
    int32_t stage;
    PatPaint paint;  // pattern counted
    PathObj* bounds; // unused by fills
    PathObj* path;  // counted
    int32_t rule;
    ShapeObj* shape;  // counted
};

int fillCleanup(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<FillFrame>(f);
    VmContext* ctx = f->ctx;
    // Set here as well as at the end of fillStep, so a fill abandoned by an error does not leave
    // the flag at 0.
    if (FormsGlobals* g = formsGlobals(ctx)) g->spillPermitted = 1;
    if (d->path) pathRelease(ctx, d->path);
    if (d->shape) shapeReleaseRef(ctx, d->shape);
    d->path = nullptr;
    d->shape = nullptr;
    dropPaint(ctx, &d->paint, &d->bounds);
    return 1;
}

// The first entry pushes the paint and gives up the frame's path and shape. The second comes when
// the paint has ended and sets spillPermitted back. With nothing to paint, one entry does it all.
VmValue fillStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<FillFrame>(f);
    if (d->stage == 0) {
        d->stage = 1;
        if (paintsSomething(d->paint)) {
            // The path serves as both area and bounds, so a shading is worked out for the path's
            // own box. With a shape alone the bounds are null and the box of the clip is used.
            const int r = pushPaint(ctx, d->paint, d->path, d->path, d->rule, d->shape);
            if (d->path) pathRelease(ctx, d->path);
            if (d->shape) shapeReleaseRef(ctx, d->shape);
            d->path = nullptr;
            d->shape = nullptr;
            return VmValue(r);
        }
    }
    if (FormsGlobals* g = formsGlobals(ctx)) g->spillPermitted = 1;
    return 0;
}

int devFillSlot(VmContext* ctx, DeviceNode* n) {
    PatDevState* s = stateOf(n);
    if (!s) return 0;
    if (!colourHasPattern(ctx)) return plainFill(ctx, s);
    VmFrame* f = vmPushFrameNamed(ctx, fillStep, fillCleanup, 0, SN_at_image, sizeof(FillFrame));
    if (vmFrameFailed(f)) {
        // The kept objects were meant for this one fill and go even when it cannot start.
        dropKept(ctx, s);
        return vmFrameCode(f);
    }
    auto* d = vmFrameDataAs<FillFrame>(f);
    d->paint = paintOf(s);
    if (vmIsHeap(d->paint.pattern)) objAddRef(d->paint.pattern);
    // The frame takes the kept objects over.
    d->path = s->path;
    d->rule = s->rule;
    d->shape = s->shape;
    // Ownership moves without counting. If these pointers stayed, dropKept would release the
    // references that fillCleanup releases too.
    s->path = nullptr;
    s->shape = nullptr;
    // Stays 0 while the fill frame is alive; fillStep or fillCleanup sets it back to 1.
    if (FormsGlobals* g = formsGlobals(ctx)) g->spillPermitted = 0;
    // The fill frame is already on the stack, so a frame pushed by the notice lies above it and
    // runs before the pattern is painted.
    const int c = devForwardControl(ctx, PAT_FILL_NOTICE, nullptr, 0, s->target);
    if (c && c != VM_PUSHED && c != VM_NOTHANDLED) return c;
    return VM_PUSHED;
}

int devStrokeSlot(VmContext* ctx, DeviceNode* n) {
    PatDevState* s = stateOf(n);
    if (!s) return 0;
    if (!colourHasPattern(ctx)) {
        // A stroke in a flat colour (a replayed pattern cell) goes on as it came.
        int r = 0;
        if (s->path) r = devForwardStrokePath(ctx, s->path, s->target);
        dropKept(ctx, s);
        return patOk(r);
    }
    const int c = devForwardControl(ctx, PAT_STROKE_NOTICE, nullptr, 0, s->target);
    if (c == VM_PUSHED) return VM_PUSHED;
    if (c && c != VM_NOTHANDLED) {
        dropKept(ctx, s);
        return c;
    }
    int r = 0;
    if (s->pattern != VM_NULL && s->pattern != 0 && (s->path || s->shape))
        r = pushPaint(ctx, paintOf(s), s->path, nullptr, 2, s->path ? nullptr : s->shape);
    // pushPaint has counted what it needs, so the kept objects can go now, and also when the push
    // failed or there was nothing to paint.
    dropKept(ctx, s);
    return r;
}

// --- Glyph masks ----------------------------------------------------------------------------

struct TextFrame {
    // Advanced before a glyph's paint is pushed, so the next entry goes on with the following
    // glyph.
    int32_t next;
    int32_t count;
    GlyphPlacement* glyphs;  // owned copy
    ShapeObj* bounds;        // counted, or none
    PatPaint paint;          // pattern counted
    PathObj* kept;           // the device's kept path (counted), the paints' bounds
};

int textCleanup(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<TextFrame>(f);
    VmContext* ctx = f->ctx;
    memFree(ctx, d->glyphs);
    d->glyphs = nullptr;
    if (d->bounds) shapeReleaseRef(ctx, d->bounds);
    d->bounds = nullptr;
    dropPaint(ctx, &d->paint, &d->kept);
    return 1;
}

// Every glyph that shows gets a paint of its own. The step returns after pushing it and comes back
// for the next one, so the paints run in list order.
VmValue textStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<TextFrame>(f);
    while (d->next < d->count) {
        const GlyphPlacement& g = d->glyphs[d->next++];
        if (!g.glyph || g.glyph->height == 0) continue;
        // The shape's origin is the placement less the bitmap height: y 700 with 12 rows gives
        // 688.
        const VmValue shape = glyphBitmapToShape(ctx, g.glyph, g.x, g.y - int32_t(g.glyph->height));
        if (vmIsCode(shape)) return shape;
        bool skip = shapeIsEmpty(shapeOf(shape)) || !paintsSomething(d->paint);
        // The intersection only tests whether the glyph touches the bounds. The paint is given the
        // whole glyph shape, not the cut one.
        if (!skip && d->bounds) {
            const VmValue both = shapeIntersect(ctx, shapeOf(shape), d->bounds, 1);
            if (vmIsCode(both)) {
                shapeReleaseRef(ctx, shapeOf(shape));
                return both;
            }
            skip = shapeIsEmpty(shapeOf(both));
        }
        int r = 0;
        if (!skip) r = pushPaint(ctx, d->paint, nullptr, d->kept, 0, shapeOf(shape));
        // The paint frame has its own reference by now, and a skipped glyph needs none, so this
        // applies to both.
        shapeReleaseRef(ctx, shapeOf(shape));
        if (r) return VmValue(r);
    }
    return 0;
}

int devGlyphMasksSlot(VmContext* ctx, const void* list, int count, DeviceNode* n) {
    PatDevState* s = stateOf(n);
    if (!s || !list || count <= 0) return 0;
    if (!colourHasPattern(ctx)) return devForwardGlyphMasks(ctx, list, count, s->target);
    // The glyphs are filled with the pattern: the target hears of it as of
    // any pattern fill (a display list keeps the notice for its playback).
    if (const int c = devForwardControl(ctx, PAT_FILL_NOTICE, nullptr, 0, s->target);
        c && c != VM_PUSHED && c != VM_NOTHANDLED)
        return c;
    VmFrame* f = vmPushFrameNamed(ctx, textStep, textCleanup, 0, SN_at_displaytextpattern, sizeof(TextFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<TextFrame>(f);
    holdPaint(s, &d->paint, &d->kept);
    d->count = count;
    d->glyphs = static_cast<GlyphPlacement*>(memAlloc(ctx, sizeof(GlyphPlacement) * size_t(count)));
    // The frame is on the stack already, so error returns from here on leave the references it
    // holds to textCleanup.
    if (!d->glyphs) return E_VMerror;
    // textStep runs after this call has returned, when the caller's list may be gone.
    std::memcpy(d->glyphs, list, sizeof(GlyphPlacement) * size_t(count));
    // The box starts very wide, for a device below to narrow. If all four values come back
    // unchanged, none did, and the glyphs are painted without a bounds test.
    int32_t box[4] = {int32_t(0x85D1745E), int32_t(0x85D1745E), 0x7A2E8BA2, 0x7A2E8BA2};
    const int r = devForwardControl(ctx, PAT_CLIP_BOUNDS, box, sizeof box, s->target);
    if (r && r != VM_NOTHANDLED) return r;
    if (box[0] == int32_t(0x85D1745E) && box[1] == int32_t(0x85D1745E) && box[2] == 0x7A2E8BA2 && box[3] == 0x7A2E8BA2)
        return VM_PUSHED;
    GsState* gs = gsCurrent(ctx);
    const float px = gs->padding[0], py = gs->padding[1];
    // The padding widens the box on each side: with a padding of 1, the box 100, 200, 300, 400
    // becomes 99, 199, 301, 401.
    const VmValue rect = shapeRect(ctx, int32_t(float(box[0]) - px), int32_t(float(box[1]) - py),
                                   int32_t(float(box[2]) + px), int32_t(float(box[3]) + py));
    if (vmIsCode(rect)) return int(rect);
    d->bounds = shapeOf(rect);
    return VM_PUSHED;
}

// --- Images ----------------------------------------------------------------------------------

struct MaskRowFrame {
    PatPaint paint;  // pattern counted
    PathObj* kept;   // the image's outline (counted), the paints' bounds
    int32_t stage;
    PathObj* area;  // counted
};

int maskRowCleanup(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<MaskRowFrame>(f);
    if (d->area) pathRelease(f->ctx, d->area);
    d->area = nullptr;
    dropPaint(f->ctx, &d->paint, &d->kept);
    return 1;
}

// The painted samples of the delivered rows as a path of rectangles.
int maskRowArea(VmContext* ctx, const ImageRecord* im, PathObj** out) {
    // pathAppendMaskRow works on the current path, so the state's path, current point and its flag
    // are set aside here. putBack restores them whether or not building the area succeeded.
    GsState* gs = gsCurrent(ctx);
    PathObj* savedPath = gs->path;
    const float cp[4] = {gs->cp[0], gs->cp[1], gs->start[0], gs->start[1]};
    const uint32_t cpFlag = gs->stateFlags & SF_CURPOINT;
    gs->path = nullptr;
    auto putBack = [&]() {
        GsState* g = gsCurrent(ctx);
        if (g->path) pathRelease(ctx, g->path);
        g->path = savedPath;
        g->cp[0] = cp[0];
        g->cp[1] = cp[1];
        g->start[0] = cp[2];
        g->start[1] = cp[3];
        g->stateFlags = (g->stateFlags & ~uint32_t(SF_CURPOINT)) | cpFlag;
    };
    int e = gsNewPath(ctx);
    ImageRowRecord row{};
    std::memcpy(row.matrix, im->matrix, sizeof row.matrix);
    row.width = im->width[0];
    // A sample takes one bit, so the row must hold at least width bits: 3 bytes are enough for a
    // width of 20, 2 are not. The product is taken in 64 bits so it cannot overflow. Rows that
    // fail the test give an area with nothing in it.
    if (!e && im->data && row.width > 0 && int64_t(im->rowBytes) * 8 >= row.width) {
        row.samples = im->data;
        for (int32_t r = 0; r < im->rowCount && !e; ++r, row.samples += im->rowBytes) {
            // Rows are numbered within the whole image: with firstRow 40 the third delivered row
            // is 42.
            row.row = im->firstRow + r;
            e = pathAppendMaskRow(ctx, &row, im->matrix);
        }
    }
    PathObj* area = nullptr;
    if (!e) {
        area = gsCurrent(ctx)->path;
        if (!area) {
            area = pathNew(ctx, 0);
            if (!area) e = E_VMerror;
        } else {
            // putBack releases the path in the graphics state, so the area must be counted before
            // that.
            pathRetain(area);
        }
    }
    // An area without segments gets no shape, which maskRowStep takes as nothing to paint.
    if (!e && area && pathHasSegments(area)) e = pathComputeShape(ctx, area);
    if (!e && area && area->shape && (area->shape->h.attrs & SH_RECT)) {
        area->bounds[0] = float(area->shape->xmin);
        area->bounds[1] = float(area->shape->xmax);
        area->bounds[2] = float(area->shape->ymin);
        area->bounds[3] = float(area->shape->ymax);
        area->boundsState |= PB_VALID;
    }
    putBack();
    if (!e && area && area->shape && pathHasSegments(area)) {
        // The paint is clipped to the rows' pixels as they are here: a page
        // list keeps a clip path to convert it again at playback, by the fill
        // rule, and there the areas of neighbouring deliveries shared the
        // pixels of the row between them (a seam at alpha at every delivery).
        PathObj* carrier = pathNew(ctx, 0);
        if (!carrier) {
            pathRelease(ctx, area);
            return E_VMerror;
        }
        // The shape is counted for the carrier first, since releasing the area may drop the
        // reference it had.
        objAddRef(vmVal(area->shape));
        carrier->shape = area->shape;
        pathRelease(ctx, area);
        area = carrier;
    }
    if (e) {
        if (area) pathRelease(ctx, area);
        return e;
    }
    *out = area;
    return 0;
}

VmValue maskRowStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<MaskRowFrame>(f);
    // The delivered rows are the area and the image's outline is the bounds, so a shading keeps
    // the same box from one delivery to the next instead of following the rows.
    if (d->stage == 0) {
        d->stage = 1;
        if (paintsSomething(d->paint) && d->area && d->area->shape && !shapeIsEmpty(d->area->shape))
            return VmValue(pushPaint(ctx, d->paint, d->area, d->kept, 0, nullptr));
    }
    if (d->area) pathRelease(ctx, d->area);
    d->area = nullptr;
    return 0;
}

int devImageBeginSlot(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    PatDevState* s = stateOf(n);
    if (!s) return devForwardImageBegin(ctx, image, n->next);
    if (image->kind != 0 || !colourHasPattern(ctx)) {
        // Remembered until devImageEndSlot, so the data and end calls take the same route as the
        // begin even if the colour changes in between.
        s->passThrough = 1;
        return devForwardImageBegin(ctx, image, n->next);
    }
    // The mask's samples are filled with the pattern, as a fill is.
    if (const int c = devForwardControl(ctx, PAT_FILL_NOTICE, nullptr, 0, s->target);
        c && c != VM_PUSHED && c != VM_NOTHANDLED)
        return c;
    if (s->path) pathRelease(ctx, s->path);
    // The outline is used only as the bounds of the paints; the painted pixels come from the rows.
    s->path = image->outline;
    if (s->path) pathRetain(s->path);
    return 0;
}

int devImageDataSlot(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    PatDevState* s = stateOf(n);
    if (!s || s->passThrough) return devForwardImageData(ctx, image, n->next);
    if (!image->hasData || !image->data || image->rowCount < 1) return 0;
    // The rows are the caller's only during this call: their area is made now.
    PathObj* area = nullptr;
    if (int e = maskRowArea(ctx, image, &area)) return e;
    VmFrame* f = vmPushFrameNamed(ctx, maskRowStep, maskRowCleanup, 0, SN_at_displayimagemaskpattern,
                                  sizeof(MaskRowFrame));
    if (vmFrameFailed(f)) {
        // No frame took the area over, so it is released here.
        pathRelease(ctx, area);
        return vmFrameCode(f);
    }
    auto* d = vmFrameDataAs<MaskRowFrame>(f);
    d->area = area;
    holdPaint(s, &d->paint, &d->kept);
    d->stage = 0;
    return VM_PUSHED;
}

int devImageEndSlot(VmContext* ctx, DeviceNode* n) {
    PatDevState* s = stateOf(n);
    if (!s) return devForwardImageEnd(ctx, n->next);
    if (s->passThrough) {
        s->passThrough = 0;
        return devForwardImageEnd(ctx, n->next);
    }
    // Drops the outline that devImageBeginSlot kept, so it is not taken for the path of a later
    // fill.
    if (s->path) pathRelease(ctx, s->path);
    s->path = nullptr;
    return 0;
}

// --- Colour space and controls ------------------------------------------------------------------

void keepPattern(PatDevState* s, VmContext* ctx, VmValue v) {
    // The same value keeps the reference already held. Otherwise the new pattern is counted before
    // the old one is released, in case the old one holds the last reference to it.
    if (v == s->pattern) return;
    if (vmIsHeap(v)) objAddRef(v);
    patReleasePattern(ctx, &s->pattern);
    s->pattern = v;
}

int devSetColourSpaceSlot(VmContext* ctx, int change, VmValue space, DeviceNode* n) {
    PatDevState* s = stateOf(n);
    // No pattern any more: the first pattern-capable device leaves the chain.
    const bool none = space == 0 || space == VM_NULL;
    if (s) keepPattern(s, ctx, none ? 0 : space);
    VmValue v = space;
    // Sent on before devSetPatternDevice, which can take this node out of the chain. The block is
    // a local copy of the value.
    int r = devForwardControl(ctx, PAT_SET_PATTERN, &v, sizeof v, n->next);
    if (none) devSetPatternDevice(ctx, VM_NULL, change, n);
    return r;
}

int devControlSlot(VmContext* ctx, int code, void* block, size_t size, DeviceNode* n) {
    PatDevState* s = stateOf(n);
    if (s) {
        // The three codes answered here go no further, so another pattern device down the chain
        // keeps its own values. A block that is missing or too small changes nothing and still
        // answers 0.
        switch (code) {
        case PAT_SET_PATTERN:
            if (block && size >= sizeof(VmValue)) keepPattern(s, ctx, *static_cast<VmValue*>(block));
            return 0;
        case PAT_SET_NESTED:
            if (block && size >= sizeof(int32_t)) s->nested = *static_cast<int32_t*>(block);
            return 0;
        case PAT_SET_TARGET:
            if (block && size >= sizeof(DeviceNode*)) s->target = *static_cast<DeviceNode**>(block);
            return 0;
        default: break;
        }
    }
    return devForwardControl(ctx, code, block, size, n->next);
}

}  // namespace

int patClipBox(VmContext* ctx, int32_t box[4]) {
    GsState* gs = gsCurrent(ctx);
    PathObj* c = gs->clip;
    if (!c) return E_VMerror;
    if (c->shape) {
        box[0] = c->shape->xmin;
        box[1] = c->shape->ymin;
        box[2] = c->shape->xmax;
        box[3] = c->shape->ymax;
        // An empty shape is reported as a box of zero width and height, whatever extents it has
        // stored.
        if (shapeIsEmpty(c->shape)) box[2] = box[0], box[3] = box[1];
        return 0;
    }
    if (!(c->boundsState & PB_VALID)) pathComputeBBox(ctx, c);
    // Path bounds are ordered x0, x1, y0, y1 and the box x0, y0, x1, y1. Bounds of 10.2, 50.9,
    // 5.5, 20.1 give the box 10, 5, 50, 20.
    box[0] = int32_t(c->bounds[0]);
    box[1] = int32_t(c->bounds[2]);
    box[2] = int32_t(c->bounds[1]);
    box[3] = int32_t(c->bounds[3]);
    return 0;
}

const DeviceDescriptor kDevPattern = [] {
    DeviceDescriptor d{};
    d.name = "@pattern";
    d.flags = 0x10200020u;
    d.state = 0;
    d.setPath = devSetPathSlot;
    d.setShape = devSetShapeSlot;
    d.fill = devFillSlot;
    d.stroke = devStrokeSlot;
    d.clip = devClipSlot;
    d.glyphMasks = devGlyphMasksSlot;
    d.imageBegin = devImageBeginSlot;
    d.imageEnd = devImageEndSlot;
    d.imageData = devImageDataSlot;
    d.open = devOpen;
    d.close = devClose;
    d.setColourSpace = devSetColourSpaceSlot;
    d.control = devControlSlot;
    return d;
}();
