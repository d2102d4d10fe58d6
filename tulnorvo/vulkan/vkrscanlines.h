// Scan-line output: copies rows of host-visible tile images into the caller's
// memory in its layout (interleaved, one frame buffer per channel, or band
// buffers), dropping the unused fourth channel of RGB images, undoing the
// complement of CMYK, adding or separating alpha and writing 16-bit samples
// in the byte order asked for. Touches only the mapping and the destination.
//
// Errors: place "tulnorvo\\vulkan\\vkrscanlines" (16, 99, 100, 103), raised
// before anything of the failing row is written.
#pragma once

#include <cstdint>
#include <span>

#include "domcolorspace.h"
#include "kplbuffer.h"
#include "kplrcobject.h"
#include "tulnrenderer.h"
#include "vulkanif.h"

namespace TulnOrvo {

inline constexpr const char* kVkRScanLinesPlace = "tulnorvo\\vulkan\\vkrscanlines";

class CVkRImage;

// The tile rectangle in output pixels.
struct CVkRTileRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// A colour space a tile may be rendered in: device and standard spaces, and
// ICC-based spaces of 1, 3 or 4 components that are not Lab (else error 100).
void checkRenderTargetColourSpace(const KPL::shared_ptr<KPL::IDOMColorSpace>& space);

// One row of the colour image (and of channel 0 of the alpha image) into an
// interleaved destination of at least the row's size.
void copyScanLineInterleaved(uint8_t* destination, uint32_t destinationSize, uint32_t components, bool hostByteOrder,
                             uint32_t width, uint32_t bits, uint32_t row, const CVulkanMappedImage* colour,
                             const CVulkanMappedImage* alpha);
// One row of a one-channel image into one channel, samples `step` bytes apart.
void copyScanLineToPlane(uint8_t* destination, int32_t step, bool hostByteOrder, bool complement, uint32_t width,
                         uint32_t bits, uint32_t row, const CVulkanMappedImage* image);
// One row of a four-channel image into up to four channels.
void copyScanLineToPlanes(uint8_t* const* destinations, const int32_t* steps, uint32_t count, bool hostByteOrder,
                          bool complement, uint32_t width, uint32_t bits, uint32_t row,
                          const CVulkanMappedImage* image);
// A whole tile into separate frame buffers (1 to 4).
void copyTileToFrameBuffers(const CVulkanMappedImage* image, std::span<const ITulnRenderer::CFrameBufferInfo> buffers,
                            uint32_t imageChannels, bool hostByteOrder, bool complement, const CVkRTileRect& tile,
                            uint32_t bits);
// A whole tile into band buffers first .. first + count - 1, rows bandRowStride
// bytes apart; maps the image itself.
void copyTileToBands(const CVulkanDevice& device, const KPL::shared_ptr<CVkRImage>& image,
                     std::span<KPL::CKPLSimpleBuffer> bands, uint32_t first, uint32_t count, uint32_t bandRowStride,
                     bool hostByteOrder, bool complement, const CVkRTileRect& tile, uint32_t bits);
// A whole tile into channels first .. first + count - 1 of a band of
// interleaved pixels of `channels` samples, rows bandRowStride bytes apart;
// maps the image itself.
void copyTileToPixels(const CVulkanDevice& device, const KPL::shared_ptr<CVkRImage>& image, KPL::CKPLSimpleBuffer& band,
                      uint32_t first, uint32_t count, uint32_t channels, uint32_t bandRowStride, bool hostByteOrder,
                      bool complement, const CVkRTileRect& tile, uint32_t bits);

}  // namespace TulnOrvo
