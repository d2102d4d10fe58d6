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
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "boxpsnr.h"
#include "jpxfixtures.h"
#include "kplerror.h"
#include "kplstring.h"
#include "suitefiles.h"
#include "tulnio.h"
#include "tulnorvo.h"

namespace TulnOrvo::e2e {
namespace {

namespace fx = KPL::test::jpx;

const std::string kSuiteDir = ORVO_TESTFILES_DIR "/pdf-suite";

// Writes the suite file through the PDF output with the options given (key,
// value; "preset" sets the preset first); the error text when it fails.
std::string writeSuiteFile(const std::string& name, const std::string& out,
                           const std::vector<std::pair<std::string, std::string>>& options = {}) {
    try {
        KPL::shared_ptr<ITulnOrvo> root = ITulnOrvo::create({}, {}, ITulnOrvo::TempStoreLimits{});
        KPL::shared_ptr<IDocumentAssembly> assembly =
            IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(kSuiteDir + "/" + name));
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

// Each font `pdffonts` lists, by its name without the subset tag, with its
// "emb" column ("yes" or "no").
std::map<std::string, std::string> fontEmbedding(const std::string& file) {
    std::map<std::string, std::string> fonts;
    std::string log;
    if (fx::run("pdffonts " + file, &log) != 0) {
        fonts["(pdffonts failed)"] = log;
        return fonts;
    }
    std::istringstream lines(log);
    std::string line;
    for (int skip = 0; skip < 2 && std::getline(lines, line); ++skip) {
    }
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string w; fields >> w;) words.push_back(w);
        if (words.size() < 6) continue;
        std::string name = words[0];
        if (name.size() > 7 && name[6] == '+') name = name.substr(7);
        fonts[name] = words[words.size() - 5];  // emb sub uni object ID
    }
    return fonts;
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
    std::string log;
    if (fx::run("pdffonts " + file, &log) != 0) {
        fonts["(pdffonts failed)"] = log;
        return fonts;
    }
    std::istringstream lines(log);
    std::string line;
    for (int skip = 0; skip < 2 && std::getline(lines, line); ++skip) {
    }
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string w; fields >> w;) words.push_back(w);
        if (words.size() < 8) continue;
        std::string name = words[0];
        if (name.size() > 7 && name[6] == '+') name = name.substr(7);
        // name, type (one or two words), encoding, emb sub uni object ID
        std::string kind;
        for (size_t k = 1; k + 6 < words.size(); ++k) kind += (kind.empty() ? "" : " ") + words[k];
        fonts[name] = kind + " " + words[words.size() - 5];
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

// "incrementaloutput" through the interpreter's job: the job cannot end an
// update, so the writer writes a whole new file, which opens.
TEST(EndToEndPdfOutputOptions, IncrementalOutputGivesAWholeFileThroughTheInterpreter) {
    for (const char* name : {"std14-helvetica-symbol.pdf", "type1-text-objstm.pdf"}) {
        SCOPED_TRACE(name);
        fx::TempDir dir;
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeSuiteFile(name, out, {{"incrementaloutput", "true"}}), "");
        const std::string source = fx::readFile(kSuiteDir + "/" + name);
        EXPECT_NE(fx::readFile(out).compare(0, source.size(), source), 0);
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
        EXPECT_EQ(pdfInfo(out, 1000).pages, pdfInfo(kSuiteDir + "/" + name, 1000).pages);
    }
}

}  // namespace
}  // namespace TulnOrvo::e2e
