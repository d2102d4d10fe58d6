// Text analysis of UTF-32 text: line-break opportunities after the Unicode
// line breaking algorithm with its example pair table, and a script number
// per code point after the Unicode Script property (79 for simplified
// Chinese characters).
//
// Both clear their output first and answer false only when the text cannot
// be converted (a surrogate code point or a value above U+10FFFF), after the
// warning "Could not convert string from UTF32 to UTF8"; an empty text gives
// an empty output and true. Out of memory raises. No state: any thread.
#pragma once

#include <cstdint>

#include "kplstring.h"
#include "kplvector.h"

namespace KPL {

// Line-break classes, in pair-table order.
enum ELineBreakClass : uint32_t {
    kLB_OP, kLB_CL, kLB_CP, kLB_QU, kLB_GL, kLB_NS, kLB_EX, kLB_SY, kLB_IS, kLB_PR,
    kLB_PO, kLB_NU, kLB_AL, kLB_ID, kLB_IN, kLB_HY, kLB_BA, kLB_BB, kLB_B2, kLB_ZW,
    kLB_CM, kLB_WJ, kLB_H2, kLB_H3, kLB_JL, kLB_JV, kLB_JT, kLB_BK, kLB_CR, kLB_LF,
    kLB_NL, kLB_SG, kLB_SP, kLB_CB, kLB_AI, kLB_SA, kLB_XX,
    kLineBreakClassCount
};

// Positions (code point indices) where a line may begin, n meaning after the
// last one; in the order found, repeats of the previous position dropped.
bool findLineBreakOpportunities(const U32String& text, CKPLVector<uint32_t>& positions);
// One script number per code point (0 for none of its own).
bool determineScriptsForCodepoints(const U32String& text, CKPLVector<uint32_t>& scripts);

// The class and the script number of one code point.
uint32_t lineBreakClassOf(uint32_t codePoint) noexcept;
uint32_t scriptOf(uint32_t codePoint) noexcept;
// The pair-table action before -> after: 0 direct, 1 indirect, 2 combining
// indirect, 3 prohibited, 4 combining prohibited.
uint32_t lineBreakAction(uint32_t before, uint32_t after) noexcept;

}  // namespace KPL
