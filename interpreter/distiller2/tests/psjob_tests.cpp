// Whole PostScript jobs distilled through the "dist" output device: pages
// of paths, line styles and clips in several sizes, plain, compressed and
// secured, each file checked by the peer tools and rendered by gs beside
// gs's own rendering of the program.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cfftesthelpers.h"
#include "pdfcheck.h"
#include "psjob.h"

namespace {

// Each page sets its own size.
const std::vector<std::string> kPages = {
    // Caps and joins on thick polylines; a sharp angle under two miter limits; rectangles.
    "<< /PageSize [300 200] >> setpagedevice "
    "12 setlinewidth 0 setlinecap 0 setlinejoin 20 30 moveto 60 90 lineto 100 30 lineto stroke "
    "1 setlinecap 1 setlinejoin 0.3 setgray 110 30 moveto 150 90 lineto 190 30 lineto stroke "
    "2 setlinecap 2 setlinejoin 0.6 setgray 200 30 moveto 240 90 lineto 280 30 lineto stroke "
    "0 setgray 0 setlinejoin 6 setlinewidth 1.5 setmiterlimit 20 120 moveto 70 180 lineto 120 120 lineto stroke "
    "10 setmiterlimit 140 120 moveto 160 185 lineto 180 120 lineto stroke "
    "0.8 0.2 0.2 setrgbcolor 200 110 80 40 rectfill 0 0 1 setrgbcolor 3 setlinewidth 205 160 70 30 rectstroke showpage",
    // Dashes with phases, curves and arcs, the two fill rules on a self-crossing star.
    "<< /PageSize [200 300] >> setpagedevice "
    "4 setlinewidth [12 6] 0 setdash 20 280 moveto 180 280 lineto stroke "
    "[6 3 1 3] 4 setdash 1 setlinecap 20 260 moveto 180 260 lineto stroke "
    "[] 0 setdash 0 setlinecap 3 setlinewidth 20 180 moveto 60 250 140 110 180 220 curveto stroke "
    "0.5 setgray newpath 60 130 30 0 360 arc fill 0 setgray newpath 140 130 30 30 300 arc closepath stroke "
    "newpath 50 20 moveto 80 95 lineto 110 20 lineto 35 70 lineto 125 70 lineto closepath fill "
    "newpath 130 20 moveto 160 95 lineto 190 20 lineto 115 70 lineto 205 70 lineto closepath eofill showpage",
    // Clips of both rules, nested and restored, with marks across their edges.
    "<< /PageSize [250 250] >> setpagedevice "
    "gsave newpath 70 180 50 0 360 arc clip 0.2 setgray 0 120 250 130 rectfill "
    "gsave newpath 20 150 100 20 rectclip 1 setgray 0 0 250 250 rectfill grestore grestore "
    "gsave newpath 140 130 100 100 box 165 155 50 50 box eoclip 0.4 0 0.6 setrgbcolor 120 110 140 140 rectfill grestore "
    "gsave newpath 20 20 moveto 120 20 lineto 70 110 lineto closepath clip "
    "0 0.5 0 setrgbcolor 8 setlinewidth 0 0 moveto 250 120 lineto stroke 0 60 moveto 250 60 lineto stroke grestore "
    "0 setgray 2 setlinewidth 150 20 80 80 rectstroke showpage",
    // A wide page: transformed rectangles (rotated, scaled, mirrored) and curves under a scale.
    "<< /PageSize [400 150] >> setpagedevice "
    "gsave 80 75 translate 30 rotate 0.3 setgray -50 -25 100 50 rectfill grestore "
    "gsave 200 40 translate 2 1 scale 0 0 40 60 rectfill grestore "
    "gsave 380 20 translate -1 1 scale 0.5 0 0 setrgbcolor 0 0 60 40 rectfill grestore "
    "gsave 250 110 translate 1 0.4 scale 0 setgray 4 setlinewidth newpath 0 0 60 0 360 arc stroke grestore "
    "showpage",
};

std::string program() {
    // box: x y w h, a closed rectangle subpath.
    std::string ps = "%!PS\n/box { 4 2 roll moveto 1 index 0 rlineto 0 exch rlineto neg 0 rlineto closepath } bind def\n";
    for (const std::string& p : kPages) ps += "initgraphics " + p + "\n";
    return ps;
}

std::string scratch(const std::string& name) { return "/tmp/distpsjob-" + std::to_string(::getpid()) + "-" + name; }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// A shell command's exit status; its output (both streams) in *out.
int run(const std::string& command, std::string* out) { return disttest::runTool(command, out) == 0 ? 0 : 1; }

TEST(PsJobs, PathsLineStylesClipsAndPageSizesRenderLikeTheProgram) {
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "CompressPages true" : "CompressPages false");
        std::string pdf, error;
        {
            disttest::PsJob j;
            pdf = j.distil(program(), compress ? "/CompressPages true" : "/CompressPages false /ASCII85EncodePages false",
                           &error);
        }
        ASSERT_EQ(error, "");
        ASSERT_NE(pdf, "<none>");
        EXPECT_EQ(has(pdf, "/FlateDecode"), compress) << pdf.substr(0, 600);
        if (!compress) {
            // The page operators as the program asks for them, not painted as outlines.
            for (const char* op : {"\n1 J 1 j \n", "\n2 J 2 j \n", "1.5 M", "[12 6 ]0 d", "[6 3 1 3 ]4 d", "\nW n\n",
                                   "\nW* n\n", "\nf*\n", " c\n", " re\n"})
                EXPECT_TRUE(has(pdf, op)) << op;
        }
        for (const char* box : {"/MediaBox[0 0 300 200]", "/MediaBox[0 0 200 300]", "/MediaBox[0 0 250 250]",
                                "/MediaBox[0 0 400 150]"})
            EXPECT_TRUE(has(pdf, box)) << box;
        const std::string path = scratch(compress ? "compressed.pdf" : "plain.pdf"), source = scratch("job.ps");
        std::ofstream(path, std::ios::binary) << pdf;
        std::ofstream(source, std::ios::binary) << program();
        EXPECT_EQ(disttest::checkPdf(path), "");
        disttest::expectPagesLikeSource(path, source, kPages.size(), 30.0);
    }
}

TEST(PsJobs, SecuredJobsOpenWithTheirPasswordsAndKeepTheirPermissions) {
    const struct {
        const char* level;
        const char* revision;
        const char* method;  // "" for the RC4 of revision 3, which qpdf does not name
        const char* permissions;
        const char* p;
        std::vector<std::string> allowed, refused;
    } cases[] = {
        {"1.4", "3", "", "[/CanPrint]", "-3900", {"print low resolution: allowed"},
         {"modify anything: not allowed", "extract for any purpose: not allowed"}},
        {"1.6", "4", "AESv2", "[/CanPrint /CanCopy /CanPrintHiRes]", "-1836",
         {"extract for any purpose: allowed", "print high resolution: allowed"},
         {"modify anything: not allowed", "modify annotations: not allowed"}},
        {"2.0", "6", "AESv3", "[]", "-3904", {}, {"print low resolution: not allowed", "extract for any purpose: not allowed",
                                                  "modify anything: not allowed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        std::string pdf, error;
        {
            disttest::PsJob j;
            pdf = j.distil(program(),
                           std::string("/CompatibilityLevel ") + c.level +
                               " /Security << /UserPassword (user) /OwnerPassword (owner) /Permissions " +
                               c.permissions + " >>",
                           &error);
        }
        ASSERT_EQ(error, "");
        ASSERT_NE(pdf, "<none>");
        EXPECT_TRUE(has(pdf, "/Encrypt")) << pdf.substr(0, 400);
        const std::string path = scratch("secured.pdf"), clear = scratch("decrypted.pdf"), source = scratch("job.ps");
        std::ofstream(path, std::ios::binary) << pdf;
        std::string out;
        // Without a password nothing opens.
        EXPECT_NE(run("qpdf --check " + path, &out), 0) << out;
        for (const char* password : {"user", "owner"}) {
            EXPECT_EQ(run(std::string("qpdf --show-encryption --password=") + password + " " + path, &out), 0) << out;
            EXPECT_TRUE(has(out, std::string("R = ") + c.revision + "\n")) << out;
            EXPECT_TRUE(has(out, std::string("P = ") + c.p + "\n")) << out;
            if (*c.method) { EXPECT_TRUE(has(out, std::string("stream encryption method: ") + c.method)) << out; }
            for (const std::string& a : c.allowed) EXPECT_TRUE(has(out, a)) << a << "\n" << out;
            for (const std::string& r : c.refused) EXPECT_TRUE(has(out, r)) << r << "\n" << out;
            EXPECT_EQ(run(std::string("qpdf --decrypt --password=") + password + " " + path + " " + clear, &out), 0)
                << out;
            EXPECT_EQ(run("qpdf --check " + clear, &out), 0) << out;
        }
        // The decrypted file draws what the program draws.
        std::ofstream(source, std::ios::binary) << program();
        EXPECT_EQ(disttest::checkPdf(clear), "");
        disttest::expectPagesLikeSource(clear, source, kPages.size(), 30.0);
        std::remove(path.c_str());
    }
}

// A page size of any fraction is the page's media box, to the writer's five decimals of
// the single-precision size: the device takes the size before the page device snaps it to
// whole pixels (quarter points at 288 dpi, whole points at 72), also on a page whose
// setpagedevice leaves PageSize as it was.
TEST(PsJobs, FractionalPageSizesAreWrittenAsTheyAreAsked) {
    const struct {
        const char* setup;
        double width, height;
    } pages[] = {
        {"<< /PageSize [425.197 99.213] >> setpagedevice", 425.197, 99.213},
        {"<< /PageSize [595.276 841.89] >> setpagedevice", 595.276, 841.89},
        {"<< /PageSize [612.4 792.6] >> setpagedevice", 612.4, 792.6},
        {"<< /PageSize [425.197 99.213] /HWResolution [72 72] >> setpagedevice", 425.197, 99.213},
        {"<< /PageSize [300.125 0.3] >> setpagedevice", 300.125, 0.3},
        {"<< /PageSize [300.125 200.2] >> setpagedevice << /ImagingBBox null >> setpagedevice", 300.125, 200.2},
    };
    std::string program = "%!PS\n";
    for (const auto& p : pages) program += std::string(p.setup) + " 0 0 0.2 0.2 rectfill showpage\n";
    std::string pdf, error;
    {
        disttest::PsJob j;
        pdf = j.distil(program, "/CompressPages false", &error);
    }
    ASSERT_EQ(error, "");
    const auto boxes = disttest::mediaBoxes(pdf);
    ASSERT_EQ(boxes.size(), std::size(pages)) << pdf;
    for (size_t n = 0; n < boxes.size(); ++n) {
        SCOPED_TRACE(pages[n].setup);
        ASSERT_EQ(boxes[n].size(), 4u);
        EXPECT_EQ(boxes[n][0], 0);
        EXPECT_EQ(boxes[n][1], 0);
        EXPECT_NEAR(boxes[n][2], pages[n].width, 5e-5);
        EXPECT_NEAR(boxes[n][3], pages[n].height, 5e-5);
    }
    const std::string path = scratch("fractions.pdf");
    std::ofstream(path, std::ios::binary) << pdf;
    EXPECT_EQ(disttest::checkPdf(path), "");
    std::remove(path.c_str());
}

TEST(PsJobs, PdfFilesThroughTheReaderRenderLikeTheirSource) {
    // The job's own PDF read back and distilled again, and a file of the suite (its page size from its media box).
    std::string first, error;
    {
        disttest::PsJob j;
        first = j.distil(program(), "/CompressPages true", &error);
    }
    ASSERT_EQ(error, "");
    const struct {
        const char* name;
        std::string bytes;
        size_t pages;
        double floor;
    } cases[] = {
        {"the job's own PDF", first, kPages.size(), 30.0},
        {"icc-indexed-image.pdf", readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/icc-indexed-image.pdf"), 1, 28.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.bytes.size(), 500u);
        std::string pdf;
        {
            disttest::PsJob j(disttest::kStartupLibrary);
            pdf = j.distilPdf(c.bytes, "/CompressPages true", &error);
        }
        ASSERT_EQ(error, "");
        const std::string path = scratch("again.pdf"), source = scratch("source.pdf");
        std::ofstream(path, std::ios::binary) << pdf;
        std::ofstream(source, std::ios::binary) << c.bytes;
        EXPECT_EQ(disttest::checkPdf(path), "");
        disttest::expectPagesLikeSource(path, source, c.pages, c.floor);
    }
}

}  // namespace

namespace {

TEST(PsJobs, HugeScalesWriteNumbersReadersTake) {
    // Under a scale of 1e30 the page's numbers pass what readers take as integers (64 bits): the
    // file must still be one they read.
    const char* programs[] = {
        "gsave 1e30 1e30 scale 1e-30 setlinewidth 0 0 moveto 100e-30 100e-30 lineto stroke grestore "
        "1e30 -1e30 scale 0 0 moveto 1 1 rlineto stroke showpage",
        "1e30 1e30 scale 0 0 moveto 1 1 lineto 1e-30 setlinewidth stroke showpage",
    };
    for (const char* program : programs) {
        SCOPED_TRACE(program);
        std::string pdf, error;
        {
            disttest::PsJob j;
            pdf = j.distil(program, "/CompressPages false /ASCII85EncodePages false", &error);
        }
        ASSERT_EQ(error, "");
        ASSERT_NE(pdf, "<none>");
        const std::string path = scratch("huge.pdf");
        std::ofstream(path, std::ios::binary) << pdf;
        std::string out;
        EXPECT_EQ(run("qpdf --check " + path, &out), 0) << out;
        EXPECT_EQ(disttest::checkPdf(path), "");
        // Every digit kept, as a real.
        EXPECT_TRUE(has(pdf, "1000000015047466219876688855040.0 ")) << pdf;
        std::remove(path.c_str());
    }
}

}  // namespace

namespace {

// pdffonts' lines of fonts (after its two heading lines).
std::vector<std::string> fontLines(const std::string& path) {
    std::string out;
    std::vector<std::string> lines;
    if (run("pdffonts " + path, &out) != 0) return {"pdffonts failed: " + out};
    size_t at = 0;
    for (int n = 0; at < out.size(); ++n) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        if (n >= 2 && end > at) lines.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

TEST(PsJobs, SuiteFilesWithEmbeddedFontsThroughTheReaderAreWritten) {
    // The reader hands its fonts over as font data of Type 1, bare CFF, OpenType or TrueType
    // programs behind a Type 42 dictionary: each must reach the writer that takes it (CFF and
    // Type 1 programs as Type1C, TrueType as TrueType) or stay by name, never fail the document.
    // The glyphs of a simple font are known by the codes the program maps.
    const struct {
        const char* file;
        size_t pages;
        double floor;      // gs on both, box-4 PSNR
        const char* type;  // pdffonts' type of every embedded font
        int embedded;      // at least this many embedded fonts
    } cases[] = {
        {"cff-text-dvips.pdf", 3, 40.0, "Type 1C ", 7},
        {"incremental-quartz.pdf", 10, 35.0, "Type 1C ", 5},
        {"incremental-linearized.pdf", 5, 30.0, "Type 1C ", 7},
        {"truetype-text-cairo.pdf", 1, 40.0, "TrueType ", 2},
        // Type 1 programs converted to CFF.
        {"type1-text-objstm.pdf", 3, 36.0, "Type 1C ", 5},
        {"radial-shading.pdf", 1, 45.0, "Type 1C ", 3},
        {"jpeg-two-images.pdf", 1, 45.0, "Type 1C ", 1},
        // Its unembedded Times fonts stay by name (23 dB when their text was lost).
        {"std14-times-unembedded.pdf", 1, 34.0, "Type 1C ", 3},
        // CID fonts behind simple dictionaries are painted; the CJK pages' floors are the painted text's.
        {"flate-rgb-smask.pdf", 3, 20.0, "", 0},
        {"cmyk-image-richmedia.pdf", 1, 15.0, "", 0},
        // Its CID TrueType fonts stay CID fonts (23.4 dB when they were painted).
        {"cjk-chinese-cid-truetype.pdf", 18, 45.0, "", 8},
        // Its CID CFF font stays a CID font beside the Type 1C fonts (painted, 25 dB was its floor);
        // each of the three once, though the pages load them again.
        {"cjk-japanese-cid-cff-spot.pdf", 6, 38.0, "", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/" + c.file);
        ASSERT_GT(bytes.size(), 1000u);
        std::string pdf, error;
        {
            disttest::PsJob j(disttest::kStartupLibrary);
            pdf = j.distilPdf(bytes, "/CompressPages true", &error);
        }
        ASSERT_EQ(error, "");
        ASSERT_NE(pdf, "<none>");
        const std::string path = scratch("suite.pdf"), source = scratch("suite-source.pdf");
        std::ofstream(path, std::ios::binary) << pdf;
        std::ofstream(source, std::ios::binary) << bytes;
        EXPECT_EQ(disttest::checkPdf(path), "");
        int embedded = 0;
        for (const std::string& line : fontLines(path)) {
            ASSERT_GT(line.size(), 76u) << line;
            // Columns: name, type, encoding, then emb and sub at 72 and 76.
            if (line.compare(72, 4, "yes ") == 0) {
                ++embedded;
                EXPECT_TRUE(has(line, c.type)) << line;
                // A CIDFontType 0 font is listed by its Type 0 font, named without the subset's tag.
                if (!has(line, "CID Type 0C ")) {
                    EXPECT_EQ(line.compare(76, 4, "yes "), 0) << "a subset: " << line;
                }
            } else {
                // A font left by name keeps no subset prefix.
                EXPECT_FALSE(line.size() > 7 && line[6] == '+') << line;
            }
        }
        EXPECT_GE(embedded, c.embedded);
        const auto written = disttest::gsPages(path, 72), expected = disttest::gsPages(source, 72);
        ASSERT_EQ(written.size(), c.pages);
        ASSERT_EQ(expected.size(), c.pages);
        for (size_t n = 0; n < c.pages; ++n) {
            const double db = disttest::psnrBox4(written[n], expected[n]);
            std::printf("%s page %zu: %.1f dB\n", c.file, n + 1, db);
            EXPECT_GE(db, c.floor) << "page " << n + 1;
        }
        std::remove(path.c_str());
        std::remove(source.c_str());
    }
}

}  // namespace

namespace {

using disttest::pdfOf;

std::string streamOf(const std::string& data) {
    return "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// A document's Type 3 font through the reader: its d1 glyph (an image mask) and its d0 glyph (which
// paints in its own red) are captured again as the glyph descriptions of a Type 3 font, the text
// stays text in it (in the text's blue for the d1 glyph), and the page renders like the source.
TEST(PsJobs, ADocumentsType3FontThroughTheReaderStaysAType3Font) {
    const std::string a = "600 0 0 0 500 700 d1\nq 500 0 0 700 0 0 cm BI /W 4 /H 4 /IM true /BPC 1 ID \x90\x60\x60\x90 EI Q";
    const std::string b = "500 0 d0\n1 0 0 rg 50 0 400 400 re f";
    const std::string page = "BT /T 24 Tf 10 60 Td 0 0 1 rg (abba) Tj ET";
    const std::string bytes = pdfOf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 120] /Resources << /Font << /T 5 0 R >> >> "
        "/Contents 4 0 R >>",
        streamOf(page),
        "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 600 700] /FontMatrix [0.001 0 0 0.001 0 0] "
        "/CharProcs << /a 6 0 R /b 7 0 R >> /Encoding << /Type /Encoding /Differences [97 /a /b] >> "
        "/FirstChar 97 /LastChar 98 /Widths [600 500] /Resources << >> >>",
        streamOf(a),
        streamOf(b),
    });
    std::string pdf, error;
    {
        disttest::PsJob j;
        pdf = j.distilPdf(bytes, "/CompressPages false /ASCII85EncodePages false", &error);
    }
    ASSERT_EQ(error, "");
    ASSERT_NE(pdf, "<none>");
    for (const char* piece : {"/Subtype/Type3", "(abba)Tj", "600 0 0 0 500 700 d1", "500 0 d0", "1 0 0 rg", "0 0 1 rg"})
        EXPECT_TRUE(has(pdf, piece)) << piece << "\n" << pdf;
    const std::string path = scratch("doc-type3.pdf"), source = scratch("doc-type3-source.pdf");
    std::ofstream(path, std::ios::binary) << pdf;
    std::ofstream(source, std::ios::binary) << bytes;
    EXPECT_EQ(disttest::checkPdf(path), "");
    const std::vector<std::string> fonts = fontLines(path);
    ASSERT_EQ(fonts.size(), 1u);
    EXPECT_TRUE(has(fonts[0], " Type 3 ")) << fonts[0];
    std::string text;
    ASSERT_EQ(run("pdftotext " + path + " -", &text), 0) << text;
    EXPECT_TRUE(has(text, "abba")) << text;
    const auto ours = disttest::gsPages(path, 72), theirs = disttest::gsPages(source, 72);
    ASSERT_EQ(ours.size(), 1u);
    ASSERT_EQ(theirs.size(), 1u);
    const double db = disttest::psnrBox4(ours[0], theirs[0]);
    std::printf("a document's Type 3 font: %.1f dB\n", db);
    EXPECT_GE(db, 28.0);
    std::remove(path.c_str());
    std::remove(source.c_str());
}

}  // namespace

namespace {

// The distinct descriptors of the CIDFonts of a file, a line each (tests/font_descriptors.py): name without its
// tag, program key, FontBBox, Ascent, Descent, CapHeight, StemV, ItalicAngle.
std::string cidDescriptors(const std::string& pdf) {
    std::string out;
    EXPECT_EQ(run("/usr/bin/python3 " ORVO_SOURCE_DIR "/interpreter/distiller2/tests/font_descriptors.py --cid " + pdf,
                  &out),
              0)
        << out;
    return out;
}

// The CID TrueType programs a file embeds (tests/distill_fonts/font_programs.py), by FontName without
// its subset tag: the program and its CIDFont's CIDToGIDMap ("Identity" for the identity); a name met
// twice is kept as "" (no program to compare with). The reason in *failure when one cannot be read.
std::map<std::string, std::pair<std::string, std::string>> cidTrueTypePrograms(const std::string& pdf,
                                                                               const std::string& folder,
                                                                               std::string* failure) {
    std::string out;
    std::map<std::string, std::pair<std::string, std::string>> programs;
    if (run("/usr/bin/python3 " ORVO_SOURCE_DIR "/tests/distill_fonts/font_programs.py " + pdf + " " + folder, &out) != 0)
        *failure = out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string file, kind, name;
        if (!(words >> file >> kind >> name) || kind != "TrueType") continue;
        const std::string map = readFile(file + ".cidtogid");
        if (map.empty()) continue;
        if (name.size() > 7 && name[6] == '+') name = name.substr(7);
        if (programs.count(name)) programs[name] = {"", ""};
        else programs[name] = {readFile(file), map};
    }
    return programs;
}

// Every CID that a CID TrueType subset of ours maps to a glyph other than 0 draws, unhinted in font units
// and with the same advance, the glyph the source file's program of that font gives the CID (through
// the source's own CIDToGIDMap). The fonts and CIDs that differ, with the first difference.
std::string cidGlyphsUnlikeTheSource(const std::string& ours, const std::string& source, size_t* compared) {
    std::string failure, differ;
    *compared = 0;
    const auto mine = cidTrueTypePrograms(ours, scratch("ours"), &failure),
               theirs = cidTrueTypePrograms(source, scratch("theirs"), &failure);
    std::string out;
    run("rm -rf " + scratch("ours") + " " + scratch("theirs"), &out);
    if (!failure.empty()) return failure;
    auto entry = [](const std::string& map, size_t cid) -> size_t {
        if (map == "Identity") return cid;
        return 2 * cid + 1 < map.size() ? size_t(uint8_t(map[2 * cid])) << 8 | uint8_t(map[2 * cid + 1]) : 0;
    };
    for (const auto& [name, program] : mine) {
        const auto found = theirs.find(name);
        if (found == theirs.end() || found->second.first.empty() || program.first.empty()) {
            differ += name + ": no source program; ";
            continue;
        }
        const auto a = KPL::test::freeTypeOutlines(KPL::test::Bytes(program.first.begin(), program.first.end()));
        const auto b = KPL::test::freeTypeOutlines(
            KPL::test::Bytes(found->second.first.begin(), found->second.first.end()));
        const size_t cids = program.second == "Identity" ? a.size() : program.second.size() / 2;
        for (size_t cid = 1; cid < cids; ++cid) {
            const size_t g = entry(program.second, cid), h = entry(found->second.second, cid);
            if (g == 0) continue;
            ++*compared;
            const std::string why = g >= a.size() || h >= b.size() ? std::string("outside the program")
                                                                   : KPL::test::compareOutlines(a[g], b[h], 0);
            if (!why.empty()) differ += name + " CID " + std::to_string(cid) + ": " + why + "; ";
        }
    }
    return differ;
}

// The reader makes a document's Type 0 font over an embedded CIDFontType 2 font a font of two-byte
// codes over the TrueType program: the distiller writes it again as a Type 0 font over a CID
// TrueType subset, its text as text (the document's ToUnicode values kept), drawn like the source.
TEST(PsJobs, ADocumentsCidTrueTypeFontThroughTheReaderStaysACidFont) {
    // python3-fonttools (scripts/install-deps.sh) for the system interpreter; DejaVu from fonts-dejavu-core.
    auto make = [](const std::string& options) {
        const std::string made = scratch("cid-source.pdf");
        std::string log;
        EXPECT_EQ(run("/usr/bin/python3 " ORVO_SOURCE_DIR "/interpreter/distiller2/tests/make_cid_truetype_pdf.py " +
                          options + " /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf " + made +
                          " 'Hello World' 'Quick brown foxes'",
                      &log),
                  0)
            << log;
        const std::string bytes = readFile(made);
        std::remove(made.c_str());
        return bytes;
    };
    const struct {
        const char* name;
        std::string bytes;
        size_t pages;
        double floor;                    // gs on both, box-4 PSNR
        std::vector<std::string> words;  // pdftotext of ours holds each; none: the source's CJK characters
        bool sameText;                   // pdftotext of ours is the source's
        const char* params;
    } cases[] = {
        {"a generated Identity-H file", make(""), 1, 35.0, {"Hello World", "Quick brown foxes"}, true, ""},
        // Columns of text would turn the page.
        {"a generated Identity-V file", make("--vertical"), 1, 35.0, {"Quick"}, true, " /AutoRotatePages /None"},
        {"a generated file with a CIDToGIDMap", make("--map"), 1, 35.0, {"Hello World", "Quick brown foxes"}, true, ""},
        {"cjk-chinese-cid-truetype.pdf", readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/cjk-chinese-cid-truetype.pdf"),
         18, 45.0, {}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.bytes.size(), 1000u);
        std::string pdf, error;
        {
            disttest::PsJob j(disttest::kStartupLibrary);
            pdf = j.distilPdf(c.bytes, std::string("/CompressPages true") + c.params, &error);
        }
        ASSERT_EQ(error, "");
        ASSERT_NE(pdf, "<none>");
        const std::string path = scratch("cid.pdf"), source = scratch("cid-again.pdf");
        std::ofstream(path, std::ios::binary) << pdf;
        std::ofstream(source, std::ios::binary) << c.bytes;
        EXPECT_EQ(disttest::checkPdf(path), "");
        std::string out;
        EXPECT_EQ(run("qpdf --check " + path, &out), 0) << out;
        int cidFonts = 0;
        for (const std::string& line : fontLines(path)) {
            ASSERT_GT(line.size(), 76u) << line;
            if (!has(line, "CID TrueType ")) continue;
            ++cidFonts;
            // Embedded, a subset with its tag.
            EXPECT_EQ(line.compare(72, 8, "yes yes "), 0) << line;
            EXPECT_EQ(line[6], '+') << line;
        }
        EXPECT_GE(cidFonts, 1);
        // Each CID of the subsets draws the source's glyph of that CID.
        size_t compared = 0;
        EXPECT_EQ(cidGlyphsUnlikeTheSource(path, source, &compared), "");
        EXPECT_GT(compared, 0u);
        std::printf("%s: %zu CIDs drawn like the source\n", c.name, compared);
        // Each CIDFont's descriptor holds the document's values (never a zero box).
        EXPECT_EQ(cidDescriptors(path), cidDescriptors(source));
        std::string text, theirs;
        ASSERT_EQ(run("pdftotext " + path + " -", &text), 0) << text;
        ASSERT_EQ(run("pdftotext " + source + " -", &theirs), 0) << theirs;
        for (const std::string& w : c.words) EXPECT_TRUE(has(text, w)) << text;
        if (c.sameText) {
            EXPECT_EQ(text, theirs);
        }
        if (c.words.empty()) {
            // Every CJK character of the source is in ours.
            size_t cjk = 0, kept = 0;
            for (size_t k = 0; k + 2 < theirs.size(); ++k)
                if (uint8_t(theirs[k]) >= 0xE4 && uint8_t(theirs[k]) <= 0xE9) {
                    ++cjk;
                    if (has(text, theirs.substr(k, 3))) ++kept;
                }
            EXPECT_GT(cjk, 0u);
            EXPECT_EQ(kept, cjk) << text;
        }
        const auto ours = disttest::gsPages(path, 72), expected = disttest::gsPages(source, 72);
        ASSERT_EQ(ours.size(), c.pages);
        ASSERT_EQ(expected.size(), c.pages);
        for (size_t n = 0; n < c.pages; ++n) {
            const double db = disttest::psnrBox4(ours[n], expected[n]);
            std::printf("%s page %zu: %.1f dB\n", c.name, n + 1, db);
            EXPECT_GE(db, c.floor) << "page " << n + 1;
        }
        std::remove(path.c_str());
        std::remove(source.c_str());
    }
}

}  // namespace

namespace {

// The CID names (cidNNNNN) of each CID-keyed CFF program a file embeds, as fontTools reads them
// (tests/distill_fonts/font_programs.py); "" and the reason when one cannot be read.
std::vector<std::vector<std::string>> cidPrograms(const std::string& pdf, std::string* failure) {
    const std::string folder = scratch("programs");
    std::string out;
    std::vector<std::vector<std::string>> programs;
    if (run("/usr/bin/python3 " ORVO_SOURCE_DIR "/tests/distill_fonts/font_programs.py " + pdf + " " + folder, &out) != 0)
        *failure = out;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::vector<std::string> words;
        for (size_t w = at; w < end;) {
            size_t space = out.find(' ', w);
            if (space == std::string::npos || space > end) space = end;
            words.push_back(out.substr(w, space - w));
            w = space + 1;
        }
        // FILE KIND FONTNAME GLYPHS INKED NAME...
        if (words.size() > 5 && words[1] == "CIDFontType0C") programs.emplace_back(words.begin() + 5, words.end());
        at = end + 1;
    }
    run("rm -rf " + folder, &out);
    return programs;
}

// The reader makes a document's Type 0 font over an embedded CIDFontType 0 font (a CID-keyed CFF
// program) a font of two-byte codes over the program: the distiller writes it again as a Type 0
// font over a CIDFontType 0 whose CIDFontType0C program holds the shown CIDs, each the glyph the
// source's charset gives it, its text as text and drawn like the source.
TEST(PsJobs, ADocumentsCidCffFontThroughTheReaderStaysACidFont) {
    // python3-fonttools (scripts/install-deps.sh) for the system interpreter; Nimbus Sans from fonts-urw-base35.
    auto make = [](const std::string& options) {
        const std::string made = scratch("cid-cff-source.pdf");
        std::string log;
        EXPECT_EQ(run("/usr/bin/python3 " ORVO_SOURCE_DIR "/interpreter/distiller2/tests/make_cid_cff_pdf.py " + options +
                          " /usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf " + made +
                          " 'Hello World' 'Quick brown foxes'",
                      &log),
                  0)
            << log;
        const std::string bytes = readFile(made);
        std::remove(made.c_str());
        return bytes;
    };
    const struct {
        const char* name;
        std::string bytes;
        size_t pages;
        double floor;  // gs and pdftoppm on both, box-4 PSNR
        bool everyCid;  // ours holds every CID of the source's program (else some of them)
        const char* params;
    } cases[] = {
        // CIDs far from the glyph positions, one charset entry a glyph; FDSelect format 0.
        {"charset format 0", make("--charset 0"), 1, 35.0, true, ""},
        // CIDs in ranges; FDSelect format 3.
        {"charset format 1", make("--charset 1"), 1, 35.0, true, ""},
        {"charset format 2", make("--charset 2"), 1, 35.0, true, ""},
        // Font DICTs drawing at half size and slanted; W widths that are not the program's (23.5 dB when
        // the program's widths were written).
        {"font DICT matrices", make("--charset 1 --matrices"), 1, 35.0, true, ""},
        {"W widths of the document's own", make("--charset 0 --wide"), 1, 35.0, true, ""},
        // Columns of text would turn the page.
        {"charset format 2, Identity-V", make("--charset 2 --vertical"), 1, 35.0, true, " /AutoRotatePages /None"},
        {"cjk-japanese-cid-cff-spot.pdf", readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/cjk-japanese-cid-cff-spot.pdf"),
         6, 38.0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.bytes.size(), 1000u);
        std::string pdf, error;
        {
            disttest::PsJob j(disttest::kStartupLibrary);
            pdf = j.distilPdf(c.bytes, std::string("/CompressPages true") + c.params, &error);
        }
        ASSERT_EQ(error, "");
        ASSERT_NE(pdf, "<none>");
        const std::string path = scratch("cid-cff.pdf"), source = scratch("cid-cff-again.pdf");
        std::ofstream(path, std::ios::binary) << pdf;
        std::ofstream(source, std::ios::binary) << c.bytes;
        EXPECT_EQ(disttest::checkPdf(path), "");
        std::string out;
        EXPECT_EQ(run("qpdf --check " + path, &out), 0) << out;
        int cidFonts = 0;
        for (const std::string& line : fontLines(path)) {
            ASSERT_GT(line.size(), 76u) << line;
            if (!has(line, "CID Type 0C ")) continue;
            ++cidFonts;
            // Embedded; the Type 0 font is named by the CIDFont's name without its tag and the CMap's.
            EXPECT_EQ(line.compare(72, 4, "yes "), 0) << line;
            EXPECT_TRUE(has(line, "-Identity-")) << line;
        }
        EXPECT_EQ(cidFonts, 1);
        EXPECT_EQ(cidDescriptors(path), cidDescriptors(source));
        // The written program reads back with the source's CIDs.
        std::string failure;
        const auto ours = cidPrograms(path, &failure), theirs = cidPrograms(source, &failure);
        EXPECT_EQ(failure, "");
        ASSERT_EQ(ours.size(), 1u);
        ASSERT_EQ(theirs.size(), 1u);
        EXPECT_GT(ours[0].size(), 10u);
        for (const std::string& cid : ours[0])
            EXPECT_NE(std::find(theirs[0].begin(), theirs[0].end(), cid), theirs[0].end()) << cid;
        if (c.everyCid) {
            EXPECT_EQ(ours[0], theirs[0]);
        }
        std::string text, sourceText;
        ASSERT_EQ(run("pdftotext " + path + " -", &text), 0) << text;
        ASSERT_EQ(run("pdftotext " + source + " -", &sourceText), 0) << sourceText;
        EXPECT_GT(text.size(), 20u);
        EXPECT_EQ(text, sourceText);
        for (int renderer = 0; renderer < 2; ++renderer) {
            const auto written = renderer ? disttest::popplerPages(path, 72) : disttest::gsPages(path, 72);
            const auto expected = renderer ? disttest::popplerPages(source, 72) : disttest::gsPages(source, 72);
            ASSERT_EQ(written.size(), c.pages);
            ASSERT_EQ(expected.size(), c.pages);
            for (size_t n = 0; n < c.pages; ++n) {
                const double db = disttest::psnrBox4(written[n], expected[n]);
                std::printf("%s page %zu (%s): %.1f dB\n", c.name, n + 1, renderer ? "pdftoppm" : "gs", db);
                EXPECT_GE(db, c.floor) << "page " << n + 1;
            }
        }
        std::remove(path.c_str());
        std::remove(source.c_str());
    }
}

}  // namespace

namespace {

int countOf(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// How often an operator stands as a token: white space or a delimiter on both sides. A bare count
// of its letters would also count those of a font's subset tag (a random "QEMCXZ+" in a BaseFont).
int countOperator(const std::string& text, const std::string& op) {
    auto delimiter = [&](size_t at) {
        if (at >= text.size()) return true;
        const char c = text[at];
        return c == '\0' || std::isspace(static_cast<unsigned char>(c)) || std::strchr("()<>[]{}/%", c) != nullptr;
    };
    int n = 0;
    for (size_t at = text.find(op); at != std::string::npos; at = text.find(op, at + 1))
        if ((at == 0 || delimiter(at - 1)) && delimiter(at + op.size())) ++n;
    return n;
}

// How often each character from U+1000 on comes in UTF-8 text.
std::map<uint32_t, int> charactersOf(const std::string& text) {
    std::map<uint32_t, int> found;
    for (size_t k = 0; k < text.size();) {
        const uint8_t b = uint8_t(text[k]);
        const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        uint32_t u = n == 1 ? b : b & (0xFF >> (n + 1));
        for (size_t i = 1; i < n && k + i < text.size(); ++i) u = u << 6 | (uint8_t(text[k + i]) & 0x3F);
        if (u >= 0x1000) ++found[u];
        k += n;
    }
    return found;
}

// How often each character from U+1000 on comes in the UTF-16 ActualText strings (<FEFF...>) of a
// file's uncompressed content.
std::map<uint32_t, int> spanCharactersOf(const std::string& content) {
    std::map<uint32_t, int> found;
    for (size_t at = content.find("/ActualText<"); at != std::string::npos; at = content.find("/ActualText<", at + 1)) {
        const size_t start = at + 12, end = content.find('>', start);
        if (end == std::string::npos) break;
        const std::string hex = content.substr(start, end - start);
        for (size_t k = 4; k + 4 <= hex.size(); k += 4) {
            const uint32_t u = uint32_t(std::stoul(hex.substr(k, 4), nullptr, 16));
            if (u >= 0x1000) ++found[u];
        }
    }
    return found;
}

// Marked content with an ActualText entry, as the PDF reader reports it, is written again around the
// text it stands for, so that pdftotext reads the same words from ours as from the source. Other
// sequences (tags without ActualText, BMC) and a document's unbalanced EMC leave no operators. A
// property list named by a Properties resource (the page's or a form's, direct or indirect, with an
// indirect ActualText) is written inline: pdftotext reads those spans' text from ours, though it
// reads the glyphs of the source's.
TEST(PsJobs, ActualTextSpansThroughTheReaderKeepTheirText) {
    // python3-fonttools (scripts/install-deps.sh) for the system interpreter; DejaVu from fonts-dejavu-core.
    const std::string made = scratch("actualtext-made.pdf");
    std::string log;
    ASSERT_EQ(run("/usr/bin/python3 " ORVO_SOURCE_DIR "/interpreter/distiller2/tests/make_actualtext_pdf.py "
                  "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf " + made, &log), 0) << log;
    const std::string generated = readFile(made);
    std::remove(made.c_str());
    const struct {
        const char* name;
        std::string bytes;
        int spans;         // ActualText spans written
        bool wholeText;    // pdftotext of ours is the source's (else: it holds the text of every span)
    } cases[] = {
        {"a generated file", generated, 6, true},
        // 822 spans, each the text of glyphs of a Myanmar cluster (its other text takes the fonts' own
        // values, not the question here).
        {"truetype-text-libreoffice.pdf", readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/truetype-text-libreoffice.pdf"),
         822, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.bytes.size(), 500u);
        std::string pdf, error;
        {
            disttest::PsJob j(disttest::kStartupLibrary);
            pdf = j.distilPdf(c.bytes, "/CompressPages true", &error);
        }
        ASSERT_EQ(error, "");
        ASSERT_NE(pdf, "<none>");
        const std::string path = scratch("actualtext.pdf"), source = scratch("actualtext-source.pdf"),
                          qdf = scratch("actualtext-qdf.pdf");
        std::ofstream(path, std::ios::binary) << pdf;
        std::ofstream(source, std::ios::binary) << c.bytes;
        std::string out;
        EXPECT_EQ(run("qpdf --check " + path, &out), 0) << out;
        ASSERT_EQ(run("qpdf --qdf --object-streams=disable " + path + " " + qdf, &out), 0) << out;
        const std::string content = readFile(qdf);
        EXPECT_EQ(countOf(content, "/ActualText"), c.spans);
        // The subset tags are drawn at random: the counts hold whichever six capitals they are.
        std::string retagged = content;
        for (size_t at = retagged.find('+'); at != std::string::npos; at = retagged.find('+', at + 1))
            if (at >= 7 && retagged[at - 7] == '/' &&
                std::all_of(retagged.begin() + long(at - 6), retagged.begin() + long(at),
                            [](char ch) { return ch >= 'A' && ch <= 'Z'; }))
                retagged.replace(at - 6, 6, "EMCBMC");
        EXPECT_NE(retagged, content);
        for (const std::string* text : {&content, static_cast<const std::string*>(&retagged)}) {
            EXPECT_EQ(countOperator(*text, "BDC"), c.spans);
            EXPECT_EQ(countOperator(*text, "EMC"), c.spans);
            EXPECT_EQ(countOf(*text, "/MCID"), 0);
            EXPECT_EQ(countOperator(*text, "BMC"), 0);
        }
        std::string text, sourceText;
        ASSERT_EQ(run("pdftotext " + path + " - 2>/dev/null", &text), 0) << text;
        ASSERT_EQ(run("pdftotext " + source + " - 2>/dev/null", &sourceText), 0) << sourceText;
        // The source's stray EMC.
        if (sourceText.rfind("Syntax Warning", 0) == 0) sourceText.erase(0, sourceText.find('\n') + 1);
        if (c.wholeText) {
            for (const auto& [glyphs, actual] : {std::pair{"Moon", "Sun"}, {"Night", "Day"}, {"box", "crate"}}) {
                const size_t at = sourceText.find(glyphs);
                ASSERT_NE(at, std::string::npos) << glyphs;
                sourceText.replace(at, std::strlen(glyphs), actual);
            }
            EXPECT_EQ(text, sourceText);
            EXPECT_TRUE(has(text, "Hello") && has(text, "Earth") && !has(text, "World")) << text;
            EXPECT_TRUE(has(text, "one fi two")) << text;
            EXPECT_TRUE(has(text, "inside")) << text;
            // A name no resource gives is no span: its glyphs' text stays.
            EXPECT_TRUE(has(text, "kept")) << text;
        } else {
            ASSERT_EQ(run("qpdf --qdf --object-streams=disable " + source + " " + qdf, &out), 0) << out;
            const std::map<uint32_t, int> spans = spanCharactersOf(readFile(qdf)), mine = charactersOf(text);
            int total = 0;
            for (const auto& [u, n] : spans) {
                total += n;
                const auto found = mine.find(u);
                EXPECT_GE(found == mine.end() ? 0 : found->second, n) << "U+" << std::hex << u;
            }
            EXPECT_GT(total, 1000);
        }
        for (const std::string& f : {path, source, qdf}) std::remove(f.c_str());
    }
}

// Procedures bound (their numbers, nested procedures and names held in boxes) and packed, where the
// distiller reads them: CIE decoding, DeviceN tint transforms written as calculator programs, a
// transfer of the form {function pop}, and pdfmark references made inside a bound procedure.
TEST(PsJobs, BoundAndPackedProceduresAreReadWhole) {
    const std::string job =
        "%!PS\n"
        // CIE colours need a rendering dictionary: an sRGB one.
        "<< /ColorRenderingType 1 /WhitePoint [0.9505 1 1.089] /TransformPQR [{4 {pop} repeat} bind dup dup]\n"
        "  /EncodeLMN [{1 2.2 div exp} bind dup dup]\n"
        "  /MatrixLMN [3.2406 -0.9689 0.0557 -1.5372 1.8758 -0.2040 -0.4986 0.0415 1.0570] >> setcolorrendering\n"
        "true setpacking /pk {1 mul 0 add 2.2 exp} def false setpacking\n"
        "/cie { [/CIEBasedABC << /DecodeABC [ {dup 0.5 lt {0.9 mul} {0.95 mul 0.05 add} ifelse 2.2 exp} bind\n"
        "  /pk load {dup 1 gt {pop 1} if 2.2 exp} bind ]\n"
        "  /MatrixLMN [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505]\n"
        "  /WhitePoint [0.9505 1 1.089] >>] setcolorspace } bind def\n"
        "/tint { dup 1 gt {pop 1} if 0.9 mul exch 0.8 mul exch 0 0 } bind def\n"
        "true setpacking /ptint { 0.5 mul exch 0.6 mul exch 0.1 0 } def false setpacking\n"
        "/marks { [ /_objdef {extra} /type /dict /OBJ pdfmark\n"
        "  [ {extra} << /Answer 42 /Ratio 0.5 >> /PUT pdfmark\n"
        "  [ {Catalog} << /Extra {extra} >> /PUT pdfmark\n"
        "  [ /_objdef {props} /type /dict /OBJ pdfmark [ {props} << /Lang (en) >> /PUT pdfmark\n"
        "  [ /Span {props} /BDC pdfmark 0 setgray 20 185 10 10 rectfill [ /EMC pdfmark\n"
        "  [ /_objdef {fs} /type /dict /OBJ pdfmark [ {fs} << /Type /Filespec /F (f.txt) >> /PUT pdfmark\n"
        "  [ /Name (f.txt) /FS {fs} /EMBED pdfmark\n"
        "  [ /BBox [0 0 20 20] /_objdef {pic} /BP pdfmark 0 0 20 20 rectfill [ /EP pdfmark\n"
        "  [ {pic} /SP pdfmark } bind def\n"
        "/ident << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> def\n"
        "<< /PageSize [300 200] >> setpagedevice\n"
        "[ ident /pop cvx ] cvx bind settransfer 60 45 {180 mul cos exch 180 mul cos add 2 div} bind setscreen\n"
        "[/DeviceN [/SpotA /SpotB] /DeviceCMYK /tint load] setcolorspace 0.5 0.7 setcolor 20 20 120 70 rectfill\n"
        "[/DeviceN [/SpotA /SpotB] /DeviceCMYK /ptint load] setcolorspace 0.9 0.4 setcolor 160 20 120 70 rectfill\n"
        "cie 0.8 0.3 0.2 setcolor 20 110 120 70 rectfill 0.2 0.6 0.9 setcolor 160 110 120 70 rectfill\n"
        "marks showpage\n";
    std::string pdf, error;
    {
        disttest::PsJob j;
        pdf = j.distil(job, "/CompressPages false /ASCII85EncodePages false /TransferFunctionInfo /Preserve", &error);
    }
    ASSERT_EQ(error, "");
    ASSERT_NE(pdf, "<none>");
    const std::string path = scratch("bound.pdf"), source = scratch("bound.ps"), qdf = scratch("bound-qdf.pdf");
    std::ofstream(path, std::ios::binary) << pdf;
    std::ofstream(source, std::ios::binary) << job;
    EXPECT_EQ(disttest::checkPdf(path), "");
    std::string out;
    ASSERT_EQ(run("qpdf --qdf --object-streams=disable " + path + " " + qdf, &out), 0) << out;
    const std::string text = readFile(qdf);
    // The programs hold their numbers and nested procedure; the transfer is the function; the
    // references resolve to the named object, numbers beside them kept.
    for (const char* piece : {"{ dup 1 gt { pop 1 } if 0.9 mul exch 0.8 mul exch 0 0 }",
                              "{ 0.5 mul exch 0.6 mul exch 0.1 0 }", "/TR ", "/Extra 3 0 R", "/Answer 42",
                              "/Ratio 0.5", "/Span /", "/Lang (en)", "/F (f.txt)", "/EmbeddedFiles", "/Subtype /Form",
                              " Do"})
        EXPECT_TRUE(has(text, piece)) << piece << "\n" << text;
    disttest::expectPagesLikeSource(path, source, 1, 35.0);
    std::remove(qdf.c_str());
}

}  // namespace

namespace {

// Linearised jobs through the distiller's own page tree (six pages a node, so a job of 20 pages
// has intermediate nodes) and an article thread over two pages: qpdf finds the hint tables and
// the page sections right, with and without object streams.
TEST(PsJobs, LinearisedJobsOfManyPagesAndArticleThreadsPassTheCheck) {
    std::string twenty = "%!PS\n";
    for (int p = 1; p <= 20; ++p)
        twenty += "/Helvetica findfont 12 scalefont setfont 20 20 moveto (Page " + std::to_string(p) + ") show " +
                  std::to_string(p * 5) + " 40 30 30 rectfill showpage\n";
    const std::string thread =
        "%!PS\n/Helvetica findfont 12 scalefont setfont "
        "[ /Title (Story) /Rect [10 10 290 390] /ARTICLE pdfmark 20 300 moveto (One) show showpage "
        "[ /Title (Story) /Rect [10 10 290 390] /ARTICLE pdfmark 20 300 moveto (Two) show showpage "
        "20 300 moveto (Three) show showpage\n";
    const struct {
        const char* name;
        const std::string& job;
        int pages;
    } jobs[] = {{"twenty pages", twenty, 20}, {"article thread", thread, 3}};
    for (const auto& job : jobs)
        for (const char* streams : {"/Off", "/All"}) {
            SCOPED_TRACE(std::string(job.name) + " objects " + streams);
            std::string pdf, error;
            {
                disttest::PsJob j(disttest::kStartupLibrary);
                pdf = j.distil(job.job, std::string("/Optimize true /CompatibilityLevel 1.5 /CompressObjects ") + streams,
                               &error);
            }
            ASSERT_EQ(error, "");
            const std::string path = scratch("linearised.pdf");
            std::ofstream(path, std::ios::binary) << pdf;
            std::string out;
            EXPECT_EQ(run("qpdf --check-linearization " + path, &out), 0) << out;
            EXPECT_TRUE(has(out, "no linearization errors")) << out;
            EXPECT_FALSE(has(out, "WARNING")) << out;
            EXPECT_EQ(run("qpdf --show-npages " + path, &out), 0) << out;
            EXPECT_EQ(std::atoi(out.c_str()), job.pages);
            EXPECT_EQ(run("qpdf --check " + path, &out), 0) << out;
            if (std::string(job.name) == "article thread") {
                EXPECT_EQ(run("qpdf --qdf --object-streams=disable " + path + " " + scratch("qdf.pdf"), &out), 0);
                const std::string qdf = readFile(scratch("qdf.pdf"));
                EXPECT_TRUE(has(qdf, "/Type /Bead") || has(qdf, "/T ")) << "the thread's beads are written";
                std::remove(scratch("qdf.pdf").c_str());
            }
            std::remove(path.c_str());
        }
}

}  // namespace

namespace {

// The font descriptors of embedded fonts, a line for each distinct one (tests/font_descriptors.py).
std::string descriptors(const std::string& pdf) {
    std::string out;
    EXPECT_EQ(run("/usr/bin/python3 " ORVO_SOURCE_DIR "/interpreter/distiller2/tests/font_descriptors.py " + pdf, &out), 0)
        << out;
    return out;
}

std::string hexOf(const KPL::test::Bytes& bytes, size_t from, size_t to) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (size_t k = from; k < to; ++k) {
        s += kHex[bytes[k] >> 4];
        s += kHex[bytes[k] & 15];
    }
    return s;
}

// A page of "AB" in one font at each of the sizes: `font` is the font resource F1.
std::string pdfOfSizes(const std::vector<std::string>& sizes, const std::string& font, const std::string& descriptor,
                       const std::string& program) {
    std::string text;
    for (const std::string& size : sizes) text += "BT /F1 " + size + " Tf 10 " + size + " Td (AB) Tj ET ";
    return disttest::pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1400 900] /Resources << /Font << /F1 5 0 R >> "
                            ">> /Contents 4 0 R >>",
                            "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream", font,
                            descriptor, program});
}

// A font's descriptor is in its glyph space of 1000 units whatever size it is shown at: Type 1
// (written as Type 1C), a document's Type 1C and Type 42 fonts shown at 1, 24 or 800 points, or
// at all three in one job, get the descriptor of 1 point.
TEST(PsJobs, FontDescriptorsAreTheSameAtEverySize) {
    const KPL::test::Bytes otf = KPL::test::readFile("/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf");
    const KPL::test::Bytes cff = KPL::test::cffTableOf(otf);
    const KPL::test::Bytes ttf = KPL::test::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_FALSE(cff.empty()) << "fonts-urw-base35 comes with scripts/install-deps.sh";
    ASSERT_FALSE(ttf.empty()) << "fonts-dejavu-core comes with scripts/install-deps.sh";
    // Type 42 in PostScript: the sfnts in strings of at most 60000 bytes.
    std::string sfnts = "/Sfnts [";
    for (size_t at = 0; at < ttf.size(); at += 60000)
        sfnts += "<" + hexOf(ttf, at, std::min(ttf.size(), at + 60000)) + ">\n";
    sfnts += "] def /TT << /FontType 42 /FontMatrix [1 0 0 1 0 0] /FontName /DejaVuSans /Encoding 256 array dup 0 1 "
             "255 {/.notdef put dup} for pop dup 65 /A put dup 66 /B put /CharStrings << /.notdef 0 /A 36 /B 37 >> "
             "/sfnts Sfnts /FontBBox [-1.021 -0.463 1.793 1.232] /PaintType 0 >> definefont pop ";
    const std::string program(cff.begin(), cff.end());
    const auto job = [&](const std::string& kind, const std::vector<std::string>& sizes) {
        if (kind == "Type 1C")
            return pdfOfSizes(
                sizes,
                "<< /Type /Font /Subtype /Type1 /BaseFont /NimbusSans-Regular /FirstChar 65 /LastChar 66 "
                "/Widths [667 667] /FontDescriptor 6 0 R >>",
                "<< /Type /FontDescriptor /FontName /NimbusSans-Regular /Flags 32 /FontBBox [-210 -299 1032 1075] "
                "/ItalicAngle 0 /Ascent 1075 /Descent -299 /CapHeight 729 /StemV 80 /FontFile3 7 0 R >>",
                "<< /Subtype /Type1C /Length " + std::to_string(program.size()) + " >>\nstream\n" + program +
                    "\nendstream");
        std::string ps = "%!PS\n" + (kind == "Type 42" ? sfnts : std::string());
        for (const std::string& size : sizes)
            ps += (kind == "Type 42" ? "/TT" : "/Helvetica") + std::string(" findfont ") + size +
                  " scalefont setfont 10 " + size + " moveto (AB) show ";
        return ps + "showpage\n";
    };
    const struct {
        const char* kind;
        const char* box;  // the 1-point box
    } cases[] = {{"Type 1", "-210 -299 1032 1075"}, {"Type 1C", "-210 -299 1032 1075"}, {"Type 42", "-1021 -463 1793 1232"}};
    const std::vector<std::vector<std::string>> sizes = {{"1"}, {"24"}, {"800"}, {"24", "1", "800"}};
    for (const auto& c : cases) {
        std::string first;
        for (const auto& shown : sizes) {
            SCOPED_TRACE(std::string(c.kind) + " at " + shown.front() + (shown.size() > 1 ? " and others" : ""));
            std::string pdf, error;
            {
                disttest::PsJob j(disttest::kStartupLibrary);
                const std::string text = job(c.kind, shown);
                pdf = std::string(c.kind) == "Type 1C" ? j.distilPdf(text, "/EmbedAllFonts true", &error)
                                                       : j.distil(text, "/EmbedAllFonts true", &error);
            }
            ASSERT_EQ(error, "");
            const std::string path = scratch("sizes.pdf");
            std::ofstream(path, std::ios::binary) << pdf;
            const std::string found = descriptors(path);
            std::remove(path.c_str());
            EXPECT_EQ(std::count(found.begin(), found.end(), '\n'), 1) << found;
            EXPECT_TRUE(has(found, c.box)) << found;
            if (first.empty()) first = found;
            EXPECT_EQ(found, first);
        }
    }
}

}  // namespace

namespace {

// A picture begun under a clip carries it in its own content: shown again elsewhere, it is clipped
// as it was; one begun under the page's own clip carries none.
TEST(PsJobs, APictureKeepsTheClipItWasBegunUnder) {
    for (const bool clipped : {false, true}) {
        SCOPED_TRACE(clipped ? "clipped" : "page clip");
        const std::string program = std::string(clipped ? "0 0 20 20 rectclip " : "") +
                                    "[ /_objdef {p} /BBox [0 0 100 100] /BP pdfmark 0 0 50 50 rectfill [ /EP pdfmark "
                                    "initclip 100 100 translate [ {p} /SP pdfmark showpage";
        std::string pdf, error;
        {
            disttest::PsJob j;
            pdf = j.distil(program, "/CompressPages false /ASCII85EncodePages false", &error);
        }
        ASSERT_EQ(error, "");
        const std::string path = scratch(clipped ? "clipped-picture.pdf" : "picture.pdf");
        std::ofstream(path, std::ios::binary) << pdf;
        EXPECT_EQ(disttest::checkPdf(path), "");
        const size_t name = pdf.find("/Name/Fm0");
        ASSERT_NE(name, std::string::npos) << pdf;
        const size_t begin = pdf.find("stream", name), end = pdf.find("endstream", begin);
        const std::string form = pdf.substr(begin, end - begin);
        EXPECT_EQ(has(form, "0 0 20 20 re\nW n"), clipped) << form;
        EXPECT_TRUE(has(form, "0 0 50 50 re\nf")) << form;
    }
}

}  // namespace

namespace {

// A page begun under a transfer that darkens white is painted in that shade over its whole page;
// the page begun before the transfer stays white.
TEST(PsJobs, APageBegunUnderATransferShowsWhatWhiteBecomes) {
    const std::string program =
        "<< /PageSize [100 100] >> setpagedevice {pop 0.5} settransfer 0 setgray 10 10 20 20 rectfill showpage "
        "10 10 20 20 rectfill showpage";
    std::string pdf, error;
    {
        disttest::PsJob j;
        pdf = j.distil(program, "/CompressPages false /ASCII85EncodePages false /TransferFunctionInfo /Apply", &error);
    }
    ASSERT_EQ(error, "");
    const std::string path = scratch("transfer-background.pdf");
    std::ofstream(path, std::ios::binary) << pdf;
    EXPECT_EQ(disttest::checkPdf(path), "");
    EXPECT_EQ(countOf(pdf, "0 0 100 100 re f"), 1) << pdf;
    for (const bool poppler : {false, true}) {
        SCOPED_TRACE(poppler ? "pdftoppm" : "gs");
        const auto pages = poppler ? disttest::popplerPages(path, 18) : disttest::gsPages(path, 18);
        ASSERT_EQ(pages.size(), 2u);
        for (size_t n = 0; n < 2; ++n) {
            const disttest::Gray& g = pages[n];
            ASSERT_GT(g.width, 20);
            // Far from the mark, the page's own shade: white first, then half gray.
            const int corner = g.pixels[size_t(g.width) * 2 + size_t(g.width - 3)];
            if (n == 0) EXPECT_GT(corner, 245);
            else EXPECT_NEAR(corner, 128, 8);
        }
    }
    std::remove(path.c_str());
}

}  // namespace
