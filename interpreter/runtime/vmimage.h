// The two stages of an image record that image devices pass along.
#pragma once

#include <cstdint>

struct VmContext;

// The values in force and those of the next image, each as {current, pending}.
struct VmImageStages {
    uint8_t active;
    uint8_t kind[2];
    int32_t first[2];
    int32_t second[2];
    uint8_t third[2];
    int32_t fourth[2];
    void* data[2];
};
// An inactive record without current data whose pending data is there takes
// its pending values as current (clearing them) and becomes active.
void imagePromotePending(VmImageStages* image);
// The current first word, or the pending one while the current one is 0.
int32_t imageCurrentWord(VmContext* ctx, const VmImageStages* image);
