// The font and resource devices of a distill job given host folders: the
// emulation device over those folders in front of the built-in device. Files
// a job stores go to the folders; a name the folders do not hold is looked
// up in the built-in device.
#pragma once

#include <cstdint>

#include "vmcontext.h"

namespace KPL {

// What a union entry carries: the folders, and the entry it stands in front of.
struct UnionDeviceParams {
    const char* directories;  // comma-separated host folders
    const IODeviceProcs* lowerProcs;
    const char* lowerData;
    void* lowerParams;
    uint16_t lowerSearchFlags;
};

const IODeviceProcs& unionDeviceProcs();

// Turns the entry into a union device over the folders (kept by the caller
// while the entry is in use, as is `params`), and gives the configuration the
// host file-system table the emulation device stands on. False for an entry
// without procedures or without folders.
bool setupFontDevice(VmConfig* config, IODevice& entry, UnionDeviceParams& params, const char* directories);

}  // namespace KPL
