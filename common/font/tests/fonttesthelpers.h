// Helpers of the font tests: a class factory with the stream classes, fonts
// written by the SDK's own packager, the Debian font files the tests read,
// and a capture of warnings.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "font_opentype.h"
#include "fontsamples.h"
#include "kplerror.h"
#include "kplobject.h"
#include "kplstream.h"
#include "otffont.h"

namespace KPL::test {

using Bytes = std::vector<uint8_t>;

IKPLClassFactory* fontFactory();

// The font files (scripts/install-deps.sh installs their packages); the test
// fails when one is missing.
std::string dejaVuSans();      // TrueType
std::string nimbusSans();      // CFF-flavoured OpenType
std::string wqyMicroHeiTTC();  // TrueType collection
Bytes readFile(const std::string& path);

shared_ptr<IInputStream> memoryStream(const Bytes& bytes);
inline Bytes packFont(std::vector<std::unique_ptr<Font::TTTable>> tables) {
    return samples::packFont(fontFactory(), std::move(tables));
}
using samples::blob;
inline Bytes makeTestTrueType(bool longLoca = false, uint16_t fsType = 0x0008, uint32_t os2Size = 0,
                              const Bytes* rawCmap = nullptr) {
    return samples::makeTestTrueType(fontFactory(), longLoca, fsType, os2Size, rawCmap);
}

// Collects warnings while alive.
class CWarnings {
public:
    CWarnings();
    ~CWarnings();
    bool has(const std::string& text) const;
    std::vector<std::string> messages;
};

// The SDK error code raised by f, 0 when none.
int errorCode(const std::function<void()>& f);
std::string errorParameter(const std::function<void()>& f);

}  // namespace KPL::test
