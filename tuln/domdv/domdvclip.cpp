// Clips: each clip request pushes a clip entry whose container is clipped by
// the current path's geometry; the interpreter keeps the authoritative clip.
#include "domdvdevice.h"
#include "domdvinstance.h"
#include "graphics.h"
#include "kplerror.h"

namespace TulnOrvo {

using namespace KPL;

void CDomDvInstance::clip() {
    GsState* gs = m_ctx ? gsCurrent(m_ctx) : nullptr;
    // The interpreter makes clip shapes when they are first needed.
    if (gs && gs->clip && !gs->clip->shape) clipCurrentShape(m_ctx);
    if (!m_path || m_states.empty() || !m_device || !gs || !gs->clip || !gs->clip->shape)
        domdvFail(KPL_ERR_UNDEFINED, "tuln\\domdv\\domdvclip", __LINE__);
    pushState(CDomDvClipState::create(this, gs, m_path, gs->clip->shape));
}

}  // namespace TulnOrvo
