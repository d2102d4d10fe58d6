// "@pagefront": the alpha-as-spot device the page device puts above itself
// when its colourant list holds "ORVOAlphaAsSpot".
#pragma once

#include "devices.h"

struct ColourRecord;

extern const DeviceDescriptor kDevPageFront;
// Replaces the colour by the DeviceN colour over the colourant list that
// paints the alpha colourant too (erase: the erase colour's) → 1, or 0 when
// the colour passes as it is. `state` is the node's private state.
int pagefrontMapColour(VmContext* ctx, void* state, ColourRecord* colour, int erase);
