// OPI 1.3 and 2.0 comments and the included-image section of the
// translator's ";opi" output: the begin and end of OPI images and forms, the
// image record of control 0x12026 and the image procedures. Like the
// comment-value writers, everything reaches the translator through the
// chain's controls from the given node.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmtypes.h"

struct DeviceNode;
struct XlatDevice;

// One open OPI section, oldest first in the translator state.
struct XlatOpiEntry {
    int32_t kind;     // 1 image, 2 form
    int32_t version;  // 1 for OPI 1.3, 2 for OPI 2.0
    XlatOpiEntry* next;
};

// Bits of the option word that the image procedures' headers set.
inline constexpr uint32_t kXlatOpiLevel2Header = 0x40;
inline constexpr uint32_t kXlatOpiLevel3Header = 0x200;

// Controls 0x10701 (kind 1) and 0x10703 (kind 2): the OPI dictionary of an image or form.
int xlatBeginOpi(VmContext* ctx, DeviceNode* node, VmValue opi, int kind);
// Control 0x10702.
int xlatEndOpiImage(VmContext* ctx, DeviceNode* node);
// The end of a form.
int xlatEndOpiForm(VmContext* ctx, DeviceNode* node);
// Request "tulnsetupopi2ctm": mark [kind count name tint ...] [x0 y0 ... x3 y3].
int xlatOpiSetup(VmContext* ctx, DeviceNode* node);
// Request "tulnrestoreopi2ctm".
int xlatOpiEnd(VmContext* ctx, DeviceNode* node);
// Control 0x12026: the record back into operands, then the image section.
int xlatOpiImageRecord(VmContext* ctx, DeviceNode* node, const void* block, size_t size);
// The image section over mark [kind count name tint ...] [corners].
int xlatOpiImage(VmContext* ctx, DeviceNode* node);
// The nesting list goes with the translator state.
void xlatOpiFree(VmContext* ctx, XlatDevice* dev);
