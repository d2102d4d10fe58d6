// "@reducecolourto8": the image preparation puts it in front of a device
// that takes samples of at most 8 bits when an image has 16; each 16-bit
// sample keeps its high byte. Images of other depths pass unchanged. It
// leaves the chain at the image's end.
#include <cstring>

#include "devices.h"
#include "devprivate.h"

namespace {

struct Reduce {
    ImageRecord copy;  // what the devices below were given at image-begin
    int32_t received;  // the bits the image came with
    uint8_t declined;  // the devices below did not take the image
    DevRowSlices rows; // the reduced rows of one delivery, per image slot
};

Reduce* stateOf(DeviceNode* n) { return static_cast<Reduce*>(n->priv); }

int reduceBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    if (node->priv) return E_undefined;  // an image is already passing through
    auto* s = static_cast<Reduce*>(memAllocZero(ctx, sizeof(Reduce)));
    if (!s) return E_VMerror;
    s->copy = *image;
    s->received = image->bitsPerComponent;
    if (s->received == 16) s->copy.bitsPerComponent = 8;
    const int64_t width = image->width[0] ? image->width[0] : image->width[1];
    if (s->received == 16 &&
        devSlicesReserve(ctx, &s->rows, width * int64_t(image->components < 1 ? 1 : image->components))) {
        memFree(ctx, s);
        return E_VMerror;
    }
    node->priv = s;
    int r = devForwardImageBegin(ctx, &s->copy, node->next);
    if (r == VM_NOTHANDLED) {
        s->declined = 1;
        r = 0;
    }
    if (r != 0 && r != VM_PUSHED) {
        devSlicesFree(ctx, &s->rows);
        memFree(ctx, s);
        node->priv = nullptr;
    }
    return r;
}

int reduceData(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    Reduce* s = stateOf(node);
    if (!s) return E_undefined;
    if (s->declined) return 0;
    if (s->received != 16 || !image->data || image->rowBytes <= 0 || image->rowCount <= 0)
        return devForwardImageData(ctx, image, node->next);
    const size_t samples = size_t(image->rowBytes) / 2;
    const size_t bytes = samples * size_t(image->rowCount);
    uint8_t* rows = devSliceFor(ctx, &s->rows, image, int64_t(bytes));
    if (!rows) return E_VMerror;
    for (int32_t k = 0; k < image->rowCount; ++k) {
        const uint8_t* in = image->data + size_t(k) * size_t(image->rowBytes);
        uint8_t* out = rows + size_t(k) * samples;
        for (size_t i = 0; i < samples; ++i) {
            uint16_t v;
            std::memcpy(&v, in + 2 * i, 2);  // native order
            out[i] = uint8_t(v >> 8);
        }
    }
    ImageRecord reduced = *image;
    reduced.data = rows;
    reduced.rowBytes = int32_t(samples);
    reduced.bitsPerComponent = 8;
    return devForwardImageData(ctx, &reduced, node->next);
}

int reduceEnd(VmContext* ctx, DeviceNode* node) {
    Reduce* s = stateOf(node);
    const int r = s && !s->declined ? devForwardImageEnd(ctx, node->next) : 0;
    devRemoveNode(ctx, node);
    return r;
}

int reduceClose(VmContext* ctx, DeviceNode* node) {
    if (Reduce* s = stateOf(node)) {
        devSlicesFree(ctx, &s->rows);
        memFree(ctx, s);
    }
    node->priv = nullptr;
    return 0;
}

DeviceDescriptor makeReduce() {
    DeviceDescriptor d{};
    d.name = "@reducecolourto8";
    d.flags = DEV_DEPTH_AWARE;
    d.imageBegin = reduceBegin;
    d.imageData = reduceData;
    d.imageEnd = reduceEnd;
    d.close = reduceClose;
    return d;
}

}  // namespace

const DeviceDescriptor kDevReduceTo8 = makeReduce();
