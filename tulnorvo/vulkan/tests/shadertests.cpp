// The soft-mask, colour-conversion, post-pass and utility shaders on the GPU,
// drawn with the pipelines of a pipeline set and compared with what their
// formulas give.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <functional>

#include "shaderrig.h"

using namespace TulnOrvo;
using namespace VornTest;

namespace {

// The tests draw into 16 by 16 attachments, so the loops run over 256 pixels stored row by row.
constexpr uint32_t kW = 16, kH = 16, kN = kW * kH;
const float kWholeQuad[4] = {-1, -1, 1, 1};

// The weights add up to 1, so white gives 1 and equal components give back their own value, up to
// rounding.
double lum(double r, double g, double b) { return 0.3 * r + 0.59 * g + 0.11 * b; }

// Linear interpolation in a table, 1.0 reading the last entry.
double lookUp(const std::vector<double>& table, double v) {
    // With five entries, 0.6 falls at t = 2.4, so the result is 0.6 of entry 2 plus 0.4 of entry
    // 3. The table must not be empty, since size() - 1 would wrap.
    const double t = std::clamp(v, 0.0, 1.0) * double(table.size() - 1);
    const double lower = std::floor(t), f = t - lower;
    // At 1.0 floor and ceil both give the last index and the fraction is 0, so nothing past the
    // end is read. The min keeps that bound for the upper neighbour.
    const size_t i = size_t(lower), j = std::min(size_t(std::ceil(t)), table.size() - 1);
    return table[i] * (1 - f) + table[j] * f;
}

// The sequence depends on the seed alone, so a failure repeats on the next run. Values are
// multiples of 1/steps from 0 to 1: with 255 an 8-bit channel holds them exactly, and with 65535 a
// 16-bit one does.
std::vector<double> pseudoRandom(size_t count, uint32_t seed, double steps = 255) {
    std::vector<double> v(count);
    uint32_t x = seed * 2654435761u + 7;
    for (double& d : v) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
        x = x * 1664525u + 1013904223u;
        // The low eight bits are dropped because the low bits of such a generator repeat after
        // short periods. The + 1 makes 1.0 itself a possible value.
        d = double((x >> 8) % uint32_t(steps + 1)) / steps;
    }
    return v;
}

// A one-row table image of float entries.
KPL::shared_ptr<CVkRImage> tableImage(const std::vector<double>& entries) {
    // A float format keeps the entries unquantised, so table rounding adds next to nothing to the
    // error that the tolerances have to cover.
    auto image = makeImage(VK_FORMAT_R32_SFLOAT, uint32_t(entries.size()), 1);
    fill(image->get(), entries);
    return image;
}

// The two lists use different units: got holds integer steps of the format (0 to maximum),
// expected holds values on the 0 to 1 scale. The tolerance is in steps.
void expectSteps(const std::vector<double>& got, const std::vector<double>& expected, double maximum,
                 double tolerance, const char* what) {
    // A size mismatch leaves only this helper; the calling test carries on.
    ASSERT_EQ(got.size(), expected.size());
    // Reporting stops after ten mismatches, so a wholly wrong image does not flood the log.
    int failures = 0;
    for (size_t i = 0; i < got.size() && failures < 10; ++i) {
        // The clamp mirrors what a UNORM attachment does on writing, so formulas may leave the
        // range: -0.2 is expected as step 0. A value of 0.54 at 65535 becomes step 35389.
        const double step = std::round(std::clamp(expected[i], 0.0, 1.0) * maximum);
        if (std::fabs(got[i] - step) > tolerance) {
            ++failures;
            ADD_FAILURE() << what << " value " << i << ": " << got[i] << ", expected " << step;
        }
    }
}

}  // namespace

// --- Soft masks ------------------------------------------------------------------------

TEST(VulkanShaders, SoftMasksTakeLuminosityOrAlphaThroughTheTransferTable) {
    CShaderRig rig;
    auto pipelines = rig.pipelines(4, kVkRPassIsolated);
    // The spacing is uneven on purpose of contrast: 0.25 maps to 0.1 and 0.75 to 0.6, so a shader
    // that skipped the table would fail.
    const std::vector<double> transfer = {0.0, 0.1, 0.5, 0.6, 1.0};
    auto table = tableImage(transfer);
    auto nearest = KPL::makeObject<CVkRSampler>(&device(), createSampler(device(), false));
    // This record holds bare handles, so table and nearest have to stay in scope until the last
    // pass has run.
    const CVulkanSampledImage sampled{table->get(), VK_IMAGE_LAYOUT_GENERAL, nearest->get()};

    struct CKind {
        CVkRPipelines::CPipelineParamsSingle* member;
        VkFormat colourFormat;
        std::function<double(const double* colour, double alpha)> value;
    };
    // Compositing over white: 0.2 at alpha 0.5 gives 0.1 + 0.5 = 0.6, and alpha 0 gives 1 whatever
    // the colour.
    auto overWhite = [](double c, double a) { return c * a + (1 - a); };
    // Each entry pairs a pipeline with the formula it should follow. The lambdas capture overWhite
    // by reference, so the array must not outlive this test body.
    const CKind kinds[] = {
        {&pipelines->softMaskGrayLuminosity, VK_FORMAT_R8_UNORM,
         [&](const double* c, double a) { return overWhite(c[0], a); }},
        {&pipelines->softMaskRgbLuminosity, VK_FORMAT_R8G8B8A8_UNORM,
         [&](const double* c, double a) {
             return lum(overWhite(c[0], a), overWhite(c[1], a), overWhite(c[2], a));
         }},
        {&pipelines->softMaskCmykLuminosity, VK_FORMAT_R8G8B8A8_UNORM,
         [&](const double* c, double a) {
             double ink[4];
             // CMYK is stored complemented, 1 meaning no ink, so compositing happens on the stored
             // value and the ink is taken afterwards. Black is then added to each ink and capped
             // at 1: cyan 0.5 with black 0.75 leaves red at 0.
             for (int i = 0; i < 4; ++i) ink[i] = 1 - overWhite(c[i], a);
             return lum(1 - std::min(1.0, ink[0] + ink[3]), 1 - std::min(1.0, ink[1] + ink[3]),
                        1 - std::min(1.0, ink[2] + ink[3]));
         }},
        {&pipelines->softMaskAlpha, VK_FORMAT_R8G8B8A8_UNORM, [](const double*, double a) { return a; }},
    };
    for (const CKind& kind : kinds) {
        SCOPED_TRACE(kind.member->description.fragmentModule);
        const uint32_t channels = channelsOf(kind.colourFormat);
        // The alpha image has four random channels but the formula uses only the first, so a
        // shader reading another channel gives wrong values.
        auto colour = makeImage(kind.colourFormat, kW, kH), alpha = makeImage(VK_FORMAT_R8G8B8A8_UNORM, kW, kH),
             result = makeImage(VK_FORMAT_R16_UNORM, kW, kH);
        std::vector<double> colours = pseudoRandom(kN * channels, 1), alphas = pseudoRandom(kN * 4, 2);
        // The ends of the table: white over everything, and nothing at all.
        for (uint32_t k = 0; k < channels; ++k) colours[k] = 1;
        // Pixel 1 becomes white in the luminosity kinds and reads the last table entry, while the
        // alpha kind reads the first.
        alphas[4 * 1] = 0;
        fill(colour->get(), colours);
        fill(alpha->get(), alphas);
        fill(result->get(), std::vector<double>(kN, 0));
        // The position in this array is the attachment index: colour 0, alpha 1 and the written
        // mask 2.
        const CVulkanImage images[3] = {colour->get(), alpha->get(), result->get()};
        runPass(images, images, [&](VkCommandBuffer cb, VkRenderPass renderPass) {
            auto pipeline = pipelines->getSinglePipeline(*kind.member, renderPass);
            bindWithImages(rig, *pipeline, cb, images, std::span(&sampled, 1));
            // The first word tells the shader how many entries the table has, here 5. It must
            // follow the size of transfer, or the lookup would scale to the wrong last entry.
            const uint32_t width[4] = {uint32_t(transfer.size()), 0, 0, 0};
            push(*pipeline, cb, width, 16, kWholeQuad, 16);
            cmdDraw(device().functions, cb, 6, 1, 0, 0);
        });
        std::vector<double> expected(kN);
        for (uint32_t i = 0; i < kN; ++i) {
            // Channels that the format lacks stay 0; the gray formula reads only the first.
            double c[4] = {};
            for (uint32_t k = 0; k < channels; ++k) c[k] = colours[i * channels + k];
            expected[i] = lookUp(transfer, kind.value(c, alphas[i * 4]));
        }
        expectSteps(read(result->get()), expected, 65535, 4, "mask");
    }
}

// --- Colour conversion ---------------------------------------------------------------------

namespace {

// A conversion table as the shaders read it, with entries on 8-bit steps so
// that exact results read back exactly.
struct CLut {
    uint32_t inputs;
    uint32_t width, height;
    std::vector<double> texels;  // 4 per texel
    // Grid points per axis. Inputs are scaled by grid() - 1, so 1.0 lands on the last point.
    uint32_t grid() const { return inputs == 1 ? 4096 : inputs == 3 ? 33 : 20; }
    // The texel of grid point p (one index per input).
    size_t texelOf(const uint32_t* p) const {
        if (inputs == 1) return p[0];
        // The first index picks the row, the other two the column: point (2, 3, 4) is texel 2 *
        // 1089 + 3 * 33 + 4 = 2281. The result counts texels, so callers multiply by 4 to reach
        // components.
        if (inputs == 3) return size_t(p[0]) * width + p[1] * 33 + p[2];
        // Two indices go into the row and two into the column: point (1, 2, 3, 4) is row 22,
        // column 64, texel 8864.
        return size_t(p[0] * 20 + p[1]) * width + p[2] * 20 + p[3];
    }
    // Interpolated like the shaders: barycentric over the simplex that the
    // falling order of the fractions picks.
    std::array<double, 4> convert(const double* v) const {
        const uint32_t g = grid();
        uint32_t base[4];
        double f[4];
        for (uint32_t d = 0; d < inputs; ++d) {
            const double t = std::clamp(v[d], 0.0, 1.0) * (g - 1);
            // The cell is capped at the last but one point so that the step to its far corner
            // stays inside the table. For 1.0 on 33 points t is 32, the base 31 and the fraction
            // 1, which puts the full weight on the last point.
            base[d] = std::min(uint32_t(std::floor(t)), g - 2);
            f[d] = t - base[d];
        }
        uint32_t order[4] = {0, 1, 2, 3};
        // Equal fractions may come in either order, because the corner between them gets weight 0.
        std::stable_sort(order, order + inputs, [&](uint32_t a, uint32_t b) { return f[a] > f[b]; });
        std::array<double, 4> r{};
        uint32_t p[4];
        std::copy(base, base + 4, p);
        auto add = [&](double w) {
            for (int c = 0; c < 4; ++c) r[c] += w * texels[texelOf(p) * 4 + c];
        };
        // The walk goes from the base corner to the opposite one, an axis at a time, largest
        // fraction first. Fractions 0.2, 0.7 and 0.5 give the weights 0.3, 0.2, 0.3 and 0.2, which
        // add up to 1.
        add(1 - f[order[0]]);
        for (uint32_t k = 0; k < inputs; ++k) {
            // The step comes before the add, since each weight belongs to the corner just reached.
            ++p[order[k]];
            add(k + 1 < inputs ? f[order[k]] - f[order[k + 1]] : f[order[k]]);
        }
        return r;
    }
};

CLut makeLut(uint32_t inputs) {
    // The sizes must agree with grid() and texelOf(): 1089 is 33 * 33 and 400 is 20 * 20.
    CLut lut{inputs, inputs == 1 ? 4096u : inputs == 3 ? 1089u : 400u, inputs == 1 ? 1u : inputs == 3 ? 33u : 400u, {}};
    lut.texels = pseudoRandom(size_t(lut.width) * lut.height * 4, 40 + inputs);
    return lut;
}

}  // namespace

class VulkanColourConversion : public testing::TestWithParam<uint32_t> {};

// The same colours go through two pipelines, one that takes alpha into account and one that
// ignores it, and both results are compared with CLut::convert.
TEST_P(VulkanColourConversion, IsExactAtGridPointsAndAtOneAndInterpolatesBetween) {
    const uint32_t inputs = GetParam();
    const CLut lut = makeLut(inputs);
    CShaderRig rig;
    auto pipelines = rig.pipelines(4, kVkRPassIsolated);
    auto table = makeImage(VK_FORMAT_R32G32B32A32_SFLOAT, lut.width, lut.height);
    fill(table->get(), lut.texels);
    auto nearest = KPL::makeObject<CVkRSampler>(&device(), createSampler(device(), false));
    const CVulkanSampledImage sampled{table->get(), VK_IMAGE_LAYOUT_GENERAL, nearest->get()};

    // Inputs as the colour attachment holds them (CMYK complemented): grid
    // points in the first half of the pixels, 1.0 and 0.0 among them, points
    // inside cells in the second half.
    const uint32_t g = lut.grid();
    // Alpha starts at 1 for each pixel, where compositing over white changes nothing; two pixels
    // are altered further down.
    std::vector<double> colours(kN * 4, 0), alphas(kN * 4, 1);
    std::vector<bool> exact(kN);
    const std::vector<double> inside = pseudoRandom(kN * 4, 9, 4095);
    for (uint32_t i = 0; i < kN; ++i) {
        exact[i] = i < kN / 2;
        for (uint32_t d = 0; d < inputs; ++d) {
            // The offset of 13 per input gives the axes different indices, so swapped axes show
            // up. Pixel 5, input 1 on 33 points is 48 % 33 = 15, that is 15/32.
            double v = exact[i] ? double((i * 7 + d * 13) % g) / (g - 1) : inside[i * 4 + d];
            if (i == 0) v = 1;
            if (i == 1) v = 0;
            colours[i * 4 + d] = inputs == 4 ? 1 - v : v;
        }
    }
    // A pixel without alpha gets the converted white; one at half alpha is
    // composited over white and back.
    alphas[4 * 2] = 0;
    // At half alpha a converted 0.8 comes back as (0.8 - 0.5) / 0.5 = 0.6, and a converted value
    // below 0.5 goes negative and is clamped to 0.
    alphas[4 * 3] = 0.5;

    // Float inputs keep values such as 15/32, which 8-bit channels would move off the grid point.
    auto colour = makeImage(VK_FORMAT_R32G32B32A32_SFLOAT, kW, kH), alpha = makeImage(VK_FORMAT_R32G32B32A32_SFLOAT, kW, kH);
    auto full = makeImage(VK_FORMAT_R8G8B8A8_UNORM, kW, kH), simple = makeImage(VK_FORMAT_R8G8B8A8_UNORM, kW, kH);
    fill(colour->get(), colours);
    fill(alpha->get(), alphas);
    fill(full->get(), std::vector<double>(kN * 4, 0));
    fill(simple->get(), std::vector<double>(kN * 4, 0));

    auto& convert = inputs == 1 ? pipelines->convert1 : inputs == 3 ? pipelines->convert3 : pipelines->convert4;
    auto& convertSimple =
        inputs == 1 ? pipelines->convertSimple1 : inputs == 3 ? pipelines->convertSimple3 : pipelines->convertSimple4;
    const CVulkanImage withAlpha[3] = {colour->get(), alpha->get(), full->get()};
    runPass(withAlpha, withAlpha, [&](VkCommandBuffer cb, VkRenderPass renderPass) {
        auto pipeline = pipelines->getSinglePipeline(convert, renderPass);
        bindWithImages(rig, *pipeline, cb, withAlpha, std::span(&sampled, 1));
        cmdDraw(device().functions, cb, 6, 1, 0, 0);
    });
    // Without the alpha attachment the output moves from index 2 to index 1.
    const CVulkanImage plain[2] = {colour->get(), simple->get()};
    runPass(plain, plain, [&](VkCommandBuffer cb, VkRenderPass renderPass) {
        auto pipeline = pipelines->getSinglePipeline(convertSimple, renderPass);
        bindWithImages(rig, *pipeline, cb, plain, std::span(&sampled, 1));
        cmdDraw(device().functions, cb, 6, 1, 0, 0);
    });

    std::vector<double> expectedFull(kN * 4), expectedSimple(kN * 4);
    for (uint32_t i = 0; i < kN; ++i) {
        double v[4], white[4];
        for (uint32_t d = 0; d < 4; ++d) {
            const double stored = colours[i * 4 + d], a = alphas[i * 4];
            v[d] = inputs == 4 ? 1 - stored : stored;
            // White is 1 in the stored form for CMYK too, so the complement is taken after
            // compositing: ink 0.6 is stored as 0.4, becomes 0.7 at half alpha and reads as ink
            // 0.3.
            const double over = stored * a + (1 - a);
            white[d] = inputs == 4 ? 1 - over : over;
        }
        const auto simpleResult = lut.convert(v);
        auto fullResult = lut.convert(white);
        const double a = alphas[i * 4];
        // At alpha 0 the division is impossible, so the converted white stays as it is.
        if (a > 0)
            for (double& c : fullResult) c = (c - (1 - a)) / a;
        for (int c = 0; c < 4; ++c) {
            expectedSimple[i * 4 + c] = simpleResult[c];
            expectedFull[i * 4 + c] = fullResult[c];
        }
    }
    const std::vector<double> gotSimple = read(simple->get()), gotFull = read(full->get());
    std::vector<double> gridGot, gridWant, insideGot, insideWant;
    for (uint32_t i = 0; i < kN * 4; ++i) {
        (exact[i / 4] ? gridGot : insideGot).push_back(gotSimple[i]);
        (exact[i / 4] ? gridWant : insideWant).push_back(expectedSimple[i]);
    }
    // No tolerance here: the table entries are multiples of 1/255, so a grid point has to return
    // its entry to the exact step.
    expectSteps(gridGot, gridWant, 255, 0, "grid point");
    expectSteps(insideGot, insideWant, 255, 1, "inside a cell");
    expectSteps(gotFull, expectedFull, 255, 1, "with alpha");
    // The converted white, un-compositing skipped.
    const double white[4] = {1, 1, 1, 1}, ink0[4] = {0, 0, 0, 0};
    // White is full components for gray and RGB, the last grid point, but zero ink for CMYK, the
    // first one.
    const auto convertedWhite = lut.convert(inputs == 4 ? ink0 : white);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(gotFull[2 * 4 + c], std::round(convertedWhite[c] * 255)) << c;
}

INSTANTIATE_TEST_SUITE_P(Inputs, VulkanColourConversion, testing::Values(1u, 3u, 4u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                             return "Components" + std::to_string(info.param);
                         });

// --- Post passes ------------------------------------------------------------------------

TEST(VulkanShaders, DownsampleTakesTheMeanOfEachBlock) {
    CShaderRig rig;
    auto pipelines = rig.pipelines(3, kVkRPassIsolated);
    auto nearest = KPL::makeObject<CVkRSampler>(&device(), createSampler(device(), false));
    // A block size of 1 has to give a plain copy, and 3 covers a divisor that is not a power of
    // two.
    for (uint32_t n : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(n);
        const uint32_t w = 8, h = 6;
        auto source = makeImage(VK_FORMAT_R16G16B16A16_UNORM, w * n, h * n);
        auto output = makeImage(VK_FORMAT_R16G16B16A16_UNORM, w, h);
        const std::vector<double> values = pseudoRandom(size_t(w * n) * h * n * 4, n, 65535);
        fill(source->get(), values);
        fill(output->get(), std::vector<double>(w * h * 4, 0));
        const CVulkanSampledImage sampled{source->get(), VK_IMAGE_LAYOUT_GENERAL, nearest->get()};
        const CVulkanImage target[1] = {output->get()};
        runPass(target, target, [&](VkCommandBuffer cb, VkRenderPass renderPass) {
            auto pipeline = pipelines->getSinglePipeline(pipelines->downsample, renderPass);
            bindWithImages(rig, *pipeline, cb, target, std::span(&sampled, 1));
            // The size pushed is that of the output, not of the source, followed by the block
            // edge.
            const int32_t info[3] = {int32_t(w), int32_t(h), int32_t(n)};
            push(*pipeline, cb, info, 12);
            cmdDraw(device().functions, cb, 6, 1, 0, 0);
        });
        std::vector<double> expected;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                for (uint32_t c = 0; c < 4; ++c) {
                    // For n = 2, output pixel (3, 1) averages columns 6 and 7 of rows 2 and 3 in a
                    // source 16 pixels wide.
                    double sum = 0;
                    for (uint32_t j = 0; j < n; ++j)
                        for (uint32_t i = 0; i < n; ++i) sum += values[((y * n + j) * w * n + x * n + i) * 4 + c];
                    expected.push_back(sum / (n * n));
                }
        expectSteps(read(output->get()), expected, 65535, 1, "mean");
    }
}

// The small full-area and quad modules, each over random attachments.
TEST(VulkanShaders, UtilityModulesComputeWhatTheirPassesNeed) {
    CShaderRig rig;
    auto isolated = rig.pipelines(3, kVkRPassIsolated);
    auto group = rig.pipelines(3, kVkRPassGroup);
    using Pixel = std::array<double, 4>;
    // One case is a pipeline, the attachments it writes and a per-pixel formula for them. The set
    // is held alongside member because member points into it.
    struct CCase {
        const char* name;
        KPL::shared_ptr<CVkRPipelines> set;
        CVkRPipelines::CPipelineParamsSingle* member;
        std::vector<uint8_t> outputs;  // attachments compared
        std::function<void(const std::vector<Pixel>& in, std::vector<Pixel>& out)> expect;
        std::vector<uint8_t> pushed;
    };
    const float value = 0.375f;
    // The block is 16 bytes with the float in the first four and zeros after it.
    std::vector<uint8_t> valueBytes(16);
    std::memcpy(valueBytes.data(), &value, 4);
    const float merge[16] = {0.2f, 0.4f, 0.6f, 0.8f, 1, 1, 0, 0, 0.5f, 0.5f, 0.5f, 0.5f, 0.9f, 0.1f, 0.3f, 0.7f};
    std::vector<uint8_t> mergeBytes(64);
    std::memcpy(mergeBytes.data(), merge, 64);
    const CCase cases[] = {
        {"isolated.initialise", isolated, &isolated->initialise, {0, 1},
         [](const auto&, auto& out) {
             out[0] = {1, 1, 1, 1};
             out[1] = {0, 0, 0, 0};
         }, {}},
        {"group.initialise", group, &group->initialise, {0, 1},
         [](const auto& in, auto& out) {
             out[0] = in[4];
             out[1] = {in[5][0], in[5][1], 0, 0};
         }, {}},
        {"isolated.rgb.compositewithwhite", isolated, &isolated->compositeWithWhite, {2},
         [](const auto& in, auto& out) {
             const double a = in[1][0];
             for (int c = 0; c < 3; ++c) out[2][c] = in[0][c] * a + (1 - a);
             out[2][3] = 0;
         }, {}},
        {"group.rgb.backdropremoval", group, &group->backdropRemoval, {2, 3},
         [](const auto& in, auto& out) {
             const double aG = in[1][2], a0 = in[5][0];
             // With colour 0.6, backdrop 0.4, a0 = 0.5 and aG = 0.8 the factor is 0.625 - 0.5 =
             // 0.125, giving 0.625. At aG = 0 the colour passes unchanged, which avoids dividing
             // by zero.
             for (int c = 0; c < 3; ++c)
                 out[2][c] = aG == 0 ? in[0][c] : in[0][c] + (in[0][c] - in[4][c]) * (a0 / aG - a0);
             out[2][3] = 0;
             out[3] = {aG, in[1][3], 0, 0};
         }, {}},
        {"group.backdropremoval.commit", group, &group->backdropRemovalCommit, {0, 1},
         [](const auto& in, auto& out) {
             out[0] = in[2];
             out[1] = in[3];
         }, {}},
        {"softmaskconstant7", group, &group->softMaskConstant, {6},
         [&](const auto&, auto& out) { out[6] = {value, 0, 0, 0}; }, valueBytes},
        {"colourmerge", isolated, &isolated->colourMerge, {0},
         [&](const auto& in, auto& out) {
             // Row i of merge applies as far as channel i of attachment 2 is below 1: a factor of
             // 0.2 at 0.5 becomes 1 - 0.8 * 0.5 = 0.6, and at 1 it has no effect. The four rows
             // multiply one after another.
             Pixel c = in[1];
             for (int i = 0; i < 4; ++i)
                 for (int k = 0; k < 4; ++k) c[k] *= 1 - (1 - merge[i * 4 + k]) * (1 - in[2][i]);
             out[0] = c;
         }, mergeBytes},
        {"blit", isolated, &isolated->blit, {0}, [](const auto& in, auto& out) { out[0] = in[0]; }, {}},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& d = c.member->description;
        std::vector<KPL::shared_ptr<CVkRImage>> images;
        std::vector<CVulkanImage> records;
        std::vector<std::vector<double>> inputs;
        for (uint32_t a = 0; a < d.inputAttachments; ++a) {
            // The soft mask of a group pass has one channel.
            const VkFormat format = a == 6 ? VK_FORMAT_R16_UNORM : VK_FORMAT_R16G16B16A16_UNORM;
            images.push_back(makeImage(format, kW, kH));
            inputs.push_back(pseudoRandom(kN * channelsOf(format), 100 + a, 65535));
            // Both attachments have four channels, so the stride of 4 holds. Zeroing channels 0
            // and 2 makes the backdrop removal case take its aG == 0 branch.
            if (a == 1 || a == 5) {
                // Some pixels without alpha.
                for (uint32_t i = 0; i < kN; i += 7) inputs.back()[i * 4] = inputs.back()[i * 4 + 2] = 0;
            }
            fill(images.back()->get(), inputs.back());
            records.push_back(images.back()->get());
        }
        runPass(records, records, [&](VkCommandBuffer cb, VkRenderPass renderPass) {
            auto pipeline = c.set->getSinglePipeline(*c.member, renderPass);
            bindWithImages(rig, *pipeline, cb, records);
            // The sizes come from the pipeline, so a case's pushed bytes must cover its fragment
            // push size.
            push(*pipeline, cb, c.pushed.data(), pipeline->getFragmentPushSize(), kWholeQuad,
                 pipeline->getVertexPushSize());
            cmdDraw(device().functions, cb, 6, 1, 0, 0);
        });
        std::vector<std::vector<double>> got;
        for (uint8_t o : c.outputs) got.push_back(read(records[o]));
        std::vector<std::vector<double>> want(c.outputs.size());
        for (uint32_t i = 0; i < kN; ++i) {
            std::vector<Pixel> in(d.inputAttachments), out(d.inputAttachments);
            for (uint32_t a = 0; a < d.inputAttachments; ++a) {
                const uint32_t channels = uint32_t(inputs[a].size() / kN);
                for (uint32_t k = 0; k < channels; ++k) in[a][k] = inputs[a][i * channels + k];
            }
            // Starting from the input means a formula has to set only the attachments its pass
            // writes.
            out = in;
            c.expect(in, out);
            for (size_t o = 0; o < c.outputs.size(); ++o) {
                // The channel count comes from the read-back, so for the one-channel mask the
                // other three values of the formula are ignored.
                const uint32_t channels = uint32_t(got[o].size() / kN);
                for (uint32_t k = 0; k < channels; ++k) want[o].push_back(out[c.outputs[o]][k]);
            }
        }
        for (size_t o = 0; o < c.outputs.size(); ++o) expectSteps(got[o], want[o], 65535, 4, "attachment");
    }
}

TEST(VulkanShaders, ToneCurvesMapEachComponentThroughItsOwnTable) {
    CShaderRig rig;
    auto pipelines = rig.pipelines(4, kVkRPassIsolated);
    // The lengths differ and the curves are distinct, so a table bound to the wrong component or
    // read with the wrong size gives other values. Component 1 is inverted: 0.25 becomes 0.75.
    const std::vector<double> curves[4] = {{0, 1}, {1, 0}, {0, 0.25, 1}, {0.5, 0.5, 0.75, 0.8, 1}};
    KPL::shared_ptr<CVkRImage> tables[4];
    CVulkanSampledImage sampled[4];
    auto nearest = KPL::makeObject<CVkRSampler>(&device(), createSampler(device(), false));
    for (int i = 0; i < 4; ++i) {
        tables[i] = tableImage(curves[i]);
        sampled[i] = {tables[i]->get(), VK_IMAGE_LAYOUT_GENERAL, nearest->get()};
    }
    auto image = makeImage(VK_FORMAT_R16G16B16A16_UNORM, kW, kH);
    const std::vector<double> values = pseudoRandom(kN * 4, 77, 65535);
    fill(image->get(), values);
    const CVulkanImage target[1] = {image->get()};
    runPass(target, target, [&](VkCommandBuffer cb, VkRenderPass renderPass) {
        auto pipeline = pipelines->getSinglePipeline(pipelines->toneCurve, renderPass);
        bindWithImages(rig, *pipeline, cb, target, sampled);
        // These are the lengths of the four curves in order and must change together with them.
        const uint32_t sizes[4] = {2, 2, 3, 5};
        push(*pipeline, cb, sizes, 16);
        cmdDraw(device().functions, cb, 6, 1, 0, 0);
    });
    std::vector<double> expected;
    // Values are interleaved, so i % 4 is the component. For component 2 an input of 0.75 lies
    // halfway between 0.25 and 1 and gives 0.625.
    for (uint32_t i = 0; i < kN * 4; ++i) expected.push_back(lookUp(curves[i % 4], values[i]));
    expectSteps(read(image->get()), expected, 65535, 4, "tone");
}
