// The translator's prolog procsets and the writer of one of them.
#pragma once

#include "xlatdevice.h"

// The procsets (the prolog's order is the document writer's).
enum XlatProcsetId : int {
    XLAT_PS_BASIC,
    XLAT_PS_LEVEL2_CHECK,
    XLAT_PS_LEVEL3_CHECK,
    XLAT_PS_TYPE42_CHECK,
    XLAT_PS_TEXT,
    XLAT_PS_TYPE3,
    XLAT_PS_IMAGE_LEVEL1,
    XLAT_PS_IMAGE_LEVEL2,
    XLAT_PS_FORM_LEVEL1,
    XLAT_PS_FORM_LEVEL2,
    XLAT_PS_INLINE_IMAGES,
    XLAT_PS_JPEG_PASSTHROUGH,
    XLAT_PS_SEPARATIONS,
    XLAT_PS_SEPARATIONS_TYPE3,
    XLAT_PS_IMAGE_LEVEL3,
    XLAT_PS_CUSTOM_COLOUR,
    XLAT_PS_PATTERN_LEVEL2,
    XLAT_PS_BLEND_EMULATION,
    XLAT_PS_BLEND_LEVEL3_EMULATION,
    XLAT_PS_ENCRYPTEDPDF,
    XLAT_PS_EXECFUNCTION,
    XLAT_PS_CIDFONT,
    XLAT_PS_MASKED_IMAGE_LEVEL2,
    XLAT_PS_MASKED_IMAGE_LEVEL3,
    XLAT_PS_TYPE1_FLEX,
    XLAT_PS_CUSTOM_COLOUR_IMAGE_LEVEL1,
    XLAT_PS_CUSTOM_COLOUR_IMAGE_LEVEL2,
    XLAT_PS_HIFI_COLOUR,
    XLAT_PS_HIFI_COLOUR_IMAGE_LEVEL2,
    XLAT_PS_CUSTOM_COLOUR_BLEND_EMULATION,
    XLAT_PS_CUSTOM_COLOUR_BLEND_LEVEL3_EMULATION,
    XLAT_PS_PATTERN_LEVEL1,
    XLAT_PROCSET_COUNT
};

struct XlatProcset {
    const char* name;
    const char* const* lines;  // ends with a null entry; the first is the %%BeginResource comment
};
extern const XlatProcset kXlatProcsets[XLAT_PROCSET_COUNT];

// Writes one procset: its lines, each followed by a line feed, the first only
// with DSC comments on, and then "%%EndResource" after the last.
int xlatWriteProcset(XlatDevice* dev, VmValue file, int id);
