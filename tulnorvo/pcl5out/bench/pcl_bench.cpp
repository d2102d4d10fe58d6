// Every suite file at 300 dpi through both PCL outputs (GPU renderer): pages
// per second, output bytes and peak resident memory.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kplstream.h"
#include "pcl5output.h"
#include "pclxloutput.h"
#include "tulnio.h"
#include "tulnorvo.h"

namespace {

// Registers one benchmark per PDF of the suite and output format, and times opening the file and
// writing it as PCL. The output goes to a callback that only adds up lengths, so no disk writing
// is timed. Registration runs during static initialisation, after the directory name above it is
// built; the library root is made later, when a benchmark first asks for it.
const std::string kSuiteDir = std::string(ORVO_TESTFILES) + "/pdf-suite";

std::vector<std::string> suiteFiles() {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(kSuiteDir))
        if (e.path().extension() == ".pdf") files.push_back(e.path().filename());
    // Directory order is unspecified; sorting keeps the order of the benchmarks the same from run
    // to run.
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

void ownOutput(benchmark::State& state, const std::string& file, uint32_t format) {
    uint64_t bytes = 0, pages = 0;
    for (auto _ : state) {
        KPL::shared_ptr<TulnOrvo::IDocumentAssembly> assembly = TulnOrvo::IInput::create(
            root(), TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(kSuiteDir + "/" + file));
        for (uint32_t d = 0; assembly->documentExists(d); ++d) pages += assembly->getDocument(d)->getNumPages();
        KPL::shared_ptr<TulnOrvo::IOutput> output = TulnOrvo::IOutput::create(root(), format, nullptr);
        output->setParameter("resolution", "300");
        // Bytes start again at each pass and give the size of one output, while pages add up over
        // all passes because the rate divides them by the whole time.
        bytes = 0;
        output->writeAssembly(assembly, KPL::IOutputStream::createToUserStream(root().get(), &count, &bytes));
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["pages/s"] = benchmark::Counter(double(pages), benchmark::Counter::kIsRate);
    state.counters["bytes"] = double(bytes);
    // This is the peak of the whole process and never falls, so a small file run after a large one
    // still shows the large one's peak.
    state.counters["peakKiB"] = double(usage.ru_maxrss);
}

const bool registered = [] {
    for (const std::string& file : suiteFiles()) {
        benchmark::RegisterBenchmark(("PCL5/" + file).c_str(), ownOutput, file, uint32_t(TulnOrvo::eFormatPCL5))
            ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
        benchmark::RegisterBenchmark(("PCLXL/" + file).c_str(), ownOutput, file, uint32_t(TulnOrvo::eFormatPCLXL))
            ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    }
    return true;
}();

}  // namespace
