// The IJPDS input over the jobs of tests/ijpds/make_ijpds.py: parameters,
// documents scanned as far as asked, page rasters equal to the generator's,
// the collators' orders and debug report, fixed pages, frame buffer reuse
// and hostile jobs.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domdump.h"
#include "domimage.h"
#include "dompath.h"
#include "kplimageframe.h"
#include "ijpfont.h"
#include "ijpin.h"
#include "kplerror.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// A file that cannot be opened gives an empty string, not an error, so callers must check for
// emptiness: open() expects job bytes and expectRasters() expects at least one listed page. Binary
// mode keeps raster and job bytes unchanged.
std::string readFile(const std::string& name) {
    std::ifstream in(std::string(ORVO_IJPDS_JOBS) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// What a caught KPL error carried: text is its parameter 0 and position its parameter 1. A code of
// 0 with empty strings means that the call threw nothing.
struct Failure {
    int code = 0;
    std::string text;
    std::string position;
};

// Runs fn and turns a KPL error into values that can be compared. An exception of another type
// passes through and fails the test in gtest, so it cannot be mistaken for an expected error.
Failure failureOf(const std::function<void()>& fn) {
    Failure f;
    try {
        fn();
    } catch (const KPL::IKPLError& e) {
        f.code = e.getErrorCode();
        // Both parameters are copied into strings of their own, because the error object is gone
        // once the handler ends.
        f.text = std::string(KPL::toUTF8SysString(e.getParameter(0)));
        f.position = std::string(KPL::toUTF8SysString(e.getParameter(1)));
    }
    return f;
}

// One line of a job's list of expected pages. The first seven fields are numbers as the list gives
// them; raw holds the contents of the raster file that the line names, not its name.
struct ExpectedPage {
    uint32_t width = 0, height = 0, resX = 0, resY = 0;
    int32_t rip = 0, inputPage = 0;
    uint32_t signals = 0;
    std::string raw;
};

// Reads eight fields a page, separated by white space, so a raster's name cannot hold blanks.
// Reading stops at the first incomplete or unreadable entry, and a list that cannot be opened
// gives no pages.
std::vector<ExpectedPage> expectedPages(const std::string& job) {
    std::vector<ExpectedPage> pages;
    std::istringstream lines(readFile(job + ".txt"));
    ExpectedPage p;
    std::string raw;
    while (lines >> p.width >> p.height >> p.resX >> p.resY >> p.rip >> p.inputPage >> p.signals >> raw) {
        p.raw = readFile(raw);
        pages.push_back(p);
    }
    return pages;
}

class IjpdsInputTest : public RootTest {
protected:
    // Opens a job through the same steps for every test: a new input takes the parameters, the
    // job's bytes become a memory stream, and the source gets both. Nothing here asks for a page,
    // so errors in the job's records show up in the calls that follow.
    KPL::shared_ptr<CIJPSource> open(const std::string& job,
                                     const std::vector<std::pair<std::string, std::string>>& parameters = {}) {
        // A new input for each call keeps the parameters of a job opened earlier in the same test
        // out of this one.
        input = KPL::dynamicCast<CIJPInput>(CIJPInput::create(root, nullptr));
        for (const auto& [k, v] : parameters) input->setParameters(k, v);
        // The fixture owns the bytes until the test ends, because the stream is made over this
        // memory and the source reads from it after open() has returned.
        jobs.push_back(std::make_unique<std::string>(readFile(job + ".ijp")));
        // An EXPECT and not an ASSERT, since gtest's ASSERT macros return without a value and this
        // function has to return a source.
        EXPECT_FALSE(jobs.back()->empty()) << job;
        KPL::shared_ptr<KPL::IInputStream> s =
            KPL::IInputStream::createFromMemory(f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        return CIJPSource::create(root, nullptr, s, input->parameters());
    }
    // The job's pages are all in document 0, so only the page index is left to choose.
    static KPL::shared_ptr<IRaster> raster(CIJPSource& source, uint32_t page) {
        return KPL::dynamicCast<IRaster>(source.getPageRaster(0, page));
    }
    // Every page of the job against the generator's rasters, in order.
    void expectRasters(CIJPSource& source, const std::string& expected) {
        const std::vector<ExpectedPage> pages = expectedPages(expected);
        // Without this check an unreadable list would compare zero pages and could pass for a job
        // that has none. An ASSERT in this helper leaves the helper only; the calling test goes
        // on.
        ASSERT_FALSE(pages.empty());
        // The scan must finish before the pages are counted: asking an incomplete document for its
        // count fails with error 117.
        source.scanAll();
        ASSERT_EQ(source.document(0)->getNumPages(), pages.size());
        for (uint32_t i = 0; i < pages.size(); ++i) {
            SCOPED_TRACE(expected + " page " + std::to_string(i));
            KPL::shared_ptr<IRaster> r = raster(source, i);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->getWidth(), pages[i].width);
            EXPECT_EQ(r->getHeight(), pages[i].height);
            EXPECT_EQ(r->getResolutionX(), pages[i].resX);
            EXPECT_EQ(r->getResolutionY(), pages[i].resY);
            EXPECT_EQ(r->getRipNumber(), pages[i].rip);
            EXPECT_EQ(r->getInputPageNumber(), pages[i].inputPage);
            EXPECT_EQ(r->getUserOutputSignals(), pages[i].signals);
            // The sizes have to agree before the next step, which reads as many bytes from the
            // raster's buffer as the expected file holds.
            ASSERT_EQ(r->getBufferSize(), pages[i].raw.size());
            const std::string got(reinterpret_cast<const char*>(r->getBuffer()), pages[i].raw.size());
            // The comparison is wrapped in EXPECT_TRUE so that a mismatch prints a short message
            // and not two binary rasters.
            EXPECT_TRUE(got == pages[i].raw) << "raster differs";
        }
    }

    // The input of the latest open() call, or one that a test makes itself to look at its
    // parameters.
    KPL::shared_ptr<CIJPInput> input;
    // Bytes of every job opened in the test. Each string sits behind its own pointer, so the
    // addresses handed to the streams stay valid when the vector grows and moves its elements.
    std::vector<std::unique_ptr<std::string>> jobs;
};

TEST_F(IjpdsInputTest, FactoryMakesTheInputOfCodeSeven) {
    KPL::shared_ptr<IInput> made = IInput::create(root, 7, nullptr);
    ASSERT_TRUE(made);
    EXPECT_TRUE(KPL::dynamicCast<CIJPInput>(made));
    // The stream pointer is empty, and open() answers that with error 16.
    EXPECT_EQ(failureOf([&] { made->open(KPL::shared_ptr<KPL::IInputStream>()); }).code, 16);
}

TEST_F(IjpdsInputTest, ParametersAreStoredByTheirCaseRules) {
    input = KPL::dynamicCast<CIJPInput>(CIJPInput::create(root, nullptr));
    // The name is taken in mixed case and stored in lower case, while the value keeps its
    // capitals: the lookup under "ripsetup" gives "CMYK".
    input->setParameters("RipSetup", "CMYK");
    input->setParameters("RESOURCEDIRECTORY", "/x");
    input->setParameters("stitchhorizontal", "1");
    // A second value for the same name replaces the first. The lookup below passes true as its
    // default, so the false it returns must come from the stored text.
    input->setParameters("stitchhorizontal", "false");
    EXPECT_EQ(input->parameters()->getString("ripsetup"), "CMYK");
    // Lookup tells capitals from small letters, so the spelling used when setting the parameter
    // finds nothing.
    EXPECT_FALSE(input->parameters()->has("RipSetup"));
    EXPECT_EQ(input->parameters()->getString("resourcedirectory"), "/x");
    EXPECT_FALSE(input->parameters()->getBoolean("stitchhorizontal", true));
    // Unlike RipSetup and ResourceDirectory, these names are refused with error 110 when they hold
    // capitals, although "collation", "riprotate" and "stitchhorizontal" are accepted in lower
    // case. A name that is not known, such as "colour", gets the same error.
    for (const char* refused : {"DumpRecord", "Collation", "RipRotate", "StitchHorizontal", "colour", ""})
        EXPECT_EQ(failureOf([&] { input->setParameters(refused, "1"); }).code, 110) << refused;
    // The refused "DumpRecord" has not been stored under its lower-case name either.
    EXPECT_FALSE(input->parameters()->has("dumprecord"));
}

TEST_F(IjpdsInputTest, ValuesAreReadAsBooleansIntegersAndLists) {
    struct Case {
        const char* text;
        bool boolean;
        int64_t integer;
    };
    // Apart from the words, a text is true when its integer is not 0. Integers skip leading
    // blanks, take a sign and stop at the first character that is no digit: "  -12x" reads as -12
    // and so as true, while "yes" reads as 0 and so as false.
    for (const Case& c : {Case{"", true, 0}, Case{"true", true, 0}, Case{"false", false, 0}, Case{"0", false, 0},
                          Case{"yes", false, 0}, Case{"2", true, 2}, Case{"  -12x", true, -12}, Case{"+7", true, 7}}) {
        EXPECT_EQ(IJPConfig::readBoolean(c.text), c.boolean) << c.text;
        EXPECT_EQ(IJPConfig::readInteger(c.text), c.integer) << c.text;
    }
    KPL::shared_ptr<IJPConfig> config = IJPConfig::create();
    config->set("riporder", "3,-1,,0");
    // An item left out between two commas keeps its place as 0, so "3,-1,,0" has four entries and
    // not three.
    EXPECT_EQ(config->getIntegerList("riporder"), (std::vector<int64_t>{3, -1, 0, 0}));
}

TEST_F(IjpdsInputTest, MarksDrawTheGeneratorsRasters) {
    KPL::shared_ptr<CIJPSource> source = open("marks");
    expectRasters(*source, "marks");
}

TEST_F(IjpdsInputTest, FixedFilesAndResourcesDrawTheGeneratorsRasters) {
    KPL::shared_ptr<CIJPSource> source = open("forms", {{"ResourceDirectory", ORVO_IJPDS_JOBS}});
    expectRasters(*source, "forms");
    // Pages drawn again, out of order, run their fixed files from the start.
    const std::vector<ExpectedPage> pages = expectedPages("forms");
    // The order 2, 0, 1 steps both back and forward, so anything one page's drawing left behind
    // for the next would change a raster.
    for (uint32_t i : {2u, 0u, 1u}) {
        KPL::shared_ptr<IRaster> r = raster(*source, i);
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(r->getBuffer()), r->getBufferSize()) == pages[i].raw)
            << i;
    }
}

TEST_F(IjpdsInputTest, FontsAndTextDrawTheGeneratorsRasters) {
    // Characters of FDM, SFM and FDR fonts (continued, run-length coded, two-byte codes,
    // a quarter turn, fixed and proportional pitch, every code from one character), drawn
    // by IML, SIL, SFI and SFT; page 0 drawn after its character A was redefined.
    KPL::shared_ptr<CIJPSource> source = open("text");
    expectRasters(*source, "text");
}

TEST_F(IjpdsInputTest, PagesOfOpenLengthEndHalfAnInchBelowTheirMarks) {
    KPL::shared_ptr<CIJPSource> source = open("fit");
    expectRasters(*source, "fit");
}

TEST_F(IjpdsInputTest, CollatorsOrderTheRipPages) {
    struct Case {
        const char* expected;
        std::vector<std::pair<std::string, std::string>> parameters;
    };
    // Each case names the list of expected pages and the parameters that must lead to it.
    // "Ordinal" and "FromJob" give the default order for this job, and "1,-1,0" gives the same
    // pages as "1,0", since a negative entry selects no RIP.
    for (const Case& c : {Case{"tworip", {}}, Case{"tworip", {{"collation", "bypage"}, {"riporder", "Ordinal"}}},
                          Case{"tworip-byrip", {{"collation", "byrip"}}},
                          Case{"tworip-reversed", {{"riporder", "1,0"}}},
                          Case{"tworip-reversed", {{"riporder", "1,-1,0"}}},
                          Case{"tworip", {{"riporder", "FromJob"}}}}) {
        SCOPED_TRACE(c.expected);
        // Every case opens the job afresh, because the collation is bound to the parameters the
        // source was made with.
        KPL::shared_ptr<CIJPSource> source = open("tworip", c.parameters);
        expectRasters(*source, c.expected);
    }
}

TEST_F(IjpdsInputTest, StitchedAndTurnedRipPagesAreTheGeneratorsRasters) {
    // Covers both directions of stitching at each of the four turns, then the same turns on pages
    // that hold one RIP each.
    for (const char* degrees : {"0", "90", "180", "270"}) {
        for (const char* horizontal : {"0", "1"}) {
            // The list's name is built from the two parameters: 90 degrees with horizontal "1"
            // gives "tworip-stitched-90h", and with "0" it gives "tworip-stitched-90v".
            const std::string expected =
                std::string("tworip-stitched-") + degrees + (std::string(horizontal) == "1" ? "h" : "v");
            SCOPED_TRACE(expected);
            KPL::shared_ptr<CIJPSource> source =
                open("tworip", {{"Stitch", ""}, {"stitchhorizontal", horizontal}, {"riprotate", degrees}});
            expectRasters(*source, expected);
        }
        SCOPED_TRACE(degrees);
        // This runs once for each turn, outside the loop over directions, because the direction
        // concerns stitched pages and these are not stitched.
        KPL::shared_ptr<CIJPSource> source = open("tworip", {{"collation", "byrip"}, {"riprotate", degrees}});
        expectRasters(*source, std::string("tworip-byrip-") + degrees);
    }
    // Turned pages keep their size in DOM units: sides and resolutions are exchanged together.
    KPL::shared_ptr<CIJPSource> source = open("tworip", {{"collation", "byrip"}, {"riprotate", "90"}});
    KPL::shared_ptr<KPL::IDOMFixedPage> page = source->getFixedPage(0, 0);
    // Before the turn the page is 64 dots wide at 600 dpi and 40 dots high at 300 dpi. Turned, it
    // is 40 / 300 * 96 = 12.8 units wide and 64 / 600 * 96 = 10.24 high. Exchanging the sides
    // without the resolutions would give 6.4 by 20.48.
    EXPECT_DOUBLE_EQ(page->getWidth(), 40.0 / 300 * 96);
    EXPECT_DOUBLE_EQ(page->getHeight(), 64.0 / 600 * 96);
}

TEST_F(IjpdsInputTest, CompositePagesHoldTheRipsAsInks) {
    struct Case {
        const char* expected;
        std::vector<std::pair<std::string, std::string>> parameters;
    };
    // "cmyk" wins over "byrip", which then waits for nothing.
    for (const Case& c : {Case{"tworip-cmyk", {{"ripsetup", "cmyk"}}},
                          Case{"tworip-cmyk", {{"RIPSETUP", "cmyk"}, {"collation", "byrip"}}},
                          Case{"tworip-cmyk-reordered", {{"ripsetup", "cmyk"}, {"riporder", "1,-1,0"}}}}) {
        SCOPED_TRACE(c.expected);
        KPL::shared_ptr<CIJPSource> source = open("tworip", c.parameters);
        // Composite pages are handed out during the scan: the first page is there while the job is
        // still incomplete, even where "byrip" was asked for as well. These two checks must come
        // before expectRasters(), which scans to the end.
        EXPECT_TRUE(source->pageExists(0, 0));
        EXPECT_FALSE(source->isComplete());
        expectRasters(*source, c.expected);
        // Four samples of 8 bits make 32 bits a dot, one sample for each ink.
        EXPECT_EQ(raster(*source, 0)->getBitsPerSample(), 8u);
        EXPECT_EQ(raster(*source, 0)->getSamplesPerPixel(), 4u);
    }
    KPL::shared_ptr<CIJPSource> source = open("tworip", {{"ripsetup", "cmyk"}});
    KPL::shared_ptr<KPL::IDOMFixedPage> page = source->getFixedPage(0, 1);
    // The fixed page carries its raster as the image brush that fills a path, and this path is the
    // page's first child.
    KPL::shared_ptr<KPL::IDOMPathNode> path = KPL::objectCast<KPL::IDOMPathNode>(page->getFirstChild());
    ASSERT_TRUE(path);
    KPL::shared_ptr<KPL::IDOMImageBrush> brush = KPL::objectCast<KPL::IDOMImageBrush>(path->getFill());
    ASSERT_TRUE(brush && brush->getImage());
    KPL::shared_ptr<KPL::IImageFrame> frame = brush->getImage()->getImageFrame(f());
    ASSERT_TRUE(frame && frame->getColorSpace());
    // The image's colour space must have as many components as the raster has samples a dot, which
    // is four.
    EXPECT_EQ(frame->getColorSpace()->getNumComponents(), 4u);
}

// The order of the checks matters here, since each question may push the scan further and the
// later answers depend on how far it has come.
TEST_F(IjpdsInputTest, ByPageScansOnlyAsFarAsAsked) {
    KPL::shared_ptr<CIJPSource> source = open("tworip");
    EXPECT_TRUE(source->documentExists(0));
    // While the scan is incomplete the number of pages is not known, and asking for it fails with
    // error 117 without completing the scan.
    EXPECT_EQ(failureOf([&] { source->document(0)->getNumPages(); }).code, 117);
    // Finding the second page needs the scan to go only that far, and this job has four output
    // pages, so it stays incomplete.
    EXPECT_TRUE(source->pageExists(0, 1));
    EXPECT_FALSE(source->isComplete());
    // That there is no second document can be told only at the job's end, so this question drives
    // the scan to completion.
    EXPECT_FALSE(source->documentExists(1));
    EXPECT_TRUE(source->isComplete());
    EXPECT_EQ(source->document(0)->getNumPages(), 4u);
    // With the job complete, a page index past the four pages gives error 104 and a document index
    // past the one document gives 105.
    EXPECT_EQ(failureOf([&] { source->getFixedPage(0, 5); }).code, 104);
    EXPECT_EQ(failureOf([&] { source->getFixedPage(1, 0); }).code, 105);
}

TEST_F(IjpdsInputTest, ByRipWaitsForTheWholeJob) {
    KPL::shared_ptr<CIJPSource> source = open("tworip", {{"collation", "byrip"}});
    // The pages of one RIP come out together, and those of the next follow them, so the positions
    // depend on how many pages each RIP has. Asking for the first page therefore already scans the
    // whole job.
    EXPECT_TRUE(source->pageExists(0, 0));
    EXPECT_TRUE(source->isComplete());
}

TEST_F(IjpdsInputTest, AJobWithoutPagesHasOneEmptyDocument) {
    KPL::shared_ptr<CIJPSource> source = open("empty");
    // The document exists before the scan as well as after it; a job without pages leaves it with
    // a count of 0.
    EXPECT_TRUE(source->documentExists(0));
    source->scanAll();
    EXPECT_EQ(source->document(0)->getNumPages(), 0u);
    EXPECT_FALSE(source->documentExists(1));
}

TEST_F(IjpdsInputTest, FixedPagesHoldTheRasterAndAreIndependent) {
    KPL::shared_ptr<CIJPSource> source = open("marks");
    KPL::shared_ptr<KPL::IDOMFixedPage> a = source->getFixedPage(0, 0);
    // The same page is asked for twice: the two results must be different objects with equal
    // content, so that changing or dropping one leaves the other alone.
    KPL::shared_ptr<KPL::IDOMFixedPage> b = source->getFixedPage(0, 0);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    // 200 dots at 300 dpi are 64 units of 1/96 inch, and 160 dots are 51.2.
    EXPECT_DOUBLE_EQ(a->getWidth(), 200.0 / 300 * 96);
    EXPECT_DOUBLE_EQ(a->getHeight(), 160.0 / 300 * 96);
    const std::string dump(KPL::dumpDOMTree(a.get()));
    EXPECT_EQ(dump, std::string(KPL::dumpDOMTree(b.get())));
    EXPECT_NE(dump.find("Raw"), std::string::npos) << dump;
    struct Property {
        const char* name;
        int32_t value;
    };
    // The page carries its raster's numbers as integer properties under these names. The output
    // signals 0x1234 come back as the plain integer 4660.
    for (const Property& p : {Property{"InputPageNo", 0}, Property{"RipId", 0}, Property{"ResX", 300},
                              Property{"ResY", 300}, Property{"UserOutputSignals", 0x1234}}) {
        KPL::PValue v;
        EXPECT_TRUE(a->getProperty(p.name, v)) << p.name;
        EXPECT_EQ(v.getInt(), p.value) << p.name;
    }
    // The page is rendered again for the raster after its fixed page.
    const std::vector<ExpectedPage> pages = expectedPages("marks");
    KPL::shared_ptr<IRaster> r = raster(*source, 0);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(r->getBuffer()), r->getBufferSize()) == pages[0].raw);
}

TEST_F(IjpdsInputTest, TheFrameBufferPassesOnOnceReleased) {
    KPL::shared_ptr<CIJPSource> source = open("tworip");
    source->scanAll();
    KPL::shared_ptr<IRaster> first = raster(*source, 0);
    // Asking for the buffer gives the raster its frame buffer. The first raster still holds its
    // own when the second asks, so the two must differ.
    first->getBuffer();
    KPL::shared_ptr<IRaster> second = raster(*source, 1);
    second->getBuffer();
    ASSERT_TRUE(first->frameBuffer() && second->frameBuffer());
    EXPECT_NE(first->frameBuffer(), second->frameBuffer());
    // A plain pointer remembers the address for the comparison below without becoming another
    // owner of the buffer.
    const IRasterFrameBuffer* shared = first->frameBuffer().get();
    // From here on the first raster no longer holds the buffer, and the next raster that needs
    // memory takes it over instead of allocating a third one.
    first->releaseData();
    KPL::shared_ptr<IRaster> third = raster(*source, 2);
    third->getBuffer();
    EXPECT_EQ(third->frameBuffer().get(), shared);
    // The taken-over memory starts from paper, not from the earlier page.
    const std::vector<ExpectedPage> pages = expectedPages("tworip");
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(third->getBuffer()), third->getBufferSize()) ==
                pages[2].raw);
}

TEST_F(IjpdsInputTest, CollatorParametersOutsideTheirValuesAreRefusedWhenScanning) {
    struct Case {
        const char* key;
        const char* value;
    };
    // The values of collation are matched with their case, so "ByRIP" is refused although "byrip"
    // is valid. A turn of 45 degrees is no quarter turn.
    for (const Case& c : {Case{"collation", "ByRIP"}, Case{"collation", "pages"}, Case{"riprotate", "45"}}) {
        // open() runs outside failureOf(), so an error raised while setting the value or making
        // the source would fail the test. The refusal with error 16 has to come from the first
        // question that scans.
        KPL::shared_ptr<CIJPSource> source = open("tworip", {{c.key, c.value}});
        EXPECT_EQ(failureOf([&] { source->pageExists(0, 0); }).code, 16) << c.key << "=" << c.value;
    }
    // "CMYK" in capitals leaves the pages single-RIP.
    KPL::shared_ptr<CIJPSource> source = open("tworip", {{"ripsetup", "CMYK"}});
    expectRasters(*source, "tworip");
}

TEST_F(IjpdsInputTest, TheDebugReportListsRipsAndPages) {
    for (const char* collation : {"bypage", "byrip"}) {
        KPL::shared_ptr<CIJPSource> source =
            open("tworip", {{"debugcollator", ""}, {"collation", collation}, {"riporder", "1,-1,0"}});
        // Capturing starts after open(), so the text holds what the scan writes and nothing else.
        // Each capture must be ended before the next begins, as gtest allows one at a time.
        testing::internal::CaptureStderr();
        source->scanAll();
        const std::string err = testing::internal::GetCapturedStderr();
        // The closing part is the same for both collations: pages counted for each RIP in
        // ascending order, then the requested RIPs in the order of "1,-1,0", where the -1 leaves
        // no line.
        const std::string report =
            "Collator: RIP  0, pages    2\nCollator: RIP  1, pages    2\n"
            "Collator: ReqRIP  1, enable true \nCollator: ReqRIP  0, enable true \n";
        if (std::string(collation) == "bypage") {
            // With two RIPs requested, the output page is the input page times 2 plus the RIP's
            // place in the request. RIP 0 stands second, so its input page 1 becomes output page 1
            // * 2 + 1 = 3.
            EXPECT_EQ(err,
                      "CollateByPage: InputPage   0, RIP 1, OutputPage   0\n"
                      "CollateByPage: InputPage   0, RIP 0, OutputPage   1\n"
                      "CollateByPage: InputPage   1, RIP 1, OutputPage   2\n"
                      "CollateByPage: InputPage   1, RIP 0, OutputPage   3\n" +
                          report);
        } else {
            // RIP 1 was requested first, so its two input pages become output pages 0 and 1, and
            // those of RIP 0 follow as 2 and 3.
            EXPECT_EQ(err,
                      "CollateByRIP: OutputPage   0 ..   1, RIP  1, InputPage   0 ..   1\n"
                      "CollateByRIP: OutputPage   2 ..   3, RIP  0, InputPage   0 ..   1\n" +
                          report);
        }
    }
    // Stitching joins both RIPs of an input page into one output page, so two output pages are
    // reported where the unstitched job has four. Without a "riporder" the RIPs are listed as 0,
    // 1.
    KPL::shared_ptr<CIJPSource> stitched = open("tworip", {{"debugcollator", "1"}, {"stitch", "1"}});
    testing::internal::CaptureStderr();
    stitched->scanAll();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "CollateByPageStitchedRIPS: InputPage   0, RIP   0,   1, , OutputPage   0\n"
              "CollateByPageStitchedRIPS: InputPage   1, RIP   0,   1, , OutputPage   1\n"
              "Collator: RIP  0, pages    2\nCollator: RIP  1, pages    2\n"
              "Collator: ReqRIP  0, enable true \nCollator: ReqRIP  1, enable true \n");
    // Without "debugcollator" the scan writes nothing at all to the error stream.
    KPL::shared_ptr<CIJPSource> quiet = open("tworip");
    testing::internal::CaptureStderr();
    quiet->scanAll();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(IjpdsInputTest, DumpRecordTracesEveryRecordActedOn) {
    KPL::shared_ptr<CIJPSource> source = open("tworip", {{"dumprecord", "1"}});
    testing::internal::CaptureStderr();
    source->scanAll();
    // Drawing the page after the scan is what replays its marks, and both passes go into the same
    // capture.
    raster(*source, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // Job control has no RIP yet; the records after a RIP record name it (counted from 1),
    // the marks of page 0 (RIP 0) too, replayed after the scan.
    EXPECT_EQ(err.rfind("JC2-Len:17, Count:0, Code:36, \nR1: RIP-Len:5, Count:0, Code:35, ID:0\n", 0), 0u) << err;
    EXPECT_NE(err.find("R2: PHR-Len:18, Count:0, Code:38, ResX: 600, ResY: 300, #Printhead: 1 #Jets: 96"),
              std::string::npos) << err;
    // The end of the job is the scan's last record, traced under R2. The next line goes back to
    // R1, because it belongs to the replay of page 0 from RIP 0.
    EXPECT_NE(err.find("R2: EOJ-Len:4, Count:0, Code:9, \nR1: SPO-Len:8"), std::string::npos) << err;
    EXPECT_NE(err.find("R1: BOX-Len:9, Count:0, Code:39, Width:8, Height:5, FillPattern:1\n"), std::string::npos)
        << err;
}

TEST_F(IjpdsInputTest, CallsOfFixedFilesAndResourcesAreTracedOnce) {
    KPL::shared_ptr<CIJPSource> source =
        open("forms", {{"dumprecord", "1"}, {"resourcedirectory", ORVO_IJPDS_JOBS}});
    testing::internal::CaptureStderr();
    // Scan and drawing share one capture, so a call traced in both passes would be counted twice
    // below.
    source->scanAll();
    for (uint32_t i = 0; i < 3; ++i) raster(*source, i);
    const std::string err = testing::internal::GetCapturedStderr();
    // Counts the places where the text occurs. Each search starts one character after the last
    // match, and the loop ends when nothing more is found.
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
        return n;
    };
    // Pages 0 and 1 call a fixed file each, page 1 goes on with GFF, page 2 runs a
    // resource that calls one too (resource records are traced, fixed-file ones not).
    EXPECT_EQ(count(": RFF-Len:"), 3u) << err;
    EXPECT_EQ(count(": GFF-Len:"), 1u) << err;
    EXPECT_EQ(count(": RSRC-Len:"), 1u) << err;
    EXPECT_NE(err.find("R1: RFF-Len:8, Count:0, Code:14, iRecord:0, Count:255, iFile:0\n"), std::string::npos) << err;
}

TEST_F(IjpdsInputTest, HostileJobsEndWithTheirError) {
    struct Case {
        const char* job;
        const char* text;
    };
    // Each job must stop with exactly this text. Where the text holds ORVO_IJPDS_JOBS, the
    // compiler joins neighbouring string literals, so the macro has to be a string literal. The
    // messages show the path as the directory, a slash and the name from the job: "/etc/hostname"
    // therefore appears with two slashes.
    for (const Case& c : {Case{"hostile-badrip", "Bad ripNum"}, Case{"hostile-unknown", "Unimplemented control code."},
                          Case{"hostile-noripset", "RIP has not been selected"},
                          Case{"hostile-afterend", "RIP has no current page"},
                          Case{"hostile-noresolution", "Either resolution cannot be 0"},
                          Case{"hostile-hugeheads", "Page raster too large"},
                          Case{"hostile-hugelength", "Page raster too large"},
                          Case{"hostile-badmode", "2"}, Case{"hostile-hugebitmap", "Bitmap too large"},
                          Case{"hostile-selfcall", "Fixed file nesting too deep"},
                          Case{"hostile-selfresource", "Fixed file nesting too deep"},
                          Case{"hostile-badfile", "Bad fixed file number."},
                          Case{"hostile-nofile", "Fixed file does not exist"},
                          Case{"hostile-shortfile", "Cannot read record from fixed file"},
                          Case{"hostile-upresource", "Cannot open external resource file" ORVO_IJPDS_JOBS
                                                     "/../ijpds/form.res"},
                          Case{"hostile-rootresource", "Cannot open external resource file" ORVO_IJPDS_JOBS
                                                       "//etc/hostname"},
                          Case{"hostile-missingresource", "Cannot create IJPDS input stream"},
                          Case{"hostile-cdrequivalent", "CDR equivalent bit not yet supported"},
                          Case{"hostile-cdrstride", "Stride cannot be 0."},
                          Case{"hostile-fontnorip", "RIP has not been selected"}}) {
        KPL::shared_ptr<CIJPSource> source = open(c.job, {{"resourcedirectory", ORVO_IJPDS_JOBS}});
        // Some of these records are acted on during the scan and others when a page is drawn. Both
        // passes run inside failureOf(), so either may raise the error. The page count may be
        // asked for because the scan has ended by then.
        const Failure f = failureOf([&] {
            source->scanAll();
            for (uint32_t i = 0; i < source->document(0)->getNumPages(); ++i) source->getFixedPage(0, i);
        });
        EXPECT_EQ(f.code, 130) << c.job;
        EXPECT_EQ(f.text, c.text) << c.job;
        // The position's wording is left open; it only has to be there, so that a user can find
        // the record in the job.
        EXPECT_FALSE(f.position.empty()) << c.job;
    }
}

TEST_F(IjpdsInputTest, ATruncatedJobKeepsThePagesBeforeTheCut) {
    KPL::shared_ptr<CIJPSource> source = open("truncated");
    source->scanAll();
    // The cut does not raise an error: the scan ends, and the page that was complete before it
    // stays available.
    ASSERT_EQ(source->document(0)->getNumPages(), 1u);
    KPL::shared_ptr<IRaster> r = raster(*source, 0);
    EXPECT_TRUE(r->dot(0, 0));
    // Dots (0, 0) and (2, 2) are ink while (3, 3) is paper, so the marks of the page kept were
    // drawn and end where they should.
    EXPECT_TRUE(r->dot(2, 2));
    EXPECT_FALSE(r->dot(3, 3));
}

// Records (code, body) in one block of a job.
std::string blockedJob(const std::vector<std::pair<uint8_t, std::string>>& records) {
    // The first two bytes are held free for the block's length, which is known only after the
    // records have been added.
    std::string block(2, '\0');
    for (const auto& [code, body] : records) {
        // A record's length counts its own header: two length bytes with the high byte first, a
        // zero and the code. A body of 13 bytes gives 17, written as 0x00 0x11.
        const size_t n = body.size() + 4;
        block += char(n >> 8);
        block += char(n & 0xFF);
        block += '\0';
        block += char(code);
        block += body;
    }
    // The length covers these two bytes and the records but not the padding, so it must be written
    // before the resize. One record of 17 bytes makes a block length of 19.
    block[0] = char(block.size() >> 8);
    block[1] = char(block.size() & 0xFF);
    // Pads the block with zeros to 4096 bytes. resize() would also cut off a longer block, so the
    // records of one job must fit into 4094 bytes.
    block.resize(4096, '\0');
    return block;
}

// Body of a job control record: 13 bytes, of which the last two are the mask of enabled RIPs, high
// byte first. The mask's top bit stands for RIP 0 and its lowest bit for RIP 15.
std::string jc2(uint16_t mask) { return std::string(11, '\0') + char(mask >> 8) + char(mask & 0xFF); }

TEST_F(IjpdsInputTest, JobControlAndRipSelection) {
    struct Case {
        std::vector<std::pair<uint8_t, std::string>> records;
        // The highest enabled RIP is an index and not a count, and -1 stands for none.
        int32_t enabled, highest;
        std::vector<int32_t> order;  // the start of the RIP order list
    };
    // 0x8001 enables RIPs 0 and 15: two enabled, the highest 15. The order list starts out as 0,
    // 1, 2, 3. After a mask of 0xF000, selecting RIP 3 and then RIP 1 fills the first two places,
    // which gives 3, 1, 2, 3. A selection made before job control, or of a RIP that is not
    // enabled, leaves the list as it was.
    for (const Case& c : {
             Case{{{36, jc2(0x8001)}}, 2, 15, {0, 1}},
             Case{{{35, std::string(1, '\x03')}, {36, jc2(0xF000)}}, 4, 3, {0, 1, 2, 3}},
             Case{{{36, jc2(0xF000)}, {35, std::string(1, '\x03')}, {35, std::string(1, '\x01')}}, 4, 3, {3, 1, 2, 3}},
             Case{{{36, jc2(0x0000)}, {35, std::string(1, '\x02')}}, 0, -1, {0, 1, 2}},
         }) {
        jobs.push_back(std::make_unique<std::string>(blockedJob(c.records)));
        KPL::shared_ptr<KPL::IInputStream> s =
            KPL::IInputStream::createFromMemory(f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<CIJPParser> parser = CIJPParser::create(f(), s, IJPConfig::create());
        IJPPages pages;
        // The result is false and the list empty because these jobs hold no page; the parser has
        // still read to the end and keeps the RIP state checked below.
        EXPECT_FALSE(parser->processRecords(pages));
        EXPECT_TRUE(parser->isComplete());
        EXPECT_TRUE(pages.empty());
        EXPECT_EQ(parser->enabledRipCount(), c.enabled);
        EXPECT_EQ(parser->highestEnabledRip(), c.highest);
        for (size_t i = 0; i < c.order.size(); ++i) EXPECT_EQ(parser->ripOrder()[i], c.order[i]) << i;
    }
}

// A page just under the raster bound that draws a box at its top: memory is
// touched and the page's image written for the rows drawn only (the whole
// page was cleared and written: seconds for 280 bytes of job).
TEST_F(IjpdsInputTest, ATallPageCostsTheRowsItDraws) {
    // The length is given explicitly because the text holds zero bytes, at which a plain literal
    // would end. The first four pairs are 600 and 300 dpi, 1 printhead and 96 jets.
    const std::string phr = std::string("\x02\x58\x01\x2C\x00\x01\x00\x60\x00\x01\x00\x00\x00\x00", 14);
    // The same number stands byte by byte in the body of record 59 below, so the two must be
    // changed together.
    const uint32_t rows = 0x05000028;  // 96 dots a row: 12 bytes, 1,006,633,440 in all
    jobs.push_back(std::make_unique<std::string>(blockedJob({{36, jc2(0x8000)},
                                                             {35, std::string(1, '\0')},
                                                             {38, phr},
                                                             {59, std::string("\x05\x00\x00\x28", 4)},
                                                             {17, std::string(20, '\0')},
                                                             {33, std::string(4, '\0')},
                                                             {39, std::string("\x00\x05\x00\x08\x01", 5)},
                                                             {9, ""}})));
    KPL::shared_ptr<KPL::IInputStream> s =
        KPL::IInputStream::createFromMemory(f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
    KPL::shared_ptr<CIJPSource> source = CIJPSource::create(root, nullptr, s, IJPConfig::create());
    // No scanAll() comes first: asking for the page drives the scan as far as it is needed.
    KPL::shared_ptr<KPL::IDOMFixedPage> page = source->getFixedPage(0, 0);
    ASSERT_TRUE(page);
    // The fixed page keeps its full height, although its image covers the drawn rows only:
    // 83,886,120 rows at 300 dpi are 26,843,558.4 units.
    EXPECT_DOUBLE_EQ(page->getHeight(), double(rows) / 300 * 96);
    KPL::shared_ptr<KPL::IDOMPathNode> path = KPL::objectCast<KPL::IDOMPathNode>(page->getFirstChild());
    ASSERT_TRUE(path);
    KPL::shared_ptr<KPL::IDOMImageBrush> brush = KPL::objectCast<KPL::IDOMImageBrush>(path->getFill());
    ASSERT_TRUE(brush && brush->getImage());
    KPL::shared_ptr<KPL::IImageFrame> frame = brush->getImage()->getImageFrame(f());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->getWidth(), 96u);
    EXPECT_EQ(frame->getHeight(), 5u);  // the paper below is left unpainted
    KPL::shared_ptr<IRaster> r = raster(*source, 0);
    ASSERT_TRUE(r);
    // The raster reports the full page height too; the drawn rows are a separate number and stop
    // after the box.
    EXPECT_EQ(r->getHeight(), rows);
    EXPECT_EQ(r->getDrawnRows(), 5u);
    // The box is 8 dots wide and 5 high; its record gives the height first. Dots (0, 0) and (7, 4)
    // are its corners, and the dots checked next lie just outside it and at the page's far end.
    // Reading below the drawn rows must work and give paper.
    EXPECT_TRUE(r->dot(0, 0) && r->dot(7, 4));
    EXPECT_FALSE(r->dot(8, 0) || r->dot(0, 5) || r->dot(95, rows - 1));
}

TEST_F(IjpdsInputTest, RecordsOutsideTheirPassAreRefused) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint8_t, std::string>> records;
        const char* text;
    };
    // Body of a RIP record that selects RIP 0.
    const std::string head = std::string(1, '\0');
    // As in the test above, but with 300 dpi both ways and 0x0040 = 64 jets.
    const std::string phr = std::string("\x01\x2C\x01\x2C\x00\x01\x00\x40\x00\x01\x00\x00\x00\x00", 14);
    const std::string sdc(20, '\0');
    // The same record can be valid in one place and refused in another. The first two cases use
    // codes that belong inside a definition or a fixed file. In the third the page length is
    // stored in a fixed file, and the error comes when a page runs that file.
    for (const Case& c : {
             Case{"a character outside its definition", {{36, jc2(0x8000)}, {35, head}, {48, std::string(30, '\0')}},
                  "Unimplemented control code."},
             Case{"an end of fixed file outside one", {{36, jc2(0x8000)}, {35, head}, {2, ""}},
                  "Unimplemented control code."},
             Case{"a page length in a fixed file run by a page",
                  {{36, jc2(0x8000)}, {35, head}, {38, phr}, {1, std::string(2, '\0')}, {58, std::string("\0\x10", 2)},
                   {2, ""}, {17, sdc}, {14, std::string("\0\xFF\0\0", 4)}, {17, sdc}, {9, ""}},
                  "Record is only valid during scanning."},
         }) {
        jobs.push_back(std::make_unique<std::string>(blockedJob(c.records)));
        KPL::shared_ptr<KPL::IInputStream> s =
            KPL::IInputStream::createFromMemory(f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<CIJPSource> source = CIJPSource::create(root, nullptr, s, IJPConfig::create());
        // Scan and drawing both run inside failureOf(), as the third case needs a page that calls
        // its fixed file.
        const Failure failure = failureOf([&] {
            source->scanAll();
            for (uint32_t i = 0; i < source->document(0)->getNumPages(); ++i) source->getPageRaster(0, i);
        });
        EXPECT_EQ(failure.code, 130) << c.name;
        EXPECT_EQ(failure.text, c.text) << c.name;
        EXPECT_FALSE(failure.position.empty()) << c.name;
    }
}

TEST(IjpdsRasterTest, StrideCombineModesAndLimits) {
    // A row takes whole groups of 4 bytes: 100 dots need 13 bytes and get 16, while 32 dots fill 4
    // bytes exactly.
    EXPECT_EQ(IRaster::strideOf(100), 16u);
    EXPECT_EQ(IRaster::strideOf(32), 4u);
    KPL::shared_ptr<IRaster> r = IRaster::create(8, 1, 300, 300, false);
    EXPECT_TRUE(r->isBlank());
    // Destination 0011 over source 0101 in each mode, bit by bit.
    const uint8_t expected[8] = {0x5, 0x7, 0x1, 0x6, 0x2, 0xA, 0xB, 0x8};
    for (uint32_t mode = 0; mode < 8; ++mode) {
        std::memset(r->getBuffer(), 0, r->getStride());
        // The destination is rebuilt in mode 0 each time, as the mode under test in the previous
        // turn would still be set and would change what drawSolid leaves. Dots 6 and 7 give the
        // low half byte 0011.
        r->setCombineMode(0);
        r->drawSolid(6, 0, 2, 1, true);
        KPL::shared_ptr<IRaster> source = IRaster::create(4, 1, 300, 300, false);
        // 0x50 holds 0101 in its upper half, the source's four dots. Drawn at column 4, they land
        // on the low half of the destination's byte.
        source->getBuffer()[0] = 0x50;
        r->setCombineMode(mode);
        r->drawRaster(4, 0, *source);
        EXPECT_EQ(r->getBuffer()[0] & 0x0F, expected[mode]) << mode;
    }
    EXPECT_FALSE(r->isBlank());
    // Solid rectangles over byte edges in every mode, against the same source drawn dot by dot.
    for (uint32_t mode = 0; mode < 8; ++mode) {
        KPL::shared_ptr<IRaster> a = IRaster::create(40, 3, 300, 300, false);
        KPL::shared_ptr<IRaster> b = IRaster::create(40, 3, 300, 300, false);
        for (IRaster* t : {a.get(), b.get()}) {
            uint8_t* p = t->getBuffer();
            // A mixed pattern of ink and paper, equal in both rasters, so that a mode which
            // depends on the destination shows its effect.
            for (uint32_t i = 0; i < t->getBufferSize(); ++i) p[i] = uint8_t(i * 37 + 11);
            t->setCombineMode(mode);
        }
        for (bool ink : {true, false}) {
            // Columns 3 to 29 begin and end inside a byte, and the five rows from row 1 on run
            // past the raster's height of 3, so this covers clipping at the bottom too.
            a->drawSolid(3, 1, 27, 5, ink);
            KPL::shared_ptr<IRaster> source = IRaster::create(27, 5, 300, 300, ink);
            source->getBuffer();
            b->drawRaster(3, 1, *source);
        }
        // The whole buffers are compared. A row of 40 dots fills 5 of its 8 bytes, so a stray
        // write into the 3 spare bytes by one of the two ways would show up.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->getBuffer()), a->getBufferSize()),
                  std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getBufferSize()))
            << mode;
    }
    // A source drawn at every bit offset, clipped on each side, dot for dot.
    KPL::shared_ptr<IRaster> pattern = IRaster::create(21, 2, 300, 300, false);
    // The bits past the 21 dots of a row are set in places: byte 2 is 189, or 0xBD, and its last
    // three bits are 101. They must not be drawn.
    for (uint32_t i = 0; i < pattern->getBufferSize(); ++i) pattern->getBuffer()[i] = uint8_t(i * 91 + 7);
    for (int64_t at : {-9, -3, 0, 1, 5, 8, 13, 30}) {
        KPL::shared_ptr<IRaster> d = IRaster::create(40, 3, 300, 300, false);
        std::memset(d->getBuffer(), 0xA5, d->getBufferSize());
        // Mode 3 is xor, so every source dot of ink flips its destination dot. A dot that was
        // skipped, shifted or drawn twice cannot go unnoticed.
        d->setCombineMode(3);
        d->drawRaster(at, 1, *pattern);
        for (uint32_t y = 0; y < 3; ++y) {
            for (uint32_t x = 0; x < 40; ++x) {
                const bool before = (0xA5 >> (7 - x % 8)) & 1;
                const int64_t sx = int64_t(x) - at;
                // The range checks come first, so dot() is asked only for places inside the
                // pattern. Outside it the destination must keep its old value. At -9, for example,
                // column 0 shows source column 9.
                const bool s = y >= 1 && sx >= 0 && sx < 21 && pattern->dot(uint32_t(sx), y - 1);
                EXPECT_EQ(d->dot(x, y), before != s) << "at " << at << " dot " << x << "," << y;
            }
        }
    }
    // Modes run from 0 to 7, so 8 is the first one refused.
    const Failure f = failureOf([&] { r->setCombineMode(8); });
    EXPECT_EQ(f.code, 130);
    EXPECT_EQ(f.text, "2");
    // A row of this width takes 536,870,912 bytes, and three rows exceed the bound. Rounding the
    // width up in 32 bits would wrap round to a tiny row and let the raster pass.
    EXPECT_EQ(failureOf([&] { IRaster::create(UINT32_MAX, 3, 300, 300, false); }).text, "Page raster too large");
    KPL::shared_ptr<IRaster> filled = IRaster::create(10, 2, 300, 300, true);
    EXPECT_EQ(filled->getBuffer()[0], 0xFF);
}

// The combine modes as the format gives them, per dot: source s, destination d.
uint8_t combineByteForTest(uint32_t mode, uint8_t s, uint8_t d) {
    // The casts cut the results of ~ back to a byte, as C++ computes them as int. With 0x00 or
    // 0xFF for each input the result is again 0x00 or 0xFF. The mode is used as an index without a
    // check, so callers must keep it below 8.
    const uint8_t out[8] = {s,
                            uint8_t(s | d),
                            uint8_t(s & d),
                            uint8_t(s ^ d),
                            uint8_t(d & ~s),
                            uint8_t(~s),
                            uint8_t(d | ~s),
                            uint8_t(~(s | d))};
    return out[mode];
}

// Rows below a raster's drawn rows hold its blank value whatever is drawn in
// whichever mode: drawing skips what it would leave as it is, and rasters
// drawn from stop at their drawn rows, dot for dot against a plain model.
TEST(IjpdsRasterTest, RowsBelowTheDrawnOnesStayBlank) {
    enum Kind { kRaster, kInk, kPaper };
    for (bool filled : {false, true}) {
        for (Kind kind : {kRaster, kInk, kPaper}) {
            for (uint32_t mode = 0; mode < 8; ++mode) {
                SCOPED_TRACE("filled " + std::to_string(filled) + " kind " + std::to_string(kind) + " mode " +
                             std::to_string(mode));
                // 20 x 12, ink on rows 2 to 4 (drawn rows 5).
                KPL::shared_ptr<IRaster> d = IRaster::create(20, 12, 300, 300, filled);
                d->setCombineMode(0);
                // Draws the opposite of the blank value so that the rows really differ from it.
                // Drawn rows are counted from the top: the 2 untouched rows and the 3 drawn ones
                // make 5.
                d->drawSolid(1, 2, 15, 3, !filled);
                EXPECT_EQ(d->getDrawnRows(), 5u);
                // The model is a plain copy, one entry a dot, taken before the operation under
                // test; from then on it is changed by the simple loop below and not by the raster.
                std::vector<bool> model(20 * 12);
                for (uint32_t y = 0; y < 12; ++y)
                    for (uint32_t x = 0; x < 20; ++x) model[y * 20 + x] = d->dot(x, y);
                // 11 x 9 at (3, 1): a raster with three drawn rows, or a solid.
                KPL::shared_ptr<IRaster> source = IRaster::create(11, 9, 300, 300, false);
                // Only three of the nine rows get content. The other six must act as paper when
                // the raster is drawn, which is not the same as being skipped.
                uint8_t* rows = source->getBufferForRows(3);
                for (uint32_t i = 0; i < 3 * source->getStride(); ++i) rows[i] = uint8_t(i * 53 + 29);
                auto sourceDot = [&](uint32_t x, uint32_t y) {
                    return kind == kRaster ? source->dot(x, y) : kind == kInk;
                };
                d->setCombineMode(mode);
                if (kind == kRaster)
                    d->drawRaster(3, 1, *source);
                else
                    d->drawSolid(3, 1, 11, 9, kind == kInk);
                for (uint32_t y = 1; y < 10; ++y) {
                    for (uint32_t x = 3; x < 14; ++x) {
                        // In mode 5, for instance, the result is the inverted source. The blank
                        // source rows 3 to 8 turn rows 4 to 9 of an unfilled destination into ink,
                        // so its drawn rows must grow although the source has nothing there.
                        const uint8_t out = combineByteForTest(mode, sourceDot(x - 3, y - 1) ? 0xFF : 0x00,
                                                               model[y * 20 + x] ? 0xFF : 0x00);
                        model[y * 20 + x] = out != 0;
                    }
                }
                for (uint32_t y = 0; y < 12; ++y)
                    for (uint32_t x = 0; x < 20; ++x) EXPECT_EQ(d->dot(x, y), model[y * 20 + x]) << x << "," << y;
                const uint8_t blank = filled ? 0xFF : 0x00;
                const uint8_t* p = d->getPixels();
                // Looks at the bytes themselves, spare bits at the row ends included, because
                // dot() could answer for rows below the drawn ones without reading memory.
                for (uint64_t i = uint64_t(d->getDrawnRows()) * d->getStride(); i < d->getBufferSize(); ++i)
                    EXPECT_EQ(p[i], blank) << "byte " << i << " below drawn rows " << d->getDrawnRows();
                // A copy of another height keeps the drawn rows and the blank below them.
                KPL::shared_ptr<IRaster> taller = d->resized(30);
                for (uint32_t y = 0; y < 30; ++y)
                    for (uint32_t x = 0; x < 20; ++x)
                        EXPECT_EQ(taller->dot(x, y), y < 12 ? model[y * 20 + x] : filled) << x << "," << y;
            }
        }
    }
    // A large frame buffer taken over starts from zeros again; a smaller or filled one too.
    IRasterFrameBuffer block;
    block.clear(uint64_t(3) << 20, 0x5A);
    EXPECT_EQ(block.data()[(uint64_t(3) << 20) - 1], 0x5A);
    // The first size equals the block just filled with 0x5A and the second is much smaller, so
    // both reuse by the same size and by a smaller one are covered.
    for (const uint64_t size : {uint64_t(3) << 20, uint64_t(100)}) {
        block.clear(size, 0x00);
        ASSERT_EQ(block.size(), size);
        // The or of the bytes is 0 only if all three are 0. The first, middle and last byte stand
        // for the whole block.
        EXPECT_EQ(block.data()[0] | block.data()[size / 2] | block.data()[size - 1], 0);
        // Soils the block so that the 0xFF found afterwards must have been written by the clear
        // that follows.
        std::memset(block.data(), 0x77, size_t(size));
        block.clear(size, 0xFF);
        EXPECT_EQ(block.data()[0] & block.data()[size - 1], 0xFF);
    }
}

// A turned font's glyph is turned once, when it is added, and drawn from that
// bitmap for every code (text drew each code by turning the whole bitmap
// again, dot by dot: 2 kB jobs took a second and hundreds of MB).
TEST(IjpdsFontTest, GlyphsAreTurnedOnceWhenAdded) {
    // 3 x 2 dots: the top row's left dot and the whole bottom row.
    IJPGlyph glyph;
    glyph.width = 3;
    glyph.height = 2;
    glyph.bitmap = IRaster::create(3, 2, 300, 600, false);
    // A row's first dot is the top bit of its first byte: 0x80 sets the left dot of the top row
    // and 0xE0 all three dots of the bottom row, which begins one stride further on.
    glyph.bitmap->getBuffer()[0] = 0x80;
    glyph.bitmap->getBuffer()[glyph.bitmap->getStride()] = 0xE0;
    for (uint32_t turns = 0; turns < 4; ++turns) {
        SCOPED_TRACE(turns);
        KPL::shared_ptr<IIJPFont> font = IIJPFont::create(1, 16, 1, 1, 0, 0, turns);
        // addGlyph() returns the glyph as the font keeps it, with its turned bitmap. Adding this
        // result for further codes lets them share that bitmap.
        const IJPGlyph kept = font->addGlyph(65, 1, glyph);
        for (uint16_t code = 66; code < 70; ++code) font->addGlyph(code, 1, kept);
        const IJPGlyph* first = font->getGlyph(65, 1);
        ASSERT_TRUE(first && first->turned);
        for (uint16_t code = 66; code < 70; ++code) {
            const IJPGlyph* g = font->getGlyph(code, 1);
            ASSERT_TRUE(g);
            // Compares the pointers and not the dots: equal bitmaps at different addresses would
            // mean that the glyph was turned again.
            EXPECT_EQ(g->turned.get(), first->turned.get()) << code;
        }
        const KPL::shared_ptr<IRaster> expected = ijpRotated(glyph.bitmap, turns);
        const IRaster& t = *first->turned;
        ASSERT_EQ(t.getWidth(), expected->getWidth());
        ASSERT_EQ(t.getHeight(), expected->getHeight());
        EXPECT_EQ(t.getResolutionX(), expected->getResolutionX());
        for (uint32_t y = 0; y < t.getHeight(); ++y)
            for (uint32_t x = 0; x < t.getWidth(); ++x) EXPECT_EQ(t.dot(x, y), expected->dot(x, y)) << x << "," << y;
        // Added to a font of another rotation, the glyph is turned again.
        KPL::shared_ptr<IIJPFont> other = IIJPFont::create(1, 16, 1, 2, 0, 0, turns + 1);
        // The glyph passed in already carries a bitmap turned for the first font. The width tells
        // whether that one was wrongly kept, since one more quarter turn exchanges the sides 3 and
        // 2.
        const IJPGlyph again = other->addGlyph(65, 1, kept);
        EXPECT_EQ(again.turned->getWidth(), ijpRotated(glyph.bitmap, turns + 1)->getWidth());
    }
    // A quarter turn clockwise: the bottom row becomes the left column.
    const KPL::shared_ptr<IRaster> quarter = ijpRotated(glyph.bitmap, 1);
    EXPECT_TRUE(quarter->dot(0, 0) && quarter->dot(0, 1) && quarter->dot(0, 2));
    // The top left dot (0, 0) moves to column 2 - 1 - 0 = 1, row 0. The other two dots of the top
    // row were paper and give the blanks checked next.
    EXPECT_TRUE(quarter->dot(1, 0));
    EXPECT_FALSE(quarter->dot(1, 1) || quarter->dot(1, 2));
}

// Turns move whole blocks of dots: every size about the 8-dot edges, the bits
// past a row's width set (they go nowhere), against the turn dot by dot.
TEST(IjpdsFontTest, TurnsMoveEveryDotAndNothingElse) {
    struct Size {
        uint32_t w, h;
    };
    for (const Size size : {Size{1, 1}, Size{3, 2}, Size{8, 8}, Size{9, 17}, Size{21, 13}, Size{40, 3}, Size{7, 33}}) {
        KPL::shared_ptr<IRaster> b = IRaster::create(size.w, size.h, 300, 600, false);
        uint8_t* p = b->getBuffer();
        // The pattern fills every byte of the buffer, the spare ones too, so ink lies beyond the
        // row width for the turn to leave out.
        for (uint32_t i = 0; i < b->getBufferSize(); ++i) p[i] = uint8_t(i * 113 + 71);
        for (uint32_t turns = 1; turns < 4; ++turns) {
            SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h) + " turns " + std::to_string(turns));
            const KPL::shared_ptr<IRaster> t = ijpRotated(b, turns);
            // An odd number of quarter turns exchanges width with height and the resolution of 300
            // with that of 600; two turns leave them as they are.
            const bool odd = turns & 1;
            ASSERT_EQ(t->getWidth(), odd ? size.h : size.w);
            ASSERT_EQ(t->getHeight(), odd ? size.w : size.h);
            EXPECT_EQ(t->getResolutionX(), odd ? 600u : 300u);
            std::vector<bool> model(size_t(t->getWidth()) * t->getHeight());
            for (uint32_t y = 0; y < size.h; ++y) {
                for (uint32_t x = 0; x < size.w; ++x) {
                    // One clockwise turn sends dot (x, y) to (h - 1 - y, x). In the 3 x 2 size the
                    // lower left dot (0, 1) goes to (0, 0). The next two lines replace this for
                    // two and three turns.
                    uint32_t nx = size.h - 1 - y, ny = x;
                    if (turns == 2) nx = size.w - 1 - x, ny = size.h - 1 - y;
                    if (turns == 3) nx = y, ny = size.w - 1 - x;
                    model[size_t(ny) * t->getWidth() + nx] = b->dot(x, y);
                }
            }
            // The spare bits lie outside the raster's width, so they are read from the bytes. A
            // turned row of 9 dots takes 4 bytes, and its bits 9 to 31 must be 0.
            const uint8_t* q = t->getPixels();
            for (uint32_t y = 0; y < t->getHeight(); ++y) {
                for (uint32_t x = 0; x < t->getWidth(); ++x)
                    EXPECT_EQ(t->dot(x, y), model[size_t(y) * t->getWidth() + x]) << x << "," << y;
                // Nothing past the row's width.
                for (uint32_t x = t->getWidth(); x < t->getStride() * 8; ++x)
                    EXPECT_FALSE(q[size_t(y) * t->getStride() + x / 8] >> (7 - x % 8) & 1) << "padding " << x << "," << y;
            }
        }
    }
}

}  // namespace
}  // namespace TulnOrvo::test
