/*
 * Decodes PNG, TIFF and JPEG files into one record with a 16-bit value for each sample. For PNG
 * and JPEG the public function opens the file and owns the library structs and the byte buffer, an
 * inner reader fills them under a setjmp, and unpack then widens the bytes. TIFF goes row by row
 * and stores its samples directly. A failure comes back as ok false with a text in error; fields
 * read before it may already be set, so ok has to be tested first.
 */
#include "imagedecode.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

namespace tooltest {

namespace {

struct CFileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using CFile = std::unique_ptr<FILE, CFileCloser>;

// libpng reports through longjmp: nothing with a destructor lives in this frame.
bool readPNG(FILE* f, CDecodedImage& image, png_structp png, png_infop info, std::vector<uint8_t>& bytes) {
    // A libpng error comes back to this point with a nonzero value. The structs and the buffer
    // belong to the caller, which releases them after either result.
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    png_read_info(png, info);
    image.width = png_get_image_width(png, info);
    image.height = png_get_image_height(png, info);
    image.channels = png_get_channels(png, info);
    image.depth = png_get_bit_depth(png, info);
    png_uint_32 xppm = 0, yppm = 0;
    int unit = 0;
    // pHYs counts pixels per metre in whole numbers, so 150 dpi stored as 5906 comes back as
    // 150.0124: compare with a tolerance. Without the chunk, or with no unit given, xResolution
    // stays 0.
    if (png_get_pHYs(png, info, &xppm, &yppm, &unit) && unit == PNG_RESOLUTION_METER)
        image.xResolution = xppm * 0.0254;
    const size_t rowBytes = png_get_rowbytes(png, info);
    bytes.resize(rowBytes * image.height);
    for (uint32_t y = 0; y < image.height; ++y) png_read_row(png, bytes.data() + y * rowBytes, nullptr);
    png_read_end(png, nullptr);
    return true;
}

bool readPNGExpanded(FILE* f, CDecodedImage& image, png_structp png, png_infop info, std::vector<uint8_t>& bytes) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_interlace_handling(png);
    // This call brings info up to date with the conversions requested above. Sizes read before it
    // would describe the stored rows: a palette image would report one channel, and the buffer
    // would be too small for its RGB.
    png_read_update_info(png, info);
    image.width = png_get_image_width(png, info);
    image.height = png_get_image_height(png, info);
    image.channels = png_get_channels(png, info);
    image.depth = png_get_bit_depth(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    bytes.resize(rowBytes * image.height);
    std::vector<png_bytep> rows(image.height);
    for (uint32_t y = 0; y < image.height; ++y) rows[y] = bytes.data() + y * rowBytes;
    // An interlaced image is delivered in several passes over the same rows, hence a table of all
    // row pointers and not one row at a time.
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    return true;
}

// PNG stores 16-bit samples high byte first, so the bytes 0x12 0x34 become 0x1234 on any host.
// Other samples take one byte each and are not scaled up: 255 stays 255.
void unpack(CDecodedImage& image, const std::vector<uint8_t>& bytes) {
    const size_t n = size_t(image.width) * image.height * image.channels;
    image.samples.resize(n);
    for (size_t i = 0; i < n; ++i)
        image.samples[i] = image.depth == 16 ? uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]) : bytes[i];
}

// manager has to stay the first member: libjpeg hands back a pointer to it, and the casts below
// turn that into a pointer to the whole struct.
struct CJpegError {
    jpeg_error_mgr manager;
    jmp_buf jump;
};

// Replaces libjpeg's error_exit, which by default ends the process. The library does not expect
// this function to return, so it jumps back into readJPEG.
void jpegFail(j_common_ptr info) { longjmp(reinterpret_cast<CJpegError*>(info->err)->jump, 1); }

bool readJPEG(FILE* f, CDecodedImage& image, jpeg_decompress_struct& info, std::vector<uint8_t>& bytes) {
    // The jump target is set before the first libjpeg call, because jpeg_create_decompress can
    // already report an error.
    if (setjmp(reinterpret_cast<CJpegError*>(info.err)->jump)) return false;
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, f);
    jpeg_read_header(&info, TRUE);
    // The output size and component count read below are settled by this call.
    jpeg_start_decompress(&info);
    image.width = info.output_width;
    image.height = info.output_height;
    image.channels = uint32_t(info.output_components);
    image.depth = 8;
    // Unit 1 means dots per inch; for any other unit xResolution stays 0.
    if (info.density_unit == 1) image.xResolution = info.X_density;
    const size_t rowBytes = size_t(image.width) * image.channels;
    bytes.resize(rowBytes * image.height);
    // libjpeg advances output_scanline itself as rows are read, so the target is worked out from
    // it each time. At 200 pixels of 3 channels a row takes 600 bytes, and scanline 2 starts at
    // byte 1200.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = bytes.data() + size_t(info.output_scanline) * rowBytes;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    return true;
}

}  // namespace

CDecodedImage decodePNG(const std::string& path) {
    CDecodedImage image;
    CFile f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        image.error = "cannot open " + path;
        return image;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<uint8_t> bytes;
    image.ok = readPNG(f.get(), image, png, info, bytes);
    // Done before ok is looked at, so both results release the structs; bytes is separate and
    // still valid for unpack.
    png_destroy_read_struct(&png, &info, nullptr);
    if (!image.ok) {
        image.error = "libpng failed on " + path;
        return image;
    }
    unpack(image, bytes);
    return image;
}

CDecodedImage decodePNGExpanded(const std::string& path) {
    CDecodedImage image;
    CFile f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        image.error = "cannot open " + path;
        return image;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<uint8_t> bytes;
    image.ok = readPNGExpanded(f.get(), image, png, info, bytes);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!image.ok) {
        image.error = "libpng failed on " + path;
        return image;
    }
    unpack(image, bytes);
    return image;
}

CDecodedImage decodeTIFF(const std::string& path) { return decodeTIFFDirectory(path, 0); }

CDecodedImage decodeTIFFDirectory(const std::string& path, uint16_t directory) {
    CDecodedImage image;
    // This handler is global to libtiff: warnings stay off for later users in the process too.
    TIFFSetWarningHandler(nullptr);
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (!tiff) {
        image.error = "libtiff cannot open " + path;
        return image;
    }
    // Directories count from 0, and TIFFOpen has already read the first one.
    if (directory != 0 && !TIFFSetDirectory(tiff, directory)) {
        TIFFClose(tiff);
        image.error = "libtiff finds no such directory in " + path;
        return image;
    }
    uint16_t channels = 0, depth = 0, planar = PLANARCONFIG_CONTIG;
    float xres = 0;
    // TIFFGetField takes untyped variable arguments, so each variable must have exactly the type
    // libtiff writes for its tag. The Defaulted form fills in the standard's value when a tag is
    // absent, such as 1 sample per pixel.
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &image.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &image.height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &channels);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &depth);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &xres)) image.xResolution = xres;
    image.xStored = xres;
    TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &image.yStored);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &image.resolutionUnit);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &image.photometric);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &image.compression);
    image.planar = planar;
    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    // The array belongs to libtiff and is copied while the file is still open, as is the colour
    // map below.
    if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extra)
        image.extraSamples.assign(extra, extra + extraCount);
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (image.photometric == PHOTOMETRIC_PALETTE && depth <= 8 &&
        TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue)) {
        // Each colour has one entry for every possible sample value: 16 at 4 bits, 256 at 8.
        const size_t n = size_t(1) << depth;
        image.colorMap[0].assign(red, red + n);
        image.colorMap[1].assign(green, green + n);
        image.colorMap[2].assign(blue, blue + n);
    }
    image.channels = channels;
    image.depth = depth;
    const tmsize_t rowBytes = TIFFScanlineSize(tiff);
    std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
    const size_t n = size_t(image.width) * channels;
    std::vector<uint16_t> samples(n * image.height);
    // Separate planes hold one channel each, so the image is read once per channel with width
    // samples a row; contiguous data takes one pass with all channels in the row.
    const uint16_t planes = planar == PLANARCONFIG_SEPARATE ? channels : 1;
    const size_t perRow = planar == PLANARCONFIG_SEPARATE ? image.width : n;
    bool ok = true;
    for (uint16_t plane = 0; ok && plane < planes; ++plane) {
        for (uint32_t y = 0; ok && y < image.height; ++y) {
            ok = TIFFReadScanline(tiff, row.data(), y, plane) == 1;
            for (size_t i = 0; ok && i < perRow; ++i) {
                uint16_t v;
                if (depth == 16) {
                    std::memcpy(&v, row.data() + 2 * i, 2);  // libtiff gives host order
                } else if (depth == 8) {
                    v = row[i];
                } else {
                    // Samples below 8 bits are packed from the high bit down. At depth 4, sample 3
                    // starts at bit 12: byte 1, shift 0, mask 15, which is the low half of that
                    // byte.
                    const size_t bit = i * depth;
                    v = uint16_t((row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1));
                }
                // Puts planar samples in interleaved order: with 3 channels, pixel 2 of plane 1
                // goes to position 7 of its row.
                const size_t at = planes > 1 ? i * channels + plane : i;
                samples[y * n + at] = v;
            }
        }
    }
    TIFFClose(tiff);
    if (!ok) {
        image.error = "libtiff failed reading " + path;
        return image;
    }
    // BigTIFF files carry the version 43 in their header.
    CFile f(std::fopen(path.c_str(), "rb"));
    unsigned char header[4] = {};
    // The version takes bytes 2 and 3 in the file's own byte order, so 43 sits in byte 2 of a
    // little-endian file and in byte 3 of a big-endian one.
    if (f && std::fread(header, 1, 4, f.get()) == 4) image.bigTiff = header[2] == 43 || header[3] == 43;
    image.samples = std::move(samples);
    image.ok = true;
    return image;
}

CDecodedImage decodeJPEG(const std::string& path) {
    CDecodedImage image;
    CFile f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        image.error = "cannot open " + path;
        return image;
    }
    jpeg_decompress_struct info;
    CJpegError error;
    // jpeg_std_error fills in the whole manager, so error_exit has to be replaced after it.
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegFail;
    std::vector<uint8_t> bytes;
    image.ok = readJPEG(f.get(), image, info, bytes);
    jpeg_destroy_decompress(&info);
    if (!image.ok) {
        image.error = "libjpeg failed on " + path;
        return image;
    }
    unpack(image, bytes);
    return image;
}

}  // namespace tooltest
