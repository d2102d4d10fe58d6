#version 450
// A non-isolated group starts from its parent's colour, alpha and shape, with
// no group alpha or shape of its own.

layout(input_attachment_index = 4, set = 0, binding = 4) uniform subpassInput backdropColourInput;
layout(input_attachment_index = 5, set = 0, binding = 5) uniform subpassInput backdropAlphaShapesInput;

layout(location = 0) out vec4 resultColour;
layout(location = 1) out vec4 resultGroupAlphaShapes;

void main() {
    vec4 backdrop = subpassLoad(backdropAlphaShapesInput);
    resultColour = subpassLoad(backdropColourInput);
    resultGroupAlphaShapes = vec4(backdrop.r, backdrop.g, 0.0, 0.0);
}
