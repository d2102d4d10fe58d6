// A PDF of letter pages, each painting one RGB image XObject twice: the
// PostScript output's reusable images in the tests and the benchmark.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace psouttest {

inline std::string pdfWithARepeatedImage(int pages = 2) {
    const int n = 32;
    std::string samples;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            samples += char(x * 8);
            samples += char(y * 8);
            samples += char((x + y) * 4);
        }
    const std::string content = "q 200 0 0 200 72 500 cm /Im0 Do Q q 100 0 0 150 350 300 cm /Im0 Do Q";
    // Objects: catalog, pages, image, content, then the pages.
    std::string kids;
    for (int p = 0; p < pages; ++p) kids += std::to_string(5 + p) + " 0 R ";
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>",
        "<< /Type /XObject /Subtype /Image /Width 32 /Height 32 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " +
            std::to_string(samples.size()) + " >>\nstream\n" + samples + "\nendstream",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
    };
    for (int p = 0; p < pages; ++p)
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 3 0 R >> >> "
                          "/Contents 4 0 R >>");
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t k = 0; k < objects.size(); ++k) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(k + 1) + " 0 obj\n" + objects[k] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace psouttest
