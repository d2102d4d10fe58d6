// The document assembly: documents made from the source on first request,
// and the job-level objects kept on the job's document sequence.
#include "assembly.h"

#include "doc.h"
#include "domclassids.h"
#include "kplerror.h"

namespace TulnOrvo {

namespace {

// Keeps the list of a job's documents, filled from the source as they are asked for, together with
// the job's ticket, metadata, thumbnail and stream. While m_complete is false, entry i of
// m_documents is document i of the source and the list is a gapless beginning of it. Operations
// that count, change, search or copy the list load the rest first, after which the list stands on
// its own. The public methods take m_lock and call one another while holding it, so the lock must
// let the same thread in again.
const char* const kPlace = "tulnorvo\\assembly";

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

int codeOf(const KPL::IKPLError& e) { return e.getErrorCode(); }

}  // namespace

CDocAssembly::CDocAssembly() = default;

// The documents were made over the source and the root, so they are let go before those two.
CDocAssembly::~CDocAssembly() {
    m_progressMonitor.reset();
    m_jobStream.reset();
    m_documentSequence.reset();
    m_documents.clear();
    m_source.reset();
    m_root.reset();
}

void CDocAssembly::init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<ISource>& source,
                        const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    KPL::CKPLLock l(m_lock);
    if (!root || !source) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_documents.clear();
    m_root = root;
    m_progressMonitor = progressMonitor;
    m_source = source;
    m_documentSequence = source->getDocumentSequence();
    m_jobStream = source->getJobStream();
    // Must be false before loadAllDocuments, which returns at once for a complete assembly.
    m_complete = false;
    if (m_source->isComplete()) loadAllDocuments();
}

// Takes a finished list, as clone does. The source may be null here: with m_complete set it is not
// asked for documents again.
void CDocAssembly::initFromDocuments(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<ISource>& source,
                                     const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                                     const KPL::CKPLVector<KPL::shared_ptr<IDocument>, 1>& documents,
                                     const KPL::shared_ptr<KPL::IDOMDocumentSequence>& documentSequence,
                                     const KPL::shared_ptr<KPL::IInputStream>& jobStream) {
    KPL::CKPLLock l(m_lock);
    if (!root) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_documents.clear();
    m_root = root;
    m_progressMonitor = progressMonitor;
    m_source = source;
    m_documentSequence = documentSequence;
    m_complete = true;
    m_documents = documents;
    m_jobStream = jobStream;
}

bool CDocAssembly::isComplete() {
    KPL::CKPLLock l(m_lock);
    return m_complete;
}

// Makes every document still lacking up to index, so that the list has no gaps. With 2 documents
// held and index 4, it makes 2, 3 and 4; if the source has no document 4, the error is thrown and
// 2 and 3 stay in the list.
void CDocAssembly::makeDocumentsUpTo(uint32_t index) {
    KPL::CKPLLock l(m_lock);
    if (!m_root || !m_source || m_complete) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    for (uint32_t i = m_documents.size(); i <= index; ++i) {
        if (!m_source->documentExists(i)) fail(KPL::KPL_ERR_DOCUMENT_NOT_FOUND, __LINE__);
        KPL::shared_ptr<CDoc> document = KPL::makeObject<CDoc>();
        document->init(m_root, m_progressMonitor, m_source, i, nullptr);
        m_documents.push_back(document);
        // At the largest index ++i would wrap to 0 and the loop condition would hold for ever.
        if (i == UINT32_MAX) break;
    }
}

void CDocAssembly::loadAllDocuments() {
    KPL::CKPLLock l(m_lock);
    if (!m_source) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (m_complete) return;
    m_source->scanAll();
    // c equals the size of the list in each round, so each call adds one document.
    for (uint32_t c = m_documents.size(); c < UINT32_MAX && m_source->documentExists(c); ++c) makeDocumentsUpTo(c);
    // Set after the loop, since makeDocumentsUpTo refuses to work on a complete assembly. If a
    // document fails, the flag stays false and a later call resumes behind the last one made.
    m_complete = true;
}

// Unlike loadAllDocuments this does nothing without a source, so methods working on a list alone
// can call it freely. The caller holds m_lock.
void CDocAssembly::loadAll() {
    if (m_source && !m_complete) loadAllDocuments();
}

// For setters: makes the document sequence when the source gave none. Getters do not call it and
// answer null instead, so reading leaves the job unchanged. The caller holds m_lock.
KPL::shared_ptr<KPL::IDOMDocumentSequence> CDocAssembly::documentSequenceToSet() {
    if (!m_documentSequence) {
        m_documentSequence =
            KPL::createInstance<KPL::IDOMDocumentSequence>(m_root.get(), KPL::DOMClassID::CDOMDocumentSequence);
        if (!m_documentSequence) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    }
    return m_documentSequence;
}

// Counting makes every document of the source. To step through a long job, documentExists with
// getDocument goes document by document instead.
uint32_t CDocAssembly::getNumDocuments() {
    KPL::CKPLLock l(m_lock);
    loadAll();
    return m_documents.size();
}

KPL::shared_ptr<IDocument> CDocAssembly::getDocument(uint32_t index) {
    KPL::CKPLLock l(m_lock);
    if (!m_complete && index >= m_documents.size()) makeDocumentsUpTo(index);
    // Only a complete assembly can fail here; otherwise makeDocumentsUpTo has either reached the
    // index or thrown.
    if (index >= m_documents.size()) fail(KPL::KPL_ERR_DOCUMENT_NOT_FOUND, __LINE__);
    return m_documents[index];
}

// Asks the source without making the document. Once complete, the list alone decides, because
// documents may have been inserted or removed since.
bool CDocAssembly::documentExists(uint32_t index) {
    KPL::CKPLLock l(m_lock);
    if (index < m_documents.size()) return true;
    if (m_complete) return false;
    if (!m_source)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__,
                                      "Internal Error: Incomplete IDocument has no source");
    return m_source->documentExists(index);
}

void CDocAssembly::insertDocument(const KPL::shared_ptr<IDocument>& document, uint32_t index) {
    KPL::CKPLLock l(m_lock);
    // Loading comes before the change. An insertion into a partial list would shift the entries,
    // and the next document made from the source would get the wrong index.
    loadAll();
    if (!document) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // An index equal to the size is allowed and appends.
    if (index > m_documents.size()) fail(KPL::KPL_ERR_OUT_OF_BOUNDS, __LINE__);
    m_documents.insert(index, document);
}

void CDocAssembly::removeDocument(const KPL::shared_ptr<IDocument>& document) {
    KPL::CKPLLock l(m_lock);
    loadAll();
    if (!document) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    bool removed = false;
    // Compares by identity, not content, and removes every occurrence. Going from the end keeps
    // the indices still to be visited valid: removing A from A, B, A erases entry 2, then entry 0,
    // and leaves B.
    for (uint32_t i = m_documents.size(); i-- > 0;) {
        if (m_documents[i].get() == document.get()) {
            m_documents.erase(i);
            removed = true;
        }
    }
    if (!removed) fail(KPL::KPL_ERR_DOCUMENT_NOT_FOUND, __LINE__);
}

void CDocAssembly::removeDocumentAt(uint32_t index) {
    KPL::CKPLLock l(m_lock);
    loadAll();
    // Here the index must name an existing entry, whereas insertDocument also takes the size
    // itself.
    if (index >= m_documents.size()) fail(KPL::KPL_ERR_OUT_OF_BOUNDS, __LINE__);
    m_documents.erase(index);
}

void CDocAssembly::appendDocument(const KPL::shared_ptr<IDocument>& document) {
    KPL::CKPLLock l(m_lock);
    loadAll();
    if (!document) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_documents.push_back(document);
}

KPL::shared_ptr<KPL::IDOMJobTk> CDocAssembly::getJobTicket() {
    KPL::CKPLLock l(m_lock);
    return m_documentSequence ? m_documentSequence->getJobTicket() : nullptr;
}

void CDocAssembly::setJobTicket(const KPL::shared_ptr<KPL::IDOMJobTk>& ticket) {
    KPL::CKPLLock l(m_lock);
    // A null ticket is passed on as it is, and the sequence is made even then.
    documentSequenceToSet()->setJobTicket(ticket);
}

// Asks the documents in order and answers with the first that has the id. The two results are
// written together on success and stay untouched when an error is thrown.
void CDocAssembly::findPageForDOMId(uint64_t domId, uint32_t& documentIndex, uint32_t& pageIndex) {
    KPL::CKPLLock l(m_lock);
    loadAll();
    if (domId == 0) fail(KPL::KPL_ERR_INVALID_DOMID, __LINE__);
    for (uint32_t i = 0; i < m_documents.size(); ++i) {
        try {
            uint32_t page = 0;
            m_documents[i]->findPageForDOMId(domId, page);
            documentIndex = i;
            pageIndex = page;
            return;
        } catch (const KPL::IKPLError& e) {
            // Not found in this document means try the next; any other error ends the search.
            if (codeOf(e) != KPL::KPL_ERR_TARGET_NOT_FOUND) throw;
        }
    }
    fail(KPL::KPL_ERR_TARGET_NOT_FOUND, __LINE__);
}

KPL::shared_ptr<IAnnotation> CDocAssembly::findAnnotation(const KPL::shared_ptr<IAnnotationReference>& reference,
                                                          uint32_t& documentIndex, uint32_t& pageIndex) {
    KPL::CKPLLock l(m_lock);
    loadAll();
    if (!reference) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    for (uint32_t i = 0; i < m_documents.size(); ++i) {
        // Written before the search, so after a failure it holds the last document tried. Callers
        // should use the indices only when an annotation is returned.
        documentIndex = i;
        try {
            // A document may report a missing annotation by null or by
            // KPL_ERR_ANNOTATION_NOT_FOUND; both lead on to the next document.
            if (KPL::shared_ptr<IAnnotation> found = m_documents[i]->findAnnotation(reference, pageIndex)) return found;
        } catch (const KPL::IKPLError& e) {
            if (codeOf(e) != KPL::KPL_ERR_ANNOTATION_NOT_FOUND) throw;
        }
    }
    fail(KPL::KPL_ERR_ANNOTATION_NOT_FOUND, __LINE__);
}

// Takes no lock of its own, as the call below does.
KPL::shared_ptr<IAnnotation> CDocAssembly::findAnnotation(const KPL::shared_ptr<IAnnotationReference>& reference) {
    uint32_t documentIndex = 0, pageIndex = 0;
    return findAnnotation(reference, documentIndex, pageIndex);
}

// Documents and job stream are cloned one by one, and any that cannot be cloned fails the whole
// call. The new assembly is made after that, so a failure leaves nothing half built.
KPL::shared_ptr<IDocumentAssembly> CDocAssembly::clone() {
    KPL::CKPLLock l(m_lock);
    loadAll();
    KPL::CKPLVector<KPL::shared_ptr<IDocument>, 1> documents;
    for (const KPL::shared_ptr<IDocument>& document : m_documents) {
        if (!document) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::shared_ptr<IDocument> copy = document->clone();
        if (!copy) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        documents.push_back(copy);
    }
    KPL::shared_ptr<KPL::IInputStream> jobStream;
    if (m_jobStream) {
        jobStream = KPL::cloneAs<KPL::IInputStream>(m_jobStream, m_root.get());
        if (!jobStream) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
    KPL::shared_ptr<CDocAssembly> copy = KPL::makeObject<CDocAssembly>();
    // Root, source, progress monitor and document sequence are shared, not cloned. A ticket,
    // metadata or thumbnail set through the copy therefore lands on the same sequence object as
    // the original's.
    copy->initFromDocuments(m_root, m_source, m_progressMonitor, documents, m_documentSequence, jobStream);
    return copy;
}

KPL::shared_ptr<KPL::IDOMMetadata> CDocAssembly::getJobMetadata() {
    KPL::CKPLLock l(m_lock);
    KPL::shared_ptr<KPL::IDOMMetadata> metadata;
    if (m_documentSequence) m_documentSequence->getJobMetadata(metadata);
    return metadata;
}

void CDocAssembly::setJobMetadata(const KPL::shared_ptr<KPL::IDOMMetadata>& metadata) {
    KPL::CKPLLock l(m_lock);
    // The sequence may refuse the metadata, which is reported as an error; a sequence made for
    // this call is kept all the same.
    if (!documentSequenceToSet()->setJobMetadata(metadata)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
}

KPL::shared_ptr<KPL::IInputStream> CDocAssembly::getJobStream() {
    KPL::CKPLLock l(m_lock);
    return m_jobStream;
}

void CDocAssembly::setJobStream(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    KPL::CKPLLock l(m_lock);
    m_jobStream = stream;
}

KPL::shared_ptr<KPL::IDOMSecurityInfo> CDocAssembly::getSecurityInfo() {
    KPL::CKPLLock l(m_lock);
    // A job without a sequence has no security information, which is no error; a sequence that
    // does not give its source object is one.
    if (!m_documentSequence) return nullptr;
    // The inputs give the sequence the document's security information as its source object.
    KPL::shared_ptr<KPL::IRCObject> object;
    if (!m_documentSequence->getJobSourceObject(object)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return KPL::dynamicCast<KPL::IDOMSecurityInfo>(object);
}

KPL::shared_ptr<KPL::IDOMImage> CDocAssembly::getThumbnail() {
    KPL::CKPLLock l(m_lock);
    KPL::shared_ptr<KPL::IDOMImage> thumbnail;
    if (m_documentSequence) m_documentSequence->getThumbnail(thumbnail);
    return thumbnail;
}

void CDocAssembly::setThumbnail(const KPL::shared_ptr<KPL::IDOMImage>& thumbnail) {
    KPL::CKPLLock l(m_lock);
    // In contrast to ticket and metadata, no sequence is made here: without one the call fails.
    if (!m_documentSequence || !m_documentSequence->setThumbnail(thumbnail)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
}

}  // namespace TulnOrvo
