// PostScript jobs of vector-heavy pages distilled into PDF files in process:
// paths of every join and cap, dashes, clips in nested gsaves, colours in
// device, Separation, Indexed and CIE-based spaces and graphics states that
// repeat on every page. Each case reports pages per second, the process's
// peak resident memory and the ExtGState and colour-space objects the file
// holds (equal ones are written once a job, however many pages use them).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "distiller.h"
#include "kplerror.h"
#include "kplstream.h"
#include "psinput.h"
#include "tulnorvo.h"

namespace {

namespace fs = std::filesystem;

const char* const kSpaces[] = {
    "/DeviceGray setcolorspace 0.3 setcolor",
    "/DeviceRGB setcolorspace 0.8 0.2 0.1 setcolor",
    "/DeviceCMYK setcolorspace 0.1 0.6 0.2 0 setcolor",
    "[/Separation /Spot /DeviceCMYK {dup 0.2 mul exch 0 exch 0 exch 0.5 mul}] setcolorspace 0.7 setcolor",
    "[/Indexed /DeviceRGB 2 <FF0000 00FF00 2040C0>] setcolorspace 2 setcolor",
    "[/CIEBasedABC << /WhitePoint [0.9505 1 1.089] /DecodeLMN [{2.2 exp} bind dup dup] >>] setcolorspace "
    "0.4 0.5 0.6 setcolor",
};

// One page of marks: the same few graphics states and spaces on every page.
std::string page(int n, int marks) {
    std::ostringstream s;
    s << "%%Page: " << n + 1 << " " << n + 1 << "\n";
    uint32_t seed = 88u + uint32_t(n);
    auto next = [&](uint32_t range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % range;
    };
    for (int m = 0; m < marks; ++m) {
        const bool nested = m % 10 == 0;
        if (nested) s << "gsave " << next(200) << " " << next(200) << " 300 300 rectclip\n";
        s << kSpaces[next(6)] << " " << next(3) << " setlinejoin " << next(3) << " setlinecap "
          << (next(2) ? "[6 3] 0" : "[] 0") << " setdash " << (next(4) * 0.5 + 0.5) << " setflat "
          << (next(4) + 1) << " setlinewidth\n";
        s << "newpath " << next(500) << " " << next(700) << " moveto";
        for (int k = 0; k < 6; ++k) s << " " << next(500) << " " << next(700) << (k % 3 == 2 ? " curveto" : "");
        s << " closepath " << (next(3) == 0 ? "eofill" : next(2) ? "fill" : "stroke") << "\n";
        if (nested) s << "grestore\n";
    }
    s << "showpage\n";
    return s.str();
}

std::string job(int pages, int marks) {
    std::string text = "%!PS-Adobe-3.0\n%%Pages: " + std::to_string(pages) + "\n%%EndComments\n";
    for (int n = 0; n < pages; ++n) text += page(n, marks);
    return text + "%%EOF\n";
}

int count(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// Colour-space objects: the arrays the file holds as objects of their own.
int colourSpaceObjects(const std::string& text) {
    int n = 0;
    for (const char* family : {"[/ICCBased", "[/Indexed", "[/Separation", "[/DeviceN", "[/CalRGB", "[/CalGray", "[/Lab"})
        n += count(text, std::string(" obj\n") + family);
    return n;
}

void BM_DistillVectorPages(benchmark::State& state) {
    const int pages = int(state.range(0)), marks = int(state.range(1));
    const fs::path dir = fs::temp_directory_path() / ("orvo-distill-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string in = (dir / "job.ps").string(), out = (dir / "job.pdf").string();
    std::ofstream(in, std::ios::binary) << job(pages, marks);
    for (auto _ : state) {
        try {
            KPL::shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
            KPL::shared_ptr<TulnOrvo::IDistiller> distiller = TulnOrvo::CDistiller::create(root);
            TulnOrvo::CPSInput::configureDistiller(*distiller, false, false, nullptr);
            distiller->distill(KPL::IInputStream::createFromFile(root.get(), in),
                               KPL::IOutputStream::createToFile(root.get(), out, 0), nullptr);
        } catch (const KPL::IKPLError& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    std::ifstream f(out, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["pages/s"] = benchmark::Counter(double(pages), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_MiB"] = double(usage.ru_maxrss) / 1024.0;
    state.counters["ExtGState"] = count(text, "/Type/ExtGState");
    state.counters["colour_spaces"] = colourSpaceObjects(text);
    state.counters["file_KiB"] = double(text.size()) / 1024.0;
    // Every page reached the file (a job that stops early would measure less work).
    const int written = count(text, "/Type/Page") - count(text, "/Type/Pages");
    if (written != pages) state.SkipWithError(("pages written: " + std::to_string(written)).c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
}

BENCHMARK(BM_DistillVectorPages)->Args({10, 200})->Args({100, 200})->Args({10, 2000})->Unit(benchmark::kMillisecond);

}  // namespace
