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

// Writes the string of code c (len bytes) backwards from its end at last.
inline void spellInto(const LzwRec* r, int c, int len, uint8_t* last) {
    for (int i = 0; i < len; ++i) {
        *last-- = r->suffix[c];
        c = r->prefix[c];
    }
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
    while (n < room && status == FD_MORE) {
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
        const uint8_t* p;
        const int32_t got = filterSourcePeek(ctx, fr, &p);
        if (got <= 0) {
            status = filterSourceStatus(got);
            break;
        }
        // Codes from the bytes at hand, straight into the output while they fit.
        int32_t used = 0;
        while (n < room && !r->ended && r->pendPos == r->pendLen) {
            while (r->nbits < r->width && used < got) {
                r->bits = (r->bits << 8) | p[used++];
                r->nbits += 8;
            }
            if (r->nbits < r->width) break;
            const int code = int((r->bits >> (r->nbits - r->width)) & ((1u << r->width) - 1));
            r->nbits -= r->width;
            if (code == 256) {
                clearTable(r);
                continue;
            }
            if (code == 257) {
                r->ended = 1;
                break;
            }
            if (r->prev < 0) {
                if (code > 255) {
                    status = FD_ERROR;
                    break;
                }
            } else if (code < r->next) {
                addEntry(r, r->prev, r->first[code]);
            } else if (code == r->next) {
                addEntry(r, r->prev, r->first[r->prev]);
            } else {
                status = FD_ERROR;
                break;
            }
            if (code >= r->next) {  // the table was full: no entry for it
                status = FD_ERROR;
                break;
            }
            const int len = r->length[code];
            if (len <= room - n) {
                spellInto(r, code, len, out + n + len - 1);
                n += len;
            } else {
                spellInto(r, code, len, r->pend + len - 1);
                r->pendPos = 0;
                r->pendLen = len;
            }
            r->prev = code;
        }
        filterSourceTake(fr, used);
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
