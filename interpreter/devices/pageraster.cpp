// "@page": paths, shapes, fills, strokes, clips, glyphs, images and the
// control calls of the page device.
#include "pageraster.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "blendpaint.h"
#include "disclist.h"
#include "graphics.h"
#include "nearpaths.h"
#include "raslist.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmpar.h"
#include "vmsysnamesidx.h"

namespace {

PageState* stateOf(DeviceNode* n) { return n ? static_cast<PageState*>(n->priv) : nullptr; }

void release(VmContext* ctx, ShapeObj*& s) {
    if (s) shapeReleaseRef(ctx, s);
    s = nullptr;
}

void dropPending(VmContext* ctx, PageState* s) {
    if (s->path) pathRelease(ctx, s->path);
    s->path = nullptr;
    release(ctx, s->shape);
}

bool isErase(const GsState* gs) { return gs->colour.colorantName == VM_EMPTY; }

// The page region, or the page device record's page rectangle (one reference).
VmValue regionShape(VmContext* ctx, PageState* s) {
    if (s->pageRegion) return shapeRetain(ctx, s->pageRegion);
    const PageDeviceRecord* pd = gsCurrent(ctx)->pd;
    if (!pd) return shapeEmpty(ctx);
    return shapeRect(ctx, pd->pageRect[0], pd->pageRect[2], pd->pageRect[1], pd->pageRect[3]);
}

// The device clip: the graphics-state clip inside the page region (one reference).
VmValue deviceClip(VmContext* ctx, PageState* s) {
    const VmValue region = regionShape(ctx, s);
    if (vmIsCode(region)) return region;
    const VmValue clip = clipCurrentShape(ctx);
    if (vmIsCode(clip)) {
        shapeReleaseRef(ctx, shapeOf(region));
        return clip;
    }
    if (!clip) return region;
    const VmValue both = shapeIntersect(ctx, shapeOf(clip), shapeOf(region), 0);
    shapeReleaseRef(ctx, shapeOf(region));
    return both;
}

bool selected(const PageState* s, int32_t i) {
    if (!s->out.selection || s->out.selectionMask == 0 || i >= s->out.selectionCount) return true;
    return (s->out.selectionMask & 0xff & s->out.selection[i]) != 0;
}

bool blackOverprint(VmContext* ctx, bool textLike) {
    const int32_t v = upInt(ctx, UPI_BlackOverprint);
    return v == 2 || (textLike && v == 1);
}

bool simulating(VmContext* ctx) { return upBool(ctx, UPB_SimulateOverprint); }

// Whether a Separation colour's colourant is a plane of the separated
// output: its device values are then its alternate's, for composite output
// only, and the process planes it does not name are knocked out.
bool paintsItsOwnPlane(VmContext* ctx, const GsState* gs) {
    const ColourRecord& c = gs->colour;
    if (!(gs->processModel & 16)) return false;
    if ((c.family & FAM_DEVICEN) || !(c.family & FAM_SEPARATION) || !vmIsName(c.colorantName)) return false;
    if (c.colorantName == nameSystem(ctx, SN_All) || c.colorantName == nameSystem(ctx, SN_None)) return false;
    return colourDeviceHasColorant(ctx, c.colorantName, c.family) != 0;
}

// The levels of the process colourants for a mark when no colour converter
// gave the graphics state a table of its own: the colour's device values, or
// white for the erase colour and for a Separation colour of its own plane.
struct MarkLevels {
    VmValue names[8];
    uint16_t levels[8];
    ColourantLevelTable table;
    bool installed;
};
thread_local MarkLevels tLevels;

void installLevels(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    if (gs->colourantLevelTable && !tLevels.installed) return;
    const bool white = isErase(gs) || paintsItsOwnPlane(ctx, gs);
    for (int i = 0; i < 8; ++i) {
        tLevels.names[i] = nameSystem(ctx, kColourProcessNames[i]);
        tLevels.levels[i] = white ? 0xfffe : gs->colour.deviceValues[i];
    }
    tLevels.table = ColourantLevelTable{8, tLevels.names, tLevels.levels};
    tLevels.installed = true;
    gs->colourantLevelTable = &tLevels.table;
}

void removeLevels(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    if (tLevels.installed && gs->colourantLevelTable == &tLevels.table) gs->colourantLevelTable = nullptr;
    tLevels.installed = false;
}

// The paint mode a combining write needs in a band of levels: screening
// (mode 0) accumulates ink where 0 is no ink, multiplying (mode 1) where the
// full value is. Contone bands hold the levels with full meaning no ink,
// flipped by their invert mask, whatever their component count: a CMYK
// pixel band kept uninverted and screened painted every ink it combined
// into white. Halftoned bands keep the choice by their format.
uint32_t combineModeOf(const BandBuffer* b) {
    if (b->halftoned) return (b->flags & (PRF_ONE | PRF_THREE)) ? 0x400 : 0;
    return b->invertMask ? 0 : 0x400;
}

// Sets the mark flags for a mark; false when it changes no channel. The
// overprint channels are a fill's unless overprintFill is false (sampled images).
bool markBegin(VmContext* ctx, PageState* s, bool textLike, bool fill, bool overprintFill = true) {
    GsState* gs = gsCurrent(ctx);
    installLevels(ctx);
    uint32_t& pf = gs->sp.paintFlags;
    pf &= ~uint32_t(PF_BLACKOP | PF_COMBINE | PF_PAINTMODE_MASK | 0x1000);
    if (blackOverprint(ctx, textLike)) pf |= PF_BLACKOP;
    if (s->out.targetCount == 0) return true;
    ColourRecord* colour = &gs->colour;
    if ((colour->family & 0x40000) && s->overrideColour.family) colour = &s->overrideColour;
    if (devOverprintChannelMask(ctx, colour, overprintFill ? 1 : 0)) pf |= PF_COMBINE;
    const BandBuffer* first = s->out.targets[0];
    if (first->bitsPerPixel == 1) pf |= 0x800;
    else pf |= combineModeOf(first);
    if (fill && (s->deviceFlags & 2)) pf |= 0x1000;
    return overprintPaintsNothing(ctx, colour) != 1;
}

void markEnd(VmContext* ctx) {
    gsCurrent(ctx)->sp.paintFlags &= ~uint32_t(PF_BLACKOP | PF_COMBINE | 0x1000);
    removeLevels(ctx);
}

int eachTarget(PageState* s, int (*call)(VmContext*, BandBuffer*, void*), VmContext* ctx, void* arg,
               bool selectedOnly = true) {
    for (int32_t i = 0; i < s->out.targetCount; ++i) {
        if (selectedOnly && !selected(s, i)) continue;
        if (int e = call(ctx, s->out.targets[i], arg)) return e;
    }
    return 0;
}

}  // namespace

int pageFlushTargets(VmContext* ctx, PageState* s) {
    int first = 0;
    for (int32_t i = 0; i < s->out.targetCount; ++i)
        if (BandBuffer* b = s->out.targets[i]; b->procs->releaseCaches)
            if (int e = b->procs->releaseCaches(ctx, b); e && !first) first = e;
    renderFreeScratch(ctx);
    return first;
}

namespace {

int flushTargets(VmContext* ctx, PageState* s) { return pageFlushTargets(ctx, s); }

// --- Open and close ---------------------------------------------------------------------------

int pageOpen(VmContext* ctx, DeviceNode* n) {
    auto* s = static_cast<PageState*>(memAllocZero(ctx, sizeof(PageState)));
    if (!s) return E_VMerror;
    s->threshold = 50;
    if (const char* v = std::getenv("Q_RENDER_IMAGE_TRANSFORMATION_PRECISION_THRESHOLD")) {
        const float f = std::strtof(v, nullptr);
        if (f != 0 && std::isfinite(f)) s->threshold = f;
    }
    s->out.passes = 1;
    s->out.node = n;
    n->priv = s;
    return 0;
}

void freeTargets(VmContext* ctx, PageState* s) {
    for (int32_t i = 0; i < s->out.targetCount; ++i) bandFree(ctx, s->out.targets[i]);
    memFree(ctx, s->out.targets);
    s->out.targets = nullptr;
    s->out.targetCount = 0;
}

int pageClose(VmContext* ctx, DeviceNode* n) {
    PageState* s = stateOf(n);
    if (!s) return 0;
    memFree(ctx, s->rowBuffer);
    memFree(ctx, s->indexBuffer);
    dropPending(ctx, s);
    release(ctx, s->imageClip);
    release(ctx, s->imageRegion);
    release(ctx, s->strokeBox);
    release(ctx, s->pageRegion);
    int r = 0;
    if (s->out.close) r = s->out.close(ctx, &s->out);
    memFree(ctx, s->out.selection);
    freeTargets(ctx, s);
    memFree(ctx, s->out.formats);
    pageReleaseMemory(ctx, s);
    // Band memory beyond what the display lists still use goes back.
    arenaShrinkToUse(ctx);
    memFree(ctx, s->passStrides);
    memFree(ctx, s->roles);
    memFree(ctx, s->out.client);
    if (s->overrideColour.family) colourRelease(ctx, &s->overrideColour);
    memFree(ctx, s);
    n->priv = nullptr;
    return r;
}

// --- Paths, shapes and fills -------------------------------------------------------------------

int pageSetPath(VmContext* ctx, PathObj* p, int rule, DeviceNode* n) {
    PageState* s = stateOf(n);
    if (!s) return 0;
    dropPending(ctx, s);
    if (!p) return 0;
    pathRetain(p);
    s->path = p;
    s->rule = rule;
    return 0;
}

int pageSetShape(VmContext* ctx, ShapeObj* shape, DeviceNode* n) {
    PageState* s = stateOf(n);
    if (!s) return 0;
    dropPending(ctx, s);
    if (!shape) return 0;
    const VmValue held = shapeRetain(ctx, shape);
    if (vmIsCode(held)) return int(held);
    s->shape = shapeOf(held);
    return 0;
}

struct FillArgs {
    ShapeObj* clip;
    ShapeObj* shape;
};
int fillOne(VmContext* ctx, BandBuffer* b, void* a) {
    auto* f = static_cast<FillArgs*>(a);
    return b->procs->fillShape(ctx, b, f->clip, f->shape);
}

// Paints a shape (given) or the scan conversion of a path inside the chosen clip.
int fillWith(VmContext* ctx, PageState* s, PathObj* path, int rule, ShapeObj* given, DeviceNode* n, bool textLike) {
    GsState* gs = gsCurrent(ctx);
    const bool erase = isErase(gs);
    const VmValue clip = erase ? regionShape(ctx, s) : deviceClip(ctx, s);
    if (vmIsCode(clip)) return int(clip);
    ShapeObj* c = shapeOf(clip);
    VmValue shape;
    if (given) {
        shape = shapeIntersect(ctx, given, c, 0);
    } else {
        // The clip always bounds the conversion: spans outside it are never made.
        (void)n;
        const VmValue raw = shapeFromPath(ctx, path, rule, c);
        shape = vmIsCode(raw) ? raw : shapeIntersect(ctx, shapeOf(raw), c, 0);
        if (!vmIsCode(raw)) shapeReleaseRef(ctx, shapeOf(raw));
    }
    if (vmIsCode(shape)) {
        shapeReleaseRef(ctx, c);
        return int(shape);
    }
    int e = 0;
    if (!shapeIsEmpty(shapeOf(shape))) {
        // The erase colour is white in every colourant, whatever values the record holds.
        uint16_t saved[8];
        std::memcpy(saved, gs->colour.deviceValues, sizeof saved);
        if (erase) std::fill(gs->colour.deviceValues, gs->colour.deviceValues + 8, uint16_t(0xfffe));
        if (markBegin(ctx, s, textLike, true)) {
            FillArgs args{shapeOf(shape), shapeOf(shape)};
            e = eachTarget(s, fillOne, ctx, &args);
        }
        markEnd(ctx);
        if (erase) std::memcpy(gs->colour.deviceValues, saved, sizeof saved);
    }
    shapeReleaseRef(ctx, shapeOf(shape));
    shapeReleaseRef(ctx, c);
    return e;
}

bool glyphOutline(const PathObj* p) { return p && (p->h.attrs & PATH_GLYPH); }

int pageFill(VmContext* ctx, DeviceNode* n) {
    PageState* s = stateOf(n);
    if (!s) return 0;
    int e = 0;
    if (s->shape || s->path) e = fillWith(ctx, s, s->path, s->rule, s->shape, n, glyphOutline(s->path));
    dropPending(ctx, s);
    return e;
}

// --- Strokes ---------------------------------------------------------------------------------------

struct LineArgs {
    ShapeObj* clip;
    const int64_t* segments;
    int32_t count;
    ShapeObj* box;
};
int linesOne(VmContext* ctx, BandBuffer* b, void* a) {
    auto* l = static_cast<LineArgs*>(a);
    return b->procs->drawLines(ctx, b, l->clip, l->segments, l->count, l->box);
}

// The device clip and the stroke's box, made at the first batch.
struct ThinArgs {
    PageState* s;
    ShapeObj* clip;
};

int linesToTargets(VmContext* ctx, void* user, const int64_t* segments, int32_t count, const int32_t* box) {
    auto* t = static_cast<ThinArgs*>(user);
    PageState* s = t->s;
    if (!s->strokeBox) {
        const VmValue b = shapeRect(ctx, box[0], box[1], box[2], box[3]);
        if (vmIsCode(b)) return int(b);
        s->strokeBox = shapeOf(b);
    }
    if (!t->clip) {
        const VmValue clip = deviceClip(ctx, s);
        if (vmIsCode(clip)) return int(clip);
        t->clip = shapeOf(clip);
    }
    LineArgs args{t->clip, segments, count, s->strokeBox};
    return eachTarget(s, linesOne, ctx, &args);
}

bool thinLineApplies(VmContext* ctx, PageState* s, PathObj* p) {
    GsState* gs = gsCurrent(ctx);
    const PageDeviceRecord* pd = gs->pd;
    if (pd && pd->fillAdjust != 0) return false;  // widened scan conversion: lines would be too thin
    if (!renderStrokeDrawnAsLines(ctx, p)) return false;
    static const int newThin = upBoolIndex("UseNewThinLineRendering");
    if (upBool(ctx, newThin) && (gs->sp.paintFlags & PF_STROKEADJUST) && gs->sp.halfWidth != 0)
        for (const DeviceNode* d = gs->chain; d; d = d->next)
            if (d->desc && (d->desc->flags & 0xE000000u)) return false;
    for (int32_t i = 0; i < s->out.targetCount; ++i)
        if (!s->out.targets[i]->procs->drawLines) return false;
    // Halftoned separations take segments only in full ink or none.
    if (pd && (pd->pageFlags & PAGE_HALFTONED))
        for (int32_t i = 0; i < s->out.targetCount; ++i) {
            BandBuffer* b = s->out.targets[i];
            if (!(b->flags & PRF_ONE)) continue;
            const uint32_t level = renderBandColourLevel(ctx, b);
            if (level != 0 && level != 0xfffe) return false;
        }
    return true;
}

// The path's segments (curves flattened) to the targets, 100 to a call.
int strokeThin(VmContext* ctx, PageState* s, PathObj* p) {
    ThinArgs t{s, nullptr};
    const int e = renderThinStroke(ctx, p, linesToTargets, &t);
    if (t.clip) shapeReleaseRef(ctx, t.clip);
    release(ctx, s->strokeBox);
    return e;
}

struct InkArgs {
    bool any;
};

int pageStroke(VmContext* ctx, DeviceNode* n) {
    PageState* s = stateOf(n);
    if (!s) return 0;
    if (!s->path) {
        const int e = s->shape ? fillWith(ctx, s, nullptr, 0, s->shape, n, false) : 0;
        dropPending(ctx, s);
        return e;
    }
    int e = 0;
    const bool paints = markBegin(ctx, s, glyphOutline(s->path), false);
    bool nothing = s->out.targetCount == 0 || !paints;
    if (!nothing && s->out.targetCount == 1 && (s->out.targets[0]->flags & PRF_ONE) &&
        renderBandColourLevel(ctx, s->out.targets[0]) == 0xffff)
        nothing = true;
    if (!nothing) {
        if (thinLineApplies(ctx, s, s->path)) {
            e = strokeThin(ctx, s, s->path);
        } else {
            // Only the subpaths whose stroke can reach the clip are stroked.
            PathObj* near = nullptr;
            bool none = false;
            float rows[2] = {1, 0};
            if (!isErase(gsCurrent(ctx)) && !glyphOutline(s->path))
                e = nearStrokeSubpaths(ctx, s->path, &near, &none, rows);
            if (!e && !none) {
                int err = 0;
                PathObj* outline = strokePathOutline(ctx, near ? near : s->path, &err, rows);
                if (outline) {
                    markEnd(ctx);
                    e = fillWith(ctx, s, outline, 0, nullptr, n, glyphOutline(s->path));
                    pathRelease(ctx, outline);
                } else {
                    e = err;
                }
            }
            pathRelease(ctx, near);
        }
    }
    markEnd(ctx);
    dropPending(ctx, s);
    return e;
}

int pageClip(VmContext* ctx, int, DeviceNode* n) {
    if (PageState* s = stateOf(n)) dropPending(ctx, s);
    return 0;
}

struct GlyphArgs {
    ShapeObj* clip;
    const GlyphPlacement* glyphs;
    int32_t count;
    ShapeObj* bounds;
};
int glyphsOne(VmContext* ctx, BandBuffer* b, void* a) {
    auto* g = static_cast<GlyphArgs*>(a);
    return b->procs->fillGlyphs(ctx, b, g->clip, g->glyphs, g->count, g->bounds);
}

int pageGlyphMasks(VmContext* ctx, const void* list, int count, DeviceNode* n) {
    PageState* s = stateOf(n);
    const auto* glyphs = static_cast<const GlyphPlacement*>(list);
    if (!s || !glyphs || count <= 0) return 0;
    ShapeObj* box = glyphRunBBoxShape(ctx, glyphs, count);
    if (!box) return 0;
    const VmValue bounds = shapeRetain(ctx, box);
    if (vmIsCode(bounds)) return int(bounds);
    int e = 0;
    if (markBegin(ctx, s, true, false)) {
        const VmValue clip = deviceClip(ctx, s);
        if (vmIsCode(clip)) {
            e = int(clip);
        } else {
            GlyphArgs args{shapeOf(clip), glyphs, count, shapeOf(bounds)};
            e = eachTarget(s, glyphsOne, ctx, &args);
            shapeReleaseRef(ctx, shapeOf(clip));
        }
    }
    markEnd(ctx);
    shapeReleaseRef(ctx, shapeOf(bounds));
    return e;
}

void* grow(VmContext* ctx, uint8_t** buffer, size_t* size, size_t want) {
    if (*size >= want) return *buffer;
    memFree(ctx, *buffer);
    *buffer = static_cast<uint8_t*>(memAlloc(ctx, want));
    *size = *buffer ? want : 0;
    return *buffer;
}

// --- Images --------------------------------------------------------------------------------------

}  // namespace

int pageTargetRole(VmContext* ctx, const BandBuffer* b, const ImageRecord* image) {
    const ColourRecord* c = image->colour;
    if (!c) return 0;
    const VmValue none = nameSystem(ctx, SN_None);
    // A colourant name counts for a colour of one component only.
    const int components = (c->family & FAM_DEVICEN) ? int(c->colorantCount) : (c->family & FAM_SEPARATION) ? 1 : 0;
    const VmValue name = components == 1 && vmIsName(c->colorantName) ? c->colorantName : VmValue(VM_NULL);
    if (name == none) return 0;
    bool deviceN = false;
    if ((c->family & FAM_DEVICEN) && c->names && c->colorantCount > 0) {
        for (int i = 0; i < c->colorantCount; ++i) deviceN = deviceN || c->names[i] != none;
        if (!deviceN) return 0;
    }
    const PageDeviceRecord* pd = gsCurrent(ctx)->pd;
    bool listed = false;
    if (name != VM_NULL && pd && pd->separations)
        for (const VmValue* v = pd->separations; *v && !listed; ++v) listed = *v == name;
    const int knockout = (gsCurrent(ctx)->sp.paintFlags & PF_OVERPRINT) ? 0 : 1;
    if (listed) return name == b->colourantName ? 3 : knockout;
    if (!(b->flags & PRF_ONE)) return 4;
    if (name == nameSystem(ctx, SN_All) || deviceN) return 2;
    if (b->colourantIndex[0] <= 7) return 2;
    return knockout;
}

namespace {

int eraseFill(VmContext* ctx, PageState* s, BandBuffer* b, ShapeObj* area);

// The area of one image row painted in the erase colour on one target.
int knockoutRow(VmContext* ctx, PageState* s, BandBuffer* b, const ImageRecord* image, int32_t row) {
    float m[6];
    std::memcpy(m, image->matrix, sizeof m);
    PathObj* p = pathFromIntRect(ctx, m, 0, row, image->width[0], 1);
    if (!p) return E_VMerror;
    const VmValue raw = shapeFromPath(ctx, p, 0, s->imageClip);
    pathRelease(ctx, p);
    if (vmIsCode(raw)) return int(raw);
    const VmValue in = shapeIntersect(ctx, shapeOf(raw), s->imageClip, 0);
    shapeReleaseRef(ctx, shapeOf(raw));
    if (vmIsCode(in)) return int(in);
    const int e = eraseFill(ctx, s, b, shapeOf(in));
    shapeReleaseRef(ctx, shapeOf(in));
    return e;
}

// The area painted in the erase colour on one target.
int eraseFill(VmContext* ctx, PageState* s, BandBuffer* b, ShapeObj* area) {
    GsState* gs = gsCurrent(ctx);
    const VmValue name = gs->colour.colorantName;
    uint16_t saved[8];
    std::memcpy(saved, gs->colour.deviceValues, sizeof saved);
    gs->colour.colorantName = VM_EMPTY;
    std::fill(gs->colour.deviceValues, gs->colour.deviceValues + 8, uint16_t(0xfffe));
    markBegin(ctx, s, false, true);
    FillArgs args{area, area};
    const int e = shapeIsEmpty(area) ? 0 : fillOne(ctx, b, &args);
    markEnd(ctx);
    gs->colour.colorantName = name;
    std::memcpy(gs->colour.deviceValues, saved, sizeof saved);
    return e;
}

int imageComponents(const ImageRecord* image) {
    const ColourRecord* c = image->colour;
    if (!c || image->lookup) return 0;
    if (c->family & FAM_DEVICEN) return c->colorantCount > 0 && c->names ? c->colorantCount : 0;
    if (c->family & FAM_SEPARATION) return 1;
    if (c->family & (FAM_INDEXED | FAM_PATTERN)) return 0;
    const int k = int(c->family & FAM_COUNT);
    return k == 1 || k == 3 || k == 4 ? k : 0;
}

struct BeginArgs {
    ImageRecord* image;
    ShapeObj* clip;
};
int beginOne(VmContext* ctx, BandBuffer* b, void* a) {
    auto* g = static_cast<BeginArgs*>(a);
    return b->procs->imageBegin ? b->procs->imageBegin(ctx, b, g->image, g->clip) : 0;
}

bool oneRectangle(const ShapeObj* s) {
    return s && ((s->h.attrs & SH_RECT) || (s->bandCount == 2 && s->bands[0].count == 2));
}

bool everyTargetSeparated(const PageState* s) {
    for (int32_t i = 0; i < s->out.targetCount; ++i)
        if (!(s->out.targets[i]->flags & PRF_ONE)) return false;
    return true;
}

// The image area's span shape (one reference), or none without an outline.
VmValue areaShape(VmContext* ctx, const ImageRecord* image, ShapeObj* clip) {
    if (!image->outline) return VM_NULL;
    return shapeFromPath(ctx, image->outline, 0, clip);
}

int pageImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    PageState* s = stateOf(n);
    if (!s) return VM_NOTHANDLED;
    if (s->imageClip) return E_undefined;  // one image at a time
    if (image->kind != 0 && imageComponents(image) != image->components) return VM_NOTHANDLED;
    s->imageSampled = image->kind != 0;
    // An image mask that puts no ink on the only separation paints nothing:
    // marked, so that its rows are not delivered either.
    if (image->kind == 0 && s->out.targetCount == 1 && (s->out.targets[0]->flags & PRF_ONE) &&
        renderBandColourLevel(ctx, s->out.targets[0]) == 0xffff)
        image->paintsNothing = 1;
    if (image->paintsNothing) return VM_NOTHANDLED;
    const VmValue clip = deviceClip(ctx, s);
    if (vmIsCode(clip)) return int(clip);
    ShapeObj* device = shapeOf(clip);
    // The image clip: the device clip inside the image's area.
    ShapeObj* area = nullptr;
    {
        const VmValue raw = areaShape(ctx, image, device);
        if (vmIsCode(raw)) {
            shapeReleaseRef(ctx, device);
            return int(raw);
        }
        if (raw != VM_NULL) {
            area = shapeOf(raw);
            const VmValue in = shapeIntersect(ctx, area, device, 0);
            if (vmIsCode(in)) {
                shapeReleaseRef(ctx, area);
                shapeReleaseRef(ctx, device);
                return int(in);
            }
            s->imageClip = shapeOf(in);
        } else {
            s->imageClip = shapeOf(shapeRetain(ctx, device));
        }
    }
    struct Refs {
        VmContext* ctx;
        ShapeObj *device, *area;
        ~Refs() {
            shapeReleaseRef(ctx, device);
            if (area) shapeReleaseRef(ctx, area);
        }
    } refs{ctx, device, area};
    s->image = image;
    const bool separated = everyTargetSeparated(s);
    if (image->kind != 0) {
        // Room for one converted row and for one row of high bytes.
        const size_t width = size_t(std::max(image->width[0], 0));
        const size_t row = ((width + 7) & ~size_t(7)) * (separated ? 1 : 4) * (image->bitsPerComponent > 8 ? 2 : 1);
        const size_t index = size_t(std::max(image->components, 0)) * width;
        if (!grow(ctx, &s->rowBuffer, &s->rowBufferSize, row + 16) ||
            !grow(ctx, &s->indexBuffer, &s->indexBufferSize, index + 16)) {
            release(ctx, s->imageClip);
            return E_VMerror;
        }
        // A one-row image over separations keeps its region for a flat fill.
        if (image->rows[0] == 1 && separated) s->imageRegion = shapeOf(shapeRetain(ctx, s->imageClip));
    }
    // An image wholly inside a rectangular device clip takes that clip.
    if (area && oneRectangle(device)) {
        bool inside = shapeEqual(area, s->imageClip) != 0;
        if (!inside && s->pageRegion) {
            const VmValue in = shapeIntersect(ctx, area, s->pageRegion, 0);
            if (!vmIsCode(in)) {
                inside = shapeEqual(shapeOf(in), s->imageClip) != 0;
                shapeReleaseRef(ctx, shapeOf(in));
            }
        }
        if (inside) {
            release(ctx, s->imageClip);
            s->imageClip = shapeOf(shapeRetain(ctx, device));
            if (s->imageRegion) {
                release(ctx, s->imageRegion);
                s->imageRegion = shapeOf(shapeRetain(ctx, area));
            }
        }
    }
    memFree(ctx, s->roles);
    s->roles = static_cast<uint8_t*>(memAllocZero(ctx, size_t(std::max(1, s->out.targetCount))));
    if (!s->roles) {
        release(ctx, s->imageClip);
        release(ctx, s->imageRegion);
        return E_VMerror;
    }
    for (int32_t i = 0; i < s->out.targetCount; ++i)
        s->roles[i] = uint8_t(image->kind ? pageTargetRole(ctx, s->out.targets[i], image) : 1);
    // Mode 3 (high precision) for images shown much larger than their samples
    // onto a first target of one separation at 8 or 16 bits.
    s->highPrecision = 0;
    const float* m = image->matrix;
    const bool identity = m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1 && m[4] == 0 && m[5] == 0;
    if (!identity && s->out.targetCount > 0) {
        const BandBuffer* first = s->out.targets[0];
        if ((first->flags & PRF_ONE) && (first->bitsPerPixel == 8 || first->bitsPerPixel == 16)) {
            const float largest = std::max({std::fabs(m[0]), std::fabs(m[1]), std::fabs(m[2]), std::fabs(m[3])});
            s->highPrecision = largest > s->threshold;
        }
    }
    markBegin(ctx, s, false, false, image->kind == 0);
    BeginArgs args{image, s->imageClip};
    const int e = eachTarget(s, beginOne, ctx, &args, false);
    markEnd(ctx);
    return e;
}


// One row through the Decode pairs into 16-bit samples (native order) and their high bytes.
// Byte samples without a Decode are their own high bytes (and have no 16-bit form).
bool decodeRow(VmContext* ctx, PageState* s, const ImageRecord* image, const uint8_t* data, int32_t width, int k,
               uint16_t** s16, const uint8_t** s8) {
    const size_t count = size_t(width) * size_t(k);
    if (count > (SIZE_MAX / 4)) return false;
    if (image->bitsPerComponent <= 8 && !image->decode) {
        *s16 = nullptr;
        *s8 = data;
        return true;
    }
    uint8_t* raw = static_cast<uint8_t*>(grow(ctx, &s->indexBuffer, &s->indexBufferSize, count * 3 + 64));
    if (!raw) return false;
    *s16 = reinterpret_cast<uint16_t*>(raw);
    uint8_t* high = raw + count * 2;
    *s8 = high;
    const bool deep = image->bitsPerComponent > 8;
    for (size_t i = 0; i < count; ++i) {
        uint16_t v16;
        if (deep) std::memcpy(&v16, data + 2 * i, 2);
        else v16 = uint16_t(data[i] * 257);
        if (image->decode) {
            const size_t c = i % size_t(k);
            const float d0 = image->decode[2 * c], d1 = image->decode[2 * c + 1];
            float v = d0 + float(v16) / 65535.0f * (d1 - d0);
            v = std::clamp(std::isfinite(v) ? v : 0.0f, 0.0f, 1.0f);
            v16 = uint16_t(std::lround(v * 65535.0f));
        }
        (*s16)[i] = v16;
        high[i] = uint8_t(v16 >> 8);
    }
    return true;
}

// The image's rendering mode byte; a byte the matrix does not bear out
// (rows along axes the matrix does not keep) counts as general.
int imageMode(const ImageRecord* image) {
    const float* m = image->matrix;
    if (image->orientation == 1) return m[1] == 0 && m[2] == 0 ? 1 : 0;
    if (image->orientation == 2) return m[0] == 0 && m[3] == 0 ? 2 : 0;
    return 0;
}

// The rows' mode: the image's, 3 for a general one at high precision.
int rowMode(const PageState* s, const ImageRecord* image) {
    const int kind = imageMode(image);
    return kind == 0 && s->highPrecision ? 3 : kind;
}

// A one-row image of constant samples onto a process separation: one flat fill of its region.
int flatFill(VmContext* ctx, PageState* s, BandBuffer* b, uint8_t v) {
    GsState* gs = gsCurrent(ctx);
    const int p = b->colourantIndex[0];
    if (p > 7) return VM_NOTHANDLED;
    ColourRecord saved = gs->colour;
    gs->colour.family &= ~uint32_t(FAM_DEVICEN);
    const uint16_t level = uint16_t(uint32_t(v) * 65534u / 255u);
    gs->colour.deviceValues[p] = level;
    // A Separation colour paints its own colourant at its tint.
    if (gs->colour.colorantName == b->colourantName) gs->colour.separationValue = level;
    FillArgs args{s->imageRegion, s->imageRegion};
    const uint32_t pf = gs->sp.paintFlags;
    if (p != 7) gs->sp.paintFlags &= ~uint32_t(PF_BLACKOP);
    const int e = fillOne(ctx, b, &args);
    gs->sp.paintFlags = pf;
    gs->colour = saved;
    return e;
}

// The device rows image row `row` reaches, a pixel wider each way for the
// rounding of its edges.
void rowReach(const ImageRecord* image, int32_t width, int32_t row, double* low, double* high) {
    const float* m = image->matrix;
    const double v0 = row, v1 = double(row) + 1, u1 = width;
    const double y[4] = {m[3] * v0 + m[5], m[1] * u1 + m[3] * v0 + m[5], m[3] * v1 + m[5], m[1] * u1 + m[3] * v1 + m[5]};
    *low = std::min({y[0], y[1], y[2], y[3]}) - 1;
    *high = std::max({y[0], y[1], y[2], y[3]}) + 1;
}

// Whether the device rows [low, high] meet the band's rows and the clip's.
bool rowsMeet(const PageState* s, const BandBuffer* b, double low, double high) {
    if (!(low <= high)) return true;  // not finite: left to the row painter
    if (high < double(b->y0) - 1 || low > double(b->y1) + 1) return false;
    const ShapeObj* clip = s->imageClip;
    return !clip || !(high < double(clip->ymin) - 1 || low > double(clip->ymax) + 1);
}

// Bytes of a converted run of count samples for the target.
size_t runBytes(const BandBuffer* b, int32_t count, bool deep) {
    return size_t(count) * (b->flags & PRF_ONE ? 1 : 4) * (deep ? 2 : 1);
}

// A run of samples converted for one target: its separation (one value a
// sample) or packed composite pixels (four), with the paint mask of these.
struct TargetRun {
    int spp = 1;
    uint64_t mask = ~uint64_t(0);
    bool paints = true;  // false: the colour leaves this separation unpainted
};

int convertForTarget(VmContext* ctx, const BandBuffer* b, const ColourRecord* colour, bool gray, const uint8_t* samples,
                     int32_t count, bool deep, uint8_t* out, TargetRun* run) {
    *run = TargetRun{};
    const int bits = deep ? 16 : 8;
    if (b->flags & PRF_ONE) {
        if (gray && b->colourModel == 2) {
            std::memcpy(out, samples, size_t(count) * (deep ? 2 : 1));
            return 0;
        }
        int32_t status = 0;
        renderSamplesToSeparation(ctx, &status, samples, colour, count, out, b->colourantName, b->colourModel, bits);
        if (status == -1) run->paints = false;
        if (status == 1) std::memcpy(out, samples, size_t(count) * (deep ? 2 : 1));
        return 0;
    }
    int8_t order[4];
    for (int q = 0; q < 4; ++q) order[q] = int8_t(b->componentOf[q] & 3);
    const int model = b->colourModel;
    auto convert = model == 1 ? renderSamplesToRGB : model == 8 ? renderSamplesToCMY : renderSamplesToCMYK;
    run->spp = 4;
    return convert(ctx, samples, colour, count, out, order, &run->mask, bits);
}

// One converted row to the target's row procedure, as row `row` of the matrix.
int sendRow(VmContext* ctx, PageState* s, BandBuffer* b, ShapeObj* clip, int32_t row, const float* matrix, int mode,
            const uint8_t* out, int32_t width, bool deep, const TargetRun& run) {
    uint64_t mask64 = run.mask;
    uint32_t mask32 = uint32_t(run.mask);
    void* maskArg = (b->flags & PRF_ONE) ? nullptr
                    : b->pixelShift == 6 ? static_cast<void*>(&mask32)
                                         : static_cast<void*>(&mask64);
    // Image rows take black overprint as glyphs do (true or TextOnly).
    const bool imageRows = s->imageClip != nullptr;
    markBegin(ctx, s, imageRows, false, !(imageRows && s->imageSampled));
    int e;
    if (deep)
        e = b->procs->imageRow16(ctx, b, clip, &row, matrix, mode, reinterpret_cast<const uint16_t*>(out), width,
                                 run.spp, maskArg);
    else
        e = b->procs->imageRow8(ctx, b, clip, &row, matrix, mode, out, width, run.spp, maskArg);
    markEnd(ctx);
    return e;
}

// One sampled row to one target by its role: the erase colour over the row's
// outline (1), or the target's separation of the row (2 and 3) sent to its row
// procedure (a one-colour row of one Separation a flat fill where it can be).
int pageConvertImageRows(VmContext* ctx, PageState* s, BandBuffer* b, ImageRecord* image, int role, int32_t row,
                         int mode, const uint16_t* s16, const uint8_t* s8) {
    if (role == 0) return 0;
    if (role == 1) return knockoutRow(ctx, s, b, image, row);
    const int32_t width = image->width[0];
    const bool gray = image->components == 1 && (image->colour->family & 0xffff) == FAM_GRAY;
    const bool deep = image->bitsPerComponent > 8 && b->procs->imageRow16 != nullptr;
    const uint8_t* samples = deep ? reinterpret_cast<const uint8_t*>(s16) : s8;
    uint8_t* out = static_cast<uint8_t*>(grow(ctx, &s->rowBuffer, &s->rowBufferSize, runBytes(b, width, deep) + 16));
    if (!out) return E_VMerror;
    TargetRun run;
    if (int e = convertForTarget(ctx, b, image->colour, gray, samples, width, deep, out, &run)) return e;
    if (!run.paints) return 0;
    if (run.spp == 1 && role == 2 && image->rows[0] == 1 && !deep && s->imageRegion && !simulating(ctx) &&
        (image->colour->family & FAM_SEPARATION) && !(image->colour->family & FAM_DEVICEN) &&
        b->colourantIndex[0] <= 7 && std::all_of(out, out + width, [&](uint8_t c) { return c == out[0]; })) {
        const int f = flatFill(ctx, s, b, out[0]);
        if (f != VM_NOTHANDLED) return f;
    }
    return sendRow(ctx, s, b, s->imageClip, row, image->matrix, mode, out, width, deep, run);
}

int sampledRows(VmContext* ctx, PageState* s, ImageRecord* image) {
    const int32_t width = image->width[0];
    const int k = image->components;
    const int64_t need = int64_t(width) * k * (image->bitsPerComponent > 8 ? 2 : 1);
    if (width <= 0 || k <= 0 || image->rowBytes < need) return 0;
    const int mode = rowMode(s, image);
    const uint8_t* data = image->data;
    int e = 0;
    for (int32_t r = 0; r < image->rowCount && !e; ++r, data += image->rowBytes) {
        int32_t row = image->firstRow + r;
        // A display list plays every row of an image into each band: rows
        // that fall outside this band are not converted (a page played in
        // many bands converted each row as often).
        double low = 0, high = 0;
        rowReach(image, width, row, &low, &high);
        bool wanted = false;
        for (int32_t i = 0; i < s->out.targetCount && !wanted; ++i)
            wanted = selected(s, i) && (s->roles ? s->roles[i] : 0) != 0 && rowsMeet(s, s->out.targets[i], low, high);
        if (!wanted) continue;
        uint16_t* s16;
        const uint8_t* s8;
        if (!decodeRow(ctx, s, image, data, width, k, &s16, &s8)) return E_VMerror;
        for (int32_t i = 0; i < s->out.targetCount && !e; ++i) {
            if (!selected(s, i)) continue;
            BandBuffer* b = s->out.targets[i];
            const int role = s->roles ? s->roles[i] : 0;
            if (role == 0 || !rowsMeet(s, b, low, high)) continue;
            e = pageConvertImageRows(ctx, s, b, image, role, row, mode, s16, s8);
        }
    }
    return e;
}

int maskRows(VmContext* ctx, PageState* s, ImageRecord* image) {
    ImageRowRecord row{};
    std::memcpy(row.matrix, image->matrix, sizeof row.matrix);
    row.kind = uint8_t(imageMode(image));
    row.width = image->width[0];
    if (row.width <= 0 || int64_t(image->rowBytes) * 8 < row.width) return 0;
    row.samples = image->data;
    int e = 0;
    for (int32_t r = 0; r < image->rowCount && !e; ++r, row.samples += image->rowBytes) {
        row.row = image->firstRow + r;
        for (int32_t i = 0; i < s->out.targetCount && !e; ++i) {
            if (!selected(s, i)) continue;
            BandBuffer* b = s->out.targets[i];
            if (markBegin(ctx, s, true, false)) e = b->procs->imageMaskRow(ctx, b, s->imageClip, &row);
            markEnd(ctx);
        }
    }
    return e;
}

int pageImageData(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    PageState* s = stateOf(n);
    if (!s || !s->imageClip || shapeIsEmpty(s->imageClip)) return 0;
    if (!image->hasData || !image->data || image->rowCount < 1) return 0;
    return image->kind == 0 ? maskRows(ctx, s, image) : sampledRows(ctx, s, image);
}

}  // namespace

bool pageTakesCells(VmContext* ctx, DeviceNode* n, int8_t* order) {
    const PageState* s = n ? stateOf(n) : nullptr;
    if (!s || !s->image || !s->imageClip || !s->roles || s->out.targetCount != 1 || !selected(s, 0) || s->roles[0] < 2)
        return false;
    const ImageRecord* image = s->image;
    const BandBuffer* b = s->out.targets[0];
    if (image->kind == 0 || image->components != 3 || image->bitsPerComponent != 8 || image->decode || image->lookup ||
        (b->flags & PRF_ONE) || b->colourModel != 1 || !b->procs->imageRow8)
        return false;
    for (int q = 0; q < 4; ++q) order[q] = int8_t(b->componentOf[q] & 3);
    return renderRgbCellsArePlain(ctx, image->colour, order);
}

int pagePlaceCells(VmContext* ctx, DeviceNode* n, int32_t row, const float* matrix, const uint32_t* cells,
                   int32_t width) {
    PageState* s = n ? stateOf(n) : nullptr;
    if (!s || !s->image || !s->imageClip || shapeIsEmpty(s->imageClip) || width <= 0 || s->out.targetCount != 1)
        return 0;
    // The row as sampledRows takes it: where it reaches, in the image's mode.
    ImageRecord at = *s->image;
    std::memcpy(at.matrix, matrix, sizeof at.matrix);
    double low = 0, high = 0;
    rowReach(&at, width, row, &low, &high);
    BandBuffer* b = s->out.targets[0];
    if (!selected(s, 0) || !s->roles || s->roles[0] < 2 || !rowsMeet(s, b, low, high)) return 0;
    TargetRun run;
    run.spp = 4;
    run.mask = 0xffffffffull;  // RGB paints every byte of a cell
    return sendRow(ctx, s, b, s->imageClip, row, at.matrix, rowMode(s, &at), reinterpret_cast<const uint8_t*>(cells),
                   width, false, run);
}

namespace {

int endOne(VmContext* ctx, BandBuffer* b, void*) { return b->procs->imageEnd ? b->procs->imageEnd(ctx, b) : 0; }

int pageImageEnd(VmContext* ctx, DeviceNode* n) {
    PageState* s = stateOf(n);
    if (!s) return 0;
    if (s->overrideColour.family) colourRelease(ctx, &s->overrideColour);
    std::memset(&s->overrideColour, 0, sizeof s->overrideColour);
    release(ctx, s->imageClip);
    release(ctx, s->imageRegion);
    memFree(ctx, s->rowBuffer);
    memFree(ctx, s->indexBuffer);
    s->rowBuffer = nullptr;
    s->indexBuffer = nullptr;
    s->rowBufferSize = s->indexBufferSize = 0;
    s->image = nullptr;
    renderFreeScratch(ctx);
    const int e = eachTarget(s, endOne, ctx, nullptr, false);
    gsCurrent(ctx)->sp.paintFlags &= ~uint32_t(PF_COMBINE);
    return e;
}

// --- Blend sample blocks -----------------------------------------------------------------------------

// Memory of one blend block, freed on every way out.
struct BlendBuffers {
    VmContext* ctx;
    std::vector<void*> blocks;
    void* take(size_t bytes) {
        void* p = memAlloc(ctx, bytes);
        if (p) blocks.push_back(p);
        return p;
    }
    ~BlendBuffers() {
        for (void* p : blocks) memFree(ctx, p);
    }
};

// One target's plane of the block: every ramp entry converted once, and the
// sign of change of each of its channels (for the dither).
struct BlendPlane {
    int role = 0;
    bool deep = false;
    TargetRun run;
    const uint8_t* plane = nullptr;
    int32_t signs[4] = {};
    uint8_t* row = nullptr;
};

void planeSigns(BlendPlane* p, int32_t entries) {
    const int step = p->run.spp;
    for (int q = 0; q < step; ++q) {
        auto at = [&](int64_t i) -> int32_t {
            const int64_t k = i * step + q;
            return p->deep ? reinterpret_cast<const uint16_t*>(p->plane)[k] : p->plane[k];
        };
        const int32_t a = at(0), z = at(entries - 1);
        p->signs[q] = a < z ? 1 : a > z ? -1 : 0;
    }
}

// The dither of one device row: n from -4 to 3 added to every sample of a
// separation, and to every channel of a composite pixel that rises along the
// ramp (taken off one that falls).
void ditherRow(VmContext* ctx, const BlendPlane& p, uint8_t* row, int32_t width) {
    const int32_t top = p.deep ? 65535 : 255;
    const int step = p.run.spp;
    for (int64_t i = 0; i < int64_t(width) * step; ++i) {
        const int32_t sign = step == 1 ? 1 : p.signs[i % step];
        if (sign == 0) continue;
        const int32_t n = int32_t(colourBlendRandom(ctx) << 7) >> 29;
        if (p.deep) {
            auto* w = reinterpret_cast<uint16_t*>(row);
            w[i] = uint16_t(std::clamp(int32_t(w[i]) + sign * n, 0, top));
        } else {
            row[i] = uint8_t(std::clamp(int32_t(row[i]) + sign * n, 0, top));
        }
    }
}

int pageRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                    const void* geometry, int shape, int bits, int64_t start, DeviceNode* n) {
    PageState* s = stateOf(n);
    if (!data || !colour || !geometry || count < 1 || format < 0 || format > BLEND_PACKED || (bits != 8 && bits != 16) ||
        start < 0 || start >= count)
        return E_rangecheck;
    const int skip = format == BLEND_PACKED ? int(start) : 0;
    const int c = colourBlendComponents(colour);
    // Colours the targets' converters do not take are painted as images, as
    // before this device took blends.
    ImageRecord probe{};
    probe.kind = 1;
    probe.colour = colour;
    if (!s || s->imageClip || imageComponents(&probe) != c) {
        if (!devDefaultRadialBlend) return E_unimplemented;
        return devDefaultRadialBlend(ctx, data, count, format, colour, pad, geometry, shape, bits, start, n);
    }
    float m[6];
    std::memcpy(m, geometry, sizeof m);
    for (float v : m)
        if (!std::isfinite(v)) return 0;
    BlendBuffers buffers{ctx, {}};
    // 16-bit samples for a first target without 16-bit rows: their high bytes.
    if (bits == 16 && s->out.targetCount && !s->out.targets[0]->procs->imageRow16) {
        bits = 8;
        if (format == BLEND_PACKED) {
            const size_t total = size_t(count) * size_t(c);
            auto* high = static_cast<uint8_t*>(buffers.take(total));
            if (!high) return E_VMerror;
            for (size_t i = 0; i < total; ++i) {
                uint16_t w;
                std::memcpy(&w, static_cast<const uint8_t*>(data) + 2 * i, 2);
                high[i] = uint8_t(w >> 8);
            }
            data = high;
        }
    }
    PathObj* regionPath = pathFromIntRectSnapMatrix(ctx, m, 0, 0, 1, 1);
    if (!regionPath) return E_VMerror;
    ColourRecord copy;
    std::memcpy(&copy, colour, sizeof copy);
    int entries = format == BLEND_PACKED ? count - skip : count;
    const uint8_t* samples = nullptr;
    bool owned = false;
    // The dither takes each target channel's way from its converted plane.
    int e = colourConvertSamples(ctx, data, format, &copy, &entries, pad, &samples, &owned, nullptr, bits);
    if (e) {
        pathRelease(ctx, regionPath);
        return e;
    }
    if (owned) buffers.blocks.push_back(const_cast<uint8_t*>(samples));
    if (entries == 1) {
        e = blendFillSingle(ctx, regionPath, &copy, samples, bits, c, m, n);
        pathRelease(ctx, regionPath);
        return e == VM_NOTHANDLED ? 0 : e;
    }
    // The region: the block's square inside the device clip.
    ShapeObj* region = nullptr;
    {
        const VmValue clip = deviceClip(ctx, s);
        if (vmIsCode(clip)) {
            pathRelease(ctx, regionPath);
            return int(clip);
        }
        const VmValue raw = shapeFromPath(ctx, regionPath, 0, shapeOf(clip));
        pathRelease(ctx, regionPath);
        const VmValue in = vmIsCode(raw) ? raw : shapeIntersect(ctx, shapeOf(raw), shapeOf(clip), 0);
        if (!vmIsCode(raw)) shapeReleaseRef(ctx, shapeOf(raw));
        shapeReleaseRef(ctx, shapeOf(clip));
        if (vmIsCode(in)) return int(in);
        region = shapeOf(in);
    }
    struct RegionRef {
        VmContext* ctx;
        ShapeObj* shape;
        ~RegionRef() { shapeReleaseRef(ctx, shape); }
    } regionRef{ctx, region};
    if (shapeIsEmpty(region)) return 0;
    // The ramp as it stands in the raster: packed blocks keep every entry and
    // leave the first `skip` out of the rings.
    const int ramp = format == BLEND_PACKED ? count : entries;
    const int32_t stored = format == BLEND_PACKED ? std::max(count - skip, 1) : entries;
    float cell[6];
    int32_t W = 0, H = 0;
    if (!blendGeometry(m, ramp - skip, 1.0f, cell, &W, &H)) return 0;
    int32_t window[4];
    if (!colourBlendWindow(cell, W, float(region->xmin), float(region->ymin), float(region->xmax),
                           float(region->ymax), window))
        return 0;
    const int32_t wx0 = window[0], wy0 = window[1], width = window[2] - window[0];
    const int32_t wy1 = window[3];
    const float shift[6] = {1, 0, 0, 1, float(wx0), float(wy0)};
    float wm[6];
    gsMatrixMultiply(wm, shift, cell);
    // The block as the targets' image procedures see it.
    ImageRecord block{};
    block.kind = 1;
    block.bitsPerComponent = bits;
    std::memcpy(block.matrix, wm, sizeof wm);
    block.orientation = wm[1] == 0 && wm[2] == 0 ? 1 : wm[0] == 0 && wm[3] == 0 ? 2 : 0;
    block.width[0] = width;
    block.rows[0] = wy1 - wy0;
    block.colour = &copy;
    block.components = c;
    block.intent = gsCurrent(ctx)->intent;
    const int mode = block.orientation;
    // Each selected target's plane, converted once from the ramp.
    const int32_t padded = (stored + 3) & ~3;
    const bool gray = c == 1 && (copy.family & 0xffff) == FAM_GRAY;
    const uint8_t* high = samples;
    if (bits == 16) {
        auto* h = static_cast<uint8_t*>(buffers.take(size_t(stored) * size_t(c)));
        if (!h) return E_VMerror;
        for (size_t i = 0; i < size_t(stored) * size_t(c); ++i) h[i] = uint8_t(reinterpret_cast<const uint16_t*>(samples)[i] >> 8);
        high = h;
    }
    std::vector<BlendPlane> planes(size_t(s->out.targetCount));
    for (int32_t i = 0; i < s->out.targetCount; ++i) {
        if (!selected(s, i)) continue;
        BandBuffer* b = s->out.targets[i];
        BlendPlane& p = planes[size_t(i)];
        p.role = pageTargetRole(ctx, b, &block);
        if (p.role == 0) continue;
        if (p.role == 1) {
            if ((e = eraseFill(ctx, s, b, region))) return e;
            continue;
        }
        p.deep = bits == 16 && b->procs->imageRow16 != nullptr;
        auto* plane = static_cast<uint8_t*>(buffers.take(runBytes(b, padded, p.deep)));
        p.row = static_cast<uint8_t*>(buffers.take(runBytes(b, width, p.deep)));
        if (!plane || !p.row) return E_VMerror;
        std::memset(plane, 0, runBytes(b, padded, p.deep));
        if ((e = convertForTarget(ctx, b, &copy, gray, p.deep ? samples : high, stored, p.deep, plane, &p.run)))
            return e;
        if (!p.run.paints) {
            p.role = 0;
            continue;
        }
        p.plane = plane;
        planeSigns(&p, stored);
    }
    auto* map = static_cast<int32_t*>(buffers.take(size_t(width) * sizeof(int32_t)));
    if (!map) return E_VMerror;
    markBegin(ctx, s, false, false);
    BeginArgs args{&block, region};
    for (int32_t i = 0; i < s->out.targetCount && !e; ++i)
        if (selected(s, i)) e = beginOne(ctx, s->out.targets[i], &args);
    markEnd(ctx);
    static const int ditherKey = upBoolIndex("DitherBlends");
    const bool dither = ditherKey >= 0 && upBool(ctx, ditherKey);
    // Rows in pairs from the rim inwards, k = 0 to H / 2: row k (from the
    // window's first row on) and row H - 1 - k (up to its last) are the same,
    // the middle one (k = H / 2) sent alone. Dithered, every pair draws its
    // numbers whether or not its rows are sent, so the noise of a row does
    // not depend on the window; undithered, the pairs sending nothing are
    // passed over.
    const int32_t half = H / 2;
    const int32_t first = dither ? 0 : std::min(wy0, std::max(0, H - wy1));
    for (int32_t k = first; k <= half && !e; ++k) {
        const int32_t mirror = H - 1 - k;
        const bool upper = k >= wy0, lower = k != half && mirror < wy1;
        if (!upper && !lower && !dither) continue;
        blendIndexRow(ramp, skip, shape, W, k, wx0, wx0 + width, map);
        for (int32_t i = 0; i < s->out.targetCount && !e; ++i) {
            const BlendPlane& p = planes[size_t(i)];
            if (!p.plane) continue;
            BandBuffer* b = s->out.targets[i];
            const size_t px = size_t(p.run.spp) * (p.deep ? 2 : 1);
            for (int32_t x = 0; x < width; ++x) std::memcpy(p.row + size_t(x) * px, p.plane + size_t(map[x]) * px, px);
            if (dither) ditherRow(ctx, p, p.row, width);
            if (upper) e = sendRow(ctx, s, b, region, k - wy0, wm, mode, p.row, width, p.deep, p.run);
            if (!e && lower) e = sendRow(ctx, s, b, region, mirror - wy0, wm, mode, p.row, width, p.deep, p.run);
        }
    }
    for (int32_t i = 0; i < s->out.targetCount; ++i)
        if (selected(s, i))
            if (const int end = endOne(ctx, s->out.targets[i], nullptr); end && !e) e = end;
    renderFreeScratch(ctx);
    gsCurrent(ctx)->sp.paintFlags &= ~uint32_t(PF_COMBINE);
    return e;
}

// --- Page start and control ------------------------------------------------------------------------

int pageBeginPage(VmContext* ctx, DeviceNode*) {
    GsState* gs = gsCurrent(ctx);
    const PageDeviceRecord* pd = gs->pd;
    if (!pd || !pd->separations) return 0;
    const VmValue alpha = nameFromCString(ctx, "ORVOAlphaAsSpot");
    bool wanted = false;
    for (const VmValue* v = pd->separations; *v; ++v) wanted = wanted || *v == alpha;
    if (!wanted) return 0;
    for (DeviceNode* node = gs->chain; node; node = node->next) {
        if (!(node->flags & DEV_PAGE) || !node->desc) continue;
        if (std::strcmp(node->desc->name, "@pagefront") == 0) return 0;
        if (std::strcmp(node->desc->name, "@page") == 0) {
            const DeviceDescriptor* front = devFindDescriptor(ctx, "@pagefront");
            if (!front || front == &kDevBad) return E_undefined;
            return devInsertAt(ctx, front, node);
        }
    }
    return 0;
}

int overrideOne(VmContext* ctx, BandBuffer* b, void* a) {
    return b->procs->setMarkColour ? b->procs->setMarkColour(ctx, b, static_cast<const ColourRecord*>(a)) : 0;
}

int32_t firstWord(const void* block, size_t size) {
    int32_t v = 0;
    if (block && size >= sizeof v) std::memcpy(&v, block, sizeof v);
    return v;
}

int pageControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* n) {
    PageState* s = stateOf(n);
    if (!s) return devForwardControl(ctx, code, block, size, n->next);
    GsState* gs = gsCurrent(ctx);
    PageOutput* out = &s->out;
    switch (code) {
    case 1:
        if (!(s->deviceFlags & 1)) {
            if (s->overrideColour.family) colourRelease(ctx, &s->overrideColour);
            std::memset(&s->overrideColour, 0, sizeof s->overrideColour);
            if (int e = flushTargets(ctx, s)) return e;
        }
        s->deviceFlags &= ~1u;
        return 0;
    case 2: {
        if (!out->output) return 0;
        const PageDeviceRecord* pd = gs->pd;
        const int clear = pd && !(pd->pageFlags & PDF_KEEP_PAGE) ? 1 : 0;
        return out->output(ctx, out, pd ? pd->copies : 1, clear, pd ? pd->pageCount - 1 : 0);
    }
    case 3:
        s->band = nullptr;
        return 0;
    case 4: {
        // The page operators begin a page with a one-byte block; without
        // one it is a page ended short (a band abandoned, a pass that
        // failed), and no new page is begun over what the output still holds.
        if (!block || size == 0) return 0;
        int built = 0;
        if (s->dirty) {
            built = pageBuildTargets(ctx, s);
            s->dirty = 0;
            const int h = devForwardSetHalftone(ctx, 0, devHead(ctx));
            if (built) return built;
            if (h && h != VM_NOTHANDLED) return h;
        }
        if (out->beginPage) return out->beginPage(ctx, out, firstWord(block, size) & 0xff);
        return devInitGraphics(ctx);
    }
    case 5: {
        // The argument, when there is one, points at the request's device keys.
        void* keys = size == sizeof(void*) ? block : nullptr;
        const int r = out->pageSetup ? out->pageSetup(ctx, out, gs->pd, keys) : 0;
        s->dirty = 1;
        return r;
    }
    case 6: return out->sixth ? out->sixth(ctx, out) : 0;
    case 8: {
        // The output device makes the page device dictionary; the state takes it with its record.
        if (!out->makeRecord) return 0;
        const VmValue made = out->makeRecord(ctx, out);
        if (vmIsCode(made)) return made ? int(made) : E_configurationerror;
        PageDeviceRecord* r = pageRecordOf(made);
        if (!r) {
            objRelease(ctx, made);
            return E_configurationerror;
        }
        if (vmIsHeap(gs->pageDevice)) objRelease(ctx, gs->pageDevice);
        gs->pageDevice = made;
        gs->pd = r;
        return 0;
    }
    case 9:
        if (size == sizeof(DisclistBandSize) && block) {
            // The band walk asks for the band's rows and columns.
            if (out->targetCount == 0 || !out->banded) return VM_NOTHANDLED;
            // A walk starts at the page's first band.
            if (s->band && out->targets[0]->y0 != s->band->firstRow)
                if (int e = pageShiftBands(ctx, s, 0, s->band->firstRow - out->targets[0]->y0)) return e;
            const BandBuffer* b = out->targets[0];
            DisclistBandSize answer{b->y1 - b->y0, b->x1 - b->x0};
            std::memcpy(block, &answer, sizeof answer);
            return 0;
        }
        if (size != sizeof(PageBandRecord) || !block) return E_rangecheck;
        s->band = static_cast<PageBandRecord*>(block);
        s->dirty = 0;
        return pageBuildTargets(ctx, s);
    case 10: {
        if (!block || size < 2 * sizeof(int32_t)) return E_rangecheck;
        int32_t d[2];
        std::memcpy(d, block, sizeof d);
        return pageShiftBands(ctx, s, d[0], d[1]);
    }
    // A pass ended: the band steps have put the targets back at the first
    // band themselves, so only the record's separation is taken.
    case 11: return pageBandSeparation(ctx, s);
    case 14: {
        // The page again (a tile area of transparency left to paint): the
        // band walk plays the band once more before it is written out.
        const int32_t word = firstWord(block, size);
        s->deviceFlags = (s->deviceFlags & ~1u) | uint32_t(word & 1);
        pageSetPlaybackFlag(ctx, word);
        return 0;
    }
    case 16:
        if (!block || size != sizeof(ShapeObj*)) return E_rangecheck;
        release(ctx, s->pageRegion);
        if (ShapeObj* r = *static_cast<ShapeObj**>(block)) {
            const VmValue held = shapeRetain(ctx, r);
            if (vmIsCode(held)) return int(held);
            s->pageRegion = shapeOf(held);
        }
        return 0;
    case 32: return pageShiftBands(ctx, s, firstWord(block, size), 0);
    case 0x10501: return 0;
    case 0x10502: {
        if (!block || size != sizeof(ShapeObj*)) return E_rangecheck;
        const VmValue c = deviceClip(ctx, s);
        if (vmIsCode(c)) return int(c);
        *static_cast<ShapeObj**>(block) = shapeOf(c);
        return 0;
    }
    case 0x10503:
        if (!block || size != sizeof(PageOutput*)) return E_rangecheck;
        *static_cast<PageOutput**>(block) = out;
        return 0;
    case 0x10504: {
        if (size % sizeof(PageRasterFormat) != 0 || size / sizeof(PageRasterFormat) > 4096) return E_rangecheck;
        PageRasterFormat* copy = nullptr;
        if (size) {
            copy = static_cast<PageRasterFormat*>(memAlloc(ctx, size));
            if (!copy) return E_VMerror;
            std::memcpy(copy, block, size);
        }
        memFree(ctx, out->formats);
        out->formats = copy;
        out->formatCount = int32_t(size / sizeof(PageRasterFormat));
        s->dirty = 1;
        return 0;
    }
    case 0x10505:
    case 0x10507: {
        memFree(ctx, out->selection);
        out->selection = nullptr;
        out->selectionCount = 0;
        if (!block || size == 0) return 0;
        if (size > 65536) return E_rangecheck;
        out->selection = static_cast<uint8_t*>(memAlloc(ctx, size));
        if (!out->selection) return E_VMerror;
        std::memcpy(out->selection, block, size);
        out->selectionCount = int32_t(size);
        return 0;
    }
    case 0x10506:
    case 0x10508: out->selectionMask = uint32_t(firstWord(block, size)); return 0;
    case 0x10509:
        out->passes = std::max<int32_t>(1, std::min<int32_t>(firstWord(block, size), 64));
        s->dirty = 1;
        return 0;
    case 0x10A0F: {
        if (s->overrideColour.family) colourRelease(ctx, &s->overrideColour);
        std::memset(&s->overrideColour, 0, sizeof s->overrideColour);
        const auto* c = static_cast<const ColourRecord*>(block);
        if (!c || (c->family & FAM_PATTERN)) return 0;
        if (int e = colourCopy(ctx, &s->overrideColour, 0, c)) return e;
        return eachTarget(s, overrideOne, ctx, &s->overrideColour, false);
    }
    case 0x10A12:
        s->deviceFlags = block ? (s->deviceFlags | 2u) : (s->deviceFlags & ~2u);
        return 0;
    case 0x14012:
    case 0x14013:
        // Marks that must reach the targets at once pass the layer lists by, and back.
        flushTargets(ctx, s);
        if (simulating(ctx) && out->targetCount && out->targets[0]->layer)
            return ras_list_set_bypass(ctx, out->targets, out->targetCount, code == 0x14012);
        return 0;
    case 0x14022:
        if (!block || size < sizeof(int32_t)) return E_rangecheck;
        {
            const int32_t one = 1;
            std::memcpy(block, &one, sizeof one);
        }
        return 0;
    default: return devForwardControl(ctx, code, block, size, n->next);
    }
}

const DeviceDescriptor kPage = [] {
    DeviceDescriptor d{};
    d.name = "@page";
    d.flags = 0x10C06013u;
    d.setPath = pageSetPath;
    d.setShape = pageSetShape;
    d.fill = pageFill;
    d.stroke = pageStroke;
    d.clip = pageClip;
    d.glyphMasks = pageGlyphMasks;
    d.imageBegin = pageImageBegin;
    d.imageData = pageImageData;
    d.imageEnd = pageImageEnd;
    d.open = pageOpen;
    d.close = pageClose;
    d.beginPage = pageBeginPage;
    d.radialBlend = pageRadialBlend;
    d.control = pageControl;
    return d;
}();

}  // namespace

const DeviceDescriptor* pageDescriptor() { return &kPage; }

int pageSetPlaybackFlag(VmContext* ctx, int on) { return disclistPlayBandAgain(ctx, on != 0); }

void pageRasterRegister() {
    devAddBuiltin(&kPage);
    devPageTakesCells = pageTakesCells;
    devPagePlaceCells = pagePlaceCells;
}

PageState* pageStateOf(VmContext* ctx) {
    for (DeviceNode* n = gsCurrent(ctx)->chain; n; n = n->next)
        if (n->desc && std::strcmp(n->desc->name, "@page") == 0) return stateOf(n);
    return nullptr;
}

namespace {
// A device in band mode (its band record given at construction) has its
// bands played on several contexts; one that holds whole pages cannot.
int parallelBands(VmContext* ctx) {
    const PageState* s = pageStateOf(ctx);
    return s && s->band ? 1 : 0;
}
}  // namespace

int pageInstallOutput(VmContext* ctx, void* client, PageCloseProc close, PageMakeRecordProc makeRecord,
                      PageBeginProc beginPage, PageOutputProc output, PageSixthProc sixth, PageSetupProc setup) {
    pageSetParallelBandsQuery(parallelBands);
    if (int e = devSetBase(ctx, &kPage)) return e;
    PageOutput* out = nullptr;
    if (int e = devControl(ctx, 0x10503, &out, sizeof out); e || !out) return e ? e : E_configurationerror;
    out->client = client;
    out->close = close;
    out->makeRecord = makeRecord;
    out->beginPage = beginPage;
    out->output = output;
    out->sixth = sixth;
    out->pageSetup = setup;
    out->passes = 1;
    // A newly installed output numbers its pages from the job's base again.
    jobRestartPageNumbers(ctx);
    return 0;
}

// Answers 0 rather than a dictionary: the page-device record's hidden slot
// holds a counted object, and the interface's address there would be released
// as one.
int dlInstall(VmContext* ctx, const PageHostValues* host, const DeviceDescriptor* const* extraDevices,
              const DlCreateParams* params) {
    if (!host) return E_VMerror;
    // The list ends at its null; a run past 64 is no list a device gives.
    int32_t count = 0;
    while (extraDevices && extraDevices[count])
        if (++count > 64) return E_limitcheck;
    pageSetParallelBandsQuery(parallelBands);
    if (int e = devSetBase(ctx, &kPage)) return e;
    PageOutput* out = nullptr;
    if (int e = devControl(ctx, 0x10503, &out, sizeof out); e || !out) return e ? e : E_configurationerror;
    for (int32_t i = count; i-- > 0;)
        if (int e = devPush(ctx, extraDevices[i])) return e;
    if (int e = devPush(ctx, disclistDescriptor())) return e;
    if (params)
        if (int e = dlCreate(ctx, gsCurrent(ctx)->chain, params)) return e;
    out->client = host->client;
    out->makeRecord = host->makeRecord;
    out->beginPage = host->beginPage;
    out->output = host->output;
    out->sixth = host->sixth;
    out->pageSetup = host->pageSetup;
    out->close = host->close;
    for (int i = 0; i < 4; ++i) out->planeProcs[i] = host->planeProcs[i];
    out->bandLayout = host->bandLayout;
    out->banded = 1;
    out->passes = 1;
    jobRestartPageNumbers(ctx);
    return 0;
}
