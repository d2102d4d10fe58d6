// "@reducecolourto8": the image preparation puts it in front of a device
// that takes samples of at most 8 bits when an image has 16; each 16-bit
// sample keeps its high byte (no rounding). Images of other depths pass
// unchanged. The begin runs in an "@image" frame, so that the devices below
// may push frames of their own (and decline the image from them); it leaves
// the chain at the image's end.
#include <cstring>

#include "devices.h"
#include "devprivate.h"

namespace {

// The node's private data from the begin on, while the devices below take
// the image: the reduced rows, a slice per image slot. None when declined.
struct Reduce {
    DevRowSlices rows;
};

Reduce* stateOf(DeviceNode* n) { return static_cast<Reduce*>(n->priv); }

void freeRows(VmContext* ctx, DeviceNode* node) {
    if (Reduce* s = stateOf(node)) {
        devSlicesFree(ctx, &s->rows);
        memFree(ctx, s);
    }
    node->priv = nullptr;
}

// The begin's "@image" frame. The caller's record is never changed by the
// begin: the copy is what the devices below see.
struct BeginFrame {
    int32_t state;
    ImageRecord copy;
    DeviceNode* node;  // cleared once the step has finished
    int32_t received;  // the image's bits per component
};

VmValue reduceTo8Step(VmFrame* f) {
    auto* b = vmFrameDataAs<BeginFrame>(f);
    VmContext* ctx = f->ctx;
    if (b->state == 0) {
        b->state = 1;
        if (b->received == 16) b->copy.bitsPerComponent = 8;
        int r = devForwardImageBegin(ctx, &b->copy, b->node->next);
        if (r == VM_NOTHANDLED) {
            b->copy.declined = 1;
            r = 0;
        }
        // The frame still holds the node: the cleanup takes the device out.
        if (r != 0 && r != VM_PUSHED) return VmValue(r);
        const int64_t components = b->copy.components < 1 ? 1 : b->copy.components;
        const int64_t width = b->copy.width[0] > 0 ? b->copy.width[0] : 0;
        auto* s = static_cast<Reduce*>(memAllocZero(ctx, sizeof(Reduce)));
        if (!s) return VmValue(E_VMerror);
        b->node->priv = s;
        if (devSlicesReserve(ctx, &s->rows, components * width)) return VmValue(E_VMerror);
        // Back in state 1 once the frames the devices below pushed have run.
        if (r == VM_PUSHED) return VM_PUSHED;
    }
    b->copy.bitsPerComponent = b->received;
    if (b->copy.declined) freeRows(ctx, b->node);
    b->node = nullptr;
    return 0;
}

int reduceTo8Cleanup(VmFrame* f, int reason) {
    if (reason != 0) return 1;
    auto* b = vmFrameDataAs<BeginFrame>(f);
    // Unwound before the step finished: the device leaves with the image.
    if (DeviceNode* node = b->node) {
        b->node = nullptr;
        devRemoveNode(f->ctx, node);
    }
    return 1;
}

int reduceTo8ImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    if (node->priv) return E_undefined;  // an image is already passing through
    VmFrame* f = vmPushFrameNamed(ctx, reduceTo8Step, reduceTo8Cleanup, 0, SN_at_image, sizeof(BeginFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    *vmFrameDataAs<BeginFrame>(f) = BeginFrame{0, *image, node, image->bitsPerComponent};
    // The step runs at once: when the devices below push no frames it is done
    // here, and the begin answers as they did. Devices that send images of
    // their own (the image merger's flush) cannot wait for a frame.
    const VmValue r = reduceTo8Step(f);
    if (r == VM_PUSHED) return VM_PUSHED;
    if (ctx->topFrame == f) vmPopFrame(ctx);
    return int(r);
}

int reduceTo8ImageData(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    Reduce* s = stateOf(node);
    // Declined below: every row is taken and dropped.
    if (!s) return 0;
    if (image->bitsPerComponent != 16 || !image->data || image->rowBytes <= 0 || image->rowCount <= 0)
        return devForwardImageData(ctx, image, node->next);
    const size_t samples = size_t(image->rowBytes) / 2;
    uint8_t* rows = devSliceFor(ctx, &s->rows, image, int64_t(samples) * image->rowCount);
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
    // The record goes down reduced and comes back as it was.
    const uint8_t* const data = image->data;
    const int32_t rowBytes = image->rowBytes;
    image->data = rows;
    image->rowBytes = int32_t(samples);
    image->bitsPerComponent = 8;
    const int r = devForwardImageData(ctx, image, node->next);
    image->data = data;
    image->rowBytes = rowBytes;
    image->bitsPerComponent = 16;
    return r;
}

int reduceTo8ImageEnd(VmContext* ctx, DeviceNode* node) {
    const int r = stateOf(node) ? devForwardImageEnd(ctx, node->next) : 0;
    devRemoveNode(ctx, node);
    return r;
}

int reduceTo8Close(VmContext* ctx, DeviceNode* node) {
    freeRows(ctx, node);
    return 0;
}

DeviceDescriptor makeReduce() {
    DeviceDescriptor d{};
    d.name = "@reducecolourto8";
    d.flags = DEV_DEPTH_AWARE;
    d.imageBegin = reduceTo8ImageBegin;
    d.imageData = reduceTo8ImageData;
    d.imageEnd = reduceTo8ImageEnd;
    d.close = reduceTo8Close;
    return d;
}

}  // namespace

const DeviceDescriptor kDevReduceTo8 = makeReduce();
