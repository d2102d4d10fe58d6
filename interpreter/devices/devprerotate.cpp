// "@imgprerotate": an image whose rows run along the device's y axis is sent
// down as band images whose rows run along x. Rows are gathered transposed
// in a buffer of 128 KB; each full band (and the last) goes down as an image
// of its own between a gsave and a grestore, from an "@image" frame. Rows of
// an unfinished band are dropped when the image ends early. It leaves the
// chain at the image's end.
#include <algorithm>
#include <cstring>

#include "devices.h"
#include "devprivate.h"

namespace {

constexpr int64_t kBudget = 0x20000;
constexpr int64_t kMinBand = 32;

struct Prerotate {
    uint8_t* buffer;
    int64_t written;  // rows in the current band
    bool active;
    int32_t bytesPerSample;
    int32_t pixel;    // bytes of one pixel
    int32_t band;     // rows per band
    int32_t next;     // index of the next band
    int32_t width, height;
};

Prerotate* stateOf(DeviceNode* n) { return static_cast<Prerotate*>(n->priv); }

void freeBuffer(VmContext* ctx, Prerotate* s) {
    memFree(ctx, s->buffer);
    s->buffer = nullptr;
}

struct BandFrame {
    DeviceNode* node;
    // The delivery's record, copied: the devices above may hand down one of
    // their own C frames, gone once the delivery returns the pushed frame.
    ImageRecord record;
    ImageRecord* image;  // the copy
    int state;
    bool last;
    int32_t rows;  // in this band
    int32_t row;   // the band image's row being sent
    // The image's own fields while the band stands in for it.
    uint8_t orientation;
    int32_t width, height, firstRow, rowCount, rowBytes;
    const uint8_t* data;
    PathObj* outline;
    PathObj* bandPath;
    float matrix[6];
};

// Gives the image back its own fields.
void restoreImage(VmContext* ctx, BandFrame* b) {
    ImageRecord* r = b->image;
    r->orientation = b->orientation;
    r->width[0] = b->width;
    r->rows[0] = b->height;
    r->firstRow = b->firstRow;
    r->rowCount = b->rowCount;
    r->rowBytes = b->rowBytes;
    r->data = b->data;
    r->outline = b->outline;
    std::memcpy(r->matrix, b->matrix, sizeof b->matrix);
    if (b->bandPath) pathRelease(ctx, b->bandPath);
    b->bandPath = nullptr;
}

// A failure inside a band: the image gets its fields back and the device leaves.
int abandon(VmContext* ctx, BandFrame* b, int code) {
    if (b->state > 1) restoreImage(ctx, b);
    if (Prerotate* s = stateOf(b->node)) freeBuffer(ctx, s);
    b->image->prerotationHandled = 0;
    devRemoveNode(ctx, b->node);
    b->state = 6;
    return code;
}

VmValue bandStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    BandFrame* b = vmFrameDataAs<BandFrame>(f);
    DeviceNode* node = b->node;
    Prerotate* s = stateOf(node);
    ImageRecord* r = b->image;
    for (;;) {
        switch (b->state) {
        case 0: {
            b->state = 1;
            const int e = gsSave(ctx);
            if (e == VM_PUSHED) return VM_PUSHED;
            if (e && e != VM_NOTHANDLED) return VmValue(abandon(ctx, b, e));
            continue;
        }
        case 1: {
            b->orientation = r->orientation;
            b->width = r->width[0];
            b->height = r->rows[0];
            b->firstRow = r->firstRow;
            b->rowCount = r->rowCount;
            b->rowBytes = r->rowBytes;
            b->data = r->data;
            b->outline = r->outline;
            std::memcpy(b->matrix, r->matrix, sizeof b->matrix);
            const float* m = b->matrix;
            // The band's columns are the source rows before it moved along c.
            const double before = double(s->band) * s->next;
            const float band[6] = {m[2], m[3], m[0], m[1], float(m[4] + before * m[2]), m[5]};
            std::memcpy(r->matrix, band, sizeof band);
            r->orientation = 1;
            r->width[0] = b->rows;
            r->rows[0] = s->width;
            r->firstRow = -1;
            s->next += 1;
            b->state = 2;
            b->bandPath = pathFromIntRectSnapMatrix(ctx, r->matrix, 0, 0, b->rows, s->width);
            if (!b->bandPath) return VmValue(abandon(ctx, b, E_VMerror));
            r->outline = b->bandPath;
            const int c = clipIntersectPath(ctx, b->bandPath, 0);
            if (c && c != VM_NOTHANDLED) return VmValue(abandon(ctx, b, c));
            const int e = devForwardImageBegin(ctx, r, node->next);
            if (e == VM_NOTHANDLED) {
                r->paintsNothing = 0;
                b->state = 4;
                continue;
            }
            if (e == VM_PUSHED) return VM_PUSHED;
            if (e) return VmValue(abandon(ctx, b, e));
            continue;
        }
        case 2: {
            const size_t stride = size_t(s->pixel) * size_t(s->band);
            while (r->firstRow < s->width - 1) {
                r->firstRow += 1;
                r->data = s->buffer + size_t(r->firstRow) * stride;
                r->rowBytes = b->rows * s->pixel;
                r->rowCount = 1;
                r->hasData = 1;
                const int e = devForwardImageData(ctx, r, node->next);
                if (e == VM_PUSHED) return VM_PUSHED;
                if (e && e != VM_NOTHANDLED) return VmValue(abandon(ctx, b, e));
            }
            b->state = 3;
            const int e = devForwardImageEnd(ctx, node->next);
            if (e == VM_PUSHED) return VM_PUSHED;
            if (e && e != VM_NOTHANDLED) return VmValue(abandon(ctx, b, e));
            continue;
        }
        case 3: b->state = 4; continue;
        case 4: {
            b->state = 5;
            const int e = gsRestore(ctx);
            if (e == VM_PUSHED) return VM_PUSHED;
            if (e && e != VM_NOTHANDLED) return VmValue(abandon(ctx, b, e));
            continue;
        }
        case 5:
            std::memset(s->buffer, 0, size_t(kBudget + 4));
            s->written = 0;
            restoreImage(ctx, b);
            if (b->last) {
                freeBuffer(ctx, s);
                r->prerotationHandled = 0;
            }
            b->state = 6;
            return 0;
        default: return 0;
        }
    }
}

// A band unwound by an error gives the image its fields back.
int bandControl(VmFrame* f, int code) {
    BandFrame* b = vmFrameDataAs<BandFrame>(f);
    if (code != 2 && b->state >= 2 && b->state <= 5) {
        restoreImage(f->ctx, b);
        b->state = 6;
    }
    return 1;
}

int prerotateOpen(VmContext* ctx, DeviceNode* node) {
    auto* s = static_cast<Prerotate*>(memAllocZero(ctx, sizeof(Prerotate)));
    if (!s) return E_VMerror;
    node->priv = s;
    return 0;
}

int prerotateImageBegin(VmContext* ctx, ImageRecord* r, DeviceNode* node) {
    Prerotate* s = stateOf(node);
    if (!s) return E_VMerror;
    freeBuffer(ctx, s);  // left by an image that never ended
    s->active = false;
    r->prerotationHandled = 1;
    const int64_t bytesPerSample = r->bitsPerComponent > 8 ? 2 : 1;
    const int64_t rowSize = bytesPerSample * r->components * int64_t(r->width[0]);
    if (r->width[1] != 0 || r->orientation != 2 || r->components <= 0 || rowSize <= 0 || r->rows[0] <= 0 ||
        rowSize * kMinBand >= kBudget)
        return devForwardImageBegin(ctx, r, node->next);
    s->buffer = static_cast<uint8_t*>(memAlloc(ctx, size_t(kBudget + 4)));
    if (!s->buffer) return devForwardImageBegin(ctx, r, node->next);
    s->active = true;
    s->band = int32_t(kBudget / rowSize);
    s->bytesPerSample = int32_t(bytesPerSample);
    s->pixel = int32_t(bytesPerSample * r->components);
    s->width = r->width[0];
    s->height = r->rows[0];
    s->written = 0;
    s->next = 0;
    return 0;
}

int prerotateImageData(VmContext* ctx, ImageRecord* r, DeviceNode* node) {
    Prerotate* s = stateOf(node);
    if (!s || !s->active) return devForwardImageData(ctx, r, node->next);
    if (!r->hasData || !r->data || r->rowCount <= 0 || !s->buffer) return 0;
    if (s->written >= s->band) return E_rangecheck;  // a band that was never sent
    const size_t P = size_t(s->pixel);
    const size_t rowSize = P * size_t(s->width);
    for (int32_t k = 0; k < r->rowCount; ++k) {
        const int64_t index = int64_t(r->firstRow) + k;
        if (index < 0 || index >= s->height) return 0;
        // A short row leaves its last pixels as they were (zero).
        const int64_t have = r->rowBytes > 0 ? int64_t(r->rowBytes) : 0;
        const uint8_t* in = r->data + size_t(k) * size_t(have);
        const size_t pixels = size_t(std::min<int64_t>(have, int64_t(rowSize)) / int64_t(P));
        uint8_t* out = s->buffer + size_t(s->written) * P;
        for (size_t x = 0; x < pixels; ++x) std::memcpy(out + x * P * size_t(s->band), in + x * P, P);
        s->written += 1;
        const bool last = index == s->height - 1;
        if (s->written == s->band || last) {
            if (k + 1 < r->rowCount) return E_rangecheck;  // bands are sent one delivery at a time
            VmFrame* f = vmPushFrameNamed(ctx, bandStep, bandControl, 0, SN_at_image, sizeof(BandFrame));
            if (vmFrameFailed(f)) return vmFrameCode(f);
            BandFrame* b = vmFrameDataAs<BandFrame>(f);
            std::memset(b, 0, sizeof *b);
            b->node = node;
            b->record = *r;
            b->image = &b->record;
            b->last = last;
            b->rows = int32_t(s->written);
            return VM_PUSHED;
        }
    }
    return 0;
}

int prerotateImageEnd(VmContext* ctx, DeviceNode* node) {
    Prerotate* s = stateOf(node);
    int r = 0;
    if (!s || !s->active) r = devForwardImageEnd(ctx, node->next);
    if (s) freeBuffer(ctx, s);
    devRemoveNode(ctx, node);
    return r;
}

int prerotateClose(VmContext* ctx, DeviceNode* node) {
    if (Prerotate* s = stateOf(node)) freeBuffer(ctx, s);
    return 0;
}

DeviceDescriptor makePrerotate() {
    DeviceDescriptor d{};
    d.name = "@imgprerotate";
    d.flags = DEV_DEPTH_AWARE;
    d.open = prerotateOpen;
    d.close = prerotateClose;
    d.imageBegin = prerotateImageBegin;
    d.imageData = prerotateImageData;
    d.imageEnd = prerotateImageEnd;
    return d;
}

}  // namespace

const DeviceDescriptor kDevPrerotate = makePrerotate();
