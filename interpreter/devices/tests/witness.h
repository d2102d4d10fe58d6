// A filter device for the tests of the colour-rewriting devices: it sits
// above the recorder and writes the colours and image rows it is given.
#pragma once

#include <cstdio>
#include <string>

#include "colour.h"
#include "devices.h"
#include "graphics.h"
#include "vmnames.h"

namespace witness {

// Every hook below appends to this one string and nothing here clears it, so a caller has to empty
// it between runs.
inline std::string seen;

// Pads with zeros to four digits, so 255 gives 00ff.
inline std::string hex4(uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
}

// Colorants A and B with tints 0xffff and 0x8000 give "DeviceN A=ffff B=8000"; without the DeviceN
// bit or the names, only the family bits are written.
inline std::string colourText(const ColourRecord* c) {
    if (!c) return "none";
    if (!(c->family & FAM_DEVICEN) || !c->names) {
        char b[16];
        std::snprintf(b, sizeof b, "fam=0x%x", c->family);
        return b;
    }
    std::string s = "DeviceN";
    for (int k = 0; k < c->colorantCount; ++k)
        s += " " + std::string(nameText(c->names[k]), nameLength(c->names[k])) + "=" + hex4(c->tints16[k]);
    return s;
}

// Logs before forwarding, so the line shows the colour as it reaches this device, and returns the
// next device's result.
inline int fill(VmContext* ctx, DeviceNode* node) {
    seen += "fill " + colourText(&gsCurrent(ctx)->colour) + "\n";
    return devForwardFill(ctx, node->next);
}
inline int stroke(VmContext* ctx, DeviceNode* node) {
    seen += "stroke " + colourText(&gsCurrent(ctx)->colour) + "\n";
    return devForwardStroke(ctx, node->next);
}
inline int imageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    seen += "imagebegin components=" + std::to_string(image->components) + " bpc=" +
            std::to_string(image->bitsPerComponent) + " " + colourText(image->colour) +
            (image->decode ? " decode" : "") + "\n";
    return devForwardImageBegin(ctx, image, node->next);
}
// Puts the rows of one call on one line: rows 00 ff and 80 7f give "imagedata 00ff 807f". Null
// data leaves the bare word, and the call is still forwarded.
inline int imageData(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    std::string s = "imagedata";
    for (int32_t y = 0; y < image->rowCount && image->data; ++y) {
        s += " ";
        for (int32_t i = 0; i < image->rowBytes; ++i) {
            char b[4];
            std::snprintf(b, sizeof b, "%02x", image->data[size_t(y) * size_t(image->rowBytes) + size_t(i)]);
            s += b;
        }
    }
    seen += s + "\n";
    return devForwardImageData(ctx, image, node->next);
}

// deep: the witness takes 16-bit samples.
inline DeviceDescriptor make(bool deep) {
    // The braces keep members not set below from being indeterminate.
    DeviceDescriptor d{};
    d.name = "witness";
    d.flags = deep ? uint32_t(DEV_DEPTH_AWARE) : 0u;
    d.state = deep ? uint32_t(DEVS_DEEP) : 0u;
    d.fill = fill;
    d.stroke = stroke;
    d.imageBegin = imageBegin;
    d.imageData = imageData;
    return d;
}

}  // namespace witness
