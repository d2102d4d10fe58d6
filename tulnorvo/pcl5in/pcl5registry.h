// The parsers at work on each thread. Emulation code reaches the parser
// that runs it, and the objects around it, through the calling thread: a
// parser registers itself while it runs, and registrations nest, the newest
// one answering. Each thread keeps its own stack, so lookups take no lock
// and never see another thread's parser.
//
// Errors: 16 a null parser, 2 a lookup on a thread that runs no parser
// ("tulnorvo\\pcl5in\\pcl5parser"); 2 a parser without context or root
// ("tulnorvo\\pcl5in\\pcl5priv").
#pragma once

#include <cstddef>

#include "kplrcobject.h"

namespace TulnOrvo {

class CPcl5Interpreter;
class COrvoDevice;
class CPcl5FontRegistry;
class IPcl5GraphicsState;
class IProgressMonitor;
class ITulnOrvo;
class PCL5Context;
struct Pcl5AllocationList;

// Registers the parser for the calling thread for the keeper's lifetime.
class CInterpreterMapKeeper {
public:
    explicit CInterpreterMapKeeper(CPcl5Interpreter* parser);
    ~CInterpreterMapKeeper();
    CInterpreterMapKeeper(const CInterpreterMapKeeper&) = delete;
    CInterpreterMapKeeper& operator=(const CInterpreterMapKeeper&) = delete;
};

CPcl5Interpreter& pcl5CurrentInterpreter();
// The registered parser's objects.
PCL5Context& pcl5CurrentContext();
COrvoDevice& pcl5CurrentDevice();
KPL::shared_ptr<CPcl5FontRegistry> pcl5CurrentFontRegistry();
KPL::shared_ptr<IPcl5GraphicsState> pcl5CurrentGraphicsState();
KPL::shared_ptr<ITulnOrvo> pcl5CurrentRoot();
Pcl5AllocationList* pcl5CurrentAllocationList();
// May be null.
KPL::shared_ptr<IProgressMonitor> pcl5CurrentProgressMonitor();
// Registrations of the calling thread.
size_t pcl5RegisteredCount();

}  // namespace TulnOrvo
