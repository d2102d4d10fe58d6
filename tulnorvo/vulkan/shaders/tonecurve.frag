#version 450
#extension GL_GOOGLE_include_directive : require
// Each component through its own tone curve.

layout(input_attachment_index = 0, set = 0, binding = 0) uniform subpassInput inputImage;
layout(set = 0, binding = 1) uniform sampler2D toneCurveA;
layout(set = 0, binding = 2) uniform sampler2D toneCurveB;
layout(set = 0, binding = 3) uniform sampler2D toneCurveC;
layout(set = 0, binding = 4) uniform sampler2D toneCurveD;

layout(push_constant) uniform Dimensions {
    uint a;
    uint b;
    uint c;
    uint d;
} dimensions;

layout(location = 0) out vec4 resultColour;

#include "transfer.glsl"

void main() {
    vec4 v = subpassLoad(inputImage);
    resultColour = vec4(lookUpTable(toneCurveA, dimensions.a, v.r), lookUpTable(toneCurveB, dimensions.b, v.g),
                        lookUpTable(toneCurveC, dimensions.c, v.b), lookUpTable(toneCurveD, dimensions.d, v.a));
}
