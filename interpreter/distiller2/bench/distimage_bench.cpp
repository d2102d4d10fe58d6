// Images distilled through the "@dist" layer: a letter page of a 600 dpi RGB
// photograph (5100 x 6600) and of a 1200 dpi one-bit scan (10200 x 13200),
// with Flate, DCT and AutoFilter, without downsampling and with Average and
// Bicubic to 150 dpi. Each case runs in a child process of its own, so that
// its peak resident memory is its own: counters are megapixels per second,
// the peak in MiB and the output's size. The image calls end at the layer (a
// device below refuses them), so the time is the capture's and the
// interpreter's image operators'.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "devices.h"
#include "distiller2.h"
#include "distlayers.h"
#include "distpaint.h"
#include "distpart1.h"
#include "filters.h"
#include "forms.h"
#include "gfxtest.h"
#include "kplstring.h"
#include "orvojob.h"
#include "vmdevicekinds.h"
#include "vmnames.h"

namespace {

int opShowPage(VmContext* ctx, VmOperator*) { return devControl(ctx, 2, nullptr, 0); }
int opEndJob(VmContext* ctx, VmOperator*) {
    VmValue name = nameSystem(ctx, SN_distendjob);
    const int r = devControl(ctx, 12, &name, sizeof name);
    return r == VM_NOTHANDLED ? 0 : r;
}

// Below the layer: takes no image, so the capture alone sees the rows.
int refuseImage(VmContext*, ImageRecord*, DeviceNode*) { return VM_NOTHANDLED; }

// Spill files and the output on RAM devices, as in the layer's tests: the peak of a case holds its
// spilled samples and its output too.
const IODevice kDevices[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                             {"%temp%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                             {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
vmtest::JobOptions options() {
    gfxtest::registerOnce();
    formsRegister();
    filterInstall();
    vmtest::JobOptions o;
    o.devices = kDevices;
    return o;
}

struct Distil {
    gfxtest::TraceJob job{0, 7, 612, 792, options()};
    DistState state{};
    KPL::OrvoPrivate host{};
    char out[32] = "%ram%bench.pdf";
    DistContent* layer = nullptr;
    DeviceDescriptor sink{};
    explicit Distil(int filter, uint32_t switches, int downsample) {
        VmContext* c = job.ctx();
        distNewFileState(c, &state);
        state.compatLevel = 17;
        state.outputName = out;
        c->g->hostJob = &host;
        distOpenOutput(c, &state, 0);
        state.pages.size[0] = 612;
        state.pages.size[1] = 792;
        state.pages.crop[0] = state.pages.nextCrop[0] = 1;
        state.pages.sdkRotation = -1;
        state.userUnit = 1;
        state.switches |= DIST_SW_ENCODE_COLOR | DIST_SW_ENCODE_GRAY | DIST_SW_ENCODE_MONO | switches;
        for (int g = 0; g < 3; ++g) state.imageFilters[g] = filter;
        state.imageFilters[2] = SN_FlateEncode;
        if (downsample) {
            state.switches |= DIST_SW_DOWNSAMPLE_COLOR | DIST_SW_DOWNSAMPLE_GRAY | DIST_SW_DOWNSAMPLE_MONO;
            for (int g = 0; g < 3; ++g) {
                state.downsampleTypes[g] = downsample;
                state.imageResolutions[g] = 150;
            }
        }
        job.job().run("currentglobal true setglobal systemdict /TarvikDict << /PageDepth 0 "
                      "/DoImplicitEOJshowpage true /CustomColours << >> >> put setglobal");
        distPushLayer(c, &state);
        devControl(c, 0x13805, &layer, sizeof layer);
        sink.name = "@benchsink";
        sink.imageBegin = refuseImage;
        DeviceNode* top = devHead(c);
        if (top && top->next) devInsertAt(c, &sink, top->next);
        vmDefineHostOperator(c, "lshowpage", opShowPage, 0);
        vmDefineHostOperator(c, "lendjob", opEndJob, 0);
    }
    // The output's size in bytes.
    long outputBytes() {
        const VmValue f = fsOpenFile(job.ctx(), out, FM_READ, 0);
        if (vmIsCode(f)) return 0;
        long n = 0;
        while (fileGetc(job.ctx(), vmFileOf(f)) >= 0) ++n;
        fileClose(job.ctx(), vmFileOf(f), 0);
        objRelease(job.ctx(), f);
        return n;
    }
};

// A photograph-like field: smooth gradients with a little grain, 32 distinct rows cycled with a
// drift, so that rows differ and the colour set overflows.
std::string photoProgram() {
    return "/W 5100 def /H 6600 def /rows 32 array def 0 1 31 { /y exch def /r W 3 mul string def "
           "0 1 W 1 sub { /x exch def r x 3 mul x 20 idiv y 7 mul add 255 and put "
           "r x 3 mul 1 add x y mul 97 mod 2 idiv 100 add put r x 3 mul 2 add 255 x 23 idiv sub 255 and put } for "
           "rows y r put } for /n 0 def "
           "gsave 612 792 scale W H 8 [W 0 0 H neg 0 H] { rows n 32 mod get /n n 1 add def } false 3 colorimage "
           "grestore lshowpage lendjob";
}

// A scan: text-like runs of black on white, 1 bit a pixel.
std::string scanProgram() {
    return "/W 10200 def /H 13200 def /rows 16 array def 0 1 15 { /y exch def /r W 7 add 8 idiv string def "
           "0 1 r length 1 sub { /x exch def r x x y add 11 mod 3 lt { 16#9c } { 255 } ifelse put } for "
           "rows y r put } for /n 0 def "
           "gsave 612 792 scale W H 1 [W 0 0 H neg 0 H] { rows n 16 mod get /n n 1 add def } image "
           "grestore lshowpage lendjob";
}

struct Result {
    double seconds;
    long peakKiB;
    long output;
    int ok;
};

// One case in a child: its time, its peak memory and its output size.
Result runCase(const std::string& program, int filter, uint32_t switches, int downsample) {
    int fds[2];
    Result r{0, 0, 0, 0};
    if (pipe(fds) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Result mine{0, 0, 0, 0};
        {
            Distil d(filter, switches, downsample);
            d.job.job().messages.clear();
            const auto start = std::chrono::steady_clock::now();
            d.job.job().run(program);
            mine.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            mine.ok = d.job.lastError().empty();
            if (!mine.ok) std::fprintf(stderr, "%s: %s\n", d.job.lastError().c_str(), d.job.job().messages.c_str());
            mine.output = d.outputBytes();
        }
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        mine.peakKiB = u.ru_maxrss;
        if (write(fds[1], &mine, sizeof mine) != ssize_t(sizeof mine)) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    if (pid > 0) {
        if (read(fds[0], &r, sizeof r) != ssize_t(sizeof r)) r = Result{0, 0, 0, 0};
        waitpid(pid, nullptr, 0);
    }
    close(fds[0]);
    return r;
}

void report(benchmark::State& st, const Result& r, double megapixels) {
    if (!r.ok || r.seconds <= 0) {
        st.SkipWithError("the distilling failed");
        return;
    }
    st.SetIterationTime(r.seconds);
    st.counters["Mpx/s"] = megapixels / r.seconds;
    st.counters["peak MiB"] = double(r.peakKiB) / 1024;
    st.counters["output MiB"] = double(r.output) / (1024 * 1024);
}

// Arguments: filter (0 Flate, 1 DCT, 2 AutoFilter), downsampling (0 none, 2 Average, 3 Bicubic).
void BM_Photograph(benchmark::State& st) {
    const int which = int(st.range(0));
    const int filter = which == 1 ? SN_DCTEncode : SN_FlateEncode;
    const uint32_t autoFilter = which == 2 ? uint32_t(DIST_SW_AUTOFILTER_COLOR) : 0u;
    const std::string program = photoProgram();
    for (auto _ : st) report(st, runCase(program, filter, autoFilter, int(st.range(1))), 5100.0 * 6600 / 1e6);
}
BENCHMARK(BM_Photograph)
    ->ArgsProduct({{0, 1, 2}, {0, 2, 3}})
    ->ArgNames({"filter", "downsample"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_OneBitScan(benchmark::State& st) {
    const std::string program = scanProgram();
    for (auto _ : st) report(st, runCase(program, SN_FlateEncode, 0, int(st.range(0))), 10200.0 * 13200 / 1e6);
}
BENCHMARK(BM_OneBitScan)
    ->Arg(0)
    ->Arg(2)
    ->Arg(3)
    ->ArgName("downsample")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
