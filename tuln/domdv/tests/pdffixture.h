// One-page PDF files written from their parts, for the tests of the PDF input job.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace KPL::test {

// A one-page file: the page's content and its XObjects, the further objects
// numbered from 5 in the order given.
struct PdfFixture {
    std::string content;
    std::string xobjects;  // entries of the page's /XObject dictionary
    std::string resources;  // further entries of the page's resources
    std::vector<std::string> objects;

    static std::string streamObject(const std::string& entries, const std::string& data) {
        return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
    }
    std::string bytes() const {
        std::vector<std::string> all = {
            "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Resources << /XObject << " + xobjects +
                " >> " + resources + " >> /Contents 4 0 R >>",
            streamObject("", content)};
        all.insert(all.end(), objects.begin(), objects.end());
        std::string out = "%PDF-1.7\n";
        std::vector<size_t> offsets;
        for (size_t i = 0; i < all.size(); ++i) {
            offsets.push_back(out.size());
            out += std::to_string(i + 1) + " 0 obj\n" + all[i] + "\nendobj\n";
        }
        const size_t xref = out.size();
        out += "xref\n0 " + std::to_string(all.size() + 1) + "\n0000000000 65535 f \n";
        for (size_t o : offsets) {
            char line[24];
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
            out += line;
        }
        return out + "trailer\n<< /Size " + std::to_string(all.size() + 1) +
               " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    }
};

}  // namespace KPL::test
