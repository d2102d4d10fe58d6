// CCITTFaxDecode over hostile data. The input is
//   flags, K, columns (two bytes), rows, damaged rows, mode, then the data
// flags: bit 0 /EndOfLine, 1 /EncodedByteAlign, 2 /EndOfBlock false, 3
// /BlackIs1, 4 /Rows given, 5 /DamagedRowsBeforeError given, 6 the widest
// /Columns less the two column bytes (else the column bytes plus 1); K is a
// signed byte. The mode chooses the source: a string when its top two bits
// are set, else a file serving 1 to 64 bytes a refill, with "no data yet"
// between refills when bit 6 is set. Read to its end (bounded); the context
// must end with no block held.
#include <cstring>

#include "fuzzfilters.h"
#include "fuzzinterp.h"

namespace {

constexpr size_t kMaxOut = size_t(8) << 20;


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kHead = 7;
    if (!fuzz::filtersReady() || size < kHead) return 0;
    const uint8_t flags = data[0];
    const int32_t columnBytes = data[2] << 8 | data[3];
    fuzz::interpreterJob(nullptr, [&](VmContext* ctx) {
        VmDict* d = vmNewDict(ctx, 8, 0);
        if (!d) return;
        dictPutSysName(ctx, d, SN_K, vmInt(int8_t(data[1])));
        dictPutSysName(ctx, d, SN_Columns, vmInt(flags & 64 ? 16777216 - columnBytes : columnBytes + 1));
        if (flags & 1) dictPutSysName(ctx, d, SN_EndOfLine, VM_TRUE);
        if (flags & 2) dictPutSysName(ctx, d, SN_EncodedByteAlign, VM_TRUE);
        if (flags & 4) dictPutSysName(ctx, d, SN_EndOfBlock, VM_FALSE);
        if (flags & 8) dictPutSysName(ctx, d, SN_BlackIs1, VM_TRUE);
        if (flags & 16) dictPutSysName(ctx, d, SN_Rows, vmInt(data[4]));
        if (flags & 32) dictPutSysName(ctx, d, SN_DamagedRowsBeforeError, vmInt(data[5]));
        fuzz::Trickle t{data + kHead, size - kHead, 0, 1, false, false};
        const VmValue src = fuzz::trickleSource(ctx, &t, data[6]);
        if (!vmIsCode(src)) {
            const VmValue f = filterCreate(ctx, src, SN_CCITTFaxDecode, vmVal(d));
            if (!vmIsCode(f)) {
                fuzz::drainFilter(ctx, f, kMaxOut, 100000);
                objRelease(ctx, f);
            }
            objRelease(ctx, src);
        }
        objRelease(ctx, vmVal(d));
    });
    return 0;
}
