#include "faxfixtures.h"

#include <tiffio.h>

#include <cctype>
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

std::string ps(const std::string& s) {
    std::string out = "(";
    for (char c : s) {
        if (c == '(' || c == ')' || c == '\\') out += '\\';
        out += c;
    }
    return out + ")";
}

// The PostScript of a page of text: a heading, paragraphs of words, a rule,
// a small-print footer; deterministic.
std::string textPageProgram() {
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
    std::string s = "%!PS\n/Helvetica-Bold findfont 18 scalefont setfont 72 770 moveto (Facsimile transmission) show\n"
                    "/Helvetica findfont 9 scalefont setfont 400 790 moveto (Page 1 of 1) show\n"
                    "0.8 setlinewidth 72 758 moveto 523 758 lineto stroke\n";
    double y = 740;
    for (int para = 0; para < 6; ++para) {
        const char* font = para == 3 ? "/Courier" : "/Times-Roman";
        s += std::string(font) + " findfont 10.5 scalefont setfont\n";
        const int lines = 6 + int(next() % 5);
        for (int l = 0; l < lines && y > 110; ++l) {
            std::string line;
            while (line.size() < 88) line += std::string(words[next() % (sizeof words / sizeof *words)]) + " ";
            s += "72 " + std::to_string(y) + " moveto " + ps(line) + " show\n";
            y -= 13;
        }
        y -= 12;
        if (para == 2) {
            s += "/Helvetica-Bold findfont 12 scalefont setfont 72 " + std::to_string(y) + " moveto (Details) show\n";
            y -= 18;
        }
    }
    s += "0.4 setlinewidth 72 96 moveto 523 96 lineto stroke\n/Times-Italic findfont 7 scalefont setfont\n";
    for (int l = 0; l < 3; ++l) {
        s += "72 " + std::to_string(84 - 9 * l) + " moveto " +
             ps("This facsimile is intended only for the addressee; line " + std::to_string(l + 1) + ".") + " show\n";
    }
    return s + "showpage\n";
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
        TempDir dir;
        writeFile(dir.file("page.ps"), textPageProgram());
        std::string log;
        const int rc = run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pbmraw -r300 -g2480x3508 -o " + dir.file("page.pbm") +
                               " " + dir.file("page.ps"),
                           &log);
        if (rc != 0) throw std::runtime_error("Ghostscript did not render the text page: " + log);
        Bitmap b = readPBM(readFile(dir.file("page.pbm")));
        if (b.width != 2480 || b.height != 3508) throw std::runtime_error("the text page has another size");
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

std::vector<std::string> ghostscriptEncode(const Bitmap& b, const std::vector<std::string>& entries) {
    TempDir dir;
    writeFile(dir.file("black0.bin"), b.packedInverted());
    writeFile(dir.file("black1.bin"), b.packed());
    std::string prog = "/buf 65536 string def\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        const bool black1 = entries[i].find("/BlackIs1 true") != std::string::npos;
        prog += "/src " + ps(dir.file(black1 ? "black1.bin" : "black0.bin")) + " (r) file def\n/dst " +
                ps(dir.file("out" + std::to_string(i) + ".bin")) + " (w) file def\n/enc dst << /Columns " +
                std::to_string(b.width) + " " + entries[i] +
                " >> /CCITTFaxEncode filter def\n"
                "{ src buf readstring exch enc exch writestring not { exit } if } loop\n"
                "enc closefile dst closefile src closefile\n";
    }
    writeFile(dir.file("enc.ps"), prog);
    std::string log;
    const int rc = run("gs -q -dSAFER -dBATCH -dNOPAUSE -dNODISPLAY --permit-file-all=" + dir.path() + "/ " + dir.file("enc.ps"),
                       &log);
    if (rc != 0) throw std::runtime_error("Ghostscript did not encode: " + log);
    std::vector<std::string> out;
    for (size_t i = 0; i < entries.size(); ++i) out.push_back(readFile(dir.file("out" + std::to_string(i) + ".bin")));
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
