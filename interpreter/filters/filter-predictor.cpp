// The predictors of FlateDecode and LZWDecode: TIFF predictor 2 (horizontal
// differencing of 1, 2, 4, 8 and 16-bit components) and the PNG predictors
// 10 to 15 (each row tagged with its own filter). The stage is a filter of
// its own over the decoding filter; a row cut short by the end of the data is
// delivered as far as it goes.
#include <cstdlib>
#include <cstring>
#include <utility>

#include "filterimpl.h"

namespace {

constexpr int64_t kMaxRowBytes = int64_t(1) << 24;

struct PredParams {
    int64_t predictor, colors, bpc, columns;
};

int readParams(VmContext* ctx, VmDict* d, PredParams* p) {
    if (int e = filterParamInt(ctx, d, SN_Predictor, 1, 0, 15, &p->predictor)) return e;
    if (p->predictor != 1 && p->predictor != 2 && p->predictor < 10) return E_rangecheck;
    if (p->predictor == 0) return E_rangecheck;
    if (int e = filterParamInt(ctx, d, SN_Colors, 1, 1, 256, &p->colors)) return e;
    if (int e = filterParamInt(ctx, d, SN_BitsPerComponent, 8, 1, 16, &p->bpc)) return e;
    if (p->bpc != 1 && p->bpc != 2 && p->bpc != 4 && p->bpc != 8 && p->bpc != 16) return E_rangecheck;
    if (int e = filterParamInt(ctx, d, SN_Columns, 1, 1, kMaxRowBytes * 8, &p->columns)) return e;
    if ((p->colors * p->bpc * p->columns + 7) / 8 > kMaxRowBytes) return E_rangecheck;
    return 0;
}

struct PredRec {
    FilterRec base;
    int png;
    int colors, bpc;
    int32_t rowBytes;  // decoded bytes of a row
    int32_t rowIn;     // bytes of a row in the data (with the PNG tag)
    int32_t bpp;       // bytes per pixel, at least 1
    uint8_t* raw;      // the row being gathered
    uint8_t* prev;     // the row before, decoded (zero before the first)
    uint8_t* cur;      // the row being delivered
    int32_t have;      // bytes of raw gathered
    int32_t outPos, outLen;
    int ended;
};

inline uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Decodes raw into cur from prev: false for an unknown PNG tag.
bool decodeRow(PredRec* r) {
    const int32_t n = r->rowBytes;
    uint8_t* out = r->cur;
    const uint8_t* up = r->prev;
    if (r->png) {
        const uint8_t* in = r->raw + 1;
        const int32_t bpp = r->bpp;
        switch (r->raw[0]) {
        case 0: std::memcpy(out, in, size_t(n)); break;
        case 1:
            for (int32_t i = 0; i < n; ++i) out[i] = uint8_t(in[i] + (i >= bpp ? out[i - bpp] : 0));
            break;
        case 2:
            for (int32_t i = 0; i < n; ++i) out[i] = uint8_t(in[i] + up[i]);
            break;
        case 3:
            for (int32_t i = 0; i < n; ++i) out[i] = uint8_t(in[i] + (((i >= bpp ? out[i - bpp] : 0) + up[i]) >> 1));
            break;
        case 4:
            for (int32_t i = 0; i < n; ++i)
                out[i] = uint8_t(in[i] + paeth(i >= bpp ? out[i - bpp] : 0, up[i], i >= bpp ? up[i - bpp] : 0));
            break;
        default: return false;
        }
        return true;
    }
    std::memcpy(out, r->raw, size_t(n));
    const int colors = r->colors;
    if (r->bpc == 8) {
        for (int32_t i = colors; i < n; ++i) out[i] = uint8_t(out[i] + out[i - colors]);
    } else if (r->bpc == 16) {
        for (int32_t i = 2 * colors; i + 1 < n; i += 2) {
            const int j = i - 2 * colors;
            const unsigned v = ((unsigned(out[i]) << 8 | out[i + 1]) + (unsigned(out[j]) << 8 | out[j + 1])) & 0xFFFF;
            out[i] = uint8_t(v >> 8);
            out[i + 1] = uint8_t(v);
        }
    } else {
        // Packed samples, most significant first: each adds the sample one pixel before.
        const int bpc = r->bpc;
        const unsigned mask = (1u << bpc) - 1;
        const int64_t samples = int64_t(n) * 8 / bpc;
        auto get = [&](int64_t k) { return (out[k * bpc / 8] >> (8 - bpc - (k * bpc) % 8)) & mask; };
        for (int64_t k = colors; k < samples; ++k) {
            const unsigned v = (get(k) + get(k - colors)) & mask;
            const int shift = int(8 - bpc - (k * bpc) % 8);
            uint8_t& b = out[k * bpc / 8];
            b = uint8_t((b & ~(mask << shift)) | (v << shift));
        }
    }
    return true;
}

int predDecode(VmContext* ctx, FilterRec* fr, uint8_t* out, int32_t room, int32_t* produced) {
    auto* r = reinterpret_cast<PredRec*>(fr);
    int32_t n = 0;
    int status = FD_MORE;
    while (n < room) {
        if (r->outPos < r->outLen) {
            int32_t k = r->outLen - r->outPos;
            if (k > room - n) k = room - n;
            std::memcpy(out + n, r->cur + r->outPos, size_t(k));
            r->outPos += k;
            n += k;
            continue;
        }
        if (r->ended) {
            status = FD_END;
            break;
        }
        while (r->have < r->rowIn) {
            const uint8_t* p;
            const int32_t got = filterSourcePeek(ctx, fr, &p);
            if (got <= 0) {
                status = filterSourceStatus(got);
                break;
            }
            const int32_t k = got < r->rowIn - r->have ? got : r->rowIn - r->have;
            std::memcpy(r->raw + r->have, p, size_t(k));
            r->have += k;
            filterSourceTake(fr, k);
        }
        if (status == FD_WAIT || status == FD_ERROR) break;
        // A full row, or the start of one cut short by the end of the data.
        const int32_t tag = r->png ? 1 : 0;
        int32_t deliver = r->rowBytes;
        if (status == FD_END) {
            r->ended = 1;
            status = FD_MORE;
            if (r->have <= tag) continue;
            deliver = r->have - tag;
            std::memset(r->raw + r->have, 0, size_t(r->rowIn - r->have));
        }
        std::swap(r->prev, r->cur);
        if (!decodeRow(r)) {
            status = FD_ERROR;
            break;
        }
        r->have = 0;
        r->outPos = 0;
        r->outLen = deliver;
    }
    *produced = n;
    if (n > 0 && status == FD_WAIT) return FD_MORE;
    return status;
}

void predFinish(VmContext* ctx, FilterRec* fr) {
    auto* r = reinterpret_cast<PredRec*>(fr);
    for (uint8_t** b : {&r->raw, &r->prev, &r->cur}) {
        memFree(ctx, *b);
        *b = nullptr;
    }
    r->outLen = r->outPos = 0;
    r->ended = 1;
}

const FilterOps kPredOps = {predDecode, predFinish};

}  // namespace

int filterCheckPredictor(VmContext* ctx, VmDict* params) {
    PredParams p;
    return readParams(ctx, params, &p);
}

VmValue filterWrapPredictor(VmContext* ctx, VmValue file, VmDict* params) {
    PredParams p;
    if (const int e = readParams(ctx, params, &p)) {
        objRelease(ctx, file);
        return VmValue(e);
    }
    if (p.predictor == 1) return file;
    auto* r = reinterpret_cast<PredRec*>(filterNewRec(ctx, sizeof(PredRec), &kPredOps));
    if (r) {
        r->png = p.predictor >= 10;
        r->colors = int(p.colors);
        r->bpc = int(p.bpc);
        r->rowBytes = int32_t((p.colors * p.bpc * p.columns + 7) / 8);
        r->rowIn = r->rowBytes + r->png;
        r->bpp = int32_t((p.colors * p.bpc + 7) / 8);
        r->raw = static_cast<uint8_t*>(memAllocZero(ctx, size_t(r->rowIn)));
        r->prev = static_cast<uint8_t*>(memAllocZero(ctx, size_t(r->rowBytes)));
        r->cur = static_cast<uint8_t*>(memAllocZero(ctx, size_t(r->rowBytes)));
        if (!r->raw || !r->prev || !r->cur) {
            filterFreeRec(ctx, &r->base);
            r = nullptr;
        }
    }
    const int name = vmFileOf(file)->stream->filterName;
    // The stage closes the decoding filter under it with itself.
    return filterMakeFile(ctx, file, name, 1, r ? &r->base : nullptr, 4096);
}
