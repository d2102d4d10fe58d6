// The renderer over one interpreter instance: the content copied onto a page
// of the source rectangle's size, the instance made or replaced as the
// settings say, every render under the renderer's lock.
#include <mutex>

#include "domcolorspace.h"
#include "domgroup.h"
#include "dompage.h"
#include "kplcolormanager.h"
#include "kplerror.h"
#include "kplsession.h"
#include "tulninstanceimpl.h"
#include "tulnrenderer.h"

namespace TulnOrvo {

namespace {

using KPL::KPL_ERR_BAD_ARGUMENTS;
using KPL::KPL_ERR_BAD_COLOR_SPACE;
using KPL::KPL_ERR_GENERAL;
using KPL::KPL_ERR_UNDEFINED;
// Turns page content into pixels through one interpreter instance that the renderer owns and
// reuses. A render takes the lock, checks its arguments, has ensureTulnInstanceCreated supply an
// instance with the current settings, lets preparePage copy the content onto a page of its own,
// and passes that page to the matching method of the instance. The setters take the same lock and
// only store values: these are handed over with the next render, and a change of the notdef
// setting makes that render replace the instance. Errors carry this place and the line of the
// check that failed.
const char* const kPlace = "tulnorvo\\tulnrender";

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

// For errors that need an explanation: the text travels as parameter 0 of the error.
[[noreturn]] void failWith(int code, int line, const char* text) {
    KPL::CKPLError e(code, kPlace, line);
    e.setParameterUTF8(0, text);
    throw e;
}

using KPL::shared_ptr;

// The instance is made by the first render, so building a renderer starts no job, and it is kept
// until a changed setting or the destructor ends its job.
class CTulnRenderer : public ITulnRenderer {
public:
    CTulnRenderer(const shared_ptr<KPL::ISession>& session, const shared_ptr<IProgressMonitor>& monitor)
        : m_session(session), m_monitor(monitor) {
        // The colour management defaults are read once, here. Without a class factory or a colour
        // manager both flags stay false; a later change comes through setColourManagementFlags.
        if (KPL::IKPLClassFactory* f = session->getClassFactory())
            if (shared_ptr<KPL::IColorManager> cm = KPL::IColorManager::create(f)) {
                m_flagText = cm->getColorManagementOptionA();
                m_flagGraphics = cm->getColorManagementOptionB();
            }
    }
    // Ends the job of the instance, if a render made one. An exception leaving a destructor would
    // end the program, so it is caught and reported as a warning.
    ~CTulnRenderer() override {
        if (!m_instance) return;
        try {
            m_instance->endJob();
        } catch (...) {
            KPL::reportWarningMessage("TulnOrvo::CTulnRenderer::~CTulnRenderer", "Exception thrown shutting down tuln");
        }
    }

    void renderPageToImage(const shared_ptr<KPL::IDOMNode>& node, const Rect& source,
                           shared_ptr<KPL::IDOMImage>& image, const shared_ptr<KPL::IDOMColorSpace>& space,
                           uint32_t resolution, uint32_t bitsPerComponent, bool alphaPlane, const Names& retainedSpots,
                           const Names& droppedSpots, const OptionalContent& optionalContent,
                           int32_t optionalContentEvent) override {
        // Held until the render returns: the instance and the settings are shared, so a second
        // render or a setter on another thread waits for this one.
        std::lock_guard<std::mutex> lock(m_lock);
        if (!node || !m_session) fail(KPL_ERR_UNDEFINED, __LINE__);
        ensureTulnInstanceCreated();
        shared_ptr<KPL::IDOMFixedPage> page = preparePage(node, source);
        // Without a space the page is rendered in DeviceRGB. The true makes it an error here if
        // that space cannot be made, where false would pass a null on.
        shared_ptr<KPL::IDOMColorSpace> target = space ? space : defaultSpace(3, true);
        m_instance->renderSeparatedPageToImage(m_monitor, page, image, target, resolution, bitsPerComponent, alphaPlane,
                                               m_flagText, m_flagGraphics, m_third, retainedSpots, droppedSpots,
                                               optionalContent, optionalContentEvent);
    }

    void renderSeparationsToImages(const shared_ptr<KPL::IDOMNode>& node, const Rect& source,
                                   KPL::CKPLVector<shared_ptr<KPL::IDOMImage>>& images,
                                   const shared_ptr<KPL::IDOMColorSpace>& space, bool alphaAsSpot, uint32_t width,
                                   uint32_t height, uint32_t bitsPerComponent, const Names& retainedSpots,
                                   const Names& droppedSpots, const OptionalContent& optionalContent,
                                   int32_t optionalContentEvent, const Names& processColorNames,
                                   uint64_t bandSize) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!m_session) failWith(KPL_ERR_GENERAL, __LINE__, "ITulnRenderer: Missing session");
        ensureTulnInstanceCreated();
        shared_ptr<KPL::IDOMFixedPage> page = preparePage(node, source);
        // With false, a DeviceRGB that cannot be made is no error here: the null goes on to the
        // instance.
        shared_ptr<KPL::IDOMColorSpace> target = space ? space : defaultSpace(3, false);
        m_instance->renderSeparatedPageToSize(m_monitor, page, images, target, alphaAsSpot, width, height,
                                              bitsPerComponent, m_flagText, m_flagGraphics, m_third, retainedSpots,
                                              droppedSpots, optionalContent, optionalContentEvent, processColorNames,
                                              bandSize);
    }

    void renderSeparationsToFrameBuffers(const shared_ptr<KPL::IDOMNode>& node, const Rect& source,
                                         const KPL::CKPLVector<CFrameBufferInfo>& frameBuffers,
                                         const shared_ptr<KPL::IDOMColorSpace>& space, uint32_t bitsPerComponent,
                                         bool byteSwap, uint8_t antiAliasFactor, uint32_t width, uint32_t height,
                                         const Names& retainedSpots, const Names& droppedSpots,
                                         const OptionalContent& optionalContent, int32_t optionalContentEvent,
                                         const Names& processColorNames, bool alphaAsSpot,
                                         uint64_t bandSize) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!m_session) failWith(KPL_ERR_GENERAL, __LINE__, "ITulnRenderer: Missing session");
        ensureTulnInstanceCreated();
        shared_ptr<KPL::IDOMFixedPage> page = preparePage(node, source);
        // No default is put in for the space, unlike in the other renders that take one: a null
        // space reaches the instance as it is.
        m_instance->renderSeparatedPageToFrameBuffers(m_monitor, page, frameBuffers, space, bitsPerComponent, byteSwap,
                                                      antiAliasFactor, width, height, m_flagText, m_flagGraphics,
                                                      m_third, retainedSpots, droppedSpots, optionalContent,
                                                      optionalContentEvent, processColorNames, alphaAsSpot, bandSize);
    }

    // Works out the pixel stride and leaves the rest to renderPageToBuffer. It takes no lock of
    // its own, because that method locks m_lock and a std::mutex must not be locked twice by one
    // thread.
    void renderPageToFrameBuffer(const shared_ptr<KPL::IDOMNode>& node, const Rect& source, void* buffer,
                                 uint32_t stride, const shared_ptr<KPL::IDOMColorSpace>& target, uint32_t width,
                                 uint32_t height, const OptionalContent& optionalContent,
                                 int32_t optionalContentEvent) override {
        // The pixel stride is the number of components. A four-component target gives 4; no target
        // gives 3, which matches the DeviceRGB that renderPageToBuffer then picks.
        uint32_t components = 3;
        if (target) {
            components = target->getNumComponents();
            if (components == 0)
                failWith(KPL_ERR_BAD_COLOR_SPACE, __LINE__,
                         "Failed to determine the number of components in a frame buffer render target color space");
        }
        renderPageToBuffer(node, source, buffer, stride, components, false, width, height, target, optionalContent,
                           optionalContentEvent);
    }

    void renderPageToBuffer(const shared_ptr<KPL::IDOMNode>& node, const Rect& source, void* buffer, uint32_t stride,
                            uint32_t pixelStride, bool reverseComponents, uint32_t width, uint32_t height,
                            const shared_ptr<KPL::IDOMColorSpace>& space, const OptionalContent& optionalContent,
                            int32_t optionalContentEvent) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!node || !m_session) fail(KPL_ERR_UNDEFINED, __LINE__);
        ensureTulnInstanceCreated();
        shared_ptr<KPL::IDOMFixedPage> page = preparePage(node, source);
        shared_ptr<KPL::IDOMColorSpace> target = space ? space : defaultSpace(3, true);
        m_instance->renderPageToBuffer(m_monitor, page, target, buffer, stride, pixelStride, reverseComponents, width,
                                       height, m_flagText, m_flagGraphics, m_third, optionalContent,
                                       optionalContentEvent);
    }

    void renderAntiAliasedPage(const shared_ptr<KPL::IDOMNode>& node, const Rect& source,
                               shared_ptr<KPL::IDOMImage>& image, uint32_t resolution, uint8_t superSample) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!node || !m_session) fail(KPL_ERR_UNDEFINED, __LINE__);
        ensureTulnInstanceCreated();
        shared_ptr<KPL::IDOMFixedPage> page = preparePage(node, source);
        // Takes no colour space, third flag or optional content; the two colour management flags
        // are the stored settings passed as arguments.
        m_instance->renderAntiAliasedPage(m_monitor, page, image, resolution, superSample, m_flagText, m_flagGraphics);
    }

    void renderScreenedPage(const shared_ptr<KPL::IDOMNode>& node, const Rect& source,
                            KPL::CKPLVector<shared_ptr<KPL::IDOMImage>>& images,
                            const shared_ptr<KPL::IDOMColorSpace>& space, uint32_t resolution,
                            const IHalftone* halftone, bool colorManaged, const OptionalContent& optionalContent,
                            int32_t optionalContentEvent) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!node || !halftone) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!m_session) failWith(KPL_ERR_GENERAL, __LINE__, "ITulnRenderer: Missing session");
        ensureTulnInstanceCreated();
        shared_ptr<KPL::IDOMFixedPage> page = preparePage(node, source);
        // The screened renders default to DeviceGray, one component, where the unscreened ones
        // that have a default use DeviceRGB.
        shared_ptr<KPL::IDOMColorSpace> target = space ? space : defaultSpace(1, false);
        m_instance->renderScreenedPage(m_monitor, page, images, target, resolution, halftone, colorManaged, m_flagText,
                                       m_flagGraphics, m_third, optionalContent, optionalContentEvent);
    }

    void renderScreenedPageToBuffers(const shared_ptr<KPL::IDOMNode>& node, const Rect& source,
                                     const shared_ptr<KPL::IDOMColorSpace>& space,
                                     const KPL::CKPLVector<uint8_t*>& buffers, const KPL::CKPLVector<int32_t>& strides,
                                     uint32_t width, uint32_t height, const IHalftone* halftone, bool colorManaged,
                                     const OptionalContent& optionalContent, int32_t optionalContentEvent) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!m_session) fail(KPL_ERR_UNDEFINED, __LINE__);
        ensureTulnInstanceCreated();
        shared_ptr<KPL::IDOMFixedPage> page = preparePage(node, source);
        shared_ptr<KPL::IDOMColorSpace> target = space ? space : defaultSpace(1, false);
        m_instance->renderScreenedPageToBuffers(m_monitor, page, target, buffers, strides, width, height, halftone,
                                                colorManaged, m_flagText, m_flagGraphics, m_third, optionalContent,
                                                optionalContentEvent);
    }

    void setTrueTypeNotDef(bool value) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_session) fail(KPL_ERR_UNDEFINED, __LINE__);
        // An equal value is ignored, since a marked change costs a new instance at the next
        // render.
        if (value != m_trueTypeNotDef) {
            m_trueTypeNotDef = value;
            m_settingsChanged = true;
        }
    }
    void setCompressIntermediateData(bool value) override {
        std::lock_guard<std::mutex> lock(m_lock);
        // No change mark is needed: ensureTulnInstanceCreated passes this value on before each
        // render, whether the instance is kept or new.
        m_compress = value;
    }
    void setColourManagementFlags(bool text, bool graphics) override {
        std::lock_guard<std::mutex> lock(m_lock);
        // Replaces what the constructor read from the colour manager. The flags travel as
        // arguments of the render calls, so the instance can stay.
        m_flagText = text;
        m_flagGraphics = graphics;
    }
    void setThirdRenderFlag(bool value) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_third = value;
    }

    // For the tests: the instance the renders go through (null before the first).
    const shared_ptr<KPL::CTulnInstance>& instance() const { return m_instance; }

private:
    // Called with m_lock held, before the page is prepared. It returns with m_instance set and
    // carrying the stored settings, or throws. An instance with no pending change is kept, one
    // with a change is ended and replaced, and where there is none a new one is made.
    void ensureTulnInstanceCreated() {
        if (m_instance && !m_settingsChanged) {
            m_instance->setCompressTemporaryRasters(m_compress);
            return;
        }
        if (m_instance) {
            // Moved out first, so m_instance is already empty if endJob throws, and the next
            // render makes a new instance instead of reusing this one.
            shared_ptr<KPL::CTulnInstance> old = std::move(m_instance);
            old->endJob();
        }
        shared_ptr<KPL::CTulnInstance> made = KPL::CTulnInstance::create(m_session);
        if (!made) {
            KPL::reportWarningMessage("TulnOrvo::CTulnRenderer::ensureTulnInstanceCreated",
                                      "Could not create tuln instance!");
            fail(KPL_ERR_UNDEFINED, __LINE__);
        }
        made->beginRenderJob();
        // The mark is cleared only once the setting is applied, so a failure to create the
        // instance or begin its job keeps the change pending.
        if (m_settingsChanged) {
            made->setTrueTypeNotDef(m_trueTypeNotDef);
            m_settingsChanged = false;
        }
        made->setCompressTemporaryRasters(m_compress);
        // Stored last, so a throw above does not leave a half-prepared instance in the member.
        m_instance = made;
    }

    // Makes the space for a render that was given none: 1 gives DeviceGray, any other count
    // DeviceRGB, and the callers pass 1 or 3. When no space can be made, required decides between
    // a throw and a null result.
    shared_ptr<KPL::IDOMColorSpace> defaultSpace(int components, bool required) {
        KPL::IKPLClassFactory* f = m_session->getClassFactory();
        shared_ptr<KPL::IDOMColorSpace> space;
        if (f) {
            if (components == 1) space = KPL::IDOMColorSpaceDeviceGray::create(f);
            else space = KPL::IDOMColorSpaceDeviceRGB::create(f);
        }
        if (!space && required) fail(KPL_ERR_UNDEFINED, __LINE__);
        return space;
    }

    // A new page of the rectangle's size holding a copy of the content, moved
    // by the rectangle's origin.
    shared_ptr<KPL::IDOMFixedPage> preparePage(const shared_ptr<KPL::IDOMNode>& node, Rect source) {
        KPL::IKPLClassFactory* f = m_session->getClassFactory();
        if (!f) fail(KPL_ERR_UNDEFINED, __LINE__);
        // A page is handled apart from other nodes: its children are copied and not the page
        // itself, so the new page does not end up with a page inside it.
        auto* fixed = dynamic_cast<KPL::IDOMFixedPage*>(node.get());
        // A negative width or height asks for the whole content. For a page of 816 x 1056, a
        // source of (0, 0, -1, -1) becomes (0, 0, 816, 1056). For another node its bounds are
        // used, whose origin need not be 0. A size of zero is not negative and is kept.
        if (source.width < 0 || source.height < 0) {
            if (fixed) {
                if (fixed->getWidth() < 0 || fixed->getHeight() < 0) fail(KPL_ERR_UNDEFINED, __LINE__);
                source = Rect(0, 0, fixed->getWidth(), fixed->getHeight());
            } else {
                source = node->getBounds(true, true);
            }
        }
        shared_ptr<KPL::IDOMFixedPage> page = KPL::IDOMFixedPage::create(f, source.width, source.height);
        // The children are copied without their page, so its page group has to be carried over
        // separately.
        if (fixed) page->setPageGroup(fixed->getPageGroup());
        shared_ptr<KPL::IDOMNode> holder = page;
        // The group's matrix moves the content back by the origin. With an origin of (100, 50),
        // content at (100, 50) lands at (0, 0) and content at (110, 70) at (10, 20). With an
        // origin of 0 no group is needed and the content goes straight onto the page.
        if (source.x != 0 || source.y != 0) {
            shared_ptr<KPL::IDOMGroup> group =
                KPL::IDOMGroup::create(f, KPL::CTransformMatrix<double>(1, 0, 0, 1, -source.x, -source.y), nullptr);
            page->appendChild(group);
            holder = group;
        }
        if (fixed) {
            // A bounded walk: a page's list of children ends.
            uint32_t guard = 0;
            // The walk follows the original children while the copies go to holder; it stops after
            // 16777216 of them.
            for (shared_ptr<KPL::IDOMNode> c = node->getFirstChild(); c && guard < (1u << 24);
                 c = node->getNextChild(c), ++guard)
                c->cloneDeepInto(f, holder);
        } else {
            node->cloneDeepInto(f, holder);
        }
        // Comes last, once all the content is in place.
        page->setCompletedRecursive();
        return page;
    }

    shared_ptr<KPL::ISession> m_session;
    shared_ptr<IProgressMonitor> m_monitor;
    bool m_trueTypeNotDef = true;
    // Starts true so that the first instance also gets m_trueTypeNotDef.
    bool m_settingsChanged = true;
    bool m_compress = true;
    bool m_flagText = false, m_flagGraphics = false;
    bool m_third = false;
    // Guards the settings and the instance. It is not recursive, so a method that holds it must
    // not call another that locks it.
    std::mutex m_lock;
    // Null until the first render, and again after a replacement that failed.
    shared_ptr<KPL::CTulnInstance> m_instance;
};

}  // namespace

shared_ptr<ITulnRenderer> ITulnRenderer::create(const shared_ptr<KPL::ISession>& root,
                                                const shared_ptr<IProgressMonitor>& monitor) {
    // Checked before construction, because the constructor uses the session at once.
    if (!root) fail(KPL_ERR_UNDEFINED, __LINE__);
    return KPL::makeObject<CTulnRenderer>(root, monitor);
}

// The renderer's instance, for the tests (null before the first render).
shared_ptr<KPL::CTulnInstance> tulnRendererInstance(const shared_ptr<ITulnRenderer>& renderer) {
    // A null renderer, or one of another class, gives null.
    auto* r = dynamic_cast<CTulnRenderer*>(renderer.get());
    return r ? r->instance() : nullptr;
}

}  // namespace TulnOrvo
