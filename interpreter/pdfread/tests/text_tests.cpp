// The PDF text engine and font loader through the recording device, in jobs
// with the start-up library: the standard 14 from the base 35, unknown and
// damaged fonts substituted, widths, Tc, Tw, Tz, Ts, TJ and the rendering
// modes; codes outside the Widths at the MissingWidth, one page of them
// against gs; and every text page of the suite files.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "colourops.h"
#include "pdfbase35.h"
#include "boxpsnr.h"
#include "pdftest.h"

using pdftest::PdfJob;

namespace {

std::string onePage(const std::string& content, const std::string& fonts,
                    const std::vector<std::pair<int, std::string>>& objects = {}) {
    return pdftest::onePage(content, "/Font << " + fonts + " >>", objects);
}

const char kHelvetica[] = "/F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

// The x of the first point of every painted path, in hundredths.
std::vector<long> starts(const std::string& trace) {
    std::vector<long> xs;
    size_t at = 0;
    while ((at = trace.find("setpath rule=", at)) != std::string::npos) {
        const size_t m = trace.find(" M ", at);
        if (m == std::string::npos) break;
        const size_t end = trace.find('\n', m);
        if (trace.compare(end, 6, "\nfill\n") == 0) xs.push_back(std::lround(std::strtod(trace.c_str() + m + 3, nullptr) * 100));
        at = m;
    }
    return xs;
}

using pdftest::count;
using pdftest::Ran;
using pdftest::run;

}  // namespace

TEST(PdfText, StandardFontsAdvanceByTheirWidthsAndTheTextState) {
    // Helvetica's I is 278 units wide.
    struct Case {
        const char* content;
        std::vector<long> xs;
    };
    const Case cases[] = {
        {"BT /F1 10 Tf 20 50 Td (II) Tj ET", {2000 + 0, 2278}},
        {"BT /F1 10 Tf 20 50 Td 1 Tc (II) Tj ET", {2000, 2378}},
        {"BT /F1 10 Tf 20 50 Td 3 Tw (I I) Tj ET", {2000, 2556 + 300}},
        {"BT /F1 10 Tf 20 50 Td 50 Tz (II) Tj ET", {1000, 1139}},
        {"BT /F1 10 Tf 20 50 Td [(I) -1000 (I)] TJ ET", {2000, 2278 + 1000}},
        {"BT /F1 10 Tf 20 50 Td (I) Tj (I) Tj ET", {2000, 2278}},
        // A new line starts where the last one started, not where its text ended.
        {"BT /F1 10 Tf 20 50 Td (II) Tj 0 -12 Td (I) Tj ET", {2000, 2278, 2000}},
        {"BT /F1 10 Tf 12 TL 20 50 Td (II) Tj T* (I) Tj ET", {2000, 2278, 2000}},
        {"BT /F1 10 Tf 12 TL 20 50 Td (II) Tj (I) ' ET", {2000, 2278, 2000}},
        {"BT /F1 10 Tf 1 0 0 1 20 50 Tm (II) Tj 5 0 Td (I) Tj ET", {2000, 2278, 2500}},
    };
    for (const Case& c : cases) {
        const Ran r = run(onePage(c.content, kHelvetica));
        EXPECT_EQ(r.error, "") << c.content;
        EXPECT_EQ(r.stack, "") << c.content;
        std::vector<long> xs = starts(r.trace);
        ASSERT_EQ(xs.size(), c.xs.size()) << c.content << "\n" << r.trace;
        // The outline of I starts at its side bearing: compare the offsets.
        const long bearing = xs[0] - c.xs[0];
        for (size_t i = 0; i < xs.size(); ++i) EXPECT_NEAR(xs[i] - bearing, c.xs[i], 2) << c.content << " glyph " << i;
    }
    // The document's widths win over the program's; a rise moves the glyph up.
    const Ran w = run(onePage("BT /F1 10 Tf 20 50 Td (II) Tj ET",
                              "/F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 73 /LastChar 73 "
                              "/Widths [500] >>"));
    std::vector<long> xs = starts(w.trace);
    ASSERT_EQ(xs.size(), 2u) << w.trace;
    EXPECT_NEAR(xs[1] - xs[0], 500, 2);
    const Ran up = run(onePage("BT /F1 10 Tf 20 50 Td 5 Ts (I) Tj ET", kHelvetica));
    const Ran flat = run(onePage("BT /F1 10 Tf 20 50 Td (I) Tj ET", kHelvetica));
    EXPECT_NE(up.trace, flat.trace);
}

TEST(PdfText, GlyphsArePaintedInTheTextsOwnColour) {
    // The fill colour set before BT, after a path filled in another colour.
    const Ran r = run(onePage("1 0 0 rg 0 0 10 10 re f 0 g BT /F1 10 Tf 20 50 Td (I) Tj ET", kHelvetica));
    EXPECT_EQ(r.error, "");
    const size_t text = r.trace.rfind("setcolour");
    ASSERT_NE(text, std::string::npos) << r.trace;
    ASSERT_GT(count(r.trace, "setcolour"), 1) << r.trace;
    const std::string line = r.trace.substr(text, r.trace.find('\n', text) - text);
    EXPECT_NE(line.find("Gray"), std::string::npos) << r.trace;
    EXPECT_GT(r.trace.rfind("\nfill\n"), text) << r.trace;
}

TEST(PdfText, RenderingModes) {
    struct Case {
        const char* mode;
        int fills, strokes, clips;
    };
    // The page's own clip and its VM restore are two clip lines already; a
    // text clip adds itself and its end with the page group.
    const Case cases[] = {
        {"0", 1, 0, 2}, {"1", 0, 1, 2}, {"2", 1, 1, 2}, {"3", 0, 0, 2},
        {"4", 1, 0, 4}, {"5", 0, 1, 4}, {"6", 1, 1, 4}, {"7", 0, 0, 4},
    };
    for (const Case& c : cases) {
        const Ran r = run(onePage(std::string("BT /F1 10 Tf 20 50 Td ") + c.mode + " Tr (I) Tj ET", kHelvetica));
        EXPECT_EQ(r.error, "") << c.mode;
        EXPECT_EQ(count(r.trace, "\nfill\n"), c.fills) << c.mode << "\n" << r.trace;
        EXPECT_EQ(count(r.trace, "\nstroke "), c.strokes) << c.mode << "\n" << r.trace;
        EXPECT_EQ(count(r.trace, "clip "), c.clips) << c.mode << "\n" << r.trace;
    }
}

TEST(PdfText, StrokedTextKeepsTheLineWidthOfUserSpace) {
    // The glyph scaled by the text matrix strokes as the same glyph scaled by
    // the font size: the line width is not scaled by Tm.
    auto strokeLine = [](const std::string& content) {
        const Ran r = run(onePage(content, kHelvetica));
        EXPECT_EQ(r.error, "") << content;
        const size_t at = r.trace.find("\nstroke ");
        return at == std::string::npos ? std::string("none\n") + r.trace
                                       : r.trace.substr(at, r.trace.find('\n', at + 1) - at);
    };
    for (const char* mode : {"1", "2"}) {
        SCOPED_TRACE(mode);
        const std::string bySize = strokeLine(std::string("2 w BT /F1 100 Tf ") + mode + " Tr 20 40 Td (I) Tj ET");
        EXPECT_EQ(strokeLine(std::string("2 w BT /F1 1 Tf ") + mode + " Tr 100 0 0 100 20 40 Tm (I) Tj ET"), bySize);
    }
}

TEST(PdfText, FillAndStrokeModesStrokeInTheStrokeColour) {
    const std::string red = "DeviceRGB fam=0x3 values=fffe,0000,0000", blue = "DeviceRGB fam=0x3 values=0000,0000,fffe";
    // The colour line that comes last before the painting line at a position.
    auto colourBefore = [](const std::string& t, size_t at) {
        const size_t c = t.rfind("setcolour", at);
        return c == std::string::npos ? std::string() : t.substr(c, t.find('\n', c) - c);
    };
    for (const char* mode : {"2", "6"}) {
        SCOPED_TRACE(mode);
        // After the text, a path filled and one stroked: each in its own colour again.
        const Ran r = run(onePage(std::string("1 0 0 rg 0 0 1 RG BT /F1 10 Tf 20 50 Td ") + mode +
                                      " Tr (I) Tj ET 0 0 5 5 re f 0 0 m 9 9 l S",
                                  kHelvetica));
        EXPECT_EQ(r.error, "");
        std::vector<size_t> fills, strokes;
        for (size_t at = 0; (at = r.trace.find("\nfill\n", at)) != std::string::npos; ++at) fills.push_back(at);
        for (size_t at = 0; (at = r.trace.find("\nstroke ", at)) != std::string::npos; ++at) strokes.push_back(at);
        ASSERT_EQ(fills.size(), 2u) << r.trace;
        ASSERT_EQ(strokes.size(), 2u) << r.trace;
        for (size_t at : fills) EXPECT_NE(colourBefore(r.trace, at).find(red), std::string::npos) << r.trace;
        for (size_t at : strokes) EXPECT_NE(colourBefore(r.trace, at).find(blue), std::string::npos) << r.trace;
    }
}

TEST(PdfText, UnknownAndDamagedFontsAreSubstituted) {
    const Ran helv = run(onePage("BT /F1 10 Tf 20 50 Td (I) Tj ET", kHelvetica));
    const Ran unknown = run(onePage("BT /F1 10 Tf 20 50 Td (I) Tj ET",
                                    "/F1 << /Type /Font /Subtype /Type1 /BaseFont /NoSuchFontAnywhere >>"));
    EXPECT_EQ(unknown.error, "");
    // The same glyphs as Helvetica's; only the emulation the substitution
    // tries first for an unknown name (control 12) comes in between.
    std::string tried = unknown.trace;
    const size_t emulation = tried.find("control 0xc size=8\n");
    if (emulation != std::string::npos) tried.erase(emulation, std::string("control 0xc size=8\n").size());
    EXPECT_EQ(tried, helv.trace);
    // A font program of garbage: with RepairBrokenPDF the font is substituted, the text shown;
    // without, or when BlockFontFallback forbids it, the font is invalidfont.
    const std::string garbage = onePage(
        "BT /F1 10 Tf 20 50 Td (I) Tj ET",
        "/F1 << /Type /Font /Subtype /TrueType /BaseFont /Garbage /FontDescriptor 10 0 R >>",
        {{10, "<< /Type /FontDescriptor /FontName /Garbage /Flags 32 /FontFile2 11 0 R >>"},
         {11, "stream:|this is not a font program at all, nor anything like one"}});
    const Ran bad = run(garbage, pdftest::kRepair);
    EXPECT_EQ(bad.error, "");
    EXPECT_EQ(count(bad.trace, "\nfill\n"), 1) << bad.trace;
    EXPECT_EQ(run(garbage).error, "/invalidfont");
    EXPECT_EQ(run(garbage, std::string(pdftest::kRepair) + " << /BlockFontFallback true >> setuserparams").error,
              "/invalidfont");
    // Subset prefixes and style suffixes are understood.
    const Ran times = run(onePage("BT /F1 10 Tf 20 50 Td (I) Tj ET",
                                  "/F1 << /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+TimesNewRoman,Bold >>"));
    EXPECT_EQ(times.error, "");
    EXPECT_EQ(count(times.trace, "\nfill\n"), 1);
}

TEST(PdfText, TextPagesOfTheSuiteShowGlyphs) {
    const char* files[] = {"cff-text-dvips.pdf",      "cjk-chinese-cid-truetype.pdf", "cjk-japanese-cid-cff-spot.pdf",
                           "std14-helvetica-symbol.pdf",    "std14-times-unembedded.pdf",   "truetype-text-cairo.pdf",
                           "truetype-text-libreoffice.pdf", "type1-text-objstm.pdf",        "jpeg-linearized-unembedded-tt.pdf"};
    for (const char* f : files) {
        SCOPED_TRACE(f);
        const std::string bytes = pdftest::readFile(pdftest::testFile(std::string("pdf-suite/") + f));
        ASSERT_FALSE(bytes.empty());
        PdfJob job(true);
        // Shadings do not paint yet; colours and images as the bridge sets them up.
        job.run("/shfill { pop } bind def");
        ASSERT_EQ(colourRegisterPassThrough(job.ctx()), 0);
        job.trace.clear();
        const std::string trace = job.runPage(bytes);
        EXPECT_EQ(job.lastError(), "") << job.messages();
        EXPECT_EQ(job.job().stack(), "");
        EXPECT_GT(count(trace, "\nfill\n"), 5) << f;
    }
}

TEST(PdfText, EveryTextPageOfTheSuiteShowsItsGlyphs) {
    const char* files[] = {"cff-text-dvips.pdf",          "cjk-chinese-cid-truetype.pdf",  "cjk-japanese-cid-cff-spot.pdf",
                           "cmyk-image-richmedia.pdf",    "flate-rgb-smask.pdf",           "incremental-linearized.pdf",
                           "incremental-quartz.pdf",      "jpeg-linearized-unembedded-tt.pdf", "jpeg-two-images.pdf",
                           "poster-icc-cmyk-smask-rtl.pdf", "radial-shading.pdf",          "shading-type4-function.pdf",
                           "smask-group-shading.pdf",     "std14-helvetica-symbol.pdf",    "std14-times-unembedded.pdf",
                           "truetype-text-cairo.pdf",     "truetype-text-libreoffice.pdf", "truetype-vector-figure.pdf",
                           "type1-text-objstm.pdf",       "icc-indexed-image.pdf"};
    int textPages = 0;
    for (const char* f : files) {
        const std::string bytes = pdftest::readFile(pdftest::testFile(std::string("pdf-suite/") + f));
        ASSERT_FALSE(bytes.empty()) << f;
        PdfJob job(true);
        // Shadings do not paint yet; colours and images as the bridge sets them up.
        job.run("/shfill { pop } bind def");
        ASSERT_EQ(colourRegisterPassThrough(job.ctx()), 0);
        job.pushBytes(bytes);
        const std::string pages = job.eval("PDFfile PDFpagecount");
        ASSERT_FALSE(pages.empty()) << f;
        for (int page = 1; page <= std::atoi(pages.c_str()); ++page) {
            SCOPED_TRACE(std::string(f) + " page " + std::to_string(page));
            job.trace.clear();
            const std::string trace = job.runPage(bytes, page);
            EXPECT_EQ(job.lastError(), "") << job.messages();
            EXPECT_EQ(job.job().stack(), "");
            job.job().clearStack();
            // A page that selects a font shows glyphs: of font programs, or
            // of Type 3 procedures (whose glyphs may be image masks).
            if (trace.find("\nsetfont ") == std::string::npos) continue;
            ++textPages;
            const bool type3 = trace.find("\ncontrol 0x29 ") != std::string::npos;
            if (!type3) { EXPECT_GT(count(trace, "\nshowglyphs "), 0); }
            EXPECT_GT(count(trace, "\nfill\n") + count(trace, "\nimagebegin kind=0 "), 0);
        }
    }
    EXPECT_GT(textPages, 40);
}

namespace {

const char kDejaVuSans[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A simple TrueType font /F1 with the program given and the dictionary's extra entries.
std::string trueTypePage(const std::string& content, const std::string& program, const std::string& extra = "") {
    return onePage(content, "/F1 << /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FontDescriptor 10 0 R " + extra + " >>",
                   {{10, "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 /FontBBox [0 0 1000 1000] "
                         "/FontFile2 11 0 R >>"},
                    {11, "stream:|" + program}});
}

// The first point FreeType's outline walk gives, in font units.
struct FirstPoint {
    bool seen = false;
    long x = 0;
};
int firstMove(const FT_Vector* to, void* user) {
    auto* p = static_cast<FirstPoint*>(user);
    if (!p->seen) p->x = to->x;
    p->seen = true;
    return 0;
}
int ignoreLine(const FT_Vector*, void*) { return 0; }
int ignoreConic(const FT_Vector*, const FT_Vector*, void*) { return 0; }
int ignoreCubic(const FT_Vector*, const FT_Vector*, const FT_Vector*, void*) { return 0; }

}  // namespace

TEST(PdfText, EmbeddedTrueTypeGlyphsAndAdvancesMatchFreeType) {
    const std::string program = pdftest::readFile(kDejaVuSans);
    ASSERT_FALSE(program.empty()) << kDejaVuSans << " (scripts/install-deps.sh installs it)";
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face;
    ASSERT_EQ(FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(program.data()), FT_Long(program.size()), 0, &face), 0);
    ASSERT_EQ(FT_Select_Charmap(face, FT_ENCODING_UNICODE), 0);
    const double size = 10, scale = size / face->units_per_EM;
    const std::string text = "AVWaj";
    // Where each glyph's outline starts with the program's own advances, and with Widths of 600.
    std::vector<long> own, widths;
    double x = 20, xw = 20;
    for (char c : text) {
        const FT_UInt g = FT_Get_Char_Index(face, FT_ULong(c));
        ASSERT_NE(g, 0u);
        ASSERT_EQ(FT_Load_Glyph(face, g, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING), 0);
        FT_Outline_Funcs funcs{};
        funcs.move_to = firstMove;
        funcs.line_to = ignoreLine;
        funcs.conic_to = ignoreConic;
        funcs.cubic_to = ignoreCubic;
        FirstPoint p;
        ASSERT_EQ(FT_Outline_Decompose(&face->glyph->outline, &funcs, &p), 0);
        own.push_back(std::lround((x + p.x * scale) * 100));
        widths.push_back(std::lround((xw + p.x * scale) * 100));
        x += face->glyph->metrics.horiAdvance * scale;
        xw += 600 * size / 1000;
    }
    const Ran r = run(trueTypePage("BT /F1 10 Tf 20 50 Td (" + text + ") Tj ET", program));
    EXPECT_EQ(r.error, "");
    const std::vector<long> xs = starts(r.trace);
    ASSERT_EQ(xs.size(), own.size()) << r.trace;
    for (size_t i = 0; i < xs.size(); ++i) EXPECT_NEAR(xs[i], own[i], 1) << "glyph " << i;
    std::string sixHundreds = "/FirstChar 65 /LastChar 122 /Widths [";
    for (int i = 65; i <= 122; ++i) sixHundreds += "600 ";
    sixHundreds += "]";
    const Ran w = run(trueTypePage("BT /F1 10 Tf 20 50 Td (" + text + ") Tj ET", program, sixHundreds));
    const std::vector<long> ws = starts(w.trace);
    ASSERT_EQ(ws.size(), widths.size()) << w.trace;
    for (size_t i = 0; i < ws.size(); ++i) EXPECT_NEAR(ws[i], widths[i], 1) << "glyph " << i;
    // Without UsePDFWidths the Widths count for nothing: the program's own advances.
    pdftest::PdfJob off(true);
    off.run("<< /UsePDFWidths false >> setuserparams");
    const std::vector<long> os =
        starts(off.runPage(trueTypePage("BT /F1 10 Tf 20 50 Td (" + text + ") Tj ET", program, sixHundreds)));
    EXPECT_EQ(off.lastError(), "");
    ASSERT_EQ(os.size(), own.size());
    for (size_t i = 0; i < os.size(); ++i) EXPECT_NEAR(os[i], own[i], 1) << "glyph " << i;
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
}

TEST(PdfText, DamagedEmbeddedProgramsGiveAnErrorOrASubstitute) {
    const std::string program = pdftest::readFile(kDejaVuSans);
    ASSERT_FALSE(program.empty());
    std::string zeroedGlyphs = program;
    // The glyph outlines of the second half overwritten.
    std::fill(zeroedGlyphs.begin() + long(program.size() / 2), zeroedGlyphs.end() - 4096, '\xff');
    std::string badDirectory = program;
    for (size_t i = 12; i < 12 + 16 * 8 && i < badDirectory.size(); i += 16) badDirectory[i + 8] = '\x7f';  // table offsets
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"cut to half", program.substr(0, program.size() / 2)},
        {"cut to its directory", program.substr(0, 300)},
        {"outlines overwritten", zeroedGlyphs},
        {"table offsets past the end", badDirectory},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        const std::string page = trueTypePage("BT /F1 10 Tf 20 50 Td (AVWaj) Tj 1 Tr (AV) Tj 7 Tr (A) Tj ET", c.bytes);
        const Ran r = run(page, pdftest::kRepair);
        EXPECT_TRUE(r.error == "" || r.error == "/invalidfont") << c.what << ": " << r.error;
        EXPECT_EQ(r.stack, "") << c.what;
        // Without repair a program that cannot be used fails the font.
        const Ran strict = run(page);
        EXPECT_TRUE(strict.error == "" || strict.error == "/invalidfont") << c.what << ": " << strict.error;
    }
}

TEST(PdfText, RiseAndTheQuoteOperators) {
    // The y of the first point of the first painted path, in hundredths.
    auto firstY = [](const std::string& trace) {
        for (size_t at = 0; (at = trace.find("setpath rule=", at)) != std::string::npos; ++at) {
            const size_t m = trace.find(" M ", at);
            const size_t end = m == std::string::npos ? m : trace.find('\n', m);
            if (end == std::string::npos) break;
            if (trace.compare(end, 6, "\nfill\n") != 0) continue;
            char* next;
            std::strtod(trace.c_str() + m + 3, &next);
            return std::lround(std::strtod(next, nullptr) * 100);
        }
        return -1L;
    };
    const long flat = firstY(run(onePage("BT /F1 10 Tf 20 50 Td (I) Tj ET", kHelvetica)).trace);
    ASSERT_GT(flat, 0);
    struct Case {
        const char* content;
        long dy;
    };
    const Case cases[] = {
        {"BT /F1 10 Tf 20 50 Td 5 Ts (I) Tj ET", 500},
        {"BT /F1 10 Tf 20 50 Td 50 Tz -3 Ts (I) Tj ET", -300},  // the horizontal scaling leaves it
        {"BT /F1 10 Tf 20 50 Td 5 Ts 0 Ts (I) Tj ET", 0},
        {"BT /F1 10 Tf 12 TL 20 62 Td (I) ' ET", 0},  // ' starts the next line
        {"BT /F1 10 Tf 12 TL 20 62 Td 0 0 (I) \" ET", 0},
    };
    for (const Case& c : cases) {
        const Ran r = run(onePage(c.content, kHelvetica));
        EXPECT_EQ(r.error, "") << c.content;
        EXPECT_EQ(firstY(r.trace) - flat, c.dy) << c.content;
    }
    // " sets the word and character spacing before it shows: Helvetica's I
    // and space are 278 units wide.
    const Ran q = run(onePage("BT /F1 10 Tf 12 TL 20 62 Td 3 1 (I I) \" (I) Tj ET", kHelvetica));
    EXPECT_EQ(q.error, "");
    const std::vector<long> xs = starts(q.trace);
    ASSERT_EQ(xs.size(), 3u) << q.trace;
    EXPECT_NEAR(xs[1] - xs[0], 278 + 100 + 278 + 100 + 300, 2);
    EXPECT_NEAR(xs[2] - xs[1], 278 + 100, 2);  // the spacing stays for the text after it
}

namespace {

// A host that assigns Courier to every standard name but Times-Roman.
VmValue courierForAll(VmContext* ctx, VmValue name) {
    if (!vmIsName(name) || std::strcmp(nameText(name), "Times-Roman") == 0) return VM_EMPTY;
    return nameFromCString(ctx, "Courier");
}

std::string withHost(const std::string& base, const std::string& encoding, const std::string& descriptor = "",
                     bool host = true) {
    const std::vector<std::pair<int, std::string>> objects = {
        {10, "<< /Type /FontDescriptor /FontName /" + base + " " + descriptor + " >>"}};
    const std::string font = "/F1 << /Type /Font /Subtype /Type1 /BaseFont /" + base + " /Encoding << " + encoding +
                             " >> /FontDescriptor 10 0 R >>";
    PdfJob job(true);
    struct Host {
        explicit Host(bool on) { pdfBase35SubstituteHook = on ? courierForAll : nullptr; }
        ~Host() { pdfBase35SubstituteHook = nullptr; }
    } scoped(host);
    job.trace.clear();
    const std::string trace = job.runPage(onePage("BT /F1 10 Tf 20 50 Td (AI) Tj ET", font, objects));
    return job.lastError().empty() ? trace : "error " + job.lastError();
}

}  // namespace

TEST(PdfText, UnembeddedStandardFontsWithOtherGlyphNamesTakeTheHostsReplacement) {
    const std::string onWinAnsi = "/BaseEncoding /WinAnsiEncoding /Differences [65 /foo 73 /I]";
    const std::string courier = withHost("Courier", onWinAnsi, "", false);
    const std::string helvetica = withHost("Helvetica", onWinAnsi, "", false);
    ASSERT_EQ(count(courier, "\nfill\n"), 1) << courier;
    ASSERT_NE(courier, helvetica);
    struct Case {
        const char* name;
        std::string base, encoding, descriptor;
        std::string expected;
    };
    const Case cases[] = {
        {"a glyph name outside the standard set", "Helvetica", onWinAnsi, "", courier},
        // Without a base encoding the font is not re-encoded from one: the host is not asked.
        {"no base encoding", "Helvetica", "/Differences [65 /foo 73 /I]", "",
         withHost("Helvetica", "/Differences [65 /foo 73 /I]", "", false)},
        {"standard names only", "Helvetica", "/BaseEncoding /WinAnsiEncoding /Differences [65 /A 73 /I]",
         "", withHost("Helvetica", "/BaseEncoding /WinAnsiEncoding /Differences [65 /A 73 /I]", "", false)},
        {"Euro counts as standard", "Helvetica", "/BaseEncoding /WinAnsiEncoding /Differences [65 /Euro 73 /I]", "",
         withHost("Helvetica", "/BaseEncoding /WinAnsiEncoding /Differences [65 /Euro 73 /I]", "", false)},
        {"a name past code 255", "Helvetica", "/BaseEncoding /WinAnsiEncoding /Differences [256 /foo 73 /I]", "",
         withHost("Helvetica", "/BaseEncoding /WinAnsiEncoding /Differences [256 /foo 73 /I]", "", false)},
        {"a symbolic font keeps its names", "Helvetica", onWinAnsi, "/Flags 4", helvetica},
        {"a non-symbolic one does not", "Helvetica", onWinAnsi, "/Flags 32", courier},
        {"no replacement assigned", "Times-Roman", onWinAnsi, "", withHost("Times-Roman", onWinAnsi, "", false)},
        {"Symbol is never replaced", "Symbol", onWinAnsi, "", withHost("Symbol", onWinAnsi, "", false)},
        {"Flags that are not an integer", "Helvetica", onWinAnsi, "/Flags /Four", "error /typecheck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withHost(c.base, c.encoding, c.descriptor), c.expected);
    }
}

TEST(PdfText, CodesOutsideTheWidthsTakeTheMissingWidth) {
    const std::string program = pdftest::readFile(kDejaVuSans);
    ASSERT_FALSE(program.empty()) << kDejaVuSans << " (scripts/install-deps.sh installs it)";
    // Widths of 600 for B to F (one more entry past LastChar, G, which must not count).
    const std::string widths = "/FirstChar 66 /LastChar 70 /Widths [600 600 600 600 600 900]";
    // F1 with the font dictionary's extra entries and the descriptor's.
    auto page = [&](const std::string& content, bool embedded, const std::string& fontExtra,
                    const std::string& descriptorExtra) {
        const std::string name = embedded ? "DejaVuSans" : "Helvetica";
        const std::string subtype = embedded ? "TrueType" : "Type1";
        std::vector<std::pair<int, std::string>> objects = {
            {10, "<< /Type /FontDescriptor /FontName /" + name + " /Flags 32 /FontBBox [0 0 1000 1000] " +
                     descriptorExtra + (embedded ? " /FontFile2 11 0 R" : "") + " >>"}};
        if (embedded) objects.push_back({11, "stream:|" + program});
        return onePage(content,
                       "/F1 << /Type /Font /Subtype /" + subtype + " /BaseFont /" + name + " /FontDescriptor 10 0 R " +
                           fontExtra + " >>",
                       objects);
    };
    struct Case {
        const char* name;
        char code;
        std::string fontExtra, descriptorExtra;
        int advance;  // of the code, in thousandths of the font size
    };
    const Case cases[] = {
        {"inside the range", 'C', widths, "", 600},
        {"inside, MissingWidth set", 'C', widths, "/MissingWidth 500", 600},
        {"below FirstChar, MissingWidth absent", 'A', widths, "", 0},
        {"below FirstChar, MissingWidth 0", 'A', widths, "/MissingWidth 0", 0},
        {"below FirstChar, MissingWidth 500", 'A', widths, "/MissingWidth 500", 500},
        {"above LastChar, MissingWidth absent", 'H', widths, "", 0},
        {"above LastChar, MissingWidth 500", 'H', widths, "/MissingWidth 500", 500},
        {"past LastChar within the array", 'G', widths, "/MissingWidth 250", 250},
        {"an element that is no number", 'C', "/FirstChar 66 /Widths [600 /Six 600]", "/MissingWidth 500", 500},
        // A negative width moves the pen back, as other readers draw it; it is no missing width.
        {"a negative element", 'C', "/FirstChar 66 /Widths [600 -400]", "/MissingWidth 500", -400},
        {"a negative MissingWidth", 'A', widths, "/MissingWidth -300", -300},
    };
    for (bool embedded : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (embedded ? ", embedded" : ", substituted"));
            // The I after the code starts where an I shown alone at the code's advance does.
            const Ran shown = run(page(std::string("BT /F1 10 Tf 20 50 Td (") + c.code + "I) Tj ET", embedded,
                                       c.fontExtra, c.descriptorExtra));
            char at[32];
            std::snprintf(at, sizeof at, "%.2f", 20 + c.advance * 0.01);
            const Ran apart = run(page(std::string("BT /F1 10 Tf 20 50 Td (") + c.code + ") Tj ET BT /F1 10 Tf " + at +
                                           " 50 Td (I) Tj ET",
                                       embedded, c.fontExtra, c.descriptorExtra));
            EXPECT_EQ(shown.error, "");
            const std::vector<long> xs = starts(shown.trace), expected = starts(apart.trace);
            ASSERT_EQ(xs.size(), 2u) << shown.trace;
            ASSERT_EQ(expected.size(), 2u) << apart.trace;
            EXPECT_NEAR(xs[0], expected[0], 1);
            EXPECT_NEAR(xs[1], expected[1], 1);
        }
    }
    // Without a Widths array every code keeps the program's width, MissingWidth or not.
    const Ran own = run(page("BT /F1 10 Tf 20 50 Td (AI) Tj ET", false, "", "/MissingWidth 500"));
    const Ran plain = run(onePage("BT /F1 10 Tf 20 50 Td (AI) Tj ET", kHelvetica));
    EXPECT_EQ(starts(own.trace), starts(plain.trace));
    // A range that holds no entry (FirstChar past LastChar) leaves no width array: the program's
    // widths serve, not MissingWidth.
    for (const char* extra : {"/FirstChar 66 /LastChar 60 /Widths [600 600]", "/FirstChar 300 /Widths [600]"}) {
        SCOPED_TRACE(extra);
        const Ran empty = run(page("BT /F1 10 Tf 20 50 Td (CI) Tj ET", false, extra, "/MissingWidth 300"));
        const Ran none = run(page("BT /F1 10 Tf 20 50 Td (CI) Tj ET", false, "", "/MissingWidth 300"));
        EXPECT_EQ(empty.error, "");
        EXPECT_EQ(starts(empty.trace), starts(none.trace));
    }
}
namespace {

// The filled paths of a trace painted black on white, gray, 2 pixels a point
// (the page 200 x 100), each pixel the coverage of 4 x 4 samples.
std::vector<uint8_t> paintTrace(const std::string& trace, uint32_t width, uint32_t height) {
    struct Edge {
        double x0, y0, x1, y1;
    };
    std::vector<double> cover(size_t(width) * height, 0);
    size_t at = 0;
    while ((at = trace.find("\nsetpath rule=", at)) != std::string::npos) {
        const size_t end = trace.find('\n', at + 1);
        if (end == std::string::npos) break;
        const bool evenOdd = trace.compare(at + 15, 1, "1") == 0;
        const bool filled = trace.compare(end, 6, "\nfill\n") == 0;
        const std::string line = trace.substr(at + 1, end - at - 1);
        at = end;
        if (!filled) continue;
        std::vector<Edge> edges;
        double sx = 0, sy = 0, cx = 0, cy = 0;
        const char* p = line.c_str() + line.find(' ', 8);
        auto num = [&p]() { return std::strtod(p, const_cast<char**>(&p)); };
        auto lineTo = [&](double x, double y) {
            edges.push_back({cx * 2, (100 - cy) * 2, x * 2, (100 - y) * 2});
            cx = x, cy = y;
        };
        while (*p) {
            while (*p == ' ') ++p;
            const char op = *p;
            if (!op) break;
            ++p;
            if (op == 'M') {
                if (cx != sx || cy != sy) lineTo(sx, sy);
                cx = sx = num(), cy = sy = num();
            } else if (op == 'L') {
                const double x = num(), y = num();
                lineTo(x, y);
            } else if (op == 'C') {
                const double x1 = num(), y1 = num(), x2 = num(), y2 = num(), x3 = num(), y3 = num();
                const double x0 = cx, y0 = cy;
                for (int k = 1; k <= 16; ++k) {
                    const double t = k / 16.0, u = 1 - t;
                    lineTo(u * u * u * x0 + 3 * u * u * t * x1 + 3 * u * t * t * x2 + t * t * t * x3,
                           u * u * u * y0 + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t * y3);
                }
            } else if (op == 'Z') {
                lineTo(sx, sy);
            } else {
                break;
            }
        }
        if (cx != sx || cy != sy) lineTo(sx, sy);
        for (uint32_t row = 0; row < height * 4; ++row) {
            const double y = (row + 0.5) / 4;
            std::vector<std::pair<double, int>> xs;
            for (const Edge& e : edges) {
                if ((e.y0 <= y) == (e.y1 <= y)) continue;
                xs.push_back({e.x0 + (y - e.y0) * (e.x1 - e.x0) / (e.y1 - e.y0), e.y1 > e.y0 ? 1 : -1});
            }
            std::sort(xs.begin(), xs.end());
            int winding = 0;
            for (size_t k = 0; k + 1 < xs.size(); ++k) {
                winding += evenOdd ? 1 : xs[k].second;
                if (evenOdd ? (winding & 1) == 0 : winding == 0) continue;
                for (uint32_t col = 0; col < width * 4; ++col) {
                    const double x = (col + 0.5) / 4;
                    if (x >= xs[k].first && x < xs[k + 1].first)
                        cover[size_t(row / 4) * width + col / 4] += 1.0 / 16;
                }
            }
        }
    }
    std::vector<uint8_t> gray(cover.size());
    for (size_t i = 0; i < cover.size(); ++i) gray[i] = uint8_t(std::lround(255 * (1 - std::min(1.0, cover[i]))));
    return gray;
}

// The page gs renders of the file at 144 dpi, gray (empty on failure): rendered
// at 576 dpi without antialiasing and each 4 x 4 pixels averaged, so that its
// pixel rounding weighs as little as the coverage sampling of paintTrace.
std::vector<uint8_t> gsPage(const std::string& pdf, uint32_t width, uint32_t height) {
    const std::string base = "/tmp/pdfread_missingwidth_" + std::to_string(::getpid());
    FILE* f = std::fopen((base + ".pdf").c_str(), "wb");
    if (!f) return {};
    std::fwrite(pdf.data(), 1, pdf.size(), f);
    std::fclose(f);
    const std::string command = "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pgmraw -r576 -sOutputFile=" + base + ".pgm " +
                                base + ".pdf >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    const std::string image = status == 0 ? pdftest::readFile(base + ".pgm") : std::string();
    std::remove((base + ".pdf").c_str());
    std::remove((base + ".pgm").c_str());
    // The samples end the file, after a header that may hold a comment.
    const uint32_t w = width * 4, h = height * 4;
    const size_t samples = size_t(w) * h;
    const std::string size = "\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    if (image.compare(0, 2, "P5") != 0 || image.size() < samples + size.size() ||
        image.compare(image.size() - samples - size.size(), size.size(), size) != 0)
        return {};
    const auto* px = reinterpret_cast<const uint8_t*>(image.data() + (image.size() - samples));
    std::vector<uint8_t> gray(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            int sum = 0;
            for (uint32_t j = 0; j < 4; ++j)
                for (uint32_t i = 0; i < 4; ++i) sum += px[size_t(y * 4 + j) * w + x * 4 + i];
            gray[size_t(y) * width + x] = uint8_t((sum + 8) / 16);
        }
    return gray;
}

}  // namespace

TEST(PdfText, MissingWidthPageMatchesGs) {
    const std::string program = pdftest::readFile(kDejaVuSans);
    ASSERT_FALSE(program.empty()) << kDejaVuSans << " (scripts/install-deps.sh installs it)";
    // A is below FirstChar, H and Z above LastChar: they advance by 500, the rest by 600.
    const std::string pdf = onePage(
        "BT /F1 16 Tf 10 40 Td (AHBAZCIAD) Tj ET",
        "/F1 << /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FontDescriptor 10 0 R "
        "/FirstChar 66 /LastChar 73 /Widths [600 600 600 600 600 600 600 600] >>",
        {{10, "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 /FontBBox [0 0 1000 1000] /MissingWidth 500 "
              "/FontFile2 11 0 R >>"},
         {11, "stream:|" + program}});
    const uint32_t width = 400, height = 200;
    const std::vector<uint8_t> theirs = gsPage(pdf, width, height);
    ASSERT_EQ(theirs.size(), size_t(width) * height) << "gs (scripts/install-deps.sh installs it) rendered no page";
    const Ran r = run(pdf);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(count(r.trace, "\nfill\n"), 9) << r.trace;
    const double psnr = orvotest::boxAveragePsnr(paintTrace(r.trace, width, height), theirs, width, height, 1);
    EXPECT_GE(psnr, 35) << r.trace;
    // The same text at the program's widths lies elsewhere: the comparison sees the advances.
    const Ran own = run(onePage("BT /F1 16 Tf 10 40 Td (AHBAZCIAD) Tj ET",
                                "/F1 << /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FontDescriptor 10 0 R >>",
                                {{10, "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 /FontBBox [0 0 1000 1000] "
                                      "/FontFile2 11 0 R >>"},
                                 {11, "stream:|" + program}}));
    EXPECT_LT(orvotest::boxAveragePsnr(paintTrace(own.trace, width, height), theirs, width, height, 1), 25);
}

// Negative widths move the pen back: a simple font's Widths element and a CID font's W entry and
// DW, against gs's rendering of the same page (the text at the program's widths scores far lower).
TEST(PdfText, NegativeWidthsPageMatchesGs) {
    const std::string program = pdftest::readFile(kDejaVuSans);
    ASSERT_FALSE(program.empty()) << kDejaVuSans << " (scripts/install-deps.sh installs it)";
    // DejaVu Sans: A is glyph 36, B 37, C 38 (CIDs of the Identity CIDFont).
    auto page = [&](const std::string& widths, const std::string& cidWidths) {
        return onePage("BT /F1 16 Tf 10 60 Td (ABCABC) Tj /F2 16 Tf 10 20 Td <002400250026002400250026> Tj ET",
                       "/F1 << /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FontDescriptor 10 0 R "
                       "/FirstChar 65 /LastChar 67 " + widths + " >> "
                       "/F2 << /Type /Font /Subtype /Type0 /BaseFont /DejaVuSans /Encoding /Identity-H "
                       "/DescendantFonts [12 0 R] >>",
                       {{10, "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 /FontBBox [0 0 1000 1000] "
                             "/FontFile2 11 0 R >>"},
                        {11, "stream:|" + program},
                        {12, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /DejaVuSans /CIDSystemInfo << /Registry "
                             "(Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor 13 0 R /CIDToGIDMap "
                             "/Identity " + cidWidths + " >>"},
                        {13, "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 4 /FontBBox [0 0 1000 1000] "
                             "/FontFile2 11 0 R >>"}});
    };
    const std::string pdf = page("/Widths [900 -450 700]", "/DW -200 /W [36 [900] 37 37 -450]");
    const uint32_t width = 400, height = 200;
    const std::vector<uint8_t> theirs = gsPage(pdf, width, height);
    ASSERT_EQ(theirs.size(), size_t(width) * height) << "gs (scripts/install-deps.sh installs it) rendered no page";
    const Ran r = run(pdf);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(count(r.trace, "\nfill\n"), 12) << r.trace;
    const double psnr = orvotest::boxAveragePsnr(paintTrace(r.trace, width, height), theirs, width, height, 1);
    EXPECT_GE(psnr, 35) << r.trace;
    // Without the dictionaries' widths the glyphs lie elsewhere.
    const Ran own = run(page("", "/DW 1000"));
    EXPECT_LT(orvotest::boxAveragePsnr(paintTrace(own.trace, width, height), theirs, width, height, 1), 25);
}

TEST(PdfText, BTTmAndNewLinesPutThePenAtTheLineOrigin) {
    // The pen stays where the text object left it: a lineto after ET draws from it.
    struct Case {
        const char* content;
        const char* path;
    };
    const Case cases[] = {
        {"BT ET 150 60 l S", "M 0 0 L 150 60"},
        {"BT 1 0 0 1 100 50 Tm ET 150 60 l S", "M 100 50 L 150 60"},
        {"BT 20 30 Td ET 150 60 l S", "M 20 30 L 150 60"},
        {"BT 20 30 TD 5 0 Td ET 150 60 l S", "M 25 30 L 150 60"},
        {"BT 12 TL 20 30 Td T* ET 150 60 l S", "M 20 18 L 150 60"},
        {"2 0 0 2 0 0 cm BT 10 5 Td ET 75 30 l S", "M 20 10 L 150 60"},
    };
    for (const Case& c : cases) {
        const Ran r = run(onePage(c.content, kHelvetica));
        EXPECT_EQ(r.error, "") << c.content;
        EXPECT_NE(r.trace.find(std::string("setpath rule=2 ") + c.path + "\n"), std::string::npos) << c.content << "\n"
                                                                                                   << r.trace;
    }
}

TEST(PdfText, TfOfAMissingResourceFindsTheFontByNameOnlyWhenAsked) {
    const char content[] = "BT /Helvetica 10 Tf 20 50 Td (I) Tj ET";
    unsetenv("Q_ATTEMPT_TF_WITH_MISSING_FONT_RESOURCE");
    EXPECT_EQ(run(pdftest::onePage(content)).error, "/undefined");
    setenv("Q_ATTEMPT_TF_WITH_MISSING_FONT_RESOURCE", "1", 1);
    const Ran found = run(pdftest::onePage(content));
    const Ran named = run(onePage("BT /F1 10 Tf 20 50 Td (I) Tj ET", kHelvetica));
    unsetenv("Q_ATTEMPT_TF_WITH_MISSING_FONT_RESOURCE");
    EXPECT_EQ(found.error, "");
    EXPECT_EQ(found.stack, "");
    EXPECT_EQ(count(found.trace, "\nfill\n"), 1) << found.trace;
    // The same glyph at the same place as through a font resource.
    EXPECT_EQ(starts(found.trace), starts(named.trace)) << found.trace;
}

TEST(PdfText, NestedTextObjectsOnlyWhenAsked) {
    struct Case {
        const char* content;
        bool honour;
        const char* path;
    };
    const Case cases[] = {
        // The second BT and the first ET's partner are ignored: one text object.
        {"BT 1 0 0 1 50 50 Tm BT ET 0 0 5 5 re f ET", false, "M 0 0 L 5 0 L 5 5 L 0 5 Z"},
        {"BT BT ET ET 0 0 5 5 re f", false, "M 0 0 L 5 0 L 5 5 L 0 5 Z"},
        // Honoured, the inner BT saves the text space and its ET goes back to it.
        {"BT 1 0 0 1 50 50 Tm BT ET 0 0 5 5 re f ET", true, "M 50 50 L 55 50 L 55 55 L 50 55 Z"},
        // An ET that had no BT leaves the matrix as it is.
        {"ET 0 0 5 5 re f", true, "M 0 0 L 5 0 L 5 5 L 0 5 Z"},
    };
    for (const Case& c : cases) {
        if (c.honour) setenv("Q_HONOUR_NESTED_BT_ET", "1", 1);
        const Ran r = run(onePage(c.content, kHelvetica));
        unsetenv("Q_HONOUR_NESTED_BT_ET");
        EXPECT_EQ(r.error, "") << c.content;
        EXPECT_NE(r.trace.find(std::string("setpath rule=0 ") + c.path + "\nfill\n"), std::string::npos)
            << c.content << (c.honour ? " honoured\n" : "\n") << r.trace;
    }
}
