#version 450
// Commits the scratch alpha/shape of a rgb knockout group into attachment 1.

layout(input_attachment_index = 3, set = 0, binding = 3) uniform subpassInput scratchAlphasAndShapesInput;

layout(location = 1) out vec4 resultGroupAlphaShape;

void main() {
    resultGroupAlphaShape = subpassLoad(scratchAlphasAndShapesInput);
}
