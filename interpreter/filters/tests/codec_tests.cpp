// FlateDecode, LZWDecode and their predictors against data made by zlib,
// libtiff and libpng, and DCTDecode against libjpeg-turbo.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "filtertest.h"
#include "testbytes.h"

using namespace ftest;
using namespace std::string_literals;

namespace {

// Data with some repetition, as images and page content have.
Bytes sample(size_t n, uint32_t seed = 1, int alphabet = 23) {
    // A 32-bit linear congruential generator that wraps on overflow, so one seed gives the same
    // bytes on every run.
    Bytes b(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat quickly, so the value comes from bit 16 up.
        // Every 97 bytes the range moves up by 40, then returns after three steps: with 23 symbols
        // the bytes lie in 0..22, 40..62 and 80..102. A large alphabet passes 255 and wraps, as
        // 199 + 80 = 279 becomes 23.
        b[i] = char((x >> 16) % uint32_t(alphabet) + (i / 97 % 3) * 40);
    }
    return b;
}

// Shares its name with zlib's deflate. The inner call passes a z_stream pointer, and
// argument-dependent lookup finds the global zlib function for it. A windowBits of 15 gives a zlib
// header and checksum, -15 a bare deflate stream.
Bytes deflate(const Bytes& in, int windowBits = 15) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    // deflateBound is the worst case for this stream's settings, so a single Z_FINISH call can
    // take all the input and must report Z_STREAM_END.
    Bytes out(deflateBound(&z, uLong(in.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// What zlib itself inflates from data that may be cut short.
Bytes inflatePrefix(const Bytes& in) {
    z_stream z{};
    inflateInit(&z);
    // Room for fifty-fold expansion, plenty for sample() data. Deflate can reach about 1032 to 1,
    // so much more repetitive input would need a larger factor here, or the result would stop
    // early for lack of space.
    Bytes out(in.size() * 50 + 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    // The return value is left unchecked because cut input cannot reach Z_STREAM_END; total_out
    // tells how much came out before the data ended.
    inflate(&z, Z_SYNC_FLUSH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

TEST(Flate, ZlibAndRawData) {
    FilterJob job;
    const Bytes data = sample(200000);
    // In the Drained result, an end of -1 is expected for a normal end of data and -2 for an
    // error; bytes holds what was delivered before either.
    Drained d = decode(job, "FlateDecode", deflate(data));
    EXPECT_EQ(d.end, -1);
    EXPECT_TRUE(d.bytes == data);
    // The same job with no parameters: nothing but the data itself tells the filter that the
    // header is absent.
    d = decode(job, "Fl", deflate(data, -15));  // raw deflate, no zlib header
    EXPECT_EQ(d.end, -1);
    EXPECT_TRUE(d.bytes == data);
    // Two kinds of empty: first a complete stream that inflates to nothing, then a source without
    // a single byte. Both must be a normal end, not an error.
    d = decode(job, "FlateDecode", deflate(""));
    EXPECT_EQ(d.end, -1);
    EXPECT_EQ(d.bytes, "");
    d = decode(job, "FlateDecode", "");
    EXPECT_EQ(d.end, -1);
    EXPECT_EQ(d.bytes, "");
}

TEST(Flate, TruncatedDataDeliversWhatInflated) {
    FilterJob job;
    const Bytes data = sample(100000);
    const Bytes z = deflate(data);
    // Losing one byte touches just the four-byte checksum at the end, so all the data should still
    // arrive. Three bytes hold the two-byte zlib header and one byte of deflate data, too little
    // for output.
    for (size_t cut : {z.size() - 1, z.size() / 2, size_t(40), size_t(3)}) {
        const Bytes part = z.substr(0, cut);
        const Bytes expected = inflatePrefix(part);
        const Drained d = decode(job, "FlateDecode", part);
        EXPECT_EQ(d.end, -1) << cut;
        EXPECT_EQ(d.bytes.size(), expected.size()) << cut;
        EXPECT_TRUE(d.bytes == expected) << cut;
        // Checks against the original as well, so that the test does not rest on inflatePrefix
        // alone.
        EXPECT_TRUE(data.compare(0, d.bytes.size(), d.bytes) == 0) << cut;
    }
}

TEST(Flate, DamagedDataIsAnErrorAfterWhatInflated) {
    FilterJob job;
    const Bytes data = sample(100000);
    Bytes z = deflate(data);
    // Damage in the middle leaves the header and the first half intact, so the filter has good
    // data to deliver before it meets the fault.
    z[z.size() / 2] ^= 0x55;
    z[z.size() / 2 + 1] ^= 0x3c;
    const Drained d = decode(job, "FlateDecode", z);
    EXPECT_EQ(d.end, -2);
    EXPECT_GT(d.bytes.size(), 1000u);
    // Just the first 1000 bytes are compared: after the damage, inflate may put out wrong bytes
    // before it notices an invalid code or a failed checksum.
    EXPECT_TRUE(data.compare(0, 1000, d.bytes, 0, 1000) == 0);
}

TEST(Flate, StopsAtTheEndOfTheCompressedData) {
    FilterJob job;
    // The source hands out small pieces and has text after the compressed stream. The filter must
    // leave that text unread, since whoever reads the source next expects to find it.
    const VmValue src = trickleFile(job.ctx, deflate("hello, hello, hello") + "endstream", 3, true);
    const VmValue f = filterCreate(job.ctx, src, SN_FlateDecode, VM_NULL);
    ASSERT_FALSE(vmIsCode(f));
    EXPECT_EQ(drain(job.ctx, f).bytes, "hello, hello, hello");
    // Looked at after the drain, when the filter has taken all it is going to take from the
    // source.
    EXPECT_EQ(trickleRest(src), "endstream");
    // filterCreate leaves the caller's reference to the source in place, so filter and source are
    // released separately.
    objRelease(job.ctx, f);
    objRelease(job.ctx, src);
}

// --- LZW -------------------------------------------------------------------------------------

// An LZW encoder written for the tests: clear first, the width grows as the
// decoder of that EarlyChange expects, a clear when the table is full.
// libtiff as the independent decoder and encoder of TIFF's LZW (EarlyChange 1).
struct TiffFile {
    std::string path;
    TiffFile() {
        char name[] = "/tmp/filterlzwXXXXXX";
        // mkstemp fills in the X's and creates the file, which reserves the name. The descriptor
        // is closed at once because libtiff opens the file again by its path.
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path = name;
    }
    ~TiffFile() { std::remove(path.c_str()); }
};

void tiffHeader(TIFF* t, uint32_t width, uint32_t rows, int samples, int bits, int compression, int predictor) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // With all rows in one strip, strip 0 is the whole image, which is why the callers read and
    // write no other.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    // The predictor tag belongs to the LZW and deflate codecs, and libtiff knows it once the
    // compression is set; setting it earlier would fail.
    if (predictor > 1) TIFFSetField(t, TIFFTAG_PREDICTOR, predictor);
}

// The strip libtiff writes for an image (its bytes as they are in the file).
Bytes tiffStrip(const Bytes& image, uint32_t width, uint32_t rows, int samples, int bits, int compression,
                int predictor) {
    TiffFile file;
    TIFF* t = TIFFOpen(file.path.c_str(), "wb");  // big-endian, as PDF samples are
    tiffHeader(t, width, rows, samples, bits, compression, predictor);
    // libtiff may swap bytes or apply the predictor in the buffer it is given, so it gets a copy
    // and the caller's image stays as it was.
    Bytes copy = image;
    EXPECT_GE(TIFFWriteEncodedStrip(t, 0, copy.data(), tmsize_t(copy.size())), 0);
    // Closing writes the strip tables and the directory, without which the file could not be
    // opened again for reading.
    TIFFClose(t);
    t = TIFFOpen(file.path.c_str(), "rb");
    Bytes raw(size_t(TIFFRawStripSize(t, 0)), '\0');
    // The raw call skips decompression, so the result is the compressed strip, ready to feed to a
    // filter.
    EXPECT_GE(TIFFReadRawStrip(t, 0, raw.data(), tmsize_t(raw.size())), 0);
    TIFFClose(t);
    return raw;
}

// What libtiff decodes from an LZW strip written raw.
Bytes tiffDecodeLzw(const Bytes& strip, size_t size) {
    TiffFile file;
    TIFF* t = TIFFOpen(file.path.c_str(), "w");
    // One row of size 8-bit samples, so that the decoded strip is exactly size bytes, with no
    // predictor in the way.
    tiffHeader(t, uint32_t(size), 1, 1, 8, COMPRESSION_LZW, 1);
    Bytes copy = strip;
    TIFFWriteRawStrip(t, 0, copy.data(), tmsize_t(copy.size()));
    TIFFClose(t);
    t = TIFFOpen(file.path.c_str(), "r");
    Bytes out(size, '\0');
    const tmsize_t got = TIFFReadEncodedStrip(t, 0, out.data(), tmsize_t(size));
    TIFFClose(t);
    // libtiff returns -1 on failure; the result is then empty and a comparison with the expected
    // data fails.
    out.resize(got > 0 ? size_t(got) : 0);
    return out;
}

TEST(Lzw, PublishedExample) {
    FilterJob job;
    // "-----A---B" as the PDF format's description encodes it
    const Bytes codes = "\x80\x0b\x60\x50\x22\x0c\x0c\x85\x01";
    // The 9-bit codes are 256 (clear), 45, 258, 258, 65, 259, 66, 257 (end). The first 258 arrives
    // before the decoder has that entry, so it must be built as the previous string plus its own
    // first byte: "-" becomes "--". The second 258 then creates 259 as "---", which is used after
    // the 'A'.
    const Drained d = decode(job, "LZWDecode", codes);
    EXPECT_EQ(d.bytes, "-----A---B");
    EXPECT_EQ(d.end, -1);
}

TEST(Lzw, DataOfLibtiffThroughAllCodeWidths) {
    FilterJob job;
    // Long and varied enough to fill the table repeatedly, taking the codes from 9 up to 12 bits
    // and back to 9 after a clear.
    const Bytes data = sample(120000, 7);
    const Bytes strip = tiffStrip(data, uint32_t(data.size()), 1, 1, 8, COMPRESSION_LZW, 1);
    const Drained d = decode(job, "LZWDecode", strip);
    EXPECT_EQ(d.end, -1);
    EXPECT_EQ(d.bytes.size(), data.size());
    EXPECT_TRUE(d.bytes == data);
}

TEST(Lzw, EarlyChangeZeroAndOne) {
    FilterJob job;
    const Bytes data = sample(60000, 3, 40);
    const Bytes early1 = KPL::test::lzwCompress(data, 1);
    const Bytes early0 = KPL::test::lzwCompress(data, 0);
    // The two encodings are the same until the first change of code width, which comes one code
    // sooner with EarlyChange 1. If they were equal, the data would be too short to test anything.
    ASSERT_NE(early0, early1);
    // The encoder's EarlyChange 1 data is what libtiff reads too.
    ASSERT_TRUE(tiffDecodeLzw(early1, data.size()) == data);
    EXPECT_TRUE(decode(job, "LZWDecode", early1).bytes == data);
    EXPECT_TRUE(decode(job, "LZWDecode", early1, "<< /EarlyChange 1 >>").bytes == data);
    EXPECT_TRUE(decode(job, "LZWDecode", early0, "<< /EarlyChange 0 >>").bytes == data);
    // With no parameters EarlyChange is 1, so this data must come out wrong; otherwise the filter
    // would be ignoring the setting.
    EXPECT_FALSE(decode(job, "LZWDecode", early0).bytes == data);
}

TEST(Lzw, LongStringsAndATableUsedFull) {
    FilterJob job;
    // Runs of one byte make strings of every length up to the table's
    // longest; a table that fills without a clear is used as it stands.
    Bytes data(3000000, 'q');
    // On a run of one byte the strings grow by one each time, 1 + 2 + 3 and so on, so three
    // million bytes take only about 2450 codes. This mixed part then fills the rest of the 12-bit
    // table.
    data += sample(200000, 5, 30);
    // Without a clear, this run meets a full table and has to be coded with strings that are
    // already in it.
    data += Bytes(500000, '\x07');
    for (bool clear : {true, false}) {
        const Drained d = decode(job, "LZWDecode", KPL::test::lzwCompress(data, 1, clear));
        EXPECT_EQ(d.end, -1) << clear;
        EXPECT_EQ(d.bytes.size(), data.size()) << clear;
        EXPECT_TRUE(d.bytes == data) << clear;
    }
}

TEST(Lzw, BadCodesAndCutData) {
    FilterJob job;
    // clear, 'A', then code 300 while the next free code is 258
    Bytes bad;
    {
        uint32_t acc = (256u << 18) | (65u << 9) | 300u;
        // Three 9-bit codes make 27 bits, packed from the top, with five zero bits of padding at
        // the end: 80 10 65 80 in hex.
        bad = Bytes{char(acc >> 19), char(acc >> 11), char(acc >> 3), char(acc << 5)};
    }
    Drained d = decode(job, "LZWDecode", bad);
    EXPECT_EQ(d.bytes, "A");
    EXPECT_EQ(d.end, -2);
    const Bytes data = sample(5000);
    const Bytes codes = KPL::test::lzwCompress(data, 1);
    // The cut removes the end code as well; running out of input is still a normal end, and what
    // was decoded must be a prefix of the data.
    d = decode(job, "LZWDecode", codes.substr(0, codes.size() / 2));
    EXPECT_EQ(d.end, -1);
    EXPECT_GT(d.bytes.size(), 1000u);
    EXPECT_TRUE(data.compare(0, d.bytes.size(), d.bytes) == 0);
    FilterJob j2;
    const VmValue p = j2.eval("<< /EarlyChange 2 >>");
    const VmValue s = j2.string("x");
    // A refused parameter comes back as an error code in place of the filter. The caller still
    // owns both references and releases them.
    EXPECT_EQ(filterCreate(j2.ctx, s, SN_LZWDecode, p), VmValue(E_rangecheck));
    objRelease(j2.ctx, p);
    objRelease(j2.ctx, s);
}

// --- Predictors -----------------------------------------------------------------------------

std::string predictorParams(int predictor, int colors, int bits, uint32_t columns) {
    return "<< /Predictor " + std::to_string(predictor) + " /Colors " + std::to_string(colors) + " /BitsPerComponent " +
           std::to_string(bits) + " /Columns " + std::to_string(columns) + " >>";
}

TEST(Predictor, TiffHorizontalDifferencingOfLibtiff) {
    FilterJob job;
    struct Image {
        uint32_t width, rows;
        int samples, bits;
    };
    for (const Image im : {Image{61, 17, 3, 8}, Image{40, 9, 1, 16}, Image{33, 5, 4, 8}}) {
        // No rounding up is needed, since each case fills whole bytes: 183, 80 and 132 per row.
        const size_t rowBytes = size_t(im.width) * size_t(im.samples) * size_t(im.bits) / 8;
        const Bytes image = sample(rowBytes * im.rows, im.width);
        // This compression stores an ordinary zlib stream, so the strip can go to FlateDecode as
        // it is.
        const Bytes strip = tiffStrip(image, im.width, im.rows, im.samples, im.bits, COMPRESSION_ADOBE_DEFLATE, 2);
        const Drained d = decode(job, "FlateDecode", strip, predictorParams(2, im.samples, im.bits, im.width));
        EXPECT_EQ(d.end, -1);
        // libtiff took the 16-bit samples in this machine's order and wrote them big-endian.
        Bytes expected = image;
        // On a little-endian host the bytes 05 2d are the sample 0x2d05, which the file holds as
        // 2d 05.
        if (im.bits == 16)
            for (size_t i = 0; i + 1 < expected.size(); i += 2) std::swap(expected[i], expected[i + 1]);
        EXPECT_TRUE(d.bytes == expected) << im.samples << " samples of " << im.bits << " bits";
        // Without the predictor the differences come out.
        EXPECT_FALSE(decode(job, "FlateDecode", strip).bytes == image);
    }
}

TEST(Predictor, TiffDifferencingOfPackedSamples) {
    FilterJob job;
    struct Case {
        int colors, bits;
        uint32_t columns;
        Bytes in, out;
    };
    // Each case has two rows, and the second must start afresh. In the first case 80 01 turns into
    // fifteen ones and a zero (1 + 1 modulo 2), and the next row does not continue from that zero.
    // The s suffix keeps zero bytes, at which a plain literal would end.
    for (const Case& c : {
             // 1 bit, one colour: each bit adds the bit before (modulo 2) along the row
             Case{1, 1, 16, "\x80\x01\x80\x00"s, "\xff\xfe\xff\xff"},
             // 2 bits: samples 1 1 1 1 | 3 0 0 1 become 1 2 3 0 | 3 3 3 0
             Case{1, 2, 4, "\x55\xc1", "\x6c\xfc"},
             // 4 bits, two colours: pairs add the pair before
             Case{2, 4, 2, "\x12\x11\x00\x00"s, "\x12\x23\x00\x00"s},
         }) {
        const Drained d = decode(job, "FlateDecode", deflate(c.in), predictorParams(2, c.colors, c.bits, c.columns));
        EXPECT_EQ(hex(d.bytes), hex(c.out)) << c.bits << " bits";
    }
}

// A PNG image written by libpng with one filter on every row: the IDAT data.
Bytes pngData(const Bytes& image, uint32_t width, uint32_t rows, int colorType, int bits, int filter) {
    Bytes file;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &file, [](png_structp p, png_bytep d, png_size_t n) { static_cast<Bytes*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(d), n); },
        nullptr);
    png_set_IHDR(png, info, width, rows, bits, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // A single flag forces that filter on the rows, while PNG_ALL_FILTERS lets libpng choose row
    // by row, which gives images with mixed tags.
    png_set_filter(png, 0, filter);
    png_write_info(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    for (uint32_t y = 0; y < rows; ++y)
        png_write_row(png, reinterpret_cast<png_const_bytep>(image.data() + y * rowBytes));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // IDAT chunks joined
    Bytes idat;
    // Chunks start after the 8-byte signature, each with 4 bytes of length, 4 of type, the data
    // and a 4-byte CRC. The 13-byte IHDR at 8 thus puts the next chunk at 8 + 12 + 13 = 33. One
    // zlib stream may be split over several IDAT chunks, so their data is joined before decoding.
    for (size_t at = 8; at + 8 <= file.size();) {
        // The casts to uint8_t stop a signed char of 0x80 or more from spreading its sign into the
        // higher bytes.
        const uint32_t len = uint32_t(uint8_t(file[at])) << 24 | uint32_t(uint8_t(file[at + 1])) << 16 |
                             uint32_t(uint8_t(file[at + 2])) << 8 | uint8_t(file[at + 3]);
        if (file.compare(at + 4, 4, "IDAT") == 0) idat += file.substr(at + 8, len);
        at += 12 + len;
    }
    return idat;
}

TEST(Predictor, PngFiltersOfLibpng) {
    FilterJob job;
    struct Image {
        uint32_t width, rows;
        int colorType, colors, bits;
    };
    const int filters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH,
                           PNG_ALL_FILTERS};
    for (const Image im : {Image{37, 11, PNG_COLOR_TYPE_RGB, 3, 8}, Image{20, 7, PNG_COLOR_TYPE_GRAY, 1, 16},
                           Image{29, 6, PNG_COLOR_TYPE_GRAY, 1, 2}, Image{9, 5, PNG_COLOR_TYPE_RGB_ALPHA, 4, 8}}) {
        // Rounded up to whole bytes: 29 samples of 2 bits are 58 bits, so 8 bytes. The 6 spare
        // bits hold sample data and are compared too.
        const size_t rowBytes = (size_t(im.width) * size_t(im.colors) * size_t(im.bits) + 7) / 8;
        // An alphabet of 200 spreads the values over the whole byte range, so the filters' sums
        // and differences wrap modulo 256. The 16-bit samples are big-endian on both sides here,
        // so no swap is needed as with libtiff.
        const Bytes image = sample(rowBytes * im.rows, im.width * 3 + 1, 200);
        for (int filter : filters) {
            const Bytes idat = pngData(image, im.width, im.rows, im.colorType, im.bits, filter);
            // The tag byte in front of each row decides how it is undone, so 10, 12 and 15 must
            // give the same result whichever filter libpng used.
            for (int predictor : {10, 12, 15}) {
                const Drained d = decode(job, "FlateDecode", idat, predictorParams(predictor, im.colors, im.bits, im.width));
                EXPECT_EQ(d.end, -1);
                EXPECT_TRUE(d.bytes == image) << "colours " << im.colors << " bits " << im.bits << " filter " << filter;
            }
        }
    }
}

TEST(Predictor, RowsCutShortAndBadTags) {
    FilterJob job;
    // Two PNG rows of 4 bytes (Sub, then Up), the second cut after 2 bytes.
    const Bytes rows = Bytes("\x01\x01\x01\x01\x01", 5) + Bytes("\x02\x01\x01", 3);
    // Sub adds the byte to the left, so 1 1 1 1 becomes 1 2 3 4. Up adds the row above, so the cut
    // row's 1 1 becomes 2 3. Those two bytes are delivered rather than dropped with the incomplete
    // row.
    Drained d = decode(job, "FlateDecode", deflate(rows), predictorParams(12, 1, 8, 4));
    EXPECT_EQ(hex(d.bytes), "010203040203");
    EXPECT_EQ(d.end, -1);
    // Row tags run from 0 to 4, so 5 is an error and not a row to pass through.
    d = decode(job, "FlateDecode", deflate(Bytes("\x05\x01\x01\x01\x01", 5)), predictorParams(12, 1, 8, 4));
    EXPECT_EQ(d.end, -2);
    // The same stage over LZW.
    d = decode(job, "LZWDecode", KPL::test::lzwCompress(rows, 1), predictorParams(15, 1, 8, 4));
    EXPECT_EQ(hex(d.bytes), "010203040203");
}

TEST(Predictor, BadParameters) {
    FilterJob job;
    const VmValue s = job.string("x");
    // 3 lies between the TIFF predictor 2 and the PNG range 10 to 15, and 16 just beyond it. The
    // last entry asks for rows of 256 * 16 * 1000000000 bits, about 4.1e12, which must be refused
    // before a 32-bit size can wrap to something small.
    for (const char* p : {"<< /Predictor 3 >>", "<< /Predictor 16 >>", "<< /Predictor 12 /BitsPerComponent 3 >>",
                          "<< /Predictor 12 /Colors 0 >>", "<< /Predictor 12 /Columns 0 >>",
                          "<< /Predictor 12 /Colors 256 /BitsPerComponent 16 /Columns 1000000000 >>"}) {
        const VmValue params = job.eval(p);
        EXPECT_EQ(filterCreate(job.ctx, s, SN_FlateDecode, params), VmValue(E_rangecheck)) << p;
        EXPECT_EQ(filterCreate(job.ctx, s, SN_LZWDecode, params), VmValue(E_rangecheck)) << p;
        objRelease(job.ctx, params);
    }
    // In PostScript (12) is a string, not a number, so the error is about the type and not the
    // range.
    const VmValue params = job.eval("<< /Predictor (12) >>");
    EXPECT_EQ(filterCreate(job.ctx, s, SN_FlateDecode, params), VmValue(E_typecheck));
    objRelease(job.ctx, params);
    objRelease(job.ctx, s);
}

// --- DCT --------------------------------------------------------------------------------------

Bytes jpegEncode(const Bytes& pixels, int width, int height, int components, J_COLOR_SPACE in, bool progressive,
                 bool markers = true, J_COLOR_SPACE stored = JCS_UNKNOWN) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The standard error manager ends the process on a fatal libjpeg error, so a failure in this
    // helper stops the whole test program instead of returning.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    // Starting from a null buffer, libjpeg allocates and grows its own; mem and size are final
    // after jpeg_finish_compress, and the buffer is freed here once copied.
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = components;
    c.in_color_space = in;
    // Needs in_color_space to be set already, as it picks the stored colour space from it: RGB is
    // stored as YCbCr, CMYK unchanged.
    jpeg_set_defaults(&c);
    // Comes before the marker flags are cleared because jpeg_set_colorspace sets those flags
    // itself and would turn a marker back on.
    if (stored != JCS_UNKNOWN) jpeg_set_colorspace(&c, stored);
    if (!markers) {
        c.write_JFIF_header = FALSE;
        c.write_Adobe_marker = FALSE;
    }
    jpeg_set_quality(&c, 85, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    const int stride = width * components;
    for (int y = 0; y < height; ++y) {
        JSAMPROW row = reinterpret_cast<JSAMPROW>(const_cast<char*>(pixels.data() + y * stride));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes out(reinterpret_cast<char*>(mem), size);
    free(mem);
    return out;
}

// libjpeg-turbo's own decoding, into the colour space given.
Bytes jpegDecode(const Bytes& data, J_COLOR_SPACE source, J_COLOR_SPACE out) {
    jpeg_decompress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    jpeg_read_header(&c, TRUE);
    // jpeg_read_header guesses the stored colour space from markers and component ids. Replacing
    // the guess has to happen between that call and jpeg_start_decompress, which chooses the
    // conversion. Naming the same space for source and output yields the components as stored.
    if (source != JCS_UNKNOWN) c.jpeg_color_space = source;
    c.out_color_space = out;
    jpeg_start_decompress(&c);
    Bytes pixels(size_t(c.output_width) * c.output_components * c.output_height, '\0');
    // jpeg_read_scanlines advances output_scanline, which both ends the loop and places the next
    // row.
    while (c.output_scanline < c.output_height) {
        JSAMPROW row = reinterpret_cast<JSAMPROW>(pixels.data() + size_t(c.output_scanline) * c.output_width * c.output_components);
        jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return pixels;
}

Bytes picture(int width, int height, int components) {
    // Slopes that differ by component and wrap at 256, giving smooth areas with sharp edges. At x
    // 1, y 2, component 1 the value is 7 + 12 + 60 = 79.
    Bytes p(size_t(width * height * components), '\0');
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int k = 0; k < components; ++k)
                p[size_t((y * width + x) * components + k)] = char((x * 7 + y * 3 * (k + 1) + k * 60) & 0xFF);
    return p;
}

TEST(Dct, AgreesWithLibjpeg) {
    FilterJob job;
    struct Case {
        const char* what;
        int components;
        J_COLOR_SPACE in, out;
        bool progressive;
    };
    for (const Case& c : {Case{"gray", 1, JCS_GRAYSCALE, JCS_GRAYSCALE, false}, Case{"rgb", 3, JCS_RGB, JCS_RGB, false},
                          Case{"rgb progressive", 3, JCS_RGB, JCS_RGB, true}, Case{"cmyk", 4, JCS_CMYK, JCS_CMYK, false}}) {
        // 45 by 33 is no multiple of 8 or 16, so the blocks at the right and bottom edges are
        // partly filled and have to be cropped.
        const Bytes jpeg = jpegEncode(picture(45, 33, c.components), 45, 33, c.components, c.in, c.progressive);
        const Drained d = decode(job, "DCTDecode", jpeg);
        EXPECT_EQ(d.end, -1) << c.what;
        EXPECT_TRUE(d.bytes == jpegDecode(jpeg, JCS_UNKNOWN, c.out)) << c.what;
    }
}

TEST(Dct, ColorTransformWithoutMarkers) {
    FilterJob job;
    // Three components stored as YCbCr without JFIF or Adobe markers.
    const Bytes jpeg = jpegEncode(picture(24, 16, 3), 24, 16, 3, JCS_RGB, false, false);
    const Bytes asRgb = jpegDecode(jpeg, JCS_YCbCr, JCS_RGB);
    const Bytes untransformed = jpegDecode(jpeg, JCS_RGB, JCS_RGB);
    // If both readings gave the same pixels, the checks below could not tell whether the transform
    // was applied.
    ASSERT_NE(asRgb, untransformed);
    EXPECT_TRUE(decode(job, "DCTDecode", jpeg).bytes == asRgb);  // the default for three components is 1
    EXPECT_TRUE(decode(job, "DCT", jpeg, "<< /ColorTransform 1 >>").bytes == asRgb);
    EXPECT_TRUE(decode(job, "DCTDecode", jpeg, "<< /ColorTransform 0 >>").bytes == untransformed);
    // Four components stored as YCCK: the default is no transform, 1 asks for it.
    const Bytes ycck = jpegEncode(picture(16, 16, 4), 16, 16, 4, JCS_CMYK, false, false, JCS_YCCK);
    EXPECT_TRUE(decode(job, "DCTDecode", ycck).bytes == jpegDecode(ycck, JCS_CMYK, JCS_CMYK));
    EXPECT_TRUE(decode(job, "DCTDecode", ycck, "<< /ColorTransform 1 >>").bytes == jpegDecode(ycck, JCS_YCCK, JCS_CMYK));
}

TEST(Dct, TakesNothingAfterTheImage) {
    FilterJob job;
    const Bytes jpeg = jpegEncode(picture(20, 12, 3), 20, 12, 3, JCS_RGB, false);
    // Different piece sizes make the end of the image fall at different places within a piece,
    // including one byte at a time.
    for (int piece : {1, 13, 64}) {
        // The tail begins with a second end-of-image marker, so a filter that reads on past the
        // first one, or hunts for the last, shows up in what remains.
        const VmValue src = trickleFile(job.ctx, jpeg + "\xff\xd9 TAIL", piece, true);
        const VmValue f = filterCreate(job.ctx, src, SN_DCTDecode, VM_NULL);
        ASSERT_FALSE(vmIsCode(f));
        const Drained d = drain(job.ctx, f);
        EXPECT_EQ(d.bytes.size(), size_t(20 * 12 * 3));
        EXPECT_EQ(trickleRest(src), "\xff\xd9 TAIL") << piece;
        objRelease(job.ctx, f);
        objRelease(job.ctx, src);
    }
}

TEST(Dct, CutAndBadData) {
    FilterJob job;
    const Bytes jpeg = jpegEncode(picture(40, 40, 3), 40, 40, 3, JCS_RGB, false);
    // Cut short: libjpeg completes the image (the rest grey); every row comes out.
    Drained d = decode(job, "DCTDecode", jpeg.substr(0, jpeg.size() * 2 / 3));
    EXPECT_EQ(d.end, -1);
    EXPECT_EQ(d.bytes.size(), size_t(40 * 40 * 3));
    d = decode(job, "DCTDecode", "not a jpeg at all");
    EXPECT_EQ(d.end, -2);
    EXPECT_EQ(d.bytes, "");
    d = decode(job, "DCTDecode", jpeg.substr(0, 100));  // cut inside the tables
    EXPECT_EQ(d.end, -2);
    // A frame far beyond what the decoder may allocate for its coefficients.
    Bytes huge = jpegEncode(picture(8, 8, 3), 8, 8, 3, JCS_RGB, true);
    // FF C2 marks a progressive frame. Such a frame needs the coefficients of the whole image in
    // memory, where a sequential one can be decoded a few rows at a time.
    const size_t sof = huge.find("\xff\xc2");
    ASSERT_NE(sof, Bytes::npos);
    // After the two marker bytes come two of length and one of precision, so the height is at 5
    // and 6 and the width at 7 and 8. 65280 (FF 00) is still within libjpeg's limit of 65500, so
    // it is the memory needed, over four billion coefficients for the first component alone, that
    // has to stop the decoding.
    huge[sof + 5] = huge[sof + 7] = '\xff';  // 65280 x 65280
    huge[sof + 6] = huge[sof + 8] = '\x00';
    d = decode(job, "DCTDecode", huge);
    EXPECT_EQ(d.end, -2);
}

}  // namespace
