#version 450
// The template of the 432 transparency modules, compiled once for every
//   FAMILY  0 isolated, 1 group (non-isolated), 2 group.knockout
//   CS      1 gray, 3 rgb, 4 cmyk (colour components)
//   VARIANT 0 source colour from the vertex stage, 1 texture, 2 composite
//   BLEND   1 normal ... 16 luminosity
// Colours are additive (CMYK stored as 1 - ink); alpha/shape attachments hold
// (alpha, shape, group alpha, group shape).

#if CS == 1
#define CT float
#define SWIZ r
#elif CS == 3
#define CT vec3
#define SWIZ rgb
#else
#define CT vec4
#define SWIZ rgba
#endif

// --- Inputs ---------------------------------------------------------------------

#if VARIANT == 2
// Composite: the finished group is read from attachments.
#if FAMILY == 0
layout(input_attachment_index = 0, set = 0, binding = 0) uniform subpassInput backdropColourInput;
layout(input_attachment_index = 1, set = 0, binding = 1) uniform subpassInput backdropAlphaShapesInput;
layout(input_attachment_index = 2, set = 0, binding = 2) uniform subpassInput softMaskInput;
layout(input_attachment_index = 3, set = 0, binding = 3) uniform subpassInput sourceColourInput;
layout(input_attachment_index = 4, set = 0, binding = 4) uniform subpassInput sourceAlphaShapesInput;
layout(location = 5) out vec4 resultColour;
layout(location = 6) out vec4 resultAlphaShape;
#elif FAMILY == 1
layout(input_attachment_index = 0, set = 0, binding = 0) uniform subpassInput backdropColourInput;
layout(input_attachment_index = 1, set = 0, binding = 1) uniform subpassInput backdropAlphaShapesInput;
layout(input_attachment_index = 2, set = 0, binding = 2) uniform subpassInput initialBackdropAlphaInput;
layout(input_attachment_index = 3, set = 0, binding = 3) uniform subpassInput softMaskInput;
layout(input_attachment_index = 4, set = 0, binding = 4) uniform subpassInput sourceColourInput;
layout(input_attachment_index = 5, set = 0, binding = 5) uniform subpassInput sourceAlphaShapesInput;
layout(location = 0) out vec4 resultColour;
layout(location = 1) out vec4 resultAlphaShape;
#else
layout(input_attachment_index = 0, set = 0, binding = 0) uniform subpassInput backdropColourInput;
layout(input_attachment_index = 1, set = 0, binding = 1) uniform subpassInput backdropAlphaShapesInput;
layout(input_attachment_index = 2, set = 0, binding = 2) uniform subpassInput initialBackdropColourInput;
layout(input_attachment_index = 3, set = 0, binding = 3) uniform subpassInput initialBackdropAlphaInput;
layout(input_attachment_index = 4, set = 0, binding = 4) uniform subpassInput softMaskInput;
layout(input_attachment_index = 5, set = 0, binding = 5) uniform subpassInput sourceColourInput;
layout(input_attachment_index = 6, set = 0, binding = 6) uniform subpassInput sourceAlphaShapesInput;
layout(location = 0) out vec4 resultColour;
layout(location = 1) out vec4 resultAlphaShape;
#endif

#else
// Drawing into the scratch pair of a pass.
layout(input_attachment_index = 0, set = 0, binding = 0) uniform subpassInput backdropColourInput;
layout(input_attachment_index = 1, set = 0, binding = 1) uniform subpassInput backdropAlphaShapesInput;
#if FAMILY == 0
layout(input_attachment_index = 4, set = 0, binding = 4) uniform subpassInput softMaskInput;
#define SAMPLER_BASE 5
#elif FAMILY == 1
layout(input_attachment_index = 5, set = 0, binding = 5) uniform subpassInput initialBackdropAlphaInput;
layout(input_attachment_index = 6, set = 0, binding = 6) uniform subpassInput softMaskInput;
#define SAMPLER_BASE 7
#else
layout(input_attachment_index = 4, set = 0, binding = 4) uniform subpassInput initialBackdropColourInput;
layout(input_attachment_index = 5, set = 0, binding = 5) uniform subpassInput initialBackdropAlphaShapeInput;
layout(input_attachment_index = 6, set = 0, binding = 6) uniform subpassInput softMaskInput;
#define SAMPLER_BASE 7
#endif
#if VARIANT == 1
layout(set = 0, binding = SAMPLER_BASE) uniform sampler2D colourSampler;
layout(set = 0, binding = SAMPLER_BASE + 1) uniform sampler2D alphaShapeSampler;
#else
layout(location = 0) in CT sourceColour;
#endif
layout(location = 2) out vec4 resultColour;
layout(location = 3) out vec4 resultAlphaShape;
#endif

#if VARIANT == 1
layout(push_constant) uniform ImageParams {
    float sourceAlpha;
    float sourceShape;
    int alphaIsShape;
    float overprintMask[4];
    float dummy;
    float imageMatrix[6];
    float maskMatrix[6];
    uint imageWidth;
    uint imageHeight;
    uint maskWidth;
    uint maskHeight;
} imageParams;
#define PARAMS imageParams
#else
layout(push_constant) uniform TransParams {
    float sourceAlpha;
    float sourceShape;
    int alphaIsShape;
    float overprintMask[4];
} transParams;
#define PARAMS transParams
#endif

// --- Blend functions ------------------------------------------------------------

float lum(vec3 c) {
    return dot(c, vec3(0.3, 0.59, 0.11));
}

vec3 clipColour(vec3 c) {
    float l = lum(c);
    float n = min(min(c.r, c.g), c.b);
    float x = max(max(c.r, c.g), c.b);
    // Equal components (l = n or l = x) need no clipping and must not divide by 0.
    if (n < 0.0 && l > n) c = l + (c - l) * l / (l - n);
    if (x > 1.0 && x > l) c = l + (c - l) * (1.0 - l) / (x - l);
    return c;
}

vec3 setLum(vec3 c, float l) {
    return clipColour(c + (l - lum(c)));
}

float sat(vec3 c) {
    return max(max(c.r, c.g), c.b) - min(min(c.r, c.g), c.b);
}

// The smallest component becomes 0, the largest s, the middle one in proportion.
vec3 setSat(vec3 c, float s) {
    float n = min(min(c.r, c.g), c.b);
    float x = max(max(c.r, c.g), c.b);
    if (x > n) return (c - n) * s / (x - n);
    return vec3(0.0);
}

float softLightD(float x) {
    return x <= 0.25 ? ((16.0 * x - 12.0) * x + 4.0) * x : sqrt(x);
}

float blendSeparable(float b, float s) {
#if BLEND == 1
    return s;
#elif BLEND == 2
    return b * s;
#elif BLEND == 3
    return b + s - b * s;
#elif BLEND == 4
    // Overlay is hard light with the operands exchanged.
    float t = 2.0 * b;
    return b <= 0.5 ? s * t : s + (t - 1.0) - s * (t - 1.0);
#elif BLEND == 5
    return s <= 0.5 ? b - (1.0 - 2.0 * s) * b * (1.0 - b) : b + (2.0 * s - 1.0) * (softLightD(b) - b);
#elif BLEND == 6
    float t = 2.0 * s;
    return s <= 0.5 ? b * t : b + (t - 1.0) - b * (t - 1.0);
#elif BLEND == 7
    if (b == 0.0) return 0.0;
    if (b >= 1.0 - s) return 1.0;
    return b / (1.0 - s);
#elif BLEND == 8
    if (b == 1.0) return 1.0;
    if (1.0 - b >= s) return 0.0;
    return 1.0 - (1.0 - b) / s;
#elif BLEND == 9
    return min(b, s);
#elif BLEND == 10
    return max(b, s);
#elif BLEND == 11
    return abs(b - s);
#elif BLEND == 12
    return b + s - 2.0 * b * s;
#else
    return s;
#endif
}

#if BLEND >= 13
vec3 blendNonSeparable(vec3 b, vec3 s) {
#if BLEND == 13
    return setLum(setSat(s, sat(b)), lum(b));
#elif BLEND == 14
    return setLum(setSat(b, sat(s)), lum(b));
#elif BLEND == 15
    return setLum(s, lum(b));
#else
    return setLum(b, lum(s));
#endif
}
#endif

CT blend(CT b, CT s) {
#if BLEND <= 12
#if CS == 1
    return blendSeparable(b, s);
#else
    CT r;
    for (int i = 0; i < CS; ++i) r[i] = blendSeparable(b[i], s[i]);
    return r;
#endif
#else
#if CS == 1
    // Gray expanded to (g, g, g) has no saturation and its own luminosity, so
    // the result is the source for luminosity and the backdrop otherwise.
#if BLEND == 16
    return s;
#else
    return b;
#endif
#elif CS == 3
    return blendNonSeparable(b, s);
#else
    // Black comes from the source for luminosity, from the backdrop otherwise.
#if BLEND == 16
    return vec4(blendNonSeparable(b.rgb, s.rgb), s.a);
#else
    return vec4(blendNonSeparable(b.rgb, s.rgb), b.a);
#endif
#endif
#endif
}

vec4 widen(CT c) {
#if CS == 1
    return vec4(c, 0.0, 0.0, 0.0);
#elif CS == 3
    return vec4(c, 0.0);
#else
    return c;
#endif
}

float unionOf(float a, float b) {
    return a + b - a * b;
}

// --- Compositing ----------------------------------------------------------------

void main() {
    CT cb = CT(subpassLoad(backdropColourInput).SWIZ);
    vec4 backdropAS = subpassLoad(backdropAlphaShapesInput);
    float m = subpassLoad(softMaskInput).r;

#if VARIANT == 0
    CT cs = sourceColour;
    float alphaJ = 1.0;
    float shapeJ = 1.0;
#elif VARIANT == 1
    vec2 p = gl_FragCoord.xy;
    vec2 ip = vec2(PARAMS.imageMatrix[0] * p.x + PARAMS.imageMatrix[2] * p.y + PARAMS.imageMatrix[4],
                   PARAMS.imageMatrix[1] * p.x + PARAMS.imageMatrix[3] * p.y + PARAMS.imageMatrix[5]);
    vec2 mp = vec2(PARAMS.maskMatrix[0] * p.x + PARAMS.maskMatrix[2] * p.y + PARAMS.maskMatrix[4],
                   PARAMS.maskMatrix[1] * p.x + PARAMS.maskMatrix[3] * p.y + PARAMS.maskMatrix[5]);
    ivec2 it = clamp(ivec2(floor(ip)), ivec2(0), ivec2(PARAMS.imageWidth, PARAMS.imageHeight) - 1);
    ivec2 mt = clamp(ivec2(floor(mp)), ivec2(0), ivec2(PARAMS.maskWidth, PARAMS.maskHeight) - 1);
    CT cs = CT(texelFetch(colourSampler, it, 0).SWIZ);
    vec4 sourceAS = texelFetch(alphaShapeSampler, mt, 0);
    float alphaJ = sourceAS.r;
    float shapeJ = sourceAS.g;
#else
    CT cs = CT(subpassLoad(sourceColourInput).SWIZ);
    vec4 sourceAS = subpassLoad(sourceAlphaShapesInput);
    float alphaJ = sourceAS.r;
    float shapeJ = sourceAS.g;
#endif

    float qM = PARAMS.alphaIsShape == 0 ? m : 1.0;
    float fM = PARAMS.alphaIsShape == 0 ? 1.0 : m;
    float fS = shapeJ * fM * PARAMS.sourceShape;
    float aS = alphaJ * fM * qM * PARAMS.sourceShape * PARAMS.sourceAlpha;

#if FAMILY == 2
    CT c0 = CT(subpassLoad(initialBackdropColourInput).SWIZ);
#if VARIANT == 2
    float a0 = subpassLoad(initialBackdropAlphaInput).r;
#else
    float a0 = subpassLoad(initialBackdropAlphaShapeInput).r;
#endif
    CT blendBackdrop = c0;
#else
    CT blendBackdrop = cb;
#endif

    CT B = blend(blendBackdrop, cs);
#if CS == 4
    // Components outside the overprint mask keep the backdrop.
    vec4 o = vec4(PARAMS.overprintMask[0], PARAMS.overprintMask[1], PARAMS.overprintMask[2],
                  PARAMS.overprintMask[3]);
    B = B * o + blendBackdrop * (1.0 - o);
#endif

    float ab = backdropAS.r;
#if FAMILY == 0
    float f = unionOf(backdropAS.g, fS);
    float a = unionOf(ab, aS);
    CT c = CT(1.0);
    if (a != 0.0) {
        float r = aS / a;
        c = (1.0 - r) * cb + r * ((1.0 - ab) * cs + ab * B);
    }
    resultColour = widen(c);
    resultAlphaShape = vec4(a, f, 0.0, 0.0);
#elif FAMILY == 1
    float a0 = subpassLoad(initialBackdropAlphaInput).r;
    float fG = unionOf(backdropAS.a, fS);
    float aG = unionOf(backdropAS.b, aS);
    float aI = unionOf(a0, aG);
    CT c = CT(1.0);
    if (aI != 0.0) {
        float r = aS / aI;
        c = (1.0 - r) * cb + r * ((1.0 - ab) * cs + ab * B);
    }
    resultColour = widen(c);
    resultAlphaShape = vec4(aI, 1.0, aG, fG);
#else
    // The knockout group's initial alpha is 0.
    float fG = unionOf(backdropAS.a, fS);
    float aG = (1.0 - fS) * backdropAS.b + aS;
    float aI = unionOf(a0, aG);
    CT cT = (fS - aS) * a0 * c0 + aS * ((1.0 - a0) * cs + a0 * B);
    CT c = CT(1.0);
    if (aI != 0.0) c = ((1.0 - fS) * ab * cb + cT) / aI;
    resultColour = widen(c);
    resultAlphaShape = vec4(aI, 1.0, aG, fG);
#endif
}
