// The parsers at work on each thread. Emulation code reaches the parser
// that runs it through the calling thread: a parser registers itself while
// it runs, and registrations nest, the newest one answering. Each thread
// keeps its own stack, so lookups take no lock and never see another
// thread's parser.
//
// Errors (place "tulnorvo\\pcl5in\\pcl5parser"): 16 a null parser, 2 a
// lookup on a thread that runs no parser.
#pragma once

#include <cstddef>

namespace TulnOrvo {

class CPcl5Interpreter;
class COrvoDevice;

// Registers the parser for the calling thread for the keeper's lifetime.
class CInterpreterMapKeeper {
public:
    explicit CInterpreterMapKeeper(CPcl5Interpreter* parser);
    ~CInterpreterMapKeeper();
    CInterpreterMapKeeper(const CInterpreterMapKeeper&) = delete;
    CInterpreterMapKeeper& operator=(const CInterpreterMapKeeper&) = delete;
};

CPcl5Interpreter& pcl5CurrentInterpreter();
COrvoDevice& pcl5CurrentDevice();
// Registrations of the calling thread.
size_t pcl5RegisteredCount();

}  // namespace TulnOrvo
