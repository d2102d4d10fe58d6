// The suite's PDF files in name order, and each one's first 10 pages (the
// tool's limit), for the benchmarks over the suite's DOM pages; with
// ORVO_BENCH_MATCH set, only the files whose names hold its text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tulnio.h"
#include "tulnorvo.h"

namespace benchsuite {

// Calls f(page) for the first 10 pages of each suite file.
template <class F>
void forEachPage(const KPL::shared_ptr<TulnOrvo::ITulnOrvo>& root, F&& f) {
    std::vector<std::string> files;
    const char* match = std::getenv("ORVO_BENCH_MATCH");
    for (const auto& e : std::filesystem::directory_iterator(std::string(ORVO_TESTFILES) + "/pdf-suite"))
        if (e.path().extension() == ".pdf" && (!match || e.path().filename().string().find(match) != std::string::npos))
            files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
        KPL::shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
            TulnOrvo::IInput::create(root, TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(file));
        KPL::shared_ptr<TulnOrvo::IDocument> document = assembly->getDocument(0);
        const uint32_t n = std::min<uint32_t>(document->getNumPages(), 10);
        for (uint32_t i = 0; i < n; ++i) f(document->getPage(i));
    }
}

}  // namespace benchsuite
