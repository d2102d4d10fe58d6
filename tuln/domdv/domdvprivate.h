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
// A companion's close: its builder, of the given kind, is finished (18 for
// a builder of another kind); the block is emptied, the interpreter frees it.
template <class Builder, class Finish>
int domdvCloseCompanion(DeviceNode* node, Finish&& finish) {
    auto* p = static_cast<DomDvPrivate*>(node->priv);
    if (!p) return 0;
    auto* b = dynamic_cast<Builder*>(p->builder.get());
    const int r = b ? domdvGuarded([&] {
        finish(*b);
        return 0;
    })
                    : E_undefined;
    p->~DomDvPrivate();
    return r;
}

// A zeroed private block in interpreter memory, hung on the node; null
// when it cannot be had.
DomDvPrivate* domdvAttachPrivate(VmContext* ctx, DeviceNode* node);
// A capture companion's descriptor: the shared procedures with its own open
// and close, and no begin page.
DeviceDescriptor domdvCompanionDescriptor(const char* name, int (*open)(VmContext*, DeviceNode*),
                                          int (*close)(VmContext*, DeviceNode*));

}  // namespace TulnOrvo
