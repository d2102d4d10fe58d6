// The "domdv" output device of the interpreter: what an interpreted page
// paints becomes a DOM fixed page, handed to the job's page record
// (OrvoDomPage) at the end of each page.
#pragma once

#include <cstdint>

#include "devices.h"

namespace TulnOrvo {

class CDomDvInstance;

// The block of control 0x10602 (an ICC profile handed to the device).
struct DomDvProfileBlock {
    const void* bytes;
    int32_t length;
    int32_t index;       // the answer
    int32_t components;  // of the profile, as the file gives them
};

// The block of control 0x21003 (paint a cached form).
struct DomDvCachedFormBlock {
    int32_t objectNumber;
    int32_t generation;
    uint64_t hash;
};

// The base device's descriptor.
extern const DeviceDescriptor domdvclass;
// Makes the device the whole chain of the current graphics state (its open
// binds it to the job); an interpreter error code.
int domdvInstall(VmContext* ctx);
// Registers, for the context, the pass-through devices that replace the
// interpreter's transparency, optional-content and colour-conversion
// filters and the DOM capture devices of patterns and forms (the displaced
// display-list devices as "@oldpatterndisplaylist" and
// "@oldformdisplaylist"); an interpreter error code.
int domdvRegisterPassThroughs(VmContext* ctx);
// The builder of the page in progress, or null.
CDomDvInstance* domdvCurrentBuilder(VmContext* ctx);

}  // namespace TulnOrvo
