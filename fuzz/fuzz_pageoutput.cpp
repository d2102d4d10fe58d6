// setpagedevice with the option strings of the file output devices over small
// pages: PostScript fed to a job as for fuzz_psexec, with "@page",
// "@disclist", the raster writers and filepage, fileband and filebanddirect
// in place. Files go to the RAM device, the only device of the job (nothing
// reaches the disk); "fuzzbuffer" pushes the address (a string) of a 64 KB
// buffer registered for the job, so filebanddirect strings can name it.
#include <cstdio>
#include <cstring>

#include "disclist.h"
#include "fileoutput.h"
#include "filters.h"
#include "forms.h"
#include "graphics.h"
#include "rasterout.h"
#include "vmcore.h"
#include "vmdevicekinds.h"

namespace {

alignas(8) uint8_t gBuffer[64 << 10];

int opFuzzBuffer(VmContext* ctx, VmOperator*) {
    char text[40];
    std::snprintf(text, sizeof text, "%p", static_cast<void*>(gBuffer));
    VmString* s = vmNewStringFrom(ctx, text, std::strlen(text), 0);
    if (!s) return E_VMerror;
    return vmPush(ctx, vmVal(s));
}

int startRun(VmContext* ctx) {
    if (!rasterOutRegisterBuffer(ctx, gBuffer, sizeof gBuffer)) return E_VMerror;
    return vmDefineHostOperator(ctx, "fuzzbuffer", opFuzzBuffer, 0);
}

const IODevice* jobDevices() {
    static const IODevice devices[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                                       {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
    return devices;
}

}  // namespace

#define PSEXEC_BEFORE_INITIALISE() \
    (gsRegister(), filterInstall(), formsRegister(), disclistRegister(), pageRasterRegister(), rasterOutRegister(), \
     fileOutputRegister())
#define PSEXEC_AFTER_START(ctx) startRun(ctx)
#define PSEXEC_BEFORE_END(ctx) rasterOutUnregisterAll(ctx)
#define PSEXEC_PRELUDE " "
#define PSEXEC_DEVICES() jobDevices()
#define PSEXEC_AFTER_JOB() ((void)0)
#include "fuzz_psexec.cpp"
