#version 450
// An isolated rgb result composited over white.

layout(input_attachment_index = 0, set = 0, binding = 0) uniform subpassInput backdropColourInput;
layout(input_attachment_index = 1, set = 0, binding = 1) uniform subpassInput backdropAlphaShapeInput;

layout(location = 2) out vec4 resultColour;

void main() {
    float alpha = subpassLoad(backdropAlphaShapeInput).r;
    vec4 c = subpassLoad(backdropColourInput) * alpha + (1.0 - alpha);
    resultColour = vec4(c.rgb, 0.0);
}
