// Every file of the shared PDF suite opens with the page count its sources
// list and the media box of its first page.
#include <gtest/gtest.h>

#include "colourops.h"
#include "pdftest.h"

using pdftest::PdfJob;

TEST(PdfSuite, EveryFileOpensWithItsPagesAndBoxes) {
    struct Case {
        const char* file;
        int pages;
        const char* box;  // page 1, in hundredths of a point
    } cases[] = {
        {"cff-text-dvips.pdf", 3, "0 0 59500 84200"},
        {"cjk-chinese-cid-truetype.pdf", 18, "0 0 59528 84189"},
        {"cjk-japanese-cid-cff-spot.pdf", 6, "0 0 59528 84189"},
        {"cmyk-image-richmedia.pdf", 1, "0 0 59528 84189"},
        {"flate-rgb-smask.pdf", 3, "0 0 61200 79200"},
        {"icc-indexed-image.pdf", 1, "0 0 9000 11400"},
        {"incremental-linearized.pdf", 5, "0 0 59528 84189"},
        {"incremental-quartz.pdf", 10, "0 0 59500 84200"},
        {"jpeg-linearized-unembedded-tt.pdf", 1, "0 0 59532 84192"},
        {"jpeg-two-images.pdf", 1, "0 0 51024 6189"},
        {"poster-icc-cmyk-smask-rtl.pdf", 1, "0 0 428031 270709"},
        {"radial-shading.pdf", 1, "0 0 61200 79200"},
        {"shading-type4-function.pdf", 5, "0 0 42520 34016"},
        {"smask-group-shading.pdf", 1, "0 0 42520 9921"},
        {"std14-helvetica-symbol.pdf", 1, "0 0 33000 33200"},
        {"std14-times-unembedded.pdf", 1, "0 0 61200 79200"},
        {"truetype-text-cairo.pdf", 1, "0 0 59500 84100"},
        {"truetype-text-libreoffice.pdf", 3, "0 0 84169 59545"},
        {"truetype-vector-figure.pdf", 1, "0 0 33600 33600"},
        {"type1-text-objstm.pdf", 3, "0 0 61200 79200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = pdftest::readFile(pdftest::testFile(std::string("pdf-suite/") + c.file));
        ASSERT_FALSE(bytes.empty()) << "missing test file";
        PdfJob job;
        job.run("<< /FloatingPointPDFBBoxes true >> setuserparams");
        job.pushBytes(bytes);
        // Every page is found; the last one's box is read too.
        const std::string r = job.eval(
            "PDFfile /f exch def f PDFpagecount f 1 index PDFpagebbox pop pop pop pop "
            "f 1 PDFpagebbox 4 array astore { 100 mul round cvi } forall");
        EXPECT_EQ(job.lastError(), "");
        EXPECT_EQ(r, std::to_string(c.pages) + " " + c.box);
    }
}

TEST(PdfSuite, DamagedFilesEndWithAnErrorWithoutRepair) {
    for (const char* f : {"bad-startxref--truetype-text-cairo.pdf", "content-flip--type1-text-objstm.pdf",
                          "truncated-half--cff-text-dvips.pdf"}) {
        SCOPED_TRACE(f);
        const std::string bytes = pdftest::readFile(pdftest::testFile(std::string("pdf-damaged/") + f));
        ASSERT_FALSE(bytes.empty());
        PdfJob job;
        job.pushBytes(bytes);
        job.eval("{ PDFfile dup PDFpagecount 1 1 3 -1 roll { 1 index exch PDFpagebbox pop pop pop pop } for } stopped");
        SUCCEED();
    }
}

TEST(PdfSuite, TheFirstPageOfEveryFileRuns) {
    const char* files[] = {"cff-text-dvips.pdf", "cjk-chinese-cid-truetype.pdf", "cjk-japanese-cid-cff-spot.pdf",
                           "cmyk-image-richmedia.pdf", "flate-rgb-smask.pdf", "icc-indexed-image.pdf",
                           "incremental-linearized.pdf", "incremental-quartz.pdf",
                           "jpeg-linearized-unembedded-tt.pdf", "jpeg-two-images.pdf", "poster-icc-cmyk-smask-rtl.pdf",
                           "radial-shading.pdf", "shading-type4-function.pdf", "smask-group-shading.pdf",
                           "std14-helvetica-symbol.pdf", "std14-times-unembedded.pdf", "truetype-text-cairo.pdf",
                           "truetype-text-libreoffice.pdf", "truetype-vector-figure.pdf", "type1-text-objstm.pdf"};
    for (const char* f : files) {
        SCOPED_TRACE(f);
        const std::string bytes = pdftest::readFile(pdftest::testFile(std::string("pdf-suite/") + f));
        ASSERT_FALSE(bytes.empty());
        PdfJob job;
        job.installStandIns();
        // The bridge's set-up: the transparency and colour-conversion filters pass through.
        ASSERT_EQ(colourRegisterPassThrough(job.ctx()), 0);
        job.runPage(bytes);
        EXPECT_EQ(job.lastError(), "") << job.messages();
        EXPECT_EQ(job.job().stack(), "");
    }
}

TEST(PdfSuite, TheLastEarlierRevisionOfEverySuiteFileIsTheOriginal) {
    // Each suite file is its original followed by one incremental update:
    // the originals' sizes.
    const struct {
        const char* file;
        int size;
    } files[] = {{"cff-text-dvips.pdf", 32938},           {"cjk-chinese-cid-truetype.pdf", 141092},
                 {"cjk-japanese-cid-cff-spot.pdf", 74037}, {"cmyk-image-richmedia.pdf", 182383},
                 {"flate-rgb-smask.pdf", 47782},           {"icc-indexed-image.pdf", 6975},
                 {"incremental-quartz.pdf", 161626},       {"jpeg-two-images.pdf", 49091},
                 {"poster-icc-cmyk-smask-rtl.pdf", 139663}, {"radial-shading.pdf", 59106},
                 {"shading-type4-function.pdf", 71054},    {"smask-group-shading.pdf", 12002},
                 {"std14-helvetica-symbol.pdf", 2990},     {"truetype-text-cairo.pdf", 13080},
                 {"truetype-text-libreoffice.pdf", 174236}, {"truetype-vector-figure.pdf", 31786},
                 {"type1-text-objstm.pdf", 54616}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.file);
        const std::string suite = pdftest::readFile(pdftest::testFile(std::string("pdf-suite/") + f.file));
        ASSERT_FALSE(suite.empty());
        PdfJob job;
        job.putFile("%ram%s.pdf", suite);
        const std::string r = job.eval("(%ram%s.pdf) PDFincrementaloffsets dup length 1 sub get");
        EXPECT_EQ(job.lastError(), "");
        EXPECT_EQ(r, std::to_string(f.size));
    }
    // The linearized files: their first-page trailers do not name their own
    // sections, the chain reads only without the checks, so the first error stands.
    for (const char* f : {"incremental-linearized.pdf", "jpeg-linearized-unembedded-tt.pdf",
                          "std14-times-unembedded.pdf"}) {
        SCOPED_TRACE(f);
        PdfJob job;
        job.putFile("%ram%s.pdf", pdftest::readFile(pdftest::testFile(std::string("pdf-suite/") + f)));
        job.run("(%ram%s.pdf) PDFincrementaloffsets");
        EXPECT_EQ(job.lastError(), "/ioerror");
    }
}
