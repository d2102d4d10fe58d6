// The form companion of the "domdv" device: a DOM job registers it as
// "@formdisplaylist", so a form the interpreter records is captured by a
// form builder instead. The interpreter's own recorder, registered as
// "@oldformdisplaylist", sits below it: it hands over its display-list
// object, which becomes the capture's form record and carries the
// cached-form callback back to the interpreter.
#include <new>
#include <utility>

#include "domdvform.h"
#include "domdvprivate.h"
#include "forms.h"
#include "graphics.h"
#include "kplerror.h"
#include "orvojob.h"
#include "pdfcontent.h"
#include "vmcore.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

int domdvFormOpen(VmContext* ctx, DeviceNode* node) {
    DomDvPrivate* p = domdvAttachPrivate(ctx, node);
    if (!p) return E_VMerror;
    // The node is not in the chain yet: the chain's head is what lies below it.
    void* device = nullptr;
    void* enclosing = nullptr;
    if (int r = devControl(ctx, 0x21001, &device, sizeof device)) return r;
    if (int r = devControl(ctx, 0x21002, &enclosing, sizeof enclosing)) return r;
    if (!device) return E_undefined;
    // A form is captured from the content of a PDF file being run, for the job's page record.
    const OrvoDomPage* exchange = orvoDomPageOf(ctx);
    if (!pdfCurrentState(ctx) || !exchange) return E_undefined;
    const bool unlinked = exchange->transformedFormCapture != 0;
    if (int r = devPush(ctx, devFindDescriptor(ctx, "@oldformdisplaylist"))) return r;
    const int r = domdvGuarded([&] {
        p->device = shared_ptr<CDomDevice>(static_cast<CDomDevice*>(device));
        p->builder = CDomFormDvInstance::create(p->device, shared_ptr<CDomDvInstance>(static_cast<CDomDvInstance*>(enclosing)),
                                                unlinked);
        // The form paints in the colour it inherits until it sets its own.
        p->builder->setColour(gsCurrent(ctx));
        return 0;
    });
    // Without a builder the recorder goes again; the block goes with the node.
    if (r) devPop(ctx);
    return r;
}

int domdvFormClose(VmContext*, DeviceNode* node) {
    auto* p = static_cast<DomDvPrivate*>(node->priv);
    if (!p) return 0;
    auto* capture = dynamic_cast<CDomFormDvInstance*>(p->builder.get());
    int r = capture ? domdvGuarded([&] {
        capture->finishPage();
        return 0;
    })
                    : E_undefined;
    // A capture that failed leaves the chain of captures as it found it.
    if (capture) capture->unlink();
    // The interpreter frees the block after close.
    p->~DomDvPrivate();
    return r;
}

}  // namespace

const DeviceDescriptor& domdvFormDescriptor() {
    static const DeviceDescriptor d = domdvCompanionDescriptor("domformdvclass", domdvFormOpen, domdvFormClose);
    return d;
}

}  // namespace TulnOrvo
