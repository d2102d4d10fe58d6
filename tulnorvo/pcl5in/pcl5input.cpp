// The PCL5 input and its source (see pcl5input.h).
#include "pcl5input.h"

#include <cmath>

#include "assembly.h"
#include "domclassids.h"
#include "domstructure.h"
#include "kplerror.h"
#include "kplopenfiles.h"
#include "kplstring.h"
#include "pxljobsettings.h"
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
    size_t count = 0;
    const Pcl5PageSizeRow* rows = pcl5PageSizes(count);
    for (size_t i = 0; i < count; ++i) {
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
    if (!dynamic_cast<CTulnOrvo*>(root.get())) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CPcl5Input> input = KPL::makeObject<CPcl5Input>();
    input->m_root = root;
    input->m_progressMonitor = progressMonitor;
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
    if (!m_options.pjlParser) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return *m_options.pjlParser;
}

void CPcl5Input::setRopFlatteningResolution(int32_t dpi) {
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
    if (!dynamic_cast<CPjlParser*>(parser.get())) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_options.pjlParser = parser->clone();
}

KPL::shared_ptr<IDocumentAssembly> CPcl5Input::open(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    if (!stream) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CPcl5Source> source = CPcl5Source::create(m_root, m_progressMonitor, stream, m_options);
    KPL::shared_ptr<CDocAssembly> assembly = KPL::makeObject<CDocAssembly>();
    assembly->init(m_root, source, m_progressMonitor);
    return assembly;
}

KPL::shared_ptr<IDocumentAssembly> CPcl5Input::open(std::u16string_view path) {
    return open(std::string_view(KPL::toUTF8SysString(path)));
}

KPL::shared_ptr<IDocumentAssembly> CPcl5Input::open(std::string_view utf8Path) {
    KPL::shared_ptr<KPL::IInputStream> stream = KPL::IInputStream::createFromFile(m_root.get(), utf8Path);
    if (!stream) fail(KPL::KPL_ERR_IO, __LINE__);
    return open(stream);
}

KPL::shared_ptr<KPL::IRCObject> CPcl5Input::getParameterObject() { fail(KPL::KPL_ERR_CONFIGURATION, __LINE__); }

// --- Source ----------------------------------------------------------------------

KPL::shared_ptr<CPcl5Source> CPcl5Source::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                 const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                                                 const KPL::shared_ptr<KPL::IInputStream>& stream,
                                                 const CPcl5SourceOptions& options) {
    KPL::shared_ptr<CPcl5Source> source = KPL::makeObject<CPcl5Source>();
    source->init(root, progressMonitor, stream, options);
    return source;
}

KPL::shared_ptr<CPcl5Source> CPcl5Source::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                 const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                                                 const KPL::shared_ptr<KPL::IInputStream>& stream,
                                                 bool skipCommandBlocks) {
    CPcl5SourceOptions options;
    options.skipCommandBlocks = skipCommandBlocks;
    return create(root, progressMonitor, stream, options);
}

CPcl5Source::~CPcl5Source() {
    if (m_streamRegistered) {
        try {
            unregisterOpenSourceStream(m_original);
        } catch (...) {
        }
    }
}

void CPcl5Source::raise(const char* text, int line) {
    KPL::CKPLError e(KPL::KPL_ERR_PCL5, kPlace, line);
    e.setParameterUTF8(0, text);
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
    m_stream = KPL::objectCast<KPL::IInputPushbackStream>(stream);
    if (!m_stream) {
        m_stream = KPL::IInputPushbackStream::create(root.get(), stream, !options.embedded);
        if (!m_stream || (!options.embedded && !m_stream->tryOpen())) fail(KPL::KPL_ERR_IO, __LINE__);
    }
    registerOpenSourceStream(m_original);
    m_streamRegistered = true;
    if (options.pjlParser) {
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
    if (options.ropFlattening) {
        m_ropFlattener = IRopFlattenerTransform::create(root, nullptr);
        if (!m_ropFlattener) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const int32_t dpi = options.ropFlatteningResolution;
        m_ropFlattener->setResolution(dpi < 0 ? uint32_t(0) - uint32_t(dpi) : uint32_t(dpi));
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
    KPL::CKPLLock l(m_lock);
    return m_complete;
}

void CPcl5Source::scanAll() {
    KPL::CKPLLock l(m_lock);
    for (uint32_t d = 0; documentExistsLocked(d); ++d) pageExistsLocked(*m_documents[d], UINT32_MAX);
    m_complete = true;
}

bool CPcl5Source::documentExists(uint32_t documentIndex) {
    KPL::CKPLLock l(m_lock);
    return documentExistsLocked(documentIndex);
}

bool CPcl5Source::documentExistsLocked(uint32_t documentIndex) {
    while (documentIndex >= m_documents.size()) {
        if (m_complete) return false;
        if (!findNextDocument()) {
            m_complete = true;
            return false;
        }
    }
    return true;
}

bool CPcl5Source::findNextDocument() {
    const bool first = m_documents.empty();
    if (!first) {
        CPcl5Document& last = *m_documents.back();
        pageExistsLocked(last, UINT32_MAX);
        // An embedded stream is one document.
        if (!last.stoppedAtUel || m_options.embedded) return false;
    }
    if (m_stream->atEnd()) return false;
    uint8_t byte = 0;
    const int32_t n = m_stream->read(&byte, 1);
    if (n == 0) return false;
    if (n < 0 || !m_stream->unreadByte(byte)) raise("IO Error checking for end of file", __LINE__);
    // PJL, a UEL or white space comes first in a printer job; anything else is PCL5 straight away.
    bool pjlFirst = byte == 0x1B || byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n';
    // "@PJ" followed by anything but "L" is text of the PCL5 part.
    if (byte == '@' && CPjlParser::matchSequence(m_stream.get(), "@PJL")) {
        if (!m_stream->unread("@PJL", 4)) raise("IO Error checking for end of file", __LINE__);
        pjlFirst = true;
    }
    if (!m_options.embedded && (pjlFirst || !first)) {
        const int result = m_pjlParser->parse(m_stream);
        if (result == IPJLParser::eLangEndOfJob) return false;
        // Parts in other languages belong to other inputs.
        if (result != IPJLParser::eLangPCL5 && result != IPJLParser::eLangHPGL2) return false;
        // The part starts in HP-GL/2, the pen where the PCL5 cursor is.
        if (result == IPJLParser::eLangHPGL2 && !m_stream->unread("\x1b%1B", 4))
            raise("Failed to initialize HPGL/2 stream", __LINE__);
    }
    if (first) setPxlJobMetadata(m_root.get(), *m_pjlParser, m_documentSequence);
    CPxlPageSettings settings;
    int32_t shortEdge = 0;
    applyPjlAttributes(*m_pjlParser, settings, shortEdge);
    Pcl5JobDefaults defaults;
    defaults.pageSize = pageSizeOf(settings.width, settings.height);
    defaults.orientation = settings.orientation;
    defaults.copies = settings.copies;
    defaults.duplex = settings.duplex != 0;
    defaults.skipCommandBlocks = m_options.skipCommandBlocks;
    pcl5PjlFontDefaults(*m_pjlParser, defaults.font);
    if (!m_fontStore) m_fontStore = CPcl5FontResourceCache::create();
    defaults.fontStore = m_fontStore;
    if (!m_macroStore) m_macroStore = CPcl5MacroResourceCache::create();
    defaults.macroStore = m_macroStore;
    auto document = std::make_unique<CPcl5Document>();
    document->type3Scaler = std::make_unique<CType3ScalerTransformImplementation>(m_root);
    document->type3Transform = ICustomTransform::create(m_root, document->type3Scaler.get(), nullptr, false, false,
                                                        false, false, false, false, false, false);
    if (!document->type3Transform) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    document->pjl = m_pjlParser->clone();
    document->interpreter = std::make_unique<CPcl5Interpreter>(m_root.get(), m_stream, defaults, m_progressMonitor);
    try {
        document->interpreter->device().applyPjlAttributes(*m_pjlParser);
    } catch (KPL::CKPLError& e) {
        if (e.getErrorCode() == KPL::KPL_ERR_PCL5) e.setParameterInt64(1, m_stream->getPos());
        throw;
    }
    m_documents.push_back(std::move(document));
    m_documentMetadata.push_back(buildPxlDocumentTicket(m_root, m_pjlParser.get()));
    return true;
}

bool CPcl5Source::pageExistsLocked(CPcl5Document& document, uint32_t pageIndex) {
    while (pageIndex >= document.pages.size()) {
        if (document.complete) return false;
        if (document.failure) std::rethrow_exception(document.failure);
        int32_t result = 0;
        try {
            result = document.interpreter->parsePages();
            // The pages' Type 3 fonts hold every glyph downloaded so far.
            document.interpreter->finishFonts();
        } catch (...) {
            document.failure = std::current_exception();
            throw;
        }
        int32_t rotate = 0;
        KPL::shared_ptr<KPL::IDOMJobTk> ticket;
        while (KPL::shared_ptr<KPL::IDOMFixedPage> page =
                   document.interpreter->device().takeCompletedPage(&rotate, ticket)) {
            KPL::shared_ptr<CPageLevelMetadata> metadata = IPageLevelMetadata::create(m_root);
            metadata->jobTicket = ticket;
            metadata->pageId = KPL::generateUniqueID();
            const double w = page->getWidth(), h = page->getHeight();
            metadata->boxes.mediaBox = KPL::RectTmpl<double>(0, 0, w * 72 / 96, h * 72 / 96);
            metadata->boxes.cropBox = KPL::RectTmpl<double>(0, 0, w, h);
            metadata->boxes.rotate = rotate;
            document.pages.push_back(page);
            document.metadata.push_back(metadata);
        }
        if (result != 2) {
            document.complete = true;
            document.stoppedAtUel = result == 0;
        }
    }
    return true;
}

CPcl5Document& CPcl5Source::documentOf(uint32_t documentIndex) {
    if (!documentExistsLocked(documentIndex)) fail(KPL::KPL_ERR_DOCUMENT_NOT_FOUND, __LINE__);
    return *m_documents[documentIndex];
}

bool CPcl5Source::pageExists(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    return pageExistsLocked(documentOf(documentIndex), pageIndex);
}

// Each hand-out is a copy of its own, so callers may edit it.
KPL::shared_ptr<KPL::IDOMFixedPage> CPcl5Source::getFixedPage(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    CPcl5Document& document = documentOf(documentIndex);
    if (!pageExistsLocked(document, pageIndex)) fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
    KPL::shared_ptr<KPL::IDOMFixedPage>& cached = document.pages[pageIndex];
    if (!cached) raise("Attempted to request a page which has been discarded", __LINE__);
    KPL::shared_ptr<KPL::IDOMFixedPage> page = KPL::objectCast<KPL::IDOMFixedPage>(cached->cloneDeep(m_root.get()));
    if (!page) raise("Failed to clone DOM tree for cached page", __LINE__);
    if (m_ropFlattener) {
        KPL::shared_ptr<KPL::IDOMNode> out;
        bool changed = false;
        m_ropFlattener->transform(out, page, &changed, true, CTransformState());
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
    if (m_options.discardPagesAfterUse) cached = nullptr;
    return page;
}

KPL::shared_ptr<CPageLevelMetadata> CPcl5Source::getPageLevelMetadata(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    CPcl5Document& document = documentOf(documentIndex);
    if (!pageExistsLocked(document, pageIndex)) fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
    return document.metadata[pageIndex];
}

KPL::shared_ptr<CDocumentLevelMetadata> CPcl5Source::getDocumentLevelMetadata(uint32_t documentIndex) {
    KPL::CKPLLock l(m_lock);
    documentOf(documentIndex);
    KPL::shared_ptr<CDocumentLevelMetadata> metadata = m_documentMetadata[documentIndex];
    if (!metadata) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return metadata;
}

KPL::shared_ptr<KPL::ISession> CPcl5Source::getSession() {
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_root;
}

KPL::shared_ptr<KPL::IDOMDocumentSequence> CPcl5Source::getDocumentSequence() {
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
