// Form XObjects through Do: execform with its capture and replay, the form
// frame's own gsave and clip with DisablePDFFormCache, transparency-group
// forms through their PaintProc, the checks of /BBox and /Matrix, nesting and
// the colour a form inherits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "devices.h"
#include "forms.h"
#include "pdftest.h"

using pdftest::count;
using pdftest::onePage;
using pdftest::PdfBuilder;
using pdftest::PdfJob;

namespace {

struct Ran {
    std::string trace, error, controls, stack, messages;
};

const char kCached[] = "<< /DisablePDFFormCache false >> setuserparams ";
const char kPlain[] = "<< /DisablePDFFormCache true >> setuserparams ";

Ran run(const std::string& pdf, const char* params, int (*answer)(PdfJob*, int, void*, size_t) = nullptr,
        bool fonts = false, int pages = 1, bool global = false) {
    PdfJob job(fonts);
    if (!fonts) job.installShfillTracer();
    job.answer = answer;
    job.run(params);
    Ran r;
    if (pages == 1 && !global) {
        r.trace = job.runPage(pdf);
    } else {
        // A file opened by name under true setglobal: the whole document is in global memory.
        std::string code = "PDFfile";
        if (global) {
            job.putFile("%ram%doc.pdf", pdf);
            code = "true setglobal (%ram%doc.pdf) PDFfile";
        } else {
            job.job().clearStack();
            job.pushBytes(pdf);
        }
        for (int p = 1; p <= pages; ++p) code += " dup " + std::to_string(p) + " PDFpage";
        r.trace = job.run(code + " pop" + (global ? " false setglobal" : ""));
    }
    r.error = job.lastError();
    r.messages = job.messages();
    r.controls = " " + job.controls + " ";
    r.stack = job.job().stack();
    return r;
}

// Paints every captured form by replaying its list from the chain head (the
// recording device would otherwise take the list whole and show "form").
int replayList(VmContext* ctx, void* record, void* base, void* placement, void*, DeviceNode*) {
    return dlRecReplay(ctx, static_cast<DlList*>(record), static_cast<GsStrokeParams*>(base),
                       static_cast<GsStrokeParams*>(placement), nullptr, devHead(ctx));
}
int replayForms(PdfJob* job, int code, void* block, size_t) {
    if (code == 0x10001 && block)
        if (FormDisplayListRecord* rec = formDisplayListRecord(devHead(job->ctx())->priv)) rec->callback = replayList;
    return 0;
}

const char kSquare[] = "stream:/Type /XObject /Subtype /Form /BBox [0 0 20 20]|0 0 5 5 re f";

// The painted lines from `from` on.
std::string after(const std::string& trace, const std::string& from) {
    const size_t at = trace.find(from);
    return at == std::string::npos ? "" : trace.substr(at);
}

}  // namespace

TEST(PdfForms, AFormUsedTwiceIsCapturedAndReplayedThroughExecform) {
    const std::string pdf = onePage("/Fm1 Do 1 0 0 1 50 0 cm /Fm1 Do", "/XObject << /Fm1 10 0 R >>", {{10, kSquare}});
    const Ran c = run(pdf, kCached);
    EXPECT_EQ(c.error, "");
    EXPECT_EQ(c.stack, "");
    // Each use asks the devices for a cached form (37) and opens a capture
    // (0x10001); the device takes each list whole; no mark was painted directly.
    EXPECT_EQ(count(c.controls, " 25 "), 2) << c.controls;
    EXPECT_EQ(count(c.controls, " 10001 "), 2) << c.controls;
    EXPECT_EQ(count(c.trace, "\nform\n"), 2) << c.trace;
    EXPECT_EQ(c.trace.find("L 5 5 L 0 5 Z\nfill"), std::string::npos) << c.trace;
    // Replayed, the recorded marks reach the device at each placement.
    const Ran r = run(pdf, kCached, replayForms);
    EXPECT_EQ(r.error, "");
    EXPECT_NE(r.trace.find("setpath rule=0 M 0 0 L 5 0 L 5 5 L 0 5 Z\nfill"), std::string::npos) << r.trace;
    EXPECT_NE(r.trace.find("setpath rule=0 M 50 0 L 55 0 L 55 5 L 50 5 Z\nfill"), std::string::npos) << r.trace;
    // Without the cache the form runs as content: no capture.
    const Ran p = run(pdf, kPlain);
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(count(p.controls, " 25 "), 0) << p.controls;
    EXPECT_EQ(count(p.controls, " 10001 "), 0) << p.controls;
    EXPECT_EQ(count(p.trace, "L 5 5 L 0 5 Z\nfill"), 1) << p.trace;
    EXPECT_EQ(count(p.trace, "L 55 5 L 50 5 Z\nfill"), 1) << p.trace;
}

namespace {

int gCallbacks;
bool gCallbackArgs;
std::vector<int32_t> gFormIds;
int32_t gObjNum, gGen;

int paintCaptured(VmContext* ctx, void* record, void* base, void* placement, void* formProc, DeviceNode* node) {
    ++gCallbacks;
    auto* l = static_cast<DlList*>(record);
    gCallbackArgs = ctx && l && l->h.type == VT_DLIST && base == &l->base && placement == &l->placement && !formProc && node;
    return VM_NOTHANDLED;
}

// A device that captures forms itself: it learns the form's object when the
// capture opens and paints the capture through the record's callback.
int captureForms(PdfJob* job, int code, void* block, size_t size) {
    if (code == 37) return 0;
    if (code != 0x10001 || !block || size != sizeof(void*)) return 0;
    DlList* list = static_cast<DlList*>(devHead(job->ctx())->priv);
    FormDisplayListRecord* rec = formDisplayListRecord(list);
    if (!rec) return E_undefined;
    formObjectOf(*static_cast<void**>(block), &gObjNum, &gGen);
    gFormIds.push_back(static_cast<FormRecord*>(*static_cast<void**>(block))->id);
    if (rec->objNum != gObjNum || rec->gen != gGen) return E_rangecheck;
    rec->callback = paintCaptured;
    rec->gsHash = 7;
    return 0;
}

// A device that has every form placed already.
int placeAll(PdfJob*, int code, void*, size_t) { return code == 37 ? VM_NOTHANDLED : 0; }

}  // namespace

TEST(PdfForms, ADeviceCapturingFormsLearnsTheObjectAndPaintsThroughTheCallback) {
    gCallbacks = 0;
    gCallbackArgs = false;
    gObjNum = gGen = -5;
    gFormIds.clear();
    const std::string pdf = onePage("/Fm1 Do 1 0 0 1 50 0 cm /Fm1 Do", "/XObject << /Fm1 10 0 R >>", {{10, kSquare}});
    const Ran r = run(pdf, kCached, captureForms);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(gObjNum, 10);
    EXPECT_EQ(gGen, 0);
    EXPECT_EQ(gCallbacks, 2);
    EXPECT_TRUE(gCallbackArgs);
    // Each use opened one capture with a form record of its own.
    ASSERT_EQ(gFormIds.size(), 2u);
    EXPECT_GT(gFormIds[0], 0);
    // The callback painted the form: nothing was replayed.
    EXPECT_EQ(r.trace.find("L 5 5 L 0 5 Z\nfill"), std::string::npos) << r.trace;
    // A device that answers 10 to control 37 has the form placed: nothing is recorded or painted.
    const Ran placed = run(pdf, kCached, placeAll);
    EXPECT_EQ(placed.error, "");
    EXPECT_EQ(count(placed.controls, " 10001 "), 0) << placed.controls;
    EXPECT_EQ(placed.trace.find("L 5 5 L 0 5 Z\nfill"), std::string::npos) << placed.trace;
}

// A form's own /OC brackets hide their part of it on both roads: recorded,
// the capture is filtered by a copy of the optional-content device over it.
TEST(PdfForms, OptionalContentInsideAFormHidesOnlyItsPart) {
    const std::string pdf = onePage(
        "/Fm1 Do 1 0 0 1 50 0 cm /Fm1 Do", "/XObject << /Fm1 10 0 R >>",
        {{20, "<< /Type /OCG /Name (hidden) >>"},
         {10, "stream:/Type /XObject /Subtype /Form /BBox [0 0 20 20] /Resources << /Properties << /Off 20 0 R >> >>|"
              "/OC /Off BDC 0 0 1 1 re f EMC 0 0 2 2 re f"}},
        "/OCProperties << /OCGs [20 0 R] /D << /OFF [20 0 R] >> >>");
    for (const char* params : {kCached, kPlain}) {
        SCOPED_TRACE(params);
        const Ran r = run(pdf, params, replayForms);
        EXPECT_EQ(r.error, "") << r.messages;
        EXPECT_EQ(r.trace.find("L 1 1 L 0 1 Z\nfill"), std::string::npos) << r.trace;
        EXPECT_EQ(r.trace.find("L 51 1 L 50 1 Z\nfill"), std::string::npos) << r.trace;
        EXPECT_NE(r.trace.find("M 0 0 L 2 0 L 2 2 L 0 2 Z\nfill"), std::string::npos) << r.trace;
        EXPECT_NE(r.trace.find("M 50 0 L 52 0 L 52 2 L 50 2 Z\nfill"), std::string::npos) << r.trace;
    }
}

TEST(PdfForms, TheBBoxClipsUnderTheMatrixOnBothRoads) {
    const std::string pdf =
        onePage("/Fm1 Do", "/XObject << /Fm1 10 0 R >>",
                {{10, "stream:/Subtype /Form /BBox [20 20 0 0] /Matrix [2 0 0 2 10 10]|0 0 50 50 re f"}});
    for (const char* params : {kCached, kPlain}) {
        const Ran r = run(pdf, params, replayForms);
        EXPECT_EQ(r.error, "") << params;
        // The box is ordered and mapped: 10..50 in both directions.
        EXPECT_NE(r.trace.find("clip 0 nz 10-50:10..50"), std::string::npos) << params << r.trace;
        EXPECT_NE(r.trace.find("setpath rule=0 M 10 10 L 110 10 L 110 110 L 10 110 Z\nfill"), std::string::npos)
            << params << r.trace;
        EXPECT_EQ(r.stack, "") << params;
    }
    // The plain road restores the page's clip after the form.
    const Ran p = run(onePage("/Fm1 Do 0 0 m 1 1 l S", "/XObject << /Fm1 10 0 R >>",
                              {{10, "stream:/Subtype /Form /BBox [0 0 20 20] /Matrix [2 0 0 2 10 10]|0 0 5 5 re f"}}),
                      kPlain);
    const std::string rest = after(p.trace, "clip 0 nz 10-50:10..50");
    EXPECT_LT(rest.find("clip 1 nz 0-100:0..200"), rest.find("setpath rule=2 M 0 0 L 1 1")) << p.trace;
}

TEST(PdfForms, BadBBoxOrMatrixIsTypecheck) {
    const char* cases[] = {
        "stream:/Subtype /Form /BBox [0 0 20]|0 0 5 5 re f",
        "stream:/Subtype /Form /BBox [0 0 20 (a)]|0 0 5 5 re f",
        "stream:/Subtype /Form /BBox 5|0 0 5 5 re f",
        "stream:/Subtype /Form|0 0 5 5 re f",
        "stream:/Subtype /Form /BBox [0 0 20 20] /Matrix [1 0 0 1 0]|0 0 5 5 re f",
        "stream:/Subtype /Form /BBox [0 0 20 20] /Matrix /Identity|0 0 5 5 re f",
    };
    for (const char* form : cases)
        for (const char* params : {kCached, kPlain}) {
            const Ran r = run(onePage("/Fm1 Do", "/XObject << /Fm1 10 0 R >>", {{10, form}}), params);
            EXPECT_EQ(r.error, "/typecheck") << form << " " << params;
        }
    // Indirect elements are resolved.
    const Ran r = run(onePage("/Fm1 Do", "/XObject << /Fm1 10 0 R >>",
                              {{10, "stream:/Subtype /Form /BBox [0 0 11 0 R 20] /Matrix 12 0 R|0 0 50 50 re f"},
                               {11, "20"},
                               {12, "[1 0 0 1 0 0]"}}),
                      kCached, replayForms);
    EXPECT_EQ(r.error, "");
    EXPECT_NE(r.trace.find("clip 0 nz 0-20:0..20"), std::string::npos) << r.trace;
}

TEST(PdfForms, AGroupFormRunsItsPaintProcDirectly) {
    const std::string pdf = onePage(
        "/Fm1 Do", "/XObject << /Fm1 10 0 R >>",
        {{10, "stream:/Subtype /Form /BBox [0 0 10 10] /Matrix [1 0 0 1 5 5] /Group << /S /Transparency >>|0 0 5 5 re f"}});
    const Ran r = run(pdf, kCached);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "");
    EXPECT_EQ(count(r.controls, " 25 "), 0) << r.controls;
    EXPECT_NE(r.trace.find("setpath rule=0 M 5 5 L 10 5 L 10 10 L 5 10 Z\nfill"), std::string::npos) << r.trace;
    EXPECT_NE(r.trace.find("clip 0 nz 5-15:5..15"), std::string::npos) << r.trace;
    // An encapsulated group goes through execform when such groups are reused.
    const std::string encapsulated = onePage(
        "/Fm1 Do", "/XObject << /Fm1 10 0 R >>",
        {{10, "stream:/Subtype /Form /BBox [0 0 10 10] /GTS_Encapsulated true /Group << /S /Transparency >>|0 0 5 5 re f"}});
    EXPECT_EQ(count(run(encapsulated, kCached).controls, " 10001 "), 0);
    setenv("QV_REUSE_ENCAPSULATED_GROUPS", "1", 1);
    const Ran e = run(encapsulated, kCached, replayForms);
    unsetenv("QV_REUSE_ENCAPSULATED_GROUPS");
    EXPECT_EQ(e.error, "");
    EXPECT_EQ(e.stack, "");
    EXPECT_EQ(count(e.controls, " 10001 "), 1) << e.controls;
    EXPECT_NE(e.trace.find("setpath rule=0 M 0 0 L 5 0 L 5 5 L 0 5 Z\nfill"), std::string::npos) << e.trace;
    // A group that is not a dictionary.
    EXPECT_EQ(run(onePage("/Fm1 Do", "/XObject << /Fm1 10 0 R >>",
                          {{10, "stream:/Subtype /Form /BBox [0 0 10 10] /Group 5|0 0 5 5 re f"}}),
                  kCached)
                  .error,
              "/typecheck");
}

TEST(PdfForms, NestedFormsAndAFormThatCallsItself) {
    const std::string nested = onePage(
        "/Fm1 Do", "/XObject << /Fm1 10 0 R >>",
        {{10, "stream:/Subtype /Form /BBox [0 0 20 20] /Matrix [2 0 0 2 10 10] /Resources << /XObject << /Fm2 11 0 R >> >>|"
              "0 0 5 5 re f /Fm2 Do"},
         {11, "stream:/Subtype /Form /BBox [0 0 1 1]|0 0 3 3 re f"}});
    for (const char* params : {kCached, kPlain}) {
        const Ran r = run(nested, params, replayForms);
        EXPECT_EQ(r.error, "") << params;
        EXPECT_EQ(r.stack, "") << params;
        EXPECT_NE(r.trace.find("setpath rule=0 M 10 10 L 20 10 L 20 20 L 10 20 Z\nfill"), std::string::npos)
            << params << r.trace;
        // The inner form keeps its own box (1 x 1, scaled by 2) inside the outer recording.
        EXPECT_NE(r.trace.find("setpath rule=0 M 10 10 L 16 10 L 16 16 L 10 16 Z\nfill"), std::string::npos)
            << params << r.trace;
        EXPECT_NE(r.trace.find("clip 0 nz 10-12:10..12"), std::string::npos) << params << r.trace;
    }
    const std::string self =
        onePage("/Fm1 Do", "/XObject << /Fm1 10 0 R >>",
                {{10, "stream:/Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /Fm1 10 0 R >> >>|0 0 1 1 re f /Fm1 Do"}});
    for (const char* params : {kCached, kPlain}) EXPECT_EQ(run(self, params).error, "/limitcheck") << params;
}

TEST(PdfForms, AnUncolouredFormPaintsInTheCallersColour) {
    const std::string pdf = onePage("1 0 0 rg /Fm1 Do", "/XObject << /Fm1 10 0 R >>",
                                    {{10, "stream:/Subtype /Form /BBox [0 0 20 20] /Resources << /XObject << /Fm2 11 0 R "
                                          ">> >>|/Fm2 Do 0 0 1 rg 0 0 2 2 re f"},
                                     {11, "stream:/Subtype /Form /BBox [0 0 20 20]|0 0 5 5 re f"}});
    const Ran r = run(pdf, kCached, replayForms);
    EXPECT_EQ(r.error, "");
    const std::string red = "setcolour 0 DeviceRGB fam=0x3 values=fffe,0000,0000,0000";
    const std::string blue = "setcolour 0 DeviceRGB fam=0x3 values=0000,0000,fffe,0000";
    const std::string inner = "setpath rule=0 M 0 0 L 5 0 L 5 5 L 0 5 Z\nfill";
    const std::string own = "setpath rule=0 M 0 0 L 2 0 L 2 2 L 0 2 Z\nfill";
    const size_t at = r.trace.find(inner), ownAt = r.trace.find(own);
    ASSERT_NE(at, std::string::npos) << r.trace;
    ASSERT_NE(ownAt, std::string::npos) << r.trace;
    // The nested form paints in red, which the page set; the form's own colour operator sets blue.
    EXPECT_EQ(r.trace.rfind("setcolour 0 ", at), r.trace.rfind(red, at)) << r.trace;
    EXPECT_NE(r.trace.rfind(red, at), std::string::npos) << r.trace;
    EXPECT_EQ(r.trace.rfind("setcolour 0 ", ownAt), r.trace.rfind(blue, ownAt)) << r.trace;
}

// PostScript of a PostScript XObject or pass-through form runs in place of
// the Do operand: the name is not on the operand stack for it.
TEST(PdfForms, PostScriptRunsInPlaceOfTheName) {
    const std::string square = "dup type /nametype ne { newpath 0 0 moveto 9 0 lineto 9 9 lineto closepath fill } if";
    for (const char* form : {"/Subtype /PS", "/Subtype /Form /Subtype2 /PS /BBox [0 0 1 1] /PS 11 0 R"}) {
        SCOPED_TRACE(form);
        const Ran r = run(onePage("/X Do 0 0 m 1 1 l S", "/XObject << /X 10 0 R >>",
                                  {{10, std::string("stream:") + form + "|" + square}, {11, "stream:|" + square}}),
                          kCached);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.stack, "");
        EXPECT_NE(r.trace.find("M 0 0 L 9 0 L 9 9 Z\nfill"), std::string::npos) << r.trace;
        EXPECT_NE(r.trace.find("setpath rule=2 M 0 0 L 1 1"), std::string::npos) << r.trace;
    }
}

TEST(PdfForms, PostScriptPassThroughForms) {
    const std::string pdf = onePage("/Fm1 Do", "/XObject << /Fm1 10 0 R >>",
                                    {{10, "stream:/Subtype /Form /Subtype2 /PS /BBox [0 0 1 1] /PS 11 0 R|0 0 1 1 re f"},
                                     {11, "stream:|newpath 0 0 moveto 7 0 lineto 7 7 lineto closepath fill"}});
    const Ran r = run(pdf, kCached);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "");
    EXPECT_NE(r.trace.find("M 0 0 L 7 0 L 7 7 Z\nfill"), std::string::npos) << r.trace;
    // Its PDF content does not run.
    EXPECT_EQ(r.trace.find("L 1 1 L 0 1 Z\nfill"), std::string::npos) << r.trace;
    // The PostScript is read as outside PDF content: there ^D is white space, in PDF content a regular character.
    const Ran dos = run(onePage("/Fm1 Do 0 0 m 1 1 l S", "/XObject << /Fm1 10 0 R >>",
                                {{10, "stream:/Subtype /Form /Subtype2 /PS /BBox [0 0 1 1] /PS 11 0 R|"},
                                 {11, "stream:|newpath\x04""0 0 moveto 7 0 lineto 7 7 lineto closepath fill"}}),
                        "<< /IgnoreDOSChars true >> setuserparams ");
    EXPECT_EQ(dos.error, "");
    EXPECT_NE(dos.trace.find("M 0 0 L 7 0 L 7 7 Z\nfill"), std::string::npos) << dos.trace;
    EXPECT_NE(dos.trace.find("setpath rule=2 M 0 0 L 1 1"), std::string::npos) << dos.trace;
    const Ran off = run(pdf, "<< /DisablePSXObjects true >> setuserparams ");
    EXPECT_EQ(off.error, "");
    EXPECT_EQ(off.trace.find("L 7 7 Z\nfill"), std::string::npos) << off.trace;
    EXPECT_EQ(run(onePage("/Fm1 Do", "/XObject << /Fm1 10 0 R >>",
                          {{10, "stream:/Subtype /Form /Subtype2 /PS /BBox [0 0 1 1]|0 0 1 1 re f"}}),
                  kCached)
                  .error,
              "/undefined");
    EXPECT_EQ(run(onePage("/Fm1 Do", "/XObject << /Fm1 10 0 R >>",
                          {{10, "stream:/Subtype /Form /Subtype2 /PS /BBox [0 0 1 1] /PS 5|0 0 1 1 re f"}}),
                  kCached)
                  .error,
              "/typecheck");
}

namespace {

const char kHelvetica[] = "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>";

// The position of the first of `what` at or after `from` (npos when absent).
size_t at(const std::string& s, const std::string& what, size_t from = 0) { return s.find(what, from); }

}  // namespace

TEST(PdfForms, TextInsideAFormReplaysBetweenTheMarksAroundIt) {
    const std::string pdf =
        onePage("/Fm1 Do", "/XObject << /Fm1 10 0 R >>",
                {{10, std::string("stream:/Subtype /Form /BBox [0 0 100 100] /Resources << ") + kHelvetica +
                          " >>|0 0 5 5 re f BT /F1 10 Tf 30 10 Td (I) Tj ET 60 0 5 5 re f"}});
    const Ran r = run(pdf, kCached, replayForms, true);
    EXPECT_EQ(r.error, "");
    // The glyph is offered to the device (which does not draw text here) and
    // its outline painted where the form showed it: after the first square,
    // before the second.
    const size_t first = at(r.trace, "setpath rule=0 M 0 0 L 5 0 L 5 5 L 0 5 Z\nfill");
    const size_t glyph = at(r.trace, "showglyphs code=73");
    const size_t outline = at(r.trace, "setpath rule=0 M 3", glyph);
    const size_t second = at(r.trace, "setpath rule=0 M 60 0 L 65 0 L 65 5 L 60 5 Z\nfill");
    ASSERT_NE(first, std::string::npos) << r.trace;
    ASSERT_NE(glyph, std::string::npos) << r.trace;
    ASSERT_NE(second, std::string::npos) << r.trace;
    EXPECT_LT(first, glyph) << r.trace;
    EXPECT_LT(glyph, outline) << r.trace;
    EXPECT_LT(outline, second) << r.trace;
    EXPECT_EQ(count(r.trace, "showglyphs code=73"), 1) << r.trace;
}

TEST(PdfForms, TextInsideATilingCellStaysInTheCell) {
    // The cell is recorded when the pattern is made: its glyph goes into the
    // cell's list, not to the page.
    const std::string pdf = onePage(
        "/Pattern cs /P1 scn 0 0 100 100 re f", "/Pattern << /P1 10 0 R >>",
        {{10, std::string("stream:/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20 "
                          "/Resources << ") +
                  kHelvetica + " >>|0 0 2 2 re f BT /F1 10 Tf 5 5 Td (I) Tj ET"}});
    const Ran r = run(pdf, kCached, nullptr, true);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(count(r.trace, "showglyphs"), 0) << r.trace;
    EXPECT_NE(at(r.trace, "setpath rule=0 M 0 0 L 100 0 L 100 100 L 0 100 Z\nfill"), std::string::npos) << r.trace;
}

TEST(PdfForms, APreparedFormIsKeptForTheLaterUsesOfThePage) {
    // In local memory the file keeps the prepared form for the page: both uses
    // run the same form record; under true setglobal the file keeps it in
    // global memory. Either way the form still paints on a second page, and
    // the file's own dictionary of forms outlives the page's restore (one made
    // during the page went with it and was released again when the file closed).
    const std::string pdf = onePage("/Fm1 Do 1 0 0 1 50 0 cm /Fm1 Do", "/XObject << /Fm1 10 0 R >>", {{10, kSquare}});
    for (int global : {0, 1}) {
        const std::string params = global ? "global" : "local";
        gFormIds.clear();
        const Ran r = run(pdf, kCached, captureForms, false, 1, global);
        EXPECT_EQ(r.error, "") << params << r.messages;
        ASSERT_EQ(gFormIds.size(), 2u) << params;
        EXPECT_EQ(gFormIds[0], gFormIds[1]) << params;
    }
    PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Count 2 /Kids [3 0 R 4 0 R] >>");
    for (int page : {3, 4})
        b.object(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << /XObject << /Fm1 10 0 R "
                       ">> >> /Contents 5 0 R >>");
    b.stream(5, "", "/Fm1 Do 1 0 0 1 50 0 cm /Fm1 Do");
    b.stream(10, "/Type /XObject /Subtype /Form /BBox [0 0 20 20]", "0 0 5 5 re f");
    b.trailer = "/Root 1 0 R";
    const std::string two = b.build();
    for (int global : {0, 1}) {
        const std::string params = global ? "global" : "local";
        const Ran r = run(two, kCached, replayForms, false, 2, global);
        EXPECT_EQ(r.error, "") << params << r.messages;
        EXPECT_EQ(count(r.trace, "setpath rule=0 M 0 0 L 5 0 L 5 5 L 0 5 Z\nfill"), 2) << params << r.trace;
        EXPECT_EQ(count(r.trace, "setpath rule=0 M 50 0 L 55 0 L 55 5 L 50 5 Z\nfill"), 2) << params << r.trace;
    }
}

TEST(PdfForms, AFormInsideATilingCell) {
    // The cell is recorded when the pattern is made: the form inside it runs
    // on that recording, on either road, in a coloured and an uncoloured
    // pattern, and inside a form that fills with the pattern.
    const std::string form = "stream:/Type /XObject /Subtype /Form /BBox [0 0 10 10]|0 0 10 10 re f";
    const std::string cell = "/PatternType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20 "
                             "/Resources << /XObject << /F 11 0 R >> >>|/F Do";
    struct Case {
        const char* name;
        std::string content, resources;
        std::vector<std::pair<int, std::string>> objects;
    };
    const Case cases[] = {
        {"coloured", "/Pattern cs /P1 scn 0 0 100 100 re f", "/Pattern << /P1 10 0 R >>",
         {{10, "stream:/PaintType 1 " + cell}, {11, form}}},
        {"uncoloured", "/Cs cs 1 0 0 /P1 scn 0 0 100 100 re f",
         "/Pattern << /P1 10 0 R >> /ColorSpace << /Cs [/Pattern /DeviceRGB] >>",
         {{10, "stream:/PaintType 2 " + cell}, {11, form}}},
        {"in a form", "/Outer Do", "/XObject << /Outer 12 0 R >>",
         {{10, "stream:/PaintType 1 " + cell},
          {11, form},
          {12, "stream:/Type /XObject /Subtype /Form /BBox [0 0 100 100] /Resources << /Pattern << /P1 10 0 R >> "
               "/XObject << /F 11 0 R >> >>|/F Do /Pattern cs /P1 scn 0 0 100 100 re f"}}},
    };
    for (const Case& c : cases)
        for (const char* params : {kCached, kPlain})
            for (bool global : {false, true}) {
                // Under true setglobal the file and the pattern are made in global memory.
                const Ran r = run(onePage(c.content, c.resources, c.objects), params, replayForms, false, 1, global);
                const std::string label =
                    std::string(c.name) + (params == kCached ? " cached" : " plain") + (global ? " global" : "");
                EXPECT_EQ(r.error, "") << label;
                EXPECT_EQ(r.stack, "") << label;
                EXPECT_NE(r.trace.find("setpath rule=0 M 0 0 L 100 0 L 100 100 L 0 100 Z\nfill"), std::string::npos)
                    << label << r.trace;
            }
}

TEST(PdfForms, AFailingCellLeavesNoMarkOfItsOwn) {
    // The pattern puts a mark below its PaintProc: a failure in the cell (in
    // a form there or in the cell's own content) takes it off again, so that
    // what cleans up after the page finds the page's own operands.
    for (const char* cell : {"/F Do", "0 0 m 1 2 foo"}) {
        const Ran r = run(onePage("/Pattern cs /P1 scn 0 0 100 100 re f", "/Pattern << /P1 10 0 R >>",
                                  {{10, std::string("stream:/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] "
                                                    "/XStep 20 /YStep 20 /Resources << /XObject << /F 11 0 R >> >>|") +
                                            cell},
                                   {11, "stream:/Type /XObject /Subtype /Form /BBox [0 0 10 10]|0 0 m 1 2 foo"}}),
                          kCached);
        EXPECT_EQ(r.error, "/undefined") << cell;
        EXPECT_EQ(r.stack.find("-mark-"), std::string::npos) << cell << ": " << r.stack;
    }
}
