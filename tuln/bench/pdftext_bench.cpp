// Text pages per second through the PDF input job and the "domdv" device
// (interpretation, font set-up and glyph runs), over the text files of the
// suite. Fonts are made once per job, so every iteration opens the files anew.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "dompage.h"
#include "kplstream.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"

namespace {

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void BM_TextPages(benchmark::State& state) {
    using namespace KPL;
    auto root = TulnOrvo::ITulnOrvo::create("", "", {});
    std::vector<std::string> files;
    for (const char* f : {"cff-text-dvips.pdf", "type1-text-objstm.pdf", "truetype-text-cairo.pdf",
                          "std14-times-unembedded.pdf", "cjk-chinese-cid-truetype.pdf"}) {
        files.push_back(fileBytes(std::string(ORVO_TESTFILES) + "/pdf-suite/" + f));
        if (files.back().empty()) {
            state.SkipWithError("missing suite file");
            return;
        }
    }
    int64_t pages = 0;
    for (auto _ : state) {
        for (const std::string& bytes : files) {
            auto instance = CTulnInstance::create(shared_ptr<ISession>(root));
            CTulnInstance::PdfInputSettings s;
            s.stream = dynamicCast<IRAInputStream>(
                IInputStream::createFromMemory(root.get(), bytes.data(), int32_t(bytes.size()), false, false));
            s.sourceId = 7;
            const int32_t count = instance->beginPDFInputJob(nullptr, s);
            for (int32_t i = 0; i < count; ++i) {
                benchmark::DoNotOptimize(instance->getPage(uint32_t(i)));
                ++pages;
            }
            instance->endJob();
        }
    }
    state.counters["pages"] = benchmark::Counter(double(pages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TextPages)->Unit(benchmark::kMillisecond);

// The start of a PDF input job of a one-page file, without and with the installed fonts' map handed to
// the interpreter (every font of the map bound on "%vdxfont%" with its defining program).
void BM_JobStart(benchmark::State& state) {
    using namespace KPL;
    auto root = TulnOrvo::ITulnOrvo::create("", "", {});
    const std::string folder = std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") + "/.cache/TulnOrvo/";
    const std::string bytes = fileBytes(std::string(ORVO_TESTFILES) + "/pdf-suite/truetype-text-cairo.pdf");
    if (bytes.empty()) {
        state.SkipWithError("missing suite file");
        return;
    }
    auto instance = CTulnInstance::create(shared_ptr<ISession>(root));
    for (auto _ : state) {
        CTulnInstance::PdfInputSettings s;
        s.stream = dynamicCast<IRAInputStream>(
            IInputStream::createFromMemory(root.get(), bytes.data(), int32_t(bytes.size()), false, false));
        s.sourceId = 7;
        if (state.range(0)) s.fontFolder = folder;
        benchmark::DoNotOptimize(instance->beginPDFInputJob(nullptr, s));
        instance->endJob();
    }
}
BENCHMARK(BM_JobStart)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
