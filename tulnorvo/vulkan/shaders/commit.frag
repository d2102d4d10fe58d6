#version 450
// Copies the scratch pair into the colour and alpha/shape attachments.

layout(input_attachment_index = 2, set = 0, binding = 2) uniform subpassInput scratchColourInput;
layout(input_attachment_index = 3, set = 0, binding = 3) uniform subpassInput scratchAlphasAndShapesInput;

layout(location = 0) out vec4 resultColour;
layout(location = 1) out vec4 resultAlphasAndShapes;

void main() {
    resultColour = subpassLoad(scratchColourInput);
    resultAlphasAndShapes = subpassLoad(scratchAlphasAndShapesInput);
}
