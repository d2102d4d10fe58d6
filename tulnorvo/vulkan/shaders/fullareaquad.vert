#version 450
// The whole render area as 6 vertices.

void main() {
    vec2 corners[6] = vec2[6](vec2(-1.0, 1.0), vec2(1.0, 1.0), vec2(-1.0, -1.0),
                              vec2(-1.0, -1.0), vec2(1.0, 1.0), vec2(1.0, -1.0));
    gl_Position = vec4(corners[gl_VertexIndex % 6], 0.0, 1.0);
}
