// The tool's calls bound to the SDK: the root object, the input factory and
// the document API for the documents and pages, and the GPU renderer. Each
// adapter holds the SDK object it forwards to (and so, through it, the root).
#include "kplerror.h"
#include "psinput.h"
#include "tulnio.h"
#include "tulnorvo.h"
#include "toolsdk.h"
#include "vornrenderer.h"

namespace {

constexpr const char* kPlace = "tool\\sdkbinding";

// Passes a non-null object through and turns null into KPL_ERR_UNDEFINED. The line is a parameter
// because __LINE__ written in here would name this function and not the caller. The result is the
// very reference passed in, so for a temporary it is valid just until the end of the full
// expression: copy it or hand it on within the same statement, as the uses below do.
template <class T>
const KPL::shared_ptr<T>& required(const KPL::shared_ptr<T>& object, int line) {
    if (!object) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, line);
    return object;
}

// Wraps one SDK page. Missing content is raised as an error, so a caller of getContent need not
// test for null.
class CSdkToolPage : public IToolPage {
public:
    explicit CSdkToolPage(KPL::shared_ptr<TulnOrvo::IPage> page) : m_page(std::move(page)) {}

    KPL::shared_ptr<KPL::IDOMFixedPage> getContent() override { return required(m_page->getContent(), __LINE__); }
    KPL::RectTmpl<double> getCropBox() override { return m_page->getCropBox(); }
    void revert() override { m_page->revert(); }
    void releaseContent() override { m_page->releaseContent(); }

private:
    KPL::shared_ptr<TulnOrvo::IPage> m_page;
};

class CSdkToolDocument : public IToolDocument {
public:
    explicit CSdkToolDocument(KPL::shared_ptr<TulnOrvo::IDocument> document) : m_document(std::move(document)) {}

    // The pages are counted as far as the input can be read: a job cut
    // short keeps the pages before the cut, and the page that fails is
    // counted too, so that asking for it reports the failure.
    uint32_t getNumPages() override {
        // n is both the index being probed and the count so far. With pages 0 to 4 present, a
        // plain end at index 5 gives 5, while a KPL error at index 5 gives 6, and getPage(5) then
        // meets the failure. Other kinds of exception pass through. Nothing is cached, so each
        // call probes again from page 0.
        uint32_t n = 0;
        try {
            while (n < UINT32_MAX && m_document->pageExists(n)) ++n;
        } catch (const KPL::IKPLError&) {
            return n < UINT32_MAX ? n + 1 : n;
        }
        return n;
    }
    // The index counts from 0, as in getNumPages. Each call makes a new adapter around what the
    // SDK returns.
    KPL::shared_ptr<IToolPage> getPage(uint32_t index) override {
        return KPL::makeObject<CSdkToolPage>(required(m_document->getPage(index), __LINE__));
    }
    KPL::shared_ptr<KPL::IRCObject> getOptionalContent() override { return m_document->getOptionalContent(); }
    // For the output writer below, which needs the SDK's own document and not the tool's
    // interface.
    const KPL::shared_ptr<TulnOrvo::IDocument>& document() const { return m_document; }
    // Gives one entry for each output intent, in the SDK's order. A null intent becomes a null
    // entry and is not skipped, so positions still match the intents and a caller has to expect
    // nulls.
    void getOutputIntentProfiles(KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMICCProfile>, 1>& profiles) override {
        profiles.clear();
        for (const auto& intent : m_document->getOutputIntents())
            profiles.push_back(intent ? intent->getDestOutputProfile() : nullptr);
    }

private:
    KPL::shared_ptr<TulnOrvo::IDocument> m_document;
};

class CSdkToolAssembly : public IToolAssembly {
public:
    explicit CSdkToolAssembly(KPL::shared_ptr<TulnOrvo::IDocumentAssembly> assembly)
        : m_assembly(std::move(assembly)) {}

    // False covers a job without metadata, a negative category and a property the SDK does not
    // find. The sign is tested before the cast, since -1 would otherwise reach the SDK as
    // 4294967295. In the first two cases value is left as the caller passed it.
    bool getJobMetadataProperty(int32_t category, std::string_view name, KPL::PValue& value) override {
        // A job without document information holds neither name.
        const KPL::shared_ptr<KPL::IDOMMetadata> metadata = m_assembly->getJobMetadata();
        return metadata && category >= 0 && metadata->getProperty(uint32_t(category), name, value);
    }
    bool documentExists(uint32_t index) override { return m_assembly->documentExists(index); }
    KPL::shared_ptr<IToolDocument> getDocument(uint32_t index) override {
        return KPL::makeObject<CSdkToolDocument>(required(m_assembly->getDocument(index), __LINE__));
    }
    // For createPDFWriter, which opens its writer on the SDK's assembly.
    const KPL::shared_ptr<TulnOrvo::IDocumentAssembly>& assembly() const { return m_assembly; }

private:
    KPL::shared_ptr<TulnOrvo::IDocumentAssembly> m_assembly;
};

class CSdkToolInput : public IToolInput {
public:
    explicit CSdkToolInput(KPL::shared_ptr<TulnOrvo::IInput> input) : m_input(std::move(input)) {}

    void setFlag(bool flag) override { m_input->setFlag(flag); }
    KPL::shared_ptr<IToolAssembly> open(std::string_view path) override {
        return KPL::makeObject<CSdkToolAssembly>(required(m_input->open(path), __LINE__));
    }
    // Job errors are an optional interface of an input. One that implements IJobErrorInput is
    // asked to throw what it holds; for any other input the cast gives null and the call does
    // nothing.
    void checkJob() override {
        if (const auto* job = dynamic_cast<const TulnOrvo::IJobErrorInput*>(m_input.get())) job->throwJobError();
    }

private:
    KPL::shared_ptr<TulnOrvo::IInput> m_input;
};

class CSdkToolRenderer : public IToolRenderer {
public:
    explicit CSdkToolRenderer(KPL::shared_ptr<TulnOrvo::IVornRenderer> renderer) : m_renderer(std::move(renderer)) {}

    void setUsingOutputIntent(bool usingOutputIntent) override { m_renderer->setUsingOutputIntent(usingOutputIntent); }
    void setUse16BitInternalRendering(bool use16Bit) override { m_renderer->setUse16BitInternalRendering(use16Bit); }

    // Renders into the buffer the request describes. The SDK record is a local filled afresh for
    // each call, and nothing is written back to the request.
    void render(const KPL::shared_ptr<KPL::IDOMFixedPage>& content, CToolRenderSpec& request) override {
        TulnOrvo::CFrameBufferRenderSpec sdk;
        fill(sdk, request);
        sdk.buffer = request.buffer;
        sdk.rowStride = request.rowStride;
        sdk.hostByteOrder = request.hostByteOrder;
        m_renderer->render(content, sdk);
    }
    // Here the SDK supplies the picture: it is read from the record once render has returned, and
    // a null image is raised as an error.
    KPL::shared_ptr<KPL::IDOMImage> renderImage(const KPL::shared_ptr<KPL::IDOMFixedPage>& content,
                                                CToolRenderSpec& request) override {
        TulnOrvo::CImageRenderSpec sdk;
        fill(sdk, request);
        m_renderer->render(content, sdk);
        return required(sdk.image, __LINE__);
    }

private:
    // Copies the fields that both kinds of render share; the buffer fields are left to render. The
    // colorants are appended, so sdk has to be newly constructed, or those of an earlier request
    // would remain in front. A field added to CToolRenderSpec has no effect on the SDK until it is
    // copied here or in the callers.
    static void fill(TulnOrvo::CRenderSpec& sdk, const CToolRenderSpec& request) {
        sdk.processColorSpace = request.processColorSpace;
        sdk.finalColorSpace = request.finalColorSpace;
        for (const auto& colorant : request.colorants) sdk.overprintColorants.push_back(colorant);
        sdk.width = request.width;
        sdk.height = request.height;
        sdk.depth = request.depth;
        sdk.sourceRect = request.sourceRect;
        sdk.antiAliasFactor = request.antiAliasFactor;
        sdk.alpha = request.alpha;
        // A request without optional content is valid and passes the check below; what is refused
        // is an object that is present but fails the cast.
        sdk.optionalContent = KPL::dynamicCast<TulnOrvo::IOptionalContent>(request.optionalContent);
        // Anything but the document's own optional content would be dropped without a word.
        if (request.optionalContent && !sdk.optionalContent)
            KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        sdk.optionalContentEvent = request.optionalContentEvent;
    }

    KPL::shared_ptr<TulnOrvo::IVornRenderer> m_renderer;
};

// Feeds documents and pages to an SDK writer. The root is kept beside the writer because each page
// written needs it to create an SDK page.
class CSdkToolOutputWriter : public IToolOutputWriter {
public:
    CSdkToolOutputWriter(KPL::shared_ptr<TulnOrvo::ITulnOrvo> root, KPL::shared_ptr<TulnOrvo::IOutputWriter> writer)
        : m_root(std::move(root)), m_writer(std::move(writer)) {}

    void beginDocument(IToolDocument& document) override {
        auto* sdk = dynamic_cast<CSdkToolDocument*>(&document);
        // Only a document of this binding has an SDK document to hand over.
        if (!sdk) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        m_writer->beginDocument(sdk->document());
    }
    // The writer takes pages, not bare content, so the content is set on a new SDK page made for
    // this one call.
    void writeImagePage(const KPL::shared_ptr<KPL::IDOMFixedPage>& content) override {
        KPL::shared_ptr<TulnOrvo::IPage> page = required(TulnOrvo::IPage::create(m_root), __LINE__);
        page->setContent(content);
        m_writer->writePage(page);
    }
    void endDocument() override { m_writer->endDocument(); }
    void finish() override { m_writer->finish(); }

private:
    KPL::shared_ptr<TulnOrvo::ITulnOrvo> m_root;
    KPL::shared_ptr<TulnOrvo::IOutputWriter> m_writer;
};

// The start of the binding: one SDK object serves as class factory and as session, and inputs,
// renderers and writers are created from it.
class CSdkToolRoot : public IToolRoot {
public:
    // A null from create throws here, so the other methods can use m_root without testing it.
    CSdkToolRoot() : m_root(required(TulnOrvo::ITulnOrvo::create({}, {}, TulnOrvo::ITulnOrvo::TempStoreLimits{}), __LINE__)) {}

    KPL::IKPLClassFactory* getClassFactory() override { return m_root.get(); }
    KPL::shared_ptr<KPL::ISession> getSession() override { return m_root; }

    // A format of 3 goes through as 3, while -1 becomes 4294967295.
    KPL::shared_ptr<IToolInput> createInput(int32_t format) override {
        // A negative code is no format of the factory's: it refuses it as it refuses any other.
        const uint32_t code = format < 0 ? UINT32_MAX : uint32_t(format);
        return KPL::makeObject<CSdkToolInput>(required(TulnOrvo::IInput::create(m_root, code, nullptr), __LINE__));
    }
    KPL::shared_ptr<IToolRenderer> createRenderer(int32_t deviceIndex) override {
        return KPL::makeObject<CSdkToolRenderer>(
            required(TulnOrvo::IVornRenderer::create(m_root, deviceIndex), __LINE__));
    }
    // The assembly has to be one that CSdkToolInput::open returned, since the cast is the way to
    // the SDK assembly behind the interface. Another implementation of IToolAssembly is refused
    // with KPL_ERR_BAD_ARGUMENTS before any output is created.
    KPL::shared_ptr<IToolOutputWriter> createPDFWriter(IToolAssembly& assembly, std::string_view path) override {
        auto* sdk = dynamic_cast<CSdkToolAssembly*>(&assembly);
        if (!sdk) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        KPL::shared_ptr<TulnOrvo::IOutput> output =
            required(TulnOrvo::IOutput::create(m_root, TulnOrvo::eFormatPDF, nullptr), __LINE__);
        return KPL::makeObject<CSdkToolOutputWriter>(
            m_root, required(output->openWriterToFile(sdk->assembly(), path), __LINE__));
    }
    // Cleared first, so a list used before ends up with the devices of this call and no others.
    void enumerateGpuDevices(KPL::CKPLVector<TulnOrvo::CVornGpuDeviceInfo, 1>& devices) override {
        devices.clear();
        for (const auto& device : TulnOrvo::IVornRenderer::enumerateGpuDevices()) devices.push_back(device);
    }

private:
    KPL::shared_ptr<TulnOrvo::ITulnOrvo> m_root;
};

}  // namespace

// The adapters sit in an unnamed namespace, so other code gets them through the interfaces,
// beginning with this root.
KPL::shared_ptr<IToolRoot> createSdkToolRoot() { return KPL::makeObject<CSdkToolRoot>(); }
