// One tile of a render call as a work item of the renderer's thread pool, and
// the counting event the render call waits on, once per tile.
#pragma once

#include <cstdint>

#include "domnode.h"
#include "kplplatform.h"
#include "kplvector.h"
#include "threadpool.h"
#include "vkrtiling.h"

namespace TulnOrvo {

inline constexpr const char* kVkRTileWorkItemPlace = "tulnorvo\\vulkan\\vkrtileworkitem";
inline constexpr const char* kPlatformSupportPlace = "common\\export\\platform_support";

class CVulkanRenderer;
class CRenderSpec;
class CVkRColourIntercepts;

// The tile event: a counting semaphore, count 0. Failures are error 99.
KPLSemaphore makeTileEvent();
void waitTileEvent(KPLSemaphore event);
void signalTileEvent(KPLSemaphore event);
void destroyTileEvent(KPLSemaphore& event) noexcept;

class CTileWorkItem : public KPL::ITPWorkItem {
public:
    CTileWorkItem() = default;
    ~CTileWorkItem() override = default;

    // Renders the tile; a failure only sets the failed flag, which the
    // render call turns into its own error. Signals the event once at the
    // end whatever happened.
    void run() override;
    bool hasFailed() const override { return failed; }
    bool isStopItem() const override { return false; }

    CVulkanRenderer* renderer = nullptr;
    KPLSemaphore event = nullptr;
    bool failed = false;
    int32_t tileNumber = 0;
    CVkRRenderTile tile;
    KPL::shared_ptr<KPL::IDOMNode> content;
    const CRenderSpec* spec = nullptr;
    KPL::shared_ptr<CVkRColourIntercepts> intercepts;
    const KPL::CKPLVector<KPL::KPLSysString>* colorantNames = nullptr;
    uint32_t imageSetSlots = 0;
};

}  // namespace TulnOrvo
