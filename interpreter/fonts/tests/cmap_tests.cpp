// CMap decoding tables over CMaps that the CIDInit procedure set defines:
// codespace ranges of one to four bytes, CID and notdef ranges, usecmap
// chains, and the ranges and chains that are refused.
#include <gtest/gtest.h>

#include <algorithm>

#include "fontprivate.h"
#include "fonttest.h"

namespace {

using fonttest::FontJob;

// Defines a CMap from its body (the part between begincmap and endcmap).
std::string defineCMap(const std::string& name, const std::string& body) {
    return "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /" + name + " def " + body +
           " endcmap CMapName currentdict /CMap defineresource pop end end";
}

// The table of the CMap the code leaves: 0 and the table, or the error code of building it.
int tableOf(FontJob& job, const std::string& code, std::shared_ptr<CMapTable>* out) {
    job.eval("/.testcmap " + code + " def");
    VmContext* ctx = job.ctx();
    const VmValue d = dictGet(ctx, ctx->userdict, nameFromCString(ctx, ".testcmap"));
    if (!vmIsType(d, VT_DICT)) return -1;
    return cmapTableBuild(ctx, vmDictOf(d), out);
}
int table(FontJob& job, const std::string& name, std::shared_ptr<CMapTable>* out) {
    return tableOf(job, "/" + name + " /CMap findresource", out);
}

// Decodes the bytes: "cid/length" per code.
std::string decode(const CMapTable& t, const std::string& bytes) {
    std::string out;
    int32_t pos = 0;
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    while (pos < int32_t(bytes.size())) {
        uint32_t code;
        int len;
        const int32_t cid = cmapDecode(t, s, int32_t(bytes.size()), &pos, &code, &len);
        out += (out.empty() ? "" : " ") + std::to_string(cid) + "/" + std::to_string(len);
    }
    return out;
}

TEST(CMapTable, DecodesCodesOfTheirCodespaceRanges) {
    FontJob job;
    // A mixed one- and two-byte codespace, as the Shift-JIS kind of CMaps have.
    job.eval(defineCMap("Mixed",
                        "2 begincodespacerange <00> <80> <8140> <9FFC> endcodespacerange "
                        "2 begincidrange <20> <7E> 1 <8140> <817E> 633 endcidrange "
                        "1 begincidchar <8141> 9000 endcidchar "
                        "1 beginnotdefrange <00> <1F> 7 endnotdefrange"));
    std::shared_ptr<CMapTable> t;
    ASSERT_EQ(table(job, "Mixed", &t), 0);
    struct Case {
        const char* bytes;
        const char* cids;
    };
    const Case cases[] = {
        {"A", "34/1"},
        {"A\x81\x40" "B", "34/1 633/2 35/1"},
        {"\x81\x41", "9000/2"},  // a cidchar inside a cidrange wins
        {"\x81\x42", "635/2"},
        {"\x05", "7/1"},          // a notdef range
        {"\x81\xFD", "0/2"},      // in the codespace, mapped nowhere
        {"\xA0\x41", "0/1 34/1"},  // outside every range: one byte of notdef
        {"\x81", "0/1"},           // a two-byte code cut short
    };
    for (const Case& c : cases) EXPECT_EQ(decode(*t, c.bytes), c.cids) << c.bytes;

    // Four-byte codes.
    job.eval(defineCMap("Four", "1 begincodespacerange <00000000> <FFFFFFFF> endcodespacerange "
                                "1 begincidrange <00010000> <000100FF> 5 endcidrange"));
    ASSERT_EQ(table(job, "Four", &t), 0);
    EXPECT_EQ(decode(*t, std::string("\x00\x01\x00\x02", 4)), "7/4");
}

TEST(CMapTable, UsecmapChainsAndWritingMode) {
    FontJob job;
    job.eval(defineCMap("Base", "1 begincodespacerange <0000> <FFFF> endcodespacerange "
                                "1 begincidrange <0000> <00FF> 100 endcidrange"));
    job.eval(defineCMap("Over", "/Base usecmap /WMode 1 def 1 begincidchar <0001> 7 endcidchar"));
    std::shared_ptr<CMapTable> t;
    ASSERT_EQ(table(job, "Over", &t), 0);
    EXPECT_EQ(t->wmode, 1);
    EXPECT_EQ(decode(*t, std::string("\x00\x01\x00\x02", 4)), "7/2 102/2");
    // Identity-V from the resources: two-byte codes are CIDs, written vertically.
    ASSERT_EQ(table(job, "Identity-V", &t), 0);
    EXPECT_EQ(t->wmode, 1);
    EXPECT_EQ(decode(*t, "\x12\x34"), "4660/2");
}

TEST(CMapTable, BadRangesAndCyclesAreRefused) {
    FontJob job;
    struct Case {
        const char* body;
        int error;
    };
    const Case cases[] = {
        {"1 begincodespacerange <80> <20> endcodespacerange", E_rangecheck},
        {"1 begincodespacerange <00> <FFFF> endcodespacerange", E_rangecheck},
        {"1 begincodespacerange <0000000000> <FFFFFFFFFF> endcodespacerange", E_rangecheck},
        {"1 begincodespacerange <00> <FF> endcodespacerange 1 begincidrange <50> <40> 0 endcidrange", E_rangecheck},
        {"1 begincodespacerange <00> <FF> endcodespacerange 1 begincidrange <40> <50> -1 endcidrange", E_rangecheck},
        {"1 begincodespacerange <00> <FF> endcodespacerange 1 begincidrange <40> <50> (x) endcidrange", E_typecheck},
        {"1 begincodespacerange <00> <FF> endcodespacerange 1 begincidrange <00> <FF> 2147483600 endcidrange",
         E_rangecheck},
        {"1 begincidrange <00> <FF> 0 endcidrange", E_rangecheck},  // no codespace
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "Bad" + std::to_string(n++);
        job.eval(defineCMap(name, c.body));
        std::shared_ptr<CMapTable> t;
        EXPECT_EQ(table(job, name, &t), c.error) << c.body;
    }
    // CMaps that use one another in a ring.
    std::shared_ptr<CMapTable> t;
    EXPECT_EQ(tableOf(job, "<< /CodeSpaceRange [<00> <FF>] >> dup dup /UseCMap exch put", &t), E_invalidfont);
    EXPECT_EQ(tableOf(job, "<< /CodeSpaceRange [<00> <FF>] >> dup << /UseCMap 3 index >> /UseCMap exch put", &t),
              E_invalidfont);
    // A chain longer than any real one.
    EXPECT_EQ(tableOf(job, "<< /CodeSpaceRange [<00> <FF>] >> 10 { << /UseCMap 3 -1 roll >> } repeat", &t),
              E_limitcheck);
}

// defineresource in the Font category defines the font (it lost the key on the way).
TEST(CompositeFonts, FontCategoryDefinesFonts) {
    FontJob job;
    EXPECT_EQ(job.eval("/T << /FontType 3 /FontMatrix [1 0 0 1 0 0] /Encoding [] /BuildChar {} >> /Font defineresource "
                       "dup /FID known exch /T /Font findresource eq"),
              "true true");
}

// The trace without its font changes.
// The painted outlines only: font selections and the glyph offers to the
// device (whose codes differ between a composite and a simple font) go.
std::string glyphs(std::string t) {
    for (const char* line : {"setfont ", "showglyphs "})
        for (size_t at; (at = t.find(line)) != std::string::npos;) t.erase(at, t.find('\n', at) + 1 - at);
    return t;
}

// DejaVu Sans as the Type 42 font /DV42 (its glyphs 36 and 37 are A and B),
// with the sfnts in DejaVuSfnts; answers the start of a CIDFontType 2
// dictionary over the same program (the caller adds its CIDMap).
std::string defineDejaVu(FontJob& job) {
    const std::vector<uint8_t> bytes = fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    EXPECT_GT(bytes.size(), 1000u);
    job.eval("0 setcachelimit");  // the glyphs compared as outlines
    job.defineStrings("DejaVuSfnts", bytes);
    job.eval("/DV42 << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding StandardEncoding "
             "/CharStrings << /.notdef 0 /A 36 /B 37 >> /sfnts DejaVuSfnts >> definefont pop");
    return "<< /CIDFontType 2 /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
           "/Supplement 0 >> /FontMatrix [1 0 0 1 0 0] /CIDCount 65535 /GDBytes 2 "
           "/FontBBox [0 0 1 1] /sfnts DejaVuSfnts ";
}

// A composite font made by composefont over a CID font of TrueType outlines
// (DejaVu Sans with CIDs for glyph indices) shows what a Type 42 font over
// the same program shows by glyph name.
TEST(CompositeFonts, ComposefontOverATrueTypeCidFont) {
    FontJob job;
    const std::string cidFont = defineDejaVu(job);
    EXPECT_EQ(job.eval("/DVCID " + cidFont + "/CIDMap 0 >> /CIDFont defineresource /FontType get"), "11");
    EXPECT_EQ(job.eval("/DVH /Identity-H [/DVCID] composefont dup /FontType get exch /FMapType get"), "0 9");
    const std::string simple = glyphs(job.run("/DV42 findfont 10 scalefont setfont 20 50 moveto (AB) show"));
    ASSERT_NE(simple.find("fill"), std::string::npos) << simple;
    EXPECT_EQ(glyphs(job.run("/DVH findfont 10 scalefont setfont 20 50 moveto <00240025> show")), simple);
    EXPECT_EQ(job.eval("/DVH findfont 10 scalefont setfont <00240025> stringwidth pop 100 mul round cvi "
                       "/DV42 findfont 10 scalefont setfont (AB) stringwidth pop 100 mul round cvi eq"),
              "true");
    // A CIDMap of glyph indices by CID: CIDs 1 and 2 are glyphs 36 and 37, under a CMap of
    // one-byte codes that the font's program defines.
    job.eval("/DVMap " + cidFont + "/CIDMap <000000240025> >> /CIDFont defineresource pop");
    job.eval(defineCMap("OneByte", "1 begincodespacerange <00> <FF> endcodespacerange "
                                   "1 begincidrange <41> <42> 1 endcidrange"));
    EXPECT_EQ(glyphs(job.run("/DVM /OneByte [/DVMap] composefont 10 scalefont setfont 20 50 moveto (AB) show")),
              simple);
    // xyshow takes one pair per character, not per byte of its two-byte code.
    EXPECT_EQ(job.eval("/DVH findfont 10 scalefont setfont 20 50 moveto <00240025> [7 1 5 2] xyshow "
                       "currentpoint exch round cvi exch round cvi"),
              "32 53");
    EXPECT_EQ(job.eval("{ /DVH findfont 10 scalefont setfont 20 50 moveto <00240025> [7 1 5] xyshow } stopped 3 1 roll pop pop"),
              "true");
    // Vertical writing: the glyphs go down the column.
    EXPECT_EQ(job.eval("/DVV /Identity-V [/DVCID] composefont 10 scalefont setfont 20 50 moveto <00240025> show "
                       "currentpoint 100 mul round cvi exch 100 mul round cvi exch"),
              "2000 3000");
    // Composite fonts that cannot be made: the SubsVector mapping, no CID font, a bad CMap.
    struct Case {
        const char* code;
    };
    const Case bad[] = {
        {"<< /FontType 0 /FMapType 6 /FontMatrix [1 0 0 1 0 0] /Encoding [0] /FDepVector [/DV42 findfont] >>"},
        {"<< /FontType 0 /FMapType 9 /FontMatrix [1 0 0 1 0 0] /Encoding [0] /CMap /Identity-H /CMap findresource "
         "/FDepVector [/DV42 findfont] >>"},
        {"<< /FontType 0 /FMapType 9 /FontMatrix [1 0 0 1 0 0] /Encoding [0] /CMap << /CodeSpaceRange [<FF> <00>] >> "
         "/FDepVector [/DVCID /CIDFont findresource] >>"},
    };
    for (const Case& c : bad)
        EXPECT_EQ(job.eval(std::string("{ /Bad ") + c.code + " definefont } stopped { pop pop true } { pop false } ifelse"),
                  "true")
            << c.code;
}

// A composite font over a CID font of Type 1 charstrings (GlyphData with its
// CID map and the Subrs of its FDArray) shows what a Type 1 font with the
// same charstring shows.
// glyphshow selects a CIDFont's glyph by CID (a name is a typecheck there,
// an integer one for other fonts); kshow over a composite font and cshow with
// a CIDFont current are invalidfont except inside a cshow procedure, which
// carries the glyph selection of its show.
TEST(CompositeFonts, GlyphSelectionOfCidFontsAndCompositeFontsInProcedureShows) {
    FontJob job;
    const std::string cidFont = defineDejaVu(job);
    job.eval("/DVCID " + cidFont + "/CIDMap 0 >> /CIDFont defineresource pop");
    job.eval("/DVMap " + cidFont + "/CIDMap <000000240025> >> /CIDFont defineresource pop");
    job.eval("/DVH /Identity-H [/DVCID /CIDFont findresource] composefont pop");
    const std::string simple = glyphs(job.run("/DV42 findfont 10 scalefont setfont 20 50 moveto (AB) show"));
    ASSERT_NE(simple.find("fill"), std::string::npos) << simple;
    EXPECT_EQ(glyphs(job.run("/DV42 findfont 10 scalefont setfont 20 50 moveto /A glyphshow /B glyphshow")), simple);
    EXPECT_EQ(glyphs(job.run("/DVCID /CIDFont findresource 10 scalefont setfont 20 50 moveto 36 glyphshow "
                             "37 glyphshow")),
              simple);
    EXPECT_EQ(glyphs(job.run("/DVMap /CIDFont findresource 10 scalefont setfont 20 50 moveto 1 glyphshow "
                             "2 glyphshow")),
              simple);
    struct Case {
        const char* code;
        const char* error;
    };
    const Case cases[] = {
        // The operands stay.
        {"/DVCID /CIDFont findresource 10 scalefont setfont 20 50 moveto /A glyphshow", "/A /typecheck"},
        {"/DV42 findfont 10 scalefont setfont 20 50 moveto 36 glyphshow", "36 /typecheck"},
        {"/DVH findfont 10 scalefont setfont 20 50 moveto {pop pop} <00240025> kshow",
         "{pop pop} (\\000$\\000%) /invalidfont"},
        // Before the operands are looked at.
        {"/DVCID /CIDFont findresource 10 scalefont setfont 20 50 moveto cshow", "/invalidfont"},
        // Inside cshow's procedure kshow takes the composite font (the procedure is given the
        // glyph's CIDFont: it sets the composite font again).
        {"/DVH findfont 10 scalefont setfont 20 50 moveto { pop pop pop currentfont /FontType get 0 ne "
         "{ /DVH findfont 10 scalefont setfont } if {pop pop} <00240025> kshow } <0024> cshow",
         "/none"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(job.eval(std::string("clear { ") + c.code + " } stopped { $error /errorname get } { /none } ifelse"),
                  c.error)
            << c.code;
    // What that kshow painted: A and B of the composite font.
    EXPECT_EQ(glyphs(job.run("/DVH findfont 10 scalefont setfont 20 50 moveto "
                             "{ pop pop pop /DVH findfont 10 scalefont setfont 20 50 moveto {pop pop} <00240025> kshow } "
                             "<0024> cshow")),
              simple);
}

// cshow over a composite font gives its procedure each glyph's CIDFont (under
// the composite's matrix) with the code's byte and the width; a one-byte
// string of that byte shown inside draws the glyph, also from a show nested
// deeper while CompositeFontBug is true; the composite font comes back after
// each glyph.
TEST(CompositeFonts, CshowGivesItsProcedureTheGlyphsCidFontAndCodeByte) {
    FontJob job;
    const std::string cidFont = defineDejaVu(job);
    job.eval("/DVCID " + cidFont + "/CIDMap 0 >> /CIDFont defineresource pop");
    job.eval("/DVH /Identity-H [/DVCID /CIDFont findresource] composefont pop");
    const std::string simple = glyphs(job.run("/DV42 findfont 10 scalefont setfont 20 50 moveto (AB) show"));
    ASSERT_NE(simple.find("fill"), std::string::npos) << simple;
    const std::string setup = "clear /DVH findfont 10 scalefont setfont 20 50 moveto ";
    struct Case {
        const char* code;
        const char* stack;
    };
    const Case cases[] = {
        // The byte of the code (CID 292 is code <0124>), the width in user space.
        {"{ exch 1000 mul round cvi exch 1000 mul round cvi } <00240124> cshow", "36 6841 0 36 6108 0"},
        // The glyph's CIDFont under the composite's matrix, the composite font again after the glyph.
        {"{ pop pop pop currentfont dup /CIDFontType get exch /FontMatrix get 0 get 10 mul round cvi } <0024> cshow "
         "currentfont /FontType get",
         "2 100 0"},
        {"{ pop pop pop } <0024> cshow currentpoint", "20 50"},
        // A CIDFont shows only the byte of the selection: another byte or a longer string is a rangecheck.
        {"{ pop pop pop { (%) show } stopped { $error /errorname get } if } <0024> cshow", "(%) /rangecheck"},
        {"{ pop pop pop { ($$) show } stopped { $error /errorname get } if } <0024> cshow", "($$) /rangecheck"},
        // Outside a cshow procedure a CIDFont shows nothing.
        {"/DVCID /CIDFont findresource 10 scalefont setfont { ($) show } stopped { $error /errorname get } if",
         "($) /rangecheck"},
        // cshow with the CIDFont current inside the procedure selects the same glyph.
        {"{ pop pop pop { 1000 mul round cvi exch 1000 mul round cvi exch } ($) cshow } <0024> cshow", "36 6841 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(job.eval(setup + c.code), c.stack) << c.code << "\n" << job.job().messages;
    // The procedure shows the glyph through its code.
    EXPECT_EQ(glyphs(job.run(setup + "{ pop pop ( ) dup 0 4 -1 roll put show } <00240025> cshow")), simple);
    EXPECT_EQ(job.eval(setup + "{ pop pop ( ) dup 0 4 -1 roll put show } <00240025> cshow currentpoint "
                               "exch 1000 mul round cvi exch"),
              job.eval("/DV42 findfont 10 scalefont setfont 20 50 moveto (AB) show currentpoint "
                       "exch 1000 mul round cvi exch"));
    // A show inside a kshow inside the procedure: the selection reaches it while CompositeFontBug is true.
    const std::string nested = setup + "{ pop pop pop /DVH findfont 10 scalefont setfont "
                                       "{ pop pop 20 50 moveto ($) show } <00410042> kshow } <0024> cshow";
    const std::string a = glyphs(job.run("/DV42 findfont 10 scalefont setfont 20 50 moveto (A) show"));
    const std::string withBug = glyphs(job.run(nested));
    EXPECT_NE(withBug.find(a), std::string::npos) << withBug;
    job.eval("<< /CompositeFontBug false >> setuserparams");
    const std::string withoutBug = glyphs(job.run(nested));
    job.eval("<< /CompositeFontBug true >> setuserparams");
    EXPECT_EQ(withoutBug.find(a), std::string::npos) << withoutBug;
}

TEST(CompositeFonts, ComposefontOverACidFontOfType1Charstrings) {
    FontJob job;
    job.eval("0 setcachelimit");  // the glyphs compared as outlines
    // A square (CID 1), the same square through subroutine 0 (CID 2), no glyph for CID 0.
    const std::string square = "<8bf8880defef15f7c08b058bf7c005090e>";
    job.eval("/T1 << /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] /Encoding StandardEncoding "
             "/Private << /lenIV -1 >> /CharStrings << /.notdef <8b8b0d0e> /a " + square + " >> >> definefont pop");
    EXPECT_EQ(job.eval("/CID0 << /CIDFontType 0 /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
                       "/Supplement 0 >> /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 1000 1000] /CIDCount 3 "
                       "/CIDMapOffset 0 /FDBytes 1 /GDBytes 2 /GlyphData <00000c00000c00001d0000248bf8880defef15f7c08b058bf7c005090e8bf8880d8b0a0e00280035efef15f7c08b058bf7c005090b> "
                       "/FDArray [ << /FontMatrix [0.001 0 0 0.001 0 0] /Private << /lenIV -1 /SubrMapOffset 36 "
                       "/SDBytes 2 /SubrCount 1 >> >> ] >> /CIDFont defineresource /FontType get"),
              "9");
    const std::string simple = glyphs(job.run("/T1 findfont 10 scalefont setfont 20 50 moveto (a) show"));
    ASSERT_NE(simple.find("fill"), std::string::npos) << simple;
    job.run("/C0 /Identity-H [/CID0] composefont 10 scalefont setfont");
    EXPECT_EQ(glyphs(job.run("20 50 moveto <0001> show")), simple);
    EXPECT_EQ(glyphs(job.run("20 50 moveto <0002> show")), simple);
    EXPECT_EQ(job.eval("<000100020000> stringwidth pop 100 mul round cvi"), "1000");
    // GlyphData that does not hold the CID map, a subroutine past its end.
    const char* bad[] = {
        "/GlyphData <00000c> /FDArray [ << /Private << >> >> ]",
        "/GlyphData <00000c00000c00001d0000248bf8880defef15f7c08b058bf7c005090e8bf8880d8b0a0e00280035efef15f7c08b058bf7c005090b> /FDArray [ << /Private << /SubrMapOffset 50 /SDBytes 2 /SubrCount 1 >> >> ]",
    };
    for (const char* b : bad)
        EXPECT_EQ(job.eval(std::string("mark { /Bad << /CIDFontType 0 /FontMatrix [1 0 0 1 0 0] /CIDCount 3 "
                                       "/CIDMapOffset 0 /FDBytes 1 /GDBytes 2 ") +
                           b + " >> /CIDFont defineresource } stopped { cleartomark true } { cleartomark false } ifelse"),
                  "true")
            << b;
}

std::string bytesOfHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// A CIDFont file as CIDFont files are laid out: the dictionary made inside
// the CIDInit procedure set and ended by StartData, whose data section (raw
// or hexadecimal) becomes the GlyphData; the file goes on after it. The
// glyphs are those of the test above: CID 1 a square, CID 2 the same square
// through subroutine 0.
TEST(CompositeFonts, StartDataEndsACidFontFileWithItsDataSection) {
    FontJob job;
    job.eval("0 setcachelimit");
    const std::string data =
        "00000c00000c00001d0000248bf8880defef15f7c08b058bf7c005090e8bf8880d8b0a0e00280035efef15f7c08b058bf7c005090b";
    const std::string head =
        "/CIDInit /ProcSet findresource begin 20 dict begin /CIDFontName /%s def /CIDFontType 0 def "
        "/CIDSystemInfo 3 dict dup begin /Registry (Adobe) def /Ordering (Identity) def /Supplement 0 def end def "
        "/FontMatrix [1 0 0 1 0 0] def /FontBBox [0 0 1000 1000] def /CIDCount 3 def /CIDMapOffset 0 def "
        "/FDBytes 1 def /GDBytes 2 def /FDArray [ << /FontMatrix [0.001 0 0 0.001 0 0] /Private << /lenIV -1 "
        "/SubrMapOffset 36 /SDBytes 2 /SubrCount 1 >> >> ] def\n";
    job.eval("/T1 << /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] /Encoding StandardEncoding /Private << /lenIV -1 >> "
             "/CharStrings << /.notdef <8b8b0d0e> /a <8bf8880defef15f7c08b058bf7c005090e> >> >> definefont pop");
    const std::string simple = glyphs(job.run("/T1 findfont 10 scalefont setfont 20 50 moveto (a) show"));
    ASSERT_NE(simple.find("fill"), std::string::npos) << simple;
    const std::string length = std::to_string(data.size() / 2);
    struct Case {
        const char* name;
        std::string section;
    };
    const Case cases[] = {
        {"RawCID", "(Binary) " + length + " StartData " + bytesOfHex(data)},
        // Hex digits in lines, closed by ">".
        {"HexCID", "(Hex) " + length + " StartData " + data.substr(0, 40) + "\n" + data.substr(40) + ">"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = head;
        text.replace(text.find("%s"), 2, c.name);
        EXPECT_EQ(job.eval("countdictstack " + text + c.section + "\ncountdictstack sub (after)"), "0 (after)")
            << job.lastError();
        EXPECT_EQ(job.eval(std::string("/") + c.name + " /CIDFont resourcestatus 3 1 roll pop pop /" + c.name +
                           " /CIDFont findresource /FontType get"),
                  "true 9");
        job.run(std::string("/") + c.name + "-H /Identity-H [/" + c.name + "] composefont 10 scalefont setfont");
        EXPECT_EQ(glyphs(job.run("20 50 moveto <0001> show")), simple);
        EXPECT_EQ(glyphs(job.run("20 50 moveto <0002> show")), simple);
    }
    // A count that is not a count.
    for (const char* bad : {"(Binary) -1 StartData ", "(Binary) (12) StartData "}) {
        std::string text = head;
        text.replace(text.find("%s"), 2, "Bad");
        EXPECT_EQ(job.eval("mark { " + text + bad + " } stopped { cleartomark end end true } { cleartomark false } ifelse"),
                  "true")
            << bad;
    }
}

// A CIDFontType 0 font as the PostScript output writes one: its charstrings
// in a GlyphDirectory (each after its FD index byte), the data section of
// StartData holding only the SubrMap and the Subrs, which it shows as the
// font of GlyphData above does.
TEST(CompositeFonts, ACidFontOfType1CharstringsInAGlyphDirectory) {
    FontJob job;
    job.eval("0 setcachelimit");
    job.eval("/T1 << /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] /Encoding StandardEncoding /Private << /lenIV -1 >> "
             "/CharStrings << /.notdef <8b8b0d0e> /a <8bf8880defef15f7c08b058bf7c005090e> >> >> definefont pop");
    const std::string simple = glyphs(job.run("/T1 findfont 10 scalefont setfont 20 50 moveto (a) show"));
    ASSERT_NE(simple.find("fill"), std::string::npos) << simple;
    const std::string font =
        "/CIDInit/ProcSet findresource begin 30 dict begin /CIDFontName /GD0 def /CIDFontType 0 def /FontType 9 def "
        "/CIDSystemInfo 3 dict dup begin /Registry (Adobe) def /Ordering (Identity) def /Supplement 0 def end def "
        "/FontBBox {0 0 1000 1000} def /FontMatrix [0.001 0 0 0.001 0 0] def /FDBytes 1 def /GDBytes 3 def "
        "/CIDMapOffset 0 def /GlyphData () def /CIDCount 3 def "
        "/FDArray 1 array def FDArray 0 25 dict dup begin /FontType 1 def /FontMatrix [1 0 0 1 0 0] def "
        "/Private 25 dict dup begin /lenIV -1 def /SubrCount 1 def /SDBytes 1 def /SubrMapOffset 0 def end def end put "
        "/GlyphDirectory 7 dict dup begin 1 <008bf8880defef15f7c08b058bf7c005090e> def 2 <008bf8880d8b0a0e> def end def\n"
        "(Binary) 15 StartData " +
        bytesOfHex("020fefef15f7c08b058bf7c005090b") + "\n";
    EXPECT_EQ(job.eval(font + "/GD0 /CIDFont findresource /FontType get"), "9") << job.lastError();
    job.run("/GD0-H /Identity-H [/GD0] composefont 10 scalefont setfont");
    EXPECT_EQ(glyphs(job.run("20 50 moveto <0001> show")), simple);
    EXPECT_EQ(glyphs(job.run("20 50 moveto <0002> show")), simple);
    EXPECT_EQ(glyphs(job.run("20 50 moveto <0000> show")), "");  // no glyph for CID 0
    // A directory entry shorter than its FD index is refused.
    EXPECT_EQ(job.eval("mark { /Bad << /CIDFontType 0 /FontMatrix [1 0 0 1 0 0] /CIDCount 3 /FDBytes 1 "
                       "/GlyphData 0 /FDArray [ << /Private << >> >> ] /GlyphDirectory << 1 () >> >> "
                       "/CIDFont defineresource } stopped { cleartomark true } { cleartomark false } ifelse"),
              "true");
}

}  // namespace

// The CIDInit procedure set loads inside the job: a job's own operators
// under the names its procedures use locally (a prologue's /f /fill load def)
// change nothing in the CMaps it makes.
TEST(CMapTable, TheProcedureSetLoadedUnderAJobsShortNamesStillMakesCMaps) {
    FontJob job;
    job.eval("/f /fill load def /a /add load def /k /setcmykcolor load def /per /pop load def /fk /exch load def");
    job.eval(defineCMap("Short", "1 begincodespacerange <00> <FF> endcodespacerange 1 begincidrange <41> <42> 7 endcidrange"));
    std::shared_ptr<CMapTable> t;
    ASSERT_EQ(table(job, "Short", &t), 0) << job.lastError();
    EXPECT_EQ(decode(*t, "AB"), "7/1 8/1");
}

TEST(CMapTable, PredefinedCMapsDecodeKnownCodes) {
    FontJob job;
    struct Case {
        const char* name;
        std::string bytes;
        const char* cids;
        int wmode;
    };
    const Case cases[] = {
        {"UniJIS-UCS2-H", std::string("\x00\x41\x30\x42", 4), "34/2 843/2", 0},
        {"UniJIS-UCS2-V", std::string("\x00\x41\x30\x42", 4), "34/2 843/2", 1},  // usecmap UniJIS-UCS2-H
        // Single bytes are the proportional Latin CIDs of the ordering.
        {"90ms-RKSJ-H", "A\x81\x40\x81\x41", "264/1 633/2 634/2", 0},
        {"90ms-RKSJ-V", "A\x81\x40\x81\x41", "264/1 633/2 7887/2", 1},
        {"GBK-EUC-H", "A\xB0\xA1\xB0\xA2", "846/1 940/2 941/2", 0},
        {"GBK-EUC-V", "\xB0\xA1", "940/2", 1},
        {"UniGB-UCS2-H", std::string("\x4E\x00", 2), "4162/2", 0},
    };
    for (const Case& c : cases) {
        std::shared_ptr<CMapTable> t;
        ASSERT_EQ(table(job, c.name, &t), 0) << c.name;
        EXPECT_EQ(decode(*t, c.bytes), c.cids) << c.name;
        EXPECT_EQ(t->wmode, c.wmode) << c.name;
    }
    // A CMap to Unicode values loads through the category as well.
    EXPECT_EQ(job.eval("/Adobe-Japan1-UCS2 /CMap findresource dup /CMapName get exch /BFRange known"),
              "/Adobe-Japan1-UCS2 true");
}

namespace {

// Two CID fonts of Type 1 charstrings, CIDs 1 and 2 of each of their own shapes (a square and a
// bar, a triangle and a wide bar).
std::string defineTwoCidFonts() {
    return "/cidfont { 20 dict begin /GlyphData exch def /CIDFontName exch def /CIDFontType 0 def "
           "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> def "
           "/FontMatrix [1 0 0 1 0 0] def /FontBBox [0 0 1000 1000] def /CIDCount 3 def /FDBytes 1 def "
           "/GDBytes 2 def /CIDMapOffset 0 def "
           "/FDArray [<< /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] /Private << /lenIV -1 >> >>] def "
           "CIDFontName currentdict end /CIDFont defineresource pop } def "
           "/CF0 <00000C00001100002600003A8BF8880D0E8BF8880DEF8B15F7C08B058BF7C005FBC08B05090E8BF8880DF75C8B15EF8B05"
           "8BF8EC05278B05090E> cidfont "
           "/CF1 <00000C0000110000230000378BF8880D0E8BF8EC0DBD8B15F8888B05FB8EF88805090E8BF9500DBDEF15F8EC8B058BEF05"
           "FCEC8B05090E> cidfont ";
}

// A CMap of one-byte codes whose blocks select fonts by usefont: A and B CIDs 1 and 2 of font 0,
// a and b of font 1, C (a block after font 1's) CID 2 of font 0 again.
const char* const kTwoFontsCMap =
    "1 begincodespacerange <00> <FF> endcodespacerange 1 begincidrange <41> <42> 1 endcidrange "
    "1 usefont 1 begincidrange <61> <62> 1 endcidrange 1 beginnotdefrange <70> <7F> 0 endnotdefrange "
    "0 usefont 1 begincidchar <43> 2 endcidchar";

}  // namespace

TEST(CMapTable, UsefontGivesEachMappingItsFontNumber) {
    FontJob job;
    job.eval(defineCMap("TwoFonts", kTwoFontsCMap));
    std::shared_ptr<CMapTable> t;
    ASSERT_EQ(table(job, "TwoFonts", &t), 0);
    EXPECT_EQ(t->maxFont, 1);
    const std::string text = "AaBbCp?";
    int32_t pos = 0;
    std::string got;
    while (pos < int32_t(text.size())) {
        uint32_t code;
        int len, font = -1;
        const int32_t cid = cmapDecode(*t, reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()), &pos,
                                       &code, &len, &font);
        got += (got.empty() ? "" : " ") + std::to_string(cid) + "@" + std::to_string(font);
    }
    // A notdef range keeps its block's font; a code mapped nowhere is font 0's notdef.
    EXPECT_EQ(got, "1@0 1@1 2@0 2@1 2@0 0@1 0@0");
    // A used CMap keeps its own font numbers; one without usefont has none.
    job.eval(defineCMap("OverTwo", "/TwoFonts usecmap 1 begincidchar <44> 2 endcidchar"));
    ASSERT_EQ(table(job, "OverTwo", &t), 0);
    EXPECT_EQ(t->maxFont, 1);
    EXPECT_EQ(job.eval("/OverTwo /CMap findresource /CIDCharFont known"), "false");
    // Font numbers past what a font holds, or not numbers, are refused.
    job.eval(defineCMap("Far", "1 begincodespacerange <00> <FF> endcodespacerange 300 usefont "
                               "1 begincidrange <41> <42> 1 endcidrange"));
    EXPECT_EQ(table(job, "Far", &t), E_rangecheck);
    job.eval(defineCMap("Negative", "1 begincodespacerange <00> <FF> endcodespacerange -1 usefont "
                                    "1 begincidchar <41> 1 endcidchar"));
    EXPECT_EQ(table(job, "Negative", &t), E_rangecheck);
    job.eval(defineCMap("Named", "1 begincodespacerange <00> <FF> endcodespacerange /one usefont "
                                 "1 begincidchar <41> 1 endcidchar"));
    EXPECT_EQ(table(job, "Named", &t), E_typecheck);
}

// A composite font whose CMap selects among its descendants shows each code's glyph from the
// descendant its block names, as a composite font over that descendant alone shows it.
TEST(CompositeFonts, ACMapOverSeveralDescendantsShowsEachCodeInItsFont) {
    FontJob job;
    job.eval("0 setcachelimit");  // the glyphs compared as outlines
    job.eval(defineTwoCidFonts());
    job.eval(defineCMap("TwoFonts", kTwoFontsCMap));
    ASSERT_EQ(job.eval("/TF /TwoFonts [/CF0 /CF1] composefont /FMapType get"), "9") << job.lastError();
    job.eval("/F0 /Identity-H [/CF0] composefont pop /F1 /Identity-H [/CF1] composefont pop");
    const std::string one = "/F0 findfont 10 scalefont setfont 20 50 moveto <0001> show "
                            "/F1 findfont 10 scalefont setfont <0001> show "
                            "/F0 findfont 10 scalefont setfont <0002> show "
                            "/F1 findfont 10 scalefont setfont <0002> show "
                            "/F0 findfont 10 scalefont setfont <0002> show";
    const std::string simple = glyphs(job.run(one));
    ASSERT_GE(std::count(simple.begin(), simple.end(), '\n'), 5) << simple;
    EXPECT_EQ(glyphs(job.run("/TF findfont 10 scalefont setfont 20 50 moveto (AaBbC) show")), simple);
    // Widths, charpath and the current point follow each glyph's own descendant.
    EXPECT_EQ(job.eval("/TF findfont 10 scalefont setfont (AaBbC) stringwidth pop 10 mul round cvi"), "280");
    EXPECT_EQ(glyphs(job.run("/TF findfont 10 scalefont setfont 20 50 moveto (aC) false charpath fill")),
              glyphs(job.run("/F1 findfont 10 scalefont setfont 20 50 moveto <0001> false charpath "
                             "/F0 findfont 10 scalefont setfont <0002> false charpath fill")));
    // The decoder gives each character its descendant, CID and glyph.
    FontRec* f = fontRecOf(dictGet(job.ctx(), job.ctx()->fontDirectory, nameFromCString(job.ctx(), "TF")));
    ASSERT_NE(f, nullptr);
    FontStringGlyph g[4];
    ASSERT_EQ(fontStringToGlyphs(f, reinterpret_cast<const uint8_t*>("AaCb"), 4, g, 4), 4);
    const int32_t fonts[4] = {0, 1, 0, 1}, cids[4] = {1, 1, 2, 2};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(g[k].font, fonts[k]) << k;
        EXPECT_EQ(g[k].cid, cids[k]) << k;
    }
    // Through the glyph cache, each descendant's glyphs are cached and painted as its own.
    job.eval("10000 setcachelimit");
    std::string again = one;
    again.erase(again.find("20 50 moveto "), 13);
    const std::string cached = glyphs(job.run(one + " " + again));
    ASSERT_NE(cached.find("glyph"), std::string::npos) << cached;
    EXPECT_EQ(glyphs(job.run("/TF findfont 10 scalefont setfont 20 50 moveto (AaBbC) show (AaBbC) show")), cached);
    job.eval("0 setcachelimit");
    // A font number with no descendant is refused when the font is made.
    EXPECT_EQ(job.eval("{ /Short /TwoFonts [/CF0] composefont } stopped { pop pop pop true } { pop false } ifelse"),
              "true");
    // So is a base font the CMap gives CIDs.
    EXPECT_EQ(job.eval("{ /Short /TwoFonts [/CF0 /Helvetica findfont] composefont } stopped "
                       "{ pop pop pop true } { pop false } ifelse"),
              "true");
}

// A CMap may map codes to the characters of base fonts (bfrange and bfchar under usefont): a code
// of a CID font, then codes mapped to Helvetica's codes and to a name, show what those fonts show.
TEST(CompositeFonts, BfMappingsShowTheCharactersOfBaseFonts) {
    FontJob job;
    job.eval("0 setcachelimit");
    job.eval(defineTwoCidFonts());
    job.eval(defineCMap("Mixed", "1 begincodespacerange <00> <FF> endcodespacerange "
                                 "1 begincidrange <41> <41> 1 endcidrange 1 usefont "
                                 "1 beginbfrange <61> <63> <41> endbfrange 2 beginbfchar <7A> /Z <79> <0058> endbfchar "
                                 "1 beginbfrange <30> <32> [/one /two] endbfrange"));
    ASSERT_EQ(job.eval("/MX /Mixed [/CF0 /Helvetica findfont] composefont pop 0"), "0") << job.lastError();
    job.eval("/F0 /Identity-H [/CF0] composefont pop");
    // 0 and 1 take the range's names, 2 past them shows nothing, an unmapped code is font 0's notdef.
    EXPECT_EQ(glyphs(job.run("/MX findfont 10 scalefont setfont 20 50 moveto (AaczyY012) show")),
              glyphs(job.run("/F0 findfont 10 scalefont setfont 20 50 moveto <0001> show "
                             "/Helvetica findfont 10 scalefont setfont (ACZX) show "
                             "/F0 findfont 10 scalefont setfont <0000> show "
                             "/Helvetica findfont 10 scalefont setfont (12) show")));
    // The widths are the base font's own; a composite font over a Type 3 font is refused.
    EXPECT_EQ(job.eval("/MX findfont 10 scalefont setfont (Aaz) stringwidth pop 1000 mul round cvi "
                       "/F0 findfont 10 scalefont setfont <0001> stringwidth pop "
                       "/Helvetica findfont 10 scalefont setfont (AZ) stringwidth pop add 1000 mul round cvi eq"),
              "true");
    EXPECT_EQ(job.eval("/T3 << /FontType 3 /FontMatrix [1 0 0 1 0 0] /Encoding [] /BuildChar {} >> definefont pop "
                       "{ /Bad /Mixed [/CF0 /T3 findfont] composefont } stopped { pop pop pop true } { pop false } ifelse"),
              "true");
}
