// The image encoder: which images are re-encoded and in what format (each
// result decoded with libpng, libtiff or libjpeg against the source's
// pixels), the option rules, and the threaded driver: one item per distinct
// image, the cache, aborts and failures that end the run only after every
// item has finished.
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include "domderivedimages.h"
#include "domimage.h"
#include "imageencoder-priv.h"
#include "kplstream.h"
#include "transformtest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;
using Bytes = std::vector<uint8_t>;

shared_ptr<ISession> session() { return shared_ptr<ISession>(root().get()); }
shared_ptr<IDOMColorSpace> gray() { return IDOMColorSpaceDeviceGray::create(f()); }
shared_ptr<IDOMColorSpace> cmyk() { return IDOMColorSpaceDeviceCMYK::create(f()); }

// Creates the transform through its public factory, then casts it to the implementation class,
// because the tests read its counters and set its testing switches directly. A failed cast is
// reported here but null is still returned, as an ASSERT cannot be used in a function that returns
// a value.
shared_ptr<CImageEncoderTransform> encoder(const shared_ptr<IAbort>& abort = nullptr) {
    shared_ptr<IImageEncoderTransform> t = IImageEncoderTransform::create(root(), abort);
    shared_ptr<CImageEncoderTransform> c = objectCast<CImageEncoderTransform>(t);
    EXPECT_TRUE(c) << "not the encoder class";
    return c;
}

// Packed rows of a test picture: a smooth one (for JPEG) or a busy one.
Bytes picture(uint32_t w, uint32_t h, uint32_t channels, uint8_t bpc, bool smooth, uint32_t seed = 1) {
    // Rows are packed back to back, so byte i of row y is at y * row + i. The other helpers index
    // Source::rows with the same stride and must change together with this one.
    const size_t row = size_t(imageScanLineSize(w, channels, bpc));
    Bytes b(row * h);
    for (uint32_t y = 0; y < h; ++y)
        for (size_t i = 0; i < row; ++i) {
            // At 8 bits, i / channels is the pixel column, so all channels of a pixel share one x.
            // At other depths a byte is not one sample, and the byte index serves instead.
            const size_t x = bpc == 8 ? i / channels : i;
            const uint32_t c = uint32_t(i % channels);
            // The smooth slope adds less than 48 across, less than 48 down and 40 per channel.
            // With three channels the highest value is 60 + 47 + 47 + 80 = 234, so nothing wraps
            // and JPEG meets no sharp edge. The busy pattern moves by 13 per seed step, modulo
            // 256, while the smooth one ignores the seed.
            b[y * row + i] = smooth ? uint8_t(60 + x * 48 / (w ? w : 1) + y * 48 / (h ? h : 1) + c * 40)
                                    : uint8_t((i * 37 + y * 101 + seed * 13 + (i * y) % 7) & 0xff);
        }
    return b;
}

// A test picture with all that is needed to build an image from it and to check the result. The
// extra channel counts as one more interleaved sample, so RGB with alpha has four channels in rows
// as well.
struct Source {
    shared_ptr<IDOMColorSpace> space;
    uint32_t w = 8, h = 8;
    uint8_t bpc = 8;
    int32_t extra = eImageExtraChannelNone;
    Bytes rows;
    uint32_t channels() const { return space->getNumComponents() + (extra ? 1 : 0); }
};

Source source(const shared_ptr<IDOMColorSpace>& space, uint32_t w, uint32_t h, uint8_t bpc = 8, int32_t extra = 0,
              bool smooth = false) {
    Source s{space, w, h, bpc, extra, {}};
    s.rows = picture(w, h, s.channels(), bpc, smooth);
    return s;
}

// The factories below hand back the image and its writer before any sample exists. Rows must go in
// from top to bottom, and the flush must follow the last one before the image is read.
void writeRows(const shared_ptr<IImageFrameWriter>& writer, const Source& s) {
    const size_t row = size_t(imageScanLineSize(s.w, s.channels(), s.bpc));
    for (uint32_t y = 0; y < s.h; ++y) writer->writeScanLine(s.rows.data() + y * row);
    writer->flush();
}

shared_ptr<IDOMImage> raw(const Source& s) {
    shared_ptr<IImageFrameWriter> writer;
    shared_ptr<IDOMImage> img =
        IDOMRawImage::create(session(), writer, s.space, s.w, s.h, s.bpc, 96, 96, s.extra, nullptr, nullptr);
    writeRows(writer, s);
    return img;
}
// The same samples with another encoding recorded.
shared_ptr<IDOMImage> rawOfKind(const Source& s, int32_t kind) {
    return IDOMRawImage::createFromStream(f(), s.space, raw(s)->getStream(), kind);
}
shared_ptr<IDOMImage> png(const Source& s) {
    shared_ptr<IImageFrameWriter> writer;
    shared_ptr<IDOMImage> img =
        IDOMPNGImage::encode(session(), writer, s.space, s.w, s.h, s.bpc, 96, 96, s.extra, nullptr, nullptr);
    writeRows(writer, s);
    return img;
}
// The depth is fixed at 8 bits and no extra channel is passed on, whatever the source says. Give
// it 8-bit sources without alpha, or the rows written will not match the declared layout.
shared_ptr<IDOMImage> jpeg(const Source& s) {
    shared_ptr<IImageFrameWriter> writer;
    shared_ptr<IDOMImage> img = IDOMJPEGImage::encode(session(), writer, s.space, s.w, s.h, 8, 96, 96, 5, nullptr, nullptr);
    writeRows(writer, s);
    return img;
}
shared_ptr<IDOMImage> tiff(const Source& s) {
    shared_ptr<IImageFrameWriter> writer;
    shared_ptr<IDOMImage> img = IDOMTIFFImage::encode(session(), writer, s.space, s.w, s.h, s.bpc, 96, 96, 6, 0,
                                                      s.extra, false, nullptr, nullptr);
    writeRows(writer, s);
    return img;
}
// A JPEG file's pixels under a filtered image: encoding kind DCT, but no JPEG image.
shared_ptr<IDOMImage> dctKind(const Source& s) {
    return IDOMFilteredImage::createWithFilter(f(), jpeg(s), nullptr);
}

// The directory is made once, on the first call, and shared by the whole process. The helpers use
// fixed file names in it, so each file is read back before the next one of that name is written.
std::string tempDir() {
    static std::string dir = [] {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/orvo_imageencoder_XXXXXX";
        const char* made = mkdtemp(name);
        EXPECT_TRUE(made);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

// A file that cannot be opened gives an empty result, the same as an empty file.
Bytes readFile(const std::string& path) {
    Bytes b;
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) return b;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, fp)) > 0) b.insert(b.end(), chunk, chunk + n);
    std::fclose(fp);
    return b;
}

// A TIFF file of two gray pages (written by libtiff), the second page given.
Bytes twoPageTiff(const Source& first, const Source& second) {
    const std::string path = tempDir() + "/two.tif";
    TIFF* t = TIFFOpen(path.c_str(), "w");
    EXPECT_TRUE(t);
    if (!t) return {};
    // TIFFWriteDirectory closes the current page and starts an empty one, so all tags are set
    // again for the second page. The row offset y * w holds because the pages are 8-bit gray, one
    // byte per pixel.
    for (const Source* s : {&first, &second}) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s->w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, s->h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s->h);
        for (uint32_t y = 0; y < s->h; ++y)
            TIFFWriteScanline(t, const_cast<uint8_t*>(s->rows.data()) + y * s->w, y, 0);
        TIFFWriteDirectory(t);
    }
    // Closing completes the file on disk, so it has to come before the file is read back.
    TIFFClose(t);
    return readFile(path);
}

// --- Decoding the results with the libraries -------------------------------------------

struct Decoded {
    // Since a failure is stored here as text, comparing kind with the expected format also prints
    // the reason when decoding went wrong.
    std::string kind;  // "png", "tiff", "jpeg" or what went wrong
    uint32_t w = 0, h = 0, channels = 0;
    Bytes pixels;  // 8-bit samples, interleaved
};
Decoded bad(const char* what) {
    Decoded d;
    d.kind = what;
    return d;
}

Bytes bytesOf(const shared_ptr<IDOMImage>& image) {
    CKPLBuffer b;
    EXPECT_TRUE(readStreamToBuffer(image->getStream(), b, 0));
    return Bytes(b.data(), b.data() + b.length());
}

// Uses libpng's simplified API: the header fills in size and format, the format is adjusted, and
// the second call delivers the rows in that format.
Decoded decodePNG(const Bytes& file) {
    Decoded d;
    d.kind = "png";
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, file.data(), file.size())) return bad("bad png");
    // Clearing these two flags asks for direct 8-bit samples: a palette is looked up and 16-bit
    // data is reduced. The colour and alpha flags stay as the file has them, so the channel count
    // still tells gray, RGB and alpha apart.
    img.format &= ~png_uint_32(PNG_FORMAT_FLAG_COLORMAP | PNG_FORMAT_FLAG_LINEAR);
    d.w = img.width;
    d.h = img.height;
    d.channels = PNG_IMAGE_SAMPLE_CHANNELS(img.format);
    d.pixels.resize(PNG_IMAGE_SIZE(img));
    // A row stride of 0 means tightly packed rows, which matches the buffer size computed above.
    // libpng releases its own state when this call ends, whether it succeeds or not.
    if (!png_image_finish_read(&img, nullptr, d.pixels.data(), 0, nullptr)) return bad("bad png rows");
    return d;
}

// libtiff opens files by path here, so the bytes go through a temporary file first. TIFFOpen for
// reading starts at the first page, and that is the page decoded.
Decoded decodeTIFF(const Bytes& file) {
    const std::string path = tempDir() + "/result.tif";
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) return bad("no file");
    std::fwrite(file.data(), 1, file.size(), fp);
    std::fclose(fp);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return bad("bad tiff");
    Decoded d;
    d.kind = "tiff";
    uint16_t samples = 1, bits = 8, photometric = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &d.w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &d.h);
    // The defaulted getter supplies the standard's value when a tag is absent, which is 1 for both
    // samples per pixel and bits per sample. The plain getter would leave the variable as it was.
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    d.channels = samples;
    Bytes row(size_t(TIFFScanlineSize(t)));
    for (uint32_t y = 0; y < d.h; ++y) {
        if (TIFFReadScanline(t, row.data(), y, 0) < 0) {
            TIFFClose(t);
            return bad("bad tiff rows");
        }
        for (uint32_t x = 0; x < d.w * samples; ++x) {
            // Any depth other than 8 is handled as one bit per sample, so only these two depths
            // are decoded correctly.
            if (bits == 8) {
                d.pixels.push_back(row[x]);
            } else {
                // Bits are stored with the leftmost sample highest. Sample 10, for example, is in
                // byte 1 at shift 7 - 2 = 5.
                bool on = (row[x / 8] >> (7 - x % 8)) & 1;
                // When zero means white the bit is inverted, so that 255 stands for white under
                // either convention and the result can be compared with expected(), which expands
                // a set bit to 255.
                if (photometric == PHOTOMETRIC_MINISWHITE) on = !on;
                d.pixels.push_back(on ? 255 : 0);
            }
        }
    }
    TIFFClose(t);
    return d;
}

Decoded decodeJPEG(const Bytes& file) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr err{};
    info.err = jpeg_std_error(&err);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file.data(), (unsigned long)file.size());
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&info);
        return bad("bad jpeg");
    }
    // The output size and component count are read only after this call, which settles them.
    // Without further settings libjpeg turns YCbCr data into RGB, so a colour file gives three
    // components.
    jpeg_start_decompress(&info);
    Decoded d;
    d.kind = "jpeg";
    d.w = info.output_width;
    d.h = info.output_height;
    d.channels = uint32_t(info.output_components);
    d.pixels.resize(size_t(d.w) * d.h * d.channels);
    // jpeg_read_scanlines advances output_scanline itself, so the loop needs no counter and the
    // target row is worked out anew each time. All rows must be read before
    // jpeg_finish_decompress.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = d.pixels.data() + size_t(info.output_scanline) * d.w * d.channels;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return d;
}

// The decoder is picked by the class of the image object, not by the bytes. A PNG object holding
// anything but a PNG therefore shows up as "bad png", and a raw or filtered image as "not a file
// image".
Decoded decode(const shared_ptr<IDOMImage>& image) {
    const Bytes file = bytesOf(image);
    if (objectCast<IDOMPNGImage>(image)) return decodePNG(file);
    if (objectCast<IDOMTIFFImage>(image)) return decodeTIFF(file);
    if (objectCast<IDOMJPEGImage>(image)) return decodeJPEG(file);
    return bad("not a file image");
}

// The source's pixels as 8-bit interleaved samples (1-bit expanded, palettes looked up).
Bytes expected(const Source& s, const Bytes& palette = {}) {
    Bytes out;
    const uint32_t ch = s.channels();
    const size_t row = size_t(imageScanLineSize(s.w, ch, s.bpc));
    for (uint32_t y = 0; y < s.h; ++y)
        for (uint32_t i = 0; i < s.w * ch; ++i) {
            // Samples that are not 8 bits deep are taken as single bits, leftmost highest, and
            // become 0 or 255. In a 20-pixel mono row, pixel 9 is bit 6 of the row's second byte.
            const uint8_t v = s.bpc == 8 ? s.rows[y * row + i] : ((s.rows[y * row + i / 8] >> (7 - i % 8)) & 1) * 255;
            if (palette.empty()) {
                out.push_back(v);
            } else {
                // The sample is an index into RGB triples: index 3 takes palette bytes 9, 10 and
                // 11. Indices must be 8-bit and within the table, since an expanded single bit
                // would give index 255.
                for (int c = 0; c < 3; ++c) out.push_back(palette[size_t(v) * 3 + c]);
            }
        }
    return out;
}

// The pixels the SDK reads from an image, as 8-bit interleaved samples.
Bytes framePixels(const shared_ptr<IDOMImage>& image, const Bytes& palette = {}) {
    // Gathers the frame into a Source and passes it to expected(), so that written and read pixels
    // go through the same expansion and compare byte for byte.
    const shared_ptr<IImageFrame> frame = image->getImageFrame(f());
    Source s{frame->getColorSpace(), frame->getWidth(), frame->getHeight(), frame->getBPC(),
             frame->getExtraChannelType(), {}};
    Bytes row(frame->getRawBytesPerRow());
    // The frame's raw row may be longer than its samples need. Only the packed part is kept,
    // because expected() assumes rows without padding.
    const size_t packed = size_t(imageScanLineSize(s.w, s.channels(), s.bpc));
    for (uint32_t y = 0; y < s.h; ++y) {
        frame->readScanLine(row.data(), row.size());
        s.rows.insert(s.rows.end(), row.begin(), row.begin() + std::ptrdiff_t(packed));
    }
    return expected(s, palette);
}

// Peak signal-to-noise ratio in decibels. Buffers of different or zero size score 0 and so fail
// any positive limit, and identical ones score 99 to avoid dividing by zero. If every sample is
// off by 1 the result is 10 * log10(65025), about 48.1.
double psnr(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

// Encodes a single image directly, without a page walk, under a default state that carries no
// rendering intent.
shared_ptr<IDOMImage> encodeOne(CImageEncoderTransform& t, const shared_ptr<IDOMImage>& image) {
    shared_ptr<IDOMImage> out;
    t.transformImage(out, image, CTransformState());
    return out;
}

// --- Which images, which format ----------------------------------------------------------

TEST(ImageEncoder, FormatsChosenAndPixelsKept) {
    // Sources that may end up as JPEG, or start as one, are smooth, because the loss on a busy
    // picture would swamp the comparison. The rest can be busy, since their results have to match
    // exactly.
    const Source rgb8 = source(rgb(), 8, 8, 8, 0, true);
    // Paired with the 8 x 8 source to show that size matters for images of DCT kind: 7 x 100 is
    // expected as PNG although it has more pixels, while 8 x 8 is expected as JPEG.
    const Source rgb7 = source(rgb(), 7, 100, 8, 0, true);
    const Source cmyk8 = source(cmyk(), 8, 8);
    const Source rgba = source(rgb(), 8, 8, 8, eImageExtraChannelAlpha);
    const Source gray8 = source(gray(), 9, 5);
    const Source grayA = source(gray(), 9, 5, 8, eImageExtraChannelAlpha);
    const Source mono = source(gray(), 20, 6, 1);
    const Bytes palette = {0, 0, 0, 255, 0, 0, 0, 255, 0, 10, 20, 30};
    CKPLVector<uint8_t> table;
    for (uint8_t v : palette) table.push_back(v);
    const shared_ptr<IDOMColorSpace> indexed = IDOMColorSpaceIndexed::createFromTable(f(), rgb(), table);
    Source pal = source(indexed, 6, 4);
    // The palette has four entries, so the indices are reduced to 0 to 3 to stay inside it.
    for (uint8_t& v : pal.rows) v %= 4;
    const Source page1 = source(gray(), 5, 3, 8, 0, false), page2 = source(gray(), 4, 6, 8, 0, true);
    // Static storage lets the lambda below use the buffer without capturing it, and keeps the
    // bytes in place for as long as any image stream might read them.
    static Bytes twoPages;
    twoPages = twoPageTiff(page1, page2);
    // The page index counts from zero, so tiffPage(1) is the second page and is compared with
    // page2.
    auto tiffPage = [](uint16_t index) {
        return IDOMTIFFImage::create(f(), IInputStream::createFromMemory(f(), twoPages.data(), int32_t(twoPages.size()),
                                                                         true, false),
                                     index, 0);
    };
    using Set = std::function<void(CImageEncoderTransform&)>;
    struct Case {
        const char* name;
        shared_ptr<IDOMImage> image;
        Source pixels;
        const char* result;  // "same", "png", "tiff" or "jpeg"
        Set set = nullptr;
        Bytes palette = {};
        bool exact = true;  // false: converted into what the format holds
    };
    // The format numbers used throughout these tests are 0 for automatic, 1 for JPEG, 2 for PNG
    // and 3 for TIFF.
    const Set jpegColour = [](CImageEncoderTransform& t) { t.setColorImageFormat(1); };
    const Set pngColour = [](CImageEncoderTransform& t) { t.setColorImageFormat(2); };
    const Set noTiff = [](CImageEncoderTransform& t) { t.setAllowTiff(false); };
    // The rows fall into groups: images that pass through, options that force a new encoding, and
    // the choice of format. Under automatic choice the recorded kind decides: the same gray
    // samples become TIFF when marked Flate and PNG when marked LZW. CMYK goes to TIFF even when
    // JPEG or PNG is asked for, as long as TIFF is allowed.
    const std::vector<Case> cases = {
        {"a PNG passes", png(rgb8), rgb8, "same"},
        {"a JPEG passes", jpeg(rgb8), rgb8, "same"},
        {"a first-page TIFF passes", tiff(cmyk8), cmyk8, "same"},
        {"a PNG passes even under explicit JPEG", png(rgb8), rgb8, "same", jpegColour},
        {"a second TIFF page is re-encoded", tiffPage(1), page2, "png"},
        {"a second TIFF page kept when asked", tiffPage(1), page2, "same",
         [](CImageEncoderTransform& t) { t.setReencodeLaterTiffPages(false); }},
        {"a TIFF without TIFF allowed", tiff(gray8), gray8, "png", noTiff},
        {"re-encode all: a PNG again", png(gray8), gray8, "png",
         [](CImageEncoderTransform& t) { t.setReencodeAllImages(true); }},
        {"DCT kind 7 x 100: PNG", dctKind(rgb7), rgb7, "png"},
        {"DCT kind 8 x 8: JPEG", dctKind(rgb8), rgb8, "jpeg"},
        {"CMYK automatic: TIFF", raw(cmyk8), cmyk8, "tiff"},
        {"CMYK under JPEG: TIFF", raw(cmyk8), cmyk8, "tiff", jpegColour},
        {"CMYK under PNG: TIFF", raw(cmyk8), cmyk8, "tiff", pngColour},
        {"CMYK under PNG without TIFF: PNG of RGB", raw(cmyk8), cmyk8, "png",
         [](CImageEncoderTransform& t) {
             // With TIFF ruled out, the four CMYK channels are converted to RGB. The samples then
             // have no exact counterpart in the source, so exact is false and the loop checks the
             // size and the channel count alone.
             t.setAllowTiff(false);
             t.setColorImageFormat(2);
         },
         {}, false},
        {"RGB with alpha under JPEG: PNG", raw(rgba), rgba, "png", jpegColour},
        {"Indexed over RGB of Flate kind: PNG", rawOfKind(pal, eDITFlate), pal, "png", nullptr, palette},
        {"gray of Flate kind: TIFF", rawOfKind(gray8, eDITFlate), gray8, "tiff"},
        {"gray with alpha of Flate kind: PNG", rawOfKind(grayA, eDITFlate), grayA, "png"},
        {"mono of Flate kind: TIFF", rawOfKind(mono, eDITFlate), mono, "tiff"},
        {"mono under PNG", rawOfKind(mono, eDITFlate), mono, "png",
         [](CImageEncoderTransform& t) { t.setMonoImageFormat(2); }},
        {"gray of LZW kind: PNG", rawOfKind(gray8, eDITLZW), gray8, "png"},
        {"gray of JBIG2 kind under JPEG: JPEG", rawOfKind(source(gray(), 8, 8, 8, 0, true), eDITJBIG2),
         source(gray(), 8, 8, 8, 0, true), "jpeg", [](CImageEncoderTransform& t) { t.setGrayImageFormat(1); }},
        {"raw samples: PNG", raw(rgb8), rgb8, "png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh encoder for each case keeps options and cached results from leaking into the
        // next one.
        shared_ptr<CImageEncoderTransform> t = encoder();
        if (c.set) c.set(*t);
        ASSERT_TRUE(c.image);
        const shared_ptr<IDOMImage> out = encodeOne(*t, c.image);
        ASSERT_TRUE(out);
        if (std::string(c.result) == "same") {
            // Passing through means the very same object comes back, not an equal copy.
            EXPECT_EQ(out, c.image);
            continue;
        }
        EXPECT_NE(out, c.image);
        const Decoded d = decode(out);
        ASSERT_EQ(d.kind, c.result);
        EXPECT_EQ(d.w, c.pixels.w);
        EXPECT_EQ(d.h, c.pixels.h);
        // The reference is what the SDK reads from the source image, not the rows once written.
        // For a source built on a JPEG the two differ, and the encoder can only be held to what it
        // was given.
        const Bytes want = framePixels(c.image, c.palette);
        // The filtered image sits on a lossy JPEG, so its pixels cannot be expected to equal the
        // written rows. For the other sources this check separates a faulty test image from a
        // faulty encoder.
        if (!objectCast<IDOMFilteredImage>(c.image)) {
            EXPECT_EQ(want, expected(c.pixels, c.palette)) << "the source reads back as written";
        }
        if (!c.exact) {
            EXPECT_EQ(d.channels, 3u);
        } else if (d.kind == "jpeg") {
            // 40 dB corresponds to a mean squared error of about 6.5, or roughly 2.5 levels per
            // 8-bit sample.
            EXPECT_GE(psnr(d.pixels, want), 40.0);
        } else {
            EXPECT_EQ(d.channels, c.palette.empty() ? c.pixels.channels() : 3u);
            // Comparing inside EXPECT_TRUE keeps a failure from printing both pixel buffers.
            EXPECT_TRUE(d.pixels == want) << "pixels differ";
        }
    }
}

TEST(ImageEncoder, OptionRules) {
    struct Case {
        const char* name;
        std::function<void(CImageEncoderTransform&)> act;
        int error;                      // 0: none
        // These are checked after refused calls as well, so they also show that a rejected setting
        // leaves the formats as they were.
        int32_t colour, gray, mono;     // formats afterwards
    };
    // Two error codes are told apart. 2601 is for a number outside the range, such as format 4 or
    // quality 6. 2600 is for a valid number that does not fit the kind of image or the other
    // options, such as JPEG for mono or G4 for gray.
    const std::vector<Case> cases = {
        {"defaults", [](CImageEncoderTransform&) {}, 0, 0, 0, 0},
        {"TIFF off after colour TIFF", [](CImageEncoderTransform& t) {
             // Turning TIFF off puts a colour format of 3 back to automatic, while the gray PNG
             // setting is untouched. The next case uses the reverse order, where asking for TIFF
             // is refused instead.
             t.setColorImageFormat(3);
             t.setGrayImageFormat(2);
             t.setAllowTiff(false);
         }, 0, 0, 2, 0},
        {"colour TIFF while not allowed", [](CImageEncoderTransform& t) {
             t.setAllowTiff(false);
             t.setColorImageFormat(3);
         }, 2600, 0, 0, 0},
        {"all JPEG leaves mono automatic", [](CImageEncoderTransform& t) { t.setImageFormat(1); }, 0, 1, 1, 0},
        {"all PNG", [](CImageEncoderTransform& t) { t.setImageFormat(2); }, 0, 2, 2, 2},
        {"mono JPEG", [](CImageEncoderTransform& t) { t.setMonoImageFormat(1); }, 2600, 0, 0, 0},
        {"format 4", [](CImageEncoderTransform& t) { t.setColorImageFormat(4); }, 2601, 0, 0, 0},
        {"format -1", [](CImageEncoderTransform& t) { t.setImageFormat(-1); }, 2601, 0, 0, 0},
        {"quality 0", [](CImageEncoderTransform& t) { t.setJpegQuality(0); }, 2601, 0, 0, 0},
        {"quality 6", [](CImageEncoderTransform& t) { t.setJpegQuality(6); }, 2601, 0, 0, 0},
        {"compression 7", [](CImageEncoderTransform& t) { t.setTiffCompression(7); }, 2601, 0, 0, 0},
        {"gray G4", [](CImageEncoderTransform& t) { t.setGrayTiffCompression(4); }, 2600, 0, 0, 0},
        {"colour RLE", [](CImageEncoderTransform& t) { t.setColorTiffCompression(2); }, 2600, 0, 0, 0},
        {"mono G3", [](CImageEncoderTransform& t) { t.setMonoTiffCompression(3); }, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<CImageEncoderTransform> t = encoder();
        EXPECT_EQ(caught([&] { c.act(*t); }).code, c.error);
        EXPECT_EQ(t->getColorImageFormat(), c.colour);
        EXPECT_EQ(t->getGrayImageFormat(), c.gray);
        EXPECT_EQ(t->getMonoImageFormat(), c.mono);
    }
    shared_ptr<CImageEncoderTransform> t = encoder();
    // The default is 3. Together with the refused 0 and 6 in the table, accepting 5 fixes the
    // upper end of the range.
    EXPECT_EQ(t->getJpegQuality(), 3);
    t->setJpegQuality(5);
    EXPECT_EQ(t->getJpegQuality(), 5);
}

TEST(ImageEncoder, CompressionsReachTheFiles) {
    // All compressions 4: mono takes G4, colour and gray fall back to LZW.
    shared_ptr<CImageEncoderTransform> t = encoder();
    // The common setter accepts 4 although setGrayTiffCompression(4) is refused with 2600. The
    // kinds that cannot use it get a fallback instead of an error.
    t->setTiffCompression(4);
    t->setImageFormat(3);
    auto compressionOf = [&](const Source& s) {
        const shared_ptr<IDOMImage> out = encodeOne(*t, raw(s));
        const std::string path = tempDir() + "/c.tif";
        const Bytes file = bytesOf(out);
        FILE* fp = std::fopen(path.c_str(), "wb");
        std::fwrite(file.data(), 1, file.size(), fp);
        std::fclose(fp);
        TIFF* tf = TIFFOpen(path.c_str(), "r");
        // Stays 0 if the file cannot be opened, which equals none of the compression constants
        // expected below, so the comparison fails.
        uint16_t code = 0;
        if (tf) {
            TIFFGetField(tf, TIFFTAG_COMPRESSION, &code);
            TIFFClose(tf);
        }
        return code;
    };
    EXPECT_EQ(compressionOf(source(gray(), 16, 4, 1)), COMPRESSION_CCITTFAX4);
    EXPECT_EQ(compressionOf(source(gray(), 16, 4, 8)), COMPRESSION_LZW);
    EXPECT_EQ(compressionOf(source(rgb(), 16, 4, 8)), COMPRESSION_LZW);
}

TEST(ImageEncoder, OptionsHashMovesOnlyWithAChange) {
    shared_ptr<CImageEncoderTransform> t = encoder();
    const uint64_t start = t->getIdentityHash();
    // These calls repeat the values already in force, and the hash must not notice them. The mono
    // compression is set last because the setter for all kinds, called just before it, may change
    // it too.
    t->setJpegQuality(3);
    t->setAllowTiff(true);
    t->setImageFormat(0);
    t->setTiffCompression(6);
    t->setMonoTiffCompression(4);
    EXPECT_EQ(t->getIdentityHash(), start);
    t->setJpegQuality(4);
    const uint64_t q4 = t->getIdentityHash();
    EXPECT_NE(q4, start);
    t->setReencodeAllImages(true);
    EXPECT_NE(t->getIdentityHash(), q4);
    // A result cached under the earlier options is not reused.
    shared_ptr<CImageEncoderTransform> u = encoder();
    // One encoder gets the same image twice with a format change in between. If the options were
    // not part of the cache key, the second call would return the PNG from the first.
    const shared_ptr<IDOMImage> img = raw(source(rgb(), 8, 8, 8, 0, true));
    const shared_ptr<IDOMImage> asPng = encodeOne(*u, img);
    u->setColorImageFormat(1);
    const shared_ptr<IDOMImage> asJpeg = encodeOne(*u, img);
    EXPECT_TRUE(objectCast<IDOMPNGImage>(asPng));
    EXPECT_TRUE(objectCast<IDOMJPEGImage>(asJpeg));
}

TEST(ImageEncoder, RenderingIntentOfTheWalk) {
    CTransformState perceptual;
    // Intent 0 is a real value, perceptual, so a separate flag has to say whether the walk carries
    // an intent at all.
    perceptual.renderingIntentSet = true;
    perceptual.renderingIntent = 0;
    CTransformState saturation = perceptual;
    saturation.renderingIntent = 2;
    // A space the intent step does not know is refused, only when the walk carries an intent.
    const shared_ptr<IDOMImage> cmy = raw(source(IDOMColorSpaceDeviceCMY::create(f()), 8, 8));
    {
        shared_ptr<CImageEncoderTransform> t = encoder();
        shared_ptr<IDOMImage> out;
        const CCaught e = caught([&] { t->transformImage(out, cmy, perceptual); });
        EXPECT_EQ(e.code, 2500);
        EXPECT_EQ(e.text, "Unexpected color space while attempting to encode an image");
        // Without an intent the call may still fail for another reason. The test rules out only
        // this particular error.
        EXPECT_NE(caught([&] { t->transformImage(out, cmy, CTransformState()); }).code, 2500);
    }
    // CMYK kept for TIFF; converted to RGB (through the intent) for PNG.
    const Source c = source(cmyk(), 8, 8);
    for (bool tiffAllowed : {true, false}) {
        SCOPED_TRACE(tiffAllowed ? "TIFF" : "PNG");
        shared_ptr<CImageEncoderTransform> t = encoder();
        // This switch alone decides the path: CMYK goes into a TIFF with its four channels
        // unchanged, or into a PNG as three converted ones.
        t->setAllowTiff(tiffAllowed);
        shared_ptr<IDOMImage> out;
        t->transformImage(out, raw(c), perceptual);
        const Decoded d = decode(out);
        EXPECT_EQ(d.kind, tiffAllowed ? "tiff" : "png");
        EXPECT_EQ(d.channels, tiffAllowed ? 4u : 3u);
        if (tiffAllowed) { EXPECT_TRUE(d.pixels == expected(c)); }
    }
    // Results are kept per intent: the same image under two intents is encoded twice.
    shared_ptr<CImageEncoderTransform> t = encoder();
    const shared_ptr<IDOMImage> img = raw(source(rgb(), 8, 8));
    shared_ptr<IDOMImage> a, b, again;
    t->transformImage(a, img, perceptual);
    t->transformImage(b, img, saturation);
    t->transformImage(again, img, perceptual);
    // Three calls but two encodings: the third repeats the first intent and must return the stored
    // object, which the pointer comparison below confirms.
    EXPECT_EQ(t->counters.imagesEncoded, 2u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, again);
}

// --- The threaded driver -------------------------------------------------------------------

shared_ptr<IDOMBrush> imageFill(const shared_ptr<IDOMImage>& img) {
    return IDOMImageBrush::create(f(), img, {0, 0, 8, 8}, {0, 0, 10, 10}, {}, 1, eDOMTileNone, {}, nullptr, nullptr);
}
// Works for paths and glyphs. Any other node, or a fill that is not an image brush, gives null.
shared_ptr<IDOMImage> fillImage(const shared_ptr<IDOMNode>& node) {
    shared_ptr<IDOMBrush> fill;
    if (shared_ptr<IDOMPathNode> p = objectCast<IDOMPathNode>(node)) fill = p->getFill();
    if (shared_ptr<IDOMGlyphs> g = objectCast<IDOMGlyphs>(node)) fill = g->getFill();
    shared_ptr<IDOMImageBrush> b = objectCast<IDOMImageBrush>(fill);
    return b ? b->getImage() : nullptr;
}

TEST(ImageEncoder, PagesThroughTheDriver) {
    // The same encoder serves all three pages, so its counters add up and its cache carries over.
    // The later expectations depend on this order.
    shared_ptr<CImageEncoderTransform> t = encoder();
    // No images: the same node, nothing queued.
    const shared_ptr<IDOMFixedPage> plain = page({path(solid({1, 0, 0})), group({path(solid({0, 1, 0}))})});
    CWalked w = walk(*t, plain);
    EXPECT_EQ(w.result, plain);
    EXPECT_FALSE(w.changed);
    EXPECT_EQ(t->counters.itemsQueued, 0u);
    // The driver runs for a page even if it finds no image to encode.
    EXPECT_EQ(t->counters.driverRuns, 1u);

    // One image twice (and an equal copy of it), a PNG beside: one item.
    const Source s = source(rgb(), 8, 8);
    const shared_ptr<IDOMImage> img = raw(s);
    const shared_ptr<IDOMImage> keep = png(s);
    const shared_ptr<IDOMFixedPage> p =
        page({path(imageFill(img)), group({path(imageFill(img))}), path(imageFill(keep))});
    w = walk(*t, p);
    EXPECT_TRUE(w.changed);
    // Both uses of the raw image share one item, and the PNG needs none because it passes through
    // unchanged.
    EXPECT_EQ(t->counters.itemsQueued, 1u);
    EXPECT_EQ(t->counters.itemsFinished, 1u);
    EXPECT_EQ(t->counters.imagesEncoded, 1u);
    std::vector<shared_ptr<IDOMNode>> k = kids(w.result);
    ASSERT_EQ(k.size(), 3u);
    const shared_ptr<IDOMImage> first = fillImage(k[0]);
    // The second use is inside the group, so this lookup goes one level deeper. Equal pointers
    // then show that both places received the one encoded image.
    const shared_ptr<IDOMImage> second = fillImage(kids(k[1])[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(objectCast<IDOMPNGImage>(first));
    EXPECT_EQ(fillImage(k[2]), keep);
    EXPECT_EQ(decode(first).pixels, expected(s));

    // A second page with the same image: served from the cache, nothing queued.
    const shared_ptr<IDOMFixedPage> again = page({path(imageFill(img))});
    w = walk(*t, again);
    EXPECT_TRUE(w.changed);
    // Still the totals from the previous page: nothing was added, although the page did change.
    EXPECT_EQ(t->counters.itemsQueued, 1u);
    EXPECT_EQ(t->counters.imagesEncoded, 1u);
    EXPECT_EQ(fillImage(kids(w.result)[0]), first);
}

// Masked brushes on a page: one whose mask folds into its image (a solid
// colour or an image on the same placement) becomes one image brush with one
// encoded image; another stays masked, its two images encoded apart.
TEST(ImageEncoder, MaskedBrushesThroughTheDriver) {
    using R = RectTmpl<double>;
    // The mask is always placed on port. A sub-brush on port shares its placement and can fold,
    // while one on the wider other cannot.
    const R box(0, 0, 8, 8), port(0, 0, 10, 10), other(0, 0, 20, 10);
    const Source stencil = source(gray(), 8, 8, 1);
    const Source softMask = source(gray(), 8, 8, 8);
    const Source colours = source(rgb(), 8, 8);
    auto masked = [&](const Source& m, const shared_ptr<IDOMBrush>& sub) {
        return shared_ptr<IDOMMaskedBrush>(
            IDOMMaskedBrush::create(f(), raw(m), sub, box, port, {}, 1.0f, {}, nullptr, nullptr));
    };
    auto imageSub = [&](const R& viewport) {
        return shared_ptr<IDOMBrush>(
            IDOMImageBrush::create(f(), raw(colours), box, viewport, {}, 1, eDOMTileNone, {}, nullptr, nullptr));
    };
    struct Case {
        const char* name;
        // A function rather than a finished brush, so that the images and brushes are built when
        // the case runs and belong to that case alone.
        std::function<shared_ptr<IDOMMaskedBrush>()> brush;
        bool folded;
        uint64_t queued;
    };
    const Case cases[] = {
        {"a stencil over red", [&] { return masked(stencil, solid({1, 0, 0})); }, true, 1},
        {"a soft mask over an image on its placement", [&] { return masked(softMask, imageSub(port)); }, true, 1},
        {"a soft mask over an image placed elsewhere", [&] { return masked(softMask, imageSub(other)); }, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<CImageEncoderTransform> t = encoder();
        const shared_ptr<IDOMMaskedBrush> brush = c.brush();
        const CWalked w = walk(*t, page({path(brush)}));
        EXPECT_TRUE(w.changed);
        EXPECT_EQ(t->counters.itemsQueued, c.queued);
        const shared_ptr<IDOMPathNode> result = objectCast<IDOMPathNode>(kids(w.result)[0]);
        ASSERT_TRUE(result);
        const shared_ptr<IDOMBrush> fill = result->getFill();
        if (c.folded) {
            ASSERT_EQ(fill->getBrushType(), eDOMImageBrush);
            const shared_ptr<IDOMImage> encoded = fillImage(result);
            ASSERT_TRUE(objectCast<IDOMPNGImage>(encoded));
            // The reference is the SDK's own simplified form of the original brush, so the test
            // requires the encoder to keep those pixels without restating how mask and colour
            // combine.
            const shared_ptr<IDOMImageBrush> combined = objectCast<IDOMImageBrush>(brush->getSimplifiedBrush(f()));
            ASSERT_TRUE(combined);
            EXPECT_EQ(objectCast<IDOMImageBrush>(fill)->getViewport(), port);
            const Decoded d = decode(encoded);
            // Three colour channels plus one for the alpha that the mask has become.
            EXPECT_EQ(d.channels, 4u);
            EXPECT_EQ(d.pixels, framePixels(combined->getImage()));
        } else {
            const shared_ptr<IDOMMaskedBrush> kept = objectCast<IDOMMaskedBrush>(fill);
            ASSERT_TRUE(kept);
            EXPECT_TRUE(objectCast<IDOMPNGImage>(kept->getImage()));
            // Kept apart, the mask must come back as plain gray samples and the sub-image as its
            // own RGB samples, neither changed by the other.
            EXPECT_EQ(decode(kept->getImage()).pixels, expected(softMask));
            const shared_ptr<IDOMImageBrush> sub = objectCast<IDOMImageBrush>(kept->getSubBrush());
            ASSERT_TRUE(sub);
            EXPECT_TRUE(objectCast<IDOMPNGImage>(sub->getImage()));
            EXPECT_EQ(decode(sub->getImage()).pixels, expected(colours));
        }
    }
}

TEST(ImageEncoder, PathsAndGlyphsOnTheCallingThread) {
    shared_ptr<CImageEncoderTransform> t = encoder();
    const shared_ptr<IDOMImage> img = raw(source(gray(), 8, 8));
    for (const shared_ptr<IDOMNode>& node :
         {shared_ptr<IDOMNode>(glyphs(imageFill(img))), shared_ptr<IDOMNode>(path(imageFill(img)))}) {
        // Both nodes use the same image. Without the flush the second would be served from the
        // cache and the count would not rise.
        t->flushCaches();
        const uint64_t encoded = t->counters.imagesEncoded;
        CWalked w = walk(*t, node);
        EXPECT_TRUE(w.changed);
        EXPECT_EQ(t->counters.imagesEncoded, encoded + 1);
        EXPECT_TRUE(objectCast<IDOMPNGImage>(fillImage(w.result)));
    }
    // The walk starts at a path or a glyph run, not at a page, so the driver is never entered and
    // nothing is queued.
    EXPECT_EQ(t->counters.driverRuns, 0u);
    EXPECT_EQ(t->counters.itemsQueued, 0u);
}

// Aborts on every thread but the one that made it: the walk goes on, the items stop.
class COffThreadAbort : public IAbort {
public:
    bool isAborted() override { return std::this_thread::get_id() != m_owner; }
    // Set when the object is constructed, so it has to be created on the thread that later calls
    // the walk.
    std::thread::id m_owner = std::this_thread::get_id();
};

// Aborts from the nth question on, whichever thread asks.
class CCountingAbort : public IAbort {
public:
    explicit CCountingAbort(int after) : m_after(after) {}
    // The increment and the read are one atomic step, so two threads asking together get different
    // numbers. Once the limit is reached the answer stays true.
    bool isAborted() override { return ++m_asked >= m_after; }
    int m_after;
    std::atomic<int> m_asked{0};
};

shared_ptr<IDOMFixedPage> pageOfImages(int n, const shared_ptr<IDOMImage>& extra = nullptr) {
    shared_ptr<IDOMFixedPage> p = page();
    for (int i = 0; i < n; ++i) {
        Source s = source(rgb(), 16, 16);
        // Replaces the rows with ones seeded per image, since equal images would share an item.
        // Each seed step adds 13 to every byte, and over 12 images that is at most 143, below 256,
        // so no two pictures coincide.
        s.rows = picture(16, 16, 3, 8, false, uint32_t(i + 100));
        p->appendChild(path(imageFill(raw(s))));
    }
    // The extra image goes last, behind the ordinary ones.
    if (extra) p->appendChild(path(imageFill(extra)));
    return p;
}

TEST(ImageEncoder, FailuresEndTheRunAfterEveryItem) {
    // Garbage under a raw image of Flate kind: its frame cannot be read.
    const Bytes junk(64, 0x5a);
    const shared_ptr<IDOMImage> broken =
        IDOMRawImage::createFromStream(f(), rgb(), IInputStream::createFromMemory(f(), junk.data(), 64, true, false), eDITFlate);
    struct Case {
        const char* name;
        shared_ptr<IAbort> abort;
        shared_ptr<IDOMImage> extra;
        bool failWaits, throwInItems;
        int error;
    };
    // An abort surfaces as error 15. The other failures, whether from an encode, a foreign
    // exception or a wait, all surface as 2.
    const std::vector<Case> cases = {
        {"abort while items run", makeObject<COffThreadAbort>(), nullptr, false, false, 15},
        {"abort during the first walk", makeObject<CCountingAbort>(30), nullptr, false, false, 15},
        {"an item's encode fails", nullptr, broken, false, false, 2},
        {"an item fails with something else", nullptr, nullptr, false, true, 2},
        {"a wait fails", nullptr, nullptr, true, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<CImageEncoderTransform> t = encoder(c.abort);
        // Both switches have to be set before the walk, which is when the items are created and
        // waited for.
        t->failWaitsForTesting = c.failWaits;
        t->throwInItemsForTesting = c.throwInItems;
        const shared_ptr<IDOMFixedPage> p = pageOfImages(12, c.extra);
        EXPECT_EQ(caught([&] { walk(*t, p); }).code, c.error);
        // The counting abort can strike in the middle of the first walk, so the number of queued
        // items is not fixed there and only has to be above zero. In the other cases the first
        // walk completes and queues all images: 12, or 13 with the broken one.
        if (dynamic_cast<CCountingAbort*>(c.abort.get()))
            EXPECT_GT(t->counters.itemsQueued, 0u) << "the abort came before any item";
        else
            EXPECT_EQ(t->counters.itemsQueued, c.extra ? 13u : 12u);
        // Nothing still runs once the run has returned.
        EXPECT_EQ(t->counters.itemsFinished, t->counters.itemsQueued);
        // No partial result: the page keeps its raw images.
        for (const shared_ptr<IDOMNode>& k : kids(p)) EXPECT_FALSE(objectCast<IDOMPNGImage>(fillImage(k)));
    }
}

TEST(ImageEncoder, AnAbortBeforeTheRunAndRefusedArguments) {
    shared_ptr<CImageEncoderTransform> t = encoder(makeObject<CTestAbort>(1));
    EXPECT_EQ(caught([&] { walk(*t, pageOfImages(1)); }).code, 15);
    shared_ptr<CImageEncoderTransform> u = encoder();
    // A null node, like a null root in the factory call below, is refused with error 16 by an
    // exception rather than a null result.
    EXPECT_EQ(caught([&] {
                  shared_ptr<IDOMNode> out;
                  u->transform(out, nullptr, nullptr, true, CTransformState());
              }).code,
              16);
    EXPECT_EQ(caught([] { IImageEncoderTransform::create(nullptr, nullptr); }).code, 16);
}

}  // namespace
}  // namespace TulnOrvo::test
