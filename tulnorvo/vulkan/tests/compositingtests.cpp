// The transparency modules on the GPU against a CPU reference of the
// compositing formulas: for every family, colour space, variant and blend
// mode, a draw over a table of (backdrop, source, alpha, shape, mask) values
// read back and compared within one step at 8 bits and four at 16 bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "shaderrig.h"

using namespace TulnOrvo;
using namespace VornTest;

namespace {

// Modes run along x first, four regions to a row. The 16 rows of a region are split again into
// four bands of four rows, one per entry of kParams.
constexpr uint32_t kRegion = 16;                  // one blend mode per 16 x 16 region
constexpr uint32_t kSize = 4 * kRegion;           // 16 regions
constexpr uint32_t kPixels = kSize * kSize;

// --- The CPU reference ---------------------------------------------------------

using Colour = std::array<double, 4>;

// Inputs of one pixel as fractions from 0 to 1. The defaults aJ = fJ = 1 describe a source of full
// alpha and shape, and plain draws keep them except where the test plants an empty pixel.
struct CPixel {
    Colour cb{}, cs{}, c0{};
    double ab[4]{};  // backdrop alpha, shape, group alpha, group shape
    double aJ = 1, fJ = 1, m = 1, a0 = 0;
};

// Copied byte for byte into the push constant blocks below, so the field order and the 28-byte
// size have to match what the shaders read.
struct CParams {
    float sourceAlpha, sourceShape;
    int32_t alphaIsShape;
    float overprintMask[4];
};

double lum(const Colour& c) { return 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2]; }

Colour clipColour(Colour c) {
    const double l = lum(c);
    const double n = std::min({c[0], c[1], c[2]}), x = std::max({c[0], c[1], c[2]});
    for (int i = 0; i < 3; ++i) {
        if (n < 0) c[i] = l + (c[i] - l) * l / (l - n);
    }
    for (int i = 0; i < 3; ++i) {
        if (x > 1) c[i] = l + (c[i] - l) * (1 - l) / (x - l);
    }
    return c;
}

// The weights in lum add up to 1, so adding d to all three channels moves the luminosity by
// exactly d. The fourth channel is left alone.
Colour setLum(Colour c, double l) {
    const double d = l - lum(c);
    for (int i = 0; i < 3; ++i) c[i] += d;
    return clipColour(c);
}

double sat(const Colour& c) { return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}); }

// Stretches the three channels so that the lowest becomes 0, the highest s, and the middle one
// keeps its relative place. For (0.8, 0.2, 0.5) and s = 0.3 the result is (0.3, 0, 0.15).
Colour setSat(Colour c, double s) {
    // Sort the indices so that c[mx] >= c[md] >= c[mn].
    int idx[3] = {0, 1, 2};
    std::sort(idx, idx + 3, [&](int a, int b) { return c[a] > c[b]; });
    Colour r = c;
    // Equal channels have no spread to scale, and dividing by it would be a division by zero, so a
    // gray becomes black whatever s is. setLum then restores its luminosity.
    if (c[idx[0]] > c[idx[2]]) {
        r[idx[1]] = (c[idx[1]] - c[idx[2]]) * s / (c[idx[0]] - c[idx[2]]);
        r[idx[0]] = s;
    } else {
        r[idx[1]] = r[idx[0]] = 0;
    }
    r[idx[2]] = 0;
    return r;
}

double separable(int blend, double b, double s) {
    auto multiply = [](double b, double s) { return b * s; };
    auto screen = [](double b, double s) { return b + s - b * s; };
    // Both halves give b at s = 0.5, so the switch between them has no jump.
    auto hardLight = [&](double b, double s) { return s <= 0.5 ? multiply(b, 2 * s) : screen(b, 2 * s - 1); };
    switch (blend) {
        case 1: return s;
        case 2: return multiply(b, s);
        case 3: return screen(b, s);
        // The same function as case 6 with the operands exchanged: here the backdrop chooses
        // between multiply and screen.
        case 4: return hardLight(s, b);
        case 5: {
            if (s <= 0.5) return b - (1 - 2 * s) * b * (1 - b);
            // The polynomial and the square root meet at b = 0.25, where both are 0.5.
            const double d = b <= 0.25 ? ((16 * b - 12) * b + 4) * b : std::sqrt(b);
            return b + (2 * s - 1) * (d - b);
        }
        case 6: return hardLight(b, s);
        // The order of the tests matters. A zero backdrop stays 0 even for s = 1, and b >= 1 - s
        // catches the remaining s = 1 cases before the division by 1 - s.
        case 7: return b == 0 ? 0 : b >= 1 - s ? 1 : b / (1 - s);
        // Mirrors case 7: a backdrop of 1 wins first, then 1 - b >= s also catches s = 0 before
        // the division by s.
        case 8: return b == 1 ? 1 : 1 - b >= s ? 0 : 1 - (1 - b) / s;
        case 9: return std::min(b, s);
        case 10: return std::max(b, s);
        case 11: return std::fabs(b - s);
        case 12: return b + s - 2 * b * s;
    }
    return s;
}

// Builds each mode from setSat and setLum on the first three channels. Modes 13 to 15 end with the
// backdrop's luminosity, the default with the source's.
Colour nonSeparable(int blend, const Colour& b, const Colour& s) {
    switch (blend) {
        case 13: return setLum(setSat(s, sat(b)), lum(b));
        case 14: return setLum(setSat(b, sat(s)), lum(b));
        case 15: return setLum(s, lum(b));
        default: return setLum(b, lum(s));
    }
}

Colour blendColour(int blend, int components, const Colour& b, const Colour& s) {
    Colour r{};
    if (blend <= 12) {
        for (int i = 0; i < components; ++i) r[i] = separable(blend, b[i], s[i]);
    } else if (components == 1) {
        // A gray value is widened to three equal channels and reduced again by its luminosity.
        // Since equal channels have no saturation, modes 13 to 15 return the backdrop and 16 the
        // source: b = 0.2 and s = 0.7 give 0.2 and 0.7.
        r[0] = lum(nonSeparable(blend, {b[0], b[0], b[0], 0}, {s[0], s[0], s[0], 0}));
    } else {
        r = nonSeparable(blend, b, s);
        // The formulas work on three channels, so the fourth is carried over whole, from the
        // operand that supplies the luminosity.
        if (components == 4) r[3] = blend == 16 ? s[3] : b[3];
    }
    return r;
}

// Stays within 0 to 1 for inputs in that range: 0.5 and 0.5 give 0.75.
double unionOf(double a, double b) { return a + b - a * b; }

// Isolated results use the first two entries of alphaShape for alpha and shape and leave the
// others 0. The other families fill all four: total alpha, a constant 1, group alpha, group shape.
struct CResult {
    Colour colour{};
    double alphaShape[4]{};
};

// Computes what one draw should leave in a pixel. It first folds mask and constants into source
// shape fS and source alpha aS, then blends, then weights the blended colour by the family's own
// alpha rules. The family numbers index kFamilyNames and are also the pass type.
CResult reference(int family, int components, int blend, const CPixel& p, const CParams& q) {
    // The mask counts as shape when alphaIsShape is set and as opacity otherwise. It enters aS
    // either way, so the flag changes fS alone. With m = 0.5, aJ = fJ = 1, sourceShape 0.9 and
    // sourceAlpha 0.8, aS is 0.36 in both cases, while fS is 0.9 without the flag and 0.45 with
    // it.
    const double qM = q.alphaIsShape == 0 ? p.m : 1, fM = q.alphaIsShape == 0 ? 1 : p.m;
    const double fS = p.fJ * fM * q.sourceShape;
    const double aS = p.aJ * fM * qM * q.sourceShape * q.sourceAlpha;
    // Knockout blends against the group's initial backdrop, so what earlier objects left in cb
    // does not enter the blend function.
    const Colour& blendBackdrop = family == 2 ? p.c0 : p.cb;
    Colour B = blendColour(blend, components, blendBackdrop, p.cs);
    // An overprint mask entry of 1 takes the blended component, 0 keeps the backdrop's. Gray and
    // RGB ignore the mask.
    if (components == 4)
        for (int i = 0; i < 4; ++i) B[i] = B[i] * q.overprintMask[i] + blendBackdrop[i] * (1 - q.overprintMask[i]);
    CResult r;
    // This colour stands when the resulting alpha is 0, where the formulas below would divide by
    // zero. Channels beyond the component count are 0, and for RGB in a four-channel image that 0
    // is compared too.
    r.colour.fill(1);
    for (int i = components; i < 4; ++i) r.colour[i] = 0;
    const double ab = p.ab[0];
    if (family == 0) {
        const double f = unionOf(p.ab[1], fS), a = unionOf(ab, aS);
        if (a != 0)
            for (int i = 0; i < components; ++i)
                r.colour[i] = (1 - aS / a) * p.cb[i] + (aS / a) * ((1 - ab) * p.cs[i] + ab * B[i]);
        r.alphaShape[0] = a;
        r.alphaShape[1] = f;
        return r;
    }
    const double fG = unionOf(p.ab[3], fS);
    double aG, aI;
    if (family == 1) {
        aG = unionOf(p.ab[2], aS);
        // The colour is weighted by the alpha including the initial backdrop, whereas aG
        // accumulates the group's own alpha without it.
        aI = unionOf(p.a0, aG);
        if (aI != 0)
            for (int i = 0; i < components; ++i)
                r.colour[i] = (1 - aS / aI) * p.cb[i] + (aS / aI) * ((1 - ab) * p.cs[i] + ab * B[i]);
    } else {
        // The source shape displaces earlier group alpha instead of adding to it. With 0.6 already
        // there, fS = 1 and aS = 0.3, the result is 0.3, where the group family gets 0.72.
        aG = (1 - fS) * p.ab[2] + aS;
        aI = unionOf(p.a0, aG);
        if (aI != 0)
            for (int i = 0; i < components; ++i) {
                // Where the source has shape but not full alpha, the initial backdrop shows
                // through with weight fS - aS. Table values for aJ and fJ are drawn independently,
                // so this weight can be negative and the result can leave 0 to 1; the comparison
                // clamps it.
                const double cT = (fS - aS) * p.a0 * p.c0[i] + aS * ((1 - p.a0) * p.cs[i] + p.a0 * B[i]);
                r.colour[i] = ((1 - fS) * ab * p.cb[i] + cT) / aI;
            }
    }
    r.alphaShape[0] = aI;
    r.alphaShape[1] = 1;
    r.alphaShape[2] = aG;
    r.alphaShape[3] = fG;
    return r;
}

// --- The table ------------------------------------------------------------------

// Deterministic steps with the ends and the middle over-represented.
class CValues {
public:
    // A small seed is spread over the 32-bit state by an unsigned multiplication that wraps. Equal
    // seeds repeat the same sequence, so a failing pixel fails again with the same inputs.
    CValues(double maximum, uint32_t seed) : m_max(maximum), m_state(seed * 2654435761u + 1) {}
    double next() {
        m_state = m_state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat with short periods, so they are dropped.
        const uint32_t r = m_state >> 8;
        switch (r % 10) {
            case 0: return 0;
            case 1: return 1;
            // Rounded to a step of the format, such as 128/255 at 8 bits. All values returned are
            // whole steps, so storing them in an image of that depth adds no rounding error.
            case 2: return std::round(m_max / 2) / m_max;
            default: return double((r / 10) % (uint32_t(m_max) + 1)) / m_max;
        }
    }

private:
    double m_max;
    uint32_t m_state;
};

enum class EVariant { Plain, Texture, Composite };
const char* const kFamilyNames[] = {"Isolated", "Group", "Knockout"};

// Indexed by band. The rows cover both settings of alphaIsShape, and their overprint masks take
// effect for four components only.
const CParams kParams[] = {
    {0.8f, 0.9f, 0, {1, 1, 1, 1}},
    {0.6f, 1.0f, 1, {1, 0, 1, 0}},
    {1.0f, 1.0f, 0, {0, 1, 1, 0}},
    {0.3f, 0.5f, 1, {1, 1, 0, 1}},
};

struct CCase {
    int family;
    int components;
    EVariant variant;
    VkFormat colourFormat;   // gray: one channel
    VkFormat alphaFormat;
    VkFormat maskFormat;
};

// Test names have to be unique within the suite. The depth suffix separates the two composite
// cases of a family and colour space, as in GroupRgbComposite8 and GroupRgbComposite16.
std::string caseName(const testing::TestParamInfo<CCase>& info) {
    const CCase& c = info.param;
    const char* variant = c.variant == EVariant::Plain ? "Plain" : c.variant == EVariant::Texture ? "Texture" : "Composite";
    const char* cs = c.components == 1 ? "Gray" : c.components == 3 ? "Rgb" : "Cmyk";
    return std::string(kFamilyNames[c.family]) + cs + variant +
           (channelMaximum(c.alphaFormat) > 255 ? "16" : "8");
}

// Where a pixel lies: its blend mode and the parameter set of its band.
int blendOf(uint32_t x, uint32_t y) { return int((y / kRegion) * 4 + x / kRegion) + 1; }
// For pixel (20, 40), blendOf gives 2 * 4 + 1 + 1 = 10 and bandOf gives 8 / 4 = 2. The quads in
// the test must follow the same layout, or pixels are compared against another mode's result.
int bandOf(uint32_t y) { return int((y % kRegion) / (kRegion / 4)); }

// The fixture holds no state; a case builds its own rig, images and buffers.
class VulkanCompositing : public testing::TestWithParam<CCase> {};

TEST_P(VulkanCompositing, MatchesTheReferenceForEveryBlendMode) {
    const CCase& c = GetParam();
    const double colourMax = channelMaximum(c.colourFormat), alphaMax = channelMaximum(c.alphaFormat);
    const double tolerance = alphaMax > 255 ? 4 : 1;
    const uint32_t colourChannels = channelsOf(c.colourFormat);

    // The inputs, in steps of their formats.
    std::vector<CPixel> pixels(kPixels);
    CValues colours(colourMax, 7 + c.family * 31 + c.components), alphas(alphaMax, 3 + c.family);
    for (uint32_t i = 0; i < kPixels; ++i) {
        CPixel& p = pixels[i];
        for (Colour* col : {&p.cb, &p.cs, &p.c0})
            for (uint32_t k = 0; k < colourChannels; ++k) (*col)[k] = colours.next();
        for (double& a : p.ab) a = alphas.next();
        p.a0 = alphas.next();
        p.m = alphas.next();
        if (c.variant != EVariant::Plain) {
            p.aJ = alphas.next();
            p.fJ = alphas.next();
        }
        // 17 shares no factor with the width of 64, so these pixels shift from row to row and
        // reach every region. Zero backdrop, group and initial alpha together with zero aS make
        // the final alpha 0 in all three families.
        if (i % 17 == 5) {
            // Nothing anywhere: the result is white without alpha.
            p.ab[0] = p.ab[2] = p.a0 = 0;
            p.aJ = 0;
            // Plain draws are not given the source alpha image, so it is the zero mask that brings
            // their source alpha to 0, under either setting of alphaIsShape.
            p.m = 0;
        }
    }
    // The plain variant's source colour is pushed: one per band of each region.
    Colour bandColours[4];
    for (Colour& col : bandColours)
        for (uint32_t k = 0; k < 4; ++k) col[k] = colours.next();
    // Must happen before the images are filled and the reference runs, since both take the source
    // colour from the pixel table.
    if (c.variant == EVariant::Plain)
        for (uint32_t i = 0; i < kPixels; ++i) pixels[i].cs = bandColours[bandOf(i / kSize)];

    const bool isolated = c.family == 0;
    const uint32_t passType = uint32_t(c.family);
    CShaderRig rig;
    auto pipelines = rig.pipelines(c.components, passType);

    // The pass's images by role.
    auto colourImage = [&] { return makeImage(c.colourFormat, kSize, kSize); };
    auto alphaImage = [&] { return makeImage(c.alphaFormat, kSize, kSize); };
    auto backdropColour = colourImage(), backdropAlpha = alphaImage(), initialColour = colourImage(),
         initialAlpha = alphaImage(), mask = makeImage(c.maskFormat, kSize, kSize), sourceColour = colourImage(),
         sourceAlpha = alphaImage(), scratchColour = colourImage(), scratchAlpha = alphaImage();

    // Flattens the table in row order into the interleaved channel list that fill takes, with get
    // appending the channels of one pixel.
    auto values = [&](auto get, uint32_t channels) {
        std::vector<double> v;
        for (const CPixel& p : pixels) get(p, v, channels);
        return v;
    };
    auto colourOf = [&](Colour CPixel::*member) {
        return values([&](const CPixel& p, std::vector<double>& v, uint32_t n) {
            for (uint32_t k = 0; k < n; ++k) v.push_back((p.*member)[k]);
        }, colourChannels);
    };
    fill(backdropColour->get(), colourOf(&CPixel::cb));
    fill(initialColour->get(), colourOf(&CPixel::c0));
    fill(sourceColour->get(), colourOf(&CPixel::cs));
    fill(backdropAlpha->get(), values([](const CPixel& p, std::vector<double>& v, uint32_t) {
        v.insert(v.end(), std::begin(p.ab), std::end(p.ab));
    }, 4));
    // The reference uses the first channel alone. The other three hold distinct constants, so a
    // shader that reads the wrong channel can show up as a mismatch.
    fill(initialAlpha->get(), values([](const CPixel& p, std::vector<double>& v, uint32_t) {
        v.insert(v.end(), {p.a0, 0.25, 0.5, 0.75});
    }, 4));
    fill(sourceAlpha->get(), values([](const CPixel& p, std::vector<double>& v, uint32_t) {
        v.insert(v.end(), {p.aJ, p.fJ, 0.5, 0.5});
    }, 4));
    fill(mask->get(), values([](const CPixel& p, std::vector<double>& v, uint32_t) { v.push_back(p.m); }, 1));
    fill(scratchColour->get(), std::vector<double>(size_t(kPixels) * colourChannels, 0.5));
    fill(scratchAlpha->get(), std::vector<double>(size_t(kPixels) * 4, 0.5));

    std::vector<KPL::shared_ptr<CVkRImage>> attachments;
    // The first colourTargets entries of the attachment list are passed to runPass as its first
    // argument, the full list as its second. The order of the lists below therefore matters.
    size_t colourTargets = 0;
    KPL::shared_ptr<CVkRImage> resultColour, resultAlpha;
    if (c.variant == EVariant::Composite) {
        if (c.family == 0)
            attachments = {backdropColour, backdropAlpha, mask, sourceColour, sourceAlpha, scratchColour, scratchAlpha};
        else if (c.family == 1)
            attachments = {backdropColour, backdropAlpha, initialAlpha, mask, sourceColour, sourceAlpha};
        else
            attachments = {backdropColour, backdropAlpha, initialColour, initialAlpha, mask, sourceColour, sourceAlpha};
        colourTargets = isolated ? 7 : 2;
        // Group and knockout composites write over their own backdrop, so their result is read
        // from the backdrop images. The other passes leave it in the scratch pair.
        resultColour = isolated ? scratchColour : backdropColour;
        resultAlpha = isolated ? scratchAlpha : backdropAlpha;
    } else {
        if (isolated)
            attachments = {backdropColour, backdropAlpha, scratchColour, scratchAlpha, mask};
        else
            attachments = {backdropColour, backdropAlpha, scratchColour, scratchAlpha, initialColour, initialAlpha, mask};
        colourTargets = attachments.size();
        resultColour = scratchColour;
        resultAlpha = scratchAlpha;
    }
    std::vector<CVulkanImage> records;
    for (const auto& a : attachments) records.push_back(a->get());

    // One quad per band of every region.
    CQuads quads;
    uint32_t firstIndex[16][4];
    for (int b = 0; b < 16; ++b)
        for (int band = 0; band < 4; ++band) {
            // Maps pixels to clip space, where Vulkan puts y = -1 at the top, so row 0 of the
            // image is the first band. For b = 5 and band 2, x runs from -0.5 to 0 and y from
            // -0.25 to -0.125. The quads do not overlap, so a pixel is blended once, which matters
            // where the result replaces the backdrop.
            const float x1 = float((b % 4) * kRegion) / kSize * 2 - 1, x2 = x1 + 2.0f * kRegion / kSize;
            const float y1 = float((b / 4) * kRegion + band * kRegion / 4) / kSize * 2 - 1,
                        y2 = y1 + 2.0f * (kRegion / 4) / kSize;
            firstIndex[b][band] = quads.add(x1, y1, x2, y2);
        }
    CVulkanBufferPair buffers = upload(quads);

    auto nearest = KPL::makeObject<CVkRSampler>(&device(), createSampler(device(), false));
    const CVulkanSampledImage sampled[2] = {{sourceColour->get(), VK_IMAGE_LAYOUT_GENERAL, nearest->get()},
                                            {sourceAlpha->get(), VK_IMAGE_LAYOUT_GENERAL, nearest->get()}};

    runPass(std::span(records.data(), colourTargets), records, [&](VkCommandBuffer cb, VkRenderPass renderPass) {
        bindVertexAndIndexBuffers(device(), cb, buffers);
        for (uint32_t blend = 1; blend <= 16; ++blend) {
            KPL::shared_ptr<CVkRPipeline> pipeline =
                c.variant == EVariant::Composite ? pipelines->getBlendPipeline(pipelines->groupComposite, blend, renderPass)
                : c.variant == EVariant::Texture ? pipelines->getPipeline(kVkRTexturedPipeline, blend, renderPass)
                                                 : pipelines->getPipeline(kVkRTransparentPipeline, blend, renderPass);
            // The pushes below start with a CParams block, so the pipeline has to accept one. A
            // failed assertion returns from this lambda only; the test body after runPass still
            // runs.
            ASSERT_TRUE(pipeline->takesTransparencyParameters());
            if (c.variant == EVariant::Texture)
                bindWithImages(rig, *pipeline, cb, records, sampled);
            else
                bindWithImages(rig, *pipeline, cb, records);
            for (int band = 0; band < 4; ++band) {
                const CParams& q = kParams[band];
                if (c.variant == EVariant::Texture) {
                    // Identity matrices: pixel (x, y) reads texel (x, y).
                    struct {
                        CParams trans;
                        // Pads the 28 bytes of CParams to 32, the offset at which the matrices
                        // start. Two matrices of 24 bytes and four sizes of 4 bring the block to
                        // 96.
                        float dummy;
                        float imageMatrix[6], maskMatrix[6];
                        uint32_t imageWidth, imageHeight, maskWidth, maskHeight;
                    } block{q, 0, {1, 0, 0, 1, 0, 0}, {1, 0, 0, 1, 0, 0}, kSize, kSize, kSize, kSize};
                    static_assert(sizeof(block) == 96);
                    push(*pipeline, cb, &block, 96);
                } else {
                    // The 28-byte block fills a 32-byte range.
                    const struct {
                        CParams trans;
                        float unused;
                    } block{q, 0};
                    static_assert(sizeof(block) == 32);
                    // Entries past the component count stay 0. Composite draws pass through here
                    // as well, but their expected source colour comes from the source image, not
                    // from bandColours.
                    float vertex[6] = {};
                    for (int k = 0; k < c.components; ++k) vertex[k] = float(bandColours[band][k]);
                    push(*pipeline, cb, &block, 32, vertex, pipeline->getVertexPushSize());
                }
                // Six indices draw the two triangles of one quad. Modes count from 1 and the index
                // table from 0.
                cmdDrawIndexed(device().functions, cb, 6, 1, firstIndex[blend - 1][band], 0, 0);
            }
        }
    });
    // The recorded draws use these buffers, so they are released only after runPass has returned.
    destroyVulkanBufferPair(device(), buffers);

    const std::vector<double> gotColour = read(resultColour->get()), gotAlpha = read(resultAlpha->get());
    int failures = 0;
    // The limit is tested between pixels, and a pixel makes up to eight checks, so at most 27
    // failures are reported.
    for (uint32_t i = 0; i < kPixels && failures < 20; ++i) {
        const uint32_t x = i % kSize, y = i / kSize;
        const int blend = blendOf(x, y);
        const CPixel& p = pixels[i];
        const CResult want = reference(c.family, c.components, blend, p, kParams[bandOf(y)]);
        auto check = [&](const char* what, uint32_t k, double got, double expected, double maximum) {
            // The read values are whole steps, so the expected fraction is clamped and rounded to
            // a step first. At 8 bits 0.36 becomes 92, and 91 to 93 pass.
            const double step = std::round(std::clamp(expected, 0.0, 1.0) * maximum);
            if (std::fabs(got - step) > tolerance) {
                ++failures;
                ADD_FAILURE() << blendModeWord(uint32_t(blend)) << " pixel (" << x << ", " << y << ") band " << bandOf(y)
                              << ": " << what << "[" << k << "] " << got << ", expected " << step << " (" << expected
                              << "); backdrop " << p.cb[0] << " " << p.cb[1] << " " << p.cb[2] << " " << p.cb[3]
                              << " alpha " << p.ab[0] << " " << p.ab[1] << " " << p.ab[2] << " " << p.ab[3]
                              << " source " << p.cs[0] << " " << p.cs[1] << " " << p.cs[2] << " " << p.cs[3]
                              << " aJ " << p.aJ << " fJ " << p.fJ << " m " << p.m << " a0 " << p.a0;
            }
        };
        for (uint32_t k = 0; k < colourChannels; ++k)
            check("colour", k, gotColour[i * colourChannels + k], want.colour[k], colourMax);
        for (uint32_t k = 0; k < 4; ++k) check("alpha/shape", k, gotAlpha[i * 4 + k], want.alphaShape[k], alphaMax);
    }
}

// Three families, three component counts and four variant and depth pairs make 36 cases. RGB
// shares the four-channel formats with CMYK.
std::vector<CCase> allCases() {
    std::vector<CCase> cases;
    for (int family = 0; family < 3; ++family)
        for (int components : {1, 3, 4}) {
            const bool gray = components == 1;
            const VkFormat colour8 = gray ? VK_FORMAT_R8_UNORM : VK_FORMAT_R8G8B8A8_UNORM;
            const VkFormat colour16 = gray ? VK_FORMAT_R16_UNORM : VK_FORMAT_R16G16B16A16_UNORM;
            for (EVariant variant : {EVariant::Plain, EVariant::Texture, EVariant::Composite})
                cases.push_back({family, components, variant, colour8, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8_UNORM});
            // Groups are composited into their parents at 16 bits too.
            cases.push_back({family, components, EVariant::Composite, colour16, VK_FORMAT_R16G16B16A16_UNORM,
                             VK_FORMAT_R16_UNORM});
        }
    return cases;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Shaders, VulkanCompositing, testing::ValuesIn(allCases()), caseName);
