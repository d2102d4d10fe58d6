// FlateEncode over zlib (a zlib stream, as FlateDecode reads it), with the
// row predictors in front when the parameters ask for them.
#include <zlib.h>

#include "encodeimpl.h"

namespace {

struct FlateEnc {
    EncodeRec e;
    z_stream z;
    int live;
};

int deflateSome(VmContext* ctx, FlateEnc* r, int flush) {
    uint8_t chunk[4096];
    for (;;) {
        r->z.next_out = chunk;
        r->z.avail_out = sizeof chunk;
        const int z = deflate(&r->z, flush);
        if (z == Z_STREAM_ERROR) return E_ioerror;
        const int32_t made = int32_t(sizeof chunk - r->z.avail_out);
        if (made > 0)
            if (int e = encodeEmit(ctx, &r->e, chunk, made)) return e;
        if (flush == Z_FINISH ? z == Z_STREAM_END : r->z.avail_out != 0) return 0;
    }
}

int flatePut(VmContext* ctx, EncodeRec* er, const uint8_t* data, int32_t n) {
    auto* r = reinterpret_cast<FlateEnc*>(er);
    r->z.next_in = const_cast<uint8_t*>(data);
    r->z.avail_in = uInt(n);
    const int e = deflateSome(ctx, r, Z_NO_FLUSH);
    r->z.avail_in = 0;
    return e;
}

int flateEnd(VmContext* ctx, EncodeRec* er) {
    auto* r = reinterpret_cast<FlateEnc*>(er);
    r->z.next_in = nullptr;
    r->z.avail_in = 0;
    return deflateSome(ctx, r, Z_FINISH);
}

void flateRelease(VmContext*, EncodeRec* er) {
    auto* r = reinterpret_cast<FlateEnc*>(er);
    if (r->live) deflateEnd(&r->z);
    r->live = 0;
}

const EncodeOps kFlateOps = {flatePut, flateEnd, flateRelease};

}  // namespace

VmValue encodeMakeFlate(VmContext* ctx, VmValue target, VmDict* params) {
    RowPredictor* pred;
    if (const int e = encodePredictorNew(ctx, params, &pred)) return VmValue(e);
    auto* r = reinterpret_cast<FlateEnc*>(encodeNewRec(ctx, sizeof(FlateEnc), &kFlateOps));
    if (!r) {
        encodePredictorFree(ctx, pred);
        return VmValue(E_VMerror);
    }
    r->e.predictor = pred;
    if (deflateInit(&r->z, Z_DEFAULT_COMPRESSION) != Z_OK) {
        filterFreeRec(ctx, &r->e.base);
        return VmValue(E_VMerror);
    }
    r->live = 1;
    return encodeMakeFile(ctx, target, SN_FlateEncode, &r->e);
}
