// The PPML input, its source and documents (see ppmlinput.h).
#include "ppmlinput.h"

#include "assembly.h"
#include "domclassids.h"
#include "domjobtk.h"
#include "dommetadata.h"
#include "domstructure.h"
#include "kplerror.h"
#include "kplopenfiles.h"
#include "kplstring.h"
#include "tulnorvoimpl.h"

namespace TulnOrvo {

namespace {

// Opens a PPML zip package as a document assembly and answers requests for its documents and
// pages. Opening creates a source, which opens the zip, registers its stream and has the parser
// read the PPML entry; no page is composed yet. A page request goes from the source to the
// document, which, until its pages are stored, calls back into makeDocumentPages; that runs the
// parser with processPage as its callback. Documents are created in order, each finishing the one
// before it. Page requests take m_documentLock first and the document's m_lock second, an order
// that new code has to keep.
const char* const kPlace = "tulnorvo\\ppmlin\\ppmlinput";

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

// The error code is the same for all of these failures, so the text in parameter 0 is what tells
// them apart.
[[noreturn]] void failText(const char* text, int line) {
    KPL::CKPLError e(KPL::KPL_ERR_GENERAL, kPlace, line);
    e.setParameterUTF8(0, text);
    throw e;
}

}  // namespace

// --- Input ---------------------------------------------------------------------

KPL::shared_ptr<IPPMLInput> CPPMLInput::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    // The cast also yields null for a null root, so one test turns away both a missing root and
    // one that is another implementation of the interface.
    if (!dynamic_cast<CTulnOrvo*>(root.get())) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CPPMLInput> input = KPL::makeObject<CPPMLInput>();
    input->m_root = root;
    input->m_progressMonitor = progressMonitor;
    return input;
}

KPL::shared_ptr<IDocumentAssembly> CPPMLInput::open(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    if (!m_root) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Each open starts a fresh record shared with the new source. Errors of an earlier job
    // therefore stay with that job's source, and throwJobError speaks for the latest open alone.
    m_jobErrors = std::make_shared<CJobErrorRecord>();
    KPL::shared_ptr<CPPMLSource> source = CPPMLSource::create(m_root, m_progressMonitor, stream, m_jobErrors);
    KPL::shared_ptr<CDocAssembly> assembly = KPL::makeObject<CDocAssembly>();
    assembly->init(m_root, source, m_progressMonitor);
    return assembly;
}

void CPPMLInput::throwJobError() const {
    if (m_jobErrors) m_jobErrors->throwError();
}

KPL::shared_ptr<IDocumentAssembly> CPPMLInput::open(std::u16string_view path) {
    // The temporary UTF-8 string lives until the end of the full expression, so the view stays
    // valid for the whole nested open call.
    return open(std::string_view(KPL::toUTF8SysString(path)));
}

KPL::shared_ptr<IDocumentAssembly> CPPMLInput::open(std::string_view utf8Path) {
    KPL::shared_ptr<KPL::IInputStream> stream = KPL::IInputStream::createFromFile(m_root.get(), utf8Path);
    // Caught here so that a file that cannot be opened is reported as an I/O error; passed on, a
    // null stream would raise the bad-arguments error of openStream.
    if (!stream) fail(KPL::KPL_ERR_IO, __LINE__);
    return open(stream);
}

// --- Documents -------------------------------------------------------------------

KPL::shared_ptr<CPPMLDocument> CPPMLDocument::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                     const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                                                     uint32_t index) {
    KPL::shared_ptr<CPPMLDocument> d = KPL::makeObject<CPPMLDocument>();
    d->m_root = root;
    d->m_progressMonitor = progressMonitor;
    d->m_index = index;
    d->makeMetadata();
    return d;
}

void CPPMLDocument::makeMetadata() {
    m_metadata = IDocumentLevelMetadata::create(m_root);
    KPL::IKPLClassFactory* f = m_root.get();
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
    // Declarations alone are no ticket: only content with a node is attached.
    if (content->isValid()) m_metadata->jobTicket = ticket;
}

// Does nothing once the pages are stored. The pages are collected in a local vector and moved into
// m_pages only after the run succeeds, with m_complete set last. ensurePage and getFixedPage
// already hold m_lock when they get here, so the lock has to admit the same thread again.
void CPPMLDocument::complete(CPPMLSource& source) {
    KPL::CKPLLock l(m_lock);
    if (m_complete) return;
    KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMFixedPage>, 1> pages;
    // A failed run keeps nothing: the next request makes the pages again.
    source.makeDocumentPages(m_index, pages);
    m_pages = std::move(pages);
    m_complete = true;
}

bool CPPMLDocument::ensurePage(CPPMLSource& source, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    // Before completion m_pages is empty, so this test fails for any index and the whole document
    // is made; one pass fills in all its pages, not just the one asked for.
    if (pageIndex < m_pages.size()) return true;
    complete(source);
    return pageIndex < m_pages.size();
}

KPL::shared_ptr<KPL::IDOMFixedPage> CPPMLDocument::getFixedPage(CPPMLSource& source, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    if (pageIndex >= m_pages.size()) {
        // A completed document is not run again for an index past its end: m_complete
        // short-circuits straight to the error. Otherwise ensurePage makes the pages and reports
        // whether the index is now in range.
        if (m_complete || !ensurePage(source, pageIndex)) fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
    }
    // The stored page is never handed out.
    KPL::shared_ptr<KPL::IDOMFixedPage> copy =
        KPL::dynamicCast<KPL::IDOMFixedPage>(m_pages[pageIndex]->cloneDeep(m_root.get()));
    if (!copy) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    return copy;
}

KPL::shared_ptr<CPageLevelMetadata> CPPMLDocument::getPageLevelMetadata(uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    // Unlike getFixedPage, this does not make pages. A caller has to have asked for a page of the
    // document first, or even index 0 ends in this error.
    if (pageIndex >= m_pages.size()) failText("The specified page was not found", __LINE__);
    KPL::shared_ptr<CPageLevelMetadata> metadata = IPageLevelMetadata::create(m_root);
    if (!metadata) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    const double w = m_pages[pageIndex]->getWidth(), h = m_pages[pageIndex]->getHeight();
    // The two boxes use different units: the crop box keeps the DOM's 1/96 inch, the media box is
    // converted to points. A page 816 by 1056 gets a crop box of 816 by 1056 and a media box of
    // 612 by 792.
    metadata->boxes.cropBox = KPL::RectTmpl<double>(0, 0, w, h);
    metadata->boxes.mediaBox = KPL::RectTmpl<double>(0, 0, w * 72 / 96, h * 72 / 96);
    metadata->pageId = KPL::generateUniqueID();
    metadata->jobTicket = KPL::createInstance<KPL::IDOMJobTk>(m_root.get(), KPL::DOMClassID::CDOMJobTk);
    if (!metadata->jobTicket) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    return metadata;
}

// --- Source ----------------------------------------------------------------------

KPL::shared_ptr<CPPMLSource> CPPMLSource::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                 const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                                                 const KPL::shared_ptr<KPL::IInputStream>& stream,
                                                 const std::shared_ptr<CJobErrorRecord>& jobErrors) {
    if (!root) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CPPMLSource> source = KPL::makeObject<CPPMLSource>();
    source->m_root = root;
    source->m_progressMonitor = progressMonitor;
    source->m_jobErrors = jobErrors;
    source->openStream(stream);
    return source;
}

CPPMLSource::~CPPMLSource() {
    // openStream may throw before the stream is registered, and the half-built source is then
    // destroyed; the flag keeps such a source from unregistering a stream it did not register.
    // Exceptions are swallowed because one leaving a destructor would terminate the program.
    if (m_registered) {
        try {
            unregisterOpenSourceStream(m_raStream);
        } catch (...) {
        }
    }
}

void CPPMLSource::openStream(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    KPL::CKPLLock l(m_sourceLock);
    if (!stream) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_stream = stream;
    m_raStream = KPL::makeRandomAccessStream(m_root.get(), stream);
    m_uniqueId = KPL::generateUniqueID();
    KPL::IKPLClassFactory* f = m_root.get();
    KPL::IDOMDocumentSequence::Data record;
    m_documentSequence = KPL::createInstance<KPL::IDOMDocumentSequence>(f, KPL::DOMClassID::CDOMDocumentSequence);
    if (!m_documentSequence || !m_documentSequence->init(record)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_catalog = KPL::createInstance<KPL::IDOMCatalog>(f, KPL::DOMClassID::CDOMCatalog);
    if (!m_catalog) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    m_zip = KPL::IZip::create(f, m_raStream, nullptr);
    if (!m_zip) failText("invalid PPML stream", __LINE__);
    // Registered only once the zip has opened, with the flag set straight after. If a later step
    // throws, the destructor still undoes the registration.
    registerOpenSourceStream(m_raStream);
    m_registered = true;
    const std::string entryName = findPPMLEntry();
    KPL::shared_ptr<KPL::IInputStream> entry;
    // A library error while opening the entry is reduced to null, so it ends in the same "invalid
    // PPML stream" error as an entry that yields no stream.
    try {
        entry = m_zip->openEntry(entryName);
    } catch (const KPL::IKPLError&) {
        entry = nullptr;
    }
    if (!entry) failText("invalid PPML stream", __LINE__);
    m_parser.read(entry, entryName);
}

// Returns the one entry whose name contains ".ppml" at any position, matching case. With
// "job.ppml" and "old/job.ppml" the count is 2 and the package is rejected, as it is with a count
// of 0.
std::string CPPMLSource::findPPMLEntry() {
    KPL::CKPLVector<KPL::KPLSysString> names;
    m_zip->getEntryNames(names);
    std::string found;
    uint32_t count = 0;
    for (const KPL::KPLSysString& name : names) {
        const std::string_view view(name.data(), name.size());
        if (view.find(".ppml") == std::string_view::npos) continue;
        ++count;
        found = std::string(view);
    }
    if (count != 1) failText("invalid PPML file", __LINE__);
    return found;
}

bool CPPMLSource::isComplete() {
    KPL::CKPLLock l(m_documentLock);
    return m_complete;
}

// Asks for the document just past the last one made until there is none. Each new document
// completes its predecessor, so for a job of three documents the pages of the first two are made
// here, while the third keeps waiting for a page request.
void CPPMLSource::scanAll() {
    KPL::CKPLLock l(m_documentLock);
    while (!m_complete)
        if (!documentExistsLocked(uint32_t(m_documents.size()))) m_complete = true;
}

bool CPPMLSource::documentExists(uint32_t documentIndex) {
    KPL::CKPLLock l(m_documentLock);
    return documentExistsLocked(documentIndex);
}

// Creates documents as far as the index asked for, so a query can be costly: asking for index 2
// first makes the pages of documents 0 and 1. The caller holds m_documentLock.
bool CPPMLSource::documentExistsLocked(uint32_t documentIndex) {
    if (documentIndex < m_documents.size()) return true;
    if (m_complete || documentIndex >= m_parser.documentCount()) return false;
    while (documentIndex >= m_documents.size()) makeNextDocument();
    return true;
}

void CPPMLSource::makeNextDocument() {
    if (m_complete) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Documents are made in job order: the one before is finished first.
    if (!m_documents.empty()) m_documents.back()->complete(*this);
    KPL::shared_ptr<CPPMLDocument> d = CPPMLDocument::create(m_root, m_progressMonitor, uint32_t(m_documents.size()));
    // The job metadata is attached to the sequence together with the first document. The document
    // is added to the list only after this succeeds, so a failure leaves the list empty and the
    // next request tries again.
    if (m_documents.empty()) {
        if (!m_documentSequence || !m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::shared_ptr<KPL::IDOMMetadata> metadata = KPL::IDOMMetadata::create(m_root.get());
        if (!metadata) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
        if (!m_documentSequence->setJobMetadata(metadata)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
    m_documents.push_back(d);
}

uint32_t CPPMLSource::documentsMade() {
    KPL::CKPLLock l(m_documentLock);
    return uint32_t(m_documents.size());
}

// Needs m_documentLock held by the caller. It creates missing documents on the way and raises an
// error only when the job has no such document.
KPL::shared_ptr<CPPMLDocument> CPPMLSource::documentOf(uint32_t documentIndex) {
    if (!documentExistsLocked(documentIndex)) fail(KPL::KPL_ERR_DOCUMENT_NOT_FOUND, __LINE__);
    return m_documents[documentIndex];
}

bool CPPMLSource::pageExists(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_documentLock);
    return documentOf(documentIndex)->ensurePage(*this, pageIndex);
}

KPL::shared_ptr<KPL::IDOMFixedPage> CPPMLSource::getFixedPage(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_documentLock);
    return documentOf(documentIndex)->getFixedPage(*this, pageIndex);
}

KPL::shared_ptr<CPageLevelMetadata> CPPMLSource::getPageLevelMetadata(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_documentLock);
    // Looks only at documents already made, whereas getDocumentLevelMetadata goes through
    // documentOf and creates them on demand.
    if (documentIndex >= m_documents.size()) fail(KPL::KPL_ERR_VECTOR_ACCESS, __LINE__);
    return m_documents[documentIndex]->getPageLevelMetadata(pageIndex);
}

KPL::shared_ptr<CDocumentLevelMetadata> CPPMLSource::getDocumentLevelMetadata(uint32_t documentIndex) {
    KPL::CKPLLock l(m_documentLock);
    KPL::shared_ptr<CPPMLDocument> d = documentOf(documentIndex);
    if (!d->metadata()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return d->metadata();
}

KPL::shared_ptr<KPL::ISession> CPPMLSource::getSession() { return m_root; }

KPL::shared_ptr<KPL::IDOMDocumentSequence> CPPMLSource::getDocumentSequence() {
    if (!m_documentSequence) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_documentSequence;
}

// Hands out a clone, so that a reader does not move the position of the source's own stream. Null
// means there is no stream or it cannot be cloned.
KPL::shared_ptr<KPL::IInputStream> CPPMLSource::getInputStream() {
    if (!m_stream) return nullptr;
    KPL::shared_ptr<KPL::IKPLObject> copy;
    if (!m_stream->clone(copy, m_root.get())) return nullptr;
    KPL::shared_ptr<KPL::IInputStream> stream = KPL::dynamicCast<KPL::IInputStream>(copy);
    if (!stream) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return stream;
}

void CPPMLSource::makeDocumentPages(uint32_t documentIndex,
                                    KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMFixedPage>, 1>& pages) {
    KPL::shared_ptr<IDocument> target = IDocument::create(m_root, nullptr);
    PPMLParams params;
    // These are raw pointers: target, m_zip and the parser's job have to stay alive until parse
    // returns, which they do as a local and two members.
    params.targetDocument = target.get();
    params.zip = m_zip.get();
    params.job = &m_parser.job();
    // The copies of a document are the same pages: the page list is made
    // once and its stored pages repeated (they are only ever handed out as
    // deep copies), so a large DocumentCopies costs no further distilling.
    const uint32_t copies = m_parser.documentCopies(documentIndex);
    // The parser is asked for one copy however many the job wants, or for none when the count is
    // 0. Each processPage call appends its page to target, from which the pages are gathered
    // below.
    m_parser.parse(*this, params, documentIndex, [this](PPMLParams& p) { processPage(p); }, copies ? 1 : 0);
    const uint32_t made = target->getNumPages();
    pages.clear();
    for (uint32_t i = 0; i < made; ++i) pages.push_back(target->getPage(i)->getContent());
    // Starts at 1 because the first copy is already in the vector. With 2 pages made and 3 copies
    // the list becomes 0, 1, 0, 1, 0, 1, six entries sharing two stored pages.
    for (uint32_t copy = 1; copy < copies; ++copy) {
        for (uint32_t i = 0; i < made; ++i) {
            // A copy of the pointer is taken first, because push_back may reallocate the vector
            // and would invalidate a reference to one of its own elements.
            const KPL::shared_ptr<KPL::IDOMFixedPage> stored = pages[i];
            pages.push_back(stored);
        }
    }
}

}  // namespace TulnOrvo
