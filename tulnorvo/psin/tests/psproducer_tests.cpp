// Constructs of real producers' PostScript through the PostScript input: a
// gstate object alive at the end of the job, gray images after a 1-bit one,
// fonts re-encoded under their own names, systemdict's access, page-device
// keys the distiller lacks, font substitution, images in pattern cells, the
// encode filters, the colour and number operators prologs probe.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "distiller.h"
#include "kplerror.h"
#include "kplstream.h"
#include "kpltempstore.h"
#include "psinput.h"
#include "psjobtest.h"
#include "tulnpage.h"
#include "tulnorvo.h"
#include "tulntest.h"

namespace TulnOrvo::test {
namespace {

using KPL::test::errorCodeOf;

const std::string kSuite = "Olvand PDF Output Test Suite";

std::string job(const std::string& body) {
    return "%!PS-Adobe-3.0\n%%Title: " + kSuite + "\n%%EndComments\n[ /Title (" + kSuite + ") /DOCINFO pdfmark\n" +
           "<< /PageSize [200 100] >> setpagedevice\n" + body;
}

// ASCII85 text of bytes, 72 characters a line.
std::string ascii85(const std::string& bytes) {
    std::string out;
    size_t line = 0;
    auto put = [&](char c) {
        out += c;
        if (++line == 72) {
            out += '\n';
            line = 0;
        }
    };
    for (size_t i = 0; i < bytes.size(); i += 4) {
        const size_t n = std::min<size_t>(4, bytes.size() - i);
        uint32_t word = 0;
        for (size_t k = 0; k < 4; ++k) word = word << 8 | (k < n ? uint8_t(bytes[i + k]) : 0u);
        if (word == 0 && n == 4) {
            put('z');
            continue;
        }
        char digits[5];
        for (int k = 4; k >= 0; --k) {
            digits[k] = char('!' + word % 85);
            word /= 85;
        }
        for (size_t k = 0; k < n + 1; ++k) put(digits[k]);
    }
    return out;
}

// A check that fails ends the job with undefined, its name the offending command:
//   { test } (name) check
const std::string kCheck = "/check { exch exec { pop } { cvn cvx exec } ifelse } bind def\n";

struct Outcome {
    int open = 0;        // the open's error code
    int job = 0;         // the job's own error, raised by throwJobError
    std::string text;    // the messages of both
    uint32_t pages = 0;
    int content = 0;     // the first error of making the pages' content
};

class PSProducerTest : public PSJobTest {
protected:
    Outcome run(const std::string& bytes) {
        Outcome o;
        KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPostScript, nullptr);
        KPL::shared_ptr<IDocumentAssembly> assembly;
        std::string text;
        o.open = errorCodeOf([&] { assembly = input->open(memory(bytes)); }, &text);
        o.text = text;
        if (o.open == 0) {
            o.pages = assembly && assembly->documentExists(0) ? assembly->getDocument(0)->getNumPages() : 0;
            for (uint32_t p = 0; p < o.pages && !o.content; ++p) {
                o.content = errorCodeOf([&] { assembly->getDocument(0)->getPage(p)->getContent(); }, &text);
                if (o.content) o.text += text;
            }
            o.job = errorCodeOf([&] { dynamic_cast<IPSInput&>(*input).throwJobError(); }, &text);
            o.text += text;
        }
        return o;
    }
    std::string distil(const std::string& bytes) { return PSJobTest::distil(bytes, false, false, nullptr); }
};

// A gstate object still held when the job ends keeps the distiller's device
// node: the instance's teardown freed systemdict before that node restored the
// operators it intercepts into it.
TEST_F(PSProducerTest, AGstateObjectAliveAtTheEndOfTheJob) {
    const char* const cases[] = {
        "/G gstate def 10 10 50 50 rectfill showpage\n",
        "/G gstate def userdict /G undef 10 10 50 50 rectfill showpage\n",
        "userdict /PDFR_InitialGS gstate put gsave 1 0 0 setrgbcolor PDFR_InitialGS setgstate 10 10 50 50 rectfill showpage\n",
        "true setglobal /G gstate def false setglobal save /H gstate def H currentgstate pop 10 10 50 50 rectfill showpage\n",
    };
    for (const char* body : cases) {
        SCOPED_TRACE(body);
        const Outcome o = run(job(body));
        EXPECT_EQ(o.open, 0) << o.text;
        EXPECT_EQ(o.job, 0) << o.text;
    }
}

// The distiller's copy of a page request made inside a save outlives the
// restore (as every gs-written page does it): the copy is kept in global VM,
// not in the local VM the restore takes back (the job's end released freed
// memory; the sanitizer build sees it).
TEST_F(PSProducerTest, APageRequestInsideASaveOutlivesItsRestore) {
    const char* const cases[] = {
        "save << /PageSize [300 200] >> setpagedevice 10 10 50 50 rectfill showpage restore\n",
        "save << /PageSize [300 200] /HWResolution [72 72] /Policies << /PageSize 0 >> >> setpagedevice "
        "10 10 50 50 rectfill showpage restore 20 20 5 5 rectfill showpage\n",
    };
    for (const char* body : cases) {
        SCOPED_TRACE(body);
        const Outcome o = run(job(body));
        EXPECT_EQ(o.open, 0) << o.text;
        EXPECT_EQ(o.job, 0) << o.text;
    }
}

// The pdfmarks of a job made inside a save its restore takes back: through the PostScript input,
// whose job wrapping keeps the user's save from covering global VM, the restore takes back only
// the job's local VM, and what the distiller kept of the job's own values (a named array's
// elements, a marked-content property list, a destination's view, the pairs of each mark) must be
// its own copy (the sanitizer build sees the freed memory otherwise). The same jobs through the
// distiller alone, where the save covers global VM, are the distiller's own tests.
TEST_F(PSProducerTest, MarksMadeInsideASaveOutliveItsRestore) {
    struct Case {
        const char* body;
        const char* has;  // a piece of the PDF the job distils to, or ""
    };
    const Case cases[] = {
        {"save [ /Name (n) /FS << /F (f) >> /EMBED pdfmark restore 10 10 50 50 rectfill showpage\n", "(n)"},
        {"save [ /Label (L) /PAGELABEL pdfmark restore 10 10 50 50 rectfill showpage\n", "/PageLabels"},
        {"save [ /_objdef {s} /type /stream /OBJ pdfmark [ {s} (data) /PUT pdfmark restore 10 10 50 50 rectfill "
         "showpage\n",
         ""},
        {"save [ /_objdef {d} /type /dict /OBJ pdfmark restore [ {d} << /B (b) >> /PUT pdfmark 10 10 5 5 rectfill "
         "showpage\n",
         "/B(b)"},
        {"save [ /Title (o) /_objdef {o} /OUT pdfmark restore 10 10 50 50 rectfill showpage\n", "/Title(o)"},
        {"[ /_objdef {a} /type /array /OBJ pdfmark [ {a} 3 (pre) /PUT pdfmark save [ {a} 1 (in) /PUT pdfmark "
         "[ {a} 4 [(x) [(y)]] /PUTINTERVAL pdfmark restore /keep 300 array def 0 1 299 { keep exch 4 string put } "
         "for [ {Catalog} << /A {a} >> /PUT pdfmark 10 10 5 5 rectfill showpage\n",
         "[null(in) null(pre)(x)[(y)]]"},
        {"10 10 5 5 rectfill save [ /T << /A (x) /B [(y)] >> /BDC pdfmark restore [ /EMC pdfmark showpage\n",
         "/T <</A(x)/B[(y)]>>BDC"},
        {"save [ /Dest /d /Page 1 /View [/XYZ (s) [(t)] null] /DEST pdfmark [ /Rect [0 0 9 9] /Contents (c) /ANN "
         "pdfmark [ /Title (a) /Rect [0 0 1 1] /ARTICLE pdfmark restore /keep 300 array def "
         "0 1 299 { keep exch 4 string put } for 10 10 5 5 rectfill showpage\n",
         "/XYZ(s)[(t)] null]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Outcome o = run(job(c.body));
        EXPECT_EQ(o.open, 0) << o.text;
        EXPECT_EQ(o.job, 0) << o.text;
        EXPECT_EQ(o.pages, 1u) << o.text;
        EXPECT_EQ(o.content, 0) << o.text;
        if (*c.has) {
            const std::string pdf = distil(job(c.body));
            EXPECT_NE(pdf.find(c.has), std::string::npos) << pdf;
        }
    }
}

// What a command prints (its standard error after it); -1 when it cannot be run.
int runCommand(const std::string& command, std::string* out) {
    out->clear();
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out->append(buf, n);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A real producer's marks inside its page saves: groff's pdfmark macros write each page inside
// "/level0 save def ... level0 restore", the bookmark and the named destinations inside them;
// the outline and the destinations come out whole, and qpdf checks the file.
TEST_F(PSProducerTest, GroffBookmarksInsideItsPageSaves) {
    const std::string base = "/tmp/psgroff-" + std::to_string(::getpid());
    std::FILE* f = std::fopen((base + ".ms").c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(".pdfbookmark 1 \"Chapter One\"\n.NH 1\nChapter One\n.PP\nHello world.\n"
               ".pdfhref O 1 \"Second\"\n.bp\n.pdfhref M second\n.PP\nPage two.\n",
               f);
    std::fclose(f);
    std::string log;
    ASSERT_EQ(runCommand("groff -Tps -ms -mpdfmark " + base + ".ms > " + base + ".ps", &log), 0) << log;
    std::string ps;
    if (std::FILE* in = std::fopen((base + ".ps").c_str(), "rb")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) ps.append(buf, n);
        std::fclose(in);
    }
    ASSERT_NE(ps.find("level0 save def"), std::string::npos) << "the pages are inside saves";
    ASSERT_NE(ps.find("/OUT pdfmark"), std::string::npos);
    const std::string pdf = distil(ps);
    if (std::FILE* out = std::fopen((base + ".pdf").c_str(), "wb")) {
        std::fwrite(pdf.data(), 1, pdf.size(), out);
        std::fclose(out);
    }
    EXPECT_EQ(runCommand("qpdf --check " + base + ".pdf", &log), 0) << log;
    EXPECT_EQ(runCommand("qpdf --json --json-key=outlines " + base + ".pdf", &log), 0) << log;
    EXPECT_NE(log.find("\"Chapter One\""), std::string::npos) << log;
    EXPECT_EQ(runCommand("pdfinfo -dests " + base + ".pdf", &log), 0) << log;
    for (const char* name : {"\"pdf:bm1\"", "\"pdf:bm2\"", "\"second\""})
        EXPECT_NE(log.find(name), std::string::npos) << name << " in " << log;
    for (const char* ext : {".ms", ".ps", ".pdf"}) std::remove((base + ext).c_str());
}

struct GrayImage {
    int bits = 0;
    std::string samples;
};

// The DeviceGray image XObjects of an uncompressed PDF, in file order.
std::vector<GrayImage> grayImages(const std::string& pdf) {
    std::vector<GrayImage> all;
    for (size_t at = 0; (at = pdf.find("/Subtype/Image", at)) != std::string::npos; ++at) {
        const size_t open = pdf.rfind("<<", at), close = pdf.find(">>\nstream\n", at);
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string dict = pdf.substr(open, close - open);
        if (dict.find("/ColorSpace/DeviceGray") == std::string::npos || dict.find("/Filter") != std::string::npos)
            continue;
        GrayImage g;
        const size_t b = dict.find("/BitsPerComponent ");
        const size_t l = dict.find("/Length ");
        if (b == std::string::npos || l == std::string::npos) continue;
        g.bits = std::stoi(dict.substr(b + 18));
        g.samples = pdf.substr(close + 10, size_t(std::stoul(dict.substr(l + 8))));
        all.push_back(g);
    }
    return all;
}

// After a 1-bit image (drawn as a stencil over its white outline) the next
// gray image of the job was written at 1 bit: the two-valued request stayed.
TEST_F(PSProducerTest, GrayImagesAfterAOneBitImageKeepTheirSamples) {
    const std::string oneBit = "gsave 10 10 translate 40 40 scale 4 4 1 [4 0 0 4 0 0] {<a050a050>} image grestore\n";
    const std::string place = "gsave 60 10 translate 80 20 scale ";
    const std::string expanded = std::string("\x00\x55\x88\xff", 4);
    struct Case {
        const char* name;
        std::string gray;
        std::string samples;
    } cases[] = {
        {"procedure, 8 bits", place + "4 1 8 [4 0 0 1 0 0] {<00558aff>} image grestore\n", std::string("\x00\x55\x8a\xff", 4)},
        {"string, 8 bits", place + "4 1 8 [4 0 0 1 0 0] <00558aff> image grestore\n", std::string("\x00\x55\x8a\xff", 4)},
        {"dictionary, 8 bits",
         place + "/DeviceGray setcolorspace << /ImageType 1 /Width 4 /Height 1 /BitsPerComponent 8 /Decode [0 1] "
                 "/ImageMatrix [4 0 0 1 0 0] /DataSource <00558aff> >> image grestore\n",
         std::string("\x00\x55\x8a\xff", 4)},
        {"4 bits", place + "4 1 4 [4 0 0 1 0 0] {<058f>} image grestore\n", expanded},
        {"2 bits", place + "4 1 2 [4 0 0 1 0 0] {<1b>} image grestore\n", std::string("\x00\x55\xaa\xff", 4)},
        {"next page", "showpage " + place + "4 1 8 [4 0 0 1 0 0] {<00558aff>} image grestore\n",
         std::string("\x00\x55\x8a\xff", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<GrayImage> images = grayImages(distil(job(oneBit + c.gray + "showpage\n")));
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].bits, 8);
        EXPECT_EQ(images[0].samples, c.samples);
    }
}

// Each job runs its checks and makes a page; a check that fails ends it with
// its name as the offending command.
struct CheckCase {
    const char* name;
    std::string body;
};

const std::string kReencode =
    "/Times-Roman dup findfont dup length dict begin { 1 index /FID ne { def } { pop pop } ifelse } forall "
    "/Encoding ISOLatin1Encoding def currentdict end definefont pop\n";

// graphviz's prolog re-encodes the base fonts under their own names: findfont
// must find the job's font again, not the resource instance behind the name.
TEST_F(PSProducerTest, AFontDefinedUnderABaseFontsNameIsFoundAgain) {
    const Outcome o = run(job(kCheck + kReencode + "{ /Times-Roman findfont /Encoding get 226 get /acircumflex eq } (reencoded) check\n" +
                              "10 10 5 5 rectfill showpage\n"));
    EXPECT_EQ(o.job, 0) << o.text;
    const std::string pdf = distil(job(kReencode + "/Times-Roman findfont 20 scalefont setfont 10 10 moveto (cr\\342me) show showpage\n"));
    EXPECT_NE(pdf.find("226/acircumflex"), std::string::npos);
}

TEST_F(PSProducerTest, TheJobSeesSystemdictReadOnly) {
    // psutils' PStoPS procset: a name found in a dictionary it may write is replaced there, else defined in userdict.
    const std::string pstops =
        "userdict begin [/letter /a4 /setpagedevice] { dup where { dup wcheck { exch {} put } { pop {} def } ifelse } "
        "{ pop } ifelse } forall\n"
        "/setpagedevice { pop } bind 1 index where { dup wcheck { 3 1 roll put } { pop def } ifelse } { def } ifelse end\n";
    const std::vector<CheckCase> cases = {
        {"wcheck", "{ systemdict wcheck not } (systemdict-writable) check\n"},
        {"put", "{ { systemdict /foo 1 put } stopped } (systemdict-put-accepted) check\n"},
        {"PStoPS", pstops + "{ userdict /setpagedevice known } (pstops-idiom) check "
                   "{ systemdict /setpagedevice get type /operatortype eq } (systemdict-changed) check\n"},
        {"user objects", "{ 1 (u) defineuserobject 1 execuserobject (u) eq } (user-objects) check\n"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(job(kCheck + c.body + "10 10 5 5 rectfill showpage\n"));
        EXPECT_EQ(o.job, 0) << o.text;
        EXPECT_EQ(o.pages, 1u);
    }
}

// enscript's duplex jobs: keys the distiller has no use for are ignored, the page size is still set.
TEST_F(PSProducerTest, PageDeviceKeysTheDistillerLacksAreIgnored) {
    for (const char* key : {"/Duplex false", "/Duplex true /Tumble false", "/Collate true", "/MediaType (Plain)",
                            "/MediaColor (white)", "/FooBar 1"}) {
        SCOPED_TRACE(key);
        const Outcome o = run(job(kCheck + "<< " + key + " >> setpagedevice << /PageSize [300 150] " + key +
                                  " >> setpagedevice\n{ currentpagedevice /PageSize get aload pop 150 eq exch 300 eq and } "
                                  "(page-size) check 10 10 5 5 rectfill showpage\n"));
        EXPECT_EQ(o.job, 0) << o.text;
        EXPECT_EQ(o.pages, 1u);
    }
}

// The set-up's $error /SubstituteFont names the font that stands for one the job lacks.
TEST_F(PSProducerTest, AFontOutsideTheBaseSetIsSubstituted) {
    const Outcome o = run(job(kCheck + "{ /Arial findfont /FontName get /NimbusMonoPS-Regular eq } (arial) check\n"
                                       "{ /TimesNewRoman findfont 12 scalefont setfont 10 10 moveto (Text) show true } (tnr) check\n"
                                       "{ /Arial /Font resourcestatus not } (resourcestatus) check showpage\n"));
    EXPECT_EQ(o.job, 0) << o.text;
    EXPECT_EQ(o.pages, 1u);
    // Without a substitute procedure, or with one that names a font there is not, the font stays undefined.
    for (const char* proc : {"$error /SubstituteFont undef", "$error /SubstituteFont { pop /NoSuchFont } put",
                             "$error /SubstituteFont { } put"}) {
        SCOPED_TRACE(proc);
        const Outcome bad = run(job(std::string(proc) + "\n10 10 5 5 rectfill showpage /Arial findfont\n"));
        EXPECT_EQ(bad.job, KPL::KPL_ERR_INTERNAL_RIP);
        EXPECT_NE(bad.text.find("undefinedresource"), std::string::npos) << bad.text;
    }
}

// cairo's surface patterns: a PaintType 1 cell that paints an image. The
// cell began in the colour of the content painting with the pattern, the
// pattern itself, and installing it before the image ran the cell again.
TEST_F(PSProducerTest, AnImageInsideAPatternCell) {
    for (const char* paint : {"2 2 8 [2 0 0 2 0 0] <ff000000ff000000ffffff00> false 3 colorimage",
                              "2 2 8 [2 0 0 2 0 0] <00ff00ff> image",
                              "0 0 1 1 rectstroke 2 2 8 [2 0 0 2 0 0] <00ff00ff> image"}) {
        SCOPED_TRACE(paint);
        const Outcome o = run(job(std::string("<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 "
                                              "/YStep 20 /PaintProc { pop 20 20 scale ") +
                                  paint + " } >> matrix makepattern setpattern 10 10 80 80 rectfill showpage\n"));
        EXPECT_EQ(o.open, 0) << o.text;
        EXPECT_EQ(o.job, 0) << o.text;
        EXPECT_EQ(o.pages, 1u);
        EXPECT_EQ(o.content, 0) << o.text;
    }
}

// The colour operators read back the colour as set: RGB of HSB numbers,
// operands clamped to 0 to 1; and the operators prologs probe for.
TEST_F(PSProducerTest, ColourStateAndProbedOperators) {
    const std::string near = "/near { sub abs 0.001 lt } bind def\n";
    const std::vector<CheckCase> cases = {
        {"hsb", "{ 0 1 1 sethsbcolor currentrgbcolor 0 near exch 0 near and exch 1 near and } (hsb-rgb) check "
                "{ 0.5 1 1 sethsbcolor currenthsbcolor 1 near exch 1 near and exch 0.5 near and } (hsb-hsb) check"},
        {"gray", "{ 2 setgray currentgray 1 eq } (gray-high) check { -1 setgray currentgray 0 eq } (gray-low) check"},
        {"rgb", "{ 1.5 -2 0.25 setrgbcolor currentrgbcolor 0.25 near exch 0 eq and exch 1 eq and } (rgb) check"},
        {"cmyk", "{ 0 2 0 -1 setcmykcolor currentcmykcolor 0 eq exch 0 eq and exch 1 eq and exch 0 eq and } (cmyk) check"},
        {"internaldict", "{ 1183615869 internaldict type /dicttype eq } (internaldict) check "
                         "{ { 0 internaldict } stopped } (internaldict-password) check "
                         // Full: a font program's flex code keeps its local dictionary in userdict instead.
                         "{ 1183615869 internaldict dup length exch maxlength eq } (internaldict-full) check"},
        {"==", "{ [1 [2 (s)] {3 /n}] == true } (print-arrays) check"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(job(kCheck + near + c.body + "\n10 10 5 5 rectfill showpage\n"));
        EXPECT_EQ(o.job, 0) << o.text;
        EXPECT_EQ(o.pages, 1u);
    }
}

// The Filter category lists the filters the filter operator makes: no
// encoding filters, which it does not make.
TEST_F(PSProducerTest, TheFilterCategoryListsWhatTheFilterOperatorMakes) {
    const Outcome o = run(job(kCheck +
                              "/listed [ (*) { cvn } 64 string /Filter resourceforall ] def\n"
                              "{ listed length 8 ge } (filters-listed) check\n"
                              "listed { dup 64 string cvs (Encode) search { pop pop pop cvx exec } { pop } ifelse\n"
                              "  mark exch (abc) exch { filter closefile } stopped\n"
                              "  { $error /errorname get /undefined eq { cvx exec } if } if cleartomark\n"
                              "} forall 10 10 5 5 rectfill showpage\n"));
    EXPECT_EQ(o.open, 0) << o.text;
    EXPECT_EQ(o.job, 0) << o.text;
    EXPECT_EQ(o.pages, 1u);
}

// A free-form mesh whose last triangle never closes: the PostScript error at
// shfill, not a failure of whatever paints the file.
TEST_F(PSProducerTest, AFreeFormMeshLeftOpenIsARangecheckAtShfill) {
    const std::string head = "<< /ShadingType 4 /ColorSpace /DeviceGray ";
    for (const std::string& mesh : {head + "/DataSource [0 10 10 0.5] >>", head + "/DataSource [0 10 10 0.5 0 90 10 1] >>",
                                    head + "/DataSource [0 10 10 0 0 90 10 1 0 50 90 0.5 0 20 20 1 0 30 30 1] >>",
                                    head + "/BitsPerCoordinate 8 /BitsPerComponent 8 /BitsPerFlag 8 "
                                           "/Decode [0 255 0 255 0 1] /DataSource <000a0a80005a0aff> >>"}) {
        SCOPED_TRACE(mesh);
        const Outcome o = run(job("10 10 5 5 rectfill showpage " + mesh + " shfill showpage\n"));
        EXPECT_EQ(o.job, KPL::KPL_ERR_INTERNAL_RIP) << o.text;
        EXPECT_NE(o.text.find("rangecheck"), std::string::npos) << o.text;
        EXPECT_NE(o.text.find("shfill"), std::string::npos) << o.text;
    }
    // Filled through a shading pattern, painting it refuses it: an error of the job too.
    const Outcome fill = run(job("10 10 5 5 rectfill showpage << /PatternType 2 /Shading " + head +
                                 "/DataSource [0 10 10 0.5] >> >> matrix makepattern setpattern 0 0 100 100 rectfill showpage\n"));
    EXPECT_EQ(fill.job, KPL::KPL_ERR_INTERNAL_RIP) << fill.text;
    EXPECT_NE(fill.text.find("%%[ Error: "), std::string::npos) << fill.text;
    // Closed triangles, one and two, paint.
    for (const char* data : {"[0 10 10 0 0 90 10 1 0 50 90 0.5]", "[0 10 10 0 0 90 10 1 0 50 90 0.5 1 90 90 0]"}) {
        SCOPED_TRACE(data);
        const Outcome o = run(job(head + "/DataSource " + data + " >> shfill showpage\n"));
        EXPECT_EQ(o.job, 0) << o.text;
        EXPECT_EQ(o.content, 0) << o.text;
    }
}

// A job that fails before its first page, or is cut inside a token there,
// reports its own error and command.
TEST_F(PSProducerTest, AJobThatFailsBeforeItsFirstPageReportsItsError) {
    const Outcome o = run(job("/Helvetica findfont 12 scalefont setfont 10 10 moveto nosuchoperator (Text) show showpage\n"));
    EXPECT_EQ(o.open, KPL::KPL_ERR_INTERNAL_RIP) << o.text;
    EXPECT_NE(o.text.find("Error: undefined; OffendingCommand: nosuchoperator"), std::string::npos) << o.text;
    const std::string whole = job("10 10 moveto /Helvetica findfont 12 scalefont setfont (Text) show showpage\n");
    const Outcome cut = run(whole.substr(0, whole.find("(Te") + 3));
    EXPECT_EQ(cut.open, KPL::KPL_ERR_INTERNAL_RIP) << cut.text;
    EXPECT_NE(cut.text.find("Error: syntaxerror"), std::string::npos) << cut.text;
}

// ps2write's prolog reads its font data under true setglobal through
// filters over the job's own input: a whole eexec Type 1 font (a base font
// of scripts/install-deps.sh, under a name of its own), ASCII85 text cut by
// SubFileDecode, is run from there and shown.
TEST_F(PSProducerTest, AType1FontReadThroughFiltersOverTheInputInGlobalVmIsShown) {
    const std::string path = "/usr/share/fonts/type1/urw-base35/NimbusSans-Regular.t1";
    std::string font;
    {
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path << " (fonts-urw-base35 comes with scripts/install-deps.sh)";
        font.assign(std::istreambuf_iterator<char>(in), {});
    }
    const size_t named = font.find("/FontName /NimbusSans-Regular");
    ASSERT_NE(named, std::string::npos);
    font.replace(named, 29, "/FontName /ReadThroughFilters");
    const std::string body = "true setglobal currentfile 0 (%%EndFont) /SubFileDecode filter /ASCII85Decode filter cvx exec\n" +
                             ascii85(font) + "~>\n%%EndFont\nfalse setglobal\n"
                             "/ReadThroughFilters findfont 20 scalefont setfont 10 40 moveto (Filtered) show showpage\n";
    const Outcome o = run(job(body));
    EXPECT_EQ(o.open, 0) << o.text;
    EXPECT_EQ(o.job, 0) << o.text;
    EXPECT_EQ(o.pages, 1u);
    const std::string pdf = distil(job(body));
    EXPECT_NE(pdf.find("ReadThroughFilters"), std::string::npos);
    EXPECT_NE(pdf.find("/FontFile"), std::string::npos);
    EXPECT_NE(pdf.find("(Filtered)"), std::string::npos);
}

// Indexed meshes over every kind of base through the input: the distiller
// writes each with its space (lookups as streams, tint transforms as
// functions), and the PDF it wrote is read and painted back.
TEST_F(PSProducerTest, IndexedMeshesOverEveryBaseAreDistilledAndRead) {
    const std::string cie = "[/CIEBasedABC << /WhitePoint [0.9505 1 1.089] >>]";
    const struct {
        const char* name;
        std::string space;
        const char* written;
    } cases[] = {
        {"DeviceRGB", "[/Indexed /DeviceRGB 2 <ff000000ff000000ff>]", "/DeviceRGB"},
        {"CIEBasedABC", "[/Indexed " + cie + " 2 <ff000000ff000000ff>]", "/Indexed"},
        {"Separation", "[/Indexed [/Separation /Spot /DeviceCMYK {dup 0 0 0}] 2 <00ff80>]", "/Separation"},
        {"DeviceN", "[/Indexed [/DeviceN [/A /B] /DeviceCMYK {0 0}] 2 <00ff8080ff00>]", "/DeviceN"},
        {"Separation, a lookup procedure", "[/Indexed [/Separation /Spot /DeviceCMYK {dup 0 0 0}] 2 {2 div}]",
         "/Separation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = "<< /ShadingType 4 /ColorSpace " + c.space +
                                 " /DataSource [0 10 10 0  0 190 10 1  0 100 90 2] >> shfill showpage\n";
        const Outcome o = run(job(body));
        EXPECT_EQ(o.open, 0) << o.text;
        EXPECT_EQ(o.job, 0) << o.text;
        EXPECT_EQ(o.content, 0) << o.text;
        EXPECT_EQ(o.pages, 1u);
        const std::string pdf = distil(job(body));
        for (const char* piece : {"/ShadingType 4", "/Indexed", c.written})
            EXPECT_NE(pdf.find(piece), std::string::npos) << piece;
    }
}

// A CIE-based space under a wrapper (an Indexed base, a Separation's
// alternate) and a shading's, made at shfill or makepattern, is sampled
// before it is used, so the distiller writes it as its PDF space (a
// profile-based one here) and not as the device family of its components.
TEST_F(PSProducerTest, CieBasedSpacesUnderWrappersAndInShadingsAreWrittenAsTheirPdfSpaces) {
    const std::string cie = "[/CIEBasedABC << /WhitePoint [0.9505 1 1.089] /DecodeABC [{2.2 exp} {2.2 exp} {2.2 exp}] "
                            "/MatrixABC [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] >>]";
    const std::string mesh = " /DataSource [0 10 10 0  0 190 10 1  0 100 90 1] >>";
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"an Indexed base", "[/Indexed " + cie + " 1 <ff00000000ff>] setcolorspace 1 setcolor 10 10 50 50 rectfill"},
        {"a Separation's alternate", "[/Separation /Spot " + cie + " {dup 0.5 mul 0}] setcolorspace 1 setcolor "
                                     "10 10 50 50 rectfill"},
        {"a mesh at shfill", "<< /ShadingType 4 /ColorSpace [/Indexed " + cie + " 1 <ff00000000ff>]" + mesh + " shfill"},
        {"an axial shading pattern", "<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace " + cie +
                                         " /Coords [0 0 200 0] /Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] "
                                         "/C1 [0 0 1] /N 1 >> >> >> matrix makepattern setpattern 0 0 200 100 rectfill"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pdf = distil(job(c.body + " showpage\n"));
        EXPECT_TRUE(pdf.find("CalRGB") != std::string::npos || pdf.find("ICCBased") != std::string::npos)
            << pdf.substr(0, 4000);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
