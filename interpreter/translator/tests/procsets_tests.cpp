// The prolog procsets: their resource comments, and each run in gs (a peer
// interpreter from scripts/install-deps.sh) alone after Translator_basic, as
// the whole prolog, and under a page that calls their procedures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "xlatfixture.h"
#include "xlatprocsets.h"
#include "xlatrender.h"

namespace {

using xlattest::Out;

// What one gs process gave back. The tests compare both members exactly, so a stray warning fails
// a test just as a PostScript error does.
struct GsRun {
    // The exit code of gs, or -1 when the pipe could not be opened or gs ended by a signal rather
    // than by exiting.
    int status;
    // Standard output and standard error together, in the order they reached the pipe.
    std::string output;
};

// With a device of its own when the program sets the page device (the null device takes no PageSize).
GsRun runGs(const std::string& program, bool raster = false) {
    // Together with the process id this gives each call its own file name, so neither a second run
    // in one test nor a test process running in parallel overwrites a program still being read.
    static int serial = 0;
    const std::string path = "/tmp/xlatprocsets-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".ps";
    // The stream is a temporary, destroyed at the end of this statement, so the program is flushed
    // and closed before gs opens it. Binary mode keeps line ends and image data byte for byte.
    std::ofstream(path, std::ios::binary) << program;
    // The device options stand before the file name because gs handles its arguments in order. The
    // raster goes to /dev/null: these runs are judged by their messages and exit code, while
    // rendered pixels are compared through xlattest::gsRender.
    const std::string device = raster ? "-sDEVICE=pgmraw -r36 -sOutputFile=/dev/null " : "-dNODISPLAY ";
    // -q drops the start-up banner and -dBATCH makes gs leave after the file instead of waiting at
    // its prompt. 2>&1 brings the error messages into the text that is compared.
    FILE* p = ::popen(("gs -q -dSAFER -dBATCH -dNOPAUSE " + device + path + " 2>&1").c_str(), "r");
    std::string out;
    char buf[512];
    // Reads until gs closes its end, which also keeps a long error report from filling the pipe
    // and blocking gs. A null p skips the loop, leaving the output empty.
    for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose waits for gs to end, so the program file can be removed only after this line.
    const int status = p ? ::pclose(p) : -1;
    std::remove(path.c_str());
    // pclose returns a wait status, not an exit code: on Linux an exit code of 1 arrives as 256,
    // and WEXITSTATUS turns it back into 1. The -1 of a failed popen does not count as a normal
    // exit there and stays -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The text of one procset, written through a fresh Out, so the bytes hold nothing from an earlier
// call. The options string goes to Out unchanged; ResourceComments uses it to turn the comments
// off.
std::string procsetText(int id, const char* options = "xlat") {
    Out out(options);
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so cannot be
    // used in a function that returns a string. On failure the test is marked failed and whatever
    // was written is still returned.
    EXPECT_EQ(xlatWriteProcset(&out.dev, out.dev.pageFile, id), 0);
    return out.bytes();
}

// Every procset a document can carry: one of the two pattern procsets (the
// level 1 one has tests of its own).
std::string prolog() {
    std::string text;
    // Ascending id order is the load order. XLAT_PS_BASIC has to come ahead of the procsets that
    // open Transdict, since they expect that dictionary to exist.
    for (int id = 0; id < XLAT_PROCSET_COUNT; ++id)
        if (id != XLAT_PS_PATTERN_LEVEL1) text += procsetText(id);
    return text;
}

TEST(XlatProcsets, ResourceComments) {
    // The exact opening lines, version numbers included, for four procsets. The second loop checks
    // just the name part, for the whole table.
    const struct {
        int id;
        const char* first;
    } cases[] = {
        {XLAT_PS_BASIC, "%%BeginResource: file Translator_basic 2.1 0\n"},
        {XLAT_PS_IMAGE_LEVEL2, "%%BeginResource: file Translator_image_level2 2.2 0\n"},
        {XLAT_PS_BLEND_EMULATION, "%%BeginResource: file Tuln_blend_emulation 2.1 0\n"},
        {XLAT_PS_ENCRYPTEDPDF, "%%BeginResource: file Translator_EncryptedPDF 2.1 0\n"},
    };
    for (const auto& c : cases) {
        const std::string text = procsetText(c.id);
        // rfind with position 0 can match nowhere but at the start, so this is a prefix test that
        // does not search the rest of the text.
        EXPECT_EQ(text.rfind(c.first, 0), 0u) << text.substr(0, 80);
        // 14 is the length of the closing line: two percent signs, the 11 letters of EndResource
        // and the newline.
        EXPECT_EQ(text.substr(text.size() - 14), "%%EndResource\n");
        const std::string plain = procsetText(c.id, "xlat;nocomments");
        // Without comments the output must be the same bytes minus the first and last lines, so
        // the option may not alter the PostScript between them.
        EXPECT_EQ(plain, text.substr(std::strlen(c.first), text.size() - std::strlen(c.first) - 14));
    }
    for (int id = 0; id < XLAT_PROCSET_COUNT; ++id) {
        const std::string text = procsetText(id);
        const std::string head = std::string("%%BeginResource: file ") + kXlatProcsets[id].name + " ";
        EXPECT_EQ(text.rfind(head, 0), 0u) << kXlatProcsets[id].name;
        // Every procset but the first and the enciphered block works inside Transdict.
        if (id != XLAT_PS_BASIC && id != XLAT_PS_ENCRYPTEDPDF) {
            // The newlines on both sides ask for the phrase on a line of its own; the same words
            // inside a longer line would not count.
            EXPECT_NE(text.find("\nTransdict begin\n"), std::string::npos) << kXlatProcsets[id].name;
        }
    }
    Out out;
    // XLAT_PROCSET_COUNT is one past the last valid id, the smallest value that the range check
    // must refuse.
    EXPECT_EQ(xlatWriteProcset(&out.dev, out.dev.pageFile, XLAT_PROCSET_COUNT), E_rangecheck);
}

// A PostScript error ends the program before its last line, so "done" as the entire output shows
// both that the procset ran to its end and that it printed nothing itself.
TEST(XlatProcsets, EachRunsInGs) {
    const std::string basic = procsetText(XLAT_PS_BASIC);
    for (int id = 0; id < XLAT_PROCSET_COUNT; ++id) {
        SCOPED_TRACE(kXlatProcsets[id].name);
        std::string program;
        // The enciphered block gets no basic procset ahead of it, so it has to run without
        // Transdict.
        if (id != XLAT_PS_ENCRYPTEDPDF) program = basic;
        // The Type 3 separations procset is run with the Type 3 procset loaded between it and the
        // basic one, the one case here with a second prerequisite.
        if (id == XLAT_PS_SEPARATIONS_TYPE3) program += procsetText(XLAT_PS_TYPE3);
        program += procsetText(id) + "(done) print\n";
        const GsRun r = runGs(program);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "done") << r.output;
    }
    // The procsets one after another in a single interpreter, which shows up clashes that the
    // separate runs above cannot.
    const GsRun whole = runGs(prolog() + "(done) print\n");
    EXPECT_EQ(whole.status, 0) << whole.output;
    EXPECT_EQ(whole.output, "done");
}

// A page that calls the procedures with sample operands (some with their data after them in the file).
const char* kSamplePage = R"ps(
Transdict begin
612 792 0 stpg
/Transfonts 4 dict def /Transforms 2 dict def /Transspots 2 dict def /Transpatterns 2 dict def
/Transspaces 2 dict def Transspaces /CS1 /DeviceRGB put Transspaces /CS2 [/Separation (Gold) /DeviceCMYK {0 0.3 1 0 stdtinttransform}] put
/Transimages 2 dict def /Transscreens 2 dict def Transscreens /Cyan {} put
ps
mark /aa 1 /bb {1 add} /dp /dup !! 1 dp p2 mark /aa 2 /dd 3 !? aa 1 ne {(aa redefined) = stop} if 1 bb 2 ne {stop} if
3 dcspc 1 0 0 setcolor 1 dcspc 0 setcolor 4 dcspc 0 0 0 1 setcolor
ms mr
10 10 m 20 10 l 30 30 rl 40 40 50 50 60 60 c 1 1 2 2 3 3 rc C
10 10 m 5 h 5 v 20 20 30 30 x 40 40 50 50 y 1 2 3 4 hv 1 2 3 4 vh n
0 0 100 100 re f 0 0 50 50 rea f* 0 0 10 10 re s
0.5 sg 0.5 g 1 0 0 r 0 1 0 0 k
1 i 0 j 0 J 10 M 1 w [] 0 d q Q matrix currentmatrix sm
[1 0 0 1 0 0] rm 1 1 rs 0 rr ri O o /CS1 tsscs 1 0 0 setcolor /RelativeColorimetric fscr om1 om0
/tmp 2 ^ currentdict end Transdict /tmp get ne {stop} if
[1 2] 0 5 ,, 0 get 5 ne {stop} if
1 2 __ p3 1 2 3 2 # p4 /zz 5 ~ 1 2 $ p2 [1] R pop {1} + pop 1 2 3 3 1 @ p3 {} sthftn
q 0 0 10 10 re F Q q 0 0 10 10 re F* Q q 0 0 10 10 re S Q q 0 0 10 10 re S* Q
0 0 10 10 re =b 0 0 10 10 re =b* 0 0 10 10 re {0 g} b 0 0 10 10 re {0 g} b*
0 0 10 10 re {0 g} +f 0 0 10 10 re {0 g} +f* 0 0 10 10 re {0 g} +s
0 0 10 10 re {0 g} {1 g} +b 0 0 10 10 re {0 g} {1 g} +b* 0 0 10 10 re {0 g} {1 g} *b 0 0 10 10 re {0 g} {1 g} *b*
0 0 10 10 re {0 g} {1 g} {0.5 g} ^b 0 0 10 10 re {0 g} {1 g} {0.5 g} ^b* n
q 0 0 10 10 re =B Q q 0 0 10 10 re =B* Q q 0 0 10 10 re {0 g} B Q q 0 0 10 10 re {0 g} B* Q
q 0 0 10 10 re {0 g} {1 g} +B Q q 0 0 10 10 re {0 g} {1 g} +B* Q q 0 0 10 10 re {0 g} {1 g} *B Q
q 0 0 10 10 re {0 g} {1 g} *B* Q q 0 0 10 10 re {0 g} {1 g} {0 g} ^B Q q 0 0 10 10 re {0 g} {1 g} {0 g} ^B* Q
q 0 0 10 10 re {0 g} +F Q q 0 0 10 10 re {0 g} +F* Q q 0 0 10 10 re {0 g} +S Q q 0 0 10 10 re {0 g} +S* Q
(newpath 0 0 moveto showpage) [1 0 0 1 0 0] eps
Transfonts begin /F1 StandardEncoding /Helvetica rf /F2 /Courier ff end
[32 /space /a 65 /B] StandardEncoding E dup 33 get /a ne {stop} if pop
/Helvetica_Narrow ffnt pop
12 /F1 Tf 10 10 m (abc) T 1 (abc) Tj 0 32 1 (a b) Tx 0 0 32 1 0 (a b) Ty 10 20 (abc) TX 1 2 3 4 (abc) TY
0 32 1 [(ab) -100 (cd)] TK [(ab) 100 (cd)] TJ [12 0 0 12 0 0] /F2 Tf (x) chp n 0 0 m /a Tg
Transt3procs begin
/T3 << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /Encoding StandardEncoding
 /CharProcs << /.notdef {500 0 cw} /a {500 0 0 0 500 500 cd 0 0 500 500 re f} >>
 /BuildGlyph {Transdict begin Transt3procs begin TransBuildGlyph end end}
 /BuildChar {1 index /Encoding get exch get 1 index /BuildGlyph get exec} >> definefont pop
/T3 findfont 20 scalefont setfont 0 0 m (ab) show
<< /CharProcs << 0 {} >> >> 5 Trans10BuildGlyph {0.5 0 0 0 setcmykcolor} t3c
end
Transforms /Fm1 << /FormType 1 /BBox [0 0 10 10] /Matrix [1 0 0 1 0 0] /PaintProc {pop 0 0 5 5 re f} >> put
[1 0 0 1 0 0] /Fm1 ef
2 2 8 /rdh img1
00ff00ff
2 2 3 /rdh cimg1
ff000000ff000000ffffffff
8 2 /rdh msk1
ff00
4 2 8 /rdhenc img1
0000000400ff00ff 000100028080
mark /ASCIIHexDecode 1 0 2 2 1 img
00ff00ff>
mark /ASCIIHexDecode [0 1 8] 0 1 2 2 1 img
00ff00ff>
mark /ASCIIHexDecode 0 8 2 msk
ff00>
Transimages /I1 /ASCIIHexDecode << >> rimgd
00ff00ff>
put
1 0 2 2 1 /I1 rimg 1 0 2 2 1 /I1 rimg
[1 0 0 1 0 0] 8 2 [8 0 0 2 0 0] <ff00> ilmsk
[1 0 0 1 0 0] << /ImageType 1 /Width 8 /Height 2 /ImageMatrix [8 0 0 2 0 0] /BitsPerComponent 1 /Decode [0 1]
 /DataSource <ff00> >> ilcmsk
[1 0 0 1 0 0] 2 2 8 [2 0 0 2 0 0] <00ff00ff> ilimg
[1 0 0 1 0 0] 1 1 8 [1 0 0 1 0 0] <ff0000> false 3 ilcimg
setdct (Cyan) 1 ink inkno 1 ne {stop} if
[0 1 0 0 (Spot)] 0.5 setcustomcolor 0.25 setseparationgray 0.5 sg
/Spot2 0 0 1 0 fcc Transspots /S1 [1 0 0 0 (S1)] put 0.5 /S1 cc
0.5 0.1 0.2 0.3 0.4 stdtinttransform 0.2 ne {stop} if p3
Transpatterns /P1 << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10
 /PaintProc {pop 0 0 5 5 re f} >> put
Transpatterns /P2 << /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10
 /PaintProc {pop 0 0 5 5 re f} >> put
[1 0 0 1 0 0] /P1 msp1 0 0 20 20 re f /DeviceRGB setcolorspace 1 0 0 [1 0 0 1 0 0] /P2 msp3 0 0 20 20 re f
2.4 ptr 2 ne {stop} if 0.1 ptr 1 ne {stop} if [1 0 0 1 0.4 2.6] dosnap 5 get 3 ne {stop} if
[0 1] 16 /linear 1 0 [100 0 0 100 0 0] /linear blnd
[1 0 0 0 0 1] 8 /linear 3 0 [100 0 0 100 0 0] /radial blnd
<00ff00ff> 4 /custom 1 0 [100 0 0 100 0 0] /linear blnd
<fe00fe80> 6 /custom2 1 0 [100 0 0 100 0 0] /linear blnd
2 2 8 /rdh [0 1 0 0 (M)] ccimg1
00ff00ff
mark /ASCIIHexDecode 1 0 2 2 (S1) ccimg
00ff80ff>
mark /ASCIIHexDecode [1 0 8] 0 0 2 2 (S1) ccimg
00ff80ff>
/Transhifis 5 ^ 0 1 1 0 (Orange) 1 (Red) 0.5 2 (OrangeH) fhc end
(OrangeH) 0.5 hfc Transhifis (OrangeH) get 0.25 sethificolor 1 2 3 4 0 (H2) findhificolor 4 get (H2) ne {stop} if
mark /ASCIIHexDecode 1 0 2 2 (OrangeH) hfimg
00ff80ff>
2 2 8 [2 0 0 2 0 0] {<00ff80ff>} Transhifis (OrangeH) get hificolorimage
[0 1] 16 /linear (S1) 0 [100 0 0 100 0 0] /linear cblnd
[0 1] 16 /linear /CS2 0 [100 0 0 100 0 0] /linear rblnd
shpg
pr
count 0 ne {(stack left) = pstack stop} if
end
(done) print
)ps";

// The sample page checks itself: where a result can be tested it compares and calls stop, and
// before its end it requires an empty operand stack, so a procedure that leaves or eats an operand
// keeps "done" from being printed. Procedures that read their data from the program file, such as
// img1, take the lines right after the call; new calls must not come between. The raster device is
// needed because stpg sets the page size.
TEST(XlatProcsets, SamplePageCallsEveryProcedure) {
    const GsRun r = runGs(prolog() + kSamplePage, true);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "done") << r.output;
}

// The painting procedures against the plain operators their tables name: each item is drawn once
// through the prolog and once without it, and gs renders the two pages alike.
TEST(XlatProcsets, PaintingProceduresRenderAsThePlainOperators) {
    // Each pair must paint the same marks. The plain side spells out what the short names mean: a
    // b c d hv is a 0 b c b d rcurveto, so 20 0 30 40 becomes 20 0 0 30 0 40, and vh is 0 a b c d
    // c, so 20 30 40 10 becomes 0 20 30 40 10 40. Numbers in a TJ array are thousandths, so -5
    // moves by -0.005. In the radial blend the first three numbers are the colour at the rim and
    // the next three the change towards the centre: red 1 0 0 plus -1 0 1 gives blue 0 0 1.
    const struct {
        const char* what;
        const char* prolog;
        const char* plain;
    } items[] = {
        {"path and fill", "10 10 m 100 10 l 100 60 l C 0.2 g f",
         "newpath 10 10 moveto 100 10 lineto 100 60 lineto closepath 0.2 setgray fill"},
        {"curves", "0 0 1 r 6 w 120 10 m 150 90 180 10 x 200 80 230 60 y 20 0 30 40 hv 20 30 40 10 vh s",
         "0 0 1 setrgbcolor 6 setlinewidth newpath 120 10 moveto 120 10 150 90 180 10 curveto 200 80 230 60 230 60 curveto "
         "20 0 0 30 0 40 rcurveto 0 20 30 40 10 40 rcurveto stroke"},
        {"rectangles", "330 10 430 60 rea 1 0 0 r f 450 10 60 50 re 0 1 0 r f* 450 10 m 40 h 40 v 0 g 2 w s",
         "newpath 330 10 moveto 430 10 lineto 430 60 lineto 330 60 lineto closepath 1 0 0 setrgbcolor fill "
         "newpath 450 10 moveto 60 0 rlineto 0 50 rlineto -60 0 rlineto closepath 0 1 0 setrgbcolor eofill "
         "450 10 moveto 40 0 rlineto 0 40 rlineto 0 setgray 2 setlinewidth stroke"},
        {"line state", "8 w 1 J 1 j 4 M [12 6] 0 d 20 100 m 200 140 l 1 0 1 r s",
         "8 setlinewidth 1 setlinecap 1 setlinejoin 4 setmiterlimit [12 6] 0 setdash newpath 20 100 moveto 200 140 lineto "
         "1 0 1 setrgbcolor stroke"},
        {"fill then stroke", "0.7 g 10 w 230 90 100 60 re {1 0 0 r} b 360 90 100 60 re =b",
         "0.7 setgray 10 setlinewidth newpath 230 90 100 60 re gsave fill grestore 1 0 0 setrgbcolor stroke "
         "newpath 360 90 100 60 re gsave fill grestore stroke"},
        {"paints with their colours", "q 8 w 0.5 g 20 180 100 60 re {0 0 1 r} {0 1 0 r} *b Q"
         " q 8 w 0.5 g 150 180 100 60 re {0 0 1 r} {1 0 0 r} {0 1 0 r} ^b Q q 8 w 280 180 100 60 re {1 1 0 r} +s Q",
         "gsave 8 setlinewidth 0.5 setgray 20 180 100 60 re gsave fill grestore 0 1 0 setrgbcolor "
         "gsave 0 0 1 setrgbcolor stroke grestore stroke grestore "
         "gsave 8 setlinewidth 0.5 setgray 150 180 100 60 re gsave gsave 0 0 1 setrgbcolor fill grestore fill grestore "
         "0 1 0 setrgbcolor gsave 1 0 0 setrgbcolor stroke grestore stroke grestore "
         "gsave 8 setlinewidth 280 180 100 60 re gsave 1 1 0 setrgbcolor stroke grestore stroke grestore"},
        {"clips", "q 410 180 m 500 180 l 455 260 l C W 0 1 0 r 400 170 110 100 re f Q"
         " q 20 270 100 100 re 45 295 50 50 re W* 0 0 1 r 0 260 200 120 re f Q"
         " q 0.3 g 150 270 80 80 re F 1 0 0 r 140 260 40 40 re f Q q 2 w 250 270 80 80 re S 0 0 1 r 240 260 40 40 re f Q",
         "gsave newpath 410 180 moveto 500 180 lineto 455 260 lineto closepath clip newpath 0 1 0 setrgbcolor "
         "400 170 110 100 rectfill grestore gsave newpath 20 270 100 100 re 45 295 50 50 re eoclip newpath 0 0 1 setrgbcolor "
         "0 260 200 120 rectfill grestore gsave 0.3 setgray newpath 150 270 80 80 re gsave fill grestore clip newpath "
         "1 0 0 setrgbcolor 140 260 40 40 rectfill grestore gsave 2 setlinewidth newpath 250 270 80 80 re gsave stroke grestore "
         "clip newpath 0 0 1 setrgbcolor 240 260 40 40 rectfill grestore"},
        {"text", "Transfonts begin /F1 StandardEncoding /Helvetica rf end 30 /F1 Tf 0 g 20 400 m (Show) T 3 (ashow) Tj"
         " 20 440 m [(AB) -5 (CD)] TJ 4 32 2 (a b c) Tx",
         "/Helvetica findfont 30 scalefont setfont 0 setgray 20 400 moveto (Show) show 3 0 (ashow) ashow 20 440 moveto (AB) show "
         "-0.005 0 rmoveto (CD) show 4 0 32 2 0 (a b c) awidthshow"},
        {"images", "q 20 480 translate 60 60 scale 2 2 8 /rdh img1\n00ff80c0\nQ"
         " q 100 480 translate 60 60 scale 3 dcspc mark /ASCIIHexDecode 1 0 2 2 3 img\nff000000ff000000ffffff00>\nQ"
         " q 180 480 translate 60 60 scale 0 0 1 r 8 2 /rdh msk1\nf00f\nQ",
         "gsave 20 480 translate 60 60 scale 2 2 8 [2 0 0 2 0 0] <00ff80c0> image grestore "
         "gsave 100 480 translate 60 60 scale << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] "
         "/ImageMatrix [2 0 0 2 0 0] /DataSource <ff000000ff000000ffffff00> >> /DeviceRGB setcolorspace image grestore "
         "gsave 180 480 translate 60 60 scale 0 0 1 setrgbcolor 8 2 true [8 0 0 2 0 0] <f00f> imagemask grestore"},
        {"pattern", "[1 0 0 1 0 0] /P1 msp1 260 480 120 60 re f",
         "/Pattern setcolorspace Transpatterns /P1 get matrix makepattern setcolor 260 480 120 60 rectfill"},
        {"blends", "[0 1] 128 /linear 1 0 [150 0 0 60 400 480] /linear blnd"
         " [1 0 0 -1 0 1] 128 /linear 3 0 [60 0 0 60 100 640] /radial blnd",
         "gsave [150 0 0 60 400 480] concat 0 0 1 1 rectclip << /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 1 0] "
         "/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >> shfill grestore "
         "gsave [60 0 0 60 100 640] concat << /ShadingType 3 /ColorSpace /DeviceRGB /Coords [0 0 0 0 0 1] "
         "/Function << /FunctionType 2 /Domain [0 1] /C0 [0 0 1] /C1 [1 0 0] /N 1 >> >> shfill grestore"},
    };
    // Both pages share this pattern dictionary, so the pattern item differs in msp1 against
    // makepattern and not in the cell. Red and blue squares in opposite corners of the 20-unit
    // cell make a shifted or mirrored tiling visible.
    const std::string patterns =
        "/Transpatterns 2 dict def Transpatterns /P1 << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] "
        "/XStep 20 /YStep 20 /PaintProc {pop 1 0 0 setrgbcolor 0 0 10 10 rectfill 0 0 1 setrgbcolor 10 10 10 10 rectfill} >> put\n";
    // The dictionaries are defined inside Transdict and ahead of ps, before any item looks
    // something up in them. The text item adds its font to Transfonts itself.
    std::string through = prolog() + "Transdict begin /Transfonts 4 dict def\n" + patterns + "ps\n";
    // The reference page has no prolog: its only procedure is the rectangle path.
    const std::string plainHead =
        patterns + "/re {4 2 roll moveto 1 index 0 rlineto 0 exch rlineto neg 0 rlineto closepath} def\n";
    // plainHead stays unchanged because the loop at the end starts a new page from it for each
    // item. In re, the roll brings x and y to the top for moveto and leaves width and height: 230
    // 90 100 60 starts at (230, 90), goes right 100, up 60, left 100 and closes.
    std::string plain = plainHead;
    for (const auto& item : items) {
        // The q and Q, like gsave and grestore on the plain side, keep one item's colour, line
        // width, font and clip from reaching the next.
        through += std::string("q ") + item.prolog + "\nQ\n";
        plain += std::string("gsave ") + item.plain + " grestore\n";
    }
    through += "shpg pr end\n";
    plain += "showpage\n";
    // At 72 dpi one PostScript unit is one pixel, so the coordinates in the table can be read
    // directly as pixel positions.
    const std::vector<xlattest::Raster> a = xlattest::gsRender(through, 72), b = xlattest::gsRender(plain, 72);
    // gs runs a second time here only when the check fails, since the text after a gtest macro is
    // evaluated just for a failure. It supplies the interpreter's own error message, which a
    // missing raster does not.
    ASSERT_EQ(a.size(), 1u) << runGs(through, true).output;
    ASSERT_EQ(b.size(), 1u) << runGs(plain, true).output;
    // Two blank pages would agree perfectly, so the reference must first prove that it has marks.
    // The count is of colour bytes, not pixels: a pure red pixel has two bytes other than 255 and
    // counts twice.
    size_t marked = 0;
    for (uint8_t v : b[0].rgb) marked += v != 255;
    EXPECT_GT(marked, b[0].rgb.size() / 10);
    // A threshold rather than equality, because curves, blends and glyph positions may round
    // differently on the two routes. With a peak of 255, 35 dB is a root mean square difference of
    // about 4.5 levels.
    EXPECT_GE(xlattest::psnrBox4(a[0], b[0]), 35.0);
    // Each item on its own, so that a fault in a small one is not lost in the page.
    for (const auto& item : items) {
        SCOPED_TRACE(item.what);
        // The item is drawn here without the surrounding q and Q, on a page that shpg and pr
        // finish straight after it.
        const std::vector<xlattest::Raster> one =
            xlattest::gsRender(prolog() + "Transdict begin /Transfonts 4 dict def\n" + patterns + "ps\n" + item.prolog +
                                   "\nshpg pr end\n",
                               72);
        const std::vector<xlattest::Raster> ref = xlattest::gsRender(
            plainHead + "gsave " + item.plain + " grestore showpage\n",
            72);
        ASSERT_EQ(one.size(), 1u);
        ASSERT_EQ(ref.size(), 1u);
        EXPECT_GE(xlattest::psnrBox4(one[0], ref[0]), 35.0);
    }
}

// Custom-colour and HiFi colour fills and images against their CMYK equivalents filled plainly:
// an image of 2 x 2 samples (0 the full tint, 255 none) over a 100-point square.
TEST(XlatProcsets, CustomAndHifiColoursPaintTheirCmykEquivalents) {
    // The procsets that every case loads. What a single case needs besides is added in the loop,
    // ahead of the procset under test.
    const std::string head = procsetText(XLAT_PS_BASIC) + procsetText(XLAT_PS_IMAGE_LEVEL2) + procsetText(XLAT_PS_CUSTOM_COLOUR);
    // The names the bodies refer to. S1 is a spot colour equivalent to pure magenta. OrangeH is a
    // HiFi colour with the CMYK equivalent 0 1 1 0, made of Orange at 1 and Red at 0.5, and the
    // expected pages use that equivalent. CS2 is a separation space whose tint scales 0 0.3 1 0.
    // The closing translate matches the one at the head of the plain page.
    const std::string resources =
        "Transdict begin /Transspots 2 dict def Transspots (S1) [0 1 0 0 (S1)] put "
        "/Transhifis 5 ^ 0 1 1 0 (Orange) 1 (Red) 0.5 2 (OrangeH) fhc end /Transspaces 2 dict def Transspaces /CS1 /DeviceRGB put "
        "Transspaces /CS2 [/Separation (Gold) /DeviceCMYK {0 0.3 1 0 stdtinttransform}] put ps 100 100 translate\n";
    // The reference for a linear blend: a level 3 axial shading over the unit square, enlarged to
    // 100 points by concat. With /N 1 the function runs evenly from c0 to c1, both given as
    // PostScript arrays with one number for each component of the space.
    const auto axial = [](const char* space, const char* c0, const char* c1) {
        return std::string("[100 0 0 100 0 0] concat 0 0 1 1 rectclip << /ShadingType 2 /ColorSpace ") + space +
               " /Coords [0 0 1 0] /Function << /FunctionType 2 /Domain [0 1] /C0 " + c0 + " /C1 " + c1 + " /N 1 >> >> shfill";
    };
    // Samples 00 ff / 80 ff: the lower left square full, the upper left at the tint 127/255.
    const auto squares = [](const char* cmyk) {
        // Two samples over 100 points make squares of 50. The first rectangle uses the colour set
        // before this text, the second the one passed in. The right-hand samples are ff, no tint,
        // so nothing is drawn there and the page stays white. The first row lies at the bottom
        // because the image matrix does not flip.
        return std::string("0 0 50 50 rectfill ") + cmyk + " 0 50 50 50 rectfill";
    };
    // plain is a std::string because the two helpers above build it at run time. The blend arrays
    // hold a start and a change: [0.2 0.8] runs from 0.2 to 0.2 + 0.8 = 1, so with CS2 it starts
    // at 0.2 times 0 0.3 1 0, which is 0 0.06 0.2 0, and ends at 0 0.3 1 0.
    const struct {
        const char* what;
        int procset;
        const char* body;
        std::string plain;
    } cases[] = {
        {"ccimg", XLAT_PS_CUSTOM_COLOUR_IMAGE_LEVEL2, "100 100 scale mark /ASCIIHexDecode 1 0 2 2 (S1) ccimg\n00ff80ff>\n",
         "0 1 0 0 setcmykcolor " + squares("0 0.502 0 0 setcmykcolor")},
        {"customcolorimage", XLAT_PS_CUSTOM_COLOUR_IMAGE_LEVEL2,
         "100 100 scale 2 2 8 [2 0 0 2 0 0] {<00ff80ff>} [0 0 1 0 (Y)] customcolorimage\n",
         "0 0 1 0 setcmykcolor " + squares("0 0 0.502 0 setcmykcolor")},
        // On gs's RGB raster the transfer functions act on red, green and blue after the conversion,
        // so the emulation's full magenta is the pure one.
        {"ccimg1", XLAT_PS_CUSTOM_COLOUR_IMAGE_LEVEL1, "100 100 scale 2 2 8 /rdh [0 1 0 0 (M)] ccimg1\n00ff00ff\n",
         "1 0 1 setrgbcolor " + squares("1 0 1 setrgbcolor")},
        {"hfc", XLAT_PS_HIFI_COLOUR, "(OrangeH) 0.5 hfc 0 0 50 100 rectfill (OrangeH) 1 hfc 0 0 25 25 rectfill",
         "0 0.5 0.5 0 setcmykcolor 0 0 50 100 rectfill 0 1 1 0 setcmykcolor 0 0 25 25 rectfill"},
        {"hfimg", XLAT_PS_HIFI_COLOUR_IMAGE_LEVEL2, "100 100 scale mark /ASCIIHexDecode 1 0 2 2 (OrangeH) hfimg\n00ff80ff>\n",
         "0 1 1 0 setcmykcolor " + squares("0 0.502 0.502 0 setcmykcolor")},
        {"hificolorimage", XLAT_PS_HIFI_COLOUR_IMAGE_LEVEL2,
         "100 100 scale 2 2 8 [2 0 0 2 0 0] {<00ff80ff>} Transhifis (OrangeH) get hificolorimage\n",
         "0 1 1 0 setcmykcolor " + squares("0 0.502 0.502 0 setcmykcolor")},
        {"cblnd", XLAT_PS_CUSTOM_COLOUR_BLEND_EMULATION, "[0 1] 128 /linear (S1) 0 [100 0 0 100 0 0] /linear cblnd",
         axial("/DeviceCMYK", "[0 0 0 0]", "[0 1 0 0]")},
        {"rblnd", XLAT_PS_CUSTOM_COLOUR_BLEND_EMULATION, "[0.2 0.8] 128 /linear /CS2 0 [100 0 0 100 0 0] /linear rblnd",
         axial("/DeviceCMYK", "[0 0.06 0.2 0]", "[0 0.3 1 0]")},
        {"cblnd level 3", XLAT_PS_CUSTOM_COLOUR_BLEND_LEVEL3_EMULATION,
         "[0.2 0.8] 128 /linear (S1) 0 [100 0 0 100 0 0] /linear cblnd", axial("/DeviceCMYK", "[0 0.2 0 0]", "[0 1 0 0]")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // gs has a customcolorimage of its own: hidden while the prolog runs, so that the procset defines one.
        std::string through = "/where {dup /customcolorimage eq {pop false}{systemdict /where get exec} ifelse} def\n" + head;
        // The level 1 image procset comes after the level 2 one in head, so where both define a
        // name the level 1 definition is the one in force for this case.
        if (c.procset == XLAT_PS_CUSTOM_COLOUR_IMAGE_LEVEL1) through += procsetText(XLAT_PS_IMAGE_LEVEL1);
        // Each custom-colour blend procset is loaded on top of the plain blend procset of its own
        // kind, so these two lines must keep the pairs matched.
        if (c.procset == XLAT_PS_CUSTOM_COLOUR_BLEND_EMULATION) through += procsetText(XLAT_PS_BLEND_EMULATION);
        if (c.procset == XLAT_PS_CUSTOM_COLOUR_BLEND_LEVEL3_EMULATION) through += procsetText(XLAT_PS_BLEND_LEVEL3_EMULATION);
        // The resources text calls fhc in every case, so the HiFi procset is loaded for all of
        // them. It is left out here when it is itself the one under test, as the next line then
        // adds it.
        if (c.procset != XLAT_PS_HIFI_COLOUR) through += procsetText(XLAT_PS_HIFI_COLOUR);
        // The altered where has to be in force while the procset looks for customcolorimage and
        // gone before the resources and the body run, hence the undef between them.
        through += procsetText(c.procset) + "userdict /where undef\n" + resources + c.body + "\nshpg pr end\n";
        const std::string plain = "100 100 translate " + c.plain + " showpage\n";
        const std::vector<xlattest::Raster> a = xlattest::gsRender(through, 72), b = xlattest::gsRender(plain, 72);
        ASSERT_EQ(a.size(), 1u) << runGs(through, true).output;
        ASSERT_EQ(b.size(), 1u);
        EXPECT_GE(xlattest::psnrBox4(a[0], b[0]), 35.0);
    }
    // Where the printer has its own, the procsets keep it.
    for (int id : {XLAT_PS_CUSTOM_COLOUR_IMAGE_LEVEL1, XLAT_PS_CUSTOM_COLOUR_IMAGE_LEVEL2}) {
        // Here where is left alone, so the procset finds the operator of gs and must add no entry
        // of its own to Transdict. =only prints without a newline, which lets the output be
        // compared exactly.
        const GsRun r = runGs(head + procsetText(id) + "Transdict /customcolorimage known =only\n");
        EXPECT_EQ(r.output, "false") << kXlatProcsets[id].name;
    }
}

// Transdict is made once with a fixed size, and a level 1 printer's dictionaries
// do not grow: everything the procsets, the set-up's resource dictionaries and
// the page procedures define in it must fit the size it is made with.
TEST(XlatProcsets, TransdictHoldsEverythingDefinedInIt) {
    // gs enlarges a full dictionary by itself, so an overflow raises no error in this run. The
    // test therefore reads the declared size out of the PostScript text and compares it with the
    // number of entries at the end.
    const std::string basic = procsetText(XLAT_PS_BASIC);
    const std::string made = "userdict /Transdict ";
    size_t at = basic.find(made);
    // The phrase can also occur where no size follows, so the search moves on until a digit comes
    // next. The cast is needed because isdigit is undefined for a negative char. If no such place
    // exists, at ends as npos and the assertion below stops the test before it is used as an
    // index.
    while (at != std::string::npos && !std::isdigit(static_cast<unsigned char>(basic[at + made.size()])))
        at = basic.find(made, at + 1);
    ASSERT_NE(at, std::string::npos);
    // atoi stops at the first character that is not a digit, so text such as "250 dict" would give
    // 250.
    const int declared = std::atoi(basic.c_str() + at + made.size());
    // Both pattern procsets (a document carries one), every resource
    // dictionary of the set-up, then the sample page (page and EPS saves).
    const std::string program = prolog() + "Transdict begin /Transiccspaces 1 ^ end /Transtones 1 ^ end /Transtransfers 1 ^ end "
                                "/Transfunctions 1 ^ end end\n" +
                                kSamplePage + procsetText(XLAT_PS_PATTERN_LEVEL1) + "( ) print Transdict length =only\n";
    // The raster device again, since the program contains the sample page and its stpg call.
    const GsRun r = runGs(program, true);
    EXPECT_EQ(r.status, 0) << r.output;
    // An ASSERT because the number is read from offset 5, just past "done ". The word comes from
    // the sample page, the blank and the count from the end of the program.
    ASSERT_EQ(r.output.rfind("done ", 0), 0u) << r.output;
    const int defined = std::atoi(r.output.c_str() + 5);
    // Guards the comparison below: atoi gives 0 for text that is not a number, and 0 would pass
    // any upper limit.
    EXPECT_GT(defined, 100);
    EXPECT_LE(defined, declared) << "Transdict is made with " << declared << " entries";
}

// Two entries of Transdict are overwritten with markers, then the basic procset runs again as it
// would for a second document in the same job. If it rebuilt the dictionary or defined its entries
// anew, version and m would no longer give "first" and "kept". The text procset that follows must
// leave them alone too.
TEST(XlatProcsets, SecondDocumentKeepsTransdict) {
    const std::string basic = procsetText(XLAT_PS_BASIC);
    const GsRun r = runGs(basic + "Transdict /version (first) put Transdict /m {(kept) print} put\n" + basic +
                          procsetText(XLAT_PS_TEXT) + "Transdict begin version print ( ) print m end\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "first kept");
}

TEST(XlatProcsets, SetcmykcolorOnlyWhereMissing) {
    const std::string basic = procsetText(XLAT_PS_BASIC);
    // gs has setcmykcolor, so the basic procset must not put a version of its own in front of it.
    GsRun r = runGs(basic + "Transdict /setcmykcolor known =only\n");
    EXPECT_EQ(r.output, "false");
    // An interpreter without it: `where` answers false for the name while the prolog runs.
    r = runGs("/where {dup /setcmykcolor eq {pop false}{systemdict /where get exec} ifelse} def\n" + basic +
              "userdict /where undef Transdict /setcmykcolor known =only ( ) print\n"
              "Transdict begin 0.2 0.4 0.6 0.5 k [currentrgbcolor] end {100 mul round cvi =only ( ) print} forall\n");
    EXPECT_EQ(r.status, 0) << r.output;
    // The replacement multiplies by the black part instead of adding it: for 0.2 0.4 0.6 0.5, red
    // is (1 - 0.2) times (1 - 0.5) = 0.4, green 0.3 and blue 0.2. Adding black first would give 30
    // 10 0. The procedure prints each value as a rounded percentage.
    EXPECT_EQ(r.output, "true 40 30 20 ");
}

// composehfont and findnearestcidfontresourcename are bound inside Transdict,
// where cl is clippath: a Type 0 font composed over a CIDFont that exists
// has that CIDFont as its one descendant.
TEST(XlatProcsets, ComposehfontComposesTheCidFontItNames) {
    // CF0 is a minimal CIDFont registered as a resource by the run itself, so the result does not
    // depend on the fonts installed. The composed font is left on the operand stack, where the
    // last line reads the length of FDepVector and the name of its first entry.
    const GsRun r = runGs(
        prolog() +
        "/CF0 20 dict begin /CIDFontName /CF0 def /CIDFontType 0 def /FontType 9 def "
        "/CIDSystemInfo 3 dict dup begin /Registry (Adobe) def /Ordering (Identity) def /Supplement 0 def end def "
        "/FontMatrix [1 0 0 1 0 0] def /FontBBox [0 0 1000 1000] def /CIDCount 2 def /FDBytes 1 def /GDBytes 2 def "
        "/CIDMapOffset 0 def /FDArray [<< /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] /Private << /lenIV -1 >> >>] def "
        "/GlyphData <00000900000900000E8BF8880D0E> def currentdict end /CIDFont defineresource pop\n"
        "Transdict begin /T /Identity-H /Serif /Identity /Adobe [/CF0] composehfont end\n"
        "/FDepVector get dup length =only ( ) print 0 get /CIDFontName get =only\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "1 CF0");
}

TEST(XlatProcsets, StpgWithOnlySetpageparams) {
    const std::string basic = procsetText(XLAT_PS_BASIC);
    const GsRun r = runGs("/languagelevel {1} def /setpagedevice {/setpagedevice /undefined signalerror} def\n"
                          "statusdict /setpageparams {4 array astore ==only ( ) print} put\n" +
                          basic + "Transdict begin 612 792 1 stpg 612 792 0 stpg 612 792 3 stpg end\n");
    EXPECT_EQ(r.status, 0) << r.output;
    // With a last operand of 1 or 3 the width and height change places and the fourth value is 0;
    // with 0 they keep their order and the fourth value is 1.
    EXPECT_EQ(r.output, "[792 612 0 0] [612 792 0 1] [792 612 0 0] ");
}

TEST(XlatProcsets, BlendUsesTheInterpretersOwn) {
    const std::string head = procsetText(XLAT_PS_BASIC);
    for (int id : {XLAT_PS_BLEND_EMULATION, XLAT_PS_BLEND_LEVEL3_EMULATION}) {
        SCOPED_TRACE(kXlatProcsets[id].name);
        // The stub drops seven operands, the number blnd is called with: ramp, steps,
        // interpolation name, component count, flag, matrix and shape. "own" as the whole output
        // also shows that BlendDict was not defined, so the emulation did not load.
        GsRun r = runGs("/##_xtulnblend_## true def /##_tulnblend_## {7 {pop} repeat (own) print} def\n" + head + procsetText(id) +
                        "Transdict begin ps [0 1] 16 /linear 1 0 [1 0 0 1 0 0] /linear blnd pr "
                        "/BlendDict where {pop (emulation) print} if end\n");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "own");
        // The same call without the interpreter's names. The blend itself prints nothing, so the
        // presence of BlendDict is the sign that the emulation was set up.
        r = runGs(head + procsetText(id) +
                  "Transdict begin ps [0 1] 16 /linear 1 0 [1 0 0 1 0 0] /linear blnd pr "
                  "/BlendDict where {pop (emulation) print} if end\n");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "emulation");
    }
}

TEST(XlatProcsets, CustomColourBlendsUseTheInterpretersOwnInTheirSpace) {
    const std::string head = procsetText(XLAT_PS_BASIC) + procsetText(XLAT_PS_CUSTOM_COLOUR);
    // The final currentcolorspace shows whether cblnd and rblnd put back the space that was
    // current when they were called. CS1 is an Indexed space, which has one component, so rblnd
    // has to pass 1 where the caller gave /CS1.
    const std::string call =
        "Transdict begin /Transspots 1 dict def Transspots (S1) [0 1 0 0 (S1)] put /Transspaces 1 dict def "
        "Transspaces /CS1 [/Indexed /DeviceRGB 1 <ff000000ff00>] put ps "
        "[0 1] 16 /linear (S1) 0 [1 0 0 1 0 0] /linear cblnd [0 1] 16 /linear /CS1 0 [1 0 0 1 0 0] /linear rblnd pr "
        "currentcolorspace 0 get =only end\n";
    for (int id : {XLAT_PS_CUSTOM_COLOUR_BLEND_EMULATION, XLAT_PS_CUSTOM_COLOUR_BLEND_LEVEL3_EMULATION}) {
        SCOPED_TRACE(kXlatProcsets[id].name);
        // The operator sees the shape on top and, where blnd has its component count, the spot's key
        // (cblnd) or 1 (rblnd).
        const GsRun r = runGs("/##_xtulnblend_## true def /##_tulnblend_## {dup =only ( ) print 3 index ==only ( ) print "
                              "7 {pop} repeat currentcolorspace 0 get =only ( ) print} def\n" +
                              head + procsetText(id) + call);
        // Counting from 0 at the top of the stack, the operands are shape, matrix, flag and then
        // the colour, which is why the stub reads 3 index. It prints these before it drops the
        // seven operands.
        EXPECT_EQ(r.status, 0) << r.output;
        // Each blend in its own space, and the caller's space afterwards.
        EXPECT_EQ(r.output, "linear (S1) Separation linear 1 Indexed DeviceGray");
    }
}

// FlxProc as the OtherSubrs call it: the seven points, the end point and the flex height on the
// stack, inside the gsave of the flex start. It restores that level, draws two curves (or one line
// when the flex is shallower than the height) and leaves the end point for the charstring's pops.
TEST(XlatProcsets, FlexProcedureDrawsCurvesOrALine) {
    const std::string head = procsetText(XLAT_PS_BASIC) + procsetText(XLAT_PS_TYPE1_FLEX);
    // The line width is 3 outside the gsave and 7 inside, so reading 3 afterwards proves that
    // FlxProc restored the outer level. The seven points are followed by the end point as y then
    // x, and it comes back the same way, so x prints first. The path's top tells the two results
    // apart: above 100 the curves were drawn, otherwise a line. The last values are the path's
    // left edge and the stack depth, which must be 0.
    const std::string call =
        "Transdict begin /fx {/fd exch def 3 setlinewidth newpath 100 100 moveto gsave currentpoint newpath moveto "
        "7 setlinewidth 150 100 110 100 130 110 150 110 170 110 190 100 200 100 100 200 fd FlxProc "
        "=only ( ) print =only ( ) print currentlinewidth cvi =only ( ) print "
        "pathbbox 100 gt {(curve)}{(line)} ifelse print pop pop cvi =only ( ) print count =only (;) print} def\n"
        "50 fx 2000 fx end\n";
    GsRun r = runGs(head + call);
    EXPECT_EQ(r.status, 0) << r.output;
    // The depth of 10 pixels is above 50 hundredths, below 2000.
    EXPECT_EQ(r.output, "200 100 3 curve100 0;200 100 3 line100 0;");
    // The printer's own procedure when its internaldict has one.
    r = runGs("/internaldict {pop << /FlxProc {17 {pop} repeat (own) print 0 0} >>} def\n" + head +
              "Transdict begin 17 {0} repeat FlxProc pop pop end\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "own");
}

}  // namespace

// E, as the font writer puts it ("[differences] base E"): the result always
// has 256 codes, and a code out of 0..255 in the differences is skipped, not an error.
TEST(XlatProcsets, EncodingFromBaseAndDifferences) {
    // Names after a number take consecutive codes, so 65 /bullet /Adieresis fills 65 and 66. In
    // the second row 300 and -1 are skipped together with their names, while 66 still takes
    // effect. In the third the base has just two entries, and the codes beyond it become .notdef.
    // The expected text gives the length, then codes 65, 66, 32 and 67.
    const struct {
        const char* operands;
        const char* expected;
    } cases[] = {
        {"[65 /bullet /Adieresis] StandardEncoding", "256 bullet Adieresis space C"},
        {"[300 /bullet -1 /x 66 /y] StandardEncoding", "256 A y space C"},
        {"[67 /z] [/a /b]", "256 .notdef .notdef .notdef z"},
    };
    // Just the two procsets that E needs, which also shows that it does not rely on a later one.
    const std::string prologText = procsetText(XLAT_PS_BASIC) + procsetText(XLAT_PS_TEXT);
    for (const auto& c : cases) {
        const GsRun r = runGs(prologText + "Transdict begin " + c.operands +
                              " E end dup length =only ( ) print dup 65 get =only ( ) print dup 66 get =only ( ) print"
                              " dup 32 get =only ( ) print 67 get =only\n");
        EXPECT_EQ(r.status, 0) << c.operands << ": " << r.output;
        EXPECT_EQ(r.output, c.expected) << c.operands;
    }
}

// The vertical form composes a Type 0 font as the horizontal one does; the CMap gives the writing mode.
TEST(XlatProcsets, Composevfont2ComposesAVerticalFont) {
    // The same small CIDFont as in the composehfont test, now under Identity-V. A font without
    // WMode is printed as 0, the horizontal mode, so the 1 expected below can come only from the
    // font itself.
    const GsRun r = runGs(
        prolog() +
        "/CF0 20 dict begin /CIDFontName /CF0 def /CIDFontType 0 def /FontType 9 def "
        "/CIDSystemInfo 3 dict dup begin /Registry (Adobe) def /Ordering (Identity) def /Supplement 0 def end def "
        "/FontMatrix [1 0 0 1 0 0] def /FontBBox [0 0 1000 1000] def /CIDCount 2 def /FDBytes 1 def /GDBytes 2 def "
        "/CIDMapOffset 0 def /FDArray [<< /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] /Private << /lenIV -1 >> >>] def "
        "/GlyphData <00000900000900000E8BF8880D0E> def currentdict end /CIDFont defineresource pop\n"
        "Transdict begin /V /Identity-V /Serif /Identity /Adobe [/CF0] composevfont2 end\n"
        "dup /WMode known {dup /WMode get}{0} ifelse =only ( ) print /FDepVector get 0 get /CIDFontName get =only\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "1 CF0");
}

// A missing CIDFont is replaced by the first substitute its ordering has,
// and the message names both.
TEST(XlatProcsets, AMissingCidFontIsReportedAndReplaced) {
    // HeiseiMin-W3 is registered by the run under the Japan1 ordering, while the name asked for is
    // not. The name that findnearestcidfontresourcename returns is printed after the message, so
    // the output shows both what the user is told and what the caller gets.
    const GsRun r = runGs(
        prolog() +
        "/HeiseiMin-W3 20 dict begin /CIDFontName /HeiseiMin-W3 def /CIDFontType 0 def /FontType 9 def "
        "/CIDSystemInfo 3 dict dup begin /Registry (Adobe) def /Ordering (Japan1) def /Supplement 0 def end def "
        "/FontMatrix [1 0 0 1 0 0] def /FontBBox [0 0 1000 1000] def /CIDCount 2 def /FDBytes 1 def /GDBytes 2 def "
        "/CIDMapOffset 0 def /FDArray [<< /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] /Private << /lenIV -1 >> >>] def "
        "/GlyphData <00000900000900000E8BF8880D0E> def currentdict end /CIDFont defineresource pop\n"
        "Transdict begin /Serif /Japan1 /Adobe /NoSuchMincho-W9 findnearestcidfontresourcename end dup length string cvs print\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "%%[ NoSuchMincho-W9 not found, using HeiseiMin-W3 ]%%\nHeiseiMin-W3");
}

// The prolog runs on printers that have standard PostScript only: no procset
// calls a name only one interpreter has (min, max and =only are not operators).
TEST(XlatProcsets, NoProcsetCallsANonStandardOperator) {
    // A name counts only between white space, braces, brackets or the ends of the text, so "{a
    // min}" is caught while "/min" and "minimum" are not. The lookahead leaves the closing
    // delimiter unread. The test programs in this file may use =only, because they run in gs
    // alone.
    const std::regex token(R"((^|[\s{}\[\]])(min|max|=only)(?=$|[\s{}\[\]]))");
    for (int id = 0; id < XLAT_PROCSET_COUNT; ++id) {
        const std::string text = procsetText(id);
        std::smatch m;
        // Group 2 is the name without its delimiter, so the message says which word was found and
        // in which procset.
        EXPECT_FALSE(std::regex_search(text, m, token)) << kXlatProcsets[id].name << ": " << m.str(2);
    }
}
