// The PCL XL input over whole jobs: documents and pages found on demand,
// pages rebuilt from their own bytes (in place and from the copy of an
// unseekable job), the session and page operators, shapes, clips, error
// texts and positions, and hostile jobs (every prefix, huge declared counts).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "domdump.h"
#include "domgroup.h"
#include "domjobtk.h"
#include "domstructure.h"
#include "kplerror.h"
#include "progressmonitor.h"
#include "pxlinput.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// A job that cannot be opened comes back as an empty string, because nothing is copied from the
// buffer; GeneratedJobsInPlaceAndCopied asserts against that before it uses the bytes. Binary mode
// matters: the operators are raw bytes, and a text-mode read may change line ends or stop early on
// some platforms.
std::string readJob(const std::string& name) {
    std::ifstream in(std::string(ORVO_PXL_JOBS) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A PCL XL job written low byte first, 96 units an inch.
class Pxl {
public:
    // Bytes are appended exactly as given. A literal with zero bytes in it has to be wrapped in a
    // std::string with its length, as the callers do, since the plain conversion from a character
    // pointer would stop at the first zero.
    Pxl& raw(const std::string& bytes) {
        b += bytes;
        return *this;
    }
    // The first character of the header sets the byte order of all that follows: ")" is low byte
    // first, which is how the helpers below write their values. A high-byte-first stream opens
    // with "(" instead, and its operators must then be spelled out by hand.
    Pxl& header() { return raw(") HP-PCL XL;2;0\n"); }
    // The value goes before its attribute: ub(0x88, 0) gives C0 00 F8 88. Attributes pile up in
    // the job until an operator takes them, so the chained attribute calls belong before the op()
    // that reads them, and the order of calls is the order of bytes.
    Pxl& ub(uint8_t attr, uint8_t v) { return put({0xC0, v, 0xF8, attr}); }
    // Low byte first: u16(0x25, 200) gives C1 C8 00 F8 25.
    Pxl& u16(uint8_t attr, uint16_t v) { return put({0xC1, uint8_t(v), uint8_t(v >> 8), 0xF8, attr}); }
    // The cast to uint16_t before the shift keeps the sign bits as plain bits. For x = -2 the low
    // byte is FE and the high byte FF, so xy(0x44, -2, 4) gives D3 FE FF 04 00 F8 44, seven bytes
    // in all.
    Pxl& xy(uint8_t attr, int16_t x, int16_t y) {
        return put({0xD3, uint8_t(x), uint8_t(uint16_t(x) >> 8), uint8_t(y), uint8_t(uint16_t(y) >> 8), 0xF8, attr});
    }
    // Corner values follow the type byte in the order x1, y1, x2, y2, each low byte first. A box
    // is thus 1 + 8 + 2 = 11 bytes, and rect() makes it 12 with its operator.
    Pxl& box(uint8_t attr, int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
        put({0xE3});
        for (int16_t v : {x1, y1, x2, y2}) put({uint8_t(v), uint8_t(uint16_t(v) >> 8)});
        return put({0xF8, attr});
    }
    Pxl& real(uint8_t attr, float v) {
        uint8_t bytes[4];
        std::memcpy(bytes, &v, 4);
        return put({0xC5, bytes[0], bytes[1], bytes[2], bytes[3], 0xF8, attr});
    }
    // The colour is an array of three bytes: the array type, a count of 3 written as a byte value,
    // then the components. Unlike the attribute helpers it ends with its operator, so nothing is
    // left pending after it.
    Pxl& rgb(uint8_t r, uint8_t g, uint8_t bl) { return put({0xC8, 0xC0, 3, r, g, bl, 0xF8, 0x0B}).op(0x63); }
    // Takes the pen away, so that the shapes after it show as fills alone. A page starts with a
    // black pen, which the case "default state's black pen" relies on, so tests that look for
    // "Path fill" at the start of an element call this first.
    Pxl& nullPen() { return ub(0x05, 0).op(0x79); }
    Pxl& op(uint8_t tag) { return put({tag}); }
    // The length is a single byte, so at most 255 bytes fit; with 256 the length written would
    // wrap to 0. Longer data, such as the 287 bytes of kJpeg2x10, needs the FA form with a length
    // of four bytes, written out where it is used.
    Pxl& data(const std::string& bytes) {
        put({0xFB, uint8_t(bytes.size())});
        return raw(bytes);
    }
    // Two operators in a row: the session begins with its units and measure, then the data source
    // is opened. A test that writes the second operator again gets "Data Source already open",
    // unless op(0x49) has closed the source in between. With the defaults one job unit is one unit
    // of the dump, so coordinates come out as they were written.
    Pxl& session(int16_t units = 96, uint8_t measure = 0) {
        xy(0x89, units, units).ub(0x86, measure).op(0x41);
        return ub(0x88, 0).ub(0x82, 1).op(0x48);
    }
    // Both attributes are written even when they are 0. A test of a page without a media size or
    // an orientation, such as the third page of CopyCountZeroPagesAreRunButNotNumbered, therefore
    // writes op(0x43) by itself.
    Pxl& page(uint8_t media = 0, uint8_t orientation = 0) { return ub(0x28, orientation).ub(0x25, media).op(0x43); }
    Pxl& rect(int16_t x1, int16_t y1, int16_t x2, int16_t y2) { return box(0x42, x1, y1, x2, y2).op(0xA0); }
    Pxl& endPage() { return op(0x44); }
    // Undoes session() in reverse: the data source is closed first, then the session ended.
    // Another session() may follow directly, with no second header.
    Pxl& endSession() { return op(0x49).op(0x42); }
    // User streams: names as byte or 16-bit arrays, blocks of at most 255 bytes.
    Pxl& streamName(const std::string& name) {
        // The count is one byte, so a name has at most 255 characters. The name stays pending as
        // an attribute: the operator written next decides whether a stream of that name is begun
        // (0x5B), run (0x5E) or removed (0x5F).
        put({0xC8, 0xC0, uint8_t(name.size())});
        return raw(name).put({0xF8, 0x8B});
    }
    // The count is in 16-bit units, not bytes: u"Ab" gives C9 C0 02 41 00 62 00 F8 8B.
    Pxl& streamName16(const std::u16string& name) {
        put({0xC9, 0xC0, uint8_t(name.size())});
        for (char16_t c : name) put({uint8_t(c), uint8_t(c >> 8)});
        return put({0xF8, 0x8B});
    }
    // The length is stated twice, once in the attribute and once in the data tag. Here the two
    // agree; UserStreamErrors writes them apart to get "ExtraData" and "IllegalDataLength".
    Pxl& readStream(const std::string& bytes) { return u16(0x8C, uint16_t(bytes.size())).op(0x5C).data(bytes); }
    // The body in blocks of split bytes.
    Pxl& defineStream(const std::string& name, const std::string& body, size_t split = 10) {
        // The body is cut without regard to its operators, so one operator can lie across two
        // blocks and the reader has to join them. A body of 28 bytes with split 10 becomes blocks
        // of 10, 10 and 8. An empty body writes no block at all, and split must stay at 255 or
        // less because data() has one length byte.
        streamName(name).op(0x5B);
        for (size_t at = 0; at < body.size(); at += split) readStream(body.substr(at, split));
        return op(0x5D);
    }
    // Images and patterns: BeginImage or BeginRastPattern (tag) and blocks (ReadImage 0xB1, ReadRastPattern 0xB4).
    Pxl& beginRaster(uint8_t mapping, uint8_t depth, uint16_t width, uint16_t height, int16_t dw, int16_t dh) {
        // Writes just the attributes that images and patterns share, with no operator. An image
        // goes on with op(0xB0); a pattern first adds its id (0x69) and persistence (0x68) and
        // then op(0xB3).
        return ub(0x64, mapping).ub(0x62, depth).u16(0x6C, width).u16(0x6B, height).xy(0x67, dw, dh);
    }
    // The rows start at line start and there are rows of them; the block says nothing of the whole
    // height, so the caller keeps its blocks in step with beginRaster(). For a height of 10,
    // blocks of 4, 4 and 2 rows start at 0, 4 and 8.
    Pxl& block(uint8_t tag, uint16_t start, uint16_t rows, uint8_t compression, const std::string& bytes) {
        return u16(0x6D, start).u16(0x63, rows).ub(0x65, compression).op(tag).data(bytes);
    }
    Pxl& execStream(const std::string& name) { return streamName(name).op(0x5E); }
    Pxl& removeStream(const std::string& name) { return streamName(name).op(0x5F); }

    std::string b;

private:
    Pxl& put(std::initializer_list<uint8_t> bytes) {
        for (uint8_t v : bytes) b += char(v);
        return *this;
    }
};

// A job of pages, each a grey box whose position is the page number.
std::string boxPages(int count) {
    Pxl j;
    j.header().session();
    // Page i has its box at x from 10 * i to 10 * i + 50 and a red of 20 * i, so no two pages dump
    // alike: page 2 spans 20 to 70 with red 40. The red has to fit a byte, which holds up to page
    // 12 (240).
    for (int i = 0; i < count; ++i) j.page().nullPen().rgb(uint8_t(i * 20), 0, 0).rect(10 * i, 10, 10 * i + 50, 60).endPage();
    j.endSession();
    return j.b;
}

// Hands out a pair of the job's bytes and the position reached. Each call gives at most 11 bytes,
// so operators and their data are split across reads: 25 bytes arrive as 11, 11 and 3. The end is
// reported together with the last bytes, and an empty job reports it on its first call with
// nothing produced.
int userRead(void* user, void* buffer, uint32_t size, uint32_t* produced, bool* atEnd) {
    auto* u = static_cast<std::pair<std::string, size_t>*>(user);
    const size_t n = std::min<size_t>({size, 11, u->first.size() - u->second});
    std::memcpy(buffer, u->first.data() + u->second, n);
    u->second += n;
    *produced = uint32_t(n);
    *atEnd = u->second == u->first.size();
    return 0;
}

// The outcome of one call: code 0 says that nothing was thrown, -1 stands for a standard
// exception, and other values are the library's own error codes. Text and position stay empty on
// success.
struct Failure {
    int code = 0;
    std::string text, position;
};

// Turns an exception into values, so that a test can compare code, text and position and then go
// on. Exceptions that are neither std::exception nor IKPLError pass through and fail the test.
// What fn assigned to captured variables before it threw is kept, so a dump taken inside it stays
// empty when the dump itself fails.
Failure failureOf(const std::function<void()>& fn) {
    Failure f;
    try {
        fn();
    } catch (const std::exception& e) {
        f.code = -1;
        f.text = e.what();
    } catch (const KPL::IKPLError& e) {
        f.code = e.getErrorCode();
        f.text = std::string(KPL::toUTF8SysString(e.getParameter(0)));
        f.position = std::string(KPL::toUTF8SysString(e.getParameter(1)));
    }
    return f;
}

class PxlInputTest : public RootTest {
protected:
    // Builds a source over its own copy of the bytes, either in place from memory or through
    // userRead for a job that cannot seek. The resolver and acceptor are read here, so a test sets
    // those members before it calls open(); changing them later affects just the sources opened
    // after that.
    KPL::shared_ptr<CPxlSource> open(const std::string& bytes, bool seekable = true, bool embedded = false) {
        // The streams work on raw pointers into this pair, so it must outlive them and keep its
        // address. Holding each pair by unique_ptr gives both: when the vector grows, the owners
        // move but the pairs stay, and they live as long as the fixture.
        jobs.push_back(std::make_unique<std::pair<std::string, size_t>>(bytes, 0));
        // Memory streams take no empty buffer: an empty job comes through a user stream.
        KPL::shared_ptr<KPL::IInputStream> s =
            seekable && !bytes.empty() ? KPL::IInputStream::createFromMemory(f(), jobs.back()->first.data(),
                                                           int32_t(jobs.back()->first.size()), false, false)
                     : KPL::IInputStream::createFromUserStream(f(), &userRead, jobs.back().get());
        if (embedded) {
            // The pushback stream is opened before the source gets it. Only the case "embedded
            // stops at its uel" in JobsOfSessionsAndPjl takes this path.
            KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
            p->open();
            s = p;
        }
        CPxlSource::Options options;
        // Raster operations stay in the page as RopGroup elements, which the tests look for by
        // name, for example "RopGroup=204".
        options.flattenRops = false;
        options.embedded = embedded;
        options.mediaSizeResolver = resolver;
        options.attributeAcceptor = acceptor;
        KPL::shared_ptr<CPjlParser> pjl = CPjlParser::create(root);
        options.pjlParser = pjl;
        return CPxlSource::create(root, nullptr, s, options);
    }
    std::string dump(ISource& source, uint32_t document, uint32_t page) {
        return std::string(KPL::dumpDOMTree(source.getFixedPage(document, page).get()));
    }
    // Every page of every document, "|" between documents.
    std::string dumpAll(ISource& source) {
        std::string out;
        // Documents and pages are asked for by index until the first that does not exist, so the
        // job is read as the loop advances and is used up at the end. An error in a page escapes
        // to the caller. A document without pages still adds its "|", which is why tests count
        // documents by that sign.
        for (uint32_t d = 0; source.documentExists(d); ++d) {
            for (uint32_t p = 0; source.pageExists(d, p); ++p) out += dump(source, d, p);
            out += "|";
        }
        return out;
    }
    // A page of one session whose body is the given operators.
    std::string pageOf(const std::function<void(Pxl&)>& body) {
        // The body starts inside an open page and has to leave one open, since the ending is added
        // after it. It may well end this page and begin another, or even a new session: the
        // closing operators then apply to the last one begun.
        Pxl j;
        j.header().session().page();
        body(j);
        j.endPage().endSession();
        return j.b;
    }

    std::vector<std::unique_ptr<std::pair<std::string, size_t>>> jobs;
    // Neither pointer is owned. A test that points one at a local object keeps that object alive
    // while sources use it, and sets the member back when the object goes away before the fixture
    // is done.
    IPxlMediaSizeResolver* resolver = nullptr;
    IPxlAttributeAcceptor* acceptor = nullptr;
};

// Knows one name, "postcard", and the number 200.
class CResolver : public IPxlMediaSizeResolver {
public:
    bool resolveMediaSize(const KPL::PValue& media, double& width, double& height) override {
        // Sizes can be asked for by number or by name, and both are kept as text in the order
        // asked. The name arrives in lower case: the job says "PostCard" and the list holds
        // "postcard".
        asked.push_back(media.getTag() == KPL::PValue::kInt ? std::to_string(media.getInt())
                                                            : std::string(KPL::toUTF8SysString(media.getString())));
        if (asked.back() != "postcard" && asked.back() != "200") return false;
        width = 400;
        height = 600;
        return true;
    }
    std::vector<std::string> asked;
};

// Lets attribute 0x99 pass on NewPath.
class CAcceptor : public IPxlAttributeAcceptor {
public:
    bool acceptAttribute(const char* operatorName, uint16_t id) override {
        // The name is wrapped in a std::string so that its characters are compared and not the
        // addresses of two character pointers. The same attribute on another operator is still
        // refused.
        return std::string(operatorName) == "NewPath" && id == 0x99;
    }
};

// Each stored job is read in place and as an unseekable stream, and the two dumps have to be equal
// to the letter. The expected fragment then shows that the common result is the right one, since
// two wrong dumps could agree. Sizes are in units of 96 an inch: 8.5 by 11 inches is 816 by 1056,
// and 210 by 297 mm is 793.701 by 1122.52.
TEST_F(PxlInputTest, GeneratedJobsInPlaceAndCopied) {
    struct Case {
        const char* job;
        int documents;
        const char* inDump;
    };
    const Case cases[] = {
        {"rectangles.pxl", 1, "FixedPage size=[816 1056]"},
        {"paths.pxl", 1, "Path stroke=SolidColor(DeviceRGB) thickness=4"},
        {"paths-high-byte-first.pxl", 1, "Path stroke=SolidColor(DeviceRGB) thickness=4"},
        {"two-sessions.pxl", 2, "FixedPage size=[793.701 1122.52]"},
        {"rops.pxl", 1, "RopGroup=90"},
        {"vector.pxl", 1, "Group clip=[48 48 720 960]"},
        {"streams.pxl", 1, "M 384,384 L 384,576 576,576 576,384 Z"},
        {"images.pxl", 1, "Path fill=Image(Composite viewbox=[0 0 2 2] viewport=[96 96 384 384])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        const std::string bytes = readJob(c.job);
        ASSERT_FALSE(bytes.empty());
        KPL::shared_ptr<CPxlSource> inPlace = open(bytes), copied = open(bytes, false);
        const std::string a = dumpAll(*inPlace), b = dumpAll(*copied);
        EXPECT_EQ(a, b);
        EXPECT_EQ(std::count(a.begin(), a.end(), '|'), c.documents);
        EXPECT_NE(a.find(c.inDump), std::string::npos) << a;
        // Holds because dumpAll() has gone on until documentExists() said no; the source was read
        // to its end by then.
        EXPECT_TRUE(inPlace->isComplete());
        // The job name is the title.
        KPL::shared_ptr<KPL::IDOMMetadata> metadata;
        EXPECT_TRUE(inPlace->getDocumentSequence()->getJobMetadata(metadata));
        EXPECT_TRUE(metadata);
    }
    // Byte order does not change the drawing.
    EXPECT_EQ(dumpAll(*open(readJob("paths.pxl"))), dumpAll(*open(readJob("paths-high-byte-first.pxl"))));
}

// A page has to come out the same whatever was read before it. One source builds page 2 first; the
// other jumps to page 5, goes back to page 2 and then forward to page 5 again. The job has pages 0
// to 5, so page 6 fails with 104 (no such page) and document 1 with 105 (no such document).
TEST_F(PxlInputTest, PagesReplayedFromTheirOwnBytes) {
    const std::string job = boxPages(6);
    for (bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "seekable" : "unseekable");
        KPL::shared_ptr<CPxlSource> fresh = open(job, seekable);
        const std::string first2 = dump(*fresh, 0, 2);
        KPL::shared_ptr<CPxlSource> source = open(job, seekable);
        const std::string page5 = dump(*source, 0, 5);
        EXPECT_EQ(dump(*source, 0, 2), first2);
        EXPECT_EQ(dump(*source, 0, 5), page5);
        EXPECT_NE(first2, page5);
        EXPECT_FALSE(source->pageExists(0, 6));
        EXPECT_EQ(failureOf([&] { source->getFixedPage(0, 6); }).code, 104);
        EXPECT_EQ(failureOf([&] { source->getFixedPage(1, 0); }).code, 105);
    }
}

TEST_F(PxlInputTest, CopyCountZeroPagesAreRunButNotNumbered) {
    Pxl j;
    j.header().session();
    j.page().nullPen().rgb(255, 0, 0).rect(0, 0, 10, 10).endPage();
    // The second page draws into nothing that is delivered; its settings go on.
    j.page(2).nullPen().rgb(0, 255, 0).rect(0, 0, 20, 20).ub(0x31, 0).endPage();
    // No media size is given and the orientation value 4 keeps the one before, so this page shows
    // whether the settings of the undelivered page went on. The rectangle of 30 units tells it
    // from the skipped page's 20.
    j.ub(0x28, 4).op(0x43).nullPen().rgb(0, 0, 255).rect(0, 0, 30, 30).endPage();
    j.endSession();
    for (bool scanFirst : {false, true}) {
        KPL::shared_ptr<CPxlSource> source = open(j.b);
        // Asking for a page past the end scans the whole job before anything is built; without it,
        // page 1 is found on the way. Both routes have to number the pages alike: the first is 0,
        // the one with copy count 0 gets no number, and the third is 1.
        if (scanFirst) { EXPECT_FALSE(source->pageExists(0, 2)); }
        const std::string page1 = dump(*source, 0, 1);
        // The third page, on the second's A4.
        EXPECT_NE(page1.find("size=[793.701 1122.52]"), std::string::npos) << page1;
        EXPECT_NE(page1.find("L 0,30 30,30 30,0 Z"), std::string::npos) << page1;
        EXPECT_FALSE(source->pageExists(0, 2));
        EXPECT_EQ(source->getPageLevelMetadata(0, 1)->jobTicket != nullptr, true);
    }
}

// The first page is built before and after the failure of the second and must not change, so an
// error while one page is built leaves nothing behind in the source that alters another.
TEST_F(PxlInputTest, AnErrorOnOnePageLeavesTheOthers) {
    Pxl j;
    j.header().session();
    j.page().nullPen().rect(0, 0, 10, 10).endPage();
    // 64 pushes are still accepted here, while the case "push depth" in SequenceAndAttributeErrors
    // shows that 65 overflow the stack. The error expected is therefore the one of the operator
    // after them.
    j.page().raw(std::string(64, '\x61')).op(0xA9).endPage();  // pushes within the depth, then TextPath without text
    j.endSession();
    KPL::shared_ptr<CPxlSource> source = open(j.b);
    const std::string page0 = dump(*source, 0, 0);
    const Failure f = failureOf([&] { source->getFixedPage(0, 1); });
    EXPECT_EQ(f.code, 123);
    EXPECT_EQ(f.text, "MissingAttribute");
    EXPECT_EQ(dump(*source, 0, 0), page0);
}

// Fails its first question, then knows nothing.
class CFailingOnceResolver : public IPxlMediaSizeResolver {
public:
    bool resolveMediaSize(const KPL::PValue&, double&, double&) override {
        // The counter goes up before the throw, so the second question is answered with false and
        // the page falls back to the default size. Calls thus counts the failed question too.
        if (calls++ == 0) KPL::throwKPLError(KPL::KPL_ERR_GENERAL, "test", __LINE__);
        return false;
    }
    int calls = 0;
};

// The resolver throws while the failing page is being begun, and the same page is then asked for
// again from the same source. Reading has to start over at that page with the state it had then,
// on seekable and unseekable jobs alike, and the page numbers must not shift.
TEST_F(PxlInputTest, APageThatFailedIsReadAgainFromItsStart) {
    struct Case {
        bool seekable;
        int failing;  // the page whose media size the resolver is first asked for
    };
    const Case cases[] = {{true, 0}, {true, 1}, {false, 0}, {false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.seekable ? "seekable" : "unseekable") + " page " + std::to_string(c.failing));
        CFailingOnceResolver failing;
        resolver = &failing;
        Pxl j;
        j.header().session();
        for (int i = 0; i < 3; ++i) {
            // The data source, closed by the first page, is opened again before the second:
            // a page read again finds it as it was.
            if (i == 1) j.ub(0x88, 0).ub(0x82, 1).op(0x48);
            // Size 13 has no built-in entry, so the resolver is asked for that page alone; the
            // other pages use size 0 and never reach it. The box position depends on i, which lets
            // the later check see that the right page came back: "M 10,10" for page 1.
            j.ub(0x25, i == c.failing ? 13 : 0).op(0x43).nullPen().rgb(0, 0, 0).rect(10 * i, 10, 10 * i + 20, 30);
            if (i == 0) j.op(0x49);
            j.endPage();
        }
        j.endSession();
        KPL::shared_ptr<CPxlSource> source = open(j.b, c.seekable);
        EXPECT_EQ(failureOf([&] { source->getFixedPage(0, uint32_t(c.failing)); }).code, 99);
        // Met again from its BeginPage (an unseekable job takes back the bytes of its
        // copy), on the session's default size, and the pages after it follow.
        std::string page;
        const Failure again = failureOf([&] { page = dump(*source, 0, uint32_t(c.failing)); });
        EXPECT_EQ(again.code, 0) << again.text;
        EXPECT_NE(page.find("size=[793.701 1122.52]"), std::string::npos) << page;
        EXPECT_NE(page.find("M " + std::to_string(10 * c.failing) + ",10"), std::string::npos) << page;
        EXPECT_TRUE(source->pageExists(0, 2));
        EXPECT_FALSE(source->pageExists(0, 3));
        // One question threw and one was answered with false. The check stands before the next
        // line because that line opens another source that shares this resolver.
        EXPECT_EQ(failing.calls, 2);
        EXPECT_EQ(dump(*source, 0, 2), dump(*open(j.b), 0, 2));
    }
    // The resolver lived inside the loop body, so the fixture must not go on pointing at it.
    resolver = nullptr;
}

// Each job has one mistake, and the first error met while the whole job is dumped must be the one
// listed. Most texts begin with the name of the operator that refused. Operators that need a page
// are tried before BeginPage; the others run in an open page, or after ending it when the error
// concerns the next BeginPage or the state between pages.
TEST_F(PxlInputTest, SequenceAndAttributeErrors) {
    struct Case {
        const char* name;
        std::function<void(Pxl&)> body;  // inside a page; nullptr runs outsidePage
        std::function<void(Pxl&)> outsidePage;
        const char* text;
    };
    const Case cases[] = {
        {"close outside", nullptr, [](Pxl& j) { j.op(0x84); }, "CloseSubPath: IllegalOperatorSequence"},
        {"line rel outside", nullptr, [](Pxl& j) { j.xy(0x45, 1, 1).op(0x9D); }, "LineRelPath: IllegalOperatorSequence"},
        {"bezier outside", nullptr, [](Pxl& j) { j.op(0x93); }, "BezierPath: IllegalOperatorSequence"},
        {"bezier rel outside", nullptr, [](Pxl& j) { j.op(0x95); }, "BezierRelPath: IllegalOperatorSequence"},
        {"arc outside", nullptr, [](Pxl& j) { j.op(0x91); }, "ArcPath: IllegalOperatorSequence"},
        {"push outside", nullptr, [](Pxl& j) { j.op(0x61); }, "PushGS: IllegalOperatorSequence"},
        {"rectangle outside", nullptr, [](Pxl& j) { j.rect(0, 0, 1, 1); }, "Rectangle: IllegalOperatorSequence"},
        {"clip outside", nullptr, [](Pxl& j) { j.op(0x69); }, "SetClipToPage: IllegalOperatorSequence"},
        {"data source twice", nullptr, [](Pxl& j) { j.ub(0x88, 0).ub(0x82, 1).op(0x48); },
         "OpenDataSource: Data Source already open"},
        {"begin page twice", [](Pxl& j) { j.page(); }, nullptr, "BeginPage: Bad State; Graphics State Stack not empty"},
        {"line rel without point", [](Pxl& j) { j.xy(0x45, 1, 1).op(0x9D); }, nullptr, "CurrentCursorUndefined"},
        {"unknown attribute", [](Pxl& j) { j.ub(0x99, 1).op(0x85); }, nullptr, "NewPath: IllegalAttribute"},
        {"bad orientation", [](Pxl& j) { j.endPage().ub(0x28, 5).op(0x43); }, nullptr,
         "BeginPage: IllegalAttributeValue (Orientation)"},
        {"media with custom", [](Pxl& j) { j.endPage().ub(0x25, 0).xy(0x2F, 1, 1).op(0x43); }, nullptr,
         "BeginPage: IllegalAttributeCombination"},
        {"custom units", [](Pxl& j) { j.endPage().xy(0x2F, 1, 1).ub(0x30, 3).op(0x43); }, nullptr,
         "BeginPage: IllegalAttributeValue (CustomMediaSizeUnits)"},
        {"exterior under non-zero", [](Pxl& j) { j.ub(0x53, 1).op(0x62); }, nullptr,
         "SetClipReplace: Incompatible ClipRegion and ClipMode"},
        {"clip mode", [](Pxl& j) { j.ub(0x54, 2).op(0x7F); }, nullptr, "SetClipMode: Unknown ClipMode"},
        {"round rectangle", [](Pxl& j) { j.box(0x42, 0, 0, 9, 9).xy(0x44, -2, 4).op(0xA2); }, nullptr,
         "RoundRectangle : IllegalAttributeValue"},
        {"scan data", [](Pxl& j) { j.op(0xB6).data("x").op(0xB8); }, nullptr, "BeginScan: Unexpected data"},
        {"default gs on one", [](Pxl& j) { j.endPage().op(0x57); }, nullptr, "SetDefaultGS: IllegalOperatorSequence"},
        {"default ctm on one", [](Pxl& j) { j.endPage().op(0x74); }, nullptr, "SetPageDefaultCTM: IllegalOperatorSequence"},
        {"huge clip region",
         [](Pxl& j) {
             // A small clip is set first, then the scale of 30000 is applied and a very large path
             // is laid under it, so the region no longer fits when the path and the clip are
             // combined. The size of 19 for the raw bytes is needed because there are zeros among
             // them.
             j.box(0x42, 0, 0, 50, 50).ub(0x53, 0).op(0x68).xy(0x2B, 30000, 30000).op(0x77);
             j.raw(std::string("\xE5\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x80\x4B\x00\x00\x80\x4B\xF8\x42", 19));
             j.op(0xA1).ub(0x53, 0).op(0x67).op(0x80);
         },
         nullptr, "getShapeFromPxlPath: Clip region too large"},
        {"push depth", [](Pxl& j) { j.raw(std::string(65, '\x61')); }, nullptr, "PushGS: Graphics State Stack overflow"},
        {"infinite page", [](Pxl& j) {
             j.endPage().raw(std::string("\xD5\x00\x00\x80\x7F\x00\x00\x80\x3F\xF8\x2F", 11)).ub(0x30, 0).op(0x43);
         }, nullptr, "BeginPage: IllegalAttributeValue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pxl j;
        j.header().session();
        // An empty std::function is false, so the row itself decides where its operators go: with
        // outsidePage set no page is begun. The endPage() added below is not reached, as the
        // faulty operator fails first.
        if (c.outsidePage) {
            c.outsidePage(j);
        } else {
            j.page();
            c.body(j);
        }
        j.endPage().endSession();
        KPL::shared_ptr<CPxlSource> source = open(j.b);
        const Failure f = failureOf([&] { dumpAll(*source); });
        EXPECT_EQ(f.code, 123);
        EXPECT_EQ(f.text, c.text);
    }
}

TEST_F(PxlInputTest, ErrorPositionsAreJobPositions) {
    Pxl j;
    j.header().session().page();
    const size_t at = j.b.size();
    j.op(0x84);  // no current point
    j.endPage().endSession();
    // Path-state errors carry 0; stream errors carry the job position after the operator.
    KPL::shared_ptr<CPxlSource> source = open(j.b);
    Failure f = failureOf([&] { source->getFixedPage(0, 0); });
    EXPECT_EQ(f.text, "CurrentCursorUndefined");
    Pxl k;
    k.header().session().page();
    // The position of the attribute that leads up to the error, taken before it is written; the
    // expected position is counted from here.
    const size_t at2 = k.b.size();
    k.ub(0x54, 2).op(0x7F).endPage().endSession();
    for (bool seekable : {true, false}) {
        const std::string pjl = "\x1b%-12345X@PJL ENTER LANGUAGE = PCLXL\r\n";
        KPL::shared_ptr<CPxlSource> s = open(pjl + k.b, seekable);
        f = failureOf([&] { s->getFixedPage(0, 0); });
        EXPECT_EQ(f.text, "SetClipMode: Unknown ClipMode");
        // Just after the operator's tag.
        EXPECT_EQ(f.position, std::to_string(pjl.size() + at2 + 5));
    }
    (void)at;
}

TEST_F(PxlInputTest, PageSetup) {
    struct Case {
        const char* name;
        std::function<void(Pxl&)> begin;
        const char* size;
    };
    // Each row writes its own BeginPage. Custom sizes are turned into units of 96 an inch: 5 by 7
    // inches become 480 by 672, and 210 by 297 mm become 210 / 25.4 * 96 = 793.701 by 1122.52, the
    // same as the named A4. The second letter row swaps width and height through the orientation.
    const Case cases[] = {
        {"letter", [](Pxl& j) { j.page(0); }, "size=[816 1056]"},
        {"landscape letter", [](Pxl& j) { j.page(0, 1); }, "size=[1056 816]"},
        {"named a4", [](Pxl& j) { j.raw(std::string("\xC8\xC0\x02" "A4\xF8\x25", 7)).op(0x43); }, "size=[793.701 1122.52]"},
        {"custom millimetres", [](Pxl& j) { j.xy(0x2F, 210, 297).ub(0x30, 1).op(0x43); }, "size=[793.701 1122.52]"},
        {"custom inches", [](Pxl& j) { j.xy(0x2F, 5, 7).ub(0x30, 0).op(0x43); }, "size=[480 672]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pxl j;
        j.header().session();
        c.begin(j);
        j.endPage().endSession();
        std::string d;
        const Failure f = failureOf([&] { d = dump(*open(j.b), 0, 0); });
        EXPECT_EQ(f.code, 0) << f.text;
        EXPECT_NE(d.find(c.size), std::string::npos) << d;
    }
}

TEST_F(PxlInputTest, TheCallersMediaSizesAndAttributes) {
    CResolver sizes;
    CAcceptor accepting;
    resolver = &sizes;
    acceptor = &accepting;
    Pxl j;
    j.header().session();
    // This page needs both helpers: the size name goes to the resolver, and attribute 0x99 on
    // NewPath passes only with the acceptor. The last check opens the job again without the
    // acceptor and gets the refusal.
    j.raw(std::string("\xC8\xC0\x08PostCard\xF8\x25", 13)).op(0x43).ub(0x99, 1).op(0x85).endPage();
    j.u16(0x25, 200).op(0x43).endPage();
    j.u16(0x25, 201).op(0x43).endPage();  // unknown to both: the session's default size
    j.endSession();
    KPL::shared_ptr<CPxlSource> source = open(j.b);
    EXPECT_NE(dump(*source, 0, 0).find("size=[400 600]"), std::string::npos);
    EXPECT_NE(dump(*source, 0, 1).find("size=[400 600]"), std::string::npos);
    EXPECT_NE(dump(*source, 0, 2).find("size=[793.701 1122.52]"), std::string::npos);
    // One question for each page, in job order, and none for a size given twice. The number 201
    // was asked too, although the answer was no and the page took the default.
    EXPECT_EQ(sizes.asked, (std::vector<std::string>{"postcard", "200", "201"}));
    // Without the acceptor the attribute is refused.
    acceptor = nullptr;
    EXPECT_EQ(failureOf([&] { open(j.b)->getFixedPage(0, 0); }).text, "NewPath: IllegalAttribute");
}

TEST_F(PxlInputTest, MediaSizesWithoutAnEntryTakeTheSessionsDefault) {
    struct Case {
        const char* paper;  // PJL SET PAPER, none when empty
        uint8_t second;     // MediaSize of the second page, after a Legal page
        const char* size;
    };
    // The first page is Legal so that a size carried over from it (816 by 1344) would be seen.
    // What an unknown size takes instead is the session's default: A4 without PJL, otherwise the
    // PJL paper. Size 0 in the first row has an entry of its own and uses neither.
    const Case cases[] = {
        {"", 0, "size=[816 1056]"},
        {"", 13, "size=[793.701 1122.52]"},
        {"", 96, "size=[793.701 1122.52]"},
        {"LETTER", 13, "size=[816 1056]"},
        {"A3", 200, "size=[1122.52 1587.4]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.paper) + " " + std::to_string(c.second));
        Pxl j;
        j.header().session().page(1).endPage().page(c.second).endPage().endSession();
        // Without a paper the SET line is left out altogether, so the job has no PJL paper setting
        // rather than an empty one.
        const std::string pjl = *c.paper ? std::string("@PJL SET PAPER = ") + c.paper + "\r\n" : "";
        KPL::shared_ptr<CPxlSource> source = open("\x1b%-12345X" + pjl + "@PJL ENTER LANGUAGE = PCLXL\r\n" + j.b);
        EXPECT_NE(dump(*source, 0, 0).find("size=[816 1344]"), std::string::npos);
        const std::string second = dump(*source, 0, 1);
        EXPECT_NE(second.find(c.size), std::string::npos) << second;
    }
}

TEST_F(PxlInputTest, TheStreamHeaderIsKnownAfterTheSession) {
    const std::string job = boxPages(2);
    KPL::shared_ptr<CPxlSource> source = open(job);
    ASSERT_TRUE(source->documentExists(0));
    KPL::shared_ptr<CPxlParser> parser = source->parserOf(0);
    // Knowing that the document exists is not enough for its stream header: the call fails with
    // 117 until the session has been scanned to its end. scanToEnd() then returns the position it
    // reached, here the length of the whole job, and one more scan is refused.
    EXPECT_EQ(failureOf([&] { parser->getStreamHeader(); }).code, 117);
    EXPECT_EQ(parser->scanToEnd(), int64_t(job.size()));
    EXPECT_TRUE(parser->getStreamHeader().header.littleEndian);
    EXPECT_EQ(failureOf([&] { parser->scanNextPage(); }).text, "Scanning for pages in a complete source");
    // Outside a page no graphics state gives rendering hints.
    EXPECT_EQ(failureOf([&] {
                  KPL::shared_ptr<CPxlStream> reader = KPL::makeObject<CPxlStream>();
                  parser->applyObjectTreatment(KPL::IDOMGroup::create(f(), KPL::CTransformMatrix<double>(), nullptr), 1,
                                               *reader);
              }).code,
              123);
}

TEST_F(PxlInputTest, SessionUnitsAndPageTransformsMakeTheCtm) {
    struct Case {
        const char* name;
        int16_t units;
        uint8_t measure;
        std::function<void(Pxl&)> body;
        const char* inDump;
    };
    // The scale is 96 divided by the units in an inch: 96 / 600 = 0.16, and 10 units a millimetre
    // are 254 an inch, so 96 / 254 = 0.377953. Reverse portrait turns the page about its middle: a
    // point (x, y) goes to (816 - x, 1056 - y). The rotation by 90 sends (1, 0) to (0, -1).
    const Case cases[] = {
        {"600 an inch", 600, 0, [](Pxl&) {}, "Path fill=SolidColor(DeviceRGB) matrix=[0.16 0 0 0.16 0 0]"},
        {"10 a millimetre", 10, 1, [](Pxl&) {}, "Path fill=SolidColor(DeviceRGB) matrix=[0.377953 0 0 0.377953 0 0]"},
        {"reverse portrait", 96, 0, [](Pxl& j) { j.endPage().ub(0x28, 2).op(0x43); }, "Path fill=SolidColor(DeviceRGB) matrix=[-1 0 0 -1 816 1056]"},
        {"origin", 96, 0, [](Pxl& j) { j.xy(0x2A, 10, 20).op(0x75); }, "Path fill=SolidColor(DeviceRGB) matrix=[1 0 0 1 10 20]"},
        {"rotation", 96, 0, [](Pxl& j) { j.ub(0x29, 90).op(0x76); }, "Path fill=SolidColor(DeviceRGB) matrix=[0 -1 1 0 0 0]"},
        {"scale", 96, 0, [](Pxl& j) { j.xy(0x2B, 2, 3).op(0x77); }, "Path fill=SolidColor(DeviceRGB) matrix=[2 0 0 3 0 0]"},
        {"default ctm again", 96, 0, [](Pxl& j) { j.xy(0x2B, 2, 3).op(0x77).op(0x74); }, "Path fill"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pxl j;
        j.header().session(c.units, c.measure).page();
        c.body(j);
        j.nullPen().rect(1, 1, 5, 5).endPage().endSession();
        std::string d;
        const Failure f = failureOf([&] {
            KPL::shared_ptr<CPxlSource> source = open(j.b);
            // The reverse portrait row ends the first page and begins its own, so its rectangle is
            // on page 1; the other rows draw on page 0.
            const uint32_t last = source->pageExists(0, 1) ? 1 : 0;
            d = dump(*source, 0, last);
        });
        EXPECT_EQ(f.code, 0) << f.text;
        EXPECT_NE(d.find(c.inDump), std::string::npos) << d;
        // For this row "Path fill" alone would also match a scaled rectangle. That no matrix is
        // left shows that the default transform took the scale back.
        if (std::string(c.name) == "default ctm again") { EXPECT_EQ(d.find("matrix="), std::string::npos) << d; }
    }
}

// Besides text to look for, each row states how many clipped groups the page has. That number
// tells whether paints under one clip share a group, and whether a change of clip or transform
// starts a new one.
TEST_F(PxlInputTest, PathsShapesAndClipsDump) {
    struct Case {
        const char* name;
        std::function<void(Pxl&)> body;
        std::vector<const char*> inDump;
        int groups;
    };
    const Case cases[] = {
        {"line stroke", [](Pxl& j) { j.ub(0x04, 0).op(0x63).xy(0x4C, 1, 1).op(0x6B).xy(0x45, 2, 2).op(0x9B).op(0x86); },
         {"stroke=SolidColor(DeviceRGB)", "M 1,1 L 2,2"}, 0},
        {"moves only", [](Pxl& j) { j.xy(0x4C, 1, 1).op(0x6B).op(0x86); }, {}, 0},
        {"bezier points",
         [](Pxl& j) {
             // Three points of two bytes each follow the starting point (0, 0), which makes
             // exactly one curve, "C 1,1 2,2 3,3".
             j.xy(0x4C, 0, 0).op(0x6B).ub(0x4D, 3).ub(0x50, 0).op(0x93).data(std::string("\1\1\2\2\3\3", 6)).op(0x86);
         },
         {"C 1,1 2,2 3,3"}, 0},
        {"ellipse", [](Pxl& j) { j.nullPen().box(0x42, 0, 0, 20, 10).op(0x98); }, {"A 10,5"}, 0},
        {"round rectangle crossing", [](Pxl& j) { j.nullPen().box(0x42, 0, 0, 10, 10).xy(0x44, 30, 30).op(0xA2); },
         {"A 15,15"}, 0},
        {"chord full ellipse",
         [](Pxl& j) { j.nullPen().box(0x42, 0, 0, 20, 20).xy(0x4F, 20, 10).xy(0x45, 30, 10).op(0x96); },
         {"A 10,10 0 0 0 0,10 A 10,10 0 0 0 20,10"}, 0},
        {"two paints one clip",
         [](Pxl& j) { j.box(0x42, 0, 0, 50, 50).ub(0x53, 0).op(0x68).nullPen().rect(1, 1, 5, 5).rect(2, 2, 6, 6); },
         {}, 1},
        {"origin change regroups",
         [](Pxl& j) {
             // The clip stays the same for both rectangles, but the page origin moves between
             // them, so the second paint cannot join the first one's group: two groups, where the
             // row before has one.
             j.box(0x42, 0, 0, 50, 50).ub(0x53, 0).op(0x68).nullPen().rect(1, 1, 5, 5);
             j.xy(0x2A, 10, 10).op(0x75).rect(2, 2, 6, 6);
         },
         {}, 2},
        {"two clips nest",
         [](Pxl& j) {
             j.box(0x42, 0, 0, 50, 50).ub(0x53, 0).op(0x68);
             j.box(0x42, 10, 10, 40, 40).op(0xA1).ub(0x53, 0).op(0x67).nullPen().rect(1, 1, 5, 5);
         },
         {}, 2},
        {"exterior clip",
         [](Pxl& j) { j.ub(0x54, 1).op(0x7F).box(0x42, 10, 10, 40, 40).op(0xA1).ub(0x53, 1).op(0x62).nullPen().rect(1, 1, 5, 5); },
         {"Group clip=[0 0 816 1056]"}, 1},
        {"path to clip over two",
         [](Pxl& j) {
             // Traced: the first clip covers 0 to 50 and the second 20 to 80, so together they
             // leave 20 to 50. Operator 0x80 turns that clip into the current path, which is then
             // painted, and the dump shows the square from 20,20 to 50,50.
             j.box(0x42, 0, 0, 50, 50).ub(0x53, 0).op(0x68);
             j.box(0x42, 20, 20, 80, 80).op(0xA1).ub(0x53, 0).op(0x67);
             j.op(0x80).nullPen().op(0x86);
         },
         {"M 20,20 L 20,50 50,50 50,20 Z"}, 2},
        {"scan line",
         [](Pxl& j) {
             j.op(0xB6).op(0xB9);
             // The length byte 0x0A counts all that follows it over the three pieces: 1 byte here,
             // 7 in the next and 2 on the line below. Changing one piece means changing the count.
             j.raw(std::string("\xFB\x0A\x03", 3)).raw(std::string("\x05\x00\x0A\x00\x01\x00\x00", 7));
             j.raw(std::string("\x02\x03", 2)).op(0xB8);
         },
         {"M 7,10.5 L 10,10.5"}, 0},
        {"rop group", [](Pxl& j) { j.ub(0x2C, 204).op(0x7B).nullPen().rect(1, 1, 5, 5); }, {"RopGroup=204", "RopSource", "RopPaint"}, 0},
        {"paint transparent",
         [](Pxl& j) { j.ub(0x2C, 240).op(0x7B).ub(0x2D, 1).op(0x78).nullPen().rgb(255, 255, 255).rect(1, 1, 5, 5); },
         {"RopGroup=240, PaintTransparent=true", "RopSource", "RopPaint"}, 0},
        {"colour treatment", [](Pxl& j) { j.ub(0x1D, 2).op(0x58).nullPen().rect(1, 1, 5, 5); }, {"RenderingIntent=2"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string d;
        const Failure f = failureOf([&] { d = dump(*open(pageOf(c.body)), 0, 0); });
        EXPECT_EQ(f.code, 0) << f.text;
        for (const char* part : c.inDump) EXPECT_NE(d.find(part), std::string::npos) << part << "\n" << d;
        // Groups are counted by "clip=" in the dump. The search goes on one character after each
        // find, so nested groups are counted one by one.
        size_t groups = 0;
        for (size_t at = d.find("clip="); at != std::string::npos; at = d.find("clip=", at + 1)) ++groups;
        EXPECT_EQ(int(groups), c.groups) << d;
        // Applies to the row "moves only", which expects neither text nor a clip: moving the
        // cursor alone must leave no path on the page.
        if (c.inDump.empty() && c.groups == 0) { EXPECT_EQ(d.find("Path"), std::string::npos) << d; }
    }
}

TEST_F(PxlInputTest, JobsOfSessionsAndPjl) {
    const std::string uel = "\x1b%-12345X";
    const std::string session = boxPages(1);
    // A further session in the same stream has no header of its own, so the header's length is cut
    // off the front. The row "back to back" joins such a session to a full one and gets two
    // documents.
    const std::string bare = session.substr(std::string(") HP-PCL XL;2;0\n").size());
    struct Case {
        const char* name;
        std::string job;
        bool embedded;
        int documents;
    };
    // Each row is a whole job with its number of documents. After a UEL and new PJL a stream
    // begins again with its header and counts as a further document; closing PJL without a
    // language adds none. An embedded job ends at the first UEL, so the session after it is left
    // unread. The empty job has no document and is still no error.
    const Case cases[] = {
        {"empty", "", false, 0},
        {"bare session", session, false, 1},
        {"back to back", session + bare, false, 2},
        {"uel and pjl between",
         uel + "@PJL JOB NAME = \"a\"\r\n@PJL ENTER LANGUAGE = PCLXL\r\n" + session + uel +
             "@PJL ENTER LANGUAGE = PCLXL\r\n" + session + uel,
         false, 2},
        {"end of job", uel + "@PJL ENTER LANGUAGE = PCLXL\r\n" + session + uel + "@PJL EOJ\r\n" + uel, false, 1},
        {"embedded stops at its uel", session + uel + "@PJL ENTER LANGUAGE = PCLXL\r\n" + session, true, 1},
        {"prescribe before the header", "!R! RES; EXIT;" + session, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool seekable : {true, false}) {
            KPL::shared_ptr<CPxlSource> source;
            std::string all;
            const Failure f = failureOf([&] {
                source = open(c.job, seekable, c.embedded);
                all = dumpAll(*source);
            });
            // When opening itself throws, source stays null; the assertion stops the test here,
            // before the calls below would use it.
            ASSERT_TRUE(source) << f.text;
            EXPECT_EQ(f.code, 0) << f.text;
            EXPECT_EQ(std::count(all.begin(), all.end(), '|'), c.documents) << all;
            EXPECT_TRUE(source->isComplete());
            EXPECT_FALSE(source->documentExists(uint32_t(c.documents)));
        }
    }
    // What follows the PJL when it is no binding byte.
    const struct {
        const char* after;
        const char* text;
    } refused[] = {
        {"X", "PCL/XL Header not found"},
        {"!X", "PCL/XL Header not found"},
        {"!R! RES; EXIT;X", "PCL/XL Header not found"},
        {"!R! RES; EXIT;", "Unexpected EOF"},
    };
    for (const auto& r : refused) {
        // PJL has promised PCL XL, so what comes next must be a header, or a "!R!" sequence that
        // is passed over and then a header. Anything else is "Header not found", and a job that
        // stops after the sequence ends in "Unexpected EOF".
        SCOPED_TRACE(r.after);
        const Failure f =
            failureOf([&] { open(uel + "@PJL ENTER LANGUAGE = PCLXL\r\n" + r.after)->documentExists(0); });
        EXPECT_EQ(f.code, 123);
        EXPECT_EQ(f.text, r.text);
    }
}

TEST_F(PxlInputTest, RenderingHintsByObjectType) {
    // Each hint stores the object types given, or AllObjectTypes for all three;
    // the rectangle shows the vector objects' values.
    struct Case {
        const char* name;
        std::function<void(Pxl&)> hint;
        const char* inDump;
    };
    // The drawn rectangle is a vector object. A hint for text or raster objects alone must leave
    // it at the starting value of 1, as in "text objects only", while a hint for vector objects or
    // for all types changes it.
    const Case cases[] = {
        {"halftone, vector objects", [](Pxl& j) { j.ub(0x1F, 5).op(0x6D); }, "XlHalftoneMethod=5"},
        {"halftone, text objects only", [](Pxl& j) { j.ub(0x1E, 7).op(0x6D); }, "XlHalftoneMethod=1"},
        {"halftone, all types", [](Pxl& j) { j.ub(0x1D, 3).op(0x6D); }, "XlHalftoneMethod=3"},
        {"halftone, dither origin only", [](Pxl& j) { j.xy(0x23, 1, 1).op(0x6D); }, "XlHalftoneMethod=1"},
        {"adaptive, all types", [](Pxl& j) { j.ub(0x1D, 0).op(0x94); }, "XlAdaptiveHalftoning=0"},
        {"adaptive, raster only", [](Pxl& j) { j.ub(0x20, 0).op(0x94); }, "XlAdaptiveHalftoning=1"},
        {"trapping, all types", [](Pxl& j) { j.ub(0x1D, 1).op(0x92); }, "XlColorTrapping=1"},
        {"neutral axis, vector objects", [](Pxl& j) { j.ub(0x1F, 3).op(0x7E); }, "XlNeutralAxis=3"},
        {"colour treatment by its own attribute", [](Pxl& j) { j.ub(0x78, 2).op(0x58); }, "RenderingIntent=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string d;
        const Failure f = failureOf([&] { d = dump(*open(pageOf([&](Pxl& j) { c.hint(j); j.nullPen().rect(1, 1, 5, 5); })), 0, 0); });
        EXPECT_EQ(f.code, 0) << f.text;
        EXPECT_NE(d.find(c.inDump), std::string::npos) << d;
    }
    struct Refusal {
        const char* name;
        std::function<void(Pxl&)> hint;
        const char* text;
    };
    // A hint without the attribute it needs is refused, and so is one with an attribute it does
    // not read. Nothing is drawn after the hint, so the error can come from the hint operator
    // alone.
    const Refusal refusals[] = {
        {"adaptive without types", [](Pxl& j) { j.op(0x94); }, "MissingAttribute"},
        {"trapping without types", [](Pxl& j) { j.op(0x92); }, "MissingAttribute"},
        {"neutral axis without types", [](Pxl& j) { j.op(0x7E); }, "MissingAttribute"},
        {"colour treatment without either", [](Pxl& j) { j.op(0x58); }, "MissingAttribute"},
        {"an attribute of no hint", [](Pxl& j) { j.ub(0x1D, 1).ub(0x99, 1).op(0x92); }, "SetColorTrapping: IllegalAttribute"},
        // With an object type given, AllObjectTypes is not read: it is left over.
        {"all types beside an object type", [](Pxl& j) { j.ub(0x1D, 3).ub(0x1F, 4).op(0x6D); },
         "SetHalftoneMethod: IllegalAttribute"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(failureOf([&] { dump(*open(pageOf(r.hint)), 0, 0); }).text, r.text);
    }
    // Outside a page there is no state to take a hint.
    for (uint8_t tag : {uint8_t(0x6D), uint8_t(0x94), uint8_t(0x58), uint8_t(0x92), uint8_t(0x7E)}) {
        Pxl j;
        j.header().session().ub(0x1D, 1).op(tag).page().endPage().endSession();
        const std::string text = failureOf([&] { dumpAll(*open(j.b)); }).text;
        EXPECT_NE(text.find(": IllegalOperatorSequence"), std::string::npos) << int(tag) << " " << text;
    }
}

TEST_F(PxlInputTest, GraphicsStateStackAndDispatch) {
    struct Case {
        const char* name;
        std::function<void(Pxl&)> body;
        const char* inDump;     // null: no mark on the page
        const char* notInDump;  // null: nothing to miss
    };
    // In "push and pop" the origin is moved between the two operators, and the rectangle after
    // them has no matrix, so PopGS has taken the move back. The two rows about the default state
    // go together: the first shows that the path is dropped, the second that the pen returns after
    // nullPen().
    const Case cases[] = {
        // A tag of no operator is consumed with its attributes and data; the page goes on.
        {"unknown operator", [](Pxl& j) { j.ub(0x99, 1).op(0x45).data("xyz").nullPen().rect(1, 1, 5, 5); }, "Path fill", nullptr},
        // PopGS on the page's two entries does nothing: SetPageOrigin still finds both.
        {"pop on the first state", [](Pxl& j) { j.op(0x60).op(0x60).xy(0x2A, 10, 20).op(0x75).nullPen().rect(1, 1, 5, 5); },
         "matrix=[1 0 0 1 10 20]", nullptr},
        {"push and pop", [](Pxl& j) { j.op(0x61).xy(0x2A, 10, 20).op(0x75).op(0x60).nullPen().rect(1, 1, 5, 5); }, "Path fill",
         "matrix="},
        // SetDefaultGS takes back the path and the paints of the page default.
        {"default state drops the path", [](Pxl& j) { j.xy(0x4C, 1, 1).op(0x6B).xy(0x45, 9, 9).op(0x9B).op(0x57).op(0x86); },
         nullptr, "Path"},
        {"default state's black pen", [](Pxl& j) { j.nullPen().op(0x57).xy(0x4C, 1, 1).op(0x6B).xy(0x45, 9, 9).op(0x9B).op(0x86); },
         "stroke=SolidColor", nullptr},
        {"close data source twice", [](Pxl& j) { j.op(0x49).op(0x49).nullPen().rect(1, 1, 5, 5); }, "Path fill", nullptr},
        // 10 units a millimetre are 254 an inch against the session's 96: a scale of 96 / 254.
        {"page scale by measure", [](Pxl& j) { j.ub(0x86, 1).xy(0x89, 10, 10).op(0x77).nullPen().rect(1, 1, 5, 5); },
         "matrix=[0.377953 0 0 0.377953 0 0]", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string d;
        const Failure f = failureOf([&] { d = dump(*open(pageOf(c.body)), 0, 0); });
        EXPECT_EQ(f.code, 0) << f.text;
        // Null in either field switches that check off; a row may demand a text, its absence, or
        // both.
        if (c.inDump) EXPECT_NE(d.find(c.inDump), std::string::npos) << d;
        if (c.notInDump) EXPECT_EQ(d.find(c.notInDump), std::string::npos) << d;
    }
    // Orientation 4 keeps the previous page's orientation.
    Pxl j;
    j.header().session().page(0, 1).endPage().page(0, 4).endPage().endSession();
    KPL::shared_ptr<CPxlSource> source = open(j.b);
    EXPECT_NE(dump(*source, 0, 1).find("size=[1056 816]"), std::string::npos);
}

// Cutting a job at any length must give pages or one of three known errors. A standard exception,
// which failureOf() reports as -1, fails the test. Length 0 is included and goes through a user
// stream; unseekable jobs are cut at every seventh length.
TEST_F(PxlInputTest, EveryPrefixEndsInAnErrorOrPages) {
    for (const char* name : {"rectangles.pxl", "paths.pxl", "two-sessions.pxl", "rops.pxl", "vector.pxl", "streams.pxl", "images.pxl"}) {
        const std::string job = readJob(name);
        for (bool seekable : {true, false}) {
            for (size_t n = 0; n <= job.size(); n += seekable ? 1 : 7) {
                const Failure f = failureOf([&] { dumpAll(*open(job.substr(0, n), seekable)); });
                if (f.code != 0) {
                    EXPECT_TRUE(f.code == 123 || f.code == 125 || f.code == 11) << name << " " << n << " " << f.code;
                }
            }
        }
    }
}

TEST_F(PxlInputTest, HugeDeclaredCountsAreRefusedWithoutAllocating) {
    struct Case {
        const char* name;
        std::function<void(Pxl&)> body;
        const char* text;
    };
    // The counts are close to 2^32 while a few bytes follow. A reader that reserved memory by the
    // declared count would fail in another way than with the texts given here. In "data length"
    // one point takes 2 bytes, and the excess declared is reported as "ExtraData".
    const Case cases[] = {
        {"points", [](Pxl& j) {
             j.xy(0x4C, 0, 0).op(0x6B).raw(std::string("\xC2\xFF\xFF\xFF\xFF\xF8\x4D", 7)).ub(0x50, 0).op(0x9B).data("ab");
         }, "MissingData"},
        {"array", [](Pxl& j) { j.raw(std::string("\xC8\xC2\xFF\xFF\xFF\xFF", 6)); }, "Unexpected EOF"},
        {"data length", [](Pxl& j) {
             j.xy(0x4C, 0, 0).op(0x6B).ub(0x4D, 1).ub(0x50, 0).op(0x9B).raw(std::string("\xFA\xFF\xFF\xFF\xFF\x01\x01", 7));
         }, "ExtraData"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KPL::shared_ptr<CPxlSource> source = open(pageOf(c.body));
        const Failure f = failureOf([&] { source->getFixedPage(0, 0); });
        EXPECT_EQ(f.code, 123);
        EXPECT_EQ(f.text, c.text);
    }
}

// The ticket's nodes as text: name{children}, a value as =value.
std::string ticketItems(const KPL::shared_ptr<KPL::IDOMNode>& node) {
    // Walks the children in order and goes down into each. Siblings are parted by a space, and
    // braces are written when something is inside, so three copies read "psk:PageCopies{=3}". The
    // node passed in is not printed itself.
    std::string out;
    for (KPL::shared_ptr<KPL::IDOMNode> c = node->getFirstChild(); c; c = c->getNextSibling()) {
        if (!out.empty()) out += " ";
        if (auto* n = dynamic_cast<KPL::IDOMJobTkNode*>(c.get())) {
            out += std::string(KPL::toUTF8SysString(n->getNameString()));
        } else if (auto* v = dynamic_cast<KPL::IDOMJobTkValue*>(c.get())) {
            const KPL::PValue value = v->getValue();
            // Integers are printed as decimal numbers; any other value is taken as a qualified
            // name, such as psk:TwoSidedLongEdge. Both branches give the library's string type,
            // hence the conversion of the number.
            out += "=" + std::string(KPL::toUTF8SysString(value.getTag() == KPL::PValue::kInt
                                                               ? KPL::toKPLString(std::to_string(value.getInt()))
                                                               : value.getQName().toString()));
        }
        const std::string inner = ticketItems(c);
        if (!inner.empty()) out += "{" + inner + "}";
    }
    return out;
}

TEST_F(PxlInputTest, DuplexFromPjlAndPagesCarriedAcrossPages) {
    Pxl j;
    j.header().session();
    j.page().endPage();                          // binding from PJL's short edge
    j.page(0, 1).endPage();                      // landscape: still the short edge
    j.ub(0x35, 1).page().ub(0x31, 3).endPage();  // its own binding, three copies
    j.ub(0x28, 0).op(0x43).endPage();            // the binding and the media carry, the copies do not
    j.endSession();
    // The PJL supplies the job name, which becomes the title, and the duplex setting that holds
    // until a page brings its own. Copies are given with EndPage and the binding with BeginPage,
    // which is why they stand on opposite sides of the page in the job above.
    const std::string job = "\x1b%-12345X@PJL JOB NAME = \"Suite job\"\r\n@PJL SET DUPLEX = ON\r\n"
                            "@PJL SET BINDING = SHORTEDGE\r\n@PJL ENTER LANGUAGE = PCLXL\r\n" + j.b;
    KPL::shared_ptr<CPxlSource> source = open(job);
    const char* const expected[] = {
        "psk:PageCopies{=1} orvo:PageDuplex{psk:TwoSidedShortEdge}",
        "psk:PageCopies{=1} orvo:PageDuplex{psk:TwoSidedShortEdge}",
        "psk:PageCopies{=3} orvo:PageDuplex{psk:TwoSidedLongEdge}",
        "psk:PageCopies{=1} orvo:PageDuplex{psk:TwoSidedLongEdge}",
    };
    for (uint32_t p = 0; p < 4; ++p) {
        SCOPED_TRACE(p);
        KPL::shared_ptr<CPageLevelMetadata> m = source->getPageLevelMetadata(0, p);
        ASSERT_TRUE(m && m->jobTicket);
        EXPECT_EQ(ticketItems(m->jobTicket->getContent()), expected[p]);
        // The delivered page carries the same ticket.
        EXPECT_TRUE(KPL::getJobTicket(source->getFixedPage(0, p)));
    }
    KPL::shared_ptr<KPL::IDOMMetadata> metadata;
    ASSERT_TRUE(source->getDocumentSequence()->getJobMetadata(metadata) && metadata);
    KPL::PValue title;
    ASSERT_TRUE(metadata->getProperty(1, "Title", title));
    EXPECT_EQ(std::string(KPL::toUTF8SysString(title.getString())), "Suite job");
}

// Values that make no sense are refused at the setter: zero resolution and zero copies with 16, an
// unknown parameter with 110. A null stream is refused by open(), again with 16. After these
// failures the same input still opens a real job.
TEST_F(PxlInputTest, InputSettersAndFactory) {
    KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPCLXL, nullptr);
    auto* pxl = dynamic_cast<IPCLXLInput*>(input.get());
    ASSERT_TRUE(pxl);
    EXPECT_EQ(failureOf([&] { pxl->setResolution(0); }).code, 16);
    EXPECT_EQ(failureOf([&] { pxl->setCopies(0); }).code, 16);
    EXPECT_EQ(failureOf([&] { pxl->setParameter("a", "b"); }).code, 110);
    EXPECT_EQ(failureOf([&] { input->open(KPL::shared_ptr<KPL::IInputStream>()); }).code, 16);
    pxl->setFlattenRops(false);
    const std::string job = readJob("rectangles.pxl");
    KPL::shared_ptr<IDocumentAssembly> assembly =
        input->open(KPL::IInputStream::createFromMemory(f(), job.data(), int32_t(job.size()), false, false));
    ASSERT_TRUE(assembly->documentExists(0));
    EXPECT_FALSE(assembly->documentExists(1));
    EXPECT_TRUE(assembly->getDocument(0)->pageExists(0));

    // A page without a media size takes the input's paper; an empty name
    // removes it, leaving the built-in A4.
    Pxl j;
    j.header().session().op(0x43).endPage().endSession();
    // Opens the job afresh on every call, so each width shows the settings made up to then. An
    // assembly opened earlier would not do for this comparison.
    auto widthOf = [&] {
        return input->open(KPL::IInputStream::createFromMemory(f(), j.b.data(), int32_t(j.b.size()), true, false))
            ->getDocument(0)
            ->getPage(0)
            ->getWidth();
    };
    pxl->setPaper("LETTER");
    EXPECT_DOUBLE_EQ(widthOf(), 816);
    pxl->setPaper("");
    EXPECT_NEAR(widthOf(), 793.70, 0.01);
    // The paper is still the built-in A4 at this point; landscape swaps its sides, so the width
    // becomes the former height, 1122.52.
    pxl->setOrientation(true);
    EXPECT_NEAR(widthOf(), 1122.52, 0.01);
}

// The test keeps a shared pointer to this object and flips the flag between two runs, while the
// monitor asks it through the interface.
class CSwitchAbort : public IAbort {
public:
    bool isAborted() override { return aborted; }
    bool aborted = false;
};

// The same input and monitor are used twice, and only the flag changes in between. The first run
// shows that the job is sound, so the error of the second can come from nothing but the abort.
TEST_F(PxlInputTest, TheRopFlattenerStopsWithTheProgressMonitorsAbort) {
    KPL::shared_ptr<CSwitchAbort> abort = KPL::makeObject<CSwitchAbort>();
    KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPCLXL, IProgressMonitor::create(abort));
    const std::string job = readJob("rectangles.pxl");
    // Goes as far as the page's content, not just the page, so that the work the abort should stop
    // is actually asked for.
    auto firstPage = [&] {
        return failureOf([&] {
            input->open(KPL::IInputStream::createFromMemory(f(), job.data(), int32_t(job.size()), false, false))
                ->getDocument(0)
                ->getPage(0)
                ->getContent();
        });
    };
    EXPECT_EQ(firstPage().code, 0);
    abort->aborted = true;
    EXPECT_EQ(firstPage().code, KPL::KPL_ERR_JOB_ABORTED);
}

// The operators of a user stream: its own header, then the body.
std::string streamBody(const std::function<void(Pxl&)>& body, const std::string& header = ") HP-PCL XL;2;0\n") {
    Pxl s;
    // A user stream begins with its own header, apart from the job's, and its byte order comes
    // from there. UserStreamErrors shows what happens without a proper one: "Unexpected binding
    // mode" or "Unexpected EOF".
    s.raw(header);
    body(s);
    return s.b;
}

TEST_F(PxlInputTest, UserStreamsRunInTheStateOfTheirCall) {
    // The header's 16 bytes and the rectangle's 12 make 28, so the first layout cuts the stream
    // into 10, 10 and 8 bytes and the second keeps it in one block.
    const std::string square = streamBody([](Pxl& s) { s.rect(10, 10, 40, 40); });
    Pxl direct;
    // The stream's rectangle lands where the page origin of the call puts it.
    direct.header().session().page().nullPen().xy(0x2A, 100, 100).op(0x75);
    direct.rect(10, 10, 40, 40).rect(10, 10, 40, 40).endPage();
    direct.endSession();
    // Defined between pages and on the page, in blocks of 10 and 20 bytes and in one block.
    const std::function<void(Pxl&)> layouts[] = {
        [&](Pxl& j) { j.defineStream("A", square, 10).page().nullPen().xy(0x2A, 100, 100).op(0x75); },
        [&](Pxl& j) { j.page().nullPen().xy(0x2A, 100, 100).op(0x75).defineStream("A", square, 200); },
    };
    // Both layouts set the origin to 100, 100 in the page before the stream runs; the expected job
    // draws the rectangle twice directly under the same origin. A stream that ran in a state of
    // its own would put it at 10, 10.
    for (const auto& layout : layouts) {
        for (bool seekable : {true, false}) {
            Pxl j;
            j.header().session();
            layout(j);
            // Each run starts at the stream's first byte.
            j.execStream("A").execStream("A").endPage().endSession();
            KPL::shared_ptr<CPxlSource> source = open(j.b, seekable);
            EXPECT_EQ(dumpAll(*source), dumpAll(*open(direct.b)));
            // The second dump builds the pages again from the same source: the replay has to find
            // the stream as the first reading did.
            EXPECT_EQ(dumpAll(*source), dumpAll(*open(direct.b)));
        }
    }
}

TEST_F(PxlInputTest, UserStreamNamesAndLifetimes) {
    // The names aside, this stream and the next differ in size alone: 3 units here, 7 there, and 5
    // for the third. The dump tells by the size which stream ran.
    const std::string red = streamBody([](Pxl& s) { s.rect(0, 0, 3, 3); });
    const std::string green = streamBody([](Pxl& s) { s.rect(0, 0, 7, 7); });
    const std::string rectangle = streamBody([](Pxl& s) { s.rect(0, 0, 5, 5); });
    struct Case {
        const char* name;
        std::function<void(Pxl&)> body;  // inside a page
        std::function<void(Pxl&)> expected;
    };
    // Each row compares a page that uses streams with a page that draws the same directly. Running
    // or removing an unknown name does nothing and the page goes on. The 16-bit unit 0x8041 has
    // the low byte of "A" but must not match it, so names are not compared by cut-off units.
    const Case cases[] = {
        {"never defined", [](Pxl& j) { j.execStream("A").rect(0, 0, 5, 5); }, [](Pxl& j) { j.rect(0, 0, 5, 5); }},
        {"case differs",
         [&](Pxl& j) { j.defineStream("a", red).defineStream("A", green).execStream("a").rect(0, 0, 5, 5); },
         [](Pxl& j) { j.rect(0, 0, 3, 3).rect(0, 0, 5, 5); }},
        {"bytes and 16-bit units",
         [&](Pxl& j) {
             // The stream is defined under a byte name and run under the same name in 16-bit
             // units. It is then removed under the 16-bit name, and the byte name finds nothing
             // any more: the two forms are one name.
             j.defineStream("Ab", red).streamName16(u"Ab").op(0x5E).rect(0, 0, 5, 5);
             j.streamName16(u"Ab").op(0x5F).execStream("Ab").rect(1, 1, 5, 5);
         },
         [](Pxl& j) { j.rect(0, 0, 3, 3).rect(0, 0, 5, 5).rect(1, 1, 5, 5); }},
        {"unit above 0x7FFF",
         [&](Pxl& j) { j.defineStream("A", red).streamName16(u"\u8041").op(0x5E).rect(0, 0, 5, 5); },
         [](Pxl& j) { j.rect(0, 0, 5, 5); }},
        {"redefined", [&](Pxl& j) { j.defineStream("A", red).defineStream("A", green).execStream("A").rect(0, 0, 5, 5); },
         [](Pxl& j) { j.rect(0, 0, 7, 7).rect(0, 0, 5, 5); }},
        {"removed after its run",
         [&](Pxl& j) { j.defineStream("A", rectangle).execStream("A").removeStream("A").execStream("A"); },
         [](Pxl& j) { j.rect(0, 0, 5, 5); }},
        {"removing an unknown name", [](Pxl& j) { j.removeStream("Z").rect(0, 0, 5, 5); },
         [](Pxl& j) { j.rect(0, 0, 5, 5); }},
        {"nested", [&](Pxl& j) {
             // B draws its own rectangle and then runs R from inside. Running B twice gives the
             // pair twice, so the return from the inner stream leaves the outer one in a state to
             // run again.
             j.defineStream("R", rectangle).defineStream("B", streamBody([](Pxl& s) { s.rect(2, 2, 3, 3).execStream("R"); }));
             j.execStream("B").execStream("B");
         }, [](Pxl& j) { j.rect(2, 2, 3, 3).rect(0, 0, 5, 5).rect(2, 2, 3, 3).rect(0, 0, 5, 5); }},
        {"page structure inside is ignored", [&](Pxl& j) {
             // Ending and beginning pages or sessions has no effect inside a stream; the rectangle
             // among them is drawn. The caller's next rectangle still lands on the same page,
             // which shows that the page was not closed.
             j.defineStream("P", streamBody([](Pxl& s) {
                 s.endPage().op(0x42).op(0x41).page().rect(0, 0, 5, 5).op(0x44);
             }));
             j.execStream("P").rect(1, 1, 2, 2);
         }, [](Pxl& j) { j.rect(0, 0, 5, 5).rect(1, 1, 2, 2); }},
        {"a block declared empty is passed over", [&](Pxl& j) {
             // Declared length 0 but three bytes of data: the reader has to step over the data as
             // well, or the next operator would be looked for inside "xyz". The block after it
             // then makes up the whole stream.
             j.streamName("E").op(0x5B).u16(0x8C, 0).op(0x5C).data("xyz").readStream(rectangle).op(0x5D);
             j.execStream("E");
         }, [](Pxl& j) { j.rect(0, 0, 5, 5); }},
        {"high byte first inside", [&](Pxl& j) {
             Pxl s;
             // The coordinates are high byte first, as the "(" header says: 00 05 is 5. The job
             // around it stays low byte first, so the byte order has to change on entry and change
             // back on return. The length of 12 is given because of the zeros.
             s.raw("( HP-PCL XL;2;0\n").raw(std::string("\xE3\0\0\0\0\0\x05\0\x05\xF8\x42\xA0", 12));
             j.defineStream("H", s.b).execStream("H");
         }, [](Pxl& j) { j.rect(0, 0, 5, 5); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = dumpAll(*open(pageOf([&](Pxl& j) { c.body(j.nullPen()); })));
        EXPECT_EQ(got, dumpAll(*open(pageOf([&](Pxl& j) { c.expected(j.nullPen()); }))));
    }
}

// Stream A draws 3 units when page 0 runs it and 7 after page 1 has redefined it. Pages are then
// asked for in the order 2, 0, 2, 1: page 0 must see the old definition although the new one has
// been read, and page 2 must see the new one again.
TEST_F(PxlInputTest, PagesSeeTheStreamsOfTheirStart) {
    Pxl j;
    j.header().session().defineStream("A", streamBody([](Pxl& s) { s.rect(0, 0, 3, 3); }));
    j.page().nullPen().execStream("A").rect(0, 0, 5, 5).endPage();
    j.page().nullPen().defineStream("A", streamBody([](Pxl& s) { s.rect(0, 0, 7, 7); })).execStream("A").rect(0, 0, 5, 5).endPage();
    j.page().nullPen().execStream("A").rect(0, 0, 5, 5).endPage().endSession();
    for (bool seekable : {true, false}) {
        KPL::shared_ptr<CPxlSource> fresh = open(j.b, seekable);
        const std::string first = dump(*fresh, 0, 0), second = dump(*fresh, 0, 1), third = dump(*fresh, 0, 2);
        EXPECT_NE(first, second);
        EXPECT_EQ(second, third);
        KPL::shared_ptr<CPxlSource> source = open(j.b, seekable);
        EXPECT_EQ(dump(*source, 0, 2), third);
        EXPECT_EQ(dump(*source, 0, 0), first);
        EXPECT_EQ(dump(*source, 0, 2), third);
        EXPECT_EQ(dump(*source, 0, 1), second);
    }
}

TEST_F(PxlInputTest, UserStreamErrors) {
    // Runs the name "A". Defined as A it runs itself; defined as B, with A running B, the circle
    // closes through two streams. Both are refused when A is met while still running.
    const std::string self = streamBody([](Pxl& s) { s.execStream("A"); });
    struct Case {
        const char* name;
        std::function<void(Pxl&)> body;  // inside a page
        const char* text;
    };
    // A block that declares 10 bytes fails with 12 ("ExtraData") and with 8 ("IllegalDataLength").
    // In the last row 200 bytes are declared: the operators that pageOf() adds at the end count as
    // data and are still far too few, so the job ends inside the block.
    const Case cases[] = {
        {"running itself", [&](Pxl& j) { j.defineStream("A", self).execStream("A"); },
         "ExecStream: Cannot reinvoke stream that is already being executed"},
        {"running itself through another", [&](Pxl& j) {
             j.defineStream("A", streamBody([](Pxl& s) { s.execStream("B"); })).defineStream("B", self).execStream("A");
         }, "ExecStream: Cannot reinvoke stream that is already being executed"},
        {"removing itself", [&](Pxl& j) {
             j.defineStream("A", streamBody([](Pxl& s) { s.removeStream("A"); })).execStream("A");
         }, "ExecStream: Cannot remove stream that is being executed"},
        {"extra data", [](Pxl& j) { j.streamName("A").op(0x5B).u16(0x8C, 10).op(0x5C).data(std::string(12, 'x')).op(0x5D); },
         "BeginStream: ExtraData"},
        {"short data", [](Pxl& j) { j.streamName("A").op(0x5B).u16(0x8C, 10).op(0x5C).data(std::string(8, 'x')).op(0x5D); },
         "BeginStream: IllegalDataLength"},
        {"no data tag", [](Pxl& j) { j.streamName("A").op(0x5B).u16(0x8C, 10).op(0x5C).op(0x5D); }, "IllegalDataLength"},
        {"no length", [](Pxl& j) { j.streamName("A").op(0x5B).op(0x5C).data("x").op(0x5D); }, "MissingAttribute"},
        {"other operator inside", [](Pxl& j) { j.streamName("A").op(0x5B).op(0x85).op(0x5D); },
         "BeginStream: IllegalOperatorSequence"},
        {"leftover attribute", [](Pxl& j) { j.streamName("A").ub(0x99, 1).op(0x5B).op(0x5D); },
         "BeginStream: IllegalAttribute"},
        {"no name", [](Pxl& j) { j.op(0x5E); }, "MissingAttribute"},
        {"name not an array", [](Pxl& j) { j.ub(0x8B, 1).op(0x5F); }, "IllegalAttributeDataType"},
        {"ascii binding", [](Pxl& j) { j.defineStream("A", "' HP-PCL XL;2;0\n").execStream("A"); },
         "Unsupported ascii binding mode"},
        {"other binding", [](Pxl& j) { j.defineStream("A", "X HP-PCL XL;2;0\n").execStream("A"); },
         "Unexpected binding mode"},
        {"empty stream", [](Pxl& j) { j.streamName("A").op(0x5B).op(0x5D).execStream("A"); }, "Unexpected EOF"},
        {"header without its line feed", [](Pxl& j) { j.defineStream("A", ") HP").execStream("A"); }, "Unexpected EOF"},
        {"job ends inside a block", [](Pxl& j) { j.streamName("A").op(0x5B).u16(0x8C, 200).op(0x5C).raw("\xFB\xC8xyz"); },
         "Unexpected EOF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string job = pageOf(c.body);
        const Failure f = failureOf([&] { open(job)->getFixedPage(0, 0); });
        EXPECT_EQ(f.code, 123);
        EXPECT_EQ(f.text, c.text);
        // Scanning runs them as well.
        EXPECT_EQ(failureOf([&] { open(job)->pageExists(0, 1); }).text, c.text);
    }
    // The same between pages.
    Pxl j;
    j.header().session().defineStream("A", self).execStream("A").page().endPage().endSession();
    // The streams lie before the first page, so merely asking whether that page exists has to run
    // them, and the error appears there.
    EXPECT_EQ(failureOf([&] { open(j.b)->pageExists(0, 0); }).text,
              "ExecStream: Cannot reinvoke stream that is already being executed");
}

TEST_F(PxlInputTest, AStreamWhoseHeaderFailsIsNotLeftRunning) {
    // Defined on the first page, run on the second: met again, the second page
    // fails as it did the first time, not as a stream still running.
    Pxl j;
    j.header().session().page().nullPen().defineStream("A", "X HP-PCL XL;2;0\n").endPage();
    j.page().nullPen().execStream("A").endPage().endSession();
    for (bool seekable : {true, false}) {
        KPL::shared_ptr<CPxlSource> source = open(j.b, seekable);
        EXPECT_TRUE(source->pageExists(0, 0));
        // Asked for twice from the same source: a mark that the stream is running, left over from
        // the first failure, would change the second text.
        for (int meeting = 0; meeting < 2; ++meeting)
            EXPECT_EQ(failureOf([&] { source->getFixedPage(0, 1); }).text, "Unexpected binding mode") << meeting;
    }
}

TEST_F(PxlInputTest, TruncatedStreamJobsEndInErrors) {
    Pxl j;
    j.header().session();
    j.defineStream("A", streamBody([](Pxl& s) { s.rgb(9, 9, 9).rect(0, 0, 5, 5); }), 7);
    j.page().execStream("A").endPage().endSession();
    // Every proper prefix is tried, with the cut falling inside the header, the stream's blocks or
    // the page. Here each error has to be 123, a narrower demand than for the stored jobs.
    for (size_t n = 0; n < j.b.size(); ++n) {
        const Failure f = failureOf([&] { dumpAll(*open(j.b.substr(0, n))); });
        if (f.code != 0) {
            EXPECT_EQ(f.code, 123) << n;
        }
    }
    // A declared length of 2^32 - 1 is no allocation.
    Pxl h;
    h.header().session().streamName("A").op(0x5B);
    // The literal is split before "abc" because a and b are hex digits: written together they
    // would be taken into the escape \xFF.
    h.raw(std::string("\xC2\xFF\xFF\xFF\xFF\xF8\x8C\x5C\xFA\xFF\xFF\xFF\xFF" "abc", 16));
    EXPECT_EQ(failureOf([&] { open(h.b)->pageExists(0, 0); }).text, "Unexpected EOF");
}

// An RGB palette of count entries, 8 bits each, on SetColorSpace.
void palette(Pxl& j, size_t bytes) {
    // The size in bytes goes into a one-byte count, so it stays below 256. With three bytes to an
    // entry, 48 bytes are 16 entries, which an image of mapping 1 and depth 1 accepts; 45 bytes
    // are 15 entries and "ImagePaletteTooSmall".
    j.ub(0x03, 2).ub(0x02, 2);
    j.raw(std::string("\xC8\xC0", 2) + char(bytes) + std::string(bytes, '\x40') + "\xF8\x06").op(0x6A);
}

// A 2 x 10 image of 8-bit RGB at (100, 200), 20 x 100 units, in the blocks given.
std::string imageJob(const std::function<void(Pxl&)>& blocks, uint8_t mapping = 0, uint8_t depth = 2,
                     size_t paletteBytes = 0) {
    Pxl j;
    j.header().session().page();
    // The palette has to be set before the image begins. The blocks callback also writes the
    // closing op(0xB2), so that a row can leave it out when its error comes earlier. A row of two
    // pixels is 6 bytes, padded to 8, so ten rows are 80 bytes.
    if (paletteBytes) palette(j, paletteBytes);
    j.xy(0x4C, 100, 200).op(0x6B).beginRaster(mapping, depth, 2, 10, 20, 100).op(0xB0);
    blocks(j);
    j.endPage().endSession();
    return j.b;
}

// A 2 x 10 JPEG of one colour.
const std::string kJpeg2x10(
    "\xFF\xD8\xFF\xE0\x00\x10\x4A\x46\x49\x46\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xDB\x00\x43\x00\x10\x0B\x0C"
    "\x0E\x0C\x0A\x10\x0E\x0D\x0E\x12\x11\x10\x13\x18\x28\x1A\x18\x16\x16\x18\x31\x23\x25\x1D\x28\x3A\x33\x3D\x3C\x39"
    "\x33\x38\x37\x40\x48\x5C\x4E\x40\x44\x57\x45\x37\x38\x50\x6D\x51\x57\x5F\x62\x67\x68\x67\x3E\x4D\x71\x79\x70\x64"
    "\x78\x5C\x65\x67\x63\xFF\xDB\x00\x43\x01\x11\x12\x12\x18\x15\x18\x2F\x1A\x1A\x2F\x63\x42\x38\x42\x63\x63\x63\x63"
    "\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63"
    "\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\xFF\xC0\x00\x11\x08\x00\x0A\x00\x02\x03"
    "\x01\x22\x00\x02\x11\x01\x03\x11\x01\xFF\xC4\x00\x15\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x05\xFF\xC4\x00\x14\x10\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xC4"
    "\x00\x15\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x04\x06\xFF\xC4\x00\x14\x11\x01\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xDA\x00\x0C\x03\x01\x00\x02\x11\x03\x11\x00\x3F"
    "\x00\x80\x00\x0A\xD7\xFF\xD9",
    287);

TEST_F(PxlInputTest, ImagesOfOneOrManyBlocks) {
    const std::string row8(8, 'x');
    struct Case {
        const char* name;
        std::function<void(Pxl&)> blocks;
        const char* image;
    };
    const Case cases[] = {
        {"one block", [&](Pxl& j) { j.block(0xB1, 0, 10, 0, std::string(80, 'x')).op(0xB2); }, "Image(PCL"},
        {"blocks of 4, 4 and 2", [&](Pxl& j) {
             j.block(0xB1, 0, 4, 0, std::string(32, 'x')).block(0xB1, 4, 4, 1, "\x07xxxxxxx").block(0xB1, 8, 2, 3, "");
             j.op(0xB2);
         }, "Image(Composite"},
        {"an empty block adds none", [&](Pxl& j) {
             // A block of no rows is passed over with its data and does not move the next line, so
             // the following block may start at 0 again. The result is a plain image, not a
             // composite.
             j.block(0xB1, 0, 0, 0, "junk").block(0xB1, 0, 10, 0, std::string(80, 'x')).op(0xB2);
         }, "Image(PCL"},
        {"JPEG, its header read from the block's sub-stream", [&](Pxl& j) {
             // 287 bytes do not fit the one-byte length of data(), so the FA tag and a length of
             // four bytes are written, low byte first: 1F 01 00 00.
             const uint32_t n = uint32_t(kJpeg2x10.size());
             j.u16(0x6D, 0).u16(0x63, 10).ub(0x65, 2).op(0xB1);
             j.raw(std::string{'\xFA', char(n), char(n >> 8), char(n >> 16), char(n >> 24)}).raw(kJpeg2x10).op(0xB2);
         }, "Image(JPEG"},
        {"a byte length that matches", [&](Pxl& j) {
             // With 0x6E set to 1 the rows are not padded: 2 pixels of 3 bytes make 6, and ten
             // rows make 60. The declared length agrees with that and is accepted.
             j.u16(0x6D, 0).u16(0x63, 10).ub(0x65, 0).ub(0x6E, 1).u16(0x6F, 60).op(0xB1).data(std::string(60, 'x')).op(0xB2);
         }, "Image(PCL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool seekable : {true, false}) {
            std::string page;
            const Failure f = failureOf([&] { page = dumpAll(*open(imageJob(c.blocks), seekable)); });
            EXPECT_EQ(f.code, 0) << f.text;
            EXPECT_NE(page.find(std::string("Path fill=") + c.image), std::string::npos) << page;
            // Stretched over the destination at the cursor, which stays.
            EXPECT_NE(page.find("viewport=[100 200 20 100]) data=\"F1 M 100,200 L 120,200 120,300 100,300 Z\""),
                      std::string::npos) << page;
            // Images carry the raster value of the halftone hint, 2, where the vector rectangle in
            // RenderingHintsByObjectType has 1 by default.
            EXPECT_NE(page.find("XlHalftoneMethod=2"), std::string::npos) << page;
        }
    }
    // Indexed: the palette is checked for every compression, JPEG too.
    const std::string indexed = dumpAll(*open(imageJob([](Pxl& j) { j.block(0xB1, 0, 10, 0, std::string(40, 'x')).op(0xB2); }, 1, 1, 48)));
    EXPECT_NE(indexed.find("Image(PCL"), std::string::npos) << indexed;
}

TEST_F(PxlInputTest, ImageErrors) {
    // Four rows of 8 bytes. Rows that are refused for their attributes reuse it whatever height
    // they declare, since the error comes before the data is unpacked.
    const std::string rows4(32, 'x');
    struct Case {
        const char* name;
        std::function<void(Pxl&)> blocks;
        const char* text;
        // The defaults are an RGB image without a palette; the palette rows set mapping 1 and
        // depth 1 and, where one is given, its size in bytes.
        uint8_t mapping = 0, depth = 2;
        size_t paletteBytes = 0;
    };
    const Case cases[] = {
        {"first StartLine 5", [&](Pxl& j) { j.block(0xB1, 5, 4, 0, rows4); }, "Image Read: IllegalAttributeValue"},
        {"8 rows of 10", [&](Pxl& j) { j.block(0xB1, 0, 4, 0, rows4).block(0xB1, 4, 4, 0, rows4).op(0xB2); },
         "Image: IllegalOperatorSequence: Missing image data"},
        {"12 rows of 10", [&](Pxl& j) { j.block(0xB1, 0, 8, 0, rows4).block(0xB1, 8, 4, 0, rows4); },
         "Image Read: IllegalAttributeValue"},
        {"compression 4", [&](Pxl& j) { j.block(0xB1, 0, 10, 4, rows4); }, "Image Read: IllegalAttributeValue"},
        {"padding 5", [&](Pxl& j) { j.u16(0x6D, 0).u16(0x63, 10).ub(0x65, 0).ub(0x6E, 5).op(0xB1).data(rows4); },
         "Image Read: IllegalAttributeValue"},
        {"extra attribute", [&](Pxl& j) { j.u16(0x6D, 0).u16(0x63, 10).ub(0x65, 0).ub(0x99, 5).op(0xB1).data(rows4); },
         "Image Read: IllegalAttribute"},
        {"byte length short", [&](Pxl& j) { j.u16(0x6D, 0).u16(0x63, 10).ub(0x65, 0).u16(0x6F, 31).op(0xB1).data(rows4); },
         "Image Read: ExtraData"},
        {"byte length long", [&](Pxl& j) { j.u16(0x6D, 0).u16(0x63, 10).ub(0x65, 0).u16(0x6F, 33).op(0xB1).data(rows4); },
         "Image Read: IllegalDataLength"},
        {"no data", [&](Pxl& j) { j.u16(0x6D, 0).u16(0x63, 10).ub(0x65, 0).op(0xB1).op(0xB2); }, "IllegalDataLength"},
        {"other operator", [&](Pxl& j) { j.op(0x85); }, "Image: IllegalOperatorSequence"},
        {"pattern block in an image", [&](Pxl& j) { j.block(0xB4, 0, 10, 0, rows4); }, "Image: IllegalOperatorSequence"},
        {"no palette", [&](Pxl& j) { j.block(0xB1, 0, 10, 0, rows4); }, "Image: MissingPalette", 1, 1},
        {"no palette for JPEG", [&](Pxl& j) { j.block(0xB1, 0, 10, 2, rows4); }, "Image: MissingPalette", 1, 1},
        {"palette of 45 bytes", [&](Pxl& j) { j.block(0xB1, 0, 10, 0, rows4); }, "Image: ImagePaletteTooSmall", 1, 1, 45},
        {"block height past 2^31", [&](Pxl& j) {
             // The height 0x80000000 does not fit a signed 32-bit number and must be refused, not
             // taken as negative.
             j.u16(0x6D, 0).raw(std::string("\xC2\x00\x00\x00\x80\xF8\x63", 7)).ub(0x65, 0).op(0xB1).data(rows4);
         }, "Image Read: IllegalAttributeValue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Failure f = failureOf([&] { open(imageJob(c.blocks, c.mapping, c.depth, c.paletteBytes))->getFixedPage(0, 0); });
        EXPECT_EQ(f.code, 123);
        EXPECT_EQ(f.text, c.text);
    }
    struct Begin {
        const char* name;
        std::function<void(Pxl&)> body;  // inside a page
        const char* text;
        // The page to ask for. The row "outside a page" has its mistake after page 0, which is
        // fine by itself, so it asks for page 1 to make the reader go on and meet it.
        uint32_t page = 0;
    };
    const Begin begins[] = {
        {"mapping 2", [](Pxl& j) { j.beginRaster(2, 2, 2, 10, 1, 1).op(0xB0); }, "BeginImage: IllegalAttributeValue"},
        {"depth 3", [](Pxl& j) { j.beginRaster(0, 3, 2, 10, 1, 1).op(0xB0); }, "BeginImage: IllegalAttributeValue"},
        {"width 0", [](Pxl& j) { j.beginRaster(0, 2, 0, 10, 1, 1).op(0xB0); }, "BeginImage: IllegalAttributeValue"},
        {"leftover", [](Pxl& j) { j.beginRaster(0, 2, 2, 10, 1, 1).ub(0x99, 0).op(0xB0); }, "BeginImage: IllegalAttribute"},
        {"outside a page", [](Pxl& j) { j.endPage().beginRaster(0, 2, 2, 10, 1, 1).op(0xB0); },
         "BeginImage: IllegalOperatorSequence", 1},
        {"no cursor, after the whole image", [](Pxl& j) {
             // The image itself is complete and correct. Only the cursor is missing, and that
             // shows when the picture is to be placed, after its blocks have been read.
             j.beginRaster(0, 2, 2, 1, 1, 1).op(0xB0).block(0xB1, 0, 1, 0, "12345678").op(0xB2);
         }, "CurrentCursorUndefined"},
        {"width past 2^31", [](Pxl& j) {
             // Unlike width 0, which BeginImage turns away, this width gets past BeginImage and is
             // refused when the first block is read, so the text begins with "Image Read".
             j.xy(0x4C, 0, 0).op(0x6B).ub(0x64, 0).ub(0x62, 2).raw(std::string("\xC2\x00\x00\x00\x80\xF8\x6C", 7));
             j.u16(0x6B, 1).xy(0x67, 1, 1).op(0xB0).block(0xB1, 0, 1, 0, "x");
         }, "Image Read: Image dimensions too large"},
        {"pattern persistence 3", [](Pxl& j) { j.beginRaster(0, 2, 2, 10, 1, 1).u16(0x69, 1).ub(0x68, 3).op(0xB3); },
         "BeginRastPattern: IllegalAttributeValue"},
        {"pattern height 0", [](Pxl& j) { j.beginRaster(0, 2, 2, 0, 1, 1).u16(0x69, 1).ub(0x68, 0).op(0xB3); },
         "BeginRastPattern: IllegalAttributeValue"},
        {"image block in a pattern", [](Pxl& j) {
             // The reverse of "pattern block in an image" above: each kind of raster takes its own
             // block operator and refuses the other's.
             j.beginRaster(0, 2, 2, 1, 1, 1).u16(0x69, 1).ub(0x68, 0).op(0xB3).block(0xB1, 0, 1, 0, "12345678");
         }, "Image: IllegalOperatorSequence"},
    };
    for (const Begin& c : begins) {
        SCOPED_TRACE(c.name);
        const Failure f = failureOf([&] { open(pageOf(c.body))->getFixedPage(0, c.page); });
        EXPECT_EQ(f.code, 123);
        EXPECT_EQ(f.text, c.text);
    }
}

TEST_F(PxlInputTest, ScanningPassesOverImagesButDefinesPatterns) {
    // A broken image: found only when the page is built.
    Pxl j;
    // Only 4 of the 10 rows are there. Asking whether the page exists passes over the blocks
    // without counting rows, so it succeeds; building the page finds the gap.
    j.header().session().page().beginRaster(0, 2, 2, 10, 1, 1).op(0xB0).block(0xB1, 0, 4, 0, "x").op(0xB2).endPage();
    j.endSession();
    EXPECT_TRUE(open(j.b)->pageExists(0, 0));
    EXPECT_EQ(failureOf([&] { open(j.b)->getFixedPage(0, 0); }).text, "Image: IllegalOperatorSequence: Missing image data");
    Pxl k;
    // Passing over an image still checks its operators: something other than a block or the end is
    // an error already while scanning, with a wording of its own.
    k.header().session().page().op(0xB0).op(0x85).endPage().endSession();
    EXPECT_EQ(failureOf([&] { open(k.b)->pageExists(0, 0); }).text, "Image: InvalidOperatorSequence");
    // A broken pattern fails while scanning too.
    Pxl p;
    // A pattern can be used by later pages, so it has to be read in full while scanning. One with
    // no block at all therefore fails even when nobody asks for the page's content.
    p.header().session().page().beginRaster(0, 2, 2, 10, 1, 1).u16(0x69, 1).ub(0x68, 0).op(0xB3).op(0xB5).endPage();
    p.endSession();
    EXPECT_EQ(failureOf([&] { open(p.b)->pageExists(0, 0); }).text, "Image: IllegalOperatorSequence: Missing image data");
}

// Pattern id with a 1 x 1 RGB pixel stretched over a size of its width units.
void definePattern(Pxl& j, int16_t id, uint8_t persistence, int16_t size) {
    // The size argument is what the tests recognise a pattern by, as all patterns have the same
    // pixel. One RGB pixel is 3 bytes padded to 4, hence "abcd". By the cases below, persistence 0
    // lasts with the graphics state, 1 with the page and 2 with the session.
    j.beginRaster(0, 2, 1, 1, size, size).u16(0x69, uint16_t(id)).ub(0x68, persistence).op(0xB3);
    j.block(0xB4, 0, 1, 0, "abcd").op(0xB5);
}
Pxl& patternBrush(Pxl& j, int16_t id) { return j.u16(0x08, uint16_t(id)).op(0x63); }

TEST_F(PxlInputTest, RasterPatternsLiveAsLongAsTheirPersistence) {
    // The tile's size tells the patterns apart in the dump.
    struct Case {
        const char* name;
        std::function<void(Pxl&)> body;
        const char* tile;  // in the dump, or nullptr for the white of an unknown id
    };
    // Two rows show which definition wins: a second one with the same id and persistence replaces
    // the first (13, not 12), and a temporary one is found before the page's (14, not 12). An id
    // that has run out is no error; the shape is filled without an image.
    const Case cases[] = {
        {"temporary in its state", [](Pxl& j) { j.op(0x61); definePattern(j, 7, 0, 11); patternBrush(j, 7); }, "11"},
        {"temporary after PopGS", [](Pxl& j) { j.op(0x61); definePattern(j, 7, 0, 11); j.op(0x60); patternBrush(j, 7); },
         nullptr},
        {"page after PopGS", [](Pxl& j) { j.op(0x61); definePattern(j, 7, 1, 12); j.op(0x60); patternBrush(j, 7); }, "12"},
        {"defined twice", [](Pxl& j) { definePattern(j, 7, 1, 12); definePattern(j, 7, 1, 13); patternBrush(j, 7); }, "13"},
        {"temporary hides page", [](Pxl& j) { definePattern(j, 7, 1, 12); definePattern(j, 7, 0, 14); patternBrush(j, 7); },
         "14"},
        {"page gone at the next page", [](Pxl& j) { definePattern(j, 7, 1, 12); j.endPage().page(); patternBrush(j, 7); },
         nullptr},
        {"session through pages", [](Pxl& j) { definePattern(j, 7, 2, 15); j.endPage().page(); patternBrush(j, 7); }, "15"},
        {"session gone at the next session", [](Pxl& j) {
             definePattern(j, 7, 2, 15);
             // The second session follows the first directly. It has a page of its own, on which
             // the id of the earlier session must be unknown.
             j.endPage().endSession().session().page();
             patternBrush(j, 7);
         }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string all = dumpAll(*open(pageOf([&](Pxl& j) {
            c.body(j);
            j.nullPen().rect(0, 0, 50, 50);
        })));
        // Some rows end the first page and begin another, so just the last page is looked at: the
        // dump from the last "FixedPage" on. The rectangle added after each body is drawn there.
        const std::string last = all.substr(all.rfind("FixedPage"));
        if (c.tile) {
            EXPECT_NE(last.find("Path fill=Image(PCL"), std::string::npos) << last;
            // The tile is square, so its size closes the viewport twice over: a pattern of 12
            // units ends in "12 12]".
            EXPECT_NE(last.find(std::string(c.tile) + " " + c.tile + "]"), std::string::npos) << last;
        } else {
            EXPECT_EQ(last.find("Image("), std::string::npos) << last;
        }
    }
}

}  // namespace
}  // namespace TulnOrvo::test
