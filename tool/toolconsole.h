// Where the tool writes (standard output and standard error, or the streams
// a test gives) and the tool's own refusals.
//
// All output is narrow UTF-8: mixing wide and narrow writes on one stream
// loses text on this platform.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace KPL {
class IKPLError;
}

struct CToolConsole {
    FILE* out = stdout;  // verdicts, GPUs used, timing lines
    FILE* err = stderr;  // usage, errors
};

// Writes the text as it is (no line end added).
void writeText(FILE* stream, std::string_view text);

// The tool's refusals: SDK error 99 with the text as its parameter; place is
// the source path without extension ("tool\\pagerender").
[[noreturn]] void throwToolError(const char* place, int line, std::string_view text);
// Something not available yet: the text and a line end on err, then SDK error 100.
[[noreturn]] void refuseUnsupported(FILE* err, const char* place, int line, std::string_view text);

// The error's description (UTF-8) as the reports print it. A text the error
// carries that its code's message has no place for follows after ": ", so
// that a reason such as "The PDF input job is not available" is not lost.
std::string describeError(const KPL::IKPLError& error);
