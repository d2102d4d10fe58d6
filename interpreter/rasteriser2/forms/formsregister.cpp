// Entry of the form and pattern machinery into the runtime and the device
// pipeline: operators, destructors, the recording devices, the form call of
// the chain and the per-context caches.
#include <algorithm>
#include <mutex>

#include "patternpaint.h"

void formsRegisterLists();
void formsRegisterForms();
void formsRegisterPatterns();
void formsRegisterShfill();

namespace {

// The chain's form call: a device that takes forms whole gets the list
// through its form procedure; otherwise the list replays from the chain head.
int formCall(VmContext* ctx, void* form, void* base, void* placement,
             int (*proc)(VmContext*, void*, void*, void*, DeviceNode*), DeviceNode* node) {
    auto* l = static_cast<DlList*>(form);
    if (!l || l->h.type != VT_DLIST) return E_typecheck;
    // A device that captured the form itself paints it its own way.
    if (l->formRecord.callback) return l->formRecord.callback(ctx, l, base, placement, nullptr, node ? node : devHead(ctx));
    if (!l->replay) return E_typecheck;
    DeviceNode* target = proc ? node : devHead(ctx);
    return l->replay(ctx, l, static_cast<GsStrokeParams*>(base), static_cast<GsStrokeParams*>(placement), proc, target);
}

void formsInit(VmContext* ctx) {
    if (!ctx->g->forms) {
        auto* g = static_cast<FormsGlobals*>(memAllocZero(ctx, sizeof(FormsGlobals)));
        if (!g) return;
        g->spillPermitted = 1;
        ctx->g->forms = g;
    }
    formCacheInit(ctx);
    patternCacheInit(ctx);
}

void formsRelease(VmContext* ctx) {
    FormsGlobals* g = formsGlobals(ctx);
    if (!g) return;
    formCacheInit(ctx);
    patternCacheInit(ctx);
    // Lists still held elsewhere go with their holders.
    for (DlList* l = g->lists; l;) {
        DlList* next = l->next;
        l->next = nullptr;
        l = next;
    }
    ctx->g->forms = nullptr;
    memFree(ctx, g);
}

}  // namespace

void formsRegister() {
    static std::once_flag once;
    std::call_once(once, [] {
        vmRegisterOperator(SN_execform, opExecform);
        vmRegisterOperator(SN_makepattern, opMakepattern);
        formsRegisterLists();
        formsRegisterForms();
        formsRegisterPatterns();
        formsRegisterShfill();
        devAddBuiltin(&kDevFormDisplayList);
        devAddBuiltin(&kDevPatternDisplayList);
        devAddBuiltin(&kDevPattern);
        devFormExecute = formCall;
        vmSubsystems().formPatternCacheInit = formsInit;
        vmSubsystems().formPatternCacheRelease = formsRelease;
    });
}
