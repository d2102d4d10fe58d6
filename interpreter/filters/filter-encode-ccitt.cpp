// CCITTFaxEncode: rows of (Columns + 7) / 8 bytes (0 black unless /BlackIs1)
// coded one-dimensionally (K = 0), two-dimensionally (K < 0, Group 4), or
// mixed (K > 0: a one-dimensional row and then K - 1 two-dimensional ones).
// With /EndOfLine (K >= 0) an EOL precedes every row, followed for K > 0 by
// the tag bit; without EOLs no tag bits are written, as the decoder reads
// such data. /EndOfBlock (default true) ends the data with RTC, or EOFB for
// K < 0. A last partial row is completed with white.
#include <cstring>

#include "encodeimpl.h"
#include "faxcodes.h"

namespace {

struct FaxEnc {
    EncodeRec e;
    int64_t k;
    int32_t columns, rowBytes, have;
    bool eol, eob, blackIs1;
    int64_t rows;
    uint8_t* row;
    int32_t* ref;  // changing elements of the reference row, then three sentinels
    int32_t* cur;
    uint64_t bits;
    int nbits;
};

int putBits(VmContext* ctx, FaxEnc* r, uint32_t code, int length) {
    r->bits = r->bits << length | code;
    r->nbits += length;
    while (r->nbits >= 8) {
        r->nbits -= 8;
        if (int e = encodeByte(ctx, &r->e, uint8_t(r->bits >> r->nbits))) return e;
    }
    r->bits &= (uint64_t(1) << r->nbits) - 1;
    return 0;
}
inline int putCode(VmContext* ctx, FaxEnc* r, FaxCode c) { return putBits(ctx, r, c.bits, c.length); }

int putRun(VmContext* ctx, FaxEnc* r, int32_t run, int colour) {
    while (run >= kFaxLongestMakeup) {
        if (int e = putCode(ctx, r, kFaxExtendedMakeup[12])) return e;
        run -= kFaxLongestMakeup;
    }
    if (run >= 64) {
        const int32_t m = run / 64;
        const FaxCode c = m >= 28 ? kFaxExtendedMakeup[m - 28] : kFaxMakeup[colour][m - 1];
        if (int e = putCode(ctx, r, c)) return e;
        run -= m * 64;
    }
    return putCode(ctx, r, kFaxTerminating[colour][run]);
}

// The changing elements of the row into out (count answered), then sentinels.
// A byte at a time: the first pixel of another colour is the highest set bit
// of the byte's difference from the current colour.
int32_t changesOf(const FaxEnc* r, int32_t* out) {
    int32_t n = 0;
    int colour = 0;
    const uint8_t flip = r->blackIs1 ? 0 : 0xff;
    for (int32_t x = 0; x < r->columns;) {
        const uint8_t black = uint8_t(r->row[x >> 3] ^ flip);
        const uint8_t differs = uint8_t((colour ? uint8_t(~black) : black) & (0xff >> (x & 7)));
        if (!differs) {
            x = (x | 7) + 1;
            continue;
        }
        const int32_t at = (x & ~7) + (__builtin_clz(unsigned(differs)) - 24);
        if (at >= r->columns) break;
        out[n++] = at;
        colour ^= 1;
        x = at;
    }
    out[n] = out[n + 1] = out[n + 2] = r->columns;
    return n;
}

int code1D(VmContext* ctx, FaxEnc* r, const int32_t* ch, int32_t n) {
    int32_t pos = 0;
    int colour = 0;
    for (int32_t i = 0; i <= n; ++i) {
        const int32_t to = i < n ? ch[i] : r->columns;
        if (int e = putRun(ctx, r, to - pos, colour)) return e;
        pos = to;
        colour ^= 1;
    }
    return 0;
}

int code2D(VmContext* ctx, FaxEnc* r, const int32_t* ref, const int32_t* cur) {
    int32_t a0 = -1, i = 0, j = 0;
    int colour = 0;
    while (a0 < r->columns) {
        while (cur[i] <= a0 && cur[i] < r->columns) ++i;
        while (ref[j] <= a0 && ref[j] < r->columns) ++j;
        // b1 has the colour opposite to a0's: changes to black sit at even indexes.
        const int32_t jb = (j & 1) == colour ? j : j + 1;
        const int32_t b1 = ref[jb], b2 = ref[jb + 1];
        const int32_t a1 = cur[i], a2 = cur[i + 1];
        if (b2 < a1) {
            if (int e = putCode(ctx, r, kFaxModes[kFaxPass])) return e;
            a0 = b2;
        } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
            static const FaxMode kVertical[7] = {kFaxVL3, kFaxVL2, kFaxVL1, kFaxV0, kFaxVR1, kFaxVR2, kFaxVR3};
            if (int e = putCode(ctx, r, kFaxModes[kVertical[a1 - b1 + 3]])) return e;
            a0 = a1;
            colour ^= 1;
        } else {
            if (int e = putCode(ctx, r, kFaxModes[kFaxHorizontal])) return e;
            if (int e = putRun(ctx, r, a1 - (a0 < 0 ? 0 : a0), colour)) return e;
            if (int e = putRun(ctx, r, a2 - a1, colour ^ 1)) return e;
            a0 = a2;
        }
    }
    return 0;
}

int codeRow(VmContext* ctx, FaxEnc* r) {
    const int32_t n = changesOf(r, r->cur);
    const bool oneD = r->k == 0 || (r->k > 0 && r->rows % r->k == 0);
    int e = 0;
    if (r->eol && r->k >= 0) {
        e = putCode(ctx, r, kFaxEol);
        if (!e && r->k > 0) e = putBits(ctx, r, oneD ? 1 : 0, 1);
    }
    if (!e) e = oneD ? code1D(ctx, r, r->cur, n) : code2D(ctx, r, r->ref, r->cur);
    int32_t* t = r->ref;
    r->ref = r->cur;
    r->cur = t;
    r->rows++;
    r->have = 0;
    return e;
}

int faxPut(VmContext* ctx, EncodeRec* er, const uint8_t* data, int32_t n) {
    auto* r = reinterpret_cast<FaxEnc*>(er);
    while (n > 0) {
        int32_t k = r->rowBytes - r->have;
        if (k > n) k = n;
        std::memcpy(r->row + r->have, data, size_t(k));
        r->have += k;
        data += k;
        n -= k;
        if (r->have == r->rowBytes)
            if (int e = codeRow(ctx, r)) return e;
    }
    return 0;
}

int faxEnd(VmContext* ctx, EncodeRec* er) {
    auto* r = reinterpret_cast<FaxEnc*>(er);
    if (r->have > 0) {
        std::memset(r->row + r->have, r->blackIs1 ? 0 : 0xff, size_t(r->rowBytes - r->have));
        if (int e = codeRow(ctx, r)) return e;
    }
    if (r->eob) {
        const int count = r->k < 0 ? 2 : 6;
        for (int i = 0; i < count; ++i) {
            if (int e = putCode(ctx, r, kFaxEol)) return e;
            if (r->k > 0)
                if (int e = putBits(ctx, r, 1, 1)) return e;
        }
    }
    if (r->nbits > 0) return putBits(ctx, r, 0, 8 - r->nbits);
    return 0;
}

void faxRelease(VmContext* ctx, EncodeRec* er) {
    auto* r = reinterpret_cast<FaxEnc*>(er);
    memFree(ctx, r->row);
    memFree(ctx, r->ref);
    memFree(ctx, r->cur);
    r->row = nullptr;
    r->ref = r->cur = nullptr;
}

const EncodeOps kFaxOps = {faxPut, faxEnd, faxRelease};

}  // namespace

VmValue encodeMakeCCITT(VmContext* ctx, VmValue target, VmDict* params) {
    int64_t k, columns;
    bool eol, eob, blackIs1;
    int e = filterParamInt(ctx, params, SN_K, 0, INT32_MIN, INT32_MAX, &k);
    if (!e) e = filterParamInt(ctx, params, SN_Columns, 1728, 1, 16777216, &columns);
    if (!e) e = filterParamBool(ctx, params, SN_EndOfLine, false, &eol);
    if (!e) e = filterParamBool(ctx, params, SN_EndOfBlock, true, &eob);
    if (!e) e = filterParamBool(ctx, params, SN_BlackIs1, false, &blackIs1);
    if (e) return VmValue(e);
    auto* r = reinterpret_cast<FaxEnc*>(encodeNewRec(ctx, sizeof(FaxEnc), &kFaxOps));
    if (!r) return VmValue(E_VMerror);
    r->k = k;
    r->columns = int32_t(columns);
    r->rowBytes = int32_t((columns + 7) / 8);
    r->eol = eol;
    r->eob = eob;
    r->blackIs1 = blackIs1;
    r->row = static_cast<uint8_t*>(memAlloc(ctx, size_t(r->rowBytes)));
    r->ref = static_cast<int32_t*>(memAlloc(ctx, sizeof(int32_t) * size_t(columns + 4)));
    r->cur = static_cast<int32_t*>(memAlloc(ctx, sizeof(int32_t) * size_t(columns + 4)));
    if (!r->row || !r->ref || !r->cur) {
        filterFreeRec(ctx, &r->e.base);
        return VmValue(E_VMerror);
    }
    // The row above the first is white.
    r->ref[0] = r->ref[1] = r->ref[2] = r->columns;
    return encodeMakeFile(ctx, target, SN_CCITTFaxEncode, &r->e);
}
