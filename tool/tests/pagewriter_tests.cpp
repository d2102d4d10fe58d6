// The single-threaded mode's writer thread over the doubles: files written in
// page order with the bytes of a run that writes each page before the next
// is rendered, the frame buffers kept across pages, failing writes reported
// for their page with nothing after them reported done, and the output folder
// checked before the first page.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>

#include "imagedecode.h"
#include "pagerender.h"
#include "tooldoubles.h"

namespace tooltest {
namespace {

const std::string kAccepted = "The file in.pdf appears to be a Olvand Working Group test file.\n";

KPL::shared_ptr<CFakeRoot> suiteRoot(std::vector<CFakeDocument> documents) {
    KPL::shared_ptr<CFakeRoot> root = KPL::makeObject<CFakeRoot>();
    root->job.title = kSuiteTitle;
    root->job.documents = std::move(documents);
    return root;
}

// The threads of this process: none of the tool's may outlive a run.
size_t threadCount() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

// A joined thread can stay listed for a moment after the join returns (the
// kernel wakes the joiner before it reaps the task), so allow it a second to go.
size_t threadCountAfterRun(size_t before) {
    size_t n = threadCount();
    for (int i = 0; i < 1000 && n > before; ++i) {
        ::usleep(1000);
        n = threadCount();
    }
    return n;
}

// The page number (1-based across the documents) of a fake page id.
uint32_t pageNumberOf(uint32_t pageId, const std::vector<uint32_t>& pagesPerDocument) {
    uint32_t number = 1;
    for (uint32_t d = 0; d < pageId / 1000; ++d) number += pagesPerDocument[d];
    return number + pageId % 1000;
}

// Seven pages of two sizes (the kept buffers meet a change of size).
std::vector<CFakeDocument> twoSizes() { return {pages(5, {0, 0, 96, 48}), pages(2, {0, 0, 48, 100})}; }

// One worker of the threaded mode renders and writes each page before it
// takes the next: the bytes of one page after the other.
CRunResult runOnePageAtATime(const std::vector<std::string>& arguments) {
    KPL::shared_ptr<CFakeRoot> root = suiteRoot(twoSizes());
    TulnOrvo::CVornGpuDeviceInfo gpu;
    gpu.name = "G";
    gpu.isDiscrete = true;
    root->devices = {gpu};
    std::vector<std::string> all = arguments;
    all.push_back("useallgpus=true");
    return runWith(root, all);
}

TEST(PageWriterTest, FilesComeInPageOrderWithTheBytesOfOnePageAfterTheOther) {
    const std::vector<uint32_t> perDocument = {5, 2};
    for (const char* extension : {"png", "tif", "jpg"}) {
        SCOPED_TRACE(extension);
        CTempDir overlapped, reference;
        const std::string pattern = std::string("p%u.") + extension;
        KPL::shared_ptr<CFakeRoot> root = suiteRoot(twoSizes());
        // While page n renders, pages 1 to n - 2 are complete and page n - 1 at
        // most is with the writer: never a file of a later page, nor two pages waiting.
        root->onRender = [&](uint32_t pageId) {
            const uint32_t n = pageNumberOf(pageId, perDocument);
            for (uint32_t k = 1; k <= 7; ++k) {
                const std::string name = overlapped.file("p" + std::to_string(k) + "." + extension);
                const bool exists = std::filesystem::exists(name);
                if (k + 2 <= n) {
                    EXPECT_TRUE(exists) << "page " << k << " while page " << n << " renders";
                    if (std::string(extension) == "png") { EXPECT_TRUE(decodePNG(name).ok) << name; }
                } else if (k >= n) {
                    EXPECT_FALSE(exists) << "page " << k << " while page " << n << " renders";
                }
            }
        };
        const CRunResult run = runWith(root, {"in.pdf", overlapped.file(pattern), "res=300"});
        ASSERT_EQ(run.code, 0) << run.err;
        ASSERT_EQ(runOnePageAtATime({"in.pdf", reference.file(pattern), "res=300"}).code, 0);
        ASSERT_EQ(overlapped.list(), reference.list());
        EXPECT_EQ(overlapped.list().size(), 7u);
        for (const std::string& name : reference.list())
            EXPECT_EQ(readFile(overlapped.file(name)), readFile(reference.file(name))) << name;
    }
    // One name for every page: the pages are written one at a time and in
    // order, so the last one is what stays.
    CTempDir overlapped, reference;
    ASSERT_EQ(runWith(suiteRoot(twoSizes()), {"in.pdf", overlapped.file("out.png"), "res=300"}).code, 0);
    ASSERT_EQ(runOnePageAtATime({"in.pdf", reference.file("out.png"), "res=300"}).code, 0);
    EXPECT_EQ(readFile(overlapped.file("out.png")), readFile(reference.file("out.png")));
    const CDecodedImage last = decodePNG(overlapped.file("out.png"));
    ASSERT_TRUE(last.ok) << last.error;
    EXPECT_EQ(last.samples[0], CFakeRoot::sample(1001, 0, 0, 0) >> 8);
}

TEST(PageWriterTest, BuffersAreKeptForPagesOfTheSameSize) {
    CPageBuffers buffers;
    std::unique_ptr<uint8_t[]> a = buffers.take(100), b = buffers.take(100), c = buffers.take(100);
    const uint8_t* second = b.get();
    const uint8_t* third = c.get();
    buffers.give(std::move(a), 100);
    buffers.give(std::move(b), 100);
    buffers.give(std::move(c), 100);
    // The two given last are kept, and handed out again for the same size.
    std::unique_ptr<uint8_t[]> x = buffers.take(100), y = buffers.take(100);
    EXPECT_EQ(x.get(), second);
    EXPECT_EQ(y.get(), third);
    // Never for another size (the sanitizer build sees a short one written).
    buffers.give(std::move(x), 100);
    std::unique_ptr<uint8_t[]> other = buffers.take(101);
    ASSERT_NE(other.get(), nullptr);
    std::memset(other.get(), 1, 101);
}

TEST(PageWriterTest, AFailingWriteFailsItsPageAndNothingAfterItIsReportedDone) {
    const std::string number = "-?[0-9]+\\.[0-9]{6}";
    const std::string lines = "ElapsedTime::Fetch page  " + number + "\nElapsedTime::Render page " + number + "\n";
    const struct {
        const char* extension;
        uint32_t page;      // whose file fails
        bool folder;        // a folder stands where the file goes; else the file is the full device
        const char* reason;
        bool threaded;
    } cases[] = {
        {"png", 2, false, "No space left on device", false},
        {"tif", 2, false, "No space left on device", false},
        {"jpg", 3, false, "No space left on device", false},
        {"png", 3, true, "Is a directory", false},
        {"png", 1, false, "No space left on device", false},
        {"png", 5, false, "No space left on device", false},
        {"png", 2, false, "No space left on device", true},
        {"tif", 3, true, "Is a directory", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.extension) + " page " + std::to_string(c.page) + (c.threaded ? " threaded" : ""));
        CTempDir dir;
        const std::string failing = dir.file("p" + std::to_string(c.page) + "." + c.extension);
        if (c.folder)
            ASSERT_EQ(::mkdir(failing.c_str(), 0700), 0);
        else
            ASSERT_EQ(::symlink("/dev/full", failing.c_str()), 0);
        KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(5)});
        std::vector<std::string> args = {"in.pdf", dir.file(std::string("p%u.") + c.extension), "res=200"};
        if (c.threaded) args.push_back("threadspergpu=2");
        const size_t threadsBefore = threadCount();
        const CRunResult run = runWith(root, args);
        EXPECT_EQ(threadCountAfterRun(threadsBefore), threadsBefore);
        const std::string error = "controller/cfilestream\\([0-9]+\\): General IO Error: " + failing + ": " + c.reason;
        if (c.threaded) {
            EXPECT_EQ(run.code, 99);
            EXPECT_TRUE(std::regex_match(
                run.err, std::regex("Error on page " + std::to_string(c.page) +
                                    "Exception thrown: tool/rendermodes\\([0-9]+\\): A general error occurred: " +
                                    error + "\n")))
                << run.err;
            // The other pages are written.
            EXPECT_EQ(dir.list().size(), 5u);
            continue;
        }
        EXPECT_EQ(run.code, 11);
        EXPECT_TRUE(std::regex_match(run.err, std::regex("Exception thrown: " + error + "\n"))) << run.err;
        // The lines of the pages up to the failing one, as one page after the
        // other gives them; no totals.
        std::string expected = kAccepted;
        for (uint32_t k = 0; k < c.page; ++k) expected += lines;
        EXPECT_TRUE(std::regex_match(run.out, std::regex(expected))) << run.out;
        // The files before it are complete; none after it was made, and at
        // most the page after it was rendered.
        std::vector<std::string> files = dir.list();
        EXPECT_EQ(files.size(), c.page);
        for (uint32_t k = 1; k < c.page; ++k) {
            const std::string name = dir.file("p" + std::to_string(k) + "." + c.extension);
            const CDecodedImage image = c.extension == std::string("png")   ? decodePNG(name)
                                        : c.extension == std::string("tif") ? decodeTIFF(name)
                                                                             : decodeJPEG(name);
            EXPECT_TRUE(image.ok) << name << ": " << image.error;
        }
        EXPECT_LE(root->renderCalls().size(), size_t(c.page) + 1);
    }
}

TEST(PageWriterTest, ARenderFailureIsReportedAfterTheFileBeforeIt) {
    const std::string number = "-?[0-9]+\\.[0-9]{6}";
    const std::string fetch = "ElapsedTime::Fetch page  " + number + "\n";
    const std::string lines = fetch + "ElapsedTime::Render page " + number + "\n";
    const std::string renderFailure =
        "Exception thrown: tool/tests/tooldoubles\\([0-9]+\\): A general error occurred: fake render failure\n";
    for (bool fileFails : {false, true}) {
        SCOPED_TRACE(fileFails ? "the file before fails too" : "the file before is written");
        CTempDir dir;
        if (fileFails) { ASSERT_EQ(::symlink("/dev/full", dir.file("p2.png").c_str()), 0); }
        KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(5)});
        root->failingPages = {2};  // page 3, rendered while page 2 is written
        const size_t threadsBefore = threadCount();
        const CRunResult run = runWith(root, {"in.pdf", dir.file("p%u.png"), "res=200"});
        EXPECT_EQ(threadCountAfterRun(threadsBefore), threadsBefore);
        if (fileFails) {
            // The earlier page's failure is the one one page after the other meets first.
            EXPECT_EQ(run.code, 11);
            EXPECT_TRUE(std::regex_match(run.err, std::regex("Exception thrown: controller/cfilestream\\([0-9]+\\): "
                                                             "General IO Error: " + dir.file("p2.png") +
                                                             ": No space left on device\n")))
                << run.err;
            EXPECT_TRUE(std::regex_match(run.out, std::regex(kAccepted + lines + lines))) << run.out;
        } else {
            EXPECT_EQ(run.code, 99);
            EXPECT_TRUE(std::regex_match(run.err, std::regex(renderFailure))) << run.err;
            // Page 3 was fetched, not rendered.
            EXPECT_TRUE(std::regex_match(run.out, std::regex(kAccepted + lines + lines + fetch))) << run.out;
            EXPECT_EQ(dir.list(), (std::vector<std::string>{"p1.png", "p2.png"}));
            EXPECT_TRUE(decodePNG(dir.file("p2.png")).ok);
        }
        EXPECT_EQ(root->renderCalls().size(), 3u);
    }
}

TEST(PageWriterTest, TheOutputFolderIsCheckedBeforeTheFirstPage) {
    CTempDir dir;
    const std::string file = dir.file("file.txt");
    ASSERT_EQ(std::fclose(std::fopen(file.c_str(), "w")), 0);
    const std::string missing = dir.file("missing");
    const struct {
        std::string pattern, folder, reason;
    } cases[] = {
        {missing + "/p%u.png", missing, "No such file or directory"},
        {missing + "/deeper/p%u.tif", missing + "/deeper", "No such file or directory"},
        {file + "/p%u.jpg", file, "Not a directory"},
    };
    for (const auto& c : cases) {
        for (const char* threads : {"threadspergpu=1", "threadspergpu=2"}) {
            SCOPED_TRACE(c.pattern + " " + threads);
            KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(2)});
            const CRunResult run = runWith(root, {"in.pdf", c.pattern, "res=10", threads});
            EXPECT_EQ(run.code, 99);
            const std::string text = "A general error occurred: The output folder \"" + c.folder + "\" of \"" +
                                     c.pattern + "\" cannot be written: " + c.reason + "\n";
            EXPECT_EQ(run.err.rfind("Exception thrown: tool/renderoptions(", 0), 0u) << run.err;
            EXPECT_EQ(run.err.substr(run.err.size() - std::min(run.err.size(), text.size())), text) << run.err;
            EXPECT_EQ(run.out, kAccepted);
            EXPECT_TRUE(root->createdRenderers().empty());
            EXPECT_TRUE(root->renderCalls().empty());
        }
    }
    // Without output nothing is checked.
    EXPECT_EQ(runWith(suiteRoot({pages(1)}), {"in.pdf", "none", "res=10"}).code, 0);
}

}  // namespace
}  // namespace tooltest
