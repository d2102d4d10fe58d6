// Cross-reference tables and streams, object streams, incremental updates,
// page lookup, page boxes and the query operators on small generated files.
#include <gtest/gtest.h>

#include "pdftest.h"

using pdftest::PdfBuilder;
using pdftest::PdfJob;

namespace {

// A document of n pages under one /Pages node, each page with its own media box.
void pages(PdfBuilder& b, int n, const std::string& rootExtra = "", const std::string& pageExtra = "") {
    // Objects 1 and 2 are the catalog and the page node, and pages start at object 10, so two
    // pages are objects 10 and 11. A test can rewrite object 2 or add object 11 later without
    // touching the rest.
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int i = 0; i < n; ++i) kids += std::to_string(10 + i) + " 0 R ";
    // rootExtra sits on the node, so pages can inherit its keys, while pageExtra goes on every
    // page. A media box in rootExtra would not show, because each page brings its own.
    b.object(2, "<< /Type /Pages /Count " + std::to_string(n) + " /Kids [" + kids + "] " + rootExtra + " >>");
    // The width tells the pages apart: page 1 is 100 wide and page 2 is 101, so a lookup that
    // lands on the wrong page gives a different box.
    for (int i = 0; i < n; ++i)
        b.object(10 + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(100 + i) + " 200] " +
                             pageExtra + " >>");
    b.trailer = "/Root 1 0 R";
}

// Clearing first keeps operands left by an earlier failed program from lying under the file. The
// bytes are the operand of PDFfile, and then runs with the opened file on top of the stack.
std::string open(PdfJob& job, const std::string& bytes, const std::string& then) {
    job.job().clearStack();
    job.pushBytes(bytes);
    return job.eval("PDFfile " + then);
}

}  // namespace

// The same two-page document is written in three layouts and must give one and the same answer.
TEST(PdfXref, ClassicStreamAndObjectStreamFilesGiveTheirPages) {
    struct Case {
        const char* name;
        bool xrefStream;
        bool objStm;
    } cases[] = {{"classic table", false, false}, {"cross-reference stream", true, false}, {"object stream", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfBuilder b;
        b.xrefStream = c.xrefStream;
        if (c.objStm) {
            // The catalog, node and pages all go into object stream 5, so even the root is reached
            // through a compressed entry. A classic table has no entry type for such objects,
            // which is why this case also sets xrefStream.
            b.compressed(5, 1, "<< /Type /Catalog /Pages 2 0 R >>");
            b.compressed(5, 2, "<< /Type /Pages /Count 2 /Kids [10 0 R 11 0 R] >>");
            b.compressed(5, 10, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 200] >>");
            b.compressed(5, 11, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 101 200] >>");
            b.trailer = "/Root 1 0 R";
        } else {
            pages(b, 2);
        }
        PdfJob job;
        // The program leaves the count below the file, then the four numbers of page 1 above it. 5
        // -1 roll lifts the file back over those four for the second query.
        EXPECT_EQ(open(job, b.build(), "dup PDFpagecount exch dup 1 PDFpagebbox 5 -1 roll 2 PDFpagebbox"),
                  "2 0 0 100 200 0 0 101 200");
        EXPECT_EQ(job.lastError(), "");
    }
}

TEST(PdfXref, AnIncrementalUpdateWinsAndItsOffsetsAreListed) {
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "table");
        PdfBuilder b;
        b.xrefStream = stream;
        pages(b, 1);
        const std::string first = b.build();
        // The builder is used again after its first build, so these objects form an update. Object
        // 2 now replaces the one-page node, while object 10 is not written again and must still be
        // found through the older section.
        b.object(2, "<< /Type /Pages /Count 2 /Kids [10 0 R 11 0 R] >>");
        b.object(11, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] >>");
        const std::string second = b.build();
        PdfJob job;
        EXPECT_EQ(open(job, second, "dup PDFpagecount exch 2 PDFpagebbox"), "2 0 0 300 400");
        job.putFile("%ram%u.pdf", second);
        // The one offset expected is the length of the first revision, the point where the update
        // begins. A file with a single revision gives an empty array.
        EXPECT_EQ(job.eval("(%ram%u.pdf) PDFincrementaloffsets"), "[" + std::to_string(first.size()) + "]");
        job.putFile("%ram%one.pdf", first);
        EXPECT_EQ(job.eval("(%ram%one.pdf) PDFincrementaloffsets"), "[]");
    }
}

TEST(PdfXref, DamagedStructureFailsWithTheErrorOfItsKind) {
    PdfBuilder b;
    pages(b, 1);
    const std::string good = b.build();
    const size_t sx = good.rfind("startxref");
    struct Case {
        const char* name;
        // In the cases below, 999999 lies far past the end of the small file, and the six bytes
        // cut for the missing marker are %%EOF and its newline.
        std::string bytes;
        const char* error;
    } cases[] = {
        {"no header", "hello world", "/ioerror"},
        {"bytes before the header", "junk" + good, "/ioerror"},
        {"startxref to nowhere", good.substr(0, sx) + "startxref\n999999\n%%EOF\n", "/ioerror"},
        {"no %%EOF", good.substr(0, good.size() - 6), "/ioerror"},
        {"a /Prev to itself",
         [&] {
             std::string s = good;
             const size_t t = s.find("trailer\n<<");
             // The digits between startxref and the next newline are the offset of the table.
             // Written both as /Prev and as the new startxref, they make the section its own
             // predecessor, and following the chain must not loop.
             const std::string at = s.substr(sx + 10, s.find('\n', sx + 10) - sx - 10);
             s.insert(t + 10, " /Prev " + at + " ");
             // The table itself moved: point startxref at it again.
             return s.substr(0, s.rfind("startxref")) + "startxref\n" + at + "\n%%EOF\n";
         }(),
         "/ioerror"},
        {"a subsection past /Size",
         [&] {
             std::string s = good;
             const size_t t = s.find("/Size ");
             // Eight characters are the key, its space and a two-digit size: the highest object is
             // 10, so the size is 11. The table still lists object 10, which a size of 2 does not
             // cover.
             s.replace(t, 8, "/Size 2 ");
             return s;
         }(),
         "/rangecheck"},
        {"a /Size beyond the limit",
         [&] {
             std::string s = good;
             const size_t t = s.find("/Size ");
             // The text grows by eight bytes, but the trailer follows the table, so startxref
             // still points at the right place and only the size is at fault.
             s.replace(t, 8, "/Size 999999999 ");
             return s;
         }(),
         "/rangecheck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfJob job;
        job.pushBytes(c.bytes);
        job.run("PDFfile");
        EXPECT_EQ(job.lastError(), c.error);
    }
    PdfJob job;
    job.pushBytes("not a pdf at all");
    // The two pops drop the result of stopped and the string operand that the failed operator
    // left. Element 1 of errorinfo is the message text.
    EXPECT_EQ(job.eval("{ PDFfile } stopped pop pop $error /errorinfo get 1 get"), "(Not a PDF file)");
}

TEST(PdfXref, APageTreeThatLeadsBackToItselfEndsWithAnError) {
    PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    // The node counts more pages than it has and names itself as a kid.
    b.object(2, "<< /Type /Pages /Count 5 /Kids [2 0 R 3 0 R] >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R >>");
    b.trailer = "/Root 1 0 R";
    PdfJob job;
    job.pushBytes(b.build());
    // Page 3 is within the claimed count of 5, so a descent that trusts counts enters the first
    // kid, the node itself, again and again. The lookup has to give up by itself.
    job.run("PDFfile 3 PDFpagebbox");
    EXPECT_EQ(job.lastError(), "/rangecheck");
}

TEST(PdfPages, BoxesRotationAndUserUnit) {
    struct Case {
        const char* name;
        // root is added to the /Pages node and page to the page object, so a case can place a key
        // at either level to test inheritance.
        std::string root, page;
        const char* code;
        // The results fix some less obvious rules: a trim box falls back to the media box even
        // beside a crop box, 792.6 becomes 793, user unit 2 turns 300 into 600, and a rotation of
        // 450 is not reduced to 90.
        const char* result;
    } cases[] = {
        {"no boxes anywhere", "", "", "1 PDFpagebbox", "0 0 612 792"},
        {"inherited media box", "/MediaBox [0 0 300 400]", "", "1 PDFpagebbox", "0 0 300 400"},
        {"trim box falls back to the media box", "/MediaBox [0 0 300 400]", "/CropBox [1 1 2 2]", "1 PDFpagetrimbox",
         "0 0 300 400"},
        {"crop box", "", "/MediaBox [0 0 300 400] /CropBox [10 20 30 40]", "1 PDFpagecropbox", "10 20 30 40"},
        {"rounded half away from zero", "", "/MediaBox [0 0 612.4 792.6]", "1 PDFpagebbox", "0 0 612 793"},
        {"user unit 2", "", "/MediaBox [0 0 300 400] /UserUnit 2", "1 PDFpagebbox", "0 0 600 800"},
        {"user unit 0.5 counts as 1", "", "/MediaBox [0 0 300 400] /UserUnit 0.5", "1 PDFpagebbox", "0 0 300 400"},
        {"rotation 450", "", "/Rotate 450", "1 PDFpagerotation", "450"},
        {"real rotation", "", "/Rotate 90.0", "1 PDFpagerotation", "0"},
        {"inherited rotation", "/Rotate 90", "", "1 PDFpagerotation", "90"},
        {"page past the end", "", "", "2 { PDFpagebbox } stopped pop pop pop $error /errorname get", "/rangecheck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfBuilder b;
        b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] " + c.root + " >>");
        b.object(3, "<< /Type /Page /Parent 2 0 R " + c.page + " >>");
        b.trailer = "/Root 1 0 R";
        PdfJob job;
        EXPECT_EQ(open(job, b.build(), c.code), c.result);
    }
}

TEST(PdfPages, KidsWithACountOfZeroAreSkipped) {
    PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    // Page 1 must be object 3 although object 4 comes first among the kids, since an empty node
    // uses up no page number.
    b.object(2, "<< /Type /Pages /Count 2 /Kids [4 0 R 3 0 R 5 0 R] >>");
    b.object(4, "<< /Type /Pages /Count 0 /Kids [] >>");
    b.object(3, "<< /Parent 2 0 R /MediaBox [0 0 1 1] >>");  // no /Type: one page
    b.object(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 2 2] >>");
    b.trailer = "/Root 1 0 R";
    PdfJob job;
    EXPECT_EQ(open(job, b.build(), "dup 1 PDFpagebbox 5 -1 roll 2 PDFpagebbox"), "0 0 1 1 0 0 2 2");
}

TEST(PdfPages, FloatingPointBoxes) {
    PdfBuilder b;
    pages(b, 1);
    PdfJob job;
    job.run("<< /FloatingPointPDFBBoxes true >> setuserparams");
    // The roll moves the mark below the four numbers so that they form an array. Even whole-number
    // boxes must come back as reals under this setting.
    EXPECT_EQ(open(job, b.build(), "1 PDFpagebbox [ 5 1 roll ] { type } forall"), "realtype realtype realtype realtype");
}

// The operands of the file queries: a header not at the start gives no
// offsets, no header at all an ioerror; a long name is undefinedfilename; a
// password name is taken with the file; IgnorePDFRotate answers 0 unlooked.
TEST(PdfPages, QueryOperandsAndTheirErrors) {
    PdfBuilder b;
    pages(b, 1, "", "/Rotate 90");
    const std::string pdf = b.build();
    PdfJob job;
    job.putFile("%ram%late.pdf", "junk before the header\n" + pdf);
    EXPECT_EQ(job.eval("(%ram%late.pdf) PDFincrementaloffsets"), "[]");
    job.putFile("%ram%none.pdf", "no header in these bytes");
    job.run("(%ram%none.pdf) PDFincrementaloffsets");
    EXPECT_EQ(job.lastError(), "/ioerror");
    job.job().clearStack();
    // Only the length matters here: 1024 characters are too many for a file name.
    job.run("(" + std::string(1024, 'x') + ") PDFincrementaloffsets");
    EXPECT_EQ(job.lastError(), "/undefinedfilename");
    job.job().clearStack();
    job.run("1 PDFincrementaloffsets");
    EXPECT_EQ(job.lastError(), "/typecheck");
    job.job().clearStack();
    // The password name goes with the file: one object is left of the two operands.
    job.pushBytes(pdf);
    // count runs while only the file is on the stack, and exch pop then removes the file, leaving
    // the 1.
    EXPECT_EQ(job.eval("/pw PDFfile count exch pop"), "1");
    job.job().clearStack();
    EXPECT_EQ(open(job, pdf, "1 PDFpagerotation"), "90");
    job.run("<< /IgnorePDFRotate true >> setuserparams");
    // The same bytes, still holding /Rotate 90, are opened again, so the changed answer comes from
    // the user parameter alone.
    EXPECT_EQ(open(job, pdf, "1 PDFpagerotation"), "0");
}
