// A glue job with a page through "@dist" and its form layer, over the
// glue's storage, optionally numbered by the storage for an update.
#pragma once

#include <string>

#include "devices.h"
#include "distlayers.h"
#include "gluejob.h"
#include "layerjob.h"

namespace gluetest {

// A page through "@dist" with its form layer, over the glue's storage.
class FormGlue : public GlueJob {
public:
    explicit FormGlue(bool update = false, int32_t firstNumber = 100) {
        VmContext* c = ctx();
        state.pages.size[0] = state.pages.size[1] = 200;
        state.pages.crop[0] = state.pages.nextCrop[0] = 1;
        state.pages.sdkRotation = -1;
        state.userUnit = 1;
        distSdkInstallRequests();
        if (update) {
            EXPECT_EQ(distPrepMetadata(c, dist), 0);
            state.jobFlags |= DIST_JOB_SDK_NUMBERING;
            state.sdk = distSdkUpdateServices();
            storage->pushIdPair(firstNumber, 0);
            if (state.file && !state.file->content) state.file->content = dist;
        }
        run("currentglobal true setglobal systemdict /TarvikDict << /PageDepth 0 /DoImplicitEOJshowpage true "
            "/CustomColours << >> >> put setglobal");
        EXPECT_EQ(distPushLayer(c, &state), 0);
        EXPECT_EQ(devControl(c, 0x13805, &layer, sizeof layer), 0);
    }
    ~FormGlue() {
        VmContext* c = ctx();
        if (layer) {
            distFreeImageRecord(c, layer);
            distResetDocument(c, layer);
        }
        for (const char* n : {"TarvikDict", "SdkProps"}) dictUndef(c, c->g->systemdict, nameFromCString(c, n));
        // The painted form's dictionary holds the host objects of its keys.
        job.job().run("userdict /B known { userdict /B undef } if initgraphics");
        state.jobFlags &= ~(DIST_JOB_SDK_NUMBERING | DIST_JOB_NEW_FORMS);
        state.sdk = nullptr;
        distPageMapFree(c, &state);
        distSdkJobRelease(c);
        if (KPL::DomAdapterState* s = KPL::domAdapterStateOf(c)) KPL::domFreeFormRegistry(s);
        maps = nullptr;
        distSdkRequestHook = nullptr;
        distSdkControlHook = nullptr;
        distSdkFormObjectHook = nullptr;
        distSdkFormPropertiesHook = nullptr;
    }
    // Paints a form whose dictionary holds the keys; answers the error name ("" for none).
    std::string paintForm(const std::string& keys) {
        job.job().messages.clear();
        run("/B << /FormType 1 /BBox [0 0 20 20] /Matrix [1 0 0 1 0 0] " + keys +
            " /PaintProc { pop 0 0 10 10 rectfill } >> def B execform");
        return job.lastError();
    }
    VmValue entry(VmDict* d, const char* key) { return dictGet(ctx(), d, nameFromCString(ctx(), key)); }
    // The newest form record's object.
    DistObject* form() const { return state.forms && state.forms->list ? state.forms->list->object : nullptr; }
    DistContent* layer = nullptr;
};

}  // namespace gluetest
