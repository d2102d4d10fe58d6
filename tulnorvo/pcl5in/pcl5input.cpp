// The PCL5 input and its source (see pcl5input.h).
#include "pcl5input.h"

#include <cmath>
#include <string>

#include "assembly.h"
#include "domclassids.h"
#include "domstructure.h"
#include "kplerror.h"
#include "kplopenfiles.h"
#include "kplstring.h"
#include "orvoticket.h"
#include "pxljobsettings.h"
#include "progressmonitor.h"
#include "pxltickets.h"
#include "ropflattener.h"
#include "transformstate.h"
#include "tulnorvoimpl.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pcl5in\\pcl5input";

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

// The PCL5 page size of the PJL paper (DOM units), A4 when none matches.
int32_t pageSizeOf(double width, double height) {
    // The table's sizes are compared in 72nds of an inch, so the DOM units (96ths) are scaled by
    // 72/96 first: 816 by 1056 becomes 612 by 792. Both sides must agree within 2 units, and the
    // first matching row wins. Width and height are not swapped, so a sheet given sideways matches
    // only a row listed that way.
    size_t count = 0;
    const Pcl5PageSizeRow* rows = pcl5PageSizes(count);
    for (size_t i = 0; i < count; ++i) {
        // The row with code 101 is never picked by its measurements, even when they fit.
        if (rows[i].code == 101) continue;
        if (std::fabs(rows[i].width - width * 72 / 96) <= 2 && std::fabs(rows[i].height - height * 72 / 96) <= 2)
            return rows[i].code;
    }
    return 26;
}

}  // namespace

// --- Input ---------------------------------------------------------------------

KPL::shared_ptr<CPcl5Input> CPcl5Input::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    // The cast gives null for a null root as well as for one of another class, so both end here.
    if (!dynamic_cast<CTulnOrvo*>(root.get())) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CPcl5Input> input = KPL::makeObject<CPcl5Input>();
    input->m_root = root;
    input->m_progressMonitor = progressMonitor;
    // These five SETs are the defaults that the setPjl methods later add to. CPcl5Source::init
    // builds the same five when it gets no parser, so a change to one list belongs in the other
    // too.
    KPL::shared_ptr<CPjlParser> pjl = CPjlParser::create(root);
    pjl->setOrientation(false);
    pjl->setCopies(1);
    pjl->setDuplex(false);
    pjl->setBinding(false);
    pjl->setManualFeed(false);
    input->m_options.pjlParser = pjl;
    return input;
}

IPJLParser& CPcl5Input::pjl() {
    // Only create and setPjlParser fill the parser. The setters go through here so that an input
    // without one throws instead of dereferencing null.
    if (!m_options.pjlParser) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return *m_options.pjlParser;
}

void CPcl5Input::setRopFlatteningResolution(int32_t dpi) {
    // Only zero is refused. A negative value is stored as it is and its size is used when a
    // document is set up: -600 flattens at 600.
    if (dpi == 0) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_options.ropFlatteningResolution = dpi;
}

void CPcl5Input::setPjlPaper(std::string_view paper) {
    if (paper.empty())
        pjl().removeAttributeValues("SET", "PAPER");
    else
        pjl().setPaper(paper);
}

void CPcl5Input::setPjlOrientation(bool landscape) { pjl().setOrientation(landscape); }

void CPcl5Input::setPjlCopies(uint32_t copies) {
    if (copies == 0) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    pjl().setCopies(copies);
}

void CPcl5Input::setPjlDuplex(bool on) { pjl().setDuplex(on); }
void CPcl5Input::setPjlBinding(bool shortEdge) { pjl().setBinding(shortEdge); }
void CPcl5Input::setPjlManualFeed(bool on) { pjl().setManualFeed(on); }

void CPcl5Input::setPjlParser(const KPL::shared_ptr<IPJLParser>& parser) {
    // The cast also turns away a null parser, so the clone below has an object to work on.
    if (!dynamic_cast<CPjlParser*>(parser.get())) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The input keeps its own copy, so later setPjl calls do not change the caller's parser.
    m_options.pjlParser = parser->clone();
}

KPL::shared_ptr<IDocumentAssembly> CPcl5Input::open(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    if (!stream) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The source copies the options and clones the parser, so setters called after this affect
    // later opens only. The font and macro stores are shared pointers, and so stay common to all
    // the sources given them. Creating the source opens the stream but parses nothing yet.
    KPL::shared_ptr<CPcl5Source> source = CPcl5Source::create(m_root, m_progressMonitor, stream, m_options);
    KPL::shared_ptr<CDocAssembly> assembly = KPL::makeObject<CDocAssembly>();
    assembly->init(m_root, source, m_progressMonitor);
    return assembly;
}

KPL::shared_ptr<IDocumentAssembly> CPcl5Input::open(std::u16string_view path) {
    // The converted string lives until the end of this full expression, so the view over it stays
    // valid throughout the nested open. The explicit view also selects the UTF-8 overload.
    return open(std::string_view(KPL::toUTF8SysString(path)));
}

KPL::shared_ptr<IDocumentAssembly> CPcl5Input::open(std::string_view utf8Path) {
    KPL::shared_ptr<KPL::IInputStream> stream = KPL::IInputStream::createFromFile(m_root.get(), utf8Path);
    // Without this test a null stream would reach the stream overload and be reported as bad
    // arguments instead of an I/O failure.
    if (!stream) fail(KPL::KPL_ERR_IO, __LINE__);
    return open(stream);
}

// This input has no parameter object to give, so each call throws.
KPL::shared_ptr<KPL::IRCObject> CPcl5Input::getParameterObject() { fail(KPL::KPL_ERR_CONFIGURATION, __LINE__); }

void CPcl5Input::setPermanentResourceStore(KPL::shared_ptr<KPL::IRCObject>& store) {
    KPL::shared_ptr<IPcl5ResourceCache> cache;
    if (store) {
        // The cast is checked before any member changes, so a rejected store leaves the input with
        // the stores it had.
        cache = KPL::objectCast<IPcl5ResourceCache>(store);
        if (!cache)
            KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__, "Invalid PCL5 permanent resource store");
    } else {
        cache = CPcl5ResourceCache::create();
        // Handing the new store back lets the caller pass it to further inputs, whose jobs then
        // share its fonts and macros.
        store = cache;
    }
    m_permanentResourceStore = cache;
    // These replace whatever setFontResourceCache and setMacroResourceCache put in the options,
    // and those calls can replace them again: the last call wins.
    m_options.fontStore = cache->getFontCache();
    m_options.macroStore = cache->getMacroCache();
}

KPL::shared_ptr<CPcl5ResourceCache> CPcl5ResourceCache::create() {
    KPL::shared_ptr<CPcl5ResourceCache> cache = KPL::makeObject<CPcl5ResourceCache>();
    if (!cache) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    cache->fontCache = CPcl5FontResourceCache::create();
    cache->macroCache = CPcl5MacroResourceCache::create();
    if (!cache->fontCache || !cache->macroCache) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return cache;
}

// --- Source ----------------------------------------------------------------------

KPL::shared_ptr<CPcl5Source> CPcl5Source::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                 const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                                                 const KPL::shared_ptr<KPL::IInputStream>& stream,
                                                 const CPcl5SourceOptions& options) {
    KPL::shared_ptr<CPcl5Source> source = KPL::makeObject<CPcl5Source>();
    // When init throws, the shared pointer destroys the half-built source, and the destructor
    // undoes the stream registration if it had been made.
    source->init(root, progressMonitor, stream, options);
    return source;
}

KPL::shared_ptr<CPcl5Source> CPcl5Source::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                 const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                                                 const KPL::shared_ptr<KPL::IInputStream>& stream,
                                                 bool skipCommandBlocks) {
    // The other options keep their defaults: not embedded, pages kept, raster operations flattened
    // at 600 dpi, and no parser, so init makes its own.
    CPcl5SourceOptions options;
    options.skipCommandBlocks = skipCommandBlocks;
    return create(root, progressMonitor, stream, options);
}

CPcl5Source::~CPcl5Source() {
    // The flag is set only once registration has succeeded, so a source that failed earlier does
    // not unregister a stream it never registered.
    if (m_streamRegistered) {
        // An exception leaving a destructor would end the program, so both handlers stop it here.
        try {
            unregisterOpenSourceStream(m_original);
        } catch (const KPL::IKPLError&) {
            KPL::reportWarningMessage("TulnOrvo::CPcl5Source::~CPcl5Source", "Swallowed exception in PCL5 Source destructor");
        } catch (...) {
        }
    }
}

void CPcl5Source::raise(const char* text, int line) {
    KPL::CKPLError e(KPL::KPL_ERR_PCL5, kPlace, line);
    e.setParameterUTF8(0, text);
    // Parameter 1 carries the stream position of the failure, or -1 while there is no stream.
    e.setParameterInt64(1, m_stream ? m_stream->getPos() : -1);
    throw e;
}

void CPcl5Source::init(const KPL::shared_ptr<ITulnOrvo>& root,
                       const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                       const KPL::shared_ptr<KPL::IInputStream>& stream, const CPcl5SourceOptions& options) {
    if (!root || !stream || options.ropFlatteningResolution == 0) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_root = root;
    m_progressMonitor = progressMonitor;
    m_options = options;
    m_fontStore = options.fontStore;
    m_macroStore = options.macroStore;
    m_original = stream;
    // A stream that already supports pushback is used directly, so bytes pushed back on it earlier
    // are still read. Any other stream gets a wrapper.
    m_stream = KPL::objectCast<KPL::IInputPushbackStream>(stream);
    if (!m_stream) {
        m_stream = KPL::IInputPushbackStream::create(root.get(), stream, !options.embedded);
        if (!m_stream) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    }
    // The caller's stream is registered, not the wrapper, and the destructor unregisters that same
    // object. Registering comes before opening, and the flag right after it, so a failed open is
    // still cleaned up.
    registerOpenSourceStream(m_original);
    m_streamRegistered = true;
    // Opening an open stream changes nothing.
    if (!options.embedded && !m_stream->tryOpen()) fail(KPL::KPL_ERR_IO, __LINE__);
    if (options.pjlParser) {
        // Parsing the job's headers works on this copy and leaves the input's defaults as they
        // were.
        m_pjlParser = options.pjlParser->clone();
    } else {
        KPL::shared_ptr<CPjlParser> pjl = CPjlParser::create(root);
        pjl->setOrientation(false);
        pjl->setCopies(1);
        pjl->setDuplex(false);
        pjl->setBinding(false);
        pjl->setManualFeed(false);
        m_pjlParser = pjl;
    }
    m_uniqueId = KPL::generateUniqueID();
    m_catalog = KPL::createInstance<KPL::IDOMCatalog>(root.get(), KPL::DOMClassID::CDOMCatalog);
    if (!m_catalog) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::IDOMDocumentSequence::Data record;
    m_documentSequence =
        KPL::createInstance<KPL::IDOMDocumentSequence>(root.get(), KPL::DOMClassID::CDOMDocumentSequence);
    if (!m_documentSequence || !m_documentSequence->init(record)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
}

bool CPcl5Source::isComplete() {
    // Only scanAll sets this flag. Reaching the end of the job through documentExists leaves it
    // false.
    KPL::CKPLLock l(m_lock);
    return m_complete;
}

void CPcl5Source::scanAll() {
    KPL::CKPLLock l(m_lock);
    // Each pass asks for the index just past the last known document: with two held it asks for
    // index 2. Since scanNextDocument first finishes the document before, all pages of the job are
    // built by the time the loop ends. A failure leaves by exception, with m_complete still false.
    while (documentExistsLocked(uint32_t(m_documents.size()))) {
    }
    m_complete = true;
}

bool CPcl5Source::documentExists(uint32_t documentIndex) {
    KPL::CKPLLock l(m_lock);
    return documentExistsLocked(documentIndex);
}

// The caller must hold m_lock. Parts can only be found in order, because one begins where the
// emulation of the one before it stops: asking for index 2 with nothing read yet scans three
// parts.
bool CPcl5Source::documentExistsLocked(uint32_t documentIndex) {
    while (documentIndex >= m_documents.size()) {
        // Testing m_complete first matters, since scanNextDocument throws when called on a
        // complete source.
        if (m_complete || !scanNextDocument()) return false;
    }
    return true;
}

namespace {

// The characters are compared directly because std::isspace depends on the current locale.
bool isPjlSpace(uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r'; }

}  // namespace

// Finds the next part, reads its PJL header if it has one, and appends a document ready to be
// parsed; no page of the new part is built yet. False means no further document. The caller must
// hold m_lock.
bool CPcl5Source::scanNextDocument() {
    if (m_complete) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const bool first = m_documents.empty();
    // All documents read from the one stream, so the last must be run to its end before the next
    // header can be looked for. If it has failed, parseMorePages throws its stored error again,
    // and later parts are not reached.
    if (!first) {
        CPcl5Document& last = *m_documents.back();
        while (!last.complete) parseMorePages(last);
    }
    if (m_stream->atEnd()) return false;
    // An embedded stream is one document.
    if (m_options.embedded && !first) return false;
    // Several UELs in a row are skipped together, so empty parts between them make no document.
    while (CPjlParser::skipUEL(m_stream.get())) {
    }
    // One byte is read and put back to see whether anything follows the UELs. A job that ends with
    // a UEL thus gets no empty last document.
    uint8_t byte = 0;
    const int32_t n = m_stream->read(&byte, 1);
    if (n < 0) raise("IO Error checking for end of file", __LINE__);
    if (n == 0) return false;
    if (!m_stream->unreadByte(byte)) raise("IO Error checking for end of file", __LINE__);
    // An embedded part skips the header search and runs with the parser's defaults alone.
    if (!m_options.embedded) {
        // Look for "@PJL" past any white space, leaving the stream as it was:
        // white space or "@PJ" that starts no header is text of the part.
        std::string space;
        for (;;) {
            const int32_t got = m_stream->read(&byte, 1);
            if (got < 0) raise("IO Error scanning for PJL", __LINE__);
            if (got == 0) break;
            if (!isPjlSpace(byte)) {
                if (!m_stream->unreadByte(byte)) raise("IO Error scanning for PJL", __LINE__);
                break;
            }
            space += char(byte);
        }
        char head[4];
        // Counts the bytes read into head, including one that does not match, so that exactly
        // these can be put back. For "@PCL" the first two match, the C differs, and matched ends
        // at 3.
        uint32_t matched = 0;
        bool pjl = false;
        for (;;) {
            const int32_t got = m_stream->read(&head[matched], 1);
            if (got < 0) raise("IO Error scanning for PJL", __LINE__);
            if (got == 0) break;
            if (head[matched] != "@PJL"[matched]) {
                ++matched;
                break;
            }
            if (++matched == 4) {
                pjl = true;
                break;
            }
        }
        // The bytes go back in reverse order of reading, head first and then the white space, so
        // the stream reads as before. This is done when "@PJL" was found too, as the parser
        // expects to read the header from its start.
        if ((matched && !m_stream->unread(head, matched)) ||
            (!space.empty() && !m_stream->unread(space.data(), uint32_t(space.size()))))
            raise("IO Error scanning for PJL", __LINE__);
        if (pjl) {
            switch (m_pjlParser->parse(m_stream)) {
                case IPJLParser::eLangPCL5: break;
                // The seven bytes are pushed back in front of the part's data, so the interpreter
                // meets the switch to HP-GL/2 (ESC%1B) and IN; before anything else.
                case IPJLParser::eLangHPGL2:
                    // The part starts in HP-GL/2, initialised.
                    if (!m_stream->unread("\x1b%1BIN;", 7)) raise("Failed to initialize HPGL/2 stream", __LINE__);
                    break;
                case IPJLParser::eLangEndOfJob: return false;
                default: raise("Unexpected PJL result", __LINE__);
            }
            // The sequence's job metadata comes from the first part's header only. If that part
            // has no PJL, later headers do not supply it.
            if (first) setPxlJobMetadata(m_root.get(), *m_pjlParser, m_documentSequence);
        }
    }
    CPxlPageSettings settings;
    int32_t shortEdge = 0;
    applyPjlAttributes(*m_pjlParser, settings, shortEdge);
    Pcl5JobDefaults defaults;
    // The paper's measurements give a first answer; a code of zero or more from pcl5PjlPaperCode
    // below replaces it. The orientation is settled the same way, a negative result meaning that
    // the first value stands.
    defaults.pageSize = pageSizeOf(settings.width, settings.height);
    defaults.orientation = settings.orientation;
    // PAPER and ORIENTATION by this input's own names, which the emulation's
    // set-up then sends to the device.
    if (const int32_t paper = pcl5PjlPaperCode(*m_pjlParser); paper >= 0) defaults.pageSize = paper;
    if (const int32_t orientation = pcl5PjlOrientation(*m_pjlParser); orientation >= 0)
        defaults.orientation = orientation;
    defaults.copies = settings.copies;
    defaults.duplex = settings.duplex != 0;
    defaults.skipCommandBlocks = m_options.skipCommandBlocks;
    pcl5PjlFontDefaults(*m_pjlParser, defaults.font);
    // A store made here stays with the source, so permanent fonts, and macros likewise, pass from
    // one part to the next within the job.
    if (!m_fontStore) m_fontStore = CPcl5FontResourceCache::create();
    defaults.fontStore = m_fontStore;
    if (!m_macroStore) m_macroStore = CPcl5MacroResourceCache::create();
    defaults.macroStore = m_macroStore;
    defaults.pageSizeResolver = m_options.pageSizeResolver;
    auto document = std::make_unique<CPcl5Document>();
    // Both transforms stop when the caller's progress monitor asks them to.
    const KPL::shared_ptr<IAbort> abort = m_progressMonitor ? m_progressMonitor->getAbort() : nullptr;
    if (m_options.ropFlattening) {
        document->ropFlattener = IRopFlattenerTransform::create(m_root, abort);
        if (!document->ropFlattener) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // A negative resolution would reach the flattener as billions of dots per inch.
        const int32_t dpi = m_options.ropFlatteningResolution;
        // The negation is done in unsigned arithmetic, because negating the lowest int32_t would
        // overflow: -600 gives 600, and -2147483648 gives 2147483648.
        document->ropFlattener->setResolution(dpi < 0 ? uint32_t(0) - uint32_t(dpi) : uint32_t(dpi));
    }
    // The transform gets only a raw pointer to the scaler, so the document must own both.
    // CPcl5Document declares the scaler first, which means its transform pointer is released
    // before the scaler is destroyed.
    document->type3Scaler = std::make_unique<CType3ScalerTransformImplementation>(m_root);
    document->type3Transform = ICustomTransform::create(m_root, document->type3Scaler.get(), abort, false, false,
                                                        false, false, false, false, false, false);
    if (!document->type3Transform) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The source's parser goes on to read later headers, so the document keeps a copy of the state
    // at its own.
    document->pjl = m_pjlParser->clone();
    // From here the interpreter reads the shared stream. Nothing else may read from it until this
    // document is complete.
    document->interpreter = std::make_unique<CPcl5Interpreter>(m_root.get(), m_stream, defaults, m_progressMonitor);
    try {
        document->interpreter->device().applyPjlAttributes(*m_pjlParser);
    } catch (KPL::CKPLError& e) {
        // The stream position is added here, in the same parameter that raise uses. The error is
        // caught by reference, so the plain throw passes on the changed object; other error codes
        // go through untouched.
        if (e.getErrorCode() == KPL::KPL_ERR_PCL5) e.setParameterInt64(1, m_stream->getPos());
        throw;
    }
    // The document is added only after its set-up has succeeded, so a failure above leaves the
    // list unchanged. The ticket that follows takes the same index in m_documentMetadata.
    m_documents.push_back(std::move(document));
    m_documentMetadata.push_back(buildPxlDocumentTicket(m_root, m_pjlParser.get()));
    return true;
}

// Runs the emulation only as far as the wanted page. Discarded pages keep their place in the list,
// so they still count as existing. The caller must hold m_lock.
bool CPcl5Source::pageExistsLocked(CPcl5Document& document, uint32_t pageIndex) {
    while (pageIndex >= document.pages.size() && !document.complete) parseMorePages(document);
    return pageIndex < document.pages.size();
}

void CPcl5Source::parseMorePages(CPcl5Document& document) {
    if (document.complete) raise("Scanning for pages in a complete document", __LINE__);
    // After a failure the interpreter is not run again; each later request that needs more parsing
    // gets the same error.
    if (document.failure) std::rethrow_exception(document.failure);
    if (!document.interpreter) raise("No interpreter present", __LINE__);
    int32_t result = 0;
    const size_t before = document.pages.size();
    try {
        // A result of 2 means the part has more to parse; any other value ends the document.
        result = document.interpreter->parsePages();
        // The job ended: its fonts are completed and its emulation let go.
        if (result != 2) document.interpreter->finishFonts();
    } catch (...) {
        // A failure while finishing the fonts is kept here as well, since that call is inside the
        // same try.
        document.failure = std::current_exception();
        throw;
    }
    {
        int32_t rotate = 0;
        KPL::shared_ptr<KPL::IDOMJobTk> ticket;
        while (KPL::shared_ptr<KPL::IDOMFixedPage> page =
                   document.interpreter->device().takeCompletedPage(&rotate, ticket)) {
            KPL::shared_ptr<CPageLevelMetadata> metadata = IPageLevelMetadata::create(m_root);
            if (!metadata) raise("No content when ending a page!", __LINE__);
            metadata->jobTicket = ticket;
            metadata->pageId = KPL::generateUniqueID();
            // The media box is in points and the crop box in the page's own units: a page of 816
            // by 1056 gets a media box of 612 by 792 and a crop box of 816 by 1056.
            const double w = page->getWidth(), h = page->getHeight();
            metadata->boxes.mediaBox = KPL::RectTmpl<double>(0, 0, w * 72 / 96, h * 72 / 96);
            metadata->boxes.cropBox = KPL::RectTmpl<double>(0, 0, w, h);
            metadata->boxes.rotate = rotate;
            // Pages and metadata share their index, so the two must always be added together.
            document.pages.push_back(page);
            document.metadata.push_back(metadata);
        }
    }
    // The interpreter may go only now, since the finished pages were taken from its device above.
    // A document may end without adding a page in its last run, or without having any page at all.
    if (result != 2) {
        document.complete = true;
        document.interpreter.reset();
    } else if (document.pages.size() == before) {
        // A run that promises more but yields no page would let the loops in pageExistsLocked and
        // scanNextDocument go on without end.
        raise("No pages returned during parsing", __LINE__);
    }
}

CPcl5Document& CPcl5Source::documentOf(uint32_t documentIndex) {
    if (!documentExistsLocked(documentIndex)) fail(KPL::KPL_ERR_DOCUMENT_NOT_FOUND, __LINE__);
    // The documents are held by pointer, so this reference stays valid when m_documents grows.
    return *m_documents[documentIndex];
}

bool CPcl5Source::pageExists(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    // A missing document throws here, while a missing page just returns false.
    return pageExistsLocked(documentOf(documentIndex), pageIndex);
}

// Each hand-out is a copy of its own, so callers may edit it.
KPL::shared_ptr<KPL::IDOMFixedPage> CPcl5Source::getFixedPage(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    CPcl5Document& document = documentOf(documentIndex);
    if (!pageExistsLocked(document, pageIndex)) fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
    // The copy's soft fonts hold every character downloaded so far, also
    // when the page was only parsed just now.
    if (document.interpreter) document.interpreter->finishFonts();
    // This is a reference to the slot in the list, so that clearing it at the end drops the
    // document's own copy.
    KPL::shared_ptr<KPL::IDOMFixedPage>& cached = document.pages[pageIndex];
    if (!cached) raise("Attempted to request a page which has been discarded", __LINE__);
    // The transforms below work on the clone, so the cached page stays as parsed and can be handed
    // out again.
    KPL::shared_ptr<KPL::IDOMFixedPage> page = KPL::objectCast<KPL::IDOMFixedPage>(cached->cloneDeep(m_root.get()));
    if (!page) raise("Failed to clone DOM tree for cached page", __LINE__);
    if (document.ropFlattener) {
        KPL::shared_ptr<KPL::IDOMNode> out;
        bool changed = false;
        // The flattener hands its result back through out, which must again be a fixed page. Its
        // output is what the Type 3 step then works on.
        document.ropFlattener->transform(out, page, &changed, true, CTransformState());
        page = KPL::objectCast<KPL::IDOMFixedPage>(out);
        if (!page) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
    {
        KPL::shared_ptr<KPL::IDOMNode> out;
        bool changed = false;
        document.type3Transform->transform(out, page, &changed, true, CTransformState());
        page = KPL::objectCast<KPL::IDOMFixedPage>(out);
        if (!page) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
    // The slot is cleared only after both transforms have succeeded, so a request that failed on
    // the way can be repeated. The page's metadata is kept.
    if (m_options.discardPagesAfterUse) cached = nullptr;
    return page;
}

KPL::shared_ptr<CPageLevelMetadata> CPcl5Source::getPageLevelMetadata(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    CPcl5Document& document = documentOf(documentIndex);
    if (!pageExistsLocked(document, pageIndex)) fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
    // This is the stored object itself, not a copy as with pages, so a caller's changes show in
    // later calls. It remains available after the page has been discarded.
    return document.metadata[pageIndex];
}

KPL::shared_ptr<CDocumentLevelMetadata> CPcl5Source::getDocumentLevelMetadata(uint32_t documentIndex) {
    KPL::CKPLLock l(m_lock);
    // Called for its effect: it scans as far as this document and throws if there is none, which
    // makes the index below valid.
    documentOf(documentIndex);
    KPL::shared_ptr<CDocumentLevelMetadata> metadata = m_documentMetadata[documentIndex];
    if (!metadata) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return metadata;
}

KPL::shared_ptr<KPL::ISession> CPcl5Source::getSession() {
    // No lock is needed, because m_root is set in init and does not change afterwards.
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_root;
}

KPL::shared_ptr<KPL::IDOMDocumentSequence> CPcl5Source::getDocumentSequence() {
    // This does not scan. The job metadata from the first PJL header is present only once the
    // first document has been looked for.
    KPL::CKPLLock l(m_lock);
    if (!m_documentSequence) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_documentSequence;
}

KPL::shared_ptr<KPL::IDOMCatalog> CPcl5Source::getCatalog() {
    KPL::CKPLLock l(m_lock);
    if (!m_catalog) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_catalog;
}

}  // namespace TulnOrvo
