// The front and plain protocol of the colour-conversion devices.
#include "convproto.h"

#include <cmath>
#include <cstring>

#include "blendpaint.h"
#include "colourops.h"
#include "graphics.h"
#include "vmcore.h"

// The limit is tested by division before multiplying, so the product itself can't overflow. With a
// limit of 100 and a = 7, 100 / 7 is 14: b = 14 gives 98, b = 15 is refused. A zero a skips the
// division and gives 0; a negative factor gives -1, which callers must test before using the
// result as a size.
int64_t convSize(int64_t a, int64_t b, int64_t limit) {
    if (a < 0 || b < 0) return -1;
    if (a != 0 && b > limit / a) return -1;
    return a * b;
}

// Clearing the record leaves ownsColour false and ownedData null, so convPendingRelease later
// drops the pointers and leaves the caller's image and colour alone.
void convPendingImage(ConvPending* p, ImageRecord* image, DeviceNode* node) {
    std::memset(p, 0, sizeof *p);
    p->op = CONV_IMAGE;
    p->node = node;
    p->image = image;
    p->colour = image->colour;
    p->space = VM_NULL;
}

int convPendingBlend(VmContext* ctx, ConvPending* p, int op, const void* data, int count, int format,
                     ColourRecord* colour, int pad, const void* geometry, int bits, int a, int b, int64_t c,
                     DeviceNode* node) {
    std::memset(p, 0, sizeof *p);
    p->op = op;
    p->node = node;
    p->space = VM_NULL;
    p->data = data;
    p->count = count;
    p->format = format;
    p->pad = pad;
    // Unlike the colour and the blend colours, the geometry is kept as the caller's pointer, so it
    // must stay valid until the operation has been handed on.
    p->geometry = geometry;
    p->bits = bits;
    p->a = a;
    p->b = b;
    p->c = c;
    auto* image = static_cast<ImageRecord*>(memAllocZero(ctx, sizeof(ImageRecord)));
    auto* copy = static_cast<ColourRecord*>(memAllocZero(ctx, sizeof(ColourRecord)));
    // Either allocation may have succeeded alone. Nothing is stored in p yet, so both are freed
    // here rather than by convPendingRelease.
    if (!image || !copy) {
        memFree(ctx, image);
        memFree(ctx, copy);
        return E_VMerror;
    }
    if (int e = colourCopy(ctx, copy, 0, colour)) {
        memFree(ctx, image);
        memFree(ctx, copy);
        return e;
    }
    image->kind = 1;
    image->colour = copy;
    // From here p owns both records, and later failures can undo everything through
    // convPendingRelease.
    p->image = image;
    p->colour = copy;
    p->ownsColour = true;
    if (op == CONV_SPACE || !data || count <= 0) return 0;
    const int n = colourCountComponents(ctx, colour);
    // Format 8 holds one byte per component for each colour: 256 colours of 4 components take 1024
    // bytes. The float form holds one start and increment pair per component whatever the count,
    // so 4 components take 32 bytes.
    const int64_t bytes = format == 8 ? convSize(count, n, INT32_MAX) : 8 * int64_t(n);
    if (n < 1 || bytes < 0) {
        convPendingRelease(ctx, p);
        return n < 1 ? E_rangecheck : E_VMerror;
    }
    p->ownedData = memDup(ctx, data, size_t(bytes));
    if (!p->ownedData) {
        convPendingRelease(ctx, p);
        return E_VMerror;
    }
    p->data = p->ownedData;
    return 0;
}

bool convOwnSpace(VmContext* ctx, const ColourRecord* colour) {
    const GsState* gs = gsCurrent(ctx);
    const VmValue own = gs->colour.space;
    if (colour->space == own) return true;
    // The length test comes first because element 1, the base space, is read only from an array
    // that has one.
    return (gs->colour.family & FAM_INDEXED) && vmIsType(own, VT_ARRAY) && vmObj(own)->length > 1 &&
           objArrayGet(vmArr(own), 1) == colour->space;
}

void convPendingRelease(VmContext* ctx, ConvPending* p) {
    if (p->ownsColour) {
        colourRelease(ctx, p->colour);
        memFree(ctx, p->colour);
        memFree(ctx, p->image);
        p->ownsColour = false;
    }
    memFree(ctx, p->ownedData);
    p->ownedData = nullptr;
    p->colour = nullptr;
    p->image = nullptr;
}

int convSlotColoursReserve(VmContext* ctx, ConvSlotColours* s) {
    s->records = nullptr;
    s->count = 0;
    // With no workers or a single one the table stays null without an error, and convSlotColour
    // then answers the shared converted record.
    if (!ctx->workers || ctx->workers->count <= 1) return 0;
    s->records = static_cast<ColourRecord*>(memAllocZero(ctx, sizeof(ColourRecord) * ctx->workers->count));
    if (!s->records) return E_VMerror;
    s->count = ctx->workers->count;
    return 0;
}

ColourRecord* convSlotColour(VmContext* ctx, ConvSlotColours* s, const ImageRecord* image, ColourRecord* converted) {
    // The cast turns a negative worker index into a large number, so one comparison refuses both
    // ends of the range.
    if (!s->records || !devOnImageSlot(ctx, image) || uint32_t(image->workerIndex) >= s->count) return converted;
    // The slot is overwritten at each call, so marks left in it by the devices below don't carry
    // over to the next one.
    ColourRecord* own = &s->records[image->workerIndex];
    *own = *converted;
    return own;
}

void convSlotColoursFree(VmContext* ctx, ConvSlotColours* s) {
    memFree(ctx, s->records);
    s->records = nullptr;
    s->count = 0;
}

int convPlainControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    if (code == 0x10105) return 0;
    return devForwardControl(ctx, code, block, size, node->next);
}

int convAnnounceOverprint(VmContext* ctx, ColourRecord* colour, ColourRecord* converted, DeviceNode* below) {
    if (!upBool(ctx, UPB_SimulateOverprint) || (colour->family & FAM_OVERPRINT_CHANNELS)) return 0;
    struct {
        ColourRecord colour;
        uint64_t zero;
    } notice{*colour, 0};
    // The copy borrows the colour's tables: the devices below must not free them.
    notice.colour.tableBorrowed = 1;
    // The notice was copied before the flag is set below, so the devices see the colour as not yet
    // announced. A chain where nobody handles the control counts as success; any other non-zero
    // answer leaves both records unmarked, and a later call announces again.
    const int r = devForwardControl(ctx, 0x10A0F, &notice, sizeof notice, below);
    if (r != 0 && r != VM_NOTHANDLED) return r;
    colour->family |= FAM_OVERPRINT_CHANNELS;
    if (converted) converted->family |= FAM_OVERPRINT_CHANNELS;
    return 0;
}

int convHandToPlain(VmContext* ctx, ConvPending* p, const char* plainName) {
    DeviceNode* node = p->node;
    if (int e = devInsertAt(ctx, devFindDescriptor(ctx, plainName), node)) return e;
    // The descriptor is read only after the insertion, which changes what the node holds. The
    // forwards below start at this node, not at its next, because the plain converter now sits
    // here.
    const DeviceDescriptor* d = node->desc;
    switch (p->op) {
    case CONV_IMAGE:
        return d->imageBegin ? d->imageBegin(ctx, p->image, node) : devForwardImageBegin(ctx, p->image, node);
    case CONV_LINEAR:
        return d->linearBlend ? d->linearBlend(ctx, p->data, p->count, p->format, p->colour, p->pad, p->geometry,
                                               p->bits, node)
                              : devForwardLinearBlend(ctx, p->data, p->count, p->format, p->colour, p->pad,
                                                      p->geometry, p->bits, node);
    case CONV_RADIAL:
        return d->radialBlend ? d->radialBlend(ctx, p->data, p->count, p->format, p->colour, p->pad, p->geometry,
                                               p->a, p->b, p->c, node)
                              : devForwardRadialBlend(ctx, p->data, p->count, p->format, p->colour, p->pad,
                                                      p->geometry, p->a, p->b, p->c, node);
    default: return devForwardSetColourSpace(ctx, p->change, p->space, node);
    }
}

namespace {

struct ImageStep {
    ImageRecord saved;  // the caller's record as it came
    ImageRecord* live;
    DeviceNode* node;
    int32_t state;
};

}  // namespace

VmValue convImageStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* s = vmFrameDataAs<ImageStep>(f);
    if (s->state == 0) {
        // The state advances before the call goes down: when a device below pushes a frame, this
        // step runs again later and must go on to the ending, not begin the image twice.
        s->state = 1;
        int r = devForwardImageBegin(ctx, s->live, s->node->next);
        if (r == VM_PUSHED) return VM_PUSHED;
        if (r == VM_NOTHANDLED) {
            // A refusal by return code is turned into the declined mark, so both ways of refusing
            // share the ending below.
            s->live->declined = 1;
            r = 0;
        }
        if (r) {
            // Unwound with the error: the cleanup gives the record back and takes the converter out.
            return VmValue(r);
        }
    }
    if (s->state == 1) {
        s->state = 2;
        // Read before the caller's record is put back, since that copy overwrites the mark; it is
        // then set again on the restored record.
        const bool declined = s->live->declined != 0;
        *s->live = s->saved;
        if (declined) {
            s->live->declined = 1;
            devRemoveNode(ctx, s->node);
        }
    }
    return 0;
}

int convImageCleanup(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* s = vmFrameDataAs<ImageStep>(f);
    // Dropped before it ended (an error below): the caller gets its record
    // back, and the converter, whose image will not go on, leaves the chain.
    if (s->state != 2 && s->live) {
        *s->live = s->saved;
        // Marks the record as given back, so a further cleanup call does not overwrite it again.
        s->state = 2;
        if (code == 0 && s->node) devRemoveNode(f->ctx, s->node);
    }
    return 1;
}

int convPushImageStep(VmContext* ctx, ImageRecord* live, const ImageRecord* saved, DeviceNode* node,
                      VmStepProc step, VmControlProc cleanup) {
    VmFrame* f = vmPushFrameNamed(ctx, step, cleanup, 0, SN_at_image, sizeof(ImageStep));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* s = vmFrameDataAs<ImageStep>(f);
    // The saved record is copied into the frame, but live and node are kept as pointers and must
    // outlive the step.
    s->saved = *saved;
    s->live = live;
    s->node = node;
    s->state = 0;
    return VM_PUSHED;
}

int convBlendBytes(VmContext* ctx, const void* data, int count, int format, int components, float scale, int pad,
                   const uint8_t** out, uint8_t** owned) {
    *out = nullptr;
    *owned = nullptr;
    if (count < 0 || components < 1) return E_rangecheck;
    if (format == 8) {
        *out = static_cast<const uint8_t*>(data);
        // Format 8 lends the caller's bytes and leaves owned null, so callers free owned, never
        // out.
        return data || count == 0 ? 0 : E_rangecheck;
    }
    if (!data) return E_rangecheck;
    if (format >= BLEND_HSB_DOWN && format <= BLEND_HSB_UP_HELD && count > 0) {
        // The HSB forms go through the sample unpacker, which reads values of 0
        // to 1 into bytes of 0 to 255: other scales (indices) are brought to it.
        if (components > 32) return E_rangecheck;
        const auto* in = static_cast<const float*>(data);
        float pairs[64];
        // Start and increment are scaled alike, which scales every step of the blend. A scale of
        // 255 leaves them as they are; with a scale of 1, an index of 51 becomes 0.2.
        for (int i = 0; i < 2 * components; ++i) pairs[i] = float(double(in[i]) * double(scale) / 255.0);
        ColourRecord stand{};
        stand.family = uint32_t(components);
        return colourBlendBytes(ctx, pairs, count, format, &stand, pad, 8, components, out, owned);
    }
    const int64_t bytes = convSize(count, components, INT32_MAX);
    if (bytes < 0) return E_VMerror;
    // At least one byte is requested, so an empty blend still gets a block and null means only
    // failure.
    auto* b = static_cast<uint8_t*>(memAlloc(ctx, size_t(bytes ? bytes : 1)));
    if (!b) return E_VMerror;
    const auto* pairs = static_cast<const float*>(data);
    for (int64_t k = 0; k < count; ++k)
        for (int i = 0; i < components; ++i) {
            const double v = (double(pairs[2 * i]) + double(k) * double(pairs[2 * i + 1])) * scale;
            const double r = std::floor(v + 0.5);
            // Start 0.25, increment 0.125 and scale 255 give 127.5 at step 2, rounded to 128. The
            // negated test also sends a NaN to 0, before the conversion to a byte.
            b[k * components + i] = uint8_t(!(r > 0) ? 0 : r > 255 ? 255 : r);
        }
    *out = b;
    *owned = b;
    return 0;
}
