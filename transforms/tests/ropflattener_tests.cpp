// The ROP flattener and its gray scanner on pages built here with the marks
// the PCL inputs write: result images against the raster operations worked
// out bit by bit in the test, masks, the bookkeeping of earlier results,
// the backdrop's extent, the grid, clips, refusals and hostile sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "domcolor.h"
#include "domclassids.h"
#include "domcolorspace.h"
#include "domform.h"
#include "domgroup.h"
#include "domimage.h"
#include "kplimageframe.h"
#include "ropflattener-priv.h"
#include "transformtest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;
using Matrix = CTransformMatrix<double>;
using Rows = std::vector<std::vector<uint8_t>>;

// Bit b of the result is bit (p * 4 + s * 2 + d) of the code, p, s and d
// being bit b of the operands.
uint8_t rop3(uint8_t code, uint8_t p, uint8_t s, uint8_t d) {
    // The test's own reference for the raster operation: the eight bit positions are worked out
    // one at a time, with no table or shortcut shared with the flattener.
    uint8_t out = 0;
    for (int b = 0; b < 8; ++b) {
        // With p = 1, s = 0 and d = 1 the index is 5, and bit 5 of 0xB8 (binary 10111000) is 1.
        const int index = ((p >> b) & 1) * 4 + ((s >> b) & 1) * 2 + ((d >> b) & 1);
        // For 0x66 the indices 1 and 2 hold ones and 3 holds a zero, which is source XOR
        // destination.
        out |= uint8_t(((code >> index) & 1) << b);
    }
    return out;
}

uint8_t byteOf(float v) { return uint8_t(int(v * 255.0 + 0.5) & 0xFF); }

shared_ptr<IDOMColorSpace> graySpace() { return IDOMColorSpaceDeviceGray::create(f()); }

// A gray brush in the device gray space, fully opaque; such fills keep a page free of colour for
// the scanner.
shared_ptr<IDOMBrush> gray(float v) {
    return IDOMSolidColorBrush::create(f(), IDOMColor::createWith1Component(f(), graySpace(), 1.0, v), 1.0f);
}

// The rectangle is in the coordinates of the parent the node is put into, as the path's own matrix
// is the identity.
shared_ptr<IDOMPathNode> fillRect(const shared_ptr<IDOMBrush>& fill, double x, double y, double w, double h) {
    return IDOMPathNode::createFilled(f(), rect(x, y, w, h), fill, Matrix(), nullptr, 1.0f, 0, 0);
}

// Rows hold bytes, not pixels: nine bytes in an RGB space make an image three pixels wide. The
// first row sets the width, so there must be at least one row and the others need the same length.
shared_ptr<IDOMImage> rawImage(const shared_ptr<IDOMColorSpace>& space, const Rows& rows) {
    const uint32_t n = space->getNumComponents();
    shared_ptr<IImageFrameWriter> writer;
    // Creating the image also hands out its writer. The pixels follow row by row from the top, and
    // the flush ends the writing before the image is used.
    shared_ptr<IDOMImage> img =
        IDOMRawImage::create(shared_ptr<ISession>(root().get()), writer, space, uint32_t(rows[0].size() / n),
                             uint32_t(rows.size()), 8, 96, 96, 0, nullptr, nullptr);
    for (const auto& row : rows) writer->writeScanLine(row.data());
    writer->flush();
    return img;
}

// A path covering (x, y, w, h) painted with the image pixel for pixel at 96 dpi.
shared_ptr<IDOMPathNode> imageRect(const shared_ptr<IDOMColorSpace>& space, const Rows& rows, double x, double y) {
    // Width and height in pixels serve as the size in page units too, so at 96 dpi each pixel of
    // the image falls on one pixel of the result.
    const double w = double(rows[0].size() / space->getNumComponents()), h = double(rows.size());
    shared_ptr<IDOMBrush> brush = IDOMImageBrush::create(f(), rawImage(space, rows), RectTmpl<double>(0, 0, -1, -1),
                                                         RectTmpl<double>(x, y, w, h), Matrix(), 1.0f, 0, {}, nullptr,
                                                         nullptr);
    return fillRect(brush, x, y, w, h);
}

// Builds what the flattener looks for: a plain group carrying the operation code, with its
// operands marked by properties on the children. Either operand may be null, and the nodes passed
// in are changed by the marks.
shared_ptr<IDOMGroup> ropGroup(int32_t code, const shared_ptr<IDOMNode>& source, const shared_ptr<IDOMNode>& paint,
                               bool sourceTransparent = false, bool paintTransparent = false,
                               const Matrix& m = Matrix()) {
    shared_ptr<IDOMGroup> g = IDOMGroup::create(f(), m, nullptr);
    // The code is stored as a number; a group whose property holds a bool is treated as ordinary
    // content.
    g->setProperty(DOMNames::RopGroup, PValue(code));
    if (sourceTransparent) g->setProperty(DOMNames::SourceTransparent, PValue(true));
    if (paintTransparent) g->setProperty(DOMNames::PaintTransparent, PValue(true));
    if (paint) {
        // The paint goes in before the source. The flattener finds both by their marks.
        paint->setProperty(DOMNames::RopPaint, PValue(true));
        g->appendChild(paint);
    }
    if (source) {
        source->setProperty(DOMNames::RopSource, PValue(true));
        g->appendChild(source);
    }
    return g;
}

// Returns the concrete class and not the interface, because the tests read its statistics and call
// its inner steps. At the default of 96 dpi page units equal pixels.
shared_ptr<CRopFlattenerTransform> flattener(uint32_t dpi = 96, const shared_ptr<IAbort>& abort = nullptr) {
    shared_ptr<IRopFlattenerTransform> t = IRopFlattenerTransform::create(root(), abort);
    t->setResolution(dpi);
    return objectCast<CRopFlattenerTransform>(std::move(t));
}

CWalked flatten(CRopFlattenerTransform& t, const shared_ptr<IDOMFixedPage>& p) { return walk(t, p); }

// Every row of an image's first frame as stored.
Rows readRows(const shared_ptr<IDOMImage>& image) {
    shared_ptr<IImageFrame> frame = image->getImageFrame(f());
    // Rows are sized by the raw bytes per row, so a one-bit mask comes back packed and has to be
    // read through maskBit.
    Rows rows(frame->getHeight(), std::vector<uint8_t>(frame->getRawBytesPerRow()));
    for (auto& row : rows) frame->readScanLine(row.data(), row.size());
    return rows;
}

// The leftmost pixel is the highest bit: x = 0 is bit 7 of byte 0 and x = 9 is bit 6 of byte 1.
bool maskBit(const Rows& mask, uint32_t x, uint32_t y) { return (mask[y][x / 8] >> (7 - x % 8)) & 1; }

// The image and mask of a result path (a mask only for a masked brush).
struct CResultPaint {
    shared_ptr<IDOMImage> image;
    shared_ptr<IDOMImage> mask;
    RectTmpl<double> viewport;
};
// A node that is not a path, such as an empty group, yields null images. Tests therefore assert on
// the image before they read its rows.
CResultPaint paintOf(const shared_ptr<IDOMNode>& node) {
    CResultPaint r;
    shared_ptr<IDOMPathNode> path = objectCast<IDOMPathNode>(node);
    if (!path) return r;
    // Results may paint through the fill or the stroke; the fill is taken first.
    shared_ptr<IDOMBrush> brush = path->getFill() ? path->getFill() : path->getStroke();
    if (shared_ptr<IDOMMaskedBrush> masked = objectCast<IDOMMaskedBrush>(brush)) {
        // For a masked result the brush's own image is the mask, and the colours come from the
        // sub-brush, which is unwrapped here for the test below.
        r.mask = masked->getImage();
        r.viewport = masked->getViewport();
        brush = masked->getSubBrush();
    }
    if (shared_ptr<IDOMImageBrush> ib = objectCast<IDOMImageBrush>(brush)) {
        r.image = ib->getImage();
        // With a mask present the viewport of the masked brush is kept, not overwritten by the
        // sub-brush's.
        if (!r.mask) r.viewport = ib->getViewport();
    }
    return r;
}

// What the flattener leaves in place of a group that paints nothing: a plain group without
// children, clip or transform. The exact node type is checked so that a transparency group does
// not count as one.
bool isEmptyGroup(const shared_ptr<IDOMNode>& node) {
    shared_ptr<IDOMGroup> g = objectCast<IDOMGroup>(node);
    return g && node->getNodeType() == eDOMGroupNode && !node->hasChildren() && !g->getClip() &&
           g->getTransform().isIdentity();
}

// Null is allowed and counts as no result, so a failed lookup can be passed straight in.
bool isResult(const shared_ptr<IDOMNode>& node) {
    PValue v;
    return node && node->getProperty("RopResult", v) && v.getBool();
}

// --- Operands of the table: an 8 x 4 source and pattern over a destination ----

const Rows kSource = {{0, 255, 17, 255, 200, 90, 255, 3},
                      {255, 255, 128, 64, 32, 255, 1, 250},
                      {10, 20, 30, 40, 50, 60, 70, 80},
                      {255, 0, 255, 0, 255, 0, 255, 0}};
// Together with kSource this covers the four combinations of white and non-white that the
// transparency switches tell apart. In the top row x = 0 has a white pattern alone, x = 1 both
// white, x = 2 neither and x = 3 a white source alone.
const Rows kPattern = {{255, 255, 0, 40, 255, 160, 255, 255},
                       {7, 255, 255, 99, 255, 0, 255, 12},
                       {255, 1, 2, 255, 4, 255, 6, 255},
                       {33, 255, 66, 255, 99, 255, 132, 255}};
// The destination: a path of gray 0.2 over the left half of the source's area, the page white elsewhere.
constexpr double kX = 10, kY = 6;
// Gives the byte 51 (binary 00110011), a mix of ones and zeros, so that AND, OR and XOR differ
// from a plain copy.
constexpr float kDestination = 0.2f;

// x counts from the left edge of the operands, not of the page. Columns 0 to 3 have the gray path
// beneath them and 4 to 7 the white page.
uint8_t destinationAt(uint32_t x) { return x < 4 ? byteOf(kDestination) : 255; }

// One operation with the work it is expected to cost. The counts matter as much as the pixels,
// since an operand that cannot change the result is not rendered.
struct CRopCase {
    const char* name;
    int32_t code;
    bool sourceTransparent;
    bool paintTransparent;
    uint32_t patterns, sources, destinations;  // operands rendered or copied
    bool masked;
};

class RopResults : public ::testing::TestWithParam<CRopCase> {};

// Runs one code over the 8 by 4 tables, then compares each byte with rop3 and each mask bit with
// the transparency rules. The statistics show which operands were read to get there.
TEST_P(RopResults, EqualTheOperationOverTheOperandsByteForByte) {
    const CRopCase& c = GetParam();
    // The gray path comes before the group because the destination is what the page painted
    // earlier. Both operands lie exactly on the same 8 by 4 area.
    shared_ptr<IDOMFixedPage> p =
        page({fillRect(gray(kDestination), kX, kY, 4, 4),
              ropGroup(c.code, imageRect(graySpace(), kSource, kX, kY), imageRect(graySpace(), kPattern, kX, kY),
                       c.sourceTransparent, c.paintTransparent)},
             40, 30);
    shared_ptr<CRopFlattenerTransform> t = flattener();
    CWalked w = flatten(*t, p);
    ASSERT_TRUE(w.changed);
    // The page is edited in place and returned, not replaced by a copy.
    ASSERT_EQ(w.result.get(), static_cast<IDOMNode*>(p.get()));
    const auto& stats = t->getStatistics();
    EXPECT_EQ(stats.patternsRendered, c.patterns);
    EXPECT_EQ(stats.sourcesRendered, c.sources);
    EXPECT_EQ(stats.destinationsCopied, c.destinations);
    EXPECT_FALSE(stats.colour);
    // The destination is read from a backdrop of the group's area alone.
    EXPECT_EQ(stats.backdropPixels, c.destinations ? uint64_t(8 * 4) : 0u);

    std::vector<shared_ptr<IDOMNode>> children = kids(p);
    // The group gives way to one result node at the same position, so the indices of the siblings
    // stay as they were.
    ASSERT_EQ(children.size(), 2u);
    const shared_ptr<IDOMNode>& result = children[1];
    ASSERT_TRUE(isResult(result));
    CResultPaint paint = paintOf(result);
    ASSERT_TRUE(paint.image);
    EXPECT_EQ(paint.viewport, RectTmpl<double>(kX, kY, 8, 4));
    const Rows image = readRows(paint.image);
    ASSERT_EQ(image.size(), 4u);
    ASSERT_EQ(image[0].size(), 8u);
    // Worked out from the operand tables as a check on the case table: a mask is expected exactly
    // when some pixel is clear.
    bool anyClear = false;
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            const uint8_t ps = kPattern[y][x], ss = kSource[y][x];
            EXPECT_EQ(image[y][x], rop3(uint8_t(c.code), ps, ss, destinationAt(x))) << "(" << x << ", " << y << ")";
            // White paint counts only if the source was rendered, hence the factor c.sources.
            // PatternCopyPaintTransparent has a white pattern and the switch on, yet no source is
            // read and no mask made.
            anyClear |= (c.sourceTransparent && ss == 255) || (c.paintTransparent && c.sources && ps == 255 && ss != 255);
        }
    ASSERT_EQ(bool(paint.mask), c.masked);
    ASSERT_EQ(anyClear, c.masked);
    if (!paint.mask) return;
    // A set mask bit means that the pixel is painted. The masked cases all read their source, so
    // c.sources is not needed in the rule below.
    const Rows mask = readRows(paint.mask);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            const uint8_t ps = kPattern[y][x], ss = kSource[y][x];
            // White source pixels are clear whatever the pattern; white pattern pixels only over a non-white source.
            const bool clear = (c.sourceTransparent && ss == 255) || (c.paintTransparent && ps == 255 && ss != 255);
            EXPECT_EQ(maskBit(mask, x, y), !clear) << "(" << x << ", " << y << ")";
        }
}

// An operand is read if the code depends on it: 0xAA follows d alone, 0x5A is p XOR d, and 0x00
// reads nothing. Transparency adds reads of its own. 0xF0 is a pattern copy but needs the source
// to find its white pixels, and 0xCC with both switches needs the pattern for the same reason.
INSTANTIATE_TEST_SUITE_P(
    Codes, RopResults,
    ::testing::Values(CRopCase{"SourceCopy", 0xCC, false, false, 0, 1, 0, false},
                      CRopCase{"Destination", 0xAA, false, false, 0, 0, 1, false},
                      CRopCase{"SourceAndDestination", 0x88, false, false, 0, 1, 1, false},
                      CRopCase{"SourceXorDestination", 0x66, false, false, 0, 1, 1, false},
                      CRopCase{"AllThree", 0xB8, false, false, 1, 1, 1, false},
                      CRopCase{"PatternXorDestination", 0x5A, false, false, 1, 0, 1, false},
                      CRopCase{"Blackness", 0x00, false, false, 0, 0, 0, false},
                      CRopCase{"PatternCopySourceTransparent", 0xF0, true, false, 1, 1, 0, true},
                      // Paint transparency clears only over a source that is read.
                      CRopCase{"PatternCopyPaintTransparent", 0xF0, false, true, 1, 0, 0, false},
                      CRopCase{"PatternXorSourcePaintTransparent", 0x3C, false, true, 1, 1, 0, true},
                      CRopCase{"SourceCopyBothTransparent", 0xCC, true, true, 1, 1, 0, true},
                      CRopCase{"MergePaintTransparent", 0xEE, false, true, 1, 1, 1, true}),
    [](const ::testing::TestParamInfo<CRopCase>& info) { return std::string(info.param.name); });

TEST(RopFlattener, AColourPageIsFlattenedInRgbAndAGrayOneInGray) {
    // Nine bytes a row are three RGB pixels, so the source covers 3 by 2 page units.
    const Rows rgbSource = {{0, 0, 0, 255, 255, 255, 10, 200, 30}, {90, 80, 70, 1, 2, 3, 255, 0, 255}};
    struct CCase {
        const char* name;
        shared_ptr<IDOMBrush> destination;
        bool colour;
    } cases[] = {
        {"GrayOnly", gray(0.2f), false},
        {"RgbBlack", IDOMSolidColorBrush::create(f(), colour({0, 0, 0}), 1.0f), false},
        {"RgbWhite", IDOMSolidColorBrush::create(f(), colour({1, 1, 1}), 1.0f), false},
        {"RgbColour", IDOMSolidColorBrush::create(f(), colour({0.2f, 0.4f, 0.6f}), 1.0f), true},
    };
    // Black and white in an RGB space do not make the page a colour page; the result stays gray
    // and one byte per pixel. The last row has a real colour and forces RGB.
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMNode> source = c.colour ? shared_ptr<IDOMNode>(imageRect(rgb(), rgbSource, 2, 2))
                                               : shared_ptr<IDOMNode>(imageRect(graySpace(), {{0, 9, 255}, {1, 2, 3}}, 2, 2));
        // 0x66 reads the destination, so the brush under test also takes part in the backdrop and
        // not just in the scan.
        shared_ptr<IDOMFixedPage> p = page({fillRect(c.destination, 0, 0, 20, 20), ropGroup(0x66, source, nullptr)}, 20, 20);
        shared_ptr<CRopFlattenerTransform> t = flattener();
        flatten(*t, p);
        EXPECT_EQ(t->getStatistics().colour, c.colour);
        CResultPaint paint = paintOf(kids(p)[1]);
        ASSERT_TRUE(paint.image);
        shared_ptr<IImageFrame> frame = paint.image->getImageFrame(f());
        EXPECT_EQ(frame->getColorSpace()->getColorSpaceType(),
                  c.colour ? eDOMColorSpaceDeviceRGB : eDOMColorSpaceDeviceGray);
        // For the gray cases the colour space is the point; the bytes of such results are covered
        // by the table test.
        if (!c.colour) continue;
        // Source XOR destination, component by component.
        const uint8_t d[3] = {byteOf(0.2f), byteOf(0.4f), byteOf(0.6f)};
        // The destination is (51, 102, 153). The black first pixel of the source gives those bytes
        // back, and the white second one gives (204, 153, 102).
        const Rows image = readRows(paint.image);
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(image[y][i], uint8_t(rgbSource[y][i] ^ d[i % 3]));
    }
}

// --- The walk's edge cases ----------------------------------------------------------------

TEST(RopFlattener, APageWithoutRopGroupsIsReturnedUnchanged) {
    // Plain content with one group that carries the property but with a bool in it.
    shared_ptr<IDOMPathNode> a = fillRect(gray(0.5f), 0, 0, 5, 5);
    shared_ptr<IDOMGroup> g = group({fillRect(gray(0.1f), 1, 1, 2, 2)});
    // A group marked with a value other than a number is no operation.
    g->setProperty(DOMNames::RopGroup, PValue(true));
    shared_ptr<IDOMFixedPage> p = page({a, g}, 20, 20);
    shared_ptr<CRopFlattenerTransform> t = flattener();
    CWalked w = flatten(*t, p);
    EXPECT_FALSE(w.changed);
    EXPECT_EQ(w.result.get(), static_cast<IDOMNode*>(p.get()));
    // The same node pointers in the same order: nothing was copied or put back.
    EXPECT_EQ(kids(p), (std::vector<shared_ptr<IDOMNode>>{a, g}));
    EXPECT_EQ(t->getStatistics().groups, 0u);
    // With no operation on the page the grid is not even set up.
    EXPECT_EQ(t->getStatistics().gridColumns, 0u);
}

// The scan and the walk take the same groups for operations: a group marked
// with another kind of value is content, painted into the backdrop of a
// later group that reads the destination, and left in its place.
TEST(RopFlattener, AGroupMarkedWithAnotherKindOfValueIsContentForTheWalkToo) {
    // A 2 by 2 square of dark gray at (1, 1), small enough to leave a white rim inside the area
    // read below.
    shared_ptr<IDOMGroup> g = group({fillRect(gray(0.1f), 1, 1, 2, 2)});
    g->setProperty(DOMNames::RopGroup, PValue(true));
    // 0xAA returns the destination, so the result image is the backdrop itself and the source
    // gives no more than the area to read. Many tests below use this to look into the backdrop.
    shared_ptr<IDOMFixedPage> p = page({g, ropGroup(0xAA, fillRect(gray(0.5f), 0, 0, 4, 4), nullptr)}, 20, 20);
    shared_ptr<CRopFlattenerTransform> t = flattener();
    EXPECT_TRUE(flatten(*t, p).changed);
    EXPECT_EQ(t->getStatistics().groups, 1u);
    ASSERT_EQ(kids(p).size(), 2u);
    EXPECT_EQ(kids(p)[0].get(), static_cast<IDOMNode*>(g.get()));
    ASSERT_TRUE(isResult(kids(p)[1]));
    const Rows rows = readRows(paintOf(kids(p)[1]).image);
    ASSERT_EQ(rows.size(), 4u);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x)
            EXPECT_EQ(rows[y][x], x >= 1 && x < 3 && y >= 1 && y < 3 ? byteOf(0.1f) : 255) << x << "," << y;
}

// 0xCC and 0x33 do not depend on d, so no backdrop is allocated and the fills before and between
// the groups are not rendered, even though they lie underneath.
TEST(RopFlattener, GroupsThatNeverReadTheDestinationGetNoBackdrop) {
    shared_ptr<IDOMFixedPage> p =
        page({fillRect(gray(0.3f), 0, 0, 20, 20), ropGroup(0xCC, fillRect(gray(0.5f), 2, 2, 4, 4), nullptr),
              fillRect(gray(0.7f), 0, 0, 3, 3), ropGroup(0x33, fillRect(gray(0.5f), 8, 8, 4, 4), nullptr)},
             20, 20);
    shared_ptr<CRopFlattenerTransform> t = flattener();
    EXPECT_TRUE(flatten(*t, p).changed);
    EXPECT_EQ(t->getStatistics().groups, 2u);
    EXPECT_EQ(t->getStatistics().backdropPixels, 0u);
    EXPECT_EQ(t->getStatistics().backdropRenders, 0u);
    // Solid gray 0.5 is the byte 128 in every pixel, and 0x33 inverts the source.
    const Rows first = readRows(paintOf(kids(p)[1]).image), second = readRows(paintOf(kids(p)[3]).image);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x) {
            EXPECT_EQ(first[y][x], 128);
            // Inverting the bits of a byte is 255 minus its value, so 128 becomes 127.
            EXPECT_EQ(second[y][x], 127);
        }
}

// 0xF0 depends on the pattern alone. With no pixel to clear, the paint node can stand in for the
// group as it is, without being turned into an image.
TEST(RopFlattener, PatternCopyWithoutTransparencyHandsOverThePaintChild) {
    shared_ptr<IDOMPathNode> paint = fillRect(gray(0.4f), 1, 1, 6, 6);
    shared_ptr<IDOMFixedPage> p = page({ropGroup(0xF0, fillRect(gray(0.9f), 1, 1, 6, 6), paint)}, 20, 20);
    shared_ptr<CRopFlattenerTransform> t = flattener();
    EXPECT_TRUE(flatten(*t, p).changed);
    // The vector compares pointers, so it is the very paint node that was passed in, now a child
    // of the page.
    EXPECT_EQ(kids(p), (std::vector<shared_ptr<IDOMNode>>{paint}));
    // Neither operand was rasterised on the way.
    EXPECT_EQ(t->getStatistics().patternsRendered + t->getStatistics().sourcesRendered, 0u);
}

// The paint that replaces a pattern copy has to be drawn into the backdrop just like ordinary
// content, and with the move its group had.
TEST(RopFlattener, PaintHandedOverIsInTheBackdropOfALaterReadingGroup) {
    // The second matrix moves the paint by (3, 1), from (1, 1, 4, 4) to (4, 2, 4, 4).
    for (const Matrix& m : {Matrix(), Matrix(1, 0, 0, 1, 3, 1)}) {
        SCOPED_TRACE(m.dx);
        shared_ptr<IDOMFixedPage> p =
            page({ropGroup(0xF0, fillRect(gray(0.9f), 1, 1, 4, 4), fillRect(gray(0.4f), 1, 1, 4, 4), false, false, m),
                  ropGroup(0xAA, fillRect(gray(0.0f), 0, 0, 10, 10), nullptr)},
                 10, 10);
        shared_ptr<CRopFlattenerTransform> t = flattener();
        flatten(*t, p);
        const Rows backdrop = readRows(paintOf(kids(p)[1]).image);
        // Ten rows: the reading group covers the whole page, so index (x, y) of the image is the
        // page position.
        ASSERT_EQ(backdrop.size(), 10u);
        for (uint32_t y = 0; y < 10; ++y)
            for (uint32_t x = 0; x < 10; ++x) {
                const bool painted = x >= 1 + m.dx && x < 5 + m.dx && y >= 1 + m.dy && y < 5 + m.dy;
                EXPECT_EQ(backdrop[y][x], painted ? byteOf(0.4f) : 255) << "(" << x << ", " << y << ")";
            }
    }
}

// Form instances (not children of the page) reach the backdrop through
// their unpacked copies, as the page draws them (one at half opacity half
// way to white); leaves the renderer cannot paint paint nothing.
TEST(RopFlattener, FormInstancesBeforeAReadingGroupAreInItsBackdrop) {
    // Content at (1, 1, 8, 8) cut by the form's box (0, 0, 6, 6), moved by
    // the form's (2, 1) and the instance's (3, 2): pixels 6 to 10 by 4 to 8.
    auto makeForm = [] {
        // The form's box cuts the 8 by 8 content at x and y 6 before the form's own matrix moves
        // it.
        shared_ptr<IDOMForm> fm = IDOMForm::create(f(), Matrix(1, 0, 0, 1, 2, 1), RectTmpl<double>(0, 0, 6, 6), nullptr);
        fm->appendChild(fillRect(gray(0.4f), 1, 1, 8, 8));
        return fm;
    };
    auto instance = [](const shared_ptr<IDOMForm>& fm, const Matrix& m) {
        return IDOMFormInstance::create(f(), fm, m);
    };
    struct Case {
        const char* name;
        // Content is made by a function so that each case builds its own form and instance when it
        // runs.
        std::function<shared_ptr<IDOMNode>()> content;
        int painted;  // the backdrop's byte inside, -1 for nothing painted
    };
    const int dark = byteOf(0.4f);
    const Case cases[] = {
        {"a plain instance", [&] { return shared_ptr<IDOMNode>(instance(makeForm(), Matrix(1, 0, 0, 1, 3, 2))); }, dark},
        {"opacity 0.5 (a canvas once unpacked)",
         [&] {
             shared_ptr<IDOMFormInstance> i = instance(makeForm(), Matrix(1, 0, 0, 1, 3, 2));
             // Half of byte 102 over white: (102 + 255 + 1) / 2 = 179.
             i->setOpacity(0.5f);
             return shared_ptr<IDOMNode>(i);
         },
         (dark + 255 + 1) / 2},
        {"Multiply (a transparency group once unpacked)",
         [&] {
             shared_ptr<IDOMFormInstance> i = instance(makeForm(), Matrix(1, 0, 0, 1, 3, 2));
             // Multiplying with the white beneath leaves the gray as it was, so the expected byte
             // is the plain one.
             i->setBlendMode(2);
             return shared_ptr<IDOMNode>(i);
         },
         dark},
        {"inside another form, inside a group",
         [&] {
             shared_ptr<IDOMForm> outer = IDOMForm::create(f(), Matrix(1, 0, 0, 1, 1, 1), RectTmpl<double>(0, 0, 20, 20), nullptr);
             // The outer form's (1, 1) and this instance's (2, 1) add up to (3, 2), the move of
             // the other cases, so the painted pixels are the same.
             outer->appendChild(instance(makeForm(), Matrix(1, 0, 0, 1, 2, 1)));
             return shared_ptr<IDOMNode>(group({instance(outer, Matrix())}));
         },
         dark},
        {"an empty transparency group and an empty canvas",
         [] {
             // Both leaves are empty containers. The test is that they are passed over without an
             // error and leave the backdrop white.
             shared_ptr<IDOMGroup> g = group({});
             g->appendChild(IDOMTransparencyGroup::create(f(), {}, nullptr, 1, nullptr, 1, graySpace(), true, false));
             g->appendChild(createInstance<IDOMCanvas>(f(), DOMClassID::CDOMCanvas));
             return shared_ptr<IDOMNode>(g);
         },
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMNode> content = c.content();
        // Kept so that the page's first child can be compared after the walk; unpacking for the
        // backdrop must not touch the page.
        const shared_ptr<IDOMNode> before = content;
        shared_ptr<IDOMFixedPage> p = page({content, ropGroup(0xAA, fillRect(gray(0.0f), 0, 0, 16, 12), nullptr)}, 16, 12);
        shared_ptr<CRopFlattenerTransform> t = flattener();
        ASSERT_EQ(caught([&] { flatten(*t, p); }).code, 0);
        // The page keeps what it drew; only the group was replaced.
        EXPECT_EQ(kids(p)[0], before);
        const Rows backdrop = readRows(paintOf(kids(p)[1]).image);
        ASSERT_EQ(backdrop.size(), 12u);
        for (uint32_t y = 0; y < 12; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                const bool inside = c.painted >= 0 && x >= 6 && x < 11 && y >= 4 && y < 9;
                // One step of tolerance covers the rounding of the half-opacity case.
                EXPECT_NEAR(backdrop[y][x], inside ? c.painted : 255, 1) << "(" << x << ", " << y << ")";
            }
    }
}

// A pattern copy handing over a form instance: a later reading group sees the form.
TEST(RopFlattener, AFormHandedOverAsPaintIsInTheBackdrop) {
    // The form's box holds the whole 4 by 4 mark, so nothing is cut and only the group's move (2,
    // 3) counts.
    shared_ptr<IDOMForm> fm = IDOMForm::create(f(), Matrix(), RectTmpl<double>(0, 0, 10, 10), nullptr);
    fm->appendChild(fillRect(gray(0.4f), 1, 1, 4, 4));
    shared_ptr<IDOMFixedPage> p =
        page({ropGroup(0xF0, fillRect(gray(0.9f), 1, 1, 4, 4), IDOMFormInstance::create(f(), fm, Matrix()), false,
                       false, Matrix(1, 0, 0, 1, 2, 3)),
              ropGroup(0xAA, fillRect(gray(0.0f), 0, 0, 10, 10), nullptr)},
             10, 10);
    shared_ptr<CRopFlattenerTransform> t = flattener();
    flatten(*t, p);
    const Rows backdrop = readRows(paintOf(kids(p)[1]).image);
    ASSERT_EQ(backdrop.size(), 10u);
    for (uint32_t y = 0; y < 10; ++y)
        for (uint32_t x = 0; x < 10; ++x) {
            // The mark from 1 to 5 on both axes, moved by (2, 3), covers x 3 to 7 and y 4 to 8.
            const bool painted = x >= 3 && x < 7 && y >= 4 && y < 8;
            EXPECT_EQ(backdrop[y][x], painted ? byteOf(0.4f) : 255) << "(" << x << ", " << y << ")";
        }
}

// A form that draws itself ends with the walk's bound, not a crash (the gray
// scanner's walk meets the bound before the backdrop is painted).
TEST(RopFlattener, AFormDrawingItselfBeforeAReadingGroupIsRefused) {
    shared_ptr<IDOMForm> fm = IDOMForm::create(f(), Matrix(), RectTmpl<double>(0, 0, 10, 10), nullptr);
    fm->appendChild(fillRect(gray(0.4f), 1, 1, 4, 4));
    // The form now holds an instance of itself. Walking it would not end without a bound on the
    // nesting, and the shared pointers form a cycle.
    fm->appendChild(IDOMFormInstance::create(f(), fm, Matrix()));
    shared_ptr<IDOMFixedPage> p =
        page({IDOMFormInstance::create(f(), fm, Matrix()), ropGroup(0xAA, fillRect(gray(0.0f), 0, 0, 10, 10), nullptr)},
             10, 10);
    shared_ptr<CRopFlattenerTransform> t = flattener();
    const CCaught e = caught([&] { flatten(*t, p); });
    EXPECT_EQ(e.code, 99);
    EXPECT_EQ(e.text, "Content nested too deeply");
    fm->extractChild(fm->getLastChild());  // the cycle broken, the form can go
}

// The flattener passes its monitor on to the scanner's walk, so the progress of the scan is
// visible to the caller.
TEST(RopFlattener, TheCallersProgressTickCountsTheScannersNodes) {
    shared_ptr<CRopFlattenerTransform> t = flattener();
    shared_ptr<CTestTick> tick = makeObject<CTestTick>();
    t->setProgressMonitor(monitor(tick));
    // The record has one letter for each node handed to the scanner, four in all.
    walk(*t, page({fillRect(gray(0.5f), 0, 0, 5, 5), ropGroup(0xCC, fillRect(gray(0.5f), 1, 1, 5, 5), nullptr)}, 20, 20));
    // The page, its two children and the group's child.
    EXPECT_EQ(tick->record, "tttP");
}

// Three ways for a source to cover no pixel: beyond the page's edge, zero width, and a group
// matrix (1, 0, 1, 0, 0, 0) whose determinant 1 * 0 - 0 * 1 is zero.
TEST(RopFlattener, SourcesThatShowNothingGiveEmptyGroups) {
    struct CCase {
        const char* name;
        shared_ptr<IDOMFixedPage> page;
    } cases[] = {
        {"OutsideThePage", page({ropGroup(0xCC, fillRect(gray(0.5f), 500, 500, 4, 4), nullptr)}, 20, 20)},
        {"NoArea", page({ropGroup(0xCC, fillRect(gray(0.5f), 5, 5, 0, 4), nullptr)}, 20, 20)},
        {"SingularGroup", page({ropGroup(0xCC, fillRect(gray(0.5f), 5, 5, 4, 4), nullptr, false, false,
                                         Matrix(1, 0, 1, 0, 0, 0))},
                               20, 20)},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<CRopFlattenerTransform> t = flattener();
        // The page still counts as changed, because an empty group took the operation's place.
        EXPECT_TRUE(flatten(*t, c.page).changed);
        ASSERT_EQ(kids(c.page).size(), 1u);
        EXPECT_TRUE(isEmptyGroup(kids(c.page)[0]));
    }
}

// Calls the last step directly, as a result can be placed only through the inverse of the source's
// matrix.
TEST(RopFlattener, ASingularSourceMatrixMakesAnEmptyResult) {
    shared_ptr<CRopFlattenerTransform> t = flattener();
    CTransformState state;
    // The determinant is 2 * 2 - 4 * 1 = 0, although none of the four entries is zero.
    state.transform = Matrix(2, 4, 1, 2, 0, 0);
    shared_ptr<IDOMNode> r = t->makeRopResultNode(fillRect(gray(0.5f), 0, 0, 4, 4), state, Matrix(),
                                                  RectTmpl<double>(0, 0, 4, 4), rawImage(graySpace(), {{1, 2}}), nullptr);
    EXPECT_TRUE(isEmptyGroup(r));
}

// The clip lies off the page at (-100, -100), so content inside the group is invisible even where
// its own coordinates are on the page.
TEST(RopFlattener, AClipThatMissesThePageHidesWhatIsInsideIt) {
    shared_ptr<IDOMGroup> clipped = IDOMGroup::create(f(), Matrix(), rect(-100, -100, 10, 10));
    clipped->appendChild(fillRect(gray(0.2f), 0, 0, 20, 20));
    clipped->appendChild(ropGroup(0x88, fillRect(gray(0.5f), 2, 2, 4, 4), nullptr));
    shared_ptr<IDOMFixedPage> p = page({clipped}, 20, 20);
    shared_ptr<CRopFlattenerTransform> t = flattener();
    EXPECT_TRUE(flatten(*t, p).changed);
    // 0x88 reads the destination, yet with nothing visible to read for, no backdrop is rendered.
    EXPECT_EQ(t->getStatistics().backdropRenders, 0u);
    std::vector<shared_ptr<IDOMNode>> inside = kids(clipped);
    // The gray path inside stays; only the operation was replaced.
    ASSERT_EQ(inside.size(), 2u);
    EXPECT_TRUE(isEmptyGroup(inside[1]));
}

// A later opaque result that covers an earlier one whole makes the earlier one pointless, and it
// is removed. Coverage in part or a transparency switch on the later group keeps it.
TEST(RopFlattener, AnOpaqueResultRemovesEarlierResultsItHidesWhole) {
    struct CCase {
        const char* name;
        RectTmpl<double> later;
        bool laterTransparent;
        bool earlierRemoved;
    } cases[] = {
        {"CoveredWhole", {1, 1, 10, 10}, false, true},
        {"CoveredInPart", {4, 4, 10, 10}, false, false},
        // A transparency switch without clear pixels: no mask, but nothing removed.
        {"TransparentSwitchWithoutClearPixels", {1, 1, 10, 10}, true, false},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RectTmpl<double>& r = c.later;
        // The earlier result covers 2 to 7 on both axes. A later one from 1 to 11 hides it whole,
        // while one from 4 to 14 leaves its top and left parts showing.
        shared_ptr<IDOMFixedPage> p =
            page({ropGroup(0xCC, fillRect(gray(0.3f), 2, 2, 5, 5), nullptr),
                  ropGroup(0xCC, fillRect(gray(0.6f), r.x, r.y, r.width, r.height), nullptr, c.laterTransparent)},
                 20, 20);
        shared_ptr<CRopFlattenerTransform> t = flattener();
        flatten(*t, p);
        std::vector<shared_ptr<IDOMNode>> children = kids(p);
        // A removed result is swapped for an empty group and not deleted, so the page still has
        // two children.
        ASSERT_EQ(children.size(), 2u);
        EXPECT_EQ(isEmptyGroup(children[0]), c.earlierRemoved);
        EXPECT_EQ(isResult(children[0]), !c.earlierRemoved);
        ASSERT_TRUE(isResult(children[1]));
        CResultPaint later = paintOf(children[1]);
        EXPECT_TRUE(later.image);
        // The source is a gray of 0.6, so the switch finds no white pixel and no mask is needed in
        // any of the cases.
        EXPECT_FALSE(later.mask);
        EXPECT_EQ(t->getStatistics().coveredRemoved, c.earlierRemoved ? 1u : 0u);
    }
}

// The counterpart of the case above: a transparent switch keeps a result from removing others, but
// not from being removed itself.
TEST(RopFlattener, ATransparentResultWithoutMaskIsRecordedForLaterTests) {
    shared_ptr<IDOMFixedPage> p =
        page({ropGroup(0xCC, fillRect(gray(0.3f), 2, 2, 5, 5), nullptr, true),
              ropGroup(0xCC, fillRect(gray(0.6f), 1, 1, 10, 10), nullptr)},
             20, 20);
    shared_ptr<CRopFlattenerTransform> t = flattener();
    flatten(*t, p);
    EXPECT_TRUE(isEmptyGroup(kids(p)[0]));
    EXPECT_TRUE(isResult(kids(p)[1]));
}

TEST(RopFlattener, AResultPaintsWhereTheTransformedGroupPutItsSource) {
    // 0xCC of a gray 0.25 square at (0, 0) in a group moved by (15, 5).
    shared_ptr<IDOMFixedPage> p = page(
        {ropGroup(0xCC, fillRect(gray(0.25f), 0, 0, 10, 10), nullptr, false, false, Matrix(1, 0, 0, 1, 15, 5))}, 40,
        30);
    shared_ptr<CRopFlattenerTransform> t = flattener();
    flatten(*t, p);
    ASSERT_TRUE(isResult(kids(p)[0]));
    // The flattened page is painted into a plain byte buffer, which tests where the result lands
    // and not just what the image holds.
    std::vector<uint8_t> pixels(40 * 30, 0);
    CRopRenderer renderer;
    renderer.init(root());
    // The renderer paints over what the buffer holds, so it has to start as the white page.
    std::memset(pixels.data(), 0xFF, pixels.size());
    // 40 by 30 pixels, 40 bytes from one row to the next and one byte per pixel, matching the
    // index y * 40 + x below.
    CRopRenderer::CFrameBuffer frame{pixels.data(), 40, 30, 40, 1};
    renderer.render(p, frame, graySpace(), Matrix(), IDOMShape::create(f(), 96.0f, RectTmpl<int>(0, 0, 40, 30)));
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 40; ++x) {
            // The square from 0 to 10 is moved by (15, 5), to x 15 to 25 and y 5 to 15.
            const bool inside = x >= 15 && x < 25 && y >= 5 && y < 15;
            EXPECT_EQ(pixels[y * 40 + x], inside ? byteOf(0.25f) : 255) << "(" << x << ", " << y << ")";
        }
}

// Opaque results a later group reads are written into the backdrop from
// their rows; the backdrop must be what the renderer paints from the image.
TEST(RopFlattener, ResultsWrittenIntoTheBackdropEqualThoseTheRendererPaints) {
    const Rows picture = {{0, 30, 60, 90, 120, 150}, {255, 200, 100, 50, 25, 5}, {9, 8, 7, 6, 5, 4}};
    // Flattening edits the page, so each pass needs one of its own with the same content.
    auto makePage = [&] {
        // The shift of 3.25 puts the results off the pixel raster at 96 dpi, and the group's clip
        // of 30 by 17 cuts some of them. Both are places where copied rows could differ from a
        // rendered image.
        shared_ptr<IDOMGroup> moved = IDOMGroup::create(f(), Matrix(1, 0, 0, 1, 3.25, 2), rect(0, 0, 30, 17));
        moved->appendChild(ropGroup(0xCC, imageRect(graySpace(), picture, 1, 1), nullptr));
        // Reads the destination, so the first result must already be in the backdrop when this one
        // is made. The scale of 2 by 1.5 makes its raster larger than the picture.
        moved->appendChild(ropGroup(0x66, imageRect(graySpace(), picture, 0, 0), nullptr, false, false,
                                    Matrix(2, 0, 0, 1.5, 12, 4)));
        // A curved outline tests a result that does not fill its bounding box.
        shared_ptr<IDOMPathNode> curved = IDOMPathNode::createFilled(
            f(), IDOMPathGeometry::createEllipse(f(), RectTmpl<double>(0, 0, 9, 7), Matrix()), gray(0.4f), Matrix(),
            nullptr, 1.0f, 0, 0);
        moved->appendChild(ropGroup(0x3C, curved, fillRect(gray(0.8f), 0, 0, 9, 7), false, false,
                                    Matrix(1, 0, 0, 1, 20, 8)));
        // The last group covers the whole page with 0xAA, so its result image is the complete
        // backdrop.
        return page({fillRect(gray(0.6f), 0, 0, 40, 24), moved,
                     ropGroup(0xAA, fillRect(gray(0.0f), 0, 0, 40, 24), nullptr)},
                    40, 24);
    };
    for (uint32_t dpi : {96u, 150u, 300u}) {
        SCOPED_TRACE(dpi);
        // Index 0 holds the backdrop painted by the renderer and index 1 the one written directly
        // from the rows.
        Rows backdrops[2];
        uint64_t renders[2] = {};
        for (int direct = 0; direct < 2; ++direct) {
            shared_ptr<IDOMFixedPage> p = makePage();
            shared_ptr<CRopFlattenerTransform> t = flattener(dpi);
            // The switch is the one difference between the two passes and has to be set before the
            // walk.
            t->directResultWrites = direct != 0;
            flatten(*t, p);
            renders[direct] = t->getStatistics().backdropRenders;
            // Three results are read later; the curved one and the moved ones alike are written directly.
            EXPECT_EQ(t->getStatistics().directBackdropWrites, direct ? 3u : 0u);
            CResultPaint last = paintOf(kids(p)[2]);
            ASSERT_TRUE(last.image);
            backdrops[direct] = readRows(last.image);
        }
        // The number of backdrop renders does not depend on how the results are written; direct
        // writes are counted on their own.
        EXPECT_EQ(renders[0], renders[1]);
        ASSERT_EQ(backdrops[0].size(), backdrops[1].size());
        // Compared row by row, so that a failure names the row.
        for (size_t y = 0; y < backdrops[0].size(); ++y) EXPECT_EQ(backdrops[0][y], backdrops[1][y]) << "row " << y;
        // The results are in it: some bytes are neither the page's gray nor white.
        bool other = false;
        // Two backdrops without any result in them would also be equal; this rules that out.
        for (const auto& row : backdrops[1])
            for (uint8_t v : row) other |= v != byteOf(0.6f) && v != 255;
        EXPECT_TRUE(other);
    }
}

TEST(RopFlattener, AGroupsOwnClipStaysWithItsResult) {
    // A source wider than the group's clip, read against the page's gray.
    struct CCase {
        const char* name;
        int32_t code;
        Matrix m;
    } cases[] = {
        {"ReadingTheDestination", 0x88, Matrix()},
        {"Moved", 0x88, Matrix(1, 0, 0, 1, 2, 3)},
        {"PatternCopy", 0xF0, Matrix()},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Source and paint are the same gray over 20 by 20, so any pixel painted outside the clip
        // would show against the page's gray.
        shared_ptr<IDOMGroup> g = ropGroup(c.code, fillRect(gray(0.2f), 0, 0, 20, 20), fillRect(gray(0.2f), 0, 0, 20, 20),
                                           false, false, c.m);
        // The clip is in the group's own coordinates and moves with it: in the Moved case it
        // covers x 7 to 11 and y 8 to 12.
        g->setClip(rect(5, 5, 4, 4));
        shared_ptr<IDOMFixedPage> p = page({fillRect(gray(0.5f), 0, 0, 20, 20), g}, 20, 20);
        shared_ptr<CRopFlattenerTransform> t = flattener();
        EXPECT_EQ(caught([&] { flatten(*t, p); }).code, 0);
        // The place of the group is taken by a group that still carries the clip, in the pattern
        // copy as well, where no image is made.
        shared_ptr<IDOMGroup> holder = objectCast<IDOMGroup>(kids(p)[1]);
        ASSERT_TRUE(holder);
        EXPECT_TRUE(holder->getClip());
        std::vector<uint8_t> pixels(20 * 20, 0xFF);
        CRopRenderer renderer;
        renderer.init(root());
        CRopRenderer::CFrameBuffer frame{pixels.data(), 20, 20, 20, 1};
        renderer.render(p, frame, graySpace(), Matrix(), IDOMShape::create(f(), 96.0f, RectTmpl<int>(0, 0, 20, 20)));
        // For 0x88 this is 51 AND 128 = 0; for 0xF0 it is the paint's 51.
        const uint8_t inside = uint8_t(rop3(uint8_t(c.code), byteOf(0.2f), byteOf(0.2f), byteOf(0.5f)));
        for (uint32_t y = 0; y < 20; ++y)
            for (uint32_t x = 0; x < 20; ++x) {
                const bool in = x >= 5 + c.m.dx && x < 9 + c.m.dx && y >= 5 + c.m.dy && y < 9 + c.m.dy;
                EXPECT_EQ(pixels[y * 20 + x], in ? inside : byteOf(0.5f)) << "(" << x << ", " << y << ")";
            }
    }
}

// Shows that memory follows the groups that read the destination and not the page. The second
// group is far larger, 1875 pixels a side, but a source copy adds nothing to the backdrop.
TEST(RopFlattener, LetterAt600DpiHasA52By67GridAndABackdropOfTheReadingGroupsOnly) {
    shared_ptr<IDOMFixedPage> p =
        page({fillRect(gray(0.5f), 0, 0, 816, 1056), ropGroup(0x88, fillRect(gray(0.2f), 100, 100, 10, 10), nullptr),
              ropGroup(0xCC, fillRect(gray(0.2f), 400, 400, 300, 300), nullptr)},
             816, 1056);
    shared_ptr<CRopFlattenerTransform> t = flattener(600);
    flatten(*t, p);
    // 816 units at 600 dpi are 816 * 600 / 96 = 5100 pixels, and 1056 units are 6600.
    EXPECT_EQ(t->getStatistics().gridColumns, 52u);
    EXPECT_EQ(t->getStatistics().gridRows, 67u);
    // (100, 100, 10, 10) at 600 dpi: pixels 625 to 687.5, the right edge rounded up.
    EXPECT_EQ(t->getStatistics().backdropPixels, 63u * 63u);
    // The gray page fill comes before the reading group and is rendered once.
    EXPECT_EQ(t->getStatistics().backdropRenders, 1u);

    // The same numbers from the record built directly. With a backdrop box of negative size no
    // backdrop is allocated.
    CRopFlattenerTransform::CFlattenerInfo info(root(), 816, 1056, 600, false, RectTmpl<double>(0, 0, -1, -1), 1, 0);
    EXPECT_EQ(info.columns, 52u);
    EXPECT_EQ(info.rows, 67u);
    EXPECT_EQ(info.grid.size(), 52u * 67u);
    // The clip stack starts with the whole page in pixels as its first entry.
    EXPECT_EQ(info.topClip()->getPixelBounds(), RectTmpl<int>(0, 0, 5100, 6600));
    EXPECT_TRUE(info.backdrop.empty());
}

// The grid keeps the results by the cells they touch, so that a later result looks only at its own
// neighbourhood. A record is handed out only if the asking shape contains it whole.
TEST(RopFlattener, GridRecordsAreTakenOnlyByAShapeThatContainsThem) {
    CRopFlattenerTransform::CFlattenerInfo info(root(), 816, 1056, 600, false, RectTmpl<double>(0, 0, -1, -1), 1, 0);
    // These shapes are in pixels of the 5100 by 6600 raster, not in page units.
    auto shape = [](int x, int y, int w, int h) { return IDOMShape::create(f(), 96.0f, RectTmpl<int>(x, y, w, h)); };
    shared_ptr<IDOMNode> a = fillRect(gray(0), 0, 0, 1, 1), b = fillRect(gray(0), 0, 0, 1, 1);
    info.registerFlattenedNode(a, shape(150, 150, 120, 40));  // three cells wide
    info.registerFlattenedNode(b, shape(5090, 6590, 10, 10));  // the last cell
    // The shape starts at x 160 and the record at 150, so ten columns stick out. The two share
    // cells, but the record stays.
    EXPECT_TRUE(info.takeCoveredNodes(shape(160, 100, 200, 200)).empty());
    // Recorded in several cells, yet returned once.
    EXPECT_EQ(info.takeCoveredNodes(shape(100, 100, 300, 300)), (std::vector<shared_ptr<IDOMNode>>{a}));
    // Gone from every cell once taken.
    EXPECT_TRUE(info.takeCoveredNodes(shape(0, 0, 5100, 6600)) == (std::vector<shared_ptr<IDOMNode>>{b}));
    for (const auto& cell : info.grid) EXPECT_TRUE(cell.empty());
}

// A solid colour needs no full raster: one row is filled, and a row step of zero makes each row(y)
// point to it.
TEST(RopFlattener, ASolidOperandIsOneRowOfItsColour) {
    shared_ptr<CRopFlattenerTransform> t = flattener();
    struct CCase {
        const char* name;
        shared_ptr<IDOMBrush> brush;
        shared_ptr<IDOMColorSpace> space;
        std::vector<uint8_t> pixel;
    } cases[] = {
        {"GrayHalf", gray(0.5f), graySpace(), {128}},
        {"GrayBlack", gray(0.0f), graySpace(), {0}},
        {"Rgb", IDOMSolidColorBrush::create(f(), colour({0.25f, 0.5f, 1.0f}), 1.0f), rgb(), {64, 128, 255}},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRopFlattenerTransform::CRopOperand operand;
        // The operand is filled in by hand, without prepareOperand, so that the brush and space of
        // the case reach renderOperand as they are.
        operand.node = fillRect(c.brush, 0, 0, 7, 3);
        operand.brush = c.brush;
        operand.colorSpace = c.space;
        t->renderOperand(operand, 20, 20, Matrix(), RectTmpl<double>(0, 0, 7, 3), 7, 3);
        EXPECT_TRUE(operand.ready);
        EXPECT_EQ(operand.bytesPerRow, 0u);
        // Seven pixels of one or three bytes: 7 for gray and 21 for RGB, whatever the height of 3.
        ASSERT_EQ(operand.raster.size(), 7u * c.pixel.size());
        for (uint32_t i = 0; i < operand.raster.size(); ++i) EXPECT_EQ(operand.raster.data()[i], c.pixel[i % c.pixel.size()]);
        // The pointers are compared, which shows that rows 0 and 2 are the same memory.
        EXPECT_EQ(operand.row(0), operand.row(2));
    }
}

TEST(RopFlattener, AGroupOperandPaintsItsChildrenWhereTheyLie) {
    // A marked group moved by (4, 2) and clipped to its (0, 0, 6, 3): the copy keeps the move.
    shared_ptr<IDOMGroup> marked = IDOMGroup::create(f(), Matrix(1, 0, 0, 1, 4, 2), rect(0, 0, 6, 3));
    marked->appendChild(fillRect(gray(0.0f), 0, 0, 6, 3));
    shared_ptr<IDOMFixedPage> p = page({ropGroup(0xCC, marked, nullptr)}, 20, 20);
    shared_ptr<CRopFlattenerTransform> t = flattener();
    flatten(*t, p);
    shared_ptr<IDOMPathNode> result = objectCast<IDOMPathNode>(kids(p)[0]);
    ASSERT_TRUE(result);
    EXPECT_TRUE(isResult(result));
    // The path keeps the operand group's own move.
    EXPECT_EQ(result->getTransform(), Matrix(1, 0, 0, 1, 4, 2));
    CResultPaint paint = paintOf(result);
    // The viewport is in page coordinates: the clip (0, 0, 6, 3) moved by (4, 2).
    EXPECT_EQ(paint.viewport, RectTmpl<double>(4, 2, 6, 3));
    for (const auto& row : readRows(paint.image))
        for (uint8_t v : row) EXPECT_EQ(v, 0);
}

// Operands the raster-operation renderer does not paint itself (a gradient,
// a transparency group, a form) are drawn by the renderer transform first:
// the group is flattened, not refused with 99.
TEST(RopFlattener, OperandsOfGradientsTransparencyGroupsAndFormsAreDrawnFirst) {
    auto grayOf = [](float v) { return IDOMColor::createWith1Component(f(), graySpace(), 1.0, v); };
    // A mark of gray 0.2 over (4, 2, 8, 4) inside a source group clipped to the page.
    auto sourceGroup = [](const shared_ptr<IDOMNode>& holding) {
        // The wrapping group carries a clip because a group used as an operand is refused without
        // one.
        shared_ptr<IDOMGroup> g = IDOMGroup::create(f(), Matrix(), rect(0, 0, 16, 8));
        g->appendChild(holding);
        return g;
    };
    struct Case {
        const char* name;
        std::function<shared_ptr<IDOMNode>()> source;
        bool gradient;
        // The two groups differ here: the transparency group is bounded by its mark at (4, 2, 8,
        // 4), the form by its whole box, although both paint the same pixels.
        RectTmpl<double> area;  // the source's bounds: the result's viewport
    };
    const Case cases[] = {
        {"a linear gradient",
         [&] {
             shared_ptr<IDOMLinearGradientBrush> b = linear({grayOf(0.0f), grayOf(1.0f)});
             // The gradient runs along x over the full width of the area, so the rows are alike
             // and the bytes rise from left to right.
             b->setStartPoint(PointTmpl<double>(0, 0));
             b->setEndPoint(PointTmpl<double>(16, 0));
             return shared_ptr<IDOMNode>(fillRect(b, 0, 0, 16, 8));
         },
         true, {0, 0, 16, 8}},
        {"a transparency group",
         [&] {
             shared_ptr<IDOMTransparencyGroup> t =
                 IDOMTransparencyGroup::create(f(), Matrix(), nullptr, 1.0f, nullptr, 0, graySpace(), true, false);
             t->appendChild(fillRect(gray(0.2f), 4, 2, 8, 4));
             return shared_ptr<IDOMNode>(sourceGroup(t));
         },
         false, {4, 2, 8, 4}},
        {"a form",
         [&] {
             shared_ptr<IDOMForm> fm = IDOMForm::create(f(), Matrix(), RectTmpl<double>(0, 0, 16, 8), nullptr);
             fm->appendChild(fillRect(gray(0.2f), 4, 2, 8, 4));
             return shared_ptr<IDOMNode>(sourceGroup(IDOMFormInstance::create(f(), fm, Matrix())));
         },
         false, {0, 0, 16, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMFixedPage> p = page({ropGroup(0xCC, c.source(), nullptr)}, 16, 8);
        shared_ptr<CRopFlattenerTransform> t = flattener();
        const CCaught e = caught([&] { flatten(*t, p); });
        ASSERT_EQ(e.code, 0) << e.text;
        // One operand took the way through the renderer transform.
        EXPECT_EQ(t->getStatistics().operandsRasterised, 1u);
        ASSERT_TRUE(isResult(kids(p)[0]));
        const CResultPaint paint = paintOf(kids(p)[0]);
        const Rows rows = readRows(paint.image);
        if (c.gradient) {
            EXPECT_EQ(paint.viewport, c.area);
            ASSERT_EQ(rows.size(), 8u);
            for (const auto& row : rows) {
                // Dark on the left, light on the right, never darker going right; every row alike.
                ASSERT_EQ(row.size(), 16u);
                // At the centre of the first pixel the gradient has gone 0.5 / 16 of its way,
                // about byte 8, and at the last about 247. The wide limits leave room for the
                // steps a renderer takes.
                EXPECT_LT(row[0], 32);
                EXPECT_GT(row[15], 223);
                for (uint32_t x = 1; x < 16; ++x) EXPECT_GE(row[x], row[x - 1]) << x;
                EXPECT_EQ(row, rows[0]);
            }
            continue;
        }
        // The mark's gray where it lies in the source's area, white elsewhere.
        EXPECT_EQ(paint.viewport, c.area);
        const RectTmpl<double>& a = c.area;
        ASSERT_EQ(rows.size(), uint32_t(a.height));
        for (uint32_t y = 0; y < rows.size(); ++y) {
            ASSERT_EQ(rows[y].size(), uint32_t(a.width));
            for (uint32_t x = 0; x < rows[y].size(); ++x) {
                // Image pixels are turned into page positions by the area's corner: pixel 0 of the
                // transparency group's result lies at x = 4.
                const double px = a.x + x, py = a.y + y;
                const bool mark = px >= 4 && px < 12 && py >= 2 && py < 6;
                EXPECT_NEAR(rows[y][x], mark ? byteOf(0.2f) : 255, 1) << "(" << px << ", " << py << ")";
            }
        }
    }
    // A gradient under a group reading the destination is in its backdrop,
    // inside a moved group as where it lies.
    for (const Matrix& m : {Matrix(), Matrix(1, 0, 0, 1, 3, 2)}) {
        SCOPED_TRACE(m.dx);
        shared_ptr<IDOMLinearGradientBrush> b = linear({grayOf(0.0f), grayOf(1.0f)});
        b->setStartPoint(PointTmpl<double>(0, 0));
        b->setEndPoint(PointTmpl<double>(16, 0));
        // The gradient is now content before a reading group and not an operand, so it is the
        // backdrop that needs it drawn first.
        shared_ptr<IDOMFixedPage> p = page(
            {group({fillRect(b, 0, 0, 16, 8)}, m), ropGroup(0xAA, fillRect(gray(0.0f), 0, 0, 20, 10), nullptr)}, 20, 10);
        shared_ptr<CRopFlattenerTransform> t = flattener();
        const CCaught e = caught([&] { flatten(*t, p); });
        ASSERT_EQ(e.code, 0) << e.text;
        // Content drawn for the backdrop is counted in the same statistic as operands.
        EXPECT_EQ(t->getStatistics().operandsRasterised, 1u);
        const Rows rows = readRows(paintOf(kids(p)[1]).image);
        ASSERT_EQ(rows.size(), 10u);
        const uint32_t x0 = uint32_t(m.dx), y0 = uint32_t(m.dy);
        for (uint32_t y = 0; y < 10; ++y) {
            ASSERT_EQ(rows[y].size(), 20u);
            const bool inside = y >= y0 && y < y0 + 8;
            for (uint32_t x = 0; x < 20; ++x) {
                // With the move (3, 2) the gradient covers columns 3 to 18 and rows 2 to 9, and
                // white surrounds it.
                if (!inside || x < x0 || x >= x0 + 16) {
                    EXPECT_EQ(rows[y][x], 255) << "(" << x << ", " << y << ")";
                } else if (x > x0) {
                    // The first column is left out because its left neighbour is the white page,
                    // or there is none.
                    EXPECT_GE(rows[y][x], rows[y][x - 1]) << "(" << x << ", " << y << ")";
                }
            }
            if (inside) {
                EXPECT_LT(rows[y][x0], 32);
                EXPECT_GT(rows[y][x0 + 15], 223);
            }
        }
    }
    // What the renderer paints itself takes no detour.
    shared_ptr<IDOMFixedPage> plain = page({ropGroup(0xCC, fillRect(gray(0.2f), 0, 0, 16, 8), nullptr)}, 16, 8);
    shared_ptr<CRopFlattenerTransform> t = flattener();
    flatten(*t, plain);
    EXPECT_EQ(t->getStatistics().operandsRasterised, 0u);
}

// The cases run in the listed order on one transform, one operand and one info record, and some
// rely on the state left by those before them.
TEST(RopFlattener, RefusalsAndTheirCodes) {
    shared_ptr<CRopFlattenerTransform> t = flattener();
    CRopFlattenerTransform::CRopOperand operand;
    // The backdrop covers (2, 2, 4, 4) of the 20 by 20 page; the OutsideTheBackdrop case asks from
    // (0, 0) and so reaches beyond it.
    CRopFlattenerTransform::CFlattenerInfo info(root(), 20, 20, 96, false, RectTmpl<double>(2, 2, 4, 4), 1, 1);
    struct CCase {
        const char* name;
        std::function<void()> call;
        int code;
        const char* text;
    } cases[] = {
        {"NoRoot", [] { IRopFlattenerTransform::create(nullptr, nullptr); }, 16, ""},
        {"ResolutionZero", [&] { t->setResolution(0); }, 16, ""},
        {"NoNode", [&] { walk(*t, nullptr); }, 16, ""},
        {"NoMarkedChild", [&] { CRopFlattenerTransform::findMarkedChild(group({fillRect(gray(0), 0, 0, 1, 1)}), "RopSource"); }, 2, ""},
        {"PathWithTwoBrushes",
         [&] {
             // Filled and stroked at once. An operand is described by a single brush, so such a
             // path is refused.
             shared_ptr<IDOMPathNode> both = fillRect(gray(0), 0, 0, 1, 1);
             both->setStroke(gray(1));
             t->prepareOperand(operand, ropGroup(0xCC, both, nullptr), "RopSource");
         },
         2, ""},
        {"GroupOperandWithoutClip", [&] { t->prepareOperand(operand, ropGroup(0xCC, group({}), nullptr), "RopSource"); }, 2, ""},
        {"NoMarkerName", [&] { t->prepareOperand(operand, group({}), ""); }, 16, ""},
        {"SourceOfAnotherKind",
         [&] {
             // A page is neither a path nor a group, the kinds of source that a result is built
             // from in these tests; this gets code 100.
             t->makeRopResultNode(IDOMFixedPage::create(f(), 5, 5), CTransformState(), Matrix(),
                                  RectTmpl<double>(0, 0, 1, 1), rawImage(graySpace(), {{1}}), nullptr);
         },
         100, ""},
        {"OutsideTheBackdrop", [&] { info.copyFromBackdrop(RectTmpl<int32_t>(0, 0, 4, 4), operand); }, 99,
         "Requesting from the backdrop an area which is not present"},
        {"ClipUnderflow",
         [&] {
             // The first pop takes the page's own clip, and the second finds the stack empty. The
             // next case needs it to stay empty, so its place after this one matters.
             info.popClip();
             info.popClip();
         },
         99, "Internal Error: Clip stack underflow"},
        {"ClipStackEmpty", [&] { info.renderIntoBackdrop(fillRect(gray(0), 0, 0, 1, 1)); }, 99,
         "Internal Error: Clip stack empty"},
        {"OperandWithoutSize",
         [&] {
             // Set so that the missing space is not what gets refused: the width of 0 is.
             operand.colorSpace = graySpace();
             t->renderOperandNode(operand, fillRect(gray(0), 0, 0, 1, 1), RectTmpl<double>(0, 0, 1, 1), 0, 3);
         },
         16, ""},
        {"NegativePage",
         [] { CRopFlattenerTransform::CFlattenerInfo(root(), -1, 20, 96, false, RectTmpl<double>(), 1, 0); }, 16, ""},
        {"PageOfNoNumber",
         [] { CRopFlattenerTransform::CFlattenerInfo(root(), NAN, 20, 96, false, RectTmpl<double>(), 1, 0); }, 16, ""},
        {"RegisterWithoutShape", [&] { info.registerFlattenedNode(fillRect(gray(0), 0, 0, 1, 1), nullptr); }, 16, ""},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        CCaught e = caught(c.call);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.text, c.text);
    }
    // The refused zero has not changed the resolution set before.
    EXPECT_EQ(t->getResolution(), 96u);
    // The inside of the backdrop is read.
    CRopFlattenerTransform::CFlattenerInfo fresh(root(), 20, 20, 96, true, RectTmpl<double>(2, 2, 4, 4), 1, 1);
    fresh.copyFromBackdrop(RectTmpl<int32_t>(2, 2, 4, 4), operand);
    // Four RGB pixels are 12 bytes a row, and four rows are 48.
    EXPECT_EQ(operand.bytesPerRow, 12u);
    EXPECT_EQ(operand.raster.size(), 48u);
}

// A page whose revert takes the edited mark away again.
class CRevertingPage : public CTestPage {
public:
    using CTestPage::CTestPage;
    // Clears the edited mark, as the flattener's caller would see it after a real revert, and
    // counts the calls.
    void revert() override {
        m_edited = false;
        ++reverts;
    }
    int reverts = 0;
};

// transformPage tells whether the page was changed and reverts it if not, so an untouched page
// does not remain marked as edited.
TEST(RopFlattener, TransformPageRevertsAPageItDidNotChange) {
    shared_ptr<CRopFlattenerTransform> t = flattener();
    auto plain = makeObject<CRevertingPage>(page({fillRect(gray(0.5f), 0, 0, 5, 5)}, 20, 20), false);
    t->transformPage(plain, true, true);
    EXPECT_FALSE(plain->isEdited());
    // Once and not more, which the flag alone could not show.
    EXPECT_EQ(plain->reverts, 1);
    auto rop = makeObject<CRevertingPage>(page({ropGroup(0xCC, fillRect(gray(0.5f), 1, 1, 5, 5), nullptr)}, 20, 20),
                                          false);
    t->transformPage(rop, true, true);
    EXPECT_TRUE(rop->isEdited());
    EXPECT_EQ(rop->reverts, 0);
    EXPECT_TRUE(isResult(kids(rop->m_source)[0]));
    EXPECT_EQ(caught([&] { t->transformPage(nullptr, true, true); }).code, 16);
}

TEST(RopFlattener, AnAbortStopsTheFlattening) {
    shared_ptr<IDOMFixedPage> p = page({ropGroup(0xCC, fillRect(gray(0.5f), 1, 1, 5, 5), nullptr)}, 20, 20);
    // The abort comes after 1, 2 or 5 polls, so it strikes at different points of the work; each
    // time the error is 15.
    for (int after : {1, 2, 5}) {
        SCOPED_TRACE(after);
        shared_ptr<CRopFlattenerTransform> t = flattener(96, makeObject<CTestAbort>(after));
        EXPECT_EQ(caught([&] { walk(*t, p); }).code, 15);
    }
}

// --- Hostile content ----------------------------------------------------------------

TEST(RopFlattener, HugePagesGiveAResultOrErrorSixNeverACrash) {
    // 200 by 200 inches at 600 dpi: 120,000 pixels a side.
    const double side = 200 * 96;
    struct CCase {
        const char* name;
        int32_t code;
        RectTmpl<double> source;
        int error;
    } cases[] = {
        {"SmallGroup", 0xCC, {100, 100, 50, 50}, 0},
        {"SmallReadingGroup", 0x88, {100, 100, 50, 50}, 0},
        {"PageSizedGroup", 0xCC, {0, 0, side, side}, 6},
        {"PageSizedReadingGroup", 0x88, {0, 0, side, side}, 6},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RectTmpl<double>& r = c.source;
        // An image source: its operand is a raster of the whole area.
        shared_ptr<IDOMBrush> picture =
            IDOMImageBrush::create(f(), rawImage(graySpace(), {{0, 90}, {180, 255}}), RectTmpl<double>(0, 0, -1, -1),
                                   r, Matrix(), 1.0f, 0, {}, nullptr, nullptr);
        // The fill beneath covers the whole page and is solid. The small reading group renders
        // just its own part of it.
        shared_ptr<IDOMFixedPage> p =
            page({fillRect(gray(0.5f), 0, 0, side, side),
                  ropGroup(c.code, fillRect(picture, r.x, r.y, r.width, r.height), nullptr)},
                 side, side);
        shared_ptr<CRopFlattenerTransform> t = flattener(600);
        // The call is caught, so running out of memory comes back as code 6 and does not end the
        // test run.
        CCaught e = caught([&] { walk(*t, p); });
        EXPECT_EQ(e.code, c.error);
        if (!c.error) {
            EXPECT_TRUE(isResult(kids(p)[1]));
        }
    }
    // Sizes past any integer are refused before anything is made.
    EXPECT_EQ(caught([] { CRopFlattenerTransform::CFlattenerInfo(root(), 1e12, 1e12, 600, false, RectTmpl<double>(), 1, 0); }).code, 6);
    // Here each side, 6.25 million pixels, still fits an integer, but a backdrop of the whole page
    // would hold about 39 trillion pixels.
    EXPECT_EQ(caught([] { CRopFlattenerTransform::CFlattenerInfo(root(), 1e6, 1e6, 600, false, RectTmpl<double>(0, 0, 1e6, 1e6), 1, 1); }).code, 6);
}

TEST(RopFlattener, NestingPastTheBoundIsRefused) {
    shared_ptr<IDOMNode> inner = ropGroup(0xCC, fillRect(gray(0.5f), 1, 1, 5, 5), nullptr);
    // Twenty levels past the bound, so the test does not depend on whether the page and the
    // operation are counted themselves.
    for (int i = 0; i < kMaxWalkNesting + 20; ++i) inner = group({inner});
    shared_ptr<IDOMFixedPage> p = page({inner}, 20, 20);
    shared_ptr<CRopFlattenerTransform> t = flattener();
    CCaught e = caught([&] { walk(*t, p); });
    EXPECT_EQ(e.code, 99);
    // The text is compared because 99 is shared with other refusals.
    EXPECT_EQ(e.text, "Content nested too deeply");
}

// --- The gray scanner ----------------------------------------------------------------

TEST(FlattenerGrayScanner, FindsColourAsTheFlattenerNeedsIt) {
    // Three RGB entries with equal components: black, middle gray and white.
    const CKPLVector<uint8_t> grayPalette = [] {
        CKPLVector<uint8_t> v;
        for (uint8_t b : {0, 0, 0, 128, 128, 128, 255, 255, 255}) v.push_back(b);
        return v;
    }();
    // The same three levels for a gray base, where an entry is a single byte.
    CKPLVector<uint8_t> levels;
    for (uint8_t b : {0, 128, 255}) levels.push_back(b);
    // The image rows hold the indices 0, 1 and 2, so the three palette entries are all in use.
    auto indexedImagePath = [](const shared_ptr<IDOMColorSpace>& base, const CKPLVector<uint8_t>& table) {
        shared_ptr<IDOMColorSpace> indexed = IDOMColorSpaceIndexed::createFromTable(f(), base, table);
        return imageRect(indexed, {{0, 1, 2}}, 0, 0);
    };
    // The space decides and not the look: an RGB image of black and white pixels, a palette of
    // grays in RGB and black in CMYK count as colour. The exception is a solid RGB brush of
    // exactly black or white; 0.999 in one component or a middle gray is already colour.
    struct CCase {
        const char* name;
        shared_ptr<IDOMNode> node;
        bool colour;
    } cases[] = {
        {"GrayFill", fillRect(gray(0.3f), 0, 0, 5, 5), false},
        {"GrayImage", imageRect(graySpace(), {{0, 80, 255}}, 0, 0), false},
        {"RgbWhite", fillRect(IDOMSolidColorBrush::create(f(), colour({1, 1, 1}), 1.0f), 0, 0, 5, 5), false},
        {"RgbBlack", fillRect(IDOMSolidColorBrush::create(f(), colour({0, 0, 0}), 1.0f), 0, 0, 5, 5), false},
        {"RgbAlmostWhite", fillRect(IDOMSolidColorBrush::create(f(), colour({1, 1, 0.999f}), 1.0f), 0, 0, 5, 5), true},
        {"RgbMidGray", fillRect(IDOMSolidColorBrush::create(f(), colour({0.5f, 0.5f, 0.5f}), 1.0f), 0, 0, 5, 5), true},
        {"IndexedOverGray", indexedImagePath(graySpace(), levels), false},
        {"IndexedOverRgbOfGrays", indexedImagePath(rgb(), grayPalette), true},
        {"Cmyk",
         fillRect(IDOMSolidColorBrush::create(f(), IDOMColor::createWith4Components(f(), IDOMColorSpaceDeviceCMYK::create(f()), 1.0, 0, 0, 0, 1), 1.0f),
                  0, 0, 5, 5),
         true},
        {"RgbImage", imageRect(rgb(), {{0, 0, 0, 255, 255, 255}}, 0, 0), true},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The node sits one group deep, so the walk has to descend to find it.
        shared_ptr<IDOMFixedPage> p = page({group({c.node})}, 20, 20);
        shared_ptr<CFlattenerGrayScanner> s = CFlattenerGrayScanner::make(root(), nullptr);
        CWalked w = walk(*s, p, true, CTransformState::forRootNode(p));
        EXPECT_EQ(s->foundColor, c.colour);
        // The scanner changes nothing.
        EXPECT_FALSE(w.changed);
        EXPECT_EQ(w.result.get(), static_cast<IDOMNode*>(p.get()));
        // The node is still the same pointer in the same place.
        EXPECT_EQ(kids(kids(p)[0])[0], c.node);
    }
}

// After the first colour the answer cannot change, so the scanner leaves later groups closed.
// Siblings already on their way to it still tick.
TEST(FlattenerGrayScanner, StopsDescendingAtTheFirstColourButTicksEveryNodeHandedToIt) {
    // Makes a new node on each call.
    auto red = [] { return fillRect(IDOMSolidColorBrush::create(f(), colour({1, 0, 0}), 1.0f), 0, 0, 5, 5); };
    struct CCase {
        const char* name;
        bool colourFirst;
        const char* ticks;
    } cases[] = {
        // Page, then its two children; the group's two paths are never handed over.
        {"ColourFirst", true, "ttP"},
        {"ColourLast", false, "ttttP"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMNode> g = group({fillRect(gray(0.1f), 0, 0, 1, 1), fillRect(gray(0.2f), 0, 0, 1, 1)});
        // The same nodes in both orders. With the group first, its two paths are walked before the
        // red one, which gives five letters; with the red path first there are three.
        shared_ptr<IDOMFixedPage> p = c.colourFirst ? page({red(), g}, 20, 20) : page({g, red()}, 20, 20);
        shared_ptr<CFlattenerGrayScanner> s = CFlattenerGrayScanner::make(root(), nullptr);
        shared_ptr<CTestTick> tick = makeObject<CTestTick>();
        s->setProgressMonitor(monitor(tick));
        walk(*s, p, true, CTransformState::forRootNode(p));
        EXPECT_TRUE(s->foundColor);
        EXPECT_EQ(tick->record, c.ticks);
    }
}

TEST(FlattenerGrayScanner, AColourWithoutSpaceIsRefused) {
    shared_ptr<CFlattenerGrayScanner> s = CFlattenerGrayScanner::make(root(), nullptr);
    // A colour made without its creation record has no space: a bad colour space (2500).
    shared_ptr<IDOMColor> c = createInstance<IDOMColor>(f());
    // The colour has to exist for the refusal to be about its missing space and not about null.
    ASSERT_TRUE(c);
    shared_ptr<IDOMColor> out;
    EXPECT_EQ(caught([&] { s->transformColor(out, c, CTransformState()); }).code, 2500);
    // A refused colour must not count as one that was found.
    EXPECT_FALSE(s->foundColor);
    EXPECT_EQ(caught([&] { s->transformColor(out, nullptr, CTransformState()); }).code, 16);
    shared_ptr<IDOMColorSpace> space;
    // A null space gets the general code 16, unlike a colour that is there but lacks its space.
    EXPECT_EQ(caught([&] { s->transformColorSpace(space, nullptr, CTransformState()); }).code, 16);
}

}  // namespace
}  // namespace TulnOrvo::test
