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

#include "filters.h"
#include "fuzzinterp.h"

namespace {

constexpr size_t kMaxOut = size_t(8) << 20;

struct Trickle {
    const uint8_t* data;
    size_t size, pos;
    int piece;
    bool waits, waitNext;
};

int trickleFill(VmContext*, VmFile* f, uint8_t* buffer, int32_t count) {
    FileStream* s = f->stream;
    auto* t = static_cast<Trickle*>(s->priv);
    if (buffer) return count > 0 ? -2 : 0;
    if (t->pos >= t->size) {
        s->flags |= FS_EOD;
        return -1;
    }
    if (t->waits && t->waitNext) {
        t->waitNext = false;
        return 0;
    }
    const size_t n = t->size - t->pos < size_t(t->piece) ? t->size - t->pos : size_t(t->piece);
    std::memcpy(s->base, t->data + t->pos, n);
    t->pos += n;
    s->basePos += s->valid;
    s->cur = s->base;
    s->avail = s->valid = int32_t(n);
    t->waitNext = true;
    return 1;
}
int trickleClose(VmContext*, VmFile*, int) { return 1; }

VmValue source(VmContext* ctx, Trickle* t, uint8_t mode) {
    if ((mode & 0xC0) == 0xC0) return vmVal(vmNewStringFrom(ctx, t->data, t->size, 0));
    t->piece = 1 + (mode & 63);
    t->waits = mode & 64;
    const VmValue f = fileNew(ctx, "", -1, FM_READ, 64);
    if (vmIsCode(f)) return f;
    FileStream* s = vmFileOf(f)->stream;
    s->kind = SK_FILTER;
    s->fill = trickleFill;
    s->close = trickleClose;
    s->priv = t;
    return f;
}

void drain(VmContext* ctx, VmValue fv) {
    FileStream* s = vmFileOf(fv)->stream;
    size_t total = 0;
    for (int idle = 0; idle < 100000;) {
        if (s->avail > 0) {
            total += size_t(s->avail);
            s->cur += s->avail;
            s->avail = 0;
            idle = 0;
            if (total > kMaxOut) return;
        }
        const int r = fileFillBuffer(ctx, vmFileOf(fv));
        if (r == 1) continue;
        if (r != 0) return;
        ++idle;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        filterInstall();
        VmInitParams p{};
        return vmInitialise(&p) == 0;
    }();
    constexpr size_t kHead = 7;
    if (!ready || size < kHead) return 0;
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
        Trickle t{data + kHead, size - kHead, 0, 1, false, false};
        const VmValue src = source(ctx, &t, data[6]);
        if (!vmIsCode(src)) {
            const VmValue f = filterCreate(ctx, src, SN_CCITTFaxDecode, vmVal(d));
            if (!vmIsCode(f)) {
                drain(ctx, f);
                objRelease(ctx, f);
            }
            objRelease(ctx, src);
        }
        objRelease(ctx, vmVal(d));
    });
    return 0;
}
