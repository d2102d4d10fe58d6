#version 450
// The whole render area as 6 vertices, with texture coordinates 0 to 1 across it.

layout(location = 0) out vec2 outTextureCoordinate;

void main() {
    vec2 corners[6] = vec2[6](vec2(-1.0, 1.0), vec2(1.0, 1.0), vec2(-1.0, -1.0),
                              vec2(-1.0, -1.0), vec2(1.0, 1.0), vec2(1.0, -1.0));
    vec2 corner = corners[gl_VertexIndex % 6];
    outTextureCoordinate = corner * 0.5 + 0.5;
    gl_Position = vec4(corner, 0.0, 1.0);
}
