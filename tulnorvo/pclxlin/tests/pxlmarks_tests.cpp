// The marks of a PCL XL page as whole jobs see them: the shape, clip and
// raster-operation operators' refusals and edge cases, the wrapping of
// painted nodes outside a page, raster pattern ids, indexed images and the
// block data of images.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domdump.h"
#include "domfunction.h"
#include "domgroup.h"
#include "domimage.h"
#include "dompath.h"
#include "kplerror.h"
#include "kplimageframe.h"
#include "pxlinput.h"
#include "pxlparser.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// A PCL XL job written low byte first, 96 units an inch.
class Job {
public:
    Job& raw(const std::string& bytes) {
        b += bytes;
        return *this;
    }
    Job& header() { return raw(") HP-PCL XL;2;0\n"); }
    // The value goes first and the attribute id last: a type tag, the value's bytes, 0xF8, then
    // the id. ub(0x53, 1) writes C0 01 F8 53. Attributes belong in front of the operator that
    // takes them, so a chain of them ends in op().
    Job& ub(uint8_t attr, uint8_t v) { return put({0xC0, v, 0xF8, attr}); }
    Job& u16(uint8_t attr, uint16_t v) { return put({0xC1, uint8_t(v), uint8_t(v >> 8), 0xF8, attr}); }
    Job& u32(uint8_t attr, uint32_t v) {
        return put({0xC2, uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24), 0xF8, attr});
    }
    Job& s16(uint8_t attr, int16_t v) { return put({0xC3, uint8_t(v), uint8_t(uint16_t(v) >> 8), 0xF8, attr}); }
    // memcpy takes the float's bytes in the host's own order, so these tests need a host that
    // stores the low byte first.
    Job& real(uint8_t attr, float v) {
        uint8_t bytes[4];
        std::memcpy(bytes, &v, 4);
        return put({0xC5, bytes[0], bytes[1], bytes[2], bytes[3], 0xF8, attr});
    }
    Job& xy(uint8_t attr, int16_t x, int16_t y) {
        return put({0xD3, uint8_t(x), uint8_t(uint16_t(x) >> 8), uint8_t(y), uint8_t(uint16_t(y) >> 8), 0xF8, attr});
    }
    // The corners are written in the order given, without sorting. Tests rely on this to pass a
    // box whose first corner is the far one, such as 30, 40, 10, 20.
    Job& box(uint8_t attr, int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
        put({0xE3});
        for (int16_t v : {x1, y1, x2, y2}) put({uint8_t(v), uint8_t(uint16_t(v) >> 8)});
        return put({0xF8, attr});
    }
    Job& rgb(uint8_t r, uint8_t g, uint8_t bl) { return put({0xC8, 0xC0, 3, r, g, bl, 0xF8, 0x0B}).op(0x63); }
    Job& nullBrush() { return ub(0x04, 0).op(0x63); }
    Job& nullPen() { return ub(0x05, 0).op(0x79); }
    Job& op(uint8_t tag) { return put({tag}); }
    // The length is a single byte, so bytes may hold at most 255 characters. Embedded data follows
    // its operator in the stream, which is why block() calls op() before this.
    Job& data(const std::string& bytes) {
        put({0xFB, uint8_t(bytes.size())});
        return raw(bytes);
    }
    // At 96 units an inch a user unit equals one unit of the dumped page, so expected dumps show
    // the coordinates written in the job. It is separate from session() for the job that begins a
    // second session without opening a data source again.
    Job& beginSession(int16_t units = 96) { return xy(0x89, units, units).ub(0x86, 0).op(0x41); }
    Job& session() { return beginSession().ub(0x88, 0).ub(0x82, 1).op(0x48); }
    Job& page() { return ub(0x28, 0).ub(0x25, 0).op(0x43); }
    Job& endPage() { return op(0x44); }
    Job& endSession() { return op(0x49).op(0x42); }
    // Writes attributes but no operator: the caller adds 0xB0 for an image or 0xB3 for a raster
    // pattern, and can put further attributes in between. width and height count samples, while dw
    // and dh are the size on the page.
    Job& beginRaster(uint8_t mapping, uint8_t depth, uint16_t width, uint16_t height, int16_t dw, int16_t dh) {
        return ub(0x64, mapping).ub(0x62, depth).u16(0x6C, width).u16(0x6B, height).xy(0x67, dw, dh);
    }
    // tag is 0xB1 for the rows of an image and 0xB4 for those of a pattern. bytes must hold whole
    // rows, padded to a multiple of four bytes.
    Job& block(uint8_t tag, uint16_t start, uint16_t rows, uint8_t compression, const std::string& bytes) {
        return u16(0x6D, start).u16(0x63, rows).ub(0x65, compression).op(tag).data(bytes);
    }

    std::string b;

private:
    Job& put(std::initializer_list<uint8_t> bytes) {
        for (uint8_t v : bytes) b += char(v);
        return *this;
    }
};

struct Failure {
    int code = 0;
    std::string text;
};

// Turns a thrown library error into values a test can compare: the code, and the first parameter
// as UTF-8 text. Code 0 with an empty text means nothing was thrown. An exception of another type
// is not caught and fails the test.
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

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class PxlMarksTest : public RootTest {
protected:
    KPL::shared_ptr<CPxlSource> open(const std::string& bytes) {
        // The bytes have to stay at one address while a source reads them. Each job is therefore a
        // string of its own on the heap; in a plain vector of strings, growth could move the
        // characters of short ones.
        jobs.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> s =
            KPL::IInputStream::createFromMemory(f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        CPxlSource::Options options;
        options.flattenRops = false;
        options.pjlParser = CPjlParser::create(root);
        return CPxlSource::create(root, nullptr, s, options);
    }
    std::string dump(ISource& source, uint32_t page) {
        return std::string(KPL::dumpDOMTree(source.getFixedPage(0, page).get()));
    }
    // A job of one page whose body is the given operators; with outside set
    // they come between the session's start and the page.
    std::string jobOf(const std::function<void(Job&)>& body, bool outside = false) {
        Job j;
        j.header().session();
        // An outside body meets an open session and data source but no page. The page still
        // follows, so the job differs from a regular one only by where the operators stand.
        if (outside) body(j);
        j.page();
        if (!outside) body(j);
        j.endPage().endSession();
        return j.b;
    }
    // Builds the pages in turn until pageExists says no. An error from opening, scanning or
    // building counts alike, and the first one ends the loop. A job that gets through gives code
    // 0.
    Failure failureOfJob(const std::string& job) {
        return failureOf([&] {
            KPL::shared_ptr<CPxlSource> source = open(job);
            for (uint32_t p = 0; source->pageExists(0, p); ++p) source->getFixedPage(0, p);
        });
    }
    struct Case {
        const char* name;
        std::function<void(Job&)> body;
        bool outside;
        int code;
        const char* text;
    };
    // EXPECT lets the remaining cases run after a mismatch. Texts are compared whole, so even the
    // space before the colon in "Chord : " counts.
    void runCases(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Failure f = failureOfJob(jobOf(c.body, c.outside));
            EXPECT_EQ(f.code, c.code);
            EXPECT_EQ(f.text, c.text);
        }
    }

    std::vector<std::unique_ptr<std::string>> jobs;
};

// The outside cases carry the attributes their operator needs, so the place is the one thing left
// to refuse. The refusals inside a page leave out or spoil one attribute at a time. An expected
// code of 0 means that the page must build.
TEST_F(PxlMarksTest, ShapeOperatorRefusals) {
    // Box (0, 0, 20, 20) with start and end points for the arcs.
    auto arcs = [](Job& j) { j.box(0x42, 0, 0, 20, 20).xy(0x4F, 20, 10).xy(0x45, 10, 0); };
    auto rounded = [](Job& j) { j.box(0x42, 0, 0, 20, 20).xy(0x44, 4, 4); };
    runCases({
        {"Chord outside", [&](Job& j) { arcs(j); j.op(0x96); }, true, 123, "Chord : IllegalOperatorSequence"},
        {"ChordPath outside", [&](Job& j) { arcs(j); j.op(0x97); }, true, 123, "ChordPath : IllegalOperatorSequence"},
        {"Ellipse outside", [&](Job& j) { arcs(j); j.op(0x98); }, true, 123, "Ellipse: IllegalOperatorSequence"},
        {"EllipsePath outside", [&](Job& j) { arcs(j); j.op(0x99); }, true, 123, "EllipsePath : IllegalOperatorSequence"},
        {"Pie outside", [&](Job& j) { arcs(j); j.op(0x9E); }, true, 123, "Pie : IllegalOperatorSequence"},
        {"PiePath outside", [&](Job& j) { arcs(j); j.op(0x9F); }, true, 123, "PiePath : IllegalOperatorSequence"},
        {"Rectangle outside", [&](Job& j) { arcs(j); j.op(0xA0); }, true, 123, "Rectangle: IllegalOperatorSequence"},
        {"RectanglePath outside", [&](Job& j) { arcs(j); j.op(0xA1); }, true, 123,
         "RectanglePath : IllegalOperatorSequence"},
        {"RoundRectangle outside", [&](Job& j) { rounded(j); j.op(0xA2); }, true, 123,
         "RoundRectangle: IllegalOperatorSequence"},
        {"RoundRectanglePath outside", [&](Job& j) { rounded(j); j.op(0xA3); }, true, 123,
         "RoundRectanglePath : IllegalOperatorSequence"},
        {"Chord without box", [](Job& j) { j.xy(0x4F, 20, 10).xy(0x45, 10, 0).op(0x96); }, false, 123,
         "MissingAttribute BoundingBox"},
        {"Pie without start", [](Job& j) { j.box(0x42, 0, 0, 20, 20).xy(0x45, 10, 0).op(0x9E); }, false, 123,
         "MissingAttribute StartPoint"},
        {"PiePath without end", [](Job& j) { j.box(0x42, 0, 0, 20, 20).xy(0x4F, 10, 0).op(0x9F); }, false, 123,
         "MissingAttribute EndPoint"},
        {"Ellipse without box", [](Job& j) { j.op(0x98); }, false, 123, "MissingAttribute BoundingBox"},
        {"RectanglePath without box", [](Job& j) { j.op(0xA1); }, false, 123, "MissingAttribute BoundingBox"},
        {"RoundRectanglePath without box", [](Job& j) { j.xy(0x44, 4, 4).op(0xA3); }, false, 123,
         "RoundRectangle : MissingAttribute BoundingBox"},
        {"RoundRectangle without ellipse", [](Job& j) { j.box(0x42, 0, 0, 20, 20).op(0xA2); }, false, 123,
         "RoundRectangle : MissingAttribute EllipseDimension"},
        {"negative ellipse height", [](Job& j) { j.box(0x42, 0, 0, 20, 20).xy(0x44, 4, -2).op(0xA3); }, false, 123,
         "RoundRectangle : IllegalAttributeValue"},
        {"box of the wrong type", [](Job& j) { j.xy(0x42, 1, 1).op(0xA1); }, false, 123, "IllegalAttributeDataType"},
        // An arc direction on a chord is passed over with the other leftovers.
        {"direction on a chord", [&](Job& j) { arcs(j); j.ub(0x41, 0).op(0x97); }, false, 0, ""},
    });
}

TEST_F(PxlMarksTest, PaintFormsEmptyThePathOnlyWhenTheyCanPaint) {
    // Neither brush nor pen: the rectangle stays for a later PaintPath.
    std::string d = dump(*open(jobOf([](Job& j) {
        // The rectangle operator 0xA0 finds nothing to paint with and leaves its outline in the
        // path. The red brush selected afterwards is what PaintPath, 0x86, fills that outline
        // with.
        j.nullPen().nullBrush().box(0x42, 30, 40, 10, 20).op(0xA0).rgb(255, 0, 0).op(0x86);
    })), 0);
    EXPECT_EQ(count(d, "Path fill="), 1u) << d;
    // Left, top first; the current point ends at the box's first corner.
    EXPECT_NE(d.find("M 10,20 L 10,40 30,40 30,20 Z M 30,40"), std::string::npos) << d;
    // With a brush the paint form paints and empties the path: PaintPath after it paints nothing.
    d = dump(*open(jobOf([](Job& j) { j.nullPen().box(0x42, 30, 40, 10, 20).op(0xA0).op(0x86); })), 0);
    // A count of two would mean that the rectangle was still in the path when PaintPath came.
    EXPECT_EQ(count(d, "Path fill="), 1u) << d;
    // The path form only adds: two rectangles in one PaintPath.
    d = dump(*open(jobOf([](Job& j) {
        j.nullPen().box(0x42, 0, 0, 5, 5).op(0xA1).box(0x42, 10, 10, 15, 15).op(0xA1).op(0x86);
    })), 0);
    EXPECT_EQ(count(d, "Path fill="), 1u) << d;
    EXPECT_EQ(count(d, " Z"), 2u) << d;
}

// Attribute 0x53 is the region, 0 for interior and 1 for exterior; 0x54 is the mode, 0 for
// non-zero and 1 for even-odd. The cases inside a page set no mode, so they run under the one a
// page starts with, which is non-zero.
TEST_F(PxlMarksTest, ClipOperatorRefusals) {
    runCases({
        {"SetClipReplace outside", [](Job& j) { j.ub(0x53, 0).op(0x62); }, true, 123,
         "SetClipReplace: IllegalOperatorSequence"},
        {"SetClipIntersect outside", [](Job& j) { j.ub(0x53, 0).op(0x67); }, true, 123,
         "SetClipIntersect: IllegalOperatorSequence"},
        {"SetClipRectangle outside", [](Job& j) { j.box(0x42, 0, 0, 9, 9).ub(0x53, 0).op(0x68); }, true, 123,
         "SetClipRectangle: IllegalOperatorSequence"},
        {"SetClipToPage outside", [](Job& j) { j.op(0x69); }, true, 123, "SetClipToPage: IllegalOperatorSequence"},
        {"SetClipMode outside", [](Job& j) { j.ub(0x54, 0).op(0x7F); }, true, 123, "SetClipMode: IllegalOperatorSequence"},
        {"SetPathToClip outside", [](Job& j) { j.op(0x80); }, true, 123, "SetPathToClip: IllegalOperatorSequence"},
        {"replace without region", [](Job& j) { j.op(0x62); }, false, 123, "MissingAttribute ClipRegion"},
        {"intersect without region", [](Job& j) { j.op(0x67); }, false, 123, "MissingAttribute"},
        {"rectangle without box", [](Job& j) { j.ub(0x53, 0).op(0x68); }, false, 123, "MissingAttribute BoundingBox"},
        {"rectangle without region", [](Job& j) { j.box(0x42, 0, 0, 9, 9).op(0x68); }, false, 123,
         "MissingAttribute ClipRegion"},
        {"mode missing", [](Job& j) { j.op(0x7F); }, false, 123, "MissingAttribute"},
        {"exterior rectangle under non-zero", [](Job& j) { j.box(0x42, 0, 0, 9, 9).ub(0x53, 1).op(0x68); }, false, 123,
         "SetClipRectangle: Incompatible ClipRegion and ClipMode"},
        {"region as a real", [](Job& j) { j.real(0x53, 1).op(0x67); }, false, 123, "IllegalAttributeDataType"},
        {"negative region", [](Job& j) { j.s16(0x53, -1).op(0x67); }, false, 123, "IllegalAttributeDataType"},
        // An exterior intersection needs no even-odd mode.
        {"exterior intersect under non-zero", [](Job& j) { j.ub(0x53, 1).op(0x67); }, false, 0, ""},
    });
}

TEST_F(PxlMarksTest, TheNewestClipEntryOfAnEmptyStack) {
    KPL::shared_ptr<CPxlStream> reader = KPL::makeObject<CPxlStream>();
    std::vector<CPxlPath> clips;
    const Failure f = failureOf([&] { CPxlParser::clipStackTop(clips, *reader); });
    EXPECT_EQ(f.code, 123);
    EXPECT_EQ(f.text, "Trying to get item from empty clip stack");
    clips.resize(2);
    clips[1].fillRule = 0;
    // Comparing addresses shows that the entry itself is returned and not a copy, so a change made
    // through the result reaches the stack. With two entries the newest is the one at index 1.
    EXPECT_EQ(&CPxlParser::clipStackTop(clips, *reader), &clips[1]);
}

TEST_F(PxlMarksTest, ClipStacksAndTheirOutlines) {
    // groups is the exact number of "clip=" in the page's dump, while inDump has to occur at least
    // once.
    struct Outline {
        const char* name;
        std::function<void(Job&)> body;
        size_t groups;
        const char* inDump;
    };
    const Outline cases[] = {
        // An exterior intersection replaces the stack with its own entry.
        {"exterior after interiors", [](Job& j) {
             // The stack first takes the square from 0 to 50 and then the one from 5 to 40, both
             // interior. The exterior intersection drops them, so the paint gets one group whose
             // box is the whole page: 8.5 by 11 inches at 96 units an inch is 816 by 1056.
             j.box(0x42, 0, 0, 50, 50).ub(0x53, 0).op(0x68).box(0x42, 5, 5, 40, 40).op(0xA1).ub(0x53, 0).op(0x67);
             j.box(0x42, 10, 10, 20, 20).op(0xA1).ub(0x53, 1).op(0x67).nullPen().box(0x42, 1, 1, 2, 2).op(0xA0);
         }, 1, "Group clip=[0 0 816 1056]"},
        // One exterior entry: the page outline, then the entry's own path.
        {"path to clip of one exterior entry", [](Job& j) {
             // Even-odd has to be set first, because an exterior replace under the page's starting
             // mode is refused, as the scanning test below expects.
             j.ub(0x54, 1).op(0x7F).box(0x42, 10, 10, 20, 20).op(0xA1).ub(0x53, 1).op(0x62);
             // 0x80 makes the clip the current path, and painting that path puts the clip's
             // outline into the dump as points.
             j.op(0x80).nullPen().op(0x86);
         }, 1, "M 0,0 L 0,1056 816,1056 816,0 Z M 10,10 L 10,20 20,20 20,10 Z"},
        // SetClipMode with the mode in force leaves the clip as it was: one set of groups.
        {"clip mode unchanged", [](Job& j) {
             j.box(0x42, 0, 0, 50, 50).ub(0x53, 0).op(0x68).nullPen().box(0x42, 1, 1, 2, 2).op(0xA0);
             j.ub(0x54, 0).op(0x7F).box(0x42, 3, 3, 4, 4).op(0xA0);
         }, 1, "Group clip="},
        // A new mode changes the newest entry's rule: the next paint gets new groups.
        {"clip mode changed", [](Job& j) {
             j.box(0x42, 0, 0, 50, 50).ub(0x53, 0).op(0x68).nullPen().box(0x42, 1, 1, 2, 2).op(0xA0);
             j.ub(0x54, 1).op(0x7F).box(0x42, 3, 3, 4, 4).op(0xA0);
         }, 2, "Group clip="},
        // The rectangle's corners in the order given.
        {"clip rectangle corners", [](Job& j) {
             // The paint form test uses the same box and gets an outline that starts at 10,20. A
             // clip rectangle starts at the first corner given, 30,40, and goes on through 30,20
             // and 10,20 to 10,40.
             j.box(0x42, 30, 40, 10, 20).ub(0x53, 0).op(0x68).op(0x80).nullPen().op(0x86);
         }, 1, "M 30,40 L 30,20 10,20 10,40 Z"},
    };
    for (const Outline& c : cases) {
        SCOPED_TRACE(c.name);
        std::string d;
        const Failure f = failureOf([&] { d = dump(*open(jobOf(c.body)), 0); });
        EXPECT_EQ(f.code, 0) << f.text;
        EXPECT_EQ(count(d, "clip="), c.groups) << d;
        EXPECT_NE(d.find(c.inDump), std::string::npos) << d;
    }
    // An empty stack gives an empty path with no current point.
    EXPECT_EQ(failureOfJob(jobOf([](Job& j) { j.xy(0x4C, 1, 1).op(0x6B).op(0x80).xy(0x45, 5, 5).op(0x9B); })).text,
              "CurrentCursorUndefined");
}

// pageExists passes over a page's operators without running them, so a page with a refused
// operator still counts as a page. The refusal comes when getFixedPage runs the body.
TEST_F(PxlMarksTest, ScanningRunsNoShapeClipOrRopOperator) {
    const std::function<void(Job&)> bodies[] = {
        [](Job& j) { j.box(0x42, 0, 0, 20, 20).xy(0x44, -4, 4).op(0xA2); },
        [](Job& j) { j.op(0x98); },
        [](Job& j) { j.ub(0x54, 2).op(0x7F); },
        [](Job& j) { j.ub(0x53, 1).op(0x62); },
        [](Job& j) { j.real(0x2C, 204).op(0x7B); },
        [](Job& j) { j.op(0x78); },
    };
    for (const auto& body : bodies) {
        // The two checks open the job separately, so the build does not lean on a scan made before
        // it.
        const std::string job = jobOf(body);
        EXPECT_TRUE(open(job)->pageExists(0, 0));
        EXPECT_EQ(failureOf([&] { open(job)->getFixedPage(0, 0); }).code, 123);
    }
}

// SetSourceTxMode is strict about attributes it does not take, unlike the chord above, which
// passes over them: 0x2C next to its own 0x2D is refused inside a page too.
TEST_F(PxlMarksTest, RopOperatorsNeedAPage) {
    runCases({
        {"SetROP outside", [](Job& j) { j.ub(0x2C, 204).op(0x7B); }, true, 123, "SetROP: IllegalOperatorSequence"},
        {"SetPaintTxMode outside", [](Job& j) { j.ub(0x2D, 1).op(0x78); }, true, 123,
         "SetPaintTxMode: IllegalOperatorSequence"},
        {"SetSourceTxMode outside", [](Job& j) { j.ub(0x2D, 1).op(0x7C); }, true, 123,
         "SetSourceTxMode: IllegalOperatorSequence"},
        {"leftover on SetSourceTxMode", [](Job& j) { j.ub(0x2D, 1).ub(0x2C, 1).op(0x7C); }, false, 123,
         "SetSourceTxMode: IllegalAttribute"},
        {"ROP3 as a real", [](Job& j) { j.real(0x2C, 204).op(0x7B); }, false, 123, "IllegalAttributeDataType"},
    });
}

TEST_F(PxlMarksTest, WrappingOutsideAPage) {
    KPL::shared_ptr<CPxlSource> source = open(jobOf([](Job&) {}));
    ASSERT_TRUE(source->documentExists(0));
    KPL::shared_ptr<CPxlParser> parser = source->parserOf(0);
    // Reading to the end of the job leaves the parser outside a page, which is the state in which
    // the three methods below must refuse.
    parser->scanToEnd();
    KPL::shared_ptr<CPxlStream> stream = KPL::makeObject<CPxlStream>();
    CPxlStream& reader = *stream;
    // An empty group will do, since the calls are refused before there is anything to wrap. It
    // must not be null, because that gives another code.
    const KPL::shared_ptr<KPL::IDOMNode> node = KPL::IDOMGroup::create(f(), KPL::CTransformMatrix<double>(), nullptr);
    struct Case {
        std::function<void(const KPL::shared_ptr<KPL::IDOMNode>&)> wrap;
        const char* text;
    };
    const Case cases[] = {
        {[&](const KPL::shared_ptr<KPL::IDOMNode>& n) { parser->applyPathRop(n, reader); },
         "Path Fill/Stroke: IllegalOperatorSequence"},
        {[&](const KPL::shared_ptr<KPL::IDOMNode>& n) { parser->applyTextRop(n, reader); }, "Text: IllegalOperatorSequence"},
        {[&](const KPL::shared_ptr<KPL::IDOMNode>& n) { parser->applyImageRop(n, reader); },
         "BeginImage: IllegalOperatorSequence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Failure fail = failureOf([&] { c.wrap(node); });
        EXPECT_EQ(fail.code, 123);
        EXPECT_EQ(fail.text, c.text);
        // A null node is refused first.
        fail = failureOf([&] { c.wrap(nullptr); });
        // Both conditions hold here, a null node and no open page, so code 16 in place of 123
        // tells which check runs first.
        EXPECT_EQ(fail.code, 16);
    }
    // The black test of a graphics state's brush record.
    CPxlPaintSource brush;
    EXPECT_FALSE(CPxlParser::isSolidBlackBrush(brush));
    brush.brush = KPL::IDOMSolidColorBrush::create(f(), KPL::IDOMColorSpaceDeviceRGB::create(f()), 1.0,
                                                   KPL::CKPLVector<double>{0, 0, 0});
    EXPECT_TRUE(CPxlParser::isSolidBlackBrush(brush));
}

// Pattern with a 1 x 1 RGB pixel over a size of its own; its id as given.
void definePattern(Job& j, const std::function<void(Job&)>& id, uint8_t persistence, int16_t size) {
    // Depth 2 is eight bits a component, so the pixel takes three bytes and "abcd" is those plus
    // one byte of padding. size does not depend on the samples, so tests can recognise a pattern
    // by it. A persistence of 1 keeps the pattern for the page, 2 for the session.
    j.beginRaster(0, 2, 1, 1, size, size);
    id(j);
    j.ub(0x68, persistence).op(0xB3).block(0xB4, 0, 1, 0, "abcd").op(0xB5);
}

TEST_F(PxlMarksTest, PatternIdsAreSigned32BitNumbers) {
    // Defined as the unsigned 0xFFFFFFFF, selected as the signed -1.
    const std::string d = dump(*open(jobOf([](Job& j) {
        // 0xFFFFFFFF and -1 are the same 32 bits, so both must lead to the same key. The size 11
        // marks the pattern in the dump.
        definePattern(j, [](Job& k) { k.u32(0x69, 0xFFFFFFFFu); }, 1, 11);
        j.s16(0x08, -1).op(0x63).nullPen().box(0x42, 0, 0, 50, 50).op(0xA0);
    })), 0);
    EXPECT_NE(d.find("Path fill=Image(PCL"), std::string::npos) << d;
    EXPECT_NE(d.find("11 11]"), std::string::npos) << d;
}

TEST_F(PxlMarksTest, FindingAPatternFillsItsReferenceOnlyOnAHit) {
    // After the session the parser holds the last page's page and session patterns.
    Job j;
    j.header().session().page();
    definePattern(j, [](Job& k) { k.u16(0x69, 7); }, 2, 13);
    definePattern(j, [](Job& k) { k.s16(0x69, -3); }, 1, 14);
    j.endPage().endSession();
    KPL::shared_ptr<CPxlSource> source = open(j.b);
    ASSERT_TRUE(source->documentExists(0));
    KPL::shared_ptr<CPxlParser> parser = source->parserOf(0);
    // Unlike the shape operators, pattern definitions take effect while scanning. The lookups
    // below find their patterns because this call has read the definitions.
    parser->scanToEnd();
    KPL::shared_ptr<CPxlRastPattern> found;
    ASSERT_TRUE(parser->findRastPattern(7, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->width, 13);
    // Kept to show that the miss on 8 leaves the reference as it was. Callers must go by the
    // returned bool, not by whether the pointer is set.
    const KPL::shared_ptr<CPxlRastPattern> seven = found;
    EXPECT_FALSE(parser->findRastPattern(8, found));
    EXPECT_EQ(found, seven);
    ASSERT_TRUE(parser->findRastPattern(-3, found));
    EXPECT_EQ(found->width, 14);
}

TEST_F(PxlMarksTest, ReplayedPagesKeepTheSessionPatternsTheyStartedWith) {
    // Page 0 defines a session pattern, page 1 paints with it, then a second
    // BeginSession empties the session's patterns before page 2.
    Job j;
    j.header().session().page();
    definePattern(j, [](Job& k) { k.u16(0x69, 7); }, 2, 13);
    j.endPage().page().u16(0x08, 7).op(0x63).nullPen().box(0x42, 0, 0, 50, 50).op(0xA0).endPage();
    // The second BeginSession comes with no EndSession before it. Page 2 selects the same id and
    // paints the same box as page 1, so a difference in fill comes from the emptied patterns.
    j.beginSession().page().u16(0x08, 7).op(0x63).nullPen().box(0x42, 0, 0, 50, 50).op(0xA0).endPage().endSession();
    KPL::shared_ptr<CPxlSource> source = open(j.b);
    // The order of the three dumps matters: page 2 is built between the two dumps of page 1, so
    // the repeat shows that page 1 does not depend on what the session holds by then.
    const std::string first = dump(*source, 1);
    EXPECT_NE(first.find("Path fill=Image(PCL"), std::string::npos) << first;
    const std::string third = dump(*source, 2);
    EXPECT_EQ(third.find("Image("), std::string::npos) << third;
    EXPECT_EQ(dump(*source, 1), first);
}

// The page's first path node whose fill is an image brush.
KPL::shared_ptr<KPL::IDOMImageBrush> imageBrushIn(const KPL::shared_ptr<KPL::IDOMNode>& node) {
    // Goes depth first in sibling order, with a node ahead of its children. A path with another
    // kind of fill does not end the search; null means that neither the node nor its descendants
    // have an image brush.
    if (!node) return nullptr;
    if (auto path = KPL::dynamicCast<KPL::IDOMPathNode>(node)) {
        if (auto brush = KPL::dynamicCast<KPL::IDOMImageBrush>(path->getFill())) return brush;
    }
    for (KPL::shared_ptr<KPL::IDOMNode> c = node->getFirstChild(); c; c = c->getNextSibling()) {
        if (auto brush = imageBrushIn(c)) return brush;
    }
    return nullptr;
}

TEST_F(PxlMarksTest, IndexedImagesLookUpTheWholePalette) {
    // A 1-bit image over RGB palettes of 2, 4 and 256 entries.
    for (size_t entries : {2u, 4u, 256u}) {
        SCOPED_TRACE(entries);
        Job j;
        j.header().session().page().ub(0x03, 2).ub(0x02, 2);
        const size_t bytes = entries * 3;
        // 256 entries of three bytes are 768, too many for a one-byte count, so the array's count
        // is written as 16 bits: C1, then 00 03.
        j.raw(std::string("\xC8\xC1", 2) + char(bytes & 0xFF) + char(bytes >> 8) + std::string(bytes, '\x40'));
        j.raw("\xF8\x06").op(0x6A);
        // Colour mapping 1 is indexed and depth 0 is one bit a sample. The two pixels fit in the
        // byte 0x80, as indices 1 and 0, and three bytes of padding fill the row. The explicit
        // length keeps the zeros in the string.
        j.xy(0x4C, 0, 0).op(0x6B).beginRaster(1, 0, 2, 1, 20, 10).op(0xB0).block(0xB1, 0, 1, 0, std::string("\x80\0\0\0", 4)).op(0xB2);
        j.endPage().endSession();
        KPL::shared_ptr<CPxlSource> source = open(j.b);
        KPL::shared_ptr<KPL::IDOMImageBrush> brush = imageBrushIn(source->getFixedPage(0, 0));
        ASSERT_TRUE(brush);
        KPL::shared_ptr<KPL::IImageFrame> frame = brush->getImage()->getImageFrame(f());
        ASSERT_TRUE(frame);
        auto indexed = KPL::dynamicCast<KPL::IDOMColorSpaceIndexed>(frame->getColorSpace());
        ASSERT_TRUE(indexed);
        auto lookup = KPL::dynamicCast<KPL::IDOMSampledFunction>(indexed->getLookupFunction());
        ASSERT_TRUE(lookup);
        // One-bit samples reach entries 0 and 1 at most, yet the lookup must keep the full length
        // of the palette.
        EXPECT_EQ(lookup->getSize(0), entries);
    }
}

TEST_F(PxlMarksTest, BlockDataIsSkippedInPlace) {
    // The block's bytes stay where they are: a job that ends inside them is a read error.
    Job j;
    j.header().session().page().xy(0x4C, 0, 0).op(0x6B).beginRaster(0, 2, 2, 1, 20, 10).op(0xB0);
    // 0xFA announces a four-byte length, low byte first: 00 10 00 00 is 4096, but four bytes
    // follow before the job ends. data() cannot be used here, as it writes the length that matches
    // its bytes.
    j.u16(0x6D, 0).u16(0x63, 1).ub(0x65, 0).op(0xB1).raw(std::string("\xFA\x00\x10\x00\x00xxxx", 9));
    const Failure f = failureOf([&] { open(j.b)->getFixedPage(0, 0); });
    EXPECT_EQ(f.code, 11) << f.text;
    // Scanning passes over the same bytes and meets the same end.
    EXPECT_EQ(failureOf([&] { open(j.b)->pageExists(0, 0); }).code, 11);
    // Data that is all there is decoded from where it lies, after the operators that follow.
    Job k;
    k.header().session().page().xy(0x4C, 0, 0).op(0x6B).beginRaster(0, 2, 2, 1, 20, 10).op(0xB0);
    // Two RGB pixels are six bytes, padded to eight. The rectangle after the image checks that
    // decoding the samples does not disturb the place from which the next operators are read.
    k.block(0xB1, 0, 1, 0, "abcdefgh").op(0xB2).nullPen().box(0x42, 0, 0, 5, 5).op(0xA0).endPage().endSession();
    const std::string d = dump(*open(k.b), 0);
    EXPECT_NE(d.find("Path fill=Image(PCL"), std::string::npos) << d;
    EXPECT_NE(d.find("M 0,0 L 0,5 5,5 5,0 Z"), std::string::npos) << d;
}

}  // namespace
}  // namespace TulnOrvo::test
