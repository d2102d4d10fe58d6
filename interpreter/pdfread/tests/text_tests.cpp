// The PDF text engine and font loader through the recording device, in jobs
// with the start-up library: the standard 14 from the base 35, unknown and
// damaged fonts substituted, widths, Tc, Tw, Tz, Ts, TJ and the rendering
// modes; and the text pages of the suite files.
#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "colourops.h"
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

struct Ran {
    std::string trace, error, stack;
};

Ran run(const std::string& pdf) {
    PdfJob job(true);
    Ran r;
    r.trace = job.runPage(pdf);
    r.error = job.lastError();
    r.stack = job.job().stack();
    return r;
}

int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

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
    // A font program of garbage: the font is substituted, the text shown.
    const Ran bad = run(onePage(
        "BT /F1 10 Tf 20 50 Td (I) Tj ET",
        "/F1 << /Type /Font /Subtype /TrueType /BaseFont /Garbage /FontDescriptor 10 0 R >>",
        {{10, "<< /Type /FontDescriptor /FontName /Garbage /Flags 32 /FontFile2 11 0 R >>"},
         {11, "stream:|this is not a font program at all, nor anything like one"}}));
    EXPECT_EQ(bad.error, "");
    EXPECT_EQ(count(bad.trace, "\nfill\n"), 1) << bad.trace;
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
