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

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

}  // namespace

// --- Input ---------------------------------------------------------------------

KPL::shared_ptr<IIJPDSInput> CIJPInput::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    if (!dynamic_cast<CTulnOrvo*>(root.get())) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CIJPInput> input = KPL::makeObject<CIJPInput>();
    input->m_root = root;
    input->m_progressMonitor = progressMonitor;
    input->m_parameters = IJPConfig::create();
    return input;
}

void CIJPInput::setParameters(std::string_view key, std::string_view value) {
    std::string lowered(key);
    for (char& c : lowered) c = char(std::tolower(uint8_t(c)));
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
    fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
}

KPL::shared_ptr<IDocumentAssembly> CIJPInput::open(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    if (!stream) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CIJPSource> source = CIJPSource::create(m_root, m_progressMonitor, stream, m_parameters);
    if (!source || !m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<CDocAssembly> assembly = KPL::makeObject<CDocAssembly>();
    assembly->init(m_root, source, m_progressMonitor);
    return assembly;
}

KPL::shared_ptr<IDocumentAssembly> CIJPInput::open(std::u16string_view path) {
    return open(std::string_view(KPL::toUTF8SysString(path)));
}

KPL::shared_ptr<IDocumentAssembly> CIJPInput::open(std::string_view utf8Path) {
    KPL::shared_ptr<KPL::IInputStream> stream = KPL::IInputStream::createFromFile(m_root.get(), utf8Path);
    if (!stream) fail(KPL::KPL_ERR_IO, __LINE__);
    return open(stream);
}

// --- Document --------------------------------------------------------------------

KPL::shared_ptr<CIJPDocument> CIJPDocument::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                   const KPL::shared_ptr<CIJPParser>& parser) {
    if (!root || !parser) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<CIJPDocument> d = KPL::makeObject<CIJPDocument>();
    d->m_root = root;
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
    content->addStandardNamespaces();
    ticket->setContent(content);
    d->m_metadata->jobTicket = ticket;
    return d;
}

bool CIJPDocument::isComplete() {
    KPL::CKPLLock l(m_lock);
    return !m_parser || m_parser->isComplete();
}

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
    if (m_parser && !m_parser->isComplete()) fail(KPL::KPL_ERR_NOT_YET_AVAILABLE, __LINE__);
    return uint32_t(m_pages.size());
}

bool CIJPDocument::pageExists(uint32_t page) {
    KPL::CKPLLock l(m_lock);
    if (page < m_pages.size()) return true;
    while (m_parser && !m_parser->isComplete() && page >= m_pages.size()) scanPages();
    return page < m_pages.size();
}

IParsedPage& CIJPDocument::lookUp(uint32_t page) {
    if (page >= m_pages.size()) {
        if (!m_parser || m_parser->isComplete()) fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
        if (!pageExists(page)) fail(m_parser->isComplete() ? KPL::KPL_ERR_PAGE_NOT_FOUND : KPL::KPL_ERR_UNDEFINED,
                                    __LINE__);
    }
    if (!m_pages[page]) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return *m_pages[page];
}

KPL::shared_ptr<KPL::IDOMFixedPage> CIJPDocument::makeContent(IParsedPage& page) {
    if (!page.rendered) m_parser->renderPage(page);
    IRaster& raster = *page.raster;
    const double w = raster.getResolutionX() ? double(raster.getWidth()) / raster.getResolutionX() * 96 : 0;
    const double h = raster.getResolutionY() ? double(raster.getHeight()) / raster.getResolutionY() * 96 : 0;
    KPL::IKPLClassFactory* f = m_root.get();
    KPL::shared_ptr<KPL::IDOMFixedPage> fixed = KPL::IDOMFixedPage::create(f, w, h);
    if (!fixed) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    fixed->setProperty("InputPageNo", KPL::PValue(int32_t(page.inputPageNumber)));
    fixed->setProperty("RipId", KPL::PValue(int32_t(page.ripNumber)));
    fixed->setProperty("ResX", KPL::PValue(int32_t(raster.getResolutionX())));
    fixed->setProperty("ResY", KPL::PValue(int32_t(raster.getResolutionY())));
    fixed->setProperty("UserOutputSignals", KPL::PValue(int32_t(page.userOutputSignals)));
    if (raster.getWidth() && raster.getHeight() && w > 0 && h > 0) {
        KPL::shared_ptr<KPL::ISession> session(m_root);
        KPL::shared_ptr<KPL::IRAInputStream> reader;
        KPL::shared_ptr<KPL::IOutputStream> writer;
        session->getTempStore()->createTempStreams(reader, writer);
        KPL::shared_ptr<KPL::IOutputStream> out = KPL::IOutputStream::createToLz4Compressed(f, writer, true);
        if (!out) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        out->open();
        KPL::shared_ptr<KPL::IInputStream> in = KPL::IInputStream::createFromLz4Compressed(f, reader);
        KPL::shared_ptr<KPL::IImageFrameWriter> frame;
        const bool indexed = raster.isIndexed();
        // Paper below the lowest drawn row is left unpainted: the image ends there (one row at least).
        const uint32_t rows =
            raster.isFilled() ? raster.getHeight() : std::max<uint32_t>(1, raster.getDrawnRows());
        KPL::shared_ptr<KPL::IDOMColorSpace> space;
        if (indexed)
            space = KPL::IDOMColorSpaceDeviceCMYK::create(f);
        else
            space = KPL::IDOMColorSpaceDeviceGray::create(f);
        KPL::shared_ptr<KPL::IDOMImage> image =
            KPL::IDOMRawImage::create(session, frame, space, raster.getWidth(), rows, indexed ? 8 : 1,
                                      raster.getResolutionX(), raster.getResolutionY(), KPL::eImageExtraChannelNone,
                                      in, out);
        if (!image || !frame) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
        const uint8_t* pixels = raster.getPixels();
        std::vector<uint8_t> row(indexed ? size_t(raster.getWidth()) * 4 : (raster.getWidth() + 7) / 8);
        for (uint32_t y = 0; y < rows; ++y) {
            const uint8_t* from = pixels + size_t(y) * raster.getStride();
            if (indexed) {
                // The palette: sample j is ink when bit 3 - j of the index is set.
                for (uint32_t x = 0; x < raster.getWidth(); ++x)
                    for (uint32_t j = 0; j < 4; ++j) row[size_t(x) * 4 + j] = (from[x] >> (3 - j) & 1) ? 255 : 0;
            } else {
                // Ink is 1 in the raster and black (0) in DeviceGray.
                for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(~from[i]);
            }
            frame->writeScanLine(row.data());
        }
        frame->flush();
        out->close();
        const KPL::RectTmpl<double> rect(0, 0, w, h * rows / raster.getHeight());
        KPL::shared_ptr<KPL::IDOMImageBrush> brush =
            KPL::IDOMImageBrush::create(f, image, KPL::RectTmpl<double>(0, 0, -1, -1), rect,
                                        KPL::CTransformMatrix<double>(), 1.0f, KPL::eDOMTileNone, {}, nullptr, nullptr);
        KPL::shared_ptr<KPL::IDOMPathGeometry> geometry =
            KPL::IDOMPathGeometry::createFromRect(f, rect, true, KPL::CTransformMatrix<double>());
        KPL::shared_ptr<KPL::IDOMPathNode> node = KPL::IDOMPathNode::createFilled(
            f, geometry, brush, KPL::CTransformMatrix<double>(), nullptr, 1.0f, KPL::kDOMBlendModeNormal, 0);
        if (!brush || !geometry || !node) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
        fixed->appendChild(node);
    }
    // The page keeps neither its pixels nor its content once the image is made.
    raster.releaseBuffers();
    page.raster = nullptr;
    page.rendered = false;
    return fixed;
}

KPL::shared_ptr<KPL::IDOMFixedPage> CIJPDocument::getFixedPage(uint32_t index) {
    KPL::CKPLLock l(m_lock);
    return makeContent(lookUp(index));
}

KPL::shared_ptr<IRaster> CIJPDocument::getPageRaster(uint32_t index) {
    KPL::CKPLLock l(m_lock);
    IParsedPage& page = lookUp(index);
    if (page.rendered && page.raster) return page.raster;
    if (!m_frameBuffer) m_frameBuffer = std::make_shared<IRasterFrameBuffer>();
    page.raster = page.composite
                      ? IRaster::createIndexed(page.width, page.height, page.resolutionX, page.resolutionY)
                      : IRaster::create(page.width, page.height, page.resolutionX, page.resolutionY, false);
    // The memory of an earlier page raster is reused once no raster holds it.
    if (m_frameBuffer.use_count() == 1) page.raster->offerFrameBuffer(m_frameBuffer);
    m_parser->renderPage(page);
    KPL::shared_ptr<IRaster> raster = page.raster;
    page.raster = nullptr;
    page.rendered = false;
    return raster;
}

KPL::shared_ptr<CPageLevelMetadata> CIJPDocument::getPageLevelMetadata(uint32_t index) {
    KPL::CKPLLock l(m_lock);
    if (index >= m_pages.size()) {
        if (!m_parser || m_parser->isComplete()) fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
        if (!pageExists(index)) fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
    }
    const IParsedPage& page = *m_pages[index];
    KPL::shared_ptr<CPageLevelMetadata> metadata = IPageLevelMetadata::create(m_root);
    if (!metadata) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    const double w = page.widthUnits(), h = page.heightUnits();
    metadata->boxes.cropBox = KPL::RectTmpl<double>(0, 0, w, h);
    metadata->boxes.mediaBox = KPL::RectTmpl<double>(0, 0, w * 72 / 96, h * 72 / 96);
    metadata->pageId = KPL::generateUniqueID();
    // Every page carries the job's page print ticket.
    metadata->jobTicket = m_parser ? m_parser->pagePrintTicket()
                                   : KPL::createInstance<KPL::IDOMJobTk>(m_root.get(), KPL::DOMClassID::CDOMJobTk);
    if (!metadata->jobTicket) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    return metadata;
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
    s->m_parser = CIJPParser::create(root.get(), stream, parameters);
    s->m_uniqueId = KPL::generateUniqueID();
    KPL::IKPLClassFactory* f = root.get();
    s->m_catalog = KPL::createInstance<KPL::IDOMCatalog>(f, KPL::DOMClassID::CDOMCatalog);
    if (!s->m_catalog) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::IDOMDocumentSequence::Data record;
    s->m_documentSequence = KPL::createInstance<KPL::IDOMDocumentSequence>(f, KPL::DOMClassID::CDOMDocumentSequence);
    if (!s->m_documentSequence || !s->m_documentSequence->init(record)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    s->m_stream = stream;
    registerOpenSourceStream(stream);
    s->m_registered = true;
    return s;
}

CIJPSource::~CIJPSource() {
    if (m_registered) {
        try {
            unregisterOpenSourceStream(m_stream);
        } catch (...) {
        }
    }
}

bool CIJPSource::isComplete() {
    KPL::CKPLLock l(m_lock);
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

bool CIJPSource::documentExistsLocked(uint32_t documentIndex) {
    if (documentIndex < m_documents.size()) return true;
    if (m_parser->isComplete()) return false;
    while (documentIndex >= m_documents.size()) {
        if (!m_documents.empty()) m_documents.back()->scanAll();
        if (m_parser->isComplete()) break;
        m_documents.push_back(CIJPDocument::create(m_root, m_parser));
    }
    return documentIndex < m_documents.size();
}

KPL::shared_ptr<CIJPDocument> CIJPSource::document(uint32_t documentIndex) {
    KPL::CKPLLock l(m_lock);
    if (!documentExistsLocked(documentIndex)) fail(KPL::KPL_ERR_DOCUMENT_NOT_FOUND, __LINE__);
    return m_documents[documentIndex];
}

uint32_t CIJPSource::documentCount() {
    KPL::CKPLLock l(m_lock);
    return uint32_t(m_documents.size());
}

bool CIJPSource::pageExists(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    return document(documentIndex)->pageExists(pageIndex);
}

KPL::shared_ptr<KPL::IDOMFixedPage> CIJPSource::getFixedPage(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
    return document(documentIndex)->getFixedPage(pageIndex);
}

KPL::shared_ptr<IPageRaster> CIJPSource::getPageRaster(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::CKPLLock l(m_lock);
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
    if (!m_stream->clone(copy, m_root.get())) return nullptr;
    return KPL::dynamicCast<KPL::IInputStream>(copy);
}

}  // namespace TulnOrvo
