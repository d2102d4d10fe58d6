#version 450
// Commits the backdrop-removed group from the scratch pair.

layout(input_attachment_index = 2, set = 0, binding = 2) uniform subpassInput scratchColourInput;
layout(input_attachment_index = 3, set = 0, binding = 3) uniform subpassInput scratchAlphasAndShapesInput;

layout(location = 0) out vec4 resultColour;
layout(location = 1) out vec4 resultAlphasAndShapes;

void main() {
    resultColour = subpassLoad(scratchColourInput);
    resultAlphasAndShapes = subpassLoad(scratchAlphasAndShapesInput);
}
