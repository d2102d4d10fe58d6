// The paints of the raster-operation renderer that are more than one colour:
// images copied with nearest-sample lookup, masked brushes, visual brushes
// painted by the renderer itself, tiling patterns and the glyph masks of Type
// 3 runs rendered by the interpreter.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "domimage.h"
#include "domimagefilters.h"
#include "dompage.h"
#include "dompath.h"
#include "kplimageframe.h"
#include "optionalcontent.h"
#include "roprender.h"
#include "roprenderpriv.h"
#include "transformstate.h"
#include "tulninstance.h"
#include "tulnorvo.h"
#include "tulnrenderpool.h"
#include "type3unpacker.h"

namespace TulnOrvo {

using namespace KPL;
using namespace roprender;

namespace {

// checkBlit gives this text when an image pixel has fewer samples than a buffer pixel, and the
// scaled and swapped copies also give it for a buffer whose component count is neither 1 nor 3.
constexpr const char* kScaledComponents = "Internal Error: Unexpected number of components when blitting a ROP image";
constexpr const char* kComponents = "Unexpected number of components in rop renderer";

// The image-to-brush matrix that maps the viewbox, in image pixels, onto the viewport.
Matrix viewboxMapping(const RectTmpl<double>& box, const RectTmpl<double>& port,
                      const CRopRenderer::CUnpackedImage& image) {
    // The viewbox is in units of 1/96 inch, so sx and sy are image pixels per unit. At 192 dpi sx
    // is 2, and a viewbox 96 units wide spans 192 pixels.
    const double sx = image.xResolution / 96.0, sy = image.yResolution / 96.0;
    // Written as a negated conjunction so that a NaN size is caught along with zero and negative
    // ones before the divisions below.
    if (!(box.width * sx > 0 && port.width > 0 && box.height * sy > 0 && port.height > 0)) return Matrix();
    // kx is viewport units per image pixel. With sx = 2, a viewbox at x 24 of width 96 and a
    // viewport at x 10 of width 48, kx is 48 / 192 = 0.25 and the offset is 10 - 0.25 * 2 * 24 =
    // -2. Pixel 48, the viewbox's left edge, then lands on 0.25 * 48 - 2 = 10.
    const double kx = port.width / (box.width * sx), ky = port.height / (box.height * sy);
    return Matrix(kx, 0, 0, ky, port.x - kx * sx * box.x, port.y - ky * sy * box.y);
}

// The rectangle's pixels under the matrix, cut by the shape.
CRopRenderer::ShapePtr viewportShape(const shared_ptr<ITulnOrvo>& root, const RectTmpl<double>& port,
                                     const Matrix& m, const CRopRenderer::ShapePtr& shape) {
    // At resolution 96 one unit is one pixel, so m must already lead to buffer pixels. The shape
    // is made for this call, which lets intersect cut it without changing the caller's shape.
    shared_ptr<IDOMPathGeometry> g = IDOMPathGeometry::createFromRect(root.get(), port, true, Matrix());
    CRopRenderer::ShapePtr v = CRopRenderer::shapeFromGeometry(root, g, m, 96.0f);
    v->intersect(shape);
    return v;
}

// Row and column values just outside the image repeat its edge; others skip.
bool adjust(int64_t& value, int64_t limit) {
    // With a limit of 10, the value 10 becomes 9, while -2 and 11 are refused. A limit of 0
    // refuses every value.
    if (value == -1) value = 0;
    else if (value == limit) value = limit - 1;
    return value >= 0 && value < limit;
}

// Snapping comes before the cut to an integer: a position that rounding error left a hair under 3
// would otherwise become 2 and repeat the previous sample. The cut is toward zero, so -0.4 gives
// 0.
int64_t snappedTrunc(double v) { return toPixel(CRopRenderer::snapToInteger(v, kSnap)); }

// Takes the leading samples of the image pixel, so extra samples of a wider pixel are left out. It
// relies on checkBlit having refused pixels with fewer samples than the buffer needs.
void copyPixel(uint8_t* to, const uint8_t* from, uint32_t components) {
    if (components == 1) *to = *from;
    else std::memcpy(to, from, components);
}

// Shared entry checks of the copy routines.
void checkBlit(const CRopRenderer::ShapePtr& shape, const CRopRenderer::CUnpackedImage* image,
               const CRopRenderer::CFrameBuffer& frame, const char* componentText, bool anyCount) {
    // This has to come first, because the test below reads image and the copy routines dereference
    // it right after the call.
    if (!shape || !image || !frame.data) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // componentText may be null only together with anyCount, as in the unscaled copy, since the
    // text is then not used.
    if (!anyCount && frame.components != 1 && frame.components != 3) failWith(__LINE__, componentText);
    // A pixel must hold at least the buffer's samples, or its copy would
    // read past the image row.
    if (image->samplesPerPixel < frame.components) failWith(__LINE__, kScaledComponents);
}

bool maskOn(const CRopRenderer::CUnpackedImage& mask, const Matrix& n, int64_t x, int64_t y) {
    // The mask is sampled at pixel centres. At a scale of 0.5, buffer columns 0 and 1 give 0.25
    // and 0.75, both mask column 0, and column 2 gives 1.25, mask column 1.
    const double px = double(x) + 0.5, py = double(y) + 0.5;
    const int64_t u = toPixel(n.xx * px + n.yx * py + n.dx), v = toPixel(n.xy * px + n.yy * py + n.dy);
    // The range is tested before the casts, as a negative or oversized value would wrap into a
    // plausible 32-bit index. Beyond the mask's own edges getPixel answers null, which counts as
    // off.
    if (u < 0 || v < 0 || u > int64_t(UINT32_MAX) || v > int64_t(UINT32_MAX)) return false;
    const uint8_t* p = mask.getPixel(uint32_t(u), uint32_t(v));
    // Only the first sample decides, and any non-zero value is fully on; there is no partial
    // coverage.
    return p && mask.samplesPerPixel > 0 && p[0] != 0;
}

// Callers multiply in 64 bits so that an oversized product is still visible here. 70000 rows of
// 70000 bytes make 4,900,000,000, which in 32 bits would have wrapped to 605,032,704 and given a
// buffer far too small.
uint32_t checkedSize(uint64_t bytes) {
    if (bytes == 0 || bytes > UINT32_MAX) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kExportPlace, __LINE__);
    return uint32_t(bytes);
}

// A temporary buffer that cannot be had is refused as an empty one is.
uint32_t checkedTemporarySize(uint64_t bytes) {
    if (bytes == 0 || bytes > UINT32_MAX) throwKPLError(KPL_ERR_UNDEFINED, "common\\export\\kplbuffer", __LINE__);
    return uint32_t(bytes);
}

// The bounds of a shape with spans as a whole-pixel box, or false.
bool paintBox(const CRopRenderer::ShapePtr& shape, RectTmpl<double>& box, uint32_t& w, uint32_t& h) {
    // Bounds alone do not show that there is something to paint, so the bands are asked too. The
    // sizes are cut to kPixelLimit before they are narrowed, and a width such as 0.5 truncates to
    // 0 and gives false.
    box = shape->getBounds();
    if (!(box.width > 0 && box.height > 0) || !hasSpans(*shape)) return false;
    w = uint32_t(std::min(box.width, kPixelLimit));
    h = uint32_t(std::min(box.height, kPixelLimit));
    return w > 0 && h > 0;
}

}  // namespace

// --- Unpacked images -------------------------------------------------------------

shared_ptr<CRopRenderer::CUnpackedImage> CRopRenderer::CUnpackedImage::create(const CRopRenderer& renderer,
                                                                              shared_ptr<IImageFrame> frame) {
    shared_ptr<CUnpackedImage> image = makeObject<CUnpackedImage>();
    image->unpack(renderer, std::move(frame));
    return image;
}

// Copies the whole frame into pixels as 8-bit samples, so that the copy routines can reach any
// pixel by offset and in any order. The sizes are read after the bit-depth filter, because its
// frame may have another row layout than the one passed in.
void CRopRenderer::CUnpackedImage::unpack(const CRopRenderer& renderer, shared_ptr<IImageFrame> frame) {
    IKPLClassFactory* f = renderer.getRoot().get();
    if (!f || !frame) failExport(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (frame->getBPC() != 8) frame = IDOMImageBitScalerFilter::create(f, 8)->createFrame(f, frame);
    if (!frame) failExport(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    width = frame->getWidth();
    height = frame->getHeight();
    bytesPerRow = frame->getRawBytesPerRow();
    samplesPerPixel = frame->getNumChannels();
    // At 8 bits a sample is one byte, so a row must hold at least samplesPerPixel * width bytes;
    // getPixel depends on this to stay inside its row. Longer rows are accepted, such as 5 pixels
    // of 3 samples in a 16-byte row.
    if (uint64_t(samplesPerPixel) * width > bytesPerRow)
        throwKPLErrorWithMessage(KPL_ERR_GENERAL, kExportPlace, __LINE__, "Unexpected raw bytes per row in image");
    xResolution = float(frame->getXResolution());
    yResolution = float(frame->getYResolution());
    const uint64_t total = uint64_t(height) * bytesPerRow;
    // checkedSize refuses 0, so an image without bytes ends here, with its sizes set and no
    // pixels.
    if (total == 0) return;
    pixels = CKPLBuffer(checkedSize(total));
    for (uint32_t v = 0; v < height; ++v) frame->readScanLine(pixels.data() + size_t(v) * bytesPerRow, bytesPerRow);
}

// Answers null outside the image. The offset is computed in 64 bits and fits the cast because
// unpack limits the buffer to a 32-bit size. With 3 samples and 16-byte rows, pixel (2, 1) starts
// at 2 * 3 + 1 * 16 = 22.
const uint8_t* CRopRenderer::CUnpackedImage::getPixel(uint32_t u, uint32_t v) const {
    if (u >= width || v >= height) return nullptr;
    return pixels.at(uint32_t(uint64_t(u) * samplesPerPixel + uint64_t(v) * bytesPerRow));
}

// --- Copy routines ---------------------------------------------------------------

int CRopRenderer::chooseBlit(const Matrix& n) {
    // n leads from buffer pixels to image pixels, so values near 1 mean one image column per
    // buffer column. The tolerance bounds the drift: at 1.0001 a span of 5000 pixels is half a
    // pixel out at its end, which the unscaled copy ignores by stepping exactly 1.
    const bool unit = n.xx >= 0.9999 && n.xx <= 1.0001 && n.yy >= 0.9999 && n.yy <= 1.0001;
    if (unit && n.xy == 0 && n.yx == 0) return 0;
    // The tests run from the most restricted copy to the most general. A mirrored image, with xx =
    // -1, is not unit and is handled here by a negative step.
    if (n.xy == 0 && n.yx == 0) return 1;
    // This is a quarter turn, with or without scaling: moving along a buffer row moves along an
    // image column.
    if (n.xx == 0 && n.yy == 0) return 2;
    return 3;
}

// Finds one image row and one starting column for each span, then steps both sides by one pixel.
// It accepts any component count, since the pixels are moved unchanged.
void CRopRenderer::blitImageUnscaled(const ShapePtr& shape, const CUnpackedImage* image, const Matrix& n,
                                     CFrameBuffer& frame) {
    checkBlit(shape, image, frame, nullptr, true);
    const uint32_t comps = frame.components;
    const int64_t w = image->width, h = image->height;
    forEachSpan(*shape, frame, [&](uint8_t* p, int64_t x0, int64_t x1, int64_t y) {
        int64_t v = snappedTrunc((double(y) + 0.5) * n.yy + n.dy);
        if (!adjust(v, h)) return;
        const int64_t u0 = snappedTrunc((double(x0) + 0.5) * n.xx + (double(y) + 0.5) * n.yx + n.dx);
        // A span that starts left of the image skips ahead: u0 = -3 at x0 = 10 begins at x = 13 in
        // column 0. Columns do not go through adjust, so unlike the rows they are not repeated at
        // the edge.
        const int64_t column = u0 < 0 ? 0 : u0, start = u0 < 0 ? x0 - u0 : x0;
        // The copy ends with the span or the image row, whichever is first. From x = 13 in column
        // 0 of an image 8 wide, it stops before 21. A column at or past w leaves end at or before
        // start, and nothing is copied.
        const int64_t end = std::min(x1, start + w - column);
        if (end <= start || start >= x1) return;
        uint8_t* to = p + size_t(start - x0) * comps;
        for (int64_t x = start, u = column; x < end; ++x, ++u, to += comps)
            copyPixel(to, image->getPixel(uint32_t(u), uint32_t(v)), comps);
    });
}

void CRopRenderer::blitImageScaled(const ShapePtr& shape, const CUnpackedImage* image, const Matrix& n,
                                   CFrameBuffer& frame) {
    checkBlit(shape, image, frame, kScaledComponents, false);
    const uint32_t comps = frame.components;
    const int64_t w = image->width, h = image->height;
    // The step is snapped so that a ratio meant to be whole, such as 2, does not drift over a long
    // span.
    const double step = snapToInteger(n.xx, kSnap);
    // No skew: a span's columns depend on its ends alone, so the rows of a
    // rectangle share one list (-1 for a column outside the image).
    std::vector<int64_t> columns;
    // These are the ends of the span the list was made for. No real span runs from 0 to -1, so the
    // first one always fills the list.
    int64_t spanStart = 0, spanEnd = -1;
    const bool shared = n.yx == 0;
    forEachSpan(*shape, frame, [&](uint8_t* p, int64_t x0, int64_t x1, int64_t y) {
        int64_t v = snappedTrunc((double(y) + 0.5) * n.yy + n.dy);
        if (!adjust(v, h)) return;
        if (!shared || x0 != spanStart || x1 != spanEnd) {
            const double u0 = snapToInteger((double(x0) + 0.5) * n.xx + (double(y) + 0.5) * n.yx + n.dx, kSnap);
            columns.resize(size_t(x1 - x0));
            // An image 2 wide stretched over 4 pixels has step 0.5 and u0 = 0.25, so the positions
            // 0.25, 0.75, 1.25 and 1.75 give columns 0, 0, 1, 1. Each position is computed from i
            // and not by repeated addition, which would let the error grow.
            for (int64_t i = 0; i < x1 - x0; ++i) {
                int64_t u = toPixel(u0 + double(i) * step);
                columns[size_t(i)] = adjust(u, w) ? u : -1;
            }
            spanStart = x0;
            spanEnd = x1;
        }
        // One bounds-checked lookup serves the whole span. Adding a listed column to it stays
        // inside the row, because adjust admitted only columns below w.
        const uint8_t* row = image->getPixel(0, uint32_t(v));
        if (!row) return;
        const uint32_t spp = image->samplesPerPixel;
        for (int64_t i = 0; i < x1 - x0; ++i, p += comps)
            if (columns[size_t(i)] >= 0) copyPixel(p, row + size_t(columns[size_t(i)]) * spp, comps);
    });
}

// The roles of the axes are exchanged: the image column is fixed for a span and the image row
// advances with x. Hence the column is tested once per span and the row for each pixel.
void CRopRenderer::blitImageSwapped(const ShapePtr& shape, const CUnpackedImage* image, const Matrix& n,
                                    CFrameBuffer& frame) {
    checkBlit(shape, image, frame, kScaledComponents, false);
    const uint32_t comps = frame.components;
    const int64_t w = image->width, h = image->height;
    // n.xy is the number of image rows crossed for each buffer column, and is negative for one of
    // the two turning directions.
    const double step = snapToInteger(n.xy, kSnap);
    forEachSpan(*shape, frame, [&](uint8_t* p, int64_t x0, int64_t x1, int64_t y) {
        int64_t u = snappedTrunc((double(y) + 0.5) * n.yx + n.dx);
        if (!adjust(u, w)) return;
        const double vs = snapToInteger((double(x0) + 0.5) * n.xy + (double(y) + 0.5) * n.yy + n.dy, kSnap);
        for (int64_t i = 0; i < x1 - x0; ++i, p += comps) {
            int64_t v = snappedTrunc(vs + double(i) * step);
            if (adjust(v, h)) copyPixel(p, image->getPixel(uint32_t(u), uint32_t(v)), comps);
        }
    });
}

// Under skew or free rotation both image coordinates change along a span, so both are worked out
// afresh for each pixel.
void CRopRenderer::blitImageTransformed(const ShapePtr& shape, const CUnpackedImage* image, const Matrix& n,
                                        CFrameBuffer& frame) {
    checkBlit(shape, image, frame, kComponents, false);
    const uint32_t comps = frame.components;
    const int64_t w = image->width, h = image->height;
    forEachSpan(*shape, frame, [&](uint8_t* p, int64_t x0, int64_t x1, int64_t y) {
        const double py = double(y) + 0.5;
        for (int64_t x = x0; x < x1; ++x, p += comps) {
            const double px = double(x) + 0.5;
            const int64_t u = snappedTrunc(n.xx * px + n.yx * py + n.dx);
            const int64_t v = snappedTrunc(n.xy * px + n.yy * py + n.dy);
            // There is no edge repeat here: a pixel whose sample falls outside the image keeps
            // what the buffer held. The test also ensures that getPixel does not answer null.
            if (u >= 0 && u < w && v >= 0 && v < h) copyPixel(p, image->getPixel(uint32_t(u), uint32_t(v)), comps);
        }
    });
}

// --- Brushes -----------------------------------------------------------------------

void CRopRenderer::fillImageBrush(const ShapePtr& shape, const shared_ptr<IDOMImageBrush>& brush,
                                  const SpacePtr& space, int32_t intent, const Matrix& matrix, CFrameBuffer& frame) {
    if (!brush || !space || !shape || !frame.data) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    IKPLClassFactory* f = sdk.get();
    // A tiled brush has no single viewport to copy into, so it takes the pattern route through the
    // interpreter.
    if (brush->getTileMode() != 0) {
        fillTilingPatternBrush(shape, brush->getEquivalentTilingBrush(f), space, matrix, frame);
        return;
    }
    // The brush's own transform applies first and the caller's matrix second. The viewport is cut
    // under the same m1 that places the pixels, so the two agree.
    const Matrix m1 = Matrix::product(brush->getBrushTransform(), matrix);
    ShapePtr v = viewportShape(sdk, brush->getViewport(), m1, shape);
    if (isEmptyShape(v)) return;
    shared_ptr<IDOMImage> source = brush->getImage();
    shared_ptr<IImageFrame> imageFrame = source ? source->getImageFrame(f) : nullptr;
    if (!imageFrame) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<IDOMColorSpace> own = imageFrame->getColorSpace();
    // The whole image is converted before it is unpacked, so the copy routines only move bytes. An
    // image already in the target space skips this step.
    if (!own || !own->equals(space, false))
        imageFrame = IDOMImageColorConverterFilter::create(f, space, intent, 0)->createFrame(f, imageFrame);
    shared_ptr<CUnpackedImage> image = CUnpackedImage::create(*this, imageFrame);
    // n first leads from image pixels to the buffer and is then inverted, because the copies walk
    // over buffer pixels and look up a sample for each. Going forward from image pixels would
    // leave holes when the image is enlarged.
    Matrix n = Matrix::product(viewboxMapping(brush->getViewbox(), brush->getViewport(), *image), m1);
    if (!n.invert()) return;  // a singular placement paints nothing
    switch (chooseBlit(n)) {
        case 0: blitImageUnscaled(v, image.get(), n, frame); break;
        case 1: blitImageScaled(v, image.get(), n, frame); break;
        case 2: blitImageSwapped(v, image.get(), n, frame); break;
        default: blitImageTransformed(v, image.get(), n, frame); break;
    }
}

// The mask image is placed as an image brush would be, but its matrix n only decides which pixels
// are on. The colour of those pixels comes from the sub-brush, and the other pixels keep what the
// buffer held.
void CRopRenderer::fillMaskedBrush(const ShapePtr& shape, const shared_ptr<IDOMMaskedBrush>& brush,
                                   const SpacePtr& space, int32_t intent, const Matrix& matrix, CFrameBuffer& frame) {
    if (!shape || !brush || !space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    IKPLClassFactory* f = sdk.get();
    const Matrix m1 = Matrix::product(brush->getBrushTransform(), matrix);
    ShapePtr v = viewportShape(sdk, brush->getViewport(), m1, shape);
    if (isEmptyShape(v)) return;
    shared_ptr<IDOMImage> source = brush->getImage();
    shared_ptr<IImageFrame> maskFrame = source ? source->getImageFrame(f) : nullptr;
    if (!maskFrame) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<CUnpackedImage> mask = CUnpackedImage::create(*this, maskFrame);
    Matrix n = Matrix::product(viewboxMapping(brush->getViewbox(), brush->getViewport(), *mask), m1);
    if (!n.invert()) return;
    shared_ptr<IDOMBrush> sub = brush->getSubBrush();
    if (!sub) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The sub-brush is placed by its own transform and the caller's matrix.
    if (sub->getBrushType() == eDOMSolidColorBrush)
        fillSolidThroughMask(v, *mask, objectCast<IDOMSolidColorBrush>(sub), space, intent, n, frame);
    else
        fillBrushThroughMask(v, *mask, sub, space, intent, matrix, n, frame);
}

// The colour is converted once, before the walk, and each pixel that is on receives the same
// bytes.
void CRopRenderer::fillSolidThroughMask(const ShapePtr& shape, const CUnpackedImage& mask,
                                        const shared_ptr<IDOMSolidColorBrush>& brush, const SpacePtr& space,
                                        int32_t intent, const Matrix& deviceToMask, CFrameBuffer& frame) {
    if (!shape || !brush || !space || !frame.data || space->getNumComponents() != frame.components)
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // bytes holds three samples, so the component count is settled before it is used as a copy
    // length.
    if (frame.components != 1 && frame.components != 3) failWith(__LINE__, kComponents);
    uint8_t bytes[3] = {};
    colourBytes(*this, brush, space, intent, frame, bytes);
    const uint32_t comps = frame.components;
    forEachSpan(*shape, frame, [&](uint8_t* p, int64_t x0, int64_t x1, int64_t y) {
        for (int64_t x = x0; x < x1; ++x, p += comps)
            if (maskOn(mask, deviceToMask, x, y)) std::memcpy(p, bytes, comps);
    });
}

// Paints the sub-brush into a temporary buffer over the shape's whole box, then copies across just
// the pixels that are on. A sub-brush that is itself masked comes back here through fillShape with
// a buffer of its own.
void CRopRenderer::fillBrushThroughMask(const ShapePtr& shape, const CUnpackedImage& mask,
                                        const shared_ptr<IDOMBrush>& brush, const SpacePtr& space, int32_t intent,
                                        const Matrix& matrix, const Matrix& deviceToMask, CFrameBuffer& frame) {
    if (!shape || !brush || !space || !frame.data || space->getNumComponents() != frame.components)
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (frame.components != 1 && frame.components != 3) failWith(__LINE__, kComponents);
    IKPLClassFactory* f = sdk.get();
    RectTmpl<double> box;
    uint32_t bw = 0, bh = 0;
    if (!paintBox(shape, box, bw, bh)) return;
    const uint32_t comps = frame.components;
    CKPLBuffer temp(checkedTemporarySize(uint64_t(bw) * bh * comps), true);
    // bw * comps cannot wrap: the size check above has accepted that product times bh, and bh is
    // at least 1.
    CFrameBuffer under{temp.data(), bw, bh, bw * comps, comps};
    // The sub-brush painted into a buffer of the shape's box, placed as it
    // would be in the frame.
    shared_ptr<IDOMBrush> paint = brush;
    if (shared_ptr<IDOMTransformableBrush> t = objectCast<IDOMTransformableBrush>(brush)) {
        // A clone is moved, since the brush belongs to the document and may be used elsewhere. The
        // shift comes last, so that the box's corner lands on (0, 0) of the temporary buffer.
        shared_ptr<IDOMTransformableBrush> copy = cloneAs<IDOMTransformableBrush>(t, f);
        copy->setBrushTransform(Matrix::product(Matrix::product(t->getBrushTransform(), matrix),
                                                Matrix(1, 0, 0, 1, -box.x, -box.y)));
        paint = copy;
    }
    // The caller's matrix is already part of the clone's transform, so passing it again would
    // place the brush twice.
    fillShape(IDOMShape::createFromRect(f, 96.0f, RectTmpl<double>(0, 0, bw, bh)), paint, space, intent, Matrix(),
              under);
    forEachSpan(*shape, frame, [&](uint8_t* p, int64_t x0, int64_t x1, int64_t y) {
        for (int64_t x = x0; x < x1; ++x, p += comps) {
            if (!maskOn(mask, deviceToMask, x, y)) continue;
            // For a box at (100, 50), 10 pixels wide with 3 components, the stride is 30 and pixel
            // (102, 51) is found at 2 * 3 + 1 * 30 = 36.
            const int64_t offset = (x - int64_t(box.x)) * comps + (y - int64_t(box.y)) * under.stride;
            if (offset < 0 || offset > int64_t(UINT32_MAX)) throwKPLError(KPL_ERR_UNDEFINED, "common\\export\\kplbuffer", __LINE__);
            temp.at(uint32_t(offset) + comps - 1);  // the whole pixel lies inside
            std::memcpy(p, temp.at(uint32_t(offset)), comps);
        }
    });
}

// Paints the visual straight into the frame by walking its nodes with renderNode, so no temporary
// buffer is needed. No intent is passed, because each path or glyph run chooses its own.
void CRopRenderer::fillVisualBrush(const ShapePtr& shape, const shared_ptr<IDOMVisualBrush>& brush,
                                   const SpacePtr& space, const Matrix& matrix, CFrameBuffer& frame) {
    if (!shape || !brush || !space || space->getNumComponents() != frame.components)
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (brush->getTileMode() != 0) {
        fillTilingPatternBrush(shape, brush->getEquivalentTilingBrush(sdk.get()), space, matrix, frame);
        return;
    }
    // The order is viewbox to viewport, then the brush transform, then the caller's matrix. A
    // viewbox from 0 to 10 and a viewport at 100 of width 20 begin with x' = 2x + 100.
    const Matrix m = Matrix::product(
        Matrix::product(Matrix::fromRects(brush->getViewbox(), brush->getViewport()), brush->getBrushTransform()),
        matrix);
    // The clip is the viewbox and not the viewport, because m already contains the mapping between
    // the two; the viewport would be mapped a second time.
    ShapePtr clip = viewportShape(sdk, brush->getViewbox(), m, shape);
    renderNode(brush->getVisual(), frame, space, m, clip);
}

// Builds a page the size of the shape's box with one rectangle filled by the pattern, has it
// rendered, and copies the shape's spans out of the result.
void CRopRenderer::fillTilingPatternBrush(const ShapePtr& shape, const shared_ptr<IDOMTilingPatternBrush>& brush,
                                          const SpacePtr& space, const Matrix& matrix, CFrameBuffer& frame) {
    if (!shape || !brush || !space || !frame.data || space->getNumComponents() != frame.components)
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    IKPLClassFactory* f = sdk.get();
    RectTmpl<double> box;
    uint32_t bw = 0, bh = 0;
    if (!paintBox(shape, box, bw, bh)) return;
    const uint32_t comps = frame.components;
    shared_ptr<IDOMTilingPatternBrush> pattern = cloneAs<IDOMTilingPatternBrush>(brush, f);
    pattern->setBrushTransform(Matrix::product(brush->getBrushTransform(), matrix));
    shared_ptr<IDOMPathNode> path = IDOMPathNode::createFilled(
        f, IDOMPathGeometry::createFromRect(f, box, true, Matrix()), pattern, Matrix(), nullptr, 1.0f, 1, 0);
    // The shift is set on the path, so it moves the rectangle and its pattern together and the
    // tiles keep their place relative to the frame.
    path->setTransform(Matrix(1, 0, 0, 1, -box.x, -box.y));
    shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(f, bw, bh);
    page->appendChild(path);
    CKPLBuffer temp = renderThroughInterpreter(page, space, bw, bh, comps);
    const int64_t stride = int64_t(bw) * comps;
    forEachSpan(*shape, frame, [&](uint8_t* p, int64_t x0, int64_t x1, int64_t y) {
        // For a one-component box at x 8, 4 pixels wide, a span from 9 to 11 in the box's third
        // row starts at 1 + 2 * 4 = 9 and takes 2 bytes. The test below checks the span's end as
        // well as its start.
        const int64_t offset = (x0 - int64_t(box.x)) * comps + (y - int64_t(box.y)) * stride;
        const int64_t bytes = (x1 - x0) * comps;
        if (offset < 0 || offset + bytes > int64_t(temp.size()))
            throwKPLError(KPL_ERR_UNDEFINED, "common\\export\\kplbuffer", __LINE__);
        std::memcpy(p, temp.at(uint32_t(offset)), size_t(bytes));
    });
}

// --- Interpreter renderings --------------------------------------------------------

namespace {

// Runs work on an instance borrowed from the pool; the instance goes back
// whatever the work does, and the work's own error is the one reported.
template <class F>
void withPooledInstance(KPL::TulnPool* pool, const shared_ptr<KPL::ITulnUserToken>& token, F&& work) {
    // Acquired outside the try block: if this throws, there is no instance to give back.
    shared_ptr<CPooledTuln> slot = pool->acquire(token);
    try {
        work(*slot->getInstance());
    } catch (...) {
        try {
            pool->giveBack(slot);
        } catch (...) {
        }
        throw;
    }
    // Kept outside the try block, so that an error from giving back reaches the caller and does
    // not lead to a second attempt.
    pool->giveBack(slot);
}

}  // namespace

// buffer must hold width * height * components bytes, since the rows are written without padding.
// Without a pool or user token there is nothing to render with, and the call fails.
void CRopRenderer::renderPageThroughPool(const shared_ptr<IDOMFixedPage>& page, const SpacePtr& space,
                                         uint8_t* buffer, uint32_t width, uint32_t height, uint32_t components) {
    if (!tulnPool || !userToken) fail(KPL_ERR_UNDEFINED, __LINE__);
    withPooledInstance(tulnPool, userToken, [&](ITulnInstance& instance) {
        instance.renderPageToBuffer(nullptr, page, space, buffer, width * components, components, false, width, height,
                                    false, false, false, nullptr, 1);
    });
}

shared_ptr<IDOMImage> CRopRenderer::renderRecombinedPageThroughPool(const shared_ptr<IDOMFixedPage>& page,
                                                                    const SpacePtr& space, uint32_t resolution) {
    if (!tulnPool || !userToken) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMImage> image;
    withPooledInstance(tulnPool, userToken, [&](ITulnInstance& instance) {
        instance.renderSeparatedPageToImage(nullptr, page, image, space, resolution, 8, false, false, false, false, {},
                                            {}, nullptr, 1);
    });
    return image;
}

// Renders into a new buffer of packed rows. A pageRasteriser, when set, takes precedence and the
// pool is not touched.
CKPLBuffer CRopRenderer::renderThroughInterpreter(const shared_ptr<IDOMFixedPage>& page, const SpacePtr& space,
                                                  uint32_t width, uint32_t height, uint32_t components) {
    CKPLBuffer temp(checkedTemporarySize(uint64_t(width) * height * components));
    if (pageRasteriser)
        pageRasteriser->renderPage(page, space, temp.data(), width, height, components);
    else
        renderPageThroughPool(page, space, temp.data(), width, height, components);
    return temp;
}

// Takes one of two routes. A solid fill is unpacked into ordinary nodes and walked; any other fill
// is painted through a mask made from a black rendering of the glyphs.
void CRopRenderer::renderType3Glyphs(const shared_ptr<IDOMGlyphs>& glyphs, CFrameBuffer& frame,
                                     const SpacePtr& space, const Matrix& matrix, const ShapePtr& clip) {
    if (!glyphs || !space || !clip) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (isClippedOut(glyphs, matrix, clip)) return;
    shared_ptr<IDOMBrush> fill = glyphs->getFill();
    if (!fill) return;
    IKPLClassFactory* f = sdk.get();
    if (fill->getBrushType() == eDOMSolidColorBrush) {
        // The glyph procedures, recoloured, are content like any other.
        shared_ptr<IType3UnpackerTransform> unpacker = IType3UnpackerTransform::create(sdk, nullptr);
        shared_ptr<IDOMNode> unpacked;
        bool changed = false;
        unpacker->transform(unpacked, glyphs, &changed, true, CTransformState());
        if (!unpacked)
            failWith(__LINE__, "Internal Error: Unexpected result from IType3UnpackerTransform - content droppped");
        renderNode(unpacked, frame, space, matrix, clip);
        return;
    }
    // Any other fill is painted through a mask of the outlines drawn in black.
    const Matrix m = Matrix::product(glyphs->getTransform(), matrix);
    ShapePtr c = applyNodeClip(glyphs, m, clip);
    shared_ptr<IDOMGlyphs> copy = cloneAs<IDOMGlyphs>(glyphs, f);
    // The black comes from init. Since any non-zero mask sample is on, a pixel only partly grey at
    // a glyph's edge will be painted in full.
    copy->setFill(blackBrush);
    copy->setTransform(m);
    // Taken after setTransform(m), so the bounds are already in buffer pixels.
    const RectTmpl<double> r = copy->getBounds(true, true);
    const int64_t x0 = floorPixel(r.x), y0 = floorPixel(r.y);
    // Rounds outward to whole pixels: an x of 10.3 and a width of 4.2 give 10 to 15, so 5 columns.
    // An empty box collapses to its corner and is enlarged below.
    const int64_t x1 = r.isEmpty() ? ceilPixel(r.x) : ceilPixel(r.x + r.width);
    const int64_t y1 = r.isEmpty() ? ceilPixel(r.y) : ceilPixel(r.y + r.height);
    RectTmpl<double> q(double(std::min(x0, x1)), double(std::min(y0, y1)), double(std::llabs(x1 - x0)),
                       double(std::llabs(y1 - y0)));
    // Cutting by the clip keeps the rendered page small. Zero or negative sizes that result are
    // also raised to 2 below.
    q.intersect(c->getBounds());
    // The interpreter renders pages of at least 2 x 2 pixels.
    if (q.width < 2) q.width = 2;
    if (q.height < 2) q.height = 2;
    const uint32_t qw = uint32_t(std::min(q.width, kPixelLimit)), qh = uint32_t(std::min(q.height, kPixelLimit));
    // Moves the box's corner to the page origin. For q at (10, 20), the glyph pixel at (12, 25) is
    // drawn at (2, 5).
    shared_ptr<IDOMGroup> group = IDOMGroup::create(f, Matrix(1, 0, 0, 1, -q.x, -q.y), nullptr);
    group->appendChild(copy);
    shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(f, qw, qh);
    page->appendChild(group);
    // One pixel per unit: the glyphs black on the page's white.
    shared_ptr<IDOMImage> rendered = pageRasteriser ? pageRasteriser->renderRecombinedPage(page, grayColorSpace, 96)
                                                    : renderRecombinedPageThroughPool(page, grayColorSpace, 96);
    if (!rendered) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Glyph pixels become non-zero, the background 0.
    shared_ptr<IDOMImage> maskImage = IDOMFilteredImage::createWithFilter(f, rendered, IDOMImageInverterFilter::create(f));
    // Mask pixel (i, j) covers buffer pixel (q.x + i, q.y + j); the fill is
    // placed by its own transform followed by the glyphs' device matrix.
    shared_ptr<IDOMBrush> sub = fill;
    if (shared_ptr<IDOMTransformableBrush> t = objectCast<IDOMTransformableBrush>(fill)) {
        // A clone takes the device matrix, so that the fill can be painted below with the default
        // matrix, like the mask's viewport, which is in buffer pixels already.
        shared_ptr<IDOMTransformableBrush> placed = cloneAs<IDOMTransformableBrush>(t, f);
        placed->setBrushTransform(Matrix::product(t->getBrushTransform(), m));
        sub = placed;
    }
    shared_ptr<IDOMMaskedBrush> masked =
        IDOMMaskedBrush::create(f, maskImage, sub, RectTmpl<double>(0, 0, qw, qh), RectTmpl<double>(q.x, q.y, qw, qh),
                                CDOMBrushMatrix(), 1.0f, {}, nullptr, nullptr);
    ShapePtr area = IDOMShape::createFromRect(f, 96.0f, RectTmpl<double>(q.x, q.y, qw, qh));
    // Raising the size to 2 can take the box past the clip, so the area is cut by c again.
    area->intersect(c);
    int32_t intent = glyphs->getRenderingIntent();
    if (intent == -1) intent = space->getRenderingIntent();
    fillMaskedBrush(area, masked, space, intent, Matrix(), frame);
}

}  // namespace TulnOrvo
