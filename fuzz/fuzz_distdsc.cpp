// The distiller's DSC comments and Panose database: the first byte chooses.
// Even: the rest is comment texts, one a line, each handed to the "distmark"
// operation as a mark, the text and /DSC (odd lines without the leading
// percent sign). Odd: the rest is the bytes of the file named by PanoseDB.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "distpaint.h"
#include "fuzzinterp.h"
#include "vmdevicekinds.h"
#include "vmnames.h"

namespace {

const IODevice kDevices[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                             {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};

void clearStack(VmContext* ctx) {
    while (vmHas(ctx, 1)) vmPop(ctx, 1);
}

void comments(VmContext* ctx, DistState* state, const uint8_t* data, size_t size) {
    size_t start = 0;
    int line = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != '\n') continue;
        const size_t skip = (line++ & 1) && i > start && data[start] == '%' ? 1 : 0;
        VmString* s = vmNewStringFrom(ctx, data + start + skip, i - start - skip, 0);
        start = i + 1;
        if (!s) continue;
        if (vmPush(ctx, VM_MARK) != 0) {
            objRelease(ctx, vmVal(s));
            continue;
        }
        if (vmPush(ctx, vmVal(s)) != 0) {
            objRelease(ctx, vmVal(s));
            clearStack(ctx);
            continue;
        }
        if (vmPush(ctx, nameFromCString(ctx, "DSC")) == 0) distDscComment(ctx, state);
        clearStack(ctx);
    }
}

void panose(VmContext* ctx, DistState* state, const uint8_t* data, size_t size) {
    const char* name = "%ram%panose.db";
    const VmValue f = fsOpenFile(ctx, name, FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    if (vmIsCode(f)) return;
    fileWriteBytes(ctx, f, data, int64_t(size));
    fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
    DistContent content{};
    content.job = state;
    VmDict* d = vmNewDict(ctx, 2, 0);
    VmString* s = d ? vmNewStringFromC(ctx, name) : nullptr;
    if (s && dictPut(ctx, d, nameFromCString(ctx, "PanoseDB"), vmVal(s)) != 0) objRelease(ctx, vmVal(s));
    if (d) {
        distApplyPanoseParams(ctx, &content, d);
        objRelease(ctx, vmVal(d));
    }
    distFreePanose(ctx, &content);
    fsDeleteFile(ctx, name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || !fuzz::processReady()) return 0;
    fuzz::interpreterJobOn(kDevices, nullptr, [&](VmContext* ctx) {
        DistState state{};
        state.switches2 = DIST_SW2_PARSE_DSC;
        distResetDsc(ctx, &state);
        if (data[0] & 1) panose(ctx, &state, data + 1, size - 1);
        else comments(ctx, &state, data + 1, size - 1);
        distResetDsc(ctx, &state);
    });
    return 0;
}
