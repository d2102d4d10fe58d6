// The per-thread parser registry (see pcl5registry.h).
#include "pcl5registry.h"

#include <vector>

#include "kplerror.h"
#include "pcl5interp.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pcl5in\\pcl5parser";

std::vector<CPcl5Interpreter*>& registered() {
    thread_local std::vector<CPcl5Interpreter*> parsers;
    return parsers;
}

}  // namespace

CInterpreterMapKeeper::CInterpreterMapKeeper(CPcl5Interpreter* parser) {
    if (!parser) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    registered().push_back(parser);
}

CInterpreterMapKeeper::~CInterpreterMapKeeper() {
    std::vector<CPcl5Interpreter*>& parsers = registered();
    if (!parsers.empty()) parsers.pop_back();
}

CPcl5Interpreter& pcl5CurrentInterpreter() {
    std::vector<CPcl5Interpreter*>& parsers = registered();
    if (parsers.empty()) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    return *parsers.back();
}

COrvoDevice& pcl5CurrentDevice() { return pcl5CurrentInterpreter().device(); }

size_t pcl5RegisteredCount() { return registered().size(); }

}  // namespace TulnOrvo
