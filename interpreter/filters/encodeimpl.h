// The framework the encoding filters share: the record every encoder keeps,
// its output buffer towards the target file, and the row predictors applied
// before Flate and LZW.
#pragma once

#include "filterimpl.h"

struct EncodeRec;
struct EncodeOps {
    // Encodes n bytes (n > 0): 0 or an error code.
    int (*put)(VmContext* ctx, EncodeRec* r, const uint8_t* data, int32_t n);
    // Writes what is pending and the end of the data: 0 or an error code.
    int (*end)(VmContext* ctx, EncodeRec* r);
    // Frees the encoder's own resources; runs at close and when the file goes,
    // so it must be safe twice. May be null.
    void (*release)(VmContext* ctx, EncodeRec* r);
};

struct RowPredictor;

// The head of every encoder's record (the kinds extend it).
struct EncodeRec {
    FilterRec base;
    const EncodeOps* eops;
    RowPredictor* predictor;  // rows differenced before put, or null
    int32_t outLen;
    int ended;
    uint8_t out[4096];
};

// Encoded bytes towards the target: gathered and written when the buffer fills.
int encodeEmit(VmContext* ctx, EncodeRec* r, const uint8_t* data, int32_t n);
inline int encodeByte(VmContext* ctx, EncodeRec* r, uint8_t b) {
    if (r->outLen == int32_t(sizeof r->out)) return encodeEmit(ctx, r, &b, 1);
    r->out[r->outLen++] = b;
    return 0;
}
int encodeDrain(VmContext* ctx, EncodeRec* r);

// A record of size bytes (zeroed) for the kind.
EncodeRec* encodeNewRec(VmContext* ctx, size_t size, const EncodeOps* ops);
// The filter file over target (a new reference taken here) owning the record
// (freed on failure).
VmValue encodeMakeFile(VmContext* ctx, VmValue target, int sysName, EncodeRec* r);

// The predictor of /Predictor 2 or 10 to 15 with /Columns, /Colors and
// /BitsPerComponent, checked as the decoders check them: 0 with *out null for
// none, or an error code.
int encodePredictorNew(VmContext* ctx, VmDict* params, RowPredictor** out);
void encodePredictorFree(VmContext* ctx, RowPredictor* p);
// Feeds bytes through the predictor into the kind's put.
int encodePredictorPut(VmContext* ctx, EncodeRec* r, const uint8_t* data, int32_t n);
// Passes a last partial row on as it stands.
int encodePredictorEnd(VmContext* ctx, EncodeRec* r);

VmValue encodeMakeASCIIHex(VmContext* ctx, VmValue target, VmDict* params);
VmValue encodeMakeASCII85(VmContext* ctx, VmValue target, VmDict* params);
VmValue encodeMakeRunLength(VmContext* ctx, VmValue target, VmDict* params);
VmValue encodeMakeLZW(VmContext* ctx, VmValue target, VmDict* params);
VmValue encodeMakeFlate(VmContext* ctx, VmValue target, VmDict* params);
VmValue encodeMakeCCITT(VmContext* ctx, VmValue target, VmDict* params);
VmValue encodeMakeDCT(VmContext* ctx, VmValue target, VmDict* params);
