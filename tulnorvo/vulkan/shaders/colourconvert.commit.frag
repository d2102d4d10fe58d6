#version 450
// Commits the converted colour from attachment 2 into attachment 0.

layout(input_attachment_index = 2, set = 0, binding = 2) uniform subpassInput scratchColourInput;

layout(location = 0) out vec4 resultColour;

void main() {
    resultColour = subpassLoad(scratchColourInput);
}
