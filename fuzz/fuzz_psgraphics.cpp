// The execution of PostScript with the graphics operators (paths, matrices,
// clipping, strokes, painting, gstate objects, user paths) over a raster
// recording device whose trace goes nowhere; a filter in front of it
// scan-converts every path it is given (strokes through the stroker) under
// the current clip. The page cannot paint masked images, asks for
// interpolation and has a page device record of 72 dpi, so images go through
// the image devices. The driver is fuzz_psexec's.
#include "devrecord.h"
#include "graphics.h"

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

int installPage(VmContext* ctx) {
    if (int e = devRecordInstall(ctx, &kPage)) return e;
    gsCurrent(ctx)->pd = pageRecord();
    return devPush(ctx, &kRasteriser);
}

}  // namespace

#define PSEXEC_BEFORE_INITIALISE() gsRegister()
#define PSEXEC_AFTER_START(ctx) installPage(ctx)
#define PSEXEC_PRELUDE "initgraphics "
#include "fuzz_psexec.cpp"
