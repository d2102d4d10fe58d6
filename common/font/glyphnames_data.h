/*
 * Declares the name-to-code tables that the glyph name lookups search, with their entry counts.
 */
#pragma once

#include <cstdint>

namespace KPL::GlyphNameData {

struct Entry {
    const char* name;
    uint32_t code;
};
extern const Entry kStandard[];
extern const uint32_t kStandardCount;
extern const Entry kDingbats[];
extern const uint32_t kDingbatsCount;

}  // namespace KPL::GlyphNameData
