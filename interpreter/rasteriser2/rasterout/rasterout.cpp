// The writer table, the helpers the writers share (file names from
// patterns, opening and closing outputs, writing band rows), the buffer
// registry of the "mem" writer and the two writers without output, "discard"
// and "dummy".
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "rasteroutimpl.h"

// --- File names ------------------------------------------------------------------------------

int rasterOutCheckPattern(const char* p, int* integers, int* strings) {
    *integers = *strings = 0;
    // Remembered, not returned at once, so that a malformed conversion later in the pattern is
    // reported in preference to a long name.
    bool tooLong = false;
    if (!p) return 0;
    while (*p) {
        if (*p++ != '%') continue;
        if (*p == '%') {
            ++p;
            continue;
        }
        // Set by flags other than "-"; these are accepted for numbers but not for %s.
        bool otherFlags = false;
        while (*p && std::strchr("-+ #0", *p)) otherFlags |= *p++ != '-';
        // A field of 512 or more makes a name too long: known before
        // formatting, which would otherwise pad a billion characters.
        const auto digits = [&p]() {
            // Capped at 1048576 on every digit, so a long run of digits cannot overflow and still
            // counts as too long.
            int64_t v = 0;
            while (*p >= '0' && *p <= '9') v = std::min<int64_t>(v * 10 + (*p++ - '0'), 1 << 20);
            return v;
        };
        const int64_t width = digits();
        int64_t precision = 0;
        if (*p == '.') {
            ++p;
            precision = digits();
        }
        // No "*", "$", length modifier or other conversion: each would take
        // an argument that is not there, or write through one (%n).
        const char c = *p++;
        // The test of c matters because strchr also finds the terminating zero: a pattern ending
        // in "%" would otherwise pass as a number.
        if (c && std::strchr("diouxX", c)) {
            // The page number is passed before the separation, so a number may not follow a
            // string: "%d-%s" is accepted, "%s-%d" refused.
            if (*integers || *strings) return E_rangecheck;
            *integers = 1;
            // Precision counts too, as it pads a number with zeros.
            tooLong |= width >= 512 || precision >= 512;
        } else if (c == 's' && !otherFlags) {
            if (*strings) return E_rangecheck;
            *strings = 1;
            // Precision is not tested here, because it can only shorten a string.
            tooLong |= width >= 512;
        } else {
            return E_rangecheck;
        }
    }
    return tooLong ? E_limitcheck : 0;
}

// The caller's buffer must hold 512 characters. Pattern "out%03d-%s.tif" with page 7 and
// separation "Cyan" gives "out007-Cyan.tif"; a null pattern counts as empty and a null separation
// as "".
int rasterOutFormatName(const char* pattern, int32_t pageNumber, const char* separation, char* out) {
    int integers, strings;
    if (const int e = rasterOutCheckPattern(pattern, &integers, &strings)) return e;
    if (!pattern) pattern = "";
    const unsigned page = unsigned(pageNumber);
    const char* sep = separation ? separation : "";
    int n;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    // The pattern was checked above: its conversions are exactly the arguments given.
    if (integers && strings) n = std::snprintf(out, 512, pattern, page, sep);
    else if (integers) n = std::snprintf(out, 512, pattern, page);
    else if (strings) n = std::snprintf(out, 512, pattern, sep);
    else n = std::snprintf(out, 512, pattern, 0);
#pragma GCC diagnostic pop
    // A result of 512 or more was cut to fit; the name is emptied so that a shortened one cannot
    // be used by mistake.
    if (n < 0 || n >= 512) {
        out[0] = 0;
        return E_limitcheck;
    }
    return 0;
}

VmValue rasterOutOpen(VmContext* ctx, const char* pattern, int32_t pageNumber, const char* separation) {
    char name[512];
    // The error travels inside the returned value, which is why callers test it with vmIsCode.
    if (const int e = rasterOutFormatName(pattern, pageNumber, separation, name)) return VmValue(e);
    return fsOpenFile(ctx, name, FM_WRITE | FM_CREATE | FM_TRUNCATE, 0666);
}

int rasterOutRelease(VmContext* ctx, VmValue* file) {
    // Zero means not opened or already released, so cleanup code can call this without checking.
    if (!*file) return 0;
    const VmValue f = *file;
    *file = 0;
    const int e = fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
    return e;
}

// Copes with a record at any stage of opening: a data stream that was never created is still 0,
// and its release does nothing. The encoder goes first because it writes into the file.
int rasterOutCloseStreams(VmContext* ctx, void** page, void*) {
    auto* p = static_cast<RasterOutFilePage*>(*page);
    if (!p) return 0;
    // The data stream is the file itself when nothing encodes (no reference of its own).
    int e = 0;
    if (p->data != p->file) e = rasterOutRelease(ctx, &p->data);
    p->data = 0;
    const int f = rasterOutRelease(ctx, &p->file);
    memFree(ctx, p);
    *page = nullptr;
    return e ? e : f;
}

int rasterOutFreeRecord(VmContext* ctx, void** page, void*) {
    memFree(ctx, *page);
    *page = nullptr;
    return 0;
}

// The overload for options records; the type of the slot in RasterWriterProcs decides which of the
// two is taken.
int rasterOutFreeRecord(VmContext* ctx, void** options) {
    memFree(ctx, *options);
    *options = nullptr;
    return 0;
}

// --- Rows ------------------------------------------------------------------------------------

namespace {

// fileWriteBytes is given a 32-bit count, so larger blocks are split: 2.5 GiB goes out as 1, 1 and
// 0.5 GiB.
constexpr int64_t kMaxWrite = int64_t(1) << 30;

// Bytes a band row of the depth holds per pixel cell (24 and 48 bits sit in 32 and 64-bit cells).
int64_t bandRowBytes(int32_t width, int32_t bits) {
    // Ten pixels take 40 bytes in the band at 24 bits, though only 30 once packed.
    if (bits == 24) return int64_t(width) * 4;
    if (bits == 48) return int64_t(width) * 8;
    return rasterOutRowBytes(width, bits);
}

int writeAll(VmContext* ctx, VmValue stream, const uint8_t* data, int64_t n) {
    while (n > 0) {
        const int64_t k = n < kMaxWrite ? n : kMaxWrite;
        if (const int e = fileWriteBytes(ctx, stream, data, int32_t(k))) return e;
        data += k;
        n -= k;
    }
    return 0;
}

}  // namespace

int rasterOutCheckLines(const RasterOutPage* p, int32_t first, int32_t end, int32_t stride) {
    // An empty range is valid, and end may equal the height since it is exclusive.
    if (first < 0 || end > p->height || first > end || stride <= 0) return E_rangecheck;
    // The stride must cover the row with its unpacked cells, which is more than the packed size at
    // 24 and 48 bits.
    if (stride < bandRowBytes(p->width, p->bits)) return E_rangecheck;
    return 0;
}

// Returns where the packed row is, which callers must use in place of row. For 24 and 48 bits the
// fourth argument is a count of pixels, for other depths a count of bytes, and no scratch is
// passed for those.
uint8_t* rasterOutPackRow(uint8_t* row, uint8_t* scratch, int32_t width, int32_t bits) {
    if (bits == 24 || bits == 48) return rasterPackRows(row, scratch, bits, width, 1);
    return rasterPackRows(row, nullptr, bits, int32_t(rasterOutRowBytes(width, bits)), 1);
}

void rasterOutInvertBytes(uint8_t* row, int64_t n) {
    for (int64_t i = 0; i < n; ++i) row[i] = uint8_t(~row[i]);
}

// The pointer rows stands at row first, not at the top of the page; first and end serve only for
// the checks and the count.
int rasterOutWriteLines(VmContext* ctx, const RasterOutPage* p, VmValue stream, uint8_t* rows, int32_t first,
                        int32_t end, int32_t stride, void (*hook)(uint8_t*, int64_t)) {
    if (const int e = rasterOutCheckLines(p, first, end, stride)) return e;
    const int32_t count = end - first;
    const int64_t packed = rasterOutRowBytes(p->width, p->bits);
    const bool cells = p->bits == 24 || p->bits == 48;
    if (count == 0 || packed == 0) return 0;
    // Without cells, hook or gaps between rows the band is one solid block, so it is packed in
    // place and written in one go.
    if (!cells && !hook && stride == packed) {
        rasterPackRows(rows, nullptr, p->bits, int32_t(packed), count);
        return writeAll(ctx, stream, rows, packed * count);
    }
    // The stride was checked against the unpacked row size, so one stride is enough for any row.
    auto* scratch = static_cast<uint8_t*>(memAlloc(ctx, size_t(stride)));
    if (!scratch) return E_VMerror;
    int e = 0;
    for (int32_t i = 0; i < count && !e; ++i) {
        uint8_t* row = rows + int64_t(i) * stride;
        uint8_t* out = rasterOutPackRow(row, scratch, p->width, p->bits);
        if (hook) {
            // Hooks edit in place, so a row that was not packed into the scratch is copied there
            // first; otherwise the band itself would be inverted or swapped.
            if (out != scratch) out = static_cast<uint8_t*>(std::memcpy(scratch, out, size_t(packed)));
            hook(out, packed);
        }
        e = writeAll(ctx, stream, out, packed);
    }
    memFree(ctx, scratch);
    return e;
}

// --- The buffer registry ---------------------------------------------------------------------

namespace {

struct Registered {
    VmContext* ctx;
    uint8_t* start;
    size_t size;
};
std::mutex gBufferLock;
// A static inside the function is built on first use, whatever the start-up order of other
// globals. The vector has no lock of its own: callers hold gBufferLock.
std::vector<Registered>& registered() {
    static std::vector<Registered> all;
    return all;
}

}  // namespace

bool rasterOutRegisterBuffer(VmContext* ctx, void* address, size_t size) {
    if (!address || size == 0) return false;
    std::lock_guard<std::mutex> lock(gBufferLock);
    // Growing the vector can throw, which is turned into a false result here. Registering an
    // address twice makes two entries.
    try {
        registered().push_back({ctx, static_cast<uint8_t*>(address), size});
    } catch (...) {
        return false;
    }
    return true;
}

void rasterOutUnregisterBuffer(VmContext* ctx, void* address) {
    std::lock_guard<std::mutex> lock(gBufferLock);
    auto& all = registered();
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].ctx == ctx && all[i].start == address) {
            // Only the first match goes, so an address registered twice has to be unregistered
            // twice. Returning at once also avoids using the index after the erase.
            all.erase(all.begin() + long(i));
            return;
        }
}

void rasterOutUnregisterAll(VmContext* ctx) {
    std::lock_guard<std::mutex> lock(gBufferLock);
    auto& all = registered();
    // Runs backwards, because an erase moves the later entries down and a forward walk would skip
    // one.
    for (size_t i = all.size(); i-- > 0;)
        if (all[i].ctx == ctx) all.erase(all.begin() + long(i));
}

int rasterOutBufferHolds(VmContext* ctx, const uint8_t* address, uint64_t size) {
    std::lock_guard<std::mutex> lock(gBufferLock);
    const uintptr_t a = uintptr_t(address);
    for (const Registered& r : registered()) {
        const uintptr_t s = uintptr_t(r.start);
        // Comparing a - s with the size, instead of adding, avoids overflow near the top of the
        // address space.
        if (r.ctx != ctx || a < s || a - s >= r.size) continue;
        // Only the rest of the buffer counts: 40 bytes into a buffer of 100, a size of 60 fits and
        // 61 does not. On a miss the search goes on, as another registration may overlap this one.
        if (size <= r.size - (a - s)) return 1;
    }
    return 0;
}

// --- "dummy" and "discard" ---------------------------------------------------------------------

namespace {

struct DummyOptions {
    int32_t writer, flagA, flagB;
};

int dummyCreate(VmContext* ctx, void** options, const char* format, const char*) {
    auto* o = static_cast<DummyOptions*>(memAllocZero(ctx, sizeof(DummyOptions)));
    if (!o) return E_VMerror;
    if (const char* p = std::strchr(format, '=')) {
        // Reads letters after the "=": "A1B" sets both flags. A takes the next character as its
        // value whatever it is, so "AB" sets neither.
        for (++p; *p; ++p) {
            if (*p == 'A') {
                o->flagA = p[1] == '1';
                // Steps over the value only if there is one, so that the loop still sees the
                // terminating zero.
                if (p[1]) ++p;
            } else if (*p == 'B') {
                o->flagB = 1;
            }
        }
    }
    *options = o;
    return 0;
}

int dummyBegin(VmContext* ctx, void** page, const char*, int32_t, const char*, void*, void*, int32_t, int32_t,
               int32_t, double, double) {
    *page = memAllocZero(ctx, sizeof(RasterOutPage));
    return *page ? 0 : E_VMerror;
}

// Packs every row as a file writer would, and keeps nothing.
int dummyLines(VmContext* ctx, void* page, void*, uint8_t* rows, int32_t first, int32_t end, int32_t stride) {
    const auto* p = static_cast<const RasterOutPage*>(page);
    if (const int e = rasterOutCheckLines(p, first, end, stride)) return e;
    const bool cells = p->bits == 24 || p->bits == 48;
    uint8_t* scratch = nullptr;
    if (cells && !(scratch = static_cast<uint8_t*>(memAlloc(ctx, size_t(stride))))) return E_VMerror;
    for (int32_t i = 0; i < end - first; ++i) rasterOutPackRow(rows + int64_t(i) * stride, scratch, p->width, p->bits);
    memFree(ctx, scratch);
    return 0;
}

// Ending and aborting only free the page record, as no file was opened.
const RasterWriterProcs kDummyProcs = {dummyCreate, dummyBegin, dummyLines, rasterOutFreeRecord, rasterOutFreeRecord,
                                       rasterOutFreeRecord};

}  // namespace

// The index is the writer number under which rasterOutRegister installs the entry, so the order is
// fixed. Slot 3 stays empty, with null procedures.
const RasterWriterProcs rasterOutWriterTable[8] = {
    rasterOutTiffProcs, rasterOutJpegProcs,    kDummyProcs,      RasterWriterProcs{},
    rasterOutPdfProcs,  rasterOutLibtiffProcs, rasterOutMemProcs, rasterOutRawProcs,
};

void rasterOutRegister() {
    for (int i = 0; i < 8; ++i) rasterWriterSetProcs(i, rasterOutWriterTable[i]);
}
