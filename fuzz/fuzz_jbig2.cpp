// JBIG2Decode over hostile data. The input is
//   two length bytes (the top bit: globals as a file, else a string), the
//   globals of that length, then the page's data
// read to its end (bounded); the context must end with no block held.
#include <cstdio>
#include <cstdlib>

#include "fuzzfilters.h"
#include "fuzzinterp.h"

namespace {

constexpr size_t kMaxOut = size_t(4) << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzz::filtersReady() || size < 2) return 0;
    const bool asFile = data[0] & 0x80;
    size_t globals = size_t(data[0] & 0x7F) << 8 | data[1];
    if (globals > size - 2) globals = size - 2;
    fuzz::interpreterJob(nullptr, [&](VmContext* ctx) {
        VmDict* d = vmNewDict(ctx, 2, 0);
        if (!d) return;
        VmString* g = vmNewStringFrom(ctx, data + 2, globals, 0);
        VmString* page = vmNewStringFrom(ctx, data + 2 + globals, size - 2 - globals, 0);
        if (g && page) {
            VmValue gv = vmVal(g);
            if (asFile) {
                gv = fileOpenString(ctx, g, 0);
                objRelease(ctx, vmVal(g));
                g = nullptr;
            }
            if (!vmIsCode(gv) && dictPutSysName(ctx, d, SN_JBIG2Globals, gv) != 0) objRelease(ctx, gv);
            const VmValue f = filterCreate(ctx, vmVal(page), SN_JBIG2Decode, vmVal(d));
            if (!vmIsCode(f)) {
                fuzz::drainFilter(ctx, f, kMaxOut, 1000);
                objRelease(ctx, f);
            }
        } else if (g) {
            objRelease(ctx, vmVal(g));
        }
        if (page) objRelease(ctx, vmVal(page));
        objRelease(ctx, vmVal(d));
    });
    return 0;
}
