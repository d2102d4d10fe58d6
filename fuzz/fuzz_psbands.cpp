// PostScript through the test page device into a small band of each contone,
// pixel and halftoned format (8-bit and 16-bit separation, RGB and CMYK 16-bit
// palette, 24-bit RGB, 64-bit CMYK, 1-bit and packed 4-bit halftoned, 8-bit
// dithered palette): marks of
// any size or position must paint only
// inside the bands. The driver is
// fuzz_psexec's. Every input runs twice: painted directly, and recorded
// through the page display list ("@disclist", in a small arena) and played
// back in bands of 16 rows once the input has ended. With PSBANDS_OVERPRINT_PREVIEW (fuzz_psbandspreview) the marks
// go through the raster layer lists of overprint preview, painted at the end.
#include "bandpagedevice.h"
#include "disclist.h"
#include "graphics.h"
#include "band.h"
#include "vmsysnamesidx.h"

#ifndef PSBANDS_OVERPRINT_PREVIEW
#define PSBANDS_OVERPRINT_PREVIEW false
#endif

namespace {

constexpr int32_t kW = 61, kH = 47;  // odd sizes: rows end inside a word
constexpr int kBands = 9;
BandBuffer* gBands[kBands];

int installPage(VmContext* ctx) {
    const uint32_t keys[kBands] = {bandKey(8, BR_ONE) | 2,    bandKey(16, BR_ONE) | 2, bandKey(16, BR_THREE) | 8,
                                   bandKey(16, BR_FOUR) | 4,  bandKey(24, BR_THREE) | 1, bandKey(64, BR_FOUR) | 4,
                                   bandKey(1, BR_ONE) | 2,    bandKey(4, BR_ONE) | 2,  bandKey(8, BR_THREE) | 1};
    const VmValue r = shapeRect(ctx, 0, 0, kW, kH);
    if (vmIsCode(r)) return int(r);
    for (int i = 0; i < kBands; ++i) {
        BandRequest req{keys[i] | BR_ALLOCATE, 0, nullptr, 0, 0};
        gBands[i] = bandCreate(ctx, &req, shapeOf(r));
        if (bandIsError(gBands[i])) gBands[i] = nullptr;
    }
    shapeReleaseRef(ctx, shapeOf(r));
    for (BandBuffer* b : gBands)
        if (!b) return E_VMerror;
    return bandPageInstall(ctx, gBands, kBands, kW, kH, 36, PSBANDS_OVERPRINT_PREVIEW);
}

int gRun = 0;

// The second run records the page: "@disclist" over the page device, shared
// with the saved states as the page device is.
int startRun(VmContext* ctx) {
    if (int e = installPage(ctx)) return e;
    if (gRun != 1) return 0;
    disclistSetArenaBytes(uint64_t(64) << 10);
    if (int e = devPush(ctx, disclistDescriptor())) return e;
    devShareChainWithSaved(ctx, 0, nullptr);
    return 0;
}

// Once standard input has ended: the recorded page, played in bands.
VmValue playRecorded(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* stage = vmFrameDataAs<int32_t>(f);
    if (*stage) return 0;
    *stage = 1;
    DeviceNode* node = devHead(ctx);
    while (node && !devIsNamed(ctx, node->desc, "@disclist")) node = node->next;
    if (!node) return 0;
    DlList* list = nullptr;
    const int r = devForwardControl(ctx, 0x10002, &list, sizeof list, node);
    devRemoveNode(ctx, node);
    if ((r && r != VM_NOTHANDLED) || !list) return 0;
    const DisclistShow show{16, 1, nullptr, nullptr, nullptr};
    const int e = disclistShowPage(ctx, list, &show, devHead(ctx));
    objRelease(ctx, vmVal(list));
    return e == VM_PUSHED ? VmValue(VM_PUSHED) : VmValue(0);
}

int opStdinBands(VmContext* ctx, VmOperator*) {
    if (gRun == 1) {
        VmFrame* f = vmPushFrameNamed(ctx, playRecorded, nullptr, 0, SN_at_bandshowpage, sizeof(int32_t));
        if (vmFrameFailed(f)) return vmFrameCode(f);
    }
    return vmPushExecutive(ctx);
}

void freeBands(VmContext* ctx) {
    if (gBands[kBands - 1]) bandPageFlush(ctx, gBands, kBands);
    renderFreeScratch(ctx);  // an image an error ended early keeps its edge table
    for (BandBuffer*& b : gBands) {
        bandFree(ctx, b);
        b = nullptr;
    }
}

}  // namespace

#define PSEXEC_BEFORE_INITIALISE() (gsRegister(), formsRegister(), disclistRegister())
#define PSEXEC_AFTER_START(ctx) startRun(ctx)
#define PSEXEC_RUNS 2
#define PSEXEC_BEGIN_RUN(run) (gRun = (run))
#define PSEXEC_STDIN_LOOP opStdinBands
#define PSEXEC_BEFORE_END(ctx) freeBands(ctx)
#define PSEXEC_PRELUDE "initclip "
#include "fuzz_psexec.cpp"
