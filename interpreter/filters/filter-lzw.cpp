// LZWDecode: codes of 9 to 12 bits, most significant bit first, 256 clears
// the table and 257 ends the data; with /EarlyChange 1 (the default) the code
// width grows one code early. A code past the next free one is an error; a
// table that fills without a clear is used as it stands. A source that ends
// inside the data ends it there. Predictors as for FlateDecode.
#include <cstring>

#include "filterimpl.h"

namespace {

constexpr int kCodes = 4096;

struct LzwRec {
    FilterRec base;
    int early;
    int width;
    int next;  // the next free code
    int prev;  // the code before, or -1 after a clear
    uint32_t bits;
    int nbits;
    int pendPos, pendLen;
    int ended;
    uint16_t prefix[kCodes];
    uint16_t length[kCodes];
    uint8_t suffix[kCodes];
    uint8_t first[kCodes];
    uint8_t pend[kCodes];
};

void clearTable(LzwRec* r) {
    r->width = 9;
    r->next = 258;
    r->prev = -1;
}

// Writes the string of code c into pend.
void spell(LzwRec* r, int c) {
    const int len = r->length[c];
    for (int i = len - 1; i >= 0; --i) {
        r->pend[i] = r->suffix[c];
        c = r->prefix[c];
    }
    r->pendPos = 0;
    r->pendLen = len;
}

void addEntry(LzwRec* r, int prefix, uint8_t c) {
    if (r->next >= kCodes) return;
    const int k = r->next++;
    r->prefix[k] = uint16_t(prefix);
    r->suffix[k] = c;
    r->length[k] = uint16_t(r->length[prefix] + 1);
    r->first[k] = r->first[prefix];
    if (r->next + r->early >= (1 << r->width) && r->width < 12) r->width++;
}

int lzwDecode(VmContext* ctx, FilterRec* fr, uint8_t* out, int32_t room, int32_t* produced) {
    auto* r = reinterpret_cast<LzwRec*>(fr);
    int32_t n = 0;
    int status = FD_MORE;
    while (n < room) {
        if (r->pendPos < r->pendLen) {
            int32_t k = r->pendLen - r->pendPos;
            if (k > room - n) k = room - n;
            std::memcpy(out + n, r->pend + r->pendPos, size_t(k));
            r->pendPos += k;
            n += k;
            continue;
        }
        if (r->ended) {
            status = FD_END;
            break;
        }
        while (r->nbits < r->width) {
            const uint8_t* p;
            const int32_t got = filterSourcePeek(ctx, fr, &p);
            if (got <= 0) {
                status = filterSourceStatus(got);
                break;
            }
            r->bits = (r->bits << 8) | p[0];
            r->nbits += 8;
            filterSourceTake(fr, 1);
        }
        if (status != FD_MORE) break;
        const int code = int((r->bits >> (r->nbits - r->width)) & ((1u << r->width) - 1));
        r->nbits -= r->width;
        if (code == 256) {
            clearTable(r);
            continue;
        }
        if (code == 257) {
            r->ended = 1;
            continue;
        }
        if (r->prev < 0) {
            if (code > 255) {
                status = FD_ERROR;
                break;
            }
            spell(r, code);
        } else if (code < r->next) {
            spell(r, code);
            addEntry(r, r->prev, r->first[code]);
        } else if (code == r->next) {
            addEntry(r, r->prev, r->first[r->prev]);
            spell(r, code);
        } else {
            status = FD_ERROR;
            break;
        }
        r->prev = code;
    }
    *produced = n;
    if (n > 0 && status == FD_WAIT) return FD_MORE;
    return status;
}

const FilterOps kLzwOps = {lzwDecode, nullptr};

}  // namespace

VmValue filterMakeLZW(VmContext* ctx, VmValue src, VmDict* params, int closeSource, int name) {
    int64_t early;
    int e = filterParamInt(ctx, params, SN_EarlyChange, 1, 0, 1, &early);
    if (!e) e = filterCheckPredictor(ctx, params);
    if (e) {
        objRelease(ctx, src);
        return VmValue(e);
    }
    auto* r = reinterpret_cast<LzwRec*>(filterNewRec(ctx, sizeof(LzwRec), &kLzwOps));
    if (r) {
        r->early = int(early);
        for (int i = 0; i < 256; ++i) {
            r->suffix[i] = r->first[i] = uint8_t(i);
            r->length[i] = 1;
        }
        clearTable(r);
    }
    const VmValue f = filterMakeFile(ctx, src, name, closeSource, r ? &r->base : nullptr, 4096);
    if (vmIsCode(f)) return f;
    return filterWrapPredictor(ctx, f, params);
}
