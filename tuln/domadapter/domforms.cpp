// Form instances: a form's content painted in place under the instance's and
// the form's transforms, clipped to the form's bounds; instances with
// transparency become a transparency group around a plain instance. On the
// PDF output a form is captured once per job and placed by reference.
#include <cmath>
#include <cstring>
#include <map>

#include "domform.h"
#include "domgroup.h"
#include "dompaint.h"
#include "dompath.h"
#include "devices.h"
#include "forms.h"
#include "graphics.h"
#include "kplerror.h"
#include "pvalue.h"
#include "pdfobjects.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

// The PDF output's captured forms by the form's unique number: what the
// device handed back for the form and the form's matrix.
struct DomFormRegistry {
    // One entry is one captured form. The id is an opaque pointer that is stored and handed back
    // but never freed here, and the matrix is copied in by value, so an entry doesn't depend on
    // the form's record or dictionary staying alive.
    struct Entry {
        void* id;
        float matrix[6];
    };
    std::map<uint64_t, Entry> forms;
};

// Deleting a null registry does nothing, and the pointer is cleared, so calling this twice is
// harmless. A later registration simply starts a new, empty registry.
void domFreeFormRegistry(DomAdapterState* s) {
    delete s->formRegistry;
    s->formRegistry = nullptr;
}

// Returns false for a missing state, a missing registry or an unknown key, and in those cases
// leaves id and matrix untouched. A caller may read them only after true.
bool domFindRegisteredForm(const DomAdapterState* s, uint64_t key, void** id, float matrix[6]) {
    if (!s || !s->formRegistry) return false;
    const auto it = s->formRegistry->forms.find(key);
    if (it == s->formRegistry->forms.end()) return false;
    *id = it->second.id;
    std::memcpy(matrix, it->second.matrix, sizeof it->second.matrix);
    return true;
}

int domRegisterForm(VmContext* ctx, DomAdapterState* s, uint64_t key, void* id, const float matrix[6]) {
    // Creating the registry or adding a map node can throw, so the work runs under the guard,
    // which gets E_VMerror as its code. An existing key is overwritten rather than refused: the
    // last id and matrix registered for it win.
    return domGuard(ctx, E_VMerror, [&] {
        if (!s->formRegistry) s->formRegistry = new DomFormRegistry;
        DomFormRegistry::Entry& entry = s->formRegistry->forms[key];
        entry.id = id;
        std::memcpy(entry.matrix, matrix, sizeof entry.matrix);
        return 0;
    });
}

namespace {

// State of one form instance while its content is painted by other frames. The frame owns the
// three counted pointers, and the flags record what formInstanceCleanup still has to undo, so each
// is set only once the matching action has been taken.
struct FormInstanceStep {
    int32_t stage;
    IDOMForm* form;              // counted
    IDOMFormInstance* instance;  // counted
    IDOMBrush* opacityMask;      // counted
    uint8_t reused;
    uint8_t groupOpened;
    uint8_t maskContent;
    uint8_t emitAsForm;
    uint8_t spillSet;
    // The spill limit as it was before a big form changed it. It has meaning only while spillSet
    // is 1.
    int32_t savedSpill;
    int32_t token;
    float opacity;
    int32_t blendMode;
};

// The block of control 0x20016: the captured form and where it goes.
struct PlaceFormBlock {
    void* id;
    float matrix[6];
};

}  // namespace

// Places a captured form under matrix x the current matrix.
int domPlaceCapturedForm(VmContext* ctx, void* id, const float matrix[6]) {
    PlaceFormBlock block{id, {}};
    gsMatrixMultiply(block.matrix, matrix, gsCurrent(ctx)->sp.dm);
    // VM_NOTHANDLED is the outcome that counts as success for this control, and a plain 0 is
    // turned into E_configurationerror. Other codes, VM_PUSHED among them, go to the caller as
    // they are, so callers must be ready to wait.
    const int e = devControl(ctx, 0x20016, &block, sizeof block);
    if (e == VM_NOTHANDLED) return 0;
    return e == 0 ? int(E_configurationerror) : e;
}

namespace {

// State of one form being painted. With a capture the stages run 0, 6, 1, 2, 3, 4, 5; without one
// they go from 0 to 4 and 5. An annotation takes no graphics save of its own, so it has nothing to
// restore in stage 4 and leaves a capture from stage 2 straight to 5.
struct FormStep {
    int32_t stage;
    IDOMForm* form;      // counted
    VmDict* dict;        // counted, or none
    uint8_t annotation;
    void* formId;        // filled by the capturing device
    FormRecord* record;  // counted, or none
    int32_t token;
    uint64_t key;        // the form's reuse key, entered once the capture began
};

int formCleanup(VmFrame* f, int reason) {
    // For reason 2 the frame keeps its references. For other reasons they are dropped and the
    // pointers cleared, so a second call would release nothing twice.
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<FormStep>(f);
    if (r->record) objRelease(f->ctx, vmVal(&r->record->h));
    if (r->dict) objRelease(f->ctx, vmVal(r->dict));
    if (r->form) r->form->release();
    r->record = nullptr;
    r->dict = nullptr;
    r->form = nullptr;
    return 1;
}

}  // namespace

// The innermost state, the current one or a saved one, of the given save kind.
GsState* domStateOfSaveKind(VmContext* ctx, uint32_t kind) {
    GsState* gs = gsCurrent(ctx);
    if (gs->saveKind == kind) return gs;
    for (void* e = gs->saved; e;) {
        // The saved chain mixes clip entries with full states, and both are reached through the
        // same untyped pointer. The test has to come before the cast to GsState, since a clip
        // entry has no save kind to compare.
        if (gsIsClipEntry(e)) {
            e = static_cast<GsClipEntry*>(e)->saved;
            continue;
        }
        auto* s = static_cast<GsState*>(e);
        if (s->saveKind == kind) return s;
        e = s->saved;
    }
    return nullptr;
}

namespace {

// Runs the stages in a loop. Each stage stores its successor before doing its work: when a call
// returns VM_PUSHED the function leaves, and its next run continues with the following stage
// instead of repeating this one. A result of 0 just goes round the loop.
VmValue formStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<FormStep>(f);
    for (;;) {
        DomAdapterState* s = domAdapterStateOf(ctx);
        if (!s) return VmValue(E_undefined);
        switch (r->stage) {
        case 0: {
            // Stage 4 is the default successor because both the interpreter route and the placing
            // of a known form only need the graphics state restored afterwards. The capture route
            // overrides it further down.
            r->stage = 4;
            if (!r->annotation) {
                if (const int e = domGSave(ctx, &r->token)) return VmValue(e);
                if (const int e = domGSaveRequired(ctx)) return VmValue(e);
            }
            if (!(s->paintFlags & DOM_PAINT_PDFOUT)) {
                // Elsewhere the form runs as an interpreter form.
                if (ctx->top + 2 > ctx->limit && !vmGrowOperandStack(ctx, 2)) return VmValue(E_stackoverflow);
                VmDict* d = nullptr;
                // The interpreter runs the form's PaintProc itself, so here the dictionary is made
                // with one. The capture route below asks for none, because stage 1 paints the
                // form's nodes directly.
                if (const int e = domMakeFormDict(ctx, shared_ptr<IDOMForm>(r->form), r->dict, true, &d))
                    return VmValue(e);
                vmPush(ctx, vmVal(d));  // the reference moves to the stack
                vmPush(ctx, nameSystem(ctx, SN_execform) | VM_EXECBIT);
                const int e = opExec(ctx, nullptr);
                if (e) return VmValue(e);
                break;
            }
            uint64_t key = 0;
            if (const int e = domGuard(ctx, E_undefined, [&] { key = r->form->getUniqueID(); return 0; }))
                return VmValue(e);
            // A form captured earlier is only placed again: its content isn't painted and no
            // dictionary is built. For example, the second instance of a form with key 7 finds the
            // entry the first one left and goes straight to placing, then to the restore.
            if (s->formRegistry) {
                const auto it = s->formRegistry->forms.find(key);
                if (it != s->formRegistry->forms.end()) {
                    if (r->annotation) r->stage = 5;
                    if (const int e = domPlaceCapturedForm(ctx, it->second.id, it->second.matrix)) return VmValue(e);
                    break;
                }
            }
            VmDict* d = nullptr;
            if (const int e = domMakeFormDict(ctx, shared_ptr<IDOMForm>(r->form), r->dict, false, &d))
                return VmValue(e);
            // The new dictionary comes with a reference of its own, even when it is the one that
            // was given. If the frame held one reference to it, domMakeFormDict adds a second and
            // this release brings the frame back to one.
            if (r->dict) objRelease(ctx, vmVal(r->dict));
            r->dict = d;
            // The capture's start may wait for frames of the devices below.
            r->stage = 6;
            // The key is kept in the frame because the capture's start may return VM_PUSHED, and
            // local variables are gone when stage 6 runs. The same holds for formId, which is
            // filled through the pointer passed below.
            r->key = key;
            if (const int e = domBeginFormCapture(ctx, d, &r->formId)) return VmValue(e);
            break;
        }
        case 6: {
            r->stage = 1;
            VmDict* d = r->dict;
            const uint64_t key = r->key;
            // domBeginFormCapture hangs the form record on the dictionary's storage. The type is
            // checked before the cast, and the frame takes its own reference because stages 2 and
            // 3 still read the record's id and matrix.
            VmObject* attached = d->storage ? d->storage->attached : nullptr;
            if (!attached || attached->type != VT_FORM) return VmValue(E_undefined);
            r->record = reinterpret_cast<FormRecord*>(attached);
            objAddRef(vmVal(attached));
            // The entry is made before stage 1 paints the content. An instance of the same form
            // met during that painting therefore finds the entry and doesn't begin a second
            // capture.
            if (const int e = domGuard(ctx, E_VMerror, [&] {
                    if (!s->formRegistry) s->formRegistry = new DomFormRegistry;
                    DomFormRegistry::Entry& entry = s->formRegistry->forms[key];
                    entry.id = r->formId;
                    std::memcpy(entry.matrix, r->record->matrix, sizeof entry.matrix);
                    return 0;
                }))
                return VmValue(e);
            break;
        }
        case 1: {
            r->stage = 2;
            shared_ptr<IDOMNode> first;
            if (const int e = domGuard(ctx, E_undefined, [&] { first = r->form->getFirstChild(); return 0; }))
                return VmValue(e);
            // A form without children is still captured: this stage paints nothing, and the next
            // ones end and place the empty capture as usual.
            if (first)
                if (const int e = domPaintNodeList(ctx, first, nullptr, false)) return VmValue(e);
            break;
        }
        case 2: {
            // The capture ends at the save its device was pushed under.
            r->stage = r->annotation ? 5 : 3;
            if (!r->record) return VmValue(E_undefined);
            GsState* marked = domStateOfSaveKind(ctx, GSK_DEVICE);
            if (!marked) return VmValue(E_undefined);
            // The control carries the record's serial number, which domBeginFormCapture assigned.
            // It is sent before the unwinding below, while the state of the device save can still
            // be found and its device chain used.
            int32_t serial = r->record->id;
            const int e = devForwardControl(ctx, 0x1000f, &serial, sizeof serial, marked->chain);
            // Waiting isn't possible at this point: the next run would start at the following
            // stage and skip the unwinding, leaving the capture device in place. A pushed answer
            // is therefore treated as an error.
            if (e == VM_PUSHED) return VmValue(E_undefinedresult);
            if (e != 0) return VmValue(e);
            const int u = gsUnwindTo(ctx, nullptr, GSK_DEVICE);
            // Here waiting is fine, since the unwinding is the last act of this stage and the next
            // run goes on with placing. VM_NOTHANDLED also counts as done.
            if (u == VM_PUSHED) return VmValue(VM_PUSHED);
            if (u != 0 && u != VM_NOTHANDLED) return VmValue(u);
            break;
        }
        case 3:
            r->stage = 4;
            if (const int e = domPlaceCapturedForm(ctx, r->formId, r->record->matrix)) return VmValue(e);
            break;
        case 4:
            r->stage = 5;
            if (r->annotation) break;
            if (const int e = domGRestore(ctx, r->token)) return VmValue(e);
            break;
        case 5:
            return 0;
        default:
            domUnknownStage("KPL::domPaintFormFetch", __LINE__);
        }
    }
}

template <typename T>
void releaseRef(T*& p) {
    if (p) p->release();
    p = nullptr;
}

int formInstanceCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<FormInstanceStep>(f);
    releaseRef(r->form);
    releaseRef(r->instance);
    releaseRef(r->opacityMask);
    // The spill limit belongs to the whole interpreter, not to this frame, so it is put back here,
    // which also covers content that failed halfway. The flag keeps a form that never changed it
    // from writing a meaningless saved value.
    if (r->spillSet) {
        r->spillSet = 0;
        f->ctx->up.ints[UPI_DispListSpillBytes] = r->savedSpill;
    }
    // Balances the domBeginMarkedNode call made before the frame was pushed. Once the frame
    // exists, this is the place that ends the mark; the failure paths before that do it by hand.
    if (r->maskContent) {
        r->maskContent = 0;
        domEndMarkedNode(f->ctx);
    }
    return 1;
}

bool isIdentity(const CTransformMatrix<double>& m) { return m.isIdentity(); }

// A form whose only child is a transparency group marked for reuse is kept
// as that group on the PDF output.
shared_ptr<IDOMTransparencyGroup> reusedGroup(const IDOMForm* form) {
    shared_ptr<IDOMNode> first = form->getFirstChild();
    // The group must be the only child. A form holding a group and one more node gives null here,
    // because keeping just the group would lose the other node, and such a form is captured in the
    // ordinary way.
    if (!first || first->getNodeType() != eDOMTransparencyGroupNode || first->getNextSibling()) return nullptr;
    PValue reused;
    if (!first->getProperty("OrvoReusedGroup", reused) || reused.getTag() != PValue::kBool || !reused.getBool())
        return nullptr;
    return objectCast<IDOMTransparencyGroup>(first);
}

// Works like formStep, with the next stage stored before the work of the current one. Forms
// emitted by reference start at stage 0; the others start at stage 2 and skip the sending of
// transparency state.
VmValue formInstanceStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<FormInstanceStep>(f);
    for (;;) {
        DomAdapterState* s = domAdapterStateOf(ctx);
        if (!s) return VmValue(E_undefined);
        switch (r->stage) {
        case 0: {
            r->stage = 1;
            if (r->opacityMask) {
                double bounds[4] = {0, 0, -1, -1};
                if (const int e = domGuard(ctx, E_typecheck, [&] {
                        const RectTmpl<double> b = r->instance->getBounds(false, true);
                        bounds[0] = b.x, bounds[1] = b.y, bounds[2] = b.width, bounds[3] = b.height;
                        return 0;
                    }))
                    return VmValue(e);
                if (const int e = domSetOpacityMask(ctx, bounds, shared_ptr<IDOMBrush>(r->opacityMask)))
                    return VmValue(e);
            }
            break;
        }
        case 1: {
            r->stage = 2;
            // Multiplies into the wanted alphas rather than replacing them. domPaintFormInstance
            // pushes this frame only with opacity 1 and the normal blend mode, so an alpha of 0.5
            // stays 0.5 here, and what gets sent is the current alphas with normal blending.
            s->wanted.fillAlpha *= r->opacity;
            s->wanted.strokeAlpha *= r->opacity;
            s->wanted.blendMode = domConvertBlendMode(r->blendMode);
            s->wanted.flags = 0x3;
            if (const int e = domSendTransparencyState(ctx, false, false); e != 0 && e != VM_NOTHANDLED)
                return VmValue(e);
            break;
        }
        case 2: {
            r->stage = 3;
            if (r->emitAsForm) {
                VmDict* d = vmNewDict(ctx, 10, 0);
                if (!d) {
                    reportWarningMessage("KPL::domPaintFormInstanceFetch",
                                         "Could not create and populate form dictionary!");
                    return VmValue(E_VMerror);
                }
                // domPaintForm takes a reference of its own to the dictionary, so this one is
                // released whether or not the call worked. The usual result is VM_PUSHED, which
                // leaves this stage until the form's frame has finished.
                const int e = domPaintForm(ctx, shared_ptr<IDOMForm>(r->form), d, false);
                objRelease(ctx, vmVal(d));
                if (e) return VmValue(e);
                break;
            }
            if (!r->reused) {
                shared_ptr<IDOMNode> first;
                if (const int e = domGuard(ctx, E_typecheck, [&] { first = r->form->getFirstChild(); return 0; }))
                    return VmValue(e);
                if (!first) break;
                if (const int e = domPaintNodeList(ctx, first, nullptr, false)) return VmValue(e);
                break;
            }
            shared_ptr<IDOMTransparencyGroup> group;
            uint64_t key = 0;
            if (const int e = domGuard(ctx, E_typecheck, [&] {
                    // The group is looked up again instead of being kept in the frame. If the form
                    // no longer has the shape that reusedGroup accepts, the instance fails with
                    // E_typecheck. The form's unique number goes along as the key for the reuse.
                    group = reusedGroup(r->form);
                    key = r->form->getUniqueID();
                    return 0;
                }))
                return VmValue(e);
            if (!group) return VmValue(E_typecheck);
            if (const int e = domPaintTransparencyGroup(ctx, group, false, key)) return VmValue(e);
            break;
        }
        case 3:
            r->stage = 4;
            if (r->groupOpened) {
                r->groupOpened = 0;
                if (const int e = domEndTransparencyGroup(ctx, false)) return VmValue(e);
            }
            break;
        case 4:
            r->stage = 5;
            if (const int e = domGRestore(ctx, r->token)) return VmValue(e);
            break;
        case 5: return 0;
        default: domUnknownStage("KPL::domPaintFormInstanceFetch", __LINE__);
        }
    }
}

}  // namespace

// Checks the instance and reads all its values first, then either wraps it in a group or sets up
// the graphics state and pushes a frame that paints the content. After the graphics save, each
// failure has to restore by the token, and end the mark if it was begun, until the frame has taken
// over these duties.
int domPaintFormInstance(VmContext* ctx, const shared_ptr<IDOMFormInstance>& instance) {
    if (!instance) {
        reportWarningMessage("KPL::domPaintFormInstance", "No form instance?!");
        return E_typecheck;
    }
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    if (!factory) {
        reportWarningMessage("KPL::domPaintFormInstance", "Could not get factory!");
        return E_typecheck;
    }
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    if (const int e = domSetInformalGstateParamsForNode(ctx, instance); e != 0 && e != VM_NOTHANDLED) {
        reportWarningMessage("KPL::domPaintFormInstance", "Could not set informal gstate params!");
        return e;
    }
    const bool pdf = (s->paintFlags & DOM_PAINT_PDFOUT) != 0;
    shared_ptr<IDOMForm> form;
    shared_ptr<IDOMBrush> mask;
    CTransformMatrix<double> transform, formTransform;
    RectTmpl<double> bounds;
    int32_t blend = kDOMBlendModeNormal;
    float opacity = 1;
    bool maskContent = false, reused = false;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            maskContent = domNodeHasDeviceMarkFlag(instance.get());
            form = instance->getForm();
            // The value 1 is a private signal for a missing form, used to pick the message below
            // and then replaced by E_typecheck. It must not reach the caller as it is.
            if (!form) return 1;
            transform = instance->getTransform();
            mask = instance->getSoftMask();
            blend = instance->getBlendMode();
            opacity = instance->getOpacity();
            formTransform = form->getTransform();
            bounds = form->getBounds(false, false);
            reused = pdf && reusedGroup(form.get());
            return 0;
        })) {
        if (e == 1) reportWarningMessage("KPL::domPaintFormInstance", "Could not get form!");
        return e == 1 ? E_typecheck : e;
    }
    // Transparency goes to the group painter around a plain instance of the form.
    if (mask || !(opacity == 1.0f) || blend != kDOMBlendModeNormal) {
        shared_ptr<IDOMFormInstance> plain;
        shared_ptr<IDOMTransparencyGroup> group;
        if (const int e = domGuard(ctx, E_VMerror, [&] {
                // The plain instance gets an identity matrix because the original transform goes
                // to the group. Giving it to both would apply it twice: a scale of 2 would become
                // 4.
                plain = IDOMFormInstance::create(factory, form, CTransformMatrix<double>());
                if (!plain) return 1;
                // The new node doesn't inherit the mark of the instance it stands for, so the mark
                // is carried over by hand.
                if (maskContent)
                    if (IDOMNodeFlags* flags = plain->getFlags()) flags->setFlag(11, true);
                group = IDOMTransparencyGroup::create(factory, transform, nullptr, opacity, mask, blend, nullptr,
                                                      false, false);
                if (!group) return 2;
                plain->setCompleted();
                group->appendChild(plain);
                group->setCompleted();
                return 0;
            })) {
            reportWarningMessage("KPL::domPaintFormInstance", e == 2 ? "Could not create new transparency group"
                                                                     : "Could not create a new form instance!");
            return E_VMerror;
        }
        return domPaintTransparencyGroup(ctx, group, false, 0);
    }
    // The PDF output captures the form once and places it by reference; its
    // transform and bounds travel in the form dictionary.
    const bool emitAsForm = pdf && !reused;
    bool bigForm = false;
    if (emitAsForm)
        if (const int e = domGuard(ctx, E_typecheck, [&] {
                PValue big;
                bigForm = form->getProperty("BigForm", big) && big.getTag() == PValue::kBool && big.getBool();
                return 0;
            }))
            return e;
    int32_t token = 0;
    if (const int e = domGSave(ctx, &token)) return e;
    // The instance's matrix is set before the form's, so the form's own transform acts inside the
    // instance's. The order matters as soon as one of them scales and the other moves.
    if (!isIdentity(transform))
        if (const int e = domSetNodeMatrix(ctx, transform)) {
            domGRestore(ctx, token);
            return e;
        }
    if (!emitAsForm) {
    if (const int e = domSetNodeMatrix(ctx, formTransform)) {
        domGRestore(ctx, token);
        return e;
    }
    // A form of no extent paints nothing.
    if (bounds.width < 0 || bounds.height < 0) return domGRestore(ctx, token);
    {
        shared_ptr<IDOMPathGeometry> box;
        int32_t rule = 1;
        int e = domGuard(ctx, E_typecheck, [&] {
            box = IDOMPathGeometry::createFromRect(factory, bounds, true, {});
            if (box) rule = box->getFillRule();
            return box ? 0 : int(E_VMerror);
        });
        // The path is emptied before the box is added, so that older segments don't become part of
        // the clip, and again afterwards, so that the box isn't left behind as the current path of
        // the content.
        if (!e) e = gsNewPath(ctx);
        if (!e) e = domAppendPathGeometryToGS(ctx, box, true);
        if (!e) e = domClipCurrentPath(ctx, rule);
        if (!e) e = gsNewPath(ctx);
        if (e) {
            domGRestore(ctx, token);
            // No frame exists yet that could go on after a wait, so a pushed result is reported as
            // E_undefinedresult.
            return e == VM_PUSHED ? E_undefinedresult : e;
        }
    }
    }
    if (maskContent)
        if (const int e = domBeginMarkedNode(ctx); e != 0 && e != VM_NOTHANDLED) {
            domGRestore(ctx, token);
            return e;
        }
    if (const int e = domResetTransparencyState(ctx, false); e != 0 && e != VM_NOTHANDLED) {
        if (maskContent) domEndMarkedNode(ctx);
        domGRestore(ctx, token);
        return e;
    }
    int error = 0;
    auto* r = static_cast<FormInstanceStep*>(
        domPushStep(ctx, formInstanceStep, formInstanceCleanup, sizeof(FormInstanceStep), &error));
    if (!r) {
        if (maskContent) domEndMarkedNode(ctx);
        domGRestore(ctx, token);
        return error;
    }
    // From here the references belong to the frame: detach hands over the raw pointer without
    // releasing it, and formInstanceCleanup gives it back.
    r->form = form.detach();
    r->instance = shared_ptr<IDOMFormInstance>(instance).detach();
    r->opacityMask = mask.detach();
    r->reused = reused;
    r->maskContent = maskContent;
    r->token = token;
    r->opacity = opacity;
    r->blendMode = blend;
    r->emitAsForm = emitAsForm;
    r->stage = emitAsForm ? 0 : 2;
    if (emitAsForm && bigForm) {
        // A big form's content goes out in one piece.
        r->savedSpill = ctx->up.ints[UPI_DispListSpillBytes];
        r->spillSet = 1;
        ctx->up.ints[UPI_DispListSpillBytes] = 1;
    }
    return VM_PUSHED;
}

int domPaintForm(VmContext* ctx, const shared_ptr<IDOMForm>& form, VmDict* dict, bool annotation) {
    if (!form) {
        reportWarningMessage("KPL::domPaintForm", "Null form?");
        return E_typecheck;
    }
    int error = 0;
    auto* r = static_cast<FormStep*>(domPushStep(ctx, formStep, formCleanup, sizeof(FormStep), &error));
    if (!r) {
        reportWarningMessage("KPL::domPaintForm", "Failed to emit form...");
        return error;
    }
    // The frame gets its own references to the form and the dictionary, so the caller may drop its
    // own right after this returns. The record isn't set here although formCleanup tests it, so
    // the frame's data has to start out zeroed.
    r->form = shared_ptr<IDOMForm>(form).detach();
    if (dict) objAddRef(vmVal(dict));
    r->dict = dict;
    r->annotation = annotation ? 1 : 0;
    r->stage = 0;
    return VM_PUSHED;
}

namespace {

// The capture's start (0x10001) runs in a frame: a device below that sends
// work it kept (merged images) may answer it from frames of its own; the
// device's identifier of the form (0x20017) is asked for once they have run.
struct CaptureStep {
    int32_t stage;
    FormRecord* block;  // what the start carries: the form's record
    void** idPlace;     // the caller's, which stays while the start waits
};

VmValue captureStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* c = vmFrameDataAs<CaptureStep>(f);
    // A failure takes the capture device away again.
    auto fail = [&](int e) {
        c->stage = 2;
        gsUnwindTo(ctx, nullptr, GSK_DEVICE);
        return VmValue(e);
    };
    if (c->stage == 0) {
        c->stage = 1;
        const int e = devControl(ctx, 0x10001, &c->block, sizeof c->block);
        if (e == VM_PUSHED) return VM_PUSHED;
        // Unlike the question for the identifier below, the start must answer 0; VM_NOTHANDLED
        // fails here too, since then no device took up the capture.
        if (e) return fail(e);
    }
    if (c->stage == 1) {
        c->stage = 2;
        const int e = devControl(ctx, 0x20017, c->idPlace, sizeof *c->idPlace);
        if (e == VM_NOTHANDLED) return 0;
        // No identifier, or one that would come later: the capture cannot be placed.
        return fail(e == 0 ? int(E_configurationerror) : e == VM_PUSHED ? int(E_undefinedresult) : e);
    }
    return 0;
}

}  // namespace

int domBeginFormCapture(VmContext* ctx, VmDict* dict, void** idPlace) {
    if (!ctx || !dict) return E_undefined;
    // Nothing runs it: the content comes from the adapter.
    VmArray* proc = vmNewArray(ctx, 1, 1);
    if (!proc) return E_VMerror;
    // The dictionary takes over the array's reference when the put succeeds, so the array is
    // released only on failure.
    if (const int e = dictPutSysName(ctx, dict, SN_PaintProc, vmVal(proc))) {
        objRelease(ctx, vmVal(proc));
        return e;
    }
    // The attachment slot holds a single object, so a dictionary that already carries one is
    // refused instead of having it replaced.
    if (dict->storage->attached) return E_typecheck;
    auto* record = static_cast<FormRecord*>(memAllocZero(ctx, sizeof(FormRecord)));
    if (!record) return E_VMerror;
    record->h.refs = 1;
    record->h.type = VT_FORM;
    record->id = formNextSerial(ctx);
    // No reference is added for this pointer back to the dictionary. The dictionary's storage
    // holds the record's one reference, and counting both ways would keep the pair alive for ever.
    record->dict = vmVal(dict);
    record->objNum = record->gen = -1;
    dict->storage->attached = &record->h;
    // The dictionary becomes read-only, in its header and in its storage, once it describes a
    // form. PaintProc is entered before this point.
    dict->h.attrs &= ~uint32_t(A_WRITE);
    dict->storage->attr &= ~uint8_t(A_WRITE);
    auto numbers = [&](int sysName, float* out, int count) {
        return objArrayToFloats(dictGetSysName(ctx, dict, sysName), out, count) != 0;
    };
    if (!numbers(SN_Matrix, record->matrix, 6) || !numbers(SN_BBox, record->bbox, 4)) return E_undefined;
    float m[6];
    // The form's matrix is combined with the current one, and the bounding box is transformed by
    // the result. The box becomes a path that bounds the capture device, which also receives the
    // combined matrix.
    gsMatrixMultiply(m, record->matrix, gsCurrent(ctx)->sp.dm);
    const VmValue box = pathNewTransformedRect(ctx, m, record->bbox[0], record->bbox[1], record->bbox[2],
                                               record->bbox[3]);
    if (vmIsCode(box)) return int(box);
    if (const int e = devPushNamedDevice(ctx, "@formdisplaylist", pathOf(box), 0, m)) return e;
    // From here a failure takes the capture device away again.
    auto fail = [&](int e) {
        gsUnwindTo(ctx, nullptr, GSK_DEVICE);
        return e;
    };
    int error = 0;
    auto* c = static_cast<CaptureStep*>(domPushStep(ctx, captureStep, nullptr, sizeof(CaptureStep), &error));
    if (!c) return fail(error ? error : int(E_VMerror));
    VmFrame* f = ctx->topFrame;
    c->block = record;
    c->idPlace = idPlace;
    // The step is run directly once, so a start that needn't wait finishes within this call. If it
    // must wait, the frame stays for a later run; otherwise it is popped here, provided that it is
    // still on top.
    const VmValue r = captureStep(f);
    if (r == VM_PUSHED) return VM_PUSHED;
    if (ctx->topFrame == f) vmPopFrame(ctx);
    return int(r);
}

namespace {

// Takes charge of the value: a failed put releases it, so callers need no cleanup of their own.
// Null and error codes are refused first, which lets the result of an allocating call be passed in
// unchecked.
bool putOwned(VmContext* ctx, VmDict* d, int sysName, VmValue v) {
    if (v == VM_NULL || vmIsCode(v)) return false;
    if (dictPutSysName(ctx, d, sysName, v) != 0) {
        objRelease(ctx, v);
        return false;
    }
    return true;
}

bool intProperty(const IDOMNode* node, const char* name, int32_t* out) {
    PValue v;
    if (!node->getProperty(name, v) || v.getTag() != PValue::kInt) return false;
    *out = v.getInt();
    return true;
}

}  // namespace

// On success out receives a reference that the caller must release or pass on, whether the
// dictionary is new or the given one. On failure out stays null, and only the reference taken here
// is dropped; entries already put into a given dictionary remain there.
int domMakeFormDict(VmContext* ctx, const shared_ptr<IDOMForm>& form, VmDict* given, bool withPaintProc,
                    VmDict** out) {
    *out = nullptr;
    if (!ctx || !form) return E_undefined;
    // An empty form still needs a box of some size.
    float box[4] = {0, 0, 0.001f, 0.001f};
    float matrix[6] = {1, 0, 0, 1, 0, 0};
    if (const int e = domGuard(ctx, E_undefined, [&] {
            const RectTmpl<double> b = form->getBounds(false, false);
            if (b.width >= 0 && b.height >= 0) {
                box[0] = float(b.x);
                box[1] = float(b.y);
                // The box is stored as two corners, not as a size: x 10, y 20, width 30 and height
                // 40 give 10 20 40 60.
                box[2] = float(b.x + b.width);
                box[3] = float(b.y + b.height);
            }
            const CTransformMatrix<double> m = form->getTransform();
            for (int k = 0; k < 6; ++k) matrix[k] = float(m[k]);
            return 0;
        }))
        return e;
    VmDict* d = given;
    if (d) objAddRef(vmVal(d));
    else d = vmNewDict(ctx, 5, 0);
    if (!d) return E_undefined;
    auto fail = [&](int code) {
        reportWarningMessage("KPL::domMakeFormDict", "Failed to present appearance...");
        objRelease(ctx, vmVal(d));
        return code ? code : int(E_undefined);
    };
    if (dictPutSysName(ctx, d, SN_FormType, vmInt(1)) != 0 ||
        !putOwned(ctx, d, SN_BBox, domMakeRealArray(ctx, 4, box)) ||
        !putOwned(ctx, d, SN_Matrix, domMakeRealArray(ctx, 6, matrix)))
        return fail(E_VMerror);
    const int e = domGuard(ctx, E_undefined, [&]() -> int {
        int32_t v = 0;
        // StructParents takes precedence, and StructParent is looked at only when the first is
        // absent or not an integer. The dictionary never gets both from here.
        if (intProperty(form.get(), "StructParents", &v)) {
            if (dictPutSysName(ctx, d, SN_StructParents, vmInt(v)) != 0) return E_VMerror;
        } else if (intProperty(form.get(), "StructParent", &v)) {
            if (dictPutSysName(ctx, d, SN_StructParent, vmInt(v)) != 0) return E_VMerror;
        }
        PValue ref;
        if (form->getProperty("ObjectRef", ref) && ref.getTag() == PValue::kObject)
            if (auto* far = dynamic_cast<TulnOrvo::IPDFFarReference*>(ref.getObject().get())) {
                const TulnOrvo::PDFFarReferenceId& id = far->getFarReference();
                // Dictionary integers are 32 bits wide, so each 64-bit word is split into a high
                // and a low half. A word of 0x0000000100000002 becomes 1 and 2; a half with its
                // top bit set shows up as a negative integer.
                const int32_t fields[6] = {int32_t(id.storeWord1 >> 32), int32_t(id.storeWord1),
                                           int32_t(id.storeWord2 >> 32), int32_t(id.storeWord2),
                                           id.objectNumber, id.generation};
                const int names[6] = {SN_ObjectRefDocIdHi, SN_ObjectRefDocIdLo, SN_ObjectRefAllocatorIdHi,
                                      SN_ObjectRefAllocatorIdLo, SN_ObjectRefNum, SN_ObjectRefGeneration};
                for (int k = 0; k < 6; ++k)
                    if (dictPutSysName(ctx, d, names[k], vmInt(fields[k])) != 0) return E_VMerror;
            }
        if (shared_ptr<TulnOrvo::IPDFObject> source = form->getPDFObject()) {
            // A stream's entries are its dictionary's.
            if (source->getType() != TulnOrvo::ePDFDictionary && source->getType() != TulnOrvo::ePDFStream)
                return E_rangecheck;
            shared_ptr<TulnOrvo::IPDFDictionary> entries = objectCast<TulnOrvo::IPDFDictionary>(source);
            if (entries && outputRoadFlags(ctx, DOM_PAINT_PDFX | DOM_PAINT_PDFA)) {
                entries->remove("OPI");
                entries->remove("Ref");
            }
            // Counted after the removals, so a dictionary that held only OPI ends with a count of
            // 0 and no properties entry is written.
            uint32_t count = 0;
            for (uint32_t i = 0; entries && i < entries->getLength(); ++i)
                if (entries->getKey(i)) ++count;
            if (count > 0 && !putOwned(ctx, d, SN_ORVOPDFProperties, domMakeHostObject(ctx, source.get())))
                return E_VMerror;
        }
        if (withPaintProc) {
            VmArray* proc = vmNewArray(ctx, 4, 0);
            if (!proc) return E_VMerror;
            const VmValue node = domMakeHostObject(ctx, form->getFirstChild().get());
            if (node == VM_NULL) {
                objRelease(ctx, vmVal(proc));
                return E_VMerror;
            }
            proc->elems[0] = nameSystem(ctx, SN_gsave) | VM_EXECBIT;
            proc->elems[1] = node;
            proc->elems[2] = nameSystem(ctx, SN_OrvoDOMPaintNode) | VM_EXECBIT;
            proc->elems[3] = nameSystem(ctx, SN_pop) | VM_EXECBIT;
            // The execute attribute makes the array a procedure. Without it the array would be an
            // ordinary literal and wouldn't run as PaintProc.
            proc->h.attrs |= A_EXEC;
            if (!putOwned(ctx, d, SN_PaintProc, vmVal(proc))) return E_VMerror;
        }
        return 0;
    });
    if (e) return fail(e);
    *out = d;
    return 0;
}

}  // namespace KPL
