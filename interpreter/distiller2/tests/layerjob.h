// Jobs whose pages go through "@dist" (with its form layer) over the trace
// device into the first half's writer.
#pragma once

#include <string>

#include "devices.h"
#include "distiller2.h"
#include "distforms.h"
#include "distlayers.h"
#include "paintfixture.h"

namespace disttest {

inline int opShowPage(VmContext* ctx, VmOperator*) { return devControl(ctx, 2, nullptr, 0); }
inline int opEndJob(VmContext* ctx, VmOperator*) {
    VmValue name = nameSystem(ctx, SN_distendjob);
    const int r = devControl(ctx, 12, &name, sizeof name);
    return r == VM_NOTHANDLED ? 0 : r;
}

// A 200 by 200 page at the given language level, with "lshowpage" and "lendjob".
class LayerJob : public painttest::Paint {
public:
    explicit LayerJob(int32_t level = 17) : Paint(level) {
        VmContext* c = ctx();
        distCloseOutput(c, &state);
        fsDeleteFile(c, out);
        objRelease(c, state.fileId);
        state.fileId = 0;
        state.pages.size[0] = 200;
        state.pages.size[1] = 200;
        state.pages.crop[0] = state.pages.nextCrop[0] = 1;
        state.pages.sdkRotation = -1;
        state.userUnit = 1;
    }
    ~LayerJob() {
        VmContext* c = ctx();
        if (layer) {
            distFreeImageRecord(c, layer);
            distResetDocument(c, layer);
        }
        for (const char* n : {"lshowpage", "lendjob", "TarvikDict"}) dictUndef(c, c->g->systemdict, nameFromCString(c, n));
        job.job().run("initgraphics");
    }
    // Pushes the layer; the parameters a test sets on the state go before it.
    void start() {
        VmContext* c = ctx();
        run("currentglobal true setglobal systemdict /TarvikDict << /PageDepth 0 /DoImplicitEOJshowpage true "
            "/CustomColours << >> >> put setglobal");
        EXPECT_EQ(distPushLayer(c, &state), 0);
        EXPECT_EQ(devControl(c, 0x13805, &layer, sizeof layer), 0);
        EXPECT_EQ(vmDefineHostOperator(c, "lshowpage", opShowPage, 0), 0);
        EXPECT_EQ(vmDefineHostOperator(c, "lendjob", opEndJob, 0), 0);
    }
    int control(int code, void* block, size_t size) {
        const int r = devControl(ctx(), code, block, size);
        return r == VM_NOTHANDLED ? 0 : r;
    }
    std::string err(const std::string& code) {
        job.job().messages.clear();
        run(code);
        return job.lastError();
    }
    // The page's content so far.
    std::string pageText() {
        EXPECT_EQ(distSyncContent(ctx(), layer, nullptr, 0), 0);
        return layer->stream ? Paint::content(layer) : "";
    }
    std::string file() {
        const VmValue f = fsOpenFile(ctx(), out, FM_READ, 0);
        if (vmIsCode(f)) return "<none>";
        std::string s;
        for (int ch; (ch = fileGetc(ctx(), vmFileOf(f))) >= 0;) s += char(ch);
        fileClose(ctx(), vmFileOf(f), 0);
        objRelease(ctx(), f);
        return s;
    }
    DistContent* layer = nullptr;
};

// With a form F defined.
class FormJob : public LayerJob {
public:
    FormJob() {
        start();
        run("/F << /FormType 1 /BBox [0 0 20 20] /Matrix [1 0 0 1 0 0] "
            "/PaintProc { pop 0.5 setgray 0 0 10 10 rectfill 2 setlinewidth 0 0 moveto 20 20 lineto stroke } >> def");
    }
    // A request of the layer with its operands on the stack: 10 when handled.
    int request(const std::string& operands, const char* name) {
        run(operands);
        VmValue n = nameFromCString(ctx(), name);
        return devControl(ctx(), 12, &n, sizeof n);
    }
    int32_t forms() const {
        int32_t n = 0;
        for (const DistFormRecord* r = state.forms ? state.forms->list : nullptr; r; r = r->next) n += r->copy ? 0 : 1;
        return n;
    }
};

}  // namespace disttest
