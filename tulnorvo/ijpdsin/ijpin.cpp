// The IJPDS input, its source and document (see ijpin.h).
#include "ijpin.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "assembly.h"
#include "dombrush.h"
#include "domclassids.h"
#include "domcolorspace.h"
#include "domimage.h"
#include "domjobtk.h"
#include "dommetadata.h"
#include "dompage.h"
#include "dompath.h"
#include "domstructure.h"
#include "kplerror.h"
#include "kplimageframe.h"
#include "kplopenfiles.h"
#include "kplstring.h"
#include "kpltempstore.h"
#include "tulnorvoimpl.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\ijpdsin\\ijpin";

// The line is passed in so that the error names the place of the failed check and not this helper.
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

}  // namespace

// --- Input ---------------------------------------------------------------------

KPL::shared_ptr<IIJPDSInput> CIJPInput::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    // The root must be the library's own implementation; another object behind the same interface
    // is refused, and so is null, since the cast then gives null.
    if (!dynamic_cast<CTulnOrvo*>(root.get())) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CIJPInput> input = KPL::makeObject<CIJPInput>();
    input->m_root = root;
    input->m_progressMonitor = progressMonitor;
    // This one object takes the values from setParameters and is handed to each source opened, so
    // sources of the same input share it.
    input->m_parameters = IJPConfig::create();
    return input;
}

void CIJPInput::setParameters(std::string_view key, std::string_view value) {
    std::string lowered(key);
    // The cast keeps bytes above 127 from reaching tolower as negative values, for which it is not
    // defined.
    for (char& c : lowered) c = char(std::tolower(uint8_t(c)));
    // These keys match in any case and are stored in lower case, so "Stitch" and "STITCH" both set
    // "stitch". Those in the list below must be spelt exactly: "DumpRecord" is refused.
    static const char* const anyCase[] = {"ripsetup", "riporder", "debugcollator", "resourcedirectory", "stitch"};
    static const char* const exact[] = {"dumprecord", "collation", "stitchhorizontal", "riprotate"};
    for (const char* k : anyCase) {
        if (lowered == k) {
            m_parameters->set(lowered, std::string(value));
            return;
        }
    }
    for (const char* k : exact) {
        if (key == k) {
            m_parameters->set(std::string(key), std::string(value));
            return;
        }
    }
    // An unknown key is an error and is not ignored. Values are stored without a check here.
    fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
}

KPL::shared_ptr<IDocumentAssembly> CIJPInput::open(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    if (!stream) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CIJPSource> source = CIJPSource::create(m_root, m_progressMonitor, stream, m_parameters);
    if (!source || !m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The assembly is what the caller works with; it is given the source and gets the pages
    // through it.
    KPL::shared_ptr<CDocAssembly> assembly = KPL::makeObject<CDocAssembly>();
    assembly->init(m_root, source, m_progressMonitor);
    return assembly;
}

KPL::shared_ptr<IDocumentAssembly> CIJPInput::open(std::u16string_view path) {
    // The converted path is a temporary that lives until the whole return expression is done, so
    // the view on it holds for the length of the call.
    return open(std::string_view(KPL::toUTF8SysString(path)));
}

KPL::shared_ptr<IDocumentAssembly> CIJPInput::open(std::string_view utf8Path) {
    KPL::shared_ptr<KPL::IInputStream> stream = KPL::IInputStream::createFromFile(m_root.get(), utf8Path);
    // A file that gives no stream is reported as an input error here, before the stream overload
    // would call it a bad argument.
    if (!stream) fail(KPL::KPL_ERR_IO, __LINE__);
    return open(stream);
}

// --- Document --------------------------------------------------------------------

KPL::shared_ptr<CIJPDocument> CIJPDocument::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                   const KPL::shared_ptr<CIJPParser>& parser) {
    if (!root || !parser) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<CIJPDocument> d = KPL::makeObject<CIJPDocument>();
    d->m_root = root;
    // The parser belongs to the source and is shared: reading on through this document moves the
    // one position in the stream.
    d->m_parser = parser;
    d->m_metadata = IDocumentLevelMetadata::create(root);
    KPL::IKPLClassFactory* f = root.get();
    KPL::shared_ptr<KPL::IDOMJobTk> ticket = KPL::createInstance<KPL::IDOMJobTk>(f, KPL::DOMClassID::CDOMJobTk);
    if (!ticket) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    KPL::IDOMJobTkContent::Data record;
    record.contentKind = 3;
    record.version = 1.0;
    record.contentInteger = 1;
    KPL::shared_ptr<KPL::IDOMJobTkContent> content =
        KPL::createInstance<KPL::IDOMJobTkContent>(f, KPL::DOMClassID::CDOMJobTkContent);
    if (!content || !content->init(record)) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    ticket->setContent(content);
    content->addStandardNamespaces();
    // Both print schema namespaces must be found after they were added; otherwise the document is
    // not created.
    if (!content->findNamespaceByUri(KPL::DOMNames::PrintSchemaFrameworkURI) ||
        !content->findNamespaceByUri(KPL::DOMNames::PrintSchemaKeywordsURI))
        raiseIJPError("InternalError: Failed to retrieve standard jobticket namespaces", kPlace, __LINE__,
                      parser->position());
    // Declarations alone are no ticket: only content with a node is attached.
    if (content->isValid()) d->m_metadata->jobTicket = ticket;
    return d;
}

bool CIJPDocument::isComplete() {
    KPL::CKPLLock l(m_lock);
    // Without a parser there is nothing left to read, so the document counts as complete.
    return !m_parser || m_parser->isComplete();
}

// Does one step of reading, which may add pages to m_pages. It takes no lock itself, so the caller
// must hold m_lock, and it must test for the end first, because a step on a complete parser is an
// error.
void CIJPDocument::scanPages() {
    if (!m_parser) raiseIJPError("No parser present", kPlace, __LINE__);
    if (m_parser->isComplete())
        raiseIJPError("Scanning for pages in a complete document", kPlace, __LINE__, m_parser->position());
    m_parser->processRecords(m_pages);
}

void CIJPDocument::scanAll() {
    KPL::CKPLLock l(m_lock);
    while (m_parser && !m_parser->isComplete()) scanPages();
}

uint32_t CIJPDocument::getNumPages() {
    KPL::CKPLLock l(m_lock);
    // Does not read on to find the answer: until the parser is complete the count could still
    // grow, and the call fails. Call scanAll first.
    if (m_parser && !m_parser->isComplete()) fail(KPL::KPL_ERR_NOT_YET_AVAILABLE, __LINE__);
    return uint32_t(m_pages.size());
}

bool CIJPDocument::pageExists(uint32_t page) {
    KPL::CKPLLock l(m_lock);
    // A page already collected is answered without reading. Otherwise records are read just until
    // the page turns up or the input ends, so false means that the whole input has been read.
    if (page < m_pages.size()) return true;
    while (m_parser && !m_parser->isComplete() && page >= m_pages.size()) scanPages();
    return page < m_pages.size();
}

// Reads on to the page if needed. The reference is to the page object and not to its slot in
// m_pages, so it stays good when more pages are added.
IParsedPage& CIJPDocument::lookUp(uint32_t page) {
    if (page >= m_pages.size()) {
        if (!m_parser || m_parser->isComplete()) fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
        // The callers already hold m_lock and pageExists takes it again, so the lock must allow
        // the same thread to enter twice.
        if (!pageExists(page)) fail(m_parser->isComplete() ? KPL::KPL_ERR_PAGE_NOT_FOUND : KPL::KPL_ERR_UNDEFINED,
                                    __LINE__);
        if (page >= m_pages.size())
            raiseIJPError("Logic error - expected page is missing", kPlace, __LINE__, m_parser->position());
    }
    if (!m_pages[page]) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return *m_pages[page];
}

// The page goes back to collected: the next request renders and builds it again.
void CIJPDocument::resetPage(IParsedPage& page) {
    // The metadata pointer is left, but with finalised off it is not used again:
    // getPageLevelMetadata builds the content anew and replaces it, with a new page id.
    page.fixedPage = nullptr;
    page.font = nullptr;
    page.raster = nullptr;
    page.rendered = false;
    page.finalised = false;
}

KPL::shared_ptr<KPL::IDOMFixedPage> CIJPDocument::getFixedPage(uint32_t index) {
    KPL::CKPLLock l(m_lock);
    IParsedPage& page = lookUp(index);
    // Content left by getPageLevelMetadata is returned as it is; otherwise the page is rendered
    // and built now.
    KPL::shared_ptr<KPL::IDOMFixedPage> content = m_parser->getPageContent(page);
    // The local pointer keeps the content alive while the page lets go of its own, so the copy
    // below can still be made.
    resetPage(page);
    if (!content) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The caller gets a copy; the parser keeps nothing of it.
    KPL::shared_ptr<KPL::IDOMFixedPage> copy = KPL::dynamicCast<KPL::IDOMFixedPage>(content->cloneDeep(m_root.get()));
    if (!copy) raiseIJPError("Failed to clone DOM tree for cached page", kPlace, __LINE__, m_parser->position());
    return copy;
}

KPL::shared_ptr<IRaster> CIJPDocument::getPageRaster(uint32_t index) {
    KPL::CKPLLock l(m_lock);
    IParsedPage& page = lookUp(index);
    if (page.rendered && page.raster) return page.raster;
    // One buffer per document, made at the first raster asked for.
    if (!m_frameBuffer) m_frameBuffer = std::make_shared<IRasterFrameBuffer>();
    // A composite page gets an indexed raster and the others one of single-bit dots, matching the
    // two cases getPageContent tells apart with isIndexed.
    page.raster = page.composite
                      ? IRaster::createIndexed(page.width, page.height, page.resolutionX, page.resolutionY)
                      : IRaster::create(page.width, page.height, page.resolutionX, page.resolutionY, false);
    // The memory of an earlier page raster is reused once no raster holds it.
    if (m_frameBuffer.use_count() == 1) page.raster->offerFrameBuffer(m_frameBuffer);
    // The raster and its memory must be in place by now, as the page is drawn into them.
    m_parser->renderPage(page);
    // Taken before resetPage clears the page's pointer. The page then keeps no raster, so asking
    // twice renders twice.
    KPL::shared_ptr<IRaster> raster = page.raster;
    resetPage(page);
    return raster;
}

// Asking for the metadata first and the fixed page second builds the page once. In the other order
// it is built twice, because getFixedPage resets the page.
KPL::shared_ptr<CPageLevelMetadata> CIJPDocument::getPageLevelMetadata(uint32_t index) {
    KPL::CKPLLock l(m_lock);
    if (index >= m_pages.size()) {
        if (!m_parser || m_parser->isComplete()) fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
        if (!pageExists(index)) fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
    }
    if (!m_pages[index]) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    IParsedPage& page = *m_pages[index];
    // The content built here stays with the page for its next getFixedPage.
    if (!page.finalised) m_parser->getPageContent(page);
    // getPageContent sets both on success, so this guards the pointer that is handed out.
    if (!page.finalised || !page.metadata) raiseIJPError("Page not yet finalised", kPlace, __LINE__);
    return page.metadata;
}

// --- Source ----------------------------------------------------------------------

KPL::shared_ptr<CIJPSource> CIJPSource::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                                               const KPL::shared_ptr<KPL::IInputStream>& stream,
                                               const KPL::shared_ptr<IJPConfig>& parameters) {
    if (!root || !stream) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CIJPSource> s = KPL::makeObject<CIJPSource>();
    s->m_root = root;
    s->m_progressMonitor = progressMonitor;
    // The single parser for the stream; each document made later gets this same one.
    s->m_parser = CIJPParser::create(root.get(), stream, parameters);
    s->m_uniqueId = KPL::generateUniqueID();
    KPL::IKPLClassFactory* f = root.get();
    s->m_catalog = KPL::createInstance<KPL::IDOMCatalog>(f, KPL::DOMClassID::CDOMCatalog);
    if (!s->m_catalog) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::IDOMDocumentSequence::Data record;
    s->m_documentSequence = KPL::createInstance<KPL::IDOMDocumentSequence>(f, KPL::DOMClassID::CDOMDocumentSequence);
    if (!s->m_documentSequence || !s->m_documentSequence->init(record)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    s->m_stream = stream;
    // Done last, once all that can fail above has succeeded. The flag is set only after the call
    // returns, so the destructor does not unregister a stream that was not registered.
    registerOpenSourceStream(stream);
    s->m_registered = true;
    return s;
}

CIJPSource::~CIJPSource() {
    if (m_registered) {
        // An exception leaving a destructor would end the process, so a failure to unregister is
        // swallowed.
        try {
            unregisterOpenSourceStream(m_stream);
        } catch (...) {
        }
    }
}

bool CIJPSource::isComplete() {
    KPL::CKPLLock l(m_lock);
    // Without a parser the source counts as not complete, the opposite of
    // CIJPDocument::isComplete.
    return m_parser && m_parser->isComplete();
}

void CIJPSource::scanAll() {
    KPL::CKPLLock l(m_lock);
    while (!(m_parser && m_parser->isComplete())) documentExistsLocked(uint32_t(m_documents.size()));
    if (!m_documents.empty()) m_documents.back()->scanAll();
}

bool CIJPSource::documentExists(uint32_t documentIndex) {
    KPL::CKPLLock l(m_lock);
    return documentExistsLocked(documentIndex);
}

// The caller holds m_lock. Documents are made in order, and a new one is added without reading any
// records, so a document can exist before it is known to have pages.
bool CIJPSource::documentExistsLocked(uint32_t documentIndex) {
    if (documentIndex < m_documents.size()) return true;
    if (m_parser->isComplete()) return false;
    while (documentIndex >= m_documents.size()) {
        // The last document must be read to its end before the next can start, as both draw on one
        // parser. Asking for document 1 while there is only 0 therefore reads all that is left;
        // the parser is then complete and the answer is false.
        if (!m_documents.empty()) m_documents.back()->scanAll();
        if (m_parser->isComplete()) break;
        m_documents.push_back(CIJPDocument::create(m_root, m_parser));
    }
    return documentIndex < m_documents.size();
}

// Takes the lock again under the public methods that already hold it, so this lock too must be
// re-entrant. A document that is not there is an error, not null.
KPL::shared_ptr<CIJPDocument> CIJPSource::document(uint32_t documentIndex) {
    KPL::CKPLLock l(m_lock);
    if (!documentExistsLocked(documentIndex)) fail(KPL::KPL_ERR_DOCUMENT_NOT_FOUND, __LINE__);
    return m_documents[documentIndex];
}

uint32_t CIJPSource::documentCount() {
    KPL::CKPLLock l(m_lock);
    // Counts the documents made so far and does not read on, so the number may be 0 before
    // anything has been asked for.
    return uint32_t(m_documents.size());
}

bool CIJPSource::pageExists(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    // A missing document throws here; false is given just for a missing page of a document that
    // exists.
    return document(documentIndex)->pageExists(pageIndex);
}

KPL::shared_ptr<KPL::IDOMFixedPage> CIJPSource::getFixedPage(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    return document(documentIndex)->getFixedPage(pageIndex);
}

KPL::shared_ptr<IPageRaster> CIJPSource::getPageRaster(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    // The source's lock is held while the page renders, so calls from other threads to the same
    // source wait.
    return document(documentIndex)->getPageRaster(pageIndex);
}

KPL::shared_ptr<CPageLevelMetadata> CIJPSource::getPageLevelMetadata(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    return document(documentIndex)->getPageLevelMetadata(pageIndex);
}

KPL::shared_ptr<CDocumentLevelMetadata> CIJPSource::getDocumentLevelMetadata(uint32_t documentIndex) {
    KPL::CKPLLock l(m_lock);
    KPL::shared_ptr<CIJPDocument> d = document(documentIndex);
    if (!d->metadata()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return d->metadata();
}

// The root object is itself the session.
KPL::shared_ptr<KPL::ISession> CIJPSource::getSession() { return m_root; }

KPL::shared_ptr<KPL::IDOMDocumentSequence> CIJPSource::getDocumentSequence() {
    if (!m_documentSequence) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_documentSequence;
}

KPL::shared_ptr<KPL::IDOMCatalog> CIJPSource::getCatalog() {
    if (!m_catalog) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_catalog;
}

KPL::shared_ptr<KPL::IInputStream> CIJPSource::getInputStream() {
    if (!m_stream) return nullptr;
    KPL::shared_ptr<KPL::IKPLObject> copy;
    // The caller gets a clone and not the stream object the parser was given. Null means that
    // there is no stream or that it could not be cloned.
    if (!m_stream->clone(copy, m_root.get())) return nullptr;
    return KPL::dynamicCast<KPL::IInputStream>(copy);
}

}  // namespace TulnOrvo
