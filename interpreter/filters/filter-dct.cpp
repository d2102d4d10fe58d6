// DCTDecode over libjpeg-turbo, in its suspending mode: when the source has
// no data yet libjpeg backs up to where it can resume, and the bytes it has
// not used stay here until more arrive. Source bytes are taken only up to
// each end-of-image marker they hold, so that nothing after the JPEG data is
// read from the source. /ColorTransform chooses YCbCr (YCCK) or no transform
// when the data carry no Adobe marker; the default is 1 for three components
// and 0 otherwise. Rows come out as 8-bit interleaved samples.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "filterimpl.h"

namespace {

constexpr size_t kMaxHeld = size_t(16) << 20;       // bytes kept for libjpeg to resume in
constexpr size_t kChunk = 65536;                     // bytes taken from the source at a time
constexpr long kMaxDecoderMemory = 512L << 20;       // libjpeg's own allocations (progressive data)

struct DctError {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

struct DctRec {
    FilterRec base;
    jpeg_decompress_struct cinfo;
    DctError err;
    jpeg_source_mgr src;
    VmContext* ctx;
    int created;
    int phase;           // 0 header, 1 start, 2 rows, 3 finish, 4 done
    int transform;       // /ColorTransform, or -1
    int needMore;        // libjpeg suspended for more data
    int sourceEnded;
    int sourceFailed;
    int lastFF;          // the last byte taken was 0xFF
    int started;         // bytes have been taken
    uint8_t* held;       // source bytes libjpeg has not used
    size_t heldCap;
    size_t skip;         // bytes libjpeg skipped beyond what was held
    uint8_t* row;
    int32_t rowBytes, rowPos, rowLen;
};

void onError(j_common_ptr c) { std::longjmp(reinterpret_cast<DctError*>(c->err)->jump, 1); }
void onMessage(j_common_ptr) {}

void srcInit(j_decompress_ptr) {}
boolean srcFill(j_decompress_ptr c) {
    auto* r = static_cast<DctRec*>(c->client_data);
    if (r->sourceEnded) {
        // The data ended early: an end-of-image marker lets libjpeg finish what it has.
        static const JOCTET eoi[2] = {0xFF, JPEG_EOI};
        c->src->next_input_byte = eoi;
        c->src->bytes_in_buffer = 2;
        return TRUE;
    }
    r->needMore = 1;
    return FALSE;
}
void srcSkip(j_decompress_ptr c, long count) {
    if (count <= 0) return;
    auto* r = static_cast<DctRec*>(c->client_data);
    jpeg_source_mgr* s = c->src;
    if (size_t(count) <= s->bytes_in_buffer) {
        s->next_input_byte += count;
        s->bytes_in_buffer -= size_t(count);
        return;
    }
    r->skip += size_t(count) - s->bytes_in_buffer;
    s->next_input_byte += s->bytes_in_buffer;
    s->bytes_in_buffer = 0;
}
void srcTerm(j_decompress_ptr) {}

// Moves what libjpeg has not used to the front and takes more from the
// source: up to and including the next end-of-image marker. 0 when bytes
// were added or the source ended, FD_WAIT or FD_ERROR otherwise.
int takeMore(VmContext* ctx, DctRec* r) {
    jpeg_source_mgr* s = &r->src;
    size_t have = s->bytes_in_buffer;
    if (have && s->next_input_byte != r->held) std::memmove(r->held, s->next_input_byte, have);
    s->next_input_byte = r->held;
    int status = 0;
    bool added = false;
    while (!added) {
        const uint8_t* p;
        const int32_t got = filterSourcePeek(ctx, &r->base, &p);
        if (got <= 0) {
            if (got == -1) {
                r->sourceEnded = 1;
            } else {
                status = got == 0 ? FD_WAIT : FD_ERROR;
                if (got == -2) r->sourceFailed = 1;
            }
            break;
        }
        int32_t i = 0;
        if (r->skip) {
            i = int32_t(r->skip < size_t(got) ? r->skip : size_t(got));
            r->skip -= size_t(i);
            filterSourceTake(&r->base, i);
            continue;
        }
        if (have + kChunk > r->heldCap) {
            if (r->heldCap >= kMaxHeld) {
                status = FD_ERROR;
                break;
            }
            const size_t cap = r->heldCap ? r->heldCap * 2 : kChunk * 2;
            void* b = r->held;
            if (!memReallocPtr(ctx, &b, cap)) {
                status = FD_ERROR;
                break;
            }
            r->held = static_cast<uint8_t*>(b);
            r->heldCap = cap;
            s->next_input_byte = r->held;
        }
        const int32_t limit = got < int32_t(kChunk) ? got : int32_t(kChunk);
        for (; i < limit; ++i) {
            const uint8_t c = p[i];
            r->held[have + size_t(i)] = c;
            if (r->lastFF && c == JPEG_EOI) {
                ++i;
                r->lastFF = 0;
                break;
            }
            r->lastFF = c == 0xFF;
        }
        have += size_t(i);
        filterSourceTake(&r->base, i);
        added = true;
    }
    s->bytes_in_buffer = have;
    if (!status) r->needMore = 0;
    return status;
}

// The libjpeg calls, each behind its own jump point: -1 on a libjpeg error.
int callReadHeader(DctRec* r, int* result) {
    if (setjmp(r->err.jump)) return -1;
    *result = jpeg_read_header(&r->cinfo, TRUE);
    return 0;
}
int callStart(DctRec* r, int* result) {
    if (setjmp(r->err.jump)) return -1;
    *result = jpeg_start_decompress(&r->cinfo);
    return 0;
}
int callReadRow(DctRec* r, int* result) {
    if (setjmp(r->err.jump)) return -1;
    JSAMPROW rows[1] = {r->row};
    *result = int(jpeg_read_scanlines(&r->cinfo, rows, 1));
    return 0;
}
int callFinish(DctRec* r, int* result) {
    if (setjmp(r->err.jump)) return -1;
    *result = jpeg_finish_decompress(&r->cinfo);
    return 0;
}

void chooseColours(DctRec* r) {
    jpeg_decompress_struct& c = r->cinfo;
    const int n = c.num_components;
    if (n == 1) {
        c.out_color_space = JCS_GRAYSCALE;
        return;
    }
    if (n != 3 && n != 4) {
        c.jpeg_color_space = c.out_color_space = JCS_UNKNOWN;
        return;
    }
    if (!c.saw_Adobe_marker) {
        const int transform = r->transform >= 0 ? r->transform : n == 3 ? 1 : 0;
        if (n == 3) c.jpeg_color_space = transform ? JCS_YCbCr : JCS_RGB;
        if (n == 4) c.jpeg_color_space = transform ? JCS_YCCK : JCS_CMYK;
    }
    c.out_color_space = n == 3 ? JCS_RGB : JCS_CMYK;
    if (c.jpeg_color_space == JCS_UNKNOWN) c.out_color_space = JCS_UNKNOWN;
}

// Runs one libjpeg step, taking more data whenever it suspends: FD_MORE when
// the step is done, else the status that stops it.
template <typename Step>
int runStep(VmContext* ctx, DctRec* r, Step step, int* result) {
    for (int rounds = 0;; ++rounds) {
        // Bytes are taken only when libjpeg asks: what follows its end marker stays in the source.
        if (r->needMore || !r->started) {
            r->started = 1;
            const int st = takeMore(ctx, r);
            if (st) return st;
        }
        if (step(r, result) < 0) return FD_ERROR;
        if (!r->needMore) return FD_MORE;
        if (rounds > 1 << 20) return FD_ERROR;
    }
}

int dctDecode(VmContext* ctx, FilterRec* fr, uint8_t* out, int32_t room, int32_t* produced) {
    auto* r = reinterpret_cast<DctRec*>(fr);
    int32_t n = 0;
    int status = FD_MORE;
    int result = 0;
    while (n < room && status == FD_MORE) {
        if (r->rowPos < r->rowLen) {
            int32_t k = r->rowLen - r->rowPos;
            if (k > room - n) k = room - n;
            std::memcpy(out + n, r->row + r->rowPos, size_t(k));
            r->rowPos += k;
            n += k;
            continue;
        }
        switch (r->phase) {
        case 0:
            status = runStep(ctx, r, callReadHeader, &result);
            if (status != FD_MORE) break;
            if (result != JPEG_HEADER_OK) {
                status = FD_ERROR;
                break;
            }
            chooseColours(r);
            r->phase = 1;
            break;
        case 1:
            status = runStep(ctx, r, callStart, &result);
            if (status != FD_MORE) break;
            r->rowBytes = int32_t(r->cinfo.output_width) * r->cinfo.output_components;
            r->row = static_cast<uint8_t*>(memAlloc(ctx, size_t(r->rowBytes > 0 ? r->rowBytes : 1)));
            if (!r->row || r->rowBytes <= 0) {
                status = FD_ERROR;
                break;
            }
            r->phase = 2;
            break;
        case 2:
            if (r->cinfo.output_scanline >= r->cinfo.output_height) {
                r->phase = 3;
                break;
            }
            status = runStep(ctx, r, callReadRow, &result);
            if (status != FD_MORE) break;
            if (result != 1) {
                status = FD_ERROR;
                break;
            }
            r->rowPos = 0;
            r->rowLen = r->rowBytes;
            break;
        case 3:
            // Reads through the end marker so that the source stands after the data.
            status = runStep(ctx, r, callFinish, &result);
            if (status == FD_ERROR && !r->sourceFailed) status = FD_MORE;
            if (status != FD_MORE) break;
            r->phase = 4;
            break;
        default: status = FD_END; break;
        }
    }
    *produced = n;
    if (n > 0 && status == FD_WAIT) return FD_MORE;
    return status;
}

void dctFinish(VmContext* ctx, FilterRec* fr) {
    auto* r = reinterpret_cast<DctRec*>(fr);
    if (r->created) jpeg_destroy_decompress(&r->cinfo);
    r->created = 0;
    r->phase = 4;
    memFree(ctx, r->held);
    memFree(ctx, r->row);
    r->held = r->row = nullptr;
    r->heldCap = 0;
    r->rowLen = r->rowPos = 0;
    r->src.bytes_in_buffer = 0;
}

const FilterOps kDctOps = {dctDecode, dctFinish};

int createDecoder(DctRec* r) {
    r->cinfo.err = jpeg_std_error(&r->err.pub);
    r->err.pub.error_exit = onError;
    r->err.pub.output_message = onMessage;
    if (setjmp(r->err.jump)) return -1;
    jpeg_create_decompress(&r->cinfo);
    r->created = 1;
    r->cinfo.client_data = r;
    r->cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
    r->src.init_source = srcInit;
    r->src.fill_input_buffer = srcFill;
    r->src.skip_input_data = srcSkip;
    r->src.resync_to_restart = jpeg_resync_to_restart;
    r->src.term_source = srcTerm;
    r->cinfo.src = &r->src;
    return 0;
}

}  // namespace

VmValue filterMakeDCT(VmContext* ctx, VmValue src, VmDict* params, int closeSource, int name) {
    int64_t transform;
    if (const int e = filterParamInt(ctx, params, SN_ColorTransform, -1, 0, 1, &transform)) {
        objRelease(ctx, src);
        return VmValue(e);
    }
    auto* r = reinterpret_cast<DctRec*>(filterNewRec(ctx, sizeof(DctRec), &kDctOps));
    if (r) {
        r->ctx = ctx;
        r->transform = int(transform);
        if (createDecoder(r) != 0) {
            filterFreeRec(ctx, &r->base);
            r = nullptr;
        }
    }
    return filterMakeFile(ctx, src, name, closeSource, r ? &r->base : nullptr, 4096);
}
