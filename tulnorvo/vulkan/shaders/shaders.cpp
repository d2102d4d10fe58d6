/*
 * Finds a shader's words by binary search, which needs the table in strcmp order.
 */
#include "shaders/shaders.h"

#include <cstring>

#include "kplerror.h"

namespace TulnOrvo {

bool findShader(const char* name, const uint32_t** data, uint64_t* size) {
    if (!data || !size) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kShadersPlace);
    *data = nullptr;
    *size = 0;
    if (!name) return false;
    // The range is half open: high is already excluded, so an empty table skips the loop and mid
    // stays a valid index.
    size_t low = 0, high = kShaderTableSize;
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        const int order = std::strcmp(kShaderTable[mid].name, name);
        if (order == 0) {
            *data = kShaderTable[mid].data;
            *size = kShaderTable[mid].size;
            return true;
        }
        if (order < 0)
            low = mid + 1;
        else
            high = mid;
    }
    return false;
}

}  // namespace TulnOrvo
