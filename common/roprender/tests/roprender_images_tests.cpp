// Images, masked, visual and tiling brushes and Type 3 glyphs in the
// raster-operation renderer, every buffer against the pixels computed here
// from the marks' placement.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domcolor.h"
#include "domfonttype3.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompage.h"
#include "fontlibrary.h"
#include "kplimageframe.h"
#include "kpltempstore.h"
#include "pdfobjects.h"
#include "roptest.h"
#include "tulnorvo.h"

namespace TulnOrvo::roptest {
namespace {

using namespace KPL;
using test::caught;
using test::f;
using test::root;
using Rows = std::vector<std::vector<uint8_t>>;

const Pixel kWhite1{255};

// A w x h gray image whose pixel (u, v) is 10 * v + u + 1.
Rows numbered(uint32_t w, uint32_t h) {
    // For a width of at most 10 and values that fit a byte, no two pixels are equal and none is 0.
    // Pixel (1, 0) is 2 and pixel (0, 1) is 11, so an exchange of rows and columns shows up in a
    // comparison.
    Rows rows(h, std::vector<uint8_t>(w));
    for (uint32_t v = 0; v < h; ++v)
        for (uint32_t u = 0; u < w; ++u) rows[v][u] = uint8_t(10 * v + u + 1);
    return rows;
}

// With the default tile of 0 the image is painted once, and the area outside the viewport keeps
// its pixels; the tiled test passes 1 to make it repeat.
shared_ptr<IDOMImageBrush> imageBrush(const shared_ptr<IDOMImage>& image, const RectTmpl<double>& box,
                                      const RectTmpl<double>& port, const Matrix& m = {}, int32_t tile = 0) {
    return IDOMImageBrush::create(f(), image, box, port, m, 1.0f, tile, {}, nullptr, nullptr);
}

void fillRect(CBuffer& b, const shared_ptr<IDOMBrush>& brush, const RectTmpl<double>& r) {
    // The colour space follows the buffer: gray for one component, RGB for any other count. The
    // callers use buffers of one or three components.
    renderer().renderNode(test::path(brush, r), b.frame, b.frame.components == 1 ? gray() : rgbSpace(), {},
                          clipOf(b));
}

// Renders through the pool and counts the pages and their sizes.
class CRecordingRasteriser : public CRopRenderer::IPageRasteriser {
public:
    void renderPage(const shared_ptr<IDOMFixedPage>& page, const CRopRenderer::SpacePtr& space, uint8_t* buffer,
                    uint32_t width, uint32_t height, uint32_t components) override {
        // Recorded before rendering, so a rendering that throws still leaves its entry.
        sizes.push_back({width, height});
        routes.push_back("page");
        renderer().renderPageThroughPool(page, space, buffer, width, height, components);
    }
    shared_ptr<IDOMImage> renderRecombinedPage(const shared_ptr<IDOMFixedPage>& page,
                                               const CRopRenderer::SpacePtr& space, uint32_t resolution) override {
        // Rendered first, because the caller passes only a resolution and the size has to be read
        // from the resulting frame. A rendering that throws therefore leaves no entry here, unlike
        // renderPage.
        shared_ptr<IDOMImage> image = renderer().renderRecombinedPageThroughPool(page, space, resolution);
        shared_ptr<IImageFrame> frame = image->getImageFrame(f());
        sizes.push_back({frame->getWidth(), frame->getHeight()});
        routes.push_back("recombined");
        return image;
    }
    // Grows in step with routes: entry i of both vectors describes the same rendering.
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    std::vector<std::string> routes;  // "page" into a buffer, "recombined" into an image
};

// Installs the recorder for one scope. The destructor body runs before the member is destroyed, so
// the renderer lets go of the pointer while the recorder still exists. Two of these must not
// overlap, since the inner one would reset the rasteriser to null for the outer one as well.
struct CRecording {
    CRecording() { renderer().setPageRasteriser(&recorder); }
    ~CRecording() { renderer().setPageRasteriser(nullptr); }
    CRecordingRasteriser recorder;
};

TEST(RopImages, TheCopyRoutineFollowsTheDeviceToImageMatrix) {
    // The cosine of the nearest double to a quarter turn is about 6e-17, not 0. That tiny diagonal
    // is what separates routine 3 from routine 2 in the cases below, so the assertion makes sure
    // it is there.
    const double c90 = std::cos(M_PI / 2);
    ASSERT_NE(c90, 0.0);
    struct Case {
        Matrix n;
        int routine;
    };
    // The scale has a tolerance: off by 0.0001 still counts as unscaled, off by 0.0002 does not.
    // Translation plays no part, even a fractional one. A mirror has the right size but the wrong
    // sign, so it is routine 1. The quarter turn has no such tolerance, as the computed cosine
    // shows, and any shear also ends in routine 3.
    const Case cases[] = {
        {Matrix(), 0},
        {Matrix(1, 0, 0, 1, -3.5, 7.25), 0},
        {Matrix(1.00005, 0, 0, 1.00005, 0, 0), 0},
        {Matrix(0.99995, 0, 0, 1.0001, 0, 0), 0},
        {Matrix(1.0002, 0, 0, 1.0002, 0, 0), 1},
        {Matrix(2, 0, 0, 0.5, 0, 0), 1},
        {Matrix(-1, 0, 0, 1, 0, 0), 1},
        {Matrix(0, 1, -1, 0, 4, 0), 2},
        {Matrix(0, 2, 3, 0, 0, 0), 2},
        {Matrix(c90, 1, -1, c90, 4, 0), 3},
        {Matrix(std::sqrt(0.5), std::sqrt(0.5), -std::sqrt(0.5), std::sqrt(0.5), 0, 0), 3},
        {Matrix(1, 0, 0.5, 1, 0, 0), 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CRopRenderer::chooseBlit(c.n), c.routine) << c.n.xx << " " << c.n.xy << " " << c.n.yx;
}

TEST(RopImages, ImageBrushPlacements) {
    // These must outlive the cases, which hold them by reference.
    const Rows image4 = numbered(4, 4), image2 = numbered(2, 2);
    const double c = std::cos(M_PI / 2);
    struct Case {
        const char* name;
        const Rows& rows;
        double dpi;
        RectTmpl<double> box, port;
        Matrix transform;
        int routine;
        // Buffer pixel (x, y) of the viewport's area shows image pixel (u, v).
        std::function<std::pair<int, int>(int, int)> source;
    };
    // Boxes are in units of 1/96 inch, so a 2 x 2 image at 48 dpi fills a viewbox of 4 x 4. On a
    // viewport of 4 x 4 pixels each image pixel covers two buffer pixels either way: x = 13 shows
    // column (13 - 10) / 2 = 1.
    const Case cases[] = {
        {"unscaled", image4, 96, {0, 0, 4, 4}, {10, 10, 4, 4}, {}, 0,
         [](int x, int y) { return std::pair{x - 10, y - 10}; }},
        {"2 x 2 at 48 dpi", image2, 48, {0, 0, 4, 4}, {10, 10, 4, 4}, {}, 1,
         [](int x, int y) { return std::pair{(x - 10) / 2, (y - 10) / 2}; }},
        // A viewbox a little larger than the image: device to image scales by 1.00005 or 1.0002.
        {"a scale of 1.00005 still copies runs", image4, 96, {0, 0, 4 * 1.00005, 4 * 1.00005}, {10, 10, 4, 4}, {}, 0,
         [](int x, int y) { return std::pair{x - 10, y - 10}; }},
        {"a scale of 1.0002 steps", image4, 96, {0, 0, 4 * 1.0002, 4 * 1.0002}, {10, 10, 4, 4}, {}, 1,
         [](int x, int y) { return std::pair{x - 10, y - 10}; }},
        // (x, y) to (14 - y, 10 + x): buffer (X, Y) shows (Y - 10, 13 - X).
        {"an exact quarter turn swaps", image4, 96, {0, 0, 4, 4}, {0, 0, 4, 4}, Matrix(0, 1, -1, 0, 14, 10), 2,
         [](int x, int y) { return std::pair{y - 10, 13 - x}; }},
        {"a computed quarter turn maps every pixel", image4, 96, {0, 0, 4, 4}, {0, 0, 4, 4}, Matrix(c, 1, -1, c, 14, 10),
         3, [](int x, int y) { return std::pair{y - 10, 13 - x}; }},
        {"a mirror steps backwards", image4, 96, {0, 0, 4, 4}, {0, 0, 4, 4}, Matrix(-1, 0, 0, 1, 14, 10), 1,
         [](int x, int y) { return std::pair{13 - x, y - 10}; }},
    };
    for (const Case& k : cases) {
        const shared_ptr<IDOMImage> img =
            rawImage(gray(), uint32_t(k.rows[0].size()), uint32_t(k.rows.size()), 8, k.dpi, k.rows);
        shared_ptr<IDOMImageBrush> brush = imageBrush(img, k.box, k.port, k.transform);
        // The filled rectangle is the whole buffer while the image lands on a small part of it, so
        // the comparison also covers the pixels that must stay as they were.
        CBuffer b(20, 20, 1), expected(20, 20, 1);
        fillRect(b, brush, {0, 0, 20, 20});
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x) {
                // Each placement lands on columns and rows 10 to 13. The turned ones do as well: x
                // = 14 - y for y from 0 to 4 runs from 14 down to 10.
                if (x < 10 || x > 13 || y < 10 || y > 13) continue;
                const auto [u, v] = k.source(x, y);
                expected.set(uint32_t(x), uint32_t(y), {k.rows[size_t(v)][size_t(u)]});
            }
        EXPECT_EQ(b.differences(expected), "") << k.name;
        // The routine named is the one the brush's placement takes.
        const double pixels = k.box.width * k.dpi / 96.0;
        // Image pixels to viewport, then the brush's transform; the inverse is the device-to-image
        // matrix that chooseBlit expects. For the 48 dpi case the viewport is twice the image, so
        // the inverse scales by 0.5 and gives routine 1.
        Matrix n = Matrix::product(Matrix::fromRects(RectTmpl<double>(0, 0, pixels, pixels), k.port), k.transform);
        ASSERT_TRUE(n.invert());
        EXPECT_EQ(CRopRenderer::chooseBlit(n), k.routine) << k.name;
    }
}

TEST(RopImages, AnImageTurnedBy45Degrees) {
    const Rows rows = numbered(4, 4);
    Matrix m;
    m.rotate(M_PI / 4);
    // Applied after the rotation: the image grows to a square with sides of 12 pixels and is moved
    // away from the origin.
    m.postMultiply(Matrix(3, 0, 0, 3, 12, 2));
    CBuffer b(24, 24, 1), expected(24, 24, 1);
    fillRect(b, imageBrush(rawImage(gray(), 4, 4, 8, 96, rows), {0, 0, 4, 4}, {0, 0, 4, 4}, m), {0, 0, 24, 24});
    Matrix n = m;
    ASSERT_TRUE(n.invert());
    // The pixels of the viewport's own shape (pixel centres inside it).
    shared_ptr<IDOMShape> port;
    // The same outline and transform as the brush's viewport, at 96 dpi so that a unit is a pixel.
    test::rect(0, 0, 4, 4)->getShape(port, f(), m, 96.0f);
    CBuffer inside(24, 24, 1);
    // Marks the covered pixels with 0; the test in the loop reads any other value as outside.
    inside.fillShape(*port, {0});
    int painted = 0;
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x) {
            // Pixel centres that fall inside the image, at the sample they
            // fall on; truncation takes -1 < u < 0 to column 0.
            const double u = n.xx * (x + 0.5) + n.yx * (y + 0.5) + n.dx, v = n.xy * (x + 0.5) + n.yy * (y + 0.5) + n.dy;
            if (inside.at(uint32_t(x), uint32_t(y))[0] != 0) continue;
            // Has to come before the casts below: a value above -1 truncates to 0, while one at or
            // below -1 cannot be converted to size_t. The upper bound keeps the index within the
            // four rows and columns.
            if (u <= -1.0 || v <= -1.0 || u >= 4.0 || v >= 4.0) continue;
            expected.set(uint32_t(x), uint32_t(y), {rows[size_t(v)][size_t(u)]});
            ++painted;
        }
    // The turned square has an area of 144 pixels. Without a minimum, an expectation that never
    // set a pixel would match a brush that painted nothing.
    EXPECT_GT(painted, 50);
    EXPECT_EQ(b.differences(expected), "");
}

TEST(RopImages, RowsJustOutsideTheImageRepeatItsEdge) {
    const Rows rows = numbered(4, 4);
    // Unpacked once and read by each routine, which are called directly here, so chooseBlit has no
    // say in which one runs.
    shared_ptr<CRopRenderer::CUnpackedImage> image =
        CRopRenderer::CUnpackedImage::create(renderer(), rawImage(gray(), 4, 4, 8, 96, rows)->getImageFrame(f()));
    using Blit = void (*)(const CRopRenderer::ShapePtr&, const CRopRenderer::CUnpackedImage*, const Matrix&,
                          CRopRenderer::CFrameBuffer&);
    struct Case {
        const char* name;
        Blit blit;
        // Device to image, evaluated at pixel centres: with dy = -2.5, buffer row 2 gives 2.5 -
        // 2.5 = 0, the first image row.
        Matrix n;
        // Image row (or column, for the swapped routine) of each buffer row; -9 unchanged.
        std::vector<int> lines;
        // When set, x and y trade places: the image column comes from the buffer row, u = y + 0.5
        // - 2.5, and the image row from the buffer column.
        bool swapped;
    };
    // The shear of 1e-300 is not zero, yet far too small to move a sample. With dy = -1.25 the
    // first rows give -0.75 and 0.25, which both truncate to 0, so image row 0 appears twice; row
    // 5 gives 4.25 and is left alone.
    const Case cases[] = {
        // Row values y - 2: -2 stays, -1 and 4 repeat the edges, 5 stays.
        {"unscaled", &CRopRenderer::blitImageUnscaled, Matrix(1, 0, 0, 1, 0, -2.5), {-9, 0, 0, 1, 2, 3, 3, -9}, false},
        {"scaled", &CRopRenderer::blitImageScaled, Matrix(1, 0, 0, 1, 0, -2.5), {-9, 0, 0, 1, 2, 3, 3, -9}, false},
        {"swapped", &CRopRenderer::blitImageSwapped, Matrix(0, 1, 1, 0, -2.5, 0), {-9, 0, 0, 1, 2, 3, 3, -9}, true},
        // Mapping every pixel: -1 and 4 stay, -0.5 truncates to 0.
        {"transformed", &CRopRenderer::blitImageTransformed, Matrix(1, 0, 1e-300, 1, 0, -2.5),
         {-9, -9, 0, 1, 2, 3, -9, -9}, false},
        {"transformed, just above -1", &CRopRenderer::blitImageTransformed, Matrix(1, 0, 1e-300, 1, 0, -1.25),
         {0, 0, 1, 2, 3, -9, -9, -9}, false},
    };
    for (const Case& c : cases) {
        CBuffer b(4, 8, 1), expected(4, 8, 1);
        // The shape covers the whole buffer, so a row that stays unchanged was held back by the
        // routine's own range check and not by the outline.
        c.blit(rectShape(0, 0, 4, 8), image.get(), c.n, b.frame);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 4; ++x)
                if (c.lines[size_t(y)] != -9)
                    expected.set(uint32_t(x), uint32_t(y),
                                 {c.swapped ? rows[size_t(x)][size_t(c.lines[size_t(y)])]
                                            : rows[size_t(c.lines[size_t(y)])][size_t(x)]});
        EXPECT_EQ(b.differences(expected), "") << c.name;
    }
}

TEST(RopImages, ASingularBrushTransformPaintsNothing) {
    const shared_ptr<IDOMImage> img = rawImage(gray(), 4, 4, 8, 96, numbered(4, 4));
    // Neither matrix has an inverse: the first is all zero apart from its translation, the second
    // has the determinant 1 * 4 - 2 * 2 = 0. Without an inverse there is no way from a buffer
    // pixel back to the image, and the buffer has to stay as it was.
    for (const Matrix& m : {Matrix(0, 0, 0, 0, 5, 5), Matrix(1, 2, 2, 4, 0, 0)}) {
        CBuffer b(20, 20, 1), white(20, 20, 1);
        fillRect(b, imageBrush(img, {0, 0, 4, 4}, {0, 0, 4, 4}, m), {0, 0, 20, 20});
        EXPECT_EQ(b.differences(white), "");
    }
}

TEST(RopImages, OneBitImagesAreRescaled) {
    CBuffer b(8, 1, 1), expected(8, 1, 1);
    fillRect(b, imageBrush(rawImage(gray(), 8, 1, 1, 96, {{0xB2}}), {0, 0, 8, 1}, {0, 0, 8, 1}), {0, 0, 8, 1});
    // The bits of 0xB2 from the highest down, one for each pixel from left to right. A set bit
    // must become 255 and not 1, which is the rescaling under test.
    const uint8_t bits[] = {1, 0, 1, 1, 0, 0, 1, 0};
    for (uint32_t x = 0; x < 8; ++x) expected.set(x, 0, {uint8_t(bits[x] ? 255 : 0)});
    EXPECT_EQ(b.differences(expected), "");
}

TEST(RopImages, RgbImagesIntoRgbAndGrayBuffers) {
    // One row of two pixels, three bytes each: red, then blue.
    const Rows rgbRows = {{255, 0, 0, 0, 0, 255}};
    const shared_ptr<IDOMImage> img = rawImage(rgbSpace(), 2, 1, 8, 96, rgbRows);
    CBuffer b(2, 1, 3);
    fillRect(b, imageBrush(img, {0, 0, 2, 1}, {0, 0, 2, 1}), {0, 0, 2, 1});
    EXPECT_EQ(b.at(0, 0), (Pixel{255, 0, 0}));
    EXPECT_EQ(b.at(1, 0), (Pixel{0, 0, 255}));
    // Into gray, converted: red and blue are neither black nor white nor equal.
    CBuffer g(2, 1, 1);
    fillRect(g, imageBrush(img, {0, 0, 2, 1}, {0, 0, 2, 1}), {0, 0, 2, 1});
    // The exact grays depend on the colour conversion, so only their difference from each other
    // and from white is checked.
    EXPECT_NE(g.at(0, 0), g.at(1, 0));
    EXPECT_NE(g.at(0, 0), kWhite1);
}

// A frame whose rows are as long as it says, reads counted.
class CShortFrame : public IImageFrame {
public:
    explicit CShortFrame(uint32_t bytesPerRow, uint32_t height = 2) : m_bytesPerRow(bytesPerRow), m_height(height) {}
    CClassID getClassID() const override { return CClassID(9, 8, 7, 6); }
    bool init(const CClassParams&) override { return true; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    uint32_t getWidth() const override { return 4; }
    uint32_t getHeight() const override { return m_height; }
    // Four gray pixels of 8 bits need 4 bytes a row. The tests pass 3 for rows that are too short
    // and 6 for rows with two bytes of padding.
    uint8_t getBPC() const override { return 8; }
    shared_ptr<IDOMColorSpace> getColorSpace() const override { return gray(); }
    int32_t getExtraChannelType() const override { return 0; }
    double getXResolution() const override { return 96; }
    double getYResolution() const override { return 96; }
    uint32_t getRawBytesPerRow() const override { return m_bytesPerRow; }
    // Each byte tells where it came from, row * 16 + column, as long as the rows are read once
    // each from the top. The counter lets a test see that nothing was read at all.
    void readScanLine(uint8_t* buffer, uint64_t size) override {
        for (uint64_t i = 0; i < size; ++i) buffer[i] = uint8_t(reads * 16 + i);
        ++reads;
    }
    int reads = 0;

private:
    uint32_t m_bytesPerRow, m_height;
};

TEST(RopImages, RowsShorterThanTheImageNeedsAreRefusedBeforeReading) {
    shared_ptr<CShortFrame> shortRows = makeObject<CShortFrame>(3);
    const test::CCaught c = caught([&] { CRopRenderer::CUnpackedImage::create(renderer(), shortRows); });
    EXPECT_EQ(c.code, 99);
    EXPECT_EQ(c.text, "Unexpected raw bytes per row in image");
    EXPECT_EQ(c.place, "common\\export\\roprender");
    EXPECT_EQ(shortRows->reads, 0);
    // Padded rows are fine; each pixel is found past the padding.
    shared_ptr<CShortFrame> padded = makeObject<CShortFrame>(6);
    shared_ptr<CRopRenderer::CUnpackedImage> image = CRopRenderer::CUnpackedImage::create(renderer(), padded);
    EXPECT_EQ(padded->reads, 2);
    // Asserted because the next line dereferences the result. Row 1, column 3 holds 16 + 3 = 19;
    // had the padding been taken for pixels, another byte would be found here.
    ASSERT_TRUE(image->getPixel(3, 1));
    EXPECT_EQ(*image->getPixel(3, 1), 16 + 3);
    // One past the last column, then one past the last row: both give a null pointer.
    EXPECT_EQ(image->getPixel(4, 0), nullptr);
    EXPECT_EQ(image->getPixel(0, 2), nullptr);
    // 16 is the bad-arguments error, given here for a missing frame.
    EXPECT_EQ(caught([&] { CRopRenderer::CUnpackedImage::create(renderer(), nullptr); }).code, 16);
    // A frame larger than memory can hold is refused before anything is allocated or read.
    shared_ptr<CShortFrame> huge = makeObject<CShortFrame>(6, 0x80000000u);
    EXPECT_EQ(caught([&] { CRopRenderer::CUnpackedImage::create(renderer(), huge); }).code, 6);
    EXPECT_EQ(huge->reads, 0);
}

shared_ptr<IDOMMaskedBrush> masked(const shared_ptr<IDOMImage>& mask, const shared_ptr<IDOMBrush>& sub,
                                   const RectTmpl<double>& box, const RectTmpl<double>& port) {
    return IDOMMaskedBrush::create(f(), mask, sub, box, port, {}, 1.0f, {}, nullptr, nullptr);
}

TEST(RopImages, MaskedBrushWithASolidSubBrushPaintsWhereTheMaskIsNotZero) {
    // The values 1, 2, 9, 128 and 255 all paint the full colour: the mask only switches pixels on
    // and does not blend. 0.2 * 255 = 51 is the byte expected under each of them, and a 0 leaves
    // the pixel as it was.
    const Rows mask = {{0, 1, 255, 0}, {128, 0, 0, 2}, {0, 0, 0, 0}, {9, 9, 0, 9}};
    CBuffer b(6, 6, 1), expected(6, 6, 1);
    fillRect(b, masked(rawImage(gray(), 4, 4, 8, 96, mask), grayBrush(0.2f), {0, 0, 4, 4}, {1, 1, 4, 4}),
             {0, 0, 6, 6});
    for (uint32_t v = 0; v < 4; ++v)
        for (uint32_t u = 0; u < 4; ++u)
            if (mask[v][u]) expected.set(u + 1, v + 1, {51});
    EXPECT_EQ(b.differences(expected), "");
}

TEST(RopImages, MaskedBrushWithAnImageSubBrushWritesBlackWhereTheImageIsNot) {
    // The mask is on everywhere; the image covers the left half only.
    const shared_ptr<IDOMImage> on = rawImage(gray(), 1, 1, 8, 96, {{255}});
    const shared_ptr<IDOMImage> sub = rawImage(gray(), 1, 1, 8, 96, {{100}});
    CBuffer b(8, 8, 1), expected(8, 8, 1);
    fillRect(b, masked(on, imageBrush(sub, {0, 0, 1, 1}, {0, 0, 4, 8}), {0, 0, 1, 1}, {0, 0, 8, 8}), {0, 0, 8, 8});
    expected.fill(0, 0, 4, 8, {100});
    // The right half becomes 0 and does not keep the buffer's white: where the mask is on, a pixel
    // is written even if the sub-brush painted nothing there. This differs from a plain image
    // brush, which leaves such pixels alone.
    expected.fill(4, 0, 4, 8, {0});
    EXPECT_EQ(b.differences(expected), "");
}

// The temporary buffer of a shape's box is refused as an empty buffer is
// when the box holds more bytes than a buffer can, before anything renders.
TEST(RopImages, TemporaryBuffersTooLargeAreRefused) {
    // Installed only to show, at the end, that the refusal came before any page was rendered.
    CRecording recording;
    CBuffer b(4, 4, 1);
    // 70000 * 70000 is 4.9 billion bytes at one component, more than a 32-bit count can hold. The
    // shape goes straight to the fill methods, so no clip to the 4 x 4 buffer reduces it first.
    shared_ptr<KPL::IDOMShape> huge = rectShape(0, 0, 70000, 70000);
    shared_ptr<IDOMTilingPatternBrush> pattern = IDOMTilingPatternBrush::create(
        f(), test::group({test::path(grayBrush(0), {0, 0, 5, 5})}), {0, 0, 10, 10}, 1, nullptr, 10, 10, 1, {});
    const shared_ptr<IDOMImage> on = rawImage(gray(), 1, 1, 8, 96, {{255}});
    shared_ptr<CRopRenderer::CUnpackedImage> mask =
        CRopRenderer::CUnpackedImage::create(renderer(), on->getImageFrame(f()));
    const std::function<void()> fills[] = {
        [&] { renderer().fillTilingPatternBrush(huge, pattern, gray(), {}, b.frame); },
        [&] {
            renderer().fillBrushThroughMask(huge, *mask, imageBrush(on, {0, 0, 1, 1}, {0, 0, 4, 4}), gray(), 0, {},
                                            {}, b.frame);
        },
    };
    for (const auto& fill : fills) {
        const test::CCaught c = caught(fill);
        EXPECT_EQ(c.code, 2);
        // The error comes from the buffer's own place and not from the renderer's.
        EXPECT_EQ(c.place, "common\\export\\kplbuffer");
    }
    EXPECT_TRUE(recording.recorder.sizes.empty());
    EXPECT_TRUE(b.guardsIntact());
}

TEST(RopImages, VisualBrushesPaintTheirVisualInsideTheViewbox) {
    struct Case {
        const char* name;
        RectTmpl<double> mark;  // in the visual
        RectTmpl<int> pixels;   // what it covers on the buffer
    };
    // The viewbox {0, 0, 10, 10} onto the viewport {20, 20, 20, 20}.
    const Case cases[] = {
        {"inside", {0, 0, 5, 5}, {20, 20, 10, 10}},
        {"cut to the viewbox", {-5, -5, 30, 30}, {20, 20, 20, 20}},
    };
    for (const Case& c : cases) {
        shared_ptr<IDOMVisualBrush> brush =
            IDOMVisualBrush::create(f(), test::group({test::path(grayBrush(0), c.mark)}), {0, 0, 10, 10},
                                    {20, 20, 20, 20}, {}, 1.0f, eDOMTileNone);
        // The filled rectangle is the whole 60 x 60 buffer, so only the viewbox can cut the mark.
        // The placement doubles and adds 20: the mark from -5 to 25 would reach from 10 to 70, and
        // the viewbox leaves 20 to 40.
        CBuffer b(60, 60, 1), expected(60, 60, 1);
        fillRect(b, brush, {0, 0, 60, 60});
        expected.fill(c.pixels.x, c.pixels.y, c.pixels.width, c.pixels.height, {0});
        EXPECT_EQ(b.differences(expected), "") << c.name;
    }
}

TEST(RopImages, TilingPatternsAreRenderedByTheInterpreter) {
    CRecording recording;
    // A 10 x 10 cell with a black 5 x 5 square, stepped by 10.
    shared_ptr<IDOMTilingPatternBrush> pattern = IDOMTilingPatternBrush::create(
        f(), test::group({test::path(grayBrush(0), {0, 0, 5, 5})}), {0, 0, 10, 10}, 1, nullptr, 10, 10, 1, {});
    // Four cells across and two down, so repetition in both directions is visible.
    CBuffer b(40, 20, 1), expected(40, 20, 1);
    fillRect(b, pattern, {0, 0, 40, 20});
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x) expected.set(uint32_t(x), uint32_t(y), {uint8_t(x % 10 < 5 && y % 10 < 5 ? 0 : 255)});
    EXPECT_EQ(b.differences(expected), "");
    // One rendering for the whole area, not one for each of the eight cells: the page below has
    // the size of the filled rectangle. Asserted because entry 0 is read next.
    ASSERT_EQ(recording.recorder.sizes.size(), 1u);
    EXPECT_EQ(recording.recorder.sizes[0], (std::pair<uint32_t, uint32_t>{40, 20}));
    EXPECT_EQ(recording.recorder.routes, std::vector<std::string>{"page"});
}

TEST(RopImages, TiledImageAndVisualBrushesAreRenderedByTheInterpreter) {
    // A 2 x 2 checkerboard tile, as an image and as a visual.
    const shared_ptr<IDOMImage> checker = rawImage(gray(), 2, 2, 8, 96, {{0, 255}, {255, 0}});
    // The visual paints its white squares too, so both brushes describe the same tile and can
    // share one expectation.
    shared_ptr<IDOMNode> cells =
        test::group({test::path(grayBrush(0), {0, 0, 1, 1}), test::path(grayBrush(0), {1, 1, 1, 1}),
                     test::path(grayBrush(1), {1, 0, 1, 1}), test::path(grayBrush(1), {0, 1, 1, 1})});
    // The last argument of both brushes is the tile mode; 1 makes the 2 x 2 tile repeat.
    const shared_ptr<IDOMBrush> brushes[] = {
        imageBrush(checker, {0, 0, 2, 2}, {0, 0, 2, 2}, {}, 1),
        IDOMVisualBrush::create(f(), cells, {0, 0, 2, 2}, {0, 0, 2, 2}, {}, 1.0f, 1),
    };
    for (const auto& brush : brushes) {
        // Made anew for each brush, so the count below starts at zero.
        CRecording recording;
        CBuffer b(8, 6, 1), expected(8, 6, 1);
        fillRect(b, brush, {0, 0, 8, 6});
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 8; ++x) expected.set(uint32_t(x), uint32_t(y), {uint8_t((x + y) % 2 ? 255 : 0)});
        EXPECT_EQ(b.differences(expected), "") << brush->getBrushType();
        EXPECT_EQ(recording.recorder.sizes.size(), 1u) << brush->getBrushType();
    }
}

// A Type 3 font of 1000 units to the em whose glyph "A" fills `box` (ems,
// y up), its bounds set to match.
shared_ptr<IDOMType3Font> boxFont(const RectTmpl<double>& box) {
    // The dictionary gives the font 1000 units to the em; the glyph's outline is added further
    // down as a page tree and not as a stream in this dictionary.
    shared_ptr<IPDFDictionary> dict = IPDFDictionary::create(f(), 4);
    dict->put("FontName", IPDFName::create(f(), "Box3"));
    shared_ptr<IPDFArray> matrix = IPDFArray::create(0, false);
    for (double v : {0.001, 0.0, 0.0, 0.001, 0.0, 0.0}) matrix->append(createPDFNumber(v));
    dict->put("FontMatrix", matrix);
    shared_ptr<IPDFArray> bbox = IPDFArray::create(0, false);
    for (double v : {0.0, 0.0, 1000.0, 1000.0}) bbox->append(createPDFNumber(v));
    dict->put("FontBBox", bbox);
    IDOMType3Font::Data record;
    record.fontDictionary = dict;
    record.tempStore = root()->getTempStore();
    record.factory = f();
    shared_ptr<IDOMType3Font> font = createInstance<IDOMType3Font>(f(), DOMClassID::CDOMType3Font, &record);
    IDOMGlyph::Data g;
    g.glyphIndex = uint16_t('A');
    g.unicode.push_back(U'A');
    g.advance = g.fontAdvance = 1;
    g.glyphName = IFontLibrary::create(f())->getGlyphName(KPLSysString("A"));
    // In ems, like the box, and not in the 1000 units of the font matrix. The outline below has to
    // cover the same area.
    g.bounds = box;
    shared_ptr<IDOMGlyph> glyph = IDOMGlyph::create(f(), g);
    // The group scales by 0.001 what the path multiplies by 1000, so the two cancel: a box 0.1
    // wide is drawn as 100 units and comes out as 0.1 em again.
    shared_ptr<IDOMGroup> content = IDOMGroup::create(f(), {0.001, 0, 0, 0.001, 0, 0}, nullptr);
    content->appendChild(test::path(test::solid({0, 0, 0}), {box.x * 1000, box.y * 1000, box.width * 1000,
                                                             box.height * 1000}));
    glyph->appendChild(content);
    font->addGlyph(glyph);
    return font;
}

// A run of glyph 1 of a Type 3 font whose procedure fills the unit box
// `box`, em size 10 at (20, 30): the box goes to x 20 + 10 x, y 30 - 10 y.
shared_ptr<IDOMGlyphs> type3Run(const shared_ptr<IDOMBrush>& fill, const RectTmpl<double>& box) {
    // With em size 10 and the origin at (20, 30), the unit box covers x from 20 to 30 and y from
    // 20 to 30, since the glyph's y axis points up. A box of 0.1 covers the single pixel (20, 29).
    IDOMGlyphs::Data d;
    d.emSize = 10;
    d.origin = {20, 30};
    d.unicodeString = u"A";
    d.fill = fill;
    d.font = boxFont(box);
    return createInstance<IDOMGlyphs>(f(), DOMClassID::CDOMGlyphs, &d);
}

TEST(RopImages, Type3GlyphsWithSolidAndOtherFills) {
    // A visual brush of one colour paints what the solid colour does, but
    // through the interpreter's mask of the outlines.
    shared_ptr<IDOMBrush> visual = IDOMVisualBrush::create(f(), test::group({test::path(grayBrush(0.2f), {0, 0, 100, 100})}),
                                                           {0, 0, 100, 100}, {0, 0, 100, 100}, {}, 1.0f, eDOMTileNone);
    struct Case {
        const char* name;
        shared_ptr<IDOMBrush> fill;
        // How many times the page rasteriser is called: a solid fill needs no page, another brush
        // needs one for its mask.
        size_t renderings;
    };
    const Case cases[] = {{"solid", grayBrush(0.2f), 0}, {"visual", visual, 1}};
    for (const Case& c : cases) {
        CRecording recording;
        CBuffer b(50, 50, 1), expected(50, 50, 1);
        const test::CCaught error =
            caught([&] { renderer().renderNode(type3Run(c.fill, {0, 0, 1, 1}), b.frame, gray(), {}, clipOf(b)); });
        // The code is compared first and its text printed, so an exception is reported as such and
        // not only as a buffer that differs.
        EXPECT_EQ(error.code, 0) << error.text << " " << error.place;
        expected.fill(20, 20, 10, 10, {51});
        EXPECT_EQ(b.differences(expected), "") << c.name;
        EXPECT_EQ(recording.recorder.sizes.size(), c.renderings) << c.name;
        // Glyph masks are recombined images, seen through an inverter.
        EXPECT_EQ(recording.recorder.routes, std::vector<std::string>(c.renderings, "recombined")) << c.name;
    }
}

TEST(RopImages, AOnePixelType3RunIsMaskedThroughATwoByTwoPage) {
    CRecording recording;
    shared_ptr<IDOMBrush> visual = IDOMVisualBrush::create(f(), test::group({test::path(grayBrush(0), {0, 0, 100, 100})}),
                                                           {0, 0, 100, 100}, {0, 0, 100, 100}, {}, 1.0f, eDOMTileNone);
    CBuffer b(50, 50, 1), expected(50, 50, 1);
    const test::CCaught error =
        caught([&] { renderer().renderNode(type3Run(visual, {0, 0, 0.1, 0.1}), b.frame, gray(), {}, clipOf(b)); });
    EXPECT_EQ(error.code, 0) << error.text << " " << error.place;
    ASSERT_EQ(recording.recorder.sizes.size(), 1u);
    // The run covers one pixel, yet the mask page is two by two. The larger page must not widen
    // the mark, which is why exactly one pixel is expected to change below.
    EXPECT_EQ(recording.recorder.sizes[0], (std::pair<uint32_t, uint32_t>{2, 2}));
    EXPECT_EQ(recording.recorder.routes, std::vector<std::string>{"recombined"});
    expected.set(20, 29, {0});
    EXPECT_EQ(b.differences(expected), "");
}

TEST(RopImages, ComponentChecksOfTheCopyRoutines) {
    shared_ptr<CRopRenderer::CUnpackedImage> image = CRopRenderer::CUnpackedImage::create(
        renderer(), rawImage(gray(), 4, 4, 8, 96, numbered(4, 4))->getImageFrame(f()));
    // Two components is neither gray nor RGB. The scaled and swapped routines share one message
    // and the transformed routine has its own, so the texts are compared and not just the codes.
    CBuffer two(4, 4, 2);
    EXPECT_EQ(caught([&] { CRopRenderer::blitImageScaled(rectShape(0, 0, 4, 4), image.get(), {}, two.frame); }).text,
              "Internal Error: Unexpected number of components when blitting a ROP image");
    EXPECT_EQ(caught([&] { CRopRenderer::blitImageSwapped(rectShape(0, 0, 4, 4), image.get(), {}, two.frame); }).text,
              "Internal Error: Unexpected number of components when blitting a ROP image");
    EXPECT_EQ(caught([&] { CRopRenderer::blitImageTransformed(rectShape(0, 0, 4, 4), image.get(), {}, two.frame); }).text,
              "Unexpected number of components in rop renderer");
    // A gray image never feeds an RGB buffer: its pixels are too short.
    CBuffer rgb(4, 4, 3);
    EXPECT_EQ(caught([&] { CRopRenderer::blitImageUnscaled(rectShape(0, 0, 4, 4), image.get(), {}, rgb.frame); }).code,
              99);
    // A missing image is a bad argument, 16, and not the component error 99 of the line above.
    EXPECT_EQ(caught([&] { CRopRenderer::blitImageUnscaled(rectShape(0, 0, 4, 4), nullptr, {}, rgb.frame); }).code, 16);
    // The guards around the pixels show that neither refused call wrote outside the buffer.
    EXPECT_TRUE(rgb.guardsIntact());
}

}  // namespace
}  // namespace TulnOrvo::roptest
