// The built-in shader table: every SPIR-V module of the renderer, compiled
// from the GLSL sources beside this file at build time, sorted by name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TulnOrvo {

inline constexpr const char* kShadersPlace = "tulnorvo\\vulkan\\shaders\\shaders";

struct CVkRShaderEntry {
    const char* name;      // e.g. "commit.frag"
    const uint32_t* data;  // the module's words
    uint64_t size;         // bytes, a multiple of 4
};

extern const CVkRShaderEntry kShaderTable[];
extern const size_t kShaderTableSize;

// True with the module's words and size when the name is in the table, else
// false with null and 0. A null output pointer is error 16.
bool findShader(const char* name, const uint32_t** data, uint64_t* size);

}  // namespace TulnOrvo
