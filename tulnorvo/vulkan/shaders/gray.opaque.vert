#version 450
// A pushed gray colour for opaque drawing: the fragment stage has no push constants.
// (tx, ty) moves a cached shape to another place.

layout(push_constant) uniform Params {
    float g;
    float tx;
    float ty;
} inParams;

layout(location = 0) in vec2 inPos;
layout(location = 0) out float outColour;

void main() {
    outColour = inParams.g;
    gl_Position = vec4(inPos + vec2(inParams.tx, inParams.ty), 0.0, 1.0);
}
