// The translator's colour-decode layers.
#include "xlatcolourlayers.h"

#include <cstring>

#include "ciestages.h"
#include "colour.h"
#include "colourops.h"
#include "devices.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"
#include "xlatdevice.h"

namespace {

// Index k is the decoder slot. Registration pairs this name with own[k], standardDecoders[k] and
// linkedStandard(k), so all of these must keep the same order.
const char* const kStandardNames[4] = {"@frontcie2base", "@cie2base", "@ind2base", "@csd2base"};

// The node's private value: a cell holding the translator state (the chain
// frees the cell with the node; the state is the translator's).
struct LayerCell {
    // Null when no translator with a job answered at open; the layers then decode as the standard
    // ones do.
    XlatDevice* dev;
};

XlatDevice* stateOf(DeviceNode* node) {
    auto* cell = static_cast<LayerCell*>(node->priv);
    return cell ? cell->dev : nullptr;
}

bool ownName(const DeviceDescriptor* d) { return d && d->name && std::strncmp(d->name, "@xlat_", 6) == 0; }

const DeviceDescriptor* linkedStandard(int which) {
    switch (which) {
    case XLAT_DECODE_FRONTCIE: return &kDevFrontCie2Base;
    case XLAT_DECODE_CIE: return &kDevCie2Base;
    case XLAT_DECODE_IND: return &kDevInd2Base;
    default: return &kDevCsd2Base;
    }
}

// The standard decoder of a slot: the one the translator found, else the interpreter's own.
const DeviceDescriptor* standardOf(XlatDevice* dev, int which) {
    // A layer of this file is refused as the standard, since useStandard would otherwise replace a
    // layer by a layer and never reach a real decoder.
    const DeviceDescriptor* d = dev ? dev->standardDecoders[which] : nullptr;
    return d && !ownName(d) ? d : linkedStandard(which);
}

// Hangs the cell on the node before asking, so that it belongs to the node even if the request
// fails. The state is kept only if it has a job, which is why the helpers below may read dev->job
// once dev is not null.
int askState(VmContext* ctx, DeviceNode* node, bool fromTop) {
    auto* cell = static_cast<LayerCell*>(memAllocZero(ctx, sizeof(LayerCell)));
    if (!cell) return E_VMerror;
    node->priv = cell;
    XlatDevice* dev = nullptr;
    const int e = fromTop ? devControl(ctx, 0x12006, &dev, sizeof dev)
                          : devForwardControl(ctx, 0x12006, &dev, sizeof dev, node->next);
    if (e && e != VM_NOTHANDLED) return e;
    cell->dev = e == 0 && dev && dev->job ? dev : nullptr;
    return 0;
}

int openBelow(VmContext* ctx, DeviceNode* node) { return askState(ctx, node, false); }
int openTop(VmContext* ctx, DeviceNode* node) { return askState(ctx, node, true); }

// The higher option wins: with both bits set the level is 3, with neither it is 1.
int level(const XlatDevice* dev) {
    const uint32_t o = dev->job->options;
    return (o & XLAT_OPT_LEVEL3) ? 3 : (o & XLAT_OPT_LEVEL2) ? 2 : 1;
}
bool firstSwitch(const XlatDevice* dev) { return dev->job->noCie != 0; }
bool secondSwitch(const XlatDevice* dev) { return dev->job->noIcc != 0; }

// Only the low byte names the family, the higher bits are flags. A low byte of 129 counts as
// CIE-based, 128 does not.
bool cieFamily(uint32_t family) { return (family & 0xFF) > 128; }
bool defgFamily(uint32_t family) { return (family & 0xFF) == FAM_CIEDEFG; }

// Whether a CIE-based colour needs the standard decoder (without a translator state it always does).
bool cieNeedsDecode(const XlatDevice* dev, uint32_t family) {
    if (!dev) return true;
    const int l = level(dev);
    // Without either switch, level 1 decodes every colour, level 2 only the DEFG family, and level
    // 3 none.
    return firstSwitch(dev) || secondSwitch(dev) || l == 1 || (defgFamily(family) && l == 2);
}

// The standard decoder takes this node's place; the caller then calls its procedure at the node.
int useStandard(VmContext* ctx, DeviceNode* node, int which, const DeviceDescriptor** standard) {
    const DeviceDescriptor* d = standardOf(stateOf(node), which);
    if (int e = devInsertAt(ctx, d, node)) return e;
    devRemoveNode(ctx, node->next);
    *standard = node->desc;
    return 0;
}

int cieImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node, int which) {
    const uint32_t family = image && image->colour ? image->colour->family : 0;
    if (cieNeedsDecode(stateOf(node), family)) {
        const DeviceDescriptor* d = nullptr;
        if (int e = useStandard(ctx, node, which, &d)) return e;
        // A decoder without the procedure is passed over by forwarding to the device below it.
        return d->imageBegin ? d->imageBegin(ctx, image, node) : devForwardImageBegin(ctx, image, node->next);
    }
    // Removal brings the next device to this node's address, so the call is forwarded to node
    // itself; node->next would skip a device.
    devRemoveNode(ctx, node);
    return devForwardImageBegin(ctx, image, node);
}

int frontImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    return cieImageBegin(ctx, image, node, XLAT_DECODE_FRONTCIE);
}
int plainCieImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    return cieImageBegin(ctx, image, node, XLAT_DECODE_CIE);
}

int frontSetColourSpace(VmContext* ctx, int change, VmValue space, DeviceNode* node) {
    const PatternInstanceHead* pi = colourPatternInstance(space);
    // Only a shading pattern (type 2) with a colour record can need decoding here. Any other space
    // makes the layer step aside.
    if (pi && pi->patternType == 2 && pi->colour && cieNeedsDecode(stateOf(node), pi->colour->family)) {
        const DeviceDescriptor* d = nullptr;
        if (int e = useStandard(ctx, node, XLAT_DECODE_FRONTCIE, &d)) return e;
        return d->setColourSpace ? d->setColourSpace(ctx, change, space, node)
                                 : devForwardSetColourSpace(ctx, change, space, node->next);
    }
    devRemoveNode(ctx, node);
    return devForwardSetColourSpace(ctx, change, space, node);
}

int frontLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                     const void* geometry, int bits, DeviceNode* node) {
    // A missing colour record is treated as family 0, so the switches and the level alone decide.
    if (cieNeedsDecode(stateOf(node), colour ? colour->family : 0)) {
        const DeviceDescriptor* d = nullptr;
        if (int e = useStandard(ctx, node, XLAT_DECODE_FRONTCIE, &d)) return e;
        if (d->linearBlend) return d->linearBlend(ctx, data, count, format, colour, pad, geometry, bits, node);
        return devForwardLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, node->next);
    }
    devRemoveNode(ctx, node);
    return devForwardLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, node);
}

int frontRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                     const void* geometry, int a, int b, int64_t c, DeviceNode* node) {
    if (cieNeedsDecode(stateOf(node), colour ? colour->family : 0)) {
        const DeviceDescriptor* d = nullptr;
        if (int e = useStandard(ctx, node, XLAT_DECODE_FRONTCIE, &d)) return e;
        if (d->radialBlend) return d->radialBlend(ctx, data, count, format, colour, pad, geometry, a, b, c, node);
        return devForwardRadialBlend(ctx, data, count, format, colour, pad, geometry, a, b, c, node->next);
    }
    devRemoveNode(ctx, node);
    return devForwardRadialBlend(ctx, data, count, format, colour, pad, geometry, a, b, c, node);
}

int indImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    XlatDevice* dev = stateOf(node);
    // Indexed images stay as they are only when the translator keeps images; without a state the
    // standard decoder is used.
    if (dev && dev->keepImages) {
        devRemoveNode(ctx, node);
        return devForwardImageBegin(ctx, image, node);
    }
    const DeviceDescriptor* d = nullptr;
    if (int e = useStandard(ctx, node, XLAT_DECODE_IND, &d)) return e;
    return d->imageBegin ? d->imageBegin(ctx, image, node) : devForwardImageBegin(ctx, image, node->next);
}

// "@image": the image passes the layer by. Its Decode waits in the
// translator state meanwhile (the translator reads it there; the devices'
// preparation would otherwise put a decoder in front of it again, for ever),
// and the layer leaves once the image is begun.
struct PassFrame {
    // 0 before the image is forwarded, 1 while its Decode is parked in the translator state, 2
    // once it has been put back.
    int32_t stage;
    int32_t result;
    ImageRecord* image;
    DeviceNode* node;
    XlatDevice* dev;
};

// The stage moves to 2 first, so that passControl does not restore the Decode a second time. A
// chain that does not handle the image marks it as declined and ends without an error; other
// results are returned unchanged.
int passEnd(VmContext* ctx, PassFrame* d) {
    d->stage = 2;
    d->image->decode = d->dev->savedImageValue;
    d->dev->savedImageValue = nullptr;
    if (d->result == VM_NOTHANDLED) d->image->declined = 1;
    devRemoveNode(ctx, d->node);
    return d->result == VM_NOTHANDLED ? 0 : d->result;
}

VmValue passStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<PassFrame>(f);
    switch (d->stage) {
    case 0: {
        d->dev->savedImageValue = d->image->decode;
        d->image->decode = nullptr;
        // Set before the forward call, because both a resumed step and an unwinding rely on stage
        // 1 to know that the Decode is parked.
        d->stage = 1;
        const int r = devForwardImageBegin(ctx, d->image, d->node->next);
        // A device below pushed a procedure, so the image is not begun yet. The Decode stays
        // parked and the layer stays in the chain until this step is called again in stage 1.
        if (r == VM_PUSHED) return VmValue(VM_PUSHED);
        d->result = r;
        const int e = passEnd(ctx, d);
        return e ? VmValue(e) : 0;
    }
    case 1: {
        d->result = 0;
        const int e = passEnd(ctx, d);
        return e ? VmValue(e) : 0;
    }
    default: return 0;
    }
}

// Code 2 changes nothing. On other codes only stage 1 has something to put back; before it nothing
// was moved, and after it passEnd has done the work.
int passControl(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<PassFrame>(f);
    // Unwound before its end: the image gets its Decode back.
    if (d->stage == 1) {
        d->image->decode = d->dev->savedImageValue;
        d->dev->savedImageValue = nullptr;
        d->stage = 2;
    }
    return 1;
}

int csdImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    XlatDevice* dev = stateOf(node);
    const uint32_t family = image && image->colour ? image->colour->family : 0;
    // Without a translator state this stays true, so the pass procedure below can use dev without
    // a null check. With one, kept images pass, and so do CIE-based images that neither the switch
    // nor the level forces into decoding.
    bool decode = true;
    if (dev && dev->keepImages) decode = false;
    else if (dev)
        decode = !cieFamily(family) || secondSwitch(dev) || (defgFamily(family) && (dev->job->options & XLAT_OPT_LEVEL2)) ||
                 level(dev) == 1;
    if (decode) {
        const DeviceDescriptor* d = nullptr;
        if (int e = useStandard(ctx, node, XLAT_DECODE_CSD, &d)) return e;
        return d->imageBegin ? d->imageBegin(ctx, image, node) : devForwardImageBegin(ctx, image, node->next);
    }
    VmFrame* f = vmPushFrameValue(ctx, passStep, passControl, 0, nameFromCString(ctx, "@image"), sizeof(PassFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f) == E_execstackoverflow ? E_execstackoverflow : E_VMerror;
    auto* d = vmFrameDataAs<PassFrame>(f);
    // Clears the whole frame, so that it starts in stage 0 with a result of 0.
    std::memset(d, 0, sizeof *d);
    d->image = image;
    d->node = node;
    d->dev = dev;
    return VM_PUSHED;
}

// Procedures a layer does not set stay null from the value initialisation.
DeviceDescriptor layer(const char* name) {
    DeviceDescriptor d{};
    d.name = name;
    d.flags = DEV_DEPTH_AWARE;
    d.state = DEVS_DEEP;
    return d;
}

DeviceDescriptor makeFront() {
    DeviceDescriptor d = layer("@xlat_frontcie2base");
    d.imageBegin = frontImageBegin;
    d.open = openBelow;
    d.setColourSpace = frontSetColourSpace;
    d.linearBlend = frontLinearBlend;
    d.radialBlend = frontRadialBlend;
    return d;
}
DeviceDescriptor makeCie() {
    DeviceDescriptor d = layer("@xlat_cie2base");
    d.imageBegin = plainCieImageBegin;
    d.open = openBelow;
    return d;
}
DeviceDescriptor makeInd() {
    DeviceDescriptor d = layer("@xlat_ind2base");
    d.imageBegin = indImageBegin;
    // This layer asks for the translator from the top of the chain, the other three from the
    // device below them.
    d.open = openTop;
    return d;
}
DeviceDescriptor makeCsd() {
    DeviceDescriptor d = layer("@xlat_csd2base");
    d.imageBegin = csdImageBegin;
    d.open = openBelow;
    return d;
}

}  // namespace

// These objects must have static lifetime, because registration hands out their addresses.
const DeviceDescriptor kXlatFrontCie2Base = makeFront();
const DeviceDescriptor kXlatCie2Base = makeCie();
const DeviceDescriptor kXlatInd2Base = makeInd();
const DeviceDescriptor kXlatCsd2Base = makeCsd();

// Takes over the four standard names, remembering for each slot the decoder found there, or the
// linked one if there was none. A name that already leads to a layer of this file is not
// registered again, so a repeated call is possible, also after an error stopped the loop halfway.
int xlatRegisterColourLayers(VmContext* ctx, XlatDevice* dev) {
    const DeviceDescriptor* const own[4] = {&kXlatFrontCie2Base, &kXlatCie2Base, &kXlatInd2Base, &kXlatCsd2Base};
    for (int k = 0; k < 4; ++k) {
        const DeviceDescriptor* found = devFindDescriptor(ctx, kStandardNames[k]);
        const bool registered = ownName(found);
        dev->standardDecoders[k] = registered || !found || !found->name ? linkedStandard(k) : found;
        if (!registered)
            if (int e = devRegisterDescriptor(ctx, kStandardNames[k], own[k])) return e;
    }
    return 0;
}
