// The document: pages made from the source on first request, document-level
// metadata read from the source on first need and copied on first change.
#include "doc.h"

#include "kplerror.h"
#include "objectstore.h"
#include "page.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\doc";

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

[[noreturn]] void failNoSource(int line) {
    KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, line, "Internal Error: Incomplete IDocument has no source");
}

bool sameName(const KPL::shared_ptr<INamedDestination>& a, const KPL::shared_ptr<INamedDestination>& b) {
    if (!a || !b) return false;
    const KPL::KPLSysString x = a->getName(), y = b->getName();
    return std::string_view(x) == std::string_view(y);
}

}  // namespace

KPL::shared_ptr<IPDFObjectStore> createStoreWithEmptyRoot(const KPL::shared_ptr<ITulnOrvo>& root) {
    KPL::shared_ptr<IPDFObjectStore> store = IPDFObjectStore::create(root.get(), KPL::generateUniqueID());
    auto* impl = dynamic_cast<CObjectStore*>(store.get());
    if (!impl) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<IPDFDictionary> dictionary = IPDFDictionary::create(root.get(), 0);
    if (!dictionary) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    KPL::shared_ptr<IPDFReference> reference;
    impl->reserveReference(reference);
    impl->setRoot(dictionary, reference);
    return store;
}

CDoc::CDoc() = default;

CDoc::~CDoc() {
    m_pages.clear();
    m_editable.reset();
    m_current.reset();
    m_progressTick.reset();
    m_progressMonitor.reset();
    m_source.reset();
    m_root.reset();
}

void CDoc::init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                const KPL::shared_ptr<ISource>& source, uint32_t index,
                const KPL::shared_ptr<CDocumentLevelMetadata>& metadata) {
    KPL::CKPLLock l(m_lock);
    m_source = source;
    m_index = index;
    m_progressMonitor = progressMonitor;
    m_progressTick = progressMonitor ? progressMonitor->getProgressTick() : nullptr;
    if (!root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_root = root;
    m_modified = false;
    m_complete = false;
    m_current = metadata;
    m_editable = metadata;
    m_pages.clear();
    if (m_source && m_source->isComplete()) loadAllPages();
}

void CDoc::initFromPages(const KPL::shared_ptr<ITulnOrvo>& root,
                         const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                         const KPL::shared_ptr<CDocumentLevelMetadata>& metadata,
                         const KPL::CKPLVector<KPL::shared_ptr<IPage>, 1>& pages) {
    KPL::CKPLLock l(m_lock);
    if (!root || !metadata) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_root = root;
    m_progressMonitor = progressMonitor;
    m_progressTick = progressMonitor ? progressMonitor->getProgressTick() : nullptr;
    m_source.reset();
    m_pages = pages;
    m_modified = false;
    m_complete = true;
    m_current = metadata;
    m_editable.reset();
}

KPL::shared_ptr<IDocument> IDocument::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                             const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    KPL::shared_ptr<CDocumentLevelMetadata> metadata = IDocumentLevelMetadata::create(root);
    metadata->objectStore = createStoreWithEmptyRoot(root);
    KPL::shared_ptr<CDoc> doc = KPL::makeObject<CDoc>();
    doc->initFromPages(root, progressMonitor, metadata, {});
    return doc;
}

uint32_t CDoc::getSourceDocumentIndex() {
    KPL::CKPLLock l(m_lock);
    if (!m_source) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_index;
}

bool CDoc::isComplete() {
    KPL::CKPLLock l(m_lock);
    return m_complete;
}

void CDoc::tick() {
    if (m_progressTick) m_progressTick->tick();
}

void CDoc::makePagesUpTo(uint32_t index) {
    KPL::CKPLLock l(m_lock);
    if (!m_root || !m_source || m_complete) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    for (uint32_t i = m_pages.size(); i <= index; ++i) {
        if (!m_source->pageExists(m_index, i)) fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
        KPL::shared_ptr<CPage> page = KPL::makeObject<CPage>();
        page->initFromSource(m_root, m_source, m_index, i);
        m_pages.push_back(page);
        tick();
        if (i == UINT32_MAX) break;
    }
}

void CDoc::loadAllPages() {
    KPL::CKPLLock l(m_lock);
    if (!m_source) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (m_complete) return;
    m_source->scanAll();
    for (uint32_t c = m_pages.size(); c < UINT32_MAX && m_source->pageExists(m_index, c); ++c) makePagesUpTo(c);
    m_complete = true;
}

void CDoc::loadAll() {
    if (m_source && !m_complete) loadAllPages();
}

const KPL::shared_ptr<CDocumentLevelMetadata>& CDoc::current() {
    if (!m_current) {
        if (!m_source) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        m_current = m_source->getDocumentLevelMetadata(m_index);
        if (!m_current) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
    return m_current;
}

const KPL::shared_ptr<CDocumentLevelMetadata>& CDoc::editable() {
    if (!m_editable) {
        m_editable = current()->copy();
        m_current = m_editable;
    }
    return m_editable;
}

uint32_t CDoc::getNumPages() {
    KPL::CKPLLock l(m_lock);
    loadAll();
    return m_pages.size();
}

KPL::shared_ptr<IPage> CDoc::getPage(uint32_t index) {
    KPL::CKPLLock l(m_lock);
    if (!m_complete && index >= m_pages.size()) makePagesUpTo(index);
    if (index >= m_pages.size()) fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
    if (!m_pages[index]) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_pages[index];
}

bool CDoc::pageExists(uint32_t index) {
    KPL::CKPLLock l(m_lock);
    if (index < m_pages.size()) return true;
    if (m_complete) return false;
    if (!m_source) failNoSource(__LINE__);
    return m_source->pageExists(m_index, index);
}

void CDoc::insertPage(const KPL::shared_ptr<IPage>& page, uint32_t index,
                      const KPL::shared_ptr<IDocument>& sourceDocument) {
    if (!page) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    loadAll();
    if (index > m_pages.size()) fail(KPL::KPL_ERR_OUT_OF_BOUNDS, __LINE__);
    m_pages.insert(index, page);
    tick();
    m_modified = true;
    if (!sourceDocument || sourceDocument.get() == this) return;
    // The source document's optional content comes along when this document
    // has none; merging two sets of groups comes with the optional-content
    // objects, as do the outline and form merges.
    KPL::shared_ptr<IOptionalContent> theirs = sourceDocument->getOptionalContent();
    if (theirs && !editable()->optionalContent) m_editable->optionalContent = theirs;
}

void CDoc::appendPage(const KPL::shared_ptr<IPage>& page, const KPL::shared_ptr<IDocument>& sourceDocument) {
    KPL::CKPLLock l(m_lock);
    loadAll();
    insertPage(page, m_pages.size(), sourceDocument);
}

void CDoc::deletePage(const KPL::shared_ptr<IPage>& page) {
    if (!page) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    loadAll();
    bool removed = false;
    for (uint32_t i = m_pages.size(); i-- > 0;) {
        if (m_pages[i].get() == page.get()) {
            m_pages.erase(i);
            removed = true;
        }
    }
    if (!removed) fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
    m_modified = true;
}

void CDoc::deletePageAt(uint32_t index) {
    KPL::CKPLLock l(m_lock);
    loadAll();
    if (index >= m_pages.size()) fail(KPL::KPL_ERR_OUT_OF_BOUNDS, __LINE__);
    m_pages.erase(index);
    m_modified = true;
}

void CDoc::findPageForDOMId(uint64_t domId, uint32_t& pageIndex) {
    if (domId == 0) fail(KPL::KPL_ERR_INVALID_DOMID, __LINE__);
    KPL::CKPLLock l(m_lock);
    loadAll();
    for (uint32_t i = 0; i < m_pages.size(); ++i) {
        auto* page = dynamic_cast<CPage*>(m_pages[i].get());
        if (!page) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::shared_ptr<CPageLevelMetadata> metadata = page->getPageLevelMetadata();
        for (uint64_t id : metadata->domIds) {
            if (id == domId) {
                pageIndex = i;
                return;
            }
        }
    }
    fail(KPL::KPL_ERR_TARGET_NOT_FOUND, __LINE__);
}

KPL::shared_ptr<IAnnotation> CDoc::findAnnotation(const KPL::shared_ptr<IAnnotationReference>& reference,
                                                  uint32_t& pageIndex) {
    if (!reference) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    loadAll();
    for (uint32_t i = 0; i < m_pages.size(); ++i) {
        pageIndex = i;
        auto* page = dynamic_cast<CPage*>(m_pages[i].get());
        if (!page) continue;
        KPL::shared_ptr<CPageLevelMetadata> metadata = page->getPageLevelMetadata();
        for (const KPL::shared_ptr<IAnnotation>& annotation : metadata->annotations) {
            if (!annotation) continue;
            if (annotation->getReference()->equals(reference)) return annotation;
        }
    }
    fail(KPL::KPL_ERR_ANNOTATION_NOT_FOUND, __LINE__);
}

KPL::shared_ptr<IAnnotation> CDoc::findAnnotation(const KPL::shared_ptr<IAnnotationReference>& reference) {
    uint32_t ignored = 0;
    return findAnnotation(reference, ignored);
}

KPL::shared_ptr<KPL::IDOMJobTk> CDoc::getJobTicket() {
    KPL::CKPLLock l(m_lock);
    return editable()->jobTicket;
}

void CDoc::setJobTicket(const KPL::shared_ptr<KPL::IDOMJobTk>& ticket) {
    KPL::CKPLLock l(m_lock);
    editable()->jobTicket = ticket;
}

KPL::CKPLVector<KPL::shared_ptr<IOutputIntent>, 1> CDoc::getOutputIntents() {
    KPL::CKPLLock l(m_lock);
    return editable()->outputIntents;
}

KPL::shared_ptr<IOptionalContent> CDoc::getOptionalContent() {
    KPL::CKPLLock l(m_lock);
    return editable()->optionalContent;
}

void CDoc::setOptionalContent(const KPL::shared_ptr<IOptionalContent>& optionalContent) {
    KPL::CKPLLock l(m_lock);
    editable()->optionalContent = optionalContent;
}

KPL::shared_ptr<IStructure> CDoc::getStructure() {
    KPL::CKPLLock l(m_lock);
    return editable()->structure;
}

void CDoc::setStructure(const KPL::shared_ptr<IStructure>& structure) {
    KPL::CKPLLock l(m_lock);
    editable()->structure = structure;
}

KPL::shared_ptr<KPL::IDOMOutline> CDoc::getOutline() {
    KPL::CKPLLock l(m_lock);
    return editable()->outline;
}

void CDoc::setOutline(const KPL::shared_ptr<KPL::IDOMOutline>& outline) {
    KPL::CKPLLock l(m_lock);
    editable()->outline = outline;
}

KPL::shared_ptr<IForm> CDoc::getForm() {
    KPL::CKPLLock l(m_lock);
    return editable()->form;
}

void CDoc::setForm(const KPL::shared_ptr<IForm>& form) {
    KPL::CKPLLock l(m_lock);
    editable()->form = form;
}

KPL::CKPLVector<KPL::shared_ptr<KPL::IFileSpecAsEmbeddedData>, 1> CDoc::getEmbeddedFiles() {
    KPL::CKPLLock l(m_lock);
    const KPL::shared_ptr<CDocumentLevelMetadata>& c = current();
    if (!c->embeddedFiles) return {};
    return c->embeddedFiles->getEmbeddedFiles();
}

void CDoc::addEmbeddedFile(const KPL::shared_ptr<KPL::IFileSpecAsEmbeddedData>& file) {
    KPL::CKPLLock l(m_lock);
    const KPL::shared_ptr<CDocumentLevelMetadata>& m = editable();
    if (!m->embeddedFiles) m->embeddedFiles = IEmbeddedFiles::create(m_root);
    m->embeddedFiles->addEmbeddedFile(file);
}

KPL::CKPLVector<KPL::shared_ptr<INamedDestination>, 1> CDoc::getNamedDestinations() {
    KPL::CKPLLock l(m_lock);
    return current()->namedDestinations;
}

void CDoc::addNamedDestination(const KPL::shared_ptr<INamedDestination>& destination) {
    if (!destination) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    KPL::CKPLVector<KPL::shared_ptr<INamedDestination>, 1>& all = editable()->namedDestinations;
    for (KPL::shared_ptr<INamedDestination>& entry : all) {
        if (sameName(entry, destination)) {
            entry = destination;
            return;
        }
    }
    all.push_back(destination);
}

void CDoc::setNamedDestinations(const KPL::CKPLVector<KPL::shared_ptr<INamedDestination>, 1>& destinations) {
    KPL::CKPLLock l(m_lock);
    editable()->namedDestinations = destinations;
}

KPL::shared_ptr<IThreads> CDoc::getThreads() {
    KPL::CKPLLock l(m_lock);
    return current()->threads;
}

KPL::shared_ptr<IDocument> CDoc::clone() {
    KPL::CKPLLock l(m_lock);
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    loadAll();
    bool pagesEdited = false;
    for (const KPL::shared_ptr<IPage>& page : m_pages)
        if (page && page->isEdited()) pagesEdited = true;
    KPL::shared_ptr<CDoc> copy = KPL::makeObject<CDoc>();
    if (!m_modified && m_source && !pagesEdited) {
        copy->init(m_root, m_progressMonitor, m_source, m_index, m_editable ? m_editable->copy() : nullptr);
        return copy;
    }
    KPL::CKPLVector<KPL::shared_ptr<IPage>, 1> pages;
    for (const KPL::shared_ptr<IPage>& page : m_pages) {
        if (!page) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        pages.push_back(page->clone());
    }
    copy->initFromPages(m_root, m_progressMonitor, current()->copy(), pages);
    return copy;
}

KPL::shared_ptr<IPDFObject> CDoc::resolveReference(const KPL::shared_ptr<IPDFObject>& reference,
                                                   KPL::shared_ptr<IPDFObjectStore>& storeOut) {
    if (!reference) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    KPL::shared_ptr<IPDFObjectStore> own = getObjectStore();
    if (own->contains(reference)) {
        storeOut = own;
        return own->resolve(reference);
    }
    for (const KPL::shared_ptr<IPage>& p : m_pages) {
        auto* page = dynamic_cast<CPage*>(p.get());
        if (!page) continue;
        KPL::shared_ptr<IPDFObjectStore> store = page->getPageLevelMetadata()->objectStore;
        if (store && store->contains(reference)) {
            storeOut = store;
            return store->resolve(reference);
        }
    }
    return nullptr;
}

KPL::shared_ptr<IPDFObjectStore> CDoc::getObjectStore() {
    KPL::CKPLLock l(m_lock);
    const KPL::shared_ptr<CDocumentLevelMetadata>& m = editable();
    if (!m->objectStore) m->objectStore = createStoreWithEmptyRoot(m_root);
    return m->objectStore;
}

KPL::shared_ptr<IPDFObject> CDoc::getPDFObject(const KPL::shared_ptr<IPDFReference>& reference) {
    KPL::CKPLLock l(m_lock);
    return m_source ? m_source->getPDFObject(reference) : nullptr;
}

KPL::shared_ptr<IPDFObject> CDoc::getTrailer() {
    KPL::CKPLLock l(m_lock);
    return m_source ? m_source->getTrailer() : nullptr;
}

}  // namespace TulnOrvo
