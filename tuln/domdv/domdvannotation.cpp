// Annotation appearances (controls 39 and 40): each appearance stream the
// interpreter paints between them becomes a DOM form of its own, its content
// expressed in the appearance's space, kept apart from the page content.
#include <cmath>

#include "devices.h"
#include "domdvdevice.h"
#include "domdvinstance.h"
#include "domdvprivate.h"
#include "domdvstate.h"
#include "domform.h"
#include "domgroup.h"
#include "graphics.h"
#include "kplerror.h"
#include "orvojob.h"
#include "pdfobjectaccessor.h"
#include "pdfread.h"
#include "vmpdfscan.h"
#include "vmcore.h"
#include "vmnames.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

const char* const kPlace = "tuln\\domdv\\domdvannotation";
// Failures met while the appearance value is being resolved are reported under this place, the
// others under kPlace.
const char* const kAccessorPlace = "tuln\\pdfobjectaccessor";
// 72 PDF units make 96 DOM units, so a length of 30 becomes 40.
constexpr double kDomUnits = 96.0 / 72.0;

[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }

// Exactly n finite numbers of an interpreter array.
bool readNumbers(VmValue array, size_t n, double* out) {
    if (!vmIsType(array, VT_ARRAY)) return false;
    const VmArray* a = vmArr(array);
    if (a->h.length != int64_t(n)) return false;
    for (size_t i = 0; i < n; ++i) {
        float v = 0;
        // An infinite or NaN element fails the whole read. Elements before it are already in out
        // by then, so callers may use out only after a true result.
        if (!vmIsNumber(a->elems[i]) || !objGetFloat(a->elems[i], &v) || !std::isfinite(v)) return false;
        out[i] = v;
    }
    return true;
}

VmValue entryOf(VmContext* ctx, VmValue dict, const char* key) {
    return dictGet(ctx, vmDictOf(dict), nameFromCString(ctx, key));
}

// The value of an integer entry. -1 means that the entry is absent or is not an integer, so 0
// remains a usable key.
int32_t integerEntry(VmContext* ctx, VmValue dict, const char* key) {
    const VmValue v = entryOf(ctx, dict, key);
    return vmIsInt(v) ? vmIntOf(v) : -1;
}

// Holds one appearance while it is painted. The marks gather in m_container, which stays apart
// from m_form until finishInto joins them and hangs the form under the parent.
class CDomDvAnnotationAppearanceState : public IDomDvAnnotationAppearanceState {
public:
    static shared_ptr<CDomDvAnnotationAppearanceState> create(CDomDvInstance* builder, const CTulnPtr<object>& value,
                                                              VmValue stream,
                                                              int32_t objectNumber, int32_t generation,
                                                              const DomDvMatrix& saved) {
        if (!builder || !pdfIsStream(stream)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        VmContext* ctx = builder->getContext();
        const VmValue dict = pdfStreamOf(stream)->dict;
        RectTmpl<double> box(0, 0, 0, 0);
        const VmValue bbox = entryOf(ctx, dict, "BBox");
        // Without a BBox the box stays empty at the origin, while one that is not four finite
        // numbers fails. The corners may come in either order: [10 50 110 20] gives x 10, y 20,
        // width 100, height 30.
        if (bbox != VM_EMPTY) {
            double b[4];
            if (!readNumbers(bbox, 4, b)) fail(KPL_ERR_UNDEFINED, __LINE__);
            box = RectTmpl<double>(std::fmin(b[0], b[2]), std::fmin(b[1], b[3]), std::fabs(b[2] - b[0]),
                                   std::fabs(b[3] - b[1]));
        }
        DomDvMatrix m;
        const VmValue matrix = entryOf(ctx, dict, "Matrix");
        // A Matrix that is absent or not an array leaves m at its default. An array must hold six
        // finite numbers.
        if (vmIsType(matrix, VT_ARRAY)) {
            double v[6];
            if (!readNumbers(matrix, 6, v)) fail(KPL_ERR_UNDEFINED, __LINE__);
            m = DomDvMatrix(v[0], v[1], v[2], v[3], v[4], v[5]);
        }
        // A copy is mapped because the form keeps the box in the appearance's own space, while the
        // flip below needs the height after Matrix has been applied.
        RectTmpl<double> mapped = box;
        // With a default m and a box from y 0 to y 30, y 0 lands at 40 and y 30 at 0.
        m.transformRect(mapped);
        // PDF units to the DOM's 1/96 inch, y down inside the mapped box.
        const DomDvMatrix transform =
            DomDvMatrix::product(m, DomDvMatrix(kDomUnits, 0, 0, -kDomUnits, 0, mapped.height * kDomUnits));
        shared_ptr<CDomDvAnnotationAppearanceState> s = makeObject<CDomDvAnnotationAppearanceState>();
        s->m_form = IDOMForm::create(builder->getFactory(), transform, box, nullptr);
        s->m_container = IDOMGroup::create(builder->getFactory(), DomDvMatrix(), nullptr);
        if (!s->m_form || !s->m_container) fail(KPL_ERR_DOM_CREATE, __LINE__);
        // Both numbers are -1 when the appearance was not given as a reference.
        s->m_form->setProperty("AnnotAPObject", PValue(objectNumber));
        s->m_form->setProperty("AnnotAPGeneration", PValue(generation));
        s->m_saved = saved;
        s->m_value = value;
        return s;
    }

    int32_t getKind() const override { return eDomDvAnnotationAppearanceState; }
    shared_ptr<IDOMNode> getContainer() override {
        if (!m_container) fail(KPL_ERR_UNDEFINED, __LINE__);
        return m_container;
    }
    // Works once: the container is released at the end, so a second call, or a later getContainer,
    // fails. The form is kept, so getAppearanceNode still answers.
    void finishInto(const shared_ptr<IDOMNode>& parent) override {
        if (!parent) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!m_container || !m_form) fail(KPL_ERR_UNDEFINED, __LINE__);
        m_form->appendChild(m_container);
        parent->appendChild(m_form);
        m_container.reset();
    }
    shared_ptr<IDOMForm> getAppearanceNode() const override {
        if (!m_form) fail(KPL_ERR_UNDEFINED, __LINE__);
        return m_form;
    }
    DomDvMatrix getSavedMatrix() const override { return m_saved; }

private:
    shared_ptr<IDOMGroup> m_container;
    shared_ptr<IDOMForm> m_form;
    DomDvMatrix m_saved;
    CTulnPtr<object> m_value;  // the appearance value it paints
};

}  // namespace

void CDomDvInstance::beginAnnotationAppearance(VmValue appearance) {
    if (appearance == 0 || appearance == VM_NULL || appearance == VM_EMPTY) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_ctx || !m_device) domdvFail(KPL_ERR_BAD_ARGUMENTS, kAccessorPlace, __LINE__);
    m_appearanceValue = CTulnPtr<object>(m_ctx, appearance);
    // Only a reference has an object number and a generation. The -1 given to other values later
    // keeps ObjectRef off the form.
    m_appearanceObject = pdfIsRef(appearance) ? pdfRefOf(appearance)->objNum : -1;
    m_appearanceGeneration = pdfIsRef(appearance) ? pdfRefOf(appearance)->gen : -1;
    CTulnPtr<object> stream = m_device->getObjectAccessor().resolve(appearance);
    if (!stream) domdvFail(KPL_ERR_UNDEFINED, kAccessorPlace, __LINE__);
    const VmValue v = stream.get();
    if (!vmIsHeap(v)) {
        // The error code is the same either way; the kind of value only decides which place is
        // reported.
        const bool ours = vmIsName(v) || vmIsInt(v) || v == VM_NULL || vmIsBool(v) || vmLiteral(v) == VM_MARK;
        domdvFail(KPL_ERR_UNDEFINED, ours ? kPlace : kAccessorPlace, __LINE__);
    }
    if (!pdfIsStream(v) || !vmIsType(pdfStreamOf(v)->dict, VT_DICT)) fail(KPL_ERR_UNDEFINED, __LINE__);
    const VmValue dict = pdfStreamOf(v)->dict;
    // Read now because endAnnotationAppearance writes these keys onto the form.
    m_structParent = integerEntry(m_ctx, dict, "StructParent");
    m_structParents = integerEntry(m_ctx, dict, "StructParents");
    // The appearance's keys stand for the builder's until the end.
    m_structureDetails = true;
    updateStructureParents();
    // The state must be created before m_baseMatrix is replaced below, since it saves the outer
    // matrix that the end puts back.
    pushState(CDomDvAnnotationAppearanceState::create(this, m_appearanceValue, v, m_appearanceObject, m_appearanceGeneration,
                                                      m_baseMatrix));
    DomDvMatrix base = convertMatrix(gsCurrent(m_ctx)->sp.dm);
    DomDvMatrix inverse = base;
    // The inversion is done on a copy, so a singular matrix fails before either member changes and
    // the base and its inverse stay a matching pair.
    if (!inverse.invert()) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_baseMatrix = base;
    m_inverseBaseMatrix = inverse;
}

void CDomDvInstance::endAnnotationAppearance() {
    // States pushed since the beginning must already be popped, as the appearance has to be on top
    // here.
    if (m_states.empty() || topState()->getKind() != eDomDvAnnotationAppearanceState)
        fail(KPL_ERR_UNDEFINED, __LINE__);
    auto* entry = dynamic_cast<IDomDvAnnotationAppearanceState*>(topState().get());
    if (!entry) fail(KPL_ERR_UNDEFINED, __LINE__);
    const shared_ptr<IDOMForm> form = entry->getAppearanceNode();
    // StructParent wins when both keys are present: with 0 and 7, only StructParent 0 is written.
    if (m_structParent >= 0) form->setProperty("StructParent", PValue(m_structParent));
    else if (m_structParents >= 0) form->setProperty("StructParents", PValue(m_structParents));
    // The form gets a structure reference only when there is exactly one element to point to; with
    // none or several it goes without.
    if (m_structureElements.size() == 1 && m_structureElements[0])
        form->setStructureReference(m_structureElements[0]->getReference());
    const OrvoDomPage* page = orvoDomPageOf(m_ctx);
    if (page && m_appearanceObject >= 0) {
        const PDFFarReferenceId id{page->sourceID, page->sourceID, m_appearanceObject, m_appearanceGeneration};
        form->setProperty("ObjectRef", PValue(shared_ptr<IRCObject>(IPDFFarReference::create(id))));
    }
    // Copied before popState, because entry is a plain pointer into the state being popped.
    const DomDvMatrix saved = entry->getSavedMatrix();
    popState();
    DomDvMatrix inverse = saved;
    if (!inverse.invert()) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_baseMatrix = saved;
    m_inverseBaseMatrix = inverse;
    m_structureDetails = false;
}

}  // namespace TulnOrvo
