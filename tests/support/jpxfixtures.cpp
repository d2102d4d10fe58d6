/*
 * Makes sample images, encodes them as PNG, PNM or raw bytes, and passes them through the OpenJPEG
 * tools in a temporary directory. compress and decompress go through files and a shell command,
 * and both delete the old output first, so that an empty read means the tool wrote nothing. The
 * JP2 rewriters share editHeader, which splits the file into boxes, lets a callback change those
 * of the header, and joins them again with new lengths.
 */
#include "jpxfixtures.h"

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace KPL::test::jpx {

namespace {

void be32(std::string& s, uint32_t v) {
    s += char(v >> 24);
    s += char(v >> 16);
    s += char(v >> 8);
    s += char(v);
}
// The casts to uint8_t keep a byte such as 0xFF from being sign-extended over the higher bits. The
// caller makes sure that four bytes are there.
uint32_t be32At(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint8_t(s[at + 3]);
}

// The length counts its own 8 header bytes, so a body of 7 bytes gives 15. The type must have four
// characters.
std::string box(const char* type, const std::string& body) {
    std::string s;
    be32(s, uint32_t(body.size() + 8));
    return s + type + body;
}

struct Box {
    std::string type, body;
};
// The boxes of a run of bytes (plain 32-bit lengths, as the OpenJPEG tools write them).
std::vector<Box> boxesOf(const std::string& s) {
    std::vector<Box> out;
    for (size_t at = 0; at + 8 <= s.size();) {
        uint32_t n = be32At(s, at);
        // A length of 0 means the box runs to the end; join later writes it with its real length.
        if (n == 0) n = uint32_t(s.size() - at);
        // Lengths below 8 would make n - 8 wrap around. This also turns away length 1, which
        // announces a 64-bit length.
        if (n < 8 || at + n > s.size()) throw std::runtime_error("a box the fixtures cannot read");
        out.push_back({s.substr(at + 4, 4), s.substr(at + 8, n - 8)});
        at += n;
    }
    return out;
}
std::string join(const std::vector<Box>& boxes) {
    std::string s;
    for (const Box& b : boxes) s += box(b.type.c_str(), b.body);
    return s;
}

// Applies edit to the boxes of the header box.
template <typename Edit>
std::string editHeader(const std::string& jp2, Edit edit) {
    // Without a jp2h box, edit is never called and the boxes are joined again as they were.
    std::vector<Box> top = boxesOf(jp2);
    for (Box& b : top)
        if (b.type == "jp2h") {
            std::vector<Box> inner = boxesOf(b.body);
            edit(inner);
            b.body = join(inner);
        }
    return join(top);
}

// The length covers the data alone, while the checksum covers type and data. An empty IEND thus
// has length 0 but a CRC over four bytes.
std::string chunk(const char* type, const std::string& data) {
    std::string s;
    be32(s, uint32_t(data.size()));
    std::string body = std::string(type) + data;
    s += body;
    be32(s, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
    return s;
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp overwrites the X characters in place, so the name has to be a writable array.
    char name[] = "/tmp/orvo-jpx-XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("no temporary directory");
    m_path = name;
}
TempDir::~TempDir() {
    // The overload with an error code reports failures without throwing, which a destructor must
    // not do.
    std::error_code e;
    std::filesystem::remove_all(m_path, e);
}

int run(const std::string& command, std::string* output) {
    std::string cmd = command + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buffer[4096];
    size_t n;
    // The output is read to its end even when nobody wants it, since a full pipe would block the
    // command.
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        if (output) output->append(buffer, n);
    // pclose gives a wait status, not an exit code. A command ended by a signal gives -1, as a
    // failed popen does.
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// A file that cannot be opened reads as an empty string, which compress and decompress rely on.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Samples pattern(uint32_t width, uint32_t height, uint32_t components, int depth, uint32_t seed, bool sgnd) {
    Samples s;
    s.width = width;
    s.height = height;
    s.components = components;
    s.depth = depth;
    s.sgnd = sgnd;
    s.v.resize(size_t(width) * height * components);
    const int64_t top = (int64_t(1) << depth) - 1;
    uint32_t r = seed * 747796405u + 2891336453u;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < components; ++c) {
                // The generator steps once a sample, so the order of the loops is part of the
                // result. Unsigned overflow wraps, which keeps the sequence the same for a seed.
                r = r * 1103515245u + 12345u;
                // The factors give the components different slopes: component 0 runs from 0 to 1
                // across the image, component 1 from 0 at the top left to -0.25 at the bottom
                // right. A side of one pixel divides by 1, not 0.
                const double t = (double(x) / (width > 1 ? width - 1 : 1) * (c % 2 ? -1 : 1) +
                                  double(y) / (height > 1 ? height - 1 : 1) * (c % 3 ? 0.5 : 1)) *
                                 0.5;
                // Subtracting the floor folds t into 0 up to 1, and the noise adds -4 to 4. With
                // depth 8 and t = 0.5 the value lies between 123 and 131.
                int64_t v = int64_t((t - std::floor(t)) * double(top)) + int64_t((r >> 16) % 9) - 4;
                if ((x / 7 + y / 5 + c) % 11 == 0) v = top - v;  // some edges
                // Noise can push a value past either end, and inverting -4 at depth 8 gives 259,
                // so the clamp comes after both steps.
                if (v < 0) v = 0;
                if (v > top) v = top;
                // Moves the range down by half: 0 to 255 becomes -128 to 127 at depth 8.
                if (sgnd) v -= int64_t(1) << (depth - 1);
                s.v[(size_t(y) * width + x) * components + c] = int32_t(v);
            }
    return s;
}

std::string pngOf(const Samples& s) {
    // PNG colour types indexed by the number of components; the check below keeps index 0 from
    // being used.
    static const uint8_t kTypes[5] = {0, 0, 4, 2, 6};
    if (s.components < 1 || s.components > 4 || (s.depth != 8 && s.depth != 16) || s.sgnd)
        throw std::runtime_error("PNG takes 1 to 4 unsigned components of 8 or 16 bits");
    std::string ihdr;
    be32(ihdr, s.width);
    be32(ihdr, s.height);
    ihdr += char(s.depth);
    ihdr += char(kTypes[s.components]);
    ihdr += std::string(3, '\0');
    std::string raw;
    for (uint32_t y = 0; y < s.height; ++y) {
        // Each row starts with its filter type, 0 for unfiltered.
        raw += '\0';
        for (uint32_t x = 0; x < s.width; ++x)
            for (uint32_t c = 0; c < s.components; ++c) {
                const int32_t v = s.at(x, y, c);
                if (s.depth == 16) raw += char(v >> 8);
                raw += char(v);
            }
    }
    // n goes in as the room available and comes back as the size used, hence the resize after
    // compress2.
    uLongf n = compressBound(uLong(raw.size()));
    std::string z(n, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 6);
    z.resize(n);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

std::string pnmOf(const Samples& s) {
    if ((s.components != 1 && s.components != 3) || s.sgnd || s.depth > 16)
        throw std::runtime_error("PNM takes 1 or 3 unsigned components");
    const int32_t top = (1 << s.depth) - 1;
    std::string out = std::string(s.components == 1 ? "P5" : "P6") + "\n" + std::to_string(s.width) + " " +
                      std::to_string(s.height) + "\n" + std::to_string(top) + "\n";
    // The samples are already interleaved row by row, as PNM wants them. A depth of 12 gives a
    // maximum of 4095 and so two bytes a sample, high byte first.
    for (int32_t v : s.v) {
        if (top > 255) out += char(v >> 8);
        out += char(v);
    }
    return out;
}

std::string compress(const TempDir& dir, const std::string& input, const std::string& inputBytes,
                     const std::string& out, const std::string& options, std::string* log) {
    writeFile(dir.file(input), inputBytes);
    // A file left by an earlier call must not pass for the result of this one.
    std::remove(dir.file(out).c_str());
    std::string text;
    const int rc = run("opj_compress -i " + dir.file(input) + " -o " + dir.file(out) + " " + options, &text);
    if (log) *log = text;
    return rc == 0 ? readFile(dir.file(out)) : std::string();
}

Samples readPNM(const std::string& b) {
    Samples s;
    size_t at = 0;
    // Skips white space and # comments, then stops on the white space after the word without
    // consuming it. At the end of the data it returns an empty word, on which std::stoul throws.
    auto token = [&]() {
        while (at < b.size() && (std::isspace(uint8_t(b[at])) || b[at] == '#')) {
            if (b[at] == '#')
                while (at < b.size() && b[at] != '\n') ++at;
            else
                ++at;
        }
        const size_t start = at;
        while (at < b.size() && !std::isspace(uint8_t(b[at]))) ++at;
        return b.substr(start, at - start);
    };
    const std::string magic = token();
    uint32_t maxval = 0;
    if (magic == "P5" || magic == "P6") {
        s.width = uint32_t(std::stoul(token()));
        s.height = uint32_t(std::stoul(token()));
        maxval = uint32_t(std::stoul(token()));
        s.components = magic == "P5" ? 1 : 3;
    } else if (magic == "P7") {
        // PAM fields are keywords with a value, in any order. The value of TUPLTYPE is read and
        // dropped so that it is not taken for a keyword.
        for (std::string t = token(); t != "ENDHDR" && at < b.size(); t = token()) {
            if (t == "WIDTH") s.width = uint32_t(std::stoul(token()));
            else if (t == "HEIGHT") s.height = uint32_t(std::stoul(token()));
            else if (t == "DEPTH") s.components = uint32_t(std::stoul(token()));
            else if (t == "MAXVAL") maxval = uint32_t(std::stoul(token()));
            else if (t == "TUPLTYPE") token();
        }
    } else {
        throw std::runtime_error("not a PNM file");
    }
    ++at;  // the single white-space byte before the samples
    // The smallest depth that holds maxval: 255 gives 8, 4095 gives 12.
    s.depth = 0;
    while ((1u << s.depth) - 1 < maxval) ++s.depth;
    const size_t n = size_t(s.width) * s.height * s.components;
    const size_t bytes = maxval > 255 ? 2 : 1;
    if (b.size() < at + n * bytes) throw std::runtime_error("a short PNM file");
    s.v.resize(n);
    for (size_t i = 0; i < n; ++i)
        s.v[i] = bytes == 2 ? int32_t(uint8_t(b[at + 2 * i])) << 8 | uint8_t(b[at + 2 * i + 1]) : uint8_t(b[at + i]);
    return s;
}

Samples decompress(const TempDir& dir, const std::string& bytes, const std::string& ext, uint32_t components,
                   std::string* log) {
    writeFile(dir.file("in." + ext), bytes);
    const std::string out = dir.file(components == 1 ? "out.pgm" : components == 3 ? "out.ppm" : "out.pam");
    std::remove(out.c_str());
    std::string text;
    // The exit status is not looked at: whatever image was written counts, and without one the
    // result is an empty Samples of width 0.
    run("opj_decompress -allow-partial -i " + dir.file("in." + ext) + " -o " + out, &text);
    if (log) *log = text;
    const std::string data = readFile(out);
    if (data.empty()) return {};
    return readPNM(data);
}

std::string rawOf(const Samples& s) {
    std::string out;
    for (uint32_t c = 0; c < s.components; ++c)
        for (uint32_t y = 0; y < s.height; ++y)
            for (uint32_t x = 0; x < s.width; ++x) {
                // Taking the low bytes keeps negative samples in two's complement, so -1 at depth
                // 8 becomes 0xFF.
                const int32_t v = s.at(x, y, c);
                if (s.depth > 8) out += char(v >> 8);
                out += char(v);
            }
    return out;
}

std::string withColourBox(const std::string& jp2, const std::string& colrBody) {
    return editHeader(jp2, [&](std::vector<Box>& inner) {
        for (Box& b : inner)
            if (b.type == "colr") {
                b.body = colrBody;
                // Leaves the lambda after the first colr box; later ones stay. Without any, the
                // new box goes at the end of the header.
                return;
            }
        inner.push_back({"colr", colrBody});
    });
}

std::string enumeratedColour(uint32_t enumCS) {
    // The explicit length is needed because the literal holds zero bytes, at which the string
    // would otherwise end.
    std::string s("\x01\x00\x00", 3);
    be32(s, enumCS);
    return s;
}

std::string iccColour(const std::string& profile) { return std::string("\x02\x00\x00", 3) + profile; }

std::string iccHeader(const char* space) {
    std::string h(128, '\0');
    std::string size;
    // 132 is the 128-byte header and the four-byte tag count of zero that follows it.
    be32(size, 132);
    h.replace(0, 4, size);
    h.replace(8, 4, std::string("\x02\x10\x00\x00", 4));
    h.replace(12, 4, "mntr");
    // The signature needs exactly four characters, as in "GRAY" or "RGB " with its blank; another
    // length would shift the fields behind it.
    h.replace(16, 4, space);
    h.replace(20, 4, "XYZ ");
    h.replace(36, 4, "acsp");
    return h + std::string(4, '\0');  // no tags
}

std::string withPalette(const std::string& jp2, const std::vector<uint32_t>& rgb) {
    std::string pclr;
    pclr += char(rgb.size() >> 8);
    pclr += char(rgb.size());
    pclr += char(3);
    pclr += std::string(3, '\x07');  // 8-bit unsigned columns
    // An entry is 0xRRGGBB: 0xFF8000 gives the bytes FF 80 00, and the top eight bits are ignored.
    for (uint32_t c : rgb) pclr += std::string{char(c >> 16), char(c >> 8), char(c)};
    std::string cmap;
    // An entry maps component 0 (two bytes) through the palette (type 1) to column i.
    for (int i = 0; i < 3; ++i) cmap += std::string{'\0', '\0', '\x01', char(i)};
    return editHeader(jp2, [&](std::vector<Box>& inner) {
        // A second list is built because inserting into inner would invalidate the loop over it.
        // The palette boxes follow a colr box, so a header without one gets no palette.
        std::vector<Box> out;
        for (Box& b : inner) {
            if (b.type == "colr") b.body = enumeratedColour(16);
            out.push_back(b);
            if (b.type == "colr") {
                out.push_back({"pclr", pclr});
                out.push_back({"cmap", cmap});
            }
        }
        inner = out;
    });
}

}  // namespace KPL::test::jpx
