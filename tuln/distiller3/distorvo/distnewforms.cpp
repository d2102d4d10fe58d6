// "dist_emitnewforms": the appearance forms an incremental update queued are
// painted one by one inside gsave and grestore, each placed from DOM units
// (1/96 inch, y down) into PDF units (1/72 inch, y up), and each form the
// registry then knows takes the place of the appearance stream it replaces.
#include <cstring>
#include <string>

#include "distforms.h"
#include "distorvo.h"
#include "domadapter.h"
#include "domform.h"
#include "dompaint.h"
#include "graphics.h"
#include "kplerror.h"
#include "orvojob.h"
#include "pdfmetadatastorage.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// Lives in the interpreter frame because painting can span several calls of newFormsStep, between
// which runStates keeps no locals.
struct NewFormsFrame {
    // 0 takes the next form and saves the graphics state, 1 paints it, 2 undoes the changes to the
    // form, records the result and restores the graphics state.
    int32_t state;
    int32_t index;
    int32_t number;
    int32_t generation;
    KPL::IDOMForm* form;                   // held
    KPL::CTransformMatrix<double> saved;  // the form's own transform and box
    KPL::RectTmpl<double> box;
    KPL::CPDFMetadataStorage* storage;  // held
    // Borrowed, as is dist: cleanup uses both but releases neither.
    DistState* document;
    DistContent* dist;
};

void messageLine(VmContext* ctx, const KPL::IKPLError& error) {
    std::string text = error.what() ? error.what() : "";
    text += '\n';
    osWriteMessage(ctx, text.data(), int32_t(text.size()));
}

// Turns an SDK error from the body into a message line and E_undefined; a panic is rethrown and so
// still passes the caller.
template <class Body>
int guarded(VmContext* ctx, Body&& body) {
    try {
        return body();
    } catch (const KPL::IKPLError& e) {
        if (KPL::isPanic(e)) throw;
        messageLine(ctx, e);
        return E_undefined;
    }
}

void dropForm(NewFormsFrame* r) {
    if (r->form) r->form->release();
    r->form = nullptr;
}

// Each case stores the following state before it makes a call that can return early, so a later
// step resumes after that call instead of repeating it. A zero result falls through to the loop
// and goes straight on.
int runStates(VmContext* ctx, NewFormsFrame* r) {
    for (;;) {
        switch (r->state) {
        case 0: {
            auto& list = r->storage->getNewForms();
            // The list is fetched and its size tested again for each form, so the walk relies on
            // the index alone and keeps no reference into the list between steps.
            if (r->index < 0 || size_t(r->index) >= list.size()) return 0;
            const auto& entry = list[size_t(r->index)];
            dropForm(r);
            if (!entry.form) return 0;
            entry.form->addRef();
            r->form = entry.form.get();
            // The key is copied because states 1 and 2 need it after the index has moved on.
            r->number = entry.objectNumber;
            r->generation = entry.generation;
            r->state = 1;
            ++r->index;
            if (int e = opGsave(ctx, nullptr)) return e;
            break;
        }
        case 1: {
            r->state = 2;
            if (KPL::DomAdapterState* paint = KPL::domAdapterStateOf(ctx)) {
                paint->renderingIntent = nameSystemIndex(ctx, nameFromCString(ctx, "RelativeColorimetric"));
                paint->blackPointCompensation = nameSystemIndex(ctx, nameFromCString(ctx, "Default"));
            }
            KPL::shared_ptr<KPL::IDOMForm> form(r->form);
            r->saved = form->getTransform();
            r->box = form->getBounds(false, false);
            // The height must be read before setTransform below replaces the form's transform.
            const double height = form->getBounds(true, false).height;
            form->setTransform(distAppearanceTransform(r->saved, height));
            form->setBoundingBox(r->box);
            if (int e = KPL::domPresentAnnotationAppearance(ctx, form, r->number, r->generation)) return e;
            break;
        }
        case 2: {
            r->state = 0;
            KPL::shared_ptr<KPL::IDOMForm> form(r->form);
            form->setTransform(r->saved);
            form->setBoundingBox(r->box);
            if (DistObject* written = distFindAppearanceForm(r->document, r->number, r->generation)) {
                // distObjectMaps answers 0 even without a glue record, so the null pointer is the
                // only sign of failure.
                CDistObjectMaps* maps = nullptr;
                distObjectMaps(ctx, &maps);
                if (!maps) return E_undefined;
                maps->setObject(TulnOrvo::PDFReferenceId{r->number, r->generation}, written);
            }
            if (int e = opGrestore(ctx, nullptr)) return e;
            break;
        }
        default: return 0;
        }
    }
}

VmValue newFormsStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<NewFormsFrame>(f);
    return VmValue(guarded(ctx, [&] { return runStates(ctx, r); }));
}

int newFormsCleanup(VmFrame* f, int reason) {
    // For reason 2 nothing is released and the job flag stays set.
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<NewFormsFrame>(f);
    dropForm(r);
    if (r->document) r->document->jobFlags &= ~DIST_JOB_NEW_FORMS;
    // The page content opened while the forms were painted is no part of the update.
    DistObject* content = r->dist ? r->dist->stream : nullptr;
    if (content && content->number != 0) distUpdatesRemove(f->ctx, content);
    if (r->storage) r->storage->release();
    r->storage = nullptr;
    return 1;
}

}  // namespace

// The factor 0.75 is 72/96. The terms that feed y are negated and the scaled height is added,
// which moves the origin from the top edge to the bottom. With xx = yy = 1, dx = 96, dy = 48 and
// height 192, dx becomes 72 and dy becomes -36 + 144 = 108.
KPL::CTransformMatrix<double> distAppearanceTransform(const KPL::CTransformMatrix<double>& m, double height) {
    return KPL::CTransformMatrix<double>(0.75 * m.xx, -0.75 * m.xy, 0.75 * m.yx, -0.75 * m.yy, 0.75 * m.dx,
                                         -0.75 * m.dy + height * 72.0 / 96.0);
}

int distEmitNewForms(VmContext* ctx, DistContent* dist, void*) {
    KPL::OrvoPrivate* job = KPL::orvoPrivateOf(ctx);
    auto* paint = job ? static_cast<KPL::DomAdapterState*>(job->adapterState) : nullptr;
    if (!paint || !paint->sdkStorage) return 0;
    KPL::CPDFMetadataStorage* storage = distSdkStorage(ctx);
    if (!storage) return E_undefined;
    if (storage->getNewForms().empty()) return 0;
    DistState* state = dist->job;
    VmFrame* f = vmPushFrameNamed(ctx, newFormsStep, newFormsCleanup, 0, SN_OrvoDOMPage, sizeof(NewFormsFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* r = vmFrameDataAs<NewFormsFrame>(f);
    // Zeroing starts the walk at state 0 and index 0, and gives cleanup null pointers to test.
    std::memset(static_cast<void*>(r), 0, sizeof *r);
    // The frame outlives this call, so it takes its own reference, which newFormsCleanup gives
    // back.
    storage->addRef();
    r->storage = storage;
    r->document = state;
    r->dist = dist;
    // Set only once the frame exists, since its cleanup is what clears the flag again.
    state->jobFlags |= DIST_JOB_NEW_FORMS;
    return VM_PUSHED;
}
