#version 450
// One output pixel as the mean of its n x n block of the anti-aliased image.

layout(location = 0) in vec2 textureCoordinate;
layout(set = 0, binding = 1) uniform sampler2D colourSampler;

layout(push_constant) uniform ShaderDownsampleInfo {
    int outputWidth;
    int outputHeight;
    int numSamplesPerDimension;
} downsampleInfo;

layout(location = 0) out vec4 resultColour;

void main() {
    int n = max(downsampleInfo.numSamplesPerDimension, 1);
    ivec2 outputPixel = ivec2(int(textureCoordinate.x * float(downsampleInfo.outputWidth)),
                              int(textureCoordinate.y * float(downsampleInfo.outputHeight)));
    ivec2 origin = outputPixel * n;
    vec4 sum = vec4(0.0);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) sum += texelFetch(colourSampler, origin + ivec2(x, y), 0);
    resultColour = sum / float(n * n);
}
