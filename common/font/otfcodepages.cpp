/*
 * Works out, with ICU's converters, which characters each legacy code page holds, and offers the
 * result in two shapes. For the OS/2 code page bits it gives ranges of characters that tell a page
 * from Latin 1; for legacy character maps it gives sorted pairs of Unicode value and legacy code.
 * Both rest on decoding every candidate one- and two-byte code, except for GB 18030, which is
 * encoded from Unicode instead. A fixed list of Unicode block starts stands beside them. Results
 * are built on first use and kept in statics, so the references and pointers handed out stay valid
 * while the program runs.
 */
#include "otfcodepages.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <set>

namespace KPL::Font {

namespace {

// Owns one ICU converter for the length of a scope. c is null if ICU does not know the name, and
// callers test it before converting. Do not copy it: two objects would close the same handle.
struct Converter {
    UConverter* c = nullptr;
    explicit Converter(const char* name) {
        UErrorCode status = U_ZERO_ERROR;
        c = ucnv_open(name, &status);
        if (U_FAILURE(status)) {
            if (c) ucnv_close(c);
            c = nullptr;
            return;
        }
        status = U_ZERO_ERROR;
        // By default ICU puts a substitute character in place of bytes it cannot map. Stopping
        // with an error keeps such substitutes out of the tables, and the same goes for the other
        // direction below.
        ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        status = U_ZERO_ERROR;
        ucnv_setFromUCallBack(c, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    }
    ~Converter() {
        if (c) ucnv_close(c);
    }
    // The one code point the bytes decode to, or -1.
    int32_t decode(const char* bytes, int32_t n) const {
        UChar out[4];
        UErrorCode status = U_ZERO_ERROR;
        ucnv_reset(c);
        const int32_t len = ucnv_toUChars(c, out, 4, bytes, n, &status);
        // A lone lead byte is an incomplete sequence and ends here as a failure.
        if (U_FAILURE(status) || len < 1 || len > 2) return -1;
        if (len == 1) return out[0] >= 0xD800 && out[0] <= 0xDFFF ? -1 : out[0];
        // Two units count only as a surrogate pair. This also turns away two bytes that decode as
        // two separate characters.
        if (out[0] < 0xD800 || out[0] > 0xDBFF || out[1] < 0xDC00 || out[1] > 0xDFFF) return -1;
        // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        return 0x10000 + ((out[0] - 0xD800) << 10) + (out[1] - 0xDC00);
    }
};

// Unicode value -> highest code of the single- and double-byte codes of a code page.
std::map<uint32_t, uint32_t> decodeAll(const char* name) {
    std::map<uint32_t, uint32_t> out;
    Converter conv(name);
    if (!conv.c) return out;
    const int8_t maxBytes = ucnv_getMaxCharSize(conv.c);
    for (uint32_t b = 0; b < 256; ++b) {
        const char one[1] = {char(b)};
        const int32_t u = conv.decode(one, 1);
        // A new entry starts at 0, so max stores the first code and later replaces it only with a
        // higher one. If 0x81E0 and 0x8790 decode to the same character, 0x8790 stays.
        if (u >= 0) out[uint32_t(u)] = std::max(out[uint32_t(u)], b);
    }
    // Single-byte pages skip the 24,384 pair trials.
    if (maxBytes >= 2) {
        for (uint32_t lead = 0x81; lead < 0x100; ++lead) {
            for (uint32_t trail = 0x40; trail < 0x100; ++trail) {
                const char two[2] = {char(lead), char(trail)};
                const int32_t u = conv.decode(two, 2);
                const uint32_t code = (lead << 8) | trail;
                if (u >= 0) out[uint32_t(u)] = std::max(out[uint32_t(u)], code);
            }
        }
    }
    return out;
}

// Relies on the set's ascending order: 0x41, 0x42, 0x50 become 0x41-0x42 and 0x50-0x50.
std::vector<CodeRange> toRanges(const std::set<uint32_t>& chars) {
    std::vector<CodeRange> ranges;
    for (uint32_t c : chars) {
        if (!ranges.empty() && ranges.back().last + 1 == c)
            ranges.back().last = c;
        else
            ranges.push_back({c, c});
    }
    return ranges;
}

// The characters of a page without NUL, U+0080 and the private-use area, which say nothing about
// the script a font supports. It is empty if the converter cannot be opened.
std::set<uint32_t> repertoire(const char* name) {
    std::set<uint32_t> chars;
    for (const auto& [u, code] : decodeAll(name)) {
        (void)code;
        if (u != 0 && u != 0x80 && !(u >= 0xE000 && u <= 0xF8FF)) chars.insert(u);
    }
    return chars;
}

// One list of telling ranges for each code page bit. A null entry means the bit has no marker, and
// computeCodePageRanges then leaves it clear.
struct Markers {
    std::array<std::unique_ptr<std::vector<CodeRange>>, 64> bits;
    Markers() {
        // Has to come first, since the loop below subtracts this set from the other pages.
        std::set<uint32_t> latin1 = repertoire("windows-1252");
        for (uint32_t c : {0x81u, 0x8Du, 0x8Fu, 0x90u, 0x9Du}) latin1.insert(c);  // as Windows decodes them
        bits[0] = std::make_unique<std::vector<CodeRange>>(toRanges(latin1));
        // The other code pages are told by what they add to Latin 1.
        static const std::pair<uint32_t, const char*> pages[] = {
            {1, "windows-1250"}, {2, "windows-1251"}, {3, "windows-1253"}, {4, "windows-1254"},
            {5, "windows-1255"}, {6, "windows-1256"}, {7, "windows-1257"}, {8, "windows-1258"},
            {16, "windows-874"}, {17, "windows-932"}, {18, "windows-936"}, {19, "windows-949"},
            {20, "windows-950"}, {21, "ibm-1361"},    {29, "macintosh"},   {30, "ibm-437"},
            {48, "ibm-869"},     {49, "ibm-866"},     {50, "ibm-865"},     {51, "ibm-864"},
            {52, "ibm-863"},     {53, "ibm-862"},     {54, "ibm-861"},     {55, "ibm-860"},
            {56, "ibm-857"},     {57, "ibm-855"},     {58, "ibm-852"},     {59, "ibm-775"},
            {60, "ibm-737"},     {61, "ibm-720"},     {62, "ibm-850"},     {63, "ibm-437"},
        };
        for (const auto& [bit, name] : pages) {
            std::set<uint32_t> own;
            // ASCII and the other Latin 1 characters are taken out, so a font with nothing but
            // ASCII letters sets bit 0 and none of these.
            for (uint32_t c : repertoire(name))
                if (!latin1.count(c)) own.insert(c);
            // A page that adds nothing, or whose converter is unavailable, keeps its null entry;
            // an empty list is not stored.
            if (!own.empty()) bits[bit] = std::make_unique<std::vector<CodeRange>>(toRanges(own));
        }
        // Bit 31 has no converter behind it and is told by fixed ranges: control codes, and the
        // private-use codes where symbol fonts place their glyphs.
        bits[31] = std::make_unique<std::vector<CodeRange>>(
            std::vector<CodeRange>{{0x0001, 0x001F}, {0xF020, 0xF0FF}});
    }
};

}  // namespace

// The first call decodes all the listed pages and is by far the slowest. The result is null for a
// bit without a marker and for 64 and above; the caller must not free it.
const std::vector<CodeRange>* codePageMarkers(uint32_t bit) {
    static const Markers markers;
    return bit < 64 ? markers.bits[bit].get() : nullptr;
}

// Each entry gives only a start; the block runs up to the next entry's start, so 0x0400 with bit 9
// covers 0x0400-0x052F. Entries must stay in ascending order, and a stretch without a bit needs
// its own -1 entry, or the block before it would swallow it. A second bit serves ranges that set
// two, such as 0x10300 with 57 and 85. Bits must stay below 128 to fit the four words they are set
// in.
const std::vector<UnicodeBlock>& unicodeBlocks() {
    static const std::vector<UnicodeBlock> blocks = {
        {0x0000, {0, -1}},    {0x0080, {1, -1}},    {0x0100, {2, -1}},    {0x0180, {3, -1}},
        {0x0250, {4, -1}},    {0x02B0, {5, -1}},    {0x0300, {6, -1}},    {0x0370, {7, -1}},
        {0x0400, {9, -1}},    {0x0530, {10, -1}},   {0x0590, {11, -1}},   {0x0600, {13, -1}},
        {0x0700, {71, -1}},   {0x0780, {72, -1}},   {0x0900, {15, -1}},   {0x0980, {16, -1}},
        {0x0A00, {17, -1}},   {0x0A80, {18, -1}},   {0x0B00, {19, -1}},   {0x0B80, {20, -1}},
        {0x0C00, {21, -1}},   {0x0C80, {22, -1}},   {0x0D00, {23, -1}},   {0x0D80, {73, -1}},
        {0x0E00, {24, -1}},   {0x0E80, {25, -1}},   {0x0F00, {70, -1}},   {0x1000, {74, -1}},
        {0x10A0, {26, -1}},   {0x1100, {27, -1}},   {0x1200, {75, -1}},   {0x1380, {-1, -1}},
        {0x13A0, {76, -1}},   {0x1400, {77, -1}},   {0x1680, {78, -1}},   {0x16A0, {79, -1}},
        {0x1700, {84, -1}},   {0x1720, {-1, -1}},   {0x1740, {-1, -1}},   {0x1760, {-1, -1}},
        {0x1780, {80, -1}},   {0x1800, {81, -1}},   {0x18B0, {-1, -1}},   {0x1E00, {29, -1}},
        {0x1F00, {30, -1}},   {0x2000, {31, -1}},   {0x2070, {32, -1}},   {0x20A0, {33, -1}},
        {0x20D0, {34, -1}},   {0x2100, {35, -1}},   {0x2150, {36, -1}},   {0x2190, {37, -1}},
        {0x2200, {38, -1}},   {0x2300, {39, -1}},   {0x2400, {40, -1}},   {0x2440, {41, -1}},
        {0x2460, {42, -1}},   {0x2500, {43, -1}},   {0x2580, {44, -1}},   {0x25A0, {45, -1}},
        {0x2600, {46, -1}},   {0x2700, {47, -1}},   {0x27C0, {38, -1}},   {0x27F0, {37, -1}},
        {0x2800, {82, -1}},   {0x2900, {37, -1}},   {0x2980, {38, -1}},   {0x2A00, {-1, -1}},
        {0x2E80, {59, -1}},   {0x2F00, {-1, -1}},   {0x2FF0, {59, -1}},   {0x3000, {48, -1}},
        {0x3040, {49, -1}},   {0x30A0, {50, -1}},   {0x3100, {51, -1}},   {0x3130, {52, -1}},
        {0x3190, {59, -1}},   {0x31A0, {51, -1}},   {0x31C0, {-1, -1}},   {0x31F0, {51, -1}},
        {0x3200, {54, -1}},   {0x3300, {55, -1}},   {0x3400, {59, -1}},   {0x4DC0, {-1, -1}},
        {0x4E00, {59, -1}},   {0xA000, {83, -1}},   {0xA490, {-1, -1}},   {0xA4D0, {-1, -1}},
        {0xAC00, {56, -1}},   {0xD7B0, {-1, -1}},   {0xE000, {60, -1}},   {0xF900, {61, -1}},
        {0xFB00, {62, -1}},   {0xFB50, {63, -1}},   {0xFE00, {91, -1}},   {0xFE20, {64, -1}},
        {0xFE30, {65, -1}},   {0xFE50, {66, -1}},   {0xFE70, {67, -1}},   {0xFF00, {68, -1}},
        {0xFFF0, {69, -1}},   {0x10000, {57, -1}},  {0x10300, {57, 85}},  {0x10330, {57, 86}},
        {0x10350, {57, -1}},  {0x10400, {57, 87}},  {0x10450, {57, -1}},  {0x1D000, {57, 88}},
        {0x1D100, {57, -1}},  {0x1D200, {57, -1}},  {0x1D400, {57, 89}},  {0x1D800, {57, -1}},
        {0x20000, {57, 59}},  {0x2A6D7, {57, -1}},  {0x2F800, {57, 61}},  {0x2FA20, {57, -1}},
        {0xE0000, {57, 92}},  {0xE0080, {57, -1}},  {0xF0000, {57, 90}},  {0x100000, {57, -1}},
        {0x110000, {57, -1}},
    };
    return blocks;
}

namespace {

using Table = std::vector<std::pair<uint32_t, uint32_t>>;

// The pairs come out sorted by Unicode value, one for each value, because decodeAll returns a map.
// keep is a plain function pointer, so a lambda passed here cannot capture.
Table fromDecoded(const char* name, bool (*keep)(uint32_t)) {
    Table t;
    for (const auto& [u, code] : decodeAll(name))
        if (keep(u)) t.emplace_back(u, code);
    return t;
}

// The user-defined (private-use) codes and U+0080 are not characters of the code page.
bool notPrivate(uint32_t u) { return u != 0x80 && !(u >= 0xE000 && u <= 0xF8FF); }

// GB 18030 also has four-byte codes, which decodeAll does not try, so each 16-bit Unicode value is
// encoded instead. Surrogates are no characters by themselves and are skipped.
Table gb18030() {
    Table t;
    Converter conv("gb18030");
    if (!conv.c) return t;
    for (uint32_t u = 0; u < 0x10000; ++u) {
        if (u >= 0xD800 && u <= 0xDFFF) continue;
        const UChar in[1] = {UChar(u)};
        char out[8];
        UErrorCode status = U_ZERO_ERROR;
        ucnv_reset(conv.c);
        const int32_t n = ucnv_fromUChars(conv.c, out, sizeof out, in, 1, &status);
        if (U_FAILURE(status) || n < 1 || n > 4) continue;
        uint32_t code = 0;
        // Bytes are joined with the first one highest: 0xB0 0xA1 becomes 0xB0A1, and a four-byte
        // code fills all 32 bits.
        for (int32_t i = 0; i < n; ++i) code = (code << 8) | uint8_t(out[i]);
        t.emplace_back(u, code);
    }
    return t;
}

}  // namespace

// The returned table is sorted by Unicode value, and is empty if ICU lacks the converter.
const std::vector<std::pair<uint32_t, uint32_t>>& unicodeToLegacyCode(LegacyCharMap map) {
    // Each table is made on its first use.
    switch (map) {
        case LegacyCharMap::Wansung: {
            static const Table t = fromDecoded("windows-949", notPrivate);
            return t;
        }
        case LegacyCharMap::Big5: {
            static const Table t = fromDecoded("windows-950", notPrivate);
            return t;
        }
        case LegacyCharMap::PRC: {
            static const Table t = gb18030();
            return t;
        }
        case LegacyCharMap::ShiftJIS: {
            // Unlike notPrivate, this filter drops only two parts of the private-use area, so
            // other private-use values that the page decodes to are kept.
            static const Table t = fromDecoded("windows-932", [](uint32_t u) {
                return u != 0x80 && !(u >= 0xE000 && u <= 0xE757) && !(u >= 0xF8F0 && u <= 0xF8F3);
            });
            return t;
        }
        // Leaves the switch for the shared return below, which also serves a value that no case
        // names.
        case LegacyCharMap::MacRoman: break;
    }
    // Control characters, including 0x7F, are left out of this table.
    static const Table mac = fromDecoded("macintosh", [](uint32_t u) { return u >= 0x20 && u != 0x7F; });
    return mac;
}

}  // namespace KPL::Font
