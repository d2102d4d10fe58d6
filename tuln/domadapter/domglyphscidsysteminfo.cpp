// CID system information for OpenType fonts of the CID road: the render and
// PostScript-output roads keep every such font Identity-keyed.
#include "domtext.h"
#include "kplerror.h"
#include "vmcore.h"

namespace KPL {

int domMakeCIDInfoForFont(VmContext* ctx, IDOMFont* font, uint32_t) {
    if (!font) {
        reportWarningMessage("domMakeCIDInfoForFont", "Expected a font!");
        return E_invalidfont;
    }
    if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return E_stackoverflow;
    return vmPush(ctx, VM_NULL);
}

}  // namespace KPL
