#version 450
#extension GL_GOOGLE_include_directive : require
// A gray luminosity soft mask: the mask group over white, its luminosity
// through the transfer table.

layout(input_attachment_index = 0, set = 0, binding = 0) uniform subpassInput groupColourInput;
layout(input_attachment_index = 1, set = 0, binding = 1) uniform subpassInput groupAlphaShapesInput;
layout(set = 0, binding = 3) uniform sampler2D transferSampler;

layout(push_constant) uniform Width {
    uint value;
} width;

layout(location = 2) out float result;

#include "transfer.glsl"

void main() {
    float alpha = subpassLoad(groupAlphaShapesInput).r;
    vec4 c = subpassLoad(groupColourInput) * alpha + (1.0 - alpha);
    float v = c.r;
    result = lookUpTable(transferSampler, width.value, v);
}
