// The libtiff writer (writer 5): rows handed to libtiff, which writes through
// client procedures over an interpreter file opened at its first write.
// Format names "libtiff=..." choose BigTIFF ("8"), the compression ("c"
// followed by 0, p, l or z) and, after ":", the predictor.
#include <tiffio.h>

#include <cstdarg>
#include <cstring>

#include "rasteroutimpl.h"

namespace {

// Turns a format name into options, opens a TIFF handle per page over client procedures, and
// passes packed rows to it as scanlines. The page record is also the handle libtiff gives back to
// those procedures, so the file, the context and any open error are shared through it. The file is
// opened by the first write, and its error code is kept because libtiff can report only that
// something failed. Begin must come before the rows, the rows must arrive from the top down, and
// the end procedure flushes, closes and frees everything.
struct LibtiffOptions {
    int32_t writer;
    int32_t compression;
    int32_t bigTiff;
    uint16_t predictor;
};

// Allocated zeroed, so a null file, tiff or scratch means that it has not been made yet.
struct LibtiffPage {
    RasterOutPage h;
    VmContext* ctx;
    char name[512];
    VmValue file;  // opened by the first write
    int openError;
    TIFF* tiff;
    uint8_t* scratch;
    int32_t scratchSize;
};

// Scans the characters after "=" in one pass, and a later choice replaces an earlier one.
// "libtiff=8cl:2" sets BigTIFF, then LZW, then predictor 2; the ":2" left in the scan matches
// nothing. Without "=" the result is an uncompressed classic TIFF.
int libtiffCreate(VmContext* ctx, void** options, const char* format, const char*) {
    auto* o = static_cast<LibtiffOptions*>(memAllocZero(ctx, sizeof(LibtiffOptions)));
    if (!o) return E_VMerror;
    o->compression = COMPRESSION_NONE;
    if (const char* p = std::strchr(format, '=')) {
        for (++p; *p; ++p) {
            if (*p == '8') {
                o->bigTiff = 1;
            } else if (*p == 'c' && p[1]) {
                const char c = *++p;
                const int32_t codes[] = {COMPRESSION_NONE, COMPRESSION_PACKBITS, COMPRESSION_LZW,
                                         COMPRESSION_DEFLATE};
                const char* kinds = "0plz";
                // The position in "0plz" indexes codes, so 'l' at 2 gives LZW. An unknown letter
                // leaves the compression as it was.
                if (const char* k = std::strchr(kinds, c); k && c) o->compression = codes[k - kinds];
                if (c == 'l' || c == 'z') {
                    if (const char* colon = std::strchr(p, ':')) {
                        // Only the predictors libtiff knows; a longer number is not read past four digits.
                        int32_t v = 0, digits = 0;
                        for (const char* d = colon + 1; *d >= '0' && *d <= '9' && digits < 4; ++d, ++digits)
                            v = v * 10 + (*d - '0');
                        if (v < 0 || v > 3) {
                            memFree(ctx, o);
                            return E_rangecheck;
                        }
                        o->predictor = uint16_t(v);
                    }
                }
            }
        }
    }
    *options = o;
    return 0;
}

// The handle is opened in a "w" mode, which starts a new file, so there is nothing to read or
// measure; 0 from mapProc tells libtiff that the file is not mapped.
tmsize_t readProc(thandle_t, void*, tmsize_t) { return 0; }
toff_t sizeProc(thandle_t) { return 0; }
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

// Returns the full count or 0, which libtiff takes as a failed write. After a failed open, later
// calls give up at once instead of trying again, and openError keeps the code for libtiffBegin and
// libtiffEnd.
tmsize_t writeProc(thandle_t h, void* data, tmsize_t n) {
    auto* p = static_cast<LibtiffPage*>(h);
    if (!p->file) {
        if (p->openError) return 0;
        const VmValue f = fsOpenFile(p->ctx, p->name, FM_WRITE | FM_CREATE | FM_TRUNCATE, 0666);
        if (vmIsCode(f)) {
            p->openError = int(f);
            return 0;
        }
        p->file = f;
    }
    // The upper limit of 2^30 keeps the count within the int32_t it is cast to.
    if (n < 0 || n > (tmsize_t(1) << 30)) return 0;
    return fileWriteBytes(p->ctx, p->file, static_cast<const uint8_t*>(data), int32_t(n)) == 0 ? n : 0;
}

toff_t seekProc(thandle_t h, toff_t offset, int origin) {
    auto* p = static_cast<LibtiffPage*>(h);
    if (!p->file) return 0;
    VmFile* f = vmFileOf(p->file);
    int64_t to;
    if (origin == SEEK_SET) {
        to = int64_t(offset);
    } else if (origin == SEEK_END) {
        // The end is found from the current position plus the bytes left: at 100 with 40 left,
        // offset 0 seeks to 140.
        const int64_t rest = fileBytesAvailable(p->ctx, f);
        if (rest < 0) return 0;
        to = fileTell(f) + rest + int64_t(offset);
    } else {
        return 0;
    }
    if (to < 0 || fileSeek(p->ctx, f, to) != 0) return 0;
    return toff_t(to);
}

// Called by TIFFClose. libtiffEnd releases the same field again, which covers a page whose TIFF
// handle was never made.
int closeProc(thandle_t h) {
    auto* p = static_cast<LibtiffPage*>(h);
    return rasterOutRelease(p->ctx, &p->file) == 0 ? 0 : -1;
}

// libtiff's messages would go to stderr: the writer reports by its codes
// (handlers of this handle only, the process-wide ones stay as they are).
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct Samples {
    uint16_t samples, bits, photometric;
};
// Splits a pixel depth into channels and bits per channel, so 48 becomes 3 samples of 16. Any
// other depth gives false, which libtiffBegin turns into a range error.
bool samplesOf(int32_t bits, Samples* s) {
    switch (bits) {
        case 1: case 2: *s = {1, uint16_t(bits), PHOTOMETRIC_MINISWHITE}; return true;
        case 4: case 8: case 16: *s = {1, uint16_t(bits), PHOTOMETRIC_MINISBLACK}; return true;
        case 24: *s = {3, 8, PHOTOMETRIC_RGB}; return true;
        case 48: *s = {3, 16, PHOTOMETRIC_RGB}; return true;
        case 32: *s = {4, 8, PHOTOMETRIC_SEPARATED}; return true;
        case 64: *s = {4, 16, PHOTOMETRIC_SEPARATED}; return true;
        default: return false;
    }
}

// Until *page is set, a failure frees the record here. After that the record stays with the
// caller, and libtiffEnd must be run to free it even when this returns an error.
int libtiffBegin(VmContext* ctx, void** page, const char* pattern, int32_t pageNumber, const char* separation,
                 void* options, void*, int32_t width, int32_t height, int32_t bits, double xres, double yres) {
    const auto* o = static_cast<const LibtiffOptions*>(options);
    Samples s;
    if (!samplesOf(bits, &s) || width <= 0 || height <= 0) return E_rangecheck;
    auto* p = static_cast<LibtiffPage*>(memAllocZero(ctx, sizeof(LibtiffPage)));
    if (!p) return E_VMerror;
    p->h = {width, height, bits};
    p->ctx = ctx;
    if (const int e = rasterOutFormatName(pattern, pageNumber, separation, p->name)) {
        memFree(ctx, p);
        return e;
    }
    *page = p;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) return E_VMerror;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, quiet, nullptr);
    // libtiff writes the file header while opening, which reaches writeProc and opens the file, so
    // a bad file name already shows up here through openError.
    p->tiff = TIFFClientOpenExt(p->name, o->bigTiff ? "w8" : "w", p, readProc, writeProc, seekProc, closeProc,
                                sizeProc, mapProc, unmapProc, opts);
    TIFFOpenOptionsFree(opts);
    if (!p->tiff) return p->openError ? p->openError : E_ioerror;
    TIFF* t = p->tiff;
    // TIFFSetField takes variable arguments, so the casts must give the types libtiff reads for
    // each tag.
    bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(width)) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(height)) &&
              TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.samples) && TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits) &&
              TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(t, TIFFTAG_XRESOLUTION, xres) && TIFFSetField(t, TIFFTAG_YRESOLUTION, yres) &&
              TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric) &&
              TIFFSetField(t, TIFFTAG_COMPRESSION, uint16_t(o->compression));
    // The predictor tag belongs to the codec and is known only once the compression is set. The
    // compression is tested again because "libtiff=cl:2c0" ends with no compression but predictor
    // 2.
    if (ok && o->predictor && (o->compression == COMPRESSION_LZW || o->compression == COMPRESSION_DEFLATE))
        ok = TIFFSetField(t, TIFFTAG_PREDICTOR, o->predictor);
    if (ok) {
        // Asked for last, since the default depends on the row size and the codec set above; it is
        // capped at the page height.
        const uint32_t strip = TIFFDefaultStripSize(t, 0);
        ok = TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, strip < uint32_t(height) ? strip : uint32_t(height));
    }
    return ok ? 0 : E_ioerror;
}

// The first row in memory is the topmost, end - 1, while TIFF counts from the top. On a page 1650
// high, y = 1649 becomes scanline 0 and y = 1522 scanline 127. Compressed scanlines can only be
// written in order, so bands must come from the top.
int libtiffLines(VmContext* ctx, void* page, void*, uint8_t* rows, int32_t first, int32_t end, int32_t stride) {
    auto* p = static_cast<LibtiffPage*>(page);
    if (const int e = rasterOutCheckLines(&p->h, first, end, stride)) return e;
    if (!p->tiff) return E_ioerror;
    if (p->scratchSize < stride) {
        memFree(ctx, p->scratch);
        // With the size cleared first, a failed allocation makes the next call allocate again
        // instead of packing into a null buffer.
        p->scratchSize = 0;
        if (!(p->scratch = static_cast<uint8_t*>(memAlloc(ctx, size_t(stride))))) return E_VMerror;
        p->scratchSize = stride;
    }
    for (int32_t y = end - 1; y >= first; --y) {
        uint8_t* row = rasterOutPackRow(rows + int64_t(end - 1 - y) * stride, p->scratch, p->h.width, p->h.bits);
        if (rasterOutInkBits(p->h.bits)) rasterOutInvertBytes(row, rasterOutRowBytes(p->h.width, p->h.bits));
        if (TIFFWriteScanline(p->tiff, row, uint32_t(p->h.height - 1 - y), 0) < 0) return E_ioerror;
    }
    return 0;
}

// Frees the page whatever fails, and returns the first error: the open error, then a write error,
// then the one from releasing the file. TIFFClose returns nothing, so the flush before it is what
// reveals a failed write.
int libtiffEnd(VmContext* ctx, void** page, void*) {
    auto* p = static_cast<LibtiffPage*>(*page);
    if (!p) return 0;
    int e = 0;
    if (p->tiff) {
        // Writing the directory can fail only through the client procedures.
        const bool flushed = TIFFFlush(p->tiff) == 1;
        TIFFClose(p->tiff);
        if (!flushed) e = p->openError ? p->openError : E_ioerror;
    }
    const int f = rasterOutRelease(ctx, &p->file);
    memFree(ctx, p->scratch);
    memFree(ctx, p);
    *page = nullptr;
    return e ? e : f;
}

}  // namespace

// libtiffEnd fills both the end and the abort slot, so an abandoned page is also flushed and
// closed. The options hold no pointers, so freeing the record is enough.
const RasterWriterProcs rasterOutLibtiffProcs = {libtiffCreate, libtiffBegin, libtiffLines, libtiffEnd, libtiffEnd,
                                                 rasterOutFreeRecord};
