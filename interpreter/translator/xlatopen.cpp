// The "xlat" and "xlatsep" output devices: their open procedure.
#include <algorithm>
#include <cmath>

#include "pagedevice.h"
#include "vmnames.h"
#include "xlatdevice.h"
#include "xlattranslator.h"

namespace {

// ProduceType42Fonts true in systemdict's xlatstuff, when it is there.
int markType42(VmContext* ctx) {
    const VmValue stuff = dictGet(ctx, ctx->g->systemdict, nameFromCString(ctx, "xlatstuff"));
    if (stuff == VM_EMPTY) return 0;
    if (!vmIsType(stuff, VT_DICT) || !(vmAccessOf(stuff) & A_WRITE)) return E_typecheck;
    return dictPut(ctx, vmDictOf(stuff), nameFromCString(ctx, "ProduceType42Fonts"), VM_TRUE);
}

VmValue openComposite(VmContext* ctx, const char* options) { return xlatOpen(ctx, options, 0); }
VmValue openSeparations(VmContext* ctx, const char* options) { return xlatOpen(ctx, options, 1); }

}  // namespace

int xlatQualityFactors(VmContext* ctx, XlatJob* job) {
    static const char* const kKeys[5] = {"QfactorMin", "QfactorLow", "QfactorNormal", "QfactorHigh", "QfactorMax"};
    float factors[5] = {2.4f, 1.3f, 0.76f, 0.4f, 0.15f};
    const VmValue stuff = dictGet(ctx, ctx->g->systemdict, nameFromCString(ctx, "xlatstuff"));
    if (stuff != VM_EMPTY) {
        if (!vmIsType(stuff, VT_DICT)) return E_typecheck;
        for (int k = 0; k < 5; ++k) {
            const VmValue v = dictGet(ctx, vmDictOf(stuff), nameFromCString(ctx, kKeys[k]));
            double d;
            if (vmIsInt(v)) d = vmIntOf(v);
            else if (vmIsBoxedInt(v)) d = double(vmRealOf(v)->i);
            else if (vmIsReal(v)) d = vmRealOf(v)->f;
            else continue;
            if (std::isnan(d)) continue;
            factors[k] = float(std::clamp(d, 0.0, 1000000.0));
        }
    }
    auto pick = [&](int32_t index) {
        switch (index) {
            case 0: return factors[0];
            case 1: return factors[1];
            case 3: return factors[3];
            case 4: return factors[4];
            default: return factors[2];
        }
    };
    job->jpegFactorColour = pick(job->jpegColour);
    job->jpegFactorGray = pick(job->jpegGray);
    return 0;
}

VmValue xlatOpen(VmContext* ctx, const char* options, int separations) {
    XlatJob* job = nullptr;
    int err = xlatParseOptions(ctx, options, separations, &job);
    if (err == XLAT_NO_DEVICE) return VM_TRUE;
    if (err) return VmValue(err);
    if ((job->options & XLAT_OPT_TYPE42) && (err = markType42(ctx)) != 0) {
        xlatFreeJob(ctx, job);
        return VmValue(err);
    }
    VmDict* result = vmNewDict(ctx, 1, 0);
    if (!result) {
        xlatFreeJob(ctx, job);
        return E_VMerror;
    }
    if ((err = xlatQualityFactors(ctx, job)) != 0) {
        objRelease(ctx, vmVal(result));
        xlatFreeJob(ctx, job);
        return VmValue(err);
    }
    // The translator's device layers own the job state from their open on;
    // until a base layer is installed nothing would release it, so it goes now.
    xlatFreeJob(ctx, job);
    return vmVal(result);
}

bool xlatRegister() {
    return pageRegisterOutputDevice("xlat", openComposite) && pageRegisterOutputDevice("xlatsep", openSeparations);
}
