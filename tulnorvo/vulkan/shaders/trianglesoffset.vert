#version 450
// Triangles in clip coordinates moved by a pushed offset (a cached shape drawn elsewhere).

layout(push_constant) uniform Offset {
    float tx;
    float ty;
} inOffset;

layout(location = 0) in vec2 inPos;

void main() {
    gl_Position = vec4(inPos + vec2(inOffset.tx, inOffset.ty), 0.0, 1.0);
}
