// The PDF object scanner: the input is read as PDF objects, one after the
// other, in the three modes (the first byte chooses), as indirect objects
// with the stream length check too.
#include <cstdio>
#include <cstdlib>

#include "vmcore.h"
#include "vmembed.h"
#include "vmpdfscan.h"

namespace {
void quiet(VmContext*, const char*, int32_t, VmConfig*) {}
// 1 << 28 is 268435456, the same fixed figure for each context, whatever the machine has.
void reserve(int64_t* size, void*, void*, void*) { *size = int64_t(1) << 28; }
VmConfig* setup(VmConfig* cfg, void*) {
    cfg->messageHook = quiet;
    cfg->outputHook = quiet;
    cfg->memoryReserveHook = reserve;
    return cfg;
}
const IODevice kNoDevices[] = {{nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Runs once per process; if initialisation fails, every later input returns at once.
    static bool ready = [] {
        VmInitParams p{};
        return vmInitialise(&p) == 0;
    }();
    if (!ready || size < 1) return 0;
    VmContext* ctx = vmCreateContext(nullptr, setup, nullptr);
    if (!ctx) return 0;
    if (vmStart(ctx, kNoDevices) == 0) {
        vmSendInput(ctx, "", 0);
        VmString* s = vmNewStringFrom(ctx, data + 1, size - 1, 0);
        const VmValue f = s ? fileOpenString(ctx, s, 0) : 0;
        if (s) objRelease(ctx, vmVal(s));
        if (f && !vmIsCode(f)) {
            // Byte 6 gives mode 2, so scanObject gets 1; byte 7 gives mode 3, the indirect object
            // scan. Modes 0 to 2 pass -1, 0 and 1.
            const int mode = data[0] % 4;
            // The cap ends the loop even if a failing scan consumes nothing.
            for (int i = 0; i < 10000; ++i) {
                const VmValue t = mode == 3 ? pdfScanIndirectObject(ctx, f, nullptr, 1, 0, 0, 1) : scanObject(ctx, f, mode - 1);
                if (t == 0) break;
                if (vmIsCode(t)) {
                    // An error ends the scan only when the stream has no bytes available;
                    // otherwise the next round scans on from there.
                    if (vmFileOf(f)->stream->avail <= 0) break;
                    continue;
                }
                objRelease(ctx, t);
            }
            vmPop(ctx, int(vmStackCount(ctx)));
            objRelease(ctx, f);
        }
    }
    vmDestroyContext(&ctx, 0, 1, nullptr);
    // Counted only after the context is destroyed, so blocks it still held are not reported; abort
    // makes the fuzzer keep the input.
    if (vmLeakedBlocks() != 0) {
        std::fprintf(stderr, "blocks left after a job\n");
        std::abort();
    }
    return 0;
}
