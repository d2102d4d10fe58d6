// The recording device: a base device that writes every call it receives as
// one line of text, so that PostScript in and a trace out makes a golden no
// renderer can perturb. The format is described in README.md beside this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "devices.h"

struct DevRecordOptions {
    // Flags added to the device's own (DEV_BASE): DEV_RASTER, DEV_CLIP_TEST,
    // DEV_OWN_CLIPS, DEV_SAVE_NOTICES, DEV_PATTERNS ...; DEV_DEPTH_AWARE has
    // it take 16-bit image samples.
    uint32_t flags;
    // Process-model bits given to the graphics state, as a page device would
    // (1 RGB, 2 gray, 4 CMYK, 8 RGB from CMYK, 16 separations); 0 keeps them.
    uint8_t processModel;
    // Receives the trace, one line (ending with a newline) at a time.
    void (*write)(void* user, const char* text, size_t length);
    void* user;
    // Answers control calls (after the call is traced); without it every call answers 0.
    int (*control)(VmContext* ctx, int code, void* block, size_t size, void* user);
    // Answers saveRestore calls (after the call is traced); without it every call answers 0.
    int (*saveRestore)(VmContext* ctx, int code, void* user);
    // Answers every image begin with "not handled" (a device that does not take images).
    bool declineImages;
    // Asks at every image begin for no rows (the image's skip request).
    bool skipImageRows;
};

// Installs the recording device as the whole chain of the current graphics
// state and of the states saved below it (as a page device installed at the
// start of a job would be).
int devRecordInstall(VmContext* ctx, const DevRecordOptions* options);
// The options a recording device opened by name ("@record", a built-in
// device, as a page device would open it) takes; none (the default) makes it
// record nothing. The options must outlive the devices opened with them.
int devRecordSetOptions(VmContext* ctx, const DevRecordOptions* options);
// The trace's text of span rows, as in "setshape" and "clip" lines ("empty" for none).
std::string devRecordShapeText(const ShapeObj* shape);
// A number as the trace writes it (at most three decimals, "nan", "inf").
std::string devRecordNumber(double value);
// The descriptor ("@record").
extern const DeviceDescriptor kDevRecord;
