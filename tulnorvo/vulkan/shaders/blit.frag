#version 450
// Copies attachment 0.

layout(input_attachment_index = 0, set = 0, binding = 0) uniform subpassInput inputImage;

layout(location = 0) out vec4 resultColour;

void main() {
    resultColour = subpassLoad(inputImage);
}
