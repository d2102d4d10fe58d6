// Pages of paths written by these writers into a PDF (the file structure
// around them made here, as the first half will), checked by the peer tools
// and compared with gs's pages of the same PostScript.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>

#include "graphics.h"
#include "pdfcheck.h"
#include "storefixture.h"

using disttest::Fixture;

namespace {

// Renders the same drawings twice, once as PostScript and once as a PDF built from the writers'
// output, and compares the two sets of pages as images. Each mark drives both sides: postscript()
// turns it into source text, while content() runs its path in the fixture's interpreter and hands
// it to the pending-paint writer. pdfOf() calls content() for each page and wraps the results into
// a file. A mark's PDF and PostScript colour strings must name the same grey, or the pages differ
// for no fault of the writers.
struct Mark {
    const char* line;  // line parameters set first (PostScript), or ""
    const char* path;  // PostScript path construction
    // The low two bits of mode choose the painting: 0 fills, 1 strokes, 2 fills and then strokes,
    // 3 paints nothing. Bit 4 also clips with the path, so 7 is a clip alone. A nonzero rule means
    // even-odd.
    int mode, fillRule, clipRule;
    const char* pdfFill;
    const char* pdfStroke;
    const char* psFill;
    const char* psStroke;
};

// Sizes are in points, which at 72 dpi are also the pixel sizes expected of the rendered page.
struct Page {
    int width, height;
    std::vector<Mark> marks;
};

// The PostScript that paints what the mark asks for.
std::string postscript(const Mark& m) {
    // Line parameters are set outside any gsave, so they last into later marks. The final square
    // of the third page has an empty line and is stroked with the 8 unit width of the mark before
    // it.
    std::string s = std::string(m.line) + " newpath " + m.path + " ";
    const int painting = m.mode & 3;
    const char* fill = m.fillRule ? "eofill" : "fill";
    if (painting == 0) s += std::string("gsave ") + m.psFill + " " + fill + " grestore ";
    if (painting == 1) s += std::string("gsave ") + m.psStroke + " stroke grestore ";
    // Painting consumes the current path, so each paint runs in its own gsave; the grestore brings
    // the path back for the stroke and for a clip after it.
    if (painting == 2) s += std::string("gsave ") + m.psFill + " " + fill + " grestore gsave " + m.psStroke + " stroke grestore ";
    if (m.mode & 4) s += m.clipRule ? "eoclip " : "clip ";
    // A clip leaves the path in place, hence the newpath. The initmatrix undoes a translate or
    // rotate made by the path, so the next mark starts in default space.
    return s + "newpath initmatrix\n";
}

// The page's content through the pending-paint writer.
std::string content(Fixture& f, const Page& page) {
    VmContext* c = f.ctx();
    // Drops the line parameters and the clip left by the previous page. It must come before the
    // matrix is inverted, so that the inverse is of the default matrix and not of one changed by a
    // mark.
    f.job.run("initgraphics initclip");
    f.content.writtenDash = -1;
    // Device space to the page's default space.
    EXPECT_EQ(gsMatrixInvert(f.content.matrix, gsCurrent(c)->sp.dm), 1);
    for (const Mark& m : page.marks) {
        f.job.run(std::string(m.line) + " newpath " + m.path);
        GsState* gs = gsCurrent(c);
        // A mark without line parameters writes no line state, relying on what an earlier mark on
        // the page wrote.
        if (*m.line) {
            EXPECT_EQ(distWriteLineState(c, &f.content, DIST_LINE_CAP | DIST_LINE_JOIN | DIST_LINE_MITER | DIST_LINE_ALL), 0);
        }
        // The graphics state and pendingPath both refer to this path, so the second holder gets a
        // reference of its own.
        objAddRef(vmVal(gs->path));
        f.content.pendingPath = gs->path;
        f.content.paintMode = uint8_t(m.mode);
        f.content.fillRule = uint8_t(m.fillRule);
        f.content.clipRule = uint8_t(m.clipRule);
        f.fillText = m.pdfFill;
        f.strokeText = m.pdfStroke;
        EXPECT_EQ(distPaintPending(c, &f.content, nullptr), 0);
        f.job.run("initmatrix");
    }
    return f.take();
}

// A PDF of the pages: content streams, the page tree and the catalog from the writers, then the cross references.
std::string pdfOf(Fixture& f, const std::vector<Page>& pages) {
    VmContext* c = f.ctx();
    std::string streams;
    for (size_t n = 0; n < pages.size(); ++n) {
        const std::string data = content(f, pages[n]);
        // The stream object is put together by hand, so its number is reserved from the writers'
        // own count to keep it from clashing with theirs.
        const int32_t number = distReserveObjectNumber(c, &f.state);
        streams += std::to_string(number) + " 0 obj\n<</Length " + std::to_string(data.size()) + ">>\nstream\n" + data +
                   "\nendstream\nendobj\n";
        DistObject* page = nullptr;
        EXPECT_EQ(distPageObject(c, &f.content, int32_t(n + 1), &page), 0);
        VmDict* d = distObjectDict(c, page, 4);
        dictPut(c, d, nameFromCString(c, "Type"), nameFromCString(c, "Page"));
        VmArray* box = vmNewArray(c, 4, 0);
        box->elems[0] = vmInt(0);
        box->elems[1] = vmInt(0);
        box->elems[2] = vmInt(pages[n].width);
        box->elems[3] = vmInt(pages[n].height);
        dictPut(c, d, nameFromCString(c, "MediaBox"), vmVal(box));
        dictPut(c, d, nameFromCString(c, "Resources"), vmVal(vmNewDict(c, 1, 0)));
        // The reference to the hand-made stream is an executable name with its object and
        // generation numbers in the text: object 5 gives /%%!/5,0.
        const std::string ref = "/%%!/" + std::to_string(number) + ",0";
        dictPut(c, d, nameFromCString(c, "Contents"), nameFromCString(c, ref.c_str()) | VM_EXECBIT);
        f.state.pageCount = int32_t(n + 1);
        EXPECT_EQ(distPageTreeAdd(c, &f.content), 0);
    }
    DistObject* pagesObject = distNewObject(c, &f.state);
    EXPECT_EQ(distPageTreeWrite(c, &f.content, f.state.pageTree, pagesObject), 0);
    DistObject* catalog = distNewObject(c, &f.state);
    VmDict* cd = distObjectDict(c, catalog, 2);
    dictPut(c, cd, nameFromCString(c, "Type"), nameFromCString(c, "Catalog"));
    dictPut(c, cd, nameFromCString(c, "Pages"), distObjectRefName(c, &f.state, pagesObject));
    EXPECT_EQ(distWriteObject(c, &f.content, catalog), 0);
    std::string file = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n" + streams + f.take();
    std::map<int, size_t> offsets;
    // The number must follow a newline or the start of the file, so it is matched whole. The
    // newline belongs to group 1, whose length is added below to make the offset point at the
    // first digit.
    static const std::regex object(R"((^|\n)(\d+) 0 obj\n)");
    for (auto it = std::sregex_iterator(file.begin(), file.end(), object); it != std::sregex_iterator(); ++it)
        offsets[std::stoi((*it)[2])] = size_t(it->position(0)) + (*it)[1].length();
    // Size is one more than the highest object number: with 7 as the highest, the table holds
    // entries 0 to 7. At least one object must have been found.
    const int size = offsets.rbegin()->first + 1;
    std::string xref = "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n";
    for (int n = 1; n < size; ++n) {
        // A cross-reference entry is exactly 20 bytes, which is why a space precedes the newline.
        // Numbers that were reserved but have no object become free entries.
        char line[24];
        std::snprintf(line, sizeof line, offsets.count(n) ? "%010zu 00000 n \n" : "0000000000 00000 f \n",
                      offsets.count(n) ? offsets[n] : size_t(0));
        xref += line;
    }
    // Taken before the table is appended, because startxref needs the byte offset at which the
    // table begins.
    const size_t start = file.size();
    file += xref + "trailer\n<</Size " + std::to_string(size) + "/Root " + std::to_string(catalog->number) +
            " 0 R>>\nstartxref\n" + std::to_string(start) + "\n%%EOF\n";
    return file;
}

std::string save(const std::string& name, const std::string& bytes) {
    // The process id keeps test runs going on at the same time from overwriting each other's
    // files.
    const std::string path = "/tmp/distpages-" + std::to_string(::getpid()) + "-" + name;
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before another program opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The second page opens with a clip alone, whose two nested rectangles run the same way round:
// even-odd leaves a frame, where nonzero winding would keep the middle too. The third page rotates
// a path and reuses line parameters.
TEST(EndToEnd, PathsRenderLikeThePostScript) {
    const std::vector<Page> pages = {
        {300, 200,
         {{"6 setlinewidth 1 setlinejoin 2 setlinecap", "20 20 moveto 280 180 lineto 150 20 lineto closepath", 2, 0, 0,
           "0.6 g\n", "0 G\n", "0.6 setgray", "0 setgray"},
          {"", "40 120 moveto 120 120 lineto 120 180 lineto 40 180 lineto closepath", 0, 0, 0, "0.2 g\n", "", "0.2 setgray",
           ""},
          {"3 setlinewidth 0 setlinejoin 0 setlinecap [12 6] 0 setdash", "200 150 moveto 230 200 260 100 290 150 curveto",
           1, 0, 0, "", "0.4 G\n", "", "0.4 setgray"}}},
        {200, 300,
         {{"", "20 20 moveto 180 20 lineto 180 280 lineto 20 280 lineto closepath 60 60 moveto 140 60 lineto 140 240 "
               "lineto 60 240 lineto closepath",
           7, 0, 1, "", "", "", ""},
          {"", "0 0 moveto 200 0 lineto 200 300 lineto 0 300 lineto closepath", 0, 0, 0, "0.25 g\n", "", "0.25 setgray",
           ""},
          {"10 setlinewidth 2 setlinejoin 10 setmiterlimit", "100 150 moveto 150 250 lineto 50 250 lineto closepath", 2, 1,
           0, "0.9 g\n", "0.5 G\n", "0.9 setgray", "0.5 setgray"}}},
        {250, 250,
         {{"", "125 125 translate 30 rotate -80 -40 moveto 80 -40 lineto 80 40 lineto -80 40 lineto closepath", 0, 0, 0,
           "0.5 g\n", "", "0.5 setgray", ""},
          {"8 setlinewidth 1 setlinecap", "20 20 moveto 20 20 120 230 230 20 curveto", 1, 0, 0, "", "0 G\n", "",
           "0 setgray"},
          {"", "125 125 moveto 175 125 lineto 175 175 lineto 125 175 lineto closepath", 1, 0, 0, "", "0.8 G\n", "",
           "0.8 setgray"}}},
    };
    Fixture f;
    const std::string pdf = save("out.pdf", pdfOf(f, pages));
    std::string ps = "%!PS\n";
    for (const Page& p : pages) {
        ps += "<< /PageSize [" + std::to_string(p.width) + " " + std::to_string(p.height) + "] >> setpagedevice\n";
        for (const Mark& m : p.marks) ps += postscript(m);
        ps += "showpage\n";
    }
    const std::string source = save("in.ps", ps);
    EXPECT_EQ(disttest::checkPdf(pdf), "");
    const auto written = disttest::gsPages(pdf, 72);
    const auto expected = disttest::gsPages(source, 72);
    // The loop below indexes both lists by page, so a wrong count has to end the test here.
    ASSERT_EQ(written.size(), pages.size());
    ASSERT_EQ(expected.size(), pages.size());
    for (size_t n = 0; n < pages.size(); ++n) {
        EXPECT_EQ(written[n].width, pages[n].width);
        EXPECT_GE(disttest::psnrBox4(written[n], expected[n]), 30.0) << "page " << n + 1;
    }
    // A failed ASSERT above returns early and leaves both files in place; a failed EXPECT still
    // reaches this cleanup.
    std::remove(pdf.c_str());
    std::remove(source.c_str());
}

}  // namespace
