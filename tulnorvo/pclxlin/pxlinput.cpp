// The PCL XL input and its source (see pxlinput.h).
#include "pxlinput.h"

#include "assembly.h"
#include "domclassids.h"
#include "domstructure.h"
#include "kplerror.h"
#include "kplopenfiles.h"
#include "kplstring.h"
#include "tulnorvoimpl.h"

namespace TulnOrvo {

namespace {

// Opens a PCL XL job as a document assembly and splits its stream into documents. CPxlInput
// gathers the settings and PJL defaults, and open passes them to a CPxlSource that feeds the
// assembly. The source works on demand: asking for a document creates parsers one after another
// until that index exists or the job ends, and page and metadata requests go on to the parser
// concerned. The parsers share one stream, so a document must be scanned to its end before the
// next can be found, and m_lock is held during these steps.
const char* const kPlace = "tulnorvo\\pclxlin\\pxlinput";

// Marked noreturn so that a function with a result may end in a call to it, as getParameterObject
// does. The caller passes its own line for the error.
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

}  // namespace

// --- Input ---------------------------------------------------------------------

KPL::shared_ptr<IPCLXLInput> CPxlInput::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    // Only the library's own session class is accepted. The cast also yields null for a null root,
    // so that case is refused here as well.
    if (!dynamic_cast<CTulnOrvo*>(root.get())) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CPxlInput> input = KPL::makeObject<CPxlInput>();
    input->m_root = root;
    input->m_progressMonitor = progressMonitor;
    // The starting PJL values for a job: one copy, and the other switches off. The setters below
    // change this same parser until setPjlParser replaces it.
    KPL::shared_ptr<CPjlParser> pjl = CPjlParser::create(root);
    pjl->setOrientation(false);
    pjl->setCopies(1);
    pjl->setDuplex(false);
    pjl->setBinding(false);
    pjl->setManualFeed(false);
    input->m_pjlParser = pjl;
    return input;
}

// Takes a snapshot of the settings. The source clones the PJL parser while it is being
// initialised, so setters called later on this input change a different parser object.
KPL::shared_ptr<IDocumentAssembly> CPxlInput::open(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    if (!stream) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CPxlSource::Options options;
    options.resolution = m_resolution;
    options.flattenRops = m_flattenRops;
    options.embedded = m_embedded;
    options.pjlParser = m_pjlParser;
    options.mediaSizeResolver = m_mediaSizeResolver;
    options.attributeAcceptor = m_attributeAcceptor;
    KPL::shared_ptr<CPxlSource> source = CPxlSource::create(m_root, m_progressMonitor, stream, options);
    if (!source || !m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<CDocAssembly> assembly = KPL::makeObject<CDocAssembly>();
    assembly->init(m_root, source, m_progressMonitor);
    return assembly;
}

KPL::shared_ptr<IDocumentAssembly> CPxlInput::open(std::u16string_view path) {
    // The converted string is a temporary that lives until the whole return expression is done,
    // which keeps the view valid during the nested call. A view stored in a variable first would
    // outlive its string.
    return open(std::string_view(KPL::toUTF8SysString(path)));
}

KPL::shared_ptr<IDocumentAssembly> CPxlInput::open(std::string_view utf8Path) {
    KPL::shared_ptr<KPL::IInputStream> stream = KPL::IInputStream::createFromFile(m_root.get(), utf8Path);
    if (!stream) fail(KPL::KPL_ERR_IO, __LINE__);
    return open(stream);
}

KPL::shared_ptr<KPL::IRCObject> CPxlInput::getParameterObject() { fail(KPL::KPL_ERR_CONFIGURATION, __LINE__); }

void CPxlInput::setParameter(std::string_view, std::string_view) { fail(KPL::KPL_ERR_CONFIGURATION, __LINE__); }

void CPxlInput::setResolution(int32_t resolution) {
    // Zero is refused here and again in CPxlSource::init, which receives the value through the
    // options.
    if (resolution == 0) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_resolution = resolution;
}

// The setters reach the parser through this accessor, so a missing one becomes an error instead of
// a null dereference.
IPJLParser& CPxlInput::pjl() {
    if (!m_pjlParser) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return *m_pjlParser;
}

void CPxlInput::setPaper(std::string_view paper) {
    // An empty name withdraws the PAPER setting rather than storing an empty value.
    if (paper.empty()) {
        pjl().removeAttributeValues("SET", "PAPER");
    } else {
        pjl().setPaper(paper);
    }
}

void CPxlInput::setOrientation(bool landscape) { pjl().setOrientation(landscape); }

void CPxlInput::setCopies(uint32_t copies) {
    if (copies == 0) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    pjl().setCopies(copies);
}

void CPxlInput::setDuplex(bool on) { pjl().setDuplex(on); }
void CPxlInput::setBinding(bool shortEdge) { pjl().setBinding(shortEdge); }
void CPxlInput::setManualFeed(bool on) { pjl().setManualFeed(on); }

// Replaces all PJL values set so far, including the defaults from create. Null or a foreign
// implementation is refused, and the clone keeps the caller's later changes out of this input.
void CPxlInput::setPjlParser(const KPL::shared_ptr<IPJLParser>& parser) {
    if (!dynamic_cast<CPjlParser*>(parser.get())) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_pjlParser = parser->clone();
}

// --- Source ----------------------------------------------------------------------

KPL::shared_ptr<CPxlSource> CPxlSource::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                                               const KPL::shared_ptr<KPL::IInputStream>& stream,
                                               const Options& options) {
    KPL::shared_ptr<CPxlSource> source = KPL::makeObject<CPxlSource>();
    source->init(root, progressMonitor, stream, options);
    return source;
}

CPxlSource::~CPxlSource() {
    // init can throw before it registers the stream, and the destructor then runs with nothing to
    // undo. Exceptions are swallowed because one that leaves a destructor ends the program.
    if (m_streamRegistered) {
        try {
            unregisterOpenSourceStream(m_original);
        } catch (...) {
        }
    }
}

void CPxlSource::raise(const char* text, int line) {
    KPL::CKPLError e(KPL::KPL_ERR_PCLXL, kPlace, line);
    e.setParameterUTF8(0, text);
    // The error carries the position in the job, or -1 when it is raised before the stream is set.
    e.setParameterInt64(1, m_stream ? m_stream->getPos() : -1);
    throw e;
}

void CPxlSource::init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                      const KPL::shared_ptr<KPL::IInputStream>& stream, const Options& options) {
    if (!root || !stream || options.resolution == 0) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!options.pjlParser) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_root = root;
    m_progressMonitor = progressMonitor;
    m_options = options;
    m_original = stream;
    // A stream that already supports pushback is used directly. It gets no view, so m_raStream and
    // m_jobView stay null.
    m_stream = KPL::objectCast<KPL::IInputPushbackStream>(stream);
    KPL::shared_ptr<KPL::IRAInputStream> ra = KPL::objectCast<KPL::IRAInputStream>(stream);
    // The job is read through a view of its own, so that replays reading
    // other views never move it. A stream that is a shared view already is
    // copied as if it could not seek.
    KPL::shared_ptr<KPL::IRAInputStream> view;
    if (!m_stream && ra && !options.embedded) view = KPL::IRAInputStream::createShared(root.get(), ra);
    if (view && view != ra) {
        m_stream = KPL::IInputPushbackStream::create(root.get(), view, true);
        m_raStream = ra;
        m_jobView = view;
    } else if (!m_stream) {
        m_stream = KPL::IInputPushbackStream::create(root.get(), stream, !options.embedded);
    }
    // An embedded stream is not opened here; it is read on from where it stands.
    if (!options.embedded && !m_stream->tryOpen()) fail(KPL::KPL_ERR_IO, __LINE__);
    registerOpenSourceStream(m_original);
    // Set only after registration has succeeded, so the destructor undoes exactly what was done.
    m_streamRegistered = true;
    m_nextDocumentPosition = m_stream->getPos();
    if (m_nextDocumentPosition < 0) fail(KPL::KPL_ERR_IO, __LINE__);
    // A job that does not start at its stream's start cannot be replayed by position.
    if (m_raStream && m_nextDocumentPosition != 0) m_raStream = m_jobView = nullptr;
    // Parsing the job's PJL changes this copy and leaves the parser held by the input alone.
    m_pjlParser = options.pjlParser->clone();
    m_uniqueId = KPL::generateUniqueID();
    m_catalog = KPL::createInstance<KPL::IDOMCatalog>(root.get(), KPL::DOMClassID::CDOMCatalog);
    if (!m_catalog) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::IDOMDocumentSequence::Data record;
    m_documentSequence =
        KPL::createInstance<KPL::IDOMDocumentSequence>(root.get(), KPL::DOMClassID::CDOMDocumentSequence);
    if (!m_documentSequence || !m_documentSequence->init(record)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
}

bool CPxlSource::isComplete() {
    KPL::CKPLLock l(m_lock);
    return m_complete;
}

void CPxlSource::scanAll() {
    KPL::CKPLLock l(m_lock);
    while (!m_complete) {
        // Asks for the index just past the known documents, so each pass either finds one more or
        // ends the job.
        if (!documentExistsLocked(uint32_t(m_parsers.size()))) m_complete = true;
    }
}

bool CPxlSource::documentExists(uint32_t documentIndex) {
    KPL::CKPLLock l(m_lock);
    return documentExistsLocked(documentIndex);
}

// The caller must hold m_lock. With one parser known, a request for index 2 runs findNextDocument
// twice. The end of the job is remembered in m_complete, so later requests beyond it return false
// without reading.
bool CPxlSource::documentExistsLocked(uint32_t documentIndex) {
    while (documentIndex >= m_parsers.size()) {
        if (m_complete) return false;
        if (!findNextDocument()) {
            m_complete = true;
            return false;
        }
    }
    return true;
}

// Creates the parser for the next document, or returns false at the end of the job. The caller
// must hold m_lock and must not call it once m_complete is set.
bool CPxlSource::findNextDocument() {
    if (m_complete) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const bool first = m_parsers.empty();
    // The previous parser must finish first, as only it can tell where its document ends and the
    // next one may begin.
    if (!first) m_nextDocumentPosition = m_parsers.back()->scanToEnd();
    // With a view of its own the job is put back at that end explicitly. Without one, the shared
    // stream is taken to stand there already.
    if (m_jobView && !seekPushbackStream(*m_stream, *m_jobView, m_nextDocumentPosition)) fail(KPL::KPL_ERR_IO, __LINE__);
    if (m_stream->atEnd()) return false;
    // Tells whether a UEL separated this document from the last; the first counts as separated. An
    // embedded job ends at its first UEL, so only documents that follow directly belong to it.
    const bool uel = first ? true : CPjlParser::skipUEL(m_stream.get());
    if (m_options.embedded && !first && uel) return false;
    uint8_t byte = 0;
    // Looks one byte ahead to tell an empty rest from a document and to choose the branch below.
    // The byte is pushed back, because the PJL or PCL XL parser must see it too.
    const int32_t n = m_stream->read(&byte, 1);
    if (n == 0) return false;
    if (n < 0 || !m_stream->unreadByte(byte)) raise("IO Error checking for end of file", __LINE__);
    CPxlParser::CStreamHeaderRecord header;
    if (!(m_options.embedded && first)) {
        // Without a UEL in between, the document continues the same stream and has no header of
        // its own, so it takes over the previous parser's. After a UEL, a first byte of '(' or ')'
        // means PCL XL data begins at once and PJL parsing is skipped.
        if (!first && !uel) {
            header = m_parsers.back()->getStreamHeader();
        } else if (byte != '(' && byte != ')') {
            const int result = m_pjlParser->parse(m_stream);
            if (result == IPJLParser::eLangEndOfJob) return false;
            if (result != IPJLParser::eLangPCLXL) raise("Unexpected PJL result", __LINE__);
            // The job metadata comes from the PJL ahead of the first document; PJL found later
            // does not change it.
            if (first) setJobMetadata();
        }
    }
    // The document gets a clone of the PJL state as it is now, since m_pjlParser goes on to parse
    // the PJL of later documents.
    KPL::shared_ptr<CPxlParser> parser =
        CPxlParser::create(m_root, m_progressMonitor, m_stream, m_raStream, m_jobView, m_pjlParser->clone(), m_options.resolution,
                           m_options.flattenRops, m_options.mediaSizeResolver, m_options.attributeAcceptor, header);
    m_parsers.push_back(parser);
    return true;
}

void CPxlSource::setJobMetadata() {
    if (!m_root || !m_pjlParser) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    setPxlJobMetadata(m_root.get(), *m_pjlParser, m_documentSequence);
}

KPL::shared_ptr<CPxlParser> CPxlSource::parserOf(uint32_t documentIndex) {
    KPL::CKPLLock l(m_lock);
    if (!documentExistsLocked(documentIndex)) fail(KPL::KPL_ERR_DOCUMENT_NOT_FOUND, __LINE__);
    return m_parsers[documentIndex];
}

// A missing document is an error, while a missing page just gives false.
bool CPxlSource::pageExists(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    if (!documentExistsLocked(documentIndex)) fail(KPL::KPL_ERR_DOCUMENT_NOT_FOUND, __LINE__);
    return m_parsers[documentIndex]->pageExists(pageIndex);
}

// The lock stays held while the parser builds the page, as the parsers work on shared streams and
// shared parser state.
KPL::shared_ptr<KPL::IDOMFixedPage> CPxlSource::getFixedPage(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    if (!documentExistsLocked(documentIndex)) fail(KPL::KPL_ERR_DOCUMENT_NOT_FOUND, __LINE__);
    return m_parsers[documentIndex]->getPage(pageIndex);
}

KPL::shared_ptr<CPageLevelMetadata> CPxlSource::getPageLevelMetadata(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    if (!documentExistsLocked(documentIndex)) fail(KPL::KPL_ERR_DOCUMENT_NOT_FOUND, __LINE__);
    return m_parsers[documentIndex]->getPageMetadata(pageIndex);
}

KPL::shared_ptr<CDocumentLevelMetadata> CPxlSource::getDocumentLevelMetadata(uint32_t documentIndex) {
    KPL::CKPLLock l(m_lock);
    if (!documentExistsLocked(documentIndex)) fail(KPL::KPL_ERR_DOCUMENT_NOT_FOUND, __LINE__);
    KPL::shared_ptr<CDocumentLevelMetadata> metadata = m_parsers[documentIndex]->getDocumentMetadata();
    // Document metadata must exist, so null is an error here, whereas getPageLevelMetadata passes
    // on whatever the parser returns.
    if (!metadata) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return metadata;
}

// Needs no lock, because m_root is set once in init and not changed afterwards.
KPL::shared_ptr<KPL::ISession> CPxlSource::getSession() {
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_root;
}

KPL::shared_ptr<KPL::IDOMDocumentSequence> CPxlSource::getDocumentSequence() {
    KPL::CKPLLock l(m_lock);
    if (!m_documentSequence) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_documentSequence;
}

KPL::shared_ptr<KPL::IDOMCatalog> CPxlSource::getCatalog() {
    KPL::CKPLLock l(m_lock);
    if (!m_catalog) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_catalog;
}

}  // namespace TulnOrvo
