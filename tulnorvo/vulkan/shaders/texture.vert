#version 450
// Triangles with a texture coordinate per vertex.

layout(location = 0) in vec2 inPos;
layout(location = 1) in vec2 textureCoordinate;
layout(location = 0) out vec2 outTextureCoordinate;

void main() {
    outTextureCoordinate = textureCoordinate;
    gl_Position = vec4(inPos, 0.0, 1.0);
}
