// End to end: small files made here of constructs met in outside PDFs,
// written by the PDF output under its presets and read back by qpdf and
// poppler-utils (scripts/install-deps.sh installs them): page rotation, the
// streams the output copies from the source, what a failed write leaves.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "jpxfixtures.h"
#include "kplerror.h"
#include "kplstring.h"
#include "pdfbuilder.h"
#include "tulnio.h"
#include "tulnorvo.h"

namespace TulnOrvo::e2e {
namespace {

namespace fx = KPL::test::jpx;

const char* const kPresets[] = {"Preserve", "PDF1.3",   "General",  "Print",    "Web",      "PDF/A-1b",
                                "PDF/A-2b", "PDF/A-3b", "PDF/A-2u", "PDF/UA",   "PDF/X-1a", "PDF/X-4"};

// Writes the file through the PDF output with the preset given (none: the
// defaults) and the options after it; the error text when it fails.
std::string writeOutside(const std::string& source, const std::string& out, const std::string& preset = "",
                         const std::vector<std::pair<std::string, std::string>>& options = {}) {
    try {
        KPL::shared_ptr<ITulnOrvo> root = ITulnOrvo::create({}, {}, ITulnOrvo::TempStoreLimits{});
        KPL::shared_ptr<IDocumentAssembly> assembly =
            IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(source));
        if (!assembly) return "no assembly";
        KPL::shared_ptr<IOutput> output = IOutput::create(root, eFormatPDF, nullptr);
        if (!preset.empty()) output->setPreset(preset);
        for (const auto& [key, value] : options) output->setParameter(key, value);
        output->writeAssemblyToFile(assembly, std::string_view(out));
        if (const char* keep = std::getenv("ORVO_E2E_KEEP"); keep && *keep) {
            std::string name = "outside-" + preset + "-" + out.substr(out.rfind('/') + 1);
            for (char& ch : name)
                if (ch == '/') ch = '_';
            fx::writeFile(std::string(keep) + "/" + name, fx::readFile(out));
        }
        return "";
    } catch (const KPL::IKPLError& e) {
        const KPL::KPLString text = e.getParameter(0);
        KPL::KPLSysString utf8;
        KPL::convertKPLStringToUTF8(std::u16string_view(text.data(), text.size()), utf8);
        return std::string("error: ") + e.what() + " " + std::string(utf8.data(), utf8.size());
    } catch (const std::exception& e) {
        return std::string("exception: ") + e.what();
    } catch (...) {
        return "exception";
    }
}

// A file of pages in order, each a page dictionary's extra entries and its content.
std::string pagesFile(const std::vector<std::pair<std::string, std::string>>& pages, const std::string& extraCatalog = "",
                      const std::vector<std::pair<int, std::string>>& objects = {}) {
    pdftest::PdfBuilder b;
    std::string kids;
    for (size_t i = 0; i < pages.size(); ++i) kids += std::to_string(10 + 2 * i) + " 0 R ";
    b.object(1, "<< /Type /Catalog /Pages 2 0 R " + extraCatalog + " >>");
    b.object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    for (size_t i = 0; i < pages.size(); ++i) {
        const int n = int(10 + 2 * i);
        b.object(n, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] /Contents " + std::to_string(n + 1) +
                        " 0 R /Resources << >> " + pages[i].first + " >>");
        b.stream(n + 1, "", pages[i].second);
    }
    for (const auto& [n, body] : objects) b.object(n, body);
    b.trailer = "/Root 1 0 R";
    return b.build();
}

// The "Page N rot:" values of pdfinfo for the pages 1 to last.
std::vector<int> rotations(const std::string& file, int last) {
    std::string log;
    fx::run("pdfinfo -f 1 -l " + std::to_string(last) + " " + file, &log);
    std::vector<int> out;
    const std::regex line("Page +\\d+ rot: +(-?\\d+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        out.push_back(std::stoi((*it)[1]));
    return out;
}

// A landscape slide's pages: rotated a quarter turn either way, and one not
// at all, keep their rotation under every preset.
TEST(EndToEndPdfOutputOutside, PageRotationIsKeptUnderEveryPreset) {
    fx::TempDir dir;
    const std::string source = dir.file("rotated.pdf");
    fx::writeFile(source, pagesFile({{"/Rotate 90", "0 0 1 rg 20 20 100 60 re f"},
                                     {"/Rotate 270", "1 0 0 rg 20 20 100 60 re f"},
                                     {"", "0 1 0 rg 20 20 100 60 re f"}}));
    ASSERT_EQ(rotations(source, 3), (std::vector<int>{90, 270, 0}));
    for (const char* preset : kPresets) {
        SCOPED_TRACE(preset);
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeOutside(source, out, preset), "");
        EXPECT_EQ(rotations(out, 3), (std::vector<int>{90, 270, 0}));
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
    }
}

}  // namespace
}  // namespace TulnOrvo::e2e
