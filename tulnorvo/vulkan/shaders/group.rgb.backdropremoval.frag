#version 450
// Removes the initial backdrop from a finished non-isolated rgb group.

layout(input_attachment_index = 0, set = 0, binding = 0) uniform subpassInput currentColourInput;
layout(input_attachment_index = 1, set = 0, binding = 1) uniform subpassInput currentAlphasAndShapeInput;
layout(input_attachment_index = 4, set = 0, binding = 4) uniform subpassInput initialBackdropColourInput;
layout(input_attachment_index = 5, set = 0, binding = 5) uniform subpassInput initialBackdropAlphasAndShapesInput;

layout(location = 2) out vec4 resultColour;
layout(location = 3) out vec4 resultAlphasAndShapes;

void main() {
    vec4 cn = subpassLoad(currentColourInput);
    vec4 current = subpassLoad(currentAlphasAndShapeInput);
    vec4 c0 = subpassLoad(initialBackdropColourInput);
    float a0 = subpassLoad(initialBackdropAlphasAndShapesInput).r;
    float aG = current.b;
    // A group that left no alpha keeps its colour (no division by zero).
    vec4 c = aG == 0.0 ? cn : cn + (cn - c0) * (a0 / aG - a0);
    resultColour = vec4(c.rgb, 0.0);
    resultAlphasAndShapes = vec4(aG, current.a, 0.0, 0.0);
}
