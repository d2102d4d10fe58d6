// Font dictionaries and glyph programs: definefont's checks, the base 35
// fonts found through the resources, scaled copies, and glyph outlines and
// advances compared with FreeType's reading of the same font files.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "cfftesthelpers.h"
#include "fonttest.h"
#include "fontsamples.h"
#include "vmcore.h"

namespace {

using fonttest::FontJob;

class FontTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { job = new FontJob(); }
    static void TearDownTestSuite() {
        delete job;
        job = nullptr;
    }
    static FontJob* job;
};
FontJob* FontTest::job = nullptr;

TEST_F(FontTest, DefinefontChecksTheDictionary) {
    struct Case {
        const char* code;
        const char* stack;
    };
    static const Case cases[] = {
        {"{ /F 5 definefont } stopped", "/F 5 true"},
        {"{ /F 1 dict definefont } stopped", "/F -dict- true"},
        {"{ /F << /FontType 1 /FontMatrix [1 0 0 1 0 0] /Encoding [] /Private 1 dict >> definefont } stopped",
         "/F -dict- true"},
        {"{ /F << /FontType 3 /FontMatrix [1 0 0] /Encoding [] /BuildChar {} >> definefont } stopped",
         "/F -dict- true"},
        {"{ /F << /FontType 3 /FontMatrix [1 0 0 1 0 0] /Encoding [] >> definefont } stopped", "/F -dict- true"},
        {"{ /F << /FontType 7 /FontMatrix [1 0 0 1 0 0] >> definefont } stopped", "/F -dict- true"},
        {"{ /F << /FontType 3 /FontMatrix [1 0 0 1 0 0] /Encoding [] /BuildChar {} >> readonly definefont } stopped",
         "/F -dict- true"},
        {"/F << /FontType 3 /FontMatrix [1 0 0 1 0 0] /Encoding [] /BuildChar {} >> definefont dup /FID known exch "
         "wcheck FontDirectory /F known",
         "true false true"},
        // A font defined again under another key is the same dictionary.
        {"/F findfont dup /G exch definefont eq", "true"},
    };
    for (const Case& c : cases) EXPECT_EQ(job->eval(c.code), c.stack) << c.code;
    EXPECT_EQ(job->eval("{ /F 1 dict definefont } stopped pop pop pop $error /errorname get"), "/invalidfont");
    EXPECT_EQ(job->eval("{ /F << /FontType 3 /FontMatrix [1 0 0 1 0 0] /Encoding [] /BuildChar {} >> readonly "
                        "definefont } stopped pop pop pop $error /errorname get"),
              "/invalidaccess");
}

TEST_F(FontTest, BaseFontsAndScaledCopies) {
    EXPECT_EQ(job->eval("/Helvetica findfont dup /FontType get exch /FontName get"), "1 /NimbusSans-Regular");
    EXPECT_EQ(job->eval("/Helvetica findfont 12 scalefont /FontMatrix get { 1000 mul round cvi } forall"),
              "12 0 0 12 0 0");
    EXPECT_EQ(job->eval("/Times-Roman findfont [2 0 0 3 1 1] makefont /FontMatrix get { 1000 mul round cvi } forall"),
              "2 0 0 3 1000 1000");
    // The scaled copy has an identity of its own but the program's glyphs.
    EXPECT_EQ(job->eval("/Courier findfont dup 10 scalefont /FID get exch /FID get eq"), "false");
    EXPECT_EQ(job->eval("/Courier findfont 10 scalefont dup setfont currentfont eq"), "true");
    EXPECT_EQ(job->eval("/Courier 10 selectfont currentfont /FontMatrix get 0 get 1000 mul round cvi"), "10");
    EXPECT_EQ(job->eval("{ /NoSuchFontAtAll 10 selectfont } stopped"), "/NoSuchFontAtAll /Font true");
}

// Every glyph of a font against FreeType on the same file: advance, control
// box and contour count in font units.
void compareWithFreeType(FontJob* job, const char* psName, const char* file) {
    job->eval(std::string("/") + psName + " findfont /CompareFont exch def");
    VmContext* ctx = job->ctx();
    const VmValue font = dictGet(ctx, ctx->userdict, nameFromCString(ctx, "CompareFont"));
    FontRec* rec = fontRecOf(font);
    ASSERT_NE(rec, nullptr) << psName;
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face;
    ASSERT_EQ(FT_New_Face(lib, (fonttest::base35Dir() + file).c_str(), 0, &face), 0) << file;
    int compared = 0, seac = 0;
    for (FT_Long gi = 0; gi < face->num_glyphs; ++gi) {
        char name[64];
        ASSERT_EQ(FT_Get_Glyph_Name(face, FT_UInt(gi), name, sizeof name), 0);
        ASSERT_EQ(FT_Load_Glyph(face, FT_UInt(gi), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING), 0);
        FontOutline o;
        ASSERT_EQ(fontGlyphOutline(ctx, rec, nameFromCString(ctx, name), &o), 0) << name;
        EXPECT_NEAR(o.w[0], float(face->glyph->metrics.horiAdvance), 1.0f) << psName << " " << name;
        FT_BBox box;
        FT_Outline_Get_CBox(&face->glyph->outline, &box);
        float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
        int contours = 0;
        const float* p = o.points;
        for (int i = 0; i < o.opCount; ++i) {
            const int n = o.ops[i] == 'C' ? 3 : o.ops[i] == 'Z' ? 0 : 1;
            if (o.ops[i] == 'M') ++contours;
            for (int k = 0; k < n; ++k, p += 2) {
                x0 = std::min(x0, p[0]);
                y0 = std::min(y0, p[1]);
                x1 = std::max(x1, p[0]);
                y1 = std::max(y1, p[1]);
            }
        }
        if (face->glyph->outline.n_points == 0) {
            EXPECT_EQ(contours, 0) << name;
            continue;
        }
        EXPECT_EQ(contours, face->glyph->outline.n_contours) << psName << " " << name;
        EXPECT_NEAR(x0, float(box.xMin), 1.0f) << psName << " " << name;
        EXPECT_NEAR(y0, float(box.yMin), 1.0f) << psName << " " << name;
        EXPECT_NEAR(x1, float(box.xMax), 1.0f) << psName << " " << name;
        EXPECT_NEAR(y1, float(box.yMax), 1.0f) << psName << " " << name;
        if (face->glyph->subglyphs || face->glyph->num_subglyphs) ++seac;
        ++compared;
    }
    EXPECT_GT(compared, 180) << psName;
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
}

TEST_F(FontTest, Type1GlyphsMatchFreeType) {
    compareWithFreeType(job, "Helvetica", "NimbusSans-Regular.t1");
    compareWithFreeType(job, "Times-BoldItalic", "NimbusRoman-BoldItalic.t1");
    compareWithFreeType(job, "Courier", "NimbusMonoPS-Regular.t1");
    compareWithFreeType(job, "Symbol", "StandardSymbolsPS.t1");
}

// Damaged charstrings: invalidfont from the show, never a crash or a hang.
TEST_F(FontTest, DamagedCharstringsAreInvalidfont) {
    const char* prelude =
        "/Damaged << /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] /Encoding StandardEncoding "
        "/Private << /lenIV -1 /Subrs [ <0a0b> <8c0a0b> ] >> /CharStrings << /.notdef <8b8b0d0e> ";
    struct Case {
        const char* glyph;
        const char* why;
    };
    static const Case cases[] = {
        {"/A <ff00>", "number cut short"},
        {"/A <0c>", "escape cut short"},
        {"/A <0a0e>", "callsubr without operand"},
        {"/A <f7000a0e>", "subroutine out of range"},
        {"/A <8c0a0e>", "subroutine that calls itself for ever"},
        {"/A <8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b>",
         "operand stack overflow"},
        {"/A <8b8b8b0c0c0e>", "division by zero"},
        {"/A <0f>", "unknown operator"},
        {"/A <8b8b8bcd8b0c060e>", "seac of a missing glyph"},
        {"/A <8b8b0d8c8c0c100e>", "othersubr with too many arguments"},
    };
    for (const Case& c : cases) {
        const std::string code = std::string(prelude) + c.glyph +
                                 " >> >> definefont 10 scalefont setfont 10 10 moveto { (A) show } stopped";
        EXPECT_EQ(job->eval(code), "true") << c.why;
        EXPECT_EQ(job->eval("$error /errorname get"), "/invalidfont") << c.why;
    }
    // The same font shows its sound glyphs.
    EXPECT_EQ(job->eval(std::string(prelude) +
                        "/A <8bf7000d8b8b15f88b06090e> >> >> definefont 10 scalefont setfont 10 10 moveto (A) show "
                        "currentpoint 100 mul round cvi exch 100 mul round cvi exch"),
              "1108 1000");
}

// A Type 42 font over a TrueType file: glyph indices from CharStrings and the
// advances of the hmtx table, as FreeType reads them.
TEST_F(FontTest, Type42GlyphsMatchFreeType) {
    const std::string path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const std::vector<uint8_t> bytes = fonttest::readFile(path);
    ASSERT_GT(bytes.size(), 1000u) << path;
    job->defineStrings("DejaVuSfnts", bytes);
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face;
    ASSERT_EQ(FT_New_Face(lib, path.c_str(), 0, &face), 0);
    const FT_UInt a = FT_Get_Char_Index(face, 'A'), g = FT_Get_Char_Index(face, 'g');
    std::string cs = "/CharStrings << /.notdef 0 /A " + std::to_string(a) + " /g " + std::to_string(g) + " >>";
    EXPECT_EQ(job->eval("/DV << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding StandardEncoding " + cs +
                        " /sfnts DejaVuSfnts >> definefont /FontType get"),
              "42");
    VmContext* ctx = job->ctx();
    job->eval("/DV findfont /DVFont exch def");
    FontRec* rec = fontRecOf(dictGet(ctx, ctx->userdict, nameFromCString(ctx, "DVFont")));
    ASSERT_NE(rec, nullptr);
    for (FT_UInt gi : {a, g}) {
        ASSERT_EQ(FT_Load_Glyph(face, gi, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING), 0);
        FontOutline byIndex, byName;
        ASSERT_EQ(fontGlyphOutline(ctx, rec, vmInt(int32_t(gi)), &byIndex), 0);
        EXPECT_NEAR(byIndex.w[0], float(face->glyph->metrics.horiAdvance) / float(face->units_per_EM), 1e-5f);
        ASSERT_EQ(fontGlyphOutline(ctx, rec, nameFromCString(ctx, gi == a ? "A" : "g"), &byName), 0);
        EXPECT_EQ(byName.w[0], byIndex.w[0]);
        int contours = 0;
        for (int i = 0; i < byName.opCount; ++i) contours += byName.ops[i] == 'M';
        EXPECT_EQ(contours, face->glyph->outline.n_contours);
    }
    const float adv = float(face->glyph->metrics.horiAdvance);  // g
    FT_Load_Glyph(face, a, FT_LOAD_NO_SCALE);
    const float advA = float(face->glyph->metrics.horiAdvance);
    const long want = std::lround(100.0 * 100.0 * (advA + adv) / double(face->units_per_EM));
    EXPECT_EQ(job->eval("/DV findfont 100 scalefont setfont (Ag) stringwidth pop 100 mul round cvi"),
              std::to_string(want));
    // A damaged sfnt is refused at definefont.
    job->defineStrings("BadSfnts", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 64));
    EXPECT_EQ(job->eval("{ /Bad << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding StandardEncoding "
                        "/CharStrings << /.notdef 0 >> /sfnts BadSfnts >> definefont } stopped"),
              "/Bad -dict- true");
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
}

// Two programs in one sfnts: DejaVu Sans at 0, then DejaVu Sans Mono with its
// table offsets counted from the start of the whole (as in a collection);
// sfntfileoffset selects the program the glyphs come from.
TEST_F(FontTest, SfntfileoffsetSelectsTheProgramOfTheSfnts) {
    const std::vector<uint8_t> sans = fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    const std::vector<uint8_t> mono = fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
    ASSERT_GT(sans.size(), 1000u);
    ASSERT_GT(mono.size(), 1000u);
    std::vector<uint8_t> both = sans;
    both.resize((both.size() + 3) & ~size_t(3), 0);
    const uint32_t at = uint32_t(both.size());
    both.insert(both.end(), mono.begin(), mono.end());
    const uint32_t tables = uint32_t(mono[4]) << 8 | mono[5];
    for (uint32_t i = 0; i < tables; ++i) {
        uint8_t* r = both.data() + at + 12 + 16 * i + 8;
        const uint32_t o = (uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3]) + at;
        for (int k = 0; k < 4; ++k) r[k] = uint8_t(o >> (24 - 8 * k));
    }
    job->defineStrings("TwoSfnts", both);
    // Glyph 36 is A in both; its advance is 1401 of 2048 in Sans, 1233 in Mono.
    struct Case {
        std::string entry, want;
    };
    const Case cases[] = {
        {"", "684"},
        {"/sfntfileoffset 0", "684"},
        {"/sfntfileoffset " + std::to_string(at), "602"},
        {"/sfntfileoffset (x)", "684"},  // no integer: no offset
        {"/sfntfileoffset -4", "invalidfont"},
        {"/sfntfileoffset " + std::to_string(both.size()), "invalidfont"},
        {"/sfntfileoffset 8", "invalidfont"},  // a directory under the collection header
    };
    for (const Case& c : cases) {
        const std::string font = "<< /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding StandardEncoding "
                                 "/CharStrings << /.notdef 0 /A 36 >> /sfnts TwoSfnts " + c.entry + " >>";
        EXPECT_EQ(job->eval("{ /Two " + font + " definefont 1000 scalefont setfont (A) stringwidth pop round cvi } "
                            "stopped { pop pop $error /errorname get } if"),
                  c.want == "invalidfont" ? "/invalidfont" : c.want)
            << c.entry;
    }
}

// The text as eexec encrypts it (key 55665, four leading bytes), in hexadecimal digits.
std::string eexecHex(const std::string& plain) {
    uint16_t r = 55665;
    std::string out;
    for (const unsigned char p : "abcd" + plain) {
        const uint8_t c = uint8_t(p ^ (r >> 8));
        r = uint16_t((c + r) * 52845u + 22719u);
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        out += hex;
    }
    return out;
}

// eexec puts systemdict on the dictionary stack for its text and takes it off
// at the end: however often it runs, systemdict is held as often as before.
TEST_F(FontTest, EexecHoldsSystemdictOnlyWhileItsTextRuns) {
    VmDict* sd = job->ctx()->g->systemdict;
    const int32_t refs = sd->h.refs;
    const std::string depth = job->eval("countdictstack");
    const std::string text = eexecHex("currentdict systemdict eq currentfile closefile ");
    const std::pair<std::string, std::string> cases[] = {
        {"() eexec () eexec", ""},
        {"(" + text + ") eexec (" + text + ") eexec", "true true"},
        {"() eexec currentfile eexec " + text, "true"},
    };
    for (const auto& [code, stack] : cases) {
        EXPECT_EQ(job->eval(code), stack) << code;
        EXPECT_EQ(job->eval("countdictstack"), depth) << code;
        EXPECT_EQ(sd->h.refs, refs) << code;
    }
    // What the text began and left on top keeps systemdict under it; a
    // systemdict begun again on top is the one that goes.
    const int base = std::stoi(depth);
    const std::pair<std::string, int> left[] = {
        {"userdict begin currentfile closefile ", base + 2},
        {"end systemdict begin currentfile closefile ", base},
        {"end currentfile closefile ", base},
    };
    for (const auto& [plain, after] : left) {
        EXPECT_EQ(job->eval("(" + eexecHex(plain) + ") eexec countdictstack"), std::to_string(after)) << plain;
        job->eval("clear { countdictstack " + depth + " le { exit } if end } loop");
    }
    EXPECT_EQ(job->eval("countdictstack"), depth);
}

// The font directory holds one reference to the key of definefont, whatever
// its kind, so that nothing is left when the job ends; a string key is the
// name it spells.
TEST(FontDirectory, DefinefontKeysGoWithTheJob) {
    const std::string font = " << /FontType 3 /FontMatrix [1 0 0 1 0 0] /Encoding [] /BuildChar {} >> ";
    for (const char* key : {"(F)", "[1 2]", "1 dict", "/F", "5"}) {
        const int64_t before = vmLeakedBlocks();
        {
            fonttest::FontJob job;
            job.eval(std::string("/k ") + key + " def");
            EXPECT_EQ(job.eval("k" + font + "definefont pop k" + font + "definefont pop FontDirectory k known"), "true")
                << key;
        }
        EXPECT_EQ(vmLeakedBlocks(), before) << key;
    }
    fonttest::FontJob job;
    EXPECT_EQ(job.eval("(G)" + font + "definefont pop FontDirectory /G known /G findfont /FontType get"), "true 3");
}

// A font defined after a save leaves the directory at the restore (the
// directory entry went with the discarded font before, and the job's end
// released it again); one defined before stays.
TEST(FontDirectory, ARestoreTakesBackTheFontsDefinedAfterItsSave) {
    const std::string font = " << /FontType 3 /FontMatrix [1 0 0 1 0 0] /Encoding [] /BuildChar {} >> ";
    const int64_t before = vmLeakedBlocks();
    {
        fonttest::FontJob job;
        EXPECT_EQ(job.eval("/Old" + font + "definefont pop save /New" + font + "definefont pop "
                           "FontDirectory /New known exch restore FontDirectory /New known FontDirectory /Old known"),
                  "true false true");
    }
    EXPECT_EQ(vmLeakedBlocks(), before);
}

// A two-master Type 1 program run as PostScript: its glyphs are the
// instance of its WeightVector; a WeightVector that does not match the
// masters, or a blend of the wrong operand count, is invalidfont.
TEST_F(FontTest, MultipleMasterGlyphsAreTheInstanceOfTheWeightVector) {
    auto define = [&](const std::vector<double>& weights,
                      const std::vector<std::pair<std::string, std::string>>& glyphs = {}) {
        job->defineStrings("TwoMasters", KPL::samples::makeTwoMasterType1(weights, glyphs));
        return job->eval("mark { TwoMasters 0 get 0 () /SubFileDecode filter cvx exec } stopped "
                         "{ cleartomark $error /errorname get } { cleartomark /defined } ifelse");
    };
    ASSERT_EQ(define({0.25, 0.75}), "/defined");
    VmContext* ctx = job->ctx();
    job->eval("/OrvoTwoMasters findfont /MMFont exch def");
    FontRec* rec = fontRecOf(dictGet(ctx, ctx->userdict, nameFromCString(ctx, "MMFont")));
    ASSERT_NE(rec, nullptr);
    auto outline = [&](const char* name) {
        FontOutline o;
        EXPECT_EQ(fontGlyphOutline(ctx, rec, nameFromCString(ctx, name), &o), 0) << name;
        std::string text;
        const float* p = o.points;
        for (int i = 0; i < o.opCount; ++i) {
            text += o.ops[i];
            for (int k = o.ops[i] == 'C' ? 3 : o.ops[i] == 'Z' ? 0 : 1; k > 0; --k, p += 2)
                text += " " + std::to_string(int(std::lround(p[0]))) + "," + std::to_string(int(std::lround(p[1])));
            text += " ";
        }
        return text + "w" + std::to_string(int(o.w[0]));
    };
    // The side blends from 100 to 300, the curves' offsets from 50 to 150.
    EXPECT_EQ(outline("square"), "M 0,0 L 250,0 L 250,250 L 0,250 Z w500");
    EXPECT_EQ(outline("corner"), "M 0,0 C 125,0 250,125 250,250 C 250,375 125,500 0,500 Z w500");
    EXPECT_EQ(job->eval("/MMFont load 100 scalefont setfont 0 0 moveto (A) false charpath flattenpath pathbbox "
                        "4 { round cvi 4 1 roll } repeat newpath"),
              "0 0 25 25");

    EXPECT_EQ(define({0.25, 0.5, 0.25}), "/invalidfont");
    EXPECT_EQ(define({}), "/invalidfont");
    const std::string wrongCount = KPL::samples::Type1CharString().n(0).n(500).op(13).n(100).n(200).n(300).n(3).n(14)
                                       .op2(16).op2(17).op(6).op(14).str();
    ASSERT_EQ(define({0.25, 0.75}, {{"square", wrongCount}}), "/defined");
    EXPECT_EQ(job->eval("/OrvoTwoMasters findfont 10 scalefont setfont 10 10 moveto { (A) show } stopped "
                        "$error /errorname get"),
              "true /invalidfont");
}

}  // namespace

namespace {

// A string of the bytes in userdict under the name.
void defineString(FontJob& job, const char* name, const std::vector<uint8_t>& bytes) {
    VmContext* c = job.ctx();
    VmString* s = vmNewStringFrom(c, bytes.data(), bytes.size(), 0);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(dictPut(c, c->userdict, nameFromCString(c, name), vmVal(s)), 0);
}

// definesfntfontset: a Type 42 font named by the face's glyph names, or a CID
// font whose CIDs are the glyph indices; collections by face; damage refused.
TEST(SfntFontSet, FacesBecomeBaseOrCidFonts) {
    FontJob job;
    const std::vector<uint8_t> sans = fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    const std::vector<uint8_t> ttc = fonttest::readFile("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc");
    ASSERT_GT(sans.size(), 1000u);
    ASSERT_GT(ttc.size(), 1000u);
    defineString(job, "Sans", sans);
    defineString(job, "Ttc", ttc);
    defineString(job, "Cut", std::vector<uint8_t>(ttc.begin(), ttc.begin() + 40));
    EXPECT_EQ(job.eval("<< /DataSource Sans /Index 0 /XUID [1 2] /FontInfo << /X 1 >> >> definesfntfontset "
                       "dup length exch 0 get dup /FontType get exch dup /CharStrings get /A get exch "
                       "dup /Encoding get 65 get exch dup /XUID get length exch /FontInfo get /X get"),
              "1 42 36 /.notdef 2 1");
    EXPECT_EQ(job.eval("<< /DataSource Sans /CIDFont true >> definesfntfontset 0 get dup /FontType get exch "
                       "/CIDSystemInfo get /Ordering get"),
              "11 (Identity)");
    // A file source is the whole font each time: a CID font pair reads it twice.
    EXPECT_EQ(job.eval("/F Sans /ReusableStreamDecode filter def << /DataSource F /CIDFont true >> definesfntfontset "
                       "pop << /DataSource F /CIDFont true >> definesfntfontset 0 get /FontType get"),
              "11");
    // The second face of a collection is a font of its own.
    EXPECT_EQ(job.eval("<< /DataSource Ttc /Index 1 >> definesfntfontset 0 get /FontType get"), "42");
    const char* refused[][2] = {
        {"<< /DataSource Sans /Index 1 >>", "rangecheck"},
        {"<< /DataSource Ttc /Index 2 >>", "rangecheck"},
        {"<< /DataSource Cut /Index 0 >>", "invalidfont"},
        {"<< /DataSource 5 >>", "typecheck"},
    };
    for (const auto& r : refused) {
        job.eval(std::string("{ ") + r[0] + " definesfntfontset } stopped clear");
        EXPECT_EQ(job.eval("$error /errorname get"), std::string("/") + r[1]) << r[0];
    }
    // A CIDSystemInfo holding a CIDMap (two bytes a CID) gives the CID font its CIDs: CID 2 is glyph
    // 36 ("A"), whose width it takes, though the map is shorter than the glyphs; a map of odd length
    // is no map.
    EXPECT_EQ(job.eval("<< /DataSource Sans /CIDFont true /CIDSystemInfo << /Registry (Adobe) /Ordering (Test) "
                       "/Supplement 0 /CIDMap <000000030024> >> >> definesfntfontset 0 get dup /CIDCount get exch "
                       "dup /CIDMap get length exch /Known exch def "
                       "<< /DataSource Sans /CIDFont true >> definesfntfontset 0 get /Plain exch def "
                       "/KA /Identity-H [Known] composefont 10 scalefont setfont <0002> stringwidth pop "
                       "/PA /Identity-H [Plain] composefont 10 scalefont setfont <0024> stringwidth pop "
                       "dup 0 gt 3 1 roll eq"),
              "3 6 true true");
    EXPECT_EQ(job.eval("<< /DataSource Sans /CIDFont true /CIDSystemInfo << /Registry (Adobe) /Ordering (Test) "
                       "/Supplement 0 /CIDMap <0000030024> >> >> definesfntfontset 0 get dup /CIDCount get 1000 gt "
                       "exch /CIDMap get"),
              "true 0");
    // xyshow over the base font places by the numbers given, one pair per glyph.
    EXPECT_EQ(job.eval("<< /DataSource Sans >> definesfntfontset 0 get dup /Encoding get dup length array copy "
                       "dup 65 /A put 1 index /CharStrings get pop exch dup length dict copy dup /Encoding 4 -1 roll put "
                       "/SansA exch definefont 10 scalefont setfont 0 0 moveto (AA) [3 1 4 1] xyshow currentpoint"),
              "7 2");
}

// A CID font whose CIDSystemInfo carries a CID map (two bytes of glyph index
// a CID) shows each CID as the glyph the map gives and counts the map's CIDs;
// without one, or with one too short to hold a CID, the CIDs are the glyph
// indices. The DOM road's known-ordering fonts depend on it: their CMap gives
// the ordering's CIDs, which lie past the glyph count of a subset font.
TEST(SfntFontSet, ACidMapInTheCidSystemInfoGivesEachCidItsGlyph) {
    FontJob job;
    const std::vector<uint8_t> sans = fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_GT(sans.size(), 1000u);
    defineString(job, "Sans", sans);
    job.eval("/A << /DataSource Sans >> definesfntfontset 0 get dup /CharStrings get /A get exch pop def");
    ASSERT_EQ(job.eval("A"), "36");
    // CID 7000, past the face's 6,253 glyphs, is glyph A (36), every CID below it glyph 0.
    job.eval("/Map 14002 string def Map 14000 <0024> putinterval");
    // The CID count, then the widths of CIDs 7000, 36 and 0 at 1000.
    auto shown = [&](const std::string& csi) {
        return job.eval("<< /DataSource Sans /CIDFont true /CIDSystemInfo " + csi +
                        " >> definesfntfontset 0 get dup /CIDCount get exch /C exch def "
                        "/T /Identity-H [C] composefont 1000 scalefont setfont <1b58> stringwidth pop cvi "
                        "<0024> stringwidth pop cvi <0000> stringwidth pop cvi");
    };
    const std::string widthA = job.eval("/SA << /DataSource Sans >> definesfntfontset 0 get dup length dict copy "
                                        "dup /Encoding 256 array copy dup 65 /A put put definefont pop "
                                        "/SA 1000 selectfont (A) stringwidth pop cvi");
    ASSERT_EQ(widthA, "684");
    const std::string notdef = "600";
    EXPECT_EQ(shown("<< /Registry (Adobe) /Ordering (Japan1) /Supplement 7 /CIDMap Map >>"),
              "7001 " + widthA + " " + notdef + " " + notdef);
    // Without a map (or with one too short for a CID): CID = glyph index, CID 7000 past the count is CID 0.
    for (const char* csi : {"<< /Registry (Adobe) /Ordering (Japan1) /Supplement 7 >>",
                            "<< /Registry (Adobe) /Ordering (Japan1) /Supplement 7 /CIDMap <00> >>"})
        EXPECT_EQ(shown(csi), "6253 " + notdef + " " + widthA + " " + notdef) << csi;
    // A map of more than 65,536 CIDs counts 65,536.
    EXPECT_EQ(job.eval("<< /DataSource Sans /CIDFont true /CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) "
                       "/Supplement 7 /CIDMap 131080 string >> >> definesfntfontset 0 get /CIDCount get"),
              "65536");
}


// The advance (1000 units, rounded) and outline box of a glyph as FreeType reads the font file.
struct FreeTypeGlyph {
    long advance = -1;
    long box[4] = {0, 0, 0, 0};
};
FreeTypeGlyph freeTypeGlyph(const std::string& file, FT_UInt glyph) {
    FreeTypeGlyph r;
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&lib)) return r;
    if (!FT_New_Face(lib, file.c_str(), 0, &face) && !FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING)) {
        const double unit = 1000.0 / face->units_per_EM;
        r.advance = std::lround(double(face->glyph->metrics.horiAdvance) * unit);
        FT_BBox b;
        FT_Outline_Get_CBox(&face->glyph->outline, &b);
        r.box[0] = std::lround(b.xMin * unit), r.box[1] = std::lround(b.yMin * unit);
        r.box[2] = std::lround(b.xMax * unit), r.box[3] = std::lround(b.yMax * unit);
    }
    if (face) FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return r;
}
FT_UInt glyphOfChar(const std::string& file, FT_ULong ch) {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    FT_UInt g = 0;
    if (FT_Init_FreeType(&lib)) return 0;
    if (!FT_New_Face(lib, file.c_str(), 0, &face)) g = FT_Get_Char_Index(face, ch);
    if (face) FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return g;
}
std::string boxText(const long* b) {
    return std::to_string(b[0]) + " " + std::to_string(b[1]) + " " + std::to_string(b[2]) + " " + std::to_string(b[3]);
}
const char* const kNimbusSans = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf";
// The advance and box of the glyph the current font shows for the string, at 1000, rounded.
const char* const kShownMetrics = "1000 scalefont setfont dup stringwidth pop round cvi exch newpath 0 0 moveto "
                                  "false charpath pathbbox 4 { round cvi 4 1 roll } repeat";

// PDFdefinefontset over a name-keyed CFF program: a base font named by the program (or by /FontName)
// with its glyph names and encoding, drawing FreeType's glyphs; with /CIDFont true a CIDFontType 0
// font whose CIDs are the glyph positions.
TEST(CffFontSet, NameKeyedProgramsBecomeBaseFontsOrCidFonts) {
    FontJob job;
    const std::vector<uint8_t> cff = KPL::test::cffTableOf(KPL::test::readFile(kNimbusSans));
    ASSERT_GT(cff.size(), 1000u);
    defineString(job, "Cff", cff);
    const FT_UInt a = glyphOfChar(kNimbusSans, 'A');
    ASSERT_GT(a, 0u);
    const FreeTypeGlyph glyphA = freeTypeGlyph(kNimbusSans, a);
    const std::string metricsA = std::to_string(glyphA.advance) + " " + boxText(glyphA.box);
    EXPECT_EQ(job.eval("<< /DataSource Cff >> PDFdefinefontset dup length exch 0 get dup /FontType get exch "
                       "dup /FontName get exch dup /Encoding get 65 get exch /CharStrings get /A get"),
              "1 42 /NimbusSans-Regular /A " + std::to_string(a));
    EXPECT_EQ(job.eval("<< /DataSource Cff /FontName /GivenName /FontInfo << /X 1 >> >> PDFdefinefontset pop "
                       "/GivenName findfont dup /FontInfo get /X get exch (A) exch " + std::string(kShownMetrics)),
              "1 " + metricsA);
    EXPECT_EQ(job.eval("<< /DataSource Cff /CIDFont true /FontName /AsCid >> PDFdefinefontset 0 get dup /FontType get "
                       "exch dup /CIDFontType get exch dup /CIDFontName get exch /CIDSystemInfo get /Ordering get"),
              "9 0 /AsCid (Identity)");
    char cid[16];
    std::snprintf(cid, sizeof cid, "<%04x>", a);
    EXPECT_EQ(job.eval("/AC /Identity-H [/AsCid findfont] composefont " + std::string(cid) + " exch " + kShownMetrics),
              metricsA);
}

// PDFdefinefontset over CID-keyed CFF programs (made with convertToCIDKeyed, the CIDs apart from the
// glyph positions): a CIDFontType 0 font of the program's CID system that composefont shows by CID,
// a CID the charset lacks as CID 0; the programs it cannot take are refused as the errors say, and
// a damaged one (cut anywhere, or a byte changed) is a font or invalidfont, never more.
TEST(CffFontSet, CidKeyedProgramsBecomeCidFontType0Fonts) {
    FontJob job;
    const FT_UInt a = glyphOfChar(kNimbusSans, 'A'), b = glyphOfChar(kNimbusSans, 'B');
    ASSERT_GT(a, 0u);
    ASSERT_GT(b, 0u);
    const std::vector<uint8_t> cid = KPL::test::cidKeyedCff(kNimbusSans, "Adobe", "Test", 3, {{a, 1000}, {b, 1001}});
    defineString(job, "Cid", cid);
    EXPECT_EQ(job.eval("<< /DataSource Cid /CIDFont true >> PDFdefinefontset 0 get dup /FontType get exch "
                       "dup /CIDFontType get exch dup /CIDFontName get exch dup /CIDCount get 1001 gt exch "
                       "dup /FDArray get length exch /CIDSystemInfo get dup /Registry get exch dup /Ordering get exch "
                       "/Supplement get"),
              "9 0 /NimbusSans-Regular true 1 (Adobe) (Test) 3");
    const FreeTypeGlyph glyphA = freeTypeGlyph(kNimbusSans, a), glyphB = freeTypeGlyph(kNimbusSans, b),
                        notdef = freeTypeGlyph(kNimbusSans, 0);
    job.eval("/Font << /DataSource Cid /CIDFont true /FontName /SparseCid >> PDFdefinefontset 0 get def "
             "/SC /Identity-H [Font] composefont pop");
    auto shown = [&](const char* hex) { return job.eval(std::string("/SC findfont ") + hex + " exch " + kShownMetrics); };
    EXPECT_EQ(shown("<03e8>"), std::to_string(glyphA.advance) + " " + boxText(glyphA.box));
    EXPECT_EQ(shown("<03e9>"), std::to_string(glyphB.advance) + " " + boxText(glyphB.box));
    // CID 1 is in no range of the charset, CID 60000 past the CID count.
    EXPECT_EQ(job.eval("/SC findfont 1000 scalefont setfont <0001> stringwidth pop round cvi "
                       "<ea60> stringwidth pop round cvi"),
              std::to_string(notdef.advance) + " " + std::to_string(notdef.advance));
    const std::vector<uint8_t> cut(cid.begin(), cid.begin() + 60);
    defineString(job, "Cut", cut);
    defineString(job, "NotCff", std::vector<uint8_t>{'%', '!', 'P', 'S', 0, 1, 2, 3});
    const char* refused[][2] = {
        {"<< /DataSource Cid >>", "invalidfont"},  // a CID-keyed program is no base font
        {"<< /DataSource Cut /CIDFont true >>", "invalidfont"},
        {"<< /DataSource NotCff /CIDFont true >>", "invalidfont"},
        {"<< /DataSource 5 /CIDFont true >>", "typecheck"},
        {"5", "typecheck"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(job.eval(std::string("{ ") + r[0] + " PDFdefinefontset } stopped /R exch def clear R"), "true")
            << r[0];
        EXPECT_EQ(job.eval("$error /errorname get"), std::string("/") + r[1]) << r[0];
    }
    // Damage: the program cut at every 37th length, and a byte of its first 400 changed.
    const std::string use = "{ << /DataSource Bad /CIDFont true >> PDFdefinefontset 0 get /BadF exch def "
                            "/BadT /Identity-H [ BadF ] composefont 50 scalefont setfont 0 0 moveto <0000 03e8 03e9 ffff> show } "
                            "stopped { $error /errorname get } { (shown) } ifelse /R exch def clear R";
    defineString(job, "Bad", cid);
    EXPECT_EQ(job.eval(use), "(shown)");
    for (size_t n = 0; n < cid.size(); n += 37) {
        defineString(job, "Bad", std::vector<uint8_t>(cid.begin(), cid.begin() + std::ptrdiff_t(n)));
        const std::string r = job.eval(use);
        EXPECT_TRUE(r == "/invalidfont" || r == "(shown)") << n << " " << r;
    }
    for (size_t k = 0; k < std::min<size_t>(cid.size(), 400); k += 3) {
        std::vector<uint8_t> bad = cid;
        bad[k] ^= 0xA5;
        defineString(job, "Bad", bad);
        const std::string r = job.eval(use);
        EXPECT_TRUE(r == "/invalidfont" || r == "(shown)") << k << " " << r;
    }
}

}  // namespace
