#version 450
#extension GL_GOOGLE_include_directive : require
// Converts four-component colour through its look-up table: composited over white
// with its alpha first, un-composited after (a pixel without alpha keeps the
// converted white).

layout(input_attachment_index = 0, set = 0, binding = 0) uniform subpassInput colourInput;
layout(input_attachment_index = 1, set = 0, binding = 1) uniform subpassInput alphaShapeInput;
layout(set = 0, binding = 3) uniform sampler2D lutSampler;

layout(location = 2) out vec4 resultColour;

#include "colourlookup.glsl"

void main() {
    float alpha = subpassLoad(alphaShapeInput).r;
    vec4 c = subpassLoad(colourInput) * alpha + (1.0 - alpha);
    vec4 converted = convertFour(lutSampler, c);
    if (alpha > 0.0) converted = (converted - (1.0 - alpha)) / alpha;
    resultColour = converted;
}
