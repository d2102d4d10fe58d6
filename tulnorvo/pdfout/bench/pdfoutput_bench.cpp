// Every suite file through the PDF output with default options (the
// interpreter's job and its distiller): pages per second, output bytes and
// peak resident memory. Then the tool on the same files at 150 dpi, in PDF
// mode and in PNG mode, each run as a child process timed from outside: its
// pages per second and the child's peak memory.
//
// The page of 55 tiling patterns (tests/support) under the default options
// and the presets that flatten transparency or move colours.
//
// A pdfTeX page of 24 full-page TikZ pattern fills under a translucent
// overlay (written by pdflatex at the start) flattened under PDF/A-1b,
// PDF1.3 and PDF/X-1a, each in a child process of this program, next to gs
// writing the same page with -sDEVICE=pdfwrite -dPDFA=1: each child's CPU
// seconds and peak memory. gs is the only other writer run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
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

// One run of a child: its wall time, CPU seconds and peak memory.
struct ChildRun {
    bool ok = false;
    double wall = 0, cpu = 0;
    long peakKiB = 0;
};
ChildRun runChild(const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    ChildRun r;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        if (const int null = open("/dev/null", O_WRONLY); null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child) return r;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.peakKiB = usage.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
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
    std::vector<std::pair<std::string, std::string>> environment = {{"ORVO_ALLOW_VULKAN_CPU_DEVICES", "1"}};
    if (!std::getenv("VK_ICD_FILENAMES")) environment.emplace_back("VK_ICD_FILENAMES", ORVO_VULKAN_CPU_DRIVER);
    long peak = 0;
    for (auto _ : state) {
        // The tool's own lines would bury the table: the child's output goes nowhere.
        const ChildRun r = runChild({ORVO_TOOL_PATH, kSuiteDir + "/" + file, out, "res=150"}, environment);
        if (!r.ok) {
            state.SkipWithError("the tool failed");
            break;
        }
        state.SetIterationTime(r.wall);
        peak = std::max(peak, r.peakKiB);
    }
    std::filesystem::remove_all(dir);
    state.counters["pages/s"] = benchmark::Counter(double(pages), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peakKiB"] = double(peak);
}

// The pattern page as pdfTeX writes it: 24 pattern fills over the whole
// Letter page and a yellow rectangle at 0.3 over them. Empty when pdflatex
// (scripts/install-deps.sh) fails.
std::string tikzPatternsPage(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "patterns.tex")
        << "\\documentclass{article}\n"
           "\\usepackage[paperwidth=8.5in,paperheight=11in,margin=0in]{geometry}\n"
           "\\usepackage{tikz}\n\\usetikzlibrary{patterns}\n\\pagestyle{empty}\n"
           "\\begin{document}\n\\noindent\\begin{tikzpicture}[overlay,remember picture]\n"
           "\\foreach \\p/\\c in {crosshatch dots/blue, north east lines/red, grid/green!50!black, dots/black, "
           "fivepointed stars/orange, bricks/gray, horizontal lines/cyan, north west lines/magenta, "
           "crosshatch/violet, sixpointed stars/teal, vertical lines/brown, checkerboard/yellow!60!black, "
           "crosshatch dots/red, north east lines/blue, grid/orange, dots/green, fivepointed stars/black, "
           "bricks/cyan, horizontal lines/magenta, north west lines/gray, crosshatch/teal, "
           "sixpointed stars/violet, vertical lines/olive, checkerboard/brown}\n"
           "  \\fill[pattern=\\p, pattern color=\\c] (current page.south west) rectangle (current page.north east);\n"
           "\\fill[yellow, opacity=0.3] ([shift={(1,1)}]current page.south west) rectangle "
           "([shift={(-1,-1)}]current page.north east);\n"
           "\\end{tikzpicture}\n\\end{document}\n";
    // Twice: the page's corners are known from the first run's record.
    const std::string latex = "cd " + dir.string() +
                              " && pdflatex -interaction=batchmode -halt-on-error patterns.tex >/dev/null 2>&1";
    for (int pass = 0; pass < 2; ++pass)
        if (std::system(latex.c_str()) != 0) return "";
    return (dir / "patterns.pdf").string();
}

const std::filesystem::path& scratchDir() {
    static const std::filesystem::path d =
        std::filesystem::temp_directory_path() / ("orvo-pdfbench-tikz-" + std::to_string(getpid()));
    return d;
}

std::string gSelf;  // this program, for the children that flatten

// The pattern page through the PDF output under a preset ("gs": through gs
// instead), in a child process.
void tikzPatterns(benchmark::State& state, const std::string& preset) {
    static const std::string source = tikzPatternsPage(scratchDir());
    if (source.empty()) {
        state.SkipWithError("pdflatex (scripts/install-deps.sh) did not write the pattern page");
        return;
    }
    const std::string out = (scratchDir() / "out.pdf").string();
    ChildRun worst;
    for (auto _ : state) {
        const ChildRun r =
            preset == "gs"
                ? runChild({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-dPDFA=1",
                            "-dPDFACompatibilityPolicy=1", "-sColorConversionStrategy=RGB", "-o", out, source})
                : runChild({gSelf, "--flatten", preset, source, out});
        if (!r.ok) {
            state.SkipWithError(preset == "gs" ? "gs failed" : "the PDF output failed");
            break;
        }
        state.SetIterationTime(r.wall);
        worst.cpu = std::max(worst.cpu, r.cpu);
        worst.peakKiB = std::max(worst.peakKiB, r.peakKiB);
    }
    state.counters["cpuSeconds"] = worst.cpu;
    state.counters["peakKiB"] = double(worst.peakKiB);
    state.counters["bytes"] = double(std::filesystem::exists(out) ? std::filesystem::file_size(out) : 0);
}

// The child's work: the source through the PDF output under the preset.
int flatten(const char* preset, const char* source, const char* out) {
    try {
        KPL::shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
            TulnOrvo::IInput::create(root(), TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(source));
        KPL::shared_ptr<TulnOrvo::IOutput> output = TulnOrvo::IOutput::create(root(), TulnOrvo::eFormatPDF, nullptr);
        output->setPreset(preset);
        output->writeAssemblyToFile(assembly, std::string_view(out));
    } catch (const KPL::IKPLError&) {
        return 1;
    }
    return 0;
}

const bool registered = [] {
    for (const char* preset : {"", "PDF1.3", "PDF/A-1b", "PDF/X-1a", "PDF/X-4"})
        benchmark::RegisterBenchmark((std::string("TilingPatterns/") + (*preset ? preset : "default")).c_str(),
                                     tilingPatterns, std::string(preset))
            ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    for (const char* preset : {"PDF/A-1b", "PDF1.3", "PDF/X-1a", "gs"})
        benchmark::RegisterBenchmark((std::string("TikZPatterns/") + (std::string(preset) == "gs" ? "gs pdfwrite PDFA=1" : preset)).c_str(),
                                     tikzPatterns, std::string(preset))
            ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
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

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--flatten") return flatten(argv[2], argv[3], argv[4]);
    gSelf = std::filesystem::read_symlink("/proc/self/exe").string();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(scratchDir());
    return 0;
}
