
#include "domcopy.h"
#include "domgroup.h"
#include "domnodesingle.h"
#include "dompageimpl.h"
#include "domstructure.h"
#include "domutil.h"

namespace KPL {

namespace {
constexpr const char* kPlace = "dom\\dompage";
}

shared_ptr<IDOMFixedPage> IDOMFixedPage::create(IKPLClassFactory* factory, double width, double height) {
    // A size that is not a number would make every later bounds and transform meaningless.
    if (!(width > 0) || !(height > 0)) throwKPLError(501, kPlace, __LINE__);
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    shared_ptr<IDOMFixedPage> page = createInstance<IDOMFixedPage>(factory);
    if (!page) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    page->setWidth(width);
    page->setHeight(height);
    return page;
}

shared_ptr<IKPLObject> CDOMFixedPage::createObject(const CClassParams*, IKPLClassFactory* factory) {
    shared_ptr<CDOMNodeSingle<CDOMFixedPage>> page = makeObject<CDOMNodeSingle<CDOMFixedPage>>();
    page->setClassFactory(factory);
    return page;
}

CDOMFixedPage::~CDOMFixedPage() { releaseTicketOwner(m_data.jobTicket, this); }

bool CDOMFixedPage::init(const CClassParams& record) {
    const auto* d = dynamic_cast<const Data*>(&record);
    if (!d) return false;
    CKPLLock lock(m_lock);
    m_data.width = d->width;
    m_data.height = d->height;
    m_data.bleedBox = d->bleedBox;
    m_data.contentBox = d->contentBox;
    m_data.cropBox = d->cropBox;
    m_data.trimBox = d->trimBox;
    m_data.language = d->language;
    m_data.attachedObject = d->attachedObject;
    m_data.thumbnail = d->thumbnail;
    m_data.pageGroup = d->pageGroup;
    return true;
}

bool CDOMFixedPage::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    CKPLLock lock(m_lock);
    if (!makeCopyObject(out, factory, classID())) return false;
    if (!out->init(m_data)) return false;
    auto* copy = dynamic_cast<CDOMFixedPage*>(out.get());
    if (!copy) return false;
    // Asking creates the manager when missing, on the source as on the copy.
    shared_ptr<IDOMPageLinkManager> mine = const_cast<CDOMFixedPage*>(this)->getLinkManager();
    shared_ptr<IDOMPageLinkManager> theirs = copy->getLinkManager();
    if (!mine || !theirs) return false;
    shared_ptr<IInputEnumRC<uint64_t>> links = mine->getValues();
    uint64_t link = 0;
    while (links && links->getNext(&link)) theirs->addValue(link);
    copy->setSourceReference(m_sourceReference, getUserValue());
    copy->setAnnotationManager(m_annotationManager);  // shared, not copied
    if (!copyJobTicket(this, copy, factory)) return false;
    return copy->copyNodeProperties(this);
}

RectTmpl<double> CDOMFixedPage::getBounds(bool, bool clipped) const {
    RectTmpl<double> r = getChildrenBounds(this);
    if (clipped) {
        CKPLLock lock(m_lock);
        r.intersect(RectTmpl<double>(0, 0, m_data.width, m_data.height));
    }
    return normalizedRect(r);
}

shared_ptr<IDOMJobTk> CDOMFixedPage::getJobTicket() const {
    CKPLLock lock(m_lock);
    return m_data.jobTicket;
}

void CDOMFixedPage::setJobTicket(const shared_ptr<IDOMJobTk>& ticket) {
    CKPLLock lock(m_lock);
    shared_ptr<IDOMJobTk> old = m_data.jobTicket;
    m_data.jobTicket = ticket;
    if (old != ticket) releaseTicketOwner(old, this);
    if (ticket) ticket->setOwner(this);
}

void CDOMFixedPage::setWidth(double width) {
    if (width < 0) domFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__, "Width cannot be negative");
    CKPLLock lock(m_lock);
    m_data.width = width;
}

double CDOMFixedPage::getWidth() const {
    CKPLLock lock(m_lock);
    return m_data.width;
}

void CDOMFixedPage::setHeight(double height) {
    if (height < 0) domFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__, "Height cannot be negative");
    CKPLLock lock(m_lock);
    m_data.height = height;
}

double CDOMFixedPage::getHeight() const {
    CKPLLock lock(m_lock);
    return m_data.height;
}

#define KPL_PAGE_BOX(Name, field)                                   \
    RectTmpl<double> CDOMFixedPage::get##Name() const {             \
        CKPLLock lock(m_lock);                                      \
        return m_data.field;                                        \
    }                                                               \
    void CDOMFixedPage::set##Name(const RectTmpl<double>& box) {    \
        CKPLLock lock(m_lock);                                      \
        m_data.field = box;                                         \
    }
KPL_PAGE_BOX(ContentBox, contentBox)
KPL_PAGE_BOX(BleedBox, bleedBox)
KPL_PAGE_BOX(CropBox, cropBox)
KPL_PAGE_BOX(TrimBox, trimBox)
#undef KPL_PAGE_BOX

KPLString CDOMFixedPage::getLanguage() const {
    CKPLLock lock(m_lock);
    return m_data.language;
}

void CDOMFixedPage::setLanguage(std::u16string_view language) {
    CKPLLock lock(m_lock);
    m_data.language.assign(language.data(), language.size());
}

shared_ptr<IDOMTransparencyGroup> CDOMFixedPage::getPageGroup() const {
    CKPLLock lock(m_lock);
    return m_data.pageGroup;
}

void CDOMFixedPage::setPageGroup(const shared_ptr<IDOMTransparencyGroup>& group) {
    CKPLLock lock(m_lock);
    m_data.pageGroup = group;
}

shared_ptr<IRCObject> CDOMFixedPage::getAttachedObject() const {
    CKPLLock lock(m_lock);
    return m_data.attachedObject;
}

void CDOMFixedPage::setAttachedObject(const shared_ptr<IRCObject>& object) {
    CKPLLock lock(m_lock);
    m_data.attachedObject = object;
}

shared_ptr<IDOMImage> CDOMFixedPage::getThumbnail() const {
    CKPLLock lock(m_lock);
    return m_data.thumbnail;
}

void CDOMFixedPage::setThumbnail(const shared_ptr<IDOMImage>& image) {
    CKPLLock lock(m_lock);
    m_data.thumbnail = image;
}

shared_ptr<IDOMPageLinkManager> CDOMFixedPage::getLinkManager() {
    CKPLLock lock(m_lock);
    if (!m_linkManager) m_linkManager = createInstance<IDOMPageLinkManager>(m_factory);
    return m_linkManager;
}

shared_ptr<IDOMPageAnnotationManager> CDOMFixedPage::getAnnotationManager() const {
    CKPLLock lock(m_lock);
    return m_annotationManager;
}

void CDOMFixedPage::setAnnotationManager(const shared_ptr<IDOMPageAnnotationManager>& manager) {
    CKPLLock lock(m_lock);
    m_annotationManager = manager;
}

void CDOMFixedPage::setClassFactory(IKPLClassFactory* factory) {
    CKPLLock lock(m_lock);
    m_factory = factory;
}

shared_ptr<IDOMFixedDocument> CDOMFixedPage::getFixedDocument() const {
    return objectCast<IDOMFixedDocument>(getParent());
}

shared_ptr<IRCObject> CDOMFixedPage::getSourceReference() const {
    CKPLLock lock(m_lock);
    return m_sourceReference;
}

void CDOMFixedPage::setSourceReference(const shared_ptr<IRCObject>& reference, void* userValue) {
    CKPLLock lock(m_lock);
    m_sourceReference = reference;
    setUserValue(userValue);
}

void CDOMFixedPage::setMarker(bool marker) {
    CKPLLock lock(m_lock);
    m_data.marker = marker;
}

}  // namespace KPL
