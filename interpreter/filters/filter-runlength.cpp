// RunLengthDecode: a length byte n below 128 is followed by n + 1 literal
// bytes, n above 128 by one byte repeated 257 - n times, 128 ends the data.
// A source that ends inside a run ends the data there.
#include <cstring>

#include "filterimpl.h"

namespace {

struct RunRec {
    FilterRec base;
    int32_t literal;   // literal bytes still to copy
    int32_t repeat;    // copies of the run byte still to write
    int32_t awaiting;  // a repeat count whose byte has not come yet
    uint8_t byte;
};

int runDecode(VmContext* ctx, FilterRec* fr, uint8_t* out, int32_t room, int32_t* produced) {
    auto* r = reinterpret_cast<RunRec*>(fr);
    int32_t n = 0;
    int status = FD_MORE;
    while (n < room) {
        if (r->repeat > 0) {
            const int32_t k = r->repeat < room - n ? r->repeat : room - n;
            std::memset(out + n, r->byte, size_t(k));
            n += k;
            r->repeat -= k;
            continue;
        }
        const uint8_t* p;
        const int32_t got = filterSourcePeek(ctx, fr, &p);
        if (got <= 0) {
            status = got == 0 && n > 0 ? FD_MORE : filterSourceStatus(got);
            break;
        }
        if (r->literal > 0) {
            int32_t k = r->literal < got ? r->literal : got;
            if (k > room - n) k = room - n;
            std::memcpy(out + n, p, size_t(k));
            n += k;
            r->literal -= k;
            filterSourceTake(fr, k);
            continue;
        }
        const uint8_t c = p[0];
        filterSourceTake(fr, 1);
        if (r->awaiting) {
            r->byte = c;
            r->repeat = r->awaiting;
            r->awaiting = 0;
        } else if (c < 128) {
            r->literal = c + 1;
        } else if (c > 128) {
            r->awaiting = 257 - c;
        } else {
            status = FD_END;
            break;
        }
    }
    *produced = n;
    return status;
}

const FilterOps kRunOps = {runDecode, nullptr};

}  // namespace

VmValue filterMakeRunLength(VmContext* ctx, VmValue src, VmDict*, int closeSource, int name) {
    FilterRec* r = filterNewRec(ctx, sizeof(RunRec), &kRunOps);
    return filterMakeFile(ctx, src, name, closeSource, r, 4096);
}
