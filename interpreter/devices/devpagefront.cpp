// "@pagefront": the page's coverage as an extra separation. Every fill,
// stroke, glyph mask and image goes down as a DeviceN colour over the page
// device's colourant list in which the colourant "ORVOAlphaAsSpot" is painted
// too, so the alpha plate records where something was painted and where the
// page was erased. The graphics state's colour is replaced only for the call.
#include <cstring>

#include "colour.h"
#include "devpagefront.h"
#include "devprivate.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

constexpr uint16_t kNoInk = 0xFFFE;

struct PageFront {
    int32_t alpha;    // position of the alpha colourant in the list
    int32_t n;        // names in the list
    int32_t process;  // the model's process colourants: 1, 3 or 4
    int32_t spots;
    VmValue model[4];  // the model's process colourant names
    ColourRecord saved;
    ColourRecord replacement;
    uint16_t channels;  // of the replacement for the current mark
    int32_t alphaChannel;
    uint8_t* rows;  // remapped image rows
    size_t rowsSize;
    // Tables of n entries each (one block after the state).
    VmValue* list;      // the colourant list
    VmValue* names;     // the replacement's colourants
    float* tints;
    uint16_t* values;   // inverted form: 0 full ink, 0xfffe no ink
    uint16_t* transferred;
    uint8_t* byteMasks;
    uint16_t* wordMasks;
    int32_t* sources;   // the input component feeding each channel, -1 none
};

PageFront* stateOf(DeviceNode* node) { return static_cast<PageFront*>(node->priv); }

int indexIn(const VmValue* names, int32_t count, VmValue name) {
    for (int32_t i = 0; i < count; ++i)
        if (names[i] == name) return i;
    return -1;
}

int pagefrontOpen(VmContext* ctx, DeviceNode* node) {
    GsState* gs = gsCurrent(ctx);
    // Pushed, the node opens before it joins the chain: the head is below it then.
    DeviceNode* below = node->next ? node->next : gs ? gs->chain : nullptr;
    if (below == node) below = nullptr;
    if (below && below->desc && std::strcmp(below->desc->name, "@page") == 0 && (below->flags & DEV_PAGE)) {
        node->desc->flags = (node->desc->flags & ~DEV_DEPTH_AWARE) | (below->desc->flags & DEV_DEPTH_AWARE);
        node->desc->state = (node->desc->state & ~DEVS_DEEP) | (below->desc->state & DEVS_DEEP);
    }
    const VmValue* list = gs && gs->pd ? gs->pd->separations : nullptr;
    if (!list || !list[0]) return E_configurationerror;
    const VmValue alphaName = nameFromCString(ctx, "ORVOAlphaAsSpot");
    const VmValue gray = nameSystem(ctx, SN_Gray);
    const VmValue rgb[3] = {nameSystem(ctx, SN_Red), nameSystem(ctx, SN_Green), nameSystem(ctx, SN_Blue)};
    const VmValue cmyk[4] = {nameSystem(ctx, SN_Cyan), nameSystem(ctx, SN_Magenta), nameSystem(ctx, SN_Yellow),
                             nameSystem(ctx, SN_Black)};
    int32_t n = 0, alpha = -1, grays = 0, rgbs = 0, cmyks = 0;
    for (; list[n]; ++n) {
        const VmValue s = list[n];
        if (s == alphaName && alpha < 0) alpha = n;
        else if (s == gray) ++grays;
        else if (indexIn(rgb, 3, s) >= 0) ++rgbs;
        else if (indexIn(cmyk, 4, s) >= 0) ++cmyks;
    }
    const int models = (grays > 0) + (rgbs > 0) + (cmyks > 0);
    if (alpha < 0 || models != 1 || !(grays == 1 || rgbs == 3 || cmyks == 4)) return E_configurationerror;
    auto r8 = [](size_t bytes) { return (bytes + 7) & ~size_t(7); };
    const size_t un = size_t(n);
    const size_t tables = 2 * r8(sizeof(VmValue) * un) + 2 * r8(4 * un) + 3 * r8(2 * un) + r8(un);
    auto* s = static_cast<PageFront*>(memAllocZero(ctx, sizeof(PageFront) + tables));
    if (!s) return E_VMerror;
    uint8_t* p = reinterpret_cast<uint8_t*>(s + 1);
    auto take = [&](size_t bytes) {
        uint8_t* at = p;
        p += r8(bytes);
        return at;
    };
    s->list = reinterpret_cast<VmValue*>(take(sizeof(VmValue) * size_t(n)));
    s->names = reinterpret_cast<VmValue*>(take(sizeof(VmValue) * size_t(n)));
    s->sources = reinterpret_cast<int32_t*>(take(sizeof(int32_t) * size_t(n)));
    s->tints = reinterpret_cast<float*>(take(sizeof(float) * size_t(n)));
    s->values = reinterpret_cast<uint16_t*>(take(2 * size_t(n)));
    s->transferred = reinterpret_cast<uint16_t*>(take(2 * size_t(n)));
    s->wordMasks = reinterpret_cast<uint16_t*>(take(2 * size_t(n)));
    s->byteMasks = take(size_t(n));
    std::memcpy(s->list, list, sizeof(VmValue) * size_t(n));
    s->n = n;
    s->alpha = alpha;
    s->process = grays ? 1 : rgbs ? 3 : 4;
    s->spots = n - 1 - grays - rgbs - cmyks;
    const VmValue* model = grays ? &gray : rgbs ? rgb : cmyk;
    for (int i = 0; i < s->process; ++i) s->model[i] = model[i];
    ColourRecord& r = s->replacement;
    r.family = 0x1400u + uint32_t(s->process);
    r.space = nameSystem(ctx, SN_DeviceN);
    r.colorantName = VM_NULL;
    r.pattern = VM_NULL;
    r.attributes = VM_NULL;
    r.profileIndex = -1;
    r.tableBorrowed = 1;  // the device's tables, never the graphics state's to free
    r.names = s->names;
    r.tints = s->tints;
    r.tints16 = s->values;
    r.transferredTints = s->transferred;
    node->priv = s;
    return 0;
}

int pagefrontClose(VmContext* ctx, DeviceNode* node) {
    if (PageFront* s = stateOf(node)) {
        memFree(ctx, s->rows);
        memFree(ctx, s);
        node->priv = nullptr;
    }
    return 0;
}

}  // namespace

int pagefrontMapColour(VmContext* ctx, void* state, ColourRecord* colour, int erase) {
    auto* s = static_cast<PageFront*>(state);
    if (!s || !colour) return 0;
    const int32_t i = s->process, n = s->n;
    if (i != 1 && i != 3 && i != 4) return 0;
    const VmValue alphaName = s->list[s->alpha];
    const uint32_t f = colour->family;
    const bool deviceN = (f & FAM_DEVICEN) && colour->names;
    if (deviceN && indexIn(colour->names, colour->colorantCount, alphaName) >= 0) return 0;
    const VmValue all = nameSystem(ctx, SN_All), none = nameSystem(ctx, SN_None);
    const bool separation = !erase && (f & FAM_SEPARATION);
    const VmValue sep = separation ? vmLiteral(colour->colorantName) : VM_NULL;
    if (separation && (sep == none || (sep != all && indexIn(s->list, n, sep) < 0))) return 0;
    // The channels of a DeviceN colour: the model's, the colour's others, the alpha.
    int32_t others = 0;
    if (!erase && !separation && deviceN) {
        for (int k = 0; k < colour->colorantCount; ++k)
            if (indexIn(s->model, i, colour->names[k]) < 0) ++others;
        // A colour naming more than the list can take cannot be separated here.
        if (i + others + 1 > n) return 0;
    }
    s->saved = *colour;
    for (int32_t k = 0; k < n; ++k) {
        s->names[k] = VM_NULL;
        s->values[k] = kNoInk;
        s->byteMasks[k] = 0;
        s->wordMasks[k] = 0;
        s->sources[k] = -1;
    }
    int32_t count = 0;
    s->alphaChannel = -1;
    auto processChannels = [&] {
        for (int32_t k = 0; k < i; ++k) s->names[k] = s->model[k];
    };
    auto alphaLast = [&] {
        s->names[count] = alphaName;
        s->values[count] = kNoInk;
        s->alphaChannel = count;
        ++count;
    };
    if (erase) {
        for (int32_t k = 0; k < n; ++k) s->names[k] = s->list[k];
        s->values[s->alpha] = 0;
        s->alphaChannel = s->alpha;
        count = n;
    } else if (separation) {
        const uint16_t tint = colour->invertedTint;
        const int pi = indexIn(s->model, i, sep);
        if (sep == all) {
            // The alpha channel keeps no ink wherever the list has it.
            for (int32_t k = 0; k < n; ++k) {
                s->names[k] = s->list[k];
                if (k == s->alpha) continue;
                s->values[k] = tint;
                s->sources[k] = 0;
            }
            s->alphaChannel = s->alpha;
            count = n;
        } else if (pi >= 0) {
            for (int32_t k = 0; k <= pi; ++k) s->names[k] = s->model[k];
            s->values[pi] = tint;
            s->sources[pi] = 0;
            count = i;
            alphaLast();
        } else {
            processChannels();
            s->names[i] = sep;
            s->values[i] = tint;
            s->sources[i] = 0;
            count = i + 1;
            alphaLast();
        }
    } else if (deviceN) {
        processChannels();
        count = i;
        for (int k = 0; k < colour->colorantCount; ++k) {
            const uint16_t v = colour->tints16 ? colour->tints16[k] : kNoInk;
            const int pi = indexIn(s->model, i, colour->names[k]);
            int32_t at = pi;
            if (pi < 0) {
                at = count++;
                s->names[at] = colour->names[k];
            } else if (s->sources[pi] >= 0) {
                continue;  // the first colourant of that name feeds it
            }
            s->values[at] = v;
            s->sources[at] = k;
        }
        alphaLast();
    } else {
        static const int kEquivalent[3][4] = {{DV_GRAY}, {DV_RED, DV_GREEN, DV_BLUE},
                                              {DV_CYAN, DV_MAGENTA, DV_YELLOW, DV_BLACK}};
        const int m = i == 1 ? 0 : i == 3 ? 1 : 2;
        processChannels();
        for (int32_t k = 0; k < i; ++k) {
            s->values[k] = colour->deviceValues[kEquivalent[m][k]];
            s->sources[k] = k;
        }
        count = i;
        alphaLast();
    }
    for (int32_t k = 0; k < count; ++k)
        if (k != s->alphaChannel && s->sources[k] < 0) s->names[k] = none;
    if (!(separation && sep == all) && i != 4) {
        const VmValue additive[4] = {nameSystem(ctx, SN_Gray), nameSystem(ctx, SN_Red), nameSystem(ctx, SN_Green),
                                     nameSystem(ctx, SN_Blue)};
        for (int32_t k = 0; k < count; ++k)
            if (indexIn(additive, 4, s->names[k]) >= 0) {
                s->byteMasks[k] = 0xFF;
                s->wordMasks[k] = 0xFFFF;
            }
    }
    for (int32_t k = 0; k < count; ++k) {
        s->transferred[k] = s->values[k];
        const uint16_t v = s->values[k] > kNoInk ? kNoInk : s->values[k];
        s->tints[k] = 1.0f - float(v) / float(kNoInk);
    }
    s->channels = uint16_t(count);
    ColourRecord& r = s->replacement;
    r.colorantCount = uint16_t(count);
    for (int k = 0; k < 4; ++k) r.familyValues[k] = k < count ? s->values[k] : kNoInk;
    std::memcpy(r.deviceValues, colour->deviceValues, sizeof r.deviceValues);
    r.conversionMarks = colour->conversionMarks;
    *colour = r;
    return 1;
}

namespace {

bool isErase(const ColourRecord& c) { return c.colorantName == VM_EMPTY; }

// Runs a painting call with the mapped colour in the graphics state; the
// devices below hear of the change, and of the colour put back after it.
template <class F>
int paint(VmContext* ctx, DeviceNode* node, bool mayErase, F&& forward) {
    PageFront* s = stateOf(node);
    GsState* gs = gsCurrent(ctx);
    if (!s || !gs) return forward();
    if (!pagefrontMapColour(ctx, s, &gs->colour, mayErase && isErase(gs->colour))) return forward();
    const ColourRecord saved = s->saved;
    int r = devForwardSetColour(ctx, 0, node->next);
    if (r == 0 || r == VM_NOTHANDLED) r = forward();
    gs->colour = saved;
    const int back = devForwardSetColour(ctx, 0, node->next);
    if ((r == 0 || r == VM_NOTHANDLED) && back != 0 && back != VM_NOTHANDLED) r = back;
    return r;
}

int pagefrontFill(VmContext* ctx, DeviceNode* node) {
    return paint(ctx, node, true, [&] { return devForwardFill(ctx, node->next); });
}
int pagefrontStroke(VmContext* ctx, DeviceNode* node) {
    return paint(ctx, node, false, [&] { return devForwardStroke(ctx, node->next); });
}
int pagefrontGlyphMasks(VmContext* ctx, const void* glyphs, int count, DeviceNode* node) {
    return paint(ctx, node, false, [&] { return devForwardGlyphMasks(ctx, glyphs, count, node->next); });
}

// Whether the image's samples can be remapped: 8 or 16 bits, every source
// inside the pixel.
bool remappable(const PageFront* s, const ImageRecord* image) {
    if (image->kind == 0 || (image->bitsPerComponent != 8 && image->bitsPerComponent != 16)) return false;
    // Colour keys and palettes speak of the source's components: such images pass as they are.
    if (image->colourKey || image->lookup) return false;
    for (int32_t k = 0; k < s->channels; ++k)
        if (s->sources[k] >= image->components) return false;
    return image->components > 0;
}

int32_t widthOf(const ImageRecord* image) { return image->width[0] ? image->width[0] : image->width[1]; }

// A sample through the image's Decode (minimum and span per component).
uint32_t decoded(uint32_t v, const float* decode, int32_t k, uint32_t max) {
    if (!decode) return v;
    const float x = decode[2 * k] + float(v) / float(max) * decode[2 * k + 1];
    const float scaled = x * float(max) + 0.5f;
    return !(scaled > 0) ? 0 : scaled >= float(max) ? max : uint32_t(scaled);
}

bool growRows(VmContext* ctx, PageFront* s, size_t bytes) {
    if (bytes <= s->rowsSize) return true;
    auto* grown = static_cast<uint8_t*>(memAlloc(ctx, bytes));
    if (!grown) return false;
    memFree(ctx, s->rows);
    s->rows = grown;
    s->rowsSize = bytes;
    return true;
}

// Image masks paint in the graphics state's colour, like fills.
int maskCall(VmContext* ctx, DeviceNode* node, ImageRecord* image, bool begin) {
    return paint(ctx, node, false, [&] {
        return begin ? devForwardImageBegin(ctx, image, node->next) : devForwardImageData(ctx, image, node->next);
    });
}

int pagefrontImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    PageFront* s = stateOf(node);
    if (!s) return devForwardImageBegin(ctx, image, node->next);
    if (image->kind == 0) return maskCall(ctx, node, image, true);
    if (!pagefrontMapColour(ctx, s, image->colour, 0)) return devForwardImageBegin(ctx, image, node->next);
    const ColourRecord saved = s->saved;
    if (!remappable(s, image)) {
        *image->colour = saved;
        return devForwardImageBegin(ctx, image, node->next);
    }
    const size_t row = size_t(s->channels) * size_t(widthOf(image)) * size_t(image->bitsPerComponent / 8);
    if (!growRows(ctx, s, row)) {
        *image->colour = saved;
        return E_VMerror;
    }
    const int32_t components = image->components, rowBytes = image->rowBytes;
    const uint8_t* data = image->data;
    const float* decode = image->decode;
    image->components = s->channels;
    image->rowBytes = int32_t(row);
    image->data = s->rows;
    image->decode = nullptr;  // the rows come decoded, one sample a channel
    const int r = devForwardImageBegin(ctx, image, node->next);
    image->components = components;
    image->rowBytes = rowBytes;
    image->data = data;
    image->decode = decode;
    *image->colour = saved;
    return r;
}

int pagefrontImageData(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    PageFront* s = stateOf(node);
    if (!s) return devForwardImageData(ctx, image, node->next);
    if (image->kind == 0) return maskCall(ctx, node, image, false);
    if (!s->rows || !pagefrontMapColour(ctx, s, image->colour, 0)) return devForwardImageData(ctx, image, node->next);
    const ColourRecord saved = s->saved;
    const int32_t width = widthOf(image), bytes = image->bitsPerComponent / 8;
    const int64_t inPixel = int64_t(image->components) * bytes;
    if (!remappable(s, image) || !image->data || image->rowCount <= 0 || width <= 0 ||
        image->rowBytes < inPixel * width) {
        *image->colour = saved;
        return devForwardImageData(ctx, image, node->next);
    }
    const size_t outRow = size_t(s->channels) * size_t(width) * size_t(bytes);
    if (!growRows(ctx, s, outRow * size_t(image->rowCount))) {
        *image->colour = saved;
        return E_VMerror;
    }
    const float* decode = image->decode;
    for (int32_t y = 0; y < image->rowCount; ++y) {
        const uint8_t* in = image->data + int64_t(y) * image->rowBytes;
        uint8_t* out = s->rows + size_t(y) * outRow;
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* px = in + x * inPixel;
            for (int32_t k = 0; k < s->channels; ++k) {
                const int32_t src = k == s->alphaChannel ? -1 : s->sources[k];
                if (bytes == 1) {
                    *out++ = src < 0 ? 0 : uint8_t(decoded(px[src], decode, src, 0xFF) ^ s->byteMasks[k]);
                } else {
                    uint16_t v = 0;
                    if (src >= 0) {
                        std::memcpy(&v, px + 2 * src, 2);
                        v = uint16_t(decoded(v, decode, src, 0xFFFF) ^ s->wordMasks[k]);
                    }
                    std::memcpy(out, &v, 2);
                    out += 2;
                }
            }
        }
    }
    const int32_t components = image->components, rowBytes = image->rowBytes;
    const uint8_t* data = image->data;
    image->components = s->channels;
    image->rowBytes = int32_t(outRow);
    image->data = s->rows;
    image->decode = nullptr;
    const int r = devForwardImageData(ctx, image, node->next);
    image->components = components;
    image->rowBytes = rowBytes;
    image->data = data;
    image->decode = decode;
    *image->colour = saved;
    return r;
}

int pagefrontImageEnd(VmContext* ctx, DeviceNode* node) {
    if (PageFront* s = stateOf(node)) {
        memFree(ctx, s->rows);
        s->rows = nullptr;
        s->rowsSize = 0;
    }
    return devForwardImageEnd(ctx, node->next);
}

}  // namespace

const DeviceDescriptor kDevPageFront = {
    "@pagefront", 0, 0,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    pagefrontFill, pagefrontStroke, nullptr, pagefrontGlyphMasks,
    pagefrontImageBegin, pagefrontImageEnd, pagefrontImageData,
    pagefrontOpen, pagefrontClose,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
