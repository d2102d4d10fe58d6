// Fonts of PostScript jobs: composite fonts that select descendants by
// FMapType (the 8/8, escape, 1/7, 9/7, double escape and shift mappings),
// where every show operator paints what the descendants show of the same
// characters one by one, the operators stay operators, and fonts that the
// mappings cannot use are refused; Type 42 and CIDFontType 2 fonts whose
// glyphs are in a GlyphDirectory, which show the glyphs of the directory.
#include <gtest/gtest.h>

#include <sstream>

#include "fonttest.h"

namespace {

using fonttest::FontJob;

// The painted outlines only: font selections and glyph offers go.
std::string glyphs(std::string t) {
    for (const char* line : {"setfont ", "showglyphs "})
        for (size_t at; (at = t.find(line)) != std::string::npos;) t.erase(at, t.find('\n', at) + 1 - at);
    return t;
}

// A Type 0 font of Helvetica (font number 0) and Times-Roman (1) with the mapping and extra entries.
std::string defineComposite(int mapping, const std::string& extra = "") {
    return "/T0 << /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType " + std::to_string(mapping) +
           " /Encoding [0 1] /FDepVector [/Helvetica findfont /Times-Roman findfont] " + extra +
           " >> definefont pop";
}

// The error name the code stops with (operands it leaves behind dropped), or /none.
std::string errorOf(FontJob& job, const std::string& code) {
    const std::string stack = job.eval("{ " + code + " } stopped { $error /errorname get } { /none } ifelse");
    return stack.substr(stack.rfind(' ') + 1);
}

const char* const kF0 = "/Helvetica findfont 10 scalefont setfont ";
const char* const kF1 = "/Times-Roman findfont 10 scalefont setfont ";
const char* const kT0 = "/T0 findfont 10 scalefont setfont ";

class FMapTypes : public ::testing::Test {
protected:
    FontJob job;
    void SetUp() override { job.eval("0 setcachelimit"); }
    // The outlines of A in font 0, B in font 1 and C in font 0, shown one by one with the operator text.
    std::string expected(const std::string& a, const std::string& b, const std::string& c) {
        return glyphs(job.run(std::string(kF0) + "20 50 moveto " + a + kF1 + b + kF0 + c));
    }
};

// Each mapping's bytes for A (font 0), B (font 1), C (font 0).
TEST_F(FMapTypes, EveryMappingShowsItsDescendants) {
    struct Case {
        int mapping;
        const char* extra;
        const char* text;
    };
    const Case cases[] = {
        {2, "", "<004101420043>"},
        {3, "", "<41FF0142FF0043>"},
        {3, "/EscChar 1", "<4101014201004300>"},  // the last escape has no font number: dropped
        {4, "", "<41C243>"},
        {5, "", "<004100C20043>"},
        {7, "", "<41FF0142FF0043>"},
        {8, "", "<410E420F43>"},
        {8, "/ShiftOut 1 /ShiftIn 2", "<4101420243>"},
        // Codes below the first range are font 0's, the rest font 1's less the range.
        {6, "/SubsVector <0080>", "<41C243>"},
        {6, "/SubsVector <010100>", "<004101420043>"},
        {6, "/SubsVector <02000100>", "<000041000142000043>"},  // 3-byte codes
        {6, "/SubsVector <010100>", "<00410142004300>"},        // a last code cut short: dropped
    };
    const std::string simple = expected("(A) show ", "(B) show ", "(C) show");
    ASSERT_NE(simple.find("fill"), std::string::npos) << simple;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mapping) + " " + c.extra);
        ASSERT_EQ(job.eval("{ " + defineComposite(c.mapping, c.extra) + " } stopped"), "false") << job.lastError();
        EXPECT_EQ(glyphs(job.run(std::string(kT0) + "20 50 moveto " + c.text + " show")), simple);
        // The root font is current again after the show.
        EXPECT_EQ(job.eval(std::string(kT0) + "20 50 moveto " + c.text + " show currentfont /FontType get"), "0");
    }
}

TEST_F(FMapTypes, EveryShowOperatorTakesTheRunsOfTheText) {
    job.eval(defineComposite(2));
    const std::string text = "<004101420043>";
    struct Case {
        const char* what;
        std::string composite;  // operands before the text, operator after it
        std::string a, b, c;    // the same, one character each
    };
    const Case cases[] = {
        {"ashow", "2 1 " + text + " ashow", "2 1 (A) ashow ", "2 1 (B) ashow ", "2 1 (C) ashow"},
        // The character of widthshow holds the font number above its code.
        {"widthshow", "5 0 322 " + text + " widthshow", "(A) show ", "5 0 66 (B) widthshow ", "(C) show"},
        {"widthshow of font 0", "5 0 67 " + text + " widthshow", "(A) show ", "(B) show ", "5 0 67 (C) widthshow"},
        {"awidthshow", "5 0 322 1 0 " + text + " awidthshow", "1 0 (A) ashow ", "5 0 66 1 0 (B) awidthshow ",
         "1 0 (C) ashow"},
        {"xshow", text + " [11 12 13] xshow", "(A) [11] xshow ", "(B) [12] xshow ", "(C) [13] xshow"},
        {"yshow", text + " [11 12 13] yshow", "(A) [11] yshow ", "(B) [12] yshow ", "(C) [13] yshow"},
        {"xyshow", text + " [1 2 3 4 5 6] xyshow", "(A) [1 2] xyshow ", "(B) [3 4] xyshow ", "(C) [5 6] xyshow"},
        // Encoded number strings (16-bit integers, high byte first) go by runs as arrays do.
        {"xshow of an encoded string", text + " <9520 0003 000B 000C 000D> xshow", "(A) [11] xshow ", "(B) [12] xshow ",
         "(C) [13] xshow"},
        {"xyshow of an encoded string", text + " <9520 0006 0001 0002 0003 0004 0005 0006> xyshow",
         "(A) <9520 0002 0001 0002> xyshow ", "(B) [3 4] xyshow ", "(C) [5 6] xyshow"},
        {"charpath", text + " false charpath fill", "(A) false charpath ", "(B) false charpath ",
         "(C) false charpath fill"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string simple = expected(c.a, c.b, c.c);
        ASSERT_NE(simple.find("fill"), std::string::npos) << simple;
        EXPECT_EQ(glyphs(job.run(std::string(kT0) + "20 50 moveto " + c.composite)), simple);
    }
    // stringwidth adds the runs' widths; cshow gives each base code with its descendant current.
    EXPECT_EQ(job.eval(std::string(kT0) + text + " stringwidth pop 1000 mul round cvi " + kF0 +
                       "(A) stringwidth pop (C) stringwidth pop add " + kF1 +
                       "(B) stringwidth pop add 1000 mul round cvi eq"),
              "true");
    EXPECT_EQ(job.eval(std::string(kT0) + "[ { pop pop currentfont /FontName get } " + text + " cshow ] " + kF0 +
                       "currentfont /FontName get " + kF1 + "currentfont /FontName get"),
              "[65 /NimbusSans-Regular 66 /NimbusRoman-Regular 67 /NimbusSans-Regular] /NimbusSans-Regular "
              "/NimbusRoman-Regular");
    // A short numbers array is a rangecheck, kshow a composite font's invalidfont.
    EXPECT_EQ(errorOf(job, std::string(kT0) + "20 50 moveto " + text + " [1 2] xshow"), "/rangecheck");
    // An encoded string whose count passes its end is a typecheck, for base and composite fonts.
    EXPECT_EQ(errorOf(job, std::string(kT0) + "20 50 moveto " + text + " <9520 0003 000B 000C> xshow"), "/typecheck");
    EXPECT_EQ(errorOf(job, std::string(kF0) + "20 50 moveto (AB) <9520 0003 000B 000C> xshow"), "/typecheck");
    EXPECT_EQ(errorOf(job, std::string(kT0) + "20 50 moveto {} " + text + " kshow"), "/invalidfont");
}

// The operators stay operators: a procedure bound over show takes them in,
// a job's own show that calls the bound operator does not call itself, and
// the composite text still goes by runs.
TEST_F(FMapTypes, TheShowOperatorsStayOperators) {
    job.eval(defineComposite(2));
    EXPECT_EQ(job.eval("/show load type /xyshow load type"), "operatortype operatortype");
    const std::string simple = expected("(A) show ", "(B) show ", "(C) show");
    job.eval("userdict /show { 0 0 rmoveto show } bind put /p { show } bind def");
    EXPECT_EQ(glyphs(job.run(std::string(kT0) + "20 50 moveto <004101420043> show")), simple);
    EXPECT_EQ(glyphs(job.run(std::string(kT0) + "20 50 moveto <004101420043> p")), simple);
    job.eval("userdict /show undef");
}

TEST_F(FMapTypes, FontsTheMappingsCannotUseAreRefused) {
    struct Case {
        const char* what;
        std::string font;
    };
    const Case cases[] = {
        {"an Encoding past FDepVector", "/FMapType 2 /Encoding [0 2] /FDepVector [/Helvetica findfont]"},
        {"an Encoding of names", "/FMapType 2 /Encoding [/A] /FDepVector [/Helvetica findfont]"},
        {"no descendants", "/FMapType 2 /Encoding [] /FDepVector []"},
        {"a descendant that is no font", "/FMapType 2 /Encoding [0] /FDepVector [<< >>]"},
        {"an escape code past a byte", "/FMapType 3 /EscChar 256 /Encoding [0] /FDepVector [/Helvetica findfont]"},
        {"FMapType 6 without its table", "/FMapType 6 /Encoding [0] /FDepVector [/Helvetica findfont]"},
        {"a SubsVector of 5-byte codes", "/FMapType 6 /SubsVector <0400000001> /Encoding [0] /FDepVector [/Helvetica findfont]"},
        {"a SubsVector cut in a range", "/FMapType 6 /SubsVector <0101> /Encoding [0] /FDepVector [/Helvetica findfont]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errorOf(job, "/Bad << /FontType 0 /FontMatrix [1 0 0 1 0 0] " + c.font + " >> definefont pop"),
                  "/invalidfont");
    }
    // A composite descendant that selects by CMap is refused when shown
    // under a mapping, and so is a hierarchy deeper than eight levels.
    job.eval("/CM << /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType 2 /Encoding [0] /FDepVector [/Helvetica findfont] "
             ">> definefont pop");
    job.eval("/Deps [/Helvetica findfont] def /Loop << /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType 4 /Encoding [0] "
             "/FDepVector Deps >> definefont pop Deps 0 /Loop findfont put");
    EXPECT_EQ(errorOf(job, "/Loop findfont 10 scalefont setfont 20 50 moveto <41> show"), "/invalidfont");
}

// Nested composite fonts: a character whose descendant is composite gives
// its code to that descendant as its first byte, which decodes on from there.
TEST_F(FMapTypes, NestedDescendantsDecodeOnFromTheirParentsCode) {
    job.eval(defineComposite(2));
    job.eval("/Outer << /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType 2 /Encoding [0 1] "
             "/FDepVector [/T0 findfont /Times-Roman findfont] >> definefont pop");
    job.eval("/Out4 << /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType 4 /Encoding [0 1] "
             "/FDepVector [/T0 findfont /Times-Roman findfont] >> definefont pop");
    // A and C in T0's font 0 through the outer font 0, B in the outer font 1.
    const std::string simple = expected("(A) show ", "(B) show ", "(C) show");
    EXPECT_EQ(glyphs(job.run("/Outer findfont 10 scalefont setfont 20 50 moveto <000041 0142 000043> show")), simple);
    EXPECT_EQ(glyphs(job.run("/Out4 findfont 10 scalefont setfont 20 50 moveto <00 41 C2 00 43> show")), simple);
    // The inner font's matrix comes before the outer one's.
    job.eval("/Half << /FontType 0 /FontMatrix [0.5 0 0 0.5 0 0] /FMapType 2 /Encoding [0 1] "
             "/FDepVector [/T0 findfont /Times-Roman findfont] >> definefont pop");
    EXPECT_EQ(job.eval("/Half findfont 20 scalefont setfont 0 0 moveto <000041> show currentpoint pop 1000 mul round cvi "
                       "/Helvetica findfont 10 scalefont setfont 0 0 moveto (A) show currentpoint pop 1000 mul round cvi eq"),
              "true");
}

// A CIDFontType 1 font under a CMap: each CID runs the descendant's
// BuildGlyph with the descendant and the CID, as a Type 3 font's procedure
// runs with its code, in the descendant's glyph space.
TEST_F(FMapTypes, CidFontType1GlyphsAreTheirProcedures) {
    const std::string build = "{ exch pop 100 mul dup 0 setcharwidth 0 0 3 -1 roll 500 rectfill }";
    ASSERT_EQ(job.eval("{ /Ref << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
                       "/Encoding 256 array /BuildChar " + build + " >> definefont pop "
                       "/C1 << /CIDFontType 1 /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
                       "/FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /CIDCount 256 /BuildGlyph " +
                       build + " >> /CIDFont defineresource pop /C1H /Identity-H [/C1] composefont pop } stopped"),
              "false")
        << job.lastError();
    const std::string simple = glyphs(job.run("/Ref findfont 10 scalefont setfont 20 50 moveto <010302> show"));
    ASSERT_NE(simple.find("fill"), std::string::npos) << simple;
    EXPECT_EQ(glyphs(job.run("/C1H findfont 10 scalefont setfont 20 50 moveto <000100030002> show")), simple);
    EXPECT_EQ(job.eval("/C1H findfont 10 scalefont setfont 20 50 moveto <000100030002> show currentpoint"), "26 50");
    // The procedure gets the CID font itself and the CID.
    job.eval("/C2 << /CIDFontType 1 /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
             "/FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /CIDCount 256 /BuildGlyph { userdict /cid "
             "3 -1 roll put userdict /type 3 -1 roll /CIDFontType get put 0 0 setcharwidth } >> /CIDFont defineresource "
             "pop /C2H /Identity-H [/C2] composefont pop");
    EXPECT_EQ(job.eval("/C2H findfont 10 scalefont setfont 20 50 moveto <0105> show cid type"), "261 1");
    // A CIDFontType 1 font without its procedure is refused.
    EXPECT_EQ(errorOf(job, "/Bad << /CIDFontType 1 /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
                           "/Supplement 0 >> /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 1 1] >> /CIDFont defineresource"),
              "/invalidfont");
}

// Written vertically, a CIDFontType 1 glyph advances by the metrics its procedure declares:
// setcachedevice2's w1, its origin the current point less its v; a glyph of one set of metrics
// (setcachedevice, setcharwidth) by its w0 from the current point, as gs draws them.
TEST_F(FMapTypes, VerticalCidFontType1GlyphsAdvanceByTheirProceduresMetrics) {
    ASSERT_EQ(job.eval("{ /V1 << /CIDFontType 1 /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 "
                       ">> /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /CIDCount 4 /BuildGlyph { exch pop "
                       "dup 1 eq { 600 0 0 0 600 600 0 -500 300 800 setcachedevice2 } if "
                       "dup 2 eq { 700 0 0 0 700 700 setcachedevice } if "
                       "3 eq { 400 0 setcharwidth } if 0 0 100 100 rectfill } >> /CIDFont defineresource pop "
                       "/V1V /Identity-V [/V1] composefont pop /V1V findfont 10 scalefont setfont } stopped"),
              "false")
        << job.lastError();
    const struct {
        const char* text;
        const char* point;  // after the show from 20 50
        const char* mark;   // the first point of the glyph's square
    } cases[] = {
        {"<0001>", "20 45", "M 17 42"},
        {"<00010001>", "20 40", "M 17 37"},
        {"<0002>", "27 50", "M 20 50"},
        {"<0003>", "24 50", "M 20 50"},
        {"<000100020003>", "31 45", "M 17 42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(job.eval(std::string("20 50 moveto ") + c.text + " show currentpoint"), c.point);
        const std::string painted = glyphs(job.run(std::string("20 50 moveto ") + c.text + " show"));
        EXPECT_NE(painted.find(c.mark), std::string::npos) << painted;
    }
}

}  // namespace

namespace {

uint32_t be(const std::vector<uint8_t>& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b.at(at + size_t(i));
    return v;
}

std::string hexOf(const uint8_t* p, size_t n) {
    static const char* const kDigits = "0123456789ABCDEF";
    std::string s = "<";
    for (size_t i = 0; i < n; ++i) s += {kDigits[p[i] >> 4], kDigits[p[i] & 15]};
    return s + ">";
}

// The program without its glyf and loca tables, and the descriptions of the
// wanted glyphs as GlyphDirectory entries ("index <hex>" pairs).
void splitGlyphs(const std::vector<uint8_t>& ttf, const std::vector<uint32_t>& wanted, std::vector<uint8_t>* rest,
                 std::string* entries) {
    const uint32_t count = be(ttf, 4, 2);
    uint32_t glyf = 0, loca = 0, head = 0;
    std::vector<size_t> kept;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t r = 12 + 16 * size_t(i);
        const std::string tag(ttf.begin() + std::ptrdiff_t(r), ttf.begin() + std::ptrdiff_t(r + 4));
        if (tag == "glyf") glyf = be(ttf, r + 8, 4);
        else if (tag == "loca") loca = be(ttf, r + 8, 4);
        else kept.push_back(r);
        if (tag == "head") head = be(ttf, r + 8, 4);
    }
    const bool longOffsets = be(ttf, head + 50, 2) == 1;
    for (uint32_t g : wanted) {
        const uint32_t from = longOffsets ? be(ttf, loca + 4 * g, 4) : 2 * be(ttf, loca + 2 * g, 2);
        const uint32_t to = longOffsets ? be(ttf, loca + 4 * g + 4, 4) : 2 * be(ttf, loca + 2 * g + 2, 2);
        *entries += std::to_string(g) + " " + hexOf(ttf.data() + glyf + from, to - from) + " ";
    }
    // The kept tables where they were; the directory lists only them.
    *rest = ttf;
    (*rest)[4] = uint8_t(kept.size() >> 8);
    (*rest)[5] = uint8_t(kept.size());
    for (size_t i = 0; i < kept.size(); ++i)
        std::copy(ttf.begin() + std::ptrdiff_t(kept[i]), ttf.begin() + std::ptrdiff_t(kept[i] + 16),
                  rest->begin() + std::ptrdiff_t(12 + 16 * i));
}

// A Type 42 font whose glyphs are in GlyphDirectory shows what the same
// program with its glyf table shows; so does a CIDFontType 2 font of it.
TEST(GlyphDirectoryFonts, ShowTheGlyphsOfTheDirectory) {
    FontJob job;
    const std::vector<uint8_t> bytes = fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_GT(bytes.size(), 1000u);
    job.eval("0 setcachelimit");
    job.defineStrings("DejaVuSfnts", bytes);
    std::vector<uint8_t> rest;
    std::string entries;
    // DejaVu's glyphs 36 and 37 are A and B.
    splitGlyphs(bytes, {0, 36, 37}, &rest, &entries);
    job.defineStrings("NoGlyf", rest);
    const std::string charStrings = "/CharStrings << /.notdef 0 /A 36 /B 37 /C 38 >> ";
    job.eval("/DV42 << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding StandardEncoding " + charStrings +
             "/sfnts DejaVuSfnts >> definefont pop");
    for (const char* form : {"<< %s >>", "[ %s ]"}) {
        SCOPED_TRACE(form);
        std::string directory = form;
        if (directory[0] == '[') {
            // An array by index, with nulls where the directory has no glyph.
            std::string e0, e36, e37, index, hex;
            std::istringstream words(entries);
            while (words >> index >> hex) (index == "0" ? e0 : index == "36" ? e36 : e37) = hex;
            directory = "[ " + e0 + " ";
            for (int g = 1; g < 36; ++g) directory += "null ";
            directory += e36 + " " + e37 + " ]";
        } else {
            directory = "<< " + entries + ">>";
        }
        ASSERT_EQ(job.eval("{ /DVGD << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding StandardEncoding " +
                           charStrings + "/sfnts NoGlyf /GlyphDirectory " + directory +
                           " >> definefont pop } stopped"),
                  "false")
            << job.lastError();
        const std::string simple = glyphs(job.run("/DV42 findfont 10 scalefont setfont 20 50 moveto (AB) show"));
        ASSERT_NE(simple.find("fill"), std::string::npos);
        EXPECT_EQ(glyphs(job.run("/DVGD findfont 10 scalefont setfont 20 50 moveto (AB) show")), simple);
        // A glyph the directory lacks is empty: C paints nothing, and the advance stays the program's.
        EXPECT_EQ(glyphs(job.run("/DVGD findfont 10 scalefont setfont 20 50 moveto (C) show")), "");
    }
    // The same directory behind a CID font of TrueType outlines, CIDs for glyph indices.
    EXPECT_EQ(job.eval("/DVCIDGD << /CIDFontType 2 /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
                       "/Supplement 0 >> /FontMatrix [1 0 0 1 0 0] /CIDCount 65535 /GDBytes 2 /FontBBox [0 0 1 1] "
                       "/sfnts NoGlyf /CIDMap 0 /GlyphDirectory << " +
                       entries + ">> >> /CIDFont defineresource /FontType get"),
              "11");
    EXPECT_EQ(glyphs(job.run("/DVGDH /Identity-H [/DVCIDGD] composefont 10 scalefont setfont 20 50 moveto <00240025> show")),
              glyphs(job.run("/DV42 findfont 10 scalefont setfont 20 50 moveto (AB) show")));
    // A directory that is neither a dictionary nor an array is refused.
    EXPECT_EQ(errorOf(job, "/Bad << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding StandardEncoding " + charStrings +
                               "/sfnts NoGlyf /GlyphDirectory 5 >> definefont pop"),
              "/invalidfont");
}

// A CIDFontType 2 font as the PostScript output writes one: FontType 42 in
// the file, an Encoding and CharStrings of .notdef alone, the CIDMap as
// strings of 2-byte glyph indices, the glyphs in a GlyphDirectory. Defined as
// a CIDFont it becomes FontType 11, and a Type 0 font over it shows the
// glyphs of the CIDs the map gives.
TEST(GlyphDirectoryFonts, ACidFontType2AsThePostScriptOutputWritesIt) {
    FontJob job;
    const std::vector<uint8_t> bytes = fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_GT(bytes.size(), 1000u);
    job.eval("0 setcachelimit");
    job.defineStrings("DejaVuSfnts", bytes);
    std::vector<uint8_t> rest;
    std::string entries;
    splitGlyphs(bytes, {0, 36, 37}, &rest, &entries);
    job.defineStrings("NoGlyf", rest);
    job.eval("/DV42 << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding StandardEncoding "
             "/CharStrings << /.notdef 0 /A 36 /B 37 >> /sfnts DejaVuSfnts >> definefont pop");
    // CIDs 1 and 2 are glyphs 36 and 37 (A and B).
    ASSERT_EQ(job.eval("/CIDInit/ProcSet findresource begin 30 dict begin /CIDFontName /W2 def "
                       "/CIDFontType 2 def /FontType 42 def /PaintType 0 def /FontMatrix [1 0 0 1 0 0] readonly def "
                       "/FontBBox {0 0 1 1} readonly def /CIDSystemInfo 3 dict dup begin /Registry (Adobe) def "
                       "/Ordering (Identity) def /Supplement 0 def end def /CIDCount 3 def /GDBytes 2 def "
                       "/Encoding [/.notdef] def /CharStrings 1 dict dup begin /.notdef 0 def end def "
                       "/sfnts NoGlyf def /CIDMap [ <0000> <00240025> ] def /GlyphDirectory << " +
                       entries + ">> def currentdict end end dup /CIDFontName get exch /CIDFont defineresource "
                       "/FontType get"),
              "11")
        << job.lastError();
    EXPECT_EQ(glyphs(job.run("/W2H /Identity-H [/W2] composefont 10 scalefont setfont 20 50 moveto <00010002> show")),
              glyphs(job.run("/DV42 findfont 10 scalefont setfont 20 50 moveto (AB) show")));
}

}  // namespace
