// The memory-buffer writer (writer 6): packed rows copied into buffers the
// embedding owns and names in the option string (";buffers=" with "%p"
// addresses, ";strides=", ";pstrides=", ";inverts=", ";bits=", ";bswap").
// The option string can come from a document, so an address is taken only
// inside a buffer the embedding registered for the context, and a page only
// when its whole layout stays inside that buffer.
#include <cstdlib>
#include <cstring>

#include "rasteroutimpl.h"

namespace {

// Parses the option string into parallel lists with one entry per buffer, and gives each page that
// begins the next buffer in rotation. Begin checks the whole page layout against the registered
// memory and copies it into the page record. The row procedure then relies on that check and tests
// only the row range and stride of its input. Pixels go straight to the destination, so ending or
// aborting a page just frees its record.
constexpr int64_t kMaxOffset = int64_t(1) << 31;

// Entry i of every list describes buffer i, so the counts must agree before any list is indexed.
// The lists belong to this record; the memory that buffers points to does not. begun counts the
// pages started and picks the next buffer.
struct MemOptions {
    int32_t writer;
    uint8_t** buffers;
    int32_t* strides;
    int32_t* pstrides;  // or null
    int32_t* inverts;   // or null
    int32_t bswap;
    int32_t count;
    int32_t begun;
    int32_t nStrides, nPstrides, nInverts;
};

// The layout of one page, copied from the options at begin. A pstride of 0 means that samples lie
// next to each other.
struct MemPage {
    RasterOutPage h;
    int32_t depth;
    uint8_t* buffer;
    int32_t stride;
    int32_t pstride;
    int32_t invert;
    int32_t bswap;
};

// Also takes a half-filled record, which is what memCreate has after a parse error.
void freeOptions(VmContext* ctx, MemOptions* o) {
    if (!o) return;
    memFree(ctx, o->buffers);
    memFree(ctx, o->strides);
    memFree(ctx, o->pstrides);
    memFree(ctx, o->inverts);
    memFree(ctx, o);
}

// The end of the value that starts at v: the next ";" or the end.
const char* valueEnd(const char* v) {
    const char* e = std::strchr(v, ';');
    return e ? e : v + std::strlen(v);
}

// The comma-separated items of [v, end): their count, and each parsed by read.
template <typename T, typename Read>
int readList(VmContext* ctx, const char* v, const char* end, T** out, int32_t* count, Read read) {
    // One more item than there are commas, so "10,20" gives 2. An empty value gives a count of 0
    // and a null list, while "8,,8" counts 3 and then fails, since the readers reject an item
    // without digits.
    int32_t n = 0;
    if (v < end) {
        n = 1;
        for (const char* c = v; c < end; ++c) n += *c == ',';
    }
    memFree(ctx, *out);  // a key given twice replaces the earlier list
    *out = nullptr;
    *count = n;
    if (n == 0) return 0;
    *out = static_cast<T*>(memAllocZero(ctx, sizeof(T) * size_t(n)));
    if (!*out) return E_VMerror;
    const char* item = v;
    for (int32_t i = 0; i < n; ++i) {
        const char* itemEnd = item;
        while (itemEnd < end && *itemEnd != ',') ++itemEnd;
        // The list stays in *out on failure, for freeOptions to free.
        if (!read(item, itemEnd, &(*out)[i])) return E_configurationerror;
        item = itemEnd + 1;
    }
    return 0;
}

// A hexadecimal address as "%p" writes it (the rest of the item is skipped).
bool readAddress(const char* p, const char* end, uint8_t** out) {
    // The prefix is optional. Text such as "(nil)" has no hexadecimal digit and is refused by the
    // digit count at the end.
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    uintptr_t v = 0;
    int digits = 0;
    for (; p < end; ++p, ++digits) {
        int d = -1;
        if (*p >= '0' && *p <= '9') d = *p - '0';
        else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
        if (d < 0) break;
        // Tested before the shift, so no digit is pushed out of v: with 64-bit pointers the 17th
        // digit fails, leading zeros included.
        if (digits >= int(2 * sizeof(uintptr_t))) return false;
        v = v << 4 | uintptr_t(d);
    }
    *out = reinterpret_cast<uint8_t*>(v);
    return digits > 0;
}

// A decimal integer within int32 (the rest of the item is skipped).
bool readInt(const char* p, const char* end, int32_t* out) {
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    int64_t v = 0;
    int digits = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p, ++digits) {
        v = v * 10 + (*p - '0');
        // Stops long before int64_t could overflow, yet lets 2147483648 through because it is
        // valid after a minus sign. The range test below refuses it without one.
        if (v > int64_t(INT32_MAX) + 1) return false;
    }
    if (negative) v = -v;
    if (digits == 0 || v > INT32_MAX || v < INT32_MIN) return false;
    *out = int32_t(v);
    return true;
}

// ";bits=": a number, truncated.
bool readBits(const char* p, const char* end, int32_t* out) {
    char text[64];
    // strtod needs a terminated string, but the value may end at a ";", so it is copied; 63
    // characters is the limit.
    const size_t n = size_t(end - p);
    if (n == 0 || n >= sizeof text) return false;
    std::memcpy(text, p, n);
    text[n] = 0;
    char* stop;
    const double d = std::strtod(text, &stop);
    // Written as a negated range so that NaN fails too. "8.9" passes and becomes 8.
    if (stop == text || !(d > -1e6 && d < 1e6)) return false;
    *out = int32_t(d);
    return true;
}

bool keyAt(const char* s, const char* key) { return std::strncmp(s, key, std::strlen(key)) == 0; }

// Parses first, then checks the lists against each other, then checks each buffer; any error frees
// the record and leaves *options unset.
int memCreate(VmContext* ctx, void** options, const char*, const char* string) {
    auto* o = static_cast<MemOptions*>(memAllocZero(ctx, sizeof(MemOptions)));
    if (!o) return E_VMerror;
    int32_t bits = 0;
    int e = 0;
    // Each step moves to the next ";", so keys may come in any order and unknown ones are passed
    // over.
    for (const char* s = std::strchr(string, ';'); s && !e; s = std::strchr(s + 1, ';')) {
        if (keyAt(s, ";buffers=")) {
            const char* v = s + 9;
            e = readList(ctx, v, valueEnd(v), &o->buffers, &o->count, readAddress);
        } else if (keyAt(s, ";strides=")) {
            const char* v = s + 9;
            e = readList(ctx, v, valueEnd(v), &o->strides, &o->nStrides, readInt);
        } else if (keyAt(s, ";pstrides=")) {
            const char* v = s + 10;
            e = readList(ctx, v, valueEnd(v), &o->pstrides, &o->nPstrides, readInt);
        } else if (keyAt(s, ";inverts=")) {
            const char* v = s + 9;
            e = readList(ctx, v, valueEnd(v), &o->inverts, &o->nInverts, readInt);
        } else if (keyAt(s, ";bits=")) {
            const char* v = s + 6;
            if (!readBits(v, valueEnd(v), &bits)) e = E_configurationerror;
        } else if (keyAt(s, ";bswap") && (s[6] == ';' || s[6] == 0)) {
            o->bswap = 1;
        }
    }
    if (!e) {
        const bool pixels = o->pstrides != nullptr;
        // The loop below indexes strides by buffer, so the counts have to match first. bits starts
        // at 0, so pixel strides and byte swapping both fail unless ";bits=" is given.
        if (o->count < 1 || o->nStrides != o->count || (o->pstrides && o->nPstrides != o->count) ||
            (o->inverts && o->nInverts != o->count) || (pixels && bits != 8 && bits != 16) || (o->bswap && bits != 16))
            e = E_configurationerror;
    }
    for (int32_t i = 0; !e && i < o->count; ++i) {
        if (o->strides[i] <= 0) e = E_configurationerror;
        // Only memory the embedding registered for this context is written.
        else if (!rasterOutBufferHolds(ctx, o->buffers[i], 0)) e = E_configurationerror;
    }
    if (e) {
        freeOptions(ctx, o);
        return e;
    }
    if (o->pstrides) {
        bool contiguous = true;
        for (int32_t i = 0; i < o->count; ++i) contiguous &= o->pstrides[i] == bits / 8;
        // Pixel strides equal to the sample size, such as 2 at 16 bits, describe plain rows.
        // Dropping the list lets memLines handle whole rows instead of placing single samples.
        if (contiguous) {
            memFree(ctx, o->pstrides);
            o->pstrides = nullptr;
            o->nPstrides = 0;
        }
    }
    *options = o;
    return 0;
}

int memDestroy(VmContext* ctx, void** options) {
    freeOptions(ctx, static_cast<MemOptions*>(*options));
    *options = nullptr;
    return 0;
}

// All checks come before the allocation, so a refused page leaves nothing to free.
int memBegin(VmContext* ctx, void** page, const char*, int32_t, const char*, void* options, void*, int32_t width,
             int32_t height, int32_t bits, double, double) {
    auto* o = static_cast<MemOptions*>(options);
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16) return E_configurationerror;
    if (o->pstrides && bits != 8 && bits != 16) return E_configurationerror;
    if (width <= 0 || height <= 0) return E_configurationerror;
    // Three buffers are used in the order 0, 1, 2, 0. begun grows only on success, so a refused
    // page does not use up its buffer.
    const int32_t i = o->begun % o->count;
    const int32_t stride = o->strides[i], pstride = o->pstrides ? o->pstrides[i] : 0;
    // The layout must stay inside the registered buffer: every row's offset
    // below 2^31, rows of stride bytes, samples pstride bytes apart.
    const int64_t rowSpan = (int64_t(height) - 1) * stride;
    const int64_t sample = bits / 8;
    int64_t low = 0, high;
    if (pstride) {
        // A negative pixel stride runs leftwards from the buffer address. With width 100, pstride
        // -4 and 8 bits, across is -396, low is -396 and high is 1, so each row spans 397 bytes
        // starting 396 before the address.
        const int64_t across = (int64_t(width) - 1) * pstride;
        if (across >= kMaxOffset || across <= -kMaxOffset) return E_configurationerror;
        low = across < 0 ? across : 0;
        high = (across > 0 ? across : 0) + sample;
    } else {
        high = rasterOutRowBytes(width, bits);
        // A packed row longer than the stride would run into the next one.
        if (high > stride) return E_configurationerror;
    }
    if (rowSpan >= kMaxOffset) return E_configurationerror;
    uint8_t* buffer = o->buffers[i];
    // Covers the lowest to the highest byte the page can touch, from low in the first row to high
    // in the last.
    if (!rasterOutBufferHolds(ctx, buffer + low, uint64_t(rowSpan + high - low))) return E_configurationerror;
    auto* p = static_cast<MemPage*>(memAllocZero(ctx, sizeof(MemPage)));
    if (!p) return E_VMerror;
    p->h = {width, height, bits};
    p->depth = bits;
    p->buffer = buffer;
    p->stride = stride;
    p->pstride = pstride;
    // Without an ";inverts=" list, samples are inverted only when there are exactly four buffers.
    p->invert = o->inverts ? o->inverts[i] != 0 : o->count == 4;
    if (bits == 1) p->invert = !p->invert;  // a 1-bit band's 1 is black
    p->bswap = o->bswap;
    o->begun++;
    *page = p;
    return 0;
}

// Rows arrive topmost first and the buffer starts with the top row, so a band goes to row height -
// end. On a page 100 high, a band ending at 100 starts at row 0 and one ending at 60 at row 40.
int memLines(VmContext*, void* page, void*, uint8_t* rows, int32_t first, int32_t end, int32_t stride) {
    auto* p = static_cast<MemPage*>(page);
    if (const int e = rasterOutCheckLines(&p->h, first, end, stride)) return e;
    const int64_t bytes = rasterOutRowBytes(p->h.width, p->depth);
    const uint8_t flip = p->invert ? 0xff : 0;
    uint8_t* dst = p->buffer + int64_t(p->h.height - end) * p->stride;
    for (int32_t i = 0; i < end - first; ++i, dst += p->stride) {
        uint8_t* row = rasterPackRows(rows + int64_t(i) * stride, nullptr, p->depth, int32_t(bytes), 1);
        if (!p->pstride) {
            if (p->depth == 16 && p->bswap) {
                // Swaps and inverts in one pass, two bytes at a time: 12 34 becomes 34 12 before
                // the flip.
                for (int64_t k = 0; k + 1 < bytes; k += 2) {
                    dst[k] = uint8_t(row[k + 1] ^ flip);
                    dst[k + 1] = uint8_t(row[k] ^ flip);
                }
            } else if (flip) {
                for (int64_t k = 0; k < bytes; ++k) dst[k] = uint8_t(row[k] ^ flip);
            } else {
                std::memcpy(dst, row, size_t(bytes));
            }
        } else if (p->depth == 8) {
            for (int32_t x = 0; x < p->h.width; ++x) dst[int64_t(x) * p->pstride] = uint8_t(row[x] ^ flip);
        } else {
            // Index that receives the first byte of a sample: 0 keeps the byte order of the row, 1
            // swaps it.
            const int lo = p->bswap ? 1 : 0;
            for (int32_t x = 0; x < p->h.width; ++x) {
                uint8_t* d = dst + int64_t(x) * p->pstride;
                d[lo] = uint8_t(row[2 * x] ^ flip);
                d[1 - lo] = uint8_t(row[2 * x + 1] ^ flip);
            }
        }
    }
    return 0;
}

}  // namespace

// A page record owns nothing but itself, so the same plain free serves end and abort. The options
// own their lists and need memDestroy.
const RasterWriterProcs rasterOutMemProcs = {memCreate, memBegin, memLines, rasterOutFreeRecord, rasterOutFreeRecord,
                                             memDestroy};
