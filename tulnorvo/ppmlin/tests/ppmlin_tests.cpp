// The PPML input over the packages of tests/ppml/make_ppml.py: entries,
// documents made in order and as far as asked, deep copies, page metadata,
// the placement chain, marks of every format, occurrences by scope, required
// resources, refused marks and hostile packages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "domdump.h"
#include "domgroup.h"
#include "kplerror.h"
#include "ppmlinput.h"
#include "psinput.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// Binary mode keeps the zip bytes as they are. A package that cannot be opened gives an empty
// string, which openPackage reports as a test failure.
std::string readPackage(const std::string& name) {
    std::ifstream in(std::string(ORVO_PPML_PACKAGES) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Code 0 stands for "nothing was thrown", so a test can compare one value for both outcomes.
struct Failure {
    int code = 0;
    std::string text;
};

// Catches the library's errors alone; another exception type passes through and fails the test.
// The text is the error's parameter 0, where the PPML messages compared below are carried.
Failure failureOf(const std::function<void()>& fn) {
    Failure f;
    try {
        fn();
    } catch (const KPL::IKPLError& e) {
        f.code = e.getErrorCode();
        f.text = std::string(KPL::toUTF8SysString(e.getParameter(0)));
    }
    return f;
}

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class PpmlTest : public RootTest {
protected:
    // The stream gets a bare pointer and a length, so the bytes are first stored in packages. The
    // unique_ptr matters: a short string keeps its characters inside the object, and they would
    // move when the vector grows.
    KPL::shared_ptr<CPPMLSource> open(const std::string& bytes) {
        packages.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), packages.back()->data(), int32_t(packages.back()->size()), false, false);
        return CPPMLSource::create(root, nullptr, s);
    }
    KPL::shared_ptr<CPPMLSource> openPackage(const std::string& name) {
        const std::string bytes = readPackage(name);
        // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that
        // returns a value. The open still runs and fails on the empty bytes.
        EXPECT_FALSE(bytes.empty()) << name;
        return open(bytes);
    }
    // Goes through getFixedPage, so the call makes the documents and pages it needs, and a refused
    // page throws from here.
    static std::string dump(ISource& source, uint32_t document, uint32_t page) {
        return std::string(KPL::dumpDOMTree(source.getFixedPage(document, page).get()));
    }

    // Owned by the fixture and therefore alive longer than any source held in a local variable of
    // a test body.
    std::vector<std::unique_ptr<std::string>> packages;
};

// The drawn marks of a page: paths that fill something.
size_t paths(const std::string& dump) { return count(dump, "Path fill="); }

TEST_F(PpmlTest, StreamsThatAreNotOnePpmlPackageAreRefused) {
    struct Case {
        const char* package;
        int code;
        const char* text;
    };
    // A null text leaves the message unchecked and compares the code alone.
    const Case cases[] = {
        {"noentry.zip", KPL::KPL_ERR_GENERAL, "invalid PPML file"},
        {"twoentries.zip", KPL::KPL_ERR_GENERAL, "invalid PPML file"},
        {"deep.zip", KPL::KPL_ERR_GENERAL, "invalid PPML file"},
        {"copies.zip", KPL::KPL_ERR_GENERAL, "invalid PPML file"},
        {"doctype.zip", 1006, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.package);
        // The lambda asks for no document, so the refusal has to come from opening the package.
        const Failure f = failureOf([&] { openPackage(c.package); });
        EXPECT_EQ(f.code, c.code);
        if (c.text) {
            EXPECT_EQ(f.text, c.text);
        }
    }
    // Bytes without any zip structure are reported with the zip error, unlike the archives above,
    // which can be read as zip but do not make one PPML package.
    EXPECT_EQ(failureOf([&] { open(std::string(4096, 'x')); }).code, KPL::KPL_ERR_INVALID_ZIP);
}

TEST_F(PpmlTest, TruncatedAndDamagedPackagesEndInAnError) {
    const std::string whole = readPackage("marks.zip");
    // Also keeps the steps below above zero: with more than 1000 bytes, size / 40 is at least 25.
    // A step of 0 would loop for ever.
    ASSERT_GT(whole.size(), 1000u);
    // Draws the pages too, because damage inside an entry may show up only once its marks are
    // made.
    auto everyPage = [&](const std::string& bytes) {
        KPL::shared_ptr<CPPMLSource> s = open(bytes);
        for (uint32_t d = 0; s->documentExists(d); ++d)
            for (uint32_t p = 0; s->pageExists(d, p); ++p) s->getFixedPage(d, p);
    };
    int cuts = 0, failures = 0;
    // With 4000 bytes the step is 100 and the cuts are 1, 101 and so on to 3901, which makes 40.
    // The whole file is never among them, so a cut without an error is a failure. A zip keeps its
    // central directory at the end, and a shortened file loses it.
    for (size_t cut = 1; cut < whole.size(); cut += whole.size() / 40, ++cuts) {
        if (failureOf([&] { everyPage(whole.substr(0, cut)); }).code != 0) ++failures;
    }
    EXPECT_EQ(failures, cuts);
    // Damaged bytes inside the entries: errors or pages, never a crash.
    for (size_t at = 40; at < whole.size(); at += whole.size() / 30) {
        // A fresh copy per round, so exactly one byte is wrong at a time. XOR with a non-zero
        // value changes the byte whatever it was.
        std::string damaged = whole;
        damaged[at] = char(damaged[at] ^ 0x5A);
        // The result is dropped on purpose, as an error and a normal end are both accepted. An
        // exception of a foreign type would still escape failureOf.
        failureOf([&] { everyPage(damaged); });
    }
}

TEST_F(PpmlTest, DocumentsAreMadeInOrderAndOnlyAsFarAsAsked) {
    // Two sets: documents of 2 and 2 pages, then one page printed twice and
    // one printed 10000 times.
    KPL::shared_ptr<CPPMLSource> s = openPackage("documents.zip");
    // Opening reads the package but makes no document; the first question about document 0 makes
    // exactly that one.
    EXPECT_EQ(s->documentsMade(), 0u);
    EXPECT_TRUE(s->documentExists(0));
    EXPECT_EQ(s->documentsMade(), 1u);
    // The count itself answers false and makes nothing.
    EXPECT_FALSE(s->documentExists(4));
    EXPECT_EQ(s->documentsMade(), 1u);
    // Knowing the number of documents is not the same as having made them: three of the four are
    // still open here.
    EXPECT_FALSE(s->isComplete());
    // A page of document 1 completes document 0 first: its metadata is then there.
    EXPECT_EQ(failureOf([&] { s->getPageLevelMetadata(0, 1); }).text, "The specified page was not found");
    // Document 1 can be reached only after document 0 is finished, so this one question raises the
    // count to 2 and makes the metadata of document 0 available, which the line before was
    // refused.
    EXPECT_TRUE(s->pageExists(1, 1));
    EXPECT_FALSE(s->pageExists(1, 2));
    EXPECT_EQ(s->documentsMade(), 2u);
    KPL::shared_ptr<CPageLevelMetadata> m = s->getPageLevelMetadata(0, 0);
    // The first page's own trim box, 300 x 200 points.
    EXPECT_DOUBLE_EQ(m->boxes.cropBox.width, 400);
    EXPECT_DOUBLE_EQ(m->boxes.cropBox.height, 200 * 96.0 / 72);
    // The media box carries the width in points, while the crop box is converted: 300 * 96 / 72 =
    // 400.
    EXPECT_DOUBLE_EQ(m->boxes.mediaBox.width, 300);
    // The second page has a different trim box, 612 points wide (816 * 72 / 96), so a box must not
    // be carried over from the page before.
    EXPECT_DOUBLE_EQ(s->getPageLevelMetadata(0, 1)->boxes.cropBox.width, 816);
    // DocumentCopies 2 of one page: the same drawing twice, independent copies.
    EXPECT_TRUE(s->pageExists(2, 1));
    EXPECT_FALSE(s->pageExists(2, 2));
    EXPECT_EQ(paths(dump(*s, 2, 1)), 1u);
    EXPECT_EQ(dump(*s, 2, 0), dump(*s, 2, 1));
    // Both temporaries live until the comparison is done, so different addresses really mean two
    // objects and not one address used again.
    EXPECT_NE(s->getFixedPage(2, 0).get(), s->getFixedPage(2, 1).get());
    // 10000 copies are made without drawing the page again.
    EXPECT_TRUE(s->pageExists(3, 9999));
    EXPECT_FALSE(s->pageExists(3, 10000));
    // The last copy of document 3 equals the first page of document 2, so the copies do not drift
    // however many are made.
    EXPECT_EQ(dump(*s, 3, 9999), dump(*s, 2, 0));
    s->scanAll();
    EXPECT_TRUE(s->isComplete());
    EXPECT_EQ(s->documentsMade(), 4u);
    // Asking for a page of a missing document throws, whereas a missing page of an existing
    // document just answers false, as for (2, 2) above. getFixedPage throws in both cases, and the
    // metadata call has its own code for an unknown document.
    EXPECT_EQ(failureOf([&] { s->pageExists(4, 0); }).code, KPL::KPL_ERR_DOCUMENT_NOT_FOUND);
    EXPECT_EQ(failureOf([&] { s->getFixedPage(1, 2); }).code, KPL::KPL_ERR_PAGE_NOT_FOUND);
    EXPECT_EQ(failureOf([&] { s->getPageLevelMetadata(5, 0); }).code, KPL::KPL_ERR_VECTOR_ACCESS);
    // A ticket of namespace declarations alone is not attached.
    EXPECT_TRUE(s->getDocumentLevelMetadata(2));
    EXPECT_FALSE(s->getDocumentLevelMetadata(2)->jobTicket);
    KPL::shared_ptr<KPL::IDOMMetadata> jobMetadata;
    EXPECT_TRUE(s->getDocumentSequence()->getJobMetadata(jobMetadata));
    EXPECT_TRUE(jobMetadata);
}

TEST_F(PpmlTest, PageMetadataOfAnUnmadePageIsRefused) {
    KPL::shared_ptr<CPPMLSource> s = openPackage("documents.zip");
    // Makes the document but none of its pages, the state in which page metadata must be refused
    // rather than made on request.
    ASSERT_TRUE(s->documentExists(0));
    const Failure f = failureOf([&] { s->getPageLevelMetadata(0, 0); });
    EXPECT_EQ(f.code, KPL::KPL_ERR_GENERAL);
    EXPECT_EQ(f.text, "The specified page was not found");
}

TEST_F(PpmlTest, RequestsGetIndependentDeepCopies) {
    KPL::shared_ptr<CPPMLSource> s = openPackage("marks.zip");
    KPL::shared_ptr<KPL::IDOMFixedPage> a = s->getFixedPage(0, 5), b = s->getFixedPage(0, 5);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    // Taken before the other copy is changed, so that it can serve as the reference for both
    // checks below.
    const std::string before = std::string(KPL::dumpDOMTree(b.get()));
    // Changes the first copy in two places, at the page itself and deeper down by removing the
    // first child's own first child. A copy that shared nodes below the top level would show the
    // second change in b or in the page requested last.
    a->appendChild(KPL::IDOMGroup::create(f(), {}, nullptr));
    a->getFirstChild()->extractChild(a->getFirstChild()->getFirstChild());
    EXPECT_EQ(std::string(KPL::dumpDOMTree(b.get())), before);
    EXPECT_EQ(dump(*s, 0, 5), before);
}

TEST_F(PpmlTest, FormatAndIdentifiers) {
    KPL::shared_ptr<CPPMLSource> a = openPackage("documents.zip"), b = openPackage("documents.zip");
    EXPECT_EQ(a->getInputFlag(), 8u);
    // The id is fixed for the life of a source but differs between two sources, even over equal
    // bytes.
    EXPECT_EQ(a->getUniqueId(), a->getUniqueId());
    EXPECT_NE(a->getUniqueId(), b->getUniqueId());
    EXPECT_TRUE(a->getCatalog());
    EXPECT_TRUE(a->getInputStream());
}

TEST_F(PpmlTest, ThePlacementChainInDomUnits) {
    // The dump is in 1/96 inch with y pointing down. The mark at 72 72 lands at x = 96 and y =
    // 1056 - 96 = 960. The clip 0 0 300 400 becomes 400 x 533.333 with its top at -533.333, and
    // the view's shift of 10 20 becomes 13.3333 -26.6667. The object's matrix (0 1 -1 0) turns
    // into (0 -1 1 0), because flipping y changes the sign of the two middle terms. The clip 72 x
    // 72 gives the 96 x 96 clipdata.
    KPL::shared_ptr<CPPMLSource> s = openPackage("chain.zip");
    // Mark at 72 72 with view matrix (1 0 0 1 10 20) and clip 0 0 300 400;
    // object at 36 18 with matrix (0 1 -1 0 0 0) and clip 10 10 20 30; a
    // 144 x 144 source clipped by 0 0 72 72 to its lower-left quarter.
    EXPECT_EQ(dump(*s, 0, 0),
              "FixedPage size=[816 1056]\n"
              "  Group matrix=[1 0 0 1 96 960] clip=[0 -533.333 400 533.333]\n"
              "    Group matrix=[1 0 0 1 13.3333 -26.6667]\n"
              "      Group\n"
              "        Group\n"
              "          Group matrix=[1 0 0 1 48 -24] clip=[13.3333 -40 13.3333 26.6667]\n"
              "            Group matrix=[0 -1 1 0 0 0]\n"
              "              Path fill=Image(JPEG viewbox=[0 0 16 8] viewport=[0 -192 192 192]) data=\"F1 M 0,-192 L "
              "192,-192 192,0 0,0 Z\" clipdata=\"F1 M 0,-96 L 96,-96 96,0 0,0 Z\"\n");
    // Dimensions 0 0: the clipping box is ignored.
    EXPECT_EQ(count(dump(*s, 0, 1), "clip"), 0u);
}

TEST_F(PpmlTest, MarksOfEveryPageDescriptionAndImageFormat) {
    KPL::shared_ptr<CPPMLSource> s = openPackage("marks.zip");
    struct Case {
        const char* what;
        size_t paths;
        const char* inDump;
    };
    // The row number is the page number. In the PCL5 row the scale 0.0133333 is 1/75, so the path
    // from 7200 to 21600 is 14400 / 75 = 192 units wide, and from 7200 to 14400 it is 96 high.
    const Case cases[] = {
        // Every page of a three-page PDF, one on top of the other.
        {"PDF", 3, "data=\"F1 M 72,288 L 216,288 216,360 72,360 Z\""},
        {"PDF Index 2", 1, "data=\"F1 M 288,72 L 432,72 432,144 288,144 Z\""},
        {"PostScript", 1, "data=\"F1 M 100,100 L 300,100 300,200 100,200 Z\""},
        // The PCL5 rectangle's matrix carries the half device dot its marks take.
        {"PCL5", 3,
         "Path fill=SolidColor(DeviceGray) matrix=[0.0133333 0 0 0.0133333 24.08 0.08] data=\"F1 M 7200,7200 L 21600,7200 "
         "21600,14400 7200,14400 Z\""},
        {"PCL XL", 3, "data=\"F1 M 528,96 L 528,960 720,960 720,96 Z M 528,96\""},
        // At 72 72 covering 144 x 72 points: bottom-left at 96, 960, 192 x 96.
        {"JPEG", 1,
         "Group matrix=[1 0 0 1 96 960]\n    Group\n      Group\n        Group\n          Group\n            Group\n"
         "              Path fill=Image(JPEG viewbox=[0 0 16 8] viewport=[0 -96 192 96])"},
    };
    for (uint32_t p = 0; p < std::size(cases); ++p) {
        SCOPED_TRACE(cases[p].what);
        const std::string d = dump(*s, 0, p);
        EXPECT_EQ(paths(d), cases[p].paths) << d;
        EXPECT_NE(d.find(cases[p].inDump), std::string::npos) << d;
        // Position 0 demands that the dump starts with the page size; merely containing it would
        // not do.
        EXPECT_EQ(d.find("FixedPage size=[816 1056]"), 0u);
    }
    // With Index 2 the page's own path starts at 288,72; a path starting at 72,72 must not be
    // drawn with it.
    EXPECT_EQ(dump(*s, 0, 1).find("72,72 L"), std::string::npos);
    // Pages 0 to 5 are the six rows above, so the package holds no page the table leaves out.
    EXPECT_FALSE(s->pageExists(0, 6));
    // Index 4 of three pages.
    EXPECT_EQ(failureOf([&] { openPackage("index4.zip")->pageExists(0, 0); }).code, KPL::KPL_ERR_PAGE_NOT_FOUND);
}

TEST_F(PpmlTest, PngAndTiffFramesAndInlineData) {
    KPL::shared_ptr<CPPMLSource> s = openPackage("images.zip");
    EXPECT_NE(dump(*s, 0, 0).find("Path fill=Image(PNG"), std::string::npos) << dump(*s, 0, 0);
    // EXTERNAL_DATA_ARRAY Index 2: the second directory.
    EXPECT_NE(dump(*s, 0, 1).find("Path fill=Image(TIFF(directory 1)"), std::string::npos) << dump(*s, 0, 1);
    // The data of this mark stands in the PPML itself, so nothing is looked up in the package for
    // it.
    EXPECT_NE(dump(*s, 0, 2).find("data=\"F1 M 10,20 L 40,20 40,60 10,60 Z\""), std::string::npos) << dump(*s, 0, 2);
}

TEST_F(PpmlTest, APackageThatCannotSeekIsCopiedFirst) {
    struct UserBytes {
        std::string bytes;
        size_t at = 0;
    };
    // The stream is handed the address of this object, so it is declared before the source and
    // outlives it.
    UserBytes user{readPackage("marks.zip")};
    // The one callback reads forward, which leaves the source no way to seek. It returns 0 for
    // success and reports the end in the same call that delivers the last bytes.
    auto read = [](void* u, void* buffer, uint32_t size, uint32_t* produced, bool* atEnd) {
        auto* b = static_cast<UserBytes*>(u);
        // Gives at most 17 bytes however many are asked for, so a reader that took a short read
        // for the end would lose the rest.
        const size_t n = std::min<size_t>({size_t(size), 17, b->bytes.size() - b->at});
        std::memcpy(buffer, b->bytes.data() + b->at, n);
        b->at += n;
        *produced = uint32_t(n);
        *atEnd = b->at == b->bytes.size();
        return 0;
    };
    KPL::shared_ptr<CPPMLSource> s =
        CPPMLSource::create(root, nullptr, KPL::IInputStream::createFromUserStream(f(), read, &user));
    // The seekable package is the yardstick: copying first must not alter the page.
    EXPECT_EQ(dump(*s, 0, 5), dump(*openPackage("marks.zip"), 0, 5));
}

TEST_F(PpmlTest, SourcesOnTwoThreadsShareNoPageState) {
    // The resource buffer and the drawn source are per call: two sources
    // making the resource package's pages at once draw what one alone does.
    const std::string expected = dump(*openPackage("resources.zip"), 0, 0) + dump(*openPackage("resources.zip"), 0, 1);
    std::string got[2];
    // Both sources are opened before the threads start, because openPackage appends to the
    // fixture's packages vector, which has no lock.
    KPL::shared_ptr<CPPMLSource> sources[2] = {openPackage("resources.zip"), openPackage("resources.zip")};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            // A thread touches just its own source and its own string, and the strings are
            // compared after the joins, so the test needs no lock. The rounds overwrite the
            // string; the last one is compared.
            for (int round = 0; round < 3; ++round) got[i] = dump(*sources[i], 0, 0) + dump(*sources[i], 0, 1);
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(got[0], expected);
    EXPECT_EQ(got[1], expected);
}

TEST_F(PpmlTest, OccurrenceReferencesResolvedAtEachScopeLevel) {
    KPL::shared_ptr<CPPMLSource> s = openPackage("occurrences.zip");
    struct Case {
        const char* what;
        size_t drawn;
    };
    // The row number is the page number. A count of 0 means that the reference found no
    // occurrence: the page is still made, without a path and without an error.
    const Case cases[] = {
        {"no scope, before the mark", 1},
        {"Scope Document before a mark; a mark definition of the page before", 0},
        {"Scope Document after the last mark of the page before", 1},
        {"Scope Job on the document", 1},
        {"Scope PPML on the JOB", 1},
        {"empty Scope on the PPML element", 1},
        {"Scope Document on the document", 0},
        {"unresolved, then resolved", 1},
    };
    for (uint32_t p = 0; p < std::size(cases); ++p) {
        SCOPED_TRACE(cases[p].what);
        EXPECT_EQ(paths(dump(*s, 0, p)), cases[p].drawn);
    }
    // Keeps table and package in step: one page more in the package would fail here.
    EXPECT_FALSE(s->pageExists(0, std::size(cases)));
}

TEST_F(PpmlTest, AnOccurrenceIsPlacedWithTheViewsOfItsDefinition) {
    // Outer: the reusable object's view (scale 2, clip 0 0 100 50); inner:
    // the occurrence's (translate 3 6, clip 0 0 30 60); the object at 6 3
    // with clip 0 0 9 9; the source clipped by 0 0 36 36. The mark's own
    // view (a swap of x and y) is not used.
    EXPECT_EQ(dump(*openPackage("occurrenceviews.zip"), 0, 0),
              "FixedPage size=[816 1056]\n"
              "  Group matrix=[1 0 0 1 96 960] clip=[0 -66.6667 133.333 66.6667]\n"
              "    Group matrix=[2 0 0 2 0 0]\n"
              "      Group clip=[0 -80 40 80]\n"
              "        Group matrix=[1 0 0 1 4 -8]\n"
              "          Group matrix=[1 0 0 1 8 -4] clip=[0 -12 12 12]\n"
              "            Group\n"
              "              Path fill=Image(JPEG viewbox=[0 0 16 8] viewport=[0 -48 96 48]) data=\"F1 M 0,-48 L "
              "96,-48 96,0 0,0 Z\" clipdata=\"F1 M 0,-48 L 48,-48 48,0 0,0 Z\"\n");
}

TEST_F(PpmlTest, RefusedMarksAndPages) {
    struct Case {
        const char* package;
        int code;
        const char* text;
    };
    // Here an empty text is compared as well: the page size error must carry no message.
    const Case cases[] = {
        {"refused-0.zip", KPL::KPL_ERR_GENERAL, "Unexpected SEGMENT_REF"},
        {"refused-1.zip", KPL::KPL_ERR_GENERAL, "unsupported PPML Mark mime type"},  // GIF
        {"refused-2.zip", KPL::KPL_ERR_GENERAL, "unsupported PPML Mark mime type"},  // MO:DCA
        {"refused-3.zip", KPL::KPL_ERR_GENERAL, "unsupported PPML Mark mime type"},  // unknown, with data
        {"refused-4.zip", KPL::KPL_ERR_DOM_PAGE_SIZE, ""},                            // trim box 0 0 0 792
        {"badresource.zip", KPL::KPL_ERR_GENERAL, "unsupported PPML Resource type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.package);
        KPL::shared_ptr<CPPMLSource> s = openPackage(c.package);
        // The package opens and its document is made; the refusal belongs to the page and appears
        // when the page is asked for.
        ASSERT_TRUE(s->documentExists(0));
        // The second attempt must give the same error again, not answer that the page is missing
        // or hand out a half-made one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // A failed run keeps no page: the next request runs it again.
            const Failure f = failureOf([&] { s->pageExists(0, 0); });
            EXPECT_EQ(f.code, c.code);
            EXPECT_EQ(f.text, c.text);
        }
    }
}

TEST_F(PpmlTest, ExternalDataIsReadOnlyFromThePackage) {
    // "../picture.jpg", "/picture.jpg", "file:///etc/passwd", an http URL,
    // "a/../../picture.jpg", "%2e%2e/picture.jpg", "C:/picture.jpg", and
    // an entry the package lacks.
    for (int i = 0; i < 8; ++i) {
        // The number follows the order of the references listed above.
        SCOPED_TRACE(i);
        KPL::shared_ptr<CPPMLSource> s = openPackage("outside-" + std::to_string(i) + ".zip");
        // Opening stays outside the lambda because it must succeed; the reference is judged when
        // the mark needs its data. An outside path and a missing entry end in the same error.
        const Failure f = failureOf([&] { s->pageExists(0, 0); });
        EXPECT_EQ(f.code, KPL::KPL_ERR_GENERAL);
        EXPECT_EQ(f.text, "invalid PPML stream");
    }
}

TEST_F(PpmlTest, ReferencesResolveAgainstTheEntryName) {
    CParsePPML parser;
    // The smallest model the parser takes; the test needs it only to give the parser an entry
    // name.
    const std::string model = "<PPML/>";
    KPL::shared_ptr<KPL::IInputStream> s =
        KPL::IInputStream::createFromMemory(f(), model.data(), int32_t(model.size()), true, false);
    parser.read(s, "jobs/one/main.ppml");
    // The base is the folder of the entry, jobs/one. "../data/x.ps" drops "one" and gives
    // jobs/data/x.ps, and "../../top.ps" just reaches the root of the package, which is still
    // allowed. A backslash counts as a slash, %41 is decoded to A, and a doubled slash counts
    // once.
    const std::pair<const char*, const char*> good[] = {
        {"a.pdf", "jobs/one/a.pdf"},      {"./a.pdf", "jobs/one/a.pdf"}, {"../data/x.ps", "jobs/data/x.ps"},
        {"../../top.ps", "top.ps"},       {"%41.pdf", "jobs/one/A.pdf"}, {"sub\\b.jpg", "jobs/one/sub/b.jpg"},
        {"x//y.pdf", "jobs/one/x/y.pdf"},
    };
    for (const auto& [src, entry] : good) EXPECT_EQ(parser.resolveReference(src), entry) << src;
    // One step above the root is refused: three "../" against two folders. In the last entry "a"
    // takes up one of the four, which again leaves three. "%2F%2e%2e/a" stands for "/../a", so
    // escapes must be decoded before the path is judged.
    for (const char* bad : {"../../../up.ps", "/abs.ps", "\\abs.ps", "file:a.ps", "c:/a.ps", "%2F%2e%2e/a", "",
                            "a/../../../../b"}) {
        const Failure f = failureOf([&] { parser.resolveReference(bad); });
        EXPECT_EQ(f.text, "invalid PPML stream") << bad;
    }
}

TEST_F(PpmlTest, RequiredResourcesGoOnlyInFrontOfMarksOfTheirFormat) {
    // The plain package holds the same PCL5 mark, as its page 3, without a required resource.
    KPL::shared_ptr<CPPMLSource> s = openPackage("resources.zip"), plain = openPackage("marks.zip");
    // The PostScript mark calls the procedure the resource defines.
    EXPECT_NE(dump(*s, 0, 0).find("data=\"F1 M 50,50 L 150,50 150,150 50,150 Z\""), std::string::npos);
    // The PCL5 mark is drawn as it is without the resource (no text printed).
    EXPECT_EQ(dump(*s, 0, 1), dump(*plain, 0, 3));
    // The PDF mark keeps its header in place.
    EXPECT_EQ(paths(dump(*s, 0, 2)), 3u);
}

TEST_F(PpmlTest, TheFactoryMakesTheInputForCode8) {
    KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPPML, nullptr);
    ASSERT_TRUE(dynamic_cast<CPPMLInput*>(input.get()));
    KPL::shared_ptr<IDocumentAssembly> assembly = input->open(std::string(ORVO_PPML_PACKAGES) + "/marks.zip");
    ASSERT_EQ(assembly->getNumDocuments(), 1u);
    EXPECT_EQ(assembly->getDocument(0)->getNumPages(), 6u);
    EXPECT_DOUBLE_EQ(assembly->getDocument(0)->getPage(5)->getWidth(), 816);
    EXPECT_EQ(errorCodeOf([&] { CPPMLInput::create(nullptr, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    // The typed empty pointer selects the stream overload of open; a bare nullptr would not say
    // which one is meant.
    EXPECT_EQ(errorCodeOf([&] { input->open(KPL::shared_ptr<KPL::IInputStream>()); }), KPL::KPL_ERR_BAD_ARGUMENTS);
}

// PostScript data that fails after its page keeps the page; the pages after
// it are made, and the input raises the first error with its command once
// they are; a package opened next by the same input starts without one.
TEST_F(PpmlTest, PostScriptFailingAfterItsPageKeepsThePageAndTheError) {
    KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPPML, nullptr);
    // A second interface of the same object. The pointer owns nothing and is good as long as input
    // lives.
    auto* job = dynamic_cast<IJobErrorInput*>(input.get());
    ASSERT_TRUE(job);
    KPL::shared_ptr<IDocumentAssembly> assembly = input->open(std::string(ORVO_PPML_PACKAGES) + "/pserror.zip");
    // Opening runs no mark, so there is no error to raise yet.
    EXPECT_EQ(errorCodeOf([&] { job->throwJobError(); }), 0);
    ASSERT_EQ(assembly->getNumDocuments(), 1u);
    std::string text;
    KPL::shared_ptr<IDocument> document;
    // The PostScript failure must not come out of the document request; errorCodeOf would then
    // give a code other than 0 and put its message in text.
    ASSERT_EQ(errorCodeOf([&] { document = assembly->getDocument(0); }, &text), 0) << text;
    ASSERT_EQ(document->getNumPages(), 3u);
    const std::string box = "data=\"F1 M 100,100 L 300,100 300,200 100,200 Z\"";
    for (uint32_t p = 0; p < 2; ++p) {
        const std::string d(KPL::dumpDOMTree(document->getPage(p)->getContent().get()));
        EXPECT_EQ(paths(d), 1u) << d;
        EXPECT_NE(d.find(box), std::string::npos) << d;
    }
    EXPECT_EQ(paths(std::string(KPL::dumpDOMTree(document->getPage(2)->getContent().get()))), 3u);
    // Asked after the pages are made. The code is the interpreter's, and the text names the
    // command that failed.
    EXPECT_EQ(errorCodeOf([&] { job->throwJobError(); }, &text), KPL::KPL_ERR_INTERNAL_RIP);
    EXPECT_NE(text.find("OffendingCommand: undefinedop"), std::string::npos) << text;

    // Counting the pages makes them, so that the marks of the new package have run before the
    // error is asked for again.
    input->open(std::string(ORVO_PPML_PACKAGES) + "/marks.zip")->getDocument(0)->getNumPages();
    EXPECT_EQ(errorCodeOf([&] { job->throwJobError(); }, &text), 0) << text;
}

TEST(PpmlConversions, RectanglesAndMatrices) {
    // Four zeros mean "no box" and must come out empty. The other box runs from 72,0 to 144,72: x
    // is 72 * 4 / 3 = 96, y is the negated upper edge, -96, and both sides are 96.
    const double zero[4] = {0, 0, 0, 0}, box[4] = {72, 0, 144, 72};
    EXPECT_TRUE(ppmlRectToDOM(zero).isEmpty());
    const KPL::RectTmpl<double> r = ppmlRectToDOM(box);
    EXPECT_DOUBLE_EQ(r.x, 96);
    EXPECT_DOUBLE_EQ(r.y, -96);
    EXPECT_DOUBLE_EQ(r.width, 96);
    EXPECT_DOUBLE_EQ(r.height, 96);
    // Only the two middle terms and the vertical shift change sign: 3 and 4 become -3 and -4, and
    // 72 36 becomes 96 -48. For the identity this may give a negative zero, which still compares
    // equal to 0.
    const double identity[6] = {1, 0, 0, 1, 0, 0}, m[6] = {2, 3, 4, 5, 72, 36};
    const KPL::CTransformMatrix<double> i = ppmlMatrixToDOM(identity), d = ppmlMatrixToDOM(m);
    EXPECT_TRUE(i.xx == 1 && i.xy == 0 && i.yx == 0 && i.yy == 1 && i.dx == 0 && i.dy == 0);
    EXPECT_TRUE(d.xx == 2 && d.xy == -3 && d.yx == -4 && d.yy == 5 && d.dx == 96 && d.dy == -48);
    EXPECT_EQ(ppmlFormatCode("application/postscript"), 1);
    EXPECT_EQ(ppmlFormatCode("image/png"), 10);
    // Mime types are matched with regard to case, and 0 is the answer for an unknown one. The
    // scope names below are matched in either case.
    EXPECT_EQ(ppmlFormatCode("image/PNG"), 0);
    EXPECT_EQ(ppmlScopeOf("job"), 2);
    EXPECT_EQ(ppmlScopeOf("DOCUMENT"), 3);
    EXPECT_EQ(ppmlScopeOf("Page"), 6);
}

}  // namespace
}  // namespace TulnOrvo::test
