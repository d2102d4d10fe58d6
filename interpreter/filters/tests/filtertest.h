// Helpers of the filter tests: a job with the filters installed, sources
// over bytes (whole, or trickling a few bytes at a time with waits between),
// filters made from PostScript parameter text, and a reader that drains a
// filter the way the interpreter's readers do.
#pragma once

#include <string>
#include <vector>

#include "filters.h"
#include "harness.h"

namespace ftest {

using Bytes = std::string;

// A job of its own, with the filter subsystem installed before the process
// is initialised.
class FilterJob : public vmtest::Job {
public:
    FilterJob();
    // Ends the job and checks that the context held no block at its end.
    ~FilterJob();
    // The object the text leaves on top of the operand stack (a new
    // reference; the stack is cleared), or 0 when it leaves nothing.
    VmValue eval(const std::string& text);
    VmValue string(const Bytes& bytes);
};

// A source file over bytes that serves at most `piece` bytes a refill and,
// when `waits` is set, answers "no data yet" before every piece (a reader
// then reads again, as when more input has come).
VmValue trickleFile(VmContext* ctx, const Bytes& bytes, int piece, bool waits);
// The bytes a trickle file has not handed out yet (what a filter left unread).
Bytes trickleRest(VmValue file);

struct Drained {
    Bytes bytes;
    int end = 0;    // -1 end of data, -2 error
    int waits = 0;  // refills that answered "no data yet"
};
// Reads the file to its end or an error, reading again after every wait.
Drained drain(VmContext* ctx, VmValue file, size_t limit = size_t(64) << 20);

// Decodes bytes through the filter named (e.g. "FlateDecode") with the
// parameters given as PostScript text ("" for none), from a whole string and
// from trickle sources of several piece sizes; the results must agree (the
// test fails otherwise) and the first is returned.
Drained decode(FilterJob& job, const char* name, const Bytes& data, const std::string& params = "");
// The same, from one kind of source only.
Drained decodeFrom(FilterJob& job, VmValue source, const char* name, const std::string& params = "");

// Hexadecimal text of bytes, for messages.
std::string hex(const Bytes& b);

// A value as text with dictionaries written out, their keys sorted: strings
// as ( and as many ? as bytes ), reals with six digits, names with a slash.
std::string describe(VmContext* ctx, VmValue v, int depth = 0);

}  // namespace ftest
