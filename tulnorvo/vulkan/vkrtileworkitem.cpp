/*
 * Renders one tile on a pool thread, keeps any exception in a flag and then signals a semaphore,
 * whose wrappers here turn platform failures into exceptions.
 */
#include "vkrtileworkitem.h"

#include "kplerror.h"
#include "vulkanif.h"
#include "vulkanrender.h"

namespace TulnOrvo {

KPLSemaphore makeTileEvent() {
    KPLSemaphore event = nullptr;
    if (!kplCreateSemaphore(event)) throwVornInternalError("Internal Error: Event creation failed", kPlatformSupportPlace);
    return event;
}

void waitTileEvent(KPLSemaphore event) {
    if (!kplWaitSemaphore(event)) throwVornInternalError("Internal Error: Event wait failed", kPlatformSupportPlace);
}

void signalTileEvent(KPLSemaphore event) {
    if (!kplSignalSemaphore(event)) throwVornInternalError("Internal Error: Event signal failed", kPlatformSupportPlace);
}

void destroyTileEvent(KPLSemaphore& event) noexcept { kplDestroySemaphore(event); }

void CTileWorkItem::run() {
    try {
        if (!renderer || !colorantNames || !spec)
            throwVornInternalError("Internal Error: Tile work item not initialized", kVkRTileWorkItemPlace);
        renderer->renderTile(tile, content, *spec, intercepts, *colorantNames, imageSetSlots);
    } catch (...) {
        failed = true;
    }
    // Stands after the try block so that a failed tile is signalled too; otherwise a wait for it
    // would not end. The flag is set first, so the woken waiter can read it.
    if (event) signalTileEvent(event);
}

}  // namespace TulnOrvo
