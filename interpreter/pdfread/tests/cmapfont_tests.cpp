// Type 0 fonts through their CMaps (embedded CMap streams, usecmap, mixed
// codespaces, refused CMaps, vertical writing) and Type 3 fonts whose
// CharProcs paint the glyphs, through the recording device. The CID font is
// DejaVu Sans embedded as its TrueType program, CIDs being glyph indices.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include "fontprivate.h"
#include "pdfcjkface.h"
#include "pdfcontent.h"
#include "pdftest.h"

using pdftest::PdfJob;

namespace {

const char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

using pdftest::count;
using pdftest::Ran;
using pdftest::run;

// The first point of every filled path, in hundredths.
std::vector<std::pair<long, long>> starts(const std::string& trace) {
    std::vector<std::pair<long, long>> pts;
    size_t at = 0;
    while ((at = trace.find("setpath rule=", at)) != std::string::npos) {
        const size_t m = trace.find(" M ", at);
        if (m == std::string::npos) break;
        const size_t end = trace.find('\n', m);
        if (trace.compare(end, 6, "\nfill\n") == 0) {
            char* next;
            const double x = std::strtod(trace.c_str() + m + 3, &next);
            const double y = std::strtod(next, nullptr);
            pts.emplace_back(std::lround(x * 100), std::lround(y * 100));
        }
        at = m;
    }
    return pts;
}

// A page with the Type 0 font /F1 over DejaVu Sans: its Encoding entry, the
// descendant's extra entries, and further objects (20 and up).
std::string type0Page(const std::string& content, const std::string& encoding, const std::string& cidExtra = "",
                      std::vector<std::pair<int, std::string>> objects = {}) {
    static const std::string program = pdftest::readFile(kDejaVu);
    objects.push_back({10, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /DejaVuSans /CIDSystemInfo << /Registry "
                           "(Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor 11 0 R /DW 1000 "
                           "/CIDToGIDMap /Identity " + cidExtra + " >>"});
    objects.push_back({11, "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 4 /FontBBox [0 0 1000 1000] "
                           "/FontFile2 12 0 R >>"});
    objects.push_back({12, "stream:|" + program});
    return pdftest::onePage(content,
                            "/Font << /F1 << /Type /Font /Subtype /Type0 /BaseFont /DejaVuSans /Encoding " + encoding +
                                " /DescendantFonts [10 0 R] >> >>",
                            objects);
}

// An embedded CMap stream (object n) from the body between begincmap and endcmap.
std::pair<int, std::string> cmapStream(int n, const std::string& name, const std::string& body,
                                       const std::string& entries = "") {
    return {n, "stream:/Type /CMap /CMapName /" + name + " " + entries +
                   "|/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /" + name +
                   " def /CMapType 1 def " + body + " endcmap CMapName currentdict /CMap defineresource pop end end"};
}

std::string text(const std::string& shown, const std::string& state = "") {
    return "BT /F1 10 Tf " + state + " 20 50 Td " + shown + " Tj ET";
}

}  // namespace

TEST(PdfCMap, EmbeddedCMapsDecodeAsTheIdentityOfTheirCIDs) {
    // DejaVu's glyphs 36 to 40 are A to E.
    const Ran identity = run(type0Page(text("<002400280025>"), "/Identity-H"));
    ASSERT_EQ(identity.error, "");
    ASSERT_EQ(count(identity.trace, "\nfill\n"), 3) << identity.trace;
    struct Case {
        const char* what;
        const char* shown;
        std::vector<std::pair<int, std::string>> cmaps;
    };
    const Case cases[] = {
        {"two-byte codes", "<010001020101>",
         {cmapStream(20, "Two", "1 begincodespacerange <0000> <FFFF> endcodespacerange "
                                "2 begincidrange <0100> <0101> 36 <0102> <0102> 40 endcidrange")}},
        {"one- and two-byte codes", "(A\\201\\100B)",
         {cmapStream(20, "Mixed", "2 begincodespacerange <00> <7F> <8140> <9FFC> endcodespacerange "
                                  "1 begincidrange <41> <42> 36 endcidrange 1 begincidchar <8140> 40 endcidchar")}},
        {"usecmap in the program", "<000100020025>",
         {cmapStream(20, "Over", "/Identity-H usecmap 2 begincidchar <0001> 36 <0002> 40 endcidchar")}},
        {"UseCMap in the stream dictionary", "<010001020025>",
         {cmapStream(20, "Top", "1 begincodespacerange <0000> <FFFF> endcodespacerange "
                                "1 begincidchar <0100> 36 endcidchar", "/UseCMap 21 0 R"),
          cmapStream(21, "Under", "1 begincodespacerange <0000> <FFFF> endcodespacerange "
                                  "2 begincidchar <0102> 40 <0025> 37 endcidchar")}},
    };
    for (const Case& c : cases) {
        const Ran r = run(type0Page(text(c.shown), "20 0 R", "", c.cmaps));
        EXPECT_EQ(r.error, "") << c.what;
        EXPECT_EQ(r.stack, "") << c.what;
        EXPECT_EQ(r.trace, identity.trace) << c.what;
    }
}

TEST(PdfCMap, UnusableCMapsFallBackToTheIdentity) {
    const Ran identity = run(type0Page(text("<00240025>"), "/Identity-H"));
    const std::string mapsAway = " 1 begincidrange <0000> <FFFF> 100 endcidrange";
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::string>> cmaps;
    };
    const Case cases[] = {
        {"a UseCMap cycle",
         {cmapStream(20, "A", "1 begincodespacerange <0000> <FFFF> endcodespacerange" + mapsAway, "/UseCMap 21 0 R"),
          cmapStream(21, "B", "1 begincodespacerange <0000> <FFFF> endcodespacerange", "/UseCMap 20 0 R")}},
        {"a codespace range upside down",
         {cmapStream(20, "Bad", "1 begincodespacerange <FFFF> <0000> endcodespacerange" + mapsAway)}},
        {"a range of codes of two lengths",
         {cmapStream(20, "Bad", "1 begincodespacerange <0000> <FFFF> endcodespacerange "
                                "1 begincidrange <00> <FFFF> 100 endcidrange")}},
        {"a program that fails", {cmapStream(20, "Bad", "1 0 div")}},
        {"a program that writes to the host",
         {cmapStream(20, "Bad", "(%os%/tmp/orvo-cmap-write) (w) file closefile" + mapsAway)}},
        {"a stream without a name", {{20, "stream:/Type /CMap|1 dict begin end"}}},
    };
    for (const Case& c : cases) {
        const Ran r = run(type0Page(text("<00240025>"), "20 0 R", "", c.cmaps));
        EXPECT_EQ(r.error, "") << c.what;
        EXPECT_EQ(r.stack, "") << c.what;
        EXPECT_EQ(r.trace, identity.trace) << c.what;
    }
    EXPECT_FALSE(std::ifstream("/tmp/orvo-cmap-write").good());
    // A CMap name the resources do not hold: the identity too.
    const Ran unknown = run(type0Page(text("<00240025>"), "/NoSuchCMap-H"));
    EXPECT_EQ(unknown.error, "");
    EXPECT_EQ(unknown.trace, identity.trace);
}

TEST(PdfCMap, WordSpacingAppliesToOneByteSpaceCodes) {
    // DejaVu's space is glyph 3.
    const auto cmap = cmapStream(20, "Mixed", "2 begincodespacerange <00> <7F> <8140> <9FFC> endcodespacerange "
                                              "2 begincidrange <41> <42> 36 <20> <20> 3 endcidrange");
    const Ran plain = run(type0Page(text("(A B)"), "20 0 R", "", {cmap}));
    const Ran spaced = run(type0Page(text("(A B)", "5 Tw"), "20 0 R", "", {cmap}));
    auto a = starts(plain.trace), b = starts(spaced.trace);
    ASSERT_EQ(a.size(), 2u) << plain.trace;
    ASSERT_EQ(b.size(), 2u) << spaced.trace;
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(b[1].first - a[1].first, 500);
    // Two-byte identity codes 0x0020 take no word spacing.
    const Ran id = run(type0Page(text("<00240003>", "5 Tw"), "/Identity-H"));
    const Ran idPlain = run(type0Page(text("<00240003>"), "/Identity-H"));
    EXPECT_EQ(id.trace, idPlain.trace);
}

// The W array and DW of a CIDFont: the advance of CID 36 (DejaVu's A) as the second glyph's start
// shows it, against a W of 0. A negative width moves the pen back; a CID listed twice keeps its
// first width.
TEST(PdfCMap, CidWidthsComeFromTheWArray) {
    const struct {
        const char* cidExtra;
        long advance;  // thousandths of the font size
    } cases[] = {
        {"/W [36 [600]]", 600},
        {"/W [36 [-400]]", -400},
        {"/W [36 36 -250]", -250},
        {"/DW -300", -300},
        {"/DW 500 /W [37 [700]]", 500},
        {"/W [36 [100] 36 [300]]", 100},
        {"/W [36 36 200 30 40 800]", 200},
        {"/W [30 40 800 36 [900]]", 800},
        // Entries below the dictionary's FirstChar are ignored: the CID takes DW (1000 without one).
        {"/FirstChar 37 /W [36 [600]]", 1000},
        {"/FirstChar 36 /W [36 [600]]", 600},
        {"/DW 500 /FirstChar 40 /W [30 40 800]", 500},
        {"/DW 500 /FirstChar 37 /W [30 [100 100 100 100 100 100 100]]", 500},
        {"/FirstChar 36 /W [30 40 800]", 800},
        {"/FirstChar /Six /W [36 [600]]", 600},
    };
    const Ran zero = run(type0Page(text("<00240025>"), "/Identity-H", "/W [36 [0]]"));
    const auto base = starts(zero.trace);
    ASSERT_EQ(base.size(), 2u) << zero.trace;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cidExtra);
        const Ran r = run(type0Page(text("<00240025>"), "/Identity-H", c.cidExtra));
        EXPECT_EQ(r.error, "");
        const auto at = starts(r.trace);
        ASSERT_EQ(at.size(), 2u) << r.trace;
        EXPECT_EQ(at[0], base[0]);
        // 10 points a font size: a thousandth is a hundredth of a point.
        EXPECT_NEAR(at[1].first - base[1].first, c.advance, 1);
        EXPECT_EQ(at[1].second, base[1].second);
    }
}

// W2 as W: a CID listed twice keeps its first metrics, and entries below FirstChar are ignored
// (the CID takes DW2 and half its width).
TEST(PdfCMap, VerticalMetricsBelowFirstCharOrListedAgainAreIgnored) {
    const std::string show = "BT /F1 10 Tf 100 80 Td <00240025> Tj ET";
    const Ran listed = run(type0Page(show, "/Identity-V", "/W2 [36 [-500 300 800]] /DW2 [800 -1000]"));
    const Ran defaults = run(type0Page(show, "/Identity-V", "/DW2 [800 -1000]"));
    ASSERT_EQ(listed.error, "");
    ASSERT_NE(starts(listed.trace), starts(defaults.trace));
    const struct {
        const char* cidExtra;
        bool asListed;  // else as the defaults
    } cases[] = {
        {"/W2 [36 [-500 300 800] 36 [-900 100 100]] /DW2 [800 -1000]", true},
        {"/W2 [36 36 -500 300 800 36 [-900 100 100]] /DW2 [800 -1000]", true},
        {"/FirstChar 36 /W2 [36 [-500 300 800]] /DW2 [800 -1000]", true},
        {"/FirstChar 37 /W2 [36 [-500 300 800]] /DW2 [800 -1000]", false},
        {"/FirstChar 37 /W2 [30 36 -500 300 800] /DW2 [800 -1000]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cidExtra);
        const Ran r = run(type0Page(show, "/Identity-V", c.cidExtra));
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(starts(r.trace), starts(c.asListed ? listed.trace : defaults.trace)) << r.trace;
    }
}

// A DW that is no number, or a DW2 that is not two numbers, fails the font in either writing mode.
TEST(PdfCMap, DefaultWidthsOfTheWrongTypeAreTypecheck) {
    const struct {
        const char* encoding;
        const char* cidExtra;
        const char* error;
    } cases[] = {
        {"/Identity-H", "/DW /Wide", "/typecheck"},
        {"/Identity-H", "/DW [500]", "/typecheck"},
        {"/Identity-H", "/DW null", ""},
        {"/Identity-H", "/DW2 [800]", "/typecheck"},
        {"/Identity-V", "/DW2 800", "/typecheck"},
        {"/Identity-V", "/DW2 [800 -1000 0]", "/typecheck"},
        {"/Identity-V", "/DW2 [800 /Down]", "/typecheck"},
        {"/Identity-V", "/DW2 [800 -1000]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.encoding) + " " + c.cidExtra);
        const Ran r = run(type0Page(text("<0024>"), c.encoding, c.cidExtra));
        EXPECT_EQ(r.error, c.error);
    }
}

// Without UsePDFWidths the document's widths count for nothing: glyphs advance by the
// program's own (DejaVu's A is 684 units), simple and CID fonts alike.
TEST(PdfCMap, WithoutUsePDFWidthsGlyphsAdvanceByTheProgram) {
    auto advance = [](const std::string& pdf, bool use) {
        pdftest::PdfJob job(true);
        if (!use) job.run("<< /UsePDFWidths false >> setuserparams");
        const auto at = starts(job.runPage(pdf));
        EXPECT_EQ(job.lastError(), "");
        return at.size() == 2 ? at[1].first - at[0].first : -1;
    };
    const std::string cid = type0Page(text("<00240024>"), "/Identity-H", "/W [36 [300]]");
    EXPECT_NEAR(advance(cid, true), 300, 1);
    EXPECT_NEAR(advance(cid, false), 684, 1);
    const std::string cidDefault = type0Page(text("<00240024>"), "/Identity-H", "/DW 250");
    EXPECT_NEAR(advance(cidDefault, false), 684, 1);
}

TEST(PdfCMap, VerticalTextRunsDownByItsMetrics) {
    // Glyph 36 has W2 metrics (w1y -500, v 300 800); glyph 37 the defaults of
    // DW2 [800 -1000] with vx half its width of 1000.
    const Ran v = run(type0Page("BT /F1 10 Tf 100 80 Td <00240025> Tj ET", "/Identity-V",
                                "/W2 [36 [-500 300 800]] /DW2 [800 -1000]"));
    const Ran h = run(type0Page("BT /F1 10 Tf 1 0 0 1 97 72 Tm <0024> Tj 1 0 0 1 95 67 Tm <0025> Tj ET", "/Identity-H"));
    ASSERT_EQ(v.error, "");
    auto pv = starts(v.trace), ph = starts(h.trace);
    ASSERT_EQ(pv.size(), 2u) << v.trace;
    EXPECT_EQ(pv, ph);
    // TJ adjustments and the character spacing move down the column.
    const Ran tj = run(type0Page("BT /F1 10 Tf 100 80 Td [<0024> 1000 <0025>] TJ ET", "/Identity-V",
                                 "/W2 [36 [-500 300 800]] /DW2 [800 -1000]"));
    auto pt = starts(tj.trace);
    ASSERT_EQ(pt.size(), 2u);
    EXPECT_EQ(pt[0], pv[0]);
    EXPECT_EQ(pt[1].first, pv[1].first);
    EXPECT_EQ(pt[1].second, pv[1].second - 1000);
}

TEST(PdfType3, CharProcsPaintTheGlyphs) {
    // A square set up by d1, a glyph that paints a form of the font's
    // resources after d0, and a code without a glyph procedure.
    const std::string font =
        "/F1 << /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
        "/CharProcs << /square 20 0 R /form 21 0 R /none null >> "
        "/Encoding << /Type /Encoding /Differences [65 /square /form /missing] >> "
        "/FirstChar 65 /LastChar 67 /Widths [1000 600 300] /Resources << /XObject << /X 22 0 R >> >> >>";
    const std::vector<std::pair<int, std::string>> objects = {
        {20, "stream:|500 0 0 0 750 750 d1 0 0 750 750 re f"},
        {21, "stream:|600 0 d0 q 1 0 0 1 100 0 cm /X Do Q"},
        {22, "stream:/Type /XObject /Subtype /Form /BBox [0 0 1000 1000]|0 0 m 500 0 l 250 400 l h f"},
    };
    const Ran r = run(pdftest::onePage("BT /F1 10 Tf 20 50 Td (ABCA) Tj ET", "/Font << " + font + " >>", objects));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "");
    const auto pts = starts(r.trace);
    ASSERT_EQ(pts.size(), 3u) << r.trace;
    // The Widths give the advances (10, 6 and 3 text units), not d0 or d1; the
    // form is moved by the glyph's own cm.
    EXPECT_EQ(pts[0], std::make_pair(2000L, 5000L));
    EXPECT_EQ(pts[1], std::make_pair(3000L + 100L, 5000L));
    EXPECT_EQ(pts[2], std::make_pair(3900L, 5000L));
    // A device that captures Type 3 glyphs sees each glyph procedure once when
    // the font is selected, with the metrics of its d0 or d1.
    PdfJob job(true);
    job.answer = [](PdfJob*, int code, void* block, size_t size) {
        if (code == 0x31 && size == 24) {
            const float* m = reinterpret_cast<const float*>(static_cast<const char*>(block) + 4);
            const int kind = *static_cast<const int32_t*>(block);
            EXPECT_TRUE((kind == 1 && m[0] == 500 && m[3] == 750) || (kind == 0 && m[0] == 600));
        }
        return code >= 0x29 && code <= 0x32 ? 10 : 0;
    };
    const std::string captured =
        job.runPage(pdftest::onePage("BT /F1 10 Tf 20 50 Td (A) Tj /F1 10 Tf (B) Tj ET", "/Font << " + font + " >>",
                                     objects));
    EXPECT_EQ(job.lastError(), "");
    std::string capture;  // the capture's controls among the others
    for (size_t at = 0; at < job.controls.size();) {
        size_t end = job.controls.find(' ', at);
        if (end == std::string::npos) end = job.controls.size();
        const std::string c = job.controls.substr(at, end - at);
        if (c == "29" || c == "30" || c == "31" || c == "32") capture += (capture.empty() ? "" : " ") + c;
        at = end + 1;
    }
    EXPECT_EQ(capture, "29 30 31 32 30 31 32") << job.controls;
    EXPECT_EQ(count(captured, "\nfill\n"), 4) << captured;  // two captured, two shown
    // Under a scaled text matrix and an outline mode the glyphs are paths too.
    const Ran stroked =
        run(pdftest::onePage("BT /F1 20 Tf 1 Tr 20 50 Td (A) Tj ET", "/Font << " + font + " >>", objects));
    EXPECT_EQ(stroked.error, "");
    EXPECT_EQ(count(stroked.trace, "\nstroke "), 1) << stroked.trace;
}

TEST(PdfType3, AGlyphThatShowsItselfEndsWithAnError) {
    const std::string font =
        "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
        "/CharProcs << /a 20 0 R >> /Encoding << /Type /Encoding /Differences [65 /a] >> "
        "/Resources << /Font << /F1 10 0 R >> >> >>";
    const Ran r = run(pdftest::onePage("BT /F1 10 Tf 20 50 Td (A) Tj ET", "/Font << /F1 10 0 R >>",
                                       {{10, font}, {20, "stream:|0 0 d0 BT /F1 10 Tf (A) Tj ET"}}));
    // Each glyph runs a nested content stream: the bound on their nesting stops it.
    EXPECT_EQ(r.error, "/limitcheck");
}

namespace {

// A page whose Type 3 font /F1 has the one glyph given (code 65), with a spot
// colour /S in the font's and the page's resources and an overprinting state /OP.
std::string capturedPage(const std::string& content, const std::string& glyph) {
    const std::string spaces = "/ColorSpace << /S [/Separation /Spot /DeviceCMYK 30 0 R] >>";
    const std::string font =
        "/F1 << /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
        "/CharProcs << /a 20 0 R >> /Encoding << /Type /Encoding /Differences [65 /a] >> /Resources << " +
        spaces + " >> >>";
    return pdftest::onePage(content,
                            "/Font << " + font + " >> /ExtGState << /OP << /OP true /op true >> >> " + spaces,
                            {{20, "stream:|" + glyph},
                             {30, "stream:/FunctionType 4 /Domain [0 1] /Range [0 1 0 1 0 1 0 1]|{ 0 exch 0 0 }"}});
}

// The colour line before each fill of the trace.
std::vector<std::string> fillColours(const std::string& trace) {
    std::vector<std::string> out;
    for (size_t at = 0; (at = trace.find("\nfill\n", at)) != std::string::npos; ++at) {
        const size_t c = trace.rfind("setcolour", at);
        out.push_back(c == std::string::npos ? "" : trace.substr(c, trace.find(' ', trace.find("fam=", c)) - c));
    }
    return out;
}

int captureAll(PdfJob*, int code, void*, size_t) { return code >= 0x29 && code <= 0x32 ? 10 : 0; }

}  // namespace

// Each captured glyph starts from a fresh PDF state (no overprint, full
// opacity, no soft mask), and the page's state comes back after it.
TEST(PdfType3, CapturedGlyphsRunInAFreshPdfState) {
    PdfJob job(true);
    ASSERT_EQ(job.run("<< /SimulateOverprint true >> setuserparams"), "");
    job.answer = captureAll;
    const std::string trace = job.runPage(capturedPage(
        "/OP gs /S cs 0.7 scn BT /F1 10 Tf ET 0 0 5 5 re f", "/S cs 0.7 scn 500 0 d0 0 0 750 750 re f"));
    EXPECT_EQ(job.lastError(), "");
    const std::vector<std::string> fills = fillColours(trace);
    ASSERT_EQ(fills.size(), 2u) << trace;
    // The glyph's fill does not overprint; the page's after it does again.
    EXPECT_NE(fills[0].find("fam=0x104"), std::string::npos) << fills[0];
    EXPECT_NE(fills[1].find("fam=0x1080104"), std::string::npos) << fills[1];
}

// A captured glyph's state is put back before the glyph ends: the device sees
// the restore (a colour change back) between the glyph's paint and its end.
TEST(PdfType3, ACapturedGlyphsStateGoesBeforeTheGlyphEnds) {
    PdfJob job(true);
    job.answer = captureAll;
    const std::string trace = job.runPage(capturedPage("BT /F1 10 Tf ET", "1 0 0 rg 500 0 d0 0 0 750 750 re f"));
    EXPECT_EQ(job.lastError(), "");
    const size_t begin = trace.find("control 0x30 "), end = trace.find("control 0x32 ");
    ASSERT_NE(begin, std::string::npos) << trace;
    ASSERT_NE(end, std::string::npos) << trace;
    const size_t fill = trace.find("\nfill\n", begin);
    ASSERT_LT(fill, end) << trace;
    EXPECT_LT(trace.find("setcolour 1 ", fill), end) << trace;
}

// A Type 3 font is named by the resource key it is listed under.
TEST(PdfType3, TheFontIsNamedByItsResourceKey) {
    static std::string seen;
    seen.clear();
    PdfJob job(true);
    job.answer = [](PdfJob* j, int code, void* block, size_t) {
        if (code == 0x30) {
            const VmValue font = *static_cast<const VmValue*>(block);
            const VmValue name = dictGetSysName(j->ctx(), vmDictOf(font), SN_FontName);
            if (vmIsName(name)) seen.assign(nameText(name), nameLength(name));
        }
        return captureAll(j, code, block, 0);
    };
    job.runPage(capturedPage("BT /F1 10 Tf ET", "500 0 d0"));
    EXPECT_EQ(job.lastError(), "");
    EXPECT_EQ(seen, "F1");
}

// d0 and d1 of a captured glyph whose metrics the device refuses: undefined,
// unless damaged files are repaired.
TEST(PdfType3, RefusedGlyphMetricsAreAnErrorUnlessRepaired) {
    for (const bool repair : {false, true}) {
        for (const char* glyph : {"500 0 d0", "500 /wy d0", "500 0 0 0 750 750 d1"}) {
            SCOPED_TRACE(std::string(glyph) + (repair ? " repaired" : ""));
            PdfJob job(true);
            if (repair) job.run("<< /RepairBrokenPDF true >> setuserparams");
            job.answer = [](PdfJob*, int code, void*, size_t) { return code == 0x31 ? 0 : captureAll(nullptr, code, nullptr, 0); };
            job.runPage(capturedPage("BT /F1 10 Tf ET", glyph));
            EXPECT_EQ(job.lastError(), repair ? "" : "/undefined");
        }
    }
    // Accepted metrics, and a wy that is no number (not read outside a glyph being shown).
    PdfJob job(true);
    job.answer = captureAll;
    job.runPage(capturedPage("BT /F1 10 Tf ET", "500 /wy d0"));
    EXPECT_EQ(job.lastError(), "");
}

// A glyph finds the patterns of the page that shows it, after the font's own.
TEST(PdfType3, GlyphsUseThePatternsOfTheShowingPage) {
    const std::string shading = "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 1 0] "
                                "/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >>";
    const struct {
        const char* name;
        const char* fontResources;
        const char* pageResources;
        const char* error;
    } cases[] = {
        {"the page's", "/Resources << >>", "/Pattern << /P 11 0 R >>", ""},
        {"the page's, the font without resources", "", "/Pattern << /P 11 0 R >>", ""},
        {"the font's own first", "/Resources << /Pattern << /P 12 0 R >> >>", "/Pattern << /P 13 0 R >>", ""},
        {"none", "/Resources << >>", "", "/undefined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string font =
            std::string("/F1 << /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
                        "/CharProcs << /a 20 0 R >> /Encoding << /Type /Encoding /Differences [65 /a] >> ") +
            c.fontResources + " >>";
        const Ran r = run(pdftest::onePage("BT /F1 10 Tf 20 50 Td (A) Tj ET",
                                           "/Font << " + font + " >> " + c.pageResources,
                                           {{20, "stream:|500 0 d0 /Pattern cs /P scn 0 0 750 750 re f"},
                                            {11, "<< /PatternType 2 /Shading " + shading + " >>"},
                                            {12, "<< /PatternType 2 /Shading " + shading + " >>"},
                                            {13, "(not a pattern)"}}));
        EXPECT_EQ(r.error, c.error) << r.trace;
    }
}

// What a Type 3 font dictionary must hold: CharProcs a dictionary of streams
// (null entries allowed), an Encoding that is a name, nothing, or a dictionary
// whose Differences is an array.
TEST(PdfType3, MalformedDictionariesAreTypecheck) {
    const struct {
        const char* procs;
        const char* encoding;
        const char* error;
    } cases[] = {
        {"/CharProcs << /a 20 0 R >>", "/Encoding << /Differences [65 /a] >>", ""},
        {"/CharProcs << /a 20 0 R /b null >>", "/Encoding << /Differences [65 /a /b] >>", ""},
        {"/CharProcs << /a 20 0 R >>", "/Encoding /WinAnsiEncoding", ""},
        {"/CharProcs << /a 20 0 R >>", "", ""},
        {"/CharProcs << /a 20 0 R /b 5 >>", "/Encoding << /Differences [65 /a /b] >>", "/typecheck"},
        {"/CharProcs [20 0 R]", "/Encoding << /Differences [65 /a] >>", "/typecheck"},
        {"", "/Encoding << /Differences [65 /a] >>", "/typecheck"},
        {"/CharProcs << /a 20 0 R >>", "/Encoding 5", "/typecheck"},
        {"/CharProcs << /a 20 0 R >>", "/Encoding << /Differences 5 >>", "/typecheck"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.procs) + " " + c.encoding);
        const std::string font =
            std::string("/F1 << /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] ") +
            c.procs + " " + c.encoding + " >>";
        const Ran r = run(pdftest::onePage("BT /F1 10 Tf 20 50 Td (A) Tj ET", "/Font << " + font + " >>",
                                           {{20, "stream:|500 0 d0 0 0 750 750 re f 7 8"}}));
        EXPECT_EQ(r.error, c.error);
        if (!*c.error) {
            EXPECT_EQ(r.stack, "");  // what a glyph leaves does not stay
        }
    }
}

TEST(PdfType3, AD1GlyphIsPaintedInTheTextsColour) {
    auto page = [](const std::string& glyph) {
        const std::string font =
            "/F1 << /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
            "/CharProcs << /a 20 0 R >> /Encoding << /Type /Encoding /Differences [65 /a] >> >>";
        return pdftest::onePage("0 0 1 rg BT /F1 10 Tf 20 50 Td (A) Tj ET", "/Font << " + font + " >>",
                                {{20, "stream:|" + glyph}});
    };
    const Ran plain = run(page("500 0 0 0 750 750 d1 0 0 750 750 re f"));
    const Ran red = run(page("1 0 0 rg 500 0 0 0 750 750 d1 0 0 750 750 re f"));
    EXPECT_EQ(red.error, "");
    ASSERT_EQ(count(plain.trace, "\nfill\n"), 1) << plain.trace;
    EXPECT_EQ(red.trace, plain.trace);
    // A d0 glyph keeps its own colour.
    const Ran coloured = run(page("1 0 0 rg 500 0 d0 0 0 750 750 re f"));
    EXPECT_NE(coloured.trace, plain.trace);
}

TEST(PdfCMap, PredefinedCMapsComeFromTheResources) {
    // CIDs are DejaVu's glyph indices here: each case shows what the
    // identity CMap of the same writing mode shows for the CIDs expected.
    struct Case {
        const char* encoding;
        const char* shown;
        const char* identity;
    };
    const Case cases[] = {
        {"/UniJIS-UCS2-H", "<004300470044>", "<002400280025>"},  // U+0020 onwards are CIDs 1 onwards
        {"/UniGB-UCS2-H", "<004300470044>", "<002400280025>"},
        {"/UniJIS-UCS2-V", "<004300470044>", "<002400280025>"},  // through usecmap UniJIS-UCS2-H
        {"/90ms-RKSJ-H", "(ABC\201\100)", "<01080109010A0279>"},  // one byte: proportional Latin; 8140 is 633
        {"/90ms-RKSJ-V", "(AB)", "<01080109>"},                     // through usecmap 90ms-RKSJ-H
        {"/GBK-EUC-H", "(A\260\241)", "<034E03AC>"},              // 41 is 846, B0A1 is 940
        {"/KSCms-UHC-H", "(A)", "<0022>"},
    };
    for (const Case& c : cases) {
        const bool vertical = std::string(c.encoding).back() == 'V';
        const Ran identity = run(type0Page(text(c.identity), vertical ? "/Identity-V" : "/Identity-H"));
        ASSERT_GT(count(identity.trace, "\nfill\n"), 0) << c.encoding;
        const Ran r = run(type0Page(text(c.shown), c.encoding));
        EXPECT_EQ(r.error, "") << c.encoding;
        EXPECT_EQ(r.stack, "") << c.encoding;
        EXPECT_EQ(r.trace, identity.trace) << c.encoding;
    }
}

namespace {

// A Type 0 font /F1 over an unembedded CID font of the ordering, with the
// descriptor's extra entries and further objects.
std::string unembeddedPage(const std::string& content, const std::string& encoding, const std::string& ordering,
                           const std::string& descriptorExtra = "",
                           std::vector<std::pair<int, std::string>> objects = {}) {
    objects.push_back({10, "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /KozMinPro-Regular /CIDSystemInfo << "
                           "/Registry (Adobe) /Ordering (" + ordering + ") /Supplement 2 >> /FontDescriptor 11 0 R "
                           "/DW 1000 >>"});
    objects.push_back({11, "<< /Type /FontDescriptor /FontName /KozMinPro-Regular /Flags 4 /FontBBox [0 0 1000 1000] " +
                               descriptorExtra + " >>"});
    return pdftest::onePage(content,
                            "/Font << /F1 << /Type /Font /Subtype /Type0 /BaseFont /KozMinPro-Regular /Encoding " +
                                encoding + " /DescendantFonts [10 0 R] >> >>",
                            objects);
}

// The trace without the codes shown (CIDs on one side, glyph indices on the other).
std::string painted(const std::string& trace) {
    std::string out;
    for (size_t at = 0; at < trace.size();) {
        size_t end = trace.find('\n', at);
        if (end == std::string::npos) end = trace.size();
        const std::string line = trace.substr(at, end - at);
        at = end + 1;
        // The loader's notices of a font's Unicode map differ with the character collection, not what is painted.
        if (line.rfind("control 0x1098a ", 0) == 0) continue;
        out += line.rfind("showglyphs code=", 0) == 0 ? "showglyphs" : line;
        out += '\n';
    }
    return out;
}

}  // namespace

TEST(PdfCMap, UnembeddedCJKFontsComeFromTheCJKFace) {
    const std::vector<uint8_t> face = [] {
        const std::string s = pdftest::readFile(kPdfCjkFacePath);
        return std::vector<uint8_t>(s.begin(), s.end());
    }();
    ASSERT_FALSE(face.empty()) << kPdfCjkFacePath << " (scripts/install-deps.sh installs it)";
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face ft;
    ASSERT_EQ(FT_New_Memory_Face(lib, face.data(), FT_Long(face.size()), 0, &ft), 0);
    ASSERT_EQ(FT_Select_Charmap(ft, FT_ENCODING_UNICODE), 0);
    // The reference: the same face embedded, shown by glyph index.
    const std::string program(face.begin(), face.end());
    auto embedded = [&](uint32_t unicode) {
        char shown[16];
        std::snprintf(shown, sizeof shown, "<%04X>", FT_Get_Char_Index(ft, unicode));
        return pdftest::onePage(text(shown),
                                "/Font << /F1 << /Type /Font /Subtype /Type0 /BaseFont /Face /Encoding /Identity-H "
                                "/DescendantFonts [10 0 R] >> >>",
                                {{10, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Face /CIDSystemInfo << /Registry "
                                      "(Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor 11 0 R /DW 1000 "
                                      "/CIDToGIDMap /Identity >>"},
                                 {11, "<< /Type /FontDescriptor /FontName /Face /Flags 4 /FontBBox [0 0 1000 1000] "
                                      "/FontFile2 12 0 R >>"},
                                 {12, "stream:|" + program}});
    };
    struct Case {
        const char* ordering;
        const char* encoding;
        const char* shown;
        uint32_t unicode;
    };
    const Case cases[] = {
        {"Japan1", "/UniJIS-UCS2-H", "<3042>", 0x3042},     // hiragana a, CID 843
        {"Japan1", "/90ms-RKSJ-H", "(\\202\\240)", 0x3042},  // the same in Shift-JIS
        {"GB1", "/UniGB-UCS2-H", "<4E2D>", 0x4E2D},
        {"CNS1", "/UniCNS-UCS2-H", "<4E2D>", 0x4E2D},
        {"Korea1", "/UniKS-UCS2-H", "<AC00>", 0xAC00},
    };
    for (const Case& c : cases) {
        ASSERT_NE(FT_Get_Char_Index(ft, c.unicode), 0u) << c.ordering;
        const Ran want = run(embedded(c.unicode));
        ASSERT_GT(count(want.trace, "\nfill\n"), 0) << c.ordering;
        const Ran r = run(unembeddedPage(text(c.shown), c.encoding, c.ordering));
        EXPECT_EQ(r.error, "") << c.ordering;
        EXPECT_EQ(painted(r.trace), painted(want.trace)) << c.ordering << " " << c.encoding;
    }
    // A program that cannot be read is replaced the same way.
    const Ran want = run(embedded(0x3042));
    const Ran damaged = run(unembeddedPage(text("<3042>"), "/UniJIS-UCS2-H", "Japan1", "/FontFile2 12 0 R",
                                           {{12, "stream:|not a font program"}}),
                            pdftest::kRepair);
    EXPECT_EQ(damaged.error, "");
    EXPECT_EQ(painted(damaged.trace), painted(want.trace));
    // Orderings without a map of their own take the face through the
    // document's ToUnicode map, read only over the CMap's codespace: here
    // one-byte codes, so that the two-byte code <0005> is not one of them.
    const std::string toUnicode = "stream:|/CIDInit /ProcSet findresource begin 12 dict begin begincmap "
                                  "1 begincodespacerange <0000> <FFFF> endcodespacerange 3 beginbfchar "
                                  "<0041> <3042> <0005> <4E2D> <41> <AC00> endbfchar endcmap end end";
    auto withToUnicode = [&](const std::string& shown, const std::string& encoding, const std::string& ordering,
                             std::vector<std::pair<int, std::string>> more = {}) {
        more.push_back({13, toUnicode});
        more.push_back({10, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Custom /CIDSystemInfo << /Registry "
                            "(Adobe) /Ordering (" + ordering + ") /Supplement 0 >> /DW 1000 >>"});
        return pdftest::onePage(text(shown),
                                "/Font << /F1 << /Type /Font /Subtype /Type0 /BaseFont /Custom /Encoding " + encoding +
                                    " /DescendantFonts [10 0 R] /ToUnicode 13 0 R >> >>",
                                more);
    };
    const auto oneByte = cmapStream(14, "Bytes", "1 begincodespacerange <00> <7F> endcodespacerange "
                                                 "1 begincidchar <41> 5 endcidchar");
    struct Other {
        const char* name;
        std::string page;
        uint32_t unicode;  // 0x10FFFD: no glyph, the face's notdef
    };
    const Other others[] = {
        {"Identity", withToUnicode("<0041>", "/Identity-H", "Identity"), 0x3042},
        {"an ordering of its own", withToUnicode("<0041>", "/Identity-H", "Custom"), 0x3042},
        {"one-byte codes", withToUnicode("(A)", "14 0 R", "Custom", {oneByte}), 0xAC00},
        {"Adobe-KR", unembeddedPage(text("<00DD>"), "/Identity-H", "KR"), 0xAC00},
        {"no ToUnicode", unembeddedPage(text("<0041>"), "/Identity-H", "Identity"), 0x10FFFD},
    };
    for (const Other& o : others) {
        SCOPED_TRACE(o.name);
        const Ran r = run(o.page);
        EXPECT_EQ(r.error, "");
        EXPECT_GT(count(r.trace, "\nfill\n"), 0);
        EXPECT_EQ(painted(r.trace), painted(run(embedded(o.unicode)).trace));
    }
    FT_Done_Face(ft);
    FT_Done_FreeType(lib);
}

namespace {

// ToUnicode destinations of several code points keep their bytes: a bfchar, an array entry, and
// a range stepping its text's last byte (ending where that byte would wrap); one code point
// gives no text, and the first code point is given either way.
TEST(PdfCMapFonts, ToUnicodeTextsOfSeveralCodePoints) {
    const std::string map =
        "2 beginbfchar <01> <00660069> <02> <0041> endbfchar\n"
        "2 beginbfrange <03> <04> [<0066006C> <D835DC00>] <10> <13> <006600FE> endbfrange\n";
    struct Seen {
        uint32_t code, unicode;
        std::string text;
    };
    std::vector<Seen> seen;
    pdfToUnicodeTextEach(reinterpret_cast<const uint8_t*>(map.data()), map.size(),
                         [&](uint32_t code, int length, uint32_t unicode, const std::string& text) {
                             EXPECT_EQ(length, 1);
                             seen.push_back({code, unicode, text});
                         });
    const Seen want[] = {
        {1, 0x66, std::string("\0f\0i", 4)},   {2, 0x41, ""},
        {3, 0x66, std::string("\0f\0l", 4)},   {4, 0x1D400, ""},
        {0x10, 0x66, std::string("\0f\0\xFE", 4)}, {0x11, 0x66, std::string("\0f\0\xFF", 4)},
    };
    ASSERT_EQ(seen.size(), std::size(want));
    for (size_t k = 0; k < seen.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(seen[k].code, want[k].code);
        EXPECT_EQ(seen[k].unicode, want[k].unicode);
        EXPECT_EQ(seen[k].text, want[k].text);
    }
}

}  // namespace

namespace {

// The widths record of font /F1 (object 30) of page 1, loaded through a state of its own.
struct LoadedRecord {
    PdfJob job{true};
    PdfContentState* cs = nullptr;
    PdfContentState* before = nullptr;
    int error = 0;
    PdfFontRecord record{};  // a copy of the record's fields
    std::vector<float> widths, cidWidths, cidVertical;
    bool has = false;
    LoadedRecord(const std::string& pdf, bool usePdfWidths = true) {
        VmContext* c = job.ctx();
        if (!usePdfWidths) job.run("<< /UsePDFWidths false >> setuserparams");
        job.pushBytes(pdf);
        job.run("PDFfile");
        if (!pdfIsFile(vmArg(c, 0)) || pdfFontStateOpen(c, vmArg(c, 0), 1, &cs) != 0) return;
        before = pdfSwapCurrentState(c, cs);
        VmPdfRef ref{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, 30, 0};
        const VmValue font = pdfResolve(c, pdfFileOf(vmArg(c, 0)), vmVal(&ref));
        error = pdfFontStateLoad(c, cs, font, 30);
        if (error == VM_PUSHED) {  // the loading goes on in frames: the loop runs them
            job.run("");
            error = job.lastError().empty() ? 0 : -1;
        }
        if (vmIsHeap(font) && !vmIsCode(font)) objRelease(c, font);
        const FontRec* f = error ? nullptr : fontRecOf(gsCurrent(c)->font);
        if (const PdfFontRecord* r = f ? fontPdfRecord(f->data) : nullptr) {
            has = true;
            record = *r;
            if (r->widths) widths.assign(r->widths, r->widths + (r->last - r->first + 1));
            if (r->cidWidths) cidWidths.assign(r->cidWidths, r->cidWidths + (r->cidLastW - r->cidFirst + 1));
            if (r->cidVertical)
                cidVertical.assign(r->cidVertical, r->cidVertical + 3 * (r->cidLastW2 - r->cidFirst + 1));
        }
    }
    ~LoadedRecord() {
        pdfSwapCurrentState(job.ctx(), before);
        pdfFontStateFree(job.ctx(), cs);
        job.job().clearStack();
    }
    float cid(int32_t n, int vertical = 0, float* v = nullptr) {
        float w = -1;
        const PdfFontRecord* r = &record;
        PdfFontRecord copy = *r;
        copy.cidWidths = cidWidths.empty() ? nullptr : cidWidths.data();
        copy.cidVertical = cidVertical.empty() ? nullptr : cidVertical.data();
        EXPECT_TRUE(pdfFontRecordCIDMetrics(&copy, n, vertical, &w, v));
        return w;
    }
    float code(int32_t n) {
        float w = -1;
        PdfFontRecord copy = record;
        copy.widths = widths.empty() ? nullptr : widths.data();
        EXPECT_TRUE(pdfFontRecordWidth(&copy, n, &w));
        return w;
    }
};

std::string cidFontPdf(const std::string& cidExtra) {
    static const std::string program = pdftest::readFile(kDejaVu);
    return pdftest::onePage("", "/Font << /F1 30 0 R >>",
                            {{30, "<< /Type /Font /Subtype /Type0 /BaseFont /DejaVuSans /Encoding /Identity-H "
                                  "/DescendantFonts [10 0 R] >>"},
                             {10, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /DejaVuSans /CIDSystemInfo "
                                  "<< /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor 11 0 R "
                                  "/CIDToGIDMap /Identity " + cidExtra + " >>"},
                             {11, "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 4 /FontBBox [0 0 1000 1000] "
                                  "/FontFile2 12 0 R >>"},
                             {12, "stream:|" + program}});
}

std::string trueTypePdf(const std::string& fontExtra, const std::string& descriptorExtra) {
    static const std::string program = pdftest::readFile(kDejaVu);
    return pdftest::onePage("", "/Font << /F1 30 0 R >>",
                            {{30, "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FontDescriptor 11 0 R " +
                                      fontExtra + " >>"},
                             {11, "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 /FontBBox [0 0 1000 1000] "
                                  "/FontFile2 12 0 R " + descriptorExtra + " >>"},
                             {12, "stream:|" + program}});
}

}  // namespace

// The record of a CID font: W and W2 in glyph space (c = 0.001 under the identity matrix),
// DW and DW2 for the CIDs they do not list, the first value of a CID listed twice.
TEST(PdfFontRecord, CidMetricsComeFromWAndW2) {
    {
        LoadedRecord r(cidFontPdf("/W [ 1 [ 500 600 ] 10 20 300 ]"));
        ASSERT_EQ(r.error, 0);
        ASSERT_TRUE(r.has);
        EXPECT_EQ(r.record.kind & (PFR_SIMPLE | PFR_CID), PFR_CID);
        EXPECT_EQ(r.record.objectNumber, 30);
        EXPECT_EQ(r.record.cidFirst, 0);
        EXPECT_EQ(r.record.cidLastW, 20);
        const struct {
            int32_t cid;
            float width;
        } cases[] = {{0, 1.0f}, {1, 0.5f}, {2, 0.6f}, {3, 1.0f}, {9, 1.0f}, {10, 0.3f}, {20, 0.3f}, {21, 1.0f}, {4000, 1.0f}};
        for (const auto& c : cases) EXPECT_FLOAT_EQ(r.cid(c.cid), c.width) << c.cid;
    }
    {
        LoadedRecord r(cidFontPdf("/W [ 5 [ 100 ] 5 [ 200 ] ] /DW 700"));
        ASSERT_TRUE(r.has);
        EXPECT_FLOAT_EQ(r.cid(5), 0.1f);
        EXPECT_FLOAT_EQ(r.cid(4), 0.7f);
    }
    {
        LoadedRecord r(cidFontPdf("/W2 [ 1 1 -1000 500 880 ] /W [ 1 [ 400 ] ] /DW2 [ 800 -900 ]"));
        ASSERT_TRUE(r.has);
        float v[3];
        EXPECT_FLOAT_EQ(r.cid(1, 1, v), 0.4f);
        EXPECT_FLOAT_EQ(v[0], -1.0f);
        EXPECT_FLOAT_EQ(v[1], 0.5f);
        EXPECT_FLOAT_EQ(v[2], 0.88f);
        // Beyond W2: w1y = DW2[1], v1x = half the width, v1y = DW2[0].
        EXPECT_FLOAT_EQ(r.cid(2, 1, v), 1.0f);
        EXPECT_FLOAT_EQ(v[0], -0.9f);
        EXPECT_FLOAT_EQ(v[1], 0.5f);
        EXPECT_FLOAT_EQ(v[2], 0.8f);
    }
    {
        // A malformed tail stops at the last complete group; CIDs below FirstChar are ignored.
        LoadedRecord r(cidFontPdf("/FirstChar 3 /W [ 1 [ 100 200 300 ] 6 8 400 9 ]"));
        ASSERT_TRUE(r.has);
        EXPECT_EQ(r.record.cidFirst, 3);
        EXPECT_FLOAT_EQ(r.cid(3), 0.3f);
        EXPECT_FLOAT_EQ(r.cid(2), 1.0f);
        EXPECT_FLOAT_EQ(r.cid(8), 0.4f);
        EXPECT_FLOAT_EQ(r.cid(9), 1.0f);
    }
}

// A simple font's record: the Widths from FirstChar, MissingWidth for every other code.
TEST(PdfFontRecord, SimpleWidthsFromFirstChar) {
    LoadedRecord r(trueTypePdf("/FirstChar 65 /Widths [ 500 ]", "/MissingWidth 250"));
    ASSERT_EQ(r.error, 0);
    ASSERT_TRUE(r.has);
    EXPECT_EQ(r.record.kind & (PFR_SIMPLE | PFR_CID), PFR_SIMPLE);
    // Embedded, in local VM.
    EXPECT_EQ(r.record.kind & PFR_LOAD_MASK, 0x44u);
    EXPECT_EQ(r.record.first, 65);
    EXPECT_EQ(r.record.last, 65);
    EXPECT_FLOAT_EQ(r.code(65), 0.5f);
    EXPECT_FLOAT_EQ(r.code(64), 0.25f);
    EXPECT_FLOAT_EQ(r.code(66), 0.25f);
}

// A font of thousandths (FontMatrix 0.001, here a Times-Roman the file does not embed) holds the
// PDF's widths as they are written, exactly: a writer that rounds them to whole or half units
// must not find 249.99998 where the file says 250.
TEST(PdfFontRecord, WidthsOfAThousandthsFontAreExact) {
    LoadedRecord r(pdftest::onePage("", "/Font << /F1 30 0 R >>",
                                    {{30, "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /FirstChar 5 "
                                          "/Widths [ 600 333 722.5 ] /FontDescriptor 11 0 R >>"},
                                     {11, "<< /Type /FontDescriptor /FontName /Times-Roman /Flags 34 "
                                          "/FontBBox [-168 -218 1000 898] /MissingWidth 250 >>"}}));
    ASSERT_EQ(r.error, 0);
    ASSERT_TRUE(r.has);
    ASSERT_EQ(r.record.kind & (PFR_SIMPLE | PFR_CID), PFR_SIMPLE);
    const std::pair<int32_t, float> want[] = {{1, 250.0f}, {4, 250.0f}, {5, 600.0f}, {6, 333.0f}, {7, 722.5f}, {8, 250.0f}};
    for (const auto& [code, width] : want) {
        SCOPED_TRACE(code);
        EXPECT_EQ(r.code(code), width);
    }
}

// Without UsePDFWidths the record carries no widths: the program's serve.
TEST(PdfFontRecord, WithoutUsePDFWidthsNoWidthsAreRecorded) {
    LoadedRecord r(trueTypePdf("/FirstChar 65 /Widths [ 500 ]", ""), false);
    ASSERT_EQ(r.error, 0);
    ASSERT_TRUE(r.has);
    EXPECT_EQ(r.record.kind & (PFR_SIMPLE | PFR_CID), 0u);
    float w;
    EXPECT_FALSE(pdfFontRecordWidth(&r.record, 65, &w));
    EXPECT_FALSE(pdfFontRecordCIDMetrics(&r.record, 65, 0, &w, nullptr));
}

namespace {

std::vector<float> gDeclaredWidths;  // wx of each glyph procedure the devices are told of

int recordDeclaredWidth(PdfJob*, int code, void* block, size_t size) {
    if (code == 0x10401 && size == sizeof(GlyphRecord))
        gDeclaredWidths.push_back(static_cast<const GlyphRecord*>(block)->w0[0]);
    return 0;
}

}  // namespace

// Inside a glyph, d0 and d1 take the font's PDF width for wx (in glyph space: the Widths entry of
// 1000 under FontMatrix 0.001), not what they say; without UsePDFWidths their own.
TEST(PdfType3, D0AndD1TakeThePdfWidth) {
    const std::string font =
        "/F1 << /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
        "/CharProcs << /square 20 0 R /plain 21 0 R >> /Encoding << /Type /Encoding /Differences [65 /square /plain] >> "
        "/FirstChar 65 /LastChar 65 /Widths [1000] >>";
    const std::vector<std::pair<int, std::string>> objects = {
        {20, "stream:|500 0 0 0 750 750 d1 0 0 750 750 re f"}, {21, "stream:|300 0 d0 0 0 100 100 re f"}};
    for (bool use : {true, false}) {
        SCOPED_TRACE(use ? "UsePDFWidths" : "without UsePDFWidths");
        PdfJob job(true);
        if (!use) job.run("<< /UsePDFWidths false >> setuserparams");
        job.answer = recordDeclaredWidth;
        gDeclaredWidths.clear();
        job.runPage(pdftest::onePage("BT /F1 10 Tf 20 50 Td (AB) Tj ET", "/Font << " + font + " >>", objects));
        EXPECT_EQ(job.lastError(), "");
        // B lies past LastChar: the missing width (0) replaces d0's 300.
        const std::vector<float> expected = use ? std::vector<float>{1000, 0} : std::vector<float>{500, 300};
        ASSERT_EQ(gDeclaredWidths.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(gDeclaredWidths[i], expected[i], 0.01) << i;
    }
}

namespace {

std::vector<int32_t> gRecordObjects;  // the object number of the PDF font record of each glyph built

int recordFontObject(PdfJob*, int code, void* block, size_t size) {
    if (code == 0x10401 && size == sizeof(GlyphRecord)) {
        const FontRec* f = static_cast<const GlyphRecord*>(block)->font;
        const PdfFontRecord* r = f ? fontPdfRecord(f->data) : nullptr;
        gRecordObjects.push_back(r ? r->objectNumber : -2);
    }
    return 0;
}

}  // namespace

// A font's PDF font record carries the object number of its dictionary, however
// Tf or gs names it; a direct dictionary gives -1.
TEST(PdfFontRecord, ItCarriesTheFontsObjectNumber) {
    const std::string helvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 65 /Widths [600] >>";
    static const std::string program = pdftest::readFile(kDejaVu);
    const struct {
        const char* what;
        std::string content, resources;
        std::vector<std::pair<int, std::string>> objects;
        int32_t object;
    } cases[] = {
        {"Tf, a reference", "BT /F1 10 Tf (A) Tj ET", "/Font << /F1 30 0 R >>", {{30, helvetica}}, 30},
        {"Tf, a direct dictionary", "BT /F1 10 Tf (A) Tj ET", "/Font << /F1 " + helvetica + " >>", {}, -1},
        {"gs /Font", "BT /G1 gs (A) Tj ET", "/ExtGState << /G1 32 0 R >>",
         {{31, helvetica}, {32, "<< /Type /ExtGState /Font [31 0 R 10] >>"}}, 31},
        {"Tf, a Type 0 font", "BT /F1 10 Tf <0024> Tj ET", "/Font << /F1 33 0 R >>",
         {{33, "<< /Type /Font /Subtype /Type0 /BaseFont /DejaVuSans /Encoding /Identity-H /DescendantFonts [10 0 R] >>"},
          {10, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /DejaVuSans /CIDSystemInfo "
               "<< /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor 11 0 R "
               "/CIDToGIDMap /Identity >>"},
          {11, "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 4 /FontBBox [0 0 1000 1000] /FontFile2 12 0 R >>"},
          {12, "stream:|" + program}},
         33},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PdfJob job(true);
        // Glyphs built into the cache are told to the devices with their font.
        job.run("1000000 setcachelimit");
        job.answer = recordFontObject;
        gRecordObjects.clear();
        const std::string trace = job.runPage(pdftest::onePage(c.content, c.resources, c.objects));
        EXPECT_EQ(job.lastError(), "") << job.messages();
        ASSERT_FALSE(gRecordObjects.empty()) << job.controls << "\n" << trace;
        for (const int32_t n : gRecordObjects) EXPECT_EQ(n, c.object);
    }
}

// The loader's notices of each font before it is used: its Unicode map
// (the ToUnicode entry, or a composite font's UCS2 map of its character
// collection) and its Encoding entry, each only when there is one.
TEST(PdfFontNotices, AFontsUnicodeMapAndEncodingAreAnnouncedBeforeItIsUsed) {
    auto notices = [](const std::string& trace) {
        std::string out;
        for (size_t at = 0; at < trace.size();) {
            size_t end = trace.find('\n', at);
            if (end == std::string::npos) end = trace.size();
            const std::string line = trace.substr(at, end - at);
            at = end + 1;
            if (line.rfind("setfont", 0) == 0) return out + "setfont";
            if (line.rfind("control 0x1098a ", 0) == 0 || line.rfind("control 0x1098b ", 0) == 0) out += line + "\n";
        }
        return out;
    };
    struct Case {
        std::string page;
        const char* want;
    };
    const Case cases[] = {
        {pdftest::onePage(text("(A)"), "/Font << /F1 30 0 R >>",
                          {{30, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding 31 0 R /ToUnicode 32 0 R >>"},
                           {31, "<< /Differences [65 /B] >>"},
                           {32, "stream:|1 beginbfchar <41> <0042> endbfchar"}}),
         "control 0x1098a size=24\ncontrol 0x1098b size=16\nsetfont"},
        {pdftest::onePage(text("(A)"), "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>", {}),
         "setfont"},
        {pdftest::onePage(text("(A)"),
                          "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode /Identity-H >> >>",
                          {}),
         "control 0x1098a size=24\nsetfont"},
        {unembeddedPage(text("<3042>"), "/UniJIS-UCS2-H", "Japan1"),
         "control 0x1098a size=24\ncontrol 0x1098b size=16\nsetfont"},
        // No UCS2 map of its own for the collection: nothing to announce.
        {unembeddedPage(text("<3042>"), "/UniJIS-UCS2-H", "Nowhere"), "control 0x1098b size=16\nsetfont"},
    };
    for (const Case& c : cases) {
        const Ran r = run(c.page);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(notices(r.trace), c.want) << c.page.substr(0, 400);
    }
}

namespace {

// Font object 30 of page 1 loaded as Tf would: the error name, or the glyph names its
// Encoding gives the codes (and the messages when asked).
std::string encodingOf(const std::string& pdf, const std::vector<int>& codes, bool repair = false,
                       std::string* messages = nullptr) {
    PdfJob job(true);
    VmContext* c = job.ctx();
    if (repair) job.run("<< /RepairBrokenPDF true >> setuserparams");
    job.pushBytes(pdf);
    job.run("PDFfile");
    PdfContentState* cs = nullptr;
    if (!pdfIsFile(vmArg(c, 0)) || pdfFontStateOpen(c, vmArg(c, 0), 1, &cs) != 0) return "no state";
    PdfContentState* before = pdfSwapCurrentState(c, cs);
    VmPdfRef ref{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, 30, 0};
    const VmValue font = pdfResolve(c, pdfFileOf(vmArg(c, 0)), vmVal(&ref));
    int error = pdfFontStateLoad(c, cs, font, 30);
    std::string out;
    if (error == VM_PUSHED) {
        job.run("");
        // The frames' error is reported, not left in $error.
        const std::string m = job.messages();
        const size_t at = m.find("%%[ Error: ");
        if (at != std::string::npos) out = "/" + m.substr(at + 11, m.find(';', at) - at - 11);
    } else if (error) {
        out = "error " + std::to_string(error);
    }
    if (vmIsHeap(font) && !vmIsCode(font)) objRelease(c, font);
    job.job().clearStack();
    if (messages) *messages = job.messages();
    if (out.empty()) {
        std::string proc = "currentfont /Encoding get";
        for (const int code : codes) proc += " dup " + std::to_string(code) + " get exch";
        out = job.eval(proc + " pop");
    }
    pdfSwapCurrentState(c, before);
    pdfFontStateFree(c, cs);
    return out;
}

std::string helveticaPdf(const std::string& encoding) {
    return pdftest::onePage("", "/Font << /F1 30 0 R >>",
                            {{30, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding " + encoding + " >>"}});
}

}  // namespace

// A simple font's code-to-name vector: the base encodings the loader accepts, the Differences
// with their running code (from 0 before any number), the kinds of /Encoding it refuses, and
// for a TrueType font with an Encoding dictionary StandardEncoding's names for the codes left.
TEST(PdfFontEncoding, BaseEncodingsDifferencesAndTheirFaults) {
    const std::string typecheck = std::to_string(E_typecheck);
    const struct {
        const char* what;
        std::string pdf;
        std::vector<int> codes;
        std::string names;
    } cases[] = {
        {"names before any code start at 0", helveticaPdf("<< /Differences [ /x 65 /A ] >>"), {0, 1, 65},
         "/x /.notdef /A"},
        {"codes past 255 are dropped", helveticaPdf("<< /Differences [ 250 /a /b /c /d /e /f /g ] >>"),
         {249, 250, 255, 0}, "/oslash /a /f /.notdef"},
        {"ISOLatin1Encoding", helveticaPdf("/ISOLatin1Encoding"), {145, 233}, "/grave /eacute"},
        {"ExpertEncoding", helveticaPdf("/ExpertEncoding"), {97, 60}, "/Asmall /commasuperior"},
        {"NotDefEncoding under Differences", helveticaPdf("<< /BaseEncoding /NotDefEncoding /Differences [66 /B] >>"),
         {65, 66}, "/.notdef /B"},
        {"an unknown name leaves the font's own", helveticaPdf("/FooEncoding"), {65, 145, 193}, "/A /.notdef /grave"},
        {"an array is typecheck", helveticaPdf("[ /A /B ]"), {65}, "/typecheck"},
        {"a number is typecheck", helveticaPdf("5"), {65}, "/typecheck"},
        {"a BaseEncoding that is no name", helveticaPdf("<< /BaseEncoding (WinAnsiEncoding) >>"), {65}, "/typecheck"},
        {"Differences that are no array", helveticaPdf("<< /Differences 5 >>"), {65}, "/typecheck"},
        {"a ZapfDingbats the file lacks keeps its own encoding under a Latin one",
         pdftest::onePage("", "/Font << /F1 30 0 R >>",
                          {{30, "<< /Type /Font /Subtype /Type1 /BaseFont /ZapfDingbats /Encoding << /BaseEncoding "
                                "/WinAnsiEncoding /Differences [ 66 /a20 ] >> >>"}}),
         {49, 65, 66, 128}, "/a17 /a10 /a20 /a89"},
        {"a TrueType font's codes without names take StandardEncoding's",
         trueTypePdf("/Encoding << /Differences [ 32 /space 66 /X ] >>", ""), {65, 66, 97, 200, 128}, "/A /X /a /dieresis /.notdef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(encodingOf(c.pdf, c.codes), c.names);
    }
}

// Repaired, an /Encoding array is taken for StandardEncoding, with a warning.
TEST(PdfFontEncoding, AnEncodingArrayIsRepairedAsStandardEncoding) {
    std::string messages;
    EXPECT_EQ(encodingOf(helveticaPdf("[ /B /C ]"), {65, 0, 0xE9}, true, &messages), "/A /.notdef /Oslash");
    EXPECT_NE(messages.find("%%[ Encoding is an array, not a dictionary or name.  Attempting repair ]%%\n"),
              std::string::npos)
        << messages;
}
