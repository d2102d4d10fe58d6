#version 450
// A quad from two pushed corners, after the fragment stage's 16 bytes.

layout(push_constant) uniform Quad {
    layout(offset = 16) float x1;
    float y1;
    float x2;
    float y2;
} inQuad;

void main() {
    vec2 corners[6] = vec2[6](vec2(inQuad.x1, inQuad.y2), vec2(inQuad.x2, inQuad.y2), vec2(inQuad.x1, inQuad.y1),
                              vec2(inQuad.x1, inQuad.y1), vec2(inQuad.x2, inQuad.y2), vec2(inQuad.x2, inQuad.y1));
    gl_Position = vec4(corners[gl_VertexIndex % 6], 0.0, 1.0);
}
