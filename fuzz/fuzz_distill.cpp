// PostScript distilled into a PDF file on "%ram%": the driver is
// fuzz_psexec's (bounded stacks, memory and steps) over a recording page
// with the "@dist" layer on top, so that fills and strokes reach the
// distiller; distshowpage sends the end of page to the layer (with the page
// device's DistEndPage) and distendjob the request "distendjob". A job that
// did not end itself is ended after its input; one job a context, so the two
// operators are undefined once it has ended. The font operators are there:
// shows reach the layer as text runs. distimageparams (filter, switch
// bits, inline threshold) sets the image parameters the images are written by.
// distdefinefont (a font) and distreversecmap (an array and a dictionary) are
// the layer's requests "dist_definefont" and "distreversecmap", as the job's
// set-up sends them: host fonts are looked for among the job's HostFontInfo,
// FontNameToSignature and CIDRemap resources.
#include "distfuzzjob.h"
#include "fonts.h"

namespace {

// filter: 0 none, 1 Flate, 2 DCT, 3 LZW, 4 RunLength, 5 CCITTFax; bits: 1 AutoFilter, 2 predictors,
// 4 ASCII85, 8 no reuse of equal images, 16 PDF/A output, 32 Subsample, 64 Average, 128 Bicubic (to
// 36 ppi), 256 ConvertCMYKImagesToRGB, 512 no colour sets, 1024 ImageDirectIndexed.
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
    gState.switches2 = (bits & 1024) ? gState.switches2 | DIST_SW2_IMAGE_DIRECT_INDEXED
                                     : gState.switches2 & ~uint32_t(DIST_SW2_IMAGE_DIRECT_INDEXED);
    gState.offOptimizations = (bits & 8) ? 1 : 0;
    gState.jobPaintFlags = (bits & 16) ? 0x4u : 0;
    gState.inlineImageThreshold = threshold < 0 ? 0 : threshold;
    vmPop(ctx, 3);
    return 0;
}

int request(VmContext* ctx, const char* which) {
    if (!gContent || gEnded) return E_undefined;
    VmValue name = nameFromCString(ctx, which);
    const int r = devControl(ctx, 12, &name, sizeof name);
    return r == VM_NOTHANDLED ? 0 : r;
}
int opDefineFont(VmContext* ctx, VmOperator*) { return request(ctx, "dist_definefont"); }
int opReverseCMap(VmContext* ctx, VmOperator*) { return request(ctx, "distreversecmap"); }

int start(VmContext* ctx) {
    const HostOp extra[] = {
        {"distimageparams", opImageParams}, {"distdefinefont", opDefineFont}, {"distreversecmap", opReverseCMap}};
    return startJob(ctx, false, extra, 3);
}

}  // namespace

#define PSEXEC_BEFORE_INITIALISE() (gsRegister(), filterInstall(), fontsRegister())
#define PSEXEC_AFTER_START(ctx) start(ctx)
#define PSEXEC_PRELUDE "initgraphics "
#define PSEXEC_BEFORE_END(ctx) finishJob(ctx)
#define PSEXEC_DEVICES() kDistDevices
#define PSEXEC_AFTER_JOB() ((void)0)
#include "fuzz_psexec.cpp"
