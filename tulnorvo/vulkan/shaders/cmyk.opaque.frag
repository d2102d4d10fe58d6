#version 450
// Opaque cmyk drawing: the colour as given, full alpha and shape.

layout(location = 0) in vec4 sourceColour;
layout(location = 0) out vec4 resultColour;
layout(location = 1) out vec4 resultAlphaShapes;

void main() {
    resultColour = sourceColour;
    resultAlphaShapes = vec4(1.0);
}
