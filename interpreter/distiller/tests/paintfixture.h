// A distiller job with the graphics state of a real interpreter: PostScript
// changes the state, the painting side writes content streams into an
// output file on "%ram%", and the tests read the written objects and
// content streams back as text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "distforms.h"
#include "distpaint.h"
#include "distpart1.h"
#include "filters.h"
#include "forms.h"
#include "gfxtest.h"
#include "kplstring.h"
#include "orvojob.h"
#include "vmdevicekinds.h"
#include "vmnames.h"

namespace painttest {

inline const IODevice kPaintDevices[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                                         {"%temp%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                                         {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
inline vmtest::JobOptions paintOptions() {
    gfxtest::registerOnce();
    formsRegister();
    filterInstall();
    vmtest::JobOptions o;
    o.devices = kPaintDevices;
    return o;
}

class Paint {
public:
    explicit Paint(int32_t level = 13) : job(0, 7, 200, 200, paintOptions()) {
        leakBase = vmLeakedBlocks();
        EXPECT_EQ(distNewFileState(ctx(), &state), 0);
        state.compatLevel = level;
        state.outputName = out;
        ctx()->g->hostJob = &host;
        EXPECT_EQ(distOpenOutput(ctx(), &state, 0), 0);
    }
    ~Paint() {
        VmContext* c = ctx();
        for (DistContent* p : contents) distFreeContent(c, p);
        distFreeColourSpaces(c, &state);
        distFreeParams(c, &state);
        distFreeFormRecords(c, &state);
        distFreeFunctions(c, &state);
        distFreeDocMarks(c, &state);
        distFreePageLabels(c, &state);
        for (VmDict* d : {state.gstateDigests, state.capturedFunctions, state.patternNames})
            if (d) objRelease(c, vmVal(d));
        distCloseOutput(c, &state);
        distResetObjectStore(c, &state);
        objRelease(c, state.fileId);
        c->g->hostJob = nullptr;
        job.job().clearStack();
        job.job().destroy();
        const int64_t left = vmLeakedBlocks() - leakBase;
        if (left != 0) ADD_FAILURE() << left << " blocks were left when the context ended";
    }
    VmContext* ctx() { return job.ctx(); }
    // A new top-level content context with its base level, as a page begins it; freed by the fixture.
    DistContent* page() {
        DistContent* p = distNewContent(ctx(), &state, nullptr, 0);
        EXPECT_NE(p, nullptr);
        EXPECT_EQ(distPushGState(ctx(), p, 1), 0);
        contents.push_back(p);
        return p;
    }
    void run(const std::string& code) { job.job().run(code); }
    VmValue name(const char* text) { return nameFromCString(ctx(), text); }
    // Runs PostScript and takes the top operand (the reference is the caller's).
    VmValue eval(const std::string& code) {
        job.job().clearStack();
        job.job().run(code);
        if (!vmHas(ctx(), 1)) return VM_NULL;
        const VmValue v = vmArg(ctx(), 0);
        objAddRef(v);
        job.job().clearStack();
        return v;
    }
    // The bytes written to the output so far.
    std::string output() {
        fileFlushBuffer(ctx(), vmFileOf(state.outputFile));
        const VmValue f = fsOpenFile(ctx(), out, FM_READ, 0);
        if (vmIsCode(f)) return "<none>";
        std::string s;
        for (int c; (c = fileGetc(ctx(), vmFileOf(f))) >= 0;) s += char(c);
        fileClose(ctx(), vmFileOf(f), 0);
        objRelease(ctx(), f);
        return s;
    }
    // The text of object n as written ("<< ... >>" or "[ ... ]"), or "<missing>".
    std::string object(int32_t number) {
        const std::string all = "\n" + output();
        const std::string head = "\n" + std::to_string(number) + " 0 obj";
        const size_t at = all.find(head);
        if (at == std::string::npos) return "<missing>";
        const size_t start = at + head.size();
        const size_t end = all.find("endobj", start);
        std::string text = all.substr(start, end - start);
        while (!text.empty() && (text[0] == '\n' || text[0] == ' ')) text.erase(0, 1);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }
    // Writes a content's stream (unfiltered: CompressPages and ASCII85EncodePages are off) and answers its text.
    std::string content(DistContent* c) {
        if (!c->stream) return "";
        if (c->file && !vmIsCode(c->file)) objRelease(ctx(), c->file);
        c->file = 0;
        const int e = distWriteObject(ctx(), c, c->stream);
        if (e) return "error " + std::to_string(e);
        const std::string text = object(c->stream->number);
        const size_t s = text.find("stream\n"), end = text.rfind("endstream");
        if (s == std::string::npos || end == std::string::npos) return "<no stream>";
        std::string body = text.substr(s + 7, end - s - 7);
        while (!body.empty() && body.back() == '\n') body.pop_back();
        return body;
    }
    // How many times a piece occurs in a text.
    static size_t count(const std::string& text, const std::string& piece) {
        size_t n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
        return n;
    }
    // The keys of a resource sub-dictionary, space separated in storage order.
    std::string resourceKeys(DistContent* c, int which) {
        VmDict* d = c->resources[which];
        if (!d) return "<none>";
        std::string s;
        for (uint32_t i = 0; i < d->storage->capacity; ++i) {
            const VmValue k = d->storage->keys[i];
            if (!vmIsName(k)) continue;
            if (!s.empty()) s += ' ';
            s += std::string(nameText(k), nameLength(k));
        }
        return s;
    }
    std::string message() const { return host.conformanceMessage ? host.conformanceMessage : ""; }

    gfxtest::TraceJob job;
    DistState state{};
    KPL::OrvoPrivate host{};
    std::vector<DistContent*> contents;
    char out[32] = "%ram%paint.pdf";
    int64_t leakBase = 0;
    // The graphics state's colour after the code.
    const ColourRecord* colour(const std::string& code) {
        run(code);
        return &gsCurrent(ctx())->colour;
    }
    // The colour the code sets, captured and set as the content's fill or stroke colour.
    int fill(DistContent* c, const std::string& code) {
        if (int e = distCaptureColour(ctx(), c, colour(code))) return e;
        return distSetFillColour(ctx(), c, &c->colours[DIST_COLOUR_CURRENT]);
    }
    int stroke(DistContent* c, const std::string& code) {
        if (int e = distCaptureColour(ctx(), c, colour(code))) return e;
        return distSetStrokeColour(ctx(), c, &c->colours[DIST_COLOUR_CURRENT]);
    }
    // Registers a tint transform for the space array the code leaves on the stack.
    void captured(const std::string& space) {
        const VmValue s = eval(space);
        DistObject* f = distNewObject(ctx(), &state);
        ASSERT_NE(f, nullptr);
        f->value = eval("<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>");
        ASSERT_EQ(distRegisterCapturedFunction(ctx(), &state, s, distObjectRefName(ctx(), &state, f)), 0);
        objRelease(ctx(), s);
    }
};

}  // namespace painttest
