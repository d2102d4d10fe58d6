// The distiller's text tests' job: the base 35 fonts, the "@dist" layer over
// the chain, page and job ends as operators, and the written file read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "distiller2.h"
#include "distlayers.h"
#include "distpaint.h"
#include "fonttest.h"
#include "kplstring.h"
#include "orvojob.h"
#include "vmnames.h"

namespace disttest {

// Runs PostScript in a real interpreter with the distiller's layer pushed on its device chain, and
// hands tests the text that the layer writes. The constructor fills the DistState before it pushes
// the layer, then defines lshowpage and lendjob, which send page and job ends down the chain as
// device controls. A test runs code with run or err, then reads the open page through pageText or
// textOf, or the file through output and object. The context points at a member, so a TextJob must
// stay where it was built.
inline int opShowPage(VmContext* ctx, VmOperator*) { return devControl(ctx, 2, nullptr, 0); }
inline int opEndJob(VmContext* ctx, VmOperator*) {
    VmValue name = nameSystem(ctx, SN_distendjob);
    const int r = devControl(ctx, 12, &name, sizeof name);
    // A job end that no device handles counts as success, while real errors still reach the
    // PostScript code.
    return r == VM_NOTHANDLED ? 0 : r;
}

// A job with the base 35 fonts and the layer over its chain.
class TextJob {
public:
    explicit TextJob(int32_t level = 17, const char* name = "%ram%text.pdf") {
        std::snprintf(out, sizeof out, "%s", name);
        // Taken before the interpreter exists, so that the interpreter's own blocks have to be
        // gone again too.
        leakBase = vmLeakedBlocks();
        job = new fonttest::FontJob();
        VmContext* c = ctx();
        EXPECT_EQ(distNewFileState(c, &state), 0);
        state.compatLevel = level;
        state.outputName = out;
        c->g->hostJob = &host;
        // A file left under this name could otherwise be read back as this job's output.
        fsDeleteFile(c, out);
        state.pages.size[0] = 200;
        state.pages.size[1] = 200;
        state.pages.crop[0] = state.pages.nextCrop[0] = 1;
        state.pages.sdkRotation = -1;
        state.userUnit = 1;
        state.glyphTableSize = -1;
        // systemdict is global and may not refer to local objects, so the dictionary is built in
        // global mode. The old mode waits on the stack for the last setglobal.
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
        // The constructor's checks do not stop it, so layer may still be null here.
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
        // The context has to go before the count, since what it still holds would show up as
        // leaked.
        delete job;
        const int64_t left = vmLeakedBlocks() - leakBase;
        if (left != 0) ADD_FAILURE() << left << " blocks were left when the context ended";
    }
    VmContext* ctx() { return job->ctx(); }
    void run(const std::string& code) { job->job().run(code); }
    std::string err(const std::string& code) {
        // Cleared first, so that an error of an earlier run is not taken for one of this code.
        job->job().messages.clear();
        run(code);
        return job->lastError();
    }
    std::string output() {
        // The file is read through a second handle, which would miss bytes still in the writer's
        // buffer.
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
        // The newline in the header keeps object 5 from matching inside "15 0 obj"; the one put
        // before the output lets a header at its very start match.
        const std::string all = "\n" + output();
        const std::string head = "\n" + std::to_string(number) + " 0 obj";
        const size_t at = all.find(head);
        if (at == std::string::npos) return "<missing>";
        const size_t start = at + head.size();
        const size_t end = all.find("endobj", start);
        return all.substr(start, end - start);
    }
    // Every object of the output whose text holds the piece, joined.
    std::string objectsWith(const std::string& piece) {
        const std::string all = output();
        std::string found;
        for (size_t at = all.find(" 0 obj"); at != std::string::npos; at = all.find(" 0 obj", at + 1)) {
            const size_t end = all.find("endobj", at);
            // An object not yet closed runs to the end of the output.
            const std::string text = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (text.find(piece) != std::string::npos) found += text + "\n";
        }
        return found;
    }
    // The page's content so far (pending paint and text flushed), as text.
    std::string pageText() {
        VmContext* c = ctx();
        // Pending text and paint have to reach the stream before its open graphics states are
        // ended.
        EXPECT_EQ(distSyncContent(c, layer, layer->layerNode, 0), 0);
        EXPECT_EQ(distEndContentGStates(c, layer), 0);
        if (!layer->stream) return "";
        if (layer->file && !vmIsCode(layer->file)) objRelease(c, layer->file);
        layer->file = 0;
        if (int e = distWriteObject(c, layer, layer->stream)) return "error " + std::to_string(e);
        const std::string text = object(layer->stream->number);
        // The stream is taken as stored, with no filter undone, so it is readable when written
        // plain.
        const size_t s = text.find("stream\n"), end = text.rfind("endstream");
        if (s == std::string::npos || end == std::string::npos) return "<no stream>";
        std::string body = text.substr(s + 7, end - s - 7);
        while (!body.empty() && body.back() == '\n') body.pop_back();
        return body;
    }
    // The text objects of the page's content, one operator line after another.
    std::string textOf(const std::string& ps) {
        // With an empty ps nothing new is painted, so textOf("") reads what earlier runs left on
        // the page.
        const std::string e = err("initgraphics " + ps);
        if (!e.empty()) return "error " + e;
        const std::string all = pageText();
        std::string out;
        size_t at = 0;
        while ((at = all.find("BT\n", at)) != std::string::npos) {
            const size_t end = all.find("ET", at);
            // The 2 keeps the ET itself. A text object without one is returned up to the end of
            // the content, which makes a lost ET show in the comparison.
            out += all.substr(at, end == std::string::npos ? std::string::npos : end + 2 - at);
            out += "\n";
            at = end == std::string::npos ? all.size() : end;
        }
        return out;
    }
    std::string message() const { return host.conformanceMessage ? host.conformanceMessage : ""; }

    fonttest::FontJob* job = nullptr;
    // Zeroed, so that the destructor can tell which dictionaries were never made.
    DistState state{};
    KPL::OrvoPrivate host{};
    // Holds a name of up to 31 characters; the constructor cuts a longer one.
    char out[32] = {};
    DistContent* layer = nullptr;
    int64_t leakBase = 0;
};

}  // namespace disttest
