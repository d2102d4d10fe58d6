// The document: pages made from the source on first request, document-level
// metadata read from the source on first need and copied on first change.
#include "doc.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "domclassids.h"
#include "kplerror.h"
#include "kplplatform.h"
#include "objectstore.h"
#include "page.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\doc";

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

[[noreturn]] void failNoSource(int line) {
    KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, line, "Internal Error: Incomplete IDocument has no source");
}

// A new UUID as 36 lower-case characters, the bytes in memory order.
KPL::KPLSysString uuidText() {
    unsigned char b[16] = {};
    if (kplCreateUuid(b) != 0) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    char text[40];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return KPL::KPLSysString(text);
}

// The widget annotations of a page, in page order.
KPL::CKPLVector<KPL::shared_ptr<IWidgetAnnotation>, 1> widgetsOf(const KPL::shared_ptr<IPage>& page) {
    auto* impl = dynamic_cast<CPage*>(page.get());
    if (!impl) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::CKPLVector<KPL::shared_ptr<IWidgetAnnotation>, 1> widgets;
    for (const KPL::shared_ptr<IAnnotation>& annotation : impl->getPageLevelMetadata()->annotations)
        if (auto widget = KPL::dynamicCast<IWidgetAnnotation>(annotation)) widgets.push_back(widget);
    return widgets;
}

// The DOM id an internal target names (the user value of the node it points at).
uint64_t internalTargetId(const KPL::IDOMInternalTarget& target) {
    return uint64_t(reinterpret_cast<uintptr_t>(target.getTarget()));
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

uint64_t CDoc::getSourceIdentity() {
    KPL::CKPLLock l(m_lock);
    return m_source ? m_source->getUniqueId() : 0;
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

KPL::shared_ptr<CDocumentLevelMetadata> CDoc::getDocumentLevelMetadata() {
    KPL::CKPLLock l(m_lock);
    return current();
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
    if (sourceDocument && sourceDocument.get() != this) {
        updateOutlineAfterInsert(index, sourceDocument);
        // The source document's groups come along: a copy of its optional
        // content when this document has none, else each group this one does
        // not hold (the same PDF object) with its state there.
        KPL::shared_ptr<IOptionalContent> theirs = sourceDocument->getOptionalContent();
        if (theirs) {
            const KPL::shared_ptr<IOptionalContent> mine = editable()->optionalContent;
            if (!mine) {
                m_editable->optionalContent = theirs->clone();
            } else if (mine.get() != theirs.get()) {
                for (const KPL::shared_ptr<IOptionalContentGroup>& g : theirs->getGroups())
                    if (g && !mine->hasGroup(g->getReference())) mine->importGroup(g, sourceDocument);
            }
        }
    }
    updateFormAfterInsert(index, sourceDocument);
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
    updateFormBeforeRemove(page);
}

void CDoc::deletePageAt(uint32_t index) {
    KPL::CKPLLock l(m_lock);
    loadAll();
    if (index >= m_pages.size()) fail(KPL::KPL_ERR_OUT_OF_BOUNDS, __LINE__);
    updateFormBeforeRemove(m_pages[index]);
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
        for (uint64_t id : page->getDOMIds()) {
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

// --- Form update ---------------------------------------------------------------------------------

void CDoc::updateFormAfterInsert(uint32_t index, const KPL::shared_ptr<IDocument>& sourceDocument) {
    KPL::CKPLLock l(m_lock);
    if (index >= m_pages.size()) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const KPL::CKPLVector<KPL::shared_ptr<IWidgetAnnotation>, 1> widgets = widgetsOf(m_pages[index]);
    if (widgets.empty()) return;
    const KPL::shared_ptr<CDocumentLevelMetadata>& m = editable();
    if (!m->form) m->form = IForm::create(m_root);
    const KPL::shared_ptr<IForm> form = m->form;
    KPL::shared_ptr<IForm> sourceForm;
    if (auto* source = dynamic_cast<CDoc*>(sourceDocument.get())) sourceForm = source->getForm();

    for (const KPL::shared_ptr<IWidgetAnnotation>& widget : widgets) {
        if (form->containsWidget(widget)) fail(KPL::KPL_ERR_DUPLICATE_WIDGET, __LINE__);
        KPL::CKPLVector<KPL::shared_ptr<IFormField>, 1> path;
        if (sourceForm && sourceForm->containsWidget(widget)) path = sourceForm->getWidgetFieldChain(widget);
        if (path.empty()) {
            form->addWidget(widget);
            continue;
        }
        KPL::shared_ptr<IFormField> parent;
        for (const KPL::shared_ptr<IFormField>& field : path) {
            if (!field) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            const KPL::CKPLVector<KPL::shared_ptr<IFormField>, 1> candidates =
                parent ? parent->getKids() : form->getFields();
            KPL::shared_ptr<IFormField> match;
            const uint64_t identity = field->getUniqueId();
            for (const KPL::shared_ptr<IFormField>& candidate : candidates) {
                if (candidate && candidate->getUniqueId() == identity) {
                    match = candidate;
                    break;
                }
            }
            if (!match) {
                KPL::shared_ptr<IFormField> copy = field->clone();
                if (!copy) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
                copy->clearWidgets();
                copy->clearKids();
                if (parent) {
                    parent->addKid(copy);
                } else {
                    const KPL::KPLSysString name = copy->getPartialName();
                    if (!name.empty()) {
                        for (const KPL::shared_ptr<IFormField>& candidate : candidates) {
                            if (candidate && std::string_view(candidate->getPartialName()) == std::string_view(name)) {
                                KPL::reportWarningMessage("TulnOrvo::CDoc::updateFormAfterInsert",
                                                          "Duplicate partial name found; replacing.");
                                copy->setPartialName(uuidText());
                                break;
                            }
                        }
                    }
                    form->addField(copy);
                }
                match = copy;
            }
            parent = match;
        }
        parent->addWidget(widget);
    }
}

void CDoc::updateFormBeforeRemove(const KPL::shared_ptr<IPage>& page) {
    KPL::CKPLLock l(m_lock);
    if (!current()->form) return;
    const KPL::CKPLVector<KPL::shared_ptr<IWidgetAnnotation>, 1> widgets = widgetsOf(page);
    const KPL::shared_ptr<IForm> form = editable()->form;
    for (const KPL::shared_ptr<IWidgetAnnotation>& widget : widgets) {
        // A widget the form never held (a page added before the form was set) has nothing to leave.
        if (!form->containsWidget(widget)) continue;
        const KPL::CKPLVector<KPL::shared_ptr<IFormField>, 1> path = form->getWidgetFieldChain(widget);
        if (!path.empty() && path[path.size() - 1])
            path[path.size() - 1]->removeWidget(widget);
        else
            form->removeWidget(widget);
    }
}

// --- Outline merge -------------------------------------------------------------------------------

void CDoc::updateOutlineAfterInsert(uint32_t index, const KPL::shared_ptr<IDocument>& sourceDocument) {
    KPL::CKPLLock l(m_lock);
    if (!sourceDocument || index >= m_pages.size()) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (sourceDocument.get() == this) return;
    const KPL::shared_ptr<KPL::IDOMOutline> theirs = sourceDocument->getOutline();
    if (!theirs) return;
    auto* page = dynamic_cast<CPage*>(m_pages[index].get());
    if (!page) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    InsertedPage inserted{index, page->getPageId(), page->getDOMIds()};
    const KPL::shared_ptr<CDocumentLevelMetadata>& m = editable();
    if (!m->outline) {
        KPL::shared_ptr<KPL::IDOMOutline> outline =
            KPL::createInstance<KPL::IDOMOutline>(m_root.get(), KPL::DOMClassID::CDOMOutline);
        if (!outline || !outline->setLanguage(u"und")) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
        m->outline = outline;
    }
    const KPL::shared_ptr<KPL::IDOMOutlineTree> tree = theirs->getTree();
    if (!tree) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<KPL::IDOMOutlineTreeNode> root = tree->getRoot();
    if (!root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    walkSourceOutline(root, inserted);
}

void CDoc::walkSourceOutline(const KPL::shared_ptr<KPL::IDOMOutlineTreeNode>& root, const InsertedPage& page) {
    // Depth first, parent before children, on an explicit stack: a deeply
    // nested outline from a file costs heap, not call stack.
    struct Frame {
        KPL::shared_ptr<KPL::IDOMOutlineTreeNode> node;
        uint32_t next;
    };
    std::vector<Frame> frames;
    OutlineEntries ancestors;
    const auto enter = [&](const KPL::shared_ptr<KPL::IDOMOutlineTreeNode>& node) {
        if (!node) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::shared_ptr<KPL::IDOMOutlineEntry> entry;
        if (!node->getValue(entry)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (entry) {
            KPL::shared_ptr<KPL::IDOMTarget> target;
            if (!entry->getTarget(target)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            bool onPage = false;
            if (target && target->getTargetType() == KPL::eDOMTargetInternal) {
                auto internal = KPL::objectCast<KPL::IDOMInternalTarget>(target);
                if (!internal) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
                const uint64_t id = internalTargetId(*internal);
                for (uint64_t own : page.domIds)
                    if (own == id) onPage = true;
            } else if (target && target->getTargetType() == KPL::eDOMTargetPageRect) {
                auto rect = KPL::objectCast<KPL::IDOMPageRectTarget>(target);
                if (!rect) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
                onPage = rect->getPage() == page.pageId;
            }
            if (onPage) copyEntryPath(entry, ancestors, page.index);
        } else if (!ancestors.empty()) {
            fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        }
        ancestors.push_back(entry);
        frames.push_back({node, 0});
    };
    enter(root);
    while (!frames.empty()) {
        Frame& top = frames.back();
        if (top.next < top.node->getChildCount()) {
            const KPL::shared_ptr<KPL::IDOMOutlineTreeNode> child = top.node->getChild(top.next++);
            enter(child);
        } else {
            frames.pop_back();
            ancestors.erase(ancestors.size() - 1);
        }
    }
}

void CDoc::copyEntryPath(const KPL::shared_ptr<KPL::IDOMOutlineEntry>& entry, const OutlineEntries& ancestors,
                         uint32_t index) {
    if (!entry || index >= m_pages.size()) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const KPL::shared_ptr<KPL::IDOMOutline>& outline = editable()->outline;
    if (!outline) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<KPL::IDOMOutlineTree> tree = outline->getTree();
    if (!tree) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<KPL::IDOMOutlineTreeNode> current = tree->getRoot();
    if (!current) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<KPL::IDOMTarget> entryTarget;
    if (!entry->getTarget(entryTarget)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);

    const uint32_t length = ancestors.size() + 1;
    for (uint32_t k = 0; k < length; ++k) {
        const KPL::shared_ptr<KPL::IDOMOutlineEntry>& element = k + 1 < length ? ancestors[k] : entry;
        if (!element) {
            KPL::shared_ptr<KPL::IDOMOutlineEntry> own;
            if (k != 0 || !current->getValue(own) || own) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            continue;
        }
        std::u16string description;
        if (!element->getDescription(description)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const bool last = k + 1 == length;
        KPL::shared_ptr<KPL::IDOMOutlineTreeNode> match;
        const uint32_t count = current->getChildCount();
        for (uint32_t c = 0; c < count && !match; ++c) {
            const KPL::shared_ptr<KPL::IDOMOutlineTreeNode> child = current->getChild(c);
            KPL::shared_ptr<KPL::IDOMOutlineEntry> childEntry;
            std::u16string childDescription;
            if (!child || !child->getValue(childEntry) || !childEntry || !childEntry->getDescription(childDescription))
                fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            if (childDescription != description) continue;
            if (!last) {
                match = child;
                break;
            }
            KPL::shared_ptr<KPL::IDOMTarget> childTarget;
            if (!childEntry->getTarget(childTarget)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            if (!childTarget || targetsEqual(childTarget, entryTarget)) {
                child->setValue(entry);
                match = child;
            }
        }
        if (!match) {
            match = KPL::createInstance<KPL::IDOMOutlineTreeNode>(m_root.get(), KPL::DOMClassID::CDOMOutlineTreeNode);
            if (!match) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            match->setValue(element);
            uint32_t before = count;
            for (uint32_t c = 0; c < count; ++c) {
                if (index < firstPageIndex(current->getChild(c))) {
                    before = c;
                    break;
                }
            }
            const bool placed = before < count ? current->insertChild(before, match) : current->appendChild(match);
            if (!placed) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        }
        current = match;
    }
}

uint32_t CDoc::firstPageIndex(const KPL::shared_ptr<KPL::IDOMOutlineTreeNode>& start) {
    constexpr uint32_t kNone = UINT32_MAX;
    // Pre-order on an explicit stack: the node first, then its children in order.
    std::vector<KPL::shared_ptr<KPL::IDOMOutlineTreeNode>> stack;
    stack.push_back(start);
    while (!stack.empty()) {
        const KPL::shared_ptr<KPL::IDOMOutlineTreeNode> node = std::move(stack.back());
        stack.pop_back();
        if (!node) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::shared_ptr<KPL::IDOMOutlineEntry> entry;
        if (!node->getValue(entry)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::shared_ptr<KPL::IDOMTarget> target;
        if (entry && !entry->getTarget(target)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (target && target->getTargetType() == KPL::eDOMTargetInternal) {
            auto internal = KPL::objectCast<KPL::IDOMInternalTarget>(target);
            if (!internal) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            uint32_t found = kNone;
            findPageForDOMId(internalTargetId(*internal), found);
            return found;
        }
        if (target && target->getTargetType() == KPL::eDOMTargetPageRect) {
            auto rect = KPL::objectCast<KPL::IDOMPageRectTarget>(target);
            if (!rect) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            for (uint32_t i = 0; i < m_pages.size(); ++i)
                if (m_pages[i] && m_pages[i]->getPageId() == rect->getPage()) return i;
        }
        for (uint32_t c = node->getChildCount(); c-- > 0;) stack.push_back(node->getChild(c));
    }
    return kNone;
}

bool CDoc::targetsEqual(const KPL::shared_ptr<KPL::IDOMTarget>& a, const KPL::shared_ptr<KPL::IDOMTarget>& b) {
    if (!a || !b) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (a->getTargetType() != b->getTargetType()) return false;
    if (a->getTargetType() == KPL::eDOMTargetInternal) {
        auto x = KPL::objectCast<KPL::IDOMInternalTarget>(a);
        auto y = KPL::objectCast<KPL::IDOMInternalTarget>(b);
        return x && y && internalTargetId(*x) == internalTargetId(*y);
    }
    if (a->getTargetType() == KPL::eDOMTargetPageRect) {
        auto x = KPL::objectCast<KPL::IDOMPageRectTarget>(a);
        auto y = KPL::objectCast<KPL::IDOMPageRectTarget>(b);
        if (!x || !y) return false;
        const auto same = [](const KPL::DOMOptionalValue& p, const KPL::DOMOptionalValue& q) {
            return p.unset == q.unset && (p.unset || p.value == q.value);
        };
        return x->getPage() == y->getPage() && x->getFitKind() == y->getFitKind() && x->getZoom() == y->getZoom() &&
               same(x->getLeft(), y->getLeft()) && same(x->getTop(), y->getTop()) &&
               same(x->getRight(), y->getRight()) && same(x->getBottom(), y->getBottom());
    }
    return false;
}

}  // namespace TulnOrvo
