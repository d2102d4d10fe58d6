// pdfmarks through the layer's "pdfmark" operator: dispatch, warnings,
// marked content with its balance at the page end, document information and
// crop boxes, read back from the page content, the messages and the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "layerjob.h"
#include "pdfcheck.h"

namespace {

using disttest::FormJob;
using painttest::Paint;

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST(DistPdfmark, DispatchAndMarkedContent) {
    struct Case {
        const char* code;
        const char* error;
        const char* messages;  // a piece the messages hold ("" none at all)
        const char* content;   // a piece the page content holds, or "-" for no content stream
        size_t emcs;
    };
    const Case cases[] = {
        {"1 2 [ /a 3 /Foo pdfmark", "", "%%[ Warning: /Foo pdfmark ignored: Unknown ]%%\n", "-", 0},
        {"/Foo pdfmark", "unmatchedmark", "", "-", 0},
        {"[ 1 pdfmark", "typecheck", "", "-", 0},
        // Before any content: BMC opens nothing, EMC is ignored silently.
        {"[ /T /BMC pdfmark [ /EMC pdfmark", "", "", "-", 0},
        {"0 0 1 1 rectfill [ /EMC pdfmark", "", "ignoring EMC without balancing (St)BMC/(St)BDC", "f", 0},
        {"0 0 1 1 rectfill [ /T /BMC pdfmark 0 0 2 2 rectfill [ /EMC pdfmark", "", "", "/T BMC\n", 1},
        {"0 0 1 1 rectfill [ /T /MP pdfmark", "", "", "/T MP", 0},
        {"0 0 1 1 rectfill [ /T << /A 1 >> /DP pdfmark", "", "", "/T <</A 1>>DP", 0},
        // The page ends with both open: each gets its EMC.
        {"0 0 1 1 rectfill [ /A /BMC pdfmark [ /B /BMC pdfmark", "", "", "/B BMC", 2},
        {"0 0 1 1 rectfill [ /A /StBMC pdfmark [ /EMC pdfmark", "", "/StBMC pdfmark ignored: Not implemented ]%%", "f", 0},
        {"0 0 1 1 rectfill [ /A /B /BMC pdfmark", "rangecheck", "", "f", 0},
        {"0 0 1 1 rectfill [ /A /BMC 3 pdfmark", "typecheck", "", "f", 0},
        {"0 0 1 1 rectfill [ 5 /BMC pdfmark", "typecheck", "", "f", 0},
        {"0 0 1 1 rectfill [ /T 5 /BDC pdfmark", "typecheck", "", "f", 0},
        {"0 0 1 1 rectfill [ /T {a b} /BDC pdfmark", "rangecheck", "", "f", 0},
        // Page-level marks are dropped inside an embedded page.
        {"systemdict /TarvikDict get /PageDepth 1 put [ /Metadata pdfmark", "", "", "-", 0},
        {"[ /Metadata pdfmark", "", "/Metadata pdfmark ignored", "-", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        FormJob j;
        EXPECT_EQ(j.err(k.code), k.error);
        const std::string messages = j.job.job().messages;
        if (*k.messages) EXPECT_TRUE(has(messages, k.messages)) << messages;
        else if (!*k.error) EXPECT_EQ(messages, "");
        if (std::string(k.code).rfind("1 2 ", 0) == 0) EXPECT_EQ(j.job.job().stack(), "1 2") << "the operands below the mark stay";
        j.job.job().clearStack();
        j.run("systemdict /TarvikDict get /PageDepth 0 put");
        ASSERT_EQ(j.err("lshowpage"), "");
        const std::string pdf = j.output();
        if (std::string(k.content) == "-") {
            EXPECT_FALSE(has(pdf, "BMC")) << pdf;
            continue;
        }
        EXPECT_TRUE(has(pdf, k.content)) << pdf;
        EXPECT_EQ(Paint::count(pdf, "EMC\n"), k.emcs) << pdf;
    }
}

TEST(DistPdfmark, NamedObjectsShareOnePropertyName) {
    FormJob j;
    ASSERT_EQ(j.err("0 0 1 1 rectfill [ /T {p1} /BDC pdfmark [ /EMC pdfmark [ /T {p1} /BDC pdfmark [ /EMC pdfmark "
                    "[ /T {p2} /BDC pdfmark [ /EMC pdfmark [ /T << /X {p1} >> /BDC pdfmark [ /EMC pdfmark"),
              "");
    const std::string text = j.pageText();
    EXPECT_EQ(Paint::count(text, "/T /MC0 BDC\n"), 2u) << text;
    EXPECT_EQ(Paint::count(text, "/T /MC1 BDC\n"), 1u) << text;
    EXPECT_EQ(Paint::count(text, "/T /MC2 BDC\n"), 1u) << "a dictionary naming an object is an object: " << text;
    EXPECT_EQ(Paint::count(text, "EMC"), 4u) << text;
}

TEST(DistPdfmark, DocumentInformationAndCropBoxes) {
    FormJob j;
    j.state.pages.size[1] = 200;
    ASSERT_EQ(j.err("[ /Title (One) /Author (Me) /DOCINFO pdfmark [ /Title (Two) /DOCINFO pdfmark "
                    "[ /CropBox [0 0 150 120] /PAGES pdfmark 0 0 10 10 rectfill lshowpage "
                    "[ /CropBox [10 10 90 90] /PAGE pdfmark 0 0 10 10 rectfill lshowpage "
                    "0 0 10 10 rectfill lshowpage"),
              "");
    EXPECT_EQ(j.err("[ /CropBox [0 0 1] /PAGE pdfmark"), "typecheck");
    EXPECT_EQ(j.err("[ /PAGES pdfmark"), "rangecheck");
    EXPECT_EQ(j.err("[ /Title 5 /DOCINFO pdfmark"), "");  // a second DOCINFO is not looked at
    ASSERT_EQ(j.err("lendjob"), "");
    const std::string base = "/tmp/distpdfmark-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << j.file();
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::string log;
    EXPECT_EQ(disttest::runTool("pdfinfo -box -f 1 -l 3 " + base + ".pdf", &log), 0) << log;
    EXPECT_TRUE(has(log, "Title:           One")) << log;
    EXPECT_TRUE(has(log, "Author:          Me")) << log;
    EXPECT_EQ(Paint::count(log, "CropBox:       0.00     0.00   150.00   120.00"), 2u) << log;
    EXPECT_EQ(Paint::count(log, "CropBox:      10.00    10.00    90.00    90.00"), 1u) << log;
    std::remove((base + ".pdf").c_str());
}

}  // namespace
