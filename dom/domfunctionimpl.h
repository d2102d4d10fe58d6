// Registration of the function classes, and what they share.
#pragma once

#include "domfunction.h"
#include "kplcache.h"

namespace KPL {

// Functions nest (stitching and grouping hold sub-functions) at most this deep.
inline constexpr uint32_t kMaxFunctionNesting = 64;

using CFunctionValueCache = CKPLCache<CKPLVector<float, 1>>;

// The nesting depth of a function made here (1 for a leaf), 1 for others.
uint32_t functionDepth(const IDOMFunction* f);

void registerFunctionClasses(IKPLClassFactory* factory);
void registerCalculatorFunctionClass(IKPLClassFactory* factory);

}  // namespace KPL
