#version 450
// An isolated group starts white and empty.

layout(location = 0) out vec4 resultColour;
layout(location = 1) out vec4 resultGroupAlphaShapes;

void main() {
    resultColour = vec4(1.0);
    resultGroupAlphaShapes = vec4(0.0);
}
