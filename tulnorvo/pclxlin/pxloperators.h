// The PCL XL operator table: every operator tag the dispatcher knows, with
// its name ("ePO" and the operator's name; messages use the part after the
// prefix) and its flag (0 for the session and page structure operators,
// which executed user streams may not run).
#pragma once

#include <cstddef>
#include <cstdint>

namespace TulnOrvo {

struct CPxlOperatorEntry {
    const char* name;
    uint32_t tag;
    uint32_t flag;
};

// The table in tag order.
const CPxlOperatorEntry* getPxlOperatorTable(size_t& count);
// The entry of the tag, null when the tag is no operator of the table.
const CPxlOperatorEntry* findPxlOperator(uint32_t tag);
// The operator's name without its prefix ("BeginPage").
inline const char* pxlOperatorName(const CPxlOperatorEntry& entry) { return entry.name + 3; }

}  // namespace TulnOrvo
