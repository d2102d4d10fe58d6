// The mask frames: the masked brush converter (a mask and a colour read as an
// image with an extra channel, also through a DOM masked brush into a PNG
// file) and the masked image dilator.
#include "dombrush.h"
#include "domcolor.h"
#include "domderivedimages.h"
#include "domimage.h"
#include "domimagefilters.h"
#include "imagefilterframes.h"
#include "packtest.h"

namespace KPL {
namespace {

using namespace packtest;

// Each frame built here gives out its rows once and in order, so a test that reads a frame needs a
// fresh source for every read. The two static helpers turn a refusal into a null pointer, which
// hides whatever frame the library left in the out parameter.
class MaskedTest : public PackTest {
protected:
    // The rows must be packed exactly as the frame counts them, extra channel included, or the
    // CMemoryFrame constructor reports a failure. Three 1-bit gray pixels take one byte; two
    // 12-bit ones take three.
    shared_ptr<CMemoryFrame> frame(shared_ptr<IDOMColorSpace> space, uint32_t width, uint32_t height, uint8_t bpc,
                                   int32_t extra, Bytes rows) const {
        return makeObject<CMemoryFrame>(std::move(space), width, height, bpc, extra, std::move(rows));
    }
    // The alpha travels beside the component values, not among them, so the number of values stays
    // that of the space's components.
    shared_ptr<IDOMColor> colour(const shared_ptr<IDOMColorSpace>& space, std::vector<float> values,
                                 float alpha = 1.0f) const {
        CKPLVector<float> v;
        for (float x : values) v.push_back(x);
        return IDOMColor::createFromVector(f(), space, alpha, v);
    }
    // The expander's frame over source, or null when it refuses.
    static shared_ptr<IImageFrame> expand(const shared_ptr<IDOMColor>& c, const shared_ptr<IImageFrame>& source) {
        IDOMImageMaskExpanderFilter::Data settings;
        settings.color = c;
        shared_ptr<IImageFrame> out;
        // The condition is evaluated before its branches, so out is read after the call has filled
        // it.
        return createMaskExpanderImageFrame(nullptr, source, out, settings) ? out : nullptr;
    }
    static shared_ptr<IImageFrame> dilate(const shared_ptr<IImageFrame>& source) {
        shared_ptr<IImageFrame> out;
        return createMaskedImageDilatedImageFrame(nullptr, source, out) ? out : nullptr;
    }
};

// --- Masked brush converter ----------------------------------------------------------------

TEST_F(MaskedTest, ConverterWritesTheColourAndTheScaledMask) {
    // Each expected row interleaves the colour bytes with one mask byte per pixel. The bits of
    // 0xa0 start 1, 0, 1, so the stencil gives 255, 0, 255, and gray 0.2 gives 51. Components
    // round (0.5 becomes 128) while alpha truncates (0.5 becomes 127). A soft mask byte of 100
    // under that alpha gives 100 * 127 / 255 = 49, not 50. The kind is 3 where a 1-bit mask meets
    // an opaque colour and 1 in the other cases.
    const struct {
        const char* name;
        std::function<shared_ptr<IDOMColor>()> colour;
        std::function<shared_ptr<IImageFrame>()> mask;
        int32_t kind;
        Bytes rows;
    } cases[] = {
        {"1-bit stencil, opaque", [&] { return colour(gray(), {0.2f}); },
         [&] { return frame(gray(), 3, 1, 1, 0, {0xa0}); }, 3, {51, 255, 51, 0, 51, 255}},
        {"1-bit stencil, alpha 0.5", [&] { return colour(gray(), {0.2f}, 0.5f); },
         [&] { return frame(gray(), 3, 1, 1, 0, {0xa0}); }, 1, {51, 127, 51, 0, 51, 127}},
        {"8-bit soft mask, opaque", [&] { return colour(gray(), {1.0f}); },
         [&] { return frame(gray(), 3, 1, 8, 0, {0, 77, 254}); }, 1, {255, 0, 255, 77, 255, 254}},
        {"8-bit soft mask, alpha 0.5", [&] { return colour(gray(), {0.0f}, 0.5f); },
         [&] { return frame(gray(), 2, 1, 8, 0, {255, 100}); }, 1, {0, 127, 0, 49}},
        {"RGB (1, 0.5, 0)", [&] { return colour(rgb(), {1.0f, 0.5f, 0.0f}); },
         [&] { return frame(gray(), 2, 1, 1, 0, {0x40}); }, 3, {255, 128, 0, 0, 255, 128, 0, 255}},
        {"the last of two channels", [&] { return colour(gray(), {0.0f}); },
         [&] { return frame(gray(), 2, 1, 8, eImageExtraChannelAlpha, {200, 10, 10, 200}); }, 1, {0, 10, 0, 200}},
        {"16-bit mask: the high byte", [&] { return colour(gray(), {0.0f}); },
         [&] { return frame(gray(), 2, 1, 16, 0, {0x80, 0xff, 0x01, 0x00}); }, 1, {0, 0x80, 0, 0x01}},
        {"12-bit mask: shifted by 4", [&] { return colour(gray(), {0.0f}); },
         [&] { return frame(gray(), 2, 1, 12, 0, {0xab, 0xc1, 0x23}); }, 1, {0, 0xab, 0, 0x12}},
        {"2-bit mask: rescaled", [&] { return colour(gray(), {0.0f}); },
         [&] { return frame(gray(), 4, 1, 2, 0, {0x1b}); }, 1, {0, 0, 0, 85, 0, 170, 0, 255}},
    };
    // The table holds functions, so the colour and the mask are built inside the loop, under the
    // trace that names the case. Every mask is one row high, which is why the row length can be
    // compared with the whole expected buffer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IImageFrame> out = expand(c.colour(), c.mask());
        ASSERT_TRUE(out);
        EXPECT_EQ(out->getBPC(), 8);
        EXPECT_EQ(out->getExtraChannelType(), c.kind);
        EXPECT_EQ(out->getRawBytesPerRow(), c.rows.size());
        EXPECT_EQ(readAllRows(*out), c.rows);
    }
}

TEST_F(MaskedTest, ConverterOverIndexedColours) {
    CKPLVector<uint8_t> table;
    for (int i = 0; i < 256 * 3; ++i) table.push_back(uint8_t(i));
    shared_ptr<IDOMColorSpace> palette = IDOMColorSpaceIndexed::createFromTable(f(), rgb(), table);
    shared_ptr<IImageFrame> out = expand(colour(palette, {3.7f}), frame(gray(), 2, 1, 1, 0, {0x80}));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->getColorSpace().get(), palette.get());
    EXPECT_EQ(readAllRows(*out), (Bytes{3, 255, 3, 0}));

    // A palette of 301 entries has indices past a byte.
    table.clear();
    for (int i = 0; i < 301 * 3; ++i) table.push_back(uint8_t(i));
    palette = IDOMColorSpaceIndexed::createFromTable(f(), rgb(), table);
    // Index 3 would fit a byte, so it is the size of the palette that causes the refusal, not the
    // colour asked for.
    EXPECT_FALSE(expand(colour(palette, {3.0f}), frame(gray(), 2, 1, 1, 0, {0x80})));
}

// Each collector of warnings sits in its own block, because there is one global slot for it and
// the end of a collector empties that slot.
TEST_F(MaskedTest, ConverterRefusals) {
    const shared_ptr<IImageFrame> mask = frame(gray(), 2, 1, 1, 0, {0x80});
    {
        CWarnings warnings;
        IDOMImageMaskExpanderFilter::Data settings;
        shared_ptr<IImageFrame> out;
        // The settings keep their default colour, so the refusal comes from the creating function
        // itself. In the next block a colour without a space gets further and is turned down by
        // the converter's init.
        EXPECT_FALSE(createMaskExpanderImageFrame(f(), mask, out, settings));
        EXPECT_TRUE(warnings.has("KPL::createMaskExpanderImageFrame", "No colour!"));
    }
    {
        CWarnings warnings;
        EXPECT_FALSE(expand(createInstance<IDOMColor>(f()), mask));
        EXPECT_TRUE(warnings.has("KPL::CMaskedBrushConverterDecoder::init", "Could not get colour space!"));
    }
    // More components than the colour bytes hold.
    shared_ptr<IDOMColorSpace> wide = makeSpace(eDOMColorSpaceDeviceN, 33);
    EXPECT_FALSE(expand(colour(wide, std::vector<float>(33, 0.5f)), mask));
    // 32 components pass and 33 do not, which pins the limit from both sides.
    EXPECT_TRUE(expand(colour(makeSpace(eDOMColorSpaceDeviceN, 32), std::vector<float>(32, 0.5f)), mask));

    // The source's end is the frame's end; a short buffer is refused.
    shared_ptr<IImageFrame> out = expand(colour(gray(), {0.0f}), frame(gray(), 2, 1, 1, 0, {0x80}));
    ASSERT_TRUE(out);
    // Two pixels of gray plus mask need 4 bytes. The 3-byte attempt must fail without using up the
    // row, because the full read after it still has to succeed; the next read finds no row left.
    Bytes row(4);
    expectError([&] { out->readScanLine(row.data(), 3); }, 99,
                "Buffer passed to readScanLine is not large enough for the image data");
    out->readScanLine(row.data(), row.size());
    expectError([&] { out->readScanLine(row.data(), row.size()); }, 2602);
}

// Follows a masked brush through its simplification to an image brush, then encodes that brush's
// frame and decodes the PNG with libpng. The half opacity becomes 127, so the soft mask bytes 0,
// 128 and 255 end as alpha 0, 63 and 127.
TEST_F(MaskedTest, DOMMaskedBrushPaintsAsAPNGWithAlpha) {
    // A 1-bit stencil under an opaque red, and a soft mask under half-opaque blue.
    const struct {
        const char* name;
        shared_ptr<IDOMImage> mask;
        float r, g, b, opacity;
        Bytes rgba;
    } cases[] = {
        {"stencil", IDOMTrivialImage::create(f(), gray(), 3, 1, 1, 1, Bytes{0xa0}.data(), 1, 0, eDITRaw), 1, 0, 0, 1,
         {255, 0, 0, 255, 255, 0, 0, 0, 255, 0, 0, 255}},
        {"soft mask", IDOMTrivialImage::create(f(), gray(), 3, 1, 3, 8, Bytes{0, 128, 255}.data(), 3, 0, eDITRaw), 0,
         0, 1, 0.5f, {0, 0, 255, 0, 0, 0, 255, 63, 0, 0, 255, 127}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The opacity is given to the brush and the colour keeps alpha 1, so this checks that a
        // brush's opacity reaches the mask too.
        shared_ptr<IDOMBrush> fill = IDOMSolidColorBrush::create(f(), colour(rgb(), {c.r, c.g, c.b}), c.opacity);
        shared_ptr<IDOMMaskedBrush> brush = IDOMMaskedBrush::create(
            f(), c.mask, fill, RectTmpl<double>::emptyRect(), {0, 0, 3, 1}, {}, 1.0f, {}, nullptr, nullptr);
        // The cast is the check that simplifying produced an image brush; on any other kind the
        // assertion stops the test before the null pointer is used.
        auto simplified = dynamicCast<IDOMImageBrush>(brush->getSimplifiedBrush(f()));
        ASSERT_TRUE(simplified);
        CMemoryOutput output(f());
        IDOMPNGImage::encodeImage(m_session, simplified->getImageSource()->getImageFrame(f()), output.stream());
        const PNGInfo png = readPNG(output.bytes());
        ASSERT_EQ(png.error, "");
        EXPECT_EQ(png.colorType, 6);  // RGB with alpha
        EXPECT_EQ(png.bitDepth, 8);
        EXPECT_EQ(png.rows, c.rgba);
    }
}

// --- Masked image dilator ------------------------------------------------------------------

TEST_F(MaskedTest, DilatorKeepsPaintedPixelsAndFillsTheRest) {
    // The mask bytes 1, 255, 7 and 9 show that any nonzero mask counts as painted, and that the
    // byte is passed on rather than raised to 255.
    const Bytes painted = {10, 20, 30, 1, 40, 50, 60, 255, 70, 80, 90, 7, 1, 2, 3, 9};
    EXPECT_EQ(readAllRows(*dilate(frame(rgb(), 2, 2, 8, eImageExtraChannelMask, painted))), painted);
    const struct {
        const char* name;
        shared_ptr<IDOMColorSpace> space;
        uint8_t fill;
    } cases[] = {{"gray", gray(), 255}, {"RGB", rgb(), 255}, {"CMYK", cmyk(), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One more than the colour components, for the mask byte that ends each pixel; ch - 1 is
        // therefore the offset of the first mask byte, and ch the step to the next.
        const uint32_t ch = c.space->getNumComponents() + 1u;
        Bytes rows = pattern(ch * 6);
        for (uint32_t i = ch - 1; i < rows.size(); i += ch) rows[i] = 0;
        // With no painted pixel to copy from, the colours turn white: 255 in gray and RGB, 0 in
        // CMYK, where it means no ink. The mask bytes stay 0, so dilation changes colours and
        // never the mask.
        Bytes want(rows.size(), c.fill);
        for (uint32_t i = ch - 1; i < want.size(); i += ch) want[i] = 0;
        EXPECT_EQ(readAllRows(*dilate(frame(c.space, 3, 2, 8, eImageExtraChannelMask, rows))), want);
    }
}

TEST_F(MaskedTest, DilatorTakesTheFirstPaintedNeighbour) {
    // Gray and mask, 3 x 3; "." is masked out.
    auto gray3 = [&](const std::vector<int>& values) {
        Bytes rows;
        for (int v : values) {
            rows.push_back(uint8_t(v < 0 ? 0 : v));
            rows.push_back(v < 0 ? 0 : 255);
        }
        return frame(gray(), 3, 3, 8, eImageExtraChannelMask, rows);
    };
    auto colours = [](const Bytes& rows) {
        std::vector<int> out;
        // The extra -1 keeps a masked-out colour 0 (read as -1) apart from a painted 0. A
        // masked-out pixel filled with white 255 reads -256.
        for (size_t i = 0; i < rows.size(); i += 2) out.push_back(rows[i + 1] ? rows[i] : -int(rows[i]) - 1);
        return out;
    };
    const int _ = -1;
    // In the first case the centre has 5 at its left and 9 above and reads -6, which is 5 under a
    // zero mask. The top left corner has 9 at its right and 5 below and takes 9. The bottom right
    // corner touches no painted pixel and gets white, although its neighbours were themselves
    // filled.
    const struct {
        const char* name;
        std::vector<int> in, out;  // a masked-out pixel of colour c reads -c - 1
    } cases[] = {
        // The centre has its left and upper neighbours painted: left wins.
        {"left before above", {_, 9, _, 5, _, _, _, _, _}, {-10, 9, -10, 5, -6, -10, -6, -6, -256}},
        // Only the lower-left neighbour is painted.
        {"below-left", {_, _, _, _, _, _, 7, _, _}, {-256, -256, -256, -8, -8, -256, 7, -8, -256}},
        // Past the edges is masked out; colour spreads one pixel and never from dilated pixels.
        {"edges", {_, _, 3, _, _, _, _, _, _}, {-256, -4, 3, -256, -4, -4, -256, -256, -256}},
        // The centre's right and lower neighbours are painted: right wins.
        {"right before below", {_, _, _, _, _, 2, _, 6, _}, {-256, -3, -3, -7, -3, 2, -7, 6, -7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(colours(readAllRows(*dilate(gray3(c.in)))), c.out);
    }
}

TEST_F(MaskedTest, DilatorRefusalsAndTheEnd) {
    const struct {
        const char* name;
        shared_ptr<IImageFrame> source;
    } cases[] = {
        {"16-bit mask", frame(gray(), 1, 1, 16, eImageExtraChannelMask, {0, 1, 0, 1})},
        {"8-bit alpha", frame(gray(), 1, 1, 8, eImageExtraChannelAlpha, {0, 1})},
        {"no extra channel", frame(gray(), 1, 1, 8, 0, {0})},
    };
    // A refusal leaves two warnings, one from the filter's init with the reason and one from the
    // function that creates the frame.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CWarnings warnings;
        EXPECT_FALSE(dilate(c.source));
        EXPECT_TRUE(warnings.has("KPL::CMaskedImageDilatorFilter::init", "Expected masked 8 bit image"));
        EXPECT_TRUE(warnings.has("KPL::createMaskedImageDilatedImageFrame", "Could not create frame!"));
    }
    // The holder keeps the refused frame; without a source it answers nothing.
    shared_ptr<IImageFrame> refused;
    {
        CWarnings warnings;
        // Calls the library directly, because dilate() would replace the refused frame by null.
        EXPECT_FALSE(createMaskedImageDilatedImageFrame(nullptr, frame(gray(), 1, 1, 8, 0, {0}), refused));
    }
    ASSERT_TRUE(refused);
    expectError([&] { refused->getWidth(); }, 1028, "Masked dilator frame has no source frame");
    Bytes one(2);
    expectError([&] { refused->readScanLine(one.data(), one.size()); }, 1028, "Image frame has missing source");
    // An inverted mask is taken as a mask.
    shared_ptr<IImageFrame> out = dilate(frame(gray(), 2, 1, 8, eImageExtraChannelInvertedMask, {5, 255, 9, 0}));
    // The second pixel has mask 0, so it takes the 5 of its painted left neighbour in place of its
    // own 9.
    ASSERT_TRUE(out);
    Bytes row(4);
    out->readScanLine(row.data(), row.size());
    EXPECT_EQ(row, (Bytes{5, 255, 5, 0}));
    expectError([&] { out->readScanLine(row.data(), row.size()); }, 2602);
    // The row is already used up here, yet the short buffer is what gets reported: the size is
    // checked before the end of the image.
    expectError([&] { out->readScanLine(row.data(), 3); }, 99,
                "Buffer passed to readScanLine is not large enough for the image data");
}

}  // namespace
}  // namespace KPL
