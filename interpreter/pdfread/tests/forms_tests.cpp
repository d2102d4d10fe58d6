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
using pdftest::PdfJob;

namespace {

struct Ran {
    std::string trace, error, controls, stack;
};

const char kCached[] = "<< /DisablePDFFormCache false >> setuserparams ";
const char kPlain[] = "<< /DisablePDFFormCache true >> setuserparams ";

Ran run(const std::string& pdf, const char* params, int (*answer)(PdfJob*, int, void*, size_t) = nullptr) {
    PdfJob job;
    job.installStandIns();
    job.answer = answer;
    job.run(params);
    Ran r;
    r.trace = job.runPage(pdf);
    r.error = job.lastError();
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
