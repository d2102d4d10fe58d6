#version 450
// A pushed rgb colour for transparent drawing: the vertex range follows the fragment stage's 32 bytes.
// (tx, ty) moves a cached shape to another place.

layout(push_constant) uniform Params {
    layout(offset = 32) float r;
    float g;
    float b;
    float tx;
    float ty;
} inParams;

layout(location = 0) in vec2 inPos;
layout(location = 0) out vec3 outColour;

void main() {
    outColour = vec3(inParams.r, inParams.g, inParams.b);
    gl_Position = vec4(inPos + vec2(inParams.tx, inParams.ty), 0.0, 1.0);
}
