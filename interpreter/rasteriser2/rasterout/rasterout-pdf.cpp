// The PDF raster writer (writer 4): each output a one-page PDF 1.3 file, one
// image XObject of the packed rows drawn by a one-line content stream on a
// page of 595.6 by 842 points, written in order with the offsets counted as
// the text goes out.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "filters.h"
#include "rasteroutimpl.h"

namespace {

// Streams image rows straight into the page file and writes the document structure around them in
// two halves. pdfBegin opens the file, writes the header and the start of image object 1, then
// puts an encoder over the file unless the encoding is none; pdfLines sends rows into that stream.
// pdfEnd closes the encoder, measures what it produced, and writes objects 2 to 8, the
// cross-reference table and the trailer. Text goes through pdfPrint, which keeps the position and
// the xref offsets in step with the file; text written around it would shift the later offsets.
constexpr int kObjects = 20;
constexpr double kPageWidth = 595.6, kPageHeight = 842.0;

struct PdfOptions {
    int32_t writer;
    int32_t encoding;  // 0 Flate, 1 LZW, 2 ASCII85, 3 ASCIIHex, 4 none
};

struct XrefEntry {
    int32_t offset;
    uint16_t generation;
    char state;  // 'n', 'f', or 0 not written
};

struct PdfPage {
    // Must stay the first member: rasterOutCloseStreams, which serves as the abort, casts the page
    // pointer to RasterOutFilePage.
    RasterOutFilePage f;  // word: unused
    double imageWidth, imageHeight;
    int32_t highest;
    // Bytes written so far as text; row data is added only when pdfEnd reads the real file
    // position.
    int64_t position;
    int32_t begun;
    const char* encodeName;
    const char* decodeName;
    void (*hook)(uint8_t* row, int64_t bytes);
    XrefEntry xref[kObjects];
    // Kept apart from format, because pdfPrint fills format while a %s argument may still point at
    // text.
    char text[4096];
    char format[4096];
};

const struct {
    const char* name;
    int32_t encoding;
} kNames[] = {{"pdfraster", 0},        {"pdfrasterflate", 0},     {"pdfrasterlzw", 1},
              {"pdfrasterascii85", 2}, {"pdfrasterasciihex", 3}, {"pdfrasteruncompressed", 4}};

int pdfCreate(VmContext* ctx, void** options, const char* format, const char*) {
    // An empty format means Flate; any other name must match the table exactly, or the -1 stays
    // and the call fails.
    int32_t encoding = *format ? -1 : 0;
    for (const auto& n : kNames)
        if (std::strcmp(format, n.name) == 0) encoding = n.encoding;
    if (encoding < 0) return E_configurationerror;
    auto* o = static_cast<PdfOptions*>(memAllocZero(ctx, sizeof(PdfOptions)));
    if (!o) return E_VMerror;
    o->encoding = encoding;
    *options = o;
    return 0;
}

void swapBytes16(uint8_t* row, int64_t n) {
    for (int64_t i = 0; i + 1 < n; i += 2) {
        const uint8_t t = row[i];
        row[i] = row[i + 1];
        row[i + 1] = t;
    }
}
void invertSwapBytes16(uint8_t* row, int64_t n) {
    // Inverting works on single bytes, so doing it before or after the swap gives the same result.
    rasterOutInvertBytes(row, n);
    swapBytes16(row, n);
}

// Writes formatted text straight to the file; with an object number, begins that object first.
__attribute__((format(printf, 4, 5))) int pdfPrint(VmContext* ctx, PdfPage* p, int object, const char* format, ...) {
    if (object >= 0) {
        if (object >= kObjects) return E_rangecheck;
        // An object can be begun only once, since xref holds a single offset per number.
        if (p->xref[object].state == 'n') return E_ioerror;
        if (object > p->highest) p->highest = object;
        // An object is closed by the start of the next one; the last has none after it, so pdfEnd
        // prints its endobj itself.
        if (p->begun++ > 0) {
            if (const int e = fileWriteString(ctx, p->f.file, "endobj\n")) return e;
            p->position += 7;
        }
        // Taken after any endobj and before the object's own heading, so the offset points at the
        // object number. The file header is 15 bytes long, so object 1 gets offset 15.
        p->xref[object] = {int32_t(p->position), 0, 'n'};
        char head[32];
        const int n = std::snprintf(head, sizeof head, "%d 0 obj\n", object);
        p->position += n;
        if (const int e = fileWriteBytes(ctx, p->f.file, reinterpret_cast<const uint8_t*>(head), n)) return e;
    }
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(p->format, sizeof p->format, format, args);
    va_end(args);
    // Text that does not fit was cut short by vsnprintf; it is refused rather than written with a
    // wrong count.
    if (n < 0 || n >= int(sizeof p->format)) return E_ioerror;
    p->position += n;
    return fileWriteBytes(ctx, p->f.file, reinterpret_cast<const uint8_t*>(p->format), n);
}

int pdfWriteHeader(VmContext* ctx, PdfPage* p) {
    const char* space;
    int bpc;
    switch (p->f.h.bits) {
        // DeviceGray paints 0 as black, so after the inversion a set bit in the row prints black.
        case 1: space = "DeviceGray"; bpc = 1; p->hook = rasterOutInvertBytes; break;
        case 8: space = "DeviceGray"; bpc = 8; break;
        case 16: space = "DeviceGray"; bpc = 16; p->hook = swapBytes16; break;
        case 24: space = "DeviceRGB"; bpc = 8; break;
        case 48: space = "DeviceRGB"; bpc = 16; p->hook = swapBytes16; break;
        case 32: space = "DeviceCMYK"; bpc = 8; p->hook = rasterOutInvertBytes; break;
        case 64: space = "DeviceCMYK"; bpc = 16; p->hook = invertSwapBytes16; break;
        default: return E_configurationerror;
    }
    const double w = p->f.h.width, h = p->f.h.height;
    // The side that is larger relative to the page is fitted and the other scaled to match. For
    // 2000 by 1000 pixels, 3.36 > 1.19, so the width is 595.6 and the height 0.5 * 595.6 = 297.8.
    if (w / kPageWidth > h / kPageHeight) {
        p->imageWidth = kPageWidth;
        p->imageHeight = double(float(h) / float(w)) * kPageWidth;
    } else {
        p->imageWidth = double(float(w) / float(h)) * kPageHeight;
        p->imageHeight = kPageHeight;
    }
    if (const int e = pdfPrint(ctx, p, -1, "%%PDF-1.3\n%%\xE3\xE2\xCF\xD3\n")) return e;
    const unsigned width = unsigned(p->f.h.width), height = unsigned(p->f.h.height);
    // The encoded size is unknown at this point, so /Length refers to object 2, which pdfEnd
    // writes after the data.
    if (p->decodeName)
        return pdfPrint(ctx, p, 1,
                        "<<\n  /Type /XObject\n  /Subtype /Image\n  /Width %u\n  /Height %u\n  /BitsPerComponent %d\n"
                        "  /Length 2 0 R\n  /ColorSpace [\n    /%s\n  ]\n  /Filter /%s\n>> stream\n",
                        width, height, bpc, space, p->decodeName);
    return pdfPrint(ctx, p, 1,
                    "<<\n  /Type /XObject\n  /Subtype /Image\n  /Width %u\n  /Height %u\n  /BitsPerComponent %d\n"
                    "  /Length 2 0 R\n  /ColorSpace [\n    /%s\n  ]\n>> stream\n",
                    width, height, bpc, space);
}

int pdfBegin(VmContext* ctx, void** page, const char* pattern, int32_t pageNumber, const char* separation,
             void* options, void*, int32_t width, int32_t height, int32_t bits, double, double) {
    const auto* o = static_cast<const PdfOptions*>(options);
    if (width <= 0 || height <= 0) return E_rangecheck;
    auto* p = static_cast<PdfPage*>(memAllocZero(ctx, sizeof(PdfPage)));
    if (!p) return E_VMerror;
    p->f.h = {width, height, bits};
    *page = p;  // abort releases whatever exists from here on
    const VmValue file = rasterOutOpen(ctx, pattern, pageNumber, separation);
    if (vmIsCode(file)) return int(file);
    p->f.file = file;
    // Indexed by the encoding, in step with kDecoders; 4 has no entry in either, hence the tests
    // against 4.
    static const int kEncoders[] = {SN_FlateEncode, SN_LZWEncode, SN_ASCII85Encode, SN_ASCIIHexEncode};
    static const char* const kDecoders[] = {"FlateDecode", "LZWDecode", "ASCII85Decode", "ASCIIHexDecode"};
    p->decodeName = o->encoding < 4 ? kDecoders[o->encoding] : nullptr;
    // Must come before the encoder exists: the header is plain text, and encoded bytes have to
    // follow the stream keyword directly.
    if (const int e = pdfWriteHeader(ctx, p)) return e;
    if (o->encoding < 4) {
        const VmValue data = filterCreateEncode(ctx, file, kEncoders[o->encoding], VM_NULL);
        if (vmIsCode(data)) return int(data);
        p->f.data = data;
    } else {
        // The same value, not a second reference; the closing code compares data with file so as
        // not to release it twice.
        p->f.data = file;
    }
    return 0;
}

int pdfLines(VmContext* ctx, void* page, void*, uint8_t* rows, int32_t first, int32_t end, int32_t stride) {
    auto* p = static_cast<PdfPage*>(page);
    return rasterOutWriteLines(ctx, &p->f.h, p->f.data, rows, first, end, stride, p->hook);
}

int pdfEnd(VmContext* ctx, void** page, void*) {
    auto* p = static_cast<PdfPage*>(*page);
    // The encoder is closed before the file position is read, so that its final bytes count
    // towards the length.
    int e = p->f.data != p->f.file ? rasterOutRelease(ctx, &p->f.data) : 0;
    p->f.data = 0;
    if (!e) {
        const int64_t at = fileTell(vmFileOf(p->f.file));
        // The position still stands just past the stream keyword, as pdfLines does not advance it,
        // so the difference is the encoded size. The newline before endstream comes later and is
        // not counted.
        const int64_t length = at - p->position;
        p->position = at;
        e = pdfPrint(ctx, p, -1, "\nendstream\n");
        if (!e) e = pdfPrint(ctx, p, 2, "%d\n", int(length));
        if (!e) e = pdfPrint(ctx, p, 3, "<<\n  /XObject << /Im1 1 0 R >>\n  /ProcSet [/PDF /ImageB /ImageC]\n>>\n");
        // The length is kept for object 5, because text is reused for object 6. For the 2000 by
        // 1000 image above it is 41.
        const int n = std::snprintf(p->text, sizeof p->text, "%f 0 0 %f 0 0 cm /Im1 Do\n", p->imageWidth,
                                    p->imageHeight);
        if (!e) e = pdfPrint(ctx, p, 4, "<< /Length 5 0 R >>\nstream\n%sendstream\n", p->text);
        if (!e) e = pdfPrint(ctx, p, 5, "%u\n", unsigned(n));
        if (!e) {
            std::snprintf(p->text, sizeof p->text,
                          "/Type /Page\n  /Resources 3 0 R\n  /Contents 4 0 R\n  /Parent 7 0 R\n"
                          "  /MediaBox [0 0 %.1f %.1f]\n",
                          kPageWidth, kPageHeight);
            e = pdfPrint(ctx, p, 6, "<<\n %s\n>>\n", p->text);
        }
        if (!e) e = pdfPrint(ctx, p, 7, "<<\n  /Type /Pages\n  /Kids [ 6 0 R ]\n  /Count 1\n>>\n");
        if (!e) e = pdfPrint(ctx, p, 8, "<<\n  /Type /Catalog\n  /Pages 7 0 R\n>>\n");
        if (!e) e = pdfPrint(ctx, p, -1, "endobj\n");
        // Read after the last endobj and before the table, since startxref must give the offset of
        // the xref keyword.
        const int64_t xrefAt = p->position;
        if (!e) {
            // Entries never written become a chain of free objects from entry 0.
            int32_t lastFree = 0;
            // Walking down links each free entry to the next higher one: with 3 and 5 unwritten, 5
            // points to 0, 3 to 5 and entry 0 to 3.
            for (int i = p->highest; i >= 1; --i)
                if (p->xref[i].state != 'n') {
                    p->xref[i] = {lastFree, 0, 'f'};
                    lastFree = i;
                }
            p->xref[0] = {lastFree, 65535, 'f'};
            e = pdfPrint(ctx, p, -1, "xref\n0 %d\n", p->highest + 1);
            // The CR LF brings an entry to 20 bytes, the fixed size by which readers find an
            // object's line.
            for (int i = 0; !e && i <= p->highest; ++i)
                e = pdfPrint(ctx, p, -1, "%010d %05d %c\r\n", p->xref[i].offset, int(p->xref[i].generation),
                             p->xref[i].state);
        }
        if (!e)
            e = pdfPrint(ctx, p, -1, "trailer\n<<\n  /Size %u\n  /Root 8 0 R\n>>\nstartxref\n%u\n%%%%EOF\n",
                         unsigned(p->highest + 1), unsigned(xrefAt));
    }
    // Reached after a failure too, so the file is closed and the record freed either way; the
    // earlier error wins over one from closing.
    const int f = rasterOutRelease(ctx, &p->f.file);
    memFree(ctx, p);
    *page = nullptr;
    return e ? e : f;
}

}  // namespace

const RasterWriterProcs rasterOutPdfProcs = {pdfCreate, pdfBegin, pdfLines, pdfEnd, rasterOutCloseStreams, nullptr};
