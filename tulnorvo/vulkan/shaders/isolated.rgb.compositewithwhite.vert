#version 450
// The whole render area for compositing an isolated rgb result over white; the
// colour passed on is 0 (the fragment stage reads the attachments).

layout(location = 0) in vec3 inPos;
layout(location = 0) out vec3 outColour;

void main() {
    vec2 corners[6] = vec2[6](vec2(-1.0, 1.0), vec2(1.0, 1.0), vec2(-1.0, -1.0),
                              vec2(-1.0, -1.0), vec2(1.0, 1.0), vec2(1.0, -1.0));
    outColour = vec3(0.0);
    gl_Position = vec4(corners[gl_VertexIndex % 6], 0.0, 1.0);
}
