// Pages per second of the suite's DOM pages at 150 dpi into RGB through the
// render job (renderPageToBuffer), beside the GPU renderer on the same DOM
// pages and the peer (gs) on the source files, and the per-page set-up of a
// render (profile binding, device links, set-up text, page fitting) as the
// time of an empty page of one pixel.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <lcms2.h>

#include "constructfixtures.h"
#include "domcolorspace.h"
#include "domresources.h"
#include "kplcolormanager.h"
#include "kplstream.h"
#include "dompage.h"
#include "renderspec.h"
#include "tulninstanceimpl.h"
#include "tulnio.h"
#include "tulnorvo.h"
#include "tulnpage.h"
#include "vornrenderer.h"

namespace {

namespace fs = std::filesystem;
// Times page rendering through the render job, the Vulkan renderer and the external gs and mutool
// commands, and the set-up cost of an empty page. Suite opens the input files on first use,
// outside the timed loops, and its root and pages are shared by the benchmarks in the process.
// Renders of opened pages follow one path: take the content, size a buffer with sizeOf, render,
// then release the content so that the next pass starts from a fresh one. The render job must be
// begun before its first render and ended after the last.
constexpr uint32_t kResolution = 150;

std::vector<std::string> suiteFiles() {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(std::string(ORVO_TESTFILES) + "/pdf-suite"))
        if (e.path().extension() == ".pdf") files.push_back(e.path().string());
    // Directory iteration has no specified order; sorting gives every run the same sequence of
    // pages.
    std::sort(files.begin(), files.end());
    return files;
}

struct Suite {
    KPL::shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create({}, {}, {});
    std::vector<KPL::shared_ptr<TulnOrvo::IDocumentAssembly>> assemblies;
    std::vector<KPL::shared_ptr<TulnOrvo::IPage>> pages;
    Suite() {
        for (const std::string& f : suiteFiles()) {
            auto a = TulnOrvo::IInput::create(root, TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(f));
            // A file whose open returns null adds no pages, and the run goes on with the next one.
            if (!a) continue;
            assemblies.push_back(a);
            auto d = a->getDocument(0);
            // A ten-page file adds three pages and a one-page file adds one. The limit matches
            // -dLastPage=3 in BM_PeerPages, and a null document ends the loop at once.
            for (uint32_t p = 0; d && p < std::min(d->getNumPages(), 3u); ++p) pages.push_back(d->getPage(p));
        }
    }
    static Suite& get() {
        // Built on the first call and kept until the process ends, so registering the benchmarks
        // opens no files.
        static Suite s;
        return s;
    }
};

void sizeOf(const KPL::shared_ptr<KPL::IDOMFixedPage>& page, uint32_t& w, uint32_t& h) {
    // Page units are 1/96 inch: a width of 816 gives 816 / 96 * 150 = 1275 pixels, and a height of
    // 1056 gives 1650. Adding 0.5 before the cast rounds to the nearest pixel, and the lower bound
    // of 1 keeps tiny pages from yielding an empty buffer.
    w = std::max(1u, uint32_t(page->getWidth() / 96.0 * kResolution + 0.5));
    h = std::max(1u, uint32_t(page->getHeight() / 96.0 * kResolution + 0.5));
}

void BM_RenderJobPages(benchmark::State& state) {
    Suite& s = Suite::get();
    auto instance = KPL::CTulnInstance::create(s.root);
    instance->beginRenderJob();
    auto rgb = KPL::IDOMColorSpaceDeviceRGB::create(s.root.get());
    int64_t pages = 0, failed = 0;
    for (auto _ : state) {
        for (auto& page : s.pages) {
            // The render fits the page in place: a fresh copy each time.
            KPL::shared_ptr<KPL::IDOMFixedPage> content = page->getContent();
            uint32_t w = 0, h = 0;
            sizeOf(content, w, h);
            // Three bytes per pixel with no row padding, hence the stride of w * 3: 1275 x 1650
            // needs 6,311,250 bytes. Widening w first makes the whole product size_t. The
            // allocation falls inside the timed loop.
            std::vector<uint8_t> buffer(size_t(w) * h * 3);
            try {
                instance->renderPageToBuffer(nullptr, content, rgb, buffer.data(), w * 3, 3, false, w, h, false, false,
                                             false, nullptr, 0);
            } catch (...) {
                ++failed;  // counted, so that a failing page does not pass for a fast one
            }
            // Placed after the catch so that a page whose render threw is released as well; it
            // also still counts in pages.
            page->releaseContent();
            ++pages;
        }
    }
    instance->endJob();
    state.counters["pages/s"] = benchmark::Counter(double(pages), benchmark::Counter::kIsRate);
    state.counters["failed"] = double(failed);
}
// One iteration is a full pass over the suite's pages. Real time makes the rate pages per elapsed
// second, not per second of this thread's CPU time.
BENCHMARK(BM_RenderJobPages)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_GpuRendererPages(benchmark::State& state) {
    Suite& s = Suite::get();
    KPL::shared_ptr<TulnOrvo::IVornRenderer> gpu;
    try {
        gpu = TulnOrvo::IVornRenderer::create(s.root, -1);
    } catch (...) {
    }
    // A create that throws and one that returns null both arrive here with gpu empty, and the
    // benchmark is skipped instead of failing the whole run.
    if (!gpu) {
        state.SkipWithError("no Vulkan device (ORVO_ALLOW_VULKAN_CPU_DEVICES=1 for llvmpipe)");
        return;
    }
    auto rgb = KPL::IDOMColorSpaceDeviceRGB::create(s.root.get());
    int64_t pages = 0;
    for (auto _ : state) {
        for (auto& page : s.pages) {
            KPL::shared_ptr<KPL::IDOMFixedPage> content = page->getContent();
            uint32_t w = 0, h = 0;
            sizeOf(content, w, h);
            std::vector<uint8_t> buffer(size_t(w) * h * 3);
            TulnOrvo::CFrameBufferRenderSpec spec;
            spec.processColorSpace = rgb;
            spec.width = w;
            spec.height = h;
            spec.depth = 8;
            spec.antiAliasFactor = 4;
            // The source rectangle is in page units while width and height are pixels, so an 816 x
            // 1056 page is mapped onto 1275 x 1650.
            spec.sourceRect = KPL::RectTmpl<double>(0, 0, content->getWidth(), content->getHeight());
            spec.buffer = buffer.data();
            spec.rowStride = int32_t(w * 3);
            gpu->render(content, spec);
            page->releaseContent();
            ++pages;
        }
    }
    state.counters["pages/s"] = benchmark::Counter(double(pages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GpuRendererPages)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_PeerPages(benchmark::State& state) {
    const std::vector<std::string> files = suiteFiles();
    // gs puts the page number in place of %d, so each file overwrites the output of the one before
    // and at most three images remain.
    const std::string out = (fs::temp_directory_path() / "orvo-render-bench-%d.ppm").string();
    int64_t pages = 0;
    for (auto _ : state) {
        for (const std::string& f : files) {
            const std::string command = "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=ppmraw -r" +
                                        std::to_string(kResolution) + " -dLastPage=3 -o '" + out + "' '" + f +
                                        "' >/dev/null 2>&1";
            // std::system waits for the command, so the time includes starting a shell and gs anew
            // for each file.
            if (std::system(command.c_str()) != 0) {
                state.SkipWithError("the peer (gs, scripts/install-deps.sh) failed");
                return;
            }
        }
    }
    // Removing a file that does not exist is no error for fs::remove, so fewer than three outputs
    // are fine.
    for (int i = 1; i <= 3; ++i) fs::remove((fs::temp_directory_path() / ("orvo-render-bench-" + std::to_string(i) + ".ppm")));
    // gs does not report its pages here, so the number comes from Suite. Counting once is enough
    // because the benchmark is fixed at one iteration.
    for (auto& page : Suite::get().pages) (void)page, ++pages;
    state.counters["pages/s"] = benchmark::Counter(double(pages), benchmark::Counter::kIsRate);
}
// The work happens in child processes, whose CPU time is not this thread's, so only wall-clock
// time gives a meaningful rate.
BENCHMARK(BM_PeerPages)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The per-page set-up: an empty letter page into one pixel or at its size,
// without device links and with two (their names and streams are rebuilt by
// every render).
// Last: the links stay registered.
std::vector<uint8_t> s_linkBytes[3];

// The stream is given a pointer into bytes. Callers pass elements of the static s_linkBytes, whose
// memory stays in place after the call returns.
KPL::shared_ptr<KPL::IDOMICCProfile> profileOf(KPL::IKPLClassFactory* f, const std::vector<uint8_t>& bytes) {
    return KPL::IDOMICCProfile::create(
        f, KPL::IInputStream::createFromMemory(f, bytes.data(), int32_t(bytes.size()), false, false), 0,
        KPL::KPLSysString("bench"));
}

// A CMYK to CMYK device link of a two-point tone curve per channel.
std::vector<uint8_t> cmykLink(uint16_t low, uint16_t high) {
    // Two entries make a straight ramp over the 16-bit range: with 0 and 60000, full input 65535
    // gives 60000, about 92 percent, and half input gives about 30000.
    const cmsUInt16Number ends[2] = {low, high};
    cmsToneCurve* curves[4];
    for (auto& c : curves) c = cmsBuildTabulatedToneCurve16(nullptr, 2, ends);
    cmsHPROFILE link = cmsCreateLinearizationDeviceLink(cmsSigCmykData, curves);
    // The link profile holds its own copies of the curves, so these can be freed before it is
    // saved.
    for (auto& c : curves) cmsFreeToneCurve(c);
    cmsUInt32Number n = 0;
    // With a null buffer this call only reports the size needed; the second call writes the bytes.
    cmsSaveProfileToMem(link, nullptr, &n);
    std::vector<uint8_t> out(n);
    cmsSaveProfileToMem(link, out.data(), &n);
    cmsCloseProfile(link);
    return out;
}

void addTwoDeviceLinks(KPL::IKPLClassFactory* f) {
    const uint8_t* d = nullptr;
    uint32_t n = 0;
    KPL::getBuiltInCMYKProfile(d, n);
    s_linkBytes[0].assign(d, d + n);
    s_linkBytes[1] = s_linkBytes[0];
    // The ICC header takes the first 128 bytes, so a change at byte 120 leaves the tag table and
    // the colour data behind it alone.
    s_linkBytes[1][120] ^= 1;  // the same colours, another identity
    s_linkBytes[2] = cmykLink(0, 60000);
    auto a = KPL::IDOMColorSpaceICCBased::create(f, profileOf(f, s_linkBytes[0]), nullptr);
    auto b = KPL::IDOMColorSpaceICCBased::create(f, profileOf(f, s_linkBytes[1]), nullptr);
    auto link = profileOf(f, s_linkBytes[2]);
    auto cm = KPL::IColorManager::create(f);
    // One link for each direction between the two spaces, both using the same link profile.
    cm->addDeviceLink(a, b, link);
    cm->addDeviceLink(b, a, link);
}

void BM_RenderSetup(benchmark::State& state) {
    Suite& s = Suite::get();
    // The count test keeps the second case with links from registering them again.
    if (state.range(0) > 0 && KPL::IColorManager::create(s.root.get())->getNumDeviceLinks() == 0)
        addTwoDeviceLinks(s.root.get());
    auto instance = KPL::CTulnInstance::create(s.root);
    instance->beginRenderJob();
    auto rgb = KPL::IDOMColorSpaceDeviceRGB::create(s.root.get());
    // One pixel, or the page's 1275 x 1650 at 150 dpi: the device of the
    // page's size and its empty raster written out besides the set-up.
    const uint32_t w = state.range(1) ? 1275 : 1, h = state.range(1) ? 1650 : 1;
    // Allocated once before the loop, so unlike in the page benchmarks its cost stays out of the
    // time.
    std::vector<uint8_t> buffer(size_t(w) * h * 3);
    for (auto _ : state) {
        // Rendering fits the page in place, so each iteration needs a new one; creating it is part
        // of the measured time.
        auto page = KPL::IDOMFixedPage::create(s.root.get(), 816, 1056);
        instance->renderPageToBuffer(nullptr, page, rgb, buffer.data(), w * 3, 3, false, w, h, false, false, false,
                                     nullptr, 0);
    }
    // Reports the number of links actually registered, not the number the case asked for.
    state.counters["links"] = double(KPL::IColorManager::create(s.root.get())->getNumDeviceLinks());
    instance->endJob();
}
// The cases without links come first, since nothing here removes links once a later case has added
// them.
BENCHMARK(BM_RenderSetup)->Args({0, 0})->Args({0, 1})->Args({2, 0})->Args({2, 1})->Unit(benchmark::kMillisecond);

// Pages of each kind at 150 dpi: through renderPageToBuffer (road 0),
// renderAntiAliasedPage at factor 4 (road 1), and `mutool draw -r 150` on
// the file (road 2), in one run. Kinds: 0 a text page and 1 a vector page
// of the suite, 2 three photographs, 3 four photographs in an ICC-based RGB
// space, 4 a scanned ICC-based gray page, 5 a 1-bit Indexed page, 6 a fine
// pattern, 7 TikZ's hexagon fills over a function-based shading.
const char* const kPageKinds[] = {"text", "vector", "photographs", "icc-photographs", "scanned-gray",
                                  "indexed-bitmap", "fine-pattern", "hexagon-pattern"};

// Returns the bytes of a whole PDF. A suite file that cannot be read gives an empty string, which
// BM_BuiltPage takes as a reason to skip; the default branch serves kind 7.
std::string pageOfKind(int64_t kind) {
    auto suiteFile = [](const char* name) {
        std::ifstream in(std::string(ORVO_TESTFILES) + "/pdf-suite/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    switch (kind) {
        case 0: return suiteFile("type1-text-objstm.pdf");
        case 1: return suiteFile("truetype-vector-figure.pdf");
        case 2: return pdftest::imageHeavyPage();
        case 3: return pdftest::fourPhotographsPage();
        case 4: return pdftest::scannedGrayPage();
        case 5: return pdftest::indexedBitmapPage();
        case 6: return pdftest::finePatternPage();
        default: return pdftest::hexagonPatternPage();
    }
}

void BM_BuiltPage(benchmark::State& state) {
    Suite& s = Suite::get();
    const int64_t kind = state.range(0), road = state.range(1);
    state.SetLabel(kPageKinds[kind]);
    const fs::path file = fs::temp_directory_path() / ("orvo-bench-" + std::string(kPageKinds[kind]) + ".pdf");
    const std::string pdf = pageOfKind(kind);
    if (pdf.empty()) {
        state.SkipWithError("the page could not be made (scripts/install-deps.sh)");
        return;
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before mutool or the input opens it by path.
    std::ofstream(file, std::ios::binary) << pdf;
    if (road == 2) {
        const std::string out = (fs::temp_directory_path() / "orvo-bench-mutool.png").string();
        const std::string command =
            "mutool draw -q -r 150 -o '" + out + "' '" + file.string() + "' 1 >/dev/null 2>&1";
        for (auto _ : state)
            if (std::system(command.c_str()) != 0) {
                state.SkipWithError("mutool draw failed (scripts/install-deps.sh --bench)");
                // Leaves the loop rather than the function, so the two temporary files are still
                // removed below.
                break;
            }
        fs::remove(out);
        fs::remove(file);
        return;
    }
    // The document is opened once, ahead of the loop; getContent, the render and releaseContent
    // are what the in-process roads measure, while the mutool road also pays for process start and
    // opening the file.
    auto assembly = TulnOrvo::IInput::create(s.root, TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(file.string()));
    auto page = assembly ? assembly->getDocument(0)->getPage(0) : nullptr;
    if (!page) {
        state.SkipWithError("the page did not open");
        return;
    }
    auto instance = KPL::CTulnInstance::create(s.root);
    instance->beginRenderJob();
    auto rgb = KPL::IDOMColorSpaceDeviceRGB::create(s.root.get());
    for (auto _ : state) {
        KPL::shared_ptr<KPL::IDOMFixedPage> content = page->getContent();
        // This road gets its result as an image object, so it needs no buffer from the caller; the
        // other one must work out the pixel size and allocate first.
        if (road == 1) {
            KPL::shared_ptr<KPL::IDOMImage> image;
            instance->renderAntiAliasedPage(nullptr, content, image, kResolution, 3, false, false);
        } else {
            uint32_t w = 0, h = 0;
            sizeOf(content, w, h);
            std::vector<uint8_t> buffer(size_t(w) * h * 3);
            instance->renderPageToBuffer(nullptr, content, rgb, buffer.data(), w * 3, 3, false, w, h, false, false,
                                         false, nullptr, 0);
        }
        page->releaseContent();
    }
    instance->endJob();
    fs::remove(file);
}
// Eight kinds by three roads make 24 cases. Real time is needed to compare them, as mutool does
// its work in a child process.
BENCHMARK(BM_BuiltPage)
    ->ArgNames({"kind", "road"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
