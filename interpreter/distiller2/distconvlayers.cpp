// The distiller's colour-conversion layers. With "@dist" installed they take
// the place of the standard converters in front of an image: each puts the
// real converter directly below itself, so that the samples still reach the
// capture as base colours, and tells the capture which colour space to write
// (an Indexed image with a string lookup keeps its palette). A layer lives
// for one image and leaves the chain at its end.
#include <cstring>
#include <iterator>

#include "ciestages.h"
#include "colour.h"
#include "colourops.h"
#include "devices.h"
#include "distiller2.h"
#include "domadapter.h"
#include "distpaint.h"
#include "diststate.h"

namespace {

enum { CONV_IND, CONV_FRONTIND, CONV_CIE, CONV_FRONTCIE, CONVERTERS };
const char* const kConverterNames[CONVERTERS] = {"@ind2base", "@frontind2base", "@cie2base", "@frontcie2base"};

// The interpreter's own converters: a registration under their names is a copy that goes with it.
const DeviceDescriptor* converter(int which) {
    switch (which) {
    case CONV_IND: return &kDevInd2Base;
    case CONV_FRONTIND: return &kDevFrontInd2Base;
    case CONV_CIE: return &kDevCie2Base;
    default: return &kDevFrontCie2Base;
    }
}

bool ownLayer(const DeviceDescriptor* d) { return d && d->name && std::strncmp(d->name, "@dist", 5) == 0; }

// The layer state of "@dist", asked of the chain from its head.
DistContent* layerState(VmContext* ctx) {
    DistContent* c = nullptr;
    const int e = devControl(ctx, 0x13805, &c, sizeof c);
    return e == 0 ? c : nullptr;
}

// The converter goes directly below the layer.
int insertBelow(VmContext* ctx, int which, DeviceNode* node) {
    if (!node->next) return E_undefined;
    return devInsertAt(ctx, converter(which), node->next);
}

int beginBelow(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    DeviceNode* below = node->next;
    if (below && below->desc && below->desc->imageBegin) return below->desc->imageBegin(ctx, image, below);
    return devForwardImageBegin(ctx, image, below);
}

int cieBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node, bool front) {
    DistContent* c = layerState(ctx);
    const uint32_t family = image && image->colour ? image->colour->family : 0;
    if (family & FAM_CIE) {
        if (front) distSetColourSpaceOverride(ctx, c, 0, 0);
        if (int e = insertBelow(ctx, front ? CONV_FRONTCIE : CONV_CIE, node)) return e;
        if (!front) distSetColourSpaceOverride(ctx, c, 0, 0);
    }
    return beginBelow(ctx, image, node);
}

int indBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node, bool front) {
    DistContent* c = layerState(ctx);
    const ColourRecord* colour = image ? image->colour : nullptr;
    if (colour && (colour->family & FAM_INDEXED)) {
        if (int e = insertBelow(ctx, front ? CONV_FRONTIND : CONV_IND, node)) return e;
        const VmValue space = colour->space;
        // [/Indexed base hival lookup]: with a string lookup the image keeps the space.
        if (vmIsType(space, VT_ARRAY) && vmArr(space)->h.length >= 4 && vmIsType(vmArr(space)->elems[3], VT_STRING))
            distSetColourSpaceOverride(ctx, c, space, colour->family);
    } else {
        distSetColourSpaceOverride(ctx, c, 0, 0);
    }
    return beginBelow(ctx, image, node);
}

int cieBeginBack(VmContext* ctx, ImageRecord* image, DeviceNode* node) { return cieBegin(ctx, image, node, false); }
int cieBeginFront(VmContext* ctx, ImageRecord* image, DeviceNode* node) { return cieBegin(ctx, image, node, true); }
int indBeginBack(VmContext* ctx, ImageRecord* image, DeviceNode* node) { return indBegin(ctx, image, node, false); }
int indBeginFront(VmContext* ctx, ImageRecord* image, DeviceNode* node) { return indBegin(ctx, image, node, true); }

// The end passes down first; then the layer leaves the chain.
int layerEnd(VmContext* ctx, DeviceNode* node) {
    const int r = devForwardImageEnd(ctx, node->next);
    devRemoveNode(ctx, node);
    return r;
}

// On DOM pages the colours come converted already: a CIE layer in front of a colour space or a
// blend only lets it through and leaves the chain.
int domSetColourSpace(VmContext* ctx, int change, VmValue space, DeviceNode* node) {
    const int r = devForwardSetColourSpace(ctx, change, space, node->next);
    devRemoveNode(ctx, node);
    return r;
}

int domLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                   const void* geometry, int bits, DeviceNode* node) {
    const int r = devForwardLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, node->next);
    devRemoveNode(ctx, node);
    return r;
}

int domRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                   const void* geometry, int a, int b, int64_t c, DeviceNode* node) {
    const int r = devForwardRadialBlend(ctx, data, count, format, colour, pad, geometry, a, b, c, node->next);
    devRemoveNode(ctx, node);
    return r;
}

DeviceDescriptor layer(const char* name, int (*begin)(VmContext*, ImageRecord*, DeviceNode*)) {
    DeviceDescriptor d{};
    d.name = name;
    d.flags = DEV_DEPTH_AWARE;
    d.state = DEVS_DEEP;
    d.imageBegin = begin;
    d.imageEnd = layerEnd;
    return d;
}

DeviceDescriptor domLayer(const char* name) {
    DeviceDescriptor d{};
    d.name = name;
    d.imageEnd = layerEnd;
    d.setColourSpace = domSetColourSpace;
    d.linearBlend = domLinearBlend;
    d.radialBlend = domRadialBlend;
    return d;
}

const DeviceDescriptor kLayers[6] = {
    layer("@distind2basedvclass", indBeginBack),  layer("@distfrontind2base", indBeginFront),
    layer("@distcie2base", cieBeginBack),         layer("@distfrontcie2base", cieBeginFront),
    domLayer("@distdomadaptercie2base"),          domLayer("@distdomadapterfrontcie2base"),
};

}  // namespace

const DeviceDescriptor* distConversionLayer(int which) {
    return which >= 0 && which < int(std::size(kLayers)) ? &kLayers[which] : nullptr;
}

void distSetColourSpaceOverride(VmContext* ctx, DistContent* c, VmValue space, uint32_t family) {
    if (!c) return;
    if (c->colourSpaceOverride && vmIsHeap(c->colourSpaceOverride)) objRelease(ctx, c->colourSpaceOverride);
    c->colourSpaceOverride = 0;
    c->colourSpaceOverrideFamily = 0;
    if (!space) return;
    if (vmIsHeap(space)) objAddRef(space);
    c->colourSpaceOverride = space;
    c->colourSpaceOverrideFamily = family;
}

int distRegisterConversionLayers(VmContext* ctx, int domPages) {
    // Registered once: a second push finds the layers in place.
    for (const char* n : kConverterNames)
        if (ownLayer(devFindDescriptor(ctx, n))) return 0;
    if (domPages || KPL::domAdapterActive(ctx)) {
        // The SDK paints DOM pages: only the CIE converters give way, to the adapter's two layers.
        if (int e = devRegisterDescriptor(ctx, kConverterNames[CONV_CIE], &kLayers[4])) return e;
        if (int e = devRegisterDescriptor(ctx, kConverterNames[CONV_FRONTCIE], &kLayers[5])) return e;
    } else {
        for (int k = 0; k < CONVERTERS; ++k)
            if (int e = devRegisterDescriptor(ctx, kConverterNames[k], &kLayers[k])) return e;
    }
    for (const DeviceDescriptor& d : kLayers)
        if (int e = devRegisterDescriptor(ctx, d.name, &d)) return e;
    return 0;
}

void distUnregisterConversionLayers(VmContext* ctx) {
    bool any = false;
    // What was registered under the converters' names before shows again.
    for (const char* n : kConverterNames)
        if (ownLayer(devFindDescriptor(ctx, n))) {
            devUnregister(ctx, n);
            any = true;
        }
    if (any)
        for (const DeviceDescriptor& d : kLayers) devUnregister(ctx, d.name);
}
