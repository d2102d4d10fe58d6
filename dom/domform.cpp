/*
 * Builds, copies and measures reusable form nodes and the instances that place them. Both static
 * create functions fill a record, have the class factory make the object and pass the record to
 * init, throwing when one of these steps fails. An instance holds a shared pointer to its form and
 * takes its extent from it: the form's box, or the bounds of its content, goes through the form's
 * matrix and then the instance's. Two thread-local containers carry state between nested bounds
 * calls, and the outermost call empties them.
 */
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "domcopy.h"
#include "domformimpl.h"
#include "domnodesingle.h"
#include "domutil.h"

namespace KPL {

namespace {
constexpr const char* kPlace = "dom\\domform";
}

// --- Form ---------------------------------------------------------------------

shared_ptr<IDOMForm> IDOMForm::create(IKPLClassFactory* factory, const CTransformMatrix<double>& transform,
                                      const RectTmpl<double>& boundingBox,
                                      const shared_ptr<TulnOrvo::IPDFObject>& pdfObject) {
    Data record;
    record.transform = transform;
    record.boundingBox = boundingBox;
    record.pdfObject = pdfObject;
    if (!factory) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    shared_ptr<IDOMForm> form = createInstance<IDOMForm>(factory);
    // A null object and a refused record end in the same error, so the caller never receives a
    // form that has not been initialised.
    if (!form || !form->init(record)) throwKPLError(KPL_ERR_DOM_CREATE, kPlace, __LINE__);
    return form;
}

shared_ptr<IKPLObject> CDOMForm::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeDOMNode<CDOMForm>();
}

bool CDOMForm::init(const CClassParams& record) {
    CKPLLock lock(m_lock);
    return initFromRecord(m_data, record);
}

bool CDOMForm::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    // Held to the end, so the matrix, box, PDF object and structure reference are all taken from
    // one state of the form.
    CKPLLock lock(m_lock);
    Data record;
    record.transform = m_data.transform;
    record.boundingBox = m_data.boundingBox;
    // The copy edits its own PDF object: a shallow copy of a dictionary or a
    // stream; anything else is dropped. A failed copy fails the clone first.
    if (m_data.pdfObject) {
        try {
            shared_ptr<TulnOrvo::IPDFObject> copy = m_data.pdfObject->clone();
            if (copy && (copy->getType() == TulnOrvo::ePDFDictionary || copy->getType() == TulnOrvo::ePDFStream))
                record.pdfObject = std::move(copy);
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
            return false;
        }
    }
    if (!makeCopyObject(out, factory, classID()) || !out->init(record)) return false;
    auto* copy = dynamic_cast<IDOMForm*>(out.get());
    if (!copy) return false;
    // The structure reference is not part of Data, so init cannot carry it over and it is handed
    // on separately.
    copy->setStructureReference(m_structureReference);
    return copy->copyNodeProperties(this);
}

namespace {

// The forms whose content bounds this thread is computing. Content that draws
// its own form again adds nothing, instead of recursing without end.
thread_local std::vector<const CDOMForm*> t_formsInBounds;
// The content bounds found during the outermost computation: forms placing
// the next form twice would otherwise cost two to the power of their depth.
thread_local std::unordered_map<const CDOMForm*, RectTmpl<double>> t_formBoundsFound;

// Say form A places form B twice and neither has a box. B's first answer is stored and the second
// request finds it in the map. A stays on the stack meanwhile, so if B draws A, that inner request
// gets an empty rectangle.
RectTmpl<double> formContentBounds(const CDOMForm* form) {
    if (std::find(t_formsInBounds.begin(), t_formsInBounds.end(), form) != t_formsInBounds.end())
        return RectTmpl<double>::emptyRect();
    if (auto found = t_formBoundsFound.find(form); found != t_formBoundsFound.end()) return found->second;
    t_formsInBounds.push_back(form);
    // Runs on every way out, exceptions included, so a failing child cannot leave its form marked
    // as in progress. The stored bounds go with the last entry, since forms may change before the
    // next computation and the raw keys do not keep them alive.
    struct Pop {
        ~Pop() {
            t_formsInBounds.pop_back();
            if (t_formsInBounds.empty()) t_formBoundsFound.clear();
        }
    } pop;
    const RectTmpl<double> bounds = getChildrenBounds(form);
    // The outermost form is alone on the stack here and is not stored, as Pop would clear its
    // entry at once.
    if (t_formsInBounds.size() > 1) t_formBoundsFound.emplace(form, bounds);
    return bounds;
}

}  // namespace

RectTmpl<double> CDOMForm::getBounds(bool transformed, bool) const {
    RectTmpl<double> box;
    CTransformMatrix<double> transform;
    {
        // The lock covers only the copying. It is not held while formContentBounds walks into
        // other nodes, which may lead back to this form.
        CKPLLock lock(m_lock);
        box = m_data.boundingBox;
        transform = m_data.transform;
    }
    // A non-empty box wins, and the content is measured only without one.
    RectTmpl<double> r = box.isEmpty() ? formContentBounds(this) : box;
    if (transformed) transform.transformRect(r);
    return normalizedRect(r);
}

KPL_LOCKED_GET(CDOMForm, CTransformMatrix<double>, getTransform, m_data.transform)
KPL_LOCKED_SET(CDOMForm, const CTransformMatrix<double>&, setTransform, m_data.transform)
KPL_LOCKED_SET(CDOMForm, const RectTmpl<double>&, setBoundingBox, m_data.boundingBox)
KPL_LOCKED_GET(CDOMForm, shared_ptr<IRCObject>, getStructureReference, m_structureReference)
KPL_LOCKED_SET(CDOMForm, const shared_ptr<IRCObject>&, setStructureReference, m_structureReference)
KPL_LOCKED_GET(CDOMForm, shared_ptr<TulnOrvo::IPDFObject>, getPDFObject, m_data.pdfObject)
KPL_LOCKED_SET(CDOMForm, const shared_ptr<TulnOrvo::IPDFObject>&, setPDFObject, m_data.pdfObject)

// --- Form instance ------------------------------------------------------------

shared_ptr<IDOMFormInstance> IDOMFormInstance::create(IKPLClassFactory* factory, const shared_ptr<IDOMForm>& form,
                                                      const CTransformMatrix<double>& transform) {
    if (!form || !factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    Data record;
    record.transform = transform;
    record.form = form;
    shared_ptr<IDOMFormInstance> instance = createInstance<IDOMFormInstance>(factory);
    if (!instance || !instance->init(record)) throwKPLError(KPL_ERR_DOM_CREATE, kPlace, __LINE__);
    return instance;
}

shared_ptr<IKPLObject> CDOMFormInstance::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeDOMNode<CDOMFormInstance>();
}

bool CDOMFormInstance::init(const CClassParams& record) { return initFromRecord(m_data, record); }

bool CDOMFormInstance::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    return copyNodeFromRecord(out, factory, classID(), m_data, this);
}

RectTmpl<double> CDOMFormInstance::getBounds(bool transformed, bool) const {
    // The form applies its own matrix first, then the instance matrix follows: a box 10 wide,
    // scaled by 2 in the form and by 3 in the instance, comes out 60 wide.
    RectTmpl<double> r = m_data.form ? m_data.form->getBounds(true, true) : RectTmpl<double>::emptyRect();
    if (transformed) m_data.transform.transformRect(r);
    return normalizedRect(r);
}

void CDOMFormInstance::setOpacity(float opacity) {
    // Reported at its fixed line (error texts carry it).
    constexpr int kOpacityLine = 52;
    if (!isUnitInterval(opacity)) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, kOpacityLine);
    m_data.opacity = opacity;
}

void CDOMFormInstance::setForm(const shared_ptr<IDOMForm>& form) {
    // Null is refused before the assignment, so a failed call leaves the earlier form in place.
    if (!form) domFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__, "Must have a form instance");
    m_data.form = form;
}

}  // namespace KPL
