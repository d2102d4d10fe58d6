// The job both distiller fuzz targets run: a recording page of US Letter with
// the "@dist" layer on top writing "%ram%distill.pdf"; distshowpage sends the
// end of page to the layer and distendjob the request "distendjob", each
// undefined once the job has ended. Included once by each target.
#pragma once
#include <cstring>

#include "devrecord.h"
#include "distforms.h"
#include "distiller2.h"
#include "distlayers.h"
#include "distpaint.h"
#include "distpart1.h"
#include "filters.h"
#include "graphics.h"
#include "vmdevicekinds.h"

// The one entry of the first half this target replaces: no glyph paths.
int distGlyphOutlineCount(VmContext*, PathObj*) { return 0; }

namespace {

struct HostOp {
    const char* name;
    VmOpProc proc;
};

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

// The job's start: with jobParams the default distiller parameters are applied
// and the set-up dictionary "distillerstuff" is put in systemdict, so that the
// job's own names reach the layer's requests; extra operators beside the two.
int startJob(VmContext* ctx, bool jobParams, const HostOp* extra, size_t extraCount) {
    if (int e = devRecordInstall(ctx, &kPage)) return e;
    gState = DistState{};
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
    if (jobParams)
        if (int e = distReapplyParams(ctx, &gState)) return e;
    if (int e = distPushLayer(ctx, &gState)) return e;
    if (int e = devControl(ctx, 0x13805, &gContent, sizeof gContent)) return e;
    if (!gContent) return E_VMerror;
    const HostOp ops[] = {{"distshowpage", opShowPage}, {"distendjob", opEndJob}};
    for (const HostOp& o : ops)
        if (int e = vmDefineHostOperator(ctx, o.name, o.proc, 0)) return e;
    for (size_t k = 0; k < extraCount; ++k)
        if (int e = vmDefineHostOperator(ctx, extra[k].name, extra[k].proc, 0)) return e;
    VmDict* tarvik = vmNewDict(ctx, 4, 1);
    if (!tarvik) return E_VMerror;
    int e = dictPut(ctx, tarvik, nameFromCString(ctx, "DoImplicitEOJshowpage"), VM_TRUE);
    if (!e) e = dictPut(ctx, tarvik, nameFromCString(ctx, "PageDepth"), vmInt(0));
    if (!e) e = dictPut(ctx, ctx->g->systemdict, nameFromCString(ctx, "TarvikDict"), vmVal(tarvik));
    if (e) {
        objRelease(ctx, vmVal(tarvik));
        return e;
    }
    if (!jobParams) return 0;
    VmDict* stuff = vmNewDict(ctx, 8, 1);
    if (!stuff) return E_VMerror;
    e = dictPut(ctx, ctx->g->systemdict, nameFromCString(ctx, "distillerstuff"), vmVal(stuff));
    if (e) objRelease(ctx, vmVal(stuff));
    return e;
}

// The end of a job that did not end itself, then what the job state holds.
void finishJob(VmContext* ctx) {
    if (!gContent) return;
    // The content is the layer's: it goes with the chain, and a job that
    // restored below the layer took it with it. Only the live layer's is used.
    DistContent* live = nullptr;
    if (devControl(ctx, 0x13805, &live, sizeof live) != 0) live = nullptr;
    // Picture levels left open end first, as distendjob ends them: the
    // layer's content is the innermost level's until then.
    if (live && live->pictureParent && live->layerNode) {
        distEndAllLevels(ctx, live->layerNode);
        if (devControl(ctx, 0x13805, &live, sizeof live) != 0) live = nullptr;
    }
    if (live && live == gContent) {
        if (!gEnded) distWriteCatalog(ctx, live, 0, nullptr);
        distResetDocument(ctx, live);
    } else {
        // The layer went with a restore below it and took its content along:
        // the document the job state holds (pages shown, their tree) is freed
        // through a bare content of the job.
        DistContent bare;
        std::memset(&bare, 0, sizeof bare);
        bare.job = &gState;
        distResetDocument(ctx, &bare);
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
