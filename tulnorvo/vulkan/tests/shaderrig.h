// What the shader tests share: images filled with chosen values, one render
// pass over them drawn with pipelines of a pipeline set, and the pixels read
// back as integers.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "vkrdescriptors.h"
#include "vkrpipelines.h"
#include "vulkanrendertypes.h"
#include "vulkantestsupport.h"

namespace VornTest {

// The shader modules and descriptor sets of the tests' pipeline sets.
struct CShaderRig {
    TulnOrvo::CVkRShaderModuleMap modules;
    KPL::shared_ptr<TulnOrvo::CVkRDescriptorSets> sets;
    CShaderRig();
    ~CShaderRig();
    TulnOrvo::CVkRPipelineContext context() { return {&device(), &modules}; }
    KPL::shared_ptr<TulnOrvo::CVkRPipelines> pipelines(int32_t components, uint32_t passType);
};

// Channels of a format and the largest value of one (255, 65535; 1 for floats).
uint32_t channelsOf(VkFormat format);
double channelMaximum(VkFormat format);

// An image usable as attachment, sampled image, copy source and destination.
KPL::shared_ptr<TulnOrvo::CVkRImage> makeImage(VkFormat format, uint32_t width, uint32_t height);
// Uploads values (channelsOf(format) per pixel, row by row): 0 to 1 for the
// normalised formats, rounded to the nearest step; floats as they are.
void fill(const TulnOrvo::CVulkanImage& image, std::span<const double> values);
// The image's values as steps of its format (floats as they are).
std::vector<double> read(const TulnOrvo::CVulkanImage& image);

// One render pass: every colour target and input attachment is loaded, and
// `draw` records into it (pipelines are made for the pass it is given).
void runPass(std::span<const TulnOrvo::CVulkanImage> colourTargets,
             std::span<const TulnOrvo::CVulkanImage> inputAttachments,
             const std::function<void(VkCommandBuffer, VkRenderPass)>& draw);

// Binds the pipeline with a descriptor set of these images.
void bindWithImages(CShaderRig& rig, const TulnOrvo::CVkRPipeline& pipeline, VkCommandBuffer commandBuffer,
          std::span<const TulnOrvo::CVulkanImage> inputAttachments,
          std::span<const TulnOrvo::CVulkanSampledImage> sampledImages = {});
// Pushes a fragment block at 0 and a vertex block after the fragment range.
void push(const TulnOrvo::CVkRPipeline& pipeline, VkCommandBuffer commandBuffer, const void* fragment,
          uint32_t fragmentSize, const void* vertex = nullptr, uint32_t vertexSize = 0);
// A quad (x1, y1, x2, y2 in clip coordinates) for pipelines with vertex positions.
struct CQuads {
    std::vector<float> vertices;
    std::vector<uint32_t> indices;
    // Returns the first index of the quad.
    uint32_t add(float x1, float y1, float x2, float y2);
};
TulnOrvo::CVulkanBufferPair upload(const CQuads& quads);

}  // namespace VornTest
