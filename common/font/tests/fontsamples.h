// Small fonts written by the SDK's own packager (tests and fuzz seeds).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "font_opentype.h"
#include "kplobject.h"
#include "otffont.h"

namespace KPL::samples {

using Bytes = std::vector<uint8_t>;

// The packager's output for the tables.
Bytes packFont(IKPLClassFactory* factory, std::vector<std::unique_ptr<Font::TTTable>> tables);
std::unique_ptr<Font::TTBlobTable> blob(const char (&tag)[5], const Bytes& bytes);

// A small valid TrueType font: notdef, a square "A" (glyph 1, whose 4
// instruction bytes fail when hinted), a composite "B" (glyph 2: A twice),
// an empty space (glyph 3); cmap maps A, B, space unless rawCmap is given.
Bytes makeTestTrueType(IKPLClassFactory* factory, bool longLoca = false, uint16_t fsType = 0x0008,
                       uint32_t os2Size = 0, const Bytes* rawCmap = nullptr);
// A collection ('ttcf') of the fonts.
Bytes makeCollection(const std::vector<Bytes>& fonts);

}  // namespace KPL::samples
