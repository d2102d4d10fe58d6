// The tool from its arguments to its exit code: start-up, the command line,
// the source and its test-suite check, the colour set-up, the mode, and the
// one handler that turns every failure into a report on err and a code.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "renderoptions.h"
#include "toolconsole.h"
#include "toolsdk.h"

// Makes the root object; called inside the handler, so its failures are reported too.
using CToolRootMaker = std::function<KPL::shared_ptr<IToolRoot>()>;

// Runs the tool on UTF-8 arguments (the program name first). Answers 0, 1
// (a refused command line, a file outside the test suite, a standard
// exception) or the code of the SDK error that ended the run.
int runTool(const std::vector<std::string>& arguments, const CToolRootMaker& makeRoot, const CToolConsole& console);

// The process exit status of a code of runTool: codes that an exit status
// cannot carry (above 255) become 255 rather than wrapping, possibly to 0.
int toExitStatus(int code);

// True when the job's "Title" or "Subject" contains the suite's name.
bool isTestSuiteFile(IToolAssembly& assembly);

// The final space defaults to the process space; with useoutputintent the
// first CMYK output intent of the first document becomes the process space
// (and the final space when that is DeviceCMYK). True when an intent was used.
bool setUpColour(CRenderOptions& options, IToolAssembly& assembly);
