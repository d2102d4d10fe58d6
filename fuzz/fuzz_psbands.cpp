// PostScript through the test page device into a small band of each contone,
// pixel and halftoned format (8-bit and 16-bit separation, RGB and CMYK 16-bit
// palette, 24-bit RGB, 64-bit CMYK, 1-bit and packed 4-bit halftoned, 8-bit
// dithered palette): marks of
// any size or position must paint only
// inside the bands. The driver is
// fuzz_psexec's. With PSBANDS_OVERPRINT_PREVIEW (fuzz_psbandspreview) the marks
// go through the raster layer lists of overprint preview, painted at the end.
#include "bandpagedevice.h"
#include "graphics.h"
#include "band.h"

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

void freeBands(VmContext* ctx) {
    if (gBands[kBands - 1]) bandPageFlush(ctx, gBands, kBands);
    renderFreeScratch(ctx);  // an image an error ended early keeps its edge table
    for (BandBuffer*& b : gBands) {
        bandFree(ctx, b);
        b = nullptr;
    }
}

}  // namespace

#define PSEXEC_BEFORE_INITIALISE() gsRegister()
#define PSEXEC_AFTER_START(ctx) installPage(ctx)
#define PSEXEC_BEFORE_END(ctx) freeBands(ctx)
#define PSEXEC_PRELUDE "initclip "
#include "fuzz_psexec.cpp"
