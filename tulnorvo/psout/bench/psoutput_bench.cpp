// The first 10 pages of every suite file through the PostScript output with
// its "Preserve" options (the real interpreter job and translator): pages
// per second, output bytes and peak resident memory of this process.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kplstream.h"
#include "repeatedimagepdf.h"
#include "tulnio.h"
#include "tulnorvo.h"

namespace {

// Defined above registered on purpose: both are initialised at start-up in the order they stand
// here, and registered lists this directory through suiteFiles.
const std::string kSuiteDir = std::string(ORVO_TESTFILES) + "/pdf-suite";
// Counts pages over the whole file, not per document inside it.
constexpr uint32_t kMaxPages = 10;

// Returns bare file names, which also serve as benchmark names. A directory iterator gives no
// fixed order, so the sort keeps the benchmark order the same from run to run.
std::vector<std::string> suiteFiles() {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(kSuiteDir))
        if (e.path().extension() == ".pdf") files.push_back(e.path().filename());
    std::sort(files.begin(), files.end());
    return files;
}

// Stream callback that adds up the lengths and drops the data, so disk speed and buffer growth
// stay out of the measurement.
int count(void* user, const void*, int32_t length) {
    if (length < 0) return -1;
    *static_cast<uint64_t*>(user) += uint64_t(length);
    return 0;
}

// Stream callback that collects the whole output in a string, since writeRepeatedImage searches
// the text afterwards.
int keep(void* user, const void* data, int32_t length) {
    if (length < 0) return -1;
    static_cast<std::string*>(user)->append(static_cast<const char*>(data), size_t(length));
    return 0;
}

// Created on first use and then shared by the benchmarks in this process.
const KPL::shared_ptr<TulnOrvo::ITulnOrvo>& root() {
    static KPL::shared_ptr<TulnOrvo::ITulnOrvo> r = TulnOrvo::ITulnOrvo::create({}, {}, {});
    return r;
}

void writeFile(benchmark::State& state, const std::string& file) {
    uint64_t bytes = 0, pages = 0;
    for (auto _ : state) {
        KPL::shared_ptr<TulnOrvo::IDocumentAssembly> assembly = TulnOrvo::IInput::create(
            root(), TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(kSuiteDir + "/" + file));
        KPL::shared_ptr<TulnOrvo::IOutput> output = TulnOrvo::IOutput::create(root(), TulnOrvo::eFormatPostScript, nullptr);
        // Reset per iteration so that the counter is the size of one output, while pages keeps
        // adding up because the rate divides it by the total time.
        bytes = 0;
        try {
            KPL::shared_ptr<TulnOrvo::IOutputWriter> writer =
                output->openWriter(assembly, KPL::IOutputStream::createToUserStream(root().get(), &count, &bytes));
            uint32_t written = 0;
            // The limit is tested in both loops. With documents of 4 and 9 pages, the first gives
            // 4 and the second stops after 6, and its endDocument still runs before finish.
            for (uint32_t d = 0; written < kMaxPages && assembly->documentExists(d); ++d) {
                KPL::shared_ptr<TulnOrvo::IDocument> document = assembly->getDocument(d);
                writer->beginDocument(document);
                for (uint32_t p = 0; written < kMaxPages && document->pageExists(p); ++p, ++written)
                    writer->writePage(document->getPage(p));
                writer->endDocument();
            }
            writer->finish();
            pages += written;
        } catch (const KPL::CKPLError&) {
            state.SkipWithError("the output refused the file");
            // Leaves before the counters are set, so a refused file reports the error and no
            // figures.
            return;
        }
    }
    rusage usage{};
    // This is the high-water mark of the process and does not fall again: a small file run after a
    // large one still shows the large one's peak. Linux gives it in KiB.
    getrusage(RUSAGE_SELF, &usage);
    state.counters["pages/s"] = benchmark::Counter(double(pages), benchmark::Counter::kIsRate);
    state.counters["bytes"] = double(bytes);
    state.counters["peakKiB"] = double(usage.ru_maxrss);
}

// One image painted twice on each of 10 pages of a batch, with reusable
// images on: its data is encoded once ("rimgd") for every use ("rimg").
void writeRepeatedImage(benchmark::State& state) {
    const std::string path = (std::filesystem::temp_directory_path() / "psoutput-bench-repeated.pdf").string();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        const std::string pdf = psouttest::pdfWithARepeatedImage(10);
        std::fwrite(pdf.data(), 1, pdf.size(), f);
        std::fclose(f);
    }
    std::string text;
    uint64_t pages = 0;
    for (auto _ : state) {
        KPL::shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
            TulnOrvo::IInput::create(root(), TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(path));
        KPL::shared_ptr<TulnOrvo::IOutput> output = TulnOrvo::IOutput::create(root(), TulnOrvo::eFormatPostScript, nullptr);
        // The preset has reusable images off, so without this line the markers counted below would
        // not measure them.
        output->setParameter("allowreusableimagestreams", "true");
        text.clear();
        try {
            KPL::shared_ptr<TulnOrvo::IOutputWriter> writer =
                output->openWriter(assembly, KPL::IOutputStream::createToUserStream(root().get(), &keep, &text));
            KPL::shared_ptr<TulnOrvo::IDocument> document = assembly->getDocument(0);
            writer->beginDocument(document);
            // Ten pages stay under the preset's limit of 30 accumulated pages, so nothing is
            // painted here; finish prepares and paints them as one batch, with image counts over
            // all ten.
            for (uint32_t p = 0; document->pageExists(p); ++p, ++pages) writer->writePage(document->getPage(p));
            writer->endDocument();
            writer->finish();
        } catch (const KPL::CKPLError&) {
            state.SkipWithError("the output refused the file");
            return;
        }
    }
    std::remove(path.c_str());
    // Counts occurrences of a marker, moving on by one character after each hit.
    auto count = [&](const std::string& what) {
        size_t k = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++k;
        return double(k);
    };
    state.counters["pages/s"] = benchmark::Counter(double(pages), benchmark::Counter::kIsRate);
    state.counters["encoded"] = count("%%BeginData");
    state.counters["uses"] = count(" rimg\n");
    state.counters["bytes"] = double(text.size());
}

// The initialiser runs before main, which is how the benchmarks are known when the library starts.
// One iteration each keeps a slow file from being repeated, and real time includes waiting on
// files and other threads.
const bool registered = [] {
    benchmark::RegisterBenchmark("PostScript/repeated-image", writeRepeatedImage)
        ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    for (const std::string& file : suiteFiles())
        benchmark::RegisterBenchmark(("PostScript/" + file).c_str(), writeFile, file)
            ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    return true;
}();

}  // namespace
