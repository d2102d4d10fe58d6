// Fonts for form fields and CJK text: the widths arrays of the built-in
// composite-font descriptions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kplobject.h"
#include "pdfobjects.h"

namespace KPL {

// One entry of a widths table: a CID range and its width in thousandths of the em.
struct CIDWidthEntry {
    int32_t first;
    int32_t last;
    float width;
};

// The W array of a widths table (entries in ascending CID order): runs of
// single CIDs one apart as "c [w1 w2 ...]" with at most 20 widths, other
// entries as "first last w"; widths rounded half up. Null for a null factory
// or table.
shared_ptr<TulnOrvo::IPDFArray> makeCIDWidthsArray(IKPLClassFactory* factory, const CIDWidthEntry* table,
                                                   size_t count);

}  // namespace KPL
