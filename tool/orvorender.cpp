// The command-line renderer.
#include <string>
#include <vector>

#include "toolmain.h"

// Runs the tool with a function that makes its root, then flushes stdout before returning the
// status.
int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    const CToolConsole console{stdout, stderr};
    const int code = runTool(arguments, [] { return createSdkToolRoot(); }, console);
    std::fflush(stdout);
    return toExitStatus(code);
}
