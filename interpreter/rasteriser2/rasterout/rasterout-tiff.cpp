// The built-in TIFF writer (writer 0): a fixed little-endian header and
// directory of eleven entries, one strip of packed rows, compressed through
// the interpreter's encoding filters; the strip byte count is patched at the
// end for the compressing options.
#include <cstring>

#include "filters.h"
#include "rasteroutimpl.h"

namespace {

// Writes the directory ahead of the rows, so its offsets are fixed before any image data arrives.
// tiffCreate turns the format name into an option; tiffBegin checks the depth, picks a compression
// that suits it, writes the header and, if compressing, puts an encoder over the file. tiffLines
// sends rows to that encoder or to the file itself. tiffEnd closes the encoder first, then seeks
// back to store the real strip length. The put helpers advance the caller's pointer, so the order
// of their calls is the file layout.
enum TiffOption : int32_t { kNone = 0, kPackBits = 1, kLzw = 2, kG3 = 3, kG4 = 4 };
// Position of the value in the strip byte count entry, the ninth: 8 header bytes, 2 for the entry
// count, 8 entries of 12 and 8 bytes into the ninth, 8 + 2 + 96 + 8 = 114. Adding or moving an
// entry before it changes this number.
constexpr int64_t kByteCountOffset = 114;
constexpr uint64_t kFourGiB = uint64_t(1) << 32;

struct TiffOptions {
    int32_t writer;
    int32_t compression;
};

struct TiffPage {
    // Must stay first, since rasterOutCloseStreams reads the page as a RasterOutFilePage.
    RasterOutFilePage f;  // word: the compression option
    int64_t dataStart;
    int64_t countOffset;
};

int tiffCreate(VmContext* ctx, void** options, const char* format, const char*) {
    static const struct {
        const char* prefix;
        TiffOption option;
    } kNames[] = {{"tiffpackbits", kPackBits}, {"tifflzw", kLzw}, {"tiffg3", kG3}, {"tiffg4", kG4}, {"tiff", kNone}};
    int32_t option = -1;
    if (*format == 0) option = kNone;
    // Names match by prefix and the first hit wins, so the bare "tiff" has to stay last: put
    // first, it would also catch "tiffg4".
    for (const auto& n : kNames)
        if (option < 0 && std::strncmp(format, n.prefix, std::strlen(n.prefix)) == 0) option = n.option;
    if (option < 0) return E_rangecheck;
    auto* o = static_cast<TiffOptions*>(memAllocZero(ctx, sizeof(TiffOptions)));
    if (!o) return E_VMerror;
    o->compression = option;
    *options = o;
    return 0;
}

struct Layout {
    int samples;
    int bitsPerSample;
    int photometric;
};
bool layoutOf(int32_t bits, Layout* l) {
    // The third value is the TIFF photometric code: 0 white is zero, 1 black is zero, 2 RGB, 5
    // separated inks. A depth of 2 bits is refused.
    switch (bits) {
        case 1: *l = {1, 1, 0}; return true;
        case 4: case 8: case 16: *l = {1, bits, 1}; return true;
        case 24: *l = {3, 8, 2}; return true;
        case 48: *l = {3, 16, 2}; return true;
        case 32: *l = {4, 8, 5}; return true;
        case 64: *l = {4, 16, 5}; return true;
        default: return false;
    }
}

void put16(uint8_t*& p, uint32_t v) {
    *p++ = uint8_t(v);
    *p++ = uint8_t(v >> 8);
}
void put32(uint8_t*& p, uint32_t v) {
    put16(p, v & 0xffff);
    put16(p, v >> 16);
}
void entry(uint8_t*& p, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    put16(p, tag);
    put16(p, type);
    put32(p, count);
    // A single short sits in the first two bytes of the value field, padded with zeros. entry(p,
    // 259, 3, 1, 5) gives 03 01 03 00 01 00 00 00 05 00 00 00. Three or four shorts do not fit,
    // and the field then holds an offset.
    if (type == 3 && count == 1) {
        put16(p, value);
        put16(p, 0);
    } else {
        put32(p, value);
    }
}

// The header, directory, sample sizes and resolutions: their byte count.
int32_t tiffWriteHeader(uint8_t* out, const RasterOutPage& pg, const Layout& l, uint32_t compression, uint32_t byteCount,
                        double xres, double yres) {
    uint8_t* p = out;
    *p++ = 'I';
    *p++ = 'I';
    put16(p, 42);
    put32(p, 8);
    put16(p, 11);
    // Offset of the resolutions. The directory ends at 8 + 2 + 11 * 12 + 4 = 146; with several
    // samples their sizes come first, 2 bytes each, giving 152 for three and 154 for four.
    const uint32_t r = l.samples == 1 ? 146 : l.samples == 3 ? 152 : 154;
    entry(p, 254, 4, 1, 0);
    entry(p, 256, 4, 1, uint32_t(pg.width));
    entry(p, 257, 4, 1, uint32_t(pg.height));
    entry(p, 258, 3, uint32_t(l.samples), l.samples == 1 ? uint32_t(l.bitsPerSample) : 146);
    entry(p, 259, 3, 1, compression);
    entry(p, 262, 3, 1, uint32_t(l.photometric));
    // Rows start after two resolutions of 8 bytes each, at 162, 168 or 170; the returned byte
    // count must be this same number.
    entry(p, 273, 4, 1, r + 16);
    entry(p, 277, 3, 1, uint32_t(l.samples));
    entry(p, 279, 4, 1, byteCount);
    entry(p, 282, 5, 1, r);
    entry(p, 283, 5, 1, r + 8);
    put32(p, 0);
    // A single sample size already sits inside its entry, so nothing is written for it here.
    if (l.samples > 1)
        for (int i = 0; i < l.samples; ++i) put16(p, uint32_t(l.bitsPerSample));
    put32(p, uint32_t(xres));
    put32(p, 1);
    put32(p, uint32_t(yres));
    put32(p, 1);
    return int32_t(p - out);
}

// Resolutions are stored truncated; out-of-range values are taken as 0 rather than left undefined.
double truncatedResolution(double r) { return r >= 0 && r < 4294967296.0 ? r : 0; }

int tiffBegin(VmContext* ctx, void** page, const char* pattern, int32_t pageNumber, const char* separation,
              void* options, void*, int32_t width, int32_t height, int32_t bits, double xres, double yres) {
    const auto* o = static_cast<const TiffOptions*>(options);
    Layout l;
    if (!layoutOf(bits, &l) || width < 0 || height < 0) return E_rangecheck;
    int32_t option = o->compression;
    uint32_t compression = 1;
    // An option that does not suit the depth falls back to uncompressed without an error: "tiffg4"
    // at 24 bits keeps compression 1.
    if (option == kPackBits && bits <= 8) compression = 32773;
    if (option == kLzw) compression = 5;
    if ((option == kG3 || option == kG4) && bits == 1) compression = uint32_t(option);
    // Multiplied in 64 bits, as 70000 rows of 70000 bytes already exceed what 32 bits can hold.
    const uint64_t bytes = uint64_t(rasterOutRowBytes(width, bits)) * uint64_t(height);
    // Only the uncompressed size is known this early; compressed output is measured in tiffEnd.
    if (compression == 1 && bytes >= kFourGiB) {
        // The strip byte count cannot say it: refused before anything is written.
        VmString* key = vmNewStringFromC(ctx, "TIFF");
        if (key) {
            vmSetErrorInfoText(ctx, vmVal(key), "4GB Limit exceeded");
            objRelease(ctx, vmVal(key));
        }
        return E_limitcheck;
    }
    auto* p = static_cast<TiffPage*>(memAllocZero(ctx, sizeof(TiffPage)));
    if (!p) return E_VMerror;
    p->f.h = {width, height, bits};
    p->f.word = option;
    const VmValue file = rasterOutOpen(ctx, pattern, pageNumber, separation);
    if (vmIsCode(file)) {
        memFree(ctx, p);
        return int(file);
    }
    p->f.file = file;
    *page = p;  // from here on a failure leaves the record for abort
    // Sized for the longest case, four samples: 154 + 16 = 170.
    uint8_t header[170];
    // For compressed data the byte count passed here is provisional, and tiffEnd overwrites it.
    const int32_t n = tiffWriteHeader(header, p->f.h, l, compression, uint32_t(bytes), truncatedResolution(xres),
                                      truncatedResolution(yres));
    if (const int e = fileWriteBytes(ctx, file, header, n)) return e;
    p->dataStart = n;
    p->countOffset = kByteCountOffset;
    VmValue data = file;
    if (compression != 1) {
        VmDict* d = vmNewDict(ctx, 4, 0);
        if (!d) return E_VMerror;
        int e = 0;
        int filter = SN_LZWEncode;
        if (compression == 32773) {
            filter = SN_RunLengthEncode;
            // One record per row keeps runs from crossing row ends, which PackBits in TIFF
            // requires.
            e = dictPutSysName(ctx, d, SN_RecordSize, vmInt(int32_t(rasterOutRowBytes(width, bits))));
        } else if (compression == 3 || compression == 4) {
            filter = SN_CCITTFaxEncode;
            // K selects the fax scheme: 0 is one-dimensional Group 3, negative is Group 4.
            e = dictPutSysName(ctx, d, SN_K, vmInt(compression == 3 ? 0 : -1));
            if (!e) e = dictPutSysName(ctx, d, SN_Columns, vmInt(width));
            if (!e && compression == 3) e = dictPutSysName(ctx, d, SN_EndOfLine, VM_TRUE);
            if (!e) e = dictPutSysName(ctx, d, SN_BlackIs1, VM_TRUE);
        }
        if (!e) data = filterCreateEncode(ctx, file, filter, vmVal(d));
        // Released before either error is looked at, so no return path keeps this reference.
        objRelease(ctx, vmVal(d));
        if (e) return e;
        if (vmIsCode(data)) return int(data);
    }
    p->f.data = data;
    return 0;
}

int tiffLines(VmContext* ctx, void* page, void*, uint8_t* rows, int32_t first, int32_t end, int32_t stride) {
    auto* p = static_cast<TiffPage*>(page);
    return rasterOutWriteLines(ctx, &p->f.h, p->f.data, rows, first, end, stride,
                               rasterOutInkBits(p->f.h.bits) ? rasterOutInvertBytes : nullptr);
}

int tiffEnd(VmContext* ctx, void** page, void*) {
    auto* p = static_cast<TiffPage*>(*page);
    int e = p->f.data != p->f.file ? rasterOutRelease(ctx, &p->f.data) : 0;
    // Tests the option asked for, not the compression used, so a fallback to uncompressed also
    // gets its count rewritten, with the bytes really written.
    if (!e && p->f.word != kNone) {
        const uint64_t count = uint64_t(fileTell(vmFileOf(p->f.file)) - p->dataStart);
        if (count >= kFourGiB) {
            VmString* key = vmNewStringFromC(ctx, "TIFF");
            if (key) {
                vmSetErrorInfoText(ctx, vmVal(key), "4GB Limit exceeded");
                objRelease(ctx, vmVal(key));
            }
            e = E_limitcheck;
        } else {
            uint8_t b[4];
            uint8_t* q = b;
            put32(q, uint32_t(count));
            // The position is not restored afterwards, because the file is only closed after this.
            e = fileSeek(ctx, vmFileOf(p->f.file), p->countOffset);
            if (!e) e = fileWriteBytes(ctx, p->f.file, b, 4);
        }
    }
    const int f = rasterOutRelease(ctx, &p->f.file);
    memFree(ctx, p);
    *page = nullptr;
    return e ? e : f;
}

}  // namespace

// The abort slot closes the streams without going back to the byte count.
const RasterWriterProcs rasterOutTiffProcs = {tiffCreate, tiffBegin, tiffLines, tiffEnd, rasterOutCloseStreams,
                                              rasterOutFreeRecord};
