// Annotation appearances of a page: before the content is painted, every
// appearance of every annotation goes to the presenter, which on the
// PDF-output road re-emits it as a form under its source object number (so
// the annotation dictionaries written for the page keep valid appearance
// streams). Annotations are not painted onto the page.
#include <string>

#include "domadapter.h"
#include "dompaint.h"
#include "domannotation.h"
#include "domform.h"
#include "dompage.h"
#include "dompagemanagers.h"
#include "graphics.h"
#include "kplerror.h"
#include "orvojob.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

// Walks a page's annotations in a staged interpreter step and presents each appearance as a PDF
// form. domPaintAnnotations pushes the frame; annotationStep then fetches an annotation (stage 2),
// presents one appearance (3), undoes the change to its form (4) and closes the annotation (5)
// before fetching the next. Presenting may itself push a frame and return VM_PUSHED, so the
// position and the held references live in the frame's record, and the next stage is stored before
// such a call.
constexpr const char* kFetch = "KPL::dompaintannotfetch";
constexpr const char* kPresent = "KPL::domPresentAnnotationAppearance";

using AnnotationEnum = IKPLCollectionEnum<shared_ptr<IDOMAnnotation>>;

// Starts zero-filled, so cleanup can tell by null which references were taken. The transform and
// bounds mean something only while content is held.
struct AnnotationStep {
    int32_t stage;
    AnnotationEnum* annotations;  // counted
    IDOMAnnotation* annotation;   // counted, or none
    IDOMForm* content;            // counted, or none: the appearance being presented
    uint32_t kind;                // 0..2
    uint32_t index;               // within the kind
    uint32_t count;               // appearances of the kind
    double transform[6];          // the content's own, given back after presenting
    double bounds[4];
};

// Nulling the pointer makes a repeated release harmless, since both the stages and the cleanup let
// go of the same fields.
template <typename T>
void releaseRef(T*& p) {
    if (p) p->release();
    p = nullptr;
}

int annotationCleanup(VmFrame* f, int reason) {
    // For reason 2 the references stay in the record; for other reasons they are released here.
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<AnnotationStep>(f);
    releaseRef(r->annotations);
    releaseRef(r->annotation);
    releaseRef(r->content);
    return 1;
}

// The held content gets its transform and bounds back and is let go.
int giveBackContent(VmContext* ctx, AnnotationStep* r) {
    if (!r->content) return 0;
    const double* t = r->transform;
    const double* b = r->bounds;
    const int e = domGuard(ctx, E_undefined, [&] {
        r->content->setTransform(CTransformMatrix<double>(t[0], t[1], t[2], t[3], t[4], t[5]));
        r->content->setBoundingBox(RectTmpl<double>(b[0], b[1], b[2], b[3]));
        return 0;
    });
    // Let go even when a setter raised an SDK error, so the same content is not given back twice.
    releaseRef(r->content);
    return e;
}

// Stage 3: hands the appearance at (kind, index) to the presenter.
int presentCurrent(VmContext* ctx, AnnotationStep* r) {
    shared_ptr<IDOMAnnotationAppearanceManager> manager;
    if (const int e = domGuard(ctx, E_undefined, [&] { manager = r->annotation->getAppearanceManager(); return 0; }))
        return e;
    if (!manager) {
        reportWarningMessage(kFetch, "Could not get appearance manager for annotation. Attempting to continue anyway");
        // The count is still 0 here, so stage 4 moves on to the next kind.
        return 0;
    }
    shared_ptr<IDOMForm> form;
    int32_t objectNumber = -1, generation = -1;
    bool found = false;
    if (const int e = domGuard(ctx, E_undefined, [&] {
            shared_ptr<IDOMAnnotationAppearanceManager::Enumerator> appearances = manager->getAppearances(r->kind);
            if (!appearances) return 0;
            // Stored before the entry is looked at, so an entry without a form is passed over and
            // the later ones of its kind are still reached.
            r->count = manager->getAppearanceCount(r->kind);
            DOMAnnotationStateAppearance entry;
            // The enumerator is new on each call, so skipping by the index leads to the wanted
            // entry.
            if (!appearances->skip(r->index) || !appearances->next(&entry) || !entry.appearance) return 0;
            form = entry.appearance->getForm();
            if (!form) return 0;
            objectNumber = entry.appearance->getObjectNumber();
            generation = entry.appearance->getGeneration();
            const RectTmpl<double> b = form->getBounds(false, false);
            const CTransformMatrix<double> m = form->getTransform();
            // Saved before the form is changed, because the form belongs to the page's annotation
            // and must get its own values back.
            for (int i = 0; i < 6; ++i) r->transform[i] = m[i];
            r->bounds[0] = b.x, r->bounds[1] = b.y, r->bounds[2] = b.width, r->bounds[3] = b.height;
            // From 1/96 inch with y down to points with y up, inside a form of
            // the content's height.
            const double s = 0.75, h = b.height;
            // With an identity transform and a height of 96 this gives 0.75, 0, 0, -0.75, 0, 72:
            // the top edge y = 0 lands at 72 and the bottom edge y = 96 at 0.
            form->setTransform(CTransformMatrix<double>(m.xx * s, -m.xy * s, m.yx * s, -m.yy * s, m.dx * s,
                                                        h * s - m.dy * s));
            found = true;
            return 0;
        }))
        return e;
    if (!found) {
        releaseRef(r->content);
        return 0;
    }
    // The record takes a reference of its own before presenting, since the form may still be in
    // use by a pushed frame after this function returns. Stage 4 finds it here.
    r->content = shared_ptr<IDOMForm>(form).detach();
    return domPresentAnnotationAppearance(ctx, form, objectNumber, generation);
}

VmValue annotationStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<AnnotationStep>(f);
    for (;;) {
        switch (r->stage) {
            case 2: {
                releaseRef(r->annotation);
                shared_ptr<IDOMAnnotation> next;
                bool more = false;
                if (const int e = domGuard(ctx, E_undefined, [&] { more = r->annotations->next(&next); return 0; }))
                    return VmValue(e);
                if (!more) return 0;
                r->annotation = next.detach();
                r->kind = 0;
                r->index = 0;
                r->count = 0;
                r->stage = 3;
                // Paired with the opGrestore of stage 5, so one save encloses all appearances of
                // an annotation.
                if (const int e = opGsave(ctx, nullptr)) return VmValue(e);
                break;
            }
            case 3: {
                // Set first: when presenting pushes a frame, this step resumes at stage 4 and does
                // not present the same appearance again.
                r->stage = 4;
                r->count = 0;
                if (!r->annotation) break;
                if (const int e = presentCurrent(ctx, r)) return VmValue(e);
                break;
            }
            case 4:
                if (const int e = giveBackContent(ctx, r)) return VmValue(e);
                // A kind with two appearances runs index 0 and 1 and then moves on; a count of 0
                // moves on at once.
                if (++r->index < r->count) {
                    r->stage = 3;
                    break;
                }
                r->index = 0;
                // Kinds 0, 1 and 2 are visited in turn, and after the last the annotation is
                // closed.
                r->stage = ++r->kind > 2 ? 5 : 3;
                break;
            case 5:
                if (const int e = giveBackContent(ctx, r)) return VmValue(e);
                r->stage = 2;
                if (const int e = opGrestore(ctx, nullptr)) return VmValue(e);
                break;
            default:
                return 0;
        }
    }
}

}  // namespace

int domPaintAnnotations(VmContext* ctx, const shared_ptr<IDOMFixedPage>& page) {
    if (!page) return E_undefined;
    shared_ptr<AnnotationEnum> annotations;
    if (const int e = domGuard(ctx, E_undefined, [&] {
            shared_ptr<IDOMPageAnnotationManager> manager = page->getAnnotationManager();
            if (manager && manager->getAnnotationCount() > 0) annotations = manager->getAnnotations();
            return 0;
        }))
        return e;
    // A page without annotations pushes no frame and answers 0.
    if (!annotations) return 0;
    int error = 0;
    auto* r = static_cast<AnnotationStep*>(
        domPushStep(ctx, annotationStep, annotationCleanup, sizeof(AnnotationStep), &error));
    if (!r) return error;
    // The frame's record takes over the reference, and annotationCleanup releases it. Had the push
    // failed, the shared pointer would still have released it.
    r->annotations = annotations.detach();
    r->stage = 2;
    return VM_PUSHED;
}

int domPresentAnnotationAppearance(VmContext* ctx, const shared_ptr<IDOMForm>& form, int32_t objectNumber,
                                   int32_t generation) {
    if (!ctx || !orvoPrivateOf(ctx)) return 0;
    DomAdapterState* s = domAdapterStateOf(ctx);
    // On other roads the appearance is skipped without error; the step still changes and restores
    // the form's transform.
    if (!s || !(s->paintFlags & DOM_PAINT_PDFOUT)) return 0;
    if (!form) {
        reportWarningMessage(kPresent, "Null appearance?");
        return E_typecheck;
    }
    VmDict* dict = vmNewDict(ctx, 10, 0);
    if (!dict) {
        reportWarningMessage(kPresent, "Failed to present appearance...");
        return E_VMerror;
    }
    // Each entry is put only if the one before succeeded, so the first error is the one reported.
    int e = dictPutSysName(ctx, dict, SN_ObjId, vmInt(objectNumber));
    if (!e) e = dictPutSysName(ctx, dict, SN_ObjGen, vmInt(generation));
    if (!e) e = dictPutSysName(ctx, dict, SN_AppearanceStream, VM_TRUE);
    if (e) {
        reportWarningMessage(kPresent, "Failed to present appearance...");
        objRelease(ctx, vmVal(dict));
        return e;
    }
    e = domPaintForm(ctx, form, dict, true);
    // Drops this function's own reference, whether or not painting the form succeeded.
    objRelease(ctx, vmVal(dict));
    // VM_PUSHED means the form is still to be painted by a pushed frame, so it is passed on
    // without a warning.
    if (e && e != VM_PUSHED) reportWarningMessage(kPresent, "Failed to present form!");
    return e;
}

}  // namespace KPL
