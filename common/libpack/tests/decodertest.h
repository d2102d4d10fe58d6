// Helpers of the decoder tests: the fixture files written by independent
// encoders (files/make-fixtures.py), and frames read whole.
#pragma once

#include <string>

#include "imagedecode.h"
#include "packtest.h"

namespace KPL::packtest {

// The path of a fixture: files/<kind>/<name>.
std::string fixture(const std::string& kind, const std::string& name);
Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& bytes);

// Every row of a frame, each cut to the frame's packed row size (the
// reported row size may be longer).
Bytes packedRows(IImageFrame& frame);

// 8-bit samples packed as 1-bit rows (a sample above 127 sets its bit).
Bytes packBits(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height);
// Samples as frame bytes: 8-bit, or 16-bit high byte first.
Bytes sampleBytes(const std::vector<uint16_t>& samples, uint32_t depth);

// Runs a command through the shell; its exit status.
int runCommand(const std::string& command);

}  // namespace KPL::packtest
