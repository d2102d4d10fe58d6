#version 450
// A gray colour per vertex, passed on unchanged.

layout(location = 0) in vec2 inPos;
layout(location = 1) in float inColour;
layout(location = 0) out float outColour;

void main() {
    outColour = inColour;
    gl_Position = vec4(inPos, 0.0, 1.0);
}
