// One usable GPU as the renderer's public GPU listing reports it.
#pragma once

#include <cstdint>

#include "kplstring.h"

namespace TulnOrvo {

struct CVornGpuDeviceInfo {
    KPL::KPLSysString name;          // as the driver reports it
    uint32_t vendorId = 0;           // PCI vendor identifier
    bool isDiscrete = false;         // a discrete GPU
    uint64_t deviceLocalMemory = 0;  // bytes in all device-local heaps
};

}  // namespace TulnOrvo
