#version 450
// Merges four tints into a colour: each tint t_i with its pushed colour
// scales the colour by 1 - (1 - colour_i) * (1 - t_i), in the order 0 to 3.

layout(input_attachment_index = 1, set = 0, binding = 1) uniform subpassInput colourInput;
layout(input_attachment_index = 2, set = 0, binding = 2) uniform subpassInput tintInput;

layout(push_constant) uniform MergeColourInfo {
    vec4 colours[4];
} mergeColourInfo;

layout(location = 0) out vec4 resultColour;

void main() {
    vec4 c = subpassLoad(colourInput);
    vec4 tint = subpassLoad(tintInput);
    for (int i = 0; i < 4; ++i) c *= 1.0 - (1.0 - mergeColourInfo.colours[i]) * (1.0 - tint[i]);
    resultColour = c;
}
