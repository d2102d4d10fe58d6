// The output path of the OPI writers: the translator state and its byte,
// string-literal and data controls, reached from a node of the chain.
#pragma once

#include <cstddef>

#include "vmtypes.h"

struct DeviceNode;
struct XlatDevice;

// The translator state below the node (null when none answers).
XlatDevice* xlatOpiDevice(VmContext* ctx, DeviceNode* node);
bool xlatOpiOn(const XlatDevice* dev);
int xlatOpiBytes(VmContext* ctx, DeviceNode* node, const void* data, size_t length);
int xlatOpiLiteral(VmContext* ctx, DeviceNode* node, const void* data, size_t length);
int xlatOpiData(VmContext* ctx, DeviceNode* node, const void* data, size_t length);
// Removes the operands down to the topmost mark and the mark (unmatchedmark when there is none).
int xlatOpiClearToMark(VmContext* ctx);
