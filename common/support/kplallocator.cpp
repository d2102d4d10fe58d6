/*
 * Wraps malloc, realloc and free, raising a size of zero to one byte.
 */
#include "kplallocator.h"

#include <cstdlib>

namespace KPL {

void* kplMalloc(size_t bytes) noexcept { return std::malloc(bytes ? bytes : 1); }
void* kplRealloc(void* block, size_t bytes) noexcept { return std::realloc(block, bytes ? bytes : 1); }
void kplFree(void* block) noexcept { std::free(block); }

}  // namespace KPL
