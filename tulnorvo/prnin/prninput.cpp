// The PRN input, its source and documents (see prninput.h).
#include "prninput.h"

#include <cstring>

#include "assembly.h"
#include "doc.h"
#include "domclassids.h"
#include "domjobtk.h"
#include "domstructure.h"
#include "kplerror.h"
#include "kplopenfiles.h"
#include "kplplatform.h"
#include "kplstring.h"
#include "orvofonts.h"
#include "page.h"
#include "pcl5input.h"
#include "psinput.h"
#include "pxlinput.h"
#include "tulnorvoimpl.h"
#include "tulnpdfin.h"

namespace TulnOrvo {

namespace {

// The location text that both fail functions put in an error, together with the line of the
// caller.
const char* const kPlace = "tulnorvo\\prnin\\prnin";

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

// The text becomes parameter 0 of the error, so a caller that shows messages can read it from
// there.
[[noreturn]] void fail(int code, const char* text, int line) {
    KPL::CKPLError e(code, kPlace, line);
    e.setParameterUTF8(0, text);
    throw e;
}

// Builds the settings a job starts from when its own PJL says nothing: one copy, with the other
// switches off. The input keeps this parser as a template, and a source works on a clone.
KPL::shared_ptr<CPjlParser> defaultPjl(const KPL::shared_ptr<ITulnOrvo>& root) {
    KPL::shared_ptr<CPjlParser> pjl = CPjlParser::create(root);
    pjl->setOrientation(false);
    pjl->setCopies(1);
    pjl->setDuplex(false);
    pjl->setBinding(false);
    pjl->setManualFeed(false);
    return pjl;
}

// Plain ASCII test on an unsigned byte, so it depends on no locale and bytes from 0x80 up are
// simply not digits.
bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

}  // namespace

// --- Input ---------------------------------------------------------------------

KPL::shared_ptr<CPRNInput> CPRNInput::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                             const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    // The root has to be this library's own implementation. The cast of a null root gives null
    // too, so one test covers both.
    if (!dynamic_cast<CTulnOrvo*>(root.get())) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CPRNInput> input = KPL::makeObject<CPRNInput>();
    input->m_root = root;
    input->m_progressMonitor = progressMonitor;
    input->m_pjlParser = defaultPjl(root);
    // The variable has three useful states. "true" and "false" both set forceTbcpSet, which makes
    // useTbcp answer without looking at the data; unset or empty leaves the detection on. Any
    // other value, such as "1" or "TRUE", is refused here instead of being ignored.
    const KPL::KPLSysString force = kplGetEnv("ORVO_PRNIN_FORCE_TBCP");
    if (force == "true") {
        input->m_forceTbcp = input->m_forceTbcpSet = true;
    } else if (force == "false") {
        input->m_forceTbcpSet = true;
    } else if (!force.empty()) {
        fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    }
    return input;
}

KPL::shared_ptr<IDocumentAssembly> CPRNInput::open(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    if (!stream) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The settings are copied at this moment, so changing a flag of the input later does not reach
    // a source that is already open.
    CPRNSource::Options options;
    options.pjlParser = m_pjlParser;
    options.discardPages = m_discardPages;
    options.pcl5Flag = m_pcl5Flag;
    options.forceTbcp = m_forceTbcp;
    options.forceTbcpSet = m_forceTbcpSet;
    // A fresh record per job. throwJobError thus speaks for the package opened last, and an error
    // of an earlier job does not carry over.
    m_jobErrors = std::make_shared<CJobErrorRecord>();
    options.jobErrors = m_jobErrors;
    // Creating the source already reads the start of the stream and, for a plain file, opens its
    // interpreter, so errors of such a file can come out of this call.
    KPL::shared_ptr<CPRNSource> source = CPRNSource::create(m_root, m_progressMonitor, stream, options);
    KPL::shared_ptr<CDocAssembly> assembly = KPL::makeObject<CDocAssembly>();
    assembly->init(m_root, source, m_progressMonitor);
    return assembly;
}

KPL::shared_ptr<IDocumentAssembly> CPRNInput::open(std::u16string_view path) {
    // The converted path is a temporary that lasts until the inner open has returned, so the view
    // into it stays valid.
    return open(std::string_view(KPL::toUTF8SysString(path)));
}

KPL::shared_ptr<IDocumentAssembly> CPRNInput::open(std::string_view utf8Path) {
    KPL::shared_ptr<KPL::IInputStream> stream = KPL::IInputStream::createFromFile(m_root.get(), utf8Path);
    if (!stream) fail(KPL::KPL_ERR_IO, __LINE__);
    return open(stream);
}

// There is no parameter object to give: the call ends in a configuration error whatever the state.
KPL::shared_ptr<KPL::IRCObject> CPRNInput::getParameterObject() { fail(KPL::KPL_ERR_CONFIGURATION, __LINE__); }

void CPRNInput::throwJobError() const {
    // Before the first open there is no record, and the call returns quietly.
    if (m_jobErrors) m_jobErrors->throwError();
}

// --- Documents -------------------------------------------------------------------

CPRNDocument::CPRNDocument(const KPL::shared_ptr<IDocument>& document, bool discardPages)
    : m_document(document), m_discardPages(discardPages) {
    if (!document) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
}

bool CPRNDocument::pageExists(uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    // A page in m_pages counts as existing even after its content was given away, because its
    // entry stays in the map.
    return m_pages.count(pageIndex) != 0 || m_document->pageExists(pageIndex);
}

// The first request for a page moves its content and metadata into m_pages; later ones are
// answered from there. When pages are discarded, the first request for the content of page 0
// succeeds, a second one fails with "Attempted to request a page which has been discarded", and
// the metadata can still be read.
std::pair<KPL::shared_ptr<KPL::IDOMFixedPage>, KPL::shared_ptr<CPageLevelMetadata>> CPRNDocument::getPage(
    uint32_t pageIndex, bool content) {
    KPL::CKPLLock l(m_lock);
    auto it = m_pages.find(pageIndex);
    if (it == m_pages.end()) {
        if (!m_document->pageExists(pageIndex)) fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
        KPL::shared_ptr<CPage> page = KPL::dynamicCast<CPage>(m_document->getPage(pageIndex));
        if (!page) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // The content is stored in the map before the page releases it just below. In the other
        // order the tree could be gone before it was kept.
        it = m_pages.emplace(pageIndex, std::make_pair(page->getContent(), page->getPageLevelMetadata())).first;
        // The part's page need not keep a second copy.
        page->releaseContent();
    }
    // Metadata requests leave before the discard logic, so they neither use up the content nor
    // fail once it is gone.
    if (!content) return it->second;
    if (!it->second.first) fail(KPL::KPL_ERR_GENERAL, "Attempted to request a page which has been discarded", __LINE__);
    // The pair is copied before the map's pointer is cleared; the caller's copy then keeps the
    // content alive.
    auto result = it->second;
    if (m_discardPages) it->second.first = nullptr;
    return result;
}

// --- Source ----------------------------------------------------------------------

KPL::shared_ptr<CPRNSource> CPRNSource::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                                               const KPL::shared_ptr<KPL::IInputStream>& stream,
                                               const Options& options) {
    KPL::shared_ptr<CPRNSource> source = KPL::makeObject<CPRNSource>();
    source->init(root, progressMonitor, stream, options);
    return source;
}

// Also runs when init throws half way, so it looks at m_ownsStream and m_streamRegistered to undo
// just the steps that were reached.
CPRNSource::~CPRNSource() {
    // The parts go before the stream they read.
    m_partAssembly = nullptr;
    m_documents.clear();
    // An exception that leaves a destructor ends the program, so a failing close is reported as a
    // warning instead.
    try {
        if (m_ownsStream) m_stream->close();
        if (m_streamRegistered) unregisterOpenSourceStream(m_original);
    } catch (const KPL::IKPLError&) {
        KPL::reportWarningMessage("TulnOrvo::CPRNSource::~CPRNSource", "Swallowed exception in PRN Source destructor");
    }
}

void CPRNSource::init(const KPL::shared_ptr<ITulnOrvo>& root,
                      const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                      const KPL::shared_ptr<KPL::IInputStream>& stream, const Options& options) {
    if (!root || !stream || !options.pjlParser) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_root = root;
    m_progressMonitor = progressMonitor;
    m_original = stream;
    // A stream that can already take bytes back is used as it is, otherwise it is wrapped. Putting
    // bytes back is essential here: detectInputType, splitJob and useTbcp read ahead and return
    // what they read.
    m_stream = KPL::objectCast<KPL::IInputPushbackStream>(stream);
    if (!m_stream) m_stream = KPL::IInputPushbackStream::create(root.get(), stream, true);
    // The caller's stream is registered, not the wrapper, and the destructor passes the same
    // object to take it off the register.
    registerOpenSourceStream(m_original);
    m_streamRegistered = true;
    // Set before open, so that the destructor closes the stream even if opening it throws.
    m_ownsStream = true;
    m_stream->open();
    m_uniqueId = KPL::generateUniqueID();
    // Must precede detectInputType, which may open a part and then needs the discard flag and the
    // error record.
    m_options = options;
    m_catalog = KPL::createInstance<KPL::IDOMCatalog>(root.get(), KPL::DOMClassID::CDOMCatalog);
    if (!m_catalog) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_documentSequence =
        KPL::createInstance<KPL::IDOMDocumentSequence>(root.get(), KPL::DOMClassID::CDOMDocumentSequence);
    // Has to run before the document sequence is set up, because a plain file supplies the
    // job-level objects of the record below.
    detectInputType();
    KPL::IDOMDocumentSequence::Data record;
    if (m_partAssembly) {
        // A plain file's job-level objects are the job's.
        m_nextPartDocument = 0;
        record.jobTicket = m_partAssembly->getJobTicket();
        record.jobMetadata = m_partAssembly->getJobMetadata();
        record.thumbnail = m_partAssembly->getThumbnail();
        record.sourceObject = m_partAssembly->getSecurityInfo();
    } else {
        // Parsing changes the settings, so the source works on its own clone and the input's
        // template stays as it was. A non-null m_pjlParser also marks the job as one made of
        // parts; for a plain file it stays null and splitJob stops after the single part.
        m_pjlParser = options.pjlParser->clone();
    }
    if (!m_documentSequence || !m_documentSequence->init(record)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
}

CPRNSource::PlainKind CPRNSource::classify(const uint8_t* b, size_t n) {
    auto starts = [&](const char* text) {
        const size_t len = std::strlen(text);
        // The length is compared first, so a short input is never read past its n bytes.
        return n >= len && std::memcmp(b, text, len) == 0;
    };
    if (n >= 3 && b[0] == 0x04 && b[1] == '%' && b[2] == '!') return ePlainPostScript;
    // The four bytes that open a binary EPS file, one with a preview next to its PostScript.
    if (n >= 4 && b[0] == 0xC5 && b[1] == 0xD0 && b[2] == 0xD3 && b[3] == 0xC6) return ePlainEPS;
    if (starts("%PDF")) return ePlainPDF;
    // "%!PS-Adobe-" d "." d " EPSF-" d "." d: all 23 bytes.
    if (n >= 23 && starts("%!PS-Adobe-") && isDigit(b[11]) && b[12] == '.' && isDigit(b[13]) &&
        std::memcmp(b + 14, " EPSF-", 6) == 0 && isDigit(b[20]) && b[21] == '.' && isDigit(b[22]))
        return ePlainEPS;
    // Catches the remaining "%!" starts, for example "%!PS-Adobe-3.0" with no EPSF part, or an
    // EPSF line cut short by the end of the data.
    if (starts("%!")) return ePlainPostScript;
    return eNotPlain;
}

void CPRNSource::detectInputType() {
    // An empty stream is left to the PJL path, where splitJob meets the end at once and the job
    // has no documents.
    if (m_stream->atEnd()) return;
    // As long as the longest header that classify compares. The zeros behind a short read are not
    // looked at, since classify gets the count.
    uint8_t bytes[23] = {};
    uint32_t count = 0;
    // A read may deliver fewer bytes than asked, so the loop goes on until the buffer is full or a
    // read gives 0.
    while (count < sizeof bytes) {
        const int32_t n = m_stream->read(bytes + count, uint32_t(sizeof bytes - count));
        if (n < 0) fail(KPL::KPL_ERR_IO, "Error deterimining PRN input type", __LINE__);
        if (n == 0) break;
        count += uint32_t(n);
    }
    // The bytes go back whatever they are: the interpreter or the PJL parser has to start at the
    // first byte.
    if (count && !m_stream->unread(bytes, count)) fail(KPL::KPL_ERR_IO, "Error deterimining PRN input type", __LINE__);
    const PlainKind kind = classify(bytes, count);
    if (kind == eNotPlain) return;
    if (kind == ePlainPDF) {
        KPL::shared_ptr<IPDFInput> input = IPDFInput::create(m_root, m_progressMonitor);
        if (!input) fail(KPL::KPL_ERR_IO, "Unexpected PJL result", __LINE__);
        input->setFlag(m_options.discardPages);
        // A PDF gets the stream through a UEL wrapper. The PostScript input below is given the
        // stream itself and is told through setUELTerminated.
        m_partAssembly = input->open(KPL::IInputStream::createFromUELStream(m_root.get(), m_stream));
    } else {
        // A driver's leading Ctrl-D ends the previous job on the printer's
        // channel; to the interpreter it would be a syntax error.
        uint8_t eot = 0;
        // Drops one byte and nothing more. classify accepts a leading 0x04 only in front of "%!",
        // so the next byte read is the percent sign.
        if (bytes[0] == 0x04 && m_stream->read(&eot, 1) != 1)
            fail(KPL::KPL_ERR_IO, "Error deterimining PRN input type", __LINE__);
        // Both forms of EPS, the binary and the text header, pass true for the second argument.
        KPL::shared_ptr<IPSInput> input = CPSInput::create(m_root, kind == ePlainEPS, m_progressMonitor);
        if (!input) fail(KPL::KPL_ERR_IO, "Unexpected PJL result", __LINE__);
        input->setUELTerminated(true);
        input->setFlag(m_options.discardPages);
        m_partAssembly = openPostScript(input, m_stream);
    }
    if (!m_partAssembly) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
}

bool CPRNSource::isComplete() {
    KPL::CKPLLock l(m_lock);
    return m_complete;
}

void CPRNSource::scanAll() {
    KPL::CKPLLock l(m_lock);
    // The empty body is enough: asking for an index makes the documents up to it. The lock is
    // already held, hence the Locked form.
    for (uint32_t d = 0; documentExistsLocked(d); ++d) {
    }
    m_complete = true;
}

bool CPRNSource::documentExists(uint32_t documentIndex) {
    KPL::CKPLLock l(m_lock);
    return documentExistsLocked(documentIndex);
}

// Makes documents until the index exists or the job ends; with none made, index 2 takes three
// calls of splitJob. m_complete stops further reading once the end was seen. The caller holds
// m_lock.
bool CPRNSource::documentExistsLocked(uint32_t documentIndex) {
    while (documentIndex >= m_documents.size()) {
        if (m_complete) return false;
        if (!splitJob()) {
            m_complete = true;
            return false;
        }
    }
    return true;
}

// Adds exactly one document and returns true, or returns false at the end of the job. A part that
// has run out of documents is dropped and the loop goes on to the next one, so empty parts pass
// unnoticed.
bool CPRNSource::splitJob() {
    if (!m_root || !m_stream || m_complete) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    for (;;) {
        if (m_partAssembly) {
            if (m_partAssembly->documentExists(m_nextPartDocument)) {
                KPL::shared_ptr<IDocument> document = m_partAssembly->getDocument(m_nextPartDocument);
                if (m_partLanguage == IPJLParser::eLangPostScript || m_partLanguage == IPJLParser::eLangPDF)
                    addDocumentTicket(*document);
                m_documents.push_back(std::make_unique<CPRNDocument>(document, m_options.discardPages));
                // Counts within the current part, while m_documents counts over the whole job. If
                // the first part has two documents, document 2 of the job is document 0 of the
                // second part.
                ++m_nextPartDocument;
                return true;
            }
            // The finished part is let go before the parser reads on, since both take their bytes
            // from the same stream.
            m_partAssembly = nullptr;
        }
        // A plain file is one part.
        if (!m_pjlParser) return false;
        if (m_stream->atEnd()) return false;
        uint8_t byte = 0;
        // Tries a real byte, because a read that returns 0 also ends the job even if atEnd did not
        // say so. The byte is put back so the parser sees the data complete.
        const int32_t n = m_stream->read(&byte, 1);
        if (n == 0) return false;
        if (n < 0 || !m_stream->unreadByte(byte)) fail(KPL::KPL_ERR_IO, "Error checking for end of file", __LINE__);
        if (!m_pjlParser) fail(KPL::KPL_ERR_IO, "Invalid PJL parser", __LINE__);
        // The same parser is used from part to part, so it is the place where settings met earlier
        // in the job can still be found.
        m_partLanguage = m_pjlParser->parse(m_stream);
        if (m_partLanguage == IPJLParser::eLangEndOfJob) return false;
        openPart(m_partLanguage);
        // A part without documents gives way to the next part.
    }
}

void CPRNSource::openPart(int language) {
    KPL::shared_ptr<IInput> input;
    // Kept beside input with its own type, because openPostScript needs the PostScript interface;
    // it stays null for the other languages.
    KPL::shared_ptr<IPSInput> ps;
    KPL::shared_ptr<KPL::IInputStream> stream = m_stream;
    switch (language) {
    case IPJLParser::eLangPCLXL: {
        KPL::shared_ptr<IPCLXLInput> pxl = CPxlInput::create(m_root, m_progressMonitor);
        if (pxl) {
            pxl->setEmbedded(true);
            // The PCL XL and PCL5 inputs get the job's live parser, not a clone.
            pxl->setPjlParser(m_pjlParser);
        }
        input = pxl;
        break;
    }
    case IPJLParser::eLangHPGL2:
        // The part starts in HP-GL/2, initialised.
        if (!m_stream->unread("\x1b%1BIN;", 7)) fail(KPL::KPL_ERR_IO, "Failed to initialize HPGL/2 stream", __LINE__);
        // HP-GL/2 data is drawn by the PCL5 input: the seven bytes put back above are the escape
        // that enters HP-GL/2, followed by the command IN.
        [[fallthrough]];
    case IPJLParser::eLangPCL5: {
        KPL::shared_ptr<CPcl5Input> pcl5 = CPcl5Input::create(m_root, m_progressMonitor);
        if (pcl5) {
            pcl5->setEmbedded(true);
            pcl5->setSkipCommandBlocks(m_options.pcl5Flag);
            pcl5->setDiscardPagesAfterUse(m_options.discardPages);
            pcl5->setPjlParser(m_pjlParser);
            // Made for the first PCL5 part and passed on to later ones, so fonts and, in the same
            // way, macros are shared by the PCL5 parts of one job but not with another source.
            if (!m_pcl5FontStore) m_pcl5FontStore = CPcl5FontResourceCache::create();
            pcl5->setFontResourceCache(m_pcl5FontStore);
            if (!m_pcl5MacroStore) m_pcl5MacroStore = CPcl5MacroResourceCache::create();
            pcl5->setMacroResourceCache(m_pcl5MacroStore);
        }
        input = pcl5;
        break;
    }
    case IPJLParser::eLangPostScript: {
        ps = CPSInput::create(m_root, false, m_progressMonitor);
        if (ps) {
            ps->setUELTerminated(true);
            // Asked here, after the PJL has been consumed, because the test looks at the very next
            // bytes. The wrapper then replaces the stream for this part alone.
            if (useTbcp()) stream = KPL::IInputStream::createFromTbcpStream(m_root.get(), m_stream, 0);
        }
        input = ps;
        break;
    }
    case IPJLParser::eLangPDF:
        input = IPDFInput::create(m_root, m_progressMonitor);
        stream = KPL::IInputStream::createFromUELStream(m_root.get(), m_stream);
        break;
    // A language without a case above, including values added later, is refused rather than
    // skipped, since nothing here knows where its data would end.
    default:
        fail(KPL::KPL_ERR_IO, "Unexpected PJL result", __LINE__);
    }
    if (!input) fail(KPL::KPL_ERR_IO, "Unexpected PJL result", __LINE__);
    // The PCL5 input takes the discard flag as setDiscardPagesAfterUse above.
    if (language != IPJLParser::eLangPCL5 && language != IPJLParser::eLangHPGL2) input->setFlag(m_options.discardPages);
    // PostScript takes the route that also records its errors; the other inputs are opened
    // directly.
    m_partAssembly = ps ? openPostScript(ps, stream) : input->open(stream);
    if (!m_partAssembly) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Numbering starts again with the part, otherwise splitJob would skip its first documents.
    m_nextPartDocument = 0;
}

// A part that fails after making pages keeps them; the job reads on to its
// next part and the failure waits for the input's throwJobError.
KPL::shared_ptr<IDocumentAssembly> CPRNSource::openPostScript(const KPL::shared_ptr<IPSInput>& input,
                                                              const KPL::shared_ptr<KPL::IInputStream>& stream) {
    KPL::shared_ptr<IDocumentAssembly> assembly = input->open(stream);
    // The record is optional; without one the part is opened just the same.
    if (m_options.jobErrors) m_options.jobErrors->keep(*input);
    return assembly;
}

// Decides whether a PostScript part is in the tagged binary protocol, which opens with the bytes
// 0x01 and 'M'. A forced setting wins without touching the stream. A part that starts with "%!",
// or has fewer than two bytes, is plain.
bool CPRNSource::useTbcp() {
    if (m_options.forceTbcpSet) return m_options.forceTbcp;
    uint8_t bytes[2] = {};
    uint32_t count = 0;
    while (count < 2) {
        const int32_t n = m_stream->read(bytes + count, 2 - count);
        if (n < 0) fail(KPL::KPL_ERR_IO, "Error checking for TBCP", __LINE__);
        if (n == 0) break;
        count += uint32_t(n);
    }
    // Put back in either case, because the TBCP stream needs to see the opening bytes too.
    if (count && !m_stream->unread(bytes, count)) fail(KPL::KPL_ERR_IO, "Error checking for TBCP", __LINE__);
    return count == 2 && bytes[0] == 0x01 && bytes[1] == 'M';
}

// PostScript and PDF parts carry no duplex wish of their own: the job's PJL gives it.
void CPRNSource::addDocumentTicket(IDocument& document) {
    if (!m_pjlParser) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The last SET of a name wins, and its value is compared in lower case, so "ON" and "on" are
    // the same. A name that was never set gives an empty string.
    auto lastLower = [&](const char* name) {
        const IPJLParser::AttributeValues values = m_pjlParser->getAttributeValues("SET", name);
        KPL::KPLSysString v = values.empty() ? KPL::KPLSysString() : values.back().value;
        KPL::toLowerInPlace(v);
        return v;
    };
    if (lastLower("DUPLEX") != "on") return;
    // Anything but "shortedge", including no BINDING at all, means the long edge. DUPLEX=ON with
    // BINDING=SHORTEDGE gives TwoSidedShortEdge.
    const char16_t* option = lastLower("BINDING") == "shortedge" ? u"TwoSidedShortEdge" : u"TwoSidedLongEdge";
    // A ticket the document brings itself is left alone, even if it says nothing about duplex.
    if (document.getJobTicket()) return;
    KPL::shared_ptr<KPL::IDOMJobTk> ticket = KPL::createInstance<KPL::IDOMJobTk>(m_root.get(), KPL::DOMClassID::CDOMJobTk);
    if (!ticket) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    KPL::IDOMJobTkContent::Data record;
    record.contentKind = 3;
    record.version = 1.0;
    record.contentInteger = 1;
    KPL::shared_ptr<KPL::IDOMJobTkContent> content =
        KPL::createInstance<KPL::IDOMJobTkContent>(m_root.get(), KPL::DOMClassID::CDOMJobTkContent);
    if (!content || !content->init(record)) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    ticket->setContent(content);
    // Must come before the two lookups, which search the content for the namespaces added here.
    content->addStandardNamespaces();
    const KPL::shared_ptr<KPL::IKPLNamespace> framework =
        content->findNamespaceByUri(KPL::DOMNames::PrintSchemaFrameworkURI);
    const KPL::shared_ptr<KPL::IKPLNamespace> keywords = content->findNamespaceByUri(KPL::DOMNames::PrintSchemaKeywordsURI);
    if (!framework || !keywords)
        fail(KPL::KPL_ERR_GENERAL, "InternalError: Failed to retrieve standard jobticket namespaces", __LINE__);
    content->setFeatureOption(keywords, u"DocumentDuplex", KPL::CQName(keywords, std::u16string_view(option)));
    // Attached last, so a failure in the steps above leaves the document without a half-built
    // ticket.
    document.setJobTicket(ticket);
}

// Reads as far into the job as the index needs and throws if the job is shorter. The caller holds
// m_lock. The documents are held by unique_ptr, so the reference stays valid when the vector
// grows.
CPRNDocument& CPRNSource::documentOf(uint32_t documentIndex) {
    if (!documentExistsLocked(documentIndex)) fail(KPL::KPL_ERR_DOCUMENT_NOT_FOUND, __LINE__);
    return *m_documents[documentIndex];
}

bool CPRNSource::pageExists(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    // A missing document throws here; false is the answer for a missing page of an existing one.
    return documentOf(documentIndex).pageExists(pageIndex);
}

KPL::shared_ptr<KPL::IDOMFixedPage> CPRNSource::getFixedPage(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    // The true marks a request for the content, which uses the page up when pages are discarded.
    return documentOf(documentIndex).getPage(pageIndex, true).first;
}

KPL::shared_ptr<CPageLevelMetadata> CPRNSource::getPageLevelMetadata(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    // The false leaves the content in place, so metadata may be read before or after the page
    // itself.
    return documentOf(documentIndex).getPage(pageIndex, false).second;
}

KPL::shared_ptr<CDocumentLevelMetadata> CPRNSource::getDocumentLevelMetadata(uint32_t documentIndex) {
    KPL::CKPLLock l(m_lock);
    // The metadata is a member of the concrete document class, so a document of another kind ends
    // in an error.
    KPL::shared_ptr<CDoc> document = KPL::dynamicCast<CDoc>(documentOf(documentIndex).document());
    if (!document) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return document->getDocumentLevelMetadata();
}

KPL::shared_ptr<KPL::ISession> CPRNSource::getSession() {
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_root;
}

KPL::shared_ptr<KPL::IDOMDocumentSequence> CPRNSource::getDocumentSequence() {
    KPL::CKPLLock l(m_lock);
    if (!m_documentSequence) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Set up by init, so it can be had before any document has been made.
    return m_documentSequence;
}

KPL::shared_ptr<KPL::IDOMCatalog> CPRNSource::getCatalog() {
    KPL::CKPLLock l(m_lock);
    if (!m_catalog) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_catalog;
}

}  // namespace TulnOrvo
