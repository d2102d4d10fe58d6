// The raster output writers through the device pipeline's dispatch: writer
// selection, the default slots, "dummy" and "discard", the built-in and
// libtiff TIFF files read back with libtiff, PDF raster files checked by
// qpdf, pdfimages and pdftoppm, the memory-buffer writer, the raw image stream, JPEG,
// and file-name patterns.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "rasterouttest.h"

using namespace rotest;

namespace {

// --- Selection, default slots, dummy, discard -----------------------------------------------------

TEST(WriterSelection, NamesChooseRows) {
    // Only the name-to-row lookup runs here, and no writer is made. A name with more text behind a
    // known one keeps that row ("libtiffanything" is 5, "orvorawx" is 7), and a name that matches
    // no row, such as "png" or "jpeg", falls to row 0. The refusal of such names comes later, from
    // the select.
    const struct {
        const char* name;
        int writer;
    } cases[] = {
        {"", 0},          {"tiff", 0},       {"tiffpackbits", 0}, {"tifflzw", 0},     {"png", 0},
        {"jfif", 1},      {"dummy", 2},      {"dummy=A1", 2},     {"discard", 3},     {"pdfraster", 4},
        {"pdfrasterlzw", 4}, {"libtiff", 5}, {"libtiff=8cl:2", 5}, {"libtiffanything", 5}, {"mem", 6},
        {"orvoraw", 7},   {"orvorawx", 7},   {"jpeg", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(rasterWriterNumber(c.name), c.writer) << c.name;

    OutJob job;
    // These names go through the full select, so the row's own option check counts too. "jpeg"
    // numbers as row 0 and is then refused there with rangecheck, while "mem" fails because the
    // options string carries neither buffers nor strides.
    const struct {
        const char* format;
        int error;
    } opens[] = {
        {"", 0},           {"tiff", 0},      {"tiffg4", 0},  {"tiffsomething", 0}, {"png", E_rangecheck},
        {"jpeg", E_rangecheck}, {"pdfraster", 0}, {"pdfrasterlzw", 0}, {"pdfrasterzip", E_configurationerror},
        {"dummy", 0},      {"discard", 0},   {"jfif", 0},    {"orvoraw", 0},       {"libtiff=cz", 0},
        {"libtiff=cl:9", E_rangecheck},      {"mem", E_configurationerror},
    };
    for (const auto& o : opens) {
        void* w = nullptr;
        const std::string options = std::string(";format=") + o.format;
        EXPECT_EQ(rasterWriterSelect(job.ctx(), o.format, options.c_str(), &w), o.error) << o.format;
        if (!o.error) {
            ASSERT_NE(w, nullptr);
            // Every writer's options record starts with its writer number as an int32
            // (RasterOutOptions), so the record can be read through a plain int32 pointer whatever
            // the row.
            EXPECT_EQ(*static_cast<int32_t*>(w), rasterWriterNumber(o.format)) << o.format;
            EXPECT_EQ(rasterWriterRelease(job.ctx(), &w), 0);
            EXPECT_EQ(w, nullptr);
        }
    }
}

// A global, because the writer table takes plain function pointers that carry no state of their
// own.
int gAborts = 0;
// Stands in the abort slot in place of the default, so it has to do the default's work too: free
// the page record and null the caller's pointer. Without that the record would leak and the null
// check after end would fail.
int countingAbort(VmContext* ctx, void** page, void*) {
    ++gAborts;
    memFree(ctx, *page);
    *page = nullptr;
    return 0;
}

TEST(WriterSelection, EmptySlotsDefault) {
    OutJob job;
    VmContext* ctx = job.ctx();
    void* w = nullptr;
    ASSERT_EQ(rasterWriterSelect(ctx, "discard", ";format=discard", &w), 0);
    void* page = nullptr;
    ASSERT_EQ(rasterWriterBeginPage(ctx, w, &page, "%%out%%x", 1, nullptr, nullptr, 17, 9, 24, 72, 72), 0);
    ASSERT_NE(page, nullptr);
    const auto* h = static_cast<const RasterOutPage*>(page);
    EXPECT_EQ(h->width, 17);
    EXPECT_EQ(h->height, 9);
    EXPECT_EQ(h->bits, 24);
    Raster r = raster(17, 9, 24);
    Band b = band(r);
    // A copy of the whole band, gaps between rows included, so that a write anywhere in the band's
    // memory shows in the comparison.
    const std::vector<uint8_t> before = b.memory;
    EXPECT_EQ(rasterWriterWriteRows(ctx, w, page, b.line0(), 0, 9, b.stride), 0);
    EXPECT_TRUE(b.memory == before) << "discard touched the rows";
    EXPECT_EQ(rasterWriterEndPage(ctx, w, &page), 0);
    EXPECT_EQ(page, nullptr);
    // A null page record: lines, end and abort do nothing.
    EXPECT_EQ(rasterWriterWriteRows(ctx, w, nullptr, b.line0(), 0, 9, b.stride), 0);
    EXPECT_EQ(rasterWriterEndPage(ctx, w, &page), 0);
    EXPECT_EQ(rasterWriterAbort(ctx, w, &page), 0);
    EXPECT_EQ(rasterWriterRelease(ctx, &w), 0);
    // The page was given a real file-name pattern, yet "discard" must never have opened it.
    EXPECT_EQ(job.host().opens, 0);

    // A row with only an abort: end runs it.
    RasterWriterProcs onlyAbort{};
    // The other slots stay null, so begin and end fall back on the dispatch's defaults and the
    // abort is the only code of the row itself.
    onlyAbort.abortPage = countingAbort;
    rasterWriterSetProcs(3, onlyAbort);
    ASSERT_EQ(rasterWriterSelect(ctx, "discard", "", &w), 0);
    ASSERT_EQ(rasterWriterBeginPage(ctx, w, &page, "", 1, nullptr, nullptr, 1, 1, 8, 72, 72), 0);
    // Reset after begin, so the count of 1 can come only from the end call.
    gAborts = 0;
    EXPECT_EQ(rasterWriterEndPage(ctx, w, &page), 0);
    EXPECT_EQ(gAborts, 1);
    EXPECT_EQ(page, nullptr);
    EXPECT_EQ(rasterWriterRelease(ctx, &w), 0);
    // rasterWriterSetProcs takes no context: the changed row 3 would stay for the tests that
    // follow. Registering again puts the module's own eight rows back.
    rasterOutRegister();
}

TEST(WriterSelection, DummyPacksInPlaceAndWritesNothing) {
    OutJob job;
    VmContext* ctx = job.ctx();
    // At 13 pixels the packed row is 2 bytes for 1 bit and (13 * 4 + 7) / 8 = 7 bytes for 4 bits,
    // so both depths end in a partly used byte. 24 and 48 bits are packed through a scratch row,
    // which is why their band must come out unchanged.
    for (const int bits : {1, 4, 8, 24, 48}) {
        const Raster r = raster(13, 4, bits);
        Band b = band(r);
        void* w = nullptr;
        ASSERT_EQ(rasterWriterSelect(ctx, "dummy", "", &w), 0);
        void* page = nullptr;
        ASSERT_EQ(rasterWriterBeginPage(ctx, w, &page, "%%out%%x", 1, nullptr, nullptr, 13, 4, bits, 72, 72), 0);
        EXPECT_EQ(rasterWriterWriteRows(ctx, w, page, b.line0(), 0, 4, b.stride), 0);
        if (bits == 1 || bits == 4) {
            // Packed in place: the band now holds the page's own rows.
            EXPECT_EQ(hex(Bytes(b.memory.begin(), b.memory.end())), hex(r.rows)) << bits;
        } else {
            // The band built afresh from the same raster is the reference for an untouched one.
            EXPECT_TRUE(b.memory == band(r).memory) << bits;
        }
        EXPECT_EQ(rasterWriterEndPage(ctx, w, &page), 0);
        EXPECT_EQ(rasterWriterRelease(ctx, &w), 0);
    }
    EXPECT_EQ(job.fileCount(), 0u);
    // The two flags are read only behind a "=". In these cases A needs a 1 right after it (A0 and
    // a bare A give 0), while B counts by being there; other letters between them are skipped.
    // "dummyA1" has no "=", so it still selects the writer but sets nothing.
    const struct {
        const char* name;
        int a, b;
    } flags[] = {{"dummy", 0, 0}, {"dummy=A1", 1, 0}, {"dummy=A0B", 0, 1}, {"dummy=xA1yB", 1, 1}, {"dummy=A", 0, 0},
                 {"dummyA1", 0, 0}};
    for (const auto& f : flags) {
        void* w = nullptr;
        ASSERT_EQ(rasterWriterSelect(ctx, f.name, "", &w), 0);
        // Word 0 is the writer number common to all options records; the flags for A and B follow
        // in words 1 and 2.
        const auto* o = static_cast<const int32_t*>(w);
        EXPECT_EQ(o[1], f.a) << f.name;
        EXPECT_EQ(o[2], f.b) << f.name;
        rasterWriterRelease(ctx, &w);
    }
}

// --- Built-in TIFF ----------------------------------------------------------------------------------

struct TiffRead {
    // Stays false when libtiff cannot open the file, and the other fields then keep their
    // defaults. Callers assert it first, so that a broken file is not reported as a string of
    // wrong tags.
    bool opened = false;
    uint32_t width = 0, height = 0;
    uint16_t compression = 0, photometric = 0, samples = 0, bits = 0, predictor = 1;
    bool big = false;
    float xres = 0, yres = 0;
    Bytes rows;
};
// Decodes a file with libtiff, which serves as the independent reader for both TIFF writers and
// for the images pdfimages extracts. The bytes go through a temporary file because TIFFOpen wants
// a path.
TiffRead readTiff(const Bytes& file) {
    TiffRead t;
    TempFile f(file, ".tif");
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(f.path.c_str(), "r");
    if (!tif) return t;
    t.opened = true;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.height);
    // The defaulted getter supplies the standard's value when a tag is absent, so a writer may
    // leave such a tag out without failing a test.
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &t.compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &t.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
    // The predictor tag belongs to the LZW and deflate codecs and libtiff does not know it under
    // the others, so for those the field keeps its initial 1, which means no prediction.
    if (t.compression == COMPRESSION_LZW || t.compression == COMPRESSION_DEFLATE)
        TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &t.predictor);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &t.xres);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &t.yres);
    t.big = TIFFIsBigTIFF(tif);
    Bytes row(size_t(TIFFScanlineSize(tif)), '\0');
    for (uint32_t y = 0; y < t.height; ++y) {
        if (TIFFReadScanline(tif, row.data(), y, 0) < 0) {
            // The marker makes the row comparison fail at a line that cannot be decoded, and the
            // rows read before it are kept.
            t.rows += "<read error>";
            break;
        }
        t.rows += row;
    }
    TIFFClose(tif);
    return t;
}

// What a file holds of band rows: CMYK (32 and 64 bits) as ink, the
// complement of the band's samples (where 255 is paper).
Bytes inked(Bytes rows, int bits) {
    // Complementing byte by byte is right for 16-bit samples too, whatever their byte order:
    // 0x1234 becomes 0xEDCB, and each of its bytes is the complement of the one before. Other
    // depths pass through unchanged.
    if (bits == 32 || bits == 64)
        for (char& c : rows) c = char(~uint8_t(c));
    return rows;
}

TEST(BuiltinTiff, HeaderAndDirectoryBytes) {
    OutJob job;
    const struct {
        int bits;
        // The header takes 8 bytes, the entry count 2, eleven entries 132 and the next-directory
        // offset 4, which ends at 146. One sample needs no more, so the resolutions start there;
        // three samples put 3 * 2 bytes of BitsPerSample first (152) and four put 4 * 2 (154).
        uint32_t r;  // where the resolutions sit
        uint16_t photometric, samples;
    } cases[] = {{1, 146, 0, 1}, {4, 146, 1, 1}, {8, 146, 1, 1}, {16, 146, 1, 1},
                 {24, 152, 2, 3}, {48, 152, 2, 3}, {32, 154, 5, 4}, {64, 154, 5, 4}};
    for (const auto& c : cases) {
        const Raster r = raster(21, 7, c.bits);
        PageRequest q;
        q.format = "tiff";
        q.xres = 299.9;
        q.yres = 150;
        ASSERT_EQ(writePage(job, r, q).first(), 0) << c.bits;
        const Bytes f = job.file("page1");
        SCOPED_TRACE(c.bits);
        // Little-endian mark "II", the number 42, the first directory at offset 8, and then that
        // directory's count of 11 entries.
        EXPECT_EQ(hex(f.substr(0, 10)), "49492a00080000000b00");
        // TIFF wants directory entries in ascending tag order. The position in this list is also
        // the index that value() takes below, for instance 6 for the strip offset and 8 for the
        // strip byte count.
        const uint16_t tags[] = {254, 256, 257, 258, 259, 262, 273, 277, 279, 282, 283};
        for (int i = 0; i < 11; ++i) EXPECT_EQ(le16(f, size_t(10 + 12 * i)), tags[i]);
        // An entry is 12 bytes: tag (2), type (2), count (4) and the value or its offset (4),
        // hence the 8 added to the entry's start.
        auto value = [&](int i) { return le32(f, size_t(10 + 12 * i + 8)); };
        EXPECT_EQ(value(1), 21u);
        EXPECT_EQ(value(2), 7u);
        EXPECT_EQ(le32(f, 10 + 12 * 3 + 4), c.samples);  // BitsPerSample count
        // One 16-bit depth fits into the entry's own value field. Three or four do not, so the
        // entry then holds the offset 146, where the depths stand one after the other: at 48 bits,
        // three times 48 / 3 = 16.
        if (c.samples == 1) {
            EXPECT_EQ(value(3), uint32_t(c.bits));
        } else {
            EXPECT_EQ(value(3), 146u);
            for (int s = 0; s < c.samples; ++s) EXPECT_EQ(le16(f, size_t(146 + 2 * s)), c.bits * 1u / c.samples);
        }
        EXPECT_EQ(value(4), 1u);
        EXPECT_EQ(value(5), c.photometric);
        // The two resolutions are rationals of 8 bytes each, so the image data begin 16 bytes
        // after the first of them.
        EXPECT_EQ(value(6), c.r + 16);
        EXPECT_EQ(value(7), c.samples);
        EXPECT_EQ(value(8), uint32_t(r.rows.size()));
        EXPECT_EQ(value(9), c.r);
        EXPECT_EQ(value(10), c.r + 8);
        // The next-directory offset is 0: the file holds a single image.
        EXPECT_EQ(le32(f, 142), 0u);
        EXPECT_EQ(le32(f, c.r), 299u);  // 299.9 dpi truncated
        EXPECT_EQ(le32(f, c.r + 4), 1u);
        EXPECT_EQ(le32(f, c.r + 8), 150u);
        EXPECT_EQ(hex(f.substr(c.r + 16)), hex(inked(r.rows, c.bits)));
    }
}

TEST(BuiltinTiff, EveryDepthAndCompressionReadsBackExactly) {
    OutJob job;
    // Compression depends on the depth as well as the name: fax coding applies at 1 bit only and
    // PackBits up to 8 bits, and above that both write uncompressed rows. LZW is used at every
    // depth.
    const struct {
        const char* format;
        int compressionAt1, compressionAt8, compressionAbove8;
    } formats[] = {{"tiff", 1, 1, 1},     {"tiffpackbits", 32773, 32773, 1}, {"tifflzw", 5, 5, 5},
                   {"tiffg3", 3, 1, 1},   {"tiffg4", 4, 1, 1}};
    for (const auto& f : formats)
        for (const int bits : {1, 4, 8, 16, 24, 32, 48, 64})
            for (const int bandRows : {0, 7}) {
                SCOPED_TRACE(std::string(f.format) + " at " + std::to_string(bits) + " bits, bands of " +
                             std::to_string(bandRows));
                // 1203 pixels at 1 bit fill 150 bytes and 3 bits of the 151st, so pad bits are
                // part of the round trip; 61 pixels at 4 bits likewise use only half of the last
                // byte.
                const Raster r = raster(bits == 1 ? 1203 : 61, 40, bits, uint32_t(bits));
                PageRequest q;
                q.format = f.format;
                // With 40 rows, bands of 7 give five full bands and a last one of 5 rows, so the
                // compressors have to carry their state from one write to the next.
                q.bandRows = bandRows;
                // A stride beyond the packed row keeps the writer from taking a band as one packed
                // block. At 8 bits it is 61 + 13 = 74 bytes, at 24 bits (183 + 13) * 2 = 392.
                q.stride = bandRows ? int32_t(r.rowBytes() + 13) * (bits == 24 || bits == 48 ? 2 : 1) : 0;
                ASSERT_EQ(writePage(job, r, q).first(), 0);
                // The raw bytes are kept beside the decoded image for the check on the strip's
                // size: directory entry 8 has its value at 10 + 12 * 8 + 8 = 114, and entry 6, the
                // strip offset, at 90.
                const Bytes file = job.file("page1");
                const TiffRead t = readTiff(file);
                ASSERT_TRUE(t.opened);
                const int expected = bits == 1 ? f.compressionAt1 : bits <= 8 ? f.compressionAt8 : f.compressionAbove8;
                EXPECT_EQ(t.compression, expected);
                EXPECT_EQ(t.width, uint32_t(r.width));
                EXPECT_EQ(t.height, 40u);
                EXPECT_TRUE(t.rows == inked(r.rows, bits));
                // The byte count says where the data end, compressed or not.
                EXPECT_EQ(le32(file, 114), uint32_t(file.size() - le32(file, 10 + 12 * 6 + 8)));
            }
}

TEST(BuiltinTiff, FourGigabyteStripsAreRefusedBeforeWriting) {
    OutJob job;
    VmContext* ctx = job.ctx();
    void* w = nullptr;
    ASSERT_EQ(rasterWriterSelect(ctx, "tiff", "", &w), 0);
    void* page = nullptr;
    // 65536 rows of 65536 bytes: exactly 2^32, which the 32-bit count would wrap to 0.
    EXPECT_EQ(rasterWriterBeginPage(ctx, w, &page, "%%out%%big", 1, nullptr, nullptr, 65536, 65536, 8, 72, 72),
              E_limitcheck);
    // The refusal also leaves a reason in the error info for the PostScript error handler, besides
    // the plain limitcheck code.
    EXPECT_EQ(job.errorInfo(), "[(TIFF) (4GB Limit exceeded)]");
    // A refused begin may leave a page record behind; the abort is what frees it and nulls the
    // pointer.
    rasterWriterAbort(ctx, w, &page);
    // The size is checked ahead of the open, so a page that cannot be written neither creates nor
    // truncates a file.
    EXPECT_EQ(job.host().opens, 0);
    EXPECT_EQ(page, nullptr);
    // One row less fits.
    ASSERT_EQ(rasterWriterBeginPage(ctx, w, &page, "%%out%%big", 1, nullptr, nullptr, 65536, 65535, 8, 72, 72), 0);
    // 65535 rows of 65536 bytes are 4294901760, which is 65536 below 2^32 and fits the 32-bit byte
    // count. Only begin matters here, so the page is dropped without rows.
    rasterWriterAbort(ctx, w, &page);
    rasterWriterRelease(ctx, &w);
}

TEST(BuiltinTiff, FailuresAfterBeginLeaveNoFileOpen) {
    OutJob job;
    job.host().canSeek = false;  // the byte count cannot be patched
    const Raster r = raster(20, 5, 8);
    PageRequest q;
    q.format = "tifflzw";
    // The length of LZW data is known only after the last row, so the count is filled in at the
    // end of the page by seeking back. That makes end, not begin or the rows, the step that fails.
    EXPECT_EQ(writePage(job, r, q).end, E_ioerror);
    EXPECT_EQ(job.host().opens, 1);
    // The failing end must still close the file it could not complete.
    EXPECT_EQ(job.host().closes, 1);
    // Lines outside the page are refused, not written past its rows.
    VmContext* ctx = job.ctx();
    void* w = nullptr;
    ASSERT_EQ(rasterWriterSelect(ctx, "tiff", "", &w), 0);
    void* page = nullptr;
    ASSERT_EQ(rasterWriterBeginPage(ctx, w, &page, "%%out%%p", 1, nullptr, nullptr, 20, 5, 8, 72, 72), 0);
    Band b = band(r);
    EXPECT_EQ(rasterWriterWriteRows(ctx, w, page, b.line0(), 3, 4, b.stride), E_rangecheck);
    // Here the lines fit, but a stride of 19 is less than the 20 bytes of a row, so neighbouring
    // rows would overlap.
    EXPECT_EQ(rasterWriterWriteRows(ctx, w, page, b.line0(), 0, 5, 19), E_rangecheck);
    EXPECT_EQ(rasterWriterAbort(ctx, w, &page), 0);
    rasterWriterRelease(ctx, &w);
    EXPECT_EQ(job.host().opens, job.host().closes);
}

// --- libtiff ---------------------------------------------------------------------------------------

TEST(LibtiffWriter, FormatsReadBackExactly) {
    OutJob job;
    // The text behind "libtiff=" is a row of options: "8" asks for BigTIFF and "c" for a
    // compression by letter, z for deflate, p for PackBits, l for LZW and 0 for none. ":2" behind
    // the l adds the horizontal predictor.
    const struct {
        const char* format;
        uint16_t compression, predictor;
        bool big;
    } cases[] = {
        {"libtiff", 1, 1, false},         {"libtiff=8cl:2", 5, 2, true}, {"libtiff=cz", 32946, 1, false},
        {"libtiff=cp", 32773, 1, false},  {"libtiff=cl", 5, 1, false},   {"libtiff=c0", 1, 1, false},
    };
    for (const auto& c : cases)
        for (const int bits : {1, 8, 16, 24, 32, 48, 64}) {
            if (c.predictor == 2 && bits == 1) continue;  // libtiff differences whole samples only
            SCOPED_TRACE(std::string(c.format) + " at " + std::to_string(bits));
            const Raster r = raster(37, 23, bits, 5);
            PageRequest q;
            q.format = c.format;
            // 23 rows come as three bands of 6 and one of 5.
            q.bandRows = 6;
            q.xres = 299.9;
            ASSERT_EQ(writePage(job, r, q).first(), 0);
            const TiffRead t = readTiff(job.file("page1"));
            ASSERT_TRUE(t.opened);
            EXPECT_EQ(t.compression, c.compression);
            EXPECT_EQ(t.predictor, c.predictor);
            EXPECT_EQ(t.big, c.big);
            // This writer keeps the fraction of the resolution, whereas the built-in TIFF writer
            // truncates 299.9 to 299.
            EXPECT_FLOAT_EQ(t.xres, 299.9f);
            EXPECT_TRUE(t.rows == inked(r.rows, bits));
        }
}

// --- PDF raster ------------------------------------------------------------------------------------

std::string between(const Bytes& f, const std::string& from, const std::string& to) {
    // Gives the text between two marks without the marks. The search for the second starts behind
    // the first, so both may be the same text. An absent mark comes back as readable text that
    // names it, which shows in the failed comparison.
    const size_t a = f.find(from);
    if (a == Bytes::npos) return "<missing " + from + ">";
    const size_t b = f.find(to, a + from.size());
    return b == Bytes::npos ? "<missing " + to + ">" : f.substr(a + from.size(), b - a - from.size());
}

TEST(PdfRaster, FileLayout) {
    OutJob job;
    PageRequest q;
    q.format = "pdfraster";
    ASSERT_EQ(writePage(job, raster(1000, 500, 8), q).first(), 0);
    const Bytes f = job.file("page1");
    // The version line is 9 bytes and the comment of high bytes, which tells transfer programs
    // that the file is binary, is 6, so object 1 starts at offset 15.
    EXPECT_EQ(hex(f.substr(0, 15)), hex("%PDF-1.3\n%\xE3\xE2\xCF\xD3\n"));
    EXPECT_EQ(f.substr(15, 8), "1 0 obj\n");
    // The image is scaled to fit the page with its proportions kept. For 1000 by 500 pixels the
    // width decides: 595.6 / 1000 = 0.5956 points a pixel, and 500 * 0.5956 = 297.8 high.
    EXPECT_EQ(between(f, "4 0 obj\n<< /Length 5 0 R >>\nstream\n", "endstream"),
              "595.600000 0 0 297.800000 0 0 cm /Im1 Do\n");
    // The content stream's length is an object of its own; 41 counts the drawing line above with
    // its newline.
    EXPECT_EQ(between(f, "5 0 obj\n", "\n"), "41");
    EXPECT_EQ(between(f, "/MediaBox ", "\n"), "[0 0 595.6 842.0]");
    EXPECT_NE(f.find("/Filter /FlateDecode\n"), Bytes::npos);
    // Nine entries: the head of the free list, object 0, and the eight objects of the file.
    EXPECT_EQ(between(f, "xref\n", "\r\n"), "0 9\n0000000000 65535 f");
    EXPECT_EQ(between(f, "trailer\n<<\n  /Size ", "\n"), "9");
    EXPECT_EQ(f.substr(f.size() - 6), "%%EOF\n");
    // Every cross-reference entry points at its object.
    const size_t xref = f.find("xref\n");
    for (int i = 1; i <= 8; ++i) {
        // The entries start 9 bytes after "xref" begins ("xref" and "0 9" with their newlines),
        // and each takes exactly 20 bytes, of which the first ten digits are the object's offset.
        const size_t at = size_t(std::stoul(f.substr(xref + 9 + 20 * size_t(i), 10)));
        EXPECT_EQ(f.substr(at, std::to_string(i).size() + 6), std::to_string(i) + " 0 obj") << i;
    }
    EXPECT_EQ(between(f, "startxref\n", "\n"), std::to_string(xref));

    // Here the height decides: 842 / 3508 is about 0.24002 points a pixel, less than 595.6 / 2480
    // = 0.24016. The image fills the height and is 2480 * 842 / 3508 = 595.256575 wide.
    ASSERT_EQ(writePage(job, raster(2480, 3508, 8), q).first(), 0);
    EXPECT_EQ(between(job.file("page1"), "5 0 R >>\nstream\n", " 0 0 cm"), "595.256575 0 0 842.000000");
}

// The samples pdfimages extracts from the file (as TIFF), with the size and depth.
TiffRead extracted(const Bytes& pdf) {
    TempFile f(pdf, ".pdf");
    const std::string prefix = f.path + "-img";
    std::string out;
    TiffRead t;
    // When pdfimages fails, the result keeps opened false, which the caller asserts on.
    if (run("pdfimages -tiff " + f.path + " " + prefix, &out) != 0) return t;
    const std::string name = prefix + "-000.tif";
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::remove(name.c_str());
    return readTiff(ss.str());
}

Bytes swapped16(Bytes b) {
    // Swaps the two bytes of every 16-bit sample. It undoes itself, so it serves for both
    // directions, and an odd last byte stays where it is.
    for (size_t i = 0; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
    return b;
}

TEST(PdfRaster, CheckersReadEveryEncodingAndDepth) {
    OutJob job;
    for (const char* format : {"pdfraster", "pdfrasterlzw", "pdfrasterascii85", "pdfrasterasciihex",
                               "pdfrasteruncompressed", "pdfrasterflate"})
        for (const int bits : {1, 8, 16, 24, 32, 48, 64}) {
            SCOPED_TRACE(std::string(format) + " at " + std::to_string(bits));
            // 45 pixels at 1 bit take 6 bytes with 3 pad bits, and 31 rows in bands of 8 end with
            // a band of 7.
            const Raster r = raster(45, 31, bits, 3);
            PageRequest q;
            q.format = format;
            q.bandRows = 8;
            ASSERT_EQ(writePage(job, r, q).first(), 0);
            const Bytes pdf = job.file("page1");
            TempFile f(pdf, ".pdf");
            std::string out;
            // Three independent readers look at each file: qpdf checks the structure, pdftoppm has
            // to render the page, and pdfimages further down gives the samples back.
            EXPECT_EQ(run("qpdf --check " + f.path, &out), 0) << out;
            EXPECT_EQ(run("pdftoppm -r 20 -png " + f.path + " " + f.path + "-page", &out), 0) << out;
            std::remove((f.path + "-page-1.png").c_str());
            // What the image holds: 1-bit samples inverted (1 is white), 16-bit ones most significant byte first.
            Bytes expected = r.rows;
            if (bits == 1)
                for (char& c : expected) c = char(~uint8_t(c));
            if (bits == 1) {
                const int pad = int(r.rowBytes() * 8 - r.width);
                for (int32_t y = 0; y < r.height; ++y) expected[size_t((y + 1) * r.rowBytes() - 1)] &= char(0xff << pad);
            }
            const char* space = bits == 24 || bits == 48 ? "DeviceRGB" : bits == 32 || bits == 64 ? "DeviceCMYK" : "DeviceGray";
            const int bpc = bits == 1 ? 1 : bits == 16 || bits == 48 || bits == 64 ? 16 : 8;
            EXPECT_EQ(between(pdf, "/BitsPerComponent ", "\n"), std::to_string(bpc));
            EXPECT_EQ(between(pdf, "/ColorSpace [\n    /", "\n"), space);
            const Bytes body = between(pdf, ">> stream\n", "\nendstream");
            // Object 2 holds the image stream's length, which a compressing writer knows only once
            // the stream is written. It must equal the bytes really found between the stream
            // marks.
            EXPECT_EQ(between(pdf, "2 0 obj\n", "\n"), std::to_string(body.size()));
            if (std::string(format) == "pdfrasteruncompressed") {
                EXPECT_EQ(pdf.find("/Filter"), Bytes::npos);
                // Without a filter the stream can be compared byte for byte. CMYK is held as ink,
                // 1-bit samples are inverted because DeviceGray takes 1 as white, and 16-bit
                // samples are turned to most significant byte first, as PDF wants them.
                Bytes raw = inked(r.rows, bits);
                if (bits == 1) for (char& c : raw) c = char(~uint8_t(c));
                if (bits == 16 || bits == 48 || bits == 64) raw = swapped16(raw);
                EXPECT_TRUE(body == raw);
            }
            const TiffRead t = extracted(pdf);
            ASSERT_TRUE(t.opened);
            EXPECT_EQ(t.width, uint32_t(r.width));
            EXPECT_EQ(t.height, uint32_t(r.height));
            if (bits == 1) {
                // pdfimages writes 1 for black again.
                Bytes back = t.rows;
                for (char& c : back) c = char(~uint8_t(c));
                // The complement has turned the pad bits to ones. With 48 - 45 = 3 pad bits the
                // mask is 0xF8, which clears them in the last byte of each row before the
                // comparison.
                const int pad = int(r.rowBytes() * 8 - r.width);
                for (int32_t y = 0; y < r.height; ++y) back[size_t((y + 1) * r.rowBytes() - 1)] &= char(0xff << pad);
                EXPECT_TRUE(back == r.rows);
            } else if (bits == 48) {
                // pdfimages' extraction of 16-bit RGB wraps samples near white (0xffc2 comes out as 0):
                // qpdf decodes the stream instead, most significant byte first.
                std::string data;
                ASSERT_EQ(run("qpdf --show-object=1 --filtered-stream-data " + f.path, &data), 0);
                EXPECT_TRUE(data == swapped16(r.rows));
            } else if (t.bits == 16) {
                // No swap here: libtiff hands 16-bit samples out in the machine's own byte order,
                // which is also how the band rows hold them.
                EXPECT_TRUE(t.rows == inked(r.rows, bits));
            } else if (bits == 16 || bits == 48 || bits == 64) {
                // Eight bits a sample extracted: the high bytes.
                const Bytes ink = inked(r.rows, bits);
                Bytes high;
                // Samples are held least significant byte first, so the high bytes are those at
                // odd positions: 0x1234 lies as 34 12 and gives 0x12.
                for (size_t i = 1; i < ink.size(); i += 2) high += ink[i];
                EXPECT_TRUE(t.rows == high) << "extracted " << t.bits << " bits";
            } else {
                EXPECT_TRUE(t.rows == inked(r.rows, bits));
            }
        }
}

TEST(PdfRaster, RefusedDepthsAndNames) {
    OutJob job;
    PageRequest q;
    q.format = "pdfraster";
    EXPECT_EQ(writePage(job, raster(10, 10, 4), q).begin, E_configurationerror);
    EXPECT_EQ(job.file("page1"), "");  // opened, then refused before a byte
    // The depth is checked only after the file is open, so the refused page has to close it again.
    EXPECT_EQ(job.host().opens, job.host().closes);
    q.format = "pdfrasterzip";
    // An unknown encoding name is refused already when the writer is selected, so no page begins.
    EXPECT_EQ(writePage(job, raster(10, 10, 8), q).select, E_configurationerror);
}

// --- Raw image stream and JPEG ----------------------------------------------------------------------

TEST(RawStream, HeaderAndRows) {
    OutJob job;
    // The header describes a pixel as samples times bits per sample, and these are the splits for
    // each depth: 48 is 3 of 16, 64 is 4 of 16, 24 is 3 of 8.
    const struct {
        int32_t width, height, bits;
        uint32_t samples, perSample;
    } cases[] = {{100, 10, 48, 3, 16}, {9, 4, 64, 4, 16}, {13, 3, 1, 1, 1}, {7, 5, 16, 1, 16}, {7, 5, 24, 3, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        const Raster r = raster(c.width, c.height, c.bits);
        PageRequest q;
        q.format = "orvoraw";
        q.xres = 300.7;
        q.yres = 150;
        q.bandRows = 3;
        ASSERT_EQ(writePage(job, r, q).first(), 0);
        const Bytes f = job.file("page1");
        double x, y;
        // The resolutions are two doubles at the head of the stream, copied out because the
        // string's bytes need not be aligned for a double.
        std::memcpy(&x, f.data(), 8);
        std::memcpy(&y, f.data() + 8, 8);
        // The field is a double, but only the whole part of 300.7 is stored.
        EXPECT_EQ(x, 300.0);
        EXPECT_EQ(y, 150.0);
        EXPECT_EQ(le32(f, 16), c.samples);
        EXPECT_EQ(le32(f, 20), 0x0A7C0A7Cu);
        EXPECT_EQ(le32(f, 24), uint32_t(c.width));
        EXPECT_EQ(le32(f, 28), uint32_t(c.height));
        EXPECT_EQ(le32(f, 32), c.samples);
        EXPECT_EQ(le32(f, 36), c.perSample);
        EXPECT_EQ(le32(f, 40), 0u);
        EXPECT_EQ(le32(f, 44), 0u);
        EXPECT_EQ(f.size(), 48 + r.rows.size());
        // 16-bit samples are written most significant byte first. CMYK goes out as the band holds
        // it, without the complement that the TIFF and PDF writers apply.
        EXPECT_TRUE(f.substr(48) == (c.perSample == 16 ? swapped16(r.rows) : r.rows));
    }
    // The file left by the last case, 7 by 5 pixels at 24 bits: the 48-byte header and 5 rows of
    // 21 bytes.
    EXPECT_EQ(job.file("page1").size(), 48u + 5 * 21);
    PageRequest q;
    q.format = "orvoraw";
    q.xres = 300;
    ASSERT_EQ(writePage(job, raster(100, 10, 48), q).first(), 0);
    EXPECT_EQ(job.file("page1").size(), 6048u);
    // Truncated to its whole part this resolution is 0, which is refused with typecheck.
    q.xres = 0.5;
    EXPECT_EQ(writePage(job, raster(4, 4, 8), q).begin, E_typecheck);
    q.xres = 72;
    EXPECT_EQ(writePage(job, raster(4, 4, 12), q).begin, E_typecheck);
    EXPECT_EQ(job.host().opens, job.host().closes);
}

struct Jpeg {
    int32_t width = 0, height = 0, components = 0;
    Bytes samples;
};
Jpeg decodeJpeg(const Bytes& data) {
    Jpeg j;
    jpeg_decompress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // libjpeg's standard error handler ends the process on a fatal error. The size test keeps an
    // empty or absent file away from the decoder; the struct then keeps its zeros and the caller's
    // size checks fail.
    if (data.size() > 100 && jpeg_read_header(&c, TRUE) == JPEG_HEADER_OK) {
        jpeg_start_decompress(&c);
        j.width = int32_t(c.output_width);
        j.height = int32_t(c.output_height);
        j.components = c.output_components;
        Bytes row(size_t(j.width) * size_t(j.components), '\0');
        // jpeg_read_scanlines advances output_scanline itself, and that is what ends the loop.
        while (c.output_scanline < c.output_height) {
            JSAMPROW rows[1] = {reinterpret_cast<JSAMPROW>(row.data())};
            jpeg_read_scanlines(&c, rows, 1);
            j.samples += row;
        }
        jpeg_finish_decompress(&c);
    }
    jpeg_destroy_decompress(&c);
    return j;
}

// A smooth page with an edge (what a JPEG is meant for).
Raster smooth(int32_t w, int32_t h, int bits) {
    Raster r;
    r.width = w;
    r.height = h;
    r.bits = bits;
    const int n = bits / 8;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < n; ++c) {
                // For the 70 by 45 page used below the values stay within a byte. The largest one
                // outside the changed quarter is 20 + 177 + 19 + 27 = 243, at the right edge in
                // row 22 for the fourth component.
                int v = 20 + x * 180 / w + y * 40 / h + c * 9;
                // Sets the lower right quarter apart: at x 36, y 23 the ramp gives 20 + 92 + 20 =
                // 132, which becomes 250 - 44 = 206.
                if (x > w / 2 && y > h / 2) v = 250 - v / 3;
                r.rows += char(v);
            }
    return r;
}

TEST(JpegWriter, DecodesToTheRaster) {
    OutJob job;
    for (const int bits : {8, 24, 32}) {
        const Raster r = smooth(70, 45, bits);
        PageRequest q;
        q.format = "jfif";
        q.bandRows = 16;
        ASSERT_EQ(writePage(job, r, q).first(), 0) << bits;
        const Jpeg j = decodeJpeg(job.file("page1"));
        EXPECT_EQ(j.width, 70);
        EXPECT_EQ(j.height, 45);
        EXPECT_EQ(j.components, bits / 8);
        ASSERT_EQ(j.samples.size(), r.rows.size());
        double se = 0;
        for (size_t i = 0; i < r.rows.size(); ++i) {
            const double d = double(uint8_t(r.rows[i])) - double(uint8_t(j.samples[i]));
            se += d * d;
        }
        // JPEG is lossy, so the signal-to-noise ratio is tested instead of equality. 30 dB allows
        // a mean squared error of about 65, or some 8 levels out of 255. The tiny addend avoids a
        // division by zero on an exact match.
        EXPECT_GE(10 * std::log10(255.0 * 255.0 / (se / double(r.rows.size()) + 1e-9)), 30.0) << bits;
    }
    const int before = job.host().opens;
    for (const int bits : {1, 4, 16, 48, 64}) {
        PageRequest q;
        q.format = "jfif";
        EXPECT_EQ(writePage(job, raster(8, 8, bits), q).begin, E_undefinedresult) << bits;
    }
    EXPECT_EQ(job.host().opens, before) << "a refused depth opened a file";
}

// --- Memory buffers ---------------------------------------------------------------------------------

std::string address(const void* p) {
    // "%p" text is the form in which the mem writer's options take an address, and 32 characters
    // hold a 64-bit one.
    char b[32];
    std::snprintf(b, sizeof b, "%p", p);
    return b;
}

struct Buffers {
    OutJob& job;
    std::vector<std::vector<uint8_t>> memory;
    // The vectors are never resized after this, so the registered addresses stay valid. The fill
    // value 0x5A marks bytes that no writer has touched.
    Buffers(OutJob& j, int count, size_t size) : job(j), memory(size_t(count), std::vector<uint8_t>(size, 0x5A)) {
        for (auto& m : memory) rasterOutRegisterBuffer(job.ctx(), m.data(), m.size());
    }
    // A destructor's body runs before the members are destroyed, so the buffers leave the registry
    // before their memory is freed, as rasterOutRegisterBuffer asks. The job must outlive this
    // object, because its context is used here.
    ~Buffers() { rasterOutUnregisterAll(job.ctx()); }
    std::string list() const {
        std::string s;
        for (const auto& m : memory) s += (s.empty() ? "" : ",") + address(m.data());
        return s;
    }
};

int memSelect(OutJob& job, const std::string& options, void** w) {
    return rasterWriterSelect(job.ctx(), "mem", options.c_str(), w);
}

TEST(MemWriter, OptionChecks) {
    OutJob job;
    Buffers b(job, 3, 4096);
    const std::string three = b.list();
    // Select checks the options against each other: as many strides as buffers, every number
    // complete and in range, pixel strides only with bits given, bswap only with 16 bits. Whether
    // a page fits is left to begin, so strides of 1 pass here.
    const struct {
        std::string options;
        int error;
    } cases[] = {
        {"format=mem;buffers=;strides=", E_configurationerror},
        {"format=mem;strides=10", E_configurationerror},
        {"format=mem;buffers=" + three + ";strides=10,10", E_configurationerror},
        {"format=mem;buffers=" + three + ";strides=10,10,10", 0},
        {"format=mem;strides=10,10,10;buffers=" + three, 0},
        {"format=mem;buffers=" + three + ";strides=10,x,10", E_configurationerror},
        {"format=mem;buffers=" + three + ";strides=10,99999999999,10", E_configurationerror},
        {"format=mem;buffers=" + three + ";strides=10,0,10", E_configurationerror},
        {"format=mem;buffers=" + three + ";strides=1,1,1;pstrides=3,3,3", E_configurationerror},
        {"format=mem;buffers=" + three + ";strides=1,1,1;pstrides=3,3,3;bits=8", 0},
        {"format=mem;buffers=" + three + ";strides=1,1,1;pstrides=3,3;bits=8", E_configurationerror},
        {"format=mem;buffers=" + three + ";strides=1,1,1;inverts=1,0", E_configurationerror},
        {"format=mem;buffers=" + three + ";strides=1,1,1;bits=8;bswap", E_configurationerror},
        {"format=mem;buffers=" + three + ";strides=1,1,1;bits=16;bswap", 0},
        {"format=mem;buffers=" + three + ";strides=1,1,1;bits=16;bswapx", 0},
        {"format=mem;buffers=" + three + ";strides=1,1,1;bits=1e300", E_configurationerror},
        // Addresses the embedding did not register.
        {"format=mem;buffers=0x1000;strides=10", E_configurationerror},
        {"format=mem;buffers=" + address(&job) + ";strides=10", E_configurationerror},
        {"format=mem;buffers=(nil);strides=10", E_configurationerror},
        {"format=mem;buffers=0x12345678901234567;strides=10", E_configurationerror},
    };
    for (const auto& c : cases) {
        void* w = nullptr;
        EXPECT_EQ(memSelect(job, c.options, &w), c.error) << c.options;
        if (!c.error) rasterWriterRelease(job.ctx(), &w);
    }
}

TEST(MemWriter, CopiesInvertsSwapsAndInterleaves) {
    OutJob job;
    VmContext* ctx = job.ctx();
    // Three separations into one interleaved 24-bit image, through pixel strides of 3.
    {
        std::vector<uint8_t> image(size_t(5 * 4 * 3), 0);
        // One registration covers all three addresses of the list, since an address need only lie
        // inside a registered buffer, not at its start.
        rasterOutRegisterBuffer(ctx, image.data(), image.size());
        const std::string list = address(image.data()) + "," + address(image.data() + 1) + "," + address(image.data() + 2);
        void* w = nullptr;
        ASSERT_EQ(memSelect(job, "format=mem;buffers=" + list + ";strides=15,15,15;pstrides=3,3,3;bits=8", &w), 0);
        Raster seps[3] = {raster(5, 4, 8, 1), raster(5, 4, 8, 2), raster(5, 4, 8, 3)};
        // The writer moves on to the next buffer with each page, so every separation lands one
        // byte further into the pixels: the first in bytes 0, 3, 6, the second in 1, 4, 7.
        for (const Raster& r : seps) {
            void* page = nullptr;
            ASSERT_EQ(rasterWriterBeginPage(ctx, w, &page, "", 1, "Sep", nullptr, 5, 4, 8, 72, 72), 0);
            Band b = band(r);
            ASSERT_EQ(rasterWriterWriteRows(ctx, w, page, b.line0(), 0, 4, b.stride), 0);
            ASSERT_EQ(rasterWriterEndPage(ctx, w, &page), 0);
        }
        // The stride of 15 is exactly 5 pixels of 3 bytes, so the image has no gaps and one index
        // can run over all 20 pixels.
        for (size_t i = 0; i < 20; ++i)
            for (int s = 0; s < 3; ++s) EXPECT_EQ(image[3 * i + size_t(s)], uint8_t(seps[s].rows[i])) << i << " " << s;
        rasterWriterRelease(ctx, &w);
        rasterOutUnregisterAll(ctx);
    }
    // Two things decide the inversion: the flag, which is 0 by default for one buffer and 1 for
    // four, and the depth, since 1-bit rows turn it round. So one buffer at 1 bit is inverted,
    // four at 1 bit are not, and inverts=1 complements 8-bit rows but leaves 1-bit rows as they
    // are.
    const struct {
        const char* what;
        int buffers, bits;
        const char* extra;
        bool inverted, swapped;
    } cases[] = {
        {"one buffer at 8 bits", 1, 8, "", false, false},
        {"one buffer at 1 bit", 1, 1, "", true, false},
        {"four buffers", 4, 8, "", true, false},
        {"four buffers at 1 bit", 4, 1, "", false, false},
        {"inverts given", 2, 8, ";inverts=1,1", true, false},
        {"inverts given at 1 bit", 2, 1, ";inverts=1,1", false, false},
        {"16 bits swapped", 1, 16, ";bits=16;bswap", false, true},
        {"16 bits swapped and inverted", 1, 16, ";bits=16;bswap;inverts=1", true, true},
        {"pixel strides equal to the sample are dropped", 1, 16, ";bits=16;pstrides=2", false, false},
        {"16-bit pixel strides, swapped", 1, 16, ";bits=16;pstrides=4;bswap", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Raster r = raster(11, 6, c.bits, 9);
        const bool spread = std::strstr(c.extra, "pstrides=4") != nullptr;
        // With pixel strides of 4 a row is 11 * 4 = 44 bytes. Otherwise three spare bytes follow
        // each packed row, and the first of them is checked for writes past the end.
        const int32_t stride = spread ? 44 : int32_t(r.rowBytes() + 3);
        Buffers b(job, c.buffers, size_t(stride) * 6);
        std::string strides;
        for (int i = 0; i < c.buffers; ++i) strides += (i ? "," : "") + std::to_string(stride);
        void* w = nullptr;
        ASSERT_EQ(memSelect(job, "format=mem;buffers=" + b.list() + ";strides=" + strides + c.extra, &w), 0);
        void* page = nullptr;
        ASSERT_EQ(rasterWriterBeginPage(ctx, w, &page, "", 1, nullptr, nullptr, 11, 6, c.bits, 72, 72), 0);
        Band bd = band(r);
        ASSERT_EQ(rasterWriterWriteRows(ctx, w, page, bd.line0(), 0, 6, bd.stride), 0);
        ASSERT_EQ(rasterWriterEndPage(ctx, w, &page), 0);
        rasterWriterRelease(ctx, &w);
        Bytes expected = r.rows;
        if (c.swapped) expected = swapped16(expected);
        if (c.inverted)
            for (char& ch : expected) ch = char(~uint8_t(ch));
        for (int32_t y = 0; y < 6; ++y) {
            Bytes got;
            // Only one page is written, so with several buffers it is the first that holds the
            // result.
            const uint8_t* row = b.memory[0].data() + size_t(y) * size_t(stride);
            if (spread) {
                // Each 16-bit sample takes the first 2 bytes of its 4-byte step.
                for (int32_t x = 0; x < 11; ++x) got += Bytes(reinterpret_cast<const char*>(row + 4 * x), 2);
            } else {
                got.assign(reinterpret_cast<const char*>(row), size_t(r.rowBytes()));
                EXPECT_EQ(row[r.rowBytes()], 0x5A) << "wrote past the row";
            }
            // 1-bit pad bits are complemented with the rest: compare whole pixels only.
            const Bytes want = expected.substr(size_t(y * r.rowBytes()), size_t(r.rowBytes()));
            if (c.bits == 1) {
                EXPECT_EQ(hex(got.substr(0, 1)), hex(want.substr(0, 1))) << y;
                // 11 pixels are one whole byte and the top 3 bits of the second; the shift by 5
                // drops the pad bits.
                EXPECT_EQ(uint8_t(got[1]) >> 5, uint8_t(want[1]) >> 5) << y;
            } else {
                EXPECT_EQ(hex(got), hex(want)) << y;
            }
        }
    }
}

TEST(MemWriter, BuffersTakenInTurnAndBandsPlacedByLine) {
    OutJob job;
    VmContext* ctx = job.ctx();
    // A band of lines 100 to 199 of a 1000-row page lands in buffer rows 800 to 899.
    {
        Buffers b(job, 1, 1000 * 4);
        void* w = nullptr;
        ASSERT_EQ(memSelect(job, "format=mem;buffers=" + b.list() + ";strides=4", &w), 0);
        void* page = nullptr;
        ASSERT_EQ(rasterWriterBeginPage(ctx, w, &page, "", 1, nullptr, nullptr, 4, 1000, 8, 72, 72), 0);
        std::vector<uint8_t> bandRows(100 * 4);
        for (int i = 0; i < 100; ++i) std::memset(bandRows.data() + 4 * i, 199 - i, 4);  // top line (199) first
        // line0 of a band buffer holding lines 100..199: line 100 is the last row in memory.
        uint8_t* line100 = bandRows.data() + 99 * 4;
        ASSERT_EQ(rasterWriterWriteRows(ctx, w, page, line100 + 100 * 4, 100, 100, 4), 0);
        for (int row = 0; row < 1000; ++row) {
            const uint8_t want = row >= 800 && row < 900 ? uint8_t(999 - row) : 0x5A;
            ASSERT_EQ(b.memory[0][size_t(row) * 4], want) << row;
        }
        rasterWriterEndPage(ctx, w, &page);
        rasterWriterRelease(ctx, &w);
    }
    // Five separations on four buffers: the fifth goes into the first again.
    {
        Buffers b(job, 4, 8);
        void* w = nullptr;
        // The inverts are given as 0 because four buffers would otherwise be complemented by
        // default and the fill values below would not come back as written.
        ASSERT_EQ(memSelect(job, "format=mem;buffers=" + b.list() + ";strides=2,2,2,2;inverts=0,0,0,0", &w), 0);
        for (int sep = 0; sep < 5; ++sep) {
            void* page = nullptr;
            ASSERT_EQ(rasterWriterBeginPage(ctx, w, &page, "", 1, nullptr, nullptr, 2, 4, 8, 72, 72), 0);
            std::vector<uint8_t> rows(8, uint8_t(sep + 1));
            ASSERT_EQ(rasterWriterWriteRows(ctx, w, page, rows.data() + 6, 0, 4, 2), 0);
            rasterWriterEndPage(ctx, w, &page);
        }
        // The first buffer was written by pages 1 and 5, and the later one stands.
        EXPECT_EQ(b.memory[0][0], 5);
        EXPECT_EQ(b.memory[1][0], 2);
        EXPECT_EQ(b.memory[3][0], 4);
        rasterWriterRelease(ctx, &w);
    }
}

TEST(MemWriter, TooSmallOrGoneBuffersAreRefused) {
    OutJob job;
    VmContext* ctx = job.ctx();
    Buffers b(job, 1, 100);
    // With one buffer of 100 bytes, 10 rows of stride 10 just fit and 11 need 110. With pixel
    // strides, a row reaches to its last sample: 4 * 2 + 1 = 9 bytes fit into a stride of 20, but
    // 4 * 5 + 1 = 21 do not. In the last case the page's depth contradicts the bits option.
    const struct {
        std::string options;
        int32_t width, height, bits;
        int error;
    } cases[] = {
        {";strides=10", 10, 10, 8, 0},
        {";strides=10", 10, 11, 8, E_configurationerror},  // one row past the buffer
        {";strides=10", 11, 10, 8, E_configurationerror},  // rows longer than the stride
        {";strides=10", 10, 10, 16, E_configurationerror},
        {";strides=20;pstrides=2;bits=8", 5, 5, 8, 0},
        {";strides=20;pstrides=5;bits=8", 5, 5, 8, E_configurationerror},
        {";strides=20;pstrides=-2;bits=8", 5, 5, 8, E_configurationerror},  // samples before the buffer
        {";strides=10", 10, 10, 24, E_configurationerror},
        {";strides=10;pstrides=2;bits=8", 5, 5, 1, E_configurationerror},
    };
    for (const auto& c : cases) {
        void* w = nullptr;
        ASSERT_EQ(memSelect(job, "format=mem;buffers=" + b.list() + c.options, &w), 0) << c.options;
        void* page = nullptr;
        EXPECT_EQ(rasterWriterBeginPage(ctx, w, &page, "", 1, nullptr, nullptr, c.width, c.height, c.bits, 72, 72),
                  c.error)
            << c.options << " " << c.width << "x" << c.height << "x" << c.bits;
        rasterWriterAbort(ctx, w, &page);
        rasterWriterRelease(ctx, &w);
    }
    // Covers the accepted layouts as well: begin and abort alone leave the memory untouched, and
    // only rows are written into it.
    for (uint8_t v : b.memory[0]) ASSERT_EQ(v, 0x5A) << "a refused page wrote";
    // A buffer unregistered after the writer was made is not written.
    void* w = nullptr;
    ASSERT_EQ(memSelect(job, "format=mem;buffers=" + b.list() + ";strides=10", &w), 0);
    // The select has already accepted this address, so the refusal below shows that begin asks the
    // registry again.
    rasterOutUnregisterBuffer(ctx, b.memory[0].data());
    void* page = nullptr;
    EXPECT_EQ(rasterWriterBeginPage(ctx, w, &page, "", 1, nullptr, nullptr, 10, 10, 8, 72, 72), E_configurationerror);
    rasterWriterRelease(ctx, &w);
}

// --- File-name patterns -----------------------------------------------------------------------------

TEST(FileNames, PatternsAreCheckedBeforeAnyFileOpens) {
    OutJob job;
    // The page number is 7 throughout. "%%out%%" formats to the device prefix "%out%", and the
    // expected name is what follows it. The last refused pattern ends in a lone percent sign.
    const struct {
        const char* pattern;
        const char* separation;
        int error;
        const char* name;
    } cases[] = {
        {"%%out%%p%d", nullptr, 0, "p7"},
        {"%%out%%p%03d", nullptr, 0, "p007"},
        {"%%out%%%u-%s", "Cyan", 0, "7-Cyan"},
        {"%%out%%%u-%s", nullptr, 0, "7-"},
        {"%%out%%tuln%03d.%s", "Black", 0, "tuln007.Black"},
        {"%%out%%tuln%03d.%s", nullptr, 0, "tuln007."},
        {"%%out%%%-5s|", "K", 0, "K    |"},
        {"%%out%%plain", nullptr, 0, "plain"},
        {"%%out%%%s%s", "K", E_rangecheck, nullptr},
        {"%%out%%%s%d", "K", E_rangecheck, nullptr},
        {"%%out%%%n", nullptr, E_rangecheck, nullptr},
        {"%%out%%%x%d", nullptr, E_rangecheck, nullptr},
        {"%%out%%%*d", nullptr, E_rangecheck, nullptr},
        {"%%out%%%ld", nullptr, E_rangecheck, nullptr},
        {"%%out%%%1$d", nullptr, E_rangecheck, nullptr},
        {"%%out%%%p", nullptr, E_rangecheck, nullptr},
        {"%%out%%%05s", "K", E_rangecheck, nullptr},
        {"%%out%%%", nullptr, E_rangecheck, nullptr},
    };
    // The writers that open files, each run through all patterns, because each makes its own call
    // to the shared name formatting.
    for (const char* format : {"tiff", "orvoraw", "jfif", "pdfraster", "libtiff"})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(format) + " " + c.pattern);
            const int before = job.host().opens;
            PageRequest q;
            q.format = format;
            q.pattern = c.pattern;
            q.page = 7;
            q.separation = c.separation;
            const Written w = writePage(job, raster(8, 2, 8), q);
            EXPECT_EQ(w.first(), c.error);
            if (c.error) {
                EXPECT_EQ(job.host().opens, before) << "a file was opened for a refused pattern";
            } else {
                EXPECT_NE(job.file(c.name), "<none>");
                // Removed so that the next writer has to create the file itself and cannot pass on
                // one left by the writer before.
                job.host().files.erase(c.name);
            }
        }
    // 511 characters fit, 512 do not.
    for (const size_t length : {size_t(511), size_t(512)}) {
        // "%%out%%" shrinks to 5 characters when formatted, so length - 5 letters give a name of
        // exactly the wanted length. 511 characters and the closing zero fill the 512-byte buffer.
        const std::string pattern = "%%out%%" + std::string(length - 5, 'n');
        PageRequest q;
        q.format = "tiff";
        q.pattern = pattern.c_str();
        const int before = job.host().opens;
        EXPECT_EQ(writePage(job, raster(8, 2, 8), q).first(), length == 512 ? E_limitcheck : 0) << length;
        EXPECT_EQ(job.host().opens, before + (length == 512 ? 0 : 1));
    }
    // Fields too wide for a name are refused before formatting: a width of
    // a billion used to pad for seconds. A precision limits a string.
    for (const char* wide : {"%%out%%%600d", "%%out%%%0001302871729d", "%%out%%%.99999999999u", "%%out%%%-700s"}) {
        PageRequest q;
        q.format = "orvoraw";
        q.pattern = wide;
        q.separation = "K";
        const int before = job.host().opens;
        EXPECT_EQ(writePage(job, raster(8, 2, 8), q).first(), E_limitcheck) << wide;
        // The field's width alone decides, before any file is touched: the left-aligned 700 is
        // refused although the separation is a single letter.
        EXPECT_EQ(job.host().opens, before) << wide;
    }
    PageRequest q;
    q.format = "orvoraw";
    // For a string the precision is an upper limit, not a padding: at most 9999 characters of "K"
    // are still one, so the name fits.
    q.pattern = "%%out%%%.9999s";
    q.separation = "K";
    EXPECT_EQ(writePage(job, raster(8, 2, 8), q).first(), 0);
    EXPECT_NE(job.file("K"), "<none>");
}

}  // namespace
