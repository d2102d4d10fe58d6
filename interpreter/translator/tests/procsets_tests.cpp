// The prolog procsets: their resource comments, and each run in gs (a peer
// interpreter from scripts/install-deps.sh) alone after Translator_basic, as
// the whole prolog, and under a page that calls their procedures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "xlatfixture.h"
#include "xlatprocsets.h"

namespace {

using xlattest::Out;

struct GsRun {
    int status;
    std::string output;
};

// With a device of its own when the program sets the page device (the null device takes no PageSize).
GsRun runGs(const std::string& program, bool raster = false) {
    static int serial = 0;
    const std::string path = "/tmp/xlatprocsets-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".ps";
    std::ofstream(path, std::ios::binary) << program;
    const std::string device = raster ? "-sDEVICE=pgmraw -r36 -sOutputFile=/dev/null " : "-dNODISPLAY ";
    FILE* p = ::popen(("gs -q -dSAFER -dBATCH -dNOPAUSE " + device + path + " 2>&1").c_str(), "r");
    std::string out;
    char buf[512];
    for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = p ? ::pclose(p) : -1;
    std::remove(path.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string procsetText(int id, const char* options = "xlat") {
    Out out(options);
    EXPECT_EQ(xlatWriteProcset(&out.dev, out.dev.pageFile, id), 0);
    return out.bytes();
}

std::string prolog() {
    std::string text;
    for (int id = 0; id < XLAT_PROCSET_COUNT; ++id) text += procsetText(id);
    return text;
}

TEST(XlatProcsets, ResourceComments) {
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
        EXPECT_EQ(text.rfind(c.first, 0), 0u) << text.substr(0, 80);
        EXPECT_EQ(text.substr(text.size() - 14), "%%EndResource\n");
        const std::string plain = procsetText(c.id, "xlat;nocomments");
        EXPECT_EQ(plain, text.substr(std::strlen(c.first), text.size() - std::strlen(c.first) - 14));
    }
    for (int id = 0; id < XLAT_PROCSET_COUNT; ++id) {
        const std::string text = procsetText(id);
        const std::string head = std::string("%%BeginResource: file ") + kXlatProcsets[id].name + " ";
        EXPECT_EQ(text.rfind(head, 0), 0u) << kXlatProcsets[id].name;
        // Every procset but the first and the enciphered block works inside Transdict.
        if (id != XLAT_PS_BASIC && id != XLAT_PS_ENCRYPTEDPDF) {
            EXPECT_NE(text.find("\nTransdict begin\n"), std::string::npos) << kXlatProcsets[id].name;
        }
    }
    Out out;
    EXPECT_EQ(xlatWriteProcset(&out.dev, out.dev.pageFile, XLAT_PROCSET_COUNT), E_rangecheck);
}

TEST(XlatProcsets, EachRunsInGs) {
    const std::string basic = procsetText(XLAT_PS_BASIC);
    for (int id = 0; id < XLAT_PROCSET_COUNT; ++id) {
        SCOPED_TRACE(kXlatProcsets[id].name);
        std::string program;
        if (id != XLAT_PS_ENCRYPTEDPDF) program = basic;
        if (id == XLAT_PS_SEPARATIONS_TYPE3) program += procsetText(XLAT_PS_TYPE3);
        program += procsetText(id) + "(done) print\n";
        const GsRun r = runGs(program);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "done") << r.output;
    }
    const GsRun whole = runGs(prolog() + "(done) print\n");
    EXPECT_EQ(whole.status, 0) << whole.output;
    EXPECT_EQ(whole.output, "done");
}

// A page that calls the procedures with sample operands (some with their data after them in the file).
const char* kSamplePage = R"ps(
Transdict begin
612 792 0 stpg
/Transfonts 4 dict def /Transforms 2 dict def /Transspots 2 dict def /Transpatterns 2 dict def
/Transspaces 2 dict def Transspaces /CS1 /DeviceRGB put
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
shpg
pr
count 0 ne {(stack left) = pstack stop} if
end
(done) print
)ps";

TEST(XlatProcsets, SamplePageCallsEveryProcedure) {
    const GsRun r = runGs(prolog() + kSamplePage, true);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "done") << r.output;
}

TEST(XlatProcsets, SecondDocumentKeepsTransdict) {
    const std::string basic = procsetText(XLAT_PS_BASIC);
    const GsRun r = runGs(basic + "Transdict /version (first) put Transdict /m {(kept) print} put\n" + basic +
                          procsetText(XLAT_PS_TEXT) + "Transdict begin version print ( ) print m end\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "first kept");
}

TEST(XlatProcsets, SetcmykcolorOnlyWhereMissing) {
    const std::string basic = procsetText(XLAT_PS_BASIC);
    GsRun r = runGs(basic + "Transdict /setcmykcolor known =only\n");
    EXPECT_EQ(r.output, "false");
    // An interpreter without it: `where` answers false for the name while the prolog runs.
    r = runGs("/where {dup /setcmykcolor eq {pop false}{systemdict /where get exec} ifelse} def\n" + basic +
              "userdict /where undef Transdict /setcmykcolor known =only ( ) print\n"
              "Transdict begin 0.2 0.4 0.6 0.5 k [currentrgbcolor] end {100 mul round cvi =only ( ) print} forall\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "true 40 30 20 ");
}

// composehfont and findnearestcidfontresourcename are bound inside Transdict,
// where cl is clippath: a Type 0 font composed over a CIDFont that exists
// has that CIDFont as its one descendant.
TEST(XlatProcsets, ComposehfontComposesTheCidFontItNames) {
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
    EXPECT_EQ(r.output, "[792 612 0 0] [612 792 0 1] [792 612 0 0] ");
}

TEST(XlatProcsets, BlendUsesTheInterpretersOwn) {
    const std::string head = procsetText(XLAT_PS_BASIC);
    for (int id : {XLAT_PS_BLEND_EMULATION, XLAT_PS_BLEND_LEVEL3_EMULATION}) {
        SCOPED_TRACE(kXlatProcsets[id].name);
        GsRun r = runGs("/##_xtulnblend_## true def /##_tulnblend_## {7 {pop} repeat (own) print} def\n" + head + procsetText(id) +
                        "Transdict begin ps [0 1] 16 /linear 1 0 [1 0 0 1 0 0] /linear blnd pr "
                        "/BlendDict where {pop (emulation) print} if end\n");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "own");
        r = runGs(head + procsetText(id) +
                  "Transdict begin ps [0 1] 16 /linear 1 0 [1 0 0 1 0 0] /linear blnd pr "
                  "/BlendDict where {pop (emulation) print} if end\n");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "emulation");
    }
}

// FlxProc as the OtherSubrs call it: the seven points, the end point and the flex height on the
// stack, inside the gsave of the flex start. It restores that level, draws two curves (or one line
// when the flex is shallower than the height) and leaves the end point for the charstring's pops.
TEST(XlatProcsets, FlexProcedureDrawsCurvesOrALine) {
    const std::string head = procsetText(XLAT_PS_BASIC) + procsetText(XLAT_PS_TYPE1_FLEX);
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
