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
#include <sstream>
#include <string>
#include <vector>

#include "dscchecker.h"
#include "xlatjobfixture.h"
#include "xlatrender.h"

namespace {

using xlattest::Instance;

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
        for (const char* items : {"level3", kSdkItems}) {
            SCOPED_TRACE(items);
            Instance translator;
            const std::string said = translator.translate(std::string("xlat;") + kOut + ";" + items, ps);
            EXPECT_EQ(said, "");
            const std::string doc = translator.file("out.ps");
            const orvotest::DscReport report = orvotest::dscCheck(doc);
            EXPECT_EQ(report.error, "");
            EXPECT_EQ(report.pages.size(), source.size());
            if (const char* keep = std::getenv("ORVO_E2E_KEEP"); keep && *keep) {
                const std::string base = std::string(keep) + "/" + file.substr(file.rfind('/') + 1);
                std::ofstream(base + (items == kSdkItems ? "-sdk" : "-level3") + ".ps") << doc;
                std::ofstream(base + "-src.ps") << ps;
            }
            const std::vector<xlattest::Raster> pages = xlattest::gsRender(doc, 72);
            ASSERT_EQ(pages.size(), source.size());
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
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    for (const char* name : {"images", "masks", "shades", "patterns", "forms", "type3"}) {
        SCOPED_TRACE(name);
        const std::string job = readFile(dir + "/" + name + ".ps");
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
            const double psnr = xlattest::psnrBox4(source[0], pages[0]);
            std::printf("%s (%s): %.2f dB\n", name, items == kSdkItems ? "sdk" : items, psnr);
            EXPECT_GE(psnr, 30.0);
        }
    }
    std::system(("rm -rf " + dir).c_str());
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
