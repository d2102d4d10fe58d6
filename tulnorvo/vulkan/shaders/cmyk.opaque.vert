#version 450
// A pushed cmyk colour for opaque drawing: the fragment stage has no push constants.
// (tx, ty) moves a cached shape to another place.

layout(push_constant) uniform Params {
    float c;
    float m;
    float y;
    float k;
    float tx;
    float ty;
} inParams;

layout(location = 0) in vec2 inPos;
layout(location = 0) out vec4 outColour;

void main() {
    outColour = vec4(inParams.c, inParams.m, inParams.y, inParams.k);
    gl_Position = vec4(inPos + vec2(inParams.tx, inParams.ty), 0.0, 1.0);
}
