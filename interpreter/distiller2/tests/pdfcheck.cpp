/*
 * Runs PDF and PostScript tools through the shell, reads back the logs and gray pages they leave
 * in /tmp, and scores page images against each other. runTool carries out the commands, and
 * readPgm turns the page files into Gray images for gsPages and popplerPages. The scratch names
 * are the state these functions share: they are fixed within a process, so calls must follow one
 * another and page files are removed once read. expectPagesLikeSource joins the parts by rendering
 * two files and comparing them with psnrBox4.
 */
#include "pdfcheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace disttest {

namespace {

// The process id keeps test programs running side by side apart, but the same name asked for twice
// in one process is the same file.
std::string scratch(const std::string& name) { return "/tmp/distcheck-" + std::to_string(::getpid()) + "-" + name; }

// A file that cannot be opened gives an empty string, which readPgm then refuses as too short.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads the binary form, P5, whose header is width, height and largest value, with comments from #
// to the line end allowed between them. On false the size in *out may already have been
// overwritten.
bool readPgm(const std::string& path, Gray* out) {
    const std::string s = slurp(path);
    if (s.size() < 2 || s[0] != 'P' || s[1] != '5') return false;
    size_t at = 2;
    int values[3];
    for (int& v : values) {
        while (at < s.size() && (std::isspace(static_cast<unsigned char>(s[at])) || s[at] == '#')) {
            if (s[at] == '#')
                while (at < s.size() && s[at] != '\n') ++at;
            else
                ++at;
        }
        v = 0;
        while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) v = v * 10 + (s[at++] - '0');
    }
    // Exactly one whitespace byte ends the header. Skipping more would eat pixels whose value
    // happens to be that of a space or newline.
    ++at;
    out->width = values[0];
    out->height = values[1];
    // A largest value of 255 means one byte per pixel, which the size check and the copy below
    // rely on.
    if (values[2] != 255 || s.size() < at + size_t(out->width) * size_t(out->height)) return false;
    out->pixels.assign(s.begin() + long(at), s.begin() + long(at) + long(out->width) * out->height);
    return true;
}

}  // namespace

int runTool(const std::string& command, std::string* log) {
    const std::string out = scratch("tool.txt");
    // The value is std::system's own, on POSIX a wait status in which exit code 1 reads as 256, so
    // callers compare it with 0 only.
    const int rc = std::system((command + " > " + out + " 2>&1").c_str());
    if (log) *log = slurp(out);
    std::remove(out.c_str());
    return rc;
}

std::string checkPdf(const std::string& path) {
    std::string failed, log;
    // A failure does not stop the later tools, so the result gathers what each of them said. qpdf
    // also exits nonzero for mere warnings, which therefore count as failures.
    if (runTool("qpdf --check " + path, &log) != 0) failed += "qpdf --check: " + log + "\n";
    // The log is searched too, because a renderer can report an error and still exit with 0.
    if (runTool("pdftoppm -r 36 -gray " + path + " " + scratch("ppm"), &log) != 0 || log.find("Error") != std::string::npos)
        failed += "pdftoppm: " + log + "\n";
    if (runTool("mutool draw -r 36 -o " + scratch("mu%d.png") + " " + path, &log) != 0 ||
        log.find("error") != std::string::npos)
        failed += "mutool draw: " + log + "\n";
    runTool("rm -f " + scratch("ppm") + "* " + scratch("mu") + "*", nullptr);
    return failed;
}

std::vector<Gray> gsPages(const std::string& path, int dpi, const std::string& options) {
    std::vector<Gray> pages;
    const std::string pattern = scratch("gs%03d.pgm");
    std::string log;
    if (runTool("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pgmraw " + options + " -r" + std::to_string(dpi) + " -o " +
                    pattern + " " + path,
                &log) != 0)
        return pages;
    // The page count is not known beforehand, so the first number without a readable file ends the
    // loop. Removing each file keeps a later, shorter document from picking up old pages.
    for (int n = 1;; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "gs%03d.pgm", n);
        Gray g;
        if (!readPgm(scratch(name), &g)) break;
        pages.push_back(std::move(g));
        std::remove(scratch(name).c_str());
    }
    return pages;
}

std::vector<Gray> popplerPages(const std::string& path, int dpi, const std::string& options) {
    std::vector<Gray> pages;
    const std::string root = scratch("pp");
    std::string log;
    if (runTool("pdftoppm -gray " + options + " -r " + std::to_string(dpi) + " " + path + " " + root, &log) != 0) return pages;
    // pdftoppm pads the page number to the width of the page count.
    for (int n = 1;; ++n) {
        Gray g;
        bool found = false;
        // Page 1 of a 12-page file is named -01, found at width 2; page 12 is already found at
        // width 1.
        for (int width = 1; width <= 4 && !found; ++width) {
            char name[32];
            std::snprintf(name, sizeof name, "-%0*d.pgm", width, n);
            if (readPgm(root + name, &g)) {
                found = true;
                std::remove((root + name).c_str());
            }
        }
        if (!found) break;
        pages.push_back(std::move(g));
    }
    return pages;
}

std::vector<std::vector<double>> mediaBoxes(const std::string& pdf) {
    std::vector<std::vector<double>> boxes;
    for (size_t at = pdf.find("/MediaBox["); at != std::string::npos; at = pdf.find("/MediaBox[", at + 1)) {
        const size_t end = pdf.find(']', at);
        if (end == std::string::npos) break;
        std::vector<double> box;
        // The 10 is the length of the searched text, bracket included, so the numbers start right
        // after it.
        const std::string text = pdf.substr(at + 10, end - at - 10);
        const char* p = text.c_str();
        for (char* next = nullptr;; p = next) {
            const double v = std::strtod(p, &next);
            // strtod leaves next at p when no number follows, which ends the box.
            if (next == p) break;
            box.push_back(v);
        }
        boxes.push_back(box);
    }
    return boxes;
}

std::string pdfOf(const std::vector<std::string>& objects) {
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t k = 0; k < objects.size(); ++k) {
        // The offset is taken before the object is added, so it points at the object's number, as
        // the table requires.
        offsets.push_back(out.size());
        out += std::to_string(k + 1) + " 0 obj\n" + objects[k] + "\nendobj\n";
    }
    const size_t xref = out.size();
    // The count is one more than the objects because entry 0 heads the list of free entries.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        char line[24];
        // Each entry must be exactly 20 bytes, which the space before the newline completes.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

double psnrBox4(const Gray& a, const Gray& b) {
    // Pages under 4 pixels either way also score 0, so at least one cell exists for the division
    // below.
    if (a.width != b.width || a.height != b.height || a.width < 4 || a.height < 4) return 0;
    double sum = 0;
    int64_t cells = 0;
    // Only whole cells count: a width of 10 gives two cells and leaves out the last two columns.
    for (int y = 0; y + 4 <= a.height; y += 4)
        for (int x = 0; x + 4 <= a.width; x += 4) {
            double p = 0, q = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) {
                    p += a.pixels[size_t(y + j) * size_t(a.width) + size_t(x + i)];
                    q += b.pixels[size_t(y + j) * size_t(b.width) + size_t(x + i)];
                }
            const double d = (p - q) / 16;
            sum += d * d;
            ++cells;
        }
    const double mse = sum / double(cells);
    // Equal pages would divide by zero, so they score 99. Cells that all differ by 10 give a mean
    // square of 100 and about 28.1 dB.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

void expectPagesLikeSource(const std::string& pdf, const std::string& source, size_t pages, double floor) {
    const auto written = gsPages(pdf, 72);
    // Both calls use the same scratch names, which works because the first has its pages in memory
    // before the second starts.
    const auto expected = gsPages(source, 72);
    EXPECT_EQ(written.size(), pages);
    EXPECT_EQ(expected.size(), pages);
    // A wrong page count is reported above, and the pages that both files do have are still
    // compared.
    for (size_t n = 0; n < pages && n < written.size() && n < expected.size(); ++n)
        EXPECT_GE(psnrBox4(written[n], expected[n]), floor) << "page " << n + 1;
    std::remove(pdf.c_str());
    std::remove(source.c_str());
}

}  // namespace disttest
