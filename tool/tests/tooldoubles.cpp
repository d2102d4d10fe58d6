#include "tooldoubles.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "dombase.h"
#include "domimage.h"
#include "kplimageframe.h"
#include "kplerror.h"
#include "kplstreamclasses.h"
#include "toolmain.h"

namespace tooltest {

namespace {

constexpr const char* kPlace = "tool\\tests\\tooldoubles";

// Stands for a document's optional content.
class CFakeOptionalContent : public KPL::IRCObject {};

class CFakePage : public IToolPage {
public:
    CFakePage(CFakeRoot& root, uint32_t id, Rect cropBox) : m_root(root), m_id(id), m_cropBox(cropBox) {}

    KPL::shared_ptr<KPL::IDOMFixedPage> getContent() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_content && m_root.content) m_content = m_root.content(m_root.getClassFactory(), m_id);
        if (!m_content) {
            m_content = KPL::IDOMFixedPage::create(m_root.getClassFactory(), 816, 1056);
            m_content->setProperty("FakePage", KPL::PValue(int32_t(m_id)));
        }
        return m_content;
    }
    Rect getCropBox() override { return m_cropBox; }
    void revert() override {}
    void releaseContent() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_content.reset();
        m_root.recordRelease();
    }

private:
    CFakeRoot& m_root;
    uint32_t m_id;
    Rect m_cropBox;
    std::mutex m_mutex;
    KPL::shared_ptr<KPL::IDOMFixedPage> m_content;
};

class CFakeToolDocument : public IToolDocument {
public:
    CFakeToolDocument(CFakeRoot& root, uint32_t index, const CFakeDocument& request)
        : m_root(root), m_index(index), m_spec(request) {
        if (!root.sdk) m_optionalContent = KPL::makeObject<CFakeOptionalContent>();
    }

    uint32_t getNumPages() override { return uint32_t(m_spec.pages.size()); }
    KPL::shared_ptr<IToolPage> getPage(uint32_t index) override {
        if (m_spec.failGetPage || index >= m_spec.pages.size())
            KPL::throwKPLError(KPL::KPL_ERR_PAGE_NOT_FOUND, kPlace, __LINE__);
        return KPL::makeObject<CFakePage>(m_root, m_index * 1000 + index, m_spec.pages[index]);
    }
    KPL::shared_ptr<KPL::IRCObject> getOptionalContent() override { return m_optionalContent; }
    uint32_t index() const { return m_index; }
    void getOutputIntentProfiles(KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMICCProfile>, 1>& profiles) override {
        profiles.clear();
        for (const auto& p : m_spec.intentProfiles) profiles.push_back(p);
    }

private:
    CFakeRoot& m_root;
    uint32_t m_index;
    CFakeDocument m_spec;
    KPL::shared_ptr<KPL::IRCObject> m_optionalContent;
};

class CFakeAssembly : public IToolAssembly {
public:
    explicit CFakeAssembly(CFakeRoot& root) : m_root(root) {}
    bool getJobMetadataProperty(int32_t category, std::string_view name, KPL::PValue& value) override {
        if (category != 1) return false;
        const std::optional<std::string>& text =
            name == "Title" ? m_root.job.title : name == "Subject" ? m_root.job.subject : std::nullopt;
        if (!text) return false;
        value = KPL::PValue(KPL::sysStr(*text));
        return true;
    }
    bool documentExists(uint32_t index) override { return index < m_root.job.documents.size(); }
    KPL::shared_ptr<IToolDocument> getDocument(uint32_t index) override {
        if (index >= m_root.job.documents.size()) KPL::throwKPLError(KPL::KPL_ERR_DOCUMENT_NOT_FOUND, kPlace, __LINE__);
        return KPL::makeObject<CFakeToolDocument>(m_root, index, m_root.job.documents[index]);
    }

private:
    CFakeRoot& m_root;
};

class CFakeInput : public IToolInput {
public:
    explicit CFakeInput(CFakeRoot& root) : m_root(root) {}
    void setFlag(bool flag) override { m_root.inputFlag = flag; }
    KPL::shared_ptr<IToolAssembly> open(std::string_view path) override {
        m_root.openedPath = std::string(path);
        return KPL::makeObject<CFakeAssembly>(m_root);
    }
    void checkJob() override {
        if (m_root.jobError) KPL::throwKPLError(m_root.jobError, kPlace, __LINE__);
    }

private:
    CFakeRoot& m_root;
};

class CFakeRenderer : public IToolRenderer {
public:
    CFakeRenderer(CFakeRoot& root, int32_t order) : m_root(root), m_order(order) {}
    void setUsingOutputIntent(bool on) override { m_usingOutputIntent = on; }
    void setUse16BitInternalRendering(bool) override {}
    void render(const KPL::shared_ptr<KPL::IDOMFixedPage>& content, CToolRenderSpec& request) override {
        const CRenderCall call = record(content, request);
        const KPL::IDOMColorSpace& space = request.finalColorSpace ? *request.finalColorSpace : *request.processColorSpace;
        const uint32_t channels = space.getNumComponents() + (request.alpha ? 1 : 0);
        const uint64_t rowBytes = uint64_t(request.width) * channels * request.depth / 8;
        if (!request.buffer || uint64_t(std::abs(int64_t(request.rowStride))) < rowBytes)
            KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        for (uint32_t y = 0; y < request.height; ++y)
            fillRow(request.buffer + size_t(y) * uint32_t(request.rowStride), call.pageId, y, request.width, channels,
                    request.depth);
    }
    KPL::shared_ptr<KPL::IDOMImage> renderImage(const KPL::shared_ptr<KPL::IDOMFixedPage>& content,
                                                CToolRenderSpec& request) override {
        const CRenderCall call = record(content, request);
        const KPL::shared_ptr<KPL::IDOMColorSpace>& space =
            request.finalColorSpace ? request.finalColorSpace : request.processColorSpace;
        const uint32_t channels = space->getNumComponents() + (request.alpha ? 1 : 0);
        KPL::shared_ptr<KPL::IImageFrameWriter> writer;
        KPL::shared_ptr<KPL::IDOMImage> image = KPL::IDOMRawImage::create(
            m_root.getSession(), writer, space, request.width, request.height, request.depth, 96, 96, request.alpha ? 1 : 0,
            nullptr, nullptr);
        std::vector<uint8_t> row(size_t(request.width) * channels * request.depth / 8);
        for (uint32_t y = 0; y < request.height; ++y) {
            fillRow(row.data(), call.pageId, y, request.width, channels, request.depth);
            writer->writeScanLine(row.data());
        }
        writer->flush();
        m_root.recordImage(image);
        return image;
    }

private:
    static void fillRow(uint8_t* row, uint32_t pageId, uint32_t y, uint32_t width, uint32_t channels, uint8_t depth) {
        for (uint32_t x = 0; x < width; ++x) {
            for (uint32_t c = 0; c < channels; ++c) {
                const uint16_t v = CFakeRoot::sample(pageId, x, y, c);
                *row++ = uint8_t(v >> 8);
                if (depth != 8) *row++ = uint8_t(v);
            }
        }
    }
    CRenderCall record(const KPL::shared_ptr<KPL::IDOMFixedPage>& content, const CToolRenderSpec& request) {
        KPL::PValue id;
        if (!content || !content->getProperty("FakePage", id)) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        CRenderCall call;
        call.pageId = uint32_t(id.getInt());
        if (m_root.onRender) m_root.onRender(call.pageId);
        call.width = request.width;
        call.height = request.height;
        call.depth = request.depth;
        call.sourceRect = request.sourceRect;
        call.antiAliasFactor = request.antiAliasFactor;
        call.alpha = request.alpha;
        call.hostByteOrder = request.hostByteOrder;
        call.optionalContentEvent = request.optionalContentEvent;
        call.optionalContent = request.optionalContent;
        call.processColorSpace = request.processColorSpace;
        call.finalColorSpace = request.finalColorSpace;
        for (const auto& c : request.colorants) call.colorants.emplace_back(c.name.data(), c.name.size());
        call.renderer = m_order;
        call.usingOutputIntent = m_usingOutputIntent;
        m_root.recordRender(call, std::this_thread::get_id());
        if (m_root.failingPages.count(call.pageId)) {
            KPL::CKPLError e(KPL::KPL_ERR_GENERAL, kPlace, __LINE__);
            e.setParameterUTF8(0, "fake render failure");
            throw e;
        }
        return call;
    }

    CFakeRoot& m_root;
    int32_t m_order;
    bool m_usingOutputIntent = false;
};

class CFakeOutputWriter : public IToolOutputWriter {
public:
    explicit CFakeOutputWriter(CFakeRoot& root) : m_root(root) {}
    void beginDocument(IToolDocument& document) override {
        auto* fake = dynamic_cast<CFakeToolDocument*>(&document);
        if (!fake) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        m_root.recordWriterCall("begin " + std::to_string(fake->index()));
    }
    void writeImagePage(const KPL::shared_ptr<KPL::IDOMFixedPage>& content) override {
        m_root.recordWriterCall("page");
        m_root.recordWrittenPage(content);
    }
    void endDocument() override { m_root.recordWriterCall("end"); }
    void finish() override { m_root.recordWriterCall("finish"); }

private:
    CFakeRoot& m_root;
};

}  // namespace

CFakeDocument pages(uint32_t n, Rect cropBox) {
    CFakeDocument d;
    d.pages.assign(n, cropBox);
    return d;
}

CFakeRoot::CFakeRoot() {
    m_factory = KPL::createClassFactory();
    KPL::registerStreamClasses(m_factory.get());
    KPL::registerDOMClasses(m_factory.get());
    m_session = KPL::createSession(m_factory.get());
}

uint16_t CFakeRoot::sample(uint32_t pageId, uint32_t x, uint32_t y, uint32_t channel) {
    const uint32_t high = (pageId * 131 + x * 7 + y * 13 + channel * 61) & 0xFF;
    return uint16_t(high << 8 | ((high * 3 + 1 + x) & 0xFF));
}

KPL::shared_ptr<IToolInput> CFakeRoot::createInput(int32_t format) {
    inputFormat = format;
    // The input factory knows formats 0 to 10 but SVG.
    if (format < 0 || format > 10 || format == 4) KPL::throwKPLError(KPL::KPL_ERR_UNSUPPORTED, kPlace, __LINE__);
    return KPL::makeObject<CFakeInput>(*this);
}

KPL::shared_ptr<IToolRenderer> CFakeRoot::createRenderer(int32_t deviceIndex) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (sdk) {
        KPL::shared_ptr<IToolRenderer> renderer = sdk->createRenderer(deviceIndex);
        m_renderers.push_back(deviceIndex);
        return renderer;
    }
    if (deviceIndex >= 0 && size_t(deviceIndex) >= devices.size()) KPL::throwKPLError(KPL::KPL_ERR_CONFIGURATION, kPlace, __LINE__);
    m_renderers.push_back(deviceIndex);
    return KPL::makeObject<CFakeRenderer>(*this, int32_t(m_renderers.size()) - 1);
}

void CFakeRoot::enumerateGpuDevices(KPL::CKPLVector<TulnOrvo::CVornGpuDeviceInfo, 1>& out) {
    if (sdk) return sdk->enumerateGpuDevices(out);
    out.clear();
    for (const auto& d : devices) out.push_back(d);
}

std::vector<int32_t> CFakeRoot::createdRenderers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_renderers;
}

KPL::shared_ptr<IToolOutputWriter> CFakeRoot::createPDFWriter(IToolAssembly&, std::string_view path) {
    recordWriterCall("open " + std::string(path));
    return KPL::makeObject<CFakeOutputWriter>(*this);
}

void CFakeRoot::recordWriterCall(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writerCalls.push_back(call);
}

void CFakeRoot::recordWrittenPage(const KPL::shared_ptr<KPL::IDOMFixedPage>& page) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writtenPages.push_back(page);
}

void CFakeRoot::recordImage(const KPL::shared_ptr<KPL::IDOMImage>& image) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_images.push_back(image);
}

std::vector<std::string> CFakeRoot::writerCalls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writerCalls;
}

std::vector<KPL::shared_ptr<KPL::IDOMFixedPage>> CFakeRoot::writtenPages() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writtenPages;
}

std::vector<KPL::shared_ptr<KPL::IDOMImage>> CFakeRoot::renderedImages() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_images;
}

std::vector<CRenderCall> CFakeRoot::renderCalls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<CRenderCall> calls = m_calls;
    std::sort(calls.begin(), calls.end(), [](const CRenderCall& a, const CRenderCall& b) { return a.pageId < b.pageId; });
    return calls;
}

std::set<std::thread::id> CFakeRoot::renderThreads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threads;
}

uint32_t CFakeRoot::releasedPages() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_released;
}

void CFakeRoot::recordRender(const CRenderCall& call, std::thread::id thread) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
    m_threads.insert(thread);
}

void CFakeRoot::recordRelease() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_released;
}

CCapture::CCapture() {
    m_out = open_memstream(&m_outBuffer, &m_outSize);
    m_err = open_memstream(&m_errBuffer, &m_errSize);
}

CCapture::~CCapture() {
    std::fclose(m_out);
    std::fclose(m_err);
    std::free(m_outBuffer);
    std::free(m_errBuffer);
}

std::string CCapture::out() {
    std::fflush(m_out);
    return std::string(m_outBuffer, m_outSize);
}

std::string CCapture::err() {
    std::fflush(m_err);
    return std::string(m_errBuffer, m_errSize);
}

CTempDir::CTempDir() {
    char name[] = "/tmp/orvotool-XXXXXX";
    if (!mkdtemp(name)) ADD_FAILURE() << "mkdtemp";
    m_path = name;
}

CTempDir::~CTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::vector<std::string> CTempDir::list() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_path)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

CRunResult runWith(const KPL::shared_ptr<CFakeRoot>& root, const std::vector<std::string>& arguments) {
    CCapture capture;
    std::vector<std::string> all{"orvorender"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const int code = runTool(all, [&] { return KPL::shared_ptr<IToolRoot>(root); }, capture.console());
    return {code, capture.out(), capture.err()};
}

CRunResult runSdk(const std::vector<std::string>& arguments) {
    CCapture capture;
    std::vector<std::string> all{"orvorender"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const int code = runTool(all, [] { return createSdkToolRoot(); }, capture.console());
    return {code, capture.out(), capture.err()};
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tooltest
