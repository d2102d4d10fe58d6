#version 450
#extension GL_GOOGLE_include_directive : require
// Converts three-component colour through its look-up table, alpha left aside.

layout(input_attachment_index = 0, set = 0, binding = 0) uniform subpassInput colourInput;
layout(set = 0, binding = 2) uniform sampler2D lutSampler;

layout(location = 1) out vec4 resultColour;

#include "colourlookup.glsl"

void main() {
    vec4 c = subpassLoad(colourInput);
    resultColour = convertThree(lutSampler, c.rgb);
}
