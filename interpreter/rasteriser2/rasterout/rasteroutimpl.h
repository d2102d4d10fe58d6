// What the writers share: the packed row size, output file names from their
// patterns, opening and closing the output, writing band rows, and the
// record helpers of the writer table's default slots.
#pragma once

#include "rasterout.h"
#include "vmcore.h"

struct RasterOutOptions {
    int32_t writer;
};

// The page record of the built-in TIFF, JPEG and PDF raster writers starts so.
struct RasterOutFilePage {
    RasterOutPage h;
    int32_t word;
    VmValue data;  // the stream rows go to: an encoder over the file, or the file
    VmValue file;  // the output file (a reference of its own)
};

inline int64_t rasterOutRowBytes(int32_t width, int32_t bits) { return (int64_t(width) * bits + 7) / 8; }

// A file-name pattern: literal text and "%%", at most one integer conversion
// (d, i, o, u, x or X with flags, width and precision, for the page number)
// and after it at most one string conversion (s, with "-" and a width or
// precision, for the separation name). Anything else is rangecheck.
int rasterOutCheckPattern(const char* pattern, int* integers, int* strings);
// The formatted name into out (512 bytes): rangecheck for a refused pattern,
// limitcheck for a name of 512 characters or more. A null separation gives
// the string conversion an empty text.
int rasterOutFormatName(const char* pattern, int32_t pageNumber, const char* separation, char* out);
// Formats the name and opens the file for writing ("w", created or truncated,
// permissions 0666): the file or the error code in the same word.
VmValue rasterOutOpen(VmContext* ctx, const char* pattern, int32_t pageNumber, const char* separation);
// Closes and releases a file or an encoder: 0 or the close's error.
int rasterOutRelease(VmContext* ctx, VmValue* file);

// Closes the data stream and the file of a file page and frees it (end and
// abort of JPEG, abort of TIFF): the first error.
int rasterOutCloseStreams(VmContext* ctx, void** page, void* options);
// Frees a page record, or an options record.
int rasterOutFreeRecord(VmContext* ctx, void** page, void* options);
int rasterOutFreeRecord(VmContext* ctx, void** options);

// Checks lines first .. end - 1 against the page and the stride: rangecheck
// when they do not fit.
int rasterOutCheckLines(const RasterOutPage* page, int32_t first, int32_t end, int32_t stride);
// Packs and writes band rows to the stream, top row first: whole bands in
// writes of at most 2^30 bytes when they are packed already; else row by row
// through a scratch row (24 and 48 bits, or when a hook rewrites the packed
// bytes). A hook gets each packed row.
int rasterOutWriteLines(VmContext* ctx, const RasterOutPage* page, VmValue stream, uint8_t* rows, int32_t first,
                        int32_t end, int32_t stride, void (*hook)(uint8_t* row, int64_t bytes));
// Bands keep CMYK (32 and 64 bits) as the complement of the ink; TIFF and
// PDF files hold ink (0 is no ink). The writers of those files complement
// each packed row with rasterOutInvertBytes (any sample size: every byte).
void rasterOutInvertBytes(uint8_t* row, int64_t bytes);
inline bool rasterOutInkBits(int32_t bits) { return bits == 32 || bits == 64; }
// Packs one band row: the packed row (the row itself, or scratch for 24 and 48 bits).
uint8_t* rasterOutPackRow(uint8_t* row, uint8_t* scratch, int32_t width, int32_t bits);

// The registered buffer that holds [address, address + size): 1 when there
// is one, else 0; with size 0, whether the address lies in one.
int rasterOutBufferHolds(VmContext* ctx, const uint8_t* address, uint64_t size);

// The writer rows, each in its own file.
extern const RasterWriterProcs rasterOutTiffProcs, rasterOutLibtiffProcs, rasterOutPdfProcs, rasterOutMemProcs,
    rasterOutRawProcs, rasterOutJpegProcs;
