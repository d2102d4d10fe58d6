// What the tool uses of the SDK's document API and GPU renderer, as calls of
// its own: the root object, an input, its document assembly, documents and
// pages, a renderer of page content into a frame buffer or an image, and the
// PDF output's writer. Each interface
// mirrors the SDK calls one for one (named beside each), so binding it to the
// SDK is a thin adapter (sdkbinding.cpp); the tests drive the tool through
// doubles of it.
//
// Threads: the main thread makes every object; IToolPage::getContent, revert
// and release and IToolRenderer::render are called from worker threads, one
// page per worker at a time and several workers per renderer.
//
// Errors: every call may raise SDK errors (KPL::IKPLError) or standard
// exceptions; the tool reports them as the SDK's own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "domcolorspace.h"
#include "domimage.h"
#include "dompage.h"
#include "domresources.h"
#include "kplgeometry.h"
#include "kplobject.h"
#include "kplsession.h"
#include "kplvector.h"
#include "pvalue.h"
#include "vorngpudevice.h"

// One page of a document (TulnOrvo::IPage).
class IToolPage : public virtual KPL::IRCObject {
public:
    // IPage::getContent: made from the source once and kept until release.
    virtual KPL::shared_ptr<KPL::IDOMFixedPage> getContent() = 0;
    // IPage::getCropBox: {x, y, width, height} in 1/96 inch.
    virtual KPL::RectTmpl<double> getCropBox() = 0;
    // IPage::revert and IPage::release: drop edits and the cached content.
    // (Not named release: that is IRCObject's, which KPL::shared_ptr calls.)
    virtual void revert() = 0;
    virtual void releaseContent() = 0;
};

// One document of the job (TulnOrvo::IDocument).
class IToolDocument : public virtual KPL::IRCObject {
public:
    // IDocument::getNumPages.
    virtual uint32_t getNumPages() = 0;
    // IDocument::getPage, without its content.
    virtual KPL::shared_ptr<IToolPage> getPage(uint32_t index) = 0;
    // IDocument::getOptionalContent (a TulnOrvo::IOptionalContent, or none),
    // handed to the renderer unopened.
    virtual KPL::shared_ptr<KPL::IRCObject> getOptionalContent() = 0;
    // IDocument::getOutputIntents and IOutputIntent::getProfile: one entry
    // per output intent in document order, null for an intent without profile.
    virtual void getOutputIntentProfiles(KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMICCProfile>, 1>& profiles) = 0;
};

// The documents of one job (TulnOrvo::IDocumentAssembly).
class IToolAssembly : public virtual KPL::IRCObject {
public:
    // IDocumentAssembly::getJobMetadata then IDOMMetadata::getProperty: true
    // and the value when the job metadata holds the name in that category.
    virtual bool getJobMetadataProperty(int32_t category, std::string_view name, KPL::PValue& value) = 0;
    // IDocumentAssembly::documentExists and getDocument.
    virtual bool documentExists(uint32_t index) = 0;
    virtual KPL::shared_ptr<IToolDocument> getDocument(uint32_t index) = 0;
};

// An input of one format (TulnOrvo::IInput).
class IToolInput : public virtual KPL::IRCObject {
public:
    // IInput::setFlag.
    virtual void setFlag(bool flag) = 0;
    // IInput::open with a UTF-8 path.
    virtual KPL::shared_ptr<IToolAssembly> open(std::string_view path) = 0;
    // IJobErrorInput::throwJobError for the inputs that run PostScript jobs
    // (PostScript, PRN, PPML): raises the error a job that made pages ended
    // with. Other inputs fail in open itself.
    virtual void checkJob() {}
};

// The fields of TulnOrvo::CFrameBufferRenderSpec that the tool sets (the
// others keep the renderer's defaults). The record does not own the buffer.
struct CToolRenderSpec {
    KPL::shared_ptr<KPL::IDOMColorSpace> processColorSpace;
    KPL::shared_ptr<KPL::IDOMColorSpace> finalColorSpace;
    // Spot colorants simulated for overprint preview.
    KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo, 1> colorants;
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t depth = 8;
    KPL::RectTmpl<double> sourceRect{0.0, 0.0, -1.0, -1.0};
    uint8_t antiAliasFactor = 1;
    bool alpha = false;
    KPL::shared_ptr<KPL::IRCObject> optionalContent;  // as IToolDocument gives it
    uint32_t optionalContentEvent = 0;                // 0 none, 1 view, 2 print, 3 export
    uint8_t* buffer = nullptr;
    int32_t rowStride = 0;
    bool hostByteOrder = true;  // false: 16-bit samples high byte first
};

// A GPU renderer (TulnOrvo::IVornRenderer).
class IToolRenderer : public virtual KPL::IRCObject {
public:
    virtual void setUsingOutputIntent(bool usingOutputIntent) = 0;
    virtual void setUse16BitInternalRendering(bool use16Bit) = 0;
    // IVornRenderer::render with a CFrameBufferRenderSpec filled from spec.
    virtual void render(const KPL::shared_ptr<KPL::IDOMFixedPage>& content, CToolRenderSpec& spec) = 0;
    // IVornRenderer::render with a CImageRenderSpec filled from the tool's
    // render settings (their buffer and stride unused): the image the
    // renderer left in it.
    virtual KPL::shared_ptr<KPL::IDOMImage> renderImage(const KPL::shared_ptr<KPL::IDOMFixedPage>& content,
                                                        CToolRenderSpec& settings) = 0;
};

// The writer of the PDF output (TulnOrvo::IOutputWriter) of one assembly.
class IToolOutputWriter : public virtual KPL::IRCObject {
public:
    // IOutputWriter::beginDocument with the document the tool was given.
    virtual void beginDocument(IToolDocument& document) = 0;
    // IPage::create for the root, IPage::setContent with the image page, then
    // IOutputWriter::writePage.
    virtual void writeImagePage(const KPL::shared_ptr<KPL::IDOMFixedPage>& content) = 0;
    virtual void endDocument() = 0;
    virtual void finish() = 0;
};

// The SDK root object (TulnOrvo::ITulnOrvo) and the factories the tool calls.
class IToolRoot : public virtual KPL::IRCObject {
public:
    // The root's class factory (not counted) and the root as a session.
    virtual KPL::IKPLClassFactory* getClassFactory() = 0;
    virtual KPL::shared_ptr<KPL::ISession> getSession() = 0;
    // IInput::create(root, format, no progress monitor).
    virtual KPL::shared_ptr<IToolInput> createInput(int32_t format) = 0;
    // IVornRenderer::create(root, device index; -1 the automatic choice).
    virtual KPL::shared_ptr<IToolRenderer> createRenderer(int32_t deviceIndex) = 0;
    // IOutput::create(root, 0, no progress monitor), then
    // IOutput::openWriterToFile for the assembly and the UTF-8 path.
    virtual KPL::shared_ptr<IToolOutputWriter> createPDFWriter(IToolAssembly& assembly, std::string_view path) = 0;
    // IVornRenderer::enumerateGpuDevices: the positions are device indices.
    virtual void enumerateGpuDevices(KPL::CKPLVector<TulnOrvo::CVornGpuDeviceInfo, 1>& devices) = 0;
};

// The root over the SDK (ITulnOrvo::create with default settings); its
// failures are the SDK's errors.
KPL::shared_ptr<IToolRoot> createSdkToolRoot();
