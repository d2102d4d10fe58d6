// The render entry: checks of the request, colour set-up, tiling and
// the tiles, threaded or one after another.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kplerror.h"
#include "vkrscanlines.h"
#include "vkrtileworkitem.h"
#include "vkrtiling.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

// Takes a content node and a render specification, refuses bad requests, and sends image
// specifications to renderToImages and the others to renderToFrameBuffers. The frame-buffer path
// checks the specification, lists the colorants, cuts the page into tiles and draws each with
// renderTile. With several tiles the work goes to the thread pool, and the call blocks on a
// semaphore until every queued tile has signalled. The work items point at locals of that call, so
// it must not return or unwind before then. The check functions throw on the first violation.
constexpr const char* kPlace = kVulkanRenderPlace;

[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }

bool isImageKind(const CRenderSpec& spec) {
    return dynamic_cast<const CImageRenderSpec*>(&spec) || dynamic_cast<const CImagesRenderSpec*>(&spec);
}

}  // namespace

// --- The checks of a request ------------------------------------------------------------

uint32_t renderSpecColourChannels(const CRenderSpec& spec) {
    // Output channels follow the final colour space when there is one, otherwise the process
    // space. A CMYK output with two spot colorants gives 4 + 2 = 6 here, and alpha makes it 7 in
    // renderSpecChannels.
    const KPL::shared_ptr<KPL::IDOMColorSpace>& out = spec.finalColorSpace ? spec.finalColorSpace : spec.processColorSpace;
    return uint32_t(out->getNumComponents()) + spec.spotColorants.size();
}

uint32_t renderSpecChannels(const CRenderSpec& spec) {
    return renderSpecColourChannels(spec) + (spec.alpha ? 1u : 0u);
}

void checkRenderSpecCurves(const CRenderSpec& spec) {
    // A curve may have 1 to 4096 entries. render calls this before it picks a path, so both kinds
    // of output are covered.
    for (const KPL::CKPLVector<float>& curve : spec.toneCurves)
        if (curve.size() > 4096 || curve.empty()) badArguments();
}

void checkRenderSpec(const CRenderSpec& spec, bool initialised) {
    // The source size is tested as !(x > 0) so that NaN is refused along with zero and negative
    // sizes. The later divisions by width and height rely on this.
    if (spec.width == 0 || spec.height == 0 || !(spec.sourceRect.width > 0) || !(spec.sourceRect.height > 0) ||
        (spec.depth != 8 && spec.depth != 16) || spec.antiAliasFactor == 0 || spec.antiAliasFactor > 4 ||
        !spec.processColorSpace)
        badArguments();
    // Overprint merging returns a single colour image and no alpha, so the two requests cannot be
    // combined.
    if (spec.alpha && !spec.overprintColorants.empty()) badArguments();
    // Curves are either absent or complete: first one for each process component, then one for
    // each spot colorant. The passes index this list by position; with CMYK and six spots it must
    // hold ten.
    if (!spec.toneCurves.empty() &&
        spec.toneCurves.size() != uint32_t(spec.processColorSpace->getNumComponents()) + spec.spotColorants.size())
        badArguments();
    if (!initialised) throwVornInternalError("Internal Error: Renderer not initialized", kPlace);
    switch (spec.processColorSpace->getColorSpaceType()) {
        case KPL::eDOMColorSpaceDeviceRGB:
        case KPL::eDOMColorSpaceDeviceGray:
        case KPL::eDOMColorSpaceDeviceCMYK:
        case KPL::eDOMColorSpacesRGB:
        case KPL::eDOMColorSpacesGray:
        case KPL::eDOMColorSpacescRGB: break;
        case KPL::eDOMColorSpaceICCBased: {
            const uint8_t n = spec.processColorSpace->getNumComponents();
            if (n != 1 && n != 3 && n != 4) badArguments();
            KPL::shared_ptr<KPL::IDOMColorSpaceICCBased> icc =
                KPL::objectCast<KPL::IDOMColorSpaceICCBased>(spec.processColorSpace);
            // An ICC space must have 1, 3 or 4 components, and a three-component one must not be
            // Lab.
            if (!icc || (n == 3 && icc->isLab())) badArguments();
            break;
        }
        default: badArguments();
    }
    const uint32_t spots = spec.spotColorants.size();
    for (uint32_t i = 0; i < spots; ++i) {
        const KPL::KPLSysString& name = spec.spotColorants[i];
        // Spot names must differ from the four process names and from each other, which lets
        // makeColorantList append them without comparing.
        if (name == "Cyan" || name == "Magenta" || name == "Yellow" || name == "Black") badArguments();
        for (uint32_t j = i + 1; j < spots; ++j)
            if (spec.spotColorants[j] == name) badArguments();
    }
}

void checkFrameBufferSpec(const CRenderSpec& spec) {
    const uint32_t channels = renderSpecChannels(spec);
    if (const auto* single = dynamic_cast<const CFrameBufferRenderSpec*>(&spec)) {
        // The row size is worked out in 64 bits so that a wide page cannot overflow it: 4 channels
        // of 8 bits at width 100 need 400 bytes. The stride may be negative, for rows that run
        // backwards in memory, so its absolute value is compared.
        const uint64_t row = uint64_t(channels) * spec.depth * spec.width / 8;
        if (!single->buffer || uint64_t(std::abs(int64_t(single->rowStride))) < row) badArguments();
        return;
    }
    const auto* multi = dynamic_cast<const CFrameBuffersRenderSpec*>(&spec);
    // There must be one buffer for each channel, in the order renderTile addresses them: output
    // components, spots, then alpha last.
    if (!multi || multi->frameBuffers.size() != channels) badArguments();
    for (const ITulnRenderer::CFrameBufferInfo& b : multi->frameBuffers) {
        if (!b.buffer) badArguments();
        // A pixel stride of zero passes this check. Any other must step over at least one sample
        // in either direction, so 2 bytes at depth 16.
        if (b.pixelStride != 0 && uint32_t(std::abs(int64_t(b.pixelStride))) < spec.depth / 8u) badArguments();
    }
}

CVkRColorantNames makeColorantList(const CRenderSpec& spec) {
    CVkRColorantNames list;
    // Skips a name that is already listed, as the extra and overprint lists may repeat a spot
    // colorant. The search is linear and keeps the order of first appearance.
    auto add = [&](const KPL::KPLSysString& name) {
        for (const KPL::KPLSysString& seen : list)
            if (seen == name) return;
        list.push_back(name);
    };
    for (const KPL::KPLSysString& name : spec.spotColorants) list.push_back(name);
    for (const KPL::KPLSysString& name : spec.extraColorants) add(name);
    for (const KPL::IDOMColorSpaceDeviceN::CColorantInfo& info : spec.overprintColorants) add(info.name);
    return list;
}

CFrameBuffersRenderSpec toPerChannelSpec(const CFrameBufferRenderSpec& spec) {
    CFrameBuffersRenderSpec converted;
    // Only the part shared by all specifications is assigned here; the buffer fields are then
    // filled in one channel at a time.
    static_cast<CRenderSpec&>(converted) = spec;
    converted.hostByteOrder = spec.hostByteOrder;
    const uint32_t channels = renderSpecChannels(spec);
    const uint32_t sample = spec.depth / 8u;
    for (uint32_t k = 0; k < channels; ++k) {
        ITulnRenderer::CFrameBufferInfo info;
        info.buffer = spec.buffer;
        // The channels are views into the same interleaved buffer. With five channels at depth 16,
        // channel 3 starts at byte 6 and steps 10 bytes from pixel to pixel.
        info.byteOffset = k * sample;
        info.rowStride = spec.rowStride;
        info.pixelStride = int32_t(channels * sample);
        converted.frameBuffers.push_back(info);
    }
    return converted;
}

// --- The entry ---------------------------------------------------------------------------

void CVulkanRenderer::render(const KPL::shared_ptr<KPL::IDOMNode>& content, CRenderSpec& spec) {
    if (!content) badArguments();
    checkRenderSpecCurves(spec);
    if (isImageKind(spec))
        renderToImages(content, spec);
    else
        renderToFrameBuffers(content, spec);
}

void CVulkanRenderer::renderToFrameBuffers(const KPL::shared_ptr<KPL::IDOMNode>& content, CRenderSpec& spec) {
    checkRenderSpec(spec, m_budgetDivisor != 0);
    CVkRColorantNames colorants = makeColorantList(spec);
    // Points at the caller's specification or at the converted copy below. Both outlive the tiles,
    // because this function waits for all of them.
    const CRenderSpec* use = &spec;
    CFrameBuffersRenderSpec converted;
    const auto* single = dynamic_cast<const CFrameBufferRenderSpec*>(&spec);
    if (!single && !dynamic_cast<const CFrameBuffersRenderSpec*>(&spec)) badArguments();
    // The single buffer is checked before it is described channel by channel,
    // so that its row stride still covers the row.
    checkFrameBufferSpec(spec);
    // renderTile refuses a single buffer with spot colorants, so such a request is rewritten as
    // one view for each channel.
    if (single && !spec.spotColorants.empty()) {
        converted = toPerChannelSpec(*single);
        use = &converted;
        checkFrameBufferSpec(converted);
    }

    KPL::shared_ptr<CVkRColourIntercepts> intercepts =
        CVkRColourIntercepts::create(getFactory(), m_usingOutputIntent, spec.processColorSpace);
    const uint8_t internalDepth = m_use16BitInternal ? 16 : spec.depth;
    CVkRTiler tiler;
    const uint32_t slots = makeTiles(tiler, content, spec, internalDepth, *intercepts);
    const KPL::CKPLVector<CVkRRenderTile>& tiles = tiler.getTiles();
    if (tiles.empty()) throwVornInternalError("Internal Error: Unexpected number of tiles", kPlace);

    // One tile gains nothing from the pool and is drawn on this thread. The environment variable
    // turns threading off by being set at all, even to an empty value.
    if (tiles.size() > 1 && std::getenv("ORVO_VORN_NO_THREADS") == nullptr) {
        KPLSemaphore event = makeTileEvent();
        std::vector<KPL::shared_ptr<CTileWorkItem>> items;
        uint32_t queued = 0;
        try {
            for (uint32_t k = 0; k < tiles.size(); ++k) {
                KPL::shared_ptr<CTileWorkItem> item = KPL::makeObject<CTileWorkItem>();
                item->renderer = this;
                item->event = event;
                item->tileNumber = int32_t(k + 1);
                item->tile = tiles[k];
                item->content = content;
                // This and colorantNames are plain pointers to data held by this call or its
                // caller, which is why each exit below waits first.
                item->spec = use;
                item->intercepts = intercepts;
                item->colorantNames = &colorants;
                item->imageSetSlots = slots;
                // The item is stored before it is queued, so a failing push_back leaves no running
                // tile uncounted.
                items.push_back(item);
                m_renderThreadPool->queueWorkItem(item, false);
                // Counted only once the pool has taken the item, so the number of waits equals the
                // number of signals to come.
                ++queued;
            }
        } catch (...) {
            // Every queued tile still signals; none may outlive this call.
            for (uint32_t k = 0; k < queued; ++k) (void)kplWaitSemaphore(event);
            destroyTileEvent(event);
            throw;
        }
        bool waitFailed = false;
        // A failed wait does not stop the loop; the remaining tiles are still waited for and the
        // error is raised afterwards.
        for (uint32_t k = 0; k < queued; ++k)
            if (!kplWaitSemaphore(event)) waitFailed = true;
        destroyTileEvent(event);
        if (waitFailed) throwVornInternalError("Internal Error: Event wait failed", kPlatformSupportPlace);
        // A failure on a pool thread is only noted in its item. It surfaces here as one general
        // error, after all tiles have ended.
        for (const KPL::shared_ptr<CTileWorkItem>& item : items)
            if (item->hasFailed()) throwVornInternalError("Exception thrown in tile work item\n", kPlace);
        return;
    }
    for (const CVkRRenderTile& tile : tiles) renderTile(tile, content, *use, intercepts, colorants, slots);
}

}  // namespace TulnOrvo
