/*
 * Runs shaders on small images and gives back the resulting pixels as numbers. A test makes
 * images, fills them, and calls runPass with a function that binds a pipeline from the rig, pushes
 * constants and draws; read then returns the stored steps. Each upload or pass records into its
 * own CTestCommands and runs it before returning, so the calls take effect in the order they are
 * written. The pipelines use the rig's modules and descriptor sets, so the rig has to outlive
 * them.
 */
#include "shaderrig.h"

#include <cmath>
#include <cstring>

using namespace TulnOrvo;

namespace VornTest {

CShaderRig::CShaderRig() {
    // The module map needs its device before the first pipeline asks it for a shader.
    modules.setDevice(&device());
    sets = createDescriptorSets(device());
}

CShaderRig::~CShaderRig() {
    // Gives up the rig's hold on the descriptor sets before the modules are cleared.
    sets = nullptr;
    modules.clear();
}

// The context holds a pointer to this rig's module map, so the rig must neither move nor end while
// the pipelines are in use.
KPL::shared_ptr<CVkRPipelines> CShaderRig::pipelines(int32_t components, uint32_t passType) {
    return CVkRPipelines::create(context(), sets, components, passType);
}

uint32_t channelsOf(VkFormat format) {
    switch (format) {
        case VK_FORMAT_R8_UNORM:
        case VK_FORMAT_R16_UNORM:
        case VK_FORMAT_R32_SFLOAT: return 1;
        // Every format not listed counts as four channels, so a new one or two channel format has
        // to be added above, or fill and read will split its pixels wrongly.
        default: return 4;
    }
}

double channelMaximum(VkFormat format) {
    switch (format) {
        case VK_FORMAT_R8_UNORM:
        case VK_FORMAT_R8G8B8A8_UNORM: return 255.0;
        case VK_FORMAT_R16_UNORM:
        case VK_FORMAT_R16G16B16A16_UNORM: return 65535.0;
        // Float formats end up here, and so does any integer format not listed above.
        default: return 1.0;
    }
}

namespace {
bool isFloat(VkFormat format) { return format == VK_FORMAT_R32_SFLOAT || format == VK_FORMAT_R32G32B32A32_SFLOAT; }
}  // namespace

KPL::shared_ptr<CVkRImage> makeImage(VkFormat format, uint32_t width, uint32_t height) {
    return KPL::makeObject<CVkRImage>(
        createVulkanImage(device(), format, width, height, true, true, true, true, true, false, false), &device());
}

// The values must match the image exactly, width * height * channels. Otherwise the test is marked
// as failed and the image stays untouched. read returns steps rather than fractions: 0.5 in an 8
// bit format is 127.5, is stored as 128 and reads back as 128.
void fill(const CVulkanImage& image, std::span<const double> values) {
    const uint32_t bpp = bytesPerPixel(image.format);
    const uint32_t channels = channelsOf(image.format);
    const size_t count = size_t(image.width) * image.height * channels;
    if (values.size() != count) {
        ADD_FAILURE() << "fill: " << values.size() << " values for " << count << " channels";
        return;
    }
    std::vector<unsigned char> bytes(size_t(image.width) * image.height * bpp);
    const uint32_t channelBytes = bpp / channels;
    const double maximum = channelMaximum(image.format);
    for (size_t i = 0; i < count; ++i) {
        unsigned char* at = bytes.data() + i * channelBytes;
        if (isFloat(image.format)) {
            const float f = float(values[i]);
            std::memcpy(at, &f, 4);
        } else {
            // fmax returns the other operand for a NaN, so NaN becomes 0 and lround always gets a
            // number in range.
            const double clamped = std::fmin(std::fmax(values[i], 0.0), 1.0);
            const uint32_t step = uint32_t(std::lround(clamped * maximum));
            // Lowest byte first, the order read puts together again: 0x1234 is stored as 34 12.
            for (uint32_t b = 0; b < channelBytes; ++b) at[b] = (unsigned char)(step >> (8 * b));
        }
    }
    CTestCommands commands;
    commands.upload(image, bytes);
    commands.run();
}

std::vector<double> read(const CVulkanImage& image) {
    const std::vector<unsigned char> bytes = readBack(std::span<const CVulkanImage>(&image, 1))[0];
    const uint32_t bpp = bytesPerPixel(image.format);
    const uint32_t channels = channelsOf(image.format);
    const uint32_t channelBytes = bpp / channels;
    std::vector<double> values(bytes.size() / channelBytes);
    for (size_t i = 0; i < values.size(); ++i) {
        const unsigned char* at = bytes.data() + i * channelBytes;
        if (isFloat(image.format)) {
            float f;
            std::memcpy(&f, at, 4);
            values[i] = f;
        } else {
            uint32_t step = 0;
            for (uint32_t b = 0; b < channelBytes; ++b) step |= uint32_t(at[b]) << (8 * b);
            values[i] = step;
        }
    }
    return values;
}

void runPass(std::span<const CVulkanImage> colourTargets, std::span<const CVulkanImage> inputAttachments,
             const std::function<void(VkCommandBuffer, VkRenderPass)>& draw) {
    // One entry for each target, all 0, so that what fill put there is still present when the pass
    // begins.
    const std::vector<uint8_t> load(colourTargets.size(), 0);
    auto renderPass = KPL::makeObject<CVkRRenderPass>(
        &device(), createRenderPassFor(device(), colourTargets, load, inputAttachments));
    // The frame buffer holds the attachments in the render pass's order.
    std::vector<CVulkanImage> all(colourTargets.begin(), colourTargets.end());
    for (const CVulkanImage& input : inputAttachments) {
        bool seen = false;
        // An image that is both target and input may appear only once, and the serial identifies
        // it. Targets A, B with inputs B, C give A, B, C. Comparing with the growing list also
        // drops an input that is named twice.
        for (const CVulkanImage& a : all) seen = seen || a.serial == input.serial;
        if (!seen) all.push_back(input);
    }
    auto frameBuffer = KPL::makeObject<CVkRFrameBuffer>(&device(),
                                                        createFrameBuffer(device(), renderPass->get(), all));
    // Declared after the render pass and the frame buffer, so it is destroyed before the objects
    // its commands refer to.
    CTestCommands commands;
    beginRenderPass(device(), renderPass->get(), commands.get(), {}, frameBuffer->get());
    draw(commands.get(), renderPass->get());
    endRenderPass(device(), commands.get());
    commands.run();
}

void bindWithImages(CShaderRig& rig, const CVkRPipeline& pipeline, VkCommandBuffer commandBuffer,
          std::span<const CVulkanImage> inputAttachments, std::span<const CVulkanSampledImage> sampledImages) {
    bindPipeline(device(), pipeline.get(), commandBuffer);
    // The set is made for this pipeline's layout, so the images given must correspond to the
    // bindings its shaders declare.
    const VkDescriptorSet set =
        rig.sets->getDescriptorSet(inputAttachments, sampledImages, pipeline.getDescriptorLayout());
    bindDescriptorSet(device(), set, pipeline.get().layout, commandBuffer);
}

void push(const CVkRPipeline& pipeline, VkCommandBuffer commandBuffer, const void* fragment, uint32_t fragmentSize,
          const void* vertex, uint32_t vertexSize) {
    // Vulkan doesn't allow a push of size 0, so an absent block is skipped.
    if (fragmentSize)
        cmdPushConstants(device().functions, commandBuffer, pipeline.get().layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                         fragmentSize, fragment);
    // The offset is the pipeline's fragment range, not the size pushed above, so the vertex block
    // lands in the right place even when no fragment block is given.
    if (vertexSize)
        cmdPushConstants(device().functions, commandBuffer, pipeline.get().layout, VK_SHADER_STAGE_VERTEX_BIT,
                         pipeline.getFragmentPushSize(), vertexSize, vertex);
}

// Two floats make a vertex. The two triangles 0 1 2 and 2 1 3 share the diagonal between corners 1
// and 2. A second quad starts at vertex 4, adds the indices 4 5 6 6 5 7 and returns 6.
uint32_t CQuads::add(float x1, float y1, float x2, float y2) {
    const uint32_t first = uint32_t(vertices.size() / 2);
    for (float v : {x1, y1, x2, y1, x1, y2, x2, y2}) vertices.push_back(v);
    const uint32_t at = uint32_t(indices.size());
    for (uint32_t i : {0u, 1u, 2u, 2u, 1u, 3u}) indices.push_back(first + i);
    return at;
}

CVulkanBufferPair upload(const CQuads& quads) {
    // The upload begins and submits the command buffer itself.
    const VkCommandPool pool = createCommandPool(device(), false);
    const VkCommandBuffer commandBuffer = allocateCommandBuffer(device(), pool);
    CVulkanBufferPair pair = uploadVertexAndIndexBuffers(device(), commandBuffer,
                                                         std::as_bytes(std::span(quads.vertices)),
                                                         std::as_bytes(std::span(quads.indices)));
    // Vulkan forbids freeing a command buffer that is still executing, so this relies on the
    // upload being finished when it returns. The buffer goes before the pool it came from.
    freeCommandBuffer(device(), commandBuffer, pool);
    destroyCommandPool(device(), pool);
    return pair;
}

}  // namespace VornTest
