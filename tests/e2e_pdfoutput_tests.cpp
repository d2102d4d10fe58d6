// End to end: suite files opened by the PDF input and written by the PDF
// output (its writer over the interpreter's job and the distiller), read
// back by qpdf and poppler-utils (scripts/install-deps.sh installs them):
// the file passes `qpdf --check`, keeps its page count and page boxes
// (`pdfinfo -box`), its outlines and links, and the options that change the file's
// structure show in it (encryption with a user password, object streams,
// linearisation).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "jpxfixtures.h"
#include "kplerror.h"
#include "kplstring.h"
#include "suitefiles.h"
#include "tulnio.h"
#include "tulnorvo.h"

namespace TulnOrvo::e2e {
namespace {

namespace fx = KPL::test::jpx;

const std::string kSuiteDir = ORVO_TESTFILES_DIR "/pdf-suite";

// Writes the suite file through the PDF output with the options given (key,
// value; "preset" sets the preset first); the error text when it fails.
std::string writeSuiteFile(const std::string& name, const std::string& out,
                           const std::vector<std::pair<std::string, std::string>>& options = {}) {
    try {
        KPL::shared_ptr<ITulnOrvo> root = ITulnOrvo::create({}, {}, ITulnOrvo::TempStoreLimits{});
        KPL::shared_ptr<IDocumentAssembly> assembly =
            IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(kSuiteDir + "/" + name));
        if (!assembly) return "no assembly";
        KPL::shared_ptr<IOutput> output = IOutput::create(root, eFormatPDF, nullptr);
        for (const auto& [key, value] : options) {
            if (key == "preset")
                output->setPreset(value);
            else
                output->setParameter(key, value);
        }
        output->writeAssemblyToFile(assembly, std::string_view(out));
        // ORVO_E2E_KEEP names a folder that keeps a copy of each file written, for a look.
        if (const char* keep = std::getenv("ORVO_E2E_KEEP"); keep && *keep)
            fx::writeFile(std::string(keep) + "/" + name, fx::readFile(out));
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

// The page count and the page boxes ("Page    N MediaBox: ..." and the
// others) of `pdfinfo -box` up to the last page given.
struct CInfo {
    int status = -1;
    int pages = -1;
    std::vector<std::string> boxes;
    std::string log;
};

CInfo pdfInfo(const std::string& file, int lastPage) {
    CInfo info;
    info.status = fx::run("pdfinfo -box -f 1 -l " + std::to_string(lastPage) + " " + file, &info.log);
    std::istringstream lines(info.log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Pages:", 0) == 0) info.pages = std::stoi(line.substr(6));
        if (line.rfind("Page ", 0) == 0 && line.find("Box:") != std::string::npos) {
            // Boxes to a tenth of a point: the writer's numbers are rounded there.
            std::istringstream fields(line);
            std::string page, number, box;
            fields >> page >> number >> box;
            std::string text = number + " " + box;
            double v;
            while (fields >> v) {
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, " %.1f", std::round(v * 10) / 10 + 0.0);
                text += buffer;
            }
            info.boxes.push_back(text);
        }
    }
    return info;
}

class EndToEndPdfOutput : public ::testing::TestWithParam<std::string> {};

std::string caseName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param.substr(0, info.param.size() - 4);
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name;
}

TEST_P(EndToEndPdfOutput, DefaultOptionsKeepPagesAndBoxes) {
    const std::string name = GetParam();
    fx::TempDir dir;
    const std::string out = dir.file("out.pdf");
    ASSERT_EQ(writeSuiteFile(name, out), "");
    std::string log;
    EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
    const CInfo source = pdfInfo(kSuiteDir + "/" + name, 1000);
    const CInfo written = pdfInfo(out, 1000);
    ASSERT_EQ(written.status, 0) << written.log;
    EXPECT_EQ(written.pages, source.pages);
    EXPECT_EQ(written.boxes.size(), size_t(5 * source.pages));  // media, crop, bleed, trim and art box a page
    EXPECT_EQ(written.boxes, source.boxes);
}

// Every suite file but one is written whole. cmyk-image-richmedia stops in
// its RichMedia annotation's appearance: that form paints a form of its own
// (the image), and a form inside an appearance fails the page with
// undefined in OrvoDOMPage (the same appearance painting the image itself
// is written).
const char* const kNotWritten[] = {"cmyk-image-richmedia.pdf"};

std::vector<std::string> filesWrittenWhole() {
    std::vector<std::string> names = KPL::test::pdfFileNames(kSuiteDir);
    for (const char* name : kNotWritten) names.erase(std::remove(names.begin(), names.end(), name), names.end());
    return names;
}

TEST(EndToEndPdfOutputSuite, EveryFileButTheOneNamedIsWrittenWhole) {
    const std::vector<std::string> names = KPL::test::pdfFileNames(kSuiteDir);
    EXPECT_EQ(names.size(), 20u);
    EXPECT_EQ(filesWrittenWhole().size(), names.size() - std::size(kNotWritten));
}

TEST(EndToEndPdfOutputSuite, TheRichMediaFileStopsAtItsAppearance) {
    fx::TempDir dir;
    const std::string error = writeSuiteFile(kNotWritten[0], dir.file("out.pdf"));
    EXPECT_NE(error.find("OrvoDOMPage"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(SuiteFiles, EndToEndPdfOutput, ::testing::ValuesIn(filesWrittenWhole()), caseName);

TEST(EndToEndPdfOutputOptions, AUserPasswordOpensTheFileAndNothingElseDoes) {
    for (const char* keyLength : {"128", "256"}) {
        SCOPED_TRACE(std::string("key length ") + keyLength);
        fx::TempDir dir;
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeSuiteFile("truetype-text-cairo.pdf", out,
                                 {{"keylength", keyLength}, {"userpassword", "user"}, {"ownerpassword", "owner"}}),
                  "");
        std::string log;
        EXPECT_EQ(fx::run("qpdf --password=user --check " + out, &log), 0) << log;
        log.clear();
        EXPECT_NE(fx::run("qpdf --check " + out, &log), 0) << log;
        log.clear();
        EXPECT_NE(fx::run("qpdf --password=wrong --check " + out, &log), 0) << log;
        log.clear();
        ASSERT_EQ(fx::run("qpdf --password=user --show-encryption " + out, &log), 0) << log;
        const bool aes256 = keyLength == std::string("256");
        EXPECT_EQ(log.find("R = 6") != std::string::npos, aes256) << log;
        EXPECT_EQ(log.find("R = 3") != std::string::npos || log.find("R = 4") != std::string::npos, !aes256) << log;
    }
}

// The outline items (qpdf's JSON) and link annotations (qpdf's expanded
// form) of a file.
std::pair<int, int> outlinesAndLinks(const fx::TempDir& dir, const std::string& file) {
    auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
        return n;
    };
    std::string json;
    EXPECT_EQ(fx::run("qpdf --json --json-key=outlines " + file, &json) & ~3, 0) << json;  // 3: warnings
    const std::string expanded = dir.file("expanded.pdf");
    std::string log;
    EXPECT_EQ(fx::run("qpdf --qdf --object-streams=disable " + file + " " + expanded, &log) & ~3, 0) << log;
    return {count(json, "\"title\":"), count(fx::readFile(expanded), "/Subtype /Link")};
}

TEST(EndToEndPdfOutputOptions, OutlinesAndLinksAreKept) {
    struct Case {
        const char* file;
        int outlines, links;  // as qpdf counts them in the source
    };
    for (const Case& c : {Case{"truetype-text-cairo.pdf", 1, 1}, Case{"flate-rgb-smask.pdf", 9, 12},
                          Case{"cjk-chinese-cid-truetype.pdf", 27, 932}}) {
        SCOPED_TRACE(c.file);
        fx::TempDir dir;
        EXPECT_EQ(outlinesAndLinks(dir, kSuiteDir + "/" + c.file), std::make_pair(c.outlines, c.links));
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeSuiteFile(c.file, out), "");
        EXPECT_EQ(outlinesAndLinks(dir, out), std::make_pair(c.outlines, c.links));
    }
}

TEST(EndToEndPdfOutputOptions, CompressedObjectsAtPdf15GiveObjectStreams) {
    struct Case {
        const char* version;
        const char* compress;
        bool streams;
    };
    for (const Case& c : {Case{"1.5", "true", true}, Case{"1.5", "false", false}, Case{"1.4", "true", false}}) {
        SCOPED_TRACE(std::string(c.version) + " compressobjects " + c.compress);
        fx::TempDir dir;
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeSuiteFile("truetype-text-cairo.pdf", out, {{"pdfversion", c.version}, {"compressobjects", c.compress}}),
                  "");
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        const std::string bytes = fx::readFile(out);
        EXPECT_EQ(bytes.find("/ObjStm") != std::string::npos, c.streams);
    }
}

TEST(EndToEndPdfOutputOptions, TheWebPresetIsLinearized) {
    fx::TempDir dir;
    const std::string out = dir.file("out.pdf");
    ASSERT_EQ(writeSuiteFile("truetype-text-cairo.pdf", out, {{"preset", "Web"}}), "");
    std::string log;
    EXPECT_EQ(fx::run("qpdf --check-linearization " + out, &log), 0) << log;
    log.clear();
    EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
}

// "incrementaloutput" through the interpreter's job: the job cannot end an
// update, so the writer writes a whole new file, which opens.
TEST(EndToEndPdfOutputOptions, IncrementalOutputGivesAWholeFileThroughTheInterpreter) {
    for (const char* name : {"std14-helvetica-symbol.pdf", "type1-text-objstm.pdf"}) {
        SCOPED_TRACE(name);
        fx::TempDir dir;
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeSuiteFile(name, out, {{"incrementaloutput", "true"}}), "");
        const std::string source = fx::readFile(kSuiteDir + "/" + name);
        EXPECT_NE(fx::readFile(out).compare(0, source.size(), source), 0);
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        EXPECT_EQ(pdfInfo(out, 1000).pages, pdfInfo(kSuiteDir + "/" + name, 1000).pages);
    }
}

}  // namespace
}  // namespace TulnOrvo::e2e
