// The three colour-management set-up strings of a page device ("ProfileSetup",
// "BlendingProfileSetup", "DeviceLinkProfileSetup"; the input split at its
// first two zero bytes) applied to a fake "@colourc" over the recording
// device, with gray, RGB and CMYK profiles in "%ram%", followed by a few
// conversions through whatever set resulted.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devrecord.h"
#include "graphics.h"
#include "iccmodule.h"
#include "kplcolormanager.h"
#include "vmcore.h"
#include "vmdevicekinds.h"
#include "vmembed.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// Stands in for both the message and the output hook, so neither errors nor printed text of a job
// reach the console.
void quiet(VmContext*, const char*, int32_t, VmConfig*) {}
// Reports 1 << 27 bytes, that is 128 MiB, as the size to reserve for the context.
void reserve(int64_t* size, void*, void*, void*) { *size = int64_t(1) << 27; }
VmConfig* setup(VmConfig* cfg, void*) {
    cfg->messageHook = quiet;
    cfg->outputHook = quiet;
    cfg->memoryReserveHook = reserve;
    return cfg;
}

const IODevice kDevices[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                             {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};

void discard(void*, const char*, size_t) {}
const DevRecordOptions kPage = {0, 7, discard, nullptr, nullptr};

// The state comes zeroed, so its set is null until a set-up string has been applied.
int open(VmContext* ctx, DeviceNode* node) {
    auto* s = static_cast<IccDeviceState*>(memAllocZero(ctx, sizeof(IccDeviceState)));
    if (!s) return E_VMerror;
    s->module = iccLittleCMSModule();
    node->priv = s;
    return 0;
}
// The set is freed through the same module that open stored; a null priv, as after a failed open,
// is skipped.
int close(VmContext* ctx, DeviceNode* node) {
    auto* s = static_cast<IccDeviceState*>(node->priv);
    if (s) iccFreeProfileSet(ctx, s->module, &s->set);
    return 0;
}
const DeviceDescriptor kFakeColourc = [] {
    DeviceDescriptor d{};
    d.name = "@colourc";
    d.open = open;
    d.close = close;
    return d;
}();

void putFile(VmContext* ctx, const char* name, bool (*bytes)(const uint8_t*&, uint32_t&)) {
    const uint8_t* d;
    uint32_t n;
    bytes(d, n);
    const VmValue f = fsOpenFile(ctx, name, FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    if (vmIsCode(f)) return;
    fileWriteBytes(ctx, f, d, int32_t(n));
    fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
}

// Once dictPut succeeds the dictionary holds the string; when it fails the string still belongs to
// this function and is released here.
void putString(VmContext* ctx, VmDict* dict, const char* key, const uint8_t* bytes, size_t n) {
    VmString* s = vmNewStringFrom(ctx, bytes, n, 0);
    if (!s) return;
    if (dictPut(ctx, dict, nameFromCString(ctx, key), vmVal(s)) != 0) objRelease(ctx, vmVal(s));
}

// Runs 5 input families by 4 output families by 2 modes, 40 conversions. Results are ignored,
// since a refused pair is as welcome as a converted one.
void convertSome(VmContext* ctx, IccDeviceState* s) {
    uint8_t buffer[64 * 8];
    // 37 is odd, so 256 consecutive indices give 256 different bytes: index 7 gives 259, stored as
    // 3.
    for (size_t i = 0; i < sizeof buffer; ++i) buffer[i] = uint8_t(i * 37);
    const uint32_t families[] = {1, 3, 4, 6, FAM_CIEABC};
    for (uint32_t in : families)
        for (uint32_t out : {1u, 3u, 4u, 5u})
            for (int image = 0; image < 2; ++image) {
                iccRequest r{};
                r.inFamily = in;
                r.outFamily = out;
                r.intent = nameSystem(ctx, SN_Perceptual);
                r.inSamples = buffer;
                // Later conversions therefore read what the earlier ones left, not the initial
                // pattern.
                r.outSamples = buffer;  // in place: the buffer holds 64 pixels of any output
                r.inBits = 8;
                r.outBits = image ? 16 : 8;
                r.flags = uint32_t(image);
                r.count = 24;
                iccConvert(ctx, s->module, s->set, &r);
            }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Runs once per process, with gsRegister ahead of vmInitialise; a failure is remembered and
    // later inputs return at once.
    static bool ready = [] {
        gsRegister();
        VmInitParams p{};
        return vmInitialise(&p) == 0;
    }();
    if (!ready) return 0;
    VmContext* ctx = vmCreateContext(nullptr, setup, nullptr);
    if (!ctx) return 0;
    // Order matters: the fake device is pushed last, over the recording one, so that devHead below
    // finds it and its priv can be cast to IccDeviceState.
    if (vmStart(ctx, kDevices) != 0 || devRecordInstall(ctx, &kPage) != 0 || devPush(ctx, &kFakeColourc) != 0) {
        vmDestroyContext(&ctx, 0, 1, nullptr);
        return 0;
    }
    putFile(ctx, "%ram%g", KPL::getBuiltInGrayProfile);
    putFile(ctx, "%ram%rgb", KPL::getBuiltInsRGBProfile);
    putFile(ctx, "%ram%cmyk", KPL::getBuiltInCMYKProfile);
    VmDict* dict = vmNewDict(ctx, 8, 0);
    if (dict) {
        const char* keys[3] = {"ProfileSetup", "BlendingProfileSetup", "DeviceLinkProfileSetup"};
        size_t at = 0;
        // The bytes "a 0 b 0 c 0 d" give "a", "b" and "c 0 d", as the third string takes the rest,
        // zeros included. With no zero, at becomes size + 1 after the first string, and the other
        // two keys stay absent.
        for (int k = 0; k < 3 && at <= size; ++k) {
            const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data + at, 0, size - at));
            const size_t end = k < 2 && zero ? size_t(zero - data) : size;
            putString(ctx, dict, keys[k], data + at, end - at);
            at = end + 1;
        }
        int32_t outs[4];
        // The second round applies the same strings over the set left by the first, which covers
        // replacing an existing set.
        for (int round = 0; round < 2; ++round) iccApplyProfileSetup(ctx, dict, &outs[0], &outs[1], &outs[2], &outs[3], 0);
        IccDeviceState* s = static_cast<IccDeviceState*>(devHead(ctx)->priv);
        convertSome(ctx, s);
        if (s->set) {
            // The copy is freed before the original is reset, so a block shared by mistake would
            // show up in the reset or in the device's close.
            iccProfileSet* copy = nullptr;
            iccCopyProfileSet(ctx, s->module, s->set, &copy);
            iccFreeProfileSet(ctx, s->module, &copy);
            iccResetProfileSet(ctx, s->module, s->set, 0);
        }
        objRelease(ctx, vmVal(dict));
    }
    vmDestroyContext(&ctx, 0, 1, nullptr);
    // Counted only after the context is destroyed, when nothing of the job may remain; abort makes
    // a leak count as a crash for the fuzzer.
    if (vmLeakedBlocks() != 0) {
        std::fprintf(stderr, "blocks left after a job\n");
        std::abort();
    }
    return 0;
}
