// FlateDecode over zlib, with the predictors of its parameters. Data with a
// zlib header is inflated as zlib data, anything else as raw deflate data.
// A source that ends before the end of the compressed data ends the data
// after everything that inflated; damaged data is an error after it.
#include <zlib.h>

#include <climits>

#include "filterimpl.h"

namespace {

struct FlateRec {
    FilterRec base;
    z_stream z;
    VmContext* ctx;  // zlib's allocator takes it
    int ready;
    int ended;
    uint8_t head[2];
    int headLen;   // header bytes gathered before zlib starts
    int headLeft;  // of those, bytes still to hand to zlib
};

voidpf zAlloc(voidpf opaque, uInt items, uInt size) {
    if (size && items > UINT_MAX / size) return Z_NULL;
    return memAlloc(static_cast<VmContext*>(opaque), size_t(items) * size);
}

void zFree(voidpf opaque, voidpf p) { memFree(static_cast<VmContext*>(opaque), p); }

// Starts zlib once the first two bytes tell zlib data from raw deflate.
int flateStart(VmContext* ctx, FlateRec* r) {
    while (r->headLen < 2) {
        const uint8_t* p;
        const int32_t got = filterSourcePeek(ctx, &r->base, &p);
        if (got == -1 && r->headLen > 0) break;  // one byte only: let zlib judge it
        if (got <= 0) return filterSourceStatus(got);
        r->head[r->headLen++] = p[0];
        filterSourceTake(&r->base, 1);
    }
    const bool zlibData = r->headLen == 2 && (r->head[0] & 0x0F) == 8 && (r->head[0] >> 4) <= 7 &&
                          ((unsigned(r->head[0]) << 8) | r->head[1]) % 31 == 0;
    r->z.zalloc = zAlloc;
    r->z.zfree = zFree;
    r->z.opaque = ctx;
    r->ctx = ctx;
    if (inflateInit2(&r->z, zlibData ? 15 : -15) != Z_OK) return FD_ERROR;
    r->ready = 1;
    r->headLeft = r->headLen;
    return FD_MORE;
}

int flateDecode(VmContext* ctx, FilterRec* fr, uint8_t* out, int32_t room, int32_t* produced) {
    auto* r = reinterpret_cast<FlateRec*>(fr);
    *produced = 0;
    if (r->ended) return FD_END;
    if (!r->ready) {
        const int st = flateStart(ctx, r);
        if (st != FD_MORE) return st;
    }
    int32_t n = 0;
    while (n < room) {
        const uint8_t* in = nullptr;
        int32_t got = 0, sourceState = 1;
        const bool fromHead = r->headLeft > 0;
        if (fromHead) {
            in = r->head + (r->headLen - r->headLeft);
            got = r->headLeft;
        } else {
            sourceState = filterSourcePeek(ctx, fr, &in);
            if (sourceState == -2) {
                *produced = n;
                return FD_ERROR;
            }
            got = sourceState > 0 ? sourceState : 0;
        }
        r->z.next_in = const_cast<Bytef*>(in);
        r->z.avail_in = uInt(got);
        r->z.next_out = out + n;
        r->z.avail_out = uInt(room - n);
        const int ret = inflate(&r->z, Z_NO_FLUSH);
        const int32_t used = got - int32_t(r->z.avail_in);
        if (fromHead)
            r->headLeft -= used;
        else if (used > 0)
            filterSourceTake(fr, used);
        n = room - int32_t(r->z.avail_out);
        if (ret == Z_STREAM_END) {
            r->ended = 1;
            *produced = n;
            return FD_END;
        }
        if (ret == Z_OK) continue;
        *produced = n;
        if (ret != Z_BUF_ERROR || got > 0) return FD_ERROR;
        // No progress without input: wait for the source, or end with what inflated.
        if (sourceState == 0) return n > 0 ? FD_MORE : FD_WAIT;
        return FD_END;
    }
    *produced = n;
    return FD_MORE;
}

void flateFinish(VmContext*, FilterRec* fr) {
    auto* r = reinterpret_cast<FlateRec*>(fr);
    if (r->ready) inflateEnd(&r->z);
    r->ready = 0;
    r->ended = 1;
}

const FilterOps kFlateOps = {flateDecode, flateFinish};

}  // namespace

VmValue filterMakeFlate(VmContext* ctx, VmValue src, VmDict* params, int closeSource, int name) {
    if (const int e = filterCheckPredictor(ctx, params)) {
        objRelease(ctx, src);
        return VmValue(e);
    }
    FilterRec* r = filterNewRec(ctx, sizeof(FlateRec), &kFlateOps);
    const VmValue f = filterMakeFile(ctx, src, name, closeSource, r, 4096);
    if (vmIsCode(f)) return f;
    return filterWrapPredictor(ctx, f, params);
}
