// Composite runs: strings shown in Type 0 fonts over CIDFonts of TrueType
// outlines become glyph entries of the Type 0 record, their glyphs nodes of
// the CIDFont's record keyed by CID, and a whole job a PDF the peer tools read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "distfonts.h"
#include "distiller2.h"
#include "distlayers.h"
#include "distpaint.h"
#include "disttextrun.h"
#include "distttglyphs.h"
#include "fonts.h"
#include "fonttest.h"
#include "kplstring.h"
#include "orvojob.h"
#include "pdfcheck.h"
#include "vmnames.h"
#include "textjob.h"

namespace {


const char* const kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A job with the base 35 fonts and the layer over its chain.
class CidJob : public disttest::TextJob {
public:
    explicit CidJob(int32_t level = 17) : TextJob(level, "%ram%cid.pdf") {}
    // Defines DejaVu Sans as the CIDFont /DV (CIDs are glyph indices, CIDCount as given) and the
    // Type 0 font /DVH over it through Identity-H.
    void defineDejaVu(int32_t cidCount = 65535, const std::string& cidMap = "0") {
        job->defineStrings("DejaVuSfnts", fonttest::readFile(kDejaVu));
        EXPECT_EQ(err("/DV << /CIDFontType 2 /CIDFontName /DejaVuSans /CIDSystemInfo << /Registry (Adobe) "
                      "/Ordering (Identity) /Supplement 0 >> /FontMatrix [1 0 0 1 0 0] /CIDCount " +
                      std::to_string(cidCount) + " /GDBytes 2 /FontBBox [-1 -0.25 2 1] /sfnts DejaVuSfnts /CIDMap " +
                      cidMap + " >> /CIDFont defineresource pop /DVH /Identity-H [/DV] composefont pop"),
                  "");
    }
    DistFont* record(int32_t type) {
        for (int32_t k = 0; k < state.fontCount; ++k)
            if (state.fonts[k] && state.fonts[k]->fontType == type) return state.fonts[k];
        return nullptr;
    }
    // The advance of the CID's node in the CIDFont's record, or -99 without one; *nodes their count.
    int32_t advanceOf(int32_t cid, int* nodes = nullptr) {
        DistFont* r = record(11);
        if (!r) return -99;
        r = distFontRoot(&state, r);
        int32_t found = -99;
        int n = 0;
        for (DistGlyphNode* g = r->glyphs; g; g = g->next) {
            ++n;
            if (g->glyphKey == vmInt(cid)) found = g->advance;
        }
        if (nodes) *nodes = n;
        return found;
    }

};

size_t countOf(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

std::string tempBase() { return "/tmp/distcid-" + std::to_string(::getpid()); }

// The PostScript of a page: DejaVu Sans's program as the strings Sfnts, the definitions and the page.
std::string sourceOf(const std::string& definitions, const std::string& page) {
    std::string ps = "%!PS\n<< /PageSize [200 200] >> setpagedevice /DejaVuSfnts [";
    const std::vector<uint8_t> ttf = fonttest::readFile(kDejaVu);
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t at = 0; at < ttf.size(); at += 60000) {
        ps += "<";
        for (size_t k = at; k < std::min(ttf.size(), at + 60000); ++k) {
            ps += kHex[ttf[k] >> 4];
            ps += kHex[ttf[k] & 15];
        }
        ps += ">\n";
    }
    return ps + "] def " + definitions + " " + page + " showpage\n";
}

const char* const kDefine =
    "/DV << /CIDFontType 2 /CIDFontName /DejaVuSans /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
    "/Supplement 0 >> /FontMatrix [1 0 0 1 0 0] /CIDCount 5 /GDBytes 2 /FontBBox [-1 -0.25 2 1] "
    "/sfnts DejaVuSfnts /CIDMap <0000002400250003 0052> >> /CIDFont defineresource pop "
    "/DVH /Identity-H [/DV] composefont pop";

// A job showing text in a Type 0 font over an embedded CIDFontType 2 font: the PDF passes qpdf, pdffonts
// lists the Type 0 font with its CIDFont embedded as a subset, and gs draws it like the job.
TEST(CompositeRuns, AnEmbeddedCidFontType2JobIsListedAndRendered) {
    CidJob j;
    j.state.switches |= DIST_SW_EMBED_ALL_FONTS | DIST_SW_SUBSET_FONTS;
    j.job->defineStrings("DejaVuSfnts", fonttest::readFile(kDejaVu));
    ASSERT_EQ(j.err(kDefine), "");
    // CIDs 1 to 4 are A, B, space and o (glyphs 36, 37, 3, 82); then xyshow and a second size.
    const std::string page = "initgraphics /DVH findfont 30 scalefont setfont 20 120 moveto <000100020003000400040002> show "
                             "20 60 moveto <00010004> [25 5 20 -5] xyshow /DVH findfont 14 scalefont setfont "
                             "20 20 moveto <0002000100020001> show";
    ASSERT_EQ(j.err(page), "");
    // Each CID's node knows the glyph its CIDMap gives, however often and wherever it was shown.
    std::map<int64_t, int32_t> indices;
    for (DistGlyphNode* g = distFontRoot(&j.state, j.record(11))->glyphs; g; g = g->next)
        if (vmIsInt(g->glyphKey)) indices[vmIntOf(g->glyphKey)] = g->glyphIndex;
    EXPECT_EQ(indices, (std::map<int64_t, int32_t>{{1, 36}, {2, 37}, {3, 3}, {4, 82}}));
    ASSERT_EQ(j.err("lshowpage lendjob"), "");
    const std::string base = tempBase() + "-e2e";
    std::ofstream(base + ".pdf", std::ios::binary) << j.output();
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::string log;
    ASSERT_EQ(disttest::runTool("pdffonts " + base + ".pdf", &log), 0) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("[A-Z]{6}\\+DV +CID TrueType +Identity-H +yes +yes"))) << log;
    std::ofstream(base + ".ps") << sourceOf(kDefine, page);
    disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", 1, 28);
}

// A Type 0 font whose CMap selects between two embedded CIDFontType 2 fonts of one program with
// different CIDMaps (usefont): each descendant's glyphs go to its own CIDFont, shown by a font of
// its own, so pdffonts lists both, and gs draws the page like the job.
TEST(CompositeRuns, ACMapOverTwoDescendantsWritesAFontForEach) {
    CidJob j;
    j.state.switches |= DIST_SW_EMBED_ALL_FONTS | DIST_SW_SUBSET_FONTS;
    j.job->defineStrings("DejaVuSfnts", fonttest::readFile(kDejaVu));
    // CIDs 1 to 4 of DV are A, B, space and o; CIDs 1 and 2 of DX are x and y (glyphs 91 and 92).
    const std::string define =
        std::string(kDefine) +
        " /DX << /CIDFontType 2 /CIDFontName /DejaVuSansX /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
        "/Supplement 0 >> /FontMatrix [1 0 0 1 0 0] /CIDCount 3 /GDBytes 2 /FontBBox [-1 -0.25 2 1] "
        "/sfnts DejaVuSfnts /CIDMap <0000005B005C> >> /CIDFont defineresource pop "
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /TwoDV def "
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> def "
        "1 begincodespacerange <00> <FF> endcodespacerange 1 begincidrange <41> <44> 1 endcidrange "
        "1 usefont 1 begincidrange <61> <62> 1 endcidrange endcmap "
        "CMapName currentdict /CMap defineresource pop end end /TDV /TwoDV [/DV /DX] composefont pop";
    ASSERT_EQ(j.err(define), "");
    const std::string page = "initgraphics /TDV findfont 30 scalefont setfont 20 120 moveto (ABaCDbA) show "
                             "20 60 moveto (ab) [25 5 20 -5] xyshow 3 0 (Aa) ashow";
    ASSERT_EQ(j.err(page), "");
    // Each CIDFont's nodes are its own glyphs.
    std::map<std::string, std::map<int64_t, int32_t>> indices;
    for (int32_t k = 0; k < j.state.fontCount; ++k) {
        DistFont* f = j.state.fonts[k];
        if (!f || f->fontType != 11 || distFontRoot(&j.state, f) != f) continue;
        for (DistGlyphNode* g = f->glyphs; g; g = g->next)
            if (vmIsInt(g->glyphKey)) indices[f->fontName ? f->fontName : "?"][vmIntOf(g->glyphKey)] = g->glyphIndex;
    }
    ASSERT_EQ(indices.size(), 2u);
    std::vector<std::map<int64_t, int32_t>> found;
    for (const auto& [name, map] : indices) found.push_back(map);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found[0], (std::map<int64_t, int32_t>{{1, 36}, {2, 37}, {3, 3}, {4, 82}}));
    EXPECT_EQ(found[1], (std::map<int64_t, int32_t>{{1, 91}, {2, 92}}));
    ASSERT_EQ(j.err("lshowpage lendjob"), "");
    const std::string base = tempBase() + "-two";
    std::ofstream(base + ".pdf", std::ios::binary) << j.output();
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::string log;
    ASSERT_EQ(disttest::runTool("pdffonts " + base + ".pdf", &log), 0) << log;
    EXPECT_EQ(countOf(log, "CID TrueType"), 2u) << log;
    for (const char* name : {"DV", "DX"})
        EXPECT_TRUE(std::regex_search(log, std::regex(std::string("[A-Z]{6}\\+") + name +
                                                      " +CID TrueType +Identity-H +yes +yes")))
            << name << "\n" << log;
    std::ofstream(base + ".ps") << sourceOf(define, page);
    disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", 1, 28);
}

// A CIDFont whose matrix halves its glyphs and a Type 0 font made bigger by makefont: the run's text space is
// the glyph space through both, the widths stay those of the program, and gs draws the page like the job.
TEST(CompositeRuns, MatricesOfTheCidFontAndTheType0FontAreKept) {
    CidJob j;
    j.job->defineStrings("DejaVuSfnts", fonttest::readFile(kDejaVu));
    std::string define = kDefine;
    define.replace(define.find("/FontMatrix [1 0 0 1 0 0]"), 25, "/FontMatrix [0.5 0 0 0.5 0 0]");
    ASSERT_EQ(j.err(define), "");
    const std::string page = "initgraphics /DVH findfont [40 0 10 40 0 0] makefont setfont 20 100 moveto <000100020004> show";
    EXPECT_EQ(j.textOf(page), "BT\n/F0 1 Tf\n20 0 5 20 20 100 Tm\n0 Tr\n0 g\n<000100020004>Tj\nET\n");
    EXPECT_EQ(j.advanceOf(1), 684);
    EXPECT_EQ(j.advanceOf(4), 612);
    ASSERT_EQ(j.err("lshowpage lendjob"), "");
    const std::string base = tempBase() + "-matrix";
    std::ofstream(base + ".pdf", std::ios::binary) << j.output();
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::ofstream(base + ".ps") << sourceOf(define, page);
    disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", 1, 28);
}

// A composite glyph of DejaVu Sans (the first glyph past 100 made of components) shown through a CIDFontType 2
// font embedded as a subset: the page gs draws from the PDF is the job's, so its components came along.
TEST(CompositeRuns, ACompositeGlyphKeepsItsComponents) {
    const std::vector<uint8_t> ttf = fonttest::readFile(kDejaVu);
    DistTrueTypeGlyphs glyphs{0, nullptr, 0, nullptr, 0};
    ASSERT_EQ(distSfntGlyphs(ttf.data(), ttf.size(), &glyphs), 0);
    int32_t composite = -1;
    for (int32_t g = 100; g < 3000 && composite < 0; ++g) {
        const uint8_t* bytes = nullptr;
        size_t length = 0;
        if (distTrueTypeGlyph(nullptr, &glyphs, g, &bytes, &length) && length >= 10 && bytes[0] == 0xFF &&
            bytes[1] == 0xFF)
            composite = g;
    }
    ASSERT_GT(composite, 0);
    char map[24];
    std::snprintf(map, sizeof map, "0000%04X00240003 0052", unsigned(composite));
    std::string define = kDefine;
    define.replace(define.find("0000002400250003 0052"), 21, map);
    CidJob j;
    j.state.switches |= DIST_SW_EMBED_ALL_FONTS | DIST_SW_SUBSET_FONTS;
    j.job->defineStrings("DejaVuSfnts", ttf);
    ASSERT_EQ(j.err(define), "") << define.substr(0, 400);
    const std::string page = "initgraphics /DVH findfont 60 scalefont setfont 20 80 moveto <000100020001> show";
    ASSERT_EQ(j.err(page), "");
    ASSERT_EQ(j.err("lshowpage lendjob"), "");
    const std::string base = tempBase() + "-components";
    std::ofstream(base + ".pdf", std::ios::binary) << j.output();
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::ofstream(base + ".ps") << sourceOf(define, page);
    disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", 1, 28);
}

// A vertical run: one string a glyph, each shifted so that the reader's default position vector (half the
// glyph's width, 880) puts the glyph where the interpreter's vertical show put it (its origin below the pen
// by the show's vector: half the default width, 0.88 em), checked against a page that places the same
// glyphs one by one in the horizontal font.
TEST(CompositeRuns, AVerticalRunIsPlacedLikeItsGlyphs) {
    CidJob j;
    j.state.switches |= DIST_SW_EMBED_ALL_FONTS | DIST_SW_SUBSET_FONTS;
    j.job->defineStrings("DejaVuSfnts", fonttest::readFile(kDejaVu));
    const std::string define = std::string(kDefine) + " /DVV /Identity-V [/DV] composefont pop";
    ASSERT_EQ(j.err(define), "");
    ASSERT_EQ(j.textOf("/DVV findfont 30 scalefont setfont 100 180 moveto <0001000200040001> show "
                       "currentpoint 10 mul round cvi exch 10 mul round cvi exch /pen exch def /pex exch def"),
              "BT\n/F0 1 Tf\n30 0 0 30 95.26 180 Tm\n0 Tr\n0 g\n<0001>Tj\n0.001 -1 TD\n<0002>Tj\n-0.037 -1 TD\n"
              "<0004>Tj\n0.036 -1 TD\n<0001>Tj\nET\n");
    EXPECT_EQ(j.err("pex 1000 eq pen 600 eq and { } { /pen wrong } ifelse"), "");
    DistFont* type0 = j.record(0);
    ASSERT_NE(type0, nullptr);
    EXPECT_TRUE(type0->captureFlags & DIST_FONT_VERTICAL);
    // The glyph records carry the show's vertical metrics into the nodes.
    const DistGlyphNode* a = distFontFindGlyph(j.layer, distPickFontRecord(j.layer, type0), vmInt(1), 0, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->verticalOrigin[0], 500);
    EXPECT_EQ(a->verticalOrigin[1], 880);
    EXPECT_EQ(a->verticalAdvance, -1000);
    ASSERT_EQ(j.err("lshowpage lendjob"), "");
    const std::string base = tempBase() + "-vertical";
    std::ofstream(base + ".pdf", std::ios::binary) << j.output();
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    // Glyph i's origin as the show puts it: x less half the default width (0.5 em), y less 0.88 em and i ems
    // (30 units an em).
    const std::string placed =
        "/DVH findfont 30 scalefont setfont 100 15 sub 180 26.4 sub moveto <0001> show "
        "100 15 sub 150 26.4 sub moveto <0002> show 100 15 sub 120 26.4 sub moveto <0004> show "
        "100 15 sub 90 26.4 sub moveto <0001> show";
    std::ofstream(base + ".ps") << sourceOf(kDefine, placed);
    disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", 1, 28);
}

// Shows of the Type 0 font over DejaVu Sans, as the content's text objects and the CIDFont's nodes: joined
// neighbours, CIDs past the count, displacements, CMaps of one-byte codes and of a predefined name, a show under an empty clip (no
// glyph built) and one wholly outside the clip (built, not written).
TEST(CompositeRuns, ShowsBecomeEntryStringsAndNodes) {
    struct Case {
        const char* ps;
        const char* text;         // the text object's body after its set-up lines, "" for none
        std::vector<int32_t> cids;  // the CIDs with nodes
        bool embed = false;
    };
    const std::string head = "BT\n/F0 1 Tf\n20 0 0 20 20 100 Tm\n0 Tr\n0 g\n";
    const Case cases[] = {
        {"<00010002> show <0001> show", "<000100020001>Tj\n", {1, 2}},
        {"<00010007> show", "<00010000>Tj\n", {1, 0}},
        {"<0001> show 5 0 rmoveto <0002> show", "[<0001>-250 <0002>]TJ\n", {1, 2}},
        {"<00010004> [25 5 20 -5] xyshow", "<0001>Tj\n1.25 0.25 Td\n<0004>Tj\n", {1, 4}},
        {"/OB findfont 20 scalefont setfont 20 100 moveto (AB) show", "<00010002>Tj\n", {1, 2}},
        {"/OB findfont 20 scalefont setfont 20 100 moveto (AB) show", "<00010002>Tj\n", {1, 2}, true},
        // A CMap of a predefined name over a CIDFont of a known ordering: codes as shown unembedded, CIDs
        // embedded (an Identity-ordered CIDFont is always embedded).
        {"/MS findfont 20 scalefont setfont 20 100 moveto (A\\201@) show", "(A\\201@)Tj\n", {1, 4}},
        {"/MS findfont 20 scalefont setfont 20 100 moveto (A\\201@) show", "<00010004>Tj\n", {1, 4}, true},
        {"newpath 0 0 moveto 0 0 lineto closepath clip 20 100 moveto <0001> show", "", {}},
        {"newpath 150 0 moveto 200 0 lineto 200 20 lineto closepath clip 20 100 moveto <0002> show", "", {2}},
    };
    for (const Case& k : cases) {
        CidJob j;
        if (k.embed) j.state.switches |= DIST_SW_EMBED_ALL_FONTS | DIST_SW_EMBED_DISK_CID | DIST_SW_SUBSET_FONTS;
        j.job->defineStrings("DejaVuSfnts", fonttest::readFile(kDejaVu));
        ASSERT_EQ(j.err(kDefine), "");
        ASSERT_EQ(j.err("/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /OneByte def "
                        "1 begincodespacerange <00> <FF> endcodespacerange 1 begincidrange <41> <42> 1 endcidrange "
                        "endcmap CMapName currentdict /CMap defineresource pop end end "
                        "/OB /OneByte [/DV] composefont pop "
                        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /90ms-RKSJ-H def "
                        "2 begincodespacerange <00> <80> <8140> <9FFC> endcodespacerange 2 begincidrange "
                        "<41> <42> 1 <8140> <8140> 4 endcidrange "
                        "endcmap CMapName currentdict /CMap defineresource pop end end "
                        "/DVJ << /CIDFontType 2 /CIDFontName /DejaVuJ /CIDSystemInfo << /Registry (Adobe) "
                        "/Ordering (Japan1) /Supplement 2 >> /FontMatrix [1 0 0 1 0 0] /CIDCount 5 /GDBytes 2 "
                        "/FontBBox [-1 -0.25 2 1] /sfnts DejaVuSfnts /CIDMap <0000002400250003 0052> >> "
                        "/CIDFont defineresource pop /MS /90ms-RKSJ-H [/DVJ] composefont pop"),
                  "");
        const std::string text = j.textOf(std::string("/DVH findfont 20 scalefont setfont 20 100 moveto ") + k.ps);
        if (*k.text)
            EXPECT_EQ(text, head + k.text + "ET\n") << k.ps << (k.embed ? " embedded" : "");
        else
            EXPECT_EQ(text, "") << k.ps;
        int nodes = 0;
        j.advanceOf(0, &nodes);
        EXPECT_EQ(nodes, int(k.cids.size())) << k.ps;
        const std::map<int32_t, int32_t> widths = {{0, 600}, {1, 684}, {2, 686}, {4, 612}};
        for (int32_t cid : k.cids) EXPECT_EQ(j.advanceOf(cid), widths.at(cid)) << k.ps << " CID " << cid;
    }
}

// The glyph entry of a character: keyed by CID, written as the CID in two bytes or as shown, and a CID
// past the font's count as CID 0.
TEST(CompositeRuns, GlyphEntriesOfCharacters) {
    struct Case {
        FontStringGlyph glyph;
        int32_t cidCount;
        bool asShown;
        int32_t key, output, outputLength, glyphIndex;
    };
    const Case cases[] = {
        {{0x41, 1, 1, 36, 0}, 5, false, 1, 1, 2, 36},
        {{0x41, 1, 1, 36, 0}, 5, true, 1, 0x41, 1, 36},
        {{0x8140, 2, 633, 700, 0}, 0, true, 633, 0x8140, 2, 700},
        {{0x8140, 2, 633, 700, 0}, 0, false, 633, 633, 2, 700},
        {{0x0007, 2, 7, 0, 0}, 5, false, 0, 0, 2, 0},
        {{0x0005, 2, 5, 9, 0}, 5, false, 0, 0, 2, 0},
        {{0x0004, 2, 4, 82, 0}, 5, false, 4, 4, 2, 82},
        {{0x0004, 2, 70000, 82, 0}, 0, false, 0, 0, 2, 0},  // past what a CID can be
    };
    for (const Case& k : cases) {
        DistGlyphEntry e;
        distFillGlyphEntry(&e, k.glyph, k.cidCount, k.asShown);
        EXPECT_EQ(e.glyphKey, vmInt(k.key)) << k.glyph.cid;
        EXPECT_EQ(e.inputCode, int32_t(k.glyph.code)) << k.glyph.cid;
        EXPECT_EQ(e.inputLength, k.glyph.length) << k.glyph.cid;
        EXPECT_EQ(e.outputCode, k.output) << k.glyph.cid;
        EXPECT_EQ(e.outputLength, k.outputLength) << k.glyph.cid;
        EXPECT_EQ(e.glyphIndex, k.glyphIndex) << k.glyph.cid;
        EXPECT_EQ(e.unicode, VmValue(0));
    }
}

// The string decoder of composite fonts: codes through the CMap, odd bytes as CID 0, glyphs through the CID
// map, the count bounded by the room given, and -1 for a font of one-byte codes.
TEST(CompositeRuns, StringsDecodeIntoCharacters) {
    CidJob j;
    j.job->defineStrings("DejaVuSfnts", fonttest::readFile(kDejaVu));
    ASSERT_EQ(j.err(kDefine), "");
    VmContext* c = j.ctx();
    auto fontOf = [&](const char* name) {
        j.run(std::string("/") + name + " findfont /.f exch def");
        return fontRecOf(dictGet(c, c->userdict, nameFromCString(c, ".f")));
    };
    FontRec* dvh = fontOf("DVH");
    ASSERT_NE(dvh, nullptr);
    FontStringGlyph g[4];
    const uint8_t two[] = {0x00, 0x01, 0x00, 0x04, 0x00};
    ASSERT_EQ(fontStringToGlyphs(dvh, two, 5, g, 4), 3);
    EXPECT_EQ(g[0].code, 1u);
    EXPECT_EQ(g[0].length, 2);
    EXPECT_EQ(g[0].glyph, 36);
    EXPECT_EQ(g[1].cid, 4);
    EXPECT_EQ(g[1].glyph, 82);
    EXPECT_EQ(g[2].length, 1);  // a code cut short by the string's end
    EXPECT_EQ(g[2].cid, 0);
    EXPECT_EQ(fontStringToGlyphs(dvh, two, 5, g, 1), 1);
    const uint8_t far[] = {0x01, 0x00};  // CID 256: past the CID map, glyph 0
    ASSERT_EQ(fontStringToGlyphs(dvh, far, 2, g, 4), 1);
    EXPECT_EQ(g[0].cid, 256);
    EXPECT_EQ(g[0].glyph, 0);
    EXPECT_EQ(fontStringToGlyphs(fontOf("Helvetica"), two, 5, g, 4), -1);
    float inner[6];
    fontRecInnerMatrix(dvh, inner);
    EXPECT_EQ(inner[0], 1.0f);
    EXPECT_EQ(fontRecVertical(dvh), 0);
}

// A Type 0 font over an unembedded CIDFontType 0 font of Type 1 charstrings (of a collection other than
// Identity, which would be embedded): its run is an entry string, its glyphs nodes with their widths (the
// FDArray's matrix included), and the PDF names the fonts.
TEST(CompositeRuns, AnUnembeddedCidFontType0IsListed) {
    CidJob j;
    ASSERT_EQ(j.err("/CID0 << /CIDFontType 0 /CIDFontName /SquareCID /CIDSystemInfo << /Registry (Adobe) "
                    "/Ordering (Japan1) /Supplement 0 >> /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 1000 1000] "
                    "/CIDCount 3 /CIDMapOffset 0 /FDBytes 1 /GDBytes 2 /GlyphData "
                    "<00000c00000c00001d0000248bf8880defef15f7c08b058bf7c005090e8bf8880d8b0a0e00280035efef15f7c08b05"
                    "8bf7c005090b> /FDArray [ << /FontMatrix [0.001 0 0 0.001 0 0] /Private << /lenIV -1 "
                    "/SubrMapOffset 36 /SDBytes 2 /SubrCount 1 >> >> ] >> /CIDFont defineresource pop "
                    "/C0 /Identity-H [/CID0] composefont pop"),
              "");
    EXPECT_EQ(j.textOf("/C0 findfont 20 scalefont setfont 20 100 moveto <00010002> show <0001> show"),
              "BT\n/F0 1 Tf\n20 0 0 20 20 100 Tm\n0 Tr\n0 g\n<000100020001>Tj\nET\n");
    DistFont* cid = j.record(9);
    ASSERT_NE(cid, nullptr);
    cid = distFontRoot(&j.state, cid);
    std::map<int64_t, int32_t> widths;
    for (DistGlyphNode* g = cid->glyphs; g; g = g->next) widths[vmIntOf(g->glyphKey)] = g->advance;
    EXPECT_EQ(widths, (std::map<int64_t, int32_t>{{1, 500}, {2, 500}}));
    ASSERT_EQ(j.err("lshowpage lendjob"), "");
    const std::string base = tempBase() + "-cff";
    std::ofstream(base + ".pdf", std::ios::binary) << j.output();
    std::string log;
    EXPECT_EQ(disttest::runTool("qpdf --check " + base + ".pdf", &log), 0) << log;
    ASSERT_EQ(disttest::runTool("pdffonts " + base + ".pdf", &log), 0) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("CID0-Identity-H +CID Type 0 +Identity-H +no +no"))) << log;
    std::remove((base + ".pdf").c_str());
}

// Shows of a Type 0 font without a FontName (as composefont makes it) find its record again: one Type 0
// record, one CIDFont record and one Tf for four shows on two lines.
TEST(CompositeRuns, ShowsOfOneFontShareItsRecord) {
    CidJob j;
    j.job->defineStrings("DejaVuSfnts", fonttest::readFile(kDejaVu));
    ASSERT_EQ(j.err(kDefine), "");
    const std::string text = j.textOf("/DVH findfont 20 scalefont setfont 10 180 moveto <0001> show <0002> show "
                                      "10 150 moveto <0001> show 50 0 rmoveto <0004> show");
    EXPECT_EQ(countOf(text, " Tf"), 1u) << text;
    int type0 = 0, cid = 0;
    for (int32_t k = 0; k < j.state.fontCount; ++k) {
        type0 += j.state.fonts[k]->fontType == 0 ? 1 : 0;
        cid += j.state.fonts[k]->fontType == 11 ? 1 : 0;
    }
    EXPECT_EQ(type0, 1);
    EXPECT_EQ(cid, 1);
}

// The first font of a collection as a plain program for gs (which reads no collection in a CIDFont): its table
// directory moved to the front; the tables stay where they are, their offsets counting from the start.
std::vector<uint8_t> firstFontOf(std::vector<uint8_t> ttc) {
    auto u32 = [&](size_t at) {
        return uint32_t(ttc[at]) << 24 | uint32_t(ttc[at + 1]) << 16 | uint32_t(ttc[at + 2]) << 8 | ttc[at + 3];
    };
    if (ttc.size() < 16 || std::memcmp(ttc.data(), "ttcf", 4) != 0) return ttc;
    const size_t base = u32(12);
    if (base + 12 > ttc.size()) return {};
    const size_t tables = size_t(ttc[base + 4]) << 8 | ttc[base + 5];
    if (base + 12 + 16 * tables > ttc.size()) return {};
    const std::vector<uint8_t> directory(ttc.begin() + long(base), ttc.begin() + long(base + 12 + 16 * tables));
    std::copy(directory.begin(), directory.end(), ttc.begin());
    return ttc;
}

// A CJK face of a collection (WenQuanYi Micro Hei, the first font of its file) as a CIDFontType 2 font,
// embedded as a subset: its glyphs come from the collection's first font, and gs draws the
// PDF like the job.
TEST(CompositeRuns, ACjkFaceOfACollectionIsEmbeddedAndRendered) {
    const char* path = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
    const std::vector<uint8_t> ttc = fonttest::readFile(path);
    ASSERT_GT(ttc.size(), 100000u) << path << " (fonts-wqy-microhei)";
    CidJob j;
    j.state.switches |= DIST_SW_EMBED_ALL_FONTS | DIST_SW_SUBSET_FONTS;
    j.job->defineStrings("DejaVuSfnts", ttc);
    std::string define = kDefine;
    // CIDs 1 to 8 are glyphs 0x2000 to 0x2003 and 0x3000 to 0x3003.
    define.replace(define.find("/CIDMap <0000002400250003 0052>"), 31,
                   "/CIDMap <0000 2000 2001 2002 2003 3000 3001 3002 3003>");
    define.replace(define.find("/CIDCount 5"), 11, "/CIDCount 9");
    ASSERT_EQ(j.err(define), "");
    const std::string page = "initgraphics /DVH findfont 30 scalefont setfont 20 100 moveto <0001000200030004> show "
                             "20 50 moveto <0005000600070008> show";
    ASSERT_EQ(j.err(page), "");
    ASSERT_EQ(j.err("lshowpage lendjob"), "");
    const std::string base = tempBase() + "-cjk";
    std::ofstream(base + ".pdf", std::ios::binary) << j.output();
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::string log;
    ASSERT_EQ(disttest::runTool("pdffonts " + base + ".pdf", &log), 0) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("[A-Z]{6}\\+DV +CID TrueType +Identity-H +yes +yes"))) << log;
    // The glyphs are drawn: a page of white would match a source that failed as well.
    const std::vector<disttest::Gray> pages = disttest::gsPages(base + ".pdf", 72);
    ASSERT_EQ(pages.size(), 1u);
    size_t dark = 0;
    for (unsigned char v : pages[0].pixels) dark += v < 128 ? 1 : 0;
    EXPECT_GT(dark, 500u);
    std::string ps = "%!PS\n<< /PageSize [200 200] >> setpagedevice /DejaVuSfnts [";
    const std::vector<uint8_t> plain = firstFontOf(ttc);
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t at = 0; at < plain.size(); at += 60000) {
        ps += "<";
        for (size_t k = at; k < std::min(plain.size(), at + 60000); ++k) {
            ps += kHex[plain[k] >> 4];
            ps += kHex[plain[k] & 15];
        }
        ps += ">\n";
    }
    std::ofstream(base + ".ps") << ps + "] def " + define + " " + page + " showpage\n";
    disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", 1, 28);
}

// Composite fonts over several descendants that are not all CIDFonts of outlines, or that write
// vertically: a base font's characters (bf mappings), a CIDFontType 1 font's procedure glyphs and a
// vertical CMap over two CIDFonts. Each job completes, the PDF passes the peer tools and gs draws it
// like a page of the same glyphs shown one font at a time.
TEST(CompositeRuns, MixedAndVerticalDescendantsAreDrawnLikeTheirGlyphs) {
    const std::string cmapHead =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CIDSystemInfo << /Registry (Adobe) "
        "/Ordering (Identity) /Supplement 0 >> def 1 begincodespacerange <00> <FF> endcodespacerange "
        "1 begincidrange <41> <44> 1 endcidrange 1 usefont ";
    const std::string cmapTail = " endcmap CMapName currentdict /CMap defineresource pop end end ";
    const std::string build =
        "{ exch pop 100 mul 600 0 0 0 500 700 setcachedevice 50 0 moveto 450 0 lineto 250 exch 300 add lineto "
        "closepath fill }";
    const std::string dx = " /DX << /CIDFontType 2 /CIDFontName /DejaVuSansX /CIDSystemInfo << /Registry (Adobe) "
                           "/Ordering (Identity) /Supplement 0 >> /FontMatrix [1 0 0 1 0 0] /CIDCount 3 /GDBytes 2 "
                           "/FontBBox [-1 -0.25 2 1] /sfnts DejaVuSfnts /CIDMap <0000005B005C> >> /CIDFont "
                           "defineresource pop /DXH /Identity-H [/DX] composefont pop ";
    const std::string size = " findfont 30 scalefont setfont ";
    const struct {
        const char* name;
        std::string define;     // for the job, after kDefine
        std::string page;       // the job's page
        std::string reference;  // definitions of the reference page, after kDefine
        std::string placed;     // the reference page
        double floor;           // dB: outlines painted against gs's hinted Type 1 glyphs score lower
    } cases[] = {
        {"a base font's characters beside a CIDFont's",
         cmapHead + "/CMapName /WithBase def 1 beginbfrange <61> <63> <41> endbfrange" + cmapTail +
             "/MB /WithBase [/DV /Helvetica findfont] composefont pop",
         "/MB" + size + "20 120 moveto (AaBbcA) show 20 60 moveto 2 0 (aB) ashow", "",
         "/DVH" + size + "20 120 moveto <0001> show /Helvetica" + size + "(A) show /DVH" + size +
             "<0002> show /Helvetica" + size + "(BC) show /DVH" + size + "<0001> show 20 60 moveto /Helvetica" +
             size + "2 0 (A) ashow /DVH" + size + "2 0 <0002> ashow",
         25},
        {"a CIDFontType 1 font's procedure glyphs beside a CIDFont's",
         "/CP << /CIDFontType 1 /CIDFontName /CP /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
         "/Supplement 0 >> /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /CIDCount 3 /BuildGlyph " +
             build + " >> /CIDFont defineresource pop " + cmapHead +
             "/CMapName /WithProcs def 1 begincidrange <61> <62> 1 endcidrange" + cmapTail +
             "/MP /WithProcs [/DV /CP] composefont pop",
         "/MP" + size + "20 120 moveto (AabBbA) show",
         "/T3 << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /Encoding 256 array "
         "0 1 255 { 1 index exch /.notdef put } for /BuildChar " +
             build + " >> definefont pop",
         "/DVH" + size + "20 120 moveto <0001> show /T3" + size + "<0102> show /DVH" + size + "<0002> show /T3" +
             size + "<02> show /DVH" + size + "<0001> show",
         28},
        {"a vertical CMap over two CIDFonts",
         dx + cmapHead + "/CMapName /TwoV def /WMode 1 def 1 begincidrange <61> <62> 1 endcidrange" + cmapTail +
             "/MV /TwoV [/DV /DX] composefont pop",
         "/MV" + size + "100 180 moveto (AabB) show", dx,
         // Glyph i's origin: x less half the default width, y less 0.88 em and i ems (30 units an em).
         "/DVH" + size + "85 153.6 moveto <0001> show /DXH" + size + "85 123.6 moveto <0001> show " + "85 93.6 moveto "
             "<0002> show /DVH" + size + "85 63.6 moveto <0002> show",
         28},
    };
    for (const auto& c : cases) {
        CidJob j;
        j.state.switches |= DIST_SW_EMBED_ALL_FONTS | DIST_SW_SUBSET_FONTS;
        j.job->defineStrings("DejaVuSfnts", fonttest::readFile(kDejaVu));
        ASSERT_EQ(j.err(std::string(kDefine) + " " + c.define), "") << c.name;
        ASSERT_EQ(j.err("initgraphics " + c.page), "") << c.name;
        ASSERT_EQ(j.err("lshowpage lendjob"), "") << c.name;
        const std::string base = tempBase() + "-mixed" + std::to_string(&c - cases);
        std::ofstream(base + ".pdf", std::ios::binary) << j.output();
        EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "") << c.name;
        // The glyphs are drawn: a page of white would match a source that failed as well.
        const std::vector<disttest::Gray> pages = disttest::gsPages(base + ".pdf", 72);
        ASSERT_EQ(pages.size(), 1u) << c.name;
        size_t dark = 0;
        for (unsigned char v : pages[0].pixels) dark += v < 128 ? 1 : 0;
        EXPECT_GT(dark, 300u) << c.name;
        std::ofstream(base + ".ps") << sourceOf(std::string(kDefine) + " " + c.reference, c.placed);
        SCOPED_TRACE(c.name);
        disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", 1, c.floor);
    }
}

// A vertical CMap over two CIDFonts is text: each descendant's stretch is shown by its own vertical font,
// glyph by glyph from the pen (as one descendant's run is), the pen carried across the stretches, by the
// vertical advances or by xyshow's.
TEST(CompositeRuns, AVerticalCMapOverTwoCidFontsIsText) {
    CidJob j;
    j.state.switches |= DIST_SW_EMBED_ALL_FONTS | DIST_SW_SUBSET_FONTS;
    j.job->defineStrings("DejaVuSfnts", fonttest::readFile(kDejaVu));
    const std::string dx = " /DX << /CIDFontType 2 /CIDFontName /DejaVuSansX /CIDSystemInfo << /Registry (Adobe) "
                           "/Ordering (Identity) /Supplement 0 >> /FontMatrix [1 0 0 1 0 0] /CIDCount 3 /GDBytes 2 "
                           "/FontBBox [-1 -0.25 2 1] /sfnts DejaVuSfnts /CIDMap <0000005B005C> >> /CIDFont "
                           "defineresource pop /DXH /Identity-H [/DX] composefont pop ";
    const std::string define =
        std::string(kDefine) + dx +
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CIDSystemInfo << /Registry (Adobe) "
        "/Ordering (Identity) /Supplement 0 >> def /CMapName /TwoV def /WMode 1 def 1 begincodespacerange <00> <FF> "
        "endcodespacerange 1 begincidrange <41> <44> 1 endcidrange 1 usefont 1 begincidrange <61> <62> 1 "
        "endcidrange endcmap CMapName currentdict /CMap defineresource pop end end /MV /TwoV [/DV /DX] composefont pop";
    ASSERT_EQ(j.err(define), "");
    const std::string page = "/MV findfont 30 scalefont setfont 100 180 moveto (AabB) show "
                             "150 180 moveto (AabB) [0 -40 0 -20 0 -30 0 -30] xyshow";
    EXPECT_EQ(j.textOf(page), "BT\n/F0 1 Tf\n30 0 0 30 95.26 180 Tm\n0 Tr\n0 g\n<0001>Tj\n/F3 1 Tf\n-0.046 -1 TD\n"
                              "<0001>Tj\n<0002>'\n/F0 1 Tf\n0.047 -1 TD\n<0002>Tj\n1.6657 3 TD\n<0001>Tj\n/F3 1 Tf\n"
                              "-0.046 -1.3333 TD\n<0001>Tj\n0 -0.6667 TD\n<0002>Tj\n/F0 1 Tf\n0.047 -1 TD\n<0002>Tj\n"
                              "ET\n");
    // The second descendant's nodes carry the show's vertical metrics.
    const DistFont* x = nullptr;
    for (int32_t k = 0; k < j.state.fontCount; ++k)
        if (j.state.fonts[k] && j.state.fonts[k]->fontType == 11 && j.state.fonts[k]->fontName &&
            std::string(j.state.fonts[k]->fontName) == "DX")
            x = distFontRoot(&j.state, j.state.fonts[k]);
    ASSERT_NE(x, nullptr);
    const DistGlyphNode* g = distFontFindGlyph(j.layer, const_cast<DistFont*>(x), vmInt(1), 0, 1);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->verticalOrigin[1], 880);
    EXPECT_EQ(g->verticalAdvance, -1000);
    ASSERT_EQ(j.err("lshowpage lendjob"), "");
    const std::string base = tempBase() + "-twovertical";
    std::ofstream(base + ".pdf", std::ios::binary) << j.output();
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::string log;
    ASSERT_EQ(disttest::runTool("pdffonts " + base + ".pdf", &log), 0) << log;
    EXPECT_EQ(countOf(log, "Identity-V"), 2u) << log;
    // Glyph i's origin: x less half the default width, y less 0.88 em and i ems (30 units an em).
    const std::string placed = "/DVH findfont 30 scalefont setfont 85 153.6 moveto <0001> show /DXH findfont 30 "
                               "scalefont setfont 85 123.6 moveto <0001> show 85 93.6 moveto <0002> show /DVH findfont "
                               "30 scalefont setfont 85 63.6 moveto <0002> show "
                               // xyshow: the pens at 180, 140, 120 and 90.
                               "135 153.6 moveto <0001> show /DXH findfont 30 scalefont setfont 135 113.6 moveto "
                               "<0001> show 135 93.6 moveto <0002> show /DVH findfont 30 scalefont setfont 135 63.6 "
                               "moveto <0002> show";
    std::ofstream(base + ".ps") << sourceOf(std::string(kDefine) + dx, placed);
    disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", 1, 28);
}

// A string alternating between two descendants: one segment for each change of descendant, each shown by its
// descendant's font, the glyphs of one descendant side by side joined into one string.
TEST(CompositeRuns, AStringOverTwoDescendantsIsOneSegmentPerChange) {
    CidJob j;
    j.job->defineStrings("DejaVuSfnts", fonttest::readFile(kDejaVu));
    const std::string define =
        std::string(kDefine) +
        " /DX << /CIDFontType 2 /CIDFontName /DejaVuSansX /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
        "/Supplement 0 >> /FontMatrix [1 0 0 1 0 0] /CIDCount 3 /GDBytes 2 /FontBBox [-1 -0.25 2 1] "
        "/sfnts DejaVuSfnts /CIDMap <0000005B005C> >> /CIDFont defineresource pop "
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /TwoDV def "
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> def "
        "1 begincodespacerange <00> <FF> endcodespacerange 1 begincidrange <41> <44> 1 endcidrange "
        "1 usefont 1 begincidrange <61> <62> 1 endcidrange endcmap "
        "CMapName currentdict /CMap defineresource pop end end /TDV /TwoDV [/DV /DX] composefont pop";
    ASSERT_EQ(j.err(define), "");
    EXPECT_EQ(j.textOf("/TDV findfont 10 scalefont setfont 10 100 moveto (ABabD) show (A) show"),
              "BT\n/F0 1 Tf\n10 0 0 10 10 100 Tm\n0 Tr\n0 g\n<00010002>Tj\n/F3 1 Tf\n<00010002>Tj\n/F0 1 Tf\n"
              "<00040001>Tj\nET\n");
}

}  // namespace
