// The execution of PostScript with the graphics operators (paths, matrices,
// clipping, strokes, painting, gstate objects, user paths) over a raster
// recording device whose trace goes nowhere; a filter in front of it
// scan-converts every path it is given (strokes through the stroker) under
// the current clip. The page cannot paint masked images, asks for
// interpolation and has a page device record of 72 dpi, so images go through
// the image devices. The driver is fuzz_psexec's.
#include "blend.h"
#include "devrecord.h"
#include "graphics.h"
#include "vmcore.h"
#include "vmnames.h"

namespace {


// The page clip the device answers for initclip (a US Letter page at 72 dpi).
int pageClip(VmContext* ctx, int code, void* block, size_t size, void*) {
    if (code != 13 || size != sizeof(PathObj*)) return 0;
    const VmValue p = pathNewRect(ctx, 0, 0, 612, 792);
    if (vmIsCode(p)) return int(p);
    *static_cast<PathObj**>(block) = pathOf(p);
    return 0;
}

const DevRecordOptions kPage = {DEV_RASTER | DEV_CLIP_TEST | DEV_NO_MASKED_IMAGES | DEV_WANTS_INTERP | DEV_PATTERNS, 7, nullptr, nullptr, pageClip};

// Converts the path as a raster device would, then passes it on.
int rasterise(VmContext* ctx, PathObj* path, int rule, DeviceNode* node) {
    const VmValue clip = clipCurrentShape(ctx);
    const VmValue s = shapeFromPath(ctx, path, rule, vmIsCode(clip) ? nullptr : shapeOf(clip));
    if (!vmIsCode(s)) shapeReleaseRef(ctx, shapeOf(s));
    return devForwardSetPath(ctx, path, rule, node->next);
}

const DeviceDescriptor kRasteriser = [] {
    DeviceDescriptor d{};
    d.name = "@fuzzraster";
    d.setPath = rasterise;
    return d;
}();

// A 72 dpi page device record, so that the image preparation measures source
// pixels per device pixel and reduces images (the recorder has none); made
// afresh for every run, so that no run sees what another left in it.
PageDeviceRecord* pageRecord() {
    static PageDeviceRecord page;
    page = PageDeviceRecord{};
    page.xres = page.yres = 72;
    for (float* m : {page.baseMatrix, page.defaultMatrix, page.installMatrix, page.deviceScale}) m[0] = m[3] = 1;
    return &page;
}

// The blend and fountain-fill operator objects of the built-in procedures,
// reachable by name for the inputs (no procedure stands for them otherwise).
int defineFountains(VmContext* ctx) {
    struct Op {
        const char* name;
        int sysName, variant;
    };
    static const Op ops[] = {
        {"_ftlfill_", SN__ftlfill_, 0},   {"_ftrfill_", SN__ftrfill_, 0},   {"_ftl4fill_", SN__ftl4fill_, 0},
        {"_ftl4fillx", SN__ftl4fill_, 1}, {"_ftr4fill_", SN__ftr4fill_, 0}, {"_ftr4fillx", SN__ftr4fill_, 1},
        {"_linImg_", SN__linImg_, 0},     {"_lf4fill_", SN__lf4fill_, 0},   {"_lf4fill2", SN__lf4fill_, 2},
        {"_lf4fill3", SN__lf4fill_, 3},   {"_rf4fill_", SN__rf4fill_, 0},   {"_rf4fill2", SN__rf4fill_, 2},
        {"_rf4fill3", SN__rf4fill_, 3},   {"_rf4fill6", SN__rf4fill_, 6},   {"_rf4fill7", SN__rf4fill_, 7},
    };
    VmDict* sys = ctx->g->systemdict;
    for (const Op& o : ops) {
        const VmValue op = gsFountainOperator(ctx, o.sysName, o.variant);
        if (vmIsCode(op)) return int(op);
        if (int e = dictPut(ctx, sys, nameFromCString(ctx, o.name), op)) return e;
    }
    static const char* const blends[4] = {"_blnd_", "_blnd1", "_xblnd_", "_xblnd3"};
    for (int v = 0; v < 4; ++v) {
        const VmValue op = gsBlendOperator(ctx, v);
        if (vmIsCode(op)) return int(op);
        if (int e = dictPut(ctx, sys, nameFromCString(ctx, blends[v]), op)) return e;
    }
    const VmValue rd = gsRdBlendOperator(ctx, VM_NULL);
    if (vmIsCode(rd)) return int(rd);
    if (int e = dictPut(ctx, sys, nameFromCString(ctx, "_rdBlend_"), rd)) {
        objRelease(ctx, rd);
        return e;
    }
    return 0;
}

int installPage(VmContext* ctx) {
    if (int e = devRecordInstall(ctx, &kPage)) return e;
    gsCurrent(ctx)->pd = pageRecord();
    if (int e = defineFountains(ctx)) return e;
    return devPush(ctx, &kRasteriser);
}

}  // namespace

#define PSEXEC_BEFORE_INITIALISE() gsRegister()
#define PSEXEC_AFTER_START(ctx) installPage(ctx)
#define PSEXEC_PRELUDE "initgraphics "
#include "fuzz_psexec.cpp"
