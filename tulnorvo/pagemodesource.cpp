// The page-mode source: documents and pages asked of a producer filter by
// request messages, and their metadata made from what the producer delivers.
#include "pagemodesource.h"

#include <mutex>

#include "domclassids.h"
#include "domjobtk.h"
#include "kplerror.h"
#include "metadatastoreobjectsource.h"
#include "metadataunpackers.h"
#include "pdfmetadatastorage.h"
#include "tulndocmetadata.h"
#include "tulnorvoimpl.h"
#include "tulnpage.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pagemodesource";

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

KPL::shared_ptr<KPL::IDOMJobTk> copyTicket(const KPL::shared_ptr<KPL::IDOMJobTk>& ticket, ITulnOrvo* root,
                                            int line) {
    KPL::shared_ptr<KPL::IDOMJobTk> copy = KPL::cloneJobTicket(ticket, root);
    if (!copy) fail(KPL::KPL_ERR_UNDEFINED, line);
    return copy;
}

}  // namespace

CPageModeSource::CPageModeSource() : m_uniqueId(KPL::generateUniqueID()) {}

CPageModeSource::~CPageModeSource() {
    // No producer work outlives the source.
    if (m_job) {
        m_job->abort();
        while (m_job->wait(100) == KPL::IJob::kRunning) {
        }
    }
}

void CPageModeSource::attach(const KPL::shared_ptr<ITulnOrvo>& root,
                             const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    KPL::CKPLLock l(m_lock);
    if (!root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_root = root;
    m_progressMonitor = progressMonitor;
    m_abort = progressMonitor ? progressMonitor->getAbort() : nullptr;
    auto* impl = dynamic_cast<CTulnOrvo*>(root.get());
    if (!impl) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_session = impl->createSession();
    m_complete = false;
}

void CPageModeSource::startPipeline(const KPL::CClassID& producer, const KPL::shared_ptr<KPL::IRCObject>& parameters,
                                    bool onDemand) {
    KPL::CKPLLock l(m_lock);
    if (!m_root || !m_session || !parameters || m_pipeline) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::IKPLClassFactory* factory = m_root.get();
    KPL::shared_ptr<KPL::IFilterPipeline> pipeline =
        KPL::createInstance<KPL::IFilterPipeline>(factory, KPL::kFilterPipelineClassID);
    if (!pipeline) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    m_pipeline = pipeline;
    pipeline->setSession(m_session);

    KPL::shared_ptr<KPL::IFilter> filter = KPL::createInstance<KPL::IFilter>(factory, producer);
    if (!filter || !filter->initialise(m_session) || !pipeline->appendFilter(filter))
        fail(KPL::KPL_ERR_UNDEFINED, __LINE__);

    auto* access = new CDOMAccessFilter(this);
    KPL::shared_ptr<KPL::IGenericFilter> stage =
        KPL::createInstance<KPL::IGenericFilter>(factory, KPL::kGenericFilterClassID);
    if (!stage || !stage->initialise(m_session)) {
        delete access;
        fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
    stage->setImplementation(access);
    if (!pipeline->appendFilter(stage)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);

    m_job = pipeline->run(parameters, nullptr);
    if (!m_job) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (!m_contentRoot) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);

    auto findSequence = [this] {
        std::unique_lock<KPL::CKPLCriticalSection> guard;
        if (m_contentLock) guard = std::unique_lock<KPL::CKPLCriticalSection>(*m_contentLock);
        for (KPL::shared_ptr<KPL::IDOMNode> child = m_contentRoot->getFirstChild(); child;
             child = child->getNextSibling()) {
            if (auto sequence = KPL::dynamicCast<KPL::IDOMDocumentSequence>(child)) {
                m_documentSequence = sequence;
                return;
            }
        }
    };
    while (!m_documentSequence) {
        const bool running = m_job->wait(10) == KPL::IJob::kRunning;
        // A sequence put in place just before the job ended still counts.
        findSequence();
        if (m_documentSequence || running) continue;
        m_job->rethrowError();
        fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
    if (!onDemand) scanAll();
}

void CPageModeSource::setContentRoot(const KPL::shared_ptr<KPL::IDOMNode>& root,
                                     KPL::CKPLCriticalSection* contentLock) {
    KPL::CKPLLock l(m_lock);
    m_contentRoot = root;
    m_contentLock = contentLock;
}

void CPageModeSource::setCatalog(const KPL::shared_ptr<KPL::IDOMCatalog>& catalog) {
    KPL::CKPLLock l(m_lock);
    m_catalog = catalog;
}

uint32_t CPageModeSource::request(uint32_t kind, uint32_t documentIndex, uint32_t pageIndex, uint32_t flag,
                                  KPL::shared_ptr<KPL::CVDXGetMessage>& message) {
    KPL::CKPLLock l(m_lock);
    if (!m_session || !m_job) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<KPL::ILiteMessageHandler> handler = m_session->getLiteMessageHandler();
    if (!handler) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::CVDXGetMessageClassParams record;
    record.documentIndex = documentIndex;
    record.pageIndex = pageIndex;
    record.flag = flag;
    record.requestKind = kind;
    message = KPL::objectCast<KPL::CVDXGetMessage>(handler->createMessage(KPL::CVDXGetMessage::kType, &record));
    if (!message) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    handler->postMessage(message.get());
    while (message->getStatus() == KPL::CVDXGetMessage::kUnanswered) {
        if (m_job->wait(1) != KPL::IJob::kRunning) {
            if (message->getStatus() != KPL::CVDXGetMessage::kUnanswered) break;
            // A producer gone while its content was asked for says why; for
            // any other question it is gone, and that is all there is to say.
            if (kind == eRequestPage) m_job->rethrowError();
            fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        }
    }
    const uint32_t status = message->getStatus();
    // A failed request raises the producer's own error, so that the part is named.
    if (status == KPL::CVDXGetMessage::kFailed && message->error) throw *message->error;
    if (status != KPL::CVDXGetMessage::kAnswered && status != KPL::CVDXGetMessage::kNotFound)
        fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return status;
}

bool CPageModeSource::scanDocumentsUpTo(uint32_t documentIndex) {
    KPL::CKPLLock l(m_lock);
    if (m_complete && documentIndex >= m_documents.size()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    while (documentIndex >= m_documents.size()) {
        const uint32_t next = m_documents.size();
        KPL::shared_ptr<KPL::CVDXGetMessage> message;
        if (request(eRequestDocument, next, 0, 0, message) == KPL::CVDXGetMessage::kNotFound) return false;
        KPL::shared_ptr<KPL::IDOMFixedDocument> document = KPL::dynamicCast<KPL::IDOMFixedDocument>(message->result);
        if (!document) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        CDocumentDetails details;
        fillDocumentDetails(details, document);
        m_documents.push_back(std::move(details));
    }
    return true;
}

bool CPageModeSource::findPage(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    if (documentIndex >= m_documents.size() || !m_documents[documentIndex].fixedDocument)
        fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    {
        CDocumentDetails& details = m_documents[documentIndex];
        if (pageIndex < details.pageKnown.size() && details.pageKnown[pageIndex]) return true;
    }
    KPL::shared_ptr<KPL::CVDXGetMessage> message;
    if (request(eRequestPageExists, documentIndex, pageIndex, 0, message) == KPL::CVDXGetMessage::kNotFound)
        return false;
    CDocumentDetails& details = m_documents[documentIndex];
    if (details.pageKnown.size() <= pageIndex) {
        details.pageKnown.resize(pageIndex + 1);
        details.pageDomIds.resize(pageIndex + 1);
    }
    details.pageKnown[pageIndex] = true;
    details.pageDomIds[pageIndex] = message->domIds;
    return true;
}

bool CPageModeSource::isComplete() {
    KPL::CKPLLock l(m_lock);
    return m_complete;
}

void CPageModeSource::scanAll() {
    KPL::CKPLLock l(m_lock);
    if (m_complete) return;
    for (uint32_t d = 0; scanDocumentsUpTo(d); ++d) {
        uint32_t pages = 0;
        while (pages < uint32_t(INT32_MAX) && findPage(d, pages)) ++pages;
        KPL::shared_ptr<KPL::IDOMFixedDocument> document = m_documents[d].fixedDocument;
        if (!document) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        document->setPageCount(int32_t(pages));
        if (d == UINT32_MAX) break;
    }
    m_complete = true;
}

bool CPageModeSource::documentExists(uint32_t documentIndex) {
    KPL::CKPLLock l(m_lock);
    if (documentIndex < m_documents.size()) return true;
    if (m_complete) return false;
    return scanDocumentsUpTo(documentIndex);
}

bool CPageModeSource::pageExists(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    if (!documentExists(documentIndex)) fail(KPL::KPL_ERR_DOCUMENT_NOT_FOUND, __LINE__);
    return findPage(documentIndex, pageIndex);
}

KPL::shared_ptr<KPL::IDOMFixedPage> CPageModeSource::fetchPage(uint32_t documentIndex, uint32_t pageIndex,
                                                               uint32_t flag) {
    KPL::CKPLLock l(m_lock);
    if (!m_root || !m_job || !m_contentRoot || !m_session) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (m_complete) {
        if (!m_documentSequence || documentIndex >= m_documents.size()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const KPL::shared_ptr<KPL::IDOMFixedDocument>& document = m_documents[documentIndex].fixedDocument;
        if (!document || pageIndex >= uint32_t(std::max<int32_t>(0, document->getPageCount())))
            fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
    }
    KPL::shared_ptr<KPL::CVDXGetMessage> message;
    if (request(eRequestPage, documentIndex, pageIndex, flag, message) == KPL::CVDXGetMessage::kNotFound)
        fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
    KPL::shared_ptr<KPL::IDOMFixedPage> page = KPL::dynamicCast<KPL::IDOMFixedPage>(message->result);
    if (!page) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return page;
}

KPL::shared_ptr<KPL::IDOMFixedPage> CPageModeSource::getFixedPage(uint32_t documentIndex, uint32_t pageIndex) {
    return fetchPage(documentIndex, pageIndex, 0);
}

KPL::shared_ptr<KPL::ISession> CPageModeSource::getSession() {
    KPL::CKPLLock l(m_lock);
    if (!m_session) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_session;
}

KPL::shared_ptr<KPL::IDOMDocumentSequence> CPageModeSource::getDocumentSequence() {
    KPL::CKPLLock l(m_lock);
    if (!m_documentSequence) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_documentSequence;
}

KPL::shared_ptr<KPL::IDOMCatalog> CPageModeSource::getCatalog() {
    KPL::CKPLLock l(m_lock);
    if (!m_catalog) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_catalog;
}

uint64_t CPageModeSource::getUniqueId() {
    KPL::CKPLLock l(m_lock);
    return m_uniqueId;
}

// --- Metadata ---------------------------------------------------------------------------------

KPL::RectTmpl<double> CPageModeSource::pdfBoxToDOM(const KPL::RectTmpl<double>& box, double h) {
    if (box.width < 0 || box.height < 0) return KPL::RectTmpl<double>(0, 0, -1, -1);
    const double scale = 96.0 / 72.0;
    return KPL::RectTmpl<double>(box.x * scale, h - (box.y + box.height) * scale, box.width * scale,
                                 box.height * scale);
}

void CPageModeSource::applyStorageBoxes(const KPL::CPDFMetadataStorage::PageEntry* record, double height,
                                        PageBoxes& boxes) {
    // Boxes in order: media, crop, bleed, trim, art; values[0] the rotation.
    double x0 = 0, y0 = 0;
    if (record) {
        const KPL::RectTmpl<double>& media = record->boxes[0];
        if (media.width >= 0 && media.height >= 0) boxes.mediaBox = media;
        x0 = media.x;
        y0 = media.y;
    }
    KPL::RectTmpl<double>* targets[4] = {&boxes.cropBox, &boxes.bleedBox, &boxes.trimBox, &boxes.artBox};
    for (int i = 0; i < 4; ++i) {
        KPL::RectTmpl<double> box = record ? record->boxes[i + 1] : KPL::RectTmpl<double>(0, 0, -1, -1);
        if (box.width >= 0 && box.height >= 0) {
            box.x -= x0;
            box.y -= y0;
        }
        *targets[i] = pdfBoxToDOM(box, height);
    }
    boxes.rotate = record ? record->values[0] : 0;
}

void CPageModeSource::fillDocumentDetails(CDocumentDetails& details,
                                          const KPL::shared_ptr<KPL::IDOMFixedDocument>& document) {
    KPL::CKPLLock l(m_lock);
    details.uniqueId = KPL::generateUniqueID();
    details.fixedDocument = document;
    details.metadata = IDocumentLevelMetadata::create(m_root);
    if (KPL::shared_ptr<KPL::IDOMJobTk> ticket = document->getJobTicket())
        details.metadata->jobTicket = copyTicket(ticket, m_root.get(), __LINE__);
    KPL::shared_ptr<KPL::IDOMOutline> outline;
    if (document->getOutline(outline) && outline) {
        KPL::shared_ptr<KPL::IKPLObject> clone;
        if (!outline->clone(clone, m_root.get())) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::shared_ptr<KPL::IDOMOutline> copy = KPL::dynamicCast<KPL::IDOMOutline>(clone);
        if (!copy) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        details.metadata->outline = copy;
    }
    // A job made from a PDF keeps its PDF objects beside the DOM: the object
    // stores, form, threads and file information a PDF input would have made
    // are rebuilt from them.
    if (KPL::shared_ptr<KPL::CPDFMetadataStorage> storage = storageOf(document)) {
        const KPL::shared_ptr<CPDFMetadataStoreObjectSource> objects =
            CPDFMetadataStoreObjectSource::create(m_root.get(), storage);
        CDocumentObjectUnpacker unpacker(m_root, m_abort, objects, m_catalog, details.uniqueId);
        details.metadata->objectStore = unpacker.objectStore;
        details.metadata->form = makeDocumentForm(m_root, unpacker);
        if (unpacker.threadsStore && unpacker.threadsStore->hasRoot())
            details.metadata->threads = IThreads::create(unpacker.threadsStore);
        details.metadata->structure = makeDocumentStructure(m_root, unpacker);
        for (const KPL::shared_ptr<CObjectStore>& store :
             {unpacker.threadsStore, unpacker.formStore, unpacker.embeddedFilesStore, unpacker.outlineStore,
              unpacker.structureStore, unpacker.pageLabelsStore})
            if (store) details.metadata->objectStores.push_back(store);
        for (const KPL::shared_ptr<CObjectStore>& store : unpacker.formFieldStores)
            details.metadata->objectStores.push_back(store);
        // Only a storage that knows its file's structure has file information
        // to give; without it an output numbers every object anew.
        if (objects->isReady()) {
            try {
                details.metadata->fileInformation = CPDFFileInformation::read(*objects);
            } catch (const KPL::IKPLError& e) {
                const int code = e.getErrorCode();
                if (code == KPL::KPL_ERR_PANIC || code == KPL::KPL_ERR_JOB_ABORTED) throw;
                KPL::reportWarning("TulnOrvo::CPDFFileInformation::read",
                                   "%s could not be read (error %d); the document is read without it",
                                   "The file information", code);
            }
        }
    }
}

KPL::shared_ptr<KPL::CPDFMetadataStorage> CPageModeSource::storageOf(
    const KPL::shared_ptr<KPL::IDOMFixedDocument>& document) {
    KPL::PValue value;
    if (!document || !document->getProperty("PDFMETADATA", value)) return nullptr;
    if (value.getTag() != KPL::PValue::kObject && value.getTag() != KPL::PValue::kReference) return nullptr;
    return KPL::dynamicCast<KPL::CPDFMetadataStorage>(value.getObject());
}

KPL::shared_ptr<CDocumentLevelMetadata> CPageModeSource::getDocumentLevelMetadata(uint32_t documentIndex) {
    KPL::CKPLLock l(m_lock);
    if (!m_root || !m_job || !m_contentRoot || !m_session) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!documentExists(documentIndex)) fail(KPL::KPL_ERR_DOCUMENT_NOT_FOUND, __LINE__);
    KPL::shared_ptr<CDocumentLevelMetadata> metadata = m_documents[documentIndex].metadata;
    if (!metadata) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return metadata;
}

KPL::shared_ptr<CPageLevelMetadata> CPageModeSource::getPageLevelMetadata(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    if (!documentExists(documentIndex)) fail(KPL::KPL_ERR_DOCUMENT_NOT_FOUND, __LINE__);
    {
        auto& map = m_documents[documentIndex].pageMetadata;
        auto found = map.find(pageIndex);
        if (found != map.end()) return found->second;
    }
    if (!findPage(documentIndex, pageIndex)) fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
    KPL::shared_ptr<KPL::IDOMFixedPage> page = fetchPage(documentIndex, pageIndex, 1);
    KPL::shared_ptr<CPageLevelMetadata> metadata = IPageLevelMetadata::create(m_root);
    metadata->boxes.mediaBox = KPL::RectTmpl<double>(0, 0, page->getWidth() * 72 / 96, page->getHeight() * 72 / 96);
    metadata->boxes.trimBox = page->getTrimBox();
    metadata->boxes.bleedBox = page->getBleedBox();
    metadata->boxes.cropBox = page->getCropBox();
    // The fixed page keeps its art box as its content box.
    metadata->boxes.artBox = page->getContentBox();
    if (KPL::shared_ptr<KPL::IDOMJobTk> ticket = page->getJobTicket())
        metadata->jobTicket = copyTicket(ticket, m_root.get(), __LINE__);
    const CDocumentDetails& details = m_documents[documentIndex];
    if (pageIndex < details.pageDomIds.size())
        for (uint64_t id : details.pageDomIds[pageIndex]) metadata->domIds.push_back(id);
    KPL::PValue property;
    if (!details.fixedDocument->getProperty("PDFMETADATA", property)) {
        metadata->pageId = KPL::generateUniqueID();
    } else if (KPL::shared_ptr<KPL::CPDFMetadataStorage> storage = storageOf(details.fixedDocument)) {
        CPageObjectUnpacker unpacker(m_root, m_abort, CPDFMetadataStoreObjectSource::create(m_root.get(), storage),
                                     m_catalog, details.metadata, pageIndex, details.uniqueId);
        metadata->pageId = unpacker.pageId;
        metadata->objectStore = unpacker.objectStore;
        makePageAnnotations(m_root, m_catalog, unpacker.annotationStores, metadata->boxes.mediaBox,
                            metadata->boxes.userUnit, pageIndex, "TulnOrvo::CPageModeSource::getPageLevelMetadata",
                            metadata->annotations);
        const std::vector<PDFReferenceId>& pages = storage->getPageOrder();
        if (pageIndex < pages.size() && pageIndex <= 2147483646u)
            applyStorageBoxes(storage->findPage(pages[pageIndex]), page->getHeight(), metadata->boxes);
    }
    m_documents[documentIndex].pageMetadata[pageIndex] = metadata;
    return metadata;
}

// --- The access filter ------------------------------------------------------------------------

bool CDOMAccessFilter::connect(KPL::IGenericFilter*, KPL::IFilterContext* upstream) {
    if (!m_source || !upstream) return false;
    KPL::shared_ptr<KPL::IDOMNode> root;
    KPL::shared_ptr<KPL::IDOMCatalog> catalog;
    if (!upstream->getDOMContentRoot(root) || !upstream->getDOMCatalog(catalog) || !root || !catalog) return false;
    m_source->setContentRoot(root, upstream->getContentLock());
    m_source->setCatalog(catalog);
    return true;
}

}  // namespace TulnOrvo
