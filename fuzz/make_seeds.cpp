// Writes the generated seeds of every fuzz target into <corpus>/<target>/:
// real archives and compressed data made by the SDK's own writers, with a
// few truncated and corrupted variants. Regression seeds from fuzzing
// campaigns are kept beside them and are not touched. With a folder of
// damaged PDF files, their Flate streams seed the filters too.
//   fuzz_make_seeds <corpus directory> [damaged PDF folder]
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "fuzzcommon.h"
#include "faxfixtures.h"
#include "fuzzcredentials.h"
#include "testbytes.h"
#include "fontsamples.h"
#include "jbig2gen.h"
#include "jpxfixtures.h"
#include "jpegpack.h"
#include "kplzip.h"

using namespace KPL;
using Bytes = std::vector<uint8_t>;

namespace {

std::string g_root;

// Writes one seed to the target's folder under g_root as seed- plus the name, replacing a file of
// that name. The result of mkdir is ignored because the folder may be there already; if it could
// not be made, fopen fails and the process exits with 1.
void put(const char* target, const char* name, const Bytes& bytes) {
    const std::string dir = g_root + "/" + target;
    ::mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/seed-" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    // fclose counts too: buffered bytes may reach the disk only then, and a full disk shows up
    // there. An empty seed passes, since writing 0 of 0 bytes is a match.
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// A literal passed here ends at its first zero byte, because the string_view takes its length from
// the terminator; a std::string keeps its zero bytes. Data with zeros is therefore given as a byte
// list or added with push_back.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes cut(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + std::ptrdiff_t(n < b.size() ? n : b.size())); }

// Works on its own copy, so the caller's bytes stay whole. An offset past the end changes nothing,
// and a second flip at the same offset undoes the first, as 0x5a is XORed in.
Bytes flipped(Bytes b, size_t at) {
    if (at < b.size()) b[at] ^= 0x5a;
    return b;
}

// Page content of 24 lines, y going from 700 down to 700 - 23 * 14 = 378. The lines differ in a
// few digits only, which gives compressors long repeats to refer back to; the result is 926 bytes
// long.
std::string sample() {
    std::string s;
    for (int i = 0; i < 24; ++i) s += "BT /F1 12 Tf 72 " + std::to_string(700 - i * 14) + " Td (line " + std::to_string(i) + ") Tj ET\n";
    return s;
}

shared_ptr<IInputStream> memory(const std::string& s) {
    return IInputStream::createFromMemory(fuzz::factory(), s.data(), int32_t(s.size()), true, false);
}

Bytes bytesOf(const shared_ptr<CIORAMemoryStream>& m) { return Bytes(m->data(), m->data() + m->size()); }

// Compressed by an output stream made over a memory stream by make.
template <class Make>
Bytes compressed(const std::string& s, Make make) {
    shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(fuzz::factory());
    shared_ptr<IOutputStream> out = make(shared_ptr<IOutputStream>(sink));
    out->open();
    out->completeWriteOrThrow(s.data(), uint32_t(s.size()));
    out->close();
    return bytesOf(sink);
}

Bytes zlib(const std::string& s, bool raw) {
    return compressed(s, [&](const shared_ptr<IOutputStream>& t) {
        return IOutputStream::createToFlateCompressed(fuzz::factory(), t, 9, raw);
    });
}

Bytes lz4(const std::string& s) {
    return compressed(s, [&](const shared_ptr<IOutputStream>& t) {
        return IOutputStream::createToLz4Compressed(fuzz::factory(), t, false);
    });
}

void zipSeeds() {
    auto archive = [](bool withEntries) {
        shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(fuzz::factory());
        shared_ptr<IZip> zip = IZip::createNew(fuzz::tempStore(), sink);
        if (withEntries) {
            zip->addEntry("hello.txt", memory("Hello, world\n"), false, false);
            zip->addEntry("/doc/page.txt", memory(sample().substr(0, 400)), false, true);
            // Two pieces of one part: partOf in fuzz_zip.cpp cuts this name and the next to "big",
            // the name the target then opens to read the pieces joined.
            zip->addEntry("big/[0].piece", memory("first piece, "), false, false);
            zip->addEntry("big/[1].last.piece", memory("last piece"), false, true);
            zip->addEntry("caf\xc3\xa9.txt", memory("UTF-8 name"), false, false);
        }
        zip->finish();
        return bytesOf(sink);
    };
    const Bytes full = archive(true);
    put("zip", "archive.zip", full);
    put("zip", "empty.zip", archive(false));
    put("zip", "truncated.zip", cut(full, full.size() * 3 / 5));
    // The deflated entry's data damaged; an entry's local header offset damaged.
    put("zip", "bad-data.zip", flipped(flipped(full, 110), 115));
    // The end record is 22 bytes when the archive has no comment, so it starts 22 bytes before the
    // file's end. Bytes 16 to 19 hold the offset of the central directory, lowest byte first:
    // 0x10, 0x02, 0, 0 would give 0x210, or 528. The last byte is widened to unsigned, because
    // shifting it by 24 as an int could overflow.
    const uint8_t* end = full.data() + full.size() - 22;
    const size_t dir = size_t(end[16] | (end[17] << 8) | (end[18] << 16) | (uint32_t(end[19]) << 24));
    // Byte 42 of the first directory entry is the lowest byte of its local header's offset; an
    // offset of 0 becomes 0x5a, or 90, which no longer points at the header.
    put("zip", "bad-offset.zip", flipped(full, dir + 42));
    // The first entry's compressed size made huge.
    Bytes huge = full;
    for (size_t i = 20; i < 24; ++i) huge[dir + i] = 0xff;
    // The loop has set all four bytes to 0xff, which zip reads as a sign that the size is in a
    // zip64 field. Lowering the top byte makes it 0x7fffffff, 2147483647, an ordinary size far
    // beyond the file.
    huge[dir + 23] = 0x7f;
    put("zip", "huge-size.zip", huge);
}

void flateSeeds() {
    const std::string s = sample();
    const Bytes z = zlib(s, false), raw = zlib(s, true);
    put("flate", "zlib", cat({{0x00}, z}));
    put("flate", "raw", cat({{0x01}, raw}));
    put("flate", "zlib-sequential", cat({{0x02}, z}));
    put("flate", "raw-small-reads", cat({{0x13}, raw}));
    put("flate", "truncated", cat({{0x00}, cut(z, z.size() / 2)}));
    // Byte 20 lies past the two-byte zlib header, so the damage is met while inflating and not
    // when the header is checked.
    put("flate", "corrupt-failing-source", cat({{0x06}, flipped(z, 20)}));
    put("flate", "trailing-bytes", cat({{0x00}, z, text("garbage after the end")}));
}

void lz4Seeds() {
    const std::string s = sample();
    const Bytes f = lz4(s), g = lz4("second frame");
    put("lz4", "frame", cat({{0x00}, f}));
    put("lz4", "frame-sequential", cat({{0x01}, f}));
    put("lz4", "two-frames", cat({{0x02}, f, g}));
    put("lz4", "truncated", cat({{0x00}, cut(f, f.size() / 2)}));
    put("lz4", "bad-checksum", cat({{0x00}, flipped(f, f.size() - 1)}));
    put("lz4", "failing-source", cat({{0x03}, f}));
}

// The 8-byte predictor header (see fuzz_predictor.cpp) for the indexes given.
Bytes predictorHeader(uint8_t predictorIndex, uint8_t colors, uint8_t bitsIndex, uint16_t columns, uint8_t control) {
    // Columns are stored less one, low byte first, so 20 columns become 19, 0; columns must be at
    // least 1, as 0 would wrap to 65535. The two zero bytes at the end fill the header up to its 8
    // bytes.
    const uint16_t c = uint16_t(columns - 1);
    return {predictorIndex, colors, bitsIndex, uint8_t(c), uint8_t(c >> 8), control, 0, 0};
}

void predictorSeeds() {
    // Rows of 4 RGB pixels, one of each PNG filter type.
    Bytes rows;
    // Five rows of 13 bytes, a type byte from 0 to 4 and 12 sample bytes, 65 bytes in all. The
    // samples are type * 40 + i * 7, at most 4 * 40 + 11 * 7 = 237, so none wraps.
    for (uint8_t type = 0; type < 5; ++type) {
        rows.push_back(type);
        for (uint8_t i = 0; i < 12; ++i) rows.push_back(uint8_t(type * 40 + i * 7));
    }
    put("predictor", "png-rgb8", cat({predictorHeader(2, 3, 3, 4, 0), rows}));
    // One component of 16 bits and 6 columns also make 12 bytes a row, so the 13-byte rows fit
    // this header unchanged. In these headers the bits index n stands for 1 << n bits: 4 for 16, 3
    // for 8, 0 for 1.
    put("predictor", "png-gray16", cat({predictorHeader(4, 1, 4, 6, 1), rows}));
    put("predictor", "png-bad-type", cat({predictorHeader(7, 1, 3, 3, 0), {0, 1, 2, 3, 9, 1, 2, 3}}));
    put("predictor", "png-partial-row", cat({predictorHeader(3, 3, 3, 4, 2), cut(rows, 30)}));
    // TIFF rows have no type byte, so the same bytes are read as rows of 12 and 48 of them make
    // four rows; the PNG type bytes count as samples.
    put("predictor", "tiff-rgb8", cat({predictorHeader(1, 3, 3, 4, 0), cut(rows, 48)}));
    put("predictor", "tiff-bits1", cat({predictorHeader(1, 1, 0, 20, 0), cut(rows, 9)}));
    put("predictor", "tiff-bits4", cat({predictorHeader(1, 3, 2, 3, 1), cut(rows, 15)}));
    put("predictor", "tiff-gray16", cat({predictorHeader(1, 2, 4, 3, 0), cut(rows, 25)}));
    put("predictor", "none", cat({predictorHeader(0, 1, 3, 8, 0), text("plain bytes")}));
}

Bytes subfileHeader(uint8_t control, uint16_t offset, uint16_t length, uint8_t extra) {
    return {control, uint8_t(offset), uint8_t(offset >> 8), uint8_t(length), uint8_t(length >> 8), extra};
}

void subfileSeeds() {
    const std::string obj = "1 0 obj\n<< /Length 10 >>\nstream\n0123456789\nendstream\nendobj\n";
    // The offset of the first data byte, just after the stream line: 25 + 7 = 32 here. The ten
    // digits end at 42 and the whole object is 60 bytes long.
    const uint16_t at = uint16_t(obj.find("stream\n") + 7);
    const Bytes data = text(obj);
    put("subfile", "pdf-exact", cat({subfileHeader(2, at, 10, 0), data}));
    put("subfile", "pdf-short-length", cat({subfileHeader(2, at, 4, 1), data}));
    // The true length is 10. The seed above claims 4 and stops inside the digits; 30 runs from 32
    // to 62, over endstream and past the end of the data.
    put("subfile", "pdf-long-length", cat({subfileHeader(2, at, 30, 2), data}));
    put("subfile", "pdf-long-search", cat({subfileHeader(2, at, 4, 0x80), data}));
    // Cut at 32 + 12 = 44, which leaves the digits, the line end and the first letter of
    // endstream, so a search for the word cannot succeed.
    put("subfile", "pdf-no-endstream", cat({subfileHeader(2, at, 4, 0), text(obj.substr(0, at + 12))}));
    put("subfile", "range", cat({subfileHeader(0, at, 10, 0), data}));
    put("subfile", "sequential", cat({subfileHeader(1, at, 10, 2), data}));
    put("subfile", "nested", cat({subfileHeader(3, 8, 40, 4), data}));
    put("subfile", "past-the-end", cat({subfileHeader(0x0c, 2, 10, 0), data}));
}

void jobSeeds() {
    const std::string uel = "\x1b%-12345X";
    const std::string job = uel + "@PJL ENTER LANGUAGE=POSTSCRIPT\r\n%!PS\n/Helvetica findfont 12 scalefont setfont\n"
                                  "72 720 moveto (job) show showpage\n" +
                            uel + "@PJL EOJ\r\n" + uel;
    put("jobstreams", "uel", cat({{0x00, 0}, text(job)}));
    put("jobstreams", "uel-pushback", cat({{0x04, 0}, text(job)}));
    put("jobstreams", "uel-sequential", cat({{0x08, 0}, text(job)}));
    // The input ends after six of the nine characters of a UEL, so a reader that has held them
    // back as a possible UEL has to decide what they are when the source ends.
    put("jobstreams", "uel-partial-at-end", cat({{0x0c, 0}, text("%!PS\nshowpage\n\x1b%-123")}));
    put("jobstreams", "tbcp", cat({{0x01, 0}, text("\x01M%!PS\n(\x01\x5b\x01\x1d) show\nshowpage\x01")}));
    put("jobstreams", "tbcp-sequential", cat({{0x09, 1}, text("%!PS\n\x01\x41\x01\x01 x\n")}));
    const std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\nnewpath 0 0 moveto 10 10 lineto stroke\n";
    // The PostScript section is given as offset 32 and a length in one byte, so ps has to stay
    // below 256 bytes; it has 88. The header is then padded to 32 so that the text begins where
    // the offset says.
    Bytes eps = {0xC5, 0xD0, 0xD3, 0xC6, 32, 0, 0, 0, uint8_t(ps.size()), 0, 0, 0};
    eps.resize(32, 0);
    eps = cat({eps, text(ps), text("preview bytes follow")});
    put("jobstreams", "eps-binary", cat({{0x02, 0}, eps}));
    put("jobstreams", "eps-binary-closing", cat({{0x03, 0}, eps}));
    put("jobstreams", "eps-binary-sequential", cat({{0x0a, 0}, eps}));
    put("jobstreams", "eps-plain", cat({{0x06, 0}, text(ps)}));
}

void pushbackSeeds() {
    // Operations as in fuzz_pushback.cpp: read, unread, unreadByte, readByte, skip, atEnd, reopen.
    put("pushback", "memory", {0x00, 0, 9, 1, 4, 4, 0, 3, 'x', 6, 0, 0, 40, 1, 200, 5, 3, 7, 0, 0, 15});
    put("pushback", "sequential", {0x01, 0, 20, 1, 10, 2, 5, 0, 30, 4, 0, 5, 1, 6, 0, 0, 100});
    put("pushback", "failing-closing", {0x07, 0, 3, 1, 3, 0, 2, 7, 0, 0, 50, 3, 1, 0, 255});
}

void textSeeds() {
    put("text", "utf8", text("plain ASCII, caf\xc3\xa9, \xe2\x82\xac, \xf0\x9f\x98\x80"));
    put("text", "utf8-invalid", text("\xc3\x28 \xe2\x82 \xf8\x88\x80\x80\x80 \xed\xa0\x80 \xc0\xaf"));
    put("text", "utf16be-bom", {0xFE, 0xFF, 0x00, 'A', 0xD8, 0x3D, 0xDE, 0x00, 0x20, 0xAC});
    put("text", "utf16le-bom-lone-surrogate", {0xFF, 0xFE, 'A', 0x00, 0x00, 0xDC, 'B', 0x00});
    put("text", "utf8-bom", text("\xef\xbb\xbfUTF-8 text string \xc3\xa9"));
    put("text", "pdfdoc", text("PDFDoc \x80\x8a\x92\xa0 and undefined \x7f\x9f"));
    put("text", "shift-jis", text("\x82\xa0\x82\xa2\x93\xfa\x96\x7b\x8c\xea ASCII \x85\x40 \x82"));
    put("text", "mac-roman", text("\x80\x8e\xa5\xdb\xf0"));
}

}  // namespace

// Header as in fuzz_mesh.cpp: type, bits per flag, coordinate and
// component, colour space and options, decode count, decode bytes; then data.
void meshSeeds() {
    const Bytes rgbDecode = {64, 80, 64, 80, 64, 80, 64, 80, 64, 80};  // 0..1 for each pair
    // Type 4, 8/8/8 RGB: three vertices of 1 + 2 + 3 bytes.
    put("mesh", "type4-rgb", cat({{0, 8, 8, 8, 0x09, 10}, rgbDecode,
                                 {0, 0, 0, 255, 0, 0, 1, 255, 0, 0, 255, 0, 2, 128, 255, 0, 0, 255}}));
    // Type 5, gray 4-bit components, no flags.
    put("mesh", "type5-gray", cat({{1, 0, 8, 4, 0x00, 6}, {64, 80, 64, 80, 64, 80}, {1, 2, 0xF0, 3, 4, 0x80}}));
    // Type 6 with a function: one whole patch (12 points, 4 parameters) and one continuing it.
    Bytes patches = {0};
    // The patch is one flag byte, 12 points of two 8-bit coordinates, 24 bytes, and 4 parameters.
    // The next one has flag 2 and takes one edge, four points and two parameters, from it, so it
    // brings just 8 points, 16 bytes, and 2 parameters.
    for (uint8_t i = 0; i < 24 + 4; ++i) patches.push_back(uint8_t(i * 9));
    patches.push_back(2);
    for (uint8_t i = 0; i < 16 + 2; ++i) patches.push_back(uint8_t(i * 13));
    put("mesh", "type6-function", cat({{2, 8, 8, 8, 0x05, 6}, {64, 80, 64, 80, 64, 80}, patches}));
    // Type 7, Indexed over RGB, 16-bit coordinates, cut short.
    Bytes tensor = {0};
    for (uint8_t i = 0; i < 64 + 4; ++i) tensor.push_back(uint8_t(i * 7));
    // The whole patch would be 1 + 16 * 2 * 2 + 4 = 69 bytes. Cut at 50, it has the flag, 12
    // points and one byte of the thirteenth.
    put("mesh", "type7-indexed-cut", cat({{3, 8, 16, 8, 0x03, 6}, {64, 80, 64, 80, 64, 96}, cut(tensor, 50)}));
    // Bad widths and flags.
    put("mesh", "bad-widths", cat({{0, 40, 0, 17, 0x01, 10}, rgbDecode, {1, 2, 3, 4, 5, 6, 7, 8}}));
    put("mesh", "bad-flag", cat({{2, 8, 8, 8, 0x00, 6}, {64, 80, 64, 80, 64, 80}, {7, 1, 2, 3}}));
}

// A small JPEG made with libjpeg: components 1, 3 or 4 stored as the space
// given, with markers after the header.
struct JPEGSeed {
    uint32_t width = 16, height = 16;
    int components = 3;
    // JCS_UNKNOWN leaves the choice to jpeg_set_defaults, which picks it from the input space: RGB
    // is stored as YCbCr, CMYK as CMYK.
    J_COLOR_SPACE stored = JCS_UNKNOWN;
    bool progressive = false;
    int restart = 0;
    std::vector<std::pair<int, Bytes>> markers;
    Bytes icc;
};

Bytes makeJPEG(const JPEGSeed& seed) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);  // a failure here exits the seed maker, which is fine
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = seed.width;
    c.image_height = seed.height;
    c.input_components = seed.components;
    // Any count other than 1 or 3 is taken as CMYK, so components must be 1, 3 or 4.
    c.in_color_space = seed.components == 1 ? JCS_GRAYSCALE : seed.components == 3 ? JCS_RGB : JCS_CMYK;
    // Needs in_color_space, and resets the other parameters, so the stored space, quality,
    // progression and restart interval have to be set after it. jpeg_simple_progression comes
    // after the stored space because its scan script depends on it.
    jpeg_set_defaults(&c);
    if (seed.stored != JCS_UNKNOWN) jpeg_set_colorspace(&c, seed.stored);
    jpeg_set_quality(&c, 80, TRUE);
    if (seed.progressive) jpeg_simple_progression(&c);
    c.restart_interval = (unsigned int)seed.restart;
    jpeg_start_compress(&c, TRUE);
    // Extra markers are accepted only between jpeg_start_compress and the first scanline; the ICC
    // profile is under the same rule.
    for (const auto& [code, data] : seed.markers) jpeg_write_marker(&c, code, data.data(), unsigned(data.size()));
    if (!seed.icc.empty()) jpeg_write_icc_profile(&c, seed.icc.data(), unsigned(seed.icc.size()));
    Bytes row(size_t(seed.width) * seed.components);
    while (c.next_scanline < c.image_height) {
        for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t((i * 13 + c.next_scanline * 7) % 256);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // The buffer came from malloc and survives jpeg_destroy_compress, so it is copied here and
    // then freed by hand.
    Bytes file(out, out + size);
    std::free(out);
    return file;
}

void jpegSeeds() {
    JPEGSeed gray;
    gray.components = 1;
    put("jpeg", "gray", cat({{0x00}, makeJPEG(gray)}));
    JPEGSeed rgb;
    rgb.markers.emplace_back(JPEG_APP0 + 1, makeExifResolutionSegment(72.5, 300));
    const Bytes rgbFile = makeJPEG(rgb);
    put("jpeg", "rgb-exif", cat({{0x04}, rgbFile}));
    put("jpeg", "rgb-sequential-skips", cat({{0x71}, rgbFile}));
    put("jpeg", "rgb-failing-source", cat({{0x03}, rgbFile}));
    put("jpeg", "rgb-truncated", cat({{0x00}, cut(rgbFile, rgbFile.size() * 2 / 3)}));
    put("jpeg", "rgb-corrupt", cat({{0x00}, flipped(flipped(rgbFile, rgbFile.size() / 2), rgbFile.size() / 2 + 9)}));
    JPEGSeed progressive;
    progressive.progressive = true;
    progressive.restart = 2;
    put("jpeg", "rgb-progressive-restarts", cat({{0x01}, makeJPEG(progressive)}));
    JPEGSeed cmyk;
    cmyk.components = 4;
    Bytes icc(300);
    for (size_t i = 0; i < icc.size(); ++i) icc[i] = uint8_t(i);
    std::memcpy(icc.data() + 16, "CMYK", 4);
    cmyk.icc = icc;
    put("jpeg", "cmyk-icc-xps", cat({{0x0c}, makeJPEG(cmyk)}));
    JPEGSeed ycck;
    ycck.components = 4;
    ycck.stored = JCS_YCCK;
    Bytes photoshop = text("Photoshop 3.0");
    photoshop.push_back(0);
    photoshop = cat({photoshop, text("8BIM"), {0x03, 0xED, 0, 0, 0, 0, 0, 16, 1, 44, 0, 0, 0, 1, 0, 1, 0, 150, 0, 0, 0, 1, 0, 1}});
    ycck.markers.emplace_back(JPEG_APP0 + 13, photoshop);
    put("jpeg", "ycck-photoshop", cat({{0x04}, makeJPEG(ycck)}));
    put("jpeg", "not-a-jpeg", cat({{0x00}, text("GIF89a not a JPEG at all")}));
}

// The interpreter's filters (fuzz_filters.cpp): kind, source mode (0xC0 a
// string; else 1 + bits 0-5 bytes a refill, bit 6 waits between refills),
// four parameter bytes, then the data.
Bytes filterHeader(uint8_t kind, uint8_t mode, uint8_t p0 = 0, uint8_t p1 = 0, uint8_t p2 = 3, uint8_t p3 = 0) {
    return {kind, mode, p0, p1, p2, p3};
}

Bytes hexText(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    Bytes out;
    for (size_t i = 0; i < b.size(); ++i) {
        out.push_back(uint8_t(digits[b[i] >> 4]));
        out.push_back(uint8_t(digits[b[i] & 15]));
        if (i % 32 == 31) out.push_back('\n');
    }
    out.push_back('>');
    return out;
}

// Makes seeds for one filter kind after another. The mode byte has the form that trickleSource in
// fuzzfilters.h takes: 0xC0 hands the data over as one string, while 0x42 serves 1 + 2 = 3 bytes a
// refill and, with bit 6 set, an empty refill in between.
void filterSeeds() {
    const std::string s = sample();
    const Bytes z = zlib(s, false);
    put("filters", "hex", cat({filterHeader(0, 0xC0), text("48656c6c6f 2C20776f726c64>")}));
    put("filters", "hex-trickle", cat({filterHeader(0, 0x42), hexText(cut(text(s), 300))}));
    put("filters", "a85", cat({filterHeader(1, 0xC0), text("87cURD]i,\"Ebo80z~>")}));
    // The group s8W-! stands for 0xffffffff, the largest value of four bytes; ending it in the
    // next digit gives 2 to the power 32, which no longer fits.
    put("filters", "a85-bad-group", cat({filterHeader(1, 0x43), text("87cURs8W-\"~>")}));
    put("filters", "a85-strict-unended", cat({filterHeader(8, 0x40), text("87cURD]i,\"Ebo80")}));
    put("filters", "lzw-published", cat({filterHeader(2, 0xC0), {0x80, 0x0b, 0x60, 0x50, 0x22, 0x0c, 0x0c, 0x85, 0x01}}));
    put("filters", "lzw-early0-trickle", cat({filterHeader(2, 0x41), {0x80, 0x0b, 0x60, 0x50, 0x22, 0x0c, 0x0c, 0x85, 0x01}}));
    put("filters", "flate", cat({filterHeader(3, 0xC0), z}));
    put("filters", "flate-raw-trickle", cat({filterHeader(3, 0x47), zlib(s, true)}));
    put("filters", "flate-truncated", cat({filterHeader(3, 0x50), cut(z, z.size() / 2)}));
    put("filters", "flate-corrupt", cat({filterHeader(3, 0xC0), flipped(z, 30)}));
    // Rows of 4 RGB pixels, one of each PNG filter type; and the same as TIFF rows.
    Bytes rows;
    for (uint8_t type = 0; type < 5; ++type) {
        rows.push_back(type);
        for (uint8_t i = 0; i < 12; ++i) rows.push_back(uint8_t(type * 40 + i * 7));
    }
    // The last three parameter bytes are components less one, the bits index and columns less one:
    // 2, 3, 3 are three components, 8 bits and 4 columns, 12 bytes a row after the type byte.
    put("filters", "flate-png-rgb", cat({filterHeader(3, 0x45, 7, 2, 3, 3), zlib(std::string(rows.begin(), rows.end()), false)}));
    // Without type bytes the rows are 12 bytes, so the last 5 of the 65 bytes are left off and
    // five whole rows remain.
    put("filters", "flate-tiff-rgb", cat({filterHeader(3, 0xC0, 1, 2, 3, 3), zlib(std::string(rows.begin(), rows.end() - 5), false)}));
    put("filters", "flate-tiff-bits2", cat({filterHeader(3, 0x43, 1, 0, 1, 21), zlib(std::string(rows.begin(), rows.end()), false)}));
    put("filters", "runlength", cat({filterHeader(4, 0xC0), {2, 'a', 'b', 'c', 0xfe, 'z', 0, 'q', 0x80, 'x'}}));
    put("filters", "runlength-cut", cat({filterHeader(4, 0x40), {0x7f, 'a', 'b'}}));
    JPEGSeed rgb;
    const Bytes jpeg = makeJPEG(rgb);
    put("filters", "dct-rgb", cat({filterHeader(5, 0xC0), jpeg}));
    put("filters", "dct-rgb-untransformed-trickle", cat({filterHeader(5, 0x4c, 1), jpeg, text(" after")}));
    JPEGSeed progressive;
    progressive.progressive = true;
    progressive.restart = 2;
    put("filters", "dct-progressive-cut", cat({filterHeader(5, 0x40), cut(makeJPEG(progressive), 400)}));
    JPEGSeed ycck;
    ycck.components = 4;
    ycck.stored = JCS_YCCK;
    put("filters", "dct-ycck", cat({filterHeader(5, 0xC0, 2), makeJPEG(ycck)}));
    // Each segment states its length by hand, 5 for the text and 4 for the binary bytes, low byte
    // first; a change to the contents needs the count changed with it. The last marker, type 3,
    // ends the font and has no length.
    const Bytes pfb = cat({{0x80, 1, 5, 0, 0, 0}, text("%!PS\n"), {0x80, 2, 4, 0, 0, 0, 1, 2, 3, 4}, {0x80, 3}});
    put("filters", "pfb", cat({filterHeader(6, 0xC0), pfb}));
    put("filters", "reusable-hex", cat({filterHeader(7, 0x42, 0, 1), text("41 42 43 44>")}));
    put("filters", "reusable-runlength", cat({filterHeader(7, 0xC0, 0, 0), {3, 'a', 'b', 'c', 'd', 0xf0, 'e', 0x80}}));
    // eexec: "dup" encrypted after four random bytes, binary and as hexadecimal text.
    Bytes cipher;
    uint16_t r = 55665;
    // Each cipher byte is fed into the key for the next one, as a decoder can do from the cipher
    // text alone. The first byte is 0x9a ^ 0xd9 = 0x43, a hexadecimal digit, the second 0x1d,
    // which is none, so the section is recognised as binary from its first four bytes.
    for (uint8_t p : Bytes{0x9a, 0xff, 0x11, 0xfe, 'd', 'u', 'p', ' '}) {
        const uint8_t c = uint8_t(p ^ (r >> 8));
        r = uint16_t((c + r) * 52845u + 22719u);
        cipher.push_back(c);
    }
    put("filters", "eexec-binary", cat({filterHeader(9, 0xC0), cipher}));
    put("filters", "eexec-hex", cat({filterHeader(9, 0x41), text("\r\n"), hexText(cipher)}));
    put("filters", "subfile-text", cat({filterHeader(10, 0x41, 3, 0, 0), text("ENDsome dataENxEND after")}));
    put("filters", "subfile-count", cat({filterHeader(10, 0xC0, 0, 0, 9), text("0123456789abc")}));
    put("filters", "crypt-layer", cat({filterHeader(11, 0x47, 9, 0, 0, 5), text("endstreamencrypted bytes endstream")}));
    put("filters", "chain-hex-flate", cat({filterHeader(13, 0x48, 0, 1), hexText(z)}));
    // ASCII85 text of the LZW example: groups of four bytes as five digits.
    const Bytes lzw = {0x80, 0x0b, 0x60, 0x50, 0x22, 0x0c, 0x0c, 0x85, 0x01};
    Bytes a85;
    // Groups of four bytes, the last one filled up with zeros. Of its five digits only n + 1 are
    // written: the ninth byte, 0x01, becomes 0x01000000 and then the two digits !<, from which a
    // decoder gets the one byte back. The digits are made from the last to the first, as each
    // division by 85 gives the lowest.
    for (size_t i = 0; i < lzw.size(); i += 4) {
        uint32_t g = 0;
        const size_t n = std::min<size_t>(4, lzw.size() - i);
        for (size_t k = 0; k < 4; ++k) g = g << 8 | (k < n ? lzw[i + k] : 0);
        char digits[5];
        for (int k = 4; k >= 0; --k) {
            digits[k] = char('!' + g % 85);
            g /= 85;
        }
        a85.insert(a85.end(), digits, digits + n + 1);
    }
    put("filters", "chain-a85-lzw", cat({filterHeader(12, 0xC0, 0, 0), a85, text("~>")}));
}

// Fonts written by the SDK's packager; the first byte is the target's control
// byte (face index in bits 0-1, source kind in bits 2-3, face opening in bit 4).
void fontSeeds() {
    using namespace KPL::Font;
    IKPLClassFactory* f = fuzz::factory();
    const Bytes tt = samples::makeTestTrueType(f);
    put("fonts", "truetype", cat({{0x10}, tt}));
    put("fonts", "truetype-long-loca", cat({{0x10}, samples::makeTestTrueType(f, true)}));
    put("fonts", "truetype-sequential", cat({{0x14}, tt}));
    put("fonts", "collection-face1", cat({{0x11}, samples::makeCollection({tt, samples::makeTestTrueType(f, true)})}));
    put("fonts", "truncated", cat({{0x10}, cut(tt, tt.size() / 2)}));
    // The directory starts at byte 12 with 16 bytes a table. 12 + 8 is the top byte of the first
    // table's offset, and 12 + 48 + 13 the second byte of the fourth table's length, so one table
    // points elsewhere and another claims megabytes.
    put("fonts", "bad-directory", cat({{0x10}, flipped(flipped(tt, 12 + 8), 12 + 16 * 3 + 13)}));
    put("fonts", "short-os2", cat({{0x10}, samples::makeTestTrueType(f, false, 0x0002, 90)}));
    // A symbol font: one (3, 0) format 4 subtable mapping U+F041 to glyph 1.
    Bytes cmap = {0, 0, 0, 1, 0, 3, 0, 0, 0, 0, 0, 12};
    // Sixteen words written high byte first, 32 bytes as the second word states. The delta is 1 -
    // 0xF041 modulo 65536, 0x0FC0, so that 0xF041 + 0x0FC0 wraps to glyph 1.
    for (uint16_t v : std::initializer_list<uint16_t>{4, 32, 0, 4, 4, 1, 0, 0xF041, 0xFFFF, 0, 0xF041, 0xFFFF,
                                                      uint16_t(1 - 0xF041), 1, 0, 0})
        cmap.push_back(uint8_t(v >> 8)), cmap.push_back(uint8_t(v));
    put("fonts", "symbol-cmap", cat({{0x10}, samples::makeTestTrueType(f, false, 0x0008, 0, &cmap)}));
    // A format 12 cmap and a VORG table beside the tables FreeType needs.
    std::vector<std::unique_ptr<TTTable>> tables;
    auto head = std::make_unique<TTHeadTable>();
    head->magicNumber = TTHeadTable::kMagic, head->unitsPerEm = 1000;
    tables.push_back(std::move(head));
    auto maxp = std::make_unique<TTMaxpTable>();
    maxp->version = TTMaxpTable::kVersion05, maxp->numGlyphs = 3;
    tables.push_back(std::move(maxp));
    auto cmap12 = std::make_unique<TTCmapTable>();
    cmap12->codes = {{0x41, 1}, {0x1F600, 2}};
    tables.push_back(std::move(cmap12));
    auto vorg = std::make_unique<TTVORGTable>();
    vorg->version = 0x00010000, vorg->defaultVertOriginY = 880, vorg->origins = {{1, 800}, {2, 900}};
    tables.push_back(std::move(vorg));
    tables.push_back(samples::blob("CFF ", Bytes(16, 0)));
    put("fonts", "cff-signature", cat({{0x10}, samples::packFont(f, std::move(tables))}));
}

// CFF programs written by the SDK's CFF writer; the first byte chooses the
// steps (bit 0 hint removal, bit 1 the CID conversions, bit 2 the mergeable font).
void cffSeeds() {
    IKPLClassFactory* f = fuzz::factory();
    const Bytes named = samples::makeTestCFF(f, false), cid = samples::makeTestCFF(f, true);
    put("cff", "name-keyed", cat({{0x00}, named}));
    put("cff", "cid-keyed", cat({{0x00}, cid}));
    put("cff", "name-keyed-all-steps", cat({{0x07}, named}));
    put("cff", "cid-keyed-all-steps", cat({{0x07}, cid}));
    put("cff", "truncated", cat({{0x03}, cut(named, named.size() * 2 / 3)}));
    put("cff", "bad-private", cat({{0x01}, flipped(named, named.size() - 12)}));
    put("cff", "bad-charstrings", cat({{0x05}, flipped(flipped(cid, cid.size() / 2), cid.size() / 2 + 9)}));
}

// Type 1 fonts: a small program with flex, hint replacement and seac, as
// PFA with a hex or binary eexec section and as PFB.
std::string type1Encrypt(const std::string& plain, uint16_t key) {
    // The four zero bytes in front are what a Type 1 reader drops after decrypting, so the result
    // is 4 bytes longer than plain. With key 55665 the first cipher byte is 0 ^ 0xd9 = 0xd9, not a
    // hexadecimal digit, so an eexec section made here is taken as binary.
    std::string out;
    uint16_t r = key;
    for (const char ch : std::string(4, '\0') + plain) {
        const uint8_t c = uint8_t(uint8_t(ch) ^ (r >> 8));
        r = uint16_t((c + r) * 52845u + 22719u);
        out += char(c);
    }
    return out;
}

void type1Seeds() {
    // Charstrings as bytes: numbers are v + 139 for small v.
    const auto n = [](int v) { return std::string(1, char(v + 139)); };
    const std::string hsbw = n(20) + "\xf8\x88\x0d";  // 20 500 hsbw
    // Subroutines 0 to 2 hand over to othersubrs 0 to 2, the end, start and point steps of flex.
    // Number 4 holds a stem hint, which A swaps in through othersubr 3. The order is fixed, since
    // the charstrings call them by index.
    const std::vector<std::string> subrs = {
        n(3) + n(0) + "\x0c\x10\x0c\x11\x0c\x11\x0c\x21\x0b", n(0) + n(1) + "\x0c\x10\x0b",
        n(0) + n(2) + "\x0c\x10\x0b", n(3) + n(1) + n(3) + "\x0c\x10\x0c\x11\x0a\x0b",
        n(10) + n(40) + "\x01\x0b"};
    // The flex sequence: subroutine 1 starts it, seven moves each followed by subroutine 2 record
    // its points, and subroutine 0 ends it with the flex height 50 and an end point. Flex takes
    // exactly seven points, hence the loop count.
    std::string flex = n(1) + "\x0a";
    for (int i = 0; i < 7; ++i) flex += n(10) + n(i % 2 ? 3 : -3) + "\x15" + n(2) + "\x0a";
    flex += n(50) + n(90) + n(0) + n(0) + "\x0a";
    // Aacute is made by seac from the codes 65 and 194 of the standard encoding, so both A and
    // acute have to be among the glyphs.
    const std::vector<std::pair<std::string, std::string>> glyphs = {
        {".notdef", hsbw + "\x0e"},
        {"A", hsbw + n(0) + n(30) + "\x01" + n(0) + n(0) + "\x15" + n(100) + "\x06" + n(4) + n(1) + n(3) +
                  "\x0c\x10\x0c\x11\x0a" + n(100) + "\x07" + flex + n(-100) + "\x06\x09\x0e"},
        {"acute", hsbw + n(0) + n(100) + "\x15" + n(30) + n(30) + "\x05" + n(-10) + "\x06\x09\x0e"},
        {"Aacute", hsbw + n(5) + n(40) + n(20) + n(65) + "\xf7\x56\x0c\x06"}};  // 194: 247 86
    std::string priv = "dup /Private 8 dict dup begin\n/lenIV 4 def\n/BlueValues [-10 0 500 510] def\n/Subrs 5 array\n";
    // The length written before RD counts the encrypted bytes, including the four that
    // type1Encrypt adds and lenIV 4 has a reader drop. RD takes exactly that many bytes after one
    // space, so they may have any value, spaces and line ends included.
    for (size_t i = 0; i < subrs.size(); ++i) {
        const std::string e = type1Encrypt(subrs[i], 4330);
        priv += "dup " + std::to_string(i) + " " + std::to_string(e.size()) + " RD " + e + " NP\n";
    }
    priv += "ND\n2 index /CharStrings 4 dict dup begin\n";
    for (const auto& [name, bytes] : glyphs) {
        const std::string e = type1Encrypt(bytes, 4330);
        priv += "/" + name + " " + std::to_string(e.size()) + " RD " + e + " ND\n";
    }
    priv += "end\nend\nmark currentfile closefile\n";
    const std::string clear =
        "%!PS-AdobeFont-1.0: Seed\n/FontName /Seed def\n/FontMatrix [0.001 0 0 0.001 0 0] readonly def\n"
        "/FontBBox {0 0 1000 1000} readonly def\n/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n"
        "dup 65 /A put\ndup 97 /A put\ndup 194 /acute put\ndup 200 /Aacute put\nreadonly def\ncurrentfile eexec\n";
    // The private part is encrypted once more as a whole, so the charstrings are under two layers,
    // 4330 inside and 55665 outside.
    const std::string binary = type1Encrypt(priv, 55665);
    std::string hex;
    for (size_t i = 0; i < binary.size(); ++i) {
        static const char* digits = "0123456789abcdef";
        hex += digits[uint8_t(binary[i]) >> 4], hex += digits[uint8_t(binary[i]) & 15];
        if (i % 32 == 31) hex += '\n';
    }
    const Bytes pfa = text(clear + binary), pfaHex = text(clear + hex + "\n");
    Bytes pfb;
    for (const auto& [type, part] : std::vector<std::pair<uint8_t, std::string>>{{1, clear}, {2, binary}}) {
        pfb.push_back(0x80), pfb.push_back(type);
        for (int s = 0; s < 32; s += 8) pfb.push_back(uint8_t(part.size() >> s));
        pfb.insert(pfb.end(), part.begin(), part.end());
    }
    pfb.push_back(0x80), pfb.push_back(3);
    put("type1", "pfa-binary", pfa);
    put("type1", "pfa-hex", pfaHex);
    put("type1", "pfb", pfb);
    put("type1", "truncated", cut(pfb, pfb.size() * 3 / 4));
    // Each cipher byte takes part in the key of those after it, so a flipped byte spoils the bytes
    // that follow it too when the section is decrypted.
    put("type1", "flipped-charstrings", flipped(flipped(pfa, pfa.size() - 60), pfa.size() - 200));
    // Two masters: the blends of othersubrs 14 to 18 and Blend's Private
    // rows, a WeightVector of three weights, a blend of the wrong count.
    const Bytes masters = samples::makeTwoMasterType1({0.25, 0.75});
    put("type1", "two-masters", masters);
    put("type1", "two-masters-three-weights", samples::makeTwoMasterType1({0.25, 0.5, 0.25}));
    // Othersubr 14 makes one value from one number for each master, so a font of two masters needs
    // two; the glyph square gives it three.
    put("type1", "two-masters-wrong-blend",
        samples::makeTwoMasterType1({0.25, 0.75}, {{"square", samples::Type1CharString().n(0).n(500).op(13).n(100)
                                                                   .n(200).n(300).n(3).n(14).op2(16).op2(17).op(6)
                                                                   .op(14).str()}}));
    put("type1", "two-masters-truncated", cut(masters, masters.size() * 2 / 3));
}

// The Flate streams of damaged PDF files, as the filters target reads them:
// the data up to /Length, "endstream" or the file's end (a cut file), with
// the predictor of a direct /DecodeParms. Streams above 8 KB are left out.
long dictNumber(const std::string& dict, const char* key, long def) {
    // The key is given with its trailing space, so that "/Length " does not find /Length1. The
    // first match counts, and def comes back when the key is missing or no number follows it;
    // "/Length 12 0 R" gives 12.
    const size_t at = dict.find(key);
    if (at == std::string::npos) return def;
    const char* p = dict.c_str() + at + std::strlen(key);
    char* end;
    const long v = std::strtol(p, &end, 10);
    return end == p ? def : v;
}

// Walks each PDF for the word stream, takes the dictionary text in front of it and the data behind
// it, and turns Flate data into a filters seed. The cross-reference table is not used, so it does
// not matter if that is broken.
void damagedFilterSeeds(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        std::fprintf(stderr, "cannot read %s\n", dir.c_str());
        std::exit(1);
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pdf") == 0) names.push_back(n);
    }
    ::closedir(d);
    // readdir has no fixed order. Files whose names agree up to "--" write the same seed names, so
    // sorting settles that the last of them by name is kept.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        FILE* f = std::fopen((dir + "/" + name).c_str(), "rb");
        if (!f) continue;
        std::string pdf;
        char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) pdf.append(buf, n);
        std::fclose(f);
        const std::string stem = name.substr(0, name.find("--"));
        int index = 0;
        for (size_t at = pdf.find("stream"); at != std::string::npos; at = pdf.find("stream", at + 6)) {
            // The zero byte is tested first because strchr would find it as the terminator of the
            // list and accept it.
            if (at == 0 || !pdf[at - 1] || !std::strchr(">\r\n ", pdf[at - 1])) continue;  // "endstream", or bytes of data
            size_t data = at + 6;
            // The word has to be followed by CR LF or LF; after a lone CR or anything else the
            // match is passed over, which also drops the word in running text.
            if (pdf.compare(data, 2, "\r\n") == 0)
                data += 2;
            else if (data < pdf.size() && pdf[data] == '\n')
                data += 1;
            else
                continue;
            // The nearest obj before the data opens the object, so the text between holds its
            // dictionary and not that of an earlier object.
            const size_t obj = pdf.rfind("obj", at);
            if (obj == std::string::npos) continue;
            const std::string dict = pdf.substr(obj, at - obj);
            if (dict.find("/FlateDecode") == std::string::npos) continue;
            // In a cut file find gives npos, the largest value, so the minimum falls back to the
            // file's end. The search starts at data, so end is not before it and the size test
            // below cannot wrap.
            size_t end = std::min(pdf.find("endstream", data), pdf.size());
            const long length = dictNumber(dict, "/Length ", -1);
            // A length counts only when it is direct. For "/Length 12 0 R" the text after the 2
            // digits is " 0 R" and the 12 is an object number; for "/Length 500 /Filter" it is
            // not, and the data ends after 500 bytes at the latest.
            if (length >= 0 && dict.compare(dict.find("/Length ") + 8 + std::to_string(length).size(), 4, " 0 R") != 0)
                end = std::min(end, data + size_t(length));
            if (end - data > 8192) continue;
            // The parameter bytes of fuzz_filters.cpp: predictor 2 is 1, PNG n is 9 + b % 7.
            const long predictor = dictNumber(dict, "/Predictor ", 1);
            // With 9 + b % 7, predictor 11 becomes 2 and 15 becomes 6. Predictor 10 would need b =
            // 1, which already means TIFF, so it is written as 8, since 8 % 7 is 1 as well. Other
            // values, the default 1 among them, give 0.
            const uint8_t p0 = predictor == 2 ? 1 : predictor >= 10 && predictor <= 15 ? uint8_t(predictor == 10 ? 8 : predictor - 9) : 0;
            const long colors = dictNumber(dict, "/Colors ", 1), columns = dictNumber(dict, "/Columns ", 1);
            const long bpc = dictNumber(dict, "/BitsPerComponent ", 8);
            const uint8_t p2 = bpc == 1 ? 0 : bpc == 2 ? 1 : bpc == 4 ? 2 : bpc == 16 ? 4 : 3;
            // Even streams go in as a string, odd ones at 1 + 63 = 64 bytes a refill with waits.
            // Components and columns are clamped before 1 is taken off, so 612 columns become 256
            // and are stored as 255, the most a byte holds.
            const Bytes head = filterHeader(3, index % 2 ? 0x7f : 0xC0, p0, uint8_t(std::clamp(colors, 1L, 4L) - 1), p2,
                                            uint8_t(std::clamp(columns, 1L, 256L) - 1));
            const std::string seed = "damaged-" + stem + "-" + std::to_string(index++);
            put("filters", seed.c_str(), cat({head, Bytes(pdf.begin() + std::ptrdiff_t(data), pdf.begin() + std::ptrdiff_t(end))}));
        }
    }
}

void toUnicodeSeeds() {
    const auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    put("tounicode", "identity",
        text("/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
             "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
             "2 beginbfchar <0003> <0020> <0024> <00660069> endbfchar\n"
             "2 beginbfrange <0010> <0019> <0030> <0100> <0102> [<0041> <D835DC00> <0043>] endbfrange\n"
             "endcmap CMapName currentdict /CMap defineresource pop end end\n"));
    put("tounicode", "one-byte", text("1 beginbfchar <41> <0061> endbfchar 1 beginbfrange <61> <7A> <0041> endbfrange"));
    put("tounicode", "broken", text("beginbfrange <00> <FF> [<0041> (str\\) <00) <0042 endbfrange beginbfchar <<41>>"));
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The tables of an sfnt by tag, changed, and written back in tag order.
Bytes retabled(const Bytes& font, const std::function<void(std::map<std::string, Bytes>&)>& change) {
    // Big-endian reads, as sfnt files store numbers. The font must be whole: a record's offset and
    // length are used as they are to cut out its table.
    auto u16 = [&](size_t at) { return uint32_t(font[at] << 8 | font[at + 1]); };
    auto u32 = [&](size_t at) { return u16(at) << 16 | u16(at + 2); };
    std::map<std::string, Bytes> tables;
    for (uint32_t i = 0; i < u16(4); ++i) {
        const size_t r = 12 + 16 * size_t(i);
        const size_t at = u32(r + 8), n = u32(r + 12);
        tables[std::string(font.begin() + std::ptrdiff_t(r), font.begin() + std::ptrdiff_t(r + 4))] =
            Bytes(font.begin() + std::ptrdiff_t(at), font.begin() + std::ptrdiff_t(at + n));
    }
    change(tables);
    // Sized after change has run, since removed tables make the directory shorter and the first
    // table starts right after it. The checksums and the search fields are left at zero.
    Bytes out(12 + 16 * tables.size(), 0);
    auto put16 = [&](size_t at, uint32_t v) { out[at] = uint8_t(v >> 8), out[at + 1] = uint8_t(v); };
    put16(0, 1), put16(4, uint32_t(tables.size()));
    size_t i = 0;
    for (const auto& [tag, bytes] : tables) {
        const size_t r = 12 + 16 * i++;
        std::copy(tag.begin(), tag.end(), out.begin() + std::ptrdiff_t(r));
        // The table starts where out ends now, so the offset is stored before the bytes are added.
        // Each number goes in as two halves, as put16 keeps the low 16 bits: 70000 becomes 1 and
        // 0x1170.
        put16(r + 8, uint32_t(out.size() >> 16)), put16(r + 10, uint32_t(out.size()));
        put16(r + 12, uint32_t(bytes.size() >> 16)), put16(r + 14, uint32_t(bytes.size()));
        out.insert(out.end(), bytes.begin(), bytes.end());
        // Tables start on multiples of four, so an output of 45 bytes is padded to 48. The length
        // stored above leaves the padding out.
        out.resize((out.size() + 3) & ~size_t(3), 0);
    }
    return out;
}

// The DOM device's font builders: the test font damaged as the unpacker's
// repairs expect (and stripped of the tables the device makes anew), as a
// simple (0) and a CID (1) TrueType program; ToUnicode maps of an
// unembedded CID font (2).
// Pages with annotations of every subtype, each with an appearance stream,
// and the damaged cases: appearances that are no streams, bad boxes and
// matrices, an Annots that is no array, an annotation that is itself its
// own popup, and a stream leaving a q open.
void annotationSeeds() {
    using KPL::test::pdfStream;
    // Builds a one-page PDF. Annotations are numbered from 20, so extra may hold objects 5 to 19,
    // such as the appearance streams 10 and 11; 1 to 4 are written over whatever extra has there.
    const auto file = [](const std::vector<std::string>& annots, const std::map<int, std::string>& extra) {
        std::map<int, std::string> o = extra;
        o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
        o[2] = "<< /Type /Pages /Count 1 /Kids [3 0 R] >>";
        std::string list;
        for (size_t i = 0; i < annots.size(); ++i) {
            o[int(20 + i)] = annots[i];
            list += std::to_string(20 + i) + " 0 R ";
        }
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R /Annots [" + list + "] >>";
        o[4] = pdfStream("", "0 0 1 1 re f");
        return text(KPL::test::pdfWithTable(o, "/Root 1 0 R"));
    };
    const char* subtypes[] = {"Text", "Link", "FreeText", "Line", "Square", "Circle", "Polygon", "PolyLine",
                              "Highlight", "Underline", "Squiggly", "StrikeOut", "Stamp", "Caret", "Ink", "Popup",
                              "FileAttachment", "Sound", "Movie", "Widget", "Screen", "PrinterMark", "TrapNet",
                              "Watermark", "Redact", "RichMedia", "3D"};
    std::vector<std::string> all;
    for (const char* t : subtypes)
        all.push_back(std::string("<< /Type /Annot /Subtype /") + t + " /F 4 /Rect [10 10 60 40] /AP << /N 10 0 R >> >>");
    all.push_back("<< /Type /Annot /Subtype /Widget /FT /Btn /Rect [0 0 9 9] /AS /Off /AP << /N << /On 10 0 R /Off 11 0 R >> /D << /On 11 0 R >> >> >>");
    // The box of stream 10 is 100 by 50 and the Rect given to each subtype is 50 by 30, so drawing
    // it means scaling by 0.5 and 0.6 and making up for the shift of 5 in its matrix.
    const std::map<int, std::string> streams = {
        {10, pdfStream("/BBox [10 10 110 60] /Matrix [1 0 0 1 5 5]", "1 0 0 rg 10 10 100 50 re f")},
        {11, pdfStream("/BBox [0 0 9 9] /StructParent 2", "q 0 0 1 rg 0 0 9 9 re f Q")},
    };
    put("pdfannots", "every-subtype", file(all, streams));
    // Geometry a hostile file gives: a squiggly quad a billion steps long, one of no
    // height, short point lists, a Rect missing, an ink path that is a number.
    put("pdfannots", "hostile-geometry",
        file({"<< /Subtype /Squiggly /Rect [0 0 9 9] /C [1 0 0] /QuadPoints [0 9 1e9 9 0 0 1e9 0] >>",
              "<< /Subtype /Squiggly /Rect [0 0 9 9] /C [1 0 0] /QuadPoints [0 0 9 0 0 0 9 0] >>",
              "<< /Subtype /Line /Rect [0 0 9 9] /L [0 0 9] >>",
              "<< /Subtype /FreeText /Rect [0 0 9 9] /CL [1 2] /Rotate /x >>",
              "<< /Subtype /Ink /Rect [0 0 9 9] /InkList [[0 0 1 1] 5] >>",
              "<< /Subtype /Text /Name /note /CA 0.5 >>",
              "<< /Subtype /Square /Rect [0 0 9 9] /RD [1 2 3] /BS << /D [3 /x] /S /D >> >>",
              "<< /Subtype /Circle /Rect [0 0 1e30 9] /BS << /W 1e30 /S /D /D [1 1] >> /C [0] >>",
              "<< /Subtype /Link /Rect [0 0 9 9] /A << /S /URI >> /Dest /x /QuadPoints [0 0 9 0 0 9 9] >>"},
             {}));
    struct Damaged {
        const char* name;
        std::string annot;
        std::string stream;
    } damaged[] = {
        {"n-not-a-stream", "<< /Subtype /Square /Rect [0 0 9 9] /AP << /N 5 >> >>", ""},
        {"ap-not-a-dictionary", "<< /Subtype /Square /Rect [0 0 9 9] /AP [10 0 R] >>", pdfStream("/BBox [0 0 9 9]", "")},
        {"short-bbox", "<< /Subtype /Square /Rect [0 0 9 9] /AP << /N 10 0 R >> >>", pdfStream("/BBox [0 0 9]", "0 0 5 5 re f")},
        {"singular-matrix", "<< /Subtype /Square /Rect [0 0 9 9] /AP << /N 10 0 R >> >>",
         pdfStream("/BBox [0 0 9 9] /Matrix [0 0 0 0 0 0]", "0 0 5 5 re f")},
        {"matrix-of-names", "<< /Subtype /Square /Rect [0 0 9 9] /AP << /N 10 0 R >> >>",
         pdfStream("/BBox [0 0 9 9] /Matrix [/a /b /c /d /e /f]", "0 0 5 5 re f")},
        {"open-q", "<< /Subtype /Ink /Rect [0 0 9 9] /AP << /N 10 0 R >> >>", pdfStream("/BBox [0 0 9 9]", "q q 0 0 5 5 re f BT")},
        {"own-popup", "<< /Subtype /Text /Rect [0 0 9 9] /Popup 20 0 R /IRT 20 0 R /AP << /N 10 0 R >> >>",
         pdfStream("/BBox [0 0 9 9]", "0 0 5 5 re f")},
        {"missing-stream", "<< /Subtype /Stamp /Rect [0 0 9 9] /AP << /N 99 0 R /R << /On 98 0 R >> >> >>", ""},
    };
    // Object 10 is written only when a stream is given. The single annotation becomes object 20,
    // so own-popup, which names 20 0 R, refers to itself, and 98 and 99 in missing-stream do not
    // exist.
    for (const Damaged& d : damaged) {
        std::map<int, std::string> extra;
        if (!d.stream.empty()) extra[10] = d.stream;
        put("pdfannots", d.name, file({d.annot}, extra));
    }
    std::map<int, std::string> o;
    o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    o[2] = "<< /Type /Pages /Count 1 /Kids [3 0 R] >>";
    o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R /Annots 7 >>";
    o[4] = pdfStream("", "");
    put("pdfannots", "annots-not-an-array", text(KPL::test::pdfWithTable(o, "/Root 1 0 R")));
}

void domdvFontSeeds() {
    const Bytes tt = samples::makeTestTrueType(fuzz::factory());
    auto set16 = [](Bytes& b, size_t at, uint32_t v) { b[at] = uint8_t(v >> 8), b[at + 1] = uint8_t(v); };
    // The offsets are those of the sfnt tables: maxp 4 is the glyph count, set to 40 while the
    // other tables stay as they were; hhea 34 is the number of full metrics, and 2 of them take
    // the 8 bytes left in hmtx; maxp 26 is the largest instruction size. The font has to have
    // these tables, since set16 writes into them without making room.
    const std::pair<const char*, std::function<void(std::map<std::string, Bytes>&)>> damages[] = {
        {"as-it-is", [](std::map<std::string, Bytes>&) {}},
        {"glyph-count", [&](std::map<std::string, Bytes>& t) { set16(t["maxp"], 4, 40); }},
        {"short-hmtx", [&](std::map<std::string, Bytes>& t) { set16(t["hhea"], 34, 2), t["hmtx"].resize(8); }},
        {"empty-glyf", [](std::map<std::string, Bytes>& t) { t["glyf"].clear(); }},
        {"instructions", [&](std::map<std::string, Bytes>& t) { set16(t["maxp"], 26, 0); }},
        {"no-cmap-name-os2-post",
         [](std::map<std::string, Bytes>& t) {
             for (const char* tag : {"cmap", "name", "OS/2", "post"}) t.erase(tag);
         }},
        {"no-loca", [](std::map<std::string, Bytes>& t) { t.erase("loca"); }},
    };
    for (const auto& [name, damage] : damages) {
        const Bytes font = retabled(tt, damage);
        put("domdvfonts", (std::string("simple-") + name).c_str(), cat({{0x00}, font}));
        put("domdvfonts", (std::string("cid-") + name).c_str(), cat({{0x01}, font}));
    }
    put("domdvfonts", "tounicode-latin-and-han",
        cat({{0x02}, text("/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                          "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
                          "3 beginbfchar <0001> <0041> <0041> <4E2D> <0042> <D840DC00> endbfchar\n"
                          "1 beginbfrange <FF00> <FFFF> [<6C34> <0062>] endbfrange\n"
                          "endcmap CMapName currentdict /CMap defineresource pop end end\n")}));
    put("domdvfonts", "tounicode-broken",
        cat({{0x02}, text("beginbfrange <0000> <FFFF> <0041> <00> <FFFFFFFF> <0041> endbfrange beginbfchar <<41>>")}));
}

// PDFs for the font transforms of the transforms target: embedded TrueType
// text drawn and invisible (render mode 3, one font sharing a glyph between
// two codes), and a CID-keyed CFF font of three font DICTs, bare and in an
// OpenType wrapper.
void transformFontSeeds() {
    using KPL::test::pdfStream;
    IKPLClassFactory* f = fuzz::factory();
    const auto str = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    const auto pdf = [](const std::map<int, std::string>& fonts, const std::string& content) {
        std::map<int, std::string> o = fonts;
        o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
        o[2] = "<< /Type /Pages /Count 1 /Kids [3 0 R] >>";
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /Font << /F 5 0 R >> >> "
               "/Contents 4 0 R >>";
        o[4] = pdfStream("", content);
        return text(KPL::test::pdfWithTable(o, "/Root 1 0 R"));
    };
    // Widths has one number for each code from FirstChar to LastChar, so the loop's limits 32 and
    // 0xC0 have to match 32 and 192 in the dictionary.
    const auto trueType = [&](const Bytes& font) {
        std::string widths;
        for (int i = 32; i <= 0xC0; ++i) widths += "500 ";
        return std::map<int, std::string>{
            {5, "<< /Type /Font /Subtype /TrueType /BaseFont /Test-Regular /FirstChar 32 /LastChar 192 /Widths [" +
                    widths + "] /FontDescriptor 6 0 R >>"},
            {6, "<< /Type /FontDescriptor /FontName /Test-Regular /Flags 32 /FontBBox [0 0 1300 700] /ItalicAngle 0 "
                "/Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 /FontFile2 7 0 R >>"},
            {7, pdfStream("/Length1 " + std::to_string(font.size()), str(font))}};
    };
    const std::string both = "BT /F 24 Tf 10 150 Td (AB) Tj 3 Tr 0 -40 Td (ABA) Tj 0 Tr 1 0 0 1 10 20 Tm (B) Tj ET";
    put("transforms", "font-truetype-invisible.pdf", pdf(trueType(samples::makeTestTrueType(f)), both));
    Font::TTCmapTable cmap;
    // 0x41 and 0xC0 share glyph 1. The text below shows both, with 0xC0 as the octal escape \300,
    // which ends after three digits and so does not swallow the B.
    cmap.codes = {{0x20, 3}, {0x41, 1}, {0x42, 2}, {0xC0, 1}};
    const uint8_t* packed = cmap.pack(0);
    const Bytes raw(packed, packed + cmap.getSize());
    put("transforms", "font-truetype-shared-glyph.pdf",
        pdf(trueType(samples::makeTestTrueType(f, false, 0x0008, 0, &raw)), "BT 3 Tr /F 24 Tf 10 100 Td (A\300B) Tj ET"));

    // For the font processor: one font of 60 glyphs in two font objects over
    // two pages; the second page needs glyphs the first did not draw.
    {
        const Bytes many = samples::makeManyGlyphTrueType(f, 60);
        std::string widths;
        for (int i = 33; i <= 92; ++i) widths += std::to_string(200 + 5 * (i - 32)) + " ";
        std::map<int, std::string> o;
        o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
        o[2] = "<< /Type /Pages /Count 2 /Kids [3 0 R 10 0 R] >>";
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << /Font << /F 5 0 R >> >> "
               "/Contents 4 0 R >>";
        o[4] = pdfStream("", "BT /F 12 Tf 10 50 Td (!\"#$) Tj ET");
        // Each font takes three numbers in a row, 5 to 7 and 11 to 13, which leaves 10 and 14 for
        // the second page and its content. Both embed the same font file.
        for (int obj : {5, 11}) {
            o[obj] = "<< /Type /Font /Subtype /TrueType /BaseFont /Many-Regular /FirstChar 33 /LastChar 92 /Widths [" +
                     widths + "] /FontDescriptor " + std::to_string(obj + 1) + " 0 R >>";
            o[obj + 1] = "<< /Type /FontDescriptor /FontName /Many-Regular /Flags 32 /FontBBox [0 0 500 700] "
                         "/ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 /FontFile2 " +
                         std::to_string(obj + 2) + " 0 R >>";
            o[obj + 2] = pdfStream("/Length1 " + std::to_string(many.size()), str(many));
        }
        o[10] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << /Font << /G 11 0 R >> /ExtGState << /GS0 << /ca 0.5 >> >> >> "
                "/Contents 14 0 R >>";
        o[14] = pdfStream("", "/GS0 gs BT /G 12 Tf 10 50 Td (!%\"&#) Tj 0 -20 Td ($Z) Tj ET");
        put("transforms", "font-truetype-two-pages.pdf", text(KPL::test::pdfWithTable(o, "/Root 1 0 R")));
    }

    // The font DICT of each glyph. The text draws glyphs 1, 2, 4, 5, 3, 2, 5, so the DICTs in use
    // go 0, 2, 0, 2, 1, 2, 2 and change in the middle of the string.
    const std::vector<uint8_t> fds = {0, 0, 2, 1, 0, 2};
    const Bytes cid = samples::makeTestCIDCFF(fds);
    const auto cidFont = [&](const std::string& fontFile) {
        return std::map<int, std::string>{
            {5, "<< /Type /Font /Subtype /Type0 /BaseFont /OrvoCID /Encoding /Identity-H /DescendantFonts [6 0 R] >>"},
            {6, "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /OrvoCID /CIDSystemInfo << /Registry (Orvo) "
                "/Ordering (Identity) /Supplement 0 >> /FontDescriptor 7 0 R /DW 1000 /W [4 [500 250]] >>"},
            {7, "<< /Type /FontDescriptor /FontName /OrvoCID /Flags 4 /FontBBox [0 0 500 500] /ItalicAngle 0 "
                "/Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 /FontFile3 8 0 R >>"},
            {8, fontFile}};
    };
    const std::string cids = "BT /F 24 Tf 2 Tr 10 100 Td <0001000200040005000300020005> Tj ET";
    put("transforms", "font-cid-cff-three-dicts.pdf", pdf(cidFont(pdfStream("/Subtype /CIDFontType0C", str(cid))), cids));
    put("transforms", "font-opentype-cid-cff-three-dicts.pdf",
        pdf(cidFont(pdfStream("/Subtype /OpenType", str(samples::makeTestOpenTypeCFF(f, cid, uint16_t(fds.size()))))),
            cids));
}

// The streams of the JBIG2 tests: the globals' length (top bit: as a file), the globals, the page.
void jbig2Seeds() {
    // The first two bytes are the length of the globals, high byte first, with the top bit set for
    // the file form: 300 bytes as a file give 0x81, 0x2c. The globals have to be shorter than
    // 32768 bytes, or the length would run into that bit.
    auto seed = [](const std::string& globals, const std::string& page, bool asFile) {
        Bytes b = {uint8_t((asFile ? 0x80 : 0) | (globals.size() >> 8)), uint8_t(globals.size())};
        return cat({b, bytesOf(globals), bytesOf(page)});
    };
    for (const test::jbig2::Case& c : test::jbig2::cases()) {
        std::string name;
        for (char ch : c.name) name += ch == ' ' ? '-' : ch;
        put("jbig2", name.c_str(), seed(c.globals, c.page, false));
        if (!c.globals.empty()) {
            put("jbig2", (name + "-file").c_str(), seed(c.globals, c.page, true));
            put("jbig2", (name + "-no-dictionary").c_str(), seed("", c.page, false));
        }
        put("jbig2", (name + "-truncated").c_str(), seed(c.globals, c.page.substr(0, c.page.size() * 2 / 3), false));
    }
    put("jbig2", "no-page", seed("", test::jbig2::segment(1, test::jbig2::kEndOfPage, {}, 1, ""), false));
}

// The code streams of the JPX tests: the parameter byte, then the data.
void jpxSeeds() {
    namespace jpx = test::jpx;
    jpx::TempDir dir;
    auto seed = [](uint8_t parameters, const std::string& code) { return cat({{parameters}, bytesOf(code)}); };
    auto made = [&](const char* input, const std::string& bytes, const char* out, const char* options) {
        const std::string code = jpx::compress(dir, input, bytes, out, options);
        if (code.empty()) {
            std::fprintf(stderr, "opj_compress failed for %s %s\n", input, options);
            std::exit(1);
        }
        return code;
    };
    const std::string gray = made("in.pgm", jpx::pnmOf(jpx::pattern(23, 17, 1, 8, 1)), "out.j2k", "-n 2");
    const std::string rgb = made("in.ppm", jpx::pnmOf(jpx::pattern(31, 13, 3, 8, 2)), "out.jp2", "-n 3 -t 16,16");
    const std::string rgba = made("in.png", jpx::pngOf(jpx::pattern(17, 11, 4, 8, 3)), "out.jp2", "-n 2");
    const std::string deep = made("in.ppm", jpx::pnmOf(jpx::pattern(19, 9, 3, 16, 4)), "out.jp2", "-n 2 -r 10");
    const jpx::Samples ycc = jpx::pattern(24, 16, 3, 8, 5);
    // A full-size first plane, 24 * 16 = 384 bytes, then two of 12 by 8, 96 each: 576 bytes in
    // all, as the 2x2 sampling in the options asks for. The colour transform is off, because it
    // needs three planes of one size.
    const std::string sub = made("in.raw", jpx::rawOf(ycc).substr(0, 24 * 16 + 2 * 12 * 8), "out.j2k",
                                 "-F 24,16,3,8,u@1x1:2x2:2x2 -n 2 -mct 0");
    jpx::Samples indices = jpx::pattern(9, 7, 1, 8, 6);
    for (int32_t& v : indices.v) v %= 3;
    const std::string palette =
        jpx::withPalette(made("in.pgm", jpx::pnmOf(indices), "p.jp2", "-n 2"), {0xff0000, 0x00ff00, 0x0000ff});
    put("jpx", "gray-j2k", seed(0, gray));
    put("jpx", "rgb-tiles", seed(1, rgb));
    put("jpx", "rgba-mask1", seed(1, rgba));
    put("jpx", "rgba-mask2", seed(2, rgba));
    put("jpx", "rgb16-lossy", seed(0, deep));
    put("jpx", "subsampled", seed(0, sub));
    put("jpx", "palette", seed(0, palette));
    put("jpx", "palette-indexed", seed(4, palette));
    put("jpx", "icc", seed(1, jpx::withColourBox(rgb, jpx::iccColour(jpx::iccHeader("RGB ")))));
    put("jpx", "sycc", seed(0, jpx::withColourBox(rgb, jpx::enumeratedColour(18))));
    put("jpx", "lab", seed(0, jpx::withColourBox(rgb, jpx::enumeratedColour(14))));
    put("jpx", "truncated", seed(0, rgb.substr(0, rgb.size() / 2)));
    put("jpx", "not-jpx", seed(0, "GIF89a"));
}

// The fax data of the CCITT tests: the seven parameter bytes, then the data.
void ccittSeeds() {
    namespace fax = test::fax;
    struct Head {
        uint8_t flags = 0;
        int8_t k = 0;
        uint32_t columns = 1728;
        uint8_t rows = 0, damaged = 0, mode = 0xC0;
    };
    // Columns are sent less one, high byte first: 1728 becomes 0x06, 0xbf. They must not be 0
    // here; the heads in sets have 0 and get their columns from the bitmap before seed is called.
    // A k of -1 goes in as 255.
    auto seed = [](const Head& h, const std::string& data) {
        const uint32_t c = h.columns - 1;
        return cat({{h.flags, uint8_t(h.k), uint8_t(c >> 8), uint8_t(c), h.rows, h.damaged, h.mode}, bytesOf(data)});
    };
    // entries tells the encoder what to write and head tells the target how to read it, so the two
    // have to agree: flag 1 goes with EndOfLine, 2 with EncodedByteAlign, 4 with EndOfBlock false,
    // 8 with BlackIs1 and 16 with given rows.
    struct Set {
        const char* name;
        const char* entries;
        Head head;
    };
    // Modes: a string, one byte a refill with waits, 7 and 64 bytes a refill.
    const Set sets[] = {
        {"g4", "/K -1", {0, -1, 0, 0, 0, 0xC0}},
        {"g4-aligned", "/K -1 /EncodedByteAlign true", {2, -1, 0, 0, 0, 0x40}},
        {"g3", "/K 0", {0, 0, 0, 0, 0, 0x06}},
        {"g3-eol-aligned", "/K 0 /EndOfLine true /EncodedByteAlign true", {3, 0, 0, 0, 0, 0xC0}},
        {"g3-rows", "/K 0 /EndOfBlock false /Rows 16", {4 | 16, 0, 0, 16, 0, 0x3F}},
        {"g3-2d", "/K 4", {0, 4, 0, 0, 0, 0xC0}},
        {"g3-2d-eol", "/K 4 /EndOfLine true", {1, 4, 0, 0, 0, 0x40}},
        {"g3-2d-black1", "/K 4 /BlackIs1 true", {8, 4, 0, 0, 0, 0x07}},
    };
    struct Image {
        const char* name;
        fax::Bitmap b;
    };
    const Image images[] = {{"patterns-7", fax::patterns(7)}, {"patterns-64", fax::patterns(64)}, {"runs", fax::runs()}};
    for (const Image& im : images) {
        std::vector<std::string> entries;
        for (const Set& set : sets) entries.push_back(set.entries);
        const std::vector<std::string> codes = fax::libtiffEncode(im.b, entries);
        for (size_t i = 0; i < codes.size(); ++i) {
            Head h = sets[i].head;
            h.columns = im.b.width;
            const std::string name = std::string(im.name) + "-" + sets[i].name;
            put("ccittfax", name.c_str(), seed(h, codes[i]));
            if (i % 3 == 0) put("ccittfax", (name + "-truncated").c_str(), seed(h, codes[i].substr(0, codes[i].size() / 2)));
        }
        // A damaged row, tolerated.
        std::string damaged = fax::libtiffEncode(im.b, {"/K 0 /EndOfLine true"})[0];
        if (damaged.size() > 8) damaged[damaged.size() / 2] = '\x0f';
        put("ccittfax", (std::string(im.name) + "-damaged").c_str(), seed({1 | 32, 0, im.b.width, 0, 2, 0x40}, damaged));
    }
    // libtiff's strips, their rows given.
    const fax::Bitmap b = fax::patterns(64);
    const std::pair<const char*, Head> schemes[] = {
        {"g3", {1 | 16, 0, 64, 0, 0, 0xC0}},
        {"g3:2d", {1 | 16, 2, 64, 0, 0, 0x40}},
        {"g3:fill", {1 | 2 | 16, 0, 64, 0, 0, 0x02}},
        {"g4", {16, -1, 64, 0, 0, 0xC0}},
    };
    for (const auto& [scheme, head] : schemes) {
        // Only the first strip is used, and at(0) throws if there is none. Its row count must fit
        // the one byte of the header.
        const fax::Strip strip = fax::libtiffStrips(fax::libtiffFile(b, scheme)).at(0);
        Head h = head;
        h.rows = uint8_t(strip.rows);
        std::string name = std::string("libtiff-") + scheme;
        for (char& ch : name)
            if (ch == ':') ch = '-';
        put("ccittfax", name.c_str(), seed(h, strip.data));
    }
    // The widest rows, and nothing at all.
    put("ccittfax", "widest", cat({{64, uint8_t(-1), 0, 0, 0, 0, 0xC0}, {0xC0}}));
    put("ccittfax", "empty", cat({{0, 0, 0, 7, 0, 0, 0x40}}));
}

// --- Public-key files for the pdfxref target ---------------------------------------------
//
// One file of each sub-filter, its recipient made for the fixed credentials
// of fuzzcredentials.h: s3 with RC4 40-bit (the recipient's content under
// RC2, which needs the legacy provider), s4 with RC4 128-bit, s5 with AESV2
// and with AESV3 crypt filters. Each holds an encrypted string and content
// stream and one object stream.

OSSL_LIB_CTX* seedLibrary() {
    static OSSL_LIB_CTX* const l = [] {
        // A library context of its own, made at the first call and kept. The default provider is
        // loaded by name because libcrypto stops loading it by itself once another provider, here
        // legacy, has been loaded.
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        if (!c || !OSSL_PROVIDER_load(c, "default") || !OSSL_PROVIDER_load(c, "legacy")) {
            std::fprintf(stderr, "libcrypto's default and legacy providers are needed\n");
            std::exit(1);
        }
        return c;
    }();
    return l;
}

[[noreturn]] void cryptoFailed(const char* what) {
    std::fprintf(stderr, "libcrypto: %s\n", what);
    std::exit(1);
}

std::string digestOf(const char* name, const std::string& in) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_MD* md = EVP_MD_fetch(seedLibrary(), name, nullptr);
    if (!md || EVP_Digest(in.data(), in.size(), out, &n, md, nullptr) != 1) cryptoFailed(name);
    EVP_MD_free(md);
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string rc4Of(const std::string& key, const std::string& in) {
    uint8_t st[256];
    for (int i = 0; i < 256; ++i) st[i] = uint8_t(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + st[i] + uint8_t(key[size_t(i) % key.size()])) & 255;
        std::swap(st[i], st[j]);
    }
    std::string out(in);
    for (size_t k = 0, i = 0, j = 0; k < out.size(); ++k) {
        i = (i + 1) & 255;
        j = (j + st[i]) & 255;
        std::swap(st[i], st[j]);
        out[k] = char(uint8_t(out[k]) ^ st[(st[i] + st[j]) & 255]);
    }
    return out;
}

std::string aesCbc(const char* cipherName, const std::string& key, const std::string& iv, const std::string& in) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(seedLibrary(), cipherName, nullptr);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // CBC padding adds 1 to 16 bytes, which the spare 32 cover. The IV goes in front of the
    // result, as PDF expects: the 25 bytes of page content become 32 encrypted ones and 48 with
    // the IV.
    std::string out(in.size() + 32, '\0');
    int a = 0, b = 0;
    if (!cipher || !c ||
        EVP_EncryptInit_ex(c, cipher, nullptr, reinterpret_cast<const uint8_t*>(key.data()),
                           reinterpret_cast<const uint8_t*>(iv.data())) != 1 ||
        EVP_EncryptUpdate(c, reinterpret_cast<uint8_t*>(out.data()), &a, reinterpret_cast<const uint8_t*>(in.data()),
                          int(in.size())) != 1 ||
        EVP_EncryptFinal_ex(c, reinterpret_cast<uint8_t*>(out.data()) + a, &b) != 1)
        cryptoFailed(cipherName);
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(cipher);
    out.resize(size_t(a + b));
    return iv + out;
}

// The certificate of the fixed credentials (in their plain safe).
X509* fixedCertificate() {
    const unsigned char* p = fuzz::kCredentials;
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, long(sizeof fuzz::kCredentials));
    STACK_OF(PKCS7)* safes = p12 ? PKCS12_unpack_authsafes(p12) : nullptr;
    X509* certificate = nullptr;
    for (int i = 0; safes && i < sk_PKCS7_num(safes) && !certificate; ++i) {
        PKCS7* safe = sk_PKCS7_value(safes, i);
        // Safes of any other type, encrypted ones among them, are passed over, as no password is
        // used here.
        STACK_OF(PKCS12_SAFEBAG)* bags = OBJ_obj2nid(safe->type) == NID_pkcs7_data ? PKCS12_unpack_p7data(safe) : nullptr;
        for (int j = 0; bags && j < sk_PKCS12_SAFEBAG_num(bags) && !certificate; ++j)
            if (PKCS12_SAFEBAG_get_nid(sk_PKCS12_SAFEBAG_value(bags, j)) == NID_certBag)
                certificate = PKCS12_SAFEBAG_get1_cert(sk_PKCS12_SAFEBAG_value(bags, j));
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    // The stacks can go because PKCS12_SAFEBAG_get1_cert returned a reference of its own; the
    // caller has to free it.
    sk_PKCS7_pop_free(safes, PKCS7_free);
    PKCS12_free(p12);
    if (!certificate) cryptoFailed("credentials");
    return certificate;
}

// The DER enveloped data of the content for the fixed certificate.
std::string recipientOf(const std::string& content, const char* cipherName) {
    X509* certificate = fixedCertificate();
    STACK_OF(X509)* to = sk_X509_new_null();
    // The stack does not take the certificate over, which is why both are freed at the end.
    sk_X509_push(to, certificate);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(seedLibrary(), cipherName, nullptr);
    BIO* in = BIO_new_mem_buf(content.data(), int(content.size()));
    // PKCS7_BINARY keeps the content byte for byte; without it any line ends would be turned into
    // CR LF and the content would change.
    PKCS7* p7 = cipher && in ? PKCS7_encrypt_ex(to, in, cipher, PKCS7_BINARY, seedLibrary(), nullptr) : nullptr;
    unsigned char* der = nullptr;
    const int n = p7 ? i2d_PKCS7(p7, &der) : 0;
    if (n <= 0) cryptoFailed("enveloped data");
    std::string out(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    PKCS7_free(p7);
    BIO_free(in);
    EVP_CIPHER_free(cipher);
    sk_X509_free(to);
    X509_free(certificate);
    return out;
}

std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

void publicKeySeeds() {
    struct Kind {
        const char* name;
        int subFilter, v;
        const char* cfm;  // "" for RC4 without crypt filters
        size_t keyBytes;
        const char* recipientCipher;
    } kinds[] = {{"s3-rc4-40", 3, 1, "", 5, "RC2-40-CBC"},
                 {"s4-rc4-128", 4, 2, "", 16, "AES-128-CBC"},
                 {"s5-aesv2", 5, 4, "AESV2", 16, "AES-256-CBC"},
                 {"s5-aesv3", 5, 5, "AESV3", 32, "AES-128-CBC"}};
    for (const Kind& k : kinds) {
        // The envelope carries 20 seed bytes and 4 permission bytes. The text must be exactly 20
        // bytes long, as the key below takes the first 20.
        std::string seed = "fuzz seed, 20 bytes.";
        seed += std::string("\xff\xff\xf0\xc4", 4);
        // Made once and used twice: the file key hashes these very bytes and the dictionary lists
        // them. A second call would give other bytes, as the envelope has a fresh random key, and
        // the file could not be decrypted.
        const std::string recipient = recipientOf(seed, k.recipientCipher);
        const std::string material = seed.substr(0, 20) + recipient;
        const std::string fileKey =
            (k.v == 5 ? digestOf("SHA256", material) : digestOf("SHA1", material)).substr(0, k.keyBytes);
        const std::string aes = k.v == 5 ? "AES-256-CBC" : "AES-128-CBC";
        // For V 5 the file key is used as it is. Otherwise the key is the MD5 of the file key,
        // three bytes of the object number, low byte first, two zero bytes for generation 0 and,
        // for AES, sAlT. It is cut to the file key's size plus 5, at most 16: RC4 with 5 key bytes
        // uses 10. n therefore has to be the number of the object the data is written in.
        auto encrypt = [&](int n, const std::string& data) {
            if (k.v == 5) return aesCbc(aes.c_str(), fileKey, std::string(16, 'i'), data);
            std::string salt = {char(n), char(n >> 8), char(n >> 16), 0, 0};
            if (k.v == 4) salt += "sAlT";
            const std::string key = digestOf("MD5", fileKey + salt).substr(0, std::min<size_t>(16, fileKey.size() + 5));
            return k.v == 4 ? aesCbc(aes.c_str(), key, std::string(16, 'i'), data) : rc4Of(key, data);
        };
        std::string encryptDict = "<< /Filter /Adobe.PubSec /SubFilter /adbe.pkcs7.s" + std::to_string(k.subFilter) +
                                  " /V " + std::to_string(k.v);
        const std::string list = "[<" + hexOf(recipient) + ">]";
        if (k.subFilter == 5)
            encryptDict += std::string(" /CF << /DefaultCryptFilter << /CFM /") + k.cfm + " /Recipients " + list +
                           " >> >> /StmF /DefaultCryptFilter /StrF /DefaultCryptFilter >>";
        else
            encryptDict += (k.v == 2 ? " /Length 128" : "") + std::string(" /Recipients ") + list + " >>";
        // Objects 1 to 3 in object stream 4; the content 5, the string 6, /Encrypt 7.
        const std::string bodies[3] = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 5 0 R >>"};
        std::string head, rest;
        // Collects pairs of object number and offset in head and the bodies in rest. Offsets count
        // from the end of head, which /First states: the first body is 33 bytes and a line end, so
        // object 2 is at 34.
        for (int i = 0; i < 3; ++i) {
            head += std::to_string(i + 1) + " " + std::to_string(rest.size()) + " ";
            rest += bodies[i] + "\n";
        }
        // The object stream is encrypted as a whole under its own number, 4; the objects inside
        // are not encrypted again.
        const std::string objStm = encrypt(4, head + rest);
        const std::string content = encrypt(5, "0 0 1 rg 10 10 80 80 re f");
        std::string file = "%PDF-1.7\n";
        int64_t at[8] = {};
        auto object = [&](int n, const std::string& text) {
            // Noted before the text is added, so that it is the offset of the object's number,
            // which the cross-reference rows need.
            at[n] = int64_t(file.size());
            file += std::to_string(n) + " 0 obj\n" + text + "\nendobj\n";
        };
        object(4, "<< /Type /ObjStm /N 3 /First " + std::to_string(head.size()) + " /Length " +
                      std::to_string(objStm.size()) + " >>\nstream\n" + objStm + "\nendstream");
        object(5, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
        object(6, "<< /Title <" + hexOf(encrypt(6, "Olvand PDF Output Test Suite")) + "> >>");
        object(7, encryptDict);
        // The cross-reference stream: types and offsets of objects 0 to 8.
        std::string rows;
        // One row in the widths 1, 4 and 2 of /W, high byte first: row(1, 300, 0) gives 1, 0, 0,
        // 1, 0x2c, 0, 0.
        auto row = [&](int type, int64_t field2, int field3) {
            rows += char(type);
            for (int b = 3; b >= 0; --b) rows += char(field2 >> (8 * b));
            rows += char(field3 >> 8);
            rows += char(field3);
        };
        row(0, 0, 65535);
        // Type 2 rows name the object stream, 4, and the index in it. The rows have to come in
        // object order, 0 to 8, since nothing else tells which object a row is for.
        for (int i = 0; i < 3; ++i) row(2, 4, i);
        for (int n = 4; n <= 7; ++n) row(1, at[n], 0);
        // The stream lists itself as object 8, so its offset is taken and its row added before its
        // length is written: 9 rows of 7 bytes, 63.
        const int64_t xref = int64_t(file.size());
        row(1, xref, 0);
        file += "8 0 obj\n<< /Type /XRef /Size 9 /W [1 4 2] /Root 1 0 R /Info 6 0 R /Encrypt 7 0 R /ID [<00112233> "
                "<00112233>] /Length " +
                std::to_string(rows.size()) + " >>\nstream\n" + rows + "\nendstream\nendobj\nstartxref\n" +
                std::to_string(xref) + "\n%%EOF\n";
        put("pdfxref", (std::string("publickey-") + k.name + ".pdf").c_str(), text(file));
    }
}

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <corpus directory> [damaged PDF folder]\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    ::mkdir(g_root.c_str(), 0755);
    // An SDK error ends the run with 1 and leaves the seeds written so far. The makers call exit
    // by themselves when a file, libcrypto or the JPX encoder fails.
    try {
        zipSeeds();
        flateSeeds();
        lz4Seeds();
        predictorSeeds();
        subfileSeeds();
        jobSeeds();
        pushbackSeeds();
        textSeeds();
        meshSeeds();
        jpegSeeds();
        fontSeeds();
        filterSeeds();
        cffSeeds();
        type1Seeds();
        toUnicodeSeeds();
        domdvFontSeeds();
        transformFontSeeds();
        annotationSeeds();
        jbig2Seeds();
        jpxSeeds();
        publicKeySeeds();
        ccittSeeds();
        // Its seeds go to filters too, but with damaged- in their names, so they do not replace
        // those of filterSeeds.
        if (argc == 3) damagedFilterSeeds(argv[2]);
    } catch (const IKPLError& e) {
        std::fprintf(stderr, "error %d while making the seeds\n", e.getErrorCode());
        return 1;
    }
    return 0;
}
