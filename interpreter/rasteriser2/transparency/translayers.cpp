// Compositing layers: 16-bit pixel buffers with an embedded paint node,
// grown to per-pixel headers and scaled by constant alphas in place.
#include <cstring>

#include "transparency.h"

namespace {

// Everything ahead of the pixels: the layer's fields, the paint node and its colour words, rounded
// up to a multiple of 8, so 50 bytes become 56. A negative count is taken as zero. The result
// depends on maxComponents alone, so the pixels keep their offset when transLayerGrow copies a
// block.
size_t fixedBytes(int32_t maxComponents) {
    const size_t b = offsetof(CompositeLayer, node) + kPaintNodeHead + 2 * size_t(maxComponents > 0 ? maxComponents : 0);
    return (b + 7) & ~size_t(7);
}

// Bytes of a layer with words per pixel, or 0 when the size overflows.
size_t layerBytes(int32_t maxComponents, int32_t pixels, int32_t wordsPerPixel) {
    if (pixels < 0 || wordsPerPixel < 0) return 0;
    size_t px = 0, total = 0;
    if (__builtin_mul_overflow(size_t(pixels), size_t(wordsPerPixel), &px)) return 0;
    if (__builtin_mul_overflow(px, size_t(2), &px)) return 0;
    if (__builtin_add_overflow(px, fixedBytes(maxComponents), &total)) return 0;
    return total;
}

// Fixed-point product in which 0x8000 stands for one: 0x4000 times 0x8000 gives 0x4000. The 32-bit
// product holds as long as one factor is at most 0x8000 and the other a 16-bit word.
inline uint16_t mul15(uint32_t x, uint32_t y) { return uint16_t((x * y) >> 15); }

// Walks the links rather than the layers, so the head and an inner link are replaced alike. A
// layer that is not in the list changes nothing.
void relink(CompositeContext* cc, CompositeLayer* old, CompositeLayer* now) {
    for (CompositeLayer** l = &cc->layers; *l; l = &(*l)->next)
        if (*l == old) {
            *l = now;
            return;
        }
}

}  // namespace

CompositeLayer* transLayerNew(VmContext* ctx, CompositeContext* cc, TransGroup* group, int uniform, int withHeaders) {
    const int32_t words = cc->maxComponents + (withHeaders ? 4 : 0);
    // A uniform layer asks for zero pixels and still gets the fixed part, since its one colour
    // lives in the node.
    const size_t bytes = layerBytes(cc->maxComponents, uniform ? 0 : cc->pixelCount, words);
    if (!bytes) return nullptr;
    auto* l = static_cast<CompositeLayer*>(memAllocZero(ctx, bytes));
    if (!l) return nullptr;
    l->group = group;
    l->uniform = uniform ? 1 : 0;
    l->perPixelHeaders = withHeaders ? 1 : 0;
    l->byteSize = bytes;
    l->pixelBase = reinterpret_cast<uint8_t*>(l) + fixedBytes(cc->maxComponents);
    l->node.highestChannel = cc->maxComponents - 1;
    return l;
}

void transLayerFree(VmContext* ctx, CompositeLayer* layer) { memFree(ctx, layer); }

void transCompositeContextFree(VmContext* ctx, CompositeContext* cc) {
    int guard = 0;
    while (cc->layers && guard++ < 1000000) {
        // The link lies in the block about to be freed, so it is read first.
        CompositeLayer* next = cc->layers->next;
        memFree(ctx, cc->layers);
        cc->layers = next;
    }
}

CompositeLayer* transLayerGrow(VmContext* ctx, CompositeContext* cc, CompositeLayer* layer, int32_t n, int withHeaders,
                               int expand) {
    if (n < 0 || n > kMaxColourWords) return nullptr;
    const int32_t words = cc->maxComponents + n + (withHeaders ? 4 : 0);
    const size_t need = layerBytes(cc->maxComponents, cc->pixelCount, words);
    if (!need) return nullptr;
    CompositeLayer* l = layer;
    if (layer->byteSize < need) {
        // Until this allocation succeeds the old layer is untouched, so a null return leaves the
        // caller's layer valid. Afterwards the old pointer is dead and the caller must go on with
        // the returned one.
        l = static_cast<CompositeLayer*>(memAllocZero(ctx, need));
        if (!l) return nullptr;
        std::memcpy(l, layer, size_t(layer->byteSize));
        l->byteSize = need;
        // The copied pointer still leads into the old block.
        l->pixelBase = reinterpret_cast<uint8_t*>(l) + fixedBytes(cc->maxComponents);
        relink(cc, layer, l);
        memFree(ctx, layer);
    }
    if (expand && !l->uniform && !l->perPixelHeaders) {
        uint16_t* px = layerPixels(l);
        const uint16_t* h = l->node.header;
        // From the last pixel to the first: the new place of a pixel lies at or after its old one.
        for (int32_t i = cc->pixelCount - 1; i >= 0; --i) {
            uint16_t* to = px + size_t(i) * size_t(n + 4);
            // Colours move before the header is written, because the header can land on the old
            // colours. With n = 3, pixel 2 goes from word 6 to word 18 and its header to word 14.
            std::memmove(to + 4, px + size_t(i) * size_t(n), size_t(n) * 2);
            std::memcpy(to, h, 8);
        }
        l->perPixelHeaders = 1;
        l->uniform = 0;
    }
    l->sameColour = 0;
    return l;
}

void transLayerScaleAlpha(CompositeContext* cc, CompositeLayer* layer, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                          int copyGroupToOwn) {
    if (a == 0x8000 && b == 0x8000 && c == 0x8000 && d == 0x8000) return;
    auto scaleHeader = [&](uint16_t* h) {
        // The group words are scaled first, since the copy below takes their new values; a and c
        // then play no part in the header.
        h[2] = mul15(b, h[2]);
        h[3] = mul15(d, h[3]);
        if (copyGroupToOwn) {
            h[0] = h[2];
            h[1] = h[3];
        } else {
            h[0] = mul15(a, h[0]);
            h[1] = mul15(c, h[1]);
        }
    };
    const int32_t C = cc->componentCount;
    auto scaleColour = [&](uint16_t* w) {
        if (a == 0x8000) return;
        for (int32_t k = 0; k < C; ++k)
            if (w[k] != 0xffff) w[k] = mul15(a, w[k]);
    };
    if (layer->uniform) {
        scaleHeader(layer->node.header);
        scaleColour(pnColour(&layer->node));
        return;
    }
    uint16_t* px = layerPixels(layer);
    if (layer->perPixelHeaders) {
        for (int32_t i = 0; i < cc->pixelCount; ++i, px += C + 4) {
            scaleHeader(px);
            scaleColour(px + 4);
        }
        return;
    }
    // The shared header is scaled once, outside the pixel loop, or it would shrink with each
    // pixel.
    scaleHeader(layer->node.header);
    if (a != 0x8000)
        for (int32_t i = 0; i < cc->pixelCount; ++i, px += C) scaleColour(px);
}
