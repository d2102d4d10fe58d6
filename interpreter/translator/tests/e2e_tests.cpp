// Whole documents from outside the project: the PDF test files made into
// PostScript by pdftops, translated, and rendered by gs beside the PostScript
// they came from.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "xlatcomments.h"
#include "xlatjobfixture.h"
#include "xlatrender.h"

namespace {

using xlattest::Instance;
using xlattest::expectCommentsMatchPages;
using xlattest::gsSpots;

const char* const kOut = "filename=%kpl%out.ps;temp=%temp%xt;width=8.5;height=11";

// The items the SDK's PostScript output sends with its "Preserve" options
// (its injection callback left out: no handler here).
const char* const kSdkItems =
    "level3;type42;embedallfonts;usebmask;ccitt_m;dct_c;dct_g;lzw_s;jpegquality=3;subsample_m;bicubic_c;bicubic_g;"
    "dpi=600.000000;res=600.000000;streamable";

std::string readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> pdfFiles(const std::string& dir) {
    std::vector<std::string> files;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pdf") == 0) files.push_back(dir + "/" + name);
        }
        ::closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// What a producer writes: the command run in a fresh scratch folder holding the source file, and
// the page.ps it wrote there (the folder goes with it); the command's status in *made.
std::string producedJob(const std::string& dir, const char* file, const std::string& text, const std::string& make, int* made) {
    std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str());
    std::ofstream(dir + "/" + file) << text;
    *made = std::system(("cd " + dir + " && " + make).c_str());
    const std::string job = readFile(dir + "/page.ps");
    std::system(("rm -rf " + dir).c_str());
    return job;
}

// gs's one page of a job on a letter page (a job that sets no page size gets gs's own paper else).
std::vector<xlattest::Raster> letterSource(const std::string& job) {
    std::vector<xlattest::Raster> source = xlattest::gsRender("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + job, 72);
    EXPECT_EQ(source.size(), 1u);
    if (!source.empty()) {
        // A blank page would compare equal to anything.
        EXPECT_TRUE(std::any_of(source[0].rgb.begin(), source[0].rgb.end(), [](uint8_t v) { return v < 240; }));
    }
    return source;
}

// gs's page of a one-page translation within 30 dB of the job's (72 dpi, 4 x 4 box average).
void expectOnePageLike(const xlattest::Raster& source, const std::string& doc, const char* name, const char* items) {
    const std::vector<xlattest::Raster> pages = xlattest::gsRender(doc, 72);
    ASSERT_EQ(pages.size(), 1u);
    const double psnr = xlattest::psnrBox4(source, pages[0]);
    std::printf("%s (%s): %.2f dB\n", name, items == kSdkItems ? "sdk" : items, psnr);
    EXPECT_GE(psnr, 30.0);
}

// Every PDF test file through pdftops (its first pages, fitted to Letter),
// translated at level 3 and with the SDK's items: each document passes the DSC
// checker with the job's page count, runs in gs, and its pages render within
// 25 dB of gs on the PostScript pdftops wrote (36 dpi keeps both CI flavours
// within their time; two pages a file).
TEST(XlatEndToEnd, PdfFilesThroughPdftopsRenderLikeTheirSource) {
    const std::vector<std::string> files = pdfFiles(ORVO_PDFTOPS_FILES_DIR);
    ASSERT_GE(files.size(), 10u) << ORVO_PDFTOPS_FILES_DIR;
    const std::string scratch = "/tmp/tulnxlatpdftops-" + std::to_string(::getpid()) + ".ps";
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const std::string cmd = "pdftops -q -level3 -paper letter -f 1 -l 3 '" + file + "' " + scratch;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd << " (poppler-utils comes with scripts/install-deps.sh)";
        const std::string ps = readFile(scratch);
        std::remove(scratch.c_str());
        ASSERT_FALSE(ps.empty());
        const std::vector<xlattest::Raster> source = xlattest::gsRender(ps, 72);
        ASSERT_FALSE(source.empty());
        // A blank page would compare equal to anything.
        for (const xlattest::Raster& page : source)
            EXPECT_TRUE(std::any_of(page.rgb.begin(), page.rgb.end(), [](uint8_t v) { return v < 240; }));
        const std::set<std::string> spots = gsSpots(ps);
        for (const char* items : {"level3", kSdkItems}) {
            SCOPED_TRACE(items);
            Instance translator;
            const std::string said = translator.translate(std::string("xlat;") + kOut + ";" + items, ps);
            EXPECT_EQ(said, "");
            const std::string doc = translator.file("out.ps");
            if (const char* keep = std::getenv("ORVO_E2E_KEEP"); keep && *keep) {
                const std::string base = std::string(keep) + "/" + file.substr(file.rfind('/') + 1);
                std::ofstream(base + (items == kSdkItems ? "-sdk" : "-level3") + ".ps") << doc;
                std::ofstream(base + "-src.ps") << ps;
            }
            const std::vector<xlattest::Raster> pages = xlattest::gsRender(doc, 72);
            ASSERT_EQ(pages.size(), source.size());
            expectCommentsMatchPages(doc, pages, spots);
            for (size_t k = 0; k < pages.size(); ++k) {
                const double psnr = xlattest::psnrBox4(source[k], pages[k]);
                std::printf("%s %s page %zu: %.2f dB\n", file.c_str(), items == kSdkItems ? "sdk" : items, k + 1, psnr);
                EXPECT_GE(psnr, 25.0) << "page " << k + 1;
            }
        }
    }
}


// The painting jobs of tests/xlat_paint/make_paint_jobs.py (images of every depth and space, stencil
// and masked images, smooth shades, shading and tiling patterns, forms, Type 3 fonts; text in every
// font kind is the font jobs' test in text_tests.cpp), written by the script into a scratch folder
// and translated at levels 3 and 2 and with the SDK's items: each document passes the DSC checker,
// and gs renders it within 30 dB of gs on the job (72 dpi, 4 x 4 box average).
TEST(XlatEndToEnd, ThePaintingJobsOfTheScriptRenderLikeTheJob) {
    const std::string dir = "/tmp/tulnxlatpaintjobs-" + std::to_string(::getpid());
    const std::string make = "/usr/bin/python3 " + std::string(ORVO_SOURCE_DIR) + "/tests/xlat_paint/make_paint_jobs.py " + dir;
    const int made = std::system(make.c_str());
    const char* const names[] = {"images", "masks", "shades", "patterns", "forms", "type3"};
    std::vector<std::string> jobs;
    for (const char* name : names) jobs.push_back(readFile(dir + "/" + name + ".ps"));
    std::system(("rm -rf " + dir).c_str());
    ASSERT_EQ(made, 0) << make;
    for (size_t n = 0; n < jobs.size(); ++n) {
        const char* const name = names[n];
        SCOPED_TRACE(name);
        const std::string& job = jobs[n];
        ASSERT_FALSE(job.empty());
        const std::vector<xlattest::Raster> source = xlattest::gsRender(job, 72);
        ASSERT_EQ(source.size(), 1u);
        EXPECT_TRUE(std::any_of(source[0].rgb.begin(), source[0].rgb.end(), [](uint8_t v) { return v < 240; }));
        for (const char* items : {"level3", "level2", kSdkItems}) {
            SCOPED_TRACE(items);
            Instance translator;
            EXPECT_EQ(translator.translate(std::string("xlat;") + kOut + ";" + items, job), "");
            const std::string doc = translator.file("out.ps");
            xlattest::expectValidDocument(doc);
            if (const char* keep = std::getenv("ORVO_E2E_KEEP"); keep && *keep)
                std::ofstream(std::string(keep) + "/" + name + (items == kSdkItems ? "-sdk" : std::string("-") + items) + ".ps")
                    << doc;
            const std::vector<xlattest::Raster> pages = xlattest::gsRender(doc, 72);
            ASSERT_EQ(pages.size(), 1u);
            expectCommentsMatchPages(doc, pages, {});
            const double psnr = xlattest::psnrBox4(source[0], pages[0]);
            std::printf("%s (%s): %.2f dB\n", name, items == kSdkItems ? "sdk" : items, psnr);
            EXPECT_GE(psnr, 30.0);
        }
    }
}

// Type 3 fonts of real producers, each written by the producer into a scratch folder: a TeX page
// through dvips without its map of outline fonts (bitmap fonts of glyphs of imagemask under
// setcachedevice, in TeXDict, each inside a save and restore of its own), at 300 dpi and in dvips's
// pdf mode (8000 dpi), and a matplotlib figure with its fonts as Type 3
// (outline glyphs of fill under setcachedevice). Each shown glyph is captured into the written Type 3 font and the
// text is shown with it, not painted mark by mark, and gs renders the translation like the job
// (72 dpi, 4 x 4 box average).
TEST(XlatEndToEnd, Type3FontsOfRealProducersAreWrittenAsType3Fonts) {
    static const char kTexPage[] =
        "\\hsize=5in \\parindent=0pt Bitmap fonts of a TeX page: the quick brown fox jumps over the lazy dog. "
        "{\\bf Bold words} and {\\it italic ones}, $\\int_0^1 x^2\\,dx={1\\over3}$.\\bye\n";
    const std::string dir = "/tmp/tulnxlatt3producers-" + std::to_string(::getpid());
    const struct {
        const char* name;
        const char* file;  // the source the producer reads, written into the folder
        const char* text;
        const char* make;  // run in the folder, writes page.ps
        const char* inPlace;  // what glyphs painted in place would leave in the page body, or none
        const char* entry;    // a glyph entry of the written fonts
    } cases[] = {
        {"dvips bitmap fonts", "page.tex", kTexPage,
         "tex -interaction=batchmode page.tex >/dev/null 2>&1 && dvips -q -t letter -u /dev/null -D 300 -o page.ps page.dvi "
         ">/dev/null 2>&1",
         "imagemask", "{ms "},
        // dvips at the resolution of its pdf mode (8000 dpi bitmaps).
        {"dvips pdf-mode bitmap fonts", "page.tex", kTexPage,
         "tex -interaction=batchmode page.tex >/dev/null 2>&1 && dvips -q -Ppdf -t letter -u /dev/null -o page.ps page.dvi "
         ">/dev/null 2>&1",
         "imagemask", "{ms "},
        {"matplotlib Type 3 fonts", "figure.py",
         "import matplotlib\nmatplotlib.use('ps')\nmatplotlib.rcParams['ps.fonttype'] = 3\n"
         "import matplotlib.pyplot as plt\nfig, ax = plt.subplots(figsize=(6, 4))\n"
         "ax.plot([0, 1, 2, 3], [1, 3, 2, 4], label='a rising line')\n"
         "ax.set_title('Glyphs of a Type 3 font: quick brown fox')\nax.set_xlabel('time (s)')\nax.legend()\n"
         "fig.savefig('page.ps', papertype='letter')\n",
         "/usr/bin/python3 figure.py >/dev/null 2>&1",
         nullptr, "_ /q{ms "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int made = 0;
        const std::string job = producedJob(dir, c.file, c.text, c.make, &made);
        ASSERT_EQ(made, 0) << c.make << " (texlive and python3-matplotlib come with scripts/install-deps.sh)";
        ASSERT_NE(job.find("/FontType 3"), std::string::npos);
        const std::vector<xlattest::Raster> source = letterSource(job);
        ASSERT_EQ(source.size(), 1u);
        for (const char* items : {"level3", kSdkItems}) {
            SCOPED_TRACE(items);
            Instance translator;
            EXPECT_EQ(translator.translate(std::string("xlat;") + kOut + ";" + items, job), "");
            const std::string doc = translator.file("out.ps");
            xlattest::expectValidDocument(doc);
            const size_t body = doc.find("%%EndPageSetup\n");
            ASSERT_NE(body, std::string::npos) << doc.substr(0, 4000);
            const std::string setup = doc.substr(0, body), page = doc.substr(body);
            EXPECT_NE(setup.find("/FontType 3 ;\n"), std::string::npos) << setup.substr(0, 4000);
            EXPECT_NE(setup.find(" cd\n"), std::string::npos);
            EXPECT_NE(page.find(")T\n"), std::string::npos) << page.substr(0, 4000);
            EXPECT_NE(setup.find(c.entry), std::string::npos) << setup.substr(0, 4000);
            if (c.inPlace) {
                EXPECT_EQ(page.find(c.inPlace), std::string::npos) << page.substr(0, 4000);
            }
            expectOnePageLike(source[0], doc, c.name, items);
        }
    }
}

// The PostScript of gs's writers of PostScript: a line of Helvetica on a letter page through ps2write,
// and as an EPS through eps2write (which leaves showing its page to the including job). Their prolog
// keeps a gstate object in userdict, which holds the translator's layers past the device that
// replaces it: the document is written all the same, passes the DSC checker, and gs renders it like
// the job (72 dpi, 4 x 4 box average).
TEST(XlatEndToEnd, JobsOfGsPostScriptWritersAreWrittenAndRenderLikeTheJob) {
    const std::string dir = "/tmp/tulnxlatgswriters-" + std::to_string(::getpid());
    const struct {
        const char* device;
        const char* shown;  // what the job ends with
    } cases[] = {{"ps2write", ""}, {"eps2write", "showpage\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        const std::string make = std::string("gs -q -dSAFER -sPAPERSIZE=letter -sDEVICE=") + c.device +
                                 " -o page.ps line.ps >/dev/null 2>&1";
        int made = 0;
        const std::string job =
            producedJob(dir, "line.ps",
                        "%!PS\n/Helvetica findfont 24 scalefont setfont 72 700 moveto "
                        "(A line of Helvetica through a writer of PostScript) show showpage\n",
                        make, &made) +
            c.shown;
        ASSERT_EQ(made, 0) << make << " (ghostscript comes with scripts/install-deps.sh)";
        ASSERT_NE(job.find("gstate put"), std::string::npos) << job.substr(0, 2000);
        const std::vector<xlattest::Raster> source = letterSource(job);
        ASSERT_EQ(source.size(), 1u);
        for (const char* items : {"level3", kSdkItems}) {
            SCOPED_TRACE(items);
            Instance translator;
            EXPECT_EQ(translator.translate(std::string("xlat;") + kOut + ";" + items, job), "");
            const std::string doc = translator.file("out.ps");
            ASSERT_NE(doc, "<none>");
            xlattest::expectValidDocument(doc);
            EXPECT_NE(xlattest::pageBody(doc).find(")T\n"), std::string::npos) << doc.substr(0, 4000);
            expectOnePageLike(source[0], doc, c.device, items);
        }
    }
}

// A job that keeps a gstate object (in userdict, in a dictionary of its own, in an array on the
// operand stack) ends its translator when the next device replaces it: its document is written
// then, whole, and the next device's is its own. Painting through the kept gstate afterwards
// reaches a translator whose job has ended and writes nothing.
TEST(XlatEndToEnd, AGstateTheJobKeepsDoesNotHoldItsDocumentBack) {
    const char* const kept[] = {"userdict /G gstate put", "/G gstate def", "10 dict begin /G gstate def", "[gstate]"};
    for (const char* keep : kept) {
        SCOPED_TRACE(keep);
        Instance translator;
        EXPECT_EQ(translator.translate(std::string("xlat;") + kOut + ";level3",
                                       std::string(keep) + " 0 0 1 setrgbcolor 100 100 200 200 rectfill showpage"),
                  "");
        const std::string doc = translator.file("out.ps");
        ASSERT_NE(doc, "<none>");
        xlattest::expectValidDocument(doc);
        EXPECT_NE(doc.find("%%Pages: 1\n"), std::string::npos) << doc.substr(0, 2000);
        EXPECT_NE(doc.find("%%EOF"), std::string::npos);
        expectCommentsMatchPages(doc, xlattest::gsRender(doc, 72), {});
    }
    Instance translator;
    EXPECT_EQ(translator.translate(std::string("xlat;") + kOut + ";level3", "/G gstate def 100 100 200 200 rectfill showpage"),
              "");
    const std::string first = translator.file("out.ps");
    ASSERT_NE(first, "<none>");
    EXPECT_EQ(translator.translate("xlat;filename=%kpl%two.ps;temp=%temp%x2;level3",
                                   "300 300 50 50 rectfill showpage G setgstate 0 0 100 100 rectfill showpage"),
              "");
    EXPECT_EQ(translator.file("out.ps"), first);
    const std::string second = translator.file("two.ps");
    ASSERT_NE(second, "<none>");
    EXPECT_NE(second.find("%%Pages: 1\n"), std::string::npos) << second.substr(0, 2000);
}

// A form written once and referred to with ef: its marks are not played on the page, so its box at
// each placement (cut to the clip, a pixel around the marks as for painted ones) is what makes the
// page's and the document's bounding boxes.
TEST(XlatEndToEnd, FormsReferredToCountInThePageBox) {
    const std::string form =
        "/f << /FormType 1 /BBox [0 0 100 100] /Matrix [1 0 0 1 0 0] /PaintProc { pop 0 0 100 100 rectfill } >> def ";
    const struct {
        const char* name;
        const char* job;
        const char* box;
    } cases[] = {
        {"two placements", "gsave 100 100 translate f execform grestore gsave 300 500 translate f execform grestore",
         "%%PageBoundingBox: 99 99 401 601\n"},
        {"scaled and rotated", "gsave 200 200 translate 90 rotate 2 2 scale f execform grestore", "%%PageBoundingBox: 0 199 201 401\n"},
        {"cut by the clip", "0 0 350 700 rectclip gsave 100 100 translate f execform grestore gsave 300 500 translate f execform "
                            "grestore",
         "%%PageBoundingBox: 99 99 351 601\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Instance translator;
        const std::string job = form + c.job + " showpage";
        EXPECT_EQ(translator.translate(std::string("xlat;") + kOut + ";level3", job), "");
        const std::string doc = translator.file("out.ps");
        ASSERT_NE(doc.find(" ef\n"), std::string::npos) << doc;
        EXPECT_NE(doc.find(c.box), std::string::npos) << doc.substr(0, doc.find("%%EndPageSetup"));
        expectCommentsMatchPages(doc, xlattest::gsRender(doc, 72), {});
    }
}

// Painted marks count in the page's box only where the clip lets them show:
// a fill, a stroke, an image and a blend under a clip, each a pixel around
// the part inside it; a mark wholly outside the clip adds nothing.
TEST(XlatEndToEnd, MarksCountInThePageBoxCutToTheClip) {
    const struct {
        const char* name;
        const char* job;
        const char* box;
    } cases[] = {
        {"fill", "100 100 200 200 rectclip 0 0 1 setrgbcolor 50 50 500 500 rectfill", "%%PageBoundingBox: 99 99 301 301\n"},
        {"stroke", "100 100 200 200 rectclip 20 setlinewidth 50 50 moveto 500 500 lineto stroke",
         "%%PageBoundingBox: 99 99 301 301\n"},
        {"image", "100 100 200 200 rectclip gsave 0 0 translate 400 400 scale 2 2 8 [2 0 0 2 0 0] {<00ff80c0>} image grestore",
         "%%PageBoundingBox: 99 99 301 301\n"},
        {"outside the clip adds nothing",
         "gsave 100 100 50 50 rectclip 300 300 100 100 rectfill grestore 200 200 20 20 rectfill",
         "%%PageBoundingBox: 199 199 221 221\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Instance translator;
        EXPECT_EQ(translator.translate(std::string("xlat;") + kOut + ";level3", std::string(c.job) + " showpage"), "");
        const std::string doc = translator.file("out.ps");
        EXPECT_NE(doc.find(c.box), std::string::npos) << doc.substr(0, doc.find("%%EndPageSetup"));
        expectCommentsMatchPages(doc, xlattest::gsRender(doc, 72), {});
    }
}

// A CIE-based space whose decode procedures were bound (as a colour
// manager's prolog writes them: clamps in nested procedures, a table put in
// with //): the translation writes every number, procedure and array of them,
// not the operators alone, and gs paints the page as from the job.
TEST(XlatEndToEnd, BoundProceduresOfASpaceAreWrittenWhole) {
    const std::string job =
        "/gtable [0 4096 16384 36864 65535] def "
        "/gproc {dup 0.0 lt {pop 0.0} if dup 1.0 gt {pop 1.0} if //gtable dup length 1 sub 3 -1 roll mul "
        "cvi get 65535 div} bind def "
        "[/CIEBasedABC << /WhitePoint [0.9642 1 0.8249] /DecodeABC [/gproc load dup dup] "
        "/MatrixABC [0.436 0.222 0.014 0.385 0.717 0.097 0.143 0.061 0.714] >>] setcolorspace "
        "0.6 0.3 0.9 setcolor 100 100 200 200 rectfill 0.9 0.9 0.2 setcolor 100 400 200 100 rectfill showpage";
    Instance translator;
    EXPECT_EQ(translator.translate(std::string("xlat;") + kOut + ";level3", job), "");
    const std::string doc = translator.file("out.ps");
    EXPECT_NE(doc.find("{dup 0 lt {pop 0} if dup 1 gt {pop 1} if [0 4096 16384 36864 65535] dup length 1 sub 3 -1 roll mul"),
              std::string::npos)
        << doc.substr(0, 3000);
    xlattest::expectValidDocument(doc);
    xlattest::expectRendersLikeTheJob(job, doc);
}

}  // namespace

