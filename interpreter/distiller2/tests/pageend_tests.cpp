// Pages and the end of the job: PostScript drives the page-end and
// end-of-job frames through test operators, the first half writes the file,
// and every whole file is checked by qpdf.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "distiller2.h"
#include "distlayers.h"
#include "pdfcheck.h"
#include "paintfixture.h"

namespace {

// The operators below get just the VM context, so this pointer tells them which content to write
// to. PageJob's constructor sets it and its destructor clears it, so two PageJobs must not be
// alive at once: the second would take over the first one's operators.
DistContent* gContent = nullptr;

// tfill: the current path filled through the pending-paint writer.
int opFill(VmContext* ctx, VmOperator*) {
    // Works like a fill operator that hands its path over: it opens the page content, takes a
    // reference to the current path as the pending one, and has distPaintPending write it. A
    // nonzero result is the error code and goes straight back to the interpreter.
    DistContent* c = gContent;
    GsState* gs = gsCurrent(ctx);
    if (int e = distBeginContentMarked(ctx, c)) return e;
    gsMatrixInvert(c->matrix, gs->sp.dm);
    // The new path is retained before the old pending one is released. If both are the same path,
    // releasing first could drop its last reference and leave a dangling pointer.
    pathRetain(gs->path);
    if (c->pendingPath) pathRelease(ctx, c->pendingPath);
    c->pendingPath = gs->path;
    // The two operators tell the writer what to paint through this field: 0 here for a fill, 1 in
    // opStroke.
    c->paintMode = 0;
    c->fillRule = 0;
    return distPaintPending(ctx, c, nullptr);
}

// Gives VM_EMPTY when the graphics state has no page-device dictionary, as with the trace device
// until PageJob::pageDevice makes one.
VmValue pageDeviceValue(VmContext* ctx, const char* key) {
    GsState* gs = gsCurrent(ctx);
    if (!vmIsType(gs->pageDevice, VT_DICT)) return VM_EMPTY;
    return dictGet(ctx, vmDictOf(gs->pageDevice), nameFromCString(ctx, key));
}

// tstroke: the current path stroked with the line state in force.
int opStroke(VmContext* ctx, VmOperator*) {
    DistContent* c = gContent;
    GsState* gs = gsCurrent(ctx);
    if (int e = distBeginContentMarked(ctx, c)) return e;
    gsMatrixInvert(c->matrix, gs->sp.dm);
    // The line state has to be in the content before the path is painted, because a PDF stroking
    // operator uses the width, caps, joins and dash in force when it is reached.
    if (int e = distWriteLineState(ctx, c, DIST_LINE_CAP | DIST_LINE_JOIN | DIST_LINE_MITER | DIST_LINE_ALL)) return e;
    pathRetain(gs->path);
    if (c->pendingPath) pathRelease(ctx, c->pendingPath);
    c->pendingPath = gs->path;
    c->paintMode = 1;
    return distPaintPending(ctx, c, nullptr);
}

// tshowpage: the page end as showpage asks for it.
int opShowPage(VmContext* ctx, VmOperator*) {
    // The page count handed over is the number of pages output so far, so the first call passes 0,
    // and the call after a refused page passes the same number again. DistEndPage is looked up at
    // each call, so a test may change it between pages.
    DistState* s = gContent->job;
    return distShowPage(ctx, gContent, nullptr, pageDeviceValue(ctx, "DistEndPage"), int32_t(s->pages.outputPages), 0);
}

int opEndJob(VmContext* ctx, VmOperator*) { return distEndJob(ctx, gContent, 0); }

// One distiller job, built as a local object and not as a gtest fixture, so that a test can choose
// the level and run several jobs in turn. The tests prepare state directly, drive the job with run
// or err, end it with tendjob and then look at the bytes from file().
class PageJob : public painttest::Paint {
public:
    explicit PageJob(int32_t level = 17) : Paint(level) {
        VmContext* c = ctx();
        // The output opens when the first object is written, as in a job.
        distCloseOutput(c, &state);
        fsDeleteFile(c, out);
        objRelease(c, state.fileId);
        state.fileId = 0;
        content = page();
        content->positionDecimals = 3;
        content->lineWidthScale = 1;
        content->paintMode = 3;
        gContent = content;
        // A landscape page of 200 by 100 is the default; tests that compare with a square source
        // page raise size[1] to 200.
        state.pages.size[0] = 200;
        state.pages.size[1] = 100;
        // The crop array is ordered x0, x1, y0, y1. A left edge of 1 with a right edge of 0 is an
        // empty range and means that no crop box was set, so no /CropBox is written.
        state.pages.crop[0] = state.pages.nextCrop[0] = 1;
        state.pages.sdkRotation = -1;
        state.userUnit = 1;
        EXPECT_EQ(vmDefineHostOperator(c, "tfill", opFill, 0), 0);
        EXPECT_EQ(vmDefineHostOperator(c, "tstroke", opStroke, 0), 0);
        EXPECT_EQ(vmDefineHostOperator(c, "tshowpage", opShowPage, 0), 0);
        EXPECT_EQ(vmDefineHostOperator(c, "tendjob", opEndJob, 0), 0);
        // The end of a job needs TarvikDict, so each job starts with one; a test that wants the
        // other setting calls tarvik again, which replaces the dictionary.
        tarvik(true);
    }
    // Runs before the Paint base is destroyed, so the context and the content can still be used.
    // The document is reset first; a path still pending after that is released here, and the
    // pointer is cleared so that it cannot be released twice.
    ~PageJob() {
        VmContext* c = ctx();
        distResetDocument(c, content);
        if (content->pendingPath) pathRelease(c, content->pendingPath);
        content->pendingPath = nullptr;
        // The definitions sit in systemdict and not in this object, so they are taken out by name;
        // the operators would otherwise outlive the content they write to.
        for (const char* n : {"tfill", "tstroke", "tshowpage", "tendjob", "TarvikDict"})
            dictUndef(c, c->g->systemdict, nameFromCString(c, n));
        gContent = nullptr;
    }
    // The dictionary is built in global VM because PostScript refuses to store a local composite
    // object in a global dictionary such as systemdict. The first currentglobal leaves the old
    // mode at the bottom of the stack, where the last setglobal picks it up again.
    void tarvik(bool implicit) {
        run(std::string("currentglobal true setglobal systemdict /TarvikDict << /PageDepth 0 /DoImplicitEOJshowpage ") +
            (implicit ? "true" : "false") + " /CustomColours << >> >> put setglobal");
    }
    // The value is PostScript source that is evaluated first: "true" stores a boolean, "{ pop pop
    // 1 }" a procedure. A failed ASSERT leaves just this function, and the calling test goes on.
    void pageDevice(const char* key, const std::string& value) {
        GsState* gs = gsCurrent(ctx());
        if (!vmIsType(gs->pageDevice, VT_DICT)) {
            // The trace device has no page-device dictionary: give the state one.
            VmDict* d = vmNewDict(ctx(), 8, 0);
            ASSERT_NE(d, nullptr);
            // The old value's reference is given up before the slot is overwritten with the new
            // dictionary.
            if (vmIsHeap(gs->pageDevice)) objRelease(ctx(), gs->pageDevice);
            gs->pageDevice = vmVal(d);
        }
        const VmValue v = eval(value);
        ASSERT_EQ(dictPut(ctx(), vmDictOf(gs->pageDevice), name(key), v), 0);
    }
    // The file's bytes, or "<none>" when there is none.
    std::string file() {
        // Opens the file by itself for reading, so it can also be called in the middle of a job;
        // it then gives what has reached the file by that time. An error code in place of a file
        // object counts as no file.
        const VmValue f = fsOpenFile(ctx(), out, FM_READ, 0);
        if (vmIsCode(f)) return "<none>";
        std::string s;
        for (int ch; (ch = fileGetc(ctx(), vmFileOf(f))) >= 0;) s += char(ch);
        fileClose(ctx(), vmFileOf(f), 0);
        objRelease(ctx(), f);
        return s;
    }
    // The page dictionaries' texts in page order, found through "/Type/Page" objects.
    static std::vector<std::string> pageObjects(const std::string& pdf) {
        std::vector<std::string> pages;
        // The search text starts with a space, so it matches "5 0 obj" but not "endobj". Each body
        // runs from there to the next "endobj".
        for (size_t at = pdf.find(" obj"); at != std::string::npos; at = pdf.find(" obj", at + 1)) {
            const size_t end = pdf.find("endobj", at);
            const std::string body = pdf.substr(at, end - at);
            // The character after /Page is part of the test, so that the page tree's /Type/Pages
            // nodes are not taken for pages.
            if (body.find("/Type/Page\n") != std::string::npos || body.find("/Type/Page/") != std::string::npos ||
                body.find("/Type/Page>") != std::string::npos || body.find("/Type /Page\n") != std::string::npos)
                pages.push_back(body);
        }
        return pages;
    }
    // Runs the code and answers the error it ends with, or "".
    std::string err(const std::string& code) {
        // Old messages are dropped first, so the answer can come just from this code and not from
        // an earlier run in the same job.
        job.job().messages.clear();
        run(code);
        return job.lastError();
    }
    DistContent* content = nullptr;
};

// qpdf --check on the bytes: its exit code, its output after it.
std::string qpdf(const std::string& bytes, const std::string& args = "--check") {
    const std::string path = "/tmp/distpage-" + std::to_string(::getpid()) + ".pdf";
    // The stream is a temporary that is destroyed at the end of this statement, so the bytes are
    // flushed and the file closed before qpdf reads it. The process id in the name keeps test
    // programs running side by side apart.
    std::ofstream(path, std::ios::binary) << bytes;
    FILE* p = ::popen(("qpdf " + args + " " + path + " 2>&1").c_str(), "r");
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = p ? ::pclose(p) : -1;
    std::remove(path.c_str());
    return std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n" + out;
}

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST(PageEnd, EndPageFalseLeavesThePageOutAndTheCounterAlone) {
    PageJob j;
    // The procedure drops its two operands, counts its calls in pn and answers whether pn differs
    // from 2. The three pages thus get true, false, true, and outputPages goes 1, 1, 2.
    j.pageDevice("DistEndPage", "{ pop pop /pn pn 1 add def pn 2 ne } bind");
    j.run("/pn 0 def");
    j.run("newpath 10 10 moveto 20 10 lineto 20 20 lineto closepath tfill tshowpage");
    EXPECT_EQ(j.state.pages.outputPages, 1);
    j.run("newpath 40 40 moveto 50 40 lineto 50 50 lineto closepath tfill tshowpage");
    EXPECT_EQ(j.state.pages.outputPages, 1) << "a refused page is not counted";
    EXPECT_EQ(j.state.pageCount, 1);
    j.run("newpath 70 70 moveto 80 70 lineto 80 80 lineto closepath tfill tshowpage");
    EXPECT_EQ(j.state.pages.outputPages, 2);
        EXPECT_EQ(j.err("tendjob"), "");
    const std::string pdf = j.file();
    EXPECT_TRUE(has(qpdf(pdf), "No syntax or stream encoding errors")) << qpdf(pdf);
    EXPECT_EQ(qpdf(pdf, "--show-npages"), "0\n2\n");
    EXPECT_FALSE(has(pdf, "40 40 m")) << "the refused page's content stays out";
    EXPECT_TRUE(has(pdf, "70 70 m"));
}

// DistEndPage has to answer a boolean. With a number the page end fails, and the page is not
// counted either.
TEST(PageEnd, EndPageAnsweringANumberIsTypecheck) {
    PageJob j;
    j.pageDevice("DistEndPage", "{ pop pop 1 }");
        EXPECT_EQ(j.err("newpath 10 10 moveto 20 10 lineto 20 20 lineto closepath tfill tshowpage"), "typecheck");
    EXPECT_EQ(j.state.pages.outputPages, 0);
}

// Calls distPageRotation directly with one table row at a time. With autoRotate 0 the requested
// angle counts and the text is ignored; with 1 the viewing orientation comes first, then the page
// orientation, then the text. The device's own quarter turns are taken off the result: 180
// requested with one turn gives 90.
TEST(PageEnd, RotationFromTheParametersTheCommentsAndTheText) {
    struct Case {
        const char* what;
        int autoRotate;
        int requested;
        int deviceTurns;
        int pageOrientation;  // -1 none, 0 portrait, 1 landscape
        int viewing;          // -1 none
        bool qxd;
        // Text counters by direction, where index n stands for n quarter turns and the largest one
        // decides. {1, 5, 0, 2} is highest at index 1 and gives 90; {0, 1, 2, 9} is highest at
        // index 3 and gives 270.
        uint32_t text[4];
        float w, h;
        int expected;
    };
    const Case cases[] = {
        {"off: the requested rotation", 0, 180, 0, -1, -1, false, {0, 9, 0, 0}, 200, 100, 180},
        {"off: less the device's turn", 0, 180, 1, -1, -1, false, {0, 0, 0, 0}, 200, 100, 90},
        {"portrait comment on a landscape page", 1, 0, 0, 0, -1, false, {0, 0, 0, 0}, 200, 100, 90},
        {"the same less the device's turn", 1, 0, 1, 0, -1, false, {0, 0, 0, 0}, 200, 100, 0},
        {"portrait comment on a portrait page", 1, 0, 0, 0, -1, false, {0, 9, 0, 0}, 100, 200, 0},
        {"landscape comment on a portrait page", 1, 0, 0, 1, -1, false, {0, 0, 0, 0}, 100, 200, 270},
        {"a square page", 1, 0, 0, 1, -1, false, {0, 9, 0, 0}, 100, 100, 0},
        {"viewing orientation first", 1, 0, 0, 0, 180, false, {0, 0, 0, 0}, 200, 100, 180},
        {"text mostly up", 1, 0, 0, -1, -1, false, {1, 5, 0, 2}, 200, 100, 90},
        {"text mostly down", 1, 0, 0, -1, -1, false, {0, 1, 2, 9}, 200, 100, 270},
        {"text down less the device's turn", 1, 0, 1, -1, -1, false, {0, 1, 2, 9}, 200, 100, 180},
        {"equal counters: the first wins", 1, 0, 0, -1, -1, false, {3, 3, 3, 3}, 200, 100, 0},
        {"a .qxd title ignores the comments", 1, 0, 0, 0, 180, true, {0, 0, 7, 1}, 200, 100, 180},
    };
    // One job serves all rows, so each row has to set every input it depends on.
    PageJob j;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        DistState& s = j.state;
        s.autoRotatePages = k.autoRotate;
        // The two angles differ so that the result shows which was used: a portrait comment on a
        // 200 by 100 page gives 90, a landscape comment on a 100 by 200 page gives 270.
        s.rotateLandscapeToPortrait = 90;
        s.rotatePortraitToLandscape = 270;
        s.pages.requestedRotation = k.requested;
        s.pages.deviceQuarterTurns = k.deviceTurns;
        // Starting from an empty record keeps the comments seen in one row from leaking into the
        // next. A -1 in the table then becomes a cleared "seen" flag.
        s.dsc = DistDsc{};
        s.dsc.page.pageOrientationSeen = k.pageOrientation >= 0;
        s.dsc.page.pageLandscape = k.pageOrientation == 1;
        s.dsc.page.viewingSeen = k.viewing >= 0;
        s.dsc.page.viewingRotation = int16_t(k.viewing);
        s.dsc.page.qxd = k.qxd;
        std::memcpy(s.pages.textDirections, k.text, sizeof k.text);
        EXPECT_EQ(distPageRotation(j.ctx(), &s, k.w, k.h), k.expected);
    }
    // RotateLandscapeToPortrait -1 leaves the choice to the text.
    j.state.rotateLandscapeToPortrait = -1;
    // The cleared record has pageLandscape unset, so with the flag below it stands for a portrait
    // comment. On this landscape page that would ask for the configured angle; as that is -1, the
    // counters decide, and {0, 4, 0, 0} gives 90.
    j.state.dsc = DistDsc{};
    j.state.dsc.page.pageOrientationSeen = 1;
    const uint32_t up[4] = {0, 4, 0, 0};
    std::memcpy(j.state.pages.textDirections, up, sizeof up);
    EXPECT_EQ(distPageRotation(j.ctx(), &j.state, 200, 100), 90);
}

TEST(PageEnd, ThePageDictionary) {
    struct Case {
        const char* what;
        // The level is ten times the PDF version: 15 is 1.5 and 16 is 1.6, the first in which
        // /UserUnit may appear.
        int level;
        const char* setup;  // PostScript run first
        // Internal order, which differs from the order in the file: {10, 190, 0, 100} is written
        // as /CropBox[10 0 190 100], with the lower left corner first. {1, 0, 0, 0} is the unset
        // box.
        float crop[4];      // x0, x1, y0, y1
        int userUnit;
        bool transparency;
        bool paint;
        std::vector<std::string> present, absent;
    };
    const Case cases[] = {
        {"an empty page still has contents", 17, "", {1, 0, 0, 0}, 1, false, false, {"/Contents", "/MediaBox[0 0 200 100]"}, {"/CropBox", "/Rotate"}},
        {"a crop box equal to the media box is left out", 17, "", {0, 200, 0, 100}, 1, false, true, {"/MediaBox"}, {"/CropBox"}},
        {"a smaller crop box is written", 17, "", {10, 190, 0, 100}, 1, false, true, {"/CropBox[10 0 190 100]"}, {}},
        {"UserUnit 2 below 1.6 is left out", 15, "", {1, 0, 0, 0}, 2, false, true, {}, {"/UserUnit"}},
        {"UserUnit 2 from 1.6", 16, "", {1, 0, 0, 0}, 2, false, true, {"/UserUnit 2"}, {}},
        {"transparency without PageGroupDict: no Group", 17, "", {1, 0, 0, 0}, 1, true, true, {}, {"/Group"}},
        {"transparency with PageGroupDict", 17, "userdict /PageGroupDict << /CS /DeviceRGB >> put", {1, 0, 0, 0}, 1, true,
         true, {"/Group<<", "/S/Transparency", "/CS/DeviceRGB"}, {}},
        {"PageGroupDict without transparency: no Group", 17, "userdict /PageGroupDict << /CS /DeviceRGB >> put",
         {1, 0, 0, 0}, 1, false, true, {}, {"/Group"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A new job for each row, because the level is fixed at construction and tendjob finishes
        // the document.
        PageJob j(k.level);
        j.run(k.setup);
        std::memcpy(j.state.pages.crop, k.crop, sizeof k.crop);
        j.state.userUnit = k.userUnit;
        if (k.paint) j.run("newpath 10 10 moveto 20 10 lineto 20 20 lineto closepath tfill");
        j.state.pages.transparency = k.transparency;
                ASSERT_EQ(j.err("tshowpage tendjob"), "");
        std::string pdf = j.file();
        EXPECT_TRUE(has(qpdf(pdf), "No syntax or stream encoding errors")) << qpdf(pdf) << pdf;
        const auto pages = PageJob::pageObjects(pdf);
        // Has to be an ASSERT, since pages[0] is read next.
        ASSERT_EQ(pages.size(), 1u) << pdf;
        std::string page = pages[0];
        // Makes the comparison independent of line breaks and optional spaces. Newlines become
        // spaces, then a space before a slash or a bracket is dropped, so "/MediaBox [0 0 200 100
        // ]" becomes "/MediaBox[0 0 200 100]". Spaces between numbers stay, as they separate
        // values.
        for (char& ch : page)
            if (ch == '\n') ch = ' ';
        std::string squeezed;
        for (size_t i = 0; i < page.size(); ++i)
            if (!(page[i] == ' ' && i + 1 < page.size() && (page[i + 1] == '/' || page[i + 1] == ']' ||
                                                             page[i + 1] == '>' || page[i + 1] == '[')))
                squeezed += page[i];
        for (const std::string& p : k.present) EXPECT_TRUE(has(squeezed, p)) << p << " in " << squeezed;
        for (const std::string& p : k.absent) EXPECT_FALSE(has(squeezed, p)) << p << " in " << squeezed;
    }
}

// The page is painted but tshowpage is not called, so DoImplicitEOJshowpage decides at the end of
// the job whether it is finished as page 1 or thrown away together with the file.
TEST(EndOfJob, ImplicitShowpageWritesOrDiscardsTheLastPage) {
    for (const bool implicit : {true, false}) {
        SCOPED_TRACE(implicit);
        PageJob j;
        j.tarvik(implicit);
                EXPECT_EQ(j.err("newpath 10 10 moveto 20 10 lineto 20 20 lineto closepath tfill tendjob"), "");
        const std::string pdf = j.file();
        if (implicit) {
            EXPECT_TRUE(has(qpdf(pdf), "No syntax or stream encoding errors")) << qpdf(pdf) << pdf;
            EXPECT_EQ(qpdf(pdf, "--show-npages"), "0\n1\n");
        } else {
            // Content was begun but no page was finished: no file is left.
            EXPECT_EQ(pdf, "<none>");
        }
    }
}

// The implicit showpage is on here too, but nothing was painted after tshowpage, so the end of the
// job must not add an empty second page.
TEST(EndOfJob, AfterShownPagesTheUnmarkedRestIsDropped) {
    PageJob j;
    j.run("newpath 10 10 moveto 20 10 lineto 20 20 lineto closepath tfill tshowpage");
    j.run("tendjob");
    const std::string pdf = j.file();
    EXPECT_EQ(qpdf(pdf, "--show-npages"), "0\n1\n");
}

// Tumble matters just when Duplex is true: it then selects the short edge over the long one, while
// Duplex false gives Simplex even with Tumble true. A copy count of 0 is written as 1.
TEST(EndOfJob, ViewerPreferencesFromDuplexTumbleAndCopies) {
    struct Case {
        const char* duplex;
        const char* tumble;
        int copies;
        const char* expected;
    };
    const Case cases[] = {
        {"true", "false", 0, "/ViewerPreferences<</NumCopies 1/Duplex/DuplexFlipLongEdge>>"},
        {"true", "true", 3, "/ViewerPreferences<</NumCopies 3/Duplex/DuplexFlipShortEdge>>"},
        {"false", "true", 2, "/ViewerPreferences<</NumCopies 2/Duplex/Simplex>>"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.expected);
        PageJob j;
        // The preferences are written on request of this switch; the job at the end of the test
        // leaves it unset and expects none.
        j.state.switches2 |= DIST_SW2_VIEWER_PREFERENCES;
        j.state.pages.copies = k.copies;
        j.pageDevice("Duplex", k.duplex);
        j.pageDevice("Tumble", k.tumble);
                ASSERT_EQ(j.err("newpath 10 10 moveto 20 10 lineto 20 20 lineto closepath tfill tshowpage tendjob"), "");
        const std::string pdf = j.file();
        EXPECT_TRUE(has(qpdf(pdf), "No syntax or stream encoding errors")) << qpdf(pdf);
        // Squeezes the whole file as in the page dictionary test, but also before "<", so that
        // "/ViewerPreferences <<" and "/ViewerPreferences<<" compare equal. The result is just
        // searched, so it does not matter that stream data is changed too.
        std::string squeezed;
        for (size_t i = 0; i < pdf.size(); ++i)
            if (!((pdf[i] == ' ' || pdf[i] == '\n') && i + 1 < pdf.size() &&
                  (pdf[i + 1] == '/' || pdf[i + 1] == '>' || pdf[i + 1] == '<')))
                squeezed += pdf[i] == '\n' ? ' ' : pdf[i];
        EXPECT_TRUE(has(squeezed, k.expected)) << squeezed;
    }
    // Built after the loop, when the last row's job is gone, because gContent can serve one job at
    // a time.
    PageJob off;
    off.run("newpath 10 10 moveto 20 10 lineto 20 20 lineto closepath tfill tshowpage tendjob");
    EXPECT_FALSE(has(off.file(), "ViewerPreferences"));
}

TEST(EndOfJob, NameTreesInTheCatalogEmbeddedFilesBeforeDests) {
    PageJob j;
    j.run("newpath 10 10 moveto 20 10 lineto 20 20 lineto closepath tfill tshowpage");
    VmContext* c = j.ctx();
    // Dests is created first on purpose of the check below: the order in the file must come from
    // the end of the job and not from the order in which the trees were made.
    for (DistTree** slot : {&j.state.pages.dests, &j.state.pages.embeddedFiles}) {
        *slot = distTreeNew(c, DIST_TREE_NAMES, 0, 1, DIST_DUPLICATES_REPLACE);
        ASSERT_NE(*slot, nullptr);
        VmValue v = j.eval(slot == &j.state.pages.dests ? "[ /Page1 cvx /Fit ]" : "<< /Type /Filespec /F (a.txt) >>");
        // An answer of 1 means the entry was inserted. The test then drops its own reference to
        // the value.
        EXPECT_EQ(distTreeInsert(c, *slot, j.name("key"), &v), 1);
        objRelease(c, v);
    }
        ASSERT_EQ(j.err("tendjob"), "");
    const std::string pdf = j.file();
    EXPECT_TRUE(has(qpdf(pdf), "No syntax or stream encoding errors")) << qpdf(pdf) << pdf;
    // The trees are written in that order: the EmbeddedFiles root has the lower number.
    const auto rootOf = [&](const std::string& key) {
        const size_t at = pdf.find(key + " ");
        return at == std::string::npos ? -1 : std::atoi(pdf.c_str() + at + key.size() + 1);
    };
    const int embedded = rootOf("/EmbeddedFiles"), dests = rootOf("/Dests");
    ASSERT_GT(embedded, 0) << pdf;
    ASSERT_GT(dests, 0) << pdf;
    EXPECT_LT(embedded, dests);
    EXPECT_TRUE(has(pdf, "(key)")) << "name keys are written as strings";
}

TEST(EndOfJob, AFlaggedErrorLeavesNoFile) {
    PageJob j;
    j.run("newpath 10 10 moveto 20 10 lineto 20 20 lineto closepath tfill tshowpage");
    EXPECT_NE(j.file(), "<none>") << "the first page's objects are in the file";
    // Set after a page is already in the file, so the end of the job has to remove existing output
    // and not merely avoid creating it. The flag must be cleared as well, or it would carry over
    // to the following job.
    j.state.jobFlags |= DIST_JOB_DELETE_OUTPUT;
    j.run("tendjob");
    EXPECT_EQ(j.file(), "<none>");
    EXPECT_EQ(j.state.jobFlags & DIST_JOB_DELETE_OUTPUT, 0u) << "the next job starts clean";
}

TEST(EndOfJob, AJobThatNeverOpenedContentWritesNothing) {
    PageJob j;
        EXPECT_EQ(j.err("tendjob"), "");
    EXPECT_EQ(j.file(), "<none>");
}

// The end of the job looks up TarvikDict, so taking out the one made by the constructor must
// surface as a PostScript error and not be passed over.
TEST(EndOfJob, WithoutTarvikDictIsUndefined) {
    PageJob j;
    j.run("systemdict /TarvikDict undef");
    dictUndef(j.ctx(), j.ctx()->g->systemdict, j.name("TarvikDict"));
        EXPECT_EQ(j.err("tendjob"), "undefined");
}

TEST(EndOfJob, APostScriptJobOfFillsAndStrokesRendersLikeTheSource) {
    // Each page's marks, painted by the distiller (t-operators) and by gs (the plain operators).
    const std::vector<std::string> pages = {
        "newpath 20 20 moveto 180 20 lineto 100 170 lineto closepath FILL "
        "8 setlinewidth 1 setlinejoin 1 setlinecap newpath 30 150 moveto 170 150 lineto 170 60 lineto STROKE",
        "6 setlinewidth 0 setlinejoin 2 setlinecap [12 6] 0 setdash "
        "newpath 20 30 moveto 60 180 140 0 180 170 curveto STROKE [] 0 setdash "
        "newpath 120 120 moveto 170 120 lineto 170 170 lineto 120 170 lineto closepath FILL",
    };
    PageJob j;
    // Makes the page 200 by 200 to match the setpagedevice line of the source.
    j.state.pages.size[1] = 200;
    std::string ps = "%!PS\n<< /PageSize [200 200] >> setpagedevice\n";
    for (const std::string& p : pages) {
        std::string distilled = p, plain = p;
        for (const char* op : {"FILL", "STROKE"}) {
            const std::string lower = std::string(op) == "FILL" ? "fill" : "stroke";
            // The name is replaced by its lower-case form, which has the same length, so
            // lower.size() also fits the placeholder. Each loop ends because the inserted "tfill"
            // or "fill" no longer matches the capitals.
            for (size_t at; (at = distilled.find(op)) != std::string::npos;) distilled.replace(at, lower.size(), "t" + lower);
            for (size_t at; (at = plain.find(op)) != std::string::npos;) plain.replace(at, lower.size(), lower);
        }
        // initgraphics puts width, caps, joins and dash back to their defaults, so that the second
        // page does not inherit the first one's line state in either program.
        ASSERT_EQ(j.err("initgraphics " + distilled + " tshowpage"), "");
        ps += "initgraphics " + plain + " showpage\n";
    }
    ASSERT_EQ(j.err("tendjob"), "");
    const std::string base = "/tmp/distpagejob-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << j.file();
    std::ofstream(base + ".ps", std::ios::binary) << ps;
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", pages.size(), 30.0);
}

// --- The "@dist" layer over the trace device ---------------------------------------------------

int opLayerShowPage(VmContext* ctx, VmOperator*) { return devControl(ctx, 2, nullptr, 0); }
// Sends the end of the job down the device chain by name, where opEndJob calls distEndJob itself.
// VM_NOTHANDLED is not an error code for the interpreter, so it is turned into success; other
// results are passed on.
int opLayerEndJob(VmContext* ctx, VmOperator*) {
    VmValue name = nameSystem(ctx, SN_distendjob);
    const int r = devControl(ctx, 12, &name, sizeof name);
    return r == VM_NOTHANDLED ? 0 : r;
}

// A PageJob whose painting goes through the pushed layer, so tests can use the ordinary fill,
// stroke and eofill. The layer paints into its own content, layer, and not into the base's
// content, while both use the same state.
class LayerJob : public PageJob {
public:
    LayerJob() {
        VmContext* c = ctx();
        EXPECT_EQ(distPushLayer(c, &state), 0);
        // The layer made its content itself, so this control call fetches the pointer to it; the
        // size passed is that of the pointer.
        EXPECT_EQ(devControl(c, 0x13805, &layer, sizeof layer), 0);
        EXPECT_NE(layer, nullptr);
        EXPECT_EQ(vmDefineHostOperator(c, "lshowpage", opLayerShowPage, 0), 0);
        EXPECT_EQ(vmDefineHostOperator(c, "lendjob", opLayerEndJob, 0), 0);
    }
    // Runs before ~PageJob, so the layer's document is reset while the state and context it uses
    // still exist. The pointer is tested because the constructor's EXPECTs do not stop a test when
    // it was not filled in.
    ~LayerJob() {
        VmContext* c = ctx();
        if (layer) distResetDocument(c, layer);
        for (const char* n : {"lshowpage", "lendjob"}) dictUndef(c, c->g->systemdict, nameFromCString(c, n));
        job.job().run("initgraphics");
    }
    int control(int code, void* block, size_t size) { return devControl(ctx(), code, block, size); }
    // The page's content so far (pending paint flushed), as text.
    std::string pageText() {
        // A painted path is held back so that a following stroke can join it; without this call
        // the last path would be missing from the text.
        EXPECT_EQ(distSyncContent(ctx(), layer, nullptr, 0), 0);
        return layer->stream ? Paint::content(layer) : "";
    }
    DistContent* layer = nullptr;
};

// gsave fill grestore stroke paints one path twice, since grestore brings back the path that fill
// consumed. The layer must merge both into one PDF operator: the closed path gives "b", which also
// closes it, and the open one with eofill gives "B*".
TEST(DistLayer, PathsArePaintedOnceWithTheirCombinedOperator) {
    struct Case {
        const char* code;
        const char* expected;  // the painting operator that ends the content
    };
    const Case cases[] = {
        {"newpath 10 10 moveto 50 10 lineto 30 40 lineto closepath fill", "f"},
        {"newpath 10 10 moveto 50 10 lineto 30 40 lineto closepath eofill", "f*"},
        {"newpath 10 10 moveto 50 10 lineto 30 40 lineto closepath gsave fill grestore stroke", "b"},
        {"newpath 10 10 moveto 50 10 lineto 30 40 lineto gsave eofill grestore stroke", "B*"},
        {"newpath 10 10 moveto 50 10 lineto 30 40 lineto stroke", "S"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        LayerJob j;
        ASSERT_EQ(j.err(k.code), "");
        const std::string text = j.pageText();
        // The text does not end in a newline, so what follows the last one is the final painting
        // operator.
        EXPECT_EQ(text.substr(text.rfind('\n') + 1), k.expected) << text;
        EXPECT_EQ(painttest::Paint::count(text, " m\n"), 1u) << "the path is written once: " << text;
    }
}

TEST(DistLayer, AJobOfFillsAndStrokesRendersLikeItsSource) {
    // The first page changes the line width between a fill and the stroke of the same path, so the
    // merged operator must use the new width. The second ends with two nested squares drawn in the
    // same direction: under the even-odd rule the inner one stays a hole, while the nonzero rule
    // would fill it.
    const std::vector<std::string> pages = {
        "newpath 20 20 moveto 180 20 lineto 100 170 lineto closepath gsave fill grestore 3 setlinewidth stroke "
        "8 setlinewidth 1 setlinejoin 1 setlinecap newpath 30 150 moveto 170 150 lineto 170 60 lineto stroke",
        "6 setlinewidth 0 setlinejoin 2 setlinecap [12 6] 0 setdash "
        "newpath 20 30 moveto 60 180 140 0 180 170 curveto stroke [] 0 setdash "
        "newpath 120 120 moveto 170 120 lineto 170 170 lineto 120 170 lineto closepath "
        "130 130 moveto 160 130 lineto 160 160 lineto 130 160 lineto closepath eofill",
    };
    LayerJob j;
    j.state.pages.size[1] = 200;
    std::string ps = "%!PS\n<< /PageSize [200 200] >> setpagedevice\n";
    for (const std::string& p : pages) {
        ASSERT_EQ(j.err("initgraphics " + p + " lshowpage"), "");
        ps += "initgraphics " + p + " showpage\n";
    }
    ASSERT_EQ(j.err("lendjob"), "");
    const std::string base = "/tmp/distlayerjob-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << j.file();
    std::ofstream(base + ".ps", std::ios::binary) << ps;
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", pages.size(), 30.0);
}

// A zero offset must leave no trace, the second call writes a translation, and a block of 4 bytes
// is too short for two floats and is refused. One "cm" in the text therefore belongs to the call
// with 12.5 and -3.
TEST(DistLayer, PageOffsetWritesOneMatrixOnlyWhenNotZero) {
    LayerJob j;
    ASSERT_EQ(j.err("newpath 10 10 moveto 50 10 lineto 30 40 lineto closepath fill"), "");
    float zero[2] = {0, 0};
    EXPECT_EQ(j.control(0x20015, zero, sizeof zero), 0);
    float shift[2] = {12.5f, -3};
    EXPECT_EQ(j.control(0x20015, shift, sizeof shift), 0);
    EXPECT_EQ(j.control(0x20015, shift, 4), E_typecheck);
    const std::string text = j.pageText();
    EXPECT_EQ(painttest::Paint::count(text, " cm"), 1u) << text;
    EXPECT_TRUE(has(text, "\n1 0 0 1 12.50000000 -3.00000000 cm")) << text;
}

TEST(DistLayer, PermissionsOfTheSourceDocument) {
    LayerJob j;
    const struct {
        int32_t word;
        int expected;
    } cases[] = {{-4, 0}, {-1, 0}, {-8, E_invalidaccess}, {~int32_t(1 << 10), E_invalidaccess}, {0, E_invalidaccess}};
    // Bits 4 and 1024 must both be set. -4 clears just the two lowest bits and passes; -8 also
    // clears 4, and ~(1 << 10) clears 1024, so each is refused on its own. VM_NOTHANDLED counts as
    // permission, as no layer objected.
    for (const auto& k : cases) {
        int32_t word = k.word;
        const int r = j.control(15, &word, sizeof word);
        EXPECT_EQ(r == VM_NOTHANDLED ? 0 : r, k.expected) << k.word;
    }
}

TEST(DistLayer, EndOfPageThroughTheControlCode) {
    LayerJob j;
    // Refuses the second of three pages, as in the tshowpage test, but the request now reaches the
    // page end through the device control code.
    j.pageDevice("DistEndPage", "{ pop pop /pn pn 1 add def pn 2 ne } bind");
    ASSERT_EQ(j.err("/pn 0 def newpath 10 10 moveto 50 10 lineto 30 40 lineto closepath fill lshowpage"), "");
    ASSERT_EQ(j.err("newpath 60 60 moveto 90 60 lineto 90 90 lineto closepath fill lshowpage"), "");
    ASSERT_EQ(j.err("newpath 20 60 moveto 40 60 lineto 40 90 lineto closepath 2 setlinewidth stroke lshowpage"), "");
    ASSERT_EQ(j.err("lendjob"), "");
    EXPECT_EQ(j.state.pages.outputPages, 0) << "reset by the end of the job";
    const std::string pdf = j.file();
    EXPECT_TRUE(has(qpdf(pdf), "No syntax or stream encoding errors")) << qpdf(pdf) << pdf;
    EXPECT_EQ(qpdf(pdf, "--show-npages"), "0\n2\n");
    EXPECT_FALSE(has(pdf, "60 60 m")) << "the refused page stays out";
    // The job has ended, but the layer is still in place and accepts a new page; replacing the
    // procedure now shows that an error from it comes back through the control call too.
    j.pageDevice("DistEndPage", "{ pop pop 1 }");
    EXPECT_EQ(j.err("newpath 10 10 moveto 50 10 lineto 30 40 lineto closepath fill lshowpage"), "typecheck");
}

}  // namespace
