// Every suite file through the XPS output: pages per second, output bytes and
// peak resident memory; and the rewrite of an unchanged package against
// writing the same package anew.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kplstream.h"
#include "tulnio.h"
#include "tulnorvo.h"
#include "xpsoutput.h"

namespace {

// Measures XPS output for each PDF of the suite and, for two fixed files, compares writing a
// package anew with rewriting it unchanged. The benchmarks are registered during static
// initialisation, and each runs one iteration timed by wall clock. Measured output goes to a
// callback that only adds up lengths, so the timed loops write no package to disk. One root
// object, made on first use, is shared by all runs.
const std::string kSuiteDir = std::string(ORVO_TESTFILES) + "/pdf-suite";

std::vector<std::string> suiteFiles() {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(kSuiteDir))
        if (e.path().extension() == ".pdf") files.push_back(e.path().filename());
    // Directory order is unspecified; sorting keeps the benchmarks in the same order between runs.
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

KPL::shared_ptr<TulnOrvo::CXPSOutput> output(bool preserve) {
    KPL::shared_ptr<TulnOrvo::CXPSOutput> o = TulnOrvo::CXPSOutput::create(root(), nullptr);
    // Soft-mask groups need the converter of the preset.
    if (preserve) o->setPreset("Preserve");
    return o;
}

void writeSuiteFile(benchmark::State& state, const std::string& file) {
    uint64_t bytes = 0, pages = 0;
    // Opening the PDF and counting its pages are timed along with the writing.
    for (auto _ : state) {
        KPL::shared_ptr<TulnOrvo::IDocumentAssembly> assembly = TulnOrvo::IInput::create(
            root(), TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(kSuiteDir + "/" + file));
        for (uint32_t d = 0; assembly->documentExists(d); ++d) pages += assembly->getDocument(d)->getNumPages();
        bytes = 0;
        try {
            output(false)->writeAssembly(assembly,
                                         KPL::IOutputStream::createToUserStream(root().get(), &count, &bytes));
        } catch (const KPL::IKPLError&) {
            // Bytes counted before the failure are dropped, but the failed attempt's time stays in
            // the measurement. An error from the second attempt is not caught here.
            bytes = 0;
            output(true)->writeAssembly(assembly, KPL::IOutputStream::createToUserStream(root().get(), &count, &bytes));
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["pages/s"] = benchmark::Counter(double(pages), benchmark::Counter::kIsRate);
    state.counters["bytes"] = double(bytes);
    // The peak belongs to the whole process and never falls from one benchmark to the next, so a
    // file's own peak needs a run by itself.
    state.counters["peakKiB"] = double(usage.ru_maxrss);
}

// A written package read back, then written anew or rewritten unchanged.
void writePackage(benchmark::State& state, const std::string& file, bool rewrite) {
    // Both variants of a file use this same path, each writing and then deleting it, so they must
    // not run at the same time.
    const std::string package = std::filesystem::temp_directory_path().string() + "/xps-bench-" + file + ".xps";
    {
        KPL::shared_ptr<TulnOrvo::IDocumentAssembly> assembly = TulnOrvo::IInput::create(
            root(), TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(kSuiteDir + "/" + file));
        output(false)->writeAssemblyToFile(assembly, std::string_view(package));
    }
    for (auto _ : state) {
        KPL::shared_ptr<TulnOrvo::IDocumentAssembly> read =
            TulnOrvo::IInput::create(root(), TulnOrvo::eFormatXPS, nullptr)->open(std::string_view(package));
        // Declared before the sink, which holds its address, so that it outlives the sink.
        uint64_t bytes = 0;
        KPL::shared_ptr<KPL::IOutputStream> sink = KPL::IOutputStream::createToUserStream(root().get(), &count, &bytes);
        if (rewrite)
            output(false)->writeFromExistingPackage(read, sink);
        else
            output(false)->writeAssembly(read, sink);
        state.counters["bytes"] = double(bytes);
    }
    // The error_code overload does not throw, so a failed removal does not stop the run.
    std::error_code ec;
    std::filesystem::remove(package, ec);
}

// Must stay below kSuiteDir, because initialisation follows the order in the file and suiteFiles
// reads that string. A missing suite directory throws here and ends the program before main.
const bool registered = [] {
    for (const std::string& file : suiteFiles())
        benchmark::RegisterBenchmark(("XPS/" + file).c_str(), writeSuiteFile, file)
            ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    for (const char* file : {"cjk-chinese-cid-truetype.pdf", "truetype-text-libreoffice.pdf"}) {
        benchmark::RegisterBenchmark((std::string("XPSAnew/") + file).c_str(), writePackage, std::string(file), false)
            ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
        benchmark::RegisterBenchmark((std::string("XPSRewrite/") + file).c_str(), writePackage, std::string(file),
                                     true)
            ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    }
    return true;
}();

}  // namespace
