/*
 * Gives code points a line break class and a script number, and finds the positions in a UTF-32
 * string where a line may break. Classes come from a Latin-1 table, fixed block rules or a binary
 * search in the Unicode range tables, and scripts come from a range search alone. Both text
 * functions first turn the string into a list of code points through the same conversion, then
 * work on that list by index. The break search remembers only the class of the preceding code
 * point and looks the two up in a pair table. The tables are constants and nothing is kept between
 * calls.
 */
#include <algorithm>
#include <array>

#include "kplerror.h"
#include "kpltextanalysis.h"
#include "unicodetables.h"

namespace KPL {

namespace {

// The example pair table for OP to JT (rows: the class before the position).
constexpr uint8_t kPairs27[27][27] = {
    {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 3, 3, 3, 3, 3, 3},  // OP
    {0, 3, 3, 1, 1, 3, 3, 3, 3, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 3, 2, 3, 0, 0, 0, 0, 0},  // CL
    {0, 3, 3, 1, 1, 3, 3, 3, 3, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 3, 2, 3, 0, 0, 0, 0, 0},  // CP
    {3, 3, 3, 1, 1, 1, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 2, 3, 1, 1, 1, 1, 1},  // QU
    {1, 3, 3, 1, 1, 1, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 2, 3, 1, 1, 1, 1, 1},  // GL
    {0, 3, 3, 1, 1, 1, 3, 3, 3, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 3, 2, 3, 0, 0, 0, 0, 0},  // NS
    {0, 3, 3, 1, 1, 1, 3, 3, 3, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 3, 2, 3, 0, 0, 0, 0, 0},  // EX
    {0, 3, 3, 1, 1, 1, 3, 3, 3, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 3, 2, 3, 0, 0, 0, 0, 0},  // SY
    {0, 3, 3, 1, 1, 1, 3, 3, 3, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 3, 2, 3, 0, 0, 0, 0, 0},  // IS
    {1, 3, 3, 1, 1, 1, 3, 3, 3, 0, 0, 1, 1, 1, 0, 1, 1, 0, 0, 3, 2, 3, 1, 1, 1, 1, 1},  // PR
    {1, 3, 3, 1, 1, 1, 3, 3, 3, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 3, 2, 3, 0, 0, 0, 0, 0},  // PO
    {1, 3, 3, 1, 1, 1, 3, 3, 3, 1, 1, 1, 1, 0, 1, 1, 1, 0, 0, 3, 2, 3, 0, 0, 0, 0, 0},  // NU
    {1, 3, 3, 1, 1, 1, 3, 3, 3, 0, 0, 1, 1, 0, 1, 1, 1, 0, 0, 3, 2, 3, 0, 0, 0, 0, 0},  // AL
    {0, 3, 3, 1, 1, 1, 3, 3, 3, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 3, 2, 3, 0, 0, 0, 0, 0},  // ID
    {0, 3, 3, 1, 1, 1, 3, 3, 3, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 3, 2, 3, 0, 0, 0, 0, 0},  // IN
    {0, 3, 3, 1, 0, 1, 3, 3, 3, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 3, 2, 3, 0, 0, 0, 0, 0},  // HY
    {0, 3, 3, 1, 0, 1, 3, 3, 3, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 3, 2, 3, 0, 0, 0, 0, 0},  // BA
    {1, 3, 3, 1, 1, 1, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 2, 3, 1, 1, 1, 1, 1},  // BB
    {0, 3, 3, 1, 1, 1, 3, 3, 3, 0, 0, 0, 0, 0, 0, 1, 1, 0, 3, 3, 2, 3, 0, 0, 0, 0, 0},  // B2
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0},  // ZW
    {1, 3, 3, 1, 1, 1, 3, 3, 3, 0, 0, 1, 1, 0, 1, 1, 1, 0, 0, 3, 2, 3, 0, 0, 0, 0, 0},  // CM
    {1, 3, 3, 1, 1, 1, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 2, 3, 1, 1, 1, 1, 1},  // WJ
    {0, 3, 3, 1, 1, 1, 3, 3, 3, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 3, 2, 3, 0, 0, 0, 1, 1},  // H2
    {0, 3, 3, 1, 1, 1, 3, 3, 3, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 3, 2, 3, 0, 0, 0, 0, 1},  // H3
    {0, 3, 3, 1, 1, 1, 3, 3, 3, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 3, 2, 3, 1, 1, 1, 1, 0},  // JL
    {0, 3, 3, 1, 1, 1, 3, 3, 3, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 3, 2, 3, 0, 0, 0, 1, 1},  // JV
    {0, 3, 3, 1, 1, 1, 3, 3, 3, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 3, 2, 3, 0, 0, 0, 0, 1},  // JT
};

// The whole table: the rows from BK on copy the JT row; the columns from BK
// on are prohibited except in the ZW row.
constexpr auto kPairs = [] {
    // Class values index both dimensions directly, so the kLB constants must number OP to JT from
    // 0 to 26 in the order of the rows above. Renumbering them would silently shift the whole
    // table.
    std::array<std::array<uint8_t, kLineBreakClassCount>, kLineBreakClassCount> t{};
    for (uint32_t r = 0; r < kLineBreakClassCount; ++r) {
        const uint32_t from = r < 27 ? r : uint32_t(kLB_JT);
        for (uint32_t c = 0; c < kLineBreakClassCount; ++c)
            t[r][c] = c < 27 ? kPairs27[from][c] : (r == kLB_ZW ? 0 : 3);
    }
    return t;
}();

constexpr auto kLatin1 = [] {
    std::array<uint8_t, 256> t{};
    // Both ends are included. Some ranges are laid down whole and then corrected by single
    // assignments, so the order of these statements matters.
    auto set = [&](uint32_t a, uint32_t b, uint8_t c) {
        for (uint32_t i = a; i <= b; ++i) t[i] = c;
    };
    set(0x00, 0x08, kLB_CM);
    t[0x09] = kLB_BA;
    t[0x0A] = kLB_LF;
    set(0x0B, 0x0C, kLB_BK);
    t[0x0D] = kLB_CR;
    set(0x0E, 0x1F, kLB_CM);
    t[0x20] = kLB_SP;
    t[0x21] = kLB_EX;
    t[0x22] = kLB_QU;
    t[0x23] = kLB_AL;
    t[0x24] = kLB_PR;
    t[0x25] = kLB_PO;
    t[0x26] = kLB_AL;
    t[0x27] = kLB_QU;
    t[0x28] = kLB_OP;
    t[0x29] = kLB_CP;
    t[0x2A] = kLB_AL;
    t[0x2B] = kLB_PR;
    t[0x2C] = kLB_IS;
    t[0x2D] = kLB_HY;
    t[0x2E] = kLB_IS;
    t[0x2F] = kLB_SY;
    set(0x30, 0x39, kLB_NU);
    set(0x3A, 0x3B, kLB_IS);
    set(0x3C, 0x3E, kLB_AL);
    t[0x3F] = kLB_EX;
    set(0x40, 0x5A, kLB_AL);
    t[0x5B] = kLB_OP;
    t[0x5C] = kLB_PR;
    t[0x5D] = kLB_CP;
    set(0x5E, 0x7A, kLB_AL);
    t[0x7B] = kLB_OP;
    t[0x7C] = kLB_BA;
    t[0x7D] = kLB_CL;
    t[0x7E] = kLB_AL;
    set(0x7F, 0x9F, kLB_CM);
    // Must follow the range 0x7F to 0x9F, which has just marked this entry as CM.
    t[0x85] = kLB_NL;
    t[0xA0] = kLB_GL;
    t[0xA1] = kLB_OP;
    t[0xA2] = kLB_PO;
    set(0xA3, 0xA5, kLB_PR);
    t[0xA6] = kLB_AL;
    set(0xA7, 0xA8, kLB_AI);
    t[0xA9] = kLB_AL;
    t[0xAA] = kLB_AI;
    t[0xAB] = kLB_QU;
    t[0xAC] = kLB_AL;
    t[0xAD] = kLB_BA;
    set(0xAE, 0xAF, kLB_AL);
    t[0xB0] = kLB_PO;
    t[0xB1] = kLB_PR;
    set(0xB2, 0xB3, kLB_AI);
    t[0xB4] = kLB_BB;
    t[0xB5] = kLB_AL;
    set(0xB6, 0xBA, kLB_AI);
    t[0xBB] = kLB_QU;
    set(0xBC, 0xBE, kLB_AI);
    t[0xBF] = kLB_OP;
    set(0xC0, 0xFF, kLB_AL);
    // This entry and 0xF7 are exceptions inside the range 0xC0 to 0xFF, so they have to be set
    // after it.
    t[0xD7] = kLB_AI;
    t[0xF7] = kLB_AI;
    return t;
}();

// Classifies the block 0x2E80 to 0x4DBF, the only range its caller sends here. The exceptions are
// tested first and all the rest is ID: 0x3041 is in the non-starter list and gives NS, while its
// neighbour 0x3042 is in no list and gives ID. The lists are searched linearly, so their order
// does not matter.
uint32_t cjkClass(uint32_t c) {
    static constexpr uint16_t kClose[] = {0x3001, 0x3002, 0x3009, 0x300B, 0x300D, 0x300F, 0x3011,
                                          0x3015, 0x3017, 0x3019, 0x301B, 0x301E, 0x301F};
    static constexpr uint16_t kOpen[] = {0x3008, 0x300A, 0x300C, 0x300E, 0x3010,
                                         0x3014, 0x3016, 0x3018, 0x301A, 0x301D};
    static constexpr uint16_t kNonStarter[] = {0x3005, 0x301C, 0x303B, 0x303C, 0x3041, 0x3043, 0x3045, 0x3047,
                                               0x3049, 0x3063, 0x3083, 0x3085, 0x3087, 0x308E, 0x3095, 0x3096,
                                               0x30A0, 0x30A1, 0x30A3, 0x30A5, 0x30A7, 0x30A9, 0x30C3, 0x30E3,
                                               0x30E5, 0x30E7, 0x30EE, 0x30F5, 0x30F6};
    auto in = [c](const auto& list) { return std::find(std::begin(list), std::end(list), c) != std::end(list); };
    if (in(kClose)) return kLB_CL;
    if (in(kOpen)) return kLB_OP;
    if (in(kNonStarter) || (c >= 0x309B && c <= 0x309E) || (c >= 0x30FB && c <= 0x30FE) ||
        (c >= 0x31F0 && c <= 0x31FF))
        return kLB_NS;
    if ((c >= 0x302A && c <= 0x302F) || c == 0x3099 || c == 0x309A) return kLB_CM;
    if (c >= 0x3248 && c <= 0x324F) return kLB_AI;
    return kLB_ID;
}

// The last range whose first code point is not above c, when c is inside it.
const unicodetables::CCodePointRange* findRange(const unicodetables::CCodePointRange* table, uint32_t count,
                                                uint32_t c) {
    const unicodetables::CCodePointRange* end = table + count;
    // upper_bound finds the first range that starts above c, so the candidate is the one before
    // it. The table must be sorted by first code point, and its ranges must not overlap.
    const unicodetables::CCodePointRange* it =
        std::upper_bound(table, end, c, [](uint32_t v, const unicodetables::CCodePointRange& r) { return v < r.first; });
    // Here c lies below the first range, or the table is empty, and there is no earlier entry to
    // step back to.
    if (it == table) return nullptr;
    --it;
    // The candidate may end before c when c falls in a gap between two ranges.
    return c <= it->last ? it : nullptr;
}

bool isSimplifiedHan(uint32_t c) {
    // Binary search needs the table in ascending order, so a new entry has to go in its sorted
    // place.
    return std::binary_search(unicodetables::kSimplifiedHan, unicodetables::kSimplifiedHan + unicodetables::kSimplifiedHanCount, c);
}

// UTF-32 to UTF-16 to UTF-8 and back one code point at a time, so that the
// n-th value belongs to the n-th code point.
bool prepare(const U32String& text, const char* function, CKPLVector<uint32_t>& codePoints) {
    // Code points are appended without clearing the vector, so callers pass in an empty one. On
    // failure a warning is reported under the name of the calling function and nothing is added.
    KPLString wide;
    KPLSysString utf8;
    if (!convertU32StringToKPLString(text, wide) || !convertKPLStringToUTF8(wide, utf8)) {
        reportWarningMessage(function, "Could not convert string from UTF32 to UTF8");
        return false;
    }
    codePoints.reserve(uint32_t(text.size()));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8.c_str());
    const unsigned char* end = p + utf8.size();
    // The end comes from the string's size and not from a terminator, so a zero code point does
    // not stop the loop. Progress depends on the decoder returning the number of bytes it used.
    while (p < end) {
        uint32_t c = 0;
        p += decodeUTF8CodePoint(c, p);
        codePoints.push_back(c);
    }
    return true;
}

}  // namespace

// Returns the raw table value, which findLineBreakOpportunities interprets. A class outside the
// table gives 3, the value for a prohibited break.
uint32_t lineBreakAction(uint32_t before, uint32_t after) noexcept {
    if (before >= kLineBreakClassCount || after >= kLineBreakClassCount) return 3;
    return kPairs[before][after];
}

// The tests run in ascending order. Only 0x100 to 0x2E7F and 0xA4D0 to 0xD7FF fall through to the
// range table at the end, so entries added there for other code points would have no effect.
uint32_t lineBreakClassOf(uint32_t c) noexcept {
    if (c <= 0xFF) return kLatin1[c];
    if (c >= 0x2E80 && c <= 0x4DBF) return cjkClass(c);
    if (c >= 0x4DC0 && c <= 0x4DFF) return kLB_AL;
    if (c >= 0x4E00 && c <= 0xA4CF) return c == 0xA015 ? kLB_NS : kLB_ID;
    if (c >= 0xD800 && c <= 0xDFFF) return kLB_SG;
    if (c >= 0xE000 && c <= 0xF8FF) return kLB_XX;
    if (c >= 0xF900 && c <= 0xFAFF) return kLB_ID;
    if (c >= 0xFB00 && c <= 0x1F0FF) return kLB_AL;
    if (c >= 0x1F100 && c <= 0x1F1FF) return kLB_AI;
    if (c >= 0x1F200 && c <= 0xE0000) return kLB_ID;
    if (c >= 0xE0001 && c <= 0xEFFFF) return kLB_CM;
    if (c >= 0xF0000) return kLB_XX;
    const unicodetables::CCodePointRange* r =
        findRange(unicodetables::kLineBreakRanges, unicodetables::kLineBreakRangeCount, c);
    // A code point in no range is reported as XX, the same class as the private use areas above.
    return r ? r->value : uint32_t(kLB_XX);
}

// A code point outside every range gives 0. The simplified Han adjustment is not made here but in
// determineScriptsForCodepoints, so the two can differ for the same character.
uint32_t scriptOf(uint32_t c) noexcept {
    const unicodetables::CCodePointRange* r =
        findRange(unicodetables::kScriptRanges, unicodetables::kScriptRangeCount, c);
    return r ? r->value : 0;
}

// Positions are code point indexes, and a break at n lies in front of code point n. The output is
// cleared before the conversion, so it is empty when the function returns false.
bool findLineBreakOpportunities(const U32String& text, CKPLVector<uint32_t>& positions) {
    positions.clear();
    CKPLVector<uint32_t> codePoints;
    if (!prepare(text, "KPL::findLineBreakOpportunities", codePoints)) return false;
    // Starting as if after an opening bracket keeps the pair table from giving a break at 0,
    // because the OP row holds only the values 3 and 4.
    uint32_t previous = kLB_OP;
    auto add = [&](uint32_t position) {
        // Only the last entry is compared. In "a b" the space adds 2, and then the pair of SP and
        // AL asks for 2 again, which is dropped here.
        if (positions.empty() || positions.back() != position) positions.push_back(position);
    };
    for (uint32_t i = 0; i < codePoints.size(); ++i) {
        const uint32_t c = lineBreakClassOf(codePoints[i]);
        switch (c) {
        // These classes add the position in front of themselves without asking the pair table. For
        // "a", line feed, "b" this gives 1, and the "b" then adds 2 because the LF row, a copy of
        // the JT row, has 0 for AL.
        case kLB_BK: case kLB_CR: case kLB_LF: case kLB_NL: case kLB_CB: case kLB_AI: case kLB_SA: case kLB_XX:
            add(i);
            break;
        // The break lies behind the space, so a trailing space gives a position equal to the
        // length of the text.
        case kLB_SP: add(i + 1); break;
        case kLB_CP: case kLB_H2: case kLB_H3: case kLB_JL: case kLB_JV: case kLB_JT: break;
        default:
            // A value of 0 allows the break directly and 1 allows it only after a space, while 3
            // and 4 add nothing. In "a-b" the pair AL, HY is 1 and adds nothing, then HY, AL is 0
            // and adds 2. In "a-1" the pair HY, NU is 1, so no break is added.
            switch (kPairs[previous][c]) {
            case 0: add(i); break;
            case 1:
                if (previous == kLB_SP) add(i);
                break;
            case 2:
                if (previous == kLB_SP) add(i - 1);
                break;
            default: break;
            }
        }
        // Runs for every class, including those that skip the pair table, so the next lookup sees
        // the direct neighbour. A space therefore hides the class that came before it.
        previous = c;
    }
    return true;
}

bool determineScriptsForCodepoints(const U32String& text, CKPLVector<uint32_t>& scripts) {
    scripts.clear();
    CKPLVector<uint32_t> codePoints;
    if (!prepare(text, "KPL::determineScriptsForCodepoints", codePoints)) return false;
    scripts.reserve(codePoints.size());
    for (uint32_t c : codePoints) scripts.push_back(scriptOf(c));
    // The adjustment is made only if the conversion kept the number of code points. Value 27
    // becomes 79 for code points in the simplified Han table, and those not listed there keep 27.
    if (scripts.size() == text.size())
        for (uint32_t i = 0; i < scripts.size(); ++i)
            if (scripts[i] == 27 && isSimplifiedHan(codePoints[i])) scripts[i] = 79;
    return true;
}

}  // namespace KPL
