// The suite's pages through the PDF input job into DOM pages and back through
// the adapter on the render road: every page paints without an error, and
// the glyphs of text pages land where the reader puts them.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "dompage.h"
#include "dompagejob.h"
#include "fonts.h"
#include "pdffixture.h"
#include "pdftest.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"
#include "tulntest.h"

namespace KPL::test {
namespace {

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> suiteFiles(const char* dir) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(ORVO_TESTFILES) + "/" + dir))
        if (entry.path().extension() == ".pdf") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

class DomSuiteTest : public PdfFixtureTest {
protected:
    static void SetUpTestSuite() { fontsRegister(); }
    // The file's pages (the first ten), or none when the input refuses it.
    std::vector<shared_ptr<IDOMFixedPage>> pages(const std::string& file, std::string* failure) {
        CTulnInstance::PdfInputSettings settings;
        settings.stream = dynamicCast<IRAInputStream>(memoryStream(fileBytes(file)));
        settings.sourceId = 7;
        end();
        std::vector<shared_ptr<IDOMFixedPage>> out;
        int32_t count = 0;
        if (errorCodeOf([&] { count = instance->beginPDFInputJob(nullptr, settings); }, failure) != 0) return out;
        m_open = true;
        for (int32_t i = 0; i < count && i < 10; ++i) {
            shared_ptr<IDOMFixedPage> p;
            if (errorCodeOf([&] { p = instance->getPage(uint32_t(i)); }, failure) != 0) break;
            if (p) out.push_back(p);
        }
        return out;
    }
};

TEST_F(DomSuiteTest, EverySuitePagePaintsThroughTheAdapter) {
    size_t painted = 0;
    for (const std::string& file : suiteFiles("pdf-suite")) {
        SCOPED_TRACE(std::filesystem::path(file).filename().string());
        std::string failure;
        const auto list = pages(file, &failure);
        ASSERT_FALSE(list.empty()) << failure;
        for (size_t n = 0; n < list.size(); ++n) {
            SCOPED_TRACE("page " + std::to_string(n + 1));
            const shared_ptr<IDOMFixedPage>& p = list[n];
            domadaptertest::PageJob job(DOM_PAINT_RENDER, root.get(), float(p->getWidth()), float(p->getHeight()), true);
            const std::string trace = job.paint(p);
            if (!job.error().empty() && std::getenv("SUITE_TRACE")) std::printf("%s\n", trace.substr(trace.size() > 3000 ? trace.size() - 3000 : 0).c_str());
            EXPECT_EQ(job.error(), "") << job.trace.job().messages << [&] {
                std::string all;
                for (const std::string& w : job.warnings) all += w + "\n";
                return all;
            }();
            for (const std::string& w : job.warnings) {
                EXPECT_EQ(w.find("Unsupported"), std::string::npos) << w;
                EXPECT_EQ(w.find("not built"), std::string::npos) << w;
            }
            EXPECT_EQ(job.trace.job().messages.find("Hanging state structures!"), std::string::npos);
            ++painted;
        }
    }
    EXPECT_EQ(painted, 59u);
}


struct Box {
    double x0, y0, x1, y1;
};

// The device boxes of the glyph outlines a trace fills: the path set after
// each glyph of a show that draws outlines.
std::vector<Box> glyphBoxes(const std::string& trace) {
    std::vector<Box> out;
    std::istringstream in(trace);
    bool glyph = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("showglyphs code=", 0) == 0) {
            glyph = line != "showglyphs code=-1";
            continue;
        }
        // Only the path right after the glyph is its outline (a space has none).
        const bool outline = glyph && line.rfind("setpath", 0) == 0;
        glyph = false;
        if (!outline) continue;
        std::istringstream words(line);
        Box b{1e30, 1e30, -1e30, -1e30};
        std::vector<double> numbers;
        for (std::string w; words >> w;) {
            char* end = nullptr;
            const double v = std::strtod(w.c_str(), &end);
            if (end && *end == 0 && !w.empty() && (std::isdigit(uint8_t(w[0])) || w[0] == '-')) numbers.push_back(v);
        }
        for (size_t i = 0; i + 1 < numbers.size(); i += 2) {
            b.x0 = std::min(b.x0, numbers[i]), b.x1 = std::max(b.x1, numbers[i]);
            b.y0 = std::min(b.y0, numbers[i + 1]), b.y1 = std::max(b.y1, numbers[i + 1]);
        }
        if (numbers.size() >= 2) out.push_back(b);
    }
    return out;
}

// Pages whose glyphs still reach the device otherwise than from the reader:
// text filled with a shading pattern reaches it as fills without glyph
// offers. Kept here so that the list only shrinks.
bool near(const Box& a, const Box& b) {
    return std::fabs(a.x0 - b.x0) <= 0.1 && std::fabs(a.y0 - b.y0) <= 0.1 && std::fabs(a.x1 - b.x1) <= 0.1 &&
           std::fabs(a.y1 - b.y1) <= 0.1;
}

bool sameBoxes(const std::vector<Box>& a, const std::vector<Box>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!near(a[i], b[i])) return false;
    return true;
}

void sortBoxes(std::vector<Box>& boxes) {
    auto key = [](const Box& b) {
        return std::make_tuple(std::lround(b.y0 * 4), std::lround(b.x0 * 4), std::lround(b.y1 * 4), std::lround(b.x1 * 4));
    };
    std::stable_sort(boxes.begin(), boxes.end(), [&](const Box& a, const Box& b) { return key(a) < key(b); });
}

bool differs(const std::string& file, size_t page) {
    static const std::pair<const char*, size_t> kOpen[] = {
        {"smask-group-shading.pdf", 1}};
    for (const auto& [name, number] : kOpen)
        if (std::filesystem::path(file).filename() == name && page == number) return true;
    return false;
}

// Every text page: the glyph outlines the adapter fills have the device boxes
// of the outlines the reader fills running the page directly.
TEST_F(DomSuiteTest, TextPagesPlaceTheirGlyphsWhereTheReaderDoes) {
    size_t compared = 0;
    for (const std::string& file : suiteFiles("pdf-suite")) {
        SCOPED_TRACE(std::filesystem::path(file).filename().string());
        std::string failure;
        const auto list = pages(file, &failure);
        ASSERT_FALSE(list.empty()) << failure;
        const std::string bytes = fileBytes(file);
        for (size_t n = 0; n < list.size(); ++n) {
            SCOPED_TRACE("page " + std::to_string(n + 1));
            pdftest::PdfJob direct(true);
            std::vector<Box> read = glyphBoxes(direct.runPage(bytes, int(n + 1)));
            if (read.empty()) continue;
            const shared_ptr<IDOMFixedPage>& p = list[n];
            domadaptertest::PageJob job(DOM_PAINT_RENDER, root.get(), float(p->getWidth()), float(p->getHeight()), true);
            job.trace.run("0 setcachelimit");  // outlines, not masks
            std::vector<Box> adapted = glyphBoxes(job.paint(p));
            // The order of the glyphs may differ (text shown from its other end).
            sortBoxes(adapted);
            sortBoxes(read);
            if (differs(file, n + 1)) {
                EXPECT_FALSE(sameBoxes(adapted, read)) << "now matches: take it off the list";
                continue;
            }
            EXPECT_EQ(adapted.size(), read.size());
            size_t bad = 0;
            for (size_t i = 0; i < adapted.size() && i < read.size(); ++i) {
                const Box &a = adapted[i], &b = read[i];
                if (!near(a, b) && bad++ < 3)
                    ADD_FAILURE() << "glyph " << i << ": " << a.x0 << " " << a.y0 << " " << a.x1 << " " << a.y1
                                  << " against " << b.x0 << " " << b.y0 << " " << b.x1 << " " << b.y1;
            }
            ++compared;
        }
    }
    EXPECT_EQ(compared, 56u);
}

// The images a trace paints: size and placement of each, in order.
std::vector<std::string> imagePlacements(const std::string& trace) {
    std::vector<std::string> out;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("imagebegin", 0) == 0) out.push_back(line);
    return out;
}

// A page of bitmap Type 3 text: each glyph procedure paints its image mask
// through the adapter where the reader paints it.
TEST_F(DomSuiteTest, Type3GlyphsPaintTheirProceduresWhereTheReaderDoes) {
    const std::string file = std::string(ORVO_TESTFILES) + "/pdf-suite/smask-group-shading.pdf";
    std::string failure;
    const auto list = pages(file, &failure);
    ASSERT_FALSE(list.empty()) << failure;
    pdftest::PdfJob direct(true);
    const std::vector<std::string> read = imagePlacements(direct.runPage(fileBytes(file), 1));
    const shared_ptr<IDOMFixedPage>& p = list[0];
    domadaptertest::PageJob job(DOM_PAINT_RENDER, root.get(), float(p->getWidth()), float(p->getHeight()), true);
    const std::vector<std::string> adapted = imagePlacements(job.paint(p));
    EXPECT_EQ(job.error(), "");
    EXPECT_EQ(read.size(), 79u);  // one image mask per glyph shown
    ASSERT_EQ(adapted.size(), read.size());
    // The same mask at the same place: its corners within 0.1 device unit
    // (the matrices print to three decimals).
    auto split = [](const std::string& line, std::string* head, double m[6]) {
        const size_t at = line.find("matrix=[");
        *head = line.substr(0, at);
        return at != std::string::npos &&
               std::sscanf(line.c_str() + at, "matrix=[%lf %lf %lf %lf %lf %lf]", &m[0], &m[1], &m[2], &m[3], &m[4],
                           &m[5]) == 6;
    };
    for (size_t i = 0; i < read.size(); ++i) {
        std::string ha, hr;
        double a[6], r[6];
        ASSERT_TRUE(split(adapted[i], &ha, a) && split(read[i], &hr, r)) << read[i];
        int w = 0, h = 0;
        ASSERT_EQ(std::sscanf(hr.c_str() + hr.find("size="), "size=%dx%d", &w, &h), 2) << read[i];
        const double side = std::max(w, h);
        bool same = ha == hr;
        for (int k = 0; k < 6; ++k) same = same && std::fabs(a[k] - r[k]) * (k < 4 ? side : 1.0) <= 0.1;
        EXPECT_TRUE(same) << "glyph " << i << ": " << adapted[i] << " against " << read[i];
    }
}

// Damaged files: the input refuses them with a message, or their pages paint
// through the adapter to their end, an error leaving no state behind.
TEST_F(DomSuiteTest, DamagedFilesGiveAnErrorOrPages) {
    size_t files = 0, painted = 0;
    for (const std::string& file : suiteFiles("pdf-damaged")) {
        SCOPED_TRACE(std::filesystem::path(file).filename().string());
        ++files;
        std::string failure;
        const auto list = pages(file, &failure);
        if (list.empty()) {
            EXPECT_NE(failure, "") << "neither pages nor an error";
            continue;
        }
        for (size_t n = 0; n < list.size(); ++n) {
            SCOPED_TRACE("page " + std::to_string(n + 1));
            const shared_ptr<IDOMFixedPage>& p = list[n];
            domadaptertest::PageJob job(DOM_PAINT_RENDER, root.get(), float(p->getWidth()), float(p->getHeight()), true);
            const std::string trace = job.paint(p);
            EXPECT_NE(trace, "");
            EXPECT_EQ(job.trace.job().messages.find("Hanging state structures!"), std::string::npos);
            for (const std::string& w : job.warnings) EXPECT_EQ(w.find("Unsupported"), std::string::npos) << w;
            ++painted;
        }
    }
    EXPECT_EQ(files, 3u);
    EXPECT_EQ(painted, 7u);  // what the reader recovers of them today
}

}  // namespace
}  // namespace KPL::test
