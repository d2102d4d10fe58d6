// The tool from its arguments to its exit code over the doubles: the
// test-suite verdict, page numbering across documents and the 10-page limit,
// the timing lines, the GPU choice, the colour set-up, the failure reports
// and exit codes of both modes.
#include <gtest/gtest.h>

#include <regex>

#include "domcolorspace.h"
#include "imagedecode.h"
#include "kplcolormanager.h"
#include "toolmain.h"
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

std::vector<uint32_t> renderedIds(const CFakeRoot& root) {
    std::vector<uint32_t> ids;
    for (const auto& c : root.renderCalls()) ids.push_back(c.pageId);
    return ids;
}

// The seconds of every line "ElapsedTime::<name> <seconds>".
std::vector<double> timings(const std::string& out, const std::string& name) {
    std::vector<double> values;
    const std::regex line("ElapsedTime::" + name + " (-?[0-9]+\\.[0-9]{6}|inf|-?nan)\n");
    for (std::sregex_iterator i(out.begin(), out.end(), line), e; i != e; ++i)
        values.push_back(std::stod((*i)[1].str()));
    return values;
}

std::vector<uint32_t> ids(std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
    std::vector<uint32_t> v;
    for (auto [first, last] : ranges)
        for (uint32_t i = first; i <= last; ++i) v.push_back(i);
    return v;
}

TEST(ToolMainTest, TestSuiteVerdict) {
    const struct {
        std::optional<std::string> title, subject;
        bool accepted;
    } cases[] = {
        {"Olvand PDF Output Test Suite 5.0.1", std::nullopt, true},
        {"olvand pdf output test suite", "", false},
        {"Page 4 of the suite", "Part of the Olvand PDF Output Test Suite", true},
        {std::nullopt, std::nullopt, false},
        {"Olvand PDF Output Test", "Suite", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.value_or("(none)"));
        KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(2)});
        root->job.title = c.title;
        root->job.subject = c.subject;
        const CRunResult run = runWith(root, {"in.pdf", "none", "res=10"});
        EXPECT_EQ(run.code, c.accepted ? 0 : 1);
        if (c.accepted) {
            EXPECT_EQ(run.out.substr(0, kAccepted.size()), kAccepted);
            EXPECT_EQ(renderedIds(*root).size(), 2u);
        } else {
            EXPECT_EQ(run.out, "The file in.pdf does not appear to be a Olvand Working Group test file.\n");
            EXPECT_TRUE(root->renderCalls().empty());
        }
        EXPECT_EQ(run.err, "");
    }
    // The input was made for the source's format, with its flag set, and opened at its path.
    KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(1)});
    runWith(root, {"Dir/In.OXPS", "none"});
    EXPECT_EQ(root->inputFormat, 9);
    EXPECT_TRUE(root->inputFlag);
    EXPECT_EQ(root->openedPath, "Dir/In.OXPS");
}

TEST(ToolMainTest, PagesAreNumberedAcrossDocumentsUpToTenEach) {
    for (const char* threads : {"threadspergpu=1", "threadspergpu=3"}) {
        SCOPED_TRACE(threads);
        CTempDir dir;
        KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(12), pages(3)});
        const CRunResult run = runWith(root, {"in.pdf", dir.file("p%u.png"), "res=10", threads});
        ASSERT_EQ(run.code, 0) << run.err;
        std::vector<std::string> expected;
        for (int n = 1; n <= 13; ++n) expected.push_back("p" + std::to_string(n) + ".png");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(dir.list(), expected);
        EXPECT_EQ(renderedIds(*root), ids({{0, 9}, {1000, 1002}}));
        // Page 11 is the first page of the second document.
        const CDecodedImage eleven = decodePNG(dir.file("p11.png"));
        ASSERT_TRUE(eleven.ok) << eleven.error;
        EXPECT_EQ(eleven.samples[0], CFakeRoot::sample(1000, 0, 0, 0) >> 8);
        // Every page's content was dropped after its render.
        EXPECT_EQ(root->releasedPages(), 13u);
        const std::vector<double> average = timings(run.out, "Render Total::AVG ");
        const std::vector<double> total = timings(run.out, "Render Total");
        ASSERT_EQ(average.size(), 1u);
        ASSERT_EQ(total.size(), 1u);
        EXPECT_EQ(timings(run.out, "Render Total::TPUT").size(), 1u);
        EXPECT_NEAR(average[0] * 13, total[0], 2e-5);
    }
}

TEST(ToolMainTest, TimingLines) {
    KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(2), pages(1)});
    const CRunResult single = runWith(root, {"in.pdf", "none", "res=10"});
    ASSERT_EQ(single.code, 0) << single.err;
    const std::string number = "-?[0-9]+\\.[0-9]{6}";
    const std::string page = "ElapsedTime::Fetch page  " + number + "\nElapsedTime::Render page " + number + "\n";
    const std::regex expected(kAccepted + page + page + page + "ElapsedTime::Render Total::AVG  " + number +
                              "\nElapsedTime::Render Total::TPUT " + number + "\nElapsedTime::Render Total " +
                              number + "\n");
    EXPECT_TRUE(std::regex_match(single.out, expected)) << single.out;

    // No per-page lines in the threaded mode; the totals still come.
    const CRunResult threaded = runWith(suiteRoot({pages(2)}), {"in.pdf", "none", "res=10", "threadspergpu=2"});
    ASSERT_EQ(threaded.code, 0) << threaded.err;
    const std::regex totals(kAccepted + "ElapsedTime::Render Total::AVG  " + number + "\nElapsedTime::Render Total::TPUT " +
                            number + "\nElapsedTime::Render Total " + number + "\n");
    EXPECT_TRUE(std::regex_match(threaded.out, totals)) << threaded.out;

    // A job without pages prints the totals of no pages.
    const CRunResult empty = runWith(suiteRoot({}), {"in.pdf", "none"});
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(timings(empty.out, "Render Total::AVG ").size(), 1u) << empty.out;
    EXPECT_EQ(timings(empty.out, "Render Total").size(), 1u) << empty.out;
}

TEST(ToolMainTest, ThreadedModeWritesTheSameFiles) {
    CTempDir single, threaded;
    ASSERT_EQ(runWith(suiteRoot({pages(7), pages(4)}), {"in.pdf", single.file("p%u.png"), "res=20"}).code, 0);
    KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(7), pages(4)});
    const CRunResult run = runWith(root, {"in.pdf", threaded.file("p%u.png"), "res=20", "threadspergpu=3"});
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(single.list(), threaded.list());
    EXPECT_EQ(single.list().size(), 11u);
    for (const std::string& name : single.list())
        EXPECT_EQ(readFile(single.file(name)), readFile(threaded.file(name))) << name;
    // One renderer on the automatic device, shared by up to three workers; no GPU lines.
    EXPECT_EQ(root->createdRenderers(), std::vector<int32_t>{-1});
    EXPECT_LE(root->renderThreads().size(), 3u);
    EXPECT_EQ(run.out.find("Using GPU"), std::string::npos);
}

TEST(ToolMainTest, RenderRequestFromTheOptions) {
    KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(2, {10, 20, 816, 1056}), pages(1, {0, 0, 96, 96})});
    const CRunResult run =
        runWith(root, {"in.pdf", "none", "depth=16", "aafactor=3", "optionalcontentevent=view", "alpha=true"});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::vector<CRenderCall> calls = root->renderCalls();
    ASSERT_EQ(calls.size(), 3u);
    const CRenderCall& first = calls[0];
    EXPECT_EQ(first.width, 1275u);
    EXPECT_EQ(first.height, 1650u);
    EXPECT_EQ(first.depth, 16);
    EXPECT_EQ(first.antiAliasFactor, 3);
    EXPECT_TRUE(first.alpha);
    EXPECT_FALSE(first.hostByteOrder);
    EXPECT_EQ(first.optionalContentEvent, 1u);
    EXPECT_EQ(first.sourceRect.x, 10);
    EXPECT_EQ(first.sourceRect.y, 20);
    EXPECT_EQ(first.sourceRect.width, 816);
    EXPECT_TRUE(first.colorants.empty());
    EXPECT_FALSE(first.usingOutputIntent);
    // The final space is the process space when none is given.
    EXPECT_EQ(first.finalColorSpace, first.processColorSpace);
    // Each document's optional content goes with its own pages.
    ASSERT_TRUE(first.optionalContent);
    EXPECT_EQ(calls[1].optionalContent, first.optionalContent);
    EXPECT_NE(calls[2].optionalContent, first.optionalContent);
    EXPECT_EQ(calls[2].width, 150u);
}

TEST(ToolMainTest, OutputIntentColourSetUp) {
    KPL::shared_ptr<CFakeRoot> probe = KPL::makeObject<CFakeRoot>();
    KPL::shared_ptr<KPL::IColorManager> cm = KPL::IColorManager::create(probe->getClassFactory());
    const auto rgbIntent = cm->getDefaultRGBProfile(), cmykIntent = cm->getDefaultCMYKProfile();
    const struct {
        std::vector<KPL::shared_ptr<KPL::IDOMICCProfile>> intents;
        std::vector<std::string> args;
        bool used;
        int32_t finalType;  // -1: the intent space
    } cases[] = {
        {{rgbIntent, cmykIntent}, {"useoutputintent=true"}, true, KPL::eDOMColorSpaceDeviceRGB},
        {{nullptr, cmykIntent}, {"useoutputintent=true", "processspace=cmyk"}, true, -1},
        {{cmykIntent}, {"useoutputintent=true", "processspace=cmyk", "finalspace=gray"}, true,
         KPL::eDOMColorSpaceDeviceGray},
        {{rgbIntent}, {"useoutputintent=true"}, false, KPL::eDOMColorSpaceDeviceRGB},
        {{cmykIntent}, {}, false, KPL::eDOMColorSpaceDeviceRGB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size());
        KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(1), pages(1)});
        root->job.documents[0].intentProfiles = c.intents;
        // Intents of later documents are never looked at.
        root->job.documents[1].intentProfiles = {cmykIntent};
        std::vector<std::string> args = {"in.pdf", "none", "res=10"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CRunResult run = runWith(root, args);
        ASSERT_EQ(run.code, 0) << run.err;
        const CRenderCall call = root->renderCalls().at(0);
        EXPECT_EQ(call.usingOutputIntent, c.used);
        if (c.used) {
            EXPECT_EQ(call.processColorSpace->getColorSpaceType(), KPL::eDOMColorSpaceICCBased);
            EXPECT_EQ(call.processColorSpace->getNumComponents(), 4);
        }
        if (c.finalType < 0) {
            EXPECT_EQ(call.finalColorSpace, call.processColorSpace);
        } else {
            EXPECT_EQ(call.finalColorSpace->getColorSpaceType(), c.finalType);
        }
    }
}

TEST(ToolMainTest, GpuChoiceForAllGpus) {
    auto gpu = [](const char* name, bool discrete) {
        TulnOrvo::CVornGpuDeviceInfo d;
        d.name = name;
        d.isDiscrete = discrete;
        return d;
    };
    const std::vector<TulnOrvo::CVornGpuDeviceInfo> mixed = {gpu("A", false), gpu("B", true), gpu("C", false)};
    const struct {
        std::vector<TulnOrvo::CVornGpuDeviceInfo> devices;
        const char* exclude;
        std::vector<int32_t> renderers;
        std::string lines;
    } cases[] = {
        {mixed, "excludeintegratedgpus=true", {1}, "Using GPU \"B\" at index 1\n"},
        {mixed, "excludeintegratedgpus=false", {0, 1}, "Using GPU \"A\" at index 0\nUsing GPU \"B\" at index 1\n"},
        {{gpu("B", true), gpu("D", true)}, "excludeintegratedgpus=true", {0, 1},
         "Using GPU \"B\" at index 0\nUsing GPU \"D\" at index 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(4)});
        root->devices = c.devices;
        const CRunResult run = runWith(root, {"in.pdf", "none", "res=10", "useallgpus=true", c.exclude});
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out.substr(kAccepted.size(), c.lines.size()), c.lines);
        EXPECT_EQ(root->createdRenderers(), c.renderers);
        EXPECT_EQ(root->renderCalls().size(), 4u);
    }
}

TEST(ToolMainTest, AllGpusWithNothingToUseIsAnError) {
    TulnOrvo::CVornGpuDeviceInfo cpu;
    cpu.name = "llvmpipe (LLVM 15.0.6, 256 bits)";
    cpu.isDiscrete = false;
    const struct {
        std::vector<TulnOrvo::CVornGpuDeviceInfo> devices;
        std::string text;
    } cases[] = {
        {{cpu}, "A general error occurred: useallgpus found no GPU to render on: every device found is integrated "
                "or a CPU device, and excludeintegratedgpus=true leaves them out (excludeintegratedgpus=false uses "
                "the first of them)\n"},
        {{}, "A general error occurred: Found no Vulkan devices!\n\n"},
    };
    for (const auto& c : cases) {
        KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(40)});
        root->devices = c.devices;
        const CRunResult run = runWith(root, {"in.pdf", "none", "res=10", "useallgpus=true"});
        EXPECT_EQ(run.code, 99);
        EXPECT_EQ(run.err.rfind("Exception thrown: tool/rendermodes(", 0), 0u) << run.err;
        EXPECT_EQ(run.err.substr(run.err.size() - std::min(run.err.size(), c.text.size())), c.text);
        EXPECT_TRUE(root->createdRenderers().empty());
    }
}

TEST(ToolMainTest, FirstFailedPageIsReportedAfterEveryWorkerHasEnded) {
    CTempDir dir;
    KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(10), pages(3)});
    root->failingPages = {6, 2};  // pages 7 and 3
    const CRunResult run = runWith(root, {"in.pdf", dir.file("p%u.png"), "res=10", "threadspergpu=4"});
    EXPECT_EQ(run.code, 99);
    const std::regex report(
        "Error on page 3Exception thrown: tool/rendermodes\\([0-9]+\\): A general error occurred: "
        "tool/tests/tooldoubles\\([0-9]+\\): A general error occurred: fake render failure\n");
    EXPECT_TRUE(std::regex_match(run.err, report)) << run.err;
    // Every other page was rendered and written before the report.
    EXPECT_EQ(root->renderCalls().size(), 13u);
    EXPECT_EQ(dir.list().size(), 11u);
    // The totals come before the report.
    EXPECT_EQ(timings(run.out, "Render Total").size(), 1u);
}

TEST(ToolMainTest, JpegRefusals) {
    const struct {
        std::vector<std::string> args;
        const char* text;
    } cases[] = {
        {{"alpha=true"}, "Can't write JPEG with an alpha channel"},
        {{"alpha=true", "depth=16"}, "Can't write JPEG with an alpha channel"},
        {{"depth=16"}, "Can't write JPEG with 16 bit depth"},
    };
    for (const auto& c : cases) {
        for (bool threaded : {false, true}) {
            SCOPED_TRACE(std::string(c.text) + (threaded ? " threaded" : ""));
            CTempDir dir;
            KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(2)});
            std::vector<std::string> args = {"in.pdf", dir.file("p%u.jpg"), "res=10"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (threaded) args.push_back("threadspergpu=2");
            const CRunResult run = runWith(root, args);
            EXPECT_EQ(run.code, 99);
            const std::string page =
                std::string(threaded ? "Error on page 1Exception thrown: tool/rendermodes\\([0-9]+\\): A general "
                                       "error occurred: tool"
                                     : "Exception thrown: tool") +
                "/pagerender\\([0-9]+\\): A general error occurred: " + c.text + "\n";
            EXPECT_TRUE(std::regex_match(run.err, std::regex(page))) << run.err;
            // The single-threaded mode stops at the first page; no file is left behind.
            EXPECT_EQ(root->renderCalls().size(), threaded ? 2u : 1u);
            EXPECT_TRUE(dir.list().empty());
        }
    }
}

TEST(ToolMainTest, ExitCodesAndReports) {
    const struct {
        std::vector<std::string> args;
        int code;
        std::string errStart;
        bool verdict;
    } cases[] = {
        {{}, 1, "Usage: orvorender <source file>", false},
        {{"in.pdf", "out.png", "res=0"}, 1,
         "Refused option 'res=0': the resolution must be a whole number of dots per inch from 1 to 4294967295\n"
         "Usage: orvorender <source file>",
         false},
        {{"in.svg", "none"}, 100, "Exception thrown: tool/tests/tooldoubles(", false},
        {{"in.doc", "none"}, 1, "std::exception thrown: Unsupported file type for path in.doc\n", false},
        {{"in.pdf", "out.svg"}, 1, "std::exception thrown: Unsupported render file type for path out.svg\n", false},
        {{"in.pdf", "none", "res=\xC3("}, 19, "Exception thrown: ", false},
        {{"in.pdf", "p%s.png"}, 99, "Exception thrown: tool/renderoptions(", false},
        {{"in.pdf", "out.pdf", "depth=16", "alpha=true"}, 99, "Exception thrown: tool/pdfmode(", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
        KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(1)});
        const CRunResult run = runWith(root, c.args);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.err.substr(0, c.errStart.size()), c.errStart);
        EXPECT_EQ(run.out, c.verdict ? kAccepted : "");
        EXPECT_TRUE(root->renderCalls().empty());
    }
    const CRunResult utf8 = runWith(suiteRoot({pages(1)}), {"in.pdf", "none", "res=\xC0\xAF"});
    EXPECT_EQ(utf8.code, 19);
    EXPECT_NE(utf8.err.find("An invalid Unicode string was encountered\n"), std::string::npos) << utf8.err;
    const CRunResult svg = runWith(suiteRoot({pages(1)}), {"in.svg", "none"});
    EXPECT_NE(svg.err.find("An attempt was made to use an unsupported, unimplemented feature\n"), std::string::npos);
    // Exit statuses cannot carry codes past 255: they never wrap to success.
    for (auto [code, status] : {std::pair{0, 0}, {1, 1}, {99, 99}, {255, 255}, {256, 255}, {512, 255}, {2601, 255}, {-1, 255}})
        EXPECT_EQ(toExitStatus(code), status) << code;
}

TEST(ToolMainTest, ErrorTextsWithoutAPlaceInTheMessageAreKept) {
    KPL::CKPLError reason(KPL::KPL_ERR_UNSUPPORTED, "tulnorvo\\pdfin\\pdfin", 174);
    reason.setParameterUTF8(0, "The PDF input job is not available");
    EXPECT_EQ(describeError(reason), "tulnorvo/pdfin/pdfin(174): An attempt was made to use an unsupported, "
                                     "unimplemented feature: The PDF input job is not available");
    // A text the message holds is not repeated; an error without one stays as it is.
    KPL::CKPLError general(KPL::KPL_ERR_GENERAL, "tool\\x", 3);
    general.setParameterUTF8(0, "why");
    EXPECT_EQ(describeError(general), "tool/x(3): A general error occurred: why");
    EXPECT_EQ(describeError(KPL::CKPLError(KPL::KPL_ERR_UNSUPPORTED, "tool\\x", 4)),
              "tool/x(4): An attempt was made to use an unsupported, unimplemented feature");
    // Both modes report it so.
    for (const char* threads : {"threadspergpu=1", "threadspergpu=2"}) {
        KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(2)});
        root->onRender = [](uint32_t) {
            KPL::CKPLError e(KPL::KPL_ERR_UNSUPPORTED, "tool\\y", 5);
            e.setParameterUTF8(0, "no shadings yet");
            throw e;
        };
        const CRunResult run = runWith(root, {"in.pdf", "none", "res=10", threads});
        EXPECT_EQ(run.code, std::string(threads).back() == '1' ? 100 : 99);
        EXPECT_NE(run.err.find("unimplemented feature: no shadings yet\n"), std::string::npos) << run.err;
    }
}

TEST(ToolMainTest, FailureWhileQueuingStopsTheWorkersFirst) {
    KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(10), pages(3), pages(2)});
    root->job.documents[1].failGetPage = true;
    const CRunResult run = runWith(root, {"in.pdf", "none", "res=10", "threadspergpu=3"});
    EXPECT_EQ(run.code, 104);
    EXPECT_EQ(run.err.rfind("Exception thrown: tool/tests/tooldoubles(", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find("Error on page"), std::string::npos);
    // Nothing of the third document was queued; no totals are printed.
    for (uint32_t id : renderedIds(*root)) EXPECT_LT(id, 10u);
    EXPECT_TRUE(timings(run.out, "Render Total").empty());
}

// A job that failed after making pages (an interpreter error in a PostScript
// job) has its pages handled in every mode, then is reported as failed.
TEST(ToolMainTest, AJobThatFailedAfterItsPagesIsReportedOnceThePagesAreHandled) {
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"p%u.png"}, {"p%u.png", "threadspergpu=3"},
                                                 {"out.pdf"}}) {
        SCOPED_TRACE(extra.back());
        CTempDir dir;
        KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(3)});
        root->jobError = KPL::KPL_ERR_INTERNAL_RIP;
        std::vector<std::string> args{"in.pdf", dir.file(extra[0]), "res=10"};
        args.insert(args.end(), extra.begin() + 1, extra.end());
        const CRunResult run = runWith(root, args);
        EXPECT_EQ(run.code, KPL::KPL_ERR_INTERNAL_RIP);
        EXPECT_EQ(run.err.substr(0, 18), "Exception thrown: ") << run.err;
        EXPECT_NE(run.err.find("Internal RIP error"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.substr(0, kAccepted.size()), kAccepted);
        if (extra[0] == "out.pdf")
            EXPECT_EQ(root->writtenPages().size(), 3u);
        else
            EXPECT_EQ(dir.list().size(), 3u);
    }
}

}  // namespace
}  // namespace tooltest
