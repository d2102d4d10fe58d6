// The soft-mask converter: soft masks rendered through a pooled interpreter
// into gray-and-alpha image brushes over the device area they can cover.
#include "softmaskconverter-priv.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "domcolorspace.h"
#include "domimage.h"
#include "dompage.h"
#include "dompath.h"
#include "kplhash.h"
#include "kplimageframe.h"
#include "optionalcontent.h"
#include "progressmonitor.h"
#include "tulninstance.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

constexpr const char* kPlace = "transforms\\softmaskconverter";
// A clip narrower or lower than a point is rendered one point wide.
constexpr double kMinimumUnits = 4.0 / 3.0;
// An absolute tolerance in image pixels, so its meaning does not change with the size of the
// image.
constexpr double kSnap = 0.0001;
// Slack for judging that a value is 0 or 1 when a placement is compared with the unit square.
constexpr double kUnitSquare = 0.00001;
// The bridge renders no larger raster (3 bytes a pixel).
constexpr uint64_t kMaxRasterBytes = uint64_t(1) << 30;

// The default argument is evaluated at the call, so the line passed on is that of the failing
// check and not of this helper.
[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }

bool finite(const RectTmpl<double>& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

bool finite(const CTransformMatrix<double>& m) {
    // The six entries are the linear part and the offset. One infinite or NaN entry is enough to
    // reject the matrix.
    for (int i = 0; i < 6; ++i)
        if (!std::isfinite(m[i])) return false;
    return true;
}

// The bound is inclusive, and a NaN on either side compares false, so it counts as not near.
bool near(double a, double b) { return std::fabs(a - b) <= kUnitSquare; }

// One coordinate and its extent snapped: the start goes down to a whole
// pixel unless it is one already up to rounding, and the extent reaches the
// pixel that holds the end.
void snapAxis(double start, double extent, double& outStart, double& outExtent) {
    // Adding a half and taking the floor rounds halves upwards for negative values as well: -2.5
    // becomes -2.
    const double rounded = std::floor(start + 0.5);
    // 12.99995 is 0.00005 from 13 and becomes 13, where a plain floor would lose nearly a whole
    // pixel to rounding noise. 12.9 is too far from 13 and goes down to 12.
    outStart = std::fabs(rounded - start) < kSnap ? rounded : std::floor(start);
    const double whole = std::floor(extent + 0.5);
    // The ceiling is taken of the end and not of the extent. Start 10.8 and extent 5.4 end at
    // 16.2, so the result is 17 - 10 = 7; rounding 5.4 up to 6 would stop at 16 and cut the last
    // pixel.
    outExtent = std::fabs(whole - extent) < kSnap ? whole : std::ceil(start + extent) - outStart;
}

}  // namespace

// Base::init comes first because the session and the initialised flag that later calls test belong
// to the base. The pool and token fetched here are what renderPage needs, and the options hash is
// built last.
void CSoftMaskConverterTransform::setUp(const shared_ptr<ITulnOrvo>& root, const shared_ptr<IAbort>& abort) {
    if (!root) fail(KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<ISession> s(root.get());
    Base::init(s, abort);
    sdk = root;
    pool = getTulnPool();
    if (!pool) fail(KPL_ERR_BAD_ARGUMENTS);
    token = pool->createUserToken(s);
    // The walk carries the whole placement and the clip, and both key the
    // cached results: a mask is rendered for where it lands.
    dependsOnClip = true;
    dependsOnScale = true;
    dependsOnTranslation = true;
    // Without the state in the key, a mask met again under another matrix or clip could be
    // answered with the image made for the first place.
    stateInCacheKey = true;
    optionsChanged();
}

// Storing an equal value returns early and leaves the identity hash alone. 0 is stored too, and
// fails when a mask is converted by the plain path; the image path works at a fixed 96 and does
// not read this value.
void CSoftMaskConverterTransform::setResolution(uint32_t dpi) {
    if (!initialised) fail(KPL_ERR_PANIC);
    if (resolution == dpi) return;
    resolution = dpi;
    optionsChanged();
}

// Runs after each change of the resolution, so that results made at the old one are not taken for
// results at the new one.
void CSoftMaskConverterTransform::optionsChanged() {
    uint64_t h = 0;
    // The interface name goes in first, which keeps this seed apart from that of another transform
    // whose option bytes happen to be equal. Each call continues from the hash left in h.
    hashData64("ISoftMaskConverterTransform", 27, &h);
    hashData64(&resolution, sizeof resolution, &h);
    // The seed has to be in place before updateIdentityHash is called.
    identitySeed = h;
    updateIdentityHash();
}

// --- The walk ----------------------------------------------------------------------

void CSoftMaskConverterTransform::transform(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMNode>& node,
                                            bool* changed, bool walkChildren, const CTransformState& state) {
    poll(kPlace);
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS);
    // A clip in the state means an outer call has already set the bounds. Computing them again
    // here would replace a clip that groups and forms have narrowed.
    if (state.hasClip) {
        Base::transform(out, node, changed, walkChildren, state);
        return;
    }
    // The outermost node bounds what any mask inside it can cover.
    CTransformState s = state;
    // The bounds are taken before the walk and then carried by the state's matrix into the space
    // that clipRect uses. An empty result is replaced by the standard empty rectangle and is not
    // put through the matrix.
    RectTmpl<double> bounds = node->getBounds(true, true);
    if (bounds.isEmpty())
        bounds = RectTmpl<double>::emptyRect();
    else
        s.transform.transformRect(bounds);
    s.clipRect = bounds;
    // Set even when the bounds are empty. Nodes below then inherit the empty clip instead of
    // computing their own, and convertSoftMask answers it with no brush.
    s.hasClip = true;
    Base::transform(out, node, changed, walkChildren, s);
}

// The narrowed state is handed to the base walk, so masks inside the group are rendered over the
// smaller clip. The caller's state is const and stays as it was for the group's siblings.
void CSoftMaskConverterTransform::transformTransparencyGroup(shared_ptr<IDOMNode>& out,
                                                             const shared_ptr<IDOMTransparencyGroup>& group,
                                                             bool* changed, bool walkChildren,
                                                             const CTransformState& state) {
    poll(kPlace);
    if (!group) fail(KPL_ERR_BAD_ARGUMENTS);
    Base::transformTransparencyGroup(out, group, changed, walkChildren, narrowedState(*group, state));
}

void CSoftMaskConverterTransform::transformForm(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMForm>& form,
                                                bool* changed, bool walkChildren, const CTransformState& state) {
    poll(kPlace);
    if (!form) fail(KPL_ERR_BAD_ARGUMENTS);
    Base::transformForm(out, form, changed, walkChildren, narrowedState(*form, state));
}

// The base runs first, so what gets rendered is the mask as the base walk leaves it. If that is no
// longer a soft mask, or is none, it is passed on as it stands.
void CSoftMaskConverterTransform::transformSoftMaskBrush(shared_ptr<IDOMBrush>& out,
                                                         const shared_ptr<IDOMSoftMaskBrush>& brush,
                                                         const CTransformState& state) {
    poll(kPlace);
    shared_ptr<IDOMBrush> result;
    Base::transformSoftMaskBrush(result, brush, state);
    shared_ptr<IDOMSoftMaskBrush> mask = objectCast<IDOMSoftMaskBrush>(shared_ptr<IDOMBrush>(result));
    if (!mask) {
        out = result;
        return;
    }
    // The image path is tried first. A true return means that out is settled, even when it was set
    // to no brush, so the plain conversion must not run after it.
    if (convertImageMask(out, mask, state)) return;
    out = convertSoftMask(mask, state, resolution);
}

// --- Image masks -------------------------------------------------------------------

bool CSoftMaskConverterTransform::convertImageMask(shared_ptr<IDOMBrush>& out,
                                                   const shared_ptr<IDOMSoftMaskBrush>& mask,
                                                   const CTransformState& state) {
    const shared_ptr<IDOMTransparencyGroup> group = mask->getGroup();
    // A backdrop adds something that the image's pixels alone do not hold, so such a mask goes the
    // plain way.
    if (!group || mask->getBackdrop()) return false;
    shared_ptr<IDOMNode> first = group->getFirstChild();
    // The group must hold exactly one child and it must be a path. A second node could have detail
    // that does not fit the image's grid.
    if (!first || first->getNodeType() != eDOMPathNode || first->getNextSibling()) return false;
    const shared_ptr<IDOMPathNode> path = objectCast<IDOMPathNode>(shared_ptr<IDOMNode>(first));
    if (!path) return false;
    const shared_ptr<IDOMBrush> fill = path->getFill();
    if (!fill || fill->getBrushType() != eDOMImageBrush) return false;
    const shared_ptr<IDOMImageBrush> imageBrush = objectCast<IDOMImageBrush>(shared_ptr<IDOMBrush>(fill));
    if (!imageBrush || imageBrush->getTileMode() != eDOMTileNone) return false;

    // B: from the image brush's space into the mask's own space.
    CTransformState inside = CTransformState::enterNode(CTransformState(), group, true, true, true, true);
    // Group, path and brush are entered from the outside in, starting from a default state, so the
    // matrix holds the steps inside the mask and nothing of the page.
    inside = CTransformState::enterNode(inside, path, true, true, true, true);
    inside = CTransformState::enterBrush(inside, imageBrush, eBrushUsageFill);
    const CTransformMatrix<double> B = inside.transform;

    const RectTmpl<double> box = imageBrush->getViewbox();
    const RectTmpl<double> port = imageBrush->getViewport();
    const shared_ptr<IDOMImage> image = imageBrush->getImage();
    const shared_ptr<IImageFrame> frame = image ? image->getImageFrame(classFactory) : nullptr;
    if (!frame) fail(KPL_ERR_INVALID_IMAGE);
    const double xres = frame->getXResolution(), yres = frame->getYResolution();
    // Written as !(x > 0) so that a NaN resolution fails as well. Both resolutions scale the
    // viewbox below.
    if (!(xres > 0) || !(yres > 0) || frame->getWidth() < 1 || frame->getHeight() < 1) fail(KPL_ERR_INVALID_IMAGE);

    // P0: from image pixels onto the viewport.
    CTransformMatrix<double> P0;
    // The viewbox is in units of 1/96 inch. A box 96 wide on a 300 dpi image spans 96 / 96 * 300 =
    // 300 pixels.
    const double sx = box.width / 96.0 * xres, sy = box.height / 96.0 * yres;
    // With an empty viewbox or viewport P0 keeps its default value, which also avoids dividing by
    // zero.
    if (sx > 0 && port.width > 0 && sy > 0 && port.height > 0) {
        // Units per pixel: a viewport 150 wide over 300 pixels gives 0.5. If the box starts at 48,
        // its first pixel is 150, and the offset port.x - 150 * 0.5 puts that pixel on port.x.
        const double kx = port.width / sx, ky = port.height / sy;
        P0 = CTransformMatrix<double>(kx, 0, 0, ky, port.x - box.x / 96.0 * xres * kx,
                                      port.y - box.y / 96.0 * yres * ky);
    }
    // Q: pixels into the mask's space; L back.
    const CTransformMatrix<double> Q = CTransformMatrix<double>::product(P0, B);
    CTransformMatrix<double> L = Q;
    // A placement that cannot be undone has no way back to pixels. Returning false leaves the mask
    // to the plain conversion.
    if (!finite(Q) || !L.invert() || !finite(L)) return false;

    shared_ptr<IDOMSoftMaskBrush> copy = cloneAs<IDOMSoftMaskBrush>(mask, classFactory);
    if (!copy) fail(KPL_ERR_UNDEFINED);
    // K has to be read before the next line overwrites it, since it is needed again for the final
    // placement.
    const CTransformMatrix<double> K = copy->getBrushTransform();
    // L serves both as the copy's own transform and as the state's matrix below. In
    // convertSoftMask the two cancel, leaving an identity up to rounding, which is replaced by Q
    // followed by K afterwards.
    copy->setBrushTransform(L);

    if (!state.hasClip) fail(KPL_ERR_UNDEFINED);
    CTransformMatrix<double> toMask = state.transform;
    // Nothing can show here, so out is cleared and true is returned to stop the caller from trying
    // the plain conversion.
    if (!toMask.invert() || !finite(toMask) || state.clipRect.isEmpty() || !finite(state.clipRect)) {
        out = nullptr;
        return true;
    }
    // The clip in image pixels, snapped to them.
    RectTmpl<double> clip = state.clipRect;
    // Two steps: from the device back into the mask's space, then through L onto the image's
    // pixels.
    toMask.transformRect(clip);
    L.transformRect(clip);
    CTransformState pixels = state;
    pixels.transform = L;
    pixels.clipRect = snapToPixels(clip);
    pixels.hasClip = true;
    // At 96 dpi in pixel units a raster pixel is an image pixel.
    shared_ptr<IDOMBrush> result = convertSoftMask(copy, pixels, 96);
    if (shared_ptr<IDOMImageBrush> converted = objectCast<IDOMImageBrush>(shared_ptr<IDOMBrush>(result))) {
        // Pixels go through Q into the mask's space and then through the mask's own transform K.
        const CTransformMatrix<double> placed = CTransformMatrix<double>::product(Q, K);
        converted->setBrushTransform(placed);
        // An upright, unmirrored placement without offset may cover just the unit square. For a
        // viewport of 200 x 100 pixels scaled by 0.005 and 0.01 it does, and the brush then gets
        // the exact unit viewport and a default transform in place of values with rounding
        // residue.
        if (placed.xx > 0 && placed.yy > 0 && placed.xy == 0 && placed.yx == 0 && near(placed.dx, 0) &&
            near(placed.dy, 0)) {
            RectTmpl<double> mapped = converted->getViewport();
            placed.transformRect(mapped);
            if (near(mapped.x, 0) && near(mapped.y, 0) && near(mapped.width, 1) && near(mapped.height, 1)) {
                converted->setViewport(RectTmpl<double>(0, 0, 1, 1));
                converted->setBrushTransform(CTransformMatrix<double>());
            }
        }
    }
    out = result;
    return true;
}

RectTmpl<double> CSoftMaskConverterTransform::snapToPixels(const RectTmpl<double>& r) {
    RectTmpl<double> s;
    snapAxis(r.x, r.width, s.x, s.width);
    snapAxis(r.y, r.height, s.y, s.height);
    return s;
}

// --- Converting ----------------------------------------------------------------------

CSoftMaskConverterTransform::CRaster CSoftMaskConverterTransform::rasterFor(double w, double h, uint32_t dpi) {
    if (dpi == 0) fail(KPL_ERR_BAD_ARGUMENTS);
    // 100 units at 150 dpi are 156.25 pixels and become 157. A clip 0.5 wide counts as 4/3 units,
    // which is 2.08 pixels and becomes 3.
    const double across = std::ceil(std::max(w, kMinimumUnits) / 96.0 * dpi);
    const double down = std::ceil(std::max(h, kMinimumUnits) / 96.0 * dpi);
    // Sizes from a clip are checked before anything is made of them.
    if (!(across < 2147483648.0) || !(down < 2147483648.0)) fail(KPL_ERR_OUT_OF_MEMORY);
    CRaster r;
    // The check above makes the casts valid: a double outside the range of uint32_t has no defined
    // conversion. A NaN fails that check too.
    r.width = uint32_t(across);
    r.height = uint32_t(down);
    // Both sides are below 2^31, so the 64-bit product times 3 cannot overflow. 18000 x 18000
    // takes 972,000,000 bytes and passes; 20000 x 20000 takes 1,200,000,000 and is refused.
    if (uint64_t(r.width) * r.height * 3 > kMaxRasterBytes) fail(KPL_ERR_OUT_OF_MEMORY);
    // Derived back from the whole pixel count, so the page ends on a pixel edge: 157 pixels at 150
    // dpi make a page 100.48 wide for a clip of 100.
    r.pageWidth = r.width * 96.0 / dpi;
    r.pageHeight = r.height * 96.0 / dpi;
    return r;
}

shared_ptr<IDOMBrush> CSoftMaskConverterTransform::convertSoftMask(const shared_ptr<IDOMSoftMaskBrush>& mask,
                                                                   const CTransformState& state, uint32_t dpi) {
    poll(kPlace);
    if (!mask) fail(KPL_ERR_BAD_ARGUMENTS);
    if (!state.hasClip) fail(KPL_ERR_UNDEFINED);
    // No raster has a size at resolution 0.
    if (dpi == 0) fail(KPL_ERR_BAD_ARGUMENTS);
    const RectTmpl<double> clip = state.clipRect;
    // Nothing of the content shows: no brush.
    if (clip.isEmpty() || !finite(clip)) return nullptr;
    const CTransformMatrix<double>& T = state.transform;
    // The new brush's transform: M's own undone, then T, inverted; a
    // singular one places nothing, so the render is spared.
    CTransformMatrix<double> brushTransform = mask->getBrushTransform();
    if (!brushTransform.invert()) return nullptr;
    // With a mask transform of scale 2 and a T of scale 6 this product has scale 3, and its
    // inverse 1/3: a clip 300 wide in device units covers 100 units where the brush is used.
    brushTransform = CTransformMatrix<double>::product(brushTransform, T);
    if (!brushTransform.invert() || !finite(brushTransform)) return nullptr;
    const CRaster raster = rasterFor(clip.width, clip.height, dpi);

    // The page: a black rectangle over the clip under a copy of the mask
    // placed by T, the clip's corner at the page's origin.
    shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(classFactory, raster.pageWidth, raster.pageHeight);
    shared_ptr<IDOMGroup> group =
        IDOMGroup::create(classFactory, CTransformMatrix<double>(1, 0, 0, 1, -clip.x, -clip.y), nullptr);
    const float black[3] = {0, 0, 0};
    shared_ptr<IDOMBrush> ink =
        IDOMSolidColorBrush::create(classFactory, IDOMColorSpaceDeviceRGB::create(classFactory), 1.0f, black);
    shared_ptr<IDOMPathGeometry> rect = IDOMPathGeometry::createFromRect(
        classFactory, RectTmpl<double>(clip.x, clip.y, raster.pageWidth, raster.pageHeight), true, {});
    if (!page || !group || !ink || !rect) fail(KPL_ERR_UNDEFINED);
    shared_ptr<IDOMPathNode> path = IDOMPathNode::createFilled(classFactory, rect, ink, CTransformMatrix<double>(),
                                                               nullptr, 1.0f, kDOMBlendModeNormal, 0);
    // T is set on a clone so that the caller's mask keeps its own transform.
    shared_ptr<IDOMSoftMaskBrush> copy = cloneAs<IDOMSoftMaskBrush>(mask, classFactory);
    if (!path || !copy) fail(KPL_ERR_UNDEFINED);
    copy->setBrushTransform(T);
    path->setOpacityMask(copy);
    group->appendChild(path);
    page->appendChild(group);

    // Counted before rendering, so a render that fails is included.
    ++renders;
    const shared_ptr<IDOMImage> rendered = renderPage(page, dpi);
    const shared_ptr<IDOMImage> image = maskImage(rendered);
    // The viewbox keeps the clip's unrounded size in pixels, 156.25 of 157 in the example of a
    // clip of 100 at 150 dpi. The rest of the last pixel lies outside it, so the image is not
    // squeezed to fit the clip.
    return IDOMImageBrush::create(classFactory, image,
                                  RectTmpl<double>(0, 0, clip.width / 96.0 * dpi, clip.height / 96.0 * dpi), clip,
                                  brushTransform, 1.0f, eDOMTileNone, {}, nullptr, nullptr);
}

shared_ptr<IDOMImage> CSoftMaskConverterTransform::renderPage(const shared_ptr<IDOMFixedPage>& page, uint32_t dpi) {
    if (!pool || !token) fail(KPL_ERR_UNDEFINED);
    // Acquired outside the try block: if this throws, there is no slot to give back.
    shared_ptr<CPooledTuln> slot = pool->acquire(token);
    shared_ptr<IDOMImage> image;
    try {
        shared_ptr<ITulnInstance> instance = slot->getInstance();
        // The abort object rides in the monitor so that the interpreter polls it.
        instance->renderPageToImage(IProgressMonitor::createWithContext(nullptr, abortObject), page, image,
                                    IDOMColorSpaceDeviceRGB::create(classFactory), dpi, 8, false, false, false,
                                    false, {}, {}, nullptr, 1);
    } catch (...) {
        // Every failure gives the interpreter back: a slot kept would leave
        // the pool one short for good, and its waiters blocked.
        try {
            pool->giveBack(slot);
        } catch (...) {
            // The render's own error is the one to report.
        }
        throw;
    }
    // Kept outside the try block, so that a failure here does not lead to giving the same slot
    // back a second time.
    pool->giveBack(slot);
    if (!image) fail(KPL_ERR_UNDEFINED);
    return image;
}

shared_ptr<IDOMImage> CSoftMaskConverterTransform::maskImage(const shared_ptr<IDOMImage>& rendered) {
    const shared_ptr<IImageFrame> frame = rendered->getImageFrame(classFactory);
    if (!frame) fail(KPL_ERR_UNDEFINED);
    const uint32_t width = frame->getWidth(), height = frame->getHeight();
    if (width == 0 || height == 0 || frame->getBPC() != 8) fail(KPL_ERR_UNDEFINED);
    const uint32_t channels = frame->getNumChannels();
    const uint64_t rowBytes = frame->getRawBytesPerRow();
    // Rows may be longer than their pixels need, but not shorter, because the loop below indexes
    // width * channels bytes of each.
    if (channels < 3 || rowBytes == 0 || rowBytes < uint64_t(width) * channels) fail(KPL_ERR_UNDEFINED);
    std::vector<uint8_t> in, row;
    try {
        in.resize(size_t(rowBytes));
        row.resize(size_t(width) * 2);
    } catch (const std::bad_alloc&) {
        fail(KPL_ERR_OUT_OF_MEMORY);
    }
    shared_ptr<IImageFrameWriter> writer;
    // The image is declared as 96 dpi whatever it was rendered at. One pixel is then one unit,
    // which is what the viewbox in convertSoftMask counts in.
    shared_ptr<IDOMImage> image =
        IDOMRawImage::create(session, writer, IDOMColorSpaceDeviceGray::create(classFactory), width, height, 8, 96,
                             96, eImageExtraChannelAlpha, nullptr, nullptr);
    if (!image || !writer) fail(KPL_ERR_UNDEFINED);
    for (uint32_t y = 0; y < height; ++y) {
        // Polls for an abort at rows 0, 256, 512 and so on, which keeps the cost per row low.
        if ((y & 255) == 0) poll(kPlace);
        frame->readScanLine(in.data(), rowBytes);
        // The black rectangle over white: what the mask let through is dark.
        for (uint32_t x = 0; x < width; ++x) {
            // Black on white has equal channels, so the first one is enough. Black 0 becomes 255
            // for fully shown, white 255 becomes 0, and 64 becomes 191. Gray and alpha both get
            // the value.
            const uint8_t v = uint8_t(255 - in[size_t(x) * channels]);
            row[size_t(x) * 2] = v;
            row[size_t(x) * 2 + 1] = v;
        }
        writer->writeScanLine(row.data());
    }
    writer->flush();
    return image;
}

shared_ptr<ISoftMaskConverterTransform> ISoftMaskConverterTransform::create(const shared_ptr<ITulnOrvo>& sdk,
                                                                            const shared_ptr<IAbort>& abort) {
    shared_ptr<CSoftMaskConverterTransform> t = makeObject<CSoftMaskConverterTransform>();
    t->setUp(sdk, abort);
    return t;
}

}  // namespace TulnOrvo
