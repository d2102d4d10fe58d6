// Every suite file through the PDF output with default options (the
// interpreter's job and its distiller): pages per second, output bytes and
// peak resident memory. Then the tool on the same files at 150 dpi, in PDF
// mode and in PNG mode, each run as a child process timed from outside: its
// pages per second and the child's peak memory.
//
// The page of 55 tiling patterns (tests/support) under the default options
// and the presets that flatten transparency or move colours.
//
// Only this system is measured: no other PDF writer is run beside it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "constructfixtures.h"
#include "kplerror.h"
#include "kplstream.h"
#include "tulnio.h"
#include "tulnorvo.h"

namespace {

const std::string kSuiteDir = std::string(ORVO_TESTFILES) + "/pdf-suite";

std::vector<std::string> suiteFiles() {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(kSuiteDir))
        if (e.path().extension() == ".pdf") files.push_back(e.path().filename());
    std::sort(files.begin(), files.end());
    return files;
}

int count(void* user, const void*, int32_t length) {
    if (length < 0) return -1;
    *static_cast<uint64_t*>(user) += uint64_t(length);
    return 0;
}

const KPL::shared_ptr<TulnOrvo::ITulnOrvo>& root() {
    static KPL::shared_ptr<TulnOrvo::ITulnOrvo> r = TulnOrvo::ITulnOrvo::create({}, {}, {});
    return r;
}

uint64_t pageCount(const KPL::shared_ptr<TulnOrvo::IDocumentAssembly>& assembly) {
    uint64_t pages = 0;
    for (uint32_t d = 0; assembly->documentExists(d); ++d) pages += assembly->getDocument(d)->getNumPages();
    return pages;
}

void pdfOutput(benchmark::State& state, const std::string& file) {
    uint64_t bytes = 0, pages = 0;
    for (auto _ : state) {
        try {
            KPL::shared_ptr<TulnOrvo::IDocumentAssembly> assembly = TulnOrvo::IInput::create(
                root(), TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(kSuiteDir + "/" + file));
            pages += pageCount(assembly);
            KPL::shared_ptr<TulnOrvo::IOutput> output = TulnOrvo::IOutput::create(root(), TulnOrvo::eFormatPDF, nullptr);
            bytes = 0;
            output->writeAssembly(assembly, KPL::IOutputStream::createToUserStream(root().get(), &count, &bytes));
        } catch (const KPL::IKPLError& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["pages/s"] = benchmark::Counter(double(pages), benchmark::Counter::kIsRate);
    state.counters["bytes"] = double(bytes);
    state.counters["peakKiB"] = double(usage.ru_maxrss);
}

// The pattern page through the PDF output under one preset ("" the defaults).
void tilingPatterns(benchmark::State& state, const std::string& preset) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("orvo-pdfbench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string source = (dir / "patterns.pdf").string();
    std::ofstream(source, std::ios::binary) << pdftest::tilingPatternsPage();
    uint64_t bytes = 0;
    for (auto _ : state) {
        try {
            KPL::shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
                TulnOrvo::IInput::create(root(), TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(source));
            KPL::shared_ptr<TulnOrvo::IOutput> output = TulnOrvo::IOutput::create(root(), TulnOrvo::eFormatPDF, nullptr);
            if (!preset.empty()) output->setPreset(preset);
            bytes = 0;
            output->writeAssembly(assembly, KPL::IOutputStream::createToUserStream(root().get(), &count, &bytes));
        } catch (const KPL::IKPLError& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    std::filesystem::remove_all(dir);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["bytes"] = double(bytes);
    state.counters["peakKiB"] = double(usage.ru_maxrss);
}

// The tool on one file at 150 dpi into "out.pdf" or "out-%u.png" of a
// scratch folder; the child's time and peak memory.
void toolMode(benchmark::State& state, const std::string& file, bool pdf) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("orvo-pdfbench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string out = (dir / (pdf ? "out.pdf" : "out-%u.png")).string();
    uint64_t pages = 0;
    {
        KPL::shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
            TulnOrvo::IInput::create(root(), TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(kSuiteDir + "/" + file));
        pages = assembly ? pageCount(assembly) : 0;
    }
    long peak = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) {
            // The tool's own lines would bury the table.
            if (const int null = open("/dev/null", O_WRONLY); null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            setenv("ORVO_ALLOW_VULKAN_CPU_DEVICES", "1", 1);
            setenv("VK_ICD_FILENAMES", ORVO_VULKAN_CPU_DRIVER, 0);
            const std::string source = kSuiteDir + "/" + file;
            execl(ORVO_TOOL_PATH, ORVO_TOOL_PATH, source.c_str(), out.c_str(), "res=150", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the tool failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        peak = std::max(peak, usage.ru_maxrss);
    }
    std::filesystem::remove_all(dir);
    state.counters["pages/s"] = benchmark::Counter(double(pages), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peakKiB"] = double(peak);
}

const bool registered = [] {
    for (const char* preset : {"", "PDF1.3", "PDF/A-1b", "PDF/X-1a", "PDF/X-4"})
        benchmark::RegisterBenchmark((std::string("TilingPatterns/") + (*preset ? preset : "default")).c_str(),
                                     tilingPatterns, std::string(preset))
            ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    for (const std::string& file : suiteFiles())
        benchmark::RegisterBenchmark(("PDFOutput/" + file).c_str(), pdfOutput, file)
            ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    for (const std::string& file : suiteFiles()) {
        benchmark::RegisterBenchmark(("ToolPDF150/" + file).c_str(), toolMode, file, true)
            ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
        benchmark::RegisterBenchmark(("ToolPNG150/" + file).c_str(), toolMode, file, false)
            ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
    }
    return true;
}();

}  // namespace
