// The renderer's core assumption on this device: within one render pass, a
// draw writes an attachment, an in-pass barrier follows, and a later draw
// reads that attachment as an input attachment and writes another one.
#include <gtest/gtest.h>

#include "vkrcommandbuffers.h"
#include "vkrdescriptors.h"
#include "vulkanrendertypes.h"
#include "vulkantestsupport.h"

using namespace TulnOrvo;
using VornTest::device;

namespace {

constexpr uint32_t kWidth = 16, kHeight = 8;

// Attachments as a drawing pass has them: 0 colour, 1 alpha/shape, 2 and 3 the
// scratch pair, 4 the soft mask.
struct CPassImages {
    KPL::shared_ptr<CVkRImage> images[5];
    std::vector<CVulkanImage> records() const {
        std::vector<CVulkanImage> r;
        for (const auto& image : images) r.push_back(image->get());
        return r;
    }
};

CPassImages makeImages(VkFormat format) {
    CPassImages pass;
    for (auto& image : pass.images)
        image = KPL::makeObject<CVkRImage>(
            createVulkanImage(device(), format, kWidth, kHeight, true, true, true, true, false, false, false),
            &device());
    return pass;
}

// The expected bytes of an image after the two draws: `inside(x, y)` pixels
// come from `from`, the others from `otherwise`.
template <class Inside>
std::vector<unsigned char> expectedImage(uint32_t bpp, const std::vector<unsigned char>& from,
                                         const std::vector<unsigned char>& otherwise, Inside inside) {
    std::vector<unsigned char> out(otherwise);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            if (inside(x, y))
                for (uint32_t b = 0; b < bpp; ++b) {
                    const size_t at = (size_t(y) * kWidth + x) * bpp + b;
                    out[at] = from[at];
                }
    return out;
}

// The cleared value (1, 0, 1, 0) as bytes of the format.
std::vector<unsigned char> clearedImage(VkFormat format) {
    const uint32_t bpp = VornTest::bytesPerPixel(format);
    const uint32_t channels = bpp == 1 || bpp == 4 ? bpp : bpp / 2;
    const uint32_t channelBytes = bpp / channels;
    std::vector<unsigned char> pixel;
    for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t b = 0; b < channelBytes; ++b) pixel.push_back(c % 2 == 0 ? 0xFF : 0x00);
    std::vector<unsigned char> out;
    for (uint32_t i = 0; i < kWidth * kHeight; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
    return out;
}

// The renderer's objects for one pass, reused as a tile reuses them.
struct CRendererParts {
    CVkRCommandPools pools;
    CVkRDescriptorSetCollection descriptorSets;
    CVkRShaderModuleMap modules;
    CRendererParts() {
        pools.setDevice(&device());
        descriptorSets.setDevice(&device());
        modules.setDevice(&device());
    }
    ~CRendererParts() {
        modules.clear();
        descriptorSets.clear();
        pools.clear();
    }
    // Ends the command buffer, runs it, and gives everything back as a tile
    // does once its work has completed.
    void finish(const KPL::shared_ptr<CVkRCommandPool>& pool, const KPL::shared_ptr<CVkRCommandBuffer>& commands,
                const KPL::shared_ptr<CVkRDescriptorSets>& sets) {
        commands->end();
        commands->submit();
        pool->returnCommandBuffer(commands);
        pools.returnCommandPool(pool);
        descriptorSets.returnDescriptorSets(sets);
    }
};

// A pass as a tile starts it: 0 and 1 hold uploaded content that the render
// pass loads, 2, 3 and 4 are cleared by it; a descriptor-set object taken from
// the renderer's collection, with the layout of five input attachments.
struct CLoadedPass {
    CPassImages pass;
    std::vector<CVulkanImage> images;
    std::vector<unsigned char> colour, alpha;
    KPL::shared_ptr<CVkRRenderPass> renderPass;
    KPL::shared_ptr<CVkRFrameBuffer> frameBuffer;
    KPL::shared_ptr<CVkRDescriptorSets> sets;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;

    CLoadedPass(CRendererParts& parts, VkFormat format, uint32_t seed)
        : pass(makeImages(format)), images(pass.records()) {
        const size_t bytes = size_t(kWidth) * kHeight * VornTest::bytesPerPixel(format);
        colour = VornTest::patternBytes(bytes, seed);
        alpha = VornTest::patternBytes(bytes, seed + 1);
        {
            VornTest::CTestCommands commands;
            commands.upload(images[0], colour);
            commands.upload(images[1], alpha);
            commands.run();
        }
        const uint8_t clearBits[5] = {0, 0, 1, 1, 1};
        renderPass =
            KPL::makeObject<CVkRRenderPass>(&device(), createRenderPassFor(device(), images, clearBits, images));
        frameBuffer =
            KPL::makeObject<CVkRFrameBuffer>(&device(), createFrameBuffer(device(), renderPass->get(), images));
        sets = parts.descriptorSets.takeDescriptorSets();
        layout = sets->getLayout(5, 0);
    }
};

// A pipeline of the pass that draws a pushed quad with the given fragment shader.
CVulkanPipeline quadPipeline(CRendererParts& parts, const CLoadedPass& loaded, std::span<const uint8_t> writeMasks,
                             const char* fragmentShader) {
    return createGraphicsPipeline(device(), loaded.renderPass->get(), 5, writeMasks, loaded.layout, false, 0, false,
                                  parts.modules.getShaderModule("pushquad.vert")->get(), 16,
                                  parts.modules.getShaderModule(fragmentShader)->get(), 0);
}

// Writes of the scratch pair (2, 3) and of the colour and alpha/shape pair (0, 1).
constexpr uint8_t kScratchMasks[5] = {0, 0, 15, 15, 0};
constexpr uint8_t kCommitMasks[5] = {15, 15, 0, 0, 0};

}  // namespace

class VulkanInPassFeedback : public testing::TestWithParam<VkFormat> {};

TEST_P(VulkanInPassFeedback, SecondDrawReadsWhatTheFirstWrote) {
    const VkFormat format = GetParam();
    const uint32_t bpp = VornTest::bytesPerPixel(format);
    CRendererParts parts;
    CLoadedPass loaded(parts, format, 1);
    const std::vector<CVulkanImage>& images = loaded.images;
    const auto& colour = loaded.colour;
    const auto& alpha = loaded.alpha;
    const auto cleared = clearedImage(format);
    const auto& renderPass = loaded.renderPass;
    const auto& sets = loaded.sets;
    const VkDescriptorSetLayout layout = loaded.layout;

    CVulkanPipeline update = quadPipeline(parts, loaded, kScratchMasks, "updatescratch.frag");
    CVulkanPipeline commit = quadPipeline(parts, loaded, kCommitMasks, "commit.frag");

    KPL::shared_ptr<CVkRCommandPool> pool = parts.pools.takeCommandPool();
    KPL::shared_ptr<CVkRCommandBuffer> commands = pool->getCommandBuffer(kVkRGraphicsQueue);
    commands->begin();
    const VkCommandBuffer cb = commands->get();
    const std::vector<std::vector<float>> clears = {{}, {}, {1, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}};
    beginRenderPass(device(), renderPass->get(), cb, clears, loaded.frameBuffer->get());
    VkDescriptorSet set = sets->getDescriptorSet(images, {}, layout);

    // Draw 1: the left half of the scratch pair from attachments 0 and 1.
    bindPipeline(device(), update, cb);
    bindDescriptorSet(device(), set, update.layout, cb);
    const float leftHalf[4] = {-1.0f, -1.0f, 0.0f, 1.0f};
    cmdPushConstants(device().functions, cb, update.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 16, leftHalf);
    cmdDraw(device().functions, cb, 6, 1, 0, 0);

    barrierColourAttachmentsForShaderRead(device(), cb, std::span<const CVulkanImage>(&images[2], 2));

    // Draw 2: the top half of attachments 0 and 1 from the scratch pair.
    bindPipeline(device(), commit, cb);
    bindDescriptorSet(device(), set, commit.layout, cb);
    const float topHalf[4] = {-1.0f, -1.0f, 1.0f, 0.0f};
    cmdPushConstants(device().functions, cb, commit.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 16, topHalf);
    cmdDraw(device().functions, cb, 6, 1, 0, 0);
    endRenderPass(device(), cb);
    parts.finish(pool, commands, sets);

    const auto back = VornTest::readBack(std::span<const CVulkanImage>(images.data(), 4));
    auto left = [](uint32_t x, uint32_t) { return x < kWidth / 2; };
    auto topRight = [](uint32_t x, uint32_t y) { return y < kHeight / 2 && x >= kWidth / 2; };
    EXPECT_EQ(back[2], expectedImage(bpp, colour, cleared, left));
    EXPECT_EQ(back[3], expectedImage(bpp, alpha, cleared, left));
    // The top left read draw 1's result (the cleared value had it not been seen).
    EXPECT_EQ(back[0], expectedImage(bpp, cleared, colour, topRight));
    EXPECT_EQ(back[1], expectedImage(bpp, cleared, alpha, topRight));

    destroyGraphicsPipeline(device(), update);
    destroyGraphicsPipeline(device(), commit);
}

INSTANTIATE_TEST_SUITE_P(RendererFormats, VulkanInPassFeedback,
                         testing::ValuesIn(VornTest::kRendererFormats), VornTest::formatName);

TEST(VulkanInPassFeedbackIndexed, UploadedTrianglesDrawTheWholeArea) {
    CRendererParts parts;
    CLoadedPass loaded(parts, VK_FORMAT_R8G8B8A8_UNORM, 3);
    const std::vector<CVulkanImage>& images = loaded.images;
    const auto& renderPass = loaded.renderPass;
    const auto& sets = loaded.sets;
    const VkDescriptorSetLayout layout = loaded.layout;
    CVulkanPipeline update = createGraphicsPipeline(
        device(), renderPass->get(), 5, kScratchMasks, layout, true, 0, false,
        parts.modules.getShaderModule("triangles.vert")->get(), 0,
        parts.modules.getShaderModule("updatescratch.frag")->get(), 0);

    KPL::shared_ptr<CVkRCommandPool> pool = parts.pools.takeCommandPool();
    // The upload runs on the graphics queue, so its buffer comes from the graphics pool.
    KPL::shared_ptr<CVkRCommandBuffer> uploadCommands = pool->getCommandBuffer(kVkRGraphicsQueue);
    const float corners[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
    const uint32_t indices[6] = {0, 1, 2, 2, 1, 3};
    CVulkanBufferPair buffers = uploadVertexAndIndexBuffers(device(), uploadCommands->get(),
                                                            std::as_bytes(std::span(corners)),
                                                            std::as_bytes(std::span(indices)));
    pool->returnCommandBuffer(uploadCommands);

    KPL::shared_ptr<CVkRCommandBuffer> commands = pool->getCommandBuffer(kVkRGraphicsQueue);
    commands->begin();
    const VkCommandBuffer cb = commands->get();
    const std::vector<std::vector<float>> clears = {{}, {}, {}, {}, {}};
    beginRenderPass(device(), renderPass->get(), cb, clears, loaded.frameBuffer->get());
    bindPipeline(device(), update, cb);
    bindDescriptorSet(device(), sets->getDescriptorSet(images, {}, layout), update.layout, cb);
    bindVertexAndIndexBuffers(device(), cb, buffers);
    cmdDrawIndexed(device().functions, cb, 6, 1, 0, 0, 0);
    endRenderPass(device(), cb);
    parts.finish(pool, commands, sets);

    const auto back = VornTest::readBack(std::span<const CVulkanImage>(images.data(), 4));
    EXPECT_EQ(back[2], loaded.colour);
    EXPECT_EQ(back[3], loaded.alpha);
    destroyVulkanBufferPair(device(), buffers);
    destroyGraphicsPipeline(device(), update);
}

// A tile's work in one command buffer, as the renderer records it: a pass with
// in-pass feedback, a backdrop cleared between passes, a pass that loads what
// the first one left, and the read-back copies. Under the synchronisation
// validation layer this is where missing dependencies between passes show.
TEST(VulkanPassSequence, PassesClearsAndCopiesInOneCommandBuffer) {
    const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    CRendererParts parts;
    CLoadedPass loaded(parts, format, 5);
    const std::vector<CVulkanImage>& images = loaded.images;
    const uint8_t loadAll[5] = {0, 0, 0, 0, 0};
    auto reload =
        KPL::makeObject<CVkRRenderPass>(&device(), createRenderPassFor(device(), images, loadAll, images));
    CVulkanPipeline update = quadPipeline(parts, loaded, kScratchMasks, "updatescratch.frag");
    CVulkanPipeline commit = quadPipeline(parts, loaded, kCommitMasks, "commit.frag");

    KPL::shared_ptr<CVkRCommandPool> pool = parts.pools.takeCommandPool();
    KPL::shared_ptr<CVkRCommandBuffer> commands = pool->getCommandBuffer(kVkRGraphicsQueue);
    commands->begin();
    const VkCommandBuffer cb = commands->get();
    const VkDescriptorSet set = loaded.sets->getDescriptorSet(images, {}, loaded.layout);
    auto drawWhole = [&](const CVulkanPipeline& pipeline) {
        const float whole[4] = {-1.0f, -1.0f, 1.0f, 1.0f};
        bindPipeline(device(), pipeline, cb);
        bindDescriptorSet(device(), set, pipeline.layout, cb);
        cmdPushConstants(device().functions, cb, pipeline.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 16, whole);
        cmdDraw(device().functions, cb, 6, 1, 0, 0);
    };

    // The scratch pair from 0 and 1, and back.
    const std::vector<std::vector<float>> clears = {{}, {}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
    beginRenderPass(device(), loaded.renderPass->get(), cb, clears, loaded.frameBuffer->get());
    drawWhole(update);
    barrierColourAttachmentsForShaderRead(device(), cb, std::span<const CVulkanImage>(&images[2], 2));
    drawWhole(commit);
    endRenderPass(device(), cb);

    // Between the passes the scratch colour becomes a cleared backdrop.
    transitionImageLayout(device(), cb, images[2], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    const uint32_t oneZeroOneZero[4] = {0x3f800000u, 0, 0x3f800000u, 0};
    clearColourImage(device(), cb, images[2], oneZeroOneZero);

    // A pass that loads every attachment commits the scratch pair into 0 and 1.
    beginRenderPass(device(), reload->get(), cb, {}, loaded.frameBuffer->get());
    drawWhole(commit);
    endRenderPass(device(), cb);

    std::vector<CVulkanImage> host =
        VornTest::recordReadBack(cb, std::span<const CVulkanImage>(images.data(), 2), true);
    parts.finish(pool, commands, loaded.sets);
    const auto pixels = VornTest::takePixels(host);
    EXPECT_EQ(pixels[0], clearedImage(format));
    EXPECT_EQ(pixels[1], loaded.alpha);

    destroyGraphicsPipeline(device(), update);
    destroyGraphicsPipeline(device(), commit);
}
