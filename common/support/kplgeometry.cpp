/*
 * Reports bad geometry arguments as a KPL error carrying the caller's line.
 */
#include "kplgeometry.h"

#include "kplerror.h"

namespace KPL::detail {

void throwGeometryArgumentError(int line) {
    throwKPLError(KPL_ERR_BAD_ARGUMENTS, "common\\export\\kplgeometry", line);
}

}  // namespace KPL::detail
