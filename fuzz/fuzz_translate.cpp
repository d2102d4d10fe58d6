// PostScript translated by the PostScript-output devices: the input is fed
// to a job as for fuzz_psexec, on "xlat" (first run) and "xlatsep" (second
// run), each with one of four option strings chosen by the top two bits of
// the first byte (two of them with a small recorder arena, so pages spill). The documents and the temporary files go to the RAM device,
// the only device of the job; the job's end writes the document.
#include <cstring>

#include "disclist.h"
#include "filters.h"
#include "fonts.h"
#include "forms.h"
#include "graphics.h"
#include "pagedevice.h"
#include "vmcore.h"
#include "vmdevicekinds.h"
#include "xlattranslator.h"

namespace {

const char* const kOptions[2][4] = {
    {"xlat;filename=%ram%o.ps;temp=%ram%t;width=2;height=2;dpi=72",
     "xlat;filename=%ram%o.ps;temp=%ram%t;width=2;height=2;dpi=72;level3;type42;streamable;preservetransfers;preservehalftones",
     "xlat;filename=%ram%p%d.ps;temp=%ram%t;width=2;height=2;dpi=72;multiple;epsdir=%ram%e;totalsize=1024",
     "xlat;filename=%ram%o.ps;temp=%ram%t;width=2;height=2;dpi=72;eps;processdsc;preservebbox;epsdir=%ram%e"},
    {"xlatsep;filename=%ram%o.ps;temp=%ram%t;width=2;height=2;dpi=72;level2;totalsize=2048",
     "xlatsep;filename=%ram%o.ps;temp=%ram%t;width=2;height=2;dpi=72;level3;type42;streamable",
     "xlatsep;filename=%ram%%s_%d.ps;temp=%ram%t;width=2;height=2;dpi=72;multiple",
     "xlatsep;filename=%ram%o.ps;temp=%ram%t;width=2;height=2;dpi=72;nocomments;pagenum=5;processdsc"},
};

int selectDevice(VmContext* ctx, uint8_t first, int run) {
    VmDict* d = vmNewDict(ctx, 2, 0);
    if (!d) return E_VMerror;
    VmString* s = vmNewStringFromC(ctx, kOptions[run & 1][first >> 6]);
    if (!s) {
        objRelease(ctx, vmVal(d));
        return E_VMerror;
    }
    int e = dictPut(ctx, d, nameFromCString(ctx, "OutputDevice"), vmVal(s));
    if (e == 0) e = devSelectOutputDevice(ctx, d);
    objRelease(ctx, vmVal(d));
    return e;
}

const IODevice* jobDevices() {
    static const IODevice devices[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                                       {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
    return devices;
}

}  // namespace

#define PSEXEC_BEFORE_INITIALISE() \
    (gsRegister(), filterInstall(), fontsRegister(), formsRegister(), disclistRegister(), xlatRegister())
#define PSEXEC_AFTER_START(ctx) selectDevice(ctx, data[0], run)
#define PSEXEC_PRELUDE "<< /EndPage {exch pop 2 ne} bind >> setpagedevice "
#define PSEXEC_RUNS 2
#define PSEXEC_BEGIN_RUN(run) ((void)(run))
#define PSEXEC_DEVICES() jobDevices()
#define PSEXEC_AFTER_JOB() ((void)0)
#include "fuzz_psexec.cpp"
