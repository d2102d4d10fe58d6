// The deferred font processor over every page of each suite file (one
// processor per file, a deep copy of each page walked, then finaliseFonts),
// as the PDF output runs it over a batch. Reported: source fonts per second,
// the bytes of the OpenType fonts the source pages' runs refer to (before)
// and of the fonts the rewritten runs refer to (after), and the processor's
// time as a share of the time the PDF input took to make the same pages' DOM
// in this run (share_of_dom; the target is 0.25, and after at most before).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "domfont.h"
#include "domglyphs.h"
#include "fontprocessor.h"
#include "tulnio.h"
#include "tulnorvo.h"

namespace {

using namespace KPL;
using namespace TulnOrvo;

struct CSuite {
    shared_ptr<ITulnOrvo> root;
    std::vector<std::vector<shared_ptr<IDOMFixedPage>>> files;
    double domSeconds = 0;
};

const CSuite& suite() {
    static const CSuite s = [] {
        CSuite s;
        s.root = ITulnOrvo::create("", "", {});
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(std::string(ORVO_TESTFILES) + "/pdf-suite"))
            if (e.path().extension() == ".pdf") names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            shared_ptr<IDocumentAssembly> assembly =
                IInput::create(s.root, eFormatPDF, nullptr)->open(std::string_view(name));
            shared_ptr<IDocument> document = assembly->getDocument(0);
            std::vector<shared_ptr<IDOMFixedPage>> pages;
            for (uint32_t i = 0; i < document->getNumPages(); ++i) {
                shared_ptr<IPage> page = document->getPage(i);
                const auto start = std::chrono::steady_clock::now();
                shared_ptr<IDOMFixedPage> content = page->getContent();
                s.domSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                pages.push_back(content);
            }
            s.files.push_back(std::move(pages));
        }
        return s;
    }();
    return s;
}

// The OpenType fonts the runs of the trees refer to, each once.
std::set<IDOMFont*> openTypeFonts(const std::vector<shared_ptr<IDOMNode>>& trees) {
    std::set<IDOMFont*> fonts;
    for (const shared_ptr<IDOMNode>& tree : trees)
        tree->walkTree(
            [](void* user, const shared_ptr<IDOMNode>& n) {
                if (auto g = objectCast<IDOMGlyphs>(n)) {
                    try {
                        if (shared_ptr<IDOMFontOpenType> f = objectCast<IDOMFontOpenType>(g->getFont()))
                            static_cast<std::set<IDOMFont*>*>(user)->insert(f.get());
                    } catch (const IKPLError&) {
                    }
                }
                return true;
            },
            &fonts, true, true);
    return fonts;
}

uint64_t programBytes(const std::set<IDOMFont*>& fonts) {
    uint64_t total = 0;
    for (IDOMFont* font : fonts) {
        try {
            shared_ptr<IInputStream> in = font->getFontStream();
            in->open();
            uint8_t buffer[65536];
            for (int32_t n; (n = in->read(buffer, sizeof buffer)) > 0;) total += uint64_t(n);
            in->close();
        } catch (const IKPLError&) {
        }
    }
    return total;
}

void BM_DeferredFontProcessor(benchmark::State& state) {
    const CSuite& s = suite();
    std::vector<shared_ptr<IDOMNode>> originals;
    for (const auto& pages : s.files) originals.insert(originals.end(), pages.begin(), pages.end());
    const std::set<IDOMFont*> sourceFonts = openTypeFonts(originals);
    double seconds = 0;
    uint64_t after = 0;
    for (auto _ : state) {
        std::vector<shared_ptr<IDOMNode>> results;
        for (const auto& pages : s.files) {
            std::vector<shared_ptr<IDOMNode>> copies;
            for (const auto& page : pages) copies.push_back(page->cloneDeep(s.root.get()));
            const auto start = std::chrono::steady_clock::now();
            shared_ptr<IFontProcessorDeferredTransform> t = IFontProcessorDeferredTransform::create(s.root, nullptr);
            for (const auto& copy : copies) {
                shared_ptr<IDOMNode> out;
                bool changed = false;
                t->transform(out, copy, &changed, true, CTransformState());
                results.push_back(out);
            }
            t->finaliseFonts();
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        after = programBytes(openTypeFonts(results));
    }
    const double passes = double(state.iterations());
    state.counters["fonts/s"] = double(sourceFonts.size()) * passes / seconds;
    state.counters["fonts"] = double(sourceFonts.size());
    state.counters["bytes_before"] = double(programBytes(sourceFonts));
    state.counters["bytes_after"] = double(after);
    state.counters["share_of_dom"] = seconds / passes / s.domSeconds;
}
BENCHMARK(BM_DeferredFontProcessor)->Unit(benchmark::kMillisecond);

}  // namespace
