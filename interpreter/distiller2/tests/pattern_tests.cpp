// Tiling patterns captured by the pattern layer into PDF pattern objects,
// and the pattern fills of the pages that use them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "distiller2.h"
#include "distshading.h"
#include "forms.h"
#include "graphics.h"
#include "layerjob.h"
#include "pdfcheck.h"

namespace {

size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

class PatternJob : public disttest::LayerJob {
public:
    explicit PatternJob(int32_t level = 17) : LayerJob(level) { start(); }
};

const char* kCell =
    "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20 "
    "/PaintProc { pop 1 0 0 setrgbcolor 0 0 10 10 rectfill 0 0 1 setrgbcolor 10 10 10 10 rectfill } >>";

const char* kUncoloured =
    "<< /PatternType 1 /PaintType 2 /TilingType 2 /BBox [0 0 10 10] /XStep 12 /YStep 12.5 "
    "/PaintProc { pop 0.3 setgray 1 0 0 setrgbcolor 0 0 5 10 rectfill } >>";

// The object text of the first object holding the piece (its "obj" to its "endobj").
std::string objectWith(const std::string& file, const std::string& piece) {
    const size_t at = file.find(piece);
    if (at == std::string::npos) return "";
    const size_t begin = file.rfind(" obj", at), end = file.find("endobj", at);
    return file.substr(begin, end - begin);
}

TEST(TilingPatterns, CellsBecomePatternObjectsNamedByTheFills) {
    struct Case {
        std::string code;
        int32_t level;
        std::vector<std::string> inFile;  // pieces of the file
        std::vector<std::string> inCell;  // pieces of the pattern object
        std::vector<std::string> absent;  // from the pattern object, or from the file without one
    };
    const std::string fill = " 10 10 130 180 rectfill";
    const Case cases[] = {
        // A coloured cell: its colours in its stream, the page's fill naming it.
        {std::string(kCell) + " matrix makepattern /Pattern setcolorspace setcolor" + fill, 17,
         {"/Pattern cs /PT0 scn\n10 10 130 180 re\nf\n", "/Pattern<</PT0 "},
         {"/PatternType 1", "/PaintType 1", "/TilingType 1", "/BBox[0 0 20 20]", "/XStep 20", "/YStep 20",
          "1 0 0 rg\n0 0 10 10 re\nf\n", "0 0 1 rg\n10 10 10 10 re\nf\n", "/Resources"},
         {"/Matrix", "/XStep[", "/Shading"}},
        // Tiling patterns came with 1.2: at 1.3 the cell is captured as at 1.7.
        {std::string(kCell) + " matrix makepattern /Pattern setcolorspace setcolor" + fill, 13,
         {"/Pattern cs /PT0 scn\n10 10 130 180 re\nf\n", "/Pattern<</PT0 "},
         {"/PatternType 1", "/PaintType 1", "1 0 0 rg\n0 0 10 10 re\nf\n"},
         {"/Matrix"}},
        // An uncoloured cell writes no colours: the fill gives them in the pattern space's base.
        {std::string(kUncoloured) + " matrix makepattern [/Pattern /DeviceRGB] setcolorspace 0 0.5 1 4 -1 roll setcolor" +
             fill, 17,
         {"0 0.5 1 /PT0 scn\n"},
         {"/PaintType 2", "/TilingType 2", "/XStep 12", "/YStep 12.5", "0 0 5 10 re\nf\n"},
         {" rg\n", " g\n", "/Matrix"}},
        // The pattern matrix relative to the page's space.
        {std::string(kCell) + " [2 0 0 2 5 7] makepattern /Pattern setcolorspace setcolor" + fill, 17,
         {"/PT0 scn"}, {"/Matrix[2 0 0 2 5 7]"}, {}},
        {"gsave 3 3 scale " + std::string(kCell) +
             " matrix makepattern grestore /Pattern setcolorspace setcolor" + fill, 17,
         {"/PT0 scn"}, {"/Matrix[3 0 0 3 0 0]"}, {}},
        // No tiling patterns at 1.1: the cells painted into the page inside the fill's clip.
        {std::string(kCell) + " matrix makepattern /Pattern setcolorspace setcolor" + fill, 11,
         {"10 10 130 180 re\nW n\n", "1 0 0 rg\n", "0 0 1 rg\n", "0 0 10 10 re\nf\n"}, {},
         {"/PatternType", "scn", "/Pattern"}},
        // A step the file would hold as 0 makes no pattern (pdftoppm does not end on such a file);
        // a huge one is written as it is.
        {"<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 1 1] /XStep 0.000001 /YStep 5 "
         "/PaintProc { pop 0 0 1 1 rectfill } >> matrix makepattern /Pattern setcolorspace setcolor" + fill, 17,
         {}, {}, {"/PatternType", "scn"}},
        {"<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 1 1] /XStep 30000 /YStep 1e6 "
         "/PaintProc { pop 0 0 1 1 rectfill } >> matrix makepattern /Pattern setcolorspace setcolor" + fill, 17,
         {"/PT0 scn"}, {"/XStep 30000", "/YStep 1000000"}, {}},
    };
    for (const Case& c : cases) {
        PatternJob j(c.level);
        ASSERT_EQ(j.err(c.code + " lshowpage lendjob"), "") << c.code;
        const std::string file = j.file();
        for (const std::string& p : c.inFile) EXPECT_NE(file.find(p), std::string::npos) << p << " in\n" << file;
        const std::string cell = objectWith(file, "/PatternType 1");
        for (const std::string& p : c.inCell) EXPECT_NE(cell.find(p), std::string::npos) << p << " in\n" << file;
        for (const std::string& p : c.absent)
            EXPECT_EQ((c.inCell.empty() ? file : cell).find(p), std::string::npos) << p << " in\n" << file;
        const std::string base = "/tmp/disttiling-" + std::to_string(::getpid());
        std::ofstream(base + ".pdf", std::ios::binary) << file;
        EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "") << c.code;
        std::remove((base + ".pdf").c_str());
    }
}

TEST(TilingPatterns, OneObjectForAPatternUsedAgainAndForEqualCells) {
    PatternJob j;
    const std::string same = std::string(kCell);
    ASSERT_EQ(j.err("/A " + same + " matrix makepattern def /B " + same + " matrix makepattern def "
                    "/C " + std::string(kUncoloured) + " matrix makepattern def /Pattern setcolorspace "
                    "A setcolor 10 10 50 50 rectfill lshowpage "
                    "/Pattern setcolorspace A setcolor 10 10 50 50 rectfill B setcolor 70 70 50 50 rectfill lshowpage "
                    "[/Pattern /DeviceGray] setcolorspace 0.5 C setcolor 0 0 20 20 rectfill lshowpage lendjob"),
              "");
    const std::string file = j.file();
    EXPECT_EQ(count(file, "/PatternType 1"), 2u) << "A and B paint the same cell: one object; C its own\n" << file;
    EXPECT_EQ(count(file, "/PT0 scn"), 3u) << file;
    EXPECT_EQ(count(file, "/PT1 scn"), 1u) << file;
    EXPECT_EQ(count(file, "/PT2"), 0u) << file;
    const std::string base = "/tmp/disttiling-merge-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << file;
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::remove((base + ".pdf").c_str());
}

TEST(TilingPatterns, ACellRecordedAgainIsDiscardedThroughANullFilter) {
    PatternJob j;
    VmContext* c = j.ctx();
    const VmValue p = j.eval(std::string(kCell) + " matrix makepattern");
    ASSERT_TRUE(vmIsHeap(p));
    PatternRecord* r = patternOf(p);
    ASSERT_NE(r, nullptr);
    // The interpreter records the cell of a known pattern again (a cache that dropped its list).
    const float dm[6] = {1, 0, 0, 1, 0, 0};
    ASSERT_EQ(devBeginCapture(c, "@patterndisplaylist", nullptr, 0, dm), 0);
    PatternRecord* block = r;
    const int begun = devControl(c, 0x10003, &block, sizeof block);
    EXPECT_TRUE(begun == 0 || begun == VM_NOTHANDLED) << begun;
    EXPECT_STREQ(gsCurrent(c)->chain->desc->name, "@nullfilter");
    EXPECT_EQ(j.err("0.5 setgray 0 0 5 5 rectfill"), "");
    EXPECT_EQ(gsUnwindTo(c, nullptr, GSK_DEVICE), 0);
    // A cell begin that is no tiling pattern's.
    ASSERT_EQ(devBeginCapture(c, "@patterndisplaylist", nullptr, 0, dm), 0);
    void* wrong = nullptr;
    EXPECT_EQ(devControl(c, 0x10003, &wrong, sizeof wrong), E_typecheck);
    EXPECT_EQ(devControl(c, 0x10003, &block, 1), E_typecheck);
    EXPECT_EQ(gsUnwindTo(c, nullptr, GSK_DEVICE), 0);
    ASSERT_EQ(vmPush(c, p), 0);  // the stack takes the reference
    ASSERT_EQ(j.err("/Pattern setcolorspace setcolor 10 10 50 50 rectfill lshowpage lendjob"), "");
    const std::string file = j.file();
    EXPECT_EQ(count(file, "/PatternType 1"), 1u) << file;
    EXPECT_EQ(count(file, "0 0 5 5 re"), 0u) << "the second painting is not in any content\n" << file;
    EXPECT_EQ(count(file, "/PT0 scn"), 1u) << file;
}

TEST(TilingJobs, TilingPatternsRenderLikeTheSource) {
    // The checks keep off the cell's edges: gs's own PostScript road paints a mark that touches the
    // cell's right edge a pixel column wider (26.2 dB on checks of 10 by 10 at the edges).
    const std::string checks =
        "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20 "
        "/PaintProc { pop 1 0 0 setrgbcolor 1 1 8 8 rectfill 0 0 1 setrgbcolor 11 11 8 8 rectfill } >>";
    const std::string stripes =
        "<< /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 16 16] /XStep 16 /YStep 16 "
        "/PaintProc { pop 0 0 8 16 rectfill } >>";
    const std::string ring =
        "<< /PatternType 1 /PaintType 1 /TilingType 2 /BBox [-2 -2 22 22] /XStep 30 /YStep 25 "
        "/PaintProc { pop 0 0.5 0 setrgbcolor 3 setlinewidth 10 10 8 0 360 arc stroke "
        "0.2 setgray 8 8 4 4 rectfill } >>";
    // Without pattern objects gs draws the cells' marks as plain fills from its PostScript road, a
    // pixel wider than from the file: marks of 16 by 16 keep those edges small.
    const std::string bigChecks =
        "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 40 40] /XStep 40 /YStep 40 "
        "/PaintProc { pop 1 0 0 setrgbcolor 2 2 16 16 rectfill 0 0 1 setrgbcolor 22 22 16 16 rectfill } >>";
    const std::vector<std::string> plainPages = {
        "/Pattern setcolorspace " + bigChecks + " matrix makepattern setcolor 10 10 180 180 rectfill",
        "gsave 100 100 translate 30 rotate 1.5 1 scale " + bigChecks + " matrix makepattern grestore "
        "/Pattern setcolorspace setcolor newpath 100 100 80 0 360 arc fill",
    };
    const std::vector<std::string> pages = {
        // coloured checks over most of the page
        "/Pattern setcolorspace " + checks + " matrix makepattern setcolor 10 10 180 180 rectfill",
        // one uncoloured pattern in two colours of its base
        "[/Pattern /DeviceRGB] setcolorspace " + stripes + " matrix makepattern dup "
        "1 0 0 4 -1 roll setcolor 10 10 180 80 rectfill 0 0 1 4 -1 roll setcolor 10 110 180 80 rectfill",
        // made under a rotation and a scale, filling a disc
        "gsave 100 100 translate 30 rotate 1.5 1 scale " + checks + " matrix makepattern grestore "
        "/Pattern setcolorspace setcolor newpath 100 100 80 0 360 arc fill",
        // gaps between cells, strokes in the cell, and a stroke painted with the pattern
        "/Pattern setcolorspace " + ring + " [1 0 0 1 5 5] makepattern setcolor 10 10 120 120 rectfill "
        "12 setlinewidth 20 170 moveto 180 170 lineto stroke",
    };
    // Below 1.2 the pattern device paints the cells into the page as plain painting.
    for (int32_t level : {17, 11}) {
        SCOPED_TRACE(level);
        PatternJob j(level);
        std::string ps = "%!PS\n<< /PageSize [200 200] >> setpagedevice\n";
        std::vector<std::string> run = pages;
        if (level < 12) run = {plainPages[0], pages[1], plainPages[1], pages[3]};
        for (const std::string& p : run) {
            ASSERT_EQ(j.err("initgraphics " + p + " lshowpage"), "") << p;
            ps += "initgraphics " + p + " showpage\n";
        }
        ASSERT_EQ(j.err("lendjob"), "");
        const std::string base = "/tmp/disttilingjob-" + std::to_string(::getpid()) + "-" + std::to_string(level);
        const std::string pdf = j.file();
        std::ofstream(base + ".pdf", std::ios::binary) << pdf;
        std::ofstream(base + ".ps", std::ios::binary) << ps;
        EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "") << level;
        if (level >= 12) {
            EXPECT_EQ(count(pdf, "/PatternType 1"), 4u) << "the checks made twice are one object; three cells more";
            EXPECT_NE(pdf.find(" SCN\n"), std::string::npos) << "the stroke names the pattern";
            std::string json;
            EXPECT_EQ(disttest::runTool("qpdf --json " + base + ".pdf", &json), 0);
            for (const char* piece : {"\"/PatternType\": 1", "\"/PaintType\": 1", "\"/PaintType\": 2",
                                      "\"/TilingType\": 2", "\"/Type\": \"/Pattern\"", "\"/XStep\": 30"})
                EXPECT_NE(json.find(piece), std::string::npos) << piece;
        } else {
            EXPECT_EQ(count(pdf, "/PatternType"), 0u) << pdf;
            EXPECT_EQ(count(pdf, " scn\n") + count(pdf, " SCN\n"), 0u) << pdf;
        }
        disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", run.size(), 28.0);
    }
}

}  // namespace
