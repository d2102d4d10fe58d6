/*
 * Builds small JBIG2 streams together with the bitmaps they decode to. cases() draws a bitmap, has
 * it coded as region or dictionary data, wraps that data with segment() and pairs the stream with
 * the expected page. Arithmetic-coded data go through a Coder, which holds the interval and the
 * output bytes, while the adaptive statistics live in Context arrays kept beside it. The order of
 * the encode() calls is itself the format, because a decoder repeats the same sequence over the
 * same contexts; finish() comes last. MMR regions bypass the coder and take their data from
 * libtiff through a temporary file.
 */
#include "jbig2gen.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

namespace KPL::test::jbig2 {

namespace {

// Most significant byte first; each char() keeps only the low 8 bits of the shifted value.
void be32(std::string& s, uint32_t v) {
    s += char(v >> 24);
    s += char(v >> 16);
    s += char(v >> 8);
    s += char(v);
}
void be16(std::string& s, uint32_t v) {
    s += char(v >> 8);
    s += char(v);
}

// --- The arithmetic coder (the MQ coder) -------------------------------------------------------

struct QeEntry {
    // The part of the interval given to the less probable symbol, on the scale where m_a is at
    // least 0x8000 between calls.
    uint16_t qe;
    // The next state after a more probable symbol that renormalises, the next state after a less
    // probable one, and whether the latter also flips the context's mps.
    uint8_t nmps, nlps, sw;
};
const QeEntry kQe[47] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},  {0x0521, 5, 29, 0},
    {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},  {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0},
    {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0}, {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1},
    {0x5401, 16, 14, 0}, {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0}, {0x1C01, 25, 22, 0},
    {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0}, {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0},
    {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0}, {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0},
    {0x02A1, 36, 33, 0}, {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0}, {0x0005, 45, 42, 0},
    {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
};

// The adaptive state of one context: a row of kQe and the bit now held more probable. Encoder and
// decoder both start from 0, 0 and stay in step only if they visit the same contexts in the same
// order.
struct Context {
    uint8_t index = 0, mps = 0;
};

class Coder {
public:
    // The less probable symbol gets the lower qe of the interval and the more probable one the
    // rest above it, so coding the latter adds qe to m_c.
    void encode(Context& cx, int d) {
        const uint32_t qe = kQe[cx.index].qe;
        m_a -= qe;
        if (d == cx.mps) {
            if ((m_a & 0x8000) == 0) {
                // When the rest has become smaller than qe the two parts swap roles. On a fresh
                // coder qe is 0x5601, m_a falls to 0x29FF, and a more probable symbol therefore
                // takes m_a = 0x5601 with m_c unchanged; one doubling then brings m_a to 0xAC02.
                if (m_a < qe) m_a = qe;
                else m_c += qe;
                cx.index = kQe[cx.index].nmps;
                renormalise();
            } else {
                m_c += qe;
            }
        } else {
            if (m_a < qe) m_c += qe;
            else m_a = qe;
            // The flip belongs to the state being left, so it has to be read before the index
            // moves on.
            if (kQe[cx.index].sw) cx.mps ^= 1;
            cx.index = kQe[cx.index].nlps;
            renormalise();
        }
    }
    // The coded bytes, ended with the 0xFF 0xAC marker.
    std::string finish() {
        // Picks a value inside the final interval with as many low one bits as possible, then
        // pushes it out in two bytes. A coder that coded nothing gives 0x7FFF here, then the bytes
        // 0xFF 0x7F and the marker.
        const uint32_t top = m_c + m_a;
        m_c |= 0xFFFF;
        if (m_c >= top) m_c -= 0x8000;
        m_c <<= m_ct;
        byteOut();
        m_c <<= m_ct;
        byteOut();
        // If the data already end in 0xFF, that byte serves as the first byte of the marker.
        if (uint8_t(m_out.back()) != 0xFF) m_out += char(0xFF);
        m_out += char(0xAC);
        return m_out.substr(1);
    }

private:
    void renormalise() {
        // Doubles the interval until m_a has its top bit again. It shifts at least once, so
        // callers enter only when m_a is below 0x8000.
        do {
            m_a <<= 1;
            m_c <<= 1;
            if (--m_ct == 0) byteOut();
        } while ((m_a & 0x8000) == 0);
    }
    void byteOut() {
        // The last byte stays open to a carry out of m_c. The reference points into m_out, so it
        // must not be used once stuffed() or plain() has appended.
        uint8_t& last = reinterpret_cast<uint8_t&>(m_out.back());
        if (last == 0xFF) {
            stuffed();
        } else if (m_c < 0x8000000) {
            plain();
        } else {
            // Bit 27 of m_c is the carry. If adding it turns the last byte into 0xFF, the carry is
            // cleared from m_c and the next byte has to be a stuffed one.
            ++last;
            if (last == 0xFF) {
                m_c &= 0x7FFFFFF;
                stuffed();
            } else {
                plain();
            }
        }
    }
    // After 0xFF a byte takes only 7 new bits, leaving its top bit as room for a carry, so a carry
    // never has to pass through the 0xFF.
    void stuffed() {
        m_out += char(m_c >> 20);
        m_c &= 0xFFFFF;
        m_ct = 7;
    }
    void plain() {
        m_out += char(m_c >> 19);
        m_c &= 0x7FFFF;
        m_ct = 8;
    }
    // m_c holds the low end of the interval plus the bits not yet written; m_ct counts the shifts
    // left until the next byte is due.
    uint32_t m_a = 0x8000, m_c = 0;
    int m_ct = 12;
    std::string m_out = std::string(1, '\0');  // the byte before the data, dropped
};

// The integer coding procedure of one kind of value (IADH, IADW, ...).
struct IntCoder {
    // Indexed by the bits coded so far behind a leading 1. The array must outlive a single value:
    // its statistics carry over to the next value of the same kind.
    Context cx[512];
    void encode(Coder& c, int32_t v, bool oob = false) {
        uint32_t prev = 1;
        auto bit = [&](int b) {
            c.encode(cx[prev], b);
            // From nine bits on, only the last eight are kept under a fixed bit 8, so the index
            // stays below 512 however long the value is.
            prev = prev < 256 ? (prev << 1) | uint32_t(b) : (((prev << 1) | uint32_t(b)) & 511) | 256;
        };
        auto bits = [&](uint32_t value, int n) {
            for (int i = n - 1; i >= 0; --i) bit(int(value >> i) & 1);
        };
        // Out of band is coded as a negative zero (sign 1, magnitude 0), a pattern no number
        // produces since 0 has sign 0.
        if (oob) {
            bit(1);
            bit(0);
            bits(0, 2);
            return;
        }
        // Negating in 64 bits keeps the most negative int32_t from overflowing.
        const uint32_t magnitude = uint32_t(v < 0 ? -int64_t(v) : v);
        bit(v < 0);
        // A prefix chooses the range, and the offset from its start follows in a fixed count of
        // bits. 25 lies in 20 to 83: sign 0, prefix 1 1 0, then 5 in six bits, 000101.
        if (magnitude < 4) bit(0), bits(magnitude, 2);
        else if (magnitude < 20) bit(1), bit(0), bits(magnitude - 4, 4);
        else if (magnitude < 84) bit(1), bit(1), bit(0), bits(magnitude - 20, 6);
        else if (magnitude < 340) bit(1), bit(1), bit(1), bit(0), bits(magnitude - 84, 8);
        else if (magnitude < 4436) bit(1), bit(1), bit(1), bit(1), bit(0), bits(magnitude - 340, 12);
        else bit(1), bit(1), bit(1), bit(1), bit(1), bits(magnitude - 4436, 32);
    }
};

// Symbol numbers: a fixed count of bits.
struct IdCoder {
    std::vector<Context> cx;
    int length;
    // One context for each prefix of the number. With three bits, 5 (101) visits contexts 1, 3 and
    // 6. A length of 0 codes nothing, which suits a dictionary of one symbol.
    explicit IdCoder(int len) : cx(size_t(1) << len), length(len) {}
    void encode(Coder& c, uint32_t id) {
        uint32_t prev = 1;
        for (int i = length - 1; i >= 0; --i) {
            const int b = int(id >> i) & 1;
            c.encode(cx[prev], b);
            prev = (prev << 1) | uint32_t(b);
        }
    }
};

// The context of pixel (x, y) under a template with its nominal adaptive pixels.
uint32_t contextOf(const Bitmap& b, int templ, int64_t x, int64_t y) {
    auto p = [&](int dx, int dy) { return uint32_t(b.at(x + dx, y + dy)); };
    switch (templ) {
    case 0:
        return p(-1, 0) | p(-2, 0) << 1 | p(-3, 0) << 2 | p(-4, 0) << 3 | p(3, -1) << 4 | p(2, -1) << 5 |
               p(1, -1) << 6 | p(0, -1) << 7 | p(-1, -1) << 8 | p(-2, -1) << 9 | p(-3, -1) << 10 | p(2, -2) << 11 |
               p(1, -2) << 12 | p(0, -2) << 13 | p(-1, -2) << 14 | p(-2, -2) << 15;
    case 1:
        return p(-1, 0) | p(-2, 0) << 1 | p(-3, 0) << 2 | p(3, -1) << 3 | p(2, -1) << 4 | p(1, -1) << 5 |
               p(0, -1) << 6 | p(-1, -1) << 7 | p(-2, -1) << 8 | p(2, -2) << 9 | p(1, -2) << 10 | p(0, -2) << 11 |
               p(-1, -2) << 12;
    case 2:
        return p(-1, 0) | p(-2, 0) << 1 | p(2, -1) << 2 | p(1, -1) << 3 | p(0, -1) << 4 | p(-1, -1) << 5 |
               p(-2, -1) << 6 | p(1, -2) << 7 | p(0, -2) << 8 | p(-1, -2) << 9;
    default:
        return p(-1, 0) | p(-2, 0) << 1 | p(-3, 0) << 2 | p(-4, 0) << 3 | p(2, -1) << 4 | p(1, -1) << 5 |
               p(0, -1) << 6 | p(-1, -1) << 7 | p(-2, -1) << 8 | p(-3, -1) << 9;
    }
}

// The adaptive pixel bytes of a template, at their nominal places.
std::string adaptivePixels(int templ) {
    // Signed (x, y) pairs that must agree with contextOf(): (3, -1), (-3, -1), (2, -2) and (-2,
    // -2) are its bits 4, 10, 11 and 15 for template 0.
    if (templ == 0) return std::string("\x03\xff\xfd\xff\x02\xfe\xfe\xfe", 8);
    return templ == 1 ? std::string("\x03\xff", 2) : std::string("\x02\xff", 2);
}

// Codes a bitmap with the generic region procedure.
void codeGeneric(Coder& c, std::vector<Context>& cx, const Bitmap& b, int templ, bool tpgdon) {
    // The context, one per template, in which a row's typical flag is coded. It belongs to the
    // same array as the pixels, so flag and pixels share its statistics.
    static const uint32_t kTypical[4] = {0x9B25, 0x0795, 0x00E5, 0x0195};
    int ltp = 0;
    for (uint32_t y = 0; y < b.height; ++y) {
        if (tpgdon) {
            bool same = true;
            // The row above the first reads as white, so a white first row counts as a repeat.
            for (uint32_t x = 0; x < b.width && same; ++x) same = b.at(x, y) == b.at(x, int64_t(y) - 1);
            // What is coded is whether the flag changed since the previous row: repeat, repeat,
            // differ gives 1, 0, 1. A repeated row has no pixel codes at all.
            c.encode(cx[kTypical[templ]], int(same) ^ ltp);
            ltp = same;
            if (same) continue;
        }
        for (uint32_t x = 0; x < b.width; ++x) c.encode(cx[contextOf(b, templ, x, y)], b.at(x, y));
    }
}

// The 17 bytes that open the data of each region: size, position on the page, and how to combine
// with it.
std::string regionInfo(uint32_t w, uint32_t h, uint32_t x, uint32_t y) {
    std::string s;
    be32(s, w);
    be32(s, h);
    be32(s, x);
    be32(s, y);
    s += '\0';  // combination operator OR
    return s;
}

// T.6 data of the bitmap from libtiff's G4 encoder (one strip, read raw).
std::string g4(const Bitmap& b) {
    char name[] = "/tmp/jbig2gen-XXXXXX";
    // mkstemp() creates the file to reserve a unique name; libtiff then reopens it by that name.
    const int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("no temporary file for the G4 data");
    close(fd);
    TIFF* t = TIFFOpen(name, "w");
    if (!t) throw std::runtime_error("libtiff cannot write");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, b.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, b.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    // With this setting a 1 bit is black, as in the rows packed() gives.
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    // The whole bitmap becomes strip 0, so reading that one strip returns all the data.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, b.height);
    const std::string rows = b.packed();
    const size_t stride = (b.width + 7) / 8;
    for (uint32_t y = 0; y < b.height; ++y)
        TIFFWriteScanline(t, const_cast<char*>(rows.data() + y * stride), y, 0);
    TIFFClose(t);
    t = TIFFOpen(name, "r");
    std::string out;
    if (t) {
        const tmsize_t n = TIFFRawStripSize(t, 0);
        out.resize(size_t(n > 0 ? n : 0));
        // Returns the compressed bytes as stored, without decoding them.
        if (n > 0) TIFFReadRawStrip(t, 0, out.data(), n);
        TIFFClose(t);
    }
    std::remove(name);
    // Covers both a file that would not reopen and an empty strip; the temporary file is removed
    // by then.
    if (out.empty()) throw std::runtime_error("libtiff wrote no G4 data");
    return out;
}

}  // namespace

// --- Bitmaps ------------------------------------------------------------------------------------

std::string Bitmap::packed() const {
    // Rows start on byte boundaries, and the unused low bits of the last byte stay 0. At width 10
    // a row has 2 bytes, and x = 9 is mask 0x40 of the second.
    const size_t stride = (width + 7) / 8;
    std::string s(stride * height, '\0');
    const uint8_t* p = px.data();
    for (uint32_t y = 0; y < height; ++y) {
        char* row = s.data() + y * stride;
        for (uint32_t x = 0; x < width; ++x, ++p)
            if (*p) row[x / 8] = char(uint8_t(row[x / 8]) | (0x80 >> (x % 8)));
    }
    return s;
}

std::string Bitmap::packedInverted() const {
    std::string s = packed();
    // The padding bits turn to 1 as well, which is white in this reading.
    for (char& c : s) c = char(~c);
    return s;
}

void Bitmap::draw(const Bitmap& src, int64_t x, int64_t y) {
    for (uint32_t j = 0; j < src.height; ++j)
        for (uint32_t i = 0; i < src.width; ++i) {
            // Signed 64-bit positions let src hang over any edge; the part outside is dropped, and
            // white pixels leave the target as it was.
            const int64_t tx = x + i, ty = y + j;
            if (tx >= 0 && ty >= 0 && tx < int64_t(width) && ty < int64_t(height) && src.at(i, j)) set(uint32_t(tx), uint32_t(ty), 1);
        }
}

Bitmap textLike(uint32_t w, uint32_t h, uint32_t seed) {
    Bitmap b(w, h);
    // A fixed generator, so the same size and seed give the same bitmap. Adding or reordering
    // next() calls changes every glyph after them.
    uint32_t r = seed * 2654435761u + 1;
    auto next = [&] { return r = r * 1103515245u + 12345u, (r >> 16) & 0x7FFF; };
    // Lines of "glyphs": short strokes and blobs, with blank rows between lines.
    for (uint32_t line = 4; line + 12 < h; line += 17) {
        // Glyphs are at most 8 wide and 11 high, so the two loop conditions keep set() inside the
        // bitmap, which it does not check itself.
        for (uint32_t x = 3; x + 8 < w;) {
            const uint32_t gw = 3 + next() % 6, gh = 6 + next() % 6;
            const int shape = int(next() % 4);
            for (uint32_t j = 0; j < gh; ++j)
                for (uint32_t i = 0; i < gw; ++i) {
                    bool on = false;
                    if (shape == 0) on = i == 0 || j == gh - 1;
                    else if (shape == 1) on = i == 0 || i == gw - 1 || j == 0;
                    else if (shape == 2) on = (i + j) % 3 == 0;
                    else on = (next() & 3) == 0;
                    if (on) b.set(x + i, line + j, 1);
                }
            x += gw + 1 + next() % 4;
        }
    }
    // Long runs: a bar across the page and a full black row near the end.
    if (h > 3) {
        for (uint32_t x = w / 3; x < w; ++x) b.set(x, h - 3, 1);
        for (uint32_t x = 0; x < w; ++x) b.set(x, h - 1, 1);
    }
    return b;
}

Bitmap checks(uint32_t w, uint32_t h, uint32_t cell) {
    Bitmap b(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) b.set(x, y, int((x / cell + y / cell) % 2));
    return b;
}

// --- Segments -----------------------------------------------------------------------------------

std::string segment(uint32_t number, int type, const std::vector<uint32_t>& refersTo, uint32_t page,
                    const std::string& data) {
    std::string s;
    be32(s, number);
    // Bit 0x40 tells the reader that the page number takes four bytes instead of one, so it must
    // follow the same test as the write below.
    s += char(type | (page > 255 ? 0x40 : 0));
    if (refersTo.size() > 4) throw std::runtime_error("the writer refers to at most four segments");
    // The count sits in the top three bits of this byte.
    s += char(refersTo.size() << 5);
    for (uint32_t r : refersTo) {
        // The width of a reference depends on this segment's own number, not on the number
        // referred to. Segment 2 of type 6 on page 1 referring to segment 0 starts 00 00 00 02 06
        // 20 00 01, followed by the data length.
        if (number <= 256) s += char(r);
        else if (number <= 65536) be16(s, r);
        else be32(s, r);
    }
    if (page > 255) be32(s, page);
    else s += char(page);
    be32(s, uint32_t(data.size()));
    return s + data;
}

std::string pageInformation(uint32_t width, uint32_t height, uint16_t maxStripe) {
    std::string s;
    be32(s, width);
    be32(s, height);
    be32(s, 0);
    be32(s, 0);
    s += '\0';  // flags: default pixel 0, combination OR
    // The top bit marks the page as striped and the low 15 hold the largest stripe, so 16 gives
    // 0x8010. A page of unknown height needs this.
    be16(s, maxStripe ? 0x8000u | maxStripe : 0);
    return s;
}

std::string endOfStripe(uint32_t lastRow) {
    std::string s;
    be32(s, lastRow);
    return s;
}

std::string genericRegionMMR(const Bitmap& b, uint32_t x, uint32_t y) {
    // Flag 0x01 selects MMR coding, which uses no template, so no adaptive pixel bytes follow.
    return regionInfo(b.width, b.height, x, y) + char(0x01) + g4(b);
}

std::string genericRegionArith(const Bitmap& b, uint32_t x, uint32_t y, int templ, bool tpgdon) {
    std::string s = regionInfo(b.width, b.height, x, y);
    // Template 2 with typical prediction gives 0x0C. The adaptive pixel bytes come next, eight for
    // template 0 and two for the others.
    s += char((templ << 1) | (tpgdon ? 0x08 : 0));
    s += adaptivePixels(templ);
    Coder c;
    std::vector<Context> cx(size_t(1) << 16);
    codeGeneric(c, cx, b, templ, tpgdon);
    return s + c.finish();
}

std::string symbolDictionary(const std::vector<Bitmap>& symbols, int templ) {
    std::string s;
    be16(s, uint32_t(templ) << 10);
    s += adaptivePixels(templ);
    // The exported count, then the new count: equal, since every symbol is new and exported.
    be32(s, uint32_t(symbols.size()));
    be32(s, uint32_t(symbols.size()));
    Coder c;
    IntCoder dh, dw, ex;
    // Shared by all the symbols, so each bitmap is coded with the statistics left by those before
    // it.
    std::vector<Context> gb(size_t(1) << 16);
    // Height classes in the order given: the caller lists symbols by height.
    uint32_t height = 0;
    for (size_t i = 0; i < symbols.size();) {
        if (i && symbols[i].height < symbols[i - 1].height) throw std::runtime_error("symbols must come by height");
        // Heights and widths are coded as differences. Symbols of 4x7, 7x7 and 10x11 code height
        // 7, widths 4 and 3, out of band, then height 4, width 10, out of band.
        dh.encode(c, int32_t(symbols[i].height - height));
        height = symbols[i].height;
        uint32_t width = 0;
        for (; i < symbols.size() && symbols[i].height == height; ++i) {
            dw.encode(c, int32_t(symbols[i].width) - int32_t(width));
            width = symbols[i].width;
            codeGeneric(c, gb, symbols[i], templ, false);
        }
        dw.encode(c, 0, true);
    }
    // Export flags: a run of none, then all.
    ex.encode(c, 0);
    ex.encode(c, int32_t(symbols.size()));
    return s + c.finish();
}

std::string textRegion(uint32_t width, uint32_t height, uint32_t x, uint32_t y, const std::vector<Instance>& instances,
                       const std::vector<Bitmap>& symbols) {
    std::string s = regionInfo(width, height, x, y);
    be16(s, 0x0010);  // reference corner top left, one strip a row, OR
    be32(s, uint32_t(instances.size()));
    // The fewest bits that can number every symbol: 3 for five symbols, 0 for one. The reader
    // derives the same length from the dictionary.
    int codeLength = 0;
    while ((size_t(1) << codeLength) < symbols.size()) ++codeLength;
    Coder c;
    IntCoder dt, fs, ds, it;
    IdCoder id(codeLength);
    // The map yields the rows in ascending order, whatever the order of the instances.
    std::map<int32_t, std::vector<Instance>> strips;  // by T, then S
    for (const Instance& i : instances) strips[i.y].push_back(i);
    // The starting row, sent ahead of the first strip; the strips' differences count from it.
    dt.encode(c, 0);
    int32_t stripT = 0, firstS = 0;
    for (auto& [t, row] : strips) {
        std::sort(row.begin(), row.end(), [](const Instance& a, const Instance& b) { return a.x < b.x; });
        dt.encode(c, t - stripT);
        stripT = t;
        int32_t curS = 0;
        for (size_t k = 0; k < row.size(); ++k) {
            if (k == 0) {
                // The first symbol of a row is placed relative to the first symbol of the previous
                // row, not to the last symbol placed.
                fs.encode(c, row[k].x - firstS);
                firstS = row[k].x;
            } else {
                ds.encode(c, row[k].x - curS);
            }
            id.encode(c, row[k].symbol);
            // The position moves on to the symbol's last column, width - 1. A symbol 4 wide at x =
            // 2 leaves 5, so the next one at x = 25 is coded as 20.
            curS = row[k].x + int32_t(symbols[row[k].symbol].width) - 1;
        }
        ds.encode(c, 0, true);
    }
    (void)it;
    return s + c.finish();
}

std::vector<Case> cases() {
    std::vector<Case> out;
    auto pageOf = [](uint32_t w, uint32_t h, const std::string& regionData, int type = kImmediateGenericRegion) {
        return segment(1, kPageInformation, {}, 1, pageInformation(w, h)) + segment(2, type, {}, 1, regionData) +
               segment(3, kEndOfPage, {}, 1, "");
    };
    {
        const Bitmap b = textLike(203, 61, 1);
        out.push_back({"mmr", "", pageOf(203, 61, genericRegionMMR(b, 0, 0)), b});
    }
    for (int templ = 0; templ < 4; ++templ)
        for (bool tp : {false, true}) {
            const Bitmap b = textLike(97 + templ * 13, 45, uint32_t(templ + 7));
            // The page is larger than the region, which sits at (5, 2), so a decoder that ignores
            // the region's position gives a different page.
            Bitmap page(b.width + 6, b.height + 3);
            page.draw(b, 5, 2);
            out.push_back({"template " + std::to_string(templ) + (tp ? " typical" : ""), "",
                           pageOf(page.width, page.height, genericRegionArith(b, 5, 2, templ, tp)), page});
        }
    {
        // Symbols by height, a dictionary in the globals, a text region on the page.
        std::vector<Bitmap> symbols;
        // At heights 7, 11 and 15 textLike() has no room for glyphs, so each symbol is its bar and
        // its black last row. The heights never decrease, as symbolDictionary() requires.
        for (uint32_t i = 0; i < 5; ++i) symbols.push_back(textLike(4 + i * 3, 7 + (i / 2) * 4, 20 + i));
        for (uint32_t i = 0; i < 5; ++i) symbols[i].set(0, 0, 1), symbols[i].set(symbols[i].width - 1, symbols[i].height - 1, 1);
        std::vector<Instance> placed;
        Bitmap page(120, 40);
        uint32_t k = 0;
        for (int32_t row : {3, 21})
            for (int32_t x = 2; x + 20 < 120; x += 23, ++k) {
                const uint32_t sym = k % 5;
                placed.push_back({sym, x, row});
                page.draw(symbols[sym], x, row);
            }
        // Number 0 is what the text region refers to, and page 0 ties the dictionary to no single
        // page.
        const std::string globals = segment(0, kSymbolDictionary, {}, 0, symbolDictionary(symbols, 1));
        const std::string pageStream = segment(1, kPageInformation, {}, 1, pageInformation(120, 40)) +
                                       segment(2, kImmediateTextRegion, {0}, 1, textRegion(120, 40, 0, 0, placed, symbols)) +
                                       segment(3, kEndOfPage, {}, 1, "");
        out.push_back({"symbols in the globals", globals, pageStream, page});
    }
    {
        // A page of unknown height: three stripes of 16 rows, the last one short.
        const Bitmap all = textLike(77, 41, 5);
        std::string s = segment(1, kPageInformation, {}, 1, pageInformation(77, kUnknownHeight, 16));
        uint32_t n = 2;
        // 41 rows make stripes of 16, 16 and 9 that end at rows 15, 31 and 40; the last of these
        // ends gives the page its height.
        for (uint32_t top = 0; top < all.height; top += 16) {
            const uint32_t h = std::min<uint32_t>(16, all.height - top);
            Bitmap stripe(77, h);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < 77; ++x) stripe.set(x, y, all.at(x, top + y));
            // Each stripe is a region of its own with a fresh coder, so its first row is compared
            // with white, not with the stripe above.
            s += segment(n++, kImmediateGenericRegion, {}, 1, genericRegionArith(stripe, 0, top, 0, true));
            s += segment(n++, kEndOfStripe, {}, 1, endOfStripe(top + h - 1));
        }
        s += segment(n, kEndOfPage, {}, 1, "");
        out.push_back({"unknown height", "", s, all});
    }
    return out;
}

std::string asFile(const std::string& globals, const std::string& page) {
    std::string s("\x97\x4a\x42\x32\x0d\x0a\x1a\x0a", 8);
    s += char(0x01);  // sequential, page count known
    be32(s, 1);
    // The globals go first because the page's segments refer back to them by number; the two
    // strings must not reuse a number.
    return s + globals + page;
}

}  // namespace KPL::test::jbig2
