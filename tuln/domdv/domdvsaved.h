// The interpreter's saved chain as the state stack reads it: graphics-state
// copies and clip-save records (negative serial) share its first fields.
#pragma once

#include <cstdint>

#include "graphics.h"

namespace TulnOrvo {

inline int32_t domdvSerialOf(const void* e) { return *static_cast<const int32_t*>(e); }
inline const void* domdvSavedOf(const void* e) {
    return gsIsClipEntry(e) ? static_cast<const GsClipEntry*>(e)->saved : static_cast<const GsState*>(e)->saved;
}
inline int32_t domdvLevelOf(const void* e) {
    return int32_t(gsIsClipEntry(e) ? static_cast<const GsClipEntry*>(e)->nesting
                                    : static_cast<const GsState*>(e)->nesting);
}
// The first element from e on that is a graphics state, not a clip-save
// record; null when the chain ends first.
inline const GsState* domdvRealGState(const void* e) {
    while (e && gsIsClipEntry(e)) e = static_cast<const GsClipEntry*>(e)->saved;
    return static_cast<const GsState*>(e);
}

}  // namespace TulnOrvo
