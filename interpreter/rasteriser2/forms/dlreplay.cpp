// Replaying a recorded list into the chain below a node, at its own
// placement or at one that differs by a translation (whole device pixels).
#include <algorithm>
#include <cstring>

#include "fonts.h"
#include "formsprivate.h"

// The clipsave operator of the graphics subsystem.
int opClipsave(VmContext* ctx, VmOperator* op);

namespace {

struct ReplayFrame {
    int32_t stage;
    int32_t result;
    DlList* list;        // counted
    int32_t index;       // the element to play next
    int32_t dx, dy;
    int32_t offset;      // dx or dy not 0
    PathObj* startClip;  // counted
    DeviceNode* node;
    // The image being played: its sub-stage, next block, and the record the chain sees.
    int32_t imageStage;
    int32_t block;
    ImageRecord work;
    ColourRecord colour;  // borrowed from the element
    PathObj* outline;     // counted
};

int ok(int r) { return r == VM_NOTHANDLED ? 0 : r; }

void releaseImageWork(VmContext* ctx, ReplayFrame* d) {
    pathRelease(ctx, d->outline);
    d->outline = nullptr;
    d->imageStage = 0;
    d->block = 0;
}

int replayControl(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<ReplayFrame>(f);
    VmContext* ctx = f->ctx;
    releaseImageWork(ctx, d);
    if (d->list) objRelease(ctx, vmVal(d->list));
    d->list = nullptr;
    pathRelease(ctx, d->startClip);
    d->startClip = nullptr;
    return 1;
}

int setColourFrom(VmContext* ctx, const ColourRecord& c, DeviceNode* node) {
    GsState* gs = gsCurrent(ctx);
    if (gs->colour.family & FAM_PATTERN) {
        const int r = ok(devSetPatternDevice(ctx, VM_NULL, 0, node));
        if (r) return r;
    }
    if (int e = colourCopy(ctx, &gs->colour, 1, &c)) return e;
    return ok(devForwardSetColour(ctx, 0, node));
}

int installDash(VmContext* ctx, const DlStrokeState* s) {
    GsState* gs = gsCurrent(ctx);
    gsReleaseDash(ctx, gs->dash);
    gs->dash = nullptr;
    gs->sp.dashSerial = 0;
    if (s->dashCount == 0) return 0;
    auto* d = static_cast<DashBlock*>(memAlloc(ctx, sizeof(DashBlock) + size_t(s->dashCount) * sizeof(float)));
    if (!d) return E_VMerror;
    d->refs = 1;
    d->count = s->dashCount;
    d->offset = s->dashOffset;
    for (int32_t i = 0; i < s->dashCount; ++i) d->lengths[i] = s->dash[i];
    gs->dash = d;
    gs->sp.dashSerial = gsNextDashSerial();
    return 0;
}

int clipByPath(VmContext* ctx, ReplayFrame* d, const DlPath* p, int save) {
    if (save)
        if (int e = opClipsave(ctx, nullptr)) return e;
    PathObj* path = dlRecPathForReplay(ctx, p->path, d->dx, d->dy, 0);
    if (!path) return E_VMerror;
    int r = clipIntersectPath(ctx, path, p->rule);
    if (r == 0) r = devForwardClipPath(ctx, path, p->rule, d->node);
    pathRelease(ctx, path);
    return ok(r);
}

int clipByShape(VmContext* ctx, ReplayFrame* d, const DlShape* p, int save) {
    if (save)
        if (int e = opClipsave(ctx, nullptr)) return e;
    objAddRef(vmVal(p->shape));
    const VmValue moved = shapeTranslate(ctx, p->shape, d->dx, d->dy);
    if (vmIsCode(moved)) return int(moved);
    PathObj* carrier = pathNew(ctx, 0);
    if (!carrier) {
        shapeReleaseRef(ctx, shapeOf(moved));
        return E_VMerror;
    }
    carrier->shape = shapeOf(moved);
    const int rule = carrier->shape->rule == 1 ? 1 : 0;
    int r = clipIntersectPath(ctx, carrier, rule);
    if (r == 0) {
        r = ok(devForwardSetShape(ctx, carrier->shape, d->node));
        if (!r) r = devForwardClip(ctx, 0, d->node);
    }
    pathRelease(ctx, carrier);
    return ok(r);
}

// Offers a recorded glyph to the chain, under the device matrix and font it was
// shown with and at its (moved) origin; *taken when a device drew it.
int playShownGlyph(VmContext* ctx, ReplayFrame* d, const DlShownGlyph* g, bool* taken) {
    *taken = false;
    FontRec* f = fontRecOf(g->font);
    if (!f) return 0;  // its outline fallback paints it
    ShownGlyph shown{f, g->selector, g->code, {g->origin[0] + float(d->dx), g->origin[1] + float(d->dy)},
                     {g->advance[0], g->advance[1]}, g->invisible, g->rawCode, g->rawLength};
    GsState* gs = gsCurrent(ctx);
    float dm[6], m[6];
    std::memcpy(dm, gs->sp.dm, sizeof dm);
    std::memcpy(m, g->dm, sizeof m);
    m[4] += float(d->dx);
    m[5] += float(d->dy);
    gsSetDeviceMatrix(ctx, m);
    gs = gsCurrent(ctx);
    const VmValue font = gs->font;
    gs->font = g->font;
    // The fallback's outline is painted from here, as the show painted it.
    gs->cp[0] = gs->start[0] = shown.origin[0];
    gs->cp[1] = gs->start[1] = shown.origin[1];
    gs->stateFlags |= SF_CURPOINT;
    GlyphRun run{};
    run.glyphs = g->selector;
    run.charCode = g->code;
    run.pass[0] = int64_t(reinterpret_cast<intptr_t>(&shown));
    run.pass[1] = kShowGlyphOffer;
    const int r = devForwardShowGlyphs(ctx, &run, d->node);
    gs = gsCurrent(ctx);
    gs->font = font;
    gsSetDeviceMatrix(ctx, dm);
    if (r == VM_NOTHANDLED) {
        *taken = true;
        return 0;
    }
    return r;
}

// One image element: begin, every block, end; 2 when a call pushed frames (the step resumes here).
int playImage(VmContext* ctx, ReplayFrame* d, const DlImage* im) {
    for (;;) {
        switch (d->imageStage) {
        case 0: {
            d->work = im->image;
            if (im->image.colour) {
                d->colour = im->colour;
                d->work.colour = &d->colour;
            }
            d->work.matrix[4] += float(d->dx);
            d->work.matrix[5] += float(d->dy);
            if (im->image.outline) {
                d->outline = dlRecPathForReplay(ctx, im->image.outline, d->dx, d->dy, 0);
                if (!d->outline) return E_VMerror;
            }
            d->work.outline = d->outline;
            d->imageStage = 1;
            d->block = 0;
            const int r = devForwardImageBegin(ctx, &d->work, d->node);
            if (r == VM_NOTHANDLED) {
                releaseImageWork(ctx, d);
                return 0;
            }
            if (r == VM_PUSHED) return r;
            if (r) return r;
            continue;
        }
        case 1:
            while (d->block < im->blockCount) {
                const DlImageBlock& b = im->blocks[d->block++];
                dlImageBlockInto(b, &d->work);
                const int r = ok(devForwardImageData(ctx, &d->work, d->node));
                if (r) return r;
            }
            d->imageStage = 2;
            {
                const int r = ok(devForwardImageEnd(ctx, d->node));
                releaseImageWork(ctx, d);
                return r;
            }
        default: releaseImageWork(ctx, d); return 0;
        }
    }
}

// Plays elements from the frame's index; the index of the next element is kept when a call answers
// anything but 0.
int play(VmContext* ctx, ReplayFrame* d) {
    DlList* l = d->list;
    DlTable* t = l->table;
    GsState* gs = gsCurrent(ctx);
    const bool skipClips = (t->flags & DLT_INSIDE_CLIP) != 0;
    while (d->index < t->count) {
        const DlElement& e = t->elements[d->index];
        int r = 0;
        bool stay = false;  // the element resumes (images)
        switch (e.kind) {
        case DLK_COLOUR: r = setColourFrom(ctx, static_cast<DlColour*>(e.payload)->colour, d->node); break;
        case DLK_HALFTONE: r = dlReplayHalftone(ctx, static_cast<DlHalftone*>(e.payload), d->node); break;
        case DLK_TRANSFER: r = dlReplayTransfer(ctx, static_cast<DlTransfer*>(e.payload), d->node); break;
        case DLK_PATH: {
            auto* p = static_cast<DlPath*>(e.payload);
            PathObj* path = dlRecPathForReplay(ctx, p->path, d->dx, d->dy, vmThreadMode() != 0);
            if (!path) return E_VMerror;
            r = ok(devForwardSetPathOrShape(ctx, path, p->rule, d->node));
            pathRelease(ctx, path);
            break;
        }
        case DLK_SHAPE: {
            auto* p = static_cast<DlShape*>(e.payload);
            objAddRef(vmVal(p->shape));
            const VmValue moved = shapeTranslate(ctx, p->shape, d->dx, d->dy);
            if (vmIsCode(moved)) return int(moved);
            r = ok(devForwardSetShape(ctx, shapeOf(moved), d->node));
            shapeReleaseRef(ctx, shapeOf(moved));
            break;
        }
        case DLK_FILL: r = ok(devForwardFill(ctx, d->node)); break;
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
            float dm[6];
            std::memcpy(dm, p->params.dm, sizeof dm);
            dm[4] += float(d->dx);
            dm[5] += float(d->dy);
            gs->sp = p->params;
            gs->sp.fontInstance = font;
            gsSetDeviceMatrix(ctx, dm);
            r = installDash(ctx, p);
            break;
        }
        case DLK_STROKE: r = ok(devForwardStroke(ctx, d->node)); break;
        case DLK_CLIPPATH:
        case DLK_CLIPSAVEPATH:
            if (!skipClips) r = clipByPath(ctx, d, static_cast<DlPath*>(e.payload), e.kind == DLK_CLIPSAVEPATH);
            break;
        case DLK_CLIPRESTORE:
            if (!skipClips) {
                int changed = 0;
                for (int64_t i = 0; i < e.value; ++i) changed |= clipRestore(ctx);
                if (changed) r = ok(devForwardClip(ctx, 1, d->node));
            }
            break;
        case DLK_CLIPRECPATH:
            if (!skipClips) {
                auto* p = static_cast<DlPath*>(e.payload);
                pathRetain(d->startClip);
                pathRelease(ctx, gs->clip);
                gs->clip = d->startClip;
                PathObj* path = dlRecPathForReplay(ctx, p->path, d->dx, d->dy, 0);
                if (!path) return E_VMerror;
                r = clipIntersectPath(ctx, path, p->rule);
                if (r == 0 || r == VM_NOTHANDLED) {
                    r = ok(devForwardSetPathOrShape(ctx, path, p->rule, d->node));
                    if (!r) r = ok(devForwardClip(ctx, 2, d->node));
                }
                pathRelease(ctx, path);
            }
            break;
        case DLK_CLIPSHAPE:
        case DLK_CLIPSAVESHAPE:
            if (!skipClips) r = clipByShape(ctx, d, static_cast<DlShape*>(e.payload), e.kind == DLK_CLIPSAVESHAPE);
            break;
        case DLK_GLYPHS: {
            auto* g = static_cast<DlGlyphs*>(e.payload);
            if (!d->offset) {
                r = ok(devForwardGlyphMasks(ctx, g->entries, g->count, d->node));
                break;
            }
            auto* moved = static_cast<DlGlyphEntry*>(memAlloc(ctx, sizeof(DlGlyphEntry) * size_t(g->count)));
            if (!moved) return E_VMerror;
            for (int32_t i = 0; i < g->count; ++i) {
                moved[i] = g->entries[i];
                moved[i].x += d->dx;
                moved[i].y += d->dy;
            }
            r = ok(devForwardGlyphMasks(ctx, moved, g->count, d->node));
            memFree(ctx, moved);
            break;
        }
        case DLK_SHOWGLYPH: {
            auto* g = static_cast<DlShownGlyph*>(e.payload);
            bool taken = false;
            r = playShownGlyph(ctx, d, g, &taken);
            // Drawn as text: its outline is not painted as well.
            if (!r && taken) d->index += std::min(g->fallback, t->count - d->index - 1);
            break;
        }
        case DLK_IMAGE:
            r = playImage(ctx, d, static_cast<DlImage*>(e.payload));
            stay = r != 0 && d->imageStage != 0;
            break;
        case DLK_SAVERESTORE: r = ok(devForwardSaveRestore(ctx, int(e.value), d->node)); break;
        case DLK_CONTROL: {
            auto* c = static_cast<DlControl*>(e.payload);
            r = ok(devForwardControl(ctx, c->code, c->data, size_t(c->size), d->node));
            break;
        }
        case DLK_OVERPRINT: {
            auto* p = static_cast<DlOverprint*>(e.payload);
            if (p->fill != 0xFFFF)
                gs->sp.paintFlags = (gs->sp.paintFlags & ~PF_OVERPRINT) | (p->fill ? uint32_t(PF_OVERPRINT) : 0u);
            gs->sp.paintFlags = (gs->sp.paintFlags & ~PF_OPMODE) | (p->mode ? uint32_t(PF_OPMODE) : 0u);
            r = ok(devForwardSetOverprint(ctx, 1, d->node));
            break;
        }
        case DLK_COLOURCONTROL: {
            auto* c = static_cast<DlColour*>(e.payload);
            if (!c) {
                r = ok(devForwardControl(ctx, 0x10A0F, nullptr, 0, d->node));
                break;
            }
            ColourRecord copy = c->colour;
            copy.tableBorrowed = 1;
            r = ok(devForwardControl(ctx, 0x10A0F, &copy, sizeof copy, d->node));
            break;
        }
        case 0:
        case 20: break;
        default: return E_VMerror;
        }
        if (!stay) ++d->index;
        if (r) return r;
    }
    return 0;
}

VmValue replayStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<ReplayFrame>(f);
    for (;;) {
        switch (d->stage) {
        case 1: {
            const int r = play(ctx, d);
            if (r == VM_PUSHED) return VmValue(VM_PUSHED);
            if (r) return VmValue(r);
            d->result = 0;
            d->stage = 3;
            continue;
        }
        case 3:
            d->stage = 5;
            if (d->list->state == DLS_RECORDING) {
                const int r = ok(devForwardControl(ctx, 0x10006, nullptr, 0, d->node));
                if (r == VM_PUSHED) return VmValue(VM_PUSHED);
                if (r) return VmValue(r);
            }
            continue;
        case 5: {
            d->stage = 6;
            const int r = ok(gsUnwindTo(ctx, d->node, GSK_REPLAY1));
            if (r == VM_PUSHED) return VmValue(VM_PUSHED);
            if (r) return VmValue(r);
            continue;
        }
        case 6:
            d->stage = 7;
            if (d->list->state == DLS_RECORDING) {
                const int r = ok(devForwardControl(ctx, 0x10007, nullptr, 0, d->node));
                if (r == VM_PUSHED) return VmValue(VM_PUSHED);
                if (r) return VmValue(r);
            }
            continue;
        case 7: d->stage = 0; return VmValue(d->result);
        default: return VmValue(E_VMerror);
        }
    }
}

}  // namespace

PathObj* dlRecPathForReplay(VmContext* ctx, PathObj* path, int32_t dx, int32_t dy, int copy) {
    if (dx || dy) {
        PathObj* p = pathCopy(ctx, path, 1);
        if (!p) return nullptr;
        if (pathTranslate(ctx, p, float(dx), float(dy))) {
            pathRelease(ctx, p);
            return nullptr;
        }
        return p;
    }
    if (copy) return pathCopy(ctx, path, 1);
    pathRetain(path);
    return path;
}

int dlReplayCheck(VmContext* ctx, DlList* l, GsStrokeParams* base, GsStrokeParams* placement, DlFormProc formProc,
                  DeviceNode* node, int32_t* dx, int32_t* dy, bool* play) {
    *play = false;
    uint32_t mask = (l->content & DLC_STROKE) ? 0x47FF : 0x6291;
    if ((l->content & DLC_GLYPHS) && !(l->content & DLC_FONT)) mask |= 0x1000;
    if (gsDiffStrokeParams(placement, base, mask)) return 0;
    dlRecOffset(base, placement, dx, dy);
    GsState* gs = gsCurrent(ctx);
    if (node && (node->flags & DEV_CLIP_TEST) && l->recClip && gs->clip) {
        PathObj* rc = l->recClip;
        if (!(rc->boundsState & PB_VALID)) pathComputeBBox(ctx, rc);
        if (!(gs->clip->boundsState & PB_VALID)) pathComputeBBox(ctx, gs->clip);
        const float* a = rc->bounds;
        const float* c = gs->clip->bounds;
        if (c[0] > a[1] + float(*dx) || a[0] + float(*dx) > c[1] || c[2] > a[3] + float(*dy) || a[2] + float(*dy) > c[3])
            return VM_NOTHANDLED;
    }
    if (formProc) {
        const int r = formProc(ctx, l, base, placement, node);
        if (r) return r;
    }
    *play = true;
    return 0;
}

void dlReplayPlace(VmContext* ctx, GsState* gs, const GsStrokeParams* placement) {
    const VmValue font = gs->sp.fontInstance;
    gs->sp = *placement;
    gs->sp.fontInstance = font;
    gsSetDeviceMatrix(ctx, placement->dm);
    if (gs->saved && !gsIsClipEntry(gs->saved)) static_cast<GsState*>(gs->saved)->saveKind = GSK_REPLAY1;
}

int dlRecReplay(VmContext* ctx, DlList* l, GsStrokeParams* base, GsStrokeParams* placement, DlFormProc formProc,
                DeviceNode* node) {
    int32_t dx = 0, dy = 0;
    bool play = false;
    if (const int r = dlReplayCheck(ctx, l, base, placement, formProc, node, &dx, &dy, &play); !play) return r;
    if (int e = gsSave(ctx); e && e != VM_NOTHANDLED) return e;
    GsState* gs = gsCurrent(ctx);
    VmFrame* f = vmPushFrameNamed(ctx, replayStep, replayControl, 0, SN_at_displaylist, sizeof(ReplayFrame));
    if (vmFrameFailed(f)) {
        gsRestore(ctx);
        return vmFrameCode(f);
    }
    auto* d = vmFrameDataAs<ReplayFrame>(f);
    dlReplayPlace(ctx, gs, placement);
    d->stage = 1;
    objAddRef(vmVal(l));
    d->list = l;
    d->index = 0;
    d->node = node;
    d->dx = dx;
    d->dy = dy;
    d->offset = dx || dy;
    if (!(l->table->flags & DLT_INSIDE_REF) && l->recClip) {
        PathObj* clip = dlRecPathForReplay(ctx, l->recClip, dx, dy, 0);
        if (!clip) {
            vmPopFrame(ctx);
            gsUnwindTo(ctx, node, GSK_REPLAY1);
            return E_VMerror;
        }
        int r = l->clipMode ? clipSetPath(ctx, clip, 0) : clipIntersectPath(ctx, clip, 0);
        if (r == 0) r = devForwardClipPath(ctx, clip, 0, node);
        pathRelease(ctx, clip);
        if (r && r != VM_NOTHANDLED && r != VM_PUSHED) {
            vmPopFrame(ctx);
            gsUnwindTo(ctx, node, GSK_REPLAY1);
            return r;
        }
    }
    d->startClip = gs->clip;
    pathRetain(d->startClip);
    return VM_PUSHED;
}

int dlRecReplayNow(VmContext* ctx, DlList* l, PathObj* startClip, DeviceNode* node) {
    if (int e = gsSave(ctx); e && e != VM_NOTHANDLED) return e;
    GsState* gs = gsCurrent(ctx);
    if (gs->saved && !gsIsClipEntry(gs->saved)) static_cast<GsState*>(gs->saved)->saveKind = GSK_REPLAY1;
    const VmValue font = gs->sp.fontInstance;
    gs->sp = l->base;
    gs->sp.fontInstance = font;
    gsSetDeviceMatrix(ctx, l->base.dm);
    gs = gsCurrent(ctx);
    // Under the clip the recording began with.
    if (startClip && startClip != gs->clip) {
        pathRetain(startClip);
        pathRelease(ctx, gs->clip);
        gs->clip = startClip;
    }
    auto* d = static_cast<ReplayFrame*>(memAllocZero(ctx, sizeof(ReplayFrame)));
    int r = d ? 0 : E_VMerror;
    if (d) {
        objAddRef(vmVal(l));
        d->list = l;
        d->node = node;
        d->startClip = gs->clip;
        pathRetain(d->startClip);
        // Every clip goes into the new list, also where the marks lay inside them.
        const uint32_t flags = l->table->flags;
        l->table->flags &= ~uint32_t(DLT_INSIDE_CLIP);
        r = play(ctx, d);
        l->table->flags = (l->table->flags & ~uint32_t(DLT_INSIDE_CLIP)) | (flags & DLT_INSIDE_CLIP);
        // Nothing here can wait for frames to run.
        if (r == VM_PUSHED) r = E_undefined;
        releaseImageWork(ctx, d);
        objRelease(ctx, vmVal(d->list));
        pathRelease(ctx, d->startClip);
        memFree(ctx, d);
    }
    // The clip changes of the unwinding are not the list's.
    int c = devForwardControl(ctx, 0x10010, nullptr, 0, node);
    if (c == VM_NOTHANDLED) c = 0;
    const int u = gsUnwindTo(ctx, node, GSK_REPLAY1);
    if (!r && c) r = c;
    if (!r && u && u != VM_NOTHANDLED && u != VM_PUSHED) r = u;
    return r;
}

// A recorded halftone or transfer element made current and announced below.
int dlReplayHalftone(VmContext* ctx, const DlHalftone* h, DeviceNode* node) {
    GsState* gs = gsCurrent(ctx);
    objAddRef(h->halftone);
    objAddRef(h->htDict);
    objRelease(ctx, gs->halftone);
    objRelease(ctx, gs->htDict);
    gs->halftone = h->halftone;
    gs->htDict = h->htDict;
    const int r = devForwardSetHalftone(ctx, 1, node);
    return r == VM_NOTHANDLED ? 0 : r;
}

int dlReplayTransfer(VmContext* ctx, const DlTransfer* x, DeviceNode* node) {
    GsState* gs = gsCurrent(ctx);
    for (int i = 0; i < 4; ++i) {
        objAddRef(x->transfer[i]);
        objRelease(ctx, gs->transfer[i]);
        gs->transfer[i] = x->transfer[i];
    }
    objAddRef(x->blackGen);
    objRelease(ctx, gs->blackGen);
    gs->blackGen = x->blackGen;
    objAddRef(x->ucr);
    objRelease(ctx, gs->ucr);
    gs->ucr = x->ucr;
    const int r = devForwardSetTransfer(ctx, 1, node);
    return r == VM_NOTHANDLED ? 0 : r;
}

void dlImageBlockInto(const DlImageBlock& b, ImageRecord* r) {
    r->hasData = b.hasData;
    r->hasMask = b.hasMask;
    r->data = b.hasData ? b.data : nullptr;
    r->rowBytes = b.rowBytes;
    r->firstRow = b.firstRow;
    r->rowCount = b.rowCount;
    // A block's mask rows follow its data rows.
    r->maskData = b.hasMask ? b.data + int64_t(b.rowBytes) * b.rowCount : nullptr;
    r->maskRowBytes = b.maskRowBytes;
    r->maskRow = b.maskRow;
}
