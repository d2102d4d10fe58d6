// Shows of a real interpreter through the "@dist" layer: each show is
// offered whole, its glyphs come as text masks, and the content stream holds
// text operators, read back operator by operator.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "distiller2.h"
#include "distlayers.h"
#include "distpaint.h"
#include "disttextrun.h"
#include "fonttest.h"
#include "kplstring.h"
#include "orvojob.h"
#include "pdfcheck.h"
#include "vmnames.h"

namespace {

int opShowPage(VmContext* ctx, VmOperator*) { return devControl(ctx, 2, nullptr, 0); }
int opEndJob(VmContext* ctx, VmOperator*) {
    VmValue name = nameSystem(ctx, SN_distendjob);
    const int r = devControl(ctx, 12, &name, sizeof name);
    return r == VM_NOTHANDLED ? 0 : r;
}

// A job with the base 35 fonts and the layer over its chain.
class TextJob {
public:
    explicit TextJob(int32_t level = 17) {
        leakBase = vmLeakedBlocks();
        job = new fonttest::FontJob();
        VmContext* c = ctx();
        EXPECT_EQ(distNewFileState(c, &state), 0);
        state.compatLevel = level;
        state.outputName = out;
        c->g->hostJob = &host;
        fsDeleteFile(c, out);
        state.pages.size[0] = 200;
        state.pages.size[1] = 200;
        state.pages.crop[0] = state.pages.nextCrop[0] = 1;
        state.pages.sdkRotation = -1;
        state.userUnit = 1;
        state.glyphTableSize = -1;
        run("currentglobal true setglobal systemdict /TarvikDict << /PageDepth 0 /DoImplicitEOJshowpage true "
            "/CustomColours << >> >> put setglobal");
        EXPECT_EQ(distPushLayer(c, &state), 0);
        EXPECT_EQ(devControl(c, 0x13805, &layer, sizeof layer), 0);
        EXPECT_NE(layer, nullptr);
        EXPECT_EQ(vmDefineHostOperator(c, "lshowpage", opShowPage, 0), 0);
        EXPECT_EQ(vmDefineHostOperator(c, "lendjob", opEndJob, 0), 0);
    }
    ~TextJob() {
        VmContext* c = ctx();
        if (layer) distResetDocument(c, layer);
        for (const char* n : {"lshowpage", "lendjob", "TarvikDict"}) dictUndef(c, c->g->systemdict, nameFromCString(c, n));
        job->job().run("initgraphics");
        distFreeColourSpaces(c, &state);
        distFreeParams(c, &state);
        for (VmDict* d : {state.gstateDigests, state.capturedFunctions, state.patternNames})
            if (d) objRelease(c, vmVal(d));
        distCloseOutput(c, &state);
        distResetObjectStore(c, &state);
        objRelease(c, state.fileId);
        c->g->hostJob = nullptr;
        job->job().clearStack();
        delete job;
        const int64_t left = vmLeakedBlocks() - leakBase;
        if (left != 0) ADD_FAILURE() << left << " blocks were left when the context ended";
    }
    VmContext* ctx() { return job->ctx(); }
    void run(const std::string& code) { job->job().run(code); }
    std::string err(const std::string& code) {
        job->job().messages.clear();
        run(code);
        return job->lastError();
    }
    std::string output() {
        if (state.outputFile && !vmIsCode(state.outputFile)) fileFlushBuffer(ctx(), vmFileOf(state.outputFile));
        const VmValue f = fsOpenFile(ctx(), out, FM_READ, 0);
        if (vmIsCode(f)) return "<none>";
        std::string s;
        for (int ch; (ch = fileGetc(ctx(), vmFileOf(f))) >= 0;) s += char(ch);
        fileClose(ctx(), vmFileOf(f), 0);
        objRelease(ctx(), f);
        return s;
    }
    std::string object(int32_t number) {
        const std::string all = "\n" + output();
        const std::string head = "\n" + std::to_string(number) + " 0 obj";
        const size_t at = all.find(head);
        if (at == std::string::npos) return "<missing>";
        const size_t start = at + head.size();
        const size_t end = all.find("endobj", start);
        return all.substr(start, end - start);
    }
    // The page's content so far (pending paint and text flushed), as text.
    std::string pageText() {
        VmContext* c = ctx();
        EXPECT_EQ(distSyncContent(c, layer, layer->layerNode, 0), 0);
        EXPECT_EQ(distEndContentGStates(c, layer), 0);
        if (!layer->stream) return "";
        if (layer->file && !vmIsCode(layer->file)) objRelease(c, layer->file);
        layer->file = 0;
        if (int e = distWriteObject(c, layer, layer->stream)) return "error " + std::to_string(e);
        const std::string text = object(layer->stream->number);
        const size_t s = text.find("stream\n"), end = text.rfind("endstream");
        if (s == std::string::npos || end == std::string::npos) return "<no stream>";
        std::string body = text.substr(s + 7, end - s - 7);
        while (!body.empty() && body.back() == '\n') body.pop_back();
        return body;
    }
    // The text objects of the page's content, one operator line after another.
    std::string textOf(const std::string& ps) {
        const std::string e = err("initgraphics " + ps);
        if (!e.empty()) return "error " + e;
        const std::string all = pageText();
        std::string out;
        size_t at = 0;
        while ((at = all.find("BT\n", at)) != std::string::npos) {
            const size_t end = all.find("ET", at);
            out += all.substr(at, end == std::string::npos ? std::string::npos : end + 2 - at);
            out += "\n";
            at = end == std::string::npos ? all.size() : end;
        }
        return out;
    }
    std::string message() const { return host.conformanceMessage ? host.conformanceMessage : ""; }

    fonttest::FontJob* job = nullptr;
    DistState state{};
    KPL::OrvoPrivate host{};
    char out[32] = "%ram%text.pdf";
    DistContent* layer = nullptr;
    int64_t leakBase = 0;
};

const char* const kFont = "/Helvetica findfont 12 scalefont setfont ";

TEST(TextRuns, Explore) {
    const char* const cases[] = {
        "10 100 moveto (Hello ) show (World) show",
        "10 100 moveto (Hello) show 3 0 rmoveto (World) show",
        "/Helvetica findfont 2 scalefont setfont 10 100 moveto (Hello) show 80 0 rmoveto (World) show",
        "10 100 moveto (Hello) show -3.6 0 rmoveto (World) show",
        "10 100 moveto (abc) show 10 86 moveto (def) show 10 72 moveto (ghi) show",
        "10 100 moveto 2 0 32 (a b c) widthshow",
        "10 100 moveto 2 0 65 (BAnAnA) widthshow",
        "10 100 moveto (abc) [6.672 6.672 6.0] xshow",
        "10 100 moveto (abc) [6.672 0 5 1 6 0] xyshow",
        "10 100 moveto 30 rotate (abc) show",
        "10 100 moveto /A glyphshow",
        "10 100 moveto (abc) show 1 0 0 setrgbcolor (def) show",
        "10 100 moveto (ab) show /Helvetica findfont 20 scalefont setfont (cd) show",
        "10 100 moveto 0.5 0 (abc) ashow",
        "newpath 0 0 moveto 1 0 lineto 1 1 lineto closepath clip 10 100 moveto (abc) show",
        "newpath 500 500 moveto 510 500 lineto 510 510 lineto closepath clip 10 100 moveto (abc) show",
        "10 100 moveto (abc) show 10 100 moveto (abc) show",
        "/Helvetica findfont 0 scalefont setfont 10 100 moveto (abc) show",
        "10 100 moveto (a) show 20 100 moveto ( ) show (b) show",
    };
    for (const char* c : cases) {
        TextJob j;
        std::printf("---- %s\n%s\n", c, j.textOf(std::string(kFont) + c).c_str());
        std::printf("==== %s\n", j.pageText().c_str());
    }
}

}  // namespace
