// A node's graphics-state parameters, applied under the caller's save token
// before the node is painted: alpha-is-shape (no save needed), flatness and
// smoothness, and the function-valued ones (transfer, undercolour removal,
// black generation), which need a real save and a step.
#include "devices.h"
#include "domfunction.h"
#include "domnode.h"
#include "dompaint.h"
#include "graphics.h"
#include "kplerror.h"
#include "pvalue.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

constexpr uint32_t kChainIgnoresColour = 0x40;

struct ComplexParams {
    int32_t stage;
    IDOMFunction* current;  // one of the references below, not counted
    int32_t index;
    int32_t count;
    VmValue procs[4];      // counted
    IDOMFunction* tr[4];   // counted; null for a property that holds no function
    IDOMFunction* ucr;     // counted
    IDOMFunction* bg;      // counted
    int32_t resume;
};

int complexCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;  // a restore check: the record stays
    auto* r = vmFrameDataAs<ComplexParams>(f);
    for (IDOMFunction*& fn : r->tr)
        if (fn) fn->release(), fn = nullptr;
    if (r->ucr) r->ucr->release();
    if (r->bg) r->bg->release();
    r->ucr = r->bg = r->current = nullptr;
    for (VmValue& p : r->procs) {
        if (vmIsHeap(p)) objRelease(f->ctx, p);
        p = VM_NULL;
    }
    return 1;
}

VmValue runName(VmContext* ctx, int sysName) {
    if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return VmValue(E_stackoverflow);
    vmPush(ctx, nameSystem(ctx, sysName) | VM_EXECBIT);
    return VmValue(opExec(ctx, nullptr));
}

VmValue complexStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<ComplexParams>(f);
    for (;;) {
        switch (r->stage) {
        case 0: {
            // Make the current function's procedure, then go on at the resume stage.
            r->stage = r->resume;
            const int e = domPushEquivalentProcForFunction(ctx, shared_ptr<IDOMFunction>(r->current));
            if (e) return VmValue(e);
            break;
        }
        case 1: {
            if (r->count == 0) {
                r->stage = 2;
                break;
            }
            if (r->index > 0) {
                if (!vmHas(ctx, 1)) return VmValue(E_stackunderflow);
                r->procs[r->index - 1] = vmArg(ctx, 0);  // its reference moves into the record
                ctx->top--;
            }
            if (r->index < r->count) {
                r->current = r->tr[r->index++];
                r->resume = 1;
                r->stage = 0;
                break;
            }
            // Four procedures go to setcolortransfer; otherwise only the first
            // is set, so that no extra procedure stays on the operand stack.
            const int pushed = r->count == 4 ? 4 : 1;
            if (ctx->top + pushed > ctx->limit && !vmGrowOperandStack(ctx, uint32_t(pushed)))
                return VmValue(E_stackoverflow);
            for (int i = 0; i < pushed; ++i) {
                vmPush(ctx, r->procs[i]);
                r->procs[i] = VM_NULL;
            }
            r->stage = 2;
            return runName(ctx, pushed == 4 ? SN_setcolortransfer : SN_settransfer);
        }
        case 2:
            if (r->ucr) {
                r->current = r->ucr;
                r->resume = 3;
                r->stage = 0;
            } else {
                r->stage = 4;
            }
            break;
        case 3:
            r->stage = 4;
            return runName(ctx, SN_setundercolorremoval);
        case 4:
            if (r->bg) {
                r->current = r->bg;
                r->resume = 5;
                r->stage = 0;
            } else {
                r->stage = 6;
            }
            break;
        case 5:
            r->stage = 6;
            return runName(ctx, SN_setblackgeneration);
        case 6:
            return 0;
        default:
            domUnknownStage("KPL::domSetComplexGstateParamsFetch", __LINE__);
        }
    }
}

// The property's SDK object as a function; false when the property is
// missing or holds no object.
bool functionProperty(const IDOMNode& node, const char* name, shared_ptr<IDOMFunction>* out) {
    PValue v;
    if (!node.getProperty(name, v) || v.getTag() != PValue::kObject) return false;
    const shared_ptr<IRCObject> o = v.getObject();
    if (!o) return false;
    if (auto* fn = dynamic_cast<IDOMFunction*>(o.get())) *out = shared_ptr<IDOMFunction>(fn);
    return true;
}

}  // namespace

int domSetInformalGstateParamsForNode(VmContext* ctx, const shared_ptr<IDOMNode>& node) {
    if (!node) {
        reportWarningMessage("KPL::domSetInformalGstateParamsForNode", "No node!?");
        return E_typecheck;
    }
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    s->wanted.alphaIsShape = 0;
    bool shape = false;
    if (const int e = domGuard(ctx, E_undefined, [&] {
            PValue v;
            shape = node->getProperty("AlphaIsShape", v) && v.getTag() == PValue::kInt && v.getInt() != 0;
            return 0;
        }))
        return e;
    if (shape) s->wanted.alphaIsShape = 1;
    return domSendTransparencyState(ctx, false, false);
}

int domSetComplexGstateParamsForNode(VmContext* ctx, const shared_ptr<IDOMNode>& node) {
    if (!node) {
        reportWarningMessage("KPL::domSetComplexGstateParamsForNode", "No node!?");
        return E_typecheck;
    }
    const DeviceNode* head = devHead(ctx);
    if (head && (head->flags & kChainIgnoresColour)) return 0;
    const DomAdapterState* s = domAdapterStateOf(ctx);
    const uint32_t flags = s ? s->paintFlags : 0;
    shared_ptr<IDOMFunction> tr[4], ucr, bg;
    int count = 0;
    bool hasUcr = false, hasBg = false;
    if (const int e = domGuard(ctx, E_undefined, [&] {
            if (!(flags & (DOM_PAINT_PDFX | DOM_PAINT_PDFA))) {
                static const char* const kNames[4] = {"TR0", "TR1", "TR2", "TR3"};
                while (count < 4 && functionProperty(*node, kNames[count], &tr[count])) ++count;
            }
            hasUcr = functionProperty(*node, "UCR", &ucr);
            hasBg = functionProperty(*node, "BG", &bg);
            GsState* gs = gsCurrent(ctx);
            PValue v;
            if (node->getProperty("Flatness", v) && v.getTag() == PValue::kDouble) gs->sp.flatness = float(v.getDouble());
            if (node->getProperty("Smoothness", v) && v.getTag() == PValue::kDouble)
                gs->sp.smoothness = float(v.getDouble());
            return 0;
        }))
        return e;
    if (count == 0 && !hasUcr && !hasBg) return 0;
    if (const int e = domGSaveRequired(ctx)) return e;
    int error = 0;
    auto* r = static_cast<ComplexParams*>(domPushStep(ctx, complexStep, complexCleanup, sizeof(ComplexParams), &error));
    if (!r) return error ? error : E_VMerror;
    for (VmValue& p : r->procs) p = VM_NULL;
    r->stage = 1;
    r->count = count;
    for (int i = 0; i < count; ++i) r->tr[i] = tr[i].detach();
    // A property that holds no function is an empty slot: the step fails on it.
    r->ucr = hasUcr ? ucr.detach() : nullptr;
    r->bg = hasBg ? bg.detach() : nullptr;
    return VM_PUSHED;
}

}  // namespace KPL
