// The PCL5 output and its writer (see pcl5output.h).
#include "pcl5output.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "configutils.h"
#include "domcolorspace.h"
#include "kplerror.h"
#include "renderspec.h"
#include "tulnorvo.h"
#include "tulnorvoimpl.h"
#include "vornrenderer.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pcl5out\\pcl5output";

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

// Bounds the band buffer whatever the page height.
constexpr size_t kBandBytes = size_t(4) << 20;

// The GPU renderer over one band: the band's rows of the page as the
// request's source rectangle, so that bands meet without a seam.
class CGpuBandRenderer : public IPCLBandRenderer {
public:
    explicit CGpuBandRenderer(const KPL::shared_ptr<ITulnOrvo>& root) : m_root(root) {}
    void renderBand(const KPL::shared_ptr<KPL::IDOMFixedPage>& content, uint32_t width, uint32_t height, uint32_t top,
                    uint32_t rows, uint8_t* buffer, size_t stride) override {
        if (!m_renderer) {
            m_renderer = IVornRenderer::create(m_root, -1);
            if (!m_renderer) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            m_space = KPL::IDOMColorSpacesRGB::create(m_root.get());
            if (!m_space) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
        }
        const double w = content->getWidth(), h = content->getHeight();
        CFrameBufferRenderSpec spec;
        spec.processColorSpace = m_space;
        spec.width = width;
        spec.height = rows;
        spec.depth = 8;
        spec.alpha = false;
        const double y0 = h * top / height, y1 = h * (uint64_t(top) + rows) / height;
        spec.sourceRect = KPL::RectTmpl<double>(0, y0, w, y1 - y0);
        spec.buffer = buffer;
        spec.rowStride = int32_t(stride);
        m_renderer->render(content, spec);
    }

private:
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IVornRenderer> m_renderer;
    KPL::shared_ptr<KPL::IDOMColorSpace> m_space;
};

KPL::CKPLCriticalSection& factoryLock() {
    static KPL::CKPLCriticalSection lock;
    return lock;
}
CPCLBandRendererFactory& factorySlot() {
    static CPCLBandRendererFactory factory;
    return factory;
}

std::unique_ptr<IPCLBandRenderer> makeBandRenderer(const KPL::shared_ptr<ITulnOrvo>& root) {
    CPCLBandRendererFactory factory;
    {
        KPL::CKPLLock l(factoryLock());
        factory = factorySlot();
    }
    if (!factory) return std::make_unique<CGpuBandRenderer>(root);
    std::unique_ptr<IPCLBandRenderer> renderer = factory(root);
    if (!renderer) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return renderer;
}

std::string command(const char* prefix, uint64_t value, char terminator) {
    return std::string("\x1b") + prefix + std::to_string(value) + terminator;
}

}  // namespace

CPCLBandRendererFactory setPCLBandRendererFactory(CPCLBandRendererFactory factory) {
    KPL::CKPLLock l(factoryLock());
    CPCLBandRendererFactory old = std::move(factorySlot());
    factorySlot() = std::move(factory);
    return old;
}

void setPCLOutputParameter(CPCLOutputOptions& options, std::string_view key, std::string_view value) {
    std::string k(key);
    for (char& c : k) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (k == "allowedpermissions") {
        options.allowedPermissions = configValueToUnsigned(value);
        return;
    }
    if (k == "resolution") {
        const uint32_t dpi = configValueToUnsigned(value);
        for (uint32_t allowed : {75u, 100u, 150u, 200u, 300u, 600u})
            if (dpi == allowed) {
                options.resolution = dpi;
                return;
            }
    }
    KPL::throwKPLError(KPL::KPL_ERR_CONFIGURATION, kPlace, __LINE__);
}

void packBitsEncode(const uint8_t* data, size_t length, std::string& out) {
    size_t i = 0;
    while (i < length) {
        size_t run = 1;
        while (i + run < length && run < 128 && data[i + run] == data[i]) ++run;
        if (run >= 3) {
            out.push_back(char(uint8_t(257 - run)));
            out.push_back(char(data[i]));
            i += run;
            continue;
        }
        // Literals up to the next run of three or the 128-byte limit.
        size_t end = i;
        while (end < length && end - i < 128) {
            if (end + 2 < length && data[end] == data[end + 1] && data[end] == data[end + 2]) break;
            ++end;
        }
        out.push_back(char(uint8_t(end - i - 1)));
        out.append(reinterpret_cast<const char*>(data + i), end - i);
        i = end;
    }
}

CPCL5PageSize pcl5PageSizeFor(double w, double h) {
    static const CPCL5PageSize sizes[] = {
        {25, 420, 595}, {1, 522, 756}, {26, 595, 842}, {2, 612, 792},
        {3, 612, 1008}, {6, 792, 1224}, {27, 842, 1191},
    };
    for (const CPCL5PageSize& s : sizes)
        if (std::fabs(s.width - w) <= 2 && std::fabs(s.height - h) <= 2) return s;
    const CPCL5PageSize* best = nullptr;
    for (const CPCL5PageSize& s : sizes)
        if (s.width + 2 >= w && s.height + 2 >= h && (!best || s.width * s.height < best->width * best->height))
            best = &s;
    return best ? *best : sizes[6];
}

uint32_t pclRasterSide(double extent, uint32_t dpi, const char* place, int line) {
    if (!(extent >= 0) || !std::isfinite(extent)) KPL::throwKPLError(KPL::KPL_ERR_PAGE_TOO_LARGE, place, line);
    const double pixels = std::round(extent / 96.0 * dpi);
    if (pixels > 65535.0) KPL::throwKPLError(KPL::KPL_ERR_PAGE_TOO_LARGE, place, line);
    return std::max<uint32_t>(1, uint32_t(pixels));
}

// ---------------------------------------------------------------- CPCL5Output

KPL::shared_ptr<CPCL5Output> CPCL5Output::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                 const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    if (!root || !dynamic_cast<CTulnOrvo*>(root.get())) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CPCL5Output> output = KPL::makeObject<CPCL5Output>();
    output->m_root = root;
    output->m_monitor = progressMonitor;
    return output;
}

KPL::IKPLClassFactory* CPCL5Output::getStreamContext() const { return m_root.get(); }

CPCLOutputOptions CPCL5Output::snapshot() {
    KPL::CKPLLock l(m_optionLock);
    return m_options;
}

void CPCL5Output::setPreset(std::string_view) { fail(KPL::KPL_ERR_CONFIGURATION, __LINE__); }

void CPCL5Output::setParameter(std::string_view key, std::string_view value) {
    KPL::CKPLLock l(m_optionLock);
    setPCLOutputParameter(m_options, key, value);
}

void CPCL5Output::setAllowedPermissions(uint32_t allowed) {
    KPL::CKPLLock l(m_optionLock);
    m_options.allowedPermissions = allowed;
}

KPL::shared_ptr<IOutputWriter> CPCL5Output::openWriter(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                                                       const KPL::shared_ptr<KPL::IOutputStream>& stream) {
    KPL::shared_ptr<CPCL5OutputWriter> writer = KPL::makeObject<CPCL5OutputWriter>();
    writer->init(m_root, m_monitor, assembly, snapshot(), stream);
    return writer;
}

void CPCL5Output::writeAssembly(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                                const KPL::shared_ptr<KPL::IOutputStream>& stream) {
    if (!assembly) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<IOutputWriter> writer = openWriter(assembly, stream);
    for (uint32_t i = 0; assembly->documentExists(i); ++i) {
        KPL::shared_ptr<IDocument> document = assembly->getDocument(i);
        if (!document) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        writer->beginDocument(document);
        for (uint32_t j = 0; document->pageExists(j); ++j) writer->writePage(document->getPage(j));
        writer->endDocument();
    }
    writer->finish();
}

// ---------------------------------------------------------------- CPCL5OutputWriter

void CPCL5OutputWriter::init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& monitor,
                             const KPL::shared_ptr<IDocumentAssembly>& assembly, const CPCLOutputOptions& options,
                             const KPL::shared_ptr<KPL::IOutputStream>& stream) {
    KPL::CKPLLock l(m_lock);
    if (!root || !stream || !assembly) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (m_started) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    IOutput::checkSourcePermissions(assembly, int32_t(options.allowedPermissions));
    m_options = options;
    m_root = root;
    m_abort = monitor ? monitor->getAbort() : nullptr;

    KPL::shared_ptr<IImageMergerTransform> merger = IImageMergerTransform::create(root, m_abort);
    merger->setMergeMaskedImages(false);
    m_stroker = IStrokerTransform::create(root, m_abort);
    m_stroker->setSimpleStrokerPreset();
    m_stroker->setResolution(float(options.resolution));
    KPL::shared_ptr<IColorConverterTransform> converter = IColorConverterTransform::create(root, monitor);
    converter->setTargetColorSpace(KPL::IDOMColorSpacesRGB::create(root.get()));
    KPL::shared_ptr<IPageCropperTransform> cropper = IPageCropperTransform::create(root, m_abort);
    m_chain = ITransformChain::create(root, monitor, {});
    if (!m_chain) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_chain->appendTransform(merger);
    m_chain->appendTransform(m_stroker);
    m_chain->appendTransform(converter);
    m_chain->appendTransform(cropper);
    m_renderer = makeBandRenderer(root);

    m_stream = stream;
    if (!m_stream->isOpen()) m_stream->open();
    m_started = true;
    put("\x1b" "E");
}

void CPCL5OutputWriter::checkStarted(int line) {
    if (!m_started || m_finished) fail(KPL::KPL_ERR_UNDEFINED, line);
}

void CPCL5OutputWriter::checkAbort(int line) {
    if (m_abort && m_abort->isAborted()) fail(KPL::KPL_ERR_JOB_ABORTED, line);
}

void CPCL5OutputWriter::put(const std::string& bytes) {
    m_stream->completeWriteOrThrow(bytes.data(), uint32_t(bytes.size()));
}

void CPCL5OutputWriter::beginDocument(const KPL::shared_ptr<IDocument>& document) {
    KPL::CKPLLock l(m_lock);
    if (!document) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    checkStarted(__LINE__);
    if (m_documentOpen) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    checkAbort(__LINE__);
    m_documentOpen = true;
}

void CPCL5OutputWriter::endDocument() {
    KPL::CKPLLock l(m_lock);
    checkStarted(__LINE__);
    if (!m_documentOpen) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_documentOpen = false;
}

void CPCL5OutputWriter::writePage(const KPL::shared_ptr<IPage>& page) {
    if (!page) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    checkStarted(__LINE__);
    if (!m_documentOpen) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    checkAbort(__LINE__);
    // The chain edits a copy: the caller's page stays as it was.
    KPL::shared_ptr<IPage> copy = page->clone();
    if (!copy) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    m_chain->transformPage(copy, true, false);
    KPL::shared_ptr<KPL::IDOMFixedPage> content = copy->getContent();
    if (!content) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const double w = content->getWidth(), h = content->getHeight();
    const uint32_t dpi = m_options.resolution;
    const uint32_t width = pclRasterSide(w, dpi, kPlace, __LINE__);
    const uint32_t height = pclRasterSide(h, dpi, kPlace, __LINE__);
    const uint64_t rowBytes = uint64_t(width) * 3;
    const uint32_t bandRows = uint32_t(std::clamp<uint64_t>(kBandBytes / rowBytes, 1, height));
    std::vector<uint8_t> band;
    try {
        band.resize(size_t(rowBytes * bandRows));
    } catch (const std::bad_alloc&) {
        fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    }

    const CPCL5PageSize size = pcl5PageSizeFor(w * 72.0 / 96.0, h * 72.0 / 96.0);
    std::string head = command("&l", uint64_t(size.code), 'A');
    head += "\x1b&l0O\x1b&l0E\x1b&a0L\x1b*p0x0Y";
    head += command("*t", dpi, 'R');
    // Device RGB, direct by pixel (no index bits), 8 bits a primary.
    head += std::string("\x1b*v6W\x00\x03\x00\x08\x08\x08", 11);
    head += command("*r", width, 'S');
    head += command("*r", height, 'T');
    head += "\x1b*r1A\x1b*b2M";
    put(head);
    std::string row;
    for (uint32_t top = 0; top < height; top += bandRows) {
        checkAbort(__LINE__);
        const uint32_t rows = std::min(bandRows, height - top);
        std::fill(band.begin(), band.end(), uint8_t(0xFF));
        m_renderer->renderBand(content, width, height, top, rows, band.data(), size_t(rowBytes));
        for (uint32_t r = 0; r < rows; ++r) {
            row.clear();
            packBitsEncode(band.data() + size_t(rowBytes) * r, size_t(rowBytes), row);
            put(command("*b", row.size(), 'W') + row);
        }
    }
    put("\x1b*rC\f");
    copy->releaseContent();
    ++m_pages;
}

void CPCL5OutputWriter::finish() {
    KPL::CKPLLock l(m_lock);
    checkStarted(__LINE__);
    if (m_documentOpen) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    checkAbort(__LINE__);
    put("\x1b" "E");
    m_stream->flush();
    m_finished = true;
}

}  // namespace TulnOrvo
