// Doubles of the tool's seam over the SDK: a root over a real class factory
// and session, an input whose documents are lists of page crop boxes with
// document information and output intents, and a renderer that paints a
// pattern that tells the pages apart and can fail chosen pages. Each records
// what the tool asked of it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "toolconsole.h"
#include "toolsdk.h"

namespace tooltest {

using Rect = KPL::RectTmpl<double>;

struct CFakeDocument {
    std::vector<Rect> pages;  // crop boxes
    std::vector<KPL::shared_ptr<KPL::IDOMICCProfile>> intentProfiles;
    bool failGetPage = false;  // getPage raises SDK error 104
};

// A document of n pages of the given crop box.
CFakeDocument pages(uint32_t n, Rect cropBox = {0, 0, 96, 48});

struct CFakeJob {
    std::optional<std::string> title, subject;  // UTF-8
    std::vector<CFakeDocument> documents;
};

// A title that the test-suite check accepts.
inline const char* kSuiteTitle = "Olvand PDF Output Test Suite 5.0";

// What the renderer was given for one page.
struct CRenderCall {
    uint32_t pageId = 0;  // document index x 1000 + page index
    uint32_t width = 0, height = 0;
    uint8_t depth = 0;
    Rect sourceRect;
    uint8_t antiAliasFactor = 0;
    bool alpha = false;
    bool hostByteOrder = true;
    uint32_t optionalContentEvent = 0;
    KPL::shared_ptr<KPL::IRCObject> optionalContent;
    KPL::shared_ptr<KPL::IDOMColorSpace> processColorSpace;
    KPL::shared_ptr<KPL::IDOMColorSpace> finalColorSpace;
    std::vector<std::string> colorants;
    int32_t renderer = 0;  // the order in which the renderer was created
    bool usingOutputIntent = false;  // as the renderer was told
};

class CFakeRoot : public IToolRoot {
public:
    CFakeRoot();

    // Set up by the test.
    CFakeJob job;
    std::vector<TulnOrvo::CVornGpuDeviceInfo> devices;
    std::set<uint32_t> failingPages;  // page ids the renderer fails (SDK error 99 "fake render failure")
    int jobError = 0;  // when set, the input's job check raises this SDK error
    std::function<void(uint32_t pageId)> onRender;  // called first in every render, on the render thread
    // With the SDK's root here, the class factory, the session, the renderers
    // and the GPU list are the SDK's, the pages' content comes from content
    // and the documents have no optional content.
    KPL::shared_ptr<IToolRoot> sdk;
    std::function<KPL::shared_ptr<KPL::IDOMFixedPage>(KPL::IKPLClassFactory*, uint32_t pageId)> content;

    // The sample of a page's pixel: what the fake renderer writes.
    static uint16_t sample(uint32_t pageId, uint32_t x, uint32_t y, uint32_t channel);

    // Records.
    std::vector<int32_t> createdRenderers() const;
    std::vector<CRenderCall> renderCalls() const;  // sorted by page id
    std::set<std::thread::id> renderThreads() const;
    int32_t inputFormat = -1;
    bool inputFlag = false;
    std::string openedPath;
    uint32_t releasedPages() const;
    // The PDF writer's calls ("open <path>", "begin <document>", "page",
    // "end", "finish"), the pages it was given and the images rendered.
    std::vector<std::string> writerCalls() const;
    std::vector<KPL::shared_ptr<KPL::IDOMFixedPage>> writtenPages() const;
    std::vector<KPL::shared_ptr<KPL::IDOMImage>> renderedImages() const;

    // When set (and sdk is not), the class factory and session are these
    // (an SDK root's, for the images that decode only through one).
    KPL::IKPLClassFactory* factory = nullptr;
    KPL::shared_ptr<KPL::ISession> session;

    KPL::IKPLClassFactory* getClassFactory() override {
        return sdk ? sdk->getClassFactory() : factory ? factory : m_factory.get();
    }
    KPL::shared_ptr<KPL::ISession> getSession() override {
        return sdk ? sdk->getSession() : session ? session : m_session;
    }
    KPL::shared_ptr<IToolInput> createInput(int32_t format) override;
    KPL::shared_ptr<IToolRenderer> createRenderer(int32_t deviceIndex) override;
    void enumerateGpuDevices(KPL::CKPLVector<TulnOrvo::CVornGpuDeviceInfo, 1>& devices) override;
    KPL::shared_ptr<IToolOutputWriter> createPDFWriter(IToolAssembly& assembly, std::string_view path) override;

    // Used by the doubles.
    void recordRender(const CRenderCall& call, std::thread::id thread);
    void recordRelease();
    void recordWriterCall(const std::string& call);
    void recordWrittenPage(const KPL::shared_ptr<KPL::IDOMFixedPage>& page);
    void recordImage(const KPL::shared_ptr<KPL::IDOMImage>& image);

private:
    KPL::shared_ptr<KPL::IKPLClassFactory> m_factory;
    KPL::shared_ptr<KPL::ISession> m_session;
    mutable std::mutex m_mutex;
    std::vector<int32_t> m_renderers;
    std::vector<CRenderCall> m_calls;
    std::set<std::thread::id> m_threads;
    uint32_t m_released = 0;
    std::vector<std::string> m_writerCalls;
    std::vector<KPL::shared_ptr<KPL::IDOMFixedPage>> m_writtenPages;
    std::vector<KPL::shared_ptr<KPL::IDOMImage>> m_images;
};

// Captures what the tool writes to out and err.
class CCapture {
public:
    CCapture();
    ~CCapture();
    CToolConsole console() const { return {m_out, m_err}; }
    std::string out();
    std::string err();

private:
    FILE* m_out;
    FILE* m_err;
    char* m_outBuffer = nullptr;
    char* m_errBuffer = nullptr;
    size_t m_outSize = 0, m_errSize = 0;
};

// A fresh directory, removed with what it holds.
class CTempDir {
public:
    CTempDir();
    ~CTempDir();
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    std::vector<std::string> list() const;  // sorted names

private:
    std::string m_path;
};

struct CRunResult {
    int code;
    std::string out, err;
};
// Runs the tool on the root with the program name "orvorender" and the arguments.
CRunResult runWith(const KPL::shared_ptr<CFakeRoot>& root, const std::vector<std::string>& arguments);
// The same over the real SDK.
CRunResult runSdk(const std::vector<std::string>& arguments);

std::vector<uint8_t> readFile(const std::string& path);

}  // namespace tooltest
