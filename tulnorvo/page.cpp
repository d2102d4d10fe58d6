// The page: content life cycle, page-level metadata and its private copy, clones.
#include "page.h"

#include <cmath>

#include "domclassids.h"
#include "kplerror.h"
#include "objectstore.h"
#include "tulnorvoimpl.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\page";
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

bool integerRotate(const KPL::IDOMFixedPage& content, int32_t& rotate) {
    KPL::PValue v;
    if (!content.getProperty("Rotate", v) || v.getTag() != KPL::PValue::kInt) return false;
    rotate = v.getInt();
    return true;
}

bool sameBox(const KPL::RectTmpl<double>& a, const KPL::RectTmpl<double>& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

bool sameBoxes(const PageBoxes& a, const PageBoxes& b) {
    return sameBox(a.mediaBox, b.mediaBox) && sameBox(a.cropBox, b.cropBox) && sameBox(a.bleedBox, b.bleedBox) &&
           sameBox(a.trimBox, b.trimBox) && sameBox(a.artBox, b.artBox) && a.rotate == b.rotate &&
           a.userUnit == b.userUnit;
}

}  // namespace

// --- Page-level metadata -----------------------------------------------------------------------

KPL::shared_ptr<CPageLevelMetadata> IPageLevelMetadata::create(const KPL::shared_ptr<ITulnOrvo>& root) {
    if (!root) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CPageLevelMetadata> m = KPL::makeObject<CPageLevelMetadata>();
    m->root = root;
    return m;
}

KPL::shared_ptr<CPageLevelMetadata> CPageLevelMetadata::clone() const {
    if (!root) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CPageLevelMetadata> c = IPageLevelMetadata::create(root);
    c->boxes = boxes;
    if (jobTicket) c->jobTicket = KPL::cloneAs<KPL::IDOMJobTk>(jobTicket, root.get());
    c->pageLabel = pageLabel;
    for (const auto& a : annotations) c->annotations.push_back(a ? a->clone() : a);
    if (objectStore) c->objectStore = objectStore->clone();
    c->domIds = domIds;
    for (const auto& o : outputIntents) c->outputIntents.push_back(o ? o->clone() : o);
    c->pageId = pageId;
    return c;
}

// --- Creation and binding ----------------------------------------------------------------------

CPage::CPage() = default;

CPage::~CPage() {
    // Out of the root's reach before anything goes.
    if (m_registered)
        if (CTulnOrvo* root = rootImpl()) root->unregisterPage(this);
    m_privateMetadata.reset();
    m_metadata.reset();
    m_catalog.reset();
    m_raster.reset();
    m_content.reset();
    m_source.reset();
    m_root.reset();
}

CTulnOrvo* CPage::rootImpl() const { return dynamic_cast<CTulnOrvo*>(m_root.get()); }

KPL::shared_ptr<IPage> IPage::create(const KPL::shared_ptr<ITulnOrvo>& root) {
    KPL::shared_ptr<CPage> page = KPL::makeObject<CPage>();
    page->initEmpty(root);
    return page;
}

void CPage::makeCatalog() {
    m_catalog = KPL::createInstance<KPL::IDOMCatalog>(m_root.get(), KPL::DOMClassID::CDOMCatalog);
    if (!m_catalog) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
}

void CPage::initEmpty(const KPL::shared_ptr<ITulnOrvo>& root) {
    KPL::CKPLLock l(m_lock);
    if (!root || !dynamic_cast<CTulnOrvo*>(root.get())) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_root = root;
    m_content = KPL::createInstance<KPL::IDOMFixedPage>(root.get(), KPL::DOMClassID::CDOMFixedPage);
    if (!m_content) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_source.reset();
    m_edited = true;
    m_metadataStale.store(false);
    makeCatalog();
    m_metadata = IPageLevelMetadata::create(root);
    m_privateMetadata.reset();
    getWritablePageLevelMetadata()->pageId = KPL::generateUniqueID();
}

void CPage::initWithContent(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<KPL::IDOMFixedPage>& content) {
    KPL::CKPLLock l(m_lock);
    if (!root || !content || !dynamic_cast<CTulnOrvo*>(root.get())) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_root = root;
    m_source.reset();
    m_content = content;
    m_raster.reset();
    m_metadata.reset();
    m_privateMetadata.reset();
    m_edited = true;
    m_metadataStale.store(false);
    makeCatalog();
}

void CPage::initFromSource(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<ISource>& source,
                           uint32_t documentIndex, uint32_t pageIndex) {
    CTulnOrvo* impl = dynamic_cast<CTulnOrvo*>(root.get());
    if (!root || !source || !impl) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_root = root;
    m_source = source;
    m_documentIndex = documentIndex;
    m_pageIndex = pageIndex;
    m_content.reset();
    m_raster.reset();
    m_catalog = source->getCatalog();
    if (!m_registered) {
        impl->registerPage(this);
        m_registered = true;
    }
}

// --- Metadata ------------------------------------------------------------------------------------

void CPage::checkMetadataPointers() const {
    if (m_privateMetadata && m_privateMetadata.get() != m_metadata.get())
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__,
                                      "Internal error - Unmatched page metadata pointers");
}

KPL::shared_ptr<CPageLevelMetadata> CPage::getPageLevelMetadata() {
    KPL::CKPLLock l(m_lock);
    checkMetadataPointers();
    if (!m_metadata) {
        if (!m_source) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        m_metadata = m_source->getPageLevelMetadata(m_documentIndex, m_pageIndex);
        if (!m_metadata) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
    if (!m_edited) return m_metadata;
    if (!m_content) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const PageBoxes& b = m_metadata->boxes;
    int32_t rotate = 0;
    const bool hasRotate = integerRotate(*m_content, rotate);
    const bool agrees = std::fabs(m_content->getWidth() - b.mediaBox.width * 96.0 / 72.0) <= 0.001 &&
                        std::fabs(m_content->getHeight() - b.mediaBox.height * 96.0 / 72.0) <= 0.001 &&
                        sameBox(m_content->getCropBox(), b.cropBox) && sameBox(m_content->getTrimBox(), b.trimBox) &&
                        sameBox(m_content->getBleedBox(), b.bleedBox) &&
                        sameBox(m_content->getContentBox(), b.artBox) && (!hasRotate || rotate == b.rotate) &&
                        m_content->getJobTicket().get() == m_metadata->jobTicket.get();
    if (agrees) return m_metadata;
    if (!m_privateMetadata) {
        m_privateMetadata = m_metadata->clone();
        m_metadata = m_privateMetadata;
    }
    PageBoxes& p = m_privateMetadata->boxes;
    p.mediaBox.width = m_content->getWidth() * 72.0 / 96.0;
    p.mediaBox.height = m_content->getHeight() * 72.0 / 96.0;
    if (hasRotate) p.rotate = rotate;
    p.cropBox = m_content->getCropBox();
    p.bleedBox = m_content->getBleedBox();
    p.trimBox = m_content->getTrimBox();
    p.artBox = m_content->getContentBox();
    m_privateMetadata->jobTicket = m_content->getJobTicket();
    return m_privateMetadata;
}

KPL::shared_ptr<CPageLevelMetadata> CPage::getWritablePageLevelMetadata() {
    KPL::CKPLLock l(m_lock);
    checkMetadataPointers();
    if (!m_privateMetadata || m_metadataStale.load()) {
        KPL::shared_ptr<CPageLevelMetadata> current = getPageLevelMetadata();
        m_privateMetadata = current->clone();
        m_metadata = m_privateMetadata;
        m_metadataStale.store(false);
    }
    return m_privateMetadata;
}

KPL::shared_ptr<IPDFFarReference> CPage::getPageReference() {
    KPL::CKPLLock l(m_lock);
    const KPL::shared_ptr<CPageLevelMetadata> current = m_source || m_metadata ? getPageLevelMetadata() : nullptr;
    auto* held = current ? dynamic_cast<CObjectStore*>(current->objectStore.get()) : nullptr;
    if (held && held->hasRoot()) return held->getRootReference();
    if (current && current->objectStore && !held) return current->objectStore->getRootReference();
    const KPL::shared_ptr<CPageLevelMetadata> own = getWritablePageLevelMetadata();
    const KPL::shared_ptr<CObjectStore> store =
        KPL::makeObject<CObjectStore>(static_cast<KPL::IKPLClassFactory*>(m_root.get()), KPL::generateUniqueID());
    KPL::shared_ptr<IPDFReference> reference;
    store->reserveReference(reference);
    store->setRoot(IPDFDictionary::create(static_cast<KPL::IKPLClassFactory*>(m_root.get()), 0), reference);
    own->objectStore = store;
    return store->getRootReference();
}

uint32_t CPage::getDocumentIndex() {
    KPL::CKPLLock l(m_lock);
    if (!m_source) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_documentIndex;
}

uint32_t CPage::getPageIndex() {
    KPL::CKPLLock l(m_lock);
    if (!m_source) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_pageIndex;
}

uint64_t CPage::getSourceIdentity() {
    KPL::CKPLLock l(m_lock);
    return m_source ? m_source->getUniqueId() : 0;
}

KPL::shared_ptr<KPL::IDOMCatalog> CPage::getCatalog() {
    KPL::CKPLLock l(m_lock);
    return m_catalog;
}

// --- Content -----------------------------------------------------------------------------------

KPL::shared_ptr<KPL::IDOMFixedPage> CPage::getContent() {
    KPL::CKPLLock l(m_lock);
    checkMetadataPointers();
    if (m_content) return m_content;
    if (!m_source) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<KPL::IDOMFixedPage> content = m_source->getFixedPage(m_documentIndex, m_pageIndex);
    if (!content) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_content = content;
    if (m_metadata) {
        // Changes made before the content came are carried into it.
        int32_t rotate = 0;
        const int32_t pageRotate = getPageBoxes().rotate;
        if (integerRotate(*content, rotate) && rotate != pageRotate)
            content->setProperty("Rotate", KPL::PValue(pageRotate));
        if (content->getJobTicket().get() != m_metadata->jobTicket.get()) content->setJobTicket(m_metadata->jobTicket);
    }
    if (m_privateMetadata) {
        PageBoxes source;
        m_source->getPageBoxes(m_documentIndex, m_pageIndex, source);
        const KPL::RectTmpl<double>& s = source.mediaBox;
        const KPL::RectTmpl<double>& n = m_privateMetadata->boxes.mediaBox;
        if (!sameBox(s, n))
            updateContentForMediaBoxChange((s.x - n.x) * 96.0 / 72.0, ((n.y + n.height) - (s.y + s.height)) * 96.0 / 72.0,
                                           n.width * 96.0 / 72.0, n.height * 96.0 / 72.0);
    }
    return m_content;
}

KPL::shared_ptr<KPL::IDOMFixedPage> CPage::edit() {
    KPL::CKPLLock l(m_lock);
    const bool wasEdited = m_edited;
    m_edited = true;
    KPL::shared_ptr<KPL::IDOMFixedPage> content = getContent();
    if (!wasEdited) content->clearCompletedRecursive();
    return content;
}

void CPage::setContent(const KPL::shared_ptr<KPL::IDOMFixedPage>& content) {
    KPL::shared_ptr<KPL::IDOMFixedPage> old;
    KPL::CKPLLock l(m_lock);
    m_edited = true;
    old = std::move(m_content);
    m_content = content;
}

void CPage::releaseContent() {
    KPL::CKPLLock l(m_lock);
    if (m_source && !m_edited) m_content.reset();
    if (m_raster) {
        m_raster->releaseData();
        m_raster.reset();
    }
}

void CPage::flushContent() {
    KPL::CKPLLock l(m_lock);
    if (!m_edited && m_source) m_content.reset();
}

bool CPage::isLoaded() {
    KPL::CKPLLock l(m_lock);
    return m_content || m_raster;
}

bool CPage::isEdited() {
    KPL::CKPLLock l(m_lock);
    return m_edited;
}

void CPage::revert() {
    KPL::CKPLLock l(m_lock);
    checkMetadataPointers();
    if (!m_source) fail(KPL::KPL_ERR_PAGE_REVERT, __LINE__);
    if (m_edited) {
        m_content.reset();
        m_raster.reset();
        m_edited = false;
    } else if (m_privateMetadata) {
        PageBoxes source;
        m_source->getPageBoxes(m_documentIndex, m_pageIndex, source);
        if (!sameBoxes(source, m_privateMetadata->boxes)) {
            m_content.reset();
            m_raster.reset();
        }
    } else {
        return;
    }
    if (m_privateMetadata) {
        KPL::shared_ptr<CPageLevelMetadata> fresh = m_source->getPageLevelMetadata(m_documentIndex, m_pageIndex);
        m_privateMetadata.reset();
        m_metadata = fresh;
    }
}

KPL::shared_ptr<IPage> CPage::clone() {
    // What the copy needs is taken under the lock; the copy is bound outside it,
    // because binding a page to a source registers it with the root, whose
    // flush may be waiting for this page's lock.
    KPL::shared_ptr<ITulnOrvo> root;
    KPL::shared_ptr<ISource> source;
    uint32_t documentIndex = 0, pageIndex = 0;
    KPL::shared_ptr<KPL::IDOMFixedPage> content;
    bool edited = false;
    KPL::shared_ptr<CPageLevelMetadata> metadata;
    {
        KPL::CKPLLock l(m_lock);
        if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        root = m_root;
        source = m_source;
        documentIndex = m_documentIndex;
        pageIndex = m_pageIndex;
        edited = m_edited;
        if (m_content) {
            content = KPL::objectCast<KPL::IDOMFixedPage>(m_content->cloneDeep(root.get()));
            if (!content) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        }
        checkMetadataPointers();
        if (m_metadata && (!m_source || m_privateMetadata)) {
            metadata = getPageLevelMetadata()->clone();
            if (!metadata) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        }
    }
    KPL::shared_ptr<CPage> copy = KPL::makeObject<CPage>();
    if (source) {
        copy->initFromSource(root, source, documentIndex, pageIndex);
        if (content) {
            if (edited) {
                copy->setContent(content);
            } else {
                KPL::CKPLLock l(copy->m_lock);
                copy->m_content = content;
            }
        }
    } else if (content) {
        copy->initWithContent(root, content);
    } else {
        copy->initEmpty(root);
    }
    if (metadata) {
        KPL::CKPLLock l(copy->m_lock);
        copy->m_metadata = metadata;
        copy->m_privateMetadata = metadata;
    }
    return copy;
}

}  // namespace TulnOrvo
