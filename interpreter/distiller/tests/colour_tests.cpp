// Colour records and colour operators: colours set by PostScript are
// captured from the graphics state and written as fill or stroke colours;
// the content streams are read back as text. The tint transforms that the
// page-writing half captures are registered directly for the spaces that
// need one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>

#include "paintfixture.h"

using painttest::Paint;

namespace {

// Sets colours through PostScript code, hands them to the fill and stroke writers and compares the
// content stream text with an exact run of PDF operators. A Colours object is one output job at a
// given level, 13 unless a test asks for another, and p.page() gives the content its calls write
// to. What was set earlier on that content decides what a later call writes, so the order of calls
// within a test is part of what it checks. Other tests look at the colour slots, at component
// arrays and at a whole two-page file that is passed to qpdf.
class Colours : public Paint {
public:
    explicit Colours(int32_t level = 13) : Paint(level) {}
};

// The transform turns one tint into four equal CMYK amounts: 0.25 becomes 0.25 0.25 0.25 0.25.
const char* kSpot = "[/Separation /Spot /DeviceCMYK {dup dup dup}]";

TEST(DistColour, DeviceColoursAreWrittenWithTheirOperators) {
    struct Case {
        const char* code;
        const char* fill;
        const char* stroke;
    };
    const Case cases[] = {
        {"0.5 setgray", "0.5 g", "0.5 G"},
        {"0 0 0 1 setcmykcolor", "0 0 0 1 k", "0 0 0 1 K"},
        {"1 0.25 0 setrgbcolor", "1 0.25 0 rg", "1 0.25 0 RG"},
        {"0.05 setgray", "0.05 g", "0.05 G"},
    };
    // A fresh job for each case keeps the previous colour from hiding an operator. The fill comes
    // first, so its line precedes the stroke's in the joined expectation.
    for (const Case& k : cases) {
        Colours p;
        DistContent* c = p.page();
        ASSERT_EQ(p.fill(c, k.code), 0) << k.code;
        ASSERT_EQ(p.stroke(c, k.code), 0) << k.code;
        EXPECT_EQ(p.content(c), std::string(k.fill) + "\n" + k.stroke) << k.code;
    }
}

// Four fills give only two fill operators. The second repeats the first, and the one after the red
// stroke is still 0.5, because fill and stroke colours are remembered apart.
TEST(DistColour, SameColourIsWrittenOnceAlsoAcrossAStrokeChange) {
    Colours p;
    DistContent* c = p.page();
    ASSERT_EQ(p.fill(c, "0.5 setgray"), 0);
    ASSERT_EQ(p.fill(c, "0.5 setgray"), 0);
    ASSERT_EQ(p.stroke(c, "1 0 0 setrgbcolor"), 0);
    ASSERT_EQ(p.fill(c, "0.5 setgray"), 0);
    ASSERT_EQ(p.fill(c, "0.25 setgray"), 0);
    EXPECT_EQ(p.content(c), "0.5 g\n1 0 0 RG\n0.25 g");
}

// A tint in the space already in force needs only its operand and scn. Setting gray with g
// replaces the space in the reader, so going back to the spot needs cs again, but under the same
// name CS0 and with no second resource.
TEST(DistColour, SeparationTintsNameTheirSpaceOnce) {
    Colours p(13);
    // Has to come before the first spot fill, as it registers the tint transform that the space
    // refers to.
    p.captured(kSpot);
    DistContent* c = p.page();
    ASSERT_EQ(p.fill(c, "0 setgray"), 0);
    ASSERT_EQ(p.fill(c, std::string(kSpot) + " setcolorspace 0.25 setcolor"), 0);
    ASSERT_EQ(p.fill(c, "0.3 setcolor"), 0);
    ASSERT_EQ(p.fill(c, "0.5 setgray"), 0);
    ASSERT_EQ(p.fill(c, std::string(kSpot) + " setcolorspace 0.3 setcolor"), 0);
    EXPECT_EQ(p.content(c), "0 g\n/CS0 cs 0.25 scn\n0.3 scn\n0.5 g\n/CS0 cs 0.3 scn");
    EXPECT_EQ(p.resourceKeys(c, DIST_RES_COLORSPACE), "CS0");
}

// The uncoloured tile (PaintType 2) takes its colour from the operands, so its space is an array
// with DeviceRGB below it and needs a resource name, with 1 0 0 written before the pattern. The
// coloured tile carries its own colour and uses the plain name /Pattern.
TEST(DistColour, PatternsNameTheirPattern) {
    Colours p;
    p.run("/tile << /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10 "
          "/PaintProc { pop 0 0 5 5 rectfill } >> matrix makepattern def "
          "/ctile << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10 "
          "/PaintProc { pop 0 0 5 5 rectfill } >> matrix makepattern def");
    DistContent* c = p.page();
    ASSERT_EQ(p.fill(c, "[/Pattern /DeviceRGB] setcolorspace 1 0 0 tile setcolor"), 0);
    ASSERT_EQ(p.fill(c, "0 setgray"), 0);
    ASSERT_EQ(p.fill(c, "/Pattern setcolorspace ctile setcolor"), 0);
    EXPECT_EQ(p.content(c), "/CS0 cs 1 0 0 /PT0 scn\n0 g\n/Pattern cs /PT1 scn");
    // Two names of three characters and one separator make 7.
    EXPECT_EQ(p.resourceKeys(c, DIST_RES_PATTERN).size(), 7u);  // PT0 and PT1
}

TEST(DistColour, QBringsBackTheColoursOfItsLevel) {
    Colours p;
    DistContent* c = p.page();
    ASSERT_EQ(distResetColours(p.ctx(), c), 0);
    ASSERT_EQ(p.fill(c, "0.25 setgray"), 0);
    p.run("gsave");
    ASSERT_EQ(p.fill(c, "0.5 setgray"), 0);
    ASSERT_EQ(p.stroke(c, "1 0 0 setrgbcolor"), 0);
    p.run("grestore");
    ASSERT_EQ(distSyncGState(p.ctx(), c), 0);
    // The reader is back at 0.25 and no stroke colour: both are written again when set.
    ASSERT_EQ(p.fill(c, "0.5 setgray"), 0);
    ASSERT_EQ(p.stroke(c, "1 0 0 setrgbcolor"), 0);
    ASSERT_EQ(p.fill(c, "0.5 setgray"), 0);
    EXPECT_EQ(p.content(c), "0.25 g\nq\n0.5 g\n1 0 0 RG\nQ\n0.5 g\n1 0 0 RG");
}

// The fill is recorded even while operators are held back. That is why the second 0.5 gives no
// output once writing is on, and 0.75 g is the first operator to appear.
TEST(DistColour, SuppressedContentStillRecordsItsFill) {
    Colours p;
    DistContent* c = p.page();
    c->contentFlags2 = 0;  // colour operators not written
    ASSERT_EQ(p.fill(c, "0.5 setgray"), 0);
    c->contentFlags2 = 1;
    ASSERT_EQ(p.fill(c, "0.5 setgray"), 0);
    ASSERT_EQ(p.fill(c, "0.75 setgray"), 0);
    EXPECT_EQ(p.content(c), "0.75 g");
}

TEST(DistColour, DeviceNColoursOwnTheirFloats) {
    Colours p;
    std::string inks, values;
    for (int i = 0; i < 12; ++i) {
        inks += " /Ink" + std::to_string(i);
        // The digits are appended to "0.", so the tints run from 0.1 to 0.9 and then 0.10, 0.11
        // and 0.12. The tenth therefore equals the first and is written as 0.1.
        values += " 0." + std::to_string(i + 1);
    }
    // With twelve tints on the stack, eleven pops leave the first one as the gray value.
    const std::string space = "[/DeviceN [" + inks + "] /DeviceGray {11 {pop} repeat}]";
    p.captured(space);
    DistContent* c = p.page();
    ASSERT_EQ(distCaptureColour(p.ctx(), c, p.colour(space + " setcolorspace" + values + " setcolor")), 0);
    // A reference to the slot, not a copy: the comparisons and the fill below work on what the
    // capture stored there.
    DistColour& current = c->colours[DIST_COLOUR_CURRENT];
    ASSERT_EQ(current.floatCount, 12u);
    DistColour copy;
    distInitCopyColour(p.ctx(), &copy, &current);
    EXPECT_NE(copy.floats, current.floats);
    EXPECT_FLOAT_EQ(copy.floats[11], 0.12f);
    EXPECT_EQ(distColoursEqual(p.ctx(), &p.state, &copy, &current), 1);
    // Changes the fourth tint from 0.4 to 0.41 in the copy alone. The tints written below still
    // show 0.4, which a shared array would not give.
    copy.floats[3] += 0.01f;
    EXPECT_EQ(distColoursEqual(p.ctx(), &p.state, &copy, &current), 0);
    ASSERT_EQ(distSetFillColour(p.ctx(), c, &current), 0);
    EXPECT_EQ(p.content(c), "/CS0 cs 0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9 0.1 0.11 0.12 scn");
    // The copy has its own float array, so it is cleared separately from the slot it was made
    // from.
    distClearColourValues(p.ctx(), &copy);
}

// The array holds the operands of the colour in its own space. For Indexed that is the index, 2.0,
// and not the RGB entry it selects.
TEST(DistColour, ArraysOfComponents) {
    Colours p;
    DistContent* c = p.page();
    struct Case {
        const char* code;
        std::vector<float> values;
    };
    const Case cases[] = {
        {"0.25 setgray", {0.25f}},
        {"0.1 0.2 0.3 0.4 setcmykcolor", {0.1f, 0.2f, 0.3f, 0.4f}},
        {"[/Indexed /DeviceRGB 2 <000000FF0000FFFFFF>] setcolorspace 2 setcolor", {2.0f}},
    };
    for (const Case& k : cases) {
        const VmValue a = distColourArray(p.ctx(), c, p.colour(k.code));
        ASSERT_TRUE(vmIsType(a, VT_ARRAY)) << k.code;
        // The length is asserted before the loop, which reads elems by the expected count.
        ASSERT_EQ(size_t(vmArr(a)->h.length), k.values.size()) << k.code;
        for (size_t i = 0; i < k.values.size(); ++i)
            EXPECT_NEAR(objToFloat(vmArr(a)->elems[i]), k.values[i], 1e-4) << k.code;
        // The returned array is the caller's to release, also when it is empty as in the last
        // check.
        objRelease(p.ctx(), a);
    }
    // No builder takes a DeviceN space of two inks whose tint was not captured below 1.3 while inks are missing.
    ColourRecord odd{};
    odd.family = 0x402;
    odd.space = p.eval("[/DeviceN [/A /B] /DeviceGray {pop}]");
    odd.someColorantMissing = 1;
    p.state.compatLevel = 12;
    DistContent* c12 = p.page();
    p.state.latched = {};
    const VmValue none = distColourArray(p.ctx(), c12, &odd);
    ASSERT_TRUE(vmIsType(none, VT_ARRAY));
    // A space that cannot be built gives an array of length 0, not null, so a caller has to look
    // at the length.
    EXPECT_EQ(vmArr(none)->h.length, 0);
    objRelease(p.ctx(), none);
    // The record was filled in by hand, so the reference from eval is released by hand too.
    objRelease(p.ctx(), odd.space);
}

// Slots 0 to 6 get a space and slot 7 stays null. Fill and current hold the same space object, as
// the pointer comparison shows.
TEST(DistColour, ResetMakesEverySlotBlack) {
    Colours p;
    DistContent* c = p.page();
    ASSERT_EQ(distResetColours(p.ctx(), c), 0);
    for (int i = 0; i <= 6; ++i) EXPECT_NE(c->colours[i].space, nullptr) << i;
    EXPECT_EQ(c->colours[7].space, nullptr);
    EXPECT_EQ(c->colours[DIST_COLOUR_FILL].space, c->colours[DIST_COLOUR_CURRENT].space);
    EXPECT_EQ(c->colours[DIST_COLOUR_FILL].components[DV_GRAY], 0);
    // The fill colour's space is DeviceGray already: only the operands and the operator are written.
    ASSERT_EQ(p.fill(c, "1 setgray"), 0);
    EXPECT_EQ(p.content(c), "1 g");
}

// qpdf's verdict on the bytes: its exit code and output.
std::string qpdfCheck(const std::string& bytes, int* code) {
    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    const std::string path = "/tmp/distpaint-" + std::to_string(::getpid()) + ".pdf";
    // The stream is a temporary that ends with this statement, so the bytes are flushed and the
    // file closed before qpdf opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    // Standard error is joined to the output so that warnings end up in the returned text.
    FILE* pipe = ::popen(("qpdf --check " + path + " 2>&1").c_str(), "r");
    std::string out;
    char buf[512];
    while (pipe && std::fgets(buf, sizeof buf, pipe)) out += buf;
    // The code stays -1 when the pipe could not be opened or the command did not exit normally, so
    // it cannot be taken for success.
    const int status = pipe ? ::pclose(pipe) : -1;
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::remove(path.c_str());
    return out;
}

// Two pages painted with shared graphics states and colour spaces make a file that qpdf accepts, with each
// resource object written once.
TEST(DistColour, PagesWithSharedResourcesMakeAValidFile) {
    Colours p(14);
    ASSERT_EQ(distOpenOutput(p.ctx(), &p.state, 1), 0);  // again, with the header
    p.state.switches |= DIST_SW_PRESERVE_OVERPRINT;
    DistObject* tint = distNewObject(p.ctx(), &p.state);
    tint->value = p.eval("<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [0 0.5 1 0] /N 1 >>");
    const VmValue spot = p.eval(kSpot);
    // Ties the spot space to a reference to the function object. The object itself is written only
    // near the end, after the pages that use it.
    ASSERT_EQ(distRegisterCapturedFunction(p.ctx(), &p.state, spot, distObjectRefName(p.ctx(), &p.state, tint)), 0);
    objRelease(p.ctx(), spot);
    // This content only serves the object lookup and the final writes. It does not become one of
    // the Kids.
    DistContent* any = p.page();
    DistObject* catalog = nullptr;
    // Created before the pages so that each can name it as Parent. It is written after the loop,
    // once Kids is filled.
    DistObject* pages = distNewObject(p.ctx(), &p.state);
    ASSERT_EQ(distLookupObject(p.ctx(), any, 0, p.name("Catalog"), 1, &catalog), 0);
    VmDict* cd = distObjectDict(p.ctx(), catalog, 4);
    ASSERT_EQ(dictPut(p.ctx(), cd, p.name("Type"), p.name("Catalog")), 0);
    ASSERT_EQ(dictPut(p.ctx(), cd, p.name("Pages"), distObjectRefName(p.ctx(), &p.state, pages)), 0);
    VmArray* kids = vmNewArray(p.ctx(), 2, 0);
    // Both pages paint the same things, so each expects the names GS0, CS0 and CS1, while the file
    // must hold the objects behind them once.
    for (int n = 0; n < 2; ++n) {
        DistContent* c = p.page();
        p.run(n == 0 ? "true setoverprint 3 setflat" : "true setoverprint 3 setflat");
        ASSERT_EQ(distEmitGState(p.ctx(), c, nullptr, 0, 0), 0);
        ASSERT_EQ(p.fill(c, std::string(kSpot) + " setcolorspace 0.5 setcolor"), 0);
        ASSERT_EQ(distWriteContentString(p.ctx(), c, "10 10 50 50 re f\n"), 0);
        ASSERT_EQ(p.fill(c, "[/Indexed /DeviceRGB 1 <FF000000FF00>] setcolorspace 1 setcolor"), 0);
        ASSERT_EQ(distWriteContentString(p.ctx(), c, "70 10 50 50 re f\n"), 0);
        ASSERT_EQ(distEndContentGStates(p.ctx(), c), 0);
        DistObject* page = distNewObject(p.ctx(), &p.state);
        VmDict* pd = distObjectDict(p.ctx(), page, 8);
        ASSERT_EQ(dictPut(p.ctx(), pd, p.name("Type"), p.name("Page")), 0);
        ASSERT_EQ(dictPut(p.ctx(), pd, p.name("Parent"), distObjectRefName(p.ctx(), &p.state, pages)), 0);
        ASSERT_EQ(dictPut(p.ctx(), pd, p.name("MediaBox"), p.eval("[0 0 200 100]")), 0);
        ASSERT_EQ(dictPut(p.ctx(), pd, p.name("Contents"), distObjectRefName(p.ctx(), &p.state, c->stream)), 0);
        // Comes after the painting, which is what gives the content its resource names.
        ASSERT_EQ(distPutResources(p.ctx(), c, pd), 0);
        EXPECT_NE(p.content(c).find("/GS0 gs\n/CS0 cs 0.5 scn\n10 10 50 50 re f\n/CS1 cs 1 scn"), std::string::npos);
        ASSERT_EQ(distWriteObject(p.ctx(), c, page), 0);
        kids->elems[n] = distObjectRefName(p.ctx(), &p.state, page);
    }
    VmDict* td = distObjectDict(p.ctx(), pages, 4);
    ASSERT_EQ(dictPut(p.ctx(), td, p.name("Type"), p.name("Pages")), 0);
    ASSERT_EQ(dictPut(p.ctx(), td, p.name("Count"), vmInt(2)), 0);
    ASSERT_EQ(dictPut(p.ctx(), td, p.name("Kids"), vmVal(kids)), 0);
    for (DistObject* o : {tint, pages, catalog}) ASSERT_EQ(distWriteObject(p.ctx(), any, o), 0);
    // Must follow the last object, as a PDF's closing cross-reference data gives the objects'
    // offsets.
    ASSERT_EQ(distWriteEndOfFile(p.ctx(), any), 0);
    const std::string pdf = p.output();
    int code = -1;
    const std::string verdict = qpdfCheck(pdf, &code);
    EXPECT_EQ(code, 0) << verdict << pdf;
    EXPECT_EQ(verdict.find("WARNING"), std::string::npos) << verdict;
    // Every object referred to is in the file (qpdf reads a reference to a free entry as null).
    for (size_t at = pdf.find(" 0 R"); at != std::string::npos; at = pdf.find(" 0 R", at + 1)) {
        // Walks back over the digits before " 0 R", so "/Parent 12 0 R" yields "12". The cast
        // matters because isdigit is undefined for negative char values, which binary stream bytes
        // can give.
        size_t start = at;
        while (start > 0 && std::isdigit(static_cast<unsigned char>(pdf[start - 1]))) --start;
        const std::string number = pdf.substr(start, at - start);
        // The leading newline keeps object 2 from being found inside "12 0 obj".
        EXPECT_NE(pdf.find("\n" + number + " 0 obj"), std::string::npos) << number << " 0 R";
    }
    // One match each, although two pages use them: a count of 2 would mean that a page wrote its
    // own copy.
    EXPECT_EQ(Paint::count(pdf, "/Type/ExtGState"), 1u) << pdf;
    EXPECT_EQ(Paint::count(pdf, "[/Separation/Spot"), 1u) << pdf;
    EXPECT_EQ(Paint::count(pdf, "[/Indexed/DeviceRGB"), 1u) << pdf;
}

}  // namespace
