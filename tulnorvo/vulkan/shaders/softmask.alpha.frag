#version 450
#extension GL_GOOGLE_include_directive : require
// An alpha soft mask: the mask group's alpha through the transfer table.

layout(input_attachment_index = 1, set = 0, binding = 1) uniform subpassInput groupAlphaShapesInput;
layout(set = 0, binding = 3) uniform sampler2D transferSampler;

layout(push_constant) uniform Width {
    uint value;
} width;

layout(location = 2) out float result;

#include "transfer.glsl"

void main() {
    result = lookUpTable(transferSampler, width.value, subpassLoad(groupAlphaShapesInput).r);
}
