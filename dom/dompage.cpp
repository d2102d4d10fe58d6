
/*
 * Implements the fixed page: size, boxes and attached objects are fields behind one lock, while
 * two managers are supplied on request. The link manager is made with the factory bound at
 * creation. The annotation manager is looked up by the page's source reference in the metadata
 * storage of the document, so a page with no manager yet has to sit under its document before it
 * can find one.
 */
#include "domcopy.h"
#include "domgroup.h"
#include "domnodesingle.h"
#include "pdfmetadatastorage.h"
#include "dompageimpl.h"
#include "domstructure.h"
#include "domutil.h"

namespace KPL {

namespace {
constexpr const char* kPlace = "dom\\dompage";
// The lines the size setters report their errors at (error texts carry them).
constexpr int kHeightLine = 73, kWidthLine = 85;
}

// Bad input throws; null is not returned. The tests are negated to catch NaN: for it width <= 0
// would be false and let it through, while !(width > 0) is true.
shared_ptr<IDOMFixedPage> IDOMFixedPage::create(IKPLClassFactory* factory, double width, double height) {
    // A size that is not a number would make every later bounds and transform meaningless.
    if (!(width > 0) || !(height > 0)) throwKPLError(KPL_ERR_DOM_PAGE_SIZE, kPlace, __LINE__);
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    shared_ptr<IDOMFixedPage> page = createInstance<IDOMFixedPage>(factory);
    if (!page) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    // The creator ignores its record, so the size goes in through the setters.
    page->setWidth(width);
    page->setHeight(height);
    return page;
}

shared_ptr<IKPLObject> CDOMFixedPage::createObject(const CClassParams*, IKPLClassFactory* factory) {
    // What is made is the node template around the page class, not a bare CDOMFixedPage. The
    // factory is bound at once because getLinkManager creates from it.
    shared_ptr<CDOMNodeSingle<CDOMFixedPage>> page = makeObject<CDOMNodeSingle<CDOMFixedPage>>();
    page->setClassFactory(factory);
    return page;
}

// The ticket was given this page as its owner and may be held elsewhere too, so the page withdraws
// before it is gone.
CDOMFixedPage::~CDOMFixedPage() { releaseTicketOwner(m_data.jobTicket, this); }

bool CDOMFixedPage::init(const CClassParams& record) {
    const auto* d = dynamic_cast<const Data*>(&record);
    if (!d) return false;
    CKPLLock lock(m_lock);
    // Job ticket and marker are not taken from the record; clone passes the ticket on through
    // copyJobTicket.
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
    // Held until the end, so the page's fields cannot change between the steps of the copy.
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
    // Still empty when none was set or found; the copy can then look it up by the source reference
    // it has just received.
    copy->setAnnotationManager(m_annotationManager);  // shared, not copied
    if (!copyJobTicket(this, copy, factory)) return false;
    return copy->copyNodeProperties(this);
}

RectTmpl<double> CDOMFixedPage::getBounds(bool, bool clipped) const {
    RectTmpl<double> r = getChildrenBounds(this);
    if (clipped) {
        CKPLLock lock(m_lock);
        // On a page of 600 by 800, children spanning -10 to 700 across and 20 to 500 down are cut
        // to 0 to 600 and 20 to 500.
        r.intersect(RectTmpl<double>(0, 0, m_data.width, m_data.height));
    }
    return normalizedRect(r);
}

KPL_LOCKED_GET(CDOMFixedPage, shared_ptr<IDOMJobTk>, getJobTicket, m_data.jobTicket)

void CDOMFixedPage::setJobTicket(const shared_ptr<IDOMJobTk>& ticket) {
    CKPLLock lock(m_lock);
    // The local keeps the old ticket alive after the field is overwritten, as the field may have
    // held the last reference. Setting the same ticket again skips the release, so the page does
    // not withdraw from a ticket it keeps.
    shared_ptr<IDOMJobTk> old = m_data.jobTicket;
    m_data.jobTicket = ticket;
    if (old != ticket) releaseTicketOwner(old, this);
    if (ticket) ticket->setOwner(this);
}

void CDOMFixedPage::setWidth(double width) {
    // Zero passes here and in setHeight, though create refuses it.
    if (width < 0) domFail(KPL_ERR_BAD_ARGUMENTS, kPlace, kWidthLine, "Width cannot be negative");
    CKPLLock lock(m_lock);
    m_data.width = width;
}

KPL_LOCKED_GET(CDOMFixedPage, double, getWidth, m_data.width)

void CDOMFixedPage::setHeight(double height) {
    if (height < 0) domFail(KPL_ERR_BAD_ARGUMENTS, kPlace, kHeightLine, "Height cannot be negative");
    CKPLLock lock(m_lock);
    m_data.height = height;
}

KPL_LOCKED_GET(CDOMFixedPage, double, getHeight, m_data.height)
KPL_LOCKED_GET(CDOMFixedPage, RectTmpl<double>, getContentBox, m_data.contentBox)
KPL_LOCKED_SET(CDOMFixedPage, const RectTmpl<double>&, setContentBox, m_data.contentBox)
KPL_LOCKED_GET(CDOMFixedPage, RectTmpl<double>, getBleedBox, m_data.bleedBox)
KPL_LOCKED_SET(CDOMFixedPage, const RectTmpl<double>&, setBleedBox, m_data.bleedBox)
KPL_LOCKED_GET(CDOMFixedPage, RectTmpl<double>, getCropBox, m_data.cropBox)
KPL_LOCKED_SET(CDOMFixedPage, const RectTmpl<double>&, setCropBox, m_data.cropBox)
KPL_LOCKED_GET(CDOMFixedPage, RectTmpl<double>, getTrimBox, m_data.trimBox)
KPL_LOCKED_SET(CDOMFixedPage, const RectTmpl<double>&, setTrimBox, m_data.trimBox)
KPL_LOCKED_GET(CDOMFixedPage, KPLString, getLanguage, m_data.language)

void CDOMFixedPage::setLanguage(std::u16string_view language) {
    CKPLLock lock(m_lock);
    // The view need not end in a zero, so its length is handed over as well.
    m_data.language.assign(language.data(), language.size());
}

KPL_LOCKED_GET(CDOMFixedPage, shared_ptr<IDOMTransparencyGroup>, getPageGroup, m_data.pageGroup)
KPL_LOCKED_SET(CDOMFixedPage, const shared_ptr<IDOMTransparencyGroup>&, setPageGroup, m_data.pageGroup)
KPL_LOCKED_GET(CDOMFixedPage, shared_ptr<IRCObject>, getAttachedObject, m_data.attachedObject)
KPL_LOCKED_SET(CDOMFixedPage, const shared_ptr<IRCObject>&, setAttachedObject, m_data.attachedObject)
KPL_LOCKED_GET(CDOMFixedPage, shared_ptr<IDOMImage>, getThumbnail, m_data.thumbnail)
KPL_LOCKED_SET(CDOMFixedPage, const shared_ptr<IDOMImage>&, setThumbnail, m_data.thumbnail)

shared_ptr<IDOMPageLinkManager> CDOMFixedPage::getLinkManager() {
    CKPLLock lock(m_lock);
    // Made under the lock, so two first callers get the same manager. If creation fails, nothing
    // is kept and the next call tries again.
    if (!m_linkManager) m_linkManager = createInstance<IDOMPageLinkManager>(m_factory);
    return m_linkManager;
}

shared_ptr<IDOMPageAnnotationManager> CDOMFixedPage::getAnnotationManager() const {
    CKPLLock lock(m_lock);
    if (m_annotationManager) return m_annotationManager;
    // Found once in the storage's map of page keys, then kept; nothing is made.
    auto reference = dynamicCast<TulnOrvo::IPDFReference>(m_sourceReference);
    if (!reference) return nullptr;
    // Without a storage or a match the field stays empty and the next call searches again: a page
    // asked too early can still find its manager once it is in its document.
    if (shared_ptr<CPDFMetadataStorage> storage = getPDFMetadataStorage())
        m_annotationManager = storage->getPageAnnotationManager(reference->getReference());
    return m_annotationManager;
}

shared_ptr<CPDFMetadataStorage> CDOMFixedPage::getPDFMetadataStorage() const {
    // This method reads m_annotationManager directly; calling getAnnotationManager instead would
    // lead straight back here.
    CKPLLock lock(m_lock);
    // The storage the page's annotation manager is bound to, else the document's.
    if (m_annotationManager)
        if (CPDFMetadataStorage* bound = m_annotationManager->getPdfStorage())
            return shared_ptr<CPDFMetadataStorage>(bound);
    shared_ptr<IDOMFixedDocument> document = getFixedDocument();
    PValue value;
    if (!document || !document->getProperty(DOMNames::PDFMetadata, value)) return nullptr;
    return dynamicCast<CPDFMetadataStorage>(value.getObject());
}
KPL_LOCKED_SET(CDOMFixedPage, const shared_ptr<IDOMPageAnnotationManager>&, setAnnotationManager, m_annotationManager)
KPL_LOCKED_SET(CDOMFixedPage, IKPLClassFactory*, setClassFactory, m_factory)

shared_ptr<IDOMFixedDocument> CDOMFixedPage::getFixedDocument() const {
    // Only the direct parent is looked at, so a document further up is not found.
    return objectCast<IDOMFixedDocument>(getParent());
}

KPL_LOCKED_GET(CDOMFixedPage, shared_ptr<IRCObject>, getSourceReference, m_sourceReference)

void CDOMFixedPage::setSourceReference(const shared_ptr<IRCObject>& reference, void* userValue) {
    CKPLLock lock(m_lock);
    m_sourceReference = reference;
    setUserValue(userValue);
}

KPL_LOCKED_SET(CDOMFixedPage, bool, setMarker, m_data.marker)

}  // namespace KPL
