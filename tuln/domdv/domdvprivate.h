// The private block of an installed "domdv" node (the base device and its
// capture companions), in interpreter memory.
#pragma once

#include <cstdint>

#include "domdvdevice.h"
#include "domdvinstance.h"

namespace TulnOrvo {

struct DomDvPrivate {
    KPL::shared_ptr<CDomDvInstance> builder;
    KPL::shared_ptr<CDomDevice> device;
    uint8_t paintSuspended = 0;
    // The builder a Type 3 glyph capture stands in for.
    KPL::shared_ptr<CDomDvInstance> suspended;
};

// The shared procedures of the device's descriptors (all but open, close
// and begin page).
const DeviceDescriptor& domdvSharedDescriptor();

}  // namespace TulnOrvo
