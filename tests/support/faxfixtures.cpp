#include "faxfixtures.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <sstream>
#include <stdexcept>

#include "jpxfixtures.h"

namespace KPL::test::fax {

namespace {

using KPL::test::jpx::readFile;
using KPL::test::jpx::run;
using KPL::test::jpx::TempDir;
using KPL::test::jpx::writeFile;

// Writes runs of alternating colour (the first white) along the bitmap's
// rows. A run that does not fit the rest of a row starts the next one whole,
// the rest of the row taking the colour before it.
class RunWriter {
public:
    explicit RunWriter(Bitmap* b) : m_b(b) {}
    void add(uint32_t length) {
        if (m_y >= m_b->height) return;
        if (length > m_b->width - m_x) {
            for (uint32_t x = m_x; x < m_b->width; ++x) m_b->set(x, m_y, m_black ^ 1);
            newRow();
            if (m_y >= m_b->height) return;
        }
        for (uint32_t i = 0; i < length; ++i) m_b->set(m_x + i, m_y, m_black);
        m_x += length;
        if (m_x == m_b->width) newRow();
        m_black ^= 1;
    }
    // Ends the row (white to its end) and starts the next black.
    void newRowStartingBlack() {
        if (m_x > 0) newRow();
        m_black = 1;
    }
    uint32_t rowsUsed() const { return m_x > 0 ? m_y + 1 : m_y; }

private:
    void newRow() {
        m_x = 0;
        ++m_y;
    }
    Bitmap* m_b;
    uint32_t m_x = 0, m_y = 0;
    int m_black = 0;
};

std::vector<uint32_t> runLengths() {
    std::vector<uint32_t> v;
    for (uint32_t i = 1; i < 64; ++i) v.push_back(i);
    for (uint32_t m = 64; m <= 2560; m += 64)
        for (uint32_t t : {0u, 1u, 37u, 63u}) v.push_back(m + t);
    for (uint32_t n : {2561u, 2600u, 2623u, 2624u, 3000u, 4000u, 5119u, 5120u, 5121u, 5183u, 5184u, 5900u}) v.push_back(n);
    return v;
}

// Draws text and rules on a page bitmap at 300 dpi in PostScript's terms
// (points, y up from the bottom), glyphs rasterised by FreeType from the
// URW base 35 fonts without anti-aliasing.
class PagePainter {
public:
    explicit PagePainter(Bitmap* b) : m_b(b) {
        if (FT_Init_FreeType(&m_library) != 0) throw std::runtime_error("FreeType does not start");
    }
    ~PagePainter() {
        for (auto& [name, face] : m_faces) FT_Done_Face(face);
        FT_Done_FreeType(m_library);
    }
    PagePainter(const PagePainter&) = delete;
    PagePainter& operator=(const PagePainter&) = delete;

    void setFont(const std::string& file, double size) {
        auto it = m_faces.find(file);
        if (it == m_faces.end()) {
            FT_Face face = nullptr;
            const std::string path = "/usr/share/fonts/opentype/urw-base35/" + file + ".otf";
            if (FT_New_Face(m_library, path.c_str(), 0, &face) != 0)
                throw std::runtime_error("no font " + path + " (fonts-urw-base35 comes with scripts/install-deps.sh)");
            it = m_faces.emplace(file, face).first;
        }
        m_face = it->second;
        FT_Set_Char_Size(m_face, 0, FT_F26Dot6(size * 64 + 0.5), kDpi, kDpi);
    }
    void show(double x, double y, const std::string& text) {
        double penX = x * kDpi / 72.0;
        const int baseline = int(std::lround((kPageHeight - y) * kDpi / 72.0));
        for (char c : text) {
            if (FT_Load_Char(m_face, FT_ULong(uint8_t(c)), FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0) continue;
            const FT_GlyphSlot g = m_face->glyph;
            const FT_Bitmap& bm = g->bitmap;
            const int left = int(std::lround(penX)) + g->bitmap_left, top = baseline - g->bitmap_top;
            for (unsigned row = 0; row < bm.rows; ++row)
                for (unsigned col = 0; col < bm.width; ++col)
                    if ((bm.buffer[row * unsigned(bm.pitch) + col / 8] >> (7 - col % 8)) & 1) put(left + int(col), top + int(row));
            penX += double(g->linearHoriAdvance) / 65536.0;
        }
    }
    // A horizontal rule of the width (points) centred on y.
    void rule(double x0, double x1, double y, double width) {
        const double k = kDpi / 72.0;
        const int top = int(std::lround((kPageHeight - y - width / 2) * k));
        const int bottom = std::max(top + 1, int(std::lround((kPageHeight - y + width / 2) * k)));
        for (int py = top; py < bottom; ++py)
            for (int px = int(std::lround(x0 * k)); px < int(std::lround(x1 * k)); ++px) put(px, py);
    }

    static constexpr unsigned kDpi = 300;
    static constexpr double kPageHeight = 842;

private:
    void put(int x, int y) {
        if (x >= 0 && y >= 0 && uint32_t(x) < m_b->width && uint32_t(y) < m_b->height) m_b->set(uint32_t(x), uint32_t(y), 1);
    }
    Bitmap* m_b;
    FT_Library m_library = nullptr;
    FT_Face m_face = nullptr;
    std::map<std::string, FT_Face> m_faces;
};

// A page of text: a heading, paragraphs of words, a rule, a small-print
// footer; deterministic.
void paintTextPage(PagePainter& p) {
    static const char* const words[] = {
        "the",     "filter",   "decodes", "rows",    "of",      "fax",      "data",     "scanned",  "pages",
        "carry",   "their",    "images",  "as",      "runs",    "white",    "black",    "each",     "line",
        "against", "one",      "before",  "it",      "codes",   "modes",    "and",      "bits",     "document",
        "reader",  "printer",  "office",  "letter",  "invoice", "Quantity", "Amount",   "Total",    "Number",
        "page",    "received", "sent",    "copy",    "signed",  "dated",    "January",  "February", "1994",
        "2003",    "No.",      "Ref.",    "A4",      "300",     "dpi",      "(cont.)",  "Mr.",      "Ltd.",
    };
    uint32_t r = 12345;
    auto next = [&] { return r = r * 1103515245u + 12345u, (r >> 16) & 0x7FFF; };
    p.setFont("NimbusSans-Bold", 18);
    p.show(72, 770, "Facsimile transmission");
    p.setFont("NimbusSans-Regular", 9);
    p.show(400, 790, "Page 1 of 1");
    p.rule(72, 523, 758, 0.8);
    double y = 740;
    for (int para = 0; para < 6; ++para) {
        p.setFont(para == 3 ? "NimbusMonoPS-Regular" : "NimbusRoman-Regular", 10.5);
        const int lines = 6 + int(next() % 5);
        for (int l = 0; l < lines && y > 110; ++l) {
            std::string line;
            while (line.size() < 88) line += std::string(words[next() % (sizeof words / sizeof *words)]) + " ";
            p.show(72, y, line);
            y -= 13;
        }
        y -= 12;
        if (para == 2) {
            p.setFont("NimbusSans-Bold", 12);
            p.show(72, y, "Details");
            y -= 18;
        }
    }
    p.rule(72, 523, 96, 0.4);
    p.setFont("NimbusRoman-Italic", 7);
    for (int l = 0; l < 3; ++l)
        p.show(72, 84 - 9 * l, "This facsimile is intended only for the addressee; line " + std::to_string(l + 1) + ".");
}

}  // namespace

Bitmap runs() {
    Bitmap b(6000, 200);
    RunWriter w(&b);
    const std::vector<uint32_t> lengths = runLengths();
    for (int pass = 0; pass < 2; ++pass) {
        // The second pass starts black: each length comes in both colours.
        if (pass == 1) w.newRowStartingBlack();
        for (uint32_t n : lengths) w.add(n);
    }
    Bitmap out(b.width, w.rowsUsed());
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x) out.set(x, y, b.at(x, y));
    return out;
}

Bitmap patterns(uint32_t width) {
    Bitmap b(width, 16);
    uint32_t r = width * 2654435761u + 7;
    auto next = [&] { return r = r * 1103515245u + 12345u, (r >> 16) & 0x7FFF; };
    for (uint32_t x = 0; x < width; ++x) {
        b.set(x, 1, 1);                    // all black
        b.set(x, 2, x % 2 == 0);           // alternating, black first
        b.set(x, 3, x % 2 == 1);           // alternating, white first
        b.set(x, 4, (x / 2) % 2 == 0);     // checks of two pixels
        b.set(x, 5, (x / 2) % 2 == 1);
        b.set(x, 7, x % 2 == 0);           // alternating after white (row 6)
        b.set(x, 9, x == 0 || x == width - 1);
        b.set(x, 10, 1);                   // black again after a sparse row
        for (uint32_t y = 11; y < 15; ++y) b.set(x, y, (next() & 3) == 0);
    }
    // Row 0, 6, 8 and 15 stay white.
    return b;
}

const Bitmap& textPage() {
    static const Bitmap page = [] {
        Bitmap b(2480, 3508);
        PagePainter painter(&b);
        paintTextPage(painter);
        return b;
    }();
    return page;
}

Bitmap readPBM(const std::string& pbm) {
    if (pbm.compare(0, 2, "P4") != 0) throw std::runtime_error("not a PBM (P4) file");
    size_t at = 2;
    auto number = [&] {
        while (at < pbm.size() && (std::isspace(uint8_t(pbm[at])) || pbm[at] == '#')) {
            if (pbm[at] == '#')
                while (at < pbm.size() && pbm[at] != '\n') ++at;
            else
                ++at;
        }
        uint32_t v = 0;
        while (at < pbm.size() && std::isdigit(uint8_t(pbm[at]))) v = v * 10 + uint32_t(pbm[at++] - '0');
        return v;
    };
    const uint32_t w = number(), h = number();
    ++at;
    const size_t stride = (w + 7) / 8;
    if (pbm.size() < at + stride * h) throw std::runtime_error("a PBM file cut short");
    Bitmap b(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) b.set(x, y, (uint8_t(pbm[at + y * stride + x / 8]) >> (7 - x % 8)) & 1);
    return b;
}

namespace {

// The bits of a string, first the most significant of each byte.
int bitAt(const std::string& s, size_t i) { return (uint8_t(s[i / 8]) >> (7 - i % 8)) & 1; }

class BitWriter {
public:
    void put(uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) bit((code >> i) & 1);
    }
    void copy(const std::string& from, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) bit(bitAt(from, i));
    }
    // Zeros to the next byte, or so that a code of the length ends on one.
    void alignEnd(int length) {
        while ((m_size + size_t(length)) % 8) bit(0);
    }
    std::string bytes() {
        alignEnd(0);
        return m_out;
    }

private:
    void bit(int b) {
        if (m_size % 8 == 0) m_out += '\0';
        if (b) m_out.back() = char(uint8_t(m_out.back()) | (0x80 >> (m_size % 8)));
        ++m_size;
    }
    std::string m_out;
    size_t m_size = 0;
};

// One row's codes in libtiff's data: bits [begin, end), and whether they are
// two-dimensional (the tag after the row's EOL is 0).
struct RowCode {
    size_t begin = 0, end = 0;
    bool twoD = false;
};

// The rows of libtiff's G3 data (an EOL before every row, no fill, a tag
// after each EOL when the data are 2-D). No row code holds eleven zeros in a
// row, so an EOL is the eleven zeros before a 1; a row ends where its
// successor's EOL begins, and the last row, not followed by an EOL, is left
// out: the bitmaps given have a white row more.
std::vector<RowCode> rowCodes(const std::string& data, bool tags) {
    std::vector<RowCode> rows;
    int zeros = 0;
    bool inRow = false;
    for (size_t i = 0; i < data.size() * 8; ++i) {
        if (!bitAt(data, i)) {
            ++zeros;
            continue;
        }
        if (zeros >= 11) {
            if (inRow) rows.back().end = i - 11;
            RowCode row;
            row.begin = i + 1;
            if (tags) {
                if (row.begin >= data.size() * 8) break;
                row.twoD = bitAt(data, row.begin) == 0;
                ++row.begin;
                ++i;
            }
            rows.push_back(row);
            inRow = true;
        }
        zeros = 0;
    }
    if (!rows.empty()) rows.pop_back();
    return rows;
}

// The bitmap with white rows above it and one white row below.
Bitmap framed(const Bitmap& b, uint32_t above) {
    Bitmap out(b.width, b.height + above + 1);
    for (uint32_t y = 0; y < b.height; ++y)
        for (uint32_t x = 0; x < b.width; ++x) out.set(x, y + above, b.at(x, y));
    return out;
}

std::string singleStrip(const Bitmap& b, const std::string& scheme) {
    const std::vector<Strip> strips = libtiffStrips(libtiffFile(b, scheme, b.height));
    if (strips.size() != 1) throw std::runtime_error("tiffcp wrote more than one strip");
    return strips[0].data;
}

struct Entries {
    int64_t k = 0;
    bool endOfLine = false, byteAlign = false, endOfBlock = true;
};

Entries parseEntries(const std::string& text) {
    Entries e;
    std::istringstream words(text);
    std::string key, value;
    while (words >> key >> value) {
        if (key == "/K") e.k = std::stoll(value);
        else if (key == "/EndOfLine") e.endOfLine = value == "true";
        else if (key == "/EncodedByteAlign") e.byteAlign = value == "true";
        else if (key == "/EndOfBlock") e.endOfBlock = value != "false";
        else if (key != "/Rows" && key != "/BlackIs1" && key != "/DamagedRowsBeforeError")
            throw std::runtime_error("no fax encoding for the entry " + key);
    }
    return e;
}

constexpr uint32_t kEol = 1;
constexpr int kEolLength = 12;

}  // namespace

std::vector<std::string> libtiffEncode(const Bitmap& b, const std::vector<std::string>& entries) {
    // 1-D codes of every row, and 2-D ones against the row above (white above
    // the first, as in G4 data): libtiff codes every K-th row of its 2-D data
    // one-dimensionally, so the rows come from two runs a row apart.
    const std::string oneD = singleStrip(framed(b, 0), "g3");
    const std::vector<RowCode> rows1 = rowCodes(oneD, false);
    std::string twoD[2];
    std::vector<RowCode> rows2[2];
    for (uint32_t p = 0; p < 2; ++p) {
        twoD[p] = singleStrip(framed(b, p + 1), "g3:2d");
        rows2[p] = rowCodes(twoD[p], true);
    }
    if (rows1.size() != b.height || rows2[0].size() != b.height + 1 || rows2[1].size() != b.height + 2)
        throw std::runtime_error("libtiff's fax data have another number of rows");
    std::vector<std::pair<const std::string*, RowCode>> code2(b.height);
    for (uint32_t y = 0; y < b.height; ++y) {
        const RowCode& a = rows2[0][y + 1];
        const RowCode& c = rows2[1][y + 2];
        if (a.twoD) code2[y] = {&twoD[0], a};
        else if (c.twoD) code2[y] = {&twoD[1], c};
        else throw std::runtime_error("libtiff coded no row of two runs two-dimensionally");
    }
    std::vector<std::string> out;
    for (const std::string& text : entries) {
        const Entries e = parseEntries(text);
        BitWriter w;
        for (uint32_t y = 0; y < b.height; ++y) {
            const bool isOneD = e.k == 0 || (e.k > 0 && y % uint64_t(e.k) == 0);
            if (e.endOfLine) {
                // Aligned EOLs end on a byte.
                if (e.byteAlign) w.alignEnd(kEolLength);
                w.put(kEol, kEolLength);
                if (e.k > 0) w.put(isOneD ? 1 : 0, 1);
            } else if (e.byteAlign) {
                w.alignEnd(0);
            }
            if (isOneD) w.copy(oneD, rows1[y].begin, rows1[y].end);
            else w.copy(*code2[y].first, code2[y].second.begin, code2[y].second.end);
        }
        if (e.endOfBlock) {
            // RTC, six EOLs (each with a tag of 1 when K > 0), or EOFB, two,
            // aligned data starting them on a byte.
            if (e.byteAlign) w.alignEnd(0);
            for (int i = 0; i < (e.k < 0 ? 2 : 6); ++i) {
                w.put(kEol, kEolLength);
                if (e.k > 0) w.put(1, 1);
            }
        }
        out.push_back(w.bytes());
    }
    return out;
}

std::string libtiffFile(const Bitmap& b, const std::string& scheme, uint32_t rowsPerStrip) {
    TempDir dir;
    const std::string in = dir.file("in.tif"), out = dir.file("out.tif");
    TIFF* t = TIFFOpen(in.c_str(), "w");
    if (!t) throw std::runtime_error("libtiff cannot write");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, b.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, b.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, b.height);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    const std::string rows = b.packed();
    const size_t stride = (b.width + 7) / 8;
    for (uint32_t y = 0; y < b.height; ++y) TIFFWriteScanline(t, const_cast<char*>(rows.data() + y * stride), y, 0);
    TIFFClose(t);
    std::string log;
    const std::string strips = rowsPerStrip ? " -r " + std::to_string(rowsPerStrip) : "";
    if (run("tiffcp -c " + scheme + strips + " " + in + " " + out, &log) != 0)
        throw std::runtime_error("tiffcp failed: " + log);
    return readFile(out);
}

std::vector<Strip> libtiffStrips(const std::string& tiff) {
    TempDir dir;
    writeFile(dir.file("t.tif"), tiff);
    TIFF* t = TIFFOpen(dir.file("t.tif").c_str(), "r");
    if (!t) throw std::runtime_error("libtiff cannot read its file");
    uint32_t height = 0, perStrip = 0;
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &perStrip);
    std::vector<Strip> out;
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
        Strip st;
        const tmsize_t n = TIFFRawStripSize(t, s);
        st.data.resize(size_t(n > 0 ? n : 0));
        if (n > 0 && TIFFReadRawStrip(t, s, st.data.data(), n) != n) {
            TIFFClose(t);
            throw std::runtime_error("libtiff cannot read a strip");
        }
        const uint32_t first = s * perStrip;
        st.rows = height - first < perStrip ? height - first : perStrip;
        out.push_back(std::move(st));
    }
    TIFFClose(t);
    return out;
}

}  // namespace KPL::test::fax
