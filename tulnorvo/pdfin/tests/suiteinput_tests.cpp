// The PDF input over real files: every suite file opens through
// IInput::create and open, names the suite in its job metadata and gives
// every page's content as a fixed page; a generated file shows that a UTF-16
// Title and a Subject with text after the suite's name are read as such.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "dommetadata.h"
#include "page.h"
#include "roottest.h"
#include "tulnio.h"
#include "tulnpdfin.h"

namespace TulnOrvo::test {
namespace {

// Held in 16-bit units, like the property text it is searched for in.
constexpr std::u16string_view kSuiteName = u"Olvand PDF Output Test Suite";
constexpr uint32_t kDocumentInformation = 1;

// Null metadata and a missing property both give an empty string, in which the suite's name is not
// found, so callers need no separate check.
std::u16string property(const KPL::shared_ptr<KPL::IDOMMetadata>& metadata, std::string_view name) {
    KPL::PValue value;
    if (!metadata || !metadata->getProperty(kDocumentInformation, name, value)) return {};
    const KPL::KPLString text = value.getString();
    // Built from pointer and size, so the result is a copy that outlives the local value and keeps
    // any zero unit inside the text.
    return std::u16string(text.data(), text.size());
}

std::vector<std::string> suiteFiles() {
    const std::string dir = std::string(ORVO_TESTFILES) + "/pdf-suite";
    std::vector<std::string> files;
    // A folder that cannot be opened gives an empty list, which the caller's count check turns
    // into a failure.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            // The size test comes first because size() - 4 would wrap around for a shorter name.
            // "a.pdf" with 5 characters is taken, a bare ".pdf" is not, and the comparison is
            // case-sensitive.
            if (n.size() > 4 && n.substr(n.size() - 4) == ".pdf") files.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    // readdir promises no order; sorting makes each run visit the files in the same sequence.
    std::sort(files.begin(), files.end());
    return files;
}

class SuiteInputTest : public RootTest {};

TEST_F(SuiteInputTest, EverySuiteFileNamesTheSuiteAndGivesItsPages) {
    const std::vector<std::string> files = suiteFiles();
    // Keeps the loop from passing over an empty or partial folder. Adding a file to the suite or
    // removing one means changing this number.
    ASSERT_EQ(files.size(), 20u);
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        KPL::shared_ptr<IDocumentAssembly> assembly =
            IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(file));
        ASSERT_TRUE(assembly);
        const KPL::shared_ptr<KPL::IDOMMetadata> metadata = assembly->getJobMetadata();
        // Either entry is enough, since a file may carry the suite's name in its Title or in its
        // Subject.
        const bool named = property(metadata, "Title").find(kSuiteName) != std::u16string::npos ||
                           property(metadata, "Subject").find(kSuiteName) != std::u16string::npos;
        EXPECT_TRUE(named);
        ASSERT_TRUE(assembly->documentExists(0));
        KPL::shared_ptr<IDocument> document = assembly->getDocument(0);
        const uint32_t pages = document->getNumPages();
        EXPECT_GT(pages, 0u);
        for (uint32_t p = 0; p < pages; ++p) {
            SCOPED_TRACE(p);
            KPL::shared_ptr<IPage> page = document->getPage(p);
            std::string text;
            KPL::shared_ptr<KPL::IDOMFixedPage> content;
            // A thrown error is turned into a code with its text, so one bad page is reported and
            // the remaining pages are still tried.
            EXPECT_EQ(errorCodeOf([&] { content = page->getContent(); }, &text), 0) << text;
            EXPECT_TRUE(content);
            page->releaseContent();
        }
    }
}

// The annotations of the suite's pages (two files have some) are read without
// error: their appearance runs succeed, no warning given.
TEST_F(SuiteInputTest, SuitePagesWithAnnotationsGiveTheirAppearancesWithoutWarning) {
    std::string warnings;
    // The lambda captures nothing, so that it converts to the plain function pointer wanted here;
    // the string reaches it as the user pointer.
    KPL::setWarningCallback(
        [](void* user, const char* function, const char* message) {
            *static_cast<std::string*>(user) += std::string(function) + ": " + message + "\n";
            return 0;
        },
        &warnings);
    int pages = 0;
    for (const char* name : {"cmyk-image-richmedia.pdf", "truetype-text-cairo.pdf"}) {
        const std::string file = std::string(ORVO_TESTFILES) + "/pdf-suite/" + name;
        SCOPED_TRACE(file);
        KPL::shared_ptr<IDocumentAssembly> assembly =
            IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(file));
        ASSERT_TRUE(assembly);
        KPL::shared_ptr<IDocument> document = assembly->getDocument(0);
        for (uint32_t p = 0; p < document->getNumPages(); ++p) {
            auto* page = dynamic_cast<CPage*>(document->getPage(p).get());
            ASSERT_TRUE(page);
            std::string text;
            KPL::shared_ptr<CPageLevelMetadata> m;
            EXPECT_EQ(errorCodeOf([&] { m = page->getPageLevelMetadata(); }, &text), 0) << text;
            ASSERT_TRUE(m);
            ++pages;
        }
    }
    KPL::setWarningCallback(nullptr, nullptr);
    // Without at least one page read, the absence of warnings below would prove nothing.
    EXPECT_GT(pages, 0);
    // Only warnings with this phrase fail the test. Others are tolerated, but are printed with a
    // failure.
    EXPECT_EQ(warnings.find("annotation appearances"), std::string::npos) << warnings;
}

// The revisions of a producer's updated file, read after 600 bytes that are
// no PDF: each stream runs from the caller's first byte to one revision's end.
TEST_F(SuiteInputTest, RevisionsOfAnUpdatedFileBehindLeadingBytes) {
    std::ifstream in(std::string(ORVO_TESTFILES) + "/pdf-suite/incremental-quartz.pdf", std::ios::binary);
    // The stream buffer iterators copy every byte without skipping white space. The extra
    // parentheses keep this line from being parsed as a function declaration.
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing file also ends here, as it reads as an empty string.
    ASSERT_FALSE(file.empty());
    const std::string bytes = std::string(600, 'j') + file;
    // Makes a new stream for each call, so no call depends on the read position an earlier one
    // left behind.
    const auto memory = [&](const std::string& b) {
        return KPL::IInputStream::createFromMemory(f(), b.data(), int32_t(b.size()), true, false);
    };
    auto pdf = KPL::dynamicCast<IPDFInput>(IInput::create(root, eFormatPDF, nullptr));
    ASSERT_TRUE(pdf);
    const uint32_t count = pdf->getNumIncrementalRevisions(memory(bytes));
    // Leading bytes must not change how many revisions are found.
    EXPECT_EQ(count, pdf->getNumIncrementalRevisions(memory(file)));
    // With a single revision the file would not show an update at all.
    ASSERT_GE(count, 2u);
    KPL::CKPLVector<KPL::shared_ptr<KPL::IRAInputStream>, 1> plain = pdf->getIncrementalRevisionStreams(memory(file));
    KPL::CKPLVector<KPL::shared_ptr<KPL::IRAInputStream>, 1> behind = pdf->getIncrementalRevisionStreams(memory(bytes));
    // Both sizes are asserted before the loop, which indexes the two lists up to count.
    ASSERT_EQ(behind.size(), count);
    ASSERT_EQ(plain.size(), count);
    for (uint32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        // The leading bytes belong to the stream: a revision that ends at byte 5000 of the plain
        // file ends at 5600 here.
        EXPECT_EQ(behind[i]->getLength(), plain[i]->getLength() + 600);
        // Each revision ends with its end-of-file marker.
        char tail[6] = {};
        plain[i]->open();
        // The marker has five characters, so six bytes leave room for one line-end character after
        // it.
        ASSERT_TRUE(plain[i]->setPos(plain[i]->getLength() - 6));
        ASSERT_TRUE(plain[i]->completeRead(tail, 6));
        plain[i]->close();
        EXPECT_NE(std::string(tail, 6).find("%%EOF"), std::string::npos) << std::string(tail, 6);
        KPL::shared_ptr<IDocumentAssembly> revision = pdf->openIncrementalRevision(memory(bytes), i);
        // Revision indexes run from 0 to count - 1, and each revision of this file has the same
        // ten pages.
        EXPECT_EQ(revision->getDocument(0)->getNumPages(), 10u);
        EXPECT_TRUE(revision->getDocument(0)->getPage(0)->getContent());
    }
    std::string text;
    // The index count is the first one past the end, so this tests the exact boundary.
    EXPECT_EQ(errorCodeOf([&] { pdf->openIncrementalRevision(memory(bytes), count); }, &text), KPL::KPL_ERR_GENERAL);
    EXPECT_NE(text.find("Failed to open PDF, invalid incremental index"), std::string::npos) << text;
}

// Object 4 is the Info dictionary under test. The page has no /Contents, as only the metadata is
// read from this file.
std::string minimalPdf(const std::string& info) {
    return KPL::test::pdfWithTable({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                    {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                    {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>"},
                                    {4, info}},
                                   "/Root 1 0 R /Info 4 0 R");
}

TEST_F(SuiteInputTest, AUtf16TitleAndASubjectWithMoreTextAreRead) {
    // "Olvand PDF Output Test Suite \u00e9" as UTF-16BE with its byte order mark.
    std::string title = "\xfe\xff";
    // The high byte goes first: "O" gives 00 4F and the last character gives 00 E9. All characters
    // here fit in one 16-bit unit, so no surrogate pairs arise.
    for (char16_t c : std::u16string(kSuiteName) + u" \u00e9") {
        title += char(c >> 8);
        title += char(c & 0xff);
    }
    std::string hex;
    // Must be unsigned: where char is signed, the byte FE would be negative and its shifted value
    // would index before the digits. The hex form also avoids escaping zero bytes or parentheses
    // in the PDF string.
    for (unsigned char c : title) {
        static const char* digits = "0123456789ABCDEF";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    const std::string path = scratch.sub("info.pdf");
    std::ofstream(path, std::ios::binary)
        << minimalPdf("<< /Title <" + hex + "> /Subject (Olvand PDF Output Test Suite: page 12, rotated) >>");
    KPL::shared_ptr<IDocumentAssembly> assembly = IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(path));
    const KPL::shared_ptr<KPL::IDOMMetadata> metadata = assembly->getJobMetadata();
    // Compares the full text, unlike the search in the suite test, so a byte order mark left in
    // the result or a damaged last character would fail.
    EXPECT_EQ(property(metadata, "Title"), std::u16string(kSuiteName) + u" \u00e9");
    EXPECT_EQ(property(metadata, "Subject"), u"Olvand PDF Output Test Suite: page 12, rotated");
}

}  // namespace
}  // namespace TulnOrvo::test
