// The show operators traced through the recording device: glyphs painted as
// filled outlines at the advancing current point, the adjustments of ashow,
// widthshow and the xshow family, kshow and cshow procedures, measuring,
// charpath, glyphshow and Type 3 glyph procedures.
#include <gtest/gtest.h>

#include <cstdio>

#include "devices.h"
#include "fonts.h"
#include "fonttest.h"
#include "graphics.h"
#include "vmcore.h"
#include "vmnames.h"

namespace {

using fonttest::FontJob;

class ShowTest : public ::testing::Test {
protected:
    // "_sb_" in userdict.
    void defineSb() {
        const VmValue op = fontSbOperator(job->ctx());
        ASSERT_FALSE(vmIsCode(op));
        ASSERT_EQ(dictPut(job->ctx(), job->ctx()->userdict, nameFromCString(job->ctx(), "_sb_"), op), 0);
        objRelease(job->ctx(), op);
    }
    static void SetUpTestSuite() { job = new FontJob(); }
    static void TearDownTestSuite() {
        delete job;
        job = nullptr;
    }
    // The show loop's own painting: the glyph cache off (its tests are in glyphcache_tests.cpp).
    void SetUp() override { job->eval("initgraphics clear 0 setcachelimit"); }
    static FontJob* job;
    struct Case {
        const char* code;
        const char* stack;
    };
    void check(const Case* cases, size_t n, const char* setup) {
        for (size_t i = 0; i < n; ++i) {
            const std::string code = std::string("initgraphics ") + setup + " " + cases[i].code;
            EXPECT_EQ(job->eval(code), cases[i].stack) << cases[i].code << "\n" << job->job().messages;
        }
    }
};
FontJob* ShowTest::job = nullptr;

#define CHECK_CASES(arr, setup) check(arr, sizeof(arr) / sizeof(arr[0]), setup)

// A Type 3 font whose glyphs are squares of their code's width: /a is 500
// units wide, /b 250, everything else 1000; BuildChar fills the square.
const char* const kSquares =
    "/Squares << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
    "/Encoding 256 array dup 97 /a put dup 98 /b put dup 32 /space put "
    "/Widths << /a 500 /b 250 /space 300 >> "
    "/BuildChar { exch begin Encoding exch get dup Widths exch known { Widths exch get } { pop 1000 } ifelse "
    "dup 0 0 0 4 index 1000 setcachedevice 0 0 moveto dup 0 rlineto 0 1000 rlineto neg 0 rlineto closepath fill "
    "end } >> definefont pop";

// Points printed as integers of hundredths of a unit.
const char* const kPoint = "currentpoint exch 100 mul round cvi exch 100 mul round cvi";

TEST_F(ShowTest, AdvancesAndAdjustments) {
    job->eval(kSquares);
    static const Case cases[] = {
        {"10 10 moveto (ab) show", "", },
        {"10 10 moveto (ab) show currentpoint", "17.5 10"},
        {"10 10 moveto 1 2 (ab) ashow currentpoint", "19.5 14"},
        // widthshow: only the glyphs of the code get (cx, cy); code 300 matches none.
        {"10 10 moveto 3 0 98 (abb) widthshow currentpoint", "26 10"},
        {"10 10 moveto 3 0 300 (abb) widthshow currentpoint", "20 10"},
        {"10 10 moveto 3 0 98 1 1 (ab) awidthshow currentpoint", "22.5 12"},
        {"10 10 moveto (ab) [1 2 3 4] xyshow currentpoint", "14 16"},
        {"10 10 moveto (ab) [1 2 3] xshow currentpoint", "13 10"},
        {"10 10 moveto (ab) [5 6] yshow currentpoint", "10 21"},
        {"10 10 moveto { (ab) [1 2 3] xyshow } stopped", "(ab) [1 2 3] true"},
        // The device matrix scales the advance; the adjustments are in user space.
        {"2 2 scale 5 5 moveto (a) show currentpoint", "10 5"},
        {"2 2 scale 5 5 moveto 1 0 (a) ashow currentpoint", "11 5"},
        // An empty string needs neither a current point nor a font.
        {"newpath () show 1 1 () ashow", ""},
        {"(ab) stringwidth exch 100 mul round cvi exch 100 mul round cvi", "750 0"},
        {"() stringwidth", "0 0"},
        {"10 10 moveto (ab) stringwidth pop pop currentpoint", "10 10"},
        {"newpath { (ab) show } stopped", "(ab) true"},
    };
    for (const Case& c : cases) {
        if (!c.stack) continue;
        job->eval("initgraphics /Squares findfont 10 scalefont setfont");
        EXPECT_EQ(job->eval(c.code), c.stack) << c.code << "\n" << job->job().messages;
    }
    EXPECT_EQ(job->eval("initgraphics newpath { (ab) show } stopped pop pop $error /errorname get"), "/nocurrentpoint");
}

TEST_F(ShowTest, GlyphsReachTheDevice) {
    job->eval(kSquares);
    job->eval("initgraphics /Squares findfont 10 scalefont setfont");
    // Each glyph is the fill of its procedure at the current point, the
    // procedure between the controls of a glyph painted in place, its
    // drawing between the notices of the metrics it declared.
    EXPECT_EQ(job->run("10 20 moveto (ab) show"),
              "showglyphs code=-1\ncontrol 0x38 size=0\ncontrol 0x23 size=0\ncontrol 0x10401 size=192\n"
              "setpath rule=0 M 10 20 L 15 20 L 15 30 L 10 30 Z\nfill\ncontrol 0x10402 size=192\ncontrol 0x22 size=4\n"
              "control 0x39 size=0\ncontrol 0x38 size=0\ncontrol 0x23 size=0\ncontrol 0x10401 size=192\n"
              "setpath rule=0 M 15 20 L 17.5 20 L 17.5 30 L 15 30 Z\n"
              "fill\ncontrol 0x10402 size=192\ncontrol 0x22 size=4\ncontrol 0x39 size=0\n");
    // stringwidth paints nothing.
    const std::string sw = job->run("(ab) stringwidth pop pop");
    EXPECT_EQ(sw.find("fill"), std::string::npos) << sw;
    // Type 1 glyphs are filled outlines.
    job->eval("/Helvetica findfont 10 scalefont setfont");
    const std::string t = job->run("10 20 moveto (I) show");
    // The string is offered, then each glyph before it is painted.
    EXPECT_EQ(t.rfind("showglyphs code=-1\nshowglyphs code=73\nsetpath rule=0 M ", 0), 0u) << t;
    EXPECT_NE(t.find("\nfill\n"), std::string::npos) << t;
    // glyphshow paints the same glyph (offered without a code).
    const std::string g = job->run("10 20 moveto /I glyphshow");
    EXPECT_EQ(g, "showglyphs code=-1\n" + t.substr(t.find("setpath")));
    EXPECT_EQ(job->eval("10 20 moveto /I glyphshow currentpoint exch 1000 mul round cvi exch"), "12780 20");
}

TEST_F(ShowTest, KshowAndCshow) {
    job->eval(kSquares);
    static const Case cases[] = {
        {"10 10 moveto { } (a) kshow currentpoint", "15 10"},
        {"10 10 moveto { exch 1000 mul add } (ab) kshow currentpoint", "97098 17.5 10"},
        {"10 10 moveto { 1 0 rmoveto pop pop } (aba) kshow currentpoint", "24.5 10"},
        {"10 10 moveto { 100 mul round cvi exch 100 mul round cvi exch } (ab) cshow currentpoint", "97 500 0 98 250 0 10 10"},
        {"10 10 moveto (ab) { pop pop } cshow count", "97 98 2"},
        {"10 10 moveto { pop pop pop } () cshow currentpoint", "10 10"},
        // Inside cshow the procedure may show the glyph itself.
        {"10 10 moveto { pop pop ( ) dup 0 4 -1 roll put show } (ab) cshow currentpoint", "17.5 10"},
    };
    for (const Case& c : cases) {
        job->eval("initgraphics /Squares findfont 10 scalefont setfont");
        EXPECT_EQ(job->eval(c.code), c.stack) << c.code << "\n" << job->job().messages;
    }
}

// cshow measures each glyph without painting it, glyph procedures included;
// what its procedure paints is painted.
TEST_F(ShowTest, CshowMeasuresEachGlyphWithoutPaintingIt) {
    job->eval(kSquares);
    for (const char* setup : {"/Squares findfont 10 scalefont setfont", "/Helvetica findfont 10 scalefont setfont"}) {
        job->eval(std::string("initgraphics ") + setup);
        const std::string t = job->run("10 10 moveto { pop pop pop } (ab) cshow");
        EXPECT_EQ(t.find("fill"), std::string::npos) << setup << "\n" << t;
        EXPECT_EQ(job->eval("10 10 moveto { pop pop pop } (ab) cshow currentpoint"), "10 10") << setup;
        // The marks alone (the measure's saves are told to the device).
        auto marks = [](const std::string& t) {
            std::string out;
            for (size_t at = 0; at < t.size();) {
                const size_t end = t.find('\n', at);
                const std::string line = t.substr(at, end - at);
                if (line.rfind("setpath", 0) == 0 || line == "fill") out += line + "\n";
                at = end == std::string::npos ? t.size() : end + 1;
            }
            return out;
        };
        const std::string shown = job->run("10 10 moveto { pop pop ( ) dup 0 4 -1 roll put show } (ab) cshow");
        EXPECT_EQ(marks(shown), marks(job->run("10 10 moveto (a) show (b) show"))) << setup << "\n" << shown;
    }
}

// After each glyph of charpath the path ends in a moveto at the current point,
// which the next glyph's first moveto replaces: a moveto before the string and
// the one after a blank glyph are gone, the last stays (what the outside peer
// gives for the same job, its closing linetos aside).
TEST_F(ShowTest, CharpathLeavesOneMovetoAtTheCurrentPointAfterEachGlyph) {
    static const Case cases[] = {
        {"newpath 10 10 moveto (II) false charpath",
         "1194 1729 /m 1100 1729 /l 1100 1000 /l 1194 1000 /l /z 1472 1729 /m 1378 1729 /l 1378 1000 /l 1472 1000 /l /z "
         "1556 1000 /m"},
        {"newpath 10 10 moveto (I) false charpath 30 30 lineto",
         "1194 1729 /m 1100 1729 /l 1100 1000 /l 1194 1000 /l /z 1278 1000 /m 3000 3000 /l"},
        {"newpath 10 10 moveto ( I) false charpath",
         "1472 1729 /m 1378 1729 /l 1378 1000 /l 1472 1000 /l /z 1556 1000 /m"},
        {"newpath 10 10 moveto ( ) false charpath", "1278 1000 /m"},
    };
    for (const Case& c : cases) {
        job->eval("initgraphics /Helvetica findfont 10 scalefont setfont");
        EXPECT_EQ(job->eval(std::string(c.code) +
                            " { 100 mul round cvi exch 100 mul round cvi exch /m } "
                            "{ 100 mul round cvi exch 100 mul round cvi exch /l } { 6 { pop } repeat /c } { /z } pathforall"),
                  c.stack)
            << c.code;
    }
}

// A device over the trace that takes xshow's glyphs offered together when asked to.
bool gTakeEntries = false;
std::string gEntries;
int entriesShowGlyphs(VmContext* ctx, GlyphRun* run, DeviceNode* n) {
    if (run->pass[1] != kShowGlyphEntries) return devForwardShowGlyphs(ctx, run, n->next);
    const auto* e = reinterpret_cast<const ShowGlyphEntries*>(intptr_t(run->pass[0]));
    char b[96];
    for (int32_t i = 0; i < e->count; ++i) {
        const ShowGlyphEntry& g = e->entries[i];
        std::snprintf(b, sizeof b, "%g,%g %s%s ", g.x, g.y, vmIsName(g.selector) ? nameText(g.selector) : "?",
                      g.font == fontRecOf(gsCurrent(ctx)->font) ? "" : "(other font)");
        gEntries += b;
    }
    return gTakeEntries ? VM_NOTHANDLED : 0;
}
DeviceDescriptor entriesTaker() {
    DeviceDescriptor d{};
    d.name = "@entries";
    d.showGlyphs = entriesShowGlyphs;
    return d;
}
const DeviceDescriptor kEntriesTaker = entriesTaker();

// xshow, yshow and xyshow offer their glyphs together, each at the position
// its displacements give, before painting any: a device that takes them
// leaves nothing painted and the current point where it was.
TEST_F(ShowTest, ExplicitlyPlacedGlyphsAreOfferedTogetherFirst) {
    job->eval(kSquares);
    static const Case cases[] = {
        {"10 10 moveto (ab) [1 2 3 4] xyshow", "10,10 a 11,12 b "},
        {"10 10 moveto (aba) [1 2 3] xshow", "10,10 a 11,10 b 13,10 a "},
        {"10 10 moveto (ab) [5 6] yshow", "10,10 a 10,15 b "},
        {"2 2 scale 5 5 moveto (ab) [1 2] xshow", "10,10 a 12,10 b "},
    };
    for (const bool take : {false, true}) {
        for (const Case& c : cases) {
            job->eval("initgraphics /Squares findfont 10 scalefont setfont gsave");
            ASSERT_EQ(devPush(job->ctx(), &kEntriesTaker), 0);
            gTakeEntries = take;
            gEntries.clear();
            const std::string code = c.code;
            const std::string moveto = code.substr(0, code.find(" moveto") + 7);
            const std::string before = job->eval("gsave " + moveto + " currentpoint grestore");
            const std::string t = job->run(code);
            EXPECT_EQ(gEntries, c.stack) << c.code;
            EXPECT_EQ(t.find("fill") == std::string::npos, take) << c.code << "\n" << t;
            if (take) EXPECT_EQ(job->eval("count currentpoint"), "0 " + before) << c.code;
            job->eval("grestore");
        }
    }
    gTakeEntries = false;
    // Nothing is offered for a show without displacements.
    job->eval("initgraphics /Squares findfont 10 scalefont setfont gsave");
    ASSERT_EQ(devPush(job->ctx(), &kEntriesTaker), 0);
    gEntries.clear();
    job->run("10 10 moveto (ab) show");
    EXPECT_EQ(gEntries, "");
    job->eval("grestore");
}

// The entries of the PDF text operators: string mode tx ty centre, as an operator.
int opPdfShow(VmContext* ctx, VmOperator*) {
    const VmValue s = vmArg(ctx, 4);
    const int mode = int(vmIntOf(vmArg(ctx, 3)));
    float t[2];
    if (!objGetFloat(vmArg(ctx, 2), &t[0]) || !objGetFloat(vmArg(ctx, 1), &t[1])) return E_typecheck;
    const int centre = int(vmIntOf(vmArg(ctx, 0)));
    const int r = mode == SHOW_PDF_CORRECTED ? showStringCorrected(ctx, s, nullptr, t, centre)
                                             : showString(ctx, s, nullptr, mode, 0, nullptr, nullptr);
    if (r && r != VM_PUSHED) return r;
    vmPop(ctx, 5);
    return r;
}

// Mode SHOW_PDF_ADVANCE paints and moves by what the glyphs measured, under a
// save its end undoes; SHOW_PDF_CORRECTED paints at the same place and moves by
// the target less the measured displacement, halved with centring 1.
TEST_F(ShowTest, PdfAdvanceModesPaintAndMoveByTheMeasuredOrCorrectedDisplacement) {
    job->eval(kSquares);
    VmOperator* op = vmNewOperatorRecord(job->ctx());
    ASSERT_NE(op, nullptr);
    op->proc = opPdfShow;
    op->name = nameFromCString(job->ctx(), "pdfshow");
    ASSERT_EQ(dictPut(job->ctx(), job->ctx()->userdict, nameFromCString(job->ctx(), "pdfshow"), vmVal(op)), 0);
    objRelease(job->ctx(), vmVal(op));
    static const Case cases[] = {
        {"10 10 moveto (ab) 0 0 0 0 pdfshow currentpoint", "17.5 10"},
        {"10 10 moveto (ab) 2 0 0 0 pdfshow currentpoint", "17.5 10"},
        {"10 10 moveto (ab) 5 10 0 0 pdfshow currentpoint", "12.5 10"},
        {"10 10 moveto (ab) 5 10 0 1 pdfshow currentpoint", "11.25 10"},
        {"10 10 moveto (ab) 5 0 4 1 pdfshow currentpoint", "6.25 12"},
        {"2 2 scale 5 5 moveto (a) 5 20 0 0 pdfshow currentpoint", "10 5"},  // the target in device space
        {"10 10 moveto () 5 10 0 0 pdfshow currentpoint", "10 10"},
    };
    for (const Case& c : cases) {
        job->eval("initgraphics /Squares findfont 10 scalefont setfont");
        EXPECT_EQ(job->eval(c.code), c.stack) << c.code << "\n" << job->job().messages;
    }
    // Both paint the glyphs where mode 0 does, inside a save and its restore.
    job->eval("initgraphics /Squares findfont 10 scalefont setfont");
    const std::string painted = job->run("10 10 moveto (ab) 0 0 0 0 pdfshow");
    for (const char* mode : {"2 0 0 0", "5 10 0 1"}) {
        const std::string t = job->run(std::string("10 10 moveto (ab) ") + mode + " pdfshow");
        ASSERT_EQ(t.rfind("showglyphs code=-1\ncontrol 0x23 size=0\n", 0), 0u) << mode << "\n" << t;
        EXPECT_EQ(t.substr(t.size() - 20), "control 0x22 size=4\n") << mode << "\n" << t;
        EXPECT_EQ(t.substr(39, t.size() - 59), painted) << mode << "\n" << t;
    }
}

TEST_F(ShowTest, Charpath) {
    job->eval(kSquares);
    static const Case cases[] = {
        {"newpath 10 10 moveto (ab) false charpath pathbbox", "10 10 17.5 20"},
        {"newpath 10 10 moveto (ab) false charpath currentpoint", "17.5 10"},
        {"newpath 10 10 moveto () false charpath currentpoint", "10 10"},
        {"newpath { (a) false charpath } stopped", "(a) false true"},
    };
    for (const Case& c : cases) {
        job->eval("initgraphics /Squares findfont 10 scalefont setfont");
        EXPECT_EQ(job->eval(c.code), c.stack) << c.code << "\n" << job->job().messages;
    }
    // Nothing is painted, and the path is there to fill afterwards.
    job->eval("initgraphics /Squares findfont 10 scalefont setfont");
    // The capture device in front marks the glyph on its start and end notices and passes them
    // on with its own record (not a glyph-build record: no device below builds a glyph of it).
    EXPECT_EQ(job->run("newpath 10 10 moveto (a) false charpath"),
              "control 0x23 size=0\ncontrol 0x22 size=4\ncontrol 0x10401 size=64\ncontrol 0x10402 size=64\n");
    EXPECT_EQ(job->run("fill"), "setpath rule=0 G 10 10 M 10 10 L 15 10 L 15 20 L 10 20 Z G 15 10\nfill\n");
    // Type 1 outlines land in the path with the glyph's bounding box.
    job->eval("/Helvetica findfont 100 scalefont setfont");
    EXPECT_EQ(job->eval("newpath 0 0 moveto (l) false charpath pathbbox 4 { round cvi 4 1 roll } repeat"),
              "7 0 15 73");
    // true changes nothing for a glyph that is filled: stroking that path
    // afterwards must not draw lines twice as thick.
    EXPECT_EQ(job->eval("newpath 0 0 moveto 2 setlinewidth (l) true charpath pathbbox 4 { round cvi 4 1 roll } repeat"),
              "7 0 15 73");
    // A stroked font's glyph becomes the outline of its stroke.
    job->eval("/Helvetica findfont dup length dict copy dup /PaintType 2 put dup /StrokeWidth 0 put "
              "/StrokedHelvetica exch definefont 100 scalefont setfont");
    EXPECT_EQ(job->eval("false setstrokeadjust newpath 0 0 moveto 2 setlinewidth (l) true charpath pathbbox "
                        "4 { round cvi 4 1 roll } repeat"),
              "6 -1 16 74");
    EXPECT_EQ(job->eval("newpath 0 0 moveto 2 setlinewidth (l) false charpath pathbbox 4 { round cvi 4 1 roll } repeat"),
              "7 0 15 73");
    // So is a glyph procedure's stroke; what it fills is kept as it is.
    job->eval("/Lines << /FontType 3 /FontMatrix [0.01 0 0 0.01 0 0] /FontBBox [0 0 100 100] "
              "/Encoding 256 array dup 97 /a put dup 98 /b put "
              "/BuildChar { 100 0 setcharwidth 98 eq { 0 0 100 50 rectfill } "
              "{ 0 50 moveto 100 50 lineto 10 setlinewidth stroke } ifelse pop } >> definefont 10 scalefont setfont");
    const Case lines[] = {
        {"newpath 0 0 moveto (a) true charpath", "0 45 100 55"},
        {"newpath 0 0 moveto (a) false charpath", "0 50 100 50"},
        {"newpath 0 0 moveto (b) true charpath", "0 0 100 50"},
        {"newpath 0 0 moveto (b) false charpath", "0 0 100 50"},
    };
    for (const Case& c : lines) {
        job->eval("initgraphics false setstrokeadjust 0 setcachelimit");
        EXPECT_EQ(job->eval(std::string(c.code) + " pathbbox 4 { 10 mul round cvi 4 1 roll } repeat"), c.stack)
            << c.code;
    }
}

// Under charpath a glyph procedure paints into the capture: the colour and
// device settings it makes are taken and change nothing (as the peers run
// them); what it shows itself lands in the path too, not on the page.
TEST_F(ShowTest, CharpathGlyphProceduresSetWhatTheyLikeAndShowIntoThePath) {
    job->eval(kSquares);
    job->eval("/Set << /FontType 3 /FontMatrix [0.01 0 0 0.01 0 0] /FontBBox [0 0 100 100] "
              "/Encoding 256 array dup 97 /a put dup 98 /b put dup 99 /c put dup 100 /d put dup 101 /e put "
              "/BuildChar { 100 0 setcharwidth "
              "dup 97 eq { true setoverprint } if dup 98 eq { {} settransfer } if "
              "dup 99 eq { currenthalftone sethalftone } if dup 100 eq { 1 0 0 setrgbcolor } if "
              "101 eq { gsave /Squares findfont 100 scalefont setfont 0 0 moveto (a) show grestore } "
              "{ 0 0 100 50 rectfill } ifelse pop } >> definefont pop");
    for (const char* c : {"a", "b", "c", "d"}) {
        job->eval("initgraphics false setstrokeadjust /Set findfont 10 scalefont setfont");
        EXPECT_EQ(job->eval(std::string("newpath 0 0 moveto (") + c +
                            ") false charpath pathbbox 4 { 10 mul round cvi 4 1 roll } repeat"),
                  "0 0 100 50")
            << c << "\n" << job->job().messages;
    }
    job->eval("initgraphics /Set findfont 10 scalefont setfont");
    const std::string t = job->run("newpath 0 0 moveto (e) false charpath");
    for (const char* painted : {"fill", "setpath", "mask", "showglyphs"})
        EXPECT_EQ(t.find(painted), std::string::npos) << painted << "\n" << t;
    EXPECT_EQ(job->eval("pathbbox 4 { 10 mul round cvi 4 1 roll } repeat"), "0 0 50 100");
}

// The current path with its glyph segments: "G x y code" opens a glyph (with
// the font type and glyph name it was shown with), "g x y" ends it.
std::string glyphSegments(FontJob* job) {
    const PathObj* p = job->gs()->path;
    std::string s = (p->h.attrs & PATH_GLYPH) ? "glyphs:" : "plain:";
    char b[96];
    for (int i = 0; i < p->count; ++i) {
        if (p->kinds[i] != SEG_GLYPH) {
            s += p->kinds[i] == SEG_CURVE ? " C" : p->kinds[i] == SEG_LINE ? " L" : p->kinds[i] == SEG_CLOSE ? " Z" : " E";
            if (p->kinds[i] == SEG_CURVE) ++i;
            continue;
        }
        const auto* g = pathGlyph(const_cast<PathObj*>(p), i);
        CharpathGlyphDetails d;
        if (FontRec* f = fontRecOf(g->font)) {
            const bool named = charpathGlyphDetails(g->second, &d) && vmIsName(d.selector);
            std::snprintf(b, sizeof b, " G %g %g %lld type%d/%s", g->x, g->y, static_cast<long long>(g->selector),
                          fontRecType(f), named ? nameText(d.selector) : "?");
        } else {
            std::snprintf(b, sizeof b, " g %g %g", g->x, g->y);
        }
        s += b;
    }
    return s;
}

TEST_F(ShowTest, CharpathMarksEachGlyphWithGlyphSegments) {
    job->eval(kSquares);
    job->eval("/Squares findfont 10 scalefont setfont");
    // Each glyph opens at its origin, its outline follows, and it ends at the advanced point.
    job->eval("newpath 10 10 moveto (ab) false charpath");
    EXPECT_EQ(glyphSegments(job), "glyphs: G 10 10 97 type3/a L L L Z g 15 10 G 15 10 98 type3/b L L L Z g 17.5 10");
    // Geometry drawn before keeps the path plain; the glyphs are still marked.
    job->eval("newpath 0 0 moveto 5 0 lineto 5 5 lineto (a) false charpath");
    EXPECT_EQ(glyphSegments(job), "plain: L L G 5 5 97 type3/a L L L Z g 10 5");
    // Type 1 outlines with their glyph names; with true, a stroked font's outline of the stroke.
    job->eval("/Helvetica findfont 100 scalefont setfont newpath 0 0 moveto (l) false charpath");
    EXPECT_EQ(glyphSegments(job), "glyphs: G 0 0 108 type1/l L L L Z g 22.2 0");
    job->eval("/Helvetica findfont dup length dict copy dup /PaintType 2 put dup /StrokeWidth 0 put "
              "/StrokedHelvetica exch definefont 100 scalefont setfont");
    job->eval("newpath 0 0 moveto 2 setlinewidth (l) true charpath");
    const std::string stroked = glyphSegments(job);
    EXPECT_EQ(stroked.substr(0, 28), "glyphs: G 0 0 108 type1/l L ") << stroked;
    EXPECT_EQ(stroked.substr(stroked.size() - 9), " g 22.2 0") << stroked;
    // pathforall sees the outlines and then the current point; pathbbox the outlines only.
    job->eval("/Squares findfont 10 scalefont setfont");
    EXPECT_EQ(job->eval("newpath 10 10 moveto (a) false charpath "
                        "{ pop pop (m) } { pop pop (l) } { 6 { pop } repeat (c) } { (z) } pathforall"),
              "(m) (l) (l) (l) (z) (m)");
    EXPECT_EQ(job->eval("newpath 10 10 moveto (a) false charpath "
                        "{ } { pop pop } { 6 { pop } repeat } { } pathforall"),
              "10 10 15 10");
    EXPECT_EQ(job->eval("newpath 10 10 moveto (ab) false charpath pathbbox"), "10 10 17.5 20");
    // flattenpath keeps a path without curves as it is, glyph segments too;
    // curves flattened make a new path of lines only.
    job->eval("newpath 10 10 moveto (a) false charpath flattenpath");
    EXPECT_EQ(glyphSegments(job), "glyphs: G 10 10 97 type3/a L L L Z g 15 10");
    job->eval("/Helvetica findfont 100 scalefont setfont newpath 0 0 moveto (o) false charpath");
    EXPECT_NE(glyphSegments(job).find(" C"), std::string::npos);
    job->eval("flattenpath");
    const std::string flat = glyphSegments(job);
    EXPECT_EQ(flat.find(" G"), std::string::npos) << flat;
    EXPECT_EQ(flat.find(" C"), std::string::npos) << flat;
    // A charpath inside a glyph procedure under charpath: only the outer glyphs are marked.
    job->eval("/Nest << /FontType 3 /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 10 10] /Encoding 256 array dup 120 /x put "
              "/BuildChar { pop pop 10 0 setcharwidth /Squares findfont 10 scalefont setfont 0 0 moveto (a) false charpath "
              "fill } >> definefont pop /Nest findfont 1 scalefont setfont");
    job->eval("newpath 0 0 moveto (x) false charpath");
    EXPECT_EQ(glyphSegments(job), "glyphs: G 0 0 120 type3/x L L L Z g 10 0");
    // The device below hears one start and one end per outer glyph: the inner glyphs' notices
    // are marked nested and are not marked in the path.
    const std::string told = job->run("newpath 0 0 moveto (x) false charpath");
    size_t starts = 0, ends = 0;
    for (size_t at = told.find("control 0x10401"); at != std::string::npos; at = told.find("control 0x10401", at + 1)) ++starts;
    for (size_t at = told.find("control 0x10402"); at != std::string::npos; at = told.find("control 0x10402", at + 1)) ++ends;
    EXPECT_EQ(starts, 2u) << told;
    EXPECT_EQ(ends, 2u) << told;
    EXPECT_LT(told.rfind("control 0x10401"), told.rfind("control 0x10402")) << told;
    // A clip in a glyph procedure discards the path the capture kept; what is filled after it lands.
    job->eval("/Clipper << /FontType 3 /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 10 10] "
              "/Encoding 256 array dup 97 /a put dup 98 /b put "
              "/BuildChar { 10 0 setcharwidth 0 0 5 5 rectclip 98 eq { 0 0 2 2 rectfill } if pop } >> definefont pop "
              "/Clipper findfont 1 scalefont setfont");
    job->eval("newpath 0 0 moveto (a) false charpath");
    // (Nothing filled by the glyph rule came: the path is plain.)
    EXPECT_EQ(glyphSegments(job), "plain: G 0 0 97 type3/a g 10 0");
    job->eval("newpath 0 0 moveto (b) false charpath");
    EXPECT_EQ(glyphSegments(job), "glyphs: G 0 0 98 type3/b L L L Z g 10 0");
    job->eval("newpath");
}

TEST_F(ShowTest, AGlyphProcedureThatPaintsIsBracketedByControls) {
    job->eval(kSquares);
    job->eval("/Squares findfont 10 scalefont setfont");
    const std::string t = job->run("10 10 moveto (a) show");
    // 56 before the glyph's save, 57 after its restore; none for charpath or stringwidth.
    const size_t begin = t.find("control 0x38 size=0"), fill = t.find("fill"), end = t.find("control 0x39 size=0");
    ASSERT_NE(begin, std::string::npos) << t;
    ASSERT_NE(end, std::string::npos) << t;
    EXPECT_LT(begin, fill) << t;
    EXPECT_LT(fill, end) << t;
    EXPECT_EQ(job->run("newpath 10 10 moveto (a) false charpath newpath").find("control 0x38"), std::string::npos);
    EXPECT_EQ(job->run("(a) stringwidth pop pop").find("control 0x38"), std::string::npos);
}

TEST_F(ShowTest, Type3Procedures) {
    static const Case cases[] = {
        // BuildGlyph is preferred and gets the glyph name.
        {"/G << /FontType 3 /FontMatrix [1 0 0 1 0 0] /Encoding [/x] /BuildChar { pop pop 1 0 setcharwidth } "
         "/BuildGlyph { exch pop /x eq { 3 0 setcharwidth } { 7 0 setcharwidth } ifelse } >> definefont setfont "
         "0 0 moveto <00> show currentpoint",
         "3 0"},
        // An error inside the procedure leaves the show's state and font.
        {"/E << /FontType 3 /FontMatrix [1 0 0 1 0 0] /Encoding [/x] /BuildChar { 5 5 scale nosuchthing } >> "
         "definefont setfont 0 0 moveto { <00> show } stopped currentfont /FontType get matrix currentmatrix 0 get",
         "-dict- 0 true 3 1.0"},
        // A procedure that sets no width advances by nothing.
        {"/N << /FontType 3 /FontMatrix [1 0 0 1 0 0] /Encoding [/x] /BuildChar { pop pop } >> definefont setfont "
         "0 0 moveto <0000> show currentpoint",
         "0 0"},
        // setcharwidth outside a glyph procedure.
        {"{ 1 0 setcharwidth } stopped", "1 0 true"},
    };
    CHECK_CASES(cases, "");
    EXPECT_EQ(job->eval("{ 1 0 setcharwidth } stopped pop pop pop $error /errorname get"), "/undefined");
}

// What a glyph procedure learns of the shows running: the innermost show's font type, and whether
// they are other than shows of one Type 3 font.
int opShowQuery(VmContext* ctx, VmOperator*) {
    if (int e = vmPush(ctx, vmInt(showInnermostFontType(ctx)))) return e;
    return vmPush(ctx, vmBool(showOtherThanOneType3Font(ctx)));
}

TEST_F(ShowTest, TheRunningShowsAsked) {
    ASSERT_EQ(vmDefineHostOperator(job->ctx(), "showquery", opShowQuery, 0), 0);
    static const Case cases[] = {
        // No show.
        {"showquery", "255 false"},
        // A Type 3 show, and one of the same font inside its glyph procedure.
        {"/Q << /FontType 3 /FontMatrix [1 0 0 1 0 0] /Encoding [/x] /BuildChar { pop pop 1 0 setcharwidth "
         "showquery /Q2 exch def /Q1 exch def Inner { /Inner false def currentfont setfont 0 0 moveto <00> show } if } >> "
         "definefont pop /Inner false def /Q findfont setfont 0 0 moveto <00> show Q1 Q2",
         "3 false"},
        {"/Inner true def /Q findfont setfont 0 0 moveto <00> show Q1 Q2", "3 false"},
        // The glyph procedure of another Type 3 font shows the first font's glyph.
        {"/Inner false def /R << /FontType 3 /FontMatrix [1 0 0 1 0 0] /Encoding [/x] /BuildChar { pop pop "
         "1 0 setcharwidth /Q findfont setfont 0 0 moveto <00> show } >> definefont setfont 0 0 moveto <00> show Q1 Q2",
         "3 true"},
    };
    CHECK_CASES(cases, "");
}

}  // namespace

// "_sb_": the string spread over the width asked, then the underline and the
// strikeout of the prolog's flags stroked along it.
TEST_F(ShowTest, JustifiedShowWithUnderlineAndStrikeout) {
    job->eval(kSquares);
    defineSb();
    if (HasFatalFailure()) return;
    const char* const setup =
        "initgraphics true setstrokeadjust /Squares findfont 10 scalefont setfont /scignore true def /fBE false def "
        "/fUL false def "
        "/fSO false def ";
    auto run = [&](const std::string& code) {
        job->eval(setup);
        return job->run(code);
    };
    // The trace without the controls of glyph procedures painted in place.
    auto marks = [&](const std::string& code) {
        const std::string t = run(code);
        std::string out;
        for (size_t at = 0; at < t.size();) {
            const size_t nl = t.find('\n', at);
            const std::string line = t.substr(at, nl - at);
            if (line.rfind("control ", 0) != 0) out += line + "\n";
            at = nl == std::string::npos ? t.size() : nl + 1;
        }
        return out;
    };
    // Without a break adjustment the room left is shared by the gaps between glyphs.
    EXPECT_EQ(marks("10 20 30 (ab) _sb_"),
              "setpath rule=0 M 10 20 L 15 20 L 15 30 L 10 30 Z\nfill\n"
              "setpath rule=0 M 37.5 20 L 40 20 L 40 30 L 37.5 30 Z\nfill\n");
    EXPECT_EQ(job->eval("fBE currentpoint"), "false") << "the path is cleared";
    // With it every glyph gets a share, the break code dxBreak more; fBE is then false in the current dictionary.
    EXPECT_EQ(marks("/fBE true def /BCh 32 def /dxBreak 4 def /Break 10 def 10 20 20 (a b) _sb_"),
              "setpath rule=0 M 10 20 L 15 20 L 15 30 L 10 30 Z\nfill\n"
              "setpath rule=0 M 18.167 20 L 21.167 20 L 21.167 30 L 18.167 30 Z\nfill\n"
              "setpath rule=0 M 28.333 20 L 30.833 20 L 30.833 30 L 28.333 30 Z\nfill\n");
    EXPECT_EQ(job->eval("fBE"), "false");
    // Underline and strikeout: one stroke of both lines, undashed, at half cyUL; the
    // lines run w (the last operand) through mxUE; width and dash come back.
    const char* const lines =
        "/fUL true def /fSO true def /mxUE [1 0 0 1 0 0] def /cyUL 2 def /dxUL 0 def /dyUL -3 def /dxSO 1 def "
        "/dySO 4 def 3 setlinewidth [3] 0 setdash ";
    const std::string t = marks(std::string(lines) + "10 20 30 (ab) 25 _sb_");
    EXPECT_NE(t.find("fill\nsetpath rule=2 M 10 17 L 35 17 M 11 24 L 36 24\nstroke width=1 cap=0 join=0 miter=10 "
                     "dash=none"),
              std::string::npos)
        << t;
    EXPECT_EQ(job->eval("currentlinewidth currentdash"), "3.0 [3.0] 0.0");
    EXPECT_EQ(marks("/fSO true def /mxUE [2 0 0 2 1 1] def /cyUL 4 def /dxSO 0 def /dySO 0 def 10 20 5 (a) _sb_"),
              "setpath rule=0 M 10 20 L 15 20 L 15 30 L 10 30 Z\nfill\n"
              "setpath rule=2 M 10 20 L 21 21\nstroke width=2 cap=0 join=0 miter=10 dash=none adjust=1 ctm=[1 0 0 1 0 0]\n");
    // The prolog's colour, each component clamped, unless scignore.
    run("/scignore false def /bR 255 def /bG -3 def /bB 510 def 10 20 30 (ab) _sb_");
    EXPECT_EQ(job->eval("currentcolorspace 0 get currentrgbcolor"), "/DeviceRGB 1.0 0.0 1.0");
    run("0.5 setgray 10 20 30 (ab) _sb_");
    EXPECT_EQ(job->eval("currentgray"), "0.5");
    // Operand errors leave the operands; a flagged line without mxUE is a typecheck.
    static const Case errors[] = {
        {"{ 20 30 (ab) _sb_ } stopped $error /errorname get", "20 30 (ab) true /stackunderflow"},
        {"{ 10 20 30 40 50 _sb_ } stopped $error /errorname get", "10 20 30 40 50 true /typecheck"},
        {"{ 10 /y 30 (ab) _sb_ } stopped $error /errorname get", "10 /y 30 (ab) true /typecheck"},
        {"{ /fUL true def /mxUE 5 def 10 20 30 (ab) _sb_ } stopped $error /errorname get", "true /typecheck"},
    };
    for (const Case& c : errors) {
        job->eval(setup);
        EXPECT_EQ(job->eval(c.code), c.stack) << c.code << "\n" << job->job().messages;
    }
}

// glyphshow in a font that draws by code selects through its Encoding: the
// name's code, else the code of .notdef; with neither, invalidfont (the
// operand stays).
TEST_F(ShowTest, GlyphshowOfACodeDrawnFontSelectsThroughItsEncoding) {
    job->eval(kSquares);
    job->eval("/Squares findfont dup length dict copy dup /Encoding 256 array dup 97 /a put dup 0 /.notdef put put "
              "/SquaresN exch definefont pop");
    static const Case cases[] = {
        {"/Squares findfont 10 scalefont setfont 10 10 moveto /a glyphshow currentpoint", "15 10"},
        {"/Squares findfont 10 scalefont setfont 10 10 moveto { /zz glyphshow } stopped $error /errorname get",
         "/zz true /invalidfont"},
        // .notdef at code 0: BuildChar draws the code's glyph, 1000 units wide.
        {"/SquaresN findfont 10 scalefont setfont 10 10 moveto /zz glyphshow currentpoint", "20 10"},
    };
    for (const Case& c : cases) {
        job->eval("clear initgraphics");
        EXPECT_EQ(job->eval(c.code), c.stack) << c.code << "\n" << job->job().messages;
    }
}

// "_sb_" measures through the glyph loop's own mode (3, told to a device that
// keeps deferred work), the width landing in its frame, then paints in mode 0.
TEST_F(ShowTest, JustifiedShowMeasuresInItsOwnMode) {
    job->eval(kSquares);
    defineSb();
    if (HasFatalFailure()) return;
    static std::string modes;
    modes.clear();
    job->extraControl = [](gfxtest::TraceJob*, int code, void* block, size_t) {
        if (code == 67080 && block) modes += std::to_string(*static_cast<int32_t*>(block)) + " ";
        return 0;
    };
    job->eval("initgraphics /Squares findfont 10 scalefont setfont /scignore true def /fBE false def /fUL false def "
              "/fSO false def");
    job->gs()->devFlags |= DEV_IMAGEMERGE;
    const std::string t = job->run("10 20 30 (ab) _sb_ count");
    job->gs()->devFlags &= ~uint32_t(DEV_IMAGEMERGE);
    job->extraControl = nullptr;
    EXPECT_EQ(modes, "3 0 ");
    // The spread is the one the measured width gives (as in the test above).
    EXPECT_NE(t.find("setpath rule=0 M 37.5 20 L 40 20 L 40 30 L 37.5 30 Z\nfill\n"), std::string::npos) << t;
    EXPECT_EQ(job->eval("count"), "0");
    // An empty string measures nothing and shows nothing.
    EXPECT_EQ(job->run("10 20 30 () _sb_").find("fill"), std::string::npos);
}

// A device that keeps deferred work is told once before the text of the
// outermost show, ahead of the text offer; shows run inside it tell nothing.
TEST_F(ShowTest, TextIsAnnouncedToADeviceWithDeferredWork) {
    job->eval(kSquares);
    auto told = [&](const std::string& code, bool flagged) {
        job->eval("initgraphics /Squares findfont 10 scalefont setfont");
        if (flagged) job->gs()->devFlags |= DEV_IMAGEMERGE;
        const std::string t = job->run(code);
        job->gs()->devFlags &= ~uint32_t(DEV_IMAGEMERGE);
        int n = 0;
        for (size_t at = t.find("control 0x10608 size=0\n"); at != std::string::npos;
             at = t.find("control 0x10608 size=0\n", at + 1))
            ++n;
        return std::to_string(n) + (t.rfind("control 0x10608 size=0\n", 0) == 0 ? " first" : "");
    };
    static const Case cases[] = {
        {"10 20 moveto (ab) show", "1 first"},
        {"10 20 moveto 1 0 (ab) ashow", "1 first"},
        {"10 20 moveto 1 0 97 (ab) widthshow", "1 first"},
        {"10 20 moveto (ab) [1 2] xshow", "1 first"},
        {"10 20 moveto /a glyphshow", "1 first"},
        {"newpath 10 20 moveto (ab) false charpath", "1 first"},
        {"10 20 moveto { pop pop } (ab) kshow", "1 first"},
        {"10 20 moveto { pop pop ( ) dup 0 4 -1 roll put show } (ab) cshow", "1 first"},
        {"10 20 moveto { pop pop (b) show } (ab) kshow", "1 first"},
        {"(ab) stringwidth", "1"},  // after the save it measures under
        {"10 20 moveto () show", "0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(told(c.code, true), c.stack) << c.code;
        EXPECT_EQ(told(c.code, false), "0") << c.code;
    }
    // The device's error ends the show before anything is painted.
    job->extraControl = [](gfxtest::TraceJob*, int code, void*, size_t) { return code == 67080 ? int(E_ioerror) : 0; };
    job->eval("initgraphics /Squares findfont 10 scalefont setfont");
    job->gs()->devFlags |= DEV_IMAGEMERGE;
    EXPECT_EQ(job->eval("10 20 moveto { (ab) show } stopped { $error /errorname get } if"), "(ab) /ioerror");
    EXPECT_EQ(job->run("10 20 moveto { (ab) [1 2] xshow } stopped pop clear").find("fill"), std::string::npos);
    job->gs()->devFlags &= ~uint32_t(DEV_IMAGEMERGE);
    job->extraControl = nullptr;
}

// A device with deferred work that answers the notice from a frame of its own
// (merged images going down through a conversion that runs procedures): the
// show waits for the frame, then paints what it paints untold, its operands gone.
std::string* gNoticeLog = nullptr;
VmValue noticeFrameStep(VmFrame*) {
    if (gNoticeLog) *gNoticeLog += "waited\n";
    return 0;
}

TEST_F(ShowTest, AShowWaitsForANoticeAnsweredFromAFrame) {
    job->eval(kSquares);
    VmOperator* op = vmNewOperatorRecord(job->ctx());
    ASSERT_NE(op, nullptr);
    op->proc = opPdfShow;
    op->name = nameFromCString(job->ctx(), "pdfshow");
    ASSERT_EQ(dictPut(job->ctx(), job->ctx()->userdict, nameFromCString(job->ctx(), "pdfshow"), vmVal(op)), 0);
    objRelease(job->ctx(), vmVal(op));
    static const char* const codes[] = {
        "10 20 moveto (ab) show",
        "10 20 moveto 1 0 (ab) ashow",
        "10 20 moveto 1 0 97 (ab) widthshow",
        "10 20 moveto 1 0 97 1 0 (ab) awidthshow",
        "10 20 moveto (ab) [1 2] xshow",
        "10 20 moveto (ab) [1 2 3 4] xyshow",
        "10 20 moveto (ab) 0 0 0 0 pdfshow",
        "10 20 moveto (ab) 5 10 0 1 pdfshow",
    };
    for (int cache : {0, 100000}) {
        for (const char* code : codes) {
            const std::string setup = "initgraphics /Squares findfont 10 scalefont setfont " + std::to_string(cache) + " setcachelimit";
            // With the cache on, a first show fills it: both shows below paint from it.
            job->eval(setup);
            job->run(code);
            job->eval(setup);
            const std::string plain = job->run(code);
            const std::string plainAfter = job->eval("currentpoint count");
            job->eval(setup);
            job->extraControl = [](gfxtest::TraceJob* t, int code, void*, size_t) {
                if (code != 67080) return 0;
                VmFrame* f = vmPushFrameNamed(t->ctx(), noticeFrameStep, nullptr, 0, SN_at_image, 0);
                if (vmFrameFailed(f)) return vmFrameCode(f);
                *gNoticeLog += "notice\n";
                return int(VM_PUSHED);
            };
            gNoticeLog = &job->trace;
            job->gs()->devFlags |= DEV_IMAGEMERGE;
            const std::string t = job->run(code);
            job->gs()->devFlags &= ~uint32_t(DEV_IMAGEMERGE);
            job->extraControl = nullptr;
            gNoticeLog = nullptr;
            EXPECT_EQ(job->lastError(), "") << code;
            EXPECT_EQ(t, "control 0x10608 size=0\nnotice\nwaited\n" + plain) << code << " cache " << cache;
            EXPECT_NE(plain.find(cache ? "glyphmasks" : "fill"), std::string::npos) << code;
            EXPECT_EQ(job->eval("currentpoint count"), plainAfter) << code;
        }
    }
    job->eval("0 setcachelimit");
}

// Over images pending in the merge device whose colour conversion runs a tint
// procedure, the notice waits for the procedure: the merged image goes first,
// then the glyphs, and the show's operands are gone.
TEST_F(ShowTest, TextOverMergedImagesThatRunProceduresComesAfterThem) {
    job->eval(kSquares);
    job->eval("<< /MaxImageMergeItem 100000 /MaxImageMergeCache 1000000 >> setuserparams /row 100 string def "
              "/dimg { /ty exch def << /ImageType 1 /Width 100 /Height 50 /BitsPerComponent 8 /Decode [0 1] "
              "/ImageMatrix [1 0 0 1 0 ty neg] /DataSource { row } >> image } def");
    ASSERT_EQ(job->lastError(), "");
    const char* const setups[] = {"/DeviceGray setcolorspace", "[/Separation /Spot /DeviceGray { 1 exch sub }] setcolorspace"};
    const char* const shows[] = {"(ab) show", "1 0 (ab) ashow", "1 0 97 (ab) widthshow", "1 0 97 1 0 (ab) awidthshow",
                                 "(ab) [1 2] xshow"};
    for (const char* setup : setups)
        for (const char* show : shows) {
            job->eval(std::string("initgraphics /Squares findfont 10 scalefont setfont gsave ") + setup +
                      " 0 dimg 50 dimg");
            ASSERT_STREQ(devHead(job->ctx())->desc->name, "@imgmrg") << setup;
            const std::string t = job->run(std::string("10 20 moveto ") + show);
            EXPECT_EQ(job->lastError(), "") << setup << " " << show;
            const size_t image = t.find("size=100x100"), notice = t.find("control 0x10608"), glyph = t.find("\nfill\n");
            ASSERT_NE(image, std::string::npos) << setup << " " << show << "\n" << t;
            ASSERT_NE(glyph, std::string::npos) << setup << " " << show << "\n" << t;
            EXPECT_LT(image, notice) << setup << " " << show << "\n" << t;
            EXPECT_LT(notice, glyph) << setup << " " << show << "\n" << t;
            EXPECT_EQ(job->eval("count grestore"), "0") << setup << " " << show;
        }
    job->eval("<< /MaxImageMergeItem 0 >> setuserparams");
}

// The prologs' justified-show procedures become "_sb_" when bound, while
// setrgbcolor is the built-in operator; changed, they are bound as they are.
TEST_F(ShowTest, BoundJustifiedShowProceduresBecomeTheOperator) {
    const std::string plain =
        "FC /s ed s length fBE not { dup 1 gt { 1 sub } if } if /w ed /x ed /y0 ed /x0 ed s stringwidth esc 0 ne { "
        "mxE itransform X neg x add w div X mxE transform } { X neg x add w div X } ifelse /dy ed /dx ed x0 y0 M fBE "
        "{ dxBreak 0 BCh dx dy s awidthshow } { dx dy s ashow } ifelse fUL { x0 y0 M dxUL dyUL rmt x fBE { Break add "
        "} if 0 mxE transform rlt cyUL sl st } if fSO { x0 y0 M dxSO dySO rmt x fBE { Break add } if 0 mxE transform "
        "rlt cyUL sl st } if n /fBE false def";
    const std::string spread =
        "FC /u ed /s ed s length fBE not { dup 1 gt { 1 sub } if } if /w ed /x ed /y0 ed /x0 ed s stringwidth dup 0 "
        "ne { /a ed /b ed a a mul b b mul add sqrt x exch div 1 sub dup b mul w div exch a mul w div } { exch abs neg "
        "x add w div exch } ifelse /dy ed /dx ed x0 y0 M fBE { dxBreak 0 BCh dx dy s awidthshow } { dx dy s ashow } "
        "ifelse fUL { x0 y0 M dxUL dyUL rmt u fBE { Break add } if 0 mxUE transform gs rlt cyUL sl [ ] 0 setdash st "
        "gr } if fSO { x0 y0 M dxSO dySO rmt u fBE { Break add } if 0 mxUE transform gs rlt cyUL sl [ ] 0 setdash st "
        "gr } if n /fBE false def";
    EXPECT_EQ(job->eval("{ " + plain + " } bind"), "--_sb_--");
    EXPECT_EQ(job->eval("{ " + spread + " } bind"), "--_sb_--");
    std::string changed = plain;
    changed.replace(changed.find("ashow }"), 7, "show }");
    EXPECT_EQ(job->eval("{ " + changed + " } bind type"), "arraytype");
    // A prolog that redefines setrgbcolor keeps its own procedure.
    EXPECT_EQ(job->eval("/setrgbcolor { pop pop pop } def { " + plain + " } bind type userdict /setrgbcolor undef"),
              "arraytype");
}
