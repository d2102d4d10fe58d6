#version 450
// A cmyk colour per vertex, passed on unchanged.

layout(location = 0) in vec2 inPos;
layout(location = 1) in vec4 inColour;
layout(location = 0) out vec4 outColour;

void main() {
    outColour = inColour;
    gl_Position = vec4(inPos, 0.0, 1.0);
}
