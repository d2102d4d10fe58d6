// The per-thread parser registry (see pcl5registry.h).
#include "pcl5registry.h"

#include <vector>

#include "kplerror.h"
#include "orvopaint.h"
#include "pcl5context.h"
#include "pcl5interp.h"
#include "progressmonitor.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

// Keeps a thread-local stack of parser pointers, pushed when a CInterpreterMapKeeper is
// constructed and popped when it is destroyed. The lookups read the top entry anew on each call,
// so they follow nesting without storing anything themselves. Those that hand out a parser's parts
// go through withContext(), so a missing parser is reported at kPlace before a missing context is
// reported at kPrivate.
const char* const kPlace = "tulnorvo\\pcl5in\\pcl5parser";
const char* const kPrivate = "tulnorvo\\pcl5in\\pcl5priv";

std::vector<CPcl5Interpreter*>& registered() {
    thread_local std::vector<CPcl5Interpreter*> parsers;
    return parsers;
}

// The registered parser, which must have its context.
CPcl5Interpreter& withContext() {
    CPcl5Interpreter& parser = pcl5CurrentInterpreter();
    if (!parser.context()) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPrivate);
    return parser;
}

}  // namespace

CInterpreterMapKeeper::CInterpreterMapKeeper(CPcl5Interpreter* parser) {
    // Must precede the push: a constructor that throws runs no destructor, so a rejected null
    // leaves the stack unchanged.
    if (!parser) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    registered().push_back(parser);
}

CInterpreterMapKeeper::~CInterpreterMapKeeper() {
    std::vector<CPcl5Interpreter*>& parsers = registered();
    // Pops the newest entry without comparing parsers, so keepers must end in reverse order of
    // creation and on their own thread, as nested locals do.
    if (!parsers.empty()) parsers.pop_back();
}

CPcl5Interpreter& pcl5CurrentInterpreter() {
    std::vector<CPcl5Interpreter*>& parsers = registered();
    if (parsers.empty()) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    return *parsers.back();
}

PCL5Context& pcl5CurrentContext() { return *withContext().context(); }

COrvoDevice& pcl5CurrentDevice() { return withContext().device(); }

KPL::shared_ptr<CPcl5FontRegistry> pcl5CurrentFontRegistry() {
    KPL::shared_ptr<CPcl5FontRegistry> registry = withContext().textState().registry;
    if (!registry) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPrivate);
    return registry;
}

KPL::shared_ptr<IPcl5GraphicsState> pcl5CurrentGraphicsState() {
    return withContext().device().painter().currentState();
}

KPL::shared_ptr<ITulnOrvo> pcl5CurrentRoot() {
    CPcl5Interpreter& parser = withContext();
    if (!parser.root()) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPrivate);
    return parser.root();
}

Pcl5AllocationList* pcl5CurrentAllocationList() { return &withContext().context()->allocations(); }

KPL::shared_ptr<IProgressMonitor> pcl5CurrentProgressMonitor() { return withContext().progressMonitor(); }

// Gives 0 rather than an error when no parser is registered.
size_t pcl5RegisteredCount() { return registered().size(); }

}  // namespace TulnOrvo
