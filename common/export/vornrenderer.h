// The GPU renderer: renders DOM page content through Vulkan on one GPU, as a
// render request (`CRenderSpec`) says, into the caller's frame buffers or DOM images.
//
// Threads: create and the setters run before the renderer is shared; render
// may then be called from several threads at once. Destroying the renderer
// (its last release) waits for every work item it queued; no call of it may
// still be running then.
//
// Errors: place "tulnorvo\\vulkan\\vulkanrender"; 16 for bad arguments and
// malformed requests, 100 for unsupported content or colour spaces
// (with a text), 99 for internal failures, 133 without a Vulkan loader, 134
// without a usable GPU, 110 for a device index out of range.
#pragma once

#include <cstdint>

#include "domnode.h"
#include "kplobject.h"
#include "kplrcobject.h"
#include "kplvector.h"
#include "renderspec.h"
#include "vorngpudevice.h"

namespace TulnOrvo {

class IVornRenderer : public virtual KPL::IRCObject {
public:
    using CGpuDeviceInfo = CVornGpuDeviceInfo;

    // Renders the content (normally a fixed page) as the request says;
    // returns when every pixel has been written.
    virtual void render(const KPL::shared_ptr<KPL::IDOMNode>& content, CRenderSpec& spec) = 0;
    // The process colour space came from an output intent of the document.
    virtual void setUsingOutputIntent(bool usingOutputIntent) = 0;
    // The colour manager's two switches, for this renderer.
    virtual void setColourManagementOptions(bool first, bool second) = 0;
    // Tiles render at 16 bits per sample whatever the request's depth.
    virtual void setUse16BitInternalRendering(bool use16Bit) = 0;

    // A renderer for the GPU at `deviceIndex` of enumerateGpuDevices (negative:
    // the best one; ORVO_OVERRIDE_VULKAN_DEVICE overrides both). The root is
    // the class factory everything is made from: its colour manager, and,
    // when it is also a session, its temporary store.
    static KPL::shared_ptr<IVornRenderer> create(const KPL::shared_ptr<KPL::IKPLClassFactory>& root,
                                                 int32_t deviceIndex);
    // The usable GPUs in the order create takes indices in.
    static KPL::CKPLVector<CGpuDeviceInfo> enumerateGpuDevices();
};

}  // namespace TulnOrvo
