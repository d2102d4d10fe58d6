// PostScript bytes to rendered PNG pages at 150 dpi: orvorender (the job
// distilled, then rendered on the GPU renderer) beside gs's png16m device on
// the same files in the same run, for the jobs of tests/ps/make_ps.py and
// the suite files written as PostScript by the SDK's PostScript output. Each
// case reports both rates in
// pages per second, their ratio and each program's peak resident memory.
// Both draw anti-aliased (aafactor=4 and gs's alpha bits 4).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kplerror.h"
#include "tulnio.h"
#include "tulnorvo.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The run's jobs and pages, removed when the program ends.
struct WorkDir {
    fs::path path = fs::temp_directory_path() / ("orvo-psin-bench-" + std::to_string(::getpid()));
    WorkDir() { fs::create_directories(path / "jobs"); }
    ~WorkDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const fs::path& workDir() {
    static const WorkDir dir;
    return dir.path;
}

// Runs a shell command as a child; its peak resident memory (KiB), -1 on failure.
long runChild(const std::string& command) {
    pid_t pid = 0;
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

std::vector<fs::path> jobs() {
    const fs::path dir = workDir() / "jobs";
    std::vector<fs::path> found;
    if (runChild("python3 '" ORVO_SOURCE_DIR "/tests/ps/make_ps.py' '" + dir.string() + "' >/dev/null 2>&1") < 0)
        return found;
    KPL::shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    const fs::path raw = dir / "raw.ps";
    for (const auto& e : fs::directory_iterator(std::string(ORVO_TESTFILES) + "/pdf-suite")) {
        if (e.path().extension() != ".pdf") continue;
        const fs::path ps = dir / ("suite-" + e.path().stem().string() + ".ps");
        try {
            KPL::shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
                TulnOrvo::IInput::create(root, TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(e.path().string()));
            TulnOrvo::IOutput::create(root, TulnOrvo::eFormatPostScript, nullptr)
                ->writeAssemblyToFile(assembly, std::string_view(raw.string()));
        } catch (const KPL::IKPLError&) {
            continue;
        }
        // The suite check wants the suite named in the document information.
        std::ifstream in(raw, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t line = text.find('\n');
        if (line == std::string::npos) continue;
        text.insert(line + 1, "[ /Title (Olvand PDF Output Test Suite: converted) /DOCINFO pdfmark\n");
        std::ofstream(ps, std::ios::binary) << text;
    }
    fs::remove(raw);
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".ps" && e.path().filename().string().rfind("case-", 0) != 0) found.push_back(e.path());
    std::sort(found.begin(), found.end());
    return found;
}

size_t countPages(const fs::path& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".png";
    return n;
}

void bothRenderers(benchmark::State& state, const fs::path& job) {
    const fs::path ours = workDir() / "ours", theirs = workDir() / "gs";
    double oursSeconds = 0, gsSeconds = 0;
    long oursPeak = 0, gsPeak = 0;
    size_t oursPages = 0, gsPages = 0;
    for (auto _ : state) {
        for (const fs::path& d : {ours, theirs}) {
            fs::remove_all(d);
            fs::create_directories(d);
        }
        auto t0 = std::chrono::steady_clock::now();
        oursPeak = runChild("ORVO_ALLOW_VULKAN_CPU_DEVICES=1 '" ORVO_TOOL_PATH "' '" + job.string() + "' '" +
                            (ours / "p-%u.png").string() + "' res=150 aafactor=4 >/dev/null 2>&1");
        auto t1 = std::chrono::steady_clock::now();
        gsPeak = runChild("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -dGraphicsAlphaBits=4 -dTextAlphaBits=4 "
                          "-r150 -o '" + (theirs / "p-%d.png").string() + "' '" + job.string() + "' >/dev/null 2>&1");
        auto t2 = std::chrono::steady_clock::now();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        gsSeconds += std::chrono::duration<double>(t2 - t1).count();
        oursPages = countPages(ours);
        gsPages = countPages(theirs);
    }
    if (oursPeak < 0 || gsPeak < 0) {
        state.SkipWithError(oursPeak < 0 ? "orvorender failed on the job" : "gs (scripts/install-deps.sh) failed");
        return;
    }
    const double oursRate = oursSeconds > 0 ? double(oursPages * state.iterations()) / oursSeconds : 0;
    const double gsRate = gsSeconds > 0 ? double(gsPages * state.iterations()) / gsSeconds : 0;
    state.counters["pages/s"] = oursRate;
    state.counters["gs pages/s"] = gsRate;
    state.counters["ratio"] = gsRate > 0 ? oursRate / gsRate : 0;
    state.counters["peakKiB"] = double(oursPeak);
    state.counters["gs peakKiB"] = double(gsPeak);
}

// Registered from main: the suite files are written through the SDK, which
// is not to run before every static object of the program is made.
void registerJobs() {
    for (const fs::path& job : jobs())
        benchmark::RegisterBenchmark(("PostScript/" + job.filename().string()).c_str(), bothRenderers, job)
            ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    registerJobs();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
