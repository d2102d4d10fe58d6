// PostScript snippets traced through the recording device: paths in device
// space after the matrix operators, clips intersected and restored, the
// painting operators, and the save and restore protocol.
#include <gtest/gtest.h>

#include "gfxtest.h"

namespace {

class TraceTest : public gfxtest::SharedJobTest {
protected:
    void SetUp() override {
        job->run("initgraphics clear");
        job->job().clearStack();
    }
    struct Case {
        const char* code;
        const char* trace;
        const char* stack;
    };
    void check(const Case* cases, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            job->run("initgraphics clear true setstrokeadjust 0.4 setflat false setoverprint");
            job->job().clearStack();
            const std::string t = job->run(cases[i].code);
            EXPECT_EQ(t, cases[i].trace) << cases[i].code << "\n" << job->job().messages;
            EXPECT_EQ(job->job().stack(), cases[i].stack) << cases[i].code;
            job->job().clearStack();
        }
    }
};

#define CHECK_CASES(arr) check(arr, sizeof(arr) / sizeof(arr[0]))

TEST_F(TraceTest, PathsInDeviceSpaceAfterMatrixOperators) {
    static const Case cases[] = {
        {"newpath 10 20 translate 0 0 moveto 5 0 lineto fill", "setpath rule=0 M 10 20 L 15 20\nfill\n", ""},
        {"newpath 2 3 scale 1 1 moveto 2 1 lineto fill", "setpath rule=0 M 2 3 L 4 3\nfill\n", ""},
        {"newpath 90 rotate 1 0 moveto 2 0 lineto fill", "setpath rule=0 M 0 1 L 0 2\nfill\n", ""},
        {"newpath [2 0 0 2 5 5] concat 1 1 moveto 2 1 lineto fill", "setpath rule=0 M 7 7 L 9 7\nfill\n", ""},
        {"newpath [1 0 0 -1 0 100] setmatrix 10 10 moveto 20 10 lineto fill", "setpath rule=0 M 10 90 L 20 90\nfill\n", ""},
        {"newpath 5 5 scale initmatrix 1 1 moveto 2 1 lineto fill", "setpath rule=0 M 1 1 L 2 1\nfill\n", ""},
        // Matrix operands leave the current transformation alone.
        {"newpath 10 10 translate 5 5 matrix translate pop 45 matrix rotate pop 0 0 moveto 1 0 lineto fill",
         "setpath rule=0 M 10 10 L 11 10\nfill\n", ""},
        {"newpath PDFDict begin 2 0 0 2 10 10 cm 1 1 m 2 2 l 3 1 4 2 5 1 c h end fill",
         "setpath rule=0 M 12 12 L 14 14 C 16 12 18 14 20 12 Z\nfill\n", ""},
        // Snapping after translate once every entry is within 1/4096 of an integer.
        {"newpath [1.00001 1 -1 1.00001 100.0001 50] concat 0 0 translate 0 0 moveto 1 0 lineto fill",
         "setpath rule=0 M 100 50 L 101 51\nfill\n", ""},
        // The relative operators move from the current point in device space.
        {"newpath 2 2 scale 1 1 moveto 1 0 rlineto 0 1 rlineto 1 1 1 2 2 2 rcurveto fill",
         "setpath rule=0 M 2 2 L 4 2 L 4 4 C 6 6 6 8 8 8\nfill\n", ""},
    };
    CHECK_CASES(cases);
}

TEST_F(TraceTest, ClipsIntersectedAndRestored) {
    static const Case cases[] = {
        {"10 10 50 50 rectclip 30 30 50 50 rectclip",
         "setpath rule=0 M 10 10 L 60 10 L 60 60 L 10 60 Z\nclip 0 nz 10-60:10..60\n"
         "setpath rule=0 M 30 30 L 80 30 L 80 80 L 30 80 Z\nclip 0 nz 30-60:30..60\n",
         ""},
        // A clip inside a rectangular clip, then restored by grestore.
        {"gsave 10 10 50 50 rectclip 20 20 moveto 40 20 lineto 20 40 lineto closepath clip grestore",
         "control 0x23 size=0\nsetpath rule=0 M 10 10 L 60 10 L 60 60 L 10 60 Z\nclip 0 nz 10-60:10..60\n"
         "setpath rule=0 M 20 20 L 40 20 L 20 40 Z\n"
         "clip 0 nz 20-21:20..40 21-22:20..39 22-23:20..38 23-24:20..37 24-25:20..36 25-26:20..35 26-27:20..34 "
         "27-28:20..33 28-29:20..32 29-30:20..31 30-31:20..30 31-32:20..29 32-33:20..28 33-34:20..27 34-35:20..26 "
         "35-36:20..25 36-37:20..24 37-38:20..23 38-39:20..22 39-40:20..21\n"
         "clip 1 nz 0-200:0..200\ncontrol 0x22 size=4\n",
         ""},
        // The second clip with the same path changes nothing and sends nothing.
        {"newpath 0 0 moveto 4 0 lineto 0 4 lineto closepath clip clip",
         "setpath rule=0 M 0 0 L 4 0 L 0 4 Z\nclip 0 nz 0-1:0..4 1-2:0..3 2-3:0..2 3-4:0..1\n", ""},
        {"newpath 0 0 moveto 20 0 lineto 20 20 lineto 0 20 lineto closepath "
         "5 5 moveto 5 15 lineto 15 15 lineto 15 5 lineto closepath eoclip newpath",
         "setpath rule=1 M 0 0 L 20 0 L 20 20 L 0 20 Z M 5 5 L 5 15 L 15 15 L 15 5 Z\n"
         "clip 0 eo 0-5:0..21 5-14:0..6,15..21 14-20:0..21\n",
         ""},
        {"clipsave 10 10 20 20 rectclip clipsave 15 15 20 20 rectclip cliprestore cliprestore",
         "setpath rule=0 M 10 10 L 30 10 L 30 30 L 10 30 Z\nclip 0 nz 10-30:10..30\n"
         "setpath rule=0 M 15 15 L 35 15 L 35 35 L 15 35 Z\nclip 0 nz 15-30:15..30\n"
         "clip 1 nz 10-30:10..30\nclip 1 nz 0-200:0..200\n",
         ""},
        // cliprestore without an entry and an unchanged clip sends nothing.
        {"gsave cliprestore grestore", "control 0x23 size=0\ncontrol 0x22 size=4\n", ""},
        {"10 10 20 20 rectclip clippath pathbbox", "setpath rule=0 M 10 10 L 30 10 L 30 30 L 10 30 Z\nclip 0 nz 10-30:10..30\n",
         "10 10 30 30"},
        {"10 10 20 20 rectclip initclip", "setpath rule=0 M 10 10 L 30 10 L 30 30 L 10 30 Z\nclip 0 nz 10-30:10..30\n"
                                          "control 0xd size=8\nclip 4 nz 0-200:0..200\n", ""},
        // An empty current path makes the clip empty; a clip of an empty clip does nothing.
        {"newpath clip 0 0 10 10 rectclip", "setpath rule=0 (shape only)\nclip 0 nz empty\n", ""},
    };
    CHECK_CASES(cases);
}

// The C-level pair devices use: a clip made between them is gone afterwards,
// the serial and nesting word come back, and only a real change is announced.
TEST_F(TraceTest, ClipSaveAndRestoreFromANode) {
    GsState* gs = job->gs();
    job->trace.clear();
    PathObj* before = gs->clip;
    const int32_t serial = gs->serial;
    const uint32_t nesting = gs->nesting;
    ASSERT_EQ(clipSave(ctx()), 0);
    EXPECT_NE(gs->serial, serial);
    EXPECT_EQ(clipRestoreFrom(ctx(), devHead(ctx())), 0);
    EXPECT_EQ(job->trace, "");  // unchanged: nothing sent
    EXPECT_EQ(gs->clip, before);
    EXPECT_EQ(gs->serial, serial);
    ASSERT_EQ(clipSave(ctx()), 0);
    ASSERT_EQ(clipSave(ctx()), 0);
    EXPECT_EQ(gs->nesting, nesting + 2);
    const std::string t = job->run("5 5 10 10 rectclip");
    EXPECT_EQ(t, "setpath rule=0 M 5 5 L 15 5 L 15 15 L 5 15 Z\nclip 0 nz 5-15:5..15\n");
    job->trace.clear();
    EXPECT_EQ(clipRestoreFrom(ctx(), devHead(ctx())), 0);
    EXPECT_EQ(job->trace, "clip 1 nz 0-200:0..200\n");
    job->trace.clear();
    EXPECT_EQ(clipRestoreFrom(ctx(), devHead(ctx())), 0);
    EXPECT_EQ(job->trace, "");
    EXPECT_EQ(gs->clip, before);
    EXPECT_EQ(gs->serial, serial);
    EXPECT_EQ(gs->nesting, nesting);
}

TEST_F(TraceTest, PaintingOperators) {
    static const Case cases[] = {
        {"0 0 moveto 10 10 lineto 20 0 lineto closepath fill currentpoint",
         "setpath rule=0 M 0 0 L 10 10 L 20 0 Z\nfill\n", ""},
        {"0 0 moveto 10 10 lineto 20 0 lineto closepath eofill", "setpath rule=1 M 0 0 L 10 10 L 20 0 Z\nfill\n", ""},
        {"3 setlinewidth 1 setlinejoin 0 0 moveto 10 10 lineto stroke",
         "setpath rule=2 M 0 0 L 10 10\nstroke width=3 cap=0 join=1 miter=10 dash=none adjust=1 ctm=[1 0 0 1 0 0]\n", ""},
        // A single zero-length line is not stroked unless caps are round.
        {"5 5 moveto 5 5 lineto stroke", "", ""},
        {"1 setlinecap 5 5 moveto 5 5 lineto stroke",
         "setpath rule=2 M 5 5 L 5 5\nstroke width=1 cap=1 join=0 miter=10 dash=none adjust=1 ctm=[1 0 0 1 0 0]\n", ""},
        {"1 2 3 4 rectfill", "setpath rule=0 M 1 2 L 4 2 L 4 6 L 1 6 Z\nfill\n", ""},
        {"[1 2 3 4 5 6 7 8] rectfill", "setpath rule=0 M 1 2 L 4 2 L 4 6 L 1 6 Z M 5 6 L 12 6 L 12 14 L 5 14 Z\nfill\n", ""},
        {"<95200008 0001 0002 0003 0004 0010 0010 0001 0001> rectfill",
         "setpath rule=0 M 1 2 L 4 2 L 4 6 L 1 6 Z M 16 16 L 17 16 L 17 17 L 16 17 Z\nfill\n", ""},
        {"1 2 3 4 [2 0 0 1 0 0] rectstroke",
         "setpath rule=2 M 1 2 L 4 2 L 4 6 L 1 6 Z\nstroke width=1 cap=0 join=0 miter=10 dash=none adjust=1 ctm=[2 0 0 1 0 0]\n",
         ""},
        {"{ 0 0 10 10 setbbox 1 1 moveto 5 5 lineto 9 1 lineto closepath } ufill",
         "setpath rule=0 M 1 1 L 5 5 L 9 1 Z\nfill\n", ""},
        {"{ 0 0 10 10 setbbox 1 1 moveto 5 5 lineto 9 1 lineto closepath } ueofill",
         "setpath rule=1 M 1 1 L 5 5 L 9 1 Z\nfill\n", ""},
        {"{ 0 0 10 10 setbbox 1 1 moveto 5 5 lineto } [2 0 0 2 0 0] ustroke",
         "setpath rule=2 M 1 1 L 5 5\nstroke width=1 cap=0 join=0 miter=10 dash=none adjust=1 ctm=[2 0 0 2 0 0]\n", ""},
        // ufill leaves the current path and point as they were.
        {"7 8 moveto { 0 0 10 10 setbbox 1 1 moveto 5 5 lineto } ufill currentpoint",
         "setpath rule=0 M 1 1 L 5 5\nfill\n", "7 8"},
        {"newpath { 0 0 10 10 setbbox 1 1 moveto 5 5 lineto } uappend currentpoint", "", "5 5"},
        {"newpath { 0 0 10 10 setbbox 1 1 moveto 5 5 lineto 7 7 moveto } uappend currentpoint", "", "7 7"},
        {"false setstrokeadjust newpath { 0 0 10 10 setbbox 1 1 moveto 5 1 lineto } ustrokepath pathbbox", "",
         "1 0.5 5 1.5"},
        // rectclip ends with newpath; rectfill leaves the current path.
        {"3 3 moveto 1 1 5 5 rectclip currentpoint", "setpath rule=0 M 1 1 L 6 1 L 6 6 L 1 6 Z\nclip 0 nz 1-6:1..6\n", ""},
        {"3 3 moveto 1 1 5 5 rectfill currentpoint", "setpath rule=0 M 1 1 L 6 1 L 6 6 L 1 6 Z\nfill\n", "3 3"},
    };
    CHECK_CASES(cases);
}

TEST_F(TraceTest, ErrorsLeaveTheOperands) {
    struct E {
        const char* code;
        const char* error;
        const char* stack;
    };
    static const E cases[] = {
        {"1 lineto", "stackunderflow", "1"},
        {"newpath 1 2 lineto", "nocurrentpoint", "1 2"},
        {"newpath 1 curveto", "nocurrentpoint", "1"},
        {"(a) 2 moveto", "typecheck", "(a) 2"},
        {"1.0 setlinecap", "typecheck", "1.0"},
        {"3 setlinejoin", "rangecheck", "3"},
        {"0.5 setmiterlimit", "rangecheck", "0.5"},
        {"[0 0] 0 setdash", "rangecheck", "[0 0] 0"},
        {"[1 -1] 0 setdash", "rangecheck", "[1 -1] 0"},
        {"1 setoverprintmode", "typecheck", "1"},
        {"[2 0 0 0 0 0] matrix invertmatrix", "undefinedresult", "[2 0 0 0 0 0] [1 0 0 1 0 0]"},
        {"1 1 [2 0 0 0 0 0] itransform", "rangecheck", "1 1 [2 0 0 0 0 0]"},
        {"5 array currentmatrix", "typecheck", "[null null null null null]"},
        {"matrix matrix 5 array concatmatrix", "rangecheck", "[1 0 0 1 0 0] [1 0 0 1 0 0] [null null null null null]"},
        {"(x) settransfer", "typecheck", "(x)"},
        {"{ 0 0 10 setbbox } uappend", "typecheck", "{0 0 10 setbbox}"},
        {"{ 0 0 10 10 1 setbbox 1 1 moveto } uappend", "typecheck", "{0 0 10 10 1 setbbox 1 1 moveto}"},
        {"[ (abcd) (\\013\\001\\003) ] uappend", "typecheck", "[(abcd) (\\013\\001\\003)]"},
        {"newpath pathbbox", "nocurrentpoint", ""},
        {"1 2 3 rectfill", "stackunderflow", "1 2 3"},
        {"[1 2 3 4 5 6] rectfill", "typecheck", "[1 2 3 4 5 6]"},
        {"currentgstate", "stackunderflow", ""},
        {"1 currentgstate", "typecheck", "1"},
        {"gstate readonly currentgstate", "invalidaccess", "-obj-"},
        {"setgstate", "stackunderflow", ""},
        {"(g) setgstate", "typecheck", "(g)"},
        {"1 gstate copy", "typecheck", "1 -obj-"},
    };
    for (const E& c : cases) {
        job->run("initgraphics clear");
        job->job().clearStack();
        job->run(c.code);
        EXPECT_EQ(job->lastError(), c.error) << c.code;
        EXPECT_EQ(job->job().stack(), c.stack) << c.code;
        job->job().clearStack();
    }
}

TEST_F(TraceTest, SaveAndRestoreRestoreEveryParameter) {
    static const Case cases[] = {
        {"gsave 3 setlinewidth 1 setlinecap 2 setlinejoin 4 setmiterlimit [2 1] 0 setdash 1 setflat false setstrokeadjust "
         "10 10 translate true setoverprint grestore "
         "currentlinewidth currentlinecap currentlinejoin currentmiterlimit currentdash currentflat currentstrokeadjust "
         "currentoverprint matrix currentmatrix",
         "control 0x23 size=0\nsetoverprint 0 fill=1 mode=0\nsetoverprint 1 fill=0 mode=0\ncontrol 0x22 size=4\n",
         "1.0 0 0 10.0 [] 0 0.400000006 true false [1.0 0.0 0.0 1.0 0.0 0.0]"},
        {"save 2 setlinewidth gsave 3 setlinewidth grestoreall currentlinewidth exch restore currentlinewidth",
         "control 0x23 size=0\ncontrol 0x23 size=0\ncontrol 0x22 size=4\ncontrol 0x7 size=0\ncontrol 0x22 size=4\n",
         "1.0 1.0"},
        // grestore with only the bottom entry restores from it and keeps it; the
        // bottom entry holds the clip and colour of the context's first state.
        {"grestoreall 5 setlinewidth grestore currentlinewidth grestore currentlinewidth",
         "clip 1 nz 0-1:0..1\n"
         "setcolour 1 DeviceGray fam=0x1 values=0000,0000,0000,0000 dev=0000,0000,0000,0000,0000,0000,0000,0000\n"
         "control 0x22 size=4\ncontrol 0x22 size=4\ncontrol 0x22 size=4\n",
         "1.0 1.0"},
        {"4 setlinewidth gstate 1 setlinewidth setgstate currentlinewidth", "", "4.0"},
        {"gstate 6 setlinewidth currentgstate 1 setlinewidth setgstate currentlinewidth", "", "6.0"},
        {"gstate 7 setlinewidth gstate exch copy 1 setlinewidth setgstate currentlinewidth", "", "7.0"},
        {"gstate 7 setlinewidth gstate copy 1 setlinewidth setgstate currentlinewidth", "", "1.0"},
        // initgraphics resets the line parameters, matrix, path and clip, not flatness or adjustment.
        {"5 setlinewidth 2 setlinejoin 0.5 setflat false setstrokeadjust 1 1 translate 1 1 moveto initgraphics "
         "currentlinewidth currentlinejoin currentflat currentstrokeadjust matrix currentmatrix",
         "control 0xd size=8\nclip 4 nz 0-200:0..200\n"
         "setcolour 0 DeviceGray fam=0x1 values=0000,0000,0000,0000 dev=0000,0000,0000,0000,fffe,fffe,fffe,0000\n",
         "1.0 0 0.5 false [1.0 0.0 0.0 1.0 0.0 0.0]"},
        // A gstate object changed under a save gets its old contents back on restore.
        {"3 setlinewidth /g gstate def save 8 setlinewidth g currentgstate pop restore 1 setlinewidth g setgstate "
         "currentlinewidth",
         "control 0x23 size=0\ncontrol 0x7 size=0\ncontrol 0x22 size=4\n", "3.0"},
    };
    CHECK_CASES(cases);
}

// A restore tells the devices of a changed transfer only under an unchanged
// halftone (a new halftone brings its transfer with it), and tells them of
// the colour after a pattern's space is sent again.
TEST_F(TraceTest, RestoreNotificationsFollowTheHalftoneAndThePattern) {
    static const Case cases[] = {
        {"gsave {1 exch sub} settransfer 60 45 {pop} setscreen grestore",
         "control 0x23 size=0\ncontrol 0x10606 size=8\n"
         "setcolour 0 DeviceGray fam=0x1 values=0000,0000,0000,0000 dev=fffe,fffe,fffe,fffe,fffe,fffe,fffe,fffe\n"
         "settransfer 0 whites=All:0000\nsethalftone 0\n"
         // The screens built, the transfer whites are made again.
         "control 0x10606 size=8\n"
         "setcolour 0 DeviceGray fam=0x1 values=0000,0000,0000,0000 dev=fffe,fffe,fffe,fffe,fffe,fffe,fffe,fffe\n"
         "settransfer 0 whites=All:0000\n"
         "setcolour 1 DeviceGray fam=0x1 values=0000,0000,0000,0000 dev=0000,0000,0000,0000,fffe,fffe,fffe,0000\n"
         "sethalftone 1\ncontrol 0x22 size=4\n",
         ""},
        {"gsave {1 exch sub} settransfer grestore",
         "control 0x23 size=0\ncontrol 0x10606 size=8\n"
         "setcolour 0 DeviceGray fam=0x1 values=0000,0000,0000,0000 dev=fffe,fffe,fffe,fffe,fffe,fffe,fffe,fffe\n"
         "settransfer 0 whites=All:0000\n"
         "setcolour 1 DeviceGray fam=0x1 values=0000,0000,0000,0000 dev=0000,0000,0000,0000,fffe,fffe,fffe,0000\n"
         "settransfer 1\ncontrol 0x22 size=4\n",
         ""},
    };
    CHECK_CASES(cases);
}

TEST_F(TraceTest, TransferFunctionsReachTheDevice) {
    static const Case cases[] = {
        {"{1 exch sub} settransfer",
         "control 0x10606 size=8\n"
         "setcolour 0 DeviceGray fam=0x1 values=0000,0000,0000,0000 dev=fffe,fffe,fffe,fffe,fffe,fffe,fffe,fffe\n"
         "settransfer 0 whites=All:0000\n",
         ""},
        {"{} settransfer currenttransfer", "setcolour 0 DeviceGray fam=0x1 values=0000,0000,0000,0000 "
                                           "dev=0000,0000,0000,0000,fffe,fffe,fffe,0000\nsettransfer 0\n", "{}"},
    };
    CHECK_CASES(cases);
}

// With DEV_SAVE_NOTICES gsave, grestore and setgstate run as device-visible steps.
TEST(TraceSaveNotices, GsaveAndGrestoreAreBracketed) {
    gfxtest::TraceJob t(DEV_SAVE_NOTICES);
    EXPECT_EQ(t.run("gsave"), "saverestore 5\ncontrol 0x23 size=0\nsaverestore 1\n");
    EXPECT_EQ(t.run("grestore"), "saverestore 7\ncontrol 0x22 size=4\nsaverestore 3\n");
    EXPECT_EQ(t.run("gstate setgstate"), "saverestore 13\nsaverestore 9\n");
}

// save and restore are bracketed the same way with their own codes, 0 and 2,
// the closing call made to the chain the restore leaves; a restore refused
// tells the devices nothing.
TEST(TraceSaveNotices, SaveAndRestoreAreBracketed) {
    gfxtest::TraceJob t(DEV_SAVE_NOTICES);
    EXPECT_EQ(t.run("save"), "saverestore 4\ncontrol 0x23 size=0\nsaverestore 0\n");
    EXPECT_EQ(t.run("restore"), "saverestore 6\ncontrol 0x7 size=0\ncontrol 0x22 size=4\nsaverestore 2\n");
    EXPECT_EQ(t.lastError(), "");
    EXPECT_EQ(t.run("1 restore"), "");
    EXPECT_EQ(t.lastError(), "typecheck");
}

// A device that does not take the call before the action ("not handled")
// still gets the action and the closing call.
TEST(TraceSaveNotices, ANotHandledAnswerBeforeTheActionGoesOn) {
    gfxtest::TraceJob t(DEV_SAVE_NOTICES);
    t.saveRestoreAnswer = [](int code) { return code & 4 ? VM_NOTHANDLED : 0; };
    const uint32_t nesting = t.gs()->nesting;
    EXPECT_EQ(t.run("gsave"), "saverestore 5\ncontrol 0x23 size=0\nsaverestore 1\n");
    EXPECT_EQ(t.lastError(), "");
    EXPECT_NE(t.gs()->nesting, nesting);
    EXPECT_EQ(t.run("grestore"), "saverestore 7\ncontrol 0x22 size=4\nsaverestore 3\n");
    EXPECT_EQ(t.gs()->nesting, nesting);
}

// With DEV_RASTER an empty path goes to the device as the shared empty shape.
TEST(TraceRaster, EmptyPathsAsShapes) {
    gfxtest::TraceJob t(DEV_RASTER);
    EXPECT_EQ(t.run("newpath clip"), "setshape rule=0 empty\nclip 0 nz empty\n");
    EXPECT_EQ(t.run("initclip clippath 0 0 moveto fill"),
              "control 0xd size=8\nclip 4 nz 0-200:0..200\nsetpath rule=0 M 0 0 L 200 0 L 200 200 L 0 200 Z\nfill\n");
}

}  // namespace
