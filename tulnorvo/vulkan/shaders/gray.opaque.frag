#version 450
// Opaque gray drawing: the colour as given, full alpha and shape.

layout(location = 0) in float sourceColour;
layout(location = 0) out vec4 resultColour;
layout(location = 1) out vec4 resultAlphaShapes;

void main() {
    resultColour = vec4(sourceColour, 0.0, 0.0, 0.0);
    resultAlphaShapes = vec4(1.0);
}
