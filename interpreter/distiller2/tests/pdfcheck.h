// Checks a written PDF with the peer tools and compares its pages, as gs
// renders them, with gs's pages of the PostScript it stands for.
#pragma once

#include <string>
#include <vector>

namespace disttest {

struct Gray {
    int width = 0, height = 0;
    std::vector<unsigned char> pixels;
};

// Runs a shell command; its exit status, with its output in *log.
int runTool(const std::string& command, std::string* log);
// qpdf --check, pdftoppm and mutool draw on the file: "" when all pass, else what failed.
std::string checkPdf(const std::string& path);
// The pages gs renders of a PDF or PostScript file at the resolution, gray
// (`options` go on gs's command line).
std::vector<Gray> gsPages(const std::string& path, int dpi, const std::string& options = "");
// The pages pdftoppm renders of a PDF file at the resolution, gray (`options` go on its command line).
std::vector<Gray> popplerPages(const std::string& path, int dpi, const std::string& options = "");
// The numbers of each "/MediaBox[...]" of an uncompressed file, in the order written.
std::vector<std::vector<double>> mediaBoxes(const std::string& pdf);
// A PDF file of the objects given (numbered from 1, the first the catalog), its
// cross-reference table made.
std::string pdfOf(const std::vector<std::string>& objects);
// PSNR in dB of two pages after a 4 x 4 box average (0 when the sizes differ).
double psnrBox4(const Gray& a, const Gray& b);
// Expects gs to render `pages` pages of both files, each page of the PDF within
// `floor` dB of the source's; the two files are removed after.
void expectPagesLikeSource(const std::string& pdf, const std::string& source, size_t pages, double floor);

}  // namespace disttest
