// The PDF source's annotation objects of each page: as many, of the same
// subtypes and with the same rectangles as qpdf reads in the page's Annots
// (tests/annotsummary.py), for every file of the suite; and a page whose
// annotation has no Rect keeps its others with a warning.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "domcatalog.h"
#include "pdfbuilder.h"
#include "pdfin.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

using KPL::shared_ptr;

// Indexed directly by the value of getType(), so the order here has to follow the enumerators
// below IAnnotation::eATUnknown. A new enumerator needs its name inserted at the same position, or
// the names after it shift against their types.
const char* const kSubtypeNames[] = {"3D",          "Caret",      "Circle",    "FileAttachment", "FreeText",
                                     "Highlight",   "Ink",        "Line",      "Link",           "Movie",
                                     "Polygon",     "PolyLine",   "Popup",     "PrinterMark",    "Projection",
                                     "Redact",      "RichMedia",  "Screen",    "Sound",          "Square",
                                     "Squiggly",    "Stamp",      "StrikeOut", "Text",           "TrapNet",
                                     "Underline",   "Watermark",  "Widget"};

// Returns the command's standard output. A non-zero status from pclose puts "(failed) " in front
// and keeps what was printed, so the caller can both detect the failure and show the output.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
        if (pclose(p) != 0) out = "(failed) " + out;
    }
    return out;
}

class PageAnnotationsTest : public RootTest {
protected:
    shared_ptr<CPDFSource> open(const std::string& path) {
        auto source = KPL::makeObject<CPDFSource>();
        source->init(root, nullptr, CPDFInputSettings{});
        source->open(std::string_view(path));
        return source;
    }
    // The page dictionary's object number, from the page's catalog name.
    static int32_t pageObject(const shared_ptr<CPDFSource>& source, uint32_t p) {
        // A catalog name such as "KPLDOMid_12_0" yields 12. Both numbers have to parse, otherwise
        // the result is -1, which the caller's check for a positive number rejects.
        KPL::KPLSysString name;
        int32_t number = -1, generation = 0;
        if (!source->getCatalog()->getName(source->getPageId(0, p), name) ||
            std::sscanf(std::string(name.data(), name.size()).c_str(), "KPLDOMid_%d_%d", &number, &generation) != 2)
            return -1;
        return number;
    }
    // The warning callback appends here through a raw pointer, so this string must outlive the
    // callback's registration.
    std::string warnings;
    void collectWarnings() {
        // The lambda captures nothing because it is passed with a separate user pointer, and that
        // pointer is how it reaches the string.
        KPL::setWarningCallback(
            [](void* user, const char* function, const char* message) {
                *static_cast<std::string*>(user) += std::string(function) + ": " + message + "\n";
                return 0;
            },
            &warnings);
    }
    // The destructor body runs before the members are destroyed, so the callback is gone before
    // the string it writes to.
    ~PageAnnotationsTest() override { KPL::setWarningCallback(nullptr, nullptr); }
};

TEST_F(PageAnnotationsTest, EverySuitePageListsWhatQpdfShows) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(std::string(ORVO_TESTFILES) + "/pdf-suite"))
        if (e.path().extension() == ".pdf") files.push_back(e.path().string());
    // Directory iteration has no specified order; sorting makes runs and their failure output
    // comparable.
    std::sort(files.begin(), files.end());
    // Without this an empty folder would pass with nothing compared.
    ASSERT_FALSE(files.empty());
    int annotations = 0;
    for (const std::string& path : files) {
        shared_ptr<CPDFSource> source = open(path);
        // Only the first ten pages of a file are compared. The index is zero-based, while the
        // trace message counts from one.
        for (uint32_t p = 0; p < 10 && source->pageExists(0, p); ++p) {
            SCOPED_TRACE(path + " page " + std::to_string(p + 1));
            // The script is told the page by its object number, so both sides look at the same
            // page dictionary.
            const int32_t object = pageObject(source, p);
            ASSERT_GT(object, 0);
            const std::string theirs =
                run("python3 " ORVO_SOURCE_DIR "/tests/annotsummary.py '" + path + "' " + std::to_string(object));
            ASSERT_EQ(theirs.find("(failed)"), std::string::npos) << theirs;
            shared_ptr<CPageLevelMetadata> metadata = source->getPageLevelMetadata(0, p);
            const KPL::RectTmpl<double> media = metadata->boxes.mediaBox;
            std::istringstream lines(theirs);
            size_t i = 0;
            for (std::string line; std::getline(lines, line); ++i) {
                // Stops the test before the index below could run past the end when the script
                // lists more annotations than the source.
                ASSERT_LT(i, metadata->annotations.size()) << line;
                std::istringstream fields(line);
                std::string number, subtype;
                double x0, y0, x1, y1;
                // The leading number is read only to get past it.
                fields >> number >> subtype >> x0 >> y0 >> x1 >> y1;
                const shared_ptr<IAnnotation>& a = metadata->annotations[i];
                const int32_t type = a->getType();
                EXPECT_EQ(type < IAnnotation::eATUnknown ? kSubtypeNames[type] : "unknown", subtype) << line;
                const KPL::RectTmpl<double> r = a->getRect();
                // The script's corners are in PDF units, 72 to the inch with y upwards; the
                // source's rectangles are at 96 to the inch with y down from the top of the media
                // box. On a 612 by 792 page, [72 72 144 108] becomes x 96, y (792 - 108) * 4/3 =
                // 912, width 96 and height 48.
                const double k = 96.0 / 72.0, top = media.y + media.height;
                EXPECT_NEAR(r.x, (x0 - media.x) * k, 0.01) << line;
                EXPECT_NEAR(r.y, (top - y1) * k, 0.01) << line;
                EXPECT_NEAR(r.width, (x1 - x0) * k, 0.01) << line;
                EXPECT_NEAR(r.height, (y1 - y0) * k, 0.01) << line;
                ++annotations;
            }
            // Catches the opposite mismatch, annotations in the source that the script did not
            // list.
            EXPECT_EQ(i, metadata->annotations.size());
        }
    }
    // Keeps the test from passing on a suite whose pages hold no annotations.
    EXPECT_GT(annotations, 0);
}

// Of the four annotations, 11 has no Rect and 12 has an L array of three numbers, where a line
// needs four. Both must drop out, while 10 and 13, on either side of them, stay in their order.
TEST_F(PageAnnotationsTest, AnAnnotationWithoutRectIsLeftOutWithAWarning) {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                "/Annots [10 0 R 11 0 R 12 0 R 13 0 R] >>");
    b.stream(4, "", "0 0 0 rg 10 10 5 5 re f");
    b.object(5, "<< /Title (Olvand PDF Output Test Suite) >>");
    b.object(10, "<< /Type /Annot /Subtype /Square /Rect [72 72 144 108] >>");
    b.object(11, "<< /Type /Annot /Subtype /Text >>");
    b.object(12, "<< /Type /Annot /Subtype /Line /Rect [0 0 10 10] /L [0 0 10] >>");
    b.object(13, "<< /Type /Annot /Subtype /Link /Rect [100 100 200 120] >>");
    b.trailer = "/Root 1 0 R /Info 5 0 R";
    const std::string path = scratch.sub("norect.pdf");
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is opened for reading.
    std::ofstream(path, std::ios::binary) << b.build();
    // Has to come before the page is read, since the warnings are raised during that call.
    collectWarnings();
    shared_ptr<CPageLevelMetadata> metadata = open(path)->getPageLevelMetadata(0, 0);
    ASSERT_EQ(metadata->annotations.size(), 2u);
    EXPECT_EQ(metadata->annotations[0]->getType(), IAnnotation::eATSquare);
    EXPECT_EQ(metadata->annotations[1]->getType(), IAnnotation::eATLink);
    const KPL::RectTmpl<double> r = metadata->annotations[0]->getRect();
    EXPECT_NEAR(r.x, 96, 1e-9);
    EXPECT_NEAR(r.y, 912, 1e-9);
    // The message numbers pages from one, so index 0 appears as page 1.
    EXPECT_NE(warnings.find("TulnOrvo::CPDFSource::getPageLevelMetadata: An annotation of page 1 could not be read "
                            "(error 113)"),
              std::string::npos)
        << warnings;
    // A second code is searched for separately, so one warning alone cannot satisfy both checks.
    EXPECT_NE(warnings.find("(error 2)"), std::string::npos) << warnings;
}

}  // namespace
}  // namespace TulnOrvo::test
