// "@colourc", the colour-converting device: it converts every colour, image
// row and blend of the chain above it into the output device's colour model
// through the profile set (iccmodule.h), hands the converted colour down and
// puts the caller's colour back, and answers the colour-management control
// calls of other devices and the PDF reader.
#pragma once

#include <cstdint>

#include "colour.h"
#include "devices.h"
#include "iccmodule.h"

extern const DeviceDescriptor kDevColourConverter;

// Family bit of a DeviceN colour whose producer marks its leading colorants
// as process colorants: converted, never kept as spots.
inline constexpr uint32_t FAM_LEADING_PROCESS = 0x4000000;

// Control codes of the device.
enum : int {
    CC_PAGE_DEVICE = 5,
    CC_RESTORE = 7,
    CC_MEMORY = 33,
    CC_STALE = 0x10301,
    CC_RASTER_FORMAT = 0x10504,
    CC_HAS_MODULE = 0x10601,
    CC_ADD_PROFILE = 0x10602,
    CC_DEFAULT_PROFILE = 0x10603,
    CC_BLACK_POINT = 0x10604,
    CC_COLORANT_QUERY = 0x10607,
    CC_SPACE_NOTICE = 0x10305,
    CC_SPACE_NOTICE_2 = 0x10801,
    CC_REQUESTS = 0x10981,
    CC_READY = 0x10A00,
    CC_GENERATE_PROFILE = 0x10A01,
    CC_CONVERT = 0x10A02,
    CC_QUERY_FIRST = 0x10A03,
    CC_QUERY_LAST = 0x10A0C,
    CC_HOST_HOOK = 0x10A0D,
    CC_ACTIVE = 0x10A0E,
    CC_FINAL_PROFILE = 0x10A10,
    CC_PROFILE_DATA = 0x10A11,
    CC_HOOK_OR_READY = 0x14016,
    CC_READY_2 = 0x14018,
    CC_READY_3 = 0x14019,
};

// The host colour hook (control 68109): the device keeps its own copy of the
// record and calls its callbacks; the colorant names are the host's.
struct IccHostHook {
    int (*afterConversion)(VmContext* ctx, void* user, const ColourRecord* input, const ColourRecord* output,
                           void* samples, int32_t rows, int64_t pixels, int32_t bits);
    void (*outputColour)(VmContext* ctx, void* user, const ColourRecord* output);
    void* user;
    int32_t colorantCount;
    const VmValue* colorants;
};

// Whether the rows of the image begun through this "@colourc" node go on as
// their samples' high bytes: 16-bit rows converted by a plain copy of their
// layout to 8 bits (no transform, separation, DeviceN road or hook). *space
// is then the colour the rows go on in. Asked of the conversion itself.
bool ccImageRowsAreHighBytes(VmContext* ctx, DeviceNode* node, const ColourRecord** space);

// Registers "@colourc" in the built-in device table (before vmInitialise).
void colourConverterRegister();
