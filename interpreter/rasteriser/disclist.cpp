// "@disclist" and the band walk of a recorded page.
#include "disclist.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "graphics.h"
#include "vmsysnamesidx.h"

namespace {

std::atomic<uint64_t> g_arenaBytes{uint64_t(4) << 20};

int disclistOpen(VmContext* ctx, DeviceNode* n) {
    return dlistOpenPage(ctx, n, g_arenaBytes.load(std::memory_order_relaxed));
}


struct BandFrame {
    int32_t stage;
    int32_t passes;
    int32_t bandHeight;
    int32_t bandTop, bandBottom;
    int32_t pageLeft, pageTop, pageRight, pageBottom;
    int32_t* played;
    int (*bandDone)(VmContext* ctx, int32_t top, int32_t bottom, void* user);
    void* user;
    int32_t deviceTop;  // the first row of the devices' bands
    int32_t fromTop;    // bands from the highest rows down
    int32_t moveBands;  // the devices' bands are the bands played (control 9 gave their rows)
    DlList* list;  // counted
    DeviceNode* node;
    int32_t saved;  // a band's graphics state is saved
};

int bandCleanup(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<BandFrame>(f);
    VmContext* ctx = f->ctx;
    if (d->saved) gsRestore(ctx);
    d->saved = 0;
    if (d->list) objRelease(ctx, vmVal(d->list));
    d->list = nullptr;
    // No band is rendered any more. Not the rows of this page's clip: the
    // next page may be taller, and the marks it records above these rows
    // would convert to empty shapes (its blends and soft masks vanished).
    gsClearDeviceBand(ctx);
    return 1;
}

// Starts the current band: its clip and rows, then the list's replay.
int startBand(VmContext* ctx, BandFrame* d) {
    if (!d->fromTop) d->bandBottom = std::min(d->pageBottom, d->bandTop + d->bandHeight);
    if (d->moveBands && d->bandTop != d->deviceTop) {
        DisclistBandMove move{0, d->bandTop - d->deviceTop};
        const int r = devForwardControl(ctx, 10, &move, sizeof move, d->node);
        if (r && r != VM_NOTHANDLED) return r;
        d->deviceTop = d->bandTop;
    }
    if (int e = gsSave(ctx); e && e != VM_NOTHANDLED) return e;
    d->saved = 1;
    const VmValue band = pathNewRect(ctx, float(d->pageLeft), float(d->bandTop), float(d->pageRight), float(d->bandBottom));
    if (vmIsCode(band)) return int(band);
    int r = clipIntersectPath(ctx, pathOf(band), 0);
    if (r == 0) r = devForwardClipPath(ctx, pathOf(band), 0, d->node);
    pathRelease(ctx, pathOf(band));
    if (r && r != VM_NOTHANDLED && r != VM_PUSHED) return r;
    gsSetDeviceBand(ctx, d->bandTop, d->bandBottom);
    if (d->played) ++*d->played;
    DlList* l = d->list;
    r = l->replay(ctx, l, &l->base, &l->base, nullptr, d->node);
    if (r == VM_NOTHANDLED) r = 0;
    return r;
}

VmValue bandStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<BandFrame>(f);
    for (;;) {
        switch (d->stage) {
        case 1:
            if (d->fromTop ? d->bandTop <= d->pageTop : d->bandTop >= d->pageBottom) {
                // A pass is over: the next starts at the first band again.
                if (--d->passes <= 0) {
                    d->stage = 3;
                    continue;
                }
                d->bandTop = d->fromTop ? d->pageBottom : d->pageTop;
            }
            if (d->fromTop) {
                d->bandBottom = d->bandTop;
                d->bandTop = std::max(d->pageTop, d->bandBottom - d->bandHeight);
            }
            if (ctx->interrupt)
                if (const int code = vmPollInterrupt(ctx)) return VmValue(code);
            d->stage = 2;
            {
                const int r = startBand(ctx, d);
                if (r == VM_PUSHED) return VmValue(VM_PUSHED);
                if (r) return VmValue(r);
            }
            continue;
        case 2:
            // The band is played.
            if (d->saved) {
                d->saved = 0;
                if (int e = gsRestore(ctx); e && e != VM_NOTHANDLED && e != VM_PUSHED) return VmValue(e);
            }
            if (d->bandDone)
                if (int e = d->bandDone(ctx, d->bandTop, d->bandBottom, d->user)) return VmValue(e);
            if (!d->fromTop) d->bandTop = d->bandBottom;
            d->stage = 1;
            continue;
        case 3: d->stage = 0; return VmValue(0);
        default: return VmValue(E_VMerror);
        }
    }
}

}  // namespace

const DeviceDescriptor* disclistDescriptor() {
    // The recorder's slots are "@dlist"'s: copied once they are there.
    static const DeviceDescriptor d = [] {
        DeviceDescriptor c = kDevDList;
        c.name = "@disclist";
        c.open = disclistOpen;
        // Forms reach the page list whole (cached and offered through its
        // form procedure), not run mark by mark as under "@dlist".
        c.flags &= ~DEV_DISPLAY_LIST;
        c.form = dlistPageForm;
        return c;
    }();
    return &d;
}

void disclistRegister() {
    dlistRegister();
    devAddBuiltin(disclistDescriptor());
}

void disclistSetArenaBytes(uint64_t bytes) { g_arenaBytes.store(bytes, std::memory_order_relaxed); }

int disclistShowPage(VmContext* ctx, DlList* list, const DisclistShow* show, DeviceNode* node) {
    if (!dlistOf(list) || !show) return E_typecheck;
    GsState* gs = gsCurrent(ctx);
    // The page rectangle: the page device's, else the clip's bounds.
    int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    if (gs->pd && gs->pd->pageRect[1] > gs->pd->pageRect[0] && gs->pd->pageRect[3] > gs->pd->pageRect[2]) {
        x0 = gs->pd->pageRect[0];
        x1 = gs->pd->pageRect[1];
        y0 = gs->pd->pageRect[2];
        y1 = gs->pd->pageRect[3];
    } else if (PathObj* c = gs->clip) {
        if (!(c->boundsState & PB_VALID)) pathComputeBBox(ctx, c);
        x0 = int32_t(std::floor(c->bounds[0]));
        x1 = int32_t(std::ceil(c->bounds[1]));
        y0 = int32_t(std::floor(c->bounds[2]));
        y1 = int32_t(std::ceil(c->bounds[3]));
    }
    if (gs->pd && (gs->pd->pageFlags & 0x400)) {
        // Only the bands that meet the page's marks (bands are whole rows; a
        // mark may touch the pixel row beyond its box).
        const float* b = list->bbox;
        const int32_t from = std::max(y0, int32_t(std::floor(b[1])) - 1), to = std::min(y1, int32_t(std::ceil(b[3])) + 1);
        y0 = from < to ? from : 0;
        y1 = from < to ? to : 0;
    }
    VmFrame* f = vmPushFrameNamed(ctx, bandStep, bandCleanup, 0, SN_at_bandshowpage, sizeof(BandFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<BandFrame>(f);
    d->stage = 1;
    d->passes = std::max(1, show->passes);
    d->pageLeft = x0;
    d->pageRight = x1;
    d->pageTop = y0;
    d->pageBottom = y1;
    int32_t height = show->bandHeight;
    if (height <= 0) {
        DisclistBandSize size{0, 0};
        const int r = devForwardControl(ctx, 9, &size, sizeof size, node);
        if (r && r != VM_NOTHANDLED) {
            vmPopFrame(ctx);
            return r;
        }
        height = size.rows;
        d->moveBands = height > 0;
    }
    d->bandHeight = height > 0 ? height : std::max(1, y1 - y0);
    d->bandDone = show->bandDone;
    d->user = show->user;
    d->fromTop = show->fromTop;
    d->bandTop = d->fromTop ? y1 : y0;
    d->played = show->played;
    objAddRef(vmVal(list));
    d->list = list;
    d->node = node;
    return VM_PUSHED;
}
