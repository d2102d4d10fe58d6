// Rows of tile images into the caller's layouts. The inner loops read the
// source a 64-bit word at a time where the layout allows it.
#include "vkrscanlines.h"

#include <cstdlib>
#include <cstring>

#include "kplerror.h"
#include "vulkanrendertypes.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = kVkRScanLinesPlace;

[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }

// Exchanges the bytes of every 16-bit lane.
inline uint64_t swapLanes(uint64_t v) noexcept { return ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull); }
// The shift promotes to int, and the cast drops what moved above bit 15: 0x1234 becomes 0x123400 |
// 0x12, cut to 0x3412.
inline uint16_t swap16(uint16_t v) noexcept { return uint16_t((v << 8) | (v >> 8)); }

// Copying through memcpy allows any alignment, which the row pointers need since they advance by
// arbitrary strides. Code that picks samples out of the word by shifting relies on byte 0 being
// the lowest, as on a little-endian host.
inline uint64_t load64(const uint8_t* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store16(uint8_t* p, uint16_t v) noexcept { std::memcpy(p, &v, 2); }
inline uint16_t load16(const uint8_t* p) noexcept {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Rows are found by the mapping's own pitch, which can exceed width times pixel size. The product
// is widened to 64 bits first so that it cannot wrap for large images.
const uint8_t* rowOf(const CVulkanMappedImage& image, uint32_t row) {
    return static_cast<const uint8_t*>(image.data) + uint64_t(row) * image.rowPitch;
}

}  // namespace

// Returns quietly for a space that can be rendered to and throws otherwise. Accepted are the
// device and standard types except DeviceCMY, and ICC spaces of 1, 3 or 4 components that are not
// Lab.
void checkRenderTargetColourSpace(const KPL::shared_ptr<KPL::IDOMColorSpace>& space) {
    if (!space) badArguments();
    const int32_t type = space->getColorSpaceType();
    if (KPL::isDeviceOrStandardColorSpaceType(type) && type != KPL::eDOMColorSpaceDeviceCMY) return;
    if (type == KPL::eDOMColorSpaceICCBased) {
        const uint8_t n = space->getNumComponents();
        // The cast may give null, so the result is tested before isLab is asked.
        KPL::shared_ptr<KPL::IDOMColorSpaceICCBased> icc = KPL::objectCast<KPL::IDOMColorSpaceICCBased>(space);
        if ((n == 1 || n == 3 || n == 4) && icc && !icc->isLab()) return;
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_UNSUPPORTED, "tulnorvo\\vulkan\\vulkanrender", __LINE__,
                                      "Unsupported ICC target space for rendering");
    }
    KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_UNSUPPORTED, "tulnorvo\\vulkan\\vulkanrender", __LINE__,
                                  "Unsupported target color space for rendering");
}

// Writes one row with all components of a pixel side by side, followed by alpha if an alpha image
// is given. Gray comes from a one-channel image; three and four components come from a
// four-channel one, whose fourth channel is dropped for three. Four-component colour is
// complemented on the way out, alpha never is.
void copyScanLineInterleaved(uint8_t* destination, uint32_t destinationSize, uint32_t components, bool hostByteOrder,
                             uint32_t width, uint32_t bits, uint32_t row, const CVulkanMappedImage* colour,
                             const CVulkanMappedImage* alpha) {
    if (!destination || !colour || !colour->data || (bits != 8 && bits != 16)) badArguments();
    if (alpha && !alpha->data) badArguments();
    const uint32_t sample = bits / 8;
    // Four components with alpha at 16 bits and 100 pixels need 5 * 2 * 100 = 1000 bytes. The
    // 64-bit product keeps a large width from wrapping past the size check.
    const uint64_t need = uint64_t(components + (alpha ? 1 : 0)) * sample * width;
    if (need > destinationSize) badArguments();
    if (components != 1 && components != 3 && components != 4)
        throwVornInternalError("Internal Error: Unexpected number of components", kPlace);
    const uint8_t* src = rowOf(*colour, row);
    const uint8_t* a = alpha ? rowOf(*alpha, row) : nullptr;  // channel 0 of a four-channel image
    uint8_t* d = destination;
    const bool swap = bits == 16 && !hostByteOrder;

    // Source and destination rows have the same layout here, at either depth, so the row is copied
    // whole.
    if (components == 1 && !a && !swap) {
        std::memcpy(d, src, size_t(width) * sample);
        return;
    }
    if (bits == 8) {
        switch (components) {
            case 1:
                for (uint32_t j = 0; j < width; ++j) {
                    *d++ = src[j];
                    *d++ = a[4 * j];
                }
                return;
            case 3: {
                uint32_t j = 0;
                // Two pixels at a time work only without alpha, which would have to go between
                // them. For width 5 the pairs start at 0 and 2, and the loop below finishes pixel
                // 4.
                if (!a)
                    for (; j + 2 <= width; j += 2, d += 6) {
                        const uint64_t v = load64(src + 4 * j);  // two RGBx pixels
                        // Bits 24 to 31 and 56 to 63 hold the unused fourth channel and are
                        // skipped. Exactly six bytes are stored, so the end of the row is never
                        // overrun.
                        d[0] = uint8_t(v), d[1] = uint8_t(v >> 8), d[2] = uint8_t(v >> 16);
                        d[3] = uint8_t(v >> 32), d[4] = uint8_t(v >> 40), d[5] = uint8_t(v >> 48);
                    }
                for (; j < width; ++j) {
                    const uint8_t* p = src + 4 * j;
                    *d++ = p[0], *d++ = p[1], *d++ = p[2];
                    if (a) *d++ = a[4 * j];
                }
                return;
            }
            // Only four components get here, since other counts were refused above.
            default: {
                uint32_t j = 0;
                if (!a)
                    for (; j + 2 <= width; j += 2, d += 8) {
                        // Complementing the word complements each byte by itself, with no carry
                        // between samples: a stored 0xFF comes out as 0, 0xF0 as 0x0F.
                        const uint64_t v = ~load64(src + 4 * j);
                        std::memcpy(d, &v, 8);
                    }
                for (; j < width; ++j) {
                    const uint8_t* p = src + 4 * j;
                    *d++ = uint8_t(~p[0]), *d++ = uint8_t(~p[1]), *d++ = uint8_t(~p[2]), *d++ = uint8_t(~p[3]);
                    if (a) *d++ = a[4 * j];
                }
                return;
            }
        }
    }
    // 16 bits: complement before swapping.
    auto put = [&](uint16_t v) {
        store16(d, swap ? swap16(v) : v);
        d += 2;
    };
    switch (components) {
        case 1:
            for (uint32_t j = 0; j < width; ++j) {
                put(load16(src + 2 * j));
                // The alpha image has four 16-bit channels, so its pixels lie 8 bytes apart even
                // beside a gray image with 2.
                if (a) put(load16(a + 8 * j));
            }
            return;
        case 3:
            for (uint32_t j = 0; j < width; ++j) {
                uint64_t v = load64(src + 8 * j);
                if (swap) v = swapLanes(v);
                // Swapping exchanges bytes within a lane and leaves the lanes in place, so the
                // first six bytes are still the three colour samples.
                std::memcpy(d, &v, 6);
                d += 6;
                if (a) put(load16(a + 8 * j));
            }
            return;
        default:
            for (uint32_t j = 0; j < width; ++j) {
                uint64_t v = ~load64(src + 8 * j);
                if (swap) v = swapLanes(v);
                std::memcpy(d, &v, 8);
                d += 8;
                if (a) put(load16(a + 8 * j));
            }
            return;
    }
}

// Writes one row of a one-channel image to samples `step` bytes apart. The step may be negative:
// the row then runs towards lower addresses, and `destination` is the place of its first sample.
void copyScanLineToPlane(uint8_t* destination, int32_t step, bool hostByteOrder, bool complement, uint32_t width,
                         uint32_t bits, uint32_t row, const CVulkanMappedImage* image) {
    if (!destination || step == 0 || !image || !image->data || (bits != 8 && bits != 16)) badArguments();
    if (bits == 16 && step % 2 != 0) badArguments();
    // A step shorter than a sample would make neighbours overlap. Widening before abs keeps the
    // lowest 32-bit value from overflowing.
    if (uint32_t(std::abs(int64_t(step))) < bits / 8) badArguments();
    const uint8_t* src = rowOf(*image, row);
    if (bits == 8) {
        // XOR with 0xFF complements and XOR with 0 changes nothing, so one loop serves both cases:
        // 0x30 becomes 0xCF or stays 0x30.
        const uint8_t x = complement ? 0xFF : 0x00;
        if (step == 1) {
            uint32_t j = 0;
            const uint64_t x64 = complement ? ~0ull : 0ull;
            // With width 20 the words start at 0 and 8, and the byte loop does samples 16 to 19;
            // nothing past the width is read or written.
            for (; j + 8 <= width; j += 8) {
                const uint64_t v = load64(src + j) ^ x64;  // eight gray samples
                std::memcpy(destination + j, &v, 8);
            }
            for (; j < width; ++j) destination[j] = uint8_t(src[j] ^ x);
            return;
        }
        // The index is made signed 64-bit before multiplying; an unsigned product would turn a
        // negative step into a huge offset.
        for (uint32_t j = 0; j < width; ++j) destination[int64_t(j) * step] = uint8_t(src[j] ^ x);
        return;
    }
    for (uint32_t j = 0; j < width; ++j) {
        uint16_t v = load16(src + 2 * j);
        if (complement) v = uint16_t(~v);
        if (!hostByteOrder) v = swap16(v);
        store16(destination + int64_t(j) * step, v);
    }
}

// Splits one row of a four-channel image into up to four planes, channel k going to
// destinations[k] with its own step. Channels from `count` up are dropped. The source must have
// four channels even for a count of 1, because whole pixels are loaded.
void copyScanLineToPlanes(uint8_t* const* destinations, const int32_t* steps, uint32_t count, bool hostByteOrder,
                          bool complement, uint32_t width, uint32_t bits, uint32_t row,
                          const CVulkanMappedImage* image) {
    if (!destinations || !steps || count < 1 || count > 4 || !image || !image->data || (bits != 8 && bits != 16))
        badArguments();
    // All planes are checked before the first byte is written, so a bad one leaves none half
    // filled.
    for (uint32_t k = 0; k < count; ++k) {
        if (!destinations[k] || (bits == 16 && steps[k] % 2 != 0) || uint32_t(std::abs(int64_t(steps[k]))) < bits / 8)
            badArguments();
    }
    const uint8_t* src = rowOf(*image, row);
    if (bits == 8) {
        const uint32_t x = complement ? 0xFFFFFFFFu : 0u;
        for (uint32_t j = 0; j < width; ++j) {
            uint32_t v;
            std::memcpy(&v, src + 4 * j, 4);
            v ^= x;
            // Channel k sits at bits 8k to 8k + 7: for k = 2 the shift is 16, which takes the
            // third byte.
            for (uint32_t k = 0; k < count; ++k) destinations[k][int64_t(j) * steps[k]] = uint8_t(v >> (8 * k));
        }
        return;
    }
    for (uint32_t j = 0; j < width; ++j) {
        uint64_t v = load64(src + 8 * j);
        if (complement) v = ~v;
        // Only the bytes inside each lane change places, so channel k is still found at bit 16k
        // below.
        if (!hostByteOrder) v = swapLanes(v);
        for (uint32_t k = 0; k < count; ++k) store16(destinations[k] + int64_t(j) * steps[k], uint16_t(v >> (16 * k)));
    }
}

// Copies a tile image to the caller's frame buffers, one buffer per channel. The tile's x and y
// place it in the buffers only; the image itself is read from its row 0 and column 0.
void copyTileToFrameBuffers(const CVulkanMappedImage* image, std::span<const ITulnRenderer::CFrameBufferInfo> buffers,
                            uint32_t imageChannels, bool hostByteOrder, bool complement, const CVkRTileRect& tile,
                            uint32_t bits) {
    if (!image || buffers.empty() || buffers.size() > 4 || (bits != 8 && bits != 16) || tile.width <= 0 ||
        tile.height <= 0 || (imageChannels != 1 && imageChannels != 4))
        badArguments();
    // A one-channel image can fill just one buffer. A four-channel image may have fewer buffers
    // than channels, and the surplus channels are not copied.
    if (imageChannels < buffers.size())
        throwVornInternalError("Internal Error: Fewer source components than destination frame buffers", kPlace);
    uint8_t* starts[4] = {};
    int32_t steps[4] = {};
    for (size_t k = 0; k < buffers.size(); ++k) {
        const ITulnRenderer::CFrameBufferInfo& b = buffers[k];
        if (!b.buffer) badArguments();
        // A stride of 0 is let through because the next statement replaces it by the packed sample
        // size. An odd stride at 16 bits is refused later, by the row functions.
        if (b.pixelStride != 0 && uint32_t(std::abs(int64_t(b.pixelStride))) < bits / 8) badArguments();
        steps[k] = b.pixelStride != 0 ? b.pixelStride : int32_t(bits / 8);
        // With row stride 1000, tile at x 3, y 2, pixel stride 4 and byte offset 1, the first
        // sample goes to 2000 + 12 + 1 = 2013.
        starts[k] = b.buffer + int64_t(b.rowStride) * tile.y + int64_t(tile.x) * steps[k] + b.byteOffset;
    }
    for (int32_t r = 0; r < tile.height; ++r) {
        if (imageChannels == 1)
            copyScanLineToPlane(starts[0], steps[0], hostByteOrder, complement, uint32_t(tile.width), bits,
                                uint32_t(r), image);
        else
            copyScanLineToPlanes(starts, steps, uint32_t(buffers.size()), hostByteOrder, complement,
                                 uint32_t(tile.width), bits, uint32_t(r), image);
        // Each buffer advances by its own row stride, so buffers of different layouts can be mixed
        // in one call.
        for (size_t k = 0; k < buffers.size(); ++k) starts[k] += buffers[k].rowStride;
    }
}

namespace {

// The tile's rows of the mapped image to the destinations, each row bytes apart.
void copyMappedTile(const CVulkanDevice& device, const KPL::shared_ptr<CVkRImage>& image, uint8_t** starts,
                    const int32_t* steps, uint32_t count, uint32_t rowStride, bool hostByteOrder, bool complement,
                    const CVkRTileRect& tile, uint32_t bits) {
    // The mapped view belongs to this object, so it has to stay in scope until the last row is
    // copied.
    KPL::shared_ptr<CVkRMappedImage> mapping = KPL::makeObject<CVkRMappedImage>(&device, image);
    const CVulkanMappedImage& mapped = mapping->get();
    const VkFormat format = mapped.image.format;
    const bool single = format == VK_FORMAT_R8_UNORM || format == VK_FORMAT_R16_UNORM;
    const bool four = format == VK_FORMAT_R8G8B8A8_UNORM || format == VK_FORMAT_R16G16B16A16_UNORM;
    // Formats other than the four handled ones also yield 16 here; the check that follows refuses
    // them through `single` and `four`.
    const uint32_t formatBits = (format == VK_FORMAT_R8_UNORM || format == VK_FORMAT_R8G8B8A8_UNORM) ? 8 : 16;
    if ((!single && !four) || formatBits != bits) KPL::throwKPLError(KPL::KPL_ERR_UNSUPPORTED, kPlace, __LINE__);
    // The one-channel path uses only starts[0], so any count but 1, including 0, is an error. For
    // four channels a count of 0 is refused by the row function instead.
    if (single && count != 1)
        throwVornInternalError("Internal Error: Invalid number of destination components for single channel GPU image",
                               kPlace);
    if (four && count > 4)
        throwVornInternalError("Internal Error: Invalid number of destination components for four channel GPU image",
                               kPlace);
    for (int32_t r = 0; r < tile.height; ++r) {
        if (single)
            copyScanLineToPlane(starts[0], steps[0], hostByteOrder, complement, uint32_t(tile.width), bits,
                                uint32_t(r), &mapped);
        else
            copyScanLineToPlanes(starts, steps, count, hostByteOrder, complement, uint32_t(tile.width), bits,
                                 uint32_t(r), &mapped);
        // The caller's array itself is advanced, so after return the entries no longer point at
        // the tile's first row.
        for (uint32_t k = 0; k < count; ++k) starts[k] += rowStride;
    }
}

}  // namespace

// Copies a tile into planar bands, one band per channel, starting with bands[first]. Samples are
// packed within a row, and every band shares one row stride.
void copyTileToBands(const CVulkanDevice& device, const KPL::shared_ptr<CVkRImage>& image,
                     std::span<KPL::CKPLSimpleBuffer> bands, uint32_t first, uint32_t count, uint32_t bandRowStride,
                     bool hostByteOrder, bool complement, const CVkRTileRect& tile, uint32_t bits) {
    // The sum is formed in 64 bits, so a large `first` plus `count` cannot wrap around and pass
    // the test.
    if (!image || uint64_t(first) + count > bands.size() || (bits != 8 && bits != 16) || tile.width <= 0 ||
        tile.height <= 0)
        badArguments();
    const uint32_t step = bits / 8;
    // A count the image's format cannot take is refused once the image is
    // mapped and its format known; only four starts are ever kept.
    uint8_t* starts[4] = {};
    int32_t steps[4] = {};
    for (uint32_t k = 0; k < count; ++k) {
        KPL::CKPLSimpleBuffer& band = bands[first + k];
        // An empty band gets its own error, out of bounds, before any position in it is computed.
        if (band.size() == 0) KPL::throwKPLError(KPL::KPL_ERR_OUT_OF_BOUNDS, kPlace, __LINE__);
        // The tile's rows must lie inside the band.
        const uint64_t end = uint64_t(bandRowStride) * (uint64_t(tile.y) + tile.height - 1) +
                             uint64_t(step) * (uint64_t(tile.x) + tile.width);
        // With stride 100, y 10, height 20, x 5, width 30 and 8 bits, the end is 100 * 29 + 35 =
        // 2935. Negative positions are tested first, since as unsigned numbers they would make
        // that end meaningless.
        if (tile.x < 0 || tile.y < 0 || end > band.size()) badArguments();
        // The arrays hold four entries. Further bands still go through the checks above, and the
        // excess count is then reported by copyMappedTile.
        if (k >= 4) continue;
        starts[k] = band.data() + uint64_t(bandRowStride) * tile.y + uint64_t(step) * tile.x;
        steps[k] = int32_t(step);
    }
    copyMappedTile(device, image, starts, steps, count, bandRowStride, hostByteOrder, complement, tile, bits);
}

// Copies a tile into one band whose pixels interleave `channels` samples, filling `count` of them
// from `first` on. The other samples of each pixel keep their values on the plane-by-plane path,
// so several images can be merged into one band by separate calls.
void copyTileToPixels(const CVulkanDevice& device, const KPL::shared_ptr<CVkRImage>& image, KPL::CKPLSimpleBuffer& band,
                      uint32_t first, uint32_t count, uint32_t channels, uint32_t bandRowStride, bool hostByteOrder,
                      bool complement, const CVkRTileRect& tile, uint32_t bits) {
    if (!image || count == 0 || count > 4 || uint64_t(first) + count > channels || (bits != 8 && bits != 16) ||
        tile.width <= 0 || tile.height <= 0 || tile.x < 0 || tile.y < 0)
        badArguments();
    const uint32_t sample = bits / 8;
    const uint64_t pixel = uint64_t(sample) * channels;
    // The pixel size becomes a signed 32-bit step further down, so it must fit one.
    if (pixel > uint64_t(INT32_MAX)) badArguments();
    if (band.size() == 0) KPL::throwKPLError(KPL::KPL_ERR_OUT_OF_BOUNDS, kPlace, __LINE__);
    // The tile's pixels must lie inside the band.
    const uint64_t end =
        uint64_t(bandRowStride) * (uint64_t(tile.y) + tile.height - 1) + pixel * (uint64_t(tile.x) + tile.width);
    // The end is reckoned in whole pixels, so channels that this call does not write must fit in
    // the band too.
    if (end > band.size()) badArguments();
    // Every channel of a four-channel image, RGB as it is or CMYK complemented:
    // whole pixels at a time, as a frame buffer's rows are copied.
    if (first == 0 && count == channels && (count == 3 || count == 4) && complement == (count == 4)) {
        // The row function complements four components and leaves three as they are, which is why
        // the condition ties `complement` to the count. A format that does not match falls
        // through, and this mapping ends with the block before copyMappedTile maps the image again
        // and judges the format.
        KPL::shared_ptr<CVkRMappedImage> mapping = KPL::makeObject<CVkRMappedImage>(&device, image);
        const CVulkanMappedImage& mapped = mapping->get();
        const VkFormat format = mapped.image.format;
        if (format == (bits == 8 ? VK_FORMAT_R8G8B8A8_UNORM : VK_FORMAT_R16G16B16A16_UNORM)) {
            uint8_t* row = band.data() + uint64_t(bandRowStride) * tile.y + pixel * tile.x;
            // Exactly one row of the tile, which is what the row function needs for its size check
            // with no alpha image.
            const uint32_t rowBytes = uint32_t(pixel * uint64_t(tile.width));
            for (int32_t r = 0; r < tile.height; ++r, row += bandRowStride)
                copyScanLineInterleaved(row, rowBytes, count, hostByteOrder, uint32_t(tile.width), bits, uint32_t(r),
                                        &mapped, nullptr);
            return;
        }
    }
    uint8_t* starts[4] = {};
    int32_t steps[4] = {};
    for (uint32_t k = 0; k < count; ++k) {
        // At 16 bits with 6 channels and first 4, a pixel is 12 bytes, and the second copied
        // channel (k = 1) starts 2 * 5 = 10 bytes into it.
        starts[k] = band.data() + uint64_t(bandRowStride) * tile.y + pixel * tile.x + uint64_t(sample) * (first + k);
        // The step is a whole pixel, so each channel skips over its neighbours' samples.
        steps[k] = int32_t(pixel);
    }
    copyMappedTile(device, image, starts, steps, count, bandRowStride, hostByteOrder, complement, tile, bits);
}

}  // namespace TulnOrvo
