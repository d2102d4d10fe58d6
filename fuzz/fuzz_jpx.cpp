// JPXDecode over hostile data. The input is
//   one byte (low two bits: /SMaskInData 0 to 2; bit 2: an Indexed
//   /ColorSpace parameter), then the code stream
// made into a filter whose /JPXVals (space, depth, soft mask samples) and
// every row are read; the context must end with no block held.
#include <cstdio>
#include <cstdlib>

#include "fuzzfilters.h"
#include "fuzzinterp.h"

namespace {

constexpr size_t kMaxOut = size_t(64) << 20;

// Touches every value of /JPXVals, as its readers would.
size_t walk(VmContext* ctx, VmValue v, int depth) {
    if (depth > 4) return 0;
    size_t n = 0;
    if (vmIsType(v, VT_STRING)) {
        const VmString* s = vmStr(v);
        for (int64_t i = 0; i < s->h.length; ++i) n += s->chars[i];
    } else if (vmIsType(v, VT_ARRAY)) {
        for (int32_t i = 0; i < vmObj(v)->length; ++i) n += walk(ctx, objArrayGet(vmArr(v), i), depth + 1);
    } else if (vmIsType(v, VT_DICT)) {
        const VmDictStorage* st = vmDictOf(v)->storage;
        for (uint32_t i = 0; i < st->capacity; ++i)
            if (st->keys[i] != VM_EMPTY && st->keys[i] != VM_NULL) n += 1 + walk(ctx, st->values[i], depth + 1);
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzz::filtersReady() || size < 1) return 0;
    fuzz::interpreterJob(nullptr, [&](VmContext* ctx) {
        VmDict* d = vmNewDict(ctx, 4, 0);
        VmString* code = vmNewStringFrom(ctx, data + 1, size - 1, 0);
        if (d && code) {
            if (data[0] % 4 && data[0] % 4 < 3) dictPutSysName(ctx, d, SN_SMaskInData, vmInt(data[0] % 4));
            if (data[0] & 4) {
                VmArray* a = vmNewArray(ctx, 4, 0);
                if (a) {
                    a->elems[0] = nameSystem(ctx, SN_Indexed);
                    a->elems[1] = nameSystem(ctx, SN_DeviceGray);
                    a->elems[2] = vmInt(255);
                    a->elems[3] = VM_NULL;
                    dictPutSysName(ctx, d, SN_ColorSpace, vmVal(a));
                }
            }
            const VmValue f = filterCreate(ctx, vmVal(code), SN_JPXDecode, vmVal(d));
            volatile size_t seen = walk(ctx, dictGetSysName(ctx, d, SN_JPXVals), 0);
            (void)seen;
            if (!vmIsCode(f)) {
                FileStream* s = vmFileOf(f)->stream;
                size_t total = 0;
                while (total < kMaxOut && fileFillBuffer(ctx, vmFileOf(f)) == 1) {
                    total += size_t(s->avail);
                    s->cur += s->avail;
                    s->avail = 0;
                }
                objRelease(ctx, f);
            }
        }
        if (code) objRelease(ctx, vmVal(code));
        if (d) objRelease(ctx, vmVal(d));
    });
    return 0;
}
