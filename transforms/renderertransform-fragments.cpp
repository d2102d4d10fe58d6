// Rendering one vector fragment: its small page, the interpreter's rendering
// at one pixel per unit, flat-colour detection, merged spot inks, Flate
// re-encoding, the rendered-image cache and the brush recorded in the item.
#include <cmath>
#include <vector>

#include "domderivedimages.h"
#include "domhashing.h"
#include "domimagefilters.h"
#include "dompdfimage.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplsession.h"
#include "kpltempstore.h"
#include "renderertransform-priv.h"
#include "threadpool.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

[[noreturn]] void fail(int code, int line) { throwKPLError(code, kRendererPlace, line); }
[[noreturn]] void failText(int line, const char* text) {
    throwKPLErrorWithMessage(KPL_ERR_GENERAL, kRendererPlace, line, text);
}

// Yields a frame that is never null, so callers read its properties without testing it.
shared_ptr<IImageFrame> frameOf(const shared_ptr<IDOMImage>& image, IKPLClassFactory* factory) {
    if (!image) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<IImageFrame> frame = image->getImageFrame(factory);
    if (!frame) fail(KPL_ERR_UNDEFINED, __LINE__);
    return frame;
}

uint32_t componentsOf(const IImageFrame& frame) {
    shared_ptr<IDOMColorSpace> space = frame.getColorSpace();
    if (!space) fail(KPL_ERR_UNDEFINED, __LINE__);
    return space->getNumComponents();
}

// A scan-line buffer of the frame's row size; reading into an empty one is refused.
std::vector<uint8_t> lineBuffer(const IImageFrame& frame) { return std::vector<uint8_t>(frame.getRawBytesPerRow()); }

void readLine(IImageFrame& frame, std::vector<uint8_t>& buffer) {
    if (buffer.empty()) throwKPLError(KPL_ERR_UNDEFINED, "common\\export\\kplbuffer", __LINE__);
    frame.readScanLine(buffer.data(), buffer.size());
}

// Feeds both halves of the key in as seeds and joins the two results, so calls can be chained. The
// order of the calls is therefore part of the key: hashing the same values in another order gives
// another result.
void hashLittle64(const void* data, size_t length, uint64_t& key) {
    uint32_t low = uint32_t(key), high = uint32_t(key >> 32);
    hashLittle2(data, length, &low, &high);
    key = (uint64_t(high) << 32) | low;
}

}  // namespace

// Compares each pixel with the first one of row 0, byte for byte and without tolerance. Images
// that are not 8 bits per component, or that have an extra channel, are reported as not flat
// without reading a row.
bool CRendererTransform::isFlatColorImage(const shared_ptr<IDOMImage>& image) const {
    shared_ptr<IImageFrame> frame = frameOf(image, m_factory);
    if (frame->getBPC() != 8 || frame->hasExtraChannel() || frame->getWidth() == 0) return false;
    const uint32_t n = componentsOf(*frame);
    // Bytes that hold pixels; anything after them in the row is padding and is ignored. Three
    // components at a width of 100 make 300 bytes.
    const uint64_t used = uint64_t(frame->getWidth()) * n;
    std::vector<uint8_t> line = lineBuffer(*frame), sample;
    // A row shorter than its pixels cannot be compared.
    if (n == 0 || line.size() < used) return false;
    for (uint32_t y = 0; y < frame->getHeight(); ++y) {
        readLine(*frame, line);
        if (y == 0) sample.assign(line.begin(), line.begin() + n);
        for (uint64_t x = 0; x < used; x += n)
            if (!std::equal(sample.begin(), sample.end(), line.begin() + x)) return false;
    }
    return true;
}

shared_ptr<IDOMBrush> CRendererTransform::makeImageBrush(const shared_ptr<IDOMImage>& image,
                                                         const RectTmpl<double>& viewport) const {
    return makeTransformedImageBrush(image, CTransformMatrix<double>(), viewport);
}

shared_ptr<IDOMBrush> CRendererTransform::makeTransformedImageBrush(const shared_ptr<IDOMImage>& image,
                                                                    const CTransformMatrix<double>& matrix,
                                                                    const RectTmpl<double>& viewport) const {
    if (!image) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The negative extents of the first rectangle mean that none is given; viewport says where the
    // image lies before matrix is applied.
    shared_ptr<IDOMBrush> brush = IDOMImageBrush::create(m_factory, image, RectTmpl<double>(0, 0, -1, -1), viewport,
                                                         matrix, 1.0f, 0, {}, nullptr, nullptr);
    if (!brush) fail(KPL_ERR_UNDEFINED, __LINE__);
    return brush;
}

// Takes the first pixel as the colour, which is why a flat fragment needs no more than a tiny
// page. Samples are read as one byte per component.
shared_ptr<IDOMBrush> CRendererTransform::makeSolidColorBrush(const shared_ptr<IDOMImage>& image) const {
    shared_ptr<IImageFrame> frame = frameOf(image, m_factory);
    shared_ptr<IDOMColorSpace> space = frame->getColorSpace();
    const uint32_t n = componentsOf(*frame);
    // The values array below holds 32 entries, so a space with more components is refused before
    // anything is written to it.
    if (n > 32) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__);
    std::vector<uint8_t> line = lineBuffer(*frame);
    // The colour is the first pixel: an image without one gives none.
    if (frame->getHeight() == 0 || line.size() < n) throwKPLError(KPL_ERR_UNDEFINED, "common\\export\\kplbuffer", __LINE__);
    readLine(*frame, line);
    float values[32] = {};
    for (uint32_t i = 0; i < n; ++i) {
        float lo = 0.0f, hi = 1.0f;
        if (!space->getComponentRange(uint8_t(i), lo, hi)) {
            lo = 0.0f;
            hi = 1.0f;
        }
        // Stretches the byte over the component's own range. Byte 51 is 0.2 of the way: 0.2 in a
        // range of 0 to 1, but -60 in a range of -100 to 100.
        values[i] = float(line[i]) / 255.0f * (hi - lo) + lo;
    }
    shared_ptr<IDOMBrush> brush = IDOMSolidColorBrush::create(m_factory, space, 1.0f, values);
    if (!brush) fail(KPL_ERR_UNDEFINED, __LINE__);
    return brush;
}

// Copies the frame row by row through a Flate compressor into a temporary stream and wraps that
// stream as a PDF image with the same size, depth and colour space. Masks and resolutions other
// than 96 are refused, since neither is passed on to the new image.
shared_ptr<IDOMImage> CRendererTransform::encodeFlateImage(const shared_ptr<IDOMImage>& image) const {
    shared_ptr<IImageFrame> frame = frameOf(image, m_factory);
    shared_ptr<IDOMColorSpace> space = frame->getColorSpace();
    const uint32_t n = componentsOf(*frame);
    const uint32_t width = frame->getWidth(), height = frame->getHeight();
    const uint8_t bpc = frame->getBPC();
    if (frame->hasExtraChannel())
        failText(__LINE__, "Internal Error: Requested to encode a PDF Flate image which contains a mask");
    if (frame->getXResolution() != 96.0 || frame->getYResolution() != 96.0)
        failText(__LINE__, "Internal Error: Requested to encode a PDF flate image with mismatched resolution");
    std::vector<uint8_t> line = lineBuffer(*frame);
    // Lines hold exactly their samples; a frame row shorter than that is refused.
    const uint64_t lineBytes = (uint64_t(width) * n * bpc + 7) / 8;
    if (lineBytes > line.size()) throwKPLError(KPL_ERR_UNDEFINED, "common\\export\\kplbuffer", __LINE__);
    if (!m_root) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IKPLTempStore> store = m_root->getTempStore();
    if (!store) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> writer;
    store->createTempStreams(reader, writer);
    if (!reader || !writer) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IOutputStream> deflate = IOutputStream::createToFlateCompressed(m_factory, writer, 9, false);
    if (!deflate || !deflate->tryOpen()) failText(__LINE__, "Could not create flate compressor for flattened image");
    try {
        for (uint32_t y = 0; y < height; ++y) {
            readLine(*frame, line);
            if (lineBytes && deflate->write(line.data(), uint32_t(lineBytes)) != int32_t(lineBytes))
                failText(__LINE__, "Failed to write flate compressed for flattened image scanline");
        }
        // Closing writes out the end of the compressed data, so it has to happen before the reader
        // is handed to the image.
        deflate->close();
    } catch (...) {
        // An error while closing is swallowed here. The bare throw below lies outside the inner
        // handler and therefore passes on the original error.
        try {
            if (deflate->isOpen()) deflate->close();
        } catch (...) {
            // The first error is the one to report.
        }
        throw;
    }
    // The root object decodes PDF images only for a known owner: the transform is this one's.
    shared_ptr<IDOMPDFImage> encoded = IDOMPDFImage::createFromFilterList(
        m_factory, reader, eDITFlate, IDOMPDFImage::FlateLZWParams::create(1, 1, 8, 1, 1), space, width, height, bpc,
        {}, {}, 0, true, static_cast<const void*>(this));
    if (!encoded) fail(KPL_ERR_UNDEFINED, __LINE__);
    return encoded;
}

// Builds the page for one fragment and returns it with the bounds it covers. Content is shifted so
// that the bounds' corner lies at the page origin. The three cases are a flat colour, a rendering
// in the coordinates before matrix, and plain bounds.
CRendererTransform::CFragmentPage CRendererTransform::buildFragmentPage(const shared_ptr<IDOMGroup>& content,
                                                                        const CItemGeometry& geometry, bool flat,
                                                                        bool useMatrix,
                                                                        const CTransformMatrix<double>& matrix) const {
    if (!content) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const RectTmpl<double> b = geometry.getBounds();
    CFragmentPage out;
    shared_ptr<IDOMGroup> holder;
    if (flat) {
        // The solid colour is the first pixel: two pixels square are enough.
        out.page = IDOMFixedPage::create(m_factory, 2.0, 2.0);
        holder = IDOMGroup::create(m_factory, CTransformMatrix<double>(1, 0, 0, 1, -b.x, -b.y), nullptr);
        holder->appendChild(content);
        out.bounds = b;
    } else if (useMatrix) {
        // The content is rendered with matrix undone, and the brush applies matrix again when it
        // paints. A matrix that cannot be inverted is refused.
        CTransformMatrix<double> inverse = matrix;
        if (!inverse.invert()) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        const shared_ptr<IDOMShape>& shape = geometry.getShape();
        const double r = double(shape->getResolution());
        if (!(r > 0.0)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // Takes the shape's grid coordinates to content units and then through the inverse. At a
        // shape resolution of 48 the factor is 2, so grid column 100 becomes 200 before the
        // inverse applies.
        CTransformMatrix<double> S(96.0 / r, 0, 0, 96.0 / r, 0, 0);
        S.postMultiply(inverse);
        int32_t count = 0;
        const TulnShapeBand* bands = shape->getSpans(count);
        // A band ends where the next one starts, so the last one only closes the shape, and fewer
        // than two enclose nothing.
        if (!bands || count < 2) failText(__LINE__, "Internal Error: Non empty shape has too few spans");
        double x0 = 0, y0 = 0, x1 = -1, y1 = -1;
        bool any = false;
        // Widens the box to take in the transformed point. The first point sets all four sides, so
        // the starting values never count.
        auto grow = [&](double x, double y) {
            const PointTmpl<double> p = S.transform(PointTmpl<double>(x, y));
            if (!any) {
                x0 = x1 = p.x;
                y0 = y1 = p.y;
                any = true;
                return;
            }
            x0 = std::min(x0, p.x);
            y0 = std::min(y0, p.y);
            x1 = std::max(x1, p.x);
            y1 = std::max(y1, p.y);
        };
        for (int32_t row = 0; row + 1 < count; ++row) {
            const TulnShapeBand& band = bands[row];
            const double top = band.y, bottom = bands[row + 1].y;
            // The x values come in pairs of start and end. All four corners of each piece are
            // needed, because a rotating matrix can make any of them the outermost.
            for (int32_t i = 0; band.x && i + 1 < band.n; i += 2) {
                grow(band.x[i], top);
                grow(band.x[i + 1], top);
                grow(band.x[i + 1], bottom);
                grow(band.x[i], bottom);
            }
        }
        // Whole pixels with a margin of one on each side: points from 10.3 to 20.2 give a left
        // edge of 9 and a width of 21 - 10 + 2 = 13, so the page covers 9 to 22.
        out.bounds = RectTmpl<double>(std::floor(x0) - 1, std::floor(y0) - 1, std::ceil(x1) - std::floor(x0) + 2,
                                      std::ceil(y1) - std::floor(y0) + 2);
        shared_ptr<IDOMGroup> inner = IDOMGroup::create(m_factory, inverse, nullptr);
        inner->appendChild(content);
        holder = IDOMGroup::create(m_factory, CTransformMatrix<double>(1, 0, 0, 1, -out.bounds.x, -out.bounds.y),
                                   nullptr);
        holder->appendChild(inner);
        out.page = IDOMFixedPage::create(m_factory, out.bounds.width, out.bounds.height);
    } else {
        // The same rounding as in the matrix case, applied to the geometry's own bounds: 10.3 with
        // a width of 5 gives a left edge of 9 and a width of 8.
        out.bounds = RectTmpl<double>(std::floor(b.x) - 1, std::floor(b.y) - 1,
                                      std::ceil(b.x + b.width) - std::floor(b.x) + 2,
                                      std::ceil(b.y + b.height) - std::floor(b.y) + 2);
        out.page = IDOMFixedPage::create(m_factory, out.bounds.width, out.bounds.height);
        holder = IDOMGroup::create(m_factory, CTransformMatrix<double>(1, 0, 0, 1, -out.bounds.x, -out.bounds.y),
                                   nullptr);
        holder->appendChild(content);
    }
    if (!out.page || !holder) fail(KPL_ERR_UNDEFINED, __LINE__);
    out.page->appendChild(holder);
    return out;
}

// Renders one fragment or takes its image from the cache, turns it into a brush and records that
// in the item. It may run on a pool thread. The flat and matrix forms exclude each other on entry,
// but a fragment with a matrix can still turn out flat once it is rendered.
void CRendererTransform::renderFragment(const CParameters& params, const shared_ptr<CRenderListItem>& item,
                                        uint32_t fragmentNumber, const shared_ptr<IDOMGroup>& content,
                                        const shared_ptr<IDOMTransparencyGroup>& pageGroup,
                                        const shared_ptr<CItemGeometry>& geometry, bool cacheable, uint64_t hash,
                                        bool flat, bool useMatrix, const CTransformMatrix<double>& matrix) {
    if (flat && useMatrix) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    poll(__LINE__);
    if (!item || !content || !geometry) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // A matrix that shrinks the content would render it with fewer pixels than it covers.
    if (useMatrix && std::sqrt(std::fabs(matrix.xx * matrix.yy - matrix.yx * matrix.xy)) < 1.0) useMatrix = false;

    CKPLVector<KPLSysString> retained, dropped;
    CColorantList merged;
    {
        // This pointer of its own keeps the page's colorant list alive while classifyInks reads
        // it.
        std::shared_ptr<const CColorantList> pageColorants = item->colorants;
        classifyInks(params, content, pageColorants.get(), retained, merged, dropped);
    }
    CFragmentPage page = buildFragmentPage(content, *geometry, flat, useMatrix, matrix);
    if (!m_tulnPool || !m_rasteriser) fail(KPL_ERR_UNDEFINED, __LINE__);
    page.page->setPageGroup(pageGroup);

    shared_ptr<IDOMImage> image;
    std::pair<shared_ptr<IDOMImage>, bool> cached;
    const bool useCache = params.cacheRenderedImages && cacheable;
    // The stored flag records whether the image proved flat when it was first rendered. A hit thus
    // skips the pixel comparison and still ends in a solid colour.
    if (useCache && renderedImageCache.find(hash, cached) && cached.first) {
        image = cached.first;
        flat = flat || cached.second;
    } else {
        image = m_rasteriser->renderRecombinedPage(page.page, params.colorSpace, 96, 8, false,
                                                   params.colorManagementOptions[0],
                                                   params.colorManagementOptions[1], retained, dropped,
                                                   params.trueTypeNotDef);
        // Tested before spots are merged or data is compressed, as a flat image needs neither the
        // cached copy nor the encoding: only its first pixel is read later.
        if (!flat) {
            if (!image) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
            flat = isFlatColorImage(image);
        }
        // Inks that classifyInks put into merged are brought into the target colour space here. A
        // flat image is merged as well, so its solid colour is taken from the merged result.
        if (!merged.empty()) {
            if (!image) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
            shared_ptr<IDOMImageSpotMergerFilter> merger = IDOMImageSpotMergerFilter::create(
                m_factory, params.colorSpace, params.colorSpace, true, merged, {}, {}, 1, 0);
            image = IDOMFilteredImage::createWithFilter(m_factory, image, merger);
            // The merge runs once, not on every read of the result.
            if (!flat) image = IDOMCachedImage::create(m_factory, image, false, false);
        }
        // A minimum of 0 encodes every image that is not flat. Otherwise the page area must exceed
        // it: with 10000, a 100 by 100 page stays unencoded.
        if (!flat && params.compressResults &&
            (params.compressMinPixels == 0 ||
             page.bounds.width * page.bounds.height > double(params.compressMinPixels)))
            image = encodeFlateImage(image);
        // Stored after merging and encoding, so a hit needs neither step again, and the cost is
        // that of the form actually kept.
        if (useCache && image) renderedImageCache.insert(hash, {image, flat}, renderedImageCost(image));
    }

    shared_ptr<IDOMBrush> brush;
    if (flat)
        brush = makeSolidColorBrush(image);
    else if (useMatrix)
        brush = makeTransformedImageBrush(image, matrix, page.bounds);
    else
        brush = makeImageBrush(image, page.bounds);

    // The geometry hashes are added only now, after the image cache was used. Fragments with equal
    // pixels but different outlines can so share one image, while the results recorded in the item
    // get different hashes. The chain is followed from the geometry through its bases, in order.
    if (cacheable) {
        uint64_t v = 0;
        for (const CItemGeometry* link = geometry.get(); link; link = link->getBase().get()) {
            const uint64_t h = link->getGeometryHash();
            hashLittle64(&h, sizeof(h), v);
        }
        hashData64(&v, 8, &hash);
    }
    if (brush) item->addFragmentResult(fragmentNumber, brush, geometry, cacheable, hash);
}

// Size in bytes charged to the image cache: the length of the image's stream if it has a
// random-access one, otherwise the uncompressed size of its frame.
uint64_t CRendererTransform::renderedImageCost(const shared_ptr<IDOMImage>& image) const {
    if (shared_ptr<IRAInputStream> stream = objectCast<IRAInputStream>(image->getStream())) {
        if (!stream->isOpen() && !stream->tryOpen())
            failText(__LINE__, "Internal Error: Could not open image stream of rendered result");
        const int64_t length = stream->getLength();
        if (length < 0) failText(__LINE__, "Internal Error: Could not determine length of rendered image stream");
        return uint64_t(length);
    }
    shared_ptr<IImageFrame> frame = frameOf(image, m_factory);
    // Computed in 64 bits and rounded up to bytes; 100 by 50 pixels with 4 channels of 8 bits come
    // to 20000.
    const int64_t bits = int64_t(frame->getWidth()) * int64_t(frame->getHeight()) * int64_t(frame->getBPC()) *
                         int64_t(frame->getNumChannels());
    return uint64_t((bits + 7) / 8);
}

// --- Items in vector fragments ---------------------------------------------------------

// Renders one fragment; its outcome goes to the tracker, never into the pool.
class CRendererTransform::CVectorFragmentWorkItem : public ITPWorkItem {
public:
    struct CArgs {
        shared_ptr<CRenderListItem> item;
        int32_t fragmentNumber = 0;
        // A plain pointer that keeps nothing alive: the transform has to outlive its queued items.
        CRendererTransform* transform = nullptr;
        shared_ptr<IDOMGroup> content;
        shared_ptr<IDOMTransparencyGroup> pageGroup;
        shared_ptr<CItemGeometry> geometry;
        bool cacheable = false;
        uint64_t hash = 0;
        bool flat = false;
        bool useMatrix = false;
        CTransformMatrix<double> matrix;
        shared_ptr<CFragmentWorkItemTracker> tracker;
    };
    // The parameters are copied, because a queued item may run after the caller's reference has
    // gone.
    CVectorFragmentWorkItem(CArgs args, const CRendererParameters& params) : m_args(std::move(args)), m_params(params) {}

    // Gives the tracker exactly one itemDone call on each path that has a tracker, missing
    // arguments included. The pass waits for these signals, so a path that skipped one would leave
    // it waiting.
    void run() override {
        CArgs& a = m_args;
        if (!a.transform || !a.item || !a.content || !a.geometry || !a.tracker) {
            if (a.tracker) a.tracker->itemDone(true, false);
            return;
        }
        bool failed = false, aborted = false;
        try {
            a.transform->renderFragment(m_params, a.item, uint32_t(a.fragmentNumber), a.content, a.pageGroup,
                                        a.geometry, a.cacheable, a.hash, a.flat, a.useMatrix, a.matrix);
        } catch (const IKPLError& e) {
            (e.getErrorCode() == KPL_ERR_JOB_ABORTED ? aborted : failed) = true;
        } catch (...) {
            failed = true;
        }
        // The references are dropped before the signal, so that this item no longer holds the list
        // item, content or geometry when the waiting thread goes on.
        a.item = nullptr;
        a.content = nullptr;
        a.geometry = nullptr;
        shared_ptr<CFragmentWorkItemTracker> tracker = std::move(a.tracker);
        try {
            tracker->itemDone(failed, aborted);
        } catch (...) {
            // Nothing may leave a pool item; the pass's wait reports the missing signal.
        }
    }
    // Both answers are fixed: the outcome is known to the tracker, and the pool sees each item as
    // completed.
    bool hasFailed() const override { return false; }
    bool wasAborted() const override { return false; }

private:
    CArgs m_args;
    CRendererParameters m_params;
};

namespace {

// Page area above which a fragment is clipped to cells. A fragment of 512 by 256 lies exactly on
// the limit and is not clipped; one of 600 by 400 is.
constexpr uint64_t kCellClipPixels = 131072;
constexpr int32_t kCellSize = 32;

}  // namespace

// Divides an item into fragments and renders each as a work item. It extracts the content, looks
// for a finished result in the node cache, builds the render stack, divides and orders the area,
// then keys and queues the fragments. With a pool it may return before they are rendered; the
// tracker tells when they are done.
void CRendererTransform::renderItemInFragments(const CParameters& params, const shared_ptr<IDOMNode>& node,
                                               const shared_ptr<CRenderListItem>& item, const CTransformState& state,
                                               const shared_ptr<CFragmentWorkItemTracker>& tracker) {
    poll(__LINE__);
    if (!tracker || !item) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<IDOMNode> content = extractItemContent(params, node, item, state);
    shared_ptr<IDOMTransparencyGroup> pageGroup;
    // Only a fixed page brings a page group along; it is passed to each fragment's own page.
    if (shared_ptr<IDOMFixedPage> fixed = objectCast<IDOMFixedPage>(content)) pageGroup = fixed->getPageGroup();

    const CDeviceRect& b = item->bounds;
    if (params.cacheNodes && content) {
        uint64_t key = 0;
        bool hashed = false;
        // Content that cannot be hashed is rendered without the cache; the error does not fail the
        // item.
        try {
            hashed = hashDOMNode(content, false, true, &key);
        } catch (const IKPLError&) {
            hashed = false;
        }
        if (hashed) {
            // Parameters and bounds are part of the key, because the same content rendered with
            // other settings or at another place is a different result.
            hashData64(&params.hash, 8, &key);
            for (int32_t v : {b.x, b.y, b.width, b.height}) hashLittle64(&v, 4, key);
            shared_ptr<IDOMNode> cached;
            if (nodeCache.find(key, cached) && cached) {
                // The item gets a clone, so later changes to its result do not reach the cached
                // tree. Nothing has been added to the tracker yet, so there is nothing to signal.
                item->setResult(cached->cloneDeep(m_factory));
                return;
            }
            // Left in the item on a miss; this method itself adds nothing to the node cache.
            item->hashValid = true;
            item->hash = key;
        }
    }
    if (!content) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (b.isEmpty()) failText(__LINE__, "Null pixel bounds for rendered area?");
    if (params.resolution == 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);

    // Ratio of the grid on which shapes are cut to the output pixels. At a resolution of 600 and a
    // vector resolution of 300, o is 0.5 and the shape resolution 48.
    const double o = double(params.vectorResolution) / double(params.resolution);
    const float shapeResolution = float(96.0 * o);
    CRenderStack stack;
    {
        shared_ptr<CItemGeometry> area;
        CItemGeometry::createForRect(area, sdkObject(), b.x, b.y, b.width, b.height, shapeResolution);
        uint32_t counter = 1;
        buildRenderStack(content, state, stackContext(params, stack, counter), getNodeBit(*content, kMemberBit), area,
                         true);
    }

    // Rounded outwards so that no edge pixel is lost: b.x = 101 with a width of 50 and o = 0.5
    // spans 50.5 to 75.5 and becomes 50 to 76.
    const double left = std::floor(b.x * o), top = std::floor(b.y * o);
    const double right = std::ceil((double(b.x) + b.width) * o), bottom = std::ceil((double(b.y) + b.height) * o);
    if (!(left >= INT32_MIN && top >= INT32_MIN && right - left <= INT32_MAX && bottom - top <= INT32_MAX))
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    std::shared_ptr<CDividedShape> divided = CDividedShape::create(
        sdkObject(), RectTmpl<int>(int(left), int(top), int(right - left), int(bottom - top)), shapeResolution);
    // Only the item's own members add area. Other entries in the stack add none, but divideShape
    // still cuts by them, as they decide what shows in that area.
    for (uint32_t i = 0; i < stack.size(); ++i) {
        if (!stack[i] || stack[i]->getEntryType() != IRenderStackEntry::eItem) continue;
        auto* entry = dynamic_cast<CItemStackEntry*>(stack[i].get());
        if (!entry || !entry->isMember) continue;
        if (!entry->geometry) throwKPLErrorWithMessage(KPL_ERR_GENERAL, kRendererPrivPlace, __LINE__,
                                                       "Internal Error: Item geometry has no shape");
        divided->addShape(entry->geometry->getShape());
    }
    CItemShapeList fragments;
    divideShape(fragments, divided, stack);
    orderItemShapes(fragments);
    if (m_fragmentListHook) m_fragmentListHook(fragments);

    const double R = double(params.resolution);
    const uint32_t L = params.maxFragmentsPerSquareInch;
    // Fragments per square inch of the item, with 0 for no limit. At 600 pixels per inch, 1200 by
    // 600 pixels are 2 square inches, so 500 fragments give 250 and exceed a limit of 200. The
    // checks above for empty bounds and zero resolution keep the divisors from being zero.
    if (L != 0 && double(fragments.size()) / ((b.height / R) * (b.width / R)) > double(L)) {
        // Such an item is rendered whole instead. This happens before any work is queued, so no
        // fragment results can mix with it.
        item->tooFragmented = true;
        if (m_itemRenderer)
            m_itemRenderer->renderWholeItem(*this, params, node, item, state);
        else
            renderWholeItem(params, node, item, state);
        return;
    }

    // Brings output pixels to 96 units per inch: at 600 the factor is 0.16, and 600 pixels become
    // 96 units.
    shared_ptr<IDOMGroup> result = IDOMGroup::create(m_factory, CTransformMatrix<double>(96.0 / R, 0, 0, 96.0 / R, 0, 0),
                                                     nullptr);
    if (!result) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Set before the first work item is queued, because a pool thread may record its fragment at
    // once.
    item->setResult(result);
    shared_ptr<IThreadPool> threads = passThreadPool();
    // The shared pointer above holds the pool while this one is used. Null means that the
    // fragments run on the calling thread.
    IThreadPool* pool = params.useThreadPool ? threads.get() : nullptr;
    const bool cacheable0 = params.cacheRenderedImages || params.cacheForms;
    const shared_ptr<IDOMColorSpace> pageSpace = cacheable0 && pageGroup ? pageGroup->getColorSpace() : nullptr;
    // Hashed once, when the first fragment is keyed: an item with nothing to
    // render never asks.
    uint64_t pageSpaceHash = 0;
    bool pageSpaceHashed = false;
    int32_t next = 0;
    for (const CItemShape& fragment : fragments) {
        const std::shared_ptr<CDividedShape>& region = fragment.getDividedShape();
        // Empty regions are passed over before a number is given out, so the numbers run on
        // without gaps.
        if (region->isEmpty()) continue;
        if (pageSpace && !pageSpaceHashed) {
            if (!pageSpace->computeHash(pageSpaceHash)) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__);
            pageSpaceHashed = true;
        }
        // Rounding to thousandths removes floating-point noise before floor and ceil. Otherwise a
        // left edge of 97.9999999 would be floored to 97 instead of 98, and the page would grow by
        // a pixel.
        auto thousandth = [](double v) { return std::round(v * 1000.0) / 1000.0; };
        const double gx = thousandth(fragment.bounds.x - 2), gy = thousandth(fragment.bounds.y - 2);
        const double gw = thousandth(fragment.bounds.width + 4), gh = thousandth(fragment.bounds.height + 4);
        const double fx = std::floor(gx), fy = std::floor(gy);
        // Two units are added on each side and the result is widened to whole units: a start of
        // 100 and a width of 50 give 98 and 54.
        const RectTmpl<double> bounds(fx, fy, std::ceil(gx + gw) - fx, std::ceil(gy + gh) - fy);

        shared_ptr<IDOMGroup> group = IDOMGroup::create(m_factory, CTransformMatrix<double>(), nullptr);
        if (!group) fail(KPL_ERR_UNDEFINED, __LINE__);
        bool cacheable = cacheable0;
        uint64_t key = cacheable ? params.hash : 0;
        // The page group's colour space belongs in the key, as each fragment is rendered under
        // that group.
        if (cacheable && pageSpaceHashed) hashLittle64(&pageSpaceHash, 8, key);
        bool flat = false, useMatrix = false;
        CTransformMatrix<double> matrix;
        shared_ptr<CItemGeometry> geometry;
        // Fills the group with what paints in this fragment. The key, the flags, the matrix and
        // the geometry are used below as this call leaves them, and a geometry that is still null
        // is an error.
        buildRenderTree(group, key, cacheable, flat, useMatrix, matrix, geometry, bounds, fragment, stack,
                        shapeResolution);

        // Large fragments of several spans keep only the 32-pixel cells their shape touches.
        if (!flat && bounds.width * bounds.height > double(kCellClipPixels)) {
            shared_ptr<IDOMShape> shape = region->collectShape();
            int32_t spans = 0;
            if (shape) shape->getSpans(spans);
            if (shape && spans >= 2) {
                shared_ptr<IDOMShape> clip;
                // Walks a grid that starts at the bounds' corner; 600 by 400 makes 19 by 13 cells,
                // the last ones reaching past the edge. The clip is the union of the cells that
                // meet the shape.
                for (double cy = 0; cy < bounds.height; cy += kCellSize)
                    for (double cx = 0; cx < bounds.width; cx += kCellSize) {
                        shared_ptr<IDOMShape> cell = IDOMShape::createFromRect(
                            m_factory, shapeResolution,
                            RectTmpl<double>(bounds.x + cx, bounds.y + cy, kCellSize, kCellSize));
                        if (!cell || !cell->intersects(shape)) continue;
                        if (!clip)
                            clip = cell;
                        else
                            clip->unite(cell);
                        // The clip changes the pixels, so the chosen cells go into the key. Their
                        // offsets count from the bounds' corner, so the fragment's position does
                        // not enter the key here.
                        if (cacheable) {
                            hashLittle64(&cx, 8, key);
                            hashLittle64(&cy, 8, key);
                        }
                    }
                if (clip) group->setClip(clip->toPathGeometry(m_factory));
            }
        }
        // Settled before the flags are hashed, so the key describes the form that is asked for.
        useMatrix = useMatrix && params.imageMatrixFragments;
        if (cacheable) {
            const uint8_t flags[2][4] = {{uint8_t(useMatrix ? 1 : 0), 0, 0, 0}, {uint8_t(flat ? 1 : 0), 0, 0, 0}};
            hashLittle64(flags[0], 4, key);
            hashLittle64(flags[1], 4, key);
            // A flat fragment is rendered on the same small page at any size, so its extents stay
            // out of the key, and equal colours of different sizes can share one entry.
            if (!flat) {
                hashLittle64(&bounds.width, 8, key);
                hashLittle64(&bounds.height, 8, key);
            }
        }
        if (!geometry) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CVectorFragmentWorkItem::CArgs args;
        args.item = item;
        // Numbers follow the order set by orderItemShapes, not the order in which pool threads
        // finish, so the item can put its fragments in sequence.
        args.fragmentNumber = next++;
        args.transform = this;
        args.content = group;
        args.pageGroup = pageGroup;
        args.geometry = geometry;
        args.cacheable = cacheable;
        args.hash = key;
        args.flat = flat;
        args.useMatrix = useMatrix;
        args.matrix = useMatrix ? matrix : CTransformMatrix<double>();
        args.tracker = tracker;
        auto work = makeObject<CVectorFragmentWorkItem>(std::move(args), params);
        // Counted before the item can run; otherwise a fast pool thread could signal an item the
        // tracker does not know yet.
        tracker->addItem();
        if (!pool) {
            // Errors do not surface here: run passes them to the tracker, just as on a pool
            // thread, and the loop goes on to the next fragment.
            work->run();
            continue;
        }
        try {
            pool->queueWorkItem(work, true);
        } catch (...) {
            // Counted but never to run: its signal is given here so the pass does not wait for it.
            tracker->itemDone(true, false);
            throw;
        }
    }
}

}  // namespace TulnOrvo
