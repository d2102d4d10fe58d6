// The files of the shared PDF suite with their page counts and the media box
// of their first page, as their sources list them.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace KPL::test {

// The names of the PDF files in the folder, sorted.
inline std::vector<std::string> pdfFileNames(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().extension() == ".pdf") files.push_back(e.path().filename());
    std::sort(files.begin(), files.end());
    return files;
}

struct SuiteFile {
    const char* name;
    int pages;
    const char* firstMediaBox;  // x y width height, in hundredths of a point
};

inline constexpr SuiteFile kSuiteFiles[] = {
    {"cff-text-dvips.pdf", 3, "0 0 59500 84200"},
    {"cjk-chinese-cid-truetype.pdf", 18, "0 0 59528 84189"},
    {"cjk-japanese-cid-cff-spot.pdf", 6, "0 0 59528 84189"},
    {"cmyk-image-richmedia.pdf", 1, "0 0 59528 84189"},
    {"flate-rgb-smask.pdf", 3, "0 0 61200 79200"},
    {"icc-indexed-image.pdf", 1, "0 0 9000 11400"},
    {"incremental-linearized.pdf", 5, "0 0 59528 84189"},
    {"incremental-quartz.pdf", 10, "0 0 59500 84200"},
    {"jpeg-linearized-unembedded-tt.pdf", 1, "0 0 59532 84192"},
    {"jpeg-two-images.pdf", 1, "0 0 51024 6189"},
    {"poster-icc-cmyk-smask-rtl.pdf", 1, "0 0 428031 270709"},
    {"radial-shading.pdf", 1, "0 0 61200 79200"},
    {"shading-type4-function.pdf", 5, "0 0 42520 34016"},
    {"smask-group-shading.pdf", 1, "0 0 42520 9921"},
    {"std14-helvetica-symbol.pdf", 1, "0 0 33000 33200"},
    {"std14-times-unembedded.pdf", 1, "0 0 61200 79200"},
    {"truetype-text-cairo.pdf", 1, "0 0 59500 84100"},
    {"truetype-text-libreoffice.pdf", 3, "0 0 84169 59545"},
    {"truetype-vector-figure.pdf", 1, "0 0 33600 33600"},
    {"type1-text-objstm.pdf", 3, "0 0 61200 79200"},
};

}  // namespace KPL::test
