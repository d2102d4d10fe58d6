// Every file of the PDF suite read by the PDF reader and distilled through
// the "dist" device: no error, a file qpdf passes, and each page as pdftoppm
// renders it within a measured floor of the source's page.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "pdfcheck.h"
#include "psjob.h"

namespace {

std::string scratch(const std::string& name) { return "/tmp/distsuite-" + std::to_string(::getpid()) + "-" + name; }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each floor is the file's lowest page as measured, less about 1 dB, so that a change that
// loses or spoils marks shows. Annotations are left out on both sides: the reader paints
// only printable ones (cmyk-image-richmedia's picture is the appearance of one that is not).
// The poster's floor is low because its constant alpha is not kept: the job writes PDF 1.3,
// and the reader takes transparency only with the transparency devices, which it lacks.
// The two std14 files' unembedded fonts are the reader's base-35 substitutes, written by name
// (23.5 and 25 dB when the job had no substitutes and their text was lost).
struct SuiteCase {
    const char* file;
    double floor;  // box-4 PSNR of every page, pdftoppm on both at 72 dpi
};
const SuiteCase kSuite[] = {
    {"cff-text-dvips.pdf", 60},
    {"cjk-chinese-cid-truetype.pdf", 36.5},
    {"cjk-japanese-cid-cff-spot.pdf", 36.5},
    {"cmyk-image-richmedia.pdf", 59},
    {"flate-rgb-smask.pdf", 32},
    {"icc-indexed-image.pdf", 57.5},
    {"incremental-linearized.pdf", 44},
    {"incremental-quartz.pdf", 43},
    {"jpeg-linearized-unembedded-tt.pdf", 90},
    {"jpeg-two-images.pdf", 90},
    {"poster-icc-cmyk-smask-rtl.pdf", 19},
    {"radial-shading.pdf", 90},
    {"shading-type4-function.pdf", 58},
    {"smask-group-shading.pdf", 37},
    {"std14-helvetica-symbol.pdf", 87.5},
    {"std14-times-unembedded.pdf", 43},
    {"truetype-text-cairo.pdf", 90},
    {"truetype-text-libreoffice.pdf", 46.5},
    {"truetype-vector-figure.pdf", 38.5},
    {"type1-text-objstm.pdf", 46.5},
};

TEST(SuiteJobs, EverySuiteFileDistilsCleanAndRendersLikeItsSource) {
    for (const SuiteCase& c : kSuite) {
        SCOPED_TRACE(c.file);
        const std::string bytes = readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/" + c.file);
        ASSERT_GT(bytes.size(), 500u);
        std::string pdf, error;
        {
            disttest::PsJob j(disttest::kStartupLibrary);
            pdf = j.distilPdf(bytes, "/CompressPages true", &error);
        }
        EXPECT_EQ(error, "");
        ASSERT_NE(pdf, "<none>");
        const std::string path = scratch("out.pdf"), source = scratch("source.pdf");
        std::ofstream(path, std::ios::binary) << pdf;
        std::ofstream(source, std::ios::binary) << bytes;
        std::string log;
        EXPECT_EQ(disttest::runTool("qpdf --check " + path, &log), 0) << log;
        const auto written = disttest::popplerPages(path, 72, "-hide-annotations"),
                   expected = disttest::popplerPages(source, 72, "-hide-annotations");
        EXPECT_GT(expected.size(), 0u);
        EXPECT_EQ(written.size(), expected.size());
        for (size_t n = 0; n < written.size() && n < expected.size(); ++n) {
            const disttest::Gray &a = written[n], &b = expected[n];
            // The written media box is the source's, fractions and all: the same pixels.
            EXPECT_EQ(a.width, b.width) << "page " << n + 1;
            EXPECT_EQ(a.height, b.height) << "page " << n + 1;
            if (a.width != b.width || a.height != b.height) continue;
            const double db = disttest::psnrBox4(a, b);
            std::printf("%s page %zu: %.1f dB (%dx%d, source %dx%d)\n", c.file, n + 1, db, written[n].width,
                        written[n].height, expected[n].width, expected[n].height);
            EXPECT_GE(db, c.floor) << "page " << n + 1;
        }
        std::remove(path.c_str());
        std::remove(source.c_str());
    }
}

}  // namespace

namespace {

using disttest::pdfOf;

// A page whose content is the given stream.
std::string onePage(const std::string& content) {
    return pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Resources << >> /Contents 4 0 R >>",
                  "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"});
}

// An image the clip hides entirely paints nothing and is no error: the image operator crops
// it to an empty part, which no device is handed. Images the clip shows in part still are.
TEST(SuiteJobs, ImagesTheClipHidesEntirelyAreSkipped) {
    const std::string stencil = "BI /W 8 /H 8 /IM true /BPC 1 ID \xF0\xF0\xF0\xF0\x0F\x0F\x0F\x0F EI";
    const std::string gray = "BI /W 4 /H 4 /CS /G /BPC 8 ID " + std::string(16, '\x40') + " EI";
    const std::string masked = "BI /W 4 /H 4 /CS /RGB /BPC 8 /Mask [0 10 0 10 0 10] ID " + std::string(48, '\x80') + " EI";
    const struct {
        const char* name;
        std::string image;
    } kinds[] = {{"a stencil", stencil}, {"a gray image", gray}, {"a colour-key image", masked}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        // The clip at the lower left, the hidden image at the upper right, a visible one across the clip's edge.
        const std::string content = "0 0 0 rg 0 0 50 50 re W n\nq 30 0 0 30 60 60 cm " + k.image +
                                    " Q\nq 30 0 0 30 30 30 cm " + k.image + " Q\n";
        const std::string bytes = onePage(content);
        std::string pdf, error;
        {
            disttest::PsJob j;
            pdf = j.distilPdf(bytes, "/CompressPages false /ASCII85EncodePages false", &error);
        }
        EXPECT_EQ(error, "");
        if (!error.empty() || pdf == "<none>") continue;
        // Only the visible image is written.
        size_t images = 0;
        for (size_t at = pdf.find("BI"); at != std::string::npos; at = pdf.find("BI", at + 2)) ++images;
        for (size_t at = pdf.find("/Subtype/Image"); at != std::string::npos; at = pdf.find("/Subtype/Image", at + 2))
            ++images;
        EXPECT_EQ(images, 1u) << pdf;
        const std::string path = scratch("hidden.pdf"), source = scratch("hidden-source.pdf");
        std::ofstream(path, std::ios::binary) << pdf;
        std::ofstream(source, std::ios::binary) << bytes;
        std::string log;
        EXPECT_EQ(disttest::runTool("qpdf --check " + path, &log), 0) << log;
        const auto written = disttest::popplerPages(path, 72), expected = disttest::popplerPages(source, 72);
        ASSERT_EQ(written.size(), 1u);
        ASSERT_EQ(expected.size(), 1u);
        EXPECT_GE(disttest::psnrBox4(written[0], expected[0]), 40.0);
        std::remove(path.c_str());
        std::remove(source.c_str());
    }
}

}  // namespace

namespace {

// A PDF page's fractional media box comes back as it is, not as the reader's whole points:
// the written pages render at the source's size and look like it edge to edge.
TEST(SuiteJobs, FractionalMediaBoxesThroughTheReaderAreKept) {
    const struct {
        double width, height;
    } sizes[] = {{425.197, 99.213}, {612.4, 792.6}, {300.5, 20.6}};
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (const auto& s : sizes) {
        char box[64];
        std::snprintf(box, sizeof box, "%g %g", s.width, s.height);
        // Marks at the four corners: a page cut short or shifted loses or moves some.
        char content[256];
        std::snprintf(content, sizeof content,
                      "0 0 0 rg 0 0 3 3 re f %.3f 0 -3 3 re f 0 %.3f 3 -3 re f %.3f %.3f -3 -3 re f\n", s.width,
                      s.height, s.width, s.height);
        const std::string stream = content;
        const size_t page = objects.size() + 1;
        kids += std::to_string(page) + " 0 R ";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::string(box) +
                          "] /Resources << >> /Contents " + std::to_string(page + 1) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(std::size(sizes)) + " >>";
    const std::string bytes = pdfOf(objects);
    std::string pdf, error;
    {
        disttest::PsJob j;
        pdf = j.distilPdf(bytes, "/CompressPages false", &error);
    }
    ASSERT_EQ(error, "");
    const auto boxes = disttest::mediaBoxes(pdf);
    ASSERT_EQ(boxes.size(), std::size(sizes)) << pdf;
    for (size_t n = 0; n < boxes.size(); ++n) {
        SCOPED_TRACE("page " + std::to_string(n + 1));
        ASSERT_EQ(boxes[n].size(), 4u);
        EXPECT_NEAR(boxes[n][2], sizes[n].width, 5e-5);
        EXPECT_NEAR(boxes[n][3], sizes[n].height, 5e-5);
    }
    const std::string path = scratch("fractions.pdf"), source = scratch("fractions-source.pdf");
    std::ofstream(path, std::ios::binary) << pdf;
    std::ofstream(source, std::ios::binary) << bytes;
    std::string log;
    EXPECT_EQ(disttest::runTool("qpdf --check " + path, &log), 0) << log;
    // At 288 dpi a lost fraction of a point is a pixel or more.
    const auto written = disttest::popplerPages(path, 288), expected = disttest::popplerPages(source, 288);
    ASSERT_EQ(written.size(), std::size(sizes));
    ASSERT_EQ(expected.size(), std::size(sizes));
    for (size_t n = 0; n < written.size(); ++n) {
        SCOPED_TRACE("page " + std::to_string(n + 1));
        EXPECT_EQ(written[n].width, expected[n].width);
        EXPECT_EQ(written[n].height, expected[n].height);
        EXPECT_GE(disttest::psnrBox4(written[n], expected[n]), 40.0);
    }
    std::remove(path.c_str());
    std::remove(source.c_str());
}

}  // namespace

namespace {

// The lines of a tool's output.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Text in unembedded standard fonts, which the reader draws with its base-35 substitutes, is
// written as text in those fonts: by the document's names and unembedded, or embedded when
// EmbedBase14Fonts asks and NeverEmbed does not forbid it.
TEST(SuiteJobs, UnembeddedStandardFontsStayTextInTheirFonts) {
    const std::string content = "BT /F1 24 Tf 10 60 Td (Hello Helvetica) Tj /F2 20 Tf 0 -40 Td (Times Roman words) Tj ET";
    const std::string bytes =
        pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Resources << /Font << /F1 5 0 R /F2 6 0 R >> >> "
               "/Contents 4 0 R >>",
               "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
               "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
               "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding >>"});
    const struct {
        const char* params;
        bool helveticaEmbedded, timesEmbedded;
    } cases[] = {
        {"", false, false},
        {"/EmbedBase14Fonts true", true, true},
        {"/EmbedBase14Fonts true /NeverEmbed [/Helvetica]", false, true},
    };
    const std::string path = scratch("std14.pdf"), source = scratch("std14-source.pdf");
    std::ofstream(source, std::ios::binary) << bytes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        std::string pdf, error;
        {
            disttest::PsJob j(disttest::kStartupLibrary);
            pdf = j.distilPdf(bytes, std::string("/CompressPages true ") + c.params, &error);
        }
        ASSERT_EQ(error, "");
        ASSERT_NE(pdf, "<none>");
        std::ofstream(path, std::ios::binary) << pdf;
        std::string log;
        EXPECT_EQ(disttest::runTool("qpdf --check " + path, &log), 0) << log;
        EXPECT_EQ(disttest::runTool("pdftotext " + path + " -", &log), 0);
        for (const char* words : {"Hello Helvetica", "Times Roman words"}) EXPECT_NE(log.find(words), std::string::npos) << log;
        // pdffonts: name, type, encoding, then the emb and sub columns at 72 and 76.
        ASSERT_EQ(disttest::runTool("pdffonts " + path, &log), 0) << log;
        const std::vector<std::string> lines = linesOf(log);
        ASSERT_EQ(lines.size(), 4u) << log;
        for (const auto& [font, embedded] : {std::pair{"Helvetica", c.helveticaEmbedded}, std::pair{"Times-Roman", c.timesEmbedded}}) {
            SCOPED_TRACE(font);
            const auto line = std::find_if(lines.begin() + 2, lines.end(), [&](const std::string& l) {
                const std::string name = l.substr(0, l.find(' '));
                return name == font || (name.size() > 7 && name[6] == '+' && name.substr(7) == font);
            });
            ASSERT_NE(line, lines.end()) << log;
            ASSERT_GT(line->size(), 80u) << *line;
            if (embedded) {
                // A six-capital tag and "+", a subset of the program.
                EXPECT_EQ((*line)[6], '+') << *line;
                EXPECT_EQ(line->compare(37, 8, "Type 1C "), 0) << *line;
                EXPECT_EQ(line->compare(72, 8, "yes yes "), 0) << *line;
            } else {
                EXPECT_EQ(line->substr(0, line->find(' ')), font) << *line;
                EXPECT_EQ(line->compare(37, 7, "Type 1 "), 0) << *line;
                EXPECT_EQ(line->compare(72, 8, "no  no  "), 0) << *line;
            }
        }
        const auto written = disttest::popplerPages(path, 72), expected = disttest::popplerPages(source, 72);
        ASSERT_EQ(written.size(), 1u);
        ASSERT_EQ(expected.size(), 1u);
        const double db = disttest::psnrBox4(written[0], expected[0]);
        std::printf("%s: %.1f dB\n", c.params, db);
        EXPECT_GE(db, 35.0);
    }
    std::remove(path.c_str());
    std::remove(source.c_str());
}

}  // namespace

namespace {

// The words pdftotext finds in a file, each as often as it occurs. The Latin ligatures count as
// their letters: a glyph named "fi" is read as two letters, the same glyph mapped to U+FB01 as one.
std::map<std::string, int> wordsOf(const std::string& path) {
    std::string text;
    std::map<std::string, int> words;
    if (disttest::runTool("pdftotext -q " + path + " -", &text) != 0) return words;
    static const char* const kLigatures[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
    std::string log;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char b2 = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        if (text.compare(i, 2, "\xEF\xAC") == 0 && b2 >= 0x80 && b2 <= 0x86) {
            log += kLigatures[b2 - 0x80];
            i += 2;
        } else {
            log.push_back(text[i]);
        }
    }
    std::string w;
    for (size_t i = 0; i <= log.size(); ++i) {
        const unsigned char ch = i < log.size() ? static_cast<unsigned char>(log[i]) : ' ';
        if (ch <= 0x20) {
            if (!w.empty()) ++words[w];
            w.clear();
        } else {
            w.push_back(char(ch));
        }
    }
    return words;
}

// The text of every suite file distilled through the reader: pdftotext finds at least the share
// of the source's words that the floor gives (counted with their repeats). Text lost shows as
// fonts without a ToUnicode map, as codes no reader can name, or as glyphs written as outlines.
// What is left under 100 %: labels of the poster that the source holds twice and shows once (the
// copy the page does not show is not written; 13 of 1401 words), two runs of full-width
// punctuation of the Chinese file and three digits of the linearized one.
struct WordCase {
    const char* file;
    double floor;  // the share of the source's words found in ours
};
const WordCase kWordSuite[] = {
    {"cff-text-dvips.pdf", 0.99},
    {"cjk-chinese-cid-truetype.pdf", 0.99},
    {"cjk-japanese-cid-cff-spot.pdf", 0.99},
    {"cmyk-image-richmedia.pdf", 0.99},
    {"flate-rgb-smask.pdf", 0.99},
    {"icc-indexed-image.pdf", 0.99},
    {"incremental-linearized.pdf", 0.99},
    {"incremental-quartz.pdf", 0.99},
    {"jpeg-linearized-unembedded-tt.pdf", 0.99},
    {"jpeg-two-images.pdf", 0.99},
    {"poster-icc-cmyk-smask-rtl.pdf", 0.99},
    {"radial-shading.pdf", 0.99},
    {"shading-type4-function.pdf", 0.99},
    {"smask-group-shading.pdf", 0.99},
    {"std14-helvetica-symbol.pdf", 0.99},
    {"std14-times-unembedded.pdf", 0.99},
    {"truetype-text-cairo.pdf", 0.99},
    {"truetype-text-libreoffice.pdf", 0.99},
    {"truetype-vector-figure.pdf", 0.99},
    {"type1-text-objstm.pdf", 0.99},
};

TEST(SuiteJobs, EverySuiteFileKeepsTheWordsOfItsSource) {
    for (const WordCase& c : kWordSuite) {
        SCOPED_TRACE(c.file);
        const std::string bytes = readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/" + c.file);
        ASSERT_GT(bytes.size(), 500u);
        std::string pdf, error;
        {
            disttest::PsJob j(disttest::kStartupLibrary);
            pdf = j.distilPdf(bytes, "/CompressPages true", &error);
        }
        EXPECT_EQ(error, "");
        ASSERT_NE(pdf, "<none>");
        const std::string path = scratch("words.pdf"), source = scratch("words-source.pdf");
        std::ofstream(path, std::ios::binary) << pdf;
        std::ofstream(source, std::ios::binary) << bytes;
        const std::map<std::string, int> expected = wordsOf(source), written = wordsOf(path);
        int total = 0, found = 0;
        std::string lost;
        for (const auto& [word, count] : expected) {
            total += count;
            const auto it = written.find(word);
            const int have = it == written.end() ? 0 : std::min(count, it->second);
            found += have;
            if (have < count && lost.size() < 400) lost += word + " ";
        }
        std::printf("%s: %d of %d words\n", c.file, found, total);
        EXPECT_GE(found, c.floor * total) << "lost: " << lost;
        std::remove(path.c_str());
        std::remove(source.c_str());
    }
}

}  // namespace

namespace {

std::string readProgram(const char* path) {
    const std::string bytes = readFile(path);
    EXPECT_GT(bytes.size(), 1000u) << path << " (scripts/install-deps.sh installs it)";
    return bytes;
}

// A document's simple font with a ToUnicode map is written again with the text of that map: codes
// whose glyph names say otherwise, a ligature's letters, a code point past U+FFFF. Without the map
// the written font had none, and readers took the glyph names.
TEST(SuiteJobs, SimpleFontsKeepTheTextOfTheirToUnicodeMaps) {
    const struct {
        const char* kind;
        const char* program;
        const char* fontFile;
        const char* subtype;
    } fonts[] = {
        {"TrueType", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "FontFile2", "TrueType"},
        {"Type 1", "/usr/share/fonts/type1/urw-base35/NimbusSans-Regular.t1", "FontFile", "Type1"},
    };
    // A to U+0416, B to "fi", C to U+1D400 (a surrogate pair), D and E by a range from U+03B1.
    const std::string map =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /X def\n"
        "1 begincodespacerange <00> <FF> endcodespacerange\n"
        "3 beginbfchar <41> <0416> <42> <00660069> <43> <D835DC00> endbfchar\n"
        "1 beginbfrange <44> <45> <03B1> endbfrange\nendcmap CMapName currentdict /CMap defineresource pop end end";
    const std::string content = "BT /F1 24 Tf 10 40 Td (ABCDE) Tj ET";
    const std::string expected = "\xD0\x96" "fi" "\xF0\x9D\x90\x80" "\xCE\xB1\xCE\xB2";
    for (const auto& f : fonts) {
        SCOPED_TRACE(f.kind);
        const std::string program = readProgram(f.program);
        const std::string bytes =
            pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Resources << /Font << /F1 5 0 R >> >> "
                   "/Contents 4 0 R >>",
                   "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
                   std::string("<< /Type /Font /Subtype /") + f.subtype +
                       " /BaseFont /Sample /FirstChar 65 /LastChar 69 /Widths [600 600 600 600 600] "
                       "/Encoding /WinAnsiEncoding /FontDescriptor 6 0 R /ToUnicode 8 0 R >>",
                   std::string("<< /Type /FontDescriptor /FontName /Sample /Flags 32 /FontBBox [0 -200 1000 900] "
                               "/ItalicAngle 0 /Ascent 900 /Descent -200 /CapHeight 700 /StemV 80 /") +
                       f.fontFile + " 7 0 R >>",
                   "<< /Length " + std::to_string(program.size()) + " >>\nstream\n" + program + "\nendstream",
                   "<< /Length " + std::to_string(map.size()) + " >>\nstream\n" + map + "\nendstream"});
        std::string pdf, error;
        {
            disttest::PsJob j(disttest::kStartupLibrary);
            pdf = j.distilPdf(bytes, "/CompressPages false /ASCII85EncodePages false", &error);
        }
        ASSERT_EQ(error, "");
        ASSERT_NE(pdf, "<none>");
        const std::string path = scratch("tounicode.pdf"), source = scratch("tounicode-source.pdf");
        std::ofstream(path, std::ios::binary) << pdf;
        std::ofstream(source, std::ios::binary) << bytes;
        std::string log;
        EXPECT_EQ(disttest::runTool("qpdf --check " + path, &log), 0) << log;
        // The source reads so; the written file must read the same.
        ASSERT_EQ(disttest::runTool("pdftotext -q " + source + " -", &log), 0);
        EXPECT_NE(log.find(expected), std::string::npos) << log;
        ASSERT_EQ(disttest::runTool("pdftotext -q " + path + " -", &log), 0);
        EXPECT_NE(log.find(expected), std::string::npos) << log;
        // The text is text: a ToUnicode map of the written font, and the string shown.
        EXPECT_NE(pdf.find("/ToUnicode"), std::string::npos);
        EXPECT_NE(pdf.find("<00660069>"), std::string::npos) << "the ligature's letters";
        EXPECT_NE(pdf.find("<d835dc00>"), std::string::npos) << "the surrogate pair";
        std::remove(path.c_str());
        std::remove(source.c_str());
    }
}

// Text inside optional content goes to the distiller as text: the optional-content layer hands
// text runs on (it had no way to, and its glyphs went out as filled outlines), and text of hidden
// content is not written at all.
TEST(SuiteJobs, TextInOptionalContentStaysText) {
    const std::string content =
        "/OC /On BDC BT /F1 20 Tf 10 60 Td (Shown words) Tj ET EMC\n"
        "/OC /Off BDC BT /F1 20 Tf 10 20 Td (Hidden words) Tj ET EMC\n";
    std::string bytes =
        pdfOf({"<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [6 0 R 7 0 R] /D << /OFF [7 0 R] >> >> >>",
               "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Resources << /Font << /F1 5 0 R >> "
               "/Properties << /On 6 0 R /Off 7 0 R >> >> /Contents 4 0 R >>",
               "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
               "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
               "<< /Type /OCG /Name (on) >>", "<< /Type /OCG /Name (off) >>"});
    bytes.replace(0, 8, "%PDF-1.5");  // optional content is read from 1.5 on
    std::string pdf, error;
    {
        disttest::PsJob j(disttest::kStartupLibrary);
        pdf = j.distilPdf(bytes, "/CompressPages false /ASCII85EncodePages false", &error);
    }
    ASSERT_EQ(error, "");
    ASSERT_NE(pdf, "<none>");
    const std::string path = scratch("oc.pdf"), source = scratch("oc-source.pdf");
    std::ofstream(path, std::ios::binary) << pdf;
    std::ofstream(source, std::ios::binary) << bytes;
    std::string log;
    ASSERT_EQ(disttest::runTool("pdftotext -q " + source + " -", &log), 0);
    EXPECT_NE(log.find("Shown words"), std::string::npos) << log;
    EXPECT_EQ(log.find("Hidden"), std::string::npos) << log;
    ASSERT_EQ(disttest::runTool("pdftotext -q " + path + " -", &log), 0);
    EXPECT_NE(log.find("Shown words"), std::string::npos) << log;
    EXPECT_EQ(log.find("Hidden"), std::string::npos) << log;
    // One string in a text object, not outlines in its place.
    EXPECT_NE(pdf.find("(Shown words)Tj"), std::string::npos) << pdf;
    EXPECT_EQ(pdf.find("Hidden"), std::string::npos);
    const auto written = disttest::popplerPages(path, 72), expected = disttest::popplerPages(source, 72);
    ASSERT_EQ(written.size(), 1u);
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_GE(disttest::psnrBox4(written[0], expected[0]), 35.0);
    std::remove(path.c_str());
    std::remove(source.c_str());
}

}  // namespace


namespace {

// The fonts of pdffonts' listing: name without its subset tag and type, by line.
std::vector<std::pair<std::string, std::string>> fontsOf(const std::string& path) {
    std::string log;
    EXPECT_EQ(disttest::runTool("pdffonts " + path, &log), 0) << log;
    std::vector<std::pair<std::string, std::string>> fonts;
    const std::vector<std::string> lines = linesOf(log);
    for (size_t k = 2; k < lines.size(); ++k) {
        const std::string& l = lines[k];
        if (l.size() < 56) continue;
        std::string name = l.substr(0, l.find(' '));
        if (name.size() > 7 && name[6] == '+') name.erase(0, 7);
        std::string type = l.substr(37, 17);
        type.erase(type.find_last_not_of(' ') + 1);
        fonts.emplace_back(name, type);
    }
    return fonts;
}

// A font object that several pages name (each page with resources of its own, at sizes of its own)
// is one font of the written file: the reader loads it again for every page, and each size is
// another font record, all under the first.
TEST(SuiteJobs, FontsThePagesShareAreWrittenOnce) {
    // python3-fonttools (scripts/install-deps.sh); DejaVu from fonts-dejavu-core, Nimbus Sans from
    // fonts-urw-base35.
    const std::string made = scratch("shared-fonts-made.pdf");
    std::string log;
    ASSERT_EQ(disttest::runTool("/usr/bin/python3 " ORVO_SOURCE_DIR "/interpreter/distiller2/tests/make_shared_fonts_pdf.py "
                                "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "
                                "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf " + made, &log),
              0) << log;
    const std::string generated = readFile(made);
    std::remove(made.c_str());
    const struct {
        const char* name;
        std::string bytes;
        size_t fonts;  // written; 0: no more than the source's
    } cases[] = {
        {"a generated file", generated, 3},
        // 18 pages: SimSun on most of them, at five sizes.
        {"cjk-chinese-cid-truetype.pdf", readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/cjk-chinese-cid-truetype.pdf"), 0},
        {"cff-text-dvips.pdf", readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/cff-text-dvips.pdf"), 0},
        {"type1-text-objstm.pdf", readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/type1-text-objstm.pdf"), 0},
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
        const std::string path = scratch("shared-fonts.pdf"), source = scratch("shared-fonts-source.pdf");
        std::ofstream(path, std::ios::binary) << pdf;
        std::ofstream(source, std::ios::binary) << c.bytes;
        EXPECT_EQ(disttest::runTool("qpdf --check " + path, &log), 0) << log;
        auto ours = fontsOf(path), theirs = fontsOf(source);
        ASSERT_FALSE(ours.empty());
        const size_t written = ours.size();
        std::sort(ours.begin(), ours.end());
        EXPECT_EQ(std::adjacent_find(ours.begin(), ours.end()), ours.end()) << "a font written twice";
        for (const auto& [name, type] : ours)
            EXPECT_NE(std::find_if(theirs.begin(), theirs.end(), [&](const auto& f) { return f.first == name; }),
                      theirs.end()) << name;
        if (c.fonts) {
            EXPECT_EQ(written, c.fonts);
        } else {
            EXPECT_LE(written, theirs.size());
        }
        // Every page keeps its text in its fonts.
        const auto pages = disttest::popplerPages(path, 72), expected = disttest::popplerPages(source, 72);
        ASSERT_EQ(pages.size(), expected.size());
        for (size_t n = 0; n < pages.size(); ++n) {
            const double db = disttest::psnrBox4(pages[n], expected[n]);
            std::printf("%s page %zu: %.1f dB\n", c.name, n + 1, db);
            EXPECT_GE(db, 36.0) << "page " << n + 1;
        }
        std::remove(path.c_str());
        std::remove(source.c_str());
    }
}

}  // namespace
