/*
 * Translates glyph names to Unicode values and back. glyphNameToUnicode tries the tables first and
 * reads the digits of a name such as uni0041 or u20AC only when they fail. unicodeToGlyphName
 * scans the standard table and, if allowed, builds a uni name instead.
 */
#include <cstdio>
#include <cstring>

#include "glyphnames.h"
#include "glyphnames_data.h"

namespace KPL {

namespace {

using GlyphNameData::Entry;

// Binary search, so the table has to be sorted by name in strcmp order. The range from lo up to
// but not including hi is still open; an empty table gives null.
const Entry* find(const Entry* table, uint32_t count, const char* name) {
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        const int c = std::strcmp(table[mid].name, name);
        if (c == 0) return &table[mid];
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// Rejects control codes below 0x20, surrogates, 0xFFFE and 0xFFFF.
bool acceptable(uint32_t v) {
    return (v >= 0x20 && v <= 0xD7FF) || (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
}

bool scanHex(const char* text, const char* format, uint32_t& value) {
    unsigned int v = 0;
    if (std::sscanf(text, format, &v) != 1) return false;
    value = v;
    return true;
}

}  // namespace

bool glyphNameToUnicode(const KPLSysString& glyphName, uint32_t& code, bool validate, bool acceptDigitNames,
                        bool stripSuffix, bool acceptDingbats) {
    using namespace GlyphNameData;
    static const Entry kDigits[] = {{"0", 0x30}, {"1", 0x31}, {"2", 0x32}, {"3", 0x33}, {"4", 0x34},
                                    {"5", 0x35}, {"6", 0x36}, {"7", 0x37}, {"8", 0x38}, {"9", 0x39}};
    std::string name(glyphName.data(), glyphName.size());
    const Entry* hit = find(kStandard, kStandardCount, name.c_str());
    if (!hit && acceptDigitNames) hit = find(kDigits, 10, name.c_str());
    if (!hit && stripSuffix) {
        const size_t dot = name.rfind('.');
        // ".notdef" is not cut, as its dot comes first. The shortened name stays in use below, so
        // "uni0041.alt" becomes "uni0041" and yields 0x41.
        if (dot != std::string::npos && dot != 0) {
            name.resize(dot);
            hit = find(kStandard, kStandardCount, name.c_str());
        }
    }
    if (!hit && acceptDingbats) hit = find(kDingbats, kDingbatsCount, name.c_str());
    uint32_t value = 0;
    if (hit) {
        value = hit->code;
    } else {
        bool read = false;
        if (name.size() == 7) read = scanHex(name.c_str(), "uni%X", value);
        if (!read && (name.size() == 7 || name.size() == 5)) read = scanHex(name.c_str(), "u%X", value);
        if (!read) return false;
    }
    // code is set even when validation then returns false.
    code = value;
    return !validate || acceptable(value);
}

bool unicodeToGlyphName(uint32_t code, KPLSysString& name, bool noFallback) {
    using namespace GlyphNameData;
    // Where several names share a code, the first in table order wins.
    for (uint32_t i = 0; i < kStandardCount; ++i) {
        if (kStandard[i].code == code) {
            name = kStandard[i].name;
            return true;
        }
    }
    if (noFallback) return false;
    char buf[14];
    const int n = std::snprintf(buf, sizeof buf, "uni%04X", code);
    if (n < 1 || n > 13) return false;
    name = buf;
    return true;
}

}  // namespace KPL
