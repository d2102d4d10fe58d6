#version 450
// Copies the colour and alpha/shape attachments into the scratch pair.

layout(input_attachment_index = 0, set = 0, binding = 0) uniform subpassInput colourInput;
layout(input_attachment_index = 1, set = 0, binding = 1) uniform subpassInput alphasAndShapesInput;

layout(location = 2) out vec4 resultColour;
layout(location = 3) out vec4 resultAlphasAndShapes;

void main() {
    resultColour = subpassLoad(colourInput);
    resultAlphasAndShapes = subpassLoad(alphasAndShapesInput);
}
