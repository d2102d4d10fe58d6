// Whole distiller jobs from PostScript into a PDF file on "%ram%": the
// driver is fuzz_psexec's (bounded stacks, memory and steps) over a
// recording page with the "@dist" layer on top, the default distiller
// parameters applied and the set-up dictionary "distillerstuff" in
// systemdict, so that the job's own names reach the layer's requests
// (setdistillerparams, currentdistillerparams, setoverprintmode, distmark,
// diststartjob, dist_settextrendermode, ...) and its paths, clips and
// colours the path painting. distshowpage sends the end of page to the layer
// and distendjob the request "distendjob"; a job that did not end itself is
// ended after its input.
#include "distfuzzjob.h"

namespace {

int start(VmContext* ctx) { return startJob(ctx, true, nullptr, 0); }

}  // namespace

#define PSEXEC_BEFORE_INITIALISE() (gsRegister(), filterInstall())
#define PSEXEC_AFTER_START(ctx) start(ctx)
#define PSEXEC_PRELUDE "initgraphics "
#define PSEXEC_BEFORE_END(ctx) finishJob(ctx)
#define PSEXEC_DEVICES() kDistDevices
#define PSEXEC_AFTER_JOB() ((void)0)
#include "fuzz_psexec.cpp"
