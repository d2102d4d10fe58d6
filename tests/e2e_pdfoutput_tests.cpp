// End to end: suite files opened by the PDF input and written by the PDF
// output (its writer over the interpreter's job and the distiller), read
// back by qpdf and poppler-utils (scripts/install-deps.sh installs them):
// the file passes `qpdf --check`, keeps its page count and page boxes
// (`pdfinfo -box`), its outlines and links, and the options that change the file's
// structure show in it (encryption with a user password, object streams,
// linearisation).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "boxpsnr.h"
#include "imagedecode.h"
#include "jpxfixtures.h"
#include "kplerror.h"
#include "domcatalog.h"
#include "kplstring.h"
#include "objectstore.h"
#include "pdfbuilder.h"
#include "pdfinteractive.h"
#include "suitefiles.h"
#include "toolenvironment.h"
#include "tulnio.h"
#include "tulnorvo.h"

namespace TulnOrvo::e2e {
namespace {

namespace fx = KPL::test::jpx;

const std::string kSuiteDir = ORVO_TESTFILES_DIR "/pdf-suite";

// Writes the suite file through the PDF output with the options given (key,
// value; "preset" sets the preset first); the error text when it fails.
std::string writePdfFile(const std::string& path, const std::string& name, const std::string& out,
                         const std::vector<std::pair<std::string, std::string>>& options = {}) {
    try {
        KPL::shared_ptr<ITulnOrvo> root = ITulnOrvo::create({}, {}, ITulnOrvo::TempStoreLimits{});
        KPL::shared_ptr<IDocumentAssembly> assembly =
            IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(path));
        if (!assembly) return "no assembly";
        KPL::shared_ptr<IOutput> output = IOutput::create(root, eFormatPDF, nullptr);
        for (const auto& [key, value] : options) {
            if (key == "preset")
                output->setPreset(value);
            else
                output->setParameter(key, value);
        }
        output->writeAssemblyToFile(assembly, std::string_view(out));
        // ORVO_E2E_KEEP names a folder that keeps a copy of each file written, for a look.
        if (const char* keep = std::getenv("ORVO_E2E_KEEP"); keep && *keep)
            fx::writeFile(std::string(keep) + "/" + name, fx::readFile(out));
        return "";
    } catch (const KPL::IKPLError& e) {
        const KPL::KPLString text = e.getParameter(0);
        KPL::KPLSysString utf8;
        KPL::convertKPLStringToUTF8(std::u16string_view(text.data(), text.size()), utf8);
        return std::string("error: ") + e.what() + " " + std::string(utf8.data(), utf8.size());
    } catch (const std::exception& e) {
        return std::string("exception: ") + e.what();
    } catch (...) {
        return "exception";
    }
}

std::string writeSuiteFile(const std::string& name, const std::string& out,
                           const std::vector<std::pair<std::string, std::string>>& options = {}) {
    return writePdfFile(kSuiteDir + "/" + name, name, out, options);
}

// The page count and the page boxes ("Page    N MediaBox: ..." and the
// others) of `pdfinfo -box` up to the last page given.
struct CInfo {
    int status = -1;
    int pages = -1;
    std::vector<std::string> boxes;
    std::string log;
};

CInfo pdfInfo(const std::string& file, int lastPage) {
    CInfo info;
    info.status = fx::run("pdfinfo -box -f 1 -l " + std::to_string(lastPage) + " " + file, &info.log);
    std::istringstream lines(info.log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Pages:", 0) == 0) info.pages = std::stoi(line.substr(6));
        if (line.rfind("Page ", 0) == 0 && line.find("Box:") != std::string::npos) {
            // Boxes to a tenth of a point: the writer's numbers are rounded there.
            std::istringstream fields(line);
            std::string page, number, box;
            fields >> page >> number >> box;
            std::string text = number + " " + box;
            double v;
            while (fields >> v) {
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, " %.1f", std::round(v * 10) / 10 + 0.0);
                text += buffer;
            }
            info.boxes.push_back(text);
        }
    }
    return info;
}

class EndToEndPdfOutput : public ::testing::TestWithParam<std::string> {};

std::string caseName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param.substr(0, info.param.size() - 4);
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name;
}

TEST_P(EndToEndPdfOutput, DefaultOptionsKeepPagesAndBoxes) {
    const std::string name = GetParam();
    fx::TempDir dir;
    const std::string out = dir.file("out.pdf");
    ASSERT_EQ(writeSuiteFile(name, out), "");
    std::string log;
    EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
    const CInfo source = pdfInfo(kSuiteDir + "/" + name, 1000);
    const CInfo written = pdfInfo(out, 1000);
    ASSERT_EQ(written.status, 0) << written.log;
    EXPECT_EQ(written.pages, source.pages);
    EXPECT_EQ(written.boxes.size(), size_t(5 * source.pages));  // media, crop, bleed, trim and art box a page
    EXPECT_EQ(written.boxes, source.boxes);
}

// Every suite file is written whole (the RichMedia file's appearance, a
// form painting a form of its own, failed its page with undefined in
// OrvoDOMPage until DOM forms carrying SDK keys passed the glue).
std::vector<std::string> filesWrittenWhole() { return KPL::test::pdfFileNames(kSuiteDir); }

// The same annotations per page (subtypes and rectangles), page labels,
// outline, names, optional-content groups and metadata as the source, as qpdf
// reads them (tests/docsummary.py).
TEST_P(EndToEndPdfOutput, PagesAnnotationsAndCatalogAreKept) {
    const std::string name = GetParam();
    fx::TempDir dir;
    const std::string out = dir.file("out.pdf");
    ASSERT_EQ(writeSuiteFile(name, out), "");
    std::string source, written;
    ASSERT_EQ(fx::run("python3 " ORVO_SOURCE_DIR "/tests/docsummary.py " + kSuiteDir + "/" + name, &source), 0) << source;
    ASSERT_EQ(fx::run("python3 " ORVO_SOURCE_DIR "/tests/docsummary.py " + out, &written), 0) << written;
    // The writer adds its own XMP packet to a source without one.
    const std::string none = "metadata no\n", own = "metadata yes\n";
    if (source.size() >= none.size() && source.compare(source.size() - none.size(), none.size(), none) == 0 &&
        written.size() >= own.size() && written.compare(written.size() - own.size(), own.size(), own) == 0)
        written.replace(written.size() - own.size(), own.size(), none);
    EXPECT_EQ(written, source);
}

struct CPixmap {
    int width = 0, height = 0;
    std::string rgb;
};

// The pages pdftoppm renders of a file at 72 dpi, first to last.
std::vector<CPixmap> renderPages(const std::string& pdf, const std::string& prefix) {
    std::vector<CPixmap> pages;
    std::string log;
    if (fx::run("pdftoppm -r 72 " + pdf + " " + prefix, &log) != 0) return pages;
    // pdftoppm numbers its files with as many digits as the page count needs.
    for (const char* format : {"-%d.ppm", "-%02d.ppm", "-%03d.ppm"}) {
        for (int n = 1;; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, format, n);
            const std::string bytes = fx::readFile(prefix + name);
            std::istringstream in(bytes);
            std::string magic;
            int maxval = 0;
            CPixmap p;
            if (!(in >> magic >> p.width >> p.height >> maxval) || magic != "P6" || maxval != 255) break;
            const size_t size = size_t(p.width) * size_t(p.height) * 3;
            const size_t start = size_t(in.tellg()) + 1;
            if (bytes.size() < start + size) break;
            p.rgb = bytes.substr(start, size);
            pages.push_back(std::move(p));
            std::remove((prefix + name).c_str());
        }
        if (!pages.empty()) break;
    }
    return pages;
}

// PSNR in dB over the three channels after a 4 x 4 box average; 0 when the sizes differ.
double psnrBox4(const CPixmap& a, const CPixmap& b) {
    if (a.width != b.width || a.height != b.height || a.width < 4 || a.height < 4) return 0;
    double sum = 0;
    int64_t cells = 0;
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y + 4 <= a.height; y += 4)
            for (int x = 0; x + 4 <= a.width; x += 4) {
                double p = 0, q = 0;
                for (int j = 0; j < 4; ++j)
                    for (int i = 0; i < 4; ++i) {
                        const size_t at = (size_t(y + j) * size_t(a.width) + size_t(x + i)) * 3 + size_t(c);
                        p += uint8_t(a.rgb[at]);
                        q += uint8_t(b.rgb[at]);
                    }
                const double d = (p - q) / 16;
                sum += d * d;
                ++cells;
            }
    const double mse = sum / double(cells);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Every page renders in pdftoppm within 28 dB of pdftoppm on the source page.
TEST_P(EndToEndPdfOutput, PagesRenderLikeTheSource) {
    const std::string name = GetParam();
    fx::TempDir dir;
    const std::string out = dir.file("out.pdf");
    ASSERT_EQ(writeSuiteFile(name, out), "");
    const std::vector<CPixmap> source = renderPages(kSuiteDir + "/" + name, dir.file("source"));
    const std::vector<CPixmap> written = renderPages(out, dir.file("written"));
    ASSERT_FALSE(source.empty());
    ASSERT_EQ(written.size(), source.size());
    for (size_t n = 0; n < source.size(); ++n) {
        const double db = psnrBox4(written[n], source[n]);
        std::printf("%s page %zu: %.1f dB\n", name.c_str(), n + 1, db);
        EXPECT_GE(db, 28.0) << "page " << n + 1;
    }
}

TEST(EndToEndPdfOutputSuite, TheSuiteHasItsTwentyFiles) { EXPECT_EQ(filesWrittenWhole().size(), 20u); }

INSTANTIATE_TEST_SUITE_P(SuiteFiles, EndToEndPdfOutput, ::testing::ValuesIn(filesWrittenWhole()), caseName);

// One page rendered by pdftoppm at 72 dpi (binary PPM), empty when it fails.
struct CRaster {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

CRaster renderPage(const std::string& pdf, int page, fx::TempDir& dir, const std::string& name) {
    CRaster r;
    const std::string prefix = dir.file(name);
    const std::string p = std::to_string(page);
    if (fx::run("pdftoppm -r 72 -singlefile -f " + p + " -l " + p + " " + pdf + " " + prefix) != 0) return r;
    const std::string bytes = fx::readFile(prefix + ".ppm");
    std::istringstream in(bytes);
    std::string magic;
    uint32_t w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    in.get();
    const size_t at = size_t(in.tellg());
    if (magic != "P6" || maxval != 255 || !w || !h || bytes.size() - at != size_t(w) * h * 3) return r;
    r.width = w;
    r.height = h;
    r.pixels.assign(bytes.begin() + std::ptrdiff_t(at), bytes.end());
    return r;
}

// The shading files of the suite written whole by the PDF output: every page drawn by pdftoppm
// within 28 dB of pdftoppm's page of the source.
TEST(EndToEndPdfOutputSuite, ShadingFilesRenderLikeTheSource) {
    for (const char* name : {"radial-shading.pdf", "shading-type4-function.pdf", "smask-group-shading.pdf"}) {
        SCOPED_TRACE(name);
        fx::TempDir dir;
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeSuiteFile(name, out), "");
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        std::string json;
        EXPECT_EQ(fx::run("qpdf --json " + out, &json), 0);
        EXPECT_NE(json.find("\"/ShadingType\": "), std::string::npos) << "the shading kept as a shading";
        const CInfo source = pdfInfo(kSuiteDir + "/" + name, 1000);
        const CInfo written = pdfInfo(out, 1000);
        ASSERT_GT(source.pages, 0);
        ASSERT_EQ(written.pages, source.pages);
        for (int page = 1; page <= source.pages; ++page) {
            const CRaster a = renderPage(out, page, dir, "written"), b = renderPage(kSuiteDir + "/" + name, page, dir, "source");
            ASSERT_TRUE(a.width && a.width == b.width && a.height == b.height) << "page " << page;
            EXPECT_GE(orvotest::boxAveragePsnr(a.pixels, b.pixels, a.width, a.height, 3), 28.0) << "page " << page;
        }
    }
}

TEST(EndToEndPdfOutputOptions, AUserPasswordOpensTheFileAndNothingElseDoes) {
    for (const char* keyLength : {"128", "256"}) {
        SCOPED_TRACE(std::string("key length ") + keyLength);
        fx::TempDir dir;
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeSuiteFile("truetype-text-cairo.pdf", out,
                                 {{"keylength", keyLength}, {"userpassword", "user"}, {"ownerpassword", "owner"}}),
                  "");
        std::string log;
        EXPECT_EQ(fx::run("qpdf --password=user --check " + out, &log), 0) << log;
        log.clear();
        EXPECT_NE(fx::run("qpdf --check " + out, &log), 0) << log;
        log.clear();
        EXPECT_NE(fx::run("qpdf --password=wrong --check " + out, &log), 0) << log;
        log.clear();
        ASSERT_EQ(fx::run("qpdf --password=user --show-encryption " + out, &log), 0) << log;
        const bool aes256 = keyLength == std::string("256");
        EXPECT_EQ(log.find("R = 6") != std::string::npos, aes256) << log;
        EXPECT_EQ(log.find("R = 3") != std::string::npos || log.find("R = 4") != std::string::npos, !aes256) << log;
    }
}

// The outline items (qpdf's JSON) and link annotations (qpdf's expanded
// form) of a file.
std::pair<int, int> outlinesAndLinks(const fx::TempDir& dir, const std::string& file) {
    auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
        return n;
    };
    std::string json;
    EXPECT_EQ(fx::run("qpdf --json --json-key=outlines " + file, &json) & ~3, 0) << json;  // 3: warnings
    const std::string expanded = dir.file("expanded.pdf");
    std::string log;
    EXPECT_EQ(fx::run("qpdf --qdf --object-streams=disable " + file + " " + expanded, &log) & ~3, 0) << log;
    return {count(json, "\"title\":"), count(fx::readFile(expanded), "/Subtype /Link")};
}

TEST(EndToEndPdfOutputOptions, OutlinesAndLinksAreKept) {
    struct Case {
        const char* file;
        int outlines, links;  // as qpdf counts them in the source
    };
    for (const Case& c : {Case{"truetype-text-cairo.pdf", 1, 1}, Case{"flate-rgb-smask.pdf", 9, 12},
                          Case{"cjk-chinese-cid-truetype.pdf", 27, 932}}) {
        SCOPED_TRACE(c.file);
        fx::TempDir dir;
        EXPECT_EQ(outlinesAndLinks(dir, kSuiteDir + "/" + c.file), std::make_pair(c.outlines, c.links));
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeSuiteFile(c.file, out), "");
        EXPECT_EQ(outlinesAndLinks(dir, out), std::make_pair(c.outlines, c.links));
    }
}

// The rows `pdffonts` lists, each split into words, the font name without its
// subset tag; false with the tool's output when it fails.
bool pdffontsRows(const std::string& file, std::vector<std::vector<std::string>>* rows, std::string* log) {
    if (fx::run("pdffonts " + file, log) != 0) return false;
    std::istringstream lines(*log);
    std::string line;
    for (int skip = 0; skip < 2 && std::getline(lines, line); ++skip) {
    }
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string w; fields >> w;) words.push_back(w);
        if (words.empty()) continue;
        std::string& name = words[0];
        if (name.size() > 7 && name[6] == '+') name = name.substr(7);
        rows->push_back(std::move(words));
    }
    return true;
}

// Each font `pdffonts` lists, by its name without the subset tag, with its
// "emb" column ("yes" or "no").
std::map<std::string, std::string> fontEmbedding(const std::string& file) {
    std::map<std::string, std::string> fonts;
    std::vector<std::vector<std::string>> rows;
    std::string log;
    if (!pdffontsRows(file, &rows, &log)) {
        fonts["(pdffonts failed)"] = log;
        return fonts;
    }
    for (const std::vector<std::string>& words : rows)
        if (words.size() >= 6) fonts[words[0]] = words[words.size() - 5];  // emb sub uni object ID
    return fonts;
}

// Every suite file written with default options lists the source's fonts by name (the subset
// tag aside, and the CMap a Type 0 font's name ends in) with the source's embedding: each
// embedded font stays embedded, and each the source only names stays unembedded.
TEST_P(EndToEndPdfOutput, FontsKeepTheirEmbedding) {
    const std::string name = GetParam();
    // Fonts that paint nothing are not written: jpeg-linearized-unembedded-tt's Verdana shows
    // only spaces (its FirstChar and LastChar are 32).
    static const std::map<std::string, std::set<std::string>> kNotWritten = {
        {"jpeg-linearized-unembedded-tt.pdf", {"Verdana"}}};
    auto withoutCMap = [](const std::map<std::string, std::string>& fonts) {
        std::map<std::string, std::string> out;
        for (const auto& [font, emb] : fonts) {
            std::string base = font;
            for (const std::string cmap : {"-Identity-H", "-Identity-V"})
                if (base.size() > cmap.size() && base.compare(base.size() - cmap.size(), cmap.size(), cmap) == 0)
                    base.resize(base.size() - cmap.size());
            out[base] = emb;
        }
        return out;
    };
    fx::TempDir dir;
    const std::string out = dir.file("out.pdf");
    ASSERT_EQ(writeSuiteFile(name, out), "");
    std::map<std::string, std::string> source = withoutCMap(fontEmbedding(kSuiteDir + "/" + name));
    if (kNotWritten.count(name)) {
        for (const std::string& font : kNotWritten.at(name)) EXPECT_EQ(source.erase(font), 1u) << font;
    }
    EXPECT_EQ(withoutCMap(fontEmbedding(out)), source);
}

// A font the source embeds stays embedded under default options (they leave
// EmbedAllFonts off), for TrueType, Type 1 and CFF programs.
TEST(EndToEndPdfOutputOptions, FontsTheSourceEmbedsStayEmbeddedUnderDefaultOptions) {
    for (const char* file : {"truetype-text-cairo.pdf", "type1-text-objstm.pdf", "cff-text-dvips.pdf"}) {
        SCOPED_TRACE(file);
        const std::map<std::string, std::string> source = fontEmbedding(kSuiteDir + "/" + file);
        ASSERT_FALSE(source.empty());
        for (const auto& [name, emb] : source) ASSERT_EQ(emb, "yes") << name;
        fx::TempDir dir;
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeSuiteFile(file, out), "");
        EXPECT_EQ(fontEmbedding(out), source);
    }
}

// Each font `pdffonts` lists, by its name without the subset tag: its type and "emb" column.
std::map<std::string, std::string> fontKinds(const std::string& file) {
    std::map<std::string, std::string> fonts;
    std::vector<std::vector<std::string>> rows;
    std::string log;
    if (!pdffontsRows(file, &rows, &log)) {
        fonts["(pdffonts failed)"] = log;
        return fonts;
    }
    for (const std::vector<std::string>& words : rows) {
        if (words.size() < 8) continue;
        // name, type (one or two words), encoding, emb sub uni object ID
        std::string kind;
        for (size_t k = 1; k + 6 < words.size(); ++k) kind += (kind.empty() ? "" : " ") + words[k];
        fonts[words[0]] = kind + " " + words[words.size() - 5];
    }
    return fonts;
}

// The words of a text, without the codes of glyphs that have no Unicode value (an embedded font
// re-encoded gives them other codes).
std::string textWords(const std::string& t) {
    std::istringstream in(t);
    std::string all;
    for (std::string w; in >> w;) {
        std::string kept;
        for (char ch : w)
            if (static_cast<unsigned char>(ch) >= 0x20) kept += ch;
        if (!kept.empty()) all += kept + " ";
    }
    return all;
}

// The fonts `pdffonts` lists, one entry a row: the name without its subset tag (and the CMap a
// Type 0 font's name ends in), the type and the "emb" column.
std::multiset<std::string> fontRows(const std::string& file) {
    std::multiset<std::string> fonts;
    std::vector<std::vector<std::string>> rows;
    std::string log;
    if (!pdffontsRows(file, &rows, &log)) return {"(pdffonts failed) " + log};
    for (const std::vector<std::string>& words : rows) {
        if (words.size() < 8) continue;
        std::string name = words[0];
        for (const std::string cmap : {"-Identity-H", "-Identity-V"})
            if (name.size() > cmap.size() && name.compare(name.size() - cmap.size(), cmap.size(), cmap) == 0)
                name.resize(name.size() - cmap.size());
        std::string kind;
        for (size_t k = 1; k + 6 < words.size(); ++k) kind += " " + words[k];
        // An embedded Type 1 program is written as CFF.
        if (kind == " Type 1" && words[words.size() - 5] == "yes") kind = " Type 1C";
        fonts.insert(name + kind + " " + words[words.size() - 5]);
    }
    return fonts;
}

// How often each word of a text comes, the Latin ligatures (U+FB00 to U+FB06) as their letters:
// pdftotext gives "fi" for the ligature glyph of one font and U+FB01 for another's.
std::map<std::string, int> wordCounts(const std::string& t) {
    static const char* const kLetters[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
    std::map<std::string, int> counts;
    std::istringstream in(textWords(t));
    for (std::string w; in >> w;) {
        std::string plain;
        for (size_t k = 0; k < w.size(); ++k) {
            // U+FB00 to U+FB06 in UTF-8: EF AC 80 to EF AC 86.
            if (k + 2 < w.size() && uint8_t(w[k]) == 0xEF && uint8_t(w[k + 1]) == 0xAC && uint8_t(w[k + 2]) >= 0x80 &&
                uint8_t(w[k + 2]) <= 0x86) {
                plain += kLetters[uint8_t(w[k + 2]) - 0x80];
                k += 2;
            } else {
                plain += w[k];
            }
        }
        ++counts[plain];
    }
    return counts;
}

// Where the written file's fonts differ from the source's: rows of the source the output lists
// otherwise, and the rows it lists instead.
struct FontDifference {
    const char* file;
    std::vector<std::string> source, written;
};
const FontDifference kFontDifferences[] = {
    // A Type 3 font whose only text lies wholly outside the clip in force is not written: text that
    // meets no part of the clip shows nothing and uses no font, and a font no shown text uses is
    // not written. The source's F17 shows one "b" above the page (smask-group-shading) or above
    // the box of the form that shows it (poster, three times); moved inside, each is written
    // (Type3FontsAreWrittenApartAndOnlyWhenTheirTextShows).
    {"poster-icc-cmyk-smask-rtl.pdf", {"[none] Type 3 yes", "[none] Type 3 yes", "[none] Type 3 yes"}, {}},
    {"smask-group-shading.pdf", {"[none] Type 3 yes"}, {}},
};

// Every suite file with text, written with default options, lists as many fonts as the source, of the
// same names, kinds and embedding (a font that paints nothing aside, and the differences above), and
// gives at least 99 % of the words pdftotext gives for the source.
TEST_P(EndToEndPdfOutput, FontsKeepTheirKindsAndTextItsWords) {
    const std::string name = GetParam();
    fx::TempDir dir;
    // The text into a file: the tool's warnings about the document are no words of it.
    std::string log;
    ASSERT_EQ(fx::run("pdftotext " + kSuiteDir + "/" + name + " " + dir.file("source.txt"), &log), 0) << log;
    const std::map<std::string, int> expected = wordCounts(fx::readFile(dir.file("source.txt")));
    const std::string out = dir.file("out.pdf");
    ASSERT_EQ(writeSuiteFile(name, out), "");
    std::multiset<std::string> source = fontRows(kSuiteDir + "/" + name);
    // jpeg-linearized-unembedded-tt's Verdana shows only spaces (its FirstChar and LastChar are 32).
    if (name == "jpeg-linearized-unembedded-tt.pdf") {
        const auto verdana = std::find_if(source.begin(), source.end(),
                                          [](const std::string& row) { return row.rfind("Verdana ", 0) == 0; });
        ASSERT_NE(verdana, source.end());
        source.erase(verdana);
    }
    for (const FontDifference& d : kFontDifferences) {
        if (name != d.file) continue;
        for (const std::string& row : d.source) {
            const auto at = source.find(row);
            ASSERT_NE(at, source.end()) << row;
            source.erase(at);
        }
        source.insert(d.written.begin(), d.written.end());
    }
    EXPECT_EQ(fontRows(out), source);
    ASSERT_EQ(fx::run("pdftotext " + out + " " + dir.file("out.txt"), &log), 0) << log;
    const std::map<std::string, int> written = wordCounts(fx::readFile(dir.file("out.txt")));
    int total = 0, found = 0;
    std::string lost;
    for (const auto& [word, count] : expected) {
        total += count;
        const auto it = written.find(word);
        const int have = it == written.end() ? 0 : std::min(count, it->second);
        found += have;
        if (have < count && lost.size() < 400) lost += word + " ";
    }
    std::printf("%s: %d of %d words\n", name.c_str(), found, total);
    EXPECT_GE(found, 0.99 * total) << "lost: " << lost;
}

// A source's CID fonts come out as Type 0 fonts over embedded CIDFonts of the source's kind, and
// the text is the source's: a CID-keyed CFF program keeps its own CIDs (they are not cut to its
// glyph count) and its glyphs' widths.
TEST(EndToEndPdfOutputOptions, CidFontsStayCidFontsWithTheSourcesText) {
    struct Case {
        const char* file;
        std::vector<std::pair<std::string, std::string>> fonts;  // name prefix, type and emb
    } cases[] = {
        {"cjk-japanese-cid-cff-spot.pdf", {{"HaranoAjiGothic-Medium", "CID Type 0C yes"}}},
        {"cjk-chinese-cid-truetype.pdf", {{"SimHei", "CID TrueType yes"}, {"KaiTi", "CID TrueType yes"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fx::TempDir dir;
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeSuiteFile(c.file, out), "");
        const std::map<std::string, std::string> kinds = fontKinds(out);
        for (const auto& [prefix, kind] : c.fonts) {
            int found = 0;
            for (const auto& [name, k] : kinds)
                if (name.rfind(prefix, 0) == 0) {
                    EXPECT_EQ(k, kind) << name;
                    ++found;
                }
            EXPECT_EQ(found, 1) << prefix;
        }
        std::string text, own;
        ASSERT_EQ(fx::run("pdftotext " + out + " -", &text), 0);
        ASSERT_EQ(fx::run("pdftotext " + kSuiteDir + "/" + c.file + " -", &own), 0);
        // The same words; pdftotext may take the columns of an index in another order.
        auto sorted = [](const std::string& t) {
            std::istringstream in(textWords(t));
            std::vector<std::string> w;
            for (std::string x; in >> x;) w.push_back(x);
            std::sort(w.begin(), w.end());
            return w;
        };
        EXPECT_EQ(sorted(text), sorted(own));
    }
}

// The fonts a source leaves unembedded, which the reader draws with substitutes, are written by
// their own names and not embedded, of the source's type; asked to embed the standard fonts, the
// output embeds their substitutes.
TEST(EndToEndPdfOutputOptions, FontsTheSourceNamesStayByName) {
    for (const char* file : {"std14-times-unembedded.pdf", "std14-helvetica-symbol.pdf"}) {
        SCOPED_TRACE(file);
        const std::map<std::string, std::string> source = fontKinds(kSuiteDir + "/" + file);
        ASSERT_FALSE(source.empty());
        fx::TempDir dir;
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeSuiteFile(file, out), "");
        EXPECT_EQ(fontKinds(out), source);
        std::string text, own;
        ASSERT_EQ(fx::run("pdftotext " + out + " -", &text), 0);
        ASSERT_EQ(fx::run("pdftotext " + kSuiteDir + "/" + file + " -", &own), 0);
        EXPECT_EQ(textWords(text), textWords(own));
        const std::string embedded = dir.file("embedded.pdf");
        ASSERT_EQ(writeSuiteFile(file, embedded, {{"embedfonts", "true"}, {"embedbase14fonts", "true"}}), "");
        const std::map<std::string, std::string> all = fontEmbedding(embedded);
        ASSERT_EQ(all.size(), source.size());
        for (const auto& [name, emb] : all) EXPECT_EQ(emb, "yes") << name;
    }
}

// The CID CFF font of the Japanese file comes through the DOM's CID road as a
// known-ordering CID font: it stays embedded, and its text shows the source's
// glyphs (by name, or with the ordering's CIDs taken for glyph indices, every
// glyph was .notdef, yet the page scored 27.8 dB: its text is small).
TEST(EndToEndPdfOutputOptions, AKnownOrderingCidFontStaysEmbeddedWithItsGlyphs) {
    const std::string file = "cjk-japanese-cid-cff-spot.pdf";
    const std::map<std::string, std::string> source = fontEmbedding(kSuiteDir + "/" + file);
    ASSERT_EQ(source.size(), 3u);
    fx::TempDir dir;
    const std::string out = dir.file("out.pdf");
    ASSERT_EQ(writeSuiteFile(file, out), "");
    const std::map<std::string, std::string> written = fontEmbedding(out);
    EXPECT_EQ(written.size(), source.size());
    for (const auto& [name, emb] : written) EXPECT_EQ(emb, "yes") << name;
    const std::vector<CPixmap> a = renderPages(kSuiteDir + "/" + file, dir.file("source"));
    const std::vector<CPixmap> b = renderPages(out, dir.file("written"));
    ASSERT_EQ(a.size(), 6u);
    ASSERT_EQ(b.size(), a.size());
    for (size_t n = 0; n < a.size(); ++n) EXPECT_GE(psnrBox4(b[n], a[n]), 40.0) << "page " << n + 1;
}

TEST(EndToEndPdfOutputOptions, CompressedObjectsAtPdf15GiveObjectStreams) {
    struct Case {
        const char* version;
        const char* compress;
        bool streams;
    };
    for (const Case& c : {Case{"1.5", "true", true}, Case{"1.5", "false", false}, Case{"1.4", "true", false}}) {
        SCOPED_TRACE(std::string(c.version) + " compressobjects " + c.compress);
        fx::TempDir dir;
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeSuiteFile("truetype-text-cairo.pdf", out, {{"pdfversion", c.version}, {"compressobjects", c.compress}}),
                  "");
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        const std::string bytes = fx::readFile(out);
        EXPECT_EQ(bytes.find("/ObjStm") != std::string::npos, c.streams);
    }
}

TEST(EndToEndPdfOutputOptions, TheWebPresetIsLinearized) {
    fx::TempDir dir;
    const std::string out = dir.file("out.pdf");
    ASSERT_EQ(writeSuiteFile("truetype-text-cairo.pdf", out, {{"preset", "Web"}}), "");
    std::string log;
    EXPECT_EQ(fx::run("qpdf --check-linearization " + out, &log), 0) << log;
    log.clear();
    EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
}

// A base file of two pages with a cross-reference table, an annotation on the first.
std::string generatedBase() {
    const char* objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << >> /Annots [7 0 R] >>",
        "<< /Length 26 >>\nstream\n0 0 1 rg 20 20 90 90 re f\nendstream",
        "<< /Producer (base) >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Contents 4 0 R >>",
        "<< /Type /Annot /Subtype /Square /Rect [120 120 180 180] /C [1 0 0] >>",
    };
    std::string s = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < 7; ++i) {
        offsets.push_back(s.size());
        s += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = s.size();
    s += "xref\n0 8\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        s += line;
    }
    return s + "trailer\n<< /Size 8 /Root 1 0 R /Info 5 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// A square annotation in a store of its own (DOM units on the page box).
KPL::shared_ptr<IAnnotation> squareAnnotation(const KPL::shared_ptr<ITulnOrvo>& root, const PDFBox& page) {
    const PDFRect box{page.left, page.bottom, page.top, page.right};
    KPL::IKPLClassFactory* f = root.get();
    KPL::shared_ptr<IPDFDictionary> d = IPDFDictionary::create(f, 0);
    d->put("Type", IPDFName::create(f, "Annot"));
    d->put("Subtype", IPDFName::create(f, "Square"));
    KPL::shared_ptr<IPDFArray> rect = IPDFArray::create(0, false);
    for (double v : {box.left + 10, box.bottom + 10, box.left + 40, box.bottom + 40}) rect->append(IPDFReal::create(v));
    d->put("Rect", rect);
    KPL::shared_ptr<IPDFArray> colour = IPDFArray::create(0, false);
    for (double v : {0.0, 0.6, 0.0}) colour->append(IPDFReal::create(v));
    d->put("C", colour);
    auto store = KPL::makeObject<CObjectStore>(f, 1);
    store->setRoot(d, nullptr);
    auto catalog = KPL::createInstance<KPL::IDOMCatalog>(f, KPL::DOMClassID::CDOMCatalog);
    return IAnnotation::createFromStore(root, catalog, store, box, 1.0f);
}

// The base file written as an update through the PDF output, its first page
// edited with an annotation added; the error text when it fails.
std::string writeUpdate(const std::string& base, const std::string& out, bool edit) {
    try {
        KPL::shared_ptr<ITulnOrvo> root = ITulnOrvo::create({}, {}, ITulnOrvo::TempStoreLimits{});
        KPL::shared_ptr<IDocumentAssembly> assembly =
            IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(base));
        if (!assembly) return "no assembly";
        if (edit) {
            KPL::shared_ptr<IPage> page = assembly->getDocument(0)->getPage(0);
            page->edit();
            page->addAnnotation(squareAnnotation(root, page->getMediaBox()));
        }
        KPL::shared_ptr<IOutput> output = IOutput::create(root, eFormatPDF, nullptr);
        output->setParameter("incrementaloutput", "true");
        output->writeAssemblyToFile(assembly, std::string_view(out));
        return "";
    } catch (const KPL::IKPLError& e) {
        const KPL::KPLString text = e.getParameter(0);
        KPL::KPLSysString utf8;
        KPL::convertKPLStringToUTF8(std::u16string_view(text.data(), text.size()), utf8);
        return std::string("error: ") + e.what() + " " + std::string(utf8.data(), utf8.size());
    } catch (const std::exception& e) {
        return std::string("exception: ") + e.what();
    }
}

// The objects `qpdf --show-xref` lists as written at or after an offset.
std::set<int> listedFrom(const std::string& xref, int64_t from) {
    std::set<int> out;
    const std::regex line("(\\d+)/(\\d+): uncompressed; offset = (\\d+)");
    for (auto it = std::sregex_iterator(xref.begin(), xref.end(), line); it != std::sregex_iterator(); ++it)
        if (std::stoll((*it)[3]) >= from) out.insert(std::stoi((*it)[1]));
    return out;
}

// The elements of the first /Annots array of an object as qpdf shows it: references and dictionaries.
size_t annotsElements(const std::string& object) {
    const size_t at = object.find("/Annots [");
    if (at == std::string::npos) return 0;
    size_t count = 0;
    int depth = 0;
    for (size_t i = at + 9; i < object.size(); ++i) {
        if (object.compare(i, 2, "<<") == 0) {
            if (depth++ == 0) ++count;
            ++i;
        } else if (object.compare(i, 2, ">>") == 0) {
            --depth;
            ++i;
        } else if (object[i] == '[') {
            ++depth;
        } else if (object[i] == ']') {
            if (depth-- == 0) break;
        } else if (depth == 0 && object[i] == 'R') {
            ++count;
        }
    }
    return count;
}

// The command's status, its output alone in the log.
int runFresh(const std::string& command, std::string& log) {
    log.clear();
    return fx::run(command, &log);
}

int trailerNumber(const std::string& bytes, const std::string& key) {
    const size_t at = bytes.rfind("/" + key + " ");
    return at == std::string::npos ? -1 : std::atoi(bytes.c_str() + at + key.size() + 2);
}

// "incrementaloutput" through the interpreter's job: the source's bytes
// first and unchanged, then only the edited page, its new annotation, the
// page tree, the catalog and Info under their own numbers, with a section
// that points back to the source's last one in its form.
TEST(EndToEndPdfOutputOptions, IncrementalOutputAppendsOnlyTheChangedObjects) {
    struct Case {
        const char* name;
        bool edit;
    };
    for (const Case& c : {Case{"incremental-quartz.pdf", true}, Case{"generated", true}, Case{"generated", false},
                          Case{"type1-text-objstm.pdf", true}, Case{"incremental-linearized.pdf", true}}) {
        SCOPED_TRACE(std::string(c.name) + (c.edit ? " edited" : " unedited"));
        fx::TempDir dir;
        std::string base = kSuiteDir + "/" + c.name;
        if (std::string(c.name) == "generated") {
            base = dir.file("base.pdf");
            fx::writeFile(base, generatedBase());
        }
        const std::string source = fx::readFile(base);
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeUpdate(base, out, c.edit), "");
        const std::string bytes = fx::readFile(out);
        ASSERT_GT(bytes.size(), source.size());
        ASSERT_EQ(bytes.compare(0, source.size(), source), 0) << "the source's bytes come first, unchanged";
        const size_t at = source.rfind("startxref");
        ASSERT_NE(at, std::string::npos);
        const int64_t previous = std::atoll(source.c_str() + at + 9);
        const bool stream = source.compare(size_t(previous), 4, "xref") != 0;
        const std::string update = bytes.substr(source.size());
        EXPECT_NE(update.find("/Prev " + std::to_string(previous)), std::string::npos) << update.substr(0, 2000);
        EXPECT_EQ(update.find("\nxref\n") == std::string::npos, stream) << "the section in the source's form";
        std::string log;
        EXPECT_EQ(runFresh("qpdf --check " + out, log), 0) << log;
        EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
        // Only the pages, their tree, the catalog, Info and objects new to the file.
        const int size = trailerNumber(source, "Size");
        ASSERT_GT(size, 1);
        ASSERT_EQ(runFresh("qpdf --show-xref " + out, log), 0) << log;
        const std::set<int> listed = listedFrom(log, int64_t(source.size()));
        std::set<int> allowed = {trailerNumber(source, "Root"), trailerNumber(source, "Info")};
        ASSERT_EQ(runFresh("qpdf --show-object=" + std::to_string(trailerNumber(source, "Root")) + " " + base, log), 0);
        const size_t pages = log.find("/Pages ");
        ASSERT_NE(pages, std::string::npos) << log;
        allowed.insert(std::atoi(log.c_str() + pages + 7));
        ASSERT_EQ(runFresh("qpdf --show-pages " + base, log), 0) << log;
        // The page tree is written again, so every page takes its new Parent under its own number.
        const int firstPage = std::atoi(log.c_str() + log.find("page 1: ") + 8);
        const std::regex page("page \\d+: (\\d+) \\d+ R");
        std::vector<int> basePages;
        size_t firstAnnots = 0;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), page); it != std::sregex_iterator(); ++it)
            basePages.push_back(std::stoi((*it)[1]));
        // The packer writes the pages' annotations again under their own numbers.
        for (int n : basePages) {
            allowed.insert(n);
            ASSERT_EQ(runFresh("qpdf --show-object=" + std::to_string(n) + " " + base, log), 0);
            const size_t annots = log.find("/Annots [");
            if (annots == std::string::npos) continue;
            if (n == firstPage) firstAnnots = annotsElements(log);
            const std::string list = log.substr(annots + 9, log.find(']', annots) - annots - 9);
            const std::regex ref("(\\d+) \\d+ R");
            for (auto it = std::sregex_iterator(list.begin(), list.end(), ref); it != std::sregex_iterator(); ++it)
                allowed.insert(std::stoi((*it)[1]));
        }
        for (int n : listed) EXPECT_TRUE(allowed.count(n) || n >= size) << "object " << n << " in the update";
        if (c.edit) {
            EXPECT_TRUE(listed.count(firstPage)) << "the edited page keeps its number";
            ASSERT_EQ(runFresh("qpdf --show-object=" + std::to_string(firstPage) + " " + out, log), 0);
            EXPECT_EQ(annotsElements(log), firstAnnots + 1) << "the added annotation joins the page: " << log;
        }
        // Every page renders like the source's: the pages kept exactly, the
        // edited one within 28 dB (a small square added).
        const std::vector<CPixmap> a = renderPages(base, dir.file("source"));
        const std::vector<CPixmap> b = renderPages(out, dir.file("written"));
        ASSERT_FALSE(a.empty());
        ASSERT_EQ(b.size(), a.size());
        for (size_t n = 0; n < a.size(); ++n) EXPECT_GE(psnrBox4(b[n], a[n]), n == 0 && c.edit ? 28.0 : 90.0)
                << "page " << n + 1;
    }
}

// A base file whose last cross-reference section is not where its
// startxref says cannot be extended: the writer says so rather than append
// an update that points at nothing.
TEST(EndToEndPdfOutputOptions, ABrokenCrossReferenceRefusesTheUpdate) {
    fx::TempDir dir;
    for (const std::string& damaged : {std::string(ORVO_TESTFILES_DIR "/pdf-damaged/bad-startxref--truetype-text-cairo.pdf"),
                                       std::string("moved")}) {
        SCOPED_TRACE(damaged);
        std::string base = damaged;
        if (damaged == "moved") {
            std::string bytes = generatedBase();
            const size_t at = bytes.rfind("startxref\n");
            bytes = bytes.substr(0, at) + "startxref\n" + std::to_string(std::atoll(bytes.c_str() + at + 10) - 7) + "\n%%EOF\n";
            base = dir.file("moved.pdf");
            fx::writeFile(base, bytes);
        }
        const std::string out = dir.file("out.pdf");
        const std::string error = writeUpdate(base, out, true);
        EXPECT_NE(error.find("cross-reference"), std::string::npos) << error;
    }
}

// Each font `pdffonts` lists, by its name without the subset tag: its encoding and "uni" column
// (one entry per font object: a name may come more than once).
std::vector<std::pair<std::string, std::string>> fontUnicode(const std::string& file) {
    std::vector<std::pair<std::string, std::string>> fonts;
    std::vector<std::vector<std::string>> rows;
    std::string log;
    if (!pdffontsRows(file, &rows, &log)) return {{"(pdffonts failed)", log}};
    for (const std::vector<std::string>& words : rows)
        if (words.size() >= 8) fonts.emplace_back(words[0], words[words.size() - 6] + " " + words[words.size() - 3]);
    return fonts;
}

// The characters of the Myanmar block (U+1000 to U+109F) a UTF-8 text holds, sorted: the order
// the reader takes them in depends on the line breaks it finds.
std::string myanmarCharacters(const std::string& t) {
    std::vector<std::string> all;
    for (size_t i = 0; i + 2 < t.size(); ++i) {
        const auto b0 = static_cast<unsigned char>(t[i]), b1 = static_cast<unsigned char>(t[i + 1]);
        if (b0 == 0xE1 && b1 >= 0x80 && b1 <= 0x82) {
            all.push_back(t.substr(i, 3));
            i += 2;
        }
    }
    std::sort(all.begin(), all.end());
    std::string joined;
    for (const std::string& c : all) joined += c;
    return joined;
}

// The Unicode values the source's ToUnicode maps give the reader's glyphs reach the written
// fonts: a font whose glyph names give no text (the Myanmar fonts, named "g104" and the like)
// carries a ToUnicode map, one whose names are the standard ones may take a standard encoding
// instead, and the text read back is the source's. The source's Myanmar clusters are also spans
// with an ActualText, which the written content does not keep: its characters are compared with
// those the source's fonts give without the spans (qdf form, the key renamed in place).
TEST(EndToEndPdfOutputOptions, TrueTypeFontsKeepTheTextOfTheSourcesToUnicode) {
    struct Case {
        const char* file;
        int lastPlainPage;  // the pages up to here hold no ActualText spans
        bool myanmar;
        std::vector<std::string> mapped;  // fonts whose glyph names give no text
    } cases[] = {
        {"truetype-text-cairo.pdf", 0, false, {}},
        {"truetype-text-libreoffice.pdf", 1, true, {"Padauk-Regular", "PadaukBook-Regular", "Padauk-Bold", "PadaukBook-Bold"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string source = kSuiteDir + "/" + c.file;
        fx::TempDir dir;
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeSuiteFile(c.file, out), "");
        std::set<std::string> withMap;
        for (const auto& [name, kind] : fontUnicode(source))
            if (kind.size() > 4 && kind.substr(kind.size() - 4) == " yes") withMap.insert(name);
        ASSERT_FALSE(withMap.empty());
        std::set<std::string> seen;
        for (const auto& [name, kind] : fontUnicode(out)) {
            if (!withMap.count(name)) continue;
            seen.insert(name);
            const bool mapped = kind.size() > 4 && kind.substr(kind.size() - 4) == " yes";
            if (std::find(c.mapped.begin(), c.mapped.end(), name) != c.mapped.end())
                EXPECT_TRUE(mapped) << name << " " << kind;
            else
                EXPECT_TRUE(mapped || kind == "MacRoman no" || kind == "WinAnsi no") << name << " " << kind;
        }
        EXPECT_EQ(seen, withMap);
        const std::string pages = c.lastPlainPage ? " -l " + std::to_string(c.lastPlainPage) : "";
        std::string text, own;
        ASSERT_EQ(fx::run("pdftotext" + pages + " " + out + " -", &text), 0);
        ASSERT_EQ(fx::run("pdftotext" + pages + " " + source + " -", &own), 0);
        EXPECT_EQ(textWords(text), textWords(own));
        if (!c.myanmar) continue;
        // The ActualText spans travel with the page: the Myanmar text reads back as the source's.
        ASSERT_EQ(fx::run("pdftotext " + out + " -", &text), 0);
        ASSERT_EQ(fx::run("pdftotext " + source + " -", &own), 0);
        EXPECT_GT(myanmarCharacters(own).size(), 3000u);
        EXPECT_TRUE(myanmarCharacters(text) == myanmarCharacters(own))
            << "the Myanmar characters read back differ from the source's";
        // Without the spans on either side, the glyphs' own text (the rebuilt fonts' ToUnicode maps)
        // reads back as the source's glyphs'.
        size_t spans[2] = {0, 0};
        std::string texts[2];
        const std::string files[2] = {source, out};
        for (int k = 0; k < 2; ++k) {
            const std::string qdf = dir.file("qdf.pdf"), plain = dir.file("plain.pdf");
            std::string log;
            ASSERT_EQ(fx::run("qpdf --qdf --object-streams=disable " + files[k] + " " + qdf, &log), 0) << log;
            std::string bytes = fx::readFile(qdf);
            for (size_t at = bytes.find("/ActualText"); at != std::string::npos; at = bytes.find("/ActualText", at)) {
                bytes.replace(at, 11, "/ActualTexx");
                ++spans[k];
            }
            fx::writeFile(plain, bytes);
            ASSERT_EQ(fx::run("pdftotext " + plain + " -", &texts[k]), 0);
        }
        EXPECT_GT(spans[0], 0u);
        EXPECT_EQ(spans[1], spans[0]);
        const std::string ours = myanmarCharacters(texts[1]), theirs = myanmarCharacters(texts[0]);
        EXPECT_GT(theirs.size(), 3000u);
        EXPECT_EQ(ours.size(), theirs.size());
        EXPECT_TRUE(ours == theirs) << "the Myanmar characters of the glyphs read back differ from the source's";
    }
}

// Marked content goes through the DOM with its property lists: ActualText spans, inline or named
// by a Properties resource of the page or a form, are written again around their text, inline
// where they hold no reference, so that pdftotext reads the spans' text from the written file. A
// name no resource gives marks no span; an indirect ActualText is written as a Properties resource
// (which pdftotext reads the glyphs of, as it does the source's).
TEST(EndToEndPdfOutputOptions, ActualTextSpansTravelThroughTheDom) {
    fx::TempDir dir;
    const std::string source = dir.file("actualtext.pdf"), out = dir.file("out.pdf");
    std::string log;
    // python3-fonttools (scripts/install-deps.sh); DejaVu from fonts-dejavu-core.
    ASSERT_EQ(fx::run("/usr/bin/python3 " ORVO_SOURCE_DIR "/interpreter/distiller2/tests/make_actualtext_pdf.py "
                      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf " + source, &log), 0) << log;
    ASSERT_EQ(writePdfFile(source, "actualtext.pdf", out), "");
    EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
    std::string text;
    ASSERT_EQ(fx::run("pdftotext " + out + " - 2>/dev/null", &text), 0);
    for (const char* word : {"Hello", "Earth", "one fi two", "plain", "inside", "crate", "Sun", "Night", "kept"})
        EXPECT_NE(text.find(word), std::string::npos) << word << "\n" << text;
    for (const char* word : {"World", "box", "Moon"}) EXPECT_EQ(text.find(word), std::string::npos) << word << "\n" << text;
}

// The suite's Type 3 fonts through the PDF output stay Type 3 fonts, each embedded (its glyph
// descriptions captured again); the source's repeated font objects come out once.
TEST(EndToEndPdfOutputOptions, Type3FontsStayType3Fonts) {
    auto type3 = [](const std::string& file, int* embedded) {
        std::vector<std::vector<std::string>> rows;
        std::string log;
        int n = 0;
        *embedded = 0;
        if (!pdffontsRows(file, &rows, &log)) return -1;
        for (const std::vector<std::string>& words : rows)
            if (words.size() >= 8 && words[1] == "Type" && words[2] == "3") {
                ++n;
                if (words[words.size() - 5] == "yes") ++*embedded;
            }
        return n;
    };
    for (const char* file : {"smask-group-shading.pdf", "poster-icc-cmyk-smask-rtl.pdf"}) {
        SCOPED_TRACE(file);
        int sourceEmbedded = 0, outEmbedded = 0;
        const int source = type3(kSuiteDir + "/" + file, &sourceEmbedded);
        ASSERT_GT(source, 0);
        fx::TempDir dir;
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeSuiteFile(file, out), "");
        const int written = type3(out, &outEmbedded);
        std::printf("%s: %d Type 3 fonts, the source %d\n", file, written, source);
        // Fonts the source repeats object by object (one a form) come out once.
        EXPECT_GE(written, 1);
        EXPECT_LE(written, source);
        EXPECT_EQ(outEmbedded, written);
    }
}

// The text of the suite's Type 3 fonts reads back as the source's: their glyphs are named "a97"
// and the like, the code each stands at, so the written fonts name them by those codes' values.
// smask-group-shading holds only Type 3 text; the poster shows the same figures among its other
// text, whose words are counted. (Each figure's lone "b" of another Type 3 font lies wholly
// outside the page or the form's box: it is not written, though pdftotext reads the poster's.)
TEST(EndToEndPdfOutputOptions, Type3TextReadsBackAsTheSources) {
    auto words = [](const std::string& t) {
        std::map<std::string, int> n;
        std::istringstream in(textWords(t));
        for (std::string w; in >> w;) ++n[w];
        return n;
    };
    fx::TempDir dir;
    std::string text, own;
    const std::string figure = dir.file("figure.pdf");
    ASSERT_EQ(writeSuiteFile("smask-group-shading.pdf", figure), "");
    ASSERT_EQ(fx::run("pdftotext " + figure + " -", &text), 0);
    ASSERT_EQ(fx::run("pdftotext " + kSuiteDir + "/smask-group-shading.pdf -", &own), 0);
    EXPECT_EQ(textWords(text), textWords(own));
    std::string log;
    EXPECT_EQ(fx::run("qpdf --check " + figure, &log), 0) << log;
    const std::map<std::string, int> type3Words = words(own);
    ASSERT_EQ(type3Words.size(), 10u);
    const std::string poster = dir.file("poster.pdf");
    ASSERT_EQ(writeSuiteFile("poster-icc-cmyk-smask-rtl.pdf", poster), "");
    EXPECT_EQ(fx::run("qpdf --check " + poster, &log), 0) << log;
    ASSERT_EQ(fx::run("pdftotext " + poster + " -", &text), 0);
    ASSERT_EQ(fx::run("pdftotext " + kSuiteDir + "/poster-icc-cmyk-smask-rtl.pdf -", &own), 0);
    const std::map<std::string, int> ours = words(text), theirs = words(own);
    for (const auto& [word, count] : type3Words) {
        SCOPED_TRACE(word);
        ASSERT_GT(theirs.count(word), 0u);
        EXPECT_EQ(ours.count(word) ? ours.at(word) : 0, theirs.at(word));
    }
}

// Two Type 3 fonts of a page, each showing one "a" (a square and a triangle at their own font
// matrices), are written as two fonts while both show on the page. Text that lies wholly outside
// the clip in force (the page) shows nothing and uses no font, and a font no shown text uses is
// not written: the second font shown only above the page leaves one Type 3 font, as the suite's
// F17 does (kFontDifferences).
TEST(EndToEndPdfOutputOptions, Type3FontsAreWrittenApartAndOnlyWhenTheirTextShows) {
    auto file = [](int y) {
        pdftest::PdfBuilder b;
        b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R "
                    "/Resources << /Font << /F1 5 0 R /F2 6 0 R >> >> >>");
        b.stream(4, "", "0 g BT /F1 20 Tf 10 10 Td (a) Tj ET BT /F2 20 Tf 100 " + std::to_string(y) +
                            " Td (a) Tj ET\n");
        const std::string encoding = " /Encoding << /Type /Encoding /Differences [97 /a] >> /FirstChar 97 /LastChar 97";
        b.object(5, "<< /Type /Font /Subtype /Type3 /FontMatrix [0.01 0 0 0.01 0 0] /FontBBox [0 0 100 100] "
                    "/CharProcs << /a 7 0 R >> /Widths [100]" + encoding + " >>");
        b.object(6, "<< /Type /Font /Subtype /Type3 /FontMatrix [0.02 0 0 0.02 0 0] /FontBBox [0 0 100 100] "
                    "/CharProcs << /a 8 0 R >> /Widths [100]" + encoding + " >>");
        b.stream(7, "", "100 0 0 0 100 100 d1 0 0 100 100 re f\n");
        b.stream(8, "", "100 0 0 0 100 100 d1 0 0 m 100 0 l 50 100 l f\n");
        b.trailer = "/Root 1 0 R";
        return b.build();
    };
    const struct {
        const char* name;
        int y;  // where F2's "a" stands; 40 points tall
        int fonts;
    } cases[] = {{"both on the page", 10, 2}, {"the second above the page", 150, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fx::TempDir dir;
        const std::string source = dir.file("type3.pdf"), out = dir.file("out.pdf");
        fx::writeFile(source, file(c.y));
        ASSERT_EQ(writePdfFile(source, "type3.pdf", out), "");
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        std::vector<std::vector<std::string>> rows;
        ASSERT_TRUE(pdffontsRows(out, &rows, &log)) << log;
        int type3 = 0;
        for (const std::vector<std::string>& words : rows)
            if (words.size() >= 8 && words[1] == "Type" && words[2] == "3") ++type3;
        EXPECT_EQ(type3, c.fonts);
    }
}

// A page's CMYK TIFF at 72 dpi by gs's tiff32nc device, anti-aliased as the tool's render below.
void gsCmykPages(const std::string& pdf, const std::string& pattern, std::string* log) {
    fx::run("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=tiff32nc -dGraphicsAlphaBits=4 -dTextAlphaBits=4 -r72 -o " +
                pattern + " " + pdf,
            log);
}

// The PSNR of two 8-bit CMYK pages over their common area after a 4 x 4 box average; 0 when
// either is no such page or their sizes differ by more than the pixel each rounds its own way.
double cmykPsnr(const tooltest::CDecodedImage& a, const tooltest::CDecodedImage& b) {
    if (!a.ok || !b.ok || a.channels != 4 || b.channels != 4 || a.depth != 8 || b.depth != 8) return 0;
    const uint32_t width = std::min(a.width, b.width), height = std::min(a.height, b.height);
    if (std::max(a.width, b.width) - width > 1 || std::max(a.height, b.height) - height > 1) return 0;
    auto crop = [width, height](const tooltest::CDecodedImage& image) {
        std::vector<uint8_t> samples(size_t(width) * height * 4);
        for (uint32_t y = 0; y < height; ++y)
            for (size_t x = 0; x < size_t(width) * 4; ++x)
                samples[size_t(y) * width * 4 + x] = uint8_t(image.samples[size_t(y) * image.width * 4 + x]);
        return samples;
    };
    return orvotest::boxAveragePsnr(crop(a), crop(b), width, height, 4);
}

// Every suite file written with the PDF/X-1a preset, whose colours all become CMYK, against the
// tool's own CMYK render of the source (processspace and finalspace cmyk, TIFF, anti-aliased; the
// tool renders the first ten pages of a document): each page through gs's tiff32nc device at
// 72 dpi within 28 dB, the four inks compared after a 4 x 4 box average. The peers' RGB renders
// of such a file turn its CMYK back into RGB their own way, so only a CMYK comparison shows the
// colours kept. A page listed below the floor keeps a floor of its own, above what gs's own CMYK
// render of the source gives (printed beside it).
TEST(EndToEndPdfOutputSuite, PdfX1aPagesInCmykLikeTheToolsCmykRender) {
    // The figure's hatching is thin lines, which the tool draws wider than gs, on the source as on
    // the written file (measured 26.5 dB). gs's render of the source, whose RGB gs turns into CMYK
    // its own way, gives 19.6 dB, as does the file written with default options (RGB kept).
    static const std::map<std::string, double> kBelow28 = {{"truetype-vector-figure.pdf 1", 25.0}};
    std::string low, passing;
    int pagesCompared = 0;
    for (const KPL::test::SuiteFile& file : KPL::test::kSuiteFiles) {
        const std::string name = file.name;
        SCOPED_TRACE(name);
        fx::TempDir dir;
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeSuiteFile(name, out, {{"preset", "PDF/X-1a"}}), "");
        std::string log;
        ASSERT_EQ(fx::run(tooltest::toolEnvironment() + ORVO_TOOL_PATH " " + kSuiteDir + "/" + name + " " +
                              dir.file("tool-%u.tif") + " res=72 processspace=cmyk finalspace=cmyk aafactor=4",
                          &log),
                  0)
            << log;
        gsCmykPages(out, dir.file("gs-%d.tif"), &log);
        for (int page = 1; page <= std::min(file.pages, 10); ++page) {
            const std::string key = name + " " + std::to_string(page);
            const tooltest::CDecodedImage tool = tooltest::decodeTIFF(dir.file("tool-" + std::to_string(page) + ".tif"));
            const tooltest::CDecodedImage gs = tooltest::decodeTIFF(dir.file("gs-" + std::to_string(page) + ".tif"));
            ASSERT_TRUE(tool.ok && tool.channels == 4) << key << ": " << tool.error;
            ASSERT_TRUE(gs.ok && gs.channels == 4) << key << ": " << gs.error << " " << log;
            const double db = cmykPsnr(gs, tool);
            ++pagesCompared;
            char figure[32];
            std::snprintf(figure, sizeof figure, ": %.1f dB\n", db);
            std::printf("%s%s", key.c_str(), figure);
            const bool listed = kBelow28.count(key) != 0;
            if (db < 28.0 && !listed) low += key + figure;
            if (db >= 28.0 && listed) passing += key + figure;
            if (listed) {
                gsCmykPages(kSuiteDir + "/" + name, dir.file("source-%d.tif"), &log);
                const double source =
                    cmykPsnr(tooltest::decodeTIFF(dir.file("source-" + std::to_string(page) + ".tif")), tool);
                std::printf("%s, gs on the source: %.1f dB\n", key.c_str(), source);
                EXPECT_GT(source, 0.0) << key << ": " << log;
                EXPECT_GE(db, kBelow28.at(key)) << key;
            }
        }
    }
    EXPECT_EQ(pagesCompared, 59);
    EXPECT_EQ(low, "") << "pages below 28 dB";
    EXPECT_EQ(passing, "") << "listed pages that now pass leave the table";
}

}  // namespace
}  // namespace TulnOrvo::e2e
