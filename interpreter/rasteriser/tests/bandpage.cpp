/*
 * Paints PostScript programs into a single band buffer, writes that buffer out as a netpbm image
 * and scores it against a second image, such as the one Ghostscript makes of the same program. A
 * BandPage sets up its band and devices on construction; after that come run, flush where a layer
 * list holds marks, and image, which reads the band's pixels directly. Both the page image and the
 * peer's travel as strings of file bytes, and an empty string stands for failure. compareImages
 * parses the two strings and reports an empty one as unreadable, so callers can pass results
 * straight through.
 */
#include "bandpage.h"

#include "bandpagedevice.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <unistd.h>
#include <vector>

#include "colour.h"
#include "devices.h"
#include "devtransparency.h"
#include "pagedevice.h"
#include "rasterprivate.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace rastertest {

// The band is as tall as the page here, so h serves as the row count too. width and height are set
// before the body runs because make reads them instead of taking them as arguments.
BandPage::BandPage(uint32_t flags, int32_t w, int32_t h, float dpi, bool overprintPreview) : width(w), height(h), m_job(0, 7, 0, 0, FontJobDevices::options()) {
    make(flags, h, overprintPreview, dpi);
}

BandPage::BandPage(uint32_t flags, int32_t w, int32_t h, float dpi, int32_t bandRows)
    : width(w), height(h), m_job(0, 7, 0, 0, FontJobDevices::options()) {
    make(flags, bandRows, false, dpi);
}

// Creates the band, fills it with white, installs it as the page and then registers the
// transparency devices. The fill comes before the install, so marks land on a blank page. bandRows
// sizes only the buffer; the page installed keeps the full height.
void BandPage::make(uint32_t flags, int32_t bandRows, bool overprintPreview, float dpi) {
    const int32_t w = width, h = height;
    VmContext* c = ctx();
    const VmValue r = shapeRect(c, 0, 0, w, bandRows);
    BandRequest req{flags | BR_ALLOCATE, 0, nullptr, 0, 0};
    // As the page device makes it, a gray band of no colourant code is the
    // Gray plate (process index 3), not Red.
    if ((flags & BR_ONE) && (flags & BR_MODEL_MASK) == 2 && ((flags >> 19) & 0xf) == 0) req.flags |= 3u << 19;
    m_band = bandCreate(c, &req, shapeOf(r));
    shapeReleaseRef(c, shapeOf(r));
    // After a failure m_band is null, which flush and image test for, and the rest of the setup,
    // initclip included, does not happen.
    if (bandIsError(m_band)) {
        ADD_FAILURE() << "bandCreate " << bandError(m_band);
        m_band = nullptr;
        return;
    }
    const uint8_t bits = m_band->bitsPerPixel;
    // Bands of 8, 24 or 32 bits a pixel get 8-bit components; the other sizes, 1 and 4 bits among
    // them, get 16.
    c->g->componentDepth = bits == 8 || bits == 24 || bits == 32 ? 8 : 16;
    // Cells of a shared 16-bit band are palette indices, not levels, so filling with 0xff would
    // name entry 65535. Zero cells name entry 0, hence white is looked up before the page can ask
    // for another colour.
    if (m_band->shared && bits == 16) {
        std::memset(m_band->buffer, 0, size_t(m_band->size));
        renderPaletteIndex(c, m_band, 255, 255, 255, 255);  // white (no ink) is index 0
    } else {
        std::memset(m_band->buffer, 0xff, size_t(m_band->size));
    }
    BandBuffer* bands[1] = {m_band};
    if (int e = bandPageInstall(c, bands, 1, w, h, dpi, overprintPreview)) ADD_FAILURE() << "bandPageInstall " << e;
    // As a render job does: the PDF page runner installs the transparency
    // devices on the pages that composite groups, soft masks and alpha.
    for (const auto& [name, desc] : {std::pair{"@transparencyfront", &kDevTransparencyFront},
                                     std::pair{"@transparencyfront2", &kDevTransparencyFront2},
                                     std::pair{"@transparency", &kDevTransparency}})
        if (int e = devRegisterDescriptor(c, name, desc)) ADD_FAILURE() << "devRegisterDescriptor " << name << " " << e;
    // Runs last because initclip takes the clip from the current device, which must already be the
    // new page.
    m_job.run("initclip");
}

// The body runs before the members are destroyed, so m_job's context still exists for both calls.
BandPage::~BandPage() {
    renderFreeScratch(ctx());
    bandFree(ctx(), m_band);
}

// Returns 0 without a band as well, so a failed construction does not show up here.
int BandPage::flush() {
    BandBuffer* bands[1] = {m_band};
    return m_band ? bandPageFlush(ctx(), bands, 1) : 0;
}

std::string BandPage::run(const std::string& program) {
    m_job.run(program);
    return m_job.lastError();
}

// Picks the format from the band's cell layout. The palette test must come first, since a palette
// band and a deep gray band both have 16 bits a pixel and only the shared table tells them apart.
// Marks still held in a layer list are missing until flush has run.
std::string BandPage::image() const {
    if (!m_band) return "";
    std::ostringstream out;
    const BandBuffer* b = m_band;
    if (b->shared && b->bitsPerPixel == 16) {
        out << "P6\n" << width << " " << height << "\n255\n";
        const auto* t = reinterpret_cast<const ColourIndexTable*>(b->shared);
        const uint8_t x = uint8_t(b->invertMask);
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* row = bandRow(b, y);
            for (int32_t i = 0; i < width; ++i) {
                // Indices are stored low byte first: bytes 0x34, 0x12 give index 0x1234.
                const uint16_t idx = uint16_t(row[2 * i] | row[2 * i + 1] << 8);
                const uint8_t* col = t->entries[idx].colour;
                uint8_t rgb[3];
                if (b->flags & BR_FOUR) {
                    // CMYK entries hold ink (the light levels inverted); shown as RGB under black.
                    const int k = col[3] ^ x;
                    // Each light level is scaled by the light that black lets through. With no
                    // inversion, a level of 200 under a black level of 128 gives 200 * 128 / 255 =
                    // 100.
                    for (int ch = 0; ch < 3; ++ch) rgb[ch] = uint8_t((col[ch] ^ x) * k / 255);
                } else {
                    for (int ch = 0; ch < 3; ++ch) rgb[ch] = uint8_t(col[ch] ^ x);
                }
                out.write(reinterpret_cast<const char*>(rgb), 3);
            }
        }
        return out.str();
    }
    if (b->pixelShift == 5 || b->pixelShift == 6) {
        // RGB as PPM; CMYK as a four-channel PAM of ink amounts (the bands hold light).
        const bool four = (b->flags & BR_FOUR) != 0, cell64 = b->pixelShift == 6;
        const int n = four ? 4 : 3;
        if (four)
            out << "P7\nWIDTH " << width << "\nHEIGHT " << height << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n";
        else
            out << "P6\n" << width << " " << height << "\n255\n";
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* row = bandRow(b, y);
            for (int32_t i = 0; i < width; ++i) {
                char px[4];
                for (int ch = 0; ch < n; ++ch) {
                    // componentOf gives the place inside the cell for each output channel, so the
                    // file's channel order does not depend on the band's.
                    const int c = b->componentOf[ch] & 3;
                    // 16-bit components by their high bytes.
                    uint8_t v = cell64 ? row[8 * size_t(i) + 2 * size_t(c) + 1] : row[4 * size_t(i) + size_t(c)];
                    v ^= uint8_t(b->invertMask);
                    px[ch] = char(four ? 255 - v : v);
                }
                out.write(px, n);
            }
        }
        return out.str();
    }
    if (b->bitsPerPixel == 4) {
        // PGM: the sixteen values scaled to eight bits.
        out << "P5\n" << width << " " << height << "\n255\n";
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* row = bandRow(b, y);
            for (int32_t x = 0; x < width; ++x) {
                // The left pixel of a pair is the low nibble. Uninverted, byte 0xA3 holds 3 then
                // 10, written as 51 and 170; the factor 17 takes 15 to exactly 255.
                const int v = ((row[x >> 1] >> (4 * (x & 1))) & 15) ^ int(b->invertMask & 15);
                out.put(char(v * 17));
            }
        }
        return out.str();
    }
    if (b->bitsPerPixel == 1) {
        // PBM: a set bit is black, most significant first; the band's set bits are light.
        out << "P4\n" << width << " " << height << "\n";
        std::vector<char> line((size_t(width) + 7) / 8);
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* row = bandRow(b, y);
            // The loop below only sets bits, so without this the black pixels of one row would
            // carry into the next. It also keeps the padding bits zero.
            std::fill(line.begin(), line.end(), 0);
            for (int32_t x = 0; x < width; ++x) {
                // Bits in the band run from the least significant, the reverse of the file. Pixel
                // 10 is read from bit 2 of byte 1 and written as 0x80 >> 2 = 0x20 in byte 1.
                const bool light = ((row[x >> 3] >> (x & 7)) & 1) != (b->invertMask & 1);
                if (!light) line[size_t(x) / 8] = char(uint8_t(line[size_t(x) / 8]) | (0x80 >> (x % 8)));
            }
            out.write(line.data(), std::streamsize(line.size()));
        }
        return out.str();
    }
    const bool deep = b->bitsPerPixel == 16;
    out << "P5\n" << width << " " << height << "\n" << (deep ? 65535 : 255) << "\n";
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = bandRow(b, y);
        if (!deep) {
            out.write(reinterpret_cast<const char*>(row), width);
            continue;
        }
        for (int32_t i = 0; i < width; ++i) {
            // The band holds the low byte first, while netpbm wants 16-bit samples with the high
            // byte first, so the two are swapped.
            const char be[2] = {char(row[2 * i + 1]), char(row[2 * i])};
            out.write(be, 2);
        }
    }
    return out.str();
}

namespace {

// Samples are interleaved, top row first: channel k of pixel (x, y) sits at (y * w + x) * channels
// + k.
struct Image {
    int w = 0, h = 0, channels = 0;
    std::vector<int> v;  // 8-bit samples
};

// Reads the P4 to P7 binary kinds that image and the peer write. It returns false for another
// magic number, a size or maxval out of range, or data that ends early; img may then be partly
// filled.
bool parse(const std::string& data, Image* img) {
    std::istringstream in(data);
    std::string magic;
    int maxval = 0;
    auto skip = [&]() {  // white space and comment lines between header fields
        while (in && (std::isspace(in.peek()) || in.peek() == '#')) {
            if (in.peek() == '#')
                while (in && in.get() != '\n') {}
            else
                in.get();
        }
    };
    in >> magic;
    if (magic == "P7") {
        // A PAM header: named fields up to ENDHDR.
        std::string key;
        while (in >> key && key != "ENDHDR") {
            if (key == "WIDTH") in >> img->w;
            else if (key == "HEIGHT") in >> img->h;
            else if (key == "DEPTH") in >> img->channels;
            else if (key == "MAXVAL") in >> maxval;
            else in.ignore(1 << 20, '\n');
        }
        // Takes the newline after ENDHDR, which would otherwise be read as a first sample of 10.
        in.get();
        if (img->w <= 0 || img->h <= 0 || img->channels < 1 || img->channels > 4 || maxval <= 0 || maxval > 65535)
            return false;
    } else if (magic == "P4") {
        // Bitmaps: a set bit is black, rows padded to whole bytes.
        skip();
        in >> img->w;
        skip();
        in >> img->h;
        // Exactly one character is taken, not skip(), because the first data byte may itself look
        // like white space or a '#'.
        in.get();
        if (img->w <= 0 || img->h <= 0 || img->w > 1 << 20 || img->h > 1 << 20) return false;
        img->channels = 1;
        img->v.resize(size_t(img->w) * size_t(img->h));
        const size_t rowBytes = (size_t(img->w) + 7) / 8;
        std::vector<char> row(rowBytes);
        for (int y = 0; y < img->h; ++y) {
            if (!in.read(row.data(), std::streamsize(rowBytes))) return false;
            // Bits become gray levels of 0 and 255 in one channel, so a bitmap can be compared
            // with a PGM.
            for (int x = 0; x < img->w; ++x)
                img->v[size_t(y) * img->w + x] = (uint8_t(row[size_t(x) / 8]) >> (7 - x % 8)) & 1 ? 0 : 255;
        }
        return true;
    } else {
        skip();
        in >> img->w;
        skip();
        in >> img->h;
        skip();
        in >> maxval;
        in.get();
        if ((magic != "P5" && magic != "P6") || img->w <= 0 || img->h <= 0 || maxval <= 0 || maxval > 65535)
            return false;
        img->channels = magic == "P5" ? 1 : 3;
    }
    const size_t n = size_t(img->w) * size_t(img->h) * size_t(img->channels);
    img->v.resize(n);
    for (size_t i = 0; i < n; ++i) {
        int s = in.get();
        // Two-byte samples keep their high byte: 0x12, 0x34 becomes 0x12. maxval decides only the
        // sample width; values are not rescaled by it.
        if (maxval > 255) s = (s << 8 | in.get()) >> 8;
        if (!in) return false;
        img->v[i] = s;
    }
    return true;
}

// Identical images would divide by zero, so they score a fixed 99. A mean squared error of 1 gives
// about 48.1 dB.
double psnrOf(double mse) { return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse); }

}  // namespace

// The initial values are the worst scores, so a caller testing only thresholds still fails when
// error is set.
Comparison compareImages(const std::string& a, const std::string& b) {
    Comparison c{0, 0, 1, "", 0};
    Image A, B;
    if (!parse(a, &A) || !parse(b, &B)) {
        c.error = "unreadable image";
        return c;
    }
    if (A.channels != B.channels) {
        c.error = "different kinds";
        return c;
    }
    const int w = std::min(A.w, B.w), h = std::min(A.h, B.h), ch = A.channels;
    // Rows are stepped by the image's own width, since A and B may differ in size and only their
    // top left common area is compared.
    auto at = [&](const Image& I, int x, int y, int k) { return I.v[(size_t(y) * I.w + x) * ch + k]; };
    double se = 0;
    size_t unmatched = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            for (int k = 0; k < ch; ++k) {
                const double d = at(A, x, y, k) - at(B, x, y, k);
                se += d * d;
            }
            bool found = false;
            // Looks for a's pixel around the same place in b, which forgives edges shifted by one
            // pixel. The search goes one way: a lone dark dot in a that b lacks counts as
            // unmatched, while a dot only in b does not, because a's white pixel there finds white
            // beside it.
            for (int dy = -1; dy <= 1 && !found; ++dy)
                for (int dx = -1; dx <= 1 && !found; ++dx) {
                    const int X = x + dx, Y = y + dy;
                    if (X < 0 || Y < 0 || X >= w || Y >= h) continue;
                    bool near = true;
                    for (int k = 0; k < ch; ++k) near = near && std::abs(at(A, x, y, k) - at(B, X, Y, k)) <= 8;
                    found = near;
                }
            unmatched += !found;
        }
    c.psnr = psnrOf(se / (double(w) * h * ch));
    double sb = 0;
    size_t nb = 0;
    // Only whole tiles count: at a width of 10 the tiles start at 0 and 4, and columns 8 and 9 are
    // left out. Averaging first lets a halftone match a flat tone; eight pixels of 255 and eight
    // of 0 average 127.5, half a level from a flat 128.
    for (int y = 0; y + 4 <= h; y += 4)
        for (int x = 0; x + 4 <= w; x += 4)
            for (int k = 0; k < ch; ++k) {
                double sa = 0, sbb = 0;
                for (int j = 0; j < 4; ++j)
                    for (int i = 0; i < 4; ++i) {
                        sa += at(A, x + i, y + j, k);
                        sbb += at(B, x + i, y + j, k);
                    }
                const double d = (sa - sbb) / 16.0;
                sb += d * d;
                ++nb;
            }
    c.psnrBoxed = psnrOf(nb ? sb / double(nb) : 0);
    // The same after a 16 x 16 box average, which screens of small cells survive.
    double s16 = 0;
    size_t n16 = 0;
    for (int y = 0; y + 16 <= h; y += 16)
        for (int x = 0; x + 16 <= w; x += 16)
            for (int k = 0; k < ch; ++k) {
                double sa = 0, sbb = 0;
                for (int j = 0; j < 16; ++j)
                    for (int i = 0; i < 16; ++i) {
                        sa += at(A, x + i, y + j, k);
                        sbb += at(B, x + i, y + j, k);
                    }
                const double d = (sa - sbb) / 256.0;
                s16 += d * d;
                ++n16;
            }
    // An area under 16 pixels wide or high has no whole tile, and the zero error passed then
    // scores 99.
    c.psnrBoxed16 = psnrOf(n16 ? s16 / double(n16) : 0);
    c.unmatched = double(unmatched) / (double(w) * h);
    return c;
}

// Blocks until Ghostscript exits. The size is in pixels, as for BandPage, and the alpha bits of 1
// turn antialiasing off.
std::string peerRender(const std::string& program, const char* device, float dpi, int32_t width, int32_t height,
                       const char* options) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/bandpageXXXXXX";
    if (!mkdtemp(dir)) return "";
    const std::string src = std::string(dir) + "/page.ps", out = std::string(dir) + "/page.img";
    {
        // The inner scope closes the stream, so the program is fully on disk before the peer opens
        // it.
        std::ofstream f(src);
        f << program << "\nshowpage\n";
    }
    char cmd[1024];
    // options goes in unquoted, so one string can carry several switches separated by spaces.
    std::snprintf(cmd, sizeof cmd,
                  "gs -q -dSAFER -dBATCH -dNOPAUSE -r%g -dGraphicsAlphaBits=1 -dTextAlphaBits=1 -dFIXEDMEDIA "
                  "-g%dx%d %s -sDEVICE=%s -o %s %s >/dev/null 2>&1",
                  double(dpi), int(width), int(height), options, device, out.c_str(), src.c_str());
    const int rc = std::system(cmd);
    std::string data;
    if (rc == 0) {
        std::ifstream f(out, std::ios::binary);
        std::ostringstream ss;
        ss << f.rdbuf();
        data = ss.str();
    }
    // Runs after a failed render too. The files go first, as rmdir removes only an empty
    // directory.
    std::remove(src.c_str());
    std::remove(out.c_str());
    rmdir(dir);
    return data;
}

}  // namespace rastertest
