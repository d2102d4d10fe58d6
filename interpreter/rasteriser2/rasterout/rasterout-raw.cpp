// The raw image stream writer (writer 7: a 48-byte header, then the packed
// rows with 16-bit samples most significant byte first, as the SDK's raw
// pack reads them) and the JPEG writer (writer 1: rows through DCTEncode).
#include <cstring>

#include "filters.h"
#include "rasteroutimpl.h"

namespace {

// --- Raw image stream --------------------------------------------------------------------------

constexpr uint32_t kRawSignature = 0x0A7C0A7C;

// Holds one stream only, as nothing encodes the rows, so this writer closes with its own rawEnd
// and not with rasterOutCloseStreams.
struct RawPage {
    RasterOutPage h;
    int32_t samples;
    int32_t bitsPerSample;
    VmValue file;
};

void le32(uint8_t* p, uint32_t v) {
    // Shifting makes the result independent of the machine's byte order: 48 becomes the bytes 30
    // 00 00 00 in hex.
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

int rawBegin(VmContext* ctx, void** page, const char* pattern, int32_t pageNumber, const char* separation, void*,
             void*, int32_t width, int32_t height, int32_t bits, double xres, double yres) {
    int32_t samples, perSample;
    // The depth is settled before anything is allocated or opened, so a refused one leaves nothing
    // to undo.
    switch (bits) {
        case 1: case 2: case 4: case 8: case 16: samples = 1; perSample = bits; break;
        case 24: samples = 3; perSample = 8; break;
        case 32: samples = 4; perSample = 8; break;
        case 48: samples = 3; perSample = 16; break;
        case 64: samples = 4; perSample = 16; break;
        default: return E_typecheck;
    }
    auto* p = static_cast<RawPage*>(memAllocZero(ctx, sizeof(RawPage)));
    if (!p) return E_VMerror;
    p->h = {width, height, bits};
    p->samples = samples;
    p->bitsPerSample = perSample;
    const VmValue file = rasterOutOpen(ctx, pattern, pageNumber, separation);
    if (vmIsCode(file)) {
        // The caller's page pointer is not set yet, so the record is freed on the spot; later
        // failures leave it to rawEnd as the abort.
        memFree(ctx, p);
        return int(file);
    }
    p->file = file;
    *page = p;
    // Resolutions are kept as whole numbers; NaN and values past int32 count as invalid.
    const double xr = xres >= 1 && xres < 2147483648.0 ? double(int64_t(xres)) : 0;
    // A resolution of 300.7 is stored as 300; 0.5 misses the lower bound, becomes 0 and is refused
    // by the next test.
    const double yr = yres >= 1 && yres < 2147483648.0 ? double(int64_t(yres)) : 0;
    if (width <= 0 || height <= 0 || xr <= 0 || yr <= 0) return E_typecheck;
    uint8_t header[48];
    uint64_t bitsOf;
    // Copies the bit pattern of the double into an integer, which le64 can then write lowest byte
    // first.
    std::memcpy(&bitsOf, &xr, 8);
    le64(header, bitsOf);
    std::memcpy(&bitsOf, &yr, 8);
    le64(header + 8, bitsOf);
    // Eight 4-byte fields follow the two 8-byte resolutions, 16 + 32 = 48, so no byte of the
    // buffer is left unset.
    le32(header + 16, uint32_t(samples));
    le32(header + 20, kRawSignature);
    le32(header + 24, uint32_t(width));
    le32(header + 28, uint32_t(height));
    le32(header + 32, uint32_t(samples));
    le32(header + 36, uint32_t(perSample));
    le32(header + 40, 0);
    le32(header + 44, 0);
    return fileWriteBytes(ctx, file, header, 48);
}

void swap16(uint8_t* row, int64_t n) {
    // An odd last byte has no partner and stays where it is.
    for (int64_t i = 0; i + 1 < n; i += 2) {
        const uint8_t t = row[i];
        row[i] = row[i + 1];
        row[i + 1] = t;
    }
}

int rawLines(VmContext* ctx, void* page, void*, uint8_t* rows, int32_t first, int32_t end, int32_t stride) {
    auto* p = static_cast<RawPage*>(page);
    // Testing the sample size covers the depths 16, 48 and 64 at once. The swap works on the
    // scratch row of rasterOutWriteLines, not on the band.
    return rasterOutWriteLines(ctx, &p->h, p->file, rows, first, end, stride, p->bitsPerSample == 16 ? swap16 : nullptr);
}

// The header was complete from the start, so nothing is patched here, and the same function serves
// for ending and for aborting.
int rawEnd(VmContext* ctx, void** page, void*) {
    auto* p = static_cast<RawPage*>(*page);
    const int e = rasterOutRelease(ctx, &p->file);
    memFree(ctx, p);
    *page = nullptr;
    return e;
}

// --- JPEG ----------------------------------------------------------------------------------------

int jpegBegin(VmContext* ctx, void** page, const char* pattern, int32_t pageNumber, const char* separation, void*,
              void*, int32_t width, int32_t height, int32_t bits, double, double) {
    // Only 8-bit samples of one, three or four colours make a true JPEG; other
    // packed rows would make a wrong picture reported as written.
    if (bits != 8 && bits != 24 && bits != 32) return E_undefinedresult;
    if (width <= 0 || height <= 0) return E_rangecheck;
    auto* p = static_cast<RasterOutFilePage*>(memAllocZero(ctx, sizeof(RasterOutFilePage)));
    if (!p) return E_VMerror;
    p->h = {width, height, bits};
    const VmValue file = rasterOutOpen(ctx, pattern, pageNumber, separation);
    if (vmIsCode(file)) {
        memFree(ctx, p);
        return int(file);
    }
    p->file = file;
    VmDict* d = vmNewDict(ctx, 4, 0);
    // Carries the first failure through the steps below, which run only while it is 0.
    int e = d ? 0 : E_VMerror;
    if (!e) e = dictPutSysName(ctx, d, SN_Columns, vmInt(width));
    if (!e) e = dictPutSysName(ctx, d, SN_Rows, vmInt(height));
    if (!e) e = dictPutSysName(ctx, d, SN_Colors, vmInt(bits == 8 ? 1 : bits == 24 ? 3 : 4));
    // Holds the error code if the dictionary could not be built, so the vmIsCode test below covers
    // that case and a failed encoder alike.
    VmValue data = VmValue(e);
    if (!e) data = filterCreateEncode(ctx, file, SN_DCTEncode, vmVal(d));
    if (d) objRelease(ctx, vmVal(d));
    if (vmIsCode(data)) {
        // The page pointer is set only on success, so an abort would not find this record; file
        // and memory are released here.
        rasterOutRelease(ctx, &p->file);
        memFree(ctx, p);
        return int(data);
    }
    p->data = data;
    *page = p;
    return 0;
}

int jpegLines(VmContext* ctx, void* page, void*, uint8_t* rows, int32_t first, int32_t end, int32_t stride) {
    auto* p = static_cast<RasterOutFilePage*>(page);
    // No hook is needed, and 24-bit rows are still packed out of their 32-bit cells by the shared
    // function.
    return rasterOutWriteLines(ctx, &p->h, p->data, rows, first, end, stride, nullptr);
}

}  // namespace

const RasterWriterProcs rasterOutRawProcs = {nullptr, rawBegin, rawLines, rawEnd, rawEnd, rasterOutFreeRecord};
// Ending and aborting both close the encoder and then the file, so the encoder can still write its
// last bytes.
const RasterWriterProcs rasterOutJpegProcs = {nullptr, jpegBegin, jpegLines, rasterOutCloseStreams,
                                              rasterOutCloseStreams, rasterOutFreeRecord};
