#version 450
// Triangles whose positions are already clip coordinates.

layout(location = 0) in vec2 inPos;

void main() {
    gl_Position = vec4(inPos, 0.0, 1.0);
}
