// "OrvoDOMFindBase35Font": a standard PostScript font selected in the
// interpreter and answered as the DOM font the interpreter-to-DOM device
// makes for it, through the caller's font provider.
#include <string_view>

#include "devices.h"
#include "domadapter.h"
#include "domfont.h"
#include "fonts.h"
#include "kplerror.h"
#include "orvojob.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

bool isBase35(VmValue name) { return fontIsBase35Name(std::string_view(nameText(name), nameLength(name))); }

// The device's standard fonts answer these three as stated: their programs
// are read whole from the system's files (embedded, in the DOM's sense), in
// the clear (not obfuscated), as CFF outlines (font format 2).
bool isStandardFontOfTheDevice(IDOMFontOpenType& font) {
    return font.isEmbedded() && !font.isObfuscated() && font.getFontFormat() == eFontFormatCFF;
}

struct FindStep {
    int32_t stage;
    VmValue name;
    VmValue provider;  // the wrapped SDK font provider, one reference
};

int findCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<FindStep>(f);
    if (vmIsHeap(r->provider)) objRelease(f->ctx, r->provider);
    r->provider = VM_NULL;
    return 1;
}

VmValue findStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<FindStep>(f);
    switch (r->stage) {
    case 0:
        r->stage = 1;
        if (ctx->top + 3 > ctx->limit && !vmGrowOperandStack(ctx, 3)) return VmValue(E_stackoverflow);
        vmPush(ctx, r->name);
        vmPush(ctx, vmInt(1));
        vmPush(ctx, nameSystem(ctx, SN_selectfont) | VM_EXECBIT);
        return VmValue(opExec(ctx, nullptr));
    case 1: {
        r->stage = 2;
        VmValue provider = r->provider;
        if (const int e = devControl(ctx, 0x21005, &provider, sizeof provider)) return VmValue(e);
        IDOMFont* answer = nullptr;
        if (const int e = devControl(ctx, 0x21004, &answer, sizeof answer)) return VmValue(e);
        shared_ptr<IDOMFont> font = shared_ptr<IDOMFont>::attach(answer);
        auto* ot = dynamic_cast<IDOMFontOpenType*>(font.get());
        bool accepted = false;
        if (ot)
            if (const int e = domGuard(ctx, E_invalidfont, [&] {
                    accepted = isStandardFontOfTheDevice(*ot);
                    return 0;
                }))
                return VmValue(e);
        if (!accepted) return VmValue(E_invalidfont);
        return VmValue(domPushHostObject(ctx, ot));
    }
    default: return VmValue(E_invalidfont);
    }
}

}  // namespace

int domOpFindBase35Font(VmContext* ctx, VmOperator*) {
    if (!orvoPrivateOf(ctx)) return E_configurationerror;
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    const VmValue name = vmArg(ctx, 0);
    const VmValue provider = vmArg(ctx, 1);
    if (!vmIsName(name) || !vmIsType(provider, VT_HOST1)) return E_typecheck;
    if (!isBase35(name)) {
        vmPop(ctx, 2);  // the provider's reference goes with it
        return E_invalidfont;
    }
    VmFrame* f = vmPushFrameNamed(ctx, findStep, findCleanup, 0, SN_OrvoDOMFindBase35Font, sizeof(FindStep));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* r = vmFrameDataAs<FindStep>(f);
    r->stage = 0;
    r->name = name;
    r->provider = provider;
    objAddRef(provider);
    vmPop(ctx, 2);
    return VM_PUSHED;
}

}  // namespace KPL
