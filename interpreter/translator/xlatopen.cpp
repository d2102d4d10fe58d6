// The "xlat" and "xlatsep" output devices: their open procedure.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "colour.h"
#include "disclist.h"
#include "graphics.h"
#include "pagedevice.h"
#include "vmnames.h"
#include "xlatcolourlayers.h"
#include "xlatdevice.h"
#include "xlatlayers.h"
#include "xlatregister.h"
#include "xlattranslator.h"

namespace {

bool isProcedure(VmValue v) { return vmIsType(v, VT_ARRAY) && (vmObj(v)->attrs & A_EXEC); }

// An operator the translator hooks: the start-up PostScript's "xlat" procedure
// of the same name runs in its place while a translator is the current
// device (the transfer hooks for "xlat" only), else the operator it replaced.
int opColourHook(VmContext* ctx, VmOperator* op) {
    const VmValue name = op->name;
    DeviceNode* base = vmIsName(name) ? xlatBaseNode(ctx) : nullptr;
    const XlatDevice* dev = base ? xlatDeviceOf(base) : nullptr;
    const bool transfer = vmIsName(name) && nameLength(name) >= 11 &&
                          std::memcmp(nameText(name) + nameLength(name) - 8, "transfer", 8) == 0;
    if (dev && dev->job && !(transfer && dev->separations)) {
        char hook[64];
        std::snprintf(hook, sizeof hook, "xlat%.*s", int(std::min<size_t>(nameLength(name), 40)), nameText(name));
        const VmValue proc = dictStackLookup(ctx, nameFromCString(ctx, hook));
        // A DeviceN space the output cannot carry paints through its tint
        // transform from its set-up on: its colours reach the output as
        // process colours.
        GsState* gs = gsCurrent(ctx);
        if (gs && vmHas(ctx, 1) && nameLength(name) == 13 && !std::memcmp(nameText(name), "setcolorspace", 13)) {
            const VmValue space = vmArg(ctx, 0);
            const int32_t fam = colourSpaceFamily(ctx, space);
            if (fam >= 0 && (fam & FAM_DEVICEN) && !(fam & (FAM_INDEXED | FAM_PATTERN)))
                colourDeviceNAsProcess(&gs->colour) = uint8_t(xlatDeviceNAsProcess(ctx, dev, space));
        }
        if (vmIsType(proc, VT_ARRAY) && (vmObj(proc)->attrs & A_EXEC)) return vmExecObject(ctx, proc);
    }
    if (vmIsType(op->arg, VT_OPERATOR) || isProcedure(op->arg)) return vmExecObject(ctx, op->arg);
    return E_undefined;
}

// setcolor: with CIE banned, a duotone DeviceN colour (whose names are the job's
// duotone list) has the true just below its components turned false, then
// the interpreter's setcolor runs.
int opSetcolourHook(VmContext* ctx, VmOperator* op) {
    DeviceNode* base = xlatBaseNode(ctx);
    const XlatDevice* dev = base ? xlatDeviceOf(base) : nullptr;
    const GsState* gs = gsCurrent(ctx);
    const VmValue space = gs ? gs->colour.space : 0;
    // Only a DeviceN space looks the lists up.
    if (dev && dev->job && dev->job->noCie && (gs->colour.family & FAM_DEVICEN) && vmIsType(space, VT_ARRAY) &&
        vmArr(space)->h.length >= 4) {
        VmValue list = dictStackLookup(ctx, nameFromCString(ctx, "PhotoshopDuotoneList"));
        if (!list) list = dictStackLookup(ctx, nameFromCString(ctx, "PSDuotoneList"));
        if (vmIsType(list, VT_ARRAY)) {
            VmArray* a = vmArr(space);
            const VmValue family = objArrayGet(a, 0);
            const int64_t n = vmArr(list)->h.length;
            if (vmIsName(vmLiteral(family)) && nameLength(family) == 7 && !std::memcmp(nameText(family), "DeviceN", 7) &&
                objArrayGet(a, 1) == list && n < (1 << 20) && vmHas(ctx, int(n) + 1)) {
                VmValue& below = vmArg(ctx, int(n));
                if (vmLiteral(below) == VM_TRUE) below = VM_FALSE;
            }
        }
    }
    if (vmIsType(op->arg, VT_OPERATOR)) return vmExecObject(ctx, op->arg);
    return E_undefined;
}

// Puts the hook in place of systemdict's operator, or of the start-up's
// procedure that calls it (once).
int hookOperator(VmContext* ctx, const char* name, VmOpProc proc) {
    const VmValue current = dictGet(ctx, ctx->g->systemdict, nameFromCString(ctx, name));
    if (isProcedure(current)) return vmDefineHostOperator(ctx, name, proc, current);
    if (!vmIsType(current, VT_OPERATOR) || vmOpOf(current)->proc == proc) return 0;
    return vmDefineHostOperator(ctx, name, proc, current);
}

// ProduceType42Fonts true in systemdict's xlatstuff, when it is there.
int markType42(VmContext* ctx) {
    const VmValue stuff = dictGet(ctx, ctx->g->systemdict, nameFromCString(ctx, "xlatstuff"));
    if (stuff == VM_EMPTY) return 0;
    if (!vmIsType(stuff, VT_DICT) || !(vmAccessOf(stuff) & A_WRITE)) return E_typecheck;
    return dictPut(ctx, vmDictOf(stuff), nameFromCString(ctx, "ProduceType42Fonts"), VM_TRUE);
}

// The page-device code takes a dictionary holding its record: the base
// layer's device set-up (control 8) makes it once the layers are installed.
VmValue openDevice(VmContext* ctx, const char* options, int separations) {
    const VmValue r = xlatOpen(ctx, options, separations);
    if (!vmIsType(r, VT_DICT)) return r;
    objRelease(ctx, r);
    DeviceNode* base = xlatBaseNode(ctx);
    if (!base) return E_configurationerror;
    VmValue block[2] = {0, 0};
    if (int e = xlatControl(ctx, 8, block, sizeof block, base)) return VmValue(e);
    return block[0];
}

VmValue openComposite(VmContext* ctx, const char* options) { return openDevice(ctx, options, 0); }
VmValue openSeparations(VmContext* ctx, const char* options) { return openDevice(ctx, options, 1); }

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
    if (!gsCurrent(ctx)) return E_configurationerror;
    XlatJob* job = nullptr;
    int err = xlatParseOptions(ctx, options, separations, &job);
    if (err == XLAT_NO_DEVICE) return VM_TRUE;
    if (err) return VmValue(err);
    // The base layer's table: masked images resolved before it without level 3
    // or with ";nomasks"; no clip test for EPS output.
    DeviceDescriptor base = *xlatSepDescriptor();
    if (!(job->options & XLAT_OPT_LEVEL3) || (job->options & XLAT_OPT_NOMASKS)) base.flags |= DEV_NO_MASKED_IMAGES;
    if (job->options & XLAT_OPT_EPS) base.flags &= ~uint32_t(DEV_CLIP_TEST);
    if ((job->options & XLAT_OPT_TYPE42) && (err = markType42(ctx)) != 0) {
        xlatFreeJob(ctx, job);
        return VmValue(err);
    }
    VmDict* result = vmNewDict(ctx, 1, 0);
    if (!result) {
        xlatFreeJob(ctx, job);
        return E_VMerror;
    }
    auto fail = [&](int e) {
        objRelease(ctx, vmVal(result));
        return VmValue(e);
    };
    // The job of the translator this one replaces ends here, also when a
    // gstate object still holds its layers.
    if ((err = xlatEndReplacedJobs(ctx)) != 0) {
        xlatFreeJob(ctx, job);
        return fail(err);
    }
    if ((err = devSetBase(ctx, &base)) != 0) {
        xlatFreeJob(ctx, job);
        return fail(err);
    }
    // From here the base layer owns the job state and ends it when it closes.
    DeviceNode* node = devHead(ctx);
    XlatDevice* dev = xlatDeviceOf(node);
    if (!dev) {
        xlatFreeJob(ctx, job);
        return fail(E_configurationerror);
    }
    dev->job = job;
    dev->separations = separations ? 1 : 0;
    job->device = dev;
    xlatNoteLiveJob(ctx, node);
    // CIE-based, Indexed and Decode colour reach the translator when it can
    // write them. With CIE banned the interpreter's own decoders keep the
    // names: the output takes every such colour converted.
    if (!job->noCie && (err = xlatTakeColourLayers(ctx, dev)) != 0) return fail(err);
    if ((err = devPush(ctx, disclistDescriptor())) != 0) return fail(err);
    if (job->totalSize && (err = xlatResetRecorder(ctx, dev)) != 0) return fail(err);
    if ((err = devPush(ctx, xlatFrontDescriptor())) != 0) return fail(err);
    // The colour-space, shading and transfer hooks (the transfer hooks pass
    // on to the operators under "xlatsep").
    for (const char* name : {"setcolorspace", "makepattern", "shfill", "settransfer", "setcolortransfer"})
        if ((err = hookOperator(ctx, name, opColourHook)) != 0) return fail(err);
    if ((err = hookOperator(ctx, "setcolor", opSetcolourHook)) != 0) return fail(err);
    dev->dsc = static_cast<XlatDsc*>(memAllocZero(ctx, sizeof(XlatDsc)));
    if (!dev->dsc) return fail(E_VMerror);
    xlatDscReset(ctx, dev->dsc);
    if ((err = xlatQualityFactors(ctx, job)) != 0) return fail(err);
    return vmVal(result);
}

bool xlatRegister() {
    return pageRegisterOutputDevice("xlat", openComposite) && pageRegisterOutputDevice("xlatsep", openSeparations);
}
