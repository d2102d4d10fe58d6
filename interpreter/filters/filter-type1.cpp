// The filters of Type 1 font programs: eexec decryption and PFBDecode (the
// segments of a PFB file: 0x80, type 1 text or 2 binary, a little-endian
// length and the bytes; type 3 ends the file).
#include <cstring>

#include "filterimpl.h"

namespace {

// --- eexec --------------------------------------------------------------------------------

constexpr uint16_t kEexecKey = 55665;

struct EexecRec {
    FilterRec base;
    uint16_t key;
    int mode;   // 0 not yet known, 1 binary, 2 hexadecimal
    int skip;   // random plain bytes still to drop
    int high;   // hexadecimal: a first digit waiting, or -1
    int ended;  // hexadecimal: a byte that is no digit ends the data
    uint8_t look[4];
    int lookLen;
};

inline uint8_t decryptByte(uint16_t* key, uint8_t c) {
    const uint8_t p = uint8_t(c ^ (*key >> 8));
    *key = uint16_t((c + *key) * 52845u + 22719u);
    return p;
}

// Takes one byte of the data; at most one byte comes out.
void feed(EexecRec* r, uint8_t c, uint8_t* out, int32_t* n) {
    if (r->mode == 2) {
        const int v = filterHexDigit(c);
        if (v < 0) {
            if (!filterIsWhite(c)) r->ended = 1;
            return;
        }
        if (r->high < 0) {
            r->high = v;
            return;
        }
        c = uint8_t(r->high << 4 | v);
        r->high = -1;
    }
    const uint8_t p = decryptByte(&r->key, c);
    if (r->skip > 0)
        r->skip--;
    else
        out[(*n)++] = p;
}

int eexecDecode(VmContext* ctx, FilterRec* fr, uint8_t* out, int32_t room, int32_t* produced) {
    auto* r = reinterpret_cast<EexecRec*>(fr);
    int32_t n = 0;
    int status = FD_MORE;
    while (r->mode == 0) {
        // The first four bytes after white space tell hexadecimal from binary data.
        const uint8_t* p;
        const int32_t got = filterSourcePeek(ctx, fr, &p);
        if (got <= 0 && got != -1) {
            *produced = 0;
            return filterSourceStatus(got);
        }
        if (got > 0 && r->lookLen < 4) {
            if (r->lookLen == 0 && filterIsWhite(p[0])) {
                filterSourceTake(fr, 1);
                continue;
            }
            r->look[r->lookLen++] = p[0];
            filterSourceTake(fr, 1);
            if (r->lookLen < 4) continue;
        }
        bool hex = r->lookLen == 4;
        for (int i = 0; i < r->lookLen; ++i) hex = hex && filterHexDigit(r->look[i]) >= 0;
        r->mode = hex ? 2 : 1;
        // Four digits make at most two bytes, all of them skipped: nothing comes out yet.
        for (int i = 0; i < r->lookLen; ++i) feed(r, r->look[i], out, &n);
    }
    while (n < room && !r->ended) {
        const uint8_t* p;
        const int32_t got = filterSourcePeek(ctx, fr, &p);
        if (got <= 0) {
            status = filterSourceStatus(got);
            break;
        }
        int32_t i = 0;
        while (i < got && n < room && !r->ended) feed(r, p[i++], out, &n);
        filterSourceTake(fr, r->ended ? i - 1 : i);  // the byte that ended hex data stays for the reader
    }
    if (r->ended) status = FD_END;
    *produced = n;
    if (n > 0 && status == FD_WAIT) return FD_MORE;
    return status;
}

const FilterOps kEexecOps = {eexecDecode, nullptr};

// --- PFBDecode -----------------------------------------------------------------------------

struct PfbRec {
    FilterRec base;
    int64_t left;  // bytes of the segment still to pass
    uint8_t head[6];
    int headLen;
};

int pfbDecode(VmContext* ctx, FilterRec* fr, uint8_t* out, int32_t room, int32_t* produced) {
    auto* r = reinterpret_cast<PfbRec*>(fr);
    int32_t n = 0;
    int status = FD_MORE;
    while (n < room) {
        const uint8_t* p;
        const int32_t got = filterSourcePeek(ctx, fr, &p);
        if (got <= 0) {
            // The source's end ends the data, inside a segment or between two.
            status = filterSourceStatus(got);
            break;
        }
        if (r->left > 0) {
            int64_t k = got < room - n ? got : room - n;
            if (k > r->left) k = r->left;
            std::memcpy(out + n, p, size_t(k));
            n += int32_t(k);
            r->left -= k;
            filterSourceTake(fr, int32_t(k));
            continue;
        }
        r->head[r->headLen++] = p[0];
        filterSourceTake(fr, 1);
        if (r->head[0] != 0x80) {
            status = FD_ERROR;
            break;
        }
        if (r->headLen == 2 && r->head[1] == 3) {
            status = FD_END;
            break;
        }
        if (r->headLen == 2 && r->head[1] != 1 && r->head[1] != 2) {
            status = FD_ERROR;
            break;
        }
        if (r->headLen < 6) continue;
        r->left = int64_t(r->head[2]) | int64_t(r->head[3]) << 8 | int64_t(r->head[4]) << 16 | int64_t(r->head[5]) << 24;
        r->headLen = 0;
    }
    *produced = n;
    if (n > 0 && status == FD_WAIT) return FD_MORE;
    return status;
}

const FilterOps kPfbOps = {pfbDecode, nullptr};

}  // namespace

void filterType1Decrypt(uint16_t* key, const uint8_t* in, uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = decryptByte(key, in[i]);
}

void fontCharstringEncrypt(const uint8_t* source, uint8_t* destination, size_t length) {
    uint16_t key = 4330;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = uint8_t(source[i] ^ (key >> 8));
        key = uint16_t((c + key) * 52845u + 22719u);
        destination[i] = c;
    }
}

VmValue filterNewEexecDecode(VmContext* ctx, VmValue source) {
    uint32_t mode;
    const VmValue src = filterPrivateSource(ctx, source, &mode);
    if (vmIsCode(src)) return src;
    auto* r = reinterpret_cast<EexecRec*>(filterNewRec(ctx, sizeof(EexecRec), &kEexecOps));
    if (r) {
        r->key = kEexecKey;
        r->skip = 4;
        r->high = -1;
    }
    // A small buffer: the text that ends the encrypted section (closefile of
    // currentfile) must leave the source just past it, before the 512 zeros
    // and cleartomark that the plain text continues with.
    const VmValue f = filterMakeFile(ctx, src, SN_eexec, 0, r ? &r->base : nullptr, 128);
    ctx->allocMode = mode;
    return f;
}

VmValue filterMakePFB(VmContext* ctx, VmValue src, VmDict*, int closeSource, int name) {
    FilterRec* r = filterNewRec(ctx, sizeof(PfbRec), &kPfbOps);
    return filterMakeFile(ctx, src, name, closeSource, r, 4096);
}
