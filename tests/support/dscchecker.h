// A reader of PostScript documents that checks their document structuring
// comments: the header line, the header comments with their continuations
// and deferred values, the balanced sections, the pages and the trailer.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace orvotest {

struct DscReport {
    std::string error;  // empty when the document conforms
    bool eps = false;
    // Header comments (continuations joined with a space), deferred values
    // replaced by the trailer's.
    std::map<std::string, std::string> header;
    // The %%Page labels and ordinals, in order.
    std::vector<std::pair<std::string, int>> pages;
};

DscReport dscCheck(const std::string& document);

}  // namespace orvotest
