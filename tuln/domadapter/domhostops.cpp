// The adapter's host operators: their registration and the page-size query.
#include <cmath>

#include "domadapter.h"
#include "dompage.h"
#include "kplerror.h"
#include "orvojob.h"
#include "vmcore.h"

namespace KPL {

namespace {

// The glyph and font operators have no painters here: they fail visibly.
int unimplemented(VmContext*, VmOperator* op, const char* function) {
    (void)op;
    reportWarningMessage(function, "The glyph and font operators are not available through the adapter");
    return E_unimplemented;
}

int opOrvoDOMLookupGlyph(VmContext* ctx, VmOperator* op) { return unimplemented(ctx, op, "KPL::OrvoDOMLookupGlyph"); }
int opOrvoDOMGetGlyphMetrics(VmContext* ctx, VmOperator* op) {
    return unimplemented(ctx, op, "KPL::OrvoDOMGetGlyphMetrics");
}
int opOrvoDOMGetGlyphColoredFlag(VmContext* ctx, VmOperator* op) {
    return unimplemented(ctx, op, "KPL::OrvoDOMGetGlyphColoredFlag");
}
int opOrvoDOMGetFonts(VmContext* ctx, VmOperator* op) { return unimplemented(ctx, op, "KPL::OrvoDOMGetFonts"); }

}  // namespace

IRCObject* domHostObjectOf(VmValue v) {
    if (!vmIsType(v, VT_HOST1)) return nullptr;
    return reinterpret_cast<OrvoHostObject*>(vmObj(v))->object;
}

int domOpGetPageSize(VmContext* ctx, VmOperator*) {
    if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return E_stackoverflow;
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsType(v, VT_HOST1)) return E_typecheck;
    auto* page = dynamic_cast<IDOMFixedPage*>(domHostObjectOf(v));
    if (!page) {
        vmPop(ctx, 1);
        reportWarningMessage("DeziRoze::BOrvoDOMGetPageSize", "NULL page!");
        return E_typecheck;
    }
    double width = 0, height = 0;
    if (const int e = domGuard(ctx, E_undefined, [&] {
            width = page->getWidth() * 72.0 / 96.0;
            height = page->getHeight() * 72.0 / 96.0;
            return 0;
        }))
        return e;
    // The size becomes the page device's: a size no float holds is no page.
    if (!std::isfinite(float(width)) || !std::isfinite(float(height))) return E_rangecheck;
    vmPop(ctx, 1);  // the page's reference goes last: it was read above
    if (const int e = domPushReal(ctx, width)) return e == E_stackoverflow ? e : E_VMerror;
    if (const int e = domPushReal(ctx, height)) {
        vmPop(ctx, 1);
        return e == E_stackoverflow ? e : E_VMerror;
    }
    return 0;
}

bool domRegisterHostOperators(VmContext* ctx) {
    static const struct {
        const char* name;
        VmOpProc proc;
    } kOperators[] = {
        {"OrvoDOMPage", domOpPage},
        {"OrvoDOMPaintNode", domOpPaintNode},
        {"OrvoDOMGetPageSize", domOpGetPageSize},
        {"OrvoDOMLookupGlyph", opOrvoDOMLookupGlyph},
        {"OrvoDOMGetGlyphMetrics", opOrvoDOMGetGlyphMetrics},
        {"OrvoDOMGetGlyphColoredFlag", opOrvoDOMGetGlyphColoredFlag},
        {"OrvoDOMGetFonts", opOrvoDOMGetFonts},
        {"OrvoDOMFindBase35Font", domOpFindBase35Font},
    };
    for (const auto& o : kOperators)
        if (vmDefineHostOperator(ctx, o.name, o.proc, VM_NULL) != 0) return false;
    return domRegisterDevices(ctx);
}

}  // namespace KPL
