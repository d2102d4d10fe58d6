// DCTEncode over libjpeg-turbo: rows of /Columns pixels of /Colors 8-bit
// samples (1 gray, 3 RGB, 4 CMYK), /Rows of them, into a baseline JPEG.
// /ColorTransform (default 1 for three colours, else 0) stores YCbCr or YCCK;
// /HSamples and /VSamples give each component's sampling (default 1: none);
// /QFactor scales the quantisation (1.0, the default, is libjpeg's quality
// 75). Missing rows at the end are repeats of the last and make the close
// fail; rows past /Rows are dropped.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "encodeimpl.h"

namespace {

// pub comes first so that the jpeg_error_mgr pointer libjpeg holds can be cast back to the whole
// DctError, which is how onError finds the jump buffer.
struct DctError {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// e comes first because the framework hands back an EncodeRec pointer that is cast to DctEnc. have
// counts the bytes gathered in row and is below rowBytes between calls; rowsDone counts the rows
// libjpeg has accepted. failed marks a libjpeg error, after which no more rows are given to the
// compressor; writeError keeps the first error of the target.
struct DctEnc {
    EncodeRec e;
    jpeg_compress_struct c;
    DctError err;
    jpeg_destination_mgr dst;
    VmContext* ctx;
    int created, started, failed;
    int writeError;
    int32_t rows, rowBytes, have;
    int32_t rowsDone;
    uint8_t* row;
    uint8_t buf[4096];
};

// error_exit must not return to libjpeg, so control jumps to the setjmp of the wrapper that made
// the call. That frame must still be running, which is why the wrappers set the jump afresh.
void onError(j_common_ptr c) { std::longjmp(reinterpret_cast<DctError*>(c->err)->jump, 1); }
void onMessage(j_common_ptr) {}

void dstInit(j_compress_ptr c) {
    auto* r = static_cast<DctEnc*>(c->client_data);
    r->dst.next_output_byte = r->buf;
    r->dst.free_in_buffer = sizeof r->buf;
}
// libjpeg wants the whole buffer taken here, whatever free_in_buffer says, so its full size is
// sent. TRUE means the bytes were consumed; FALSE would suspend the compressor, and writeRow has
// no way to resume a row.
boolean dstEmpty(j_compress_ptr c) {
    auto* r = static_cast<DctEnc*>(c->client_data);
    // A failing target is reported at the close; libjpeg goes on into the void.
    if (!r->writeError) r->writeError = encodeEmit(r->ctx, &r->e, r->buf, int32_t(sizeof r->buf));
    dstInit(c);
    return TRUE;
}
void dstTerm(j_compress_ptr c) {
    auto* r = static_cast<DctEnc*>(c->client_data);
    // With 4000 of the 4096 bytes still free, the last 96 are sent.
    const int32_t n = int32_t(sizeof r->buf - r->dst.free_in_buffer);
    if (!r->writeError && n > 0) r->writeError = encodeEmit(r->ctx, &r->e, r->buf, n);
    dstInit(c);
}

// The libjpeg calls, each under its own jump (no C++ objects in these frames).
int startCompress(DctEnc* r) {
    if (setjmp(r->err.jump)) return -1;
    jpeg_start_compress(&r->c, TRUE);
    return 0;
}
int writeRow(DctEnc* r, uint8_t* row) {
    if (setjmp(r->err.jump)) return -1;
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&r->c, rows, 1);
    return 0;
}
int finishCompress(DctEnc* r) {
    if (setjmp(r->err.jump)) return -1;
    jpeg_finish_compress(&r->c);
    return 0;
}

int ensureStarted(DctEnc* r) {
    if (r->failed) return E_ioerror;
    if (!r->started) {
        if (startCompress(r) != 0) {
            r->failed = 1;
            return E_ioerror;
        }
        r->started = 1;
    }
    return 0;
}

int rowOut(DctEnc* r) {
    // Only the count is cleared: the bytes stay in row, so dctEnd can call this again to repeat
    // the row.
    r->have = 0;
    if (r->rowsDone >= r->rows) return 0;
    if (int e = ensureStarted(r)) return e;
    if (writeRow(r, r->row) != 0) {
        r->failed = 1;
        return E_ioerror;
    }
    r->rowsDone++;
    return r->writeError;
}

int dctPut(VmContext*, EncodeRec* er, const uint8_t* data, int32_t n) {
    auto* r = reinterpret_cast<DctEnc*>(er);
    while (n > 0) {
        // With rowBytes 300, have 250 and n 120, the first pass takes 50 bytes and completes a
        // row, the second keeps 70 for the next call.
        int32_t k = r->rowBytes - r->have;
        if (k > n) k = n;
        std::memcpy(r->row + r->have, data, size_t(k));
        r->have += k;
        data += k;
        n -= k;
        if (r->have == r->rowBytes)
            if (int e = rowOut(r)) return e;
    }
    return 0;
}

int dctEnd(VmContext*, EncodeRec* er) {
    auto* r = reinterpret_cast<DctEnc*>(er);
    // A partial row counts as present. With rows 10, seven whole rows and part of an eighth, 7 + 1
    // < 10 is short: the eighth is filled with zeros, written, and repeated twice. It must be
    // worked out before the loop raises rowsDone.
    const bool shortData = r->rowsDone + (r->have > 0 ? 1 : 0) < r->rows;
    if (r->have > 0) std::memset(r->row + r->have, 0, size_t(r->rowBytes - r->have));
    while (r->rowsDone < r->rows)
        if (int e = rowOut(r)) return e;
    // rows is at least 1, so compression has begun by now; the call serves to stop a failed
    // compressor from being finished.
    if (int e = ensureStarted(r)) return e;
    if (finishCompress(r) != 0) {
        r->failed = 1;
        return E_ioerror;
    }
    if (r->writeError) return r->writeError;
    return shortData ? E_ioerror : 0;
}

void dctRelease(VmContext* ctx, EncodeRec* er) {
    auto* r = reinterpret_cast<DctEnc*>(er);
    // created guards against destroying a compressor that was not set up, or destroying it twice.
    if (r->created) jpeg_destroy_compress(&r->c);
    r->created = 0;
    memFree(ctx, r->row);
    r->row = nullptr;
}

const EncodeOps kDctOps = {dctPut, dctEnd, dctRelease};

// Sampling factors of an array parameter: 1 to 4 for each of n components.
int readSamples(VmContext* ctx, VmDict* d, int sysName, int n, int* out) {
    // The ones stand for a missing array and for components past the end of a short one; elements
    // beyond n are ignored.
    for (int i = 0; i < n; ++i) out[i] = 1;
    if (!d) return 0;
    const VmValue v = dictGetSysName(ctx, d, sysName);
    if (v == VM_EMPTY) return 0;
    if (!vmIsType(v, VT_ARRAY)) return E_typecheck;
    const int32_t len = vmObj(v)->length;
    for (int i = 0; i < n && i < len; ++i) {
        int32_t s;
        if (!objGetIntegral(objArrayGet(vmArr(v), i), &s)) return E_typecheck;
        if (s < 1 || s > 4) return E_rangecheck;
        out[i] = s;
    }
    return 0;
}

// The order matters: jpeg_set_defaults needs the input colour space, and both it and
// jpeg_set_colorspace overwrite the component table, so the sampling factors go in last.
int configure(DctEnc* r, int colors, int transform, float qfactor, const int* h, const int* v) {
    if (setjmp(r->err.jump)) return -1;
    jpeg_compress_struct& c = r->c;
    c.input_components = colors;
    c.in_color_space = colors == 1 ? JCS_GRAYSCALE : colors == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&c);
    if (colors == 3) jpeg_set_colorspace(&c, transform ? JCS_YCbCr : JCS_RGB);
    if (colors == 4) jpeg_set_colorspace(&c, transform ? JCS_YCCK : JCS_CMYK);
    // A /QFactor of 1.0 gives a linear scale of 50 per cent, and 0.01 gives 0.5, which is raised
    // to 1.
    double scale = double(qfactor) * 50.0;
    if (scale < 1) scale = 1;
    if (scale > 5000) scale = 5000;
    jpeg_set_linear_quality(&c, int(scale), TRUE);
    for (int i = 0; i < colors; ++i) {
        c.comp_info[i].h_samp_factor = h[i];
        c.comp_info[i].v_samp_factor = v[i];
    }
    return 0;
}

}  // namespace

VmValue encodeMakeDCT(VmContext* ctx, VmValue target, VmDict* params) {
    int64_t columns, rows, colors, transform;
    int e = filterParamInt(ctx, params, SN_Columns, 0, 0, JPEG_MAX_DIMENSION, &columns);
    if (!e) e = filterParamInt(ctx, params, SN_Rows, 0, 0, JPEG_MAX_DIMENSION, &rows);
    if (!e) e = filterParamInt(ctx, params, SN_Colors, 0, 0, 4, &colors);
    if (e) return VmValue(e);
    if (columns < 1 || rows < 1 || (colors != 1 && colors != 3 && colors != 4)) return VmValue(E_rangecheck);
    if ((e = filterParamInt(ctx, params, SN_ColorTransform, colors == 3 ? 1 : 0, 0, 1, &transform))) return VmValue(e);
    float qfactor = 1.0f;
    if (params) {
        const VmValue q = dictGetSysName(ctx, params, SN_QFactor);
        if (q != VM_EMPTY) {
            if (!objGetFloat(q, &qfactor)) return VmValue(E_typecheck);
            // Written as a negated range so that a NaN is refused too.
            if (!(qfactor > 0 && qfactor <= 100)) return VmValue(E_rangecheck);
        }
    }
    int h[4], v[4];
    if ((e = readSamples(ctx, params, SN_HSamples, int(colors), h))) return VmValue(e);
    if ((e = readSamples(ctx, params, SN_VSamples, int(colors), v))) return VmValue(e);
    // Three components sampled 2x2, 1x1 and 1x1 give 4 + 1 + 1 = 6 blocks and pass; 4x3, 1x1 and
    // 1x1 give 14 and are refused.
    int blocks = 0;
    for (int i = 0; i < colors; ++i) blocks += h[i] * v[i];
    if (blocks > 10) return VmValue(E_rangecheck);  // a JPEG MCU holds at most ten blocks

    auto* r = reinterpret_cast<DctEnc*>(encodeNewRec(ctx, sizeof(DctEnc), &kDctOps));
    if (!r) return VmValue(E_VMerror);
    r->ctx = ctx;
    r->rows = int32_t(rows);
    r->rowBytes = int32_t(columns * colors);
    r->row = static_cast<uint8_t*>(memAlloc(ctx, size_t(r->rowBytes)));
    if (!r->row) {
        filterFreeRec(ctx, &r->e.base);
        return VmValue(E_VMerror);
    }
    // The error manager must be in place before jpeg_create_compress, which may already report
    // through it. dest is set after, because creation clears the rest of the struct.
    r->c.err = jpeg_std_error(&r->err.pub);
    r->err.pub.error_exit = onError;
    r->err.pub.output_message = onMessage;
    jpeg_create_compress(&r->c);
    r->created = 1;
    r->c.client_data = r;
    r->dst.init_destination = dstInit;
    r->dst.empty_output_buffer = dstEmpty;
    r->dst.term_destination = dstTerm;
    r->c.dest = &r->dst;
    r->c.image_width = JDIMENSION(columns);
    r->c.image_height = JDIMENSION(rows);
    if (configure(r, int(colors), int(transform), qfactor, h, v) != 0) {
        filterFreeRec(ctx, &r->e.base);
        return VmValue(E_rangecheck);
    }
    return encodeMakeFile(ctx, target, SN_DCTEncode, &r->e);
}
