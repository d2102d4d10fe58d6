// PostScript distilled into a PDF file on "%ram%": the driver is
// fuzz_psexec's (bounded stacks, memory and steps) over a recording page
// with the "@dist" layer on top, so that fills and strokes reach the
// distiller; distshowpage sends the end of page to the layer (with the page
// device's DistEndPage) and distendjob the request "distendjob". A job that
// did not end itself is ended after its input; one job a context, so the two
// operators are undefined once it has ended. distimageparams (filter, switch
// bits, inline threshold) sets the image parameters the images are written by.
#include <cstring>

#include "devrecord.h"
#include "distiller2.h"
#include "distlayers.h"
#include "distpaint.h"
#include "distpart1.h"
#include "filters.h"
#include "graphics.h"
#include "vmdevicekinds.h"

// The one entry of the first half this target replaces: no glyph paths.
int distIsGlyphPath(VmContext*, PathObj*) { return 0; }

namespace {

const IODevice kDistDevices[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                                 {"%temp%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                                 {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};

int pageClip(VmContext* ctx, int code, void* block, size_t size, void*) {
    if (code != 13 || size != sizeof(PathObj*)) return 0;
    const VmValue p = pathNewRect(ctx, 0, 0, 612, 792);
    if (vmIsCode(p)) return int(p);
    *static_cast<PathObj**>(block) = pathOf(p);
    return 0;
}

const DevRecordOptions kPage = {DEV_RASTER | DEV_CLIP_TEST, 7, nullptr, nullptr, pageClip};

DistState gState;
DistContent* gContent = nullptr;
bool gEnded = false;

int opShowPage(VmContext* ctx, VmOperator*) {
    if (!gContent || gEnded) return E_undefined;
    const int r = devControl(ctx, 2, nullptr, 0);
    return r == VM_NOTHANDLED ? 0 : r;
}

int opEndJob(VmContext* ctx, VmOperator*) {
    if (!gContent || gEnded) return E_undefined;
    gEnded = true;
    VmValue name = nameSystem(ctx, SN_distendjob);
    const int r = devControl(ctx, 12, &name, sizeof name);
    return r == VM_NOTHANDLED ? 0 : r;
}

// filter: 0 none, 1 Flate, 2 DCT, 3 LZW, 4 RunLength, 5 CCITTFax; bits: 1 AutoFilter, 2 predictors,
// 4 ASCII85, 8 no reuse of equal images, 16 PDF/A output, 32 Subsample, 64 Average, 128 Bicubic (to
// 36 ppi), 256 ConvertCMYKImagesToRGB, 512 no colour sets.
int opImageParams(VmContext* ctx, VmOperator*) {
    if (!gContent || gEnded) return E_undefined;
    if (!vmHas(ctx, 3)) return E_stackunderflow;
    for (int k = 0; k < 3; ++k)
        if (!vmIsInt(vmArg(ctx, k))) return E_typecheck;
    const int32_t filter = vmIntOf(vmArg(ctx, 2)), bits = vmIntOf(vmArg(ctx, 1)), threshold = vmIntOf(vmArg(ctx, 0));
    static const int kFilters[6] = {0, SN_FlateEncode, SN_DCTEncode, SN_LZWEncode, SN_RunLengthEncode, SN_CCITTFaxEncode};
    if (filter < 0 || filter > 5) return E_rangecheck;
    for (int k = 0; k < 3; ++k) gState.imageFilters[k] = kFilters[filter];
    uint32_t on = DIST_SW_ENCODE_COLOR | DIST_SW_ENCODE_GRAY | DIST_SW_ENCODE_MONO;
    if (bits & 1) on |= DIST_SW_AUTOFILTER_COLOR | DIST_SW_AUTOFILTER_GRAY;
    if (bits & 2) on |= DIST_SW_PREDICTOR_COLOR | DIST_SW_PREDICTOR_GRAY | DIST_SW_PREDICTOR_MONO;
    if (bits & 4) on |= DIST_SW_ASCII85_PAGES;
    const int method = (bits & 128) ? 3 : (bits & 64) ? 2 : (bits & 32) ? 1 : 0;
    if (method) on |= DIST_SW_DOWNSAMPLE_COLOR | DIST_SW_DOWNSAMPLE_GRAY | DIST_SW_DOWNSAMPLE_MONO;
    for (int k = 0; k < 3; ++k) {
        gState.downsampleTypes[k] = method;
        gState.imageResolutions[k] = 36;
    }
    if (bits & 256) on |= DIST_SW_CMYK_TO_RGB;
    gState.offTulnOptimizations = (bits & 512) ? 1 : 0;
    const uint32_t mask = DIST_SW_ENCODE_COLOR | DIST_SW_ENCODE_GRAY | DIST_SW_ENCODE_MONO | DIST_SW_AUTOFILTER_COLOR |
                          DIST_SW_AUTOFILTER_GRAY | DIST_SW_PREDICTOR_COLOR | DIST_SW_PREDICTOR_GRAY |
                          DIST_SW_PREDICTOR_MONO | DIST_SW_ASCII85_PAGES | DIST_SW_DOWNSAMPLE_COLOR |
                          DIST_SW_DOWNSAMPLE_GRAY | DIST_SW_DOWNSAMPLE_MONO | DIST_SW_CMYK_TO_RGB;
    gState.switches = (gState.switches & ~mask) | on;
    gState.offOptimizations = (bits & 8) ? 1 : 0;
    gState.jobPaintFlags = (bits & 16) ? 0x4u : 0;
    gState.inlineImageThreshold = threshold < 0 ? 0 : threshold;
    vmPop(ctx, 3);
    return 0;
}

int start(VmContext* ctx) {
    if (int e = devRecordInstall(ctx, &kPage)) return e;
    std::memset(&gState, 0, sizeof gState);
    gEnded = false;
    static char out[] = "%ram%distill.pdf";
    gState.outputName = out;
    gState.compatLevel = 17;
    gState.userUnit = 1;
    gState.pages.size[0] = 612;
    gState.pages.size[1] = 792;
    gState.pages.crop[0] = gState.pages.nextCrop[0] = 1;
    gState.pages.sdkRotation = -1;
    if (int e = distNewFileState(ctx, &gState)) return e;
    if (int e = distPushLayer(ctx, &gState)) return e;
    if (int e = devControl(ctx, 0x13805, &gContent, sizeof gContent)) return e;
    if (!gContent) return E_VMerror;
    const struct {
        const char* name;
        VmOpProc proc;
    } ops[] = {{"distshowpage", opShowPage}, {"distendjob", opEndJob}, {"distimageparams", opImageParams}};
    for (const auto& o : ops)
        if (int e = vmDefineHostOperator(ctx, o.name, o.proc, 0)) return e;
    VmDict* tarvik = vmNewDict(ctx, 4, 1);
    if (!tarvik) return E_VMerror;
    int e = dictPut(ctx, tarvik, nameFromCString(ctx, "DoImplicitEOJshowpage"), VM_TRUE);
    if (!e) e = dictPut(ctx, tarvik, nameFromCString(ctx, "PageDepth"), vmInt(0));
    if (!e) e = dictPut(ctx, ctx->g->systemdict, nameFromCString(ctx, "TarvikDict"), vmVal(tarvik));
    if (e) objRelease(ctx, vmVal(tarvik));
    return e;
}

// The end of a job that did not end itself, then what the job state holds.
void finish(VmContext* ctx) {
    if (!gContent) return;
    // The content is the layer's: it goes with the chain, and a job that
    // restored below the layer took it with it. Only the live layer's is used.
    DistContent* live = nullptr;
    if (devControl(ctx, 0x13805, &live, sizeof live) != 0) live = nullptr;
    if (live && live == gContent) {
        if (!gEnded) distWriteCatalog(ctx, live, 0, nullptr);
        distResetDocument(ctx, live);
    }
    gContent = nullptr;
    distFreeColourSpaces(ctx, &gState);
    distFreeParams(ctx, &gState);
    for (VmDict* d : {gState.gstateDigests, gState.capturedFunctions, gState.patternNames})
        if (d) objRelease(ctx, vmVal(d));
    distCloseOutput(ctx, &gState);
    distResetObjectStore(ctx, &gState);
    objRelease(ctx, gState.fileId);
    gState.fileId = 0;
}

}  // namespace

#define PSEXEC_BEFORE_INITIALISE() (gsRegister(), filterInstall())
#define PSEXEC_AFTER_START(ctx) start(ctx)
#define PSEXEC_PRELUDE "initgraphics "
#define PSEXEC_BEFORE_END(ctx) finish(ctx)
#define PSEXEC_DEVICES() kDistDevices
#define PSEXEC_AFTER_JOB() ((void)0)
#include "fuzz_psexec.cpp"
