// The display-list record reader: the input (after its first byte, the record
// count) as the record stream of a store whose records lie in its arena, read
// record by record until the count, an error or the end.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dlrecord.h"
#include "vmcore.h"
#include "vmembed.h"

namespace {
void quiet(VmContext*, const char*, int32_t, VmConfig*) {}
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
    static bool ready = [] {
        VmInitParams p{};
        return vmInitialise(&p) == 0;
    }();
    if (!ready || size < 1 || size > (1 << 20)) return 0;
    VmContext* ctx = vmCreateContext(nullptr, setup, nullptr);
    if (!ctx) return 0;
    if (vmStart(ctx, kNoDevices) == 0) {
        std::vector<uint8_t> arena(size + 64);
        DlStore store;
        if (dlStoreInit(ctx, &store, 41, nullptr, arena.data(), arena.size(), false) == 0) {
            if (size > 1 && dlStoreAppend(ctx, &store, data + 1, size - 1) == 0) {
                store.recordCount = data[0];
                DlRecReader r;
                if (dlRecReaderOpen(ctx, &store, &r, (data[0] & 0x80) != 0) == 0) {
                    DlRec rec;
                    while (dlRecNext(ctx, &r, &rec) == 0) {}
                }
                dlRecReaderClose(ctx, &r);
            }
            dlStoreDestroy(ctx, &store);
        }
    }
    vmDestroyContext(&ctx, 0, 1, nullptr);
    if (vmLeakedBlocks() != 0) {
        std::fprintf(stderr, "blocks left after a job\n");
        std::abort();
    }
    return 0;
}
