// Writing speed of whole files: N small objects (dictionaries reached from
// ten pages, each page with a content stream) in the three layouts: classic
// cross-reference table, object streams with a cross-reference stream, and
// linearised; in objects per second, with the peak memory growth of one run
// (the output file is held in memory on "%ram%"). The family's fitted
// complexity shows whether the time grows linearly with N.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "diststate.h"
#include "filters.h"
#include "harness.h"
#include "vmdevicekinds.h"
#include "vmnames.h"

namespace {

enum Layout { kClassic = 0, kObjectStreams = 1, kLinearised = 2 };
constexpr int kPages = 10;

const IODevice kDevices[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                             {"%temp%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                             {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
char gOut[] = "%ram%bench.pdf";

vmtest::Job& job() {
    static vmtest::Job* j = [] {
        filterInstall();
        vmtest::JobOptions o;
        o.devices = kDevices;
        return new vmtest::Job(o);
    }();
    return *j;
}

VmValue name(VmContext* ctx, const char* text) { return nameFromCString(ctx, text); }
void put(VmContext* ctx, DistObject* o, const char* key, VmValue v) {
    dictPut(ctx, distObjectDict(ctx, o, 8), name(ctx, key), v);
}

// One job: the objects, pages, page tree and catalog written and the file ended. Answers the
// file's length (0 on failure); the bytes when asked.
int64_t writeJob(int objects, Layout layout, std::string* bytes) {
    VmContext* ctx = job().ctx;
    DistState state{};
    DistContent content{};
    content.job = &state;
    int e = distNewFileState(ctx, &state);
    state.outputName = gOut;
    state.compatLevel = layout == kClassic ? 14 : 15;
    state.compressObjects = layout == kObjectStreams ? 2 : 0;
    state.switches = DIST_SW_COMPRESS_PAGES | (layout == kLinearised ? uint32_t(DIST_SW_OPTIMIZE) : 0u);
    osSetFixedClock(ctx, 1, 1000);
    vmRandomSeed(ctx, 5);
    DistObject* catalog = nullptr;
    if (!e) e = distNewCatalog(ctx, &state);
    if (!e) catalog = state.catalog;
    DistObject* pages = state.pageRoot;
    VmArray* kids = e ? nullptr : vmNewArray(ctx, kPages, vmAllocGlobal(ctx));
    const int perPage = objects / kPages;
    for (int p = 1; !e && p <= kPages; ++p) {
        char pageName[16];
        std::snprintf(pageName, sizeof pageName, "Page%d", p);
        DistObject* page = nullptr;
        e = distLookupObject(ctx, &content, 0, name(ctx, pageName), 0, &page);
        if (e || !page) break;
        kids->elems[p - 1] = distObjectRefName(ctx, &state, page);
        VmArray* list = vmNewArray(ctx, perPage, vmAllocGlobal(ctx));
        for (int i = 0; i < perPage; ++i) {
            DistObject* small = distNewObject(ctx, &state);
            put(ctx, small, "Index", vmInt(p * perPage + i));
            put(ctx, small, "Kind", name(ctx, "Small"));
            list->elems[i] = distObjectRefName(ctx, &state, small);
            // Written as it is made, like a job's resources; a linearised job stages them.
            if ((e = distWriteObject(ctx, &content, small))) break;
        }
        DistObject* contents = distNewStream(ctx, &state);
        const std::string text = "BT /F1 12 Tf 10 50 Td (Page " + std::to_string(p) + ") Tj ET\n0 0 1 rg 10 10 50 50 re f\n";
        if (!e) e = fileWriteString(ctx, contents->dataFile, text.c_str());
        if (!e) e = distWriteObject(ctx, &content, contents);
        put(ctx, page, "Type", name(ctx, "Page"));
        put(ctx, page, "Parent", distObjectRefName(ctx, &state, pages));
        VmArray* box = vmNewArray(ctx, 4, vmAllocGlobal(ctx));
        for (int i = 0; i < 4; ++i) box->elems[i] = vmInt(i < 2 ? 0 : 200);
        put(ctx, page, "MediaBox", vmVal(box));
        put(ctx, page, "Extras", vmVal(list));
        put(ctx, page, "Contents", distObjectRefName(ctx, &state, contents));
        if (!e) e = distWriteObject(ctx, &content, page);
    }
    if (!e) {
        put(ctx, pages, "Type", name(ctx, "Pages"));
        put(ctx, pages, "Count", vmInt(kPages));
        put(ctx, pages, "Kids", vmVal(kids));
        put(ctx, catalog, "Type", name(ctx, "Catalog"));
        put(ctx, catalog, "Pages", distObjectRefName(ctx, &state, pages));
        e = distWriteObject(ctx, &content, pages);
        if (!e) e = distWriteObject(ctx, &content, catalog);
        if (!e) e = distWriteEndOfFile(ctx, &content);
    }
    if (!e) e = distCloseOutput(ctx, &state);
    distCloseOutput(ctx, &state);
    distResetObjectStore(ctx, &state);
    objRelease(ctx, state.fileId);
    int64_t length = 0, pagesUnused = 0, referenced = 0, created = 0;
    int directory = 0;
    if (e || fsFileStatus(ctx, gOut, &length, &pagesUnused, &referenced, &created, &directory) != 0) length = 0;
    const VmValue f = (bytes && length) ? fsOpenFile(ctx, gOut, FM_READ, 0) : VmValue(E_undefined);
    if (!vmIsCode(f)) {
        for (int c; (c = fileGetc(ctx, vmFileOf(f))) >= 0;) *bytes += char(c);
        fileClose(ctx, vmFileOf(f), 0);
        objRelease(ctx, f);
    }
    fsDeleteFile(ctx, gOut);
    return length;
}

// Resident kilobytes now.
long residentKb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The peak growth of one job in a process of its own (the interpreter keeps the memory it has
// used, so a run in this process would reuse what earlier runs left): this program run again
// with DISTBENCH_PEAK set runs BM_PeakOfOneJob only and sends its figure through a pipe.
long jobPeakKb(int objects, Layout layout) {
    static std::map<std::pair<int, int>, long> known;
    const auto k = std::make_pair(objects, int(layout));
    if (known.count(k)) return known[k];
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const std::string spec = std::to_string(objects) + " " + std::to_string(int(layout)) + " " + std::to_string(fds[1]);
        setenv("DISTBENCH_PEAK", spec.c_str(), 1);
        if (FILE* null = std::freopen("/dev/null", "w", stdout)) (void)null;
        execl("/proc/self/exe", "tulndistiller_bench", "--benchmark_filter=^BM_PeakOfOneJob", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    long peak = -1;
    if (child < 0 || read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
    close(fds[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return known[k] = peak;
}

void peakOfOneJob(benchmark::State& st) {
    int objects = 0, layout = 0, fd = -1;
    if (std::sscanf(std::getenv("DISTBENCH_PEAK"), "%d %d %d", &objects, &layout, &fd) != 3) return;
    job();
    const long start = residentKb();
    for (auto _ : st) writeJob(objects, Layout(layout), nullptr);
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const long peak = u.ru_maxrss - start;
    if (write(fd, &peak, sizeof peak) != sizeof peak) std::perror("peak");
}
const bool gPeakChild = std::getenv("DISTBENCH_PEAK") &&
                        benchmark::RegisterBenchmark("BM_PeakOfOneJob", peakOfOneJob)->Iterations(1) != nullptr;

void BM_DistillerWrite(benchmark::State& st) {
    const int objects = int(st.range(0));
    const Layout layout = Layout(st.range(1));
    int64_t bytes = 0;
    for (auto _ : st) {
        bytes = writeJob(objects, layout, nullptr);
        if (bytes == 0) st.SkipWithError("the job failed");
    }
    st.SetComplexityN(objects);
    st.counters["objects/s"] = benchmark::Counter(double(objects), benchmark::Counter::kIsIterationInvariantRate);
    st.counters["file_bytes"] = double(bytes);
    st.counters["peak_kb"] = double(jobPeakKb(objects, layout));
}

}  // namespace

BENCHMARK(BM_DistillerWrite)
    ->ArgNames({"objects", "layout"})
    ->ArgsProduct({{10000, 30000, 100000}, {kClassic}})
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_DistillerWrite)
    ->ArgNames({"objects", "layout"})
    ->ArgsProduct({{10000, 30000, 100000}, {kObjectStreams}})
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_DistillerWrite)
    ->ArgNames({"objects", "layout"})
    ->ArgsProduct({{10000, 30000, 100000}, {kLinearised}})
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
