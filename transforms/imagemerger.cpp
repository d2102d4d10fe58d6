// The image merger: runs of image tiles on one pixel grid joined into one image.
#include "imagemerger.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "domderivedimages.h"
#include "domimage.h"
#include "domimagefilters.h"
#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Replaces runs of consecutive sibling paths, each painting an image on the same pixel grid, with
// one path that paints a single raw image. CImageMergerTransform finds the runs: it starts a
// CMergedImage on a child, offers it the following siblings until one is refused, and builds once
// two or more were taken. CMergedImage reduces each path to an image and a position in pixels, so
// joining is plain rectangle arithmetic and the shared matrix is applied again only at the end. A
// record is started once, before anything is added or built; otherwise the call fails.
constexpr const char* kPlace = "transforms\\imagemerger";
// Room for the grid test, and for the equalities of positions that were
// computed through a matrix inverse.
constexpr double kGridTolerance = 0.01;
// A merged image above this many bytes is not attempted (error 6).
constexpr uint64_t kMaxMergedBytes = uint64_t(1) << 34;

// The default argument is evaluated where fail is called, so the reported line is the caller's and
// not this one.
[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }

// An absolute distance in grid pixels, unlike nearlyEqual, whose margin scales with its first
// argument.
bool near(double a, double b) { return std::fabs(a - b) <= kGridTolerance; }

// The whole part of a non-negative area as an unsigned 32-bit value (saturated).
uint32_t wholeArea(double v) {
    // The negated comparison also turns NaN into 0. The truncation matters to add: a growth of 0.6
    // of a pixel, mere noise in the positions, counts as no growth.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return uint32_t(v);
}

}  // namespace

// The record of one run of tiles.
class CMergedImage {
public:
    // The position is kept in grid coordinates and not relative to bounds, because bounds can
    // still grow to the left or upwards. build subtracts the final corner.
    struct CSourceImage {
        shared_ptr<IDOMImage> image;  // as read, filters included
        double x = 0, y = 0;
    };

    CMergedImage(const shared_ptr<ISession>& rootObject, bool masks) : root(rootObject), allowMasks(masks) {
        if (!root) fail(KPL_ERR_BAD_ARGUMENTS);
        factory = root->getClassFactory();
        if (!factory) fail(KPL_ERR_UNDEFINED);
    }

    bool start(const shared_ptr<IDOMNode>& node);
    bool add(const shared_ptr<IDOMNode>& node);
    shared_ptr<IDOMPathNode> build();
    size_t count() const { return tiles.size(); }

    // v and w within a thousandth of v.
    static bool nearlyEqual(double v, double w) { return v - w == 0 || std::fabs(v - w) < std::fabs(v) / 1000; }

private:
    // What readTile learns about one path. a to d say how a step of one pixel moves in the
    // parent's space; rect is in pixels, and its corner may be negative or slightly off a whole
    // number.
    struct CTile {
        shared_ptr<IDOMImage> image;
        shared_ptr<IDOMColorSpace> colorSpace;
        double a = 1, b = 0, c = 0, d = 1;
        RectTmpl<double> rect;
        bool sixteenBit = false;
    };
    bool readTile(const shared_ptr<IDOMNode>& node, CTile& tile) const;

    shared_ptr<ISession> root;
    // A plain pointer obtained from root, which this record holds; it is not released here.
    IKPLClassFactory* factory = nullptr;
    bool allowMasks = false;
    bool started = false;
    bool multiple = false;
    // Set from the first tile, like matrix. Later tiles have to match both and do not alter them.
    shared_ptr<IDOMColorSpace> colorSpace;
    double matrix[6] = {1, 0, 0, 1, 0, 0};
    // The union of the tile rectangles so far, in grid pixels. Its corner becomes the origin of
    // the merged image.
    RectTmpl<double> bounds{0, 0, -1, -1};
    // One tile deeper than 8 bits is enough to set this, and then build writes the whole image
    // with 16-bit samples.
    bool sixteenBit = false;
    std::vector<CSourceImage> tiles;
};

// Decides whether a node can be a tile, without touching the run; on false, tile is left as it
// was. The merged path has one opaque fill, normal blending, no stroke and no clip, so a node that
// relies on anything else is turned down. The cheap property tests come before the image is
// opened.
bool CMergedImage::readTile(const shared_ptr<IDOMNode>& node, CTile& tile) const {
    if (!node || node->getNodeType() != eDOMPathNode) return false;
    const shared_ptr<IDOMPathNode> path = objectCast<IDOMPathNode>(node);
    if (!path || path->getStroke() || path->getOpacityMask()) return false;
    if (path->getOpacity() != 1.0f || path->getBlendMode() != kDOMBlendModeNormal) return false;
    const shared_ptr<IDOMBrush> fill = path->getFill();
    if (!fill || fill->getOpacity() != 1.0f) return false;
    const int32_t type = fill->getBrushType();
    if (type != eDOMImageBrush && type != eDOMMaskedBrush) return false;
    const shared_ptr<IDOMImageBrush> brush = objectCast<IDOMImageBrush>(fill);
    if (!brush || brush->getTileMode() != eDOMTileNone) return false;

    shared_ptr<IDOMImage> source = brush->getImage();
    if (!source) return false;
    CKPLVector<shared_ptr<IDOMImageFilter>> filters;
    if (type == eDOMMaskedBrush) {
        // A stencil: an opaque solid colour painted through a mask.
        if (!allowMasks) return false;
        const shared_ptr<IDOMMaskedBrush> masked = objectCast<IDOMMaskedBrush>(fill);
        const shared_ptr<IDOMBrush> sub = masked ? masked->getSubBrush() : nullptr;
        // A gradient or a pattern has no single colour to hand to the mask expander.
        const shared_ptr<IDOMSolidColorBrush> solid = objectCast<IDOMSolidColorBrush>(sub);
        if (!solid || sub->getBrushType() != eDOMSolidColorBrush || solid->getOpacity() != 1.0f) return false;
        const shared_ptr<IDOMColor> colour = solid->getColor();
        if (!colour || colour->getAlpha() != 1.0f) return false;
        filters.push_back(IDOMImageMaskExpanderFilter::create(factory, colour));
    }
    // Palette indexes from different images could not share one buffer, so the colour space and
    // depth are judged further down on the filtered frame.
    filters.push_back(IDOMImageDeindexerFilter::create(factory));

    // The image must fill its viewport and nothing may cut it.
    RectTmpl<double> r = brush->getViewport();
    if (r.isEmpty()) return false;
    brush->getBrushTransform().transformRect(r);
    // The negated comparisons reject NaN as well, and the sum stops being finite as soon as one of
    // its parts is not.
    if (!(r.width > 0) || !(r.height > 0) || !std::isfinite(r.x + r.y + r.width + r.height)) return false;
    // No geometry means no cut, and a shape that is not a rectangle is refused. r includes the
    // brush transform but not the path's, since the clip and the geometry are compared before the
    // latter is applied. The slack follows the size of the numbers: for r at 300, 200 and 100 by
    // 100 large it is 1e-9 * 700 = 7e-7.
    auto covers = [&](const shared_ptr<IDOMPathGeometry>& g) {
        if (!g) return true;
        RectTmpl<double> box;
        if (!g->getRectangle(box)) return false;
        const double slack = 1e-9 * (std::fabs(r.width) + std::fabs(r.height) + std::fabs(r.x) + std::fabs(r.y));
        return box.x <= r.x + slack && box.y <= r.y + slack && box.x + box.width >= r.x + r.width - slack &&
               box.y + box.height >= r.y + r.height - slack;
    };
    if (!covers(path->getClip()) || !covers(path->getGeometry())) return false;

    shared_ptr<IDOMFilteredImage> image = IDOMFilteredImage::create(factory, source, filters);
    shared_ptr<IImageFrame> frame;
    try {
        // Opened here for its properties, and to learn whether it can be read at all; build opens
        // the image again for the pixels.
        frame = image->getImageFrame(factory);
    } catch (const IKPLError& e) {
        // An image that cannot be read is no tile; it stays as it was.
        if (e.getErrorCode() == KPL_ERR_PANIC || e.getErrorCode() == KPL_ERR_JOB_ABORTED) throw;
        return false;
    }
    if (!frame) return false;
    bool inverted = false;
    // build records a pixel as either painted or unpainted, so the partial transparency of an
    // alpha channel could not be kept.
    if (frame->hasAlpha()) return false;
    if (frame->hasMask(inverted) && !allowMasks) return false;
    const shared_ptr<IDOMColorSpace> space = frame->getColorSpace();
    if (!space) return false;
    const double w = frame->getWidth(), h = frame->getHeight();
    const double rx = frame->getXResolution(), ry = frame->getYResolution();

    // The viewbox (1/96 inch) must be exactly the image's pixels; rounding
    // noise far below a pixel is not a cut.
    const RectTmpl<double>& vb = brush->getViewbox();
    constexpr double eps = 1e-7;
    if (std::floor(vb.x * rx / 96 + eps) != 0 || std::floor(vb.y * ry / 96 + eps) != 0) return false;
    // At a resolution of 300, a viewbox width of 32 gives 32 * 300 / 96 = 100 and fits a frame 100
    // pixels wide. Taking eps off first keeps 100.00000001 from being rounded up to 101.
    if (std::ceil(vb.width * rx / 96 - eps) != w || std::ceil(vb.height * ry / 96 - eps) != h) return false;

    // Pixels to the parent: 1/w by 1/h, the unit square onto the viewport,
    // the brush transform, the path's transform.
    const RectTmpl<double>& vp = brush->getViewport();
    CTransformMatrix<double> m(1 / w, 0, 0, 1 / h, 0, 0);
    m = CTransformMatrix<double>::product(m, CTransformMatrix<double>(vp.width, 0, 0, vp.height, vp.x, vp.y));
    m = CTransformMatrix<double>::product(m, brush->getBrushTransform());
    m = CTransformMatrix<double>::product(m, path->getTransform());
    const double a = m.xx, b = m.xy, c = m.yx, d = m.yy, e = m.dx, f = m.dy;
    const double det = a * d - b * c;
    // A singular matrix has no inverse, so the tile would have no position on the grid.
    if (det == 0 || !std::isfinite(det) || !std::isfinite(e) || !std::isfinite(f)) return false;
    // Solves e = a * x + c * y and f = b * x + d * y, which expresses the translation in pixels.
    // With a = d = 0.5, b = c = 0, e = 30 and f = 10, det is 0.25 and the tile sits at x = 60, y =
    // 20.
    const double x = (d * e - c * f) / det, y = (a * f - b * e) / det;
    if (!std::isfinite(x) || !std::isfinite(y)) return false;

    const uint8_t bpc = frame->getBPC();
    tile.sixteenBit = bpc > 8;
    // A depth of 12 becomes 16 and one of 4 becomes 8, because build accepts only 8 and 16. The
    // frame opened above was made before these filters were appended; the one that build opens has
    // them.
    if (bpc > 8 && bpc != 16) image->appendFilter(IDOMImageBitScalerFilter::create(factory, 16));
    if (bpc < 8) image->appendFilter(IDOMImageBitScalerFilter::create(factory, 8));
    tile.image = image;
    tile.colorSpace = space;
    tile.a = a;
    tile.b = b;
    tile.c = c;
    tile.d = d;
    tile.rect = RectTmpl<double>(x, y, w, h);
    return true;
}

// Takes the first tile, which fixes the grid and the colour space of the run. After false the
// record is still empty and may be started with another node.
bool CMergedImage::start(const shared_ptr<IDOMNode>& node) {
    if (started) fail(KPL_ERR_UNDEFINED);
    CTile tile;
    if (!readTile(node, tile)) return false;
    colorSpace = tile.colorSpace;
    matrix[0] = tile.a;
    matrix[1] = tile.b;
    matrix[2] = tile.c;
    matrix[3] = tile.d;
    // The translation is already held in the position of each tile; build derives a new one from
    // bounds.
    matrix[4] = matrix[5] = 0;
    bounds = tile.rect;
    sixteenBit = tile.sixteenBit;
    tiles.push_back({tile.image, tile.rect.x, tile.rect.y});
    started = true;
    return true;
}

// Takes a further tile if it lies on the grid of the run and is near enough to the area gathered
// so far. Nothing in the record changes before the decision, so after false the run can still be
// built from the tiles it has.
bool CMergedImage::add(const shared_ptr<IDOMNode>& node) {
    if (!started) fail(KPL_ERR_UNDEFINED);
    CTile tile;
    if (!readTile(node, tile)) return false;
    // An entry of 0.24 accepts 0.2402, as the difference of 0.0002 is below 0.00024. An entry of
    // zero accepts only an exact zero, because its margin is zero too.
    if (!nearlyEqual(tile.a, matrix[0]) || !nearlyEqual(tile.b, matrix[1]) || !nearlyEqual(tile.c, matrix[2]) ||
        !nearlyEqual(tile.d, matrix[3]))
        return false;
    if (!tile.colorSpace->isEquivalent(colorSpace, 1, 0)) return false;
    const RectTmpl<double>& t = tile.rect;
    const double dx = std::fabs(bounds.x - t.x), dy = std::fabs(bounds.y - t.y);
    // The offset from the corner of bounds has to be a whole number of pixels: 12.996 is 0.004
    // away from 13 and passes, 12.5 does not.
    if (std::fabs(dx - std::floor(dx + 0.5)) > kGridTolerance || std::fabs(dy - std::floor(dy + 0.5)) > kGridTolerance)
        return false;

    // Widening the tile by a pixel on each side lets neighbours that touch, or that leave a gap of
    // one pixel, count as joined when masks are allowed.
    RectTmpl<double> grown(t.x - 1, t.y - 1, t.width + 2, t.height + 2);
    grown.intersect(bounds);
    bool joins = allowMasks && grown.width >= 0 && grown.height >= 0;
    RectTmpl<double> u = bounds;
    u.unionRect(t);
    if (!joins) {
        // extra is the area that the union adds to bounds. Where it exceeds the tile's own area,
        // the union contains pixels that no tile paints.
        const uint32_t extra = wholeArea(u.width * u.height - bounds.width * bounds.height);
        const uint32_t area = wholeArea(t.width * t.height);
        if (allowMasks) {
            // Holes can be left unpainted through the mask channel, so the limit only restrains
            // waste. Beside bounds of 100 by 100, a tile of 10 by 100 at x = 120 adds 3000 pixels
            // against a limit of 5000 and joins; one of 10 by 10 there adds 3000 against 500 and
            // does not.
            joins = uint64_t(extra) <= uint64_t(area) * 5;
        } else if (extra > area) {
            // Without a mask channel a hole would be painted. Beside bounds of 100 by 100, a tile
            // of 10 by 100 at x = 101 adds 1100 pixels but covers 1000, so it is refused.
            joins = false;
        } else if (extra == 0) {
            // The tile lies within the area already gathered and simply paints over it.
            joins = true;
        } else {
            joins = true;
            const bool sideways = u.x < bounds.x - kGridTolerance ||
                                  u.x + u.width > bounds.x + bounds.width + kGridTolerance;
            const bool upDown = u.y < bounds.y - kGridTolerance ||
                                u.y + u.height > bounds.y + bounds.height + kGridTolerance;
            // Growth sideways needs a tile as high as the whole union, and growth up or down one
            // as wide. Otherwise the union would have an uncovered corner, even where the areas
            // pass the test above.
            if (sideways && !(near(u.height, t.height) && near(u.y, t.y))) joins = false;
            if (upDown && !(near(u.width, t.width) && near(u.x, t.x))) joins = false;
        }
    }
    if (!joins) return false;
    bounds = u;
    tiles.push_back({tile.image, t.x, t.y});
    sixteenBit = sixteenBit || tile.sixteenBit;
    multiple = true;
    return true;
}

// Paints the tiles into one zeroed buffer, writes that into a raw image, and wraps it in a path
// which puts the pixels back where the tiles were. The source nodes are not touched; replacing
// them is left to the caller.
shared_ptr<IDOMPathNode> CMergedImage::build() {
    if (!started || tiles.size() < 2) fail(KPL_ERR_UNDEFINED);
    const double wd = std::ceil(bounds.width), hd = std::ceil(bounds.height);
    if (!(wd >= 1) || !(hd >= 1) || wd > 4294967295.0 || hd > 4294967295.0) fail(KPL_ERR_OUT_OF_MEMORY);
    const uint64_t W = uint64_t(wd), H = uint64_t(hd);
    const uint64_t n = colorSpace->getNumComponents();
    const uint64_t s = n + (allowMasks ? 1 : 0);
    const uint64_t sampleSize = sixteenBit ? 2 : 1;
    const uint64_t p = s * sampleSize;
    // Sizes in 64 bits, checked before anything is allocated.
    if (n == 0 || W > kMaxMergedBytes / p) fail(KPL_ERR_OUT_OF_MEMORY);
    const uint64_t r = W * p;
    if (H > kMaxMergedBytes / r) fail(KPL_ERR_OUT_OF_MEMORY);
    const uint64_t total = H * r;
    if (total > uint64_t(SIZE_MAX)) fail(KPL_ERR_OUT_OF_MEMORY);
    // The zeros are needed: a pixel that no tile reaches keeps a mask sample of 0, which means
    // unpainted.
    std::unique_ptr<uint8_t, void (*)(void*)> buffer(static_cast<uint8_t*>(std::calloc(size_t(total), 1)), std::free);
    if (!buffer) fail(KPL_ERR_OUT_OF_MEMORY);
    uint8_t* const base = buffer.get();
    const uint32_t maxSample = sixteenBit ? 65535u : 255u;

    std::vector<uint8_t> line;
    // Tiles are painted in the order they were added, which is sibling order, so where two overlap
    // the later one wins as it did before merging.
    for (const CSourceImage& tile : tiles) {
        const shared_ptr<IImageFrame> frame = tile.image->getImageFrame(factory);
        if (!frame) fail(KPL_ERR_UNDEFINED);
        // uo is the row and vo the column of the tile in the merged image. Rounding removes the
        // noise that the grid test let through, so an offset of 50.004 becomes 50.
        const double uo = std::floor(tile.y - bounds.y + 0.5), vo = std::floor(tile.x - bounds.x + 0.5);
        if (uo < 0 || vo < 0) fail(KPL_ERR_UNDEFINED);
        if (uo >= double(H) || vo >= double(W)) fail(KPL_ERR_UNDEFINED);
        const uint64_t u = uint64_t(uo), v = uint64_t(vo);
        const bool extra = frame->hasExtraChannel();
        if (extra && !allowMasks) fail(KPL_ERR_UNDEFINED);
        const uint8_t bpc = frame->getBPC();
        const shared_ptr<IDOMColorSpace> space = frame->getColorSpace();
        if ((bpc != 8 && bpc != 16) || (bpc == 16 && !sixteenBit) || !space || space->getNumComponents() != n)
            fail(KPL_ERR_UNDEFINED);
        const uint64_t srcSamples = n + (extra ? 1 : 0);
        const uint64_t srcSampleSize = bpc / 8;
        const uint32_t fw = frame->getWidth(), fh = frame->getHeight();
        const uint64_t need = uint64_t(fw) * srcSamples * srcSampleSize;
        const uint64_t rowBytes = frame->getRawBytesPerRow();
        if (rowBytes < need || rowBytes == 0) fail(KPL_ERR_UNDEFINED);
        // A raw row may be longer than its pixels need, so the buffer has room for all of it.
        line.resize(size_t(rowBytes));
        // A tile never writes past the merged image's rows and columns.
        const uint64_t columns = std::min<uint64_t>(fw, W - v);
        const uint64_t rows = std::min<uint64_t>(fh, H - u);
        auto sampleAt = [&](const uint8_t* px, uint64_t i) -> uint32_t {
            // 16-bit samples are read high byte first and written back in the same order below.
            if (srcSampleSize == 2) return (uint32_t(px[2 * i]) << 8) | px[2 * i + 1];
            // Multiplying by 257 spreads 8 bits over the full 16-bit range: 255 becomes 65535 and
            // 128 becomes 32896.
            return sixteenBit ? uint32_t(px[i]) * 257u : px[i];
        };
        for (uint64_t y = 0; y < rows; ++y) {
            frame->readScanLine(line.data(), rowBytes);
            uint8_t* dst = base + (u + y) * r + v * p;
            const uint8_t* src = line.data();
            for (uint64_t x = 0; x < columns; ++x, src += srcSamples * srcSampleSize, dst += p) {
                // A pixel masked out in its tile is skipped, so whatever an earlier tile painted
                // there stays visible.
                if (extra && sampleAt(src, n) == 0) continue;
                // The step i == n writes the mask sample. It gets the full value for each pixel
                // that arrives here, which also makes a tile without a mask opaque throughout.
                for (uint64_t i = 0; i <= n; ++i) {
                    if (i == n && !allowMasks) break;
                    const uint32_t value = i < n ? sampleAt(src, i) : maxSample;
                    if (sampleSize == 2) {
                        dst[2 * i] = uint8_t(value >> 8);
                        dst[2 * i + 1] = uint8_t(value);
                    } else {
                        dst[i] = uint8_t(value);
                    }
                }
            }
        }
    }

    shared_ptr<IImageFrameWriter> writer;
    // At a resolution of 96 one pixel measures one viewbox unit, so a single rectangle of W by H
    // can serve as viewbox, viewport and geometry.
    const shared_ptr<IDOMRawImage> merged =
        IDOMRawImage::create(root, writer, colorSpace, uint32_t(W), uint32_t(H), uint8_t(sampleSize * 8), 96, 96,
                             allowMasks ? eImageExtraChannelMask : eImageExtraChannelNone, nullptr, nullptr);
    if (!merged || !writer) fail(KPL_ERR_UNDEFINED);
    for (uint64_t y = 0; y < H; ++y) writer->writeScanLine(base + y * r);
    writer->flush();
    writer.reset();
    buffer.reset();

    const RectTmpl<double> area(0, 0, double(W), double(H));
    const shared_ptr<IDOMImageBrush> brush =
        IDOMImageBrush::create(factory, merged, area, area, CDOMBrushMatrix(), 1.0f, eDOMTileNone, {}, nullptr, nullptr);
    const shared_ptr<IDOMPathGeometry> geometry =
        IDOMPathGeometry::createFromRect(factory, area, true, CTransformMatrix<double>());
    const double a = matrix[0], b = matrix[1], c = matrix[2], d = matrix[3];
    // Turns the corner of bounds back into a translation, the reverse of the step in readTile:
    // with a = d = 0.5 and b = c = 0, a corner at 60, 20 gives 30, 10.
    const CTransformMatrix<double> place(a, b, c, d, a * bounds.x + c * bounds.y, b * bounds.x + d * bounds.y);
    return IDOMPathNode::createFilled(factory, geometry, brush, place, nullptr, 1.0f, kDOMBlendModeNormal, 0);
}

namespace {

class CImageMergerTransform : public CTransformCommon<IImageMergerTransform> {
    using Base = CTransformCommon<IImageMergerTransform>;

public:
    void setUp(const shared_ptr<ITulnOrvo>& sdk, const shared_ptr<IAbort>& abort) {
        if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
        Base::init(shared_ptr<ISession>(sdk.get()), abort);
        stateInCacheKey = false;
        dependsOnClip = dependsOnGroupColorSpace = dependsOnRenderingIntent = dependsOnScale = false;
        dependsOnTranslation = dependsOnBrushUsage = dependsOnEdgeMode = dependsOnUncolouredPattern = false;
        optionsChanged();
    }

    void setMergeMaskedImages(bool on) override {
        if (!initialised) fail(KPL_ERR_PANIC);
        if (mergeMaskedImages == on) return;
        mergeMaskedImages = on;
        optionsChanged();
    }

    // Merges among the direct children first and then walks what remains. The node is edited in
    // place and handed back as out, and changed may be null.
    void transform(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMNode>& node, bool* changed, bool walkChildren,
                   const CTransformState& parentState) override {
        bool ignored = false;
        if (!changed) changed = &ignored;
        if (!initialised) fail(KPL_ERR_PANIC);
        poll(kPlace);
        if (!node) fail(KPL_ERR_BAD_ARGUMENTS);
        *changed = false;

        // The knockout flag of the enclosing calls, handed down through the
        // state's extra pointer; only words of this transform's own calls are read.
        bool knockout = parentState.extra && liveWords.count(parentState.extra) &&
                        *static_cast<const bool*>(parentState.extra);
        if (node->getNodeType() == eDOMTransparencyGroupNode) {
            const shared_ptr<IDOMTransparencyGroup> group = objectCast<IDOMTransparencyGroup>(node);
            if (group && group->isKnockout()) knockout = true;
        }
        CTransformState state = parentState;
        state.extra = &knockout;
        // Registers the address of the local flag for the length of this call. The destructor
        // removes it even when an exception passes through, so a stale stack address is not
        // mistaken for a flag later.
        struct CLive {
            std::set<const void*>& words;
            const void* word;
            CLive(std::set<const void*>& w, const void* p) : words(w), word(p) { words.insert(p); }
            ~CLive() { words.erase(word); }
        } live(liveWords, &knockout);

        const shared_ptr<IDOMNode> firstChild = node->getFirstChild();
        // With fewer than two children there is nothing to merge, so the node takes the ordinary
        // walk.
        if (!firstChild || !firstChild->getNextSibling()) {
            Base::transform(out, node, changed, walkChildren, state);
            return;
        }

        CWalkLevel level(walkDepth);
        shared_ptr<IDOMNode> current = firstChild;
        while (current) {
            poll(kPlace);
            // Under a knockout group, at whatever depth, runs are collected without masks, which
            // bars stencils and tiles that would leave holes.
            CMergedImage run(session, mergeMaskedImages && !knockout);
            shared_ptr<IDOMNode> next = current->getNextSibling();
            // A last sibling has no partner left, so its image need not be opened.
            if (!next) break;
            if (!run.start(current)) {
                current = std::move(next);
                continue;
            }
            std::vector<shared_ptr<IDOMNode>> members{current};
            current = std::move(next);
            // The refused node stays in current and is tried as the start of the next run.
            while (current && run.add(current)) {
                members.push_back(current);
                current = current->getNextSibling();
            }
            if (run.count() < 2) continue;
            *changed = true;
            // The image is built before the tree is edited, so a failure in build leaves these
            // members in place. current is already past the run, and removing the members does not
            // disturb the loop.
            const shared_ptr<IDOMPathNode> merged = run.build();
            node->replaceChild(members[0], merged);
            for (size_t i = 1; i < members.size(); ++i) node->extractChild(members[i]);
        }
        if (walkChildren) {
            bool childrenChanged = false;
            transformChildren(node, &childrenChanged, state);
            *changed = *changed || childrenChanged;
        }
        out = node;
    }

private:
    void optionsChanged() {
        uint64_t h = 0;
        // The setting is hashed after the name, so the transform has a different identity with
        // masks on and off. 21 is the length of the name without its terminating zero.
        hashData64("IImageMergerTransform", 21, &h);
        const uint8_t b = mergeMaskedImages ? 1 : 0;
        hashData64(&b, 1, &h);
        identitySeed = h;
        updateIdentityHash();
    }

    bool mergeMaskedImages = true;
    std::set<const void*> liveWords;
};

}  // namespace

shared_ptr<IImageMergerTransform> IImageMergerTransform::create(const shared_ptr<ITulnOrvo>& sdk,
                                                                const shared_ptr<IAbort>& abort) {
    shared_ptr<CImageMergerTransform> t = makeObject<CImageMergerTransform>();
    t->setUp(sdk, abort);
    return t;
}

}  // namespace TulnOrvo
