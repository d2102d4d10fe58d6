// The node dispatch: one staged step walks a sibling list and hands each node
// to its painter; nesting lives on the execution stack, never on the native
// one.
#include <string>

#include "devices.h"
#include "domgroup.h"
#include "domform.h"
#include "dompaint.h"
#include "domtext.h"
#include "dompath.h"
#include "kplerror.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

// The record of one sibling list being painted. listStep alternates between stage 0, which takes
// the next node and paints it, and stage 1, which puts the overprint mode back. The record owns
// one reference for each pointer it holds, and listCleanup gives back whatever is left when the
// frame goes.
struct ListStep {
    int32_t stage;
    IDOMNode* parent;  // counted, or none
    IDOMNode* next;    // counted, or none
    uint8_t detach;
    uint32_t paintFlags;
    VmValue savedOverprintMode;  // counted, 0 when none
};

int listCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;  // a restore check: the record stays
    auto* r = vmFrameDataAs<ListStep>(f);
    if (r->parent) r->parent->release();
    if (r->next) r->next->release();
    r->parent = r->next = nullptr;
    // A saved overprint mode is dropped, not restored.
    if (r->savedOverprintMode) objRelease(f->ctx, r->savedOverprintMode);
    r->savedOverprintMode = 0;
    return 1;
}

// A node that is not a T gives an empty pointer. paintOne turns that into E_typecheck for
// transparency groups and canvases, whose opacity it must read itself; the other branches pass the
// empty pointer on to the painter.
template <typename T>
shared_ptr<T> as(const shared_ptr<IDOMNode>& node) {
    T* p = dynamic_cast<T*>(node.get());
    return p ? shared_ptr<T>(p) : shared_ptr<T>();
}

// Dispatches one node by its type.
int paintOne(VmContext* ctx, const shared_ptr<IDOMNode>& node, bool detach, uint32_t paintFlags) {
    const DomAdapterState* s = domAdapterStateOf(ctx);
    const bool knockout = s && s->knockoutInEffect;
    int type = 0;
    if (const int e = domGuard(ctx, E_undefined, [&] { type = node->getNodeType(); return 0; })) return e;
    switch (type) {
    case eDOMGroupNode:
        return domPaintGroup(ctx, as<IDOMGroup>(node), detach);
    case eDOMCharPathGroupNode:
        return domPaintCharPathGroup(ctx, as<IDOMCharPathGroup>(node), detach);
    case eDOMTransparencyGroupNode: {
        auto group = as<IDOMTransparencyGroup>(node);
        if (!group) return E_typecheck;
        float opacity = 1;
        if (const int e = domGuard(ctx, E_undefined, [&] { opacity = group->getOpacity(); return 0; })) return e;
        // A fully transparent group is skipped, unless a knockout is in effect: then even opacity
        // 0 goes on to the painters.
        if (opacity == 0.0f && !knockout) return 0;
        if (paintFlags & DOM_PAINT_PSOUT) return domPaintGroup(ctx, group, detach);
        const int r = domPaintTransparencyGroup(ctx, group, detach, 0);
        // A nonzero result, an error or VM_PUSHED, goes straight up. Only 0 lets the group be
        // painted as a plain one below.
        if (r != 0) return r;
        return domPaintGroup(ctx, group, detach);
    }
    case eDOMCanvasNode: {
        auto canvas = as<IDOMCanvas>(node);
        if (!canvas) return E_typecheck;
        float opacity = 1;
        bool mask = false;
        if (const int e = domGuard(ctx, E_undefined, [&] { opacity = canvas->getOpacity(); return 0; })) return e;
        if (const int e = domGuard(ctx, E_typecheck, [&] { mask = canvas->getSoftMask() != nullptr; return 0; }))
            return e;
        if (opacity == 0.0f && !knockout) return 0;
        // The transparency path is taken only when it is needed: opacity 1 without a soft mask is
        // a plain group, while opacity 0.5, or opacity 1 with a mask, is not.
        if (opacity == 1.0f && !mask) return domPaintGroup(ctx, canvas, detach);
        return domPaintTransparencyGroup(ctx, canvas, detach, 0);
    }
    case eDOMGlyphsNode:
        return domPaintGlyphs(ctx, as<IDOMGlyphs>(node));
    case eDOMGlyphNode:
    case eDOMVisualRootNode: {
        shared_ptr<IDOMNode> child;
        if (const int e = domGuard(ctx, E_undefined, [&] { child = node->getFirstChild(); return 0; })) return e;
        // The children are listed without a parent and without detaching, so they stay in the
        // tree.
        return domPaintNodeList(ctx, child, nullptr, false);
    }
    case eDOMPathNode:
        return domPaintPath(ctx, as<IDOMPathNode>(node));
    case eDOMFormInstanceNode:
        return domPaintFormInstance(ctx, as<IDOMFormInstance>(node));
    default:
        // An unknown type counts as painted, so its later siblings still get their turn.
        reportWarningMessage("KPL::dompaintfetch", "Unsupported node type!");
        return 0;
    }
}

VmValue listStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<ListStep>(f);
    const bool pdf = (r->paintFlags & DOM_PAINT_PDFOUT) != 0;
    for (;;) {
        switch (r->stage) {
        case 0: {
            // The stage moves on before the painting: paintOne may return VM_PUSHED, and this step
            // is then entered again only after the pushed work is done.
            r->stage = 1;
            if (!r->next) return 0;
            // The record's reference moves into node. Clearing next afterwards keeps listCleanup
            // from releasing it a second time if a later call fails.
            const shared_ptr<IDOMNode> node = shared_ptr<IDOMNode>::attach(r->next);
            r->next = nullptr;
            if (const int e = domGuard(ctx, E_undefined, [&] {
                    // The sibling is taken before extractChild below, since a node that has left
                    // its parent no longer leads to the rest of the list.
                    r->next = node->getNextSibling().detach();
                    return 0;
                }))
                return VmValue(e);
            if (r->parent && r->detach)
                if (const int e = domGuard(ctx, E_rangecheck, [&] {
                        (void)r->parent->extractChild(node);
                        return 0;
                    }))
                    return VmValue(e);
            if (pdf) {
                VmValue name = nameSystem(ctx, SN_currentoverprintmode);
                const int e = devControl(ctx, 12, &name, sizeof name);
                // VM_NOTHANDLED with a value on the stack means that the value is the current
                // mode. It gets a reference of its own before the pop drops the one the stack
                // holds.
                if (e == VM_NOTHANDLED && vmHas(ctx, 1)) {
                    r->savedOverprintMode = vmArg(ctx, 0);
                    objAddRef(r->savedOverprintMode);
                    vmPop(ctx, 1);
                } else if (e != 0 && e != VM_NOTHANDLED) {
                    return VmValue(e);
                }
            }
            const int e = paintOne(ctx, node, r->detach != 0, r->paintFlags);
            // This also returns VM_PUSHED; with 0 the loop goes on to stage 1 at once.
            if (e) return VmValue(e);
            break;
        }
        case 1:
            r->stage = 0;
            if (pdf && r->savedOverprintMode) {
                // Room is made before the push, so that on failure the mode is still in the record
                // and listCleanup releases it.
                if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return VmValue(E_stackoverflow);
                vmPush(ctx, r->savedOverprintMode);  // the reference moves to the stack
                r->savedOverprintMode = 0;
                VmValue name = nameSystem(ctx, SN_setoverprintmode);
                const int e = devControl(ctx, 12, &name, sizeof name);
                if (e == 0) return VmValue(E_configurationerror);
                if (e != VM_NOTHANDLED) return VmValue(e);
            }
            break;
        default:
            return VmValue(E_rangecheck);
        }
    }
}

}  // namespace

// Nothing is painted during this call: it pushes a listStep frame and returns VM_PUSHED, and a
// caller must pass that code up. An empty list returns 0 without a frame.
int domPaintNodeList(VmContext* ctx, const shared_ptr<IDOMNode>& first, const shared_ptr<IDOMNode>& parent,
                     bool detach) {
    if (!first) return 0;
    const DomAdapterState* s = domAdapterStateOf(ctx);
    shared_ptr<IDOMNode> list = first, owner = parent;
    // PDF/A output keeps each content stream below its limit of complex nodes.
    if (s && (s->paintFlags & DOM_PAINT_PDFA)) {
        bool split = false;
        if (const int e = domGuard(ctx, E_rangecheck, [&] {
                split = domSplitBigNodeList(ctx, list, detach);
                return 0;
            }))
            return e;
        // The new group has no parent and is painted where it stands.
        if (split) owner = nullptr, detach = false;
    }
    int error = 0;
    auto* r = static_cast<ListStep*>(domPushStep(ctx, listStep, listCleanup, sizeof(ListStep), &error));
    if (!r) return error;
    // The references move into the record only once the frame exists; if the push fails, the local
    // pointers release them. Stage and saved mode are not set here, and listStep has to find both
    // at 0.
    r->next = list.detach();
    r->parent = owner.detach();
    r->detach = detach ? 1 : 0;
    r->paintFlags = s ? s->paintFlags : 0;
    return VM_PUSHED;
}

int domOpPaintNode(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsType(v, VT_HOST1)) return E_typecheck;
    shared_ptr<IDOMNode> node;
    // The node gets its own reference before the pop, which may drop the last other one. A host
    // object that is not a node leaves the pointer empty, and the operator then paints nothing.
    if (auto* n = dynamic_cast<IDOMNode*>(domHostObjectOf(v))) node = shared_ptr<IDOMNode>(n);
    vmPop(ctx, 1);
    return domPaintNodeList(ctx, node, nullptr, false);
}

// Warns and fails in one call, so a caller can return the result directly. With what as "images"
// the text reads "Painting images through the adapter is not available".
int domNotBuilt(const char* function, const char* what) {
    std::string text = "Painting ";
    text += what;
    text += " through the adapter is not available";
    reportWarningMessage(function, text.c_str());
    return E_unimplemented;
}

}  // namespace KPL
