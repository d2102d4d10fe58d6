// LZWDecode: codes of 9 to 12 bits, most significant bit first, 256 clears
// the table and 257 ends the data; with /EarlyChange 1 (the default) the code
// width grows one code early. A code past the next free one is an error; a
// table that fills without a clear is used as it stands. A source that ends
// inside the data ends it there. Predictors as for FlateDecode.
//
// Each entry's string is kept whole in an arena that a clear empties, so a
// code is written by one copy and an entry made by one copy of its prefix's
// string.
#include <cstdlib>
#include <cstring>

#include "filterimpl.h"

namespace {

constexpr int kCodes = 4096;
// Code k's string is at most k - 256 bytes long: the strings of a full table
// take less than this.
constexpr size_t kArena = size_t(kCodes) * kCodes / 2;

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
    uint8_t* arena;      // the strings of the codes from 258 on
    uint32_t arenaUsed;
    uint32_t at[kCodes];  // where each code's string starts in the arena
    uint16_t length[kCodes];
    uint8_t first[kCodes];
    uint8_t literal[256];
    uint8_t pend[kCodes];
};

void clearTable(LzwRec* r) {
    r->width = 9;
    r->next = 258;
    r->prev = -1;
    r->arenaUsed = 0;
}

inline const uint8_t* spelling(const LzwRec* r, int c) { return c < 256 ? &r->literal[c] : r->arena + r->at[c]; }

// Short strings, most of a table's, byte by byte; the rest by memcpy.
inline void copyString(uint8_t* to, const uint8_t* from, uint32_t len) {
    if (len <= 8) {
        for (uint32_t i = 0; i < len; ++i) to[i] = from[i];
    } else {
        std::memcpy(to, from, len);
    }
}

// False when the arena cannot be had.
bool addEntry(LzwRec* r, int prefix, uint8_t c) {
    if (r->next >= kCodes) return true;
    if (!r->arena) {
        // Its pages are only touched as strings are written.
        r->arena = static_cast<uint8_t*>(std::malloc(kArena));
        if (!r->arena) return false;
    }
    const uint32_t len = uint32_t(r->length[prefix]) + 1;
    const int k = r->next++;
    uint8_t* to = r->arena + r->arenaUsed;
    copyString(to, spelling(r, prefix), len - 1);
    to[len - 1] = c;
    r->at[k] = r->arenaUsed;
    r->arenaUsed += len;
    r->length[k] = uint16_t(len);
    r->first[k] = r->first[prefix];
    if (r->next + r->early >= (1 << r->width) && r->width < 12) r->width++;
    return true;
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
            } else if (code <= r->next) {
                if (!addEntry(r, r->prev, code < r->next ? r->first[code] : r->first[r->prev])) {
                    status = FD_ERROR;
                    break;
                }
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
                copyString(out + n, spelling(r, code), uint32_t(len));
                n += len;
            } else {
                std::memcpy(r->pend, spelling(r, code), size_t(len));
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

void lzwFinish(VmContext*, FilterRec* fr) {
    auto* r = reinterpret_cast<LzwRec*>(fr);
    std::free(r->arena);
    r->arena = nullptr;
    r->arenaUsed = 0;
    r->ended = 1;
    r->pendPos = r->pendLen = 0;
}

const FilterOps kLzwOps = {lzwDecode, lzwFinish};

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
            r->literal[i] = r->first[i] = uint8_t(i);
            r->length[i] = 1;
        }
        clearTable(r);
    }
    const VmValue f = filterMakeFile(ctx, src, name, closeSource, r ? &r->base : nullptr, 4096);
    if (vmIsCode(f)) return f;
    return filterWrapPredictor(ctx, f, params);
}
