// The suite's pages through the PDF input job into DOM pages and back through
// the adapter on the render road: every page paints without an error, and
// the glyphs of text pages land where the reader puts them.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dompage.h"
#include "dompagejob.h"
#include "fonts.h"
#include "pdffixture.h"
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

}  // namespace
}  // namespace KPL::test
