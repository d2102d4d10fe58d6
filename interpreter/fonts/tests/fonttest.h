// Font tests: a traced job with the font operators, and FreeType over the
// same font files.
#pragma once

#include <string>
#include <vector>

#include "fonts.h"
#include "fakehost.h"
#include "gfxtest.h"

namespace fonttest {

// Registers the graphics and font subsystems (before the first job).
void registerOnce();

// A traced job whose font operators are the font subsystem's.
// Its devices are a PDF job's, so the start-up library and its resources
// (the base 35 fonts in %font%) are there.
struct FontJobDevices {
    FontJobDevices();
    vmtest::FakeHost host;
    IODevice devices[kVmPdfJobDeviceCount];
    vmtest::JobOptions options() const;
};
class FontJob : private FontJobDevices, public gfxtest::TraceJob {
public:
    FontJob();
    // Defines /name in userdict as an array of strings holding the bytes.
    void defineStrings(const char* name, const std::vector<uint8_t>& bytes, size_t piece = 65534);
};

std::vector<uint8_t> readFile(const std::string& path);
// The directory of the base 35 Type 1 fonts.
std::string base35Dir();

}  // namespace fonttest
