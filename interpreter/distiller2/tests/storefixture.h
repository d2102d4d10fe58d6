// The test fixture's own answers for entries of the distiller's first half,
// over its real object store: objects are written as "n g obj ... endobj"
// into a %ram% file, the PDF/A and PDF/X modes, a content stream and string
// ciphers with a fixed key.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "distiller2.h"
#include "harness.h"
#include "kplstring.h"
#include "orvojob.h"

namespace disttest {

struct FixtureModes {
    int pdfa = 0;
    int pdfx = 0;
    int cipher = 0;  // 0 none, 1 RC4, 2 AES
    std::string key = "0123456789abcdef";
};

class Fixture {
public:
    Fixture();
    ~Fixture();
    VmContext* ctx() const { return job.ctx; }
    // What was written to the output file (and to the content stream) since the last call.
    std::string take();
    // The job message last stored.
    std::string message() const { return host.conformanceMessage ? host.conformanceMessage : ""; }
    // Runs PostScript and gives the top operand (its reference is the caller's).
    VmValue eval(const std::string& code);
    // The object registered under the name, or null.
    DistObject* named(const std::string& name);
    DistObject* byNumber(int32_t number);

    vmtest::Job job;
    DistState state{};
    DistContent content{};
    KPL::OrvoPrivate host{};
    FixtureModes modes;
    int64_t leakBase = 0;
    // What the colour writers write for the graphics state's colours.
    std::string fillText, strokeText;
};

// The fixture these answers serve.
Fixture* current();

// A value written through distWriteValue with no encryption; an error as "error N".
std::string writeValue(Fixture& f, VmValue v, int32_t objectNumber = kDistNoEncryption);

}  // namespace disttest
