// End to end: the PostScript and EPS jobs of tests/ps/make_ps.py through
// orvorender (distilled to PDF, then rendered) against gs's png16m rendering
// of the same PostScript, both reduced by 4 x 4 box averaging; the tool's
// suite check on the distilled document information; EPS trimming; the
// suite's PDF files written as PostScript by the SDK's PostScript output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "boxpsnr.h"
#include "pdfbuilder.h"
#include "distiller.h"
#include "kplerror.h"
#include "kplstream.h"
#include "psinput.h"
#include "tulnio.h"
#include "tulnorvo.h"
#include "imagedecode.h"
#include "jpxfixtures.h"
#include "toolenvironment.h"

namespace tooltest {
namespace {

namespace fx = KPL::test::jpx;

const std::string kFixtures = ORVO_PS_FIXTURES;

struct Facts {
    std::string file;
    int pages = 0;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;  // points
};

std::vector<Facts> readFacts() {
    std::ifstream in(kFixtures + "/facts.txt");
    std::vector<Facts> all;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Facts f;
        if (!(words >> f.file >> f.pages)) continue;
        std::string size;
        while (words >> size) {
            const size_t x = size.find('x');
            f.sizes.emplace_back(uint32_t(std::stoul(size.substr(0, x))), uint32_t(std::stoul(size.substr(x + 1))));
        }
        all.push_back(f);
    }
    return all;
}

// The RGB samples of a PNG (alpha, when there is one, dropped).
bool rgbOf(const std::string& png, CDecodedImage& image, std::vector<uint8_t>& rgb) {
    image = decodePNGExpanded(png);
    if (!image.ok || image.channels < 3) return false;
    rgb.clear();
    rgb.reserve(size_t(image.width) * image.height * 3);
    for (size_t i = 0; i < image.samples.size(); i += image.channels)
        for (uint32_t c = 0; c < 3; ++c) rgb.push_back(uint8_t(image.samples[i + c]));
    return true;
}

int countFiles(const fx::TempDir& dir, const std::string& pattern, int limit = 1000) {
    int n = 0;
    for (int p = 1; p <= limit; ++p) {
        char name[256];
        std::snprintf(name, sizeof name, pattern.c_str(), p);
        std::ifstream f(dir.file(name));
        if (!f) break;
        ++n;
    }
    return n;
}

// Checks of one of the tool's pages: its number, RGB samples, width and height.
using PageCheck = std::function<void(int page, const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height)>;

// Renders the job with the tool and with gs at the resolution; every page
// of both must exist, have the same size and be at least minimum dB apart.
// With pixels off only the page counts are compared. The tool draws without
// anti-aliasing unless asked; gs's pages are anti-aliased, so both are. gs
// renders gsJob instead of the job where one is given. The check, when
// given, looks at each of the tool's pages. With a size slack the pages may
// differ by that many pixels each way (gs fits a page size to its nearest
// paper), and their common area is compared.
void compareWithGs(const std::string& job, int dpi, double minimum, int expectedPages,
                   const std::vector<std::pair<uint32_t, uint32_t>>& sizes, const std::string& gsOptions = "",
                   bool pixels = true, const std::string& gsJob = "", const PageCheck& check = {},
                   uint32_t sizeSlack = 0) {
    fx::TempDir dir;
    std::string log;
    const std::string res = std::to_string(dpi);
    ASSERT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + job + " " + dir.path() + "/ours-%u.png res=" + res + " aafactor=4",
                      &log),
              0)
        << log;
    ASSERT_EQ(fx::run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -dGraphicsAlphaBits=4 -dTextAlphaBits=4 " +
                          gsOptions + " -r" + res + " -o " + dir.path() + "/gs-%d.png " + (gsJob.empty() ? job : gsJob),
                      &log),
              0)
        << log << " (ghostscript comes with scripts/install-deps.sh)";
    const int ours = countFiles(dir, "ours-%d.png"), theirs = countFiles(dir, "gs-%d.png");
    if (expectedPages > 0) { EXPECT_EQ(ours, expectedPages); }
    ASSERT_EQ(ours, theirs);
    ASSERT_GT(ours, 0);
    for (int p = 1; pixels && p <= ours; ++p) {
        SCOPED_TRACE("page " + std::to_string(p));
        CDecodedImage a, b;
        std::vector<uint8_t> ra, rb;
        ASSERT_TRUE(rgbOf(dir.file("ours-" + std::to_string(p) + ".png"), a, ra));
        ASSERT_TRUE(rgbOf(dir.file("gs-" + std::to_string(p) + ".png"), b, rb));
        if (size_t(p) <= sizes.size()) {
            EXPECT_EQ(a.width, (sizes[size_t(p) - 1].first * uint32_t(dpi) + 36) / 72);
            EXPECT_EQ(a.height, (sizes[size_t(p) - 1].second * uint32_t(dpi) + 36) / 72);
        }
        ASSERT_LE(std::max(a.width, b.width) - std::min(a.width, b.width), sizeSlack);
        ASSERT_LE(std::max(a.height, b.height) - std::min(a.height, b.height), sizeSlack);
        const uint32_t w = std::min(a.width, b.width), h = std::min(a.height, b.height);
        auto cut = [&](const std::vector<uint8_t>& rgb, uint32_t width) {
            std::vector<uint8_t> out;
            for (uint32_t y = 0; y < h; ++y)
                out.insert(out.end(), rgb.begin() + ptrdiff_t(size_t(y) * width * 3),
                           rgb.begin() + ptrdiff_t((size_t(y) * width + w) * 3));
            return out;
        };
        if (w != a.width || h != a.height) ra = cut(ra, a.width);
        if (w != b.width || h != b.height) rb = cut(rb, b.width);
        const double psnr = orvotest::boxAveragePsnr(ra, rb, w, h, 3);
        EXPECT_GE(psnr, minimum);
        std::printf("%s page %d: %.1f dB\n", job.c_str(), p, psnr);
        if (check) check(p, ra, w, h);
    }
}

}  // namespace

TEST(EndToEndPostScript, EveryFixturePageRendersLikeGs) {
    const std::vector<Facts> facts = readFacts();
    ASSERT_GE(facts.size(), 6u);
    for (const Facts& f : facts) {
        SCOPED_TRACE(f.file);
        // At 150 dpi the fixture's 20-point step is 41.67 pixels: gs rounds a tiling step to whole
        // pixels (its cells are 21 pixels, 42 apart) while the tool places every tile at its exact
        // step, so the columns drift up to two pixels apart across the fill (19.6 dB). Where the
        // step is whole pixels both agree (the test below); a dropped pattern gives about 8.5.
        const double floor = f.file == "tiling.ps" ? 18.0 : 30.0;
        compareWithGs(kFixtures + "/" + f.file, 150, floor, f.pages, f.sizes);
    }
}

TEST(EndToEndPostScript, TilingPatternsRenderLikeGsWhereTheirStepIsWholePixels) {
    // 20 points is 20 pixels at 72 dpi and 40 at 144 dpi.
    for (const int dpi : {72, 144}) {
        SCOPED_TRACE(dpi);
        compareWithGs(kFixtures + "/tiling.ps", dpi, 30.0, 1, {{150, 200}});
    }
}

TEST(EndToEndPostScript, AJobWithoutTheSuiteInItsDocumentInformationIsRefused) {
    fx::TempDir dir;
    std::string log;
    // Its DSC title names the suite; its distilled PDF's Title and Subject do not.
    EXPECT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + kFixtures + "/case-no-docinfo.ps " + dir.path() +
                          "/out-%u.png res=72",
                      &log),
              1)
        << log;
    EXPECT_NE(log.find("does not appear to be a Olvand Working Group test file"), std::string::npos) << log;
    EXPECT_EQ(countFiles(dir, "out-%d.png"), 0);
}

// The PDF the PostScript input distils of a job, written to a file.
void distilToFile(const std::string& job, const std::string& pdf, bool eps) {
    KPL::shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    KPL::shared_ptr<TulnOrvo::IDistiller> distiller = TulnOrvo::CDistiller::create(root);
    TulnOrvo::CPSInput::configureDistiller(*distiller, eps, false, nullptr);
    distiller->distill(KPL::IInputStream::createFromFile(root.get(), job), KPL::IOutputStream::createToFile(root.get(), pdf, 0),
                       nullptr);
}

// gs on a distilled file against gs on its job, box-4 PSNR.
void expectGsRendersPdfLikeJob(const fx::TempDir& dir, const std::string& pdf, const std::string& job, int dpi,
                               double minimum) {
    std::string log;
    for (const auto& [source, out] : {std::pair<std::string, std::string>{pdf, "pdf.png"}, {job, "ps.png"}})
        ASSERT_EQ(fx::run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -dGraphicsAlphaBits=4 -r" +
                              std::to_string(dpi) + " -o " + dir.file(out) + " " + source,
                          &log),
                  0)
            << log;
    CDecodedImage a, b;
    std::vector<uint8_t> ra, rb;
    ASSERT_TRUE(rgbOf(dir.file("pdf.png"), a, ra));
    ASSERT_TRUE(rgbOf(dir.file("ps.png"), b, rb));
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    EXPECT_GE(orvotest::boxAveragePsnr(ra, rb, a.width, a.height, 3), minimum);
}

TEST(EndToEndPostScript, DistilledTilingPatternsRenderInGsLikeTheSource) {
    // gs on the distilled file against gs on the job: the pattern objects and their fills.
    fx::TempDir dir;
    const std::string job = kFixtures + "/tiling.ps", pdf = dir.file("tiling.pdf");
    try {
        distilToFile(job, pdf, false);
    } catch (const KPL::IKPLError& e) {
        FAIL() << e.what();
    }
    EXPECT_NE(fx::readFile(pdf).find("/PatternType 1"), std::string::npos);
    expectGsRendersPdfLikeJob(dir, pdf, job, 150, 40.0);
}

TEST(EndToEndPostScript, DistilledFilesAreSoundPdf16WithUncompressedPagesAndViewerPreferences) {
    std::vector<Facts> facts = readFacts();
    facts.push_back({"case-eps.eps", 1, {}});
    for (const Facts& f : facts) {
        SCOPED_TRACE(f.file);
        fx::TempDir dir;
        const std::string pdf = dir.file("out.pdf");
        try {
            distilToFile(kFixtures + "/" + f.file, pdf, f.file.find(".eps") != std::string::npos);
        } catch (const KPL::IKPLError& e) {
            FAIL() << e.what();
        }
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check " + pdf, &log), 0) << log << " (qpdf comes with scripts/install-deps.sh)";
        const std::string bytes = fx::readFile(pdf);
        EXPECT_EQ(bytes.compare(0, 8, "%PDF-1.6"), 0);
        EXPECT_NE(bytes.find("/ViewerPreferences"), std::string::npos);
        // Every page content is written without a filter: "content:" is
        // followed by lines of "  N G R", one a content stream.
        log.clear();
        ASSERT_EQ(fx::run("qpdf --show-pages " + pdf, &log), 0) << log;
        std::istringstream lines(log);
        std::string line;
        bool inContent = false;
        int contents = 0;
        while (std::getline(lines, line)) {
            if (line.find("content:") != std::string::npos) {
                inContent = true;
                continue;
            }
            const size_t first = line.find_first_not_of(' ');
            if (!inContent || first == std::string::npos || first < 4 || line.size() < 2 ||
                line.compare(line.size() - 2, 2, " R") != 0) {
                inContent = false;
                continue;
            }
            const std::string reference = line.substr(first);
            const std::string object = reference.substr(0, reference.find(' '));
            std::string dict;
            ASSERT_EQ(fx::run("qpdf --show-object=" + object + " " + pdf, &dict), 0) << dict;
            EXPECT_EQ(dict.find("/Filter"), std::string::npos) << object << ": " << dict;
            ++contents;
        }
        EXPECT_GE(contents, f.pages);
        log.clear();
        ASSERT_EQ(fx::run("qpdf --show-npages " + pdf, &log), 0);
        EXPECT_EQ(std::stoi(log), f.pages);
    }
}

// The data of the first page's first content stream.
std::string firstContent(const std::string& pdf) {
    std::string pages;
    if (fx::run("qpdf --show-pages " + pdf, &pages) != 0) return {};
    const size_t at = pages.find("content:");
    if (at == std::string::npos) return {};
    const size_t first = pages.find_first_not_of(" \n", at + 8);
    const std::string object = pages.substr(first, pages.find(' ', first) - first);
    std::string data;
    if (fx::run("qpdf --show-object=" + object + " --filtered-stream-data " + pdf, &data) != 0) return {};
    return data;
}

TEST(EndToEndPostScript, ADosEpsIsDistilledFromItsPostScriptSection) {
    fx::TempDir dir;
    distilToFile(kFixtures + "/case-eps.eps", dir.file("plain.pdf"), true);
    distilToFile(kFixtures + "/case-dos.eps", dir.file("dos.pdf"), true);
    const std::string plain = firstContent(dir.file("plain.pdf"));
    ASSERT_NE(plain.find(" re"), std::string::npos) << plain;
    EXPECT_EQ(firstContent(dir.file("dos.pdf")), plain);
    // As PostScript the header and preview bytes reach the interpreter: an error or pages, never a crash.
    std::string text;
    try {
        distilToFile(kFixtures + "/case-dos.eps", dir.file("asps.pdf"), false);
    } catch (const KPL::IKPLError& e) {
        text = e.what();
    }
    SUCCEED() << text;
}

// An EPS page is its bounding box (the box of a document it embeds is not
// the page's), as gs crops it (gs takes the hi-res box, which the input
// leaves off: the fixture's two are the same box); a job that sets no page
// size is on US Letter.
TEST(EndToEndPostScript, EpsPagesAreTheirBoundingBoxAndPlainJobsLetter) {
    {
        SCOPED_TRACE("EPS");
        // At 144 dpi the page is whole pixels: of a fractional one gs and the tool keep different edges.
        compareWithGs(kFixtures + "/case-eps-offset.eps", 144, 30.0, 1, {{120, 80}}, "-dEPSCrop");
    }
    {
        SCOPED_TRACE("no page size");
        compareWithGs(kFixtures + "/case-no-pagesize.ps", 72, 30.0, 1, {{612, 792}}, "-sPAPERSIZE=letter");
    }
}

// A producer's file with the suite's DOCINFO line after its header line (the
// tool renders only suite files).
std::string asSuiteJob(const std::string& bytes, const std::string& title) {
    const size_t eol = bytes.find('\n');
    return bytes.substr(0, eol + 1) + "[ /Title (Olvand PDF Output Test Suite: " + title + ") /DOCINFO pdfmark\n" +
           bytes.substr(eol + 1);
}

// Jobs of real producers: gs's ps2write and eps2write (their prolog stores a
// gstate in userdict, alive when the job ends) and graphviz's PostScript of
// accented labels (its prolog re-encodes the base fonts under their own
// names), each against gs.
TEST(EndToEndPostScript, JobsOfRealProducersRenderLikeGs) {
    fx::TempDir dir;
    const std::string page1 =
        "<< /PageSize [300 200] >> setpagedevice\n0.2 0.4 0.8 setrgbcolor 20 20 120 80 rectfill\n"
        "/Times-Roman findfont 24 scalefont setfont 0 0 0 setrgbcolor 30 150 moveto (Producers) show\n"
        "gsave 160 20 translate 100 100 scale 4 4 8 [4 0 0 4 0 0] <00336699ccff336699ccff006699ccff0033> image grestore\n"
        "1 0 0 setrgbcolor 3 setlinewidth 20 120 moveto 280 190 lineto stroke showpage\n";
    const std::string page2 =
        "/Helvetica findfont 18 scalefont setfont 20 100 moveto (Second page) show 0 1 0 setrgbcolor 100 20 50 50 rectfill "
        "showpage\n";
    fx::writeFile(dir.file("two.ps"), "%!PS\n" + page1 + page2);
    fx::writeFile(dir.file("one.ps"), "%!PS\n" + page1);
    fx::writeFile(dir.file("g.dot"),
                  "digraph G { a [label=\"caf\xc3\xa9 cr\xc3\xa8me\"]; b [label=\"na\xc3\xafve \xc3\x86r\xc3\xb8\"]; "
                  "c [label=\"\xc3\xbc" "ber stra\xc3\x9f" "e\"]; a -> b -> c; }\n");
    std::string log;
    const std::string gs = "gs -q -dSAFER -dBATCH -dNOPAUSE ";
    ASSERT_EQ(fx::run(gs + "-sDEVICE=ps2write -o " + dir.file("ps2write.ps") + " " + dir.file("two.ps"), &log), 0)
        << log << " (ghostscript comes with scripts/install-deps.sh)";
    ASSERT_EQ(fx::run(gs + "-sDEVICE=eps2write -o " + dir.file("eps2write.eps") + " " + dir.file("one.ps"), &log), 0) << log;
    ASSERT_EQ(fx::run("dot -Tps -o " + dir.file("graphviz.ps") + " " + dir.file("g.dot"), &log), 0)
        << log << " (graphviz comes with scripts/install-deps.sh)";
    for (const char* name : {"ps2write.ps", "eps2write.eps", "graphviz.ps"}) {
        const std::string bytes = fx::readFile(dir.file(name));
        ASSERT_FALSE(bytes.empty()) << name;
        fx::writeFile(dir.file(std::string("suite-") + name), asSuiteJob(bytes, name));
    }
    EXPECT_NE(fx::readFile(dir.file("ps2write.ps")).find("PDFR_InitialGS gstate put"), std::string::npos);
    {
        SCOPED_TRACE("ps2write");
        compareWithGs(dir.file("suite-ps2write.ps"), 100, 28.0, 2, {{300, 200}, {300, 200}});
    }
    {
        SCOPED_TRACE("eps2write");
        // gs crops to the %%HiResBoundingBox, the tool to the %%BoundingBox: gs reads a copy without the former.
        const std::string eps = fx::readFile(dir.file("suite-eps2write.eps"));
        const size_t hires = eps.find("%%HiResBoundingBox");
        ASSERT_NE(hires, std::string::npos);
        fx::writeFile(dir.file("gs-eps2write.eps"), eps.substr(0, hires) + eps.substr(eps.find('\n', hires) + 1));
        compareWithGs(dir.file("suite-eps2write.eps"), 100, 28.0, 1, {}, "-dEPSCrop", true, dir.file("gs-eps2write.eps"));
    }
    {
        SCOPED_TRACE("graphviz");
        compareWithGs(dir.file("suite-graphviz.ps"), 100, 28.0, 1, {{612, 792}}, "-sPAPERSIZE=letter");
    }
}

// A suite file written as PostScript by the SDK's PostScript output: its
// first pages, all of them when pages is 0.
void writePostScript(const std::string& pdf, const std::string& ps, uint32_t pages = 0) {
    KPL::shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    KPL::shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
        TulnOrvo::IInput::create(root, TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(pdf));
    KPL::shared_ptr<TulnOrvo::IOutput> output = TulnOrvo::IOutput::create(root, TulnOrvo::eFormatPostScript, nullptr);
    if (pages == 0) {
        output->writeAssemblyToFile(assembly, std::string_view(ps));
        return;
    }
    KPL::shared_ptr<TulnOrvo::IOutputWriter> writer = output->openWriterToFile(assembly, std::string_view(ps));
    uint32_t written = 0;
    for (uint32_t d = 0; written < pages && assembly->documentExists(d); ++d) {
        KPL::shared_ptr<TulnOrvo::IDocument> document = assembly->getDocument(d);
        writer->beginDocument(document);
        for (uint32_t p = 0; written < pages && document->pageExists(p); ++p, ++written)
            writer->writePage(document->getPage(p));
        writer->endDocument();
    }
    writer->finish();
}

// A suite file's first page written by the SDK's PostScript output, made an
// EPS of the page's box, renders through the EPS input like gs renders it
// cropped to its box.
TEST(EndToEndPostScript, AnEpsWrittenFromASuiteFileRendersLikeGs) {
    const std::string pdf = std::string(ORVO_TESTFILES_DIR) + "/pdf-suite/std14-helvetica-symbol.pdf";
    fx::TempDir dir;
    const std::string raw = dir.file("raw.ps"), job = dir.file("job.eps");
    try {
        writePostScript(pdf, raw, 1);
    } catch (const KPL::IKPLError& e) {
        FAIL() << e.what();
    }
    std::string text = fx::readFile(raw);
    // The page sets its size ("W H orientation stpg", a page device call an
    // EPS leaves out); that box is the EPS's, in place of the marks' boxes
    // given at the end.
    const size_t call = text.find(" 0 stpg\n");
    ASSERT_NE(call, std::string::npos);
    const size_t line = text.rfind('\n', call) + 1;
    uint32_t width = 0, height = 0;
    ASSERT_EQ(std::sscanf(text.c_str() + line, "%u %u", &width, &height), 2);
    text.erase(line, call + 8 - line);
    for (const char* box : {"%%BoundingBox:", "%%HiResBoundingBox:"})
        for (size_t at; (at = text.find(box)) != std::string::npos;) text.erase(at, text.find('\n', at) + 1 - at);
    ASSERT_EQ(text.compare(0, 15, "%!PS-Adobe-3.0\n"), 0);
    const std::string box = std::to_string(width) + " " + std::to_string(height);
    text.replace(0, 15, "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 " + box + "\n%%HiResBoundingBox: 0 0 " + box + "\n");
    const size_t end = text.find("%%EndComments\n");
    ASSERT_NE(end, std::string::npos);
    text.insert(end + 14, "[ /Title (Olvand PDF Output Test Suite: converted) /DOCINFO pdfmark\n");
    fx::writeFile(job, text);
    std::printf("page box %u x %u\n", width, height);
    compareWithGs(job, 72, 28.0, 1, {{width, height}}, "-dEPSCrop");
}

// Each suite file written as PostScript by the SDK's PostScript output and
// stamped with a DOCINFO mark naming the suite renders through the tool like
// gs renders the same PostScript (on Letter paper, as the distiller starts;
// every page sets its own size). The floors sit about a decibel under what
// each file measures; every page reaches 25 dB but those of two files whose
// colours gs and the tool take otherwise (the tool's black a dark grey, its
// blue lighter: 23.4 and 23.7 dB), and those of flate-rgb-smask (23.4) and
// the poster (21.9). radial-shading shows its board's closing line since
// text is no longer written inside the clip of the hexagon after it: its
// small text, drawn by both, measures 35.7 dB. smask-group-shading's
// flattened raster is written losslessly, as a rendered image: the two
// renderers' sampling of its sharper edges agrees 0.02 dB less (32.49 dB).
TEST(EndToEndPostScript, SuiteFilesWrittenAsPostScriptRenderLikeGs) {
    struct Case {
        const char* file;
        double floor;
    };
    const Case cases[] = {
        {"cff-text-dvips.pdf", 35},
        {"cjk-chinese-cid-truetype.pdf", 32.5},
        {"cjk-japanese-cid-cff-spot.pdf", 27.5},
        {"cmyk-image-richmedia.pdf", 54},
        {"flate-rgb-smask.pdf", 22.5},
        {"icc-indexed-image.pdf", 22},
        {"incremental-linearized.pdf", 30.5},
        {"incremental-quartz.pdf", 33},
        {"jpeg-linearized-unembedded-tt.pdf", 35},
        {"jpeg-two-images.pdf", 28},
        {"poster-icc-cmyk-smask-rtl.pdf", 21},
        {"radial-shading.pdf", 35},
        {"shading-type4-function.pdf", 30},
        {"smask-group-shading.pdf", 32.4},
        {"std14-helvetica-symbol.pdf", 27.5},
        {"std14-times-unembedded.pdf", 36},
        {"truetype-text-cairo.pdf", 36},
        {"truetype-text-libreoffice.pdf", 31},
        {"truetype-vector-figure.pdf", 22.5},
        {"type1-text-objstm.pdf", 35},
    };
    const std::string suite = std::string(ORVO_TESTFILES_DIR) + "/pdf-suite";
    for (const Case& c : cases) {
        const std::string pdf = suite + "/" + c.file;
        SCOPED_TRACE(pdf);
        fx::TempDir dir;
        const std::string raw = dir.file("raw.ps"), job = dir.file("job.ps");
        try {
            writePostScript(pdf, raw);
        } catch (const KPL::IKPLError& e) {
            FAIL() << e.what();
        }
        std::string text = fx::readFile(raw);
        const size_t line = text.find('\n');
        ASSERT_NE(line, std::string::npos);
        text.insert(line + 1, "[ /Title (Olvand PDF Output Test Suite: converted) /DOCINFO pdfmark\n");
        fx::writeFile(job, text);
        std::printf("%s:\n", c.file);
        // The tool renders the first 10 pages of a document.
        compareWithGs(job, 72, c.floor, 0, {}, "-sPAPERSIZE=letter -dLastPage=10");
    }
}

// An EPS job as gs and the tool both crop it: gs reads a copy without its
// %%HiResBoundingBox, so that both take the %%BoundingBox.
void compareEpsWithGs(const fx::TempDir& dir, const std::string& job, int dpi, double minimum,
                      const PageCheck& check = {}) {
    const std::string eps = fx::readFile(job);
    const size_t hires = eps.find("%%HiResBoundingBox");
    std::string plain = eps;
    if (hires != std::string::npos) plain = eps.substr(0, hires) + eps.substr(eps.find('\n', hires) + 1);
    const std::string gsJob = dir.file("gs-" + job.substr(job.rfind('/') + 1));
    fx::writeFile(gsJob, plain);
    compareWithGs(job, dpi, minimum, 1, {}, "-dEPSCrop", true, gsJob, check);
}

// gs's ps2write (every page) and eps2write (the first page) of the suite
// files with Type 1 fonts: their prologs read the fonts' data under true
// setglobal through filters over the job's input, and each job renders like
// gs renders it.
TEST(EndToEndPostScript, GsPostScriptOfSuiteFilesWithType1FontsRendersLikeGs) {
    const struct {
        const char* file;
        int pages;
    } cases[] = {{"radial-shading.pdf", 1},
                 {"shading-type4-function.pdf", 5},
                 {"type1-text-objstm.pdf", 3},
                 {"jpeg-two-images.pdf", 1},
                 {"jpeg-linearized-unembedded-tt.pdf", 1}};
    const std::string gs = "gs -q -dSAFER -dBATCH -dNOPAUSE ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string pdf = std::string(ORVO_TESTFILES_DIR) + "/pdf-suite/" + c.file;
        fx::TempDir dir;
        std::string log;
        ASSERT_EQ(fx::run(gs + "-sDEVICE=ps2write -o " + dir.file("ps2write.ps") + " " + pdf, &log), 0)
            << log << " (ghostscript comes with scripts/install-deps.sh)";
        ASSERT_EQ(fx::run(gs + "-sDEVICE=eps2write -dFirstPage=1 -dLastPage=1 -o " + dir.file("eps2write.eps") + " " + pdf,
                          &log),
                  0)
            << log;
        for (const char* name : {"ps2write.ps", "eps2write.eps"}) {
            const std::string bytes = fx::readFile(dir.file(name));
            ASSERT_NE(bytes.find("true setglobal"), std::string::npos) << name;
            fx::writeFile(dir.file(std::string("suite-") + name), asSuiteJob(bytes, name));
        }
        {
            SCOPED_TRACE("ps2write");
            // gs fits a page of 595.32 x 841.92 to A4; the tool keeps the job's size.
            compareWithGs(dir.file("suite-ps2write.ps"), 100, 28.0, c.pages, {}, "", true, "", {}, 1);
        }
        {
            SCOPED_TRACE("eps2write");
            compareEpsWithGs(dir, dir.file("suite-eps2write.eps"), 100, 28.0);
        }
    }
}

// The share of a page's pixels within 40 levels of a colour.
double shareNear(const std::vector<uint8_t>& rgb, uint32_t r, uint32_t g, uint32_t b) {
    size_t n = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        n += std::abs(int(rgb[i]) - int(r)) < 40 && std::abs(int(rgb[i + 1]) - int(g)) < 40 &&
             std::abs(int(rgb[i + 2]) - int(b)) < 40;
    return rgb.empty() ? 0 : double(n) / double(rgb.size() / 3);
}

// matplotlib's bar charts with hatch= write each face as its colour filled
// and then its hatch pattern filled over the same path: both show, PS and
// EPS, Type 3 and Type 42 fonts (python3-matplotlib comes with
// scripts/install-deps.sh).
TEST(EndToEndPostScript, MatplotlibHatchedBarChartsKeepTheirBarColours) {
    for (const char* fonttype : {"3", "42"})
        for (const char* extension : {"ps", "eps"}) {
            SCOPED_TRACE(std::string(extension) + ", ps.fonttype " + fonttype);
            fx::TempDir dir;
            const std::string raw = dir.file(std::string("bars.") + extension);
            std::string log;
            ASSERT_EQ(fx::run("/usr/bin/python3 " ORVO_SOURCE_DIR "/tests/hatched_bars.py " + raw + " " + fonttype, &log), 0)
                << log << " (python3-matplotlib comes with scripts/install-deps.sh)";
            const std::string job = dir.file(std::string("suite-bars.") + extension);
            fx::writeFile(job, asSuiteJob(fx::readFile(raw), "bars"));
            // The faces' colours, between the hatch lines: orange, blue, green, red and gold.
            const PageCheck colours = [](int, const std::vector<uint8_t>& rgb, uint32_t, uint32_t) {
                const uint32_t faces[5][3] = {{255, 127, 14}, {31, 119, 180}, {44, 160, 44}, {214, 39, 40}, {255, 215, 0}};
                for (const auto& f : faces) EXPECT_GT(shareNear(rgb, f[0], f[1], f[2]), 0.002) << f[0] << " " << f[1];
            };
            if (std::string(extension) == "eps")
                compareEpsWithGs(dir, job, 100, 28.0, colours);
            else
                compareWithGs(job, 100, 28.0, 1, {{612, 792}}, "-sPAPERSIZE=letter", true, "", colours);
        }
}

// Strokes under matrices that do not keep angles (cairo writes each under
// its own cm; dvips scales a figure to a box of another shape) stay strokes:
// each under a matrix written in its level, its width in that space, no
// filled outline; the page renders like gs, and gs renders the distilled
// file like the job. One job is cairo's (python3-cairo comes with
// scripts/install-deps.sh), one made here with a dash and glyph outlines.
TEST(EndToEndPostScript, StrokesUnderMatricesThatDoNotKeepAnglesStayStrokes) {
    const std::string made =
        "%!PS\n<< /PageSize [300 300] >> setpagedevice\n0 0 0.8 setrgbcolor\n"
        "gsave 1 0.4 scale 12 setlinewidth newpath 150 150 70 0 360 arc closepath stroke grestore\n"
        "gsave 60 120 translate 30 rotate 1 3 scale 0.8 0 0 setrgbcolor 4 setlinewidth [6 4] 0 setdash\n"
        "newpath -40 -10 moveto 40 -10 lineto 40 10 lineto stroke grestore\n/Helvetica findfont 50 scalefont setfont\n"
        "gsave 20 230 translate [1 0 0.6 1 0 0] concat 0 0 moveto (Ab) false charpath 2 setlinewidth stroke grestore\n"
        "gsave 160 230 translate [1 0 0.6 1 0 0] concat 0 0 moveto (Cd) true charpath 1.5 setlinewidth stroke grestore\n"
        "[1 0.3 0 1 0 0] concat 0 0.5 0 setrgbcolor 6 setlinewidth newpath 180 20 moveto 280 20 lineto 280 80 lineto "
        "stroke\nshowpage\n";
    const struct {
        const char* name;
        size_t strokes;   // S operators at least
        size_t matrices;  // cm operators at least
    } cases[] = {{"made", 5, 4}, {"cairo", 5, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fx::TempDir dir;
        const std::string raw = dir.file("raw.ps"), job = dir.file("strokes.ps"), pdf = dir.file("strokes.pdf");
        std::string log;
        if (std::string(c.name) == "cairo")
            ASSERT_EQ(fx::run("/usr/bin/python3 " ORVO_SOURCE_DIR "/tests/cairo_scaled_strokes.py " + raw, &log), 0)
                << log << " (python3-cairo comes with scripts/install-deps.sh)";
        else
            fx::writeFile(raw, made);
        fx::writeFile(job, asSuiteJob(fx::readFile(raw), "strokes"));
        try {
            distilToFile(job, pdf, false);
        } catch (const KPL::IKPLError& e) {
            FAIL() << e.what();
        }
        EXPECT_EQ(fx::run("qpdf --check " + pdf, &log), 0) << log;
        const std::string content = firstContent(pdf);
        auto count = [&](const std::string& op) {
            size_t n = 0;
            for (size_t at = content.find(op); at != std::string::npos; at = content.find(op, at + 1)) ++n;
            return n;
        };
        EXPECT_GE(count("\nS\n") + count("\ns\n"), c.strokes) << content;
        EXPECT_GE(count(" cm\n"), c.matrices) << content;
        EXPECT_EQ(count("\nf\n") + count("\nf*\n"), 0u) << "a stroke written as a filled outline:\n" << content;
        // Outlines of the strokes were some thousands of path points.
        EXPECT_LT(content.size(), 6000u) << content;
        compareWithGs(job, 100, 32.0, 1, {}, "", true, raw);
        expectGsRendersPdfLikeJob(dir, pdf, raw, 100, 40.0);
    }
}

// A path filled in a colour and filled again with a pattern (the hatch of
// a plotting program): the colour shows between the pattern's marks, under
// uncoloured and coloured tiling patterns and beside a shading that covers
// part of the path; a second solid fill hides the first.
TEST(EndToEndPostScript, AFillUnderAPatternFillOfTheSamePathShows) {
    const std::string cell = "/BBox [0 0 10 10] /XStep 10 /YStep 10 /PaintProc { pop 0 0 moveto 10 10 lineto stroke } bind";
    const struct {
        const char* name;
        std::string second;
        uint32_t x, y;  // a point of the square (default space) not under the second fill's marks
        uint32_t r, g, b;
    } cases[] = {
        {"uncoloured tiling",
         "0 0 0 setrgbcolor << /PatternType 1 /PaintType 2 /TilingType 2 " + cell +
             " >> matrix makepattern 0 0 0 4 -1 roll setpattern",
         105, 102, 255, 128, 0},
        {"coloured tiling",
         "<< /PatternType 1 /PaintType 1 /TilingType 2 " + cell + " >> matrix makepattern setpattern", 105, 102, 255,
         128, 0},
        {"shading pattern",
         "<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [100 0 150 0] /Function "
         "<< /FunctionType 2 /Domain [0 1] /C0 [0 0 1] /C1 [0 1 0] /N 1 >> >> >> matrix makepattern setpattern",
         175, 150, 255, 128, 0},
        {"solid", "0 0 1 setrgbcolor", 105, 102, 0, 0, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fx::TempDir dir;
        const std::string job = dir.file("hatch.ps");
        fx::writeFile(job, "%!PS\n[ /Title (Olvand PDF Output Test Suite: hatch) /DOCINFO pdfmark\n"
                           "<< /PageSize [300 300] >> setpagedevice\n"
                           "newpath 100 100 moveto 200 100 lineto 200 200 lineto 100 200 lineto closepath\n"
                           "gsave 1 0.5 0 setrgbcolor fill grestore gsave " +
                               c.second + " fill grestore showpage\n");
        compareWithGs(job, 72, 28.0, 1, {{300, 300}}, "", true, "",
                      [&](int, const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h) {
                          const size_t at = (size_t(h - 1 - c.y) * w + c.x) * 3;
                          ASSERT_LT(at + 2, rgb.size());
                          EXPECT_NEAR(rgb[at], c.r, 8);
                          EXPECT_NEAR(rgb[at + 1], c.g, 8);
                          EXPECT_NEAR(rgb[at + 2], c.b, 8);
                      });
    }
}

// Indexed meshes over device, CIE-based, Separation and DeviceN bases through
// the PostScript input (the distiller writes the lookup as a stream), and a
// PDF of one whose lookup and tint transform are streams through the PDF
// input, like gs: the colours agree within a level or two, the mesh's edges
// (anti-aliased by the tool, not by gs) are what the floor allows for.
TEST(EndToEndPostScript, IndexedMeshesOverEveryBaseRenderLikeGs) {
    const std::string data = "/DataSource [0 20 20 0  0 280 20 1  0 150 280 1  0 20 20 0  0 150 280 1  0 20 280 0]";
    const char* const spaces[] = {
        "[/Indexed /DeviceRGB 1 <ff00000000ff>]",
        "[/Indexed [/CIEBasedABC << /WhitePoint [0.9505 1 1.089] /MatrixLMN [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 "
        "0.1805 0.0722 0.9505] >>] 1 <ff00000000ff>]",
        "[/Indexed [/Separation /Spot /DeviceCMYK {dup 0.5 mul 0 0}] 1 <20e0>]",
        "[/Indexed [/DeviceN [/SpotA /SpotB] /DeviceCMYK {0 0}] 1 <20e0e020>]",
        "[/Indexed [/Separation /Spot /DeviceCMYK {dup 0.5 mul 0 0}] 1 {0.8 mul 0.1 add}]",
    };
    for (const char* space : spaces) {
        SCOPED_TRACE(space);
        fx::TempDir dir;
        const std::string job = dir.file("mesh.ps");
        fx::writeFile(job, std::string("%!PS\n[ /Title (Olvand PDF Output Test Suite: mesh) /DOCINFO pdfmark\n"
                                       "<< /PageSize [300 300] >> setpagedevice\n<< /ShadingType 4 /ColorSpace ") +
                               space + " " + data + " >> shfill showpage\n");
        compareWithGs(job, 72, 28.0, 1, {{300, 300}});
    }
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R "
                "/Resources << /Shading << /M 5 0 R >> >> >>");
    b.stream(4, "", "/M sh");
    std::string mesh;
    for (const int v : {0, 20, 20, 0, 0, 255, 20, 1, 0, 135, 255, 1}) mesh += char(v);
    b.stream(5, "/ShadingType 4 /BitsPerFlag 8 /BitsPerCoordinate 8 /BitsPerComponent 8 /Decode [0 255 0 255 0 255] "
                "/ColorSpace [/Indexed [/Separation /Spot /DeviceCMYK 7 0 R] 1 6 0 R]",
             mesh);
    b.stream(6, "", std::string("\x20\xe0", 2));
    b.stream(7, "/FunctionType 4 /Domain [0 1] /Range [0 1 0 1 0 1 0 1]", "{dup 0.5 mul 0 0}");
    b.object(8, "<< /Title (Olvand PDF Output Test Suite: mesh) >>");
    b.trailer = "/Root 1 0 R /Info 8 0 R";
    fx::TempDir dir;
    fx::writeFile(dir.file("mesh.pdf"), b.build());
    compareWithGs(dir.file("mesh.pdf"), 72, 28.0, 1, {{300, 300}});
}

namespace {

struct JobErrorCase {
    const char* name;
    const char* body;  // each P a page
    int pages;
    int exitCode;
    const char* command;  // the offending command reported, or null for a job without error
};

// Each job written to a file of the extension and rendered by the tool: its exit code, its pages and
// what it reports.
void expectJobErrorsReported(const char* extension, const std::vector<JobErrorCase>& cases) {
    const std::string page = "0 0 1 setrgbcolor 0 0 200 200 rectfill showpage\n";
    for (const JobErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        fx::TempDir dir;
        const std::string job = dir.file(std::string("job.") + extension);
        std::string body = c.body;
        for (size_t at; (at = body.find('P')) != std::string::npos;) body.replace(at, 1, page);
        fx::writeFile(job, "%!PS\n[ /Title (Olvand PDF Output Test Suite 1.0) /DOCINFO pdfmark\n" + body);
        std::string log;
        EXPECT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + job + " " + dir.path() + "/out-%u.png res=36", &log),
                  c.exitCode)
            << log;
        // An error ends the job: no page after it is made.
        EXPECT_EQ(countFiles(dir, "out-%d.png"), c.pages) << log;
        if (c.command) {
            EXPECT_NE(log.find("Exception thrown: "), std::string::npos) << log;
            EXPECT_NE(log.find("Internal RIP error"), std::string::npos) << log;
            EXPECT_NE(log.find(std::string("OffendingCommand: ") + c.command), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("Exception thrown"), std::string::npos) << log;
        }
    }
}

}  // namespace

// An interpreter error ends the job as failed even after it made pages: the
// pages before it are written, none after it, the error and its command are reported and the
// exit code is error 2000's (capped to 255); a job without error still ends with 0.
TEST(EndToEndPostScript, AnErrorAfterPagesIsReportedWithThePagesBeforeItWritten) {
    expectJobErrorsReported("ps", {
                                      {"error after the last page", "P /foo undefinedop\n", 1, 255, "undefinedop"},
                                      {"error before a later page", "P P 1 0 add moveto P\n", 2, 255, "moveto"},
                                      {"error before any page", "/foo undefinedop\n", 0, 255, "undefinedop"},
                                      {"no error", "P P\n", 2, 0, nullptr},
                                  });
}

// The same through the PRN input: a plain PostScript file given as .prn is a
// printer job of one PostScript part, and its error is reported as the
// PostScript input's is, after the pages before it.
TEST(EndToEndPostScript, APrnJobFailingAfterAPageIsReportedWithThePagesBeforeItWritten) {
    expectJobErrorsReported("prn", {
                                       {"error after the last page", "P /foo undefinedop\n", 1, 255, "undefinedop"},
                                       {"error before a later page", "P P 1 moveto P\n", 2, 255, "moveto"},
                                       {"no error", "P P\n", 2, 0, nullptr},
                                   });
}

}  // namespace tooltest
