// The private block of an installed "domdv" node (the base device and its
// capture companions), in interpreter memory.
#pragma once

#include <cstdint>

#include "kplerror.h"
#include "vmtypes.h"

#include "devices.h"
#include "domdvdevice.h"
#include "domdvinstance.h"

namespace TulnOrvo {

struct DomDvPrivate {
    KPL::shared_ptr<CDomDvInstance> builder;
    KPL::shared_ptr<CDomDevice> device;
    uint8_t paintSuspended = 0;
};

// Runs device work under the SDK error translation: the panic passes, an
// abort is interrupt, any other error undefined.
template <class F>
int domdvGuarded(F&& work) {
    try {
        return work();
    } catch (const KPL::IKPLError& e) {
        if (KPL::isPanic(e)) throw;
        return e.getErrorCode() == KPL::KPL_ERR_JOB_ABORTED ? E_interrupt : E_undefined;
    }
}

// The shared procedures of the device's descriptors (all but open, close
// and begin page).
const DeviceDescriptor& domdvSharedDescriptor();

}  // namespace TulnOrvo
